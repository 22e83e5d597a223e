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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "foundation/failure.h"
#include "foundation/progress.h"
#include "foundation/resource_extractor.h"
#include "io/file_formats.h"
#include "params/image_params.h"
#include "platform/graphics/graphics.h"
#include "platform/graphics/pictures.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/threads.h"
#include "platform/video/video.h"

namespace layers {
class TBLLayerList;
}

namespace vcl {
class TMetafile;
}

namespace bl {

class TBLMask;
class TBLMetafile;
struct TGIFFrameCache;
struct TPSDocumentHandle;
class TBLPDFBuilder;
class TBLMultiBitmap;
class TBLIOThread;

enum TBLGIFFrameCaching : uint8_t { blfcNever, blfcAuto, blfcAlways, blfcAllFrames };

// Text forms of an image: a constant byte array in source-code syntax,
// hexadecimal bytes and Base64 carry the bytes of an image file; ASCII art
// carries the pixels, one character each.
enum TBLTextFormat : uint8_t { bltfPascal, bltfHex, bltfBase64, bltfASCIIArt };

using TNotifyEvent = std::function<void(vcl::TObject* Sender)>;

// ---- File names --------------------------------------------------------

// "name::N" stands for frame N of "name" when the whole name is not an
// existing file and N is all digits (at most nine of them). Then File is
// "name" and Index N; otherwise File is Name, Index -1 and the answer False.
bool SplitFrameName(const std::string& Name, std::string& File, int32_t& Index);
// Frames of a video file, through a component that opens it as a media
// file; 0 when it holds no decodable video.
int32_t ReadMediaFileFrameCount(const std::string& FileName);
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
  // The bitmap shows the run-time bitmap's pixels in place; detaches a view
  // or image control. nullptr while one is attached changes nothing more
  // than the view's change callback.
  void SetAttachedBitmap(vcl::TBitmap* Value);
  TBLBitmap* AttachedBLBitmap() const { return fBLBitmap; }
  // Borrows Value and detaches a view or image control; nullptr while one
  // is attached only drops the view's change callback.
  void SetAttachedBLBitmap(TBLBitmap* Value);
  vcl::TImage* AttachedTImage() const { return fTImage; }
  // Loads and saves go through the image control's picture bitmap, until
  // another binding is set or the control is destroyed. nullptr frees the
  // pixels the bitmap showed.
  void SetAttachedTImage(vcl::TImage* Value);
  TBLBitmap* BLBitmap() const { return fBLBitmap; }
  // Forgets an attached run-time bitmap, frees an owned bitmap and
  // borrows Value.
  void SetBLBitmap(TBLBitmap* Value);
  vcl::TBitmap* Bitmap() { return GetBitmap(); }
  // The bound bitmap shows Value's pixels in place; Value stays the caller's.
  void SetBitmap(vcl::TBitmap* Value);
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
  // The parameters every operation reads and writes: the attached bitmap's
  // own when it has them enabled, else the component's.
  TIOParams& Params();
  // Read and written from the caller's thread and from worker threads.
  bool Aborting() const { return std::atomic_ref<bool>(const_cast<bool&>(fAborting)).load(); }
  // Clearing the flag starts the work afresh: a reason recorded before is
  // dropped with it.
  void SetAborting(bool Value) {
    if (!Value) fFailure.Clear();
    std::atomic_ref<bool>(fAborting).store(Value);
  }
  // Why the last load, save or parameter read failed: the first reason a
  // reader, writer or the dispatch recorded (see foundation/failure.h).
  // Kind blfkNone while Aborting is clear, and when the failure gave no
  // reason. FailureText(LastFailure()) is the text for people.
  TBLFailure LastFailure() const;
  // Sets Aborting and records the reason, unless the operation has one.
  void Fail(TBLFailureKind Kind, std::string Text, int64_t Offset = -1);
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
  // the running work sees at its next progress check, and calls off the
  // work that has not started yet.
  void WaitThreads(bool AbortAll);
  // Called by a queued I/O thread before its work: blocks until the work
  // queued before it on this component is done, so that queued work runs
  // one item at a time, in order. False when the work was called off.
  bool AwaitAsyncTurn(TBLIOThread* Thread);
  // The calling thread is one of the queued threads.
  bool InWorkerThread();
  // Linux cannot stop a thread from outside: each queued thread is asked
  // to wait at its next progress report, and SuspendThreads returns once
  // every one waits there or has finished.
  void SuspendThreads();
  // Lets the threads that were asked to wait go on.
  void ResumeThreads();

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

  // ---- Loading
  // With bCheckUnknown, a load by the extension's type that fails is
  // tried again with the type the content gives. "name::N" loads frame N.
  virtual bool LoadFromFile(const std::string& FileName, bool bCheckUnknown);
  // FileFormat 0: the type from the content.
  virtual bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
  virtual bool LoadFromFileAuto(const std::string& FileName);
  virtual bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat);
  // From the stream's current position; FileFormat 0: from the content.
  virtual bool LoadFromStream(vcl::TStream& Stream, TIOFileType FileFormat);
  virtual bool LoadFromStreamFormat(vcl::TStream& Stream, TIOFileType FileFormat);
  // Reads the caller's memory in place, so it always runs at once, also
  // in asynchronous mode: a queued worker would read freed memory.
  virtual bool LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format);
  // An image stored as a resource of a Windows program file, by type and
  // name texts ("INTRESOURCE:n" or names; friendly words such as "Bitmap"
  // for types) or by resource type and index. Format names the reader: BMP
  // reads a bitmap without file header, ICO and CUR one frame without
  // directory. Synchronous like LoadFromBuffer. False with Aborting set
  // when the file or the resource is missing or does not load.
  bool LoadFromResource(const std::string& ModulePath, const std::string& ResourceType,
                        const std::string& ResourceName, TIOFileType Format);
  bool LoadFromResource(const std::string& ModulePath, TBLResourceType ResourceType, int32_t ResourceIndex,
                        TIOFileType Format);
  // Downloads an http, https or ftp address into memory and loads it: the
  // type from the content, else from the address's extension. Proxy
  // settings come from the global settings. A failed download gives False
  // with Aborting set. In asynchronous mode it queues itself and answers
  // True.
  bool LoadFromURL(const std::string& URL);
  // The desktop's thumbnail of a file (from the file managers' cache, else
  // from the desktop's thumbnailer for its type, else read by the library)
  // fitted into the desired size, with its alpha. A file without one
  // gives False with Aborting set.
  bool LoadThumbnailFromExplorer(const std::string& FileName, int32_t DesiredWidth, int32_t DesiredHeight);
  // Makes DpiX and DpiY equal by resizing the image along one side.
  void AdjustDPI();

  // Per-format loads. TIFF and GIF answer the image count (-1 on failure),
  // the others success. In asynchronous mode they queue themselves and
  // answer True (-1 for the counts).
  int32_t LoadFromFileTIFF(const std::string& FileName);
  int32_t LoadFromStreamTIFF(vcl::TStream& Stream);
  // Frame GIF_ImageIndex as the animation shows it (composed from frame 0
  // on, or with GIF_RAWLoad the frame alone), the count of frames the
  // reader met. The file load answers the count also when Aborting is
  // set; the stream load -1 then.
  int32_t LoadFromFileGIF(const std::string& FileName);
  int32_t LoadFromStreamGIF(vcl::TStream& Stream);
  bool LoadFromFileJpeg(const std::string& FileName);
  bool LoadFromStreamJpeg(vcl::TStream& Stream);
  bool LoadFromFilePCX(const std::string& FileName);
  bool LoadFromStreamPCX(vcl::TStream& Stream);
  bool LoadFromFileDCX(const std::string& FileName);
  bool LoadFromStreamDCX(vcl::TStream& Stream);
  bool LoadFromFileBMP(const std::string& FileName);
  bool LoadFromStreamBMP(vcl::TStream& Stream);
  bool LoadFromFileICO(const std::string& FileName);
  bool LoadFromStreamICO(vcl::TStream& Stream);
  bool LoadFromFileCUR(const std::string& FileName);
  bool LoadFromStreamCUR(vcl::TStream& Stream);
  bool LoadFromFilePNG(const std::string& FileName);
  bool LoadFromStreamPNG(vcl::TStream& Stream);
  bool LoadFromFileTGA(const std::string& FileName);
  bool LoadFromStreamTGA(vcl::TStream& Stream);
  bool LoadFromFilePXM(const std::string& FileName);
  bool LoadFromStreamPXM(vcl::TStream& Stream);
  bool LoadFromFileJP2(const std::string& FileName);
  bool LoadFromStreamJP2(vcl::TStream& Stream);
  bool LoadFromFileJ2K(const std::string& FileName);
  bool LoadFromStreamJ2K(vcl::TStream& Stream);
  bool LoadFromFileWBMP(const std::string& FileName);
  bool LoadFromStreamWBMP(vcl::TStream& Stream);
  bool LoadFromFileRAW(const std::string& FileName);
  // The largest JPEG preview of a CRW file (pelmora_io_crw.cpp): file only, never queued.
  bool LoadJpegFromFileCRW(const std::string& FileName);
  bool LoadFromStreamRAW(vcl::TStream& Stream);
  bool LoadFromFileDICOM(const std::string& FileName);
  bool LoadFromStreamDICOM(vcl::TStream& Stream);
  // Photoshop documents (pelmora_io_psd.cpp): the merged image; a document
  // without one gives its layers merged, one of one layer that layer's
  // alpha. With PSD_LoadLayers and a view with layers attached the layers
  // go to the view (PSD_ReplaceLayers: in place of its layers).
  bool LoadFromFilePSD(const std::string& FileName);
  bool LoadFromStreamPSD(vcl::TStream& Stream);
  // WebP through the engine the settings resolve for reading. With the
  // library the image arrives as bl32RGB with its alpha in the fourth
  // bytes when NativePixelFormat, else as bl24RGB with an alpha channel.
  // No engine: False, Aborting set, no work phases.
  bool LoadFromFileWebP(const std::string& FileName);
  bool LoadFromStreamWebP(vcl::TStream& Stream);
  // Video files (pelmora_io_video.cpp): AVI files and media files (WMV,
  // MPEG, MP4, MKV). Opening sets Aborting when the file holds no decodable
  // video and fills the frame count and delay of the type's fields
  // (AVI_ or MEDIAFILE_). A load decodes frame FrameIndex, counted in
  // presentation order, into the bitmap as bl24RGB; an index out of range,
  // a file not open or a frame that cannot be decoded whole set Aborting
  // and give False, the bitmap untouched.
  void OpenAVIFile(const std::string& FileName);
  bool LoadFromAVI(int32_t FrameIndex);
  void CloseAVIFile();
  bool IsOpenAVI() const { return fAVIFile != nullptr; }
  void OpenMediaFile(const std::string& FileName);
  bool LoadFromMediaFile(int32_t FrameIndex);
  void CloseMediaFile();
  bool IsOpenMediaFile() const { return fMediaFile != nullptr; }
  // Through the imaging component (pelmora_io_wic.cpp): HD Photo, DDS,
  // HEIF/AVIF, WebP and whatever else it decodes. FileType 0 or 99 lets the
  // component choose its decoder; Params' FileType is the decoder's type.
  // A load that gives no picture raises "Read Error".
  bool LoadFromFileWIC(const std::string& FileName, TIOFileType FileType);
  bool LoadFromStreamWIC(vcl::TStream& Stream, TIOFileType FileType);
  bool LoadFromFileHDP(const std::string& FileName);
  bool LoadFromStreamHDP(vcl::TStream& Stream);
  // Headerless pixels into the bitmap as it is (its size and pixel format
  // say what the data holds), laid out by the BMPRAW_ parameters. The
  // resolution is left alone.
  bool LoadFromFileBMPRAW(const std::string& FileName);
  bool LoadFromStreamBMPRAW(vcl::TStream& Stream);

  // ---- PDF pages and archive entries (pelmora_io_pdf_load.cpp, pelmora_io_archive.cpp)
  // Page Params.ImageIndex rendered fitted into Width x Height (-1: the
  // page's own size at the PDF viewer defaults' DPI). Never queued.
  bool LoadFromFilePDF(const std::string& FileName, int32_t Width, int32_t Height, const std::string& Password);
  bool LoadFromStreamPDF(vcl::TStream& Stream, int32_t Width, int32_t Height, const std::string& Password);
  // Entry FileIndex of an archive (-1: Params.ImageIndex), or the entry a
  // name of the form archive/inner/path names, loaded in its own format.
  bool LoadFromFileZIP(const std::string& FileName, int32_t FileIndex, const std::string& Password);
  bool LoadFromStreamZIP(vcl::TStream& Stream, int32_t FileIndex, const std::string& Password);
  // Entries into DestFolder (FileIndex -1: every entry), with their inner
  // folders when UseFullPath; never outside DestFolder.
  bool ExtractFromFileZIP(const std::string& FileName, int32_t FileIndex, const std::string& DestFolder,
                          bool UseFullPath, const std::string& Password);
  bool ExtractFromFileZIP(const std::string& FileName, std::span<const uint32_t> FileIndexes, int32_t Count,
                          const std::string& DestFolder, bool UseFullPath, const std::string& Password);
  bool ExtractFromStreamZIP(vcl::TStream& Stream, int32_t FileIndex, const std::string& DestFolder,
                            bool UseFullPath, const std::string& Password);
  bool ExtractFromStreamZIP(vcl::TStream& Stream, std::span<const uint32_t> FileIndexes, int32_t Count,
                            const std::string& DestFolder, bool UseFullPath, const std::string& Password);
  // Test seam: the byte caps of archive reads and extractions (0: the
  // archive layer's own; never above them), and the most bytes they may
  // give per byte read from the archive (0: the archive layer's default).
  void SetArchiveLimits(int64_t EntryBytesInMemory, int64_t ExtractionBytes, int32_t ExpansionRatio = 0);

  // ---- Metafiles (pelmora_io_metafile.cpp)
  // WMF (type 9) and EMF (10) pictures drawn onto a raster. Width and
  // Height: both 0 or less keep the picture's size, both positive give it
  // (fitted with MaintainAR), one negative follows the other in
  // proportion; the result is limited by MaxImageEMFMatrixSize and
  // MaxImageEMFSize. WithAlpha leaves what the picture does not draw
  // transparent. BackgroundFill clNone takes EMFBackgroundColor, then the
  // component's Background. False with Aborting set when the picture is
  // empty, cannot be drawn or nothing is asked for.
  // The anti-aliased road; the file and stream forms open the picture.
  bool ImportMetafile(TBLMetafile& meta, int32_t Width, int32_t Height, bool WithAlpha, TColor BackgroundFill,
                      bool MaintainAR);
  // Queued in asynchronous mode (answering True).
  bool ImportMetafile(const std::string& FileName, int32_t Width, int32_t Height, bool WithAlpha,
                      TColor BackgroundFill, bool MaintainAR);
  // With EMFBackgroundColor as the background, or transparency over white
  // when that is clNone.
  bool ImportMetafile(const std::string& FileName, int32_t Width, int32_t Height, bool MaintainAR);
  bool ImportMetafile(vcl::TStream& Stream, int32_t Width, int32_t Height, bool WithAlpha, TColor BackgroundFill,
                      bool MaintainAR);
  // The aliased road of the device contexts, without work phases.
  bool ImportMetafile(vcl::TMetafile& meta, int32_t Width, int32_t Height, bool WithAlpha, TColor BackgroundFill,
                      bool MaintainAR);
  // Draws the picture over the image with its top-left corner at (x, y),
  // sized as the import sizes it (at most 16000 pixels a side), clipped
  // to the image.
  void MergeMetafile(const std::string& FileName, int32_t x, int32_t y, int32_t Width, int32_t Height);
  // The picture's kind and size into Params, nothing drawn.
  bool ReadMetafileParams(vcl::TStream& Stream);

  // ---- SVG (pelmora_io_svg.cpp)
  // The document drawn at Width x Height (-1: the document's own size; one
  // side -1 follows the other in proportion; MaintainAR fits both given
  // sides to the document's shape). The image arrives as bl24RGB with an
  // alpha channel, or bl32RGB with its alpha in the fourth bytes when
  // NativePixelFormat. Params get the document's size, tag count and
  // title. False with Aborting set when the document cannot be read or
  // draws nothing. The file form is queued in asynchronous mode.
  bool ImportFromFileSVG(const std::string& FileName, int32_t Width, int32_t Height, bool MaintainAR);
  bool ImportFromStreamSVG(vcl::TStream& Stream, int32_t Width, int32_t Height, bool MaintainAR);

  // ---- Parameter reading (params_reader.cpp)
  virtual bool ParamsFromFile(const std::string& FileName, TIOFileType Format);
  // The type from the extension (registry) with bUseExtension, else from
  // the content.
  virtual bool ParamsFromFile(const std::string& FileName, bool bUseExtension);
  // Reads from the stream's position; the stream stays open.
  virtual bool ParamsFromStream(vcl::TStream& Stream, TIOFileType Format);
  // Reads BufferSize bytes at Buffer in place.
  virtual bool ParamsFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format);
  // Parameter reads that may stop where the image data begin: what a file
  // browser shows (size, depth, resolution, type), without metadata a
  // format may place behind the data (a PNG's chunks after its image data
  // are then left unread). Off by default: a read gives all it finds.
  bool ParamsHeaderOnly() const { return fParamsHeaderOnly; }
  void SetParamsHeaderOnly(bool Value) { fParamsHeaderOnly = Value; }
  // The parameters of a WebP image at the stream's position, through the
  // engine for reading; type 34 and one image when it succeeds, the type
  // untouched and Aborting set when not.
  bool ParamsFromStreamWebP(vcl::TStream& Stream);

  // ---- Saving
  // ImageFormat 0: by the extension, then Params' type, then JPEG. The
  // formats with a writer of their own go to their method; the others to
  // the registry row's writer, into a converted copy of the bitmap when
  // its pixel format is neither bl1g nor bl24RGB. A file that ends empty
  // or aborted is removed; an existing file is replaced only by a
  // successful save.
  virtual void SaveToFile(const std::string& FileName, TIOFileType ImageFormat);
  // FileType 0: Params' type, and when that is 0 too, JPEG.
  virtual void SaveToStream(vcl::TStream& Stream, TIOFileType FileType);

  // Per-format saves. Each converts the bitmap as its format needs (the
  // conversion stays) and reports failure through Aborting. A file save
  // writes a new file, or a temporary one beside an existing file that
  // replaces it only on success: a failed save leaves the old file whole
  // and no new one. The stream saves of TIFF, JPEG and PCX put the 12-byte
  // component header in front with StreamHeaders.
  void SaveToFileTIFF(const std::string& FileName);
  void SaveToStreamTIFF(vcl::TStream& Stream);
  void SaveToFileGIF(const std::string& FileName);
  void SaveToStreamGIF(vcl::TStream& Stream);
  void SaveToFileJpeg(const std::string& FileName);
  void SaveToStreamJpeg(vcl::TStream& Stream);
  void SaveToFilePCX(const std::string& FileName);
  void SaveToStreamPCX(vcl::TStream& Stream);
  void SaveToFileBMP(const std::string& FileName);
  void SaveToStreamBMP(vcl::TStream& Stream);
  void SaveToFileICO(const std::string& FileName);
  void SaveToStreamICO(vcl::TStream& Stream);
  void SaveToFilePNG(const std::string& FileName);
  void SaveToStreamPNG(vcl::TStream& Stream);
  void SaveToFileTGA(const std::string& FileName);
  void SaveToStreamTGA(vcl::TStream& Stream);
  // Keeps bl1g, bl24RGB and bl48RGB; the stream save keeps bl1g and bl24RGB.
  void SaveToFilePXM(const std::string& FileName);
  void SaveToStreamPXM(vcl::TStream& Stream);
  void SaveToFileJP2(const std::string& FileName);
  void SaveToStreamJP2(vcl::TStream& Stream);
  void SaveToFileJ2K(const std::string& FileName);
  void SaveToStreamJ2K(vcl::TStream& Stream);
  void SaveToFileWBMP(const std::string& FileName);
  void SaveToStreamWBMP(vcl::TStream& Stream);
  void SaveToFileDCX(const std::string& FileName);
  void SaveToStreamDCX(vcl::TStream& Stream);
  // The bitmap's samples in its own pixel format, laid out by the BMPRAW_
  // parameters; BitsPerSample and SamplesPerPixel stay as they are.
  void SaveToFileBMPRAW(const std::string& FileName);
  void SaveToStreamBMPRAW(vcl::TStream& Stream);
  // PostScript: one page. PDF: one page holding the bitmap, or the attached
  // view's layers when it has several; the document information comes
  // from the PDF_ parameters.
  void SaveToFilePS(const std::string& FileName);
  void SaveToStreamPS(vcl::TStream& Stream);
  void SaveToFilePDF(const std::string& FileName);
  void SaveToStreamPDF(vcl::TStream& Stream);
  // Grey of 1, 8, 16 and 32 bits and 24-bit colour; any other pixel format
  // raises "Unsupported pixel format". The image tags are prepared from
  // the bitmap; one frame unless DICOM_ContainsImage is off (tags only).
  void SaveToFileDICOM(const std::string& FileName);
  void SaveToStreamDICOM(vcl::TStream& Stream);
  // The bitmap with the attached view's layers (several: their merge is
  // the merged image). The file form writes the large format for "*.psb".
  void SaveToFilePSD(const std::string& FileName);
  void SaveToStreamPSD(vcl::TStream& Stream);
  // Through the imaging component's encoder for the type (HD Photo, DDS,
  // HEIF; ".avif" names ask for AV1). Type 99 takes the type from the file
  // name (the stream form needs a type of its own); iftPlugInHEIF saves as iftHEIF.
  // Without an encoder Aborting is set and nothing is written.
  void SaveToFileWIC(const std::string& FileName, TIOFileType FileType);
  void SaveToStreamWIC(vcl::TStream& Stream, TIOFileType FileType);
  void SaveToFileHDP(const std::string& FileName);
  void SaveToStreamHDP(vcl::TStream& Stream);
  // Layer files (pelmora_io_layers.cpp; format: layers/layer_file_format.md).
  // The attached view's layers, or without a view with layers the bitmap
  // as the one layer; with SelectedOnly only the selected layers. Version
  // BLN_SaveAsVersion when above 9009, else the current one; pixels by
  // BLN_Compression; layer 0 without its pixels unless
  // BLN_StoreBackground; a thumbnail of the merge. Every failure is
  // reported through Aborting alone; a failed file save leaves an existing
  // file whole.
  void SaveToFileBLN(const std::string& FileName, bool SelectedOnly);
  void SaveToStreamBLN(vcl::TStream& Stream, bool SelectedOnly);
  // The layers go to the attached view with layers (Append: after its
  // layers, else in place of them, layer 0 keeping its object), or are
  // merged into the bitmap at the file's canvas size. With
  // BLN_GetThumbnail a file's thumbnail is loaded instead when it has one.
  // Params get the header's values in every case.
  bool LoadFromFileBLN(const std::string& FileName, bool Append);
  bool LoadFromStreamBLN(vcl::TStream& Stream, bool Append);
  // The header of a layer file into Params (BLN_ values, ImageCount 1,
  // size and description of sized versions, FileType 26); with Thumbnail
  // its thumbnail, when it has one, into the bitmap. False with Aborting
  // set when the header does not read.
  bool ReadLayersFileParams(vcl::TStream& Stream, bool Thumbnail);
  // An SVG document of the attached view's layers, or of the bitmap as one
  // embedded picture (SVG_ImageCompression; 0 or less: PNG when the alpha
  // is not fully opaque, else JPEG), titled SVG_Title. Aborting is set
  // when there is nothing to write.
  void SaveToFileSVG(const std::string& FileName);
  void SaveToStreamSVG(vcl::TStream& Stream);
  // WebP through the engine the settings resolve for writing: the run-time
  // library, or a registry row of a plug-in. Without either (or with the
  // desktop codecs, which cannot write it) Aborting is set and nothing is
  // written. The library's writer raises when the library is missing or
  // the encoder gives nothing. The file form takes the name and type 34
  // into Params also when the save failed.
  void SaveToFileWebP(const std::string& FileName);
  void SaveToStreamWebP(vcl::TStream& Stream);

  // ---- Metadata into existing files (pelmora_io_inject.cpp)
  // The image data is copied as it is; only the metadata is replaced by
  // Params'. The one-name forms rewrite the file in place; the file forms
  // replace the output only on success. False on failure.
  bool InjectJpegIPTC(const std::string& InputFileName, const std::string& OutputFileName);
  bool InjectJpegIPTC(const std::string& FileName);
  bool InjectJpegIPTC(vcl::TStream& InputStream, vcl::TStream& OutputStream);
  bool InjectJpegEXIF(const std::string& InputFileName, const std::string& OutputFileName);
  bool InjectJpegEXIF(const std::string& FileName);
  bool InjectJpegEXIF(vcl::TStream& InputStream, vcl::TStream& OutputStream);
  bool InjectTIFFEXIF(const std::string& FileName, int32_t pageIndex);
  bool InjectTIFFEXIF(const std::string& InputFileName, const std::string& OutputFileName, int32_t pageIndex);
  bool InjectTIFFEXIF(vcl::TStream& InputStream, vcl::TStream& OutputStream, int32_t pageIndex);
  bool InjectDICOMTags(const std::string& FileName);
  bool InjectDICOMTags(const std::string& InputFileName, const std::string& OutputFileName);
  bool InjectDICOMTags(vcl::TStream& InputStream, vcl::TStream& OutputStream);

  // ---- Text forms (pelmora_io_text.cpp)
  // Creates the file (an existing one is replaced only when the text was
  // written whole), takes FileName as Params' file name, whose first "."
  // becomes "_" in the array identifiers, and writes through the stream
  // overload.
  virtual void SaveToText(const std::string& FileName, TIOFileType ImageFormat, TBLTextFormat TextFormat);
  // Writes the text form at the stream's position. The byte forms hold the
  // image as SaveToStream (ImageFormat) writes it; an image that cannot be
  // saved gives the declarations of no bytes. ASCII art writes nothing when
  // the bitmap cannot become bl24RGB (it is converted in place).
  virtual void SaveToText(vcl::TStream& Stream, TIOFileType ImageFormat, TBLTextFormat TextFormat);
  // Only Base64 reads back (a "...base64," prefix at the start is skipped);
  // the other forms raise EBLException "Unsupported text format". The file
  // overload lets the open error of a missing file pass.
  bool LoadFromText(const std::string& FileName, TBLTextFormat TextFormat);
  bool LoadFromText(vcl::TStream& Stream, TBLTextFormat TextFormat);

  // ---- Pages of existing files
  // The image added as a page of an existing little-endian TIFF; the page
  // count afterwards, 0 on failure, -1 when queued.
  int32_t InsertToFileTIFF(const std::string& FileName);
  int32_t InsertToStreamTIFF(vcl::TStream& Stream);
  // Replace page TIFF_ImageIndex. Everything that can refuse is checked
  // before the page is removed: a refused replacement leaves the file as
  // it was (-1, Aborting set).
  int32_t ReplaceFileTIFF(const std::string& FileName);
  int32_t ReplaceStreamTIFF(vcl::TStream& Stream);
  int32_t InsertToFileGIF(const std::string& FileName);
  // Replace frame GIF_ImageIndex; a bitmap that cannot be written leaves
  // the file as it was.
  int32_t ReplaceFileGIF(const std::string& FileName);
  void InsertToFileDCX(const std::string& FileName);

  // ---- PostScript and PDF documents page by page. Create opens the
  // document (a file beside an existing one of the name), each Save adds
  // the bitmap (PDF: or the view's layers) as a page, Close finishes it and
  // only then replaces the named file. A page that fails is left out; a
  // document without pages is dropped at Close. After Close, Aborting
  // tells whether the file was written.
  void CreatePSFile(const std::string& FileName);
  void SaveToPS();
  void ClosePSFile();
  void CreatePDFFile(const std::string& FileName);
  void SaveToPDF();
  void ClosePDFFile();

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
  // The work would be queued behind work queued earlier, which may be
  // running: the bitmap, the parameters and Aborting are that work's.
  bool QueuesBehindWork();
  // With a view that loads asynchronously, waits for the queue and turns
  // AsyncMode on (the dispatch restores it); nothing on a worker.
  void UseViewAsyncMode();
  // The view hears of a work phase: by message from a worker, else by call.
  void NotifyViewOfWork(TBLIOWorkType WorkType);
  bool ViewHasParent() const { return fPelmoraView != nullptr && fPelmoraView->HasParent(); }
  void RemoveViewCallback();
  // Drops the view without calling into it; the component gets a bitmap
  // of its own again.
  void ForgetView();
  // Drops the image control and the pixels of its picture that the bitmap
  // showed, without calling into the control.
  void ForgetTImage();
  // Stops asking the view or the image control for free notification.
  void DetachView();
  void DetachTImage();
  void UseOwnBitmap();
  void FreeOwnedBitmap();
  void SaveThroughRegistry(const std::string& FileName, TIOFileType ImageFormat);

  // ---- Load pattern (pelmora_io_load.cpp)
  // The format's reader, on the stream it is given; a transparency mask
  // it hands back becomes the bitmap's alpha channel.
  using TFormatReader = std::function<void(vcl::TStream& Stream, TProgressRec& Progress, TBLMask*& Mask)>;
  // The load of one image from the stream's position: checks, work
  // phases, reset, the reader, then what every load leaves behind.
  bool LoadEngine(vcl::TStream& Stream, const std::string& FileName, TIOFileType FileType, bool Adjust,
                  const TFormatReader& Reader);
  // Opens the file read-only for Engine; Aborting stays set when that fails.
  template <typename R>
  R LoadFileWith(const std::string& FileName, R (TPelmoraIO::*Engine)(vcl::TStream&, const std::string&));
  bool EngineJpeg(vcl::TStream& Stream, const std::string& FileName);
  int32_t EngineTIFF(vcl::TStream& Stream, const std::string& FileName);
  bool EnginePCX(vcl::TStream& Stream, const std::string& FileName);
  bool EngineDCX(vcl::TStream& Stream, const std::string& FileName);
  bool EngineBMP(vcl::TStream& Stream, const std::string& FileName);
  bool EngineICO(vcl::TStream& Stream, const std::string& FileName);
  bool EngineCUR(vcl::TStream& Stream, const std::string& FileName);
  bool EnginePNG(vcl::TStream& Stream, const std::string& FileName);
  bool EngineTGA(vcl::TStream& Stream, const std::string& FileName);
  bool EnginePXM(vcl::TStream& Stream, const std::string& FileName);
  bool EngineJ2000(vcl::TStream& Stream, const std::string& FileName, TIOFileType FileType);
  bool EngineJP2(vcl::TStream& Stream, const std::string& FileName) { return EngineJ2000(Stream, FileName, 13); }
  bool EngineJ2K(vcl::TStream& Stream, const std::string& FileName) { return EngineJ2000(Stream, FileName, 14); }
  bool EngineWBMP(vcl::TStream& Stream, const std::string& FileName);
  bool EngineRAW(vcl::TStream& Stream, const std::string& FileName);
  bool EngineDICOM(vcl::TStream& Stream, const std::string& FileName);
  bool EnginePSD(vcl::TStream& Stream, const std::string& FileName);
  bool EngineWebP(vcl::TStream& Stream, const std::string& FileName);
  // The save of either form: Stream, or without one the file FileName.
  void SaveWebP(vcl::TStream* Stream, const std::string& FileName);
  // The parser import of both SVG forms.
  bool ImportSVG(vcl::TStream& Stream, const std::string& FileName, int32_t Width, int32_t Height, bool MaintainAR);
  void SaveSVG(vcl::TStream* Stream, const std::string& FileName);
  bool EngineWIC(vcl::TStream& Stream, const std::string& FileName, TIOFileType FileType);
  void SaveWIC(vcl::TStream* Stream, const std::string& FileName, TIOFileType FileType);
  // The file's layers into the view's list: in place of layer 0's pixels
  // and settings with Replace, else after its layers.
  void HandLayersToView(layers::TBLLayerList& List, layers::TBLLayerList& ViewLayers, bool Replace);
  void WritePSDWithLayers(vcl::TStream& Stream, TProgressRec& Progress);
  // The DICOM save of the bitmap (stretched first when its window is in
  // its black and white values).
  void WriteDICOMImage(vcl::TStream& Stream, TProgressRec& Progress);
  bool EngineBMPRAW(vcl::TStream& Stream, const std::string& FileName);
  // The JPEG metadata injections around their copy routine: the file form
  // (progress events, output replaced only on success) and the stream form.
  using TJpegMetadataCopy = std::function<bool(vcl::TStream& In, vcl::TStream& Out, TProgressRec& Progress)>;
  bool InjectJpegFile(const std::string& InputFileName, const std::string& OutputFileName,
                      const TJpegMetadataCopy& Copy);
  bool InjectJpegStream(vcl::TStream& InputStream, vcl::TStream& OutputStream, const TJpegMetadataCopy& Copy);
  // The GIF load; an empty FileName (a stream) keeps no composite cache.
  int32_t DoLoadGIF(vcl::TStream& Stream, const std::string& FileName);
  int32_t LoadAllGIFFrames(const std::string& FileName);
  int32_t ComposeGIF(vcl::TStream& Stream, const std::string& FileName, TProgressRec& Progress);
  // The internal formats' rows of the dispatch; Handled is false for a
  // type without one.
  bool LoadInternalFile(const std::string& FileName, TIOFileType FileType, bool& Handled);
  bool LoadInternalStream(vcl::TStream& Stream, TIOFileType FileType, bool& Handled);
  bool LoadThroughRegistry(const std::string& FileName, vcl::TStream* Stream, TIOFileType FileFormat,
                           TBLFileFormatInfo* Entry);
  // A load that cannot start: Aborting set (with the reason when given),
  // the work finished as aborted.
  bool LoadRefused(TBLFailureKind Kind = blfkNone, std::string Text = std::string());
  // The dispatch's video road: open, frame Params' ImageIndex, close.
  bool LoadVideoFile(const std::string& FileName, TIOFileType FileType);
  bool LoadVideoFrame(video::TVideoReader* Reader, int32_t FrameIndex, TIOFileType FileType);

  // ---- PDF pages (pelmora_io_pdf_load.cpp)
  bool DoLoadPDF(vcl::TStream& Stream, const std::string& FileName, const std::string& Password, int32_t Width,
                 int32_t Height);
  bool LoadPDFViaPlugIn(vcl::TStream& Stream, const std::string& FileName, bool ParamsOnly,
                        const std::string& Password, int32_t Width, int32_t Height);
  // ---- Archive entries (pelmora_io_archive.cpp)
  bool DoLoadArchive(vcl::TStream* Stream, const std::string& FileName, bool ParamsOnly, const std::string& Password,
                     int32_t FileIndex);
  bool DoExtractArchive(vcl::TStream* Stream, const std::string& FileName, bool UseFullPath,
                        const std::string& Password, const std::string& DestFolder, int32_t Count,
                        std::span<const uint32_t> Indexes);
  // ---- PostScript and PDF saves (pelmora_io_pdf_save.cpp)
  void SavePS(vcl::TStream* Stream, const std::string& FileName);
  void SavePDF(vcl::TStream* Stream, const std::string& FileName);

  // ---- Save pattern (pelmora_io_save.cpp)
  // The format's writer on the stream it is given.
  using TFormatWriter = std::function<void(vcl::TStream& Stream, TProgressRec& Progress)>;
  struct TSaveFormat {
    TIOFileType FileType;
    bool OptimizeAlpha;
    // Pixel formats the writer takes as they are; any other is converted
    // to bl24RGB first. Empty: all.
    TBLPixelFormats Keep;
    // What the check of the bitmap converts to first. Empty: anything.
    TBLPixelFormats Allowed;
    // With the setting AutoSetBitDepth, the bit depth of Params follows the
    // pixel format written; raw pixels leave it alone.
    bool UpdateBitDepth = true;
  };
  // The save of one image, between StartWork and FinishWork: the check and
  // conversion of the bitmap, then the writer into Stream, or, without a
  // stream, into FileName, which is replaced only when the writer
  // succeeded.
  void SaveEngine(vcl::TStream* Stream, const std::string& FileName, const TSaveFormat& Format,
                  const TFormatWriter& Writer);
  // The writer with the 12-byte component header in front when
  // StreamHeaders is on. With OnlyOnSuccess the header is filled in only
  // when the writer succeeded.
  void WriteWithHeader(vcl::TStream& Stream, const char* Magic, bool OnlyOnSuccess,
                       const std::function<void()>& Write);
  // A change of an existing file made on a copy beside it, which replaces
  // the file only when Change succeeded (Aborting clear). Change's result
  // is returned; -1 when the copy could not be made.
  int32_t ChangeFileSafely(const std::string& FileName, const std::function<int32_t(const std::string&)>& Change);
  // The same for a stream: the change is made on a copy in memory, which
  // is written back only on success.
  int32_t ChangeStreamSafely(vcl::TStream& Stream, const std::function<int32_t(vcl::TStream&)>& Change);

  // Asynchronous work stays on this thread while it is set (LoadFromBuffer).
  std::atomic<vcl::TThreadID> fSyncThread{};
  int32_t SeekTarget(TBLIOSeekDestination Destination);

  std::unique_ptr<TIOParams> fParams;
  vcl::TBitmap* fBitmap = nullptr;
  TBLBitmap* fBLBitmap = nullptr;
  std::unique_ptr<TBLBitmap> fOwnedBitmap;
  TBLViewLink* fPelmoraView = nullptr;
  void* fPelmoraViewChangeHandle = nullptr;
  vcl::TImage* fTImage = nullptr;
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
  // Signalled under fAsyncThreadsCS whenever a thread leaves the queue.
  std::condition_variable_any fAsyncTurn;
  TBLDitherMethod fDefaultDitherMethod = blThreshold;
  TBLGIFFrameCaching fGIFFrameCaching = blfcAuto;
  bool fSeeking = false;
  // The last composed GIF frame of a file, kept to go on from (gif_compose.h).
  std::shared_ptr<TGIFFrameCache> fGifCache;
  // Every composed frame of one file, for the all-frames caching mode.
  std::shared_ptr<TBLMultiBitmap> fAllGifFrames;
  bool fParamsHeaderOnly = false;
  alignas(std::atomic_ref<bool>::required_alignment) bool fAborting = false;
  // Attached to fAborting, so that progress records over the flag carry it.
  TBLFailureRecord fFailure;
  TBLProgressEvent fOnIntProgress;
  TBLProgressEvent fOnProgress;
  TBLTask fProgressTask = bltUnknown;
  TNotifyEvent fOnFinishWork;
  // The last extracted archive entry and its key: the archive's name and
  // the entry index in decimal.
  std::unique_ptr<vcl::TMemoryStream> fCachedZipStream;
  std::string fCachedZipStreamFilename;
  // The archive file as it was when the entry was extracted (size,
  // modification time, inode): a file rewritten since does not match.
  std::string fCachedZipStreamFileStamp;
  int64_t fArchiveEntryBytesCap = 0;
  int64_t fArchiveExtractionBytesCap = 0;
  int32_t fArchiveExpansionRatio = 0;
  // The documents open between CreatePSFile/ClosePSFile and
  // CreatePDFFile/ClosePDFFile.
  std::unique_ptr<vcl::TStream> fPS_stream;
  std::unique_ptr<TPSDocumentHandle> fPS_handle;
  std::unique_ptr<vcl::TStream> fPDF_stream;
  std::unique_ptr<TBLPDFBuilder> fPDFBuilder;
  // The files open between OpenAVIFile/CloseAVIFile and
  // OpenMediaFile/CloseMediaFile, and their names.
  std::unique_ptr<video::TVideoReader> fAVIFile;
  std::unique_ptr<video::TVideoReader> fMediaFile;
  std::string fAVIFileName, fMediaFileName;
};

// Lossless JPEG rotation, flip and crop (pelmora_io_inject.cpp). Transform
// is a jt code of formats/codecs/jpeg_codec.h, CopyMarkers a jcopy option,
// CutRect the crop with inclusive right and bottom edges. The file form
// replaces the output only on success; the in-place form leaves a file
// without write permission alone unless IgnoreReadOnly, and puts the file
// back whole on failure.
bool JpegLosslessTransformStream(vcl::TStream& InStream, vcl::TStream& OutStream, int32_t Transform, bool ForceGray,
                                 int32_t CopyMarkers, TRect CutRect, bool UpdateEXIF);
bool JpegLosslessTransformFile(const std::string& InFileName, const std::string& OutFileName, int32_t Transform,
                               bool ForceGray, int32_t CopyMarkers, TRect CutRect, bool UpdateEXIF);
bool JpegLosslessTransformInPlace(const std::string& FileName, int32_t Transform, bool ForceGray, int32_t CopyMarkers,
                                  TRect CutRect, bool UpdateEXIF, bool IgnoreReadOnly);

}  // namespace bl
