// Pixel probes of the canvas's exact rules on the anti-aliased road:
// rectangle spans, corner sizes, thin ellipses, dashes, hatches, gradients,
// radial and radius arcs, curved lines, path fill order, transforms and
// the fourth byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bitmap/canvas.h"
#include "canvas_fixture.h"
#include "foundation/geometry.h"

namespace {

using namespace bl;
using canvastest::GdiPlusCanvas;
using canvastest::TSurface;

using CanvasPixels = canvastest::CanvasTest;

// Draws small figures through a TBLCanvas onto a white TSurface, then reads single pixels, rows
// and columns back to pin down where ink falls and where it must not. Data runs one way: a test
// sets up pen and brush, makes the draw call, then probes the bitmap the canvas wrote to. Colours
// go in with red in the low byte and are read back with red in the high one, so 0x0000FF returns
// as 0xFF0000. GdiPlusCanvas leaves anti-aliasing off unless asked, which lets probes compare
// exact values. For dashed lines, Runs and Median boil a row down to typical lengths.
constexpr uint32_t kWhite = 0xFFFFFF;

// Lengths of the ink runs and of the gaps between them along a row.
void Runs(const TSurface& s, int32_t y, std::vector<int>& ink, std::vector<int>& gaps) {
  ink.clear();
  gaps.clear();
  int32_t x = 0;
  while (x < s.Width() && s.Rgb(x, y) == kWhite) ++x;
  while (x < s.Width()) {
    const bool on = s.Rgb(x, y) != kWhite;
    int n = 0;
    while (x < s.Width() && (s.Rgb(x, y) != kWhite) == on) ++x, ++n;
    (on ? ink : gaps).push_back(n);
  }
  if (!gaps.empty() && s.Rgb(s.Width() - 1, y) == kWhite) gaps.pop_back();  // the tail after the line
}

// Takes its vector by value, so sorting leaves the caller's order alone. A dash cut short at the
// end of the line moves an average but hardly a median: {5, 5, 3} still gives 5. An even count
// gives the upper of the two middle values, an empty list 0.
int Median(std::vector<int> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(CanvasPixels, FillRectCoversTheIntegerBounds) {
  for (bool aa : {false, true}) {
    TSurface s(20, 20);
    auto c = GdiPlusCanvas(s, aa);
    c->FillRect(TRect{5, 5, 15, 15}, 0x000000);
    // Aliased exactly 5 .. 14; anti-aliased the edge pixels are partly
    // covered, as the interface has them, and nothing spills further.
    for (int32_t i = 5; i <= 14; ++i) {
      EXPECT_NE(s.Rgb(i, 5), kWhite) << aa << " x " << i;
      EXPECT_NE(s.Rgb(5, i), kWhite) << aa << " y " << i;
      EXPECT_NE(s.Rgb(i, 14), kWhite) << aa << " x " << i;
      // Aliased, the whole span 5 .. 14 is pure black. Anti-aliased, only 6 .. 13 may be: the
      // comparison also demands that pixels 5 and 14 are not fully black, so a canvas that ignored
      // the anti-alias flag would fail here.
      EXPECT_EQ(s.Rgb(i, 10) == 0, !aa || (i > 5 && i < 14)) << aa << " x " << i;
      if (!aa) {
        EXPECT_EQ(s.Rgb(i, 5), 0u) << " x " << i;
        EXPECT_EQ(s.Rgb(14, i), 0u) << " y " << i;
      }
    }
    for (int32_t i = 5; i <= 14; ++i) {
      EXPECT_EQ(s.Rgb(i, 4), kWhite) << aa;
      EXPECT_EQ(s.Rgb(i, 15), kWhite) << aa;
      EXPECT_EQ(s.Rgb(4, i), kWhite) << aa;
      EXPECT_EQ(s.Rgb(15, i), kWhite) << aa;
    }
  }
  // Corners given in any order.
  TSurface s(12, 12);
  // The canvas is a temporary that ends with this statement, before the rows are read. The swapped
  // corners mean the span 0 .. 10 with the far edge left out, so ten pixels are inked and two of
  // the twelve stay white.
  GdiPlusCanvas(s)->FillRect(TRect{10, 10, 0, 0}, 0x000000);
  EXPECT_EQ(s.Row(0), "##########..");
  EXPECT_EQ(s.Column(9), "##########..");
}

TEST_F(CanvasPixels, RoundRectCornerOfTwentyDrawsTheLaterCornersAsTwentyOne) {
  // Hands back the surface alone. It lives on the heap, so it stays valid for the canvas until
  // that is destroyed on leaving the lambda. The clear pen keeps an outline from hiding small
  // differences in the corner curves.
  auto draw = [](int32_t corner) {
    auto s = std::make_unique<TSurface>(64, 64);
    auto c = GdiPlusCanvas(*s);
    c->Pen()->SetStyle(vcl::psClear);
    c->Pen()->SetWidth(0);
    c->Brush()->SetColor(0x000000);
    c->RoundRect(0, 0, 60, 60, corner, corner);
    return s;
  };
  const auto s20 = draw(20), s21 = draw(21), s19 = draw(19);
  // With 20 the three later corners are the 21 ones, exactly.
  int differ21 = 0, differ19 = 0;
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      // Leaves out the top-left quarter, whose corner is not among the three that must match the
      // 21 shape.
      if (x < 30 && y < 30) continue;
      differ21 += s20->Rgb(x, y) != s21->Rgb(x, y);
      differ19 += s20->Rgb(x, y) != s19->Rgb(x, y);
    }
  EXPECT_EQ(differ21, 0);
  // Guards the equality above: if a corner one unit smaller gave the same pixels, matching 21
  // would prove nothing.
  EXPECT_GT(differ19, 0);
  // The shape stays within 0 .. 59.
  EXPECT_EQ(s20->InkInRow(60), 0);
  EXPECT_NE(s20->Rgb(30, 59), kWhite);
  EXPECT_EQ(s20->Rgb(30, 60), kWhite);
}

TEST_F(CanvasPixels, ThinEllipseStaysVisibleWithAWidePen) {
  TSurface s(24, 40);
  auto c = GdiPlusCanvas(s);
  c->Brush()->SetStyle(vcl::bsClear);
  c->Pen()->SetColor(0x000000);
  c->Pen()->SetWidth(4);
  // Left and right are both 10, so the box has no width of its own. The expected columns are 10
  // less and plus half the pen width of 4, which gives 8 and 12.
  c->Ellipse(10.0f, 10.0f, 10.0f, 30.0f);
  // Adjusted to x 8 .. 12: ink on both of those columns, none far off.
  EXPECT_NE(s.Column(8).find('#'), std::string::npos);
  EXPECT_NE(s.Column(12).find('#'), std::string::npos);
  // A pen of 4 centred on 8 and on 12 reaches from about 6 to 14. The probes begin at 4 and 17 and
  // leave the columns between as slack for rounding.
  for (int32_t x : {0, 1, 2, 3, 4, 17, 18, 19, 20, 23}) EXPECT_EQ(s.Column(x).find('#'), std::string::npos) << x;
}

// On and Off are the expected pixel lengths, and both grow in step with the pen: psUserStyle is 10
// on and 5 off at width 1, 20 and 10 at width 2.
TEST_F(CanvasPixels, DashesScaleWithThePenWidth) {
  struct Case {
    vcl::TPenStyle Style;
    float Width;
    int On, Off;
  } cases[] = {
      {vcl::psDash, 1, 5, 5},
      {vcl::psDash, 2, 10, 10},
      {vcl::psUserStyle, 1, 10, 5},
      {vcl::psUserStyle, 2, 20, 10},
  };
  for (const Case& k : cases) {
    TSurface s(200, 12);
    auto c = GdiPlusCanvas(s);
    c->Pen()->SetColor(0x000000);
    c->Pen()->SetWidth(k.Width);
    c->Pen()->SetStyle(k.Style);
    c->DrawLine(0, 5, 200, 5);
    std::vector<int> ink, gaps;
    Runs(s, 5, ink, gaps);
    // Stops the test when there are too few dashes for a median to mean much. The longest pattern
    // repeats every 30 pixels, so a line of 200 still holds more than five dashes.
    ASSERT_GE(ink.size(), 5u) << int(k.Style) << " " << k.Width << " " << s.Row(5);
    EXPECT_NEAR(Median(ink), k.On, 1) << s.Row(5);
    EXPECT_NEAR(Median(gaps), k.Off, 1) << s.Row(5);
  }
  // Solid and clear pens.
  TSurface s(50, 12);
  auto c = GdiPlusCanvas(s);
  c->Pen()->SetColor(0x000000);
  c->DrawLine(0, 5, 50, 5);
  EXPECT_EQ(s.InkInRow(5), 50);
  c->Pen()->SetStyle(vcl::psClear);
  c->DrawLine(0, 8, 50, 8);
  EXPECT_EQ(s.InkInRow(8), 0);
  c->Pen()->SetStyle(vcl::psSolid);
  // Transparency counts as opacity here: 0 draws nothing and 255 is solid. The style is set back
  // to solid first, so the missing ink can only come from this value. Each line has its own row,
  // because the ink in row 5 would spoil a count of zero.
  c->Pen()->SetTransparency(0);
  c->DrawLine(0, 9, 50, 9);
  EXPECT_EQ(s.InkInRow(9), 0);
}

TEST_F(CanvasPixels, HatchesWithTheirBackColour) {
  const vcl::TBrushStyle styles[] = {vcl::bsHorizontal, vcl::bsVertical, vcl::bsFDiagonal,
                                     vcl::bsBDiagonal,  vcl::bsCross,    vcl::bsDiagCross};
  for (vcl::TBrushStyle style : styles) {
    // Runs each hatch with its gaps fully clear, then fully opaque. The same gaps must show as the
    // surface's white in the first pass and as the black back colour in the second.
    for (uint8_t backAlpha : {uint8_t(0), uint8_t(255)}) {
      TSurface s(32, 32);
      auto c = GdiPlusCanvas(s);
      c->Brush()->SetStyle(style);
      c->Brush()->SetColor(0x0000FF);
      c->Brush()->SetBackColor(0x000000);
      c->Brush()->SetBackTransparency(backAlpha);
      c->FillRect(TRect{0, 0, 32, 32});
      int red = 0, black = 0, white = 0;
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const uint32_t p = s.Rgb(x, y);
          red += p == 0xFF0000;
          black += p == 0;
          white += p == kWhite;
        }
      // Bounds instead of exact counts, so the test does not depend on the spacing of the pattern.
      // Of 1024 pixels the lines must take more than 32 but fewer than 512, and the gaps more than
      // half.
      EXPECT_GT(red, 32) << int(style);
      EXPECT_LT(red, 32 * 32 / 2) << int(style);
      if (backAlpha == 0) {
        // The gaps let the white through.
        EXPECT_EQ(black, 0) << int(style);
        EXPECT_GT(white, 32 * 32 / 2) << int(style);
      } else {
        EXPECT_EQ(white, 0) << int(style);
        EXPECT_GT(black, 32 * 32 / 2) << int(style);
      }
      if (style == vcl::bsHorizontal) {
        for (int32_t y = 0; y < 32; ++y) {
          // A horizontal hatch may not change along a row, so a row with ink must have the same
          // colour at both ends.
          EXPECT_TRUE(s.InkInRow(y) == 0 || s.Rgb(0, y) == s.Rgb(31, y)) << y;
        }
        EXPECT_EQ(s.Rgb(3, 0), s.Rgb(17, 0));
      }
      if (style == vcl::bsVertical) {
        EXPECT_EQ(s.Column(0), s.Column(16));
      }
    }
  }
}

TEST_F(CanvasPixels, GradientFills) {
  TSurface s(40, 10);
  auto c = GdiPlusCanvas(s);
  // These settings serve as markers: the gradient calls must paint with their own colours and full
  // opacity in spite of the cross hatch and the 77, and then put the values back for the checks at
  // the end.
  c->Brush()->SetColor(0x00FF00);
  c->Brush()->SetStyle(vcl::bsDiagCross);
  c->Brush()->SetTransparency(77);
  // No direction: solid in the first colour.
  c->GradientFillRect(TRect{0, 0, 40, 5}, 0x0000FF, 0xFF0000, gpgNone);
  for (int32_t x = 0; x < 40; ++x) EXPECT_EQ(s.Rgb(x, 2), 0xFF0000u) << x;
  // Horizontal: red at the left turning blue to the right.
  c->GradientFillRect(TRect{0, 5, 40, 10}, 0x0000FF, 0xFF0000, gpgHorizontal);
  const uint32_t left = s.Rgb(0, 7), right = s.Rgb(38, 7), mid = s.Rgb(20, 7);
  EXPECT_GT(left >> 16, 0xE0u);
  EXPECT_LT(left & 0xFF, 0x20u);
  EXPECT_GT(right & 0xFF, 0xE0u);
  EXPECT_GT((mid >> 16) & 0xFF, 0x40u);
  EXPECT_GT(mid & 0xFF, 0x40u);
  // Every brush setting is back.
  EXPECT_EQ(c->Brush()->Color(), 0x00FF00u);
  EXPECT_EQ(c->Brush()->Style(), vcl::bsDiagCross);
  EXPECT_EQ(c->Brush()->Transparency(), 77);
  // The test never sets this point, so the default value is what must come back after the
  // horizontal ramp.
  EXPECT_EQ(c->Brush()->GradPoint2(), (TBLGPPointF{}));
}

TEST_F(CanvasPixels, RadialArcAndPieRunCounterClockwise) {
  TSurface s(41, 41);
  auto c = GdiPlusCanvas(s);
  c->Pen()->SetColor(0x000000);
  c->Brush()->SetColor(0x0000FF);
  // From the radial to the right round to the one straight up.
  c->Pie(0, 0, 40, 40, 40, 20, 20, 0);
  // The centre is (20, 20) and the radials point right and straight up. The four probes lie 8
  // pixels off the centre both ways, about 11 away and so well within the radius of 20; only the
  // quarter that holds the pie may be coloured.
  EXPECT_EQ(s.Rgb(28, 12), 0xFF0000u);  // inside the top-right quarter
  EXPECT_EQ(s.Rgb(12, 28), kWhite);
  EXPECT_EQ(s.Rgb(12, 12), kWhite);
  EXPECT_EQ(s.Rgb(28, 28), kWhite);
  TSurface a(50, 50);
  auto ca = GdiPlusCanvas(a);
  ca->Pen()->SetColor(0x000000);
  // Same ellipse with the two radial points swapped, so the counter-clockwise way now leads from
  // the top through left and bottom to the right. The empty box checked below starts at x 26 and
  // stops at y 15 to keep clear of the arc's two ends.
  ca->Arc(0, 0, 40, 40, 20, 0, 40, 20);  // the other three quarters
  EXPECT_NE(a.Column(20).find('#', 38), std::string::npos) << a.Column(20);
  EXPECT_EQ(a.Row(20).find('#'), 0u) << a.Row(20);
  int topRight = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 26; x < 41; ++x) topRight += a.Rgb(x, y) != kWhite;
  EXPECT_EQ(topRight, 0);
}

TEST_F(CanvasPixels, RadiusArcAndCurvedLineBulgeToTheirSide) {
  // The sign of Radius and Invert each flip the side, so changing both gives the first side again.
  struct Case {
    double Radius;
    bool Invert;
    bool Up;
  } cases[] = {{20, false, true}, {20, true, false}, {-20, false, false}, {-20, true, true}};
  for (const Case& k : cases) {
    TSurface s(61, 61);
    auto c = GdiPlusCanvas(s);
    c->Pen()->SetColor(0x000000);
    c->Pen()->SetWidth(2);
    // The ends are 40 apart, exactly the diameter, so the arc is a half circle whose top or bottom
    // crosses column 30 near y 10 or y 50. The limits 15 and 45 tell those apart with room for the
    // pen.
    c->Arc(10.0, 30.0, 50.0, 30.0, k.Radius, k.Invert);
    EXPECT_EQ(s.Column(30).find('#') < 15, k.Up) << k.Radius << k.Invert << s.Column(30);
    EXPECT_EQ(s.Column(30).rfind('#') > 45, !k.Up) << k.Radius << k.Invert << s.Column(30);
  }
  TSurface far(61, 61);
  auto cf = GdiPlusCanvas(far);
  // No circle of diameter 20 passes through points 60 apart, and coinciding points give no chord
  // to bulge from. Both calls must leave the surface blank.
  cf->Arc(0.0, 30.0, 60.0, 30.0, 10.0, false);  // farther apart than the diameter
  cf->Arc(5.0, 5.0, 5.0, 5.0, 10.0, false);    // no direction
  for (int32_t y = 0; y < 61; ++y) EXPECT_EQ(far.InkInRow(y), 0);
  for (double curve : {15.0, -15.0}) {
    TSurface s(81, 61);
    auto c = GdiPlusCanvas(s);
    c->Pen()->SetColor(0x000000);
    c->Pen()->SetWidth(2);
    TRect plim;
    InitBoundsRect(plim);
    c->DrawCurvedLine(10, 30, 70, 30, curve, plim, false);
    const std::string col = s.Column(40);
    const size_t ink = col.find('#');
    ASSERT_NE(ink, std::string::npos) << curve;
    // A positive curve bulges upwards: 15 puts the crest at y 15 and -15 at y 45. The extra 1
    // allows for the pen of width 2 reaching above the crest. plim must report the same crest as
    // its top or its bottom.
    EXPECT_NEAR(double(ink), 30 - curve - (curve > 0 ? 1 : 0), 2) << curve << col;
    EXPECT_NEAR(plim.Left, 10, 1);
    EXPECT_NEAR(plim.Right, 70, 1);
    EXPECT_NEAR(curve > 0 ? plim.Top : plim.Bottom, 30 - curve, 1);
  }
}

TEST_F(CanvasPixels, LinesPathFillsFirstThenOutlines) {
  const std::vector<TDPoint> square = {TDPoint(10, 10), TDPoint(30, 10), TDPoint(30, 30), TDPoint(10, 30)};
  std::vector<TBLPointFormat> fmt(4);
  // Entry i tells how point i is reached from the one before it, so entry 0 keeps its defaults.
  // ClosePath on the last entry adds the side back to the first point.
  for (int i = 1; i < 4; ++i) fmt[i].Action = blpaLineTo;
  fmt[3].ClosePath = true;
  for (int form = 0; form < 2; ++form) {
    TSurface s(40, 40);
    auto c = GdiPlusCanvas(s);
    c->Pen()->SetColor(0x0000FF);
    c->Pen()->SetWidth(6);
    c->Brush()->SetColor(0xFF0000);
    if (form == 0)
      c->DrawLinesPath(square, true);
    else
      c->DrawLinesPath(square, fmt, 4);
    // The inner half of the outline is on top of the fill.
    EXPECT_EQ(s.Rgb(12, 20), 0xFF0000u) << form;
    // The pen of 6 is centred on the edge at 10 and covers about 7 .. 13. Pixel 12 belongs to both
    // fill and outline, so it would turn blue if the fill came last; 8 is in the outer half, 20 is
    // fill alone and 5 is outside.
    EXPECT_EQ(s.Rgb(20, 12), 0xFF0000u) << form;
    EXPECT_EQ(s.Rgb(8, 20), 0xFF0000u) << form;
    EXPECT_EQ(s.Rgb(20, 20), 0x0000FFu) << form;
    EXPECT_EQ(s.Rgb(5, 20), kWhite) << form;
  }
}

TEST_F(CanvasPixels, PathActions) {
  // An arc of radius 0 is a straight line to its end point.
  TSurface s(60, 20);
  auto c = GdiPlusCanvas(s);
  c->Pen()->SetColor(0x000000);
  c->Brush()->SetStyle(vcl::bsClear);
  const std::vector<TDPoint> pts = {TDPoint(2, 10), TDPoint(50, 10)};
  std::vector<TBLPointFormat> fmt(2);
  fmt[1].Action = blpaArcTo;
  // For an arc CurveX1 and CurveY1 are the two radii. One of them being 0 is enough to make the
  // line straight, even with 8 in the other; the rows four pixels above and below must stay clean.
  fmt[1].CurveX1 = 0;
  fmt[1].CurveY1 = 8;
  fmt[1].ArcSweepCW = true;
  c->DrawLinesPath(pts, fmt, 2);
  // Both end points are inked, so x 2 .. 50 makes 49 pixels.
  EXPECT_EQ(s.Row(10).substr(2, 49), std::string(49, '#'));
  EXPECT_EQ(s.InkInRow(6), 0);
  EXPECT_EQ(s.InkInRow(14), 0);
  // The quadratic through its own control point's line is that line.
  TSurface q(30, 10);
  auto cq = GdiPlusCanvas(q);
  cq->Pen()->SetColor(0x000000);
  std::vector<TBLPointFormat> qf(2);
  qf[1].Action = blpaQuadraticCurveTo;
  qf[1].CurveX1 = 10;
  qf[1].CurveY1 = 5;
  cq->DrawLinesPath(std::vector<TDPoint>{TDPoint(0, 5), TDPoint(20, 5)}, qf, 2);
  EXPECT_EQ(q.Row(5).substr(0, 21), std::string(21, '#'));
  EXPECT_EQ(q.InkInRow(3) + q.InkInRow(7), 0);
  // Counts past the arrays are cut to them.
  cq->DrawLinesPath(std::vector<TDPoint>{TDPoint(0, 8), TDPoint(20, 8)}, qf, 1000);
}

TEST_F(CanvasPixels, RotatedArcIsDrawnTurned) {
  // A flat ellipse arc turned by 90 degrees: its ink runs tall, not wide.
  auto inkBox = [](double rotation) {
    TSurface s(100, 100);
    auto c = GdiPlusCanvas(s);
    c->Pen()->SetColor(0x000000);
    c->Brush()->SetStyle(vcl::bsClear);
    std::vector<TBLPointFormat> f(3);
    // The full ellipse takes two arcs, since a single arc that ends where it starts does not fix
    // an ellipse. Both use the same sweep, and as the second runs back from p1 to p0 it covers the
    // opposite half.
    f[1].Action = f[2].Action = blpaArcTo;
    for (int i = 1; i < 3; ++i) {
      f[i].CurveX1 = 40;
      f[i].CurveY1 = 10;
      f[i].CurveX2 = rotation;
    }
    // Two half arcs between opposite ends of the turned major axis.
    const double a = rotation * 3.14159265358979323846 / 180;
    // Both points lie 40 from the centre (50, 50) along the turned major axis: (10, 50) and (90,
    // 50) at 0 degrees, (50, 10) and (50, 90) at 90.
    const TDPoint p0(50 - 40 * std::cos(a), 50 - 40 * std::sin(a)), p1(50 + 40 * std::cos(a), 50 + 40 * std::sin(a));
    c->DrawLinesPath(std::vector<TDPoint>{p0, p1, p0}, f, 3);
    TRect r;
    InitBoundsRect(r);
    for (int32_t y = 0; y < 100; ++y)
      for (int32_t x = 0; x < 100; ++x)
        if (s.Rgb(x, y) != kWhite) ExtendBoundsRect(r, x, y);
    return r;
  };
  const TRect flat = inkBox(0), tall = inkBox(90), slanted = inkBox(45);
  EXPECT_NEAR(flat.Right - flat.Left, 80, 2);
  EXPECT_NEAR(flat.Bottom - flat.Top, 20, 2);
  EXPECT_NEAR(tall.Right - tall.Left, 20, 2);
  EXPECT_NEAR(tall.Bottom - tall.Top, 80, 2);
  // At 45 degrees the box is square, sqrt((40^2 + 10^2) / 2) * 2 wide.
  EXPECT_NEAR(slanted.Right - slanted.Left, 58, 3);
  EXPECT_NEAR(slanted.Bottom - slanted.Top, 58, 3);
}

TEST_F(CanvasPixels, TranslateMovesTheInterfaceTransformOnly) {
  TSurface s(20, 20);
  auto c = GdiPlusCanvas(s);
  c->Translate(5.6, 3);
  gdi::POINT org;
  // The device context's own origin must not move, so drawing that goes straight to its handle is
  // not shifted by Translate.
  ASSERT_TRUE(gdi::GetViewportOrgEx(s.Canvas()->Handle(), &org));
  EXPECT_EQ(org.x, 0);
  EXPECT_EQ(org.y, 0);
  // The shifts add up with their fractions: 5.6 - 0.6 is 5, so the 2 x 2 square lands exactly on x
  // 5 .. 6 and y 3 .. 4.
  c->Translate(-0.6, 0);
  c->FillRect(TRect{0, 0, 2, 2}, 0x000000);
  EXPECT_EQ(s.Rgb(5, 3), 0u);
  EXPECT_EQ(s.Rgb(6, 4), 0u);
  EXPECT_EQ(s.Rgb(0, 0), kWhite);
  c->ResetTransform();
  c->FillRect(TRect{0, 0, 2, 2}, 0x000000);
  EXPECT_EQ(s.Rgb(0, 0), 0u);
}

TEST_F(CanvasPixels, FourthByteKeptApartOrComposed) {
  // Without the bitmap: opaque RGB, the fourth byte left as it was.
  TSurface rgb(10, 10, 0x12FFFFFF);
  {
    // The inner block ends the canvas before the bitmap is read.
    TBLCanvas c(rgb.Canvas(), true, true, nullptr);
    c.FillRect(TRect{0, 0, 5, 10}, 0x0000FF);
  }
  EXPECT_EQ(rgb.Px(2, 2), 0x12FF0000u);
  EXPECT_EQ(rgb.Px(8, 2), 0x12FFFFFFu);
  // With it: straight alpha composed, untouched pixels as they were.
  TSurface argb(10, 10, 0x00000000);
  {
    TBLCanvas c(argb.Canvas(), true, true, &argb.Bitmap());
    c.Brush()->SetTransparency(128);
    c.FillRect(TRect{0, 0, 5, 10}, 0x0000FF);
  }
  // Red at alpha 128 over a fully clear pixel keeps its full 0xFF. Premultiplied storage would
  // have about half of that in the red byte.
  EXPECT_EQ(argb.Alpha(2, 2), 128);
  EXPECT_EQ(argb.Rgb(2, 2), 0xFF0000u);
  EXPECT_EQ(argb.Px(8, 2), 0u);
}

TEST_F(CanvasPixels, RectangleExChoosesItsParts) {
  TSurface s(30, 30);
  auto c = GdiPlusCanvas(s);
  // A colour of clNone switches its part off, whatever width or opacity comes with it. The three
  // calls try neither part, fill alone and outline alone.
  c->RectangleEx(2, 2, 12, 12, vcl::clNone, 3, 255, vcl::clNone, 255);
  EXPECT_EQ(s.InkInRow(5), 0);
  c->RectangleEx(2, 2, 12, 12, vcl::clNone, 3, 255, 0x0000FF, 255);
  EXPECT_EQ(s.Rgb(2, 2), 0xFF0000u);
  EXPECT_EQ(s.Rgb(7, 7), 0xFF0000u);
  c->RectangleEx(15, 15, 28, 28, 0x000000, 1, 255, vcl::clNone, 255);
  EXPECT_EQ(s.Rgb(15, 20), 0u);
  EXPECT_EQ(s.Rgb(21, 21), kWhite);
}

TEST_F(CanvasPixels, ImagesAndMatrices) {
  TSurface src(4, 3, 0xFF00FF00);
  TSurface s(20, 20);
  auto c = GdiPlusCanvas(s);
  // A width and height of 0 mean the image's own size. 4 x 3 pixels at (2, 2) end at (5, 4), so
  // (6, 2) is the first column outside.
  EXPECT_TRUE(c->DrawImage(&src.Bitmap(), 2, 2, 0, 0));
  EXPECT_EQ(s.Rgb(2, 2), 0x00FF00u);
  EXPECT_EQ(s.Rgb(5, 4), 0x00FF00u);
  EXPECT_EQ(s.Rgb(6, 2), kWhite);
  EXPECT_TRUE(c->DrawImage(&src.Bitmap(), 10, 10, 8, 6));
  EXPECT_EQ(s.Rgb(17, 15), 0x00FF00u);
  EXPECT_FALSE(c->DrawImage(std::string("/nonexistent/x.png"), 0, 0, 0, 0));
  gdiplus::GpMatrix* m = c->CreateMatrix(1, 0, 0, 1, 0, 10);
  ASSERT_NE(m, nullptr);
  c->MatrixTransform(m);
  // The matrix is released before the fill, so the canvas must have taken over its values by then.
  // It is the identity with a shift of 10 down, which moves the square from (0, 0) to (0, 10).
  c->DeleteMatrix(m);
  c->FillRect(TRect{0, 0, 2, 2}, 0x000000);
  EXPECT_EQ(s.Rgb(0, 10), 0u);
  EXPECT_EQ(s.Rgb(0, 0), kWhite);
}

}  // namespace
