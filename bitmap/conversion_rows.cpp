/*
 * Converts one row of pixels at a time between the bitmap formats. TRowConverter::Convert sends a
 * row to To1Bit for a bl1g target, to Direct for a pair that HasDirectRule lists, and otherwise
 * through RowToBGR and RowFromBGR with a B, G, R row between them. The constructor works out
 * palette tables and buffers once for the setup, so the row loops only look them up. The scratch
 * row, level row and error rows belong to the converter and change as rows are converted, so
 * threads cannot share one converter. With blDithering the rows must also come in order from the
 * top, since each leaves its error for the next.
 */
#include "bitmap/conversion_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "bitmap/cmyk_conversion.h"
#include "bitmap/conversion.h"
#include "foundation/color_spaces.h"
#include "foundation/settings.h"
#include "platform/rtl/numerics.h"

namespace bl::convrows {

namespace {

// Packs two formats into one number for use as a case label. Pairs stay distinct while the second
// value is in 0..15: formats 2 and 3 give 35, 3 and 2 give 50.
constexpr int Pair(TBLPixelFormat a, TBLPixelFormat b) { return a * 16 + b; }

// Samples go through memcpy here and in the helpers below because a row pointer need not be
// aligned for the wider type; a plain cast and read would be undefined.
uint16_t Word(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void PutWord(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
float Float(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
void PutFloat(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// The 48-bit pixel is stored R, G, B, the reverse of the B, G, R byte order of the 24-bit rows, so
// loops that go between the two must swap the ends.
void Put48(uint8_t* d, uint16_t r, uint16_t g, uint16_t b) {
  PutWord(d, r);
  PutWord(d + 2, g);
  PutWord(d + 4, b);
}

// The leftmost pixel is the highest bit. For x = 10 this tests mask 0x20 of byte 1.
bool Bit(const uint8_t* s, int32_t x) { return (s[x >> 3] & BitMaskTable[x & 7]) != 0; }

// A palette may have fewer than 256 entries while an index byte can hold any value, so the size is
// checked before the read.
TRGB PaletteEntry(std::span<const TRGB> Palette, uint8_t Index) {
  return Index < Palette.size() ? Palette[Index] : TRGB{};
}

// A window made of truncated limits, as GetRow24 applies the source's.
struct TTruncWindow {
  int32_t b = 0, w = 0;
  // The limits are clamped while still 64-bit, so narrowing them to int32_t cannot change their
  // value.
  explicit TTruncWindow(const TGrayWindow& g)
      : b(static_cast<int32_t>(std::clamp(vcl::Trunc(g.Black), int64_t{INT32_MIN}, int64_t{INT32_MAX}))),
        w(static_cast<int32_t>(std::clamp(vcl::Trunc(g.White), int64_t{INT32_MIN}, int64_t{INT32_MAX}))) {}
  // Subtracts in 64 bits because the limits can lie at opposite ends of the int32_t range. Limits
  // of 10.2 and 10.9 both truncate to 10, which leaves the window inactive.
  bool Active() const { return static_cast<int64_t>(w) - b != 0; }
};

// Gray samples to B, G, R through a window (Floor rule) or plainly.
void GrayToBGR(bool Sixteen, const TGrayWindow& Window, const uint8_t* s, uint8_t* d, int32_t Width) {
  for (int32_t x = 0; x < Width; ++x, d += 3) {
    const int32_t v = Sixteen ? Word(s + 2 * x) : s[x];
    // Without a window a 16-bit sample keeps its high byte: 0x1234 becomes 0x12.
    const uint8_t level = Window.Active() ? WindowLevel(v, Window) : static_cast<uint8_t>(Sixteen ? v >> 8 : v);
    d[0] = d[1] = d[2] = level;
  }
}

// Call this only with an active window: TruncWindowLevel divides by the distance between the
// limits and has no test of its own for zero.
void GrayToBGRTrunc(bool Sixteen, const TTruncWindow& Window, const uint8_t* s, uint8_t* d, int32_t Width) {
  for (int32_t x = 0; x < Width; ++x, d += 3) {
    const int32_t v = Sixteen ? Word(s + 2 * x) : s[x];
    d[0] = d[1] = d[2] = TruncWindowLevel(v, Window.b, Window.w);
  }
}

// Whole bytes copy eight finished pixels from the table, and the pixels of a last partial byte are
// tested bit by bit. A width of 10 takes one 24-byte copy and two single pixels, so nothing is
// written past the row.
void ExpandBits(const uint8_t* s, uint8_t* d, int32_t Width) {
  const int32_t whole = Width / 8;
  for (int32_t i = 0; i < whole; ++i, d += 24) std::memcpy(d, &BitExpansionTable[s[i] * 24], 24);
  for (int32_t x = whole * 8; x < Width; ++x, d += 3) d[0] = d[1] = d[2] = Bit(s, x) ? 255 : 0;
}

// bl24RGB -> bl8g with coefficients whose sum cannot leave 0..255 (no
// clamp): an unsigned division the compiler turns into a multiply.
void UnclampedGray8(const uint8_t* s, uint8_t* d, int32_t Width, uint32_t cr, uint32_t cg, uint32_t cb) {
  for (int32_t x = 0; x < Width; ++x)
    d[x] = static_cast<uint8_t>((s[3 * x + 2] * cr + s[3 * x + 1] * cg + s[3 * x] * cb) / 100u);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with a byte shuffle, eight pixels a step: the shuffle spreads
// four pixels to B, G, R, 0; a multiply-add of bytes by the coefficients
// (each 0..100, so a signed byte) and a horizontal add give the 16-bit
// sums (at most 25500); n div 100 is (n * 5243) shr 19 for every n up to
// 43698. Each 16-byte load reads four bytes of the next pixels, so the
// step runs while ten pixels remain and the rest go one by one.
[[gnu::target("ssse3")]] void UnclampedGray8Ssse3(const uint8_t* s, uint8_t* d, int32_t Width, uint32_t cr,
                                                   uint32_t cg, uint32_t cb) {
  const auto b = static_cast<char>(cb), g = static_cast<char>(cg), r = static_cast<char>(cr);
  // An index of -1 makes the shuffle write zero, which clears the fourth byte of each pixel.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  // The coefficients stand in B, G, R order to match the bytes, and the zero pairs with the empty
  // fourth byte.
  const __m128i coefs = _mm_setr_epi8(b, g, r, 0, b, g, r, 0, b, g, r, 0, b, g, r, 0);
  const __m128i by100 = _mm_set1_epi16(5243);
  int32_t x = 0;
  // The second load starts 12 bytes into the step and ends at byte 28. Nine remaining pixels hold
  // only 27 bytes, so ten are needed although eight are converted.
  for (; x + 10 <= Width; x += 8) {
    const __m128i lo = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x)), spread);
    const __m128i hi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x + 12)), spread);
    // The pixels must be the first argument, as maddubs takes its first operand as unsigned and
    // its second as signed. It yields B + G and R + 0 sums for each pixel, which the horizontal
    // add joins into one.
    const __m128i n = _mm_hadd_epi16(_mm_maddubs_epi16(lo, coefs), _mm_maddubs_epi16(hi, coefs));
    // The high half of the product is a shift by 16, and 3 more make 19. A sum of 99 gives 519057,
    // high half 7, result 0; a sum of 100 gives 524300, high half 8, result 1.
    const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(n, by100), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(q, q));
  }
  // Finishes the pixels the vector loop left, which is the whole row when it is narrower than ten
  // pixels.
  UnclampedGray8(s + 3 * x, d + x, Width - x, cr, cg, cb);
}

// The processor is asked once and the answer kept. Functions built for ssse3 may run only after
// this returns true, as the instructions would fault elsewhere.
bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

void BGRToGray8(const uint8_t* s, uint8_t* d, int32_t Width, const TGrayCoefs& c) {
  // These bounds are what both fast versions rely on: no negative product, a sum of at most 255 *
  // 100 = 25500, and coefficients that fit a signed byte. Settings outside them take the Gray8
  // loop below.
  if (c.R >= 0 && c.G >= 0 && c.B >= 0 && c.R + c.G + c.B <= 100) {
    const uint32_t cr = static_cast<uint32_t>(c.R), cg = static_cast<uint32_t>(c.G), cb = static_cast<uint32_t>(c.B);
#if defined(__x86_64__) && defined(__GNUC__)
    if (HasSsse3()) {
      UnclampedGray8Ssse3(s, d, Width, cr, cg, cb);
      return;
    }
#endif
    UnclampedGray8(s, d, Width, cr, cg, cb);
    return;
  }
  for (int32_t x = 0; x < Width; ++x) d[x] = Gray8(s[3 * x + 2], s[3 * x + 1], s[3 * x], c);
}

// The row loops below move whole 32-bit words where a pixel has three
// bytes: a store of four bytes whose last byte the next pixel overwrites,
// or a load of four bytes whose last one belongs to the next pixel. The
// last pixel of a row takes its three bytes alone, so nothing outside the
// row is read or written.
static_assert(std::endian::native == std::endian::little, "pixel words are assembled little-endian");

uint32_t LoadWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Vector steps of the byte moves below: each converts the pixels it can
// while its 16-byte loads and stores stay inside the rows and returns how
// many that were; the caller does the rest.
[[gnu::target("ssse3")]] int32_t BGRToBGRASsse3(const uint8_t* s, uint8_t* d, int32_t Width) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  int32_t x = 0;
  // Each step converts four pixels but loads 16 bytes. Five remaining pixels would offer 15, so
  // the loop asks for six.
  for (; x + 6 <= Width; x += 4) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x)), spread);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm_or_si128(v, opaque));
  }
  return x;
}

[[gnu::target("ssse3")]] int32_t BGRAToBGRSsse3(const uint8_t* s, uint8_t* d, int32_t Width) {
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int32_t x = 0;
  // Here the store sets the limit: 16 bytes are written for 12 useful ones. The four zero bytes
  // land on the next two pixels, which must still be converted after this step; at least two are
  // always left for that.
  for (; x + 6 <= Width; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x)), pack));
  return x;
}

// Eight pixels (48 source bytes, 24 target bytes) a step: the high bytes
// of R, G, B picked from three loads into B, G, R order.
[[gnu::target("ssse3")]] int32_t RGB48ToBGRSsse3(const uint8_t* s, uint8_t* d, int32_t Width) {
  // In each name the letter is the load the bytes come from and the digit the half of the output,
  // 0 for the first 16 bytes and 1 for the last 8. The third pixel, for example, spans two loads:
  // its blue is byte 1 of b, its green and red are bytes 15 and 13 of a. Each output position is
  // filled by one mask and is -1 in the others, so OR can merge them.
  const __m128i a0 = _mm_setr_epi8(5, 3, 1, 11, 9, 7, -1, 15, 13, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 1, -1, -1, 7, 5, 3, 13, 11, 9, -1);
  const __m128i c0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3);
  const __m128i b1 = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i c1 = _mm_setr_epi8(1, -1, 9, 7, 5, 15, 13, 11, -1, -1, -1, -1, -1, -1, -1, -1);
  int32_t x = 0;
  // Eight pixels fill the three loads and the 16 + 8 stored bytes exactly, so no spare pixels are
  // needed as in the loops above.
  for (; x + 8 <= Width; x += 8) {
    const uint8_t* p = s + 6 * x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i first =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, a0), _mm_shuffle_epi8(b, b0)), _mm_shuffle_epi8(c, c0));
    const __m128i second = _mm_or_si128(_mm_shuffle_epi8(b, b1), _mm_shuffle_epi8(c, c1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * x + 16), second);
  }
  return x;
}

int32_t VectorBGRToBGRA(const uint8_t* s, uint8_t* d, int32_t Width) {
  return HasSsse3() ? BGRToBGRASsse3(s, d, Width) : 0;
}
int32_t VectorBGRAToBGR(const uint8_t* s, uint8_t* d, int32_t Width) {
  return HasSsse3() ? BGRAToBGRSsse3(s, d, Width) : 0;
}
int32_t VectorRGB48ToBGR(const uint8_t* s, uint8_t* d, int32_t Width) {
  return HasSsse3() ? RGB48ToBGRSsse3(s, d, Width) : 0;
}
#else
// Zero pixels converted tells the callers to do the whole row in their plain loops.
int32_t VectorBGRToBGRA(const uint8_t*, uint8_t*, int32_t) { return 0; }
int32_t VectorBGRAToBGR(const uint8_t*, uint8_t*, int32_t) { return 0; }
int32_t VectorRGB48ToBGR(const uint8_t*, uint8_t*, int32_t) { return 0; }
#endif

// bl24RGB -> bl32RGB: the three bytes and 255 in the fourth.
void BGRToBGRA(const uint8_t* s, uint8_t* d, int32_t Width) {
  int32_t x = VectorBGRToBGRA(s, d, Width);
  for (; x + 1 < Width; ++x) {
    // The OR replaces the fourth loaded byte, which is the next pixel's blue, with 255.
    const uint32_t v = LoadWord(s + 3 * x) | 0xFF000000u;
    std::memcpy(d + 4 * x, &v, 4);
  }
  // Runs for the last pixel only, where a four-byte load would leave the row.
  for (; x < Width; ++x) {
    std::memcpy(d + 4 * x, s + 3 * x, 3);
    d[4 * x + 3] = 255;
  }
}

// bl32RGB -> bl24RGB: the first three bytes of each pixel.
void BGRAToBGR(const uint8_t* s, uint8_t* d, int32_t Width) {
  int32_t x = VectorBGRAToBGR(s, d, Width);
  for (; x + 1 < Width; ++x) std::memcpy(d + 3 * x, s + 4 * x, 4);
  for (; x < Width; ++x) std::memcpy(d + 3 * x, s + 4 * x, 3);
}

// bl48RGB -> bl24RGB: the high bytes.
void RGB48ToBGR(const uint8_t* s, uint8_t* d, int32_t Width) {
  for (int32_t x = VectorRGB48ToBGR(s, d, Width); x < Width; ++x) {
    d[3 * x] = s[6 * x + 5];
    d[3 * x + 1] = s[6 * x + 3];
    d[3 * x + 2] = s[6 * x + 1];
  }
}

// Palette indexes through a table of B, G, R words (the fourth byte is
// what the target's fourth byte gets, where it has one).
void PaletteToBGR(const uint32_t* Table, const uint8_t* s, uint8_t* d, int32_t Width) {
  int32_t x = 0;
  for (; x + 1 < Width; ++x) std::memcpy(d + 3 * x, &Table[s[x]], 4);
  for (; x < Width; ++x) std::memcpy(d + 3 * x, &Table[s[x]], 3);
}

void PaletteToBGRA(const uint32_t* Table, const uint8_t* s, uint8_t* d, int32_t Width) {
  for (int32_t x = 0; x < Width; ++x) std::memcpy(d + 4 * x, &Table[s[x]], 4);
}

}  // namespace

// Without a settings object the coefficients keep the defaults of TGrayCoefs.
TGrayCoefs ReadGrayCoefs() {
  TGrayCoefs c;
  if (const TBLGlobalSettings* s = BLGlobalSettings(); s != nullptr) s->GetColorToGrayCoefficients(c.R, c.G, c.B);
  return c;
}

// The weights add up to 1, so the result runs from 0 for black to 1 for white.
float Luma(int32_t r, int32_t g, int32_t b) {
  return static_cast<float>((r * 0.2126L + g * 0.7152L + b * 0.0722L) / 255);
}

float ClampUnit(double v) {
  // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0 and
  // never reaches the integer conversions.
  if (!(v > 0)) return 0;
  return v > 1 ? 1.0f : static_cast<float>(v);
}

// Truncates instead of rounding: 0.5 gives 127.5 and so 127. Only a sample of 1 or above is sure
// to reach 255.
uint8_t FloatToByte(float v) { return static_cast<uint8_t>(vcl::Trunc(static_cast<double>(ClampUnit(v)) * 255)); }
uint16_t FloatToWord(float v) { return static_cast<uint16_t>(vcl::Trunc(static_cast<double>(ClampUnit(v)) * 65535)); }

// Maps the range Black..White to 0..255 with rounding. With Black 0 and White 100, a sample of 50
// gives floor(127.5 + 0.5) = 128. When both limits are equal the two early returns settle every
// sample, so the division by d is not reached.
uint8_t WindowLevel(double v, const TGrayWindow& w) {
  const double d = w.White - w.Black;
  const double c = (w.White + w.Black) / 2;
  if (c - d / 2 >= v) return 0;
  if (c + d / 2 < v) return 255;
  const double level = std::floor(((v - c) / d + 0.5) * 255 + 0.5);
  return static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
}

// Limits the sample to the window, then truncates the scaled value. With limits 0 and 100, a
// sample of 50 gives 127, one less than WindowLevel, so swapping the two functions changes pixels.
// The limits must differ.
uint8_t TruncWindowLevel(int32_t v, int32_t b, int32_t w) {
  if (v < b) v = b;
  if (v > w) v = w;
  const double level = vcl::Trunc((static_cast<double>(v) - b) / (static_cast<double>(w) - b) * 255);
  return static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
}

void RowToBGR(TBLPixelFormat Format, std::span<const TRGB> Palette, const TGrayWindow& Window,
              const uint8_t* s, uint8_t* d, int32_t Width) {
  switch (Format) {
    case bl1g: ExpandBits(s, d, Width); break;
    case bl8p:
      for (int32_t x = 0; x < Width; ++x, d += 3) {
        const TRGB c = PaletteEntry(Palette, s[x]);
        // Copies the entry as raw bytes, which needs TRGB to lie in memory as blue, green, red,
        // the order the rows use.
        std::memcpy(d, &c, 3);
      }
      break;
    case bl8g: GrayToBGR(false, Window, s, d, Width); break;
    case bl16g: GrayToBGR(true, Window, s, d, Width); break;
    case bl24RGB: std::memcpy(d, s, static_cast<size_t>(Width) * 3); break;
    case bl32f:
      for (int32_t x = 0; x < Width; ++x, d += 3) d[0] = d[1] = d[2] = FloatToByte(Float(s + 4 * x));
      break;
    case blCMYK: CMYKRowToRGB(s, d, Width); break;
    case bl48RGB: RGB48ToBGR(s, d, Width); break;
    case blCIELab:
      for (int32_t x = 0; x < Width; ++x, s += 3, d += 3) {
        TRGB c;
        // The three Lab bytes are packed with the first in the lowest position, unlike the colour
        // in RowFromBGR, which has red in the highest.
        CIELabToRGB(c, s[0] | (s[1] << 8) | (s[2] << 16));
        d[0] = c.b;
        d[1] = c.g;
        d[2] = c.r;
      }
      break;
    case bl32RGB: BGRAToBGR(s, d, Width); break;
    // A format without a rule yields a black row, so the caller never reads uninitialised pixels.
    default: std::memset(d, 0, static_cast<size_t>(Width) * 3); break;
  }
}

void RowColors(TBLPixelFormat Format, std::span<const TRGB> Palette, const uint8_t* Source, uint8_t* BGR,
               int32_t Width) {
  // Passes a default window in place of the source's, so dithering, which takes its colours from
  // here, does not follow the bitmap's gray window.
  RowToBGR(Format, Palette, TGrayWindow{}, Source, BGR, Width);
}

void RowFromBGR(TBLPixelFormat Format, const TGrayCoefs& Coefs, const uint8_t* s, uint8_t* d, int32_t Width) {
  switch (Format) {
    case bl8g: BGRToGray8(s, d, Width, Coefs); break;
    case bl16g:
      for (int32_t x = 0; x < Width; ++x, s += 3) PutWord(d + 2 * x, Gray16(s[2], s[1], s[0]));
      break;
    case bl24RGB: std::memcpy(d, s, static_cast<size_t>(Width) * 3); break;
    case bl32f:
      for (int32_t x = 0; x < Width; ++x, s += 3) PutFloat(d + 4 * x, Luma(s[2], s[1], s[0]));
      break;
    case blCMYK: RGBRowToCMYK(s, d, Width); break;
    case bl48RGB:
      for (int32_t x = 0; x < Width; ++x, s += 3, d += 6)
        Put48(d, static_cast<uint16_t>(s[2] * 257), static_cast<uint16_t>(s[1] * 257), static_cast<uint16_t>(s[0] * 257));
      break;
    case blCIELab:
      for (int32_t x = 0; x < Width; ++x, s += 3, d += 3) {
        TCIELab lab;
        RGBToCIELab(lab, (s[2] << 16) | (s[1] << 8) | s[0]);
        std::memcpy(d, &lab, 3);
      }
      break;
    case bl32RGB: BGRToBGRA(s, d, Width); break;
    // bl1g and bl8p have no rule here, and the target row is left as it was.
    default: break;
  }
}

// The tables are filled from the palette as it is now, while some row rules still read the palette
// span itself. The palette's storage must therefore outlive the converter and keep its colours.
TRowConverter::TRowConverter(const TConversionSetup& Setup) : fSetup(Setup) {
  const size_t w = static_cast<size_t>(std::max(Setup.Width, 0));
  if (Setup.Source == bl8p) {
    // The rules of a palette pixel are rules of its index: each is worked
    // out once per entry. Indexes beyond the palette read black, as
    // PaletteEntry has it.
    for (size_t i = 0; i < 256; ++i) {
      const TRGB c = PaletteEntry(Setup.SourcePalette, static_cast<uint8_t>(i));
      // The word is laid out so that its little-endian bytes are B, G, R, 255: ready for a bl32RGB
      // pixel, and for a bl24RGB one when the last byte is dropped.
      fPaletteWords[i] = 0xFF000000u | (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b;
      fPaletteGray8[i] = Gray8(c.r, c.g, c.b, Setup.Coefs);
      fPaletteGray16[i] = Gray16(c.r, c.g, c.b);
      fPaletteLuma[i] = Luma(c.r, c.g, c.b);
    }
  }
  if (Setup.Target == bl1g) {
    fLevels.resize(w + 8);
    if (Setup.Dither == blDithering) {
      // Pixel x uses slot x + 1. The spare slot at each end takes the error that the first and
      // last pixels push outside the row, so the loop needs no edge tests.
      fErrorCur.assign(w + 2, 0);
      fErrorNext.assign(w + 2, 0);
    }
  }
}

// One buffer, made on first use and handed out on each call. A second request while converting the
// same row would overwrite the first, so each path takes it once.
uint8_t* TRowConverter::Scratch() {
  if (fScratch.empty()) fScratch.resize(static_cast<size_t>(std::max(fSetup.Width, 0)) * 3 + 8);
  return fScratch.data();
}

// This list must agree with the cases in Direct. A pair listed here but absent there would reach
// Direct's default and leave the target row unwritten.
bool TRowConverter::HasDirectRule() const {
  switch (Pair(fSetup.Source, fSetup.Target)) {
    case Pair(bl1g, bl8p): case Pair(bl1g, bl8g): case Pair(bl1g, bl16g): case Pair(bl1g, bl24RGB):
    case Pair(bl1g, bl32f): case Pair(bl1g, bl48RGB): case Pair(bl1g, bl32RGB):
    case Pair(bl8p, bl8g): case Pair(bl8p, bl16g): case Pair(bl8p, bl24RGB): case Pair(bl8p, bl32f):
    case Pair(bl8p, bl48RGB): case Pair(bl8p, bl32RGB):
    case Pair(bl8g, bl8p): case Pair(bl8g, bl16g): case Pair(bl8g, bl24RGB): case Pair(bl8g, bl32f):
    case Pair(bl8g, bl48RGB): case Pair(bl8g, bl32RGB):
    case Pair(bl16g, bl8p): case Pair(bl16g, bl8g): case Pair(bl16g, bl24RGB): case Pair(bl16g, bl32f):
    case Pair(bl16g, bl48RGB): case Pair(bl16g, bl32RGB):
    case Pair(bl24RGB, bl8g): case Pair(bl24RGB, bl16g): case Pair(bl24RGB, bl32f): case Pair(bl24RGB, blCMYK):
    case Pair(bl24RGB, bl48RGB): case Pair(bl24RGB, blCIELab): case Pair(bl24RGB, bl32RGB):
    case Pair(bl32f, bl8p): case Pair(bl32f, bl8g): case Pair(bl32f, bl16g): case Pair(bl32f, bl24RGB):
    case Pair(bl32f, bl48RGB): case Pair(bl32f, bl32RGB):
    case Pair(blCMYK, bl24RGB): case Pair(blCMYK, bl32RGB):
    case Pair(bl48RGB, bl8g): case Pair(bl48RGB, bl16g): case Pair(bl48RGB, bl24RGB): case Pair(bl48RGB, bl32f):
    case Pair(bl48RGB, bl32RGB):
    case Pair(blCIELab, bl24RGB): case Pair(blCIELab, bl32RGB):
    case Pair(bl32RGB, bl24RGB):
      return true;
    default: return false;
  }
}

void TRowConverter::Convert(const uint8_t* Source, uint8_t* Dest, int32_t Row) {
  // Equal formats write nothing, so a caller wanting a copy must make it itself.
  if (fSetup.Source == fSetup.Target || fSetup.Width <= 0) return;
  if (fSetup.Target == bl1g) {
    To1Bit(Source, Dest, Row);
  } else if (HasDirectRule()) {
    Direct(Source, Dest);
  } else {
    uint8_t* bgr = Scratch();
    // Gray sources get the source window by the rounding rule here, whereas Direct applies the
    // same window truncated for bl24RGB.
    RowToBGR(fSetup.Source, fSetup.SourcePalette, fSetup.SourceWindow, Source, bgr, fSetup.Width);
    RowFromBGR(fSetup.Target, fSetup.Coefs, bgr, Dest, fSetup.Width);
  }
}

void TRowConverter::Direct(const uint8_t* s, uint8_t* d) {
  const int32_t w = fSetup.Width;
  const TGrayCoefs& c = fSetup.Coefs;
  const std::span<const TRGB> pal = fSetup.SourcePalette;
  switch (Pair(fSetup.Source, fSetup.Target)) {
    // ---- bl1g
    case Pair(bl1g, bl8p):
      // Stores palette indexes, not levels: the target palette needs the colour of clear bits in
      // entry 0 and of set bits in entry 1.
      for (int32_t x = 0; x < w; ++x) d[x] = Bit(s, x) ? 1 : 0;
      break;
    case Pair(bl1g, bl8g):
      for (int32_t x = 0; x < w; ++x) d[x] = Bit(s, x) ? 255 : 0;
      break;
    case Pair(bl1g, bl16g):
      for (int32_t x = 0; x < w; ++x) PutWord(d + 2 * x, Bit(s, x) ? 65535 : 0);
      break;
    case Pair(bl1g, bl24RGB): ExpandBits(s, d, w); break;
    case Pair(bl1g, bl32f):
      for (int32_t x = 0; x < w; ++x) PutFloat(d + 4 * x, Bit(s, x) ? 1.0f : 0.0f);
      break;
    case Pair(bl1g, bl48RGB):
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t v = Bit(s, x) ? 65535 : 0;
        Put48(d + 6 * x, v, v, v);
      }
      break;
    case Pair(bl1g, bl32RGB):
      for (int32_t x = 0; x < w; ++x, d += 4) {
        d[0] = d[1] = d[2] = Bit(s, x) ? 255 : 0;
        d[3] = 255;
      }
      break;
    // ---- bl8p (palette colours)
    case Pair(bl8p, bl8g):
      for (int32_t x = 0; x < w; ++x) d[x] = fPaletteGray8[s[x]];
      break;
    case Pair(bl8p, bl16g):
      for (int32_t x = 0; x < w; ++x) PutWord(d + 2 * x, fPaletteGray16[s[x]]);
      break;
    case Pair(bl8p, bl24RGB): PaletteToBGR(fPaletteWords.data(), s, d, w); break;
    case Pair(bl8p, bl32f):
      for (int32_t x = 0; x < w; ++x) PutFloat(d + 4 * x, fPaletteLuma[s[x]]);
      break;
    case Pair(bl8p, bl48RGB):
      for (int32_t x = 0; x < w; ++x) {
        const TRGB p = PaletteEntry(pal, s[x]);
        Put48(d + 6 * x, static_cast<uint16_t>(p.r * 257), static_cast<uint16_t>(p.g * 257),
              static_cast<uint16_t>(p.b * 257));
      }
      break;
    case Pair(bl8p, bl32RGB): PaletteToBGRA(fPaletteWords.data(), s, d, w); break;
    // ---- bl8g
    case Pair(bl8g, bl8p): std::memcpy(d, s, static_cast<size_t>(w)); break;
    case Pair(bl8g, bl16g):
      for (int32_t x = 0; x < w; ++x) PutWord(d + 2 * x, static_cast<uint16_t>(s[x] * 257));
      break;
    case Pair(bl8g, bl32f):
      for (int32_t x = 0; x < w; ++x) PutFloat(d + 4 * x, static_cast<float>(s[x] / 255.0));
      break;
    case Pair(bl8g, bl48RGB):
      for (int32_t x = 0; x < w; ++x) {
        const auto v = static_cast<uint16_t>(s[x] * 257);
        Put48(d + 6 * x, v, v, v);
      }
      break;
    case Pair(bl8g, bl32RGB):
      for (int32_t x = 0; x < w; ++x, d += 4) {
        d[0] = d[1] = d[2] = s[x];
        d[3] = 255;
      }
      break;
    // ---- bl16g
    case Pair(bl16g, bl8p):
    case Pair(bl16g, bl8g):
      // The second byte is the high one in little-endian order, so the level is truncated: 0x12FF
      // gives 0x12.
      for (int32_t x = 0; x < w; ++x) d[x] = s[2 * x + 1];
      break;
    case Pair(bl16g, bl32f):
      for (int32_t x = 0; x < w; ++x) PutFloat(d + 4 * x, static_cast<float>(Word(s + 2 * x) / 65535.0));
      break;
    case Pair(bl16g, bl48RGB):
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t v = Word(s + 2 * x);
        Put48(d + 6 * x, v, v, v);
      }
      break;
    case Pair(bl16g, bl32RGB):
      for (int32_t x = 0; x < w; ++x, d += 4) {
        d[0] = d[1] = d[2] = s[2 * x + 1];
        d[3] = 255;
      }
      break;
    // ---- gray to colour: the target's window, else the source's
    case Pair(bl8g, bl24RGB):
    case Pair(bl16g, bl24RGB): {
      const bool sixteen = fSetup.Source == bl16g;
      const TTruncWindow sourceWindow(fSetup.SourceWindow);
      // The target's window takes precedence, and its use is recorded in fUsedTargetWindow. The
      // source's counts only if its limits still differ after truncation; otherwise the samples
      // are taken without either window.
      if (fSetup.TargetWindow.Active()) {
        GrayToBGR(sixteen, fSetup.TargetWindow, s, d, w);
        fUsedTargetWindow = true;
      } else if (sourceWindow.Active()) {
        GrayToBGRTrunc(sixteen, sourceWindow, s, d, w);
      } else {
        GrayToBGR(sixteen, TGrayWindow{}, s, d, w);
      }
      break;
    }
    // ---- bl24RGB
    case Pair(bl24RGB, bl8g): BGRToGray8(s, d, w, c); break;
    case Pair(bl24RGB, bl16g):
    case Pair(bl24RGB, bl32f):
    case Pair(bl24RGB, blCMYK):
    case Pair(bl24RGB, bl48RGB):
    case Pair(bl24RGB, blCIELab):
    case Pair(bl24RGB, bl32RGB): RowFromBGR(fSetup.Target, c, s, d, w); break;
    // ---- bl32f (samples limited to 0..1)
    case Pair(bl32f, bl8p):
    case Pair(bl32f, bl8g):
      for (int32_t x = 0; x < w; ++x) d[x] = FloatToByte(Float(s + 4 * x));
      break;
    case Pair(bl32f, bl16g):
      for (int32_t x = 0; x < w; ++x) PutWord(d + 2 * x, FloatToWord(Float(s + 4 * x)));
      break;
    case Pair(bl32f, bl24RGB): RowToBGR(bl32f, pal, {}, s, d, w); break;
    case Pair(bl32f, bl48RGB):
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t v = FloatToWord(Float(s + 4 * x));
        Put48(d + 6 * x, v, v, v);
      }
      break;
    case Pair(bl32f, bl32RGB):
      for (int32_t x = 0; x < w; ++x, d += 4) {
        d[0] = d[1] = d[2] = FloatToByte(Float(s + 4 * x));
        d[3] = 255;
      }
      break;
    // ---- blCMYK, blCIELab, bl32RGB
    case Pair(blCMYK, bl24RGB): CMYKRowToRGB(s, d, w); break;
    case Pair(blCIELab, bl24RGB): RowToBGR(blCIELab, pal, {}, s, d, w); break;
    case Pair(bl32RGB, bl24RGB): BGRAToBGR(s, d, w); break;
    case Pair(blCMYK, bl32RGB):
    case Pair(blCIELab, bl32RGB): {
      uint8_t* bgr = Scratch();
      RowToBGR(fSetup.Source, pal, {}, s, bgr, w);
      RowFromBGR(bl32RGB, c, bgr, d, w);
      break;
    }
    // ---- bl48RGB (high bytes, or the 16-bit samples where said)
    case Pair(bl48RGB, bl8g):
      for (int32_t x = 0; x < w; ++x, s += 6) d[x] = Gray8(s[1], s[3], s[5], c);
      break;
    case Pair(bl48RGB, bl16g):
      for (int32_t x = 0; x < w; ++x, s += 6)
        PutWord(d + 2 * x, static_cast<uint16_t>((Word(s) * 212u + Word(s + 2) * 713u + Word(s + 4) * 75u) / 1000u));
      break;
    case Pair(bl48RGB, bl24RGB): RGB48ToBGR(s, d, w); break;
    case Pair(bl48RGB, bl32f):
      for (int32_t x = 0; x < w; ++x, s += 6) {
        const double v =
            (Word(s) / 256.0 * 0.2126 + Word(s + 2) / 256.0 * 0.7152 + Word(s + 4) / 256.0 * 0.0722) / 255;
        // The clamp is needed because a sample of 65535 counts as 255.996 after the division by
        // 256, which puts white at about 1.004.
        PutFloat(d + 4 * x, ClampUnit(v));
      }
      break;
    case Pair(bl48RGB, bl32RGB):
      for (int32_t x = 0; x < w; ++x, s += 6, d += 4) {
        d[0] = s[5];
        d[1] = s[3];
        d[2] = s[1];
        d[3] = 255;
      }
      break;
    default: break;
  }
}

// Levels 0..64 to compare with the 0..63 matrix.
void TRowConverter::OrderedLevels(const uint8_t* s, uint8_t* levels) {
  const int32_t w = fSetup.Width;
  const TGrayCoefs& c = fSetup.Coefs;
  switch (fSetup.Source) {
    case bl8p:
      for (int32_t x = 0; x < w; ++x) levels[x] = fPaletteGray8[s[x]] >> 2;
      break;
    case bl8g:
      for (int32_t x = 0; x < w; ++x) levels[x] = s[x] >> 2;
      break;
    case bl16g:
      for (int32_t x = 0; x < w; ++x) levels[x] = static_cast<uint8_t>(Word(s + 2 * x) >> 10);
      break;
    case bl32f:
      for (int32_t x = 0; x < w; ++x) levels[x] = FloatToByte(Float(s + 4 * x)) >> 2;
      break;
    case bl48RGB:
      for (int32_t x = 0; x < w; ++x, s += 6) levels[x] = Gray8(s[1], s[3], s[5], c) >> 2;
      break;
    default: {
      const uint8_t* bgr = s;
      if (fSetup.Source != bl24RGB) {
        uint8_t* row = Scratch();
        RowToBGR(fSetup.Source, fSetup.SourcePalette, {}, s, row, w);
        bgr = row;
      }
      for (int32_t x = 0; x < w; ++x, bgr += 3) {
        // Level 64 exceeds every matrix value, so these pixels are white everywhere. An ordinary
        // white has 255 >> 2 = 63, which is not greater than the matrix's 63. The switch affects
        // only sources handled by this branch.
        if (fSetup.WhiteAbove250 && bgr[0] > 250 && bgr[1] > 250 && bgr[2] > 250)
          levels[x] = 64;
        else
          levels[x] = Gray8(bgr[2], bgr[1], bgr[0], c) >> 2;
      }
      break;
    }
  }
}

void TRowConverter::To1Bit(const uint8_t* s, uint8_t* d, int32_t Row) {
  const int32_t w = fSetup.Width;
  uint8_t* levels = fLevels.data();
  // Both methods only set bits, so the row must start clear. The size is rounded up to whole
  // bytes: 10 pixels take 2.
  std::memset(d, 0, static_cast<size_t>((w + 7) / 8));
  // Any other Dither value gets the ordered matrix below; no threshold is applied here.
  if (fSetup.Dither == blDithering) {
    // Floyd-Steinberg from the left of each row on the pixels' gray:
    // white at 128 and above, the error spread 7/16 to the right and
    // 3/16, 5/16, 1/16 below (integer division toward zero).
    uint8_t* colors = Scratch();
    RowColors(fSetup.Source, fSetup.SourcePalette, s, colors, w);
    const uint8_t* bgr = colors;
    int32_t* cur = fErrorCur.data();
    int32_t* next = fErrorNext.data();
    for (int32_t x = 0; x < w; ++x, bgr += 3) {
      const int32_t v = Gray8(bgr[2], bgr[1], bgr[0], fSetup.Coefs) + cur[x + 1];
      const bool white = v >= 128;
      // The error is what the chosen black or white leaves over. A gray of 100 turns black with e
      // = 100 and passes on 43 to the right and 18, 31 and 6 below; the 2 lost to division are
      // dropped.
      const int32_t e = v - (white ? 255 : 0);
      if (white) d[x >> 3] |= BitMaskTable[x & 7];
      cur[x + 2] += e * 7 / 16;
      next[x] += e * 3 / 16;
      next[x + 1] += e * 5 / 16;
      next[x + 2] += e / 16;
    }
    // The errors collected for the row below become the current ones, and the used buffer is
    // cleared to collect anew. Without the clearing, old errors would be added again two rows
    // later.
    std::swap(fErrorCur, fErrorNext);
    std::fill(fErrorNext.begin(), fErrorNext.end(), 0);
    return;
  }
  OrderedLevels(s, levels);
  // Only the row number links ordered rows to each other, so they can be converted in any order as
  // long as Row is the true position.
  const int32_t y = Row & 7;
  for (int32_t x = 0; x < w; ++x)
    if (levels[x] > OrderedDitherMatrix[x & 7][y]) d[x >> 3] |= BitMaskTable[x & 7];
}

}  // namespace bl::convrows
