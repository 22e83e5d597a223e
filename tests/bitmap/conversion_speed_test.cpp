// The fast roads of the pixel-format conversions: rows converted in bands on
// several threads, and row loops that move whole words. Each must give the
// bytes the plain road gives, on random images below and above the size
// from which an operation may use threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap_fixture.h"
#include "foundation/settings.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;

uint32_t Next(uint32_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}

int64_t PixelBytes(TBLPixelFormat f, int32_t w) {
  return f == bl1g ? (w + 7) / 8 : int64_t{w} * (PixelFormatBitCounts[f] / 8);
}

// Random pixels of every kind: floats a little beyond 0..1 (and some
// exact limits), a full random palette.
std::unique_ptr<TBLBitmap> RandomImage(TBLPixelFormat f, int32_t w, int32_t h, uint32_t seed) {
  auto b = std::make_unique<TBLBitmap>(w, h, f, blNoFill, 255);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    if (f == bl32f) {
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t r = Next(seed);
        const float v = r % 17 == 0 ? static_cast<float>(r % 2) : static_cast<float>(r % 12001) / 10000.0f - 0.1f;
        std::memcpy(row + 4 * x, &v, 4);
      }
    } else {
      for (int64_t i = 0; i < b->RowLen(); ++i) row[i] = static_cast<uint8_t>(Next(seed) >> 7);
    }
  }
  if (f == bl8p)
    for (int32_t i = 0; i < b->PaletteLength(); ++i) {
      const uint32_t r = Next(seed);
      b->SetPalette(i, TRGB{static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r >> 16)});
    }
  return b;
}

std::vector<uint8_t> Pixels(TBLBitmap& b) {
  std::vector<uint8_t> v;
  const int64_t n = PixelBytes(b.PixelFormat(), b.Width());
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    v.insert(v.end(), row, row + n);
    // Bits beyond the width of a 1-bit row are no pixels.
    if (b.PixelFormat() == bl1g && b.Width() % 8 != 0) v.back() &= static_cast<uint8_t>(0xFF00 >> (b.Width() % 8));
  }
  return v;
}

struct TSize {
  int32_t W, H;
};
// One column (only the last-pixel road of the word loops), a small image
// below the default threshold of 65536 pixels, and one above it whose
// height does not divide into equal bands.
constexpr TSize kSmall{61, 29}, kColumn{1, 7}, kLarge{301, 230};

class ConversionSpeedTest : public BitmapTest {
protected:
  void SetUp() override {
    BitmapTest::SetUp();
    BLGlobalSettings()->SetUseCMYKProfile(false);
    // The core count is fixed so that a machine with one core still runs
    // the banded road.
    BLGlobalSettings()->SetDefaultCoresCount(4);
    BLGlobalSettings()->SetImageProcMaxThreads(4);
  }

  static std::vector<uint8_t> Convert(TBLBitmap& Source, TBLPixelFormat To, TBLDitherMethod Method,
                                      int32_t MaxThreads) {
    BLGlobalSettings()->SetImageProcMaxThreads(MaxThreads);
    TBLBitmap target(Source.Width(), Source.Height(), To, blNoFill, 255);
    target.SetDefaultDitherMethod(Method);
    target.CopyAndConvertFormat(Source);
    BLGlobalSettings()->SetImageProcMaxThreads(4);
    return Pixels(target);
  }
};

// Every pair and every reduction to 1 bit: the rows of a large image in
// bands on four threads equal one pass on one thread (the ordered dither
// reads the row index, error diffusion the rows above).
TEST_F(ConversionSpeedTest, BandsOnThreadsEqualOnePassForEveryPair) {
  uint32_t seed = 0x2545F491u;
  for (TBLPixelFormat from : bitmaptest::kAllFormats) {
    auto source = RandomImage(from, kLarge.W, kLarge.H, Next(seed));
    for (TBLPixelFormat to : bitmaptest::kAllFormats) {
      if (to == from) continue;
      std::vector<TBLDitherMethod> methods{blThreshold};
      if (to == bl1g) methods = {blOrdered, blThreshold, blDithering};
      for (TBLDitherMethod m : methods) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + " dither " + std::to_string(m));
        const std::vector<uint8_t> one = Convert(*source, to, m, 1);
        EXPECT_EQ(Convert(*source, to, m, 4), one);
        EXPECT_EQ(source->PixelFormat(), from);
      }
    }
  }
}

// A gray window on the target is applied by whichever band converts, and
// cleared once afterwards.
TEST_F(ConversionSpeedTest, BandedGrayWindowIsAppliedAndCleared) {
  auto source = RandomImage(bl16g, kLarge.W, kLarge.H, 77);
  std::vector<uint8_t> results[2];
  for (int32_t threads : {1, 4}) {
    BLGlobalSettings()->SetImageProcMaxThreads(threads);
    TBLBitmap target(kLarge.W, kLarge.H, bl24RGB, blNoFill, 255);
    target.SetBlackValue(1000);
    target.SetWhiteValue(50000);
    target.CopyAndConvertFormat(*source);
    EXPECT_EQ(target.BlackValue(), 0);
    EXPECT_EQ(target.WhiteValue(), 0);
    results[threads == 1 ? 0 : 1] = Pixels(target);
  }
  EXPECT_EQ(results[0], results[1]);
}

// The word-at-a-time and table roads against the rules pixel by pixel,
// in both thread settings and at each size.
struct TPixelRule {
  TBLPixelFormat From, To;
  // Target bytes of the pixel at p (source bytes) with the source palette.
  std::function<void(const uint8_t* p, const TBLBitmap& Source, uint8_t* out)> Rule;
};

int32_t Gray8(int32_t r, int32_t g, int32_t b) {
  int32_t cr, cg, cb;
  BLGlobalSettings()->GetColorToGrayCoefficients(cr, cg, cb);
  return std::clamp((r * cr + g * cg + b * cb) / 100, 0, 255);
}

const std::vector<TPixelRule>& PixelRules() {
  static const std::vector<TPixelRule> rules = {
      {bl24RGB, bl8g, [](const uint8_t* p, const TBLBitmap&, uint8_t* o) { o[0] = static_cast<uint8_t>(Gray8(p[2], p[1], p[0])); }},
      {bl24RGB, bl32RGB,
       [](const uint8_t* p, const TBLBitmap&, uint8_t* o) {
         std::memcpy(o, p, 3);
         o[3] = 255;
       }},
      {bl32RGB, bl24RGB, [](const uint8_t* p, const TBLBitmap&, uint8_t* o) { std::memcpy(o, p, 3); }},
      {bl48RGB, bl24RGB,
       [](const uint8_t* p, const TBLBitmap&, uint8_t* o) {
         o[0] = p[5];
         o[1] = p[3];
         o[2] = p[1];
       }},
      {bl8p, bl24RGB,
       [](const uint8_t* p, const TBLBitmap& s, uint8_t* o) {
         const TRGB c = s.GetPalette(p[0]);
         o[0] = c.b;
         o[1] = c.g;
         o[2] = c.r;
       }},
      {bl8p, bl8g,
       [](const uint8_t* p, const TBLBitmap& s, uint8_t* o) {
         const TRGB c = s.GetPalette(p[0]);
         o[0] = static_cast<uint8_t>(Gray8(c.r, c.g, c.b));
       }},
      {bl8p, bl16g,
       [](const uint8_t* p, const TBLBitmap& s, uint8_t* o) {
         const TRGB c = s.GetPalette(p[0]);
         const auto v = static_cast<uint16_t>((c.r * 257u * 212u + c.g * 257u * 713u + c.b * 257u * 75u) / 1000u);
         std::memcpy(o, &v, 2);
       }},
      {bl8p, bl32f,
       [](const uint8_t* p, const TBLBitmap& s, uint8_t* o) {
         const TRGB c = s.GetPalette(p[0]);
         const auto v = static_cast<float>((c.r * 0.2126L + c.g * 0.7152L + c.b * 0.0722L) / 255);
         std::memcpy(o, &v, 4);
       }},
      {bl8p, bl32RGB,
       [](const uint8_t* p, const TBLBitmap& s, uint8_t* o) {
         const TRGB c = s.GetPalette(p[0]);
         o[0] = c.b;
         o[1] = c.g;
         o[2] = c.r;
         o[3] = 255;
       }},
  };
  return rules;
}

std::vector<uint8_t> ByTheRule(TBLBitmap& Source, const TPixelRule& Rule) {
  const int32_t inStep = PixelFormatBitCounts[Rule.From] / 8, outStep = PixelFormatBitCounts[Rule.To] / 8;
  std::vector<uint8_t> v(static_cast<size_t>(PixelBytes(Rule.To, Source.Width()) * Source.Height()));
  uint8_t* o = v.data();
  for (int32_t y = 0; y < Source.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Source.GetScanline(y));
    for (int32_t x = 0; x < Source.Width(); ++x, o += outStep) Rule.Rule(row + int64_t{x} * inStep, Source, o);
  }
  return v;
}

TEST_F(ConversionSpeedTest, FastRowsEqualThePixelRules) {
  uint32_t seed = 0x9E3779B9u;
  for (const TPixelRule& rule : PixelRules())
    for (TSize size : {kColumn, kSmall, kLarge}) {
      auto source = RandomImage(rule.From, size.W, size.H, Next(seed));
      const std::vector<uint8_t> expected = ByTheRule(*source, rule);
      for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(rule.From) + " -> " + std::to_string(rule.To) + " " + std::to_string(size.W) +
                     " x " + std::to_string(size.H) + " threads " + std::to_string(threads));
        EXPECT_EQ(Convert(*source, rule.To, blThreshold, threads), expected);
      }
    }
}

// Gray from colour under coefficients that keep the sum within a byte
// (the multiply-and-shift road, white at the very top of its range) and
// ones that do not (the clamped road).
TEST_F(ConversionSpeedTest, GrayOfColourUnderEveryKindOfCoefficients) {
  struct TCoefs {
    int32_t R, G, B;
  };
  const TPixelRule& rule = PixelRules()[0];
  uint32_t seed = 12345;
  for (TCoefs c : {TCoefs{21, 71, 8}, TCoefs{0, 0, 100}, TCoefs{33, 33, 33}, TCoefs{60, 60, 60}, TCoefs{-20, 90, 30}})
    for (TSize size : {kSmall, kLarge}) {
      SCOPED_TRACE(std::to_string(c.R) + ", " + std::to_string(c.G) + ", " + std::to_string(c.B));
      BLGlobalSettings()->SetRedToGrayCoef(c.R);
      BLGlobalSettings()->SetGreenToGrayCoef(c.G);
      BLGlobalSettings()->SetBlueToGrayCoef(c.B);
      auto source = RandomImage(bl24RGB, size.W, size.H, Next(seed));
      // White and black corners: the ends of the range.
      auto* first = static_cast<uint8_t*>(source->GetScanline(0));
      std::memset(first, 255, 6);
      std::memset(first + 6, 0, 3);
      const std::vector<uint8_t> expected = ByTheRule(*source, rule);
      for (int32_t threads : {1, 4}) EXPECT_EQ(Convert(*source, bl8g, blThreshold, threads), expected);
    }
}

}  // namespace
