// The canvas's shapes: the outline of a shape kind fitted to a box, and
// the shape drawn with a border and a plain or gradient fill.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bitmap/canvas.h"
#include "bitmap/shape_outline.h"
#include "foundation/colors.h"

namespace bl {

namespace {

// The anti-aliased road puts pixel centres at whole coordinates: a shape
// whose edge lies half a pixel out covers the box's pixels and no more.
// The run-time canvas fills the pixels inside whole coordinates already.
constexpr double kGdiplusPixelEdge = 0.5;

// Cairo's fixed-point coordinates wrap a little above 8 million pixels:
// an outline reaching farther is cut to this square first. The cut edges
// lie far outside any surface, so neither fill nor border shows them.
constexpr double kDrawLimit = 4194304;

// Sutherland-Hodgman against one side of the square: Axis 0 is x, 1 is y;
// Sign 1 keeps coordinates up to the limit, -1 down to minus the limit.
void CutSide(std::vector<TDPoint>& Points, int Axis, double Sign) {
  const auto value = [Axis](const TDPoint& p) { return Axis == 0 ? p.X : p.Y; };
  const auto inside = [&](const TDPoint& p) { return Sign * value(p) <= kDrawLimit; };
  std::vector<TDPoint> out;
  out.reserve(Points.size() + 4);
  for (size_t i = 0; i < Points.size(); ++i) {
    const TDPoint& a = Points[i];
    const TDPoint& b = Points[(i + 1) % Points.size()];
    if (inside(a)) out.push_back(a);
    if (inside(a) != inside(b)) {
      const double t = (Sign * kDrawLimit - value(a)) / (value(b) - value(a));
      out.push_back({a.X + t * (b.X - a.X), a.Y + t * (b.Y - a.Y)});
    }
  }
  Points.swap(out);
}

void CutToDrawLimit(std::vector<TDPoint>& Points) {
  const bool far = std::any_of(Points.begin(), Points.end(), [](const TDPoint& p) {
    return std::fabs(p.X) > kDrawLimit || std::fabs(p.Y) > kDrawLimit;
  });
  if (!far) return;
  for (int axis = 0; axis < 2; ++axis)
    for (double sign : {1.0, -1.0}) CutSide(Points, axis, sign);
}

int32_t FloorToInt(double v) {
  return static_cast<int32_t>(std::clamp(std::floor(v), double(std::numeric_limits<int32_t>::min()),
                                         double(std::numeric_limits<int32_t>::max())));
}

int32_t CeilToInt(double v) {
  return static_cast<int32_t>(std::clamp(std::ceil(v), double(std::numeric_limits<int32_t>::min()),
                                         double(std::numeric_limits<int32_t>::max())));
}

}  // namespace

int32_t BuildShapeOutline(TBLShape Shape, int32_t Left, int32_t Top, int32_t Width, int32_t Height,
                          int32_t ShapeModifier, double AspectRatio, int32_t Angle, std::vector<TDPoint>& Points) {
  return BuildShapeOutlineD(Shape, Left, Top, Width, Height, ShapeModifier, AspectRatio, Angle, Points);
}

// ShapeAngle turns counter-clockwise, as the text angles do. The border
// lies inside the box, so that the drawn shape (border included) fits the
// box: its bounds are the box unless the shape is turned.
TRect TBLCanvas::AdvancedDrawShape(int32_t X, int32_t Y, int32_t W, int32_t H, TBLShape Shape, int32_t ShapeModifier,
                                   int32_t ShapeAngle, TColor BorderColor, int32_t BorderWidth, double BorderOpacity,
                                   TColor FillColor, TColor FillColor2, TBLGDIPlusGradient FillGradient,
                                   double FillOpacity, bool UsePreferedAR, bool AntiAlias, bool CalculateOnly) {
  const uint8_t borderAlpha = OpacityToAlpha(BorderOpacity);
  const uint8_t fillAlpha = OpacityToAlpha(FillOpacity);
  const bool border = BorderColor != vcl::clNone && BorderWidth > 0 && borderAlpha > 0;
  const bool fill = FillColor != vcl::clNone && fillAlpha > 0;

  // Half the border inside the box; a border too wide for it keeps at
  // least a pixel of shape.
  double inset = border ? BorderWidth / 2.0 : 0;
  inset = std::min(inset, std::max(0.0, (std::min<double>(W, H) - 1) / 2));
  const double kPixelEdge = fUseGDIPlus ? kGdiplusPixelEdge : 0;
  const double aspect = UsePreferedAR ? ShapePreferredAspectRatio(Shape, ShapeModifier) : 0;
  std::vector<TDPoint> points;
  BuildShapeOutlineD(Shape, X + inset - kPixelEdge, Y + inset - kPixelEdge, W - 2 * inset, H - 2 * inset,
                     ShapeModifier, aspect, -static_cast<double>(ShapeAngle), points);
  if (points.empty()) return TRect{X, Y, X, Y};

  double minX = points[0].X, maxX = minX, minY = points[0].Y, maxY = minY;
  for (const TDPoint& p : points) {
    minX = std::min(minX, p.X);
    maxX = std::max(maxX, p.X);
    minY = std::min(minY, p.Y);
    maxY = std::max(maxY, p.Y);
  }
  // Tiny float errors of a turn must not grow the bounds by a pixel.
  constexpr double kSlack = 1e-6;
  const TRect bounds{FloorToInt(minX - inset + kPixelEdge + kSlack), FloorToInt(minY - inset + kPixelEdge + kSlack),
                     CeilToInt(maxX + inset + kPixelEdge - kSlack), CeilToInt(maxY + inset + kPixelEdge - kSlack)};
  if (CalculateOnly || (!border && !fill)) return bounds;

  CutToDrawLimit(points);
  if (points.size() < 3) return bounds;
  SetSmoothingMode(AntiAlias ? blsmAntialias : blsmNone);
  if (border) {
    fPen->SetStyle(vcl::psSolid);
    fPen->SetColor(BorderColor);
    fPen->SetWidth(static_cast<float>(BorderWidth));
    fPen->SetTransparency(borderAlpha);
  } else {
    fPen->SetStyle(vcl::psClear);
    fPen->SetWidth(0);
  }
  // A gradient left from an earlier shape must not tint this one.
  fBrush->SetGradPoints(TBLGPPointF{}, TBLGPPointF{});
  if (fill) {
    fBrush->SetStyle(vcl::bsSolid);
    fBrush->SetColor(FillColor);
    fBrush->SetTransparency(fillAlpha);
    if (FillGradient != gpgNone) {
      fBrush->SetBackColor(FillColor2);
      fBrush->SetBackTransparency(fillAlpha);
      fBrush->SetGradient(FillGradient, bounds);
    }
  } else {
    fBrush->SetStyle(vcl::bsClear);
  }
  PolygonD(points);
  return bounds;
}

}  // namespace bl
