// All images of an archive given as bytes, through the multi-image
// component: whatever the entries hold, every image that reaches the
// container has pixels that can be read, and nothing else is touched.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_mio.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  vcl::TCustomMemoryStream input;
  input.SetPointer(const_cast<uint8_t*>(Data), static_cast<int64_t>(Size));
  bl::TBLMultiBitmap container(false);
  auto mio = bl::TPelmoraMIO::CreateFromBLMBitmap(&container);
  // Small caps: a few kilobytes of input may not claim gigabytes.
  mio->SetArchiveLimits(4 << 20, 16 << 20);
  bool ok = false;
  const bool finished = blfuzz::Guarded([&] { ok = mio->LoadFromStreamZIP(input, ""); });
  blfuzz::CheckMultiImageLoad(*mio, container, finished, ok);
  return 0;
}
