#include "bitmap/resample_alpha.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "bitmap/conversion.h"
#include "bitmap/resample.h"
#include "bitmap/resample_internal.h"
#include "bitmap/resample_kernels.h"
#include "bitmap/resample_linear.h"
#include "bitmap/resample_wic.h"
#include "foundation/system_info.h"

namespace bl::resample {

namespace {

bool IsProjection(TResampleFilter Filter) { return Filter == rfProjectBW || Filter == rfProjectWB; }

bool SameSize(TBLBaseBitmap* A, TBLBaseBitmap* B) { return A->Width() == B->Width() && A->Height() == B->Height(); }

// The formats the weighted copy keeps: the router keeps them on some road,
// so the copy must go the same road. Others become bl24RGB, as every road
// that weighting takes would make them.
bool KeepsFormat(TBLPixelFormat Format) {
  return Format == bl8g || Format == bl16g || Format == bl24RGB || Format == bl32RGB || Format == bl48RGB;
}

// Colour samples per pixel and the step between pixels, in samples.
struct TLayout {
  int32_t Colours = 0;
  int32_t Step = 0;
  bool Words = false;
};

bool LayoutOf(TBLPixelFormat Format, TLayout& L) {
  switch (Format) {
    case bl8g: L = {1, 1, false}; return true;
    case bl16g: L = {1, 1, true}; return true;
    case bl24RGB: L = {3, 3, false}; return true;
    case bl32RGB: L = {3, 4, false}; return true;  // the fourth byte is no colour
    case bl48RGB: L = {3, 3, true}; return true;
    default: return false;
  }
}

// Row bands over the pool where both bitmaps hand out rows to any thread.
int32_t ThreadsFor(TBLBaseBitmap* A, TBLBaseBitmap* B) {
  return RowsSharable(A) && RowsSharable(B) ? ImageProcThreadCount(A->Width(), A->Height()) : 1;
}

// c * a / 255, rounded.
inline uint32_t Premultiply(uint32_t c, uint32_t a) { return (c * a + 127) / 255; }

// The same for byte samples without a division: (y + 1 + (y >> 8)) >> 8
// is y / 255 for every y up to 255 * 255 + 127, and leaves the loops free
// of branches (alpha 255 gives c again) for the compiler to vectorise.
inline uint32_t PremultiplyByte(uint32_t c, uint32_t a) {
  const uint32_t y = c * a + 127;
  return (y + 1 + (y >> 8)) >> 8;
}

template <typename T>
void PremultiplyRow(T* Row, const uint8_t* Alpha, int32_t Width, const TLayout& L) {
  for (int32_t x = 0; x < Width; ++x, Row += L.Step) {
    const uint32_t a = Alpha[x];
    if (a == 255) continue;
    for (int32_t c = 0; c < L.Colours; ++c) Row[c] = static_cast<T>(Premultiply(Row[c], a));
  }
}

template <int Colours, int Step>
void PremultiplyByteRow(uint8_t* Row, const uint8_t* Alpha, int32_t Width) {
  for (int32_t x = 0; x < Width; ++x)
    for (int32_t c = 0; c < Colours; ++c)
      Row[int64_t{x} * Step + c] = static_cast<uint8_t>(PremultiplyByte(Row[int64_t{x} * Step + c], Alpha[x]));
}

// Multiplies the colour of one row (layout L) by its alpha row.
void PremultiplySamples(void* Row, const uint8_t* Alpha, int32_t Width, const TLayout& L) {
  auto* bytes = static_cast<uint8_t*>(Row);
  if (L.Words)
    PremultiplyRow(static_cast<uint16_t*>(Row), Alpha, Width, L);
  else if (L.Colours == 1)
    PremultiplyByteRow<1, 1>(bytes, Alpha, Width);
  else if (L.Step == 3)
    PremultiplyByteRow<3, 3>(bytes, Alpha, Width);
  else
    PremultiplyByteRow<3, 4>(bytes, Alpha, Width);
}

// The colour of a bl32RGB row whose alpha is its fourth bytes, multiplied
// by it into a bl24RGB row: the pick and the weighting in one pass.
void PremultiplyPickRow(const uint8_t* From, uint8_t* To, int32_t Width) {
  int32_t x = 0;
#if defined(__SSE2__)
  // Four pixels a step in 16-bit lanes (c * a + 127 and the sums below
  // stay under 65536). Each result pixel is stored as four bytes at its
  // three-byte place, the fourth overwritten by the next pixel: the last
  // pixel of the row is left to the loop below, which writes three.
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi16(127), one = _mm_set1_epi16(1);
  auto weigh = [&](__m128i Pixels) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(Pixels, 0xFF), 0xFF);
    const __m128i y = _mm_add_epi16(_mm_mullo_epi16(Pixels, a), round);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(y, one), _mm_srli_epi16(y, 8)), 8);
  };
  for (; x + 4 < Width; x += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + int64_t{x} * 4));
    const __m128i r = _mm_packus_epi16(weigh(_mm_unpacklo_epi8(p, zero)), weigh(_mm_unpackhi_epi8(p, zero)));
    alignas(16) uint32_t px[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(px), r);
    uint8_t* to = To + int64_t{x} * 3;
    std::memcpy(to, &px[0], 4);
    std::memcpy(to + 3, &px[1], 4);
    std::memcpy(to + 6, &px[2], 4);
    std::memcpy(to + 9, &px[3], 4);
  }
#endif
  for (; x < Width; ++x) {
    const uint32_t a = From[int64_t{x} * 4 + 3];
    for (int32_t c = 0; c < 3; ++c)
      To[int64_t{x} * 3 + c] = static_cast<uint8_t>(PremultiplyByte(From[int64_t{x} * 4 + c], a));
  }
}

// Multiplies the colour of Image (a plain copy, rows in memory) by Alpha.
void PremultiplyInPlace(TBLBitmap& Image, TBLBaseBitmap* Alpha) {
  TLayout l;
  if (!LayoutOf(Image.PixelFormat(), l)) return;
  TAccessGuard readOnly(Alpha, {bldRead});
  RunRowBands(ThreadsFor(&Image, Alpha), Image.Height(), [&](int32_t First, int32_t Count, int32_t) {
    for (int32_t y = First; y < First + Count; ++y) {
      const auto* a = static_cast<const uint8_t*>(Alpha->GetScanline(y));
      void* row = Image.GetScanline(y);
      if (a == nullptr || row == nullptr) break;
      PremultiplySamples(row, a, Image.Width(), l);
    }
  });
}

// A copy of Source with its colour multiplied by Alpha: in Source's format
// for the formats weighting keeps, otherwise converted to bl24RGB. Alpha
// nullptr: the plain copy. AlphaIsFourthBytes: Alpha holds Source's fourth
// bytes (bl32RGB), which are then read where they lie. nullptr when there
// is none to be had.
std::unique_ptr<TBLBitmap> PremultipliedCopy(TBLBaseBitmap* Source, TBLBaseBitmap* Alpha, bool As24,
                                             bool AlphaIsFourthBytes = false) {
  const TBLPixelFormat sf = Source->PixelFormat();
  std::unique_ptr<TBLBitmap> copy;
  if (KeepsFormat(sf)) {
    const TBLPixelFormat format = As24 ? bl24RGB : sf;
    if (As24 && sf != bl24RGB && sf != bl32RGB) return nullptr;
    copy = std::make_unique<TBLBitmap>();
    if (!copy->Allocate(Source->Width(), Source->Height(), format, blNoFill, 255))
      throw vcl::EOutOfMemory("Out of memory");
    const int64_t length = copy->RowLen();
    const bool pick = sf == bl32RGB && format == bl24RGB;
    // Each row is weighted as it is copied, while it is in the cache.
    TLayout l;
    LayoutOf(format, l);
    const int32_t threads = Alpha == nullptr || RowsSharable(Alpha) ? ThreadsFor(Source, copy.get()) : 1;
    TAccessGuard readOnly(Source, {bldRead});
    TAccessGuard alphaReadOnly(Alpha, {bldRead});
    TAccessGuard writeOnly(copy.get(), {bldWrite});
    // Width() is virtual and may refresh the bitmap: read once, never per
    // pixel.
    const int32_t width = Source->Width();
    RunRowBands(threads, Source->Height(), [&](int32_t First, int32_t Count, int32_t) {
      for (int32_t y = First; y < First + Count; ++y) {
        const auto* from = static_cast<const uint8_t*>(Source->GetScanline(y));
        auto* to = static_cast<uint8_t*>(copy->GetScanline(y));
        if (from == nullptr || to == nullptr) break;
        if (pick && Alpha != nullptr && AlphaIsFourthBytes) {
          PremultiplyPickRow(from, to, width);
          continue;
        }
        if (pick) {
          for (int32_t x = 0; x < width; ++x) std::memcpy(to + int64_t{x} * 3, from + int64_t{x} * 4, 3);
        } else {
          std::memcpy(to, from, static_cast<size_t>(length));
        }
        if (Alpha == nullptr) continue;
        const auto* a = static_cast<const uint8_t*>(Alpha->GetScanline(y));
        if (a == nullptr) break;
        PremultiplySamples(to, a, width, l);
      }
    });
  } else {
    auto* bitmap = dynamic_cast<TBLBitmap*>(Source);
    if (bitmap == nullptr) return nullptr;
    copy = ConvertedCopy(*bitmap, bl24RGB);
    if (Alpha != nullptr) PremultiplyInPlace(*copy, Alpha);
  }
  return copy;
}

// 255 / a in 16-bit fixed point, for the division of each sample.
const std::array<uint32_t, 256>& Reciprocals() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t a = 1; a < 256; ++a) t[a] = (255u * 65536u + a / 2) / a;
    return t;
  }();
  return table;
}

template <typename T>
void DivideRow(T* Row, const uint8_t* Alpha, int32_t Left, int32_t Right, const TLayout& L, uint64_t Max) {
  const std::array<uint32_t, 256>& r = Reciprocals();
  for (int32_t x = Left; x <= Right; ++x) {
    T* p = Row + int64_t{x} * L.Step;
    const uint32_t a = Alpha[x];
    if (a == 255) continue;
    for (int32_t c = 0; c < L.Colours; ++c) {
      const uint64_t v = a == 0 ? 0 : (uint64_t{p[c]} * r[a] + 32768) >> 16;
      p[c] = static_cast<T>(std::min(v, Max));
    }
  }
}

// The fourth bytes of a bl32RGB row.
void FourthBytesRow(const uint8_t* From, uint8_t* To, int32_t Width) {
  int32_t x = 0;
#if defined(__SSE2__)
  // Sixteen pixels a step: the fourth bytes shifted down and packed.
  for (; x + 16 <= Width; x += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(From + int64_t{x} * 4);
    const __m128i a0 = _mm_srli_epi32(_mm_loadu_si128(p), 24), a1 = _mm_srli_epi32(_mm_loadu_si128(p + 1), 24);
    const __m128i a2 = _mm_srli_epi32(_mm_loadu_si128(p + 2), 24), a3 = _mm_srli_epi32(_mm_loadu_si128(p + 3), 24);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(To + x),
                     _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3)));
  }
#endif
  for (; x < Width; ++x) To[x] = From[int64_t{x} * 4 + 3];
}

// True when the fourth bytes of a bl32RGB image hold more than one value:
// the rows are read only as far as the first that differs.
bool FourthBytesVary(TBLBaseBitmap* Source) {
  TAccessGuard readOnly(Source, {bldRead});
  const int32_t width = Source->Width(), height = Source->Height();
  const auto* first = static_cast<const uint8_t*>(Source->GetScanline(0));
  if (first == nullptr) return false;
  const uint8_t v = first[3];
  for (int32_t y = 0; y < height; ++y) {
    const auto* row = static_cast<const uint8_t*>(Source->GetScanline(y));
    if (row == nullptr) return false;
    int32_t x = 0;
#if defined(__SSE2__)
    const __m128i fourth = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
    const __m128i want = _mm_set1_epi32(static_cast<int32_t>(uint32_t{v} << 24));
    for (; x + 4 <= width; x += 4) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + int64_t{x} * 4));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(p, fourth), want)) != 0xFFFF) return true;
    }
#endif
    for (; x < width; ++x)
      if (row[int64_t{x} * 4 + 3] != v) return true;
  }
  return false;
}

// The colour of a bl32RGB source weighted by its fourth bytes into a
// bl24RGB copy, and those bytes as a bl8g Plane, in one pass over the
// source: each row is read once, while it is in the cache.
std::unique_ptr<TBLBitmap> WeightedPickWithPlane(TBLBaseBitmap* Source, std::unique_ptr<TBLBitmap>& Plane) {
  const int32_t width = Source->Width(), height = Source->Height();
  auto copy = std::make_unique<TBLBitmap>();
  Plane = std::make_unique<TBLBitmap>();
  if (!copy->Allocate(width, height, bl24RGB, blNoFill, 255) || !Plane->Allocate(width, height, bl8g, blNoFill, 255))
    throw vcl::EOutOfMemory("Out of memory");
  TAccessGuard readOnly(Source, {bldRead});
  TAccessGuard writeOnly(copy.get(), {bldWrite});
  TAccessGuard planeWriteOnly(Plane.get(), {bldWrite});
  TBLBitmap* plane = Plane.get();
  const int32_t threads = RowsSharable(plane) ? ThreadsFor(Source, copy.get()) : 1;
  RunRowBands(threads, height, [&](int32_t First, int32_t Count, int32_t) {
    for (int32_t y = First; y < First + Count; ++y) {
      const auto* from = static_cast<const uint8_t*>(Source->GetScanline(y));
      auto* to = static_cast<uint8_t*>(copy->GetScanline(y));
      auto* alpha = static_cast<uint8_t*>(plane->GetScanline(y));
      if (from == nullptr || to == nullptr || alpha == nullptr) break;
      PremultiplyPickRow(from, to, width);
      FourthBytesRow(from, alpha, width);
    }
  });
  return copy;
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// PremultiplyRow32 eight pixels a step; every step stays within 128-bit
// halves, so the pack undoes the unpacks. Returns the pixels done.
__attribute__((target("avx2"))) int32_t PremultiplyRow32Avx2(const uint8_t* From, uint8_t* To, int32_t Width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i round = _mm256_set1_epi16(127), one = _mm256_set1_epi16(1);
  const __m256i fourth = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  int32_t x = 0;
  for (; x + 8 <= Width; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(From + int64_t{x} * 4));
    const __m256i lo = _mm256_unpacklo_epi8(p, zero), hi = _mm256_unpackhi_epi8(p, zero);
    const __m256i alo = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(lo, 0xFF), 0xFF);
    const __m256i ahi = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(hi, 0xFF), 0xFF);
    const __m256i ylo = _mm256_add_epi16(_mm256_mullo_epi16(lo, alo), round);
    const __m256i yhi = _mm256_add_epi16(_mm256_mullo_epi16(hi, ahi), round);
    const __m256i wlo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(ylo, one), _mm256_srli_epi16(ylo, 8)), 8);
    const __m256i whi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(yhi, one), _mm256_srli_epi16(yhi, 8)), 8);
    const __m256i r = _mm256_packus_epi16(wlo, whi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(To + int64_t{x} * 4),
                        _mm256_or_si256(_mm256_andnot_si256(fourth, r), _mm256_and_si256(fourth, p)));
  }
  return x;
}

}  // namespace
#endif

void PremultiplyRow32(const uint8_t* From, uint8_t* To, int32_t Width) {
  int32_t x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2) x = PremultiplyRow32Avx2(From, To, Width);
#endif
#if defined(__SSE2__)
  // Four pixels a step in 16-bit lanes, as PremultiplyPickRow; the fourth
  // bytes are put back afterwards.
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi16(127), one = _mm_set1_epi16(1);
  const __m128i fourth = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  auto weigh = [&](__m128i Pixels) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(Pixels, 0xFF), 0xFF);
    const __m128i y = _mm_add_epi16(_mm_mullo_epi16(Pixels, a), round);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(y, one), _mm_srli_epi16(y, 8)), 8);
  };
  for (; x + 4 <= Width; x += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + int64_t{x} * 4));
    const __m128i r = _mm_packus_epi16(weigh(_mm_unpacklo_epi8(p, zero)), weigh(_mm_unpackhi_epi8(p, zero)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(To + int64_t{x} * 4),
                     _mm_or_si128(_mm_andnot_si128(fourth, r), _mm_and_si128(fourth, p)));
  }
#endif
  for (; x < Width; ++x) {
    const uint32_t a = From[int64_t{x} * 4 + 3];
    for (int32_t c = 0; c < 3; ++c)
      To[int64_t{x} * 4 + c] = static_cast<uint8_t>(PremultiplyByte(From[int64_t{x} * 4 + c], a));
    To[int64_t{x} * 4 + 3] = static_cast<uint8_t>(a);
  }
}

namespace {

// A sample at or above its alpha divides to 255 or more (a * r[a] is at
// least 255 * 65536 - 254), so min(c, a) in its place gives the clamped
// result, and the product stays below 2^24 in 32-bit lanes.
inline uint8_t DivideSample(uint32_t c, uint32_t a, uint32_t r) {
  return static_cast<uint8_t>((std::min(c, a) * r + 32768) >> 16);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) int32_t DivideRow32Avx2(uint8_t* Row, int32_t Width, const uint32_t* Table) {
  const __m256i byte = _mm256_set1_epi32(0xFF), round = _mm256_set1_epi32(32768);
  int32_t x = 0;
  for (; x + 8 <= Width; x += 8) {
    auto* at = reinterpret_cast<__m256i*>(Row + int64_t{x} * 4);
    const __m256i p = _mm256_loadu_si256(at);
    const __m256i a = _mm256_srli_epi32(p, 24);
    // Opaque pixels keep their colours, transparent ones lose them: runs
    // of either (most of a picture) need no reciprocals.
    const int opaque = _mm256_movemask_epi8(_mm256_cmpeq_epi32(a, byte));
    if (opaque == -1) continue;
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(a, _mm256_setzero_si256())) == -1) {
      _mm256_storeu_si256(at, _mm256_setzero_si256());
      continue;
    }
    const __m256i r = _mm256_i32gather_epi32(reinterpret_cast<const int*>(Table), a, 4);
    __m256i out = _mm256_slli_epi32(a, 24);
    for (int c = 0; c < 3; ++c) {
      const __m256i v = _mm256_min_epi32(_mm256_and_si256(_mm256_srli_epi32(p, 8 * c), byte), a);
      const __m256i q = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, r), round), 16);
      out = _mm256_or_si256(out, _mm256_slli_epi32(q, 8 * c));
    }
    _mm256_storeu_si256(at, out);
  }
  return x;
}
#endif

}  // namespace

void DivideRow32(uint8_t* Row, int32_t Width) {
  const std::array<uint32_t, 256>& r = Reciprocals();
  int32_t x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2) x = DivideRow32Avx2(Row, Width, r.data());
#endif
  for (; x < Width; ++x) {
    uint8_t* p = Row + int64_t{x} * 4;
    const uint32_t a = p[3];
    for (int c = 0; c < 3; ++c) p[c] = DivideSample(p[c], a, r[a]);
  }
}

bool AlphaVaries(TBLBaseBitmap* Alpha) {
  if (!HasPixels(Alpha) || Alpha->PixelFormat() != bl8g) return false;
  TAccessGuard readOnly(Alpha, {bldRead});
  const int32_t w = Alpha->Width();
  const auto* first = static_cast<const uint8_t*>(Alpha->GetScanline(0));
  if (first == nullptr) return false;
  const uint8_t v = first[0];
  for (int32_t y = 0; y < Alpha->Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Alpha->GetScanline(y));
    if (row == nullptr) return false;
    if (std::any_of(row, row + w, [v](uint8_t a) { return a != v; })) return true;
  }
  return false;
}

std::unique_ptr<TBLBitmap> FourthBytes(TBLBaseBitmap* Source) {
  auto plane = std::make_unique<TBLBitmap>();
  if (!plane->Allocate(Source->Width(), Source->Height(), bl8g, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
  TAccessGuard readOnly(Source, {bldRead});
  TAccessGuard writeOnly(plane.get(), {bldWrite});
  // Read once: the virtual Width() in the loop's condition was paid per pixel.
  const int32_t width = Source->Width();
  RunRowBands(ThreadsFor(Source, plane.get()), Source->Height(), [&](int32_t First, int32_t Count, int32_t) {
    for (int32_t y = First; y < First + Count; ++y) {
      const auto* from = static_cast<const uint8_t*>(Source->GetScanline(y));
      auto* to = static_cast<uint8_t*>(plane->GetScanline(y));
      if (from == nullptr || to == nullptr) break;
      FourthBytesRow(from, to, width);
    }
  });
  return plane;
}

TWeighting ResampleWeightedColour(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* Alpha,
                                  const TRect* UpdateRect, vcl::TObject* Sender, const TBLProgressEvent& OnProgress,
                                  TResampleFilter Filter, TResampleFilter& AlphaFilter) {
  AlphaFilter = Filter;
  if (!HasPixels(Source) || !HasPixels(Dest) || !HasPixels(Alpha) || Source == Dest) return TWeighting::None;
  if (Filter == rfNone || Filter == rfWICNearestNeighbor || IsProjection(Filter)) return TWeighting::None;
  const TBLPixelFormat sf = Source->PixelFormat();
  if (sf == bl1g || Alpha->PixelFormat() != bl8g || !SameSize(Source, Alpha)) return TWeighting::None;
  if (Source->Width() == 1 && Source->Height() == 1) return TWeighting::None;
  if (IsWICFilter(Filter)) {
    if (!AlphaVaries(Alpha)) return TWeighting::None;
    ResampleFiltered(Source, Dest, Alpha, UpdateRect, Sender, OnProgress, Filter);
    return TWeighting::ByScaler;
  }
  const bool keeps = KeepsFormat(sf);
  // The area filters send the formats they do not take to the default
  // filter; the 24-bit copy must go there too, not to the area filters.
  if (!keeps && (Filter == rfBilinear || Filter == rfBicubic)) {
    Filter = AreaFallbackFilter();
    if (IsProjection(Filter)) return TWeighting::None;
  }
  if (!keeps && dynamic_cast<TBLBitmap*>(Source) == nullptr) return TWeighting::None;
  if (!AlphaVaries(Alpha)) return TWeighting::None;
  std::unique_ptr<TBLBitmap> work = PremultipliedCopy(Source, Alpha, false);
  if (work == nullptr) return TWeighting::None;
  // The weighting takes the place of the area filters' own care for
  // transparent colours: no alpha goes along.
  ResampleFiltered(work.get(), Dest, nullptr, UpdateRect, Sender, OnProgress, Filter);
  AlphaFilter = Filter;
  return TWeighting::Premultiplied;
}

void DivideByAlpha(TBLBaseBitmap* Image, TBLBaseBitmap* Alpha, const TRect* UpdateRect) {
  if (!HasPixels(Image) || !HasPixels(Alpha) || Alpha->PixelFormat() != bl8g || !SameSize(Image, Alpha)) return;
  TLayout l;
  if (!LayoutOf(Image->PixelFormat(), l)) return;
  TRect r;
  if (!UpdateBounds(UpdateRect, Image->Width(), Image->Height(), r)) return;
  TAccessGuard readOnly(Alpha, {bldRead});
  TAccessGuard readWrite(Image, {bldRead, bldWrite});
  RunRowBands(ThreadsFor(Image, Alpha), r.Bottom - r.Top + 1, [&](int32_t First, int32_t Count, int32_t) {
    for (int32_t y = r.Top + First; y < r.Top + First + Count; ++y) {
      const auto* a = static_cast<const uint8_t*>(Alpha->GetScanline(y));
      void* row = Image->GetScanline(y);
      if (a == nullptr || row == nullptr) break;
      if (l.Words)
        DivideRow(static_cast<uint16_t*>(row), a, r.Left, r.Right, l, 65535);
      else
        DivideRow(static_cast<uint8_t*>(row), a, r.Left, r.Right, l, 255);
    }
  });
}

void ResampleFourthByteAlpha(TBLBaseBitmap* Source, TBLBitmap* Dest, const TRect* UpdateRect, vcl::TObject* Sender,
                             const TBLProgressEvent& OnProgress, TResampleFilter Filter) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest || Source->PixelFormat() != bl32RGB) return;
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();
  const bool scaler = IsWICFilter(Filter);
  TRect bounds;
  const bool all = UpdateBounds(UpdateRect, DW, DH, bounds) && bounds == TRect{0, 0, DW - 1, DH - 1};
  if (HasResampleKernel(Filter) && all && !(Source->Width() == 1 && Source->Height() == 1)) {
    // The kernel filters take the four bytes of a pixel together, weighting
    // as they read source rows and dividing as they write destination
    // rows: no weighted copy of the source, no alpha plane apart, no pass
    // to put colour and alpha together again.
    const bool varies = FourthBytesVary(Source);
    Dest->RemoveAlphaChannel(false, 0);
    if (!EnsureFormat(Dest, bl32RGB)) return;
    Dest->SetAlphaLocation(iaRGBA);
    ResampleKernel32Alpha(Source, Dest, Filter, varies, Sender, OnProgress);
    return;
  }
  if ((Filter == rfBilinear || Filter == rfBicubic) && all && !(Source->Width() == 1 && Source->Height() == 1)) {
    // The area filters the same way.
    const bool varies = FourthBytesVary(Source);
    Dest->RemoveAlphaChannel(false, 0);
    if (!EnsureFormat(Dest, bl32RGB)) return;
    Dest->SetAlphaLocation(iaRGBA);
    AreaResample32Alpha(Source, Dest, varies, Sender, OnProgress, Filter == rfBicubic);
    return;
  }
  // The roads that weight get the plane and the weighted copy from one
  // pass over the source.
  std::unique_ptr<TBLBitmap> plane, weighted;
  if (!IsProjection(Filter) && !scaler && Filter != rfNone)
    weighted = WeightedPickWithPlane(Source, plane);
  else
    plane = FourthBytes(Source);

  if (IsProjection(Filter)) {
    // The alpha goes along so that transparent pixels take no part.
    ResampleFiltered(Source, Dest, plane.get(), UpdateRect, Sender, OnProgress, Filter);
    TBLBitmap* alpha = Dest->AlphaChannel();
    if (alpha == nullptr) return;
    ResampleFilteredGray8(plane.get(), alpha, Filter, UpdateRect);
    alpha->SyncFull();
    return;
  }

  // The platform scaler weights colours by the alpha handed to it; every
  // other road resamples a copy whose colours are multiplied by alpha.
  const bool varies = AlphaVaries(plane.get());
  const bool weigh = !scaler && Filter != rfNone && varies;
  // Alpha of one value is never weighted; where that value is 255 the
  // weighted copy is the plain one already.
  if (weighted != nullptr && !varies && static_cast<const uint8_t*>(plane->GetScanline(0))[0] != 255) weighted.reset();
  TBLBitmap colour;
  {
    std::unique_ptr<TBLBitmap> work = weighted != nullptr
                                          ? std::move(weighted)
                                          : PremultipliedCopy(Source, weigh ? plane.get() : nullptr, true, true);
    if (work == nullptr) return;
    if (!colour.Allocate(DW, DH, bl24RGB, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
    ResampleFiltered(work.get(), &colour, scaler && varies ? plane.get() : nullptr, UpdateRect, Sender, OnProgress,
                     Filter);
  }
  TBLBitmap alpha;
  if (!alpha.Allocate(DW, DH, bl8g, blNoFill, 255)) throw vcl::EOutOfMemory("Out of memory");
  if (Filter == rfNone)
    StretchNearest(plane.get(), &alpha, nullptr, TBLProgressEvent());
  else
    ResampleFilteredGray8(plane.get(), &alpha, Filter, UpdateRect);
  if (weigh) DivideByAlpha(&colour, &alpha, UpdateRect);
  plane.reset();
  if (colour.PixelFormat() != bl24RGB || alpha.PixelFormat() != bl8g || !SameSize(&colour, Dest) ||
      !SameSize(&alpha, Dest))
    return;

  // The result: colour and alpha side by side in the fourth bytes again.
  Dest->RemoveAlphaChannel(false, 0);
  if (!EnsureFormat(Dest, bl32RGB)) return;
  Dest->SetAlphaLocation(iaRGBA);
  TRect r;
  if (!UpdateBounds(UpdateRect, DW, DH, r)) return;
  const bool whole = r == TRect{0, 0, DW - 1, DH - 1};
  TAccessGuard colourRead(&colour, {bldRead});
  TAccessGuard alphaRead(&alpha, {bldRead});
  TAccessGuard write(Dest, whole ? TBLDataAccess{bldWrite} : TBLDataAccess{bldRead, bldWrite});
  RunRowBands(ThreadsFor(Dest, &colour), r.Bottom - r.Top + 1, [&](int32_t First, int32_t Count, int32_t) {
    for (int32_t y = r.Top + First; y < r.Top + First + Count; ++y) {
      const auto* c = static_cast<const uint8_t*>(colour.GetScanline(y));
      const auto* a = static_cast<const uint8_t*>(alpha.GetScanline(y));
      auto* out = static_cast<uint8_t*>(Dest->GetScanline(y));
      if (c == nullptr || a == nullptr || out == nullptr) break;
      for (int32_t x = r.Left; x <= r.Right; ++x) {
        std::memcpy(out + int64_t{x} * 4, c + int64_t{x} * 3, 3);
        out[int64_t{x} * 4 + 3] = a[x];
      }
    }
  });
}

}  // namespace bl::resample
