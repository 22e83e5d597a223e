// The objects behind the anti-aliased drawing interface's opaque handles,
// shared by its source files. Not part of the interface.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gdiplus/gdiplus.h"
#include "platform/gdiplus/metafile_player.h"
#include "platform/graphics/draw_surface.h"

namespace gdiplus {

namespace detail {

// True between the first start-up and the last shut-down.
bool Started();

// A coordinate far enough out that cairo's fixed-point numbers (24.8) no
// longer hold it; device coordinates beyond it are clamped.
inline constexpr double kDeviceLimit = 4.0e6;

inline bool Finite(double v) { return std::isfinite(v); }
bool MatrixUsable(const cairo_matrix_t& m);

void SetSourceArgb(cairo_t* cr, ARGB c);

}  // namespace detail

class GpPath;
namespace detail {
// Adds the figures of a cairo path (user coordinates) to a path.
void AppendCairoPath(GpPath& path, const cairo_path_t* cp);
}  // namespace detail

class GpMatrix {
public:
  cairo_matrix_t m{1, 0, 0, 1, 0, 0};
};

class GpPen {
public:
  ARGB color = 0xFF000000;
  float width = 1;
  GpDashStyle dashStyle = DashStyleSolid;
  std::vector<float> customDashes;
  GpLineJoin join = LineJoinMiter;
  GpLineCap startCap = LineCapFlat;
  GpLineCap endCap = LineCapFlat;
};

class GpBrush {
public:
  enum Kind : uint8_t { Solid, Hatch, Linear };
  GpBrush() = default;
  ~GpBrush() {
    if (pattern != nullptr) cairo_pattern_destroy(pattern);
  }
  GpBrush(const GpBrush&) = delete;
  GpBrush& operator=(const GpBrush&) = delete;

  Kind kind = Solid;
  ARGB color1 = 0;
  ARGB color2 = 0;
  // Solid: a colour pattern; hatch: the 8 x 8 cell repeated in device
  // pixels; linear: the ramp between the points in world coordinates.
  cairo_pattern_t* pattern = nullptr;
};

class GpPath {
public:
  enum OpKind : uint8_t { Move, Line, Curve, Close };
  struct Op {
    OpKind kind;
    // Move and Line use the first point, Curve all three.
    double x[3];
    double y[3];
  };
  GpFillMode fillMode = FillModeAlternate;
  std::vector<Op> ops;
  // The next segment starts a new figure.
  bool newFigure = true;
  double lastX = 0, lastY = 0;
};

class GpFontFamily {
public:
  std::string name;
};

class GpFont {
public:
  ~GpFont() {
    if (desc != nullptr) pango_font_description_free(desc);
  }
  PangoFontDescription* desc = nullptr;
  bool underline = false;
  bool strikeout = false;
};

class GpStringFormat {
public:
  int32_t flags = 0;
  GpStringAlignment align = StringAlignmentNear;
  // The default format pads each side by a sixth of the em; the generic
  // typographic one does not.
  bool typographic = false;
};

class GpImage {
public:
  ~GpImage() {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
  bool isMetafile = false;
  // A bitmap: premultiplied pixels in cairo's ARGB32 layout, top-down.
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;
  cairo_surface_t* surface = nullptr;
  // A metafile: its bytes and header, and how its last drawing ended.
  std::vector<uint8_t> data;
  MetafileHeader header;
  TLastPlay lastPlay;
};

class GpGraphics {
public:
  GpGraphics(gdi::HDC dc, bool alpha) : surface(std::make_unique<vcl::TDrawSurface>(dc, alpha)), hdc(dc), alphaMode(alpha) {}

  std::unique_ptr<vcl::TDrawSurface> surface;
  gdi::HDC hdc;
  bool alphaMode;
  cairo_matrix_t world{1, 0, 0, 1, 0, 0};
  // The clip as device quadrilaterals (pixel centres at +0.5), intersected.
  struct Quad {
    double x[4];
    double y[4];
  };
  std::vector<Quad> clip;
  // The device box of the clip, while there is one.
  vcl::TRect clipBox;
  GpSmoothingMode smoothing = SmoothingModeDefault;
  GpInterpolationMode interpolation = InterpolationModeDefault;
  GpTextRenderingHint textHint = TextRenderingHintSystemDefault;
  GpCompositingMode compositing = CompositingModeSourceOver;
  GpCompositingQuality quality = CompositingQualityDefault;

  bool AntiAlias() const {
    return smoothing == SmoothingModeHighQuality || smoothing == SmoothingModeAntiAlias ||
           smoothing == SmoothingModeAntiAlias8x8;
  }
  bool TextAntiAlias() const {
    return textHint == TextRenderingHintAntiAliasGridFit || textHint == TextRenderingHintAntiAlias ||
           textHint == TextRenderingHintClearTypeGridFit;
  }

  // Readies the work surface and the context: no path, the clip applied,
  // operator and antialiasing set. nullptr when the context holds no
  // section to draw on.
  cairo_t* Begin(bool antiAlias);
  // After drawing: a context left in an error state is made anew, so one
  // bad call never spoils the next.
  void End();
};

}  // namespace gdiplus
