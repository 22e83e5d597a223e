/*
 * Checks how images are reduced to a palette, the search for the nearest palette entry, and the
 * conversion of pixel rows between bit depths. The two lossy methods are compared with plain
 * reference versions that live here: a trained colour network and a quantizer that splits boxes of
 * colours. Each reference builds its palette from the same pixels as TBLQuantizer, then answers
 * the same lookups, and results must agree exactly, ties and rounding included. The other tests
 * fix the choice of method, the ramps for gray images, and what stays untouched when there is no
 * room or no rule.
 */
#include "bitmap/quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap_fixture.h"
#include "foundation/settings.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;

class QuantizerTest : public BitmapTest {};

uint8_t* Row(TBLBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// A bl24RGB bitmap of the colours, row by row.
std::unique_ptr<TBLBitmap> Image(int32_t w, int32_t h, const std::vector<TRGB>& pixels) {
  auto b = std::make_unique<TBLBitmap>(w, h, bl24RGB, blNoFill, 255);
  // Needs w * h pixels in the vector. Rows are copied one at a time to the bitmap's own row
  // addresses, which relies on TRGB being three bytes in the order blue, green, red.
  for (int32_t y = 0; y < h; ++y) std::memcpy(Row(*b, y), &pixels[static_cast<size_t>(y) * w], static_cast<size_t>(w) * 3);
  return b;
}

// Steps the caller's seed, wrapping at 32 bits, so the same seed gives the same sequence on every
// platform. The low eight bits are dropped because they repeat after short periods in such a
// generator.
uint32_t Lcg(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// Smooth colours with some noise: many distinct colours, like a photograph.
std::vector<TRGB> Gradient(int32_t w, int32_t h, uint32_t seed) {
  std::vector<TRGB> p;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int n = static_cast<int>(Lcg(seed) % 9) - 4;
      p.push_back(TRGB{static_cast<uint8_t>(std::clamp(x * 255 / std::max(w - 1, 1) + n, 0, 255)),
                       static_cast<uint8_t>(std::clamp(y * 255 / std::max(h - 1, 1) - n, 0, 255)),
                       static_cast<uint8_t>(std::clamp((x + y) * 127 / std::max(w + h - 2, 1) + 64 + n, 0, 255))});
    }
  return p;
}

// ---------------------------------------------------------------------------
// Reference NeuQuant, written plainly from the algorithm's description:
// neurons as records, the contest updating as it goes.

struct TRefNeuron {
  int b, g, r, index;
};

// The constructor trains the network, Palette reads the result and Index prepares Search. Palette
// has to come before Index, which reorders the neurons; Search depends on the table that Index
// fills.
struct TRefNeuQuant {
  std::vector<TRefNeuron> net;
  std::vector<int> bias, freq;
  int netindex[256] = {};

  TRefNeuQuant(const std::vector<TRGB>& pixels, int n, int samplefac) {
    for (int i = 0; i < n; ++i) {
      // Starts the neurons on an even gray ramp: for four of them 0, 1024, 2048 and 3072, which is
      // 0, 64, 128 and 192 once the factor 16 is removed.
      const int v = i * 4096 / n;
      net.push_back({v, v, v, 0});
      freq.push_back(65536 / n);
      bias.push_back(0);
    }
    const long long lengthcount = static_cast<long long>(pixels.size()) * 3;
    const int alphadec = 30 + (samplefac - 1) / 3;
    // Counts the pixels to learn from, one in samplefac. Nine pixels at a factor of 30 give 27 /
    // 90 = 0, so no training takes place and the starting ramp is the palette.
    const long long samplepixels = lengthcount / (3LL * samplefac);
    long long delta = samplepixels / 100;
    // Fewer than 100 samples would give 0 here, and the modulo in the training loop would then
    // divide by zero.
    if (delta == 0) delta = 1;
    int alpha = 1024;
    // The radius is kept in 64ths so that it can shrink gradually. With 256 neurons it starts at
    // 32 neighbours; with fewer than 16 it is 0 or 1, and both mean that the winner moves alone.
    int radius = (n / 8) * 64;
    int rad = radius >> 6;
    if (rad <= 1) rad = 0;
    std::vector<int> radpower(static_cast<size_t>(std::max(n / 8, 1)));
    auto powers = [&] {
      // Neighbours follow with a force that falls off as a parabola. At radius 32 and distance 16
      // the factor is (1024 - 256) * 256 / 1024 = 192, three quarters of the winner's 256.
      for (int i = 0; i < rad; ++i) radpower[i] = alpha * (((rad * rad - i * i) * 256) / (rad * rad));
    };
    powers();
    long long step = 503;
    // The step must share no factor with the number of pixels, or the walk would return to the
    // start before visiting all of them. These steps are primes, so it is enough that the count is
    // no multiple of the one chosen.
    if (lengthcount % 499 != 0) step = 499;
    else if (lengthcount % 491 != 0) step = 491;
    else if (lengthcount % 487 != 0) step = 487;
    long long pos = 0;
    for (long long i = 0; i < samplepixels;) {
      const TRGB& px = pixels[static_cast<size_t>(pos)];
      const int b = px.b << 4, g = px.g << 4, r = px.r << 4;
      // Two winners are sought: the nearest neuron, and the nearest after its bias is taken into
      // account. The first has its frequency raised, the second is moved toward the colour. Strict
      // comparisons let the lowest index win a tie.
      int bestd = 0x7FFFFFFF, bestbiasd = 0x7FFFFFFF, bestpos = -1, bestbiaspos = -1;
      for (int k = 0; k < n; ++k) {
        const int dist = std::abs(net[k].b - b) + std::abs(net[k].g - g) + std::abs(net[k].r - r);
        if (dist < bestd) {
          bestd = dist;
          bestpos = k;
        }
        const int biasdist = dist - (bias[k] >> 12);
        if (biasdist < bestbiasd) {
          bestbiasd = biasdist;
          bestbiaspos = k;
        }
        // Each neuron loses 1/1024 of its frequency and gains the same amount, scaled by 1024, as
        // bias. This happens after neuron k has been judged, so its own comparison used the old
        // values.
        const int betafreq = freq[k] >> 10;
        freq[k] -= betafreq;
        bias[k] += betafreq << 10;
      }
      // The nearest neuron pays for winning: 64 more frequency is matched by 64 * 1024 = 65536
      // less bias. Neurons that win often thus become less likely to be moved next time.
      freq[bestpos] += 64;
      bias[bestpos] -= 65536;
      const int j = bestbiaspos;
      // At the initial alpha of 1024 the winner jumps right onto the sample; later it covers alpha
      // / 1024 of the distance.
      net[j].b -= alpha * (net[j].b - b) / 1024;
      net[j].g -= alpha * (net[j].g - g) / 1024;
      net[j].r -= alpha * (net[j].r - r) / 1024;
      if (rad > 0) {
        // Both limits are exclusive and stay within the network. Near an end one side stops early,
        // so the loop runs on while either side has neighbours and each one is tested again
        // inside.
        const int lo = std::max(j - rad, -1), hi = std::min(j + rad, n);
        for (int m = 1; j + m < hi || j - m > lo; ++m) {
          const int a = radpower[m];
          for (int k : {j + m, j - m}) {
            if ((k == j + m && k < hi) || (k == j - m && k > lo)) {
              net[k].b -= a * (net[k].b - b) / 262144;
              net[k].g -= a * (net[k].g - g) / 262144;
              net[k].r -= a * (net[k].r - r) / 262144;
            }
          }
        }
      }
      // The modulo also handles images smaller than the step: with 200 pixels and a step of 499
      // the positions are 0, 99, 198, 97 and so on.
      pos = (pos + step) % static_cast<long long>(pixels.size());
      ++i;
      // After each delta samples both the force and the reach shrink, and the table has to be
      // rebuilt because it depends on both.
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / 30;
        rad = radius >> 6;
        if (rad <= 1) rad = 0;
        powers();
      }
    }
    for (int i = 0; i < n; ++i) {
      // Removes the factor 16 with rounding, so 1032 becomes (1032 + 8) >> 4 = 65. The index is
      // stored now, while array order is still palette order.
      net[i].b = std::min((net[i].b + 8) >> 4, 255);
      net[i].g = std::min((net[i].g + 8) >> 4, 255);
      net[i].r = std::min((net[i].r + 8) >> 4, 255);
      net[i].index = i;
    }
  }

  std::vector<TRGB> Palette() const {
    std::vector<TRGB> p;
    for (const TRefNeuron& k : net) p.push_back(TRGB{uint8_t(k.b), uint8_t(k.g), uint8_t(k.r)});
    return p;
  }

  // Sorts the neurons by green and fills a table with the place where Search starts for each green
  // value. For greens 10, 10 and 40 the entry for 10 is (0 + 2) >> 1 = 1, the middle of its run,
  // and 11 to 39 point at neuron 2, the next one up.
  void Index() {
    const int n = static_cast<int>(net.size());
    // Stable selection by green: the first smallest moves forward.
    for (int i = 0; i < n; ++i) {
      int small = i;
      for (int j = i + 1; j < n; ++j)
        if (net[j].g < net[small].g) small = j;
      std::swap(net[i], net[small]);
    }
    int previous = 0, start = 0;
    for (int i = 0; i < n; ++i) {
      if (net[i].g != previous) {
        netindex[previous] = (start + i) >> 1;
        for (int j = previous + 1; j < net[i].g; ++j) netindex[j] = i;
        previous = net[i].g;
        start = i;
      }
    }
    netindex[previous] = (start + n - 1) >> 1;
    for (int j = previous + 1; j < 256; ++j) netindex[j] = n - 1;
  }

  // Walks outward from the start entry, one step up and one step down per round. The order matters
  // for equal distances: the first neuron met is kept, and up comes before down.
  int Search(int b, int g, int r) const {
    const int n = static_cast<int>(net.size());
    // The largest possible distance is 3 * 255 = 765, so the first neuron looked at beats 1000 and
    // best is set whenever the network has a neuron.
    int bestd = 1000, best = -1;
    int up = netindex[g], down = up - 1;
    while (up < n || down >= 0) {
      if (up < n) {
        const TRefNeuron& p = net[up];
        // The neurons are sorted by green. Once green alone is as far off as the best match,
        // everything further this way is too, and the direction is closed.
        if (p.g - g >= bestd) {
          up = n;
        } else {
          ++up;
          const int d = std::abs(p.g - g) + std::abs(p.b - b);
          if (d < bestd && d + std::abs(p.r - r) < bestd) {
            bestd = d + std::abs(p.r - r);
            best = p.index;
          }
        }
      }
      if (down >= 0) {
        const TRefNeuron& p = net[down];
        if (g - p.g >= bestd) {
          down = -1;
        } else {
          --down;
          const int d = std::abs(p.g - g) + std::abs(p.b - b);
          if (d < bestd && d + std::abs(p.r - r) < bestd) {
            bestd = d + std::abs(p.r - r);
            best = p.index;
          }
        }
      }
    }
    return best;
  }
};

// ---------------------------------------------------------------------------
// Reference box quantizer, again from the description: every marginal is
// counted afresh from the histogram cells inside a box.

struct TRefBox {
  int lo[3] = {0, 0, 0}, hi[3] = {32, 32, 32};
  long long count = 0;
  long long hist[3][32] = {};
  double mean[3] = {0, 0, 0};
  double variance = 0;
};

// Builds palette and lookup in its constructor. Colours are cut to 5 bits per part, which gives 32
// * 32 * 32 = 32768 cells, and boxes of cells are split until there are enough of them.
struct TRefBoxQuantizer {
  std::vector<long long> cells = std::vector<long long>(32768, 0);
  long long total = 0;
  std::vector<TRefBox> boxes;
  std::vector<int> map = std::vector<int>(32768, 0);

  static int Cell(int r, int g, int b) { return r * 1024 + g * 32 + b; }

  // Clears the marginals first, so a copy of a larger box keeps no counts from outside its new
  // bounds.
  void Count(TRefBox& box) const {
    std::memset(box.hist, 0, sizeof box.hist);
    box.count = 0;
    for (int r = box.lo[0]; r < box.hi[0]; ++r)
      for (int g = box.lo[1]; g < box.hi[1]; ++g)
        for (int b = box.lo[2]; b < box.hi[2]; ++b) {
          const long long n = cells[Cell(r, g, b)];
          box.hist[0][r] += n;
          box.hist[1][g] += n;
          box.hist[2][b] += n;
          box.count += n;
        }
  }
  // Pulls each side in to the first and last plane that holds pixels; it needs the marginals from
  // Count. Since the planes removed are empty, those marginals stay right. An axis without any
  // pixels keeps its bounds.
  void Shrink(TRefBox& box) const {
    for (int c = 0; c < 3; ++c) {
      int first = -1, last = -1;
      for (int j = 0; j < 32; ++j)
        if (box.hist[c][j] != 0) {
          if (first < 0) first = j;
          last = j;
        }
      if (first >= 0) {
        box.lo[c] = first;
        box.hi[c] = last + 1;
      }
    }
  }
  // Divides by the box's count, so it must not be empty. The variance is weighted by the box's
  // share of all pixels: 49 pixels in cell 1 and one in cell 25 give a mean of 1.48 and (674 -
  // 109.52) / 50, about 11.29.
  void Stats(TRefBox& box) const {
    double v = 0;
    for (int c = 0; c < 3; ++c) {
      double s1 = 0, s2 = 0;
      for (int j = box.lo[c]; j < box.hi[c]; ++j) {
        s1 += double(j) * box.hist[c][j];
        s2 += double(j) * j * box.hist[c][j];
      }
      box.mean[c] = s1 / box.count;
      v += s2 - box.mean[c] * box.mean[c] * box.count;
    }
    box.variance = v / total;
  }

  TRefBoxQuantizer(const std::vector<TRGB>& pixels, int ncol, std::vector<TRGB>& palette) {
    for (const TRGB& p : pixels) ++cells[Cell(p.r >> 3, p.g >> 3, p.b >> 3)];
    total = static_cast<long long>(pixels.size());
    TRefBox first;
    Count(first);
    Stats(first);
    boxes.push_back(first);
    while (static_cast<int>(boxes.size()) < ncol) {
      int pick = -1;
      // Takes the box with the greatest variance, the earlier one on a tie. If every box is down
      // to zero there is nothing left to split, and the palette ends up shorter than ncol.
      for (int i = 0; i < static_cast<int>(boxes.size()); ++i)
        if (boxes[i].variance > 0 && (pick < 0 || boxes[i].variance > boxes[pick].variance)) pick = i;
      if (pick < 0) break;
      const TRefBox box = boxes[pick];
      double bestScore = 17523.6;
      TRefBox bestA, bestB;
      for (int c = 0; c < 3; ++c) {
        const int a = box.lo[c], z = box.hi[c];
        // A box one cell thick on this axis has no inner boundary to split at.
        if (z == a + 1) continue;
        // The split is sought between the midpoints of lower bound and mean and of mean and upper
        // bound. For bounds 0 and 32 with a mean of 10 that is 5 to 21. Halves go to the even
        // number under the default rounding mode.
        const int s = static_cast<int>(std::nearbyint((a + box.mean[c]) * 0.5));
        const int e = static_cast<int>(std::nearbyint((z + box.mean[c]) * 0.5));
        long long cum = 0;
        for (int j = a; j < s; ++j) cum += box.hist[c][j];
        double best = -1, acc = 0;
        int split = s;
        long long count1 = box.count;
        // The test against 32 is needed because e can round up to 32 when the box reaches the last
        // cell, and the marginals end at 31.
        for (int t = s; t <= e && t < 32; ++t) {
          cum += box.hist[c][t];
          // Once all pixels lie on the lower side, the upper count is zero and the next division
          // would fail.
          if (cum == box.count) break;
          acc += double(box.hist[c][t]) * t / box.count;
          const double v = double(cum) / double(box.count - cum) * (box.mean[c] - acc) * (box.mean[c] - acc);
          if (v > best) {
            best = v;
            split = t;
            count1 = cum;
          }
        }
        // t was the last cell of the lower part. Adding one makes it the exclusive upper bound of
        // A and the first cell of B.
        ++split;
        // A split that leaves one side without pixels is dropped here, before Stats would divide
        // by a zero count.
        if (count1 == 0 || count1 == box.count) continue;
        TRefBox A = box, B = box;
        A.hi[c] = split;
        B.lo[c] = split;
        Count(A);
        Count(B);
        Shrink(A);
        Shrink(B);
        Stats(A);
        Stats(B);
        if (A.variance + B.variance < bestScore) {
          bestScore = A.variance + B.variance;
          bestA = A;
          bestB = B;
        }
      }
      // The first half replaces the box and the second goes to the end. This order decides the
      // palette indices, so it has to match the quantizer's.
      if (bestScore < 17523.6) {
        boxes[pick] = bestA;
        boxes.push_back(bestB);
      } else {
        // No axis gave a usable split. Setting the variance to zero stops this box from being
        // picked again, which would otherwise repeat without end.
        boxes[pick].variance = 0;
      }
    }
    for (const TRefBox& b : boxes)
      palette.push_back(TRGB{uint8_t(int(std::nearbyint(b.mean[2])) << 3), uint8_t(int(std::nearbyint(b.mean[1])) << 3),
                             uint8_t(int(std::nearbyint(b.mean[0])) << 3)});
    // Cells that Shrink cut away belong to no box and keep the map's initial 0. The pixels' own
    // cells all lie inside a box.
    for (size_t i = 0; i < boxes.size(); ++i)
      for (int r = boxes[i].lo[0]; r < boxes[i].hi[0]; ++r)
        for (int g = boxes[i].lo[1]; g < boxes[i].hi[1]; ++g)
          for (int b = boxes[i].lo[2]; b < boxes[i].hi[2]; ++b) map[Cell(r, g, b)] = static_cast<int>(i);
  }
};

// ---------------------------------------------------------------------------

TEST_F(QuantizerTest, ExactPaletteInOrderOfFirstAppearance) {
  std::vector<TRGB> pixels;
  uint32_t seed = 5;
  std::vector<TRGB> distinct;
  for (int i = 0; i < 16; ++i) distinct.push_back(TRGB{uint8_t(i * 16), uint8_t(255 - i * 7), uint8_t(i * 3 + 1)});
  // The first 16 pixels take the colours in the order 0, 5, 10, 15, 4 and so on. As 5 and 16 share
  // no factor each appears once, so order of appearance differs from the order in distinct.
  for (int i = 0; i < 64; ++i) pixels.push_back(distinct[i < 16 ? (i * 5) % 16 : Lcg(seed) % 16]);
  auto b = Image(8, 8, pixels);
  std::vector<TRGB> map(256, TRGB{1, 2, 3});
  TBLQuantizer q(*b, map, 16, false);
  EXPECT_FALSE(q.GrayScale());
  EXPECT_EQ(q.FoundColors(), 16);
  EXPECT_EQ(q.Method(), -1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(map[i], distinct[(i * 5) % 16]) << i;
  // The entry after the last colour keeps its old value, which shows that no more than the found
  // colours are written.
  EXPECT_EQ(map[16], (TRGB{1, 2, 3}));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(map[q.GetRGBIndex(pixels[i])], pixels[i]);
  EXPECT_EQ(q.GetRGBIndex(TRGB{9, 9, 8}), -1);

  // Fewer colours than asked: the count found.
  std::vector<TRGB> few(map.size());
  TBLQuantizer q2(*b, few, 256, false);
  EXPECT_EQ(q2.FoundColors(), 16);
}

TEST_F(QuantizerTest, TheSettingsChooseTheMethodBeyondAnExactPalette) {
  auto b = Image(40, 30, Gradient(40, 30, 1));
  std::vector<TRGB> map(256);
  struct TCase {
    int32_t Algorithm, NCol, Method;
  };
  // With -1 the number of colours decides: up to 127 the box quantizer (1), from 128 on the
  // network (0). A value such as 7, which names no method, gives the network as well.
  for (const TCase& c : {TCase{-1, 16, 1}, TCase{-1, 127, 1}, TCase{-1, 128, 0}, TCase{-1, 256, 0},
                         TCase{0, 16, 0}, TCase{1, 200, 1}, TCase{7, 16, 0}}) {
    BLGlobalSettings()->SetColorReductionAlgorithm(c.Algorithm);
    TBLQuantizer q(*b, map, c.NCol, false);
    EXPECT_EQ(q.Method(), c.Method) << c.Algorithm << " " << c.NCol;
    EXPECT_EQ(q.FoundColors(), c.NCol);
  }
  // One colour more than NCol gives up the exact palette too.
  std::vector<TRGB> pixels(17);
  for (int i = 0; i < 17; ++i) pixels[i] = TRGB{uint8_t(i), uint8_t(i * 2), uint8_t(200)};
  auto seventeen = Image(17, 1, pixels);
  BLGlobalSettings()->SetColorReductionAlgorithm(-1);
  EXPECT_EQ(TBLQuantizer(*seventeen, map, 16, false).Method(), 1);
  EXPECT_EQ(TBLQuantizer(*seventeen, map, 17, false).Method(), -1);
}

TEST_F(QuantizerTest, GrayImagesGetARamp) {
  std::vector<TRGB> pixels;
  for (int i = 0; i < 256; ++i) pixels.push_back(TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
  // The repeated gray makes 257 pixels but still 256 distinct colours, which matters for the exact
  // palette further down.
  pixels.push_back(TRGB{7, 7, 7});
  auto b = Image(257, 1, pixels);
  std::vector<TRGB> map(256);
  TBLQuantizer q(*b, map, 256, false);
  EXPECT_TRUE(q.GrayScale());
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(map[i], (TRGB{uint8_t(i), uint8_t(i), uint8_t(i)}));
    EXPECT_EQ(q.GetRGBIndex(TRGB{0, 0, uint8_t(i)}), i);  // only red counts
  }
  TBLQuantizer q16(*b, map, 16, false);
  // Sixteen entries are spread from black to white in steps of 255 / 15 = 17.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(map[i].g, static_cast<uint8_t>(std::trunc(i * 17.0 + 0.5))) << i;
  // On a ramp the entry is computed, not searched: 200 * 16 / 256 = 12.5, cut to 12.
  EXPECT_EQ(q16.GetRGBIndex(TRGB{0, 0, 200}), 200 * 16 / 256);

  // One entry: black, and every colour maps to it.
  map.assign(256, TRGB{5, 5, 5});
  TBLQuantizer q1(*b, map, 1, false);
  EXPECT_EQ(map[0], (TRGB{0, 0, 0}));
  EXPECT_EQ(map[1], (TRGB{5, 5, 5}));
  EXPECT_EQ(q1.GetRGBIndex(TRGB{255, 255, 255}), 0);

  // Without the gray test the colours themselves decide.
  TBLQuantizer exact(*b, map, 256, true);
  EXPECT_FALSE(exact.GrayScale());
  EXPECT_EQ(exact.Method(), -1);  // 256 grays fit exactly
  EXPECT_EQ(TBLQuantizer(*b, map, 255, true).Method(), 0);

  // Gray formats are gray without looking.
  TBLBitmap gray(4, 4, bl8g, 9, 255);
  // The gray format gets the ramp although every pixel holds the same value. Four entries step by
  // 85, so entry 3 is 255.
  TBLQuantizer g(gray, map, 4, false);
  EXPECT_TRUE(g.GrayScale());
  EXPECT_EQ(map[3], (TRGB{255, 255, 255}));
}

TEST_F(QuantizerTest, PaletteSourcesPassTheirPaletteThrough) {
  TBLBitmap b(4, 1, bl8p, 0, 255);
  // A gray palette in reverse: the mapping must follow the palette, not a
  // ramp, although the image counts as gray.
  for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i)});
  // The map is longer than the 256 palette entries, so the tail shows whether anything is written
  // past them.
  std::vector<TRGB> map(300, TRGB{1, 1, 1});
  TBLQuantizer q(b, map, 300, false);
  EXPECT_TRUE(q.GrayScale());
  EXPECT_EQ(map[0], (TRGB{255, 255, 255}));
  EXPECT_EQ(map[255], (TRGB{0, 0, 0}));
  // No more entries than the source palette has.
  EXPECT_EQ(map[256], (TRGB{1, 1, 1}));
  EXPECT_EQ(map[299], (TRGB{1, 1, 1}));
  // Entry i holds 255 - i, so gray 10 is found at 245. A ramp would have given another index.
  EXPECT_EQ(q.GetRGBIndex(TRGB{10, 10, 10}), 245);
  EXPECT_EQ(q.GetRGBIndex(TRGB{10, 10, 11}), 256);  // not in the palette: its length

  // A ColorMap shorter than NCol is not overrun.
  std::vector<TRGB> small(4);
  TBLQuantizer q4(b, small, 16, false);
  EXPECT_EQ(small[3], (TRGB{252, 252, 252}));
}

TEST_F(QuantizerTest, FormatsWithoutAPaletteWayLeaveTheMapAlone) {
  TBLBitmap b(2, 1, bl48RGB, blNoFill, 255);
  // Two pixels of three 16-bit parts each, the first one coloured, so the image does not count as
  // gray.
  const uint16_t words[6] = {100, 200, 300, 0, 0, 0};
  std::memcpy(Row(b, 0), words, sizeof words);
  std::vector<TRGB> map(8, TRGB{4, 4, 4});
  TBLQuantizer q(b, map, 8, false);
  EXPECT_FALSE(q.GrayScale());
  EXPECT_EQ(map[0], (TRGB{4, 4, 4}));
  EXPECT_EQ(q.GetRGBIndex(TRGB{1, 2, 3}), 0);
  std::vector<TRGB> none;
  TBLQuantizer empty(b, none, 8, false);  // no room: nothing made
  EXPECT_EQ(empty.GetRGBIndex(TRGB{1, 2, 3}), 0);
}

// NeuQuant against the reference on images with more colours than NCol,
// with the sample factors the quality gives: 1 for a small image at
// quality -1, 15 at quality 50, 30 (the limit) for a million pixels, 23
// for 499 x 491. Pixel counts that are multiples of 499 (and of 491) step
// by the next prime; an image smaller than the step wraps around.
TEST_F(QuantizerTest, NeuQuantMatchesTheReference) {
  // SampleFactor is what the quantizer should derive from image size and quality; the reference is
  // given it directly. A wrong derivation therefore shows up as a different palette.
  struct TCase {
    int32_t W, H, NCol, Quality, SampleFactor;
  };
  for (const TCase& c : {TCase{100, 10, 64, -1, 1}, TCase{64, 64, 256, 50, 15}, TCase{33, 17, 5, 100, 1},
                         TCase{1000, 1000, 256, -1, 30}, TCase{3, 3, 4, 0, 30}, TCase{499, 1, 16, -1, 1},
                         TCase{499, 491, 64, -1, 23}, TCase{20, 10, 8, -1, 1}}) {
    BLGlobalSettings()->SetColorReductionAlgorithm(0);
    BLGlobalSettings()->SetColorReductionQuality(c.Quality);
    const std::vector<TRGB> pixels = Gradient(c.W, c.H, static_cast<uint32_t>(c.W * 7 + c.NCol));
    auto b = Image(c.W, c.H, pixels);
    std::vector<TRGB> map(256);
    TBLQuantizer q(*b, map, c.NCol, false);
    ASSERT_EQ(q.Method(), 0) << c.W;
    TRefNeuQuant ref(pixels, c.NCol, c.SampleFactor);
    const std::vector<TRGB> expected = ref.Palette();
    for (int i = 0; i < c.NCol; ++i) ASSERT_EQ(map[i], expected[i]) << c.W << "x" << c.H << " entry " << i;
    // Index sorts the network in place, so the palette had to be read before this call.
    ref.Index();
    uint32_t seed = 99;
    for (int k = 0; k < 2000; ++k) {
      // Braces evaluate their parts from left to right, so blue, green and red take the random
      // numbers in a fixed order.
      const TRGB colour{uint8_t(Lcg(seed)), uint8_t(Lcg(seed)), uint8_t(Lcg(seed))};
      ASSERT_EQ(q.GetRGBIndex(colour), ref.Search(colour.b, colour.g, colour.r)) << k;
    }
  }
}

TEST_F(QuantizerTest, BoxQuantizerMatchesTheReference) {
  BLGlobalSettings()->SetColorReductionAlgorithm(1);
  for (int32_t ncol : {2, 5, 16, 64}) {
    // Three clusters of noisy colours and a gradient.
    std::vector<TRGB> pixels = Gradient(30, 20, 3);
    uint32_t seed = static_cast<uint32_t>(ncol);
    for (int i = 0; i < 300; ++i) {
      const int k = i % 3;
      // Replaces every second pixel, up to index 598 of 600. Blue and green fall into three narrow
      // groups while red ranges freely, so the splits have to use different axes.
      pixels[static_cast<size_t>(i * 2)] = TRGB{uint8_t(k * 100 + Lcg(seed) % 30), uint8_t(200 - k * 80 + Lcg(seed) % 20),
                                                uint8_t(Lcg(seed) % 256)};
    }
    auto b = Image(30, 20, pixels);
    std::vector<TRGB> map(256, TRGB{});
    TBLQuantizer q(*b, map, ncol, false);
    ASSERT_EQ(q.Method(), 1);
    std::vector<TRGB> expected;
    TRefBoxQuantizer ref(pixels, ncol, expected);
    ASSERT_EQ(static_cast<int>(expected.size()), ncol);
    for (int i = 0; i < ncol; ++i) {
      EXPECT_EQ(map[i], expected[i]) << ncol << " entry " << i;
      // Means are taken in 5-bit cells and shifted back by 3, so the low three bits of each part
      // are zero.
      EXPECT_EQ(map[i].r % 8 + map[i].g % 8 + map[i].b % 8, 0);
    }
    for (int cell = 0; cell < 32768; ++cell) {
      // Undoes Cell: blue is the lowest five bits, then green, then red. The low bits 5 and 7
      // added to blue and red must not change the answer, since a lookup works on whole cells.
      const TRGB colour{uint8_t((cell & 31) << 3 | 5), uint8_t(((cell >> 5) & 31) << 3), uint8_t((cell >> 10) << 3 | 7)};
      ASSERT_EQ(q.GetRGBIndex(colour), ref.map[cell]) << ncol << " cell " << cell;
    }
  }
  // One colour asked for: one box, at the mean.
  std::vector<TRGB> one(50, TRGB{10, 20, 30});
  one[0] = TRGB{200, 20, 30};
  auto b = Image(50, 1, one);
  std::vector<TRGB> map(256);
  TBLQuantizer q(*b, map, 1, false);
  EXPECT_EQ(q.Method(), 1);
  // Cells: red 3, green 2, blue 1 (49 pixels) and 25 (one): mean blue
  // 1.48 rounds to 1.
  EXPECT_EQ(map[0], (TRGB{8, 16, 24}));
}

TEST(NearestPaletteIndexTest, CityBlockFirstNearestWins) {
  // Entries are blue, green, red, while the number searched for has red in its highest byte. So
  // 0x0F0000 is 15 away from entry 0, 25 from entry 1 and 5 from entry 2.
  const std::vector<TRGB> palette = {{0, 0, 0}, {10, 10, 10}, {0, 0, 20}, {10, 10, 10}};
  EXPECT_EQ(NearestPaletteIndex(palette, 4, 0x0A0A0A), 1);   // exact, the first of two
  EXPECT_EQ(NearestPaletteIndex(palette, 4, 0x0F0000), 2);   // red 15: 5 from entry 2, 15 from entry 1
  EXPECT_EQ(NearestPaletteIndex(palette, 4, 0x050000 | 0x0505), 0);  // 15 from 0 and from 1: the first
  EXPECT_EQ(NearestPaletteIndex(palette, 1, 0x0A0A0A), 0);   // only the first entry counted
  EXPECT_EQ(NearestPaletteIndex(palette, 99, 0x0F0000), 2);  // count limited to the palette
  EXPECT_EQ(NearestPaletteIndex({}, 5, 0x123456), 0);
}

TEST(ConvertRowBitDepthTest, EveryPair) {
  const std::vector<TRGB> palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  const int w = 10;
  // One buffer is used again for each conversion, so a check sees leftovers of the previous one
  // unless the call writes the bytes it should.
  std::vector<uint8_t> d(64, 0xEE);
  auto rgb = [&](int x) { return TRGB{d[3 * x], d[3 * x + 1], d[3 * x + 2]}; };

  const uint8_t bits[2] = {0xA5, 0x40};  // 1 0 1 0 0 1 0 1 | 0 1
  // The result is the number of bytes that w pixels take at the destination depth, rounded up: 10
  // pixels need 2 bytes at 1 bit, 5 at 4 bits and 30 at 24.
  EXPECT_EQ(ConvertRowBitDepth(bits, d.data(), 1, nullptr, palette, w, 1), 2);
  EXPECT_EQ(d[0], 0xA5);
  EXPECT_EQ(ConvertRowBitDepth(bits, d.data(), 1, nullptr, palette, w, 4), 5);
  // The first pixel of a pair goes into the high half of the byte: 1, 0 gives 0x10 and 0, 1 gives
  // 0x01.
  EXPECT_EQ((std::vector<uint8_t>(d.begin(), d.begin() + 5)), (std::vector<uint8_t>{0x10, 0x10, 0x01, 0x01, 0x01}));
  EXPECT_EQ(ConvertRowBitDepth(bits, d.data(), 1, nullptr, palette, w, 8), 10);
  EXPECT_EQ((std::vector<uint8_t>(d.begin(), d.begin() + 10)), (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(ConvertRowBitDepth(bits, d.data(), 1, nullptr, palette, w, 24), 30);
  EXPECT_EQ(rgb(0), palette[1]);
  EXPECT_EQ(rgb(1), palette[0]);

  const uint8_t nibbles[5] = {0x12, 0x0F, 0x21, 0x00, 0x30};
  EXPECT_EQ(ConvertRowBitDepth(nibbles, d.data(), 4, nullptr, palette, w, 4), 5);
  EXPECT_EQ(d[4], 0x30);
  EXPECT_EQ(ConvertRowBitDepth(nibbles, d.data(), 4, nullptr, palette, w, 8), 10);
  EXPECT_EQ((std::vector<uint8_t>(d.begin(), d.begin() + 10)), (std::vector<uint8_t>{1, 2, 0, 15, 2, 1, 0, 0, 3, 0}));
  ConvertRowBitDepth(nibbles, d.data(), 4, nullptr, palette, w, 24);
  EXPECT_EQ(rgb(0), palette[1]);
  EXPECT_EQ(rgb(1), palette[2]);
  EXPECT_EQ(rgb(3), (TRGB{}));  // index 15 lies beyond the palette: black

  const uint8_t bytes[10] = {1, 0, 0, 1, 1, 1, 0, 0, 2, 0};
  // Filling with ones shows that zero pixels clear their bits. The first eight bytes give
  // 10011100, or 0x9C, and index 2 counts as set just like 1, which gives 0x80.
  std::fill(d.begin(), d.end(), 0xFF);
  EXPECT_EQ(ConvertRowBitDepth(bytes, d.data(), 8, nullptr, palette, w, 1), 2);
  EXPECT_EQ(d[0], 0x9C);
  EXPECT_EQ(d[1], 0x80);
  EXPECT_EQ(ConvertRowBitDepth(bytes, d.data(), 8, nullptr, palette, w, 8), 10);
  EXPECT_EQ(d[8], 2);
  ConvertRowBitDepth(bytes, d.data(), 8, nullptr, palette, w, 24);
  EXPECT_EQ(rgb(8), palette[2]);

  // Colours through a quantizer (an exact palette of the row's colours).
  TBLBitmap image(3, 1, bl24RGB, blNoFill, 255);
  const uint8_t colours[9] = {10, 20, 30, 40, 50, 60, 10, 20, 30};
  std::memcpy(image.GetScanline(0), colours, 9);
  std::vector<TRGB> map(16);
  // The row has two colours, so the quantizer numbers them 0 and 1 by first appearance and the
  // three pixels become 0, 1, 0.
  TBLQuantizer q(image, map, 16, false);
  std::fill(d.begin(), d.end(), 0xFF);
  EXPECT_EQ(ConvertRowBitDepth(colours, d.data(), 24, &q, palette, 3, 4), 2);
  EXPECT_EQ(d[0], 0x01);  // the destination need not be cleared first
  EXPECT_EQ(d[1], 0x00);
  EXPECT_EQ(ConvertRowBitDepth(colours, d.data(), 24, &q, palette, 3, 8), 3);
  EXPECT_EQ((std::vector<uint8_t>(d.begin(), d.begin() + 3)), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(ConvertRowBitDepth(colours, d.data(), 24, nullptr, palette, 3, 24), 9);
  EXPECT_EQ(d[3], 40);
  const uint8_t quads[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The fourth byte of each 32-bit pixel is dropped, here 4 and 8.
  EXPECT_EQ(ConvertRowBitDepth(quads, d.data(), 32, nullptr, palette, 2, 24), 6);
  EXPECT_EQ((std::vector<uint8_t>(d.begin(), d.begin() + 6)), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));

  // Pairs without a rule write nothing; the count still follows DestBits.
  std::fill(d.begin(), d.end(), 0xEE);
  // The return value alone does not tell whether anything was converted: 8 to 4 bits reports 5
  // bytes and leaves the buffer as it was.
  EXPECT_EQ(ConvertRowBitDepth(bytes, d.data(), 8, nullptr, palette, w, 4), 5);
  EXPECT_EQ(ConvertRowBitDepth(bytes, d.data(), 16, nullptr, palette, w, 16), 0);
  EXPECT_EQ(d[0], 0xEE);
}

}  // namespace
