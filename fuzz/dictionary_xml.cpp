// The dictionary's XML text form: parse, then every written form of what was read.
#include "fuzz/support/dictionary_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::FuzzDictionary(Data, Size, bl::blplXML, /*RoundTrip*/ false);
  return 0;
}
