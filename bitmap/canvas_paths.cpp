// The canvas's paths: point runs with markers, lines paths with curves and
// arcs, their bounds, and curved lines.
#include <algorithm>
#include <cmath>

#include "bitmap/canvas.h"
#include "bitmap/canvas_internal.h"
#include "foundation/geometry.h"

namespace bl {

using namespace canvas_detail;

namespace {

constexpr double kPi = 3.14159265358979323846;

bool IsClosingMarker(const TDPoint& p) { return p.X == BLPathMarkerAlt && p.Y == BLPathMarkerAlt; }

// The centre form of an elliptical arc from P1 to P2 (the endpoint form of
// SVG paths): radii scaled up to reach, centre, and the parametric start
// angle and sweep in radians (positive turns from +x towards +y).
struct TArcCentre {
  double rx = 0, ry = 0, cx = 0, cy = 0, theta1 = 0, dtheta = 0, cosphi = 1, sinphi = 0;
};

// False when the arc is degenerate: the caller draws a line (zero radius)
// or nothing (equal points).
bool ArcToCentre(double x1, double y1, double x2, double y2, double rx, double ry, double phiDeg, bool large,
                 bool sweep, TArcCentre& a) {
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (!std::isfinite(phiDeg)) phiDeg = 0;
  const double phi = std::fmod(phiDeg, 360.0) * kPi / 180;
  a.cosphi = std::cos(phi);
  a.sinphi = std::sin(phi);
  const double hx = (x1 - x2) / 2, hy = (y1 - y2) / 2;
  const double x1p = a.cosphi * hx + a.sinphi * hy;
  const double y1p = -a.sinphi * hx + a.cosphi * hy;
  const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  if (lambda > 1) {
    const double k = std::sqrt(lambda);
    rx *= k;
    ry *= k;
  }
  const double rx2 = rx * rx, ry2 = ry * ry;
  const double den = rx2 * y1p * y1p + ry2 * x1p * x1p;
  double coef = den > 0 ? std::sqrt(std::max(0.0, (rx2 * ry2 - den) / den)) : 0;
  if (large == sweep) coef = -coef;
  const double cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
  a.rx = rx;
  a.ry = ry;
  a.cx = a.cosphi * cxp - a.sinphi * cyp + (x1 + x2) / 2;
  a.cy = a.sinphi * cxp + a.cosphi * cyp + (y1 + y2) / 2;
  const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  a.theta1 = std::atan2(uy, ux);
  double d = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  if (!sweep && d > 0) d -= 2 * kPi;
  if (sweep && d < 0) d += 2 * kPi;
  a.dtheta = d;
  return std::isfinite(a.cx) && std::isfinite(a.cy) && std::isfinite(a.theta1) && std::isfinite(a.dtheta);
}

// The ray angle (degrees) of the ellipse point at parametric angle t: the
// interface measures arc angles along rays from the centre.
double RayAngleDeg(double t, double rx, double ry) {
  return std::atan2(ry * std::sin(t), rx * std::cos(t)) * 180 / kPi;
}

void AddArcToPath(gdiplus::GpPath* path, double x1, double y1, double x2, double y2, const TBLPointFormat& f) {
  if (x1 == x2 && y1 == y2) return;
  if (f.CurveX1 == 0 || f.CurveY1 == 0 || !std::isfinite(f.CurveX1) || !std::isfinite(f.CurveY1)) {
    gdiplus::GdipAddPathLine(path, static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
                             static_cast<float>(y2));
    return;
  }
  TArcCentre a;
  if (!ArcToCentre(x1, y1, x2, y2, f.CurveX1, f.CurveY1, f.CurveX2, f.ArcLarge, f.ArcSweepCW, a)) {
    gdiplus::GdipAddPathLine(path, static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
                             static_cast<float>(y2));
    return;
  }
  if (std::fabs(a.sinphi) < 1e-12) {
    // Axis-aligned: the interface's arc, in its ray angles. Half a turn
    // is the same ellipse with its parameter moved by pi.
    const double t1 = a.theta1 + (a.cosphi < 0 ? kPi : 0);
    const double start = RayAngleDeg(t1, a.rx, a.ry);
    double sweep = RayAngleDeg(t1 + a.dtheta, a.rx, a.ry) - start;
    // Ray and parameter angles part by less than a quarter turn at each
    // end, so the whole turns come from the parameter sweep.
    const double dthetaDeg = a.dtheta * 180 / kPi;
    sweep += 360 * std::nearbyint((dthetaDeg - sweep) / 360);
    gdiplus::GdipAddPathArc(path, static_cast<float>(a.cx - a.rx), static_cast<float>(a.cy - a.ry),
                            static_cast<float>(2 * a.rx), static_cast<float>(2 * a.ry), static_cast<float>(start),
                            static_cast<float>(sweep));
    return;
  }
  // Rotated: cubic segments of at most a quarter turn, mapped through the
  // rotation, so the ellipse is drawn turned as the path asks.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(a.dtheta) / (kPi / 2) - 1e-9)));
  const double step = a.dtheta / n;
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto map = [&](double ux, double uy, float& X, float& Y) {
    X = static_cast<float>(a.cx + a.rx * ux * a.cosphi - a.ry * uy * a.sinphi);
    Y = static_cast<float>(a.cy + a.rx * ux * a.sinphi + a.ry * uy * a.cosphi);
  };
  double t0 = a.theta1;
  float px = static_cast<float>(x1), py = static_cast<float>(y1);
  for (int i = 0; i < n; ++i) {
    const double t1 = i == n - 1 ? a.theta1 + a.dtheta : t0 + step;
    const double c0 = std::cos(t0), s0 = std::sin(t0), c1 = std::cos(t1), s1 = std::sin(t1);
    float ax, ay, bx, by, ex, ey;
    map(c0 - k * s0, s0 + k * c0, ax, ay);
    map(c1 + k * s1, s1 - k * c1, bx, by);
    if (i == n - 1) {
      ex = static_cast<float>(x2);
      ey = static_cast<float>(y2);
    } else {
      map(c1, s1, ex, ey);
    }
    gdiplus::GdipAddPathBezier(path, px, py, ax, ay, bx, by, ex, ey);
    px = ex;
    py = ey;
    t0 = t1;
  }
}

}  // namespace

// ---- Runs of double points

void TBLCanvas::DrawDRun(std::span<const TDPoint> Run, bool Closed) {
  if (Run.size() < 2) return;
  if (!fUseGDIPlus) {
    std::vector<TPoint> pts(Run.size());
    for (size_t i = 0; i < Run.size(); ++i) pts[i] = DPointToPoint(Run[i]);
    if (Closed)
      fCanvas->Polygon(pts);
    else
      fCanvas->Polyline(pts);
    return;
  }
  fPointFBuf.resize(Run.size());
  for (size_t i = 0; i < Run.size(); ++i)
    fPointFBuf[i] = gdiplus::GpPointF{static_cast<float>(Run[i].X), static_cast<float>(Run[i].Y)};
  const auto n = static_cast<int32_t>(std::min<size_t>(Run.size(), INT32_MAX));
  if (Closed) {
    if (fBrush->Style() != vcl::bsClear)
      gdiplus::GdipFillPolygon(fGraphics, fBrush->GHandle(), fPointFBuf.data(), n,
                               static_cast<gdiplus::GpFillMode>(fBrush->FillMode()));
    if (fPen->Width() > 0) gdiplus::GdipDrawPolygon(fGraphics, fPen->GHandle(), fPointFBuf.data(), n);
  } else {
    gdiplus::GdipDrawLines(fGraphics, fPen->GHandle(), fPointFBuf.data(), n);
  }
}

void TBLCanvas::PolylineD(std::span<const TDPoint> Points, bool PolylineClosed) {
  size_t start = 0;
  for (size_t i = 0; i < Points.size(); ++i) {
    if (!IsMarkerDPoint(Points[i])) continue;
    DrawDRun(Points.subspan(start, i - start), PolylineClosed || IsClosingMarker(Points[i]));
    start = i + 1;
  }
  if (start < Points.size()) DrawDRun(Points.subspan(start), PolylineClosed);
}

void TBLCanvas::PolygonD(std::span<const TDPoint> Points) { PolylineD(Points, true); }

// ---- Curved lines

bool CurvedLineArc(double X1, double Y1, double X2, double Y2, double Curve, double& StartAngle, double& Radius,
                   double& Sweep) {
  StartAngle = Radius = Sweep = 0;
  const double dx = X2 - X1, dy = Y2 - Y1;
  const double d = std::sqrt(dx * dx + dy * dy);
  const double s = std::fabs(Curve);
  if (!(d > 0) || !(s > 0) || !std::isfinite(d) || !std::isfinite(s)) return false;
  const double c = d / 2;
  // Half the angle the arc spans: s / c = tan(alpha / 2) for sagitta s.
  const double alpha = 2 * std::atan(s / c);
  Radius = c / std::sin(alpha);
  // The left normal of P1 -> P2 on a y-down screen, towards the bulge of
  // a positive Curve.
  const double side = Curve > 0 ? 1 : -1;
  const double nx = side * dy / d, ny = side * -dx / d;
  const double mx = X1 + dx / 2, my = Y1 + dy / 2;
  const double cx = mx - (Radius - s) * nx, cy = my - (Radius - s) * ny;
  // Counter-clockwise on a y-down screen: angle of (x, -y).
  StartAngle = std::atan2(-(Y1 - cy), X1 - cx) * 180 / kPi;
  if (StartAngle < 0) StartAngle += 360;
  // The bulge left of the chord runs clockwise, so the angle falls.
  Sweep = -side * 2 * alpha * 180 / kPi;
  return std::isfinite(Radius) && std::isfinite(StartAngle);
}

void TBLCanvas::DrawCurvedLine(double X1, double Y1, double X2, double Y2, double Curve) {
  TRect plim;
  InitBoundsRect(plim);
  DrawCurvedLine(X1, Y1, X2, Y2, Curve, plim, false);
}

void TBLCanvas::DrawCurvedLine(double X1, double Y1, double X2, double Y2, double Curve, TRect& plim,
                               bool CalcOnly) {
  if (!CalcOnly) RequireGDIPlus();
  const int32_t x1 = RoundInt(X1), y1 = RoundInt(Y1), x2 = RoundInt(X2), y2 = RoundInt(Y2);
  double start = 0, radius = 0, sweep = 0;
  CurvedLineArc(x1, y1, x2, y2, Curve, start, radius, sweep);
  if (!(radius >= 1) || radius > 1e7) return;
  const int32_t r = RoundInt(radius);
  // The centre lies opposite the start direction, seen from P1.
  const double back = (start - 180) * kPi / 180;
  const int32_t cx = RoundInt(x1 + std::cos(-back) * radius), cy = RoundInt(y1 + std::sin(-back) * radius);
  gdiplus::GpPoint pts[36];
  for (int i = 0; i < 36; ++i) {
    const TPoint p = PointOnEllipse(cx, cy, r, r, start + sweep * i / 35);
    pts[i] = gdiplus::GpPoint{p.X, p.Y};
    ExtendBoundsRect(plim, p.X, p.Y);
  }
  if (!CalcOnly) gdiplus::GdipDrawCurveI(fGraphics, fPen->GHandle(), pts, 36);
}

// ---- Lines paths

void TBLCanvas::DrawPath(gdiplus::GpPath* Path) {
  // Fill first, then the outline over it, as every closed shape and SVG
  // paint it: filling last would cover the inner half of the outline.
  if (fBrush->Style() != vcl::bsClear && fBrush->Transparency() > 0)
    gdiplus::GdipFillPath(fGraphics, fBrush->GHandle(), Path);
  if (fPen->Style() != vcl::psClear && fPen->Transparency() > 0)
    gdiplus::GdipDrawPath(fGraphics, fPen->GHandle(), Path);
}

void TBLCanvas::DrawLinesPath(std::span<const TDPoint> Points, bool ClosePath) {
  RequireGDIPlus();
  TPathHolder path(static_cast<gdiplus::GpFillMode>(fBrush->FillMode()));
  if (path.Path == nullptr || Points.empty()) return;
  for (size_t i = 1; i < Points.size(); ++i)
    gdiplus::GdipAddPathLine(path.Path, static_cast<float>(Points[i - 1].X), static_cast<float>(Points[i - 1].Y),
                             static_cast<float>(Points[i].X), static_cast<float>(Points[i].Y));
  if (ClosePath) gdiplus::GdipClosePathFigure(path.Path);
  DrawPath(path.Path);
}

void TBLCanvas::DrawLinesPath(std::span<const TDPoint> Points, std::span<const TBLPointFormat> PointFormats,
                              int32_t PointCount) {
  RequireGDIPlus();
  // Never past either array, whatever the count says.
  const size_t n = std::min({Points.size(), PointFormats.size(), static_cast<size_t>(std::max(PointCount, 0))});
  TPathHolder path(static_cast<gdiplus::GpFillMode>(fBrush->FillMode()));
  if (path.Path == nullptr || n == 0) return;
  gdiplus::GpPath* gp = path.Path;
  const auto f = [](double v) { return static_cast<float>(v); };
  bool pending = true;     // a new figure starts with the next drawing action
  bool afterMarker = true; // the next point starts a figure, whatever its action
  TDPoint cur, figureStart;
  auto begin = [&] {
    if (pending) {
      gdiplus::GdipStartPathFigure(gp);
      pending = false;
    }
  };
  for (size_t i = 0; i < n; ++i) {
    const TDPoint& p = Points[i];
    const TBLPointFormat& pf = PointFormats[i];
    if (IsMarkerDPoint(p)) {
      if (IsClosingMarker(p) && !pending) gdiplus::GdipClosePathFigure(gp);
      pending = true;
      afterMarker = true;
      continue;
    }
    if (afterMarker || pf.Action == blpaMoveTo) {
      afterMarker = false;
      pending = true;
      cur = figureStart = p;
      continue;
    }
    begin();
    switch (pf.Action) {
      case blpaMoveTo: break;
      case blpaLineTo: gdiplus::GdipAddPathLine(gp, f(cur.X), f(cur.Y), f(p.X), f(p.Y)); break;
      case blpaBezierCurveTo:
        gdiplus::GdipAddPathBezier(gp, f(cur.X), f(cur.Y), f(pf.CurveX1), f(pf.CurveY1), f(pf.CurveX2),
                                   f(pf.CurveY2), f(p.X), f(p.Y));
        break;
      case blpaQuadraticCurveTo: {
        const double c1x = cur.X + 2.0 / 3.0 * (pf.CurveX1 - cur.X), c1y = cur.Y + 2.0 / 3.0 * (pf.CurveY1 - cur.Y);
        const double c2x = p.X + 2.0 / 3.0 * (pf.CurveX1 - p.X), c2y = p.Y + 2.0 / 3.0 * (pf.CurveY1 - p.Y);
        gdiplus::GdipAddPathBezier(gp, f(cur.X), f(cur.Y), f(c1x), f(c1y), f(c2x), f(c2y), f(p.X), f(p.Y));
        break;
      }
      case blpaArcTo: AddArcToPath(gp, cur.X, cur.Y, p.X, p.Y, pf); break;
    }
    cur = p;
    if (pf.ClosePath) {
      gdiplus::GdipClosePathFigure(gp);
      pending = true;
      // After a close the pen is back at the figure's start.
      cur = figureStart;
    }
  }
  DrawPath(gp);
}

TDRect GetLinesPathBounds(std::span<const TDPoint> Points, std::span<const TBLPointFormat> PointFormats,
                          int32_t PointCount) {
  const size_t n = std::min({Points.size(), PointFormats.size(), static_cast<size_t>(std::max(PointCount, 0))});
  if (n == 0) throw EBLException("Invalid Path");
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  auto add = [&](double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x);
    maxY = std::max(maxY, y);
  };
  TDPoint cur = Points[0];
  for (size_t i = 0; i < n; ++i) {
    const TDPoint& p = Points[i];
    const TBLPointFormat& pf = PointFormats[i];
    if (IsMarkerDPoint(p)) continue;
    add(p.X, p.Y);
    if (i > 0) {
      switch (pf.Action) {
        case blpaBezierCurveTo:
          add(pf.CurveX1, pf.CurveY1);
          add(pf.CurveX2, pf.CurveY2);
          break;
        case blpaQuadraticCurveTo:
          add(cur.X + 2.0 / 3.0 * (pf.CurveX1 - cur.X), cur.Y + 2.0 / 3.0 * (pf.CurveY1 - cur.Y));
          add(p.X + 2.0 / 3.0 * (pf.CurveX1 - p.X), p.Y + 2.0 / 3.0 * (pf.CurveY1 - p.Y));
          break;
        case blpaArcTo: {
          TArcCentre a;
          if (pf.CurveX1 != 0 && pf.CurveY1 != 0 && !(cur == p) &&
              ArcToCentre(cur.X, cur.Y, p.X, p.Y, pf.CurveX1, pf.CurveY1, pf.CurveX2, pf.ArcLarge, pf.ArcSweepCW,
                          a)) {
            // The box of the whole (turned) ellipse.
            const double hw = std::hypot(a.rx * a.cosphi, a.ry * a.sinphi);
            const double hh = std::hypot(a.rx * a.sinphi, a.ry * a.cosphi);
            add(a.cx - hw, a.cy - hh);
            add(a.cx + hw, a.cy + hh);
          }
          break;
        }
        default: break;
      }
    }
    cur = p;
  }
  if (minX > maxX) return TDRect();
  return TDRect(minX, minY, maxX, maxY);
}

}  // namespace bl
