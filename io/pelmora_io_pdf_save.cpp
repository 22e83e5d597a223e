// PostScript and PDF saves of TPelmoraIO: the one-page file and stream
// saves, and the documents built page by page between Create... and
// Close....

#include <algorithm>
#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "formats/vector/pdf_builder.h"
#include "formats/vector/ps_writer.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/io_thread.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "layers/layers.h"
#include "platform/rtl/streams.h"

namespace bl {

using pelmora_io_internal::TFinishWorkGuard;

namespace {

const TBLPixelFormats kGrayOrRGB{bl1g, bl24RGB};

void UpdateBitDepthIfAsked(TIOParams& Params, TBLPixelFormat Format, TIOFileType FileType) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings != nullptr && settings->AutoSetBitDepth()) Params.UpdateBitDepth(Format, FileType);
}

// The file of a document built page by page. It is written where a save
// target puts it (beside an existing file), readable as well as writable,
// and replaces the named file only at Commit: a document that was not
// finished leaves the old file whole and no new one.
class TDocumentFile final : public vcl::TStream {
public:
  explicit TDocumentFile(const std::string& FileName) : fTarget(FileName) {}

  int64_t Read(void* Buffer, int64_t Count) override { return fTarget.Stream().Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override { return fTarget.Stream().Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override { return fTarget.Stream().Seek(Offset, Origin); }
  int64_t Size() override { return fTarget.Stream().Size(); }
  void SetSize(int64_t NewSize) override { fTarget.Stream().SetSize(NewSize); }

  void Commit() { fTarget.Commit(); }
  // Pages added to the document so far.
  int32_t Pages = 0;
  // A page failed half-way and could not be taken out again.
  bool Broken = false;

private:
  TSaveTarget fTarget;
};

TDocumentFile& DocumentFile(std::unique_ptr<vcl::TStream>& Stream) { return static_cast<TDocumentFile&>(*Stream); }

// Takes a page that failed half-way back out of a PostScript document:
// the page count line and the document's end go back to what they were,
// so the pages before stay a whole document.
class TPSPageUndo {
public:
  TPSPageUndo(TPSDocumentHandle& Handle, vcl::TStream& Stream)
      : fHandle(Handle), fStream(Stream), fEndPos(Handle.EndPos), fLine(kPagesLineLength, '\0') {
    const int64_t position = Stream.Position();
    Stream.Seek(Handle.PagesLinePos, vcl::soBeginning);
    fLine.resize(size_t(std::max<int64_t>(0, Stream.Read(fLine.data(), kPagesLineLength))));
    Stream.Seek(position, vcl::soBeginning);
  }
  void Undo() {
    fStream.Seek(fHandle.PagesLinePos, vcl::soBeginning);
    fStream.WriteBuffer(fLine.data(), int64_t(fLine.size()));
    fHandle.EndPos = fEndPos;
    fStream.SetSize(fEndPos);
    fStream.Seek(fEndPos, vcl::soBeginning);
  }

private:
  // "%%Pages: " and the count padded to 6.
  static constexpr int64_t kPagesLineLength = 15;
  TPSDocumentHandle& fHandle;
  vcl::TStream& fStream;
  int32_t fEndPos;
  std::string fLine;
};

bool HasPixels(TBLBitmap* Bitmap) { return Bitmap != nullptr && !Bitmap->IsEmpty(); }

}  // namespace

// ---- PostScript ----------------------------------------------------------------------

void TPelmoraIO::SavePS(vcl::TStream* Stream, const std::string& FileName) {
  // A page of no pixels would only fail when printed.
  if (!HasPixels(fBLBitmap)) {
    SetAborting(true);
    return;
  }
  try {
    SaveEngine(Stream, FileName, TSaveFormat{iftPS, false, kGrayOrRGB, {}},
               [&](vcl::TStream& s, TProgressRec& progress) { WritePSStream(s, fBLBitmap, Params(), progress); });
  } catch (...) {
    // The caller hears of the failure from Aborting too.
    SetAborting(true);
    throw;
  }
}

void TPelmoraIO::SaveToFilePS(const std::string& FileName) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFile(this, &TPelmoraIO::SaveToFilePS, FileName);
    return;
  }
  SavePS(nullptr, FileName);
}

void TPelmoraIO::SaveToStreamPS(vcl::TStream& Stream) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStream(this, &TPelmoraIO::SaveToStreamPS, Stream);
    return;
  }
  SavePS(&Stream, std::string());
}

void TPelmoraIO::CreatePSFile(const std::string& FileName) {
  // A document still open is finished first rather than lost.
  if (fPS_stream) ClosePSFile();
  // A file that cannot be created leaves the save failed.
  SetAborting(true);
  auto file = std::make_unique<TDocumentFile>(FileName);
  fPS_handle = BeginPSDocument(*file, Params());
  fPS_stream = std::move(file);
  SetAborting(false);
}

void TPelmoraIO::SaveToPS() {
  if (!fPS_stream || !fPS_handle) {
    // No document to add to.
    SetAborting(true);
    return;
  }
  if (!ValidateBitmap(true, {}, false) || !HasPixels(fBLBitmap)) {
    SetAborting(true);
    return;
  }
  StartWork(blftBeforeSave);
  TFinishWorkGuard finish(*this, blftAfterSave);
  if (fBLBitmap->PixelFormat() != bl1g && fBLBitmap->PixelFormat() != bl24RGB) fBLBitmap->SetPixelFormat(bl24RGB);
  UpdateBitDepthIfAsked(Params(), fBLBitmap->PixelFormat(), iftPS);
  SetAborting(false);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  TDocumentFile& file = DocumentFile(fPS_stream);
  TPSPageUndo undo(*fPS_handle, file);
  try {
    AddPSPage(*fPS_handle, file, fBLBitmap, Params(), progress);
  } catch (...) {
    SetAborting(true);
    undo.Undo();
    throw;
  }
  // A stopped page may lack data: it is left out.
  if (Aborting()) {
    undo.Undo();
    return;
  }
  ++file.Pages;
}

void TPelmoraIO::ClosePSFile() {
  if (!fPS_stream) {
    fPS_handle.reset();
    return;
  }
  // The members are cleared whatever happens below; the file replaces an
  // old one only when the document got pages and its trailer. Aborting
  // tells whether the file was written.
  std::unique_ptr<vcl::TStream> stream = std::move(fPS_stream);
  std::unique_ptr<TPSDocumentHandle> handle = std::move(fPS_handle);
  TDocumentFile& file = DocumentFile(stream);
  SetAborting(true);
  if (!handle || file.Pages == 0) return;
  EndPSDocument(handle, file);
  file.Commit();
  SetAborting(false);
}

// ---- PDF -------------------------------------------------------------------------------

namespace {

// Poppler reads documents but cannot author them: the engine is asked for
// only as the settings say, and the builder refuses it.
bool UsePDFEngineForSaving() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->ActivePDFEngine(false) == blenDLL;
}

// The attached view's layers when it has several: they make the page.
::layers::TBLLayerList* ViewLayersForPDF(TBLViewLink* View) {
  if (View == nullptr || !View->IsImageView() || View->LayersCount() <= 1) return nullptr;
  ::layers::TBLLayerList* list = View->Layers();
  return list != nullptr && list->Count() > 1 ? list : nullptr;
}

void WritePDFDocument(TBLPDFBuilder& Builder, vcl::TStream& Stream, TIOParams& Info) {
  Builder.SaveToStream(Stream, Info.PDF_Title(), Info.PDF_Author(), Info.PDF_Subject(), Info.PDF_Keywords(),
                       Info.PDF_Creator(), Info.PDF_Producer(), 0);
}

// What a PDF page is made of: the view's layers, or the bitmap when it
// passes the check; nullopt when there is nothing to put on a page.
struct TPDFPageSource {
  ::layers::TBLLayerList* Layers = nullptr;
  bool Bitmap = false;
};

TPDFPageSource FindPDFPageSource(TPelmoraIO& IO) {
  TPDFPageSource source;
  source.Layers = ViewLayersForPDF(IO.AttachedPelmora());
  if (source.Layers == nullptr) source.Bitmap = IO.ValidateBitmap(true, {}, false) && HasPixels(IO.BLBitmap());
  return source;
}

// Adds the page to Builder; the bitmap is converted first (the conversion
// stays).
void AddPDFPage(TPelmoraIO& IO, TBLPDFBuilder& Builder, const TPDFPageSource& Source, TProgressRec& Progress) {
  if (Source.Layers != nullptr) {
    Builder.AddPageWithLayers(*Source.Layers, IO.Params(), Progress, -1);
    return;
  }
  TBLBitmap* bitmap = IO.BLBitmap();
  if (bitmap->PixelFormat() != bl1g && bitmap->PixelFormat() != bl24RGB) bitmap->SetPixelFormat(bl24RGB);
  UpdateBitDepthIfAsked(IO.Params(), bitmap->PixelFormat(), iftPDF);
  Builder.AddPageWithImage(*bitmap, IO.Params(), Progress, -1);
}

}  // namespace

void TPelmoraIO::SavePDF(vcl::TStream* Stream, const std::string& FileName) {
  // A file save that cannot create its file stays failed.
  SetAborting(Stream == nullptr);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  const TPDFPageSource source = FindPDFPageSource(*this);
  if (source.Layers == nullptr && !source.Bitmap) {
    SetAborting(true);
    return;
  }
  StartWork(blftBeforeSave);
  TFinishWorkGuard finish(*this, blftAfterSave);
  try {
    TBLPDFBuilder builder(UsePDFEngineForSaving());
    SetAborting(false);
    AddPDFPage(*this, builder, source, progress);
    // A page stopped half-way makes no document.
    if (Aborting()) return;
    if (Stream != nullptr) {
      pelmora_io_internal::WriteOrAbort(*this, [&] { WritePDFDocument(builder, *Stream, Params()); });
      return;
    }
    SetAborting(true);
    TSaveTarget target(FileName);
    SetAborting(false);
    pelmora_io_internal::WriteOrAbort(*this, [&] { WritePDFDocument(builder, target.Stream(), Params()); });
    if (Aborting()) return;
    target.Commit();
  } catch (...) {
    // The caller hears of the failure from Aborting too.
    SetAborting(true);
    throw;
  }
  Params().SetFilename(FileName);
  Params().SetFileType(iftPDF);
}

void TPelmoraIO::SaveToFilePDF(const std::string& FileName) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFile(this, &TPelmoraIO::SaveToFilePDF, FileName);
    return;
  }
  SavePDF(nullptr, FileName);
}

void TPelmoraIO::SaveToStreamPDF(vcl::TStream& Stream) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStream(this, &TPelmoraIO::SaveToStreamPDF, Stream);
    return;
  }
  SavePDF(&Stream, std::string());
}

void TPelmoraIO::CreatePDFFile(const std::string& FileName) {
  if (fPDF_stream || fPDFBuilder) ClosePDFFile();
  SetAborting(true);
  // The builder first: when it cannot be made, no file is created.
  auto builder = std::make_unique<TBLPDFBuilder>(UsePDFEngineForSaving());
  fPDF_stream = std::make_unique<TDocumentFile>(FileName);
  fPDFBuilder = std::move(builder);
  SetAborting(false);
}

void TPelmoraIO::SaveToPDF() {
  if (!fPDF_stream || !fPDFBuilder) {
    SetAborting(true);
    return;
  }
  SetAborting(false);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  const TPDFPageSource source = FindPDFPageSource(*this);
  if (source.Layers == nullptr && !source.Bitmap) {
    SetAborting(true);
    return;
  }
  StartWork(blftBeforeSave);
  TFinishWorkGuard finish(*this, blftAfterSave);
  TDocumentFile& file = DocumentFile(fPDF_stream);
  try {
    AddPDFPage(*this, *fPDFBuilder, source, progress);
  } catch (...) {
    // The builder cannot take a half-made page back: the document is lost.
    file.Broken = true;
    SetAborting(true);
    throw;
  }
  ++file.Pages;
}

void TPelmoraIO::ClosePDFFile() {
  // The members are cleared whatever happens below; Aborting tells whether
  // the file was written.
  std::unique_ptr<vcl::TStream> stream = std::move(fPDF_stream);
  std::unique_ptr<TBLPDFBuilder> builder = std::move(fPDFBuilder);
  if (!stream) return;
  TDocumentFile& file = DocumentFile(stream);
  SetAborting(true);
  if (!builder || file.Pages == 0 || file.Broken) return;
  WritePDFDocument(*builder, file, Params());
  file.Commit();
  SetAborting(false);
}

}  // namespace bl
