/*
 * Checks the operations that write display settings (black and white values, contrast, channel
 * offsets) into the pixels, along with normalizing, inverting, graying and the exchange between
 * alpha channel and fourth bytes. A typical test writes raw rows, sets a value, runs the operation
 * and compares the rows with results worked out by hand. It then looks at what is left behind: the
 * setting back at 0, the modified flag, and the update reason an attached view recorded. Further
 * tests repeat the operations under an adjustments mask and on a bitmap kept in the temporary
 * file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "bitmap/view_link.h"
#include "bitmap_fixture.h"
#include "foundation/colors.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;

using AdjustTest = BitmapTest;

// A view that records the reasons its bitmap gives.
class ReasonView : public bitmaptest::StubViewLink {
public:
  // Records whichever reason was set last, so the bitmap has to call SetUpdateReason before
  // ImageChange. The reason is not cleared afterwards and would be recorded again by a second
  // ImageChange.
  void ImageChange() override { Reasons.push_back(fReason); }
  void SetUpdateReason(TBLUpdateReason Reason) override { fReason = Reason; }

  std::vector<TBLUpdateReason> Reasons;

private:
  // Shows up in Reasons if a bitmap reports a change without ever giving a reason.
  TBLUpdateReason fReason = blurUnknown;
};

// One row of samples of any width, written at the start of every row.
template <class T>
void SetRow(TBLBitmap& b, int32_t y, const std::vector<T>& v) {
  // The length is not checked against the row, so v must fit. Callers passing a braced list must
  // name T, because it cannot be deduced from braces.
  std::memcpy(b.GetScanline(y), v.data(), v.size() * sizeof(T));
}
template <class T>
std::vector<T> GetRow(TBLBitmap& b, int32_t y, size_t n) {
  // n counts samples, not pixels: one bl24RGB pixel needs 3.
  std::vector<T> v(n);
  std::memcpy(v.data(), b.GetScanline(y), n * sizeof(T));
  return v;
}

TEST_F(AdjustTest, AutoCalcBWValuesTakesTheExtremeSamplesOfEachFormat) {
  struct Case {
    TBLPixelFormat Format;
    std::function<void(TBLBitmap&)> Fill;
    // A double holds the 8-bit and 16-bit samples and the float values used here exactly, so the
    // results can be compared with plain equality.
    double Black, White;
  };
  const Case cases[] = {
      {bl8g, [](TBLBitmap& b) { SetRow<uint8_t>(b, 0, {7, 9}), SetRow<uint8_t>(b, 1, {200, 8}); }, 7, 200},
      {bl16g, [](TBLBitmap& b) { SetRow<uint16_t>(b, 0, {1000, 3000}), SetRow<uint16_t>(b, 1, {2000, 1500}); },
       1000, 3000},
      // Every channel byte counts.
      {bl24RGB,
       [](TBLBitmap& b) {
         // The lowest byte, 3, and the highest, 250, sit in different channels, pixels and rows. A
         // search through one channel or one row would miss one of them.
         SetRow<uint8_t>(b, 0, {50, 60, 3, 70, 80, 90});
         SetRow<uint8_t>(b, 1, {40, 250, 41, 42, 43, 44});
       },
       3, 250},
      {bl32f, [](TBLBitmap& b) { SetRow<float>(b, 0, {-2.5f, 0.25f}), SetRow<float>(b, 1, {7.5f, 1}); }, -2.5, 7.5},
      {bl48RGB,
       [](TBLBitmap& b) {
         SetRow<uint16_t>(b, 0, {500, 600, 700, 800, 900, 60000});
         SetRow<uint16_t>(b, 1, {450, 501, 502, 503, 504, 505});
       },
       450, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Format));
    TBLBitmap b(2, 2, c.Format, 0, 255);
    c.Fill(b);
    b.AutoCalcBWValues();
    EXPECT_EQ(b.BlackValue(), c.Black);
    EXPECT_EQ(b.WhiteValue(), c.White);
  }
  // A uniform image still gets both values from its one sample.
  TBLBitmap flat(3, 3, bl8g, 42, 255);
  flat.AutoCalcBWValues();
  EXPECT_EQ(flat.BlackValue(), 42);
  EXPECT_EQ(flat.WhiteValue(), 42);
  // Other formats and empty images keep what they had.
  for (TBLPixelFormat f : {bl1g, bl8p, blCMYK, blCIELab, bl32RGB}) {
    TBLBitmap other(2, 2, f, 0, 255);
    other.SetBlackValue(5);
    other.SetWhiteValue(6);
    // 5 and 6 could not come from the pixels, which were all created with 0, so they show that
    // nothing was calculated.
    other.AutoCalcBWValues();
    EXPECT_EQ(other.BlackValue(), 5) << int(f);
    EXPECT_EQ(other.WhiteValue(), 6) << int(f);
  }
  TBLBitmap empty;
  empty.SetBlackValue(5);
  empty.AutoCalcBWValues();
  EXPECT_EQ(empty.BlackValue(), 5);
}

TEST_F(AdjustTest, StretchValuesMapsTheWindowOntoTheFullRange) {
  // 1000 .. 3000 of a 16-bit image: the example every display of deep
  // images relies on.
  TBLBitmap deep(5, 1, bl16g, 0, 255);
  SetRow<uint16_t>(deep, 0, {1000, 3000, 2000, 1500, 2500});
  deep.AutoCalcBWValues();
  // The row is rewritten after the window has been taken as 1000 .. 3000, which leaves 3001 and
  // 999 just outside it to be limited. Calculating afterwards would widen the window to 999 ..
  // 3001. The middle sample 2000 gives 0.5 x 65535 + 0.5 = 32768.
  SetRow<uint16_t>(deep, 0, {1000, 3000, 2000, 3001, 999});
  ReasonView view;
  // Attached only now, so that the list compared below holds just what the stretch reports.
  deep.SetOwner(&view);
  deep.StretchValues();
  EXPECT_EQ(GetRow<uint16_t>(deep, 0, 5), (std::vector<uint16_t>{0, 65535, 32768, 65535, 0}));
  // The window is cleared because the pixels now contain it. With both values equal, another
  // StretchValues would change nothing.
  EXPECT_EQ(deep.BlackValue(), 0);
  EXPECT_EQ(deep.WhiteValue(), 0);
  EXPECT_TRUE(deep.Modified());
  EXPECT_EQ(view.Reasons, std::vector<TBLUpdateReason>{blurImageEdited});

  // Window 100 .. 200 on 8 bits: Floor(((v - 150) / 100 + 0.5) x 255 + 0.5).
  const std::vector<uint8_t> in{0, 100, 101, 102, 125, 150, 199, 200, 201, 255};
  // For example 101 gives 0.01 x 255 + 0.5 = 3.05, so 3, and 199 gives 0.99 x 255 + 0.5 = 252.95,
  // so 252. Samples outside the window are limited to 0 or 255.
  const std::vector<uint8_t> want{0, 0, 3, 5, 64, 128, 252, 255, 255, 255};
  TBLBitmap gray(int32_t(in.size()), 1, bl8g, 0, 255);
  SetRow(gray, 0, in);
  gray.SetBlackValue(100);
  gray.SetWhiteValue(200);
  gray.StretchValues();
  EXPECT_EQ(GetRow<uint8_t>(gray, 0, in.size()), want);
  // bl24RGB: each channel alike.
  TBLBitmap rgb(1, 1, bl24RGB, 0, 255);
  SetRow<uint8_t>(rgb, 0, {101, 150, 201});
  rgb.SetBlackValue(100);
  rgb.SetWhiteValue(200);
  rgb.StretchValues();
  EXPECT_EQ(GetRow<uint8_t>(rgb, 0, 3), (std::vector<uint8_t>{3, 128, 255}));
}

TEST_F(AdjustTest, StretchValuesOfFloatImagesStaysInZeroToOne) {
  // Floats hold 0..1; a stretch to 0..255 would leave an image nothing
  // else can show.
  TBLBitmap f(6, 1, bl32f, 0, 255);
  SetRow<float>(f, 0, {-5, 0, 25, 50, 100, 150});
  f.SetBlackValue(0);
  f.SetWhiteValue(100);
  f.StretchValues();
  // The result is v / 100 limited to 0 .. 1: 25 becomes 0.25, while -5 and 150 end at the limits.
  EXPECT_EQ(GetRow<float>(f, 0, 6), (std::vector<float>{0, 0, 0.25f, 0.5f, 1, 1}));
}

TEST_F(AdjustTest, StretchValuesWithEqualValuesDoesNothing) {
  ReasonView view;
  TBLBitmap b(2, 1, bl8g, 0, 255);
  SetRow<uint8_t>(b, 0, {10, 20});
  b.SetModified(false);
  b.SetOwner(&view);
  b.SetBlackValue(15);
  b.SetWhiteValue(15);
  // A window of zero width would mean dividing by zero. The call leaves everything alone instead:
  // pixels, both values and the modified flag stay, and the view hears nothing.
  b.StretchValues();
  EXPECT_EQ(GetRow<uint8_t>(b, 0, 2), (std::vector<uint8_t>{10, 20}));
  EXPECT_EQ(b.BlackValue(), 15);
  EXPECT_FALSE(b.Modified());
  EXPECT_TRUE(view.Reasons.empty());
  // Formats without a stretch keep their pixels but lose the window.
  TBLBitmap cmyk(1, 1, blCMYK, 0, 255);
  SetRow<uint8_t>(cmyk, 0, {1, 2, 3, 4});
  cmyk.SetWhiteValue(10);
  // Unlike the equal values above, which stay at 15, this window is reset to 0 although no pixel
  // moves.
  cmyk.StretchValues();
  EXPECT_EQ(GetRow<uint8_t>(cmyk, 0, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(cmyk.WhiteValue(), 0);
}

TEST_F(AdjustTest, NormalizeSpansZeroToOne) {
  ReasonView view;
  TBLBitmap f(5, 1, bl32f, 0, 255);
  f.SetOwner(&view);
  // The samples span -2 .. 2, so each becomes (v + 2) / 4: 0 gives 0.5, 1 gives 0.75 and -1 gives
  // 0.25.
  SetRow<float>(f, 0, {-2, 2, 0, 1, -1});
  f.Normalize();
  EXPECT_EQ(GetRow<float>(f, 0, 5), (std::vector<float>{0, 1, 0.5f, 0.75f, 0.25f}));
  EXPECT_EQ(view.Reasons, std::vector<TBLUpdateReason>{blurImageEdited});
  // Already 0 .. 1, or a single value: untouched.
  TBLBitmap unit(3, 1, bl32f, 0, 255);
  SetRow<float>(unit, 0, {0, 0.3f, 1});
  unit.Normalize();
  EXPECT_EQ(GetRow<float>(unit, 0, 3), (std::vector<float>{0, 0.3f, 1}));
  // With one value throughout, the range is zero and there is nothing to divide by, so 5 stays
  // even though it lies outside 0 .. 1.
  TBLBitmap flat(2, 1, bl32f, 5, 255);
  flat.Normalize();
  EXPECT_EQ(GetRow<float>(flat, 0, 2), (std::vector<float>{5, 5}));
  // An infinity does not flatten the finite samples; NaN stays NaN.
  const float inf = std::numeric_limits<float>::infinity();
  TBLBitmap odd(5, 1, bl32f, 0, 255);
  // The range comes from the finite samples alone, 10 .. 20. The infinities are then limited to 1
  // and 0.
  SetRow<float>(odd, 0, {10, 20, inf, -inf, std::nanf("")});
  odd.Normalize();
  // Checked one by one because NaN is unequal to itself, so comparing whole vectors would fail
  // even on the right result.
  const std::vector<float> got = GetRow<float>(odd, 0, 5);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 1);
  EXPECT_EQ(got[2], 1);
  EXPECT_EQ(got[3], 0);
  EXPECT_TRUE(std::isnan(got[4]));
  // Other formats: only the notification.
  TBLBitmap gray(1, 1, bl8g, 77, 255);
  gray.SetModified(false);
  gray.Normalize();
  EXPECT_EQ(gray.GetPixels_bl8(0, 0), 77);
  // The flag is set although the pixel kept its 77, so Modified does not prove that a sample
  // changed.
  EXPECT_TRUE(gray.Modified());
}

TEST_F(AdjustTest, FixContrastBakesTheFactorWithTruncatingDivision) {
  struct Case {
    int32_t Contrast;
    uint8_t In, Out;
  };
  // The result is 128 plus the scaled distance from 128, limited to 0 .. 255. With factor 2, 100
  // gives 128 - 56 = 72 and 200 gives 272, limited to 255. With factor 0.5, 255 gives 63.5, cut to
  // 63, so 191 and not 192.
  const Case cases[] = {
      // 10: factor 2, the distance from 128 doubles (limited).
      {10, 200, 255}, {10, 100, 72}, {10, 128, 128}, {10, 129, 130}, {10, 0, 0},
      // -25: factor 0.5; -0.5 rounds toward zero to 0, so 127 stays 128.
      {-25, 0, 64}, {-25, 127, 128}, {-25, 129, 128}, {-25, 255, 191},
      // 0: unchanged.
      {0, 37, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Contrast) + " " + std::to_string(c.In));
    ReasonView view;
    TBLBitmap b(1, 1, bl32RGB, 0, 255);
    // The fourth byte is not a colour channel, so its 17 has to come through every contrast
    // unchanged.
    SetRow<uint8_t>(b, 0, {c.In, c.In, c.In, 17});
    b.SetOwner(&view);
    b.SetContrast(c.Contrast);
    b.FixContrast();
    EXPECT_EQ(GetRow<uint8_t>(b, 0, 4), (std::vector<uint8_t>{c.Out, c.Out, c.Out, 17}));
    // Back at 0 because the pixels now carry the contrast; keeping it would apply it a second
    // time.
    EXPECT_EQ(b.Contrast(), 0);
    // This also holds for the case with contrast 0, where the pixels stay the same but the view is
    // still told of an edit.
    EXPECT_EQ(view.Reasons, std::vector<TBLUpdateReason>{blurImageEdited});
  }
  TBLBitmap deep(1, 1, bl48RGB, 0, 255);
  // 16-bit samples are scaled around 32768: 40000 gives 32768 + 2 x 7232 = 47232, and 10000 would
  // fall to -12768, so it is limited to 0.
  SetRow<uint16_t>(deep, 0, {40000, 10000, 32768});
  deep.SetContrast(10);
  deep.FixContrast();
  EXPECT_EQ(GetRow<uint16_t>(deep, 0, 3), (std::vector<uint16_t>{47232, 0, 32768}));
  // The smallest Integer neither overflows nor leaves the channel range.
  TBLBitmap extreme(1, 1, bl24RGB, 0, 255);
  SetRow<uint8_t>(extreme, 0, {0, 128, 255});
  // The smallest int32_t has no positive counterpart in 32 bits, so simply negating it would
  // overflow.
  extreme.SetContrast(std::numeric_limits<int32_t>::min());
  extreme.FixContrast();
  // Only the middle sample has a fixed expectation: its distance from 128 is 0, whatever the
  // factor.
  EXPECT_EQ(GetRow<uint8_t>(extreme, 0, 3)[1], 128);
}

TEST_F(AdjustTest, FixChannelOffsetAddsAndLimits) {
  ReasonView view;
  TBLBitmap b(1, 1, bl24RGB, 0, 255);
  b.SetOwner(&view);
  b.SetPixels_bl24RGB(0, 0, MakeRGB(250, 5, 5));
  b.SetChannelOffset(blcRed, 10);
  b.SetChannelOffset(blcGreen, 0);
  b.SetChannelOffset(blcBlue, -10);
  // Red 250 + 10 is limited to 255 and blue 5 - 10 to 0 instead of wrapping round. Green has
  // offset 0 and stays.
  b.FixChannelOffset();
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(255, 5, 0));
  for (TBLChannel ch : {blcRed, blcGreen, blcBlue}) EXPECT_EQ(b.GetChannelOffset(ch), 0);
  EXPECT_EQ(view.Reasons, std::vector<TBLUpdateReason>{blurImageEdited});

  TBLBitmap deep(1, 1, bl48RGB, 0, 255);
  deep.SetPixels_bl48RGB(0, 0, MakeRGB48(65500, 5, 50));
  // Offsets count in steps of the sample itself and are not scaled up for 16 bits: blue 50 - 100
  // ends at 0, and red 65500 + 100 at 65535.
  deep.SetChannelOffset(blcRed, 100);
  deep.SetChannelOffset(blcBlue, -100);
  deep.FixChannelOffset();
  EXPECT_EQ(deep.GetPixels_bl48RGB(0, 0), MakeRGB48(65535, 5, 0));

  TBLBitmap rgba(1, 1, bl32RGB, 0, 255);
  rgba.SetPixels_bl32RGB(0, 0, TRGBA{10, 20, 30, 40});
  // 20 plus the largest int32_t does not fit in 32 bits; the sum must still end at 255 and not
  // turn negative. The alpha of 40 is left out of the offsets.
  rgba.SetChannelOffset(blcGreen, std::numeric_limits<int32_t>::max());
  rgba.FixChannelOffset();
  EXPECT_EQ(rgba.GetPixels_bl32RGB(0, 0), (TRGBA{10, 255, 30, 40}));
}

// Every baking operation changes the left half only when the adjustments
// mask covers it.
TEST_F(AdjustTest, AdjustmentsMaskLimitsEveryBakingOperation) {
  struct Case {
    const char* Name;
    TBLPixelFormat Format;
    std::function<void(TBLBitmap&)> Prepare;
    std::function<void(TBLBitmap&)> Run;
  };
  // Each setting has to change every pixel under the mask, because the check below also fails when
  // a covered pixel keeps its bytes. The 8-bit samples, for instance, all lie above the window 10
  // .. 20 and so all become 255.
  const Case cases[] = {
      {"StretchValues", bl8g,
       [](TBLBitmap& b) {
         b.SetBlackValue(10);
         b.SetWhiteValue(20);
       },
       [](TBLBitmap& b) { b.StretchValues(); }},
      {"StretchValues bl32f", bl32f,
       [](TBLBitmap& b) {
         b.SetBlackValue(0);
         b.SetWhiteValue(1000);
       },
       [](TBLBitmap& b) { b.StretchValues(); }},
      {"Normalize", bl32f, [](TBLBitmap&) {}, [](TBLBitmap& b) { b.Normalize(); }},
      {"FixContrast", bl24RGB, [](TBLBitmap& b) { b.SetContrast(10); }, [](TBLBitmap& b) { b.FixContrast(); }},
      {"FixContrast bl48RGB", bl48RGB, [](TBLBitmap& b) { b.SetContrast(10); },
       [](TBLBitmap& b) { b.FixContrast(); }},
      {"FixChannelOffset", bl32RGB, [](TBLBitmap& b) { b.SetChannelOffset(blcRed, 9); },
       [](TBLBitmap& b) { b.FixChannelOffset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t w = 6, h = 3;
    TBLBitmap b(w, h, c.Format, 0, 255);
    for (int32_t y = 0; y < h; ++y) {
      auto* row = static_cast<uint8_t*>(b.GetScanline(y));
      if (c.Format == bl32f)
        for (int32_t x = 0; x < w; ++x) {
          // Starts at 2, so no sample is 0. A stretch from 0 .. 1000 maps 0 to itself, and that
          // pixel would look untouched.
          const float v = float(3 * x + y + 2);
          std::memcpy(row + 4 * x, &v, 4);
        }
      else
        for (int64_t i = 0; i < b.RowLen(); ++i) row[i] = uint8_t(40 + i * 7 + y * 3);
    }
    TBLBitmap before;
    // The reference copy is taken before the mask and the settings are applied, so it holds the
    // plain pixels.
    ASSERT_TRUE(CopyBitmapImage(b, before, false));
    auto mask = std::make_unique<TBLMask>();
    mask->AllocateBits(w, h, 8, 0, true);
    // The corners are inclusive: columns 0 to 2 of 6 are covered, the rest keep the 0 from
    // AllocateBits.
    mask->SetRectangle(0, 0, w / 2 - 1, h - 1, 255);
    b.SetAdjustmentsMask(std::move(mask));
    c.Prepare(b);
    c.Run(b);
    const int64_t bpp = b.BitCount() / 8;
    for (int32_t y = 0; y < h; ++y) {
      const auto* now = static_cast<const uint8_t*>(b.GetScanline(y));
      const auto* old = static_cast<const uint8_t*>(before.GetScanline(y));
      for (int32_t x = 0; x < w; ++x) {
        const bool same = std::memcmp(now + x * bpp, old + x * bpp, static_cast<size_t>(bpp)) == 0;
        // Works in both directions: pixels from column 3 on must be identical, and those before it
        // must differ.
        EXPECT_EQ(same, x >= w / 2) << "x " << x << " y " << y;
      }
    }
  }
  // An empty mask limits nothing.
  TBLBitmap all(4, 1, bl8g, 0, 255);
  SetRow<uint8_t>(all, 0, {100, 110, 120, 130});
  auto empty = std::make_unique<TBLMask>();
  // Allocated with zeros and nothing drawn in it. Such a mask counts as no mask, so all four
  // pixels are stretched.
  empty->AllocateBits(4, 1, 1, 0, true);
  all.SetAdjustmentsMask(std::move(empty));
  all.SetContrast(10);
  all.SetBlackValue(100);
  all.SetWhiteValue(130);
  all.StretchValues();
  // 110 gives 10 / 30 x 255 = 85 and 120 gives 170. The contrast of 10 leaves no trace here, since
  // StretchValues writes only the window into the pixels.
  EXPECT_EQ(GetRow<uint8_t>(all, 0, 4), (std::vector<uint8_t>{0, 85, 170, 255}));
}

TEST_F(AdjustTest, NegativeAndGrayGoThroughTheProcessingComponent) {
  TBLBitmap b(3, 2, bl24RGB, 0, 255);
  b.SetPixels_bl24RGB(0, 0, MakeRGB(200, 100, 50));
  std::vector<int32_t> progress;
  b.SetOnProgress([&](vcl::TObject*, int32_t per) { progress.push_back(per); });
  b.SetModified(false);
  b.Negative();
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(55, 155, 205));
  // A pixel that was never set, in the far corner, shows that the whole image is inverted and not
  // just the first row.
  EXPECT_EQ(b.GetPixels_bl24RGB(2, 1), MakeRGB(255, 255, 255));
  EXPECT_TRUE(b.Modified());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Only the channels in the set are inverted: green goes from 155 back to 100, while red and blue
  // keep their inverted values.
  b.Negative(TBLChannels{blcGreen});
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(55, 100, 205));
  b.ConvertToGray();
  // (55 x 21 + 100 x 71 + 205 x 8) div 100.
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(98, 98, 98));
  // An empty bitmap: nothing to do, and no failure.
  TBLBitmap empty;
  EXPECT_NO_THROW(empty.Negative());
  EXPECT_NO_THROW(empty.ConvertToGray());
}

TEST_F(AdjustTest, BitmapsInTheTemporaryFileAreReadAndWrittenBack) {
  TBLBitmap b;
  // Has to come before Allocate, so that even this 5 x 3 image is placed in the file.
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(5, 3, bl24RGB, 0, 255));
  ASSERT_EQ(b.Location(), blFile);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) b.SetPixels_bl24RGB(x, y, MakeRGB(uint8_t(100 + x), uint8_t(120 + y), 200));
  b.AutoCalcBWValues();
  EXPECT_EQ(b.BlackValue(), 100);
  EXPECT_EQ(b.WhiteValue(), 200);
  b.SetChannelOffset(blcRed, 10);
  // The offset goes in before the contrast, and the order matters: red 100 becomes 110 and then
  // 92. The other way round it would become 72 and then 82.
  b.FixChannelOffset();
  b.SetContrast(10);
  b.FixContrast();
  // Red 110 + x, green 120 + y, blue 200, each twice as far from 128.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x)
      EXPECT_EQ(b.GetPixels_bl24RGB(x, y), MakeRGB(uint8_t(92 + 2 * x), uint8_t(112 + 2 * y), 255)) << x << "," << y;
}

TEST_F(AdjustTest, SynchronizeRGBAReadsTheChannelAtTheImageSizeAfresh) {
  // Collects the alpha bytes row by row, so the 4 x 2 bitmap gives 8 values.
  auto fourthBytes = [](TBLBitmap& b) {
    std::vector<uint8_t> v;
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) v.push_back(b.GetPixels_bl32RGB(x, y).a);
    return v;
  };
  TBLBitmap b(4, 2, bl24RGB, 0, 255);
  auto small = TBLBitmap::CreateAsAlphaChannel(2, 1, blMemory);
  small->SetPixels_bl8(0, 0, 77);
  small->SetPixels_bl8(1, 0, 77);
  b.ReplaceAlphaChannel(std::move(small));
  // The 2 x 1 channel has to cover a 4 x 2 image, so its values are spread over all 8 pixels. The
  // bl24RGB bitmap also becomes bl32RGB, which has the fourth byte to hold them.
  b.SynchronizeRGBA(false, true);
  ASSERT_EQ(b.PixelFormat(), bl32RGB);
  EXPECT_EQ(fourthBytes(b), std::vector<uint8_t>(8, 77));
  // The channel itself keeps its size; a later edit of it is seen.
  ASSERT_EQ(b.AlphaChannelOpt()->Width(), 2);
  b.AlphaChannelOpt()->SetPixels_bl8(0, 0, 9);
  b.AlphaChannelOpt()->SetPixels_bl8(1, 0, 9);
  // All bytes must turn to 9. A scaled copy of the channel kept from the first call would still
  // give 77.
  b.SynchronizeRGBA(false, false);
  EXPECT_EQ(fourthBytes(b), std::vector<uint8_t>(8, 9));

  // A 1-bit channel of the right size is made bl8g before the fourth
  // bytes go in (its rows are too short for them).
  TBLBitmap c(20, 2, bl32RGB, 0, 255);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 20; ++x) c.SetPixels_bl32RGB(x, y, TRGBA{1, 2, 3, 128});
  c.ReplaceAlphaChannel(std::make_unique<TBLBitmap>(20, 2, bl1g, 0, 255));
  // With the first argument true the data goes the other way, from the fourth bytes into the
  // channel. 20 pixels at 1 bit fill only 2.5 bytes, far short of the 20 bytes needed.
  c.SynchronizeRGBA(true, false);
  TBLBitmap* alpha = c.AlphaChannelOpt();
  ASSERT_EQ(alpha->PixelFormat(), bl8g);
  EXPECT_EQ(alpha->GetPixels_bl8(19, 1), 128);
  EXPECT_FALSE(alpha->Full());
}

TEST_F(AdjustTest, EffectsChainIsAnOwnedEmptyListWithItsFlag) {
  TBLBitmap b;
  EXPECT_FALSE(b.EffectsChain_Enabled());
  b.SetEffectsChain_Enabled(true);
  EXPECT_TRUE(b.EffectsChain_Enabled());
  // The flag was set before the list was first asked for, and the list still has to report it.
  // Later changes through the bitmap must reach the same list, which belongs to the bitmap and is
  // not for the caller to delete.
  TBLBitmap::TBLEffectsList* list = b.EffectsChain();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Owner(), &b);
  EXPECT_TRUE(list->Enabled());
  EXPECT_EQ(b.EffectsChain(), list);
  b.SetEffectsChain_Enabled(false);
  EXPECT_FALSE(list->Enabled());
  TBLBitmap other;
  EXPECT_FALSE(other.EffectsChain()->Enabled());
}

}  // namespace
