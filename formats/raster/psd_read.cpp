#include "formats/raster/psd.h"

#include "foundation/probe_io.h"

namespace bl {

// The Photoshop reader is not built yet.
void ReadPSDStream(vcl::TStream&, TBLBitmap*, TIOParams&, layers::TBLLayerList*, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
