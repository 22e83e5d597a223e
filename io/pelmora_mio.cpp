/*
 * Loads the frames of files, streams, buffers and downloads into a multi-image container, and
 * reads the parameters of every frame without keeping pixels. The public loads settle on a file
 * type and then hand over to the format table's own multi-frame reader or, where it has none, to a
 * loop that asks a frame counter and fills one inserted image per frame. Container access goes
 * through BLMBitmap() or the frame helpers, which prefer an attached view. fAborting carries the
 * outcome, fFailure and fAbortReason the cause, and FinishWork closes the work by sealing the
 * failure and notifying the listeners.
 */
#include "io/pelmora_mio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bitmap/mask.h"
#include "foundation/file_kind.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/format_detection.h"
#include "io/format_table.h"
#include "io/multi_params.h"
#include "io/url_download.h"
#include "platform/archive/archive.h"
#include "platform/rtl/files.h"
#include "platform/rtl/numerics.h"

namespace bl {

// ---- Construction and binding ----------------------------------------------------

TPelmoraMIO::TPelmoraMIO(vcl::TComponent* AOwner) : vcl::TComponent(AOwner) {
  // The component starts with a container of its own; fBLMBitmap points at the owned or the
  // foreign one, and fOwnBitmap is set only in the first case.
  fOwnBitmap = std::make_unique<TBLMultiBitmap>();
  fBLMBitmap = fOwnBitmap.get();
  // The record is tied to the address of fAborting, so the destructor has to detach it before that
  // address goes away.
  AttachFailureRecord(&fAborting, &fFailure);
}

// The constructor's own container is freed again by SetBLMBitmap. MBitmap is not owned and has to
// outlive its use here; with nullptr the component has no container at all.
std::unique_ptr<TPelmoraMIO> TPelmoraMIO::CreateFromBLMBitmap(TBLCustomMultiBitmap* MBitmap) {
  auto mio = std::make_unique<TPelmoraMIO>();
  mio->SetBLMBitmap(MBitmap);
  return mio;
}

TPelmoraMIO::~TPelmoraMIO() { DetachFailureRecord(&fAborting); }

// Attaching a view frees the own container and drops a foreign one, since BLMBitmap() then answers
// with the view's. Detaching makes a new own container only if none is bound, so a foreign
// container stays bound when nullptr comes without a view attached.
void TPelmoraMIO::SetAttachedMView(TBLMViewLink* Value) {
  fMView = Value;
  if (Value != nullptr) {
    fOwnBitmap.reset();
    fBLMBitmap = nullptr;
  } else if (fBLMBitmap == nullptr) {
    fOwnBitmap = std::make_unique<TBLMultiBitmap>();
    fBLMBitmap = fOwnBitmap.get();
  }
}

// The view is asked at each call and its container is not cached. The result can be nullptr, for
// instance after SetBLMBitmap(nullptr) without a view.
TBLCustomMultiBitmap* TPelmoraMIO::BLMBitmap() const {
  if (fMView != nullptr) return fMView->MultiBitmap();
  return fBLMBitmap;
}

void TPelmoraMIO::SetBLMBitmap(TBLCustomMultiBitmap* Value) {
  // Binding the own container again must change nothing: the reset below would free it and leave
  // fBLMBitmap dangling.
  if (Value == fOwnBitmap.get() && Value != nullptr) return;
  fOwnBitmap.reset();
  fBLMBitmap = Value;
}

void TPelmoraMIO::SetAttachedBLMBitmap(TBLCustomMultiBitmap* Value) {
  if (Value == nullptr && fMView != nullptr) return;
  SetBLMBitmap(Value);
  // The view is dropped only after Value is bound; until then BLMBitmap() still answers with the
  // view's container.
  if (Value != nullptr) fMView = nullptr;
}

TIOMultiParams* TPelmoraMIO::ParamsList() {
  TBLCustomMultiBitmap* c = BLMBitmap();
  return c != nullptr ? &c->ParamsList() : nullptr;
}

TIOParams* TPelmoraMIO::Params(int32_t idx) {
  TBLCustomMultiBitmap* c = BLMBitmap();
  return c != nullptr ? c->Params(idx) : nullptr;
}

int32_t TPelmoraMIO::ParamsCount() {
  TBLCustomMultiBitmap* c = BLMBitmap();
  return c != nullptr ? c->ParamsList().Count() : 0;
}

void TPelmoraMIO::DuplicateCompressionInfo(bool IncludePDFInfo) {
  if (TIOMultiParams* list = ParamsList()) list->DuplicateCompressionInfo(IncludePDFInfo);
}

void TPelmoraMIO::Update() {
  if (fMView != nullptr) fMView->UpdateFromIO();
}

void TPelmoraMIO::FinishWork() {
  // The reason stays for the caller to read; the next work's replaces it.
  fFailure.Seal();
  if (fOnProgress) fOnProgress(this, 100);
  // Both handlers run while the progress task still has its old value; it falls back to 0 after
  // them.
  if (fOnFinishWork) fOnFinishWork(this);
  SetProgressTask(0);
}

bool TPelmoraMIO::IsMultiImageReadType(TIOFileType FileType) {
  const TFormatRow* row = FindFormatRow(FileType);
  return row != nullptr && row->MultiRead;
}

bool TPelmoraMIO::IsMultiImageWriteType(TIOFileType FileType) {
  const TFormatRow* row = FindFormatRow(FileType);
  return row != nullptr && row->MultiWrite;
}

// ---- Frame operations ----------------------------------------------------------------

int32_t TPelmoraMIO::InsertPosition() {
  // With a view, new frames go right behind the selected image: selection 2 gives position 3. A
  // negative selection, or no view, appends at the end.
  if (fMView != nullptr) {
    const int32_t sel = fMView->SelectedImage();
    if (sel >= 0) return sel + 1;
  }
  TBLCustomMultiBitmap* c = BLMBitmap();
  return c != nullptr ? c->Count() : 0;
}

// Without a view fBLMBitmap is used unchecked, here as in the other frame helpers, so a caller
// must first make sure that BLMBitmap() is not nullptr.
void TPelmoraMIO::InsertFrame(int32_t idx) {
  if (fMView != nullptr)
    fMView->InsertImage(idx);
  else
    fBLMBitmap->InsertImage(idx);
}

void TPelmoraMIO::DeleteFrame(int32_t idx) {
  if (fMView != nullptr)
    fMView->DeleteImage(idx);
  else
    fBLMBitmap->DeleteImage(idx);
}

void TPelmoraMIO::SetFrame(int32_t idx, TBLBitmap* Bitmap) {
  if (fMView != nullptr)
    fMView->SetImage(idx, Bitmap);
  else
    fBLMBitmap->SetImage(idx, Bitmap);
}

void TPelmoraMIO::CopyFrame(int32_t idx, TBLBitmap& Bitmap) {
  if (fMView != nullptr)
    fMView->CopyToBitmap(idx, Bitmap);
  else
    fBLMBitmap->CopyToBLBitmap(idx, Bitmap);
}

// A view is told itself; otherwise the container's OnImageLoaded handler is called, if one is set.
void TPelmoraMIO::FrameLoaded(int32_t idx) {
  if (fMView != nullptr) {
    fMView->ImageLoaded(idx);
    return;
  }
  if (fBLMBitmap->OnImageLoaded()) fBLMBitmap->OnImageLoaded()(fBLMBitmap, idx);
}

void TPelmoraMIO::LockViewPaint() {
  if (fMView != nullptr) fMView->LockPaint();
}

void TPelmoraMIO::UnlockViewPaint() {
  if (fMView != nullptr) fMView->UnlockPaint();
}

void TPelmoraMIO::SetProgressTask(int32_t Value) {
  fProgressTask = Value;
  if (fMView != nullptr) fMView->SetProgressTask(static_cast<TBLTask>(Value));
}

// The flag is set before FinishWork, so its handlers already see the failure. The constant false
// lets a caller fail with a single return statement.
bool TPelmoraMIO::NotAvailable() {
  fAborting = true;
  FinishWork();
  return false;
}

bool TPelmoraMIO::PipeOrDeviceRefused() {
  // Opening would wait for a writer or read for ever: not even tried.
  fFailure.Record(blfkIOError, kPipeOrDeviceReason);
  return NotAvailable();
}

void TPelmoraMIO::BeginLoadBudget() {
  fLoadBytes = 0;
  fLoadImages = 0;
  fAbortReason.clear();
  // The frames are held in memory within the same budget the load is
  // weighed against.
  if (TBLCustomMultiBitmap* c = BLMBitmap()) c->RefreshImageMemoryBudget();
}

// Counts the image in before it is loaded. A limit of 0, or no settings, means no limit. With a
// limit of 3, images 1 to 3 pass as fLoadImages goes from 0 to 3, and the fourth is refused.
bool TPelmoraMIO::LoadCountAllows() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  const int32_t most = settings != nullptr ? settings->MultiImageLoadMaxImages() : 0;
  if (most > 0 && fLoadImages >= most) {
    fAbortReason = "This file holds more than the " + std::to_string(most) + " images a multi-image load may store";
    FailFlag(fAborting, blfkTooLarge, fAbortReason);
    return false;
  }
  ++fLoadImages;
  return true;
}

bool TPelmoraMIO::WithinLoadBudget(TBLBitmap& Image, int64_t ExtraBytes) {
  // What a frame's parameters and record take besides its pixels, rounded
  // up: a file of countless tiny frames is bounded as well.
  constexpr int64_t kFrameBytes = 8192;
  // What the container's store takes: the rows, and an alpha plane of a
  // byte a pixel.
  int64_t bytes = Image.RowLen() * Image.Height() + kFrameBytes + std::max<int64_t>(ExtraBytes, 0);
  if (Image.HasAlphaChannel(false)) bytes += int64_t{Image.Width()} * Image.Height();
  // Bytes are asked first, as that question counts nothing in; LoadCountAllows then counts the
  // image, and only after both agree is fLoadBytes raised.
  if (!LoadBudgetAllows(bytes) || !LoadCountAllows()) return false;
  fLoadBytes += bytes;
  return true;
}

bool TPelmoraMIO::LoadBudgetAllows(int64_t Bytes) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  const int64_t budget = settings != nullptr ? settings->MultiImageLoadBudget() : 0;
  // Compared with what is left instead of adding Bytes to the sum, which could overflow for a huge
  // request. With a budget of 1000 and 700 used, 300 still passes and 301 is refused. A budget of
  // 0 sets no limit.
  if (budget > 0 && Bytes > budget - fLoadBytes) {
    fAbortReason = "The images of this file need more than the " + std::to_string(budget / 1048576) +
                   " MB a multi-image load may store";
    // Every caller ends the load on a refusal: the reason goes with it.
    FailFlag(fAborting, blfkTooLarge, fAbortReason);
    return false;
  }
  return true;
}

// ---- Load dispatch ------------------------------------------------------------------

bool TPelmoraMIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  // Set first, so that the early return for an empty name counts as a failure.
  fAborting = true;
  if (FileName.empty()) return false;
  if (GetURLKind(FileName) != 0) return LoadFromURL(FileName);
  if (IsPipeOrDevice(FileName)) return PipeOrDeviceRefused();
  TIOFileType type = TPelmoraIO::ExtensionToFileType(FileName, true, false);
  // A name that leads to an entry inside an archive may give no type by its own extension; the
  // archive's name is then asked, so the whole archive is loaded.
  if (type == 0) {
    std::string archive, inner;
    arc::SplitArchivePath(FileName, archive, inner);
    if (!inner.empty()) type = FileTypeOfFileName(archive);
  }
  // Media files have no registry row; their names say what they are, as
  // for the single-image load.
  if (type == 0) type = MediaTypeOfExtension(vcl::ExtractFileExt(FileName), false);
  bool result = false;
  if (type != 0) result = LoadFromFile(FileName, type);
  // The second try follows the detected type and runs only if that differs from the first, since
  // the same type would just repeat the failed load.
  if (!result && bCheckUnknown) {
    const TIOFileType second = DetectFileType(FileName, 2);
    if (second != 0 && second != type) result = LoadFromFile(FileName, second);
  }
  return result;
}

// The common end of the file loads. Type 0 asks for detection, and a type with its own multi-frame
// file reader leaves through the table; the loop below serves the rest.
bool TPelmoraMIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (FileName.empty()) return NotAvailable();
  if (GetURLKind(FileName) != 0) return LoadFromURL(FileName);
  if (IsPipeOrDevice(FileName)) return PipeOrDeviceRefused();
  if (FileFormat == 0) FileFormat = DetectFileType(FileName, 0);
  if (FileFormat == 0) return NotAvailable();
  const TFormatRow* row = FindFormatRow(FileFormat);
  if (row != nullptr && row->MultiLoadFile) return row->MultiLoadFile(*this, FileName, FileFormat);
  // Any other format: as many frames as its counter reports, each loaded by
  // the container from the file.
  TBLCustomMultiBitmap* c = BLMBitmap();
  if (c == nullptr) return NotAvailable();
  // Stays set if the loop never stores a frame, as when the counter reports 0 or throws; the load
  // then returns false.
  fAborting = true;
  // A format without a counter is taken to hold one frame.
  int32_t n = 1;
  TBLFileFormatInfo* info = FindFileFormatInfo(FileFormat);
  if (info != nullptr && info->CountFunction) {
    try {
      // The stream lives only inside this block, so the file is closed again before SetImage opens
      // it by name.
      vcl::TFileStream file(FileName, vcl::fmOpenRead);
      n = info->CountFunction(file);
    } catch (const std::exception&) {
      n = 0;
    }
  }
  BeginLoadBudget();
  int32_t idx = InsertPosition();
  for (int32_t i = 0; i < n; ++i, ++idx) {
    if (!LoadCountAllows()) break;
    InsertFrame(idx);
    // The slot has to exist before it can be filled. idx is the place in the container, i the
    // frame in the file: three frames inserted at 5 go to 5, 6 and 7 from frames 0, 1 and 2.
    const bool ok = c->SetImage(idx, FileName, FileFormat, i);
    fAborting = !ok;
    if (!ok) {
      // Takes the unfilled slot out again; the frames loaded before it stay in the container.
      DeleteFrame(idx);
      break;
    }
    // The parameters get the position in the container, not the frame number in the file.
    if (TIOParams* p = c->Params(idx)) p->SetImageIndex(idx);
    FrameLoaded(idx);
  }
  c->SetModified(false);
  c->SetFilename(FileName);
  fLastFilename = FileName;
  FinishWork();
  return !fAborting;
}

bool TPelmoraMIO::LoadFromFileAuto(const std::string& FileName) {
  TIOFileType type = DetectFileType(FileName, 2);
  // Content goes before the name here, the reverse of LoadFromFile with bCheckUnknown. A type
  // still 0 is passed on, and the typed load tries its own detection.
  if (type == 0) type = MediaTypeOfExtension(vcl::ExtractFileExt(FileName), false);
  return LoadFromFile(FileName, type);
}

bool TPelmoraMIO::LoadFromStream(vcl::TStream& Stream, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (FileFormat == 0) FileFormat = DetectStreamFileType(Stream);
  if (FileFormat == 0) {
    fAborting = true;
    return false;
  }
  const TFormatRow* row = FindFormatRow(FileFormat);
  if (row != nullptr && row->MultiLoadStream) return row->MultiLoadStream(*this, Stream, FileFormat);
  TBLCustomMultiBitmap* c = BLMBitmap();
  if (c == nullptr) return NotAvailable();
  // Every frame is read from where the stream starts, frame i of it (not
  // frame 0 again and again from wherever the last read stopped).
  const int64_t start = Stream.Position();
  int32_t n = 1;
  TBLFileFormatInfo* info = FindFileFormatInfo(FileFormat);
  if (info != nullptr && info->CountFunction) {
    try {
      n = info->CountFunction(Stream);
    } catch (const std::exception&) {
      n = 0;
    }
    // Counting moved the position. The way back is to start, not to 0, because the caller's stream
    // may hold other data before the image.
    Stream.SetPosition(start);
  }
  // A count below 1 skips the loop, so the failure has to be set here; otherwise each frame's
  // outcome overwrites the flag.
  fAborting = n < 1;
  BeginLoadBudget();
  int32_t idx = InsertPosition();
  for (int32_t i = 0; i < n; ++i, ++idx) {
    if (!LoadCountAllows()) break;
    InsertFrame(idx);
    Stream.SetPosition(start);
    const bool ok = c->SetImage(idx, Stream, FileFormat, i);
    fAborting = !ok;
    if (!ok) {
      DeleteFrame(idx);
      break;
    }
    if (TIOParams* p = c->Params(idx)) p->SetImageIndex(idx);
    FrameLoaded(idx);
  }
  c->SetModified(false);
  FinishWork();
  return !fAborting;
}

// Returns nothing: the outcome is read from Aborting().
void TPelmoraMIO::LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format) {
  if (Buffer == nullptr || BufferSize <= 0) {
    fAborting = true;
    return;
  }
  TBLMemStream stream(Buffer, BufferSize);
  LoadFromStream(stream, Format);
}

namespace {

// Removes a file when it goes out of scope.
struct TRemoveFileGuard {
  std::string Name;
  // An empty Name means there is nothing to remove.
  ~TRemoveFileGuard() {
    if (!Name.empty()) ::unlink(Name.c_str());
  }
};

}  // namespace

bool TPelmoraMIO::LoadFromURL(const std::string& URL) {
  // The download gets the address of this flag, so an abort left over from earlier work must be
  // cleared first.
  fAborting = false;
  SetProgressTask(1);
  TDownloadBody stream;
  std::string ext;
  bool result = false;
  std::string tempName;
  std::string reason;
  if (!DownloadURLToStreamWithSettings(URL, stream, ext, &fAborting, this, fOnProgress, &reason)) {
    // The reason has to be in the record before FinishWork seals it.
    fFailure.Record(blfkIOError, "the download failed: " + reason);
    fAborting = true;
    FinishWork();
    fLoadingFileName.clear();
    return false;
  }
  fLoadingFileName = URL;
  stream.SetPosition(0);
  fAborting = false;
  TIOFileType type = DetectStreamFileType(stream);
  // The body's content decides first; the name in the address is asked only if the content is not
  // recognised.
  if (type == 0) type = FileTypeOfFileName(URL);
  const TFormatRow* row = FindFormatRow(type);
  if (row != nullptr && row->MultiLoadsDownload && row->MultiLoadStream) {
    result = row->MultiLoadStream(*this, stream, type);
  } else {
    // A lambda, so that its early returns end only the detour through the file, and the renaming
    // to the address below still runs.
    const auto throughFile = [&]() -> bool {
      // The other readers want a file: one made for us alone, removed on
      // every path.
      std::string name;
      // The downloaded extension is kept because the load below first judges by the name; ".tmp"
      // leaves it to the detection by content.
      const int fd = CreateTempFile("~blurl", std::string_view(), ext.empty() ? ".tmp" : ext, name);
      if (fd < 0) {
        fAborting = true;
        FinishWork();
        return false;
      }
      // Kept outside the lambda for the comparison with the frames' file names after the file
      // itself is gone.
      tempName = name;
      TRemoveFileGuard remove{name};
      bool written = true;
      // The body may lie in memory or in a file of its own.
      std::vector<uint8_t> block(1 << 20);
      stream.SetPosition(0);
      for (int64_t got; written && (got = stream.Read(block.data(), static_cast<int64_t>(block.size()))) > 0;) {
        // write may take less than it was given: after 4096 of 1048576 bytes the next call starts
        // at 4096 with 1044480 left. A result of 0 ends the copy too, or the loop would never
        // advance.
        for (int64_t done = 0; done < got;) {
          const ssize_t w = ::write(fd, block.data() + done, static_cast<size_t>(got - done));
          if (w <= 0) {
            written = false;
            break;
          }
          done += w;
        }
      }
      ::close(fd);
      if (!written) {
        fAborting = true;
        FinishWork();
        return false;
      }
      // The guard removes the file only after this load has returned.
      return LoadFromFile(name, true);
    };
    result = throughFile();
  }
  // What was loaded is the address, not the file it passed through.
  fLastFilename = URL;
  if (TBLCustomMultiBitmap* c = BLMBitmap()) {
    c->SetFilename(URL);
    const int32_t count = c->Count();
    for (int32_t i = 0; i < count; ++i) {
      TIOParams* p = c->Params(i);
      // Only frames that came through the temporary file are renamed; images that were in the
      // container before keep their names. Without such a file tempName is empty, and the test
      // keeps frames with an empty file name from matching it.
      if (p != nullptr && !tempName.empty() && p->Filename() == tempName) p->SetFilename(URL);
    }
  }
  fLoadingFileName.clear();
  return result && !fAborting;
}

void TPelmoraMIO::LoadFromFiles(const std::string& FileName, bool AutoDetect, bool LoadWhenViewed) {
  SetProgressTask(1);
  std::vector<std::string> names;
  size_t from = 0;
  for (;;) {
    const size_t bar = FileName.find('|', from);
    std::string part = FileName.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    // Trims blanks and control characters: "a.tif | b.gif" gives "a.tif" and "b.gif". The cast to
    // unsigned char keeps bytes above 127 from counting as negative and being cut off.
    size_t a = 0, b = part.size();
    while (a < b && static_cast<unsigned char>(part[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(part[b - 1]) <= 32) --b;
    names.push_back(part.substr(a, b - a));
    // The last part is stored before the loop ends, so names holds at least one entry, even for an
    // empty FileName, and the division by n below is sound.
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  LockViewPaint();
  const int32_t n = static_cast<int32_t>(names.size());
  for (int32_t j = 0; j < n; ++j) {
    if (AutoDetect)
      LoadFromFileAuto(names[j]);
    else if (LoadWhenViewed && fMView != nullptr) {
      // Goes to the end of the container, not to InsertPosition, and stores only the file's name
      // with "::0" in the new image. AutoDetect takes precedence over this branch, and without a
      // view the file is loaded at once.
      TBLCustomMultiBitmap* c = BLMBitmap();
      const int32_t p = c->Count();
      InsertFrame(p);
      c->SetImageFilename(p, names[j] + "::0");
    } else
      LoadFromFile(names[j], false);
    // j counts from 0, so four files report 0, 25, 50 and 75; the 100 comes from FinishWork.
    if (fOnProgress) fOnProgress(this, static_cast<int32_t>(j * 100.0 / n));
  }
  UnlockViewPaint();
  FinishWork();
}

// ---- Parameters of every frame ------------------------------------------------------

bool ReadMultiParams(TIOMultiParams& List, const std::string& FileName, vcl::TStream* Stream, TIOFileType Format) {
  TPelmoraIO io;
  const int64_t start = Stream != nullptr ? Stream->Position() : 0;
  bool result = false;
  // One pass is certain; the first read then replaces this with the real count, so a file of three
  // frames runs i from 0 to 2.
  int32_t count = 1;
  for (int32_t i = 0; i < count; ++i) {
    // Tells the reader which frame to read; set anew each time because the one io object serves
    // all frames.
    io.Params().SetImageIndex(i);
    if (Stream != nullptr) {
      // Every frame's read starts where the caller's stream started.
      Stream->SetPosition(start);
      result = io.ParamsFromStream(*Stream, Format);
    } else {
      result = io.ParamsFromFile(FileName, Format);
    }
    if (!result) return false;
    if (i == 0) {
      // A reader that reports no count still gave one frame.
      count = std::max<int32_t>(io.Params().ImageCount(), 1);
      // List is sized only after the first frame was read, so a failure on that frame leaves it
      // untouched.
      List.Allocate(count);
    }
    if (TIOParams* p = List.GetParams(i)) p->Assign(&io.Params());
  }
  return result;
}

// Reads from Stream if there is one, else from FileName. FinishWork, and with it the handlers,
// runs only on success; each failure returns before it with fAborting set.
bool TPelmoraMIO::ParamsEngine(const std::string& FileName, vcl::TStream* Stream, TIOFileType Format) {
  fAborting = false;
  // Applies to names only: with a stream, FileName is empty and nothing is opened.
  if (Stream == nullptr && IsPipeOrDevice(FileName)) {
    fFailure.Record(blfkIOError, kPipeOrDeviceReason);
    fAborting = true;
    return false;
  }
  TIOMultiParams* list = ParamsList();
  if (list == nullptr) {
    fAborting = true;
    return false;
  }
  const bool result = ReadMultiParams(*list, FileName, Stream, Format);
  fAborting = !result;
  if (!result) return false;
  FinishWork();
  return result;
}

bool TPelmoraMIO::ParamsFromFile(const std::string& FileName, TIOFileType Format) {
  return ParamsEngine(FileName, nullptr, Format);
}

bool TPelmoraMIO::ParamsFromFile(const std::string& FileName, bool bUseExtension) {
  // Without bUseExtension type 0 is passed, which names no format. A bool as second argument picks
  // this overload, a TIOFileType the one above.
  return ParamsEngine(FileName, nullptr, bUseExtension ? TPelmoraIO::ExtensionToFileType(FileName, true, false) : 0);
}

bool TPelmoraMIO::ParamsFromStream(vcl::TStream& Stream, TIOFileType Format) {
  return ParamsEngine(std::string(), &Stream, Format);
}

bool TPelmoraMIO::ParamsFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format) {
  if (Buffer == nullptr || BufferSize <= 0) {
    fAborting = true;
    return false;
  }
  TBLMemStream stream(Buffer, BufferSize);
  return ParamsFromStream(stream, Format);
}

// The values are stored as given, without a check or a clamp here.
void TPelmoraMIO::SetArchiveLimits(int64_t EntryBytesInMemory, int64_t ExtractionBytes, int32_t ExpansionRatio) {
  fEntryBytesCap = EntryBytesInMemory;
  fExtractionBytesCap = ExtractionBytes;
  fExpansionRatio = ExpansionRatio;
}

}  // namespace bl
