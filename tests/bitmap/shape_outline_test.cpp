#include "bitmap/shape_outline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using namespace bl;

struct TBounds {
  double MinX, MinY, MaxX, MaxY;
};

TBounds BoundsOf(const std::vector<TDPoint>& P) {
  TBounds b{P.at(0).X, P.at(0).Y, P.at(0).X, P.at(0).Y};
  for (const TDPoint& p : P) {
    b.MinX = std::min(b.MinX, p.X);
    b.MinY = std::min(b.MinY, p.Y);
    b.MaxX = std::max(b.MaxX, p.X);
    b.MaxY = std::max(b.MaxY, p.Y);
  }
  return b;
}

void ExpectBounds(const std::vector<TDPoint>& P, double L, double T, double R, double B, double Tol = 1e-9) {
  const TBounds b = BoundsOf(P);
  EXPECT_NEAR(b.MinX, L, Tol);
  EXPECT_NEAR(b.MinY, T, Tol);
  EXPECT_NEAR(b.MaxX, R, Tol);
  EXPECT_NEAR(b.MaxY, B, Tol);
}

constexpr TBLShape kKinds[] = {blsEllipse,        blsHalfEllipse, blsQuarterEllipse,
                               blsEllipseSegment, blsRectangle,   blsRoundRect};

TEST(ShapeOutline, EveryKindFillsItsBoxWithAClosedPolygon) {
  for (TBLShape kind : kKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<TDPoint> p;
    const int32_t n = BuildShapeOutlineD(kind, 10, 20, 300, 120, 0, 0, 0, p);
    ASSERT_EQ(n, static_cast<int32_t>(p.size()));
    ASSERT_GE(n, 4);
    ExpectBounds(p, 10, 20, 310, 140);
    // Closed implicitly, no repeated points.
    EXPECT_NE(p.front(), p.back());
    for (size_t i = 1; i < p.size(); ++i) EXPECT_NE(p[i - 1], p[i]);
  }
}

TEST(ShapeOutline, PointCounts) {
  std::vector<TDPoint> p;
  EXPECT_EQ(BuildShapeOutlineD(blsRectangle, 0, 0, 50, 40, 0, 0, 0, p), 4);
  EXPECT_EQ(p, (std::vector<TDPoint>{{0, 0}, {50, 0}, {50, 40}, {0, 40}}));
  // Ellipses: a multiple of four (the extremes are points), at least 16,
  // and more for a larger box.
  const int32_t tiny = BuildShapeOutlineD(blsEllipse, 0, 0, 2, 2, 0, 0, 0, p);
  EXPECT_EQ(tiny, 16);
  const int32_t small = BuildShapeOutlineD(blsEllipse, 0, 0, 40, 40, 0, 0, 0, p);
  const int32_t large = BuildShapeOutlineD(blsEllipse, 0, 0, 2000, 2000, 0, 0, 0, p);
  EXPECT_EQ(small % 4, 0);
  EXPECT_EQ(large % 4, 0);
  EXPECT_GT(small, 16);
  EXPECT_GT(large, 2 * small);
  EXPECT_LE(large, 4096);
  // The quarter's corner is one point: the ellipse's centre at bottom-left.
  BuildShapeOutlineD(blsQuarterEllipse, 0, 0, 100, 100, 0, 0, 0, p);
  EXPECT_EQ(std::count(p.begin(), p.end(), TDPoint(0, 100)), 1);
  EXPECT_EQ(std::count(p.begin(), p.end(), TDPoint(0, 0)), 1);
  EXPECT_EQ(std::count(p.begin(), p.end(), TDPoint(100, 100)), 1);
}

// Every point lies on the ellipse and no chord strays more than the
// tolerance inside it, at a small and a large size.
TEST(ShapeOutline, EllipsePointsAreOnTheCurveAndDenseEnough) {
  for (double r : {15.0, 400.0}) {
    std::vector<TDPoint> p;
    BuildShapeOutlineD(blsEllipse, 0, 0, 2 * r, 2 * r, 0, 0, 0, p);
    for (size_t i = 0; i < p.size(); ++i) {
      const TDPoint& a = p[i];
      const TDPoint& b = p[(i + 1) % p.size()];
      EXPECT_NEAR(std::hypot(a.X - r, a.Y - r), r, 1e-9);
      const double mid = std::hypot((a.X + b.X) / 2 - r, (a.Y + b.Y) / 2 - r);
      EXPECT_LE(r - mid, 0.1 + 1e-9);
    }
  }
}

TEST(ShapeOutline, SegmentAngleChoosesTheCut) {
  std::vector<TDPoint> seg, ell, half;
  // 360 degrees: the whole ellipse.
  BuildShapeOutlineD(blsEllipseSegment, 0, 0, 100, 60, 360, 0, 0, seg);
  for (const TDPoint& q : seg) EXPECT_NEAR(std::pow((q.X - 50) / 50, 2) + std::pow((q.Y - 30) / 30, 2), 1, 1e-9);
  // 180 degrees: the half ellipse, chord on the bottom edge.
  BuildShapeOutlineD(blsEllipseSegment, 0, 0, 100, 50, 180, 0, 0, seg);
  BuildShapeOutlineD(blsHalfEllipse, 0, 0, 100, 50, 0, 0, 0, half);
  ASSERT_EQ(seg.size(), half.size());
  for (size_t i = 0; i < seg.size(); ++i) {
    EXPECT_NEAR(seg[i].X, half[i].X, 1e-9);
    EXPECT_NEAR(seg[i].Y, half[i].Y, 1e-9);
  }
  EXPECT_DOUBLE_EQ(half.front().Y, 50);
  EXPECT_DOUBLE_EQ(half.back().Y, 50);
  // 90 degrees at its preferred ratio: a circular arc whose chord ends are
  // the box's bottom corners and whose top is the top edge's middle.
  const double ar = ShapePreferredAspectRatio(blsEllipseSegment, 90);
  EXPECT_NEAR(ar, 2 * std::sin(std::numbers::pi / 4) / (1 - std::cos(std::numbers::pi / 4)), 1e-12);
  BuildShapeOutlineD(blsEllipseSegment, 0, 0, 200 * ar, 200, 90, 0, 0, seg);
  const double radius = 100 * ar / std::sin(std::numbers::pi / 4);
  for (const TDPoint& q : seg) EXPECT_NEAR(std::hypot(q.X - 100 * ar, q.Y - radius), radius, 1e-6);
  // The default (0) is 120 degrees.
  BuildShapeOutlineD(blsEllipseSegment, 0, 0, 100, 100, 120, 1, 0, seg);
  BuildShapeOutlineD(blsEllipseSegment, 0, 0, 100, 100, 0, 1, 0, ell);
  EXPECT_EQ(seg, ell);
}

TEST(ShapeOutline, RoundRectCornerRadiusIsAPercentOfTheShorterSide) {
  std::vector<TDPoint> p;
  // 20 % by default: radius 20 of the 100-high side.
  BuildShapeOutlineD(blsRoundRect, 0, 0, 200, 100, 0, 0, 0, p);
  EXPECT_EQ(std::count(p.begin(), p.end(), TDPoint(20, 0)), 1);
  EXPECT_EQ(std::count(p.begin(), p.end(), TDPoint(180, 0)), 1);
  EXPECT_EQ(std::count(p.begin(), p.end(), TDPoint(0, 0)), 0);
  for (const TDPoint& q : p) {
    if (q.X < 20 && q.Y < 20) {
      EXPECT_NEAR(std::hypot(q.X - 20, q.Y - 20), 20, 1e-9);
    }
  }
  // 50 % and more of a square: a circle.
  BuildShapeOutlineD(blsRoundRect, 0, 0, 80, 80, 90, 0, 0, p);
  for (const TDPoint& q : p) EXPECT_NEAR(std::hypot(q.X - 40, q.Y - 40), 40, 1e-9);
  ExpectBounds(p, 0, 0, 80, 80);
}

TEST(ShapeOutline, AspectRatioCentresTheShapeInTheBox) {
  const struct {
    TBLShape Kind;
    double L, T, W, H, Ratio;
    TBounds Want;
  } cases[] = {
      {blsEllipse, 0, 0, 200, 100, 1, {50, 0, 150, 100}},
      {blsEllipse, 0, 0, 100, 200, 1, {0, 50, 100, 150}},
      {blsRectangle, 10, 10, 100, 100, 2, {10, 35, 110, 85}},
      {blsHalfEllipse, 0, 0, 100, 100, ShapePreferredAspectRatio(blsHalfEllipse, 0), {0, 25, 100, 75}},
      {blsRoundRect, 0, 0, 300, 100, ShapePreferredAspectRatio(blsRoundRect, 0), {100, 0, 200, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.W);
    std::vector<TDPoint> p;
    BuildShapeOutlineD(c.Kind, c.L, c.T, c.W, c.H, 0, c.Ratio, 0, p);
    ExpectBounds(p, c.Want.MinX, c.Want.MinY, c.Want.MaxX, c.Want.MaxY);
  }
  EXPECT_EQ(ShapePreferredAspectRatio(blsEllipse, 0), 1);
  EXPECT_EQ(ShapePreferredAspectRatio(blsQuarterEllipse, 0), 1);
  EXPECT_EQ(ShapePreferredAspectRatio(blsRectangle, 0), 1);
  EXPECT_EQ(ShapePreferredAspectRatio(blsHalfEllipse, 0), 2);
  EXPECT_NEAR(ShapePreferredAspectRatio(blsEllipseSegment, 180), 2, 1e-12);
}

// Turning keeps the box centre; a positive angle turns clockwise on the
// screen, so the half ellipse's dome (on top) goes to the right.
TEST(ShapeOutline, RotationTurnsAboutTheBoxCentre) {
  std::vector<TDPoint> p;
  BuildShapeOutlineD(blsRectangle, 0, 0, 200, 100, 0, 0, 90, p);
  ExpectBounds(p, 50, -50, 150, 150, 1e-9);
  BuildShapeOutlineD(blsHalfEllipse, 0, 0, 200, 100, 0, 0, 90, p);
  // The chord (bottom edge, y = 100) turns to the left at x = 100 - 50.
  ExpectBounds(p, 50, -50, 150, 150, 1e-9);
  EXPECT_NEAR(p.front().X, 50, 1e-9);
  EXPECT_NEAR(p.front().Y, 150, 1e-9);
  for (double angle : {30.0, -75.0, 180.0}) {
    BuildShapeOutlineD(blsEllipse, 0, 0, 200, 100, 0, 0, angle, p);
    const TBounds b = BoundsOf(p);
    EXPECT_NEAR((b.MinX + b.MaxX) / 2, 100, 1e-6);
    EXPECT_NEAR((b.MinY + b.MaxY) / 2, 50, 1e-6);
  }
}

TEST(ShapeOutline, EmptyOrBrokenBoxesGiveNoPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double L, T, W, H, Ratio, Angle;
  } cases[] = {{0, 0, 0, 10, 0, 0},  {0, 0, 10, 0, 0, 0},   {0, 0, -5, 10, 0, 0},   {nan, 0, 10, 10, 0, 0},
               {0, 0, inf, 10, 0, 0}, {0, 0, 10, 10, nan, 0}, {0, 0, 10, 10, 0, inf}, {0, 0, 10, nan, 0, 0}};
  for (const auto& c : cases)
    for (TBLShape kind : kKinds) {
      std::vector<TDPoint> p{{1, 1}};
      EXPECT_EQ(BuildShapeOutlineD(kind, c.L, c.T, c.W, c.H, 0, c.Ratio, c.Angle, p), 0);
      EXPECT_TRUE(p.empty());
    }
  std::vector<TDPoint> p;
  EXPECT_EQ(BuildShapeOutlineD(static_cast<TBLShape>(77), 0, 0, 10, 10, 0, 0, 0, p), 0);
}

}  // namespace
