// Memory for large pixel stores and growable byte runs: blocks that come
// from their own mapping when they are large (so they never fragment the
// heap and go back to the system when freed), and a byte array that grows
// in steps.
#pragma once

#include <cstdint>

namespace vcl {
class TStream;
}

namespace bl {

// A block of Size bytes (and a few spare bytes after them, as readers of
// 3-byte pixels may load a whole word at the last one), aligned to 16
// bytes. Blocks of 1 MiB and more, and every block when ForceGlobal is set,
// are global memory: a mapping of their own, zero-filled. Smaller blocks
// come from the heap and are not cleared; when the heap has no room they
// are global memory too. The byte just before the block tells where it came
// from: 1 global, 0 heap. Sizes are 64-bit and never cut: a block is
// whole or nullptr (also for a negative Size).
void* AllocLargeBlock(bool ForceGlobal, int64_t Size);
// Frees a block of AllocLargeBlock where it came from; nullptr is ignored.
// P becomes nullptr.
void FreeLargeBlock(void*& P);

// Gives the whole pages inside [Begin, End) back to the system, for a
// buffer that is read for the last time while its end is still in use (a
// large block copied elsewhere piece by piece). The bytes there stay
// addressable but their values are gone; only advice, which the system may
// ignore. Answers Begin rounded up to its page: the End of the next call
// when a buffer is given back piece by piece from its end.
const void* ReleasePagesWithin(const void* Begin, const void* End);

// Global memory without the marker: zero-filled, aligned to 16 bytes,
// nullptr when it cannot be had or Size is negative.
void* GlobalAllocZeroed(int64_t Size);
void GlobalFreeAndNil(void*& P);

// A heap block (free it with std::free), or nullptr instead of an exception
// when the heap cannot give Size bytes. Size 0 or less gives nullptr.
void TryGetMem(void*& P, int64_t Size);

// Bytes that grow at the end, a block at a time. The reserve stays between
// Size and Size plus one block, so adding bytes one by one reallocates once
// per block. The data is aligned to 16 bytes.
class TBLByteArray {
public:
  // A block size below 1 counts as 1.
  explicit TBLByteArray(int64_t InitBlockSize);
  ~TBLByteArray();
  TBLByteArray(const TBLByteArray&) = delete;
  TBLByteArray& operator=(const TBLByteArray&) = delete;

  uint8_t* Data() { return fData; }
  const uint8_t* Data() const { return fData; }
  int64_t Size() const { return fSize; }
  // Keeps the first Value bytes; bytes that appear by growth are undefined.
  // A negative Value raises vcl::EListError, one the process cannot hold
  // vcl::EOutOfMemory (the array is then unchanged).
  void SetSize(int64_t Value);
  int64_t Reserved() const { return fReserved; }
  int64_t BlockSize() const { return fBlockSize; }

  void AddByte(uint8_t B);
  // Frees the data: Size 0, one block reserved.
  void Clear();
  // Appends up to Count bytes read from Stream's position with its plain
  // read; returns how many came. Stops early at the end of the stream. A
  // large Count is not reserved up front: the array grows with what comes.
  int64_t AppendFromStream(vcl::TStream& Stream, int64_t Count);

private:
  void Reallocate(int64_t NewReserved, int64_t Keep);

  uint8_t* fData = nullptr;
  int64_t fSize = 0;
  int64_t fReserved = 0;
  int64_t fBlockSize = 1;
};

}  // namespace bl
