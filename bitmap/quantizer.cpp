/*
 * Reduces bitmaps to a palette and converts pixel rows between bit depths. The TBLQuantizer
 * constructor fills the caller's ColorMap by one of several routes (exact colours, source palette,
 * gray ramp, variance boxes or a NeuQuant network) and records the route in fKind. GetRGBIndex
 * later switches on fKind and consults the table that route left behind, so palette and lookup
 * belong together. ConvertRowBitDepth asks it for an index per 24-bit pixel when writing 4 or 8
 * bits. Scans of pixel rows go through TRowReader, which holds the bitmap in read access only
 * while it lives.
 */
#include "bitmap/quantizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/settings.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

uint32_t ColorKey(uint8_t r, uint8_t g, uint8_t b) {
  return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}

// Reads the rows of a bitmap for the duration of a scan: file rows are
// mapped for reading only and unmapped at the end.
class TRowReader {
public:
  // fSaved is initialised before the body changes the access, so it holds the caller's mode. Row
  // pointers must not outlive the reader, whose destructor unmaps the rows.
  explicit TRowReader(TBLBitmap& Bitmap) : fBitmap(Bitmap), fSaved(Bitmap.Access()) { Bitmap.SetAccess({bldRead}); }
  ~TRowReader() {
    fBitmap.UnmapAllRows();
    fBitmap.SetAccess(fSaved);
  }
  TRowReader(const TRowReader&) = delete;
  TRowReader& operator=(const TRowReader&) = delete;
  const uint8_t* Row(int32_t y) { return static_cast<const uint8_t*>(fBitmap.GetScanline(y)); }

private:
  TBLBitmap& fBitmap;
  TBLDataAccess fSaved;
};

// R = G = B everywhere: palette entries for bl8p, pixels for the RGB
// formats (16-bit samples for bl48RGB). Formats without colour channels
// are gray without looking.
bool IsGrayImage(TBLBitmap& Bitmap) {
  const TBLPixelFormat format = Bitmap.PixelFormat();
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (format == bl8p) {
    for (int32_t i = 0; i < Bitmap.PaletteLength(); ++i) {
      const TRGB c = Bitmap.GetPalette(i);
      if (c.r != c.b || c.b != c.g) return false;
    }
    return true;
  }
  if (format != bl24RGB && format != bl32RGB && format != bl48RGB) return true;
  TRowReader reader(Bitmap);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = reader.Row(y);
    if (row == nullptr) break;
    if (format == bl48RGB) {
      for (int32_t x = 0; x < w; ++x) {
        uint16_t s[3];
        // Copying the samples avoids reading uint16_t through a pointer that may not be aligned
        // for it.
        std::memcpy(s, row + static_cast<int64_t>(x) * 6, sizeof s);
        if (s[0] != s[2] || s[2] != s[1]) return false;
      }
    } else {
      const int32_t step = format == bl32RGB ? 4 : 3;
      for (int32_t x = 0; x < w; ++x, row += step)
        if (row[0] != row[1] || row[1] != row[2]) return false;
    }
  }
  return true;
}

// ---- NeuQuant constants
constexpr int32_t kNetBiasShift = 4;
constexpr int32_t kNCycles = 100;
constexpr int32_t kIntBiasShift = 16;
constexpr int32_t kIntBias = 1 << kIntBiasShift;
constexpr int32_t kGammaShift = 10;
constexpr int32_t kBetaShift = 10;
// A win adds kBeta to a neuron's frequency and takes kBetaGamma from its bias. In Contest 65536 >>
// 12 is 16, so the winner looks one 8-bit level farther away next time.
constexpr int32_t kBeta = kIntBias >> kBetaShift;                          // 64
constexpr int32_t kBetaGamma = kIntBias << (kGammaShift - kBetaShift);     // 65536
constexpr int32_t kRadiusBiasShift = 6;
constexpr int32_t kRadiusBias = 1 << kRadiusBiasShift;
constexpr int32_t kRadiusDec = 30;
constexpr int32_t kInitAlpha = 1024;
constexpr int32_t kRadBias = 256;
constexpr int32_t kAlphaRadBias = 1 << 18;
constexpr int32_t kPrimes[4] = {499, 491, 487, 503};

// ---- Box quantizer
constexpr int32_t kHistCells = 32 * 32 * 32;
// Starting score that a split must beat. Variances are in cell units and weighted by pixel share,
// so two halves together stay within 3 * 15.5 * 15.5 = 720.75 and pass.
constexpr double kFailedSplitScore = 17523.6;
constexpr int32_t kMaxBoxes = 256;

int32_t CellIndex(int32_t r, int32_t g, int32_t b) { return r * 1024 + g * 32 + b; }

}  // namespace

// The network of one quantizer (Dekker's NeuQuant with the network size
// set to the colour count). Channels are kept in separate arrays so the
// contest over all neurons vectorizes.
struct TBLQuantizer::TNeuQuant {
  int32_t netsize = 0;
  int32_t maxnetpos = 0;
  int32_t initrad = 0;
  int32_t samplefac = 1;
  int64_t lengthcount = 0;
  // Neuron i: blue, green, red and, after sorting, its index before sorting.
  std::vector<int32_t> nb, ng, nr, nindex;
  std::vector<int32_t> bias, freq, radpower;
  std::array<int32_t, 256> netindex{};

  // Gives the number of pixels per learning sample. Quality 100 gives 1, 50 gives Trunc(14.5) + 1
  // = 15 and 0 gives 30; with -1 the size decides, 150000 pixels giving 13 + 2 = 15.
  static int32_t SampleFactor(int64_t Pixels, int32_t Quality) {
    int64_t f;
    if (Quality == -1) {
      if (Pixels < 2000) return 1;
      f = vcl::Round(static_cast<double>(Pixels - 2000) * 13 / 148000 + 2);
      f = std::clamp<int64_t>(f, 1, 30);
    } else {
      f = vcl::Trunc((100 - Quality) / 100.0 * 29) + 1;
    }
    // A quality above 100 would give no factor at all; one pixel in one is
    // the most the learning can take.
    return static_cast<int32_t>(std::clamp<int64_t>(f, 1, INT32_MAX / 3));
  }

  // Neurons start evenly spread along the gray diagonal, in units of 1/16 level: of 256 neurons,
  // neuron i starts at i * 16. NetSize must be at least 1, since it divides.
  TNeuQuant(int32_t NetSize, int32_t Quality, int64_t Pixels)
      : netsize(NetSize), maxnetpos(NetSize - 1), initrad(NetSize / 8), lengthcount(Pixels * 3) {
    samplefac = SampleFactor(Pixels, Quality);
    const size_t n = static_cast<size_t>(netsize);
    nb.resize(n);
    ng.resize(n);
    nr.resize(n);
    nindex.resize(n);
    bias.assign(n, 0);
    freq.assign(n, kIntBias / netsize);
    radpower.assign(static_cast<size_t>(std::max(initrad, 1)), 0);
    for (int32_t i = 0; i < netsize; ++i) {
      const int32_t v = (i << (kNetBiasShift + 8)) / netsize;
      nb[i] = ng[i] = nr[i] = v;
    }
  }

  // Weights fall off with the square of the distance from the winner: for alpha 1024 and rad 32,
  // entry 0 is 1024 * 256 and entry 1 is 1024 * 255. A rad of 0 skips the division; rad must not
  // exceed initrad, which sized radpower.
  void ComputeRadPower(int32_t alpha, int32_t rad) {
    for (int32_t i = 0; i < rad; ++i) radpower[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
  }

  // The winner by biased distance; the frequencies and biases of every
  // neuron follow, the nearest neuron gains.
  int32_t Contest(int32_t b, int32_t g, int32_t r) {
    int32_t bestd = INT32_MAX, bestbiasd = INT32_MAX, bestpos = 0, bestbiaspos = 0;
    for (int32_t i = 0; i < netsize; ++i) {
      const int32_t dist = std::abs(nb[i] - b) + std::abs(ng[i] - g) + std::abs(nr[i] - r);
      if (dist < bestd) {
        bestd = dist;
        bestpos = i;
      }
      // After the shift by 12 the bias is in the distance's 1/16 units. A negative bias, left by
      // earlier wins, raises the distance, so neurons that rarely win get their turn.
      const int32_t biasdist = dist - (bias[i] >> (kIntBiasShift - kNetBiasShift));
      if (biasdist < bestbiasd) {
        bestbiasd = biasdist;
        bestbiaspos = i;
      }
    }
    // Each neuron's update depends on that neuron alone, so it runs as a
    // loop of its own after the distances (which read the old bias).
    int32_t* f = freq.data();
    int32_t* bi = bias.data();
    for (int32_t i = 0; i < netsize; ++i) {
      const int32_t betafreq = f[i] >> kBetaShift;
      f[i] -= betafreq;
      bi[i] += betafreq << kGammaShift;
    }
    // The reward goes to the truly nearest neuron, while the one returned for moving is the biased
    // winner; the two may differ.
    freq[bestpos] += kBeta;
    bias[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  // Closes alpha / 1024 of the gap on each channel: at the initial alpha the neuron lands on the
  // sample, at 512 it goes half way.
  void AlterSingle(int32_t alpha, int32_t i, int32_t b, int32_t g, int32_t r) {
    nb[i] -= (alpha * (nb[i] - b)) / kInitAlpha;
    ng[i] -= (alpha * (ng[i] - g)) / kInitAlpha;
    nr[i] -= (alpha * (nr[i] - r)) / kInitAlpha;
  }

  void AlterNeighbours(int32_t rad, int32_t i, int32_t b, int32_t g, int32_t r) {
    // Both bounds are exclusive, so neurons at distance 1 to rad - 1 move. With i = 10 and rad = 4
    // these are 11 to 13 and 9 down to 7, using radpower[1] to radpower[3].
    const int32_t lo = std::max(i - rad, -1);
    const int32_t hi = std::min(i + rad, netsize);
    int32_t j = i + 1, k = i - 1, q = 0;
    auto alter = [&](int32_t n, int32_t a) {
      nb[n] -= (a * (nb[n] - b)) / kAlphaRadBias;
      ng[n] -= (a * (ng[n] - g)) / kAlphaRadBias;
      nr[n] -= (a * (nr[n] - r)) / kAlphaRadBias;
    };
    while (j < hi || k > lo) {
      const int32_t a = radpower[++q];
      if (j < hi) alter(j++, a);
      if (k > lo) alter(k--, a);
    }
  }

  // Pulls the biased winner and its neighbours towards each sampled pixel, while alpha and radius
  // shrink after every delta samples. It reads three bytes per pixel, so Source must be 24-bit.
  void Learn(TBLBitmap& Source) {
    const int32_t width = Source.Width();
    const int64_t pixels = lengthcount / 3;
    const int32_t alphadec = 30 + (samplefac - 1) / 3;
    const int64_t samplepixels = lengthcount / (3 * static_cast<int64_t>(samplefac));
    const int64_t delta = std::max<int64_t>(samplepixels / kNCycles, 1);
    int32_t alpha = kInitAlpha;
    int32_t radius = initrad * kRadiusBias;
    int32_t rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    ComputeRadPower(alpha, rad);
    int64_t step = kPrimes[3];
    // A prime that does not divide the byte count shares no factor with the pixel count, so the
    // stepping meets each pixel once before it repeats. For 998 pixels, 2994 = 499 * 6 rejects 499
    // and the step is 491.
    for (int p = 0; p < 3; ++p) {
      if (lengthcount % kPrimes[p] != 0) {
        step = kPrimes[p];
        break;
      }
    }
    TRowReader reader(Source);
    int64_t pos = 0;
    for (int64_t i = 0; i < samplepixels;) {
      const uint8_t* row = reader.Row(static_cast<int32_t>(pos / width));
      if (row == nullptr) break;
      const uint8_t* px = row + (pos % width) * 3;
      const int32_t b = px[0] << kNetBiasShift, g = px[1] << kNetBiasShift, r = px[2] << kNetBiasShift;
      const int32_t j = Contest(b, g, r);
      AlterSingle(alpha, j, b, g, r);
      if (rad > 0) AlterNeighbours(rad, j, b, g, r);
      // Modulo rather than one subtraction: an image smaller than the step
      // would otherwise be read beyond its end.
      pos = (pos + step) % pixels;
      ++i;
      if (i % delta == 0) {
        // With factor 1 alpha goes from 1024 to 990; for 256 neurons radius goes from 2048 to
        // 1980, making rad 30. radpower depends on both, so it is recomputed here.
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        ComputeRadPower(alpha, rad);
      }
    }
  }

  void Unbias() {
    for (int32_t i = 0; i < netsize; ++i) {
      // Adding 8 before the shift by 4 rounds to the nearest level: 1607 gives 100 and 1608 gives
      // 101. A neuron at 4088 or more would round to 256, hence the clamp.
      for (auto* v : {&nb[i], &ng[i], &nr[i]}) *v = std::clamp((*v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255);
      nindex[i] = i;
    }
  }

  // Sorts the neurons by green (selection sort, first smallest wins) and
  // indexes the first neuron of each green value.
  void BuildIndex() {
    int32_t previouscol = 0, startpos = 0;
    for (int32_t i = 0; i < netsize; ++i) {
      int32_t smallpos = i, smallval = ng[i];
      for (int32_t j = i + 1; j < netsize; ++j) {
        if (ng[j] < smallval) {
          smallpos = j;
          smallval = ng[j];
        }
      }
      if (smallpos != i) {
        std::swap(nb[i], nb[smallpos]);
        std::swap(ng[i], ng[smallpos]);
        std::swap(nr[i], nr[smallpos]);
        std::swap(nindex[i], nindex[smallpos]);
      }
      if (smallval != previouscol) {
        // The entry points to the middle of the run, and green values in a gap point to the next
        // run's first neuron. For sorted greens 10, 10, 10, 40, netindex[10] is (0 + 3) >> 1 = 1,
        // and 11 to 39 give 3.
        netindex[previouscol] = (startpos + i) >> 1;
        for (int32_t j = previouscol + 1; j < smallval; ++j) netindex[j] = i;
        previouscol = smallval;
        startpos = i;
      }
    }
    netindex[previouscol] = (startpos + maxnetpos) >> 1;
    for (int32_t j = previouscol + 1; j < 256; ++j) netindex[j] = maxnetpos;
  }

  // Walks up and down in green from netindex[g] to find the least sum of channel differences. As
  // green is sorted, a side ends once its green gap alone reaches the best distance. The start
  // value 1000 exceeds the largest distance, 765, so some neuron is always taken; nindex turns it
  // back into a ColorMap index.
  int32_t Search(int32_t b, int32_t g, int32_t r) const {
    int32_t bestd = 1000, best = -1;
    int32_t i = netindex[g], j = i - 1;
    while (i < netsize || j >= 0) {
      if (i < netsize) {
        int32_t dist = ng[i] - g;
        if (dist >= bestd) {
          i = netsize;
        } else {
          dist = std::abs(dist) + std::abs(nb[i] - b);
          if (dist < bestd) {
            dist += std::abs(nr[i] - r);
            if (dist < bestd) {
              bestd = dist;
              best = nindex[i];
            }
          }
          ++i;
        }
      }
      if (j >= 0) {
        int32_t dist = g - ng[j];
        if (dist >= bestd) {
          j = -1;
        } else {
          dist = std::abs(dist) + std::abs(nb[j] - b);
          if (dist < bestd) {
            dist += std::abs(nr[j] - r);
            if (dist < bestd) {
              bestd = dist;
              best = nindex[j];
            }
          }
          --j;
        }
      }
    }
    return best;
  }
};

// The variance-splitting box quantizer on the 32 x 32 x 32 histogram.
// Bounds are in histogram cells: lower inclusive, upper exclusive.
struct TBLQuantizer::TBoxQuantizer {
  struct TBox {
    double variance = 0;
    double mean[3] = {0, 0, 0};  // R, G, B
    int64_t count = 0;
    int64_t hist[3][32] = {};
    int32_t lo[3] = {0, 0, 0};
    int32_t hi[3] = {32, 32, 32};
  };

  std::vector<int64_t> histogram = std::vector<int64_t>(kHistCells, 0);
  std::vector<TBox> boxes = std::vector<TBox>(kMaxBoxes);
  std::vector<uint8_t> map = std::vector<uint8_t>(kHistCells, 0);
  int64_t total = 0;
  int32_t nboxes = 0;

  void Fill(TBLBitmap& Source) {
    const int32_t w = Source.Width(), h = Source.Height();
    TBox& box = boxes[0];
    TRowReader reader(Source);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* p = reader.Row(y);
      if (p == nullptr) break;
      for (int32_t x = 0; x < w; ++x, p += 3) {
        const int32_t b = p[0] >> 3, g = p[1] >> 3, r = p[2] >> 3;
        ++box.hist[0][r];
        ++box.hist[1][g];
        ++box.hist[2][b];
        ++histogram[CellIndex(r, g, b)];
        ++total;
      }
    }
    box.count = total;
  }

  // Divides the squared deviations by the image's pixel count, not the box's, so a populous box
  // weighs more. Two pixels at cells 10 and 12 give 244 - 2 * 121 = 2, or 0.02 in an image of 100.
  void Statistics(TBox& Box) const {
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
      double s1 = 0, s2 = 0;
      for (int32_t j = Box.lo[c]; j < Box.hi[c]; ++j) {
        s1 += static_cast<double>(j) * Box.hist[c][j];
        s2 += static_cast<double>(j) * j * Box.hist[c][j];
      }
      Box.mean[c] = Box.count > 0 ? s1 / Box.count : 0;
      sum += s2 - Box.mean[c] * Box.mean[c] * Box.count;
    }
    Box.variance = total > 0 ? sum / total : 0;
  }

  // First's marginals from the cells inside its bounds; Second's are what
  // remains of the parent's. Then both shrink to their occupied range.
  void Rebuild(TBox& First, TBox& Second) const {
    // Second enters as a copy of the parent; the subtraction below depends on its marginals still
    // being the parent's.
    for (auto& h : First.hist) std::fill(std::begin(h), std::end(h), 0);
    for (int32_t r = First.lo[0]; r < First.hi[0]; ++r)
      for (int32_t g = First.lo[1]; g < First.hi[1]; ++g)
        for (int32_t b = First.lo[2]; b < First.hi[2]; ++b) {
          const int64_t n = histogram[CellIndex(r, g, b)];
          if (n == 0) continue;
          First.hist[0][r] += n;
          First.hist[1][g] += n;
          First.hist[2][b] += n;
        }
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 32; ++j) Second.hist[c][j] -= First.hist[c][j];
    for (TBox* box : {&First, &Second}) {
      for (int c = 0; c < 3; ++c) {
        int32_t first = -1, last = -1;
        for (int32_t j = 0; j < 32; ++j)
          if (box->hist[c][j] != 0) {
            if (first < 0) first = j;
            last = j;
          }
        if (first >= 0) {
          box->lo[c] = first;
          box->hi[c] = last + 1;
        }
      }
      Statistics(*box);
    }
  }

  // Splits Box along channel c into First and Second; false when the
  // channel cannot be split.
  bool TrySplit(const TBox& Box, int c, TBox& First, TBox& Second) const {
    const int32_t a = Box.lo[c], z = Box.hi[c];
    if (z == a + 1) return false;
    const double mean = Box.mean[c];
    // Cuts are tried only from half way between the lower bound and the mean to half way between
    // the mean and the upper bound. For bounds 0 and 32 with mean 16 that is cells 8 to 24.
    const int32_t s = static_cast<int32_t>(vcl::Round((a + mean) * 0.5));
    // No cell at or beyond the upper bound holds a pixel of the box.
    const int32_t e = std::min(static_cast<int32_t>(vcl::Round((z + mean) * 0.5)), z - 1);
    const int64_t count = Box.count;
    int64_t cum = 0;
    for (int32_t j = a; j < s; ++j) cum += Box.hist[c][j];
    double best = -1, acc = 0;
    int32_t split = s;
    int64_t count1 = count;
    for (int32_t t = s; t <= e; ++t) {
      cum += Box.hist[c][t];
      // A cut here would leave Second empty. If the loop stops before any candidate, count1 still
      // equals count and the test below returns false.
      if (cum == count) break;
      acc += static_cast<double>(Box.hist[c][t]) * t / count;
      const double v = static_cast<double>(cum) / static_cast<double>(count - cum) * (mean - acc) * (mean - acc);
      if (v > best) {
        best = v;
        split = t;
        count1 = cum;
      }
    }
    ++split;
    if (count1 == 0 || count - count1 == 0) return false;
    First = Box;
    Second = Box;
    First.count = count1;
    Second.count = count - count1;
    First.hi[c] = split;
    Second.lo[c] = split;
    Rebuild(First, Second);
    return true;
  }

  // Tries all three channels and keeps the split with the least remaining variance. Second goes to
  // boxes[nboxes], which must be a free slot; Build raises nboxes afterwards.
  bool Split(int32_t Index) {
    TBox bestFirst, bestSecond, first, second;
    double bestScore = kFailedSplitScore;
    bool found = false;
    for (int c = 0; c < 3; ++c) {
      if (!TrySplit(boxes[Index], c, first, second)) continue;
      const double score = first.variance + second.variance;
      if (score < bestScore) {
        bestScore = score;
        bestFirst = first;
        bestSecond = second;
        found = true;
      }
    }
    if (!found) return false;
    boxes[Index] = bestFirst;
    boxes[nboxes] = bestSecond;
    return true;
  }

  void Build(TBLBitmap& Source, int32_t Colors, std::span<TRGB> ColorMap) {
    Fill(Source);
    Statistics(boxes[0]);
    nboxes = 1;
    // Splits the box of largest variance until there are Colors boxes or no variance is left. In
    // the second case ColorMap entries from nboxes on are not written.
    while (nboxes < Colors) {
      int32_t pick = -1;
      double largest = 0;
      for (int32_t i = 0; i < nboxes; ++i)
        if (boxes[i].variance > largest) {
          largest = boxes[i].variance;
          pick = i;
        }
      if (pick < 0) break;
      if (Split(pick))
        ++nboxes;
      else
        boxes[pick].variance = 0;
    }
    for (int32_t i = 0; i < nboxes; ++i) {
      // Returns to eight bits with the low three zero: a mean of 20.4 gives 20 << 3 = 160.
      auto level = [&](int c) { return static_cast<uint8_t>(vcl::Round(boxes[i].mean[c]) << 3); };
      ColorMap[i] = TRGB{level(2), level(1), level(0)};
    }
    for (int32_t i = 0; i < nboxes; ++i) {
      const TBox& box = boxes[i];
      for (int32_t r = box.lo[0]; r < box.hi[0]; ++r)
        for (int32_t g = box.lo[1]; g < box.hi[1]; ++g)
          for (int32_t b = box.lo[2]; b < box.hi[2]; ++b) map[CellIndex(r, g, b)] = static_cast<uint8_t>(i);
    }
  }
};

// A 24-bit image not found gray gets its exact colours if they fit, else boxes or the network. An
// 8-bit image keeps its palette even when gray, and other images found gray get a ramp.
// SkipGrayTest takes the gray result as false without looking.
TBLQuantizer::TBLQuantizer(TBLBitmap& SrcBitmap, std::span<TRGB> ColorMap, int32_t NCol, bool SkipGrayTest) {
  NCol = static_cast<int32_t>(std::min<int64_t>(NCol, static_cast<int64_t>(ColorMap.size())));
  fNCol = NCol;
  fFoundColors = NCol;
  fGrayScale = !SkipGrayTest && IsGrayImage(SrcBitmap);
  // Nothing to build a palette of no colours with.
  if (NCol < 1) return;
  const TBLPixelFormat format = SrcBitmap.PixelFormat();
  if (format == bl24RGB && !fGrayScale) {
    BuildExactPalette(SrcBitmap, ColorMap);
    if (fKind == qkExact) return;
    const TBLGlobalSettings* settings = BLGlobalSettings();
    const int32_t algorithm = settings != nullptr ? settings->ColorReductionAlgorithm() : -1;
    const int32_t quality = settings != nullptr ? settings->ColorReductionQuality() : -1;
    // Without settings, or with -1, the colour count decides: 127 colours use boxes, 128 the
    // network. A setting of 1 forces boxes and other values mean the network.
    const bool box = algorithm == 1 || (algorithm == -1 && NCol < 128);
    if (box) {
      fBox = std::make_unique<TBoxQuantizer>();
      fBox->Build(SrcBitmap, std::min(NCol, kMaxBoxes), ColorMap);
      fKind = qkBox;
    } else {
      const int64_t pixels = static_cast<int64_t>(SrcBitmap.Width()) * SrcBitmap.Height();
      // The network, like the boxes, stops at 256 neurons: its radius
      // tables are sized for palettes, not for arbitrary counts.
      const int32_t netsize = std::min(NCol, kMaxBoxes);
      fNeuQuant = std::make_unique<TNeuQuant>(netsize, quality, pixels);
      fNeuQuant->Learn(SrcBitmap);
      fNeuQuant->Unbias();
      // The palette must be copied after Unbias, which scales the values to 0..255, and before
      // BuildIndex, which sorts them; nindex refers to this order.
      for (int32_t i = 0; i < netsize; ++i)
        ColorMap[i] = TRGB{static_cast<uint8_t>(fNeuQuant->nb[i]), static_cast<uint8_t>(fNeuQuant->ng[i]),
                           static_cast<uint8_t>(fNeuQuant->nr[i])};
      fNeuQuant->BuildIndex();
      fKind = qkNeuQuant;
    }
  } else if (format == bl8p) {
    // Never more entries than the source has.
    const int32_t n = std::min(NCol, SrcBitmap.PaletteLength());
    for (int32_t i = 0; i < n; ++i) ColorMap[i] = SrcBitmap.GetPalette(i);
    // The lookup copy takes all source entries, even those beyond NCol, so GetRGBIndex can return
    // an index past the entries written to ColorMap.
    fSourcePalette.resize(static_cast<size_t>(SrcBitmap.PaletteLength()));
    for (int32_t i = 0; i < SrcBitmap.PaletteLength(); ++i) fSourcePalette[i] = SrcBitmap.GetPalette(i);
    fKind = qkSourcePalette;
  } else if (fGrayScale) {
    // One entry has no step between entries: it is black like the first
    // entry of every other ramp.
    const double step = NCol > 1 ? 255.0 / (NCol - 1) : 0;
    for (int32_t i = 0; i < NCol; ++i) {
      // Sixteen entries give a step of 17: 0, 17, 34 up to 255.
      const auto v = static_cast<uint8_t>(vcl::Trunc(i * step + 0.5));
      ColorMap[i] = TRGB{v, v, v};
    }
    fKind = qkGrayRamp;
  }
}

TBLQuantizer::~TBLQuantizer() = default;

// Colours in order of first appearance, until one more than NCol turns up.
void TBLQuantizer::BuildExactPalette(TBLBitmap& Source, std::span<TRGB> ColorMap) {
  const int32_t w = Source.Width(), h = Source.Height();
  std::unordered_map<uint32_t, int32_t> found;
  found.reserve(static_cast<size_t>(std::min(fNCol, 4096)) * 2);
  std::vector<TRGB> list;
  {
    TRowReader reader(Source);
    uint32_t previous = UINT32_MAX;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* p = reader.Row(y);
      if (p == nullptr) break;
      for (int32_t x = 0; x < w; ++x, p += 3) {
        const uint32_t key = ColorKey(p[2], p[1], p[0]);
        if (key == previous) continue;
        previous = key;
        if (found.find(key) != found.end()) continue;
        // One colour too many: ColorMap, fFoundColors and fKind are still untouched, so the
        // constructor goes on to a reducing method.
        if (static_cast<int32_t>(list.size()) == fNCol) return;
        found.emplace(key, static_cast<int32_t>(list.size()));
        list.push_back(TRGB{p[0], p[1], p[2]});
      }
    }
  }
  std::copy(list.begin(), list.end(), ColorMap.begin());
  fFoundColors = static_cast<int32_t>(list.size());
  fExact = std::move(found);
  fKind = qkExact;
}

int32_t TBLQuantizer::Method() const {
  switch (fKind) {
    case qkNeuQuant: return 0;
    case qkBox: return 1;
    default: return -1;
  }
}

// What a colour without an entry gives depends on the route: -1 for an exact palette, the
// palette's size for a source palette, the nearest neuron for the network.
int32_t TBLQuantizer::GetRGBIndex(TRGB Color) const {
  switch (fKind) {
    case qkExact: {
      const auto at = fExact.find(ColorKey(Color.r, Color.g, Color.b));
      return at == fExact.end() ? -1 : at->second;
    }
    case qkSourcePalette: {
      for (size_t i = 0; i < fSourcePalette.size(); ++i)
        if (fSourcePalette[i] == Color) return static_cast<int32_t>(i);
      return static_cast<int32_t>(fSourcePalette.size());
    }
    // Red alone stands for the gray level. With 16 entries, 128 gives 8 and 255 gives 4080 / 256 =
    // 15.
    case qkGrayRamp: return Color.r * fNCol / 256;
    case qkNeuQuant: return fNeuQuant->Search(Color.b, Color.g, Color.r);
    case qkBox: return fBox->map[CellIndex(Color.r >> 3, Color.g >> 3, Color.b >> 3)];
    default: return 0;
  }
}

// Color is 0x00RRGGBB. The summed channel difference is at most 765, below the starting 1000. The
// first of equally near entries wins, and an empty palette gives 0.
int32_t NearestPaletteIndex(std::span<const TRGB> Palette, int32_t Count, uint32_t Color) {
  const int32_t r = (Color >> 16) & 0xFF, g = (Color >> 8) & 0xFF, b = Color & 0xFF;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, static_cast<int64_t>(Palette.size())));
  int32_t best = 1000, result = 0;
  for (int32_t i = 0; i < n; ++i) {
    const TRGB& p = Palette[i];
    const int32_t d = std::abs(p.r - r) + std::abs(p.g - g) + std::abs(p.b - b);
    if (d < best) {
      best = d;
      result = i;
    }
  }
  return result;
}

// Converts one row by the pair of depths; case 2408 means 24 to 8 bits. The result is the unpadded
// byte count for DestBits, 10 pixels giving 5 bytes at 4 bits, and comes back even for a pair with
// no case, which writes nothing.
int32_t ConvertRowBitDepth(const void* Source, void* Dest, int32_t SourceBits, const TBLQuantizer* Quantizer,
                           std::span<const TRGB> Palette, int32_t Width, int32_t DestBits) {
  if (Width < 0) Width = 0;
  const int64_t w = Width;
  const auto* s = static_cast<const uint8_t*>(Source);
  auto* d = static_cast<uint8_t*>(Dest);
  auto entry = [&](uint32_t Index) { return Index < Palette.size() ? Palette[Index] : TRGB{}; };
  auto putRGB = [&](int64_t x, TRGB c) {
    d[x * 3] = c.b;
    d[x * 3 + 1] = c.g;
    d[x * 3 + 2] = c.r;
  };
  auto index = [&](const uint8_t* p) {
    return Quantizer != nullptr ? Quantizer->GetRGBIndex(TRGB{p[0], p[1], p[2]}) : 0;
  };
  // Nibble x of a 4-bit row: the high nibble clears the byte first.
  auto putNibble = [&](int64_t x, int32_t v) {
    // Only four bits survive, so index 16 would be stored as 0. Pixels must come in ascending x,
    // because the odd one is ORed into the byte the even one set.
    const auto n = static_cast<uint8_t>(v & 0x0F);
    if (x % 2 == 0)
      d[x / 2] = static_cast<uint8_t>(n << 4);
    else
      d[x / 2] |= n;
  };
  auto bit = [&](int64_t x) { return (s[x / 8] >> (7 - x % 8)) & 1; };
  auto nibble = [&](int64_t x) { return x % 2 == 0 ? s[x / 2] >> 4 : s[x / 2] & 0x0F; };

  switch (SourceBits * 100 + DestBits) {
    case 101: std::memcpy(d, s, static_cast<size_t>((w + 7) / 8)); break;
    case 104:
      for (int64_t x = 0; x < w; ++x) putNibble(x, bit(x));
      break;
    case 108:
      for (int64_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(bit(x));
      break;
    case 124:
      for (int64_t x = 0; x < w; ++x) putRGB(x, entry(static_cast<uint32_t>(bit(x))));
      break;
    case 404: std::memcpy(d, s, static_cast<size_t>((w + 1) / 2)); break;
    case 408:
      for (int64_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(nibble(x));
      break;
    case 424:
      for (int64_t x = 0; x < w; ++x) putRGB(x, entry(static_cast<uint32_t>(nibble(x))));
      break;
    case 801:
      // The loop only sets bits, so the row is cleared first. Nonzero indexes become 1; x = 9 sets
      // 0x40 in d[1].
      std::memset(d, 0, static_cast<size_t>((w + 7) / 8));
      for (int64_t x = 0; x < w; ++x)
        if (s[x] != 0) d[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      break;
    case 808: std::memcpy(d, s, static_cast<size_t>(w)); break;
    case 824:
      for (int64_t x = 0; x < w; ++x) putRGB(x, entry(s[x]));
      break;
    case 2404:
      for (int64_t x = 0; x < w; ++x) putNibble(x, index(s + x * 3));
      break;
    case 2408:
      for (int64_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(index(s + x * 3));
      break;
    case 2424: std::memcpy(d, s, static_cast<size_t>(w * 3)); break;
    case 3224:
      for (int64_t x = 0; x < w; ++x) std::memcpy(d + x * 3, s + x * 4, 3);
      break;
    default: break;
  }
  switch (DestBits) {
    case 1: return static_cast<int32_t>((w + 7) / 8);
    case 4: return static_cast<int32_t>((w + 1) / 2);
    case 8: return Width;
    case 24: return static_cast<int32_t>(std::min<int64_t>(w * 3, INT32_MAX));
    default: return 0;
  }
}

}  // namespace bl
