/*
 * Runs the colour conversions over small tables of inputs with known results: CIELab in both
 * directions, widening to 16 bits a channel, comparison within a tolerance, and opacity to alpha.
 * The routines are called directly and need no setup, so the tests can run in any order. The rows
 * sit where rounding, clamping or a constant decides the result, so a change of one step in a
 * formula shows up as a wrong byte.
 */
#include "foundation/color_spaces.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/colors.h"

namespace {

using namespace bl;

// Packs L into the low byte, a into the second and b into the third. The casts to uint8_t come
// first because a negative value would otherwise extend its sign over the higher bytes: 200, -50,
// 30 gives 0x1ECEC8, where a plain -50 << 8 would overwrite b.
int32_t LabValue(uint8_t l, int8_t a, int8_t b) {
  return l | (static_cast<uint8_t>(a) << 8) | (static_cast<uint8_t>(b) << 16);
}

// Expected values worked out from the formulas by hand (double precision).
TEST(CIELabFormulas, RGBToCIELab) {
  struct Case {
    uint32_t rgb;
    TCIELab lab;
  };
  // L is scaled from 0..100 to 0..255 and cut off, not rounded: pure red has an L of about 53.24,
  // times 2.55 is 135.8, stored as 135.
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
  // The row 135, 80, 67 is the forward result for pure red. It comes back as 254, not 255, because
  // the fractions dropped on the way out are lost.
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
  // Here linear red comes to about -0.3 and linear green to about 1.5, one beyond each end of the
  // range.
  CIELabToRGB(rgb, LabValue(255, -128, 127));
  EXPECT_EQ(rgb.r, 0);
  EXPECT_EQ(rgb.g, 255);
}

// The forward direction divides Z by 1.088883, the reverse multiplies by
// 1.08883; these colours land on the other byte with either constant swapped.
TEST(CIELabFormulas, WhitePointConstantsDifferByDirection) {
  struct Forward {
    uint32_t rgb;
    TCIELab lab;
  };
  const Forward forward[] = {{0x0066FF, {122, 35, -81}}, {0x00DD22, {196, -76, 70}}, {0x33EEBB, {216, -56, 12}}};
  for (const Forward& c : forward) {
    TCIELab lab;
    RGBToCIELab(lab, static_cast<int32_t>(c.rgb));
    EXPECT_EQ(lab, c.lab) << std::hex << c.rgb;
  }
  struct Reverse {
    uint8_t l;
    int8_t b;
    TRGB rgb;
  };
  const Reverse reverse[] = {{90, -30, MakeRGB(39, 85, 131)}, {245, -2, MakeRGB(242, 244, 247)},
                             {15, -121, MakeRGB(0, 47, 199)}};
  for (const Reverse& c : reverse) {
    TRGB rgb;
    // The a value stays 0 because Z depends on L and b alone.
    CIELabToRGB(rgb, LabValue(c.l, 0, c.b));
    EXPECT_EQ(rgb, c.rgb) << int(c.l) << " " << int(c.b);
  }
}

TEST(ColorValues, ColorToRGB48WidensEachByte) {
  TRGB48 rgb48;
  // Each byte is repeated, which is a multiplication by 257: 0x12 becomes 0x1212 and 0xFF becomes
  // 0xFFFF, so full intensity stays full. Bits 16 to 23 go to the first member, the low byte to
  // the third.
  ColorToRGB48(rgb48, 0x7A12FF00);  // the high byte is ignored
  EXPECT_EQ(rgb48, (TRGB48{0x1212, 0xFFFF, 0x0000}));
  ColorToRGB48(rgb48, 0x000180);
  EXPECT_EQ(rgb48, (TRGB48{0x0000, 0x0101, 0x8080}));
}

TEST(ColorValues, ColorsWithinTolerance) {
  struct Case {
    int32_t tolerance, a, b;
    bool within;
  };
  // The limit is inclusive and holds for each channel separately: the first pair differs by 2, 1
  // and 1, which passes at tolerance 2 although the sum is 4.
  const Case cases[] = {
      {2, 0x102030, 0x122131, true},  {1, 0x102030, 0x122131, false},   // red differs by 2
      {1, 0x102030, 0x10202F, true},  {0, 0x102030, 0x102031, false},   // blue below
      {0, 0x00102030, 0x7F102030, true},                                 // high byte ignored
      {254, 0x000000, 0xFFFFFF, false}, {255, 0x000000, 0xFFFFFF, true},
      {10, 0x00FF00, 0x00F000, false},                                   // green by 15
  };
  for (const Case& c : cases)
    EXPECT_EQ(ColorsWithinTolerance(c.tolerance, c.a, c.b), c.within) << c.tolerance << " " << std::hex << c.a << " "
                                                                      << c.b;
}

TEST(ColorValues, OpacityToAlphaClampsBothEnds) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0.002 x 255 = 0.51 rounds to 1, and 0.001 x 255 = 0.255 rounds to 0. Converting an infinity or
  // -1e300 to an integer is undefined in C++, so the limits have to apply before the conversion.
  const struct {
    double opacity;
    uint8_t alpha;
  } cases[] = {{-0.5, 0}, {-inf, 0}, {-1e300, 0}, {0.002, 1}, {0.001, 0}, {1.5, 255}, {inf, 255}};
  for (const auto& c : cases) EXPECT_EQ(OpacityToAlpha(c.opacity), c.alpha) << c.opacity;
}

}  // namespace
