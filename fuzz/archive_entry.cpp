// One entry of an archive given as bytes, as the component's image: the
// parameter read, then the entry the last byte picks (or the image index
// when it picks -1), loaded into bitmaps pre-filled two ways. Whatever the
// archive holds (nested archives, damaged entries, hostile names), the load
// ends with a result that agrees with Aborting and hands back only pixels
// it wrote.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size < 2) return 0;
  const int32_t entry = static_cast<int32_t>(Data[Size - 1] % 9) - 1;
  const auto archiveSize = static_cast<int64_t>(Size - 1);
  // Small caps: a few kilobytes of input may not claim gigabytes.
  constexpr int64_t kEntryCap = 4 << 20, kExtractionCap = 16 << 20;
  {
    bl::TPelmoraIO io;
    io.SetArchiveLimits(kEntryCap, kExtractionCap);
    vcl::TCustomMemoryStream input;
    input.SetPointer(const_cast<uint8_t*>(Data), archiveSize);
    blfuzz::Guarded([&] {
      if (io.ParamsFromStream(input, 8292) == io.Aborting()) blfuzz::Fail("the result and the aborting flag disagree");
    });
  }
  blfuzz::CheckFullLoad([&](bl::TPelmoraIO& io) {
    io.SetArchiveLimits(kEntryCap, kExtractionCap);
    io.Params().SetImageIndex(1);
    vcl::TCustomMemoryStream input;
    input.SetPointer(const_cast<uint8_t*>(Data), archiveSize);
    const bool ok = io.LoadFromStreamZIP(input, entry, "");
    if (ok == io.Aborting()) blfuzz::Fail("the result and the aborting flag disagree");
    return ok;
  });
  return 0;
}
