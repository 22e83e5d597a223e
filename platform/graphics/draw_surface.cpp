/*
 * Lets cairo draw on a canvas's pixels through a work surface of 32-bit premultiplied or plain RGB
 * pixels. Bind sets up the work surface for the current canvas section, Load copies a rectangle of
 * the canvas into it, cairo draws through fCr, and Store copies the rectangle back. FillBounds and
 * StrokeBounds give the rectangle a path can touch, so that only this part needs copying. The work
 * rows run from the top without gaps, whatever the order or pixel size of the canvas.
 */
#include "platform/graphics/draw_surface.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <new>

namespace vcl {

namespace {

// Computes c * a / 255, rounded, without dividing: 200 at alpha 128 gives t = 25728, then (25728 +
// 100) >> 8 = 100.
constexpr uint32_t Premultiply(uint32_t c, uint32_t a) {
  const uint32_t t = c * a + 128;
  return (t + (t >> 8)) >> 8;
}

// Premultiplied by alpha and channel, by table: translucent pixels are
// converted on every load and compared on every store. The tables are made
// by the compiler: no program pays for them at start.
struct TPremultiplyTable {
  uint8_t v[256][256] = {};
  constexpr TPremultiplyTable() {
    for (uint32_t a = 0; a < 256; ++a)
      for (uint32_t c = 0; c < 256; ++c) v[a][c] = static_cast<uint8_t>(Premultiply(c, a));
  }
};
constexpr TPremultiplyTable kPremultiply;

// The work-surface pixel of a straight-alpha BGRA pixel.
inline uint32_t PremultipliedPixel(const uint8_t* p) {
  // Bytes lie in the order B, G, R, A, so alpha is the fourth; it selects one table row for all
  // three channels.
  const uint32_t a = p[3];
  const uint8_t* row = kPremultiply.v[a];
  return a << 24 | uint32_t(row[p[2]]) << 16 | uint32_t(row[p[1]]) << 8 | row[p[0]];
}

// Straight from premultiplied, by alpha and channel: a table spares the
// divisions on every translucent pixel a drawing changes.
struct TUnpremultiplyTable {
  uint8_t v[256][256] = {};
  constexpr TUnpremultiplyTable() {
    // Alpha 0 has no colour to recover and would divide by zero. The result is rounded and capped,
    // since a channel above its alpha would pass 255. The way back is not exact: 200 at alpha 128
    // is stored as 100 and returns as 199.
    for (uint32_t a = 0; a < 256; ++a)
      for (uint32_t c = 0; c < 256; ++c)
        v[a][c] = a == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
  }
};
constexpr TUnpremultiplyTable kUnpremultiply;

inline uint8_t Unpremultiply(uint32_t c, uint32_t a) { return kUnpremultiply.v[a][c]; }

}  // namespace

// The new memory is not cleared. The old block is freed first, so after a failure the buffer is
// empty.
bool TDrawSurface::TPixelBuffer::Allocate(size_t Bytes) {
  reset();
  // Shapes land anywhere on the surface, a few rows each: on large
  // surfaces huge pages spare a page-table walk for nearly every row.
  constexpr size_t kHuge = size_t{2} << 20;
  // Huge pages start at 8 MB: 2560 x 1440 pixels take 14745600 bytes, which are rounded up to
  // eight pages of 2 MB. Smaller buffers get 64-byte alignment.
  const bool huge = Bytes >= 4 * kHuge;
  void* p = nullptr;
  if (posix_memalign(&p, huge ? kHuge : 64, huge ? (Bytes + kHuge - 1) / kHuge * kHuge : Bytes) != 0) return false;
  // Only a hint; if the kernel declines, the buffer works with ordinary pages, so the result is
  // not checked.
  if (huge) madvise(p, (Bytes + kHuge - 1) / kHuge * kHuge, MADV_HUGEPAGE);
  fData = static_cast<uint32_t*>(p);
  return true;
}

void TDrawSurface::TPixelBuffer::reset() {
  std::free(fData);
  fData = nullptr;
}

TDrawSurface::TDrawSurface(gdi::HDC DC, bool Alpha) : fDC(DC), fAlpha(Alpha) {}

// Runs before the members are destroyed, so cairo lets go of the pixels while they still exist.
TDrawSurface::~TDrawSurface() {
  if (fCr != nullptr) cairo_destroy(fCr);
  if (fWork != nullptr) cairo_surface_destroy(fWork);
}

// Must succeed before anything is loaded or drawn. After a false result there is no context and no
// work surface, and the other methods do nothing or return empty rectangles.
bool TDrawSurface::Bind() {
  TCanvasSurface s;
  const bool ok = CanvasSurface(fDC, s) && s.Width > 0 && s.Height > 0;
  const bool alpha = ok && fAlpha && s.BytesPerPixel == 4;
  const cairo_format_t format = alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  // Size and format alone decide whether the work surface can stay. The section may still have
  // moved, so its description is taken anew; the work pixels keep their old contents until Load.
  if (ok && fWork != nullptr && s.Width == fSurface.Width && s.Height == fSurface.Height &&
      cairo_image_surface_get_format(fWork) == format) {
    fSurface = s;
    return true;
  }
  // The context and surface go before the pixels, because the surface points into that buffer
  // without owning it.
  if (fCr != nullptr) cairo_destroy(fCr);
  if (fWork != nullptr) cairo_surface_destroy(fWork);
  fCr = nullptr;
  fWork = nullptr;
  fSurface = TCanvasSurface{};
  fPixels.reset();
  if (!ok) return false;
  // Cairo's image surfaces stop at 32767 pixels a side.
  if (s.Width > 32767 || s.Height > 32767) return false;
  if (!fPixels.Allocate(static_cast<size_t>(s.Width) * static_cast<size_t>(s.Height) * 4)) return false;
  fWork = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(fPixels.get()), format, s.Width,
                                              s.Height, s.Width * 4);
  fCr = cairo_create(fWork);
  // Cairo returns an object in an error state rather than null, and a context made on a failed
  // surface takes over its error, so this one test covers both calls.
  if (cairo_status(fCr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(fCr);
    cairo_surface_destroy(fWork);
    fCr = nullptr;
    fWork = nullptr;
    fPixels.reset();
    return false;
  }
  fSurface = s;
  return true;
}

bool TDrawSurface::Clip(const TRect& Rect, int32_t& Left, int32_t& Top, int32_t& Right, int32_t& Bottom) const {
  if (fWork == nullptr) return false;
  return ClipToSurface(Rect, fSurface, Left, Top, Right, Bottom);
}

// Turns a rectangle in user coordinates into whole device pixels within the clip and the surface.
// The negated comparisons also reject NaN.
TRect TDrawSurface::DeviceBounds(double x1, double y1, double x2, double y2) const {
  if (fCr == nullptr || !(x1 < x2) || !(y1 < y2)) return TRect{};
  double cx1, cy1, cx2, cy2;
  cairo_clip_extents(fCr, &cx1, &cy1, &cx2, &cy2);
  x1 = std::max(x1, cx1);
  y1 = std::max(y1, cy1);
  x2 = std::min(x2, cx2);
  y2 = std::min(y2, cy2);
  if (!(x1 < x2) || !(y1 < y2)) return TRect{};
  // All four corners are needed, because under a rotation any of them can be the outermost.
  double xs[4] = {x1, x2, x1, x2}, ys[4] = {y1, y1, y2, y2};
  double l = HUGE_VAL, t = HUGE_VAL, r = -HUGE_VAL, b = -HUGE_VAL;
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(fCr, &xs[i], &ys[i]);
    l = std::min(l, xs[i]);
    t = std::min(t, ys[i]);
    r = std::max(r, xs[i]);
    b = std::max(b, ys[i]);
  }
  if (!std::isfinite(l) || !std::isfinite(t) || !std::isfinite(r) || !std::isfinite(b)) return TRect{};
  // Clamping comes before the cast, as converting a double outside the int32_t range is undefined.
  auto edge = [](double v, int32_t limit) {
    return static_cast<int32_t>(std::clamp(v, -1.0, static_cast<double>(limit) + 1.0));
  };
  // One spare pixel on each side covers antialiased edges: 10.3 to 20.2 becomes 9 to 22.
  TRect rect{edge(std::floor(l) - 1, fSurface.Width), edge(std::floor(t) - 1, fSurface.Height),
             edge(std::ceil(r) + 1, fSurface.Width), edge(std::ceil(b) + 1, fSurface.Height)};
  int32_t cl, ct, cr, cb;
  if (!ClipToSurface(rect, fSurface, cl, ct, cr, cb)) return TRect{};
  return TRect{cl, ct, cr, cb};
}

// Ask before cairo_fill, which clears the current path.
TRect TDrawSurface::FillBounds() const {
  if (fCr == nullptr) return TRect{};
  double x1, y1, x2, y2;
  cairo_fill_extents(fCr, &x1, &y1, &x2, &y2);
  return DeviceBounds(x1, y1, x2, y2);
}

// Depends on the line width, joins and dashes set at the time of the call, so set them first.
TRect TDrawSurface::StrokeBounds() const {
  if (fCr == nullptr) return TRect{};
  double x1, y1, x2, y2;
  cairo_stroke_extents(fCr, &x1, &y1, &x2, &y2);
  return DeviceBounds(x1, y1, x2, y2);
}

// Overwrites whatever the work surface holds in Rect, so it belongs before the drawing.
void TDrawSurface::Load(const TRect& Rect) {
  int32_t left, top, right, bottom;
  if (!Clip(Rect, left, top, right, bottom)) return;
  // Cairo requires a flush before its pixels are touched directly, and the dirty mark below
  // afterwards.
  cairo_surface_flush(fWork);
  const bool alpha = AlphaAware();
  for (int32_t y = top; y < bottom; ++y) {
    const uint8_t* src = fSurface.Row(y) + static_cast<int64_t>(left) * fSurface.BytesPerPixel;
    uint32_t* dst = fPixels.get() + static_cast<size_t>(y) * fSurface.Width + left;
    if (alpha) {
      // Opaque and empty pixels, the common ones, need no arithmetic.
      for (int32_t x = left; x < right; ++x, src += 4) {
        uint32_t p;
        std::memcpy(&p, src, 4);
        const uint32_t a = p >> 24;
        *dst++ = a == 255 ? p : a == 0 ? 0 : PremultipliedPixel(src);
      }
    } else if (fSurface.BytesPerPixel == 4) {
      // The work surface ignores the fourth byte of an RGB pixel.
      std::memcpy(dst, src, static_cast<size_t>(right - left) * 4);
    } else {
      // Four packed pixels are three words.
      int32_t x = left;
      // Works on whole groups of 12 bytes, so no word is read past the last pixel; the loop after
      // it takes the remaining one to three.
      for (; x + 4 <= right; x += 4, src += 12, dst += 4) {
        uint32_t w0, w1, w2;
        std::memcpy(&w0, src, 4);
        std::memcpy(&w1, src + 4, 4);
        std::memcpy(&w2, src + 8, 4);
        dst[0] = 0xFF000000u | (w0 & 0xFFFFFFu);
        // The second pixel straddles two words: its blue is the top byte of w0, its green and red
        // the low half of w1.
        dst[1] = 0xFF000000u | w0 >> 24 | (w1 & 0xFFFFu) << 8;
        dst[2] = 0xFF000000u | w1 >> 16 | (w2 & 0xFFu) << 16;
        dst[3] = 0xFF000000u | w2 >> 8;
      }
      for (; x < right; ++x, src += 3)
        *dst++ = 0xFF000000u | uint32_t(src[2]) << 16 | uint32_t(src[1]) << 8 | src[0];
    }
  }
  cairo_surface_mark_dirty_rectangle(fWork, left, top, right - left, bottom - top);
}

// Rect should lie within what was loaded, since work pixels outside it do not come from the
// canvas.
void TDrawSurface::Store(const TRect& Rect) {
  int32_t left, top, right, bottom;
  if (!Clip(Rect, left, top, right, bottom)) return;
  cairo_surface_flush(fWork);
  const bool alpha = AlphaAware();
  for (int32_t y = top; y < bottom; ++y) {
    uint8_t* dst = fSurface.Row(y) + static_cast<int64_t>(left) * fSurface.BytesPerPixel;
    const uint32_t* src = fPixels.get() + static_cast<size_t>(y) * fSurface.Width + left;
    if (alpha) {
      for (int32_t x = left; x < right; ++x, dst += 4) {
        const uint32_t p = *src++;
        uint32_t old;
        std::memcpy(&old, dst, 4);
        const uint32_t a = p >> 24;
        // Opaque pixels are stored as they are; others only when the
        // drawing changed them, so untouched ones keep their exact values.
        if (a == 255) {
          std::memcpy(dst, &p, 4);
          continue;
        }
        const uint32_t oldA = old >> 24;
        // Converts the old canvas pixel the way Load did and skips it if equal. Without this, an
        // untouched 200 at alpha 128 would drop to 199.
        if (p == (oldA == 0 ? 0u : PremultipliedPixel(dst))) continue;
        if (a == 0) {
          dst[0] = dst[1] = dst[2] = dst[3] = 0;
          continue;
        }
        dst[0] = Unpremultiply(p & 0xFF, a);
        dst[1] = Unpremultiply(p >> 8 & 0xFF, a);
        dst[2] = Unpremultiply(p >> 16 & 0xFF, a);
        dst[3] = static_cast<uint8_t>(a);
      }
    } else if (fSurface.BytesPerPixel == 4) {
      for (int32_t x = left; x < right; ++x, dst += 4) {
        uint32_t old;
        std::memcpy(&old, dst, 4);
        // The canvas keeps its own fourth byte; only the colour is taken from the drawing.
        const uint32_t p = (old & 0xFF000000u) | (*src++ & 0x00FFFFFFu);
        std::memcpy(dst, &p, 4);
      }
    } else {
      int32_t x = left;
      for (; x + 4 <= right; x += 4, src += 4, dst += 12) {
        // The reverse of the packing in Load: the shift by 24 leaves just the second pixel's blue,
        // and its other channels go into w1.
        const uint32_t w0 = (src[0] & 0xFFFFFFu) | src[1] << 24;
        const uint32_t w1 = (src[1] >> 8 & 0xFFFFu) | src[2] << 16;
        const uint32_t w2 = (src[2] >> 16 & 0xFFu) | src[3] << 8;
        std::memcpy(dst, &w0, 4);
        std::memcpy(dst + 4, &w1, 4);
        std::memcpy(dst + 8, &w2, 4);
      }
      // Written bytewise, as a whole word would spill into the next pixel or past the row.
      for (; x < right; ++x, dst += 3) {
        const uint32_t p = *src++;
        dst[0] = static_cast<uint8_t>(p);
        dst[1] = static_cast<uint8_t>(p >> 8);
        dst[2] = static_cast<uint8_t>(p >> 16);
      }
    }
  }
}

}  // namespace vcl
