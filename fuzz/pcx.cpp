// PCX files (type 4) through the dispatcher: parameters only, then the full load.
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::FuzzImageFormat(Data, Size, 4);
  return 0;
}
