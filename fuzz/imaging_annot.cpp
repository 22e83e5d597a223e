// The Wang annotation block buffer: what loads saves, and loads back with
// the same objects; a second round changes nothing (heights are on the
// scale after the first).
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "fuzz/support/fuzz_support.h"
#include "params/annotations.h"

namespace {

// Walks both lists by A's count, so the counts are compared before an object of B is fetched by
// index.
void Compare(const bl::TBLImagingAnnot& A, const bl::TBLImagingAnnot& B) {
  if (A.ObjectsCount() != B.ObjectsCount()) blfuzz::Fail("saved objects load back as another number");
  for (int32_t i = 0; i < A.ObjectsCount(); ++i) {
    const bl::TBLImagingObject& a = *A.GetObject(i);
    const bl::TBLImagingObject& b = *B.GetObject(i);
    // Text of the first load is cut at its first NUL before comparing: "ab", NUL, "cd" matches a
    // reloaded "ab". The point counts are compared here because the loop below indexes b.points by
    // a's size.
    if (a.attrib.uType != b.attrib.uType || a.points.size() != b.points.size() ||
        std::string(a.text.c_str()) != b.text)
      blfuzz::Fail("a saved object loads back different");
    for (size_t k = 0; k < a.points.size(); ++k)
      if (a.points[k].X != b.points[k].X || a.points[k].Y != b.points[k].Y) blfuzz::Fail("a point moved");
    // Both images must be present or both absent; only then are the sizes read through the
    // pointers. Pixels are not compared.
    if ((a.image == nullptr) != (b.image == nullptr) ||
        (a.image != nullptr && (a.image->Width() != b.image->Width() || a.image->Height() != b.image->Height())))
      blfuzz::Fail("an image changed size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > (1u << 22)) return 0;
  bl::TBLImagingAnnot first(nullptr);
  // Only the arbitrary input is loaded under Guarded; a load that does not finish leaves nothing
  // to compare. The later loads read our own saved bytes and run without it.
  if (!blfuzz::Guarded([&] { first.LoadFromStandardBuffer(Data, static_cast<int32_t>(Size)); })) return 0;
  const std::vector<uint8_t> saved1 = first.SaveToStandardBuffer();
  bl::TBLImagingAnnot second(nullptr);
  second.LoadFromStandardBuffer(saved1.data(), static_cast<int32_t>(saved1.size()));
  Compare(first, second);
  const std::vector<uint8_t> saved2 = second.SaveToStandardBuffer();
  bl::TBLImagingAnnot third(nullptr);
  third.LoadFromStandardBuffer(saved2.data(), static_cast<int32_t>(saved2.size()));
  // Compares the second and third saves; saved1 is left out because the first round may still
  // change heights.
  if (third.SaveToStandardBuffer() != saved2) blfuzz::Fail("a second round changed the buffer");
  return 0;
}
