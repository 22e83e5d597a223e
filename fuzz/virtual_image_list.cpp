// The virtual image list's stream form: load arbitrary bytes, then touch
// every image (checkout, every pixel, raw pointers, release with changes)
// and save again; what was accepted must load back. Every input goes through
// a list that keeps all images in its store and through one that holds
// images in memory within a small budget and puts the rest in the store:
// both must accept the same.
#include <cstring>

#include "bitmap/bitmap.h"
#include "bitmap/virtual_image_list.h"
#include "foundation/bit_helpers.h"
#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/rtl/streams.h"

namespace {

volatile uint32_t gSink;

void Touch(const void* P, int64_t Count) {
  if (P == nullptr) return;
  const auto* b = static_cast<const uint8_t*>(P);
  uint32_t s = 0;
  for (int64_t i = 0; i < Count; ++i) s += b[i];
  gSink = s;
}

// -1 when the load raised, else whether it was accepted.
int Exercise(const uint8_t* Data, size_t Size, int64_t MemoryBudget) {
  bl::TBLVirtualImageList list("FUZZ", false, MemoryBudget);
  list.SetMaxImagesInMemory(2);
  bl::TBLMemStream in(Data, static_cast<int64_t>(Size));
  bool loaded = false;
  if (!blfuzz::Guarded([&] { loaded = list.LoadFromStream(in, nullptr, nullptr); })) return -1;
  if (!loaded) {
    if (list.GetImageCount() != 0 && Size >= 25) blfuzz::Fail("a refused stream left images behind");
    return 0;
  }
  if (MemoryBudget > 0 && list.HeldBytes() > MemoryBudget) blfuzz::Fail("more held in memory than the budget");
  const int32_t n = list.GetImageCount();
  for (int32_t i = 0; i < n; ++i) {
    bl::TBLVirtualImageRecord* rec = list.GetImageFromIndex(i);
    if (rec->Size != bl::TBLVirtualImageList::ImageDataSize(rec->Width, rec->Height, rec->BitCount,
                                                            rec->PixelFormat, rec->HasAlpha))
      blfuzz::Fail("a record whose size disagrees with its dimensions was accepted");
    bl::TBLBitmapOrigin origin;
    // Raw pointers before any checkout: the block itself.
    Touch(list.GetImageBits(rec, origin), bl::BitmapRowLength(rec->Width, rec->BitCount, 32) * rec->Height);
    if (rec->PixelFormat == bl::bl8p) Touch(list.GetImagePalette(rec), bl::TBLVirtualImageList::PaletteBytes);
    Touch(list.GetAlphaBits(rec, origin), bl::BitmapRowLength(rec->Width, 8, 32) * rec->Height);
    blfuzz::Guarded([&] {
      bl::TBLBitmap* b = list.GetBitmap(rec);
      if (b == nullptr) return;
      for (int32_t y = 0; y < b->Height(); ++y) Touch(b->GetScanline(y), b->RowLen());
      if (bl::TBLBitmap* a = b->AlphaChannelOpt())
        for (int32_t y = 0; y < a->Height(); ++y) Touch(a->GetScanline(y), a->RowLen());
      list.ReleaseBitmap(b, i % 2 == 0);
    });
  }
  vcl::TMemoryStream out;
  if (!blfuzz::Guarded([&] { list.SaveToStream(out, nullptr, nullptr); })) return 1;
  out.SetPosition(0);
  bl::TBLVirtualImageList again("FUZZ", false, MemoryBudget);
  bool back = false;
  if (!blfuzz::Guarded([&] { back = again.LoadFromStream(out, nullptr, nullptr); }) || !back ||
      again.GetImageCount() != n)
    blfuzz::Fail("a saved list does not load back");
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  const int stored = Exercise(Data, Size, 0);
  const int held = Exercise(Data, Size, 4096);
  if (stored != held) blfuzz::Fail("holding images in memory changed what the stream loads");
  return 0;
}
