// Rendering a bitmap into a 24-bit bitmap, a run-time bitmap or a canvas:
// clipping, the lookup tables, the choice between the direct road (the
// per-format kernels) and the filtered road (resample the visible part,
// then render that 1:1), the unblended stretch and the printing road.
#include "bitmap/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/conversion_rows.h"
#include "bitmap/icc.h"
#include "bitmap/render_kernels.h"
#include "bitmap/resample.h"
#include "bitmap/resample_alpha.h"
#include "bitmap/resample_internal.h"
#include "bitmap/resample_kernels.h"
#include "bitmap/resample_linear.h"
#include "bitmap/virtual_bitmaps.h"
#include "foundation/colors.h"
#include "foundation/bit_helpers.h"
#include "foundation/geometry.h"
#include "foundation/progress.h"
#include "platform/rtl/numerics.h"

#include "bitmap/mask.h"

namespace bl {

// ---- The adjustments mask

void TBLBitmap::TMaskDeleter::operator()(TBLMask* Mask) const { delete Mask; }
// A null mask counts as empty, so the result of GetAdjustmentsMask can be handed over without a
// test. The renderer reads "empty" as "adjust the whole picture", not as "adjust nothing".
bool AdjustmentsMaskEmpty(const TBLMask* Mask) { return Mask == nullptr || Mask->IsEmpty(); }
// Mask is dereferenced without a test, so rule out null with AdjustmentsMaskEmpty first.
bool AdjustmentsMaskInside(TBLMask* Mask, int32_t x, int32_t y) { return Mask->IsPointInside(x, y); }

// The delete needs the complete TBLICC to run its destructor, so it stays in a source file that
// includes bitmap/icc.h.
void TBLBitmap::TICCDeleter::operator()(TBLICC* Profile) const { delete Profile; }

// Takes over ownership. The mask held until now is deleted by reset, and a null Value leaves the
// bitmap without a mask.
void TBLBitmap::SetAdjustmentsMask(std::unique_ptr<TBLMask> Value) { fAdjustmentsMask.reset(Value.release()); }

// The profile is made on the first call, so a bitmap whose profile is not asked for carries none.
// The bitmap keeps ownership; callers must not delete the returned pointer.
TBLICC* TBLBitmap::ColorProfile() {
  if (!fColorProfile) fColorProfile.reset(new TBLICC);
  return fColorProfile.get();
}

// Works like ColorProfile, except that a profile made here starts out as sRGB. Once it exists it
// is returned as it is, so changes made through the pointer last.
TBLICC* TBLBitmap::RenderColorProfile() {
  if (!fRenderColorProfile) {
    fRenderColorProfile.reset(new TBLICC);
    fRenderColorProfile->Assign_sRGBProfile();
  }
  return fRenderColorProfile.get();
}

namespace {

using resample::TAccessGuard;

// Conversions that saturate at the ends of the 32-bit range (and give 0
// for NaN), so that rectangles far outside every bitmap stay defined.
int32_t Saturate(double v) {
  // NaN is the one value that differs from itself. std::clamp would let it through, and converting
  // NaN to an integer is undefined.
  if (!(v == v)) return 0;
  // Both limits are exact as doubles, so after the clamp the conversion cannot overflow.
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}
// Cuts towards zero on both sides: 2.7 gives 2 and -2.7 gives -2.
int32_t TruncI(double v) { return Saturate(std::trunc(v)); }
// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int32_t RoundI(double v) { return Saturate(std::nearbyint(v)); }
// Lo must not exceed Hi, which std::clamp requires. Callers that pass an extent less 1 as Hi must
// therefore have ruled out empty bitmaps.
int32_t Clamp64(int64_t v, int32_t Lo, int32_t Hi) { return static_cast<int32_t>(std::clamp<int64_t>(v, Lo, Hi)); }

// The rectangles of one render after clipping.
struct TRenderRects {
  // Positions and sizes go in as the caller asked and are overwritten by ClipRects, so code that
  // runs after it sees the clipped rectangles.
  int32_t xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc;
  // The ratios source / destination, fixed before clipping.
  double rx, ry;
};

// One axis of ClipRects, in 64 bits so that no sum or difference of
// far-away coordinates overflows.
bool ClipAxis(int32_t& Dst, int32_t& DstSize, int32_t& Src, int32_t& SrcSize, int32_t DestExtent, int32_t SrcExtent,
              double Ratio) {
  // Cuts the part outside the destination first, then the part outside the source, and moves the
  // other side by the same share each time. With Dst -10, DstSize 100, Src 0, SrcSize 50, Ratio
  // 0.5 and DestExtent 60, the leading cut gives 0, 90, 5, 45 and the trailing cut then gives 0,
  // 60, 5, 30, which is still a ratio of 0.5.
  int64_t d = Dst, dw = DstSize, s = Src, sw = SrcSize;
  if (d < 0) {
    // A distance in destination pixels times Ratio is a distance in source pixels; the source cuts
    // further down divide by Ratio to go the other way.
    const int64_t m = RoundI(-static_cast<double>(d) * Ratio);
    s += m;
    sw -= m;
    dw += d;
    d = 0;
  }
  if (d + dw > DestExtent) {
    sw -= TruncI(static_cast<double>(d + dw - DestExtent) * Ratio);
    dw = DestExtent - d;
  }
  // A source that starts before its bitmap pushes the destination inwards. With Src -10 and Ratio
  // 0.5, the source loses 10 pixels and the destination starts 20 pixels later and is 20 shorter.
  if (s < 0) {
    sw += s;
    const int64_t m = RoundI(-static_cast<double>(s) / Ratio);
    d += m;
    dw -= m;
    s = 0;
  }
  if (s + sw > SrcExtent) {
    dw -= TruncI(static_cast<double>(s + sw - SrcExtent) / Ratio);
    sw = SrcExtent - s;
  }
  // Origins into the bitmaps, sizes into 0..size.
  Dst = Clamp64(d, 0, DestExtent - 1);
  // The clamps narrow the 64-bit values back to 32 bits. A size that the cuts drove below zero
  // becomes 0 here, which the return value reports as nothing to draw.
  Src = Clamp64(s, 0, SrcExtent - 1);
  DstSize = Clamp64(dw, 0, DestExtent);
  SrcSize = Clamp64(sw, 0, SrcExtent);
  return DstSize > 0 && SrcSize > 0;
}

// Clips both rectangles against both bitmaps: first against the
// destination, then against the source. Cuts on the leading edges round
// the moved amount, cuts on the trailing edges truncate it. False when
// nothing is left to draw.
bool ClipRects(TRenderRects& r, int32_t DW, int32_t DH, int32_t SW, int32_t SH) {
  // A rectangle that starts at or past the right or bottom edge cannot show anything. One that
  // ends before the left or top edge is caught in ClipAxis, where its size drops to 0 or less.
  if (r.xDst >= DW || r.yDst >= DH) return false;
  // The divisors are the requested sizes, which callers have already checked to be above zero. The
  // ratios are taken before any cut because rounding in the cuts changes them slightly.
  r.ry = static_cast<double>(r.dySrc) / r.dyDst;
  r.rx = static_cast<double>(r.dxSrc) / r.dxDst;
  // The axes do not depend on each other.
  const bool y = ClipAxis(r.yDst, r.dyDst, r.ySrc, r.dySrc, DH, SH, r.ry);
  const bool x = ClipAxis(r.xDst, r.dxDst, r.xSrc, r.dxSrc, DW, SW, r.rx);
  return x && y;
}

// The visible span of one axis: Origin..Origin + Size - 1 limited by the
// update rectangle's Lo..Hi (when given) and the destination.
void VisibleSpan(int32_t Origin, int32_t Size, int32_t DestSize, const int32_t* Lo, const int32_t* Hi, int32_t& a,
                 int32_t& b) {
  // The sum is made in 64 bits because Origin + Size may pass the 32-bit range. Lo and Hi are both
  // inclusive, so the update rectangle's Right and Bottom are the last column and row to draw.
  int64_t first = Origin, last = int64_t{Origin} + Size - 1;
  if (Lo != nullptr) first = std::max<int64_t>(first, *Lo);
  if (Hi != nullptr) last = std::min<int64_t>(last, *Hi);
  last = std::min<int64_t>(last, DestSize - 1);
  a = static_cast<int32_t>(std::clamp<int64_t>(first, 0, DestSize - 1));
  b = static_cast<int32_t>(std::clamp<int64_t>(last, 0, DestSize - 1));
}

// Fills Entries for destination positions a..b: source position
// Trunc((x - Origin) * Ratio + SrcOrigin), clamped into the source.
void BuildTable(std::vector<int32_t>& Entries, int32_t a, int32_t b, int32_t Origin, double Ratio, int32_t SrcOrigin,
                int32_t SrcSize) {
  // Needs a <= b. Entry 0 belongs to position a, not to Origin, so readers must subtract a. With
  // Origin 10, Ratio 2 and SrcOrigin 5, position 13 reads source position 3 * 2 + 5 = 11.
  Entries.resize(static_cast<size_t>(b - a + 1));
  for (int32_t x = a; x <= b; ++x)
    Entries[static_cast<size_t>(x - a)] = ClampInt(TruncI((x - Origin) * Ratio + SrcOrigin), 0, SrcSize - 1);
}

// Takes a caller's table for a..b: the span shrinks to what the table
// covers, trailing entries at or beyond the source size are dropped, and
// any other entry outside the source is clamped, so no entry ever reads
// outside it. False when nothing is left.
bool TakeTable(const TBLRenderLUT& Table, std::vector<int32_t>& Entries, int32_t& a, int32_t& b, int32_t SrcSize) {
  // An empty table counts as nothing to draw, not as a request to build one; the caller asks for
  // building by passing a null pointer instead.
  if (Table.Entries.empty()) return false;
  // The span is narrowed to the table before the loop below indexes it; in the other order b -
  // Table.Origin could lie past the end of Entries.
  a = std::max(a, Table.First());
  b = std::min(b, Table.Last());
  while (b >= a && Table.Entries[static_cast<size_t>(b - Table.Origin)] >= SrcSize) --b;
  if (b < a) return false;
  // Only the part for a..b is copied, rebased so that entry 0 belongs to a, as BuildTable lays it
  // out. The caller's table stays unchanged. For source size 5, table values 0, 2, 4, 6 lose the
  // trailing 6, while a negative value becomes 0.
  Entries.resize(static_cast<size_t>(b - a + 1));
  for (int32_t x = a; x <= b; ++x)
    Entries[static_cast<size_t>(x - a)] = ClampInt(Table.Entries[static_cast<size_t>(x - Table.Origin)], 0, SrcSize - 1);
  return true;
}

// Both conditions count: a bl32RGB bitmap can have a fourth byte that is not alpha, and reading it
// as alpha would blend with filler.
bool AlphaInFourthByte(TBLBitmap& Bitmap) {
  return Bitmap.PixelFormat() == bl32RGB && Bitmap.AlphaLocation() == iaRGBA;
}

// A channel marked Full is treated like no channel at all, which spares the blending work for an
// opaque picture.
bool HasPartialAlphaChannel(const TBLBitmap& Bitmap) {
  const TBLBitmap* alpha = Bitmap.AlphaChannelOpt();
  return alpha != nullptr && !alpha->Full();
}

// True when the colours would come out as they are stored, which lets callers take plain-copy
// roads. Channel offsets do not count while their switch is off, even if their values are set.
bool IsNeutral(const TBLBitmap& b) {
  return !b.EnableChannelOffset() && b.Contrast() == 0 && b.BlackValue() == 0 && b.WhiteValue() == 0 &&
         b.ColorMap().empty();
}

// The rectangle of Source copied into a new bitmap of the same format
// (palette included); bl1g rows are copied by bits.
void CopyRect(TBLBitmap& Source, int32_t x, int32_t y, int32_t w, int32_t h, TBLBitmap& Target) {
  // The rectangle must already lie inside Source, since nothing is clipped here. StretchRectTo
  // gets this from ClipRects and RenderFiltered from its clipped view.
  if (!Target.Allocate(w, h, Source.PixelFormat(), blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
  Source.CopyPaletteTo(&Target);
  TAccessGuard readOnly(&Source, {bldRead});
  const int32_t bits = Source.BitCount();
  for (int32_t r = 0; r < h; ++r) {
    const auto* s = static_cast<const uint8_t*>(Source.GetScanline(y + r));
    auto* d = static_cast<uint8_t*>(Target.GetScanline(r));
    // A row that cannot be had is skipped, and the rest of the rectangle is still copied.
    if (s == nullptr || d == nullptr) continue;
    // Column x of a 1-bit row may start inside a byte, so the bits have to be shifted into place.
    // The other formats copy whole bytes: at 24 bits, column 10 starts at byte 30.
    if (bits == 1)
      CopyBitRange(d, s, 0, Source.RowLen(), w, x);
    else
      std::memcpy(d, s + int64_t{x} * (bits / 8), static_cast<size_t>(int64_t{w} * (bits / 8)));
  }
}

// A packed 24-bit DIB (bottom-up rows, 32-bit aligned) of rows y..y+n-1
// of Bitmap, in any pixel format.
struct TDib24 {
  gdi::BITMAPINFOHEADER Header;
  std::vector<uint8_t> Bits;
};

TDib24 MakeDIB24(TBLBitmap& Bitmap, int32_t y, int32_t n) {
  TDib24 dib;
  const int32_t w = Bitmap.Width();
  // Rounds the row up to whole 32-bit units. For a width of 5 that is 120 bits, so (120 + 31) / 32
  // = 4 units or 16 bytes: 15 of colour and 1 of padding.
  const int64_t rowLength = ((int64_t{w} * 24 + 31) / 32) * 4;
  dib.Header.biWidth = w;
  // A positive height declares the rows bottom-up, and the row placement in the loop below depends
  // on it.
  dib.Header.biHeight = n;
  dib.Header.biBitCount = 24;
  dib.Header.biSizeImage = static_cast<uint32_t>(rowLength * n);
  // The zero fill defines the padding bytes and leaves a row black when its scanline cannot be
  // had.
  dib.Bits.assign(static_cast<size_t>(rowLength * n), 0);
  std::vector<TRGB> palette;
  if (Bitmap.PixelFormat() == bl8p)
    for (int32_t i = 0; i < Bitmap.PaletteLength(); ++i) palette.push_back(Bitmap.GetPalette(i));
  TAccessGuard readOnly(&Bitmap, {bldRead});
  for (int32_t r = 0; r < n; ++r) {
    const auto* s = static_cast<const uint8_t*>(Bitmap.GetScanline(y + r));
    if (s == nullptr) continue;
    // Mirrors the rows for the bottom-up layout: with n = 3, bitmap row y goes to DIB row 2 and
    // row y + 2 to DIB row 0.
    uint8_t* d = dib.Bits.data() + static_cast<int64_t>(n - 1 - r) * rowLength;
    convrows::RowToBGR(Bitmap.PixelFormat(), palette, convrows::TGrayWindow{}, s, d, w);
  }
  return dib;
}

// Gamma must be above 0; callers test this. Values above 1 brighten: with Gamma 2, entry 64
// becomes sqrt(64 / 255) * 255, rounded to 128. Entries 0 and 255 keep their values for every
// Gamma.
void GammaTable(double Gamma, uint8_t (&Table)[256]) {
  for (int i = 0; i < 256; ++i) Table[i] = ClampByte(RoundI(std::pow(i / 255.0, 1 / Gamma) * 255));
}

// Runs over the row padding as well. That does no harm, because a gamma table maps 0 to 0.
void ApplyTable(uint8_t* Data, size_t Length, const uint8_t (&Table)[256]) {
  for (size_t i = 0; i < Length; ++i) Data[i] = Table[Data[i]];
}

}  // namespace

// ---- The core

void TBLBitmap::RenderToTBLBitmap(TBLBitmap* Dest, std::unique_ptr<TBLRenderLUT>& XLUT,
                                  std::unique_ptr<TBLRenderLUT>& YLUT, const TRect* UpdRect, int32_t xDst,
                                  int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc, int32_t ySrc,
                                  int32_t dxSrc, int32_t dySrc, bool EnableAlpha, bool SolidBackground,
                                  int32_t Transparency, TResampleFilter Filter, bool FreeTables,
                                  TBLRenderOperation RenderOperation, double Opacity) {
  // Taken before any check and held until the method returns, so every road below, the filtered
  // one included, reads the source under one guard.
  TAccessGuard sourceAccess(this, {bldRead});
  // An empty rectangle is a silent no-op, tested before Dest is looked at; a null or wrongly
  // formatted Dest raises an exception only when there is something to draw.
  if (dxDst <= 0 || dyDst <= 0 || dxSrc <= 0 || dySrc <= 0) return;
  if (Dest == nullptr || Dest->PixelFormat() != bl24RGB) throw EBLException("Dest bitmap must be bl24RGB");
  // Rendering a bitmap into itself is refused, since rows would be read after they had been
  // overwritten.
  if (IsEmpty() || Dest->IsEmpty() || Dest == this) return;
  // Weights are built for 0..255 and 0..1; anything else would overflow
  // the channel arithmetic.
  Transparency = ClampInt(Transparency, 0, 255);
  // NaN passes through std::clamp unchanged, so it is turned into 0, fully see-through, first.
  Opacity = std::isnan(Opacity) ? 0 : std::clamp(Opacity, 0.0, 1.0);

  const int32_t DW = Dest->Width(), DH = Dest->Height(), SW = Width(), SH = Height();
  TRenderRects r{xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, 0, 0};
  if (!ClipRects(r, DW, DH, SW, SH)) return;

  // The clipped sizes are compared, so a 1:1 render takes the direct road whatever Filter says.
  // This also ends the recursion from RenderFiltered, which calls back with equal sizes and
  // rfNone.
  const bool direct = Filter == rfNone || (r.dxSrc == r.dxDst && r.dySrc == r.dyDst);
  if (!direct) {
    // The filtered road gets the clipped rectangles but not the tables, so XLUT and YLUT keep
    // whatever the caller had in them.
    RenderFiltered(Dest, UpdRect, r.xDst, r.yDst, r.dxDst, r.dyDst, r.xSrc, r.ySrc, r.dxSrc, r.dySrc, EnableAlpha,
                   SolidBackground, Transparency, Filter, RenderOperation, Opacity);
    return;
  }

  // The visible area.
  int32_t x1, x2, y1, y2;
  VisibleSpan(r.xDst, r.dxDst, DW, UpdRect ? &UpdRect->Left : nullptr, UpdRect ? &UpdRect->Right : nullptr, x1, x2);
  VisibleSpan(r.yDst, r.dyDst, DH, UpdRect ? &UpdRect->Top : nullptr, UpdRect ? &UpdRect->Bottom : nullptr, y1, y2);
  // Happens when the update rectangle misses the picture: a picture in columns 0..19 and an update
  // rectangle of 50..60 give x1 = 50 and x2 = 19.
  if (x2 < x1 || y2 < y1) return;
  // The zoom of the call as asked, not as clipping left it: a view that
  // scrolls keeps its scale.
  const double rx = r.rx, ry = r.ry;

  // A table passed in replaces the mapping that the rectangles would give. A caller who keeps
  // tables between calls must therefore drop them when the zoom or the position changes. TakeTable
  // may also narrow the visible span, so x1..y2 are final only after this block.
  std::vector<int32_t> xs, ys;
  if (XLUT) {
    if (!TakeTable(*XLUT, xs, x1, x2, SW)) return;
  } else {
    BuildTable(xs, x1, x2, r.xDst, rx, r.xSrc, SW);
  }
  if (YLUT) {
    if (!TakeTable(*YLUT, ys, y1, y2, SH)) return;
  } else {
    BuildTable(ys, y1, y2, r.yDst, ry, r.ySrc, SH);
  }

  // Alpha is used from the fourth bytes or from a channel that is not full; a full channel leaves
  // this false and keeps the faster unblended road open.
  const bool useAlpha = EnableAlpha && (AlphaInFourthByte(*this) || HasPartialAlphaChannel(*this));
  const bool blending = Transparency < 255 || Opacity < 1 || useAlpha;
  const bool oneToOne = rx == 1.0 && ry == 1.0;
  // For a plain 1:1 copy of 24-bit pixels the arguments carry null tables. Any adjustment,
  // blending, special operation or caller's table rules this out. The tables are built all the
  // same, because they may be returned at the end.
  const bool tablesSkipped = PixelFormat() == bl24RGB && oneToOne && !IsVirtual() && !blending &&
                             RenderOperation == bllNormal && IsNeutral(*this) && !XLUT && !YLUT;

  // One weight for each source column, so it is sized by SW and not by the visible span.
  // Transparency 200 with Opacity 0.5 gives 100 throughout; it stays empty when both are at their
  // maximum.
  std::vector<uint8_t> transparencyRow;
  if (Transparency < 255 || Opacity < 1)
    transparencyRow.assign(static_cast<size_t>(SW), static_cast<uint8_t>(TruncI(Transparency * Opacity)));

  TBLRenderKernelArgs args;
  args.Dest = Dest;
  args.RenderOperation = RenderOperation;
  args.SolidBackground = SolidBackground;
  // Fixed-point steps with 14 fraction bits, so 16384 stands for 1.0 and shrinking 200 columns to
  // 100 gives 32768. They come from the clipped sizes, while the tables use the ratios as asked.
  args.XFactor = TruncI(static_cast<double>(r.dxSrc) / r.dxDst * 16384);
  args.YFactor = TruncI(static_cast<double>(r.dySrc) / r.dyDst * 16384);
  args.X1 = x1;
  args.Y1 = y1;
  args.X2 = x2;
  args.Y2 = y2;
  args.xDst = r.xDst;
  args.yDst = r.yDst;
  args.xSrc = r.xSrc;
  args.ySrc = r.ySrc;
  args.XLUT = tablesSkipped ? nullptr : xs.data();
  args.YLUT = tablesSkipped ? nullptr : ys.data();
  args.Transparency = Transparency;
  args.Opacity = Opacity;
  args.TransparencyRow = transparencyRow.empty() ? nullptr : transparencyRow.data();
  args.UseAlpha = useAlpha;

  const TBLRenderKernel kernel = SelectRenderKernel(*this, blending);
  // Without a kernel for this format nothing is drawn, no tables are returned and Dest is not
  // reported as changed.
  if (kernel == nullptr) return;
  {
    // Write-only only where every byte of every row is written without a
    // look at what was there: a file row mapped write-only is not read in,
    // and whatever the kernel leaves alone would be lost.
    const bool wholeRows = !blending && RenderOperation == bllNormal && x1 == 0 && x2 == DW - 1 &&
                           VirtualBitmapProvider() == nullptr;
    // The inner scope ends the destination access as soon as the kernel is done, before the tables
    // are handed back and Dest->Changed() runs.
    TAccessGuard destAccess(Dest, wholeRows ? TBLDataAccess{bldWrite} : TBLDataAccess{bldRead, bldWrite});
    kernel(*this, args);
  }

  // Tables go back to a caller who asked for them, with the position
  // they were made for.
  if (!FreeTables && !XLUT) XLUT = std::make_unique<TBLRenderLUT>(TBLRenderLUT{x1, std::move(xs)});
  // A table the caller supplied is left in place. A new one covers just the visible span of this
  // call, so its position y1 has to travel with it.
  if (!FreeTables && !YLUT) YLUT = std::make_unique<TBLRenderLUT>(TBLRenderLUT{y1, std::move(ys)});
  Dest->Changed();
}

// Expects rectangles already clipped by RenderToTBLBitmap. It resamples the source part to exactly
// dxDst x dyDst in a temporary, gives that the alpha, mask and adjustments, then calls
// RenderToTBLBitmap on it at 1:1. Blending and RenderOperation are thus applied once, at the end,
// to the resampled pixels.
void TBLBitmap::RenderFiltered(TBLBitmap* Dest, const TRect* UpdRect, int32_t xDst, int32_t yDst, int32_t dxDst,
                               int32_t dyDst, int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc,
                               bool EnableAlpha, bool SolidBackground, int32_t Transparency, TResampleFilter Filter,
                               TBLRenderOperation RenderOperation, double Opacity) {
  // Empty holders for the nested renders, which take them by reference. FreeTables is true in
  // those calls, so nothing is stored in them.
  std::unique_ptr<TBLRenderLUT> noX, noY;
  // Means a separate alpha bitmap that has to be resampled on its own. Fourth-byte alpha travels
  // with the pixels and is left out here.
  const bool alphaChannel = EnableAlpha && AlphaChannelOpt() != nullptr && !AlphaInFourthByte(*this);

  // A 1-bit source shrunk across: averaging the bits gives grey levels.
  if (PixelFormat() == bl1g && dxSrc >= dxDst && !alphaChannel && Filter != rfProjectBW && Filter != rfProjectWB) {
    TBLBitmap temp;
    if (!temp.Allocate(dxDst, dyDst, bl24RGB, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
    // The last two arguments are the inclusive bottom right corner, hence the - 1: 100 columns
    // from xSrc 20 end at 119.
    AverageBWToGray(this, xSrc, ySrc, &temp, xSrc + dxSrc - 1, ySrc + dySrc - 1);
    temp.RenderToTBLBitmap(Dest, noX, noY, UpdRect, xDst, yDst, dxDst, dyDst, 0, 0, dxDst, dyDst, EnableAlpha,
                           SolidBackground, Transparency, rfNone, true, RenderOperation, Opacity);
    return;
  }

  // The clipped source rectangle is exactly what the clipped destination
  // rectangle shows. (Measuring it by the source column of the last
  // destination pixel would drop up to a zoom step of trailing columns
  // and rows when shrinking, and stretch the rest over the gap.)
  const int32_t w = dxSrc, h = dySrc;
  // This is a view with inclusive corners, not a copy. The resampler reads through it, so the
  // source must stay alive and unchanged until temp is filled.
  TBLVirtualClippedBitmap clipped(this, TRect{xSrc, ySrc, xSrc + w - 1, ySrc + h - 1}, false);

  // Right and Bottom below Left and Top stand for "the whole temporary", which is what a missing
  // UpdRect asks for.
  TRect update{0, 0, -1, -1};
  if (UpdRect != nullptr) {
    // Moves the update rectangle from destination to temporary coordinates: Left 50 with xDst 20
    // becomes 30. Clamping to -1..dxDst rather than 0..dxDst - 1 keeps a miss recognisable; a
    // Right of 10 becomes -1 and the test below returns.
    update = TRect{Clamp64(int64_t{UpdRect->Left} - xDst, -1, dxDst), Clamp64(int64_t{UpdRect->Top} - yDst, -1, dyDst),
                   Clamp64(int64_t{UpdRect->Right} - xDst, -1, dxDst), Clamp64(int64_t{UpdRect->Bottom} - yDst, -1, dyDst)};
    // An update rectangle that misses the temporary must not read as "all".
    if (update.Right < 0 || update.Bottom < 0 || update.Left >= dxDst || update.Top >= dyDst ||
        update.Right < update.Left || update.Bottom < update.Top)
      return;
  }

  TBLBitmap temp;
  // Colours weighted by the alpha channel: divided by the resampled alpha
  // once that is made.
  bool weighted = false;
  TResampleFilter alphaFilter = Filter;
  if (PixelFormat() == bl1g) {
    // The bits are copied out so that the wanted part starts at column 0. The two projecting
    // filters keep a 1-bit result; the others produce intermediate levels and need 24 bits.
    TBLBitmap bits;
    CopyRect(*this, clipped.Rect().Left, clipped.Rect().Top, clipped.Width(), clipped.Height(), bits);
    const TBLPixelFormat format = Filter == rfProjectBW || Filter == rfProjectWB ? bl1g : bl24RGB;
    if (!temp.Allocate(dxDst, dyDst, format, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
    ResampleFilteredBW(&bits, &temp, Filter);
  } else {
    const bool fourth = AlphaInFourthByte(*this);
    if (!temp.Allocate(dxDst, dyDst, PixelFormat(), blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
    // A view of the whole bitmap is the bitmap itself; handing over the
    // bitmap lets the resampler share its rows among threads, which it
    // does not do for a view.
    TBLBaseBitmap* from = clipped.Width() == Width() && clipped.Height() == Height() ? static_cast<TBLBaseBitmap*>(this)
                                                                                     : &clipped;
    if (fourth) {
      // Alpha kept in the pixels goes through the platform scaler, and
      // comes back in the fourth bytes.
      resample::ResampleFourthByteAlpha(from, &temp, &update, nullptr, {}, rfWICFant);
    } else {
      // Colours next to a separate alpha channel are resampled with weights where possible, so
      // that hidden colours do not bleed into the edges. The outcome steers the rest: None falls
      // back to the plain resampler, and Premultiplied means the colours must still be divided by
      // the alpha.
      const resample::TWeighting weighting =
          alphaChannel ? resample::ResampleWeightedColour(from, &temp,
                                                          from == this ? AlphaChannelOpt() : clipped.AlphaChannel(),
                                                          &update, nullptr, {}, Filter, alphaFilter)
                       : resample::TWeighting::None;
      weighted = weighting == resample::TWeighting::Premultiplied;
      if (weighting == resample::TWeighting::None) ResampleFiltered(from, &temp, nullptr, &update, nullptr, {}, Filter);
    }
  }
  // Has to follow the colours, because DivideByAlpha needs both results. When the colours were
  // weighted, the alpha uses alphaFilter, the one handed to the weighted resampler; with different
  // filters the division would not undo the weighting.
  if (alphaChannel) {
    TBLBitmap* alpha = temp.AlphaChannel();
    ResampleFilteredGray8(clipped.AlphaChannel(), alpha, weighted ? alphaFilter : Filter, &update);
    // Carries over the opaque mark, so that the final render skips blending for a channel that was
    // full in the source.
    alpha->SetFull(AlphaChannelOpt()->Full());
    if (weighted) resample::DivideByAlpha(&temp, alpha, &update);
  }

  // Cleared when a mask exists but nothing of it is left in the visible part. The adjustments must
  // then be dropped: temp without a mask would have them applied to the whole picture.
  bool carry = true;
  if (!AdjustmentsMaskEmpty(GetAdjustmentsMask())) {
    TBLMask mask;
    // Works on a copy, since moving and resizing would otherwise alter the source's own mask.
    mask.Assign(*GetAdjustmentsMask());
    int32_t ox = -xSrc, oy = -ySrc;
    // Shifts the mask so that source point (xSrc, ySrc) becomes its origin; the resize after it
    // cuts it to the source part. Only then does scaling to dxDst x dyDst line up with the pixels
    // of temp.
    mask.TranslateBitmap(ox, oy, true);
    mask.Resize(dxSrc, dySrc);
    std::unique_ptr<TBLMask> resampled = mask.CreateResampledMask(dxDst, dyDst);
    if (resampled == nullptr || resampled->IsEmpty())
      carry = false;
    else
      temp.SetAdjustmentsMask(std::move(resampled));
  }
  // The settings are handed to temp and take effect in the final render, after resampling, so they
  // work on the filtered colours.
  if (carry) {
    for (TBLChannel ch : {blcRed, blcGreen, blcBlue}) temp.SetChannelOffset(ch, GetChannelOffset(ch));
    temp.SetEnableChannelOffset(EnableChannelOffset());
    temp.SetContrast(Contrast());
    temp.SetBlackValue(BlackValue());
    temp.SetWhiteValue(WhiteValue());
    temp.AssignColorMap(ColorMap());
  }
  // UpdRect goes on in destination coordinates, unlike the update rectangle above, because this
  // call draws into Dest.
  temp.RenderToTBLBitmap(Dest, noX, noY, UpdRect, xDst, yDst, dxDst, dyDst, 0, 0, dxDst, dyDst, EnableAlpha,
                         SolidBackground, Transparency, rfNone, true, RenderOperation, Opacity);
}

// ---- Wrappers

void TBLBitmap::RenderToTBLBitmapEx(TBLBitmap* Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                                    int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, bool bEnableAlpha,
                                    int32_t Transparency, TResampleFilter Filter, TBLRenderOperation RenderOperation,
                                    double Opacity) {
  // Local tables, discarded with FreeTables, so each call computes its mapping anew. Code that
  // redraws the same view repeatedly can keep its tables by calling RenderToTBLBitmap itself.
  std::unique_ptr<TBLRenderLUT> x, y;
  RenderToTBLBitmap(Dest, x, y, nullptr, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, bEnableAlpha, false,
                    Transparency, Filter, true, RenderOperation, Opacity);
}

void TBLBitmap::DrawToTBLBitmap(TBLBitmap* Dest, int32_t XDest, int32_t YDest) {
  RenderToTBLBitmapEx(Dest, XDest, YDest, Width(), Height(), 0, 0, Width(), Height(), true, 255, rfNone, bllNormal, 1);
}

void TBLBitmap::DrawToTBLBitmap(TBLBitmap* Dest, int32_t XDest, int32_t YDest, const TBLRectangle& SrcRect) {
  if (SrcRect.width <= 0 || SrcRect.height <= 0) return;
  // Both sides get the same size, so the scale stays 1:1, and overhang is left to ClipRects. In a
  // bitmap 100 wide, a SrcRect at x 90 with width 20 draws 10 columns.
  const int32_t w = std::min(SrcRect.width, Width()), h = std::min(SrcRect.height, Height());
  RenderToTBLBitmapEx(Dest, XDest, YDest, w, h, SrcRect.x, SrcRect.y, w, h, true, 255, rfNone, bllNormal, 1);
}

void TBLBitmap::DrawToTBLBitmap(TBLBitmap* Dest, const TBLRectangle& DestRect, const TBLRectangle& SrcRect,
                                TResampleFilter Filter) {
  if (DestRect.width <= 0 || DestRect.height <= 0 || SrcRect.width <= 0 || SrcRect.height <= 0) return;
  // Here the source is trimmed but the destination is not, so what remains is stretched over the
  // whole DestRect. In a bitmap 100 wide, a SrcRect at x 90 with width 20 leaves 10 columns to
  // fill it. A rectangle past the edge gives 0, and the renderer then draws nothing.
  const int32_t w = Clamp64(std::min<int64_t>(SrcRect.width, int64_t{Width()} - SrcRect.x), 0, INT32_MAX);
  const int32_t h = Clamp64(std::min<int64_t>(SrcRect.height, int64_t{Height()} - SrcRect.y), 0, INT32_MAX);
  RenderToTBLBitmapEx(Dest, DestRect.x, DestRect.y, DestRect.width, DestRect.height, SrcRect.x, SrcRect.y, w, h, true,
                      255, Filter, bllNormal, 1);
}

void TBLBitmap::DrawToTBLBitmap(TBLBitmap* Dest, int32_t XDest, int32_t YDest, int32_t Transparency,
                                TBLRenderOperation RenderOperation) {
  // Transparency works as a weight: 255 draws the picture in full and 0 leaves it see-through.
  RenderToTBLBitmapEx(Dest, XDest, YDest, Width(), Height(), 0, 0, Width(), Height(), true, Transparency, rfNone,
                      RenderOperation, 1);
}

void TBLBitmap::RenderToTBitmap(vcl::TBitmap* Dest, std::unique_ptr<TBLRenderLUT>& XLUT,
                                std::unique_ptr<TBLRenderLUT>& YLUT, const TRect* UpdRect, int32_t xDst, int32_t yDst,
                                int32_t dxDst, int32_t dyDst, int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc,
                                bool EnableAlpha, bool SolidBackground, int32_t Transparency, TResampleFilter Filter,
                                bool FreeTables, TBLRenderOperation RenderOperation, double Opacity) {
  if (Dest == nullptr) throw EBLException("Dest bitmap must be bl24RGB");
  TBLBitmap shown;
  // Wraps the run-time bitmap so that the core can draw into it as a TBLBitmap. Its pixel format
  // is not tested here; the core raises the exception for anything but 24 bits.
  shown.EncapsulateTBitmap(Dest, false);
  RenderToTBLBitmap(&shown, XLUT, YLUT, UpdRect, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, EnableAlpha,
                    SolidBackground, Transparency, Filter, FreeTables, RenderOperation, Opacity);
}

void TBLBitmap::RenderToTBitmapEx(vcl::TBitmap* Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                                  int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t Transparency,
                                  TResampleFilter Filter, TBLRenderOperation RenderOperation, double Opacity) {
  // A plain copy of a bitmap that already lives in a run-time bitmap is a
  // block transfer; any other image would first have to move there, which
  // rendering must not do to its source.
  const bool plain = Transparency == 255 && RenderOperation == bllNormal && Opacity == 1 && xSrc == 0 && ySrc == 0 &&
                     dxSrc == Width() && dySrc == Height() && PixelFormat() == bl24RGB && AlphaChannelOpt() == nullptr &&
                     !AlphaInFourthByte(*this) && dxSrc == dxDst && dySrc == dyDst && Location() == blTBitmap &&
                     IsNeutral(*this) && Dest != nullptr && Dest->PixelFormat() == vcl::pf24bit;
  // The block transfer is a shortcut: when a canvas is missing or BitBlt fails, control falls
  // through to the ordinary render below.
  if (plain) {
    vcl::TBitmap* own = VclBitmap();
    if (own != nullptr && Dest->Canvas() != nullptr &&
        gdi::BitBlt(Dest->Canvas()->Handle(), xDst, yDst, dxDst, dyDst, own->Canvas()->Handle(), 0, 0, gdi::SRCCOPY))
      return;
  }
  std::unique_ptr<TBLRenderLUT> x, y;
  RenderToTBitmap(Dest, x, y, nullptr, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, true, false, Transparency,
                  Filter, true, RenderOperation, Opacity);
}

void TBLBitmap::RenderToCanvasWithAlpha(vcl::TCanvas* Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                                        int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc,
                                        int32_t Transparency, TResampleFilter Filter,
                                        TBLRenderOperation RenderOperation, double Opacity) {
  if (Dest == nullptr || dxDst <= 0 || dyDst <= 0) return;
  vcl::TBitmap area;
  area.SetPixelFormat(vcl::pf24bit);
  area.SetSize(dxDst, dyDst);
  // The canvas content is fetched first because blending needs the pixels behind the picture. The
  // order is fetch, blend, write back, and the device must allow its pixels to be read.
  gdi::BitBlt(area.Canvas()->Handle(), 0, 0, dxDst, dyDst, Dest->Handle(), xDst, yDst, gdi::SRCCOPY);
  std::unique_ptr<TBLRenderLUT> x, y;
  // The destination starts at 0, 0 because area holds just the target rectangle; xDst and yDst
  // matter only in the two transfers.
  RenderToTBitmap(&area, x, y, nullptr, 0, 0, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, true, false, Transparency, Filter,
                  true, RenderOperation, Opacity);
  gdi::BitBlt(Dest->Handle(), xDst, yDst, dxDst, dyDst, area.Canvas()->Handle(), 0, 0, gdi::SRCCOPY);
}

void TBLBitmap::DrawToCanvasWithAlpha(vcl::TCanvas* DestCanvas, int32_t xDst, int32_t yDst, int32_t Transparency,
                                      double Opacity) {
  RenderToCanvasWithAlpha(DestCanvas, xDst, yDst, Width(), Height(), 0, 0, Width(), Height(), Transparency, rfNone,
                          bllNormal, Opacity);
}

// ---- Printing

void TBLBitmap::RenderToCanvas(vcl::TCanvas* DestCanvas, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                               TResampleFilter Filter, double Gamma, TColor BackgroundColor, bool MaintainAR) {
  WritePrintLog("TBLBitmap.RenderToCanvas: begin");
  if (DestCanvas == nullptr || Width() <= 0 || Height() <= 0 || dxDst <= 0 || dyDst <= 0) return;
  // The fit may change the position and size in place, so the sizes are tested again right after
  // it.
  if (MaintainAR) ComputeFitBounds(Width(), Height(), xDst, yDst, dxDst, dyDst, false, 0, true, true, true, true);
  if (dxDst <= 0 || dyDst <= 0) return;
  gdi::HDC dc = DestCanvas->Handle();

  // The alpha is blended onto the background in a copy: the user's image
  // must come out of printing as it went in.
  TBLBitmap merged;
  TBLBitmap* image = this;
  if (HasPartialAlphaChannel(*this)) {
    if (!CopyBitmapImage(*this, merged, true)) throw vcl::EOutOfMemory("Out of memory");
    merged.RemoveAlphaChannel(true, BackgroundColor);
    image = &merged;
  }
  // Guards the bitmap that is really read, which may be merged rather than this one.
  TAccessGuard readOnly(image, {bldRead});

  if (Filter == rfNone || (dxDst == Width() && dyDst == Height())) {
    WritePrintLog("TBLBitmap.RenderToCanvas: filter=none, gamma=1, gamma=0");
    TDib24 dib = MakeDIB24(*image, 0, image->Height());
    // A Gamma of 0 or less means no correction, just as 1 does; DrawToCanvas relies on that by
    // passing 0.
    if (Gamma != 1 && Gamma != 0 && Gamma > 0) {
      uint8_t table[256];
      GammaTable(Gamma, table);
      ApplyTable(dib.Bits.data(), dib.Bits.size(), table);
    }
    WritePrintLog("TBLBitmap.RenderToCanvas: calling _DIBDrawTo");
    // With rfNone the device does the scaling, and this mode drops surplus rows and columns
    // instead of combining their colours.
    gdi::SetStretchBltMode(dc, gdi::COLORONCOLOR);
    gdi::StretchDIBits(dc, xDst, yDst, dxDst, dyDst, 0, 0, image->Width(), image->Height(), dib.Bits.data(),
                       dib.Header, gdi::DIB_RGB_COLORS, gdi::SRCCOPY);
  } else {
    // The picture is sent in strips so that no single DIB gets too large. A strip takes at most a
    // quarter of MinFileSize and at most 41943040 bytes: with rows of 30000 bytes that limits n to
    // 1398. One row is the minimum, even if it alone exceeds the limits.
    const int64_t R = BitmapRowLength(dxDst, 24, BitAlignment());
    int64_t n = std::min<int64_t>(dyDst, R > 0 ? (MinFileSize() / 4) / R : dyDst);
    n = std::max<int64_t>(n, 1);
    while (n >= 2 && R * n > 41943040) --n;
    WritePrintLog("TBLBitmap.RenderToCanvas: stripHeight=" + std::to_string(n));
    WritePrintLog("TBLBitmap.RenderToCanvas: allocating " + std::to_string(dxDst) + "x" + std::to_string(dyDst));
    TBLBitmap temp;
    const TBLPixelFormat format = image->PixelFormat();
    // Filtering is offered for bl24RGB and bl1g sources. Every other format is stretched by
    // nearest pixel in its own format, whatever Filter says.
    if (Filter == rfNone || (format != bl1g && format != bl24RGB)) {
      WritePrintLog("TBLBitmap.RenderToCanvas: _BLBmpStretchEx");
      if (!temp.Allocate(dxDst, dyDst, format, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
      StretchNearest(image, &temp, nullptr, {});
    } else if (format == bl24RGB) {
      WritePrintLog("TBLBitmap.RenderToCanvas: _ResampleEx");
      if (!temp.Allocate(dxDst, dyDst, bl24RGB, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
      ResampleFiltered(image, &temp, nullptr, nullptr, nullptr, {}, Filter);
    } else {
      WritePrintLog("TBLBitmap.RenderToCanvas: _Resample1BitEx");
      const TBLPixelFormat target = Filter == rfProjectBW || Filter == rfProjectWB ? bl1g : bl24RGB;
      if (!temp.Allocate(dxDst, dyDst, target, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
      ResampleFilteredBW(image, &temp, Filter);
    }
    DestCanvas->SetCopyMode(gdi::SRCCOPY);
    uint8_t table[256];
    // On this road the correction applies to a 24-bit temporary; one in another format is printed
    // as it is.
    const bool gamma = temp.PixelFormat() == bl24RGB && Gamma > 0 && Gamma != 1;
    if (gamma) {
      WritePrintLog("TBLBitmap.RenderToCanvas: gamma");
      GammaTable(Gamma, table);
    }
    for (int32_t y = 0; y < temp.Height();) {
      // The last strip may be shorter: 2500 rows with n = 1000 go out as 1000, 1000 and 500.
      const int32_t rows = static_cast<int32_t>(std::min<int64_t>(n, temp.Height() - y));
      WritePrintLog("TBLBitmap.RenderToCanvas: PrintPict y=" + std::to_string(y));
      WritePrintLog("PrintPict: calling _CopyBitmaptoDIBEx");
      // Each strip has its own DIB, released at the end of the pass, so memory holds temp and one
      // strip at a time.
      TDib24 dib = MakeDIB24(temp, y, rows);
      if (gamma) ApplyTable(dib.Bits.data(), dib.Bits.size(), table);
      WritePrintLog("PrintPict: calling _DIBDrawTo");
      // Drawn 1:1, since temp already has the final size; yDst + y makes the strips join without
      // gap or overlap.
      gdi::StretchDIBits(dc, xDst, yDst + y, temp.Width(), rows, 0, 0, temp.Width(), rows, dib.Bits.data(),
                         dib.Header, gdi::DIB_RGB_COLORS, gdi::SRCCOPY);
      WritePrintLog("PrintPict: calling GlobalFree");
      y += rows;
    }
  }
  WritePrintLog("TBLBitmap.RenderToCanvas: end");
}

void TBLBitmap::RenderToCanvas(vcl::TCanvas* DestCanvas, const TRect& DestRect, TResampleFilter Filter, double Gamma,
                               TColor BackgroundColor, bool MaintainAR) {
  // Right and Bottom are exclusive here: Left 10 and Right 30 give a width of 20. The update
  // rectangles of the renderer are inclusive instead.
  RenderToCanvas(DestCanvas, DestRect.Left, DestRect.Top, DestRect.Right - DestRect.Left,
                 DestRect.Bottom - DestRect.Top, Filter, Gamma, BackgroundColor, MaintainAR);
}

void TBLBitmap::DrawToCanvas(vcl::TCanvas* DestCanvas, int32_t xDst, int32_t yDst) {
  RenderToCanvas(DestCanvas, xDst, yDst, Width(), Height(), rfNone, 0, vcl::clWhite, false);
}

// ---- Stretch with coverage

void TBLBitmap::StretchRectTo(TBLBitmap* Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                              int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, TResampleFilter Filter,
                              int32_t Transparency, double Opacity) {
  // Copies colours without blending and writes the weights into Dest's alpha channel instead. The
  // filtered case first makes a temporary of the final size and calls the method again with
  // rfNone; the unfiltered case maps columns and rows by nearest pixel, then writes coverage, then
  // colours.
  if (dxDst <= 0 || dyDst <= 0 || dxSrc <= 0 || dySrc <= 0 || IsEmpty()) return;
  if (Dest == nullptr || Dest->PixelFormat() != bl24RGB) throw EBLException("Dest bitmap must be bl24RGB");
  if (Dest->IsEmpty() || Dest == this) return;
  Transparency = ClampInt(Transparency, 0, 255);
  Opacity = std::isnan(Opacity) ? 0 : std::clamp(Opacity, 0.0, 1.0);
  TAccessGuard sourceAccess(this, {bldRead});

  if (Filter != rfNone && (dxSrc != dxDst || dySrc != dyDst)) {
    // Both rectangles clipped first, as the renderer clips them: the
    // temporary is never larger than what the destination shows, and only
    // the source inside the bitmap is read.
    TRenderRects r{xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, 0, 0};
    if (!ClipRects(r, Dest->Width(), Dest->Height(), Width(), Height())) return;
    xDst = r.xDst;
    yDst = r.yDst;
    dxDst = r.dxDst;
    dyDst = r.dyDst;
    const int32_t x0 = r.xSrc, y0 = r.ySrc, w = r.dxSrc, h = r.dySrc;
    TBLBitmap temp;
    TBLBitmap* alphaSource = AlphaChannelOpt();
    if (PixelFormat() == bl1g && alphaSource == nullptr && dxSrc >= dxDst) {
      if (!temp.Allocate(dxDst, dyDst, bl24RGB, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
      AverageBWToGray(this, x0, y0, &temp, x0 + w - 1, y0 + h - 1);
    } else {
      TBLBitmap part;
      // ClipRects has already put the part inside the bitmap, which CopyRect needs.
      CopyRect(*this, x0, y0, w, h, part);
      if (PixelFormat() == bl1g) {
        const TBLPixelFormat target = Filter == rfProjectBW || Filter == rfProjectWB ? bl1g : bl24RGB;
        if (!temp.Allocate(dxDst, dyDst, target, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
        ResampleFilteredBW(&part, &temp, Filter);
      } else {
        if (!temp.Allocate(dxDst, dyDst, bl24RGB, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
        ResampleFiltered(&part, &temp, nullptr, nullptr, nullptr, {}, Filter);
      }
      // The alpha of the same part is resampled into temp's own channel, where the nested call
      // finds it. Copying the Full mark lets that call treat an opaque channel as no alpha.
      if (alphaSource != nullptr) {
        TBLBitmap partAlpha;
        CopyRect(*alphaSource, x0, y0, w, h, partAlpha);
        ResampleFilteredGray8(&partAlpha, temp.AlphaChannel(), Filter, nullptr);
        temp.AlphaChannel()->SetFull(alphaSource->Full());
      }
    }
    // The sizes now match and the filter is rfNone, so the nested call takes the unfiltered road.
    // Transparency and Opacity are passed on here and have not been applied before, so they count
    // once.
    temp.StretchRectTo(Dest, xDst, yDst, dxDst, dyDst, 0, 0, temp.Width(), temp.Height(), rfNone, Transparency,
                       Opacity);
    return;
  }

  const int32_t DW = Dest->Width(), DH = Dest->Height(), SW = Width(), SH = Height();
  // Steps with 14 fraction bits: 300 source columns on 200 give 24576, so the destination column
  // at offset 3 reads offset 73728 >> 14 = 4.
  const int64_t xf = static_cast<int64_t>(std::trunc(static_cast<double>(dxSrc) / dxDst * 16384));
  const int64_t yf = static_cast<int64_t>(std::trunc(static_cast<double>(dySrc) / dyDst * 16384));
  // Destination columns whose source column lies inside the source, and
  // inside the destination: both are runs, since the mapping only grows.
  auto span = [](int32_t Origin, int32_t Size, int32_t DestSize, int32_t SrcOrigin, int64_t Factor, int32_t SrcSize,
                 std::vector<int32_t>& Map, int32_t& First) {
    Map.clear();
    First = -1;
    // The loop starts at the destination's edge, but the mapping is still measured from Origin, so
    // a picture hanging over the edge keeps its alignment. Skips happen only at the start and the
    // end, which is why Map[i] belongs to column First + i without gaps.
    for (int64_t x = std::max<int64_t>(Origin, 0); x < std::min<int64_t>(int64_t{Origin} + Size, DestSize); ++x) {
      const int64_t s = SrcOrigin + (((x - Origin) * Factor) >> 14);
      if (s < 0) continue;
      if (s >= SrcSize) break;
      if (First < 0) First = static_cast<int32_t>(x);
      Map.push_back(static_cast<int32_t>(s));
    }
  };
  std::vector<int32_t> xs, ys;
  int32_t x1, y1;
  span(xDst, dxDst, DW, xSrc, xf, SW, xs, x1);
  span(yDst, dyDst, DH, ySrc, yf, SH, ys, y1);
  // When either run is empty its First is still -1, so nothing below may use x1 or y1.
  if (xs.empty() || ys.empty()) return;
  const int32_t n = static_cast<int32_t>(xs.size());

  // Coverage into the destination's alpha channel.
  TBLBitmap* destAlpha = Dest->AlphaChannel();
  TBLBitmap* srcAlpha = HasPartialAlphaChannel(*this) ? AlphaChannelOpt() : nullptr;
  const bool fourth = AlphaInFourthByte(*this);
  // The coverage for pixels without alpha of their own, truncated: 255 at Opacity 0.5 gives 127.
  const int32_t flat = static_cast<int32_t>(std::trunc(Transparency * Opacity));
  {
    TAccessGuard alphaRead(srcAlpha, {bldRead});
    for (size_t j = 0; j < ys.size(); ++j) {
      auto* d = static_cast<uint8_t*>(destAlpha->GetScanline(y1 + static_cast<int32_t>(j)));
      if (d == nullptr) continue;
      d += x1;
      if (srcAlpha == nullptr && !fourth) {
        std::memset(d, flat, static_cast<size_t>(n));
        continue;
      }
      const uint8_t* s;
      if (fourth) {
        s = static_cast<const uint8_t*>(GetScanline(ys[j]));
      } else {
        // An alpha bitmap of another size is read in proportion: with 200 source rows and 100
        // alpha rows, source row 50 reads alpha row 25. Columns are treated the same way below.
        const int32_t ay =
            ClampInt(static_cast<int32_t>(int64_t{ys[j]} * srcAlpha->Height() / SH), 0, srcAlpha->Height() - 1);
        s = static_cast<const uint8_t*>(srcAlpha->GetScanline(ay));
      }
      if (s == nullptr) continue;
      for (int32_t i = 0; i < n; ++i) {
        int32_t sx = xs[static_cast<size_t>(i)];
        if (!fourth && srcAlpha->Width() != SW)
          sx = ClampInt(static_cast<int32_t>(int64_t{sx} * srcAlpha->Width() / SW), 0, srcAlpha->Width() - 1);
        const int32_t a = fourth ? s[int64_t{sx} * 4 + 3] : s[sx];
        // The smaller of the two weights counts, not their product: Transparency 200, alpha 100
        // and Opacity 0.5 give 50.
        d[i] = static_cast<uint8_t>(std::trunc(std::min(Transparency, a) * Opacity));
      }
    }
    destAlpha->SyncFull();
  }

  // Pixels, every format through its colours.
  std::vector<TRGB> palette;
  if (PixelFormat() == bl8p)
    for (int32_t i = 0; i < PaletteLength(); ++i) palette.push_back(GetPalette(i));
  std::vector<uint8_t> bgr;
  TAccessGuard destAccess(Dest, {bldRead, bldWrite});
  for (size_t j = 0; j < ys.size(); ++j) {
    const auto* s = static_cast<const uint8_t*>(GetScanline(ys[j]));
    auto* d = static_cast<uint8_t*>(Dest->GetScanline(y1 + static_cast<int32_t>(j)));
    if (s == nullptr || d == nullptr) continue;
    d += int64_t{x1} * 3;
    // A factor of exactly 1.0 makes the source columns consecutive, so the run can be copied in
    // one piece from xs[0].
    if (PixelFormat() == bl24RGB && xf == 16384) {
      std::memcpy(d, s + int64_t{xs[0]} * 3, static_cast<size_t>(n) * 3);
      continue;
    }
    const uint8_t* colours = s;
    if (PixelFormat() != bl24RGB) {
      // The full source row is converted, not just the visible part, because xs holds column
      // numbers counted from the start of the row.
      bgr.resize(static_cast<size_t>(SW) * 3);
      convrows::RowToBGR(PixelFormat(), palette, convrows::TGrayWindow{}, s, bgr.data(), SW);
      colours = bgr.data();
    }
    for (int32_t i = 0; i < n; ++i) std::memcpy(d + int64_t{i} * 3, colours + int64_t{xs[static_cast<size_t>(i)]} * 3, 3);
  }
  Dest->Changed();
}

// ---- Row buffers and run-time bitmaps

void TransferBufferRectWithTBitmap(uint8_t* Buffer, int64_t BufferSize, int64_t RowLength, int32_t BitsPerPixel,
                                   TBLTransferDirection Direction, int32_t Rows, int32_t Cols, int32_t x, int32_t y,
                                   int32_t BufRow, int32_t BufCol, vcl::TBitmap* Bitmap) {
  // Moves a block between a packed buffer and a run-time bitmap whose rows run in opposite
  // directions. Unsupported formats and negative positions are a silent no-op, while blocks that
  // are too large are cut down.
  if (Buffer == nullptr || Bitmap == nullptr || Rows <= 0 || Cols <= 0 || RowLength <= 0) return;
  if (BitsPerPixel != 1 && BitsPerPixel != 8 && BitsPerPixel != 24) return;
  const vcl::TPixelFormat format = Bitmap->PixelFormat();
  int32_t bitmapBits;
  switch (format) {
    case vcl::pf1bit: bitmapBits = 1; break;
    case vcl::pf8bit: bitmapBits = 8; break;
    case vcl::pf24bit: bitmapBits = 24; break;
    default: return;
  }
  // The one conversion offered is reading a 1-bit bitmap into a 24-bit buffer; otherwise both
  // sides need the same depth.
  const bool expand = Direction == bltdBitmapToBuffer && bitmapBits == 1 && BitsPerPixel == 24;
  if (bitmapBits != BitsPerPixel && !expand) return;
  if (x < 0 || y < 0 || BufRow < 0 || BufCol < 0) return;
  // Whatever lies outside the bitmap or the buffer is not transferred.
  Cols = static_cast<int32_t>(std::min<int64_t>(Cols, int64_t{Bitmap->Width()} - x));
  Rows = static_cast<int32_t>(std::min<int64_t>(Rows, int64_t{Bitmap->Height()} - y));
  // Counts complete rows only, so a partial row at the end of the buffer is not touched.
  const int64_t bufferRows = BufferSize / RowLength;
  Rows = static_cast<int32_t>(std::min<int64_t>(Rows, bufferRows - BufRow));
  // How many pixels fit into one buffer row: 100 bytes at 24 bits hold 800 / 24 = 33.
  const int64_t bufferCols = RowLength * 8 / BitsPerPixel;
  Cols = static_cast<int32_t>(std::min<int64_t>(Cols, bufferCols - BufCol));
  if (Rows <= 0 || Cols <= 0) return;
  for (int32_t k = 0; k < Rows; ++k) {
    uint8_t* b = Buffer + (int64_t{BufRow} + k) * RowLength;
    // Buffer rows are bottom-up: with y = 10 and Rows = 3, the first buffer row pairs with bitmap
    // row 12 and the last with row 10. Rows is the value after the cuts above.
    auto* row = static_cast<uint8_t*>(Bitmap->ScanLine(y + Rows - 1 - k));
    if (Direction == bltdBufferToBitmap) {
      if (bitmapBits == 1)
        CopyBitRange(row, b, x, RowLength, Cols, BufCol);
      else
        std::memcpy(row + int64_t{x} * (bitmapBits / 8), b + int64_t{BufCol} * (bitmapBits / 8),
                    static_cast<size_t>(Cols) * (bitmapBits / 8));
    } else if (expand) {
      for (int32_t i = 0; i < Cols; ++i) {
        // Each bit becomes three equal bytes, black or white; the bitmap's own palette is not
        // consulted.
        const uint8_t v = GetRowBit(row, x + i) != 0 ? 255 : 0;
        std::memset(b + (int64_t{BufCol} + i) * 3, v, 3);
      }
    } else if (bitmapBits == 1) {
      // 1-bit columns may start inside a byte on either side, so bits are copied from column x to
      // column BufCol.
      CopyBitRange(b, row, BufCol, Bitmap->RowLength(), Cols, x);
    } else {
      std::memcpy(b + int64_t{BufCol} * (bitmapBits / 8), row + int64_t{x} * (bitmapBits / 8),
                  static_cast<size_t>(Cols) * (bitmapBits / 8));
    }
  }
}

}  // namespace bl
