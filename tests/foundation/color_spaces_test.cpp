#include "foundation/color_spaces.h"

#include <gtest/gtest.h>

#include "foundation/colors.h"

namespace {

using namespace bl;

int32_t LabValue(uint8_t l, int8_t a, int8_t b) {
  return l | (static_cast<uint8_t>(a) << 8) | (static_cast<uint8_t>(b) << 16);
}

// Expected values worked out from the formulas by hand (double precision).
TEST(CIELabFormulas, RGBToCIELab) {
  struct Case {
    uint32_t rgb;
    TCIELab lab;
  };
  const Case cases[] = {
      {0xFFFFFF, {255, 0, 0}},  // L 100 is 255, not 254 (2.55 is inexact)
      {0x000000, {0, 0, 0}},      {0xFF0000, {135, 80, 67}}, {0x00FF00, {223, -86, 83}},
      {0x0000FF, {82, 79, -107}}, {0x808080, {136, 0, 0}},   {0xC86432, {136, 36, 45}},
  };
  for (const Case& c : cases) {
    TCIELab lab;
    RGBToCIELab(lab, static_cast<int32_t>(c.rgb));
    EXPECT_EQ(lab, c.lab) << std::hex << c.rgb;
  }
}

TEST(CIELabFormulas, CIELabToRGB) {
  struct Case {
    uint8_t l;
    int8_t a, b;
    TRGB rgb;
  };
  const Case cases[] = {
      {0, 0, 0, MakeRGB(0, 0, 0)},       {255, 0, 0, MakeRGB(255, 255, 255)},    {128, 0, 0, MakeRGB(119, 119, 119)},
      {135, 80, 67, MakeRGB(254, 0, 0)}, {200, -50, 30, MakeRGB(102, 216, 136)}, {60, 20, -90, MakeRGB(0, 60, 198)},
  };
  for (const Case& c : cases) {
    TRGB rgb;
    CIELabToRGB(rgb, LabValue(c.l, c.a, c.b));
    EXPECT_EQ(rgb, c.rgb) << int(c.l) << " " << int(c.a) << " " << int(c.b);
  }
  // Far outside the sRGB gamut every channel clamps instead of wrapping.
  TRGB rgb;
  CIELabToRGB(rgb, LabValue(255, -128, 127));
  EXPECT_EQ(rgb.r, 0);
  EXPECT_EQ(rgb.g, 255);
}

}  // namespace
