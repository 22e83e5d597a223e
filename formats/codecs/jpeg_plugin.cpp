#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"

namespace bl {

std::unique_ptr<TBLGenericJPEG> CreateLibJPEG() {
  BLLibAvailable(false, true);
  return nullptr;
}

int32_t ReadJPEG12BitViaPlugIn(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress, bool) {
  BLLibAvailable(false, true);
  ReportNotAvailable(Progress);
  return 0;
}

int32_t ReadLosslessJPEGViaPlugIn(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress, bool) {
  BLLibAvailable(false, true);
  ReportNotAvailable(Progress);
  return 0;
}

}  // namespace bl
