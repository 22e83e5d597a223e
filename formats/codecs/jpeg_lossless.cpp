#include "formats/codecs/jpeg.h"

#include "foundation/probe_io.h"

namespace bl {

void JPEGLosslessTransform(vcl::TStream&, vcl::TStream&, TProgressRec& Progress, int32_t, bool, int32_t, TRect, bool) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
