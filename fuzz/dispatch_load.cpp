// The dispatcher's buffer load of the formats whose readers sit behind a
// codec module or a drawing engine: metafiles, PDF, camera raw, HD Photo,
// DDS, HEIF/AVIF and SVG. The first byte picks the format, the rest is the
// file: the parameters-only read, then the full load, which must write
// every pixel it hands back.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"

namespace {

struct TTarget {
  bl::TIOFileType Type;
  bool MultiImage;
};

// WMF, EMF, PDF, camera raw, HD Photo, DDS, HEIF, SVG.
constexpr TTarget Targets[] = {{9, false},  {10, false}, {18, true}, {20, false},
                               {29, true},  {32, true},  {33, true}, {31, false}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const TTarget& target = Targets[Data[0] % (sizeof Targets / sizeof Targets[0])];
  blfuzz::FuzzImageFormat(Data + 1, Size - 1, target.Type, target.MultiImage);
  return 0;
}
