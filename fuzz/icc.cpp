// Colour profiles: the header and text tags, the colour system's opening
// of the profile, and a row through a transform to and from sRGB.
#include <string>

#include "bitmap/icc.h"
#include "fuzz/support/fuzz_support.h"

namespace {

// The row layout of a profile's data colour space; other spaces are tried
// as RGB, which the colour system must refuse cleanly if it does not fit.
bl::TBLCMSColorSpace LayoutOf(const std::string& Space) {
  if (Space == "GRAY") return bl::blcmsGray8;
  if (Space == "CMYK") return bl::blcmsCMYK;
  if (Space == "Lab ") return bl::blcmsCIELab;
  return bl::blcmsBGR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > (1u << 30)) return 0;
  static bl::TBLICC srgb;
  if (!srgb.IsValid()) srgb.Assign_sRGBProfile();
  blfuzz::Guarded([&] {
    bl::TBLICC icc;
    icc.LoadFromBuffer(Data, static_cast<int32_t>(Size));
    (void)icc.Description();
    (void)icc.Copyright();
    if (!icc.IsValid()) return;
    const bl::TBLCMSColorSpace layout = LayoutOf(icc.InputColorSpace());
    // Four pixels of every layout fit; the values sweep the range.
    uint8_t in[64], out[64];
    for (int i = 0; i < 64; ++i) in[i] = static_cast<uint8_t>(i * 37);
    icc.Transform(&srgb, layout, 4, out, in, 0, 0, bl::blcmsBGR);
    srgb.Transform(&icc, bl::blcmsBGR, 4, out, in, 0, 0, layout);
  });
  return 0;
}
