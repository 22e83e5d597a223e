// Outlines of the shape kinds as closed polygons of double points, fitted
// to a box. The canvas fills and strokes them; the SVG writer and reader
// take them for rotated shapes.
//
// The kinds, fitted to the box (or to the part of it the aspect ratio
// leaves, centred):
//   blsEllipse         the inscribed ellipse;
//   blsHalfEllipse     its upper half: the dome on the box's bottom edge;
//   blsQuarterEllipse  the upper-right quarter: the centre at the box's
//                      bottom-left corner, the arc from its top-left to its
//                      bottom-right corner;
//   blsEllipseSegment  the part of an ellipse cut off by a chord, the arc
//                      centred at the top and the chord at the bottom.
//                      ShapeModifier is the arc's central angle in degrees
//                      (0 or less: 120; more than 360: 360, the whole
//                      ellipse). The segment is stretched to fill the box;
//                      its preferred ratio keeps the arc circular;
//   blsRectangle       the box;
//   blsRoundRect       the box with circular corners whose radius is
//                      ShapeModifier percent of the shorter side (0 or
//                      less: 20; at most 50).
// The other kinds of the full shape list belong to the view's shape
// library, which this program does not have.
#pragma once

#include <cstdint>
#include <vector>

#include "bitmap/fill_types.h"
#include "foundation/defs.h"

namespace bl {

// Width / height at which the kind keeps its curves circular and its
// sides equal: 1 for the ellipse, the quarter, the squares; 2 for the
// half ellipse; the chord's length over the segment's height for a
// segment.
double ShapePreferredAspectRatio(TBLShape Shape, int32_t ShapeModifier);

// Fills Points with the outline of Shape in the box Left, Top, Width,
// Height (points span Left .. Left + Width and Top .. Top + Height) and
// returns their number (the canvas's BuildShapeOutline is this for a box
// of whole pixels). The polygon is closed implicitly: the first point
// is not repeated.
// - AspectRatio > 0: the outline takes that width / height ratio, as large
//   as fits, centred in the box; 0 or less fills the box.
// - Angle in degrees turns the outline about the box centre, clockwise on
//   the y-down screen (RotateDPoints turns the other way): the SVG writer
//   passes minus a counter-clockwise layer angle, as its rotate attribute
//   does.
// Arcs get enough points that no chord lies more than a tenth of a pixel
// off the curve at the box's size (at least 16 per whole turn).
// An empty or inverted box, or a value that is not finite, gives no points.
int32_t BuildShapeOutlineD(TBLShape Shape, double Left, double Top, double Width, double Height,
                           int32_t ShapeModifier, double AspectRatio, double Angle, std::vector<TDPoint>& Points);

}  // namespace bl
