// Paths: figures of lines, Beziers and arcs (and text outlines, added in
// the text source), their bounds, and drawing and filling them.
#include <cmath>
#include <new>

#include "platform/gdiplus/gdiplus_render.h"

namespace gdiplus {

using detail::Started;

namespace detail {

// Appends figures to a path: the first point of a segment starts a new
// figure when one is due, else it joins the figure's last point.
class PathBuilder {
public:
  // A builder lives for one call. What must last between calls, the newFigure flag and the last
  // point, is kept in the path itself.
  explicit PathBuilder(GpPath& p) : fPath(p) {}
  // Adding (0,0)-(10,0) and then (10,0)-(10,5) stores Move, Line, Line, because the second start
  // equals the last point. Had the second segment started at (20,0), a joining Line to that point
  // would come first.
  void MoveTo(double x, double y) {
    if (fPath.newFigure) {
      Push(GpPath::Move, x, y);
      fPath.newFigure = false;
    } else if (x != fPath.lastX || y != fPath.lastY) {
      Push(GpPath::Line, x, y);
    }
  }
  // When a figure is due, the point becomes its start, so the first LineTo stores a Move.
  void LineTo(double x, double y) {
    if (fPath.newFigure) {
      MoveTo(x, y);
      return;
    }
    Push(GpPath::Line, x, y);
  }
  // Continues from the last point and does not look at newFigure, so a start point must have been
  // placed first, as GdipAddPathBezier does with MoveTo.
  void CurveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
    GpPath::Op op{GpPath::Curve, {x1, x2, x3}, {y1, y2, y3}};
    fPath.ops.push_back(op);
    fPath.lastX = x3;
    fPath.lastY = y3;
  }

private:
  void Push(GpPath::OpKind kind, double x, double y) {
    GpPath::Op op{kind, {x, 0, 0}, {y, 0, 0}};
    fPath.ops.push_back(op);
    fPath.lastX = x;
    fPath.lastY = y;
  }
  GpPath& fPath;
};

// Copies cairo's elements straight into ops without PathBuilder, so its figures stay as they are
// and no joining lines are added.
void AppendCairoPath(GpPath& path, const cairo_path_t* cp) {
  // The length counts the header and its points: 2 for a move or line, 4 for a curve, 1 for a
  // close. Stepping by it lands on the next header.
  for (int i = 0; i < cp->num_data; i += cp->data[i].header.length) {
    const cairo_path_data_t& d = cp->data[i];
    const cairo_path_data_t* p = &cp->data[i + 1];
    switch (d.header.type) {
      case CAIRO_PATH_MOVE_TO:
        path.ops.push_back(GpPath::Op{GpPath::Move, {p[0].point.x, 0, 0}, {p[0].point.y, 0, 0}});
        break;
      case CAIRO_PATH_LINE_TO:
        path.ops.push_back(GpPath::Op{GpPath::Line, {p[0].point.x, 0, 0}, {p[0].point.y, 0, 0}});
        break;
      case CAIRO_PATH_CURVE_TO:
        path.ops.push_back(GpPath::Op{GpPath::Curve,
                                      {p[0].point.x, p[1].point.x, p[2].point.x},
                                      {p[0].point.y, p[1].point.y, p[2].point.y}});
        break;
      case CAIRO_PATH_CLOSE_PATH: path.ops.push_back(GpPath::Op{GpPath::Close, {0, 0, 0}, {0, 0, 0}}); break;
    }
  }
  // The last point was not updated above; starting a new figure means the next MoveTo does not
  // compare against it.
  path.newFigure = true;
}

// Replays the stored operations into a writer offering MoveTo, LineTo, CurveTo and Close.
// Measuring and drawing both go through it, so they see the same figures.
template <class Writer>
void EmitPath(const GpPath& path, Writer& w) {
  for (const GpPath::Op& op : path.ops) {
    switch (op.kind) {
      case GpPath::Move: w.MoveTo(op.x[0], op.y[0]); break;
      case GpPath::Line: w.LineTo(op.x[0], op.y[0]); break;
      case GpPath::Curve: w.CurveTo(op.x[0], op.y[0], op.x[1], op.y[1], op.x[2], op.y[2]); break;
      case GpPath::Close: w.Close(); break;
    }
  }
}

}  // namespace detail

GpStatus GdipCreatePath(GpFillMode brushMode, GpPath** path) {
  if (path == nullptr) return InvalidParameter;
  *path = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  if (brushMode != FillModeAlternate && brushMode != FillModeWinding) return InvalidParameter;
  auto* p = new (std::nothrow) GpPath;
  if (p == nullptr) return OutOfMemory;
  p->fillMode = brushMode;
  *path = p;
  return Ok;
}

GpStatus GdipDeletePath(GpPath* path) {
  if (path == nullptr) return InvalidParameter;
  delete path;
  return Ok;
}

// Nothing is stored until a segment follows, so repeated calls leave no empty figures.
GpStatus GdipStartPathFigure(GpPath* path) {
  if (path == nullptr) return InvalidParameter;
  path->newFigure = true;
  return Ok;
}

GpStatus GdipClosePathFigure(GpPath* path) {
  if (path == nullptr) return InvalidParameter;
  // An empty path gets no Close, and a second call in a row adds no second one.
  if (!path->ops.empty() && path->ops.back().kind != GpPath::Close)
    path->ops.push_back(GpPath::Op{GpPath::Close, {0, 0, 0}, {0, 0, 0}});
  path->newFigure = true;
  return Ok;
}

namespace {

// False for a NaN or an infinity. Callers test before building, so a refused call leaves the path
// unchanged.
bool FiniteAll(std::initializer_list<float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

GpStatus GdipAddPathLine(GpPath* path, float x1, float y1, float x2, float y2) {
  if (path == nullptr || !FiniteAll({x1, y1, x2, y2})) return InvalidParameter;
  detail::PathBuilder b(*path);
  b.MoveTo(x1, y1);
  // A line whose ends coincide is still stored: LineTo does not drop repeated points as MoveTo
  // does.
  b.LineTo(x2, y2);
  return Ok;
}

GpStatus GdipAddPathBezier(GpPath* path, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                           float y4) {
  if (path == nullptr || !FiniteAll({x1, y1, x2, y2, x3, y3, x4, y4})) return InvalidParameter;
  detail::PathBuilder b(*path);
  b.MoveTo(x1, y1);
  b.CurveTo(x2, y2, x3, y3, x4, y4);
  return Ok;
}

GpStatus GdipAddPathArc(GpPath* path, float x, float y, float width, float height, float startAngle,
                        float sweepAngle) {
  if (path == nullptr || !FiniteAll({x, y, width, height, startAngle, sweepAngle})) return InvalidParameter;
  detail::PathBuilder b(*path);
  detail::AddArc(b, x, y, width, height, startAngle, sweepAngle, true);
  return Ok;
}

// Measures the path in two ways: the first PathWriter gives a plain box and tells whether the
// coordinates are usable, then cairo gives the extents, with the pen's width if there is one. The
// plain box is the fallback when cairo's answer cannot be used.
GpStatus GdipGetPathWorldBounds(GpPath* path, GpRectF* bounds, const GpMatrix* matrix, const GpPen* pen) {
  if (path == nullptr || bounds == nullptr) return InvalidParameter;
  *bounds = GpRectF{};
  if (matrix != nullptr && !detail::MatrixUsable(matrix->m)) return InvalidParameter;
  if (path->ops.empty()) return Ok;
  cairo_matrix_t m;
  cairo_matrix_init_identity(&m);
  if (matrix != nullptr) m = matrix->m;
  detail::PathWriter measure(m);
  detail::EmitPath(*path, measure);
  // Finite points can still overflow under the matrix, so the transformed coordinates are checked
  // as well.
  if (!measure.finite) return InvalidParameter;
  if (!measure.any) return Ok;
  // A scratch context measures the curves and the pen's widening.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  // One pixel is enough, because nothing is painted and cairo's extents ignore the size of the
  // surface.
  cairo_t* cr = cairo_create(s);
  // Beyond the limit the writer clamps coordinates, and cairo would measure the clamped shape. A
  // point at 5,000,000 exceeds 4,000,000 and so selects the fallback.
  const bool clamp = std::max({std::fabs(measure.minX), std::fabs(measure.maxX), std::fabs(measure.minY),
                               std::fabs(measure.maxY)}) > detail::kDeviceLimit;
  detail::PathWriter out(cr, detail::PathWriter::Clamped, m);
  detail::EmitPath(*path, out);
  double x1, y1, x2, y2;
  if (pen != nullptr) {
    // The matrix goes to the writer and is not set on this context, so the pen width is scaled by
    // hand. The square root of the determinant is the mean scale: factors of 2 and 8 give 4,
    // turning a width of 3 into 12, while a pure rotation gives 1.
    const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    // A pen narrower than one unit after scaling is measured as one unit wide.
    cairo_set_line_width(cr, std::max(1.0, pen->width * scale));
    cairo_set_line_join(cr, pen->join == LineJoinRound   ? CAIRO_LINE_JOIN_ROUND
                            : pen->join == LineJoinBevel ? CAIRO_LINE_JOIN_BEVEL
                                                         : CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    cairo_stroke_extents(cr, &x1, &y1, &x2, &y2);
  } else {
    cairo_path_extents(cr, &x1, &y1, &x2, &y2);
  }
  // The status has to be read before the context is destroyed.
  const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS && !clamp;
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  // The fallback box comes from the measuring pass alone and has no pen widening added.
  if (!ok) {
    bounds->X = static_cast<float>(measure.minX);
    bounds->Y = static_cast<float>(measure.minY);
    bounds->Width = static_cast<float>(measure.maxX - measure.minX);
    bounds->Height = static_cast<float>(measure.maxY - measure.minY);
    return Ok;
  }
  bounds->X = static_cast<float>(x1);
  bounds->Y = static_cast<float>(y1);
  bounds->Width = static_cast<float>(x2 - x1);
  bounds->Height = static_cast<float>(y2 - y1);
  return Ok;
}

// The lambda lets Render replay the path into a writer of its own, so this function needs no
// context or matrix. The path must stay alive during the call, as it is captured by reference.
GpStatus GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path) {
  if (graphics == nullptr || pen == nullptr || path == nullptr) return InvalidParameter;
  detail::Paint paint;
  paint.pen = pen;
  return detail::Render(graphics, [&](detail::PathWriter& w) { detail::EmitPath(*path, w); }, paint);
}

GpStatus GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path) {
  if (graphics == nullptr || brush == nullptr || path == nullptr) return InvalidParameter;
  detail::Paint paint;
  paint.brush = brush;
  // The rule for overlapping figures belongs to the path, not the brush, so it has to be passed
  // along here. Outlines have no use for it.
  paint.fillMode = path->fillMode;
  return detail::Render(graphics, [&](detail::PathWriter& w) { detail::EmitPath(*path, w); }, paint);
}

}  // namespace gdiplus
