#include "foundation/large_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// Blocks from this size on stay off the heap.
constexpr int64_t kGlobalThreshold = 1048576;
// Mappings from this size on ask for large pages.
constexpr int64_t kHugePageHint = 4 * 1048576;
// The header before a block keeps it 16-byte aligned: the mapping's length
// (global memory) in its first 8 bytes, the marker in its last byte.
constexpr int64_t kHeader = 16;
constexpr int64_t kSpare = 4;
constexpr uint8_t kMarkerHeap = 0;
constexpr uint8_t kMarkerGlobal = 1;
// A block's whole length must fit both size_t and ptrdiff_t.
constexpr int64_t kMaxBlock = PTRDIFF_MAX - kHeader - kSpare - 4096;

// A zero-filled mapping of Length bytes with the header in front; nullptr
// when the system refuses it. Returns the address after the header.
uint8_t* MapGlobal(int64_t Length) {
  void* base = ::mmap(nullptr, static_cast<size_t>(Length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // Image buffers are filled front to back right after they are made:
  // large pages take one fault where small ones take 512.
  if (Length >= kHugePageHint) ::madvise(base, static_cast<size_t>(Length), MADV_HUGEPAGE);
  auto* p = static_cast<uint8_t*>(base);
  uint64_t length = static_cast<uint64_t>(Length);
  std::memcpy(p, &length, sizeof length);
  return p + kHeader;
}

void UnmapGlobal(uint8_t* P) {
  uint8_t* base = P - kHeader;
  uint64_t length;
  std::memcpy(&length, base, sizeof length);
  ::munmap(base, static_cast<size_t>(length));
}

}  // namespace

void* AllocLargeBlock(bool ForceGlobal, int64_t Size) {
  if (Size < 0 || Size > kMaxBlock) return nullptr;
  const int64_t length = kHeader + Size + kSpare;
  uint8_t* p = nullptr;
  if (!ForceGlobal && Size < kGlobalThreshold) {
    void* base = nullptr;
    if (::posix_memalign(&base, kHeader, static_cast<size_t>(length)) == 0) {
      p = static_cast<uint8_t*>(base) + kHeader;
      p[-1] = kMarkerHeap;
      return p;
    }
  }
  p = MapGlobal(length);
  if (p == nullptr) return nullptr;
  p[-1] = kMarkerGlobal;
  return p;
}

void FreeLargeBlock(void*& P) {
  if (P == nullptr) return;
  auto* p = static_cast<uint8_t*>(P);
  if (p[-1] == kMarkerGlobal)
    UnmapGlobal(p);
  else
    std::free(p - kHeader);
  P = nullptr;
}

void* GlobalAllocZeroed(int64_t Size) {
  if (Size < 0 || Size > kMaxBlock) return nullptr;
  return MapGlobal(kHeader + Size);
}

void GlobalFreeAndNil(void*& P) {
  if (P == nullptr) return;
  UnmapGlobal(static_cast<uint8_t*>(P));
  P = nullptr;
}

void TryGetMem(void*& P, int64_t Size) {
  P = nullptr;
  if (Size <= 0 || Size > kMaxBlock) return;
  P = std::malloc(static_cast<size_t>(Size));
}

// ---- TBLByteArray

TBLByteArray::TBLByteArray(int64_t InitBlockSize) : fBlockSize(std::max<int64_t>(InitBlockSize, 1)) {
  Reallocate(fBlockSize, 0);
}

TBLByteArray::~TBLByteArray() { std::free(fData); }

void TBLByteArray::Reallocate(int64_t NewReserved, int64_t Keep) {
  if (NewReserved > kMaxBlock) throw vcl::EOutOfMemory(vcl::rtlconsts::SOutOfMemory);
  void* grown = nullptr;
  // Aligned, so realloc cannot be used: copy what is kept.
  if (::posix_memalign(&grown, 16, static_cast<size_t>(std::max<int64_t>(NewReserved, 1))) != 0)
    throw vcl::EOutOfMemory(vcl::rtlconsts::SOutOfMemory);
  if (Keep > 0) std::memcpy(grown, fData, static_cast<size_t>(Keep));
  std::free(fData);
  fData = static_cast<uint8_t*>(grown);
  fReserved = NewReserved;
}

void TBLByteArray::SetSize(int64_t Value) {
  if (Value < 0) throw vcl::EListError(vcl::FillMessage(vcl::rtlconsts::SListCountError, Value));
  if (Value > kMaxBlock - fBlockSize) throw vcl::EOutOfMemory(vcl::rtlconsts::SOutOfMemory);
  if (Value > fReserved || Value < fReserved - fBlockSize) Reallocate(Value + fBlockSize, std::min(Value, fSize));
  fSize = Value;
}

void TBLByteArray::AddByte(uint8_t B) {
  SetSize(fSize + 1);
  fData[fSize - 1] = B;
}

void TBLByteArray::Clear() {
  std::free(fData);
  fData = nullptr;
  fSize = 0;
  fReserved = 0;
  Reallocate(fBlockSize, 0);
}

int64_t TBLByteArray::AppendFromStream(vcl::TStream& Stream, int64_t Count) {
  if (Count <= 0) return 0;
  // The count may come from a file: grow with what arrives, in pieces that
  // double, rather than reserving all of Count before a byte is read.
  const int64_t start = fSize;
  int64_t total = 0;
  int64_t piece = 65536;
  while (total < Count) {
    const int64_t want = std::min(piece, Count - total);
    SetSize(start + total + want);
    const int64_t got = std::max<int64_t>(Stream.Read(fData + start + total, want), 0);
    total += got;
    if (got < want) break;
    piece = std::min<int64_t>(piece * 2, 1 << 24);
  }
  SetSize(start + total);
  return total;
}

const void* ReleasePagesWithin(const void* Begin, const void* End) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(Begin) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(End) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  return reinterpret_cast<const void*>(from);
}

}  // namespace bl
