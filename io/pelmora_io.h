// TPelmoraIO: the component through which the program reads the parameters
// of an image file, loads one image into a bitmap and saves it again. It
// owns a TBLBitmap or borrows one (from a view, a run-time bitmap or the
// caller), owns one TIOParams, and routes each operation to the reader or
// writer of the format: by an explicit file type, by the name's extension
// or by the content.
//
// Every load, save and parameter read runs between StartWork and
// FinishWork. Aborting is the one success flag: each operation clears or
// sets it before the reader or writer runs, which set it on bad data;
// Boolean entry points answer its negation.
//
// The operations marked "virtual" are dispatched dynamically: calls from
// inside the component go through them too, so a descendant's override
// is honoured.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/progress.h"
#include "io/file_formats.h"
#include "io/image_params.h"
#include "io/view_link.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/threads.h"

namespace bl {

enum TBLGIFFrameCaching : uint8_t { blfcNever, blfcAuto, blfcAlways, blfcAllFrames };

using TNotifyEvent = std::function<void(vcl::TObject* Sender)>;

// ---- File names --------------------------------------------------------

// "name::N" stands for frame N of "name" when the whole name is not an
// existing file and N is all digits (at most nine of them). Then File is
// "name" and Index N; otherwise File is Name, Index -1 and the answer False.
bool SplitFrameName(const std::string& Name, std::string& File, int32_t& Index);
// The archive file a name points into ("/data/a.zip/dir/b.png" points into
// "/data/a.zip"): an archive extension followed by "/", an existing file up
// to there and a non-empty rest. Empty when the name points into none.
std::string ArchiveFileOfName(const std::string& Name);
bool IsArchiveEntryName(const std::string& Name);

class TPelmoraIO : public vcl::TComponent {
public:
  explicit TPelmoraIO(vcl::TComponent* AOwner = nullptr);
  // A component without owner working on Bitmap, which stays the caller's.
  static std::unique_ptr<TPelmoraIO> CreateFromBitmap(TBLBitmap* Bitmap);
  static std::unique_ptr<TPelmoraIO> CreateFromBitmap(vcl::TBitmap* Bitmap);
  // Waits for queued worker threads first.
  ~TPelmoraIO() override;

  // ---- Attachment
  TBLViewLink* AttachedPelmora() const { return fPelmoraView; }
  // nullptr gives the component a bitmap of its own; a view lends its
  // bitmap (EBLException "BLBitmap invalid!" when it has none). A
  // multi-image view is refused without a word.
  void SetAttachedPelmora(TBLViewLink* Value);
  vcl::TBitmap* AttachedBitmap() const { return fBitmap; }
  // The bitmap shows the run-time bitmap's pixels in place.
  void SetAttachedBitmap(vcl::TBitmap* Value);
  TBLBitmap* AttachedBLBitmap() const { return fBLBitmap; }
  // Borrows Value; nullptr while a view is attached changes nothing.
  void SetAttachedBLBitmap(TBLBitmap* Value);
  TBLBitmap* BLBitmap() const { return fBLBitmap; }
  // Forgets an attached run-time bitmap, frees an owned bitmap and
  // borrows Value.
  void SetBLBitmap(TBLBitmap* Value);
  vcl::TBitmap* Bitmap() { return GetBitmap(); }
  // The view's background when a view is attached. Writing reaches the
  // view only with ChangeBackground.
  TColor Background() const;
  void SetBackground(TColor Value);
  bool ChangeBackground() const { return fChangeBackground; }
  void SetChangeBackground(bool Value) { fChangeBackground = Value; }

  // ---- Options
  bool StreamHeaders() const { return fStreamHeaders; }
  void SetStreamHeaders(bool Value) { fStreamHeaders = Value; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool Value) { fAutoAdjustDPI = Value; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool Value) { fFilteredAdjustDPI = Value; }
  bool WicFastLoading() const { return fWicFastLoading; }
  void SetWicFastLoading(bool Value) { fWicFastLoading = Value; }
  bool AsyncMode() const { return fAsyncMode; }
  void SetAsyncMode(bool Value) { fAsyncMode = Value; }
  TBLGIFFrameCaching GIFFrameCaching() const { return fGIFFrameCaching; }
  void SetGIFFrameCaching(TBLGIFFrameCaching Value) { fGIFFrameCaching = Value; }
  TBLDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  // Also the bitmap's.
  void SetDefaultDitherMethod(TBLDitherMethod Value);
  bool NativePixelFormat() { return Params().NativePixelFormat(); }
  void SetNativePixelFormat(bool Value) { Params().SetNativePixelFormat(Value); }
  std::string PelmoraVersion() const { return "14.2.1 Beta"; }
  void SetPelmoraVersion(const std::string& Value) { (void)Value; }
  // The rendering log's file name (process-wide).
  std::string PrintLogFile() const;
  void SetPrintLogFile(const std::string& Value);

  // ---- State
  // The parameters every operation reads and writes.
  TIOParams& Params() { return *fParams; }
  bool Aborting() const { return fAborting; }
  void SetAborting(bool Value) { fAborting = Value; }
  TBLTask ProgressTask() const { return fProgressTask; }
  // Also tells an attached view.
  void SetProgressTask(TBLTask Task);
  bool Seeking() const { return fSeeking; }
  const TBLProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TBLProgressEvent Value) { fOnProgress = std::move(Value); }
  const TNotifyEvent& OnFinishWork() const { return fOnFinishWork; }
  void SetOnFinishWork(TNotifyEvent Value) { fOnFinishWork = std::move(Value); }

  // ---- Worker threads. The I/O thread joins the queue in its
  // constructor and leaves it when its work is done.
  int32_t ThreadsCount();
  int32_t AsyncRunning() { return ThreadsCount(); }
  void JoinAsyncQueue(vcl::TThread* Thread);
  // Signals the queue's finish event when the queue becomes empty.
  void LeaveAsyncQueue(vcl::TThread* Thread);
  // Blocks until the queue is empty; AbortAll first sets Aborting, which
  // the queued work sees at its next progress check.
  void WaitThreads(bool AbortAll);
  // The calling thread is one of the queued threads.
  bool InWorkerThread();

  // ---- Work phases and notifications
  // A Before type records the task; any other raises EBLException
  // (message 11, 11021). Tells an attached view.
  virtual void StartWork(TBLIOWorkType WorkType);
  // Tells the view, reports 100 percent, fires OnFinishWork and clears
  // the task.
  virtual void FinishWork(TBLIOWorkType WorkType);
  // The run-time bitmap the image lives in, or the attached one.
  virtual vcl::TBitmap* GetBitmap();
  // Forwards to OnProgress; from a worker thread posts to the view.
  virtual void DoProgress(vcl::TObject* Sender, int32_t Percent);
  // Tells the attached bitmap or view that the image changed.
  void Update();

  // ---- Checks before an operation
  // Raises EBLException "Bitmap is not valid" without a bitmap (or, for
  // a save, with an empty one), "Active layer does not contain a bitmap"
  // when the view's layers hold none.
  void SyncAttachedView(bool ForSave);
  // False without a bitmap; else the bitmap in one of AllowedFormats
  // (converted when needed; an empty set allows all).
  bool ValidateBitmap(bool ForSave, TBLPixelFormats AllowedFormats, bool OptimizeAlpha);
  void ClearModified(bool AllLayers);

  // ---- Parameters and types
  // A TPelmoraIO's or a TIOParams' parameters are copied in; any other
  // source is ignored.
  void AssignParams(vcl::TObject* Source);
  // The type of a name by its extension in the dispatcher's own order (the
  // WIC list first, then the fixed lists, video only with IncludeVideo,
  // the registry last with UseRegistry); 0 when nothing matches. It
  // differs on purpose from FileTypeOfExtension, which asks only the
  // registry.
  static TIOFileType ExtensionToFileType(const std::string& FileName, bool IncludeVideo, bool UseRegistry);

  // ---- Loading (dispatch of each format is not built yet: every load
  // answers False with Aborting set and finishes as aborted)
  virtual bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
  virtual bool LoadFromFile(const std::string& FileName, bool bCheckUnknown);
  virtual bool LoadFromFileAuto(const std::string& FileName);
  virtual bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat);
  virtual bool LoadFromStream(vcl::TStream& Stream, TIOFileType FileFormat);
  virtual bool LoadFromStreamFormat(vcl::TStream& Stream, TIOFileType FileFormat);
  virtual bool LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format);
  // Images inside program files are not read on this system: False with
  // Aborting set.
  bool LoadFromResource(const std::string& ModulePath, const std::string& ResourceType,
                        const std::string& ResourceName, TIOFileType Format);

  // ---- Parameter reading (params_reader.cpp)
  virtual bool ParamsFromFile(const std::string& FileName, TIOFileType Format);
  // The type from the extension (registry) with bUseExtension, else from
  // the content.
  virtual bool ParamsFromFile(const std::string& FileName, bool bUseExtension);
  // Reads from the stream's position; the stream stays open.
  virtual bool ParamsFromStream(vcl::TStream& Stream, TIOFileType Format);
  // Reads BufferSize bytes at Buffer in place.
  virtual bool ParamsFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format);

  // ---- Saving
  // ImageFormat 0: by the extension, then Params' type, then JPEG. The
  // formats with a writer of their own go to their method; the others to
  // the registry row's writer, into a converted copy of the bitmap when
  // its pixel format is neither bl1g nor bl24RGB. A file that ends empty
  // or aborted is removed; an existing file is replaced only by a
  // successful save.
  virtual void SaveToFile(const std::string& FileName, TIOFileType ImageFormat);
  // The stream writers are not built yet: Aborting is set.
  virtual void SaveToStream(vcl::TStream& Stream, TIOFileType FileType);

  // Per-format saves. Their writers are not built yet: each sets Aborting
  // and writes nothing.
  void SaveToFileTIFF(const std::string& FileName);
  void SaveToFileGIF(const std::string& FileName);
  void SaveToFileJpeg(const std::string& FileName);
  void SaveToFilePCX(const std::string& FileName);
  void SaveToFileBMP(const std::string& FileName);
  void SaveToFileICO(const std::string& FileName);
  void SaveToFilePNG(const std::string& FileName);
  void SaveToFileTGA(const std::string& FileName);
  void SaveToFilePXM(const std::string& FileName);
  void SaveToFileJP2(const std::string& FileName);
  void SaveToFileJ2K(const std::string& FileName);
  void SaveToFileWBMP(const std::string& FileName);
  void SaveToFilePS(const std::string& FileName);
  void SaveToFilePDF(const std::string& FileName);
  void SaveToFileDCX(const std::string& FileName);
  void SaveToFilePSD(const std::string& FileName);
  void SaveToFileBLN(const std::string& FileName, bool SelectedLayersOnly);
  void SaveToFileDICOM(const std::string& FileName);
  void SaveToFileWIC(const std::string& FileName, TIOFileType FileType);
  void SaveToFileSVG(const std::string& FileName);
  void SaveToFileWebP(const std::string& FileName);

  // ---- Pages
  // The page Destination names, loaded through LoadFromFile (the name, or
  // Params' file name when FileName is empty). Answers the page index, or
  // -1 when the load failed. With an unknown page count (0) the index is
  // 0, never -1.
  int32_t Seek(TBLIOSeekDestination Destination, const std::string& FileName);
  int32_t Seek(TBLIOSeekDestination Destination, vcl::TStream& Stream, TIOFileType FileFormat);

protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
  // The parameter-read engine: exactly one of FileName and Stream is given.
  bool ReadParams(const std::string& FileName, vcl::TStream* Stream, bool Notify, TIOFileType FileType);
  // The view's bitmap-change callback.
  void ViewBitmapChanged(vcl::TObject* Sender, TBLChangeType Change);

private:
  // The work runs on a queued worker thread instead of the caller's.
  bool AsyncRuleQueues();
  // The view hears of a work phase: by message from a worker, else by call.
  void NotifyViewOfWork(TBLIOWorkType WorkType);
  bool ViewHasParent() const { return fPelmoraView != nullptr && fPelmoraView->HasParent(); }
  void RemoveViewCallback();
  // Drops the view without calling into it; the component gets a bitmap
  // of its own again.
  void ForgetView();
  void UseOwnBitmap();
  void FreeOwnedBitmap();
  void LoadNotAvailable();
  void SaveNotAvailable();
  void SaveThroughRegistry(const std::string& FileName, TIOFileType ImageFormat);
  int32_t SeekTarget(TBLIOSeekDestination Destination);

  std::unique_ptr<TIOParams> fParams;
  vcl::TBitmap* fBitmap = nullptr;
  TBLBitmap* fBLBitmap = nullptr;
  std::unique_ptr<TBLBitmap> fOwnedBitmap;
  TBLViewLink* fPelmoraView = nullptr;
  void* fPelmoraViewChangeHandle = nullptr;
  TColor fBackground = 0;
  bool fChangeBackground = false;
  bool fStreamHeaders = false;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  bool fWicFastLoading = false;
  bool fAsyncMode = false;
  std::vector<vcl::TThread*> fAsyncThreads;
  std::unique_ptr<vcl::TEvent> fAsyncThreadsFinishEvent;
  std::unique_ptr<vcl::TCriticalSection> fAsyncThreadsCS;
  TBLDitherMethod fDefaultDitherMethod = blThreshold;
  TBLGIFFrameCaching fGIFFrameCaching = blfcAuto;
  bool fSeeking = false;
  bool fAborting = false;
  TBLProgressEvent fOnIntProgress;
  TBLProgressEvent fOnProgress;
  TBLTask fProgressTask = bltUnknown;
  TNotifyEvent fOnFinishWork;
};

}  // namespace bl
