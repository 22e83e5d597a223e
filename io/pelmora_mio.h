// The multi-image I/O component: loads every frame or page of a multi-image
// file (TIFF, GIF, icon, cursor, DCX, archives, any format with a frame
// counter) into a multi-image container, one image per frame with its own
// parameters, and writes a container (or the images selected in a view) as
// one multi-image file.
//
// It works on its own container, a foreign one, or the container of an
// attached multi-image view. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "foundation/progress.h"
#include "io/file_formats.h"
#include "io/multi_bitmap.h"
#include "io/mview_link.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"

namespace bl {

class TIOMultiParams;

class TPelmoraMIO : public vcl::TComponent {
public:
  explicit TPelmoraMIO(vcl::TComponent* AOwner = nullptr);
  // Bound to a foreign container (not owned).
  static std::unique_ptr<TPelmoraMIO> CreateFromBLMBitmap(TBLCustomMultiBitmap* MBitmap);
  ~TPelmoraMIO() override;
  TPelmoraMIO(const TPelmoraMIO&) = delete;
  TPelmoraMIO& operator=(const TPelmoraMIO&) = delete;

  // ---- Binding
  TBLMViewLink* AttachedMView() const { return fMView; }
  // nullptr gives the component a new container of its own.
  void SetAttachedMView(TBLMViewLink* Value);
  // The container in use: the view's, else the bound one.
  TBLCustomMultiBitmap* BLMBitmap() const;
  // Binds Value (not owned); an own container is freed.
  void SetBLMBitmap(TBLCustomMultiBitmap* Value);
  // As SetBLMBitmap; a non-null value detaches the view, nullptr while a
  // view is attached changes nothing.
  void SetAttachedBLMBitmap(TBLCustomMultiBitmap* Value);
  bool HasContainer() const { return BLMBitmap() != nullptr; }

  // ---- Settings and state
  bool Aborting() const { return fAborting; }
  // Clearing the flag drops the reason recorded before.
  void SetAborting(bool Value) {
    if (!Value) fFailure.Clear();
    fAborting = Value;
  }
  // Why the last load or save failed, as TPelmoraIO::LastFailure.
  TBLFailure LastFailure() const { return fAborting ? fFailure.Get() : TBLFailure{}; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool Value) { fAutoAdjustDPI = Value; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool Value) { fFilteredAdjustDPI = Value; }
  TBLDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TBLDitherMethod Value) { fDefaultDitherMethod = Value; }
  bool NativePixelFormat() const { return fNativePixelFormat; }
  void SetNativePixelFormat(bool Value) { fNativePixelFormat = Value; }
  bool AllowMalformedPages() const { return fAllowMalformedPages; }
  void SetAllowMalformedPages(bool Value) { fAllowMalformedPages = Value; }
  const std::string& LastFilename() const { return fLastFilename; }
  // Why the last load stopped, when it stopped for a reason of its own
  // rather than bad data (the load budget); empty otherwise.
  const std::string& AbortReason() const { return fAbortReason; }
  int64_t ZipProgressMax() const { return fZipProgressMax; }
  int32_t ProgressTask() const { return fProgressTask; }
  const TBLProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TBLProgressEvent Value) { fOnProgress = std::move(Value); }
  const TNotifyEvent& OnFinishWork() const { return fOnFinishWork; }
  void SetOnFinishWork(TNotifyEvent Value) { fOnFinishWork = std::move(Value); }

  // ---- Parameters of the images
  TIOMultiParams* ParamsList();
  TIOParams* Params(int32_t idx);
  TIOParams* GetParams(int32_t idx) { return Params(idx); }
  int32_t ParamsCount();
  void DuplicateCompressionInfo(bool IncludePDFInfo);

  // With a view: it repaints.
  void Update();
  // Reports 100 percent, calls OnFinishWork, progress task 0.
  virtual void FinishWork();

  // ---- Type predicates (for dialogs)
  static bool IsMultiImageReadType(TIOFileType FileType);
  static bool IsMultiImageWriteType(TIOFileType FileType);

  // ---- Loading (frames go in at InsertPosition)
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown = false);
  bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
  bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) {
    return LoadFromFile(FileName, FileFormat);
  }
  bool LoadFromFileAuto(const std::string& FileName);
  bool LoadFromStream(vcl::TStream& Stream, TIOFileType FileFormat = 0);
  bool LoadFromStreamFormat(vcl::TStream& Stream, TIOFileType FileFormat) { return LoadFromStream(Stream, FileFormat); }
  void LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format);
  bool LoadFromURL(const std::string& URL);
  // Names separated by "|", each trimmed.
  void LoadFromFiles(const std::string& FileName, bool AutoDetect, bool LoadWhenViewed);

  bool LoadFromFileTIFF(const std::string& FileName);
  bool LoadFromStreamTIFF(vcl::TStream& Stream);
  bool LoadFromFileGIF(const std::string& FileName);
  bool LoadFromStreamGIF(vcl::TStream& Stream);
  bool LoadFromFileICO(const std::string& FileName);
  bool LoadFromStreamICO(vcl::TStream& Stream);
  bool LoadFromFileCUR(const std::string& FileName);
  bool LoadFromStreamCUR(vcl::TStream& Stream);
  bool LoadFromFileDCX(const std::string& FileName);
  bool LoadFromStreamDCX(vcl::TStream& Stream);
  bool LoadFromFileDICOM(const std::string& FileName);
  bool LoadFromStreamDICOM(vcl::TStream& Stream);
  // Every page, fitted into Width x Height (-1: the page's own size at the
  // PDF viewer defaults' DPI).
  bool LoadFromFilePDF(const std::string& FileName, int32_t Width, int32_t Height, const std::string& Password);
  bool LoadFromStreamPDF(vcl::TStream& Stream, int32_t Width, int32_t Height, const std::string& Password);
  // Every frame of an AVI file, decoded one after the other, each its own
  // image with its parameters; a frame that cannot be decoded ends the
  // load (the frames before it stay), Aborting set.
  bool LoadFromFileAVI(const std::string& FileName);
  // Every image entry of a zip, tar or 7z archive; entries that are no image
  // (folders, texts) are passed over, an image that fails ends the load.
  bool LoadFromFileZIP(const std::string& FileName, const std::string& Password);
  bool LoadFromStreamZIP(vcl::TStream& Stream, const std::string& Password);

  // ---- Parameters of every frame, without pixels
  bool ParamsFromFile(const std::string& FileName, TIOFileType Format);
  bool ParamsFromFile(const std::string& FileName, bool bUseExtension);
  bool ParamsFromStream(vcl::TStream& Stream, TIOFileType Format);
  bool ParamsFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format);

  // ---- Saving (the outcome is Aborting). A file is written beside the
  // target and renamed over it on success: a failed save leaves the old
  // file whole, and nothing to save writes nothing.
  void SaveToFile(const std::string& FileName, TIOFileType FileFormat, bool SelectedOnly);
  void SaveToFile(const std::string& FileName, bool SelectedOnly = false) { SaveToFile(FileName, 0, SelectedOnly); }
  void SaveToStream(vcl::TStream& Stream, TIOFileType FileFormat, bool SelectedOnly = false);

  void SaveToFileTIFF(const std::string& FileName, bool SelectedOnly = false);
  void SaveToStreamTIFF(vcl::TStream& Stream, bool SelectedOnly = false);
  void SaveToFileGIF(const std::string& FileName, bool SelectedOnly = false);
  void SaveToStreamGIF(vcl::TStream& Stream, bool SelectedOnly = false);
  // At most 32 entries, from the first images.
  void SaveToFileICO(const std::string& FileName, bool SelectedOnly = false);
  void SaveToStreamICO(vcl::TStream& Stream, bool SelectedOnly = false);
  void SaveToFileDCX(const std::string& FileName, bool SelectedOnly = false);
  void SaveToStreamDCX(vcl::TStream& Stream, bool SelectedOnly = false);
  void SaveToFileDICOM(const std::string& FileName, bool SelectedOnly = false);
  void SaveToStreamDICOM(vcl::TStream& Stream, bool SelectedOnly = false);
  // One page per image. A stream save stopped half-way still ends the
  // document, with the pages written so far.
  void SaveToFilePS(const std::string& FileName, bool SelectedOnly = false);
  void SaveToStreamPS(vcl::TStream& Stream, bool SelectedOnly = false);
  // The document information comes from image 0's parameters, also when
  // only selected images are saved.
  void SaveToFilePDF(const std::string& FileName, bool SelectedOnly = false);
  void SaveToStreamPDF(vcl::TStream& Stream, bool SelectedOnly = false);
  // Motion JPEG in AVI, at the first image's delay. The images must share
  // one size: otherwise Aborting is set and nothing is written.
  void SaveToFileAVI(const std::string& FileName, bool SelectedOnly = false);

  // ---- Archive extraction into an existing folder. Entry names never lead
  // outside DestFolder. True when every asked entry was written.
  bool ExtractFromFileZIP(const std::string& FileName, int32_t FileIndex, const std::string& DestFolder,
                          bool UseFullPath, const std::string& Password);
  bool ExtractFromFileZIP(const std::string& FileName, const std::vector<uint32_t>& FileIndexes, int32_t Count,
                          const std::string& DestFolder, bool UseFullPath, const std::string& Password);
  bool ExtractFromFileZIP(const std::string& FileName, bool SelectedOnly, const std::string& DestFolder,
                          bool UseFullPath, const std::string& Password);
  bool ExtractFromStreamZIP(vcl::TStream& Stream, int32_t FileIndex, const std::string& DestFolder,
                            bool UseFullPath, const std::string& Password);
  bool ExtractFromStreamZIP(vcl::TStream& Stream, const std::vector<uint32_t>& FileIndexes, int32_t Count,
                            const std::string& DestFolder, bool UseFullPath, const std::string& Password);
  bool ExtractFromStreamZIP(vcl::TStream& Stream, bool SelectedOnly, const std::string& DestFolder,
                            bool UseFullPath, const std::string& Password);

  // Test seam: the byte caps of archive reads and extractions (never above
  // the archive layer's own constants) and the most bytes they may give per
  // byte read from the archive (0: the archive layer's default). An archive
  // inside the archive is read under the same limits.
  void SetArchiveLimits(int64_t EntryBytesInMemory, int64_t ExtractionBytes, int32_t ExpansionRatio = 0);

private:
  // The format table reaches the video road through it.
  friend struct TFormatTableAccess;
  // The type of a save that names none: the last file's, else the first
  // image's, and a TIFF when that cannot hold several images.
  TIOFileType LastResortWriteType();
  // ---- Frame operations (through the view when one is attached)
  int32_t InsertPosition();
  void InsertFrame(int32_t idx);
  void DeleteFrame(int32_t idx);
  void SetFrame(int32_t idx, TBLBitmap* Bitmap);
  void CopyFrame(int32_t idx, TBLBitmap& Bitmap);
  void FrameLoaded(int32_t idx);
  void LockViewPaint();
  void UnlockViewPaint();
  void SetProgressTask(int32_t Value);

  // The per-format frame readers of the common loop.
  enum TFrameFormat : uint8_t { ffTIFF, ffICO, ffCUR, ffDCX, ffDICOM };
  bool LoadFileWith(const std::string& FileName, bool (TPelmoraMIO::*Method)(vcl::TStream&));
  bool LoadFrames(vcl::TStream& Stream, TFrameFormat Format);
  void SaveDICOMFrames(vcl::TStream& Stream, const std::vector<int32_t>& Indexes, TProgressRec& P, TProgressRec& S);
  bool LoadArchive(vcl::TStream* Stream, const std::string& FileName, const std::string& Password);
  bool ParamsEngine(const std::string& FileName, vcl::TStream* Stream, TIOFileType Format);
  bool NotAvailable();
  // Fails a load of a pipe or device name, with the reason.
  bool PipeOrDeviceRefused();
  // A load's frames against the settings' multi-image load budget: True,
  // counting Image in (with ExtraBytes the frame's parameters hold beyond
  // the usual), while the load stays within it; False, with the reason
  // kept, once Image would pass it. BeginLoadBudget starts a load.
  void BeginLoadBudget();
  bool WithinLoadBudget(TBLBitmap& Image, int64_t ExtraBytes = 0);
  // The same question for Bytes before they are allocated, counting
  // nothing in.
  bool LoadBudgetAllows(int64_t Bytes);
  // One more image against the settings' image count of a load: True,
  // counting it in, while the load stays within it; False with the reason
  // once it would pass it. WithinLoadBudget asks it too.
  bool LoadCountAllows();
  // Every frame of a video file of type 15, 22 or 23 (pelmora_mio_video.cpp).
  bool LoadVideoFrames(const std::string& FileName, TIOFileType FileType);

  // ---- Saving
  enum TSaveFormat : uint8_t { sfTIFF, sfGIF, sfICO, sfDCX, sfDICOM, sfPS, sfPDF };
  void SaveFileWith(const std::string& FileName, bool SelectedOnly, TSaveFormat Format);
  void SaveFrames(vcl::TStream& Stream, bool SelectedOnly, TSaveFormat Format);
  // The container indexes to save, in order; indexes beyond the container
  // are left out.
  std::vector<int32_t> SaveIndexes(bool SelectedOnly);
  bool ExtractArchiveEntries(vcl::TStream* Stream, const std::string& FileName, const std::string& Password,
                             bool UseFullPath, const std::string& DestFolder, int32_t Count,
                             const std::vector<uint32_t>& Indexes);
  std::vector<uint32_t> SelectedEntryIndexes(bool SelectedOnly, int32_t& Count);

  TBLMViewLink* fMView = nullptr;
  TBLCustomMultiBitmap* fBLMBitmap = nullptr;
  std::unique_ptr<TBLMultiBitmap> fOwnBitmap;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  TBLDitherMethod fDefaultDitherMethod = blThreshold;
  bool fNativePixelFormat = false;
  std::string fLoadingFileName;
  std::string fLastFilename;
  bool fAllowMalformedPages = false;
  int64_t fZipProgressMax = 0;
  bool fAborting = false;
  // Attached to fAborting, so that progress records over the flag carry it.
  TBLFailureRecord fFailure;
  TBLProgressEvent fOnProgress;
  TNotifyEvent fOnFinishWork;
  int32_t fProgressTask = 0;
  int64_t fEntryBytesCap = 0;
  int64_t fExtractionBytesCap = 0;
  int32_t fExpansionRatio = 0;
  int64_t fLoadBytes = 0;
  int32_t fLoadImages = 0;
  std::string fAbortReason;
};

// The parameters of every frame of a file or stream into List (one entry
// per frame). What TPelmoraMIO's parameter reads and TIOMultiParams::Read
// run. False, with the frames read so far, at the first frame that cannot
// be read.
bool ReadMultiParams(TIOMultiParams& List, const std::string& FileName, vcl::TStream* Stream, TIOFileType Format);

}  // namespace bl
