// SVG documents parsed into element records, with and without the
// expansion of text spans and use elements, and the header pass alone.
#include <string>

#include "formats/vector/svg_parser.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  bl::TBLSVGParser parser;
  parser.SetProcessDefines(Size % 2 == 0);
  for (bool convert : {true, false}) {
    bl::TBLSVGTags tags;
    int32_t count = 0;
    const int32_t result = parser.ParseSVGContent("", nullptr, text, nullptr, -1, -1, true, false, nullptr, false,
                                                  false, tags, count, convert, true, false, 0, 0, 0, 0);
    if (count < 0 || static_cast<size_t>(count) != tags.size()) blfuzz::Fail("tag count differs from the records");
    if (result > count) blfuzz::Fail("result above the tag count");
  }
  bl::TBLSVGTags none;
  int32_t count = 0;
  parser.ParseSVGContent("", nullptr, text, nullptr, -1, -1, true, false, nullptr, false, false, none, count, false,
                         true, true, 0, 0, 0, 0);
  return 0;
}
