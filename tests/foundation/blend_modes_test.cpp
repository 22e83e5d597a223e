/*
 * Blends single pixels and compares the results with expected values obtained in different ways: a
 * table of worked results, a set of boundary cases, and a double-precision model run over whole
 * ranges of channel values. Further tests check that the ways of calling a blend agree, that
 * unknown modes change nothing, that one pixel may be both source and destination, and that the
 * stereo gray follows the settings. The fixture prepares the global settings and the interpolation
 * table before each test, and its Blend helper carries most of the calls.
 */
#include "foundation/blend_modes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "foundation/colors.h"
#include "foundation/initializer.h"
#include "foundation/settings.h"

namespace {

using namespace bl;

// Plain ints let the cases be written as brace lists and let the model test compute values such as
// 255 - s without narrowing errors.
struct Channels {
  int r, g, b;
};

// Parity matters to the two interleaving modes: bllStereoEven takes the source at even values and
// keeps the destination at odd ones, and bllStereoOdd does the opposite.
struct BlendCase {
  TBLRenderOperation Operation;
  Channels Source, Dest;
  int32_t Parity;
  Channels Expected;
};

// The casts keep only the low byte, so channels must already lie in 0 to 255; a mistyped 256 would
// silently become 0.
TRGB Pixel(const Channels& c) {
  return MakeRGB(static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b));
}

std::string Show(const TRGB& c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

class BlendModes : public ::testing::Test {
protected:
  // Runs before each test. The stereo results in the table assume the default gray coefficients
  // and one test changes them, so the settings are set up per test rather than once for all. The
  // interpolation table has to be built before bllInterpolation is used.
  void SetUp() override {
    CreateGlobalSettings();
    BuildInterpolationTable();
  }
  void TearDown() override { FreeGlobalSettings(); }

  // The operation overwrites its destination, so this works on local copies and returns the
  // changed one. The same case can therefore be blended again for the failure message.
  static TRGB Blend(TBLRenderOperation Operation, const Channels& Source, const Channels& Dest, int32_t Parity = 0) {
    const TRGB s = Pixel(Source);
    TRGB d = Pixel(Dest);
    ApplyRenderOperation(&s, &d, Operation, Parity);
    return d;
  }
};

// Three (source, destination) pairs per mode, each chosen so that the
// channels fall on different branches of the formulas. The results were
// worked out from the formulas apart from this code (exact integer
// arithmetic; for the HSL modes a textbook HSL model, for the stereo modes
// the default gray coefficients 21/71/8).
const BlendCase kEveryMode[] = {
    {bllNormal, {200, 60, 0}, {100, 220, 255}, 0, {200, 60, 0}},
    {bllNormal, {255, 128, 30}, {0, 128, 250}, 1, {255, 128, 30}},
    {bllNormal, {90, 180, 240}, {230, 40, 120}, 2, {90, 180, 240}},
    {bllAdd, {200, 60, 0}, {100, 220, 255}, 0, {255, 255, 255}},
    {bllAdd, {255, 128, 30}, {0, 128, 250}, 1, {255, 255, 255}},
    {bllAdd, {90, 180, 240}, {230, 40, 120}, 2, {255, 220, 255}},
    {bllSub, {200, 60, 0}, {100, 220, 255}, 0, {100, 160, 255}},
    {bllSub, {255, 128, 30}, {0, 128, 250}, 1, {255, 0, 220}},
    {bllSub, {90, 180, 240}, {230, 40, 120}, 2, {140, 140, 120}},
    {bllDiv, {200, 60, 0}, {100, 220, 255}, 0, {0, 3, 255}},
    {bllDiv, {255, 128, 30}, {0, 128, 250}, 1, {0, 1, 8}},
    {bllDiv, {90, 180, 240}, {230, 40, 120}, 2, {2, 0, 0}},
    {bllMul, {200, 60, 0}, {100, 220, 255}, 0, {78, 51, 0}},
    {bllMul, {255, 128, 30}, {0, 128, 250}, 1, {0, 64, 29}},
    {bllMul, {90, 180, 240}, {230, 40, 120}, 2, {80, 28, 112}},
    {bllOR, {200, 60, 0}, {100, 220, 255}, 0, {236, 252, 255}},
    {bllOR, {255, 128, 30}, {0, 128, 250}, 1, {255, 128, 254}},
    {bllOR, {90, 180, 240}, {230, 40, 120}, 2, {254, 188, 248}},
    {bllAND, {200, 60, 0}, {100, 220, 255}, 0, {64, 28, 0}},
    {bllAND, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 26}},
    {bllAND, {90, 180, 240}, {230, 40, 120}, 2, {66, 32, 112}},
    {bllXOR, {200, 60, 0}, {100, 220, 255}, 0, {172, 224, 255}},
    {bllXOR, {255, 128, 30}, {0, 128, 250}, 1, {255, 0, 228}},
    {bllXOR, {90, 180, 240}, {230, 40, 120}, 2, {188, 156, 136}},
    {bllMAX, {200, 60, 0}, {100, 220, 255}, 0, {200, 220, 255}},
    {bllMAX, {255, 128, 30}, {0, 128, 250}, 1, {255, 128, 250}},
    {bllMAX, {90, 180, 240}, {230, 40, 120}, 2, {230, 180, 240}},
    {bllMIN, {200, 60, 0}, {100, 220, 255}, 0, {100, 60, 0}},
    {bllMIN, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 30}},
    {bllMIN, {90, 180, 240}, {230, 40, 120}, 2, {90, 40, 120}},
    {bllAverage, {200, 60, 0}, {100, 220, 255}, 0, {150, 140, 127}},
    {bllAverage, {255, 128, 30}, {0, 128, 250}, 1, {127, 128, 140}},
    {bllAverage, {90, 180, 240}, {230, 40, 120}, 2, {160, 110, 180}},
    {bllScreen, {200, 60, 0}, {100, 220, 255}, 0, {221, 228, 255}},
    {bllScreen, {255, 128, 30}, {0, 128, 250}, 1, {255, 191, 250}},
    {bllScreen, {90, 180, 240}, {230, 40, 120}, 2, {238, 191, 247}},
    {bllNegation, {200, 60, 0}, {100, 220, 255}, 0, {210, 230, 255}},
    {bllNegation, {255, 128, 30}, {0, 128, 250}, 1, {255, 254, 230}},
    {bllNegation, {90, 180, 240}, {230, 40, 120}, 2, {190, 220, 150}},
    {bllExclusion, {200, 60, 0}, {100, 220, 255}, 0, {144, 177, 255}},
    {bllExclusion, {255, 128, 30}, {0, 128, 250}, 1, {255, 128, 222}},
    {bllExclusion, {90, 180, 240}, {230, 40, 120}, 2, {159, 164, 135}},
    {bllOverlay, {200, 60, 0}, {100, 220, 255}, 0, {156, 202, 255}},
    {bllOverlay, {255, 128, 30}, {0, 128, 250}, 1, {0, 129, 247}},
    {bllOverlay, {90, 180, 240}, {230, 40, 120}, 2, {223, 56, 225}},
    {bllHardLight, {200, 60, 0}, {100, 220, 255}, 0, {189, 103, 0}},
    {bllHardLight, {255, 128, 30}, {0, 128, 250}, 1, {255, 129, 58}},
    {bllHardLight, {90, 180, 240}, {230, 40, 120}, 2, {161, 130, 240}},
    {bllSoftLight, {200, 60, 0}, {100, 220, 255}, 0, {133, 204, 255}},
    {bllSoftLight, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 246}},
    {bllSoftLight, {90, 180, 240}, {230, 40, 120}, 2, {223, 65, 168}},
    {bllXFader, {200, 60, 0}, {100, 220, 255}, 0, {134, 203, 254}},
    {bllXFader, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 245}},
    {bllXFader, {90, 180, 240}, {230, 40, 120}, 2, {222, 53, 175}},
    {bllColorEdge, {200, 60, 0}, {100, 220, 255}, 0, {255, 255, 255}},
    {bllColorEdge, {255, 128, 30}, {0, 128, 250}, 1, {255, 255, 255}},
    {bllColorEdge, {90, 180, 240}, {230, 40, 120}, 2, {255, 136, 255}},
    {bllColorBurn, {200, 60, 0}, {100, 220, 255}, 0, {57, 106, 0}},
    {bllColorBurn, {255, 128, 30}, {0, 128, 250}, 1, {0, 1, 213}},
    {bllColorBurn, {90, 180, 240}, {230, 40, 120}, 2, {184, 0, 111}},
    {bllInverseColorDodge, {200, 60, 0}, {100, 220, 255}, 0, {255, 255, 255}},
    {bllInverseColorDodge, {255, 128, 30}, {0, 128, 250}, 1, {255, 255, 255}},
    {bllInverseColorDodge, {90, 180, 240}, {230, 40, 120}, 2, {255, 214, 255}},
    {bllInverseColorBurn, {200, 60, 0}, {100, 220, 255}, 0, {115, 29, 0}},
    {bllInverseColorBurn, {255, 128, 30}, {0, 128, 250}, 1, {0, 1, 25}},
    {bllInverseColorBurn, {90, 180, 240}, {230, 40, 120}, 2, {72, 0, 223}},
    {bllSoftDodge, {200, 60, 0}, {100, 220, 255}, 0, {185, 142, 128}},
    {bllSoftDodge, {255, 128, 30}, {0, 128, 250}, 1, {255, 128, 140}},
    {bllSoftDodge, {90, 180, 240}, {230, 40, 120}, 2, {164, 68, 239}},
    {bllSoftBurn, {200, 60, 0}, {100, 220, 255}, 0, {156, 181, 255}},
    {bllSoftBurn, {255, 128, 30}, {0, 128, 250}, 1, {128, 128, 234}},
    {bllSoftBurn, {90, 180, 240}, {230, 40, 120}, 2, {220, 107, 183}},
    {bllReflect, {200, 60, 0}, {100, 220, 255}, 0, {181, 248, 255}},
    {bllReflect, {255, 128, 30}, {0, 128, 250}, 1, {255, 129, 255}},
    {bllReflect, {90, 180, 240}, {230, 40, 120}, 2, {255, 21, 255}},
    {bllGlow, {200, 60, 0}, {100, 220, 255}, 0, {255, 102, 255}},
    {bllGlow, {255, 128, 30}, {0, 128, 250}, 1, {255, 129, 180}},
    {bllGlow, {90, 180, 240}, {230, 40, 120}, 2, {255, 150, 255}},
    {bllFreeze, {200, 60, 0}, {100, 220, 255}, 0, {135, 235, 0}},
    {bllFreeze, {255, 128, 30}, {0, 128, 250}, 1, {0, 129, 255}},
    {bllFreeze, {90, 180, 240}, {230, 40, 120}, 2, {249, 0, 180}},
    {bllEat, {200, 60, 0}, {100, 220, 255}, 0, {225, 83, 0}},
    {bllEat, {255, 128, 30}, {0, 128, 250}, 1, {0, 129, 53}},
    {bllEat, {90, 180, 240}, {230, 40, 120}, 2, {137, 115, 254}},
    {bllSubtractive, {200, 60, 0}, {100, 220, 255}, 0, {44, 24, 0}},
    {bllSubtractive, {255, 128, 30}, {0, 128, 250}, 1, {0, 0, 24}},
    {bllSubtractive, {90, 180, 240}, {230, 40, 120}, 2, {64, 0, 104}},
    {bllInterpolation, {200, 60, 0}, {100, 220, 255}, 0, {157, 139, 128}},
    {bllInterpolation, {255, 128, 30}, {0, 128, 250}, 1, {128, 128, 132}},
    {bllInterpolation, {90, 180, 240}, {230, 40, 120}, 2, {160, 111, 185}},
    {bllStamp, {200, 60, 0}, {100, 220, 255}, 0, {244, 84, 0}},
    {bllStamp, {255, 128, 30}, {0, 128, 250}, 1, {254, 128, 54}},
    {bllStamp, {90, 180, 240}, {230, 40, 120}, 2, {154, 144, 255}},
    {bllRed, {200, 60, 0}, {100, 220, 255}, 0, {200, 220, 255}},
    {bllRed, {255, 128, 30}, {0, 128, 250}, 1, {255, 128, 250}},
    {bllRed, {90, 180, 240}, {230, 40, 120}, 2, {90, 40, 120}},
    {bllGreen, {200, 60, 0}, {100, 220, 255}, 0, {100, 60, 255}},
    {bllGreen, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 250}},
    {bllGreen, {90, 180, 240}, {230, 40, 120}, 2, {230, 180, 120}},
    {bllBlue, {200, 60, 0}, {100, 220, 255}, 0, {100, 220, 0}},
    {bllBlue, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 30}},
    {bllBlue, {90, 180, 240}, {230, 40, 120}, 2, {230, 40, 240}},
    {bllHue, {200, 60, 0}, {100, 220, 255}, 0, {255, 146, 100}},
    {bllHue, {255, 128, 30}, {0, 128, 250}, 1, {250, 109, 0}},
    {bllHue, {90, 180, 240}, {230, 40, 120}, 2, {40, 154, 230}},
    {bllSaturation, {200, 60, 0}, {100, 220, 255}, 0, {100, 220, 255}},
    {bllSaturation, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 250}},
    {bllSaturation, {90, 180, 240}, {230, 40, 120}, 2, {235, 35, 119}},
    {bllColor, {200, 60, 0}, {100, 220, 255}, 0, {255, 146, 100}},
    {bllColor, {255, 128, 30}, {0, 128, 250}, 1, {250, 109, 0}},
    {bllColor, {90, 180, 240}, {230, 40, 120}, 2, {35, 155, 235}},
    {bllLuminosity, {200, 60, 0}, {100, 220, 255}, 0, {0, 155, 200}},
    {bllLuminosity, {255, 128, 30}, {0, 128, 250}, 1, {30, 145, 255}},
    {bllLuminosity, {90, 180, 240}, {230, 40, 120}, 2, {236, 94, 154}},
    {bllStereoBW, {200, 60, 0}, {100, 220, 255}, 0, {197, 84, 84}},
    {bllStereoBW, {255, 128, 30}, {0, 128, 250}, 1, {110, 146, 146}},
    {bllStereoBW, {90, 180, 240}, {230, 40, 120}, 2, {86, 165, 165}},
    {bllStereoColor, {200, 60, 0}, {100, 220, 255}, 0, {100, 60, 0}},
    {bllStereoColor, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 30}},
    {bllStereoColor, {90, 180, 240}, {230, 40, 120}, 2, {230, 180, 240}},
    {bllStereoColorDubois, {200, 60, 0}, {100, 220, 255}, 0, {187, 103, 0}},
    {bllStereoColorDubois, {255, 128, 30}, {0, 128, 250}, 1, {86, 181, 0}},
    {bllStereoColorDubois, {90, 180, 240}, {230, 40, 120}, 2, {126, 149, 255}},
    {bllStereoEven, {200, 60, 0}, {100, 220, 255}, 0, {200, 60, 0}},
    {bllStereoEven, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 250}},
    {bllStereoEven, {90, 180, 240}, {230, 40, 120}, 2, {90, 180, 240}},
    {bllStereoOdd, {200, 60, 0}, {100, 220, 255}, 0, {100, 220, 255}},
    {bllStereoOdd, {255, 128, 30}, {0, 128, 250}, 1, {255, 128, 30}},
    {bllStereoOdd, {90, 180, 240}, {230, 40, 120}, 2, {230, 40, 120}},
    {bllLuminosity2, {200, 60, 0}, {100, 220, 255}, 0, {6, 127, 160}},
    {bllLuminosity2, {255, 128, 30}, {0, 128, 250}, 1, {50, 178, 255}},
    {bllLuminosity2, {90, 180, 240}, {230, 40, 120}, 2, {255, 93, 171}},
    {bllStereoRedGreen, {200, 60, 0}, {100, 220, 255}, 0, {100, 60, 0}},
    {bllStereoRedGreen, {255, 128, 30}, {0, 128, 250}, 1, {0, 128, 0}},
    {bllStereoRedGreen, {90, 180, 240}, {230, 40, 120}, 2, {230, 180, 0}},
};

// Besides comparing results, this records which modes appear in the table, so a mode added to the
// enumeration without a case fails in the last loop. Two samples from the table: bllMul of 200 and
// 100 is 20000 / 256 = 78, and bllStereoBW puts the destination's gray, 197, in red and the
// source's gray, 84, in green and blue.
TEST_F(BlendModes, EveryModeGivesTheWorkedOutResult) {
  bool seen[RenderOperationCount] = {};
  for (const BlendCase& c : kEveryMode) {
    // The mode is used directly as an index, so the table may only hold operations below
    // RenderOperationCount.
    seen[c.Operation] = true;
    EXPECT_EQ(Blend(c.Operation, c.Source, c.Dest, c.Parity), Pixel(c.Expected))
        << "mode " << int(c.Operation) << " source " << Show(Pixel(c.Source)) << " dest " << Show(Pixel(c.Dest))
        << " got " << Show(Blend(c.Operation, c.Source, c.Dest, c.Parity)) << " want " << Show(Pixel(c.Expected));
  }
  for (int m = 0; m < RenderOperationCount; ++m) EXPECT_TRUE(seen[m]) << "mode " << m << " has no case";
}

TEST_F(BlendModes, EdgeCases) {
  // Parity may be negative. In C++ -3 % 2 is -1, so a check for a remainder of 1 would take -3 for
  // even. The burn rows also reach the lower clamp: source 1 on destination 254 gives 255 - 256 =
  // -1, which must become 0. In the exclusion row, 255 on 255 gives 510 - 508 = 2.
  const BlendCase cases[] = {
      // Division by a zero source sample divides by 1.
      {bllDiv, {0, 0, 0}, {17, 128, 255}, 0, {17, 128, 255}},
      {bllColorEdge, {255, 255, 255}, {0, 77, 255}, 0, {255, 255, 255}},
      {bllScreen, {128, 128, 128}, {0, 255, 0}, 0, {128, 255, 128}},
      {bllStamp, {100, 100, 100}, {100, 55, 56}, 0, {44, 0, 0}},  // 300 - 256; 255 -> 0; 256 -> 0
      {bllStamp, {255, 200, 128}, {2, 112, 0}, 0, {255, 255, 0}},  // 512 -> 255, 512 -> 255, 256 -> 0
      {bllStereoEven, {1, 2, 3}, {9, 8, 7}, 3, {9, 8, 7}},
      {bllStereoEven, {1, 2, 3}, {9, 8, 7}, -4, {1, 2, 3}},
      {bllStereoOdd, {1, 2, 3}, {9, 8, 7}, -3, {1, 2, 3}},
      {bllStereoOdd, {1, 2, 3}, {9, 8, 7}, 1000, {9, 8, 7}},
      // Soft light of a black source: d * d / 255, each channel with its own d.
      {bllSoftLight, {0, 0, 0}, {100, 200, 255}, 0, {39, 156, 255}},
      // Colour burn and dodge at their guarded ends.
      {bllColorBurn, {0, 1, 255}, {200, 254, 0}, 0, {0, 0, 0}},
      {bllInverseColorDodge, {0, 200, 1}, {255, 255, 254}, 0, {255, 255, 255}},
      {bllInverseColorBurn, {200, 255, 0}, {0, 1, 255}, 0, {0, 255, 0}},
      {bllSoftDodge, {255, 0, 128}, {0, 0, 127}, 0, {255, 0, 128}},
      {bllSoftBurn, {0, 0, 127}, {255, 0, 128}, 0, {255, 0, 128}},
      {bllReflect, {255, 254, 0}, {0, 16, 255}, 0, {255, 255, 255}},
      {bllGlow, {0, 16, 255}, {255, 254, 0}, 0, {255, 255, 255}},
      {bllFreeze, {0, 1, 255}, {0, 254, 0}, 0, {0, 254, 0}},
      {bllEat, {0, 254, 0}, {0, 1, 255}, 0, {0, 254, 0}},
      // The interpolation table ends at 128: 128 + 128 is capped.
      {bllInterpolation, {255, 0, 127}, {255, 0, 128}, 0, {255, 0, 128}},
      {bllExclusion, {255, 128, 0}, {255, 128, 0}, 0, {2, 128, 0}},
      // Dubois: red 11.47 rounds down, green 279.6 and blue -47.2 are clamped.
      {bllStereoColorDubois, {255, 255, 0}, {0, 0, 255}, 0, {11, 255, 0}},
  };
  for (const BlendCase& c : cases)
    EXPECT_EQ(Blend(c.Operation, c.Source, c.Dest, c.Parity), Pixel(c.Expected))
        << "mode " << int(c.Operation) << " source " << Show(Pixel(c.Source)) << " dest " << Show(Pixel(c.Dest))
        << " got " << Show(Blend(c.Operation, c.Source, c.Dest, c.Parity));
}

TEST_F(BlendModes, ValuesPastTheLastModeLeaveTheDestination) {
  // 45 is the first value after the last mode, and 255 is the largest a byte can hold. Looking up
  // such a value must still yield a function that can be called, not a null pointer.
  for (int m : {45, 46, 200, 255}) {
    const auto op = static_cast<TBLRenderOperation>(m);
    EXPECT_EQ(Blend(op, {1, 2, 3}, {200, 100, 50}), MakeRGB(200, 100, 50)) << "value " << m;
    EXPECT_NE(BlendProc(op), nullptr);
  }
}

// The same blend can be reached by two calls that take pointers and by a function looked up once
// and then called directly. All three must agree for each mode. Parity 1 is passed so that a path
// which drops the argument shows up in the interleaving modes.
TEST_F(BlendModes, BlendPixelAndTheLookedUpFunctionAgreeWithApplyRenderOperation) {
  const TRGB s = MakeRGB(90, 180, 240);
  for (int m = 0; m < RenderOperationCount; ++m) {
    const auto op = static_cast<TBLRenderOperation>(m);
    // Each call overwrites its destination, so each gets a copy of its own with the same starting
    // value.
    TRGB a = MakeRGB(230, 40, 120), b = a, c = a;
    ApplyRenderOperation(&s, &a, op, 1);
    BlendPixel(&s, &b, op, 1);
    BlendProc(op)(s, c, 1);
    EXPECT_EQ(a, b) << "mode " << m;
    EXPECT_EQ(a, c) << "mode " << m;
  }
}

// A pixel blended with itself gives what a copy of it would give.
TEST_F(BlendModes, SourceAndDestinationMayBeOnePixel) {
  // Modes such as the gray and HSL ones compute a channel from several source channels. If one
  // wrote red before it had read all it needs, the shared pixel would feed the new red into the
  // rest and differ from the blend with a separate copy.
  for (int m = 0; m < RenderOperationCount; ++m) {
    const auto op = static_cast<TBLRenderOperation>(m);
    TRGB same = MakeRGB(230, 40, 120);
    const TRGB copy = same;
    TRGB apart = same;
    ApplyRenderOperation(&same, &same, op, 0);
    ApplyRenderOperation(&copy, &apart, op, 0);
    EXPECT_EQ(same, apart) << "mode " << m;
  }
}

TEST_F(BlendModes, StereoGrayReadsTheSettingsCoefficients) {
  BLGlobalSettings()->SetRedToGrayCoef(0);
  BLGlobalSettings()->SetGreenToGrayCoef(100);
  BLGlobalSettings()->SetBlueToGrayCoef(0);
  // The coefficients are percentages. With all the weight on green, the gray is simply the green
  // channel: 220 from the destination goes to red, and 60 from the source goes to green and blue.
  EXPECT_EQ(Blend(bllStereoBW, {200, 60, 0}, {100, 220, 255}), MakeRGB(220, 60, 60));
  // Coefficients adding up past 100 would overflow a byte: clamped.
  BLGlobalSettings()->SetRedToGrayCoef(50);
  BLGlobalSettings()->SetGreenToGrayCoef(50);
  BLGlobalSettings()->SetBlueToGrayCoef(50);
  // At 50 each, the destination's gray is (100 + 220 + 255) / 2 = 287, which is held at 255. The
  // source's is (200 + 60 + 0) / 2 = 130 and needs no clamp.
  EXPECT_EQ(Blend(bllStereoBW, {200, 60, 0}, {100, 220, 255}), MakeRGB(255, 130, 130));
}

// The channel modes over every (source, destination) pair against a model in
// double precision: floor of true quotients in place of shifts and integer
// division.
double Model(TBLRenderOperation op, double s, double d) {
  const auto cap = [](double v) { return std::fmin(std::fmax(v, 0.0), 255.0); };
  // Takes one channel at a time, with s and d as whole numbers from 0 to 255. Each formula must
  // return a whole number in that range, because the caller casts it straight to a byte. Where a
  // rounding step stands matters as much as the formula itself.
  switch (op) {
    case bllAdd: return cap(s + d);
    case bllSub: return std::fabs(d - s);
    case bllDiv: return std::floor(d / std::fmax(s, 1));
    // Dividing by 256 rather than 255 means white times white is 65025 / 256 = 254, not 255.
    case bllMul: return std::floor(s * d / 256);
    case bllMAX: return std::fmax(s, d);
    case bllMIN: return std::fmin(s, d);
    case bllAverage: return std::floor((s + d) / 2);
    // The cut to a whole number comes after the subtraction. For 200 on 100, 255 - 33.4 is 221.6
    // and gives 221; rounding the quotient down first would give 222.
    case bllScreen: return std::trunc(255 - (255 - d) * (255 - s) / 255);
    case bllNegation: return 255 - std::fabs(255 - s - d);
    case bllExclusion: return std::fmod(s + d - std::floor(s * d / 128), 256);
    // The destination picks the branch here, while hard light below uses the source. The split at
    // 128 keeps both halves in range without a clamp, as 255 * 127 / 128 is at most 253. Source
    // 200 on destination 100 gives 156 here and 189 with hard light.
    case bllOverlay: return d >= 128 ? 255 - std::floor((255 - s) * (255 - d) / 128) : std::floor(s * d / 128);
    case bllHardLight: return s >= 128 ? 255 - std::floor((255 - s) * (255 - d) / 128) : std::floor(s * d / 128);
    case bllSoftLight: {
      const double S = s / 255, D = d / 255;
      // Works on a 0 to 1 scale and cuts to a whole number once, at the end. Source 60 on
      // destination 220 takes the first branch and gives 204; source 200 on destination 100 takes
      // the square-root branch and gives 133.
      return std::trunc(255 * (S < 0.5 ? (1 - 2 * S) * D * D + 2 * S * D : std::sqrt(D) * (2 * S - 1) + 2 * D * (1 - S)));
    }
    case bllXFader: {
      // m is the product and c the screen result, and the destination sets how far to move from
      // one to the other. For 200 on 100, m is 78 and c is 222, so the result is 78 + 144 * 100 /
      // 256 = 134.
      const double m = std::floor(s * d / 256), c = 255 - std::floor((255 - d) * (255 - s) / 256);
      return std::fmod(m + std::floor((c - m) * d / 256), 256);
    }
    // White is answered first because it would make the divisor zero. Otherwise 180 on 40 gives
    // 10240 / 75 = 136, and larger quotients stop at 255.
    case bllColorEdge: return s == 255 ? 255 : std::fmin(std::floor(d * 256 / (255 - s)), 255);
    // A black source is answered before the division by s. For 200 on 100 the quotient is 39680 /
    // 200 = 198, which leaves 57; quotients above 255 end at 0.
    case bllColorBurn: return s == 0 ? 0 : std::fmax(0, 255 - std::floor(256 * (255 - d) / s));
    // This and the next case are the two formulas above with s and d exchanged, so the
    // zero-divisor guard moves to the destination.
    case bllInverseColorDodge: return d == 255 ? 255 : std::fmin(std::floor(s * 256 / (255 - d)), 255);
    case bllInverseColorBurn: return d == 0 ? 0 : std::fmax(0, 255 - std::floor(256 * (255 - s) / d));
    case bllSoftDodge:
      // No guard is needed here: a sum above 255 with s at most 255 means d is at least 1. For 200
      // on 100 this gives 255 - 7040 / 100 = 185. In the other branch, s can be 255 only when d is
      // 0, and that is caught before the division.
      if (s + d > 255) return std::fmax(0, 255 - std::floor(128 * (255 - s) / d));
      return s == 255 ? 255 : std::fmin(std::floor(d * 128 / (255 - s)), 255);
    case bllSoftBurn:
      // Soft dodge with s and d exchanged, and the same reasoning shows that s is not zero here.
      // For 200 on 100 the result is 255 - 19840 / 200 = 156.
      if (s + d > 255) return std::fmax(0, 255 - std::floor(128 * (255 - d) / s));
      return d == 255 ? 255 : std::fmin(std::floor(s * 128 / (255 - d)), 255);
    // Source 200 on destination 100 gives 10000 / 55 = 181. Glow, on the next line, squares the
    // source and divides by the inverted destination instead.
    case bllReflect: return s == 255 ? 255 : std::fmin(std::floor(d * d / (255 - s)), 255);
    case bllGlow: return d == 255 ? 255 : std::fmin(std::floor(s * s / (255 - d)), 255);
    // For 200 on 100 this is 255 - 24025 / 200 = 135. The next case exchanges s and d and gives
    // 255 - 3025 / 100 = 225.
    case bllFreeze: return s == 0 ? 0 : std::fmax(0, 255 - std::floor((255 - d) * (255 - d) / s));
    case bllEat: return d == 0 ? 0 : std::fmax(0, 255 - std::floor((255 - s) * (255 - s) / d));
    case bllSubtractive: return cap(s + d - 256);
    case bllInterpolation: {
      // Half a cosine wave, rising from 0 at input 0 to 128 at input 255 and rounded to the
      // nearest whole number. Two white inputs add up to 256, which is why the sum is capped.
      // Inputs 127 and 128 both round to 64 and give 128.
      const auto t = [](double i) { return std::nearbyint(64 - std::cos(i * std::numbers::pi / 255) * 64); };
      return std::fmin(t(s) + t(d), 255);
    }
    case bllStamp: {
      const double v = d + 2 * s;
      // The sum is shifted down by 256 and held at both ends: 100 + 2 * 200 = 500 gives 244. Sums
      // of 255 and 256 both give 0, and 511 and 512 both give 255, so there is no jump at either
      // limit.
      return v <= 255 ? 0 : (v < 512 ? v - 256 : 255);
    }
    // Reached only by a mode without a formula here. The value does not fit a byte, so the caller
    // must skip such modes before casting.
    default: return -1;
  }
}

TEST_F(BlendModes, ChannelModesMatchADoublePrecisionModelOverEveryPair) {
  // Walks the enumeration by number, so a mode inserted between bllAdd and bllStamp needs a
  // formula in the model or a skip below.
  for (int m = bllAdd; m <= bllStamp; ++m) {
    const auto op = static_cast<TBLRenderOperation>(m);
    if (op == bllOR || op == bllAND || op == bllXOR) continue;  // bitwise: covered by the table
    int failures = 0;
    // Both loops test the failure count, so a broken mode stops after five reports instead of
    // printing up to 65536. The count starts again for the next mode.
    for (int s = 0; s < 256 && failures < 5; ++s)
      for (int d = 0; d < 256 && failures < 5; ++d) {
        // Each channel gets its own pair, so a channel mix-up shows too.
        const Channels src{s, 255 - s, d}, dst{d, s, 255 - d};
        // Red runs through all 65536 pairs. Green gets the pairs (255 - s, s) and blue (d, 255 -
        // d), each matched by its own call to the model below.
        const TRGB got = Blend(op, src, dst);
        const TRGB want = MakeRGB(static_cast<uint8_t>(Model(op, s, d)), static_cast<uint8_t>(Model(op, 255 - s, s)),
                                  static_cast<uint8_t>(Model(op, d, 255 - d)));
        if (got != want) {
          ++failures;
          ADD_FAILURE() << "mode " << m << " s " << s << " d " << d << " got " << Show(got) << " want " << Show(want);
        }
      }
  }
}

}  // namespace
