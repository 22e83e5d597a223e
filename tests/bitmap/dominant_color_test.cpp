#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "bitmap/bitmap.h"
#include "bitmap/image_proc.h"
#include "bitmap_fixture.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;

using DominantColorTest = BitmapTest;

const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};
const TRGB kRed{0, 0, 255}, kBlue{255, 0, 0};

double Dominant(TBLBitmap* Bitmap, TRGB& Color) {
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(Bitmap);
  return proc.GetDominantColor(Color);
}

TEST_F(DominantColorTest, ShareOfTheMostFrequentColourInEveryKindOfPixel) {
  struct Case {
    const char* what;
    TBLPixelFormat format;
    int32_t w, h;
    std::function<void(TBLBitmap&, int32_t x, int32_t y)> paint;
    TRGB want;
    double share;
  } cases[] = {
      {"colour", bl24RGB, 10, 10,
       [](TBLBitmap& b, int32_t x, int32_t y) { b.SetPixels(x, y, y < 6 ? kRed : kBlue); }, kRed, 60},
      // A tie goes to the lower value: blue is 0x0000FF, red 0xFF0000.
      {"a tie", bl24RGB, 4, 4, [](TBLBitmap& b, int32_t x, int32_t y) { b.SetPixels(x, y, x < 2 ? kRed : kBlue); },
       kBlue, 50},
      // Two palette entries of the same colour count as one colour.
      {"palette", bl8p, 10, 10,
       [](TBLBitmap& b, int32_t x, int32_t y) {
         b.SetPixels_bl8(x, y, static_cast<uint8_t>(y < 4 ? 0 : y < 7 ? 1 : 2));
       },
       kWhite, 60},
      // Bits of the padding at the end of a row are no pixels.
      {"bits", bl1g, 10, 3,
       [](TBLBitmap& b, int32_t x, int32_t y) { b.SetPixels_bl1g(x, y, x >= 3 || y == 0); }, kWhite, 80},
      {"gray", bl8g, 5, 4, [](TBLBitmap& b, int32_t x, int32_t y) { b.SetPixels_bl8(x, y, x == 0 ? 7 : 200); },
       TRGB{200, 200, 200}, 80},
      // Deep colour counts as it shows.
      {"48-bit", bl48RGB, 8, 2,
       [](TBLBitmap& b, int32_t x, int32_t y) {
         b.SetPixels_bl48RGB(x, y, x < 3 ? TRGB48{0, 0, 0xFFFF} : TRGB48{0xFFFF, 0, 0});
       },
       kRed, 62.5},
      {"one pixel", bl24RGB, 1, 1, [](TBLBitmap& b, int32_t x, int32_t y) { b.SetPixels(x, y, kRed); }, kRed, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TBLBitmap b(c.w, c.h, c.format, 0, 255);
    if (c.format == bl8p) {
      b.SetPalette(0, kRed);
      b.SetPalette(1, kWhite);
      b.SetPalette(2, kWhite);
    }
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x) c.paint(b, x, y);
    TRGB colour{1, 2, 3};
    EXPECT_DOUBLE_EQ(Dominant(&b, colour), c.share);
    EXPECT_EQ(colour, c.want);
  }
}

TEST_F(DominantColorTest, LargeImagesCountEveryPixel) {
  // Beyond the size that sorts its values: a 2100 x 2100 page, white with
  // a text block, one pixel of which is a third colour.
  TBLBitmap page(2100, 2100, vcl::clWhite, 255);
  for (int32_t y = 100; y < 400; ++y)
    for (int32_t x = 0; x < 2100; ++x) page.SetPixels(x, y, kBlack);
  page.SetPixels(5, 5, kRed);
  TRGB colour;
  const double share = Dominant(&page, colour);
  EXPECT_EQ(colour, kWhite);
  EXPECT_DOUBLE_EQ(share, (2100.0 * 2100 - 300 * 2100 - 1) * 100 / (2100.0 * 2100));
}

TEST_F(DominantColorTest, NothingToMeasureAndNothingChanged) {
  TRGB colour{9, 9, 9};
  EXPECT_EQ(Dominant(nullptr, colour), 0);
  EXPECT_EQ(colour, kBlack);
  TBLBitmap empty;
  colour = TRGB{9, 9, 9};
  EXPECT_EQ(Dominant(&empty, colour), 0);
  EXPECT_EQ(colour, kBlack);

  // A measure: no undo step, no change, alpha plays no part.
  TBLBitmap b(3, 1, bl24RGB, 0, 255);
  b.SetPixels(0, 0, kRed);
  b.SetAlpha(1, 0, 0);
  b.SetAlpha(2, 0, 0);
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&b);
  proc.SetAutoUndo(true);
  int32_t updates = 0;
  proc.SetOnUpdate([&](vcl::TObject*) { ++updates; });
  EXPECT_NEAR(proc.GetDominantColor(colour), 200.0 / 3, 1e-9);
  EXPECT_EQ(colour, kBlack);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(b.GetPixels(0, 0), kRed);
}

}  // namespace
