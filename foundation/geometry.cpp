/*
 * Plane geometry on integer and floating-point coordinates: fitting images into boxes, rotating
 * and scaling point lists, measuring bounds and angles, and choosing sizes for scaled loads. The
 * image-fitting functions all lead to ComputeFitRect, and the point-fitting ones first take the
 * bounds and then map each point from them. Marker points inside a list are recognised by value
 * and left unchanged by rotation and fitting. Integer results are mostly computed in 64 bits or
 * double and clamped at the end. No state is kept between calls; results come back through
 * references or return values.
 */
#include "foundation/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "platform/rtl/numerics.h"

namespace bl {

namespace {

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinInt = std::numeric_limits<int32_t>::min();
constexpr double kPi = std::numbers::pi;
__extension__ using Int128 = __int128;

// Results land in Integer fields; huge or non-finite values must not wrap.
int32_t ClampInt(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, kMinInt, kMaxInt)); }

// The clamp comes before the conversion, because a double beyond the 64-bit range has no valid
// integer value. Infinities and NaN give 0.
int32_t RoundInt(double v) {
  if (!std::isfinite(v)) return 0;
  return ClampInt(vcl::Round(std::clamp(v, double(kMinInt), double(kMaxInt))));
}

int32_t TruncInt(double v) {
  if (!std::isfinite(v)) return 0;
  return ClampInt(vcl::Trunc(std::clamp(v, double(kMinInt), double(kMaxInt))));
}

bool IsMarkerDouble(double v) { return v == BLPathMarker || v == BLPathMarkerAlt; }

// Brings Count into 0..Size, as span::first has undefined behaviour for a count beyond the span.
int32_t Limit(int32_t Count, size_t Size) {
  return static_cast<int32_t>(std::min<int64_t>(std::max(Count, 0), static_cast<int64_t>(Size)));
}

}  // namespace

bool IsMarkerValue(int32_t v) { return v == BLPathMarker || v == BLPathMarkerAlt; }
// Both coordinates must hold a marker value, though not necessarily the same one; a point with
// just one is an ordinary point.
bool IsMarkerPoint(const TPoint& p) { return IsMarkerValue(p.X) && IsMarkerValue(p.Y); }
bool IsMarkerDPoint(const TDPoint& p) { return IsMarkerDouble(p.X) && IsMarkerDouble(p.Y); }

// ---- Fitting an image into a box

void ComputeFitRect(int32_t ImgW, int32_t ImgH, int32_t BoxW, int32_t BoxH, int32_t X, int32_t Y, bool Fill,
                    int32_t MaxCropPercent, bool CenterV, bool CenterH, bool AllowShrink, bool AllowEnlarge,
                    TRect& R) {
  // An empty rectangle at the origin rather than one whose right edge lies
  // left of X.
  if (ImgW <= 0 || ImgH <= 0 || BoxW <= 0 || BoxH <= 0) {
    R = TRect{X, Y, X, Y};
    return;
  }
  const double img_w = ImgW, img_h = ImgH, box_w = BoxW, box_h = BoxH;
  // The side with the larger image-to-box ratio decides when fitting, the one with the smaller
  // when filling. For 400x200 in 100x100 the ratios are 4 and 2: fitting scales by 0.25 to 100x50,
  // filling by 0.5 to 200x100.
  const bool width_limited = Fill ? img_w / box_w <= img_h / box_h : img_h / box_h < img_w / box_w;
  // Above 100 the crop limit would turn the scale negative.
  const int32_t crop = std::min(MaxCropPercent, 100);

  // Scale so that Side fills Box; with a crop limit the other side may
  // overflow its box by at most that much, and never beyond the box when
  // it would anyway.
  auto scale_to = [crop](double side, double box, double other, double other_box) {
    double scale = box / side;
    if (crop > 0) {
      // The box is measured against the part of the side that stays visible. Fitting 400x200 in
      // 100x100 with a limit of 20 gives 100 / 320 = 0.3125, a width of 125 of which 25, a fifth,
      // lies outside. At 100 nothing need stay visible and the formula would divide by zero, so a
      // large scale stands in until the next line cuts it back.
      scale = crop == 100 ? 1000.0 : box / ((100 - crop) * side / 100);
      if (vcl::Round(other * scale) > other_box) scale = other_box / other;
    }
    return scale;
  };

  int32_t w = ImgW, h = ImgH;
  // The deciding side alone tells shrinking from enlarging, and an equal size counts as enlarging.
  // Without the matching permission the image keeps its own size and is merely positioned.
  const bool larger = width_limited ? ImgW > BoxW : ImgH > BoxH;
  if (larger ? AllowShrink : AllowEnlarge) {
    const double scale =
        width_limited ? scale_to(img_w, box_w, img_h, box_h) : scale_to(img_h, box_h, img_w, box_w);
    w = RoundInt(img_w * scale);
    h = RoundInt(img_h * scale);
  }

  // An image larger than the box gets a negative offset: width 200 in a box of 100 starts 50 left
  // of X. The sums are 64-bit so that a position near the integer limits is clamped instead of
  // wrapping.
  int64_t left = X, top = Y;
  if (CenterH) left += vcl::Trunc(box_w / 2 - w / 2.0);
  if (CenterV) top += vcl::Trunc(box_h / 2 - h / 2.0);
  R.Left = ClampInt(left);
  R.Top = ClampInt(top);
  R.Right = ClampInt(left + w);
  R.Bottom = ClampInt(top + h);
}

void ComputeFitSize(int32_t ImgW, int32_t ImgH, int32_t BoxW, int32_t BoxH, bool Fill, bool AllowEnlarge, int32_t& W,
                    int32_t& H) {
  TRect r;
  // With the origin at 0,0 and no centring, the right and bottom edges are the width and height
  // themselves.
  ComputeFitRect(ImgW, ImgH, BoxW, BoxH, 0, 0, Fill, 0, false, false, true, AllowEnlarge, r);
  W = r.Right;
  H = r.Bottom;
}

void ComputeFitRectInRect(int32_t ImgW, int32_t ImgH, const TRect& Box, TRect& R, bool Fill, int32_t MaxCropPercent,
                          bool CenterV, bool CenterH, bool AllowShrink, bool AllowEnlarge) {
  // The sides are subtracted in 64 bits, as the difference of two 32-bit edges may not fit in 32.
  // An inverted box gives a negative size and so an empty rectangle at its Left and Top.
  ComputeFitRect(ImgW, ImgH, ClampInt(int64_t{Box.Right} - Box.Left), ClampInt(int64_t{Box.Bottom} - Box.Top),
                 Box.Left, Box.Top, Fill, MaxCropPercent, CenterV, CenterH, AllowShrink, AllowEnlarge, R);
}

void ComputeFitBounds(int32_t ImgW, int32_t ImgH, int32_t& X, int32_t& Y, int32_t& W, int32_t& H, bool Fill,
                      int32_t MaxCropPercent, bool CenterV, bool CenterH, bool AllowShrink, bool AllowEnlarge) {
  TRect r;
  // W and H go in as the box and come back as the size of the placed image, 0 by 0 for an empty
  // image or box.
  ComputeFitRect(ImgW, ImgH, W, H, X, Y, Fill, MaxCropPercent, CenterV, CenterH, AllowShrink, AllowEnlarge, r);
  X = r.Left;
  Y = r.Top;
  W = ClampInt(int64_t{r.Right} - r.Left);
  H = ClampInt(int64_t{r.Bottom} - r.Top);
}

// ---- Points and rectangles

void RotatePoints(std::span<TPoint> Points, int32_t Count, int32_t CenterX, int32_t CenterY, double Angle) {
  // The minus sign makes positive angles turn counter-clockwise when y grows downwards: (10, 0)
  // turned by 90 around the origin becomes (0, -10).
  const double t = -Angle * kPi / 180;
  const double c = std::cos(t), s = std::sin(t);
  for (TPoint& p : Points.first(Limit(Count, Points.size()))) {
    // A marker that was turned would no longer be recognised as one.
    if (IsMarkerPoint(p)) continue;
    const double dx = double(p.X) - CenterX, dy = double(p.Y) - CenterY;
    // The offset is rounded by itself and the centre added in 64 bits, so a far centre cannot
    // overflow the sum.
    p.X = ClampInt(CenterX + int64_t{RoundInt(c * dx - s * dy)});
    p.Y = ClampInt(CenterY + int64_t{RoundInt(s * dx + c * dy)});
  }
}

void RotateDPoint(double& X, double& Y, double CenterX, double CenterY, double Angle) {
  const double t = -Angle * kPi / 180;
  const double c = std::cos(t), s = std::sin(t);
  // Both differences are taken before X is overwritten, since the new Y depends on the old X too.
  const double dx = X - CenterX, dy = Y - CenterY;
  X = CenterX + c * dx - s * dy;
  Y = CenterY + s * dx + c * dy;
}

void RotateDPoints(std::span<TDPoint> Points, double CenterX, double CenterY, double Angle) {
  for (TDPoint& p : Points)
    if (!IsMarkerDPoint(p)) RotateDPoint(p.X, p.Y, CenterX, CenterY, Angle);
}

void GetDPointsCentroid(std::span<const TDPoint> Points, TDPoint& C) {
  // The sign of the cross products (the winding) cancels out.
  double a2 = 0, cx = 0, cy = 0;
  const size_t n = Points.size();
  for (size_t i = 0; i < n; ++i) {
    const TDPoint& pi = Points[i];
    // The modulo joins the last point to the first, so the polygon need not repeat its starting
    // point.
    const TDPoint& pj = Points[(i + 1) % n];
    const double cross = pj.X * pi.Y - pi.X * pj.Y;
    a2 += cross;
    cx += cross * (pj.X + pi.X);
    cy += cross * (pj.Y + pi.Y);
  }
  // a2 is twice the signed area, hence 3 * a2 for the usual six times the area. The square (0,0),
  // (2,0), (2,2), (0,2) gives a2 = -8 and both sums -24, so the centroid is (1, 1). An empty list
  // or a straight line has no area and yields a default point.
  C = a2 == 0 ? TDPoint() : TDPoint(cx / (3 * a2), cy / (3 * a2));
}

void RotateDPointsAroundCentroid(std::span<TDPoint> Points, double Angle) {
  TDPoint c;
  GetDPointsCentroid(Points, c);
  RotateDPoints(Points, c.X, c.Y, Angle);
}

void GetPointsBounds(std::span<const TPoint> Points, int32_t Count, int32_t& MinX, int32_t& MinY, int32_t& MaxX,
                     int32_t& MaxY) {
  if (Count <= 0) {
    MinX = MinY = MaxX = MaxY = 0;
    return;
  }
  MinX = MinY = kMaxInt;
  MaxX = MaxY = -kMaxInt;
  for (const TPoint& p : Points.first(Limit(Count, Points.size()))) {
    MinX = std::min(MinX, p.X);
    MinY = std::min(MinY, p.Y);
    // Markers are kept out of the maximum for each coordinate separately, whereas GetDPointsBounds
    // leaves out a point when both its coordinates are markers.
    if (!IsMarkerValue(p.X)) MaxX = std::max(MaxX, p.X);
    if (!IsMarkerValue(p.Y)) MaxY = std::max(MaxY, p.Y);
  }
}

void GetDPointsBounds(std::span<const TDPoint> Points, int32_t Count, double& MinX, double& MinY, double& MaxX,
                      double& MaxY) {
  if (Count <= 0) {
    MinX = MinY = MaxX = MaxY = 0;
    return;
  }
  MinX = MinY = kMaxInt;
  MaxX = MaxY = -kMaxInt;
  for (const TDPoint& p : Points.first(Limit(Count, Points.size()))) {
    MinX = std::min(MinX, p.X);
    MinY = std::min(MinY, p.Y);
    if (IsMarkerDPoint(p)) continue;
    MaxX = std::max(MaxX, p.X);
    MaxY = std::max(MaxY, p.Y);
  }
}

void FitPointsInRect(std::span<TPoint> Points, int32_t Count, bool KeepAspect, int32_t Left, int32_t Top,
                     int32_t Right, int32_t Bottom) {
  int32_t min_x, min_y, max_x, max_y;
  GetPointsBounds(Points, Count, min_x, min_y, max_x, max_y);
  const int64_t rect_w = int64_t{Right} - Left, rect_h = int64_t{Bottom} - Top;
  const int64_t ext_x = int64_t{max_x} - min_x, ext_y = int64_t{max_y} - min_y;
  // A list without extent, such as a vertical line in x, keeps scale 1 on that axis instead of
  // dividing by zero.
  double sx = rect_w == 0 || ext_x == 0 ? 1.0 : double(rect_w) / double(ext_x);
  double sy = rect_h == 0 || ext_y == 0 ? 1.0 : double(rect_h) / double(ext_y);
  int64_t dx = 0, dy = 0;
  // The smaller scale serves both axes and the spare room is split evenly. Points spanning 10x20
  // in a 100x100 rectangle give scales 10 and 5; both become 5, and dx = (100 - 50) / 2 = 25.
  if (KeepAspect) {
    if (sx > sy) {
      sx = sy;
      dx = (rect_w - vcl::Round(sx * double(ext_x))) / 2;
    } else if (sy > sx) {
      sy = sx;
      dy = (rect_h - vcl::Round(sy * double(ext_y))) / 2;
    }
  }
  for (TPoint& p : Points.first(Limit(Count, Points.size()))) {
    if (IsMarkerPoint(p)) continue;
    p.X = ClampInt(Left + dx + vcl::Round(sx * (double(p.X) - min_x)));
    p.Y = ClampInt(Top + dy + vcl::Round(sy * (double(p.Y) - min_y)));
  }
}

void FitDPointsInRect(std::span<TDPoint> Points, int32_t Count, bool KeepAspect, double Left, double Top,
                      double Right, double Bottom) {
  double min_x, min_y, max_x, max_y;
  GetDPointsBounds(Points, Count, min_x, min_y, max_x, max_y);
  const double rect_w = Right - Left, rect_h = Bottom - Top;
  const double ext_x = max_x - min_x, ext_y = max_y - min_y;
  double sx = rect_w == 0 || ext_x == 0 ? 1.0 : rect_w / ext_x;
  double sy = rect_h == 0 || ext_y == 0 ? 1.0 : rect_h / ext_y;
  double dx = 0, dy = 0;
  if (KeepAspect) {
    if (sx > sy) {
      sx = sy;
      dx = (rect_w - sx * ext_x) / 2;
    } else if (sy > sx) {
      sy = sx;
      dy = (rect_h - sy * ext_y) / 2;
    }
  }
  // With both scales at 1 the mapping is a pure shift by ox and oy.
  const double ox = Left + dx - min_x, oy = Top + dy - min_y;
  // Already in place: spare the points the rounding of a no-op transform.
  if (sx == 1 && sy == 1 && ox == 0 && oy == 0) return;
  for (TDPoint& p : Points.first(Limit(Count, Points.size()))) {
    if (IsMarkerDPoint(p)) continue;
    p.X = Left + dx + sx * (p.X - min_x);
    p.Y = Top + dy + sy * (p.Y - min_y);
  }
}

void TransformDPoint(double& X, double& Y, double a, double b, double c, double d, double e, double f) {
  // The old values are kept because the second line still needs the x that the first one replaces.
  const double x = X, y = Y;
  X = a * x + c * y + e;
  Y = b * x + d * y + f;
}

void DecomposeTransformMatrix(double a, double b, double c, double d, double e, double f, double& TranslateX,
                              double& TranslateY, double& ScaleX, double& ScaleY, double& Angle) {
  TranslateX = e;
  TranslateY = f;
  ScaleX = a;
  ScaleY = d;
  Angle = RadiansToDegrees(std::atan2(b, a));
  // No turn seen in the first column: the second one is asked, which catches a negative d.
  if (Angle == 0) Angle = RadiansToDegrees(std::atan2(-c, d));
  // Scales of opposite sign mean a mirrored matrix. For a = -1, d = 1 and no shear, atan2 gives
  // 180, and the added 180 makes 360, normalised to 0: the mirroring shows in ScaleX and not as a
  // turn.
  if ((ScaleX < 0 && ScaleY > 0) || (ScaleX > 0 && ScaleY < 0)) Angle += 180;
  NormalizeAngle360(Angle);
}

void GetRotatedDRectBounds(const TDRect& R, TDRect& Bounds, double CenterX, double CenterY, double Angle) {
  const TDPoint corners[4] = {{R.Left, R.Top}, {R.Right, R.Top}, {R.Right, R.Bottom}, {R.Left, R.Bottom}};
  // Starts inside out, so that the first corner replaces all four sides. The extremes of a turned
  // rectangle lie at its corners, so four points are enough.
  Bounds = TDRect(HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL);
  for (TDPoint p : corners) {
    RotateDPoint(p.X, p.Y, CenterX, CenterY, Angle);
    Bounds.Left = std::min(Bounds.Left, p.X);
    Bounds.Top = std::min(Bounds.Top, p.Y);
    Bounds.Right = std::max(Bounds.Right, p.X);
    Bounds.Bottom = std::max(Bounds.Bottom, p.Y);
  }
}

void GetRotatedSize(int32_t W, int32_t H, const TDPoint& Center, double Angle, int32_t& NewW, int32_t& NewH) {
  TDRect b;
  // Works on pixel positions 0 to W - 1, and the 1 is added back afterwards: 100x50 turned by 90
  // spans 49 by 99 and becomes 50x100. Center shifts the bounds but not their size, apart from
  // rounding.
  GetRotatedDRectBounds(TDRect(0, 0, double(W) - 1, double(H) - 1), b, Center.X, Center.Y, Angle);
  NewW = RoundInt(b.Right - b.Left + 1);
  NewH = RoundInt(b.Bottom - b.Top + 1);
}

void GetRotatedSizeF(int32_t W, int32_t H, double Angle, TDPoint& Size) {
  TDRect b;
  GetRotatedDRectBounds(TDRect(0, 0, double(W) - 1, double(H) - 1), b, (double(W) - 1) / 2, (double(H) - 1) / 2,
                        Angle);
  Size = TDPoint(b.Right - b.Left + 1, b.Bottom - b.Top + 1);
}

bool PointInEllipse(int32_t X, int32_t Y, const TRect& R) {
  const double w = double(R.Right) - R.Left, h = double(R.Bottom) - R.Top;
  // A flat rectangle holds no point and would make a radius of 0 to divide by.
  if (w == 0 || h == 0) return false;
  const double rx = w / 2, ry = h / 2;
  const double cx = (double(R.Left) + R.Right) / 2, cy = (double(R.Top) + R.Bottom) / 2;
  const double nx = (X - cx) / rx, ny = (Y - cy) / ry;
  // The outline itself belongs to the ellipse.
  return nx * nx + ny * ny <= 1;
}

TPoint PointOnEllipse(int32_t CenterX, int32_t CenterY, int32_t RadiusX, int32_t RadiusY, double Angle) {
  // Angles run counter-clockwise from the right with y downwards: radius 10 around (0, 0) at 90
  // degrees gives (0, -10). Offsets are cut towards zero, not rounded as in RotatePoints.
  const double a = DegreesToRadians(Angle);
  return TPoint{ClampInt(CenterX + int64_t{TruncInt(std::cos(-a) * RadiusX)}),
                ClampInt(CenterY + int64_t{TruncInt(std::sin(-a) * RadiusY)})};
}

void NormalizeAngle360(double& Angle) {
  // fmod instead of stepping by 360: a huge angle would take forever and
  // NaN or an infinity never arrives.
  if (!std::isfinite(Angle)) {
    Angle = 0;
    return;
  }
  // fmod keeps the sign of its argument, so -450 becomes -90 and the next line makes it 270.
  Angle = std::fmod(Angle, 360.0);
  if (Angle < 0) Angle += 360;
  // -1e-20 + 360 rounds to 360.
  if (Angle >= 360) Angle = 0;
}

// ---- Bounds accumulation and small records

void InitBoundsRect(TRect& R) { R = TRect{kMaxInt, kMaxInt, -kMaxInt, -kMaxInt}; }

// R has to start from InitBoundsRect, whose inverted sides let the first point set all four: (5,
// 7) gives 5, 7, 5, 7. Right and Bottom therefore hold the outermost coordinates themselves, not
// one past them.
void ExtendBoundsRect(TRect& R, int32_t X, int32_t Y) {
  R.Left = std::min(R.Left, X);
  R.Right = std::max(R.Right, X);
  R.Top = std::min(R.Top, Y);
  R.Bottom = std::max(R.Bottom, Y);
}

void ExtendBoundsRectByPoint(TRect& R, const TPoint& P) { ExtendBoundsRect(R, P.X, P.Y); }
// Rounds before extending; a coordinate that is not finite counts as 0.
void ExtendBoundsRectByDPoint(TRect& R, const TDPoint& P) { ExtendBoundsRect(R, RoundInt(P.X), RoundInt(P.Y)); }

bool SameDPoint(const TDPoint& A, const TDPoint& B) { return A.X == B.X && A.Y == B.Y; }
bool SameDRect(const TDRect& A, const TDRect& B) {
  return A.Left == B.Left && A.Top == B.Top && A.Right == B.Right && A.Bottom == B.Bottom;
}

double DPointDistance(double X1, double Y1, double X2, double Y2) { return std::hypot(X2 - X1, Y2 - Y1); }

TBLRectangle MakeRectangle(int32_t x, int32_t y, int32_t width, int32_t height) {
  return TBLRectangle{x, y, width, height};
}

// 96 pixels and 72 points make an inch, so 20 pixels are 15 points.
int32_t PixelsToPoints(double Value) { return RoundInt(Value * 72 / 96); }

int32_t EllipseHalfWidthAtRow(int32_t A, int32_t H, int32_t Row) {
  // Outside the ellipse's rows the root would be of a negative number, and
  // H = -1 would divide by zero; H <= 0 has no rows at all.
  if (Row < 0 || Row >= H) return 0;
  // The ellipse is taken as H + 1 high, so the first and last rows keep some width. For A = 10 and
  // H = 3, row 1 is the centre with 10, and rows 0 and 2 give 10 * sqrt(0.75), rounded to 9.
  const double hp1 = double(H) + 1;
  const double x = double(Row) + 1 - hp1 / 2;
  return RoundInt(A * std::sqrt(1 - 4 * x * x / (hp1 * hp1)));
}

// ---- Angles in radians

double DegreesToRadians(double Value) { return Value * kPi / 180; }
double RadiansToDegrees(double Value) { return Value * 180 / kPi; }

double LineAngle(double X1, double Y1, double X2, double Y2) {
  // dy is reversed so that angles grow counter-clockwise with y downwards: a line going straight
  // up the screen has pi / 2. Equal points give 0.
  double dx = X2 - X1, dy = Y1 - Y2;
  if (std::fabs(dx) < 1e-8) dx = 0;
  if (std::fabs(dy) < 1e-8) dy = 0;
  // The axis directions exactly, without atan2's last-bit noise.
  if (dy == 0) return dx < 0 ? kPi : 0;
  if (dx == 0) return dy > 0 ? kPi / 2 : 3 * kPi / 2;
  double a = std::atan2(dy, dx);
  if (a < 0) a += 2 * kPi;
  // A tiny negative angle plus 2 pi can round to 2 pi itself, which lies outside the range of 0 up
  // to but excluding 2 pi.
  return a < 2 * kPi ? a : 0;
}

int32_t TurnDirection(const TPoint& P1, const TPoint& P2, const TPoint& P3) {
  const int64_t d1x = int64_t{P2.X} - P1.X, d1y = int64_t{P2.Y} - P1.Y;
  const int64_t d2x = int64_t{P3.X} - P1.X, d2y = int64_t{P3.Y} - P1.Y;
  // Differences take 33 bits, so the products can overflow 64.
  const Int128 lhs = static_cast<Int128>(d1x) * d2y, rhs = static_cast<Int128>(d1y) * d2x;
  // The sign of the cross product tells the side of P3. With P1 = (0, 0) and P2 = (10, 0), P3 =
  // (5, 5) gives 1 and (5, -5) gives -1.
  if (lhs > rhs) return 1;
  if (lhs < rhs) return -1;
  // The points are on one line from here on: P3 behind P1 gives -1, beyond P2 gives 1, and between
  // the two or on P2 gives 0. On the line above these are (-5, 0), (20, 0) and (5, 0).
  if (static_cast<Int128>(d1x) * d2x < 0 || static_cast<Int128>(d1y) * d2y < 0) return -1;
  const Int128 len1 = static_cast<Int128>(d1x) * d1x + static_cast<Int128>(d1y) * d1y;
  const Int128 len2 = static_cast<Int128>(d2x) * d2x + static_cast<Int128>(d2y) * d2y;
  return len1 < len2 ? 1 : 0;
}

double ArcCosGuarded(double X) {
  // Returns 0 for -1 as well, where the arc cosine is pi; VertexAngle sets straight angles itself.
  if (X == 1 || X == -1) return 0;
  if (!(X > -1 && X < 1)) return 0;  // outside the domain, or NaN
  return std::atan2(std::sqrt(1 - X * X), X);
}

double VertexAngle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3) {
  // Squared distances from the integer differences stay exact.
  auto sq = [](int32_t ax, int32_t ay, int32_t bx, int32_t by) {
    const double dx = double(bx) - ax, dy = double(by) - ay;
    const double s = dx * dx + dy * dy;
    // Coinciding points count as 1 apart, which keeps the division below defined.
    return s == 0 ? 1.0 : s;
  };
  const double s12 = sq(X1, Y1, X2, Y2), s23 = sq(X2, Y2, X3, Y3), s13 = sq(X1, Y1, X3, Y3);
  const double d12 = std::sqrt(s12), d23 = std::sqrt(s23);
  // The law of cosines for the angle at P2, between 0 and pi.
  double v = ArcCosGuarded((s23 + s12 - s13) / (2 * d23 * d12));
  // A straight angle is pi in every direction: arccos(-1) counts as 0, and
  // whether a diagonal one reaches exactly -1 is down to rounding.
  const int64_t d1x = int64_t{X2} - X1, d1y = int64_t{Y2} - Y1;
  const int64_t d2x = int64_t{X3} - X1, d2y = int64_t{Y3} - Y1;
  const bool collinear = static_cast<Int128>(d1x) * d2y == static_cast<Int128>(d1y) * d2x;
  // P2 lies on the same side of P1 as P3 and strictly nearer to it.
  const bool p2_between = (d1x != 0 || d1y != 0) && static_cast<Int128>(d1x) * d2x >= 0 &&
                          static_cast<Int128>(d1y) * d2y >= 0 &&
                          static_cast<Int128>(d1x) * d1x + static_cast<Int128>(d1y) * d1y <
                              static_cast<Int128>(d2x) * d2x + static_cast<Int128>(d2y) * d2y;
  if (collinear && p2_between) v = kPi;
  // The law of cosines cannot tell an angle from its counterpart on the other side, so the turn
  // decides. (0,1), (0,0), (1,0) gives pi / 2, and the same points in reverse order give 3 * pi /
  // 2.
  if (TurnDirection(TPoint{X1, Y1}, TPoint{X2, Y2}, TPoint{X3, Y3}) == -1) return 2 * kPi - v;
  return v;
}

// ---- Sizes of scaled loads

void CalcRequestedSize(int32_t SrcW, int32_t SrcH, int32_t ReqW, int32_t ReqH, bool KeepAspect, int32_t& OutW,
                       int32_t& OutH) {
  OutW = SrcW;
  OutH = SrcH;
  if (ReqW <= 0 && ReqH <= 0) return;
  if (ReqW > 0 && ReqH > 0) {
    // Set before the fit, because FitSizeKeepAspect leaves its outputs untouched when a source
    // side is 0.
    OutW = ReqW;
    OutH = ReqH;
    if (KeepAspect) FitSizeKeepAspect(SrcW, SrcH, ReqW, ReqH, OutW, OutH);
    return;
  }
  // One side follows the other through the source aspect; a broken header
  // with a zero side keeps the source size instead of dividing by zero.
  if (ReqW < 0 && ReqH > 0) {
    if (SrcH == 0) return;
    OutW = ClampInt(int64_t{SrcW} * ReqH / SrcH);
    OutH = ReqH;
  } else if (ReqH < 0 && ReqW > 0) {
    if (SrcW == 0) return;
    OutH = ClampInt(int64_t{SrcH} * ReqW / SrcW);
    OutW = ReqW;
  }
}

void FitSizeKeepAspect(int32_t SrcW, int32_t SrcH, int32_t BoxW, int32_t BoxH, int32_t& OutW, int32_t& OutH) {
  if (SrcW == 0 || SrcH == 0) return;
  // The tighter side sets the scale: 400x200 in 100x100 takes 0.25 and becomes 100x50. A smaller
  // source is enlarged the same way.
  const double f = std::min(double(BoxH) / SrcH, double(BoxW) / SrcW);
  OutW = std::min(BoxW, RoundInt(SrcW * f));
  OutH = std::min(BoxH, RoundInt(SrcH * f));
  // Extreme shapes may round to nothing: 1000x1 in 10x10 would have height 0.
  if (OutW == 0) OutW = 1;
  if (OutH == 0) OutH = 1;
}

int32_t ScaleDownDivisor(int32_t SrcW, int32_t SrcH, int32_t ReqW, int32_t ReqH) {
  if (ReqW <= 0 || ReqH <= 0) return 1;
  // Starts from the request, which stays in force if the source has a zero side.
  int32_t w = ReqW, h = ReqH;
  FitSizeKeepAspect(SrcW, SrcH, ReqW, ReqH, w, h);
  // The largest divisor that still covers the fitted size wins, so the remaining scaling goes down
  // and not up. 4000x3000 for 500x500 needs 500x375, which 8 just reaches; for 501x501 it has to
  // be 4. A request larger than the source ends at 1.
  for (int32_t d : {8, 4, 2, 1})
    if (SrcW / d >= w && SrcH / d >= h) return d;
  return 1;
}

}  // namespace bl
