// Where a context's drawing lands: the section selected into it (through a
// work surface, aliased) or the caller's cairo context of CreateCairoDC.
#include <algorithm>
#include <cmath>

#include "platform/graphics/draw_surface.h"
#include "platform/graphics/gdi_internal.h"

namespace gdi {

namespace {

// Cairo keeps coordinates in 24.8 fixed point; beyond this they wrap.
constexpr double kCoordinateLimit = 4.0e6;

void ResetScratch(TDeviceContext& DC) {
  if (DC.Scratch != nullptr) cairo_destroy(DC.Scratch);
  DC.Scratch = nullptr;
}

}  // namespace

TRender::TRender(TDeviceContext& DC) : fDC(DC) {
  cairo_matrix_init_identity(&fDevice);
  if (DC.External != nullptr) {
    if (cairo_status(DC.External) != CAIRO_STATUS_SUCCESS) return;
    fCr = DC.External;
    fAntiAlias = DC.AntiAlias;
    fDevice = DC.Base;
    cairo_save(fCr);
  } else {
    if (DC.Surface == nullptr) DC.Surface = std::make_unique<vcl::TDrawSurface>(&DC, false);
    if (!DC.Surface->Bind()) return;
    fCr = DC.Surface->Context();
    cairo_save(fCr);
    cairo_reset_clip(fCr);
  }
  cairo_set_matrix(fCr, &fDevice);
  cairo_new_path(fCr);
  for (const TClipStep& step : DC.State.Clip) {
    AppendPath(fCr, *step.Path);
    cairo_set_fill_rule(fCr, step.Rule);
    cairo_clip(fCr);
  }
  cairo_set_fill_rule(fCr, CAIRO_FILL_RULE_WINDING);
  cairo_set_operator(fCr, CAIRO_OPERATOR_OVER);
  cairo_set_antialias(fCr, fAntiAlias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

TRender::~TRender() {
  if (fCr == nullptr) return;
  cairo_new_path(fCr);
  cairo_restore(fCr);
  // A section's work context that went into an error state is made anew;
  // the caller's context cannot be, and then draws nothing more.
  if (fDC.External == nullptr && cairo_status(fCr) != CAIRO_STATUS_SUCCESS) fDC.Surface.reset();
}

void TRender::Fill() {
  if (fCr == nullptr) return;
  if (fDC.External != nullptr) {
    cairo_fill_preserve(fCr);
    return;
  }
  const vcl::TRect r = fDC.Surface->FillBounds();
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  fDC.Surface->Load(r);
  cairo_fill_preserve(fCr);
  fDC.Surface->Store(r);
}

void TRender::Stroke() {
  if (fCr == nullptr) return;
  if (fDC.External != nullptr) {
    cairo_stroke_preserve(fCr);
    return;
  }
  const vcl::TRect r = fDC.Surface->StrokeBounds();
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  fDC.Surface->Load(r);
  cairo_stroke_preserve(fCr);
  fDC.Surface->Store(r);
}

void TRender::Touch(double X1, double Y1, double X2, double Y2, bool Load) {
  if (fDC.External != nullptr) return;
  if (!std::isfinite(X1) || !std::isfinite(Y1) || !std::isfinite(X2) || !std::isfinite(Y2)) return;
  auto edge = [](double v) { return static_cast<int32_t>(std::clamp(v, -1.0, 40000.0)); };
  const vcl::TRect r{edge(std::floor(std::min(X1, X2)) - 1), edge(std::floor(std::min(Y1, Y2)) - 1),
                     edge(std::ceil(std::max(X1, X2)) + 1), edge(std::ceil(std::max(Y1, Y2)) + 1)};
  if (Load)
    fDC.Surface->Load(r);
  else
    fDC.Surface->Store(r);
}

void AppendPath(cairo_t* Cr, const TPathData& Path) {
  if (Path.empty()) return;
  cairo_path_t p{CAIRO_STATUS_SUCCESS, const_cast<cairo_path_data_t*>(Path.data()), static_cast<int>(Path.size())};
  cairo_append_path(Cr, &p);
}

cairo_t* Builder(TDeviceContext& DC, double Dx, double Dy) {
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
  m.x0 += Dx;
  m.y0 += Dy;
  cairo_new_path(DC.Scratch);
  cairo_set_matrix(DC.Scratch, &m);
  return DC.Scratch;
}

bool TakePath(TDeviceContext& DC, TPathData& Path) {
  Path.clear();
  cairo_t* s = DC.Scratch;
  if (s == nullptr) return false;
  cairo_identity_matrix(s);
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

bool SetColorSource(cairo_t* Cr, COLORREF Color, int Rop2) {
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
  cairo_set_source_rgb(Cr, (Color & 0xFF) / 255.0, (Color >> 8 & 0xFF) / 255.0, (Color >> 16 & 0xFF) / 255.0);
  return true;
}

namespace {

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

void SetSurfaceSource(cairo_t* Cr, cairo_surface_t* Surface) {
  cairo_pattern_t* p = cairo_pattern_create_for_surface(Surface);
  cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
  cairo_set_source(Cr, p);
  cairo_pattern_destroy(p);
}

}  // namespace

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
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.Width, img.Height);
      if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
      }
      cairo_surface_flush(s);
      auto* px = cairo_image_surface_get_data(s);
      const int stride = cairo_image_surface_get_stride(s);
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
