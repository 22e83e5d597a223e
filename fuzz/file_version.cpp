// The version resource's root block: the fixed file version is found only
// inside the block, and a block that yields a text yields the same text
// again.
#include <string>

#include "foundation/system_queries.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string text = "stale";
  const bool ok = bl::FileVersionTextFromBlock(Data, Size, text);
  if (ok == text.empty()) blfuzz::Fail("the answer and the text disagree");
  std::string again;
  if (ok && (!bl::FileVersionTextFromBlock(Data, Size, again) || again != text)) blfuzz::Fail("a second read differs");
  return 0;
}
