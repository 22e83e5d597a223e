// Whole TIFF files read for their parameters: header, pages, image tags
// and every metadata directory; the page read is chosen by the last byte.
#include "formats/codecs/tiff.h"
#include "foundation/progress.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > 1 << 20) return 0;
  vcl::TMemoryStream ms;
  ms.WriteBuffer(Data, static_cast<int64_t>(Size));
  for (int32_t index : {0, Size > 0 ? static_cast<int32_t>(Data[Size - 1] % 4) : 1}) {
    bl::TIOParams params;
    params.SetImageIndex(index);
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    int32_t pages = 0;
    bl::TBLMask* mask = nullptr;
    ms.SetPosition(0);
    blfuzz::Guarded([&] {
      bl::ReadTIFFStream(nullptr, ms, pages, params, progress, true, mask, true, true, false, false, nullptr);
    });
    if (mask != nullptr) blfuzz::Fail("a parameter read made an alpha mask");
  }
  ms.SetPosition(0);
  blfuzz::Guarded([&] { bl::GetTIFFImageCount(ms); });
  return 0;
}
