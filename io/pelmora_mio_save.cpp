// Writing the container's images as one multi-image file or stream, and
// extracting archive entries into a folder.
#include <cerrno>
#include <algorithm>
#include <memory>
#include <string>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/codecs/tiff.h"
#include "formats/raster/dicom.h"
#include "formats/raster/gif.h"
#include "formats/raster/ico.h"
#include "formats/raster/pcx.h"
#include "formats/vector/pdf_builder.h"
#include "formats/vector/ps_writer.h"
#include "foundation/bit_helpers.h"
#include "foundation/defs.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "io/archive_entries.h"
#include "io/format_table.h"
#include "io/pelmora_mio.h"
#include "platform/video/video.h"
#include "platform/archive/archive.h"
#include "platform/rtl/files.h"

namespace bl {

// ---- Dispatch --------------------------------------------------------------------------

namespace {

// The "%%Pages: " line of a PostScript document as it stands (without its
// line break), to put back when a page is taken out again.
std::string ReadPSPagesLine(vcl::TStream& Stream, const TPSDocumentHandle& Document) {
  // The length is 9 characters for "%%Pages: " plus 6 for the count, 15 in all; the line break
  // after them is left out.
  constexpr int64_t kLength = 15;  // "%%Pages: " and the count padded to 6
  std::string line(size_t(kLength), '\0');
  // The caller's position is put back at the end, so reading the line does not shift where the
  // document is being written.
  const int64_t position = Stream.Position();
  Stream.Seek(Document.PagesLinePos, vcl::soBeginning);
  // The string shrinks to what was really read: a short read gives a shorter line and a negative
  // result an empty one, so no filler zeros are ever written back.
  line.resize(size_t(std::max<int64_t>(0, Stream.Read(line.data(), kLength))));
  Stream.Seek(position, vcl::soBeginning);
  return line;
}

// Poppler reads documents but cannot author them: the engine is asked for
// only as the settings say, and the builder refuses it.
bool UsePDFEngineForSaving() {
  // Without settings the answer is false.
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->ActivePDFEngine(false) == blenDLL;
}

// True for an empty string as well. The cast to unsigned matters: bytes of 128 and above, as in
// UTF-8 names, would be negative as a signed char and pass for blanks.
bool IsBlank(const std::string& S) {
  for (const char ch : S)
    if (static_cast<unsigned char>(ch) > 32) return false;
  return true;
}

}  // namespace

// The last file name's extension is asked first, and image 0's type only if the extension names
// none. An extension that names a type which cannot hold several images is not replaced by image
// 0's type; it goes straight to 1.
TIOFileType TPelmoraMIO::LastResortWriteType() {
  TIOFileType type = TPelmoraIO::ExtensionToFileType(fLastFilename, false, false);
  TBLCustomMultiBitmap* c = BLMBitmap();
  if (type == 0 && c != nullptr && c->Count() > 0 && c->Params(0) != nullptr) type = c->Params(0)->FileType();
  return IsMultiImageWriteType(type) ? type : 1;
}

// The type is settled in three steps: the caller's, the extension's, then the last-resort rule.
// The format's row in the table does the writing. Nothing is returned, so callers learn of a
// failure from the aborting flag or an exception.
void TPelmoraMIO::SaveToFile(const std::string& FileName, TIOFileType FileFormat, bool SelectedOnly) {
  if (IsBlank(FileName)) {
    fAborting = true;
    return;
  }
  if (FileFormat == 0) FileFormat = TPelmoraIO::ExtensionToFileType(FileName, true, false);
  if (FileFormat == 0) {
    // Only when nothing names a type does the last-resort rule apply: what
    // cannot hold several images becomes a TIFF.
    FileFormat = LastResortWriteType();
  }
  SetAborting(false);
  // A type may have no row, or a row without a function for several images; both end as an abort
  // before the target is touched.
  const TFormatRow* row = FindFormatRow(FileFormat);
  if (row != nullptr && row->MultiSaveFile)
    row->MultiSaveFile(*this, FileName, SelectedOnly);
  else
    fAborting = true;
}

// A stream has no name to take a type from, so a zero type goes directly to the last-resort rule,
// which looks at the last file name and image 0.
void TPelmoraMIO::SaveToStream(vcl::TStream& Stream, TIOFileType FileFormat, bool SelectedOnly) {
  if (FileFormat == 0) {
    FileFormat = LastResortWriteType();
  }
  SetAborting(false);
  const TFormatRow* row = FindFormatRow(FileFormat);
  if (row != nullptr && row->MultiSaveStream)
    row->MultiSaveStream(*this, Stream, SelectedOnly);
  else
    fAborting = true;
}

void TPelmoraMIO::SaveToFileTIFF(const std::string& FileName, bool SelectedOnly) {
  SaveFileWith(FileName, SelectedOnly, sfTIFF);
}
void TPelmoraMIO::SaveToStreamTIFF(vcl::TStream& Stream, bool SelectedOnly) {
  SaveFrames(Stream, SelectedOnly, sfTIFF);
}
void TPelmoraMIO::SaveToFileGIF(const std::string& FileName, bool SelectedOnly) {
  SaveFileWith(FileName, SelectedOnly, sfGIF);
}
void TPelmoraMIO::SaveToStreamGIF(vcl::TStream& Stream, bool SelectedOnly) {
  SaveFrames(Stream, SelectedOnly, sfGIF);
}
void TPelmoraMIO::SaveToFileICO(const std::string& FileName, bool SelectedOnly) {
  SaveFileWith(FileName, SelectedOnly, sfICO);
}
void TPelmoraMIO::SaveToStreamICO(vcl::TStream& Stream, bool SelectedOnly) {
  SaveFrames(Stream, SelectedOnly, sfICO);
}
void TPelmoraMIO::SaveToFileDCX(const std::string& FileName, bool SelectedOnly) {
  SaveFileWith(FileName, SelectedOnly, sfDCX);
}
void TPelmoraMIO::SaveToStreamDCX(vcl::TStream& Stream, bool SelectedOnly) {
  SaveFrames(Stream, SelectedOnly, sfDCX);
}

void TPelmoraMIO::SaveToFileDICOM(const std::string& FileName, bool SelectedOnly) {
  SaveFileWith(FileName, SelectedOnly, sfDICOM);
}
void TPelmoraMIO::SaveToStreamDICOM(vcl::TStream& Stream, bool SelectedOnly) {
  SaveFrames(Stream, SelectedOnly, sfDICOM);
}

void TPelmoraMIO::SaveToFilePS(const std::string& FileName, bool SelectedOnly) {
  SaveFileWith(FileName, SelectedOnly, sfPS);
}
void TPelmoraMIO::SaveToStreamPS(vcl::TStream& Stream, bool SelectedOnly) {
  SaveFrames(Stream, SelectedOnly, sfPS);
}

void TPelmoraMIO::SaveToFilePDF(const std::string& FileName, bool SelectedOnly) {
  SaveFileWith(FileName, SelectedOnly, sfPDF);
}
void TPelmoraMIO::SaveToStreamPDF(vcl::TStream& Stream, bool SelectedOnly) {
  SaveFrames(Stream, SelectedOnly, sfPDF);
}

// ---- File saves ----------------------------------------------------------------------

namespace {

// A file beside the target, made for this save alone; it replaces the
// target only when the save has succeeded, and goes on every other path.
class TSideFile {
public:
  explicit TSideFile(const std::string& Target) : fTarget(Target) {
    // A bare name has no folder part. For "out.tif" the folder becomes "./" and the side file
    // starts with ".~out.tif" and ends in ".part". It must share the target's folder because a
    // rename cannot cross file systems.
    std::string folder = vcl::ExtractFilePath(Target);
    if (folder.empty()) folder = "./";
    const int fd = CreateTempFile(".~" + vcl::ExtractFileName(Target), folder, ".part", fName);
    // Throwing here means the destructor does not run, which is right, as there is no file to
    // remove.
    if (fd < 0) throw vcl::EFCreateError("Cannot create file \"" + Target + "\". " + std::strerror(errno));
    // The new file gets the permissions the old one had, else the usual
    // ones for a new file.
    struct stat st {};
    mode_t mode = 0644;
    // The mask keeps the permission bits and drops the file type: a regular file's 0100640 becomes
    // 0640.
    if (::stat(Target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    ::fchmod(fd, mode);
    ::close(fd);
  }
  // A committed file has an empty name here, so only a file that was never renamed is removed.
  ~TSideFile() {
    if (!fName.empty()) ::unlink(fName.c_str());
  }
  const std::string& Name() const { return fName; }
  // The rename replaces the target in one step, so the old file stays whole until the new one
  // takes its place. If it fails the name is kept, and the destructor still removes the side file.
  // Whatever writes to the file must have closed it before this call.
  bool Commit() {
    if (::rename(fName.c_str(), fTarget.c_str()) != 0) return false;
    fName.clear();
    return true;
  }

private:
  std::string fTarget, fName;
};

}  // namespace

// Runs SaveFrames on a side file and renames that over the target only if nothing aborted. An
// abort or exception leaves the old target in place, even where SaveFrames has finished a partial
// document.
void TPelmoraMIO::SaveFileWith(const std::string& FileName, bool SelectedOnly, TSaveFormat Format) {
  fAborting = false;
  TBLCustomMultiBitmap* c = BLMBitmap();
  if (c == nullptr || SaveIndexes(SelectedOnly).empty()) {
    // Nothing to write: the target stays as it was.
    fAborting = true;
    FinishWork();
    return;
  }
  // Made only after the check for images, so an empty save leaves no trace on disk. It lives
  // outside the try block so that its destructor cleans up after both an abort and a rethrow.
  TSideFile side(FileName);
  bool completed = false;
  try {
    {
      // Opened for reading too, since the common loop goes back over what it wrote, as with the
      // page count line of PostScript. The inner scope closes the file before the GIF header is
      // updated by name and before the rename.
      vcl::TFileStream file(side.Name(), vcl::fmOpenReadWrite);
      SaveFrames(file, SelectedOnly, Format);
    }
    completed = true;
    if (!fAborting && Format == sfGIF) UpdateGIFFileHeader(side.Name(), 0, 0, 0);
  } catch (...) {
    // The container takes the new name even when the save failed; the side file goes as the
    // exception leaves this method.
    c->SetFilename(FileName);
    throw;
  }
  c->SetFilename(FileName);
  // A rename that fails counts as an aborted save, since the target then does not hold the images.
  if (completed && !fAborting && !side.Commit()) fAborting = true;
}

// ---- Video ---------------------------------------------------------------------------

void TPelmoraMIO::SaveToFileAVI(const std::string& FileName, bool SelectedOnly) {
  // The video writer takes a path and not a stream, so this method does not go through
  // SaveFileWith but keeps the same rule: write to a side file, commit on success.
  fAborting = false;
  TBLCustomMultiBitmap* c = BLMBitmap();
  const std::vector<int32_t> indexes = SaveIndexes(SelectedOnly);
  if (c == nullptr || indexes.empty()) {
    // Nothing to write: the target stays as it was.
    fAborting = true;
    FinishWork();
    return;
  }
  SetProgressTask(2);
  // Declared after the early return above, which calls FinishWork itself, and before the side file
  // and the writer. Destructors run in reverse order, so the work is finished only after both of
  // those are gone.
  struct TFinish {
    TPelmoraMIO& mio;
    ~TFinish() { mio.FinishWork(); }
  } finish{*this};
  TProgressRec P;
  InitProgressRec(this, &fAborting, P, fOnProgress);
  // An AVI stream has one frame size; a frame of another size is not
  // silently rescaled.
  const int32_t width = c->ImageWidth(indexes[0]), height = c->ImageHeight(indexes[0]);
  // All sizes are compared before the side file exists, so a mismatch costs no encoding and leaves
  // neither a file nor a new container name behind.
  for (const int32_t idx : indexes)
    if (c->ImageWidth(idx) != width || c->ImageHeight(idx) != height) {
      FailFlag(fAborting, blfkNotSupported,
               "frame " + std::to_string(idx) + " is " + PixelSizeText(c->ImageWidth(idx), c->ImageHeight(idx)) +
                   ", the first is " + PixelSizeText(width, height) + ": an AVI holds frames of one size");
      return;
    }
  c->SetFilename(FileName);
  TSideFile side(FileName);
  std::string error;
  // Only the first image's delay time reaches the writer; WriteFrame below takes none, so
  // differing delays of later images have no effect.
  std::unique_ptr<video::TVideoWriter> writer =
      video::TVideoWriter::Create(side.Name(), width, height, c->ImageDelayTime(indexes[0]), error);
  if (writer == nullptr) {
    FailFlag(fAborting, blfkCodecFailed, error);
    return;
  }
  const int32_t n = static_cast<int32_t>(indexes.size());
  // Rows are packed without padding: a frame 101 pixels wide gives 303 bytes a row. The same
  // figure is handed to the writer as the distance between rows.
  const size_t row = static_cast<size_t>(width) * 3;
  std::vector<uint8_t> rows(row * static_cast<size_t>(height));
  TBLBitmap B;
  for (int32_t i = 0; i < n && !fAborting; ++i) {
    CopyFrame(indexes[static_cast<size_t>(i)], B);
    // The copy below takes three bytes a pixel, so other formats must be converted first.
    if (B.PixelFormat() != bl24RGB) B.SetPixelFormat(bl24RGB);
    // Checked again on the copied frame, because the row buffer was sized from the container's
    // figures: a larger or smaller bitmap would make the copy below run past one end or the other.
    if (B.Width() != width || B.Height() != height) {
      fAborting = true;
      break;
    }
    // Copied row by row: file-backed bitmaps map one row at a time.
    for (int32_t y = 0; y < height; ++y)
      std::memcpy(rows.data() + row * static_cast<size_t>(y), B.GetScanline(y), row);
    if (!writer->WriteFrame(rows.data(), static_cast<ptrdiff_t>(row), error))
      FailFlag(fAborting, blfkCodecFailed, error);
    // The percentage counts the frames before this one: four frames report 0, 25, 50 and 75.
    DoProgress(P, static_cast<int32_t>(i * (100.0 / n)));
  }
  // Finish is skipped after an abort, as the side file is then thrown away.
  if (!fAborting && !writer->Finish(error)) FailFlag(fAborting, blfkCodecFailed, error);
  // The writer must be gone before the rename, so that nothing still holds the file when it takes
  // the target's name.
  writer.reset();
  if (!fAborting && !side.Commit()) fAborting = true;
}

// ---- The common loop ----------------------------------------------------------------

std::vector<int32_t> TPelmoraMIO::SaveIndexes(bool SelectedOnly) {
  // Gives the container positions to save, in writing order. An empty result makes the savers
  // abort.
  std::vector<int32_t> out;
  TBLCustomMultiBitmap* c = BLMBitmap();
  if (c == nullptr) return out;
  const int32_t count = c->Count();
  // Without a view there is no selection to ask for, so SelectedOnly then means every image.
  if (SelectedOnly && fMView != nullptr) {
    // The view's own order is kept, and positions the container does not have are skipped.
    for (const int32_t idx : fMView->MultiSelectedImages())
      if (idx >= 0 && idx < count) out.push_back(idx);
  } else {
    for (int32_t i = 0; i < count; ++i) out.push_back(i);
  }
  return out;
}

// Writes the chosen images one after another from the stream's current position. ICO and DICOM
// take their own branches; the rest share the page loop. The stream must allow seeking, and for
// some formats reading and resizing. FinishWork runs on each way out, by hand on the early returns
// and through the guard after them.
void TPelmoraMIO::SaveFrames(vcl::TStream& Stream, bool SelectedOnly, TSaveFormat Format) {
  fAborting = false;
  if (!HasContainer()) {
    FinishWork();
    return;
  }
  std::vector<int32_t> indexes = SaveIndexes(SelectedOnly);
  if (indexes.empty()) {
    fAborting = true;
    FinishWork();
    return;
  }
  // Images past the first 32 are left out. The position in this list is also the index into
  // ICO_Sizes below.
  if (Format == sfICO && indexes.size() > 32) indexes.resize(32);
  const int32_t n = static_cast<int32_t>(indexes.size());
  SetProgressTask(2);
  TProgressRec P, S;
  InitProgressRec(this, &fAborting, P, fOnProgress);
  InitSilentProgressRecP(&fAborting, true, S);
  const double step = 100.0 / n;
  // The file may begin part way into the stream; what lies before this position is kept, and the
  // image formats return here for each frame.
  const int64_t start = Stream.Position();
  TBLGlobalSettings* settings = BLGlobalSettings();
  const bool autoBits = settings != nullptr && settings->AutoSetBitDepth();

  struct TFinish {
    TPelmoraMIO& mio;
    ~TFinish() { mio.FinishWork(); }
  } finish{*this};

  if (Format == sfICO) {
    // Each entry at its own size, with a copy of its image's parameters.
    std::vector<std::unique_ptr<TBLBitmap>> bitmaps;
    std::vector<std::unique_ptr<TIOParams>> params;
    // The entries hold bare pointers into the two vectors above, which must outlive the write.
    // Those vectors hold unique_ptr, so growing them moves the pointers but not the objects.
    std::vector<TBLIconEntry> entries;
    for (int32_t i = 0; i < n && !fAborting; ++i) {
      const int32_t idx = indexes[static_cast<size_t>(i)];
      auto bmp = std::make_unique<TBLBitmap>();
      CopyFrame(idx, *bmp);
      TIOParams* own = Params(idx);
      if (autoBits) own->UpdateBitDepth(bmp->PixelFormat(), 6);
      // A copy is needed because the image index and size slot set below belong to this icon file,
      // not to the image in the container.
      auto p = std::make_unique<TIOParams>();
      p->Assign(own);
      p->ICO_Sizes()[static_cast<size_t>(i)] = TIOICOSize{bmp->Width(), bmp->Height()};
      p->SetImageIndex(i);
      p->SetICO_Background(own->ICO_Background());
      entries.push_back(TBLIconEntry{bmp.get(), p.get()});
      bitmaps.push_back(std::move(bmp));
      params.push_back(std::move(p));
      DoProgress(P, static_cast<int32_t>(i * step));
    }
    // Entries gathered before an abort are still passed on, with a progress record tied to the
    // same flag; a file save then discards the outcome.
    if (!entries.empty()) WriteMultiICOStream(Stream, entries, S);
    return;
  }

  if (Format == sfDICOM) {
    SaveDICOMFrames(Stream, indexes, P, S);
    return;
  }

  // The documents: begun with the first page, ended after the last one
  // (also after an abort, with the pages written so far).
  const bool document = Format == sfPS || Format == sfPDF;
  std::unique_ptr<TPSDocumentHandle> psDocument;
  std::unique_ptr<TBLPDFBuilder> pdfDocument;
  // Every frame of a GIF must lie on its logical screen, or decoders cut
  // it: the screen grows to hold each frame's offset and size.
  int64_t screenWidth = 0, screenHeight = 0;
  TBLBitmap B;
  for (int32_t i = 0; i < n && !fAborting; ++i) {
    const int32_t idx = indexes[static_cast<size_t>(i)];
    TIOParams* p = Params(idx);
    if (Format == sfPS && i == 0) psDocument = BeginPSDocument(Stream, *p);
    // The builder collects the pages and does not see the stream until SaveToStream after the
    // loop.
    if (Format == sfPDF && i == 0) pdfDocument = std::make_unique<TBLPDFBuilder>(UsePDFEngineForSaving());
    CopyFrame(idx, B);
    B.SetDefaultDitherMethod(fDefaultDitherMethod);
    // Pages of a document are either bl1g or bl24RGB. The conversion comes before UpdateBitDepth,
    // so the parameters describe what is really written.
    if (document && B.PixelFormat() != bl1g && B.PixelFormat() != bl24RGB) B.SetPixelFormat(bl24RGB);
    // Indexed by Format, so the order must follow TSaveFormat; a new save format needs its entry
    // at the matching place.
    static constexpr TIOFileType kTypes[] = {iftTIFF, iftGIF, iftICO, iftDCX, iftDICOM, iftPS, iftPDF};
    if (autoBits) p->UpdateBitDepth(B.PixelFormat(), kTypes[Format]);
    // Image formats go back to the start for each frame, because their writers extend the file
    // already there. A document must not be rewound: the PostScript handle tracks its own end, and
    // PDF writes nothing yet.
    if (!document) {
      p->SetImageIndex(i);
      Stream.SetPosition(start);
    }
    switch (Format) {
      case sfTIFF:
        WriteTIFFStream(Stream, i > 0, &B, S, *p);
        break;
      case sfGIF:
        // A fully opaque alpha channel is dropped: no transparent colour for it.
        B.HasAlphaChannel(true);
        // A negative offset counts as 0, and the sum is made in 64 bits so a huge offset cannot
        // overflow. A frame 100 wide at 0 and one 80 wide at 50 need max(100, 130) = 130.
        screenWidth = std::max<int64_t>(screenWidth, std::max(p->GIF_XPos(), 0) + int64_t{B.Width()});
        screenHeight = std::max<int64_t>(screenHeight, std::max(p->GIF_YPos(), 0) + int64_t{B.Height()});
        // The first frame starts the file; the others are inserted into it.
        if (i == 0)
          WriteGIFStream(Stream, &B, *p, S);
        else
          InsertGIFFrameStream(Stream, &B, *p, S);
        break;
      case sfDCX:
        // What the stream held before is no part of the new file.
        if (i == 0) Stream.SetSize(start);
        WriteDCXStream(Stream, &B, *p, S);
        break;
      case sfPS: {
        // A page its writer stopped may lack data: it is taken back out, and
        // the document ends with the pages before it.
        const int32_t endPos = psDocument->EndPos;
        // Taken before the page is added, since adding it may change the count in that line.
        const std::string pagesLine = ReadPSPagesLine(Stream, *psDocument);
        AddPSPage(*psDocument, Stream, &B, *p, S);
        if (fAborting) {
          // The undo has three parts that belong together: the old count line, the handle's end
          // position and the stream's length. Leaving one out would make EndPSDocument close a
          // document that disagrees with its pages.
          Stream.Seek(psDocument->PagesLinePos, vcl::soBeginning);
          Stream.WriteBuffer(pagesLine.data(), int64_t(pagesLine.size()));
          psDocument->EndPos = endPos;
          Stream.SetSize(endPos);
        }
        break;
      }
      case sfPDF:
        pdfDocument->AddPageWithImage(B, *p, -1);
        break;
      default:
        break;
    }
    DoProgress(P, static_cast<int32_t>(i * step));
  }
  // The needed size is known only after the last frame, so the screen is enlarged in the finished
  // file.
  if (Format == sfGIF && !fAborting) EnlargeGIFScreen(Stream, start, screenWidth, screenHeight);
  if (psDocument) EndPSDocument(psDocument, Stream);
  // A builder without pages writes nothing. After an abort the pages added so far are still
  // written: a stream save keeps them, a file save drops them with its side file.
  if (pdfDocument && pdfDocument->PageCount() > 0) {
    // Image 0 gives the document information, whichever images were saved.
    TIOParams& info = *Params(0);
    pdfDocument->SaveToStream(Stream, info.PDF_Title(), info.PDF_Author(), info.PDF_Subject(), info.PDF_Keywords(),
                              info.PDF_Creator(), info.PDF_Producer(), 0);
  }
}

// One DICOM file of every frame: the first frame's parameters (its tags)
// describe the file, and every frame must have its size and sample format.
void TPelmoraMIO::SaveDICOMFrames(vcl::TStream& Stream, const std::vector<int32_t>& Indexes, TProgressRec& P,
                                  TProgressRec& S) {
  // The first frame fixes size, bits and samples and opens the writer; later frames are checked
  // against it before they are added. A mismatch throws with the data set begun but not ended, so
  // a stream target is left incomplete, while a file target is untouched.
  TBLGlobalSettings* settings = BLGlobalSettings();
  const bool autoBits = settings != nullptr && settings->AutoSetBitDepth();
  const int32_t n = static_cast<int32_t>(Indexes.size());
  TBLDicomWriter writer;
  int32_t bits = 0, samples = 0, width = 0, height = 0;
  TBLBitmap B;
  for (int32_t i = 0; i < n && !fAborting; ++i) {
    const int32_t idx = Indexes[static_cast<size_t>(i)];
    TIOParams* p = Params(idx);
    p->SetImageIndex(i);
    CopyFrame(idx, B);
    // A window kept in the black and white values is written stretched, as
    // shown; the frame's own parameters keep their range setting.
    TIOParams* written = p;
    std::unique_ptr<TIOParams> adjusted;
    if (p->DICOM_Range() == bldrSetBlackWhite && p->DICOM_ContainsImage()) {
      B.StretchValues();
      adjusted = std::make_unique<TIOParams>();
      adjusted->Assign(p);
      adjusted->SetDICOM_Range(bldrAdjust);
      written = adjusted.get();
    }
    B.SetDefaultDitherMethod(fDefaultDitherMethod);
    if (!IsDICOMWritableFormat(B.PixelFormat())) throw EBLException(ErrorCodeToMessage(10, 0));
    if (autoBits) written->UpdateBitDepth(B.PixelFormat(), 28);
    int32_t frameBits = 0, frameSamples = 0;
    PixelFormatToSampleFormat(B.PixelFormat(), frameBits, frameSamples);
    if (i == 0) {
      bits = frameBits, samples = frameSamples, width = B.Width(), height = B.Height();
      // Both parameter sets get the format, so the image's own set agrees with the file even when
      // an adjusted copy is written. Without a copy the two pointers are the same and the second
      // round changes nothing.
      for (TIOParams* target : {p, written}) {
        target->SetBitsPerSample(bits);
        target->SetSamplesPerPixel(samples);
        target->SetWidth(width);
        target->SetHeight(height);
      }
      // The frame count is given before the later frames have been looked at, and is 0 when the
      // parameters do not describe an image.
      writer = BeginDICOMWrite(Stream, *written, written->DICOM_ContainsImage() ? n : 0, S, true);
    } else if (B.Width() != width || B.Height() != height) {
      throw EBLException("DICOM saving: Frame sizes do not match");
    } else if (frameBits != bits || frameSamples != samples) {
      throw EBLException("DICOM saving: Frame pixel formats do not match");
    }
    AddDICOMImage(*writer, &B, nullptr);
    DoProgress(P, static_cast<int32_t>(i * (100.0 / n)));
  }
  // Also reached after an abort, so a data set that was begun is ended with the frames it has.
  if (writer) EndDICOMWrite(*writer);
}

// ---- Extraction -----------------------------------------------------------------------

bool TPelmoraMIO::ExtractArchiveEntries(vcl::TStream* Stream, const std::string& FileName,
                                        const std::string& Password, bool UseFullPath, const std::string& DestFolder,
                                        int32_t Count, const std::vector<uint32_t>& Indexes) {
  // Works without a container: entries go from the archive to the folder and no image is decoded
  // here.
  fAborting = false;
  fZipProgressMax = 0;
  SetProgressTask(1);
  struct TFinish {
    TPelmoraMIO& mio;
    ~TFinish() { mio.FinishWork(); }
  } finish{*this};

  arc::TArchiveReader reader;
  reader.SetLimits(ArchiveLimitsOf(fEntryBytesCap, fExtractionBytesCap, fExpansionRatio));
  // The reader reports a total first and then amounts done: a total of 200 and a value of 50 give
  // 25 percent. With a total of 0 nothing is reported, which also avoids the division. The
  // returned flag lets a progress handler that aborts stop the reader.
  reader.SetProgress([this](bool IsTotal, int64_t Value) {
    if (IsTotal) {
      fZipProgressMax = Value;
    } else if (fZipProgressMax > 0 && fOnProgress) {
      fOnProgress(this, static_cast<int32_t>(static_cast<double>(Value) / static_cast<double>(fZipProgressMax) * 100));
    }
    return fAborting;
  });

  bool opened;
  std::string inner;
  if (Stream != nullptr) {
    opened = reader.OpenStream(*Stream, Password);
  } else {
    std::string archive;
    // A file name may go on into the archive; that inner part limits what is extracted. For a
    // stream it stays empty.
    arc::SplitArchivePath(FileName, archive, inner);
    opened = reader.OpenFile(archive, Password);
  }
  if (!opened) {
    fAborting = true;
    return false;
  }
  const bool ok = ExtractRequestedEntries(reader, inner, Count, Indexes, DestFolder, UseFullPath);
  // The flag follows the result, so callers may look at either one.
  fAborting = !ok;
  return ok;
}

// A Count of -1 with an empty list is what the overloads pass for a negative index: no list
// applies. An empty selection gives 0 instead, so the two cases must not be merged.
std::vector<uint32_t> TPelmoraMIO::SelectedEntryIndexes(bool SelectedOnly, int32_t& Count) {
  std::vector<uint32_t> out;
  Count = -1;
  if (!SelectedOnly || fMView == nullptr) return out;
  std::vector<int32_t> sel = fMView->MultiSelectedImages();
  std::sort(sel.begin(), sel.end());
  // The tags are the entry indexes LoadArchive stored, not image positions. If entry 0 was a
  // readme and entries 1 and 2 became images 0 and 1, selecting image 1 yields entry 2. This holds
  // only for the archive the images were loaded from.
  for (const int32_t idx : sel) out.push_back(static_cast<uint32_t>(fMView->ImageTag(idx)));
  Count = static_cast<int32_t>(out.size());
  return out;
}

bool TPelmoraMIO::ExtractFromFileZIP(const std::string& FileName, int32_t FileIndex, const std::string& DestFolder,
                                     bool UseFullPath, const std::string& Password) {
  // Any negative index means no particular entry, passed on as -1 with an empty list.
  if (FileIndex < 0) return ExtractArchiveEntries(nullptr, FileName, Password, UseFullPath, DestFolder, -1, {});
  return ExtractArchiveEntries(nullptr, FileName, Password, UseFullPath, DestFolder, 1,
                               {static_cast<uint32_t>(FileIndex)});
}

bool TPelmoraMIO::ExtractFromFileZIP(const std::string& FileName, const std::vector<uint32_t>& FileIndexes,
                                     int32_t Count, const std::string& DestFolder, bool UseFullPath,
                                     const std::string& Password) {
  // Negative counts are folded into the single value -1 that the other overloads use.
  return ExtractArchiveEntries(nullptr, FileName, Password, UseFullPath, DestFolder, Count < 0 ? -1 : Count,
                               FileIndexes);
}

bool TPelmoraMIO::ExtractFromFileZIP(const std::string& FileName, bool SelectedOnly, const std::string& DestFolder,
                                     bool UseFullPath, const std::string& Password) {
  int32_t count;
  // The call always sets count, which has no value before it.
  const std::vector<uint32_t> indexes = SelectedEntryIndexes(SelectedOnly, count);
  return ExtractArchiveEntries(nullptr, FileName, Password, UseFullPath, DestFolder, count, indexes);
}

bool TPelmoraMIO::ExtractFromStreamZIP(vcl::TStream& Stream, int32_t FileIndex, const std::string& DestFolder,
                                       bool UseFullPath, const std::string& Password) {
  if (FileIndex < 0) return ExtractArchiveEntries(&Stream, std::string(), Password, UseFullPath, DestFolder, -1, {});
  return ExtractArchiveEntries(&Stream, std::string(), Password, UseFullPath, DestFolder, 1,
                               {static_cast<uint32_t>(FileIndex)});
}

bool TPelmoraMIO::ExtractFromStreamZIP(vcl::TStream& Stream, const std::vector<uint32_t>& FileIndexes,
                                       int32_t Count, const std::string& DestFolder, bool UseFullPath,
                                       const std::string& Password) {
  return ExtractArchiveEntries(&Stream, std::string(), Password, UseFullPath, DestFolder, Count < 0 ? -1 : Count,
                               FileIndexes);
}

bool TPelmoraMIO::ExtractFromStreamZIP(vcl::TStream& Stream, bool SelectedOnly, const std::string& DestFolder,
                                       bool UseFullPath, const std::string& Password) {
  int32_t count;
  const std::vector<uint32_t> indexes = SelectedEntryIndexes(SelectedOnly, count);
  return ExtractArchiveEntries(&Stream, std::string(), Password, UseFullPath, DestFolder, count, indexes);
}

}  // namespace bl
