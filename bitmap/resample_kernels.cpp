#include "bitmap/resample_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BL_RESAMPLE_AVX2 1
#endif

#include "bitmap/conversion.h"
#include "bitmap/resample.h"
#include "bitmap/resample_internal.h"
#include "bitmap/resample_linear.h"
#include "bitmap/resample_wic.h"
#include "foundation/band_workers.h"
#include "foundation/system_info.h"
#include "platform/rtl/numerics.h"

namespace bl {

// ---- Kernels

double TriangleFilter(double x) {
  x = std::fabs(x);
  return x < 1 ? 1 - x : 0;
}

double HermiteFilter(double x) {
  x = std::fabs(x);
  return x < 1 ? (2 * x - 3) * x * x + 1 : 0;
}

double BellFilter(double x) {
  x = std::fabs(x);
  if (x < 0.5) return 0.75 - x * x;
  if (x < 1.5) {
    const double t = x - 1.5;
    return 0.5 * t * t;
  }
  return 0;
}

double BSplineFilter(double x) {
  x = std::fabs(x);
  if (x < 1) return 0.5 * x * x * x - x * x + 2.0 / 3.0;
  if (x < 2) {
    const double t = 2 - x;
    return t * t * t / 6;
  }
  return 0;
}

namespace {

double Sinc(double t) {
  if (t == 0) return 1;
  const double a = std::numbers::pi * t;
  return std::sin(a) / a;
}

}  // namespace

double Lanczos3Filter(double x) { return std::fabs(x) < 3 ? Sinc(x) * Sinc(x / 3) : 0; }

double MitchellFilter(double x) {
  x = std::fabs(x);
  const double x2 = x * x;
  if (x < 1) return (7 * x * x2 - 12 * x2 + 16.0 / 3.0) / 6;
  if (x < 2) return (-7.0 / 3.0 * x * x2 + 12 * x2 - 20 * x + 32.0 / 3.0) / 6;
  return 0;
}

double NearestFilter(double x) { return x > -0.5 && x <= 0.5 ? 1 : 0; }

double LinearFilter(double x) {
  if (x >= -1 && x < 0) return x + 1;
  if (x >= 0 && x < 1) return 1 - x;
  return 0;
}

const std::array<TResampleFilterRow, 8> ResampleFilterTable{{{TriangleFilter, 1.0},
                                                               {HermiteFilter, 1.0},
                                                               {BellFilter, 1.5},
                                                               {BSplineFilter, 2.0},
                                                               {Lanczos3Filter, 3.0},
                                                               {MitchellFilter, 2.0},
                                                               {NearestFilter, 1.0},
                                                               {LinearFilter, 1.0}}};

const TResampleFilterRow& ResampleFilterRow(TResampleFilter Filter) {
  if (!HasResampleKernel(Filter)) throw EBLException("No resampling kernel for this filter");
  return ResampleFilterTable[static_cast<size_t>(Filter - rfTriangle)];
}

// ---- Contributor lists

namespace resample {

bool RowsSharable(TBLBaseBitmap* Bitmap) {
  auto* b = dynamic_cast<TBLBitmap*>(Bitmap);
  return b == nullptr || (b->Location() != blFile && !b->IsVirtual());
}

void RunRowBands(int32_t Threads, int32_t Count, const std::function<void(int32_t, int32_t, int32_t)>& Work) {
  Threads = std::clamp(Threads, 1, std::max(Count, 1));
  const int32_t band = Count / Threads;
  // Band 0 runs on this thread, so that progress, which only it reports,
  // reaches the caller on the caller's own thread.
  RunBandsOnWorkers(Threads, 0, [&](int32_t k) {
    Work(k * band, k == Threads - 1 ? Count - (Threads - 1) * band : band, k);
  });
}

TBandQueue::TBandQueue(int32_t Threads, int32_t Count) : fBands(static_cast<size_t>(std::max(Threads, 1))) {
  Threads = std::max(Threads, 1);
  const int32_t band = Count / Threads;
  for (int32_t k = 0; k < Threads; ++k) {
    TBand& b = fBands[static_cast<size_t>(k)];
    b.First = k * band;
    b.Front = b.First;
    b.Back = k == Threads - 1 ? Count : b.First + band;
    b.Count = b.Back - b.First;
  }
  // Threads take their rows a piece at a time, so that the rest stay
  // there for others to take: small enough for the work to even out at
  // the end, large enough that the locks cost nothing.
  fPiece = std::max(4, band / 16);
}

int32_t TBandQueue::Available(const TBand& B) const {
  return B.Back - (B.Started ? B.Front : std::min(B.Back, B.Front + fPiece));
}

bool TBandQueue::Next(int32_t Band, int32_t& First, int32_t& Count, bool& Own) {
  TBand& mine = fBands[static_cast<size_t>(Band)];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mine.Lock);
      mine.Started = true;
      if (mine.Front < mine.Back) {
        First = mine.Front;
        Count = std::min(fPiece, mine.Back - mine.Front);
        mine.Front += Count;
        Own = mine.Original;
        return true;
      }
      mine.Original = false;
    }
    // Half of what the band with the most left has left, taken from its
    // back, becomes this thread's to work through front to back (and for
    // others to take from in turn): consecutive rows keep sharing their
    // work rows.
    TBand* victim = nullptr;
    int32_t most = 0;
    for (TBand& b : fBands) {
      if (&b == &mine) continue;
      std::lock_guard<std::mutex> lock(b.Lock);
      if (Available(b) > most) {
        most = Available(b);
        victim = &b;
      }
    }
    if (victim == nullptr) return false;
    int32_t from = 0;
    int32_t to = 0;
    {
      std::lock_guard<std::mutex> lock(victim->Lock);
      const int32_t available = Available(*victim);
      if (available <= 0) continue;
      const int32_t n = std::max(std::min(available, fPiece), available / 2);
      victim->Back -= n;
      from = victim->Back;
      to = from + n;
    }
    std::lock_guard<std::mutex> lock(mine.Lock);
    mine.Front = from;
    mine.Back = to;
  }
}

int32_t TAxisContributors::SourceIndex(int32_t j) const {
  int64_t index = j;
  if (index < 0)
    index = -index;
  else if (index >= SourceCount)
    index = 2 * int64_t{SourceCount} - 1 - index;
  return static_cast<int32_t>(std::clamp<int64_t>(index, 0, SourceCount - 1));
}

namespace {

// The lists of one axis, made in slices of consecutive lists that may run
// on several threads (each list depends on its own position only, and
// every kernel value costs a few sines); each slice keeps its weights
// apart until Join puts them in order.
class TListMaker {
public:
  struct TSlice {
    std::vector<int16_t> Weights;
    int32_t First = 0;
    int32_t Count = 0;
    bool FloatDivision = true;
    int64_t LargestAbsSum = 0;
    int64_t Lowest = 0;
    int64_t Highest = 0;
  };

  TListMaker(TAxisContributors& C, int32_t S, int32_t D, TResampleFilter Filter)
      : fC(C), fRow(ResampleFilterRow(Filter)), fS(S), fD(D) {
    C.SourceCount = S;
    C.DestCount = D;
    C.First.assign(static_cast<size_t>(D), 0);
    C.Taps.assign(static_cast<size_t>(D), 0);
    C.Offset.assign(static_cast<size_t>(D), 0);
    C.Total.assign(static_cast<size_t>(D), 0);
    C.Inverse.assign(static_cast<size_t>(D), 0.0f);
    C.Weights.clear();
    fScale = (S == 1 || D == 1) ? static_cast<double>(D) / S : static_cast<double>(D - 1) / (S - 1);
    fWidth = fRow.Support;
    if (fScale < 1) {
      fWidth = fRow.Support / fScale;
      fFScale = 1 / fScale;
    }
    // No kernel exceeds 1, so from a shrink of 512 on every weight rounds
    // to 0 (256 / 512 = 0.5 goes to the even 0): straight to the box,
    // without walking windows as wide as the source.
    fAllZero = 256 / fFScale <= 0.5;
  }

  int32_t Count() const { return fD; }
  // About how many kernel values the lists take, to judge whether threads
  // pay (a box list takes none).
  int64_t Values() const { return fAllZero ? 0 : int64_t{fD} * static_cast<int64_t>(2 * fWidth + 1); }

  void Make(int32_t From, int32_t Count, TSlice& Slice) const {
    Slice.First = From;
    Slice.Count = Count;
    Slice.Lowest = 0;
    Slice.Highest = fS - 1;
    std::vector<int32_t> weights;
    for (int32_t i = From; i < From + Count; ++i) {
      const double center = i / fScale;
      const auto lo = static_cast<int64_t>(std::floor(center - fWidth));
      const auto hi = static_cast<int64_t>(std::ceil(center + fWidth));
      weights.clear();
      int64_t first = 0;
      int64_t last = -1;
      int64_t total = 0;
      for (int64_t j = fAllZero ? hi + 1 : lo; j <= hi; ++j) {
        const auto w = static_cast<int32_t>(vcl::Round(fRow.Filter((center - j) / fFScale) * 256 / fFScale));
        if (w == 0) continue;
        if (last < first) first = j;
        last = j;
        total += w;
        weights.resize(static_cast<size_t>(j - first + 1), 0);
        weights.back() = w;
      }
      if (last < first || total == 0) {
        // Every weight rounded to 0 (or they cancel): average the source
        // samples the destination sample covers instead of going black.
        first = static_cast<int64_t>(std::ceil(center - fFScale / 2));
        last = static_cast<int64_t>(std::floor(center + fFScale / 2));
        if (last < first) last = first;
        weights.assign(static_cast<size_t>(last - first + 1), 1);
        total = last - first + 1;
      }
      int64_t positive = 0;
      int64_t absolute = 0;
      for (int32_t w : weights) {
        if (w > 0) positive += w;
        absolute += std::abs(w);
      }
      const auto k = static_cast<size_t>(i);
      fC.First[k] = static_cast<int32_t>(first);
      fC.Taps[k] = static_cast<int32_t>(weights.size());
      fC.Offset[k] = static_cast<int32_t>(Slice.Weights.size());
      fC.Total[k] = static_cast<int32_t>(total);
      Slice.Weights.insert(Slice.Weights.end(), weights.begin(), weights.end());
      Slice.LargestAbsSum = std::max(Slice.LargestAbsSum, absolute);
      // (sum + 0.5) * (1 / total) in float truncates to sum div total as
      // long as the sums stay below 2^21: the exact quotient keeps
      // 0.5 / total away from every integer, more than the float error.
      if (total > 0 && total < 8192 && positive * 255 < (int64_t{1} << 21))
        fC.Inverse[k] = 1.0f / static_cast<float>(total);
      else
        Slice.FloatDivision = false;
      Slice.Lowest = std::min(Slice.Lowest, first);
      Slice.Highest = std::max(Slice.Highest, last);
    }
  }

  // The slices with lists, in the order of their lists.
  void Join(const std::vector<TSlice>& Slices) const {
    fC.FloatDivision = true;
    fC.LargestAbsSum = 0;
    int64_t lowest = 0;
    int64_t highest = fS - 1;
    size_t size = 0;
    for (const TSlice& slice : Slices) size += slice.Weights.size();
    fC.Weights.reserve(size);
    for (const TSlice& slice : Slices) {
      if (slice.Count == 0) continue;
      const auto base = static_cast<int32_t>(fC.Weights.size());
      for (int32_t i = slice.First; i < slice.First + slice.Count; ++i) fC.Offset[static_cast<size_t>(i)] += base;
      fC.Weights.insert(fC.Weights.end(), slice.Weights.begin(), slice.Weights.end());
      fC.FloatDivision = fC.FloatDivision && slice.FloatDivision;
      fC.LargestAbsSum = std::max(fC.LargestAbsSum, slice.LargestAbsSum);
      lowest = std::min(lowest, slice.Lowest);
      highest = std::max(highest, slice.Highest);
    }
    fC.PadBefore = static_cast<int32_t>(-lowest);
    fC.PadAfter = static_cast<int32_t>(highest - (fS - 1));
  }

private:
  TAxisContributors& fC;
  const TResampleFilterRow& fRow;
  int32_t fS;
  int32_t fD;
  double fScale = 1;
  double fWidth = 1;
  double fFScale = 1;
  bool fAllZero = false;
};

// The lists of several axes, in one set of bands over all their lists: a
// band pays from some thousands of kernel values.
void MakeLists(const std::vector<const TListMaker*>& Makers, int32_t Threads) {
  int64_t values = 0;
  int32_t lists = 0;
  for (const TListMaker* m : Makers) {
    values += m->Values();
    lists += m->Count();
  }
  const int32_t bands =
      std::min(static_cast<int32_t>(std::clamp<int64_t>(values / 4096, 1, std::max(Threads, 1))), std::max(lists, 1));
  // Slice k of every axis holds that axis' part of band k.
  std::vector<std::vector<TListMaker::TSlice>> slices(Makers.size(),
                                                      std::vector<TListMaker::TSlice>(static_cast<size_t>(bands)));
  RunRowBands(bands, lists, [&](int32_t From, int32_t Count, int32_t Band) {
    int32_t base = 0;
    for (size_t m = 0; m < Makers.size(); ++m) {
      const int32_t a = std::max(From, base);
      const int32_t b = std::min(From + Count, base + Makers[m]->Count());
      if (a < b) Makers[m]->Make(a - base, b - a, slices[m][static_cast<size_t>(Band)]);
      base += Makers[m]->Count();
    }
  });
  for (size_t m = 0; m < Makers.size(); ++m) Makers[m]->Join(slices[m]);
}

}  // namespace

void TAxisContributors::Build(int32_t S, int32_t D, TResampleFilter Filter, int32_t Threads) {
  const TListMaker maker(*this, S, D, Filter);
  MakeLists({&maker}, Threads);
}

void BuildContributors(TAxisContributors& H, int32_t SW, int32_t DW, TAxisContributors& V, int32_t SH, int32_t DH,
                       TResampleFilter Filter, int32_t Threads) {
  const TListMaker h(H, SW, DW, Filter);
  const TListMaker v(V, SH, DH, Filter);
  MakeLists({&h, &v}, Threads);
}

}  // namespace resample

namespace {

using resample::TAxisContributors;

inline uint8_t ClampToByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A source row with the mirrored positions before and after it, so that
// every list reads consecutive pixels. Bpp bytes per pixel, and a few spare
// bytes after the last for loads wider than a pixel.
class TPaddedRow {
public:
  TPaddedRow(const TAxisContributors& C, int32_t Bpp)
      : fC(C), fBpp(Bpp), fBuffer(static_cast<size_t>(int64_t{C.PadBefore + C.SourceCount + C.PadAfter} * Bpp + 16)) {}

  // The row's position 0, Row copied there and the pads filled.
  const uint8_t* Fill(const uint8_t* Row) {
    std::memcpy(Base(), Row, static_cast<size_t>(int64_t{fC.SourceCount} * fBpp));
    return Mirror();
  }
  // Position 0 of a row the caller writes: the pads follow with Mirror.
  uint8_t* Base() { return fBuffer.data() + int64_t{fC.PadBefore} * fBpp; }
  // Fills the pads of the row written at Base; returns Base.
  const uint8_t* Mirror() {
    uint8_t* base = Base();
    const auto bpp = static_cast<size_t>(fBpp);
    for (int32_t j = -fC.PadBefore; j < 0; ++j)
      std::memcpy(base + int64_t{j} * fBpp, base + int64_t{fC.SourceIndex(j)} * fBpp, bpp);
    for (int32_t j = fC.SourceCount; j < fC.SourceCount + fC.PadAfter; ++j)
      std::memcpy(base + int64_t{j} * fBpp, base + int64_t{fC.SourceIndex(j)} * fBpp, bpp);
    return base;
  }

private:
  const TAxisContributors& fC;
  int32_t fBpp;
  std::vector<uint8_t> fBuffer;
};

// One horizontal row of Channels-byte pixels: Row is position 0 of a
// padded source row, Out gets DestCount pixels.
template <int Channels, typename Acc>
void HorizontalRow8(const TAxisContributors& C, const uint8_t* Row, uint8_t* Out) {
  const int16_t* weights = C.Weights.data();
  for (int32_t x = 0; x < C.DestCount; ++x) {
    const uint8_t* p = Row + int64_t{C.First[static_cast<size_t>(x)]} * Channels;
    const int16_t* w = weights + C.Offset[static_cast<size_t>(x)];
    const int32_t n = C.Taps[static_cast<size_t>(x)];
    Acc sum[Channels] = {};
    for (int32_t k = 0; k < n; ++k, p += Channels) {
      const Acc wk = w[k];
      for (int c = 0; c < Channels; ++c) sum[c] += wk * p[c];
    }
    const float inv = C.Inverse[static_cast<size_t>(x)];
    if (inv != 0) {
      for (int c = 0; c < Channels; ++c)
        Out[c] = ClampToByte(static_cast<int32_t>((static_cast<float>(sum[c]) + 0.5f) * inv));
    } else {
      for (int c = 0; c < Channels; ++c)
        Out[c] = static_cast<uint8_t>(resample::CombineExact(sum[c], C.Total[static_cast<size_t>(x)], 255));
    }
    Out += Channels;
  }
}

template <int Channels>
void HorizontalRow8(const TAxisContributors& C, const uint8_t* Row, uint8_t* Out) {
  if (C.Fits32(255))
    HorizontalRow8<Channels, int32_t>(C, Row, Out);
  else
    HorizontalRow8<Channels, int64_t>(C, Row, Out);
}

#if defined(__SSE2__)
// The 24-bit horizontal pass two taps at a time: the B, G, R words of two
// neighbouring pixels interleaved meet (w0, w1) pairs in one multiply-add.
// Pairs[Offset[x] + k] holds taps 2k and 2k + 1 of list x (the second 0
// for an odd count) as w0 w1 w0 w1 w0 w1 0 0.
struct TPairedWeights {
  std::vector<int16_t> Pairs;  // 8 words per pair
  std::vector<int32_t> Offset;

  explicit TPairedWeights(const TAxisContributors& C) : Offset(static_cast<size_t>(C.DestCount)) {
    const auto pairsOf = [&](int32_t x) { return (C.Taps[static_cast<size_t>(x)] + 1) / 2; };
    int64_t total = 0;
    for (int32_t x = 0; x < C.DestCount; ++x) {
      Offset[static_cast<size_t>(x)] = static_cast<int32_t>(total);
      total += pairsOf(x);
    }
    Pairs.assign(static_cast<size_t>(total * 8), 0);
    for (int32_t x = 0; x < C.DestCount; ++x) {
      const int16_t* w = C.Weights.data() + C.Offset[static_cast<size_t>(x)];
      const int32_t n = C.Taps[static_cast<size_t>(x)];
      int16_t* out = Pairs.data() + int64_t{Offset[static_cast<size_t>(x)]} * 8;
      for (int32_t k = 0; k < n; k += 2, out += 8) {
        const int16_t a = w[k];
        const int16_t b = k + 1 < n ? w[k + 1] : 0;
        out[0] = out[2] = out[4] = a;
        out[1] = out[3] = out[5] = b;
      }
    }
  }
};

// Row: position 0 of a padded row (with spare bytes after it).
void HorizontalRow24Paired(const TAxisContributors& C, const TPairedWeights& W, const uint8_t* Row, uint8_t* Out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 half = _mm_set1_ps(0.5f);
  for (int32_t x = 0; x < C.DestCount; ++x, Out += 3) {
    const auto i = static_cast<size_t>(x);
    const uint8_t* p = Row + int64_t{C.First[i]} * 3;
    const int16_t* w = W.Pairs.data() + int64_t{W.Offset[i]} * 8;
    const int32_t pairs = (C.Taps[i] + 1) / 2;
    __m128i acc = zero;
    for (int32_t k = 0; k < pairs; ++k, p += 6) {
      int32_t a;
      int32_t b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + 3, 4);
      // The fourth byte of each load meets a weight of 0.
      const __m128i va = _mm_unpacklo_epi8(_mm_cvtsi32_si128(a), zero);
      const __m128i vb = _mm_unpacklo_epi8(_mm_cvtsi32_si128(b), zero);
      const __m128i wk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + int64_t{k} * 8));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), wk));
    }
    const float inv = C.Inverse[i];
    if (inv != 0) {
      __m128i q = _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(acc), half), _mm_set1_ps(inv)));
      q = _mm_packs_epi32(q, q);
      q = _mm_packus_epi16(q, q);
      const int32_t bgr = _mm_cvtsi128_si32(q);
      std::memcpy(Out, &bgr, 3);
    } else {
      alignas(16) int32_t sums[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(sums), acc);
      for (int c = 0; c < 3; ++c) Out[c] = static_cast<uint8_t>(resample::CombineExact(sums[c], C.Total[i], 255));
    }
  }
}
#endif

#if defined(BL_RESAMPLE_AVX2)
// Where the processor has them, the same sums four taps at a time: 16
// source bytes hold pixels 0 to 3 of a group; the low half of the register
// takes their B and G bytes as words (B0 B1 B2 B3 G0 G1 G2 G3), the high
// half their R bytes (R0 R1 R2 R3, then zeros), so the four weights of the
// group, as they stand in the list, meet every channel in one multiply-add.
// Lists are padded with zero weights to whole groups. Integer sums in
// another order, so the same results.
std::atomic<bool> gAvx2Allowed{true};

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has && gAvx2Allowed.load(std::memory_order_relaxed);
}

struct TGroupedWeights {
  std::vector<int16_t> Taps;    // 4 a group
  std::vector<int32_t> Offset;  // in groups

  explicit TGroupedWeights(const TAxisContributors& C) : Offset(static_cast<size_t>(C.DestCount)) {
    int64_t total = 0;
    for (int32_t x = 0; x < C.DestCount; ++x) {
      Offset[static_cast<size_t>(x)] = static_cast<int32_t>(total);
      total += (C.Taps[static_cast<size_t>(x)] + 3) / 4;
    }
    Taps.assign(static_cast<size_t>(total * 4), 0);
    for (int32_t x = 0; x < C.DestCount; ++x)
      std::copy_n(C.Weights.data() + C.Offset[static_cast<size_t>(x)], C.Taps[static_cast<size_t>(x)],
                  Taps.data() + int64_t{Offset[static_cast<size_t>(x)]} * 4);
  }
};

// One row of 3 or 4 bytes a pixel through the horizontal kernel, four taps
// a step: the low half of the register takes the B and G bytes of four
// pixels as words, the high half their R (and fourth) bytes, so that the
// sums come out B, G, R (, fourth).
template <int Bytes>
__attribute__((target("avx2"))) void HorizontalRowAvx2(const TAxisContributors& C, const TGroupedWeights& W,
                                                       const uint8_t* Row, uint8_t* Out) {
  static_assert(Bytes == 3 || Bytes == 4);
  const __m256i shuffle =
      Bytes == 3 ? _mm256_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 1, -1, 4, -1, 7, -1, 10, -1,  //
                                    2, -1, 5, -1, 8, -1, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                 : _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1,  //
                                    2, -1, 6, -1, 10, -1, 14, -1, 3, -1, 7, -1, 11, -1, 15, -1);
  const __m128 half = _mm_set1_ps(0.5f);
  for (int32_t x = 0; x < C.DestCount; ++x, Out += Bytes) {
    const auto i = static_cast<size_t>(x);
    const uint8_t* p = Row + int64_t{C.First[i]} * Bytes;
    const int16_t* w = W.Taps.data() + int64_t{W.Offset[i]} * 4;
    const int32_t groups = (C.Taps[i] + 3) / 4;
    __m256i acc = _mm256_setzero_si256();
    for (int32_t g = 0; g < groups; ++g, p += 4 * Bytes, w += 4) {
      const __m256i px = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      int64_t taps;
      std::memcpy(&taps, w, 8);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(px, shuffle), _mm256_set1_epi64x(taps)));
    }
    // B0+B1, B2+B3, G0+G1, G2+G3 | R0+R1, R2+R3, A0+A1, A2+A3 -> B, G, R, A.
    const __m128i sum = _mm_hadd_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const float inv = C.Inverse[i];
    if (inv != 0) {
      __m128i q = _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(sum), half), _mm_set1_ps(inv)));
      q = _mm_packs_epi32(q, q);
      q = _mm_packus_epi16(q, q);
      const int32_t packed = _mm_cvtsi128_si32(q);
      std::memcpy(Out, &packed, Bytes);
    } else {
      alignas(16) int32_t sums[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(sums), sum);
      for (int c = 0; c < Bytes; ++c) Out[c] = static_cast<uint8_t>(resample::CombineExact(sums[c], C.Total[i], 255));
    }
  }
}

// The vertical pass 32 bytes at a time. Every step works within 128-bit
// halves, and the packs at the end undo the unpacks, so bytes come back
// where they were.
__attribute__((target("avx2"))) int64_t VerticalRowAvx2(const int16_t* w, int32_t n, float inv,
                                                        const uint8_t* const* Rows, uint8_t* Out, int64_t Length) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 scale = _mm256_set1_ps(inv);
  int64_t i = 0;
  for (; i + 32 <= Length; i += 32) {
    __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (int32_t k = 0; k < n; k += 2) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Rows[k] + i));
      __m256i b = zero;
      int32_t pair = static_cast<uint16_t>(w[k]);
      if (k + 1 < n) {
        b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Rows[k + 1] + i));
        pair |= static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(w[k + 1])) << 16);
      }
      const __m256i wp = _mm256_set1_epi32(pair);
      const __m256i lo = _mm256_unpacklo_epi8(a, b);
      const __m256i hi = _mm256_unpackhi_epi8(a, b);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wp));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wp));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wp));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wp));
    }
    // Written out: a lambda would not take the function's target.
    acc0 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(acc0), half), scale));
    acc1 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(acc1), half), scale));
    acc2 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(acc2), half), scale));
    acc3 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(acc3), half), scale));
    const __m256i q01 = _mm256_packs_epi32(acc0, acc1);
    const __m256i q23 = _mm256_packs_epi32(acc2, acc3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + i), _mm256_packus_epi16(q01, q23));
  }
  return i;
}
#endif

// One destination row of bytes from the work rows of list Index: Length
// bytes, each combined on its own (the channels do not matter here).
void VerticalRowExact8(const TAxisContributors& C, int32_t Index, const uint8_t* const* Rows, uint8_t* Out,
                       int64_t From, int64_t Length) {
  const int16_t* w = C.Weights.data() + C.Offset[static_cast<size_t>(Index)];
  const int32_t n = C.Taps[static_cast<size_t>(Index)];
  const int64_t total = C.Total[static_cast<size_t>(Index)];
  for (int64_t i = From; i < Length; ++i) {
    int64_t sum = 0;
    for (int32_t k = 0; k < n; ++k) sum += int64_t{w[k]} * Rows[k][i];
    Out[i] = static_cast<uint8_t>(resample::CombineExact(sum, total, 255));
  }
}

void VerticalRow8(const TAxisContributors& C, int32_t Index, const uint8_t* const* Rows, uint8_t* Out,
                  int64_t Length) {
  const float inv = C.Inverse[static_cast<size_t>(Index)];
  if (inv == 0 || !C.Fits32(255)) {
    VerticalRowExact8(C, Index, Rows, Out, 0, Length);
    return;
  }
  const int16_t* w = C.Weights.data() + C.Offset[static_cast<size_t>(Index)];
  const int32_t n = C.Taps[static_cast<size_t>(Index)];
  int64_t i = 0;
#if defined(BL_RESAMPLE_AVX2)
  if (HasAvx2()) i = VerticalRowAvx2(w, n, inv, Rows, Out, Length);
#endif
#if defined(__SSE2__)
  // Two rows at a time: their bytes interleaved as 16-bit pairs meet the
  // weight pair in one multiply-add per four samples.
  const __m128i zero = _mm_setzero_si128();
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 scale = _mm_set1_ps(inv);
  for (; i + 16 <= Length; i += 16) {
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    int32_t k = 0;
    for (; k < n; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[k] + i));
      __m128i b = zero;
      int32_t pair = static_cast<uint16_t>(w[k]);
      if (k + 1 < n) {
        b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[k + 1] + i));
        pair |= static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(w[k + 1])) << 16);
      }
      const __m128i wp = _mm_set1_epi32(pair);
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp));
    }
    auto quotient = [&](__m128i acc) {
      return _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(acc), half), scale));
    };
    const __m128i q01 = _mm_packs_epi32(quotient(acc0), quotient(acc1));
    const __m128i q23 = _mm_packs_epi32(quotient(acc2), quotient(acc3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + i), _mm_packus_epi16(q01, q23));
  }
#endif
  for (; i < Length; ++i) {
    int32_t sum = 0;
    for (int32_t k = 0; k < n; ++k) sum += int32_t{w[k]} * Rows[k][i];
    Out[i] = ClampToByte(static_cast<int32_t>((static_cast<float>(sum) + 0.5f) * inv));
  }
}

// ---- Banded passes
//
// Each band of destination rows makes the work rows (horizontal pass) it
// needs into a small ring of its own and writes its destination rows from
// there: no work image of the whole source height, and no worker waits for
// another. Neighbouring bands make the few rows their lists share twice,
// which costs less than a barrier. The result is the two-pass result: every
// work row is the same function of its source row.

// Work rows kept for one band. A list reads Taps consecutive positions, so
// with as many slots as the longest list, position j in slot j mod Slots,
// the rows one list reads never evict each other.
class TWorkRing {
public:
  TWorkRing(const TAxisContributors& V, int64_t RowBytes)
      : fV(V), fStride(static_cast<size_t>((RowBytes + 63) / 64 * 64)),
        fSlots(std::max(1, *std::max_element(V.Taps.begin(), V.Taps.end()))),
        fBuffer(fStride * static_cast<size_t>(fSlots)), fTag(static_cast<size_t>(fSlots), kNone) {}

  // The rows list Index reads, in list order. A position not held is made
  // by Make(source row, out), which returns false for a row it cannot read
  // (that work row is then 0).
  template <typename MakeFn>
  const uint8_t* const* Rows(int32_t Index, MakeFn&& Make) {
    const auto i = static_cast<size_t>(Index);
    const int32_t n = fV.Taps[i];
    const int32_t first = fV.First[i];
    fRows.resize(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
      const int64_t j = int64_t{first} + k;
      const auto slot = static_cast<size_t>(((j % fSlots) + fSlots) % fSlots);
      uint8_t* row = fBuffer.data() + slot * fStride;
      if (fTag[slot] != j) {
        if (!Make(fV.SourceIndex(static_cast<int32_t>(j)), row)) std::memset(row, 0, fStride);
        fTag[slot] = j;
        ++fMade;
      }
      fRows[static_cast<size_t>(k)] = row;
    }
    return fRows.data();
  }
  int64_t Made() const { return fMade; }

private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  const TAxisContributors& fV;
  size_t fStride;
  int32_t fSlots;
  std::vector<uint8_t> fBuffer;
  std::vector<int64_t> fTag;
  std::vector<const uint8_t*> fRows;
  int64_t fMade = 0;
};

// How many work rows destination rows First..First+Count-1 read at least,
// for progress.
int64_t RowsNeeded(const TAxisContributors& V, int32_t First, int32_t Count) {
  const auto a = static_cast<size_t>(First);
  const auto b = static_cast<size_t>(First + Count - 1);
  return std::max<int64_t>(1, int64_t{V.First[b]} + V.Taps[b] - V.First[a]);
}

// Threads for a pass from an SW x SH source to a DW x DH destination: as
// many as the larger side of the work asks for, one when either bitmap's
// rows cannot be shared between threads.
int32_t KernelThreads(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, int32_t SW, int32_t SH, int32_t DW, int32_t DH) {
  if (!resample::RowsSharable(Source) || !resample::RowsSharable(Dest)) return 1;
  return std::max(ImageProcThreadCount(SW, SH), ImageProcThreadCount(DW, DH));
}

// What the thread of one band works through.
class TBandCursor {
public:
  TBandCursor(resample::TBandQueue& Queue, int32_t Band) : fQueue(Queue), fBand(Band) {}
  int32_t Band() const { return fBand; }
  int32_t BandFirst() const { return fQueue.BandFirst(fBand); }
  int32_t BandCount() const { return fQueue.BandCount(fBand); }
  // The next rows, First to First + Count - 1; false when none are left.
  bool Next(int32_t& First, int32_t& Count) { return fQueue.Next(fBand, First, Count, fOwn); }
  // The rows Next gave are the band's own (they come front to back).
  bool Own() const { return fOwn; }
  // Row(y) for every row handed out, until none are left or Row returns
  // false.
  template <typename RowFn>
  void ForEachRow(RowFn&& Row) {
    int32_t first = 0;
    int32_t count = 0;
    while (Next(first, count)) {
      for (int32_t y = first; y < first + count; ++y) {
        if (!Row(y)) return;
      }
    }
  }

private:
  resample::TBandQueue& fQueue;
  int32_t fBand;
  bool fOwn = false;
};

// Rows 0..Count-1 in Threads bands of Count div Threads rows (the last
// takes the rest; see TBandQueue), each on a thread of its own when there
// are several, inline when there is one. Returns when all are done.
void RunKernelBands(int32_t Threads, int32_t Count, const std::function<void(TBandCursor&)>& Work) {
  Threads = std::clamp(Threads, 1, std::max(Count, 1));
  resample::TBandQueue queue(Threads, Count);
  // The caller takes the last band: the threads that just made the lists
  // go on with the rows (a worker that was not among them may be slow to
  // wake), and band 0, which reports progress, is a worker's.
  RunBandsOnWorkers(Threads, Threads - 1, [&](int32_t k) {
    TBandCursor cursor(queue, k);
    Work(cursor);
  });
}

// The vertical pass of a band into destination rows of RowBytes 8-bit
// samples, each finished by After. Band 0 reports for all: its share of
// work rows made and rows written, on the scale of the whole (Whole: source
// rows, then destination rows). Its own last value when it runs on a
// worker (Last when there is one thread); the final value comes from the
// caller. Rows it takes from other bands come after its own and report
// nothing.
template <typename MakeFn, typename AfterFn>
void VerticalRowsReporting(TBandCursor& Cursor, const TAxisContributors& V, TWorkRing& Ring, MakeFn& Make,
                           TBLBaseBitmap* Dest, int64_t RowBytes, int32_t Threads, int32_t& Last, double Whole,
                           vcl::TObject* Sender, const TBLProgressEvent& OnProgress, AfterFn After) {
  const bool reports = Cursor.Band() == 0 && OnProgress;
  const int32_t bandFirst = Cursor.BandFirst();
  const int32_t bandCount = Cursor.BandCount();
  const int64_t needed = bandCount > 0 ? RowsNeeded(V, bandFirst, bandCount) : 1;
  const double scale = Whole / static_cast<double>(needed + bandCount);
  int32_t own = -1;
  int32_t& reported = Threads > 1 ? own : Last;
  Cursor.ForEachRow([&](int32_t y) {
    const uint8_t* const* rows = Ring.Rows(y, Make);
    auto* out = static_cast<uint8_t*>(Dest->GetScanline(y));
    if (out == nullptr) return false;
    VerticalRow8(V, y, rows, out, RowBytes);
    After(out);
    if (reports && Cursor.Own()) {
      const int64_t done = std::min(Ring.Made(), needed) + (y - bandFirst + 1);
      FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(static_cast<double>(done) * scale)), reported,
                            OnProgress);
    }
    return true;
  });
}

// Gray8 and BW share this: a horizontal pass of one byte per sample from
// rows that FillRow writes into the padded buffer, then the vertical pass
// into destination rows written by Store, in bands of destination rows.
template <typename FillRowFn, typename StoreFn>
void ResamplePlane8(int32_t Threads, int32_t SW, int32_t SH, int32_t DW, int32_t DH, TResampleFilter Filter,
                    FillRowFn FillRow, StoreFn Store) {
  TAxisContributors h;
  TAxisContributors v;
  resample::BuildContributors(h, SW, DW, v, SH, DH, Filter, Threads);
  RunKernelBands(Threads, DH, [&](TBandCursor& Cursor) {
    TPaddedRow padded(h, 1);
    TWorkRing ring(v, DW);
    std::vector<uint8_t> out(static_cast<size_t>(DW));
    const auto make = [&](int32_t y, uint8_t* row) {
      if (!FillRow(y, padded.Base())) return false;
      padded.Mirror();
      HorizontalRow8<1>(h, padded.Base(), row);
      return true;
    };
    Cursor.ForEachRow([&](int32_t y) {
      VerticalRow8(v, y, ring.Rows(y, make), out.data(), DW);
      Store(y, out.data());
      return true;
    });
  });
}

}  // namespace

// ---- The 24-bit member

void ResampleKernel24(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TResampleFilter Filter, vcl::TObject* Sender,
                      const TBLProgressEvent& OnProgress) {
  if (!HasResampleKernel(Filter) || !resample::HasPixels(Source) || !resample::HasPixels(Dest)) return;
  if (Dest->PixelFormat() != bl24RGB) return;
  // Other formats are read as 24-bit rows, converted as each band needs them.
  auto* converted = Source->PixelFormat() != bl24RGB ? dynamic_cast<TBLBitmap*>(Source) : nullptr;
  if (Source->PixelFormat() != bl24RGB && (converted == nullptr || !TBLRowsAs24::Available(*converted))) return;
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();
  const double per1 = 100.0 / (SH + DH + 0.5);

  resample::TAccessGuard readOnly(Source, {bldRead});
  resample::TAccessGuard writeOnly(Dest, {bldWrite});
  const int32_t threads = std::min(KernelThreads(Source, Dest, SW, SH, DW, DH), DH);
  TAxisContributors h;
  TAxisContributors v;
  resample::BuildContributors(h, SW, DW, v, SH, DH, Filter, threads);
#if defined(BL_RESAMPLE_AVX2)
  const bool avx2 = HasAvx2();
  std::unique_ptr<TGroupedWeights> grouped;
  if (h.Fits32(255) && avx2) grouped = std::make_unique<TGroupedWeights>(h);
#else
  const bool avx2 = false;
#endif
#if defined(__SSE2__)
  std::unique_ptr<TPairedWeights> paired;
  if (h.Fits32(255) && !avx2) paired = std::make_unique<TPairedWeights>(h);
#endif
  int32_t last = -1;
  RunKernelBands(threads, DH, [&](TBandCursor& Cursor) {
    TPaddedRow padded(h, 3);
    TWorkRing ring(v, int64_t{DW} * 3);
    // Rows of another format are converted straight into the padded row.
    const std::unique_ptr<TBLRowsAs24> rows24 =
        converted != nullptr ? std::make_unique<TBLRowsAs24>(*converted) : nullptr;
    const auto make = [&](int32_t y, uint8_t* row) {
      const uint8_t* base = nullptr;
      if (rows24 != nullptr) {
        if (!rows24->Row(y, padded.Base())) return false;
        base = padded.Mirror();
      } else {
        const auto* src = static_cast<const uint8_t*>(Source->GetScanline(y));
        if (src == nullptr) return false;
        base = padded.Fill(src);
      }
#if defined(BL_RESAMPLE_AVX2)
      if (grouped != nullptr)
        HorizontalRowAvx2<3>(h, *grouped, base, row);
      else
#endif
#if defined(__SSE2__)
      if (paired != nullptr)
        HorizontalRow24Paired(h, *paired, base, row);
      else
#endif
        HorizontalRow8<3>(h, base, row);
      return true;
    };
    VerticalRowsReporting(Cursor, v, ring, make, Dest, int64_t{DW} * 3, threads, last, (SH + DH) * per1, Sender,
                          OnProgress, [](uint8_t*) {});
  });
  FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc((SH + DH) * per1)), last, OnProgress);
}

void ResampleKernel32Alpha(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TResampleFilter Filter, bool Weigh,
                           vcl::TObject* Sender, const TBLProgressEvent& OnProgress) {
  if (!HasResampleKernel(Filter) || !resample::HasPixels(Source) || !resample::HasPixels(Dest)) return;
  if (Source->PixelFormat() != bl32RGB || Dest->PixelFormat() != bl32RGB) return;
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();
  const double per1 = 100.0 / (SH + DH + 0.5);

  resample::TAccessGuard readOnly(Source, {bldRead});
  resample::TAccessGuard writeOnly(Dest, {bldWrite});
  const int32_t threads = std::min(KernelThreads(Source, Dest, SW, SH, DW, DH), DH);
  TAxisContributors h;
  TAxisContributors v;
  resample::BuildContributors(h, SW, DW, v, SH, DH, Filter, threads);
#if defined(BL_RESAMPLE_AVX2)
  std::unique_ptr<TGroupedWeights> grouped;
  if (h.Fits32(255) && HasAvx2()) grouped = std::make_unique<TGroupedWeights>(h);
#endif
  int32_t last = -1;
  RunKernelBands(threads, DH, [&](TBandCursor& Cursor) {
    TPaddedRow padded(h, 4);
    TWorkRing ring(v, int64_t{DW} * 4);
    const auto make = [&](int32_t y, uint8_t* row) {
      const auto* src = static_cast<const uint8_t*>(Source->GetScanline(y));
      if (src == nullptr) return false;
      // Weighted as it is copied into the padded row, while it is in the
      // cache; each band weights the rows it reads.
      const uint8_t* base = nullptr;
      if (Weigh) {
        resample::PremultiplyRow32(src, padded.Base(), SW);
        base = padded.Mirror();
      } else {
        base = padded.Fill(src);
      }
#if defined(BL_RESAMPLE_AVX2)
      if (grouped != nullptr)
        HorizontalRowAvx2<4>(h, *grouped, base, row);
      else
#endif
        HorizontalRow8<4>(h, base, row);
      return true;
    };
    // Every byte is combined on its own: the fourth bytes come out as the
    // alpha plane resampled alone would.
    VerticalRowsReporting(Cursor, v, ring, make, Dest, int64_t{DW} * 4, threads, last, (SH + DH) * per1, Sender,
                          OnProgress, [&](uint8_t* Out) {
                            if (Weigh) resample::DivideRow32(Out, DW);
                          });
  });
  FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc((SH + DH) * per1)), last, OnProgress);
}

void ResampleFilteredGray8(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter, const TRect* UpdateRect) {
  if (Source == nullptr || Dest == nullptr) return;
  if (Filter == rfBilinear || Filter == rfBicubic) {
    ResampleFiltered(Source, Dest, Source->AlphaChannelOpt(), nullptr, nullptr, TBLProgressEvent(), Filter);
    return;
  }
  if (IsWICFilter(Filter)) {
    WICResample(Source, Dest, nullptr, Filter, nullptr, TBLProgressEvent());
    return;
  }
  // The fast linear road also takes the projections (gray planes are never
  // projected) and filters without a kernel.
  if (!HasResampleKernel(Filter)) {
    FastLinearResampleGray8(Source, Dest, nullptr, UpdateRect, TBLProgressEvent());
    return;
  }
  if (!resample::HasPixels(Source) || Source->PixelFormat() != bl8g) return;
  if (!resample::HasPixels(Dest) || !resample::EnsureFormat(Dest, bl8g)) return;
  if (Source->Width() == 1 && Source->Height() == 1) {
    FillFromSinglePixel(Source, Dest);
    return;
  }
  resample::TAccessGuard readOnly(Source, {bldRead});
  resample::TAccessGuard writeOnly(Dest, {bldWrite});
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  ResamplePlane8(
      KernelThreads(Source, Dest, SW, SH, Dest->Width(), Dest->Height()), SW, SH, Dest->Width(), Dest->Height(), Filter,
      [&](int32_t y, uint8_t* base) {
        const auto* row = static_cast<const uint8_t*>(Source->GetScanline(y));
        if (row == nullptr) return false;
        std::memcpy(base, row, static_cast<size_t>(SW));
        return true;
      },
      [&](int32_t y, const uint8_t* out) {
        if (void* row = Dest->GetScanline(y)) std::memcpy(row, out, static_cast<size_t>(Dest->Width()));
      });
}

void ResampleFilteredBW(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter) {
  if (Source == nullptr || Dest == nullptr) return;
  switch (Filter) {
    case rfProjectBW:
    case rfProjectWB:
      ProjectResampleBW(Source, Dest, Filter == rfProjectWB, nullptr, TBLProgressEvent());
      return;
    default: break;
  }
  if (IsWICFilter(Filter)) {
    WICResample(Source, Dest, nullptr, Filter, nullptr, TBLProgressEvent());
    return;
  }
  // rfFastLinear, rfBilinear, rfBicubic and filters without a kernel.
  if (!HasResampleKernel(Filter)) {
    FastLinearResampleBW(Source, Dest, nullptr, TBLProgressEvent());
    return;
  }
  if (!resample::HasPixels(Source) || Source->PixelFormat() != bl1g) return;
  if (!resample::HasPixels(Dest) || !resample::EnsureFormat(Dest, bl24RGB)) return;
  if (Source->Width() == 1 && Source->Height() == 1) {
    FillFromSinglePixel(Source, Dest);
    return;
  }
  resample::TAccessGuard readOnly(Source, {bldRead});
  resample::TAccessGuard writeOnly(Dest, {bldWrite});
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  const int32_t DW = Dest->Width();
  ResamplePlane8(
      KernelThreads(Source, Dest, SW, SH, DW, Dest->Height()), SW, SH, DW, Dest->Height(), Filter,
      [&](int32_t y, uint8_t* base) {
        const auto* row = static_cast<const uint8_t*>(Source->GetScanline(y));
        if (row == nullptr) return false;
        for (int32_t x = 0; x < SW; ++x) base[x] = (row[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
        return true;
      },
      [&](int32_t y, const uint8_t* out) {
        auto* row = static_cast<uint8_t*>(Dest->GetScanline(y));
        if (row == nullptr) return;
        for (int32_t x = 0; x < DW; ++x, row += 3) row[0] = row[1] = row[2] = out[x];
      });
}

namespace {

// 16-bit samples, Channels to a pixel (bl16g and bl48RGB).
template <typename Acc, int Channels>
void ResampleWords16Lists(int32_t Threads, TBLBitmap* Source, TBLBitmap* Dest, const TAxisContributors& h,
                          const TAxisContributors& v) {
  const int32_t SW = Source->Width();
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();
  constexpr int64_t C = Channels;
  RunKernelBands(Threads, DH, [&](TBandCursor& Cursor) {
    std::vector<uint16_t> padded(static_cast<size_t>((int64_t{h.PadBefore} + SW + h.PadAfter) * C));
    uint16_t* base = padded.data() + h.PadBefore * C;
    TWorkRing ring(v, int64_t{DW} * 2 * C);
    const auto make = [&](int32_t y, uint8_t* row) {
      const auto* src = static_cast<const uint16_t*>(Source->GetScanline(y));
      if (src == nullptr) return false;
      std::memcpy(base, src, static_cast<size_t>(SW * C) * 2);
      for (int32_t j = -h.PadBefore; j < 0; ++j) std::copy_n(base + h.SourceIndex(j) * C, C, base + j * C);
      for (int32_t j = SW; j < SW + h.PadAfter; ++j) std::copy_n(base + h.SourceIndex(j) * C, C, base + j * C);
      auto* out = reinterpret_cast<uint16_t*>(row);
      for (int32_t x = 0; x < DW; ++x) {
        const uint16_t* p = base + h.First[static_cast<size_t>(x)] * C;
        const int16_t* w = h.Weights.data() + h.Offset[static_cast<size_t>(x)];
        const int32_t taps = h.Taps[static_cast<size_t>(x)];
        for (int64_t c = 0; c < C; ++c) {
          Acc sum = 0;
          for (int32_t k = 0; k < taps; ++k) sum += Acc{w[k]} * p[k * C + c];
          out[x * C + c] = static_cast<uint16_t>(resample::CombineExact(sum, h.Total[static_cast<size_t>(x)], 65535));
        }
      }
      return true;
    };
    Cursor.ForEachRow([&](int32_t y) {
      const uint8_t* const* rows = ring.Rows(y, make);
      auto* out = static_cast<uint16_t*>(Dest->GetScanline(y));
      if (out == nullptr) return false;
      const int32_t n = v.Taps[static_cast<size_t>(y)];
      const int16_t* w = v.Weights.data() + v.Offset[static_cast<size_t>(y)];
      const int32_t total = v.Total[static_cast<size_t>(y)];
      for (int64_t x = 0; x < DW * C; ++x) {
        Acc sum = 0;
        for (int32_t k = 0; k < n; ++k) sum += Acc{w[k]} * reinterpret_cast<const uint16_t*>(rows[k])[x];
        out[x] = static_cast<uint16_t>(resample::CombineExact(sum, total, 65535));
      }
      return true;
    });
  });
}

// The kernel filters over 16-bit samples, keeping the format.
template <int Channels>
void ResampleWords16(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter, TBLPixelFormat Format) {
  if (!resample::HasPixels(Source) || Source->PixelFormat() != Format) return;
  if (!resample::HasPixels(Dest) || !resample::EnsureFormat(Dest, Format)) return;
  if (Source->Width() == 1 && Source->Height() == 1) {
    FillFromSinglePixel(Source, Dest);
    return;
  }
  resample::TAccessGuard readOnly(Source, {bldRead});
  resample::TAccessGuard writeOnly(Dest, {bldWrite});
  const int32_t threads = KernelThreads(Source, Dest, Source->Width(), Source->Height(), Dest->Width(), Dest->Height());
  TAxisContributors h;
  TAxisContributors v;
  resample::BuildContributors(h, Source->Width(), Dest->Width(), v, Source->Height(), Dest->Height(), Filter, threads);
  if (h.Fits32(65535) && v.Fits32(65535))
    ResampleWords16Lists<int32_t, Channels>(threads, Source, Dest, h, v);
  else
    ResampleWords16Lists<int64_t, Channels>(threads, Source, Dest, h, v);
}

}  // namespace

void ResampleFilteredGray16(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter) {
  if (Source == nullptr || Dest == nullptr) return;
  if (Filter == rfBilinear || Filter == rfBicubic) {
    ResampleFiltered(Source, Dest, Source->AlphaChannelOpt(), nullptr, nullptr, TBLProgressEvent(), Filter);
    return;
  }
  if (IsWICFilter(Filter)) {
    WICResample(Source, Dest, nullptr, Filter, nullptr, TBLProgressEvent());
    return;
  }
  if (!HasResampleKernel(Filter)) {
    FastLinearResampleGray16(Source, Dest, nullptr, TBLProgressEvent());
    return;
  }
  ResampleWords16<1>(Source, Dest, Filter, bl16g);
}

void ResampleFiltered48RGB(TBLBitmap* Source, TBLBitmap* Dest, TResampleFilter Filter, vcl::TObject* Sender,
                           const TBLProgressEvent& OnProgress) {
  if (Source == nullptr || Dest == nullptr) return;
  if (!HasResampleKernel(Filter)) {
    FastLinearResample48RGB(Source, Dest, Sender, OnProgress);
    return;
  }
  ResampleWords16<3>(Source, Dest, Filter, bl48RGB);
}

namespace resample {

bool AllowAvx2(bool Allowed) {
#if defined(BL_RESAMPLE_AVX2)
  const bool was = gAvx2Allowed.exchange(Allowed);
  return was;
#else
  (void)Allowed;
  return false;
#endif
}

}  // namespace resample

}  // namespace bl
