#include "formats/raster/psd.h"

#include "foundation/probe_io.h"

namespace bl {

// The Photoshop writer is not built yet.
void WritePSDStream(vcl::TStream&, TIOParams&, TProgressRec& Progress, layers::TBLLayerList*, TBLBitmap*) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
