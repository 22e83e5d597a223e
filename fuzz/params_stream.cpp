// The stream form of the image parameters. A load that succeeds must
// survive saves and loads: once saved, a load and a save give the same
// bytes. (The first save may differ from the input: EXIF numbers pass
// through the TIFF writer's rationals once.)
#include <string>

#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

std::string SaveBytes(bl::TIOParams& Params) {
  vcl::TMemoryStream ms;
  Params.SaveToStream(ms);
  return std::string(static_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  bl::TIOParams params;
  bool loaded = false;
  blfuzz::Guarded([&] {
    bl::TBLMemStream stream(Data, static_cast<int64_t>(Size));
    params.LoadFromStream(stream, true);
    loaded = true;
  });
  if (!loaded) return 0;
  std::string saved = SaveBytes(params);
  std::string previous;
  for (int pass = 0; pass < 2; ++pass) {
    bl::TIOParams again;
    bl::TBLMemStream stream(saved.data(), static_cast<int64_t>(saved.size()));
    if (!blfuzz::Guarded([&] { again.LoadFromStream(stream, true); }))
      blfuzz::Fail("a saved parameter stream does not load");
    previous = std::move(saved);
    saved = SaveBytes(again);
  }
  if (saved != previous) blfuzz::Fail("a parameter stream changed through a save and a load");
  return 0;
}
