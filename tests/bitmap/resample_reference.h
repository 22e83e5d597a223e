// Plain reference resamplers for the resampling tests: every sample worked
// out on its own from the rules (double precision, no caching, no fixed
// point beyond what the rules name), plus helpers that move pixels between
// bitmaps and plain sample arrays.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"

namespace resampletest {

using namespace bl;

// Samples of an image, channel by channel, row by row.
struct Plane {
  int W = 0, H = 0, C = 1;
  std::vector<int64_t> v;
  Plane() = default;
  Plane(int w, int h, int c) : W(w), H(h), C(c), v(static_cast<size_t>(w) * h * c, 0) {}
  int64_t& at(int x, int y, int c = 0) { return v[(static_cast<size_t>(y) * W + x) * C + c]; }
  int64_t at(int x, int y, int c = 0) const { return v[(static_cast<size_t>(y) * W + x) * C + c]; }
  // Clamped into the image.
  int64_t clamped(int64_t x, int64_t y, int c = 0) const {
    return at(static_cast<int>(std::clamp<int64_t>(x, 0, W - 1)), static_cast<int>(std::clamp<int64_t>(y, 0, H - 1)), c);
  }
};

inline int ChannelsOf(TBLPixelFormat f) {
  switch (f) {
    case bl24RGB: case bl48RGB: case blCIELab: return 3;
    case bl32RGB: case blCMYK: return 4;
    case bl32f: return 4;  // the bytes of the float
    default: return 1;
  }
}

inline bool IsWordFormat(TBLPixelFormat f) { return f == bl16g || f == bl48RGB; }

// bl1g: 0 / 255 per bit; 16-bit formats: words; others: bytes.
inline Plane ReadPlane(TBLBaseBitmap& b) {
  const TBLPixelFormat f = b.PixelFormat();
  Plane p(b.Width(), b.Height(), ChannelsOf(f));
  for (int y = 0; y < p.H; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < p.W; ++x)
      for (int c = 0; c < p.C; ++c) {
        const int64_t i = static_cast<int64_t>(x) * p.C + c;
        if (f == bl1g)
          p.at(x, y, c) = (row[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
        else if (IsWordFormat(f)) {
          uint16_t w;
          std::memcpy(&w, row + i * 2, 2);
          p.at(x, y, c) = w;
        } else {
          p.at(x, y, c) = row[i];
        }
      }
  }
  if (auto* bitmap = dynamic_cast<TBLBitmap*>(&b)) bitmap->UnmapAllRows();
  return p;
}

inline void WritePlane(TBLBaseBitmap& b, const Plane& p) {
  const TBLPixelFormat f = b.PixelFormat();
  for (int y = 0; y < p.H; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < p.W; ++x)
      for (int c = 0; c < p.C; ++c) {
        const int64_t i = static_cast<int64_t>(x) * p.C + c;
        if (f == bl1g) {
          const auto bit = static_cast<uint8_t>(0x80 >> (x & 7));
          if (p.at(x, y) != 0)
            row[x >> 3] |= bit;
          else
            row[x >> 3] &= static_cast<uint8_t>(~bit);
        } else if (IsWordFormat(f)) {
          const auto w = static_cast<uint16_t>(p.at(x, y, c));
          std::memcpy(row + i * 2, &w, 2);
        } else {
          row[i] = static_cast<uint8_t>(p.at(x, y, c));
        }
      }
  }
  if (auto* bitmap = dynamic_cast<TBLBitmap*>(&b)) bitmap->UnmapAllRows();
}

inline Plane RandomPlane(int w, int h, int c, int64_t max, uint32_t seed) {
  Plane p(w, h, c);
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int64_t> dist(0, max);
  for (auto& s : p.v) s = dist(gen);
  return p;
}

// A bitmap of format f filled with random samples (bits for bl1g).
// bl32f gets floats 0..1.
inline std::unique_ptr<TBLBitmap> RandomBitmap(int w, int h, TBLPixelFormat f, uint32_t seed) {
  auto b = std::make_unique<TBLBitmap>(w, h, f, 0, 255);
  if (f == bl32f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (int y = 0; y < h; ++y) {
      auto* row = static_cast<float*>(b->GetScanline(y));
      for (int x = 0; x < w; ++x) row[x] = dist(gen);
    }
    return b;
  }
  Plane p = RandomPlane(w, h, ChannelsOf(f), f == bl1g ? 1 : (IsWordFormat(f) ? 65535 : 255), seed);
  WritePlane(*b, p);
  return b;
}

inline int64_t MaxDiff(const Plane& a, const Plane& b) {
  EXPECT_EQ(a.W, b.W);
  EXPECT_EQ(a.H, b.H);
  EXPECT_EQ(a.C, b.C);
  if (a.v.size() != b.v.size()) return INT64_MAX;
  int64_t d = 0;
  for (size_t i = 0; i < a.v.size(); ++i) d = std::max<int64_t>(d, a.v[i] > b.v[i] ? a.v[i] - b.v[i] : b.v[i] - a.v[i]);
  return d;
}

// Settings for one test, gone afterwards.
class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override { bl::CreateGlobalSettings(); }
  void TearDown() override { bl::FreeGlobalSettings(); }
};

// ---- Kernel filters

inline double RefSinc(double t) { return t == 0 ? 1 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t); }

inline double RefKernel(TResampleFilter f, double x) {
  const double ax = std::fabs(x);
  switch (f) {
    case rfTriangle: return ax < 1 ? 1 - ax : 0;
    case rfHermite: return ax < 1 ? (2 * ax - 3) * ax * ax + 1 : 0;
    case rfBell:
      if (ax < 0.5) return 0.75 - x * x;
      if (ax < 1.5) return 0.5 * (ax - 1.5) * (ax - 1.5);
      return 0;
    case rfBSpline:
      if (ax < 1) return 0.5 * ax * ax * ax - ax * ax + 2.0 / 3.0;
      if (ax < 2) return (2 - ax) * (2 - ax) * (2 - ax) / 6;
      return 0;
    case rfLanczos3: return ax < 3 ? RefSinc(x) * RefSinc(x / 3) : 0;
    case rfMitchell:
      if (ax < 1) return (7 * ax * (ax * ax) - 12 * (ax * ax) + 16.0 / 3.0) / 6;
      if (ax < 2) return (-7.0 / 3.0 * ax * (ax * ax) + 12 * (ax * ax) - 20 * ax + 32.0 / 3.0) / 6;
      return 0;
    case rfNearest: return x > -0.5 && x <= 0.5 ? 1 : 0;
    case rfLinear:
      if (x >= -1 && x < 0) return x + 1;
      if (x >= 0 && x < 1) return 1 - x;
      return 0;
    default: return 0;
  }
}

inline double RefSupport(TResampleFilter f) {
  switch (f) {
    case rfBell: return 1.5;
    case rfBSpline: case rfMitchell: return 2.0;
    case rfLanczos3: return 3.0;
    default: return 1.0;
  }
}

struct RefContributor {
  int64_t pixel;
  int64_t weight;
};

inline int64_t RefMirror(int64_t j, int64_t S) {
  int64_t n = j < 0 ? -j : (j >= S ? 2 * S - 1 - j : j);
  return std::clamp<int64_t>(n, 0, S - 1);
}

// The contributor lists as the rules state them, with the box average for
// lists whose weights all round to 0.
inline std::vector<std::vector<RefContributor>> RefContributors(int S, int D, TResampleFilter f) {
  const double scale = (S == 1 || D == 1) ? static_cast<double>(D) / S : static_cast<double>(D - 1) / (S - 1);
  double width = RefSupport(f), fscale = 1;
  if (scale < 1) {
    width = RefSupport(f) / scale;
    fscale = 1 / scale;
  }
  std::vector<std::vector<RefContributor>> lists(static_cast<size_t>(D));
  for (int i = 0; i < D; ++i) {
    const double center = i / scale;
    auto& list = lists[static_cast<size_t>(i)];
    int64_t total = 0;
    for (auto j = static_cast<int64_t>(std::floor(center - width)); j <= static_cast<int64_t>(std::ceil(center + width)); ++j) {
      const auto w = static_cast<int64_t>(std::nearbyint(RefKernel(f, (center - j) / fscale) * 256 / fscale));
      if (w == 0) continue;
      list.push_back({RefMirror(j, S), w});
      total += w;
    }
    if (total == 0) {
      list.clear();
      for (auto j = static_cast<int64_t>(std::ceil(center - fscale / 2)); j <= static_cast<int64_t>(std::floor(center + fscale / 2)); ++j)
        list.push_back({RefMirror(j, S), 1});
    }
  }
  return lists;
}

inline int64_t RefCombine(const std::vector<RefContributor>& list, const std::function<int64_t(int64_t)>& value,
                          int64_t max) {
  int64_t sum = 0, total = 0;
  for (const auto& c : list) {
    sum += c.weight * value(c.pixel);
    total += c.weight;
  }
  const int64_t q = total != 0 ? sum / total : sum / 256;
  return std::clamp<int64_t>(q, 0, max);
}

inline Plane RefKernelResample(const Plane& src, int DW, int DH, TResampleFilter f, int64_t max) {
  const auto h = RefContributors(src.W, DW, f);
  const auto v = RefContributors(src.H, DH, f);
  Plane work(DW, src.H, src.C), out(DW, DH, src.C);
  for (int y = 0; y < src.H; ++y)
    for (int x = 0; x < DW; ++x)
      for (int c = 0; c < src.C; ++c)
        work.at(x, y, c) = RefCombine(h[static_cast<size_t>(x)], [&](int64_t p) { return src.at(static_cast<int>(p), y, c); }, max);
  for (int y = 0; y < DH; ++y)
    for (int x = 0; x < DW; ++x)
      for (int c = 0; c < src.C; ++c)
        out.at(x, y, c) = RefCombine(v[static_cast<size_t>(y)], [&](int64_t p) { return work.at(x, static_cast<int>(p), c); }, max);
  return out;
}

// ---- Fast linear

inline int64_t RefRound(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Pixels sit at their centres: destination pixel i of D, on an axis of S
// source pixels, lies at (i + 0.5) * S / D - 0.5 in source indices.
inline double RefCentre(int i, int S, int D) { return (i + 0.5) * S / D - 0.5; }

// The linear interpolation at source index u: the pixel u starts from and
// the fraction to the next; the edge pixels hold beyond the edge centres.
inline void RefLerpAt(double u, int S, int64_t& a, double& t) {
  a = 0;
  t = 0;
  if (u <= 0) return;
  a = static_cast<int64_t>(std::floor(u));
  t = u - static_cast<double>(a);
  if (a >= S - 1) {
    a = S - 1;
    t = 0;
  }
}

// The source pixels of box i of D on an axis of S: those whose centres
// lie in (i * S / D, (i + 1) * S / D], in exact integers; for a box
// narrower than a pixel without a centre, the pixel under its centre.
inline std::vector<int64_t> RefBox(int64_t i, int64_t S, int64_t D) {
  std::vector<int64_t> box;
  for (int64_t c = 0; c < S; ++c)
    if (2 * i * S < (2 * c + 1) * D && (2 * c + 1) * D <= 2 * (i + 1) * S) box.push_back(c);
  if (box.empty()) box.push_back((2 * i + 1) * S / (2 * D));
  return box;
}

// Every member alike: linear interpolation between the centres when
// enlarging, the truncated mean of each box when shrinking (or keeping
// the size of) an axis; the horizontal pass rounds into integers.
inline Plane RefFastLinear(const Plane& src, int DW, int DH, int64_t max) {
  const int SW = src.W, SH = src.H;
  const bool upX = DW > SW, upY = DH > SH;
  Plane inter(DW, SH, src.C), out(DW, DH, src.C);
  for (int m = 0; m < SH; ++m)
    for (int i = 0; i < DW; ++i)
      for (int c = 0; c < src.C; ++c) {
        if (upX) {
          int64_t a;
          double t;
          RefLerpAt(RefCentre(i, SW, DW), SW, a, t);
          const double va = src.clamped(a, m, c), vb = src.clamped(a + 1, m, c);
          inter.at(i, m, c) = RefRound(va + t * (vb - va));
        } else {
          const auto box = RefBox(i, SW, DW);
          int64_t sum = 0;
          for (int64_t x : box) sum += src.at(static_cast<int>(x), m, c);
          inter.at(i, m, c) = sum / static_cast<int64_t>(box.size());
        }
      }
  for (int y = 0; y < DH; ++y)
    for (int i = 0; i < DW; ++i)
      for (int c = 0; c < src.C; ++c) {
        if (upY) {
          int64_t u;
          double d;
          RefLerpAt(RefCentre(y, SH, DH), SH, u, d);
          const double p = inter.clamped(i, u, c), q = inter.clamped(i, u + 1, c);
          out.at(i, y, c) = std::clamp<int64_t>(RefRound(p + (q - p) * d), 0, max);
        } else {
          const auto box = RefBox(y, SH, DH);
          int64_t sum = 0;
          for (int64_t r : box) sum += inter.at(i, static_cast<int>(r), c);
          out.at(i, y, c) = std::clamp<int64_t>(sum / static_cast<int64_t>(box.size()), 0, max);
        }
      }
  return out;
}

// The 1-bit rectangle (X1, Y1)-(X2, Y2) of src (0 / 255 samples) averaged
// into DW x DH gray pixels: each pixel's block is its box of the
// rectangle's pixels.
inline Plane RefAverageBW(const Plane& src, int X1, int Y1, int X2, int Y2, int DW, int DH) {
  const int64_t RW = X2 - X1 + 1, RH = Y2 - Y1 + 1;
  Plane out(DW, DH, 3);
  for (int j = 0; j < DH; ++j)
    for (int i = 0; i < DW; ++i) {
      int64_t set = 0, n = 0;
      for (int64_t y : RefBox(j, RH, DH))
        for (int64_t x : RefBox(i, RW, DW)) {
          set += src.clamped(X1 + x, Y1 + y) != 0;
          ++n;
        }
      for (int c = 0; c < 3; ++c) out.at(i, j, c) = 255 * set / n;
    }
  return out;
}

inline Plane RefAverageBW(const Plane& src, int DW, int DH) { return RefAverageBW(src, 0, 0, src.W - 1, src.H - 1, DW, DH); }

// Linear in both directions between the centres, fractions in 17 bits,
// each step floored.
inline Plane RefFastLinearBW(const Plane& src, int DW, int DH) {
  const int SW = src.W, SH = src.H;
  if (DW < SW && DH < SH) return RefAverageBW(src, DW, DH);
  auto lerp17 = [](int64_t a, int64_t b, double t) {
    const auto frac = static_cast<int64_t>(std::trunc(t * 131072));
    return a + static_cast<int64_t>(std::floor((b - a) * frac / 131072.0));
  };
  Plane work(DW, SH, 1), out(DW, DH, 3);
  for (int m = 0; m < SH; ++m)
    for (int i = 0; i < DW; ++i) {
      int64_t x0;
      double t;
      RefLerpAt(RefCentre(i, SW, DW), SW, x0, t);
      work.at(i, m) = lerp17(src.clamped(x0, m), src.clamped(x0 + 1, m), t);
    }
  for (int y = 0; y < DH; ++y) {
    int64_t r;
    double t;
    RefLerpAt(RefCentre(y, SH, DH), SH, r, t);
    for (int i = 0; i < DW; ++i) {
      const int64_t v = lerp17(work.clamped(i, r), work.clamped(i, r + 1), t);
      for (int c = 0; c < 3; ++c) out.at(i, y, c) = v;
    }
  }
  return out;
}

// ---- Projections: Dark / Light tell a source pixel's kind.

inline Plane RefProject(const Plane& src, int DW, int DH, bool whiteWins) {
  const int SW = src.W, SH = src.H;
  auto kind = [&](int x, int y) {
    bool dark = true, light = true;
    for (int c = 0; c < src.C; ++c) {
      const int64_t v = src.at(x, y, c);
      if (src.C == 1) {
        dark = v == 0;
        light = v != 0;
      } else {
        dark = dark && v < 128;
        light = light && v > 128;
      }
    }
    return whiteWins ? light : dark;
  };
  Plane out(DW, DH, 1);
  const double sx = static_cast<double>(SW) / DW, sy = static_cast<double>(SH) / DH;
  for (int j = 0; j < DH; ++j) {
    const int64_t r0 = j == 0 ? 0 : static_cast<int64_t>(std::trunc(sy * (j - 1)));
    const int64_t r1 = j == 0 ? 0 : static_cast<int64_t>(std::trunc(sy * j));
    for (int k = 0; k < DW; ++k) {
      const int64_t c0 = k == 0 ? 0 : static_cast<int64_t>(std::trunc(sx * (k - 1)));
      const int64_t c1 = k == 0 ? 0 : static_cast<int64_t>(std::trunc(sx * k));
      bool hit = false;
      for (int64_t y = r0; y <= r1; ++y)
        for (int64_t x = c0; x <= c1; ++x) hit = hit || kind(static_cast<int>(x), static_cast<int>(y));
      out.at(k, j) = whiteWins ? (hit ? 255 : 0) : (hit ? 0 : 255);
    }
  }
  return out;
}

// ---- Area-interpolating resamplers

struct RefSegment {
  int64_t src;
  double len, frac;
  bool closes;
  int dst;
};

// An axis cut at the destination pixel boundaries and at the source's
// steps: its pixel boundaries, or, when the axis interpolates, its pixel
// centres, so that a segment lies between the centres of src and src + 1
// (src = -1 before the first one) and is sampled at its middle.
inline std::vector<RefSegment> RefSegments(int S, int D, bool interpolate) {
  const double r = static_cast<double>(S) / D;
  const double shift = interpolate ? 0.5 : 0.0;
  std::vector<RefSegment> segs;
  double pos = -shift;
  int64_t src = interpolate ? -1 : 0;
  int dst = 0;
  while (dst < D) {
    const double nd = (dst + 1) * r - shift, ns = static_cast<double>(src + 1);
    const bool closes = nd <= ns + 0.0001;
    const double end = closes ? nd : ns;
    const double frac = interpolate ? (pos + end) / 2 - static_cast<double>(src)
                                    : (closes ? end - static_cast<double>(src) : 1.0);
    segs.push_back({std::min<int64_t>(src, S - 1), end - pos, frac, closes, dst});
    if (closes)
      ++dst;
    else
      ++src;
    pos = end;
  }
  return segs;
}

inline double RefCubicWeight(double d) {
  if (d < 1) return d * d * d - 2 * d * d + 1;
  if (d < 2) return -d * d * d + 5 * d * d - 8 * d + 4;
  return 0;
}

inline double RefCubic(double p0, double p1, double p2, double p3, double max, double t) {
  double v = p0 * RefCubicWeight(t + 1) + p1 * RefCubicWeight(t) + p2 * RefCubicWeight(1 - t) + p3 * RefCubicWeight(2 - t);
  return std::clamp(v, 0.0, max);
}

// alpha: nullptr or the source's opacity plane (bl24RGB bilinear only).
inline Plane RefArea(const Plane& src, int DW, int DH, bool bicubic, double max, const Plane* alpha = nullptr) {
  const int SW = src.W, SH = src.H;
  const double rx = static_cast<double>(SW) / DW, ry = static_cast<double>(SH) / DH;
  const bool ix = rx < 1, iy = ry < 1;
  const auto xs = RefSegments(SW, DW, ix), ys = RefSegments(SH, DH, iy);
  std::vector<double> acc(static_cast<size_t>(DW) * DH * src.C, 0.0);
  auto P = [&](int64_t x, int64_t y, int c) { return static_cast<double>(src.clamped(x, y, c)); };
  for (const auto& sy : ys)
    for (const auto& sx : xs) {
      const int64_t c0 = sx.src, j = sy.src;
      const double X = sx.frac, Y = sy.frac;
      for (int c = 0; c < src.C; ++c) {
        double s;
        if (ix && iy && !bicubic) {
          s = ((1 - X) * P(c0, j, c) + X * P(c0 + 1, j, c)) * (1 - Y) + Y * ((1 - X) * P(c0, j + 1, c) + X * P(c0 + 1, j + 1, c));
          if (alpha != nullptr) {
            const int64_t a[4] = {alpha->clamped(c0, j), alpha->clamped(c0 + 1, j), alpha->clamped(c0, j + 1),
                                  alpha->clamped(c0 + 1, j + 1)};
            const int64_t least = std::min({a[0], a[1], a[2], a[3]});
            if (!(a[0] == a[1] && a[1] == a[2] && a[2] == a[3])) {
              const int64_t px[4] = {c0, c0 + 1, c0, c0 + 1}, py[4] = {j, j, j + 1, j + 1};
              for (int q = 0; q < 4; ++q)
                if (a[q] > least) s = P(px[q], py[q], c);
            }
          }
        } else if (ix && iy) {
          double rows[4];
          for (int k = 0; k < 4; ++k)
            rows[k] = std::nearbyint(RefCubic(P(c0 - 1, j - 1 + k, c), P(c0, j - 1 + k, c), P(c0 + 1, j - 1 + k, c),
                                              P(c0 + 2, j - 1 + k, c), max, X));
          s = RefCubic(rows[0], rows[1], rows[2], rows[3], max, Y);
        } else if (ix) {
          s = bicubic ? RefCubic(P(c0 - 1, j, c), P(c0, j, c), P(c0 + 1, j, c), P(c0 + 2, j, c), max, X)
                      : (1 - X) * P(c0, j, c) + X * P(c0 + 1, j, c);
        } else if (iy) {
          s = bicubic ? RefCubic(P(c0, j - 1, c), P(c0, j, c), P(c0, j + 1, c), P(c0, j + 2, c), max, Y)
                      : (1 - Y) * P(c0, j, c) + Y * P(c0, j + 1, c);
        } else {
          s = P(c0, j, c);
        }
        acc[(static_cast<size_t>(sy.dst) * DW + sx.dst) * src.C + c] += (sx.len * sy.len) * s;
      }
    }
  Plane out(DW, DH, src.C);
  for (size_t i = 0; i < acc.size(); ++i)
    out.v[i] = static_cast<int64_t>(std::clamp(std::nearbyint(acc[i] * (1 / (rx * ry))), 0.0, max));
  return out;
}

}  // namespace resampletest
