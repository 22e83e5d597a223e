// Content detection: the file type of a stream from its first bytes. Every
// probe must restore the position and keep within the stream.
#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "io/format_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  bl::TBLMemStream stream(Data, static_cast<int64_t>(Size));
  blfuzz::Guarded([&] {
    bl::DetectStreamFileType(stream);
    if (stream.Position() != 0) blfuzz::Fail("detection moved the stream");
  });
  return 0;
}
