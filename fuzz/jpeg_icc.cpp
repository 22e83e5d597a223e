// The JPEG pre-scans that walk the markers themselves: the ICC chunk
// assembly and the length of a datastream. Both put the position back.
#include <algorithm>
#include <cstdint>

#include "formats/codecs/jpeg.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  vcl::TMemoryStream stream;
  stream.Write(Data, static_cast<int64_t>(Size));
  // A start inside the data, as a container hands it over.
  const int64_t start = Size > 0 ? std::min<int64_t>(Data[0] % 4, static_cast<int64_t>(Size)) : 0;
  stream.SetPosition(start);
  bl::TIOParams params(nullptr);
  blfuzz::Guarded([&] { bl::ReadJPEGICCProfile(stream, params); });
  if (stream.Position() != start) blfuzz::Fail("the ICC pre-scan moved the stream");
  int32_t length = -1;
  blfuzz::Guarded([&] { length = bl::GetJPEGStreamLength(stream); });
  if (stream.Position() != start) blfuzz::Fail("measuring the length moved the stream");
  if (length < 0 || length > static_cast<int64_t>(Size) - start) blfuzz::Fail("a length beyond the data");
  return 0;
}
