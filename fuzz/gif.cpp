// GIF files (type 2): through the dispatcher (parameters only, then the
// full load), and the reader itself at the frame the last byte picks, read
// twice into bitmaps pre-filled differently: a frame it reads must come
// out the same, or it handed back pixels it never wrote.
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/raster/gif.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

struct TFrame {
  bool Ok = false;
  int32_t Frames = 0;
  std::vector<uint8_t> Pixels;
  std::vector<uint8_t> Mask;
};

TFrame ReadFrame(const uint8_t* Data, size_t Size, int32_t Index, bool Native, int32_t Fill) {
  TFrame out;
  bl::SetUnwrittenPixelFill(Fill);
  vcl::TMemoryStream stream;
  stream.Write(Data, static_cast<int64_t>(Size));
  stream.SetPosition(0);
  bl::TBLBitmap bitmap;
  bl::TIOParams params;
  params.SetGIF_ImageIndex(Index);
  params.SetNativePixelFormat(Native);
  bool aborting = false;
  bl::TProgressRec progress;
  progress.Aborting = &aborting;
  bl::TBLMask* mask = nullptr;
  blfuzz::Guarded([&] { bl::ReadGIFStream(stream, &bitmap, out.Frames, false, mask, false, progress, params); });
  bl::SetUnwrittenPixelFill(-1);
  out.Ok = !aborting;
  if (out.Ok) {
    if (bitmap.Width() <= 0 || bitmap.Height() <= 0) blfuzz::Fail("a frame read without pixels");
    const int64_t rowBytes = (static_cast<int64_t>(bitmap.Width()) * bitmap.BitCount() + 7) / 8;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(bitmap.GetScanline(y));
      out.Pixels.insert(out.Pixels.end(), row, row + rowBytes);
      if (mask != nullptr) {
        const uint8_t* m = mask->GetScanline(y);
        out.Mask.insert(out.Mask.end(), m, m + bitmap.Width());
      }
    }
  }
  delete mask;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  blfuzz::FuzzImageFormat(Data, Size, 2, true);
  if (Size == 0) return 0;
  const int32_t index = Data[Size - 1] % 4;
  const bool native = (Data[Size - 1] & 0x80) != 0;
  const TFrame a = ReadFrame(Data, Size, index, native, 0x00);
  if (!a.Ok) return 0;
  const TFrame b = ReadFrame(Data, Size, index, native, 0xFF);
  if (!b.Ok || a.Frames != b.Frames) blfuzz::Fail("a second read of the same frame failed");
  if (a.Pixels != b.Pixels || a.Mask != b.Mask) blfuzz::Fail("a frame read handed back pixels it never wrote");
  return 0;
}
