// PNG files (type 8) through the dispatcher: parameters only, then the full
// load, and the full load in the native pixel formats (grey, palette and
// 16-bit colour kept as they are stored).
#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::FuzzImageFormat(Data, Size, 8);
  if (Size == 0 || Size > (1u << 30)) return 0;
  blfuzz::CheckFullLoad([&](bl::TPelmoraIO& io) {
    io.Params().SetNativePixelFormat(true);
    return io.LoadFromBuffer(Data, static_cast<int32_t>(Size), 8);
  });
  return 0;
}
