// The area-interpolating resamplers share destination rows out in bands
// and run vectorised row loops; their output must be exactly what the
// plain single-thread road gives, for every layout and direction, on both
// sides of the threading threshold. Fingerprints pin the results of the
// long-standing implementation, so a faster road cannot drift from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "bitmap/resample.h"
#include "bitmap/resample_linear.h"
#include "resample_reference.h"

namespace {

using namespace bl;
using namespace resampletest;

struct AreaCase {
  const char* name;
  int SW, SH, DW, DH;
};

// Both axes shrinking (odd ratios and an exact quarter), both enlarging,
// one axis each way, fewer destination rows than threads, and shrinks by
// ratios of halves and quarters (lengths exact in binary).
const AreaCase kCases[] = {{"shrink", 403, 301, 151, 97}, {"quarter", 400, 300, 100, 75},
                           {"enlarge", 131, 97, 301, 203}, {"x-shrink y-enlarge", 403, 101, 151, 203},
                           {"x-enlarge y-shrink", 101, 403, 203, 151}, {"few rows", 517, 203, 211, 5},
                           {"halves", 250, 150, 100, 60}, {"quarters across, odd down", 300, 203, 80, 97}};

struct Layout {
  TBLPixelFormat f;
  bool alpha;
};

const Layout kLayouts[] = {{bl8g, false},  {bl24RGB, false}, {bl24RGB, true},
                           {bl32RGB, false}, {bl16g, false},  {bl48RGB, false}};

// An alpha plane of mostly opaque pixels with transparent specks: quads of
// equal and of differing opacity both occur.
std::unique_ptr<TBLBitmap> SpeckledAlpha(int w, int h, uint32_t seed) {
  auto a = RandomBitmap(w, h, bl8g, seed);
  for (int y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(a->GetScanline(y));
    for (int x = 0; x < w; ++x) row[x] = row[x] < 40 ? 0 : (row[x] < 60 ? 128 : 255);
  }
  return a;
}

// Every output byte, row by row (FNV-1a, 64-bit).
uint64_t Fingerprint(TBLBaseBitmap& b) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    for (int64_t i = 0; i < b.RowLen(); ++i) h = (h ^ row[i]) * 1099511628211ull;
  }
  return h;
}

std::vector<uint8_t> Bytes(TBLBaseBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    out.insert(out.end(), row, row + b.RowLen());
  }
  return out;
}

class AreaBandsTest : public SettingsTest {
protected:
  // The destination of one case at the given thread limit and threshold.
  std::unique_ptr<TBLBitmap> Run(const AreaCase& c, Layout l, bool bicubic, int32_t threads, int64_t minSize) {
    BLGlobalSettings()->SetImageProcMaxThreads(threads);
    BLGlobalSettings()->SetImageProcThreadsMinSize(minSize);
    auto src = RandomBitmap(c.SW, c.SH, l.f, 100 + l.f + (l.alpha ? 50 : 0));
    auto alpha = l.alpha ? SpeckledAlpha(c.SW, c.SH, 7) : nullptr;
    auto dst = std::make_unique<TBLBitmap>(c.DW, c.DH, l.f, 0, 255);
    if (l.f == bl16g || l.f == bl48RGB)
      AreaResample16(src.get(), dst.get(), bicubic, nullptr, TBLProgressEvent());
    else
      AreaResample8(src.get(), dst.get(), alpha.get(), nullptr, TBLProgressEvent(), bicubic);
    return dst;
  }
};

TEST_F(AreaBandsTest, BandsEqualTheSingleThreadRoad) {
  for (const AreaCase& c : kCases)
    for (const Layout l : kLayouts)
      for (bool bicubic : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " format " << int(l.f) << (l.alpha ? " alpha" : "")
                                        << (bicubic ? " bicubic" : " bilinear"));
        const auto single = Bytes(*Run(c, l, bicubic, 1, 1));
        // Above the threshold with uneven bands, and just below it.
        const int64_t pixels = int64_t{c.SW} * c.SH;
        EXPECT_EQ(Bytes(*Run(c, l, bicubic, 7, pixels)), single);
        EXPECT_EQ(Bytes(*Run(c, l, bicubic, 3, pixels)), single);
        EXPECT_EQ(Bytes(*Run(c, l, bicubic, 7, pixels + 1)), single);
      }
}

// Fingerprints of the single-thread results, in the order of the loops
// below (case, layout, bilinear then bicubic).
const uint64_t kFingerprints[] = {
    0xa3a4d082e12bfb85ull, 0xa3a4d082e12bfb85ull, 0xd677c7957922d6a8ull, 0xd677c7957922d6a8ull,
    0xfa2364ee6c9ca75bull, 0xfa2364ee6c9ca75bull, 0x751baf6193814504ull, 0x751baf6193814504ull,
    0x58f5f165598c56d5ull, 0x58f5f165598c56d5ull, 0x7e2ce57c879f955aull, 0x7e2ce57c879f955aull,
    0x045b74e52f1f8f18ull, 0x045b74e52f1f8f18ull, 0x06fe248ceffc6c25ull, 0x06fe248ceffc6c25ull,
    0x98a8c30bb356efb3ull, 0x98a8c30bb356efb3ull, 0x3bd245d93c84f0cdull, 0x3bd245d93c84f0cdull,
    0xdcf4734046cd16fbull, 0xdcf4734046cd16fbull, 0x1561fbc498ced7cdull, 0x1561fbc498ced7cdull,
    0xb9fca812918b037cull, 0xc2cbc1a0d8dfb405ull, 0xd2c5a42b6d9658b9ull, 0x16f12bd0e3e47a24ull,
    0x69d5e4eb4a019a5aull, 0xceccce041cfacb47ull, 0x8796fb2ca13cca76ull, 0x5a68d58e5b659a7cull,
    0x702c985d9895c02dull, 0x6ea0db61e366c5fdull, 0x91889ba326ce80e7ull, 0xd4b5675aad02881aull,
    0x5b7a794ab5a13434ull, 0xd3284c79bdb28611ull, 0xf3451a5510077f8bull, 0xfe30e6fe7c92adcdull,
    0x9b045e6c8ca880a8ull, 0x7b3a8914e2a84079ull, 0xbac5cf76d9560671ull, 0x502190bc123abb07ull,
    0xa0e9c4788219bcd1ull, 0xf9e840ccee71217aull, 0x84ed20aab76a1061ull, 0x2aac45c52d01c289ull,
    0x8cb86e1e48bc742full, 0xef91d3d5bf8c5306ull, 0x8d4b04ad53d8aa13ull, 0x2fe22f7f04b09009ull,
    0x37c2b11cb0dfd419ull, 0x0d2cdbe3c32b7624ull, 0x2069ff30b3804adaull, 0xffb1ff9d28337cacull,
    0xaf21f4ee28c3176cull, 0x76474b3e185967d0ull, 0x0a1e2ebe0613f818ull, 0x82e18d444bd4f779ull,
    0x7176159705e29e2eull, 0x7176159705e29e2eull, 0x5318f1eb7b14384bull, 0x5318f1eb7b14384bull,
    0xd1bc27dd9944dcc4ull, 0xd1bc27dd9944dcc4ull, 0x2a7381f87aae1297ull, 0x2a7381f87aae1297ull,
    0xf6c16ad51ae8c570ull, 0xf6c16ad51ae8c570ull, 0x92f49c77cabe3336ull, 0x92f49c77cabe3336ull,
    0x0f650e8ae3f4ab81ull, 0x0f650e8ae3f4ab81ull, 0xe9b57a3f9285fba9ull, 0xe9b57a3f9285fba9ull,
    0xa9bfd4f6f47feaefull, 0xa9bfd4f6f47feaefull, 0x790d6615edb1d150ull, 0x790d6615edb1d150ull,
    0x09ac5245c2419a5aull, 0x09ac5245c2419a5aull, 0xfa396ce2741da4a9ull, 0xfa396ce2741da4a9ull,
    0xd750db30e72f2ef1ull, 0xd750db30e72f2ef1ull, 0x5ae1c8be6b2a5663ull, 0x5ae1c8be6b2a5663ull,
    0xd167fddc8becb845ull, 0xd167fddc8becb845ull, 0x00f40a6b08f6553dull, 0x00f40a6b08f6553dull,
    0xc46eef214e3217e4ull, 0xc46eef214e3217e4ull, 0x2c953b4660c16423ull, 0x2c953b4660c16423ull,
};

TEST_F(AreaBandsTest, SingleRoadKeepsItsResults) {
  size_t k = 0;
  for (const AreaCase& c : kCases)
    for (const Layout l : kLayouts)
      for (bool bicubic : {false, true}) {
        ASSERT_LT(k, std::size(kFingerprints));
        EXPECT_EQ(Fingerprint(*Run(c, l, bicubic, 1, 1)), kFingerprints[k++])
            << c.name << " format " << int(l.f) << (l.alpha ? " alpha" : "") << (bicubic ? " bicubic" : " bilinear");
      }
  EXPECT_EQ(k, std::size(kFingerprints));
}

// Shrinks whose lengths are whole units take the column road when the
// source rows can be read in place; a file-backed source keeps the row
// walk, which is the oracle here. Whole ratios of 1 to 9 (adjacent columns
// of weight 1, rows summed up to four a pass, the cases past eight), ratios
// of halves and quarters (weighted rows and columns), and 16-bit samples
// (32-bit columns, no table), on one thread and in chunks on seven.
TEST_F(AreaBandsTest, ColumnRoadEqualsTheRowWalk) {
  const AreaCase cases[] = {{"same size", 40, 30, 40, 30},   {"halves", 202, 150, 101, 75},
                            {"thirds", 303, 99, 101, 33},    {"sixths", 606, 180, 101, 30},
                            {"ninths", 909, 270, 101, 30},   {"three halves", 303, 150, 202, 100},
                            {"five quarters", 505, 250, 404, 200}, {"x whole, y quarters", 404, 175, 101, 100}};
  for (const AreaCase& c : cases)
    for (const TBLPixelFormat f : {bl8g, bl24RGB, bl32RGB, bl16g, bl48RGB}) {
      SCOPED_TRACE(testing::Message() << c.name << " format " << int(f));
      auto src = RandomBitmap(c.SW, c.SH, f, 60 + f);
      auto walked = RandomBitmap(c.SW, c.SH, f, 60 + f);
      walked->SetMinFileSize(0);
      ASSERT_TRUE(walked->SetLocation(blFile));
      const int64_t pixels = int64_t{c.SW} * c.SH;
      auto run = [&](TBLBitmap* from, int32_t threads, int64_t minSize) {
        BLGlobalSettings()->SetImageProcMaxThreads(threads);
        BLGlobalSettings()->SetImageProcThreadsMinSize(minSize);
        TBLBitmap dst(c.DW, c.DH, f, 0, 255);
        if (f == bl16g || f == bl48RGB)
          AreaResample16(from, &dst, false, nullptr, TBLProgressEvent());
        else
          AreaResample8(from, &dst, nullptr, nullptr, TBLProgressEvent(), false);
        return Bytes(dst);
      };
      const auto want = run(walked.get(), 7, pixels);
      EXPECT_EQ(run(src.get(), 1, 1), want);
      EXPECT_EQ(run(src.get(), 7, pixels + 1), want);
      EXPECT_EQ(run(src.get(), 7, pixels), want);
    }
}

// Enlargements by 2, 4 or 8 on both axes sample every destination pixel at
// an eighth of a source pixel, where the interpolation is exact in
// integers: in-memory sources take an integer road, a file-backed source
// the row walk in doubles, which is the oracle. Both filters, every
// layout, the ratios mixed between the axes, odd sizes (edges repeated on
// both sides), and ratios just off a power of two (the walk for both).
TEST_F(AreaBandsTest, PowerOfTwoEnlargementsEqualTheRowWalk) {
  const AreaCase cases[] = {{"double", 61, 37, 122, 74}, {"quadruple", 17, 13, 68, 52},
                            {"eightfold", 9, 7, 72, 56}, {"double across, fourfold down", 33, 11, 66, 44},
                            {"one column", 1, 9, 2, 18}, {"near double", 61, 37, 121, 74}};
  for (const AreaCase& c : cases)
    for (const Layout l : kLayouts)
      for (bool bicubic : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " format " << int(l.f) << (bicubic ? " bicubic" : " bilinear"));
        auto src = RandomBitmap(c.SW, c.SH, l.f, 80 + l.f);
        auto walked = RandomBitmap(c.SW, c.SH, l.f, 80 + l.f);
        walked->SetMinFileSize(0);
        ASSERT_TRUE(walked->SetLocation(blFile));
        auto alpha = l.alpha ? SpeckledAlpha(c.SW, c.SH, 9) : nullptr;
        auto run = [&](TBLBitmap* from, int32_t threads) {
          BLGlobalSettings()->SetImageProcMaxThreads(threads);
          BLGlobalSettings()->SetImageProcThreadsMinSize(1);
          TBLBitmap dst(c.DW, c.DH, l.f, 0, 255);
          if (l.f == bl16g || l.f == bl48RGB)
            AreaResample16(from, &dst, bicubic, nullptr, TBLProgressEvent());
          else
            AreaResample8(from, &dst, alpha.get(), nullptr, TBLProgressEvent(), bicubic);
          return Bytes(dst);
        };
        const auto want = run(walked.get(), 1);
        EXPECT_EQ(run(src.get(), 1), want);
        EXPECT_EQ(run(src.get(), 5), want);
      }
}

// Fast linear shrinks walk their boxes in runs of equal width, with loops of
// their own for narrow boxes and a constant division per row. Widths 1 to 9
// and more on each axis, mixed widths in one row (odd ratios), a row of
// boxes of one source pixel, and the whole single-thread and banded roads
// must give what the plain reference gives.
struct ShrinkCase {
  const char* name;
  int SW, SH, DW, DH;
};

const ShrinkCase kShrinks[] = {{"halves", 202, 150, 101, 75},      {"thirds", 303, 99, 101, 33},
                               {"quarters", 404, 300, 101, 75},    {"fifths to eighths", 505, 480, 101, 60},
                               {"sixths and sevenths", 606, 350, 101, 50}, {"sevenths and eighths", 707, 240, 101, 30},
                               {"eighths and sixths", 808, 180, 101, 30}, {"ninths and more", 909, 470, 101, 17},
                               {"odd ratio", 403, 301, 151, 97},   {"width only", 403, 97, 151, 97},
                               {"height only", 151, 301, 151, 97}, {"one column", 1, 301, 1, 40}};

TEST_F(SettingsTest, FastLinearShrinkRoadsMatchReference) {
  struct Layout {
    TBLPixelFormat f;
    int32_t max;
  };
  for (const ShrinkCase& c : kShrinks)
    for (const Layout l : {Layout{bl24RGB, 255}, Layout{bl8g, 255}, Layout{bl16g, 65535}}) {
      SCOPED_TRACE(testing::Message() << c.name << " format " << int(l.f));
      auto src = RandomBitmap(c.SW, c.SH, l.f, 31 + l.f);
      const Plane want = RefFastLinear(ReadPlane(*src), c.DW, c.DH, l.max);
      const int64_t pixels = int64_t{c.SW} * c.SH;
      // One thread, just below the threshold, and uneven bands above it.
      for (const auto& [threads, minSize] : {std::pair<int32_t, int64_t>{1, 1}, {7, pixels + 1}, {7, pixels}}) {
        BLGlobalSettings()->SetImageProcMaxThreads(threads);
        BLGlobalSettings()->SetImageProcThreadsMinSize(minSize);
        TBLBitmap dst(c.DW, c.DH, l.f, 0, 255);
        ResampleToBitmap(src.get(), &dst, rfFastLinear, nullptr, TBLProgressEvent());
        EXPECT_EQ(MaxDiff(ReadPlane(dst), want), 0) << threads << " threads";
      }
    }
}

// A box of more rows than 32-bit sums of 16-bit samples hold.
TEST_F(SettingsTest, FastLinearTallGray16BoxMatchesReference) {
  auto src = RandomBitmap(2, 70000, bl16g, 5);
  TBLBitmap dst(1, 1, bl16g, 0, 255);
  FastLinearResampleGray16(src.get(), &dst, nullptr, TBLProgressEvent());
  EXPECT_EQ(MaxDiff(ReadPlane(dst), RefFastLinear(ReadPlane(*src), 1, 1, 65535)), 0);
}

// Part of a shrink: the boxes start at the rectangle's left column.
TEST_F(SettingsTest, FastLinearShrinkUpdateRectMatchesWhole) {
  for (TBLPixelFormat f : {bl24RGB, bl8g}) {
    auto src = RandomBitmap(403, 301, f, 12);
    TBLBitmap full(151, 97, f, 0, 255);
    ResampleFiltered(src.get(), &full, nullptr, nullptr, nullptr, TBLProgressEvent(), rfFastLinear);
    const Plane whole = ReadPlane(full);
    TBLBitmap part(151, 97, f, 0, 255);
    const TRect rect{17, 9, 120, 60};
    ResampleFiltered(src.get(), &part, nullptr, &rect, nullptr, TBLProgressEvent(), rfFastLinear);
    const Plane got = ReadPlane(part);
    for (int y = rect.Top; y <= rect.Bottom; ++y)
      for (int x = rect.Left; x <= rect.Right; ++x)
        for (int ch = 0; ch < got.C; ++ch) ASSERT_EQ(got.at(x, y, ch), whole.at(x, y, ch)) << x << "," << y;
  }
}

}  // namespace
