// JPEG 2000 through the dispatcher: JP2 files (type 13) and code streams
// (type 14, chosen by the start-of-codestream byte), parameters only, then
// the full load. Decoded planes are capped low so that a small input
// cannot spend the fuzzer's memory on a legal but huge picture.
#include "formats/codecs/jpeg2000_native.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  bl::SetJ2KPlaneByteCap(int64_t(64) << 20);
  blfuzz::FuzzImageFormat(Data, Size, Size > 0 && Data[0] == 0xFF ? 14 : 13);
  return 0;
}
