// Single pixels, area fills and gradients of a bitmap. Single-pixel access
// costs a row lookup per call (a mapped row on file storage): for occasional
// use; whole-image work goes row by row.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/cmyk_conversion.h"
#include "bitmap/conversion_rows.h"
#include "bitmap/icc.h"
#include "foundation/color_spaces.h"
#include "foundation/colors.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// Trunc for a fill value; values no integer holds count as 0.
int64_t TruncFill(double Value) {
  // Written as a negated range test so that NaN, which fails both comparisons, also gives 0. The
  // bound lies a little under 2^63, which keeps the cast below defined.
  if (!(Value > -9.0e18 && Value < 9.0e18)) return 0;
  return static_cast<int64_t>(Value);
}

// The same, kept inside what MulDiv takes.
int32_t TruncLevel(double Value) {
  // Values an int64 holds are pinned to the int32 limits: 5e9 gives 2147483647. A value such as
  // 1e19 has already become 0 in TruncFill and stays 0.
  return static_cast<int32_t>(std::clamp<int64_t>(TruncFill(Value), INT32_MIN, INT32_MAX));
}

bool IsWhite(const TRGB& c) { return c.r == 255 && c.g == 255 && c.b == 255; }

// Red lands in bits 16 to 23 and blue in the low byte: (1, 2, 3) gives 0x010203. SetPixels passes
// this form to RGBToCMYK and RGBToCIELab.
int32_t PackRGB(const TRGB& c) { return (c.r << 16) | (c.g << 8) | c.b; }

// A colour in one pixel of Format, as Fill writes it (colour formats only).
struct TEncodedColor {
  // Room for the widest pixel encoded here, the six bytes of bl48RGB.
  uint8_t Bytes[8] = {};
  // Number of bytes PutColor copies; it stays 0 for a format EncodeColor has no case for, so
  // nothing is written then.
  size_t Size = 0;
};

TEncodedColor EncodeColor(const TRGB& c, TBLPixelFormat Format) {
  TEncodedColor e;
  switch (Format) {
    case bl24RGB:
      std::memcpy(e.Bytes, &c, sizeof c);
      e.Size = sizeof c;
      break;
    case blCMYK: {
      TCMYK k;
      // Treats the colour as a row of one pixel, so a fill uses the formula conversion for rows.
      ConvertColorRowByFormula(&c, blcmsBGR, &k, 1, blcmsCMYK);
      std::memcpy(e.Bytes, &k, sizeof k);
      e.Size = sizeof k;
      break;
    }
    case bl48RGB: {
      // 65535 / 255 is exactly 257, so 255 becomes 65535 and 128 becomes 32896. The high byte is
      // the original value, which GetPixels gets back by shifting right by 8.
      const TRGB48 w{static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
                     static_cast<uint16_t>(c.b * 257)};
      std::memcpy(e.Bytes, &w, sizeof w);
      e.Size = sizeof w;
      break;
    }
    case blCIELab: {
      TCIELab lab;
      ConvertColorRowByFormula(&c, blcmsBGR, &lab, 1, blcmsCIELab);
      std::memcpy(e.Bytes, &lab, sizeof lab);
      e.Size = sizeof lab;
      break;
    }
    case bl32RGB:
      // Blue, green and red only: the fourth byte stays.
      std::memcpy(e.Bytes, &c, sizeof c);
      e.Size = 3;
      break;
    default: break;
  }
  return e;
}

// Must list the same formats as the cases of EncodeColor: a format named here without a case there
// would be filled with zero bytes of data, that is, not at all.
bool IsColorFormat(TBLPixelFormat Format) {
  return Format == bl24RGB || Format == blCMYK || Format == bl48RGB || Format == blCIELab || Format == bl32RGB;
}

// Writes a level into pixel x of a gray or 1-bit row.
void PutLevel(uint8_t* Row, int32_t x, int64_t v, TBLPixelFormat Format) {
  switch (Format) {
    case bl1g: {
      // The leftmost pixel is the top bit of its byte: x = 10 is byte 1 with mask 0x20. The
      // neighbours in the byte keep their bits.
      const auto mask = static_cast<uint8_t>(0x80 >> (x & 7));
      if (v != 0)
        Row[x >> 3] |= mask;
      else
        Row[x >> 3] &= static_cast<uint8_t>(~mask);
      break;
    }
    case bl8p:
    // The cast keeps the low eight bits, so a level of 256 is stored as 0; callers pass 0 to 255
    // for a plain result.
    case bl8g: Row[x] = static_cast<uint8_t>(v); break;
    case bl16g: {
      const auto w = static_cast<uint16_t>(v);
      // Copied bytewise so that the row needs no 16-bit alignment; the offset is computed in 64
      // bits so that a large x cannot overflow.
      std::memcpy(Row + static_cast<int64_t>(x) * 2, &w, sizeof w);
      break;
    }
    case bl32f: {
      const auto f = static_cast<float>(v);
      std::memcpy(Row + static_cast<int64_t>(x) * 4, &f, sizeof f);
      break;
    }
    default: break;
  }
}

// The step and the copied size may differ: for bl32RGB the step is 4 but three bytes are copied,
// which leaves the alpha byte as it was.
void PutColor(uint8_t* Row, int32_t x, const TEncodedColor& e, int32_t BytesPerPixel) {
  std::memcpy(Row + static_cast<int64_t>(x) * BytesPerPixel, e.Bytes, e.Size);
}

// Clamps an inclusive rectangle to the image; false when nothing is left.
bool ClampRect(const TBLBitmap& Bitmap, int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2) {
  // Changes the caller's corners in place. On an image 100 wide, x2 = INT32_MAX becomes 99, which
  // is how the whole-image fills reach every pixel. A width of 0 makes x2 -1, so the result is
  // false.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Bitmap.Width() - 1);
  y2 = std::min(y2, Bitmap.Height() - 1);
  return x1 <= x2 && y1 <= y2;
}

// Full of an alpha channel: every pixel 255.
void RecomputeFull(TBLBitmap& Bitmap) {
  // Rescans the whole channel, because a fill of one rectangle says nothing about the pixels
  // outside it. The scan ends at the first row holding a value other than 255.
  if (!Bitmap.IsAlpha() || (Bitmap.PixelFormat() != bl8g && Bitmap.PixelFormat() != bl8p)) return;
  // An image without pixels does not count as full; the loop would otherwise leave true standing.
  bool full = Bitmap.Width() > 0 && Bitmap.Height() > 0;
  for (int32_t y = 0; y < Bitmap.Height() && full; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    full = row != nullptr && std::all_of(row, row + Bitmap.Width(), [](uint8_t v) { return v == 255; });
  }
  Bitmap.SetFull(full);
}

// Level at position p of a span; a span of 0 is the start (MulDiv would
// answer -1 there).
int32_t GradientValueAt(int32_t p, int32_t Start, int32_t Delta, int32_t Span) {
  if (Span == 0) return Start;
  // Multiplies before dividing, so small steps are not lost: Start 0, Delta 255 and Span 3 give 0,
  // 85, 170 and 255 for p from 0 to 3.
  return vcl::MulDiv(p, Delta, Span) + Start;
}

TRGB GradientColorAt(int32_t p, const TRGB& Start, const TRGB& End, int32_t Span) {
  if (Span == 0) return Start;
  // e - s is computed as int and may be negative: from 200 to 100 over a span of 4, position 1
  // gives -25 + 200 = 175. With p between 0 and Span the sum stays between the two ends, so the
  // cast loses nothing.
  auto channel = [&](uint8_t s, uint8_t e) { return static_cast<uint8_t>(vcl::MulDiv(p, e - s, Span) + s); };
  return MakeRGB(channel(Start.r, End.r), channel(Start.g, End.g), channel(Start.b, End.b));
}

// Multiplies the bytes of a bl8p/bl8g rectangle by Factor, rounded,
// at most 255.
void ScaleAlphaRect(TBLBitmap& Bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, double Factor) {
  // The result depends on the bytes already there, so a second call scales again. With Factor
  // 128/255, 255 becomes 128 and 200 becomes 100.
  if (Bitmap.PixelFormat() != bl8p && Bitmap.PixelFormat() != bl8g) return;
  if (Bitmap.IsVirtual() || !ClampRect(Bitmap, x1, y1, x2, y2)) return;
  for (int32_t y = y1; y <= y2; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (row == nullptr) break;
    for (int32_t x = x1; x <= x2; ++x)
      row[x] = static_cast<uint8_t>(std::min<int64_t>(255, vcl::Round(row[x] * Factor)));
  }
  // Full has to be settled before Changed, so that whoever reacts to the change finds the flag up
  // to date.
  RecomputeFull(Bitmap);
  Bitmap.Changed();
}

}  // namespace

// ---- Palette

bool TBLBitmap::IsPaletteNull() const {
  return std::all_of(fRGBPalette.begin(), fRGBPalette.end(),
                     [](const TRGB& c) { return c.r == 0 && c.g == 0 && c.b == 0; });
}

// ---- Typed pixels

bool TBLBitmap::GetPixels_bl1g(int32_t x, int32_t y) {
  // A row that cannot be had reads as false, the same as a black pixel.
  const auto* row = static_cast<const uint8_t*>(GetScanline(y));
  return row != nullptr && (row[x >> 3] & (0x80 >> (x & 7))) != 0;
}

void TBLBitmap::SetPixels_bl1g(int32_t x, int32_t y, bool Value) {
  auto* row = static_cast<uint8_t*>(GetScanline(y));
  if (row == nullptr) return;
  PutLevel(row, x, Value ? 1 : 0, bl1g);
  // A single pixel can disprove Full but not prove it, so the setters here clear the flag and
  // leave raising it to the fills, which know or rescan the whole image.
  if (!Value) fFull = false;
}

namespace {

// Asks for a segment of one pixel at x instead of a whole row. T must be exactly the pixel type of
// the bitmap's format. Without a segment the result is a zeroed T, which the caller cannot tell
// from a stored zero.
template <typename T>
T ReadPixel(TBLBitmap& Bitmap, int32_t x, int32_t y) {
  T value{};
  if (const void* p = Bitmap.GetSegment(y, x, 1); p != nullptr) std::memcpy(&value, p, sizeof value);
  return value;
}

// Places the pixel by sizeof(T), so T must match the format's bytes per pixel, and x must lie
// inside the row since just the row pointer is tested. The false on a missing row keeps the
// setters from clearing fFull for a write that did not happen.
template <typename T>
bool WritePixel(TBLBitmap& Bitmap, int32_t x, int32_t y, const T& Value) {
  auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
  if (row == nullptr) return false;
  std::memcpy(row + static_cast<int64_t>(x) * static_cast<int64_t>(sizeof(T)), &Value, sizeof Value);
  return true;
}

}  // namespace

uint8_t TBLBitmap::GetPixels_bl8(int32_t x, int32_t y) { return ReadPixel<uint8_t>(*this, x, y); }

void TBLBitmap::SetPixels_bl8(int32_t x, int32_t y, uint8_t Value) {
  if (WritePixel(*this, x, y, Value) && Value != 255) fFull = false;
}

uint16_t TBLBitmap::GetPixels_bl16g(int32_t x, int32_t y) { return ReadPixel<uint16_t>(*this, x, y); }

void TBLBitmap::SetPixels_bl16g(int32_t x, int32_t y, uint16_t Value) {
  if (WritePixel(*this, x, y, Value) && Value != 65535) fFull = false;
}

float TBLBitmap::GetPixels_bl32f(int32_t x, int32_t y) { return ReadPixel<float>(*this, x, y); }

// 1.0 is full level for float pixels, so 1.0 and anything above it leave the flag standing.
void TBLBitmap::SetPixels_bl32f(int32_t x, int32_t y, float Value) {
  if (WritePixel(*this, x, y, Value) && Value < 1.0F) fFull = false;
}

TCMYK TBLBitmap::GetPixels_blCMYK(int32_t x, int32_t y) { return ReadPixel<TCMYK>(*this, x, y); }

void TBLBitmap::SetPixels_blCMYK(int32_t x, int32_t y, TCMYK Value) { WritePixel(*this, x, y, Value); }

TCIELab TBLBitmap::GetPixels_blCIELab(int32_t x, int32_t y) { return ReadPixel<TCIELab>(*this, x, y); }

void TBLBitmap::SetPixels_blCIELab(int32_t x, int32_t y, TCIELab Value) { WritePixel(*this, x, y, Value); }

TRGB TBLBitmap::GetPixels_bl24RGB(int32_t x, int32_t y) { return ReadPixel<TRGB>(*this, x, y); }

void TBLBitmap::SetPixels_bl24RGB(int32_t x, int32_t y, TRGB Value) {
  if (WritePixel(*this, x, y, Value) && !IsWhite(Value)) fFull = false;
}

TRGBA TBLBitmap::GetPixels_bl32RGB(int32_t x, int32_t y) { return ReadPixel<TRGBA>(*this, x, y); }

// The alpha byte is written with the colour but has no say in Full, which here means white.
void TBLBitmap::SetPixels_bl32RGB(int32_t x, int32_t y, TRGBA Value) {
  if (WritePixel(*this, x, y, Value) && !(Value.r == 255 && Value.g == 255 && Value.b == 255)) fFull = false;
}

TRGB48 TBLBitmap::GetPixels_bl48RGB(int32_t x, int32_t y) {
  const TRGB48* p = GetPPixels_bl48RGB(x, y);
  return p == nullptr ? TRGB48{} : *p;
}

void TBLBitmap::SetPixels_bl48RGB(int32_t x, int32_t y, TRGB48 Value) {
  if (WritePixel(*this, x, y, Value) && !(Value.r == 65535 && Value.g == 65535 && Value.b == 65535)) fFull = false;
}

// Points straight into the row, so writes through it bypass the fFull upkeep of the setter and do
// not call Changed; a caller that writes has to see to both.
TRGB* TBLBitmap::GetPPixels_bl24RGB(int32_t x, int32_t y) {
  auto* row = static_cast<uint8_t*>(GetScanline(y));
  return row == nullptr ? nullptr : reinterpret_cast<TRGB*>(row + static_cast<int64_t>(x) * 3);
}

TRGBA* TBLBitmap::GetPPixels_bl32RGB(int32_t x, int32_t y) {
  auto* row = static_cast<uint8_t*>(GetScanline(y));
  return row == nullptr ? nullptr : reinterpret_cast<TRGBA*>(row + static_cast<int64_t>(x) * 4);
}

TRGB48* TBLBitmap::GetPPixels_bl48RGB(int32_t x, int32_t y) {
  auto* row = static_cast<uint8_t*>(GetScanline(y));
  return row == nullptr ? nullptr : reinterpret_cast<TRGB48*>(row + static_cast<int64_t>(x) * 6);
}

// ---- Any format as colour

TRGB TBLBitmap::GetPixels(int32_t x, int32_t y) {
  switch (fPixelFormat) {
    case bl1g: return GetPixels_bl1g(x, y) ? MakeRGB(255, 255, 255) : TRGB{};
    // The byte is an index here, so the colour comes from the palette, not from the byte's own
    // level.
    case bl8p: return GetPalette(GetPixels_bl8(x, y));
    case bl8g: {
      const uint8_t g = GetPixels_bl8(x, y);
      return MakeRGB(g, g, g);
    }
    case bl16g: {
      // Keeps the high byte: 65535 gives 255 and 32896 gives 128, the reverse of the
      // multiplication by 257 in SetPixels.
      const auto g = static_cast<uint8_t>(GetPixels_bl16g(x, y) >> 8);
      return MakeRGB(g, g, g);
    }
    case bl24RGB: return GetPixels_bl24RGB(x, y);
    case bl32f: {
      // Levels outside 0..1 (and NaN) are held to the byte's range.
      const double v = static_cast<double>(GetPixels_bl32f(x, y)) * 255;
      const auto g = static_cast<uint8_t>(v > 0 ? std::min(v, 255.0) : 0.0);
      return MakeRGB(g, g, g);
    }
    case blCMYK: {
      const TCMYK k = GetPixels_blCMYK(x, y);
      TRGB c;
      // Cyan sits in the low byte and black in the high one; SetPixels takes RGBToCMYK's result
      // apart in the same order.
      CMYKToRGB(static_cast<uint32_t>(k.c) | (static_cast<uint32_t>(k.m) << 8) | (static_cast<uint32_t>(k.y) << 16) |
                    (static_cast<uint32_t>(k.k) << 24),
                c);
      return c;
    }
    case bl48RGB: {
      const TRGB48 w = GetPixels_bl48RGB(x, y);
      return MakeRGB(static_cast<uint8_t>(w.r >> 8), static_cast<uint8_t>(w.g >> 8), static_cast<uint8_t>(w.b >> 8));
    }
    case blCIELab: {
      const TCIELab lab = GetPixels_blCIELab(x, y);
      TRGB c;
      // The casts to uint8_t hold a negative a or b to its own eight bits: -1 gives 0xFF, where
      // sign extension would overwrite the fields above it.
      CIELabToRGB(c, static_cast<int32_t>(lab.l) | (static_cast<int32_t>(static_cast<uint8_t>(lab.a)) << 8) |
                         (static_cast<int32_t>(static_cast<uint8_t>(lab.b)) << 16));
      return c;
    }
    case bl32RGB: {
      const TRGBA p = GetPixels_bl32RGB(x, y);
      return MakeRGB(p.r, p.g, p.b);
    }
    default: return TRGB{};
  }
}

void TBLBitmap::SetPixels(int32_t x, int32_t y, TRGB Value) {
  // A lambda, so that the gray coefficients are read for the gray formats and not for a colour
  // pixel.
  auto gray = [&] { return convrows::Gray8(Value.r, Value.g, Value.b, convrows::ReadGrayCoefs()); };
  switch (fPixelFormat) {
    case bl1g: {
      auto* row = static_cast<uint8_t*>(GetScanline(y));
      // Not a threshold at half brightness: any colour but pure black sets the bit, even (1, 0,
      // 0).
      if (row != nullptr) PutLevel(row, x, (Value.r | Value.g | Value.b) != 0 ? 1 : 0, bl1g);
      break;
    }
    case bl8g: SetPixels_bl8(x, y, gray()); break;
    case bl16g: SetPixels_bl16g(x, y, static_cast<uint16_t>(gray() * 257)); break;
    case bl24RGB: SetPixels_bl24RGB(x, y, Value); break;
    case bl32f: SetPixels_bl32f(x, y, static_cast<float>(gray() / 255.0)); break;
    case blCMYK: {
      const uint32_t k = RGBToCMYK(static_cast<uint32_t>(PackRGB(Value)));
      SetPixels_blCMYK(x, y,
                       TCMYK{static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k >> 16),
                             static_cast<uint8_t>(k >> 24)});
      break;
    }
    case bl48RGB:
      SetPixels_bl48RGB(x, y,
                        MakeRGB48(static_cast<uint16_t>(Value.r * 257), static_cast<uint16_t>(Value.g * 257),
                                  static_cast<uint16_t>(Value.b * 257)));
      break;
    case blCIELab: {
      TCIELab lab;
      RGBToCIELab(lab, PackRGB(Value));
      SetPixels_blCIELab(x, y, lab);
      break;
    }
    // The pixel becomes opaque, whatever alpha it had; to keep the alpha, read it with GetAlpha
    // first and put it back with SetAlpha.
    case bl32RGB: SetPixels_bl32RGB(x, y, TRGBA{Value.b, Value.g, Value.r, 255}); break;
    default: break;  // bl8p: no colour is written into an index
  }
}

// ---- Alpha of one pixel

uint8_t TBLBitmap::GetAlpha(int32_t x, int32_t y) {
  // The order matters: an alpha channel holds the value in its own pixels, then comes the fourth
  // byte, then a separate channel. With none of these the pixel counts as opaque, 255.
  if (fIsAlpha) return GetPixels_bl8(x, y);
  if (AlphaLocation() == iaRGBA) return GetPixels_bl32RGB(x, y).a;
  TBLBitmap* alpha = AlphaChannel();
  return alpha == nullptr ? 255 : alpha->GetPixels_bl8(x, y);
}

void TBLBitmap::SetAlpha(int32_t x, int32_t y, uint8_t Value) {
  // Full goes on the bitmap whose bytes change: the renderer asks the
  // alpha channel's Full whether the image is opaque. In the fourth byte
  // alpha is no part of Full.
  if (fIsAlpha) {
    SetPixels_bl8(x, y, Value);
  } else if (AlphaLocation() == iaRGBA) {
    // Goes through the pointer because SetPixels_bl32RGB would also rewrite the colour and might
    // clear fFull.
    if (TRGBA* p = GetPPixels_bl32RGB(x, y); p != nullptr) p->a = Value;
  } else if (TBLBitmap* alpha = AlphaChannel(); alpha != nullptr) {
    alpha->SetPixels_bl8(x, y, Value);
  }
  Changed();
}

// ---- Fills

void TBLBitmap::Fill(double Value) {
  // Kept so that the write-only access set for the fill can be undone at the end; an early return
  // added in between would leave the bitmap write-only.
  const TBLDataAccess saved = fAccess;
  // Rows are overwritten whole: file rows need not be read first.
  fAccess = {bldWrite};
  const int64_t v = TruncFill(Value);
  const int32_t width = Width();
  const int32_t height = fHeight;

  // One row built once and copied to every row; whole rows (padding
  // included) for the formats that fill bytes.
  std::vector<uint8_t> row(static_cast<size_t>(std::max<int64_t>(fRowLen, 0)), 0);
  // Stops at the last whole pixel that fits the row and leaves the padding zero: five bl24RGB
  // pixels in a 16-byte row fill 15 bytes.
  auto repeat = [&](const void* Pixel, size_t Size) {
    for (int64_t x = 0; x < width && static_cast<size_t>(x + 1) * Size <= row.size(); ++x)
      std::memcpy(row.data() + x * static_cast<int64_t>(Size), Pixel, Size);
  };
  switch (fPixelFormat) {
    case bl1g:
      std::memset(row.data(), v != 0 ? 0xFF : 0, row.size());
      fFull = v != 0;
      break;
    case bl8p:
    case bl8g:
      std::memset(row.data(), static_cast<uint8_t>(v), row.size());
      fFull = v == 255;
      break;
    case bl16g: {
      const auto w = static_cast<uint16_t>(v);
      repeat(&w, sizeof w);
      fFull = v == 65535;
      break;
    }
    case bl32f: {
      // Taken from Value, not from v, since truncation would turn a level of 0.5 into 0.
      const auto f = static_cast<float>(Value);
      repeat(&f, sizeof f);
      fFull = Value == 1.0;
      break;
    }
    case bl32RGB: {
      // All four bytes are written, so the alpha byte is replaced by what ColorToRGBA supplies.
      // FillRect, in contrast, leaves that byte alone.
      const TRGBA c = ColorToRGBA(static_cast<TColor>(v));
      repeat(&c, sizeof c);
      fFull = c.r == 255 && c.g == 255 && c.b == 255;
      break;
    }
    case bl24RGB:
    case blCMYK:
    case bl48RGB:
    case blCIELab: {
      const TRGB c = ColorToTRGB(static_cast<TColor>(v));
      const TEncodedColor e = EncodeColor(c, fPixelFormat);
      repeat(e.Bytes, e.Size);
      // Judged on the colour before it is encoded, so one test serves all four formats.
      fFull = IsWhite(c);
      break;
    }
    default: break;
  }
  if (fPixelFormat != blNull && !fIsVirtual && !row.empty()) {
    for (int32_t y = 0; y < height; ++y) {
      void* target = GetScanline(y);
      if (target == nullptr) break;
      std::memcpy(target, row.data(), row.size());
    }
    // Done while the write access is still in force, so that no row fetched for overwriting stays
    // mapped once the old access returns.
    UnmapAllRows();
  }
  fAccess = saved;
  Changed();
}

// Fills colour and alpha together. In bl32RGB the four bytes go in as they are; other formats take
// the colour through the overload above, and a separate alpha channel gets Value.a.
void TBLBitmap::Fill(const TRGBA& Value) {
  const TBLDataAccess saved = fAccess;
  fAccess = {bldWrite};
  if (fPixelFormat == bl32RGB) {
    std::vector<uint8_t> row(static_cast<size_t>(std::max<int64_t>(fRowLen, 0)), 0);
    for (int64_t x = 0; x < Width() && static_cast<size_t>(x + 1) * 4 <= row.size(); ++x)
      std::memcpy(row.data() + x * 4, &Value, 4);
    if (!fIsVirtual && !row.empty()) {
      for (int32_t y = 0; y < fHeight; ++y) {
        void* target = GetScanline(y);
        if (target == nullptr) break;
        std::memcpy(target, row.data(), row.size());
      }
      UnmapAllRows();
    }
    fFull = Value.r == 255 && Value.g == 255 && Value.b == 255;
    Changed();
  } else {
    // The nested call saves and restores the write access set here, and it settles fFull and calls
    // Changed itself.
    Fill(static_cast<double>(MakeColor(Value.r, Value.g, Value.b)));
  }
  // When alpha lives in the fourth byte and there is no separate channel, the row copy has dealt
  // with it and AlphaChannel is not asked.
  if (fAlphaChannel != nullptr || fAlphaLocation != iaRGBA) {
    if (TBLBitmap* alpha = AlphaChannel(); alpha != nullptr) alpha->Fill(static_cast<double>(Value.a));
  }
  fAccess = saved;
}

void TBLBitmap::FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double Value) {
  if (fIsVirtual || fPixelFormat == blNull || !ClampRect(*this, x1, y1, x2, y2)) return;
  const int64_t v = TruncFill(Value);
  const bool color = IsColorFormat(fPixelFormat);
  // Encoded once for the whole rectangle, as the conversion to CMYK or Lab would be costly per
  // pixel.
  const TEncodedColor e = color ? EncodeColor(ColorToTRGB(static_cast<TColor>(v)), fPixelFormat) : TEncodedColor{};
  // Comes out as 0 for a 1-bit format, which does no harm because the step is used with colour
  // formats and those have whole bytes.
  const int32_t step = fBitCount / 8;
  for (int32_t y = y1; y <= y2; ++y) {
    auto* row = static_cast<uint8_t*>(GetScanline(y));
    if (row == nullptr) break;
    if (fPixelFormat == bl8p || fPixelFormat == bl8g) {
      // Both corners belong to the rectangle, hence the + 1: x1 = 2 and x2 = 5 cover four bytes.
      std::memset(row + x1, static_cast<uint8_t>(v), static_cast<size_t>(x2 - x1 + 1));
    } else {
      for (int32_t x = x1; x <= x2; ++x) {
        if (color)
          PutColor(row, x, e, step);
        else
          PutLevel(row, x, v, fPixelFormat);
      }
    }
  }
  RecomputeFull(*this);
  Changed();
}

// The far corners are cut down to the image by ClampRect, so the gradient ends on the last column
// or row.
void TBLBitmap::GradientFill(double StartValue, double EndValue, TBLGradientDir Direction) {
  GradientFillRect(0, 0, INT32_MAX, INT32_MAX, StartValue, EndValue, Direction);
}

void TBLBitmap::GradientFillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double StartValue, double EndValue,
                                 TBLGradientDir Direction) {
  if (fIsVirtual || fPixelFormat == blNull || !ClampRect(*this, x1, y1, x2, y2)) return;
  const bool horizontal = Direction == gdHorizontal;
  // Distance between the first and last position, not the pixel count: 256 columns have a span of
  // 255, so 0 to 255 rises by one per column and the last one gets 255. It is measured after
  // clamping, so the gradient runs over the part inside the image.
  const int32_t span = horizontal ? x2 - x1 : y2 - y1;
  const int32_t step = fBitCount / 8;
  const bool color = IsColorFormat(fPixelFormat);
  const int32_t start = TruncLevel(StartValue);
  const int32_t delta = TruncLevel(EndValue - StartValue);
  // The same two numbers are read both as gray levels and as colours; the pixel format decides
  // below which pair is used.
  const TRGB startColor = ColorToTRGB(TruncLevel(StartValue));
  const TRGB endColor = ColorToTRGB(TruncLevel(EndValue));
  for (int32_t y = y1; y <= y2; ++y) {
    auto* row = static_cast<uint8_t*>(GetScanline(y));
    if (row == nullptr) break;
    for (int32_t x = x1; x <= x2; ++x) {
      const int32_t p = horizontal ? x - x1 : y - y1;
      if (color)
        PutColor(row, x, EncodeColor(GradientColorAt(p, startColor, endColor, span), fPixelFormat), step);
      else
        PutLevel(row, x, GradientValueAt(p, start, delta, span), fPixelFormat);
    }
  }
  RecomputeFull(*this);
  Changed();
}

// ---- Alpha fills

void TBLBitmap::AlphaFill(uint8_t Value, bool Scaled) { AlphaFillRect(0, 0, INT32_MAX, INT32_MAX, Value, Scaled); }

void TBLBitmap::AlphaFill(uint8_t StartValue, uint8_t EndValue, TBLGradientDir Direction) {
  AlphaFillRect(0, 0, INT32_MAX, INT32_MAX, StartValue, EndValue, Direction);
}

// Scaled multiplies the present alpha by Value / 255, so 128 roughly halves it and 255 keeps it;
// otherwise Value replaces it. An alpha bitmap works on its own pixels, any other on its channel,
// and without a channel nothing happens.
void TBLBitmap::AlphaFillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint8_t Value, bool Scaled) {
  TBLBitmap* target = fIsAlpha ? this : AlphaChannel();
  if (target == nullptr) return;
  if (Scaled)
    ScaleAlphaRect(*target, x1, y1, x2, y2, Value / 255.0);
  else
    target->FillRect(x1, y1, x2, y2, Value);
  // The image looks different when its alpha channel changed.
  if (target != this) Changed();
}

void TBLBitmap::AlphaFillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint8_t StartValue, uint8_t EndValue,
                              TBLGradientDir Direction) {
  TBLBitmap* target = fIsAlpha ? this : AlphaChannel();
  if (target == nullptr) return;
  // The fill calls Changed for the channel; the line below adds it for the image that owns the
  // channel.
  target->GradientFillRect(x1, y1, x2, y2, StartValue, EndValue, Direction);
  if (target != this) Changed();
}

// Replaces the bitmap's contents by a shape drawn on a fresh background, or draws it into the
// alpha channel when FillColor is -2. A colour of -1 picks a random one. Margins are taken off
// every side.
void TBLBitmap::FillWithShape(TBLShape Shape, int32_t iWidth, int32_t iHeight, TColor BorderColor, int32_t BorderWidth,
                              TColor FillColor, bool AlphaFill, bool UsePreferedAR, int32_t Margins, double Opacity) {
  // A size below 1 stands for the current one, so an empty bitmap needs both sizes given or
  // nothing is drawn.
  if (iWidth < 1) iWidth = Width();
  if (iHeight < 1) iHeight = Height();
  if (iWidth < 1 || iHeight < 1) return;
  if (FillColor == -2 && !fIsAlpha) {
    // White on black in the channel, drawn as a colour image and brought
    // back to gray at the image's size.
    TBLBitmap* alpha = AlphaChannel();
    alpha->Fill(0);
    // The inner call has a plain white FillColor, so it cannot come back into this branch, and -1
    // for both sides keeps the channel's own size.
    alpha->FillWithShape(Shape, -1, -1, vcl::clNone, 0, 0xFFFFFF, false, UsePreferedAR, Margins, Opacity);
    SyncAlphaChannel(true, false);
    // The channel's drawing storage is not needed any more.
    if (fAlphaChannel != nullptr) fAlphaChannel->SetLocation(blMemory);
    return;
  }
  if (AlphaFill)
    Allocate(iWidth, iHeight, bl32RGB, 0xFFFFFF, 0);
  else if (fIsAlpha)
    Allocate(iWidth, iHeight, vcl::clBlack, 255);
  else
    Allocate(iWidth, iHeight, vcl::clWhite, 255);
  // Allocate's outcome is judged by the resulting size; if it differs from the one asked for,
  // drawing stops here.
  if (Width() != iWidth || Height() != iHeight) return;
  TBLCanvas* canvas = BLCanvas();
  if (canvas == nullptr) return;
  if (AlphaFill) canvas->SetCompositingMode(blCompositingModeSourceOver, blCompositingQualityDefault);
  if (BorderColor == -1) BorderColor = RandomColor(true);
  if (FillColor == -1) FillColor = RandomColor(true);
  // Computed in 64 bits because twice a large margin would overflow an int. A side of 100 with
  // margins of 10 gives 80; margins of 60 give -20, which is passed on as it is.
  const auto inner = [Margins](int32_t Side) {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{Side} - 2 * int64_t{Margins}, INT_MIN, INT_MAX));
  };
  canvas->AdvancedDrawShape(Margins, Margins, inner(iWidth), inner(iHeight), Shape, 0, 0, BorderColor,
                            BorderWidth, Opacity, FillColor, FillColor, gpgNone, Opacity, UsePreferedAR, true, false);
  if (AlphaFill)
    SynchronizeRGBA(true, true);
  else
    RemoveAlphaChannel(false, 0);
  Changed();
  UpdateOwner(blurImageEdited);
}

}  // namespace bl
