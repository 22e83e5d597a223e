#include "formats/codecs/jpeg2000_plugin.h"

#include "foundation/probe_io.h"

namespace bl {

// The plug-in road is not built yet.
void ReadJ2000StreamViaPlugIn(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress, bool) {
  ReportNotAvailable(Progress);
}

void WriteJ2000StreamViaPlugIn(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress, int32_t) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
