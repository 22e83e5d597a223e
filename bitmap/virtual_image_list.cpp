/*
 * Keeps a list of bitmaps as flat data blocks, either in memory while a byte budget lasts or as
 * ranges of one backing store that are mapped on demand. Adding an image reserves its space and
 * serialises the bitmap into it; a checkout loads the block into a bitmap shared by its users, and
 * a release writes changes back. Mapped images stand in a list from least to most recently used,
 * which decides what is unmapped first. Calls that touch the list hold one lock and call each
 * other under it, so it has to be re-entrant.
 */
#include "bitmap/virtual_image_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "foundation/bit_helpers.h"
#include "foundation/dictionary.h"
#include "foundation/large_blocks.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

using TGuard = std::lock_guard<vcl::TCriticalSection>;

constexpr uint8_t kRead = 1;
constexpr uint8_t kWrite = 2;
// Sizes from 4 GiB up never go into a gap.
constexpr int64_t kFreeBlockLimit = int64_t{1} << 32;
constexpr int64_t kCopyStep = 1 << 20;

// Held images from this size on get a mapping of their own, started on a
// large-page boundary: a frame is written front to back right after it is
// made, and a large page takes one fault where small ones take 512.
constexpr int64_t kHeldMappingFrom = 1 << 20;
constexpr int64_t kLargePage = 2 << 20;
// Bytes beyond the data that may be read (a word loaded at the last pixel).
constexpr int64_t kHeldSpare = 16;

// The spare is added before rounding to whole pages: 1 MiB (1048576) plus 16 and 4095, cut down to
// a multiple of 4096, gives 1052672, one page more than the data.
int64_t HeldMappingLength(int64_t Size) {
  const int64_t page = 4096;
  return (Size + kHeldSpare + page - 1) / page * page;
}

// Blocks under 1 MiB come from the heap. Larger ones map 2 MiB too much, so that an aligned start
// must lie inside, then give the unused head and tail back. FreeHeld has to be told the same Size,
// since the size alone says which way a block was made.
void* AllocHeld(int64_t Size) {
  if (Size < kHeldMappingFrom) return AllocLargeBlock(false, std::max<int64_t>(Size, 1));
  const int64_t length = HeldMappingLength(Size);
  if (length > PTRDIFF_MAX - kLargePage) return nullptr;
  void* base = ::mmap(nullptr, static_cast<size_t>(length + kLargePage), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  const auto b = reinterpret_cast<uintptr_t>(base);
  // Rounds up to a 2 MiB boundary: a base at 3 MiB starts the block at 4 MiB, and the 1 MiB before
  // it is unmapped.
  const uintptr_t start = (b + kLargePage - 1) & ~static_cast<uintptr_t>(kLargePage - 1);
  const uintptr_t end = start + static_cast<uintptr_t>(length);
  if (start > b) ::munmap(base, start - b);
  if (b + static_cast<uintptr_t>(length + kLargePage) > end)
    ::munmap(reinterpret_cast<void*>(end), b + static_cast<uintptr_t>(length + kLargePage) - end);
  ::madvise(reinterpret_cast<void*>(start), static_cast<size_t>(length), MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void FreeHeld(void*& P, int64_t Size) {
  if (P == nullptr) return;
  if (Size < kHeldMappingFrom)
    FreeLargeBlock(P);
  else
    ::munmap(P, static_cast<size_t>(HeldMappingLength(Size)));
  P = nullptr;
}

TBLDataAccess AccessFromBits(uint8_t Bits) { return TBLDataAccess::FromBits(Bits & (kRead | kWrite)); }

// Rows are measured with an alignment of 32 bits whatever the bitmap in memory uses: 5 pixels of
// 24 bits are 15 bytes and take 16.
int64_t StoredRowLen(int32_t Width, int32_t BitCount) { return BitmapRowLength(Width, BitCount, 32); }

// Where the parts of one image's data lie, relative to its Pos.
struct TLayout {
  int64_t RowLen = 0;
  int64_t PaletteOffset = 0;  // also the end of the rows
  int64_t AlphaFlagOffset = 0;
  int64_t AlphaRowLen = 0;
  int64_t AlphaOffset = 0;    // first alpha row
};

// Rows come first, then the palette of a bl8p image, then one byte telling whether the alpha
// channel is full, then the alpha rows. A 5 x 2 image of 24 bits with alpha has rows of 16 bytes,
// its flag at 32, alpha rows of 8 bytes from 33 and 49 bytes in all. ImageDataSize must add up to
// the same figures. The alpha offsets are computed even for an image without alpha, so HasAlpha
// has to be checked before they are used.
TLayout LayoutOf(const TBLVirtualImageRecord& Rec) {
  TLayout l;
  l.RowLen = StoredRowLen(Rec.Width, Rec.BitCount);
  l.PaletteOffset = l.RowLen * Rec.Height;
  l.AlphaFlagOffset = l.PaletteOffset + (Rec.PixelFormat == bl8p ? TBLVirtualImageList::PaletteBytes : 0);
  l.AlphaRowLen = StoredRowLen(Rec.Width, 8);
  l.AlphaOffset = l.AlphaFlagOffset + 1;
  return l;
}

// Serialises a bitmap into the data layout through Put(offset, bytes,
// count); rows shorter than the stored length are padded with zeros. With
// Block (the image's whole data in memory) the pixel rows go straight into
// it instead, one copy a row.
template <typename PutFn>
void WriteBitmapData(TBLBitmap& Bitmap, const TBLVirtualImageRecord& Rec, PutFn&& Put, uint8_t* Block = nullptr) {
  const TLayout l = LayoutOf(Rec);
  std::vector<uint8_t> row(static_cast<size_t>(std::max(l.RowLen, l.AlphaRowLen)));
  // Only the pixel bytes: the padding stays 0 whatever the bitmap holds there.
  const int64_t pixelBytes = (int64_t{Rec.Width} * Rec.BitCount + 7) / 8;
  // A width of 10 at 1 bit has 2 pixel bytes; the smallest of that and the two row lengths keeps
  // the copy inside source and target.
  const int64_t srcLen = std::min({Bitmap.RowLen(), l.RowLen, pixelBytes});
  for (int32_t y = 0; Block != nullptr && y < Rec.Height; ++y) {
    uint8_t* dst = Block + l.RowLen * y;
    const auto* src = static_cast<const uint8_t*>(Bitmap.GetScanline(Rec.Height - 1 - y));
    const int64_t n = src != nullptr ? std::max<int64_t>(srcLen, 0) : 0;
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
    if (l.RowLen > n) std::memset(dst + n, 0, static_cast<size_t>(l.RowLen - n));
  }
  for (int32_t y = 0; Block == nullptr && y < Rec.Height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    const auto* src = static_cast<const uint8_t*>(Bitmap.GetScanline(Rec.Height - 1 - y));
    if (src != nullptr && srcLen > 0) std::memcpy(row.data(), src, static_cast<size_t>(srcLen));
    Put(l.RowLen * y, row.data(), l.RowLen);
  }
  if (Rec.PixelFormat == bl8p) {
    uint8_t pal[TBLVirtualImageList::PaletteBytes] = {};
    const int32_t n = std::min(Bitmap.PaletteLength(), 256);
    for (int32_t i = 0; i < n; ++i) {
      const TRGB c = Bitmap.GetPalette(i);
      pal[i * 3] = c.b;
      pal[i * 3 + 1] = c.g;
      pal[i * 3 + 2] = c.r;
    }
    Put(l.PaletteOffset, pal, TBLVirtualImageList::PaletteBytes);
  }
  if (!Rec.HasAlpha) return;
  TBLBitmap* alpha = Bitmap.AlphaChannelOpt();
  const uint8_t full = alpha != nullptr && alpha->Full() ? 1 : 0;
  Put(l.AlphaFlagOffset, &full, 1);
  for (int32_t y = 0; y < Rec.Height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    const int32_t srcRow = Rec.Height - 1 - y;
    const uint8_t* src = nullptr;
    int64_t n = 0;
    if (alpha != nullptr && srcRow < alpha->Height()) {
      src = static_cast<const uint8_t*>(alpha->GetScanline(srcRow));
      n = std::min<int64_t>({alpha->RowLen(), l.AlphaRowLen, int64_t{Rec.Width}});
    }
    // Rows the alpha channel lacks become 255, not 0, so that pixels without alpha data come out
    // opaque.
    if (src != nullptr && n > 0)
      std::memcpy(row.data(), src, static_cast<size_t>(n));
    else
      std::fill(row.begin(), row.begin() + l.AlphaRowLen, 255);
    Put(l.AlphaOffset + l.AlphaRowLen * y, row.data(), l.AlphaRowLen);
  }
}

// Written byte by byte from the lowest, so the stream form does not depend on the machine's byte
// order: 258 gives 2, 1, 0, 0.
void PutInt32(uint8_t* P, int32_t V) {
  const auto u = static_cast<uint32_t>(V);
  for (int i = 0; i < 4; ++i) P[i] = static_cast<uint8_t>(u >> (8 * i));
}
void PutInt64(uint8_t* P, int64_t V) {
  const auto u = static_cast<uint64_t>(V);
  for (int i = 0; i < 8; ++i) P[i] = static_cast<uint8_t>(u >> (8 * i));
}
int32_t GetInt32(const uint8_t* P) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(P[i]) << (8 * i);
  return static_cast<int32_t>(u);
}
int64_t GetInt64(const uint8_t* P) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(P[i]) << (8 * i);
  return static_cast<int64_t>(u);
}

// The 48-byte stream form; the pointer slot and the unused bytes are 0.
void EncodeRecord(const TBLVirtualImageRecord& Rec, uint8_t* P) {
  std::memset(P, 0, TBLVirtualImageList::RecordStreamSize);
  PutInt64(P + 0, Rec.Pos);
  PutInt64(P + 8, Rec.Size);
  P[20] = Rec.InUse;
  P[21] = Rec.HasAlpha ? 1 : 0;
  P[22] = Rec.Access;
  PutInt32(P + 24, Rec.Width);
  PutInt32(P + 28, Rec.Height);
  PutInt32(P + 32, Rec.BitCount);
  P[36] = static_cast<uint8_t>(Rec.PixelFormat);
  PutInt32(P + 40, static_cast<int32_t>(Rec.Identifier));
}

void DecodeRecord(const uint8_t* P, TBLVirtualImageRecord& Rec) {
  Rec.Pos = GetInt64(P + 0);
  Rec.Size = GetInt64(P + 8);
  Rec.Mapped = nullptr;
  Rec.InUse = 0;
  Rec.HasAlpha = P[21] != 0;
  Rec.Access = P[22] & (kRead | kWrite);
  Rec.Width = GetInt32(P + 24);
  Rec.Height = GetInt32(P + 28);
  Rec.BitCount = GetInt32(P + 32);
  Rec.PixelFormat = static_cast<TBLPixelFormat>(P[36]);
  Rec.Identifier = static_cast<uint32_t>(GetInt32(P + 40));
}

}  // namespace

// ---- Construction

TBLVirtualImageList::TBLVirtualImageList(const std::string& Descriptor, bool UseDisk, int64_t MemoryBudget)
    : fMemMap(std::make_unique<TBLFileBuffer>()),
      fUseDisk(UseDisk),
      fDescriptor(Descriptor),
      fMemoryBudget(std::max<int64_t>(MemoryBudget, 0)) {
  TGuard guard(fLock);
  Init();
}

TBLVirtualImageList::~TBLVirtualImageList() {
  TGuard guard(fLock);
  ClearAll();
  // ClearAll only detaches bitmaps that are still checked out; clearing the checkouts then frees
  // them, so pointers from GetBitmap end with the list.
  fBmpToRelease.clear();
  fMemMap.reset();
}

void TBLVirtualImageList::Init() {
  fSize = fAllocationBlock;
  fInsPos = 0;
  fImagesInMemory = 0;
  fLastVImageSize = 0;
  // With a memory budget the store waits for the first image beyond it.
  if (fMemoryBudget <= 0 || fMemMap->IsAllocated()) ResizeStore();
}

// The exact number of bytes the layout of LayoutOf takes, or -1 for a negative dimension or a
// product beyond 64 bits. Callers take -1 as a refusal, and LoadFromStream compares a stream's
// sizes with the result.
int64_t TBLVirtualImageList::ImageDataSize(int32_t Width, int32_t Height, int32_t BitCount,
                                           TBLPixelFormat PixelFormat, bool HasAlpha) {
  if (Width < 0 || Height < 0 || BitCount < 0) return -1;
  const int64_t rowLen = StoredRowLen(Width, BitCount);
  int64_t size = 0;
  if (__builtin_mul_overflow(rowLen, static_cast<int64_t>(Height), &size)) return -1;
  if (PixelFormat == bl8p) size += PaletteBytes;
  if (HasAlpha) {
    int64_t alpha = 0;
    if (__builtin_mul_overflow(StoredRowLen(Width, 8), static_cast<int64_t>(Height), &alpha)) return -1;
    if (__builtin_add_overflow(size, alpha + 1, &size)) return -1;
  }
  return size;
}

// ---- Store

void TBLVirtualImageList::ResizeStore() {
  // Brings the store to the length in fSize, which callers set first. Mappings are closed before
  // the file changes, so pointers from GetImageBits into the store end here, while blocks held in
  // memory keep their address.
  TGuard guard(fLock);
  // Gaps are forgotten whenever the store changes size.
  fFreeBlocks.clear();
  if (fMemMap->IsAllocated()) {
    UnmapAllImages();
    fMemMap->ReAllocateFile(fSize);
  } else {
    // Without a store no image can be in one; images held in memory stay.
    if (fHeldImages == 0) ClearAll();
    fMemMap->AllocateFile(fDescriptor, fUseDisk, fSize);
  }
}

// Makes the store that a memory budget put off. It starts empty, so the insert position goes to 0;
// fSize is at least one block but may already be more.
bool TBLVirtualImageList::EnsureStore() {
  if (fMemMap->IsAllocated()) return true;
  fSize = std::max(fSize, fAllocationBlock);
  fInsPos = 0;
  fFreeBlocks.clear();
  ResizeStore();
  return fMemMap->IsAllocated();
}

// Null sends the image to the store: with a budget of 100 bytes and 90 held, 10 more fit and 11 do
// not. The room left is found by subtraction, so that a huge Size cannot overflow a sum. Whoever
// gets a block must keep Size in the record, as DropData gives back that amount.
void* TBLVirtualImageList::HoldInMemory(int64_t Size) {
  if (fMemoryBudget <= 0 || Size > fMemoryBudget - fHeldBytes) return nullptr;
  // A block of its own: nothing is copied when other images come or go.
  void* p = AllocHeld(Size);
  if (p == nullptr) return nullptr;
  fHeldBytes += Size;
  ++fHeldImages;
  return p;
}

// Lets go of an image's bytes in memory but leaves its range in the store alone; Delete is the one
// that lists that range as a gap.
void TBLVirtualImageList::DropData(TBLVirtualImageRecord& Rec) {
  if (!Rec.InMemory) {
    UnmapImage(Rec);
    return;
  }
  FreeHeld(Rec.Mapped, Rec.Size);
  Rec.InMemory = false;
  fHeldBytes -= Rec.Size;
  --fHeldImages;
}

// Enlarges the store once for many images instead of step by step: 10 images of 4000 bytes add
// 40000 to its present length. Palettes and alpha are not counted. While a budget keeps the store
// waiting there is nothing to enlarge.
void TBLVirtualImageList::PrepareSpaceFor(int32_t Width, int32_t Height, int32_t ImageCount, int32_t Bitcount) {
  TGuard guard(fLock);
  if (!fMemMap->IsAllocated() && fMemoryBudget > 0) return;
  const int64_t rows = ImageDataSize(Width, Height, Bitcount, blNull, false);
  int64_t grow = 0;
  if (rows <= 0 || ImageCount <= 0 || __builtin_mul_overflow(rows, static_cast<int64_t>(ImageCount), &grow)) return;
  // A failed resize must not leave fSize larger than the file, or later images would be placed
  // beyond its end.
  const int64_t old = fSize;
  fSize += grow;
  try {
    ResizeStore();
  } catch (...) {
    fSize = old;
    throw;
  }
}

namespace {

// A new image's record: its place (Pos -1 and Mapped its own block for an
// image held in memory), size and form, written to next.
void NewRecord(TBLVirtualImageRecord& Rec, int64_t Pos, int64_t Size, void* Held, int32_t Width, int32_t Height,
               int32_t Bitcount, TBLPixelFormat PixelFormat, bool HasAlpha) {
  Rec.Pos = Pos;
  Rec.Size = Size;
  Rec.Mapped = Held;
  Rec.InMemory = Held != nullptr;
  Rec.InUse = 0;
  Rec.HasAlpha = HasAlpha;
  Rec.Access = kWrite;
  Rec.Width = Width;
  Rec.Height = Height;
  Rec.BitCount = Bitcount;
  Rec.PixelFormat = PixelFormat;
  Rec.Identifier = 0;
}

}  // namespace

// Tries three places in turn: a block within the memory budget, the first gap that is large
// enough, the end of the store. Rec is written only once a place is certain, so a false return
// leaves it as it was. The caller puts the record into the list; that is not done here.
bool TBLVirtualImageList::AllocateImageSpace(TBLVirtualImageRecord& Rec, int32_t Width, int32_t Height,
                                             int32_t Bitcount, TBLPixelFormat PixelFormat, bool HasAlpha,
                                             bool MapNow) {
  const int64_t size = ImageDataSize(Width, Height, Bitcount, PixelFormat, HasAlpha);
  if (size < 0) return false;
  if (void* held = HoldInMemory(size)) {
    NewRecord(Rec, -1, size, held, Width, Height, Bitcount, PixelFormat, HasAlpha);
    // Small blocks come from the heap uncleared: an image is never shown
    // with bytes nobody wrote.
    if (MapNow && size > 0) std::memset(held, 0, static_cast<size_t>(size));
    return true;
  }
  // Beyond the budget: the store, made now when it was waiting.
  if (fMemoryBudget > 0 && !EnsureStore()) return false;
  if (!fMemMap->IsAllocated()) return false;

  // Neighbouring gaps, in list order, become one.
  for (size_t i = 0; i + 1 < fFreeBlocks.size();) {
    // Gaps at 0 with 100 bytes and at 100 with 50 become one of 150. In the opposite list order
    // they stay apart, since the list is not sorted.
    if (fFreeBlocks[i].Pos + fFreeBlocks[i].Size == fFreeBlocks[i + 1].Pos) {
      fFreeBlocks[i].Size += fFreeBlocks[i + 1].Size;
      fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }

  int64_t pos = -1;
  if (size < kFreeBlockLimit) {
    for (size_t i = 0; i < fFreeBlocks.size(); ++i) {
      TFreeBlock& b = fFreeBlocks[i];
      if (b.Size < size) continue;
      pos = b.Pos;
      if (b.Size == size) {
        fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        // The image takes the front of the gap: 60 bytes from a gap of 100 at 200 leave 40 at 260.
        b.Pos += size;
        b.Size -= size;
      }
      break;
    }
  }
  const bool appended = pos < 0;
  if (appended) {
    pos = fInsPos;
    // An image larger than the growth step raises the step to its size plus that of the image
    // appended before: after one of 20, an image of 25 turns a step of 10 into 45.
    if (size > fAllocationBlock) fAllocationBlock = size + fLastVImageSize;
    fLastVImageSize = size;
    if (fInsPos + size > fSize) {
      const int64_t old = fSize;
      while (fInsPos + size > fSize) fSize += fAllocationBlock;
      try {
        ResizeStore();
      } catch (...) {
        fSize = old;
        throw;
      }
      if (!fMemMap->IsAllocated()) return false;
    }
  }

  NewRecord(Rec, pos, size, nullptr, Width, Height, Bitcount, PixelFormat, HasAlpha);
  if (appended) fInsPos = pos + size;
  // A block mapped only for writing comes uninitialised: what goes back
  // to the store must be zeros, not old heap bytes.
  if (MapNow && MapImage(Rec, kWrite) && size > 0) std::memset(Rec.Mapped, 0, static_cast<size_t>(size));
  // True means that space is reserved, not that it is mapped: when mapping fails Mapped stays
  // null, and AddBitmapData tests for that.
  return true;
}

// Makes Rec.Mapped point to the image's data with the wanted access and makes a mapped image the
// most recently used. A pointer into the store lasts until the image is unmapped, which a later
// MapImage of another image or a store resize can cause.
bool TBLVirtualImageList::MapImage(TBLVirtualImageRecord& Rec, uint8_t Access) {
  if (Rec.InMemory) {
    // Its block is the data: nothing to read, write back or evict.
    Rec.Access = Access;
    return Rec.Mapped != nullptr;
  }
  // A mapping has one kind of access, so a change from reading to writing, or back, means mapping
  // anew, possibly at another address.
  if (Rec.Mapped != nullptr && Rec.Access != Access) UnmapImage(Rec);
  if (Rec.Mapped != nullptr) {
    auto it = std::find(fToDiscardList.begin(), fToDiscardList.end(), &Rec);
    if (it != fToDiscardList.end()) fToDiscardList.erase(it);
    fToDiscardList.push_back(&Rec);
    return true;
  }
  if (!fMemMap->IsAllocated()) return false;
  while (fImagesInMemory > fMaxImagesInMemory && !fToDiscardList.empty()) UnmapImage(*fToDiscardList.front());
  void* p = fMemMap->Map(AccessFromBits(Access), Rec.Size, Rec.Pos);
  // When the mapping is refused, the least recently used images go one at a time until it succeeds
  // or none is left.
  while (p == nullptr && !fToDiscardList.empty()) {
    UnmapImage(*fToDiscardList.front());
    p = fMemMap->Map(AccessFromBits(Access), Rec.Size, Rec.Pos);
  }
  Rec.Access = Access;
  if (p == nullptr) return false;
  Rec.Mapped = p;
  ++fImagesInMemory;
  fToDiscardList.push_back(&Rec);
  return true;
}

// Does nothing for an unmapped or held image. The record's address also has to leave the discard
// list here, because that list holds plain pointers and the record may be destroyed next.
void TBLVirtualImageList::UnmapImage(TBLVirtualImageRecord& Rec) {
  if (Rec.Mapped == nullptr || Rec.InMemory) return;
  void* p = Rec.Mapped;
  Rec.Mapped = nullptr;
  auto it = std::find(fToDiscardList.begin(), fToDiscardList.end(), &Rec);
  if (it != fToDiscardList.end()) fToDiscardList.erase(it);
  --fImagesInMemory;
  fMemMap->UnMap(p);
}

void TBLVirtualImageList::UnmapAllImages() {
  while (!fToDiscardList.empty()) UnmapImage(*fToDiscardList.front());
}

// ---- Records

int32_t TBLVirtualImageList::IndexOfRecord(const TBLVirtualImageRecord* Rec) const {
  // Compares addresses without looking into Rec, so a call can test its caller's pointer before
  // using it; the cost is a walk through the list.
  if (Rec == nullptr) return -1;
  for (size_t i = 0; i < fImageInfo.size(); ++i)
    if (fImageInfo[i].get() == Rec) return static_cast<int32_t>(i);
  return -1;
}

TBLVirtualImageList::TCheckout* TBLVirtualImageList::FindCheckout(const TBLVirtualImageRecord* Rec) {
  // An orphaned checkout has a null Image, so without this test a null Rec would find one.
  if (Rec == nullptr) return nullptr;
  for (auto& c : fBmpToRelease)
    if (c->Image == Rec) return c.get();
  return nullptr;
}

// Cuts the tie between checked-out bitmaps and a record about to go, or all records when Rec is
// null. The last ReleaseBitmap then frees the bitmap and stores nothing.
void TBLVirtualImageList::OrphanCheckouts(const TBLVirtualImageRecord* Rec) {
  for (auto& c : fBmpToRelease)
    if (Rec == nullptr || c->Image == Rec) c->Image = nullptr;
}

void TBLVirtualImageList::FreeImageRecord(int32_t Index, bool Remove) {
  if (Index < 0 || Index >= static_cast<int32_t>(fImageInfo.size())) return;
  TBLVirtualImageRecord* rec = fImageInfo[static_cast<size_t>(Index)].get();
  // The caller's checked-out bitmap stays alive until its release.
  OrphanCheckouts(rec);
  // The data goes before the record: the discard list and the held byte count still need the
  // record's address and size.
  DropData(*rec);
  if (Remove)
    fImageInfo.erase(fImageInfo.begin() + Index);
  else
    fImageInfo[static_cast<size_t>(Index)].reset();
}

// Leaves the list with neither images nor store. Before anything can go to the store again, Init,
// ResizeStore or EnsureStore has to make a new one.
void TBLVirtualImageList::ClearAll() {
  for (int32_t i = 0; i < static_cast<int32_t>(fImageInfo.size()); ++i) FreeImageRecord(i, false);
  fImageInfo.clear();
  fToDiscardList.clear();
  fImagesInMemory = 0;
  fHeldBytes = 0;
  fHeldImages = 0;
  fFreeBlocks.clear();
  OrphanCheckouts(nullptr);
  fSpare.reset();
  fMemMap->DeAllocate();
  fInsPos = 0;
}

// Each record is allocated on its own, so the pointer handed out stays good while the list grows
// or other images are deleted. Null means that no space was found and nothing was listed.
TBLVirtualImageRecord* TBLVirtualImageList::AddBlankImage(int32_t Width, int32_t Height, int32_t Bitcount,
                                                          TBLPixelFormat PixelFormat, bool HasAlpha, bool MapNow) {
  TGuard guard(fLock);
  auto rec = std::make_unique<TBLVirtualImageRecord>();
  // Room for the record before its space is taken, so that the push below
  // cannot fail; grown by half again, since one more record at a time would
  // copy the whole list for every image added.
  if (fImageInfo.size() == fImageInfo.capacity()) fImageInfo.reserve(std::max<size_t>(16, fImageInfo.size() * 3 / 2));
  if (!AllocateImageSpace(*rec, Width, Height, Bitcount, PixelFormat, HasAlpha, MapNow)) return nullptr;
  fImageInfo.push_back(std::move(rec));
  return fImageInfo.back().get();
}

// Reserves the space first, then fills it: through Mapped when the image is held or mapped, or by
// writing to the store when NoMap is set and the image did not fit the budget. Either way a
// failure takes the new record out again.
TBLVirtualImageRecord* TBLVirtualImageList::AddBitmapData(TBLBitmap& Bitmap, bool NoMap) {
  TGuard guard(fLock);
  const bool hasAlpha = Bitmap.HasAlphaChannel(false);
  TBLVirtualImageRecord* rec =
      AddBlankImage(Bitmap.Width(), Bitmap.Height(), Bitmap.BitCount(), Bitmap.PixelFormat(), hasAlpha, !NoMap);
  if (rec == nullptr) return nullptr;
  try {
    if (NoMap && !rec->InMemory) {
      // The parts arrive in order, back to back: gathered into steps of a
      // megabyte, so the store takes a few large writes, not one a row.
      const int64_t pos = rec->Pos;
      std::vector<uint8_t> pending;
      pending.reserve(static_cast<size_t>(std::min(rec->Size, kCopyStep)));
      int64_t pendingAt = 0;
      auto flush = [&] {
        if (!pending.empty()) fMemMap->CopyFrom(pending.data(), static_cast<int64_t>(pending.size()), pos + pendingAt);
        pending.clear();
      };
      WriteBitmapData(Bitmap, *rec, [&](int64_t Offset, const void* Data, int64_t Count) {
        // Pending bytes go out when the next part does not follow them directly or would push them
        // over 1 MiB: with 1,000,000 bytes waiting, a row of 100,000 starts a new batch at its own
        // offset.
        if (Offset != pendingAt + static_cast<int64_t>(pending.size()) ||
            static_cast<int64_t>(pending.size()) + Count > kCopyStep) {
          flush();
          pendingAt = Offset;
        }
        // A part larger than a step has just forced the flush above, so it can be written directly
        // without overtaking pending bytes.
        if (Count > kCopyStep) {
          fMemMap->CopyFrom(Data, Count, pos + Offset);
          pendingAt = Offset + Count;
          return;
        }
        const auto* bytes = static_cast<const uint8_t*>(Data);
        pending.insert(pending.end(), bytes, bytes + Count);
      });
      flush();
    } else {
      if (rec->Mapped == nullptr) {
        // No block to write into: the image would be listed without data.
        Delete(rec);
        return nullptr;
      }
      auto* block = static_cast<uint8_t*>(rec->Mapped);
      WriteBitmapData(
          Bitmap, *rec,
          [&](int64_t Offset, const void* Data, int64_t Count) {
            std::memcpy(block + Offset, Data, static_cast<size_t>(Count));
          },
          block);
    }
  } catch (...) {
    // A half-written image must not stay listed; its range, if it has one in the store, becomes a
    // gap.
    Delete(rec);
    throw;
  }
  return rec;
}

TBLVirtualImageRecord* TBLVirtualImageList::AddBLBitmap(TBLBitmap& Bitmap) { return AddBitmapData(Bitmap, false); }

TBLVirtualImageRecord* TBLVirtualImageList::AddBLBitmapNoMap(TBLBitmap& Bitmap) { return AddBitmapData(Bitmap, true); }

TBLVirtualImageRecord* TBLVirtualImageList::AddBitmap(vcl::TBitmap* Bitmap) {
  if (Bitmap == nullptr) return nullptr;
  TGuard guard(fLock);
  const vcl::TPixelFormat format = Bitmap->PixelFormat();
  const bool direct =
      format == vcl::pf1bit || format == vcl::pf8bit || format == vcl::pf24bit || format == vcl::pf32bit;
  if (!direct) {
    // Wrapping would convert the caller's bitmap in place: copy it instead.
    TBLBitmap copy(Bitmap);
    return AddBLBitmap(copy);
  }
  TBLBitmap wrapped;
  wrapped.EncapsulateTBitmap(Bitmap, false);
  return AddBLBitmap(wrapped);
}

TBLVirtualImageRecord* TBLVirtualImageList::AddBitmapRect(vcl::TBitmap* Bitmap, int32_t xsrc, int32_t ysrc,
                                                          int32_t dxsrc, int32_t dysrc) {
  if (Bitmap == nullptr || dxsrc <= 0 || dysrc <= 0) return nullptr;
  TGuard guard(fLock);
  // The corners are inclusive: 5 columns from 10 are 10 to 14.
  TBLBitmap part(Bitmap, TRect{xsrc, ysrc, xsrc + dxsrc - 1, ysrc + dysrc - 1});
  if (part.IsEmpty()) return nullptr;
  return AddBLBitmap(part);
}

// ---- Pixels in and out

bool TBLVirtualImageList::LoadImageInto(TBLVirtualImageRecord& Rec, TBLBitmap& Bitmap) {
  if (!MapImage(Rec, kRead)) return false;
  const auto* block = static_cast<const uint8_t*>(Rec.Mapped);
  if (Bitmap.PixelFormat() != Rec.PixelFormat || Bitmap.Width() != Rec.Width || Bitmap.Height() != Rec.Height) {
    if (!Bitmap.Allocate(Rec.Width, Rec.Height, Rec.PixelFormat, blNoFill, 255)) return false;
  }
  const TLayout l = LayoutOf(Rec);
  const int64_t n = std::min<int64_t>(Bitmap.RowLen(), l.RowLen);
  for (int32_t y = 0; y < Rec.Height; ++y) {
    auto* dst = static_cast<uint8_t*>(Bitmap.GetScanline(Rec.Height - 1 - y));
    if (dst == nullptr) continue;
    const int64_t copied = std::max<int64_t>(n, 0);
    if (copied > 0) std::memcpy(dst, block + l.RowLen * y, static_cast<size_t>(copied));
    // Rows longer than the data never show what was there before.
    if (Bitmap.RowLen() > copied)
      std::memset(dst + copied, 0, static_cast<size_t>(Bitmap.RowLen() - copied));
  }
  if (Rec.PixelFormat == bl8p) {
    const int32_t count = std::min(Bitmap.PaletteLength(), 256);
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t* e = block + l.PaletteOffset + i * 3;
      Bitmap.SetPalette(i, TRGB{e[0], e[1], e[2]});
    }
  }
  if (Rec.HasAlpha) {
    TBLBitmap* alpha = Bitmap.AlphaChannel();
    const int64_t an = std::min<int64_t>(alpha->RowLen(), l.AlphaRowLen);
    for (int32_t y = 0; y < Rec.Height && y < alpha->Height(); ++y) {
      auto* dst = static_cast<uint8_t*>(alpha->GetScanline(alpha->Height() - 1 - y));
      if (dst != nullptr && an > 0) std::memcpy(dst, block + l.AlphaOffset + l.AlphaRowLen * y, static_cast<size_t>(an));
    }
    alpha->SetFull(block[l.AlphaFlagOffset] != 0);
  } else {
    // A reused bitmap can still carry the alpha channel of the image it showed before.
    Bitmap.DetachAlphaChannel(false);
  }
  return true;
}

bool TBLVirtualImageList::CopyToBLBitmap(TBLVirtualImageRecord* Image, TBLBitmap& Bitmap) {
  TGuard guard(fLock);
  if (IndexOfRecord(Image) < 0) return false;
  // While the image is checked out the checkout is the newest version, as edits reach the data
  // only on release; so the copy is made from there.
  if (TCheckout* c = FindCheckout(Image)) {
    if (c->Bitmap.get() != &Bitmap) Bitmap.AssignEx(c->Bitmap.get(), false);
    return true;
  }
  return LoadImageInto(*Image, Bitmap);
}

// Replaces the image's data with the bitmap's. The record keeps its address, identifier and use
// mark even when size or format change, so pointers held by callers stay good.
bool TBLVirtualImageList::CopyFromBLBitmap(TBLVirtualImageRecord* Image, TBLBitmap& Bitmap) {
  TGuard guard(fLock);
  if (IndexOfRecord(Image) < 0) return false;
  const bool hasAlpha = Bitmap.HasAlphaChannel(false);
  if (Bitmap.Width() != Image->Width || Bitmap.Height() != Image->Height || Bitmap.BitCount() != Image->BitCount ||
      Bitmap.PixelFormat() != Image->PixelFormat || hasAlpha != Image->HasAlpha) {
    // The data no longer fits the old range: reserve new space and leave
    // the record as it was when that fails. The old range is abandoned.
    TBLVirtualImageRecord fresh;
    // The new space is taken while the old is still held, so for a moment both count against the
    // memory budget: with 100 allowed and 60 held, a replacement of 50 goes to the store.
    if (!AllocateImageSpace(fresh, Bitmap.Width(), Bitmap.Height(), Bitmap.BitCount(), Bitmap.PixelFormat(),
                            hasAlpha, false))
      return false;
    DropData(*Image);
    fresh.Identifier = Image->Identifier;
    fresh.InUse = Image->InUse;
    *Image = fresh;
  }
  if (!MapImage(*Image, kRead | kWrite)) return false;
  auto* block = static_cast<uint8_t*>(Image->Mapped);
  WriteBitmapData(
      Bitmap, *Image,
      [&](int64_t Offset, const void* Data, int64_t Count) {
        std::memcpy(block + Offset, Data, static_cast<size_t>(Count));
      },
      block);
  return true;
}

// Users of one image share one bitmap, so each sees the others' edits at once. Each call counts
// one reference and needs its own ReleaseBitmap; the list owns the bitmap, and callers must not
// delete it.
TBLBitmap* TBLVirtualImageList::GetBitmap(TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  if (IndexOfRecord(Image) < 0) return nullptr;
  if (TCheckout* c = FindCheckout(Image)) {
    MapImage(*Image, kRead);
    ++c->RefCount;
    Image->InUse = 1;
    return c->Bitmap.get();
  }
  auto checkout = std::make_unique<TCheckout>();
  checkout->Image = Image;
  // The last bitmap handed back, when it has this image's geometry: its
  // pixels are all written anew, and a frame stepped through after another
  // of its size costs no fresh memory.
  if (fSpare != nullptr && fSpare->Width() == Image->Width && fSpare->Height() == Image->Height &&
      fSpare->PixelFormat() == Image->PixelFormat) {
    checkout->Bitmap = std::move(fSpare);
    checkout->Bitmap->SetParamsEnabled(false);
  } else {
    checkout->Bitmap = std::make_unique<TBLBitmap>();
  }
  checkout->RefCount = 1;
  if (!LoadImageInto(*Image, *checkout->Bitmap)) return nullptr;
  fBmpToRelease.push_back(std::move(checkout));
  Image->InUse = 1;
  return fBmpToRelease.back()->Bitmap.get();
}

// Returns false only when changes could not be stored; a null or unknown bitmap counts as done.
// With Changed the data is written back at each release, not just the last, and a false result
// does not keep the checkout open.
bool TBLVirtualImageList::ReleaseBitmap(TBLBitmap* Bitmap, bool Changed) {
  TGuard guard(fLock);
  if (Bitmap == nullptr) return true;
  auto it = std::find_if(fBmpToRelease.begin(), fBmpToRelease.end(),
                         [Bitmap](const std::unique_ptr<TCheckout>& c) { return c->Bitmap.get() == Bitmap; });
  if (it == fBmpToRelease.end()) return true;
  TCheckout& c = **it;
  if (Bitmap->Location() == blTBitmap) Bitmap->UpdateFromTBitmap();
  --c.RefCount;
  bool stored = true;
  if (Changed && c.Image != nullptr) stored = CopyFromBLBitmap(c.Image, *Bitmap);
  if (c.RefCount <= 0) {
    if (c.Image != nullptr) c.Image->InUse = 0;
    // A plain memory bitmap of a listed image is kept for the next checkout.
    if (c.Image != nullptr && Bitmap->Location() == blMemory && !Bitmap->EncapsulatedFromMemory() &&
        !Bitmap->EncapsulatedFromTBitmap() && !Bitmap->IsEmpty())
      fSpare = std::move(c.Bitmap);
    fBmpToRelease.erase(it);
  }
  return stored;
}

bool TBLVirtualImageList::ReleaseBitmapByImage(TBLVirtualImageRecord* Image, bool Changed) {
  TGuard guard(fLock);
  TCheckout* c = FindCheckout(Image);
  return c == nullptr ? true : ReleaseBitmap(c->Bitmap.get(), Changed);
}

int32_t TBLVirtualImageList::MaxImagesInMemory() const {
  TGuard guard(fLock);
  return fMaxImagesInMemory;
}

void TBLVirtualImageList::SetMaxImagesInMemory(int32_t Value) {
  TGuard guard(fLock);
  fMaxImagesInMemory = Value;
}

int32_t TBLVirtualImageList::ImagesInMemory() const {
  TGuard guard(fLock);
  return fImagesInMemory;
}

int64_t TBLVirtualImageList::MemoryBudget() const {
  TGuard guard(fLock);
  return fMemoryBudget;
}

void TBLVirtualImageList::SetMemoryBudget(int64_t Value) {
  TGuard guard(fLock);
  // Images already held stay in memory when the budget shrinks; a held total above it just sends
  // new images to the store.
  fMemoryBudget = std::max<int64_t>(Value, 0);
  // A list that kept everything in the store goes on with that store.
  if (fMemoryBudget <= 0 && !fMemMap->IsAllocated()) EnsureStore();
}

int64_t TBLVirtualImageList::HeldBytes() const {
  TGuard guard(fLock);
  return fHeldBytes;
}

int32_t TBLVirtualImageList::HeldImages() const {
  TGuard guard(fLock);
  return fHeldImages;
}

int64_t TBLVirtualImageList::AllocationBlock() const {
  TGuard guard(fLock);
  return fAllocationBlock;
}

int64_t TBLVirtualImageList::StoreSize() const {
  TGuard guard(fLock);
  return fSize;
}

int64_t TBLVirtualImageList::InsPos() const {
  TGuard guard(fLock);
  return fInsPos;
}

int32_t TBLVirtualImageList::CheckoutCount() {
  TGuard guard(fLock);
  return static_cast<int32_t>(fBmpToRelease.size());
}

// ---- Queries

int32_t TBLVirtualImageList::GetImageCount() {
  TGuard guard(fLock);
  return static_cast<int32_t>(fImageInfo.size());
}

int32_t TBLVirtualImageList::GetImageWidth(TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  if (Image == nullptr) return 0;
  // A checked-out bitmap may have been resized by its user; until the release the record still has
  // the old size, so the bitmap is asked. The height, bit count and format queries below do the
  // same.
  if (TCheckout* c = Image->InUse ? FindCheckout(Image) : nullptr) return c->Bitmap->Width();
  return Image->Width;
}

int32_t TBLVirtualImageList::GetImageHeight(TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  if (Image == nullptr) return 0;
  if (TCheckout* c = Image->InUse ? FindCheckout(Image) : nullptr) return c->Bitmap->Height();
  return Image->Height;
}

int32_t TBLVirtualImageList::GetImageBitCount(TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  if (Image == nullptr) return 0;
  if (TCheckout* c = Image->InUse ? FindCheckout(Image) : nullptr) return c->Bitmap->BitCount();
  return Image->BitCount;
}

TBLPixelFormat TBLVirtualImageList::GetImagePixelFormat(TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  if (Image == nullptr) return blNull;
  if (TCheckout* c = Image->InUse ? FindCheckout(Image) : nullptr) return c->Bitmap->PixelFormat();
  return Image->PixelFormat;
}

uint32_t TBLVirtualImageList::IdentifierHash(const std::string& Value) {
  return Value.empty() ? 0 : StringMurmurHash(std::string_view(Value), IdentifierSeed);
}

void TBLVirtualImageList::SetImageIdentifier(TBLVirtualImageRecord* Image, const std::string& Value) {
  TGuard guard(fLock);
  if (Image == nullptr) return;
  Image->Identifier = IdentifierHash(Value);
}

TBLVirtualImageRecord* TBLVirtualImageList::GetImageByIdentifier(const std::string& Value) {
  // Unnamed images have the hash 0, so an empty name would find the first of them.
  if (Value.empty()) return nullptr;
  const uint32_t hash = IdentifierHash(Value);
  TGuard guard(fLock);
  // Only hashes are kept and compared; with equal ones the image earliest in the list wins.
  for (auto& rec : fImageInfo)
    if (rec->Identifier == hash) return rec.get();
  return nullptr;
}

int32_t TBLVirtualImageList::FindImageIndex(const TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  return IndexOfRecord(Image);
}

TBLVirtualImageRecord* TBLVirtualImageList::GetImageFromIndex(int32_t Index) {
  TGuard guard(fLock);
  if (Index < 0 || Index >= static_cast<int32_t>(fImageInfo.size())) return nullptr;
  return fImageInfo[static_cast<size_t>(Index)].get();
}

int64_t TBLVirtualImageList::GetImageFilePos(const TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  return Image == nullptr ? 0 : Image->Pos;
}

// For a checked-out image these are the bitmap's own pixels in its own origin, otherwise the
// stored rows from the bottom up. A pointer into the store lasts only until that image is
// unmapped, so it should be used before further calls on the list. Origin is left alone when the
// data cannot be mapped.
void* TBLVirtualImageList::GetImageBits(TBLVirtualImageRecord* Image, TBLBitmapOrigin& Origin) {
  TGuard guard(fLock);
  if (IndexOfRecord(Image) < 0) return nullptr;
  if (TCheckout* c = Image->InUse ? FindCheckout(Image) : nullptr) {
    Origin = c->Bitmap->Origin();
    return c->Bitmap->Memory();
  }
  if (!MapImage(*Image, kRead)) return nullptr;
  Origin = blboBOTTOMLEFT;
  return Image->Mapped;
}

void* TBLVirtualImageList::GetImagePalette(TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  if (IndexOfRecord(Image) < 0) return nullptr;
  if (TCheckout* c = Image->InUse ? FindCheckout(Image) : nullptr) return c->Bitmap->PaletteBuffer();
  // Only bl8p data holds a palette; elsewhere that offset is past it.
  if (Image->PixelFormat != bl8p || !MapImage(*Image, kRead)) return nullptr;
  return static_cast<uint8_t*>(Image->Mapped) + LayoutOf(*Image).PaletteOffset;
}

void* TBLVirtualImageList::GetAlphaBits(TBLVirtualImageRecord* Image, TBLBitmapOrigin& Origin) {
  TGuard guard(fLock);
  if (IndexOfRecord(Image) < 0 || !Image->HasAlpha) return nullptr;
  if (TCheckout* c = Image->InUse ? FindCheckout(Image) : nullptr) {
    TBLBitmap* alpha = c->Bitmap->AlphaChannelOpt();
    if (alpha == nullptr) return nullptr;
    Origin = alpha->Origin();
    return alpha->Memory();
  }
  if (!MapImage(*Image, kRead)) return nullptr;
  const TLayout l = LayoutOf(*Image);
  auto* block = static_cast<uint8_t*>(Image->Mapped);
  if (block[l.AlphaFlagOffset] != 0) return nullptr;
  Origin = blboBOTTOMLEFT;
  return block + l.AlphaOffset;
}

void TBLVirtualImageList::Delete(TBLVirtualImageRecord* Image) {
  TGuard guard(fLock);
  const int32_t index = IndexOfRecord(Image);
  if (index < 0) return;
  // The range has to be noted before the record is freed. Held images have Pos -1 and no range to
  // give back.
  if (!Image->InMemory) fFreeBlocks.push_back(TFreeBlock{Image->Pos, Image->Size});
  FreeImageRecord(index, true);
  if (fImageInfo.empty()) {
    fSize = fAllocationBlock;
    fInsPos = 0;
    if (fMemoryBudget <= 0) {
      ResizeStore();
    } else {
      // The store is made again only when an image goes beyond the budget.
      UnmapAllImages();
      fMemMap->DeAllocate();
      fFreeBlocks.clear();
    }
  }
}

// ---- Stream form

void TBLVirtualImageList::LoadDataHeldFirst(vcl::TStream& Stream,
                                            std::vector<std::unique_ptr<TBLVirtualImageRecord>>& Records, int64_t Total,
                                            vcl::TObject* Sender, const TBLProgressEvent& OnProgress) {
  // Fills the records in stream order, each in memory if it still fits the budget, else at the
  // next place in the store. With 10 MiB allowed, images of 6, 8 and 3 MiB go to memory, to the
  // store and to memory again. The records are not listed yet, so the caller frees their blocks if
  // this throws.
  std::vector<uint8_t> buffer;
  int64_t storeAt = 0, done = 0;
  int32_t lastPercent = -1;
  // Reads Count bytes in steps into Dest, or into the store at its position.
  auto arrive = [&](uint8_t* Dest, int64_t Count) {
    for (int64_t left = Count; left > 0;) {
      const int64_t step = std::min(left, kCopyStep);
      if (Dest != nullptr) {
        Stream.ReadBuffer(Dest, step);
        Dest += step;
      } else {
        buffer.resize(static_cast<size_t>(std::min(Count, kCopyStep)));
        Stream.ReadBuffer(buffer.data(), step);
        fMemMap->SimFile()->WriteBuffer(buffer.data(), step);
      }
      left -= step;
      done += step;
      if (OnProgress && Total > 0)
        FireProgressIfChanged(Sender, static_cast<int32_t>(done * 100 / Total), lastPercent, OnProgress);
    }
  };
  for (auto& rec : Records) {
    if (void* held = HoldInMemory(rec->Size)) {
      // The record owns its block before any byte is read; if the stream ends early,
      // LoadFromStream finds and frees it through InMemory.
      rec->Pos = -1;
      rec->Mapped = held;
      rec->InMemory = true;
      arrive(static_cast<uint8_t*>(held), rec->Size);
      continue;
    }
    // The store, beyond the budget, grows only with the bytes that arrive.
    if (!EnsureStore() || fMemMap->SimFile() == nullptr) throw vcl::EWriteError(vcl::rtlconsts::SWriteError);
    if (fMemMap->SimFile()->Seek(storeAt, vcl::soBeginning) != storeAt)
      throw vcl::EWriteError(vcl::rtlconsts::SWriteError);
    rec->Pos = storeAt;
    arrive(nullptr, rec->Size);
    storeAt += rec->Size;
  }
  if (fMemMap->IsAllocated()) {
    // One byte more than the data keeps the length above 0 even if storeAt is 0.
    fSize = storeAt + 1;
    fMemMap->ReAllocateFile(fSize);
    fInsPos = storeAt;
  }
}

void TBLVirtualImageList::SaveToStream(vcl::TStream& Stream, vcl::TObject* Sender,
                                       const TBLProgressEvent& OnProgress) {
  // Images are mapped by other threads too: the whole save holds the lock.
  TGuard guard(fLock);
  // Mappings are closed first because the data is read through the store's stream below, not
  // through mapped memory.
  UnmapAllImages();
  // The order on the stream is magic length, magic, version, image count, all records, then all
  // data in the same order as the records; LoadFromStream reads it back in that order and has no
  // other index.
  Stream.WriteData(static_cast<int32_t>(StreamMagic.size()));
  Stream.WriteBuffer(StreamMagic.data(), static_cast<int64_t>(StreamMagic.size()));
  Stream.WriteData(StreamVersion);
  const auto n = static_cast<int32_t>(fImageInfo.size());
  Stream.WriteData(n);
  uint8_t raw[RecordStreamSize];
  int64_t dataAt = 0;
  for (const auto& rec : fImageInfo) {
    // An image held in memory has no place in the store: its record names
    // where its data lies among the stream's.
    TBLVirtualImageRecord form = *rec;
    // Held images of 100 and 40 bytes get the positions 0 and 100; LoadFromStream works positions
    // out from the sizes itself.
    if (form.InMemory) form.Pos = dataAt;
    EncodeRecord(form, raw);
    Stream.WriteBuffer(raw, RecordStreamSize);
    dataAt += std::max<int64_t>(rec->Size, 0);
  }
  vcl::TStream* store = fMemMap->SimFile();
  std::vector<uint8_t> buffer;
  int32_t lastPercent = -1;
  for (int32_t i = 0; i < n; ++i) {
    if (OnProgress) FireProgressIfChanged(Sender, static_cast<int32_t>(int64_t{i} * 100 / n), lastPercent, OnProgress);
    const TBLVirtualImageRecord& rec = *fImageInfo[static_cast<size_t>(i)];
    if (rec.Size <= 0) continue;
    if (rec.InMemory) {
      Stream.WriteBuffer(rec.Mapped, rec.Size);
      continue;
    }
    if (store == nullptr || store->Seek(rec.Pos, vcl::soBeginning) != rec.Pos)
      throw vcl::EReadError(vcl::rtlconsts::SReadError);
    buffer.resize(static_cast<size_t>(std::min(rec.Size, kCopyStep)));
    for (int64_t left = rec.Size; left > 0;) {
      const int64_t step = std::min(left, kCopyStep);
      store->ReadBuffer(buffer.data(), step);
      Stream.WriteBuffer(buffer.data(), step);
      left -= step;
    }
  }
}

// Replaces the list with a stream's images. False means that the stream is not in this form or its
// records do not fit together; a failed read or write throws. A wrong magic is found before
// ClearAll, so the current images survive it, while a failure after ClearAll leaves an empty list.
bool TBLVirtualImageList::LoadFromStream(vcl::TStream& Stream, vcl::TObject* Sender,
                                         const TBLProgressEvent& OnProgress) {
  TGuard guard(fLock);
  int32_t magicLen = 0;
  Stream.ReadData(magicLen);
  // Only the magic's own length can be the magic: nothing longer is read.
  if (magicLen != static_cast<int32_t>(StreamMagic.size())) return false;
  std::string magic(StreamMagic.size(), '\0');
  Stream.ReadBuffer(magic.data(), static_cast<int64_t>(magic.size()));
  if (magic != StreamMagic) return false;
  uint8_t version = 0;
  Stream.ReadData(version);
  int32_t n = 0;
  Stream.ReadData(n);
  if (n <= 0) return true;

  // What the stream still holds, when it can tell; streams without a size
  // (decompression, pipes) are only read as far as their bytes go.
  bool bounded = !CopyCountIsUnbounded(Stream);
  int64_t remaining = 0;
  if (bounded) {
    try {
      const int64_t pos = Stream.Position();
      const int64_t size = pos >= 0 ? Stream.Size() : -1;
      bounded = pos >= 0 && size >= pos;
      remaining = size - pos;
    } catch (const vcl::Exception&) {
      // A stream that refuses to seek has no size to tell.
      bounded = false;
    }
  }

  ClearAll();
  // Records arrive one by one, so a huge N costs only what is read.
  std::vector<std::unique_ptr<TBLVirtualImageRecord>> records;
  try {
    // A count of 1000 needs 48000 bytes of records; when fewer are left the count is wrong and no
    // record is read.
    if (bounded && int64_t{n} * RecordStreamSize > remaining) {
      Init();
      return false;
    }
    records.reserve(static_cast<size_t>(std::min(n, 4096)));
    int64_t total = 0;
    uint8_t raw[RecordStreamSize];
    bool valid = true;
    for (int32_t i = 0; i < n && valid; ++i) {
      Stream.ReadBuffer(raw, RecordStreamSize);
      auto rec = std::make_unique<TBLVirtualImageRecord>();
      DecodeRecord(raw, *rec);
      // The size is worked out from the dimensions and must equal the stored one; with a smaller
      // block the row loops would run past its end.
      const int64_t expected = ImageDataSize(rec->Width, rec->Height, rec->BitCount, rec->PixelFormat, rec->HasAlpha);
      // The bit count must be the format's: a checkout allocates by format
      // and fills rows from data sized by bit count.
      valid = rec->PixelFormat <= bl32RGB && rec->BitCount == PixelFormatBitCount(rec->PixelFormat) &&
              expected >= 0 && rec->Size == expected &&
              // Rows of no bytes would be walked by the million for nothing.
              (rec->Height == 0 || StoredRowLen(rec->Width, rec->BitCount) > 0) &&
              !__builtin_add_overflow(total, expected, &total);
      if (!valid) break;
      // The positions in the stream are not used: sizes of 100 and 40 are placed at 0 and 100,
      // where the copy below puts them.
      rec->Pos = total - rec->Size;
      records.push_back(std::move(rec));
    }
    if (bounded) remaining -= int64_t{n} * RecordStreamSize;
    // The data is checked as a whole before the store grows for it; Init makes the emptied list
    // usable again before the refusal.
    if (!valid || (bounded && total > remaining)) {
      Init();
      return false;
    }

    int32_t lastPercent = -1;
    if (fMemoryBudget > 0) {
      LoadDataHeldFirst(Stream, records, total, Sender, OnProgress);
      fImageInfo = std::move(records);
      return true;
    }
    // The store grows only with the bytes that actually arrive.
    fSize = fAllocationBlock;
    ResizeStore();
    vcl::TStream* store = fMemMap->SimFile();
    if (store == nullptr) throw vcl::EWriteError(vcl::rtlconsts::SWriteError);
    store->SetPosition(0);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(total, 1), kCopyStep)));
    for (int64_t done = 0; done < total;) {
      const int64_t step = std::min(total - done, kCopyStep);
      Stream.ReadBuffer(buffer.data(), step);
      store->WriteBuffer(buffer.data(), step);
      done += step;
      if (OnProgress)
        FireProgressIfChanged(Sender, static_cast<int32_t>(done * 100 / total), lastPercent, OnProgress);
    }
    fSize = total + 1;
    fMemMap->ReAllocateFile(fSize);
    fImageInfo = std::move(records);
    fInsPos = total;
    return true;
  } catch (...) {
    // Nothing half-loaded stays: an empty list on a fresh store. Blocks of
    // images not yet listed go first.
    for (auto& rec : records)
      if (rec != nullptr && rec->InMemory) DropData(*rec);
    ClearAll();
    Init();
    throw;
  }
}

}  // namespace bl
