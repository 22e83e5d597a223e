// Fast linear, area-interpolating and projection resamplers against the
// reference, and their edge cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "bitmap/resample.h"
#include "bitmap/resample_linear.h"
#include "resample_reference.h"

namespace {

using namespace bl;
using namespace resampletest;

struct SizeCase {
  int SW, SH, DW, DH;
};

// Enlarging (integer and odd ratios), shrinking, one axis each way, and
// one-pixel sides.
const SizeCase kSizes[] = {{13, 11, 26, 22}, {13, 11, 40, 17}, {37, 23, 11, 7}, {37, 23, 74, 9},
                           {30, 41, 12, 50}, {1, 5, 4, 9},     {8, 1, 3, 4}};

class LinearLayoutTest : public SettingsTest, public ::testing::WithParamInterface<SizeCase> {
protected:
  Plane Through(TBLPixelFormat f, TResampleFilter filter, Plane& source, uint32_t seed) {
    const SizeCase s = GetParam();
    auto src = RandomBitmap(s.SW, s.SH, f, seed);
    source = ReadPlane(*src);
    TBLBitmap dst(s.DW, s.DH, f, 0, 255);
    ResampleToBitmap(src.get(), &dst, filter, nullptr, TBLProgressEvent());
    return ReadPlane(dst);
  }
};

TEST_P(LinearLayoutTest, FastLinearMatchesReference) {
  const SizeCase s = GetParam();
  Plane source;
  const Plane rgb = Through(bl24RGB, rfFastLinear, source, 1);
  EXPECT_EQ(MaxDiff(rgb, RefFastLinear(source, s.DW, s.DH, 255)), 0);
  const Plane gray8 = Through(bl8g, rfFastLinear, source, 2);
  EXPECT_EQ(MaxDiff(gray8, RefFastLinear(source, s.DW, s.DH, 255)), 0);
  const Plane gray16 = Through(bl16g, rfFastLinear, source, 3);
  EXPECT_EQ(MaxDiff(gray16, RefFastLinear(source, s.DW, s.DH, 65535)), 0);
  const Plane rgb48 = Through(bl48RGB, rfFastLinear, source, 5);
  EXPECT_EQ(MaxDiff(rgb48, RefFastLinear(source, s.DW, s.DH, 65535)), 0);
  const Plane bw = Through(bl1g, rfFastLinear, source, 4);
  EXPECT_EQ(MaxDiff(bw, RefFastLinearBW(source, s.DW, s.DH)), 0);
}

TEST_P(LinearLayoutTest, AreaResamplersMatchReference) {
  const SizeCase s = GetParam();
  struct Layout {
    TBLPixelFormat f;
    double max;
  };
  for (const Layout l : {Layout{bl8g, 255}, Layout{bl24RGB, 255}, Layout{bl32RGB, 255}, Layout{bl16g, 65535},
                         Layout{bl48RGB, 65535}})
    for (bool bicubic : {false, true}) {
      Plane source;
      const Plane got = Through(l.f, bicubic ? rfBicubic : rfBilinear, source, 10 + l.f);
      EXPECT_LE(MaxDiff(got, RefArea(source, s.DW, s.DH, bicubic, l.max)), 1)
          << "format " << int(l.f) << (bicubic ? " bicubic" : " bilinear");
    }
}

TEST_P(LinearLayoutTest, ProjectionsMatchReference) {
  const SizeCase s = GetParam();
  for (TResampleFilter filter : {rfProjectBW, rfProjectWB}) {
    Plane source;
    const Plane rgb = Through(bl24RGB, filter, source, 20);
    EXPECT_EQ(MaxDiff(rgb, RefProject(source, s.DW, s.DH, filter == rfProjectWB)), 0) << int(filter);
    const Plane bits = Through(bl1g, filter, source, 21);
    EXPECT_EQ(MaxDiff(bits, RefProject(source, s.DW, s.DH, filter == rfProjectWB)), 0) << int(filter);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LinearLayoutTest, ::testing::ValuesIn(kSizes));

// Images above the threading threshold share their rows out in bands
// (uneven ones here: 7 threads); the result must not depend on it.
TEST_F(SettingsTest, FastLinearInBandsMatchesReference) {
  BLGlobalSettings()->SetImageProcMaxThreads(7);
  for (const SizeCase s : {SizeCase{403, 301, 151, 97}, SizeCase{301, 257, 611, 333}, SizeCase{401, 203, 803, 101}}) {
    SCOPED_TRACE(testing::Message() << s.SW << "x" << s.SH << " to " << s.DW << "x" << s.DH);
    struct Layout {
      TBLPixelFormat f;
      int32_t max;
    };
    for (const Layout l : {Layout{bl24RGB, 255}, Layout{bl8g, 255}, Layout{bl16g, 65535}}) {
      auto src = RandomBitmap(s.SW, s.SH, l.f, 7 + l.f);
      const Plane source = ReadPlane(*src);
      TBLBitmap dst(s.DW, s.DH, l.f, 0, 255);
      ResampleToBitmap(src.get(), &dst, rfFastLinear, nullptr, TBLProgressEvent());
      EXPECT_EQ(MaxDiff(ReadPlane(dst), RefFastLinear(source, s.DW, s.DH, l.max)), 0) << l.f;
    }
  }
}

using LinearTest = SettingsTest;

TEST_F(LinearTest, FastLinearEdgeCases) {
  // 2 x 1 (0 and 255) to 4 x 1: the destination centres lie at source
  // positions -0.25, 0.25, 0.75 and 1.25; the outer two keep the edges.
  TBLBitmap two(2, 1, bl24RGB, 0, 255);
  Plane p(2, 1, 3);
  for (int c = 0; c < 3; ++c) p.at(1, 0, c) = 255;
  WritePlane(two, p);
  TBLBitmap four(4, 1, bl24RGB, 0, 255);
  FastLinearResample(&two, &four, nullptr, nullptr, TBLProgressEvent());
  const Plane up = ReadPlane(four);
  EXPECT_EQ(up.at(0, 0), 0);
  EXPECT_EQ(up.at(1, 0), 64);   // Round(0.25 * 255) = Round(63.75)
  EXPECT_EQ(up.at(2, 0), 191);  // Round(0.75 * 255) = Round(191.25)
  EXPECT_EQ(up.at(3, 0), 255);

  // 4 x 1 to 2 x 1: columns 0..1 into the first pixel, 2..3 into the
  // second (truncated means).
  TBLBitmap src(4, 1, bl24RGB, 0, 255);
  Plane q(4, 1, 3);
  const int values[4] = {10, 20, 100, 250};
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c) q.at(x, 0, c) = values[x];
  WritePlane(src, q);
  TBLBitmap half(2, 1, bl24RGB, 0, 255);
  FastLinearResample(&src, &half, nullptr, nullptr, TBLProgressEvent());
  const Plane down = ReadPlane(half);
  EXPECT_EQ(down.at(0, 0), 15);
  EXPECT_EQ(down.at(1, 0), 175);

  // Equal sizes copy.
  auto same = RandomBitmap(5, 4, bl24RGB, 3);
  TBLBitmap copy(5, 4, bl24RGB, 0, 255);
  FastLinearResample(same.get(), &copy, nullptr, nullptr, TBLProgressEvent());
  EXPECT_EQ(MaxDiff(ReadPlane(copy), ReadPlane(*same)), 0);
}

TEST_F(LinearTest, UpdateRectStartingLowStaysInsideTheSource) {
  // A 4-row source enlarged to 40 rows, updating only rows 30..39 (and
  // columns 0..20): rows are looked up in the source, not from the
  // rectangle's top, and the result there is that of the whole resample.
  for (TBLPixelFormat f : {bl24RGB, bl8g}) {
    auto src = RandomBitmap(6, 4, f, 8);
    TBLBitmap full(30, 40, f, 0, 255);
    ResampleFiltered(src.get(), &full, nullptr, nullptr, nullptr, TBLProgressEvent(), rfFastLinear);
    const Plane whole = ReadPlane(full);

    TBLBitmap part(30, 40, f, 0, 255);
    Plane sentinel = ReadPlane(part);
    for (auto& v : sentinel.v) v = 77;
    WritePlane(part, sentinel);
    const TRect rect{0, 30, 20, 60};  // Bottom beyond the image: clamped
    ResampleFiltered(src.get(), &part, nullptr, &rect, nullptr, TBLProgressEvent(), rfFastLinear);
    const Plane got = ReadPlane(part);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 30; ++x)
        for (int c = 0; c < got.C; ++c) {
          const bool inside = x <= 20 && y >= 30;
          ASSERT_EQ(got.at(x, y, c), inside ? whole.at(x, y, c) : 77) << x << "," << y << " format " << int(f);
        }
  }
}

TEST_F(LinearTest, FastLinearGrayUpdateRectAllMeansWhole) {
  auto src = RandomBitmap(9, 7, bl8g, 4);
  TBLBitmap a(20, 15, bl8g, 0, 255);
  TBLBitmap b(20, 15, bl8g, 0, 255);
  const TRect all{0, 0, -1, -1};
  FastLinearResampleGray8(src.get(), &a, nullptr, nullptr, TBLProgressEvent());
  FastLinearResampleGray8(src.get(), &b, nullptr, &all, TBLProgressEvent());
  EXPECT_EQ(MaxDiff(ReadPlane(a), ReadPlane(b)), 0);
  EXPECT_EQ(MaxDiff(ReadPlane(a), RefFastLinear(ReadPlane(*src), 20, 15, 255)), 0);
}

TEST_F(LinearTest, BWShrinkAveragesBlocks) {
  // Shrinking in both directions averages; the reference counts blocks.
  auto src = RandomBitmap(41, 29, bl1g, 6);
  TBLBitmap dst(10, 7, bl24RGB, 0, 255);
  FastLinearResampleBW(src.get(), &dst, nullptr, TBLProgressEvent());
  EXPECT_EQ(MaxDiff(ReadPlane(dst), RefAverageBW(ReadPlane(*src), 10, 7)), 0);

  // A sub-rectangle: the blocks cut up the rectangle alone.
  auto src2 = RandomBitmap(23, 19, bl1g, 7);
  TBLBitmap avg(3, 2, bl24RGB, 0, 255);
  AverageBWToGray(src2.get(), 8, 4, &avg, 15, 11);
  EXPECT_EQ(MaxDiff(ReadPlane(avg), RefAverageBW(ReadPlane(*src2), 8, 4, 15, 11, 3, 2)), 0);
}

TEST_F(LinearTest, ProjectionThresholdsAt128) {
  // One (127, 127, 127) pixel in a white block darkens the block under
  // rfProjectBW; (128, 128, 128) is neither dark nor light.
  for (int level : {127, 128}) {
    TBLBitmap src(4, 4, bl24RGB, 0xFFFFFF, 255);
    Plane p = ReadPlane(src);
    for (int c = 0; c < 3; ++c) p.at(1, 1, c) = level;
    WritePlane(src, p);
    TBLBitmap bw(2, 2, bl24RGB, 0, 255);
    ResampleToBitmap(&src, &bw, rfProjectBW, nullptr, TBLProgressEvent());
    ASSERT_EQ(bw.PixelFormat(), bl1g);
    const Plane got = ReadPlane(bw);
    EXPECT_EQ(got.at(1, 1), level == 127 ? 0 : 255) << level;

    // White wins: an all-128 block stays black.
    TBLBitmap mid(4, 4, bl24RGB, 0x808080, 255);
    TBLBitmap wb(2, 2, bl24RGB, 0, 255);
    ResampleToBitmap(&mid, &wb, rfProjectWB, nullptr, TBLProgressEvent());
    for (int64_t v : ReadPlane(wb).v) EXPECT_EQ(v, 0);
  }
}

TEST_F(LinearTest, AreaHalvingGivesRoundedMeans) {
  auto src = RandomBitmap(16, 12, bl24RGB, 31);
  const Plane p = ReadPlane(*src);
  TBLBitmap dst(8, 6, bl24RGB, 0, 255);
  ResampleToBitmap(src.get(), &dst, rfBilinear, nullptr, TBLProgressEvent());
  const Plane got = ReadPlane(dst);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      for (int c = 0; c < 3; ++c) {
        const int64_t sum = p.at(2 * x, 2 * y, c) + p.at(2 * x + 1, 2 * y, c) + p.at(2 * x, 2 * y + 1, c) +
                            p.at(2 * x + 1, 2 * y + 1, c);
        ASSERT_EQ(got.at(x, y, c), static_cast<int64_t>(std::nearbyint(sum / 4.0))) << x << "," << y;
      }
}

TEST_F(LinearTest, AreaBilinearInterpolatesAllFourBytesOf32Bit) {
  TBLBitmap src(2, 2, bl32RGB, 0, 255);
  Plane p(2, 2, 4);
  for (int c = 0; c < 4; ++c) {
    p.at(0, 0, c) = 0;
    p.at(1, 0, c) = 200;
    p.at(0, 1, c) = 100;
    p.at(1, 1, c) = 40;
  }
  WritePlane(src, p);
  TBLBitmap dst(5, 5, bl32RGB, 0, 255);
  ResampleToBitmap(&src, &dst, rfBilinear, nullptr, TBLProgressEvent());
  const Plane got = ReadPlane(dst);
  const Plane expected = RefArea(p, 5, 5, false, 255);
  EXPECT_LE(MaxDiff(got, expected), 1);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 1; c < 4; ++c) EXPECT_EQ(got.at(x, y, c), got.at(x, y, 0));
}

TEST_F(LinearTest, AreaBilinearKeepsTransparentColoursOut) {
  // Opaque red beside fully transparent green: samples between them take
  // red, never a red-green mix. The resampler's own rule does so; through
  // ResampleToBitmap colours are weighted by alpha, which gives the same
  // where anything is seen and black where nothing is.
  TBLBitmap src(2, 1, bl24RGB, 0, 255);
  Plane p(2, 1, 3);
  p.at(0, 0, 2) = 255;  // red
  p.at(1, 0, 1) = 255;  // green
  WritePlane(src, p);
  TBLBitmap* alpha = src.AlphaChannel();
  Plane a(2, 1, 1);
  a.at(0, 0) = 255;
  a.at(1, 0) = 0;
  WritePlane(*alpha, a);

  const Plane ruled = RefArea(p, 8, 3, false, 255, &a);
  TBLBitmap direct(8, 3, bl24RGB, 0, 255);
  AreaResample8(&src, &direct, alpha, nullptr, TBLProgressEvent(), false);
  EXPECT_LE(MaxDiff(ReadPlane(direct), ruled), 1);

  TBLBitmap dst(8, 3, bl24RGB, 0, 255);
  ResampleToBitmap(&src, &dst, rfBilinear, nullptr, TBLProgressEvent());
  const Plane got = ReadPlane(dst);
  const Plane gotAlpha = ReadPlane(*dst.AlphaChannelOpt());
  int seen = 0;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool red = got.at(x, y, 1) == 0 && got.at(x, y, 2) > 0;
      const bool green = got.at(x, y, 2) == 0;
      EXPECT_TRUE(red || green) << "mixed at " << x << "," << y;
      if (gotAlpha.at(x, y) == 0) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(got.at(x, y, c), 0) << x << "," << y;
        continue;
      }
      ++seen;
      for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(got.at(x, y, c) - ruled.at(x, y, c)), 1) << x << "," << y;
    }
  EXPECT_GT(seen, 0);
  // Without the alpha channel the same pixels mix.
  TBLBitmap plain(2, 1, bl24RGB, 0, 255);
  WritePlane(plain, p);
  TBLBitmap mixed(8, 3, bl24RGB, 0, 255);
  ResampleToBitmap(&plain, &mixed, rfBilinear, nullptr, TBLProgressEvent());
  const Plane m = ReadPlane(mixed);
  EXPECT_GT(m.at(3, 1, 1), 0);
  EXPECT_GT(m.at(3, 1, 2), 0);
}

TEST(CubicInterpolate, KeysWeightsAndClamping) {
  EXPECT_DOUBLE_EQ(CubicInterpolate(10, 20, 30, 40, 255, 0, 0), 20);
  EXPECT_DOUBLE_EQ(CubicInterpolate(10, 20, 30, 40, 255, 0, 0.5), 25);
  // w(1.5) = -0.125, w(0.5) = 0.625: 0 * -0.125 + 100 * 0.625 + 100 * 0.625 + 0 * -0.125
  EXPECT_DOUBLE_EQ(CubicInterpolate(0, 100, 100, 0, 255, 0, 0.5), 125);
  EXPECT_DOUBLE_EQ(CubicInterpolate(255, 0, 0, 255, 255, 0, 0.5), 0);  // -63.75 clamped
  EXPECT_DOUBLE_EQ(CubicInterpolate(0, 255, 255, 0, 255, 0, 0.5), 255);  // 318.75 clamped
  EXPECT_DOUBLE_EQ(CubicInterpolate(0, 255, 255, 0, 300, 10, 0.5), 300);
}

TEST_F(LinearTest, ProgressFiresOnlyOnChange) {
  auto src = RandomBitmap(300, 200, bl24RGB, 2);
  for (TResampleFilter f : {rfFastLinear, rfBilinear, rfProjectBW, rfNone}) {
    std::vector<int32_t> values;
    vcl::TObject sender;
    vcl::TObject* seen = nullptr;
    TBLBitmap dst(170, 410, bl24RGB, 0, 255);
    ResampleToBitmap(src.get(), &dst, f, &sender, [&](vcl::TObject* s, int32_t p) {
      seen = s;
      values.push_back(p);
    });
    ASSERT_FALSE(values.empty()) << int(f);
    EXPECT_EQ(seen, &sender);
    EXPECT_TRUE(std::adjacent_find(values.begin(), values.end()) == values.end()) << int(f);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << int(f);
    EXPECT_GE(values.front(), 0);
    EXPECT_LE(values.back(), 100);
    EXPECT_GE(values.back(), 99);
  }
}

// ---- Pixel centres
//
// Every route samples the destination pixels at their centres: an enlarged
// pixel i lies at (i + 0.5) * S / D - 0.5 in source pixels, a shrunk one
// averages the source from i * S / D to (i + 1) * S / D.

struct Route {
  TResampleFilter filter;
  TBLPixelFormat format;
};

// rfFastLinear on every layout (bl32RGB and bl48RGB through their 24-bit
// copies, bl1g through the 1-bit member), the area resamplers on theirs.
const Route kRoutes[] = {{rfFastLinear, bl24RGB}, {rfFastLinear, bl8g},   {rfFastLinear, bl16g},
                         {rfFastLinear, bl32RGB}, {rfFastLinear, bl48RGB}, {rfFastLinear, bl1g},
                         {rfBilinear, bl8g},      {rfBilinear, bl24RGB},  {rfBilinear, bl32RGB},
                         {rfBilinear, bl16g},     {rfBilinear, bl48RGB},  {rfBicubic, bl8g},
                         {rfBicubic, bl24RGB},    {rfBicubic, bl32RGB},   {rfBicubic, bl16g},
                         {rfBicubic, bl48RGB}};

int64_t MaxOf(TBLPixelFormat f) { return IsWordFormat(f) ? 65535 : 255; }

std::string Describe(const Route& r, const SizeCase& s) {
  return "filter " + std::to_string(int(r.filter)) + " format " + std::to_string(int(r.format)) + ", " +
         std::to_string(s.SW) + "x" + std::to_string(s.SH) + " to " + std::to_string(s.DW) + "x" +
         std::to_string(s.DH);
}

// The destination's samples; Max is their largest value (a fast linear
// resample of bl1g, bl32RGB or bl48RGB gives bl24RGB).
Plane Resampled(const Route& r, const Plane& source, int DW, int DH, int64_t* Max = nullptr) {
  TBLBitmap src(source.W, source.H, r.format, 0, 255);
  WritePlane(src, source);
  TBLBitmap dst(DW, DH, r.format, 0, 255);
  ResampleToBitmap(&src, &dst, r.filter, nullptr, TBLProgressEvent());
  if (Max != nullptr) *Max = MaxOf(dst.PixelFormat());
  return ReadPlane(dst);
}

using CentresTest = SettingsTest;

// A one-pixel checkerboard halved (or quartered) on one or both axes is
// flat grey: every box holds as many dark pixels as light ones.
TEST_F(CentresTest, CheckerboardShrunkByTwoIsFlatGrey) {
  const SizeCase sizes[] = {{8, 6, 4, 3}, {12, 12, 6, 6}, {16, 8, 4, 4}, {8, 6, 4, 9}, {6, 8, 9, 4}};
  for (const Route& r : kRoutes)
    for (const SizeCase& s : sizes) {
      const int64_t max = MaxOf(r.format);
      Plane board(s.SW, s.SH, ChannelsOf(r.format));
      for (int y = 0; y < s.SH; ++y)
        for (int x = 0; x < s.SW; ++x)
          for (int c = 0; c < board.C; ++c) board.at(x, y, c) = (x + y) % 2 != 0 ? max : 0;
      int64_t outMax = 0;
      const Plane got = Resampled(r, board, s.DW, s.DH, &outMax);
      // Truncated or rounded halves: 127 or 128 (32767 or 32768).
      const int64_t half = outMax / 2;
      int64_t worst = 0;
      for (int64_t v : got.v) worst = std::max<int64_t>(worst, std::abs(v - half) > 1 ? std::abs(v - half) : 0);
      EXPECT_EQ(worst, 0) << Describe(r, s) << ": first pixels " << got.v[0] << ", " << got.v[got.C];
    }
}

// Where a smooth bump's mass lies along x and along y, in pixel indices.
void Centroid(const Plane& p, double& X, double& Y) {
  double sum = 0, sx = 0, sy = 0;
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < p.W; ++x) {
      const auto v = static_cast<double>(p.at(x, y));
      sum += v;
      sx += v * x;
      sy += v * y;
    }
  X = sx / sum;
  Y = sy / sum;
}

// A bump centred off the middle moves with the scale and nowhere else:
// its centroid at source position c lands at (c + 0.5) * D / S - 0.5.
// A 1-bit source has a bar of set pixels instead.
TEST_F(CentresTest, FeaturesStayInPlace) {
  struct Sized {
    SizeCase s;
    double tolerance;  // in destination pixels
  };
  // Whole boxes of 2 and 3 pixels at a ratio of 2.5 cannot hit the box
  // centres exactly.
  const Sized sizes[] = {
      {{30, 20, 60, 40}, 0.1}, {{30, 20, 90, 60}, 0.1}, {{30, 20, 75, 50}, 0.1},   // enlarging by 2, 3, 2.5
      {{60, 40, 30, 20}, 0.1}, {{60, 42, 20, 14}, 0.1}, {{60, 40, 24, 16}, 0.2},   // shrinking by 2, 3, 2.5
      {{30, 60, 75, 20}, 0.1}, {{60, 24, 20, 60}, 0.1}};                           // one axis each way
  for (const Route& r : kRoutes)
    for (const auto& [s, tolerance] : sizes) {
      // A 1-bit source shrunk on one axis only is sampled there, not
      // averaged: a hard-edged bar then moves by up to a pixel's fraction
      // (the checkerboard above holds that axis to the centres).
      if (r.format == bl1g && (s.DW > s.SW) != (s.DH > s.SH)) continue;
      const int64_t max = MaxOf(r.format);
      const double cx = 0.4 * s.SW + 0.3, cy = 0.37 * s.SH + 0.2;
      const double sx = s.SW / 10.0, sy = s.SH / 10.0;
      Plane bump(s.SW, s.SH, ChannelsOf(r.format));
      for (int y = 0; y < s.SH; ++y)
        for (int x = 0; x < s.SW; ++x) {
          double v;
          if (r.format == bl1g)
            v = std::abs(x - cx) <= 2 * sx && std::abs(y - cy) <= 2 * sy ? max : 0;
          else
            v = max * std::exp(-((x - cx) * (x - cx) / (2 * sx * sx) + (y - cy) * (y - cy) / (2 * sy * sy)));
          for (int c = 0; c < bump.C; ++c) bump.at(x, y, c) = std::llround(v);
        }
      double fromX, fromY, toX, toY;
      Centroid(bump, fromX, fromY);
      Centroid(Resampled(r, bump, s.DW, s.DH), toX, toY);
      const double wantX = (fromX + 0.5) * s.DW / s.SW - 0.5;
      const double wantY = (fromY + 0.5) * s.DH / s.SH - 0.5;
      EXPECT_NEAR(toX, wantX, tolerance) << Describe(r, s);
      EXPECT_NEAR(toY, wantY, tolerance) << Describe(r, s);
    }
}

// The same positions as Pillow's resize: its BILINEAR enlarging, its BOX
// shrinking (which takes the same source pixels into each box, also at
// ratios that are not whole), and its BICUBIC enlarging on a smooth image
// (its cubic is a softer one than ours, so only there do the two agree
// closely, and only inside: at the edges it drops the weights that fall
// outside where we repeat the edge pixels). Pillow rounds each pass; the
// fast linear one truncates its means or rounds twice, up to two steps
// apart.
TEST_F(CentresTest, AgreesWithPillow) {
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
  struct PillowCase {
    TResampleFilter filter;
    TBLPixelFormat format;  // bl8g as "L", bl24RGB as "RGB"
    SizeCase size;
    const char* pillow;
    bool smooth;
    int64_t tolerance;
    int border = 0;  // pixels left out at each edge
  };
  const PillowCase cases[] = {
      {rfFastLinear, bl8g, {23, 17, 46, 34}, "BILINEAR", false, 2},
      {rfFastLinear, bl24RGB, {23, 17, 46, 34}, "BILINEAR", false, 2},
      {rfFastLinear, bl8g, {46, 34, 23, 17}, "BOX", false, 2},
      {rfFastLinear, bl24RGB, {46, 34, 23, 17}, "BOX", false, 2},
      {rfFastLinear, bl8g, {69, 37, 23, 15}, "BOX", false, 2},   // thirds, and 37 / 15 (no ties)
      {rfFastLinear, bl24RGB, {37, 31, 15, 7}, "BOX", false, 2},
      {rfBilinear, bl8g, {23, 17, 46, 34}, "BILINEAR", false, 1},
      {rfBilinear, bl24RGB, {23, 17, 46, 34}, "BILINEAR", false, 1},
      {rfBilinear, bl24RGB, {46, 34, 23, 17}, "BOX", false, 1},
      {rfBicubic, bl8g, {46, 34, 23, 17}, "BOX", false, 1},
      {rfBicubic, bl8g, {23, 17, 46, 34}, "BICUBIC", true, 3, 3},
      {rfBicubic, bl24RGB, {23, 17, 46, 34}, "BICUBIC", true, 3, 3},
  };
  std::string dir = "/tmp/blcentresXXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Source n.in and Pillow's result n.out, raw bytes in Pillow's channel
  // order; one interpreter for all cases.
  std::string script = "import sys\nfrom PIL import Image\nd = sys.argv[1]\n";
  std::vector<Plane> sources;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const PillowCase& k = cases[n];
    Plane p = k.smooth ? Plane(k.size.SW, k.size.SH, ChannelsOf(k.format))
                       : RandomPlane(k.size.SW, k.size.SH, ChannelsOf(k.format), 255, 40 + static_cast<uint32_t>(n));
    if (k.smooth)
      for (int y = 0; y < p.H; ++y)
        for (int x = 0; x < p.W; ++x)
          for (int c = 0; c < p.C; ++c)
            p.at(x, y, c) = std::llround(128 + 60 * std::sin(x * 0.25 + c) * std::cos(y * 0.2) + 2 * x - 1.5 * y);
    std::ofstream f(dir + "/" + std::to_string(n) + ".in", std::ios::binary);
    for (int y = 0; y < p.H; ++y)
      for (int x = 0; x < p.W; ++x)
        for (int c = p.C - 1; c >= 0; --c) f.put(static_cast<char>(p.at(x, y, c)));  // B, G, R -> R, G, B
    sources.push_back(p);
    const std::string mode = k.format == bl8g ? "L" : "RGB";
    script += "Image.frombytes('" + mode + "', (" + std::to_string(k.size.SW) + ", " + std::to_string(k.size.SH) +
              "), open(d + '/" + std::to_string(n) + ".in', 'rb').read()).resize((" + std::to_string(k.size.DW) +
              ", " + std::to_string(k.size.DH) + "), Image." + k.pillow + ").save(d + '/" + std::to_string(n) +
              ".out', 'PPM')\n";
  }
  {
    std::ofstream f(dir + "/resize.py");
    f << script;
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 " + dir + "/resize.py " + dir).c_str()), 0);
  for (size_t n = 0; n < std::size(cases); ++n) {
    const PillowCase& k = cases[n];
    std::ifstream f(dir + "/" + std::to_string(n) + ".out", std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const Plane got = Resampled({k.filter, k.format}, sources[n], k.size.DW, k.size.DH);
    const size_t bytes = got.v.size();
    ASSERT_GE(file.size(), bytes) << n;
    const auto* pixels = reinterpret_cast<const uint8_t*>(file.data() + file.size() - bytes);
    int64_t worst = 0;
    for (int y = k.border; y < got.H - k.border; ++y)
      for (int x = k.border; x < got.W - k.border; ++x)
        for (int c = 0; c < got.C; ++c) {
          const int64_t theirs = pixels[(int64_t{y} * got.W + x) * got.C + (got.C - 1 - c)];
          worst = std::max<int64_t>(worst, std::abs(got.at(x, y, c) - theirs));
        }
    EXPECT_LE(worst, k.tolerance) << "case " << n << ": " << Describe({k.filter, k.format}, k.size) << " against "
                                  << k.pillow;
    std::remove((dir + "/" + std::to_string(n) + ".in").c_str());
    std::remove((dir + "/" + std::to_string(n) + ".out").c_str());
  }
  std::remove((dir + "/resize.py").c_str());
  rmdir(dir.c_str());
}

}  // namespace
