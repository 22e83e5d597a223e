/*
 * Hands out heap blocks as handles and keeps the live ones in a set behind one mutex. GlobalAlloc
 * enters a block once it is complete; lock, unlock and size calls look the pointer up under that
 * mutex before reading through it. The mutex guards the lock counts too, so they need no atomics.
 */
#include "platform/graphics/global_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace gdi {

class TGlobalBlock {
public:
  uint8_t* Data = nullptr;
  uint64_t Size = 0;
  uint32_t LockCount = 0;
};

namespace {

// Live handles; blocks may be made and freed on several threads.
struct TRegistry {
  std::mutex Lock;
  std::unordered_set<TGlobalBlock*> Blocks;
};

// Built on first use, so a call made while other static objects are still being constructed finds
// it ready.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

std::atomic<int64_t> gLimit{-1};

}  // namespace

HGLOBAL GlobalAlloc(uint32_t Flags, uint64_t Bytes) {
  const int64_t limit = gLimit.load();
  if (limit >= 0 && Bytes > static_cast<uint64_t>(limit)) return nullptr;
  if (Bytes > static_cast<uint64_t>(INT64_MAX)) return nullptr;
  auto* block = new (std::nothrow) TGlobalBlock;
  if (block == nullptr) return nullptr;
  if (Bytes > 0) {
    const bool zero = (Flags & GMEM_ZEROINIT) != 0;
    block->Data = static_cast<uint8_t*>(zero ? std::calloc(1, Bytes) : std::malloc(Bytes));
    if (block->Data == nullptr) {
      delete block;
      return nullptr;
    }
    if (!zero) std::memset(block->Data, 0xCD, Bytes);
  }
  block->Size = Bytes;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  r.Blocks.insert(block);
  return block;
}

void* GlobalLock(HGLOBAL Mem) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  if (Mem == nullptr || !r.Blocks.contains(Mem) || Mem->Size == 0) return nullptr;
  ++Mem->LockCount;
  return Mem->Data;
}

bool GlobalUnlock(HGLOBAL Mem) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  if (Mem == nullptr || !r.Blocks.contains(Mem) || Mem->LockCount == 0) return false;
  // A count of 2 drops to 1 and gives true; a count of 1 drops to 0 and gives false.
  return --Mem->LockCount > 0;
}

uint64_t GlobalSize(HGLOBAL Mem) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  if (Mem == nullptr || !r.Blocks.contains(Mem)) return 0;
  return Mem->Size;
}

HGLOBAL GlobalFree(HGLOBAL Mem) {
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    if (Mem == nullptr || r.Blocks.erase(Mem) == 0) return Mem;
  }
  // Runs outside the mutex: erase has succeeded for this thread alone, and later lookups no longer
  // find the block.
  std::free(Mem->Data);
  delete Mem;
  return nullptr;
}

void SetGlobalAllocLimit(int64_t Limit) { gLimit.store(Limit < 0 ? -1 : Limit); }

}  // namespace gdi
