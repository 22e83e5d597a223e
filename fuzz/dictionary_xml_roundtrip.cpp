// The dictionary's XML text form: what parses, written and parsed again, is the same dictionary.
#include "fuzz/support/dictionary_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::FuzzDictionary(Data, Size, bl::blplXML, /*RoundTrip*/ true);
  return 0;
}
