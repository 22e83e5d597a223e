#include "formats/raster/gif.h"

#include "foundation/defs.h"
#include "foundation/probe_io.h"

namespace bl {

// Writing GIF is not part of this build yet.

void WriteGIFStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

int32_t InsertGIFFrameFile(const std::string&, TBLBitmap*, TIOParams&, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
  return 0;
}

int32_t InsertGIFFrameStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
  return 0;
}

void UpdateGIFFileHeader(const std::string&, int32_t, int32_t, int32_t) {
  throw EBLException("GIF header updates are not available in this build");
}

}  // namespace bl
