#include "formats/codecs/jpeg.h"

#include "foundation/probe_io.h"

namespace bl {

void WriteJPEGStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

void WriteJPEGICCProfile(TIOParams&) {}

bool InjectIPTCIntoJPEG(vcl::TStream&, vcl::TStream&, TBLIPTCInfoList&, TProgressRec&) { return false; }

bool InjectEXIFIntoJPEG(vcl::TStream&, vcl::TStream&, TIOParams&, TProgressRec&) { return false; }

}  // namespace bl
