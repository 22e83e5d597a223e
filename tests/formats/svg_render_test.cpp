// SVG rendering: the working bitmap, its finishing, and the drawing of
// single element records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "foundation/settings.h"
#include "formats/vector/svg.h"

using namespace bl;

namespace {

constexpr TColor kNone = 0x1FFFFFFF;

struct Px {
  int r, g, b, a;
};

// The pixel of a bl32RGB bitmap whose alpha is in the fourth byte.
Px Rgba(TBLBitmap& B, int x, int y) {
  const uint8_t* p = static_cast<const uint8_t*>(B.GetScanline(y)) + 4 * x;
  return {p[2], p[1], p[0], p[3]};
}

// The pixel of a bl24RGB bitmap with its alpha channel (255 without one).
Px Rgb(TBLBitmap& B, int x, int y) {
  const uint8_t* p = static_cast<const uint8_t*>(B.GetScanline(y)) + 3 * x;
  int a = 255;
  if (TBLBitmap* ac = B.AlphaChannelOpt()) a = static_cast<const uint8_t*>(ac->GetScanline(y))[x];
  return {p[2], p[1], p[0], a};
}

class SvgRenderTest : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    savedLayer_ = Params().MaxLayerSize;
    savedWeb_ = Params().AllowWebDownload;
  }
  void TearDown() override {
    Params().MaxLayerSize = savedLayer_;
    Params().AllowWebDownload = savedWeb_;
  }
  TBLSVGParams& Params() { return *BLGlobalSettings()->SVGParams(); }
  int32_t savedLayer_ = 0;
  bool savedWeb_ = false;
};

}  // namespace

TEST_F(SvgRenderTest, WorkingBitmapSizes) {
  struct Case {
    double svgW, svgH;
    int32_t reqW, reqH;
    bool keepAR;
    int32_t maxLayer;
    int32_t w, h;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {200, 100, -1, -1, true, 10000, 200, 100},
      {200.4, 99.6, -1, -1, true, 10000, 200, 100},     // document size rounded
      {200, 100, 200, 200, false, 10000, 200, 200},     // both requested, taken
      {200, 100, 200, 200, true, 10000, 200, 100},      // fitted
      {200, 100, 50, -1, true, 10000, 50, 25},          // one side follows
      {100, 100, 30000, 30000, false, 10000, 7500, 7500},  // halved twice
      {30000, 10, -1, -1, true, 10000, 7500, 2},
      {500, 300, -1, -1, true, 0, 1, 1},      // a limit below 1 counts as 1
      {500, 300, -1, -1, true, -7, 1, 1},
      {1e12, 1e12, -1, -1, true, 10000, 7450, 7450},  // 64-bit halving, no overflow
      {1e12, 5e11, -1, -1, true, 10000, 7450, 3725},
      {inf, nan, -1, -1, true, 10000, 1, 1},
      {1e300, 10, 100, -1, true, 10000, 100, 1},
  };
  for (const Case& c : cases) {
    Params().MaxLayerSize = c.maxLayer;
    auto b = CreateTargetBitmap(c.svgW, c.svgH, kNone, c.reqW, c.reqH, c.keepAR);
    ASSERT_TRUE(b != nullptr);
    EXPECT_EQ(b->Width(), c.w) << c.svgW << "x" << c.svgH << " req " << c.reqW << "x" << c.reqH;
    EXPECT_EQ(b->Height(), c.h) << c.svgW << "x" << c.svgH << " req " << c.reqW << "x" << c.reqH;
    EXPECT_EQ(b->PixelFormat(), bl32RGB);
  }
}

TEST_F(SvgRenderTest, WorkingBitmapFill) {
  auto clear = CreateTargetBitmap(4, 3, kNone, -1, -1, true);
  EXPECT_EQ(clear->AlphaLocation(), iaRGBA);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const Px p = Rgba(*clear, x, y);
      EXPECT_EQ(p.r + p.g + p.b, 3 * 255);
      EXPECT_EQ(p.a, 0);
    }
  auto coloured = CreateTargetBitmap(4, 3, 0x00336699, -1, -1, true);  // BGR order in a colour
  const Px p = Rgba(*coloured, 2, 1);
  EXPECT_EQ(p.r, 0x99);
  EXPECT_EQ(p.g, 0x66);
  EXPECT_EQ(p.b, 0x33);
  EXPECT_EQ(p.a, 255);
}

// The canvas composes premultiplied; what reaches the caller is straight
// alpha, white and transparent where nothing was drawn.
TEST_F(SvgRenderTest, TranslucentFillOverNothingStaysStraightAlpha) {
  auto work = CreateTargetBitmap(40, 40, kNone, -1, -1, true);
  TBLCanvas* c = work->BLCanvas();
  ASSERT_TRUE(c != nullptr);
  c->Pen()->SetColor(kNone);
  c->Brush()->SetColor(0x000000FF);  // red
  c->Brush()->SetTransparency(128);
  c->Brush()->SetStyle(vcl::bsSolid);
  c->Pen()->SetTransparency(128);
  c->Ellipse(5.0f, 5.0f, 35.0f, 35.0f);
  TBLBitmap dest;
  FinishTargetBitmap(*work, false, false, kNone, dest);
  ASSERT_EQ(dest.PixelFormat(), bl24RGB);
  ASSERT_EQ(dest.Width(), 40);
  const Px mid = Rgb(dest, 20, 20);
  EXPECT_NEAR(mid.r, 255, 2);
  EXPECT_NEAR(mid.g, 0, 2);
  EXPECT_NEAR(mid.b, 0, 2);
  EXPECT_NEAR(mid.a, 128, 2);
  int blackish = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const Px p = Rgb(dest, x, y);
      if (p.a == 0) {
        EXPECT_EQ(p.r + p.g + p.b, 3 * 255) << x << "," << y;
      }
      // Anti-aliased edges keep the fill's colour, never darker.
      if (p.a > 0 && p.r < 200) ++blackish;
    }
  EXPECT_EQ(blackish, 0);
  EXPECT_EQ(Rgb(dest, 0, 0).a, 0);
}

TEST_F(SvgRenderTest, NativeFormatKeepsFourthByteAndSize) {
  auto work = CreateTargetBitmap(30, 20, kNone, -1, -1, true);
  TBLCanvas* c = work->BLCanvas();
  c->Pen()->SetColor(kNone);
  c->Brush()->SetColor(0x00FF0000);  // blue
  c->Brush()->SetTransparency(255);
  c->Rectangle(10, 5, 20, 15);
  TBLBitmap dest;
  // Size unspecified, but the native form is never cropped.
  FinishTargetBitmap(*work, true, true, kNone, dest);
  ASSERT_EQ(dest.PixelFormat(), bl32RGB);
  EXPECT_EQ(dest.Width(), 30);
  EXPECT_EQ(dest.Height(), 20);
  const Px in = Rgba(dest, 15, 10);
  EXPECT_EQ(in.b, 255);
  EXPECT_EQ(in.a, 255);
  const Px out = Rgba(dest, 2, 2);
  EXPECT_EQ(out.a, 0);
  EXPECT_EQ(out.r + out.g + out.b, 3 * 255);
}

TEST_F(SvgRenderTest, UnspecifiedSizeIsCroppedToContent) {
  auto work = CreateTargetBitmap(600, 600, kNone, -1, -1, true);
  TBLCanvas* c = work->BLCanvas();
  c->Pen()->SetColor(kNone);
  c->Brush()->SetColor(0);
  c->Brush()->SetTransparency(255);
  c->Rectangle(100, 200, 150, 230);
  TBLBitmap dest;
  FinishTargetBitmap(*work, false, true, kNone, dest);
  EXPECT_EQ(dest.Width(), 50);
  EXPECT_EQ(dest.Height(), 30);
  EXPECT_GT(Rgb(dest, 0, 0).a, 0);  // the content reaches the corner
  EXPECT_EQ(Rgb(dest, 25, 15).a, 255);

  auto kept = CreateTargetBitmap(600, 600, kNone, -1, -1, true);
  TBLBitmap dest2;
  FinishTargetBitmap(*kept, false, false, kNone, dest2);
  EXPECT_EQ(dest2.Width(), 600);
}
