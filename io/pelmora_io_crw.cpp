// The JPEG preview of a Canon CRW file through the I/O component.
#include <string>

#include "formats/raster/camera_raw.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"

namespace bl {

// Never queued on the I/O thread; the preview keeps the JPEG's resolution
// as read, with no DPI adjustment.
bool TPelmoraIO::LoadJpegFromFileCRW(const std::string& FileName) {
  if (FileName.empty()) return false;
  SyncAttachedView(false);
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return LoadEngine(file, FileName, 20, false, [&](vcl::TStream& s, TProgressRec&, TBLMask*&) {
    if (!LoadCRWEmbeddedJpeg(fBLBitmap, s)) SetAborting(true);
  });
}

}  // namespace bl
