/*
 * Keeps a list of images as records in fImageInfo, with their pixels in fImageList and their load
 * parameters in fParamsList under the same indexes. An edit changes the records first, then the
 * parameter list, then calls Changed, which passes the last parameter operation on to the view.
 * Pixels are loaded on first need and lent out as bitmaps that the caller must give back through
 * ReleaseBitmap. In virtual mode no pixels are stored: the slots start empty, and sizes, pixels
 * and parameters come from the fOnGetVirtual handler at each request. Whole files, streams and
 * buffers go through the multi-image dispatcher.
 */
#include "io/multi_bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <strings.h>

#include "foundation/files.h"
#include "foundation/geometry.h"
#include "foundation/settings.h"
#include "io/format_detection.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "io/url_download.h"
#include "platform/crypto/crypto.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// Does not return, so callers may use a pointer after the check that raises. Callers here pass 4
// together with an index that is out of range, and 5 where an image has no pixels to give.
[[noreturn]] void RaiseMessage(uint8_t Code, int32_t Arg = 999) {
  throw EBLException(ErrorCodeToMessage(Code, Arg));
}

const char* const kVirtualUnsupported = "Unsupported operation for virtual multi-bitmap";

// Where the container hands a whole file, stream or buffer to the
// multi-image dispatcher, bound to this container for the call.
struct TMultiImageDispatch {
  // Borrowed, not owned. The struct is created as a temporary for a single call, so it does not
  // outlive the container it refers to.
  TBLCustomMultiBitmap& Target;
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
    auto mio = TPelmoraMIO::CreateFromBLMBitmap(&Target);
    return mio->LoadFromFile(FileName, bCheckUnknown);
  }
  bool LoadFromStream(vcl::TStream& Stream, TIOFileType FileType) {
    auto mio = TPelmoraMIO::CreateFromBLMBitmap(&Target);
    return mio->LoadFromStream(Stream, FileType);
  }
  bool LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType FileType) {
    auto mio = TPelmoraMIO::CreateFromBLMBitmap(&Target);
    // The result of this call is not used; success is read from the abort flag afterwards. The two
    // save methods do the same, while the file and stream loads return the dispatcher's own
    // answer.
    mio->LoadFromBuffer(Buffer, BufferSize, FileType);
    return !mio->Aborting();
  }
  bool SaveToFile(const std::string& FileName, TIOFileType FileType) {
    auto mio = TPelmoraMIO::CreateFromBLMBitmap(&Target);
    mio->SaveToFile(FileName, FileType, false);
    return !mio->Aborting();
  }
  bool SaveToStream(vcl::TStream& Stream, TIOFileType FileType) {
    auto mio = TPelmoraMIO::CreateFromBLMBitmap(&Target);
    mio->SaveToStream(Stream, FileType, false);
    return !mio->Aborting();
  }
};

}  // namespace

// Cuts at the first "::": "a.tif::3" gives "a.tif" and 3, and "a.tif" gives the whole text and 0.
// The name is cut even when the part after the mark is not a usable number.
void SplitFileNameAndIndex(const std::string& Text, std::string& Name, int32_t& Index) {
  const size_t p = Text.find("::");
  Index = 0;
  if (p == std::string::npos) {
    Name = Text;
    return;
  }
  Name = Text.substr(0, p);
  const std::string rest = Text.substr(p + 2);
  if (rest.empty()) return;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure here.
  errno = 0;
  const long v = std::strtol(rest.c_str(), &end, 10);
  // The whole rest must be a number within 32 bits: "a.tif::3x" stops at the x and leaves the
  // index at 0. The explicit range test matters where long has 64 bits and strtol itself reports
  // no overflow.
  if (errno == 0 && end != nullptr && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX)
    Index = static_cast<int32_t>(v);
}

// ---- Construction -----------------------------------------------------------

TBLCustomMultiBitmap::TBLCustomMultiBitmap() : TBLCustomMultiBitmap(true) {}

TBLCustomMultiBitmap::TBLCustomMultiBitmap(bool bCacheToDisk)
    : fImageCacheUseDisk(bCacheToDisk), fParamsList(std::make_unique<TIOMultiParams>()) {
  // Reads the disk flag and the cache size, so it runs in the body, after the members have their
  // values.
  NewImageList();
}

// The records go before the list because they hold plain pointers to its entries. Retired lists
// are dropped here whatever their checkout count, so a borrowed bitmap must be released before the
// container dies.
TBLCustomMultiBitmap::~TBLCustomMultiBitmap() {
  fTempBitmap.reset();
  while (!fImageInfo.empty()) fImageInfo.pop_back();
  fImageList.reset();
  fRetiredLists.clear();
}

// Starts an empty pixel list with the current disk flag, budget and cache size. Callers empty the
// records first, since a record left behind would still point into the old list.
void TBLCustomMultiBitmap::NewImageList() {
  // Bitmaps still checked out of the old list belong to their callers until
  // released: the old list lives on until then.
  if (fImageList != nullptr && fImageList->CheckoutCount() > 0) fRetiredLists.push_back(std::move(fImageList));
  // Drops the lists whose last borrowed bitmap has come back. A list retired just above still has
  // a checkout and survives this pass.
  std::erase_if(fRetiredLists, [](const std::unique_ptr<TBLVirtualImageList>& L) { return L->CheckoutCount() == 0; });
  fImageList = std::make_unique<TBLVirtualImageList>("ILIST", fImageCacheUseDisk, ImageMemoryBudgetOfSettings());
  fImageList->SetMaxImagesInMemory(fImageCacheSize);
}

int64_t TBLCustomMultiBitmap::ImageMemoryBudgetOfSettings() {
  // Without a limit on loads the images still need a bound in memory: the
  // load budget's own default.
  constexpr int64_t kUnlimitedLoads = int64_t{1} << 30;
  TBLGlobalSettings* settings = BLGlobalSettings();
  // Without a settings object the budget counts as 0 and takes the same fallback as a setting of 0
  // or less, which is 1073741824.
  const int64_t budget = settings != nullptr ? settings->MultiImageLoadBudget() : 0;
  return budget > 0 ? budget : kUnlimitedLoads;
}

// Reaches the current list only. A list reads the settings when it is created, so a later change
// of the setting has no effect on it until this call.
void TBLCustomMultiBitmap::RefreshImageMemoryBudget() { fImageList->SetMemoryBudget(ImageMemoryBudgetOfSettings()); }

// ---- Container properties ---------------------------------------------------

int32_t TBLCustomMultiBitmap::Count() const { return static_cast<int32_t>(fImageInfo.size()); }

// The value is also kept in the container, because NewImageList has to hand it to every list made
// later.
void TBLCustomMultiBitmap::SetImageCacheSize(int32_t Value) {
  fImageCacheSize = Value;
  fImageList->SetMaxImagesInMemory(Value);
}

// The disk flag is given to a list at its construction, so a change needs a new list and drops all
// images. The flag must be set before Clear, which builds that list from it.
void TBLCustomMultiBitmap::SetImageCacheUseDisk(bool Value) {
  if (Value == fImageCacheUseDisk) return;
  fImageCacheUseDisk = Value;
  Clear();
}

// Setting true is a full change notice for the whole container: it drops the temporary bitmap and
// calls the listeners. Setting false just resets the flag and tells nobody.
void TBLCustomMultiBitmap::SetModified(bool Value) {
  if (Value)
    Changed(-1);
  else
    fModified = false;
}

// Switching in either direction loses the current records. The flag changes before SetVirtualCount
// runs, because that method only stores the number while the container is not virtual.
void TBLCustomMultiBitmap::SetIsVirtual(bool Value) {
  if (Value == fIsVirtual) return;
  fIsVirtual = Value;
  if (Value) {
    SetVirtualCount(fVirtualCount);
  } else {
    // The slots of virtual mode hold no images: a real container starts
    // empty.
    fImageInfo.clear();
    fParamsList->UpdateEx(blpuClear, 0, 0);
  }
}

// On a real container this just remembers the count for a later switch to virtual mode. Negative
// values become 0. On a virtual one the slots are rebuilt, so tags, names and other data set on
// them are lost.
void TBLCustomMultiBitmap::SetVirtualCount(int32_t Value) {
  fVirtualCount = std::max(Value, 0);
  if (!fIsVirtual) return;
  while (!fImageInfo.empty()) fImageInfo.pop_back();
  NewImageList();
  // The slots are null pointers. EnsureImageInfo fills one when it is first asked for, so a large
  // virtual count costs little until its images are used.
  fImageInfo.resize(static_cast<size_t>(fVirtualCount));
  fParamsList->UpdateEx(blpuClear, 0, 0);
  fTempBitmap.reset();
  if (fOwnerView != nullptr) fOwnerView->Update();
}

// ---- Records ----------------------------------------------------------------

TBLImageInfo* TBLCustomMultiBitmap::Record(int32_t idx) const {
  // Null means either an index out of range or a virtual slot that has no record yet. Use
  // ImageInfo where the record should be created.
  if (idx < 0 || idx >= Count()) return nullptr;
  return fImageInfo[static_cast<size_t>(idx)].get();
}

// Does nothing on a real container, where InsertImage puts the record in place together with the
// slot.
void TBLCustomMultiBitmap::EnsureImageInfo(int32_t idx) {
  if (!fIsVirtual || !ValidIndex(idx) || fImageInfo[static_cast<size_t>(idx)] != nullptr) return;
  auto info = std::make_unique<TBLImageInfo>(this);
  info->Background = fBackground;
  fImageInfo[static_cast<size_t>(idx)] = std::move(info);
}

// The accessor for per-image properties: it fills a virtual slot on demand, so even reading a
// property can create its record.
TBLImageInfo* TBLCustomMultiBitmap::ImageInfo(int32_t idx) {
  EnsureImageInfo(idx);
  return Record(idx);
}

// The default source delivers nothing, which LoadOnDemand treats as a failed load. A source that
// does set Bitmap gives it away: LoadOnDemand deletes it when done, so it must come from new.
void TBLCustomMultiBitmap::GetImageFromSource(int32_t idx, TIOParams* Params, TBLBitmap*& Bitmap, int32_t ID) {
  (void)idx, (void)Params, (void)ID;
  Bitmap = nullptr;
}

// Keeps the parameter list in step with the records. A virtual container stores no parameters per
// image, so there any operation just empties the list.
void TBLCustomMultiBitmap::UpdateParams(TBLUpdateParamsOp Op, int32_t Idx, int32_t ParamEx) {
  if (fIsVirtual)
    fParamsList->UpdateEx(blpuClear, 0, 0);
  else
    fParamsList->UpdateEx(Op, Idx, ParamEx);
}

// Returns where the record really went, which callers must use from then on: with 3 records, an
// Idx of 10 appends and returns 3. A negative index raises.
int32_t TBLCustomMultiBitmap::InsertRecord(int32_t Idx, std::unique_ptr<TBLImageInfo> Info) {
  if (Idx < 0) RaiseMessage(4, Idx);
  if (Idx >= Count()) {
    fImageInfo.push_back(std::move(Info));
    return Count() - 1;
  }
  fImageInfo.insert(fImageInfo.begin() + Idx, std::move(Info));
  return Idx;
}

// Removes the pixels but keeps the record with its name, tag and dictionary. The hash goes too, as
// it described the old pixels.
void TBLCustomMultiBitmap::DeleteRecordImage(TBLImageInfo& Info) {
  if (Info.image != nullptr) fImageList->Delete(Info.image);
  Info.image = nullptr;
  Info.Hash.clear();
}

// A date of 0 or less counts as absent and leaves the record's CreateDate as it was.
void TBLCustomMultiBitmap::SetEXIFCreateDate(TBLImageInfo& Info, TIOParams& P) {
  if (!BLGlobalSettings()->UseEXIFDateTime()) return;
  const vcl::TDateTime d = P.EXIF_DateTimeOriginal2();
  if (d > 0) Info.CreateDate = d;
}

// Call this last, after the records and parameters are updated. An idx of -1 stands for the whole
// container; it clears no cached hash, because Record finds nothing for it, so a caller that needs
// that must clear the hashes itself.
void TBLCustomMultiBitmap::Changed(int32_t idx) {
  try {
    fModified = true;
    if (TBLImageInfo* info = Record(idx)) info->Hash.clear();
    // The temporary bitmap shows a single image, so a change to another image leaves it valid.
    if (idx < 0 || idx == fTempBitmapIndex) fTempBitmap.reset();
    if (fOnChanged) fOnChanged(this, idx);
    if (fOwnerView != nullptr && !fOwnerView->Destroying()) {
      TBLUpdateParamsOp op = blpuNone;
      int32_t i = 0, extra = 0;
      // Fetches the operation that UpdateParams recorded just before. If Changed ran ahead of
      // UpdateParams, the view would be told about an earlier operation or none.
      fParamsList->GetLastOperation(op, i, extra, true);
      if (op != blpuNone) fOwnerView->ChangedEx(op, i, extra);
    }
  } catch (...) {
    // A listener's failure must not undo or interrupt the change itself.
  }
}

// ---- Per-image properties ---------------------------------------------------

void TBLCustomMultiBitmap::LoadOnDemand(int32_t idx) {
  // Failures are swallowed, so callers must test the record's image afterwards instead of trusting
  // the call. Virtual containers and images that already have pixels return at once.
  if (fIsVirtual) return;
  TBLImageInfo* info = Record(idx);
  if (info == nullptr || info->image != nullptr) return;
  try {
    // With a view attached, the view does the loading. The record may still have no image when
    // this returns.
    if (fOwnerView != nullptr) {
      fOwnerView->ObtainImageNow(idx);
      return;
    }
    std::unique_ptr<TBLBitmap> owned;
    TIOParams* loadedParams = nullptr;
    // Declared after the bitmap it draws into, so it is destroyed first. It must also stay alive
    // to the end, since loadedParams points into it.
    std::unique_ptr<TPelmoraIO> io;
    TColor background = info->Background;
    // There are two ways to load: by file name when the image has no ID or the container has no
    // source, otherwise through GetImageFromSource with the ID.
    if (info->ID < 0 || !HasImageSource()) {
      if (info->Filename.empty()) return;
      std::string name;
      int32_t frame = 0;
      if (!SplitFrameName(info->Filename, name, frame)) {
        name = info->Filename;
        frame = 0;
      }
      info->Filename = name;
      owned = std::make_unique<TBLBitmap>();
      io = TPelmoraIO::CreateFromBitmap(owned.get());
      io->SetBackground(info->Background);
      // The frame has been split off the name, so it reaches the reader as the image index. A name
      // without a frame loads with index 0.
      io->Params().SetImageIndex(frame);
      io->LoadFromFileAuto(name);
      // Both sides must be below 2 for the result to count as nothing: a 1 x 1 bitmap is rejected,
      // a 1 x 5 one is kept.
      if (io->Aborting() || (owned->Width() < 2 && owned->Height() < 2)) RaiseMessage(0);
      loadedParams = &io->Params();
      background = io->Background();
    } else {
      TBLBitmap* fromSource = nullptr;
      auto p = std::make_unique<TIOParams>();
      GetImageFromSource(idx, fParamsEnabled ? p.get() : nullptr, fromSource, info->ID);
      if (fromSource == nullptr) RaiseMessage(0);
      // Taken over right away, so the bitmap is freed even if one of the next steps raises.
      owned.reset(fromSource);
      if (fParamsEnabled) fParamsList->GetParams(idx)->Assign(p.get());
      TBLVirtualImageRecord* rec = fImageList->AddBLBitmapNoMap(*owned);
      if (rec == nullptr) RaiseMessage(0);
      info->image = rec;
      info->ImageOriginalWidth = owned->Width();
      info->ImageOriginalHeight = owned->Height();
      SetEXIFCreateDate(*info, *p);
      return;
    }
    TBLVirtualImageRecord* rec = fImageList->AddBLBitmapNoMap(*owned);
    if (rec == nullptr) RaiseMessage(0);
    if (fParamsEnabled) fParamsList->GetParams(idx)->Assign(loadedParams);
    info->Background = background;
    info->SourceType = blstDefault;
    info->image = rec;
    info->OnDemand = false;
    info->ImageOriginalWidth = owned->Width();
    info->ImageOriginalHeight = owned->Height();
    SetEXIFCreateDate(*info, *loadedParams);
  } catch (...) {
    // The record simply stays without image.
  }
}

// On a real container this may decode a file, because the size is known only once the pixels are
// there. Both results stay 0 for a bad index or a load that fails.
void TBLCustomMultiBitmap::StoredImageSize(int32_t idx, int32_t& Width, int32_t& Height) {
  Width = 0;
  Height = 0;
  if (!ValidIndex(idx)) return;
  if (fIsVirtual) {
    // Bitmap and parameters are passed as null to ask for the size alone, so the handler has to
    // test both pointers before filling them.
    if (fOnGetVirtual) fOnGetVirtual(this, idx, Width, Height, nullptr, nullptr);
    return;
  }
  LoadOnDemand(idx);
  TBLImageInfo* info = Record(idx);
  if (info == nullptr || info->image == nullptr) return;
  Width = fImageList->GetImageWidth(info->image);
  Height = fImageList->GetImageHeight(info->image);
}

// Width and height are fetched as a pair each time. On a virtual container, asking for one and
// then the other calls the handler twice.
int32_t TBLCustomMultiBitmap::ImageWidth(int32_t idx) {
  int32_t w, h;
  StoredImageSize(idx, w, h);
  return w;
}

int32_t TBLCustomMultiBitmap::ImageHeight(int32_t idx) {
  int32_t w, h;
  StoredImageSize(idx, w, h);
  return h;
}

// A stored 0 means the original size was not set, and the current width is given instead, which
// may load the image. A bad index gives 0.
int32_t TBLCustomMultiBitmap::ImageOriginalWidth(int32_t idx) {
  TBLImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return 0;
  return info->ImageOriginalWidth != 0 ? info->ImageOriginalWidth : ImageWidth(idx);
}

// Stores the value without a change notice, unlike the setters for background and delay time,
// which call Changed.
void TBLCustomMultiBitmap::SetImageOriginalWidth(int32_t idx, int32_t Value) {
  if (TBLImageInfo* info = ImageInfo(idx)) info->ImageOriginalWidth = Value;
}

int32_t TBLCustomMultiBitmap::ImageOriginalHeight(int32_t idx) {
  TBLImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return 0;
  return info->ImageOriginalHeight != 0 ? info->ImageOriginalHeight : ImageHeight(idx);
}

void TBLCustomMultiBitmap::SetImageOriginalHeight(int32_t idx, int32_t Value) {
  if (TBLImageInfo* info = ImageInfo(idx)) info->ImageOriginalHeight = Value;
}

// Gives 0 on a virtual container, where there is no stored image to ask, and also when the load
// fails.
int32_t TBLCustomMultiBitmap::ImageBitCount(int32_t idx) {
  if (fIsVirtual || !ValidIndex(idx)) return 0;
  LoadOnDemand(idx);
  TBLImageInfo* info = Record(idx);
  return info != nullptr && info->image != nullptr ? fImageList->GetImageBitCount(info->image) : 0;
}

TBLPixelFormat TBLCustomMultiBitmap::ImagePixelFormat(int32_t idx) {
  if (fIsVirtual || !ValidIndex(idx)) return blNull;
  LoadOnDemand(idx);
  TBLImageInfo* info = Record(idx);
  return info != nullptr && info->image != nullptr ? fImageList->GetImagePixelFormat(info->image) : blNull;
}

// The MD5 text is computed once and kept in the record until Changed or DeleteRecordImage clears
// it. The first call may load the image.
std::string TBLCustomMultiBitmap::ImageHash(int32_t idx) {
  if (fIsVirtual || !ValidIndex(idx)) return {};
  TBLImageInfo* info = Record(idx);
  if (!info->Hash.empty()) return info->Hash;
  TBLBitmap* bmp = CheckOut(idx, false);
  // No pixels, no hash: an empty text rather than an error, so that a
  // failed on-demand load never counts as a duplicate of anything.
  if (bmp == nullptr) return {};
  std::string hash;
  try {
    bmp->GetHash(static_cast<int32_t>(crypto::CALG_MD5), 0, hash, true);
  } catch (...) {
    // The bitmap has to go back on this path too, or it would stay checked out and keep its list
    // alive after a Clear.
    fImageList->ReleaseBitmap(bmp, false);
    throw;
  }
  fImageList->ReleaseBitmap(bmp, false);
  info->Hash = hash;
  return hash;
}

// Gives -1 for a bad index, so a tag of -1 cannot be told apart from a missing image.
int32_t TBLCustomMultiBitmap::ImageTag(int32_t idx) {
  TBLImageInfo* info = ImageInfo(idx);
  return info != nullptr ? info->Tag : -1;
}

void TBLCustomMultiBitmap::SetImageTag(int32_t idx, int32_t Value) {
  if (TBLImageInfo* info = ImageInfo(idx)) info->Tag = Value;
}

void* TBLCustomMultiBitmap::ImageUserPointer(int32_t idx) {
  TBLImageInfo* info = ImageInfo(idx);
  return info != nullptr ? info->userPointer : nullptr;
}

void TBLCustomMultiBitmap::SetImageUserPointer(int32_t idx, void* Value) {
  if (TBLImageInfo* info = ImageInfo(idx)) info->userPointer = Value;
}

std::string TBLCustomMultiBitmap::ImageFilename(int32_t idx) {
  TBLImageInfo* info = ImageInfo(idx);
  return info != nullptr ? info->Filename : std::string();
}

// Resetting the ID makes LoadOnDemand use this name even when the container has an image source. A
// name such as "scan.tif::2" also marks the image as one to be loaded on demand.
void TBLCustomMultiBitmap::SetImageFilename(int32_t idx, const std::string& Value) {
  TBLImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return;
  info->Filename = Value;
  info->ID = -1;
  if (Value.find("::") != std::string::npos) info->OnDemand = true;
}

// Created at the first request and owned by the record, so the pointer ends with the image.
// Copying code tests userDict directly to avoid creating an empty one.
TBLDictionary* TBLCustomMultiBitmap::ImageDictionary(int32_t idx) {
  TBLImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return nullptr;
  if (info->userDict == nullptr) info->userDict = std::make_unique<TBLDictionary>();
  return info->userDict.get();
}

TIOParams* TBLCustomMultiBitmap::Params(int32_t idx) {
  if (!ValidIndex(idx)) return nullptr;
  if (fIsVirtual) {
    // Replaced at each call, so on a virtual container a pointer from an earlier call is no longer
    // valid, even one for another index.
    fVirtualParams = std::make_unique<TIOParams>();
    int32_t w = 0, h = 0;
    if (fOnGetVirtual) fOnGetVirtual(this, idx, w, h, nullptr, fVirtualParams.get());
    return fVirtualParams.get();
  }
  // The parameter list may be shorter than the records; it is extended before the lookup so that
  // the index exists.
  if (fParamsList->Count() < Count()) fParamsList->Allocate(Count());
  return fParamsList->GetParams(idx);
}

TColor TBLCustomMultiBitmap::ImageBackground(int32_t idx) {
  TBLImageInfo* info = ImageInfo(idx);
  return info != nullptr ? info->Background : 0;
}

void TBLCustomMultiBitmap::SetImageBackground(int32_t idx, TColor Value) {
  TBLImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return;
  info->Background = Value;
  Changed(idx);
}

// A delay in the image's parameters wins over the one in the record unless it is 0. After setting
// 99.6 this returns 100, the rounded value; after setting 0.4 the parameters hold 0 and the
// record's 0.4 is returned.
double TBLCustomMultiBitmap::ImageDelayTime(int32_t idx) {
  TBLImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return 0;
  if (!fIsVirtual) {
    const int32_t d = Params(idx)->ImageDelayTime();
    if (d != 0) return d;
  }
  return info->DTime;
}

void TBLCustomMultiBitmap::SetImageDelayTime(int32_t idx, double Value) {
  TBLImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return;
  info->DTime = Value;
  if (!fIsVirtual) Params(idx)->SetImageDelayTime(static_cast<int32_t>(vcl::Round(Value)));
  Changed(idx);
}

// ---- Adding -----------------------------------------------------------------

int32_t TBLCustomMultiBitmap::AppendImage() {
  const int32_t idx = Count();
  InsertImage(idx);
  return idx;
}

int32_t TBLCustomMultiBitmap::AppendImage(TBLBitmap* Bitmap) {
  const int32_t idx = Count();
  InsertImage(idx, Bitmap);
  return idx;
}

int32_t TBLCustomMultiBitmap::AppendImage(TBLBitmap* Bitmap, const TRect& Rect) {
  const int32_t idx = Count();
  InsertImage(idx, Bitmap, Rect);
  return idx;
}

int32_t TBLCustomMultiBitmap::AppendImage(TBLCustomMultiBitmap* MBitmap) {
  const int32_t idx = Count();
  InsertImage(idx, MBitmap);
  return idx;
}

int32_t TBLCustomMultiBitmap::AppendImage(vcl::TBitmap* Bitmap) {
  const int32_t idx = Count();
  InsertImage(idx, Bitmap);
  return idx;
}

int32_t TBLCustomMultiBitmap::AppendImage(int32_t Width, int32_t Height, TBLPixelFormat PixelFormat) {
  const int32_t idx = Count();
  InsertImage(idx, Width, Height, PixelFormat);
  return idx;
}

int32_t TBLCustomMultiBitmap::AppendImage(const std::string& FileName) {
  if (fIsVirtual) return -1;
  const int32_t idx = Count();
  if (InsertImage(idx, FileName)) return idx;
  // A failed load leaves the empty record that InsertImage added, so it is removed here and the
  // count is as before.
  DeleteImage(idx);
  return -1;
}

// The frame travels inside the name: "a.tif" and 2 become "a.tif::2", which is also what the image
// keeps as its Filename.
int32_t TBLCustomMultiBitmap::AppendImage(const std::string& FileName, int32_t FrameIndex) {
  return AppendImage(FileName + "::" + std::to_string(FrameIndex));
}

int32_t TBLCustomMultiBitmap::AppendImage(vcl::TStream& Stream, TIOFileType FileFormat) {
  if (fIsVirtual) return -1;
  const int32_t idx = Count();
  if (InsertImage(idx, Stream, FileFormat)) return idx;
  DeleteImage(idx);
  return -1;
}

int32_t TBLCustomMultiBitmap::AppendImage(const void* Buffer, int32_t BufferSize, bool IsResource,
                                          TIOFileType FileType) {
  const int32_t idx = Count();
  // No clean-up is needed on failure, because the buffer is decoded before a record is added.
  return InsertImage(idx, Buffer, BufferSize, IsResource, FileType) ? idx : -1;
}

int32_t TBLCustomMultiBitmap::AppendImage(vcl::TGraphic* aGraphic) {
  const int32_t idx = Count();
  InsertImage(idx, aGraphic);
  return idx;
}

// Adds a record without pixels. On a virtual container the count grows by one, Idx is ignored and
// all slots are rebuilt.
void TBLCustomMultiBitmap::InsertImage(int32_t Idx) {
  if (fIsVirtual) {
    SetVirtualCount(fVirtualCount + 1);
    return;
  }
  auto info = std::make_unique<TBLImageInfo>(this);
  info->Background = fBackground;
  const int32_t actual = InsertRecord(Idx, std::move(info));
  // Uses the index the record really got. Passing Idx would put the parameters out of step when it
  // lies past the end.
  UpdateParams(blpuInsert, actual, 0);
  Changed(-1);
}

void TBLCustomMultiBitmap::InsertImage(int32_t Idx, TBLBitmap* Bitmap) {
  if (fIsVirtual) return;
  // An index out of range is moved to the nearest end here, so -1 inserts at the front, whereas
  // the plain InsertImage above raises for it.
  const int32_t at = std::clamp(Idx, 0, Count());
  InsertImage(at);
  SetImage(at, Bitmap);
  // SetImage stores pixels and sizes but no parameters, so they are copied separately, and only if
  // both sides have them enabled. With a null Bitmap the new record simply stays empty.
  if (Bitmap != nullptr && fParamsEnabled && Bitmap->ParamsEnabled()) Params(at)->Assign(&Bitmap->Params());
}

void TBLCustomMultiBitmap::InsertImage(int32_t Idx, TBLBitmap* Bitmap, const TRect& Rect) {
  if (fIsVirtual) return;
  TBLBitmap part(Bitmap, Rect);
  InsertImage(Idx, &part);
}

void TBLCustomMultiBitmap::InsertImage(int32_t Idx, TBLCustomMultiBitmap* MBitmap) {
  if (fIsVirtual || MBitmap == nullptr) return;
  // Read once before the loop: when a container is inserted into itself, its count grows with
  // every step and the loop would not end.
  const int32_t n = MBitmap->Count();
  const int32_t at = std::clamp(Idx, 0, Count());
  for (int32_t j = 0; j < n; ++j) {
    // Inserting a container into itself shifts the images after At.
    const int32_t src = (MBitmap == this && j >= at) ? j + j : j;
    // Null for an image that cannot be loaded. It still gets an empty record, so the positions at
    // + j stay right. For [A, B] inserted into itself at 1, the sources are 0 and then 2, giving
    // [A, A, B, B].
    TBLBitmap* bmp = MBitmap->GetTBLBitmap(src);
    try {
      InsertImage(at + j, bmp);
      // The insertion has just moved a source at or after the new place up by one, so its record
      // is looked up there. In the example, B was read at 2 and its record is now at 3.
      if (TBLImageInfo* from = MBitmap->Record(MBitmap == this && src >= at + j ? src + 1 : src)) {
        if (from->userDict != nullptr) {
          auto dict = std::make_unique<TBLDictionary>();
          dict->Assign(from->userDict.get());
          Record(at + j)->userDict = std::move(dict);
        }
      }
    } catch (...) {
      if (bmp != nullptr) MBitmap->ReleaseBitmap(bmp, false);
      throw;
    }
    // Given back by pointer, not by index, because the index may have moved during the insertion.
    if (bmp != nullptr) MBitmap->ReleaseBitmap(bmp, false);
  }
}

void TBLCustomMultiBitmap::InsertImage(int32_t Idx, vcl::TBitmap* Bitmap) {
  if (fIsVirtual) return;
  const int32_t at = std::clamp(Idx, 0, Count());
  InsertImage(at);
  SetImage(at, Bitmap);
}

void TBLCustomMultiBitmap::InsertImage(int32_t Idx, int32_t Width, int32_t Height, TBLPixelFormat PixelFormat) {
  if (fIsVirtual) return;
  const int32_t at = std::clamp(Idx, 0, Count());
  InsertImage(at);
  // Passes 0 where the SetImage overload with a width and height passes 0xFFFFFF, so the two do
  // not give the same blank image.
  TBLBitmap bmp(Width, Height, PixelFormat, 0, 255);
  SetImage(at, &bmp);
}

bool TBLCustomMultiBitmap::InsertImage(int32_t Idx, const std::string& FileName) {
  if (fIsVirtual) return false;
  const int32_t at = std::clamp(Idx, 0, Count());
  InsertImage(at);
  // On failure the empty record stays in the list; the caller has to remove it, as AppendImage
  // does.
  if (!SetImage(at, FileName, 0, 0)) return false;
  // LoadImage keeps no name for a downloaded address, so the full text is stored here for both
  // kinds of name.
  SetImageFilename(at, FileName);
  return true;
}

bool TBLCustomMultiBitmap::InsertImage(int32_t Idx, const std::string& FileName, int32_t FrameIndex) {
  return InsertImage(Idx, FileName + "::" + std::to_string(FrameIndex));
}

bool TBLCustomMultiBitmap::InsertImage(int32_t Idx, vcl::TStream& Stream, TIOFileType FileFormat) {
  if (fIsVirtual) return false;
  const int32_t at = std::clamp(Idx, 0, Count());
  InsertImage(at);
  return SetImage(at, Stream, FileFormat, 0);
}

bool TBLCustomMultiBitmap::InsertImage(int32_t Idx, const void* Buffer, int32_t BufferSize, bool IsResource,
                                       TIOFileType FileType) {
  if (fIsVirtual) return false;
  TBLBitmap bmp;
  // With parameters enabled on the temporary bitmap, InsertImage copies what the reader found into
  // the container's list.
  bmp.SetParamsEnabled(true);
  bmp.Params().SetIsResource(IsResource);
  bool ok = false;
  try {
    ok = bmp.Read(Buffer, BufferSize, FileType, nullptr) && !bmp.IsEmpty();
  } catch (...) {
    // A decoder's exception becomes a plain false, the same answer as for a buffer that gives no
    // pixels.
    ok = false;
  }
  if (!ok) return false;
  InsertImage(Idx, &bmp);
  return true;
}

void TBLCustomMultiBitmap::InsertImage(int32_t Idx, vcl::TGraphic* aGraphic) {
  if (fIsVirtual) return;
  TBLBitmap bmp;
  CopyTGraphicToBitmap(aGraphic, &bmp, 0, false, 0);
  InsertImage(Idx, &bmp);
}

// ---- Setting ------------------------------------------------------------------

void TBLCustomMultiBitmap::SetImage(int32_t idx, TBLBitmap* srcImage) {
  if (fIsVirtual || srcImage == nullptr || !ValidIndex(idx)) return;
  EnsureImageInfo(idx);
  TBLImageInfo* info = Record(idx);
  // The new image is stored before the old one goes, so a store that
  // refuses leaves the record as it was.
  TBLVirtualImageRecord* rec = srcImage->IsEmpty() ? nullptr : fImageList->AddBLBitmapNoMap(*srcImage);
  // Both an empty source and a refused store give a null entry; only the refusal stops here.
  if (rec == nullptr && !srcImage->IsEmpty()) return;
  DeleteRecordImage(*info);
  info->image = rec;
  info->ImageOriginalWidth = srcImage->Width();
  info->ImageOriginalHeight = srcImage->Height();
  Changed(idx);
}

void TBLCustomMultiBitmap::SetImage(int32_t idx, vcl::TBitmap* srcImage) {
  if (fIsVirtual || srcImage == nullptr || !ValidIndex(idx)) return;
  TBLImageInfo* info = Record(idx);
  TBLVirtualImageRecord* rec = fImageList->AddBitmap(srcImage);
  if (rec == nullptr) return;
  DeleteRecordImage(*info);
  info->image = rec;
  info->ImageOriginalWidth = srcImage->Width();
  info->ImageOriginalHeight = srcImage->Height();
  Changed(idx);
}

void TBLCustomMultiBitmap::SetImage(int32_t idx, int32_t width, int32_t height, TBLPixelFormat PixelFormat) {
  if (fIsVirtual || !ValidIndex(idx)) return;
  TBLBitmap bmp(width, height, PixelFormat, 0xFFFFFF, 255);
  SetImage(idx, &bmp);
}

bool TBLCustomMultiBitmap::SetImage(int32_t idx, const std::string& FileName, TIOFileType FileFormat,
                                    int32_t SourceImageIndex) {
  return LoadImage(idx, nullptr, FileFormat, SourceImageIndex, FileName);
}

bool TBLCustomMultiBitmap::SetImage(int32_t idx, vcl::TStream& Stream, TIOFileType FileFormat,
                                    int32_t SourceImageIndex) {
  return LoadImage(idx, &Stream, FileFormat, SourceImageIndex, std::string());
}

// Loads one image into an existing record. Stream is used if given, otherwise FileName. The
// picture is decoded into a temporary bitmap, so a load that fails or is aborted returns false
// with the old pixels still in place.
bool TBLCustomMultiBitmap::LoadImage(int32_t idx, vcl::TStream* Stream, TIOFileType FileFormat,
                                     int32_t SourceImageIndex, const std::string& FileName) {
  if (fIsVirtual || !ValidIndex(idx)) return false;
  TBLImageInfo* info = Record(idx);
  if (Stream == nullptr && GetURLKind(FileName) != 0) {
    // An address is downloaded and loaded from memory, never tried as a
    // local name.
    TDownloadBody body;
    std::string extension;
    bool aborting = false;
    if (!DownloadURLToStreamWithSettings(FileName, body, extension, &aborting, this, {})) return false;
    // The download leaves the position behind the last byte written, so the body is rewound before
    // reading.
    body.SetPosition(0);
    // The second call gets a stream and an empty name, so it cannot enter the download branch
    // again.
    return LoadImage(idx, &body, FileFormat, SourceImageIndex, std::string());
  }

  TBLBitmap bmp;
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bmp);
  bool aborted = true;
  try {
    io->SetBackground(info->Background);
    io->Params().SetImageIndex(SourceImageIndex);
    if (Stream != nullptr) {
      io->LoadFromStream(*Stream, FileFormat);
    } else {
      // A format of 0 asks for detection from the file; any other value is passed to the reader as
      // given.
      if (FileFormat == 0) FileFormat = DetectFileType(FileName, 2);
      io->LoadFromFile(FileName, FileFormat);
      if (!io->Aborting() && info->Filename.empty()) SetImageFilename(idx, FileName);
    }
    // A load that decodes nothing is no image.
    aborted = io->Aborting() || bmp.IsEmpty();
  } catch (...) {
    aborted = true;
  }
  if (aborted) return false;

  // Parameters and background are set before SetImage, because SetImage notifies the listeners and
  // they should see the new values.
  if (fParamsEnabled) Params(idx)->Assign(&io->Params());
  info->Background = io->Background();
  SetImage(idx, &bmp);
  if (info->image == nullptr) return false;
  // Replaces the sizes SetImage took from the decoded bitmap. If the reader reports 4000 pixels
  // for a picture decoded at 500, the original width is 4000.
  info->ImageOriginalWidth = io->Params().OriginalWidth();
  info->ImageOriginalHeight = io->Params().OriginalHeight();
  SetEXIFCreateDate(*info, io->Params());
  // A second notice, since the original sizes and the date were written after the one sent by
  // SetImage.
  Changed(idx);
  return true;
}

// ---- Removing -----------------------------------------------------------------

void TBLCustomMultiBitmap::DeleteImage(int32_t idx) {
  if (fIsVirtual) {
    if (fVirtualCount > 0) SetVirtualCount(fVirtualCount - 1);
    return;
  }
  if (!ValidIndex(idx)) return;
  // A bitmap checked out of this image stays its caller's until released
  // (the list keeps it alive).
  DeleteRecordImage(*fImageInfo[static_cast<size_t>(idx)]);
  fImageInfo.erase(fImageInfo.begin() + idx);
  UpdateParams(blpuDelete, idx, 0);
  Changed(-1);
}

// Also sets the virtual count to 0, so a virtual container stays virtual but has no slots. The
// records must go before NewImageList replaces the list they point into.
void TBLCustomMultiBitmap::Clear() {
  fVirtualCount = 0;
  while (!fImageInfo.empty()) fImageInfo.pop_back();
  fParamsList->UpdateEx(blpuClear, 0, 0);
  fTempBitmap.reset();
  NewImageList();
  Changed(-1);
}

// ---- Pixels -------------------------------------------------------------------

TBLBitmap* TBLCustomMultiBitmap::CheckOut(int32_t idx, bool Raise) {
  TBLBitmap* bmp = nullptr;
  if (!fIsVirtual && ValidIndex(idx)) {
    LoadOnDemand(idx);
    TBLImageInfo* info = Record(idx);
    if (info != nullptr && info->image != nullptr) bmp = fImageList->GetBitmap(info->image);
  }
  if (bmp == nullptr && Raise) RaiseMessage(5);
  return bmp;
}

TBLBitmap* TBLCustomMultiBitmap::GetTBLBitmap(int32_t idx) {
  if (!ValidIndex(idx)) return nullptr;
  if (fIsVirtual) {
    // There is one such bitmap per container, so the next call destroys the one handed out before,
    // whatever its index.
    fVirtualImage = std::make_unique<TBLBitmap>();
    int32_t w = 0, h = 0;
    if (fOnGetVirtual) fOnGetVirtual(this, idx, w, h, fVirtualImage.get(), nullptr);
    return fVirtualImage.get();
  }
  TBLBitmap* bmp = CheckOut(idx, false);
  if (bmp != nullptr && fParamsEnabled) {
    bmp->SetParamsEnabled(true);
    // The bitmap receives a copy of the image's parameters, so whoever saves it has them at hand.
    bmp->Params().Assign(Params(idx));
  }
  return bmp;
}

// The result is part of the checked-out bitmap. It must not be deleted by the caller and is given
// back through ReleaseBitmap with the same index.
vcl::TBitmap* TBLCustomMultiBitmap::GetBitmap(int32_t idx) {
  TBLBitmap* bmp = GetTBLBitmap(idx);
  return bmp != nullptr ? bmp->VclBitmap() : nullptr;
}

// The index must still mean the same image as at checkout. If images were inserted or deleted in
// between, release by pointer instead.
void TBLCustomMultiBitmap::ReleaseBitmap(int32_t idx, bool SaveChanges) {
  if (fIsVirtual) {
    fVirtualImage.reset();
    return;
  }
  TBLImageInfo* info = Record(idx);
  if (info == nullptr || info->image == nullptr) return;
  fImageList->ReleaseBitmapByImage(info->image, SaveChanges);
  if (SaveChanges) Changed(idx);
}

void TBLCustomMultiBitmap::ReleaseBitmap(TBLBitmap* Bitmap, bool SaveChanges) {
  if (Bitmap == nullptr) return;
  // Compared by pointer, so a bitmap borrowed before the switch to virtual mode still goes on to
  // the lists below.
  if (fIsVirtual && Bitmap == fVirtualImage.get()) {
    fVirtualImage.reset();
    return;
  }
  fImageList->ReleaseBitmap(Bitmap, SaveChanges);
  // Changes are not saved here, because no record refers to a retired list any more.
  for (auto& old : fRetiredLists) old->ReleaseBitmap(Bitmap, false);
  std::erase_if(fRetiredLists, [](const std::unique_ptr<TBLVirtualImageList>& L) { return L->CheckoutCount() == 0; });
  if (SaveChanges) {
    // Which image the bitmap showed is not known here: no cached hash
    // may outlive the change.
    for (auto& info : fImageInfo)
      if (info != nullptr) info->Hash.clear();
    Changed(-1);
  }
}

// Copies the pixels out, so nothing has to be released. Unlike the getters it raises for a bad
// index or missing pixels.
void TBLCustomMultiBitmap::CopyToBLBitmap(int32_t idx, TBLBitmap& Bitmap) {
  if (!ValidIndex(idx)) RaiseMessage(4, idx);
  if (fIsVirtual) {
    // The handler fills a scratch bitmap, so the caller's bitmap keeps its content when nothing is
    // delivered.
    TBLBitmap scratch;
    int32_t w = 0, h = 0;
    if (fOnGetVirtual) fOnGetVirtual(this, idx, w, h, &scratch, nullptr);
    if (scratch.IsEmpty()) RaiseMessage(5);
    Bitmap.Assign(&scratch);
    return;
  }
  LoadOnDemand(idx);
  TBLImageInfo* info = Record(idx);
  if (info->image == nullptr || !fImageList->CopyToBLBitmap(info->image, Bitmap)) RaiseMessage(5);
}

// Shared path of the single-image saves. Parameters given by the caller come first, then the
// image's own if enabled, otherwise the writer's defaults. Returns false for an aborted save;
// exceptions pass through after the bitmap is released.
bool TBLCustomMultiBitmap::SaveImageWith(int32_t idx, TIOParams* IOParams,
                                         const std::function<void(TPelmoraIO&)>& Save) {
  // CheckOut gives null for a virtual container, so there the bitmap has to come from the handler.
  TBLBitmap* bmp = fIsVirtual ? GetTBLBitmap(idx) : CheckOut(idx, false);
  if (bmp == nullptr || bmp->IsEmpty()) {
    if (bmp != nullptr) ReleaseBitmap(bmp, false);
    RaiseMessage(5);
  }
  bool ok = false;
  try {
    auto io = TPelmoraIO::CreateFromBitmap(bmp);
    io->SetOnProgress(fOnProgress);
    if (IOParams != nullptr)
      io->Params().Assign(IOParams);
    else if (fParamsEnabled)
      io->Params().Assign(Params(idx));
    Save(*io);
    ok = !io->Aborting();
  } catch (...) {
    ReleaseBitmap(bmp, false);
    throw;
  }
  ReleaseBitmap(bmp, false);
  return ok;
}

bool TBLCustomMultiBitmap::GetImageToFile(int32_t idx, const std::string& FileName, TIOParams* IOParams) {
  return SaveImageWith(idx, IOParams, [&](TPelmoraIO& io) { io.SaveToFile(FileName, 0); });
}

bool TBLCustomMultiBitmap::GetImageToStream(int32_t idx, vcl::TStream& Stream, TIOFileType ImageFormat,
                                            TIOParams* IOParams) {
  return SaveImageWith(idx, IOParams, [&](TPelmoraIO& io) { io.SaveToStream(Stream, ImageFormat); });
}

// Returns a bitmap owned by the container, which callers must not delete. It lasts until a call
// with other arguments or a change to that image. Null means the image has no pixels.
vcl::TBitmap* TBLCustomMultiBitmap::GetAsTempBitmap(int32_t ImageIndex, int32_t ID, double Scale, int32_t MaxW,
                                                    int32_t MaxH) {
  // Every argument is part of the key: a different scale, or a box of
  // the same area but another shape, is another picture.
  if (fTempBitmap != nullptr && (ImageIndex != fTempBitmapIndex || ID != fTempBitmapID || Scale != fTempBitmapScale ||
                                 MaxW != fTempBitmapMaxW || MaxH != fTempBitmapMaxH))
    fTempBitmap.reset();
  if (fTempBitmap != nullptr) return fTempBitmap.get();

  TBLBitmap* bmp = fIsVirtual ? GetTBLBitmap(ImageIndex) : CheckOut(ImageIndex, false);
  if (bmp == nullptr) return nullptr;
  try {
    if (!bmp->IsEmpty()) {
      int32_t w = bmp->Width(), h = bmp->Height();
      if (MaxW > 0 && MaxH > 0) ComputeFitSize(bmp->Width(), bmp->Height(), MaxW, MaxH, false, false, w, h);
      auto out = std::make_unique<vcl::TBitmap>();
      // Takes the smaller of the two results. For a bitmap 1000 wide and a fitted width of 200, a
      // Scale of 0.1 gives 100 and is used; a Scale of 0.5 gives 500, so the box decides.
      if (vcl::Round(bmp->Width() * Scale) < w)
        bmp->AssignTo(out.get(), Scale, rfNone);
      else
        bmp->AssignTo(out.get(), MaxW, MaxH, rfFastLinear);
      if (out->PixelFormat() != vcl::pf24bit && out->PixelFormat() != vcl::pf32bit) out->SetPixelFormat(vcl::pf24bit);
      // The bitmap and its key are stored together after the drawing has succeeded, so an
      // exception leaves no half-made entry behind.
      fTempBitmap = std::move(out);
      fTempBitmapIndex = ImageIndex;
      fTempBitmapID = ID;
      fTempBitmapScale = Scale;
      fTempBitmapMaxW = MaxW;
      fTempBitmapMaxH = MaxH;
    }
  } catch (...) {
    ReleaseBitmap(bmp, false);
    throw;
  }
  ReleaseBitmap(bmp, false);
  return fTempBitmap.get();
}

void TBLCustomMultiBitmap::DuplicateCompressionInfo(bool IncludePDFInfo) {
  if (fParamsEnabled && !fIsVirtual) fParamsList->DuplicateCompressionInfo(IncludePDFInfo);
}

// ---- Whole container ----------------------------------------------------------

bool TBLCustomMultiBitmap::Read(const std::string& FileName, TIOParams* IOParams, bool OnDemand, bool bCheckUnknown) {
  if (fIsVirtual) throw EBLException(kVirtualUnsupported);
  if (OnDemand) {
    const int32_t n = ReadFrameCount(FileName);
    // Adds a record per frame without decoding, named "file::0", "file::1" and so on, after any
    // images already present. LoadOnDemand reads the pixels later from these names.
    for (int32_t i = 0; i < n; ++i) {
      const int32_t idx = Count();
      InsertImage(idx);
      SetImageFilename(idx, FileName + "::" + std::to_string(i));
    }
    Update();
    return n > 0;
  }
  (void)IOParams;
  const bool ok = TMultiImageDispatch{*this}.LoadFromFile(FileName, bCheckUnknown);
  // The view is refreshed whatever the result, since an aborted load may already have added
  // images.
  Update();
  return ok;
}

bool TBLCustomMultiBitmap::Read(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  if (fIsVirtual) throw EBLException(kVirtualUnsupported);
  (void)IOParams;
  const bool ok = TMultiImageDispatch{*this}.LoadFromStream(Stream, FileType);
  Update();
  return ok;
}

bool TBLCustomMultiBitmap::Read(const void* Buffer, int32_t BufferSize, TIOParams* IOParams, TIOFileType FileType) {
  if (fIsVirtual) throw EBLException(kVirtualUnsupported);
  (void)IOParams;
  const bool ok = TMultiImageDispatch{*this}.LoadFromBuffer(Buffer, BufferSize, FileType);
  Update();
  return ok;
}

bool TBLCustomMultiBitmap::LoadFromFile(const std::string& FileName, bool bCheckUnknown, bool OnDemand) {
  return Read(FileName, nullptr, OnDemand, bCheckUnknown);
}

bool TBLCustomMultiBitmap::LoadFromStream(vcl::TStream& Stream, TIOFileType ImageFormat) {
  return Read(Stream, ImageFormat, nullptr);
}

bool TBLCustomMultiBitmap::LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType ImageFormat) {
  return Read(Buffer, BufferSize, nullptr, ImageFormat);
}

bool TBLCustomMultiBitmap::Write(const std::string& FileName, TIOFileType FileType, TIOParams* IOParams) {
  (void)IOParams;
  // Unlike Read, writing does not refuse a virtual container.
  return TMultiImageDispatch{*this}.SaveToFile(FileName, FileType);
}

bool TBLCustomMultiBitmap::Write(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  (void)IOParams;
  return TMultiImageDispatch{*this}.SaveToStream(Stream, FileType);
}

// ---- Transforms -----------------------------------------------------------------

namespace {

// Checks the image out, runs op on it and saves the result. If op raises, the bitmap is released
// without saving and the stored image stays as it was.
template <typename Op>
void TransformImage(TBLCustomMultiBitmap& M, int32_t idx, const TBLProgressEvent& OnProgress, Op op) {
  TBLBitmap* bmp = M.GetTBLBitmap(idx);
  if (bmp == nullptr || bmp->IsEmpty()) {
    if (bmp != nullptr) M.ReleaseBitmap(idx, false);
    RaiseMessage(5);
  }
  try {
    bmp->SetOnProgress(OnProgress);
    op(*bmp);
    // The bitmap belongs to the image list and can outlive this call, so it must not keep the
    // handler.
    bmp->SetOnProgress(nullptr);
  } catch (...) {
    bmp->SetOnProgress(nullptr);
    M.ReleaseBitmap(idx, false);
    throw;
  }
  M.ReleaseBitmap(idx, true);
  M.Update();
}

// Holds back the view during the run, so the Update after each image becomes one refresh at the
// end. An exception stops the run; images already done stay changed.
template <typename Op>
void TransformEvery(TBLCustomMultiBitmap& M, Op op) {
  M.LockUpdate();
  try {
    const int32_t n = M.Count();
    for (int32_t i = 0; i < n; ++i) {
      // Reports progress before each image: with 4 images 0, 25, 50 and 75. The product is taken
      // in 64 bits because i * 100 would overflow 32 bits from 21474837 on.
      if (M.OnProgress()) M.OnProgress()(&M, static_cast<int32_t>(int64_t{i} * 100 / n));
      op(i);
    }
  } catch (...) {
    // Without this the lock count would stay raised and the view would not be refreshed again.
    M.UnlockUpdate();
    throw;
  }
  M.UnlockUpdate();
}

}  // namespace

void TBLCustomMultiBitmap::Flip(int32_t idx, TFlipDir Dir) {
  // A virtual container has no stored pixels to write a result back to, so the transforms do
  // nothing there.
  if (fIsVirtual) return;
  TransformImage(*this, idx, fOnProgress, [&](TBLBitmap& B) { B.Flip(Dir); });
}

void TBLCustomMultiBitmap::Rotate(int32_t idx, double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor) {
  if (fIsVirtual) return;
  TransformImage(*this, idx, fOnProgress, [&](TBLBitmap& B) { B.Rotate(Angle, AntialiasMode, BackgroundColor); });
}

void TBLCustomMultiBitmap::Resample(int32_t idx, double ScaleBy, TResampleFilter FilterType) {
  if (fIsVirtual) return;
  TransformImage(*this, idx, fOnProgress, [&](TBLBitmap& B) { B.Resample(ScaleBy, FilterType); });
}

void TBLCustomMultiBitmap::Resample(int32_t idx, int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType,
                                    bool MaintainAspectRatio, bool ShrinkOnly) {
  if (fIsVirtual) return;
  TransformImage(*this, idx, fOnProgress, [&](TBLBitmap& B) {
    B.Resample(NewWidth, NewHeight, FilterType, MaintainAspectRatio, ShrinkOnly);
  });
}

void TBLCustomMultiBitmap::FlipAll(TFlipDir Dir) {
  TransformEvery(*this, [&](int32_t i) { Flip(i, Dir); });
}

void TBLCustomMultiBitmap::RotateAll(double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor) {
  TransformEvery(*this, [&](int32_t i) { Rotate(i, Angle, AntialiasMode, BackgroundColor); });
}

void TBLCustomMultiBitmap::ResampleAll(double ScaleBy, TResampleFilter FilterType) {
  TransformEvery(*this, [&](int32_t i) { Resample(i, ScaleBy, FilterType); });
}

void TBLCustomMultiBitmap::ResampleAll(int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType,
                                       bool MaintainAspectRatio, bool ShrinkOnly) {
  TransformEvery(*this, [&](int32_t i) { Resample(i, NewWidth, NewHeight, FilterType, MaintainAspectRatio, ShrinkOnly); });
}

// ---- Hashes ---------------------------------------------------------------------

int32_t TBLCustomMultiBitmap::IndexOf(const std::string& Hash) {
  // An empty hash is refused because ImageHash gives an empty text for images without pixels, and
  // the first of those would match.
  if (Hash.empty() || fIsVirtual) return -1;
  // Hashes are computed as the search goes, loading images where needed, and are cached for the
  // next search. Letter case is ignored, so hex digits match in either form.
  for (int32_t i = 0; i < Count(); ++i)
    if (strcasecmp(ImageHash(i).c_str(), Hash.c_str()) == 0) return i;
  return -1;
}

int32_t TBLCustomMultiBitmap::IndexOf(TBLBitmap* Bitmap) {
  if (Bitmap == nullptr || Bitmap->IsEmpty()) return -1;
  std::string hash;
  // The arguments must stay the same as in ImageHash, or equal pictures would give different
  // texts.
  Bitmap->GetHash(static_cast<int32_t>(crypto::CALG_MD5), 0, hash, true);
  return IndexOf(hash);
}

// ---- Updates --------------------------------------------------------------------

void TBLCustomMultiBitmap::UnlockUpdate() {
  if (fLockUpdate > 0) --fLockUpdate;
  if (fLockUpdate > 0) return;
  if (fUpdatePending)
    UpdateEx(false);
  else if (fOwnerView != nullptr)
    fOwnerView->Update();
}

void TBLCustomMultiBitmap::UpdateEx(bool bFullUpdate) {
  (void)bFullUpdate;
  // While locked, requests are only noted: many calls lead to a single refresh by UnlockUpdate.
  if (fLockUpdate > 0) {
    fUpdatePending = true;
    return;
  }
  // Cleared before the view is called, so a request made during that refresh is not wiped out
  // afterwards.
  fUpdatePending = false;
  if (fOwnerView != nullptr) fOwnerView->Update();
}

}  // namespace bl
