// Kernel-filter resampling against the reference, per layout, plus thread
// counts, file-backed storage and extreme shrinks.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "bitmap/resample.h"
#include "bitmap/resample_kernels.h"
#include "resample_reference.h"
#include "../support/enum_printing.h"

namespace {

using namespace bl;
using namespace resampletest;

// S is the source and D the destination. The thread test below builds its own pairs from this type
// as well.
struct SizeCase {
  int SW, SH, DW, DH;
};

// Enlarging, shrinking, mixed, one-pixel-wide sources, the 2 x 2 corner
// case, a shrink of about 400 (weights of 0 and 1) and one far beyond 512
// (every weight rounds to 0).
const SizeCase kSizes[] = {{37, 23, 61, 45}, {37, 23, 13, 9}, {40, 30, 17, 55}, {1, 7, 5, 3},
                           {9, 1, 4, 6},     {2, 2, 3, 3},    {400, 2, 2, 3},   {1200, 3, 2, 2}};

// These eight are the filters that have a row in ResampleFilterTable. rfFastLinear has none and
// would make ResampleFilterRow throw.
const TResampleFilter kKernels[] = {rfTriangle, rfHermite, rfBell,    rfBSpline,
                                    rfLanczos3, rfMitchell, rfNearest, rfLinear};

// Each parameter pairs one filter with one size, and each TEST_P adds the pixel format, so a
// failure names all three.
class KernelLayoutTest : public SettingsTest, public ::testing::WithParamInterface<std::tuple<TResampleFilter, SizeCase>> {
protected:
  // Source of format f resampled through the engine; the result's samples
  // and the reference for the source's samples.
  void Run(TBLPixelFormat f, TBLPixelFormat expectedFormat, int64_t max) {
    const auto [filter, s] = GetParam();
    // The seed depends on the size but not on the filter, so all eight filters see the same noise
    // for a given size. For 37 x 23 to 61 x 45 it is 1234 + 259 + 45 = 1538.
    auto src = RandomBitmap(s.SW, s.SH, f, 1234u + s.SW * 7 + s.DH);
    TBLBitmap dst(s.DW, s.DH, f, 0, 255);
    ResampleToBitmap(src.get(), &dst, filter, nullptr, TBLProgressEvent());
    // The engine may replace the format the destination was created with: a bl1g target comes back
    // as bl24RGB. Format and size are asserted first because the plane comparison below relies on
    // them.
    ASSERT_EQ(dst.PixelFormat(), expectedFormat);
    ASSERT_EQ(dst.Width(), s.DW);
    ASSERT_EQ(dst.Height(), s.DH);
    // The reference works on samples read back from the source, and max is the top of the sample
    // range, 255 or 65535.
    const Plane expected = RefKernelResample(ReadPlane(*src), s.DW, s.DH, filter, max);
    Plane got = ReadPlane(dst);
    // The channel counts differ only when a one-channel 1-bit source gave a three-channel result.
    // Folding the result to one channel makes the planes comparable.
    if (got.C != expected.C) {
      // Gray results of 1-bit sources: B, G and R must agree.
      Plane gray(got.W, got.H, 1);
      for (int y = 0; y < got.H; ++y)
        for (int x = 0; x < got.W; ++x) {
          ASSERT_EQ(got.at(x, y, 0), got.at(x, y, 1));
          ASSERT_EQ(got.at(x, y, 0), got.at(x, y, 2));
          gray.at(x, y) = got.at(x, y, 0);
        }
      got = gray;
    }
    // No tolerance is allowed: the engine must round exactly as the reference does.
    EXPECT_EQ(MaxDiff(got, expected), 0);
  }
};

TEST_P(KernelLayoutTest, Rgb24MatchesReference) { Run(bl24RGB, bl24RGB, 255); }
TEST_P(KernelLayoutTest, Gray8MatchesReference) { Run(bl8g, bl8g, 255); }
TEST_P(KernelLayoutTest, Gray16MatchesReference) { Run(bl16g, bl16g, 65535); }
TEST_P(KernelLayoutTest, Rgb48MatchesReference) { Run(bl48RGB, bl48RGB, 65535); }
TEST_P(KernelLayoutTest, OneBitBecomesGrayMatchingReference) { Run(bl1g, bl24RGB, 255); }

// Eight filters times eight sizes give 64 instances of each TEST_P above.
INSTANTIATE_TEST_SUITE_P(AllKernels, KernelLayoutTest,
                         ::testing::Combine(::testing::ValuesIn(kKernels), ::testing::ValuesIn(kSizes)));

class KernelTest : public SettingsTest {
protected:
  // Threads for a 24-bit pass of any size: the settings say how many.
  void UseThreads(int n) {
    BLGlobalSettings()->SetDefaultCoresCount(8);
    // A minimum of 0 stops small test images from falling back to a single thread.
    BLGlobalSettings()->SetImageProcThreadsMinSize(0);
    BLGlobalSettings()->SetImageProcMaxThreads(n);
  }
  Plane Resample24(TBLBitmap& src, int DW, int DH, TResampleFilter f, const TBLProgressEvent& progress = {}) {
    TBLBitmap dst(DW, DH, bl24RGB, 0, 255);
    ResampleToBitmap(&src, &dst, f, nullptr, progress);
    return ReadPlane(dst);
  }
};

TEST_F(KernelTest, SameResultForOneTwoAndEightThreads) {
  // 61 rows do not split evenly; 3 rows leave most of 8 bands empty.
  for (const SizeCase s : {SizeCase{97, 61, 150, 40}, SizeCase{50, 3, 20, 9}}) {
    auto src = RandomBitmap(s.SW, s.SH, bl24RGB, 99);
    // One reference serves all thread counts, so agreeing with it also proves that the counts
    // agree with each other.
    const Plane expected = RefKernelResample(ReadPlane(*src), s.DW, s.DH, rfLanczos3, 255);
    for (int threads : {1, 2, 8}) {
      UseThreads(threads);
      EXPECT_EQ(MaxDiff(Resample24(*src, s.DW, s.DH, rfLanczos3), expected), 0) << threads << " threads";
    }
  }
}

TEST_F(KernelTest, HorizontalPassRunsOnWorkersAndReportsFromThere) {
  auto src = RandomBitmap(200, 120, bl24RGB, 5);
  std::set<std::thread::id> callers;
  std::vector<int32_t> values;
  const TBLProgressEvent progress = [&](vcl::TObject*, int32_t p) {
    callers.insert(std::this_thread::get_id());
    values.push_back(p);
  };
  UseThreads(2);
  Resample24(*src, 90, 70, rfMitchell, progress);
  EXPECT_EQ(callers.size(), 2u) << "worker 0 and the caller";
  // With two distinct ids in the set and the caller being one of them, the other must be a worker.
  EXPECT_TRUE(callers.count(std::this_thread::get_id()) == 1);
  ASSERT_FALSE(values.empty());
  // Repeated values pass here; only a step backwards fails.
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  // The total is 120 source rows plus 70 destination rows. The extra 0.5 in the divisor keeps the
  // end below 100: 190 * 100 / 190.5 is about 99.7, which the cast truncates to 99.
  EXPECT_EQ(values.back(), static_cast<int32_t>((120 + 70) * (100.0 / (120 + 70 + 0.5))));

  // Only the thread ids are checked in the second run, so values is left to grow.
  callers.clear();
  UseThreads(1);
  Resample24(*src, 90, 70, rfMitchell, progress);
  EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(KernelTest, FileBackedSourceAndTargetGiveTheMemoryResult) {
  UseThreads(4);
  auto mem = RandomBitmap(80, 50, bl24RGB, 17);
  const Plane expected = Resample24(*mem, 33, 71, rfBSpline);

  TBLBitmap file;
  // The minimum has to be lowered before Allocate, which picks the storage. The location check
  // afterwards keeps the test from passing on plain memory.
  file.SetMinFileSize(64);
  ASSERT_TRUE(file.Allocate(80, 50, bl24RGB, 0, 255));
  ASSERT_EQ(file.Location(), blFile);
  WritePlane(file, ReadPlane(*mem));
  TBLBitmap target;
  target.SetMinFileSize(64);
  ASSERT_TRUE(target.Allocate(33, 71, bl24RGB, 0, 255));
  ASSERT_EQ(target.Location(), blFile);
  ResampleToBitmap(&file, &target, rfBSpline, nullptr, TBLProgressEvent());
  EXPECT_EQ(MaxDiff(ReadPlane(target), expected), 0);
}

TEST_F(KernelTest, ShrinkBeyond512KeepsBrightnessInEveryLayout) {
  // Every weight rounds to 0 at this scale; the box average keeps the image
  // instead of turning it black.
  for (TBLPixelFormat f : {bl24RGB, bl8g, bl16g, bl1g}) {
    // 1500 columns to 2 is a shrink of 750, well past 512, while the height stays at 2.
    TBLBitmap src(1500, 2, f, 0, 255);
    Plane p = ReadPlane(src);
    for (int x = 0; x < 1500; ++x)
      for (int c = 0; c < p.C; ++c) {
        p.at(x, 0, c) = f == bl1g ? 1 : (IsWordFormat(f) ? 60000 : 200);
        p.at(x, 1, c) = f == bl1g ? 1 : (IsWordFormat(f) ? 60000 : 200);
      }
    WritePlane(src, p);
    for (TResampleFilter filter : {rfLanczos3, rfTriangle, rfNearest}) {
      TBLBitmap dst(2, 2, f, 0, 255);
      ResampleToBitmap(&src, &dst, filter, nullptr, TBLProgressEvent());
      const Plane got = ReadPlane(dst);
      // A set bit is written as 1 but comes out as gray 255, because the 1-bit source gives a
      // 24-bit result. The source is flat, so its average is the same value whatever the filter.
      const int64_t expected = f == bl1g ? 255 : (IsWordFormat(f) ? 60000 : 200);
      for (int64_t v : got.v) EXPECT_EQ(v, expected) << int(f) << " filter " << int(filter);
    }
  }
}

TEST_F(KernelTest, CornerAlignedScalePutsCornersOnCorners) {
  // 2 x 2 to 3 x 3: the scale is (3 - 1) / (2 - 1) = 2, so source (0, 0)
  // lands exactly on (0, 0) and (1, 1) on (2, 2).
  TBLBitmap src(2, 2, bl24RGB, 0, 255);
  Plane p(2, 2, 3);
  const int values[4] = {10, 200, 90, 250};
  // i % 2 is the column and i / 2 the row, so 200 sits top right and 90 bottom left. Adding c
  // gives each channel its own value, which exposes swapped channels, and the largest, 252, still
  // fits a byte.
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) p.at(i % 2, i / 2, c) = values[i] + c;
  WritePlane(src, p);
  const Plane got = Resample24(src, 3, 3, rfTriangle);
  // The triangle weighs a sample at distance 0 with 1 and its neighbour at distance 1 with 0, so
  // corners must come through unchanged. The pixels between them are not checked here.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(got.at(0, 0, c), 10 + c);
    EXPECT_EQ(got.at(2, 0, c), 200 + c);
    EXPECT_EQ(got.at(0, 2, c), 90 + c);
    EXPECT_EQ(got.at(2, 2, c), 250 + c);
  }
}

TEST_F(KernelTest, LanczosOvershootIsClamped) {
  // A hard edge rings; the samples are clamped rather than wrapped.
  for (TBLPixelFormat f : {bl24RGB, bl16g}) {
    TBLBitmap src(8, 1, f, 0, 255);
    Plane p = ReadPlane(src);
    const int64_t top = f == bl16g ? 65535 : 255;
    // Columns 0 to 3 keep the zero fill, which puts the edge between columns 3 and 4.
    for (int x = 4; x < 8; ++x)
      for (int c = 0; c < p.C; ++c) p.at(x, 0, c) = top;
    WritePlane(src, p);
    TBLBitmap dst(29, 1, f, 0, 255);
    ResampleToBitmap(&src, &dst, rfLanczos3, nullptr, TBLProgressEvent());
    const Plane got = ReadPlane(dst);
    const auto [lo, hi] = std::minmax_element(got.v.begin(), got.v.end());
    EXPECT_EQ(*lo, 0);
    EXPECT_EQ(*hi, top);
    // Wrapped values could still leave a minimum of 0 and a maximum of top, so the comparison with
    // the reference is what places every sample.
    EXPECT_EQ(MaxDiff(got, RefKernelResample(p, 29, 1, rfLanczos3, top)), 0);
  }
}

TEST(ResampleFilterTable, RowsAndSupports) {
  const double supports[8] = {1.0, 1.0, 1.5, 2.0, 3.0, 2.0, 1.0, 1.0};
  for (int i = 0; i < 8; ++i) {
    // The cast needs the enum values to run on from rfTriangle in the order of the table rows.
    const auto f = static_cast<TResampleFilter>(rfTriangle + i);
    EXPECT_EQ(ResampleFilterTable[static_cast<size_t>(i)].Support, supports[i]);
    // Comparing addresses shows that the lookup returns the table's own row and not a copy.
    EXPECT_EQ(&ResampleFilterRow(f), &ResampleFilterTable[static_cast<size_t>(i)]);
    // -2.9 and 2.5 lie outside every support except 3.0, so the zero tails are tested too.
    for (double x : {-2.9, -1.5, -0.5, -0.25, 0.0, 0.25, 0.5, 1.0, 1.49, 2.5})
      EXPECT_DOUBLE_EQ(ResampleFilterTable[static_cast<size_t>(i)].Filter(x), RefKernel(f, x)) << i << " at " << x;
  }
  // The box and linear kernels are not symmetric at their edges.
  EXPECT_EQ(NearestFilter(-0.5), 0);
  // Excluding -0.5 and including 0.5 means that a point midway between two samples takes exactly
  // one of them, not both or neither.
  EXPECT_EQ(NearestFilter(0.5), 1);
  EXPECT_EQ(LinearFilter(-1), 0);
  EXPECT_EQ(LinearFilter(1), 0);
  EXPECT_THROW(ResampleFilterRow(rfFastLinear), EBLException);
}

}  // namespace
