#include "io/pelmora_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/vector/pdf_builder.h"
#include "formats/vector/ps_writer.h"
#include "foundation/defs.h"
#include "foundation/files.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "io/format_table.h"
#include "io/io_thread.h"
#include "io/pelmora_io_internal.h"
#include "platform/archive/archive.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace bl {

using pelmora_io_internal::TFinishWorkGuard;

namespace {


bool ImageMagickAvailable() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->PlugInAvailable({blpiImageMagick}, false);
}

// A copy of Source in another Format for a writer that takes only that
// format, so the caller's bitmap keeps its alpha channel and depth whatever
// the save does. nullptr when the copy cannot be made.
std::unique_ptr<TBLBitmap> ConvertedCopy(TBLBitmap& Source, TBLPixelFormat Format) {
  auto copy = std::make_unique<TBLBitmap>();
  if (!copy->Allocate(Source.Width(), Source.Height(), Format, blNoFill, 255)) return nullptr;
  copy->CopyAndConvertFormat(Source);
  return copy;
}

}  // namespace

// ---- File names ------------------------------------------------------------

bool SplitFrameName(const std::string& Name, std::string& File, int32_t& Index) {
  File = Name;
  Index = -1;
  const size_t at = Name.rfind("::");
  if (at == std::string::npos || at == 0) return false;
  const std::string digits = Name.substr(at + 2);
  // Nine digits always fit an Int32.
  if (digits.empty() || digits.size() > 9) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (vcl::FileExists(Name)) return false;
  File = Name.substr(0, at);
  Index = std::stoi(digits);
  return true;
}

std::string ArchiveFileOfName(const std::string& Name) {
  const std::string lower = vcl::LowerCase(Name) + "/";
  for (std::string_view ext : arc::ArchiveExtensions()) {
    const std::string key = std::string(ext) + "/";
    for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
      const size_t end = at + key.size() - 1;  // the "/" after the extension
      const std::string archive = Name.substr(0, end);
      if (end + 1 < Name.size() && vcl::FileExists(archive)) return archive;
    }
  }
  return std::string();
}

bool IsArchiveEntryName(const std::string& Name) { return !ArchiveFileOfName(Name).empty(); }

// ---- Construction ------------------------------------------------------------

TPelmoraIO::TPelmoraIO(vcl::TComponent* AOwner) : vcl::TComponent(AOwner) {
  fOwnedBitmap = std::make_unique<TBLBitmap>();
  fBLBitmap = fOwnedBitmap.get();
  fAsyncThreadsCS = std::make_unique<vcl::TCriticalSection>();
  fParams = std::make_unique<TIOParams>(this);
  fOnIntProgress = [this](vcl::TObject* Sender, int32_t Percent) { DoProgress(Sender, Percent); };
  // Auto-reset, not signalled.
  fAsyncThreadsFinishEvent = std::make_unique<vcl::TEvent>(false, false);
  AttachFailureRecord(&fAborting, &fFailure);
}

std::unique_ptr<TPelmoraIO> TPelmoraIO::CreateFromBitmap(TBLBitmap* Bitmap) {
  auto io = std::make_unique<TPelmoraIO>(nullptr);
  io->SetAttachedBLBitmap(Bitmap);
  return io;
}

std::unique_ptr<TPelmoraIO> TPelmoraIO::CreateFromBitmap(vcl::TBitmap* Bitmap) {
  auto io = std::make_unique<TPelmoraIO>(nullptr);
  io->SetAttachedBitmap(Bitmap);
  return io;
}

TPelmoraIO::~TPelmoraIO() {
  WaitThreads(false);
  RemoveViewCallback();
  fParams.reset();
  fOwnedBitmap.reset();
  fBLBitmap = nullptr;
  DetachFailureRecord(&fAborting);
}

TBLFailure TPelmoraIO::LastFailure() const { return Aborting() ? fFailure.Get() : TBLFailure{}; }

void TPelmoraIO::Fail(TBLFailureKind Kind, std::string Text, int64_t Offset) {
  fFailure.Record(Kind, std::move(Text), Offset);
  SetAborting(true);
}

TIOParams& TPelmoraIO::Params() {
  if (fBLBitmap != nullptr && fBLBitmap->ParamsEnabled()) return fBLBitmap->Params();
  return *fParams;
}

// ---- Attachment --------------------------------------------------------------

void TPelmoraIO::RemoveViewCallback() {
  if (fPelmoraView != nullptr && fPelmoraViewChangeHandle != nullptr)
    fPelmoraView->RemoveBitmapChangeEvent(fPelmoraViewChangeHandle);
  fPelmoraViewChangeHandle = nullptr;
}

void TPelmoraIO::FreeOwnedBitmap() {
  if (fOwnedBitmap && fBLBitmap == fOwnedBitmap.get()) fBLBitmap = nullptr;
  fOwnedBitmap.reset();
}

void TPelmoraIO::UseOwnBitmap() {
  if (!fOwnedBitmap) fOwnedBitmap = std::make_unique<TBLBitmap>();
  fBLBitmap = fOwnedBitmap.get();
}

void TPelmoraIO::ForgetView() {
  if (fPelmoraView == nullptr) return;
  fPelmoraView = nullptr;
  fPelmoraViewChangeHandle = nullptr;
  // The borrowed bitmap belonged to the view.
  if (!fOwnedBitmap) UseOwnBitmap();
}

void TPelmoraIO::ForgetTImage() {
  if (fTImage == nullptr) return;
  fTImage = nullptr;
  if (fBitmap == nullptr) return;
  // The control's picture is going: nothing may keep showing its pixels.
  if (fBLBitmap != nullptr && fBLBitmap->EncapsulatedFromTBitmap()) fBLBitmap->FreeImage(true);
  fBitmap = nullptr;
}

void TPelmoraIO::DetachView() {
  if (fPelmoraView == nullptr) return;
  RemoveFreeNotification(fPelmoraView);
  fPelmoraView = nullptr;
}

void TPelmoraIO::DetachTImage() {
  if (fTImage == nullptr) return;
  RemoveFreeNotification(fTImage);
  fTImage = nullptr;
}

void TPelmoraIO::SetAttachedPelmora(TBLViewLink* Value) {
  if (Value != nullptr && Value->IsMultiView()) return;
  if (Value == fPelmoraView) return;
  TBLBitmap* viewBitmap = nullptr;
  if (Value != nullptr) {
    viewBitmap = Value->ViewBitmap();
    if (viewBitmap == nullptr) throw EBLException("BLBitmap invalid!");
  }
  RemoveViewCallback();
  if (fPelmoraView != nullptr) RemoveFreeNotification(fPelmoraView);
  fPelmoraView = Value;
  if (Value == nullptr) {
    UseOwnBitmap();
    return;
  }
  FreeOwnedBitmap();
  fBLBitmap = viewBitmap;
  fBitmap = nullptr;
  DetachTImage();
  Value->FreeNotification(this);
  fPelmoraViewChangeHandle = Value->AddBitmapChangeEvent(
      [this](vcl::TObject* Sender, TBLChangeType Change) { ViewBitmapChanged(Sender, Change); });
}

void TPelmoraIO::SetAttachedBLBitmap(TBLBitmap* Value) {
  RemoveViewCallback();
  if (Value == nullptr && (fPelmoraView != nullptr || fTImage != nullptr)) return;
  FreeOwnedBitmap();
  fBLBitmap = Value;
  fBitmap = nullptr;
  if (Value != nullptr) {
    DetachView();
    DetachTImage();
  }
}

void TPelmoraIO::SetBLBitmap(TBLBitmap* Value) {
  fBitmap = nullptr;
  FreeOwnedBitmap();
  fBLBitmap = Value;
}

void TPelmoraIO::SetBitmap(vcl::TBitmap* Value) {
  fBitmap = Value;
  if (fBLBitmap == nullptr) UseOwnBitmap();
  if (Value != nullptr)
    fBLBitmap->EncapsulateTBitmap(Value, true);
  else if (fBLBitmap->EncapsulatedFromTBitmap())
    fBLBitmap->FreeImage(true);
}

void TPelmoraIO::SetAttachedBitmap(vcl::TBitmap* Value) {
  RemoveViewCallback();
  if (Value == nullptr && (fPelmoraView != nullptr || fTImage != nullptr)) return;
  DetachView();
  DetachTImage();
  if (Value == nullptr) {
    // Nothing may keep showing the caller's pixels.
    if (fBitmap != nullptr && fBLBitmap != nullptr && fBLBitmap->EncapsulatedFromTBitmap()) fBLBitmap->FreeImage(true);
    fBitmap = nullptr;
    if (fBLBitmap == nullptr) UseOwnBitmap();
    return;
  }
  if (Value->PixelFormat() == vcl::pfDevice) Value->SetPixelFormat(vcl::pf24bit);
  UseOwnBitmap();
  fBitmap = Value;
  fBLBitmap->EncapsulateTBitmap(Value, true);
}

void TPelmoraIO::SetAttachedTImage(vcl::TImage* Value) {
  RemoveViewCallback();
  if (Value != nullptr && Value == fTImage) return;
  if (Value == nullptr) {
    // A view's picture is the view's: as for the other bindings, nullptr
    // while a view is attached drops only its callback.
    if (fPelmoraView != nullptr) return;
    DetachTImage();
    fBitmap = nullptr;
    if (fBLBitmap != nullptr) fBLBitmap->FreeImage(true);
    return;
  }
  DetachTImage();
  DetachView();
  // Like a run-time bitmap, the picture is shown through a bitmap of our
  // own, never through one the caller or a view lent us.
  UseOwnBitmap();
  vcl::TBitmap* bitmap = Value->Picture()->Bitmap();
  if (bitmap->PixelFormat() == vcl::pfDevice) bitmap->SetPixelFormat(vcl::pf24bit);
  fBitmap = bitmap;
  fBLBitmap->EncapsulateTBitmap(bitmap, true);
  fTImage = Value;
  Value->FreeNotification(this);
}

void TPelmoraIO::Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) {
  // The view or control may be in its destructor: compare, never call into it.
  if (Operation == vcl::opRemove && AComponent != nullptr) {
    if (AComponent == fPelmoraView) ForgetView();
    if (AComponent == fTImage) ForgetTImage();
  }
  vcl::TComponent::Notification(AComponent, Operation);
}

void TPelmoraIO::ViewBitmapChanged(vcl::TObject* Sender, TBLChangeType Change) {
  (void)Sender;
  if (fPelmoraView == nullptr) return;
  if (Change == blctDestroying) {
    RemoveFreeNotification(fPelmoraView);
    ForgetView();
  } else if (Change == blctGeneral && fBitmap != nullptr) {
    // The run-time bitmap follows the view's new picture.
    TBLBitmap* bitmap = fPelmoraView->ViewBitmap();
    if (bitmap != nullptr && bitmap != fBLBitmap) bitmap->CopyToTBitmap(fBitmap, false);
    if (fOwnedBitmap && fBLBitmap == fOwnedBitmap.get()) fBLBitmap->EncapsulateTBitmap(fBitmap, true);
  } else if (Change == blctGeneral && !fOwnedBitmap) {
    if (TBLBitmap* bitmap = fPelmoraView->ViewBitmap()) fBLBitmap = bitmap;
  }
}

TColor TPelmoraIO::Background() const {
  return fPelmoraView != nullptr ? fPelmoraView->Background() : fBackground;
}

void TPelmoraIO::SetBackground(TColor Value) {
  if (fPelmoraView == nullptr)
    fBackground = Value;
  else if (fChangeBackground && !fPelmoraView->IsMultiView())
    fPelmoraView->SetBackground(Value);
}

void TPelmoraIO::SetDefaultDitherMethod(TBLDitherMethod Value) {
  fDefaultDitherMethod = Value;
  if (fBLBitmap != nullptr) fBLBitmap->SetDefaultDitherMethod(Value);
}

std::string TPelmoraIO::PrintLogFile() const { return bl::PrintLogFile(); }

void TPelmoraIO::SetPrintLogFile(const std::string& Value) { bl::SetPrintLogFile(Value); }

void TPelmoraIO::SetProgressTask(TBLTask Task) {
  fProgressTask = Task;
  if (fPelmoraView != nullptr && fPelmoraView->IsImageView()) fPelmoraView->SetProgressTask(Task);
}

vcl::TBitmap* TPelmoraIO::GetBitmap() {
  if (fBLBitmap != nullptr && fBLBitmap->Location() == blTBitmap) return fBLBitmap->VclBitmap();
  return fBitmap;
}

void TPelmoraIO::AssignParams(vcl::TObject* Source) {
  if (auto* io = dynamic_cast<TPelmoraIO*>(Source))
    Params().Assign(&io->Params());
  else if (auto* params = dynamic_cast<TIOParams*>(Source))
    Params().Assign(params);
}

// ---- Worker threads ----------------------------------------------------------

int32_t TPelmoraIO::ThreadsCount() {
  std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
  return static_cast<int32_t>(fAsyncThreads.size());
}

void TPelmoraIO::JoinAsyncQueue(vcl::TThread* Thread) {
  std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
  fAsyncThreads.push_back(Thread);
  fAsyncThreadsFinishEvent->ResetEvent();
}

void TPelmoraIO::LeaveAsyncQueue(vcl::TThread* Thread) {
  std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
  auto it = std::find(fAsyncThreads.begin(), fAsyncThreads.end(), Thread);
  if (it == fAsyncThreads.end()) return;
  fAsyncThreads.erase(it);
  // Under the lock: once it is released, a waiter may destroy the component.
  fAsyncTurn.notify_all();
  if (fAsyncThreads.empty()) fAsyncThreadsFinishEvent->SetEvent();
}

bool TPelmoraIO::AwaitAsyncTurn(TBLIOThread* Thread) {
  Thread->BeginWaitingForTurn();
  {
    std::unique_lock<vcl::TCriticalSection> lock(*fAsyncThreadsCS);
    fAsyncTurn.wait(lock, [&] { return !fAsyncThreads.empty() && fAsyncThreads.front() == Thread; });
  }
  Thread->EndWaitingForTurn();
  return !Thread->CalledOff();
}

void TPelmoraIO::WaitThreads(bool AbortAll) {
  for (;;) {
    size_t count;
    {
      std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
      if (AbortAll) {
        SetAborting(true);
        // Each load clears the flag as it starts: the queued work learns
        // of the abort from its own thread.
        for (vcl::TThread* t : fAsyncThreads)
          if (auto* io = dynamic_cast<TBLIOThread*>(t)) io->CallOff();
      }
      count = fAsyncThreads.size();
    }
    if (count == 0) return;
    fAsyncThreadsFinishEvent->WaitFor(vcl::INFINITE);
  }
}

bool TPelmoraIO::InWorkerThread() {
  const vcl::TThreadID self = vcl::TThread::CurrentThreadId();
  std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
  return std::any_of(fAsyncThreads.begin(), fAsyncThreads.end(),
                     [&](vcl::TThread* t) { return t != nullptr && t->ThreadID() == self; });
}

bool TPelmoraIO::AsyncRuleQueues() {
  return !fOwnedBitmap && fAsyncMode && fSyncThread.load() != vcl::TThread::CurrentThreadId() && !InWorkerThread();
}

bool TPelmoraIO::QueuesBehindWork() { return AsyncRuleQueues() && ThreadsCount() > 0; }

void TPelmoraIO::SuspendThreads() {
  {
    std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
    for (vcl::TThread* t : fAsyncThreads)
      if (auto* io = dynamic_cast<TBLIOThread*>(t)) io->RequestSuspend();
  }
  // The lock is not held while waiting: a thread that finishes instead of
  // waiting needs it to leave the queue.
  const vcl::TThreadID self = vcl::TThread::CurrentThreadId();
  for (;;) {
    bool allParked = true;
    {
      std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
      for (vcl::TThread* t : fAsyncThreads) {
        auto* io = dynamic_cast<TBLIOThread*>(t);
        // A worker suspending its own queue does not wait for itself.
        if (io != nullptr && io->ThreadID() != self && io->SuspendRequested() && !io->Parked()) allParked = false;
      }
    }
    if (allParked) return;
    std::this_thread::yield();
  }
}

void TPelmoraIO::ResumeThreads() {
  std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
  for (vcl::TThread* t : fAsyncThreads)
    if (auto* io = dynamic_cast<TBLIOThread*>(t)) io->Resume();
}

// ---- Work phases -----------------------------------------------------------------

void TPelmoraIO::NotifyViewOfWork(TBLIOWorkType WorkType) {
  if (!ViewHasParent()) return;
  if (InWorkerThread()) {
    fPelmoraView->HandleNeeded();
    fPelmoraView->PostViewMessage(BLM_IOWORK, WorkType, 0);
  } else if (fPelmoraView->IsImageView()) {
    fPelmoraView->WorkNotification(WorkType);
  }
}

void TPelmoraIO::StartWork(TBLIOWorkType WorkType) {
  switch (WorkType) {
    case blftBeforeLoad: SetProgressTask(bltLoading); break;
    case blftBeforeSave: SetProgressTask(bltSaving); break;
    case blftBeforeAcquire: SetProgressTask(bltAcquisition); break;
    case blftBeforeOther: SetProgressTask(bltOtherIO); break;
    default: throw EBLException(ErrorCodeToMessage(11, 11021));
  }
  NotifyViewOfWork(WorkType);
}

void TPelmoraIO::FinishWork(TBLIOWorkType WorkType) {
  // The reason stays for the caller to read; the next work's replaces it.
  fFailure.Seal();
  NotifyViewOfWork(WorkType);
  if (fOnIntProgress) fOnIntProgress(this, 100);
  if (fOnFinishWork) {
    if (InWorkerThread() && ViewHasParent())
      fPelmoraView->PostViewMessage(BLM_IOFINISHWORK, 0, 0);
    else
      fOnFinishWork(this);
  }
  SetProgressTask(bltUnknown);
}

void TPelmoraIO::DoProgress(vcl::TObject* Sender, int32_t Percent) {
  // A progress report is where a queued thread honours a suspension.
  TBLIOThread* worker = nullptr;
  {
    const vcl::TThreadID self = vcl::TThread::CurrentThreadId();
    std::lock_guard<vcl::TCriticalSection> guard(*fAsyncThreadsCS);
    for (vcl::TThread* t : fAsyncThreads)
      if (t != nullptr && t->ThreadID() == self) worker = dynamic_cast<TBLIOThread*>(t);
  }
  // Only this thread removes itself from the queue, so it is still there.
  if (worker != nullptr) {
    worker->ParkIfSuspended();
    // Work called off keeps stopping, even where it cleared the flag.
    if (worker->CalledOff()) SetAborting(true);
  }
  if (!fOnProgress) return;
  if (InWorkerThread() && ViewHasParent())
    fPelmoraView->PostViewMessage(BLM_IOPROGRESS, static_cast<uintptr_t>(Percent), 0);
  else
    fOnProgress(Sender, Percent);
}

void TPelmoraIO::Update() {
  // Dropping the alpha channel of an attached run-time bitmap and the
  // bitmap's effects chain belong to the bitmap operations and the GUI.
  if (fPelmoraView == nullptr) {
    if (fBitmap != nullptr) fBitmap->SetModified(true);
    return;
  }
  if (InWorkerThread()) {
    // The view refreshes itself, image change included, when it handles
    // the message on its own thread.
    if (fPelmoraView->HasParent()) {
      fPelmoraView->HandleNeeded();
      fPelmoraView->PostViewMessage(BLM_IOUPDATE, 0, 0);
    }
    return;
  }
  fPelmoraView->UpdateFromIO();
  fPelmoraView->ImageChange();
}

// ---- Checks --------------------------------------------------------------------

void TPelmoraIO::SyncAttachedView(bool ForSave) {
  if (fPelmoraView != nullptr && fPelmoraView->IsImageView()) {
    if (fPelmoraView->LoadingAsync() && !InWorkerThread()) fPelmoraView->WaitImageReady();
    if (!fPelmoraView->EnsureLayerBitmap()) throw EBLException("Active layer does not contain a bitmap");
    fBLBitmap = fPelmoraView->ViewBitmap();
    return;
  }
  // A save queued behind other work finds the bitmap as that work leaves
  // it, not as it is now: its worker checks it when its turn comes.
  if (ForSave && fBLBitmap != nullptr && QueuesBehindWork()) return;
  if (fBLBitmap == nullptr || (ForSave && fBLBitmap->IsEmpty())) throw EBLException("Bitmap is not valid");
}

bool TPelmoraIO::ValidateBitmap(bool ForSave, TBLPixelFormats AllowedFormats, bool OptimizeAlpha) {
  SyncAttachedView(false);
  if (fBLBitmap == nullptr) return false;
  if (fBitmap != nullptr) fBLBitmap->EncapsulateTBitmap(fBitmap, false);
  const bool result = fBLBitmap->CheckFormat(AllowedFormats, true);
  // Synchronising the alpha channel with the image before a save
  // (AutoOptimizeOnSave) is a bitmap operation this build does not have;
  // the channel is saved as it is.
  (void)ForSave;
  (void)OptimizeAlpha;
  return result;
}

void TPelmoraIO::ClearModified(bool AllLayers) {
  if (fBLBitmap != nullptr) fBLBitmap->SetModified(false);
  if (fPelmoraView != nullptr && fPelmoraView->IsImageView() && (AllLayers || fPelmoraView->LayersCount() == 1))
    fPelmoraView->SetModified(false);
}

// ---- Extension table -------------------------------------------------------------

namespace {

bool IsPDFFileName(const std::string& FileName) {
  const std::string ext = GetFileExt(FileName, true);
  return !ext.empty() && FormatRowListsExtension(iftPDF, ext);
}

}  // namespace

TIOFileType TPelmoraIO::ExtensionToFileType(const std::string& FileName, bool IncludeVideo, bool UseRegistry) {
  const std::string ext = GetFileExt(FileName, true);
  if (ext.empty()) return 0;
  TBLGlobalSettings* settings = BLGlobalSettings();
  const auto in = [&ext](std::string_view List) { return IsExtInList(ext, List); };

  if (settings != nullptr && in(settings->WICFileTypes())) return iftWIC;
  // Names are matched in this order, not the registry's, each by its
  // row's extensions; some types take a detour on the way.
  const auto listed = [&ext](TIOFileType Type) { return FormatRowListsExtension(Type, ext); };
  for (TIOFileType type : {iftJPEG, iftJP2, iftJ2K, iftPCX, iftDCX, iftGIF, iftTIFF, iftPNG, iftBMP, iftTGA, iftPXM,
                           iftICO, iftWBMP, iftPS})
    if (listed(type)) return type;
  if (IsPDFFileName(FileName)) {
    const bool noEngine = settings == nullptr || settings->ActivePDFEngine(true) == blenNone;
    return noEngine ? 0 : iftPDF;
  }
  for (TIOFileType type : {iftPSD, iftHDP, iftDDS})
    if (listed(type)) return type;
  if (listed(iftHEIF)) {
    if (FindFileFormatInfo(iftHEIF) == nullptr && ImageMagickAvailable()) return iftPlugInHEIF;
    return iftHEIF;
  }
  // Also the compressed tars, whose ".tar.gz" and ".tar.xz" span two dots.
  if (arc::HasArchiveExtension(FileName)) return iftArchive;
  if (listed(iftWebP)) {
    if (FindFileFormatInfo(iftWebP) == nullptr && ImageMagickAvailable()) return iftPlugInWebP;
    return iftWebP;
  }
  for (TIOFileType type : {iftDICOM, iftALL, iftBLN, iftCUR, iftEMF, iftWMF, iftBLV, iftSVG, iftRAW})
    if (listed(type)) return type;
  if (IncludeVideo && MediaTypeOfExtension(ext, true) == iftAVI) return iftAVI;
  if (UseRegistry) {
    if (TBLFileFormatInfo* info = FindFileFormatInfoByExt(ext)) return info->FileType;
  }
  return 0;
}

// ---- Saving --------------------------------------------------------------------

void TPelmoraIO::SaveToFile(const std::string& FileName, TIOFileType ImageFormat) {
  if (FileName.empty()) return;
  if (ImageFormat < 1) {
    ImageFormat = ExtensionToFileType(FileName, false, true);
    // PDF names have no type while no engine reads PDF, but the writer is
    // our own: such a name still saves a PDF, not the last loaded format.
    if (ImageFormat == 0 && IsPDFFileName(FileName)) ImageFormat = iftPDF;
    // Only a name without an extension takes the last loaded format: a
    // name whose extension no writer knows would get bytes of another type.
    const std::string ext = GetFileExt(FileName, true);
    if (ImageFormat == 0 && ext.size() > 1) {
      SetAborting(false);  // the reason of this save, not of an earlier operation
      Fail(blfkNotSupported, "no writer saves files named *" + ext);
      return;
    }
  }
  if (ImageFormat == iftWebP && ImageMagickAvailable()) ImageFormat = iftPlugInWebP;
  if (ImageFormat == 0) ImageFormat = Params().FileType();
  if (ImageFormat == 0) ImageFormat = iftJPEG;
  if (ImageFormat != iftPDF && ImageFormat != iftBLN && ImageFormat != iftSVG) SyncAttachedView(true);

  if (const TFormatRow* row = FindFormatRow(ImageFormat); row != nullptr && row->SaveFile)
    row->SaveFile(*this, FileName, ImageFormat);
  else
    SaveThroughRegistry(FileName, ImageFormat);
}

void TPelmoraIO::SaveThroughRegistry(const std::string& FileName, TIOFileType ImageFormat) {
  TBLFileFormatInfo* entry =
      ImageFormat < 1 ? FindFileFormatInfoByExt(GetFileExt(FileName, false)) : FindFileFormatInfo(ImageFormat);
  if (entry == nullptr || !entry->WriteFunction) {
    Fail(blfkNotSupported, "no writer for this file type");
    return;
  }
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileFT(this, &TPelmoraIO::SaveToFile, FileName, ImageFormat);
    return;
  }
  SetAborting(true);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  // A bitmap that does not pass stops the save before its work starts.
  if (!ValidateBitmap(true, {}, false)) return;
  StartWork(blftBeforeSave);
  TFinishWorkGuard finish(*this, blftAfterSave);

  TBLBitmap* source = fBLBitmap;
  std::unique_ptr<TBLBitmap> converted;
  // Raw pixels (21) are laid out by the bitmap's own format, and say
  // nothing about the bit depth.
  const bool rawPixels = entry->FileType == iftBMPRAW;
  if (!rawPixels && source->PixelFormat() != bl1g && source->PixelFormat() != bl24RGB) {
    converted = ConvertedCopy(*source, bl24RGB);
    if (!converted) return;  // Aborting stays set, nothing is created
    source = converted.get();
  }
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (!rawPixels && settings != nullptr && settings->AutoSetBitDepth())
    Params().UpdateBitDepth(source->PixelFormat(), entry->FileType);

  TSaveTarget target(FileName);
  SetAborting(false);
  Params().SetFilename(FileName);
  Params().SetFileType(entry->FileType);
  entry->WriteFunction(target.Stream(), source, Params(), progress);
  if (target.Stream().Size() == 0) Fail(blfkCodecFailed, "the writer wrote nothing");
  if (!Aborting()) {
    target.Commit();
    Params().SetFilename(FileName);
    Params().SetFileType(entry->FileType);
  }
}

// ---- Pages -----------------------------------------------------------------------

int32_t TPelmoraIO::SeekTarget(TBLIOSeekDestination Destination) {
  const int32_t index = Params().ImageIndex();
  const int32_t count = Params().ImageCount();
  int32_t target = 0;
  switch (Destination) {
    case blioSeekFirst: target = 0; break;
    case blioSeekPrior: target = std::max(0, index - 1); break;
    case blioSeekNext: target = std::min(count - 1, index + 1); break;
    case blioSeekLast: target = count - 1; break;
  }
  // A file whose page count is not known yet (0) has at least page 0.
  return std::max(0, target);
}

int32_t TPelmoraIO::Seek(TBLIOSeekDestination Destination, const std::string& FileName) {
  struct SeekingFlag {
    bool& flag;
    explicit SeekingFlag(bool& f) : flag(f) { flag = true; }
    ~SeekingFlag() { flag = false; }
  } seeking(fSeeking);

  int32_t index = SeekTarget(Destination);
  const std::string name = FileName.empty() ? Params().Filename() : FileName;
  if (fPelmoraView != nullptr && fPelmoraView->IsImageView()) {
    if (TBLImageSeekEvent event = fPelmoraView->OnImageSeek()) event(fPelmoraView, Destination, index, name);
  }
  if (FileName.empty() && index == Params().ImageIndex()) return index;
  Params().SetImageIndex(index);
  return LoadFromFile(name, true) ? index : -1;
}

int32_t TPelmoraIO::Seek(TBLIOSeekDestination Destination, vcl::TStream& Stream, TIOFileType FileFormat) {
  struct SeekingFlag {
    bool& flag;
    explicit SeekingFlag(bool& f) : flag(f) { flag = true; }
    ~SeekingFlag() { flag = false; }
  } seeking(fSeeking);

  int32_t index = SeekTarget(Destination);
  if (fPelmoraView != nullptr && fPelmoraView->IsImageView()) {
    if (TBLImageSeekEvent event = fPelmoraView->OnImageSeek()) event(fPelmoraView, Destination, index, std::string());
  }
  Params().SetImageIndex(index);
  return LoadFromStream(Stream, FileFormat) ? index : -1;
}

}  // namespace bl
