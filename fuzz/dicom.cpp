// DICOM files (type 28) through the dispatcher: the parameters-only read,
// then the full load of the frame the input's last byte picks, into
// bitmaps filled both ways.
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::FuzzImageFormat(Data, Size, 28, true);
  return 0;
}
