// Lines, rectangles, ellipses, arcs, pies, polygons and the cardinal
// spline, each through the one drawing road.
#include <cmath>

#include "platform/gdiplus/gdiplus_render.h"

namespace gdiplus {

using detail::Paint;
using detail::PathWriter;
using detail::Render;

namespace {

// Leaves brush null, so that the pen alone says what to do with the geometry. Render refuses a
// Paint in which both are null.
Paint Stroke(const GpPen* pen) {
  Paint p;
  p.pen = pen;
  return p;
}

// Rectangles, ellipses and pies take the default fill mode; the polygon calls pass the caller's
// choice.
Paint Fill(const GpBrush* brush, GpFillMode mode = FillModeAlternate) {
  Paint p;
  p.brush = brush;
  p.fillMode = mode;
  return p;
}

bool Usable(const void* graphics, const void* tool) { return graphics != nullptr && tool != nullptr; }

// Serves open polylines and closed polygons, with float or integer points; the coordinates become
// doubles when handed to the writer.
template <class Point>
GpStatus Lines(GpGraphics* g, GpPen* pen, const Point* points, int32_t count, bool closed) {
  if (!Usable(g, pen) || points == nullptr) return InvalidParameter;
  // A polygon needs three points, an open line two. A negative count fails here too, before
  // points[0] is read.
  if (count < (closed ? 3 : 2)) return InvalidParameter;
  // Render runs this lambda twice, first to measure and then to emit, so it must produce the same
  // figure each time and change nothing it captures. Capturing by reference is fine because Render
  // is done with it before it returns.
  return Render(g,
                [&](PathWriter& w) {
                  w.MoveTo(points[0].X, points[0].Y);
                  for (int32_t i = 1; i < count; ++i) w.LineTo(points[i].X, points[i].Y);
                  // Closing gives the stroke a join at the first point, where a line drawn back to
                  // it would leave two capped ends.
                  if (closed) w.Close();
                },
                Stroke(pen));
}

template <class Point>
GpStatus FillPoly(GpGraphics* g, GpBrush* brush, const Point* points, int32_t count, GpFillMode mode) {
  if (!Usable(g, brush) || points == nullptr || count < 3) return InvalidParameter;
  if (mode != FillModeAlternate && mode != FillModeWinding) return InvalidParameter;
  return Render(g,
                [&](PathWriter& w) {
                  w.MoveTo(points[0].X, points[0].Y);
                  for (int32_t i = 1; i < count; ++i) w.LineTo(points[i].X, points[i].Y);
                  w.Close();
                },
                Fill(brush, mode));
}

// Needs no finite check by its callers: an infinite or NaN corner clears the writer's finite flag
// while the bounds are measured, and the plan is then refused. The sums are made in double, so
// large float arguments cannot overflow.
void RectFigure(PathWriter& w, double x, double y, double width, double height) {
  w.MoveTo(x, y);
  w.LineTo(x + width, y);
  w.LineTo(x + width, y + height);
  w.LineTo(x, y + height);
  w.Close();
}

// A sweep of 360 makes AddArc span a full turn, which it splits into four curves of a quarter turn
// each. It has to begin with a move since there is no current point yet.
void EllipseFigure(PathWriter& w, double x, double y, double width, double height) {
  detail::AddArc(w, x, y, width, height, 0, 360, true);
  w.Close();
}

// Starts at the centre and passes false for moveFirst, so AddArc draws the first radius as a line
// to the start of the arc; Close draws the second one back. For a box at 0, 0 of 100 by 60 the
// centre is 50, 30.
void PieFigure(PathWriter& w, double x, double y, double width, double height, double start, double sweep) {
  w.MoveTo(x + width / 2, y + height / 2);
  detail::AddArc(w, x, y, width, height, start, sweep, false);
  w.Close();
}

// Guards the shapes built by AddArc, which turns an angle difference into an integer count of
// curves. That conversion is undefined for NaN or infinity, so such input has to be stopped before
// the geometry is walked.
bool FiniteAll(std::initializer_list<float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

GpStatus GdipDrawLine(GpGraphics* graphics, GpPen* pen, float x1, float y1, float x2, float y2) {
  if (!Usable(graphics, pen)) return InvalidParameter;
  return Render(graphics,
                [&](PathWriter& w) {
                  w.MoveTo(x1, y1);
                  w.LineTo(x2, y2);
                },
                Stroke(pen));
}

GpStatus GdipDrawLines(GpGraphics* graphics, GpPen* pen, const GpPointF* points, int32_t count) {
  return Lines(graphics, pen, points, count, false);
}

GpStatus GdipDrawLinesI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count) {
  return Lines(graphics, pen, points, count, false);
}

GpStatus GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height) {
  if (!Usable(graphics, brush)) return InvalidParameter;
  return Render(graphics, [&](PathWriter& w) { RectFigure(w, x, y, width, height); }, Fill(brush));
}

GpStatus GdipDrawRectangle(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height) {
  if (!Usable(graphics, pen)) return InvalidParameter;
  return Render(graphics, [&](PathWriter& w) { RectFigure(w, x, y, width, height); }, Stroke(pen));
}

GpStatus GdipDrawEllipse(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height) {
  if (!Usable(graphics, pen) || !FiniteAll({x, y, width, height})) return InvalidParameter;
  return Render(graphics, [&](PathWriter& w) { EllipseFigure(w, x, y, width, height); }, Stroke(pen));
}

GpStatus GdipFillEllipse(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height) {
  if (!Usable(graphics, brush) || !FiniteAll({x, y, width, height})) return InvalidParameter;
  return Render(graphics, [&](PathWriter& w) { EllipseFigure(w, x, y, width, height); }, Fill(brush));
}

GpStatus GdipDrawCurveI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count) {
  if (!Usable(graphics, pen) || points == nullptr || count < 2) return InvalidParameter;
  // A cardinal spline of tension 0.5 as cubic Beziers: the tangent at a
  // point is half the chord between its neighbours (the ends use
  // themselves as the missing neighbour).
  constexpr double kTension = 0.5;
  return Render(graphics,
                [&](PathWriter& w) {
                  // Clamping the index repeats the first and last points, which gives the ends
                  // their missing neighbours and keeps i - 1 and i + 2 inside the array.
                  auto at = [&](int32_t i) { return points[std::clamp(i, 0, count - 1)]; };
                  w.MoveTo(points[0].X, points[0].Y);
                  for (int32_t i = 0; i + 1 < count; ++i) {
                    const GpPoint p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
                    // A Bezier control point lies a third of the tangent away from its end, hence
                    // kTension / 3, a sixth of the chord. For 0,0 then 30,0 then 60,30 the first
                    // curve has controls 5,0 and 20,-5 and ends at 30,0. With two points the
                    // controls fall on the line between them, so the result is straight.
                    w.CurveTo(p1.X + kTension / 3 * (p2.X - p0.X), p1.Y + kTension / 3 * (p2.Y - p0.Y),
                              p2.X - kTension / 3 * (p3.X - p1.X), p2.Y - kTension / 3 * (p3.Y - p1.Y), p2.X, p2.Y);
                  }
                },
                Stroke(pen));
}

GpStatus GdipDrawPolygon(GpGraphics* graphics, GpPen* pen, const GpPointF* points, int32_t count) {
  return Lines(graphics, pen, points, count, true);
}

GpStatus GdipDrawPolygonI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count) {
  return Lines(graphics, pen, points, count, true);
}

GpStatus GdipFillPolygon(GpGraphics* graphics, GpBrush* brush, const GpPointF* points, int32_t count,
                         GpFillMode fillMode) {
  return FillPoly(graphics, brush, points, count, fillMode);
}

GpStatus GdipFillPolygonI(GpGraphics* graphics, GpBrush* brush, const GpPoint* points, int32_t count,
                          GpFillMode fillMode) {
  return FillPoly(graphics, brush, points, count, fillMode);
}

GpStatus GdipDrawArc(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height, float startAngle,
                     float sweepAngle) {
  if (!Usable(graphics, pen) || !FiniteAll({x, y, width, height, startAngle, sweepAngle})) return InvalidParameter;
  // The arc stands alone: it opens with a move and is not closed, so the pen's caps apply at both
  // ends. AddArc limits the sweep to one turn either way, and a sweep of zero still emits one
  // curve, of no length.
  return Render(graphics,
                [&](PathWriter& w) { detail::AddArc(w, x, y, width, height, startAngle, sweepAngle, true); },
                Stroke(pen));
}

GpStatus GdipDrawPie(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height, float startAngle,
                     float sweepAngle) {
  if (!Usable(graphics, pen) || !FiniteAll({x, y, width, height, startAngle, sweepAngle})) return InvalidParameter;
  return Render(graphics, [&](PathWriter& w) { PieFigure(w, x, y, width, height, startAngle, sweepAngle); },
                Stroke(pen));
}

GpStatus GdipFillPie(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height,
                     float startAngle, float sweepAngle) {
  if (!Usable(graphics, brush) || !FiniteAll({x, y, width, height, startAngle, sweepAngle})) return InvalidParameter;
  return Render(graphics, [&](PathWriter& w) { PieFigure(w, x, y, width, height, startAngle, sweepAngle); },
                Fill(brush));
}

}  // namespace gdiplus
