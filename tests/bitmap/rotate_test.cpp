/*
 * Checks turning, flipping, shearing, content bounds and channel edits of bitmaps by comparing
 * results with positions and values worked out apart from the library. The exact tests fill a
 * source with a pattern, run the operation in place on a copy, and map each destination pixel back
 * to its source pixel, alpha included. Arbitrary angles have no such exact map, so those tests
 * check the size against a second computation of the shear formulas and then sample centres,
 * corners and pixel counts. The fixture holds no state that the tests here pass on to one another;
 * the shared parts are the small helpers at the top.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/rotate_flip.h"
#include "bitmap_fixture.h"
#include "foundation/colors.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;
using bitmaptest::kAllFormats;

using RotateTest = BitmapTest;

// The byte where a pixel starts. For 1-bit formats the division by 8 yields only the byte that
// holds the pixel, not its bit, so those must not be compared through this pointer.
const uint8_t* PixelAt(TBLBitmap& b, int32_t x, int32_t y) {
  return static_cast<const uint8_t*>(b.GetScanline(y)) + int64_t(x) * b.BitCount() / 8;
}

// The same pixel, compared as bits or as its bytes.
bool SamePixel(TBLBitmap& a, int32_t ax, int32_t ay, TBLBitmap& b, int32_t bx, int32_t by) {
  // One bit per pixel needs its own branch: BitCount() / 8 would be 0 there, and memcmp over zero
  // bytes reports every pair as equal.
  if (a.BitCount() == 1) return a.GetPixels_bl1g(ax, ay) == b.GetPixels_bl1g(bx, by);
  // The length comes from a alone, so both bitmaps must have the same pixel format.
  return std::memcmp(PixelAt(a, ax, ay), PixelAt(b, bx, by), static_cast<size_t>(a.BitCount() / 8)) == 0;
}

// A bitmap of the format with distinct bytes in every row (padding too)
// and an alpha channel of distinct values.
void MakePatterned(TBLBitmap& b, TBLPixelFormat f, int32_t w, int32_t h) {
  // A failed ASSERT returns from this helper only; the calling test goes on with whatever b holds
  // then.
  ASSERT_TRUE(b.Allocate(w, h, f, blNoFill, 255));
  bitmaptest::WriteRows(b, int(f));
  // The third component wraps at 256, which is harmless: entry 200 gets 600 mod 256 = 88, and the
  // first component already makes each entry unique.
  if (f == bl8p)
    for (int32_t i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
  TBLBitmap* a = b.AlphaChannel();
  // No two pixels share a value at the sizes used with the per-pixel alpha checks: the largest, at
  // 11 x 6, is 10 * 17 + 5 * 5 + 3 = 198, so nothing wraps, and 17 steps down would be needed to
  // equal 5 steps across.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) a->SetPixels_bl8(x, y, static_cast<uint8_t>(x * 17 + y * 5 + 3));
}

// Source position of destination pixel (x, y) after q quarter turns
// anticlockwise of a W x H image.
void QuarterSource(int q, int32_t W, int32_t H, int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
  // W and H are the sizes before the turn. For q = 1 and 11 x 6, destination (0, 0) reads source
  // (10, 0): the top right corner moves to the top left. Any q outside 0 to 2 is taken as three
  // turns.
  switch (q) {
    case 0: sx = x; sy = y; break;
    case 1: sx = W - 1 - y; sy = x; break;          // top row becomes the left column, bottom-up
    case 2: sx = W - 1 - x; sy = H - 1 - y; break;
    default: sx = y; sy = H - 1 - x; break;         // top row becomes the right column
  }
}

// Quarters is written by hand next to the angle rather than computed, so a wrong reduction of the
// angle in the library cannot repeat itself in the expectation.
struct TTurnCase {
  double Angle;
  int Quarters;  // anticlockwise, mod 4
};

// Each angle becomes a test of its own, while the pixel formats are looped over inside it;
// SCOPED_TRACE therefore has to name the format.
class QuarterTurns : public RotateTest, public ::testing::WithParamInterface<TTurnCase> {};

// Every pixel format, not only bl24RGB and bl1g: the result keeps the
// format, the palette and every byte, and the alpha channel turns along.
TEST_P(QuarterTurns, ExactForEveryPixelFormatWithAlpha) {
  const TTurnCase c = GetParam();
  for (TBLPixelFormat f : kAllFormats) {
    SCOPED_TRACE(::testing::Message() << "format " << int(f) << " angle " << c.Angle);
    // Unequal sides reveal a missing swap of width and height, and 11 pixels do not fill whole
    // bytes at one bit each, so 1-bit rows end in padding.
    const int32_t W = 11, H = 6;
    TBLBitmap src, rot;
    MakePatterned(src, f, W, H);
    // RotateBitmap works in place, so src stays unturned as the reference.
    ASSERT_TRUE(CopyBitmapImage(src, rot, true));
    // Anti-aliasing is on and the background is an odd gray on purpose: a quarter turn must
    // neither blend pixels nor let the background in.
    RotateBitmap(rot, c.Angle, true, TRGB{9, 9, 9}, nullptr, nullptr);
    ASSERT_EQ(rot.PixelFormat(), f);
    const bool swap = c.Quarters % 2 == 1;
    ASSERT_EQ(rot.Width(), swap ? H : W);
    ASSERT_EQ(rot.Height(), swap ? W : H);
    ASSERT_NE(rot.AlphaChannelOpt(), nullptr);
    ASSERT_EQ(rot.AlphaChannelOpt()->Width(), rot.Width());
    for (int32_t y = 0; y < rot.Height(); ++y)
      for (int32_t x = 0; x < rot.Width(); ++x) {
        int32_t sx, sy;
        QuarterSource(c.Quarters, W, H, x, y, sx, sy);
        ASSERT_TRUE(SamePixel(rot, x, y, src, sx, sy)) << x << "," << y;
        ASSERT_EQ(rot.AlphaChannelOpt()->GetPixels_bl8(x, y), src.AlphaChannelOpt()->GetPixels_bl8(sx, sy))
            << x << "," << y;
      }
    // The pixel comparison above covers only the indexes of bl8p; a lost palette would pass it, so
    // one entry is checked as well.
    if (f == bl8p) {
      EXPECT_EQ(rot.GetPalette(77), src.GetPalette(77));
    }
  }
}

// Besides plain turns the list holds angles beyond a full turn (450 is 90) and negative ones (-90
// is three anticlockwise turns). 0.0004 is cut to zero and must leave the image unchanged, unlike
// 0.001, which already shears.
INSTANTIATE_TEST_SUITE_P(Angles, QuarterTurns,
                         ::testing::Values(TTurnCase{90, 1}, TTurnCase{-90, 3}, TTurnCase{180, 2}, TTurnCase{270, 3},
                                           TTurnCase{-270, 1}, TTurnCase{450, 1}, TTurnCase{-180, 2},
                                           TTurnCase{90.0004, 1},  // truncated to 90.000
                                           TTurnCase{360, 0}, TTurnCase{-360, 0}, TTurnCase{0.0004, 0}));

TEST_F(RotateTest, QuarterTurnKeepsAlphaInTheFourthByte) {
  TBLBitmap b(3, 2, bl32RGB, blNoFill, 255);
  // Alpha 10 * x + y encodes the position: source pixel (2, 1) carries 21, and that is the one
  // expected at (1, 0) after the turn.
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) b.SetPixels_bl32RGB(x, y, TRGBA{uint8_t(x), uint8_t(y), 7, uint8_t(10 * x + y)});
  b.SetAlphaLocation(iaRGBA);
  RotateBitmap(b, 90, false, TRGB{}, nullptr, nullptr);
  ASSERT_EQ(b.Width(), 2);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  // (x', y') comes from (W - 1 - y', x').
  EXPECT_EQ(b.GetPixels_bl32RGB(1, 0), (TRGBA{2, 1, 7, 21}));
  EXPECT_EQ(b.GetAlpha(1, 0), 21);
}

// The destinations start out empty, so their size can come only from the helpers.
TEST_F(RotateTest, QuarterTurnHelpersAllocateTheTurnedSize) {
  TBLBitmap src, cw, ccw;
  MakePatterned(src, bl24RGB, 5, 3);
  Rotate90CW24(src, cw);
  Rotate90CCW24(src, ccw);
  ASSERT_EQ(cw.Width(), 3);
  ASSERT_EQ(cw.Height(), 5);
  // The top row becomes the right column, and the left column read bottom-up.
  for (int32_t x = 0; x < 5; ++x) {
    // Clockwise, source (x, 0) lands at (H - 1, x), here column 2; anticlockwise it lands at (0, W
    // - 1 - x), here row 4 - x.
    EXPECT_TRUE(SamePixel(cw, 2, x, src, x, 0));
    EXPECT_TRUE(SamePixel(ccw, 0, 4 - x, src, x, 0));
  }
  TBLBitmap g, g8;
  MakePatterned(g, bl8g, 4, 2);
  Rotate90CW8(g, g8);
  EXPECT_TRUE(SamePixel(g8, 1, 3, g, 3, 0));
}

// ---- Flips

TEST_F(RotateTest, FlipsEveryPixelFormatWithAlpha) {
  // fdNone is part of the loop: it must leave each pixel where it was.
  for (TFlipDir dir : {fdHorizontal, fdVertical, fdNone}) {
    for (TBLPixelFormat f : kAllFormats) {
      SCOPED_TRACE(::testing::Message() << "format " << int(f) << " dir " << int(dir));
      const int32_t W = 10, H = 5;  // 10 1-bit pixels leave 6 padding bits
      TBLBitmap src, flip;
      MakePatterned(src, f, W, H);
      ASSERT_TRUE(CopyBitmapImage(src, flip, true));
      FlipBitmap(flip, dir);
      ASSERT_EQ(flip.Width(), W);
      ASSERT_EQ(flip.PixelFormat(), f);
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
          // A flip is its own inverse, so the same formula serves from source to destination and
          // back.
          const int32_t sx = dir == fdHorizontal ? W - 1 - x : x, sy = dir == fdVertical ? H - 1 - y : y;
          ASSERT_TRUE(SamePixel(flip, x, y, src, sx, sy)) << x << "," << y;
          ASSERT_EQ(flip.AlphaChannelOpt()->GetPixels_bl8(x, y), src.AlphaChannelOpt()->GetPixels_bl8(sx, sy));
        }
      if (f == bl8p) {
        EXPECT_EQ(flip.GetPalette(200), src.GetPalette(200));
      }
    }
  }
}

TEST_F(RotateTest, HorizontalFlipOfOneBitRowsDropsThePadding) {
  TBLBitmap b(10, 1, bl1g, blNoFill, 255);
  auto* row = static_cast<uint8_t*>(b.GetScanline(0));
  // Pixel 9 set; every padding bit set as well.
  row[0] = 0x00;
  // The highest bit is the leftmost pixel, so 0x7F leaves pixel 8 clear and sets pixel 9 along
  // with the six padding bits.
  row[1] = 0x7F;
  FlipBitmap(b, fdHorizontal);
  EXPECT_TRUE(b.GetPixels_bl1g(0, 0));
  // Pixels 1 to 9 come from the clear pixels 8 to 0. Reversing the whole 16 bits without a shift
  // would bring the padding bits in here instead.
  for (int32_t x = 1; x < 10; ++x) EXPECT_FALSE(b.GetPixels_bl1g(x, 0)) << x;
}

// ---- Rotation by shears

struct TSizes {
  int64_t W3, H2;
};

// The final size from the three-shear formulas, computed here on their own.
TSizes ShearSize(int32_t W, int32_t H, double a) {
  // With the default rounding mode nearbyint takes halves to the even neighbour, where std::round
  // would go away from zero; at an exact half the two differ by a pixel.
  auto round = [](double v) { return static_cast<int64_t>(std::nearbyint(v)); };
  // Taking absolute values makes the size independent of the direction: 30 and -30 degrees give
  // the same result.
  const double th = a * std::numbers::pi / 180, t = std::fabs(std::tan(th / 2)), s = std::fabs(std::sin(th));
  // Traced for 20 x 10 at 30 degrees, t = 0.268 and s = 0.5: W1 = 24, V = 2, H2r = 23, O = 3, H2 =
  // 19, and the final width is round(5.09 + 24 + 1 - 6) = 24.
  const int64_t W1 = round(H * t + W + 1);
  const int64_t V = round((W1 - W) * s);
  const int64_t H2r = round(W1 * s + H + 1);
  const int64_t O = round((H2r - H - V) * t);
  const int64_t H2 = H2r - 2 * V;
  return {round(H2 * t + W1 + 1 - 2.0 * O), H2};
}

// TW, TH and Rest state by hand how the angle splits: 10 x 6 at 100 degrees is one quarter turn to
// 6 x 10 with 10 degrees left. ShearSize is fed with these, not with W, H and Angle.
struct TShearCase {
  int32_t W, H;
  double Angle;
  int32_t TW, TH;  // size after the quarter turns
  double Rest;     // angle left for the shears
};

class ShearSizes : public RotateTest, public ::testing::WithParamInterface<TShearCase> {};

TEST_P(ShearSizes, FollowTheFormulas) {
  const TShearCase c = GetParam();
  // Anti-aliasing may change colours but not the size, so both settings share one expectation.
  for (bool aa : {false, true}) {
    TBLBitmap b(c.W, c.H, bl24RGB, blNoFill, 255);
    bitmaptest::WriteRows(b, 1);
    RotateBitmap(b, c.Angle, aa, TRGB{1, 2, 3}, nullptr, nullptr);
    const TSizes want = ShearSize(c.TW, c.TH, c.Rest);
    EXPECT_EQ(b.Width(), want.W3) << c.Angle;
    EXPECT_EQ(b.Height(), want.H2) << c.Angle;
    EXPECT_EQ(b.PixelFormat(), bl24RGB);
  }
}

// 45 and -45 stay whole and take no quarter turn, while 135 leaves 45 after one. 359.9 counts as
// -0.1, so its sides are not swapped.
INSTANTIATE_TEST_SUITE_P(Cases, ShearSizes,
                         ::testing::Values(TShearCase{20, 10, 30, 20, 10, 30}, TShearCase{20, 10, -30, 20, 10, -30},
                                           TShearCase{7, 13, 45, 7, 13, 45}, TShearCase{7, 13, -45, 7, 13, -45},
                                           TShearCase{50, 3, 10.5, 50, 3, 10.5},
                                           TShearCase{10, 6, 100, 6, 10, 10},    // one turn, then 10
                                           TShearCase{10, 6, -100, 6, 10, -10},  // one clockwise turn
                                           TShearCase{9, 4, 135, 4, 9, 45},
                                           TShearCase{5, 4, 359.9, 5, 4, -0.1},
                                           TShearCase{6, 3, 30.00049, 6, 3, 30}));  // cut to 0.001

// -0.001 is the smallest step that survives the cut to thousandths. The shear terms all round to
// zero, but the + 1 in each formula remains: 8 x 5 becomes 10 x 6, that is 60 pixels, 40 of image
// and 20 of background.
TEST_F(RotateTest, TinyNegativeAngleAddsABackgroundBorder) {
  TBLBitmap b(8, 5, bl24RGB, blNoFill, 255);
  b.Fill(double(MakeColor(200, 200, 200)));
  RotateBitmap(b, -0.001, false, TRGB{5, 6, 7}, nullptr, nullptr);
  EXPECT_EQ(b.Width(), 10);
  EXPECT_EQ(b.Height(), 6);
  int background = 0, image = 0;
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 10; ++x) {
      const TRGB p = b.GetPixels_bl24RGB(x, y);
      background += p == TRGB{5, 6, 7};
      image += p == MakeRGB(200, 200, 200);
    }
  EXPECT_EQ(image, 40);
  EXPECT_EQ(background, 20);
}

// Without anti-aliasing the shears only move pixels: none is duplicated or
// altered. The shear offsets may push an extreme corner pixel one step
// past the edge; nothing else may go missing.
TEST_F(RotateTest, ShearsWithoutAntiAliasMoveEveryPixelOnce) {
  for (double angle : {23.0, -17.5, 45.0, 61.0, 5.0}) {
    TBLBitmap b(17, 11, bl24RGB, blNoFill, 255);
    // Red and green hold the position plus one and blue marks a pixel as image, so each source
    // pixel has its own colour and none equals the black background.
    for (int32_t y = 0; y < 11; ++y)
      for (int32_t x = 0; x < 17; ++x) b.SetPixels_bl24RGB(x, y, MakeRGB(uint8_t(x + 1), uint8_t(y + 1), 200));
    RotateBitmap(b, angle, false, TRGB{}, nullptr, nullptr);
    std::map<int, int> seen;
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) {
        const TRGB p = b.GetPixels_bl24RGB(x, y);
        if (p.b == 200)
          ++seen[p.r * 256 + p.g];
        else
          EXPECT_EQ(p, TRGB{}) << "only moved pixels and background";
      }
    for (int32_t y = 0; y < 11; ++y)
      for (int32_t x = 0; x < 17; ++x) {
        // operator[] inserts 0 for a colour that was not met, so a lost pixel reads as n = 0.
        const int n = seen[(x + 1) * 256 + y + 1];
        // Corner means the outer four columns and the outer four rows together; a pixel missing
        // from the middle of an edge still fails.
        const bool corner = (x < 4 || x > 12) && (y < 4 || y > 6);
        EXPECT_TRUE(n == 1 || (n == 0 && corner)) << "angle " << angle << " source pixel " << x << "," << y
                                                  << " seen " << n << " times";
      }
  }
}

// Positive angles turn anticlockwise on screen: a mark right of the centre
// goes up.
TEST_F(RotateTest, PositiveAnglesTurnAnticlockwise) {
  for (double angle : {30.0, -30.0, 120.0}) {
    // An odd side puts the centre on pixel (20, 20). The 3 x 3 mark is centred on (36, 20), 16
    // pixels to the right, so its direction starts at 0 degrees.
    TBLBitmap b(41, 41, bl24RGB, 0, 255);
    for (int32_t y = 19; y <= 21; ++y)
      for (int32_t x = 35; x <= 37; ++x) b.SetPixels_bl24RGB(x, y, MakeRGB(255, 255, 255));
    RotateBitmap(b, angle, false, TRGB{}, nullptr, nullptr);
    double sx = 0, sy = 0;
    int n = 0;
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x)
        if (b.GetPixels_bl24RGB(x, y).r == 255) {
          sx += x;
          sy += y;
          ++n;
        }
    // Stops before the division below if the mark is gone, and also proves that no pixel of it was
    // lost or doubled.
    ASSERT_EQ(n, 9) << angle;
    // Rows grow downwards, so dy is negated to make up positive, as atan2 needs for anticlockwise
    // angles.
    const double dx = sx / n - (b.Width() - 1) / 2.0, dy = -(sy / n - (b.Height() - 1) / 2.0);
    const double got = std::atan2(dy, dx) * 180 / std::numbers::pi;
    // At a distance of 16 pixels one pixel of shift is about 3.6 degrees, so 8 degrees allows for
    // roughly two pixels of shear rounding.
    EXPECT_NEAR(got, angle, 8) << "mark at " << dx << "," << dy;
  }
}

TEST_F(RotateTest, AntiAliasBlendsTheEdges) {
  for (bool aa : {false, true}) {
    TBLBitmap b(20, 20, bl24RGB, blNoFill, 255);
    b.Fill(double(MakeColor(255, 255, 255)));
    RotateBitmap(b, 10, aa, TRGB{}, nullptr, nullptr);
    int mid = 0, white = 0;
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) {
        // White on black stays gray when blended, so one component is enough to tell a mixed
        // pixel.
        const int v = b.GetPixels_bl24RGB(x, y).g;
        mid += v > 0 && v < 255;
        white += v == 255;
      }
    EXPECT_GT(white, 300) << aa;
    if (aa)
      EXPECT_GT(mid, 20);
    else
      EXPECT_EQ(mid, 0);
  }
}

TEST_F(RotateTest, ShearProgressRisesOnceEachStep) {
  std::vector<int32_t> seen;
  TBLBitmap b(30, 20, bl24RGB, 0, 255);
  RotateBitmap(b, 20, true, TRGB{}, [&](vcl::TObject*, int32_t p) { seen.push_back(p); }, nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  // The reports of the shears must stop short of 100.
  EXPECT_LT(seen.back(), 100);
  // Strictly greater: reporting the same percentage twice fails too.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

// Any angle for formats without a shear path of their own: the format
// stays, the size is the shears', and the alpha channel is turned with
// transparent corners.
TEST_F(RotateTest, OtherFormatsRotateInTheirOwnFormatWithAlpha) {
  const TRGB gray = MakeRGB(128, 128, 128);
  // bl1g is absent because it has tests of its own below.
  for (TBLPixelFormat f : {bl8p, bl8g, bl16g, bl32f, blCMYK, bl48RGB, blCIELab, bl32RGB, bl24RGB}) {
    SCOPED_TRACE(::testing::Message() << "format " << int(f));
    TBLBitmap b(24, 14, f, blNoFill, 255);
    // Pixels of bl8p are indexes, so gray is placed in entry 0 and each row is filled with that
    // index.
    if (f == bl8p) {
      b.SetPalette(0, gray);
      for (int32_t y = 0; y < 14; ++y) std::memset(b.GetScanline(y), 0, static_cast<size_t>(b.RowLen()));
    } else {
      for (int32_t y = 0; y < 14; ++y)
        for (int32_t x = 0; x < 24; ++x) b.SetPixels(x, y, gray);
    }
    // Alpha is opaque throughout, so a 0 found in a corner later can only come from the rotation.
    b.AlphaChannel()->Fill(255);
    RotateBitmap(b, 30, false, MakeRGB(0, 0, 0), nullptr, nullptr);
    const TSizes want = ShearSize(24, 14, 30);
    ASSERT_EQ(b.PixelFormat(), f);
    ASSERT_EQ(b.Width(), want.W3);
    ASSERT_EQ(b.Height(), want.H2);
    const TRGB centre = b.GetPixels(b.Width() / 2, b.Height() / 2);
    // The margin of 6 leaves room for rounding on the way through formats such as blCMYK and
    // blCIELab.
    EXPECT_NEAR(centre.r, 128, 6);
    EXPECT_NEAR(centre.b, 128, 6);
    TBLBitmap* a = b.AlphaChannelOpt();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Width(), b.Width());
    ASSERT_EQ(a->Height(), b.Height());
    EXPECT_EQ(a->GetPixels_bl8(0, 0), 0);
    EXPECT_EQ(a->GetPixels_bl8(b.Width() - 1, b.Height() - 1), 0);
    EXPECT_EQ(a->GetPixels_bl8(b.Width() / 2, b.Height() / 2), 255);
  }
}

TEST_F(RotateTest, RgbaInTheFourthByteRotatesByAnyAngle) {
  TBLBitmap b(12, 8, bl32RGB, blNoFill, 255);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 12; ++x) b.SetPixels_bl32RGB(x, y, TRGBA{10, 20, 30, 200});
  b.SetAlphaLocation(iaRGBA);
  RotateBitmap(b, -20, false, TRGB{}, nullptr, nullptr);
  EXPECT_EQ(b.PixelFormat(), bl32RGB);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  EXPECT_EQ(b.GetAlpha(b.Width() / 2, b.Height() / 2), 200);
  // The uncovered corner must get alpha 0 in the pixel itself, as there is no separate channel to
  // hold it.
  EXPECT_EQ(b.GetAlpha(0, 0), 0);
  EXPECT_EQ(b.GetPixels_bl32RGB(b.Width() / 2, b.Height() / 2).r, 30);
}

TEST_F(RotateTest, OneBitCornersFollowTheBackground) {
  // Magenta, with two of three components full, still gives clear corners; of these cases only
  // white sets them.
  struct {
    TRGB Background;
    bool Set;
  } cases[] = {{MakeRGB(255, 255, 255), true}, {MakeRGB(255, 0, 255), false}, {MakeRGB(0, 0, 0), false}};
  for (auto c : cases) {
    TBLBitmap b(20, 20, bl1g, 0, 255);
    b.AlphaChannel()->Fill(255);
    RotateBitmap(b, 45, false, c.Background, nullptr, nullptr);
    ASSERT_EQ(b.PixelFormat(), bl1g);
    EXPECT_GT(b.Width(), 20);
    EXPECT_EQ(b.GetPixels_bl1g(0, 0), c.Set);
    // The image is all clear, so a set bit at the centre would mean the background had spread into
    // it.
    EXPECT_FALSE(b.GetPixels_bl1g(b.Width() / 2, b.Height() / 2));
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b.AlphaChannelOpt()->Width(), b.Width());
    EXPECT_EQ(b.AlphaChannelOpt()->GetPixels_bl8(0, 0), 0);
    EXPECT_EQ(b.AlphaChannelOpt()->GetPixels_bl8(b.Width() / 2, b.Height() / 2), 255);
  }
}

TEST_F(RotateTest, OneBitGeneralPathSizesAndProgress) {
  TBLBitmap b(30, 10, bl1g, 0, 255);
  std::vector<int32_t> seen;
  TProgressRec p;
  p.OnProgress = [&](vcl::TObject*, int32_t v) { seen.push_back(v); };
  RotateBitmap1Bit(b, false, p, 30);
  // Cosine and sine cut to four decimals.
  const double c = 0.866, s = 0.5;
  // Both sizes are truncated, not rounded: 25.98 + 5 = 30.98 gives 30, and 15 + 8.66 = 23.66 gives
  // 23.
  EXPECT_EQ(b.Width(), static_cast<int32_t>(30 * c + 10 * s));
  EXPECT_EQ(b.Height(), static_cast<int32_t>(30 * s + 10 * c));
  EXPECT_FALSE(seen.empty());
  // Not 1-bit: left alone.
  TBLBitmap g(5, 5, bl8g, 7, 255);
  RotateBitmap1Bit(g, true, p, 30);
  EXPECT_EQ(g.Width(), 5);
  EXPECT_EQ(g.GetPixels_bl8(0, 0), 7);
}

// ---- Bounds

TEST_F(RotateTest, ContentBoundsAndBlankImages) {
  TBLBitmap b(12, 10, bl24RGB, blNoFill, 255);
  b.Fill(double(MakeColor(255, 255, 255)));
  int32_t l, t, r, bo;
  // All background: nothing to crop to (not a one-column strip).
  FindContentBounds(b, 0, 0, MakeRGB(255, 255, 255), l, t, r, bo);
  // A right and bottom of -1 mark an empty result; callers must test for this before using the
  // rectangle.
  EXPECT_EQ(r, -1);
  EXPECT_EQ(bo, -1);
  // The block covers 4 columns by 7 rows and is 5 levels darker than the background, which lies
  // between the two tolerances tried below, 10 and 2.
  for (int32_t y = 2; y <= 8; ++y)
    for (int32_t x = 3; x <= 6; ++x) b.SetPixels_bl24RGB(x, y, MakeRGB(250, 250, 250));
  FindContentBounds(b, 10, 0, MakeRGB(255, 255, 255), l, t, r, bo);
  EXPECT_EQ(r, -1) << "within tolerance";
  FindContentBounds(b, 2, 0, MakeRGB(255, 255, 255), l, t, r, bo);
  EXPECT_EQ(l, 3);
  EXPECT_EQ(t, 2);
  // Right and bottom are inclusive: the last column and row of the block, not one past them.
  EXPECT_EQ(r, 6);
  EXPECT_EQ(bo, 8);
  // A line needs half of its pixels to count: rows of 4 in 12 do not.
  FindContentBounds(b, 2, 0.5, MakeRGB(255, 255, 255), l, t, r, bo);
  // The columns of the block would pass with 7 of 10 pixels, but its rows reach only 4 of 12, a
  // third, so no row counts and the bottom stays at -1.
  EXPECT_EQ(bo, -1);
}

TEST_F(RotateTest, AlphaBounds) {
  TBLBitmap b(6, 4, bl24RGB, 0, 255);
  TRect rc;
  GetAlphaBounds(b, 0, rc);
  // Without an alpha channel filled in, the whole image counts as visible, again with inclusive
  // edges.
  EXPECT_EQ(rc, (TRect{0, 0, 5, 3}));
  b.AlphaChannel()->Fill(0);
  GetAlphaBounds(b, 0, rc);
  // Nothing visible gives an inverted rectangle, with left and top at the size and right and
  // bottom at -1.
  EXPECT_EQ(rc, (TRect{6, 4, -1, -1}));
  b.SetAlpha(2, 1, 40);
  b.SetAlpha(4, 2, 10);
  GetAlphaBounds(b, 0, rc);
  EXPECT_EQ(rc, (TRect{2, 1, 4, 2}));
  // Alpha has to be above the threshold: at 20 the pixel with 10 drops out and the rectangle
  // shrinks to the single pixel (2, 1).
  GetAlphaBounds(b, 20, rc);
  EXPECT_EQ(rc, (TRect{2, 1, 2, 1}));
}

// ---- Channels and inversion

TEST_F(RotateTest, ChannelRecipes) {
  TBLBitmap b(2, 1, bl24RGB, blNoFill, 255);
  b.SetPixels_bl24RGB(0, 0, MakeRGB(10, 20, 30));
  b.SetPixels_bl24RGB(1, 0, MakeRGB(1, 2, 3));
  // The letters name the sources of new blue, green and red in that order, in either case. Blue
  // takes the old red 10 and red takes the old blue 30.
  ApplyChannelDisposition(b, "rgb", nullptr, nullptr);
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(30, 20, 10));
  ApplyChannelDisposition(b, "0GR", nullptr, nullptr);  // new blue 0, red stays red
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(30, 20, 0));
  // An unknown letter or a recipe that is too short leaves the pixel as it is.
  ApplyChannelDisposition(b, "BGX", nullptr, nullptr);
  ApplyChannelDisposition(b, "BG", nullptr, nullptr);
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(30, 20, 0));

  TBLBitmap d(1, 1, bl48RGB, blNoFill, 255);
  d.SetPixels_bl48RGB(0, 0, TRGB48{1000, 2000, 3000});
  ApplyChannelDisposition(d, "RGB", nullptr, nullptr);
  EXPECT_EQ(d.GetPixels_bl48RGB(0, 0), (TRGB48{3000, 2000, 1000}));
}

TEST_F(RotateTest, HistogramMatchingMovesLevelsToTheTarget) {
  TBLBitmap b(4, 4, bl24RGB, blNoFill, 255);
  b.Fill(double(MakeColor(50, 60, 70)));
  std::array<int32_t, 256> target{};
  // All 16 counts sit at level 200, so whatever level the channel had must move there.
  target[200] = 16;
  // Channel 2 is red in bl24RGB: 50 becomes 200 while 60 and 70 stay.
  MatchChannelHistogram(b, 2, target, 16);
  EXPECT_EQ(b.GetPixels_bl24RGB(3, 3), MakeRGB(200, 60, 70));

  TBLBitmap d(2, 2, bl48RGB, blNoFill, 255);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 2; ++x) d.SetPixels_bl48RGB(x, y, TRGB48{5000, 6000, 7000});
  MatchChannelHistogram(d, 0, target, 16);
  // Levels widen to 16 bits by 257, which takes 255 to 65535 exactly. The target holds 16 counts
  // for an image of 4 pixels, so the totals need not agree.
  EXPECT_EQ(d.GetPixels_bl48RGB(1, 1), (TRGB48{5000, 6000, 200 * 257}));
}

TEST_F(RotateTest, DarkPreviewLeavesTheImageAlone) {
  TBLBitmap preview(8, 8, bl24RGB, blNoFill, 255), image(4, 4, bl24RGB, blNoFill, 255);
  preview.Fill(double(MakeColor(10, 12, 8)));
  bitmaptest::WriteRows(image, 4);
  TBLBitmap before;
  before.Assign(&image);
  AutoAdjustColorsFromPreview(preview, image);
  // The comparison uses the pattern number 4 that filled the image; -1 means no row differs.
  EXPECT_EQ(bitmaptest::FirstBadRow(image, 4, false, 12), -1);
}

TEST_F(RotateTest, GrayLevelAndInversion) {
  // The first weight goes to the high byte and the last to the low one: 30 % of 255 is 76.5, cut
  // to 76, and 11 % is 28.05, cut to 28.
  EXPECT_EQ(WeightedGrayLevel(30, 59, 11, 0xFF0000), 76);
  EXPECT_EQ(WeightedGrayLevel(30, 59, 11, 0x0000FF), 28);
  uint8_t buf[3] = {0, 0x0F, 0xFF};
  InvertBytes(buf, 0);
  EXPECT_EQ(buf[1], 0x0F);
  // A length of 2 must spare the third byte, which would turn from 0xFF to 0 if the loop ran over.
  InvertBytes(buf, 2);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xF0);
  EXPECT_EQ(buf[2], 0xFF);
  // Nine pixels need two bytes, so byte 3 of the row is pure padding.
  TBLBitmap b(9, 2, bl1g, 0, 255);
  InvertBitmapData(b);
  EXPECT_TRUE(b.GetPixels_bl1g(8, 1));
  EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(0))[3], 0xFF) << "whole rows, padding too";
}

}  // namespace
