// Start-up, the graphics over a device context (modes, clip, world
// transform), matrices, and the one road every shape takes to the pixels.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <set>

#include "platform/gdiplus/gdiplus_objects.h"
#include "platform/graphics/fast_paint.h"
#include "platform/gdiplus/gdiplus_render.h"

namespace gdiplus {

namespace {

// Guards gTokens and gNextToken. Start-up and shutdown also change gUsers while holding it, so the
// count and the set of tokens move together.
std::mutex gStartLock;
std::set<uintptr_t> gTokens;
uintptr_t gNextToken = 1;
// Equals the number of tokens in gTokens. It is atomic so that Started() can read it without
// taking the lock.
std::atomic<int> gUsers{0};

}  // namespace

namespace detail {

bool Started() { return gUsers.load(std::memory_order_acquire) > 0; }

// Refuses NaN, infinity, entries beyond 1e12 and matrices that are singular or nearly so. A scale
// of 0.001 on both axes has determinant 1e-6 and passes; a scale of 1e-7 gives 1e-14 and is
// refused. The world transform is checked here before it is stored, which keeps it invertible.
bool MatrixUsable(const cairo_matrix_t& m) {
  const double v[6] = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
  for (double d : v)
    if (!std::isfinite(d) || std::fabs(d) > 1e12) return false;
  const double det = m.xx * m.yy - m.xy * m.yx;
  return std::isfinite(det) && std::fabs(det) > 1e-12;
}

// Cairo takes straight alpha here, so the channels are divided by 255 and not premultiplied:
// 0x80FF0000 becomes red 1.0 with alpha 128/255, about 0.502.
void SetSourceArgb(cairo_t* cr, ARGB c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        (c >> 24) / 255.0);
}

// Turns the angle of a ray from the centre into the parameter t of the ellipse point (rx cos t, ry
// sin t) on that ray. With rx 2, ry 1 and 45 degrees, t is about 63.4 degrees and the point is
// (0.894, 0.894), which does lie on the 45 degree ray. A zero radius leaves no such ray, so the
// plain angle is returned.
double EllipseParameter(double rx, double ry, double Degrees) {
  const double a = Degrees * M_PI / 180;
  if (!(std::fabs(rx) > 0) || !(std::fabs(ry) > 0)) return a;
  // atan2 answers within half a turn of zero and loses whole turns. For 405 degrees with rx 2 and
  // ry 1 it gives 63.4, and the step below adds one turn back to make 423.4.
  double t = std::atan2(std::fabs(rx) * std::sin(a), std::fabs(ry) * std::cos(a));
  // The parameter stays within a quarter turn of the ray angle: take the
  // turn that keeps it there, so sweeps over full turns stay whole.
  t += 2 * M_PI * std::round((a - t) / (2 * M_PI));
  return t;
}

// The half pixel is added after the world transform, so it stays half a device pixel at any scale.
// Under the identity, the point (3, 4) lands on the pixel centre (3.5, 4.5).
cairo_matrix_t DeviceMatrix(const GpGraphics& g, bool PixelCentres) {
  cairo_matrix_t m = g.world;
  if (PixelCentres) {
    m.x0 += 0.5;
    m.y0 += 0.5;
  }
  return m;
}

// Decides from a shape's device-space bounds how it is emitted: which pixels it may touch (area),
// which matrix its points go through (user), and whether it is empty, clamped or without extent.
// The early returns leave the later fields as the caller passed them.
GpStatus MakePlan(const GpGraphics& g, const PathWriter& Bounds, bool PixelCentres, bool Aliased, Plan& P) {
  if (!Bounds.finite) return InvalidParameter;
  if (!Bounds.any) {
    P.empty = true;
    return Ok;
  }
  P.device = DeviceMatrix(g, PixelCentres);
  // Converting a double outside the int32 range is undefined, so it is clamped first. The limit of
  // 1e9 leaves room for the later growth by up to about 1e6 and for right minus left without
  // overflow.
  auto edge = [](double v) { return static_cast<int32_t>(std::clamp(v, -1.0e9, 1.0e9)); };
  // One spare pixel on each side takes in the hair growth below: bounds from 2.3 to 5.1 give an
  // area from 1 to 7.
  P.area = vcl::TRect{edge(std::floor(Bounds.minX) - 1), edge(std::floor(Bounds.minY) - 1),
                      edge(std::ceil(Bounds.maxX) + 1), edge(std::ceil(Bounds.maxY) + 1)};
  const double extent = std::max({std::fabs(Bounds.minX), std::fabs(Bounds.maxX), std::fabs(Bounds.minY),
                                  std::fabs(Bounds.maxY)});
  // Coordinates this large are emitted in device space, so the user matrix is the identity.
  // ApplyPen, SetBrushSource and Finish test clamped to convert widths and patterns that are
  // otherwise in world units.
  if (extent > kDeviceLimit) {
    P.clamped = true;
    cairo_matrix_init_identity(&P.user);
    return Ok;
  }
  P.user = P.device;
  constexpr double kHair = 1.0 / 64;
  const double w = Bounds.maxX - Bounds.minX, h = Bounds.maxY - Bounds.minY;
  // Degenerate means flat along at least one device axis, point means flat along both: a 10 by 0
  // rectangle is degenerate but not a point. Finish uses the pair to draw aliased fills that have
  // no area.
  P.degenerate = w < 1e-6 || h < 1e-6;
  P.point = w < 1e-6 && h < 1e-6;
  if (Aliased) {
    // Aliased drawing covers a pixel whose centre lies on the shape's edge,
    // on every side (cairo leaves out the right and bottom ones): grow the
    // shape by a hair about its centre.
    const double sx = w > 1e-6 ? 1 + 2 * kHair / w : 1, sy = h > 1e-6 ? 1 + 2 * kHair / h : 1;
    // Scaling about the centre moves both edges out equally. For a width of 10, sx is 1.003125 and
    // each edge, 5 from the centre, moves by 1/64 of a pixel. The growth is multiplied in after
    // the device matrix, so the hair is measured in pixels whatever the world scale.
    const double cx = (Bounds.minX + Bounds.maxX) / 2, cy = (Bounds.minY + Bounds.maxY) / 2;
    cairo_matrix_t grow{sx, 0, 0, sy, cx - cx * sx, cy - cy * sy};
    cairo_matrix_multiply(&P.user, &P.device, &grow);
  }
  return Ok;
}

// Must run before the shape's points are added, since cairo transforms each point as it arrives.
// The matrix has to stay in force until Finish, because line widths and brush patterns are read in
// the same space.
void StartEmit(cairo_t* cr, const Plan& P) {
  cairo_new_path(cr);
  cairo_set_matrix(cr, &P.user);
}

// A cairo pattern matrix maps user space to pattern space, and cairo ties it to the transform in
// force at cairo_set_source. The matrix is therefore set anew for each drawing, while the plan's
// user matrix is still current.
void SetBrushSource(cairo_t* cr, const GpBrush& brush, const Plan& P) {
  cairo_pattern_t* pattern = brush.pattern;
  if (brush.kind == GpBrush::Hatch) {
    // The cell lies on the device grid whatever the transform.
    cairo_matrix_t m = P.user;
    if (P.clamped) cairo_matrix_init_identity(&m);
    // Using the user-to-device matrix as the pattern matrix makes pattern space equal device
    // space.
    cairo_pattern_set_matrix(pattern, &m);
  } else if (brush.kind == GpBrush::Linear) {
    // The ramp's points are world coordinates.
    cairo_matrix_t m;
    cairo_matrix_init_identity(&m);
    if (P.clamped) {
      // Clamped shapes are emitted in device space, so the inverse device matrix leads back to the
      // world coordinates of the ramp.
      m = P.device;
      if (cairo_matrix_invert(&m) != CAIRO_STATUS_SUCCESS) cairo_matrix_init_identity(&m);
    }
    cairo_pattern_set_matrix(pattern, &m);
  }
  cairo_set_source(cr, pattern);
}

namespace {

// The square root of the area factor, a mean of the two axes: a scale of 4 by 1 gives 2, a pure
// rotation gives 1.
double WorldScale(const GpGraphics& g) {
  const double det = g.world.xx * g.world.yy - g.world.xy * g.world.yx;
  return std::sqrt(std::fabs(det));
}

// The largest factor by which a matrix stretches a length.
double MaxScale(const cairo_matrix_t& m) {
  // An upper bound: the longer image of the two unit vectors, plus a term for skew that is zero
  // while the axes stay perpendicular. Too large a value only makes Finish handle more pixels; too
  // small a value would cut the stroke off.
  return std::sqrt(std::max(m.xx * m.xx + m.yx * m.yx, m.xy * m.xy + m.yy * m.yy)) +
         std::sqrt(std::fabs(m.xx * m.xy + m.yx * m.yy));
}

bool NativeCap(GpLineCap c) { return c == LineCapFlat || c == LineCapSquare || c == LineCapRound; }

cairo_line_cap_t CairoCap(GpLineCap c) {
  switch (c) {
    case LineCapSquare: return CAIRO_LINE_CAP_SQUARE;
    case LineCapRound: return CAIRO_LINE_CAP_ROUND;
    default: return CAIRO_LINE_CAP_BUTT;
  }
}

// The dash lengths of a style, in multiples of the width.
int DashPattern(const GpPen& pen, const double*& out) {
  // Lengths alternate between drawn and skipped. The arrays are static because the caller keeps
  // the pointer after the return. Solid and custom styles answer 0 and leave the pointer alone;
  // ApplyPen deals with custom dashes itself.
  static const double dash[] = {3, 1}, dot[] = {1, 1}, dashDot[] = {3, 1, 1, 1}, dashDotDot[] = {3, 1, 1, 1, 1, 1};
  switch (pen.dashStyle) {
    case DashStyleDash: out = dash; return 2;
    case DashStyleDot: out = dot; return 2;
    case DashStyleDashDot: out = dashDot; return 4;
    case DashStyleDashDotDot: out = dashDotDot; return 6;
    default: return 0;
  }
}

// Returns the line width in the emission space.
double ApplyPen(cairo_t* cr, const GpGraphics& g, const GpPen& pen, const Plan& P, bool& extraCaps) {
  const double scale = WorldScale(g);
  double width = pen.width;
  // A stroke is at least one device pixel wide. Width 1 at scale 0.25 would cover a quarter pixel,
  // so it becomes 4 in world units; a clamped plan then multiplies by the scale and gets 1 in
  // device units.
  if (width * scale < 1) width = scale > 0 ? 1 / scale : 1;
  if (P.clamped) width *= scale;
  cairo_set_line_width(cr, width);
  switch (pen.join) {
    case LineJoinBevel: cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL); break;
    case LineJoinRound: cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND); break;
    default: cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER); break;
  }
  // Finish reckons with the same factor of 10 when it sizes the touched area, so the two must
  // change together or the tips of sharp corners could fall outside it.
  cairo_set_miter_limit(cr, 10);
  const double* pattern = nullptr;
  int count = DashPattern(pen, pattern);
  double custom[64];
  if (pen.dashStyle == DashStyleCustom && !pen.customDashes.empty()) {
    // The two local arrays hold 64 entries, so only the first 64 custom lengths are used.
    count = static_cast<int>(std::min<size_t>(pen.customDashes.size(), 64));
    for (int i = 0; i < count; ++i) custom[i] = pen.customDashes[static_cast<size_t>(i)];
    pattern = custom;
  }
  if (count > 0) {
    double lengths[64];
    // The width is the one already raised to a pixel, so thin pens keep visible gaps: a dashed pen
    // of width 0 at scale 1 draws 3 pixels and skips 1.
    for (int i = 0; i < count; ++i) lengths[i] = pattern[i] * width;
    cairo_set_dash(cr, lengths, count, 0);
    // Dashes end flat, as the interface's default dash cap does.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    extraCaps = false;
    return width;
  }
  // The cairo context is kept between calls and remembers the dashes of an earlier pen.
  cairo_set_dash(cr, nullptr, 0, 0);
  // Cairo has a single cap setting for both ends, so a pen with different caps, even two native
  // ones, goes through AddCaps.
  if (pen.startCap == pen.endCap && NativeCap(pen.startCap)) {
    cairo_set_line_cap(cr, CairoCap(pen.startCap));
    extraCaps = false;
  } else {
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    extraCaps = true;
  }
  return width;
}

// One cap at end point (ex, ey) whose outward direction is (ux, uy).
void AddCap(cairo_t* cr, GpLineCap cap, double ex, double ey, double ux, double uy, double width) {
  const double r = width / 2, R = width;
  const double nx = -uy, ny = ux;
  auto poly = [&](std::initializer_list<double> pts) {
    const double* p = pts.begin();
    cairo_move_to(cr, p[0], p[1]);
    for (size_t i = 2; i + 1 < pts.size(); i += 2) cairo_line_to(cr, p[i], p[i + 1]);
    cairo_close_path(cr);
  };
  switch (cap) {
    case LineCapSquare:
      poly({ex + nx * r, ey + ny * r, ex + nx * r + ux * r, ey + ny * r + uy * r, ex - nx * r + ux * r,
            ey - ny * r + uy * r, ex - nx * r, ey - ny * r});
      break;
    case LineCapRound:
      // Without a new sub-path, cairo_arc would draw a line to the circle from the point left by
      // the previous figure.
      cairo_new_sub_path(cr);
      cairo_arc(cr, ex, ey, r, 0, 2 * M_PI);
      cairo_close_path(cr);
      break;
    case LineCapTriangle: poly({ex + nx * r, ey + ny * r, ex + ux * r, ey + uy * r, ex - nx * r, ey - ny * r}); break;
    case LineCapSquareAnchor:
      poly({ex + (ux + nx) * R, ey + (uy + ny) * R, ex + (ux - nx) * R, ey + (uy - ny) * R, ex - (ux + nx) * R,
            ey - (uy + ny) * R, ex - (ux - nx) * R, ey - (uy - ny) * R});
      break;
    case LineCapRoundAnchor:
      cairo_new_sub_path(cr);
      cairo_arc(cr, ex, ey, R, 0, 2 * M_PI);
      cairo_close_path(cr);
      break;
    case LineCapDiamondAnchor:
      poly({ex + ux * R, ey + uy * R, ex + nx * R, ey + ny * R, ex - ux * R, ey - uy * R, ex - nx * R, ey - ny * R});
      break;
    case LineCapArrowAnchor:
      poly({ex + ux * R, ey + uy * R, ex - ux * R + nx * R, ey - uy * R + ny * R, ex - ux * R - nx * R,
            ey - uy * R - ny * R});
      break;
    default: break;
  }
}

// The caps cairo cannot draw, at the ends of the open figures of the
// current path (which is consumed).
void AddCaps(cairo_t* cr, const GpPen& pen, double width) {
  // Must be copied before the path is cleared. Flattening turns curves into short lines, so the
  // loop below meets only moves, lines and closes. The points come back in the current user space,
  // the same one the width is in.
  cairo_path_t* path = cairo_copy_path_flat(cr);
  cairo_new_path(cr);
  if (path == nullptr || path->status != CAIRO_STATUS_SUCCESS) {
    if (path != nullptr) cairo_path_destroy(path);
    return;
  }
  struct End {
    double x, y, ux, uy;
  };
  std::vector<std::pair<End, End>> ends;
  std::vector<std::pair<double, double>> figure;
  // Ends the figure collected so far. Closed figures have no ends and get no caps, and neither
  // does a lone point, such as the move cairo records after a close.
  auto finish = [&](bool closed) {
    if (!closed && figure.size() >= 2) {
      auto dir = [](double ax, double ay, double bx, double by, double& ux, double& uy) {
        const double l = std::hypot(ax - bx, ay - by);
        if (l > 0) {
          ux = (ax - bx) / l;
          uy = (ay - by) / l;
        } else {
          ux = 1;
          uy = 0;
        }
      };
      // Points equal to the end are skipped, so the direction comes from a segment with length.
      // For (0,0), (0,0), (5,0) the start cap points along (-1, 0) and the end cap along (1, 0).
      size_t i = 1;
      while (i + 1 < figure.size() && figure[i] == figure[0]) ++i;
      End s{figure[0].first, figure[0].second, 1, 0};
      dir(figure[0].first, figure[0].second, figure[i].first, figure[i].second, s.ux, s.uy);
      size_t j = figure.size() - 2;
      while (j > 0 && figure[j] == figure.back()) --j;
      End e{figure.back().first, figure.back().second, 1, 0};
      dir(figure.back().first, figure.back().second, figure[j].first, figure[j].second, e.ux, e.uy);
      ends.push_back({s, e});
    }
    figure.clear();
  };
  // Each header's length counts itself and its points, so adding it leads to the next header.
  for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t& d = path->data[i];
    switch (d.header.type) {
      case CAIRO_PATH_MOVE_TO:
        finish(false);
        figure.push_back({path->data[i + 1].point.x, path->data[i + 1].point.y});
        break;
      case CAIRO_PATH_LINE_TO: figure.push_back({path->data[i + 1].point.x, path->data[i + 1].point.y}); break;
      case CAIRO_PATH_CLOSE_PATH: finish(true); break;
      default: break;
    }
  }
  // No move follows the last figure, so it is finished here.
  finish(false);
  cairo_path_destroy(path);
  for (const auto& [s, e] : ends) {
    AddCap(cr, pen.startCap, s.x, s.y, s.ux, s.uy, width);
    AddCap(cr, pen.endCap, e.x, e.y, e.ux, e.uy, width);
  }
}

// With an empty clip list clipBox is stale and must not be used. Without overlap the result has
// right below left or bottom below top, which callers test for.
vcl::TRect Clipped(const GpGraphics& g, vcl::TRect r) {
  if (g.clip.empty()) return r;
  r.Left = std::max(r.Left, g.clipBox.Left);
  r.Top = std::max(r.Top, g.clipBox.Top);
  r.Right = std::min(r.Right, g.clipBox.Right);
  r.Bottom = std::min(r.Bottom, g.clipBox.Bottom);
  return r;
}

vcl::TRect Grow(const vcl::TRect& r, int32_t by) {
  // An empty rectangle stays empty; growing it would make pixels appear in an area that was
  // clipped away.
  if (r.Right <= r.Left || r.Bottom <= r.Top) return r;
  return vcl::TRect{r.Left - by, r.Top - by, r.Right + by, r.Bottom + by};
}

}  // namespace

// Paints the path already in the context, with the pen if one is given and otherwise with the
// brush. The rectangle handed to Load and Store must cover every pixel drawn, so it is worked out
// before any painting. The path is consumed on each way out.
GpStatus Finish(GpGraphics& g, cairo_t* cr, const Plan& P, const Paint& paint) {
  vcl::TDrawSurface& surface = *g.surface;
  if (paint.pen != nullptr) {
    bool extraCaps = false;
    const double width = ApplyPen(cr, g, *paint.pen, P, extraCaps);
    // The pixels a stroke may touch, from the points' bounds: half the
    // width on the device (miter joins reach up to the miter limit), more
    // for the anchor caps. Cheaper than asking cairo to stroke twice.
    const double stretch = P.clamped ? 1 : MaxScale(g.world);
    // Width 2 at scale 1 reaches 10 pixels with miter joins and 1.5 with round ones, before
    // rounding up and two spare pixels. The factor 1.5 also covers the corners of a square cap,
    // about 1.414 half-widths from the end.
    double reach = width * stretch / 2 * (paint.pen->join == LineJoinBevel || paint.pen->join == LineJoinRound ? 1.5 : 10);
    if (extraCaps) reach = std::max(reach, 3 * width * stretch);
    const vcl::TRect b = Clipped(g, Grow(P.area, static_cast<int32_t>(std::min(1e6, std::ceil(reach) + 2))));
    if (b.Right <= b.Left || b.Bottom <= b.Top) {
      cairo_new_path(cr);
      return Ok;
    }
    surface.Load(b);
    SetSourceArgb(cr, paint.pen->color);
    if (extraCaps) {
      // The path has to survive the stroke because AddCaps reads the line ends from it.
      cairo_stroke_preserve(cr);
      AddCaps(cr, *paint.pen, width);
      // With the winding rule, two caps that overlap on a short line stay solid in the overlap.
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      cairo_fill(cr);
    } else if (vcl::FastStrokePreserve(cr)) {
      // A pen of one pixel or less drawn as a hairline.
      cairo_new_path(cr);
    } else {
      cairo_stroke(cr);
    }
    surface.Store(b);
    return Ok;
  }
  cairo_set_fill_rule(cr, paint.fillMode == FillModeWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  // An aliased fill of a shape without area (a rectangle of height 0)
  // still covers the pixel centres on it, as a one-pixel line.
  const bool line = P.degenerate && cairo_get_antialias(cr) == CAIRO_ANTIALIAS_NONE;
  if (line) {
    // The line width is read in user space, so dividing by the scale yields one device pixel.
    const double scale = P.clamped ? 1 : WorldScale(g);
    cairo_set_line_width(cr, scale > 0 ? 1 / scale : 1);
    cairo_set_dash(cr, nullptr, 0, 0);
    // A line of no length paints nothing with butt caps; the square cap turns a point into one
    // pixel.
    cairo_set_line_cap(cr, P.point ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
  }
  // A fill's pixels come from the points' bounds: asking cairo for exact
  // fill extents would cost a second tessellation.
  const vcl::TRect b = line ? surface.StrokeBounds() : Clipped(g, P.area);
  if (b.Right <= b.Left || b.Bottom <= b.Top) {
    cairo_new_path(cr);
    return Ok;
  }
  surface.Load(b);
  SetBrushSource(cr, *paint.brush, P);
  if (line)
    cairo_stroke(cr);
  else if (vcl::FastFillPreserve(cr))
    cairo_new_path(cr);
  else
    cairo_fill(cr);
  surface.Store(b);
  return Ok;
}

}  // namespace detail

using detail::Started;

// Prepares the context for one drawing call, or returns null if the surface cannot be bound. The
// context is reused, so path, transform and clip from the last call are cleared first. The clip
// corners are in device space and need the identity matrix set here.
cairo_t* GpGraphics::Begin(bool antiAlias) {
  if (!surface->Bind()) return nullptr;
  cairo_t* cr = surface->Context();
  cairo_new_path(cr);
  cairo_identity_matrix(cr);
  cairo_reset_clip(cr);
  if (!clip.empty()) {
    // Clip regions are aliased, as the interface's regions are.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (const Quad& q : clip) {
      cairo_move_to(cr, q.x[0], q.y[0]);
      for (int i = 1; i < 4; ++i) cairo_line_to(cr, q.x[i], q.y[i]);
      cairo_close_path(cr);
      // cairo_clip intersects with the clip so far, so the quads together leave only their common
      // area.
      cairo_clip(cr);
    }
  }
  // Set after the clip loop, which switches anti-aliasing off for its own edges.
  cairo_set_antialias(cr, antiAlias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  cairo_set_operator(cr, compositing == CompositingModeSourceCopy ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
  return cr;
}

// A cairo context that has met an error ignores all further drawing, so it is replaced by a fresh
// surface on the same device context. Clip, transform and modes live in the graphics and are kept.
void GpGraphics::End() {
  cairo_t* cr = surface->Context();
  if (cr != nullptr && cairo_status(cr) != CAIRO_STATUS_SUCCESS)
    surface = std::make_unique<vcl::TDrawSurface>(hdc, alphaMode);
}

// ---- Start-up

GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, void* /*output*/) {
  if (token == nullptr || input == nullptr) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  std::lock_guard<std::mutex> lock(gStartLock);
  *token = gNextToken++;
  gTokens.insert(*token);
  // Counted last, after the token is in the set. The release here pairs with the acquire in
  // Started().
  gUsers.fetch_add(1, std::memory_order_release);
  return Ok;
}

void GdiplusShutdown(uintptr_t token) {
  std::lock_guard<std::mutex> lock(gStartLock);
  // A token that was never handed out (or was given back) changes nothing.
  if (gTokens.erase(token) == 0) return;
  gUsers.fetch_sub(1, std::memory_order_release);
}

// ---- Graphics

namespace {

// The result pointer is cleared before the other checks, so a caller sees null after a failure.
// Until Bind has succeeded the unique_ptr owns the object and frees it on an early return.
GpStatus CreateGraphics(gdi::HDC hdc, bool alpha, GpGraphics** graphics) {
  if (graphics == nullptr) return InvalidParameter;
  *graphics = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  if (hdc == nullptr) return InvalidParameter;
  auto g = std::unique_ptr<GpGraphics>(new (std::nothrow) GpGraphics(hdc, alpha));
  if (g == nullptr) return OutOfMemory;
  // A context without a 24 or 32-bit section has nothing to draw on.
  if (!g->surface->Bind()) return GenericError;
  *graphics = g.release();
  return Ok;
}

}  // namespace

GpStatus GdipCreateFromHDC(gdi::HDC hdc, GpGraphics** graphics) { return CreateGraphics(hdc, false, graphics); }

GpStatus GdipCreateFromHDC2(gdi::HDC hdc, gdi::HBITMAP hDevice, GpGraphics** graphics) {
  if (graphics != nullptr) *graphics = nullptr;
  gdi::DIBSECTIONINFO info;
  // The handle is only tested for being a section and is not passed on; drawing goes to whatever
  // hdc has selected. This test comes before the start-up check.
  if (hDevice == nullptr || !gdi::GetDIBSectionInfo(hDevice, info)) return InvalidParameter;
  return CreateGraphics(hdc, true, graphics);
}

GpStatus GdipDeleteGraphics(GpGraphics* graphics) {
  if (graphics == nullptr) return InvalidParameter;
  delete graphics;
  return Ok;
}

GpStatus GdipSetSmoothingMode(GpGraphics* graphics, GpSmoothingMode mode) {
  if (graphics == nullptr || mode < SmoothingModeDefault || mode > SmoothingModeAntiAlias8x8) return InvalidParameter;
  graphics->smoothing = mode;
  return Ok;
}

GpStatus GdipSetInterpolationMode(GpGraphics* graphics, GpInterpolationMode mode) {
  if (graphics == nullptr || mode < InterpolationModeDefault || mode > InterpolationModeHighQualityBicubic)
    return InvalidParameter;
  graphics->interpolation = mode;
  return Ok;
}

GpStatus GdipSetTextRenderingHint(GpGraphics* graphics, GpTextRenderingHint mode) {
  if (graphics == nullptr || mode < TextRenderingHintSystemDefault || mode > TextRenderingHintClearTypeGridFit)
    return InvalidParameter;
  graphics->textHint = mode;
  return Ok;
}

GpStatus GdipSetCompositingMode(GpGraphics* graphics, GpCompositingMode mode) {
  if (graphics == nullptr || (mode != CompositingModeSourceOver && mode != CompositingModeSourceCopy))
    return InvalidParameter;
  // Begin reads this, so the mode applies from the next drawing call on.
  graphics->compositing = mode;
  return Ok;
}

GpStatus GdipSetCompositingQuality(GpGraphics* graphics, GpCompositingQuality quality) {
  if (graphics == nullptr || quality < CompositingQualityDefault || quality > CompositingQualityAssumeLinear)
    return InvalidParameter;
  graphics->quality = quality;
  return Ok;
}

GpStatus GdipFlush(GpGraphics* graphics, GpFlushIntention /*intention*/) {
  // Every call stores its pixels before it returns.
  return graphics == nullptr ? InvalidParameter : Ok;
}

// Adds one device-space quad to the clip list and narrows clipBox to match. Begin clips exactly
// with the quads, while Clipped uses the box only to limit the pixels handled. Later changes of
// the world transform do not move the clip.
GpStatus GdipSetClipRect(GpGraphics* graphics, float x, float y, float width, float height, GpCombineMode mode) {
  if (graphics == nullptr) return InvalidParameter;
  if (mode != CombineModeReplace && mode != CombineModeIntersect) return NotImplemented;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height))
    return InvalidParameter;
  // A negative size is turned round to the same area: x 10 with width -4 becomes x 6 with width 4.
  if (width < 0) {
    x += width;
    width = -width;
  }
  if (height < 0) {
    y += height;
    height = -height;
  }
  // Kept in device space: the rectangle is in world coordinates at the
  // time it is set.
  const cairo_matrix_t m = detail::DeviceMatrix(*graphics, true);
  GpGraphics::Quad q;
  // The corners run round the rectangle in order, so Begin can join them as one outline even after
  // a rotation.
  const double xs[4] = {x, x + static_cast<double>(width), x + static_cast<double>(width), x};
  const double ys[4] = {y, y, y + static_cast<double>(height), y + static_cast<double>(height)};
  for (int i = 0; i < 4; ++i) {
    double px = xs[i], py = ys[i];
    cairo_matrix_transform_point(&m, &px, &py);
    q.x[i] = std::clamp(px, -detail::kDeviceLimit, detail::kDeviceLimit);
    q.y[i] = std::clamp(py, -detail::kDeviceLimit, detail::kDeviceLimit);
  }
  // Clearing first leaves one quad after the push, which makes the box below start afresh.
  // Intersecting with an empty list ends the same way.
  if (mode == CombineModeReplace) graphics->clip.clear();
  graphics->clip.push_back(q);
  auto edge = [](double v) { return static_cast<int32_t>(std::clamp(v, -1.0e9, 1.0e9)); };
  const vcl::TRect box{edge(std::floor(std::min({q.x[0], q.x[1], q.x[2], q.x[3]}))),
                       edge(std::floor(std::min({q.y[0], q.y[1], q.y[2], q.y[3]}))),
                       edge(std::ceil(std::max({q.x[0], q.x[1], q.x[2], q.x[3]}))),
                       edge(std::ceil(std::max({q.y[0], q.y[1], q.y[2], q.y[3]})))};
  if (graphics->clip.size() == 1) {
    graphics->clipBox = box;
  } else {
    vcl::TRect& c = graphics->clipBox;
    // Boxes spanning 0 to 10 and 5 to 20 leave 5 to 10. Boxes that do not meet give an inverted
    // box, and Finish then draws nothing.
    c = vcl::TRect{std::max(c.Left, box.Left), std::max(c.Top, box.Top), std::min(c.Right, box.Right),
                   std::min(c.Bottom, box.Bottom)};
  }
  return Ok;
}

GpStatus GdipResetClip(GpGraphics* graphics) {
  if (graphics == nullptr) return InvalidParameter;
  // clipBox is left as it is, since it is ignored while the list is empty and overwritten by the
  // next rectangle.
  graphics->clip.clear();
  return Ok;
}

// ---- Transforms

GpStatus GdipCreateMatrix2(float m11, float m12, float m21, float m22, float dx, float dy, GpMatrix** matrix) {
  if (matrix == nullptr) return InvalidParameter;
  *matrix = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  for (float v : {m11, m12, m21, m22, dx, dy})
    if (!std::isfinite(v)) return InvalidParameter;
  auto* m = new (std::nothrow) GpMatrix;
  if (m == nullptr) return OutOfMemory;
  // The arguments fit cairo's order, giving x' = m11 x + m21 y + dx and y' = m12 x + m22 y + dy. A
  // singular matrix can be created here but is refused as a world transform.
  cairo_matrix_init(&m->m, m11, m12, m21, m22, dx, dy);
  *matrix = m;
  return Ok;
}

GpStatus GdipDeleteMatrix(GpMatrix* matrix) {
  if (matrix == nullptr) return InvalidParameter;
  delete matrix;
  return Ok;
}

GpStatus GdipSetWorldTransform(GpGraphics* graphics, GpMatrix* matrix) {
  if (graphics == nullptr || matrix == nullptr) return InvalidParameter;
  // A singular or non-finite transform would leave nothing drawable and
  // put cairo in an error state: refuse it, keep the current one.
  if (!detail::MatrixUsable(matrix->m)) return InvalidParameter;
  // The values are copied, so the caller may delete the matrix afterwards.
  graphics->world = matrix->m;
  return Ok;
}

GpStatus GdipResetWorldTransform(GpGraphics* graphics) {
  if (graphics == nullptr) return InvalidParameter;
  cairo_matrix_init_identity(&graphics->world);
  return Ok;
}

namespace {

// The product is built apart and checked, so a refused step leaves the world transform unchanged.
// With a world scale of 2 and a translation by 10, the point x = 1 goes to 22 when prepended and
// to 12 when appended.
GpStatus Combine(GpGraphics* graphics, const cairo_matrix_t& t, GpMatrixOrder order) {
  if (order != MatrixOrderPrepend && order != MatrixOrderAppend) return InvalidParameter;
  cairo_matrix_t result;
  // Prepend: the new step applies to points first.
  if (order == MatrixOrderPrepend)
    cairo_matrix_multiply(&result, &t, &graphics->world);
  else
    cairo_matrix_multiply(&result, &graphics->world, &t);
  if (!detail::MatrixUsable(result)) return InvalidParameter;
  graphics->world = result;
  return Ok;
}

}  // namespace

GpStatus GdipRotateWorldTransform(GpGraphics* graphics, float angle, GpMatrixOrder order) {
  if (graphics == nullptr || !std::isfinite(angle)) return InvalidParameter;
  cairo_matrix_t r;
  // Whole turns are dropped before converting to radians, so 725 degrees rotates by 5. Since y
  // grows downwards, a positive angle turns clockwise.
  cairo_matrix_init_rotate(&r, std::fmod(static_cast<double>(angle), 360.0) * M_PI / 180);
  return Combine(graphics, r, order);
}

GpStatus GdipTranslateWorldTransform(GpGraphics* graphics, float dx, float dy, GpMatrixOrder order) {
  if (graphics == nullptr || !std::isfinite(dx) || !std::isfinite(dy)) return InvalidParameter;
  cairo_matrix_t t;
  cairo_matrix_init_translate(&t, dx, dy);
  return Combine(graphics, t, order);
}

}  // namespace gdiplus
