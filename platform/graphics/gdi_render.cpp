// Where a context's drawing lands: the section selected into it (through a
// work surface, aliased) or the caller's cairo context of CreateCairoDC.
#include <algorithm>
#include <cmath>

#include "platform/graphics/draw_surface.h"
#include "platform/graphics/fast_paint.h"
#include "platform/graphics/gdi_internal.h"

namespace gdi {

namespace {

// Cairo keeps coordinates in 24.8 fixed point; beyond this they wrap.
constexpr double kCoordinateLimit = 4.0e6;

// Clearing the pointer makes the next Builder call create a fresh context. A builder obtained
// before this still points at the destroyed one and must not be used again.
void ResetScratch(TDeviceContext& DC) {
  if (DC.Scratch != nullptr) cairo_destroy(DC.Scratch);
  DC.Scratch = nullptr;
}

}  // namespace

// Leaves fCr null when there is nothing usable to draw on, so callers test Cr() first. On success
// the target is saved, its matrix is in device pixels and the clip of the context is applied.
TRender::TRender(TDeviceContext& DC) : fDC(DC) {
  cairo_matrix_init_identity(&fDevice);
  if (DC.External != nullptr) {
    if (cairo_status(DC.External) != CAIRO_STATUS_SUCCESS) return;
    fCr = DC.External;
    fAntiAlias = DC.AntiAlias;
    fDevice = DC.Base;
    cairo_save(fCr);
  } else {
    // Made on first use, and again after the destructor has dropped a failed one.
    if (DC.Surface == nullptr) DC.Surface = std::make_unique<vcl::TDrawSurface>(&DC, false);
    if (!DC.Surface->Bind()) return;
    fCr = DC.Surface->Context();
    // Paired with the restore in the destructor, which undoes the matrix, clip, operator and
    // antialias changes made while rendering.
    cairo_save(fCr);
    // Done just for the section's own context. On a caller's context the existing clip belongs to
    // the caller, and the steps below may only narrow it further.
    cairo_reset_clip(fCr);
  }
  cairo_set_matrix(fCr, &fDevice);
  cairo_new_path(fCr);
  // The steps hold device pixels, hence the matrix before them. cairo_clip intersects with what is
  // already set and consumes the path, so the next step starts empty. A step with an empty path
  // clips everything away.
  for (const TClipStep& step : DC.State.Clip) {
    AppendPath(fCr, *step.Path);
    cairo_set_fill_rule(fCr, step.Rule);
    cairo_clip(fCr);
  }
  // The last clip step may have left even-odd behind, and FillRect and SetPixelV rely on this
  // default.
  cairo_set_fill_rule(fCr, CAIRO_FILL_RULE_WINDING);
  cairo_set_operator(fCr, CAIRO_OPERATOR_OVER);
  cairo_set_antialias(fCr, fAntiAlias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

TRender::~TRender() {
  if (fCr == nullptr) return;
  // The current path is not part of what cairo_save keeps, so it has to be cleared separately.
  cairo_new_path(fCr);
  cairo_restore(fCr);
  // A section's work context that went into an error state is made anew;
  // the caller's context cannot be, and then draws nothing more.
  if (fDC.External == nullptr && cairo_status(fCr) != CAIRO_STATUS_SUCCESS) fDC.Surface.reset();
}

// Expects path, source and fill rule to be set already. On a section, the touched rectangle is
// loaded into the work surface, drawn on and stored back. The path survives the call.
void TRender::Fill() {
  if (fCr == nullptr) return;
  if (fDC.External != nullptr) {
    if (!vcl::FastFillPreserve(fCr)) cairo_fill_preserve(fCr);
    return;
  }
  const vcl::TRect r = fDC.Surface->FillBounds();
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  fDC.Surface->Load(r);
  cairo_fill_preserve(fCr);
  fDC.Surface->Store(r);
}

// Works like Fill, but SetPen must have run before, because the bounds depend on the line width as
// well as on the path.
void TRender::Stroke() {
  if (fCr == nullptr) return;
  if (fDC.External != nullptr) {
    // One-pixel pens on an anti-aliased target are drawn as hairlines.
    if (!vcl::FastStrokePreserve(fCr)) cairo_stroke_preserve(fCr);
    return;
  }
  const vcl::TRect r = fDC.Surface->StrokeBounds();
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  fDC.Surface->Load(r);
  cairo_stroke_preserve(fCr);
  fDC.Surface->Store(r);
}

// For drawing that bypasses Fill and Stroke: call it with Load true before and false after, with
// the same corners in device pixels. The corners may come in either order.
void TRender::Touch(double X1, double Y1, double X2, double Y2, bool Load) {
  if (fDC.External != nullptr) return;
  if (!std::isfinite(X1) || !std::isfinite(Y1) || !std::isfinite(X2) || !std::isfinite(Y2)) return;
  // Clamping before the cast keeps huge values within int32_t. With the one-pixel margin, X from
  // 10.3 to 20.5 becomes 9 to 22.
  auto edge = [](double v) { return static_cast<int32_t>(std::clamp(v, -1.0, 40000.0)); };
  const vcl::TRect r{edge(std::floor(std::min(X1, X2)) - 1), edge(std::floor(std::min(Y1, Y2)) - 1),
                     edge(std::ceil(std::max(X1, X2)) + 1), edge(std::ceil(std::max(Y1, Y2)) + 1)};
  if (Load)
    fDC.Surface->Load(r);
  else
    fDC.Surface->Store(r);
}

// The points pass through the current matrix of Cr, so callers set the device matrix first. Data
// that fails the check adds nothing at all, not even its good beginning.
void AppendPath(cairo_t* Cr, const TPathData& Path) {
  if (Path.empty()) return;
  // Cairo refuses malformed data by going into an error state for good:
  // check every element first.
  for (size_t i = 0; i < Path.size();) {
    const cairo_path_data_t& h = Path[i];
    // Lengths count the header entry itself: a move or line is header plus one point, a curve
    // header plus three.
    int expected = 0;
    switch (h.header.type) {
      case CAIRO_PATH_MOVE_TO:
      case CAIRO_PATH_LINE_TO: expected = 2; break;
      case CAIRO_PATH_CURVE_TO: expected = 4; break;
      case CAIRO_PATH_CLOSE_PATH: expected = 1; break;
      default: return;
    }
    // The second test catches a cut-off tail, such as a curve header with just two entries left.
    if (h.header.length != expected || Path.size() - i < static_cast<size_t>(expected)) return;
    i += static_cast<size_t>(expected);
  }
  cairo_path_t p{CAIRO_STATUS_SUCCESS, const_cast<cairo_path_data_t*>(Path.data()), static_cast<int>(Path.size())};
  cairo_append_path(Cr, &p);
}

// A coordinate that is not finite becomes 0, which keeps the scratch context out of an error
// state.
void TBuilder::Point(double& X, double& Y) const {
  cairo_matrix_transform_point(&M, &X, &Y);
  X = std::isfinite(X) ? std::clamp(X, -kCoordinateLimit, kCoordinateLimit) : 0;
  Y = std::isfinite(Y) ? std::clamp(Y, -kCoordinateLimit, kCoordinateLimit) : 0;
}

void TBuilder::MoveTo(double X, double Y) {
  Point(X, Y);
  cairo_move_to(Cr, X, Y);
}

void TBuilder::LineTo(double X, double Y) {
  Point(X, Y);
  cairo_line_to(Cr, X, Y);
}

void TBuilder::CurveTo(double X1, double Y1, double X2, double Y2, double X3, double Y3) {
  Point(X1, Y1);
  Point(X2, Y2);
  Point(X3, Y3);
  cairo_curve_to(Cr, X1, Y1, X2, Y2, X3, Y3);
}

// Built from single corners so that each is mapped and clamped on its own; under a rotation the
// result is a turned figure.
void TBuilder::Rectangle(double X, double Y, double W, double H) {
  MoveTo(X, Y);
  LineTo(X + W, Y);
  LineTo(X + W, Y + H);
  LineTo(X, Y + H);
  Close();
}

// Since y grows downwards, counter-clockwise on the screen means falling angles. With Ccw, 0 to
// pi/2 is turned into 0 to -3pi/2, the long way round.
void TBuilder::Arc(double Cx, double Cy, double Rx, double Ry, double A1, double A2, bool Ccw) {
  if (!std::isfinite(A1) || !std::isfinite(A2)) return;
  const double turn = 2 * M_PI;
  // At most two turns; more draws nothing new.
  if (Ccw) {
    while (A2 > A1) A2 -= turn;
    A2 = std::max(A2, A1 - 2 * turn);
  } else {
    while (A2 < A1) A2 += turn;
    A2 = std::min(A2, A1 + 2 * turn);
  }
  auto at = [&](double a, double& x, double& y) {
    x = Cx + Rx * std::cos(a);
    y = Cy + Ry * std::sin(a);
  };
  double x, y;
  at(A1, x, y);
  // With a current point the arc is joined to it by a straight line; Pie, ArcTo and the sides of
  // RoundRect are drawn this way.
  if (HasCurrentPoint())
    LineTo(x, y);
  else
    MoveTo(x, y);
  // One curve covers at most a quarter turn: 100 degrees takes two, a full turn four. The small
  // subtraction keeps rounding from adding a segment to an exact quarter.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(A2 - A1) / (M_PI / 2) - 1e-9)));
  const double step = (A2 - A1) / n;
  // The usual cubic approximation of an arc, about 0.5523 for a quarter turn. Its sign follows
  // step, so one formula serves both directions.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  for (int i = 0; i < n; ++i) {
    const double a = A1 + step * i, b = a + step;
    double x0, y0, x3, y3;
    at(a, x0, y0);
    at(b, x3, y3);
    CurveTo(x0 - k * Rx * std::sin(a), y0 + k * Ry * std::cos(a), x3 + k * Rx * std::sin(b), y3 - k * Ry * std::cos(b),
            x3, y3);
  }
}

// A context has a single scratch path and a single builder: a new call discards whatever was being
// built, so finish with TakePath first. Dx and Dy are in device pixels, 0.5 for points at pixel
// centres and 0 for pixel edges.
TBuilder* Builder(TDeviceContext& DC, double Dx, double Dy) {
  if (DC.Scratch != nullptr && cairo_status(DC.Scratch) != CAIRO_STATUS_SUCCESS) ResetScratch(DC);
  if (DC.Scratch == nullptr) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    DC.Scratch = cairo_create(s);
    cairo_surface_destroy(s);
    if (cairo_status(DC.Scratch) != CAIRO_STATUS_SUCCESS) {
      ResetScratch(DC);
      return nullptr;
    }
  }
  cairo_matrix_t m;
  if (!LogicalMatrix(DC, m)) return nullptr;
  // Added after the mapping, so the shift does not scale: at scale 2, logical 3 lands on 6.5.
  m.x0 += Dx;
  m.y0 += Dy;
  cairo_new_path(DC.Scratch);
  // TBuilder does the mapping itself, so cairo receives clamped device coordinates and the path is
  // copied out in device pixels.
  cairo_identity_matrix(DC.Scratch);
  DC.Build.Cr = DC.Scratch;
  DC.Build.SetMatrix(m);
  return &DC.Build;
}

// Moves the built path out and empties the scratch. On failure Path is left empty; a true result
// may still come with an empty path.
bool TakePath(TDeviceContext& DC, TPathData& Path) {
  Path.clear();
  cairo_t* s = DC.Scratch;
  if (s == nullptr) return false;
  cairo_path_t* p = cairo_copy_path(s);
  bool ok = p != nullptr && p->status == CAIRO_STATUS_SUCCESS;
  if (ok) Path.assign(p->data, p->data + p->num_data);
  if (p != nullptr) cairo_path_destroy(p);
  cairo_new_path(s);
  if (cairo_status(s) != CAIRO_STATUS_SUCCESS) {
    ResetScratch(DC);
    ok = false;
  }
  if (!ok) {
    Path.clear();
    return false;
  }
  // The lower bound of 1 keeps the loop advancing even over a zero length.
  for (size_t i = 0; i < Path.size(); i += static_cast<size_t>(std::max(Path[i].header.length, 1))) {
    const int n = Path[i].header.length;
    for (int k = 1; k < n && i + static_cast<size_t>(k) < Path.size(); ++k) {
      double& x = Path[i + static_cast<size_t>(k)].point.x;
      double& y = Path[i + static_cast<size_t>(k)].point.y;
      if (!std::isfinite(x) || !std::isfinite(y)) {
        Path.clear();
        return false;
      }
      x = std::clamp(x, -kCoordinateLimit, kCoordinateLimit);
      y = std::clamp(y, -kCoordinateLimit, kCoordinateLimit);
    }
  }
  return true;
}

// False means that nothing is to be drawn. Raster operations without a case here draw as a plain
// copy.
bool SetColorSource(cairo_t* Cr, COLORREF Color, int Rop2) {
  // Undoes a DIFFERENCE left by an earlier R2_NOT.
  cairo_set_operator(Cr, CAIRO_OPERATOR_OVER);
  switch (Rop2) {
    case R2_NOP: return false;
    case R2_BLACK: Color = 0; break;
    case R2_WHITE: Color = 0xFFFFFF; break;
    case R2_NOT:
      // 255 - destination on every channel.
      cairo_set_operator(Cr, CAIRO_OPERATOR_DIFFERENCE);
      Color = 0xFFFFFF;
      break;
    default: break;
  }
  // The low byte is red: 0xFF8000 gives red 0, green 128/255 and blue 1.
  cairo_set_source_rgb(Cr, (Color & 0xFF) / 255.0, (Color >> 8 & 0xFF) / 255.0, (Color >> 16 & 0xFF) / 255.0);
  return true;
}

namespace {

// Swaps red and blue for cairo's pixel order, fully opaque: 0xFF8000 becomes 0xFF0080FF.
uint32_t Argb(COLORREF Color) {
  return 0xFF000000u | (Color & 0xFF) << 16 | (Color & 0xFF00) | (Color >> 16 & 0xFF);
}

bool HatchPixel(int Hatch, int X, int Y) {
  switch (Hatch) {
    case HS_HORIZONTAL: return Y == 7;
    case HS_VERTICAL: return X == 7;
    case HS_FDIAGONAL: return X == Y;
    case HS_BDIAGONAL: return X == 7 - Y;
    case HS_CROSS: return X == 7 || Y == 7;
    case HS_DIAGCROSS: return X == Y || X == 7 - Y;
    default: return false;
  }
}

// The tiles are anchored by the matrix in force at this moment; with the device matrix they line
// up across neighbouring shapes. Cr keeps its own reference to the pattern.
void SetSurfaceSource(cairo_t* Cr, cairo_surface_t* Surface) {
  cairo_pattern_t* p = cairo_pattern_create_for_surface(Surface);
  cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
  cairo_set_source(Cr, p);
  cairo_pattern_destroy(p);
}

}  // namespace

// Returns false when there is nothing to fill with. Hatched and pattern brushes heed no raster
// operation but R2_NOP.
bool SetBrushSource(cairo_t* Cr, const TDCState& State) {
  const TBrushData& b = State.Brush;
  switch (b.Style) {
    case BS_NULL: return false;
    case BS_HATCHED: {
      if (State.Rop2 == R2_NOP) return false;
      cairo_set_operator(Cr, CAIRO_OPERATOR_OVER);
      // 8 x 8 device pixels: the hatch in the brush colour, between its
      // lines the background colour, or nothing in transparent mode.
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
      if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
      }
      cairo_surface_flush(s);
      auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
      const int stride = cairo_image_surface_get_stride(s) / 4;
      // A zero pixel is fully transparent, so the destination shows between the lines.
      const uint32_t back = State.BkMode == OPAQUE ? Argb(State.BkColor) : 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) px[y * stride + x] = HatchPixel(b.Hatch, x, y) ? Argb(b.Color) : back;
      cairo_surface_mark_dirty(s);
      SetSurfaceSource(Cr, s);
      cairo_surface_destroy(s);
      return true;
    }
    case BS_DIBPATTERNPT: {
      if (State.Rop2 == R2_NOP || b.Pattern == nullptr || b.Pattern->Width <= 0) return false;
      cairo_set_operator(Cr, CAIRO_OPERATOR_OVER);
      const TDibImage& img = *b.Pattern;
      // RGB24 ignores the top byte, so whatever the image holds there has no effect.
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.Width, img.Height);
      if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
      }
      cairo_surface_flush(s);
      auto* px = cairo_image_surface_get_data(s);
      const int stride = cairo_image_surface_get_stride(s);
      // Copied row by row because cairo's stride may be wider than the image.
      for (int y = 0; y < img.Height; ++y)
        std::copy_n(img.Pixels.data() + static_cast<size_t>(y) * img.Width, img.Width,
                    reinterpret_cast<uint32_t*>(px + static_cast<ptrdiff_t>(y) * stride));
      cairo_surface_mark_dirty(s);
      SetSurfaceSource(Cr, s);
      cairo_surface_destroy(s);
      return true;
    }
    default: return SetColorSource(Cr, b.Color, State.Rop2);
  }
}

}  // namespace gdi
