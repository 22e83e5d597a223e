#include "platform/graphics/draw_text.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/rtl/unicode.h"

namespace gdi {

namespace {

// A logical height asks for this many pixels when it is 0.
constexpr double kDefaultPixels = 12;
// Sizes beyond this are clamped: pango and cairo misbehave on absurd ones.
constexpr double kMaxPixels = 10000;

std::string FaceName(const LOGFONTW& Font) {
  size_t n = 0;
  while (n < 32 && Font.lfFaceName[n] != 0) ++n;
  std::string face = vcl::Utf16ToUtf8(std::u16string(Font.lfFaceName, n));
  return face.empty() ? std::string("Arial") : face;
}

// Ascent plus descent of a face per pixel of em, measured once per face
// and style.
double CellPerEm(const PangoFontDescription* Description) {
  static std::mutex lock;
  static std::unordered_map<std::string, double> cache;
  char* key = pango_font_description_to_string(Description);
  const std::string name = key != nullptr ? key : "";
  g_free(key);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  double ratio = 1.15;  // the usual value should the face not load
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  PangoFontDescription* probe = pango_font_description_copy(Description);
  pango_font_description_set_absolute_size(probe, 1000.0 * PANGO_SCALE);
  if (PangoFont* font = pango_font_map_load_font(map, context, probe)) {
    if (PangoFontMetrics* metrics = pango_font_get_metrics(font, nullptr)) {
      const double cell = pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics);
      if (cell > 0) ratio = cell / PANGO_SCALE / 1000.0;
      pango_font_metrics_unref(metrics);
    }
    g_object_unref(font);
  }
  pango_font_description_free(probe);
  g_object_unref(context);
  std::lock_guard<std::mutex> guard(lock);
  cache.emplace(name, ratio);
  return ratio;
}

}  // namespace

PangoFontDescription* NewFontDescription(const LOGFONTW& Font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, FaceName(Font).c_str());
  const int32_t weight = Font.lfWeight == 0 ? FW_NORMAL : std::clamp(Font.lfWeight, 100, 1000);
  pango_font_description_set_weight(d, static_cast<PangoWeight>(weight));
  pango_font_description_set_style(d, Font.lfItalic != 0 ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  double pixels = kDefaultPixels;
  if (Font.lfHeight < 0) {
    pixels = -static_cast<double>(Font.lfHeight);
  } else if (Font.lfHeight > 0) {
    // The cell height holds the internal leading: the em is smaller.
    pixels = Font.lfHeight / CellPerEm(d);
  }
  pixels = std::clamp(pixels, 1.0, kMaxPixels);
  pango_font_description_set_absolute_size(d, pixels * PANGO_SCALE);
  return d;
}

}  // namespace gdi
