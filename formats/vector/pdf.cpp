#include "formats/vector/pdf.h"

#include "foundation/settings.h"
#include "foundation/probe_io.h"

namespace bl {

bool IsPDFStream(vcl::TStream& Stream) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr || !settings->PlugInAvailable({blpiPDFium}, false)) return false;
  TStreamPositionGuard guard(Stream);
  uint8_t b[10];
  if (Stream.Read(b, 10) < 5) return false;
  return b[0] == '%' && b[1] == 'P' && b[2] == 'D' && b[3] == 'F' && b[4] == '-';
}

// Page rendering through the PDF engine is not part of this build.

int32_t ReadPDFStream(TBLBitmap*, TIOParams&, vcl::TStream&, int32_t, int32_t, int32_t, double& DpiY, double& DpiX,
                      int32_t& Height, int32_t& Width, const std::string&, int32_t, int32_t, int32_t) {
  DpiY = DpiX = 0;
  Height = Width = 0;
  return -1;
}

int32_t GetPDFPageCount(const std::string&) { return 0; }

}  // namespace bl
