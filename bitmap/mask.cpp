/*
 * Holds an image selection as one coverage value per pixel, 1 or 8 bits deep, and paints, moves,
 * resizes, blends and copies through it. Three pieces of state travel together: the pixel buffer,
 * allocated only on first need, a bounding box of the selected pixels, and a flag saying that
 * every pixel is fully set. Painting routines write rows through HorizSpan and widen the box with
 * GrowBox, while SyncRect and SyncFull recompute box and flag from the pixels. Copying and moving
 * look only inside the box, so a set pixel outside it is ignored. Antialiased shapes, feathering
 * and smoothing work on a bitmap and bring the result back.
 */
#include "bitmap/mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/blur.h"
#include "bitmap/conversion.h"
#include "bitmap/conversion_rows.h"
#include "bitmap/resample.h"
#include "foundation/geometry.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// The leftmost pixel is the highest bit of its byte. Pixel 10 lies in byte 10 >> 3 = 1 under
// kBit[10 & 7] = 0x20.
constexpr uint8_t kBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// Takes a 64-bit value so that callers can add offsets to 32-bit coordinates without overflow
// before the result is narrowed. lo must not be above hi, as std::clamp requires.
int32_t ClampTo(int64_t v, int32_t lo, int32_t hi) { return static_cast<int32_t>(std::clamp<int64_t>(v, lo, hi)); }

// One inclusive interval per axis; empty when Lo > Hi.
struct TSpan {
  int64_t Lo, Hi;
  // Can only shrink the interval: 0..9 limited to 5..20 gives 5..9, and limited to 12..20 gives
  // 12..9, which counts as empty.
  void Limit(int64_t lo, int64_t hi) {
    Lo = std::max(Lo, lo);
    Hi = std::min(Hi, hi);
  }
};

// Fills a bl8g or bl1g bitmap from the mask's rows (the smaller row length).
void MaskToBitmap(TBLMask& Mask, TBLBitmap& Bitmap, TBLPixelFormat Format) {
  // The rows are copied as raw bytes, so Format must have the mask's own depth. Both sides are
  // addressed by row number, which leaves each free to store its rows in its own order.
  Bitmap.Allocate(Mask.Width(), Mask.Height(), Format, blNoFill, 255);
  const int64_t n = std::min<int64_t>(Mask.RowLen(), Bitmap.RowLen());
  for (int32_t y = 0; y < Mask.Height(); ++y)
    std::memcpy(Bitmap.GetScanline(y), Mask.GetScanline(y), static_cast<size_t>(n));
}

}  // namespace

TBLMask::TBLMask() = default;
TBLMask::~TBLMask() = default;

// An empty buffer stands for a mask with no pixel set, so the first use creates it zeroed. Nothing
// happens if it already exists or if the mask has no area.
void TBLMask::EnsureBits() {
  if (fBits.empty() && fRowLen > 0 && fHeight > 0) fBits.assign(static_cast<size_t>(fRowLen * fHeight), 0);
}

// The corners start crossed over, low at EmptyBound and high at 0, so that the min and max in
// GrowBox can begin from them.
void TBLMask::SetEmptyBox() {
  fX1 = fY1 = EmptyBound;
  fX2 = fY2 = 0;
}

// Widens the box and never shrinks it. Coordinates are pulled onto the mask first: on a mask 100
// wide, -5..120 becomes 0..99. A caller must therefore drop areas lying wholly outside, or they
// would add an edge row or column to the box.
void TBLMask::GrowBox(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  if (fWidth <= 0 || fHeight <= 0) return;
  fX1 = std::min(fX1, ClampTo(x1, 0, fWidth - 1));
  fY1 = std::min(fY1, ClampTo(y1, 0, fHeight - 1));
  fX2 = std::max(fX2, ClampTo(x2, 0, fWidth - 1));
  fY2 = std::max(fY2, ClampTo(y2, 0, fHeight - 1));
}

// Discards the old pixels. With a negative FillValue the new buffer is left for EnsureBits to
// create. With ResetSelRect false the old box and full flag survive, and the caller has to set
// them to suit the new size.
void TBLMask::AllocateBits(int32_t AWidth, int32_t AHeight, int32_t ABitsPerPixel, int32_t FillValue,
                           bool ResetSelRect) {
  fBits.clear();
  fBits.shrink_to_fit();
  fWidth = std::max(AWidth, 0);
  fHeight = std::max(AHeight, 0);
  // Pixel routines know 1 and 8 bits only; any other depth would let
  // them index past a shorter row.
  fBitsPerPixel = ABitsPerPixel == 1 ? 1 : 8;
  // Rows are padded to whole 32-bit words: 10 pixels take (10 + 31) / 32 * 4 = 4 bytes at 1 bit
  // and (80 + 31) / 32 * 4 = 12 bytes at 8 bits.
  fRowLen = (int64_t(fWidth) * fBitsPerPixel + 31) / 32 * 4;
  if (ResetSelRect) {
    SetEmptyBox();
    fFull = false;
  }
  if (FillValue >= 0) Fill(FillValue);
}

void TBLMask::FreeBits() {
  fBits.clear();
  fBits.shrink_to_fit();
  // Depth 0 keeps the row length at 0 even after a later Resize, so SetPixel and HorizSpan do
  // nothing until AllocateBits or SetBitsPerPixel picks a depth again.
  fWidth = fHeight = fBitsPerPixel = 0;
  fRowLen = 0;
}

// Creates the buffer on demand, so null means the mask has no storage to give. RowIndex is not
// checked here, and the pointer dies when the buffer is replaced, as in Resize or SetBitsPerPixel.
uint8_t* TBLMask::GetScanline(int32_t RowIndex) {
  EnsureBits();
  return fBits.empty() ? nullptr : Row(RowIndex);
}

// Rows are stored bottom-up, so the first byte belongs to the lowest row of the mask.
uint8_t* TBLMask::GetBits() {
  EnsureBits();
  return fBits.empty() ? nullptr : fBits.data();
}

void TBLMask::SetPixel(int32_t x, int32_t y, int32_t Alpha) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || fRowLen == 0) return;
  EnsureBits();
  // Clearing a pixel leaves the box alone, so the box may be wider than the set pixels until
  // SyncRect runs. Likewise the full flag can only be lost here; SyncFull has to be called to
  // regain it.
  if (Alpha != 0) GrowBox(x, y, x, y);
  uint8_t* row = Row(y);
  if (fBitsPerPixel == 1) {
    // Full means every bit set: only a set bit can keep it.
    fFull = fFull && Alpha != 0;
    if (Alpha != 0)
      row[x >> 3] |= kBit[x & 7];
    else
      row[x >> 3] &= static_cast<uint8_t>(~kBit[x & 7]);
  } else {
    fFull = fFull && Alpha == 255;
    row[x] = static_cast<uint8_t>(Alpha);
  }
}

// On a 1-bit mask the result is the bit in place, for instance 0x20 for x = 2, so compare it with
// 0 and not with 1. Pixels outside the mask or without a buffer read as 0, and nothing is
// allocated.
int32_t TBLMask::GetPixel(int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || fBits.empty()) return 0;
  const uint8_t* row = Row(y);
  return fBitsPerPixel == 1 ? (row[x >> 3] & kBit[x & 7]) : row[x];
}

bool TBLMask::IsPointInside(int32_t x, int32_t y) { return !fBits.empty() && GetPixel(x, y) != 0; }

// Writes whole bytes, padding included, and does not touch the box. On a 1-bit mask one byte
// covers eight pixels: 255 sets them all, while 1 would set only the last pixel of each eight.
void TBLMask::Fill(int32_t Alpha) {
  EnsureBits();
  const auto v = static_cast<uint8_t>(Alpha);
  std::fill(fBits.begin(), fBits.end(), v);
  // A 1-bit mask is full only when every bit was set.
  fFull = (v == 255);
}

void TBLMask::Empty() {
  // A mask without a buffer already reads as zero, so none is created just to clear it.
  if (!fBits.empty()) Fill(0);
  SetEmptyBox();
}

// Rebuilds the box from nothing, which is the way to make it tight again after pixels were
// cleared. Padding is never looked at, since x stays below the width.
void TBLMask::SyncRect() {
  SetEmptyBox();
  if (fBits.empty()) return;
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = Row(y);
    int32_t first = -1, last = -1;
    if (fBitsPerPixel == 1) {
      for (int32_t x = 0; x < fWidth; ++x) {
        if ((x & 7) == 0 && row[x >> 3] == 0) {
          // A zero byte holds no set pixel, so the scan skips it: adding 7 plus the loop's own
          // step lands on the next byte boundary.
          x += 7;
          continue;
        }
        if (row[x >> 3] & kBit[x & 7]) {
          if (first < 0) first = x;
          last = x;
        }
      }
    } else {
      for (int32_t x = 0; x < fWidth; ++x)
        if (row[x] != 0) {
          if (first < 0) first = x;
          last = x;
        }
    }
    // Only rows with a set pixel reach the box, so its top and bottom become the first and last
    // such rows.
    if (first >= 0) GrowBox(first, y, last, y);
  }
}

bool TBLMask::SyncFull() {
  // Cleared first so that every early return below reports a mask that is not full.
  fFull = false;
  if (fBits.empty() || fWidth <= 0 || fHeight <= 0) return fFull;
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = Row(y);
    if (fBitsPerPixel == 1) {
      // Whole bytes are compared at once and the rest bit by bit, because padding bits may hold
      // anything. At width 10, byte 0 is compared with 0xFF, then pixels 8 and 9 are tested
      // singly.
      const int32_t whole = fWidth / 8;
      for (int32_t i = 0; i < whole; ++i)
        if (row[i] != 0xFF) return fFull;
      for (int32_t x = whole * 8; x < fWidth; ++x)
        if (!(row[x >> 3] & kBit[x & 7])) return fFull;
    } else {
      for (int32_t x = 0; x < fWidth; ++x)
        if (row[x] != 255) return fFull;
    }
  }
  fFull = true;
  return fFull;
}

// Keeps the top left part of the mask and adds clear pixels on the right and below. The row length
// changes with the width, so the rows are copied one by one into a new buffer.
void TBLMask::Resize(int32_t NewWidth, int32_t NewHeight) {
  NewWidth = std::max(NewWidth, 0);
  NewHeight = std::max(NewHeight, 0);
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  const int64_t newRowLen = (int64_t(NewWidth) * std::max(fBitsPerPixel, 0) + 31) / 32 * 4;
  if (!fBits.empty()) {
    std::vector<uint8_t> bits(static_cast<size_t>(newRowLen * NewHeight), 0);
    // Only the old pixels travel: the padding of a filled 1-bit row is
    // set too and must not become new pixels.
    const int32_t keepW = std::min(fWidth, NewWidth);
    const int64_t keepBytes = fBitsPerPixel == 1 ? keepW / 8 : keepW;
    const int32_t rows = std::min(fHeight, NewHeight);
    for (int32_t y = 0; y < rows; ++y) {
      const uint8_t* src = Row(y);
      uint8_t* dst = bits.data() + int64_t(NewHeight - 1 - y) * newRowLen;
      std::memcpy(dst, src, static_cast<size_t>(keepBytes));
      // The last partial byte keeps only its leading bits. For keepW = 10 the shift gives 0xFF00
      // >> 2 = 0x3FC0, whose low byte 0xC0 lets pixels 8 and 9 through.
      if (fBitsPerPixel == 1 && (keepW & 7) != 0)
        dst[keepBytes] = static_cast<uint8_t>(src[keepBytes] & (0xFF00 >> (keepW & 7)));
    }
    fBits.swap(bits);
  }
  fRowLen = newRowLen;
  fWidth = NewWidth;
  fHeight = NewHeight;
  // The old box is pulled inside the new size without scanning pixels. A box at 50..60 becomes
  // 39..39 on a mask cut to 40 columns, so it may then cover no set pixel.
  if (!IsEmpty()) {
    if (fWidth == 0 || fHeight == 0) {
      SetEmptyBox();
    } else {
      fX1 = std::min(fX1, fWidth - 1);
      fX2 = std::min(fX2, fWidth - 1);
      fY1 = std::min(fY1, fHeight - 1);
      fY2 = std::min(fY2, fHeight - 1);
    }
  }
}

// Converts the pixels in place of the old ones; depths other than 1 and 8 are ignored. Going to 1
// bit, every nonzero level becomes a set bit, and going to 8 bits a set bit becomes 255, so a
// round trip turns level 40 into 255. Zero stays zero either way, which keeps the box valid.
void TBLMask::SetBitsPerPixel(int32_t Value) {
  if ((Value != 1 && Value != 8) || Value == fBitsPerPixel) return;
  const int32_t oldBpp = fBitsPerPixel;
  std::vector<uint8_t> old;
  // The swap empties fBits, and EnsureBits allocates only when it is empty. The new buffer then
  // gets the new row length while the old pixels stay readable.
  old.swap(fBits);
  const int64_t oldRowLen = fRowLen;
  fBitsPerPixel = Value;
  fRowLen = (int64_t(fWidth) * Value + 31) / 32 * 4;
  if (old.empty() || (oldBpp != 1 && oldBpp != 8)) return;
  EnsureBits();
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* src = old.data() + int64_t(fHeight - 1 - y) * oldRowLen;
    uint8_t* dst = Row(y);
    for (int32_t x = 0; x < fWidth; ++x) {
      if (Value == 1) {
        if (src[x] != 0) dst[x >> 3] |= kBit[x & 7];
      } else {
        dst[x] = (src[x >> 3] & kBit[x & 7]) ? 255 : 0;
      }
    }
  }
}

void TBLMask::Assign(const TBLMask& Source) {
  // AllocateBits frees this mask's buffer before the copy, so assigning a mask to itself would
  // lose its pixels.
  if (&Source == this) return;
  AllocateBits(Source.fWidth, Source.fHeight, Source.fBitsPerPixel, -1, true);
  if (!Source.fBits.empty()) fBits = Source.fBits;
  fX1 = Source.fX1;
  fY1 = Source.fY1;
  fX2 = Source.fX2;
  fY2 = Source.fY2;
  fFull = Source.fFull;
}

// With AdaptSource the bitmap is stretched to the mask's present size and converted to its depth;
// otherwise the mask takes over the bitmap's size. An empty bitmap leaves the mask unchanged.
void TBLMask::Assign(TBLBitmap& Source, bool AdaptSource) {
  if (Source.IsEmpty()) return;
  TBLBitmap work;
  TBLBitmap* src = &Source;
  if (AdaptSource) {
    // A mask that has no width or height yet takes that side from the bitmap.
    const int32_t w = fWidth > 0 ? fWidth : Source.Width();
    const int32_t h = fHeight > 0 ? fHeight : Source.Height();
    TBLBitmap sized;
    sized.Allocate(w, h, Source.PixelFormat(), blNoFill, 255);
    StretchNearest(&Source, &sized, nullptr, nullptr);
    const TBLPixelFormat want = fBitsPerPixel == 1 ? bl1g : bl8g;
    if (sized.PixelFormat() != want) sized.SetPixelFormat(want);
    work.Assign(&sized);
    src = &work;
  } else if (Source.PixelFormat() != bl1g && Source.PixelFormat() != bl8g && Source.PixelFormat() != bl24RGB) {
    work.Assign(&Source);
    work.SetPixelFormat(bl8g);
    src = &work;
  }
  const int32_t w = src->Width(), h = src->Height();
  switch (src->PixelFormat()) {
    case bl1g:
    case bl8g: {
      AllocateBits(w, h, src->PixelFormat() == bl1g ? 1 : 8, -1, false);
      EnsureBits();
      const int64_t n = std::min<int64_t>(fRowLen, src->RowLen());
      for (int32_t y = 0; y < h; ++y) std::memcpy(Row(y), src->GetScanline(y), static_cast<size_t>(n));
      fFull = src->Full();
      break;
    }
    // Only 24-bit pixels arrive here, which the cast to TRGB relies on: other colour formats were
    // turned into gray above, and so was an adapted source. A gray level of 200 is stored as 50.
    default: {
      // Colour pixels become a quarter of their gray level.
      AllocateBits(w, h, 8, -1, false);
      EnsureBits();
      const auto coefs = convrows::ReadGrayCoefs();
      for (int32_t y = 0; y < h; ++y) {
        const auto* p = static_cast<const TRGB*>(src->GetScanline(y));
        uint8_t* d = Row(y);
        for (int32_t x = 0; x < w; ++x) d[x] = convrows::Gray8(p[x].r, p[x].g, p[x].b, coefs) / 4;
      }
      break;
    }
  }
  // The box is set to the whole mask without looking at the pixels. Callers that need it tight run
  // SyncRect afterwards, as ApplyAntiAliasing does.
  fX1 = 0;
  fY1 = 0;
  fX2 = fWidth - 1;
  fY2 = fHeight - 1;
}

// Makes a new mask of the same depth by nearest pixel and leaves this one alone. A source without
// a buffer gives a result without one.
std::unique_ptr<TBLMask> TBLMask::CreateResampledMask(int32_t NewWidth, int32_t NewHeight) {
  auto result = std::make_unique<TBLMask>();
  result->AllocateBits(NewWidth, NewHeight, fBitsPerPixel, -1, true);
  result->fFull = fFull;
  const int32_t nw = result->fWidth, nh = result->fHeight;
  if (nw == 0 || nh == 0 || fWidth == 0 || fHeight == 0) return result;
  if (!fBits.empty()) {
    result->EnsureBits();
    std::vector<int32_t> cols(static_cast<size_t>(nw));
    // Column i reads source column i * fWidth / nw, rounded down: from 4 to 8 columns, i = 5 reads
    // 5 * 4 / 8 = 2. The table saves repeating the division for every row.
    for (int32_t i = 0; i < nw; ++i) cols[static_cast<size_t>(i)] = static_cast<int32_t>(int64_t(i) * fWidth / nw);
    for (int32_t j = 0; j < nh; ++j) {
      const uint8_t* src = Row(static_cast<int32_t>(int64_t(j) * fHeight / nh));
      uint8_t* dst = result->Row(j);
      for (int32_t i = 0; i < nw; ++i) {
        const int32_t sx = cols[static_cast<size_t>(i)];
        if (fBitsPerPixel == 1) {
          if (src[sx >> 3] & kBit[sx & 7]) dst[i >> 3] |= kBit[i & 7];
        } else {
          dst[i] = src[sx];
        }
      }
    }
  }
  if (!IsEmpty()) {
    // X / (Width / NewWidth) taken exactly, truncated.
    result->fX1 = ClampTo(int64_t(fX1) * nw / fWidth, 0, nw - 1);
    result->fX2 = ClampTo(int64_t(fX2) * nw / fWidth, 0, nw - 1);
    result->fY1 = ClampTo(int64_t(fY1) * nh / fHeight, 0, nh - 1);
    result->fY2 = ClampTo(int64_t(fY2) * nh / fHeight, 0, nh - 1);
  }
  return result;
}

// Moves the boxed pixels by (ox, oy) and clears everything else. With CutSel the offset stands and
// pixels pushed over the edge are lost. Without it the offset itself is shortened so that the
// whole box stays inside, and the caller gets the shortened move back in ox and oy.
void TBLMask::TranslateBitmap(int32_t& ox, int32_t& oy, bool CutSel) {
  if (IsEmpty()) SyncRect();
  if (IsEmpty() || fWidth <= 0 || fHeight <= 0) return;
  // A box set by hand may reach outside; only the mask's part moves.
  int64_t x1 = std::max(fX1, 0), y1 = std::max(fY1, 0);
  int64_t x2 = std::min(fX2, fWidth - 1), y2 = std::min(fY2, fHeight - 1);
  if (CutSel) {
    // At width 100 with a box ending at 90 and ox = 20, cutting lowers the end to 100 - 20 - 1 =
    // 79, which lands on column 99. Without cutting, ox becomes 100 - 90 - 1 = 9 instead.
    if (x1 + ox < 0) x1 = -int64_t(ox);
    if (x2 + ox >= fWidth) x2 = int64_t(fWidth) - ox - 1;
    if (y1 + oy < 0) y1 = -int64_t(oy);
    if (y2 + oy >= fHeight) y2 = int64_t(fHeight) - oy - 1;
  } else {
    if (x1 + ox < 0)
      ox = static_cast<int32_t>(-x1);
    else if (x2 + ox >= fWidth)
      ox = static_cast<int32_t>(fWidth - x2 - 1);
    if (y1 + oy < 0)
      oy = static_cast<int32_t>(-y1);
    else if (y2 + oy >= fHeight)
      oy = static_cast<int32_t>(fHeight - y2 - 1);
  }
  if (ox == 0 && oy == 0) return;
  EnsureBits();
  if (x2 < x1 || y2 < y1) {
    // Nothing of the box stays inside.
    Empty();
    return;
  }
  // Source and target areas may overlap, so pixels are read from a copy. The buffer is zeroed in
  // between to leave nothing behind at the old place.
  std::vector<uint8_t> old(fBits);
  std::fill(fBits.begin(), fBits.end(), 0);
  for (int64_t y = y1; y <= y2; ++y) {
    const int64_t ty = y + oy;
    if (ty < 0 || ty >= fHeight) continue;
    const uint8_t* src = old.data() + (fHeight - 1 - y) * fRowLen;
    uint8_t* dst = Row(static_cast<int32_t>(ty));
    if (fBitsPerPixel == 1) {
      // These limits keep both the source column and the column it moves to on the mask, since the
      // whole run is copied in one call.
      const int64_t lo = std::max<int64_t>(x1, -int64_t(ox)), hi = std::min<int64_t>(x2, fWidth - 1 - int64_t(ox));
      if (lo <= hi)
        CopyBitRange(dst, src, static_cast<int32_t>(lo + ox), fRowLen, static_cast<int32_t>(hi - lo + 1),
                     static_cast<int32_t>(lo));
    } else {
      for (int64_t x = x1; x <= x2; ++x) {
        const int64_t tx = x + ox;
        if (tx >= 0 && tx < fWidth) dst[tx] = src[x];
      }
    }
  }
  fX1 = ClampTo(x1 + ox, 0, fWidth - 1);
  fX2 = ClampTo(x2 + ox, 0, fWidth - 1);
  fY1 = ClampTo(y1 + oy, 0, fHeight - 1);
  fY2 = ClampTo(y2 + oy, 0, fHeight - 1);
}

namespace {

// The part of the box whose source and destination pixels both exist.
bool CopyRegion(TBLMask& Mask, int32_t SW, int32_t SH, int32_t DW, int32_t DH, bool DstOnlyMask, bool SrcOnlyMask,
                TSpan& xs, TSpan& ys) {
  if (Mask.IsEmpty()) return false;
  xs = {Mask.X1(), Mask.X2()};
  ys = {Mask.Y1(), Mask.Y2()};
  xs.Limit(0, Mask.Width() - 1);
  ys.Limit(0, Mask.Height() - 1);
  // All spans are in mask coordinates. With SrcOnlyMask or DstOnlyMask that image holds just the
  // box, its pixel 0 lying under mask column X1. For a box 10..19 and such a source 6 pixels wide,
  // the columns shrink to 10..15.
  const int64_t sx = SrcOnlyMask ? Mask.X1() : 0, sy = SrcOnlyMask ? Mask.Y1() : 0;
  const int64_t dx = DstOnlyMask ? Mask.X1() : 0, dy = DstOnlyMask ? Mask.Y1() : 0;
  xs.Limit(sx, sx + SW - 1);
  ys.Limit(sy, sy + SH - 1);
  xs.Limit(dx, dx + DW - 1);
  ys.Limit(dy, dy + DH - 1);
  return xs.Lo <= xs.Hi && ys.Lo <= ys.Hi;
}

// d + (s - d) * m / 256, rounding toward minus infinity.
inline uint8_t Mix(uint8_t d, uint8_t s, int32_t m) {
  // The result lies between d and s, so the cast cannot wrap. Since m ends at 255 and the divisor
  // is 256, mixing 255 over 0 at full weight gives 65025 >> 8 = 254.
  return static_cast<uint8_t>(d + ((int32_t(s) - int32_t(d)) * m >> 8));
}

}  // namespace

// Draws Source onto Dest through the mask. A 1-bit mask copies the selected pixels as they are,
// while an 8-bit mask blends by its level. Pixels where the mask is 0 keep their colour.
void TBLMask::CopyBLBitmap(TBLBitmap& Dest, TBLBitmap& Source, bool DstOnlyMask, bool SrcOnlyMask,
                           bool UseAlphaChannel) {
  TSpan xs{}, ys{};
  // The box can be nonempty while no buffer exists yet, and the loops below read rows directly.
  if (fBits.empty() && !IsEmpty()) EnsureBits();
  if (!CopyRegion(*this, Source.Width(), Source.Height(), Dest.Width(), Dest.Height(), DstOnlyMask, SrcOnlyMask, xs,
                  ys))
    return;
  const int64_t sox = SrcOnlyMask ? fX1 : 0, soy = SrcOnlyMask ? fY1 : 0;
  const int64_t dox = DstOnlyMask ? fX1 : 0, doy = DstOnlyMask ? fY1 : 0;
  const TBLPixelFormat sf = Source.PixelFormat(), df = Dest.PixelFormat();
  const bool rgbPair = (sf == bl24RGB || sf == bl32RGB) && (df == bl24RGB || df == bl32RGB);
  // Palette indices keep their meaning only together with their palette, so it goes over before
  // any pixel does.
  if (sf == bl8p && df == bl8p) Source.CopyPaletteTo(&Dest);

  if (fBitsPerPixel == 1) {
    const bool same = sf == df && sf != blNull;
    if (same || rgbPair) {
      const int32_t sb = same ? Source.BitCount() / 8 : (sf == bl24RGB ? 3 : 4);
      const int32_t db = same ? sb : (df == bl24RGB ? 3 : 4);
      // Equal formats copy the whole pixel. Between 24 and 32 bits only the three colour bytes are
      // copied, so the fourth byte of a 32-bit target keeps its value.
      const int32_t n = same ? sb : 3;
      for (int64_t y = ys.Lo; y <= ys.Hi; ++y) {
        const uint8_t* m = Row(static_cast<int32_t>(y));
        const auto* s = static_cast<const uint8_t*>(Source.GetScanline(static_cast<int32_t>(y - soy)));
        auto* d = static_cast<uint8_t*>(Dest.GetScanline(static_cast<int32_t>(y - doy)));
        for (int64_t x = xs.Lo; x <= xs.Hi; ++x) {
          if (!(m[x >> 3] & kBit[x & 7])) continue;
          const int64_t sx = x - sox, dx = x - dox;
          if (sf == bl1g)
            SetRowBit(d, static_cast<int32_t>(dx), GetRowBit(s, static_cast<int32_t>(sx)) != 0);
          else
            std::memcpy(d + dx * db, s + sx * sb, static_cast<size_t>(n));
        }
      }
    }
  } else {
    const bool rgb = (sf == bl24RGB || sf == bl32RGB) && df == bl32RGB;
    const bool rgb24 = sf == bl24RGB && df == bl24RGB;
    const bool gray = (sf == bl8g || sf == bl8p) && sf == df;
    const bool bits = sf == bl1g && df == bl1g;
    if (rgb || rgb24 || gray || bits) {
      const int32_t sb = sf == bl32RGB ? 4 : 3, db = df == bl32RGB ? 4 : 3;
      for (int64_t y = ys.Lo; y <= ys.Hi; ++y) {
        const uint8_t* m = Row(static_cast<int32_t>(y));
        const auto* s = static_cast<const uint8_t*>(Source.GetScanline(static_cast<int32_t>(y - soy)));
        auto* d = static_cast<uint8_t*>(Dest.GetScanline(static_cast<int32_t>(y - doy)));
        for (int64_t x = xs.Lo; x <= xs.Hi; ++x) {
          const int32_t w = m[x];
          if (w == 0) continue;
          const int64_t sx = x - sox, dx = x - dox;
          // A single bit cannot be blended, so any nonzero mask level copies it outright.
          if (bits) {
            SetRowBit(d, static_cast<int32_t>(dx), GetRowBit(s, static_cast<int32_t>(sx)) != 0);
          } else if (gray) {
            d[dx] = Mix(d[dx], s[sx], w);
          } else {
            for (int c = 0; c < 3; ++c) d[dx * db + c] = Mix(d[dx * db + c], s[sx * sb + c], w);
          }
        }
      }
    }
  }
  if (UseAlphaChannel && (Source.AlphaChannelOpt() != nullptr || Dest.AlphaChannelOpt() != nullptr))
    CopyBLBitmapAlpha(Dest, Source, DstOnlyMask, SrcOnlyMask);
}

// Writes the target's alpha from the source's alpha limited by the mask. Unlike the colour copy,
// it also writes where the mask is 0: those pixels inside the box become 0.
void TBLMask::CopyBLBitmapAlpha(TBLBitmap& Dest, TBLBitmap& Source, bool DstOnlyMask, bool SrcOnlyMask) {
  TSpan xs{}, ys{};
  if (fBits.empty() && !IsEmpty()) EnsureBits();
  if (!CopyRegion(*this, Source.Width(), Source.Height(), Dest.Width(), Dest.Height(), DstOnlyMask, SrcOnlyMask, xs,
                  ys))
    return;
  TBLBitmap* da = Dest.AlphaChannel();
  TBLBitmap* sa = Source.AlphaChannelOpt();
  const int64_t sox = SrcOnlyMask ? fX1 : 0, soy = SrcOnlyMask ? fY1 : 0;
  const int64_t dox = DstOnlyMask ? fX1 : 0, doy = DstOnlyMask ? fY1 : 0;
  // The channels follow their images' sizes; stay inside them all the same.
  xs.Limit(dox, dox + da->Width() - 1);
  ys.Limit(doy, doy + da->Height() - 1);
  if (sa != nullptr) {
    xs.Limit(sox, sox + sa->Width() - 1);
    ys.Limit(soy, soy + sa->Height() - 1);
  }
  for (int64_t y = ys.Lo; y <= ys.Hi; ++y) {
    const uint8_t* m = Row(static_cast<int32_t>(y));
    const uint8_t* s =
        sa != nullptr ? static_cast<const uint8_t*>(sa->GetScanline(static_cast<int32_t>(y - soy))) : nullptr;
    auto* d = static_cast<uint8_t*>(da->GetScanline(static_cast<int32_t>(y - doy)));
    for (int64_t x = xs.Lo; x <= xs.Hi; ++x) {
      // A source without an alpha channel counts as opaque. On an 8-bit mask the smaller value
      // wins: alpha 200 under mask level 120 gives 120.
      const uint8_t a = s != nullptr ? s[x - sox] : 255;
      uint8_t v;
      if (fBitsPerPixel == 1)
        v = (m[x >> 3] & kBit[x & 7]) ? a : 0;
      else
        v = m[x] != 0 ? std::min(a, m[x]) : 0;
      d[x - dox] = v;
    }
  }
  da->SetFull(false);
}

// Paints columns x1 to x2, both included, and returns how many pixels were written, which
// FillPolygon adds up. On a 1-bit mask only Alpha 1 sets pixels and any other value clears them,
// whereas SetPixel sets on every nonzero value. The box is left to the caller.
int32_t TBLMask::HorizSpan(int32_t Alpha, int32_t x1, int32_t y, int32_t x2) {
  // Rows outside the mask are skipped, not clamped onto the edge rows.
  if (y < 0 || y >= fHeight || fRowLen == 0) return 0;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, fWidth - 1);
  if (x1 > x2) return 0;
  EnsureBits();
  uint8_t* row = Row(y);
  if (fBitsPerPixel == 1) {
    fFull = fFull && Alpha == 1;
    for (int32_t x = x1; x <= x2; ++x) {
      // Whole bytes are written at once. For 5..20, pixels 5 to 7 go singly, 8 to 15 as one byte,
      // and 16 to 20 singly again because that byte reaches past the end.
      if ((x & 7) == 0 && x + 7 <= x2) {
        row[x >> 3] = Alpha == 1 ? 0xFF : 0;
        x += 7;
        continue;
      }
      if (Alpha == 1)
        row[x >> 3] |= kBit[x & 7];
      else
        row[x >> 3] &= static_cast<uint8_t>(~kBit[x & 7]);
    }
  } else {
    fFull = fFull && Alpha == 255;
    std::memset(row + x1, static_cast<uint8_t>(Alpha), static_cast<size_t>(x2 - x1 + 1));
  }
  return x2 - x1 + 1;
}

void TBLMask::SetRectangle(const TRect& Rect, int32_t Alpha) {
  SetRectangle(Rect.Left, Rect.Top, Rect.Right, Rect.Bottom, Alpha);
}

void TBLMask::SetRectangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t Alpha) {
  const int32_t top = std::max(y1, 0), bottom = std::min(y2, fHeight - 1);
  // A rectangle wholly off the mask must stop here, because GrowBox would pull it onto an edge and
  // claim pixels that were never painted.
  if (top > bottom || std::max(x1, 0) > std::min(x2, fWidth - 1)) return;
  for (int32_t y = top; y <= bottom; ++y) HorizSpan(Alpha, x1, y, x2);
  GrowBox(x1, y1, x2, y2);
}

void TBLMask::SetEllipse(int32_t CenterX, int32_t CenterY, int32_t AWidth, int32_t AHeight, int32_t Alpha) {
  // Half axes are whole numbers, so an even width covers one column more: AWidth = 10 gives a = 5
  // and columns CenterX - 5 to CenterX + 5.
  const int64_t a = AWidth / 2, b = AHeight / 2;
  if (a < 0 || b < 0) return;
  const int64_t left = CenterX - a, right = CenterX + a, top = CenterY - b, bottom = CenterY + b;
  if (right < 0 || bottom < 0 || left >= fWidth || top >= fHeight) return;
  GrowBox(ClampTo(left, 0, fWidth - 1), ClampTo(top, 0, fHeight - 1), ClampTo(right, 0, fWidth - 1),
          ClampTo(bottom, 0, fHeight - 1));
  auto spans = [&](int64_t x, int64_t y) {
    // Clamping to one step beyond each edge keeps a span that lies wholly outside at -1 or fWidth,
    // where HorizSpan drops it. Clamping to the edge itself would paint the border column.
    const int32_t l = ClampTo(CenterX - x, -1, fWidth), r = ClampTo(CenterX + x, -1, fWidth);
    const int64_t ya = CenterY - y, yb = CenterY + y;
    if (ya >= 0 && ya < fHeight) HorizSpan(Alpha, l, static_cast<int32_t>(ya), r);
    if (yb != ya && yb >= 0 && yb < fHeight) HorizSpan(Alpha, l, static_cast<int32_t>(yb), r);
  };
  // Midpoint ellipse: the first loop while the slope is below 1, the
  // second for the steep part; every step paints the row pair it reaches.
  const double a2 = double(a) * a, b2 = double(b) * b;
  int64_t x = 0, y = b;
  double dx = 0, dy = 2 * a2 * y;
  double d1 = b2 - a2 * b + 0.25 * a2;
  // A row pair may be painted several times with growing spans, which is harmless as the value is
  // the same. For a = 2 and b = 1 this loop paints rows -1 and +1 one pixel wide, then three wide,
  // and the second loop paints the centre row five wide.
  while (dx < dy) {
    spans(x, y);
    if (d1 < 0) {
      ++x;
      dx += 2 * b2;
      d1 += dx + b2;
    } else {
      ++x;
      --y;
      dx += 2 * b2;
      dy -= 2 * a2;
      d1 += dx - dy + b2;
    }
  }
  double d2 = b2 * (x + 0.5) * (x + 0.5) + a2 * double(y - 1) * double(y - 1) - a2 * b2;
  while (y >= 0) {
    spans(x, y);
    if (d2 > 0) {
      --y;
      dy -= 2 * a2;
      d2 += a2 - dy;
    } else {
      --y;
      ++x;
      dx += 2 * b2;
      dy -= 2 * a2;
      d2 += dx - dy + a2;
    }
  }
}

// Even-odd scanline fill that returns the number of pixels written. The last point is joined to
// the first. Right and bottom borders are left out: the square (0,0), (4,0), (4,4), (0,4) paints
// 0..3 both ways and returns 16. The box is not updated here.
int32_t TBLMask::FillPolygon(const TPoint* Pts, int32_t Count, int32_t Alpha) {
  if (Count < 2 || fWidth <= 0 || fHeight <= 0) return 0;
  struct TEdge {
    int64_t xa, ya, yb, dx, dy;
  };
  std::vector<TEdge> edges;
  edges.reserve(static_cast<size_t>(Count));
  int64_t ymin = INT64_MAX, ymax = INT64_MIN;
  for (int32_t i = 0; i < Count; ++i) {
    TPoint p = Pts[i], q = Pts[(i + 1) % Count];
    ymin = std::min<int64_t>(ymin, p.Y);
    ymax = std::max<int64_t>(ymax, p.Y);
    // Level edges never cross a scanline and would bring a division by zero below. The others are
    // turned to run downward, so dy is positive.
    if (p.Y == q.Y) continue;
    if (p.Y > q.Y) std::swap(p, q);
    edges.push_back({p.X, p.Y, q.Y, int64_t(q.X) - p.X, int64_t(q.Y) - p.Y});
  }
  int32_t written = 0;
  const int64_t first = std::max<int64_t>(ymin, 0), last = std::min<int64_t>(ymax - 1, fHeight - 1);
  std::vector<int64_t> xs;
  for (int64_t y = first; y <= last; ++y) {
    xs.clear();
    for (const TEdge& e : edges) {
      // The lower end of an edge is excluded, so a corner shared by two edges going the same way
      // counts once. This keeps the number of crossings per row even for the pairing below.
      if (y < e.ya || y >= e.yb) continue;
      // xa + k * dx / dy to the nearest integer, an exact half toward xa.
      const uint64_t q = uint64_t(y - e.ya) * uint64_t(e.dx < 0 ? -e.dx : e.dx);
      int64_t r = static_cast<int64_t>(q / uint64_t(e.dy));
      // With dx = 7 and dy = 4, two rows down gives 14 / 4 = 3 with remainder 2. Twice the
      // remainder is not above 4, so the half is dropped and the edge sits 3 columns from xa.
      if (2 * (q % uint64_t(e.dy)) > uint64_t(e.dy)) ++r;
      xs.push_back(e.dx < 0 ? e.xa - r : e.xa + r);
    }
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); i += 2)
      written +=
          HorizSpan(Alpha, ClampTo(xs[i], -1, fWidth), static_cast<int32_t>(y), ClampTo(xs[i + 1] - 1, -1, fWidth));
  }
  return written;
}

// Pts may hold several polygons, separated by points whose X is a marker value. Alphas, when
// given, supplies one value per nonempty polygon, so two markers in a row do not use one up.
void TBLMask::DrawPolygon(int32_t Alpha, const int32_t* Alphas, const TPoint* Pts, int32_t PtsCount) {
  if (Pts == nullptr || PtsCount <= 0) {
    SyncFull();
    return;
  }
  int32_t start = 0, index = 0;
  // Runs one step past the last point, so that the final polygon is painted without needing a
  // marker after it.
  for (int32_t i = 0; i <= PtsCount; ++i) {
    if (i < PtsCount && !IsMarkerValue(Pts[i].X)) continue;
    const int32_t n = i - start;
    if (n > 0) {
      const int32_t v = Alphas != nullptr ? Alphas[index] : Alpha;
      const int32_t ox1 = fX1, oy1 = fY1, ox2 = fX2, oy2 = fY2;
      if (v != 0) {
        // The high corner gets X - 1 and Y - 1 because FillPolygon leaves out the right and bottom
        // borders. The square 0..4 thus grows the box to 0..3.
        for (int32_t k = start; k < i; ++k) GrowBox(Pts[k].X, Pts[k].Y, int64_t(Pts[k].X) - 1, int64_t(Pts[k].Y) - 1);
      }
      // A polygon that paints nothing leaves the box as it was: emptying
      // it would hide pixels set before.
      if (FillPolygon(Pts + start, n, v) == 0) {
        fX1 = ox1;
        fY1 = oy1;
        fX2 = ox2;
        fY2 = oy2;
      }
      ++index;
    }
    start = i + 1;
  }
  // HorizSpan can only drop the full flag, so a polygon that completes the mask is noticed only by
  // this scan.
  SyncFull();
}

void TBLMask::SetShape(int32_t x1, int32_t y1, int32_t x2, int32_t y2, TBLShape Shape, bool AdjustAspectRatio,
                       int32_t Angle, int32_t ShapeModifier, bool AntiAlias) {
  if (fWidth <= 0 || fHeight <= 0 || (fBitsPerPixel != 1 && fBitsPerPixel != 8)) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  // Sides must fit an Integer: corners beyond a billion pixels (no mask is
  // that large) are pulled in, which keeps the box over the mask.
  constexpr int32_t kFar = (1 << 30) - 1;
  x1 = std::clamp(x1, -kFar, kFar);
  y1 = std::clamp(y1, -kFar, kFar);
  x2 = std::clamp(x2, -kFar, kFar);
  y2 = std::clamp(y2, -kFar, kFar);
  // With both corners at their limits the side is 2 * (2^30 - 1) + 1 = 2147483647, the largest
  // value that fits.
  const int32_t w = x2 - x1 + 1;
  const int32_t h = y2 - y1 + 1;
  // The shape is drawn white over the mask's values as a colour image (the
  // canvas draws on 24 and 32-bit pixels only): set pixels stay set, and
  // an 8-bit mask's values come back through gray unchanged.
  TBLBitmap copy;
  copy.CopyFromTBLMask(this);
  if (copy.IsEmpty()) return;
  copy.SetPixelFormat(bl24RGB);
  TBLCanvas* canvas = copy.BLCanvas();
  if (canvas == nullptr) return;
  canvas->AdvancedDrawShape(x1, y1, w, h, Shape, ShapeModifier, Angle, vcl::clNone, 0, 1.0, vcl::clWhite, vcl::clWhite,
                            gpgNone, 1.0, AdjustAspectRatio, AntiAlias, false);
  copy.SetPixelFormat(fBitsPerPixel == 1 ? bl1g : bl8g);
  copy.CopyToTBLMask(this);
  // Rotation, aspect correction and smoothing can all change which pixels the shape reaches, so
  // the box is read back from the pixels and not taken from the corners.
  SyncRect();
  SyncFull();
}

// Swaps selected and unselected over the whole mask, not just the box. Soft levels do not survive:
// 128 becomes 0, and only zero pixels become MaxVal. A mask with an empty box is left as it is.
void TBLMask::Negative(int32_t MaxVal) {
  if (IsEmpty()) return;
  EnsureBits();
  fFull = false;
  for (int32_t y = 0; y < fHeight; ++y) {
    uint8_t* row = Row(y);
    for (int32_t x = 0; x < fWidth; ++x) {
      if (fBitsPerPixel == 1) {
        const bool set = (row[x >> 3] & kBit[x & 7]) != 0;
        if (!set && MaxVal != 0)
          row[x >> 3] |= kBit[x & 7];
        else
          row[x >> 3] &= static_cast<uint8_t>(~kBit[x & 7]);
      } else {
        row[x] = row[x] != 0 ? 0 : static_cast<uint8_t>(MaxVal);
      }
    }
  }
  SyncRect();
}

// Clears what lies outside the rectangle and keeps the levels inside it. Only the box is visited,
// so it must cover all set pixels beforehand.
void TBLMask::Intersect(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (!IsEmpty() && !fBits.empty()) {
    const int32_t bx1 = std::max(fX1, 0), by1 = std::max(fY1, 0);
    const int32_t bx2 = std::min(fX2, fWidth - 1), by2 = std::min(fY2, fHeight - 1);
    for (int32_t y = by1; y <= by2; ++y) {
      if (y < y1 || y > y2) {
        HorizSpan(0, bx1, y, bx2);
        continue;
      }
      // With a box of 0..9 and a rectangle of 3..6, these two calls clear 0..2 and 7..9. If a side
      // has nothing to clear, its span comes out reversed or off the mask and HorizSpan skips it.
      HorizSpan(0, bx1, y, ClampTo(std::min<int64_t>(bx2, int64_t(x1) - 1), -1, bx2));
      HorizSpan(0, ClampTo(std::max<int64_t>(bx1, int64_t(x2) + 1), bx1, fWidth), y, bx2);
    }
  }
  SyncRect();
  SyncFull();
}

void TBLMask::CombineWithAlpha(TBLBitmap& SourceAlpha, int32_t ox, int32_t oy, bool SynchronizeBoundingRect) {
  if (SourceAlpha.PixelFormat() != bl8g && SourceAlpha.PixelFormat() != bl8p) return;
  // Mask pixel (x, y) lies under alpha pixel (x - ox, y - oy): only pixels
  // inside both are touched, on every edge.
  TSpan xs{0, fWidth - 1}, ys{0, fHeight - 1};
  xs.Limit(int64_t(ox), int64_t(ox) + SourceAlpha.Width() - 1);
  ys.Limit(int64_t(oy), int64_t(oy) + SourceAlpha.Height() - 1);
  if (xs.Lo <= xs.Hi && ys.Lo <= ys.Hi) {
    EnsureBits();
    for (int64_t y = ys.Lo; y <= ys.Hi; ++y) {
      const auto* a = static_cast<const uint8_t*>(SourceAlpha.GetScanline(static_cast<int32_t>(y - oy)));
      uint8_t* row = Row(static_cast<int32_t>(y));
      for (int64_t x = xs.Lo; x <= xs.Hi; ++x) {
        const uint8_t v = a[x - ox];
        // A 1-bit mask loses only pixels whose alpha is 0. An 8-bit mask takes the smaller value,
        // so level 200 under alpha 90 becomes 90.
        if (fBitsPerPixel == 1) {
          if (v == 0) row[x >> 3] &= static_cast<uint8_t>(~kBit[x & 7]);
        } else {
          row[x] = std::min(row[x], v);
        }
      }
    }
  }
  // Pixels were only lowered, so without this scan the old box still covers them but may be too
  // wide.
  if (SynchronizeBoundingRect) SyncRect();
  SyncFull();
}

void TBLMask::ApplyFeathering(double Radius) {
  if (fBitsPerPixel != 8 || IsEmpty() || fWidth <= 0 || fHeight <= 0) return;
  EnsureBits();
  // The blur spreads the selection beyond its box, so the worked area grows with the radius: 2.5
  // adds 12 pixels on each side, and at least 1 is added.
  const int64_t grow = std::max<int64_t>(1, vcl::Trunc(5 * Radius));
  TBLBitmap view;
  // The bitmap wraps the mask's own buffer, so the blur writes straight into the mask. The buffer
  // must not be replaced while view is in use, and the bottom-left order matches how the rows are
  // stored.
  view.EncapsulateMemory(fBits.data(), fWidth, fHeight, bl8g, true, blboBOTTOMLEFT);
  TRect r{ClampTo(fX1 - grow, 0, fWidth - 1), ClampTo(fY1 - grow, 0, fHeight - 1), ClampTo(fX2 + grow, 0, fWidth - 1),
          ClampTo(fY2 + grow, 0, fHeight - 1)};
  GaussianBlurGray(view, r, Radius);
  SyncRect();
}

// Softens edges by doubling the mask with hard pixels and letting Filter shrink it back to its old
// size, which mixes neighbouring pixels into levels between.
void TBLMask::ApplyAntiAliasing(TResampleFilter Filter) {
  if (Filter == rfNone || fWidth <= 0 || fHeight <= 0 || (fBitsPerPixel != 1 && fBitsPerPixel != 8)) return;
  // Worked on as 8-bit gray, so a 1-bit mask comes back with soft edges
  // (0..255) rather than as a colour image's quarter-gray levels.
  TBLBitmap gray;
  if (fBitsPerPixel == 1) {
    TBLBitmap bits;
    MaskToBitmap(*this, bits, bl1g);
    gray.Allocate(fWidth, fHeight, bl8g, blNoFill, 255);
    for (int32_t y = 0; y < fHeight; ++y) {
      const auto* s = static_cast<const uint8_t*>(bits.GetScanline(y));
      auto* d = static_cast<uint8_t*>(gray.GetScanline(y));
      for (int32_t x = 0; x < fWidth; ++x) d[x] = GetRowBit(s, x) ? 255 : 0;
    }
  } else {
    MaskToBitmap(*this, gray, bl8g);
  }
  TBLBitmap doubled;
  doubled.Allocate(int32_t(std::min<int64_t>(int64_t(fWidth) * 2, INT32_MAX)),
                   int32_t(std::min<int64_t>(int64_t(fHeight) * 2, INT32_MAX)), bl8g, blNoFill, 255);
  StretchNearest(&gray, &doubled, nullptr, nullptr);
  TBLBitmap back;
  back.Allocate(fWidth, fHeight, bl8g, blNoFill, 255);
  ResampleToBitmap(&doubled, &back, Filter, nullptr, nullptr);
  if (back.PixelFormat() != bl8g) back.SetPixelFormat(bl8g);
  // Takes over the size and depth of back, so a 1-bit mask is 8 bits deep from here on. Assign
  // sets the box to the whole mask, which is why SyncRect follows.
  Assign(back, false);
  SyncRect();
}

}  // namespace bl
