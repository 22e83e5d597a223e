// Headerless raw pixels, mostly in their text forms. The first four bytes
// choose the bitmap and the layout: pixel format, width, height, and the
// flags (bit 0 hex text, bit 1 planes, bit 2 BGR order, bits 3-4 the row
// alignment 8/16/32/64, bit 5 binary, bit 6 a 3-byte header); the rest is
// the data. A read that succeeds must have written every pixel, and what
// it read must write and read back to the same pixels.
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/progress.h"
#include "formats/raster/raw_pixels.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

constexpr bl::TBLPixelFormat kFormats[] = {bl::bl1g,  bl::bl8p, bl::bl8g,   bl::bl16g,
                                           bl::bl24RGB, bl::bl32f, bl::blCMYK, bl::bl48RGB};

// Reads Data into Bitmap, allocated anew with every byte Fill; true when
// the reader did not abort.
bool Read(bl::TBLBitmap& Bitmap, bl::TIOParams& Params, bl::TBLPixelFormat Format, int32_t W, int32_t H,
          const uint8_t* Data, size_t Size, uint8_t Fill) {
  if (!Bitmap.Allocate(W, H, Format, 0, 255)) blfuzz::Fail("a small bitmap cannot be allocated");
  for (int32_t y = 0; y < H; ++y) std::memset(Bitmap.GetScanline(y), Fill, static_cast<size_t>(Bitmap.RowLen()));
  vcl::TCustomMemoryStream stream;
  stream.SetPointer(const_cast<uint8_t*>(Data), static_cast<int64_t>(Size));
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  bl::ReadBMPRAWStream(stream, &Bitmap, Params, progress);
  return !aborting;
}

// The pixel bits of every row, the unused bits of a 1-bit row left out.
std::vector<uint8_t> Pixels(bl::TBLBitmap& Bitmap) {
  const int64_t n = (int64_t{Bitmap.Width()} * Bitmap.BitCount() + 7) / 8;
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    out.insert(out.end(), row, row + n);
    if (Bitmap.PixelFormat() == bl::bl1g && Bitmap.Width() % 8 != 0)
      out.back() &= static_cast<uint8_t>(0xFF00 >> (Bitmap.Width() % 8));
  }
  // Floats compare as numbers: -0 and 0 are one value to the text form.
  if (Bitmap.PixelFormat() == bl::bl32f)
    for (size_t i = 0; i + 4 <= out.size(); i += 4) {
      float f;
      std::memcpy(&f, out.data() + i, 4);
      if (f == 0.0f) std::memset(out.data() + i, 0, 4);
    }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size < 4) return 0;
  const bl::TBLPixelFormat format = kFormats[Data[0] % 8];
  const int32_t w = Data[1] % 24 + 1, h = Data[2] % 8 + 1;
  const uint8_t flags = Data[3];
  bl::TIOParams params;
  params.SetBMPRAW_DataFormat((flags & 0x20) != 0 ? bl::dfBinary
                              : (flags & 1) != 0 && format != bl::bl32f ? bl::dfTextHex
                                                                         : bl::dfTextDecimal);
  params.SetBMPRAW_Planes((flags & 2) != 0 ? bl::plPlanar : bl::plInterleaved);
  params.SetBMPRAW_ChannelOrder((flags & 4) != 0 ? bl::coBGR : bl::coRGB);
  params.SetBMPRAW_RowAlign(8 << ((flags >> 3) & 3));
  params.SetBMPRAW_HeaderSize((flags & 0x40) != 0 ? 3 : 0);
  Data += 4;
  Size -= 4;

  bl::TBLBitmap zeros, ones;
  const bool ok = Read(zeros, params, format, w, h, Data, Size, 0);
  if (Read(ones, params, format, w, h, Data, Size, 0xFF) != ok) blfuzz::Fail("the same data read twice disagrees");
  if (!ok) return 0;
  if (Pixels(zeros) != Pixels(ones)) blfuzz::Fail("a read that succeeded left pixels unwritten");

  vcl::TMemoryStream written;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  bl::WriteBMPRAWStream(written, &zeros, params, progress);
  if (aborting) blfuzz::Fail("a bitmap that was read does not write");
  params.SetBMPRAW_HeaderSize(0);
  bl::TBLBitmap back;
  if (!Read(back, params, format, w, h, static_cast<const uint8_t*>(written.Memory()),
            static_cast<size_t>(written.Size()), 0))
    blfuzz::Fail("written data does not read back");
  if (Pixels(back) != Pixels(zeros)) blfuzz::Fail("written data reads back to other pixels");
  return 0;
}
