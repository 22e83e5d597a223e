#include "formats/vector/pdf.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// Nearest integer, halves to even; a value outside the 32-bit range (or
// not a number) cannot be a page size.
int32_t RoundSize(double Value) {
  const double r = std::nearbyint(Value);
  if (!(r >= 0 && r <= static_cast<double>(std::numeric_limits<int32_t>::max())))
    throw EBLException("Unexpected Render Error");
  return static_cast<int32_t>(r);
}

// The largest page drawn: 65535 pixels a side, 2^28 pixels in all.
constexpr int32_t kMaxPageSide = 65535;
constexpr int64_t kMaxPagePixels = int64_t{1} << 28;

int32_t ViewerDPI() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  TBLPdfViewerDefaults* defaults = settings != nullptr ? settings->PdfViewerDefaults() : nullptr;
  return defaults != nullptr && defaults->DPI > 0 ? defaults->DPI : 72;
}

}  // namespace

bool IsPDFStream(vcl::TStream& Stream) {
  // The magic first: probing a file of another kind must not load the engine.
  uint8_t b[10];
  {
    TStreamPositionGuard guard(Stream);
    if (Stream.Read(b, 10) < 5 || std::memcmp(b, "%PDF-", 5) != 0) return false;
  }
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->PlugInAvailable({blpiPDFium}, false);
}

bool HasPDFHeader(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  char b[kPDFHeaderSearch];
  const int64_t got = Stream.Read(b, kPDFHeaderSearch);
  return got >= 5 && std::string_view(b, static_cast<size_t>(got)).find("%PDF-") != std::string_view::npos;
}

int32_t ReadPDFStream(vcl::TBitmap* Bitmap, TIOParams* IOParams, vcl::TStream& Stream, int32_t PageIndex,
                      int32_t RequestedWidth, int32_t RequestedHeight, const std::string& Password,
                      int32_t& PageWidth, int32_t& PageHeight, int32_t& DpiX, int32_t& DpiY, int32_t Rotation,
                      vcl::TColor PageColor, pdf::TPdfRenderOptions Options, int32_t* PixelWidth,
                      int32_t* PixelHeight) {
  // A page that does not exist is not drawn and must not leave the caller
  // with sizes from an earlier page.
  int32_t pixelWidth = 0, pixelHeight = 0;
  const auto answer = [&] {
    if (PixelWidth != nullptr) *PixelWidth = pixelWidth;
    if (PixelHeight != nullptr) *PixelHeight = pixelHeight;
  };
  PageWidth = PageHeight = DpiX = DpiY = 0;
  try {
    if (!HasPDFHeader(Stream)) throw EBLException("no PDF header");
    pdf::TBLPdfViewer viewer;
    viewer.LoadFromStream(Stream, Password);
    if (Options.Empty()) Options = viewer.RenderOptions;
    RenderPDFPage(Bitmap, viewer.Document(), PageIndex, RequestedWidth, RequestedHeight, PageWidth, PageHeight, DpiX,
                  DpiY, Rotation, PageColor, Options, &pixelWidth, &pixelHeight);
    const int32_t count = viewer.PageCount();
    if (IOParams != nullptr) PDFMetaDataToParams(viewer.Document(), *IOParams);
    answer();
    return count;
  } catch (...) {
    PageWidth = PageHeight = DpiX = DpiY = 0;
    pixelWidth = pixelHeight = 0;
    answer();
    return -1;
  }
}

int32_t RenderPDFViewerPage(vcl::TBitmap* Bitmap, pdf::TBLPdfViewer& Viewer, int32_t PageIndex,
                            int32_t RequestedWidth, int32_t RequestedHeight, int32_t& PageWidth,
                            int32_t& PageHeight, int32_t& DpiX, int32_t& DpiY) {
  try {
    RenderPDFPage(Bitmap, Viewer.Document(), PageIndex, RequestedWidth, RequestedHeight, PageWidth, PageHeight, DpiX,
                  DpiY, Viewer.ViewRotation, Viewer.PageColor, Viewer.RenderOptions);
    return Viewer.PageCount();
  } catch (...) {
    return -1;
  }
}

void RenderPDFPage(vcl::TBitmap* Bitmap, pdf::TPdfDocument& Document, int32_t PageIndex, int32_t RequestedWidth,
                   int32_t RequestedHeight, int32_t& PageWidth, int32_t& PageHeight, int32_t& DpiX, int32_t& DpiY,
                   int32_t Rotation, vcl::TColor PageColor, pdf::TPdfRenderOptions Options, int32_t* PixelWidth,
                   int32_t* PixelHeight) {
  if (PageIndex >= Document.PageCount()) return;
  const bool wasLoaded = Document.IsPageLoaded(PageIndex);
  struct TCloser {
    pdf::TPdfDocument& document;
    int32_t index;
    bool keep;
    ~TCloser() {
      if (!keep) document.ClosePage(index);
    }
  } closer{Document, PageIndex, wasLoaded};
  pdf::TPdfPage& page = Document.Pages(PageIndex);
  const double w = page.Width(), h = page.Height();
  if (!(w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h))) throw EBLException("Unexpected Render Error");
  const double scale = RequestedWidth < 1 || RequestedHeight < 1
                           ? ViewerDPI() / 72.0
                           : std::min(RequestedWidth / w, RequestedHeight / h);
  int32_t pixelWidth = RoundSize(w * scale), pixelHeight = RoundSize(h * scale);
  const int32_t turns = ((Rotation % 4) + 4) % 4;
  if (turns == 1 || turns == 3) std::swap(pixelWidth, pixelHeight);
  if (Bitmap != nullptr) {
    // A page that rounds to no pixels draws nothing, and one past the cap
    // would ask for more memory than a page is worth: both fail rather
    // than hand back an empty or partial picture.
    if (pixelWidth < 1 || pixelHeight < 1 || pixelWidth > kMaxPageSide || pixelHeight > kMaxPageSide ||
        int64_t{pixelWidth} * pixelHeight > kMaxPagePixels)
      throw EBLException("Unexpected Render Error");
    Bitmap->SetPixelFormat(vcl::pf24bit);
    Bitmap->SetSize(pixelWidth, pixelHeight);
    // A crafted page (deeply nested states, huge paths) can keep the
    // engine busy for minutes and take gigabytes; the settings' budget
    // stops it.
    if (const TBLGlobalSettings* settings = BLGlobalSettings())
      Document.SetRenderBudget(settings->PDFRenderTimeLimit(), settings->PDFRenderMemoryLimit());
    // The engine paints the page colour as its paper under the page.
    page.DrawOnPaper(*Bitmap, pixelWidth, pixelHeight, turns, Options, vcl::ColorToRGB(PageColor));
  }
  PageWidth = RoundSize(w);
  PageHeight = RoundSize(h);
  DpiX = DpiY = RoundSize(scale * 72);
  if (PixelWidth != nullptr) *PixelWidth = pixelWidth;
  if (PixelHeight != nullptr) *PixelHeight = pixelHeight;
}

void PDFMetaDataToParams(pdf::TPdfDocument& Document, TIOParams& Params) {
  Params.SetPDF_Title(Document.Title());
  Params.SetPDF_Author(Document.Author());
  Params.SetPDF_Subject(Document.Subject());
  Params.SetPDF_Keywords(Document.Keywords());
  Params.SetPDF_Creator(Document.Creator());
  Params.SetPDF_Producer(Document.Producer());
  Params.SetPDF_CreateDate(Document.CreationDate());
  Params.SetPDF_ModifyDate(Document.ModDate());
  Params.SetPDF_FileVersion(Document.FileVersion());
}

int32_t GetPDFPageCount(const std::string& FileName) {
  try {
    TBLGlobalSettings* settings = BLGlobalSettings();
    if (settings == nullptr || settings->ActivePDFEngine(true) != blenDLL) return 0;
    vcl::TFileStream stream(FileName, vcl::fmOpenRead);
    if (!HasPDFHeader(stream)) return 0;
    pdf::TPdfDocument document;
    document.LoadFromStream(stream, "");
    return document.PageCount();
  } catch (...) {
    return 0;
  }
}

}  // namespace bl
