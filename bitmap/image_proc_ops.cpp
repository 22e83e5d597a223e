// The operations of the processing component: inversion, gray levels, the
// rotations, the rotated and perspective crops, and the join.
//
// The rotations and crops share one engine: every destination pixel is
// mapped back through a projective transform to a source position and
// sampled there (nearest, bilinear or bicubic). Samples taken outside the
// source are the background, so edges blend into it; where the image has
// an alpha that varies, blended colours are weighted by it instead, so
// that transparent pixels (and the transparent outside) lend no colour.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/conversion_rows.h"
#include "bitmap/image_proc.h"
#include "bitmap/resample_alpha.h"
#include "bitmap/resample_internal.h"
#include "bitmap/resample_linear.h"
#include "bitmap/rotate_flip.h"
#include "foundation/bit_helpers.h"
#include "foundation/colors.h"
#include "foundation/geometry.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

constexpr double kMaxSide = std::numeric_limits<int32_t>::max();

// ---- Samples of a pixel format

enum class TKind : uint8_t { Bit, Index, U8, U16, F32, Lab };

struct TLayout {
  TKind Kind = TKind::U8;
  int32_t Channels = 1;
  int32_t Bytes = 1;  // per pixel (0 for bits)
  // The formats whose samples may be averaged.
  bool Interpolable() const { return Kind != TKind::Bit && Kind != TKind::Index; }
};

TLayout LayoutOf(TBLPixelFormat Format) {
  switch (Format) {
    case bl1g: return {TKind::Bit, 1, 0};
    case bl8p: return {TKind::Index, 1, 1};
    case bl8g: return {TKind::U8, 1, 1};
    case bl16g: return {TKind::U16, 1, 2};
    case bl24RGB: return {TKind::U8, 3, 3};
    case bl32f: return {TKind::F32, 1, 4};
    case blCMYK: return {TKind::U8, 4, 4};
    case bl48RGB: return {TKind::U16, 3, 6};
    case blCIELab: return {TKind::Lab, 3, 3};
    case bl32RGB: return {TKind::U8, 4, 4};
    default: return {TKind::U8, 0, 0};
  }
}

void ReadSamples(const uint8_t* p, const TLayout& L, double* v) {
  switch (L.Kind) {
    case TKind::U8:
    case TKind::Index:
      for (int32_t c = 0; c < L.Channels; ++c) v[c] = p[c];
      break;
    case TKind::U16:
      for (int32_t c = 0; c < L.Channels; ++c) {
        uint16_t w;
        std::memcpy(&w, p + 2 * c, 2);
        v[c] = w;
      }
      break;
    case TKind::F32: {
      float f;
      std::memcpy(&f, p, 4);
      v[0] = f;
      break;
    }
    case TKind::Lab:
      v[0] = p[0];
      v[1] = static_cast<int8_t>(p[1]);
      v[2] = static_cast<int8_t>(p[2]);
      break;
    case TKind::Bit: break;
  }
}

uint8_t ToByte(double v) { return static_cast<uint8_t>(std::clamp(std::nearbyint(v), 0.0, 255.0)); }

void WriteSamples(uint8_t* p, const TLayout& L, const double* v) {
  switch (L.Kind) {
    case TKind::U8:
    case TKind::Index:
      for (int32_t c = 0; c < L.Channels; ++c) p[c] = ToByte(v[c]);
      break;
    case TKind::U16:
      for (int32_t c = 0; c < L.Channels; ++c) {
        const auto w = static_cast<uint16_t>(std::clamp(std::nearbyint(v[c]), 0.0, 65535.0));
        std::memcpy(p + 2 * c, &w, 2);
      }
      break;
    case TKind::F32: {
      const auto f = static_cast<float>(v[0]);
      std::memcpy(p, &f, 4);
      break;
    }
    case TKind::Lab:
      p[0] = ToByte(v[0]);
      for (int32_t c = 1; c < 3; ++c)
        p[c] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::nearbyint(v[c]), -128.0, 127.0)));
      break;
    case TKind::Bit: break;
  }
}

// ---- Whole images in memory

// The pixels of a bitmap, rows top-down, each BitmapRowLength(W, bits, 8)
// bytes: random access whatever the storage.
struct TPlane {
  int32_t W = 0, H = 0;
  int64_t Stride = 0;
  TLayout L;
  std::vector<uint8_t> Px;
  const uint8_t* Row(int64_t y) const { return Px.data() + y * Stride; }
  const uint8_t* At(int64_t x, int64_t y) const { return Row(y) + x * L.Bytes; }
};

void ReadPlane(TBLBitmap& Bitmap, TPlane& P) {
  P.W = Bitmap.Width();
  P.H = Bitmap.Height();
  P.L = LayoutOf(Bitmap.PixelFormat());
  P.Stride = BitmapRowLength(P.W, Bitmap.BitCount(), 8);
  P.Px.assign(static_cast<size_t>(P.Stride * P.H), 0);
  resample::TAccessGuard access(&Bitmap, {bldRead});
  for (int32_t y = 0; y < P.H; ++y)
    std::memcpy(P.Px.data() + y * P.Stride, Bitmap.GetScanline(y), static_cast<size_t>(P.Stride));
}

// A new bitmap of the size and format; EOutOfMemory when none can be had.
void AllocateResult(TBLBitmap& Result, int64_t W, int64_t H, TBLPixelFormat Format) {
  if (W < 1 || H < 1 || W > kMaxSide || H > kMaxSide ||
      !Result.Allocate(static_cast<int32_t>(W), static_cast<int32_t>(H), Format, blNoFill, 255))
    throw vcl::EOutOfMemory("Out of memory");
}

// Puts Result's pixels and palette into Bitmap and, when given, Alpha in
// place of its alpha channel. With KeepRGBA an alpha kept in the fourth
// bytes stays there.
void TakeResult(TBLBitmap& Bitmap, TBLBitmap& Result, std::unique_ptr<TBLBitmap> Alpha, bool KeepRGBA) {
  const bool rgba = KeepRGBA && !Bitmap.IsAlpha() && Bitmap.AlphaLocation() == iaRGBA;
  Bitmap.AssignImage(&Result);
  if (Alpha != nullptr) {
    Alpha->SyncFull();
    Bitmap.ReplaceAlphaChannel(std::move(Alpha));
  }
  if (rgba) Bitmap.SetAlphaLocation(iaRGBA);
}

// ---- Background pixels

int32_t NearestPaletteIndex(TBLBaseBitmap& Bitmap, TRGB c) {
  int32_t best = 0;
  int64_t bestDist = std::numeric_limits<int64_t>::max();
  for (int32_t i = 0; i < Bitmap.PaletteLength(); ++i) {
    const TRGB p = Bitmap.GetPalette(i);
    const int64_t d = int64_t(p.r - c.r) * (p.r - c.r) + int64_t(p.g - c.g) * (p.g - c.g) +
                      int64_t(p.b - c.b) * (p.b - c.b);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

// Color as one pixel of the format (for bl1g: byte 0 is the bit, 0 or 1;
// for bl8p the nearest entry of Palette's palette). The fourth byte of
// bl32RGB is 0 when it holds the alpha (the uncovered area is then
// transparent), else 255.
std::vector<uint8_t> BackgroundPixel(TBLPixelFormat format, TBLBaseBitmap& Palette, TColor Color,
                                     bool TransparentRGBA) {
  const TRGB rgb = ColorToTRGB(Color);
  std::vector<uint8_t> px(8, 0);
  if (format == bl8p) {
    px[0] = static_cast<uint8_t>(NearestPaletteIndex(Palette, rgb));
    return px;
  }
  TBLBitmap one;
  if (!one.Allocate(1, 1, format, blNoFill, 255)) return px;
  std::memset(one.GetScanline(0), 0, static_cast<size_t>(one.RowLen()));
  one.SetPixels(0, 0, rgb);
  const auto* p = static_cast<const uint8_t*>(one.GetScanline(0));
  if (format == bl1g) {
    px[0] = GetRowBit(p, 0) != 0 ? 1 : 0;
  } else {
    std::memcpy(px.data(), p, static_cast<size_t>(one.BitCount() / 8));
    if (format == bl32RGB) px[3] = TransparentRGBA ? 0 : 255;
  }
  return px;
}

// ---- The warp engine

enum class TSampling : uint8_t { Nearest, Bilinear, Bicubic };

// Destination (x, y) to source: (m0 x + m1 y + m2, m3 x + m4 y + m5) / (m6 x + m7 y + m8).
struct TTransform {
  double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  bool Map(double x, double y, double& sx, double& sy) const {
    const double w = m[6] * x + m[7] * y + m[8];
    if (!(w > 0)) return false;
    sx = (m[0] * x + m[1] * y + m[2]) / w;
    sy = (m[3] * x + m[4] * y + m[5]) / w;
    return true;
  }
};

// The resampler's cubic kernel, its four weights read off one at a time
// (the interpolation is linear in the samples).
void CubicTaps(double t, double w[4]) {
  for (int32_t k = 0; k < 4; ++k) w[k] = CubicInterpolate(k == 0, k == 1, k == 2, k == 3, 2, -2, t);
}

double SnapToPixel(double v) {
  const double r = std::nearbyint(v);
  return std::fabs(v - r) < 1e-9 ? r : v;
}

// The alpha that weights the colours of a blended warp: a bl8g plane at
// the source's size whose warp goes to Out, or the fourth sample of each
// bl32RGB pixel. Outside the source the alpha is 0.
struct TAlphaWeights {
  const TPlane* Plane = nullptr;
  TBLBitmap* Out = nullptr;
  bool FourthByte = false;
  bool Active() const { return Plane != nullptr || FourthByte; }
};

// Writes the warped Src into Dest (allocated at its size, Src's format).
// Bg is one pixel of Src's format. Formats whose samples cannot be
// averaged (bits, palette indices) are always taken nearest.
//
// With Weights a blended colour counts each sample as much as it is
// opaque: a colour hidden under a transparent pixel (or the background
// beyond the edge) must not tint the visible pixels beside it. Where the
// samples are equally opaque, or the result is transparent, the plain mean
// is kept, so opaque areas come out as they would unweighted.
void Warp(const TPlane& Src, TBLBitmap& Dest, const TTransform& T, TSampling Sampling, const uint8_t* Bg,
          const std::function<void(int32_t)>& Progress, const TAlphaWeights& Weights = {}) {
  const TLayout& L = Src.L;
  const int32_t W = Dest.Width(), H = Dest.Height(), C = L.Channels;
  if (!L.Interpolable()) Sampling = TSampling::Nearest;
  double bgv[4] = {0, 0, 0, 0};
  if (L.Interpolable()) ReadSamples(Bg, L, bgv);
  std::vector<uint8_t> row(static_cast<size_t>(BitmapRowLength(W, Dest.BitCount(), 8)));
  const double reach = Sampling == TSampling::Bicubic ? 2 : (Sampling == TSampling::Bilinear ? 1 : 0.5);
  // Weighting is for blends; a nearest sample is one pixel, colour and
  // alpha together.
  const bool weigh = Weights.Active() && Sampling != TSampling::Nearest;
  const int32_t colours = Weights.FourthByte ? 3 : C;
  const uint8_t outsideAlpha = Weights.FourthByte ? Bg[3] : 0;
  std::vector<uint8_t> alphaRow(weigh && Weights.Out != nullptr ? static_cast<size_t>(W) : 0);
  resample::TAccessGuard access(&Dest, {bldWrite});
  resample::TAccessGuard alphaAccess(weigh ? Weights.Out : nullptr, {bldWrite});
  auto alphaAt = [&](int64_t xx, int64_t yy) -> double {
    return Weights.FourthByte ? Src.At(xx, yy)[3] : Weights.Plane->At(xx, yy)[0];
  };
  for (int32_t y = 0; y < H; ++y) {
    std::fill(row.begin(), row.end(), 0);
    std::fill(alphaRow.begin(), alphaRow.end(), 0);
    for (int32_t x = 0; x < W; ++x) {
      double sx = 0, sy = 0;
      // A position this far out samples nothing but the background (NaN
      // and infinities fail the test too).
      const bool mapped = T.Map(x, y, sx, sy) && sx > -reach && sy > -reach && sx < Src.W - 1 + reach &&
                          sy < Src.H - 1 + reach;
      // Rounding noise of the transform must not blend a pixel that an
      // exact transform would hit: float samples would show it.
      if (mapped) {
        sx = SnapToPixel(sx);
        sy = SnapToPixel(sy);
      }
      if (Sampling == TSampling::Nearest) {
        const int64_t ix = mapped ? static_cast<int64_t>(std::floor(sx + 0.5)) : -1;
        const int64_t iy = mapped ? static_cast<int64_t>(std::floor(sy + 0.5)) : -1;
        const bool inside = ix >= 0 && iy >= 0 && ix < Src.W && iy < Src.H;
        if (L.Kind == TKind::Bit) {
          const bool set = inside ? GetRowBit(Src.Row(iy), static_cast<int32_t>(ix)) != 0 : Bg[0] != 0;
          if (set) SetRowBit(row.data(), x, true);
        } else {
          std::memcpy(row.data() + int64_t{x} * L.Bytes, inside ? Src.At(ix, iy) : Bg, static_cast<size_t>(L.Bytes));
        }
        continue;
      }
      uint8_t* out = row.data() + int64_t{x} * L.Bytes;
      if (!mapped) {
        std::memcpy(out, Bg, static_cast<size_t>(L.Bytes));
        continue;
      }
      const double fx = std::floor(sx), fy = std::floor(sy);
      const auto x0 = static_cast<int64_t>(fx), y0 = static_cast<int64_t>(fy);
      const double tx = sx - fx, ty = sy - fy;
      double wx[4], wy[4];
      int64_t first = 0, taps = 2;
      if (Sampling == TSampling::Bilinear) {
        wx[0] = 1 - tx, wx[1] = tx, wy[0] = 1 - ty, wy[1] = ty;
      } else {
        CubicTaps(tx, wx);
        CubicTaps(ty, wy);
        first = -1, taps = 4;
      }
      double acc[4] = {0, 0, 0, 0}, sample[4];
      // The alpha-weighted colour sums, the alpha sum, and whether the
      // samples' alphas differ at all.
      double weighted[4] = {0, 0, 0, 0}, alphaSum = 0;
      double alphaLow = 256, alphaHigh = -1;
      for (int64_t j = 0; j < taps; ++j) {
        if (wy[j] == 0) continue;
        const int64_t yy = y0 + first + j;
        for (int64_t i = 0; i < taps; ++i) {
          const double w = wx[i] * wy[j];
          if (w == 0) continue;
          const int64_t xx = x0 + first + i;
          const double* v = bgv;
          const bool inside = xx >= 0 && yy >= 0 && xx < Src.W && yy < Src.H;
          if (inside) {
            ReadSamples(Src.At(xx, yy), L, sample);
            v = sample;
          }
          for (int32_t c = 0; c < C; ++c) acc[c] += w * v[c];
          if (!weigh) continue;
          const double a = inside ? alphaAt(xx, yy) : outsideAlpha;
          alphaLow = std::min(alphaLow, a);
          alphaHigh = std::max(alphaHigh, a);
          alphaSum += w * a;
          for (int32_t c = 0; c < colours; ++c) weighted[c] += w * a * v[c];
        }
      }
      // A result that rounds to transparent keeps the plain mean: there is
      // no visible colour to keep.
      if (weigh && alphaLow != alphaHigh && alphaSum >= 0.5)
        for (int32_t c = 0; c < colours; ++c) acc[c] = weighted[c] / alphaSum;
      WriteSamples(out, L, acc);
      if (!alphaRow.empty()) alphaRow[static_cast<size_t>(x)] = ToByte(alphaSum);
    }
    std::memcpy(Dest.GetScanline(y), row.data(), row.size());
    if (!alphaRow.empty()) std::memcpy(Weights.Out->GetScanline(y), alphaRow.data(), alphaRow.size());
    if (Progress) Progress(static_cast<int32_t>(int64_t{y + 1} * 100 / H));
  }
}

// cos and sin of Angle degrees, exact for whole quarter turns so that they
// move pixels without resampling them.
void ExactCosSin(double Angle, double& c, double& s) {
  double a = Angle;
  NormalizeAngle360(a);
  if (a == 0 || a == 90 || a == 180 || a == 270) {
    const int32_t q = static_cast<int32_t>(a) / 90;
    static constexpr double cs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    c = cs[q][0];
    s = cs[q][1];
    return;
  }
  const double r = DegreesToRadians(a);
  c = std::cos(r);
  s = std::sin(r);
}

// Destination offset (dx, dy) from (dcx, dcy) goes to source
// (scx + c dx - s dy, scy + s dx + c dy).
TTransform RotationTransform(double c, double s, double dcx, double dcy, double scx, double scy) {
  TTransform t;
  t.m[0] = c, t.m[1] = -s, t.m[2] = scx - c * dcx + s * dcy;
  t.m[3] = s, t.m[4] = c, t.m[5] = scy - s * dcx - c * dcy;
  return t;
}

}  // namespace

// ---- Inversion and gray levels

namespace {

void InvertPalette(TBLBitmap& Bitmap, bool R, bool G, bool B) {
  for (int32_t i = 0; i < Bitmap.PaletteLength(); ++i) {
    TRGB p = Bitmap.GetPalette(i);
    if (R) p.r = static_cast<uint8_t>(255 - p.r);
    if (G) p.g = static_cast<uint8_t>(255 - p.g);
    if (B) p.b = static_cast<uint8_t>(255 - p.b);
    Bitmap.SetPalette(i, p);
  }
}

// Calls Edit(row) for every row (file rows read and written back), with
// progress per row.
void EditRows(TBLBitmap& Bitmap, const std::function<void(uint8_t*)>& Edit, vcl::TObject* Sender,
              const TBLProgressEvent& OnProgress) {
  resample::TAccessGuard access(&Bitmap, {bldRead, bldWrite});
  int32_t last = -1;
  const int32_t h = Bitmap.Height();
  for (int32_t y = 0; y < h; ++y) {
    if (auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y)); row != nullptr) Edit(row);
    FireProgressIfChanged(Sender, static_cast<int32_t>(int64_t{y + 1} * 100 / h), last, OnProgress);
  }
}

}  // namespace

void TPelmoraProc::Negative() {
  if (fBitmap == nullptr || fBitmap->IsEmpty()) return;
  if (fAutoUndo) SaveUndo();
  TBLBitmap& b = *fBitmap;
  const int32_t w = b.Width();
  const TBLPixelFormat format = b.PixelFormat();
  if (format == bl8p) {
    InvertPalette(b, true, true, true);
  } else if (format == bl32f) {
    EditRows(b, [w](uint8_t* row) {
      for (int32_t x = 0; x < w; ++x) {
        float v;
        std::memcpy(&v, row + 4 * int64_t{x}, 4);
        v = 1 - v;
        std::memcpy(row + 4 * int64_t{x}, &v, 4);
      }
    }, this, fOnProgress);
  } else if (format == blCIELab) {
    // Lightness turns over, the two colour axes change sign.
    EditRows(b, [w](uint8_t* row) {
      for (int64_t x = 0; x < w; ++x) {
        uint8_t* p = row + 3 * x;
        p[0] = static_cast<uint8_t>(255 - p[0]);
        for (int32_t c = 1; c < 3; ++c)
          p[c] = static_cast<uint8_t>(static_cast<int8_t>(std::min(127, -static_cast<int8_t>(p[c]))));
      }
    }, this, fOnProgress);
  } else if (format == bl32RGB) {
    // The fourth byte is not a colour channel.
    EditRows(b, [w](uint8_t* row) {
      for (int64_t x = 0; x < w; ++x)
        for (int32_t c = 0; c < 3; ++c) row[4 * x + c] = static_cast<uint8_t>(~row[4 * x + c]);
    }, this, fOnProgress);
  } else {
    // Whole samples of the integer formats invert bytewise; a partial last
    // byte of bl1g turns over whole, so a blank image stays blank.
    const int64_t len = BitmapRowLength(w, b.BitCount(), 8);
    EditRows(b, [len](uint8_t* row) { InvertBytes(row, static_cast<int32_t>(len)); }, this, fOnProgress);
  }
  b.Changed();
  Update();
}

void TPelmoraProc::Negative(TBLChannels Ch) {
  if (fBitmap == nullptr || fBitmap->IsEmpty() || Ch.Empty()) return;
  const bool r = Ch.Contains(blcRed), g = Ch.Contains(blcGreen), bl = Ch.Contains(blcBlue);
  const TBLPixelFormat format = fBitmap->PixelFormat();
  if (format != bl24RGB && format != bl32RGB && format != bl48RGB && format != bl8p) {
    // No single colour channel to turn over: all three are the whole
    // negative, fewer leave the image as it is.
    if (r && g && bl) Negative();
    return;
  }
  if (fAutoUndo) SaveUndo();
  TBLBitmap& b = *fBitmap;
  const int32_t w = b.Width();
  if (format == bl8p) {
    InvertPalette(b, r, g, bl);
  } else if (format == bl48RGB) {
    EditRows(b, [=](uint8_t* row) {
      for (int64_t x = 0; x < w; ++x) {
        TRGB48 p;
        std::memcpy(&p, row + 6 * x, 6);
        if (r) p.r = static_cast<uint16_t>(65535 - p.r);
        if (g) p.g = static_cast<uint16_t>(65535 - p.g);
        if (bl) p.b = static_cast<uint16_t>(65535 - p.b);
        std::memcpy(row + 6 * x, &p, 6);
      }
    }, this, fOnProgress);
  } else {
    const int64_t step = format == bl24RGB ? 3 : 4;
    EditRows(b, [=](uint8_t* row) {
      for (int64_t x = 0; x < w; ++x) {
        auto* p = reinterpret_cast<TRGB*>(row + step * x);
        if (r) p->r = static_cast<uint8_t>(255 - p->r);
        if (g) p->g = static_cast<uint8_t>(255 - p->g);
        if (bl) p->b = static_cast<uint8_t>(255 - p->b);
      }
    }, this, fOnProgress);
  }
  b.Changed();
  Update();
}

void TPelmoraProc::ConvertToGray() {
  if (fBitmap == nullptr || fBitmap->IsEmpty()) return;
  TBLBitmap& b = *fBitmap;
  const TBLPixelFormat format = b.PixelFormat();
  // The gray formats are gray already.
  if (format == bl1g || format == bl8g || format == bl16g || format == bl32f) return;
  if (fAutoUndo) SaveUndo();
  const convrows::TGrayCoefs k = convrows::ReadGrayCoefs();
  const int32_t w = b.Width();
  if (format == bl8p) {
    for (int32_t i = 0; i < b.PaletteLength(); ++i) {
      const TRGB p = b.GetPalette(i);
      const uint8_t v = convrows::Gray8(p.r, p.g, p.b, k);
      b.SetPalette(i, MakeRGB(v, v, v));
    }
  } else if (format == bl24RGB || format == bl32RGB) {
    const int64_t step = format == bl24RGB ? 3 : 4;
    EditRows(b, [=](uint8_t* row) {
      for (int64_t x = 0; x < w; ++x) {
        auto* p = reinterpret_cast<TRGB*>(row + step * x);
        const uint8_t v = convrows::Gray8(p->r, p->g, p->b, k);
        *p = MakeRGB(v, v, v);
      }
    }, this, fOnProgress);
  } else if (format == bl48RGB) {
    EditRows(b, [=](uint8_t* row) {
      for (int64_t x = 0; x < w; ++x) {
        TRGB48 p;
        std::memcpy(&p, row + 6 * x, 6);
        const int64_t v = (int64_t{p.r} * k.R + int64_t{p.g} * k.G + int64_t{p.b} * k.B) / 100;
        const auto u = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
        p = MakeRGB48(u, u, u);
        std::memcpy(row + 6 * x, &p, 6);
      }
    }, this, fOnProgress);
  } else {
    // CMYK and CIELab: the colour through their conversions, pixel by
    // pixel. Gray in CMYK is black ink alone (stored inverted), which the
    // conversions' round trip through a press profile would not give.
    int32_t last = -1;
    for (int32_t y = 0; y < b.Height(); ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const TRGB p = b.GetPixels(x, y);
        const uint8_t v = convrows::Gray8(p.r, p.g, p.b, k);
        if (format == blCMYK)
          b.SetPixels_blCMYK(x, y, TCMYK{255, 255, 255, v});
        else
          b.SetPixels(x, y, MakeRGB(v, v, v));
      }
      FireProgressIfChanged(this, static_cast<int32_t>(int64_t{y + 1} * 100 / b.Height()), last, fOnProgress);
    }
    b.UnmapAllRows();
  }
  b.Changed();
  Update();
}

// ---- Rotations and crops

namespace {

// True when the fourth samples of a bl32RGB plane hold more than one value.
bool FourthBytesVary(const TPlane& P) {
  if (P.W < 1 || P.H < 1) return false;
  const uint8_t first = P.At(0, 0)[3];
  for (int32_t y = 0; y < P.H; ++y)
    for (int32_t x = 0; x < P.W; ++x)
      if (P.At(x, y)[3] != first) return true;
  return false;
}

// The warped image and its alpha channel (uncovered: 0) into Bitmap.
void WarpInto(TBLBitmap& Bitmap, int64_t W, int64_t H, const TTransform& T, TSampling Sampling,
              const std::vector<uint8_t>& Bg, vcl::TObject* Sender, const TBLProgressEvent& OnProgress) {
  TBLBitmap result;
  AllocateResult(result, W, H, Bitmap.PixelFormat());
  if (Bitmap.PixelFormat() == bl8p) Bitmap.CopyPaletteTo(&result);
  std::unique_ptr<TBLBitmap> alpha;
  TBLBitmap* source = AlphaToCarry(Bitmap);
  if (source != nullptr) {
    alpha = TBLBitmap::CreateAsAlphaChannel(result.Width(), result.Height(), blMemory);
    if (alpha == nullptr || alpha->Width() != result.Width() || alpha->Height() != result.Height())
      throw vcl::EOutOfMemory("Out of memory");
  }
  int32_t last = -1;
  TPlane src;
  ReadPlane(Bitmap, src);
  // Blended colours are weighted by an alpha that varies; an alpha of one
  // value hides no colour, and the image turns as it would without it.
  TAlphaWeights weights;
  TPlane alphaPlane;
  // Alpha in the fourth bytes is what the image shows, whatever channel
  // it may also hold.
  const bool rgba = Bitmap.PixelFormat() == bl32RGB && !Bitmap.IsAlpha() && Bitmap.AlphaLocation() == iaRGBA;
  if (Sampling != TSampling::Nearest && src.L.Interpolable()) {
    if (rgba) {
      weights.FourthByte = FourthBytesVary(src);
    } else if (source != nullptr && resample::AlphaVaries(source)) {
      ReadPlane(*source, alphaPlane);
      weights.Plane = &alphaPlane;
      weights.Out = alpha.get();
    }
  }
  const int32_t share = alpha != nullptr && weights.Plane == nullptr ? 2 : 1;
  Warp(
      src, result, T, Sampling, Bg.data(),
      [&](int32_t p) { FireProgressIfChanged(Sender, p / share, last, OnProgress); }, weights);
  src = TPlane();
  alphaPlane = TPlane();
  if (alpha != nullptr && weights.Plane == nullptr) {
    ReadPlane(*source, src);
    const uint8_t transparent = 0;
    Warp(src, *alpha, T, Sampling, &transparent,
         [&](int32_t p) { FireProgressIfChanged(Sender, 50 + p / 2, last, OnProgress); });
  }
  TakeResult(Bitmap, result, std::move(alpha), true);
}

// A source dimension's parity fixes where the output centre sits: a side
// of the same parity as the source side it follows puts the turned centre
// on the same kind of position (a pixel centre or a pixel corner), so an
// odd-sized image keeps its centre pixel and quarter turns stay exact.
double AlignedCentre(int32_t OutSide, int32_t SourceSide) {
  return std::floor((double(OutSide) - SourceSide) / 2) + (double(SourceSide) - 1) / 2;
}

void RotateWith(TBLBitmap& Bitmap, double Angle, TSampling Sampling, TColor BackgroundColor, vcl::TObject* Sender,
                const TBLProgressEvent& OnProgress) {
  double c, s;
  ExactCosSin(Angle, c, s);
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const double scx = (double(w) - 1) / 2, scy = (double(h) - 1) / 2;
  int32_t nw = 0, nh = 0;
  GetRotatedSize(w, h, TDPoint(scx, scy), Angle, nw, nh);
  // The output axis follows the source axis it lies nearer to.
  const bool straight = std::fabs(c) >= std::fabs(s);
  const double dcx = AlignedCentre(nw, straight ? w : h), dcy = AlignedCentre(nh, straight ? h : w);
  const bool rgba = !Bitmap.IsAlpha() && Bitmap.AlphaLocation() == iaRGBA;
  WarpInto(Bitmap, nw, nh, RotationTransform(c, s, dcx, dcy, scx, scy), Sampling,
           BackgroundPixel(Bitmap.PixelFormat(), Bitmap, BackgroundColor, rgba), Sender, OnProgress);
}

bool NoTurn(double Angle) {
  double a = Angle;
  NormalizeAngle360(a);
  return !std::isfinite(Angle) || a == 0;
}

}  // namespace

void TPelmoraProc::RotateAntialias(double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor) {
  if (fBitmap == nullptr || fBitmap->IsEmpty() || NoTurn(Angle)) return;
  const TBLPixelFormat format = fBitmap->PixelFormat();
  if (AntialiasMode == blrNone || (format != bl24RGB && format != bl8g)) {
    Rotate(Angle, BackgroundColor);
    return;
  }
  if (fAutoUndo) SaveUndo();
  RotateWith(*fBitmap, Angle, AntialiasMode == blrBicubic ? TSampling::Bicubic : TSampling::Bilinear,
             BackgroundColor, this, fOnProgress);
  Update();
}

void TPelmoraProc::Rotate(double Angle, TColor BackgroundColor) {
  if (fBitmap == nullptr || fBitmap->IsEmpty() || NoTurn(Angle)) return;
  if (fAutoUndo) SaveUndo();
  RotateWith(*fBitmap, Angle, TSampling::Nearest, BackgroundColor, this, fOnProgress);
  Update();
}

void TPelmoraProc::CropRotated(const TRect& Rect, double Rotation, TBLAntialiasMode AntialiasMode) {
  if (fBitmap == nullptr || fBitmap->IsEmpty() || !std::isfinite(Rotation)) return;
  if (Rect.Right < Rect.Left || Rect.Bottom < Rect.Top) return;
  if (fAutoUndo) SaveUndo();
  const int64_t w = int64_t{Rect.Right} - Rect.Left + 1, h = int64_t{Rect.Bottom} - Rect.Top + 1;
  double c, s;
  ExactCosSin(Rotation, c, s);
  // The rectangle's axes turned anticlockwise: the inverse of Rotate's.
  const TTransform t = RotationTransform(c, -s, (double(w) - 1) / 2, (double(h) - 1) / 2,
                                         (double(Rect.Left) + Rect.Right) / 2, (double(Rect.Top) + Rect.Bottom) / 2);
  WarpInto(*fBitmap, w, h, t, AntialiasMode == blrNone ? TSampling::Nearest : TSampling::Bilinear,
           std::vector<uint8_t>(8, 0), this, fOnProgress);
  Update();
}

namespace {

// The transform that maps the unit square's corners (0,0), (1,0), (1,1),
// (0,1) onto Q[0..3]; False for a quadrilateral that folds or has no area.
bool SquareToQuad(const TDPoint* Q, TTransform& T) {
  const double x0 = Q[0].X, y0 = Q[0].Y, x1 = Q[1].X, y1 = Q[1].Y, x2 = Q[2].X, y2 = Q[2].Y, x3 = Q[3].X,
               y3 = Q[3].Y;
  const double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
  const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  const double den = dx1 * dy2 - dx2 * dy1;
  if (!std::isfinite(den) || den == 0) return false;
  const double g = (sx * dy2 - dx2 * sy) / den, h = (dx1 * sy - sx * dy1) / den;
  T.m[0] = x1 - x0 + g * x1, T.m[1] = x3 - x0 + h * x3, T.m[2] = x0;
  T.m[3] = y1 - y0 + g * y1, T.m[4] = y3 - y0 + h * y3, T.m[5] = y0;
  T.m[6] = g, T.m[7] = h, T.m[8] = 1;
  // The denominator is linear: positive at the corners, positive inside.
  for (const double w : {1.0, 1 + g, 1 + g + h, 1 + h})
    if (!(w > 0)) return false;
  // A twisted quadrilateral maps the square with a fold: its area changes sign.
  const double a = T.m[0] * T.m[4] - T.m[1] * T.m[3];
  return std::isfinite(a) && a != 0;
}

}  // namespace

void TPelmoraProc::CropPerspective(std::span<const TDPoint> Quadrilater) {
  if (fBitmap == nullptr || fBitmap->IsEmpty() || Quadrilater.size() < 4) return;
  const TDPoint* q = Quadrilater.data();
  TTransform unit;
  if (!SquareToQuad(q, unit)) return;
  auto dist = [](const TDPoint& a, const TDPoint& b) { return DPointDistance(a.X, a.Y, b.X, b.Y); };
  // The corners land on the corner pixels' centres, as a rectangle crop's do.
  const double dw = std::round(std::max(dist(q[0], q[1]), dist(q[3], q[2]))) + 1;
  const double dh = std::round(std::max(dist(q[0], q[3]), dist(q[1], q[2]))) + 1;
  if (!(dw <= kMaxSide && dh <= kMaxSide)) return;
  const auto w = static_cast<int64_t>(dw), h = static_cast<int64_t>(dh);
  // Output pixels first to the unit square.
  const double ux = w > 1 ? 1.0 / double(w - 1) : 0, uy = h > 1 ? 1.0 / double(h - 1) : 0;
  TTransform t = unit;
  for (int32_t r = 0; r < 3; ++r) {
    t.m[3 * r] *= ux;
    t.m[3 * r + 1] *= uy;
  }
  if (fAutoUndo) SaveUndo();
  WarpInto(*fBitmap, w, h, t, TSampling::Bilinear, std::vector<uint8_t>(8, 0), this, fOnProgress);
  Update();
}

// ---- Join

namespace {

struct TJoinPart {
  TPlane Px;
  std::unique_ptr<TPlane> Alpha;
};

// A source in the result's format, read into memory.
void ReadPart(TBLBitmap& Source, TBLPixelFormat Format, TJoinPart& Part) {
  TBLBitmap* from = &Source;
  TBLBitmap copy;
  if (Source.PixelFormat() != Format) {
    if (!CopyBitmapImage(Source, copy, true)) throw vcl::EOutOfMemory("Out of memory");
    copy.SetPixelFormat(Format);
    from = &copy;
  }
  ReadPlane(*from, Part.Px);
  if (TBLBitmap* a = AlphaToCarry(*from)) {
    Part.Alpha = std::make_unique<TPlane>();
    ReadPlane(*a, *Part.Alpha);
  }
}

bool SamePalette(TBLBitmap& A, TBLBitmap& B) {
  if (A.PaletteLength() != B.PaletteLength()) return false;
  for (int32_t i = 0; i < A.PaletteLength(); ++i)
    if (!(A.GetPalette(i) == B.GetPalette(i))) return false;
  return true;
}

// Difference of two pixels, 0..255 as a mean over the channels.
double PixelDifference(const TPlane& A, int64_t ax, int64_t ay, const TPlane& B, int64_t bx, int64_t by) {
  const TLayout& L = A.L;
  if (L.Kind == TKind::Bit) {
    const bool p = GetRowBit(A.Row(ay), static_cast<int32_t>(ax)) != 0;
    const bool q = GetRowBit(B.Row(by), static_cast<int32_t>(bx)) != 0;
    return p == q ? 0 : 255;
  }
  const uint8_t* p = A.At(ax, ay);
  const uint8_t* q = B.At(bx, by);
  if (L.Kind == TKind::Index) return *p == *q ? 0 : 255;
  if (L.Kind == TKind::U8) {
    int32_t sum = 0;
    for (int32_t c = 0; c < L.Channels; ++c) sum += std::abs(p[c] - q[c]);
    return double(sum) / L.Channels;
  }
  double u[4], v[4];
  ReadSamples(p, L, u);
  ReadSamples(q, L, v);
  const double scale = L.Kind == TKind::U16 ? 255.0 / 65535 : (L.Kind == TKind::F32 ? 255.0 : 1.0);
  double sum = 0;
  for (int32_t c = 0; c < L.Channels; ++c) {
    const double d = std::fabs(u[c] - v[c]) * scale;
    sum += std::isfinite(d) ? std::min(d, 255.0) : (u[c] == v[c] ? 0 : 255);
  }
  return sum / L.Channels;
}

// Similarity (1 - mean difference / 255) of the last K lines of A and the
// first K lines of B across the seam, every Step-th position along it;
// -1 as soon as it can no longer reach Needed.
double OverlapSimilarity(const TPlane& A, const TPlane& B, int32_t K, bool Vertical, int32_t Step, double Needed) {
  const int32_t along = Vertical ? std::min(A.W, B.W) : std::min(A.H, B.H);
  const int64_t lines = (int64_t{along} + Step - 1) / Step;
  const double total = double(lines) * K * 255;
  // A little slack keeps rounding from refusing an exact match.
  const double allowed = (1 - Needed) * total + 1e-6 * total;
  double diff = 0;
  for (int32_t j = 0; j < along; j += Step) {
    for (int32_t i = 0; i < K; ++i) {
      diff += Vertical ? PixelDifference(A, j, A.H - K + i, B, j, i) : PixelDifference(A, A.W - K + i, j, B, i, j);
    }
    if (diff > allowed) return -1;
  }
  return 1 - diff / total;
}

// Copies Part at (X, Y) into the result rows.
void PlacePart(const TPlane& Src, TBLBitmap& Dest, int32_t X, int32_t Y) {
  const TLayout& L = Src.L;
  for (int32_t y = 0; y < Src.H; ++y) {
    auto* d = static_cast<uint8_t*>(Dest.GetScanline(Y + y));
    if (L.Kind == TKind::Bit)
      CopyBitRange(d, Src.Row(y), X, Src.Stride, Src.W, 0);
    else
      std::memcpy(d + int64_t{X} * L.Bytes, Src.Row(y), static_cast<size_t>(int64_t{Src.W} * L.Bytes));
  }
}

}  // namespace

int32_t TPelmoraProc::JoinBitmaps(TBLBitmap* Source1, TBLBitmap* Source2, double Coverage, double MaxOverlap,
                                  double MinOverlap, bool Exhaustive, double MinEquality, bool StripOverlap,
                                  TColor BGColor, bool JoinVertically) {
  if (fBitmap == nullptr || Source1 == nullptr || Source2 == nullptr) return 0;
  if (Source1->IsEmpty() && Source2->IsEmpty()) return 0;
  if (fAutoUndo) SaveUndo();
  // One format for both: theirs when they share it (and a palette), else
  // colour. An empty source takes the other's.
  TBLPixelFormat format = Source1->IsEmpty() ? Source2->PixelFormat() : Source1->PixelFormat();
  if (!Source1->IsEmpty() && !Source2->IsEmpty() &&
      (Source2->PixelFormat() != format || (format == bl8p && !SamePalette(*Source1, *Source2))))
    format = bl24RGB;
  TBLBitmap* paletteOwner = Source1->IsEmpty() ? Source2 : Source1;
  // Both are read before anything is written: either may be the attached bitmap.
  TJoinPart a, b;
  if (!Source1->IsEmpty()) ReadPart(*Source1, format, a);
  if (!Source2->IsEmpty()) ReadPart(*Source2, format, b);
  const std::vector<uint8_t> bg = BackgroundPixel(format, *paletteOwner, BGColor, false);

  int32_t overlap = 0;
  if (StripOverlap && a.Px.W > 0 && b.Px.W > 0) {
    const int32_t side = JoinVertically ? std::min(a.Px.H, b.Px.H) : std::min(a.Px.W, b.Px.W);
    auto share = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
    const auto kMax = static_cast<int32_t>(std::floor(share(MaxOverlap) * side));
    const auto kMin = std::max(1, static_cast<int32_t>(std::ceil(share(MinOverlap) * side)));
    const double coverage = Coverage > 0 && Coverage < 1 ? Coverage : 1;
    const auto step = static_cast<int32_t>(std::clamp(std::round(1 / coverage), 1.0, 1e9));
    double best = -1;
    int32_t last = -1;
    // Largest first: without Exhaustive the first overlap good enough
    // wins; with it the best, the larger one on a tie.
    for (int32_t k = kMax; k >= kMin; --k) {
      const double needed = Exhaustive && best >= 0 ? std::max(MinEquality, best) : MinEquality;
      const double sim = OverlapSimilarity(a.Px, b.Px, k, JoinVertically, step, needed);
      if (sim >= 0 && sim >= MinEquality && sim > best) {
        best = sim;
        overlap = k;
        if (!Exhaustive) break;
      }
      FireProgressIfChanged(this, static_cast<int32_t>(int64_t{kMax - k + 1} * 90 / (kMax - kMin + 1)), last,
                            fOnProgress);
    }
  }

  const int64_t w = JoinVertically ? std::max(a.Px.W, b.Px.W) : int64_t{a.Px.W} + b.Px.W - overlap;
  const int64_t h = JoinVertically ? int64_t{a.Px.H} + b.Px.H - overlap : std::max(a.Px.H, b.Px.H);
  TBLBitmap result;
  AllocateResult(result, w, h, format);
  if (format == bl8p) paletteOwner->CopyPaletteTo(&result);
  const int32_t bx = JoinVertically ? 0 : a.Px.W - overlap, by = JoinVertically ? a.Px.H - overlap : 0;
  {
    resample::TAccessGuard access(&result, {bldRead, bldWrite});
    // The background row first, then the two parts over it.
    std::vector<uint8_t> row(static_cast<size_t>(BitmapRowLength(result.Width(), result.BitCount(), 8)), 0);
    for (int32_t x = 0; x < result.Width(); ++x) {
      if (format == bl1g)
        SetRowBit(row.data(), x, bg[0] != 0);
      else
        std::memcpy(row.data() + int64_t{x} * (result.BitCount() / 8), bg.data(),
                    static_cast<size_t>(result.BitCount() / 8));
    }
    for (int32_t y = 0; y < result.Height(); ++y) std::memcpy(result.GetScanline(y), row.data(), row.size());
    if (a.Px.W > 0) PlacePart(a.Px, result, 0, 0);
    if (b.Px.W > 0) PlacePart(b.Px, result, bx, by);
  }
  std::unique_ptr<TBLBitmap> alpha;
  if (a.Alpha != nullptr || b.Alpha != nullptr) {
    // Painted background and parts without a channel are opaque.
    alpha = TBLBitmap::CreateAsAlphaChannel(result.Width(), result.Height(), blMemory);
    if (alpha == nullptr || alpha->Width() != result.Width() || alpha->Height() != result.Height())
      throw vcl::EOutOfMemory("Out of memory");
    resample::TAccessGuard access(alpha.get(), {bldRead, bldWrite});
    if (a.Alpha != nullptr) PlacePart(*a.Alpha, *alpha, 0, 0);
    if (b.Alpha != nullptr) {
      PlacePart(*b.Alpha, *alpha, bx, by);
    } else if (b.Px.W > 0) {
      // Source2's opaque pixels cover Source1's alpha in the overlap.
      const std::vector<uint8_t> opaque(static_cast<size_t>(b.Px.W), 255);
      for (int32_t y = 0; y < b.Px.H; ++y)
        std::memcpy(static_cast<uint8_t*>(alpha->GetScanline(by + y)) + bx, opaque.data(), opaque.size());
    }
  }
  const bool keepsAlpha = alpha != nullptr;
  TBLBitmap& target = *fBitmap;
  TakeResult(target, result, std::move(alpha), false);
  // A channel of the old image does not fit the joined one.
  if (!keepsAlpha && !target.IsAlpha() && target.AlphaChannelOpt() != nullptr) target.RemoveAlphaChannel(false, 0);
  int32_t done = -1;
  FireProgressIfChanged(this, 100, done, fOnProgress);
  Update();
  return overlap;
}

double TPelmoraProc::GetDominantColor(TRGB& Color) {
  Color = TRGB{};
  if (fBitmap == nullptr || fBitmap->IsEmpty()) return 0;
  TBLBitmap& b = *fBitmap;
  resample::TAccessGuard access(&b, {bldRead});
  const int32_t w = b.Width(), h = b.Height();
  const TBLPixelFormat format = b.PixelFormat();
  const int64_t pixels = int64_t{w} * h;
  auto pack = [](TRGB c) { return (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b; };
  uint32_t best = 0;
  int64_t bestCount = 0;
  // Lowest value first, so a tie keeps the lower one.
  auto consider = [&](uint32_t value, int64_t count) {
    if (count > bestCount || (count == bestCount && count > 0 && value < best)) {
      best = value;
      bestCount = count;
    }
  };

  if (format == bl1g || format == bl8p || format == bl8g) {
    // Few values: count them, then merge values that show the same colour
    // (repeated palette entries).
    std::vector<int64_t> counts(256, 0);
    for (int32_t y = 0; y < h; ++y) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      if (format == bl1g) {
        for (int32_t x = 0; x < w; ++x) ++counts[(row[x >> 3] >> (7 - (x & 7))) & 1];
      } else {
        for (int32_t x = 0; x < w; ++x) ++counts[row[x]];
      }
    }
    std::vector<std::pair<uint32_t, int64_t>> colours;
    for (int32_t v = 0; v < 256; ++v) {
      if (counts[static_cast<size_t>(v)] == 0) continue;
      const uint8_t g = static_cast<uint8_t>(v);
      const TRGB c = format == bl8p   ? b.GetPalette(v)
                     : format == bl1g ? (v != 0 ? TRGB{255, 255, 255} : TRGB{})
                                      : TRGB{g, g, g};
      colours.emplace_back(pack(c), counts[static_cast<size_t>(v)]);
    }
    std::sort(colours.begin(), colours.end());
    for (size_t i = 0; i < colours.size();) {
      int64_t count = 0;
      const uint32_t value = colours[i].first;
      for (; i < colours.size() && colours[i].first == value; ++i) count += colours[i].second;
      consider(value, count);
    }
  } else {
    // Every pixel as a 24-bit value. Small images sort their values; large
    // ones count in one table of every colour, whose size does not grow
    // with the image.
    auto rowValues = [&](int32_t y, auto&& Take) {
      if (format == bl24RGB) {
        const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
        for (int64_t x = 0; x < w; ++x) Take(pack(TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]}));
      } else {
        for (int32_t x = 0; x < w; ++x) Take(pack(b.GetPixels(x, y)));
      }
    };
    constexpr int64_t kSortLimit = int64_t{1} << 22;
    if (pixels <= kSortLimit) {
      std::vector<uint32_t> values;
      values.reserve(static_cast<size_t>(pixels));
      for (int32_t y = 0; y < h; ++y) rowValues(y, [&](uint32_t v) { values.push_back(v); });
      std::sort(values.begin(), values.end());
      for (size_t i = 0; i < values.size();) {
        const size_t first = i;
        while (i < values.size() && values[i] == values[first]) ++i;
        consider(values[first], static_cast<int64_t>(i - first));
      }
    } else {
      std::vector<uint32_t> table(size_t{1} << 24, 0);
      for (int32_t y = 0; y < h; ++y)
        rowValues(y, [&](uint32_t v) {
          // A count that would wrap stays at its top; at 2^32 pixels of one
          // colour the order of the rest no longer matters.
          if (table[v] != UINT32_MAX) ++table[v];
        });
      for (uint32_t v = 0; v < table.size(); ++v) consider(v, table[v]);
    }
  }
  Color = TRGB{static_cast<uint8_t>(best), static_cast<uint8_t>(best >> 8), static_cast<uint8_t>(best >> 16)};
  return static_cast<double>(bestCount) * 100.0 / static_cast<double>(pixels);
}

}  // namespace bl
