// An ordered set of images (the pages of a document, the frames of an
// animation, any collection) whose pixels live in a TBLVirtualImageList, so
// that only the images in use are held in memory. Each image has a record
// (TBLImageInfo) and, with ParamsEnabled, its own TIOParams in a
// TIOMultiParams kept in step with every structural change.
//
// Images are addressed 0 .. Count-1. A caller checks an image out with
// GetTBLBitmap and hands it back with ReleaseBitmap, saying whether it
// changed. A record named "file::N" holds no pixels until they are first
// needed; then frame N of "file" is loaded.
//
// In virtual mode the container stores nothing: sizes, parameters and
// pixels come from OnGetVirtual on every request.
//
// One thread at a time; the image list below locks its own structures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/virtual_image_list.h"
#include "foundation/defs.h"
#include "foundation/dictionary.h"
#include "foundation/progress.h"
#include "io/file_formats.h"
#include "io/multi_params.h"
#include "params/image_params.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/objects.h"

namespace vcl {
class TStream;
class TStringList;
}  // namespace vcl

namespace bl {

class TBLCustomMultiBitmap;
class TPelmoraIO;
class TBLMultiBitmap;

enum TBLSourceType : uint8_t { blstDefault, blstFileIcon, blstFolderIcon, blstDeviceIcon, blstCustomImage };

enum TBLSaveSnapshotOption : uint8_t { blssoCompressed, blssoSaveIOParams };
using TBLSaveSnapshotOptions = vcl::TSet<TBLSaveSnapshotOption>;

// Effects of generated transition frames. Only pan-zoom is named by the
// container's rules; the cross-fade is the plain blend between two images.
enum TBLTransitionEffect : uint8_t { blttNone, blttCrossDissolve, blttPanZoom };

// How the frames of a transition advance: each frame's share of the way
// (its percentage p / 100 = t) becomes the progress shown, the cross-fade's
// weight of the second image or the pan-zoom's position between its two
// rectangles.
enum TBLTransitionTiming : uint8_t {
  bltmLinear,    // t: an even pace
  bltmEaseIn,    // t^2: starts slowly, then speeds up
  bltmEaseOut,   // 1 - (1 - t)^2: starts quickly, then slows down
  bltmEaseInOut  // 2t^2 up to half way, then 1 - 2(1 - t)^2: slow at both ends
};

// The settings of generated transitions beyond the effect itself. The
// defaults give the plain frames: an even pace and a smoothly resampled
// pan-zoom.
struct TBLTransitionParams {
  // Pan-zoom: True resamples the moving region with PanZoomFilter (rfNone
  // meaning the fast linear filter), so zoomed pixels blend into each
  // other; False takes the nearest pixel, which keeps pixels hard-edged
  // blocks when zooming in.
  bool PanZoomSmoothing = true;
  TBLTransitionTiming Timing = bltmLinear;
  TResampleFilter PanZoomFilter = rfNone;
};

using TBLImageNotifyEvent = std::function<void(vcl::TObject* Sender, int32_t idx)>;
// Width and Height are answered always; Image and Params only when given.
using TBLMBitmapGetVirtualEvent = std::function<void(vcl::TObject* Sender, int32_t idx, int32_t& Width,
                                                     int32_t& Height, TBLBitmap* Image, TIOParams* Params)>;

// What the container asks of a multi-image view that shows it (the view
// itself lives in the user interface).
class TBLMultiViewLink {
public:
  virtual ~TBLMultiViewLink() = default;
  // The view loads the pixels of image idx itself (thumbnails, sources).
  virtual void ObtainImageNow(int32_t idx) = 0;
  virtual void Update() = 0;
  // True while the view is being torn down: no more change reports then.
  virtual bool Destroying() const = 0;
  // One structural change, as the parameter list recorded it.
  virtual void ChangedEx(TBLUpdateParamsOp Operation, int32_t Idx, int32_t ParamEx) = 0;
  // The container the view shows (for assigning from a view).
  virtual TBLCustomMultiBitmap* MultiBitmap() = 0;
};

// One image's record.
class TBLImageInfo : public vcl::TObject {
public:
  explicit TBLImageInfo(vcl::TObject* AParent) : parent(AParent) {}
  TBLImageInfo(const TBLImageInfo&) = delete;
  TBLImageInfo& operator=(const TBLImageInfo&) = delete;
  ~TBLImageInfo() override = default;

  // Stream form: Int32 image index in Images (-1 none), [Int32 cache index
  // with SaveCache], Int32 Background, UTF-16 Filename, Int32 ID, Double
  // DTime, Int64 Tag, UTF-16 TopText, InfoText, BottomText, Byte Checked,
  // UTF-16 JSON of userDict (empty without one).
  void SaveToStream(vcl::TStream& Stream, bool SaveCache, TBLVirtualImageList* Images, TBLVirtualImageList* Caches);
  // Reads the form of StreamVersion (older versions lack fields or store
  // them differently). Image indexes outside the lists and counts beyond
  // what the stream holds raise EBLException "File stream is corrupt".
  static std::unique_ptr<TBLImageInfo> CreateFromStream(vcl::TObject* Parent, vcl::TStream& Stream,
                                                        int32_t StreamVersion, bool LoadCache,
                                                        TBLVirtualImageList* Images, TBLVirtualImageList* Caches);

  vcl::TObject* parent = nullptr;
  TBLVirtualImageRecord* image = nullptr;
  TBLVirtualImageRecord* cacheImage = nullptr;
  int32_t X = 0, Y = 0, row = 0, col = 0;
  TColor Background = 0xFFFFFF;
  std::string Filename;
  int32_t ID = -1;
  double DTime = 100.0;
  std::string TopText, BottomText, InfoText;
  TRect InternalRect{};
  int32_t Tag = 0;
  void* userPointer = nullptr;
  std::unique_ptr<TBLDictionary> userDict;
  TBLSourceType SourceType = blstDefault;
  bool Checked = false;
  vcl::TDateTime CreateDate = 0, EditDate = 0;
  int64_t FileSize = 0;
  int32_t FileTypeIndex = 0;
  std::string Hash;
  bool Filtered = false;
  int32_t ImageOriginalWidth = 0, ImageOriginalHeight = 0;
  bool OnDemand = false;
};

// "name::N" into name and N (0 when the text after "::" is no integer);
// without "::" the whole text and 0.
void SplitFileNameAndIndex(const std::string& Text, std::string& Name, int32_t& Index);

class TBLCustomMultiBitmap : public vcl::TObject {
public:
  TBLCustomMultiBitmap();
  explicit TBLCustomMultiBitmap(bool bCacheToDisk);
  ~TBLCustomMultiBitmap() override;
  TBLCustomMultiBitmap(const TBLCustomMultiBitmap&) = delete;
  TBLCustomMultiBitmap& operator=(const TBLCustomMultiBitmap&) = delete;

  // ---- Container properties
  int32_t Count() const;
  bool ParamsEnabled() const { return fParamsEnabled; }
  void SetParamsEnabled(bool Value) { fParamsEnabled = Value; }
  int32_t ImageCacheSize() const { return fImageCacheSize; }
  void SetImageCacheSize(int32_t Value);
  bool ImageCacheUseDisk() const { return fImageCacheUseDisk; }
  // A change empties the container.
  void SetImageCacheUseDisk(bool Value);
  // The images are held in memory while their bytes together fit the
  // settings' multi-image load budget (1 GiB when loads have no limit), so
  // that whatever a load may bring stays in memory; only images beyond it go
  // to the store (a temporary file with ImageCacheUseDisk). Read from the
  // settings when the image list is made and at every multi-image load.
  void RefreshImageMemoryBudget();
  static int64_t ImageMemoryBudgetOfSettings();
  int32_t LockUpdateCount() const { return fLockUpdate; }
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& Value) { fFilename = Value; }
  bool Modified() const { return fModified; }
  void SetModified(bool Value);
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value) { fBackground = Value; }
  TIOMultiParams& ParamsList() { return *fParamsList; }
  TBLVirtualImageList& ImageList() { return *fImageList; }
  const TBLImageNotifyEvent& OnChanged() const { return fOnChanged; }
  void SetOnChanged(TBLImageNotifyEvent Value) { fOnChanged = std::move(Value); }
  const TBLImageNotifyEvent& OnImageLoaded() const { return fOnImageLoaded; }
  void SetOnImageLoaded(TBLImageNotifyEvent Value) { fOnImageLoaded = std::move(Value); }
  const TBLProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TBLProgressEvent Value) { fOnProgress = std::move(Value); }
  // The multi-image view that shows the container (not owned).
  TBLMultiViewLink* OwnerView() const { return fOwnerView; }
  void SetOwnerView(TBLMultiViewLink* Value) { fOwnerView = Value; }

  // ---- Virtual mode
  bool IsVirtual() const { return fIsVirtual; }
  void SetIsVirtual(bool Value);
  int32_t VirtualCount() const { return fVirtualCount; }
  void SetVirtualCount(int32_t Value);
  const TBLMBitmapGetVirtualEvent& OnGetVirtual() const { return fOnGetVirtual; }
  void SetOnGetVirtual(TBLMBitmapGetVirtualEvent Value) { fOnGetVirtual = std::move(Value); }

  // ---- Records and per-image properties (an index out of range reads the
  // neutral value and writes nothing)
  // The record at idx; nullptr out of range. In virtual mode it is made on
  // first request.
  TBLImageInfo* ImageInfo(int32_t idx);
  int32_t ImageWidth(int32_t idx);
  int32_t ImageHeight(int32_t idx);
  // Both sides: the stored image's (loaded on demand), or what the virtual
  // handler answers; 0 x 0 for a bad index or a missing image.
  void StoredImageSize(int32_t idx, int32_t& Width, int32_t& Height);
  int32_t ImageOriginalWidth(int32_t idx);
  void SetImageOriginalWidth(int32_t idx, int32_t Value);
  int32_t ImageOriginalHeight(int32_t idx);
  void SetImageOriginalHeight(int32_t idx, int32_t Value);
  int32_t ImageBitCount(int32_t idx);
  TBLPixelFormat ImagePixelFormat(int32_t idx);
  // Lower-case hexadecimal MD5 of the pixels, computed once; empty in
  // virtual mode and for an image whose pixels cannot be had.
  std::string ImageHash(int32_t idx);
  int32_t ImageTag(int32_t idx);
  void SetImageTag(int32_t idx, int32_t Value);
  void* ImageUserPointer(int32_t idx);
  void SetImageUserPointer(int32_t idx, void* Value);
  std::string ImageFilename(int32_t idx);
  // ID becomes -1; a name with "::" marks the record to load on demand.
  void SetImageFilename(int32_t idx, const std::string& Value);
  TBLDictionary* ImageDictionary(int32_t idx);
  // The image's parameters (in virtual mode a scratch set filled by
  // OnGetVirtual); nullptr out of range.
  TIOParams* Params(int32_t idx);
  TColor ImageBackground(int32_t idx);
  void SetImageBackground(int32_t idx, TColor Value);
  // The parameters' delay when non-zero, else the record's DTime (ms).
  double ImageDelayTime(int32_t idx);
  void SetImageDelayTime(int32_t idx, double Value);

  // ---- Adding images. Append returns the new index, or -1 for the loads
  // that fail (the blank record is removed again then).
  int32_t AppendImage();
  int32_t AppendImage(TBLBitmap* Bitmap);
  int32_t AppendImage(TBLBitmap* Bitmap, const TRect& Rect);
  int32_t AppendImage(TBLCustomMultiBitmap* MBitmap);
  int32_t AppendImage(vcl::TBitmap* Bitmap);
  int32_t AppendImage(int32_t Width, int32_t Height, TBLPixelFormat PixelFormat);
  int32_t AppendImage(const std::string& FileName);
  int32_t AppendImage(const std::string& FileName, int32_t FrameIndex);
  int32_t AppendImage(vcl::TStream& Stream, TIOFileType FileFormat);
  int32_t AppendImage(const void* Buffer, int32_t BufferSize, bool IsResource, TIOFileType FileType);
  int32_t AppendImage(vcl::TGraphic* aGraphic);
  // Inserts at Idx (appends when Idx >= Count). The load overloads answer
  // success and keep the blank record on failure.
  void InsertImage(int32_t Idx);
  void InsertImage(int32_t Idx, TBLBitmap* Bitmap);
  void InsertImage(int32_t Idx, TBLBitmap* Bitmap, const TRect& Rect);
  void InsertImage(int32_t Idx, TBLCustomMultiBitmap* MBitmap);
  void InsertImage(int32_t Idx, vcl::TBitmap* Bitmap);
  void InsertImage(int32_t Idx, int32_t Width, int32_t Height, TBLPixelFormat PixelFormat);
  bool InsertImage(int32_t Idx, const std::string& FileName);
  bool InsertImage(int32_t Idx, const std::string& FileName, int32_t FrameIndex);
  bool InsertImage(int32_t Idx, vcl::TStream& Stream, TIOFileType FileFormat);
  bool InsertImage(int32_t Idx, const void* Buffer, int32_t BufferSize, bool IsResource, TIOFileType FileType);
  void InsertImage(int32_t Idx, vcl::TGraphic* aGraphic);

  // ---- Setting an image (ignored in virtual mode and out of range)
  void SetImage(int32_t idx, TBLBitmap* srcImage);
  void SetImage(int32_t idx, vcl::TBitmap* srcImage);
  // A new image of that size and format, white.
  void SetImage(int32_t idx, int32_t width, int32_t height, TBLPixelFormat PixelFormat);
  bool SetImage(int32_t idx, const std::string& FileName, TIOFileType FileFormat, int32_t SourceImageIndex);
  bool SetImage(int32_t idx, vcl::TStream& Stream, TIOFileType FileFormat, int32_t SourceImageIndex);
  // Loads from Stream when given, else from FileName; False in virtual
  // mode, out of range and on failure (the record is then unchanged).
  virtual bool LoadImage(int32_t idx, vcl::TStream* Stream, TIOFileType FileFormat, int32_t SourceImageIndex,
                         const std::string& FileName);

  // ---- Removing
  void DeleteImage(int32_t idx);
  void Clear();

  // ---- Pixels
  // Checks image idx out (loading it on demand); nullptr out of range or
  // without image. The bitmap stays valid until its release, also when the
  // image is deleted meanwhile.
  TBLBitmap* GetTBLBitmap(int32_t idx);
  void ReleaseBitmap(int32_t idx, bool SaveChanges);
  // Releases a checked-out bitmap by itself: the way to hand back one whose
  // image was deleted while it was out.
  void ReleaseBitmap(TBLBitmap* Bitmap, bool SaveChanges);
  // The same checkout as a run-time bitmap (the checked-out bitmap's pixels
  // move into it); handed back with ReleaseBitmap(idx, ...).
  vcl::TBitmap* GetBitmap(int32_t idx);
  // Raises "Index out of bounds (%d)" or "Bitmap is unavailable".
  void CopyToBLBitmap(int32_t idx, TBLBitmap& Bitmap);
  // Save one image; "Bitmap is unavailable" without pixels. True when saved.
  bool GetImageToFile(int32_t idx, const std::string& FileName, TIOParams* IOParams);
  bool GetImageToStream(int32_t idx, vcl::TStream& Stream, TIOFileType ImageFormat, TIOParams* IOParams);
  // A run-time bitmap of the image in a one-entry cache, drawn at Scale or
  // fitted into MaxW x MaxH; it stays the container's. nullptr without
  // pixels.
  vcl::TBitmap* GetAsTempBitmap(int32_t ImageIndex, int32_t ID, double Scale, int32_t MaxW, int32_t MaxH);
  // Image idx on the program's clipboard with the raw form and, on
  // request, PNG (TBLBitmap::CopyToClipboard); idx as for CopyToBLBitmap.
  bool CopyToClipboard(int32_t idx, bool IncludePNGFormat);

  // ---- Parameters
  void DuplicateCompressionInfo(bool IncludePDFInfo);

  // ---- Whole container through the multi-image dispatcher
  bool Read(const std::string& FileName, TIOParams* IOParams, bool OnDemand, bool bCheckUnknown);
  bool Read(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams);
  bool Read(const void* Buffer, int32_t BufferSize, TIOParams* IOParams, TIOFileType FileType);
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown, bool OnDemand);
  bool LoadFromStream(vcl::TStream& Stream, TIOFileType ImageFormat);
  bool LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType ImageFormat);
  bool Write(const std::string& FileName, TIOFileType FileType, TIOParams* IOParams);
  bool Write(const std::string& FileName, TIOParams* IOParams) { return Write(FileName, 0, IOParams); }
  bool Write(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams);
  bool SaveToFile(const std::string& FileName, TIOFileType ImageFormat) { return Write(FileName, ImageFormat, nullptr); }
  bool SaveToStream(vcl::TStream& Stream, TIOFileType ImageFormat) { return Write(Stream, ImageFormat, nullptr); }

  // ---- Snapshots (multi_bitmap_snapshot.cpp)
  void SaveSnapshot(vcl::TStream& Stream, TBLSaveSnapshotOptions Options);
  void SaveSnapshot(const std::string& FileName, TBLSaveSnapshotOptions Options);
  // False, the container untouched, in virtual mode and for another magic
  // or header; False, emptied, when the image list is refused; a short or
  // corrupt body raises.
  bool LoadSnapshot(vcl::TStream& Stream);
  bool LoadSnapshot(const std::string& FileName);

  // ---- Per-image transforms ("Bitmap is unavailable" without pixels)
  void Flip(int32_t idx, TFlipDir Dir);
  void Rotate(int32_t idx, double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor);
  void Resample(int32_t idx, double ScaleBy, TResampleFilter FilterType);
  void Resample(int32_t idx, int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType,
                bool MaintainAspectRatio, bool ShrinkOnly);
  void FlipAll(TFlipDir Dir);
  void RotateAll(double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor);
  void ResampleAll(double ScaleBy, TResampleFilter FilterType);
  void ResampleAll(int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType, bool MaintainAspectRatio,
                   bool ShrinkOnly);

  // ---- Hashes
  // First index whose hash equals Hash (any case); -1 for an empty Hash and
  // in virtual mode.
  int32_t IndexOf(const std::string& Hash);
  int32_t IndexOf(TBLBitmap* Bitmap);

  // ---- Updates
  void LockUpdate() { ++fLockUpdate; }
  void UnlockUpdate();
  void Update() { UpdateEx(true); }
  void UpdateEx(bool bFullUpdate);

protected:
  // Checks the image out, lets Save write it through a component carrying
  // IOParams (else the image's own parameters) and releases it.
  bool SaveImageWith(int32_t idx, TIOParams* IOParams, const std::function<void(TPelmoraIO&)>& Save);
  // Virtual-mode record on first access.
  virtual void EnsureImageInfo(int32_t idx);
  // Hooks for a subclass with its own image source.
  virtual bool HasImageSource() { return false; }
  virtual void GetImageFromSource(int32_t idx, TIOParams* Params, TBLBitmap*& Bitmap, int32_t ID);

  // Every content change: Modified, the image's hash cleared, OnChanged,
  // and the view's change report. Exceptions stay inside.
  void Changed(int32_t idx);
  // Loads a record named "file::N" (or with a source ID) that has no image
  // yet; failures leave it without image.
  void LoadOnDemand(int32_t idx);
  // The record at idx without virtual-mode creation; nullptr out of range.
  TBLImageInfo* Record(int32_t idx) const;
  bool ValidIndex(int32_t idx) const { return idx >= 0 && idx < Count(); }
  // The structural change for the parameter list (cleared in virtual mode).
  void UpdateParams(TBLUpdateParamsOp Op, int32_t Idx, int32_t ParamEx);
  // Takes ownership of a record inserted at Idx (appended past the end);
  // the actual index.
  int32_t InsertRecord(int32_t Idx, std::unique_ptr<TBLImageInfo> Info);
  void NewImageList();
  void DeleteRecordImage(TBLImageInfo& Info);
  // The checked-out bitmap of idx, or nullptr with "Bitmap is unavailable"
  // raised when Raise is set.
  TBLBitmap* CheckOut(int32_t idx, bool Raise);
  void SetEXIFCreateDate(TBLImageInfo& Info, TIOParams& Params);

  int32_t fImageCacheSize = 100;
  bool fImageCacheUseDisk = true;
  std::unique_ptr<TIOMultiParams> fParamsList;
  bool fParamsEnabled = true;
  int32_t fLockUpdate = 0;
  TBLImageNotifyEvent fOnChanged, fOnImageLoaded;
  bool fModified = false;
  std::string fFilename;
  TColor fBackground = vcl::clWindow;
  std::unique_ptr<TBLBitmap> fVirtualImage;
  std::unique_ptr<TIOParams> fVirtualParams;
  std::unique_ptr<vcl::TBitmap> fTempBitmap;
  int32_t fTempBitmapID = -1, fTempBitmapIndex = -1, fTempBitmapMaxW = 0, fTempBitmapMaxH = 0;
  double fTempBitmapScale = 0;
  TBLMultiViewLink* fOwnerView = nullptr;
  bool fUpdatePending = true;
  std::unique_ptr<TBLVirtualImageList> fImageList;
  // Lists replaced (Clear) while bitmaps of theirs were still checked out;
  // each goes when its last bitmap is released.
  std::vector<std::unique_ptr<TBLVirtualImageList>> fRetiredLists;
  std::vector<std::unique_ptr<TBLImageInfo>> fImageInfo;
  TBLProgressEvent fOnProgress;
  bool fIsVirtual = false;
  int32_t fVirtualCount = 0;
  TBLMBitmapGetVirtualEvent fOnGetVirtual;
};

// The concrete container with the collection operations
// (multi_bitmap_ops.cpp).
class TBLMultiBitmap : public TBLCustomMultiBitmap {
public:
  TBLMultiBitmap() = default;
  explicit TBLMultiBitmap(bool bCacheToDisk) : TBLCustomMultiBitmap(bCacheToDisk) {}
  // PageCount blank images of that size and format, filled with 0.
  TBLMultiBitmap(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat, int32_t PageCount);
  explicit TBLMultiBitmap(TBLCustomMultiBitmap* MBitmap);
  explicit TBLMultiBitmap(const std::string& FileName);

  // Sources: TBLBitmap, another container, a view link's container, the
  // run-time TImage, TPicture, TBitmap and other graphics; nullptr does
  // nothing; anything else raises "Invalid Source". ParamsEnabled is
  // CopyParams for the call only.
  void Assign(vcl::TObject* Source, bool CopyParams);
  void Assign(TBLMultiViewLink* Source, bool CopyParams);
  // Image idx into a container (which ends with that one image), a
  // TBLBitmap or a run-time bitmap or picture.
  void AssignTo(int32_t idx, vcl::TObject* Dest);

  // Raises "Not available for virtual multi-bitmaps" in virtual mode.
  void MoveImage(int32_t Index, int32_t Destination);
  // Indexes out of range raise the list's index error.
  void SwapImages(int32_t Index, int32_t Index2);

  // Pages whose dominant colour covers at least 1 - Tolerance of them, from
  // the start (or the end), only the leading run unless Complete.
  int32_t RemoveBlankPages(double Tolerance, bool Complete, bool LeftToRight);
  // Later images whose pixels equal an earlier one's. Images whose hash
  // cannot be had stay.
  int32_t RemoveDuplicates();
  // Same count and, image by image, the same size and hash.
  bool Equals(TBLCustomMultiBitmap* MBitmap);

  // Cells of cellWidth x cellHeight, row by row; edge cells keep the full
  // size (what lies outside the grid is 0). Sizes below 1 append nothing.
  int32_t AppendSplit(TBLBitmap* SourceGrid, int32_t cellWidth, int32_t cellHeight, int32_t maxCount);
  void SetImageRect(int32_t idx, vcl::TBitmap* srcImage, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  void SetImageRect(int32_t idx, TBLBitmap* srcImage, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

  // FrameCount generated frames inserted at Idx, before the image there.
  // iWidth x iHeight is the frame size (negative: the images' size).
  // Without Params: the default pace and smoothing, ResamplingFilter also
  // for the pan-zoom.
  void InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect, int32_t iWidth,
                              int32_t iHeight, TColor BackgroundColor, TResampleFilter ResamplingFilter);
  void InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect, int32_t iWidth,
                              int32_t iHeight, TColor BackgroundColor, TResampleFilter ResamplingFilter,
                              const TBLTransitionParams& Params);
  // Pan-zoom moves over the image before Idx from StartRect to EndRect
  // (empty rectangles: the whole image); the cross-fade blends the images
  // on either side (a blank of BackgroundColor at either end).
  void InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect, const TRect& StartRect,
                              const TRect& EndRect, bool RectMaintainAspectRatio, int32_t iWidth, int32_t iHeight,
                              bool bStretchSmall, TColor BackgroundColor, TResampleFilter ResamplingFilter);
  // Params made of ResamplingFilter (also the pan-zoom's), Smoothing and
  // Timing.
  void InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect, const TRect& StartRect,
                              const TRect& EndRect, bool RectMaintainAspectRatio, int32_t iWidth, int32_t iHeight,
                              bool bStretchSmall, TColor BackgroundColor, TResampleFilter ResamplingFilter,
                              bool Smoothing, TBLTransitionTiming Timing);
  // The full form: ResamplingFilter fits the cross-fade's images into the
  // frame; the pan-zoom draws with Params' filter and smoothing; both
  // advance by Params' timing.
  void InsertTransitionFrames(int32_t Idx, int32_t FrameCount, TBLTransitionEffect Effect, const TRect& StartRect,
                              const TRect& EndRect, bool RectMaintainAspectRatio, int32_t iWidth, int32_t iHeight,
                              bool bStretchSmall, TColor BackgroundColor, TResampleFilter ResamplingFilter,
                              const TBLTransitionParams& Params);

  // Each name after Directory (when not empty); names that do not load are
  // skipped.
  void FillFromList(const std::vector<std::string>& Files, const std::string& Directory);
  void FillFromList(const vcl::TStringList& ssFiles, const std::string& Directory);
  // Limit -1: no limit. ExcludeExtensions and FilterMask: comma-separated
  // extensions without dot.
  void FillFromDirectory(const std::string& Directory, int32_t Limit, bool AllowUnknownFormats,
                         const std::string& ExcludeExtensions, bool DetectFileFormat, const std::string& FilterMask,
                         bool bGetHiddenFiles);
};

}  // namespace bl
