/*
 * Checks colour values, colour space conversions, HTML colour texts and the small minimum, clamp
 * and exchange helpers, mostly through tables of inputs and fixed results. Two 32-bit layouts run
 * through it: a TColor has red in the low byte, an RGB value has blue there, and each table uses
 * the one its routine takes. The first tests pin these layouts, and later ones build expected
 * values with the same helpers, so a failure there can spread downwards. The only run-time state
 * the tests set is the random seed, which is set before the draws that depend on it.
 */
#include "foundation/colors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>

#include "platform/graphics/colors.h"
#include "platform/rtl/random.h"

namespace {

using namespace bl;

// Prints the channels as numbers, red first. Streaming a uint8_t directly would print a character,
// which is also why the failure messages below widen with int{...}.
std::string Show(const TRGB& c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// ---- Colour values -----------------------------------------------------

TEST(ColorValues, TheTwoThirtyTwoBitFormsKeepRedAtOppositeEnds) {
  // TColor $00BBGGRR, RGB value $00RRGGBB.
  EXPECT_EQ(MakeColor(0x12, 0x34, 0x56), 0x563412);
  EXPECT_EQ(RGBToColor(MakeRGB(0x12, 0x34, 0x56)), 0x563412);
  EXPECT_EQ(RGBValueToColor(0xFF123456u), 0x563412);  // high byte dropped
  EXPECT_EQ(RGBValueToTRGB(0xAA123456u), MakeRGB(0x12, 0x34, 0x56));
  // The way back swaps the outer bytes again: 0x563412 gives 0x123456.
  EXPECT_EQ(ColorToRGBValue(0x563412), 0x123456u);
  EXPECT_EQ(ColorToTRGB(0x563412), MakeRGB(0x12, 0x34, 0x56));
  EXPECT_EQ(MakeRGBA(1, 2, 3, 4), 0x04010203u);  // b in the low byte, as TRGBA lies in memory
  EXPECT_EQ(MakeRGB48(1, 2, 65535), (TRGB48{1, 2, 65535}));
}

TEST(ColorValues, SystemColoursResolveThroughTheScheme) {
  // The scheme decides what a system colour looks like, so the expected value is looked up here
  // instead of being written as a constant.
  const TColor face = vcl::ColorToRGB(vcl::clBtnFace);
  // Without this guard, a lookup that returned its argument unchanged would make the comparisons
  // below hold trivially.
  ASSERT_NE(face, vcl::clBtnFace);
  EXPECT_EQ(ColorToTRGB(vcl::clBtnFace), ColorToTRGB(face));
  EXPECT_EQ(ColorToRGBValue(vcl::clBtnFace), ColorToRGBValue(face));
  EXPECT_EQ(ColorToRGBValue(vcl::clBtnFace) >> 24, 0u);
  const TRGBA a = ColorToRGBA(vcl::clBtnFace);
  EXPECT_EQ(a.a, 0);  // the resolved value has no high byte
  // TRGBA and TRGB both list blue first, so the members are passed on as b, g, r.
  EXPECT_EQ(RGBToColor(TRGB{a.b, a.g, a.r}), face);
  EXPECT_EQ(ColorAlphaToRGBA(vcl::clBtnFace, 200), (TRGBA{a.b, a.g, a.r, 200}));
  // clNone is not a system colour: its high byte becomes the alpha.
  EXPECT_EQ(ColorToRGBA(vcl::clNone), (TRGBA{255, 255, 255, 0x1F}));
}

TEST(ColorValues, RecordMethodsAgreeWithTheRoutines) {
  // The two system colours make sure that FromColor resolves through the scheme as ColorToTRGB
  // does.
  for (TColor c : {0x000000, 0x563412, 0xFFFFFF, vcl::clWindow, vcl::clHighlight}) {
    EXPECT_EQ(TRGB::FromColor(c), ColorToTRGB(c));
    EXPECT_EQ(ColorToTRGB(c).ToColor(), RGBToColor(ColorToTRGB(c)));
  }
  // The members are b, g, r, a, so red 0x12 ends in the low byte, and the alpha of 9 is not
  // carried into the TColor.
  EXPECT_EQ((TRGBA{0x56, 0x34, 0x12, 9}).ToColor(), 0x563412);
}

TEST(ColorValues, SameRGBComparesChannelsAndSameRGBAAlpha) {
  EXPECT_TRUE(SameRGB(MakeRGB(1, 2, 3), MakeRGB(1, 2, 3)));
  EXPECT_FALSE(SameRGB(MakeRGB(1, 2, 3), MakeRGB(1, 2, 4)));
  EXPECT_FALSE(SameRGB(MakeRGB(1, 2, 3), MakeRGB(3, 2, 1)));
  EXPECT_TRUE(SameRGBA(TRGBA{1, 2, 3, 4}, TRGBA{1, 2, 3, 4}));
  EXPECT_FALSE(SameRGBA(TRGBA{1, 2, 3, 4}, TRGBA{1, 2, 3, 5}));
}

TEST(ColorValues, OffsetRGBStopsAtTheEnds) {
  struct Case {
    int32_t delta;
    uint32_t rgb;
    TRGB expected;
  };
  // The delta is added to each channel and the sum limited to 0..255. For 10 on 0xFA0000, red 250
  // + 10 = 260 stops at 255 while green and blue rise to 10; for -10 on 0x05800F the channels 5,
  // 128 and 15 become 0, 118 and 5.
  const Case cases[] = {
      {-300, 0xFFFFFF, MakeRGB(0, 0, 0)},
      {10, 0xFA0000, MakeRGB(255, 10, 10)},
      {-10, 0x05800F, MakeRGB(0, 118, 5)},
      {0, 0x123456, MakeRGB(0x12, 0x34, 0x56)},
      {INT32_MAX, 0x000000, MakeRGB(255, 255, 255)},
      {INT32_MIN, 0xFFFFFF, MakeRGB(0, 0, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OffsetRGB(c.delta, c.rgb), c.expected) << c.delta << " on " << std::hex << c.rgb;
  }
}

TEST(ColorValues, RandomColorDrawsRedGreenBlueInOrder) {
  vcl::SetRandSeed(1234);
  // Declarators in one declaration are evaluated from left to right, so these draws are certain to
  // come in the order red, green, blue. As arguments of a single call their order would be
  // unspecified.
  const int32_t r = vcl::Random(150), g = vcl::Random(150), b = vcl::Random(150);
  // The same seed again replays the same three draws inside RandomColor.
  vcl::SetRandSeed(1234);
  // A light channel is 105 plus a draw from 0..149, hence the range 105..254 checked in the loop
  // below.
  EXPECT_EQ(RandomColor(true), MakeColor(105 + r, 105 + g, 105 + b));

  // A fixed seed makes each run see the same 500 colours, so the count at the end can't vary from
  // run to run.
  vcl::SetRandSeed(99);
  std::set<TColor> seen;
  for (int i = 0; i < 500; ++i) {
    const TRGB light = ColorToTRGB(RandomColor(true));
    ASSERT_GE(std::min({light.r, light.g, light.b}), 105);
    ASSERT_LE(std::max({light.r, light.g, light.b}), 254);
    const TColor any = RandomColor(false);
    // No high byte may be set, or the result would no longer be a plain colour.
    ASSERT_EQ(any & 0xFF000000, 0);
    const TRGB t = ColorToTRGB(any);
    ASSERT_LE(std::max({t.r, t.g, t.b}), 254);
    seen.insert(any);
  }
  // With channels from 0 to 254 there are about 16.6 million colours, so 500 draws hardly ever
  // repeat; the limit of 490 leaves room for a few repeats but catches a generator stuck on a
  // small set.
  EXPECT_GT(seen.size(), 490u);
}

TEST(ColorValues, OpacityToAlpha) {
  EXPECT_EQ(OpacityToAlpha(0), 0);
  EXPECT_EQ(OpacityToAlpha(1), 255);
  EXPECT_EQ(OpacityToAlpha(0.5), 128);          // 127.5, half to even
  EXPECT_EQ(OpacityToAlpha(2.5 / 255), 2);      // 2.5, half to even
  // Together with the line above this tells half to even from half up: 2.5 goes down to 2 and 3.5
  // goes up to 4, where half up would give 3 and 4.
  EXPECT_EQ(OpacityToAlpha(3.5 / 255), 4);
  EXPECT_EQ(OpacityToAlpha(7), 255);
  EXPECT_EQ(OpacityToAlpha(-1), 0);
  // NaN compares false with everything, so it passes through plain lower and upper limits; it has
  // to end as 0.
  EXPECT_EQ(OpacityToAlpha(std::nan("")), 0);
}

// ---- Colour spaces -------------------------------------------------------

// Expected values computed with exact fractions from the defining formulas.
struct YCbCrCase {
  // Both tables below share this layout, with RGB first. In kToYCbCr the RGB members are the input
  // and the rest the expected result; in kFromYCbCr it is the other way round.
  uint8_t r, g, b, y, cb, cr;
};
// Fractions are cut off. Pure red gives Y = 0.299 x 255 = 76.2, stored as 76, Cb = 128 - 43.03 =
// 84.97, stored as 84, and Cr = 128 + 127.5 = 255.5, stored as 255. Rounding would turn the 84
// into 85.
const YCbCrCase kToYCbCr[] = {
    {0, 0, 0, 0, 128, 128},        {255, 255, 255, 255, 128, 128}, {255, 0, 0, 76, 84, 255},
    {0, 255, 0, 149, 43, 21},      {0, 0, 255, 29, 255, 107},      {128, 128, 128, 128, 128, 128},
    {12, 200, 77, 129, 98, 44},    {255, 255, 0, 225, 0, 148},     {1, 2, 3, 1, 128, 127},
    {250, 10, 130, 95, 147, 238},
};
// For 76, 85, 255 red is 76 + 1.402 x 127 = 254.05, cut to 254, and blue is 76 - 1.772 x 43 =
// -0.2, limited to 0. With all three at 0, green is still 135, because both chroma values lie 128
// below their neutral point and green subtracts them.
const YCbCrCase kFromYCbCr[] = {
    {0, 0, 0, 0, 128, 128},       {255, 255, 255, 255, 128, 128}, {254, 0, 0, 76, 85, 255},
    {0, 135, 0, 0, 0, 0},         {255, 120, 255, 255, 255, 255}, {255, 81, 0, 128, 0, 255},
    {200, 75, 0, 100, 50, 200},   {0, 255, 1, 150, 44, 21},
};

TEST(ColorSpaces, RGBToYCbCrTruncatesThenClamps) {
  for (const YCbCrCase& c : kToYCbCr) {
    // Preset to 1 so that an output left unwritten shows, for instance in the black row, which
    // expects 0, 128, 128.
    uint8_t y = 1, cb = 1, cr = 1;
    // The channels are widened to uint32_t before the shifts and packed with red on top, as an RGB
    // value.
    RGBToYCbCr((uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b, y, cb, cr);
    EXPECT_EQ(y, c.y) << Show(MakeRGB(c.r, c.g, c.b));
    EXPECT_EQ(cb, c.cb) << Show(MakeRGB(c.r, c.g, c.b));
    EXPECT_EQ(cr, c.cr) << Show(MakeRGB(c.r, c.g, c.b));
  }
}

TEST(ColorSpaces, YCbCrToRGBTruncatesThenClamps) {
  for (const YCbCrCase& c : kFromYCbCr) {
    TRGB out;
    YCbCrToRGB(out, c.y, c.cb, c.cr);
    EXPECT_EQ(out, MakeRGB(c.r, c.g, c.b)) << int{c.y} << " " << int{c.cb} << " " << int{c.cr} << " gave " << Show(out);
  }
}

// Steps of 15 reach both ends, since 17 x 15 = 255, and make 18 x 18 x 18 = 5832 colours.
TEST(ColorSpaces, YCbCrRoundTripStaysClose) {
  // Two truncations lose at most a few steps; a wrong sign or coefficient
  // would lose far more.
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) {
        uint8_t y, cb, cr;
        RGBToYCbCr(static_cast<uint32_t>(r << 16 | g << 8 | b), y, cb, cr);
        TRGB back;
        YCbCrToRGB(back, y, cb, cr);
        // The uint8_t operand is promoted to int, so a negative difference stays negative and abs
        // sees its true size.
        ASSERT_LE(std::abs(back.r - r), 3) << r << " " << g << " " << b;
        ASSERT_LE(std::abs(back.g - g), 3) << r << " " << g << " " << b;
        ASSERT_LE(std::abs(back.b - b), 3) << r << " " << g << " " << b;
      }
}

TEST(ColorSpaces, YUVToRGBRoundsHalvesToEven) {
  struct Case {
    uint8_t y, u, v;
    TRGB expected;
  };
  // Here luma runs from 16 for black to 235 for white, unlike the full range of the YCbCr routines
  // above. Red is 1.164 x (Y - 16) + 1.596 x (V - 128), so 0, 128, 197 gives -18.624 + 110.124 =
  // 91.5, a tie that goes to the even 92.
  const Case cases[] = {
      {16, 128, 128, MakeRGB(0, 0, 0)},
      {235, 128, 128, MakeRGB(255, 255, 255)},  // C = 254.916
      {81, 90, 240, MakeRGB(254, 0, 0)},
      {145, 54, 34, MakeRGB(0, 255, 1)},
      {41, 240, 110, MakeRGB(0, 0, 255)},
      {100, 150, 90, MakeRGB(37, 120, 142)},
      {0, 0, 0, MakeRGB(0, 135, 0)},
      {255, 255, 255, MakeRGB(255, 125, 255)},
      {0, 128, 197, MakeRGB(92, 0, 0)},   // red 91.5 goes up to even
      {4, 128, 211, MakeRGB(118, 0, 0)},  // red 118.5 goes down to even
  };
  for (const Case& c : cases) {
    TRGB out;
    YUVToRGB(c.y, c.u, c.v, out);
    EXPECT_EQ(out, c.expected) << int{c.y} << " " << int{c.u} << " " << int{c.v} << " gave " << Show(out);
  }
}

TEST(ColorSpaces, RGBToHSL) {
  // Reference values from Python's colorsys (same definition).
  struct Case {
    uint32_t rgb;
    double h, s, l;
  };
  // Hue is a fraction of a full turn. For 0xC86496 red is the largest channel, so the hue is (100
  // - 150) / 100 / 6 = -0.083, and adding 1 gives 0.917. Lightness is (200 + 100) / 510 = 0.588
  // and saturation 100 / (510 - 300) = 0.476.
  const Case cases[] = {
      {0xFF0000, 0.0, 1.0, 0.5},
      {0x00FF00, 1.0 / 3, 1.0, 0.5},
      {0x0000FF, 2.0 / 3, 1.0, 0.5},
      {0xFFFFFF, 0.0, 0.0, 1.0},
      {0x000000, 0.0, 0.0, 0.0},
      {0x808080, 0.0, 0.0, 128.0 / 255},
      {0xFF8000, 0.08366013071895424, 1.0, 0.5},
      {0x0CC84D, 0.39095744680851063, 0.8867924528301888, 0.4156862745098039},
      {0x6432C8, 0.7222222222222222, 0.6, 0.49019607843137253},
      {0xC86496, 0.9166666666666666, 0.47619047619047605, 0.5882352941176471},  // negative before +1
  };
  for (const Case& c : cases) {
    // -1 lies outside the range of all three results, so an output that was never written fails.
    double h = -1, s = -1, l = -1;
    RGBToHSL(h, s, l, c.rgb);
    EXPECT_NEAR(h, c.h, 1e-12) << std::hex << c.rgb;
    EXPECT_NEAR(s, c.s, 1e-12) << std::hex << c.rgb;
    EXPECT_NEAR(l, c.l, 1e-12) << std::hex << c.rgb;
  }
}

TEST(ColorSpaces, HSLToRGB) {
  struct Case {
    // The members follow the argument order of HSLToRGB, which is lightness, saturation, hue: the
    // reverse of the order in RGBToHSL.
    double l, s, h;
    TRGB expected;
  };
  // For 0.25, 0.5, 0.1 the upper level is 0.25 x 1.5 = 0.375 and the lower 2 x 0.25 - 0.375 =
  // 0.125. Red takes the upper level, 95.6, giving 96; green lies on the rising slope at 0.125 +
  // 0.25 x 0.6 = 0.275, giving 70; blue takes the lower level, 31.9, giving 32.
  const Case cases[] = {
      {0.5, 1, 0, MakeRGB(255, 0, 0)},
      {0.5, 1, 1.0 / 3, MakeRGB(0, 255, 0)},
      {0.5, 1, 2.0 / 3, MakeRGB(0, 0, 255)},
      {0.5, 0, 0.3, MakeRGB(128, 128, 128)},  // gray 127.5 rounds to even
      {0.25, 0.5, 0.1, MakeRGB(96, 70, 32)},
      {0.75, 0.8, 0.9, MakeRGB(242, 140, 201)},
      {0.4, 0.6, 0.55, MakeRGB(41, 126, 163)},
      {0.3, 0.7, 0.1, MakeRGB(130, 87, 23)},
      {1.5, 0.3, 0.2, MakeRGB(255, 255, 255)},  // lightness limited to 1
      {0.5, 2, 0, MakeRGB(255, 0, 0)},          // saturation limited to 1
      {-1, 0.5, 0.5, MakeRGB(0, 0, 0)},
  };
  for (const Case& c : cases) {
    TRGB out;
    HSLToRGB(out, c.l, c.s, c.h);
    EXPECT_EQ(out, c.expected) << c.l << " " << c.s << " " << c.h << " gave " << Show(out);
  }
  // Hue outside 0..1 turns once.
  TRGB a, b;
  // -0.1 and 0.9 are the same angle. Blue is read a third of a turn earlier, at 0.567, on the
  // falling slope: (2/3 - 0.567) x 6 = 0.6, and 0.6 x 255 = 153.
  HSLToRGB(a, 0.5, 1, -0.1);
  HSLToRGB(b, 0.5, 1, 0.9);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, MakeRGB(255, 0, 153));
  // 1.55 wraps to 0.55, so this has to match the 0.4, 0.6, 0.55 row of the table.
  HSLToRGB(a, 0.4, 0.6, 1.55);
  EXPECT_EQ(a, MakeRGB(41, 126, 163));
}

TEST(ColorSpaces, HSLRoundTripGivesTheColourBack) {
  // The round trip must be exact here, unlike the YCbCr one, because the values in between are
  // doubles and not truncated bytes. Near black, near white and near gray the channels differ by a
  // single step, so a small error would change a byte.
  for (uint32_t rgb : {0xFF0000u, 0x0CC84Du, 0x6432C8u, 0xC86496u, 0x010203u, 0xFEFDFCu, 0x7F7F80u}) {
    double h, s, l;
    RGBToHSL(h, s, l, rgb);
    TRGB back;
    HSLToRGB(back, l, s, h);
    EXPECT_EQ(back, RGBValueToTRGB(rgb)) << std::hex << rgb;
  }
}

// Walks the four pieces of the curve: rising up to 1/6, flat at q up to 1/2, falling up to 2/3,
// then flat at p. At 0.1 the slope has covered 0.1 x 6 = 0.6 of the way from 0.2 to 0.8, which
// gives 0.56; at 0.6 it is 0.4 of the way, which gives 0.44. The last two checks wrap the hue by
// one turn.
TEST(ColorSpaces, HueToChannelSegments) {
  const double q = 0.8, p = 0.2;
  EXPECT_DOUBLE_EQ(HueToChannel(0.1, q, p), p + (q - p) * 0.6);
  EXPECT_DOUBLE_EQ(HueToChannel(0.3, q, p), q);
  EXPECT_DOUBLE_EQ(HueToChannel(0.6, q, p), p + (q - p) * (2.0 / 3 - 0.6) * 6);
  EXPECT_DOUBLE_EQ(HueToChannel(0.8, q, p), p);
  EXPECT_DOUBLE_EQ(HueToChannel(-0.9, q, p), HueToChannel(0.1, q, p));
  EXPECT_DOUBLE_EQ(HueToChannel(1.3, q, p), HueToChannel(0.3, q, p));
}

// ---- HTML colour texts -----------------------------------------------------

TEST(HtmlColors, ColorToHtmlHex) {
  EXPECT_EQ(ColorToHtmlHex(vcl::clRed, false), "#FF0000");
  EXPECT_EQ(ColorToHtmlHex(0x563412, false), "#123456");
  // Permission to answer "none" leaves an ordinary colour as hex; its low byte 0x0C is red and is
  // written first.
  EXPECT_EQ(ColorToHtmlHex(0x0A0B0C, true), "#0C0B0A");
  EXPECT_EQ(ColorToHtmlHex(vcl::clNone, true), "none");
  // Without AllowNone, clNone is just its low three bytes.
  EXPECT_EQ(ColorToHtmlHex(vcl::clNone, false), "#FFFFFF");
}

TEST(HtmlColors, HtmlColorToColorReadsHexAndKeywords) {
  // As a TColor this is not what the text "#123456" gives: that reads as 0x563412, so its row
  // can't pass by way of the default.
  const TColor def = 0x123456;
  struct Case {
    const char* text;
    TColor expected;
  };
  // A short form doubles each digit, so #abc is AA, BB, CC. The texts "#-10000" and "#0x1234" have
  // the right length of 7, so only a check of the digits themselves turns them away; a lenient
  // number parser could take them.
  const Case cases[] = {
      {"#ff0000", vcl::clRed},
      {"\"#ff0000\"", vcl::clRed},
      {"#f00", vcl::clRed},
      {"#FF0000", vcl::clRed},
      {"#abc", MakeColor(0xAA, 0xBB, 0xCC)},
      {"#123456", MakeColor(0x12, 0x34, 0x56)},
      {"\"#0a0b0c", MakeColor(0x0A, 0x0B, 0x0C)},  // only a leading quote
      {"#0a0b0c\"", MakeColor(0x0A, 0x0B, 0x0C)},  // only a trailing quote
      {"transparent", vcl::clNone},
      {"NONE", vcl::clNone},
      {"\"None\"", vcl::clNone},
      {"#GG0000", def},
      {"#-10000", def},   // a sign is not a digit
      {"#0x1234", def},
      {"#ff00", def},      // neither 4 nor 7 characters
      {"#ff00000", def},
      {"#", def},
      {"", def},
      {"\"\"", def},
      {"\"", def},
      {"f00", def},
      {"ff0000", def},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HtmlColorToColor(c.text, def), c.expected) << "'" << c.text << "'";
  }
}

TEST(HtmlColors, ColourNamesFromTheWebThenTheRunTime) {
  const TColor def = 0x123456;
  // CSS writes #RRGGBB; a TColor is $00BBGGRR.
  struct Case {
    const char* name;
    TColor expected;
  };
  // The web name is tried before the run-time's own, which decides skyblue. The lookup puts the
  // prefix on by itself, so "clRed" with its own prefix finds nothing, and since blanks aren't
  // trimmed "red " falls back to the default too.
  const Case cases[] = {
      {"red", vcl::clRed},
      {"Red", vcl::clRed},
      {"\"navy\"", 0x800000},
      {"green", 0x008000},       // CSS green, not X11's bright one
      {"gray", 0x808080},
      {"grey", 0x808080},        // only the web table knows this spelling
      {"silver", 0xC0C0C0},
      {"aliceblue", 0xFFF8F0},   // #F0F8FF
      {"AliceBlue", 0xFFF8F0},
      {"ALICEBLUE", 0xFFF8F0},
      {"rebeccapurple", 0x993366},  // #663399
      {"darkslategrey", 0x4F4F2F},  // #2F4F4F
      {"lightgoldenrodyellow", 0xD2FAFA},  // #FAFAD2
      {"crimson", 0x3C14DC},
      {"yellowgreen", 0x32CD9A},
      {"moneygreen", vcl::clMoneyGreen},
      {"skyblue", 0xEBCE87},      // CSS #87CEEB, not the run-time's clSkyBlue
      {"SkyBlue", 0xEBCE87},
      {"btnface", vcl::clBtnFace},  // system colours stay symbolic
      {"window", vcl::clWindow},
      {"3DDkShadow", vcl::cl3DDkShadow},
      {"default", vcl::clDefault},
      {"webred", vcl::clRed},  // "cl" + "webred" names the web colour itself
      {"clRed", def},
      {"nosuchcolour", def},
      {"red ", def},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HtmlColorToColor(c.name, def), c.expected) << c.name;
  }
}

// Every colour keyword of CSS (the 147 of SVG 1.1 and rebeccapurple) gives
// its CSS value, whatever the run-time's own names hold.
TEST(HtmlColors, EveryCssKeywordGivesItsCssValue) {
  struct Keyword {
    const char* name;
    uint32_t rgb;  // as CSS writes it: #RRGGBB
  };
  const Keyword keywords[] = {
      {"aliceblue", 0xF0F8FF}, {"antiquewhite", 0xFAEBD7}, {"aqua", 0x00FFFF}, {"aquamarine", 0x7FFFD4},
      {"azure", 0xF0FFFF}, {"beige", 0xF5F5DC}, {"bisque", 0xFFE4C4}, {"black", 0x000000},
      {"blanchedalmond", 0xFFEBCD}, {"blue", 0x0000FF}, {"blueviolet", 0x8A2BE2}, {"brown", 0xA52A2A},
      {"burlywood", 0xDEB887}, {"cadetblue", 0x5F9EA0}, {"chartreuse", 0x7FFF00}, {"chocolate", 0xD2691E},
      {"coral", 0xFF7F50}, {"cornflowerblue", 0x6495ED}, {"cornsilk", 0xFFF8DC}, {"crimson", 0xDC143C},
      {"cyan", 0x00FFFF}, {"darkblue", 0x00008B}, {"darkcyan", 0x008B8B}, {"darkgoldenrod", 0xB8860B},
      {"darkgray", 0xA9A9A9}, {"darkgreen", 0x006400}, {"darkgrey", 0xA9A9A9}, {"darkkhaki", 0xBDB76B},
      {"darkmagenta", 0x8B008B}, {"darkolivegreen", 0x556B2F}, {"darkorange", 0xFF8C00}, {"darkorchid", 0x9932CC},
      {"darkred", 0x8B0000}, {"darksalmon", 0xE9967A}, {"darkseagreen", 0x8FBC8F}, {"darkslateblue", 0x483D8B},
      {"darkslategray", 0x2F4F4F}, {"darkslategrey", 0x2F4F4F}, {"darkturquoise", 0x00CED1},
      {"darkviolet", 0x9400D3}, {"deeppink", 0xFF1493}, {"deepskyblue", 0x00BFFF}, {"dimgray", 0x696969},
      {"dimgrey", 0x696969}, {"dodgerblue", 0x1E90FF}, {"firebrick", 0xB22222}, {"floralwhite", 0xFFFAF0},
      {"forestgreen", 0x228B22}, {"fuchsia", 0xFF00FF}, {"gainsboro", 0xDCDCDC}, {"ghostwhite", 0xF8F8FF},
      {"gold", 0xFFD700}, {"goldenrod", 0xDAA520}, {"gray", 0x808080}, {"green", 0x008000},
      {"greenyellow", 0xADFF2F}, {"grey", 0x808080}, {"honeydew", 0xF0FFF0}, {"hotpink", 0xFF69B4},
      {"indianred", 0xCD5C5C}, {"indigo", 0x4B0082}, {"ivory", 0xFFFFF0}, {"khaki", 0xF0E68C},
      {"lavender", 0xE6E6FA}, {"lavenderblush", 0xFFF0F5}, {"lawngreen", 0x7CFC00}, {"lemonchiffon", 0xFFFACD},
      {"lightblue", 0xADD8E6}, {"lightcoral", 0xF08080}, {"lightcyan", 0xE0FFFF},
      {"lightgoldenrodyellow", 0xFAFAD2}, {"lightgray", 0xD3D3D3}, {"lightgreen", 0x90EE90},
      {"lightgrey", 0xD3D3D3}, {"lightpink", 0xFFB6C1}, {"lightsalmon", 0xFFA07A}, {"lightseagreen", 0x20B2AA},
      {"lightskyblue", 0x87CEFA}, {"lightslategray", 0x778899}, {"lightslategrey", 0x778899},
      {"lightsteelblue", 0xB0C4DE}, {"lightyellow", 0xFFFFE0}, {"lime", 0x00FF00}, {"limegreen", 0x32CD32},
      {"linen", 0xFAF0E6}, {"magenta", 0xFF00FF}, {"maroon", 0x800000}, {"mediumaquamarine", 0x66CDAA},
      {"mediumblue", 0x0000CD}, {"mediumorchid", 0xBA55D3}, {"mediumpurple", 0x9370DB},
      {"mediumseagreen", 0x3CB371}, {"mediumslateblue", 0x7B68EE}, {"mediumspringgreen", 0x00FA9A},
      {"mediumturquoise", 0x48D1CC}, {"mediumvioletred", 0xC71585}, {"midnightblue", 0x191970},
      {"mintcream", 0xF5FFFA}, {"mistyrose", 0xFFE4E1}, {"moccasin", 0xFFE4B5}, {"navajowhite", 0xFFDEAD},
      {"navy", 0x000080}, {"oldlace", 0xFDF5E6}, {"olive", 0x808000}, {"olivedrab", 0x6B8E23}, {"orange", 0xFFA500},
      {"orangered", 0xFF4500}, {"orchid", 0xDA70D6}, {"palegoldenrod", 0xEEE8AA}, {"palegreen", 0x98FB98},
      {"paleturquoise", 0xAFEEEE}, {"palevioletred", 0xDB7093}, {"papayawhip", 0xFFEFD5}, {"peachpuff", 0xFFDAB9},
      {"peru", 0xCD853F}, {"pink", 0xFFC0CB}, {"plum", 0xDDA0DD}, {"powderblue", 0xB0E0E6}, {"purple", 0x800080},
      {"rebeccapurple", 0x663399}, {"red", 0xFF0000}, {"rosybrown", 0xBC8F8F}, {"royalblue", 0x4169E1},
      {"saddlebrown", 0x8B4513}, {"salmon", 0xFA8072}, {"sandybrown", 0xF4A460}, {"seagreen", 0x2E8B57},
      {"seashell", 0xFFF5EE}, {"sienna", 0xA0522D}, {"silver", 0xC0C0C0}, {"skyblue", 0x87CEEB},
      {"slateblue", 0x6A5ACD}, {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xFFFAFA},
      {"springgreen", 0x00FF7F}, {"steelblue", 0x4682B4}, {"tan", 0xD2B48C}, {"teal", 0x008080},
      {"thistle", 0xD8BFD8}, {"tomato", 0xFF6347}, {"turquoise", 0x40E0D0}, {"violet", 0xEE82EE},
      {"wheat", 0xF5DEB3}, {"white", 0xFFFFFF}, {"whitesmoke", 0xF5F5F5}, {"yellow", 0xFFFF00},
      {"yellowgreen", 0x9ACD32},
  };
  // Guards the table itself: a keyword dropped while editing would otherwise go unnoticed, as the
  // loop only checks the rows it finds.
  ASSERT_EQ(std::size(keywords), 148u);
  // In CSS order this default would be #563412, which no row contains, so a keyword that isn't
  // recognised can't match by chance.
  const TColor def = 0x123456;
  for (const Keyword& k : keywords) {
    // Moves red from the top of the CSS value to the low byte of the TColor: orange, 0xFFA500,
    // becomes 0x00A5FF.
    const TColor expected = MakeColor((k.rgb >> 16) & 0xFF, (k.rgb >> 8) & 0xFF, k.rgb & 0xFF);
    EXPECT_EQ(HtmlColorToColor(k.name, def), expected) << k.name;
  }
}

TEST(HtmlColors, IdentifierTable) {
  // Any recognisable value will do; a failed lookup must leave it as it was.
  TColor c = 7;
  EXPECT_FALSE(vcl::IdentToColor("clNoSuch", c));
  EXPECT_EQ(c, 7);
  // The identifier is found whatever its case: this one is all lower case, the next one mixed.
  ASSERT_TRUE(vcl::IdentToColor("clwebwhitesmoke", c));
  EXPECT_EQ(c, 0xF5F5F5);
  ASSERT_TRUE(vcl::IdentToColor("clWebOrange", c));
  EXPECT_EQ(c, 0x00A5FF);  // #FFA500
  ASSERT_TRUE(vcl::IdentToColor("clMenuBar", c));
  // A system colour comes back as its symbolic constant and is not resolved through the scheme.
  EXPECT_EQ(c, vcl::clMenuBar);
  ASSERT_TRUE(vcl::IdentToColor("clNone", c));
  EXPECT_EQ(c, vcl::clNone);
  // Hex text and the colour it names agree for every web colour checked.
  EXPECT_EQ(HtmlColorToColor("#663399", 0), HtmlColorToColor("rebeccapurple", 1));
  // The two calls have different defaults, 0 and 1, so they can't agree merely by both falling
  // back.
  EXPECT_EQ(HtmlColorToColor("#FFA500", 0), HtmlColorToColor("orange", 1));
}

// ---- Minimum, maximum, clamp and order ---------------------------------------

TEST(ValueHelpers, MinMaxAndClamps) {
  EXPECT_EQ(IntMin(-3, 2), -3);
  EXPECT_EQ(IntMax(-3, 2), 2);
  EXPECT_EQ(MinDouble(0.5, -0.25), -0.25);
  EXPECT_EQ(MaxDouble(0.5, -0.25), 0.5);
  // The extreme values show that nothing is cut to 32 bits on the way, where INT64_MIN would turn
  // into 0.
  EXPECT_EQ(MinInt64(INT64_MIN, 0), INT64_MIN);
  EXPECT_EQ(MaxInt64(INT64_MAX, 0), INT64_MAX);
  // A signed comparison would read UINT64_MAX as -1 and pick it as the smaller one.
  EXPECT_EQ(MinUInt64(UINT64_MAX, 1), 1u);

  struct Case {
    int32_t v, lo, hi, expected;
  };
  // In the upside-down row the lower bound has the last word and gives 8; if the upper bound were
  // applied last, the result would be 2.
  const Case clamps[] = {{5, 0, 10, 5}, {-1, 0, 10, 0}, {11, 0, 10, 10}, {0, 0, 10, 0}, {10, 0, 10, 10},
                         {5, 8, 2, 8}};  // Lo wins when the range is upside down
  for (const Case& c : clamps) EXPECT_EQ(ClampInt(c.v, c.lo, c.hi), c.expected) << c.v;

  // A plain cast would wrap instead: -5 would become 251, and 256 would become 0.
  EXPECT_EQ(ClampByte(-5), 0);
  EXPECT_EQ(ClampByte(256), 255);
  EXPECT_EQ(ClampByte(INT32_MIN), 0);
  EXPECT_EQ(ClampByte(200), 200);
  EXPECT_EQ(ClampWord(70000), 65535);
  EXPECT_EQ(ClampWord(-1), 0);
  // Above 32767, so a signed 16-bit value in between would turn it negative.
  EXPECT_EQ(ClampWord(40000), 40000);
}

TEST(ValueHelpers, OrderAndExchange) {
  int32_t x1 = 5, y1 = 1, x2 = 2, y2 = 7;
  // The x pair and the y pair are ordered separately: 5 and 2 change places while 1 and 7 stay, so
  // the result may be a different pair of corners of the same rectangle.
  OrderCoords(x1, y1, x2, y2);
  EXPECT_EQ((std::array<int32_t, 4>{x1, y1, x2, y2}), (std::array<int32_t, 4>{2, 1, 5, 7}));
  TRect r{10, 20, 0, 5};
  // Left 10 and right 0 change places, as do top 20 and bottom 5.
  OrderRect(r);
  EXPECT_EQ(r, (TRect{0, 5, 10, 20}));

  double a = 1.5, b = -2;
  ExchangeDouble(a, b);
  EXPECT_EQ(a, -2);
  EXPECT_EQ(b, 1.5);
  int x = 0, y = 0;
  void* p = &x;
  void* q = &y;
  ExchangePointer(p, q);
  // Compared by address, since x and y both hold 0 and their values couldn't tell the pointers
  // apart.
  EXPECT_EQ(p, &y);
  EXPECT_EQ(q, &x);
}

}  // namespace
