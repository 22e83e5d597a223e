// The canvas's pure rules (colours, gradient points, ellipse bounds, curved
// lines, path bounds) and its road through the run-time canvas.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "bitmap/canvas.h"
#include "canvas_fixture.h"
#include "foundation/geometry.h"
#include "tests/support/exceptions.h"

namespace {

using namespace bl;
using canvastest::CanvasTest;
using canvastest::TSurface;
using testsupport::MessageOf;

// Checks the canvas's free functions against worked tables of inputs and results, then drives
// TBLCanvas on small test surfaces along the path that works without GDI+. The CanvasRules tests
// need no surface: they call a function and compare its return value or its output parameters. The
// CanvasVclRoad tests build a TSurface, put a TBLCanvas on its run-time canvas and read back
// pixels, pen and brush state, or the message of an exception through MessageOf. The surface is
// declared before the canvas, so it is destroyed after it.
constexpr double kPi = 3.14159265358979323846;

// A TColor keeps red in its low byte, while the result is packed as alpha, red, green, blue, so
// the three colour bytes swap ends. For 0x123456 with alpha 128 the bytes 12 34 56 become 56 34 12
// behind 0x80, giving 0x80563412. clNone ignores the alpha it is given and comes out as
// transparent white.
TEST(CanvasRules, ColorToARGB) {
  struct Case {
    TColor Color;
    uint8_t Alpha;
    uint32_t Expected;
  } cases[] = {
      {vcl::clNone, 255, 0x00FFFFFF},   {vcl::clNone, 0, 0x00FFFFFF},  {0x0000FF, 255, 0xFFFF0000},
      {0x123456, 128, 0x80563412},      {0xFF0000, 0, 0x000000FF},     {vcl::clWhite, 7, 0x07FFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorToARGB(c.Color, c.Alpha), c.Expected) << std::hex << c.Color;
  // A system colour resolves before packing: never its index bits.
  EXPECT_EQ(ColorToARGB(vcl::clWindow, 255) >> 24, 0xFFu);
  EXPECT_NE(ColorToARGB(vcl::clWindow, 255) & 0xFFFFFF, uint32_t(vcl::clWindow) & 0xFFFFFF);
}

TEST(CanvasRules, LineStyleCodesAndCaps) {
  const vcl::TPenStyle styles[] = {vcl::psSolid,     vcl::psDash,      vcl::psDot,       vcl::psDashDot,
                                   vcl::psDashDotDot, vcl::psAlternate, vcl::psUserStyle, vcl::psSolid};
  // Code 7 lies past the last known style and -1 before the first; both fall back to psSolid.
  for (int32_t code = 0; code < 8; ++code) EXPECT_EQ(LineStyleToPenStyle(code), styles[code]) << code;
  EXPECT_EQ(LineStyleToPenStyle(-1), vcl::psSolid);
  const int32_t caps[] = {0, 1, 2, 3, 0x10, 0x11, 0x12, 0x13, 0x14, 0xFF, 0xF0};
  // The table is indexed by the enum's ordinal and the loop runs up to and including
  // bllcAnchorMask, so a cap added to the enum needs its entry here at the same position, or the
  // loop reads past the array.
  for (int i = 0; i <= bllcAnchorMask; ++i)
    EXPECT_EQ(LineCapToGdiplus(static_cast<TBLCanvasPenLineCap>(i)), caps[i]) << i;
}

TEST(CanvasRules, PointConversionsRoundTrip) {
  // These values are exact in a float, which is why the round trip can be compared with plain
  // equality. A value such as 0.1 would come back changed.
  const std::vector<TDPoint> d = {TDPoint(1.5, -2.25), TDPoint(1e6, 3)};
  const std::vector<TBLGPPointF> g = DPointsToGPPoints(d);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], (TBLGPPointF{1.5f, -2.25f}));
  EXPECT_EQ(GPPointsToDPoints(g), d);
}

TEST(CanvasRules, GradientPointsTable) {
  // L 10, T 20, R 110, B 60: W 100, H 40, CX 60, CY 40, kx 175, ky 70.
  const TRect r{10, 20, 110, 60};
  // The one-sided kinds stretch the line to 1.75 times the side and keep the opposite edge fixed:
  // gpgLeft starts at 110 - 175 = -65, gpgRight ends at 10 + 175 = 185, gpgTop starts at 60 - 70 =
  // -10 and gpgBottom ends at 20 + 70 = 90. The centre kinds stop at CX or CY.
  struct Case {
    TBLGDIPlusGradient Dir;
    float X1, Y1, X2, Y2;
  } cases[] = {
      {gpgNone, 10, 20, 110, 20},        {gpgHorizontal, 10, 20, 110, 20}, {gpgVertical, 10, 20, 10, 60},
      {gpgHorzCenter, 10, 20, 60, 20},   {gpgVertCenter, 10, 20, 10, 40},  {gpgDiagonal, 10, 20, 110, 60},
      {gpgDiagonal2, 110, 20, 10, 60},   {gpgDiagCenter, 10, 20, 60, 40},  {gpgDiagCenter2, 110, 20, 60, 40},
      {gpgLeft, -65, 20, 110, 20},       {gpgRight, 10, 20, 185, 20},      {gpgTop, 10, -10, 10, 60},
      {gpgBottom, 10, 20, 10, 90},       {gpgTopLeft, -65, -10, 110, 60},  {gpgTopRight, 185, -10, 10, 60},
      {gpgBottomLeft, 110, 20, -65, 90}, {gpgBottomRight, 10, 20, 185, 90},
  };
  for (const Case& c : cases) {
    TBLGPPointF p1, p2;
    GradientPoints(c.Dir, r, p1, p2);
    EXPECT_EQ(p1, (TBLGPPointF{c.X1, c.Y1})) << int(c.Dir);
    EXPECT_EQ(p2, (TBLGPPointF{c.X2, c.Y2})) << int(c.Dir);
  }
  // kx = Round(1.75 W) halves to even: W 2 gives 3.5 -> 4, W 6 gives 10.5 -> 10.
  TBLGPPointF p1, p2;
  GradientPoints(gpgRight, TRect{0, 0, 2, 2}, p1, p2);
  EXPECT_EQ(p2.X, 4);
  // Width 6 is the case that tells the rounding rules apart: rounding halves upwards would give
  // 11, whereas 3.5 becomes 4 either way.
  GradientPoints(gpgRight, TRect{0, 0, 6, 2}, p1, p2);
  EXPECT_EQ(p2.X, 10);
}

TEST(CanvasRules, EllipseBoundsAdjustment) {
  struct Case {
    float L, T, R, B, Pen;
    float EL, ET, ER, EB;
  } cases[] = {
      // A zero-wide box and a pen of 4: h = 2, drawn over x 8 .. 12.
      {10, 10, 10, 30, 4, 8, 10, 12, 30},
      // A pen of 1 keeps the bounds, even a zero width.
      {10, 10, 10, 30, 1, 10, 10, 10, 30},
      // Wide boxes keep their bounds.
      {0, 0, 40, 30, 6, 0, 0, 40, 30},
      // A thin box around its top edge.
      {5, 5, 40, 7, 6, 5, 2, 40, 8},
  };
  // In the last row h is 3 and the box only 2 high, so the height becomes 5 - 3 = 2 to 5 + 3 = 8,
  // measured from the top edge alone; the old bottom of 7 plays no part and the width stays.
  for (const Case& c : cases) {
    // AdjustEllipseBounds changes its arguments in place, so it works on copies of the table row.
    float l = c.L, t = c.T, r = c.R, b = c.B;
    AdjustEllipseBounds(l, t, r, b, c.Pen);
    EXPECT_EQ(l, c.EL);
    EXPECT_EQ(t, c.ET);
    EXPECT_EQ(r, c.ER);
    EXPECT_EQ(b, c.EB);
  }
}

TEST(CanvasRules, CurvedLineArcRule) {
  double start = 0, radius = 0, sweep = 0;
  // Sagitta equal to half the chord: a half circle over the chord, bulging
  // up (left of a rightward chord) for a positive curve.
  ASSERT_TRUE(CurvedLineArc(0, 0, 10, 0, 5, start, radius, sweep));
  EXPECT_NEAR(radius, 5, 1e-9);
  EXPECT_NEAR(start, 180, 1e-9);
  EXPECT_NEAR(sweep, -180, 1e-9);
  // The middle of the arc lies Curve pixels off the chord on the asked side.
  for (double curve : {2.0, -2.0, 12.0}) {
    // By the chord and sagitta, the radius is (25 + 4) / 4 = 7.25 for a curve of 2 and (25 + 144)
    // / 24, about 7.04, for 12. The latter exceeds half the chord, so its arc is longer than a
    // half circle.
    ASSERT_TRUE(CurvedLineArc(0, 0, 10, 0, curve, start, radius, sweep));
    // Angles count counter-clockwise while y grows downwards, hence the negated angle. The arc
    // starts at (0, 0), so the centre lies one radius away in the direction opposite to start.
    const double cx = 0 + std::cos(-(start - 180) * kPi / 180) * radius;
    const double cy = 0 + std::sin(-(start - 180) * kPi / 180) * radius;
    const double mid = (start + sweep / 2) * kPi / 180;
    EXPECT_NEAR(cx + std::cos(-mid) * radius, 5, 1e-9) << curve;
    EXPECT_NEAR(cy + std::sin(-mid) * radius, -curve, 1e-9) << curve;
    const double end = (start + sweep) * kPi / 180;
    EXPECT_NEAR(cx + std::cos(-end) * radius, 10, 1e-9) << curve;
    EXPECT_NEAR(cy + std::sin(-end) * radius, 0, 1e-9) << curve;
  }
  // No circle can be derived from a flat curve, from two equal end points or from NaN, so the
  // function reports false.
  EXPECT_FALSE(CurvedLineArc(0, 0, 10, 0, 0, start, radius, sweep));
  EXPECT_FALSE(CurvedLineArc(3, 3, 3, 3, 5, start, radius, sweep));
  EXPECT_FALSE(CurvedLineArc(0, 0, 10, 0, NAN, start, radius, sweep));
}

TEST(CanvasRules, LinesPathBounds) {
  // A quadratic from (0, 0) to (20, 0) around (10, 30) counts its cubic
  // control points (6.67, 20) and (13.33, 20), not the quadratic's own.
  const std::vector<TDPoint> pts = {TDPoint(0, 0), TDPoint(20, 0)};
  std::vector<TBLPointFormat> fmt(2);
  // An entry describes the segment that ends at the point of the same index, so entry 0 keeps its
  // defaults.
  fmt[1].Action = blpaQuadraticCurveTo;
  fmt[1].CurveX1 = 10;
  fmt[1].CurveY1 = 30;
  const TDRect q = GetLinesPathBounds(pts, fmt, 2);
  EXPECT_DOUBLE_EQ(q.Left, 0);
  EXPECT_DOUBLE_EQ(q.Right, 20);
  // The curve itself only reaches y = 15, halfway to its control point at 30. The bounds are
  // therefore those of the control points, and may be larger than the drawn line.
  EXPECT_NEAR(q.Bottom, 20, 1e-9);
  // A half circle arc of radius 10 from (0, 0) to (20, 0): the box of its
  // circle.
  fmt[1] = TBLPointFormat{};
  // For an arc the same two fields carry the radii instead of a control point.
  fmt[1].Action = blpaArcTo;
  fmt[1].CurveX1 = fmt[1].CurveY1 = 10;
  const TDRect a = GetLinesPathBounds(pts, fmt, 2);
  EXPECT_NEAR(a.Top, -10, 1e-9);
  EXPECT_NEAR(a.Bottom, 10, 1e-9);
  // Markers stay out, a count past the arrays is cut to them.
  const std::vector<TDPoint> withMarker = {TDPoint(1, 1), TDPoint(BLPathMarker, BLPathMarker), TDPoint(5, 7)};
  std::vector<TBLPointFormat> lines(3);
  lines[2].Action = blpaLineTo;
  const TDRect m = GetLinesPathBounds(withMarker, lines, 99);
  EXPECT_EQ(m, TDRect(1, 1, 5, 7));
  EXPECT_EQ(MessageOf([&] { GetLinesPathBounds({}, {}, 0); }), "Invalid Path");
  // The count decides, not the arrays: zero is refused even though both hold two entries.
  EXPECT_EQ(MessageOf([&] { GetLinesPathBounds(pts, fmt, 0); }), "Invalid Path");
}

TEST(CanvasRules, TextStylingResetAndAssign) {
  TBLCanvasTextStyling a, b;
  int calls = 0;
  // Only b gets a handler. It still fires on the Reset below, after a, which has none, was
  // assigned to b, so Assign leaves the target's handler in place.
  b.OnSizeChange = [&](TBLCanvasTextStyling*) { ++calls; };
  a.SetBorderWidth(3);
  a.BorderColor = 0x00FF00;
  a.FillGradient = gpgVertical;
  a.FillTransparency2 = 9;
  b.Assign(a);
  EXPECT_EQ(b.BorderWidth(), 3);
  EXPECT_EQ(b.BorderColor, 0x00FF00u);
  EXPECT_EQ(b.FillGradient, gpgVertical);
  EXPECT_EQ(b.FillTransparency2, 9);
  EXPECT_EQ(calls, 1);
  b.Assign(a);  // the same width again: no size change
  EXPECT_EQ(calls, 1);
  // Going from width 3 back to 0 is a real change, which accounts for the second call.
  b.Reset();
  EXPECT_EQ(b.BorderWidth(), 0);
  EXPECT_EQ(b.BorderColor, 0u);
  EXPECT_EQ(b.FillColor2, 255u);
  EXPECT_EQ(b.FillGradient, gpgNone);
  EXPECT_EQ(b.FillTransparency2, 255);
  EXPECT_EQ(calls, 2);
}

// ---- The road through the run-time canvas

using CanvasVclRoad = CanvasTest;

TEST_F(CanvasVclRoad, OperationsThatNeedTheInterfaceSaySo) {
  TSurface s(20, 20);
  TBLCanvas c(s.Canvas(), true, false);
  EXPECT_FALSE(c.UseGDIPlus());
  EXPECT_EQ(c.Graphics(), nullptr);
  const std::vector<TDPoint> pts = {TDPoint(0, 0), TDPoint(5, 5)};
  const std::vector<TBLPointFormat> fmt(2);
  // The null matrices and the missing image file yield the same message as the rest, so the GDI+
  // check has to come before a method looks at its arguments.
  const std::function<void()> calls[] = {
      [&] { c.DrawCurvedLine(0, 0, 10, 10, 3); },
      [&] { c.Pie(0, 0, 10, 10, 0.0, 90.0); },
      [&] { c.Arc(0.0, 0.0, 10.0, 0.0, 8.0, false); },
      [&] { c.CreateMatrix(1, 0, 0, 1, 0, 0); },
      [&] { c.MatrixTransform(nullptr); },
      [&] { c.DeleteMatrix(nullptr); },
      [&] { c.Rotate(30); },
      [&] { c.ResetTransform(); },
      [&] { c.DrawImage(std::string("/nonexistent.png"), 0, 0, 0, 0); },
      [&] { c.DrawImage(&s.Bitmap(), 0, 0, 0, 0); },
      [&] { c.DrawLinesPath(pts, true); },
      [&] { c.DrawLinesPath(pts, fmt, 2); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(MessageOf(calls[i]), "Method requires GDI+") << i;
  // Bounds alone need no drawing.
  TRect plim;
  InitBoundsRect(plim);
  // A radius of 5 over a chord of 10 is a half circle around (5, 0). The result spans y -5 to 5,
  // the box of the full circle, although the arc lies on one side.
  c.Arc(0.0, 0.0, 10.0, 0.0, 5.0, false, plim, true);
  EXPECT_EQ(plim, (TRect{0, -5, 10, 5}));
}

TEST_F(CanvasVclRoad, SettingOffChoosesTheRunTimeCanvas) {
  // The global setting outweighs the constructor's flags: both are true below, yet UseGDIPlus is
  // false.
  BLGlobalSettings()->SetUseGDIPlus(false);
  TSurface s(12, 12);
  TBLCanvas c(s.Canvas(), true, true);
  EXPECT_FALSE(c.UseGDIPlus());
  EXPECT_EQ(c.Pen()->GHandle(), nullptr);
  EXPECT_EQ(c.Brush()->GHandle(), nullptr);
  c.FillRect(TRect{2, 2, 6, 6}, 0x0000FF);
  // The TColor 0x0000FF is red, which Rgb reports as 0xFF0000. The right and bottom edges are
  // exclusive, so (5, 5) is filled and (6, 6) is not.
  EXPECT_EQ(s.Rgb(2, 2), 0xFF0000u);
  EXPECT_EQ(s.Rgb(5, 5), 0xFF0000u);
  EXPECT_EQ(s.Rgb(6, 6), 0xFFFFFFu);
  EXPECT_EQ(MessageOf([&] { c.Rotate(1); }), "Method requires GDI+");
}

TEST_F(CanvasVclRoad, PointCountsMustMatch) {
  TSurface s(12, 12);
  TBLCanvas c(s.Canvas(), false, false);
  const TPoint pts[3] = {{1, 1}, {9, 1}, {5, 9}};
  // The count must equal the array's length of 3. Unlike GetLinesPathBounds, which cuts a count
  // that is too large, these calls refuse both smaller and larger ones.
  EXPECT_EQ(MessageOf([&] { c.Polygon(pts, 2); }), "Invalid polygon array");
  EXPECT_EQ(MessageOf([&] { c.Polygon(pts, 4); }), "Invalid polygon array");
  EXPECT_EQ(MessageOf([&] { c.Polyline(pts, 2); }), "Invalid polyline array");
  EXPECT_EQ(MessageOf([&] { c.Polyline(pts, -1); }), "Invalid polyline array");
  c.Brush()->SetColor(0x00FF00);
  c.Polygon(pts, 3);
  EXPECT_EQ(s.Rgb(5, 4), 0x00FF00u);
}

TEST_F(CanvasVclRoad, PenAndBrushMirrorTheRunTimeOnes) {
  TSurface s(4, 4);
  vcl::TCanvas* vc = s.Canvas();
  vc->Pen()->SetColor(0x123456);
  vc->Pen()->SetWidth(3);
  vc->Brush()->SetStyle(vcl::bsCross);
  TBLCanvas c(vc, false, false);
  EXPECT_EQ(c.Pen()->Color(), 0x123456u);
  EXPECT_EQ(c.Pen()->Width(), 3.0f);
  EXPECT_EQ(c.Brush()->Style(), vcl::bsCross);
  // The run-time pen has whole widths, and the fraction is cut off, not rounded: 5.9 becomes 5.
  c.Pen()->SetWidth(5.9f);
  EXPECT_EQ(vc->Pen()->Width(), 5);
  c.Pen()->SetStyle(vcl::psDot);
  EXPECT_EQ(vc->Pen()->Style(), vcl::psDot);
  c.Brush()->SetColor(0x0000FF);
  EXPECT_EQ(vc->Brush()->Color(), 0x0000FFu);
  // Writing the colour must leave the hatch style as it was.
  EXPECT_EQ(vc->Brush()->Style(), vcl::bsCross);
}

TEST_F(CanvasVclRoad, TranslateMovesTheViewportOnly) {
  TSurface s(20, 20);
  TBLCanvas c(s.Canvas(), false, false);
  // Offsets are cut towards zero. 3.7 would become 4 if rounded, and -2.2 would become -3 if
  // rounded down.
  c.Translate(3.7, -2.2);
  gdi::POINT org;
  ASSERT_TRUE(gdi::GetViewportOrgEx(s.Canvas()->Handle(), &org));
  EXPECT_EQ(org.x, 3);
  EXPECT_EQ(org.y, -2);
  c.Brush()->SetColor(0x000000);
  c.Pen()->SetColor(0x000000);
  c.Rectangle(0, 4, 3, 7);
  // Rgb reads bitmap positions, which the viewport does not move: the corner drawn at (0, 4) lands
  // at (0 + 3, 4 - 2).
  EXPECT_EQ(s.Rgb(3, 2), 0u);
  EXPECT_EQ(s.Rgb(0, 4), 0xFFFFFFu);
}

TEST_F(CanvasVclRoad, MarkerRunsDrawSeparately) {
  TSurface s(30, 12);
  TBLCanvas c(s.Canvas(), false, false);
  c.Brush()->SetColor(0x000000);
  c.Pen()->SetColor(0x000000);
  // A point with the marker in both coordinates ends one run and starts the next; here the runs
  // span x 1 to 9 and 15 to 25.
  const double m = BLPathMarker;
  const std::vector<TDPoint> pts = {TDPoint(1, 1),  TDPoint(9, 1),  TDPoint(9, 9),  TDPoint(1, 9), TDPoint(m, m),
                                    TDPoint(15, 1), TDPoint(25, 1), TDPoint(25, 9), TDPoint(15, 9)};
  c.PolygonD(pts);
  EXPECT_EQ(s.Rgb(5, 5), 0u);
  EXPECT_EQ(s.Rgb(20, 5), 0u);
  // Nothing joins the two runs.
  EXPECT_EQ(s.Rgb(12, 5), 0xFFFFFFu);
  EXPECT_EQ(s.Rgb(12, 1), 0xFFFFFFu);
}

TEST_F(CanvasVclRoad, PieIsFilledAndArcIsNot) {
  for (bool pie : {true, false}) {
    TSurface s(41, 41);
    TBLCanvas c(s.Canvas(), false, false);
    c.Pen()->SetColor(0x000000);
    c.Brush()->SetColor(0x0000FF);
    if (pie)
      c.Pie(0, 0, 40, 40, 40, 20, 20, 0);
    else
      c.Arc(0, 0, 40, 40, 40, 20, 20, 0);
    // The sector runs counter-clockwise from (40, 20) to (20, 0), the upper right quarter around
    // (20, 20). (28, 12) lies inside it and (12, 28) in the opposite quarter, which stays white
    // for both shapes.
    EXPECT_EQ(s.Rgb(28, 12), pie ? 0xFF0000u : 0xFFFFFFu) << pie;
    EXPECT_EQ(s.Rgb(12, 28), 0xFFFFFFu) << pie;
  }
}

TEST_F(CanvasVclRoad, NoCanvasOrNoSectionIsNoGraphics) {
  vcl::TBitmap empty;  // no section selected yet
  EXPECT_EQ(MessageOf([&] { TBLCanvas c(empty.Canvas(), true, true); }), "Error creating GDI+ object (#21001)");
  // A null canvas fails even with the last flag false, which in the tests above gives a canvas
  // without GDI+.
  EXPECT_EQ(MessageOf([&] { TBLCanvas c(nullptr, true, false); }), "Error creating GDI+ object (#21001)");
}

}  // namespace
