// Page deletion on a TIFF in memory, with index patterns taken from the
// input's last byte; the rebuilt file must hold the pages it says it kept.
#include <vector>

#include "formats/codecs/tiff.h"
#include "fuzz/support/fuzz_support.h"
#include "io/tiff_handler.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > 1 << 20) return 0;
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const std::vector<std::vector<int32_t>> patterns = {
      {0}, {1}, {0, 2}, {last % 5}, {static_cast<int32_t>(last % 3), static_cast<int32_t>(last % 7)}};
  for (const std::vector<int32_t>& drop : patterns) {
    vcl::TMemoryStream ms;
    ms.WriteBuffer(Data, static_cast<int64_t>(Size));
    ms.SetPosition(0);
    int32_t kept = -1;
    if (!blfuzz::Guarded([&] { kept = bl::DeleteTIFFPages(ms, drop.data(), static_cast<int32_t>(drop.size())); }))
      continue;
    if (kept < 0) blfuzz::Fail("negative page count");
    if (kept == 0) continue;
    ms.SetPosition(0);
    blfuzz::Guarded([&] {
      bl::TBLTIFFHandler h;
      if (!h.ReadStream(ms) || h.PageCount() != kept) blfuzz::Fail("the kept pages do not load");
    });
  }
  return 0;
}
