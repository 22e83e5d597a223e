// Pixels of any number of images in one backing store (an exclusively
// created temporary file, or a memory stream), of which only a few images
// are held in memory blocks at a time, least recently used going first.
// With a memory budget, images are instead kept in memory blocks of their
// own while their bytes together fit it, and only those beyond it go to the
// store, which is then made when the first one arrives: a small set of
// images never touches a file.
// Callers hold an image by its record and read or write its pixels through
// a bitmap they check out and release, or through pointers into its block.
//
// The image data at Pos: Height rows padded to 4 bytes, bottom row first;
// for bl8p 768 palette bytes (blue, green, red); with alpha one "full" byte
// and Height alpha rows padded to 4 bytes, bottom row first.
//
// Every public operation takes the list's lock (re-entrant). Pointers into
// blocks stay valid only until the image is unmapped again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "platform/rtl/threads.h"

namespace vcl {
class TBitmap;
class TStream;
}  // namespace vcl

namespace bl {

// One image of the list. Its stream form is 48 bytes (see SaveToStream).
struct TBLVirtualImageRecord {
  int64_t Pos = 0;          // offset of the data in the store
  int64_t Size = 0;         // bytes of data
  void* Mapped = nullptr;   // memory block while mapped
  uint8_t InUse = 0;        // 1 while a bitmap of it is checked out
  bool HasAlpha = false;
  uint8_t Access = 0;       // access bits of the current or last mapping: 1 read, 2 write
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitCount = 0;
  TBLPixelFormat PixelFormat = blNull;
  uint32_t Identifier = 0;  // hash of the identifier text, 0 for none
  // The data lives only in Mapped, a block of its own that stays until the
  // image goes: it has no range in the store (Pos is -1).
  bool InMemory = false;
};

class TBLVirtualImageList {
public:
  static constexpr int32_t RecordStreamSize = 48;
  static constexpr int32_t PaletteBytes = 768;
  static constexpr int32_t IdentifierSeed = static_cast<int32_t>(0x9747B28Cu);
  static inline const std::string StreamMagic = "VIRTUALIMAGELIST";
  static constexpr uint8_t StreamVersion = 1;

  // Descriptor prefixes the temporary file's name; UseDisk False keeps the
  // store in a memory stream. MemoryBudget > 0: images are held in memory
  // while their data together fit that many bytes (see SetMemoryBudget), and
  // the store is made only when an image goes beyond it.
  TBLVirtualImageList(const std::string& Descriptor, bool UseDisk, int64_t MemoryBudget = 0);
  ~TBLVirtualImageList();
  TBLVirtualImageList(const TBLVirtualImageList&) = delete;
  TBLVirtualImageList& operator=(const TBLVirtualImageList&) = delete;

  // Bytes the data of one image takes; -1 when it cannot be represented
  // (negative or overflowing dimensions).
  static int64_t ImageDataSize(int32_t Width, int32_t Height, int32_t BitCount, TBLPixelFormat PixelFormat,
                               bool HasAlpha);

  // Grows the store by the rows of ImageCount images (palette and alpha not
  // counted), so that a run of appends does not resize it each time. Nothing
  // while a list with a memory budget has made no store yet.
  void PrepareSpaceFor(int32_t Width, int32_t Height, int32_t ImageCount, int32_t Bitcount);

  // Reserves space for a new image and appends its record; with MapNow the
  // image is mapped for writing (its block zero-filled). nullptr when no
  // store can be had or the size cannot be represented.
  TBLVirtualImageRecord* AddBlankImage(int32_t Width, int32_t Height, int32_t Bitcount, TBLPixelFormat PixelFormat,
                                       bool HasAlpha, bool MapNow);
  // Adds a copy of the bitmap through a memory block. nullptr, with no
  // record added, when no block can be had: an image is never listed
  // without its data.
  TBLVirtualImageRecord* AddBLBitmap(TBLBitmap& Bitmap);
  // The same, written straight into the store: no block, so no other image
  // is evicted. nullptr, with no record added, when the store is missing.
  TBLVirtualImageRecord* AddBLBitmapNoMap(TBLBitmap& Bitmap);
  // A run-time bitmap, wrapped (device-dependent formats copied) and added.
  TBLVirtualImageRecord* AddBitmap(vcl::TBitmap* Bitmap);
  // A rectangle of a run-time bitmap, without alpha.
  TBLVirtualImageRecord* AddBitmapRect(vcl::TBitmap* Bitmap, int32_t xsrc, int32_t ysrc, int32_t dxsrc,
                                       int32_t dysrc);

  // The image into Bitmap (a checked-out bitmap's content when there is
  // one). False when the image cannot be read.
  bool CopyToBLBitmap(TBLVirtualImageRecord* Image, TBLBitmap& Bitmap);
  // Bitmap's content into the image. Space is reserved anew when size, bit
  // count, pixel format or alpha presence differ (the old range is
  // abandoned). False, with the image's old data kept, when nothing could
  // be written.
  bool CopyFromBLBitmap(TBLVirtualImageRecord* Image, TBLBitmap& Bitmap);

  // Checks the image out: the same bitmap for every call until the count
  // drops to 0. nullptr when the image cannot be read.
  TBLBitmap* GetBitmap(TBLVirtualImageRecord* Image);
  // Drops one checkout; with Changed the bitmap's content is stored first.
  // The bitmap goes at count 0 (a plain memory bitmap is kept, its content
  // no longer the caller's, for the next checkout of an image of its size).
  // A bitmap whose image was deleted meanwhile is only counted down and
  // freed. Unknown bitmaps are ignored.
  // False when Changed content could not be stored.
  bool ReleaseBitmap(TBLBitmap* Bitmap, bool Changed);
  bool ReleaseBitmapByImage(TBLVirtualImageRecord* Image, bool Changed);

  int32_t GetImageCount();
  int32_t GetImageWidth(TBLVirtualImageRecord* Image);
  int32_t GetImageHeight(TBLVirtualImageRecord* Image);
  int32_t GetImageBitCount(TBLVirtualImageRecord* Image);
  TBLPixelFormat GetImagePixelFormat(TBLVirtualImageRecord* Image);

  // Empty Value clears the identifier.
  void SetImageIdentifier(TBLVirtualImageRecord* Image, const std::string& Value);
  // The first image with that identifier; nullptr for an empty Value.
  TBLVirtualImageRecord* GetImageByIdentifier(const std::string& Value);
  static uint32_t IdentifierHash(const std::string& Value);

  int32_t FindImageIndex(const TBLVirtualImageRecord* Image);
  // nullptr outside 0 .. Count-1.
  TBLVirtualImageRecord* GetImageFromIndex(int32_t Index);
  int64_t GetImageFilePos(const TBLVirtualImageRecord* Image);

  // Rows of the checked-out bitmap, or of the block (bottom-up). nullptr
  // when the image cannot be mapped.
  void* GetImageBits(TBLVirtualImageRecord* Image, TBLBitmapOrigin& Origin);
  // 256 blue-green-red entries of a bl8p image; nullptr for other formats.
  void* GetImagePalette(TBLVirtualImageRecord* Image);
  // Alpha rows; nullptr without alpha or when every alpha value is 255.
  void* GetAlphaBits(TBLVirtualImageRecord* Image, TBLBitmapOrigin& Origin);

  // Removes the image; its range becomes a free block. A bitmap still
  // checked out for it stays valid until its last release.
  void Delete(TBLVirtualImageRecord* Image);

  // Stream form: Int32 16, "VIRTUALIMAGELIST", version byte 1, Int32 N,
  // N 48-byte records, then each image's data in list order.
  void SaveToStream(vcl::TStream& Stream, vcl::TObject* Sender, const TBLProgressEvent& OnProgress);
  // Images go into memory while they fit the memory budget, the rest into
  // the store. False, with the list unchanged, for another magic; True,
  // unchanged, for N <= 0. Records whose counts do not fit (sizes that
  // disagree with their dimensions, more data than the stream holds) give
  // False with the list emptied; a short stream raises its read error, the list emptied.
  // The store grows only as data arrives.
  bool LoadFromStream(vcl::TStream& Stream, vcl::TObject* Sender, const TBLProgressEvent& OnProgress);

  int32_t MaxImagesInMemory() const;
  // Takes effect at the next mapping.
  void SetMaxImagesInMemory(int32_t Value);
  // Store images currently mapped (images kept in memory not counted).
  int32_t ImagesInMemory() const;
  // Bytes of image data the list may keep in memory blocks of their own
  // (0 or less: none, every image in the store). Images added, or given new
  // data of another size, while the held bytes and theirs fit it stay in
  // memory; the others go to the store. Images already placed stay where
  // they are.
  int64_t MemoryBudget() const;
  void SetMemoryBudget(int64_t Value);
  // Bytes of the images kept in memory, and how many they are.
  int64_t HeldBytes() const;
  int32_t HeldImages() const;
  int64_t AllocationBlock() const;
  int64_t StoreSize() const;
  int64_t InsPos() const;
  bool UseDisk() const { return fUseDisk; }
  // Bitmaps currently checked out (including those of deleted images).
  int32_t CheckoutCount();
  // The store itself, for inspection; not guarded.
  const TBLFileBuffer& MemMap() const { return *fMemMap; }

private:
  struct TFreeBlock {
    int64_t Pos = 0;
    int64_t Size = 0;
  };
  struct TCheckout {
    TBLVirtualImageRecord* Image = nullptr;  // nullptr once the image is gone
    std::unique_ptr<TBLBitmap> Bitmap;
    int32_t RefCount = 0;
  };

  void Init();
  void ResizeStore();
  bool AllocateImageSpace(TBLVirtualImageRecord& Rec, int32_t Width, int32_t Height, int32_t Bitcount,
                          TBLPixelFormat PixelFormat, bool HasAlpha, bool MapNow);
  // A memory block for Size bytes of a new image when the budget has room;
  // nullptr otherwise (the image goes to the store).
  void* HoldInMemory(int64_t Size);
  // Frees the block of an image kept in memory, or unmaps a store image.
  void DropData(TBLVirtualImageRecord& Rec);
  // Makes the store of a list that has none yet; False when it cannot.
  bool EnsureStore();
  // The data of validated Records (Total bytes) from Stream: into memory
  // while the budget has room, the rest into the store.
  void LoadDataHeldFirst(vcl::TStream& Stream, std::vector<std::unique_ptr<TBLVirtualImageRecord>>& Records,
                         int64_t Total, vcl::TObject* Sender, const TBLProgressEvent& OnProgress);
  bool MapImage(TBLVirtualImageRecord& Rec, uint8_t Access);
  void UnmapImage(TBLVirtualImageRecord& Rec);
  void UnmapAllImages();
  bool LoadImageInto(TBLVirtualImageRecord& Rec, TBLBitmap& Bitmap);
  void FreeImageRecord(int32_t Index, bool Remove);
  void ClearAll();
  // Hands checked-out bitmaps of Rec (or of every image, for nullptr) over
  // to their callers: they live on until released.
  void OrphanCheckouts(const TBLVirtualImageRecord* Rec);
  TCheckout* FindCheckout(const TBLVirtualImageRecord* Rec);
  int32_t IndexOfRecord(const TBLVirtualImageRecord* Rec) const;
  TBLVirtualImageRecord* AddBitmapData(TBLBitmap& Bitmap, bool NoMap);

  mutable vcl::TCriticalSection fLock;
  std::unique_ptr<TBLFileBuffer> fMemMap;
  bool fUseDisk;
  int64_t fSize = 0;
  std::vector<std::unique_ptr<TBLVirtualImageRecord>> fImageInfo;
  std::vector<TBLVirtualImageRecord*> fToDiscardList;
  std::vector<TFreeBlock> fFreeBlocks;
  int64_t fInsPos = 0;
  int64_t fAllocationBlock = 262144;
  int32_t fMaxImagesInMemory = 10;
  int32_t fImagesInMemory = 0;
  std::vector<std::unique_ptr<TCheckout>> fBmpToRelease;
  int64_t fLastVImageSize = 0;
  std::string fDescriptor;
  // The bitmap of the last checkout handed back, for the next one.
  std::unique_ptr<TBLBitmap> fSpare;
  int64_t fMemoryBudget = 0;
  int64_t fHeldBytes = 0;
  int32_t fHeldImages = 0;
};

}  // namespace bl
