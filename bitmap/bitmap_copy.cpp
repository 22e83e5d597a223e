#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "bitmap/resample.h"
#include "bitmap/resample_internal.h"
#include "foundation/blend_modes.h"
#include "foundation/geometry.h"
#include "foundation/system_info.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// The rectangle of a copy or merge after clipping against both bitmaps.
struct TCopyArea {
  int32_t SrcX = 0, SrcY = 0, DstX = 0, DstY = 0, Width = 0, Height = 0;
};

// One axis: a corner left of 0 on either side moves the other side's corner
// right by the same amount, then the length is cut to what both sides hold.
// False when nothing remains.
bool ClipAxis(int64_t Src, int64_t Dst, int64_t Length, int64_t SrcSize, int64_t DstSize, int32_t& OutSrc,
              int32_t& OutDst, int32_t& OutLength) {
  if (Dst < 0) {
    Src -= Dst;
    Length += Dst;
    Dst = 0;
  }
  if (Src < 0) {
    Dst -= Src;
    Length += Src;
    Src = 0;
  }
  Length = std::min({Length, SrcSize - Src, DstSize - Dst});
  if (Length < 1) return false;
  OutSrc = static_cast<int32_t>(Src);
  OutDst = static_cast<int32_t>(Dst);
  OutLength = static_cast<int32_t>(Length);
  return true;
}

bool ClipArea(int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY, int32_t RectWidth, int32_t RectHeight,
              int32_t SrcWidth, int32_t SrcHeight, int32_t DstWidth, int32_t DstHeight, TCopyArea& Area) {
  if (RectWidth < 1 || RectHeight < 1) return false;
  return ClipAxis(SrcX, DstX, RectWidth, SrcWidth, DstWidth, Area.SrcX, Area.DstX, Area.Width) &&
         ClipAxis(SrcY, DstY, RectHeight, SrcHeight, DstHeight, Area.SrcY, Area.DstY, Area.Height);
}

// The run of row Row of the ellipse inscribed in Width x Height: its first
// column and length. An odd width keeps its middle column, so the run is
// centred on the rectangle.
void EllipseRun(int32_t Width, int32_t Height, int32_t Row, int32_t& Start, int32_t& Length) {
  const int32_t half = EllipseHalfWidthAtRow(Width / 2, Height, Row);
  Length = std::clamp(2 * half + Width % 2, 0, Width);
  Start = (Width - Length) / 2;
}

uint8_t ClampByte(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Source rows while the destination may be the same bitmap: a copy of the
// row then, since the target row may overlap it (and a file row would be
// unmapped by the next GetScanline).
class TSourceRow {
public:
  TSourceRow(TBLBitmap& Source, bool Shared) : fSource(Source), fShared(Shared) {}
  const uint8_t* Get(int32_t Row, int32_t Col, int32_t Count, int32_t Bytes) {
    const auto* p = static_cast<const uint8_t*>(fSource.GetSegment(Row, Col, Count));
    if (!fShared || p == nullptr) return p;
    fBuffer.assign(p, p + static_cast<int64_t>(Count) * Bytes);
    return fBuffer.data();
  }
  // Whole rows, for bit copies.
  const uint8_t* Whole(int32_t Row) {
    const auto* p = static_cast<const uint8_t*>(fSource.GetScanline(Row));
    if (!fShared || p == nullptr) return p;
    fBuffer.assign(p, p + fSource.RowLen());
    return fBuffer.data();
  }

private:
  TBLBitmap& fSource;
  bool fShared;
  std::vector<uint8_t> fBuffer;
};

// The constants of one MergeWithAlpha call.
struct TAlphaBlend {
  // a_src for every source alpha value: min(alpha, Transparency) / 255 x
  // Opacity.
  double SourceWeight[256];
  // a_dst for every target alpha value.
  double TargetWeight[256];
  // nullptr for bllNormal, where c is the source colour.
  TBLBlendProc Proc = nullptr;
};

// The rounding of the blend, halves to even (|v| < 2^51): adding and taking
// away 1.5 x 2^52 leaves the nearest integer in the default rounding mode.
inline double RoundHalfEven(double v) {
  constexpr double kMagic = 6755399441055744.0;
  return (v + kMagic) - kMagic;
}

// Rnd((c x as + t x f) / g), limited to 0..255. The weights ws = as / g and
// wd = f / g come from one division per pixel instead of three; they are
// a few ulps off the formula's quotient, which changes the rounded result
// only next to a half, so there the formula itself decides.
inline uint8_t BlendChannel(int32_t c, int32_t t, double as, double f, double g, double ws, double wd) {
  const double v = c * ws + t * wd;
  double r = RoundHalfEven(v);
  if (std::fabs(std::fabs(v - r) - 0.5) < 1e-6) r = RoundHalfEven((c * as + t * f) / g);
  return static_cast<uint8_t>(r <= 0 ? 0 : (r >= 255 ? 255 : r));
}

// One row of the blend: Count pixels of SrcStep and DstStep bytes (B, G, R
// first), alphas every SrcAlphaStep and DstAlphaStep bytes (no source
// alpha: 255). Answers whether a target alpha below 255 was written.
bool BlendRow(const TAlphaBlend& B, const uint8_t* S, int32_t SrcStep, const uint8_t* SA, int32_t SrcAlphaStep,
              uint8_t* D, int32_t DstStep, uint8_t* DA, int32_t DstAlphaStep, int32_t Count, int32_t Parity) {
  bool low = false;
  for (int32_t x = 0; x < Count; ++x, S += SrcStep, D += DstStep, DA += DstAlphaStep) {
    const double as = B.SourceWeight[SA != nullptr ? SA[int64_t{x} * SrcAlphaStep] : 255];
    const uint8_t da = *DA;
    TRGB c{S[0], S[1], S[2]};
    if (B.Proc != nullptr) {
      const TRGB s = c;
      c = TRGB{D[0], D[1], D[2]};
      B.Proc(s, c, Parity);
    }
    // Exact shortcuts of the formula: with as = 0 the target stays (t x
    // f / f rounds to t), with f = 0 it becomes c.
    if (as == 0 && da != 0) {
      low = low || da < 255;
      continue;
    }
    const double f = (1 - as) * B.TargetWeight[da];
    const double g = as + f;
    if (g == 0 || f == 0) {
      D[0] = c.b;
      D[1] = c.g;
      D[2] = c.r;
    } else {
      const double inv = 1 / g;
      const double ws = as * inv, wd = f * inv;
      D[0] = BlendChannel(c.b, D[0], as, f, g, ws, wd);
      D[1] = BlendChannel(c.g, D[1], as, f, g, ws, wd);
      D[2] = BlendChannel(c.r, D[2], as, f, g, ws, wd);
    }
    const double a = RoundHalfEven(g * 255);
    const uint8_t alpha = static_cast<uint8_t>(a <= 0 ? 0 : (a >= 255 ? 255 : a));
    *DA = alpha;
    low = low || alpha < 255;
  }
  return low;
}

}  // namespace

void TBLBitmap::CopyRectTo(TBLBitmap* Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY,
                           int32_t RectWidth, int32_t RectHeight, bool CopyAlpha) {
  CopyToEx(Dest, SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, CopyAlpha, blmmReplaceWithSrc, false);
}

void TBLBitmap::CopyToEx(TBLBitmap* Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY,
                         int32_t RectWidth, int32_t RectHeight, bool CopyAlpha, TBLMergeMethod AlphaMerge,
                         bool EllipticalCopy) {
  if (Dest == nullptr || RectWidth < 1 || RectHeight < 1) return;

  // An alpha channel has no alpha channel of its own to receive one.
  TBLBitmap* sourceAlpha = AlphaChannelOpt();
  if (CopyAlpha && sourceAlpha != nullptr && !Dest->IsAlpha()) {
    // Recreated each time: a cached copy would not see later edits.
    TBLBitmap* alpha = sourceAlpha->GetAtSize(Width(), Height(), bl8g, true, false);
    const bool destWasFull = Dest->AlphaChannelOpt() == nullptr || Dest->AlphaChannelOpt()->Full();
    TBLBitmap* destAlpha = Dest->AlphaChannel();
    if (AlphaMerge == blmmReplaceWithSrc)
      alpha->CopyToEx(destAlpha, SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, false, blmmReplaceWithSrc,
                      EllipticalCopy);
    else
      alpha->MergeRectTo(destAlpha, SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, AlphaMerge, 1, EllipticalCopy);
    destAlpha->SetFull(destWasFull && sourceAlpha->Full());
  }

  TCopyArea a;
  if (!ClipArea(SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, Width(), Height(), Dest->Width(), Dest->Height(), a))
    return;

  const TBLPixelFormat sf = PixelFormat(), df = Dest->PixelFormat();
  const bool shared = Dest == this;
  // Within one bitmap, rows are taken in the order that reads each source
  // row before it is overwritten.
  const bool upward = shared && a.DstY > a.SrcY;
  auto rowAt = [&](int32_t k) { return upward ? a.Height - 1 - k : k; };
  bool copied = true;

  if (OnRenderVirtualPixel() && df == bl24RGB) {
    for (int32_t k = 0; k < a.Height; ++k) {
      const int32_t i = rowAt(k);
      auto* d = static_cast<TRGB*>(Dest->GetScanline(a.DstY + i));
      if (d == nullptr) continue;
      for (int32_t x = 0; x < a.Width; ++x) OnRenderVirtualPixel()(this, a.SrcX + x, a.SrcY + i, d + a.DstX + x);
    }
  } else if (sf == bl1g && df == bl1g) {
    TSourceRow source(*this, shared);
    for (int32_t k = 0; k < a.Height; ++k) {
      const int32_t i = rowAt(k);
      const uint8_t* s = source.Whole(a.SrcY + i);
      auto* d = static_cast<uint8_t*>(Dest->GetScanline(a.DstY + i));
      if (s == nullptr || d == nullptr) continue;
      int32_t start = 0, length = a.Width;
      if (EllipticalCopy) EllipseRun(a.Width, a.Height, i, start, length);
      CopyBitRange(d, s, a.DstX + start, RowLen(), length, a.SrcX + start);
    }
  } else if (sf == bl1g && df == bl24RGB) {
    TSourceRow source(*this, false);
    for (int32_t k = 0; k < a.Height; ++k) {
      const int32_t i = rowAt(k);
      const uint8_t* s = source.Whole(a.SrcY + i);
      auto* d = static_cast<uint8_t*>(Dest->GetScanline(a.DstY + i));
      if (s == nullptr || d == nullptr) continue;
      d += int64_t{a.DstX} * 3;
      for (int32_t x = 0; x < a.Width; ++x) {
        const int32_t bit = a.SrcX + x;
        const uint8_t v = (s[bit >> 3] & (0x80 >> (bit & 7))) ? 255 : 0;
        d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = v;
      }
    }
  } else if (sf == df && sf != blNull && BitCount() >= 8) {
    const int32_t bytes = BitCount() / 8;
    TSourceRow source(*this, shared);
    for (int32_t k = 0; k < a.Height; ++k) {
      const int32_t i = rowAt(k);
      int32_t start = 0, length = a.Width;
      if (EllipticalCopy) EllipseRun(a.Width, a.Height, i, start, length);
      if (length < 1) continue;
      const uint8_t* s = source.Get(a.SrcY + i, a.SrcX + start, length, bytes);
      auto* d = static_cast<uint8_t*>(Dest->GetScanline(a.DstY + i));
      if (s == nullptr || d == nullptr) continue;
      std::memmove(d + int64_t{a.DstX + start} * bytes, s, static_cast<size_t>(int64_t{length} * bytes));
    }
    if (sf == bl8p && !shared &&
        ((!EllipticalCopy && a.DstX == 0 && a.DstY == 0 && a.Width == Dest->Width() && a.Height == Dest->Height()) ||
         Dest->IsPaletteNull()))
      CopyPaletteTo(Dest);
  } else {
    copied = false;
  }
  UnmapAllRows();
  Dest->UnmapAllRows();
  // A channel that took values from one not known to be all 255 is not
  // known to be either.
  if (copied && Dest->IsAlpha() && !Full()) Dest->SetFull(false);
  Dest->Changed();
}

void TBLBitmap::MergeRectTo(TBLBitmap* Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY,
                            int32_t RectWidth, int32_t RectHeight, TBLMergeMethod MergeMethod, double MergePercent,
                            bool EllipticalMerge) {
  if (Dest == nullptr) return;
  if (PixelFormat() != bl8g || Dest->PixelFormat() != bl8g) {
    // An alpha channel has no channel of its own to take the values.
    if (!Dest->IsAlpha())
      CopyToEx(Dest->AlphaChannel(), SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, false, blmmReplaceWithSrc,
               false);
    return;
  }
  TCopyArea a;
  if (!ClipArea(SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, Width(), Height(), Dest->Width(), Dest->Height(),
                a))
    return;

  // Every result of the scaled methods depends on s alone: one table.
  uint8_t scaled[256];
  for (int32_t s = 0; s < 256; ++s) {
    const int64_t v = vcl::Round(MergePercent * s);
    scaled[s] = ClampByte(v);
  }
  const bool shared = Dest == this;
  const bool upward = shared && a.DstY > a.SrcY;
  const TRect ellipse{0, 0, a.Width - 1, a.Height - 1};
  TSourceRow source(*this, shared);
  bool low = false;
  for (int32_t k = 0; k < a.Height; ++k) {
    const int32_t i = upward ? a.Height - 1 - k : k;
    const uint8_t* s = source.Get(a.SrcY + i, a.SrcX, a.Width, 1);
    auto* d = static_cast<uint8_t*>(Dest->GetScanline(a.DstY + i));
    if (s == nullptr || d == nullptr) continue;
    d += a.DstX;
    for (int32_t x = 0; x < a.Width; ++x) {
      if (EllipticalMerge && !PointInEllipse(x, i, ellipse)) continue;
      const int32_t sv = s[x], dv = d[x];
      int32_t v = dv;
      switch (MergeMethod) {
        case blmmMax: v = std::max(sv, dv); break;
        case blmmMin: v = std::min(sv, dv); break;
        case blmmAdd: v = std::min(255, dv + scaled[sv]); break;
        case blmmSubtract: v = std::max(0, dv - scaled[sv]); break;
        case blmmReplaceWithSrc:
          if (sv != 0) v = scaled[sv];
          break;
      }
      d[x] = static_cast<uint8_t>(v);
      low = low || v < 255;
    }
  }
  UnmapAllRows();
  Dest->UnmapAllRows();
  if (low) Dest->SetFull(false);
  Dest->Changed();
}

void TBLBitmap::MergeAlphaRectTo(TBLBitmap* Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY,
                                 int32_t RectWidth, int32_t RectHeight, TBLMergeMethod MergeMethod,
                                 double MergePercent) {
  if (Dest == nullptr || IsAlpha() || Dest->IsAlpha()) return;
  AlphaChannel()->MergeRectTo(Dest->AlphaChannel(), SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, MergeMethod,
                              MergePercent, false);
  Dest->Changed();
}

void TBLBitmap::MergeWithAlpha(TBLBitmap* Bitmap, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                               int32_t Transparency, TResampleFilter ResampleFilter, TBLRenderOperation Operation,
                               bool Resample, int32_t SrcX, int32_t SrcY, double Opacity) {
  if (Bitmap == nullptr) return;
  if (Bitmap->PixelFormat() != bl24RGB && Bitmap->PixelFormat() != bl32RGB)
    throw EBLException("Unsupported pixel format");
  if (IsAlpha() || (PixelFormat() != bl24RGB && PixelFormat() != bl32RGB) || IsEmpty()) return;
  if (DstWidth == -1) DstWidth = Bitmap->Width();
  if (DstHeight == -1) DstHeight = Bitmap->Height();

  // The source is read from a copy when it has to be resampled, and when it
  // is this bitmap (its rows would change under the blend).
  std::unique_ptr<TBLBitmap> work;
  TBLBitmap* src = Bitmap;
  const bool resized =
      Resample && DstWidth > 0 && DstHeight > 0 && (DstWidth != Bitmap->Width() || DstHeight != Bitmap->Height());
  if (resized || Bitmap == this) {
    work = std::make_unique<TBLBitmap>();
    if (!CopyBitmapImage(*Bitmap, *work, true)) throw vcl::EOutOfMemory("Out of memory");
    if (resized) {
      // The resampler carries an alpha channel, not fourth bytes.
      if (work->PixelFormat() == bl32RGB) work->SynchronizeRGBA(true, true);
      ResampleBitmapInPlace(work.get(), ResampleFilter, DstWidth, DstHeight, nullptr, nullptr);
    }
    src = work.get();
  }

  TCopyArea a;
  if (!ClipArea(SrcX, SrcY, DstX, DstY, DstWidth, DstHeight, src->Width(), src->Height(), Width(), Height(), a))
    return;

  // Source alpha: the fourth bytes of bl32RGB, else the channel at the
  // image's size (none: opaque).
  const bool srcFourth = src->PixelFormat() == bl32RGB;
  TBLBitmap* srcAlpha = srcFourth ? nullptr : src->AlphaChannelOpt();
  if (srcAlpha != nullptr) srcAlpha = srcAlpha->GetAtSize(src->Width(), src->Height(), bl8g, true, false);
  // Target alpha: the fourth bytes with iaRGBA, else the channel (created,
  // and brought to the image's size).
  const bool dstFourth = PixelFormat() == bl32RGB && AlphaLocation() == iaRGBA;
  TBLBitmap* dstAlpha = nullptr;
  if (!dstFourth) {
    dstAlpha = AlphaChannel();
    if (dstAlpha->Width() != Width() || dstAlpha->Height() != Height() || dstAlpha->PixelFormat() != bl8g) {
      SyncAlphaChannel(false, false);
      dstAlpha = AlphaChannel();
    }
  }

  TAlphaBlend blend;
  // Out-of-range arguments would make weights beyond 0..1 (and NaN).
  const double opacity = std::isnan(Opacity) ? 0 : std::clamp(Opacity, 0.0, 1.0);
  const int32_t cap = std::clamp(Transparency, 0, 255);
  for (int32_t v = 0; v < 256; ++v) {
    blend.SourceWeight[v] = static_cast<double>(std::min(v, cap)) / 255 * opacity;
    blend.TargetWeight[v] = static_cast<double>(v) / 255;
  }
  if (Operation != bllNormal) blend.Proc = BlendProc(Operation);

  const int32_t srcStep = srcFourth ? 4 : 3, dstStep = PixelFormat() == bl32RGB ? 4 : 3;
  const bool sharable = resample::RowsSharable(src) && resample::RowsSharable(this) &&
                        (srcAlpha == nullptr || resample::RowsSharable(srcAlpha)) &&
                        (dstAlpha == nullptr || resample::RowsSharable(dstAlpha));
  const int32_t threads = sharable ? ImageProcThreadCount(a.Width, a.Height) : 1;
  std::atomic<bool> low{false};
  resample::RunRowBands(threads, a.Height, [&](int32_t First, int32_t Count, int32_t) {
    bool bandLow = false;
    for (int32_t i = First; i < First + Count; ++i) {
      const auto* s = static_cast<const uint8_t*>(src->GetScanline(a.SrcY + i));
      auto* d = static_cast<uint8_t*>(GetScanline(a.DstY + i));
      if (s == nullptr || d == nullptr) continue;
      s += int64_t{a.SrcX} * srcStep;
      d += int64_t{a.DstX} * dstStep;
      const uint8_t* sa = nullptr;
      if (srcFourth) {
        sa = s + 3;
      } else if (srcAlpha != nullptr) {
        sa = static_cast<const uint8_t*>(srcAlpha->GetScanline(a.SrcY + i));
        if (sa != nullptr) sa += a.SrcX;
      }
      uint8_t* da = d + 3;
      if (dstAlpha != nullptr) {
        da = static_cast<uint8_t*>(dstAlpha->GetScanline(a.DstY + i));
        if (da == nullptr) continue;
        da += a.DstX;
      }
      bandLow = BlendRow(blend, s, srcStep, sa, srcFourth ? 4 : 1, d, dstStep, da, dstAlpha != nullptr ? 1 : 4,
                         a.Width, a.DstY + i) ||
                bandLow;
    }
    if (bandLow) low = true;
  });
  src->UnmapAllRows();
  if (srcAlpha != nullptr) srcAlpha->UnmapAllRows();
  UnmapAllRows();
  if (dstAlpha != nullptr) {
    dstAlpha->UnmapAllRows();
    if (low) dstAlpha->SetFull(false);
  }
  Changed();
}

bool TBLBitmap::IsSize(int32_t aWidth, int32_t aHeight, TBLPixelFormat aPixelFormat) const {
  return Width() == aWidth && Height() == aHeight && (aPixelFormat == blNull || PixelFormat() == aPixelFormat);
}

TBLBitmap* TBLBitmap::GetAtSize(int32_t aWidth, int32_t aHeight, TBLPixelFormat aPixelFormat, bool Recreate,
                                bool ApplyFilter) {
  if (IsSize(aWidth, aHeight, aPixelFormat)) return this;
  const TBLPixelFormat format = aPixelFormat == blNull ? PixelFormat() : aPixelFormat;
  if (!Recreate && fCachedAtSize != nullptr && fCachedAtSize->IsSize(aWidth, aHeight, format))
    return fCachedAtSize.get();
  fCachedAtSize.reset();
  auto copy = std::make_unique<TBLBitmap>();
  if (!CopyBitmapImage(*this, *copy, true)) throw vcl::EOutOfMemory("Out of memory");
  if (copy->PixelFormat() != format) copy->SetPixelFormat(format);
  if (aWidth < 1 || aHeight < 1) {
    // No pixels at such a size; an empty copy rather than one of the old.
    copy->FreeImage(true);
    copy->Clear();
  } else {
    const TResampleFilter filter = !ApplyFilter ? rfNone : (format == bl8g ? rfBicubic : rfFastLinear);
    ResampleBitmapInPlace(copy.get(), filter, aWidth, aHeight, nullptr, nullptr);
  }
  fCachedAtSize = std::move(copy);
  return fCachedAtSize.get();
}

}  // namespace bl
