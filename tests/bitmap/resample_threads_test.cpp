// Kernel-filter resampling in bands of destination rows on several threads
// against the plain two-pass reference, on both sides of the threading
// threshold (set from the source or from the destination size).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/resample.h"
#include "bitmap/resample_internal.h"
#include "bitmap/resample_kernels.h"
#include "resample_reference.h"

namespace {

using namespace bl;
using namespace resampletest;

struct BandCase {
  const char* name;
  int SW, SH, DW, DH;
  TResampleFilter filter;
};

// Shrinks whose lists overlap a lot between bands, enlargements whose
// bands share few rows, heights that do not split evenly, fewer destination
// rows than threads, and shrinks so strong that the lists become boxes.
const BandCase kCases[] = {
    {"lanczos shrink", 301, 203, 74, 49, rfLanczos3},   {"lanczos enlarge", 67, 45, 160, 131, rfLanczos3},
    {"mitchell mixed", 150, 97, 61, 170, rfMitchell},   {"bell shrink odd", 211, 157, 100, 13, rfBell},
    {"bspline few rows", 120, 90, 50, 3, rfBSpline},    {"nearest shrink", 173, 119, 41, 37, rfNearest},
    {"triangle one row", 90, 40, 70, 1, rfTriangle},    {"hermite from one row", 90, 1, 45, 30, rfHermite},
    {"box lists", 1300, 1100, 2, 2, rfLinear},
};

class KernelBandsTest : public SettingsTest {
protected:
  void TearDown() override {
    resample::AllowAvx2(true);
    SettingsTest::TearDown();
  }
  void UseThreads(int n, int64_t minSize) {
    BLGlobalSettings()->SetDefaultCoresCount(8);
    BLGlobalSettings()->SetImageProcThreadsMinSize(minSize);
    BLGlobalSettings()->SetImageProcMaxThreads(n);
  }

  // The result for c with the reference's samples; gray 24-bit results of
  // 1-bit sources come back as one channel.
  Plane Resample(const BandCase& c, TBLPixelFormat f, uint32_t seed, std::set<std::thread::id>* reporters = nullptr) {
    auto src = RandomBitmap(c.SW, c.SH, f, seed);
    const TBLPixelFormat out = f == bl1g ? bl24RGB : f;
    TBLBitmap dst(c.DW, c.DH, out, 0, 255);
    TBLProgressEvent progress;
    if (reporters != nullptr) progress = [reporters](vcl::TObject*, int32_t) { reporters->insert(std::this_thread::get_id()); };
    ResampleToBitmap(src.get(), &dst, c.filter, nullptr, progress);
    EXPECT_EQ(dst.PixelFormat(), out);
    Plane got = ReadPlane(dst);
    if (f != bl1g) return got;
    Plane gray(got.W, got.H, 1);
    for (int y = 0; y < got.H; ++y)
      for (int x = 0; x < got.W; ++x) gray.at(x, y) = got.at(x, y, 2);
    return gray;
  }
};

TEST_F(KernelBandsTest, EveryThreadCountMatchesTheTwoPassReference) {
  for (TBLPixelFormat f : {bl24RGB, bl8g, bl16g, bl1g}) {
    for (const BandCase& c : kCases) {
      const uint32_t seed = 77u + static_cast<uint32_t>(c.SW * 3 + c.DH);
      const Plane expected = RefKernelResample(ReadPlane(*RandomBitmap(c.SW, c.SH, f, seed)), c.DW, c.DH, c.filter,
                                              IsWordFormat(f) ? 65535 : 255);
      // Below the threshold (one thread), then 2, 3 and 8 threads; with the
      // 256-bit vector routes and without.
      for (const bool wide : {true, false}) {
        resample::AllowAvx2(wide);
        for (const auto& [threads, minSize] :
             {std::pair{8, int64_t{1} << 40}, {2, int64_t{0}}, {3, int64_t{0}}, {8, int64_t{0}}}) {
          UseThreads(threads, minSize);
          ASSERT_EQ(MaxDiff(Resample(c, f, seed), expected), 0) << c.name << ", format " << int(f) << ", " << threads
                                                                << " threads, threshold " << minSize << ", wide " << wide;
        }
      }
    }
  }
}

TEST_F(KernelBandsTest, ThresholdCountsTheLargerOfSourceAndDestination) {
  // Band 0 reports from a worker of its own when there are several bands,
  // so the reporting threads show whether the pass was split.
  const BandCase small{"small", 60, 40, 50, 30, rfLanczos3};    // 2400 and 1500 pixels
  const BandCase enlarge{"enlarge", 60, 40, 150, 100, rfLanczos3};  // 15000 destination pixels
  const BandCase shrink{"shrink", 150, 100, 60, 40, rfLanczos3};
  const struct {
    BandCase c;
    bool split;
  } rows[] = {{small, false}, {enlarge, true}, {shrink, true}};
  for (const auto& r : rows) {
    auto src = RandomBitmap(r.c.SW, r.c.SH, bl24RGB, 5);
    const Plane expected = RefKernelResample(ReadPlane(*src), r.c.DW, r.c.DH, r.c.filter, 255);
    UseThreads(4, 10000);
    std::set<std::thread::id> reporters;
    EXPECT_EQ(MaxDiff(Resample(r.c, bl24RGB, 5, &reporters), expected), 0) << r.c.name;
    EXPECT_EQ(reporters.size(), r.split ? 2u : 1u) << r.c.name;
    EXPECT_EQ(reporters.count(std::this_thread::get_id()), 1u) << r.c.name << ": the final value";
  }
}

// Sources in other formats are read as 24-bit rows one band at a time: the
// same result as resampling the whole 24-bit copy the conversion makes.
TEST_F(KernelBandsTest, OtherFormatsGiveWhatTheir24BitCopyGives) {
  const struct {
    TBLPixelFormat format;
    double black, white;  // the gray window, where there is one
  } sources[] = {{bl32RGB, 0, 0}, {bl48RGB, 0, 0},    {bl8p, 0, 0},    {bl8g, 0, 0},    {bl8g, 40, 200},
                 {bl16g, 0, 0},   {bl16g, 1000, 60000}, {bl32f, 0, 0}, {blCIELab, 0, 0}, {blCMYK, 0, 0}};
  for (const auto& c : sources) {
    auto src = RandomBitmap(151, 97, c.format, 19);
    if (c.format == bl8p) {
      std::mt19937 gen(3);
      for (int i = 0; i < 256; ++i)
        src->SetPalette(i, TRGB{static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen())});
    }
    src->SetBlackValue(c.black);
    src->SetWhiteValue(c.white);
    TBLBitmap copy;
    ASSERT_TRUE(CopyBitmapImage(*src, copy, false));
    copy.SetPixelFormat(bl24RGB);
    // The kernel and fast linear filters convert rows as they read them
    // (shrinking, enlarging, one axis each way, the same size); the
    // projections resample a 24-bit copy made without a copy in the
    // source's format first.
    for (TResampleFilter filter : {rfLanczos3, rfMitchell, rfFastLinear, rfProjectBW}) {
      for (const auto& [w, h] : {std::pair{60, 170}, {40, 30}, {300, 200}, {151, 97}}) {
        for (const auto& [threads, minSize] : {std::pair{8, int64_t{1} << 40}, {3, int64_t{0}}}) {
          UseThreads(threads, minSize);
          // ResampleFiltered: ResampleToBitmap copies equal sizes itself.
          TBLBitmap want(w, h, bl24RGB, 0, 255);
          ResampleFiltered(&copy, &want, nullptr, nullptr, nullptr, TBLProgressEvent(), filter);
          TBLBitmap got(w, h, bl24RGB, 0, 255);
          ResampleFiltered(src.get(), &got, nullptr, nullptr, nullptr, TBLProgressEvent(), filter);
          ASSERT_EQ(got.PixelFormat(), want.PixelFormat());
          ASSERT_EQ(MaxDiff(ReadPlane(got), ReadPlane(want)), 0)
              << "format " << int(c.format) << ", window " << c.black << ".." << c.white << ", filter "
              << int(filter) << ", " << w << " x " << h << ", " << threads << " threads";
        }
      }
    }
  }
}

// The queue the bands take their rows from: whatever the order the threads
// come in, every row is handed out once, a band's own rows come front to
// back, and a band's first piece waits for its own thread.
TEST(BandQueueTest, EveryRowOnceOwnRowsInOrder) {
  for (const auto& [threads, count] : {std::pair{1, 0}, {1, 37}, {3, 10}, {4, 3}, {8, 1000}, {7, 4001}}) {
    // One thread after another (the later ones find their bands stolen)...
    {
      resample::TBandQueue queue(threads, count);
      std::vector<int> seen(static_cast<size_t>(count), 0);
      for (int band = threads - 1; band >= 0; --band) {
        int32_t first = 0, n = 0, expectedFront = queue.BandFirst(band);
        bool own = false, stole = false;
        while (queue.Next(band, first, n, own)) {
          ASSERT_GT(n, 0);
          if (own) {
            EXPECT_FALSE(stole) << "own rows after stolen ones";
            EXPECT_EQ(first, expectedFront);
            expectedFront += n;
          } else {
            stole = true;
            EXPECT_LE(n, queue.Piece());
          }
          for (int32_t y = first; y < first + n; ++y) ++seen[static_cast<size_t>(y)];
        }
        // A band that started last still did its first piece itself.
        if (queue.BandCount(band) > 0) {
          EXPECT_GT(expectedFront, queue.BandFirst(band)) << band;
        }
      }
      for (int y = 0; y < count; ++y) ASSERT_EQ(seen[static_cast<size_t>(y)], 1) << threads << "/" << count << " row " << y;
    }
    // ... and all at once.
    resample::TBandQueue queue(threads, count);
    std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
    std::vector<std::thread> workers;
    for (int band = 0; band < threads; ++band)
      workers.emplace_back([&, band] {
        int32_t first = 0, n = 0;
        bool own = false;
        while (queue.Next(band, first, n, own)) {
          for (int32_t y = first; y < first + n; ++y) seen[static_cast<size_t>(y)]++;
        }
      });
    for (auto& w : workers) w.join();
    for (int y = 0; y < count; ++y) ASSERT_EQ(seen[static_cast<size_t>(y)].load(), 1) << threads << "/" << count;
  }
}

// Long axes make their lists on several threads: the same lists as on one.
TEST(ContributorListsTest, ThreadsMakeTheSameLists) {
  const struct {
    int32_t S, D;
    TResampleFilter filter;
  } cases[] = {{6000, 1500, rfLanczos3}, {6000, 12000, rfLanczos3}, {4001, 997, rfMitchell},
               {9000, 17, rfBell},       {300, 40000, rfTriangle},  {200000, 300, rfLinear}};
  for (const auto& c : cases) {
    resample::TAxisContributors one;
    one.Build(c.S, c.D, c.filter, 1);
    // Alone, and as the second axis of a pair made together.
    for (const auto& [threads, paired] : {std::pair{2, false}, {3, false}, {8, false}, {3, true}, {8, true}}) {
      resample::TAxisContributors many;
      resample::TAxisContributors other;
      if (paired)
        resample::BuildContributors(other, 4000, 999, many, c.S, c.D, c.filter, threads);
      else
        many.Build(c.S, c.D, c.filter, threads);
      const std::string what = std::to_string(c.S) + " -> " + std::to_string(c.D) + ", " + std::to_string(threads) +
                               (paired ? " threads, paired" : " threads");
      EXPECT_EQ(many.First, one.First) << what;
      EXPECT_EQ(many.Taps, one.Taps) << what;
      EXPECT_EQ(many.Offset, one.Offset) << what;
      EXPECT_EQ(many.Weights, one.Weights) << what;
      EXPECT_EQ(many.Total, one.Total) << what;
      EXPECT_EQ(many.Inverse, one.Inverse) << what;
      EXPECT_EQ(many.FloatDivision, one.FloatDivision) << what;
      EXPECT_EQ(many.LargestAbsSum, one.LargestAbsSum) << what;
      EXPECT_EQ(many.PadBefore, one.PadBefore) << what;
      EXPECT_EQ(many.PadAfter, one.PadAfter) << what;
    }
  }
}

}  // namespace
