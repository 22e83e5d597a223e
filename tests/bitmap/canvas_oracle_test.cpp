// Anti-aliased shapes, paths, gradients and text compared with the same
// picture written as SVG and rendered by rsvg-convert. The canvas puts
// pixel centres on integers, SVG on halves: the SVG side is moved by half
// a pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitmap/canvas.h"
#include "canvas_fixture.h"
#include "foundation/geometry.h"

namespace {

using namespace bl;
using canvastest::GdiPlusCanvas;
using canvastest::SvgMismatch;
using canvastest::TSurface;

using CanvasOracle = canvastest::CanvasTest;

// At most this share of the pixels may differ by more than 64 in a channel:
// only edge pixels, where two anti-aliasers round coverage apart.
constexpr double kEdgeShare = 0.02;

std::string Shifted(const std::string& Body) { return "<g transform='translate(0.5 0.5)'>" + Body + "</g>"; }

TEST_F(CanvasOracle, ShapesFilledAndOutlined) {
  TSurface s(120, 90);
  auto c = GdiPlusCanvas(s, true);
  c->Pen()->SetColor(0x000080);
  c->Pen()->SetWidth(3);
  c->Brush()->SetColor(0x00C0FF);
  c->Ellipse(10.0f, 10.0f, 71.0f, 51.0f);  // drawn over (10, 10, 60, 40)
  c->Brush()->SetColor(0x40A040);
  c->Rectangle(75, 10, 111, 41);  // (75, 10, 35, 30)
  c->Brush()->SetColor(0xA04040);
  c->Brush()->SetFillMode(blfmFillModeWinding);
  const TPoint star[5] = {{40, 55}, {58, 88}, {20, 66}, {60, 66}, {22, 88}};
  c->Polygon(star);
  const std::string svg = Shifted(
      "<ellipse cx='40' cy='30' rx='30' ry='20' fill='#FFC000' stroke='#800000' stroke-width='3'/>"
      "<rect x='75' y='10' width='35' height='30' fill='#40A040' stroke='#800000' stroke-width='3' "
      "stroke-miterlimit='10'/>"
      "<polygon points='40,55 58,88 20,66 60,66 22,88' fill='#4040A0' fill-rule='nonzero' stroke='#800000' "
      "stroke-width='3' stroke-miterlimit='10'/>");
  EXPECT_LT(SvgMismatch(s, svg, 64), kEdgeShare);
}

TEST_F(CanvasOracle, PathWithCurvesAndArcs) {
  TSurface s(160, 120);
  auto c = GdiPlusCanvas(s, true);
  c->Pen()->SetColor(0x000000);
  c->Pen()->SetWidth(2);
  c->Brush()->SetColor(0x80C0F0);
  // M 10 60 C 30 10 60 10 70 40 Q 90 70 110 40 A 30 15 30 0 1 140 100
  // A 20 20 0 1 0 60 100 L 10 90 Z
  const std::vector<TDPoint> pts = {TDPoint(10, 60), TDPoint(70, 40), TDPoint(110, 40),
                                    TDPoint(140, 100), TDPoint(60, 100), TDPoint(10, 90)};
  std::vector<TBLPointFormat> f(6);
  f[1] = MakePointFormat(blpaBezierCurveTo, false, 30, 10, 60, 10, false, false);
  f[2] = MakePointFormat(blpaQuadraticCurveTo, false, 90, 70, 0, 0, false, false);
  f[3] = MakePointFormat(blpaArcTo, false, 30, 15, 30, 0, false, true);
  f[4] = MakePointFormat(blpaArcTo, false, 20, 20, 0, 0, true, false);
  f[5] = MakePointFormat(blpaLineTo, true, 0, 0, 0, 0, false, false);
  c->DrawLinesPath(pts, f, 6);
  const std::string svg = Shifted(
      "<path d='M 10 60 C 30 10 60 10 70 40 Q 90 70 110 40 A 30 15 30 0 1 140 100 A 20 20 0 1 0 60 100 L 10 90 Z' "
      "fill='#F0C080' stroke='black' stroke-width='2' stroke-miterlimit='10'/>");
  EXPECT_LT(SvgMismatch(s, svg, 64), kEdgeShare);
}

TEST_F(CanvasOracle, AxisAlignedEllipticalArcs) {
  // Flat ellipses: the arc angles must be the interface's ray angles, not
  // the ellipse parameter, or the arcs end off their points.
  struct Case {
    bool Large, Sweep;
  } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (const Case& k : cases) {
    TSurface s(160, 100);
    auto c = GdiPlusCanvas(s, true);
    c->Pen()->SetColor(0x000000);
    c->Pen()->SetWidth(2);
    c->Brush()->SetStyle(vcl::bsClear);
    const std::vector<TDPoint> pts = {TDPoint(40, 60), TDPoint(110, 40)};
    std::vector<TBLPointFormat> f(2);
    f[1] = MakePointFormat(blpaArcTo, false, 45, 20, 0, 0, k.Large, k.Sweep);
    c->DrawLinesPath(pts, f, 2);
    const std::string d = std::string("M 40 60 A 45 20 0 ") + (k.Large ? "1 " : "0 ") + (k.Sweep ? "1 " : "0 ") +
                          "110 40";
    const std::string svg = Shifted("<path d='" + d + "' fill='none' stroke='black' stroke-width='2'/>");
    EXPECT_LT(SvgMismatch(s, svg, 64), 0.01) << d;
  }
}

TEST_F(CanvasOracle, LinearGradientsReflect) {
  TSurface s(120, 40);
  auto c = GdiPlusCanvas(s, false);  // the rectangle's edges exact
  c->Brush()->SetColor(0x0000FF);
  c->Brush()->SetBackColor(0xFF0000);
  c->Brush()->SetBackTransparency(255);
  // The centre direction mirrors the ramp back from the middle.
  c->GradientFillRect(TRect{0, 0, 120, 40}, gpgHorzCenter);
  const std::string svg =
      "<defs><linearGradient id='g' gradientUnits='userSpaceOnUse' x1='0.5' y1='0' x2='60.5' y2='0' "
      "spreadMethod='reflect'><stop offset='0' stop-color='red'/><stop offset='1' stop-color='blue'/>"
      "</linearGradient></defs><rect x='0' y='0' width='120' height='40' fill='url(#g)'/>";
  EXPECT_LT(SvgMismatch(s, svg, 24), 0.01);
}

TEST_F(CanvasOracle, TextInkMatchesTheSameFont) {
  TSurface s(240, 60);
  s.Canvas()->Font()->SetName("Arial");
  s.Canvas()->Font()->SetHeight(-40);
  s.Canvas()->Font()->SetColor(0x000000);
  auto c = GdiPlusCanvas(s, true);
  c->TextOut(10, 5, "Tolvane");
  TRect ink;
  InitBoundsRect(ink);
  for (int32_t y = 0; y < s.Height(); ++y)
    for (int32_t x = 0; x < s.Width(); ++x)
      if ((s.Rgb(x, y) & 0xFF) < 128) ExtendBoundsRect(ink, x, y);
  // The oracle's text at the canvas's ink baseline: the same face and
  // size give the same ink width and height within a pixel or two.
  const std::vector<uint8_t> rgb = canvastest::RenderSvg(
      240, 60,
      "<text x='10' y='" + std::to_string(ink.Bottom + 1) +
          "' font-family='Liberation Sans' font-size='40' fill='black'>Tolvane</text>");
  TRect want;
  InitBoundsRect(want);
  for (int32_t y = 0; y < 60; ++y)
    for (int32_t x = 0; x < 240; ++x)
      if (rgb[(size_t(y) * 240 + x) * 3] < 128) ExtendBoundsRect(want, x, y);
  EXPECT_NEAR(ink.Right - ink.Left, want.Right - want.Left, 3);
  EXPECT_NEAR(ink.Bottom - ink.Top, want.Bottom - want.Top, 2);
  EXPECT_NEAR(ink.Left, want.Left, 2);
}

}  // namespace
