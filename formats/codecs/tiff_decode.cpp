// TIFF strips and tiles: reading the compressed bytes and turning chunky
// rows into bitmap and mask rows.
#include "formats/codecs/tiff_decode.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "bitmap/mask.h"
#include "bitmap/resample_internal.h"
#include "formats/codecs/tiff_codecs.h"
#include "formats/codecs/tiff_reader.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"

namespace bl {

namespace {

// The chunky layouts this reader turns into pixels.
enum TChunkyCase : uint8_t {
  kNone,
  kRGB8,          // RGB or palette-tagged RGB, 3 or 4 samples
  kRGBExtra8,     // RGB and two or more extra samples
  kRGB16,         // RGB of 16-bit words, maybe with alpha
  kRGBFloat,      // RGB of 32-bit or 16-bit floats
  kRGB555,        // one 16-bit word of 5-5-5 RGB
  kPalette1,      // 1-bit palette
  kPalette,       // palette of up to 8 bits, maybe with alpha
  kGray,          // 2 to 8-bit gray
  kGrayAlpha8,    // 8-bit gray with alpha
  kGray16,        // 16-bit gray (first sample)
  kGray12,        // 12-bit gray
  kGrayFloat,     // 32-bit or 16-bit float gray
  kBilevel,       // 1-bit gray
  kCMYK8,
  kCMYKAlpha8,
  kCMYK16,
  kLab8,
  kYCbCr,         // YCbCr, full chroma or halved across
  kYCbCrBlocks    // YCbCr in blocks that span more than one row, or 4 pixels
};

bool Gray(uint16_t P) { return P == 0 || P == 1; }

bool Is2x1(const TTIFFReaderContext& C) { return C.YCbCrSubSampling[0] == 2 && C.YCbCrSubSampling[1] == 1; }
bool Is1x1(const TTIFFReaderContext& C) { return C.YCbCrSubSampling[0] == 1 && C.YCbCrSubSampling[1] == 1; }
// Subsampling factors the block layout allows: 1, 2 or 4 either way.
bool BlockFactors(const TTIFFReaderContext& C) {
  auto ok = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
  return ok(C.YCbCrSubSampling[0]) && ok(C.YCbCrSubSampling[1]);
}
// Uncompressed-style YCbCr data stored in blocks of h × v luma samples
// followed by one Cb and one Cr (not JPEG, which has its own layout).
bool YCbCrBlocks(const TTIFFReaderContext& C) {
  return C.PhotometricInterpretation == 6 && C.BitsPerSample == 8 && C.SamplesPerPixel == 3 && C.Compression != 7 &&
         BlockFactors(C) && !Is1x1(C);
}

TChunkyCase Classify(const TTIFFReaderContext& C, TBLPixelFormat T) {
  const uint16_t P = C.PhotometricInterpretation;
  const int32_t S = C.SamplesPerPixel, B = C.BitsPerSample;
  const bool rgb = T == bl24RGB, gray8 = T == bl8g || rgb;
  if (S < 1) return kNone;
  if ((P == 2 || P == 3) && (S == 3 || S == 4) && B == 8) return rgb ? kRGB8 : kNone;
  if (P == 2 && S >= 5 && B == 8) return rgb ? kRGBExtra8 : kNone;
  const bool floats = C.SampleFormat == 3 && (B == 32 || B == 16);
  if (floats && P == 2 && S >= 3) return rgb || T == bl48RGB ? kRGBFloat : kNone;
  // Half floats are no 16-bit integers: min-is-white floats have no reading.
  if (floats && Gray(P)) return P == 1 && T == bl32f ? kGrayFloat : kNone;
  if (P == 2 && S >= 3 && B == 16) return rgb || T == bl48RGB ? kRGB16 : kNone;
  if (P == 2 && S == 1 && B == 16) return rgb ? kRGB555 : kNone;
  if (P == 3 && B == 1 && S == 1) return rgb || T == bl8p ? kPalette1 : kNone;
  if (P == 3 && B >= 2 && B <= 8 && (S == 1 || S == 2)) return rgb || T == bl8p ? kPalette : kNone;
  if (Gray(P) && S == 1 && B >= 2 && B <= 8) return gray8 ? kGray : kNone;
  if (Gray(P) && S >= 2 && B == 8) return gray8 ? kGrayAlpha8 : kNone;
  if (Gray(P) && B == 16) return rgb || T == bl16g ? kGray16 : kNone;
  if (Gray(P) && S == 1 && B == 12) return rgb || T == bl16g ? kGray12 : kNone;
  if (Gray(P) && S == 1 && B == 1) return T == bl1g ? kBilevel : kNone;
  if (P == 5 && S == 4 && B == 8) return rgb || T == blCMYK ? kCMYK8 : kNone;
  if (P == 5 && S >= 5 && B == 8) return rgb || T == blCMYK ? kCMYKAlpha8 : kNone;
  if (P == 5 && S >= 4 && B == 16) return rgb || T == blCMYK ? kCMYK16 : kNone;
  if (P == 8 && S == 3 && B == 8) return rgb ? kLab8 : kNone;
  if (P == 6 && S == 3 && B == 8 && (Is2x1(C) || Is1x1(C))) return rgb ? kYCbCr : kNone;
  // A differencing predictor over blocks has no meaning the writers agree on.
  const bool predicted = C.Predictor >= 2 && (C.Compression == 5 || C.Compression == 8 || C.Compression == 32946);
  if (YCbCrBlocks(C) && !predicted) return rgb ? kYCbCrBlocks : kNone;
  return kNone;
}

int32_t TargetBytes(TBLPixelFormat T) {
  switch (T) {
    case bl24RGB: return 3;
    case bl48RGB: return 6;
    case bl16g: return 2;
    case blCMYK:
    case bl32f: return 4;
    default: return 1;
  }
}

TBLConvertColorFunction ColorConverter() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings != nullptr && settings->ConvertColorFunction() != nullptr) return settings->ConvertColorFunction();
  return ConvertColorRow;
}

uint16_t Read16(const uint8_t* p, bool Little) {
  return Little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

float ReadFloat(const uint8_t* p, bool Little) {
  const uint32_t u = Little ? GetLE32(p) : GetBE32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// An IEEE half (sign, 5 exponent bits, 10 mantissa bits) as a float;
// every half is exact in a float.
float HalfToFloat(uint16_t h) {
  const int32_t exponent = (h >> 10) & 31, mantissa = h & 1023;
  float f;
  if (exponent == 0)
    f = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31)
    f = mantissa == 0 ? INFINITY : NAN;
  else
    f = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
  return (h & 0x8000) != 0 ? -f : f;
}

// Sample Index of a row of 32-bit or 16-bit floats.
float FloatSample(const uint8_t* Row, int64_t Index, int32_t Bits, bool Little) {
  return Bits == 16 ? HalfToFloat(Read16(Row + 2 * Index, Little)) : ReadFloat(Row + 4 * Index, Little);
}

uint8_t ClampByte(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// 16-bit colours stored multiplied by alpha A, divided by it again
// (rounded, full scale at most; alpha 0 leaves them as they are).
TRGB48 UnpremultiplyWords(TRGB48 C, uint16_t A) {
  if (A == 0 || A == 65535) return C;
  auto div = [A](uint16_t V) {
    return static_cast<uint16_t>(std::min<uint32_t>((uint32_t{V} * 65535 + A / 2) / A, 65535));
  };
  return {div(C.r), div(C.g), div(C.b)};
}

// Count bits from bit SrcBit of Src to bit DstBit of Dst, most significant
// bit first (bl1g columns that do not start on a byte).
void CopyBits(uint8_t* Dst, int64_t DstBit, const uint8_t* Src, int64_t Count) {
  int64_t i = 0;
  if (DstBit % 8 == 0) {
    // Tiles start on a byte in every real file: whole bytes at once.
    const int64_t bytes = Count / 8;
    std::memcpy(Dst + DstBit / 8, Src, static_cast<size_t>(bytes));
    i = bytes * 8;
  }
  for (; i < Count; ++i) {
    const bool bit = (Src[i >> 3] >> (7 - (i & 7))) & 1;
    const int64_t d = DstBit + i;
    const auto m = static_cast<uint8_t>(0x80 >> (d & 7));
    if (bit) Dst[d >> 3] |= m;
    else Dst[d >> 3] &= static_cast<uint8_t>(~m);
  }
}


// What every row of one strip shares: the layout's facts, fixed before
// the first row, and the buffers the conversions reuse.
struct TChunkyRowJob {
  const TTIFFReaderContext& C;
  TBLPixelFormat Target;
  int64_t W;               // pixels of a stored row
  int32_t Width;
  int32_t S;               // samples per pixel
  int32_t AlphaSample;     // sample index of alpha within a pixel, or -1
  bool Associated;         // colours stored multiplied by alpha
  bool Little;             // byte order of the row's 16- and 32-bit samples
  bool CCITT;
  int32_t Shift16;         // 16-bit gray to 8 bits
  TBLConvertColorFunction Convert;
  std::vector<uint8_t>& Scratch;
  std::vector<TRGB48>& Words;
};

// One stored row S into bitmap row D (and alpha row A).
using TChunkyRowConverter = void (*)(TChunkyRowJob& J, const uint8_t* S, uint8_t* D, uint8_t* A);

void RowRGB3(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  J.Convert(s, blcmsRGB, d, J.C.RefParams, J.Width, blcmsBGR);
}

// Stored red-green-blue bytes to the bitmap's blue-green-red, what the
// default colour conversion does for RGB rows without a profile, in
// 16-byte steps where the processor has byte shuffles. In place when S is
// D.
#if defined(__x86_64__) || defined(__i386__)
// The byte masks that gather one 16-byte piece Out of a swapped 48-byte
// block (16 pixels) from the block's piece In; bytes from other pieces are
// zeroed (bit 7 set).
struct TSwapMasks {
  alignas(16) uint8_t M[3][3][16];
};
constexpr TSwapMasks MakeSwapMasks() {
  TSwapMasks m{};
  for (int out = 0; out < 3; ++out)
    for (int in = 0; in < 3; ++in)
      for (int j = 0; j < 16; ++j) {
        const int at = 16 * out + j, from = at - at % 3 + 2 - at % 3;
        m.M[out][in][j] = from / 16 == in ? static_cast<uint8_t>(from % 16) : uint8_t{0x80};
      }
  return m;
}
constexpr TSwapMasks kSwapMasks = MakeSwapMasks();

// Sixteen swapped pixels: the 48 bytes at S into O (three pieces).
__attribute__((target("ssse3"), always_inline)) inline void Swap16Pixels(const uint8_t* S, __m128i* O) {
  auto mask = [](int Out, int In) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kSwapMasks.M[Out][In])); };
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 32));
  O[0] = _mm_or_si128(_mm_shuffle_epi8(a, mask(0, 0)), _mm_shuffle_epi8(b, mask(0, 1)));
  O[1] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, mask(1, 0)), _mm_shuffle_epi8(b, mask(1, 1))),
                      _mm_shuffle_epi8(c, mask(1, 2)));
  O[2] = _mm_or_si128(_mm_shuffle_epi8(b, mask(2, 1)), _mm_shuffle_epi8(c, mask(2, 2)));
}

__attribute__((target("ssse3"), always_inline)) inline void Store48(uint8_t* D, const __m128i* O) {
  for (int k = 0; k < 3; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(D + 16 * k), O[k]);
}

// Two rows of N pixels swapped into each other's place, each turned into
// blue-green-red on the way, sixteen pixels a step from X; returns where
// the caller goes on. (X travels by value: through a reference every
// store to the rows could change it, and the loop would reload it.)
__attribute__((target("ssse3"))) int64_t SwapRGBRowPairShuffled(uint8_t* A, uint8_t* B, int64_t N, int64_t X) {
  for (; X + 16 <= N; X += 16) {
    __m128i a[3], b[3];
    Swap16Pixels(A + 3 * X, a);
    Swap16Pixels(B + 3 * X, b);
    Store48(A + 3 * X, b);
    Store48(B + 3 * X, a);
  }
  return X;
}

__attribute__((target("ssse3"))) int64_t SwapRGBRowShuffled(const uint8_t* S, uint8_t* D, int64_t N, int64_t X) {
  // Sixteen pixels a step, three loads and three stores that never overlap
  // (overlapping stores that cross cache lines cost more than the shuffles).
  // All three pieces are loaded before any is stored: S may be D.
  for (; X + 16 <= N; X += 16) {
    __m128i o[3];
    Swap16Pixels(S + 3 * X, o);
    Store48(D + 3 * X, o);
  }
  // The rest five pixels a step; the 16th byte keeps its place and is
  // written again by the next step, so a step needs 18 bytes ahead.
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  for (; X + 6 <= N; X += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 3 * X));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(D + 3 * X), _mm_shuffle_epi8(v, order));
  }
  return X;
}
#endif

void SwapRGBRow(const uint8_t* S, uint8_t* D, int64_t N) {
  int64_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  if (shuffles) x = SwapRGBRowShuffled(S, D, N, x);
#endif
  for (; x < N; ++x) {
    const uint8_t r = S[3 * x], g = S[3 * x + 1], b = S[3 * x + 2];
    D[3 * x] = b;
    D[3 * x + 1] = g;
    D[3 * x + 2] = r;
  }
}

// Two stored rows of N pixels into each other's place as blue-green-red.
void SwapRGBRowPair(uint8_t* A, uint8_t* B, int64_t N) {
  int64_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  if (shuffles) x = SwapRGBRowPairShuffled(A, B, N, x);
#endif
  for (; x < N; ++x) {
    uint8_t* a = A + 3 * x;
    uint8_t* b = B + 3 * x;
    const uint8_t ar = a[0], ag = a[1], ab = a[2];
    a[0] = b[2];
    a[1] = b[1];
    a[2] = b[0];
    b[0] = ab;
    b[1] = ag;
    b[2] = ar;
  }
}

// Rows lying one after the other in memory, read there in the file's
// order: bitmap row First + i at Base + i * Bytes (Down false) or at
// Base + (Count - 1 - i) * Bytes (Down true, a bottom-up bitmap), each
// swapped into blue-green-red in place, the rows of a bottom-up run
// exchanged in pairs on the way.
void SwapRGBRowsInPlace(uint8_t* Base, int64_t Count, int64_t Bytes, int64_t Pixels, bool Down) {
  if (!Down) {
    for (int64_t i = 0; i < Count; ++i) SwapRGBRow(Base + i * Bytes, Base + i * Bytes, Pixels);
    return;
  }
  for (int64_t i = 0, j = Count - 1; i <= j; ++i, --j) {
    if (i == j)
      SwapRGBRow(Base + i * Bytes, Base + i * Bytes, Pixels);
    else
      SwapRGBRowPair(Base + i * Bytes, Base + j * Bytes, Pixels);
  }
}

// Plain 8-bit RGB under the default conversion without colour management:
// a stored row goes into the bitmap as a byte swap.
bool PlainRGBSwap(const TTIFFReaderContext& C, TBLPixelFormat Target) {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  return Classify(C, Target) == kRGB8 && C.SamplesPerPixel == 3 && ColorConverter() == ConvertColorRow &&
         !(settings != nullptr && settings->EnableCMS());
}

#if defined(__x86_64__) || defined(__i386__)
// Five pixels a step as in SwapRGBRowShuffled: the running sums within the
// step in three shifted additions, plus the last pixel of the step before.
__attribute__((target("ssse3"))) int64_t UndoDifferencesShuffled(const uint8_t* S, uint8_t* D, int64_t N, int64_t X) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  const __m128i last = _mm_setr_epi8(12, 13, 14, 12, 13, 14, 12, 13, 14, 12, 13, 14, 12, 13, 14, 15);
  __m128i carry = _mm_setzero_si128();
  for (; X + 6 <= N; X += 5) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 3 * X));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 12));
    v = _mm_add_epi8(v, carry);
    carry = _mm_shuffle_epi8(v, last);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(D + 3 * X), _mm_shuffle_epi8(v, order));
  }
  return X;
}
#endif

// Horizontal differences undone on 8-bit RGB while the row goes to the
// bitmap's blue-green-red: one pass from the decoder's row.
void UndoDifferencesRGBToBGR(const uint8_t* S, uint8_t* D, int64_t N) {
  uint8_t r = 0, g = 0, b = 0;
  int64_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  if (shuffles) x = UndoDifferencesShuffled(S, D, N, x);
  if (x > 0) {
    b = D[3 * x - 3];
    g = D[3 * x - 2];
    r = D[3 * x - 1];
  }
#endif
  for (; x < N; ++x) {
    r = static_cast<uint8_t>(r + S[3 * x]);
    g = static_cast<uint8_t>(g + S[3 * x + 1]);
    b = static_cast<uint8_t>(b + S[3 * x + 2]);
    D[3 * x] = b;
    D[3 * x + 1] = g;
    D[3 * x + 2] = r;
  }
}

void RowRGBSamples(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t* a) {
  for (int64_t x = 0; x < J.W; ++x) {
    const uint8_t* p = s + x * J.S;
    uint8_t rr = p[0], gg = p[1], bb = p[2];
    if (J.AlphaSample >= 0) {
      const uint8_t av = p[J.AlphaSample];
      a[x] = av;
      if (J.Associated) {
        rr = TIFFUnpremultiply(rr, av);
        gg = TIFFUnpremultiply(gg, av);
        bb = TIFFUnpremultiply(bb, av);
      }
    }
    d[3 * x] = bb;
    d[3 * x + 1] = gg;
    d[3 * x + 2] = rr;
  }
}

void RowRGB16(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t* a) {
  J.Words.resize(static_cast<size_t>(J.W));
  for (int64_t x = 0; x < J.W; ++x) {
    const uint8_t* p = s + 2 * x * J.S;
    TRGB48& w = J.Words[static_cast<size_t>(x)];
    w = {Read16(p, J.Little), Read16(p + 2, J.Little), Read16(p + 4, J.Little)};
    if (J.AlphaSample < 0) continue;
    const uint16_t av = Read16(p + 2 * J.AlphaSample, J.Little);
    a[x] = static_cast<uint8_t>(av >> 8);
    // Colours stored multiplied by alpha are divided at full depth.
    if (J.Associated) w = UnpremultiplyWords(w, av);
  }
  if (J.Target == bl48RGB) std::memcpy(d, J.Words.data(), static_cast<size_t>(J.W) * 6);
  else J.Convert(J.Words.data(), blcmsRGB48, d, J.C.RefParams, J.Width, blcmsBGR);
}

void RowRGBFloat(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  for (int64_t x = 0; x < J.W; ++x) {
    double v[3];
    for (int k = 0; k < 3; ++k) {
      const double f = FloatSample(s, x * J.S + k, J.C.BitsPerSample, J.Little);
      // NaN counts as 0; the gamma result is clamped to full scale.
      v[k] = std::clamp(std::pow(std::isnan(f) ? 0.0 : std::max(f, 0.0), 0.4547069271758437), 0.0, 1.0);
    }
    if (J.Target == bl48RGB) {
      auto* o = reinterpret_cast<uint16_t*>(d) + 3 * x;
      for (int k = 0; k < 3; ++k) o[k] = static_cast<uint16_t>(std::trunc(v[k] * 65535));
    } else {
      for (int k = 0; k < 3; ++k) d[3 * x + 2 - k] = ClampByte(std::nearbyint(v[k] * 255));
    }
  }
}

void RowRGB555(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  for (int64_t x = 0; x < J.W; ++x) {
    const uint16_t w = Read16(s + 2 * x, J.Little);
    d[3 * x] = static_cast<uint8_t>((w & 31) * 8);
    d[3 * x + 1] = static_cast<uint8_t>(((w >> 5) & 31) * 8);
    d[3 * x + 2] = static_cast<uint8_t>(((w >> 10) & 31) * 8);
  }
}

// A palette index into the bitmap: as it is, or as its colour.
void PutPaletteIndex(const TChunkyRowJob& J, uint8_t* d, int64_t x, uint8_t Index) {
  if (J.Target == bl8p) {
    d[x] = Index;
  } else {
    const TRGB c = Index < J.C.ColorMap.size() ? J.C.ColorMap[Index] : TRGB{};
    d[3 * x] = c.b;
    d[3 * x + 1] = c.g;
    d[3 * x + 2] = c.r;
  }
}

void RowPalette1(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  for (int64_t x = 0; x < J.W; ++x) {
    // Fax rows mark white runs (value 0) with a set bit.
    PutPaletteIndex(J, d, x, static_cast<uint8_t>(((s[x >> 3] >> (7 - (x & 7))) & 1) ^ (J.CCITT ? 1 : 0)));
  }
}

void RowPalette(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t* a) {
  for (int64_t x = 0; x < J.W; ++x) {
    if (J.AlphaSample >= 0) a[x] = s[x * J.S + 1];
    PutPaletteIndex(J, d, x, s[x * J.S]);
  }
}

// 2 to 8-bit gray (Stride 1) or 8-bit gray with alpha (Stride S).
template <bool WithAlphaSamples>
void RowGray(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t* a) {
  // 3, 5 and 6-bit samples come raw from the row decoder.
  const int32_t B = J.C.BitsPerSample;
  const int32_t top = (1 << B) - 1;
  const bool scale = !WithAlphaSamples && (B == 3 || B == 5 || B == 6);
  const int32_t stride = WithAlphaSamples ? J.S : 1;
  const uint16_t photometric = J.C.PhotometricInterpretation;
  const bool viaConvert = WithAlphaSamples && photometric == 1 && J.Target == bl24RGB;
  if (viaConvert) J.Scratch.resize(static_cast<size_t>(J.W));
  for (int64_t x = 0; x < J.W; ++x) {
    uint8_t v = s[x * stride];
    if (scale) v = static_cast<uint8_t>(std::min<int32_t>(v, top) * 255 / top);
    if (photometric == 0) v = static_cast<uint8_t>(255 - v);
    if (J.AlphaSample >= 0) {
      a[x] = s[x * stride + 1];
      if (J.Associated) v = TIFFUnpremultiply(v, a[x]);
    }
    if (viaConvert) J.Scratch[static_cast<size_t>(x)] = v;
    else if (J.Target == bl8g) d[x] = v;
    else d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
  }
  if (viaConvert) J.Convert(J.Scratch.data(), blcmsGray8, d, J.C.RefParams, J.Width, blcmsBGR);
}

void RowGray16(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t* a) {
  for (int64_t x = 0; x < J.W; ++x) {
    uint16_t w = Read16(s + 2 * x * J.S, J.Little);
    uint16_t av = 65535;
    if (J.AlphaSample >= 0) {
      av = Read16(s + 2 * (x * J.S + J.AlphaSample), J.Little);
      a[x] = static_cast<uint8_t>(av >> 8);
    }
    if (J.C.PhotometricInterpretation == 0) w = static_cast<uint16_t>(~w);
    else if (J.C.SampleFormat == 2) w = static_cast<uint16_t>(w + 32768);
    if (J.Associated) w = UnpremultiplyWords({w, w, w}, av).r;
    if (J.Target == bl16g) reinterpret_cast<uint16_t*>(d)[x] = w;
    else d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = static_cast<uint8_t>(w >> J.Shift16);
  }
}

void RowGray12(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  for (int64_t x = 0; x < J.W; ++x) {
    const uint8_t* g = s + (x / 2) * 3;
    uint16_t w = (x & 1) == 0 ? static_cast<uint16_t>(g[0] << 8 | (g[1] & 0xF0))
                              : static_cast<uint16_t>((g[1] & 15) << 12 | g[2] << 4);
    if (J.C.PhotometricInterpretation == 0) w = static_cast<uint16_t>(~w & 0xFFF0);
    if (J.Target == bl16g) reinterpret_cast<uint16_t*>(d)[x] = w;
    else d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = static_cast<uint8_t>(w >> 8);
  }
}

void RowGrayFloat(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  for (int64_t x = 0; x < J.W; ++x) {
    const float f = FloatSample(s, x * J.S, J.C.BitsPerSample, J.Little);
    std::memcpy(d + 4 * x, &f, 4);
  }
}

void RowBilevel(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  const int64_t n = (J.W + 7) / 8;
  const uint16_t photometric = J.C.PhotometricInterpretation, compression = J.C.Compression;
  const bool invert = (photometric == 0 && (compression == 1 || compression >= 5)) || (photometric == 1 && J.CCITT);
  for (int64_t i = 0; i < n; ++i) d[i] = invert ? static_cast<uint8_t>(~s[i]) : s[i];
}

template <bool Words16>
void RowCMYK(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t* a) {
  // Ink in the file, no ink at 255 in the bitmap.
  uint8_t* o = J.Target == blCMYK ? d : (J.Scratch.resize(static_cast<size_t>(J.W) * 4), J.Scratch.data());
  for (int64_t x = 0; x < J.W; ++x) {
    for (int k = 0; k < 4; ++k) {
      const uint8_t v = Words16 ? static_cast<uint8_t>(Read16(s + 2 * (x * J.S + k), J.Little) >> 8) : s[x * J.S + k];
      o[4 * x + k] = static_cast<uint8_t>(255 - v);
    }
    if (J.AlphaSample >= 0) a[x] = s[x * J.S + J.AlphaSample];
  }
  if (J.Target != blCMYK) J.Convert(o, blcmsCMYK, d, J.C.RefParams, J.Width, blcmsBGR);
}

void RowLab8(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  J.Convert(s, blcmsCIELab, d, J.C.RefParams, J.Width, blcmsBGR);
}

void RowYCbCr1x1(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  J.Convert(s, blcmsYCBCR, d, J.C.RefParams, J.Width, blcmsBGR);
}

void RowYCbCr2x1(TChunkyRowJob& J, const uint8_t* s, uint8_t* d, uint8_t*) {
  J.Scratch.resize(static_cast<size_t>(J.W) * 3);
  for (int64_t x = 0; x < J.W; ++x) {
    const uint8_t* g = s + (x / 2) * 4;
    J.Scratch[static_cast<size_t>(3 * x)] = g[x & 1];
    J.Scratch[static_cast<size_t>(3 * x + 1)] = g[2];
    J.Scratch[static_cast<size_t>(3 * x + 2)] = g[3];
  }
  J.Convert(J.Scratch.data(), blcmsYCBCR, d, J.C.RefParams, J.Width, blcmsBGR);
}

// The row converter of a layout, picked once per strip.
TChunkyRowConverter RowConverter(TChunkyCase Kind, const TTIFFReaderContext& C) {
  switch (Kind) {
    case kRGB8: return C.SamplesPerPixel == 3 ? RowRGB3 : RowRGBSamples;
    case kRGBExtra8: return RowRGBSamples;
    case kRGB16: return RowRGB16;
    case kRGBFloat: return RowRGBFloat;
    case kRGB555: return RowRGB555;
    case kPalette1: return RowPalette1;
    case kPalette: return RowPalette;
    case kGray: return RowGray<false>;
    case kGrayAlpha8: return RowGray<true>;
    case kGray16: return RowGray16;
    case kGray12: return RowGray12;
    case kGrayFloat: return RowGrayFloat;
    case kBilevel: return RowBilevel;
    case kCMYK8:
    case kCMYKAlpha8: return RowCMYK<false>;
    case kCMYK16: return RowCMYK<true>;
    case kLab8: return RowLab8;
    case kYCbCr: return Is1x1(C) ? RowYCbCr1x1 : RowYCbCr2x1;
    case kYCbCrBlocks:
    case kNone: break;
  }
  return nullptr;
}

// A strip or tile whose offset lies outside the stream: past its end the
// data was cut short (the common case), before its start the offset is
// damage.
void FailChunkOutside(TProgressRec& Progress, const char* What, size_t Index, int64_t Stored, int64_t At,
                      int64_t Size) {
  const std::string which = std::string(What) + " " + std::to_string(Index + 1);
  if (Stored >= 0 && At >= Size)
    Fail(Progress, blfkCutShort, "the data ends before " + which + " (at offset " + std::to_string(At) + ")", Size);
  else
    Fail(Progress, blfkDamaged, which + " has the offset " + std::to_string(Stored));
}

// Strips that end before the image does.
void FailRowsUncovered(TProgressRec& Progress, int64_t Covered, int64_t Height) {
  Fail(Progress, blfkDamaged,
       "the strips cover " + std::to_string(Covered) + " of the image's " + std::to_string(Height) + " rows");
}

}  // namespace

int64_t TIFFChunkyRowBytes(const TTIFFReaderContext& C, int32_t Width) {
  const int64_t w = std::max(Width, 0);
  // Subsampled YCbCr: one stored row is a row of blocks, covering as many
  // image rows as the vertical factor.
  if (YCbCrBlocks(C)) {
    const int64_t h = C.YCbCrSubSampling[0], v = C.YCbCrSubSampling[1];
    return (w + h - 1) / h * (h * v + 2);
  }
  const int64_t bits = static_cast<int64_t>(std::max(C.BitsPerSample, 0)) * std::max(C.SamplesPerPixel, 0);
  return (bits * w + 7) / 8;
}

bool TIFFChunkyLayoutDecodes(const TTIFFReaderContext& Context, TBLPixelFormat Target) {
  return Classify(Context, Target) != kNone;
}

uint8_t TIFFUnpremultiply(uint8_t V, uint8_t A) {
  const double f = std::max(A / 255.0, 1.0 / 255.0);
  return ClampByte(std::trunc(V / f));
}

bool TIFFCompressionDecoded(uint16_t Compression) {
  switch (Compression) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 32773: case 32946: return true;
    default: return false;
  }
}

namespace {

std::string PhotometricName(const TTIFFReaderContext& C) {
  switch (C.PhotometricInterpretation) {
    case 0: return "white-is-zero grey";
    case 1: return "black-is-zero grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "transparency mask";
    case 5: return "CMYK";
    case 6:
      return "YCbCr subsampled " + std::to_string(C.YCbCrSubSampling[0]) + " x " +
             std::to_string(C.YCbCrSubSampling[1]);
    case 8: return "CIELab";
    default: return "photometric " + std::to_string(C.PhotometricInterpretation);
  }
}

std::string SamplesText(int32_t Samples, int32_t Bits) {
  return std::to_string(Samples) + (Samples == 1 ? " sample of " : " samples of ") + std::to_string(Bits) +
         (Bits == 1 ? " bit" : " bits");
}

}  // namespace

std::string TIFFLayoutText(const TTIFFReaderContext& C) {
  const bool tiled = C.TileWidth > 0 || C.TileLength > 0;
  const bool planar = C.PlanarConfiguration == 2 && C.SamplesPerPixel > 1;
  // In the order the reader checks them: the first that refuses is named.
  if (!TIFFCompressionDecoded(C.Compression)) return "compression " + std::to_string(C.Compression);
  if (C.SamplesPerPixel < 1 || C.SamplesPerPixel > 32) return std::to_string(C.SamplesPerPixel) + " samples per pixel";
  if (C.BitsPerSample < 1 || C.BitsPerSample > 32) return std::to_string(C.BitsPerSample) + " bits per sample";
  if (planar && C.Compression == 7) return std::string(tiled ? "planar tiles" : "planar strips") + " with JPEG";
  if (C.Compression >= 2 && C.Compression <= 4 && (C.SamplesPerPixel != 1 || C.BitsPerSample != 1))
    return "fax coding of " + SamplesText(C.SamplesPerPixel, C.BitsPerSample);
  std::string text = SamplesText(C.SamplesPerPixel, C.BitsPerSample) + ", " + PhotometricName(C);
  if (C.SampleFormat == 2) text += ", signed";
  if (C.SampleFormat == 3) text += ", floating point";
  if (planar) text += ", planar";
  return text;
}

void FailTIFFRow(TProgressRec& Progress, const TTIFFReaderContext& C, int64_t Offset) {
  if (C.Compression == 5) {
    // The only codec here that refuses data: a code the table cannot hold.
    Fail(Progress, blfkDamaged, "the LZW code stream of a strip or tile is broken", Offset);
    return;
  }
  Fail(Progress, blfkNotSupported, TIFFLayoutText(C), Offset);
}

void TTIFFReaderContext::DecodeStrips(TBLBitmap& Bitmap, int32_t Row, TProgressRec& Progress, int32_t Rows,
                                      int32_t Width, int64_t StripSize, const uint8_t* Data, int32_t Col) {
  if (Compression == 7) {
    DecodeJPEGStrip(Bitmap, Row, Progress, Rows, Width, StripSize, Data, Col);
    return;
  }
  const TBLPixelFormat target = Bitmap.PixelFormat();
  const TChunkyCase kind = Classify(*this, target);
  if (kind == kNone) {
    Fail(Progress, blfkNotSupported, TIFFLayoutText(*this));
    return;
  }
  if (Width <= 0 || Rows <= 0) {
    Fail(Progress, blfkDamaged, "a strip or tile of " + PixelSizeText(Width, Rows), ChunkOffset);
    return;
  }
  const int64_t rowBytes64 = TIFFChunkyRowBytes(*this, Width);
  if (rowBytes64 <= 0 || rowBytes64 > std::numeric_limits<int32_t>::max() / 2) {
    Fail(Progress, blfkTooLarge, "rows of " + std::to_string(rowBytes64) + " bytes");
    return;
  }
  const auto rowBytes = static_cast<int32_t>(rowBytes64);
  const int32_t S = SamplesPerPixel;
  const int64_t W = Width;

  // Sub-byte samples widen to one byte each: room for every sample.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(2 * rowBytes64, W * S) + 8));
  const int32_t bmpWidth = Bitmap.Width(), bmpHeight = Bitmap.Height();
  if (Col < 0 || Col >= bmpWidth || Row < 0) return;
  const int64_t visible = std::min<int64_t>(W, bmpWidth - Col);
  const int32_t bpp = TargetBytes(target);
  // Rows go straight into the bitmap where the strip or tile fits in it
  // (bit rows only from its left edge); a tile at the right edge is
  // converted aside and cut.
  const bool direct = visible == W && (Col == 0 || target != bl1g);
  std::vector<uint8_t> side(direct ? 0 : static_cast<size_t>(target == bl1g ? (W + 7) / 8 + 1 : W * bpp));
  // A strip as wide as the bitmap writes whole rows; the reader clears
  // the ones it never wrote.
  const bool marksRows =
      direct && Col == 0 && W == bmpWidth && RowsWritten.size() == static_cast<size_t>(std::max(bmpHeight, 0));
  std::vector<uint8_t> scratch;
  std::vector<TRGB48> words;

  // Alpha, when there is a mask to take it.
  const bool maskOk = AlphaChannel != nullptr && !IgnoreAlpha && AlphaChannel->Width() == bmpWidth &&
                      AlphaChannel->Height() == bmpHeight;
  int32_t alphaSample = -1;  // sample index of alpha within a pixel
  bool associated = false;
  if (maskOk) {
    switch (kind) {
      case kRGB8:
        if (S == 4 && ExtraSamples >= 1) {
          alphaSample = 3;
          associated = ExtraSamples == 1;
        }
        break;
      case kRGBExtra8:
        for (int32_t k = 0; k < std::min(ExtraSamplesCount, S - 3); ++k)
          if (ExtraSamplesVal[static_cast<size_t>(k)] == 1 || ExtraSamplesVal[static_cast<size_t>(k)] == 2) {
            alphaSample = 3 + k;
            associated = ExtraSamplesVal[static_cast<size_t>(k)] == 1;
            break;
          }
        break;
      case kPalette:
        if (S == 2 && BitsPerSample == 8) alphaSample = 1;
        break;
      // Grey with associated alpha is divided as RGB is.
      case kGrayAlpha8:
        alphaSample = 1;
        associated = ExtraSamplesCount >= 1 && ExtraSamplesVal[0] == 1;
        break;
      // 16-bit alpha, where a mask was made for it, keeps its high byte
      // like the colours of a bl24RGB read.
      case kRGB16:
        if (S >= 4 && ExtraSamplesCount >= 1 && (ExtraSamplesVal[0] == 1 || ExtraSamplesVal[0] == 2)) {
          alphaSample = 3;
          associated = ExtraSamplesVal[0] == 1;
        }
        break;
      case kGray16:
        if (S >= 2) {
          alphaSample = 1;
          associated = ExtraSamplesCount >= 1 && ExtraSamplesVal[0] == 1;
        }
        break;
      case kCMYKAlpha8:
        if (ExtraSamples >= 1) alphaSample = 4;
        break;
      default: break;
    }
  }
  std::vector<uint8_t> alpha(alphaSample >= 0 ? static_cast<size_t>(W) : 0);
  if (alphaSample >= 0) AlphaChannel->SetFull(false);

  // Predictor 2 on 16- and 32-bit samples and predictor 3 leave the row in
  // host order.
  const bool predicted = Compression == 5 || Compression == 8 || Compression == 32946;
  const bool hostOrder =
      predicted && ((Predictor == 2 && (BitsPerSample == 16 || BitsPerSample == 32)) ||
                    (Predictor == 3 && SampleFormat == 3 && (BitsPerSample == 32 || BitsPerSample == 16)));
  const bool little = hostOrder ? std::endian::native == std::endian::little : LittleEndian;
  const TBLConvertColorFunction convert = ColorConverter();
  const bool inputMoves = Compression == 1 || Compression == 2 || Compression == 32773;
  const bool ccitt = Compression >= 2 && Compression <= 4;
  const int32_t shift16 = Software.compare(0, 15, "Look@Molli v1.1") == 0 ? 4 : 8;

  TTIFFRowState state;
  state.Input = Data;
  state.Inflated.swap(InflatedStrip);
  state.InflatedDone = InflatedStripReady;
  InflatedStripReady = false;
  if (kind == kYCbCrBlocks) {
    // Each stored row is a row of blocks: h × v luma samples, then Cb and
    // Cr for all of them. Every pixel takes its block's chroma.
    const int32_t h = YCbCrSubSampling[0], v = YCbCrSubSampling[1];
    const int64_t unit = int64_t{h} * v + 2;
    scratch.resize(static_cast<size_t>(W) * 3);
    bool stop = false;
    for (int32_t br = 0; br * v < Rows && !stop; ++br) {
      if (Row + int64_t{br} * v >= bmpHeight) break;
      const uint8_t* s = nullptr;
      if (!DecompressTIFFRow(br, s, buffer.data(), state, rowBytes, Width, *this, StripSize)) {
        FailTIFFRow(Progress, *this, ChunkOffset);
        break;
      }
      for (int32_t j = 0; j < v && br * v + j < Rows; ++j) {
        const int32_t y = Row + br * v + j;
        if (y >= bmpHeight) break;
        for (int64_t x = 0; x < W; ++x) {
          const uint8_t* g = s + (x / h) * unit;
          scratch[static_cast<size_t>(3 * x)] = g[j * h + x % h];
          scratch[static_cast<size_t>(3 * x + 1)] = g[unit - 2];
          scratch[static_cast<size_t>(3 * x + 2)] = g[unit - 1];
        }
        uint8_t* line = static_cast<uint8_t*>(Bitmap.GetScanline(y));
        uint8_t* d = direct ? line + static_cast<int64_t>(Col) * bpp : side.data();
        convert(scratch.data(), blcmsYCBCR, d, RefParams, Width, blcmsBGR);
        if (!direct) std::memcpy(line + static_cast<int64_t>(Col) * bpp, side.data(), static_cast<size_t>(visible * bpp));
        else if (marksRows)
          RowsWritten[static_cast<size_t>(y)] = 1;
        ++Progress.val;
        if (!DoProgressIfChanged(Progress, static_cast<int32_t>(std::min(Progress.val * Progress.per1, 100.0)),
                                 ProgressPercent)) {
          SetAborting(Progress);
          stop = true;
          break;
        }
      }
    }
    InflatedStrip.swap(state.Inflated);
    return;
  }
  const TChunkyRowConverter rowConverter = RowConverter(kind, *this);
  TChunkyRowJob job{*this,  target, W,       Width,   S,       alphaSample, associated,
                    little, ccitt,  shift16, convert, scratch, words};
  // LZW and Deflate rows are taken where the decoder keeps them. Plain RGB
  // under the default conversion without colour management is a byte swap,
  // done here with the predictor in the same pass; any other row is copied
  // aside first when its predictor must be undone.
  state.LendRows = true;
  const bool lent = Compression == 5 || Compression == 8 || Compression == 32946;
  const bool plainSwap = rowConverter == RowRGB3 && PlainRGBSwap(*this, target);
  const bool undo = lent && (Predictor == 2 || Predictor == 3);
  const bool swapDifferences = plainSwap && lent && Predictor == 2;
  // PackBits runs are copied straight into the bitmap row and swapped there
  // while the row is in the cache.
  const bool packedInPlace = plainSwap && direct && Compression == 32773 && rowBytes == W * 3;
  for (int32_t r = 0; r < Rows; ++r) {
    const int32_t y = Row + r;
    if (y >= bmpHeight) break;
    // A bilevel strip whose bytes are used up ends quietly.
    if (kind == kBilevel && inputMoves && state.Consumed >= StripSize) break;
    if (packedInPlace) {
      uint8_t* d = static_cast<uint8_t*>(Bitmap.GetScanline(y)) + static_cast<int64_t>(Col) * bpp;
      if (Data == nullptr)
        std::memset(d, 0, static_cast<size_t>(rowBytes));
      else
        PackBitsDecodeRow(Data, StripSize, state.Consumed, FillOrder, d, rowBytes);
      SwapRGBRow(d, d, W);
      if (marksRows) RowsWritten[static_cast<size_t>(y)] = 1;
      ++Progress.val;
      if (!DoProgressIfChanged(Progress, static_cast<int32_t>(std::min(Progress.val * Progress.per1, 100.0)),
                               ProgressPercent)) {
        SetAborting(Progress);
        break;
      }
      continue;
    }
    const uint8_t* s = nullptr;
    if (!DecompressTIFFRow(r, s, buffer.data(), state, rowBytes, Width, *this, StripSize)) {
      FailTIFFRow(Progress, *this, ChunkOffset);
      break;
    }
    uint8_t* line = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    uint8_t* d = direct ? line + static_cast<int64_t>(Col) * bpp : side.data();
    if (swapDifferences) {
      UndoDifferencesRGBToBGR(s, d, W);
    } else {
      if (undo) {
        if (s != buffer.data()) std::memcpy(buffer.data(), s, static_cast<size_t>(rowBytes));
        s = buffer.data();
        UndoPredictor(*this, buffer.data(), Width, false);
      }
      if (plainSwap)
        SwapRGBRow(s, d, W);
      else
        rowConverter(job, s, d, alpha.data());
    }

    if (!direct) {
      if (target == bl1g) CopyBits(line, Col, side.data(), visible);
      else std::memcpy(line + static_cast<int64_t>(Col) * bpp, side.data(), static_cast<size_t>(visible * bpp));
    } else if (marksRows) {
      RowsWritten[static_cast<size_t>(y)] = 1;
    }
    if (alphaSample >= 0)
      std::memcpy(AlphaChannel->GetScanline(y) + Col, alpha.data(), static_cast<size_t>(visible));

    ++Progress.val;
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(std::min(Progress.val * Progress.per1, 100.0)),
                             ProgressPercent)) {
      SetAborting(Progress);
      break;
    }
  }
  InflatedStrip.swap(state.Inflated);
}

void TTIFFReaderContext::ReadStrips(TBLBitmap& Bitmap, TProgressRec& Progress) {
  vcl::TStream& stream = *MainIFD.Stream;
  const int64_t base = MainIFD.StreamBase;
  const int64_t size = stream.Size();
  const bool planar = PlanarConfiguration == 2 && SamplesPerPixel > 1;
  const int64_t strips = static_cast<int64_t>(StripOffsets.size());
  Progress.per1 = 100.0 / std::max(ImageHeight, 1);
  Progress.per2 = 100.0 / static_cast<double>(std::max<int64_t>(strips, 1));
  Progress.val = 0;
  ProgressPercent = -1;
  auto aborted = [&] { return Progress.Aborting != nullptr && *Progress.Aborting; };

  // The bytes of entry i, at most Want and never past the stream; false,
  // with the reason, when the offset lies outside it. A strip the file
  // ends inside is decoded as far as it goes and the load then fails as
  // cut short (the first such strip is kept in cutStrip): its rows past the
  // end were never in the file.
  int64_t cutStrip = -1;
  auto locate = [&](size_t i, int64_t& Offset, int64_t& Count) {
    Offset = StripOffsets[i] + base;
    Count = i < StripByteCounts.size() ? StripByteCounts[i] : 0;
    if (StripOffsets[i] < 0 || Offset < 0 || Offset >= size) {
      FailChunkOutside(Progress, "strip", i, StripOffsets[i], Offset, size);
      return false;
    }
    if (Count > size - Offset && cutStrip < 0) cutStrip = static_cast<int64_t>(i);
    if (Count <= 0) Count = size - Offset;
    Count = std::min(Count, size - Offset);
    ChunkOffset = Offset;
    return true;
  };
  auto failIfCut = [&] {
    if (cutStrip >= 0 && !aborted()) FailCutShort(Progress, "strip " + std::to_string(cutStrip), size);
  };
  auto readAt = [&](int64_t Offset, int64_t Count, std::vector<uint8_t>& Buffer) {
    Buffer.resize(static_cast<size_t>(std::max<int64_t>(Count, 0)));
    stream.SetPosition(Offset);
    const int64_t got = Count > 0 ? stream.Read(Buffer.data(), Count) : 0;
    return std::max<int64_t>(got, 0);
  };

  std::vector<uint8_t> data;
  // Where bitmap rows Row.. Row + Rows - 1 of RowBytes each lie as one
  // block of memory (Base, its lowest address; Down for bottom-up rows);
  // false when they do not.
  auto rowBlock = [&](int64_t Row, int64_t Rows, int64_t RowBytes, uint8_t*& Base, bool& Down) {
    if (Rows < 1 || Row < 0 || Row + Rows > Bitmap.Height()) return false;
    auto* first = static_cast<uint8_t*>(Bitmap.GetScanline(static_cast<int32_t>(Row)));
    auto* last = static_cast<uint8_t*>(Bitmap.GetScanline(static_cast<int32_t>(Row + Rows - 1)));
    if (first == nullptr || last == nullptr) return false;
    Down = Rows > 1 && last < first;
    for (int64_t i = 1; i < Rows; ++i) {
      const auto* p = static_cast<uint8_t*>(Bitmap.GetScanline(static_cast<int32_t>(Row + i)));
      if (p != (Down ? first - i * RowBytes : first + i * RowBytes)) return false;
    }
    Base = Down ? last : first;
    return true;
  };
  // Rows a block road wrote: marked, and counted as progress.
  auto rowsDone = [&](int64_t Row, int64_t Rows) {
    for (int64_t i = 0; i < Rows; ++i) {
      const auto y = static_cast<size_t>(Row + i);
      if (y < RowsWritten.size()) RowsWritten[y] = 1;
      ++Progress.val;
      if (!DoProgressIfChanged(Progress, static_cast<int32_t>(std::min(Progress.val * Progress.per1, 100.0)),
                               ProgressPercent)) {
        SetAborting(Progress);
        break;
      }
    }
  };
  // Plain RGB rows of an uncompressed strip are read straight into the
  // bitmap where its rows lie one after the other in memory, and swapped
  // there while they are still in the cache: one pass from the file to the
  // bitmap. False when the rows do not lie so or the file holds fewer
  // bytes; the caller then takes the general road, which writes every row
  // of the piece again.
  auto readRowsInPlace = [&](int64_t Row, int64_t Rows, int64_t Offset, int64_t RowBytes) {
    uint8_t* base = nullptr;
    bool down = false;
    if (!rowBlock(Row, Rows, RowBytes, base, down)) return false;
    stream.SetPosition(Offset);
    if (stream.Read(base, Rows * RowBytes) != Rows * RowBytes) return false;
    SwapRGBRowsInPlace(base, Rows, RowBytes, ImageWidth, down);
    rowsDone(Row, Rows);
    return true;
  };
  if (planar) {
    const int32_t planes = std::min(SamplesPerPixel, 10);
    const int64_t perPlane = strips / SamplesPerPixel;
    if (perPlane < 1) {
      Fail(Progress, blfkDamaged,
           std::to_string(strips) + " strips for " + std::to_string(SamplesPerPixel) + " planes");
      return;
    }
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(planes));
    int64_t row = 0;
    for (int64_t k = 0; k < perPlane && row < ImageHeight && !aborted(); ++k, row += RowsPerStrip) {
      int64_t sizes[10] = {};
      const uint8_t* pointers[10] = {};
      for (int32_t j = 0; j < planes; ++j) {
        int64_t offset = 0, count = 0;
        const auto i = static_cast<size_t>(k + j * perPlane);
        if (!locate(i, offset, count)) return;
        sizes[j] = readAt(offset, count, buffers[static_cast<size_t>(j)]);
        pointers[j] = buffers[static_cast<size_t>(j)].data();
      }
      const auto rows = static_cast<int32_t>(std::min<int64_t>(RowsPerStrip, ImageHeight - row));
      DecodePlanarStrips(Bitmap, static_cast<int32_t>(row), Progress, rows, ImageWidth, sizes, pointers, planes);
    }
    failIfCut();
    if (row < ImageHeight) FailRowsUncovered(Progress, row, ImageHeight);
    return;
  }

  const int64_t rowBytes = TIFFChunkyRowBytes(*this, ImageWidth);
  // Uncompressed whole-byte rows are read a bounded number of rows at a
  // time: a single-strip image never needs a buffer of its size. A quarter
  // of a megabyte stays in the processor's cache from the read to the
  // conversion that follows it; a larger piece goes out to memory and back.
  // Not for YCbCr blocks taller than a row: a stored row is not an image row.
  const bool rowwise = Compression == 1 && BitsPerSample >= 8 && BitsPerSample % 8 == 0 && rowBytes > 0 &&
                       !(YCbCrBlocks(*this) && YCbCrSubSampling[1] > 1);
  const int64_t chunkRows = rowwise ? std::max<int64_t>(1, (int64_t{256} << 10) / rowBytes) : 0;
  const bool plainRows = Bitmap.Location() == blMemory && !Bitmap.IsVirtual() && Bitmap.Width() == ImageWidth &&
                         rowBytes == int64_t{ImageWidth} * 3 && PlainRGBSwap(*this, Bitmap.PixelFormat());
  const bool inPlace = rowwise && FillOrder != 2 && plainRows;
  // Deflate strips are whole streams: a batch of them inflates on the
  // threads the settings allow, then its rows are converted here in order,
  // so that progress and colour conversion stay on the caller's thread.
  TBLGlobalSettings* settings = BLGlobalSettings();
  const int32_t threads = settings != nullptr ? settings->ImageProcMaxThreads() : 1;
  const bool deflated = (Compression == 8 || Compression == 32946) && StripOffsets.size() > 1 && rowBytes > 0 &&
                        rowBytes <= std::numeric_limits<int32_t>::max() / 2;
  // Strips that go straight into their rows take that road on one thread
  // too: it saves the copy of every row.
  const bool inflateAhead = deflated && (threads > 1 || (plainRows && Predictor == 1));
  // Plain RGB strips without a predictor inflate straight into the block
  // of their bitmap rows and are swapped there by the thread that inflated
  // them: no inflated copy of the strip, and no second pass over it from
  // another thread's cache.
  const bool inflateIntoRows = inflateAhead && plainRows && Predictor == 1;
  struct TPendingStrip {
    int64_t Row = 0, Rows = 0, Size = 0, Offset = -1;
    std::vector<uint8_t> Data, Inflated;
    uint8_t* Block = nullptr;  // the rows' block, when they go straight there
    bool Down = false;
    bool Done = false;  // inflated and swapped in the block
  };
  // A batch holds its strips both compressed and inflated beside the
  // bitmap, so it stays under a megabyte of rows: enough for the threads to
  // share, little beside the image. Its slots keep their buffers from batch
  // to batch, so that no batch allocates anew (freed strips would linger in
  // the arenas of the threads that inflated them).
  constexpr size_t kBatchStrips = 64;
  constexpr int64_t kBatchBytes = int64_t{768} << 10;
  constexpr int64_t kIntoRowsBatchBytes = int64_t{1536} << 10;
  std::vector<TPendingStrip> batch;
  size_t pending = 0;
  int64_t batchBytes = 0;
  auto decodeBatch = [&] {
    if (pending == 0) return;
    const int64_t limit = TIFFInflateLimit(*this, static_cast<int32_t>(rowBytes));
    const auto count = static_cast<int32_t>(pending);
    resample::RunRowBands(std::clamp<int32_t>(threads, 1, count), count, [&](int32_t First, int32_t Count, int32_t) {
      for (int32_t k = First; k < First + Count; ++k) {
        TPendingStrip& p = batch[static_cast<size_t>(k)];
        // FillOrder 2 reverses the compressed bytes too.
        if (FillOrder == 2) ReverseBitsInPlace(p.Data.data(), p.Size);
        p.Done = false;
        if (p.Block != nullptr) {
          const int64_t bytes = p.Rows * rowBytes;
          int64_t made = 0;
          // A damaged strip, or one of more rows than the
          // block, takes the road below, which keeps what the
          // data gives; rows the data lacks are 0 on both.
          if (InflateInto(p.Data.data(), p.Size, p.Block, bytes, made)) {
            if (made < bytes) std::memset(p.Block + made, 0, static_cast<size_t>(bytes - made));
            SwapRGBRowsInPlace(p.Block, p.Rows, rowBytes, ImageWidth, p.Down);
            p.Done = true;
            continue;
          }
        }
        InflateBuffer(p.Data.data(), p.Size, p.Inflated, 0, limit);
      }
    });
    for (size_t k = 0; k < pending; ++k) {
      if (aborted()) break;
      TPendingStrip& p = batch[k];
      if (p.Done) {
        rowsDone(p.Row, p.Rows);
        continue;
      }
      InflatedStrip.swap(p.Inflated);
      InflatedStripReady = true;
      ChunkOffset = p.Offset;
      DecodeStrips(Bitmap, static_cast<int32_t>(p.Row), Progress, static_cast<int32_t>(p.Rows), ImageWidth, p.Size,
                   p.Data.data(), 0);
      InflatedStripReady = false;
      InflatedStrip.swap(p.Inflated);
    }
    pending = 0;
    batchBytes = 0;
  };

  // A Deflate strip of more rows than a few batches is inflated from the
  // file a band at a time and decoded band by band: one strip of a whole
  // image would otherwise stand compressed and inflated beside the bitmap.
  constexpr int64_t kStreamedStripBytes = int64_t{4} << 20;
  const bool streamable = (Compression == 8 || Compression == 32946) && rowBytes > 0 &&
                          rowBytes <= std::numeric_limits<int32_t>::max() / 2 &&
                          !(YCbCrBlocks(*this) && YCbCrSubSampling[1] > 1);
  auto inflateInBands = [&](int64_t Row, int64_t Rows, int64_t Offset, int64_t Count) {
    TTIFFStripInflater inflater(stream, Offset, Count, FillOrder == 2);
    const int64_t bandRows = std::max<int64_t>(1, (int64_t{1} << 20) / rowBytes);
    for (int64_t k = 0; k < Rows && !aborted(); k += bandRows) {
      const int64_t n = std::min(bandRows, Rows - k);
      inflater.Next(n * rowBytes, InflatedStrip);
      InflatedStripReady = true;
      DecodeStrips(Bitmap, static_cast<int32_t>(Row + k), Progress, static_cast<int32_t>(n), ImageWidth, 0, nullptr, 0);
      InflatedStripReady = false;
    }
    InflatedStrip = {};
  };

  int64_t row = 0;
  for (size_t i = 0; i < StripOffsets.size() && row < ImageHeight && !aborted(); ++i, row += RowsPerStrip) {
    const int64_t rows = std::min<int64_t>(RowsPerStrip, ImageHeight - row);
    int64_t offset = 0, count = 0;
    if (!locate(i, offset, count)) return;
    if (streamable && rows * rowBytes > kStreamedStripBytes && count > 0) {
      decodeBatch();  // strips gathered before it come first
      inflateInBands(row, rows, offset, count);
      continue;
    }
    if (Compression == 1) {
      // Short counts are common in uncompressed files: the rows are
      // taken whole when the file holds them.
      count = std::min(std::max(count, rowBytes * rows), size - offset);
    }
    if (count < 1) continue;
    if (rowwise) {
      for (int64_t k = 0; k < rows && !aborted(); k += chunkRows) {
        const int64_t n = std::min(chunkRows, rows - k);
        const int64_t skip = k * rowBytes;
        const int64_t want = std::clamp<int64_t>(count - skip, 0, n * rowBytes);
        if (inPlace && want == n * rowBytes && readRowsInPlace(row + k, n, offset + skip, rowBytes)) continue;
        const int64_t got = want > 0 ? readAt(offset + skip, want, data) : 0;
        DecodeStrips(Bitmap, static_cast<int32_t>(row + k), Progress, static_cast<int32_t>(n), ImageWidth, got,
                     data.data(), 0);
      }
      continue;
    }
    if (inflateAhead) {
      // Gathered, and decoded once a batch is full or the strips end.
      if (pending == batch.size()) batch.emplace_back();
      TPendingStrip& p = batch[pending++];
      p.Row = row;
      p.Rows = rows;
      p.Size = readAt(offset, count, p.Data);
      p.Offset = offset;
      p.Block = nullptr;
      if (!inflateIntoRows || !rowBlock(row, rows, rowBytes, p.Block, p.Down)) p.Block = nullptr;
      // Strips going into their rows hold only their compressed bytes
      // beside the bitmap: the batch may hold more of them.
      batchBytes += p.Block != nullptr ? p.Size * kBatchBytes / kIntoRowsBatchBytes : rows * rowBytes;
      if (pending >= kBatchStrips || batchBytes >= kBatchBytes) decodeBatch();
      continue;
    }
    const int64_t got = readAt(offset, count, data);
    DecodeStrips(Bitmap, static_cast<int32_t>(row), Progress, static_cast<int32_t>(rows), ImageWidth, got,
                 data.data(), 0);
  }
  decodeBatch();
  failIfCut();
  // Rows no strip covers were never decoded.
  if (row < ImageHeight) FailRowsUncovered(Progress, row, ImageHeight);
}

void TTIFFReaderContext::ReadTiles(TBLBitmap& Bitmap, TProgressRec& Progress) {
  Bitmap.SetAccess({bldRead, bldWrite});
  const bool planar = PlanarConfiguration == 2 && SamplesPerPixel > 1;
  if (TileWidth <= 0 || TileLength <= 0) {
    Fail(Progress, blfkDamaged, "tiles of " + PixelSizeText(TileWidth, TileLength));
    return;
  }
  vcl::TStream& stream = *MainIFD.Stream;
  const int64_t base = MainIFD.StreamBase;
  const int64_t size = stream.Size();
  const int32_t getTile = RefParams->TIFF_GetTile();
  const int64_t across = (static_cast<int64_t>(ImageWidth) + TileWidth - 1) / TileWidth;
  const int64_t down = (static_cast<int64_t>(ImageHeight) + TileLength - 1) / TileLength;
  const int64_t first = getTile >= 0 ? getTile : 0;
  const int64_t total = getTile >= 0 ? 1 : across * down;
  Progress.per1 = 100.0 / static_cast<double>(std::max<int64_t>(int64_t{ImageHeight} * across, 1));
  Progress.per2 = 100.0 / static_cast<double>(std::max<int64_t>(total, 1));
  Progress.val = 0;
  ProgressPercent = -1;
  auto aborted = [&] { return Progress.Aborting != nullptr && *Progress.Aborting; };

  // The bytes of tile Index into Data; false, with the reason, when the
  // directory does not list it or its offset lies outside the stream. A
  // tile the file ends inside is decoded as far as it goes, and the load
  // then fails as cut short (cutTile, as for strips).
  int64_t cutTile = -1;
  auto readTile = [&](int64_t Index, std::vector<uint8_t>& Data, int64_t& Got) {
    if (Index < 0 || Index >= static_cast<int64_t>(TileOffsets.size())) {
      Fail(Progress, blfkDamaged,
           "the directory lists " + std::to_string(TileOffsets.size()) + " tiles, the image needs more");
      return false;
    }
    const auto i = static_cast<size_t>(Index);
    const int64_t offset = TileOffsets[i] + base;
    if (TileOffsets[i] < 0 || offset < 0 || offset >= size) {
      FailChunkOutside(Progress, "tile", i, TileOffsets[i], offset, size);
      return false;
    }
    ChunkOffset = offset;
    int64_t count = i < TileByteCounts.size() ? TileByteCounts[i] : 0;
    if (count > size - offset && cutTile < 0) cutTile = Index;
    if (count <= 0) count = size - offset;
    count = std::min(count, size - offset);
    Data.resize(static_cast<size_t>(count));
    stream.SetPosition(offset);
    Got = std::max<int64_t>(stream.Read(Data.data(), count), 0);
    return true;
  };
  // Planar tiles: each plane's tiles follow the previous plane's, in the
  // same order; at most 10 planes are read, as for strips.
  const int32_t planes = planar ? std::min(SamplesPerPixel, 10) : 1;
  const int64_t perPlane = planar ? static_cast<int64_t>(TileOffsets.size()) / SamplesPerPixel : 0;
  std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(planes));
  for (int64_t t = 0; t < total && !aborted(); ++t) {
    const int64_t index = first + t;
    const int64_t col = getTile >= 0 ? 0 : (t % across) * TileWidth;
    const int64_t row = getTile >= 0 ? 0 : (t / across) * TileLength;
    int64_t sizes[10] = {};
    const uint8_t* pointers[10] = {};
    for (int32_t j = 0; j < planes; ++j) {
      // Tiles the directory does not list leave their pixels undecoded.
      if (planar && index >= perPlane) {
        Fail(Progress, blfkDamaged,
             std::to_string(TileOffsets.size()) + " tiles for " + std::to_string(SamplesPerPixel) + " planes");
        return;
      }
      if (!readTile(index + j * perPlane, buffers[static_cast<size_t>(j)], sizes[j])) return;
      pointers[j] = buffers[static_cast<size_t>(j)].data();
    }
    if (planar)
      DecodePlanarStrips(Bitmap, static_cast<int32_t>(row), Progress, TileLength, TileWidth, sizes, pointers, planes,
                         static_cast<int32_t>(col));
    else
      DecodeStrips(Bitmap, static_cast<int32_t>(row), Progress, TileLength, TileWidth, sizes[0], pointers[0],
                   static_cast<int32_t>(col));
  }
  if (cutTile >= 0 && !aborted()) FailCutShort(Progress, "tile " + std::to_string(cutTile), size);
}

}  // namespace bl
