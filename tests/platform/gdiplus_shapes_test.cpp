// Pixel probes of the drawing rules: pixel centres, pens and dashes,
// caps, hatches, gradients, compositing, clip, transforms, arcs, splines.
#include <cmath>

#include "tests/platform/gdiplus_support.h"

namespace {

using namespace gptest;

class GdiplusShapesTest : public Started {};

std::vector<int32_t> Range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(GdiplusShapesTest, RectanglesCoverPixelCentresAsTheSystemHasThem) {
  // The canvas passes width R - L - 1: (2, 2, 9, 9) stands for 2..11.
  Canvas canvas(16, 16, kWhite);
  Brush red(0xFFFF0000);
  GpGraphics* g = canvas.Graphics(false, SmoothingModeNone);
  ASSERT_EQ(GdipFillRectangle(g, red.b, 2, 2, 9, 9), Ok);
  EXPECT_EQ(canvas.RowHits(5, kWhite), Range(2, 11));
  EXPECT_EQ(canvas.ColumnHits(5, kWhite), Range(2, 11));
  EXPECT_EQ(canvas.At(2, 2), kRed);
  EXPECT_EQ(canvas.At(11, 11), kRed);

  canvas.Clear(kWhite);
  g = canvas.Graphics(false, SmoothingModeAntiAlias);
  ASSERT_EQ(GdipFillRectangle(g, red.b, 2, 2, 9, 9), Ok);
  EXPECT_EQ(canvas.RowHits(5, kWhite), Range(2, 11)) << "nothing at 1 or 12";
  EXPECT_EQ(canvas.At(5, 5), kRed);

  // The outline of the same rectangle runs along its edge pixels.
  canvas.Clear(kWhite);
  Pen black(0xFF000000, 1);
  g = canvas.Graphics(false, SmoothingModeNone);
  ASSERT_EQ(GdipDrawRectangle(g, black.p, 2, 2, 9, 9), Ok);
  EXPECT_EQ(canvas.RowHits(5, kWhite), (std::vector<int32_t>{2, 11}));
  EXPECT_EQ(canvas.RowHits(2, kWhite), Range(2, 11));
}

TEST_F(GdiplusShapesTest, RgbModeKeepsTheFourthByteAndAlphaModeComposesWithIt) {
  Canvas canvas(8, 8, Px{255, 255, 255, 0x37});
  Brush red(0x80FF0000);
  ASSERT_EQ(GdipFillRectangle(canvas.Graphics(false), red.b, 0, 0, 7, 7), Ok);
  const Px rgb = canvas.At(3, 3);
  EXPECT_EQ(rgb.a, 0x37);
  EXPECT_NEAR(rgb.r, 255, 1);
  EXPECT_NEAR(rgb.g, 127, 2);

  // Alpha mode: a half-transparent fill over transparent pixels leaves
  // straight red at half alpha; SourceCopy replaces, SourceOver blends.
  canvas.Clear(Px{0, 0, 0, 0});
  GpGraphics* g = canvas.Graphics(true);
  ASSERT_EQ(GdipFillRectangle(g, red.b, 0, 0, 3, 7), Ok);
  EXPECT_EQ(canvas.At(1, 1), (Px{0, 0, 255, 128}));
  canvas.Clear(kBlue);
  ASSERT_EQ(GdipFillRectangle(g, red.b, 0, 0, 3, 7), Ok);
  const Px over = canvas.At(1, 1);
  EXPECT_EQ(over.a, 255);
  EXPECT_NEAR(over.r, 128, 2);
  EXPECT_NEAR(over.b, 127, 2);
  ASSERT_EQ(GdipSetCompositingMode(g, CompositingModeSourceCopy), Ok);
  ASSERT_EQ(GdipFillRectangle(g, red.b, 4, 0, 3, 7), Ok);
  EXPECT_EQ(canvas.At(5, 1), (Px{0, 0, 255, 128}));
  EXPECT_EQ(canvas.At(3, 1), over) << "outside the shape nothing changes";
}

TEST_F(GdiplusShapesTest, DashesAreMultiplesOfThePenWidth) {
  struct Case {
    const char* name;
    GpDashStyle style;
    std::vector<float> custom;
    float width;
    int32_t on, off;
  };
  const Case cases[] = {
      {"dash", DashStyleDash, {}, 1, 3, 1},  {"dash wide", DashStyleDash, {}, 2, 6, 2},
      {"dot", DashStyleDot, {}, 2, 2, 2},    {"custom 5 5", DashStyleCustom, {5, 5}, 2, 10, 10},
      {"custom 10 5", DashStyleCustom, {10, 5}, 1, 10, 5},
  };
  for (const Case& c : cases) {
    Canvas canvas(64, 8, kWhite);
    Pen pen(0xFF000000, c.width);
    if (c.custom.empty())
      ASSERT_EQ(GdipSetPenDashStyle(pen.p, c.style), Ok);
    else
      ASSERT_EQ(GdipSetPenDashArray(pen.p, c.custom.data(), static_cast<int32_t>(c.custom.size())), Ok);
    // Along pixel row 4 (pen centred on it); the line starts at pixel edge 0.
    ASSERT_EQ(GdipDrawLine(canvas.Graphics(), pen.p, -0.5f, 4, 63.5f, 4), Ok);
    std::string row;
    for (int32_t x = 0; x < 40; ++x) row += canvas.At(x, 4) == kWhite ? '.' : '#';
    std::string want;
    while (want.size() < 40) want += std::string(static_cast<size_t>(c.on), '#') + std::string(static_cast<size_t>(c.off), '.');
    EXPECT_EQ(row, want.substr(0, 40)) << c.name;
  }
}

TEST_F(GdiplusShapesTest, ThinPensDrawOnePixelAndAnchorCapsReachPastTheEnd) {
  Canvas canvas(32, 16, kWhite);
  Pen thin(0xFF000000, 0.1f);
  GpGraphics* g = canvas.Graphics();
  ASSERT_EQ(GdipDrawLine(g, thin.p, 2, 3, 20, 3), Ok);
  EXPECT_EQ(canvas.At(10, 3), kBlack);
  EXPECT_EQ(canvas.ColumnHits(10, kWhite), (std::vector<int32_t>{3}));

  // A flat end stops at the end point; an arrow anchor reaches past it.
  Pen flat(0xFF000000, 2);
  ASSERT_EQ(GdipDrawLine(g, flat.p, 2, 8, 20, 8), Ok);
  EXPECT_EQ(canvas.At(22, 8), kWhite);
  Pen arrow(0xFF000000, 2);
  ASSERT_EQ(GdipSetPenEndCap(arrow.p, LineCapArrowAnchor), Ok);
  ASSERT_EQ(GdipDrawLine(g, arrow.p, 2, 12, 20, 12), Ok);
  EXPECT_EQ(canvas.At(21, 12), kBlack);
  EXPECT_EQ(canvas.At(1, 12), kWhite) << "the start stays flat";
  // Two native caps of different kinds: round at the start, square at the end.
  canvas.Clear(kWhite);
  Pen mixed(0xFF000000, 4);
  ASSERT_EQ(GdipSetPenStartCap(mixed.p, LineCapRound), Ok);
  ASSERT_EQ(GdipSetPenEndCap(mixed.p, LineCapSquare), Ok);
  ASSERT_EQ(GdipDrawLine(g, mixed.p, 6, 8, 20, 8), Ok);
  EXPECT_EQ(canvas.At(21, 6), kBlack) << "square end";
  EXPECT_EQ(canvas.At(4, 8), kBlack) << "round start";
  EXPECT_EQ(canvas.At(4, 6), kWhite) << "round start has no corner";
}

TEST_F(GdiplusShapesTest, HatchesLieOnAnEightPixelDeviceGridWithTheirBackColour) {
  struct Case {
    GpHatchStyle style;
    // Fore pixels of the 8 x 8 cell at the surface's origin, as rows.
    bool (*fore)(int x, int y);
  };
  const Case cases[] = {
      {HatchStyleHorizontal, [](int, int y) { return y == 0; }},
      {HatchStyleVertical, [](int x, int) { return x == 0; }},
      {HatchStyleForwardDiagonal, [](int x, int y) { return x == y; }},
      {HatchStyleBackwardDiagonal, [](int x, int y) { return x + y == 7; }},
      {HatchStyleCross, [](int x, int y) { return x == 0 || y == 0; }},
      {HatchStyleDiagonalCross, [](int x, int y) { return x == y || x + y == 7; }},
  };
  for (const Case& c : cases) {
    Canvas canvas(16, 16, kWhite);
    GpBrush* hatch = nullptr;
    ASSERT_EQ(GdipCreateHatchBrush(c.style, 0xFFFF0000, 0xFF0000FF, &hatch), Ok);
    ASSERT_EQ(GdipFillRectangle(canvas.Graphics(), hatch, 0, 0, 15, 15), Ok);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(canvas.At(x, y), c.fore(x % 8, y % 8) ? kRed : kBlue) << c.style << " at " << x << "," << y;
    GdipDeleteBrush(hatch);
  }
  // A back colour of alpha 0 leaves the gaps as they were.
  Canvas canvas(16, 16, Px{10, 20, 30, 40});
  GpBrush* cross = nullptr;
  ASSERT_EQ(GdipCreateHatchBrush(HatchStyleDiagonalCross, 0xFFFF0000, 0x00000000, &cross), Ok);
  ASSERT_EQ(GdipFillRectangle(canvas.Graphics(true), cross, 0, 0, 15, 15), Ok);
  EXPECT_EQ(canvas.At(3, 3), kRed);
  EXPECT_EQ(canvas.At(5, 3), (Px{10, 20, 30, 40}));
  GdipDeleteBrush(cross);
}

TEST_F(GdiplusShapesTest, LineGradientsWrapByTheirMode) {
  // Red at x = 0, blue at x = 16; probes past both ends.
  struct Case {
    GpWrapMode mode;
    uint8_t redAt24;   // half way into the next period
    uint8_t redAtM8;   // half way before the start
  };
  const Case cases[] = {
      {WrapModeTile, 128, 128},
      {WrapModeTileFlipXY, 128, 128},
      {WrapModeClamp, 0, 255},
  };
  for (const Case& c : cases) {
    Canvas canvas(48, 4, kWhite);
    GpGraphics* g = canvas.Graphics();
    ASSERT_EQ(GdipTranslateWorldTransform(g, 16, 0, MatrixOrderPrepend), Ok);
    const GpPointF p1{0, 0}, p2{16, 0};
    GpBrush* ramp = nullptr;
    ASSERT_EQ(GdipCreateLineBrush(&p1, &p2, 0xFFFF0000, 0xFF0000FF, c.mode, &ramp), Ok);
    ASSERT_EQ(GdipFillRectangle(g, ramp, -16, 0, 47, 3), Ok);
    // Pixel x of the surface is world x - 16 (pixel centres at integers).
    EXPECT_NEAR(canvas.At(16, 1).r, 255, 10) << c.mode;
    EXPECT_NEAR(canvas.At(31, 1).b, 255, 20) << c.mode;
    EXPECT_NEAR(canvas.At(40, 1).r, c.redAt24, 12) << c.mode;
    EXPECT_NEAR(canvas.At(8, 1).r, c.redAtM8, 12) << c.mode;
    if (c.mode == WrapModeTileFlipXY) {
      // Reflected at both ends: symmetric about 0 and about 16.
      EXPECT_NEAR(canvas.At(12, 1).r, canvas.At(20, 1).r, 3);
      EXPECT_NEAR(canvas.At(36, 1).r, canvas.At(28, 1).r, 3);
    }
    if (c.mode == WrapModeTile) {
      EXPECT_NEAR(canvas.At(33, 1).r, 255, 20) << "starts again red";
    }
    GdipDeleteBrush(ramp);
  }
}

TEST_F(GdiplusShapesTest, ClipRectanglesReplaceIntersectAndReset) {
  Canvas canvas(16, 16, kWhite);
  Brush red(0xFFFF0000);
  GpGraphics* g = canvas.Graphics(false, SmoothingModeAntiAlias);
  ASSERT_EQ(GdipSetClipRect(g, 2, 2, 8, 8, CombineModeReplace), Ok);
  ASSERT_EQ(GdipSetClipRect(g, 4, 0, 20, 20, CombineModeIntersect), Ok);
  ASSERT_EQ(GdipFillRectangle(g, red.b, -5, -5, 30, 30), Ok);
  EXPECT_EQ(canvas.RowHits(5, kWhite), Range(4, 9));
  EXPECT_EQ(canvas.ColumnHits(5, kWhite), Range(2, 9));
  EXPECT_EQ(canvas.At(4, 2), kRed) << "a clip is aliased";
  // Set under a transform, the clip stays where it was set.
  canvas.Clear(kWhite);
  ASSERT_EQ(GdipTranslateWorldTransform(g, 3, 0, MatrixOrderPrepend), Ok);
  ASSERT_EQ(GdipSetClipRect(g, 0, 0, 2, 16, CombineModeReplace), Ok);
  ASSERT_EQ(GdipResetWorldTransform(g), Ok);
  ASSERT_EQ(GdipFillRectangle(g, red.b, 0, 0, 15, 15), Ok);
  EXPECT_EQ(canvas.RowHits(5, kWhite), Range(3, 4));
  ASSERT_EQ(GdipResetClip(g), Ok);
  ASSERT_EQ(GdipFillRectangle(g, red.b, 0, 0, 15, 15), Ok);
  EXPECT_EQ(canvas.RowHits(5, kWhite), Range(0, 15));

  // A wide pen reaches into a clip that its line's points stay outside of.
  canvas.Clear(kWhite);
  ASSERT_EQ(GdipSetClipRect(g, 7, 0, 8, 16, CombineModeReplace), Ok);
  Pen wide(0xFF000000, 6);
  ASSERT_EQ(GdipDrawLine(g, wide.p, 5, 2, 5, 12), Ok);
  EXPECT_EQ(canvas.RowHits(6, kWhite), Range(7, 8));
}

TEST_F(GdiplusShapesTest, WorldTransformsComposeInTheirOrder) {
  Brush red(0xFFFF0000);
  {
    // Prepend the rotation after a translation: rotate first, then move.
    Canvas canvas(24, 24, kWhite);
    GpGraphics* g = canvas.Graphics();
    ASSERT_EQ(GdipTranslateWorldTransform(g, 12, 4, MatrixOrderPrepend), Ok);
    ASSERT_EQ(GdipRotateWorldTransform(g, 90, MatrixOrderPrepend), Ok);
    ASSERT_EQ(GdipFillRectangle(g, red.b, 0, 0, 9, 0), Ok);
    // (x, 0) goes to (12, 4 + x): a vertical run down from (12, 4).
    EXPECT_EQ(canvas.ColumnHits(12, kWhite), Range(4, 13));
    EXPECT_EQ(canvas.RowHits(8, kWhite), (std::vector<int32_t>{12}));
  }
  {
    // Append: move first, then rotate about the origin; (x, 0) -> (-4, 12 + x)
    // is off the surface, so shift it back with another appended move.
    Canvas canvas(24, 24, kWhite);
    GpGraphics* g = canvas.Graphics();
    ASSERT_EQ(GdipTranslateWorldTransform(g, 2, 4, MatrixOrderAppend), Ok);
    ASSERT_EQ(GdipRotateWorldTransform(g, 90, MatrixOrderAppend), Ok);
    ASSERT_EQ(GdipTranslateWorldTransform(g, 10, 0, MatrixOrderAppend), Ok);
    ASSERT_EQ(GdipFillRectangle(g, red.b, 0, 0, 0, 5), Ok);
    // (0, y) -> (2, 4 + y) -> (-(4 + y), 2) -> (6 - y, 2): a horizontal run.
    EXPECT_EQ(canvas.RowHits(2, kWhite), Range(1, 6));
  }
  {
    GpMatrix* m = nullptr;
    ASSERT_EQ(GdipCreateMatrix2(2, 0, 0, 1, 3, 1, &m), Ok);
    Canvas canvas(24, 8, kWhite);
    GpGraphics* g = canvas.Graphics();
    ASSERT_EQ(GdipSetWorldTransform(g, m), Ok);
    ASSERT_EQ(GdipFillRectangle(g, red.b, 0, 0, 4, 2), Ok);
    EXPECT_EQ(canvas.RowHits(2, kWhite), Range(3, 11));
    GdipDeleteMatrix(m);
  }
}

TEST_F(GdiplusShapesTest, ArcAnglesAreMeasuredAlongTheRayOnAnEllipse) {
  // On a 40 x 20 ellipse the ray at 45 degrees meets the outline at
  // (20 + 8.94, 10 + 8.94); the parametric angle would give (34.1, 17.1).
  Canvas canvas(48, 24, kWhite);
  Pen pen(0xFF000000, 1);
  ASSERT_EQ(GdipDrawArc(canvas.Graphics(), pen.p, 0, 0, 40, 20, 44, 2), Ok);
  int32_t n = 0;
  double sx = 0, sy = 0;
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 48; ++x)
      if (!(canvas.At(x, y) == kWhite)) {
        sx += x;
        sy += y;
        ++n;
      }
  ASSERT_GT(n, 0);
  EXPECT_NEAR(sx / n, 28.94, 1.0);
  EXPECT_NEAR(sy / n, 18.94, 1.0);

  // A pie of the first quarter covers the lower right of the centre only.
  canvas.Clear(kWhite);
  Brush red(0xFFFF0000);
  ASSERT_EQ(GdipFillPie(canvas.Graphics(), red.b, 0, 0, 40, 20, 0, 90), Ok);
  EXPECT_EQ(canvas.At(25, 14), kRed);
  EXPECT_EQ(canvas.At(15, 14), kWhite);
  EXPECT_EQ(canvas.At(25, 6), kWhite);
  // Negative sweeps go the other way round.
  canvas.Clear(kWhite);
  ASSERT_EQ(GdipFillPie(canvas.Graphics(), red.b, 0, 0, 40, 20, 0, -90), Ok);
  EXPECT_EQ(canvas.At(25, 6), kRed);
  EXPECT_EQ(canvas.At(25, 14), kWhite);
}

TEST_F(GdiplusShapesTest, TheCardinalSplinePassesThroughItsPoints) {
  Canvas canvas(40, 24, kWhite);
  Pen pen(0xFF000000, 1);
  const GpPoint pts[] = {{2, 12}, {10, 3}, {20, 20}, {30, 4}, {37, 12}};
  ASSERT_EQ(GdipDrawCurveI(canvas.Graphics(), pen.p, pts, 5), Ok);
  for (const GpPoint& p : pts) EXPECT_EQ(canvas.At(p.X, p.Y), kBlack) << p.X << "," << p.Y;
  // It bends: the middle of the first chord is not on it.
  EXPECT_EQ(canvas.At(6, 7), kWhite);
}

TEST_F(GdiplusShapesTest, PolygonsFillByTheirFillMode) {
  // A pentagram: the centre is outside with alternate, inside with winding.
  const GpPoint star[] = {{20, 2}, {31, 36}, {2, 14}, {38, 14}, {9, 36}};
  Brush red(0xFFFF0000);
  for (GpFillMode mode : {FillModeAlternate, FillModeWinding}) {
    Canvas canvas(40, 40, kWhite);
    ASSERT_EQ(GdipFillPolygonI(canvas.Graphics(), red.b, star, 5, mode), Ok);
    EXPECT_EQ(canvas.At(20, 20), mode == FillModeWinding ? kRed : kWhite);
    EXPECT_EQ(canvas.At(20, 6), kRed);
  }
}

}  // namespace
