// Text on a context: measured and drawn with pango in the selected font.
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/graphics/draw_text.h"
#include "platform/graphics/gdi_internal.h"

namespace gdi {

namespace {

// A layout on a context of its own, so measuring and drawing agree
// whatever matrix the target has. Hinting of metrics is off: advances
// then scale linearly with the size.
class TTextLayout {
public:
  TTextLayout(const LOGFONTW& Font, double Scale, bool AntiAlias) {
    fContext = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, AntiAlias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    pango_cairo_context_set_font_options(fContext, options);
    cairo_font_options_destroy(options);
    fLayout = pango_layout_new(fContext);
    PangoFontDescription* d = NewFontDescription(Font);
    const double size = pango_font_description_get_size(d) * std::clamp(Scale, 1e-3, 1e3);
    pango_font_description_set_absolute_size(d, std::clamp(size, 1.0 * PANGO_SCALE, 20000.0 * PANGO_SCALE));
    pango_layout_set_font_description(fLayout, d);
    pango_font_description_free(d);
    PangoAttrList* attrs = pango_attr_list_new();
    if (Font.lfUnderline != 0) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (Font.lfStrikeOut != 0) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(fLayout, attrs);
    pango_attr_list_unref(attrs);
  }
  ~TTextLayout() {
    g_object_unref(fLayout);
    g_object_unref(fContext);
  }
  TTextLayout(const TTextLayout&) = delete;
  TTextLayout& operator=(const TTextLayout&) = delete;

  PangoLayout* Get() const { return fLayout; }
  // Advance width and cell height, and the baseline from the cell's top,
  // in the layout's units (pixels at the scale given).
  void Measure(const std::string& Text, double& Width, double& Height, double& Baseline) {
    pango_layout_set_text(fLayout, Text.data(), static_cast<int>(Text.size()));
    PangoRectangle logical;
    pango_layout_get_extents(fLayout, nullptr, &logical);
    Width = static_cast<double>(logical.width) / PANGO_SCALE;
    Height = static_cast<double>(logical.height) / PANGO_SCALE;
    Baseline = static_cast<double>(pango_layout_get_baseline(fLayout)) / PANGO_SCALE;
  }

private:
  PangoContext* fContext = nullptr;
  PangoLayout* fLayout = nullptr;
};

// Text longer than this is cut: no caller draws more on one line.
constexpr size_t kMaxTextBytes = 65536;

// The UTF-8 characters of Text, one string each.
std::vector<std::string> Characters(const std::string& Text) {
  std::vector<std::string> out;
  const char* p = Text.data();
  const char* end = p + Text.size();
  while (p < end) {
    const char* next = g_utf8_find_next_char(p, end);
    if (next == nullptr) next = end;
    out.emplace_back(p, next);
    p = next;
  }
  return out;
}

std::string Clean(const std::string& Text) {
  std::string s = Text.substr(0, kMaxTextBytes);
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    s = fixed;
    g_free(fixed);
  }
  return s;
}

}  // namespace

bool GetTextExtentPoint32W(HDC DC, const std::string& Text, SIZE* Size) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Size == nullptr) return false;
  TTextLayout layout(dc->State.Font, 1, true);
  double w, h, base;
  layout.Measure(Clean(Text), w, h, base);
  Size->cx = static_cast<int32_t>(std::ceil(w - 1e-6));
  Size->cy = static_cast<int32_t>(std::ceil(h - 1e-6));
  return true;
}

bool ExtTextOutW(HDC DC, int32_t X, int32_t Y, uint32_t Options, const RECT* Rect, const std::string& Text,
                 const int32_t* Dx) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  TDCState& st = dc->State;
  const std::string text = Clean(Text);
  cairo_matrix_t logical;
  if (!LogicalMatrix(*dc, logical)) return true;
  const bool advanced = st.GraphicsMode == GM_ADVANCED;
  double sx = 1, sy = 1;
  PageScale(*dc, sx, sy);
  const bool updateCp = (st.TextAlign & TA_UPDATECP) != 0;
  const double lx = updateCp ? st.Position.x : X;
  const double ly = updateCp ? st.Position.y : Y;

  TRender render(*dc);
  cairo_t* cr = render.Cr();
  // In the compatible mode text stays upright and is sized by the vertical
  // scale; the advanced mode draws it through the whole transform.
  const double scale = advanced ? 1 : std::fabs(sy);
  TTextLayout layout(st.Font, scale, render.AntiAlias());
  double w, h, baseline;
  layout.Measure(text, w, h, baseline);
  std::vector<std::string> chars;
  if (Dx != nullptr) {
    chars = Characters(text);
    double sum = 0;
    for (size_t i = 0; i < chars.size(); ++i) sum += Dx[i];
    w = sum * (advanced ? 1 : std::fabs(sx));
  }
  if (updateCp) {
    const double advance = w / (advanced ? 1 : std::max(std::fabs(sx), 1e-9));
    const double dir = (st.TextAlign & TA_CENTER) == TA_RIGHT ? -1 : 1;
    if ((st.TextAlign & TA_CENTER) != TA_CENTER)
      st.Position.x = static_cast<int32_t>(std::clamp(std::llround(lx + dir * advance), -2147483647LL, 2147483647LL));
  }
  if (cr == nullptr) return true;

  double ox = 0, oy = 0;
  switch (st.TextAlign & TA_CENTER) {
    case TA_RIGHT: ox = -w; break;
    case TA_CENTER: ox = -w / 2; break;
    default: break;
  }
  switch (st.TextAlign & TA_BASELINE) {
    case TA_BOTTOM: oy = -h; break;
    case TA_BASELINE: oy = -baseline; break;
    default: break;
  }

  // The text's frame: origin at the reference point, x along the text.
  cairo_matrix_t frame;
  if (advanced) {
    cairo_matrix_init_translate(&frame, lx, ly);
    cairo_matrix_multiply(&frame, &frame, &logical);
  } else {
    double px = lx, py = ly;
    cairo_matrix_transform_point(&logical, &px, &py);
    cairo_matrix_init_translate(&frame, px, py);
  }
  if (st.Font.lfEscapement != 0) {
    cairo_matrix_t rot;
    cairo_matrix_init_rotate(&rot, -static_cast<double>(st.Font.lfEscapement) * M_PI / 1800.0);
    cairo_matrix_multiply(&frame, &rot, &frame);
  }
  cairo_matrix_t full;
  cairo_matrix_multiply(&full, &frame, &render.Device());

  // Device bounds of what may change: the box, the opaque rectangle.
  double bx1 = HUGE_VAL, by1 = HUGE_VAL, bx2 = -HUGE_VAL, by2 = -HUGE_VAL;
  auto grow = [&](const cairo_matrix_t& m, double x, double y) {
    cairo_matrix_transform_point(&m, &x, &y);
    bx1 = std::min(bx1, x);
    by1 = std::min(by1, y);
    bx2 = std::max(bx2, x);
    by2 = std::max(by2, y);
  };
  const double margin = h / 2 + 2;
  grow(full, ox - margin, oy - margin);
  grow(full, ox + w + margin, oy - margin);
  grow(full, ox - margin, oy + h + margin);
  grow(full, ox + w + margin, oy + h + margin);
  cairo_matrix_t rectMatrix;
  cairo_matrix_multiply(&rectMatrix, &logical, &render.Device());
  if (Rect != nullptr && (Options & (ETO_OPAQUE | ETO_CLIPPED)) != 0) {
    grow(rectMatrix, Rect->left, Rect->top);
    grow(rectMatrix, Rect->right, Rect->bottom);
    grow(rectMatrix, Rect->left, Rect->bottom);
    grow(rectMatrix, Rect->right, Rect->top);
  }

  render.PaintIn(bx1, by1, bx2, by2, [&] {
    if (Rect != nullptr && (Options & ETO_OPAQUE) != 0) {
      cairo_set_matrix(cr, &rectMatrix);
      cairo_rectangle(cr, Rect->left, Rect->top, static_cast<double>(Rect->right) - Rect->left, static_cast<double>(Rect->bottom) - Rect->top);
      SetColorSource(cr, st.BkColor, R2_COPYPEN);
      cairo_fill(cr);
    }
    if (Rect != nullptr && (Options & ETO_CLIPPED) != 0) {
      cairo_set_matrix(cr, &rectMatrix);
      cairo_rectangle(cr, Rect->left, Rect->top, static_cast<double>(Rect->right) - Rect->left, static_cast<double>(Rect->bottom) - Rect->top);
      cairo_clip(cr);
    }
    cairo_set_matrix(cr, &full);
    if (st.BkMode == OPAQUE && !text.empty()) {
      cairo_rectangle(cr, ox, oy, w, h);
      SetColorSource(cr, st.BkColor, R2_COPYPEN);
      cairo_fill(cr);
    }
    SetColorSource(cr, st.TextColor, R2_COPYPEN);
    // Glyphs drawn at an absurd size (a crafted font height or transform)
    // are left out: FreeType refuses them.
    const double pixels = h * std::sqrt(std::fabs(full.xx * full.yy - full.xy * full.yx));
    if (!(pixels >= 0.25 && pixels <= 40000)) return;
    // Large glyphs are filled as outlines (cairo would keep an image of
    // each in its glyph cache), and so is all text on a caller's context:
    // the outlines are made on our scratch context first, so that a font
    // failing there cannot put the caller's context into an error state.
    const bool outlines = !(pixels < 512) || dc->External != nullptr;
    auto show = [&](const std::string& Piece, double X) {
      pango_layout_set_text(layout.Get(), Piece.data(), static_cast<int>(Piece.size()));
      if (!outlines) {
        cairo_move_to(cr, X, oy);
        pango_cairo_show_layout(cr, layout.Get());
        return;
      }
      TBuilder* b = Builder(*dc, 0, 0);
      if (b == nullptr) return;
      cairo_set_matrix(b->Cr, &full);
      cairo_move_to(b->Cr, X, oy);
      pango_cairo_layout_path(b->Cr, layout.Get());
      cairo_identity_matrix(b->Cr);
      TPathData path;
      if (!TakePath(*dc, path)) return;
      cairo_save(cr);
      cairo_identity_matrix(cr);
      cairo_new_path(cr);
      AppendPath(cr, path);
      cairo_fill(cr);
      cairo_restore(cr);
    };
    if (Dx == nullptr) {
      show(text, ox);
    } else {
      const double step = advanced ? 1 : std::fabs(sx);
      double x = ox;
      for (size_t i = 0; i < chars.size(); ++i) {
        show(chars[i], x);
        x += Dx[i] * step;
      }
    }
    cairo_new_path(cr);
  });
  return true;
}

}  // namespace gdi
