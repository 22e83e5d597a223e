// The imaging component's files through the dispatcher's bridge (type 99:
// the component picks the decoder by the content): the frame the input's
// last byte picks, in the pixel form its first byte picks, loaded into
// bitmaps of two fills that must come out equal.
#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size == 0 || Size > (1u << 30)) return 0;
  const int32_t index = Data[Size - 1] % 4;
  const bool native = (Data[0] & 1) != 0;
  blfuzz::CheckFullLoad([&](bl::TPelmoraIO& io) {
    io.Params().SetImageIndex(index);
    io.SetNativePixelFormat(native);
    return io.LoadFromBuffer(Data, static_cast<int32_t>(Size), 99);
  });
  return 0;
}
