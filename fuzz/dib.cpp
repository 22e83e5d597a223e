// Packed DIBs through CopyDIBToBitmap, every FourCC layout included. The
// first input byte picks the form: the block at a pointer, the block in a
// global memory handle, or a header block and the pixels apart from it
// (split after 40 + 4 x the second byte bytes). A decode that answers
// success must write every pixel it hands back and have the header's size;
// one that answers 0 must leave the bitmap empty.
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/dib_transfer.h"
#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"
#include "platform/graphics/global_memory.h"

namespace {

int32_t Decode(const std::vector<uint8_t>& Block, const std::vector<uint8_t>& Pixels, int Form, bl::TBLBitmap* Bitmap) {
  const auto size = static_cast<int64_t>(Block.size());
  if (Form == 1) {
    gdi::HGLOBAL handle = gdi::GlobalAlloc(gdi::GMEM_MOVEABLE, Block.size());
    if (handle == nullptr) return 0;
    if (void* p = gdi::GlobalLock(handle); p != nullptr) {
      std::memcpy(p, Block.data(), Block.size());
      gdi::GlobalUnlock(handle);
    }
    const int32_t r = bl::CopyDIBToBitmap(handle, Bitmap, nullptr, 0);
    gdi::GlobalFree(handle);
    return r;
  }
  if (Form == 2)
    return bl::CopyDIBToBitmap(Block.data(), size, Bitmap, Pixels.data(), static_cast<int64_t>(Pixels.size()));
  return bl::CopyDIBToBitmap(Block.data(), size, Bitmap, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size < 2) return 0;
  const int form = Data[0] % 3;
  const size_t split = form == 2 ? std::min<size_t>(Size - 2, 40 + 4 * size_t{Data[1]}) : Size - 2;
  // Copies of exactly their lengths, so that any read past either shows.
  const std::vector<uint8_t> block(Data + 2, Data + 2 + split);
  const std::vector<uint8_t> pixels(Data + 2 + split, Data + Size);
  int32_t width = 0, height = 0;
  if (block.size() >= 12) {
    std::memcpy(&width, block.data() + 4, 4);
    std::memcpy(&height, block.data() + 8, 4);
  }
  blfuzz::CheckFullLoad([&](bl::TPelmoraIO& IO) {
    bl::TBLBitmap* bitmap = IO.BLBitmap();
    const int32_t r = Decode(block, pixels, form, bitmap);
    if (r == 0) {
      if (!bitmap->IsEmpty()) blfuzz::Fail("a DIB that did not decode left pixels behind");
      return false;
    }
    if (bitmap->Width() != width || bitmap->Height() != (height < 0 ? -height : height))
      blfuzz::Fail("a decoded DIB has another size than its header");
    return true;
  });
  return 0;
}
