// WebP files (type 34) through the dispatcher and the run-time library:
// parameters only, then the full load (of an animation, the frame the
// input's last byte picks).
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::FuzzImageFormat(Data, Size, 34, /*MultiImage*/ true);
  return 0;
}
