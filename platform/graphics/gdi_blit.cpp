// Device-independent bitmaps drawn onto a context: headers and pixels
// read with every size checked against the bytes given, then stretched
// through cairo.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/graphics/gdi_internal.h"

namespace gdi {

namespace {

// Decoded blocks never exceed this a side: a source larger than its
// destination is sampled down first, so a crafted header cannot make us
// allocate more than the drawing needs.
constexpr int32_t kMaxDecodedSide = 4096;

template <typename T>
T Read(const uint8_t* P) {
  T v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

int Shift(uint32_t Mask) {
  int s = 0;
  while (Mask != 0 && (Mask & 1) == 0) {
    Mask >>= 1;
    ++s;
  }
  return s;
}

uint8_t Channel(uint32_t Value, uint32_t Mask) {
  if (Mask == 0) return 0;
  const int s = Shift(Mask);
  const uint64_t max = Mask >> s;
  return static_cast<uint8_t>(((Value & Mask) >> s) * 255 / max);
}

}  // namespace

bool ParseDib(const void* Info, size_t InfoSize, const void* Bits, size_t BitsSize, uint32_t Usage, TDibSource& Out) {
  Out = TDibSource{};
  if (Info == nullptr || InfoSize < 12 || Usage != DIB_RGB_COLORS) return false;
  const auto* info = static_cast<const uint8_t*>(Info);
  const uint32_t headerSize = Read<uint32_t>(info);
  BITMAPINFOHEADER& h = Out.Header;
  size_t entrySize = 4;
  if (headerSize == 12) {
    // The old core header: 16-bit sizes, three-byte colour entries.
    h.biWidth = Read<uint16_t>(info + 4);
    h.biHeight = Read<int16_t>(info + 6);
    h.biPlanes = Read<uint16_t>(info + 8);
    h.biBitCount = Read<uint16_t>(info + 10);
    entrySize = 3;
  } else {
    if (headerSize < 40 || headerSize > InfoSize) return false;
    std::memcpy(&h, info, sizeof h);
  }
  const uint16_t bits = h.biBitCount;
  if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  if (h.biCompression != BI_RGB && !(h.biCompression == BI_BITFIELDS && (bits == 16 || bits == 32))) return false;
  Out.Width = h.biWidth;
  Out.Height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  Out.TopDown = h.biHeight < 0;

  size_t offset = headerSize;
  if (h.biCompression == BI_BITFIELDS) {
    if (headerSize >= 52) {
      std::memcpy(Out.Masks, info + 40, 12);
      if (headerSize >= 56) Out.AlphaMask = Read<uint32_t>(info + 52);
    } else {
      if (InfoSize - offset < 12) return false;
      std::memcpy(Out.Masks, info + offset, 12);
      offset += 12;
    }
  } else if (bits == 16) {
    Out.Masks[0] = 0x7C00, Out.Masks[1] = 0x03E0, Out.Masks[2] = 0x001F;
  } else if (bits == 32) {
    Out.Masks[0] = 0xFF0000, Out.Masks[1] = 0xFF00, Out.Masks[2] = 0xFF;
  }
  size_t entries = 0;
  if (bits <= 8) {
    const uint32_t full = 1u << bits;
    entries = h.biClrUsed != 0 && h.biClrUsed < full ? h.biClrUsed : full;
  } else if (headerSize != 12) {
    entries = std::min<uint32_t>(h.biClrUsed, 256);
  }
  if ((InfoSize - offset) / entrySize < entries) {
    // Some writers store fewer entries than the bit count implies when the
    // pixels follow; take what is there, missing ones are black.
    if (bits > 8 || Bits != nullptr) return false;
    entries = (InfoSize - offset) / entrySize;
  }
  if (bits <= 8) {
    Out.Palette.assign(size_t{1} << bits, 0);
    for (size_t i = 0; i < entries; ++i) {
      const uint8_t* e = info + offset + i * entrySize;
      Out.Palette[i] = uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
    }
  }
  offset += entries * entrySize;

  const uint8_t* pixels = static_cast<const uint8_t*>(Bits);
  size_t available = BitsSize;
  if (pixels == nullptr) {
    // A packed DIB: the pixels follow the table.
    pixels = info + offset;
    available = InfoSize - offset;
  }
  Out.RowLength = ((static_cast<int64_t>(h.biWidth) * bits + 31) >> 5) * 4;
  if (static_cast<uint64_t>(Out.RowLength) > available / static_cast<uint64_t>(Out.Height)) return false;
  Out.Bits = pixels;
  return true;
}

bool DecodeDib(const TDibSource& Dib, int32_t X, int32_t Y, int32_t Width, int32_t Height, int32_t MaxW, int32_t MaxH,
               TDibImage& Out) {
  if (Dib.Bits == nullptr || Width <= 0 || Height <= 0 || X < 0 || Y < 0 || int64_t{X} + Width > Dib.Width ||
      int64_t{Y} + Height > Dib.Height)
    return false;
  const int32_t ow = std::clamp(std::min(Width, MaxW), 1, kMaxDecodedSide);
  const int32_t oh = std::clamp(std::min(Height, MaxH), 1, kMaxDecodedSide);
  Out.Width = ow;
  Out.Height = oh;
  Out.Pixels.assign(static_cast<size_t>(ow) * static_cast<size_t>(oh), 0xFF000000u);
  const uint16_t bits = Dib.Header.biBitCount;
  std::vector<int32_t> columns(static_cast<size_t>(ow));
  for (int32_t i = 0; i < ow; ++i) columns[static_cast<size_t>(i)] = X + static_cast<int32_t>(int64_t{i} * Width / ow);
  for (int32_t oy = 0; oy < oh; ++oy) {
    const int64_t sy = Y + int64_t{oy} * Height / oh;
    const int64_t stored = Dib.TopDown ? sy : Dib.Height - 1 - sy;
    const uint8_t* row = Dib.Bits + stored * Dib.RowLength;
    uint32_t* out = Out.Pixels.data() + static_cast<size_t>(oy) * static_cast<size_t>(ow);
    for (int32_t ox = 0; ox < ow; ++ox) {
      const int64_t sx = columns[static_cast<size_t>(ox)];
      uint32_t argb;
      switch (bits) {
        case 1: argb = Dib.Palette[(row[sx >> 3] >> (7 - (sx & 7))) & 1]; break;
        case 4: argb = Dib.Palette[(row[sx >> 1] >> ((sx & 1) != 0 ? 0 : 4)) & 15]; break;
        case 8: argb = Dib.Palette[row[sx]]; break;
        case 16: {
          const uint32_t v = Read<uint16_t>(row + sx * 2);
          argb = uint32_t(Channel(v, Dib.Masks[0])) << 16 | uint32_t(Channel(v, Dib.Masks[1])) << 8 |
                 Channel(v, Dib.Masks[2]);
          break;
        }
        case 24: {
          const uint8_t* p = row + sx * 3;
          argb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
          break;
        }
        default: {
          const uint32_t v = Read<uint32_t>(row + sx * 4);
          argb = uint32_t(Channel(v, Dib.Masks[0])) << 16 | uint32_t(Channel(v, Dib.Masks[1])) << 8 |
                 Channel(v, Dib.Masks[2]);
          // The fourth byte, for callers that blend by it.
          const uint32_t alphaMask = Dib.AlphaMask != 0 ? Dib.AlphaMask : (Dib.Header.biCompression == BI_RGB ? 0xFF000000u : 0);
          argb |= uint32_t(alphaMask != 0 ? Channel(v, alphaMask) : 0xFF) << 24;
          out[ox] = argb;
          continue;
        }
      }
      out[ox] = 0xFF000000u | argb;
    }
  }
  return true;
}

namespace {

// The logical rectangle's device size, for how finely to decode.
void DeviceSize(const cairo_matrix_t& M, double W, double H, double& Dw, double& Dh) {
  Dw = std::hypot(M.xx * W, M.yx * W);
  Dh = std::hypot(M.xy * H, M.yy * H);
}

// Paints Image over the logical rectangle (X, Y, W, H) (negative sizes
// mirror). SourceAlpha: the image holds premultiplied alpha.
void Paint(TDeviceContext& DC, double X, double Y, double W, double H, const TDibImage& Image, bool SourceAlpha,
           double Alpha) {
  cairo_matrix_t logical;
  if (!LogicalMatrix(DC, logical)) return;
  TRender render(DC);
  cairo_t* cr = render.Cr();
  if (cr == nullptr) return;
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &logical, &render.Device());
  // Device bounds of the destination for the section's load and store.
  double xs[4] = {X, X + W, X, X + W}, ys[4] = {Y, Y, Y + H, Y + H};
  double l = HUGE_VAL, t = HUGE_VAL, r = -HUGE_VAL, b = -HUGE_VAL;
  for (int i = 0; i < 4; ++i) {
    cairo_matrix_transform_point(&m, &xs[i], &ys[i]);
    l = std::min(l, xs[i]), t = std::min(t, ys[i]), r = std::max(r, xs[i]), b = std::max(b, ys[i]);
  }
  if (!std::isfinite(l) || !std::isfinite(t) || !std::isfinite(r) || !std::isfinite(b)) return;
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(Image.Pixels.data())),
      SourceAlpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, Image.Width, Image.Height, Image.Width * 4);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return;
  }
  // The image's pixels to device pixels. Cairo and pixman keep pattern
  // transforms in fixed point: stretches beyond what it holds would put a
  // caller's context into an error state for good, so they are drawn as
  // one rectangle per pixel (small images: a 1 x 1 fill stretched over a
  // page is common) or not at all (a picture shrunk to nothing).
  cairo_matrix_t pixels;
  cairo_matrix_init_scale(&pixels, W / Image.Width, H / Image.Height);
  cairo_matrix_t place;
  cairo_matrix_init_translate(&place, X, Y);
  cairo_matrix_multiply(&pixels, &pixels, &place);
  cairo_matrix_multiply(&pixels, &pixels, &m);
  const double e = (pixels.xx * pixels.xx + pixels.xy * pixels.xy + pixels.yx * pixels.yx + pixels.yy * pixels.yy) / 2;
  const double det = pixels.xx * pixels.yy - pixels.xy * pixels.yx;
  const double f = std::sqrt(std::max(e * e - det * det, 0.0));
  const double least = std::sqrt(std::max(e - f, 0.0)), most = std::sqrt(e + f);
  const bool finite = std::isfinite(e) && std::isfinite(det) && std::isfinite(pixels.x0) && std::isfinite(pixels.y0);
  if (!finite || least < 1e-4) {
    cairo_surface_destroy(s);
    return;
  }
  const bool asRectangles = most > 1e4 || std::fabs(pixels.x0) > 1e6 || std::fabs(pixels.y0) > 1e6;
  if (asRectangles && static_cast<int64_t>(Image.Width) * Image.Height > 4096) {
    cairo_surface_destroy(s);
    return;
  }
  render.PaintIn(l, t, r, b, [&] {
    if (asRectangles) {
      // Each pixel's corners in device space, clamped to what cairo holds.
      cairo_identity_matrix(cr);
      auto corner = [&](double x, double y) {
        cairo_matrix_transform_point(&pixels, &x, &y);
        cairo_line_to(cr, std::clamp(x, -4e6, 4e6), std::clamp(y, -4e6, 4e6));
      };
      for (int32_t y = 0; y < Image.Height; ++y)
        for (int32_t x = 0; x < Image.Width; ++x) {
          const uint32_t v = Image.Pixels[static_cast<size_t>(y) * static_cast<size_t>(Image.Width) + x];
          const double a = SourceAlpha ? (v >> 24) / 255.0 : 1.0;
          if (a <= 0) continue;
          // Premultiplied in the image: back to straight colour for cairo.
          const double k = SourceAlpha ? 1 / (a * 255.0) : 1 / 255.0;
          cairo_set_source_rgba(cr, (v >> 16 & 0xFF) * k, (v >> 8 & 0xFF) * k, (v & 0xFF) * k, a * std::min(Alpha, 1.0));
          cairo_new_path(cr);
          corner(x, y);
          corner(x + 1, y);
          corner(x + 1, y + 1);
          corner(x, y + 1);
          cairo_close_path(cr);
          cairo_fill(cr);
        }
      return;
    }
    cairo_set_matrix(cr, &pixels);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_pattern_t* p = cairo_get_source(cr);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    const bool smooth = render.AntiAlias() || DC.State.StretchMode == HALFTONE;
    cairo_pattern_set_filter(p, smooth ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, Image.Width, Image.Height);
    cairo_clip(cr);
    if (Alpha >= 1)
      cairo_paint(cr);
    else
      cairo_paint_with_alpha(cr, Alpha);
  });
  cairo_surface_destroy(s);
}

// The source block clipped to the image (top-left origin) and the
// destination moved with it. False when nothing is left.
struct TBlit {
  double X, Y, W, H;      // destination, logical; negative sizes mirror
  int32_t Sx, Sy, Sw, Sh;  // source block, image pixels from the top-left
};

bool Prepare(const TDibSource& Dib, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc,
             int32_t ySrc, int32_t wSrc, int32_t hSrc, TBlit& Out) {
  if (wDst == 0 || hDst == 0 || wSrc == 0 || hSrc == 0) return false;
  double dx = xDst, dy = yDst, dw = wDst, dh = hDst;
  // A negative source size mirrors as a negative destination one does.
  double sx = xSrc, sw = wSrc, sy = ySrc, sh = hSrc;
  if (sw < 0) {
    sx += sw;
    sw = -sw;
    dx += dw;
    dw = -dw;
  }
  if (sh < 0) {
    sy += sh;
    sh = -sh;
    dy += dh;
    dh = -dh;
  }
  // A bottom-up image counts its source rows from the bottom.
  if (!Dib.TopDown) sy = Dib.Height - sy - sh;
  const double cx1 = std::max(sx, 0.0), cy1 = std::max(sy, 0.0);
  const double cx2 = std::min(sx + sw, static_cast<double>(Dib.Width)), cy2 = std::min(sy + sh, static_cast<double>(Dib.Height));
  if (!(cx1 < cx2) || !(cy1 < cy2)) return false;
  const double fx = dw / sw, fy = dh / sh;
  Out.X = dx + (cx1 - sx) * fx;
  Out.Y = dy + (cy1 - sy) * fy;
  Out.W = (cx2 - cx1) * fx;
  Out.H = (cy2 - cy1) * fy;
  Out.Sx = static_cast<int32_t>(cx1);
  Out.Sy = static_cast<int32_t>(cy1);
  Out.Sw = static_cast<int32_t>(cx2 - cx1);
  Out.Sh = static_cast<int32_t>(cy2 - cy1);
  return Out.Sw > 0 && Out.Sh > 0;
}

int Blit(HDC Handle, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc, int32_t wSrc,
         int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize, uint32_t Usage,
         bool SourceAlpha, double Alpha) {
  TDeviceContext* dc = Context(Handle);
  if (dc == nullptr) return 0;
  TDibSource dib;
  if (!ParseDib(Info, InfoSize, Bits, BitsSize, Usage, dib)) return 0;
  TBlit blit;
  if (!Prepare(dib, xDst, yDst, wDst, hDst, xSrc, ySrc, wSrc, hSrc, blit)) return 0;
  cairo_matrix_t logical;
  if (!LogicalMatrix(*dc, logical)) return blit.Sh;
  cairo_matrix_t device = logical;
  if (dc->External != nullptr) cairo_matrix_multiply(&device, &logical, &dc->Base);
  double dw, dh;
  DeviceSize(device, std::fabs(blit.W), std::fabs(blit.H), dw, dh);
  const auto limit = [](double v) {
    return static_cast<int32_t>(std::clamp(std::ceil(std::isfinite(v) ? v : 1.0) + 1, 1.0, double{kMaxDecodedSide}));
  };
  TDibImage image;
  if (!DecodeDib(dib, blit.Sx, blit.Sy, blit.Sw, blit.Sh, limit(dw), limit(dh), image)) return 0;
  if (SourceAlpha) {
    // Premultiplied as the caller promises; a colour above its alpha is
    // clamped so the image is a valid cairo surface.
    for (uint32_t& p : image.Pixels) {
      const uint32_t a = p >> 24;
      uint32_t r = std::min(p >> 16 & 0xFF, a), g = std::min(p >> 8 & 0xFF, a), b = std::min(p & 0xFF, a);
      p = a << 24 | r << 16 | g << 8 | b;
    }
  }
  Paint(*dc, blit.X, blit.Y, blit.W, blit.H, image, SourceAlpha, Alpha);
  return blit.Sh;
}

// Raster operations that only paint the destination.
bool PaintOnly(HDC Handle, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t Rop) {
  TDeviceContext* dc = Context(Handle);
  if (dc == nullptr) return false;
  TBuilder* b = Builder(*dc, 0, 0);
  if (b == nullptr) return true;
  b->Rectangle(x, y, w, h);
  TPathData path;
  if (!TakePath(*dc, path)) return true;
  TRender render(*dc);
  cairo_t* cr = render.Cr();
  if (cr == nullptr) return true;
  AppendPath(cr, path);
  bool paint = true;
  switch (Rop) {
    case BLACKNESS: SetColorSource(cr, 0, R2_COPYPEN); break;
    case WHITENESS: SetColorSource(cr, 0xFFFFFF, R2_COPYPEN); break;
    case DSTINVERT: SetColorSource(cr, 0, R2_NOT); break;
    default: {
      TDCState state = dc->State;
      state.Rop2 = R2_COPYPEN;
      paint = SetBrushSource(cr, state);
    }
  }
  if (paint) render.Fill();
  return true;
}

}  // namespace

int StretchDIBitsEx(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc,
                    int32_t wSrc, int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize,
                    uint32_t Usage, uint32_t Rop) {
  if (Rop == BLACKNESS || Rop == WHITENESS || Rop == DSTINVERT || Rop == PATCOPY) {
    if (!PaintOnly(DC, xDst, yDst, wDst, hDst, Rop)) return 0;
    return std::max(1, hSrc < 0 ? -hSrc : hSrc);
  }
  return Blit(DC, xDst, yDst, wDst, hDst, xSrc, ySrc, wSrc, hSrc, Bits, BitsSize, Info, InfoSize, Usage, false, 1);
}

bool AlphaBlendDIB(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc,
                   int32_t wSrc, int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize,
                   uint8_t ConstantAlpha, bool SourceAlpha) {
  // Per-pixel alpha only means something for 32-bit sources.
  bool alpha = SourceAlpha;
  if (alpha && (Info == nullptr || InfoSize < 16 || static_cast<const uint8_t*>(Info)[14] != 32)) alpha = false;
  return Blit(DC, xDst, yDst, wDst, hDst, xSrc, ySrc, wSrc, hSrc, Bits, BitsSize, Info, InfoSize, DIB_RGB_COLORS,
              alpha, ConstantAlpha / 255.0) > 0;
}

}  // namespace gdi
