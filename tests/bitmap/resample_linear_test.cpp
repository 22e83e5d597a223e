// Fast linear, area-interpolating and projection resamplers against the
// reference, and their edge cases.
#include <gtest/gtest.h>

#include <cstdlib>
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
  EXPECT_EQ(MaxDiff(rgb, RefFastLinear(source, s.DW, s.DH, true, 255)), 0);
  const Plane gray8 = Through(bl8g, rfFastLinear, source, 2);
  EXPECT_EQ(MaxDiff(gray8, RefFastLinear(source, s.DW, s.DH, false, 255)), 0);
  const Plane gray16 = Through(bl16g, rfFastLinear, source, 3);
  EXPECT_EQ(MaxDiff(gray16, RefFastLinear(source, s.DW, s.DH, false, 65535)), 0);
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
      bool color;
      int32_t max;
    };
    for (const Layout l : {Layout{bl24RGB, true, 255}, Layout{bl8g, false, 255}, Layout{bl16g, false, 65535}}) {
      auto src = RandomBitmap(s.SW, s.SH, l.f, 7 + l.f);
      const Plane source = ReadPlane(*src);
      TBLBitmap dst(s.DW, s.DH, l.f, 0, 255);
      ResampleToBitmap(src.get(), &dst, rfFastLinear, nullptr, TBLProgressEvent());
      EXPECT_EQ(MaxDiff(ReadPlane(dst), RefFastLinear(source, s.DW, s.DH, l.color, l.max)), 0) << l.f;
    }
  }
}

using LinearTest = SettingsTest;

TEST_F(LinearTest, FastLinearEdgeCases) {
  // 2 x 1 (0 and 255) to 4 x 1: the shift Round(2 * 0.5 - 0.5) = Round(0.5)
  // is 0, so the first pixel keeps 0.
  TBLBitmap two(2, 1, bl24RGB, 0, 255);
  Plane p(2, 1, 3);
  for (int c = 0; c < 3; ++c) p.at(1, 0, c) = 255;
  WritePlane(two, p);
  TBLBitmap four(4, 1, bl24RGB, 0, 255);
  FastLinearResample(&two, &four, nullptr, nullptr, TBLProgressEvent());
  const Plane up = ReadPlane(four);
  EXPECT_EQ(up.at(0, 0), 0);
  EXPECT_EQ(up.at(1, 0), 128);  // Round(0 + 0.5 * 255) = Round(127.5) = 128
  EXPECT_EQ(up.at(3, 0), 255);

  // 4 x 1 to 2 x 1: columns 0..1 into the first pixel, column 2 alone into
  // the second; column 3 does not count.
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
  EXPECT_EQ(down.at(1, 0), 100);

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
  EXPECT_EQ(MaxDiff(ReadPlane(a), RefFastLinear(ReadPlane(*src), 20, 15, false, 255)), 0);
}

TEST_F(LinearTest, BWShrinkAveragesBlocks) {
  // Shrinking in both directions averages; the reference counts blocks.
  auto src = RandomBitmap(41, 29, bl1g, 6);
  TBLBitmap dst(10, 7, bl24RGB, 0, 255);
  FastLinearResampleBW(src.get(), &dst, nullptr, TBLProgressEvent());
  EXPECT_EQ(MaxDiff(ReadPlane(dst), RefAverageBW(ReadPlane(*src), 10, 7)), 0);

  // A sub-rectangle; blocks are centred on multiples of the step, so the
  // first ones reach half a block before the rectangle.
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
  EXPECT_GT(m.at(1, 1, 1), 0);
  EXPECT_GT(m.at(1, 1, 2), 0);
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

}  // namespace
