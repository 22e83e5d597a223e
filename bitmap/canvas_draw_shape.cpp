// Shapes of the shape library drawn as closed outlines. Apart from the
// other canvas sources: the outlines come with the shape kinds.
#include <algorithm>

#include "bitmap/canvas.h"
#include "foundation/colors.h"

namespace bl {

void TBLCanvas::DrawShape(const TRect& Rect, TBLShape Shape) {
  DrawShape(Rect.Left, Rect.Top, Rect.Right, Rect.Bottom, Shape);
}

void TBLCanvas::DrawShape(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TBLShape Shape) {
  OrderCoords(X1, Y1, X2, Y2);
  std::vector<TDPoint> points;
  const int32_t n = BuildShapeOutline(Shape, X1, Y1, static_cast<int32_t>(int64_t{X2} - X1),
                                      static_cast<int32_t>(int64_t{Y2} - Y1), 0, 0, 0, points);
  const size_t count = std::min(points.size(), static_cast<size_t>(std::max(n, 0)));
  PolylineD(std::span<const TDPoint>(points.data(), count), true);
}

}  // namespace bl
