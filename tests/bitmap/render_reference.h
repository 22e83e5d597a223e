// A brute-force model of the renderer's direct road for the rendering
// tests: the clipping rules worked out step by step in wide integers and
// doubles, every destination pixel mapped to its source pixel on its own,
// and each pixel format read into a colour from its plain definition.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/cmyk_conversion.h"
#include "foundation/color_spaces.h"

namespace rendertest {

using namespace bl;

struct Rects {
  int64_t xd, yd, wd, hd, xs, ys, ws, hs;
};

// One axis of the clip: destination origin and size, source origin and
// size, destination and source extents. Leading cuts round half to even,
// trailing cuts truncate. False when the axis ends up empty.
inline bool ClipAxis(int64_t& d, int64_t& dw, int64_t& s, int64_t& sw, int64_t DestSize, int64_t SrcSize,
                     double ratio) {
  auto roundEven = [](double v) { return static_cast<int64_t>(std::nearbyint(v)); };
  if (d < 0) {
    const int64_t m = roundEven(static_cast<double>(-d) * ratio);
    s += m;
    sw -= m;
    dw += d;
    d = 0;
  }
  if (d + dw > DestSize) {
    sw -= static_cast<int64_t>(std::trunc(static_cast<double>(d + dw - DestSize) * ratio));
    dw = DestSize - d;
  }
  if (s < 0) {
    sw += s;
    const int64_t m = roundEven(static_cast<double>(-s) / ratio);
    d += m;
    dw -= m;
    s = 0;
  }
  if (s + sw > SrcSize) {
    dw -= static_cast<int64_t>(std::trunc(static_cast<double>(s + sw - SrcSize) / ratio));
    sw = SrcSize - s;
  }
  d = std::clamp<int64_t>(d, 0, DestSize - 1);
  s = std::clamp<int64_t>(s, 0, SrcSize - 1);
  dw = std::clamp<int64_t>(dw, 0, DestSize);
  sw = std::clamp<int64_t>(sw, 0, SrcSize);
  return dw > 0 && sw > 0;
}

// The colour a renderer shows for pixel (x, y) of B without adjustments.
inline TRGB PlainColour(TBLBitmap& B, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
  switch (B.PixelFormat()) {
    case bl1g: {
      const bool set = (row[x / 8] >> (7 - x % 8)) & 1;
      const uint8_t v = set ? 255 : 0;
      return TRGB{v, v, v};
    }
    case bl8p: return B.GetPalette(row[x]);
    case bl8g: return TRGB{row[x], row[x], row[x]};
    case bl16g: {
      uint16_t w;
      std::memcpy(&w, row + 2 * x, 2);
      const uint8_t v = static_cast<uint8_t>(w / 256);
      return TRGB{v, v, v};
    }
    case bl24RGB: return TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case bl32RGB: return TRGB{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    case bl32f: {
      float f;
      std::memcpy(&f, row + 4 * x, 4);
      const double v = f <= 0 ? 0 : (f >= 1 ? 255 : std::trunc(f * 255.0));
      const uint8_t g = static_cast<uint8_t>(v);
      return TRGB{g, g, g};
    }
    case blCMYK: {
      uint32_t v;
      std::memcpy(&v, row + 4 * x, 4);
      TRGB c;
      CMYKToRGB(v, c);
      return c;
    }
    case blCIELab: {
      TRGB c;
      CIELabToRGB(c, row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16));
      return c;
    }
    case bl48RGB: {
      uint16_t w[3];
      std::memcpy(w, row + 6 * x, 6);
      return TRGB{static_cast<uint8_t>(w[2] >> 8), static_cast<uint8_t>(w[1] >> 8), static_cast<uint8_t>(w[0] >> 8)};
    }
    default: return TRGB{};
  }
}

struct Call {
  Rects r;
  bool HasUpdate = false;
  TRect Update{};
  int32_t Transparency = 255;
  double Opacity = 1;
  bool EnableAlpha = false;
};

// What Dest (24-bit, pixels given as Before) looks like after rendering
// Source by the direct road with the call's arguments.
inline std::vector<TRGB> Expected(TBLBitmap& Source, const std::vector<TRGB>& Before, int32_t DW, int32_t DH,
                                  const Call& c) {
  std::vector<TRGB> out = Before;
  Rects r = c.r;
  if (r.wd <= 0 || r.hd <= 0 || r.ws <= 0 || r.hs <= 0) return out;
  if (r.xd >= DW || r.yd >= DH) return out;
  const double rx = static_cast<double>(r.ws) / static_cast<double>(r.wd);
  const double ry = static_cast<double>(r.hs) / static_cast<double>(r.hd);
  const int32_t SW = Source.Width(), SH = Source.Height();
  // The destination axis is cut first for both axes, then the source; the
  // axes do not depend on each other.
  if (!ClipAxis(r.xd, r.wd, r.xs, r.ws, DW, SW, rx)) return out;
  if (!ClipAxis(r.yd, r.hd, r.ys, r.hs, DH, SH, ry)) return out;
  // Source positions follow the zoom as asked.
  const double zx = rx, zy = ry;
  int64_t x1 = r.xd, x2 = r.xd + r.wd - 1, y1 = r.yd, y2 = r.yd + r.hd - 1;
  if (c.HasUpdate) {
    x1 = std::max<int64_t>(x1, c.Update.Left);
    x2 = std::min<int64_t>(x2, c.Update.Right);
    y1 = std::max<int64_t>(y1, c.Update.Top);
    y2 = std::min<int64_t>(y2, c.Update.Bottom);
  }
  x2 = std::min<int64_t>(x2, DW - 1);
  y2 = std::min<int64_t>(y2, DH - 1);
  x1 = std::clamp<int64_t>(x1, 0, DW - 1);
  x2 = std::clamp<int64_t>(x2, 0, DW - 1);
  y1 = std::clamp<int64_t>(y1, 0, DH - 1);
  y2 = std::clamp<int64_t>(y2, 0, DH - 1);
  const bool fourth = Source.PixelFormat() == bl32RGB && Source.AlphaLocation() == iaRGBA;
  TBLBitmap* alpha = Source.AlphaChannelOpt();
  const bool useAlpha = c.EnableAlpha && (fourth || (alpha != nullptr && !alpha->Full()));
  const bool blend = c.Transparency < 255 || c.Opacity < 1 || useAlpha;
  for (int64_t y = y1; y <= y2; ++y) {
    const int32_t sy =
        static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(std::trunc((y - r.yd) * zy + r.ys)), 0, SH - 1));
    for (int64_t x = x1; x <= x2; ++x) {
      const int32_t sx = static_cast<int32_t>(
          std::clamp<int64_t>(static_cast<int64_t>(std::trunc((x - r.xd) * zx + r.xs)), 0, SW - 1));
      const TRGB s = PlainColour(Source, sx, sy);
      TRGB& d = out[static_cast<size_t>(y * DW + x)];
      if (!blend) {
        d = s;
        continue;
      }
      int32_t a;
      if (useAlpha)
        a = fourth ? static_cast<const uint8_t*>(Source.GetScanline(sy))[4 * sx + 3]
                   : static_cast<const uint8_t*>(alpha->GetScanline(sy))[sx];
      else
        a = static_cast<int32_t>(std::trunc(c.Transparency * c.Opacity));
      const int32_t E = static_cast<int32_t>(std::trunc(c.Opacity * std::min(c.Transparency, a)));
      auto mix = [E](uint8_t dv, uint8_t sv) {
        const int32_t diff = E * (sv - dv);
        // Division rounding toward minus infinity.
        const int32_t q = diff >= 0 ? diff / 256 : -((-diff + 255) / 256);
        return static_cast<uint8_t>(dv + q);
      };
      d = TRGB{mix(d.b, s.b), mix(d.g, s.g), mix(d.r, s.r)};
    }
  }
  return out;
}

inline std::vector<TRGB> Pixels24(TBLBitmap& B) {
  std::vector<TRGB> v(static_cast<size_t>(B.Width()) * B.Height());
  for (int32_t y = 0; y < B.Height(); ++y)
    std::memcpy(&v[static_cast<size_t>(y) * B.Width()], B.GetScanline(y), static_cast<size_t>(B.Width()) * 3);
  return v;
}

inline void SetPixels24(TBLBitmap& B, const std::vector<TRGB>& v) {
  for (int32_t y = 0; y < B.Height(); ++y)
    std::memcpy(B.GetScanline(y), &v[static_cast<size_t>(y) * B.Width()], static_cast<size_t>(B.Width()) * 3);
}

// Deterministic bytes for every pixel of every format: floats stay within
// -0.25..1.25 so both clamps are reached, palettes are full.
inline void FillPattern(TBLBitmap& B, int Seed) {
  const int64_t len = B.RowLen();
  for (int32_t y = 0; y < B.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    for (int64_t i = 0; i < len; ++i) row[i] = static_cast<uint8_t>((y * 97 + i * 31 + Seed * 13 + (i * i) % 7) & 0xFF);
    if (B.PixelFormat() == bl32f) {
      for (int32_t x = 0; x < B.Width(); ++x) {
        const float f = static_cast<float>(((x * 37 + y * 11 + Seed) % 151) / 100.0 - 0.25);
        std::memcpy(row + 4 * x, &f, 4);
      }
    }
  }
  if (B.PixelFormat() == bl8p)
    for (int i = 0; i < 256; ++i)
      B.SetPalette(i, TRGB{static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
}

}  // namespace rendertest
