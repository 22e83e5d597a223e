/*
 * Quarter turns, shears and flips each build their result aside and put it into the caller's
 * bitmap as the last step, so when the new image cannot be allocated the old one stays. A free
 * angle splits into whole quarter turns, which copy pixels exactly, and a rest of at most 45
 * degrees, handled by three shears; 1-bit images instead look up a source pixel for each result
 * pixel. The shears work on 24-bit colour, so other formats go through a converted copy. The
 * in-place rotations run the alpha channel through the same geometry and hand it over with the
 * image.
 */
#include "bitmap/rotate_flip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "bitmap/bit_rows.h"
#include "foundation/bit_helpers.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// Rows of a bitmap that stay readable all at once: memory rows are used in
// place, file rows (one mapping at a time) are copied out first.
class TRowTable {
public:
  explicit TRowTable(TBLBitmap& Bitmap) {
    const int32_t h = Bitmap.Height();
    fRows.resize(static_cast<size_t>(h));
    if (Bitmap.Location() == blFile) {
      const auto len = static_cast<size_t>(Bitmap.RowLen());
      // Sized once for all rows before the first pointer into it is stored: growing it row by row
      // would move the bytes and leave the pointers in fRows dangling.
      fCopy.resize(len * static_cast<size_t>(h));
      for (int32_t y = 0; y < h; ++y) {
        // The bytes are copied at once, because the next GetScanline unmaps the file row that this
        // call mapped.
        std::memcpy(fCopy.data() + len * static_cast<size_t>(y), Bitmap.GetScanline(y), len);
        fRows[static_cast<size_t>(y)] = fCopy.data() + len * static_cast<size_t>(y);
      }
    } else {
      for (int32_t y = 0; y < h; ++y)
        fRows[static_cast<size_t>(y)] = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    }
  }
  const uint8_t* operator[](int64_t y) const { return fRows[static_cast<size_t>(y)]; }

private:
  std::vector<const uint8_t*> fRows;
  std::vector<uint8_t> fCopy;
};

// A plain plane of C bytes per pixel, rows top-down without padding.
struct TPlane {
  int32_t W = 0, H = 0, C = 0;
  std::vector<uint8_t> Px;
  void Allocate(int32_t AW, int32_t AH, int32_t AC) {
    W = AW;
    H = AH;
    C = AC;
    Px.assign(static_cast<size_t>(int64_t(W) * H * C), 0);
  }
  uint8_t* At(int64_t x, int64_t y) { return Px.data() + (y * W + x) * C; }
  const uint8_t* At(int64_t x, int64_t y) const { return Px.data() + (y * W + x) * C; }
};

void ReadPlane(TBLBitmap& Bitmap, int32_t C, TPlane& P) {
  P.Allocate(Bitmap.Width(), Bitmap.Height(), C);
  for (int32_t y = 0; y < P.H; ++y)
    std::memcpy(P.At(0, y), Bitmap.GetScanline(y), static_cast<size_t>(int64_t(P.W) * C));
}

void WritePlane(const TPlane& P, TBLBitmap& Bitmap) {
  for (int32_t y = 0; y < P.H; ++y)
    std::memcpy(Bitmap.GetScanline(y), P.At(0, y), static_cast<size_t>(int64_t(P.W) * P.C));
}

// Puts Rotated's pixels and palette into Bitmap and, when given, NewAlpha
// in place of its alpha channel. Where the alpha lived in the fourth byte
// it stays there.
void TakeImage(TBLBitmap& Bitmap, TBLBitmap& Rotated, std::unique_ptr<TBLBitmap> NewAlpha) {
  // Read before the image is replaced, so that the last line can bring back the location Bitmap
  // had on entry.
  const bool rgba = Bitmap.AlphaLocation() == iaRGBA;
  Bitmap.AssignImage(&Rotated);
  if (NewAlpha != nullptr) Bitmap.ReplaceAlphaChannel(std::move(NewAlpha));
  if (rgba) Bitmap.SetAlphaLocation(iaRGBA);
}

// Fills the result row by row. Clockwise, a source 3 wide and 2 high gives a result 2 wide and 3
// high: its pixel (0, 0) comes from column 0 of source row 1, the bottom left corner, and pixel
// (1, 0) from row 0.
void RotateQuarter(TBLBitmap& Source, TBLBitmap& Dest, bool Clockwise) {
  const int32_t w = Source.Width(), h = Source.Height();
  if (&Source == &Dest || Source.IsEmpty()) return;
  if (!Dest.Allocate(h, w, Source.PixelFormat(), blNoFill, 255)) return;
  if (Source.PixelFormat() == bl8p) Source.CopyPaletteTo(&Dest);
  // One result row takes a pixel from every source row, so all source rows have to be readable
  // together.
  const TRowTable src(Source);
  const int32_t bits = Source.BitCount();
  const int32_t bpp = bits / 8;
  for (int32_t yd = 0; yd < w; ++yd) {
    auto* d = static_cast<uint8_t*>(Dest.GetScanline(yd));
    // Source column of this destination row; source row of each pixel.
    const int32_t sx = Clockwise ? yd : w - 1 - yd;
    if (bits == 1) {
      std::memset(d, 0, static_cast<size_t>(Dest.RowLen()));
      for (int32_t xd = 0; xd < h; ++xd) {
        const int32_t sy = Clockwise ? h - 1 - xd : xd;
        if (GetRowBit(src[sy], sx)) SetRowBit(d, xd, true);
      }
    } else {
      for (int32_t xd = 0; xd < h; ++xd) {
        const int32_t sy = Clockwise ? h - 1 - xd : xd;
        std::memcpy(d + int64_t(xd) * bpp, src[sy] + int64_t(sx) * bpp, static_cast<size_t>(bpp));
      }
    }
  }
}

// Turns Bitmap and its alpha channel by Quarters x 90 degrees anticlockwise.
void ApplyQuarterTurns(TBLBitmap& Bitmap, int32_t Quarters) {
  // Brings any count into 0..3, negative ones too: -1 gives (-1 + 4) % 4 = 3, and three turns
  // anticlockwise are done as one clockwise.
  Quarters = ((Quarters % 4) + 4) % 4;
  if (Quarters == 0 || Bitmap.IsEmpty()) return;
  auto turn = [Quarters](TBLBitmap& Source, TBLBitmap& Dest) {
    if (Quarters == 3) {
      RotateQuarter(Source, Dest, true);
    } else if (Quarters == 1) {
      RotateQuarter(Source, Dest, false);
    } else {
      TBLBitmap half;
      RotateQuarter(Source, half, false);
      RotateQuarter(half, Dest, false);
    }
  };
  std::unique_ptr<TBLBitmap> alpha;
  if (TBLBitmap* a = AlphaToCarry(Bitmap)) {
    alpha = std::make_unique<TBLBitmap>();
    turn(*a, *alpha);
  }
  TBLBitmap rotated;
  turn(Bitmap, rotated);
  if (rotated.IsEmpty()) return;
  TakeImage(Bitmap, rotated, std::move(alpha));
}

// ---- Three-shear rotation

struct TShearSizes {
  // t and s are the shifts per line of the row and column shears. W1 is the width after the first
  // shear, H2r the full height after the second, H2 that height less V rows at the top and V at
  // the bottom. The third shear drops O columns on the left and ends W3 wide.
  double t = 0, s = 0;
  int64_t W1 = 0, V = 0, H2r = 0, O = 0, H2 = 0, W3 = 0;
};

// Traced for W = 100, H = 50 and 30 degrees: t is about 0.268 and s 0.5, so W1 = Round(114.4) =
// 114, V = 14 x 0.5 = 7, H2r = 57 + 51 = 108, O = Round(51 x 0.268) = 14, H2 = 108 - 14 = 94 and
// W3 = Round(25.2 + 114 + 1 - 28) = 112.
TShearSizes ShearSizes(int32_t W, int32_t H, double a) {
  TShearSizes z;
  const double theta = a * std::numbers::pi / 180;
  z.t = std::fabs(std::tan(theta / 2));
  z.s = std::fabs(std::sin(theta));
  z.W1 = vcl::Round(H * z.t + W + 1);
  z.V = vcl::Round(double(z.W1 - W) * z.s);
  z.H2r = vcl::Round(double(z.W1) * z.s + H + 1);
  z.O = vcl::Round(double(z.H2r - H - z.V) * z.t);
  z.H2 = z.H2r - 2 * z.V;
  z.W3 = vcl::Round(double(z.H2) * z.t + double(z.W1) + 1 - 2 * double(z.O));
  return z;
}

// 12-bit weights with the +2048 rounding term.
inline void Blend(uint8_t* Out, const uint8_t* p, const uint8_t* q, int32_t f, int32_t g, int32_t C) {
  // f and g add up to 4096, so the result is a weighted mean: p = 0, q = 200, f = 1024, g = 3072
  // gives (614400 + 2048) / 4096 = 150.
  for (int32_t c = 0; c < C; ++c)
    Out[c] = static_cast<uint8_t>(std::clamp((int32_t(p[c]) * f + int32_t(q[c]) * g + 2048) / 4096, 0, 255));
}

// Splits a shift into whole pixels k and a 12-bit fraction: 2.25 gives k = 2, f = 1024, g = 3072.
// f weighs the pixel before the current one, which still covers a quarter of the target. The
// shifts passed in are not negative, which keeps f in 0..4095.
inline void SplitPos(double pos, int64_t& k, int32_t& f, int32_t& g) {
  k = vcl::Trunc(pos);
  f = static_cast<int32_t>(vcl::Trunc((pos - double(k)) * 4096));
  g = 4096 - f;
}

// Rotates plane T by a degrees (0 < |a| <= 45) into Out over Background.
// Progress, when given, gets the percentage after every line.
bool ShearRotate(const TPlane& T, double a, bool AntiAlias, const uint8_t* Bg, TPlane& Out,
                 const std::function<void(int32_t)>& Progress) {
  const int32_t W = T.W, H = T.H, C = T.C;
  const TShearSizes z = ShearSizes(W, H, a);
  // The sizes were worked out in 64 bits and may not fit a plane's int32_t sides; Out is untouched
  // on false.
  if (z.W1 <= 0 || z.H2 <= 0 || z.W3 <= 0 || z.W1 > INT32_MAX || z.H2 > INT32_MAX || z.W3 > INT32_MAX) return false;
  const auto W1 = static_cast<int32_t>(z.W1), H2 = static_cast<int32_t>(z.H2), W3 = static_cast<int32_t>(z.W3);
  const bool pos = a > 0;
  // Share of one line in the whole job: the passes handle H rows, W1 columns and H2 rows, and each
  // pass counts on from the lines before it.
  const double P = 100.0 / (double(H) + W1 + H2);
  auto fillBg = [&](uint8_t* p, int64_t n) {
    for (int64_t i = 0; i < n; ++i) std::memcpy(p + i * C, Bg, static_cast<size_t>(C));
  };
  std::vector<uint8_t> prev(static_cast<size_t>(C));

  // Pass 1: rows slide right.
  TPlane B1;
  B1.Allocate(W1, H, C);
  for (int32_t y = 0; y < H; ++y) {
    int64_t k;
    int32_t f, g;
    // For a positive angle lower rows slide further right, for a negative one upper rows do;
    // neither shift is below zero.
    SplitPos(pos ? y * z.t : (H - y) * z.t, k, f, g);
    fillBg(B1.At(0, y), W1);
    std::memcpy(prev.data(), Bg, static_cast<size_t>(C));
    for (int32_t x = 0; x < W; ++x) {
      const int64_t col = k + x;
      if (col < 0 || col >= W1) continue;
      const uint8_t* src = T.At(x, y);
      if (AntiAlias) {
        Blend(B1.At(col, y), prev.data(), src, f, g, C);
        std::memcpy(prev.data(), src, static_cast<size_t>(C));
      } else {
        std::memcpy(B1.At(col, y), src, static_cast<size_t>(C));
      }
    }
    // The last pixel leaves its fraction f in the column after the row; with f = 0 nothing spills
    // over.
    if (AntiAlias && f > 0 && k + W < W1 && k + W >= 0) Blend(B1.At(k + W, y), prev.data(), Bg, f, g, C);
    if (Progress) Progress(static_cast<int32_t>(vcl::Trunc(y * P)));
  }

  // Pass 2: columns slide down.
  TPlane B2;
  B2.Allocate(W1, H2, C);
  for (int32_t x = 0; x < W1; ++x) {
    int64_t k;
    int32_t f, g;
    SplitPos(pos ? (W1 - x) * z.s : x * z.s, k, f, g);
    // The V rows cut at the top get a negative row number and are skipped by the range test.
    k -= z.V;
    for (int32_t y = 0; y < H2; ++y) std::memcpy(B2.At(x, y), Bg, static_cast<size_t>(C));
    std::memcpy(prev.data(), Bg, static_cast<size_t>(C));
    for (int32_t y = 0; y < H; ++y) {
      const int64_t row = k + y;
      if (row < 0 || row >= H2) continue;
      const uint8_t* src = B1.At(x, y);
      if (AntiAlias) {
        Blend(B2.At(x, row), prev.data(), src, f, g, C);
        std::memcpy(prev.data(), src, static_cast<size_t>(C));
      } else {
        std::memcpy(B2.At(x, row), src, static_cast<size_t>(C));
      }
    }
    if (AntiAlias && f > 0 && k + H < H2 && k + H >= 0) Blend(B2.At(x, k + H), prev.data(), Bg, f, g, C);
    if (Progress) Progress(static_cast<int32_t>(vcl::Trunc((H + x) * P)));
  }
  // Frees the first plane before the result is allocated, so the two are not held together.
  B1 = TPlane();

  // Pass 3: rows slide again, into the final size.
  Out.Allocate(W3, H2, C);
  fillBg(Out.Px.data(), int64_t(W3) * H2);
  for (int32_t y = 0; y < H2; ++y) {
    int64_t k;
    int32_t f, g;
    // Same slope as the first pass, now over the H2 rows of the second plane; the O columns come
    // off next.
    SplitPos(pos ? y * z.t : (H2 - y) * z.t, k, f, g);
    k -= z.O;
    std::memcpy(prev.data(), Bg, static_cast<size_t>(C));
    for (int32_t x = 0; x < W1; ++x) {
      const int64_t col = k + x;
      if (col < 0 || col >= W3) continue;
      const uint8_t* src = B2.At(x, y);
      if (AntiAlias) {
        Blend(Out.At(col, y), prev.data(), src, f, g, C);
        std::memcpy(prev.data(), src, static_cast<size_t>(C));
      } else {
        std::memcpy(Out.At(col, y), src, static_cast<size_t>(C));
      }
    }
    if (AntiAlias && f > 0 && k + W1 < W3 && k + W1 >= 0) Blend(Out.At(k + W1, y), prev.data(), Bg, f, g, C);
    if (Progress) Progress(static_cast<int32_t>(vcl::Trunc((H + W1 + y) * P)));
  }
  return true;
}

// bl24RGB by the shears; the alpha channel by the same shears over 0.
void ShearRotateBitmap(TBLBitmap& Bitmap, double a, bool AntiAlias, TRGB Background, const TBLProgressEvent& OnProgress,
                       vcl::TObject* Sender) {
  int32_t last = -1;
  const std::function<void(int32_t)> progress = [&](int32_t Percent) {
    FireProgressIfChanged(Sender, Percent, last, OnProgress);
  };
  TPlane t, out;
  ReadPlane(Bitmap, 3, t);
  const uint8_t bg[3] = {Background.b, Background.g, Background.r};
  if (!ShearRotate(t, a, AntiAlias, bg, out, progress)) return;
  t = TPlane();
  std::unique_ptr<TBLBitmap> alpha;
  if (TBLBitmap* ach = AlphaToCarry(Bitmap)) {
    TPlane at, aout;
    ReadPlane(*ach, 1, at);
    const uint8_t transparent = 0;
    // AlphaToCarry gives the channel the image's width and height, so the same angle leads to the
    // same result size. Without a progress callback the percentage does not run twice.
    if (ShearRotate(at, a, AntiAlias, &transparent, aout, nullptr)) {
      alpha = TBLBitmap::CreateAsAlphaChannel(aout.W, aout.H, blMemory);
      if (alpha == nullptr || alpha->Width() != aout.W || alpha->Height() != aout.H) return;
      WritePlane(aout, *alpha);
      alpha->SetFull(false);
    }
  }
  TBLBitmap rotated;
  if (!rotated.Allocate(out.W, out.H, bl24RGB, blNoFill, 255)) return;
  WritePlane(out, rotated);
  TakeImage(Bitmap, rotated, std::move(alpha));
}

}  // namespace

void Rotate90CW24(TBLBitmap& Source, TBLBitmap& Dest) { RotateQuarter(Source, Dest, true); }
void Rotate90CW8(TBLBitmap& Source, TBLBitmap& Dest) { RotateQuarter(Source, Dest, true); }
void Rotate90CCW24(TBLBitmap& Source, TBLBitmap& Dest) { RotateQuarter(Source, Dest, false); }
void Rotate90CCW8(TBLBitmap& Source, TBLBitmap& Dest) { RotateQuarter(Source, Dest, false); }

void FlipBitmap(TBLBitmap& Bitmap, TFlipDir Dir) {
  if (Dir == fdNone || Bitmap.IsEmpty()) return;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  TBLBitmap temp;
  if (!temp.Allocate(w, h, Bitmap.PixelFormat(), blNoFill, 255)) return;
  const auto len = static_cast<size_t>(std::min(Bitmap.RowLen(), temp.RowLen()));
  if (Dir == fdVertical) {
    for (int32_t y = 0; y < h; ++y) std::memcpy(temp.GetScanline(y), Bitmap.GetScanline(h - 1 - y), len);
  } else {
    const int32_t bits = Bitmap.BitCount();
    const int32_t bytes = (w + 7) / 8;
    // For w = 10 a row has 2 bytes and pad = 6: after reversing, bits 0..5 are padding and pixels
    // 9 down to 0 sit in bits 6..15, from where 10 bits are copied to the start.
    const int32_t pad = (w % 8) != 0 ? 8 - w % 8 : 0;
    std::vector<uint8_t> scratch(static_cast<size_t>(bits == 1 ? bytes : 0));
    for (int32_t y = 0; y < h; ++y) {
      const auto* s = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
      auto* d = static_cast<uint8_t*>(temp.GetScanline(y));
      if (bits == 1) {
        // Reversing whole bytes moves the padding bits to the front; the
        // pixels are then shifted back over them.
        uint8_t* r = pad == 0 ? d : scratch.data();
        for (int32_t i = 0; i < bytes; ++i) {
          uint8_t b = s[bytes - 1 - i];
          ReverseBitsInByte(b);
          r[i] = b;
        }
        if (pad != 0) {
          std::memset(d, 0, len);
          CopyBitRange(d, scratch.data(), 0, bytes, w, pad);
        }
      } else {
        const int32_t bpp = bits / 8;
        for (int32_t x = 0; x < w; ++x)
          std::memcpy(d + int64_t(x) * bpp, s + int64_t(w - 1 - x) * bpp, static_cast<size_t>(bpp));
      }
    }
  }
  Bitmap.CopyRowsFrom(temp);
  // The channel is mirrored within its own size, without AlphaToCarry. A bitmap that is itself an
  // alpha channel ends the recursion here.
  if (!Bitmap.IsAlpha() && Bitmap.AlphaChannelOpt() != nullptr) FlipBitmap(*Bitmap.AlphaChannelOpt(), Dir);
}

void RotateBitmap1Bit(TBLBitmap& Bitmap, bool SetOutside, TProgressRec& Progress, double Angle) {
  if (Bitmap.PixelFormat() != bl1g || Bitmap.IsEmpty() || !std::isfinite(Angle)) return;
  if (Angle == 90) return ApplyQuarterTurns(Bitmap, 1);
  if (Angle == -90 || Angle == 270) return ApplyQuarterTurns(Bitmap, 3);
  if (Angle == 180 || Angle == -180) return ApplyQuarterTurns(Bitmap, 2);

  const int32_t W = Bitmap.Width(), H = Bitmap.Height();
  // The minus sign makes the lookup below turn anticlockwise for a positive Angle: at 45 degrees s
  // is negative, so upper result rows read further right in the source.
  const double r = -Angle * std::numbers::pi / 180;
  const double c = double(vcl::Trunc(std::cos(r) * 10000)) / 10000;
  const double s = double(vcl::Trunc(std::sin(r) * 10000)) / 10000;
  // For 45 degrees c is 0.7071 and s is -0.7071, so a 100 x 50 image gives Trunc(70.71 + 35.355) =
  // 106 both ways.
  const int64_t nw = std::max<int64_t>(1, vcl::Trunc(std::fabs(W * c) + std::fabs(H * s)));
  const int64_t nh = std::max<int64_t>(1, vcl::Trunc(std::fabs(-W * s) + std::fabs(H * c)));
  if (nw > INT32_MAX || nh > INT32_MAX) return;
  const auto NW = static_cast<int32_t>(nw), NH = static_cast<int32_t>(nh);
  const double cxd = NW / 2.0 - 0.5, cyd = NH / 2.0 - 0.5, cxs = W / 2.0 - 0.5, cys = H / 2.0 - 0.5;

  TBLBitmap out;
  if (!out.Allocate(NW, NH, bl1g, blNoFill, 255)) return;
  TBLBitmap* alphaSrc = AlphaToCarry(Bitmap);
  std::unique_ptr<TBLBitmap> alpha;
  if (alphaSrc != nullptr) {
    alpha = TBLBitmap::CreateAsAlphaChannel(NW, NH, blMemory);
    if (alpha == nullptr || alpha->Width() != NW || alpha->Height() != NH) return;
  }
  // The parts of the source position that depend on x alone, worked out once; each row adds its
  // own rx and ry, so the inner loop has only sums to do.
  std::vector<int64_t> tx(static_cast<size_t>(NW)), ty(static_cast<size_t>(NW));
  for (int32_t x = 0; x < NW; ++x) {
    tx[static_cast<size_t>(x)] = vcl::Trunc((x - cxd) * c);
    ty[static_cast<size_t>(x)] = vcl::Trunc(-(x - cxd) * s);
  }
  const TRowTable src(Bitmap);
  std::unique_ptr<TRowTable> asrc;
  if (alphaSrc != nullptr) asrc = std::make_unique<TRowTable>(*alphaSrc);
  Progress.per1 = 100.0 / NH;
  int32_t last = -1;
  for (int32_t y = 0; y < NH; ++y) {
    const int64_t rx = vcl::Trunc((y - cyd) * s + cxs), ry = vcl::Trunc((y - cyd) * c + cys);
    auto* d = static_cast<uint8_t*>(out.GetScanline(y));
    std::memset(d, 0, static_cast<size_t>(out.RowLen()));
    uint8_t* da = alpha != nullptr ? static_cast<uint8_t*>(alpha->GetScanline(y)) : nullptr;
    for (int32_t x = 0; x < NW; ++x) {
      const int64_t sx = tx[static_cast<size_t>(x)] + rx, sy = ty[static_cast<size_t>(x)] + ry;
      // Has to be known before any lookup, as the row table does not check its index.
      const bool inside = sx >= 0 && sy >= 0 && sx < W && sy < H;
      if (inside ? GetRowBit(src[sy], static_cast<int32_t>(sx)) != 0 : SetOutside) SetRowBit(d, x, true);
      if (da != nullptr) da[x] = inside ? (*asrc)[sy][sx] : 0;
    }
    DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc(y * Progress.per1)), last);
  }
  if (alpha != nullptr) alpha->SetFull(false);
  TakeImage(Bitmap, out, std::move(alpha));
}

void RotateBitmap(TBLBitmap& Bitmap, double Angle, bool AntiAlias, TRGB Background, const TBLProgressEvent& OnProgress,
                  vcl::TObject* Sender) {
  if (Angle == 0 || Bitmap.IsEmpty() || !std::isfinite(Angle)) return;
  // Thousandths of a degree, truncated, the remainder taking the sign of
  // the dividend.
  auto a1000 = static_cast<int32_t>(std::fmod(std::trunc(Angle * 1000), 360000.0));
  // A rest of at most 45 degrees keeps the shears small: 100.5 degrees becomes 100500, then 10500
  // with one quarter turn; 300 becomes 30000 with three.
  int32_t quarters = 0;
  while (a1000 > 45000) {
    a1000 -= 90000;
    ++quarters;
  }
  while (a1000 < -45000) {
    a1000 += 90000;
    --quarters;
  }
  const TBLPixelFormat format = Bitmap.PixelFormat();
  // Comes before the quarter turns because RotateBitmap1Bit takes the full Angle; turning first
  // would count the quarters twice.
  if (format == bl1g && a1000 != 0) {
    TProgressRec progress;
    SetupProgressRec(Sender, nullptr, progress, OnProgress);
    RotateBitmap1Bit(Bitmap, Background.r != 0 && Background.g != 0 && Background.b != 0, progress, Angle);
    return;
  }
  ApplyQuarterTurns(Bitmap, quarters);
  if (a1000 == 0) return;
  const double a = a1000 / 1000.0;
  if (format == bl24RGB) {
    ShearRotateBitmap(Bitmap, a, AntiAlias, Background, OnProgress, Sender);
    return;
  }
  // No shear path of its own: rotate a colour copy and bring it back to
  // the bitmap's format rather than hand back another format.
  const bool rgba = Bitmap.AlphaLocation() == iaRGBA;
  TBLBitmap work;
  if (!CopyBitmapImage(Bitmap, work, true)) return;
  if (rgba) {
    // The fourth bytes go into the channel, which the shears carry.
    if (work.AlphaLocation() != iaRGBA) work.SetAlphaLocation(iaRGBA);
    // Has to happen before the change to bl24RGB, whose pixels have no fourth byte.
    work.SetAlphaLocation(iaAlphaChannel);
  }
  work.SetPixelFormat(bl24RGB);
  ShearRotateBitmap(work, a, AntiAlias, Background, OnProgress, Sender);
  work.SetPixelFormat(format);
  // Taken out of work so that TakeImage can own it and, for an image with alpha in its fourth
  // bytes, set that location again.
  std::unique_ptr<TBLBitmap> alpha = work.DetachAlphaChannel(false);
  TakeImage(Bitmap, work, std::move(alpha));
}

TBLBitmap* AlphaToCarry(TBLBitmap& Bitmap) {
  if (Bitmap.IsAlpha() || Bitmap.AlphaChannelOpt() == nullptr) return nullptr;
  TBLBitmap* a = Bitmap.AlphaChannelOpt();
  // The rotations index the channel with the image's coordinates and one byte per pixel, so
  // another size or format would read wrong bytes. The pointer is fetched again after the sync
  // instead of reusing a.
  if (a->Width() != Bitmap.Width() || a->Height() != Bitmap.Height() || a->PixelFormat() != bl8g)
    Bitmap.SyncAlphaChannel(false, false);
  return Bitmap.AlphaChannelOpt();
}

}  // namespace bl
