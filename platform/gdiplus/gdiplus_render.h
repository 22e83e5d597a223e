// How every shape reaches the pixels: the geometry is walked once for its
// device bounds (to refuse non-finite input, to clamp what cairo's fixed
// point cannot hold and to close aliased edges), then emitted into the
// context, filled with a brush or stroked with a pen, and only the touched
// rectangle is loaded and stored. Internal to the drawing interface.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/gdiplus/gdiplus_objects.h"

namespace gdiplus::detail {

// Receives the figures of a shape in world coordinates.
class PathWriter {
public:
  enum Mode { Bounds, Direct, Clamped };

  // A writer that only measures, through World then the device mapping.
  explicit PathWriter(const cairo_matrix_t& Device) : fMode(Bounds), fM(Device) {}
  // A writer that emits into cr: Direct leaves the transform to cr, Clamped
  // maps to device space itself and clamps to the limit.
  PathWriter(cairo_t* cr, Mode mode, const cairo_matrix_t& Device) : fMode(mode), fM(Device), fCr(cr) {}

  void MoveTo(double x, double y) {
    switch (fMode) {
      case Bounds: Add(x, y); break;
      case Direct: cairo_move_to(fCr, x, y); break;
      case Clamped: Map(x, y); cairo_move_to(fCr, x, y); break;
    }
  }
  void LineTo(double x, double y) {
    switch (fMode) {
      case Bounds: Add(x, y); break;
      case Direct: cairo_line_to(fCr, x, y); break;
      case Clamped: Map(x, y); cairo_line_to(fCr, x, y); break;
    }
  }
  void CurveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
    switch (fMode) {
      case Bounds:
        Add(x1, y1);
        Add(x2, y2);
        Add(x3, y3);
        break;
      case Direct: cairo_curve_to(fCr, x1, y1, x2, y2, x3, y3); break;
      case Clamped:
        Map(x1, y1);
        Map(x2, y2);
        Map(x3, y3);
        cairo_curve_to(fCr, x1, y1, x2, y2, x3, y3);
        break;
    }
  }
  void Close() {
    if (fMode != Bounds) cairo_close_path(fCr);
  }

  bool any = false;
  bool finite = true;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;

private:
  void Add(double x, double y) {
    cairo_matrix_transform_point(&fM, &x, &y);
    if (!std::isfinite(x) || !std::isfinite(y)) {
      finite = false;
      return;
    }
    if (!any) {
      minX = maxX = x;
      minY = maxY = y;
      any = true;
      return;
    }
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  void Map(double& x, double& y) const {
    cairo_matrix_transform_point(&fM, &x, &y);
    x = std::clamp(x, -kDeviceLimit, kDeviceLimit);
    y = std::clamp(y, -kDeviceLimit, kDeviceLimit);
  }

  Mode fMode;
  cairo_matrix_t fM;
  cairo_t* fCr = nullptr;
};

// What a draw call does with the emitted geometry.
struct Paint {
  const GpBrush* brush = nullptr;  // fill with it
  GpFillMode fillMode = FillModeAlternate;
  const GpPen* pen = nullptr;  // or stroke with it
};

// The transform of one call, settled from the geometry's device bounds.
struct Plan {
  cairo_matrix_t user;    // cr's transform while emitting
  cairo_matrix_t device;  // world to device, for clamped emission
  bool clamped = false;
  bool empty = false;
  // The geometry has no width or no height on the device (a rectangle of
  // height 0, a point): aliased fills draw it as a one-pixel line.
  bool degenerate = false;
  bool point = false;
  // The device pixels a fill may touch, before the clip: the points'
  // bounds and a pixel round them (Bezier control points hold their curves).
  vcl::TRect area;
};

// World to device with pixel centres at integers: cairo's are at +0.5.
cairo_matrix_t DeviceMatrix(const GpGraphics& g, bool PixelCentres);
// InvalidParameter for non-finite geometry; Plan.empty when there is none.
// Aliased: the geometry is grown by a hair so that it covers the pixel
// centres on its right and bottom edges too.
GpStatus MakePlan(const GpGraphics& g, const PathWriter& Bounds, bool PixelCentres, bool Aliased, Plan& P);
// Sets cr's transform for emitting, after a fresh path.
void StartEmit(cairo_t* cr, const Plan& P);
// Fills or strokes the path in cr, loading and storing the touched pixels.
GpStatus Finish(GpGraphics& g, cairo_t* cr, const Plan& P, const Paint& paint);
// Sets cr's source to the brush, its pattern placed for the plan.
void SetBrushSource(cairo_t* cr, const GpBrush& brush, const Plan& P);

template <class Geometry>
GpStatus Render(GpGraphics* g, const Geometry& geometry, const Paint& paint, bool PixelCentres = true) {
  if (g == nullptr) return InvalidParameter;
  if (paint.brush == nullptr && paint.pen == nullptr) return InvalidParameter;
  const bool aa = g->AntiAlias();
  PathWriter bounds(DeviceMatrix(*g, PixelCentres));
  geometry(bounds);
  Plan plan;
  const GpStatus status = MakePlan(*g, bounds, PixelCentres, !aa, plan);
  if (status != Ok || plan.empty) return status;
  cairo_t* cr = g->Begin(aa);
  if (cr == nullptr) return WrongState;
  StartEmit(cr, plan);
  PathWriter out(cr, plan.clamped ? PathWriter::Clamped : PathWriter::Direct, plan.device);
  geometry(out);
  const GpStatus result = Finish(*g, cr, plan, paint);
  g->End();
  return result;
}

// The parametric angle (radians) of the ellipse point at ray angle
// Degrees (clockwise): the interface measures angles on an ellipse by the
// ray from the centre, not by the parameter.
double EllipseParameter(double rx, double ry, double Degrees);

// An elliptic arc of the box as cubic Beziers, into any writer with
// MoveTo/LineTo/CurveTo; it starts with a move or joins with a line.
template <class Writer>
void AddArc(Writer& w, double x, double y, double width, double height, double start, double sweep, bool moveFirst) {
  const double rx = width / 2, ry = height / 2, cx = x + rx, cy = y + ry;
  sweep = std::clamp(sweep, -360.0, 360.0);
  const double t0 = EllipseParameter(rx, ry, start);
  double t1 = EllipseParameter(rx, ry, start + sweep);
  if (std::fabs(sweep) >= 360) t1 = t0 + (sweep > 0 ? 2 : -2) * M_PI;
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(t1 - t0) / (M_PI / 2) - 1e-9)));
  const double dt = (t1 - t0) / n;
  const double k = 4.0 / 3.0 * std::tan(dt / 4);
  double px = cx + rx * std::cos(t0), py = cy + ry * std::sin(t0);
  if (moveFirst)
    w.MoveTo(px, py);
  else
    w.LineTo(px, py);
  double t = t0;
  for (int i = 0; i < n; ++i) {
    const double ta = t, tb = (i == n - 1) ? t1 : t + dt;
    const double qx = cx + rx * std::cos(tb), qy = cy + ry * std::sin(tb);
    w.CurveTo(px - k * rx * std::sin(ta), py + k * ry * std::cos(ta), qx + k * rx * std::sin(tb),
              qy - k * ry * std::cos(tb), qx, qy);
    px = qx;
    py = qy;
    t = tb;
  }
}

}  // namespace gdiplus::detail
