/*
 * Pins the geometry helpers to expected results, largely through tables whose rows hold arguments
 * and outcome, with a loop that calls the helper and prints the row's input on a mismatch. Y grows
 * downward, so a positive angle turns counter-clockwise as seen on screen. Many rows sit at
 * limits: empty sizes, products beyond 32 or 64 bits, marker values inside point lists, infinities
 * and NaN. Results are compared exactly where the helper must be exact and with a tolerance where
 * sines and cosines leave rounding errors.
 */
#include "foundation/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using namespace bl;

constexpr double kPi = std::numbers::pi;
constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinInt = std::numeric_limits<int32_t>::min();

// ---- Fitting an image into a box

TEST(FitRect, Table) {
  // The vertical centring flag stands before the horizontal one, in the same order as the
  // arguments of ComputeFitRect. Swapping them goes unnoticed by the compiler, as both are bool.
  struct Case {
    int32_t imgW, imgH, boxW, boxH, x, y;
    bool fill;
    int32_t crop;
    bool centerV, centerH, shrink, enlarge;
    TRect expected;
  };
  // 400 x 200 fits a box of 100 at a quarter of its size, 100 x 50, and centring adds (100 - 50) /
  // 2 = 25 on top. Fill takes one half, 200 x 100, and centring gives (100 - 200) / 2 = -50. With
  // a crop limit of 20 the width may reach 100 / (1 - 0.2) = 125, and the height of 62.5 is cut to
  // 62.
  const Case cases[] = {
      // Wide image, width-limited.
      {400, 200, 100, 100, 0, 0, false, 0, false, false, true, false, {0, 0, 100, 50}},
      {400, 200, 100, 100, 0, 0, false, 0, true, false, true, false, {0, 25, 100, 75}},
      {400, 200, 100, 100, 10, 20, false, 0, true, true, true, false, {10, 45, 110, 95}},
      // Without AllowShrink the image keeps its size.
      {400, 200, 100, 100, 0, 0, false, 0, false, false, false, true, {0, 0, 400, 200}},
      // Fill is height-limited for the same image and crops the width.
      {400, 200, 100, 100, 0, 0, true, 0, false, false, true, false, {0, 0, 200, 100}},
      {400, 200, 100, 100, 0, 0, true, 0, false, true, true, false, {-50, 0, 150, 100}},
      // Small image: enlarged only when allowed; centring truncates 37.5.
      {50, 25, 100, 100, 0, 0, false, 0, false, false, true, true, {0, 0, 100, 50}},
      {50, 25, 100, 100, 0, 0, false, 0, true, true, true, false, {25, 37, 75, 62}},
      // Crop limit: the width may overflow the box by 20 %, the height fits.
      {400, 200, 100, 100, 0, 0, false, 20, false, false, true, false, {0, 0, 125, 62}},
      // 100 % gives scale 1000 first, so the height alone decides.
      {400, 200, 100, 100, 0, 0, false, 100, false, false, true, false, {0, 0, 200, 100}},
      {400, 200, 100, 100, 0, 0, true, 100, false, false, true, false, {0, 0, 100, 50}},
      // A limit above 100 behaves as 100 instead of turning the scale negative.
      {400, 200, 100, 100, 0, 0, false, 250, false, false, true, false, {0, 0, 200, 100}},
      // Degenerate sizes give an empty rectangle at (X, Y), never an inverted one.
      {0, 200, 100, 100, 5, 7, false, 0, true, true, true, true, {5, 7, 5, 7}},
      {400, 0, 100, 100, 5, 7, false, 0, true, true, true, true, {5, 7, 5, 7}},
      {400, 200, 0, 100, 5, 7, true, 0, true, true, true, true, {5, 7, 5, 7}},
      {400, 200, 100, 0, 5, 7, false, 0, true, true, true, true, {5, 7, 5, 7}},
      {-400, 200, 100, 100, 5, 7, false, 0, true, true, true, true, {5, 7, 5, 7}},
      // Scale 1000 with a huge box: the size clamps instead of wrapping.
      {kMaxInt, 1, kMaxInt, kMaxInt, 0, 0, false, 100, false, false, true, true, {0, 0, kMaxInt, 1000}},
  };
  for (const Case& c : cases) {
    // No row expects -1 on all sides, so a rectangle that is left unwritten fails, also for the
    // degenerate sizes.
    TRect r{-1, -1, -1, -1};
    ComputeFitRect(c.imgW, c.imgH, c.boxW, c.boxH, c.x, c.y, c.fill, c.crop, c.centerV, c.centerH, c.shrink, c.enlarge,
                   r);
    EXPECT_EQ(r, c.expected) << c.imgW << "x" << c.imgH << " in " << c.boxW << "x" << c.boxH << " fill " << c.fill
                             << " crop " << c.crop << " -> " << r.Left << "," << r.Top << "," << r.Right << ","
                             << r.Bottom;
  }
}

TEST(FitRect, VariantsAgreeWithComputeFitRect) {
  int32_t w = -1, h = -1;
  // The two flags are fill and enlarge. Shrinking needs no permission here, unlike in
  // ComputeFitRect.
  ComputeFitSize(400, 200, 100, 100, false, false, w, h);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 50);
  ComputeFitSize(50, 25, 100, 100, false, false, w, h);
  EXPECT_EQ(w, 50);
  EXPECT_EQ(h, 25);
  ComputeFitSize(50, 25, 100, 100, false, true, w, h);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 50);
  ComputeFitSize(400, 200, 100, 100, true, false, w, h);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);
  ComputeFitSize(0, 200, 100, 100, false, true, w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);

  TRect r;
  // The target rectangle supplies both the box size, 110 - 10 and 120 - 20, and the offset, so the
  // result equals the table row with X 10 and Y 20.
  ComputeFitRectInRect(400, 200, TRect{10, 20, 110, 120}, r, false, 0, true, true, true, false);
  EXPECT_EQ(r, (TRect{10, 45, 110, 95}));

  // These four are read and written: they hold the box on entry and the fitted rectangle on
  // return, so w and h must be set again before the call.
  int32_t x = 10, y = 20;
  w = 100;
  h = 100;
  ComputeFitBounds(400, 200, x, y, w, h, false, 0, true, false, true, false);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 45);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 50);
}

// ---- Points

TEST(PointLists, RotatePointsTurnsCounterClockwiseOnScreenAndSkipsMarkers) {
  std::vector<TPoint> points = {{10, 0}, {BLPathMarker, BLPathMarkerAlt}, {0, 10}, {7, 7}};
  RotatePoints(points, 3, 0, 0, 90);
  EXPECT_EQ(points[0], (TPoint{0, -10}));
  EXPECT_EQ(points[1], (TPoint{BLPathMarker, BLPathMarkerAlt}));
  EXPECT_EQ(points[2], (TPoint{10, 0}));
  EXPECT_EQ(points[3], (TPoint{7, 7}));  // beyond Count

  std::vector<TPoint> half = {{10, 0}, {BLPathMarker, 3}};
  // Half a turn about (5, 5) maps (x, y) to (10 - x, 10 - y), which gives (0, 10) for the first
  // point.
  RotatePoints(half, 99, 5, 5, 180);  // Count beyond the list is limited
  EXPECT_EQ(half[0], (TPoint{0, 10}));
  // Only one coordinate is a marker value: an ordinary point.
  EXPECT_EQ(half[1], (TPoint{10 - BLPathMarker, 7}));
}

TEST(PointLists, RotateDPointsAndCentroid) {
  // The second point holds marker values in both coordinates. It must come back unchanged to the
  // last bit, since a rotated marker would no longer be recognised, hence the exact comparison
  // below.
  std::vector<TDPoint> points = {{2, 1}, {1048575.0, 1048558.0}};
  RotateDPoints(points, 1, 1, 90);
  EXPECT_NEAR(points[0].X, 1, 1e-12);
  EXPECT_NEAR(points[0].Y, 0, 1e-12);
  EXPECT_EQ(points[1], TDPoint(1048575.0, 1048558.0));

  TDPoint c;
  const std::vector<TDPoint> square = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  GetDPointsCentroid(square, c);
  EXPECT_EQ(c, TDPoint(1, 1));
  // Reversing the direction changes the sign of the area and of the weighted sums alike, so their
  // quotient stays the same.
  const std::vector<TDPoint> triangle = {{0, 0}, {0, 3}, {3, 0}};  // clockwise: same centroid
  GetDPointsCentroid(triangle, c);
  EXPECT_DOUBLE_EQ(c.X, 1);
  EXPECT_DOUBLE_EQ(c.Y, 1);
  // Points on one line enclose no area to divide by. The answer is then (0, 0), not the middle
  // point (1, 1), and an empty list gives the same.
  const std::vector<TDPoint> line = {{0, 0}, {1, 1}, {2, 2}};
  GetDPointsCentroid(line, c);
  EXPECT_EQ(c, TDPoint(0, 0));
  GetDPointsCentroid({}, c);
  EXPECT_EQ(c, TDPoint(0, 0));

  // A square turned about its own centre keeps the centre.
  std::vector<TDPoint> turned = square;
  RotateDPointsAroundCentroid(turned, 90);
  EXPECT_NEAR(turned[0].X, 0, 1e-12);
  // The corner (0, 0) lies at (-1, -1) from the centre (1, 1); a quarter turn makes that (-1, 1),
  // so the corner lands on (0, 2).
  EXPECT_NEAR(turned[0].Y, 2, 1e-12);
}

TEST(PointLists, BoundsIgnoreMarkersForTheMaxima) {
  // Each coordinate is judged alone: the 3 beside a marker still sets the lowest y, and the -2
  // beside one sets the lowest x. Only the marker values themselves are kept out of the maxima.
  const std::vector<TPoint> points = {{5, 7}, {BLPathMarker, 3}, {-2, BLPathMarkerAlt}};
  int32_t minX, minY, maxX, maxY;
  GetPointsBounds(points, 3, minX, minY, maxX, maxY);
  EXPECT_EQ(minX, -2);
  EXPECT_EQ(minY, 3);
  EXPECT_EQ(maxX, 5);
  EXPECT_EQ(maxY, 7);
  GetPointsBounds(points, 0, minX, minY, maxX, maxY);
  // The OR of the four is 0 only if each of them is 0.
  EXPECT_EQ(minX | minY | maxX | maxY, 0);
  const std::vector<TPoint> markers = {{BLPathMarker, BLPathMarker}};
  GetPointsBounds(markers, 1, minX, minY, maxX, maxY);
  // Minima do take marker values, so a list of markers alone gives a minimum above its maximum;
  // the maximum keeps its starting value. Callers can't rely on an ordered pair here.
  EXPECT_EQ(minX, BLPathMarker);
  EXPECT_EQ(maxX, -kMaxInt);

  // The Double version skips whole marker points only.
  const std::vector<TDPoint> dpoints = {{1.5, 2}, {1048575.0, 1048575.0}, {1048575.0, -4}};
  double dminX, dminY, dmaxX, dmaxY;
  GetDPointsBounds(dpoints, 3, dminX, dminY, dmaxX, dmaxY);
  EXPECT_EQ(dminX, 1.5);
  EXPECT_EQ(dminY, -4);
  EXPECT_EQ(dmaxX, 1048575.0);
  EXPECT_EQ(dmaxY, 2);
  // With a count of 2 the half-marker point is left out, and the maximum falls back to 1.5.
  GetDPointsBounds(dpoints, 2, dminX, dminY, dmaxX, dmaxY);
  EXPECT_EQ(dmaxX, 1.5);
}

TEST(PointLists, FitPointsInRect) {
  std::vector<TPoint> points = {{0, 0}, {BLPathMarker, BLPathMarker}, {10, 20}};
  // Without KeepAspect the axes scale apart: 100 / 10 = 10 across and 100 / 20 = 5 down, so the
  // last point reaches the far corner.
  FitPointsInRect(points, 3, false, 100, 100, 200, 200);
  EXPECT_EQ(points[0], (TPoint{100, 100}));
  EXPECT_EQ(points[1], (TPoint{BLPathMarker, BLPathMarker}));
  EXPECT_EQ(points[2], (TPoint{200, 200}));

  points = {{0, 0}, {10, 20}};
  FitPointsInRect(points, 2, true, 100, 100, 200, 200);  // scale 5, x centred by 25
  EXPECT_EQ(points[0], (TPoint{125, 100}));
  EXPECT_EQ(points[1], (TPoint{175, 200}));

  // No height: sy is 1, so KeepAspect takes 1 for both and centres x.
  points = {{0, 3}, {10, 3}};
  // The width alone would allow a scale of 20 / 10 = 2. At scale 1 the line is 10 wide, which
  // leaves (20 - 10) / 2 = 5 on each side.
  FitPointsInRect(points, 2, true, 0, 0, 20, 20);
  EXPECT_EQ(points[0], (TPoint{5, 0}));
  EXPECT_EQ(points[1], (TPoint{15, 0}));

  points = {{3, 3}, {3, 3}};  // no extent at all: moved only
  FitPointsInRect(points, 2, false, 50, 60, 70, 80);
  EXPECT_EQ(points[0], (TPoint{50, 60}));

  std::vector<TDPoint> dpoints = {{0, 0}, {10, 20}};
  FitDPointsInRect(dpoints, 2, true, 100, 100, 200, 200);
  EXPECT_EQ(dpoints[0], TDPoint(125, 100));
  EXPECT_EQ(dpoints[1], TDPoint(175, 200));
  dpoints = {{0.1, 0.2}, {0.3, 0.7}};
  const std::vector<TDPoint> before = dpoints;
  // Values such as 0.1 and 0.3 have no exact binary form, so scaling and moving them could change
  // the last bits; points already in place have to stay identical.
  FitDPointsInRect(dpoints, 2, false, 0.1, 0.2, 0.3, 0.7);  // already there
  EXPECT_EQ(dpoints, before);
}

TEST(Transforms, TransformAndDecompose) {
  double x = 1, y = 2;
  // The arguments run a, b, c, d, tx, ty: x becomes 2 * 1 + 4 * 2 + 6 = 16 and y becomes 3 * 1 + 5
  // * 2 + 7 = 20.
  TransformDPoint(x, y, 2, 3, 4, 5, 6, 7);
  EXPECT_EQ(x, 16);
  EXPECT_EQ(y, 20);

  struct Case {
    double a, b, c, d;
    double angle;
  };
  const double c30 = std::cos(kPi / 6), s30 = std::sin(kPi / 6);
  const Case cases[] = {
      {c30, s30, -s30, c30, 30},  // rotation
      {0, 1, -1, 0, 90},          {c30, -s30, s30, c30, 330},  // negative angles wrap
      {2, 0, 0, -2, 0},           // mirrored: 180 added, then wrapped
      {-1, 0, 0, 1, 0},           {0, 0, 1, 1, 315},  // atan2(b, a) is 0: atan2(-c, d) decides
  };
  for (const Case& t : cases) {
    double tx, ty, sx, sy, angle;
    DecomposeTransformMatrix(t.a, t.b, t.c, t.d, 11, 12, tx, ty, sx, sy, angle);
    EXPECT_EQ(tx, 11);
    EXPECT_EQ(ty, 12);
    // The scales are the diagonal entries as they stand, signs included, not the lengths of the
    // axes: a pure rotation by 30 degrees reports about 0.866 rather than 1.
    EXPECT_EQ(sx, t.a);
    EXPECT_EQ(sy, t.d);
    EXPECT_NEAR(angle, t.angle, 1e-9) << t.a << " " << t.b << " " << t.c << " " << t.d;
    EXPECT_GE(angle, 0);
    EXPECT_LT(angle, 360);
  }
}

TEST(Transforms, RotatedSizes) {
  int32_t w, h;
  GetRotatedSize(10, 20, TDPoint(3, 4), 90, w, h);
  EXPECT_EQ(w, 20);
  EXPECT_EQ(h, 10);
  // The integer version cuts 15.14 to 15. The extent turned is one less than the size, as if
  // measured between the centres of the outer pixels, and the 1 is added back afterwards.
  GetRotatedSize(11, 11, TDPoint(5, 5), 45, w, h);  // 10 * sqrt 2 + 1 = 15.14
  EXPECT_EQ(w, 15);
  EXPECT_EQ(h, 15);
  TDPoint size;
  GetRotatedSizeF(10, 20, 90, size);
  EXPECT_NEAR(size.X, 20, 1e-9);
  EXPECT_NEAR(size.Y, 10, 1e-9);
  GetRotatedSizeF(11, 11, 45, size);
  EXPECT_NEAR(size.X, 10 * std::sqrt(2.0) + 1, 1e-9);

  TDRect bounds;
  // The corner (4, 0) goes to (0, -4) and (0, 2) goes to (2, 0), which gives the outer edges of
  // the result.
  GetRotatedDRectBounds(TDRect(0, 0, 4, 2), bounds, 0, 0, 90);  // (x, y) -> (y, -x)
  EXPECT_NEAR(bounds.Left, 0, 1e-12);
  EXPECT_NEAR(bounds.Top, -4, 1e-12);
  EXPECT_NEAR(bounds.Right, 2, 1e-12);
  EXPECT_NEAR(bounds.Bottom, 0, 1e-12);
}

TEST(Ellipses, PointInAndOnEllipse) {
  const TRect r{0, 0, 10, 10};
  EXPECT_TRUE(PointInEllipse(5, 5, r));
  EXPECT_TRUE(PointInEllipse(0, 5, r));  // on the edge
  EXPECT_FALSE(PointInEllipse(1, 1, r));
  EXPECT_FALSE(PointInEllipse(11, 5, r));
  // A rectangle without width or height has a zero radius; it contains no point, not even its own
  // corner.
  EXPECT_FALSE(PointInEllipse(0, 0, TRect{0, 0, 0, 10}));
  EXPECT_FALSE(PointInEllipse(0, 0, TRect{0, 0, 10, 0}));

  EXPECT_EQ(PointOnEllipse(100, 100, 50, 20, 0), (TPoint{150, 100}));
  EXPECT_EQ(PointOnEllipse(100, 100, 50, 20, 90), (TPoint{100, 80}));  // up on screen
  // The offsets are cut, not the final coordinates: 20 * sin 45 = 14.14 becomes 14 and y is 100 -
  // 14 = 86, whereas cutting 85.86 would give 85.
  EXPECT_EQ(PointOnEllipse(100, 100, 50, 20, 45), (TPoint{135, 86}));  // truncated
}

TEST(Ellipses, HalfWidthAtRow) {
  struct Case {
    int32_t a, h, row, expected;
  };
  // For height 9 the middle row is 4 and the values follow a vertical radius of (9 + 1) / 2 = 5.
  // Row 0 lies 4 rows away, so its half width is 10 * sqrt(1 - 16 / 25) = 6; row 2 gives 9.17, cut
  // to 9.
  const Case cases[] = {
      {10, 9, 4, 10}, {10, 9, 0, 6}, {10, 9, 8, 6}, {10, 9, 2, 9}, {7, 1, 0, 7},
      // Outside the rows, and heights without rows: 0, never a NaN cast.
      {10, 9, -1, 0}, {10, 9, 9, 0}, {10, 9, kMaxInt, 0}, {10, 9, kMinInt, 0},
      {10, -1, 0, 0}, {10, -1, -1, 0}, {10, 0, 0, 0}, {10, -5, -3, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EllipseHalfWidthAtRow(c.a, c.h, c.row), c.expected) << c.a << " " << c.h << " " << c.row;
}

TEST(Angles, NormalizeAngle360) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in, out;
  };
  // The result lies in [0, 360). Adding 360 to -1e-20 rounds to 360 itself, which is outside that
  // range, so 0 is expected; infinities and NaN have no remainder and also give 0.
  const Case cases[] = {
      {-30, 330},  {720, 0},     {360, 0},  {0, 0},       {359.5, 359.5}, {-720, 0},     {-360.25, 359.75},
      {1e20, 280}, {-1e20, 80},  {-1e-20, 0},  // would round to 360
      {inf, 0},    {-inf, 0},    {std::nan(""), 0},
  };
  for (const Case& c : cases) {
    double a = c.in;
    NormalizeAngle360(a);
    EXPECT_EQ(a, c.out) << c.in;
  }
}

TEST(Angles, LineAngle) {
  struct Case {
    double x1, y1, x2, y2, expected;
  };
  // Upward on screen, with y falling, is pi / 2. A y difference of 1e-9 counts as level; without
  // that tolerance the line to (1, 1e-9) would report an angle just below a full turn instead of
  // 0.
  const Case cases[] = {
      {0, 0, 1, 0, 0},           {0, 0, 0, -1, kPi / 2},         {0, 0, -1, 0, kPi},
      {0, 0, 0, 1, 3 * kPi / 2}, {5, 5, 5, 5, 0},                {0, 0, 1, 1, 7 * kPi / 4},
      {0, 0, 1, -1, kPi / 4},    {0, 0, -1, -1, 3 * kPi / 4},    {0, 0, 1, 1e-9, 0},  // within 1e-8: level
      {0, 0, -5, 1e-9, kPi},     {2, 3, 2 + 1e-9, 9, 3 * kPi / 2},
  };
  for (const Case& c : cases) {
    const double a = LineAngle(c.x1, c.y1, c.x2, c.y2);
    EXPECT_DOUBLE_EQ(a, c.expected) << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2;
    EXPECT_LT(a, 2 * kPi);
  }
  // The axis directions are exact, not merely close.
  EXPECT_EQ(LineAngle(0, 0, 0, -1), kPi / 2);
  EXPECT_EQ(LineAngle(0, 0, 0, 1), 3 * kPi / 2);
}

TEST(Angles, VertexAngleAndTurnDirection) {
  struct Case {
    int32_t x1, y1, x2, y2, x3, y3;
    double expected;
  };
  // The angle is measured at the second point. If the turn is -1 the result is a full turn minus
  // the inner angle: for (2, 0), (0, 0), (1, 1) that is 2 pi - pi / 4. In the row with two equal
  // points the sides count as 1, 3 and 3, so the cosine is (1 + 9 - 9) / (2 * 1 * 3) = 1 / 6.
  const Case cases[] = {
      {0, 0, 1, 0, 2, 0, kPi},           {0, 0, 1, 0, 1, 1, kPi / 2}, {0, 0, 1, 0, 1, -1, 3 * kPi / 2},
      {0, 9, 0, 5, 0, 0, kPi},           // vertical straight angle
      {0, 0, 1, 1, 2, 2, kPi},           {3, 1, 1, 0, -5, -3, kPi},  // diagonal straight angles
      {0, 0, 2, 2, 1, 1, 0},             // P3 back on P1P2: no angle
      {0, 0, 0, 0, 3, 0, std::acos(1.0 / 6)},  // a zero distance counts as 1
      {2, 0, 0, 0, 1, 1, 7 * kPi / 4},  // turn -1
  };
  for (const Case& c : cases)
    EXPECT_NEAR(VertexAngle(c.x1, c.y1, c.x2, c.y2, c.x3, c.y3), c.expected, 1e-7)
        << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2 << " " << c.x3 << "," << c.y3;

  struct Turn {
    TPoint p1, p2, p3;
    int32_t expected;
  };
  // Points on one line are told apart by place: beyond P2 gives 1, behind P1 gives -1, and between
  // the two or on P2 gives 0. With coordinates at both ends of the 32-bit range a difference is
  // almost 2^32 and a product almost 2^64, so 64-bit arithmetic would lose the sign.
  const Turn turns[] = {
      {{0, 0}, {1, 0}, {1, 1}, 1},  {{0, 0}, {1, 0}, {1, -1}, -1}, {{0, 0}, {1, 0}, {-1, 0}, -1},  // behind P1
      {{0, 0}, {1, 0}, {2, 0}, 1},  {{0, 0}, {2, 0}, {1, 0}, 0},   {{0, 0}, {0, 2}, {0, 2}, 0},
      // Products beyond 64 bits.
      {{kMinInt, kMinInt}, {kMaxInt, kMinInt}, {kMaxInt, kMaxInt}, 1},
      {{kMinInt, kMinInt}, {kMaxInt, kMaxInt}, {kMaxInt, kMinInt}, -1},
      {{kMinInt, 0}, {kMaxInt, 0}, {kMinInt + 1, 0}, 0},
  };
  for (const Turn& t : turns)
    EXPECT_EQ(TurnDirection(t.p1, t.p2, t.p3), t.expected)
        << t.p1.X << "," << t.p1.Y << " " << t.p2.X << "," << t.p2.Y << " " << t.p3.X << "," << t.p3.Y;
}

TEST(Angles, ArcCosGuardedAndConversions) {
  EXPECT_EQ(ArcCosGuarded(1), 0);
  // Both ends of the range give 0, although the arc cosine of -1 is pi. Code that needs pi for a
  // straight angle, as VertexAngle reports it, has to treat that case apart.
  EXPECT_EQ(ArcCosGuarded(-1), 0);
  EXPECT_DOUBLE_EQ(ArcCosGuarded(0), kPi / 2);
  EXPECT_DOUBLE_EQ(ArcCosGuarded(0.5), kPi / 3);
  EXPECT_DOUBLE_EQ(ArcCosGuarded(-0.5), 2 * kPi / 3);
  EXPECT_EQ(ArcCosGuarded(1.0000001), 0);
  EXPECT_EQ(ArcCosGuarded(-2), 0);
  EXPECT_EQ(ArcCosGuarded(std::nan("")), 0);
  EXPECT_DOUBLE_EQ(DegreesToRadians(180), kPi);
  EXPECT_DOUBLE_EQ(RadiansToDegrees(kPi / 2), 90);
}

// ---- Bounds accumulation and small records

TEST(SmallHelpers, BoundsAccumulation) {
  TRect r;
  // The edges start crossed over, so the first point replaces all four and no flag for an empty
  // rectangle is needed.
  InitBoundsRect(r);
  EXPECT_EQ(r, (TRect{kMaxInt, kMaxInt, -kMaxInt, -kMaxInt}));
  ExtendBoundsRect(r, 3, 4);
  // Right and bottom hold the largest coordinates themselves, not one past them: a single point
  // gives a rectangle of zero width and height.
  EXPECT_EQ(r, (TRect{3, 4, 3, 4}));
  ExtendBoundsRectByPoint(r, TPoint{-1, 10});
  EXPECT_EQ(r, (TRect{-1, 4, 3, 10}));
  ExtendBoundsRectByDPoint(r, TDPoint(4.5, 2.5));  // halves to even: (4, 2)
  EXPECT_EQ(r, (TRect{-1, 2, 4, 10}));
}

TEST(SmallHelpers, RecordsAndConversions) {
  EXPECT_TRUE(SameDPoint(TDPoint(1, 2), TDPoint(1, 2)));
  // Equality is exact with no tolerance, and 0.1 + 0.2 differs from 0.3 in the last bits.
  EXPECT_FALSE(SameDPoint(TDPoint(0.1 + 0.2, 0), TDPoint(0.3, 0)));
  EXPECT_TRUE(SameDRect(TDRect(1, 2, 3, 4), TDRect(1, 2, 3, 4)));
  EXPECT_FALSE(SameDRect(TDRect(1, 2, 3, 4), TDRect(1, 2, 3, 5)));
  EXPECT_DOUBLE_EQ(DPointDistance(1, 1, 4, 5), 5);
  EXPECT_EQ(MakeRectangle(1, 2, 3, 4), (TBLRectangle{1, 2, 3, 4}));
  struct Case {
    double pixels;
    int32_t points;
  };
  // Pixels at 96 per inch times 72 / 96 give points, and halves go to the even number: 2 gives 1.5
  // and becomes 2, while 6 gives 4.5 and becomes 4. Values too large for 32 bits are limited, and
  // NaN gives 0.
  const Case cases[] = {{96, 72}, {4, 3}, {2, 2}, {10, 8}, {6, 4}, {-10, -8}, {1e300, kMaxInt}, {std::nan(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(PixelsToPoints(c.pixels), c.points) << c.pixels;
  EXPECT_TRUE(IsMarkerValue(1048575));
  EXPECT_TRUE(IsMarkerValue(1048558));
  EXPECT_FALSE(IsMarkerValue(1048576));
  EXPECT_TRUE(IsMarkerPoint(TPoint{1048558, 1048575}));
  EXPECT_FALSE(IsMarkerPoint(TPoint{1048558, 0}));
  EXPECT_TRUE(IsMarkerDPoint(TDPoint(1048575.0, 1048575.0)));
  // The value is compared as it is, not rounded first, so half a unit off a marker is an ordinary
  // coordinate.
  EXPECT_FALSE(IsMarkerDPoint(TDPoint(1048575.5, 1048575.0)));
}

// ---- Sizes of scaled loads

TEST(ScaledLoads, CalcRequestedSize) {
  struct Case {
    int32_t srcW, srcH, reqW, reqH;
    bool keepAspect;
    int32_t outW, outH;
  };
  // A request of -1 is derived from the other side: 800 * 300 / 600 = 400. If neither side is
  // positive, or one is 0, the source size stays. A derived side too large for 32 bits is limited
  // to the largest integer.
  const Case cases[] = {
      {800, 600, -1, 300, false, 400, 300},
      {800, 600, 400, -1, false, 400, 300},
      {800, 600, 0, 300, false, 800, 600},  // a 0 beside a positive request
      {800, 600, 400, 0, true, 800, 600},
      {800, 600, 0, 0, true, 800, 600},
      {800, 600, -1, -1, true, 800, 600},
      {800, 600, -5, 0, true, 800, 600},
      {800, 600, 400, 400, false, 400, 400},
      {800, 600, 400, 400, true, 400, 300},
      {0, 600, 400, 400, true, 400, 400},  // nothing to keep the aspect of
      // A zero side from a broken header keeps the source size.
      {800, 0, -1, 300, false, 800, 0},
      {0, 600, 400, -1, false, 0, 600},
      // Products beyond 32 bits.
      {100000, 50000, -1, 40000, false, 80000, 40000},
      {50000, 100000, 40000, -1, false, 40000, 80000},
      {2000000000, 3, -1, 1000000000, false, kMaxInt, 1000000000},
  };
  for (const Case& c : cases) {
    int32_t w = -7, h = -7;
    CalcRequestedSize(c.srcW, c.srcH, c.reqW, c.reqH, c.keepAspect, w, h);
    EXPECT_EQ(w, c.outW) << c.srcW << "x" << c.srcH << " req " << c.reqW << "x" << c.reqH;
    EXPECT_EQ(h, c.outH) << c.srcW << "x" << c.srcH << " req " << c.reqW << "x" << c.reqH;
  }
}

TEST(ScaledLoads, FitSizeKeepAspect) {
  struct Case {
    int32_t srcW, srcH, boxW, boxH, outW, outH;
  };
  // 3 x 2 in a box of 10 gives a height of 6.67, which is rounded to 7, unlike in ComputeFitRect,
  // where fractions are cut.
  const Case cases[] = {
      {800, 600, 400, 400, 400, 300}, {600, 800, 400, 400, 300, 400}, {3, 2, 10, 10, 10, 7},
      {3, 3, 10, 10, 10, 10},         {10000, 10, 100, 100, 100, 1},  // 0.1 rounds to 0, made 1
      {0, 600, 400, 400, -7, -7},     {800, 0, 400, 400, -7, -7},     // untouched
  };
  for (const Case& c : cases) {
    // Here -7 is also an expected result: a source without width or height must leave both outputs
    // as the caller set them.
    int32_t w = -7, h = -7;
    FitSizeKeepAspect(c.srcW, c.srcH, c.boxW, c.boxH, w, h);
    EXPECT_EQ(w, c.outW) << c.srcW << "x" << c.srcH << " in " << c.boxW << "x" << c.boxH;
    EXPECT_EQ(h, c.outH) << c.srcW << "x" << c.srcH << " in " << c.boxW << "x" << c.boxH;
  }
}

TEST(ScaledLoads, ScaleDownDivisor) {
  struct Case {
    int32_t srcW, srcH, reqW, reqH, divisor;
  };
  // The side with the larger ratio decides: 4000 / 500 = 8 wins over 3000 / 500 = 6, and 500 x 375
  // is just the picture fitted into the request. The ratio goes down to the divisor, so 4000 /
  // 1999 gives 2 and 4000 / 3000 gives 1. A request that is zero or negative on either side means
  // no reduction.
  const Case cases[] = {
      {4000, 3000, 500, 500, 8},   {4000, 3000, 1000, 1000, 4}, {4000, 3000, 2000, 1500, 2},
      {4000, 3000, 1999, 1499, 2}, {4000, 3000, 3000, 3000, 1}, {4000, 3000, 4000, 3000, 1},
      {100, 100, 5000, 5000, 1},   {4000, 3000, 0, 500, 1},     {4000, 3000, 500, -1, 1},
      {0, 0, 500, 500, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScaleDownDivisor(c.srcW, c.srcH, c.reqW, c.reqH), c.divisor)
        << c.srcW << "x" << c.srcH << " req " << c.reqW << "x" << c.reqH;
}

}  // namespace
