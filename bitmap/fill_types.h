// Kinds shared by the bitmap fills and the shape drawing.
#pragma once

#include <cstdint>

namespace bl {

// Direction in which a gradient changes: along a row, or down a column.
enum TBLGradientDir : uint8_t { gdHorizontal, gdVertical };

// Shape kinds of the shape drawing. The drawing canvas brings the rest of
// the list; these first ordinals stay as they are.
enum TBLShape : uint8_t {
  blsEllipse,
  blsHalfEllipse,
  blsQuarterEllipse,
  blsEllipseSegment,
  blsRectangle,
  blsRoundRect
};

}  // namespace bl
