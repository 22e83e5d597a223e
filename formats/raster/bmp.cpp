#include "formats/raster/bmp.h"

#include "foundation/probe_io.h"

namespace bl {

// The BMP codec is not part of this build: every entry reports failure.

void ReadBMPStream(vcl::TStream&, TBLBitmap*, int64_t, bool, TBLMask*& Mask, bool, bool, TProgressRec& Progress,
                   TIOParams&) {
  Mask = nullptr;
  ReportNotAvailable(Progress);
}

void WriteBMPStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

void ReadBMPRAWStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

void WriteBMPRAWStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
