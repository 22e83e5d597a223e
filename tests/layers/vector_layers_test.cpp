// The vector layer kinds: what they draw (pixels where expected), how the
// merge sees them, their geometry, the clamps of their properties and the
// slot of their SVG forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "layers/layers.h"

namespace {

using bl::TDPoint;
using bl::TBLBitmap;
using namespace layers;

constexpr bl::TColor kRed = 0x0000FF;   // TColor is $00BBGGRR
constexpr bl::TColor kBlue = 0xFF0000;
constexpr bl::TColor kYellow = 0x00FFFF;

// The zero defaults make Px{} a fully transparent pixel, which At returns for points outside the
// image.
struct Px {
  int r = 0, g = 0, b = 0, a = 0;
};

// The merged colour of bitmap point (X, Y) of a rasterised layer, or a
// fully transparent pixel outside it.
Px At(const TBLImageLayer& L, int X, int Y) {
  // X and Y are in the coordinates the layer is placed in; subtracting the image's position turns
  // them into bitmap coordinates. The image may start left of or above the layer's own rectangle,
  // for example when it is rotated.
  const int x = X - L.PosX(), y = Y - L.PosY();
  const TBLBitmap& b = L.Bitmap();
  if (x < 0 || y < 0 || x >= b.Width() || y >= b.Height()) return Px{};
  // The pixel getters are not const; the bitmap is only read here.
  auto& bmp = const_cast<TBLBitmap&>(b);
  const bl::TRGB c = bmp.GetPixels_bl24RGB(x, y);
  // An image without an alpha channel counts as opaque throughout.
  return Px{c.r, c.g, c.b, bmp.HasAlphaChannel(false) ? bmp.GetAlpha(x, y) : 255};
}

// Between this limit and the one in Clear lies a gap: an antialiased edge pixel with alpha 21 to
// 199 passes neither test, so probes must stand clear of edges.
bool Inked(const Px& P) { return P.a >= 200; }
bool Clear(const Px& P) { return P.a <= 20; }
// Needs ink as well as colour, since the colour stored in a transparent pixel says nothing. Each
// channel may differ by 16, which leaves room for antialiasing.
bool Near(const Px& P, bl::TColor C) {
  const int r = static_cast<int>(C & 0xFF), g = static_cast<int>((C >> 8) & 0xFF);
  const int b = static_cast<int>((C >> 16) & 0xFF);
  return Inked(P) && std::abs(P.r - r) <= 16 && std::abs(P.g - g) <= 16 && std::abs(P.b - b) <= 16;
}

// A point of a case: where, and what must be found there.
enum TExpect { Ink, NoInk, Colour };
// Color is looked at only when Expect is Colour, so the other probes leave it out.
struct Probe {
  int X, Y;
  TExpect Expect;
  bl::TColor Color = 0;
};

// Make builds the layer when the test runs, not when the table is filled, so each test gets a
// fresh one.
struct RasterCase {
  std::string Name;
  std::function<std::unique_ptr<TBLLayer>()> Make;
  std::vector<Probe> Probes;
};

// GoogleTest calls this to print a parameter; without it the output would be a dump of the
// struct's bytes.
void PrintTo(const RasterCase& C, std::ostream* Os) { *Os << C.Name; }

// The box is fixed at x 10 to 50 and y 20 to 40, with its centre at (30, 30); the probes in the
// table rely on these numbers.
std::unique_ptr<TBLLayer> Shape(bl::TBLShape Kind, double Rotate, bl::TColor Fill, bl::TColor Border, int BorderW) {
  auto s = std::make_unique<TBLShapeLayer>();
  s->SetPosX(10);
  s->SetPosY(20);
  s->SetWidth(40);
  s->SetHeight(20);
  s->SetShape(Kind);
  s->SetRotate(Rotate);
  s->SetFillColor(Fill);
  s->SetBorderColor(Border);
  s->SetBorderWidth(BorderW);
  return s;
}

std::unique_ptr<TBLLayer> Line(TDPoint A, TDPoint B, int Width, bl::TBLLineEndShape Start, bl::TBLLineEndShape End) {
  auto l = std::make_unique<TBLLineLayer>();
  l->SetPoints(A, B);
  l->SetLineWidth(Width);
  l->SetLineColor(kRed);
  l->SetStartShape(Start);
  l->SetEndShape(End);
  // The probes expect this colour inside closed end shapes, so blue there and red on the strokes
  // tell fill and outline apart.
  l->SetLabelFillColor(kBlue);
  return l;
}

std::unique_ptr<TBLLayer> Polyline(bool Closed, bl::TColor Fill, double Rotate) {
  auto p = std::make_unique<TBLPolylineLayer>();
  // A right triangle whose bounding box runs from (10, 10) to (50, 30), so a rotation turns about
  // (30, 20).
  p->SetPoints({{10, 10}, {50, 10}, {50, 30}});
  p->SetPolylineClosed(Closed);
  p->SetFillColor(Fill);
  p->SetBorderColor(kRed);
  p->SetBorderWidth(2);
  p->SetRotate(Rotate);
  return p;
}

const std::vector<RasterCase>& RasterCases() {
  // Probes follow from the shapes' geometry. The 40 x 20 box after a quarter turn covers x 20 to
  // 40 and y 10 to 50, so (30, 45) is inside and (45, 30) outside. The triangle's long side is at
  // y = 27 for x = 44, so (44, 15) is inside; at x = 20 it is at y = 15, so (20, 25) is outside.
  static const std::vector<RasterCase> cases = {
      {"FilledRectangle", [] { return Shape(bl::blsRectangle, 0, kBlue, vcl::clNone, 0); },
       {{30, 30, Colour, kBlue}, {11, 21, Colour, kBlue}, {48, 38, Colour, kBlue}, {8, 30, NoInk}, {30, 42, NoInk}}},
      {"EllipseLeavesCorners", [] { return Shape(bl::blsEllipse, 0, kBlue, vcl::clNone, 0); },
       {{30, 30, Colour, kBlue}, {11, 21, NoInk}, {48, 38, NoInk}}},
      {"BorderOnlyRectangle", [] { return Shape(bl::blsRectangle, 0, vcl::clNone, kRed, 3); },
       {{30, 30, NoInk}, {30, 20, Colour, kRed}, {10, 30, Colour, kRed}}},
      {"RotatedQuarterTurnStandsUpright", [] { return Shape(bl::blsRectangle, 90, kBlue, vcl::clNone, 0); },
       {{30, 30, Colour, kBlue}, {30, 45, Colour, kBlue}, {45, 30, NoInk}, {12, 30, NoInk}}},
      {"PlainLine", [] { return Line({10, 30}, {60, 30}, 3, bl::blesNone, bl::blesNone); },
       {{35, 30, Colour, kRed}, {35, 36, NoInk}, {5, 30, NoInk}}},
      {"LineArrowFilledWithLabelFill", [] { return Line({10, 30}, {70, 30}, 1, bl::blesNone, bl::blesArrow); },
       // S = 9: the head's base runs across x = 61, 4.5 each side.
       {{65, 31, Colour, kBlue}, {62, 33, Ink}, {62, 38, NoInk}}},
      {"LineOpenArrowHasNoFill", [] { return Line({10, 30}, {70, 30}, 2, bl::blesNone, bl::blesArrow2); },
       // S = 12: the wings run from (58, 24) and (58, 36) to the tip.
       {{60, 32, NoInk}, {62, 34, Colour, kRed}, {62, 26, Colour, kRed}}},
      {"LineStartCircle", [] { return Line({20, 30}, {70, 30}, 2, bl::blesCircle, bl::blesNone); },
       // S = 12: radius 6 around the start.
       {{20, 24, Colour, kRed}, {20, 27, Colour, kBlue}, {20, 38, NoInk}}},
      {"OpenPolylineNoFill", [] { return Polyline(false, vcl::clNone, 0); },
       {{30, 10, Colour, kRed}, {50, 20, Colour, kRed}, {45, 15, NoInk}}},
      {"ClosedPolylineFilled", [] { return Polyline(true, kBlue, 0); },
       {{44, 15, Colour, kBlue}, {20, 25, NoInk}}},
      {"RotatedPolylineTurnsAboutCentre", [] { return Polyline(false, vcl::clNone, 180); },
       // Half a turn about (30, 20): the top edge y = 10 becomes y = 30.
       {{30, 30, Colour, kRed}, {30, 10, NoInk}}},
  };
  return cases;
}

class RasterizeTest : public ::testing::TestWithParam<RasterCase> {};

// One rasterised image serves all probes of a case. Its absence ends the test, as every probe
// reads from it.
TEST_P(RasterizeTest, DrawsWhereExpected) {
  const RasterCase& c = GetParam();
  std::unique_ptr<TBLLayer> layer = c.Make();
  std::unique_ptr<TBLImageLayer> image = layer->RasterizeToImageLayer();
  ASSERT_NE(image, nullptr);
  for (const Probe& p : c.Probes) {
    const Px px = At(*image, p.X, p.Y);
    // Adds the point and the colour found there to a failure message; the checks below would
    // otherwise report only true or false.
    SCOPED_TRACE("at " + std::to_string(p.X) + "," + std::to_string(p.Y) + " rgba " + std::to_string(px.r) + "," +
                 std::to_string(px.g) + "," + std::to_string(px.b) + "," + std::to_string(px.a));
    switch (p.Expect) {
      case Ink: EXPECT_TRUE(Inked(px)); break;
      case NoInk: EXPECT_TRUE(Clear(px)); break;
      case Colour: EXPECT_TRUE(Near(px, p.Color)); break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RasterizeTest, ::testing::ValuesIn(RasterCases()),
                         [](const auto& Info) { return Info.param.Name; });

// Counts the pixels of a rasterised layer with alpha of at least 200 in
// the bitmap rectangle [X1, X2) x [Y1, Y2).
int InkIn(const TBLImageLayer& L, int X1, int Y1, int X2, int Y2) {
  // Points beyond the bitmap count as no ink, because At returns a transparent pixel for them. The
  // rectangle may therefore be larger than the image.
  int n = 0;
  for (int y = Y1; y < Y2; ++y)
    for (int x = X1; x < X2; ++x) n += Inked(At(L, x, y)) ? 1 : 0;
  return n;
}

TEST(VectorLayers, TextDrawsInItsBoxOverItsFill) {
  TBLTextLayer t;
  t.SetPosX(5);
  t.SetPosY(5);
  t.SetWidth(120);
  t.SetHeight(40);
  t.SetText("HHHH");
  t.Font().SetName("Liberation Sans");
  t.Font().SetHeight(-20);
  t.Font().SetColor(kRed);
  t.SetFillColor(kYellow);
  auto image = t.RasterizeToImageLayer();
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(Near(At(*image, 120, 40), kYellow));  // the fill, away from the glyphs
  int red = 0;
  // Walks exactly the layer's box, 120 x 40 from (5, 5).
  for (int y = 5; y < 45; ++y)
    for (int x = 5; x < 125; ++x) red += Near(At(*image, x, y), kRed) ? 1 : 0;
  // A low floor rather than an exact count, since the number of solid red pixels depends on how
  // the glyphs are rendered.
  EXPECT_GT(red, 40);
  // Neither fill nor text may spill out of the box, which starts at 5.
  EXPECT_TRUE(Clear(At(*image, 2, 2)));
}

TEST(VectorLayers, TextLayoutPlacesTheBlock) {
  // The ink's rows for top, centre and bottom placement in a tall box.
  auto inkRows = [](bl::TBLLayout Layout) {
    TBLTextLayer t;
    t.SetWidth(100);
    t.SetHeight(100);
    t.SetText("H");
    t.Font().SetName("Liberation Sans");
    t.Font().SetHeight(-16);
    t.SetLayout(Layout);
    auto image = t.RasterizeToImageLayer();
    // -1 stands for a box without any ink.
    int first = -1, last = -1;
    for (int y = 0; y < 100; ++y)
      if (InkIn(*image, 0, y, 100, y + 1) > 0) {
        if (first < 0) first = y;
        last = y;
      }
    return std::pair<int, int>(first, last);
  };
  const auto top = inkRows(bl::bllTop), centre = inkRows(bl::bllCenter), bottom = inkRows(bl::bllBottom);
  // Needed before the next check: with no ink at all, top.second would be -1 and would pass as
  // less than 30. The checks on centre.first and bottom.first fail on -1 by themselves.
  ASSERT_GE(top.first, 0);
  EXPECT_LT(top.second, 30);
  EXPECT_GT(centre.first, 30);
  EXPECT_LT(centre.second, 70);
  EXPECT_GT(bottom.first, 70);
}

TEST(VectorLayers, TextTurnsWithItsAngle) {
  // The ink's box: wide for upright text, tall for a quarter turn.
  auto inkBox = [](double Rotate) {
    TBLTextLayer t;
    t.SetPosX(50);
    t.SetPosY(50);
    t.SetWidth(140);
    t.SetHeight(30);
    t.SetText("HHHHHH");
    t.Font().SetName("Liberation Sans");
    t.Font().SetHeight(-20);
    t.SetRotate(Rotate);
    auto image = t.RasterizeToImageLayer();
    // The minima start above and the maxima below any scanned coordinate, so the first inked pixel
    // sets all four.
    int l = 1000, r = -1, top = 1000, b = -1;
    for (int y = 0; y < 250; ++y)
      for (int x = 0; x < 250; ++x)
        if (image && Inked(At(*image, x, y))) {
          l = std::min(l, x);
          r = std::max(r, x);
          top = std::min(top, y);
          b = std::max(b, y);
        }
    return std::pair<int, int>(r - l, b - top);
  };
  const auto upright = inkBox(0), turned = inkBox(90);
  EXPECT_GT(upright.first, 2 * upright.second);
  EXPECT_GT(turned.second, 2 * turned.first);
  // Turning must not change the length of the text: the turned height has to match the upright
  // width, give or take 3 pixels for edges drawn differently.
  EXPECT_NEAR(turned.second, upright.first, 3);
}

TEST(VectorLayers, TextAngleSnapsToTheNearestQuarterTurn) {
  TBLTextLayer t;
  // With formatting on, the angle goes to the nearest multiple of 90, so 44 gives 0 and 46 gives
  // 90; the halfway value 135 goes up to 180. With it off, -80 is kept as it is.
  const struct {
    double Rotate;
    bool Formatting;
    double Angle;
  } cases[] = {{-80, true, -90}, {-80, false, -80}, {44, true, 0}, {46, true, 90}, {135, true, 180}, {30, true, 0}};
  for (const auto& c : cases) {
    t.SetRotate(c.Rotate);
    t.SetEnableFormatting(c.Formatting);
    EXPECT_EQ(t.TextAngle(), c.Angle) << c.Rotate;
  }
}

TEST(VectorLayers, SizeToTextFitsTheTextAndMargin) {
  TBLTextLayer t;
  t.SetText("Wide text here");
  t.Font().SetName("Liberation Sans");
  t.Font().SetHeight(-20);
  t.SizeToText();
  // Taken before there is a border, as the base for the growth measured below.
  const int w0 = t.Width(), h0 = t.Height();
  EXPECT_GT(w0, 80);
  EXPECT_GE(h0, 20);
  // Under twice the font size, so the text was laid out on one line.
  EXPECT_LT(h0, 40);
  t.SetBorderColor(vcl::clBlack);
  t.SetBorderWidth(2);
  EXPECT_EQ(t.Margin(), 5);
  t.SizeToText();
  // The margin of 5 is added on both sides, hence 10 more in width and in height.
  EXPECT_EQ(t.Width(), w0 + 10);
  EXPECT_EQ(t.Height(), h0 + 10);
}

TEST(VectorLayers, AngleMeasuresAndLabels) {
  TBLAngleLayer a;
  // The middle point is the vertex; the other two end the legs. These legs run right and down from
  // (20, 20), a right angle.
  a.SetAnglePoints({{60, 20}, {20, 20}, {20, 60}});
  a.SetLineColor(kRed);
  a.SetLineWidth(2);
  EXPECT_NEAR(a.SweepAngle(), 90, 1e-9);
  // The default label is the number followed by a degree sign in UTF-8.
  EXPECT_EQ(a.CurrentLabelText(), "90\xC2\xB0");
  // %s is replaced by the bare number, without the degree sign of the default label.
  a.SetLabelText("angle %s");
  a.SetLabelDecimalPlaces(2);
  // The leg to (60, 40) falls 20 over a run of 40: atan(0.5) = 26.565 degrees, rounded to 26.57 by
  // the two decimal places.
  a.SetAnglePoints({{60, 20}, {20, 20}, {60, 40}});
  EXPECT_EQ(a.CurrentLabelText(), "angle 26.57");
  // The label sits inside the angle, off the vertex.
  const bl::TPoint tp = a.TextPosition();
  EXPECT_GT(tp.X, 20);
  EXPECT_GT(tp.Y, 20);
  auto image = a.RasterizeToImageLayer();
  ASSERT_NE(image, nullptr);
  // (40, 20) is the middle of its leg, away from the vertex and the ends; (40, 30) is the middle
  // of the other one.
  EXPECT_TRUE(Near(At(*image, 40, 20), kRed));   // leg to point 0
  EXPECT_TRUE(Near(At(*image, 40, 30), kRed));   // leg to point 2
  EXPECT_GT(InkIn(*image, tp.X, tp.Y, tp.X + 200, tp.Y + 100), 20);  // the label's glyphs
  // Fewer than three points draw nothing and measure 0.
  a.SetAnglePoints({{0, 0}, {10, 10}});
  EXPECT_EQ(a.SweepAngle(), 0);
  EXPECT_EQ(a.RasterizeToImageLayer(), nullptr);
}

TEST(VectorLayers, LineLabelBoxAndRuler) {
  TBLLineLayer l;
  l.SetPoints({10, 50}, {110, 50});
  EXPECT_EQ(l.LabelRect(), bl::TRect{});  // no text, no box
  l.SetLabelText("Hi");
  l.LabelFont().SetName("Liberation Sans");
  l.LabelFont().SetHeight(-14);
  const bl::TRect r = l.LabelRect();
  // Centred on the middle (60, 50), relative to the layer's corner (10, 50).
  EXPECT_NEAR((r.Left + r.Right) / 2.0, 50, 1);
  // The box is centred on the line itself, so its top is negative and reaches above the layer's
  // corner.
  EXPECT_NEAR((r.Top + r.Bottom) / 2.0, 0, 1);
  auto image = l.RasterizeToImageLayer();
  ASSERT_NE(image, nullptr);
  // White box with a black border around the text.
  EXPECT_TRUE(Near(At(*image, 10 + r.Left + 2, 50 + r.Top + 2), vcl::clWhite));
  EXPECT_TRUE(Near(At(*image, 10 + r.Left, 50 + (r.Top + r.Bottom) / 2), vcl::clBlack));
  // Above the line: the box lies wholly above y = 50, the text level.
  l.SetLabelPosition(bl::bllpAbove);
  // y = 0 is the line in these coordinates, so a negative bottom means the box does not touch it;
  // Below is the mirror image, with a positive top.
  EXPECT_LT(l.LabelRect().Bottom, 0);
  EXPECT_EQ(l.LabelAngle(), 0);
  l.SetLabelPosition(bl::bllpBelow);
  EXPECT_GT(l.LabelRect().Top, 0);
  l.SetLabelPosition(bl::bllpHide);
  EXPECT_EQ(l.LabelRect(), bl::TRect{});
  // Along a line drawn leftwards the Auto forms keep the text upright.
  l.SetPoints({110, 50}, {10, 50});
  l.SetLabelPosition(bl::bllpAbove);
  // 180 and -180 are the same turn, so either sign is accepted.
  EXPECT_EQ(std::abs(l.LabelAngle()), 180);
  l.SetLabelPosition(bl::bllpAutoAbove);
  EXPECT_EQ(l.LabelAngle(), 0);
  // The line now runs from right to left and yet its rotation is 0, not 180: Rotate gives the
  // slope regardless of direction here.
  EXPECT_EQ(l.Rotate(), 0);
  l.SetPoints({10, 10}, {110, 110});
  // Angles count counter-clockwise while y grows downwards, so a line falling to the right is
  // negative.
  EXPECT_NEAR(l.Rotate(), -45, 1e-9);
  // The ruler shows the length.
  l.SetRulerMode(blrmLabel);
  // The length is sqrt(100 * 100 + 100 * 100) = 141.42.
  EXPECT_NEAR(l.RulerValue(), 141.42, 0.01);
  // In this mode the measured length takes the place of the text "Hi" set earlier.
  EXPECT_EQ(l.CurrentLabelText(), TBLLineLayer::FormatRulerValue(l.RulerValue()));
  EXPECT_NE(l.CurrentLabelText().find("141"), std::string::npos);
}

TEST(VectorLayers, EndShapePointsAreRelativeToTheLayer) {
  TBLLineLayer l;
  // Drawn from right to left, so the layer's corner (20, 40) is the end point and the start lies
  // at (80, 0) relative to it.
  l.SetPoints({100, 40}, {20, 40});
  l.SetLineWidth(2);  // S = 12
  l.SetEndShape(bl::blesArrow);
  l.SetStartShape(bl::blesDot);
  const auto end = l.EndShapePoints();
  ASSERT_EQ(end.size(), 3u);
  // Tip on the end point (20, 40) = (0, 0) in the layer; base 12 back.
  EXPECT_EQ(end[1], TDPoint(0, 0));
  // The line arrives from the right, so the arrow's base lies at positive x, 12 from the tip, with
  // its two corners 12 apart.
  EXPECT_DOUBLE_EQ(end[0].X, 12);
  EXPECT_DOUBLE_EQ(std::abs(end[0].Y - end[2].Y), 12);
  const auto start = l.StartShapePoints();
  ASSERT_EQ(start.size(), 4u);  // the dot's box: radius S / 4 about (80, 0)
  // With S = 12 the radius is 3, so the box reaches from 80 - 3 = 77 to 80 + 3 = 83 on the line's
  // level.
  EXPECT_EQ(start[0], TDPoint(77, 0));
  EXPECT_EQ(start[2], TDPoint(83, 0));
  l.SetEndShape(bl::blesNone);
  EXPECT_TRUE(l.EndShapePoints().empty());
}

TEST(VectorLayers, PointsFollowTheLayersRectangle) {
  TBLLineLayer l;
  // The fraction in 10.5 tests rounding: the rectangle takes whole pixels from 10 to 30, while the
  // point itself keeps its half.
  l.SetPoints({10.5, 20}, {30, 60});
  EXPECT_EQ(l.PosX(), 10);
  EXPECT_EQ(l.PosY(), 20);
  EXPECT_EQ(l.Width(), 20);
  EXPECT_EQ(l.Height(), 40);
  EXPECT_EQ(l.StartPoint(), TDPoint(10.5, 20));  // exact while unchanged
  l.SetPosX(110);
  // Moving the rectangle by 100 moves the point by 100 and keeps the half pixel.
  EXPECT_EQ(l.StartPoint(), TDPoint(110.5, 20));
  l.SetWidth(40);
  // Doubling the width from 20 to 40 scales distances from the left edge: the end was 20 in, is
  // now 40 in, and 110 + 40 = 150. Its y is untouched.
  EXPECT_EQ(l.EndPoint(), TDPoint(150, 60));

  TBLPolylineLayer p;
  p.SetPoints({{0, 0}, {10, 0}});
  // At least 3 x 3.
  EXPECT_EQ(p.Width(), 10);
  EXPECT_EQ(p.Height(), 3);
  p.SetPoints({{0, 0}, {20, 10}});
  // The rectangle is now twice as wide as the points need, while its height still fits: scales 2
  // and 1.
  p.SetWidth(40);
  p.SetAspectRatioLocked(true);
  // The smaller scale (1) for both, centred in the wider rectangle.
  const auto pts = p.Points();
  // At scale 1 the shape is 20 wide inside 40, which leaves 10 free on each side.
  EXPECT_EQ(pts[0], TDPoint(10, 0));
  EXPECT_EQ(pts[1], TDPoint(30, 10));
  p.SetAspectRatioLocked(false);
  // Unlocking gives the stretched shape again, so the lock affects how points are read out and
  // does not overwrite them.
  EXPECT_EQ(p.Points()[1], TDPoint(40, 10));
}

TEST(VectorLayers, FixRotationFoldsTheTurnIntoThePoints) {
  TBLPolylineLayer p;
  p.SetPoints({{0, 0}, {20, 0}, {20, 10}});
  p.SetRotate(90);  // counter-clockwise about (10, 5)
  p.FixRotation();
  EXPECT_EQ(p.Rotate(), 0);
  const auto pts = p.Points();
  ASSERT_EQ(pts.size(), 3u);
  // With y downwards, a counter-clockwise quarter turn takes an offset (dx, dy) from the centre to
  // (dy, -dx). The first point is (-10, -5) from (10, 5), which becomes (-5, 10), hence (5, 15).
  EXPECT_NEAR(pts[0].X, 5, 1e-9);
  EXPECT_NEAR(pts[0].Y, 15, 1e-9);
  EXPECT_NEAR(pts[1].X, 5, 1e-9);
  EXPECT_NEAR(pts[1].Y, -5, 1e-9);
  EXPECT_NEAR(pts[2].X, 15, 1e-9);
  // The rectangle is fitted anew around the turned points: x 5 to 15 and y -5 to 15, so the 20 x
  // 10 box now stands upright.
  EXPECT_EQ(p.Width(), 10);
  EXPECT_EQ(p.Height(), 20);
}

TEST(VectorLayers, TurnedPointsLeaveTheLayerAlone) {
  TBLPolylineLayer p;
  // One format for each point; SetPoints drops formats whose number does not match.
  bl::TBLPointFormatArray f(2);
  f[1].Action = bl::blpaBezierCurveTo;
  f[1].CurveX1 = 0;
  f[1].CurveY1 = 10;
  f[1].CurveX2 = 20;
  f[1].CurveY2 = 10;
  p.SetPoints({{0, 0}, {20, 0}}, f);  // 20 x 3, centre (10, 1.5)
  p.SetRotate(180);
  bl::TBLPointFormatArray turned;
  const auto pts = p.TurnedPoints(&turned);
  // Half a turn about (10, 1.5) takes (x, y) to (20 - x, 3 - y). The minimum height of 3 therefore
  // shows in the result: (0, 0) becomes (20, 3).
  EXPECT_NEAR(pts[0].X, 20, 1e-9);
  EXPECT_NEAR(pts[0].Y, 3, 1e-9);
  EXPECT_NEAR(turned[1].CurveX1, 20, 1e-9);
  // Control points turn with the points, 3 - 10 = -7; left behind, they would bend the curve the
  // wrong way.
  EXPECT_NEAR(turned[1].CurveY1, -7, 1e-9);
  // Unlike FixRotation, this returns turned copies and leaves both the angle and the stored points
  // in place.
  EXPECT_EQ(p.Rotate(), 180);
  EXPECT_EQ(p.Points()[0], TDPoint(0, 0));
}

TEST(VectorLayers, PathWithFormatsDrawsItsCurve) {
  TBLPolylineLayer p;
  bl::TBLPointFormatArray f(2);
  f[0].Action = bl::blpaMoveTo;
  f[1].Action = bl::blpaQuadraticCurveTo;
  f[1].CurveX1 = 30;
  f[1].CurveY1 = 60;
  p.SetPoints({{10, 10}, {50, 10}}, f);
  ASSERT_TRUE(p.HasPointFormats());
  p.SetBorderColor(kRed);
  p.SetBorderWidth(2);
  auto image = p.RasterizeToImageLayer();
  ASSERT_NE(image, nullptr);
  // The curve's lowest point is (30, 35), well below the points' box.
  EXPECT_TRUE(Near(At(*image, 30, 35), kRed));
  // Just under the straight line between the two points, which must not be drawn.
  EXPECT_TRUE(Clear(At(*image, 30, 12)));
  // Mismatched formats are dropped, the points kept.
  p.SetPoints({{0, 0}, {5, 5}, {9, 9}}, f);
  EXPECT_FALSE(p.HasPointFormats());
  EXPECT_EQ(p.PointCount(), 3);
}

TEST(VectorLayers, RasterCarriesSettingsAndEffectiveOpacity) {
  auto s = Shape(bl::blsRectangle, 0, kBlue, vcl::clNone, 0);
  s->SetName("box");
  s->SetOpacity(0.5);
  s->SetTransparency(102);  // 0.4
  s->SetOperation(bl::bllMul);
  auto image = s->RasterizeToImageLayer();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Name(), "box");
  // The two settings are multiplied into one: 0.5 * 102 / 255 = 0.2.
  EXPECT_NEAR(image->Opacity(), 0.2, 1e-9);
  // Transparency is already part of the opacity above, so the image must carry the neutral 255;
  // otherwise the merge would apply it twice.
  EXPECT_EQ(image->Transparency(), 255);
  EXPECT_EQ(image->Operation(), bl::bllMul);
  EXPECT_EQ(image->Kind(), bllkImage);
}

TEST(VectorLayers, MergeDrawsVectorKinds) {
  TBLLayerList list;
  auto base = std::make_unique<TBLImageLayer>();
  ASSERT_TRUE(base->Bitmap().Allocate(80, 60, bl::bl24RGB, vcl::clWhite, 255));
  list.Add(std::move(base));
  // The blue box, the red square and the line do not overlap, so each point sampled below shows
  // one layer over white.
  list.Add(Shape(bl::blsRectangle, 0, kBlue, vcl::clNone, 0));  // 10,20 40 x 20
  auto half = Shape(bl::blsRectangle, 0, kRed, vcl::clNone, 0);
  half->SetPosX(60);
  half->SetPosY(0);
  half->SetWidth(10);
  half->SetHeight(10);
  half->SetTransparency(128);
  list.Add(std::move(half));
  list.Add(Line({0, 55}, {80, 55}, 3, bl::blesNone, bl::blesNone));
  TBLBitmap target;
  ASSERT_TRUE(target.Allocate(80, 60, bl::bl24RGB, vcl::clWhite, 255));
  ASSERT_TRUE(MergeLayers(list, target));
  auto rgb = [&](int x, int y) { return target.GetPixels_bl24RGB(x, y); };
  // TRGB lists blue first, so {255, 0, 0} is blue and {0, 0, 255} is red.
  EXPECT_EQ(rgb(30, 30), (bl::TRGB{255, 0, 0}));   // blue box (b, g, r)
  EXPECT_EQ(rgb(5, 5), (bl::TRGB{255, 255, 255}));
  EXPECT_EQ(rgb(40, 55), (bl::TRGB{0, 0, 255}));   // red line
  // Half-transparent red over white.
  const bl::TRGB h = rgb(65, 5);
  EXPECT_EQ(h.r, 255);
  // White seen through red at 128 / 255 leaves 255 * 127 / 255 = 127 in green; the tolerance
  // allows for rounding.
  EXPECT_NEAR(h.g, 127, 2);
}

TEST(VectorLayers, NewLayerMakesEveryKind) {
  for (TBLLayerKind k : {bllkImage, bllkShape, bllkLine, bllkPolyline, bllkAngle, bllkText}) {
    std::unique_ptr<TBLLayer> l = NewLayer(k);
    ASSERT_NE(l, nullptr) << static_cast<int>(k);
    EXPECT_EQ(l->Kind(), k);
    EXPECT_EQ(l->Transparency(), 255);
    EXPECT_EQ(l->Rotate(), 0);
    // A new layer with nothing to show draws nothing, and never crashes.
    if (k != bllkShape && k != bllkImage) {
      auto r = l->RasterizeToImageLayer();
      // Both outcomes are accepted, no image or an image, as long as the call returns.
      if (r) {
        EXPECT_GE(r->Width(), 0);
      }
    }
  }
}

TEST(VectorLayers, PropertiesClamp) {
  TBLShapeLayer s;
  s.SetTransparency(300);
  // Transparency is held to 0 to 255, where 255 is the neutral value a new layer starts with.
  EXPECT_EQ(s.Transparency(), 255);
  s.SetTransparency(-4);
  EXPECT_EQ(s.Transparency(), 0);
  s.SetBorderWidth(-3);
  EXPECT_EQ(s.BorderWidth(), 0);
  s.SetBorderWidth(1 << 30);
  EXPECT_EQ(s.BorderWidth(), TBLLayer::MaxBorderWidth);
  s.SetRotate(std::nan(""));
  // A value that is not finite becomes 0 rather than reaching the drawing maths.
  EXPECT_EQ(s.Rotate(), 0);
  s.SetRotate(INFINITY);
  EXPECT_EQ(s.Rotate(), 0);
  TBLLineLayer l;
  l.SetLineWidth(0);
  // A line is at least 1 wide, whereas border widths may go down to 0.
  EXPECT_EQ(l.LineWidth(), 1);
  l.SetLabelBorderWidth(-1);
  EXPECT_EQ(l.LabelBorderWidth(), 0);
  // A non-finite end leaves the line as it was.
  l.SetPoints({1, 2}, {3, 4});
  l.SetPoints({NAN, 0}, {5, 5});
  // One bad coordinate rejects the whole call: the valid end (5, 5) is not taken over either.
  EXPECT_EQ(l.StartPoint(), TDPoint(1, 2));
  TBLAngleLayer a;
  a.SetLabelDecimalPlaces(99);
  EXPECT_EQ(a.LabelDecimalPlaces(), 6);
  a.SetLabelDecimalPlaces(-1);
  EXPECT_EQ(a.LabelDecimalPlaces(), 0);
  a.SetAnglePoints({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  // An angle is made of three points, so the fourth is dropped.
  EXPECT_EQ(a.PointCount(), 3);
  TBLPolylineLayer p;
  p.SetPoints({{0, 0}, {INFINITY, 1}, {10, 10}});
  // A polyline drops just the point that is not finite and keeps its neighbours, unlike the line
  // above.
  EXPECT_EQ(p.PointCount(), 2);
}

TEST(VectorLayers, HugeLayersDrawNothingRatherThanExhaustMemory) {
  TBLShapeLayer s;
  // 2000000000 squared is 4 * 10^18 pixels, far beyond 32 bits, so the size check must not
  // multiply in int.
  s.SetWidth(2000000000);
  s.SetHeight(2000000000);
  EXPECT_EQ(s.RasterizeToImageLayer(), nullptr);
  TBLLineLayer l;
  // These ends are accepted as geometry, since EndPoint returns them below; only the 40000 x 40000
  // image, 1.6 * 10^9 pixels, is refused.
  l.SetPoints({0, 0}, {40000, 40000});
  EXPECT_EQ(l.RasterizeToImageLayer(), nullptr);
  // Ends beyond any canvas are refused.
  l.SetPoints({-1e12, 0}, {1e12, 5});
  EXPECT_EQ(l.EndPoint(), TDPoint(40000, 40000));
  TBLPolylineLayer p;
  p.SetPoints({{0, 0}, {3e9, 1}});
  // 3e9 is finite but does not fit in an int. Here the valid point (0, 0) is not kept either, in
  // contrast to a polyline with an infinite point.
  EXPECT_EQ(p.PointCount(), 0);
}

TEST(VectorLayers, SVGFormsGoThroughTheInstalledSlot) {
  TBLShapeLayer s;
  // Empties the slot first, so the test does not depend on what was installed before it.
  SetLayerSVGForms({});
  // Written out instead of EXPECT_THROW because the message is checked too.
  try {
    (void)s.AsSVG();
    FAIL() << "no exception";
  } catch (const bl::EBLException& e) {
    EXPECT_STREQ(e.what(), "SVG layer forms are not available");
  }
  EXPECT_THROW(s.SetAsSVG("<rect/>"), bl::EBLException);
  EXPECT_NO_THROW(s.SetAsSVG(""));
  std::string seen;
  SetLayerSVGForms({[](const TBLLayer& L) { return "<kind " + std::to_string(L.Kind()) + "/>"; },
                    [&seen](TBLLayer& L, const std::string& Text) {
                      seen = Text;
                      L.SetName("set");
                    }});
  // The layer kind converts to its number, which is 1 for a shape.
  EXPECT_EQ(s.AsSVG(), "<kind 1/>");
  s.SetAsSVG("<rect x=\"1\"/>");
  EXPECT_EQ(seen, "<rect x=\"1\"/>");
  // The setter receives the layer itself and can change it, not just read the text.
  EXPECT_EQ(s.Name(), "set");
  // The slot is shared by all layers and outlives the test; left filled, it would keep a reference
  // to a string that is gone.
  SetLayerSVGForms({});
}

}  // namespace
