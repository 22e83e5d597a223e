// The bitmap's drawing hooks: the drawing canvas it owns, region canvases
// that write back when freed, shape fills and shaped mask selections.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/mask.h"
#include "bitmap_fixture.h"
#include "foundation/colors.h"

namespace {

using namespace bl;
using testsupport::MessageOf;

class BitmapCanvas : public bitmaptest::BitmapTest {};

constexpr TColor kRed = 0x0000FF;
constexpr TColor kBlue = 0xFF0000;
constexpr TRGB kRedRGB{0, 0, 255};  // TRGB holds b, g, r
constexpr TRGB kBlueRGB{255, 0, 0};
constexpr TRGB kWhiteRGB{255, 255, 255};
constexpr TRGB kBlackRGB{0, 0, 0};

// A filled rectangle drawn in the bitmap's coordinates.
void FillBox(TBLCanvas& C, int32_t X, int32_t Y, int32_t W, int32_t H, TColor Color, double Opacity = 1) {
  C.AdvancedDrawShape(X, Y, W, H, blsRectangle, 0, 0, vcl::clNone, 0, 1, Color, Color, gpgNone, Opacity, false, true,
                      false);
}

// ---- FillWithShape -----------------------------------------------------------------------

TEST_F(BitmapCanvas, FillWithShapeDrawsOnWhite) {
  TBLBitmap b(4, 4, bl8g, 0, 255);
  b.FillWithShape(blsEllipse, 100, 80, kBlue, 4, kRed, false, false, 10, 1.0);
  EXPECT_EQ(b.Width(), 100);
  EXPECT_EQ(b.Height(), 80);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.GetPixels(50, 40), kRedRGB);
  // The border inside the margins' box, white outside it and in its corners.
  EXPECT_EQ(b.GetPixels(11, 40), kBlueRGB);
  EXPECT_EQ(b.GetPixels(88, 40), kBlueRGB);
  EXPECT_EQ(b.GetPixels(9, 40), kWhiteRGB);
  EXPECT_EQ(b.GetPixels(90, 40), kWhiteRGB);
  EXPECT_EQ(b.GetPixels(12, 12), kWhiteRGB);
  EXPECT_EQ(b.GetPixels(0, 0), kWhiteRGB);
}

TEST_F(BitmapCanvas, FillWithShapeKeepsTheSizeAndFitsThePreferredRatio) {
  TBLBitmap b(120, 60, TColor(0x123456), 255);
  b.FillWithShape(blsEllipse, 0, -1, vcl::clNone, 0, kRed, false, true, 0, 1.0);
  EXPECT_EQ(b.Width(), 120);
  EXPECT_EQ(b.Height(), 60);
  // A circle of 60 in the middle.
  EXPECT_EQ(b.GetPixels(60, 30), kRedRGB);
  EXPECT_EQ(b.GetPixels(32, 30), kRedRGB);
  EXPECT_EQ(b.GetPixels(28, 30), kWhiteRGB);
  EXPECT_EQ(b.GetPixels(91, 30), kWhiteRGB);
  // An empty bitmap has no size to take.
  TBLBitmap empty;
  empty.FillWithShape(blsEllipse, 0, 0, vcl::clNone, 0, kRed, false, true, 0, 1.0);
  EXPECT_TRUE(empty.IsEmpty());
}

// With AlphaFill the shape is opaque and the rest transparent; the colour
// comes back unpremultiplied.
TEST_F(BitmapCanvas, FillWithShapeAlphaFill) {
  for (double opacity : {1.0, 0.5}) {
    SCOPED_TRACE(opacity);
    TBLBitmap b;
    b.FillWithShape(blsRoundRect, 64, 48, vcl::clNone, 0, kRed, true, false, 4, opacity);
    ASSERT_EQ(b.PixelFormat(), bl24RGB);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b.AlphaChannelOpt()->PixelFormat(), bl8g);
    EXPECT_EQ(b.GetAlpha(32, 24), OpacityToAlpha(opacity));
    EXPECT_EQ(b.GetPixels(32, 24), kRedRGB);
    EXPECT_EQ(b.GetAlpha(0, 0), 0);
    EXPECT_EQ(b.GetAlpha(4, 4), 0);  // the rounded corner
    EXPECT_EQ(b.GetAlpha(63, 47), 0);
    EXPECT_EQ(b.GetPixels(0, 0), kWhiteRGB);
  }
}

// FillColor -2 draws into the alpha channel only.
TEST_F(BitmapCanvas, FillWithShapeIntoTheAlphaChannel) {
  TBLBitmap b(50, 40, TColor(0x336699), 255);
  b.SetPixels(3, 3, kBlueRGB);
  b.FillWithShape(blsEllipse, 200, 200, kBlue, 3, -2, false, false, 0, 1.0);
  EXPECT_EQ(b.Width(), 50);
  EXPECT_EQ(b.Height(), 40);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  EXPECT_EQ(b.GetPixels(25, 20), ColorToTRGB(0x336699));
  EXPECT_EQ(b.GetPixels(3, 3), kBlueRGB);
  TBLBitmap* alpha = b.AlphaChannelOpt();
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->PixelFormat(), bl8g);
  EXPECT_EQ(alpha->Width(), 50);
  EXPECT_EQ(alpha->Height(), 40);
  EXPECT_EQ(b.GetAlpha(25, 20), 255);
  EXPECT_EQ(b.GetAlpha(1, 20), 255);  // no border in the channel: white fill to the edge
  EXPECT_EQ(b.GetAlpha(0, 0), 0);
  EXPECT_EQ(b.GetAlpha(49, 39), 0);
  EXPECT_FALSE(alpha->Full());
}

TEST_F(BitmapCanvas, FillWithShapeRandomColoursAreLight) {
  TBLBitmap b;
  b.FillWithShape(blsRectangle, 20, 20, -1, 4, -1, false, false, 0, 1.0);
  for (const TRGB c : {b.GetPixels(10, 10), b.GetPixels(1, 10)}) {
    EXPECT_GE(c.r, 105);
    EXPECT_GE(c.g, 105);
    EXPECT_GE(c.b, 105);
  }
}

// ---- BLCanvas ------------------------------------------------------------------------------

TEST_F(BitmapCanvas, BLCanvasIsKeptAndDrawsOnTheImage) {
  TBLBitmap b(30, 20, TColor(vcl::clWhite), 255);
  TBLCanvas* c = b.BLCanvas();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(b.Location(), blTBitmap);
  EXPECT_EQ(c->Owner(), &b);
  EXPECT_TRUE(c->UseGDIPlus());
  FillBox(*c, 2, 2, 5, 5, kRed);
  EXPECT_EQ(b.BLCanvas(), c);
  FillBox(*b.BLCanvas(), 10, 2, 5, 5, kBlue);
  EXPECT_EQ(b.GetPixels(4, 4), kRedRGB);
  EXPECT_EQ(b.GetPixels(12, 4), kBlueRGB);
  EXPECT_EQ(b.GetPixels(8, 4), kWhiteRGB);
  // No run-time bitmap holds 48-bit pixels.
  TBLBitmap deep(2, 2, bl48RGB, 0, 255);
  EXPECT_EQ(deep.BLCanvas(), nullptr);
}

// A 32-bit image's fourth byte takes the drawing's alpha.
TEST_F(BitmapCanvas, BLCanvasComposesTheFourthByte) {
  TBLBitmap b(10, 10, bl32RGB, 0, 255);
  FillBox(*b.BLCanvas(), 0, 0, 5, 10, kRed, 1.0);
  FillBox(*b.BLCanvas(), 5, 0, 5, 10, kRed, 0.5);
  const auto px = [&](int32_t x) { return static_cast<const TRGBA*>(b.GetScanline(5))[x]; };
  EXPECT_EQ(px(2), (TRGBA{0, 0, 255, 255}));
  EXPECT_EQ(px(7), (TRGBA{0, 0, 255, 128}));
}

// The canvas goes before the run-time bitmap it draws on whenever that is
// freed, replaced or handed on; the next BLCanvas makes a new one.
TEST_F(BitmapCanvas, BLCanvasIsDroppedWhenTheStorageChanges) {
  // Encapsulated run-time bitmaps stay the caller's; they outlive the bitmaps.
  std::vector<std::unique_ptr<vcl::TBitmap>> kept;
  const std::vector<std::pair<std::string, std::function<void(TBLBitmap&)>>> changes = {
      {"memory storage", [](TBLBitmap& b) { b.SetLocation(blMemory); }},
      {"freed", [](TBLBitmap& b) { b.FreeImage(true); }},
      {"swapped", [](TBLBitmap& b) { TBLBitmap other(4, 4, TColor(0), 255); b.Swap(&other); }},
      {"switched", [](TBLBitmap& b) { TBLBitmap other; b.SwitchTo(&other); }},
      {"other run-time bitmap",
       [&kept](TBLBitmap& b) {
         kept.push_back(std::make_unique<vcl::TBitmap>());
         kept.back()->SetPixelFormat(vcl::pf24bit);
         kept.back()->SetSize(8, 8);
         b.EncapsulateTBitmap(kept.back().get(), true);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    auto b = std::make_unique<TBLBitmap>(20, 20, TColor(vcl::clWhite), 255);
    bool destroyed = false;
    b->BLCanvas()->OnDestroy = [&](TBLCanvas*) { destroyed = true; };
    change(*b);
    EXPECT_TRUE(destroyed);
  }
  // Freed with the bitmap.
  bool destroyed = false;
  {
    TBLBitmap b(20, 20, TColor(vcl::clWhite), 255);
    b.BLCanvas()->OnDestroy = [&](TBLCanvas*) { destroyed = true; };
  }
  EXPECT_TRUE(destroyed);
}

// New pixels under the same run-time bitmap (another size, another
// format): the next call makes a canvas for them.
TEST_F(BitmapCanvas, BLCanvasFollowsNewPixels) {
  TBLBitmap b(20, 20, TColor(vcl::clWhite), 255);
  bool destroyed = false;
  b.BLCanvas()->OnDestroy = [&](TBLCanvas*) { destroyed = true; };
  b.Allocate(60, 40, TColor(vcl::clWhite), 255);
  FillBox(*b.BLCanvas(), 40, 30, 10, 5, kRed);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(b.GetPixels(45, 32), kRedRGB);
  EXPECT_EQ(b.GetPixels(35, 32), kWhiteRGB);
  b.SetPixelFormat(bl32RGB);
  FillBox(*b.BLCanvas(), 0, 0, 10, 10, kBlue);
  EXPECT_EQ(b.GetPixels(5, 5), kBlueRGB);
  EXPECT_EQ(b.GetPixels(45, 32), kRedRGB);
}

// ---- CreateROICanvas ---------------------------------------------------------------------

TEST_F(BitmapCanvas, ROICanvasDrawsInSourceCoordinatesAndCommitsWhenFreed) {
  for (bool gdiplus : {true, false}) {
    SCOPED_TRACE(gdiplus);
    TBLBitmap b(50, 40, TColor(vcl::clWhite), 255);
    auto c = b.CreateROICanvas(vcl::Rect(29, 29, 10, 10), true, gdiplus, false);
    ASSERT_NE(c, nullptr);
    // Inside the region, and one reaching out of it on the left and top.
    FillBox(*c, 15, 15, 10, 10, kRed);
    FillBox(*c, 5, 5, 8, 8, kBlue);
    EXPECT_EQ(b.GetPixels(20, 20), kWhiteRGB);  // not yet written back
    c.reset();
    EXPECT_EQ(b.GetPixels(15, 15), kRedRGB);
    EXPECT_EQ(b.GetPixels(24, 24), kRedRGB);
    EXPECT_EQ(b.GetPixels(25, 25), kWhiteRGB);
    EXPECT_EQ(b.GetPixels(14, 20), kWhiteRGB);
    EXPECT_EQ(b.GetPixels(10, 10), kBlueRGB);
    EXPECT_EQ(b.GetPixels(12, 12), kBlueRGB);
    EXPECT_EQ(b.GetPixels(9, 9), kWhiteRGB);  // outside the region: untouched
    EXPECT_EQ(b.GetPixels(5, 5), kWhiteRGB);
    EXPECT_EQ(b.PixelFormat(), bl24RGB);
    EXPECT_EQ(b.Location(), blMemory);
  }
}

// With alpha compositing the drawing is blended over the source; pixels
// not drawn keep their values exactly.
TEST_F(BitmapCanvas, ROICanvasWithAlphaCompositing) {
  TBLBitmap b(30, 30, TColor(0x808080), 255);
  b.SetPixels(2, 2, TRGB{1, 2, 3});
  auto c = b.CreateROICanvas(true, true, true);
  FillBox(*c, 10, 10, 10, 10, kRed, 0.5);
  c.reset();
  const TRGB blended = b.GetPixels(15, 15);
  EXPECT_NEAR(blended.r, 192, 1);
  EXPECT_NEAR(blended.g, 64, 1);
  EXPECT_NEAR(blended.b, 64, 1);
  EXPECT_EQ(b.GetPixels(2, 2), (TRGB{1, 2, 3}));
  EXPECT_EQ(b.GetPixels(25, 25), ColorToTRGB(0x808080));
  // The blend made no alpha channel the source did not have.
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

TEST_F(BitmapCanvas, ROICanvasOutlivingItsSourceWritesNothing) {
  auto b = std::make_unique<TBLBitmap>(20, 20, TColor(vcl::clWhite), 255);
  auto c = b->CreateROICanvas(true, true, false);
  FillBox(*c, 0, 0, 10, 10, kRed);
  b.reset();
  c.reset();  // must not touch the freed source
}

TEST_F(BitmapCanvas, ROICanvasOverNothingIsRefused) {
  TBLBitmap empty;
  EXPECT_EQ(MessageOf([&] { empty.CreateROICanvas(true, true, false); }), "Invalid size");
  TBLBitmap b(10, 10, TColor(vcl::clWhite), 255);
  EXPECT_EQ(MessageOf([&] { b.CreateROICanvas(vcl::Rect(0, 0, -1, INT32_MAX), true, true, false); }), "Invalid size");
}

// ---- TBLMask::SetShape -------------------------------------------------------------------

TEST_F(BitmapCanvas, MaskSetShapeAddsTheShape) {
  TBLMask m;
  m.AllocateBits(40, 40, 8, 0, true);
  m.SetPixel(1, 1, 77);
  m.SyncRect();
  m.SetShape(29, 29, 10, 10, blsEllipse, false, 0, 0, true);
  EXPECT_EQ(m.BitsPerPixel(), 8);
  EXPECT_EQ(m.GetPixel(20, 20), 255);
  EXPECT_EQ(m.GetPixel(1, 1), 77);  // what was selected stays
  EXPECT_EQ(m.GetPixel(10, 10), 0);
  EXPECT_EQ(m.GetPixel(30, 20), 0);
  // Anti-aliased: some edge pixels are partly in.
  int partial = 0;
  for (int32_t y = 10; y < 30; ++y)
    for (int32_t x = 10; x < 30; ++x) partial += m.GetPixel(x, y) > 0 && m.GetPixel(x, y) < 255;
  EXPECT_GT(partial, 0);
  EXPECT_EQ(m.X1(), 1);
  EXPECT_EQ(m.Y1(), 1);
  EXPECT_EQ(m.X2(), 29);
  EXPECT_EQ(m.Y2(), 29);
  EXPECT_FALSE(m.Full());
}

TEST_F(BitmapCanvas, MaskSetShapeOnOneBitMasks) {
  TBLMask m;
  m.AllocateBits(40, 30, 1, 0, true);
  m.SetShape(5, 8, 24, 17, blsRectangle, false, 0, 0, false);
  EXPECT_EQ(m.BitsPerPixel(), 1);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x)
      ASSERT_EQ(m.GetPixel(x, y) != 0, x >= 5 && x <= 24 && y >= 8 && y <= 17) << x << ", " << y;
  EXPECT_EQ(m.X1(), 5);
  EXPECT_EQ(m.Y1(), 8);
  EXPECT_EQ(m.X2(), 24);
  EXPECT_EQ(m.Y2(), 17);
  // The whole mask: Full.
  m.SetShape(0, 0, 39, 29, blsRectangle, false, 0, 0, false);
  EXPECT_TRUE(m.Full());
  // The preferred ratio and a turn keep the shape about the box centre.
  TBLMask t;
  t.AllocateBits(60, 60, 1, 0, true);
  t.SetShape(0, 20, 59, 39, blsRectangle, true, 90, 0, false);
  EXPECT_EQ(t.X1(), 20);
  EXPECT_EQ(t.X2(), 39);
  EXPECT_EQ(t.Y1(), 20);
  EXPECT_EQ(t.Y2(), 39);
  // A mask without pixels has nothing to draw on.
  TBLMask none;
  none.SetShape(0, 0, 9, 9, blsEllipse, false, 0, 0, true);
  EXPECT_TRUE(none.IsEmpty());
}

// Boxes far larger than the pixels: the part on the pixels is drawn, in
// bounded time.
TEST_F(BitmapCanvas, HugeShapesCoverThePixels) {
  const struct {
    TBLShape Kind;
    int32_t x1, y1, x2, y2;
  } cases[] = {
      {blsRectangle, -1000000000, -1000000000, 1000000000, 1000000000},
      {blsEllipse, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
      {blsRoundRect, -2000000, -3000000, 4000000, 5000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    TBLMask m;
    m.AllocateBits(20, 20, 8, 0, true);
    m.SetShape(c.x1, c.y1, c.x2, c.y2, c.Kind, false, 0, 0, true);
    EXPECT_TRUE(m.Full());
  }
  TBLBitmap b;
  b.FillWithShape(blsEllipse, 30, 20, kBlue, 1000000, kRed, false, false, -1000000000, 1.0);
  EXPECT_EQ(b.GetPixels(0, 0), kRedRGB);
  EXPECT_EQ(b.GetPixels(29, 19), kRedRGB);
}

}  // namespace
