#include "formats/vector/pdf.h"

#include "foundation/probe_io.h"
#include "foundation/settings.h"

namespace bl {

bool IsPDFStream(vcl::TStream& Stream) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr || !settings->PlugInAvailable({blpiPDFium}, false)) return false;
  TStreamPositionGuard guard(Stream);
  uint8_t b[10];
  if (Stream.Read(b, 10) < 5) return false;
  return b[0] == '%' && b[1] == 'P' && b[2] == 'D' && b[3] == 'F' && b[4] == '-';
}

// Page rendering through the PDF engine is not part of this build yet.

int32_t ReadPDFStream(vcl::TBitmap*, TIOParams*, vcl::TStream&, int32_t, int32_t, int32_t, const std::string&,
                      int32_t& PageWidth, int32_t& PageHeight, int32_t& DpiX, int32_t& DpiY, int32_t, vcl::TColor,
                      pdf::TPdfRenderOptions) {
  PageWidth = PageHeight = DpiX = DpiY = 0;
  return -1;
}

int32_t RenderPDFViewerPage(vcl::TBitmap*, pdf::TBLPdfViewer&, int32_t, int32_t, int32_t, int32_t&, int32_t&,
                            int32_t&, int32_t&) {
  return -1;
}

void RenderPDFPage(vcl::TBitmap*, pdf::TPdfDocument&, int32_t, int32_t, int32_t, int32_t&, int32_t&, int32_t&,
                   int32_t&, int32_t, vcl::TColor, pdf::TPdfRenderOptions) {
  throw EBLException("The PDF engine is not available in this build");
}

void PDFMetaDataToParams(pdf::TPdfDocument&, TIOParams&) {}

int32_t GetPDFPageCount(const std::string&) { return 0; }

}  // namespace bl
