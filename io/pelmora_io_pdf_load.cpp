// PDF pages through the I/O component: one page of a document rendered into
// the bitmap, by the PDF engine or by a reader a plug-in registered. The
// view has no PDF viewer of its own, so every load goes through the engine
// the settings choose.
#include <algorithm>
#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "formats/vector/pdf.h"
#include "foundation/dictionary.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "params/image_params.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// The rows plug-ins register for PDF readers, in the order they are asked.
constexpr TIOFileType kPlugInPDFTypes[] = {iftPlugInPDFReader, iftPlugInPDF};
constexpr vcl::TColor kPageColor = 0xFFFFFF;

TBLImagingEngine PDFLoadEngine() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->ActivePDFEngine(true) : blenNone;
}

TBLFileFormatInfo* PlugInPDFRow() {
  for (TIOFileType type : kPlugInPDFTypes)
    if (TBLFileFormatInfo* row = FindFileFormatInfo(type)) return row;
  return nullptr;
}

// What the engine reported for the page: its size in points and the size
// it is drawn at.
struct TPDFPageInfo {
  int32_t Pages = -1;
  int32_t Width = 0, Height = 0, DpiX = 0, DpiY = 0;
  int32_t PixelWidth = 0, PixelHeight = 0;
};

// The image's size is the drawn one, so that a parameter read and a load
// tell the same size; the paper keeps its size in points.
void PageInfoToParams(const TPDFPageInfo& Info, const std::string& FileName, TIOParams& Params) {
  Params.SetImageCount(Info.Pages);
  Params.SetWidth(Info.PixelWidth);
  Params.SetPDF_PaperWidth(Info.Width);
  Params.SetOriginalWidth(Info.Width);
  Params.SetHeight(Info.PixelHeight);
  Params.SetPDF_PaperHeight(Info.Height);
  Params.SetOriginalHeight(Info.Height);
  Params.SetDpiX(Info.DpiX);
  Params.SetDpiY(Info.DpiY);
  Params.SetFilename(FileName);
  Params.SetFileType(iftPDF);
}

bool PageExists(const TPDFPageInfo& Info, int32_t PageIndex) {
  return Info.Pages >= 1 && PageIndex >= 0 && PageIndex < Info.Pages;
}

// A size or password asked of a registered reader; keys a former load left
// would otherwise be taken as this load's request.
void SetReaderRequest(TIOParams& Params, int32_t Width, int32_t Height, const std::string& Password) {
  TBLDictionary* dict = Params.Dict();
  if (Width > 0 && Height > 0) {
    dict->Insert("PDF:DesiredWidth", Width);
    dict->Insert("PDF:DesiredHeight", Height);
  } else {
    dict->Erase("PDF:DesiredWidth", true);
    dict->Erase("PDF:DesiredHeight", true);
  }
  if (!Password.empty())
    dict->Insert("PDF:Password", Password);
  else
    dict->Erase("PDF:Password", true);
}

}  // namespace

namespace pelmora_io_internal {

int32_t ReadPDFPageParams(vcl::TStream& Stream, const std::string& FileName, const std::string& Password,
                          TIOParams& Params, int32_t Width, int32_t Height) {
  TPDFPageInfo info;
  info.Pages = ReadPDFStream(nullptr, &Params, Stream, Params.ImageIndex(), Width, Height, Password, info.Width,
                             info.Height, info.DpiX, info.DpiY, 0, kPageColor, {}, &info.PixelWidth,
                             &info.PixelHeight);
  PageInfoToParams(info, FileName, Params);
  return info.Pages;
}

void SetPDFReaderRequest(TIOParams& Params, int32_t Width, int32_t Height, const std::string& Password) {
  SetReaderRequest(Params, Width, Height, Password);
}

}  // namespace pelmora_io_internal

using pelmora_io_internal::TFinishWorkGuard;

bool TPelmoraIO::LoadFromFilePDF(const std::string& FileName, int32_t Width, int32_t Height,
                                 const std::string& Password) {
  SyncAttachedView(false);
  // Stays set when the file cannot be opened.
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return DoLoadPDF(file, FileName, Password, Width, Height);
}

bool TPelmoraIO::LoadFromStreamPDF(vcl::TStream& Stream, int32_t Width, int32_t Height,
                                   const std::string& Password) {
  SyncAttachedView(false);
  return DoLoadPDF(Stream, std::string(), Password, Width, Height);
}

bool TPelmoraIO::DoLoadPDF(vcl::TStream& Stream, const std::string& FileName, const std::string& Password,
                           int32_t Width, int32_t Height) {
  SetAborting(false);
  const TBLImagingEngine engine = PDFLoadEngine();
  if (engine == blenDLL) {
    // The engine road has its own work phase; asked before it starts, so a
    // missing engine raises (outside asynchronous mode) with no phase open.
    TBLGlobalSettings* settings = BLGlobalSettings();
    if (settings != nullptr && settings->PlugInAvailable({blpiPDFium}, !AsyncMode()))
      return LoadPDFViaPlugIn(Stream, FileName, false, Password, Width, Height);
    StartWork(blftBeforeLoad);
    SetAborting(true);
    FinishWork(blftAfterLoad);
    return false;
  }

  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  TBLFileFormatInfo* row = engine == blenLegacy ? PlugInPDFRow() : nullptr;
  if (engine != blenLegacy || row == nullptr || !row->ReadFunction) {
    // Nothing here can read PDF pages.
    SetAborting(true);
    return false;
  }
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(false, {}, false)) {
    SetAborting(true);
    return false;
  }
  Params().ResetInfo({});
  fBLBitmap->RemoveAlphaChannel(false, 0xFFFFFF);
  SetReaderRequest(Params(), Width, Height, Password);
  row->ReadFunction(Stream, fBLBitmap, Params(), progress, false);
  // A reader that reported success without a page did not load one.
  if (!Aborting() && fBLBitmap->IsEmpty()) SetAborting(true);
  Params().UpdateDpi(dpiCheckValidity);
  if (fAutoAdjustDPI && !Aborting()) AdjustDPI();
  Params().SetFilename(FileName);
  Params().SetFileType(iftPDF);
  Update();
  ClearModified(false);
  return !Aborting();
}

bool TPelmoraIO::LoadPDFViaPlugIn(vcl::TStream& Stream, const std::string& FileName, bool ParamsOnly,
                                  const std::string& Password, int32_t Width, int32_t Height) {
  SetAborting(false);
  if (!ValidateBitmap(false, {}, false)) return LoadRefused();
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  DoProgress(this, 0);
  Params().ResetInfo({});
  const int32_t page = Params().ImageIndex();
  // The engine would open a file whose header is gone; such a file is
  // not a PDF document, and the bitmap keeps what it held.
  if (!HasPDFHeader(Stream)) {
    Fail(blfkNotThisFormat, "no \"%PDF-\" in the first " + std::to_string(kPDFHeaderSearch) + " bytes");
    return false;
  }

  TPDFPageInfo info;
  if (ParamsOnly) {
    info.Pages = pelmora_io_internal::ReadPDFPageParams(Stream, FileName, Password, Params(), Width, Height);
  } else {
    vcl::TBitmap rendered;
    info.Pages = ReadPDFStream(&rendered, &Params(), Stream, page, Width, Height, Password, info.Width,
                               info.Height, info.DpiX, info.DpiY, 0, kPageColor, {}, &info.PixelWidth,
                               &info.PixelHeight);
    // A page the document does not have draws nothing: the bitmap keeps
    // what it held and the load fails.
    if (PageExists(info, page) && rendered.Width() > 0 && rendered.Height() > 0) {
      fBLBitmap->RemoveAlphaChannel(false, 0xFFFFFF);
      fBLBitmap->CopyFromTBitmap(&rendered, false);
      Params().UpdateDpi(info.DpiX, info.DpiY);
      if (fAutoAdjustDPI) AdjustDPI();
    } else if (info.Pages >= 1 && !PageExists(info, page)) {
      Fail(blfkNotSupported, "no page " + std::to_string(page) + " among " + std::to_string(info.Pages) + " pages");
    } else if (info.Pages >= 1) {
      Fail(blfkCodecFailed, "the PDF engine did not render the page");
    }
    PageInfoToParams(info, FileName, Params());
    Update();
    ClearModified(false);
  }
  if (info.Pages < 1) Fail(blfkDamaged, "the PDF document does not open");
  return !Aborting();
}

}  // namespace bl
