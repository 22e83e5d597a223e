// Pixel probes of the device contexts' lines, shapes, pens, brushes,
// mapping, clip and paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/platform/gdi_draw_support.h"

namespace {

using gditest::TProbeDC;
// Three different channel values, so that swapped channels show and neither the black pen nor the
// white brush can be mistaken for the background.
constexpr gdi::COLORREF kBack = gdi::RGB(200, 100, 50);
constexpr gdi::COLORREF kBlack = 0;
constexpr gdi::COLORREF kWhite = 0xFFFFFF;

// The default black pen draws the outline on pixels 0 and 9, and the default white brush fills 1
// to 8 between them.
TEST(GdiShapes, RectangleExcludesRightAndBottomEdges) {
  TProbeDC p(20, 20, kBack);
  ASSERT_TRUE(gdi::Rectangle(p.DC(), 0, 0, 10, 10));
  EXPECT_EQ(p.Row(0, kBlack), "##########..........");
  EXPECT_EQ(p.Row(9, kBlack), "##########..........");
  EXPECT_EQ(p.Column(0, kBlack), "##########..........");
  EXPECT_EQ(p.Row(5, kWhite), ".########...........");
  EXPECT_EQ(p.At(10, 5), kBack);
  // The fourth byte stays as it was.
  EXPECT_EQ(p.AlphaAt(0, 0), 0x5A);

  // Without a pen the fill alone is one pixel smaller.
  p.Clear(kBack);
  gdi::SelectAnyObject(p.DC(), gdi::GetStockObject(gdi::NULL_PEN));
  gdi::Rectangle(p.DC(), 0, 0, 10, 10);
  EXPECT_EQ(p.Row(0, kWhite), "#########...........");
  EXPECT_EQ(p.Column(0, kWhite), "#########...........");
}

// Ink reports inclusive bounds, so a shape given an exclusive right edge of 31 has its last inked
// column at 30.
TEST(GdiShapes, EllipseAndRoundRectStayInTheirBounds) {
  TProbeDC p(40, 40, kBack);
  gdi::Ellipse(p.DC(), 10, 10, 31, 21);
  gdi::RECT ink;
  ASSERT_TRUE(p.Ink(kBack, ink));
  EXPECT_EQ(ink.left, 10);
  EXPECT_EQ(ink.top, 10);
  EXPECT_EQ(ink.right, 30);
  EXPECT_EQ(ink.bottom, 20);
  // Corners of the bounds stay clear; the centre is filled.
  EXPECT_EQ(p.At(10, 10), kBack);
  EXPECT_EQ(p.At(20, 15), kWhite);

  p.Clear(kBack);
  gdi::RoundRect(p.DC(), 5, 5, 35, 25, 10, 10);
  ASSERT_TRUE(p.Ink(kBack, ink));
  EXPECT_EQ(ink.left, 5);
  EXPECT_EQ(ink.right, 34);
  EXPECT_EQ(ink.bottom, 24);
  // The rounding cuts the corner pixel away, while (20, 5) lies on the straight part of the top
  // edge.
  EXPECT_EQ(p.At(5, 5), kBack);
  EXPECT_EQ(p.At(20, 5), kBlack);
}

// The second line starts at the stored position (12, 5) and inks that pixel, which the first line
// left out. Column 12 is therefore black from row 5 to row 14, and the position ends at (12, 15)
// although that pixel is not drawn.
TEST(GdiShapes, LinesLeaveOutTheirLastPoint) {
  TProbeDC p(20, 20, kBack);
  gdi::MoveToEx(p.DC(), 2, 5, nullptr);
  gdi::LineTo(p.DC(), 12, 5);
  EXPECT_EQ(p.Row(5, kBlack), "..##########........");
  gdi::LineTo(p.DC(), 12, 15);
  EXPECT_EQ(p.Column(12, kBlack), ".....##########.....");
  gdi::POINT pos;
  gdi::MoveToEx(p.DC(), 0, 0, &pos);
  EXPECT_EQ(pos.x, 12);
  EXPECT_EQ(pos.y, 15);
}

TEST(GdiShapes, PenStyles) {
  // The patterns start with the line at x = 0 and repeat until pixel 49. A dash is 18 on and 6
  // off, so 50 pixels hold 18 + 6 + 18 + 6 + 2; dash-dot repeats after 9 + 6 + 3 + 6 = 24.
  const struct {
    uint32_t Style;
    const char* Row;
  } cases[] = {
      {gdi::PS_DASH, "##################......##################......##"},
      {gdi::PS_DOT, "###...###...###...###...###...###...###...###...##"},
      {gdi::PS_DASHDOT, "#########......###......#########......###......##"},
      {gdi::PS_DASHDOTDOT, "#########...###...###...#########...###...###...##"},
      {gdi::PS_NULL, ".................................................."},
      {gdi::PS_ALTERNATE, "#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#."},
  };
  for (const auto& c : cases) {
    TProbeDC p(50, 3, kBack);
    // PS_ALTERNATE is a style for cosmetic pens made with ExtCreatePen, so it can't go through
    // CreatePen like the others.
    gdi::HPEN pen = c.Style == gdi::PS_ALTERNATE ? gdi::ExtCreatePen(gdi::PS_ALTERNATE, 1, gdi::BS_SOLID, 0, {})
                                                 : gdi::CreatePen(c.Style, 1, 0);
    ASSERT_NE(pen, nullptr);
    gdi::HPEN old = gdi::SelectObject(p.DC(), pen);
    gdi::MoveToEx(p.DC(), 0, 1, nullptr);
    gdi::LineTo(p.DC(), 50, 1);
    // Row marks only black pixels, so the colour of the gaps is not checked here.
    EXPECT_EQ(p.Row(1, kBlack), c.Row) << c.Style;
    // The pen has to leave the device context before it is deleted; the next line expects the
    // deletion to succeed.
    gdi::SelectObject(p.DC(), old);
    EXPECT_TRUE(gdi::DeleteObject(pen));
  }
}

TEST(GdiShapes, WidePensAndInsideFrame) {
  TProbeDC p(40, 40, kBack);
  gdi::HPEN pen = gdi::CreatePen(gdi::PS_SOLID, 5, 0);
  gdi::HPEN old = gdi::SelectObject(p.DC(), pen);
  gdi::SelectAnyObject(p.DC(), gdi::GetStockObject(gdi::NULL_BRUSH));
  gdi::Rectangle(p.DC(), 10, 10, 30, 30);
  gdi::RECT ink;
  ASSERT_TRUE(p.Ink(kBack, ink));
  // Centred on the outline: it spreads two pixels out.
  EXPECT_EQ(ink.left, 8);
  EXPECT_EQ(ink.right, 31);

  p.Clear(kBack);
  // An inside-frame pen draws its whole width within the bounds, so the ink stays on 10 to 29
  // where the solid pen reached 8 to 31.
  gdi::HPEN inside = gdi::CreatePen(gdi::PS_INSIDEFRAME, 5, 0);
  gdi::SelectObject(p.DC(), inside);
  gdi::Rectangle(p.DC(), 10, 10, 30, 30);
  ASSERT_TRUE(p.Ink(kBack, ink));
  EXPECT_EQ(ink.left, 10);
  EXPECT_EQ(ink.top, 10);
  EXPECT_EQ(ink.right, 29);
  EXPECT_EQ(ink.bottom, 29);
  // One restore is enough for both pens: selecting the second had already released the first, and
  // old still holds the pen from before either.
  gdi::SelectObject(p.DC(), old);
  gdi::DeleteObject(pen);
  gdi::DeleteObject(inside);
}

TEST(GdiShapes, HatchBrushes) {
  TProbeDC p(32, 32, kBack);
  gdi::HBRUSH hatch = gdi::CreateHatchBrush(gdi::HS_VERTICAL, gdi::RGB(0, 0, 255));
  gdi::RECT r{0, 0, 32, 32};
  gdi::SetBkColor(p.DC(), gdi::RGB(0, 255, 0));
  gdi::SetBkMode(p.DC(), gdi::TRANSPARENT);
  gdi::FillRect(p.DC(), r, hatch);
  // One line every 8 pixels; between them the old pixels stay.
  EXPECT_EQ(p.Row(3, gdi::RGB(0, 0, 255)), ".......#.......#.......#.......#");
  EXPECT_EQ(p.At(0, 3), kBack);
  // In opaque mode the pixels between the hatch lines take the background colour, so the same
  // brush now paints them green.
  gdi::SetBkMode(p.DC(), gdi::OPAQUE);
  gdi::FillRect(p.DC(), r, hatch);
  EXPECT_EQ(p.At(0, 3), gdi::RGB(0, 255, 0));
  gdi::DeleteObject(hatch);

  // In an 8 x 8 cell the upright cross shares one pixel, 8 + 8 - 1 = 15. The two diagonals of an
  // even-sized cell never meet on a pixel, so they light 16.
  const struct {
    int Hatch;
    int Count;  // lit pixels of one 8 x 8 cell
  } cells[] = {{gdi::HS_HORIZONTAL, 8}, {gdi::HS_VERTICAL, 8}, {gdi::HS_FDIAGONAL, 8},
               {gdi::HS_BDIAGONAL, 8},  {gdi::HS_CROSS, 15},   {gdi::HS_DIAGCROSS, 16}};
  for (const auto& c : cells) {
    TProbeDC q(8, 8, kBack);
    gdi::HBRUSH b = gdi::CreateHatchBrush(c.Hatch, 0);
    gdi::RECT cell{0, 0, 8, 8};
    gdi::FillRect(q.DC(), cell, b);
    EXPECT_EQ(q.Count(0), c.Count) << c.Hatch;
    gdi::DeleteObject(b);
  }
  // The six hatch styles are numbered 0 to 5, which makes 6 the first invalid one.
  EXPECT_EQ(gdi::CreateHatchBrush(6, 0), nullptr);
}

TEST(GdiShapes, PieChordAndArcs) {
  TProbeDC p(40, 40, kBack);
  // The right half, counter-clockwise from the top to the bottom radial.
  gdi::Pie(p.DC(), 0, 0, 40, 40, 20, 40, 20, 0);
  EXPECT_EQ(p.At(30, 20), kWhite);
  EXPECT_EQ(p.At(10, 20), kBack);
  p.Clear(kBack);
  gdi::SetArcDirection(p.DC(), gdi::AD_CLOCKWISE);
  // The radial points are the same, but going clockwise from (20, 40) at the bottom to (20, 0) at
  // the top passes through the left half.
  gdi::Pie(p.DC(), 0, 0, 40, 40, 20, 40, 20, 0);
  EXPECT_EQ(p.At(30, 20), kBack);
  EXPECT_EQ(p.At(10, 20), kWhite);
  p.Clear(kBack);
  // The arc direction stays set in the device context, so it must be turned back before the chord
  // and the arc below.
  gdi::SetArcDirection(p.DC(), gdi::AD_COUNTERCLOCKWISE);
  gdi::Chord(p.DC(), 0, 0, 40, 40, 39, 0, 0, 39);
  // The chord from the top-right to the bottom-left radial, the upper-left
  // side: closed by a straight line.
  EXPECT_EQ(p.At(10, 10), kWhite);
  EXPECT_EQ(p.At(30, 30), kBack);
  p.Clear(kBack);
  // Counter-clockwise from the right end (40, 20) to the left end (0, 20) leads over the top.
  gdi::Arc(p.DC(), 0, 0, 40, 40, 40, 20, 0, 20);
  gdi::RECT ink;
  ASSERT_TRUE(p.Ink(kBack, ink));
  EXPECT_LE(ink.bottom, 20);  // the upper half only
  EXPECT_EQ(ink.top, 0);
}

// Expected ink is inclusive, one less than the mapped right and bottom edges. Isotropic uses the
// smaller scale for both axes: 100/100 and 100/50 give 1, so the height of 50 ends at 49. Flipped
// maps y = -40 to 40 and -20 to 20. In lometric, 254 tenths of a millimetre are one inch, 96
// pixels here; 720 twips are half an inch, 48 pixels. The metric modes count y upwards, hence the
// negative bottoms.
TEST(GdiMapping, ModesScaleAndMove) {
  const struct {
    const char* Name;
    int Mode;
    gdi::SIZE Window, Viewport;
    gdi::RECT Shape;     // logical
    gdi::RECT Expected;  // device ink of Rectangle
  } cases[] = {
      {"text", gdi::MM_TEXT, {1, 1}, {1, 1}, {2, 3, 12, 13}, {2, 3, 11, 12}},
      {"anisotropic", gdi::MM_ANISOTROPIC, {100, 100}, {50, 25}, {0, 0, 100, 100}, {0, 0, 49, 24}},
      {"isotropic", gdi::MM_ISOTROPIC, {100, 50}, {100, 100}, {0, 0, 100, 50}, {0, 0, 99, 49}},
      {"flipped", gdi::MM_ANISOTROPIC, {10, 10}, {10, -10}, {0, -40, 20, -20}, {0, 20, 19, 39}},
      {"lometric", gdi::MM_LOMETRIC, {}, {}, {0, 0, 254, -127}, {0, 0, 95, 47}},
      {"twips", gdi::MM_TWIPS, {}, {}, {0, 0, 720, -720}, {0, 0, 47, 47}},
  };
  for (const auto& c : cases) {
    TProbeDC p(120, 120, kBack);
    gdi::SetMapMode(p.DC(), c.Mode);
    // A zero window extent marks the metric modes, whose scale is fixed by the mode itself. For
    // the others the window extent is set before the viewport extent, the order GDI asks for in
    // isotropic mode.
    if (c.Window.cx != 0) {
      gdi::SetWindowExtEx(p.DC(), c.Window.cx, c.Window.cy, nullptr);
      gdi::SetViewportExtEx(p.DC(), c.Viewport.cx, c.Viewport.cy, nullptr);
    }
    gdi::Rectangle(p.DC(), c.Shape.left, c.Shape.top, c.Shape.right, c.Shape.bottom);
    gdi::RECT ink;
    ASSERT_TRUE(p.Ink(kBack, ink)) << c.Name;
    EXPECT_EQ(ink.left, c.Expected.left) << c.Name;
    EXPECT_EQ(ink.top, c.Expected.top) << c.Name;
    EXPECT_EQ(ink.right, c.Expected.right) << c.Name;
    EXPECT_EQ(ink.bottom, c.Expected.bottom) << c.Name;
  }
}

// A logical point has the window origin taken off, is scaled by viewport over window extent and
// then gets the viewport origin: x = (120 - 100) / 2 + 10 = 20 and y = (140 - 100) / 2 + 10 = 30.
TEST(GdiMapping, OriginsWorldTransformAndLPtoDP) {
  TProbeDC p(60, 60, kBack);
  gdi::SetMapMode(p.DC(), gdi::MM_ANISOTROPIC);
  gdi::SetWindowOrgEx(p.DC(), 100, 100, nullptr);
  gdi::SetViewportOrgEx(p.DC(), 10, 10, nullptr);
  gdi::SetWindowExtEx(p.DC(), 2, 2, nullptr);
  gdi::SetViewportExtEx(p.DC(), 1, 1, nullptr);
  gdi::POINT pt{120, 140};
  ASSERT_TRUE(gdi::LPtoDP(p.DC(), &pt, 1));
  EXPECT_EQ(pt.x, 20);
  EXPECT_EQ(pt.y, 30);
  // The world transform comes first, then the mapping.
  ASSERT_EQ(gdi::SetGraphicsMode(p.DC(), gdi::GM_ADVANCED), gdi::GM_COMPATIBLE);
  gdi::XFORM x;
  x.eM11 = 2;
  x.eM22 = 2;
  x.eDx = -100;
  x.eDy = -100;
  ASSERT_TRUE(gdi::SetWorldTransform(p.DC(), x));
  // LPtoDP converts in place, so the point must be set again before the second conversion.
  pt = gdi::POINT{120, 140};
  gdi::LPtoDP(p.DC(), &pt, 1);
  EXPECT_EQ(pt.x, 30);  // (2 * 120 - 100 - 100) / 2 + 10
  // By the same steps y is (2 * 140 - 100 - 100) / 2 + 10 = 50.
  EXPECT_EQ(pt.y, 50);

  // Zero and overflowing extents are refused; the mapping stays usable.
  EXPECT_FALSE(gdi::SetWindowExtEx(p.DC(), 0, 5, nullptr));
  // The zero here is the horizontal divisor.
  EXPECT_FALSE(gdi::ScaleWindowExtEx(p.DC(), 1, 0, 1, 1, nullptr));
  // The origin is already at 100, so this sum passes the 32-bit range. The call must still
  // succeed, and so must the drawing after it; where the rectangle lands is not checked.
  EXPECT_TRUE(gdi::OffsetWindowOrgEx(p.DC(), INT32_MAX, INT32_MAX, nullptr));
  EXPECT_TRUE(gdi::Rectangle(p.DC(), 0, 0, 10, 10));
}

TEST(GdiMapping, SingularAndNonFiniteTransformsDrawNothing) {
  TProbeDC p(20, 20, kBack);
  gdi::SetGraphicsMode(p.DC(), gdi::GM_ADVANCED);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // In turn: a matrix that collapses everything to a point, a NaN scale, an infinite shift, and a
  // finite scale far too large for device coordinates.
  const gdi::XFORM bad[] = {{0, 0, 0, 0, 0, 0}, {nan, 0, 0, 1, 0, 0}, {1, 0, 0, 1, inf, 0}, {1e30f, 0, 0, 1e30f, 0, 0}};
  for (const gdi::XFORM& x : bad) {
    // The result is left unchecked on purpose of the test's scope: what counts is that each
    // drawing call below leaves all 20 x 20 = 400 pixels alone.
    gdi::SetWorldTransform(p.DC(), x);
    gdi::Rectangle(p.DC(), 0, 0, 10, 10);
    gdi::Ellipse(p.DC(), 0, 0, 10, 10);
    const gdi::POINT pts[3] = {{0, 0}, {10, 0}, {0, 10}};
    gdi::Polygon(p.DC(), pts, 3);
    gdi::ExtTextOutW(p.DC(), 0, 0, 0, nullptr, "x", nullptr);
    EXPECT_EQ(p.Count(kBack), 400) << x.eM11 << " " << x.eDx;
  }
  // Back to a sound transform, drawing works again.
  gdi::ModifyWorldTransform(p.DC(), nullptr, gdi::MWT_IDENTITY);
  gdi::Rectangle(p.DC(), 0, 0, 10, 10);
  EXPECT_EQ(p.At(0, 0), kBlack);
  // Huge coordinates neither crash nor wrap around onto the surface.
  p.Clear(kBack);
  gdi::Rectangle(p.DC(), INT32_MIN, INT32_MIN, INT32_MIN + 5, INT32_MIN + 5);
  gdi::Ellipse(p.DC(), INT32_MAX - 3, 0, INT32_MAX, 3);
  EXPECT_EQ(p.Count(kBack), 400);
}

TEST(GdiClip, RectanglesRegionsAndPaths) {
  TProbeDC p(20, 20, kBack);
  gdi::HBRUSH black = gdi::CreateSolidBrush(0);
  const gdi::RECT all{0, 0, 20, 20};
  // The clip has exclusive right and bottom edges, so filling the whole surface reaches 5 x 5 = 25
  // pixels.
  gdi::IntersectClipRect(p.DC(), 5, 5, 10, 10);
  gdi::FillRect(p.DC(), all, black);
  EXPECT_EQ(p.Count(kBlack), 25);
  EXPECT_EQ(p.Row(5, kBlack), ".....#####..........");

  p.Clear(kBack);
  // An empty list with RGN_COPY removes the clip. Without this step the exclusion would cut into
  // the earlier 5 x 5 square instead of the whole surface, and the count could not be 10 x 20 =
  // 200.
  gdi::SelectClipRects(p.DC(), {}, gdi::RGN_COPY);
  gdi::ExcludeClipRect(p.DC(), 0, 0, 10, 20);
  gdi::FillRect(p.DC(), all, black);
  EXPECT_EQ(p.Count(kBlack), 200);
  EXPECT_EQ(p.At(9, 0), kBack);

  p.Clear(kBack);
  const gdi::RECT two[2] = {{0, 0, 2, 2}, {18, 18, 20, 20}};
  gdi::SelectClipRects(p.DC(), two, gdi::RGN_COPY);
  const gdi::RECT third{0, 18, 2, 20};
  // RGN_OR adds the third square to the two already there; the squares don't overlap, so 3 x 4 =
  // 12 pixels are filled.
  gdi::SelectClipRects(p.DC(), {&third, 1}, gdi::RGN_OR);
  gdi::FillRect(p.DC(), all, black);
  EXPECT_EQ(p.Count(kBlack), 12);
  // The whole clip moves right by one pixel: the first square now covers columns 1 and 2, so (0,
  // 0) drops out and (1, 0) stays in.
  gdi::OffsetClipRgn(p.DC(), 1, 0);
  p.Clear(kBack);
  gdi::FillRect(p.DC(), all, black);
  EXPECT_EQ(p.At(0, 0), kBack);
  EXPECT_EQ(p.At(1, 0), kBlack);

  // A clip path: an ellipse; its corners stay untouched.
  p.Clear(kBack);
  gdi::SelectClipRects(p.DC(), {}, gdi::RGN_COPY);
  gdi::BeginPath(p.DC());
  gdi::Ellipse(p.DC(), 0, 0, 20, 20);
  // The path has to be ended before it can be turned into a clip.
  gdi::EndPath(p.DC());
  ASSERT_TRUE(gdi::SelectClipPath(p.DC(), gdi::RGN_COPY));
  gdi::FillRect(p.DC(), all, black);
  EXPECT_EQ(p.At(0, 0), kBack);
  EXPECT_EQ(p.At(10, 10), kBlack);
  gdi::DeleteObject(black);
}

TEST(GdiPaths, RecordedShapesDrawOnlyWhenUsed) {
  TProbeDC p(20, 20, kBack);
  ASSERT_TRUE(gdi::BeginPath(p.DC()));
  gdi::MoveToEx(p.DC(), 2, 2, nullptr);
  gdi::LineTo(p.DC(), 17, 2);
  gdi::LineTo(p.DC(), 17, 17);
  // Closing adds the edge from (17, 17) back to (2, 2). The triangle therefore lies above the
  // diagonal, with (14, 6) inside and (6, 14) outside.
  gdi::CloseFigure(p.DC());
  // The rectangle is a figure of its own. Its right edge 6 is exclusive, so the probe at (6, 14)
  // misses it as well.
  gdi::Rectangle(p.DC(), 2, 12, 6, 16);
  EXPECT_EQ(p.Count(kBack), 400);  // nothing drawn while recording
  ASSERT_TRUE(gdi::EndPath(p.DC()));
  gdi::HBRUSH red = gdi::CreateSolidBrush(gdi::RGB(255, 0, 0));
  gdi::HBRUSH old = gdi::SelectObject(p.DC(), red);
  // Uses the pen and brush selected now, not those at recording time: the red brush was selected
  // only after EndPath.
  ASSERT_TRUE(gdi::StrokeAndFillPath(p.DC()));
  EXPECT_EQ(p.At(14, 6), gdi::RGB(255, 0, 0));  // inside the triangle
  EXPECT_EQ(p.At(6, 14), kBack);
  EXPECT_EQ(p.At(10, 2), kBlack);               // its outline
  EXPECT_EQ(p.At(3, 13), gdi::RGB(255, 0, 0));  // the rectangle
  // The path is used up.
  EXPECT_FALSE(gdi::FillPath(p.DC()));
  // No path is being recorded any more, so there is nothing to end.
  EXPECT_FALSE(gdi::EndPath(p.DC()));
  gdi::SelectObject(p.DC(), old);
  gdi::DeleteObject(red);
}

TEST(GdiShapes, PolygonFillModesAndBadCounts) {
  TProbeDC p(30, 30, kBack);
  gdi::SelectAnyObject(p.DC(), gdi::GetStockObject(gdi::NULL_PEN));
  gdi::SelectAnyObject(p.DC(), gdi::GetStockObject(gdi::BLACK_BRUSH));
  // Two nested squares in the same direction: a hole only when alternating.
  const gdi::POINT pts[8] = {{0, 0}, {30, 0}, {30, 30}, {0, 30}, {10, 10}, {20, 10}, {20, 20}, {10, 20}};
  // Splits the eight points into two polygons of four that are filled together. The centre lies
  // inside both: alternating counts two crossings, which is even and leaves a hole, while winding
  // adds up to two, which is not zero and fills it.
  const int counts[2] = {4, 4};
  gdi::PolyPolygon(p.DC(), pts, counts, 2);
  EXPECT_EQ(p.At(15, 15), kBack);
  EXPECT_EQ(p.At(5, 5), kBlack);
  gdi::SetPolyFillMode(p.DC(), gdi::WINDING);
  // No clearing is needed in between, because the first call left the centre in the background
  // colour.
  gdi::PolyPolygon(p.DC(), pts, counts, 2);
  EXPECT_EQ(p.At(15, 15), kBlack);

  // The second polygon has a single point, and one bad count makes the whole call fail.
  const int bad[2] = {4, 1};
  EXPECT_FALSE(gdi::PolyPolygon(p.DC(), pts, bad, 2));
  EXPECT_FALSE(gdi::Polygon(p.DC(), pts, 1));
  EXPECT_FALSE(gdi::Polyline(p.DC(), nullptr, 3));
  // PolyBezier needs a start point plus three points per curve, so 4 is valid and 3 is not.
  // PolyBezierTo starts from the current position and needs a multiple of three, so there 4 is
  // refused.
  EXPECT_FALSE(gdi::PolyBezier(p.DC(), pts, 3));
  EXPECT_TRUE(gdi::PolyBezier(p.DC(), pts, 4));
  EXPECT_FALSE(gdi::PolyBezierTo(p.DC(), pts, 4));
  EXPECT_FALSE(gdi::Rectangle(nullptr, 0, 0, 1, 1));
}

TEST(GdiCairoDC, DrawsOnTheCallersContextWithItsMatrix) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* cr = cairo_create(s);
  // The rectangle's 10 units become 20 pixels under this scale, which puts (5, 5) inside and (25,
  // 25) outside.
  cairo_scale(cr, 2, 2);
  gdi::HDC dc = gdi::CreateCairoDC(cr, false);
  ASSERT_NE(dc, nullptr);
  gdi::SelectAnyObject(dc, gdi::GetStockObject(gdi::BLACK_BRUSH));
  gdi::Rectangle(dc, 0, 0, 10, 10);
  // Cairo asks for a flush before the pixels are read directly. The stride is in bytes and is
  // divided by 4 to step in 32-bit pixels.
  cairo_surface_flush(s);
  const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
  const int stride = cairo_image_surface_get_stride(s) / 4;
  EXPECT_EQ(px[5 * stride + 5], 0xFF000000u);
  EXPECT_EQ(px[25 * stride + 25], 0u);  // outside: untouched, transparent
  // Deleting the device context leaves the caller's cairo context alive; it is queried below and
  // destroyed by the test itself.
  EXPECT_TRUE(gdi::DeleteDC(dc));
  // The caller's state is as it was.
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  EXPECT_EQ(m.xx, 2);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace

namespace {

TEST(GdiShapes, ExtremePensAndTextStayBounded) {
  TProbeDC p(50, 50, kBack);
  // A user dash of one logical unit, shrunk a thousandfold, along a line
  // four million pixels long: drawn solid, not as billions of dashes.
  const uint32_t dashes[2] = {1, 1};
  gdi::HPEN dotted = gdi::ExtCreatePen(gdi::PS_GEOMETRIC | gdi::PS_USERSTYLE, 2, gdi::BS_SOLID, 0, dashes);
  ASSERT_NE(dotted, nullptr);
  gdi::HPEN old = gdi::SelectObject(p.DC(), dotted);
  gdi::SetMapMode(p.DC(), gdi::MM_ANISOTROPIC);
  gdi::SetWindowExtEx(p.DC(), 1000, 1000, nullptr);
  // Logical units shrink by 1000: x runs from -2,000,000 to 2,000,000 pixels, y = 25000 lands on
  // row 25, and a dash is a thousandth of a pixel.
  gdi::SetViewportExtEx(p.DC(), 1, 1, nullptr);
  gdi::MoveToEx(p.DC(), -2000000000, 25000, nullptr);
  gdi::LineTo(p.DC(), 2000000000, 25000);
  EXPECT_EQ(p.At(10, 25), kBlack);
  // Without going back to MM_TEXT the coordinates of the next line would still be divided by 1000.
  gdi::SetMapMode(p.DC(), gdi::MM_TEXT);
  // A pen wider than any surface covers it.
  gdi::HPEN wide = gdi::CreatePen(gdi::PS_SOLID, INT32_MAX, gdi::RGB(0, 0, 255));
  gdi::SelectObject(p.DC(), wide);
  gdi::MoveToEx(p.DC(), 0, 0, nullptr);
  gdi::LineTo(p.DC(), 10, 10);
  EXPECT_EQ(p.At(49, 0), gdi::RGB(0, 0, 255));
  gdi::SelectObject(p.DC(), old);
  gdi::DeleteObject(dotted);
  gdi::DeleteObject(wide);
  // Text far larger than the surface is filled as outlines.
  gdi::LOGFONTW f = gditest::Font(u"Arial", -5000);
  gdi::HFONT big = gdi::CreateFontIndirectW(f);
  gdi::HFONT oldFont = gdi::SelectObject(p.DC(), big);
  gdi::SetBkMode(p.DC(), gdi::TRANSPARENT);
  // Only success is checked; the glyph's pixels depend on the font found.
  EXPECT_TRUE(gdi::ExtTextOutW(p.DC(), -1000, -1000, 0, nullptr, "W", nullptr));
  gdi::SelectObject(p.DC(), oldFont);
  gdi::DeleteObject(big);
}

}  // namespace

namespace {

TEST(GdiShapes, CallsThatMoveTheCurrentPosition) {
  TProbeDC p(40, 40, kBack);
  gdi::HDC dc = p.DC();
  // MoveToEx reports the old position only while setting a new one, so a second call puts it back
  // and the query changes nothing.
  auto position = [&] {
    gdi::POINT pos;
    gdi::MoveToEx(dc, 0, 0, &pos);
    gdi::MoveToEx(dc, pos.x, pos.y, nullptr);
    return pos;
  };
  gdi::MoveToEx(dc, 5, 5, nullptr);
  const gdi::POINT line[2] = {{10, 5}, {10, 10}};
  ASSERT_TRUE(gdi::PolylineTo(dc, line, 2));
  EXPECT_EQ(position().x, 10);
  EXPECT_EQ(position().y, 10);
  EXPECT_EQ(p.At(7, 5), kBlack);  // drawn from the old position

  // Two control points and an end point, all on row 10 like the current position, so the curve is
  // a flat line through (18, 10).
  const gdi::POINT curve[3] = {{15, 10}, {20, 10}, {25, 10}};
  ASSERT_TRUE(gdi::PolyBezierTo(dc, curve, 3));
  EXPECT_EQ(position().x, 25);
  EXPECT_EQ(p.At(18, 10), kBlack);

  // A quarter turn counter-clockwise from the positive x axis, radius 10
  // around (20, 30): it ends straight above the centre.
  gdi::MoveToEx(dc, 30, 30, nullptr);
  ASSERT_TRUE(gdi::AngleArc(dc, 20, 30, 10, 0, 90));
  EXPECT_EQ(position().x, 20);
  EXPECT_EQ(position().y, 20);
  // Halfway, at 45 degrees, the arc passes (20 + 7.07, 30 - 7.07), about (27.07, 22.93). Any of
  // three neighbouring pixels is accepted, so rounding doesn't matter.
  EXPECT_EQ(p.At(27, 23) == kBlack || p.At(27, 22) == kBlack || p.At(28, 23) == kBlack, true);
  // This is the opposite side of the circle, which a quarter arc must not reach.
  EXPECT_EQ(p.At(13, 37), kBack);

  // ArcTo: a line to the arc's start, then the arc; the position at its end.
  p.Clear(kBack);
  gdi::MoveToEx(dc, 0, 20, nullptr);
  // The connecting line runs along row 20 from x = 0 to the arc's start at the right, passing (5,
  // 20). The arc then turns counter-clockwise up to the top of its bounds, near (20, 10).
  ASSERT_TRUE(gdi::ArcTo(dc, 10, 10, 31, 31, 30, 20, 20, 10));
  EXPECT_EQ(p.At(5, 20), kBlack);
  const gdi::POINT end = position();
  EXPECT_NEAR(end.x, 20, 1);
  EXPECT_NEAR(end.y, 10, 1);
  EXPECT_FALSE(gdi::AngleArc(dc, 0, 0, 5, std::numeric_limits<float>::quiet_NaN(), 90));
}

// Only R2_COPYPEN shows the blue pen. R2_NOT inverts what is there, so (200, 100, 50) becomes (55,
// 155, 205), and R2_NOP leaves it.
TEST(GdiShapes, BinaryRasterOperations) {
  const struct {
    int Rop;
    gdi::COLORREF Expected;
  } cases[] = {{gdi::R2_COPYPEN, gdi::RGB(0, 0, 255)},
               {gdi::R2_BLACK, 0},
               {gdi::R2_WHITE, 0xFFFFFF},
               {gdi::R2_NOT, gdi::RGB(255 - 200, 255 - 100, 255 - 50)},
               {gdi::R2_NOP, kBack}};
  for (const auto& c : cases) {
    TProbeDC p(10, 10, kBack);
    gdi::HPEN pen = gdi::CreatePen(gdi::PS_SOLID, 1, gdi::RGB(0, 0, 255));
    gdi::HPEN old = gdi::SelectObject(p.DC(), pen);
    // SetROP2 returns the previous mode. Each case has a new device context, so that is the
    // default, R2_COPYPEN.
    EXPECT_EQ(gdi::SetROP2(p.DC(), c.Rop), gdi::R2_COPYPEN);
    gdi::MoveToEx(p.DC(), 0, 5, nullptr);
    gdi::LineTo(p.DC(), 10, 5);
    EXPECT_EQ(p.At(3, 5), c.Expected) << c.Rop;
    gdi::SelectObject(p.DC(), old);
    gdi::DeleteObject(pen);
  }
}

TEST(GdiShapes, BlitsFollowTheMapping) {
  TProbeDC p(10, 10, kBack);
  gdi::SetMapMode(p.DC(), gdi::MM_ANISOTROPIC);
  gdi::SetWindowExtEx(p.DC(), 1, 1, nullptr);
  gdi::SetViewportExtEx(p.DC(), 3, 3, nullptr);
  gdi::BITMAPINFOHEADER h;
  h.biWidth = 1;
  h.biHeight = 1;
  h.biBitCount = 24;
  // One 24-bit pixel in the order blue, green, red, padded to the four bytes a bitmap row must
  // fill.
  const uint8_t red[4] = {0, 0, 255, 0};
  // With a scale of 3 the target from (1, 1), 2 units wide and high, covers device pixels 3 to 8.
  // The probes test the first and last pixel and those just outside. The result, 1, counts source
  // rows.
  EXPECT_EQ(gdi::StretchDIBitsEx(p.DC(), 1, 1, 2, 2, 0, 0, 1, 1, red, sizeof red, &h, sizeof h, gdi::DIB_RGB_COLORS,
                                 gdi::SRCCOPY),
            1);
  EXPECT_EQ(p.At(3, 3), gdi::RGB(255, 0, 0));
  EXPECT_EQ(p.At(8, 8), gdi::RGB(255, 0, 0));
  EXPECT_EQ(p.At(2, 2), kBack);
  EXPECT_EQ(p.At(9, 9), kBack);
}

}  // namespace

namespace {

TEST(GdiCairoDC, AntiAliasedOrNotAndBadContexts) {
  for (bool aa : {false, true}) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 30, 30);
    cairo_t* cr = cairo_create(s);
    // Painting white first gives the black ellipse a background to blend with, so smoothed edges
    // show up as values between the two.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    gdi::HDC dc = gdi::CreateCairoDC(cr, aa);
    ASSERT_NE(dc, nullptr);
    gdi::SelectAnyObject(dc, gdi::GetStockObject(gdi::BLACK_BRUSH));
    gdi::Ellipse(dc, 2, 2, 28, 28);
    cairo_surface_flush(s);
    const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
    const int stride = cairo_image_surface_get_stride(s) / 4;
    int grey = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) {
        const uint32_t v = px[y * stride + x] & 0xFF;
        // Adds 1 for each pixel whose low byte is neither 0 nor 255. A drawing without
        // antialiasing must have none, an antialiased one at least one.
        grey += v != 0 && v != 0xFF;
      }
    EXPECT_EQ(grey > 0, aa);
    gdi::DeleteDC(dc);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  EXPECT_EQ(gdi::CreateCairoDC(nullptr, true), nullptr);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
  cairo_t* cr = cairo_create(s);
  cairo_matrix_t singular{0, 0, 0, 0, 0, 0};
  cairo_set_matrix(cr, &singular);  // puts cr into an error state
  EXPECT_EQ(gdi::CreateCairoDC(cr, true), nullptr);
  // A context in an error state still holds its reference and has to be destroyed like any other.
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace

namespace {

TEST(GdiPaths, FiguresContinueAfterCurvesAndCloseAfterClosing) {
  TProbeDC p(30, 30, kBack);
  gdi::SelectAnyObject(p.DC(), gdi::GetStockObject(gdi::BLACK_BRUSH));
  gdi::BeginPath(p.DC());
  // The curve is flat along row 2. With the two lines and the closing edge it outlines a square
  // from (2, 2) to (27, 27).
  const gdi::POINT curve[4] = {{2, 2}, {10, 2}, {20, 2}, {27, 2}};
  gdi::PolyBezier(p.DC(), curve, 4);
  // The move goes to the point where the curve ended, so it leaves no gap in the outline.
  gdi::MoveToEx(p.DC(), 27, 2, nullptr);
  gdi::LineTo(p.DC(), 27, 27);  // continues the curve's figure
  gdi::LineTo(p.DC(), 2, 27);
  gdi::CloseFigure(p.DC());
  gdi::EndPath(p.DC());
  ASSERT_TRUE(gdi::FillPath(p.DC()));
  // One closed figure: its inside is filled.
  EXPECT_EQ(p.At(15, 15), kBlack);
  EXPECT_EQ(p.At(28, 28), kBack);
}

// One number serves as the font helper's size argument, the escapement and the weight. As an
// escapement, 900 is in tenths of a degree, a quarter turn. Only the calls' success is checked,
// not their pixels.
TEST(GdiTextRobustness, ExtremeEscapementsAndHeights) {
  TProbeDC p(30, 30, kBack);
  for (int32_t value : {INT32_MIN, INT32_MAX, -1, 900}) {
    gdi::LOGFONTW f = gditest::Font(u"Arial", value);
    f.lfEscapement = value;
    f.lfWeight = value;
    gdi::HFONT font = gdi::CreateFontIndirectW(f);
    gdi::HFONT old = gdi::SelectObject(p.DC(), font);
    EXPECT_TRUE(gdi::ExtTextOutW(p.DC(), 10, 10, 0, nullptr, "Ab", nullptr));
    gdi::SIZE size;
    EXPECT_TRUE(gdi::GetTextExtentPoint32W(p.DC(), "Ab", &size));
    gdi::SelectObject(p.DC(), old);
    gdi::DeleteObject(font);
  }
}

}  // namespace

namespace {

TEST(GdiClip, MovingAnAlternatingClipPathKeepsItWhole) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 30, 30);
  cairo_t* cr = cairo_create(s);
  gdi::HDC dc = gdi::CreateCairoDC(cr, false);
  // A clip path filled alternately (the default), then moved.
  gdi::BeginPath(dc);
  // The square and the ellipse don't overlap, so alternate filling keeps both whole.
  gdi::Rectangle(dc, 0, 0, 10, 10);
  gdi::Ellipse(dc, 12, 0, 22, 10);
  gdi::EndPath(dc);
  ASSERT_TRUE(gdi::SelectClipPath(dc, gdi::RGN_COPY));
  EXPECT_NE(gdi::OffsetClipRgn(dc, 3, 4), 0);
  gdi::SelectAnyObject(dc, gdi::GetStockObject(gdi::WHITE_BRUSH));
  // Larger than the surface on every side, so the black outline falls outside and only the white
  // fill can show through the clip.
  gdi::Rectangle(dc, -5, -5, 40, 40);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(s);
  const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
  const int stride = cairo_image_surface_get_stride(s) / 4;
  // The shift by (3, 4) moves the square to columns 3 to 12 and rows 4 to 13. That takes in (7, 8)
  // and leaves out (1, 2), which stays black as created. The mask drops the byte that RGB24
  // doesn't use.
  EXPECT_EQ(px[8 * stride + 7] & 0xFFFFFF, 0xFFFFFFu);  // inside the moved square
  EXPECT_EQ(px[2 * stride + 1] & 0xFFFFFF, 0u);         // where it was
  gdi::DeleteDC(dc);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace
