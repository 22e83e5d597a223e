// The settings of generated transitions: the defaults give the plain
// frames, each timing moves the frames' progress as its curve says, and
// the pan-zoom's smoothing decides between filtered and nearest pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "platform/rtl/numerics.h"

namespace {

using namespace bl;

class TransitionParams : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
};

std::unique_ptr<TBLBitmap> Gradient(int32_t W, int32_t H, int Seed) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t i = 0; i < W * 3; ++i) row[i] = static_cast<uint8_t>(i * 13 + y * 29 + Seed);
  }
  return b;
}

std::unique_ptr<TBLBitmap> Solid(int32_t W, int32_t H, uint8_t V) {
  return std::make_unique<TBLBitmap>(W, H, TColor(V * 0x010101), 255);
}

std::unique_ptr<TBLBitmap> Frame(TBLMultiBitmap& M, int32_t Idx) {
  auto b = std::make_unique<TBLBitmap>();
  M.CopyToBLBitmap(Idx, *b);
  return b;
}

bool SameFrames(TBLMultiBitmap& A, TBLMultiBitmap& B) {
  if (A.Count() != B.Count()) return false;
  for (int32_t i = 0; i < A.Count(); ++i)
    if (!Frame(A, i)->Equals(Frame(B, i).get())) return false;
  return true;
}

using Insert = std::function<void(TBLMultiBitmap&)>;

TEST_F(TransitionParams, DefaultsGiveThePlainFrames) {
  // Cross-fade: each frame blends the two images at its percentage with
  // the 8-bit weight Round(t * 256).
  auto a = Gradient(6, 4, 1), b = Gradient(6, 4, 90);
  TBLMultiBitmap plain(false);
  plain.AppendImage(a.get());
  plain.AppendImage(b.get());
  plain.InsertTransitionFrames(1, 3, blttCrossDissolve, -1, -1, 0, rfNone);
  ASSERT_EQ(plain.Count(), 5);
  for (int k = 1; k <= 3; ++k) {
    const int wa = static_cast<int>(vcl::Round(k * 0.25 * 256));
    auto f = Frame(plain, k);
    for (int32_t y = 0; y < 4; ++y) {
      const auto* out = static_cast<const uint8_t*>(f->GetScanline(y));
      const auto* pa = static_cast<const uint8_t*>(a->GetScanline(y));
      const auto* pb = static_cast<const uint8_t*>(b->GetScanline(y));
      for (int i = 0; i < 18; ++i) ASSERT_EQ(out[i], (pa[i] * (256 - wa) + pb[i] * wa + 128) >> 8) << k << " " << i;
    }
  }
  // Pan-zoom: the moving region resampled with the fast linear filter.
  auto big = Gradient(12, 8, 3);
  TBLMultiBitmap pan(false);
  pan.AppendImage(big.get());
  pan.InsertTransitionFrames(1, 2, blttPanZoom, TRect{0, 0, 6, 4}, TRect{6, 4, 12, 8}, false, 9, 7, false, 0, rfNone);
  ASSERT_EQ(pan.Count(), 3);
  TBLBitmap start(big.get(), TRect{0, 0, 5, 3});
  start.Resample(9, 7, rfFastLinear, false, false);
  EXPECT_TRUE(Frame(pan, 1)->Equals(&start));

  // Every road to the same settings gives the same frames as the plain
  // overloads.
  TBLTransitionParams defaults;
  EXPECT_TRUE(defaults.PanZoomSmoothing);
  EXPECT_EQ(defaults.Timing, bltmLinear);
  EXPECT_EQ(defaults.PanZoomFilter, rfNone);
  const struct {
    Insert plain, viaParams;
  } roads[] = {
      {[&](TBLMultiBitmap& m) { m.InsertTransitionFrames(1, 3, blttCrossDissolve, 4, 3, 0xFF, rfBicubic); },
       [&](TBLMultiBitmap& m) {
         TBLTransitionParams p;
         p.PanZoomFilter = rfBicubic;
         m.InsertTransitionFrames(1, 3, blttCrossDissolve, 4, 3, 0xFF, rfBicubic, p);
       }},
      {[&](TBLMultiBitmap& m) {
         m.InsertTransitionFrames(1, 4, blttPanZoom, TRect{1, 1, 5, 4}, TRect{0, 0, 12, 8}, true, 10, 6, false, 0,
                                  rfLanczos3);
       },
       [&](TBLMultiBitmap& m) {
         m.InsertTransitionFrames(1, 4, blttPanZoom, TRect{1, 1, 5, 4}, TRect{0, 0, 12, 8}, true, 10, 6, false, 0,
                                  rfLanczos3, true, bltmLinear);
       }},
      {[&](TBLMultiBitmap& m) {
         m.InsertTransitionFrames(1, 4, blttPanZoom, TRect{1, 1, 5, 4}, TRect{0, 0, 12, 8}, true, 10, 6, false, 0,
                                  rfNone);
       },
       [&](TBLMultiBitmap& m) {
         m.InsertTransitionFrames(1, 4, blttPanZoom, TRect{1, 1, 5, 4}, TRect{0, 0, 12, 8}, true, 10, 6, false, 0,
                                  rfNone, TBLTransitionParams{});
       }},
  };
  for (size_t r = 0; r < std::size(roads); ++r) {
    TBLMultiBitmap x(false), y(false);
    for (TBLMultiBitmap* m : {&x, &y}) {
      m->AppendImage(big.get());
      m->AppendImage(Gradient(12, 8, 77).get());
    }
    roads[r].plain(x);
    roads[r].viaParams(y);
    EXPECT_TRUE(SameFrames(x, y)) << "road " << r;
  }
}

TEST_F(TransitionParams, TimingMovesTheProgressOfEachFrame) {
  // Black to white in three frames at 25, 50 and 75 %: the grey of each
  // frame is 255 times the timed progress (8-bit weight).
  const struct {
    TBLTransitionTiming timing;
    double progress[3];
  } cases[] = {{bltmLinear, {0.25, 0.5, 0.75}},
               {bltmEaseIn, {0.0625, 0.25, 0.5625}},
               {bltmEaseOut, {0.4375, 0.75, 0.9375}},
               {bltmEaseInOut, {0.125, 0.5, 0.875}}};
  for (const auto& c : cases) {
    TBLMultiBitmap m(false);
    m.AppendImage(Solid(4, 2, 0).get());
    m.AppendImage(Solid(4, 2, 255).get());
    TBLTransitionParams p;
    p.Timing = c.timing;
    m.InsertTransitionFrames(1, 3, blttCrossDissolve, -1, -1, 0, rfNone, p);
    ASSERT_EQ(m.Count(), 5);
    for (int k = 0; k < 3; ++k) {
      const int wa = static_cast<int>(vcl::Round(c.progress[k] * 256));
      EXPECT_EQ(Frame(m, k + 1)->GetPixels(2, 1).r, (255 * wa + 128) >> 8) << int(c.timing) << " frame " << k;
    }
  }
  // Pan-zoom over red | blue halves from the left half to the right one:
  // the middle frame (50 %) starts its view at column Round(10 p) of the
  // source, p the timed progress: 5 for linear and ease-in-out, 2 for
  // ease-in (25 %), 8 for ease-out (75 %; halves round to even).
  auto halves = std::make_unique<TBLBitmap>(20, 20, TColor(0x0000FF), 255);
  for (int32_t y = 0; y < 20; ++y) {
    auto* row = static_cast<uint8_t*>(halves->GetScanline(y));
    for (int32_t x = 10; x < 20; ++x) row[x * 3] = 255, row[x * 3 + 1] = 0, row[x * 3 + 2] = 0;
  }
  const struct {
    TBLTransitionTiming timing;
    int viewStart;
  } pans[] = {{bltmLinear, 5}, {bltmEaseIn, 2}, {bltmEaseOut, 8}, {bltmEaseInOut, 5}};
  for (const auto& c : pans) {
    TBLMultiBitmap m(false);
    m.AppendImage(halves.get());
    m.InsertTransitionFrames(1, 3, blttPanZoom, TRect{0, 0, 10, 20}, TRect{10, 0, 20, 20}, true, 10, 20, false, 0,
                             rfNone, true, c.timing);
    ASSERT_EQ(m.Count(), 4);
    auto middle = Frame(m, 2);
    for (int32_t x = 0; x < 10; ++x)
      EXPECT_EQ(middle->GetPixels(x, 10).r, x + c.viewStart < 10 ? 255 : 0) << int(c.timing) << " column " << x;
  }
}

TEST_F(TransitionParams, SmoothingFiltersTheZoomedRegion) {
  // A 4 x 4 checkerboard zoomed to 16 x 16: nearest pixels keep the two
  // values in 4 x 4 blocks, smoothing blends them at the block edges.
  auto checker = std::make_unique<TBLBitmap>(4, 4, bl24RGB, 0, 255);
  for (int32_t y = 0; y < 4; ++y) {
    auto* row = static_cast<uint8_t*>(checker->GetScanline(y));
    for (int32_t x = 0; x < 4; ++x) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = ((x + y) & 1) ? 255 : 0;
  }
  for (bool smooth : {false, true}) {
    for (TResampleFilter filter : {rfNone, rfBicubic}) {
      TBLMultiBitmap m(false);
      m.AppendImage(checker.get());
      TBLTransitionParams p;
      p.PanZoomSmoothing = smooth;
      p.PanZoomFilter = filter;
      // ResamplingFilter does not draw the pan-zoom; Params do.
      m.InsertTransitionFrames(1, 2, blttPanZoom, TRect{}, TRect{}, false, 16, 16, false, 0, rfLanczos3, p);
      ASSERT_EQ(m.Count(), 3);
      for (int32_t idx = 1; idx <= 2; ++idx) {
        auto f = Frame(m, idx);
        std::set<int> values;
        bool blocks = true;
        for (int32_t y = 0; y < 16; ++y)
          for (int32_t x = 0; x < 16; ++x) {
            values.insert(f->GetPixels(x, y).g);
            blocks = blocks && f->GetPixels(x, y).g == (((x / 4 + y / 4) & 1) ? 255 : 0);
          }
        if (smooth) {
          EXPECT_GT(values.size(), 2u) << int(filter);
        } else {
          EXPECT_TRUE(blocks) << int(filter);
          EXPECT_EQ(values, (std::set<int>{0, 255})) << int(filter);
        }
      }
    }
  }
}

}  // namespace
