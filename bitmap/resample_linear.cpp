#include "bitmap/resample_linear.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BL_AREA_AVX2 1
#endif

#include "bitmap/conversion.h"
#include "bitmap/resample_internal.h"
#include "foundation/system_info.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

using resample::HasPixels;
using resample::RoundToInt;
using resample::TAccessGuard;
using resample::UpdateBounds;

template <typename T>
T ClampTo(int64_t v, int64_t Max) {
  return static_cast<T>(v < 0 ? 0 : (v > Max ? Max : v));
}

int32_t ClampIndex(int64_t v, int32_t Count) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, Count - 1)); }

// sum / Count (truncated toward zero) without a division per sample: for
// 0 <= sum <= 2 * Max * Count, (sum * ceil(2^40 / Count)) >> 40 is exact
// while 2 * Max * Count^2 < 2^40; larger counts and negative sums divide.
class TBoxDivisor {
public:
  TBoxDivisor() = default;
  TBoxDivisor(int64_t Count, int32_t Max) : fCount(std::max<int64_t>(Count, 1)) {
    if (2 * int64_t{Max} * fCount * fCount < (int64_t{1} << 40))
      fMul = ((uint64_t{1} << 40) + static_cast<uint64_t>(fCount) - 1) / static_cast<uint64_t>(fCount);
  }
  int64_t operator()(int64_t Sum) const {
    if (fMul != 0 && Sum >= 0) return static_cast<int64_t>((static_cast<uint64_t>(Sum) * fMul) >> 40);
    return Sum / fCount;
  }

private:
  int64_t fCount = 1;
  uint64_t fMul = 0;
};

// The horizontal boxes of a shrinking row, in runs of equal width whose
// starts advance by a fixed step: destination pixels First .. First +
// Count - 1 take Width source pixels from Source, Source + Step, ...
// Widths up to 8 with steps of Width (boxes side by side) have loops of
// their own whose constant division the compiler turns into multiplies;
// the division is exact either way, as the sums are not negative.
struct TBoxRun {
  int32_t First;
  int32_t Count;
  int32_t Source;
  int32_t Step;
  int32_t Width;
};

std::vector<TBoxRun> BoxRuns(const std::vector<int32_t>& x0, const std::vector<int32_t>& x1, int32_t Left,
                             int32_t Right) {
  std::vector<TBoxRun> runs;
  for (int32_t i = Left; i <= Right;) {
    const auto at = static_cast<size_t>(i);
    TBoxRun run{i, 1, x0[at], 0, x1[at] - x0[at] + 1};
    if (i < Right) run.Step = x0[at + 1] - x0[at];
    int32_t k = i + 1;
    while (k <= Right && x1[static_cast<size_t>(k)] - x0[static_cast<size_t>(k)] + 1 == run.Width &&
           x0[static_cast<size_t>(k)] - x0[static_cast<size_t>(k) - 1] == run.Step)
      ++k;
    run.Count = k - i;
    runs.push_back(run);
    i = k;
  }
  return runs;
}

template <int Width, int Step, int Channels, typename Sample, typename Inter>
void BoxRunFixed(const Sample* v, Inter* o, int32_t Count) {
  using Sum = std::conditional_t<sizeof(Sample) == 1, uint32_t, uint64_t>;
  for (int32_t k = 0; k < Count; ++k, v += Step * Channels, o += Channels)
    for (int c = 0; c < Channels; ++c) {
      Sum s = 0;
      for (int j = 0; j < Width; ++j) s += v[j * Channels + c];
      o[c] = static_cast<Inter>(s / Width);
    }
}

template <int Channels, typename Sample, typename Inter>
void BoxRunAny(const Sample* v, Inter* o, const TBoxRun& Run, int32_t Max) {
  const TBoxDivisor div(Run.Width, Max);
  for (int32_t k = 0; k < Run.Count; ++k, v += int64_t{Run.Step} * Channels, o += Channels) {
    int64_t sum[Channels] = {};
    const Sample* px = v;
    for (int32_t x = 0; x < Run.Width; ++x, px += Channels)
      for (int c = 0; c < Channels; ++c) sum[c] += px[c];
    for (int c = 0; c < Channels; ++c) o[c] = static_cast<Inter>(div(sum[c]));
  }
}

template <int Width, int Channels, typename Sample, typename Inter>
bool BoxRunWidth(const Sample* v, Inter* o, const TBoxRun& Run) {
  if (Run.Step == Width || Run.Count == 1) {
    BoxRunFixed<Width, Width, Channels>(v, o, Run.Count);
    return true;
  }
  return false;
}

// One source row through the boxes of Runs, into o (indexed by
// destination pixel).
template <int Channels, typename Sample, typename Inter>
void BoxRow(const Sample* v, Inter* o, const std::vector<TBoxRun>& Runs, int32_t Max) {
  for (const TBoxRun& run : Runs) {
    const Sample* from = v + int64_t{run.Source} * Channels;
    Inter* to = o + int64_t{run.First} * Channels;
    bool done = false;
    switch (run.Width) {
      case 1: done = BoxRunWidth<1, Channels>(from, to, run); break;
      case 2: done = BoxRunWidth<2, Channels>(from, to, run); break;
      case 3: done = BoxRunWidth<3, Channels>(from, to, run); break;
      case 4: done = BoxRunWidth<4, Channels>(from, to, run); break;
      case 5: done = BoxRunWidth<5, Channels>(from, to, run); break;
      case 6: done = BoxRunWidth<6, Channels>(from, to, run); break;
      case 7: done = BoxRunWidth<7, Channels>(from, to, run); break;
      case 8: done = BoxRunWidth<8, Channels>(from, to, run); break;
      default: break;
    }
    if (!done) BoxRunAny<Channels>(from, to, run, Max);
  }
}

// Sums / Count (truncated toward zero) clamped into samples; small counts
// divide by a constant the compiler can vectorise.
template <int Count, typename Acc, typename Sample>
void DivideRowBy(const Acc* Sums, Sample* Out, size_t n, int32_t Max) {
  const auto most = static_cast<Acc>(Max);
  for (size_t k = 0; k < n; ++k) Out[k] = static_cast<Sample>(std::clamp<Acc>(Sums[k] / Count, 0, most));
}

template <typename Acc, typename Sample>
void DivideRow(const Acc* Sums, Sample* Out, size_t n, int32_t Count, int32_t Max) {
  switch (Count) {
    case 1: DivideRowBy<1>(Sums, Out, n, Max); return;
    case 2: DivideRowBy<2>(Sums, Out, n, Max); return;
    case 3: DivideRowBy<3>(Sums, Out, n, Max); return;
    case 4: DivideRowBy<4>(Sums, Out, n, Max); return;
    case 5: DivideRowBy<5>(Sums, Out, n, Max); return;
    case 6: DivideRowBy<6>(Sums, Out, n, Max); return;
    case 7: DivideRowBy<7>(Sums, Out, n, Max); return;
    case 8: DivideRowBy<8>(Sums, Out, n, Max); return;
    default: break;
  }
  const TBoxDivisor div(Count, Max);
  for (size_t k = 0; k < n; ++k) Out[k] = ClampTo<Sample>(div(static_cast<int64_t>(Sums[k])), Max);
}

inline bool RowBit(const uint8_t* Row, int32_t x) { return (Row[x >> 3] & (0x80 >> (x & 7))) != 0; }

// Positions on an axis of S source and D destination pixels. Pixels are
// sampled at their centres: destination pixel i's centre lies at
// (i + 0.5) * S / D - 0.5 in source pixel indices, and its box covers
// the source from i * S / D to (i + 1) * S / D.

// The source pixel an interpolation starts from and the fraction towards
// the next one. Beyond the first or last centre the edge pixel holds.
struct TLerpAt {
  int32_t Index;
  double Frac;
};

TLerpAt LerpAt(int64_t i, int32_t S, int32_t D) {
  const double u = static_cast<double>(2 * i + 1) * S / (2.0 * D) - 0.5;
  if (u <= 0) return {0, 0};
  const auto a = static_cast<int64_t>(std::floor(u));
  if (a >= S - 1) return {S - 1, 0};
  return {static_cast<int32_t>(a), u - static_cast<double>(a)};
}

// The first source pixel of box i: the first whose centre lies past
// i * S / D, so each source pixel falls in exactly one box (a centre on a
// boundary goes to the box on its left). Exact in integers; box i ends
// just before BoxStart(i + 1), which is S for i = D.
int64_t BoxStart(int64_t i, int64_t S, int64_t D) { return (2 * i * S + D) / (2 * D); }

// Box i as above, or, where it is narrower than a source pixel and holds
// no centre, the source pixel under its centre.
void BoxAt(int64_t i, int64_t S, int64_t D, int64_t& First, int64_t& Last) {
  First = BoxStart(i, S, D);
  Last = BoxStart(i + 1, S, D) - 1;
  if (Last < First) First = Last = (2 * i + 1) * S / (2 * D);
}

// The source rows one band reads: the bitmap's own, or, for a source of
// another format on the 24-bit road, its rows converted into a row of the
// band's own.
template <typename Sample>
class TSourceRows {
public:
  TSourceRows(TBLBaseBitmap* Source, TBLBitmap* Converted) : fSource(Source) {
    if (Converted != nullptr) {
      fConverted = std::make_unique<TBLRowsAs24>(*Converted);
      fRow.resize(static_cast<size_t>(Source->Width()) * 3);
    }
  }
  const Sample* Row(int32_t y) {
    if (fConverted == nullptr) return static_cast<const Sample*>(fSource->GetScanline(y));
    return fConverted->Row(y, fRow.data()) ? reinterpret_cast<const Sample*>(fRow.data()) : nullptr;
  }

private:
  TBLBaseBitmap* fSource;
  std::unique_ptr<TBLRowsAs24> fConverted;
  std::vector<uint8_t> fRow;
};

// ---- Fast linear, one template for the three sample layouts

// The 24-bit member also reads sources of other formats as 24-bit rows;
// the positions are the same for all.
enum class TFastLinearKind { Color24, Gray };

template <typename Sample, typename Inter, int Channels, TFastLinearKind Kind>
void FastLinearCore(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender, const TRect* UpdateRect,
                    const TBLProgressEvent& OnProgress, int32_t Max) {
  constexpr bool kColor = Kind == TFastLinearKind::Color24;
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();
  const double rx = static_cast<double>(DW) / SW;
  const double ry = static_cast<double>(DH) / SH;
  // A 24-bit road source of another format is read as 24-bit rows,
  // converted as each band needs them.
  TBLBitmap* converted = nullptr;
  if constexpr (kColor)
    if (Source->PixelFormat() != bl24RGB) converted = dynamic_cast<TBLBitmap*>(Source);
  const auto sourceRows = [&]() { return TSourceRows<Sample>(Source, converted); };
  if (rx == 1 && ry == 1) {
    if (converted == nullptr) {
      resample::CopyRows(Source, Dest);
      return;
    }
    TAccessGuard readOnly(Source, {bldRead});
    TAccessGuard writeOnly(Dest, {bldWrite});
    TSourceRows<Sample> rows = sourceRows();
    for (int32_t y = 0; y < SH; ++y) {
      const Sample* v = rows.Row(y);
      auto* out = static_cast<Sample*>(Dest->GetScanline(y));
      if (v == nullptr || out == nullptr) break;
      std::copy_n(v, int64_t{SW} * Channels, out);
    }
    return;
  }
  // Enlarging: the source pixel to interpolate from and the fraction.
  // Shrinking: the box of source columns x0 .. x1.
  std::vector<int32_t> x0(static_cast<size_t>(DW));
  std::vector<int32_t> x1(static_cast<size_t>(DW));
  std::vector<double> frac(static_cast<size_t>(DW));
  for (int32_t i = 0; i < DW; ++i) {
    const auto at = static_cast<size_t>(i);
    if (rx > 1) {
      const TLerpAt l = LerpAt(i, SW, DW);
      x0[at] = l.Index;
      x1[at] = l.Index;
      frac[at] = l.Frac;
    } else {
      x0[at] = static_cast<int32_t>(BoxStart(i, SW, DW));
      x1[at] = static_cast<int32_t>(BoxStart(i + 1, SW, DW) - 1);
    }
  }
  TRect r;
  if (!UpdateBounds(UpdateRect, DW, DH, r)) return;
  const double per = 100.0 / (SH + DH + 0.5);
  const std::vector<TBoxRun> xRuns = rx <= 1 ? BoxRuns(x0, x1, r.Left, r.Right) : std::vector<TBoxRun>();

  // Rows are independent in both passes, so large images share them out
  // in bands; only band 0 reports progress, scaled by the band count.
  const int32_t threads = ImageProcThreadCount(SW, SH);
  int32_t last = -1;
  auto progress = [&](int32_t Band, int64_t Base, int64_t Step, int32_t Bands) {
    if (Band != 0) return;
    FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(per * static_cast<double>(Base + Step * Bands))),
                          last, OnProgress);
  };

  // One source row through the horizontal pass. Its values lie in the
  // sample range, so 16 bits hold 8-bit samples.
  auto horizontal = [&](const Sample* v, Inter* out) {
    if (rx <= 1) {
      BoxRow<Channels>(v, out, xRuns, Max);
      return;
    }
    for (int32_t i = r.Left; i <= r.Right; ++i) {
      Inter* o = out + int64_t{i} * Channels;
      const int32_t a = x0[static_cast<size_t>(i)];
      const int32_t b = std::min(a + 1, SW - 1);
      const double t = frac[static_cast<size_t>(i)];
      for (int c = 0; c < Channels; ++c) {
        const double va = v[int64_t{a} * Channels + c];
        const double vb = v[int64_t{b} * Channels + c];
        o[c] = static_cast<Inter>(RoundToInt(va + t * (vb - va)));
      }
    }
  };
  const int64_t stride = int64_t{DW} * Channels;
  const int64_t k0 = int64_t{r.Left} * Channels;
  const int64_t k1 = (int64_t{r.Right} + 1) * Channels;
  const int32_t rows = r.Bottom - r.Top + 1;
  // Only whole rows may skip reading what a file row held before.
  const bool wholeRows = r.Left == 0 && r.Right == DW - 1;

  if (ry <= 1) {
    // Shrinking rows: each destination row averages its own box of source
    // rows, so both passes run per destination row without an
    // intermediate image. A source row that cannot be read counts as 0.
    TAccessGuard readOnly(Source, {bldRead});
    TAccessGuard access(Dest, wholeRows ? TBLDataAccess{bldWrite} : TBLDataAccess{bldRead, bldWrite});
    const int32_t bands = resample::RowsSharable(Source) && resample::RowsSharable(Dest) ? threads : 1;
    // The row sums fit 32 bits while a box has fewer rows than 2^30 / Max.
    const bool narrow = (int64_t{SH} / DH + 2) * (int64_t{Max} + 1) < (int64_t{1} << 30);
    auto band = [&](auto AccZero, int32_t First, int32_t Count, int32_t Band) {
      using Acc = decltype(AccZero);
      std::vector<Inter> line(static_cast<size_t>(stride));
      std::vector<Acc> acc(static_cast<size_t>(k1 - k0));
      TSourceRows<Sample> sources = sourceRows();
      for (int32_t y = r.Top + First; y < r.Top + First + Count; ++y) {
        const int32_t a = ClampIndex(BoxStart(y, SH, DH), SH);
        const int32_t b = ClampIndex(BoxStart(y + 1, SH, DH) - 1, SH);
        bool first = true;
        for (int32_t row = a; row <= b; ++row) {
          const Sample* v = sources.Row(row);
          if (v == nullptr) continue;
          horizontal(v, line.data());
          const Inter* p = line.data() + k0;
          Acc* s = acc.data();
          const size_t n = acc.size();
          if (first)
            for (size_t k = 0; k < n; ++k) s[k] = static_cast<Acc>(p[k]);
          else
            for (size_t k = 0; k < n; ++k) s[k] += static_cast<Acc>(p[k]);
          first = false;
        }
        if (first) std::fill(acc.begin(), acc.end(), Acc{0});
        auto* out = static_cast<Sample*>(Dest->GetScanline(y));
        if (out == nullptr) break;
        DivideRow(acc.data(), out + k0, acc.size(), b - a + 1, Max);
        progress(Band, 0, int64_t{y - r.Top - First + 1} * (SH + DH) / rows, bands);
      }
    };
    resample::RunRowBands(bands, rows, [&](int32_t First, int32_t Count, int32_t Band) {
      if (narrow)
        band(int32_t{0}, First, Count, Band);
      else
        band(int64_t{0}, First, Count, Band);
    });
    return;
  }

  // Enlarging rows: each destination row interpolates between two
  // intermediate rows (source rows through the horizontal pass), u and
  // u + 1, where u never falls as the rows go down. Each band keeps the two
  // it last made, so no intermediate image is held. An intermediate row is
  // 0 from the first source row that cannot be read on.
  TAccessGuard readOnly(Source, {bldRead});
  TAccessGuard access(Dest, wholeRows ? TBLDataAccess{bldWrite} : TBLDataAccess{bldRead, bldWrite});
  const int32_t bands = resample::RowsSharable(Source) && resample::RowsSharable(Dest) ? threads : 1;
  std::atomic<int32_t> ended{SH};
  resample::RunRowBands(bands, rows, [&](int32_t First, int32_t Count, int32_t Band) {
    std::vector<Inter> held[2] = {std::vector<Inter>(static_cast<size_t>(stride)),
                                  std::vector<Inter>(static_cast<size_t>(stride))};
    int32_t heldRow[2] = {-1, -1};
    TSourceRows<Sample> sources = sourceRows();
    const auto make = [&](int k, int32_t m) {
      Inter* row = held[k].data();
      heldRow[k] = m;
      const Sample* v = m < ended.load(std::memory_order_relaxed) ? sources.Row(m) : nullptr;
      if (v != nullptr) {
        horizontal(v, row);
        return;
      }
      int32_t seen = ended.load(std::memory_order_relaxed);
      while (m < seen && !ended.compare_exchange_weak(seen, m, std::memory_order_relaxed)) {
      }
      std::fill(row, row + stride, Inter{0});
    };
    for (int32_t y = r.Top + First; y < r.Top + First + Count; ++y) {
      auto* out = static_cast<Sample*>(Dest->GetScanline(y));
      if (out == nullptr) break;
      const TLerpAt at = LerpAt(y, SH, DH);
      const int32_t u = at.Index;
      const double d = at.Frac;
      const int32_t u1 = u + 1 < SH ? u + 1 : u;
      int ku = heldRow[0] == u ? 0 : (heldRow[1] == u ? 1 : -1);
      if (ku < 0) {
        ku = heldRow[0] == u1 ? 1 : 0;  // not the slot holding the other row
        make(ku, u);
      }
      int kv = ku;
      if (u1 != u) {
        kv = 1 - ku;
        if (heldRow[kv] != u1) make(kv, u1);
      }
      const Inter* p = held[ku].data();
      const Inter* q = held[kv].data();
      for (int64_t k = k0; k < k1; ++k) out[k] = ClampTo<Sample>(RoundToInt(p[k] + (q[k] - p[k]) * d), Max);
      progress(Band, 0, int64_t{y - r.Top - First + 1} * (SH + DH) / rows, bands);
    }
  });
}

}  // namespace

void FastLinearResample(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender, const TRect* UpdateRect,
                        const TBLProgressEvent& OnProgress) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  if (Dest->PixelFormat() != bl24RGB) return;
  if (Source->PixelFormat() != bl24RGB) {
    auto* bitmap = dynamic_cast<TBLBitmap*>(Source);
    if (bitmap == nullptr || !TBLRowsAs24::Available(*bitmap)) return;
  }
  FastLinearCore<uint8_t, int16_t, 3, TFastLinearKind::Color24>(Source, Dest, Sender, UpdateRect, OnProgress, 255);
}

void FastLinearResampleGray8(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                             const TRect* UpdateRect, const TBLProgressEvent& OnProgress) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  if (Source->PixelFormat() != bl8g || !resample::EnsureFormat(Dest, bl8g)) return;
  FastLinearCore<uint8_t, int16_t, 1, TFastLinearKind::Gray>(Source, Dest, Sender, UpdateRect, OnProgress, 255);
}

void FastLinearResampleGray16(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                              const TBLProgressEvent& OnProgress) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  if (Source->PixelFormat() != bl16g || !resample::EnsureFormat(Dest, bl16g)) return;
  FastLinearCore<uint16_t, int32_t, 1, TFastLinearKind::Gray>(Source, Dest, Sender, nullptr, OnProgress, 65535);
}

void FastLinearResample48RGB(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                             const TBLProgressEvent& OnProgress) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  if (Source->PixelFormat() != bl48RGB || !resample::EnsureFormat(Dest, bl48RGB)) return;
  // The samples are taken as they are, as the grey layouts' are.
  FastLinearCore<uint16_t, int32_t, 3, TFastLinearKind::Gray>(Source, Dest, Sender, nullptr, OnProgress, 65535);
}

// ---- 1-bit sources

void FastLinearResampleBW(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, vcl::TObject* Sender,
                          const TBLProgressEvent& OnProgress) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  if (Source->PixelFormat() != bl1g || !resample::EnsureFormat(Dest, bl24RGB)) return;
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();
  const double rx = static_cast<double>(DW) / SW;
  const double ry = static_cast<double>(DH) / SH;
  if (rx < 1 && ry < 1) {
    AverageBWToGray(Source, 0, 0, Dest, SW - 1, SH - 1);
    return;
  }
  std::vector<int32_t> x0(static_cast<size_t>(DW));
  std::vector<int32_t> frac17(static_cast<size_t>(DW));
  for (int32_t i = 0; i < DW; ++i) {
    const TLerpAt at = LerpAt(i, SW, DW);
    x0[static_cast<size_t>(i)] = at.Index;
    frac17[static_cast<size_t>(i)] = static_cast<int32_t>(vcl::Trunc(at.Frac * 131072));
  }
  const double per = 100.0 / (SH + DH + 0.5);
  int32_t last = -1;
  std::vector<uint8_t> work(static_cast<size_t>(int64_t{DW} * SH));
  {
    TAccessGuard readOnly(Source, {bldRead});
    for (int32_t m = 0; m < SH; ++m) {
      const auto* row = static_cast<const uint8_t*>(Source->GetScanline(m));
      if (row == nullptr) break;
      uint8_t* out = work.data() + int64_t{DW} * m;
      for (int32_t i = 0; i < DW; ++i) {
        const int32_t c = x0[static_cast<size_t>(i)];
        const int32_t a = RowBit(row, c) ? 255 : 0;
        const int32_t b = RowBit(row, std::min(c + 1, SW - 1)) ? 255 : 0;
        // An arithmetic shift is the floor of the signed quotient.
        out[i] = static_cast<uint8_t>(a + (((b - a) * frac17[static_cast<size_t>(i)]) >> 17));
      }
      FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(per * m)), last, OnProgress);
    }
  }
  TAccessGuard writeOnly(Dest, {bldWrite});
  for (int32_t y = 0; y < DH; ++y) {
    auto* out = static_cast<uint8_t*>(Dest->GetScanline(y));
    if (out == nullptr) break;
    const TLerpAt at = LerpAt(y, SH, DH);
    const int32_t u = at.Index;
    const auto f17 = static_cast<int32_t>(vcl::Trunc(at.Frac * 131072));
    const uint8_t* p = work.data() + int64_t{DW} * u;
    const uint8_t* q = work.data() + int64_t{DW} * std::min(u + 1, SH - 1);
    for (int32_t i = 0; i < DW; ++i, out += 3) {
      const int32_t a = p[i];
      const int32_t b = q[i];
      out[0] = out[1] = out[2] = static_cast<uint8_t>(a + (((b - a) * f17) >> 17));
    }
    FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(per * (SH + y))), last, OnProgress);
  }
}

void AverageBWToGray(TBLBaseBitmap* Source, int32_t X1, int32_t Y1, TBLBaseBitmap* Dest, int32_t X2, int32_t Y2) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  if (Source->PixelFormat() != bl1g || !resample::EnsureFormat(Dest, bl24RGB)) return;
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();
  const int64_t RW = int64_t{X2} - X1 + 1;
  const int64_t RH = int64_t{Y2} - Y1 + 1;
  if (RW <= 0 || RH <= 0) return;

  // The blocks are the boxes of the rectangle's own pixels.
  std::vector<int32_t> left(static_cast<size_t>(DW));
  std::vector<int32_t> right(static_cast<size_t>(DW));
  for (int32_t j = 0; j < DW; ++j) {
    int64_t first;
    int64_t last;
    BoxAt(j, RW, DW, first, last);
    left[static_cast<size_t>(j)] = ClampIndex(X1 + first, SW);
    right[static_cast<size_t>(j)] = ClampIndex(X1 + last, SW);
  }
  // Set bits per column over the rows of a block, then a running sum
  // across the columns for each block.
  std::vector<int32_t> columns(static_cast<size_t>(SW));
  std::vector<int64_t> prefix(static_cast<size_t>(SW) + 1);
  TAccessGuard readOnly(Source, {bldRead});
  TAccessGuard writeOnly(Dest, {bldWrite});
  for (int32_t j = 0; j < DH; ++j) {
    int64_t top;
    int64_t bottom;
    BoxAt(j, RH, DH, top, bottom);
    const int32_t r0 = ClampIndex(Y1 + top, SH);
    const int32_t r1 = ClampIndex(Y1 + bottom, SH);
    std::fill(columns.begin(), columns.end(), 0);
    for (int32_t y = r0; y <= r1; ++y) {
      const auto* row = static_cast<const uint8_t*>(Source->GetScanline(y));
      if (row == nullptr) return;
      for (int32_t x = 0; x < SW; ++x) columns[static_cast<size_t>(x)] += RowBit(row, x) ? 1 : 0;
    }
    for (int32_t x = 0; x < SW; ++x) prefix[static_cast<size_t>(x) + 1] = prefix[static_cast<size_t>(x)] + columns[static_cast<size_t>(x)];
    auto* out = static_cast<uint8_t*>(Dest->GetScanline(j));
    if (out == nullptr) return;
    const int64_t rows = r1 - r0 + 1;
    for (int32_t i = 0; i < DW; ++i, out += 3) {
      const int32_t a = left[static_cast<size_t>(i)];
      const int32_t b = std::max(a, right[static_cast<size_t>(i)]);
      const int64_t set = prefix[static_cast<size_t>(b) + 1] - prefix[static_cast<size_t>(a)];
      out[0] = out[1] = out[2] = static_cast<uint8_t>(255 * set / (rows * (b - a + 1)));
    }
  }
}

// ---- Projections

namespace {

// Marks, for each source column, whether a pixel of it is dark (or light)
// in the rows of a block; IsHit tells it for one pixel. A transparent
// pixel (alpha 0 in Alpha, bl8g at the source's size, when given) shows
// no colour and marks nothing: its hidden colour must not blacken (or
// whiten) a block the eye sees as otherwise.
template <typename IsHit>
void ProjectCore(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool WhiteWins, vcl::TObject* Sender,
                 const TBLProgressEvent& OnProgress, TBLBaseBitmap* Alpha, IsHit Hit) {
  if (!resample::EnsureFormat(Dest, bl1g)) return;
  const int32_t SW = Source->Width();
  const int32_t SH = Source->Height();
  if (Alpha != nullptr && (Alpha->PixelFormat() != bl8g || Alpha->Width() != SW || Alpha->Height() != SH))
    Alpha = nullptr;
  const int32_t DW = Dest->Width();
  const int32_t DH = Dest->Height();
  const double sx = static_cast<double>(SW) / DW;
  const double sy = static_cast<double>(SH) / DH;
  std::vector<int32_t> c(static_cast<size_t>(DW));
  for (int32_t i = 0; i < DW; ++i) c[static_cast<size_t>(i)] = ClampIndex(vcl::Trunc(sx * i), SW);

  TAccessGuard readOnly(Source, {bldRead});
  TAccessGuard alphaReadOnly(Alpha, {bldRead});
  TAccessGuard writeOnly(Dest, {bldWrite});
  std::vector<int32_t> hits(static_cast<size_t>(SW) + 1);
  const int64_t rowLen = Dest->RowLen();
  int32_t last = -1;
  for (int32_t j = 0; j < DH; ++j) {
    int32_t r0 = 0;
    int32_t r1 = 0;
    if (j > 0) {
      r0 = ClampIndex(vcl::Trunc(sy * (j - 1)), SH);
      r1 = ClampIndex(vcl::Trunc(sy * j), SH);
    }
    std::vector<uint8_t> marked(static_cast<size_t>(SW), 0);
    for (int32_t y = r0; y <= r1; ++y) {
      const auto* row = static_cast<const uint8_t*>(Source->GetScanline(y));
      if (row == nullptr) return;
      const auto* alpha = Alpha != nullptr ? static_cast<const uint8_t*>(Alpha->GetScanline(y)) : nullptr;
      if (Alpha != nullptr && alpha == nullptr) return;
      for (int32_t x = 0; x < SW; ++x)
        if ((alpha == nullptr || alpha[x] != 0) && Hit(row, x)) marked[static_cast<size_t>(x)] = 1;
    }
    // hits[x] = marked columns before x.
    for (int32_t x = 0; x < SW; ++x) hits[static_cast<size_t>(x) + 1] = hits[static_cast<size_t>(x)] + marked[static_cast<size_t>(x)];
    auto* out = static_cast<uint8_t*>(Dest->GetScanline(j));
    if (out == nullptr) return;
    std::memset(out, WhiteWins ? 0x00 : 0xFF, static_cast<size_t>(rowLen));
    for (int32_t k = 0; k < DW; ++k) {
      const int32_t a = k == 0 ? 0 : c[static_cast<size_t>(k) - 1];
      const int32_t b = std::max(a, c[static_cast<size_t>(k)]);
      if (hits[static_cast<size_t>(b) + 1] - hits[static_cast<size_t>(a)] == 0) continue;
      const auto bit = static_cast<uint8_t>(0x80 >> (k & 7));
      if (WhiteWins)
        out[k >> 3] |= bit;
      else
        out[k >> 3] &= static_cast<uint8_t>(~bit);
    }
    FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(j * 100 / (DH + 0.5))), last, OnProgress);
  }
}

}  // namespace

void ProjectResample(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool WhiteWins, vcl::TObject* Sender,
                     const TBLProgressEvent& OnProgress, TBLBaseBitmap* Alpha) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest || Source->PixelFormat() != bl24RGB) return;
  if (WhiteWins)
    ProjectCore(Source, Dest, true, Sender, OnProgress, Alpha, [](const uint8_t* Row, int32_t x) {
      const uint8_t* p = Row + int64_t{x} * 3;
      return p[0] > 128 && p[1] > 128 && p[2] > 128;
    });
  else
    ProjectCore(Source, Dest, false, Sender, OnProgress, Alpha, [](const uint8_t* Row, int32_t x) {
      const uint8_t* p = Row + int64_t{x} * 3;
      return p[0] < 128 && p[1] < 128 && p[2] < 128;
    });
}

void ProjectResampleBW(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool WhiteWins, vcl::TObject* Sender,
                       const TBLProgressEvent& OnProgress, TBLBaseBitmap* Alpha) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest || Source->PixelFormat() != bl1g) return;
  if (WhiteWins)
    ProjectCore(Source, Dest, true, Sender, OnProgress, Alpha,
                [](const uint8_t* Row, int32_t x) { return RowBit(Row, x); });
  else
    ProjectCore(Source, Dest, false, Sender, OnProgress, Alpha,
                [](const uint8_t* Row, int32_t x) { return !RowBit(Row, x); });
}

// ---- Area-interpolating resamplers

namespace {

// Keys' cubic convolution weights (a = -1) for the four samples around t.
inline void CubicWeights(double t, double w[4]) {
  auto weight = [](double d) {
    if (d < 1) return d * d * d - 2 * d * d + 1;
    if (d < 2) return -d * d * d + 5 * d * d - 8 * d + 4;
    return 0.0;
  };
  w[0] = weight(t + 1);
  w[1] = weight(t);
  w[2] = weight(1 - t);
  w[3] = weight(2 - t);
}

inline double CubicValue(double P0, double P1, double P2, double P3, const double w[4], double Max) {
  double v = P0 * w[0] + P1 * w[1] + P2 * w[2] + P3 * w[3];
  v = v < 0 ? 0 : v;
  return v > Max ? Max : v;
}

// One axis cut where destination pixel boundaries and the source's steps
// fall. An axis without interpolation steps at the source pixel
// boundaries: a segment lies in one source pixel. An interpolating axis
// steps at the source pixel centres, between which the interpolation runs
// along one piece: a segment lies between the centres of Src and Src + 1
// (Src = -1 before the first centre, S - 1 after the last; the pixels
// beyond the edges repeat the edge pixels) and is sampled at its middle.
struct TSegments {
  std::vector<int32_t> Src;    // the source pixel the segment lies in or starts from
  std::vector<double> Len;     // end minus start; may be 0 (or a hair below)
  std::vector<double> Frac;    // where the sample lies from Src on
  std::vector<uint8_t> Closes; // ends on a destination boundary
  std::vector<int32_t> Dst;    // the destination pixel it belongs to
  int32_t First = 0;           // Src of the first segment

  void Build(int32_t S, int32_t D, double r, bool Interpolate) {
    // Positions in source pixels from the first step on: pixel boundaries,
    // or for an interpolating axis centres (boundaries shifted by half a
    // pixel, the first destination pixel starting half a pixel before
    // centre 0).
    const double shift = Interpolate ? 0.5 : 0;
    First = Interpolate ? -1 : 0;
    double pos = -shift;
    int32_t src = First;
    int32_t dst = 0;
    while (dst < D) {
      const double nextDst = (dst + 1) * r - shift;
      const double nextSrc = src + 1;
      const bool closes = nextDst <= nextSrc + 0.0001;
      const double end = closes ? nextDst : nextSrc;
      Src.push_back(std::min(src, S - 1));
      Len.push_back(end - pos);
      if (Interpolate)
        Frac.push_back((pos + end) / 2 - src);
      else
        Frac.push_back(closes ? end - src : 1.0);
      Closes.push_back(closes ? 1 : 0);
      Dst.push_back(dst);
      if (closes)
        ++dst;
      else
        ++src;
      pos = end;
    }
  }
};

#if defined(BL_AREA_AVX2)
bool AreaHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

// The x pass of a dyadic enlargement of 8-bit samples, Channels (3 or 4) to
// a pixel, one destination pixel a step: the 16 bytes from its first source
// pixel hold the four it reads; the low half of the register takes their
// first two channels as words, the high half the others, so that the four
// weights meet every channel in one multiply-add. Pixels whose four source
// pixels are not consecutive (the edges), or whose load would pass the
// row's end, are left to the caller (Vector[d] 0). Out holds Channels sums
// a pixel (they fit 16 bits) and room for one more after the last.
__attribute__((target("avx2"))) void DyadicRowAvx2(const uint8_t* V, int16_t* Out, int32_t DW, int Channels,
                                                   const int16_t* Weights, const int32_t* First, const uint8_t* Vector,
                                                   bool Round, int Bits) {
  const __m256i shuffle3 = _mm256_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 1, -1, 4, -1, 7, -1, 10, -1,  //
                                            2, -1, 5, -1, 8, -1, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i shuffle4 = _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1,  //
                                            2, -1, 6, -1, 10, -1, 14, -1, 3, -1, 7, -1, 11, -1, 15, -1);
  const __m256i shuffle = Channels == 3 ? shuffle3 : shuffle4;
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi32(255 << Bits);
  const __m128i bias = _mm_set1_epi32((1 << (Bits - 1)) - 1);
  const __m128i one = _mm_set1_epi32(1);
  const __m128i bits = _mm_cvtsi32_si128(Bits);
  for (int32_t d = 0; d < DW; ++d) {
    if (Vector[d] == 0) continue;
    const __m256i px = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(V + int64_t{First[d]} * Channels)));
    int64_t w;
    std::memcpy(&w, Weights + int64_t{d} * 4, 8);
    const __m256i acc = _mm256_madd_epi16(_mm256_shuffle_epi8(px, shuffle), _mm256_set1_epi64x(w));
    __m128i sum = _mm_hadd_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    if (Round) {
      // Clamped, then halved to even: adding 2^(Bits-1) - 1 and the
      // quotient's own last bit before the shift rounds a half up only
      // from an odd quotient.
      sum = _mm_min_epi32(_mm_max_epi32(sum, zero), top);
      const __m128i odd = _mm_and_si128(_mm_sra_epi32(sum, bits), one);
      sum = _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(sum, bias), odd), bits);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + int64_t{d} * Channels), _mm_packs_epi32(sum, sum));
  }
}

// The y pass of a dyadic enlargement of 8-bit samples: Length samples
// from the x-interpolated rows R (bicubic: four rows, weights W[0..3],
// clamped and halved to even Bits times; bilinear: rows 1 and 2, weights
// W[1] and W[2], halved to even 6 times), 16 a step, two rows meeting a
// weight pair in one multiply-add. Returns the samples done.
__attribute__((target("avx2"))) size_t DyadicColumnsAvx2(const int16_t* const* R, uint8_t* Out, size_t Length,
                                                         const int32_t* W, bool Bicubic, int Bits) {
  auto pair = [](int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
  };
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(255 << Bits);
  const __m256i bias = _mm256_set1_epi32((1 << (Bits - 1)) - 1);
  const __m256i one = _mm256_set1_epi32(1);
  const __m128i bits = _mm_cvtsi32_si128(Bits);
  const int16_t* a = Bicubic ? R[0] : R[1];
  const int16_t* b = Bicubic ? R[1] : R[2];
  const __m256i wab = _mm256_set1_epi32(Bicubic ? pair(W[0], W[1]) : pair(W[1], W[2]));
  const __m256i wcd = _mm256_set1_epi32(Bicubic ? pair(W[2], W[3]) : 0);
  size_t i = 0;
  for (; i + 16 <= Length; i += 16) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), wab);
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), wab);
    if (Bicubic) {
      const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(R[2] + i));
      const __m256i vd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(R[3] + i));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(vc, vd), wcd));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(vc, vd), wcd));
      lo = _mm256_min_epi32(_mm256_max_epi32(lo, zero), top);
      hi = _mm256_min_epi32(_mm256_max_epi32(hi, zero), top);
    }
    lo = _mm256_sra_epi32(
        _mm256_add_epi32(_mm256_add_epi32(lo, bias), _mm256_and_si256(_mm256_sra_epi32(lo, bits), one)), bits);
    hi = _mm256_sra_epi32(
        _mm256_add_epi32(_mm256_add_epi32(hi, bias), _mm256_and_si256(_mm256_sra_epi32(hi, bits), one)), bits);
    // The packs undo the unpacks within each half; the bytes of the two
    // halves are then brought together.
    const __m256i words = _mm256_packs_epi32(lo, hi);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + i), _mm256_castsi256_si128(bytes));
  }
  return i;
}

// Columns of a whole-ratio shrink of bl32RGB pixels weighted by their
// fourth bytes: Out[i] is the sum over the rows of sample i of each row,
// its colour multiplied by its alpha (c * a / 255, rounded, as
// PremultiplyRow32) and its alpha as it is; four pixels a step, the
// weighted rows never stored. Returns the bytes done (the rest is left).
__attribute__((target("avx2"))) size_t WeighedColumnsAvx2(uint16_t* Out, size_t Length, const uint8_t* const* Rows,
                                                          size_t Count) {
  const __m256i round = _mm256_set1_epi16(127), one = _mm256_set1_epi16(1);
  size_t i = 0;
  for (; i + 16 <= Length; i += 16) {
    __m256i acc = _mm256_setzero_si256();
    for (size_t t = 0; t < Count; ++t) {
      const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[t] + i)));
      const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(w, 0xFF), 0xFF);
      const __m256i y = _mm256_add_epi16(_mm256_mullo_epi16(w, a), round);
      const __m256i q = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(y, one), _mm256_srli_epi16(y, 8)), 8);
      // Every fourth word is an alpha, which stays as it is.
      acc = _mm256_add_epi16(acc, _mm256_blend_epi16(q, w, 0x88));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + i), acc);
  }
  return i;
}
#endif

#if defined(BL_AREA_AVX2)
// Every destination pixel of four bytes the sum of N adjacent columns of
// 16-bit sums (which stay below 65536), halved to even Shift times: one
// pixel a step, its four channels in one register.
__attribute__((target("avx2"))) void AcrossUniform4Avx2(const uint16_t* Cols, uint8_t* Out, int32_t DW, int N,
                                                        int Shift) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>((1 << (Shift - 1)) - 1));
  const __m128i bits = _mm_cvtsi32_si128(Shift);
  for (int32_t d = 0; d < DW; ++d, Cols += N * 4) {
    __m128i sum = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Cols));
    for (int t = 1; t < N; ++t)
      sum = _mm_add_epi16(sum, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Cols + t * 4)));
    const __m128i odd = _mm_and_si128(_mm_srl_epi16(sum, bits), one);
    // The bias and the odd bit added to a sum below 65536 may pass 16
    // bits: the halving is done on the sum and its remainder apart.
    const __m128i q = _mm_srl_epi16(sum, bits);
    const __m128i r = _mm_sub_epi16(sum, _mm_sll_epi16(q, bits));
    const __m128i up = _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(r, bias), odd), bits);
    const __m128i v = _mm_packus_epi16(_mm_add_epi16(q, up), _mm_setzero_si128());
    const int32_t bytes = _mm_cvtsi128_si32(v);
    std::memcpy(Out + int64_t{d} * 4, &bytes, 4);
  }
}
#endif

enum class TAreaMode { None, XOnly, YOnly, Both };

// C channels of Sample per pixel.
template <typename Sample, int C>
class TAreaResampler {
public:
  TAreaResampler(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* Alpha, double Max, bool Bicubic,
                 bool Weigh = false)
      : fSource(Source), fDest(Dest), fAlpha(Alpha), fMax(Max), fBicubic(Bicubic), fWeigh(Weigh && kFourBytes) {}

  void Run(vcl::TObject* Sender, const TBLProgressEvent& OnProgress) {
    SW = fSource->Width();
    SH = fSource->Height();
    DW = fDest->Width();
    DH = fDest->Height();
    const double rx = static_cast<double>(SW) / DW;
    const double ry = static_cast<double>(SH) / DH;
    const bool ix = rx < 1;
    const bool iy = ry < 1;
    fMode = ix && iy ? TAreaMode::Both : (ix ? TAreaMode::XOnly : (iy ? TAreaMode::YOnly : TAreaMode::None));
    // Colours follow opacity only in this case.
    if (fAlpha != nullptr && !(C == 3 && !fBicubic && fMode == TAreaMode::Both && fAlpha->Width() == SW &&
                               fAlpha->Height() == SH && fAlpha->PixelFormat() == bl8g))
      fAlpha = nullptr;

    TSegments xs;
    xs.Build(SW, DW, rx, ix);
    // Segments of length 0 add nothing to a sum; the rest are what the
    // inner loops walk.
    for (size_t k = 0; k < xs.Len.size(); ++k) {
      if (xs.Len[k] == 0) continue;
      fSegSrc.push_back(xs.Src[k]);
      fSegLen.push_back(xs.Len[k]);
      fSegFrac.push_back(xs.Frac[k]);
      fSegDst.push_back(xs.Dst[k]);
    }
    fSegCount = fSegSrc.size();
    // A pixel's segments lie in consecutive source pixels (a segment that
    // does not close moves one pixel on); the clamp at the right edge is
    // the exception the plain walk keeps.
    for (size_t k = 1; k < fSegCount; ++k)
      if (fSegDst[k] == fSegDst[k - 1] && fSegSrc[k] != fSegSrc[k - 1] + 1) fRunsConsecutive = false;
    // Segments come in destination order: each pixel's run of them.
    fDstBegin.assign(static_cast<size_t>(DW) + 1, 0);
    for (size_t k = 0; k < fSegCount; ++k) fDstBegin[static_cast<size_t>(fSegDst[k]) + 1] = static_cast<int32_t>(k + 1);
    for (size_t d = 1; d <= static_cast<size_t>(DW); ++d) fDstBegin[d] = std::max(fDstBegin[d], fDstBegin[d - 1]);
    if (fBicubic) {
      // The x weights depend on the segment alone.
      fSegCubic.resize(fSegCount * 4);
      for (size_t k = 0; k < fSegCount; ++k) CubicWeights(fSegFrac[k], &fSegCubic[k * 4]);
    }
    fYs.Build(SH, DH, ry, iy);
    // Where each destination row starts: its first y segment and the
    // source row the walk stands on then. A band starts there with the
    // rows around it loaded afresh, which gives what the walk from the
    // top would have held.
    fRowSeg.assign(static_cast<size_t>(DH) + 1, static_cast<int32_t>(fYs.Len.size()));
    fRowSource.assign(static_cast<size_t>(DH) + 1, 0);
    {
      int32_t j = fYs.First;
      int32_t d = 0;
      bool opens = true;
      for (size_t s = 0; s < fYs.Len.size() && d < DH; ++s) {
        if (opens) {
          fRowSeg[static_cast<size_t>(d)] = static_cast<int32_t>(s);
          fRowSource[static_cast<size_t>(d)] = j;
        }
        opens = fYs.Closes[s] != 0;
        if (opens)
          ++d;
        else
          ++j;
      }
    }
    fInv = 1 / (rx * ry);
    PlanExact();
    PlanDyadic();

    TAccessGuard readOnly(fSource, {bldRead});
    TAccessGuard alphaReadOnly(fAlpha, {bldRead});
    TAccessGuard writeOnly(fDest, {bldWrite});
    const bool sharable = resample::RowsSharable(fSource) && resample::RowsSharable(fDest) &&
                          (fAlpha == nullptr || resample::RowsSharable(fAlpha));
    const int32_t bands = sharable ? ImageProcThreadCount(SW, SH) : 1;
    fDirectRows = resample::RowsSharable(fSource);
    int32_t last = -1;
    if (fExact && fDirectRows && bands > 1) {
      // The column road starts afresh at any row, so its rows go out in
      // small chunks to whichever thread is free: on a busy machine a
      // thread that falls behind does not hold the others up. Band 0
      // reports the rows done by all.
      const int32_t chunk = std::max(1, DH / (bands * 8));
      std::atomic<int32_t> next{0};
      std::atomic<int32_t> done{0};
      resample::RunRowBands(bands, bands, [&](int32_t, int32_t, int32_t Band) {
        for (;;) {
          const int32_t first = next.fetch_add(chunk);
          if (first >= DH) break;
          const int32_t count = std::min(chunk, DH - first);
          RunBand(first, count, [](int32_t) {});
          const int32_t all = done.fetch_add(count) + count;
          if (Band == 0)
            FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(static_cast<double>(all) / DH * 100)), last,
                                  OnProgress);
        }
      });
      FireProgressIfChanged(Sender, 100, last, OnProgress);
      return;
    }
    resample::RunRowBands(bands, DH, [&](int32_t First, int32_t Count, int32_t Band) {
      // Only band 0 reports, scaled by the band count.
      auto progress = [&](int32_t Done) {
        if (Band != 0) return;
        const double part = std::min(static_cast<double>(Done) * std::max(bands, 1), static_cast<double>(DH));
        FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(part / DH * 100)), last, OnProgress);
      };
      RunBand(First, Count, progress);
    });
  }

private:
  // What one band works with: the four source rows around the walk and
  // what depends on them, and the sums of the row being made.
  struct TBand {
    int fBase = 0;
    // Where slot t's row is read: its copy in fRows, or the source row
    // itself where the source's rows stay put.
    const Sample* fRowAt[4] = {};
    std::vector<Sample> fRows[4];
    std::vector<uint8_t> fAlphaRows[4];
    std::vector<double> fCache[4];
    std::vector<double> fSamples;
    // Slot t holds source row j - 1 + t (clamped into the image).
    size_t Slot(int t) const { return static_cast<size_t>((fBase + t) & 3); }
  };

  // Lengths in whole units of 2^-Shift for the smallest Shift up to 8
  // that has them all so; false when there is none. Zero lengths count 0.
  static bool ToUnits(const std::vector<double>& Lens, int& Shift, std::vector<int32_t>& Units) {
    for (Shift = 0; Shift <= 8; ++Shift) {
      const double scale = std::ldexp(1.0, Shift);
      Units.assign(Lens.size(), 0);
      bool whole = true;
      for (size_t k = 0; k < Lens.size() && whole; ++k) {
        const double u = Lens[k] * scale;
        whole = u >= 0 && u <= 65536 && u == std::floor(u);
        if (whole) Units[k] = static_cast<int32_t>(u);
      }
      if (whole) return true;
    }
    return false;
  }

  // A shrink on both axes whose segment lengths are multiples of a power
  // of two (whole ratios, halves, quarters...) makes every product and
  // partial sum of the double walk exact while the sums stay far below
  // 2^53. The same values then come from integer sums in any order: the
  // columns of a destination row first, then across, both in 32 bits.
  void PlanExact() {
    fExact = false;
    if (fMode != TAreaMode::None || !fRunsConsecutive) return;
    int xShift = 0;
    int yShift = 0;
    if (!ToUnits(fSegLen, xShift, fXUnits) || !ToUnits(fYs.Len, yShift, fYUnits)) return;
    int64_t xMost = 0;
    for (size_t d = 0; d + 1 < fDstBegin.size(); ++d) {
      int64_t units = 0;
      for (int32_t k = fDstBegin[d]; k < fDstBegin[d + 1]; ++k) units += fXUnits[static_cast<size_t>(k)];
      xMost = std::max(xMost, units);
    }
    int64_t yMost = 0;
    int64_t units = 0;
    for (size_t s = 0; s < fYs.Len.size(); ++s) {
      units += fYUnits[s];
      if (fYs.Closes[s]) {
        yMost = std::max(yMost, units);
        units = 0;
      }
    }
    const auto max = static_cast<int64_t>(fMax);
    if (xMost == 0 || yMost == 0 || max * yMost >= (int64_t{1} << 31) / xMost) return;
    fExactScale = std::ldexp(1.0, -(xShift + yShift));
    fExact = true;
    PlanColumns(xMost, yMost);
  }

  // The rows of an exact shrink with rows read in place go the column
  // road: a destination row's source rows are summed into columns in one
  // pass, 16 bits wide where they fit, then across. Where every pixel is
  // the plain sum of N adjacent columns, N has a loop of its own, and
  // where the sums are few their results come from a table of the same
  // expression.
  void PlanColumns(int64_t xMost, int64_t yMost) {
    const auto max = static_cast<int64_t>(fMax);
    fNarrowColumns = max * yMost < 65536;
    const int64_t sums = max * xMost * yMost + 1;
    fExactTable.clear();
    if (sums <= 65536) {
      fExactTable.resize(static_cast<size_t>(sums));
      for (int64_t s = 0; s < sums; ++s) fExactTable[static_cast<size_t>(s)] = ExactValue(static_cast<int32_t>(s));
      // Where the table is a sum halved to even Shift times (ratios of
      // powers of two), the vector lanes work it out themselves.
      fExactShift = -1;
      for (int k = 1; k <= 12 && fExactShift < 0; ++k) {
        bool same = true;
        for (int64_t t = 0; t < sums && same; ++t) {
          const int64_t q = t >> k, r = t & ((int64_t{1} << k) - 1), half = int64_t{1} << (k - 1);
          const int64_t v = q + ((r > half || (r == half && (q & 1) != 0)) ? 1 : 0);
          same = v == static_cast<int64_t>(fExactTable[static_cast<size_t>(t)]);
        }
        if (same) fExactShift = k;
      }
    }
    fUniformWidth = 0;
    const size_t pixels = fDstBegin.size() - 1;
    const int32_t n = fDstBegin[1] - fDstBegin[0];
    bool uniform = n >= 1 && n <= 8;
    for (size_t d = 0; d < pixels && uniform; ++d) {
      const int32_t k0 = fDstBegin[d];
      uniform = fDstBegin[d + 1] - k0 == n && fSegSrc[static_cast<size_t>(k0)] == static_cast<int32_t>(d) * n;
      for (int32_t k = k0; k < fDstBegin[d + 1] && uniform; ++k) uniform = fXUnits[static_cast<size_t>(k)] == 1;
    }
    if (uniform) fUniformWidth = n;
  }

  // A sum of the integer walk as the double walk rounds and clamps it.
  Sample ExactValue(int32_t Sum) const {
    double v = resample::RoundEven(static_cast<double>(Sum) * fExactScale * fInv);
    v = v < 0 ? 0 : v;
    v = v > fMax ? fMax : v;
    return static_cast<Sample>(v);
  }

  // Col[i] = the sum of Weight[t] * Rows[t][i] over the rows.
  template <typename Col>
  static void SumRows(Col* Out, size_t Width, const std::vector<const Sample*>& Rows,
                      const std::vector<int32_t>& Weights) {
    const size_t n = Rows.size();
    if (n == 0) {
      std::fill(Out, Out + Width, Col{0});
      return;
    }
    bool ones = true;
    for (int32_t w : Weights) ones = ones && w == 1;
    if (!ones) {
      const Sample* r = Rows[0];
      Col w = static_cast<Col>(Weights[0]);
      for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(w * r[i]);
      for (size_t t = 1; t < n; ++t) {
        r = Rows[t];
        w = static_cast<Col>(Weights[t]);
        for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(Out[i] + w * r[i]);
      }
      return;
    }
    // Up to four rows a pass.
    size_t t = 0;
    for (bool first = true; t < n; first = false) {
      const size_t take = std::min<size_t>(n - t, 4);
      const Sample* a = Rows[t];
      const Sample* b = Rows[t + (take > 1 ? 1 : 0)];
      const Sample* c = Rows[t + (take > 2 ? 2 : 0)];
      const Sample* d = Rows[t + (take > 3 ? 3 : 0)];
      switch (take * 2 + (first ? 1 : 0)) {
        case 9: for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(a[i] + b[i] + c[i] + d[i]); break;
        case 8: for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(Out[i] + a[i] + b[i] + c[i] + d[i]); break;
        case 7: for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(a[i] + b[i] + c[i]); break;
        case 6: for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(Out[i] + a[i] + b[i] + c[i]); break;
        case 5: for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(a[i] + b[i]); break;
        case 4: for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(Out[i] + a[i] + b[i]); break;
        case 3: for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(a[i]); break;
        default: for (size_t i = 0; i < Width; ++i) Out[i] = static_cast<Col>(Out[i] + a[i]); break;
      }
      t += take;
    }
  }

  // Every pixel the sum of N adjacent columns.
  template <int N, typename Col>
  void AcrossUniform(const Col* Cols, Sample* Out) const {
#if defined(BL_AREA_AVX2)
    if constexpr (kFourBytes && std::is_same_v<Col, uint16_t>) {
      if (fExactShift > 0 && AreaHasAvx2()) {
        AcrossUniform4Avx2(Cols, Out, DW, N, fExactShift);
        return;
      }
    }
#endif
    const Sample* table = fExactTable.empty() ? nullptr : fExactTable.data();
    for (int32_t d = 0; d < DW; ++d, Cols += N * C, Out += C)
      for (int ch = 0; ch < C; ++ch) {
        int32_t s = 0;
        for (int t = 0; t < N; ++t) s += Cols[t * C + ch];
        Out[ch] = table != nullptr ? table[s] : ExactValue(s);
      }
  }

  // Destination pixel d's weighted sum of the column sums, per channel.
  template <typename Col>
  void SumAcross(const Col* Cols, size_t d, int32_t (&Sum)[C]) const {
    const int32_t k0 = fDstBegin[d];
    const int32_t k1 = fDstBegin[d + 1];
    if (k0 >= k1) return;
    const Col* p = Cols + static_cast<size_t>(fSegSrc[static_cast<size_t>(k0)]) * C;
    for (int32_t k = k0; k < k1; ++k, p += C) {
      const int32_t w = fXUnits[static_cast<size_t>(k)];
      for (int ch = 0; ch < C; ++ch) Sum[ch] += w * p[ch];
    }
  }

  template <typename Col>
  void Across(const Col* Cols, Sample* Out) const {
    switch (fUniformWidth) {
      case 1: AcrossUniform<1>(Cols, Out); return;
      case 2: AcrossUniform<2>(Cols, Out); return;
      case 3: AcrossUniform<3>(Cols, Out); return;
      case 4: AcrossUniform<4>(Cols, Out); return;
      case 5: AcrossUniform<5>(Cols, Out); return;
      case 6: AcrossUniform<6>(Cols, Out); return;
      case 7: AcrossUniform<7>(Cols, Out); return;
      case 8: AcrossUniform<8>(Cols, Out); return;
      default: break;
    }
    const Sample* table = fExactTable.empty() ? nullptr : fExactTable.data();
    const size_t pixels = fDstBegin.size() - 1;
    for (size_t d = 0; d < pixels; ++d) {
      int32_t sum[C] = {};
      SumAcross(Cols, d, sum);
      for (int ch = 0; ch < C; ++ch) Out[d * C + ch] = table != nullptr ? table[sum[ch]] : ExactValue(sum[ch]);
    }
  }

  // The column road for rows First .. First + Count - 1; a source row that
  // cannot be read hands the rest to the walk.
  template <typename Col, typename Progress>
  void RunBandColumns(int32_t First, int32_t Count, Progress&& ReportProgress) {
    const size_t width = static_cast<size_t>(SW) * C;
    std::vector<Col> columns(width);
    std::vector<const Sample*> rows;
    std::vector<int32_t> weights;
    // Weighted copies of the rows of one destination row.
    std::vector<std::vector<Sample>> weighted;
    const size_t segments = fYs.Len.size();
    for (int32_t d = First; d < First + Count; ++d) {
      size_t s = static_cast<size_t>(fRowSeg[static_cast<size_t>(d)]);
      int32_t j = fRowSource[static_cast<size_t>(d)];
      rows.clear();
      weights.clear();
      bool closed = false;
      bool unread = false;
      for (; s < segments; ++s, ++j) {
        if (const int32_t w = fYUnits[s]; w != 0) {
          const auto* row = static_cast<const Sample*>(fSource->GetScanline(ClampIndex(j, SH)));
          if (row == nullptr) {
            unread = true;
            break;
          }
          rows.push_back(row);
          weights.push_back(w);
        }
        if (fYs.Closes[s]) {
          closed = true;
          break;
        }
      }
      if (unread) {
        RunBandExact(d, First + Count - d, [&](int32_t Done) { ReportProgress(d - First + Done); });
        return;
      }
      if (!closed) return;
      if (!fWeigh || !WeighedColumns(columns.data(), width, rows, weights)) {
        if (fWeigh) {
          // Weighted copies of the rows, summed as any rows are.
          while (weighted.size() < rows.size()) weighted.emplace_back(width);
          for (size_t k = 0; k < rows.size(); ++k) {
            WeighRow(rows[k], weighted[k].data());
            rows[k] = weighted[k].data();
          }
        }
        SumRows(columns.data(), width, rows, weights);
      }
      if (auto* out = static_cast<Sample*>(fDest->GetScanline(d))) {
        Across(columns.data(), out);
        Unweigh(out);
      }
      ReportProgress(d - First + 1);
    }
  }

  // The bands of an exact shrink: as RunBand, in integers.
  template <typename Progress>
  void RunBandExact(int32_t First, int32_t Count, Progress&& ReportProgress) {
    const auto band = std::make_unique<TBand>();
    TBand& b = *band;
    const size_t width = static_cast<size_t>(SW) * C;
    std::vector<int32_t> columns(width, 0);
    std::vector<Sample> line(static_cast<size_t>(DW) * C);
    int32_t j = fRowSource[static_cast<size_t>(First)];
    for (int t = 0; t < 4; ++t) Load(b, t, j - 1 + t);
    int32_t done = First;
    const int32_t end = First + Count;
    for (size_t s = static_cast<size_t>(fRowSeg[static_cast<size_t>(First)]); s < fYs.Len.size() && done < end; ++s) {
      const int32_t ylen = fYUnits[s];
      const Sample* row = b.fRowAt[b.Slot(1)];
      int32_t* col = columns.data();
      if (ylen == 1) {
        for (size_t i = 0; i < width; ++i) col[i] += row[i];
      } else if (ylen != 0) {
        for (size_t i = 0; i < width; ++i) col[i] += ylen * row[i];
      }
      if (!fYs.Closes[s]) {
        ++j;
        b.fBase = (b.fBase + 1) & 3;
        Load(b, 3, j + 2);
        continue;
      }
      const size_t pixels = fDstBegin.size() - 1;
      for (size_t d = 0; d < pixels; ++d) {
        int32_t sum[C] = {};
        SumAcross(col, d, sum);
        for (int ch = 0; ch < C; ++ch) {
          // The integer scaled back is the double walk's sum itself.
          double v = resample::RoundEven(static_cast<double>(sum[ch]) * fExactScale * fInv);
          v = v < 0 ? 0 : v;
          v = v > fMax ? fMax : v;
          line[d * C + static_cast<size_t>(ch)] = static_cast<Sample>(v);
        }
      }
      std::fill(columns.begin(), columns.end(), 0);
      Unweigh(line.data());
      if (void* out = fDest->GetScanline(done)) std::memcpy(out, line.data(), line.size() * sizeof(Sample));
      ++done;
      ReportProgress(done - First);
    }
  }

  static constexpr bool kFourBytes = std::is_same_v<Sample, uint8_t> && C == 4;
  // The x-interpolated samples of a dyadic enlargement: bytes give at most
  // 255 * 8, which 16 bits hold.
  using TXValue = std::conditional_t<std::is_same_v<Sample, uint8_t>, int16_t, int32_t>;

  // A source row with its colours multiplied by its fourth bytes (the
  // weighted road reads only these).
  void WeighRow(const Sample* From, Sample* To) const {
    if constexpr (kFourBytes)
      resample::PremultiplyRow32(From, To, SW);
    else
      (void)From, (void)To;
  }
  // The columns of Rows (all of weight 1) weighted as they are summed;
  // false where this road does not apply.
  template <typename Col>
  bool WeighedColumns(Col* Out, size_t Width, const std::vector<const Sample*>& Rows,
                      const std::vector<int32_t>& Weights) const {
#if defined(BL_AREA_AVX2)
    if constexpr (kFourBytes && std::is_same_v<Col, uint16_t>) {
      if (Rows.empty() || !AreaHasAvx2()) return false;
      for (int32_t w : Weights)
        if (w != 1) return false;
      size_t i = WeighedColumnsAvx2(Out, Width, Rows.data(), Rows.size());
      for (; i < Width; i += 4)
        for (int c = 0; c < 4; ++c) {
          uint32_t sum = 0;
          for (const Sample* r : Rows) {
            const uint32_t a = r[i + 3];
            const uint32_t y = r[i + static_cast<size_t>(c)] * a + 127;
            sum += c == 3 ? a : (y + 1 + (y >> 8)) >> 8;
          }
          Out[i + static_cast<size_t>(c)] = static_cast<Col>(sum);
        }
      return true;
    }
#endif
    (void)Out, (void)Width, (void)Rows, (void)Weights;
    return false;
  }

  // A destination row of the weighted road divided by its fourth bytes.
  void Unweigh(Sample* Row) const {
    if constexpr (kFourBytes) {
      if (fWeigh) resample::DivideRow32(Row, DW);
    } else {
      (void)Row;
    }
  }

  // An enlargement of both axes by 2, 4 or 8 puts every destination pixel
  // in one segment per axis, all of one length, each sampled at a multiple
  // of 1/8 past its source pixel. The double walk is exact there: the
  // interpolation weights are multiples of 1/512 (bicubic) or 1/8
  // (bilinear), every product and sum of them with samples is exact, and
  // the segment's area times 1 / area is 1. The same values then come from
  // integers: each source row interpolated along x once, the rows combined
  // along y, rounded half to even as the walk rounds.
  void PlanDyadic() {
    fDyadic = false;
    if (fMode != TAreaMode::Both || fAlpha != nullptr || fSegCount != static_cast<size_t>(DW)) return;
    auto powerOfTwo = [](double v) {
      int e = 0;
      return v > 0 && std::frexp(v, &e) == 0.5;
    };
    const double lenX = fSegLen[0];
    if (!powerOfTwo(lenX)) return;
    fDyX.assign(static_cast<size_t>(DW) * 4, 0);
    const int32_t lastColumn = SW - 1;
    for (size_t d = 0; d < static_cast<size_t>(DW); ++d) {
      if (fDstBegin[d] != static_cast<int32_t>(d) || fSegLen[d] != lenX) return;
      if (!DyadicWeights(fSegFrac[d], &fDyX[d * 4])) return;
      const int32_t c = fSegSrc[d];
      // The four source pixels, the edge pixels repeated beyond the edges.
      const int32_t cols[4] = {std::max(c - 1, 0), std::max(c, 0), std::clamp(c + 1, 0, lastColumn),
                               std::min(c + 2, lastColumn)};
      fDyCols.insert(fDyCols.end(), cols, cols + 4);
    }
    // One segment of length lenY a row, the rest of length 0.
    fDyRow.assign(static_cast<size_t>(DH), 0);
    fDyRowWeights.assign(static_cast<size_t>(DH) * 4, 0);
    double lenY = -1;
    int32_t j = fYs.First;
    int32_t d = 0;
    bool found = false;
    for (size_t s = 0; s < fYs.Len.size() && d < DH; ++s) {
      if (fYs.Len[s] != 0) {
        if (found || (lenY >= 0 && fYs.Len[s] != lenY)) return;
        lenY = fYs.Len[s];
        found = true;
        fDyRow[static_cast<size_t>(d)] = j;
        if (!DyadicWeights(fYs.Frac[s], &fDyRowWeights[static_cast<size_t>(d) * 4])) return;
      }
      if (fYs.Closes[s] != 0) {
        if (!found) return;
        found = false;
        ++d;
      } else {
        ++j;
      }
    }
    if (d != DH || !powerOfTwo(lenY) || lenX * lenY * fInv != 1) return;
    fDyadic = true;
    // The vector x pass: weights as words, and which pixels it takes.
    fDyWords.assign(fDyX.begin(), fDyX.end());
    fDyFirst.assign(static_cast<size_t>(DW), 0);
    fDyVector.assign(static_cast<size_t>(DW), 0);
    for (size_t x = 0; x < static_cast<size_t>(DW); ++x) {
      const int32_t* cols = &fDyCols[x * 4];
      fDyFirst[x] = cols[0];
      const bool consecutive = cols[1] == cols[0] + 1 && cols[2] == cols[0] + 2 && cols[3] == cols[0] + 3;
      fDyVector[x] = consecutive && int64_t{cols[0]} * C + 16 <= int64_t{SW} * C ? 1 : 0;
    }
  }

  // The interpolation weights at Frac in units of 2^-kDyadicBits (bicubic)
  // or 1/8 (bilinear: the weights of the second and third sample); false
  // where they are not whole there.
  bool DyadicWeights(double Frac, int32_t* W) const {
    if (fBicubic) {
      double w[4];
      CubicWeights(Frac, w);
      for (int i = 0; i < 4; ++i) {
        const double u = std::ldexp(w[i], kDyadicBits);
        if (u != std::floor(u) || std::fabs(u) > 4096) return false;
        W[i] = static_cast<int32_t>(u);
      }
      return true;
    }
    const double u = Frac * 8;
    if (u != std::floor(u) || u < 0 || u > 8 || (1 - Frac) * 8 != 8 - u) return false;
    W[0] = W[3] = 0;
    W[1] = 8 - static_cast<int32_t>(u);
    W[2] = static_cast<int32_t>(u);
    return true;
  }

  // Sum / 2^Bits rounded half to even (Sum not negative).
  template <int Bits>
  static int32_t RoundShift(int32_t Sum) {
    const int32_t q = Sum >> Bits;
    const int32_t r = Sum & ((1 << Bits) - 1);
    constexpr int32_t half = 1 << (Bits - 1);
    return q + ((r > half || (r == half && (q & 1) != 0)) ? 1 : 0);
  }

  // Source row Row interpolated along x: bicubic rounded to samples,
  // bilinear in units of 1/8.
  void DyadicRow(const Sample* V, TXValue* Out) const {
    const int32_t max = static_cast<int32_t>(fMax);
#if defined(BL_AREA_AVX2)
    bool vector = false;
    if constexpr (std::is_same_v<Sample, uint8_t> && (C == 3 || C == 4)) {
      if (AreaHasAvx2()) {
        DyadicRowAvx2(V, Out, DW, C, fDyWords.data(), fDyFirst.data(), fDyVector.data(), fBicubic, kDyadicBits);
        vector = true;
      }
    }
#else
    const bool vector = false;
#endif
    for (int32_t d = 0; d < DW; ++d, Out += C) {
      if (vector && fDyVector[static_cast<size_t>(d)] != 0) continue;
      const int32_t* at = &fDyX[static_cast<size_t>(d) * 4];
      const int32_t* cols = &fDyCols[static_cast<size_t>(d) * 4];
      const Sample* p0 = V + static_cast<size_t>(cols[0]) * C;
      const Sample* p1 = V + static_cast<size_t>(cols[1]) * C;
      const Sample* p2 = V + static_cast<size_t>(cols[2]) * C;
      const Sample* p3 = V + static_cast<size_t>(cols[3]) * C;
      if (fBicubic) {
        for (int ch = 0; ch < C; ++ch) {
          int32_t v = at[0] * p0[ch] + at[1] * p1[ch] + at[2] * p2[ch] + at[3] * p3[ch];
          v = std::clamp(v, 0, max << kDyadicBits);
          Out[ch] = static_cast<TXValue>(RoundShift<kDyadicBits>(v));
        }
      } else {
        for (int ch = 0; ch < C; ++ch) Out[ch] = static_cast<TXValue>(at[1] * p1[ch] + at[2] * p2[ch]);
      }
    }
  }

  // The bands of a dyadic enlargement (see PlanDyadic).
  template <typename Progress>
  void RunBandDyadic(int32_t First, int32_t Count, Progress&& ReportProgress) {
    const size_t width = static_cast<size_t>(DW) * C;
    // The interpolated rows in use, by source row (up to four consecutive
    // rows, so row & 3 never meets another).
    std::vector<TXValue> cache[4];
    int32_t tag[4] = {-1, -1, -1, -1};
    std::vector<Sample> weighted(fWeigh ? static_cast<size_t>(SW) * C : 0);
    std::vector<Sample> line(width);
    const int32_t max = static_cast<int32_t>(fMax);
    auto rowAt = [&](int32_t y) -> const TXValue* {
      const auto slot = static_cast<size_t>(y & 3);
      if (tag[slot] != y) {
        cache[slot].resize(width + 1);
        const auto* src = static_cast<const Sample*>(fSource->GetScanline(y));
        if (src == nullptr) return nullptr;
        if (fWeigh) {
          WeighRow(src, weighted.data());
          src = weighted.data();
        }
        DyadicRow(src, cache[slot].data());
        tag[slot] = y;
      }
      return cache[slot].data();
    };
    for (int32_t d = First; d < First + Count; ++d) {
      const int32_t j = fDyRow[static_cast<size_t>(d)];
      const int32_t* w = &fDyRowWeights[static_cast<size_t>(d) * 4];
      const TXValue* r[4];
      for (int t = 0; t < 4; ++t) {
        if (!fBicubic && (t == 0 || t == 3)) {
          r[t] = nullptr;
          continue;
        }
        r[t] = rowAt(ClampIndex(int64_t{j} - 1 + t, SH));
        if (r[t] == nullptr) return;
      }
      size_t done = 0;
#if defined(BL_AREA_AVX2)
      if constexpr (std::is_same_v<Sample, uint8_t>) {
        if (AreaHasAvx2()) done = DyadicColumnsAvx2(r, line.data(), width, w, fBicubic, fBicubic ? kDyadicBits : 6);
      }
#endif
      if (fBicubic) {
        const int32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
        const int32_t top = max << kDyadicBits;
        for (size_t i = done; i < width; ++i) {
          int32_t v = w0 * r[0][i] + w1 * r[1][i] + w2 * r[2][i] + w3 * r[3][i];
          v = v < 0 ? 0 : (v > top ? top : v);
          line[i] = static_cast<Sample>(RoundShift<kDyadicBits>(v));
        }
      } else {
        const int32_t w1 = w[1], w2 = w[2];
        for (size_t i = done; i < width; ++i) {
          const int32_t v = RoundShift<6>(w1 * r[1][i] + w2 * r[2][i]);
          line[i] = static_cast<Sample>(v > max ? max : v);
        }
      }
      Unweigh(line.data());
      if (void* out = fDest->GetScanline(d)) std::memcpy(out, line.data(), line.size() * sizeof(Sample));
      ReportProgress(d - First + 1);
    }
  }

  // Destination rows First .. First + Count - 1.
  template <typename Progress>
  void RunBand(int32_t First, int32_t Count, Progress&& ReportProgress) {
    if (fDyadic && fDirectRows) {
      RunBandDyadic(First, Count, ReportProgress);
      return;
    }
    if (fExact && fDirectRows) {
      if (fNarrowColumns)
        RunBandColumns<uint16_t>(First, Count, ReportProgress);
      else
        RunBandColumns<int32_t>(First, Count, ReportProgress);
      return;
    }
    if (fExact) {
      RunBandExact(First, Count, ReportProgress);
      return;
    }
    // On the heap: a band's buffers are many and large.
    const auto band = std::make_unique<TBand>();
    TBand& b = *band;
    // Only what the mode reads: the caches and samples are as large as
    // the segments, and zeroing unused ones costs page faults.
    if (fMode == TAreaMode::Both || fMode == TAreaMode::XOnly)
      for (auto& cache : b.fCache) cache.resize(fSegCount * C);
    if (fAlpha != nullptr)
      for (auto& row : b.fAlphaRows) row.resize(static_cast<size_t>(SW));
    if (fMode == TAreaMode::Both || fMode == TAreaMode::YOnly) b.fSamples.resize(fSegCount * C);
    std::vector<double> acc(static_cast<size_t>(DW) * C, 0.0);
    std::vector<double> rowSum(static_cast<size_t>(DW) * C, 0.0);
    bool rowSumValid = false;
    std::vector<double> weight(fMode == TAreaMode::Both || fMode == TAreaMode::YOnly ? fSegCount : 0);
    std::vector<Sample> line(static_cast<size_t>(DW) * C);
    // Without y interpolation a source row gives the same samples to every
    // y segment that lies in it: its x sums are taken once and scaled by
    // each segment's length.
    const bool rowSums = fMode == TAreaMode::None || fMode == TAreaMode::XOnly;

    int32_t j = fRowSource[static_cast<size_t>(First)];
    for (int t = 0; t < 4; ++t) Load(b, t, j - 1 + t);
    int32_t done = First;
    const int32_t end = First + Count;
    for (size_t s = static_cast<size_t>(fRowSeg[static_cast<size_t>(First)]); s < fYs.Len.size() && done < end; ++s) {
      const double ylen = fYs.Len[s];
      if (ylen != 0 && rowSums) {
        if (!rowSumValid) {
          RowSums(b, rowSum.data());
          rowSumValid = true;
        }
        for (size_t i = 0; i < acc.size(); ++i) acc[i] += ylen * rowSum[i];
      } else if (ylen != 0) {
        for (size_t k = 0; k < fSegCount; ++k) weight[k] = fSegLen[k] * ylen;
        Samples(b, fYs.Frac[s]);
        Accumulate(b, weight.data(), acc.data());
      }
      if (!fYs.Closes[s]) {
        ++j;
        b.fBase = (b.fBase + 1) & 3;
        Load(b, 3, j + 2);
        rowSumValid = false;
        continue;
      }
      for (size_t i = 0; i < acc.size(); ++i) {
        double v = resample::RoundEven(acc[i] * fInv);
        v = v < 0 ? 0 : v;
        v = v > fMax ? fMax : v;
        line[i] = static_cast<Sample>(v);
        acc[i] = 0;
      }
      Unweigh(line.data());
      if (void* row = fDest->GetScanline(done)) std::memcpy(row, line.data(), line.size() * sizeof(Sample));
      ++done;
      ReportProgress(done - First);
    }
  }

  // x length * sample of every segment of the current row (the row's own
  // samples, or its x interpolation), summed per destination pixel.
  void RowSums(const TBand& b, double* Out) const {
    const Sample* P = b.fRowAt[b.Slot(1)];
    const double* H = b.fCache[b.Slot(1)].data();
    const double* lens = fSegLen.data();
    const int32_t* src = fSegSrc.data();
    const bool direct = fMode == TAreaMode::None;
    const size_t pixels = fDstBegin.size() - 1;
    if (direct && fRunsConsecutive) {
      // The same sums with the source walked by pointer.
      for (size_t d = 0; d < pixels; ++d) {
        double sum[C] = {};
        const int32_t k0 = fDstBegin[d];
        const int32_t k1 = fDstBegin[d + 1];
        if (k0 < k1) {
          const Sample* p = P + static_cast<size_t>(src[k0]) * C;
          for (int32_t k = k0; k < k1; ++k, p += C) {
            const double w = lens[k];
            for (int ch = 0; ch < C; ++ch) sum[ch] += w * p[ch];
          }
        }
        for (int ch = 0; ch < C; ++ch) Out[d * C + ch] = sum[ch];
      }
      return;
    }
    for (size_t d = 0; d < pixels; ++d) {
      double sum[C] = {};
      for (int32_t k = fDstBegin[d]; k < fDstBegin[d + 1]; ++k) {
        const double w = lens[k];
        if (direct) {
          const Sample* p = P + static_cast<size_t>(src[k]) * C;
          for (int ch = 0; ch < C; ++ch) sum[ch] += w * p[ch];
        } else {
          const double* h = H + static_cast<size_t>(k) * C;
          for (int ch = 0; ch < C; ++ch) sum[ch] += w * h[ch];
        }
      }
      for (int ch = 0; ch < C; ++ch) Out[d * C + ch] = sum[ch];
    }
  }

  // Weight * sample of every segment into its destination pixel, the
  // pixel's sums kept in registers meanwhile.
  void Accumulate(const TBand& b, const double* Weight, double* Acc) const {
    const double* samples = b.fSamples.data();
    const size_t pixels = fDstBegin.size() - 1;
    for (size_t d = 0; d < pixels; ++d) {
      double sum[C];
      for (int ch = 0; ch < C; ++ch) sum[ch] = Acc[d * C + ch];
      for (int32_t k = fDstBegin[d]; k < fDstBegin[d + 1]; ++k) {
        const double w = Weight[k];
        const double* from = samples + static_cast<size_t>(k) * C;
        for (int ch = 0; ch < C; ++ch) sum[ch] += w * from[ch];
      }
      for (int ch = 0; ch < C; ++ch) Acc[d * C + ch] = sum[ch];
    }
  }

  void Load(TBand& b, int t, int32_t Row) const {
    const size_t slot = b.Slot(t);
    const int32_t y = ClampIndex(Row, SH);
    const auto* src = static_cast<const Sample*>(fSource->GetScanline(y));
    if (fDirectRows && !fWeigh && src != nullptr) {
      b.fRowAt[slot] = src;
    } else {
      // A row that cannot be read leaves what the slot held (zeros at first).
      std::vector<Sample>& row = b.fRows[slot];
      if (row.empty()) {
        row.resize(static_cast<size_t>(SW) * C);
        if (b.fRowAt[slot] != nullptr) std::memcpy(row.data(), b.fRowAt[slot], row.size() * sizeof(Sample));
      }
      if (src != nullptr && fWeigh)
        WeighRow(src, row.data());
      else if (src != nullptr)
        std::memcpy(row.data(), src, row.size() * sizeof(Sample));
      b.fRowAt[slot] = row.data();
    }
    if (fAlpha != nullptr)
      if (const void* src = fAlpha->GetScanline(y)) std::memcpy(b.fAlphaRows[slot].data(), src, static_cast<size_t>(SW));
    // What depends on the row and the x segment alone is worked out once
    // per row: the x interpolation of the bilinear and x-only modes, and
    // the rounded row values of the bicubic one.
    if (fMode != TAreaMode::Both && fMode != TAreaMode::XOnly) return;
    double* out = b.fCache[slot].data();
    const Sample* v = b.fRowAt[slot];
    const int32_t lastColumn = SW - 1;
    for (size_t k = 0; k < fSegCount; ++k, out += C) {
      // Neighbours beyond the edges repeat the edge pixels.
      const int32_t c = fSegSrc[k];
      const Sample* p0 = v + static_cast<size_t>(std::max(c, 0)) * C;
      const Sample* p1 = v + static_cast<size_t>(std::clamp(c + 1, 0, lastColumn)) * C;
      if (fBicubic) {
        const Sample* pm = v + static_cast<size_t>(std::max(c - 1, 0)) * C;
        const Sample* p2 = v + static_cast<size_t>(std::min(c + 2, lastColumn)) * C;
        const double* w = &fSegCubic[k * 4];
        for (int ch = 0; ch < C; ++ch) {
          const double value = CubicValue(pm[ch], p0[ch], p1[ch], p2[ch], w, fMax);
          out[ch] = fMode == TAreaMode::Both ? resample::RoundEven(value) : value;
        }
      } else {
        const double X = fSegFrac[k];
        for (int ch = 0; ch < C; ++ch) out[ch] = (1 - X) * p0[ch] + X * p1[ch];
      }
    }
  }

  // The sample of every x segment at this y segment's fraction, into
  // the band's samples (the modes that interpolate along y; the others
  // take RowSums).
  void Samples(TBand& b, double Y) const {
    const size_t n = fSegCount;
    double* out = b.fSamples.data();
    switch (fMode) {
      case TAreaMode::YOnly: {
        const Sample* M = b.fRowAt[b.Slot(0)];
        const Sample* P = b.fRowAt[b.Slot(1)];
        const Sample* N = b.fRowAt[b.Slot(2)];
        const Sample* Q = b.fRowAt[b.Slot(3)];
        double w[4];
        CubicWeights(Y, w);
        for (size_t k = 0; k < n; ++k) {
          const size_t c = static_cast<size_t>(fSegSrc[k]) * C;
          for (int ch = 0; ch < C; ++ch)
            out[k * C + ch] = fBicubic ? CubicValue(M[c + ch], P[c + ch], N[c + ch], Q[c + ch], w, fMax)
                                       : (1 - Y) * P[c + ch] + Y * N[c + ch];
        }
        break;
      }
      case TAreaMode::Both: {
        const size_t count = n * C;
        if (fBicubic) {
          const double* R0 = b.fCache[b.Slot(0)].data();
          const double* R1 = b.fCache[b.Slot(1)].data();
          const double* R2 = b.fCache[b.Slot(2)].data();
          const double* R3 = b.fCache[b.Slot(3)].data();
          double w[4];
          CubicWeights(Y, w);
          for (size_t i = 0; i < count; ++i) out[i] = CubicValue(R0[i], R1[i], R2[i], R3[i], w, fMax);
        } else {
          const double* HP = b.fCache[b.Slot(1)].data();
          const double* HN = b.fCache[b.Slot(2)].data();
          const double y1 = 1 - Y;
          for (size_t i = 0; i < count; ++i) out[i] = HP[i] * y1 + Y * HN[i];
          if (fAlpha != nullptr) OpacityPicks(b);
        }
        break;
      }
      default: break;
    }
  }

  // Bilinear bl24RGB with an alpha channel: where the four neighbours'
  // opacities differ, the colour of the last one above the least opaque.
  void OpacityPicks(TBand& b) const {
    const Sample* P = b.fRowAt[b.Slot(1)];
    const Sample* N = b.fRowAt[b.Slot(2)];
    const uint8_t* aP = b.fAlphaRows[b.Slot(1)].data();
    const uint8_t* aN = b.fAlphaRows[b.Slot(2)].data();
    for (size_t k = 0; k < fSegCount; ++k) {
      const int32_t c = std::max(fSegSrc[k], 0);
      const int32_t c1 = std::clamp(fSegSrc[k] + 1, 0, SW - 1);
      const uint8_t alphas[4] = {aP[c], aP[c1], aN[c], aN[c1]};
      if (alphas[0] == alphas[1] && alphas[1] == alphas[2] && alphas[2] == alphas[3]) continue;
      const uint8_t least = std::min({alphas[0], alphas[1], alphas[2], alphas[3]});
      const Sample* candidates[4] = {P + static_cast<size_t>(c) * C, P + static_cast<size_t>(c1) * C,
                                     N + static_cast<size_t>(c) * C, N + static_cast<size_t>(c1) * C};
      const Sample* pick = nullptr;
      for (int q = 0; q < 4; ++q)
        if (alphas[q] > least) pick = candidates[q];
      for (int ch = 0; ch < C; ++ch) b.fSamples[k * C + ch] = pick[ch];
    }
  }

  // Bicubic weights of a dyadic enlargement in units of 2^-9: a fraction
  // of n / 8 gives weights of n^3 / 512 and less.
  static constexpr int kDyadicBits = 9;

  TBLBaseBitmap* fSource;
  TBLBaseBitmap* fDest;
  TBLBaseBitmap* fAlpha;
  double fMax;
  bool fBicubic;
  bool fWeigh;
  bool fDyadic = false;
  std::vector<int32_t> fDyX;
  std::vector<int32_t> fDyCols;
  std::vector<int32_t> fDyRow;
  std::vector<int32_t> fDyRowWeights;
  std::vector<int16_t> fDyWords;
  std::vector<int32_t> fDyFirst;
  std::vector<uint8_t> fDyVector;
  TAreaMode fMode = TAreaMode::None;
  int32_t SW = 0;
  int32_t SH = 0;
  int32_t DW = 0;
  int32_t DH = 0;
  double fInv = 1;
  TSegments fYs;
  std::vector<int32_t> fRowSeg;
  std::vector<int32_t> fRowSource;
  std::vector<int32_t> fSegSrc;
  std::vector<double> fSegLen;
  std::vector<double> fSegFrac;
  std::vector<double> fSegCubic;
  std::vector<int32_t> fSegDst;
  std::vector<int32_t> fDstBegin;
  size_t fSegCount = 0;
  bool fRunsConsecutive = true;
  bool fDirectRows = false;
  bool fExact = false;
  double fExactScale = 1;
  std::vector<int32_t> fXUnits;
  std::vector<int32_t> fYUnits;
  bool fNarrowColumns = false;
  // The table's sums halved to even this many times, or -1.
  int fExactShift = -1;
  int32_t fUniformWidth = 0;
  std::vector<Sample> fExactTable;
};

}  // namespace

void AreaResample8(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* SourceAlpha, vcl::TObject* Sender,
                   const TBLProgressEvent& OnProgress, bool Bicubic) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  const TBLPixelFormat format = Source->PixelFormat();
  if (Dest->PixelFormat() != format) return;
  switch (format) {
    case bl8g: TAreaResampler<uint8_t, 1>(Source, Dest, SourceAlpha, 255, Bicubic).Run(Sender, OnProgress); break;
    case bl24RGB: TAreaResampler<uint8_t, 3>(Source, Dest, SourceAlpha, 255, Bicubic).Run(Sender, OnProgress); break;
    case bl32RGB: TAreaResampler<uint8_t, 4>(Source, Dest, SourceAlpha, 255, Bicubic).Run(Sender, OnProgress); break;
    default: break;
  }
}

void AreaResample32Alpha(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool Weigh, vcl::TObject* Sender,
                         const TBLProgressEvent& OnProgress, bool Bicubic) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  if (Source->PixelFormat() != bl32RGB || Dest->PixelFormat() != bl32RGB) return;
  TAreaResampler<uint8_t, 4>(Source, Dest, nullptr, 255, Bicubic, Weigh).Run(Sender, OnProgress);
}

void AreaResample16(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, bool Bicubic, vcl::TObject* Sender,
                    const TBLProgressEvent& OnProgress) {
  if (!HasPixels(Source) || !HasPixels(Dest) || Source == Dest) return;
  const TBLPixelFormat format = Source->PixelFormat();
  if (Dest->PixelFormat() != format) return;
  switch (format) {
    case bl16g: TAreaResampler<uint16_t, 1>(Source, Dest, nullptr, 65535, Bicubic).Run(Sender, OnProgress); break;
    case bl48RGB: TAreaResampler<uint16_t, 3>(Source, Dest, nullptr, 65535, Bicubic).Run(Sender, OnProgress); break;
    default: break;
  }
}

double CubicInterpolate(int32_t P0, int32_t P1, int32_t P2, int32_t P3, double Max, double Min, double t) {
  double w[4];
  CubicWeights(t, w);
  double v = P0 * w[0] + P1 * w[1] + P2 * w[2] + P3 * w[3];
  if (v < Min) v = Min;
  if (v > Max) v = Max;
  return v;
}

}  // namespace bl
