#include "bitmap/shape_outline.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "foundation/geometry.h"

namespace bl {

namespace {

constexpr double kPi = std::numbers::pi;
// Largest distance, in pixels, between a chord and its arc.
constexpr double kArcTolerance = 0.1;
constexpr int32_t kMinTurnSegments = 16;
constexpr int32_t kMaxTurnSegments = 4096;

int32_t SegmentAngle(int32_t ShapeModifier) {
  if (ShapeModifier <= 0) return 120;
  return std::min(ShapeModifier, 360);
}

double CornerPercent(int32_t ShapeModifier) {
  if (ShapeModifier <= 0) return 20;
  return std::min(ShapeModifier, 50);
}

// Segments of a whole turn of radius Radius (pixels) within the tolerance.
int32_t TurnSegments(double Radius) {
  if (!(Radius > kArcTolerance * 2)) return kMinTurnSegments;
  const double step = std::acos(1 - kArcTolerance / Radius);
  const double n = std::ceil(2 * kPi / (2 * step));
  if (!(n < kMaxTurnSegments)) return kMaxTurnSegments;
  return std::max(kMinTurnSegments, (static_cast<int32_t>(n) + 3) / 4 * 4);
}

// Segments for an arc of Sweep degrees: even, so that a symmetric arc has
// its middle as a point.
int32_t ArcSegments(double Radius, double Sweep) {
  const int32_t n = static_cast<int32_t>(std::ceil(TurnSegments(Radius) * std::fabs(Sweep) / 360));
  return std::max(2, (n + 1) / 2 * 2);
}

// The unit-circle point at Degrees (counter-clockwise, y up). The axis
// directions come out exact, so that the outline meets the box edges.
TDPoint UnitPoint(double Degrees) {
  const double q = Degrees / 90;
  if (q == std::floor(q)) {
    switch (((static_cast<int64_t>(q) % 4) + 4) % 4) {
      case 0: return {1, 0};
      case 1: return {0, 1};
      case 2: return {-1, 0};
      default: return {0, -1};
    }
  }
  const double r = Degrees * kPi / 180;
  return {std::cos(r), std::sin(r)};
}

// Arc points from Start over Sweep degrees, both ends included.
void AddArc(std::vector<TDPoint>& Points, double Start, double Sweep, int32_t Segments) {
  for (int32_t i = 0; i <= Segments; ++i) Points.push_back(UnitPoint(Start + Sweep * i / Segments));
}

// Maps points given with y up onto the box, their own bounds onto its edges.
void MapOntoBox(std::vector<TDPoint>& Points, double Left, double Top, double Width, double Height) {
  double minX = Points[0].X, maxX = minX, minY = Points[0].Y, maxY = minY;
  for (const TDPoint& p : Points) {
    minX = std::min(minX, p.X);
    maxX = std::max(maxX, p.X);
    minY = std::min(minY, p.Y);
    maxY = std::max(maxY, p.Y);
  }
  const double sx = maxX > minX ? Width / (maxX - minX) : 0;
  const double sy = maxY > minY ? Height / (maxY - minY) : 0;
  for (TDPoint& p : Points) {
    // The far edges are set exactly: (x - min) * scale may miss them by an ulp.
    p.X = p.X == maxX ? Left + Width : Left + (p.X - minX) * sx;
    p.Y = p.Y == minY ? Top + Height : Top + (maxY - p.Y) * sy;
  }
}

// Arc of the segment with central angle Angle, centred at the top.
void AddSegmentArc(std::vector<TDPoint>& Points, double Angle, double Radius) {
  AddArc(Points, 90 - Angle / 2, Angle, ArcSegments(Radius, Angle));
}

void BuildRoundRect(std::vector<TDPoint>& Points, double L, double T, double W, double H, int32_t ShapeModifier) {
  const double r = std::min(W, H) * CornerPercent(ShapeModifier) / 100;
  const double R = L + W, B = T + H;
  if (r < kArcTolerance) {
    Points = {{L, T}, {R, T}, {R, B}, {L, B}};
    return;
  }
  const int32_t m = ArcSegments(r, 90);
  // Corner centres and the arc start of each, clockwise on the screen from
  // the top-left corner (angles counter-clockwise with y up).
  const struct {
    double cx, cy, start;
  } corners[4] = {{L + r, T + r, 180}, {R - r, T + r, 90}, {R - r, B - r, 0}, {L + r, B - r, 270}};
  for (const auto& c : corners)
    for (int32_t i = 0; i <= m; ++i) {
      const TDPoint u = UnitPoint(c.start - 90.0 * i / m);
      Points.push_back({c.cx + r * u.X, c.cy - r * u.Y});
    }
}

void DropRepeatedPoints(std::vector<TDPoint>& Points) {
  Points.erase(std::unique(Points.begin(), Points.end()), Points.end());
  while (Points.size() > 1 && Points.back() == Points.front()) Points.pop_back();
}

}  // namespace

double ShapePreferredAspectRatio(TBLShape Shape, int32_t ShapeModifier) {
  switch (Shape) {
    case blsHalfEllipse: return 2;
    case blsEllipseSegment: {
      const double half = SegmentAngle(ShapeModifier) * kPi / 360;
      const double w = half < kPi / 2 ? 2 * std::sin(half) : 2;
      return w / (1 - std::cos(half));
    }
    default: return 1;
  }
}

int32_t BuildShapeOutlineD(TBLShape Shape, double Left, double Top, double Width, double Height,
                           int32_t ShapeModifier, double AspectRatio, double Angle, std::vector<TDPoint>& Points) {
  Points.clear();
  if (!std::isfinite(Left) || !std::isfinite(Top) || !std::isfinite(Width) || !std::isfinite(Height) ||
      !std::isfinite(AspectRatio) || !std::isfinite(Angle) || !(Width > 0) || !(Height > 0))
    return 0;
  const double cx = Left + Width / 2, cy = Top + Height / 2;
  double L = Left, T = Top, W = Width, H = Height;
  if (AspectRatio > 0) {
    if (W / H > AspectRatio) {
      W = H * AspectRatio;
      L = cx - W / 2;
    } else {
      H = W / AspectRatio;
      T = cy - H / 2;
    }
  }
  // The radius in pixels of the most stretched arc sets the point density.
  const double radius = std::max(W, H);
  switch (Shape) {
    case blsEllipse: AddArc(Points, 0, 360, TurnSegments(radius / 2)); break;
    case blsHalfEllipse: AddArc(Points, 0, 180, ArcSegments(radius, 180)); break;
    case blsQuarterEllipse:
      AddArc(Points, 0, 90, ArcSegments(radius, 90));
      Points.push_back({0, 0});
      break;
    case blsEllipseSegment: {
      const double a = SegmentAngle(ShapeModifier);
      // A flat segment stretched to the box has a large radius.
      const double flat = 1 - std::cos(a * kPi / 360);
      AddSegmentArc(Points, a, radius / std::min(1.0, flat));
      break;
    }
    case blsRectangle: Points = {{L, T}, {L + W, T}, {L + W, T + H}, {L, T + H}}; break;
    case blsRoundRect: BuildRoundRect(Points, L, T, W, H, ShapeModifier); break;
    default: return 0;
  }
  if (Shape == blsEllipse || Shape == blsHalfEllipse || Shape == blsQuarterEllipse || Shape == blsEllipseSegment)
    MapOntoBox(Points, L, T, W, H);
  DropRepeatedPoints(Points);
  if (Angle != 0) RotateDPoints(Points, cx, cy, -Angle);
  return static_cast<int32_t>(Points.size());
}

}  // namespace bl
