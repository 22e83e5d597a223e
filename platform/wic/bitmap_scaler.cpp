/*
 * Resizes an image in two passes, across and then down, pulling source rows from the caller and
 * pushing finished rows back. Scale refuses to run until Initialize has accepted the sizes, format
 * and mode. It has BuildAxis turn each axis into a table of source indices and weights, then sums
 * each destination row from horizontally scaled source rows, held in a small cache sized by the
 * vertical table. Samples travel as floats until the last step brings them back into range.
 */
#include "platform/wic/bitmap_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace wic {

namespace {

// Catmull-Rom, the cubic with a = -0.5.
double CatmullRom(double x) {
  // Gives 1 at distance 0, 0 at distance 1 and from 2 on, and negative values between 1 and 2.
  // Halfway between two pixels the four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which sum
  // to 1.
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

template <typename T>
void ToFloat(const void* Row, int64_t Count, float* Out) {
  const auto* p = static_cast<const T*>(Row);
  for (int64_t i = 0; i < Count; ++i) Out[i] = static_cast<float>(p[i]);
}

template <typename T>
void FromFloat(const float* In, int64_t Count, double Max, void* Row) {
  auto* p = static_cast<T*>(Row);
  for (int64_t i = 0; i < Count; ++i) {
    // The clamp matters because negative cubic weights can push a sum out of range: for bytes
    // 260.3 becomes 255 and -3.2 becomes 0.
    double v = std::nearbyint(static_cast<double>(In[i]));
    p[i] = static_cast<T>(v < 0 ? 0 : (v > Max ? Max : v));
  }
}

}  // namespace

// Collects taps, pairs of source index and raw weight, for each destination position, then
// normalises them into flat arrays. Taps may lie outside the source until the last loop clamps
// them.
TBitmapScaler::TAxis TBitmapScaler::BuildAxis(int32_t S, int32_t D, uint32_t Mode) {
  TAxis axis;
  if (S < 1 || D < 1) return axis;
  const double ratio = static_cast<double>(S) / D;
  std::vector<std::pair<int64_t, double>> taps;
  for (int32_t i = 0; i < D; ++i) {
    taps.clear();
    const double center = (i + 0.5) * ratio - 0.5;
    switch (Mode) {
      case WICBitmapInterpolationModeLinear: {
        // Enlarging 2 to 4 puts the first centre at -0.25, so f is -1 and the clamp below folds
        // that tap onto pixel 0.
        const double f = std::floor(center);
        const double t = center - f;
        taps.emplace_back(static_cast<int64_t>(f), 1 - t);
        taps.emplace_back(static_cast<int64_t>(f) + 1, t);
        break;
      }
      case WICBitmapInterpolationModeCubic: {
        const double f = std::floor(center);
        for (int k = -1; k <= 2; ++k) taps.emplace_back(static_cast<int64_t>(f) + k, CatmullRom(f + k - center));
        break;
      }
      case WICBitmapInterpolationModeFant: {
        // A weight is the length of source pixel j inside lo..hi. Shrinking 3 to 2, position 0
        // covers 0 to 1.5: pixel 0 weighs 1 and pixel 1 weighs 0.5, normalised to 2/3 and 1/3.
        const double lo = i * ratio;
        const double hi = (i + 1) * ratio;
        for (auto j = static_cast<int64_t>(std::floor(lo)); static_cast<double>(j) < hi; ++j) {
          const double w = std::min(hi, static_cast<double>(j + 1)) - std::max(lo, static_cast<double>(j));
          if (w > 0) taps.emplace_back(j, w);
        }
        break;
      }
      case WICBitmapInterpolationModeHighQualityCubic: {
        // Enlarging keeps scale at 1, the plain cubic kernel; shrinking 8 to 2 makes it 4, so the
        // kernel reaches 8 pixels to either side.
        const double scale = std::max(1.0, ratio);
        const double support = 2 * scale;
        for (auto j = static_cast<int64_t>(std::ceil(center - support)); static_cast<double>(j) <= center + support;
             ++j)
          taps.emplace_back(j, CatmullRom((static_cast<double>(j) - center) / scale));
        break;
      }
      // Nearest neighbour collects no taps and is served by the fallback below: shrinking 5 to 2
      // picks pixels 1 and 3.
      default: break;
    }
    double sum = 0;
    for (const auto& t : taps) sum += t.second;
    if (taps.empty() || std::fabs(sum) < 1e-12) {
      // Nearest neighbour, also where a kernel gave nothing to average.
      taps.assign(1, {static_cast<int64_t>(std::floor((i + 0.5) * ratio)), 1.0});
      sum = 1;
    }
    axis.Offset.push_back(static_cast<int32_t>(axis.Index.size()));
    int32_t count = 0;
    for (const auto& [j, w] : taps) {
      // Dropping zero weights spares Scale from pulling a row that adds nothing. The nonzero sum
      // guarantees that at least one tap remains.
      if (w == 0) continue;
      axis.Index.push_back(static_cast<int32_t>(std::clamp<int64_t>(j, 0, S - 1)));
      axis.Weight.push_back(static_cast<float>(w / sum));
      ++count;
    }
    axis.Count.push_back(count);
  }
  return axis;
}

bool TBitmapScaler::Initialize(int32_t SrcWidth, int32_t SrcHeight, TScalerFormat Format, int32_t DstWidth,
                               int32_t DstHeight, uint32_t Mode) {
  // Cleared first, so a rejected call leaves Scale refusing to run even when an earlier setup had
  // succeeded.
  fReady = false;
  if (SrcWidth < 1 || SrcHeight < 1 || DstWidth < 1 || DstHeight < 1) return false;
  if (Format.Channels < 1 || Format.Channels > 4 || Mode > WICBitmapInterpolationModeHighQualityCubic) return false;
  fSrcWidth = SrcWidth;
  fSrcHeight = SrcHeight;
  fDstWidth = DstWidth;
  fDstHeight = DstHeight;
  fFormat = Format;
  fMode = Mode;
  fReady = true;
  return true;
}

bool TBitmapScaler::Scale(const TRowSource& Source, const TRowSource& Alpha, const TRowSink& Sink,
                          const TScaleProgress& Progress) const {
  if (!fReady || !Source || !Sink) return false;
  const int32_t C = fFormat.Channels;
  const int32_t SW = fSrcWidth;
  const int32_t DW = fDstWidth;
  const int32_t DH = fDstHeight;
  // Weighted by opacity: per pixel the opacity-weighted channels, the
  // opacity itself and the plain channels, all carried through both passes.
  const bool weighted = static_cast<bool>(Alpha) && fMode != WICBitmapInterpolationModeNearestNeighbor;
  const int32_t CW = weighted ? 2 * C + 1 : C;
  const TAxis h = BuildAxis(SW, DW, fMode);
  const TAxis v = BuildAxis(fSrcHeight, DH, fMode);

  int32_t capacity = 1;
  for (int32_t n : v.Count) capacity = std::max(capacity, n);
  std::vector<std::vector<float>> cache(static_cast<size_t>(capacity),
                                        std::vector<float>(static_cast<size_t>(int64_t{DW} * CW)));
  // -1 is below any row number, so the search for the lowest entry fills unused slots before it
  // evicts a real row.
  std::vector<int32_t> cachedRow(static_cast<size_t>(capacity), -1);
  std::vector<float> in(static_cast<size_t>(int64_t{SW} * C));
  std::vector<float> opacity(weighted ? static_cast<size_t>(SW) : 0);

  auto horizontal = [&](int32_t Row, std::vector<float>& Out) {
    const void* src = Source(Row);
    // A null row counts as zeros. In weighted mode its opacity is zero too, so it drops out of the
    // average wherever other rows contribute opacity.
    if (src == nullptr) {
      std::fill(Out.begin(), Out.end(), 0.0f);
      return;
    }
    const int64_t count = int64_t{SW} * C;
    switch (fFormat.Type) {
      case TSampleType::UInt8: ToFloat<uint8_t>(src, count, in.data()); break;
      case TSampleType::UInt16: ToFloat<uint16_t>(src, count, in.data()); break;
      case TSampleType::Float32: ToFloat<float>(src, count, in.data()); break;
    }
    if (weighted) {
      // Asked for after the source row has been converted into `in`, so both callbacks may share
      // one buffer. A null opacity row means fully opaque.
      const auto* a = static_cast<const uint8_t*>(Alpha(Row));
      for (int32_t x = 0; x < SW; ++x) opacity[static_cast<size_t>(x)] = a != nullptr ? a[x] / 255.0f : 1.0f;
    }
    for (int32_t x = 0; x < DW; ++x) {
      float* o = Out.data() + int64_t{x} * CW;
      std::fill(o, o + CW, 0.0f);
      const int32_t first = h.Offset[static_cast<size_t>(x)];
      for (int32_t k = first; k < first + h.Count[static_cast<size_t>(x)]; ++k) {
        const int32_t idx = h.Index[static_cast<size_t>(k)];
        const float w = h.Weight[static_cast<size_t>(k)];
        const float* p = in.data() + int64_t{idx} * C;
        if (weighted) {
          // Two pixels of weight 0.5, one 200 and opaque, the other 0 and transparent, give 100
          // weighted, 0.5 opacity and 100 plain; the final division restores 200.
          const float wa = w * opacity[static_cast<size_t>(idx)];
          for (int32_t c = 0; c < C; ++c) {
            o[c] += wa * p[c];
            o[C + 1 + c] += w * p[c];
          }
          o[C] += wa;
        } else {
          for (int32_t c = 0; c < C; ++c) o[c] += w * p[c];
        }
      }
    }
  };

  std::vector<float> sum(static_cast<size_t>(int64_t{DW} * CW));
  std::vector<float> result(static_cast<size_t>(int64_t{DW} * C));
  const size_t sampleSize = fFormat.Type == TSampleType::UInt8 ? 1 : (fFormat.Type == TSampleType::UInt16 ? 2 : 4);
  // One buffer serves all rows, so the sink has to use or copy the pixels before it returns.
  std::vector<uint8_t> line(static_cast<size_t>(int64_t{DW} * C) * sampleSize);
  for (int32_t y = 0; y < DH; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const int32_t first = v.Offset[static_cast<size_t>(y)];
    for (int32_t k = first; k < first + v.Count[static_cast<size_t>(y)]; ++k) {
      const int32_t row = v.Index[static_cast<size_t>(k)];
      // The rows a destination row needs only move down, so the cached row
      // with the lowest number is never needed again once a new one comes.
      size_t slot = 0;
      bool found = false;
      for (size_t s = 0; s < cachedRow.size(); ++s) {
        if (cachedRow[s] == row) {
          slot = s;
          found = true;
          break;
        }
        if (cachedRow[s] < cachedRow[slot]) slot = s;
      }
      if (!found) {
        horizontal(row, cache[slot]);
        cachedRow[slot] = row;
      }
      const float w = v.Weight[static_cast<size_t>(k)];
      const float* p = cache[slot].data();
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += w * p[i];
    }
    for (int32_t x = 0; x < DW; ++x) {
      const float* s = sum.data() + int64_t{x} * CW;
      float* o = result.data() + int64_t{x} * C;
      // Dividing by the gathered opacity undoes the weighting. Where that sum is near zero, or
      // negative through cubic weights, the plain mean is used instead.
      for (int32_t c = 0; c < C; ++c) o[c] = weighted ? (s[C] > 1e-6f ? s[c] / s[C] : s[C + 1 + c]) : s[c];
    }
    switch (fFormat.Type) {
      case TSampleType::UInt8: FromFloat<uint8_t>(result.data(), int64_t{DW} * C, 255, line.data()); break;
      case TSampleType::UInt16: FromFloat<uint16_t>(result.data(), int64_t{DW} * C, 65535, line.data()); break;
      case TSampleType::Float32: {
        auto* p = reinterpret_cast<float*>(line.data());
        for (size_t i = 0; i < result.size(); ++i) p[i] = std::clamp(result[i], 0.0f, 1.0f);
        break;
      }
    }
    Sink(y, line.data());
    if (Progress) Progress(static_cast<int32_t>(int64_t{y + 1} * 100 / DH));
  }
  return true;
}

}  // namespace wic
