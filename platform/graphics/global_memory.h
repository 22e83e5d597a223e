// Movable global memory blocks as the system hands them around: packed DIBs
// travel in them between the bitmap, the clipboard and drawing calls. A
// handle is a pointer to an object of this layer; every call checks that it
// is live and answers as the system does for a bad one, so a stale handle
// never reaches freed memory. Blocks never move here; the lock count is kept
// only so that GlobalUnlock answers as the system does.
#pragma once

#include <cstdint>

namespace gdi {

class TGlobalBlock;
using HGLOBAL = TGlobalBlock*;

inline constexpr uint32_t GMEM_FIXED = 0x0000;
inline constexpr uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr uint32_t GMEM_ZEROINIT = 0x0040;
inline constexpr uint32_t GMEM_DDESHARE = 0x2000;

// A block of Bytes bytes; nullptr when the memory cannot be had. With
// GMEM_ZEROINIT it is zero-filled; otherwise it starts filled with 0xCD, so
// that no caller comes to rely on zeros it did not write. The other flags
// change nothing here. A block of 0 bytes is a valid handle that cannot be
// locked (the system's discarded block).
HGLOBAL GlobalAlloc(uint32_t Flags, uint64_t Bytes);
// The block's first byte, the lock count raised by one; nullptr for a bad
// handle or an empty block.
void* GlobalLock(HGLOBAL Mem);
// Lowers the lock count. True while the block stays locked; false once it
// is unlocked, was not locked, or the handle is bad.
bool GlobalUnlock(HGLOBAL Mem);
// The size asked for; 0 for a bad handle.
uint64_t GlobalSize(HGLOBAL Mem);
// nullptr when freed (locked or not); the handle itself when it is not live.
HGLOBAL GlobalFree(HGLOBAL Mem);

// Test aid: requests above Limit bytes fail as if the memory were gone;
// -1 (the default) sets no limit.
void SetGlobalAllocLimit(int64_t Limit);

}  // namespace gdi
