// SVG documents drawn in bitmap mode into a small working bitmap (the
// settings cap its sides at 64), at the document's size and at a size
// taken from the input's last byte.
#include <string>

#include "bitmap/bitmap.h"
#include "formats/vector/svg_parser.h"
#include "foundation/settings.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  bl::TBLSVGParams* params = bl::BLGlobalSettings()->SVGParams();
  params->MaxLayerSize = 64;
  params->MaxTagCount = 200;
  params->MaxPointCount = 500;
  params->AllowWebDownload = false;
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  bl::TBLSVGParser parser;
  parser.SetProcessDefines(true);
  {
    bl::TBLBitmap bitmap;
    parser.ParseSVG(text, bitmap, -1, -1, true, false);
    if (bitmap.Width() > 64 || bitmap.Height() > 64) blfuzz::Fail("bitmap larger than the limit");
  }
  if (Size > 0) {
    const int32_t side = Data[Size - 1] % 40 - 1;
    bl::TBLBitmap bitmap;
    parser.ParseSVG(text, bitmap, side, (side * 7) % 50, Data[Size - 1] & 1, Data[Size - 1] & 2);
    if (bitmap.Width() > 64 || bitmap.Height() > 64) blfuzz::Fail("bitmap larger than the limit");
  }
  return 0;
}
