// Lines, shapes, arcs, paths and the clip of a context, with the system's
// pixel rules: a device pixel is the point at its centre, a cosmetic pen is
// one pixel wide, Rectangle, Ellipse and the rest exclude their right and
// bottom edges (in the compatible graphics mode), lines leave out their
// last point.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/graphics/gdi_internal.h"

namespace gdi {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Larger than any surface: the outside of an excluded rectangle.
constexpr double kOutside = 3.0e6;
// Results of the clip functions: an empty clip, a single rectangle or no clip at all, and anything
// else.
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;
constexpr int kError = 0;

// ---- Pens

void DashPattern(const TPenData& Pen, double Unit, std::vector<double>& Dashes) {
  // An empty result stands for a solid line, which is also what the styles without a case get.
  Dashes.clear();
  // Lengths alternate between drawn and skipped: a dash-dot is 9 on, 6 off, 3 on, 6 off, a period
  // of 24 pixels.
  static const double dash[] = {18, 6}, dot[] = {3, 3}, dashDot[] = {9, 6, 3, 6}, dashDotDot[] = {9, 3, 3, 3, 3, 3};
  static const double gDash[] = {3, 1}, gDot[] = {1, 1}, gDashDot[] = {3, 1, 1, 1}, gDashDotDot[] = {3, 1, 1, 1, 1, 1};
  auto use = [&](const double* d, size_t n) { Dashes.assign(d, d + n); };
  // Cosmetic pens have fixed lengths in pixels; geometric ones scale with
  // their width.
  const bool g = Pen.Geometric;
  switch (Pen.Style) {
    case PS_DASH: g ? use(gDash, 2) : use(dash, 2); break;
    case PS_DOT: g ? use(gDot, 2) : use(dot, 2); break;
    case PS_DASHDOT: g ? use(gDashDot, 4) : use(dashDot, 4); break;
    case PS_DASHDOTDOT: g ? use(gDashDotDot, 6) : use(dashDotDot, 6); break;
    case PS_ALTERNATE: Dashes = {1, 1}; break;
    case PS_USERSTYLE: Dashes = Pen.Dashes; break;
    default: return;
  }
  // A geometric dash of width 4 turns {3, 1} into {12, 4}. User lengths are taken as they are.
  if (g && Pen.Style != PS_USERSTYLE)
    for (double& d : Dashes) d *= Unit;
  double sum = 0;
  for (double d : Dashes) sum += d;
  // Cairo goes into an error state over dashes that are all zero. The negated test also catches a
  // NaN sum.
  if (!(sum > 0)) Dashes.clear();
}

// The length of a device path (curves by their control polygons).
double PathLength(const TPathData& Path) {
  // A control polygon is never shorter than its curve, so the result errs on the long side, which
  // is enough for the dash limit. A triangle (0,0), (3,0), (3,4) that is closed gives 3 + 4 + 5 =
  // 12.
  double length = 0, x = 0, y = 0, sx = 0, sy = 0;
  for (size_t i = 0; i < Path.size(); i += static_cast<size_t>(std::max(Path[i].header.length, 1))) {
    const cairo_path_data_t* p = &Path[i];
    auto to = [&](double nx, double ny) {
      length += std::hypot(nx - x, ny - y);
      x = nx;
      y = ny;
    };
    switch (p->header.type) {
      case CAIRO_PATH_MOVE_TO:
        // A move adds no length but sets the point to which a later close returns.
        if (i + 1 < Path.size()) x = sx = p[1].point.x, y = sy = p[1].point.y;
        break;
      case CAIRO_PATH_LINE_TO:
        if (i + 1 < Path.size()) to(p[1].point.x, p[1].point.y);
        break;
      case CAIRO_PATH_CURVE_TO:
        if (i + 3 < Path.size()) {
          to(p[1].point.x, p[1].point.y);
          to(p[2].point.x, p[2].point.y);
          to(p[3].point.x, p[3].point.y);
        }
        break;
      case CAIRO_PATH_CLOSE_PATH: to(sx, sy); break;
    }
  }
  return length;
}

// Wider than this (device pixels) a pen covers any surface anyway.
constexpr double kMaxPenWidth = 65536;
// More dashes than this along one path are drawn as a solid line: a
// crafted file must not make cairo cut millions of dashes.
constexpr double kMaxDashes = 20000;

// Sets cr up to stroke the path already appended (device matrix); false
// when the pen draws nothing. Length: the path's length in device pixels.
bool SetPen(cairo_t* Cr, const TDeviceContext& DC, const TRender& Render, double Length) {
  const TDCState& s = DC.State;
  const TPenData& pen = s.Pen;
  if (pen.Style == PS_NULL) return false;
  // Ends here for R2_NOP, before any other pen state is touched.
  if (!SetColorSource(Cr, pen.Color, s.Rop2)) return false;
  std::vector<double> dashes;
  // Geometric pens up to one unit wide take the cosmetic branch, whatever the scale.
  if (pen.Geometric && pen.Width > 1) {
    cairo_matrix_t logical, m;
    if (!LogicalMatrix(DC, logical)) return false;
    cairo_matrix_multiply(&m, &logical, &Render.Device());
    // Width and dashes are now in logical units, so an uneven mapping also distorts the pen. The
    // path already appended does not move, since cairo transforms points as they are added.
    cairo_set_matrix(Cr, &m);
    // The least and the most the mapping stretches a length.
    const double e = (logical.xx * logical.xx + logical.xy * logical.xy + logical.yx * logical.yx +
                      logical.yy * logical.yy) / 2;
    // With e and det, e - f and e + f are the squares of the smallest and largest stretch. For
    // scales 2 and 3, e is 6.5, det 6 and f 2.5, which gives 2 and 3.
    const double det = logical.xx * logical.yy - logical.xy * logical.yx;
    const double f = std::sqrt(std::max(e * e - det * det, 0.0));
    // The floor keeps the divisions below finite when the mapping flattens everything. At scale
    // 0.1 a pen of width 5 would be half a pixel; it is raised to 1 / 0.1 = 10 units, one pixel.
    const double scale = std::max(std::sqrt(std::max(e - f, 0.0)), 1e-12);
    const double most = std::max(std::sqrt(e + f), 1e-12);
    // Never thinner than a pixel, as the system draws a shrunk wide pen,
    // nor wider than any surface.
    cairo_set_line_width(Cr, std::min(std::max(pen.Width, 1 / scale), kMaxPenWidth / most));
    cairo_set_line_cap(Cr, pen.EndCap == PS_ENDCAP_FLAT     ? CAIRO_LINE_CAP_BUTT
                           : pen.EndCap == PS_ENDCAP_SQUARE ? CAIRO_LINE_CAP_SQUARE
                                                            : CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(Cr, pen.Join == PS_JOIN_BEVEL   ? CAIRO_LINE_JOIN_BEVEL
                            : pen.Join == PS_JOIN_MITER ? CAIRO_LINE_JOIN_MITER
                                                        : CAIRO_LINE_JOIN_ROUND);
    cairo_set_miter_limit(Cr, s.MiterLimit);
    DashPattern(pen, pen.Width, dashes);
    // The period is in logical units and scale turns it into its least length in pixels: 16 units
    // at scale 0.5 are 8 pixels, so paths longer than 160000 pixels lose their dashes.
    double period = 0;
    for (double d : dashes) period += d;
    // Dashes finer than a pixel or than the pen's width only blur into a line.
    if (period * scale * kMaxDashes < Length || period * scale < 1 || period < pen.Width / 4) dashes.clear();
  } else {
    // Device matrix here, so the width of 1 is one pixel however the context is scaled.
    cairo_set_matrix(Cr, &Render.Device());
    cairo_set_line_width(Cr, 1);
    cairo_set_line_cap(Cr, CAIRO_LINE_CAP_BUTT);
    // A one-pixel line has no corners to speak of: anti-aliased, it shows
    // no miter spikes (and draws as a hairline); aliased, cairo's square
    // stroker, which the miter join keeps, gives the system's pixels.
    cairo_set_line_join(Cr, Render.AntiAlias() ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(Cr, 10);
    DashPattern(pen, 1, dashes);
    double period = 0;
    for (double d : dashes) period += d;
    if (period * kMaxDashes < Length) dashes.clear();
  }
  // A count of zero switches dashing off, so an emptied list gives the solid line.
  cairo_set_dash(Cr, dashes.data(), static_cast<int>(dashes.size()), 0);
  return true;
}

}  // namespace

// Appends a device path to the recorded one. A leading move to the exact end of the open figure is
// dropped, so successive LineTo calls form one connected figure instead of many single lines.
void TDeviceContext::Record(const TPathData& More) {
  size_t i = 0;
  if (More.size() >= 2 && More[0].header.type == CAIRO_PATH_MOVE_TO && FigureOpen && More[1].point.x == FigureX &&
      More[1].point.y == FigureY)
    i = 2;
  const size_t start = i;
  // Walk the headers to learn where the last figure ends.
  while (i < More.size()) {
    const cairo_path_data_t& h = More[i];
    const size_t n = static_cast<size_t>(std::max(h.header.length, 1));
    // A cut-off element ends the walk, and i then limits the insertion to whole elements.
    if (i + n > More.size()) break;
    if (h.header.type == CAIRO_PATH_CLOSE_PATH) {
      // With no open figure, the next path keeps its leading move even if it starts at the same
      // point.
      FigureOpen = false;
    } else if (n >= 2) {
      // The last entry of an element is its end point, for curves too. A lone move counts as
      // opening a figure, so a line drawn after MoveToEx continues from it.
      FigureOpen = true;
      FigureX = More[i + n - 1].point.x;
      FigureY = More[i + n - 1].point.y;
    }
    i += n;
  }
  Path.insert(Path.end(), More.begin() + static_cast<ptrdiff_t>(start), More.begin() + static_cast<ptrdiff_t>(i));
}

namespace {

// Fills and/or strokes a device path, or adds it to the path being
// recorded.
bool Emit(TDeviceContext& DC, const TPathData& Path, bool Fill, bool Stroke) {
  // Between BeginPath and EndPath nothing is drawn, whatever Fill and Stroke ask for.
  if (DC.InPath) {
    DC.Record(Path);
    return true;
  }
  if (Path.empty()) return true;
  TRender render(DC);
  cairo_t* cr = render.Cr();
  // Having no usable target is not reported as a failure; the call just draws nothing.
  if (cr == nullptr) return true;
  // The fill comes first so that the outline lies on top of it. A null brush skips this part and
  // leaves the stroke.
  if (Fill && SetBrushSource(cr, DC.State)) {
    cairo_new_path(cr);
    AppendPath(cr, Path);
    cairo_set_fill_rule(cr, DC.State.PolyFillMode == WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    render.Fill();
  }
  if (Stroke) {
    // The path must be appended under the device matrix before SetPen runs, because SetPen may
    // switch to the logical one.
    cairo_set_matrix(cr, &render.Device());
    cairo_new_path(cr);
    AppendPath(cr, Path);
    if (SetPen(cr, DC, render, PathLength(Path))) render.Stroke();
  }
  return true;
}

// Logical point through the whole mapping, in device pixels.
bool ToDevice(const TDeviceContext& DC, double& X, double& Y) {
  // Gives pixel corners, without the half-pixel shift. Without a mapping X and Y stay unchanged
  // and the result is false.
  cairo_matrix_t m;
  if (!LogicalMatrix(DC, m)) return false;
  cairo_matrix_transform_point(&m, &X, &Y);
  return std::isfinite(X) && std::isfinite(Y);
}

// The inverse of ToDevice. A mapping that flattens the plane has no inverse, which gives false and
// leaves X and Y alone.
bool ToLogical(const TDeviceContext& DC, double& X, double& Y) {
  cairo_matrix_t m;
  if (!LogicalMatrix(DC, m) || cairo_matrix_invert(&m) != CAIRO_STATUS_SUCCESS) return false;
  cairo_matrix_transform_point(&m, &X, &Y);
  return std::isfinite(X) && std::isfinite(Y);
}

// Rounds to the nearest integer, halves away from zero: 2.5 gives 3. The inner clamp keeps llround
// in range, so 1e12 ends as 2147483647. NaN and infinities give 0.
int32_t Saturate(double V) {
  if (!std::isfinite(V)) return 0;
  return static_cast<int32_t>(std::clamp(std::llround(std::clamp(V, -3e9, 3e9)), -2147483647LL, 2147483647LL));
}

// The space a bounded shape is built in: device pixels (centres at .5)
// with the right and bottom edges excluded in the compatible mode; the
// logical space in the advanced one. Box gets the bounds in that space,
// shrunk for an inside-frame pen.
struct TShapeSpace {
  // Belongs to the context and is shared by everything that builds on it: another Builder call
  // would discard a shape in progress.
  TBuilder* B = nullptr;
  double L = 0, T = 0, R = 0, Bm = 0;
  double Sx = 1, Sy = 1;  // build units per logical unit, for sizes
  bool Device = false;
  // A point in logical units, in the build space.
  void Map(const TDeviceContext& DC, double& X, double& Y) const {
    // In the advanced mode the point is left alone, because the builder's own matrix maps it and
    // adds the half pixel.
    if (Device) {
      ToDevice(DC, X, Y);
      X += 0.5;
      Y += 0.5;
    }
  }
};

// Starts a new builder path and fills S for the bounded shapes. False means there is no usable
// mapping, and the callers then draw nothing. Corners may be given in either order.
bool Space(TDeviceContext& DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, TShapeSpace& S) {
  S.B = Builder(DC, 0.5, 0.5);
  if (S.B == nullptr) return false;
  double l = Left, t = Top, r = Right, b = Bottom;
  if (DC.State.GraphicsMode == GM_ADVANCED) {
    S.L = std::min(l, r);
    S.R = std::max(l, r);
    S.T = std::min(t, b);
    S.Bm = std::max(t, b);
  } else {
    S.Device = true;
    if (!ToDevice(DC, l, t) || !ToDevice(DC, r, b)) return false;
    // Mirrored axes have negative scales; corner sizes and pen widths need the plain magnitude.
    PageScale(DC, S.Sx, S.Sy);
    S.Sx = std::fabs(S.Sx);
    S.Sy = std::fabs(S.Sy);
    // Rounded first, then the far edge is taken off: 10 to 20 at scale 1 becomes 10.5 to 19.5, so
    // a one-pixel pen covers pixels 10 to 19.
    l = std::round(l), r = std::round(r), t = std::round(t), b = std::round(b);
    S.L = std::min(l, r) + 0.5;
    S.R = std::max(l, r) - 1 + 0.5;
    S.T = std::min(t, b) + 0.5;
    S.Bm = std::max(t, b) - 1 + 0.5;
    // The bounds are device coordinates already at pixel centres, so the mapping and shift set by
    // Builder must go, or they would be applied twice.
    S.B->Identity();
  }
  const TPenData& pen = DC.State.Pen;
  if (pen.Style == PS_INSIDEFRAME && pen.Geometric && pen.Width > 1) {
    // The outer edge of the stroke on the frame's outer pixel edges.
    const double hx = (pen.Width * S.Sx - (S.Device ? 1 : 0)) / 2, hy = (pen.Width * S.Sy - (S.Device ? 1 : 0)) / 2;
    // A pen of width 5 at scale 1 moves the bounds in by (5 - 1) / 2 = 2, from 10.5 to 12.5, and
    // its outer edge lies at 10. A frame too small for that keeps its bounds, since they would
    // cross.
    if (S.R - S.L > 2 * hx && S.Bm - S.T > 2 * hy) {
      S.L += hx;
      S.R -= hx;
      S.T += hy;
      S.Bm -= hy;
    }
  }
  return true;
}

// An elliptic arc from angle A1 to A2 (radians on the unit circle of the
// ellipse; y grows downwards), counter-clockwise on the screen or not.
void EllipseArc(TBuilder* B, double Cx, double Cy, double Rx, double Ry, double A1, double A2, bool Ccw) {
  // A box that has shrunk below nothing gives negative radii; at 0 the arc collapses instead of
  // turning over.
  B->Arc(Cx, Cy, std::max(Rx, 0.0), std::max(Ry, 0.0), A1, A2, Ccw);
}

// The angle of the radial through (X, Y) on the ellipse's unit circle.
double Radial(double Cx, double Cy, double Rx, double Ry, double X, double Y) {
  // Dividing by the radii gives the ellipse's parameter, not the visible angle: for radii 20 and
  // 10 and a point 20 right and 10 down it is 45 degrees, not 26.6. The lower limits avoid
  // division by zero on flat ellipses.
  const double a = std::atan2((Y - Cy) / std::max(Ry, 1e-9), (X - Cx) / std::max(Rx, 1e-9));
  return std::isfinite(a) ? a : 0;
}

// Decides how the arc is begun and ended: on its own, from the current position, closed by a
// straight line, or closed through the centre.
enum TArcKind { akArc, akArcTo, akChord, akPie };

// Shared by the four arc functions. The start and end points merely give directions from the
// centre; they need not lie on the ellipse.
bool ArcShape(HDC Handle, TArcKind Kind, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart,
              int32_t YStart, int32_t XEnd, int32_t YEnd) {
  TDeviceContext* dc = Context(Handle);
  if (dc == nullptr) return false;
  TShapeSpace s;
  TPathData path;
  if (!Space(*dc, Left, Top, Right, Bottom, s)) return true;
  const double cx = (s.L + s.R) / 2, cy = (s.T + s.Bm) / 2, rx = (s.R - s.L) / 2, ry = (s.Bm - s.T) / 2;
  double x1 = XStart, y1 = YStart, x2 = XEnd, y2 = YEnd;
  s.Map(*dc, x1, y1);
  s.Map(*dc, x2, y2);
  double a1 = Radial(cx, cy, rx, ry, x1, y1), a2 = Radial(cx, cy, rx, ry, x2, y2);
  const bool ccw = dc->State.ArcDirection == AD_COUNTERCLOCKWISE;
  // The same radial twice is a whole ellipse.
  if (std::fabs(a1 - a2) < 1e-12) a2 = ccw ? a1 - 2 * kPi : a1 + 2 * kPi;
  TBuilder* b = s.B;
  // The arc joins itself to a current point with a line. ArcTo provides the current position and
  // Pie the centre, which gives its first radius; the others must start without a point.
  if (Kind == akArcTo) {
    double px = dc->State.Position.x, py = dc->State.Position.y;
    s.Map(*dc, px, py);
    b->MoveTo(px, py);
  } else if (Kind == akPie) {
    b->MoveTo(cx, cy);
  } else {
    b->NewSubPath();
  }
  EllipseArc(b, cx, cy, rx, ry, a1, a2, ccw);
  // The position moves to where the arc really ends, not to the given end point. In device space
  // the half pixel is taken off before mapping back; in the advanced mode the point is logical
  // already.
  if (Kind == akArcTo) {
    double ex = cx + rx * std::cos(a2), ey = cy + ry * std::sin(a2);
    if (s.Device) {
      ex -= 0.5;
      ey -= 0.5;
      ToLogical(*dc, ex, ey);
    }
    // Set before TakePath, so the position moves even when no path comes out.
    dc->State.Position = POINT{Saturate(ex), Saturate(ey)};
  }
  // For a chord this draws the straight side, for a pie the second radius.
  if (Kind == akChord || Kind == akPie) b->Close();
  if (!TakePath(*dc, path)) return true;
  const bool closed = Kind == akChord || Kind == akPie;
  return Emit(*dc, path, closed, true);
}

// Builds the polyline of Points in logical space (centres at .5).
bool PointsPath(TDeviceContext& DC, const POINT* Points, int Count, bool FromCurrent, bool Close, TPathData& Path) {
  TBuilder* b = Builder(DC, 0.5, 0.5);
  if (b == nullptr) return false;
  int i = 0;
  // When starting from the current position all Points are line ends. Otherwise the first one is
  // the start, so Count must be at least 1.
  if (FromCurrent) {
    b->MoveTo(DC.State.Position.x, DC.State.Position.y);
  } else {
    b->MoveTo(Points[0].x, Points[0].y);
    i = 1;
  }
  for (; i < Count; ++i) b->LineTo(Points[i].x, Points[i].y);
  if (Close) b->Close();
  return TakePath(DC, Path);
}

}  // namespace

// ---- Lines

bool MoveToEx(HDC DC, int32_t X, int32_t Y, POINT* Old) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  if (Old != nullptr) *Old = dc->State.Position;
  dc->State.Position = POINT{X, Y};
  // While a path is recorded the move has to be stored too; otherwise setting the position is
  // enough.
  if (dc->InPath) {
    // A new figure of the path starts here.
    TBuilder* b = Builder(*dc, 0.5, 0.5);
    TPathData p;
    if (b != nullptr) {
      b->MoveTo(X, Y);
      if (TakePath(*dc, p)) {
        // Marked closed so that Record keeps the move even when it goes to the point where the
        // last figure ended.
        dc->FigureOpen = false;
        dc->Record(p);
      }
    }
  }
  return true;
}

bool LineTo(HDC DC, int32_t X, int32_t Y) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  const POINT to{X, Y};
  TPathData path;
  // Built before the position changes, because the line starts from the old one.
  const bool ok = PointsPath(*dc, &to, 1, true, false, path);
  dc->State.Position = to;
  // The position moves and the call succeeds even if no path could be built.
  return !ok || Emit(*dc, path, false, true);
}

// Neither reads nor changes the current position, unlike PolylineTo.
bool Polyline(HDC DC, const POINT* Points, int Count) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Points == nullptr || Count < 2) return false;
  TPathData path;
  if (!PointsPath(*dc, Points, Count, false, false, path)) return true;
  return Emit(*dc, path, false, true);
}

// One point is enough here, since the current position is the start of the line.
bool PolylineTo(HDC DC, const POINT* Points, int Count) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Points == nullptr || Count < 1) return false;
  TPathData path;
  const bool ok = PointsPath(*dc, Points, Count, true, false, path);
  dc->State.Position = Points[Count - 1];
  return !ok || Emit(*dc, path, false, true);
}

// The closing side is added here, so the first point need not be repeated at the end.
bool Polygon(HDC DC, const POINT* Points, int Count) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Points == nullptr || Count < 2) return false;
  TPathData path;
  if (!PointsPath(*dc, Points, Count, false, true, path)) return true;
  return Emit(*dc, path, true, true);
}

// All polygons go into one path and are filled together, so the fill mode decides about overlaps:
// with even-odd filling, a polygon inside another leaves a hole.
bool PolyPolygon(HDC DC, const POINT* Points, const int* Counts, int Polygons) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Points == nullptr || Counts == nullptr || Polygons < 1) return false;
  // Checked for all polygons before building, so one bad count means that nothing is drawn.
  for (int i = 0; i < Polygons; ++i)
    if (Counts[i] < 2) return false;
  TBuilder* b = Builder(*dc, 0.5, 0.5);
  if (b == nullptr) return true;
  const POINT* p = Points;
  for (int i = 0; i < Polygons; ++i) {
    b->MoveTo(p[0].x, p[0].y);
    for (int k = 1; k < Counts[i]; ++k) b->LineTo(p[k].x, p[k].y);
    b->Close();
    // The polygons lie one after another in Points, which must hold as many entries as all counts
    // together.
    p += Counts[i];
  }
  TPathData path;
  if (!TakePath(*dc, path)) return true;
  return Emit(*dc, path, true, true);
}

// The lines are stroked as one path, so the dash limit in SetPen applies to their total length.
// The figures stay open and are not filled.
bool PolyPolyline(HDC DC, const POINT* Points, const uint32_t* Counts, int Polylines) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Points == nullptr || Counts == nullptr || Polylines < 1) return false;
  for (int i = 0; i < Polylines; ++i)
    if (Counts[i] < 2 || Counts[i] > INT32_MAX) return false;
  TBuilder* b = Builder(*dc, 0.5, 0.5);
  if (b == nullptr) return true;
  const POINT* p = Points;
  for (int i = 0; i < Polylines; ++i) {
    b->MoveTo(p[0].x, p[0].y);
    for (uint32_t k = 1; k < Counts[i]; ++k) b->LineTo(p[k].x, p[k].y);
    p += Counts[i];
  }
  TPathData path;
  if (!TakePath(*dc, path)) return true;
  return Emit(*dc, path, false, true);
}

namespace {

bool Bezier(HDC DC, const POINT* Points, int Count) {
  TDeviceContext* dc = Context(DC);
  // A start point plus three per curve: 4, 7, 10 and so on.
  if (dc == nullptr || Points == nullptr || Count < 4 || (Count - 1) % 3 != 0) return false;
  TBuilder* b = Builder(*dc, 0.5, 0.5);
  if (b == nullptr) return true;
  b->MoveTo(Points[0].x, Points[0].y);
  // Curves share their end points: with 7 points, i takes 1 and 4, and the second curve starts at
  // Points[3].
  for (int i = 1; i + 2 < Count; i += 3)
    b->CurveTo(Points[i].x, Points[i].y, Points[i + 1].x, Points[i + 1].y, Points[i + 2].x, Points[i + 2].y);
  TPathData path;
  if (!TakePath(*dc, path)) return true;
  return Emit(*dc, path, false, true);
}

}  // namespace

bool PolyBezier(HDC DC, const POINT* Points, int Count) { return Bezier(DC, Points, Count); }

// Takes three points per curve and no start point: 6 points become 7 for Bezier, two curves.
bool PolyBezierTo(HDC DC, const POINT* Points, int Count) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Points == nullptr || Count < 3 || Count % 3 != 0) return false;
  // From the current position: that point, then the curves.
  std::vector<POINT> all;
  all.reserve(static_cast<size_t>(Count) + 1);
  all.push_back(dc->State.Position);
  all.insert(all.end(), Points, Points + Count);
  const bool ok = Bezier(DC, all.data(), static_cast<int>(all.size()));
  // Moves whatever became of the drawing; the curves were built from a copy of the old position.
  dc->State.Position = Points[Count - 1];
  return ok;
}

// ---- Shapes

bool Rectangle(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  TShapeSpace s;
  // Space has already settled the mapping, the excluded edges and the inside-frame pen, so the
  // shape is built straight from its bounds.
  if (!Space(*dc, Left, Top, Right, Bottom, s)) return true;
  s.B->Rectangle(s.L, s.T, s.R - s.L, s.Bm - s.T);
  TPathData path;
  if (!TakePath(*dc, path)) return true;
  return Emit(*dc, path, true, true);
}

bool RoundRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t Width, int32_t Height) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  TShapeSpace s;
  if (!Space(*dc, Left, Top, Right, Bottom, s)) return true;
  // Width is that of the whole corner ellipse, hence the half; its sign is ignored. A width of 30
  // on bounds 19 across is cut from 15 to 9.5, so that opposite corners meet but do not overlap.
  const double rx = std::min(std::fabs(static_cast<double>(Width)) * s.Sx / 2, (s.R - s.L) / 2);
  const double ry = std::min(std::fabs(static_cast<double>(Height)) * s.Sy / 2, (s.Bm - s.T) / 2);
  TBuilder* b = s.B;
  // Without a radius in either direction the corners are square.
  if (rx <= 0 || ry <= 0) {
    b->Rectangle(s.L, s.T, s.R - s.L, s.Bm - s.T);
  } else {
    b->NewSubPath();
    // Clockwise from the top right corner. Each following arc is joined to the one before by a
    // line, which makes the right, bottom and left sides; closing the figure draws the top one.
    EllipseArc(b, s.R - rx, s.T + ry, rx, ry, -kPi / 2, 0, false);
    EllipseArc(b, s.R - rx, s.Bm - ry, rx, ry, 0, kPi / 2, false);
    EllipseArc(b, s.L + rx, s.Bm - ry, rx, ry, kPi / 2, kPi, false);
    EllipseArc(b, s.L + rx, s.T + ry, rx, ry, kPi, 3 * kPi / 2, false);
    b->Close();
  }
  TPathData path;
  if (!TakePath(*dc, path)) return true;
  return Emit(*dc, path, true, true);
}

bool Ellipse(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  TShapeSpace s;
  if (!Space(*dc, Left, Top, Right, Bottom, s)) return true;
  // Without a current point the arc opens its own figure at the rightmost point and goes once
  // round.
  s.B->NewSubPath();
  EllipseArc(s.B, (s.L + s.R) / 2, (s.T + s.Bm) / 2, (s.R - s.L) / 2, (s.Bm - s.T) / 2, 0, 2 * kPi, false);
  s.B->Close();
  TPathData path;
  if (!TakePath(*dc, path)) return true;
  return Emit(*dc, path, true, true);
}

// The four functions below differ just in the kind they pass; ArcTo alone reads and moves the
// current position.
bool Arc(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart,
         int32_t XEnd, int32_t YEnd) {
  return ArcShape(DC, akArc, Left, Top, Right, Bottom, XStart, YStart, XEnd, YEnd);
}
bool ArcTo(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart,
           int32_t XEnd, int32_t YEnd) {
  return ArcShape(DC, akArcTo, Left, Top, Right, Bottom, XStart, YStart, XEnd, YEnd);
}
bool Chord(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart,
           int32_t XEnd, int32_t YEnd) {
  return ArcShape(DC, akChord, Left, Top, Right, Bottom, XStart, YStart, XEnd, YEnd);
}
bool Pie(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart,
         int32_t XEnd, int32_t YEnd) {
  return ArcShape(DC, akPie, Left, Top, Right, Bottom, XStart, YStart, XEnd, YEnd);
}

bool AngleArc(HDC DC, int32_t X, int32_t Y, uint32_t Radius, float StartAngle, float SweepAngle) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || !std::isfinite(StartAngle) || !std::isfinite(SweepAngle)) return false;
  // Bounds the radius, since an unsigned 32-bit value can be far beyond any surface.
  const double r = std::min<double>(Radius, 1e7);
  // Angles in degrees counter-clockwise from the x axis; more than one
  // turn adds nothing but time.
  const double sweep = std::clamp<double>(SweepAngle, -720, 720) * kPi / 180;
  // Negated because y grows downwards: a start of 90 degrees becomes -pi/2, the top of the circle,
  // and a sweep of 90 then ends at -pi, its left side.
  const double a1 = -std::fmod(static_cast<double>(StartAngle), 360.0) * kPi / 180;
  const double a2 = a1 - sweep;
  TBuilder* b = Builder(*dc, 0.5, 0.5);
  const double ex = X + r * std::cos(a2), ey = Y + r * std::sin(a2);
  TPathData path;
  if (b != nullptr) {
    // The current position comes first, so the arc draws the connecting line to its start by
    // itself.
    b->MoveTo(dc->State.Position.x, dc->State.Position.y);
    if (sweep >= 0)
      b->Arc(X, Y, r, r, a1, a2, true);
    else
      b->Arc(X, Y, r, r, a1, a2, false);
  }
  // The end point was computed in logical units, so it needs no mapping back. It is stored even if
  // nothing can be drawn.
  dc->State.Position = POINT{Saturate(ex), Saturate(ey)};
  if (b == nullptr || !TakePath(*dc, path)) return true;
  return Emit(*dc, path, false, true);
}

// Fills at once, even while a path is being recorded, and draws no outline. The brush selected
// into the context plays no part.
bool FillRect(HDC DC, const RECT& Rect, HBRUSH Brush) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  TBrushData brush;
  {
    // The brush is checked and its data copied under one lock; the drawing afterwards no longer
    // uses the handle, and the lock is not held during it.
    std::lock_guard<std::mutex> guard(RegistryLock());
    if (!IsLiveObject(Brush)) return false;
    brush = Brush->Data;
  }
  // No half-pixel shift: the fill runs along pixel edges, so 0 to 10 covers exactly the pixels 0
  // to 9.
  TBuilder* b = Builder(*dc, 0, 0);
  if (b == nullptr) return true;
  if (dc->State.GraphicsMode == GM_ADVANCED) {
    // Widths are taken in double because the difference of two int32_t edges can overflow.
    b->Rectangle(Rect.left, Rect.top, static_cast<double>(Rect.right) - Rect.left,
                    static_cast<double>(Rect.bottom) - Rect.top);
  } else {
    double l = Rect.left, t = Rect.top, r = Rect.right, bt = Rect.bottom;
    ToDevice(*dc, l, t);
    ToDevice(*dc, r, bt);
    b->Identity();
    // Rounding to whole pixel edges leaves no partly covered pixels; the minimum and fabs put a
    // mirrored rectangle the right way round.
    l = std::round(l), t = std::round(t), r = std::round(r), bt = std::round(bt);
    b->Rectangle(std::min(l, r), std::min(t, bt), std::fabs(r - l), std::fabs(bt - t));
  }
  TPathData path;
  if (!TakePath(*dc, path) || path.empty()) return true;
  TRender render(*dc);
  cairo_t* cr = render.Cr();
  if (cr == nullptr) return true;
  // A changed copy, so the selected brush and raster operation of the context stay as they are.
  TDCState state = dc->State;
  state.Brush = std::move(brush);
  state.Rop2 = R2_COPYPEN;
  if (!SetBrushSource(cr, state)) return true;
  AppendPath(cr, path);
  render.Fill();
  return true;
}

// Paints at once and is not recorded into a path. The raster operation of the context is not
// applied.
bool SetPixelV(HDC DC, int32_t X, int32_t Y, COLORREF Color) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  double x = X, y = Y;
  if (!ToDevice(*dc, x, y)) return true;
  TRender render(*dc);
  cairo_t* cr = render.Cr();
  if (cr == nullptr) return true;
  // The square from the rounded corner is exactly one pixel: a mapped x of 3.4 fills from 3 to 4.
  cairo_rectangle(cr, std::round(x), std::round(y), 1, 1);
  SetColorSource(cr, Color, R2_COPYPEN);
  render.Fill();
  return true;
}

// ---- Paths

bool BeginPath(HDC DC) {
  // Throws away an earlier path, finished or not. InPath marks recording and HasPath a finished
  // path; the two are never set together by these functions.
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  dc->InPath = true;
  dc->HasPath = false;
  dc->FigureOpen = false;
  dc->Path.clear();
  return true;
}

// Needs an open bracket. The finished path may be empty and still counts as one.
bool EndPath(HDC DC) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || !dc->InPath) return false;
  dc->InPath = false;
  dc->HasPath = true;
  return true;
}

// Succeeds without a path too. FigureOpen can stay as it is, because BeginPath resets it.
bool AbortPath(HDC DC) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  dc->InPath = false;
  dc->HasPath = false;
  dc->Path.clear();
  return true;
}

// Writes the close element straight into the recorded path. The current position does not change,
// so a following line starts a new figure from there.
bool CloseFigure(HDC DC) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || !dc->InPath) return false;
  cairo_path_data_t close;
  close.header.type = CAIRO_PATH_CLOSE_PATH;
  close.header.length = 1;
  dc->Path.push_back(close);
  dc->FigureOpen = false;
  return true;
}

namespace {

bool UsePath(HDC DC, bool Fill, bool Stroke) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || !dc->HasPath) return false;
  TPathData path;
  // The path is used up: a second call fails until another has been recorded. As HasPath excludes
  // InPath, Emit draws here and does not record.
  path.swap(dc->Path);
  dc->HasPath = false;
  return Emit(*dc, path, Fill, Stroke);
}

}  // namespace

bool FillPath(HDC DC) { return UsePath(DC, true, false); }
bool StrokePath(HDC DC) { return UsePath(DC, false, true); }
bool StrokeAndFillPath(HDC DC) { return UsePath(DC, true, true); }

bool FlattenPath(HDC DC) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || !dc->HasPath) return false;
  // The recorded path is in device pixels already, so it goes into the scratch context unmapped.
  TBuilder* b = Builder(*dc, 0, 0);
  if (b == nullptr) return false;
  b->Identity();
  AppendPath(b->Cr, dc->Path);
  cairo_path_t* flat = cairo_copy_path_flat(b->Cr);
  const bool ok = flat != nullptr && flat->status == CAIRO_STATUS_SUCCESS;
  // Replaced after a successful copy; on failure the recorded path keeps its curves.
  if (ok) dc->Path.assign(flat->data, flat->data + flat->num_data);
  if (flat != nullptr) cairo_path_destroy(flat);
  cairo_new_path(b->Cr);
  return ok;
}

// Widening needs the outline of a stroke, which cairo does not hand out.
bool WidenPath(HDC) { return false; }

// ---- Clip

namespace {

// Expects device pixels. With no rectangles, or empty ones alone, the path is empty, and a clip
// made of it shows nothing.
std::shared_ptr<const TPathData> RectsPath(TDeviceContext& DC, std::span<const RECT> Rects) {
  auto path = std::make_shared<TPathData>();
  TBuilder* b = Builder(DC, 0, 0);
  if (b == nullptr) return path;
  b->Identity();
  for (const RECT& r : Rects) {
    if (r.right <= r.left || r.bottom <= r.top) continue;
    // All rectangles run in the same direction, so under the winding rule overlapping ones unite.
    b->Rectangle(r.left, r.top, static_cast<double>(r.right) - r.left, static_cast<double>(r.bottom) - r.top);
  }
  TakePath(DC, *path);
  return path;
}

// The outside of Path: a frame larger than any surface around it, filled
// even-odd.
TClipStep Outside(const TPathData& Path) {
  // A point outside Path is enclosed once, by the frame, and stays visible; a point inside is
  // enclosed twice and is cut out.
  auto p = std::make_shared<TPathData>();
  cairo_path_data_t d[5];
  auto point = [](double x, double y) {
    cairo_path_data_t v;
    v.point.x = x;
    v.point.y = y;
    return v;
  };
  // The frame takes nine entries: two for the move, six for three lines, one for the close.
  // OffsetClipRgn skips exactly that many, so the two must change together.
  d[0].header = {CAIRO_PATH_MOVE_TO, 2};
  p->push_back(d[0]);
  p->push_back(point(-kOutside, -kOutside));
  const double xs[3] = {kOutside, kOutside, -kOutside}, ys[3] = {-kOutside, kOutside, kOutside};
  for (int i = 0; i < 3; ++i) {
    d[1].header = {CAIRO_PATH_LINE_TO, 2};
    p->push_back(d[1]);
    p->push_back(point(xs[i], ys[i]));
  }
  d[2].header = {CAIRO_PATH_CLOSE_PATH, 1};
  p->push_back(d[2]);
  p->insert(p->end(), Path.begin(), Path.end());
  return TClipStep{p, CAIRO_FILL_RULE_EVEN_ODD, {}, true};
}

// Judges by the stored steps without intersecting them. An empty list means unclipped and counts
// as simple; an empty winding path shows nothing.
int RegionKind(const TDeviceContext& DC) {
  if (DC.State.Clip.empty()) return SIMPLEREGION;
  for (const TClipStep& s : DC.State.Clip)
    if (s.Path->empty() && s.Rule == CAIRO_FILL_RULE_WINDING) return NULLREGION;
  return DC.State.Clip.size() == 1 && DC.State.Clip[0].Rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// Combines a new region (Step) with the clip by Mode.
int Combine(TDeviceContext& DC, TClipStep Step, int Mode) {
  // The clip is a list of steps which TRender intersects. Intersecting or excluding therefore
  // appends a step, and copying replaces the list.
  std::vector<TClipStep>& clip = DC.State.Clip;
  switch (Mode) {
    case RGN_COPY: clip.assign(1, std::move(Step)); break;
    case RGN_AND: clip.push_back(std::move(Step)); break;
    case RGN_DIFF: clip.push_back(Outside(*Step.Path)); break;
    case RGN_OR:
    case RGN_XOR:
      if (clip.empty()) break;  // everything, joined with more, is everything
      // Two lists of rectangles can be joined into one step: 0 to 10 and 5 to 20 across become a
      // single winding path with both, reported as complex.
      if (clip.size() == 1 && !clip[0].Rects.empty() && !Step.Rects.empty() && Mode == RGN_OR) {
        std::vector<RECT> all = clip[0].Rects;
        all.insert(all.end(), Step.Rects.begin(), Step.Rects.end());
        clip[0] = TClipStep{RectsPath(DC, all), CAIRO_FILL_RULE_WINDING, all, false};
      } else {
        // Not expressible as intersections: the clip is lifted rather than
        // hiding what the union would show.
        clip.clear();
      }
      break;
    // The clip is unchanged here.
    default: return kError;
  }
  return RegionKind(DC);
}

}  // namespace

int IntersectClipRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return kError;
  TBuilder* b = Builder(*dc, 0, 0);
  // Also settles that a mapping exists before the corners are converted below.
  if (b == nullptr) return kError;
  TClipStep step;
  // A mapping in this mode may turn the rectangle, so the step gets a path but no Rects and cannot
  // be merged by RGN_OR later.
  if (dc->State.GraphicsMode == GM_ADVANCED) {
    b->Rectangle(Left, Top, static_cast<double>(Right) - Left, static_cast<double>(Bottom) - Top);
    auto p = std::make_shared<TPathData>();
    TakePath(*dc, *p);
    step.Path = p;
  } else {
    double l = Left, t = Top, r = Right, bt = Bottom;
    ToDevice(*dc, l, t);
    ToDevice(*dc, r, bt);
    // Saturate rounds to whole pixels, and the minimum and maximum order the corners of a mirrored
    // mapping.
    const RECT rect{Saturate(std::min(l, r)), Saturate(std::min(t, bt)), Saturate(std::max(l, r)),
                    Saturate(std::max(t, bt))};
    step.Rects = {rect};
    step.Path = RectsPath(*dc, step.Rects);
  }
  return Combine(*dc, std::move(step), RGN_AND);
}

// Rects stay empty in the step, since Combine uses nothing but its path to build the outside.
int ExcludeClipRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return kError;
  TBuilder* b = Builder(*dc, 0, 0);
  if (b == nullptr) return kError;
  if (dc->State.GraphicsMode != GM_ADVANCED) {
    double l = Left, t = Top, r = Right, bt = Bottom;
    ToDevice(*dc, l, t);
    ToDevice(*dc, r, bt);
    b->Identity();
    l = std::round(l), t = std::round(t), r = std::round(r), bt = std::round(bt);
    b->Rectangle(std::min(l, r), std::min(t, bt), std::fabs(r - l), std::fabs(bt - t));
  } else {
    b->Rectangle(Left, Top, static_cast<double>(Right) - Left, static_cast<double>(Bottom) - Top);
  }
  TClipStep step;
  auto p = std::make_shared<TPathData>();
  TakePath(*dc, *p);
  step.Path = p;
  return Combine(*dc, std::move(step), RGN_DIFF);
}

int OffsetClipRgn(HDC DC, int32_t X, int32_t Y) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return kError;
  double sx, sy;
  PageScale(*dc, sx, sy);
  // An offset is a distance, so just the scale applies and not the origin: 10 units at scale 2
  // move the clip by 20 pixels.
  const double dx = X * sx, dy = Y * sy;
  if (!std::isfinite(dx) || !std::isfinite(dy)) return kError;
  for (TClipStep& step : dc->State.Clip) {
    // Copied, moved and then swapped in, because copies of the state share the path through its
    // pointer and must not see it change.
    auto moved = std::make_shared<TPathData>(*step.Path);
    size_t skip = step.Outside ? 9 : 0;  // the outer frame stays where it is
    for (size_t i = skip; i < moved->size(); i += static_cast<size_t>(std::max((*moved)[i].header.length, 1)))
      for (int k = 1; k < (*moved)[i].header.length && i + static_cast<size_t>(k) < moved->size(); ++k) {
        (*moved)[i + static_cast<size_t>(k)].point.x += dx;
        (*moved)[i + static_cast<size_t>(k)].point.y += dy;
      }
    // The rectangles must follow the path, or a later RGN_OR would rebuild the clip at the old
    // place.
    for (RECT& r : step.Rects)
      r = RECT{Saturate(r.left + dx), Saturate(r.top + dy), Saturate(r.right + dx), Saturate(r.bottom + dy)};
    step.Path = moved;
  }
  return RegionKind(*dc);
}

// The rectangles are device pixels and are not mapped.
int SelectClipRects(HDC DC, std::span<const RECT> Rects, int Mode) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Mode < RGN_AND || Mode > RGN_COPY) return kError;
  // An empty list lifts the clip when copied. With RGN_AND it becomes an empty path instead, which
  // hides everything.
  if (Rects.empty() && Mode == RGN_COPY) {
    dc->State.Clip.clear();
    return SIMPLEREGION;
  }
  TClipStep step;
  step.Rects.assign(Rects.begin(), Rects.end());
  step.Path = RectsPath(*dc, step.Rects);
  return Combine(*dc, std::move(step), Mode);
}

// Uses up the finished path, as the drawing calls do. Its points are in device pixels, so later
// changes of the mapping do not move the clip.
bool SelectClipPath(HDC DC, int Mode) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || !dc->HasPath || Mode < RGN_AND || Mode > RGN_COPY) return false;
  TClipStep step;
  step.Path = std::make_shared<TPathData>(std::move(dc->Path));
  step.Rule = dc->State.PolyFillMode == WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD;
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  dc->Path.clear();
  dc->HasPath = false;
  if (Mode == RGN_DIFF && step.Rule == CAIRO_FILL_RULE_WINDING) {
    // The even-odd outside of a winding path is not its complement; keep
    // what can be kept exactly.
    step.Rule = CAIRO_FILL_RULE_EVEN_ODD;
  }
  return Combine(*dc, std::move(step), Mode) != kError;
}

}  // namespace gdi
