#include "formats/raster/gif.h"

#include "foundation/defs.h"
#include "foundation/probe_io.h"

namespace bl {

// The GIF codec is not part of this build: every entry reports failure,
// and frame counting answers 0 as for a file it cannot read.

void ReadGIFStream(vcl::TStream&, TBLBitmap*, int32_t& FrameCount, bool, TBLMask*& Mask, bool,
                   TProgressRec& Progress, TIOParams&) {
  FrameCount = 0;
  Mask = nullptr;
  ReportNotAvailable(Progress);
}

int32_t DeleteGIFFrame(const std::string&, int32_t, bool) { return 0; }

}  // namespace bl
