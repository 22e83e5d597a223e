// The Base64 text form of an image: decoded, then loaded by its content, so
// every reader the detector reaches is reached here too. The full load must
// write every pixel it hands back.
#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  blfuzz::CheckFullLoad([&](bl::TPelmoraIO& io) {
    bl::TBLMemStream text(Data, static_cast<int64_t>(Size));
    return io.LoadFromText(text, bl::bltfBase64);
  });
  return 0;
}
