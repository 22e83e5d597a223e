// The own annotation block behind its signature: recognised, loaded and
// saved back to the same bytes.
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "params/annotations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > (1u << 24)) return 0;
  const auto length = static_cast<int32_t>(Size);
  bool vector = false;
  const bool contains = bl::TBLPelmoraAnnot::BufferContainsPelmoraAnnot(Data, length, vector);
  bl::TBLPelmoraAnnot annot(nullptr);
  // Loaded even when the signature is not recognised, so the save below can show that nothing was
  // kept.
  annot.LoadFromBuffer(Data, length);
  const std::vector<uint8_t> saved = annot.SaveToBuffer();
  // A recognised block of exactly 12 bytes also counts as one without data, so its save must be
  // empty too.
  if (!contains || Size == 12) {
    if (!saved.empty()) blfuzz::Fail("a block without data saves bytes");
    return 0;
  }
  if (annot.HasVectorialObjects() != vector) blfuzz::Fail("the form does not follow the signature");
  // The sizes are compared first, so memcmp never reads past the end of saved.
  if (saved.size() != Size || std::memcmp(saved.data(), Data, Size) != 0)
    blfuzz::Fail("a block saves to other bytes");
  return 0;
}
