/*
 * Renders source rows into the rectangle X1..X2, Y1..Y2 of a 24-bit destination, taking source
 * columns and rows from the XLUT and YLUT tables. SelectRenderKernel picks an entry point by pixel
 * format and blending; most of them build a TEffects and hand RunKernel a small functor that turns
 * one source pixel into a TRGB. RunKernel then applies the render operation, the alpha weight and
 * the colour map, in that order. CMYK and virtual bitmaps have loops of their own, and unscaled,
 * unadjusted 24-bit data is copied row by row.
 */
#include "bitmap/render_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/cmyk_conversion.h"
#include "bitmap/conversion_rows.h"
#include "bitmap/icc.h"
#include "bitmap/virtual_bitmaps.h"
#include "foundation/blend_modes.h"
#include "foundation/color_spaces.h"
#include "foundation/colors.h"
#include "foundation/settings.h"

namespace bl {

namespace {

// Which adjustments a kernel's pixel format takes.
struct TSupport {
  // The fields are filled by position in the constants further down, so their order matters.
  bool Adjust = false;  // channel offsets and contrast
  bool Levels = false;
  bool RenderOp = false;
  bool Mask = false;
  bool Map = false;
};

// The adjustments of one call, prepared once.
struct TEffects {
  // Anything beyond the plain conversion.
  bool Active = false;
  // Set when channel offsets or contrast apply; Lut then carries both in one lookup.
  bool Adjust = false;
  int32_t Offset[3] = {0, 0, 0};  // R, G, B
  int64_t Contrast16 = 65536;     // 16.16
  double ContrastReal = 1;
  bool Levels = false;
  // Window edges in the units of the source samples: 0..255 for bl8g, 0..65535 for bl16g, raw
  // float values for bl32f.
  double Black = 0, White = 0;
  // Offsets, contrast and levels of 8-bit channels, one table per channel (R, G, B).
  uint8_t Lut[3][256];
  // Proc is filled in only when this is set, so test this before calling Proc.
  bool RenderOp = false;
  TBLBlendProc Proc = nullptr;
  TBLMask* Mask = nullptr;
  // Borrowed from the source's colour map, which must not be resized while the render runs.
  const TRGB* Map = nullptr;
  int32_t MapLength = 0;
  convrows::TGrayCoefs Coefs;
};

// The level of v in the window Black..White: 0 at or below its lower
// edge, 255 above its upper edge, linear between.
uint8_t Level(double v, double Black, double White) {
  // With Black 100 and White 200, 100 gives 0, 150 gives floor(128.0) = 128 and 200 gives 255. If
  // White lies below Black, the first test works out as v <= Black, so the window becomes a step:
  // 0 up to Black, 255 above it. An empty window steps the same way and never reaches the
  // division.
  const double d = White - Black;
  const double m = (White + Black) / 2;
  if (v <= m - d / 2) return 0;
  if (v > m + d / 2) return 255;
  const double l = std::floor(((v - m) / d + 0.5) * 255 + 0.5);
  return static_cast<uint8_t>(std::clamp(l, 0.0, 255.0));
}

// Works out what this call has to do from three things: what the format supports, what the source
// has set and which operation was asked for. The 8-bit work is folded into Lut, so a pixel costs
// three lookups however many adjustments are on.
TEffects MakeEffects(TBLBitmap& Source, const TBLRenderKernelArgs& Args, const TSupport& Support) {
  TEffects fx;
  const bool offsets = Support.Adjust && Source.EnableChannelOffset();
  const bool contrast = Support.Adjust && Source.Contrast() != 0;
  // Equal black and white values mean that levels are off.
  fx.Levels = Support.Levels && Source.WhiteValue() - Source.BlackValue() != 0;
  fx.RenderOp = Support.RenderOp && Args.RenderOperation != bllNormal;
  if (Support.Map && !Source.ColorMap().empty()) {
    fx.Map = Source.ColorMap().data();
    fx.MapLength = static_cast<int32_t>(Source.ColorMap().size());
    fx.Coefs = convrows::ReadGrayCoefs();
  }
  // With only one of the two set, the other stays neutral: offsets of 0, or a contrast of 0, which
  // gives a gain of 1.
  fx.Adjust = offsets || contrast;
  fx.Active = fx.Adjust || fx.Levels || fx.RenderOp || fx.Map != nullptr;
  // Lut is still unfilled on this return, so converters must check Active, Adjust or Levels before
  // they read it.
  if (!fx.Active) return fx;
  // An empty mask leaves fx.Mask null, which Inside takes as the whole image.
  if (Support.Mask && !AdjustmentsMaskEmpty(Source.GetAdjustmentsMask()))
    fx.Mask = Source.GetAdjustmentsMask();
  if (offsets) {
    fx.Offset[0] = Source.GetChannelOffset(blcRed);
    fx.Offset[1] = Source.GetChannelOffset(blcGreen);
    fx.Offset[2] = Source.GetChannelOffset(blcBlue);
  }
  const int32_t c = Source.Contrast();
  // Contrast 10 gives a gain of 2 and -25 a gain of 0.5. At -100 the gain is 0, and below that it
  // turns negative and inverts the channel.
  fx.ContrastReal = c < 0 ? 1 - std::sqrt(-static_cast<double>(c)) / 10 : static_cast<double>(c) / 10 + 1;
  fx.Contrast16 = static_cast<int64_t>(std::trunc(fx.ContrastReal * 65536));
  fx.Black = Source.BlackValue();
  fx.White = Source.WhiteValue();
  for (int ch = 0; ch < 3; ++ch) {
    for (int v = 0; v < 256; ++v) {
      int32_t x = v;
      if (fx.Adjust) {
        // Any Integer may come as contrast or offset (stored forms carry
        // them as they are): a product past 2^50 is far outside the byte
        // range, and only its sign is needed.
        const int64_t d = int64_t{v} + fx.Offset[ch] - 128;
        // Contrast pivots on mid grey 128. With a gain of 2 and no offset, v = 100 gives 131072 *
        // -28 / 65536 + 128 = 72.
        int64_t t;
        if (std::fabs(static_cast<double>(fx.Contrast16) * static_cast<double>(d)) > 0x1p50)
          t = (fx.Contrast16 < 0) != (d < 0) ? 0 : 255;
        else
          t = fx.Contrast16 * d / 65536 + 128;
        x = t < 0 ? 0 : (t > 255 ? 255 : static_cast<int32_t>(t));
      }
      // Levels see the value after offset and contrast, already cut to 0..255. If only the colour
      // map or the render operation is active, the table ends up as the identity.
      if (fx.Levels) x = Level(x, fx.Black, fx.White);
      fx.Lut[ch][v] = static_cast<uint8_t>(x);
    }
  }
  if (fx.RenderOp) fx.Proc = BlendProc(Args.RenderOperation);
  return fx;
}

bool Inside(const TEffects& fx, int32_t sx, int32_t sy) {
  return fx.Mask == nullptr || AdjustmentsMaskInside(fx.Mask, sx, sy);
}

void ApplyLut(const TEffects& fx, TRGB& p) {
  p.r = fx.Lut[0][p.r];
  p.g = fx.Lut[1][p.g];
  p.b = fx.Lut[2][p.b];
}

// Replaces the pixel by the map entry for its grey value. The coefficients are percentages, hence
// the division by 100.
void ApplyMap(const TEffects& fx, TRGB& d) {
  int32_t grey = (fx.Coefs.R * d.r + fx.Coefs.G * d.g + fx.Coefs.B * d.b) / 100;
  // Coefficients adding up to more than 100 must not index past the map.
  grey = std::clamp(grey, 0, 255);
  // A map of another length is stretched over the grey range: with 16 entries, grey 128 takes
  // entry 8 and grey 255 entry 15.
  const int32_t index =
      fx.MapLength == 256 ? grey : std::min(static_cast<int32_t>(grey / 256.0 * fx.MapLength), fx.MapLength - 1);
  d = fx.Map[index];
}

// Destination rows. Memory and run-time bitmap rows stay where they are;
// a file row is valid only until the next one is mapped, so the previous
// row is kept in a buffer for the repeated-row copy.
class TDestRows {
public:
  // Keep: whether rows may be repeated (otherwise nothing is kept).
  TDestRows(TBLBitmap& Dest, bool Keep) : fDest(Dest), fStable(Dest.Location() != blFile), fKeep(Keep) {}
  // For a file bitmap, asking for another row ends the use of the pointer returned before.
  TRGB* Row(int32_t y) { return static_cast<TRGB*>(fDest.GetScanline(y)); }
  // Copies the previous row (whole) into Row; false when there is none.
  bool CopyPrevious(uint8_t* Row) {
    if (!fHavePrevious || Row == nullptr) return false;
    // The full row length is copied, including columns outside X1..X2, so the caller must know
    // that those match in both rows.
    const size_t length = static_cast<size_t>(fDest.RowLen());
    if (fStable)
      std::memcpy(Row, fPrevious, length);
    else
      std::memcpy(Row, fBuffer.data(), length);
    return true;
  }
  // Call this after a row is finished, because a file row has to be saved before the next one is
  // mapped. Null marks a skipped row, so nothing is repeated from it.
  void Done(uint8_t* Row) {
    if (!fKeep) return;
    if (Row == nullptr) {
      fHavePrevious = false;
      return;
    }
    fHavePrevious = true;
    if (fStable) {
      fPrevious = Row;
    } else {
      // assign reuses the buffer's storage, so saving rows of equal length allocates only once.
      fBuffer.assign(Row, Row + fDest.RowLen());
    }
  }

private:
  TBLBitmap& fDest;
  bool fStable;
  bool fKeep;
  bool fHavePrevious = false;
  uint8_t* fPrevious = nullptr;
  std::vector<uint8_t> fBuffer;
};

// Where a blending kernel finds a pixel's alpha: the alpha channel (read
// at the bitmap's size), the fourth byte of bl32RGB, or the transparency
// row.
struct TAlphaSource {
  TBLBitmap* Channel = nullptr;
  bool FourthByte = false;
  int32_t SourceWidth = 0, SourceHeight = 0;
  const uint8_t* Row = nullptr;
  std::vector<int32_t> Columns;  // alpha column per destination column

  // Chooses the source once per call. If it leaves both Channel and FourthByte unset, the kernels
  // fall back to the transparency row, and without one to an alpha of 255.
  void Prepare(TBLBitmap& Source, const TBLRenderKernelArgs& A) {
    if (!A.UseAlpha) return;
    if (Source.PixelFormat() == bl32RGB && Source.AlphaLocation() == iaRGBA) {
      FourthByte = true;
      return;
    }
    Channel = Source.AlphaChannelOpt();
    // An empty channel has no valid index to clamp to, so it is treated as absent.
    if (Channel == nullptr || Channel->Width() <= 0 || Channel->Height() <= 0) {
      Channel = nullptr;
      return;
    }
    SourceWidth = Source.Width();
    SourceHeight = Source.Height();
    // X2 must not be below X1 - 1: a negative count would turn into a huge size in the resize.
    const int32_t n = A.X2 - A.X1 + 1;
    Columns.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) Columns[static_cast<size_t>(i)] = At(A.XLUT[i], SourceWidth, Channel->Width());
  }
  // Scales a source index to the alpha channel's size. Index 99 of 100 becomes 49 in a channel of
  // 50 and 198 in one of 200. The 64-bit product keeps large bitmaps from overflowing.
  static int32_t At(int32_t v, int32_t Size, int32_t ChannelSize) {
    if (Size == ChannelSize) return v;
    return std::clamp(static_cast<int32_t>(int64_t{v} * ChannelSize / std::max(Size, 1)), 0, ChannelSize - 1);
  }
  // Must run for each source row before Row is read. Row is null when there is no channel or its
  // scanline is unavailable, and the fallback then applies to that row.
  void Start(int32_t sy) {
    Row = Channel != nullptr
              ? static_cast<const uint8_t*>(Channel->GetScanline(At(sy, SourceHeight, Channel->Height())))
              : nullptr;
  }
};

// Weight E = Trunc(Opacity * min(Transparency, a)) for every a.
struct TWeights {
  // Weights count in 256ths, as Mix shifts by 8. With Opacity 1 and Transparency 128, an alpha of
  // 200 gives 128 and an alpha of 50 gives 50.
  int32_t E[256];
  explicit TWeights(const TBLRenderKernelArgs& A) {
    for (int a = 0; a < 256; ++a)
      E[a] = static_cast<int32_t>(std::trunc(A.Opacity * std::min(A.Transparency, a)));
  }
};

// Moves d towards t by E/256: d = 100, t = 200, E = 128 gives 150. At E = 255 the rounding shows:
// 100 towards 200 stops at 199, while 200 towards 100 reaches 100.
inline uint8_t Mix(uint8_t d, uint8_t t, int32_t E) {
  // Rounds toward minus infinity, as an arithmetic shift does.
  return static_cast<uint8_t>(d + ((E * (t - d)) >> 8));
}

// The loop every format but CMYK and virtual shares. Convert(row, sx, sy,
// pixel) turns a source pixel into 24-bit with the format's own
// adjustments and answers whether the pixel lies inside the adjustments
// mask (so that the render operation applies to it).
template <class Convert>
void RunKernel(TBLBitmap& Source, const TBLRenderKernelArgs& A, const TEffects& fx, bool Blending, bool RepeatRows,
               Convert&& convert) {
  TBLBitmap& dest = *A.Dest;
  // Rows are repeated only over a solid background, because the copy replaces the whole
  // destination row, including what a blend or render operation would have read from it.
  TDestRows rows(dest, RepeatRows && A.SolidBackground);
  TAlphaSource alpha;
  if (Blending) alpha.Prepare(Source, A);
  const TWeights weights(A);
  const int32_t n = A.X2 - A.X1 + 1;
  int32_t previous = -1;
  for (int32_t y = A.Y1; y <= A.Y2; ++y) {
    const int32_t sy = A.YLUT[y - A.Y1];
    // When enlarging, neighbouring rows share a source row: for YLUT 5, 5, 6, 6 the second and
    // fourth rows are copies. If there is no previous row to copy, the row is converted as usual.
    if (RepeatRows && A.SolidBackground && sy == previous) {
      auto* row = reinterpret_cast<uint8_t*>(rows.Row(y));
      if (rows.CopyPrevious(row)) {
        rows.Done(row);
        continue;
      }
    }
    previous = sy;
    const auto* src = static_cast<const uint8_t*>(Source.GetScanline(sy));
    if (Blending) alpha.Start(sy);
    TRGB* drow = rows.Row(y);
    // The destination row keeps its content. Clearing the kept row makes a following row with the
    // same sy try again instead of copying stale pixels.
    if (src == nullptr || drow == nullptr) {
      rows.Done(nullptr);
      continue;
    }
    TRGB* d = drow + A.X1;
    for (int32_t i = 0; i < n; ++i, ++d) {
      const int32_t sx = A.XLUT[i];
      // Stays unused without blending, where the result is stored directly.
      int32_t E = 256;
      if (Blending) {
        int32_t a;
        if (alpha.FourthByte)
          a = src[int64_t{sx} * 4 + 3];
        else if (alpha.Row != nullptr)
          a = alpha.Row[alpha.Columns[static_cast<size_t>(i)]];
        else if (A.TransparencyRow != nullptr)
          a = A.TransparencyRow[sx];
        else
          a = 255;
        E = weights.E[a];
        // A fully transparent pixel skips the conversion, but the colour map still applies to the
        // destination pixel, so the whole run ends up mapped.
        if (E == 0) {
          if (fx.Map != nullptr) ApplyMap(fx, *d);
          continue;
        }
      }
      TRGB s;
      const bool inside = convert(src, sx, sy, s);
      TRGB t;
      // Outside the mask the source pixel replaces the destination, or blends with it, without the
      // render operation.
      if (fx.RenderOp && inside) {
        // Proc gets the destination pixel in t and leaves its result there; *d stays untouched so
        // that Mix can still blend from it.
        t = *d;
        fx.Proc(s, t, y);
      } else {
        t = s;
      }
      if (Blending) {
        d->r = Mix(d->r, t.r, E);
        d->g = Mix(d->g, t.g, E);
        d->b = Mix(d->b, t.b, E);
      } else {
        *d = t;
      }
      // The map works on the final pixel, after blending, not on the source colour.
      if (fx.Map != nullptr) ApplyMap(fx, *d);
    }
    rows.Done(reinterpret_cast<uint8_t*>(drow));
  }
}

// ---- Per-format conversions

template <bool Effects>
struct T24 {
  // Only a reference is held, so the TEffects must outlive the RunKernel call that uses the
  // functor.
  const TEffects& fx;
  bool operator()(const uint8_t* row, int32_t sx, int32_t sy, TRGB& s) const {
    std::memcpy(&s, row + int64_t{sx} * 3, 3);
    if constexpr (Effects) {
      // Returning false hands back the unadjusted pixel and makes RunKernel skip the render
      // operation too.
      if (!Inside(fx, sx, sy)) return false;
      ApplyLut(fx, s);
    }
    return true;
  }
};

struct T32 {
  const TEffects& fx;
  bool operator()(const uint8_t* row, int32_t sx, int32_t, TRGB& s) const {
    // Only the three colour bytes are taken; RunKernel reads the fourth itself when it serves as
    // alpha.
    std::memcpy(&s, row + int64_t{sx} * 4, 3);
    if (fx.Adjust) ApplyLut(fx, s);
    return true;
  }
};

struct T1 {
  bool operator()(const uint8_t* row, int32_t sx, int32_t, TRGB& s) const {
    // The leftmost pixel is the highest bit: sx = 10 tests 0x20 in byte 1.
    const uint8_t v = (row[sx >> 3] & (0x80 >> (sx & 7))) != 0 ? 255 : 0;
    s = TRGB{v, v, v};
    return true;
  }
};

struct T8g {
  const TEffects& fx;
  bool operator()(const uint8_t* row, int32_t sx, int32_t sy, TRGB& s) const {
    uint8_t v = row[sx];
    // Grey formats support no channel offsets, so the three tables are equal and the first one
    // will do.
    if (fx.Levels && Inside(fx, sx, sy)) v = fx.Lut[0][v];
    s = TRGB{v, v, v};
    return true;
  }
};

struct T8p {
  const TRGB* Palette;
  int32_t Length;
  bool operator()(const uint8_t* row, int32_t sx, int32_t, TRGB& s) const {
    const uint8_t i = row[sx];
    // An index beyond the palette gives a default TRGB instead of reading past the end.
    s = i < Length ? Palette[i] : TRGB{};
    return true;
  }
};

struct T16g {
  const TEffects& fx;
  bool operator()(const uint8_t* row, int32_t sx, int32_t sy, TRGB& s) const {
    uint16_t w;
    std::memcpy(&w, row + int64_t{sx} * 2, 2);
    // Levels work on the full 16-bit value, so a narrow window keeps its detail; Lut would see
    // only 256 steps. Without levels the high byte is used: 0x8000 gives 128.
    const uint8_t v = fx.Levels && Inside(fx, sx, sy) ? Level(w, fx.Black, fx.White) : static_cast<uint8_t>(w >> 8);
    s = TRGB{v, v, v};
    return true;
  }
};

struct T32f {
  const TEffects& fx;
  bool operator()(const uint8_t* row, int32_t sx, int32_t sy, TRGB& s) const {
    float f;
    std::memcpy(&f, row + int64_t{sx} * 4, 4);
    uint8_t v;
    if (fx.Levels && Inside(fx, sx, sy)) {
      // NaN fails both comparisons in Level and would reach the integer cast, so it is caught
      // here.
      v = std::isnan(f) ? 0 : Level(f, fx.Black, fx.White);
    } else if (!(f > 0)) {
      v = 0;  // below 0, and NaN
    } else if (f > 1) {
      v = 255;
    } else {
      // Without levels the range 0..1 maps to 0..255, cut rather than rounded: 0.5 gives 127.
      v = static_cast<uint8_t>(std::trunc(f * 255));
    }
    s = TRGB{v, v, v};
    return true;
  }
};

struct TLab {
  bool operator()(const uint8_t* row, int32_t sx, int32_t, TRGB& s) const {
    const uint8_t* p = row + int64_t{sx} * 3;
    // The three bytes are packed with the first one lowest: 0x10, 0x20, 0x30 becomes 0x302010.
    CIELabToRGB(s, int32_t{p[0]} | (int32_t{p[1]} << 8) | (int32_t{p[2]} << 16));
    return true;
  }
};

struct T48 {
  const TEffects& fx;
  bool Levels;  // the plain kernel's levels
  // Here levels come before offset and contrast, the reverse of the 8-bit tables. The factor 257
  // brings a level back to 16 bits (255 becomes 65535). Offsets are added in 16-bit units, so 256
  // moves the result by one 8-bit step at a gain of 1. With a gain of 2, v = 40000 gives 47232,
  // which is 184 after the shift.
  uint8_t Channel(uint16_t v, int ch) const {
    double x = v;
    if (Levels) x = Level(v, fx.Black, fx.White) * 257.0;
    // The value may fall below 0: it is cut there before the shift, so a
    // dark pixel never wraps to a light one.
    const int64_t t = static_cast<int64_t>(std::trunc((x + fx.Offset[ch] - 32768) * fx.ContrastReal + 32768));
    if (t <= 0) return 0;
    return static_cast<uint8_t>(std::min<int64_t>(t >> 8, 255));
  }
  bool operator()(const uint8_t* row, int32_t sx, int32_t sy, TRGB& s) const {
    TRGB48 p;
    std::memcpy(&p, row + int64_t{sx} * 6, 6);
    if (!fx.Active || !Inside(fx, sx, sy)) {
      // TRGB is initialised in the order b, g, r.
      s = TRGB{static_cast<uint8_t>(p.b >> 8), static_cast<uint8_t>(p.g >> 8), static_cast<uint8_t>(p.r >> 8)};
      return fx.Active ? false : true;
    }
    s.r = Channel(p.r, 0);
    s.g = Channel(p.g, 1);
    s.b = Channel(p.b, 2);
    return true;
  }
};

// The values stand for Adjust, Levels, RenderOp, Mask and Map, in that order.
constexpr TSupport kSupport24{true, true, true, true, true};
constexpr TSupport kSupport32{true, false, true, false, true};
// Grey formats take levels, mask and map but no render operation, so their converters may return
// true outside the mask as well.
constexpr TSupport kSupportGray{false, true, false, true, true};
constexpr TSupport kSupportMapOnly{false, false, false, false, true};
constexpr TSupport kSupportNone{};
constexpr TSupport kSupportVirtual{true, false, true, false, true};

// Copies row segments at 1:1 without effects, tables not needed.
void Copy24Rows(TBLBitmap& Source, const TBLRenderKernelArgs& A) {
  const int64_t length = int64_t{A.X2 - A.X1 + 1} * 3;
  // The source column is the destination column shifted by xSrc - xDst: with xDst = 10, xSrc = 3
  // and X1 = 12 the copy starts at column 5, byte 15.
  const int64_t from = int64_t{A.X1 + A.xSrc - A.xDst} * 3;
  for (int32_t y = A.Y1; y <= A.Y2; ++y) {
    const auto* src = static_cast<const uint8_t*>(Source.GetScanline(y + A.ySrc - A.yDst));
    auto* dst = static_cast<uint8_t*>(A.Dest->GetScanline(y));
    if (src == nullptr || dst == nullptr) continue;
    std::memcpy(dst + int64_t{A.X1} * 3, src + from, static_cast<size_t>(length));
  }
}

void Kernel24(TBLBitmap& Source, const TBLRenderKernelArgs& A, bool Blending) {
  const TEffects fx = MakeEffects(Source, A, kSupport24);
  // A null XLUT is accepted only on this path. With blending or an active effect RunKernel indexes
  // both tables, so the caller must supply them then.
  if (!Blending && !fx.Active && A.XLUT == nullptr) {
    Copy24Rows(Source, A);
    return;
  }
  if (fx.Active)
    RunKernel(Source, A, fx, Blending, true, T24<true>{fx});
  else
    RunKernel(Source, A, fx, Blending, true, T24<false>{fx});
}

// Gathers a row of source pixels, then converts and optionally blends it in one call. No TEffects
// is built here, so offsets, contrast, levels, mask, render operation and colour map do not apply
// to this format.
void KernelCMYK(TBLBitmap& Source, const TBLRenderKernelArgs& A, bool Blending) {
  TBLICC* profile = nullptr;
  const TBLGlobalSettings* settings = BLGlobalSettings();
  // Without a settings object, profiles are applied.
  if ((settings == nullptr || settings->ApplyColorProfileOnRendering()) && Source.ColorProfile()->IsValid()) {
    profile = Source.ColorProfile();
    // If the transform cannot be set up, rendering goes on with the conversion that needs no
    // profile.
    if (!profile->InitTransform(Source.RenderColorProfile(), blcmsCMYK, 0, 0, blcmsBGR)) profile = nullptr;
  }
  const int32_t n = A.X2 - A.X1 + 1;
  std::vector<uint32_t> gathered(static_cast<size_t>(n));
  std::vector<int32_t> weights(Blending ? static_cast<size_t>(n) : 0);
  TAlphaSource alpha;
  if (Blending) alpha.Prepare(Source, A);
  const TWeights table(A);
  for (int32_t y = A.Y1; y <= A.Y2; ++y) {
    const int32_t sy = A.YLUT[y - A.Y1];
    const auto* src = static_cast<const uint8_t*>(Source.GetScanline(sy));
    if (src == nullptr) continue;
    // Picking the pixels through XLUT first gives the row converters one contiguous run, whatever
    // the scaling.
    for (int32_t i = 0; i < n; ++i) std::memcpy(&gathered[static_cast<size_t>(i)], src + int64_t{A.XLUT[i]} * 4, 4);
    if (Blending) {
      alpha.Start(sy);
      for (int32_t i = 0; i < n; ++i) {
        int32_t a = 255;
        // FourthByte needs no test here, since Prepare sets it only for bl32RGB.
        if (alpha.Row != nullptr)
          a = alpha.Row[alpha.Columns[static_cast<size_t>(i)]];
        else if (A.TransparencyRow != nullptr)
          a = A.TransparencyRow[A.XLUT[i]];
        // The row converters get the weight scaled by 1024: 128 is passed as 131072.
        weights[static_cast<size_t>(i)] = table.E[a] << 10;
      }
    }
    auto* dst = static_cast<uint8_t*>(A.Dest->GetScanline(y));
    if (dst == nullptr) continue;
    dst += int64_t{A.X1} * 3;
    const int32_t* w = Blending ? weights.data() : nullptr;
    if (profile != nullptr)
      CMYKRowToRGBWithProfile(gathered.data(), dst, n, profile, w);
    else
      CMYKRowToRGB(gathered.data(), dst, n, w);
  }
}

// A virtual bitmap without provider: each pixel from its event, in the
// bitmap's own pixel format, then converted as that format converts.
void KernelVirtualPixels(TBLBitmap& Source, const TBLRenderKernelArgs& A, bool Blending) {
  // Not const, unlike in the other kernels, because the map may be dropped below.
  TEffects fx = MakeEffects(Source, A, kSupportVirtual);
  if (Blending) {
    // The colour map belongs to the plain kernel only.
    fx.Map = nullptr;
  }
  const TBLPixelFormat format = Source.PixelFormat();
  const auto& event = Source.OnRenderVirtualPixel();
  // Without an event the destination is left as it was.
  if (!event) return;
  std::vector<TRGB> palette;
  if (format == bl8p)
    for (int32_t i = 0; i < Source.PaletteLength(); ++i) palette.push_back(Source.GetPalette(i));
  auto convert = [&](const uint8_t*, int32_t sx, int32_t sy, TRGB& s) {
    // Zeroed for each pixel, so bytes the event does not write read as 0 and nothing carries over
    // from the pixel before.
    alignas(8) uint8_t pixel[16] = {};
    event(&Source, sx, sy, pixel);
    if (format == bl1g) {
      // One pixel of a 1-bit row: the event writes its bit at position 0.
      const uint8_t v = (pixel[0] & 0x80) != 0 ? 255 : 0;
      s = TRGB{v, v, v};
    } else {
      uint8_t bgr[3];
      // A default grey window is passed, so the bitmap's own levels play no part here.
      convrows::RowToBGR(format, palette, convrows::TGrayWindow{}, pixel, bgr, 1);
      std::memcpy(&s, bgr, 3);
    }
    if (fx.Adjust) ApplyLut(fx, s);
    return true;
  };
  TBLBitmap& dest = *A.Dest;
  // Rows are never repeated here: the event runs again for each destination pixel that is drawn,
  // even if the source pixel is the same.
  TDestRows rows(dest, false);
  const TWeights weights(A);
  const int32_t n = A.X2 - A.X1 + 1;
  for (int32_t y = A.Y1; y <= A.Y2; ++y) {
    const int32_t sy = A.YLUT[y - A.Y1];
    TRGB* drow = rows.Row(y);
    if (drow == nullptr) continue;
    TRGB* d = drow + A.X1;
    for (int32_t i = 0; i < n; ++i, ++d) {
      const int32_t sx = A.XLUT[i];
      int32_t E = 256;
      if (Blending) {
        // Alpha comes from the transparency row alone; an alpha channel of the source is not
        // consulted.
        E = weights.E[A.TransparencyRow != nullptr ? A.TransparencyRow[sx] : 255];
        if (E == 0) continue;
      }
      TRGB s;
      convert(nullptr, sx, sy, s);
      TRGB t = s;
      if (fx.RenderOp) {
        t = *d;
        fx.Proc(s, t, y);
      }
      if (Blending) {
        d->r = Mix(d->r, t.r, E);
        d->g = Mix(d->g, t.g, E);
        d->b = Mix(d->b, t.b, E);
      } else {
        *d = t;
      }
      if (fx.Map != nullptr) ApplyMap(fx, *d);
    }
  }
}

void KernelVirtual(TBLBitmap& Source, const TBLRenderKernelArgs& A, bool Blending) {
  // A provider does the whole job, and no adjustments are prepared for it. For a plain render it
  // gets the neutral values 255 and 1.0 in place of the caller's transparency and opacity.
  if (TBLVirtualBitmapProvider* provider = Source.VirtualBitmapProvider(); provider != nullptr) {
    provider->Render(&Source, A.Dest, A.Dest->Width(), A.Dest->Height(), A.X1, A.Y1, A.X2, A.Y2, A.XLUT, A.YLUT,
                     Blending ? A.Transparency : 255, A.RenderOperation, Blending ? A.Opacity : 1.0);
    return;
  }
  KernelVirtualPixels(Source, A, Blending);
}

}  // namespace

void Render_bl24RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args) { Kernel24(Source, Args, false); }
void RenderAlpha_bl24RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args) { Kernel24(Source, Args, true); }

// Levels and the adjustments mask have no effect on this format.
void Render_bl32RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, kSupport32);
  RunKernel(Source, Args, fx, false, true, T32{fx});
}
void RenderAlpha_bl32RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, kSupport32);
  RunKernel(Source, Args, fx, true, true, T32{fx});
}

void Render_bl1g(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  // The temporary TEffects lives until RunKernel returns, and T1 keeps no reference to it, so it
  // can be passed inline.
  RunKernel(Source, Args, MakeEffects(Source, Args, kSupportMapOnly), false, true, T1{});
}
void RenderAlpha_bl1g(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  RunKernel(Source, Args, MakeEffects(Source, Args, kSupportMapOnly), true, true, T1{});
}

// Repeated source rows are converted again here, as the fifth argument turns the row copy off.
void Render_bl8g(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, kSupportGray);
  RunKernel(Source, Args, fx, false, false, T8g{fx});
}
void RenderAlpha_bl8g(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, kSupportGray);
  RunKernel(Source, Args, fx, true, false, T8g{fx});
}

void Render_bl8p(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  // Without a palette buffer the length is 0, so each index gives the default pixel.
  RunKernel(Source, Args, MakeEffects(Source, Args, kSupportMapOnly), false, false,
            T8p{Source.PaletteBuffer(), Source.PaletteBuffer() != nullptr ? Source.PaletteLength() : 0});
}
void RenderAlpha_bl8p(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  RunKernel(Source, Args, MakeEffects(Source, Args, kSupportMapOnly), true, false,
            T8p{Source.PaletteBuffer(), Source.PaletteBuffer() != nullptr ? Source.PaletteLength() : 0});
}

void Render_bl16g(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, kSupportGray);
  RunKernel(Source, Args, fx, false, false, T16g{fx});
}
void RenderAlpha_bl16g(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, kSupportGray);
  RunKernel(Source, Args, fx, true, false, T16g{fx});
}

void Render_bl32f(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, kSupportGray);
  RunKernel(Source, Args, fx, false, false, T32f{fx});
}
void RenderAlpha_bl32f(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, kSupportGray);
  RunKernel(Source, Args, fx, true, false, T32f{fx});
}

void Render_blCMYK(TBLBitmap& Source, const TBLRenderKernelArgs& Args) { KernelCMYK(Source, Args, false); }
void RenderAlpha_blCMYK(TBLBitmap& Source, const TBLRenderKernelArgs& Args) { KernelCMYK(Source, Args, true); }

void Render_blCIELab(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  // The colour map is the only adjustment this format takes.
  RunKernel(Source, Args, MakeEffects(Source, Args, kSupportMapOnly), false, false, TLab{});
}
void RenderAlpha_blCIELab(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  RunKernel(Source, Args, MakeEffects(Source, Args, kSupportMapOnly), true, false, TLab{});
}

void Render_bl48RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  const TEffects fx = MakeEffects(Source, Args, {true, true, true, true, true});
  RunKernel(Source, Args, fx, false, false, T48{fx, fx.Levels});
}
void RenderAlpha_bl48RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args) {
  // Levels are the plain kernel's only.
  const TEffects fx = MakeEffects(Source, Args, {true, false, true, true, true});
  RunKernel(Source, Args, fx, true, false, T48{fx, false});
}

void Render_Virtual(TBLBitmap& Source, const TBLRenderKernelArgs& Args) { KernelVirtual(Source, Args, false); }
void RenderAlpha_Virtual(TBLBitmap& Source, const TBLRenderKernelArgs& Args) { KernelVirtual(Source, Args, true); }

// Returns null for a pixel format without a kernel, so the caller must check the result before
// calling it.
TBLRenderKernel SelectRenderKernel(const TBLBitmap& Source, bool Blending) {
  // A clipped view has rows of its own format: it renders as that format.
  if (Source.IsVirtual() && dynamic_cast<const TBLVirtualClippedBitmap*>(&Source) == nullptr)
    return Blending ? RenderAlpha_Virtual : Render_Virtual;
  switch (Source.PixelFormat()) {
    case bl24RGB: return Blending ? RenderAlpha_bl24RGB : Render_bl24RGB;
    case bl32RGB: return Blending ? RenderAlpha_bl32RGB : Render_bl32RGB;
    case bl1g: return Blending ? RenderAlpha_bl1g : Render_bl1g;
    case bl8g: return Blending ? RenderAlpha_bl8g : Render_bl8g;
    case bl8p: return Blending ? RenderAlpha_bl8p : Render_bl8p;
    case bl16g: return Blending ? RenderAlpha_bl16g : Render_bl16g;
    case bl32f: return Blending ? RenderAlpha_bl32f : Render_bl32f;
    case blCMYK: return Blending ? RenderAlpha_blCMYK : Render_blCMYK;
    case blCIELab: return Blending ? RenderAlpha_blCIELab : Render_blCIELab;
    case bl48RGB: return Blending ? RenderAlpha_bl48RGB : Render_bl48RGB;
    default: return nullptr;
  }
}

}  // namespace bl
