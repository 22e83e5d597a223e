// Whole TIFF files read into a bitmap: through the dispatcher (parameters,
// then the full load that must write every pixel it hands back), then
// straight through the reader with native formats, one tile or a
// sub-image, chosen by the input's last byte.
#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/tiff.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size == 0 || Size > 1 << 20) return 0;
  blfuzz::FuzzImageFormat(Data, Size, 1, true);

  const uint8_t choice = Data[Size - 1];
  vcl::TMemoryStream ms;
  ms.WriteBuffer(Data, static_cast<int64_t>(Size));
  ms.SetPosition(0);
  bl::TIOParams params;
  params.SetNativePixelFormat(true);
  params.SetTIFF_GetTile((choice & 1) != 0 ? (choice >> 4) % 4 : -1);
  params.SetTIFF_SubIndex((choice & 2) != 0 ? 0 : -1);
  params.SetTIFF_EnableAdjustOrientation((choice & 4) != 0);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  int32_t pages = 0;
  bl::TBLMask* mask = nullptr;
  bl::TBLBitmap bitmap;
  blfuzz::Guarded([&] {
    bl::ReadTIFFStream(&bitmap, ms, pages, params, progress, false, mask, true, (choice & 8) != 0, false, false,
                       nullptr);
  });
  const std::unique_ptr<bl::TBLMask> owned(mask);
  if (owned != nullptr && !aborting && (owned->Width() != bitmap.Width() || owned->Height() != bitmap.Height()))
    blfuzz::Fail("the alpha mask does not fit the picture");
  return 0;
}
