// The canvas's shapes drawn on a run-time bitmap: where the border and
// the fill land, what the bounds say, and which settings draw nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../support/scratch_folder.h"
#include "bitmap/canvas.h"
#include "bitmap/shape_outline.h"
#include "platform/graphics/colors.h"
#include "platform/graphics/graphics.h"

namespace {

using namespace bl;

constexpr TColor kRed = 0x0000FF;
constexpr TColor kBlue = 0xFF0000;

struct TPix {
  int r, g, b;
  bool operator==(const TPix&) const = default;
};
constexpr TPix kWhite{255, 255, 255};
constexpr TPix kRedPix{255, 0, 0};
constexpr TPix kBluePix{0, 0, 255};

std::ostream& operator<<(std::ostream& os, const TPix& p) {
  return os << "(" << p.r << ", " << p.g << ", " << p.b << ")";
}

// A white 24-bit run-time bitmap and an anti-aliased canvas on it.
class CanvasShapes : public ::testing::Test {
protected:
  void SetUp() override { Reset(60, 40); }

  void Reset(int32_t W, int32_t H) {
    fCanvas.reset();
    fBitmap = std::make_unique<vcl::TBitmap>();
    fBitmap->SetPixelFormat(vcl::pf24bit);
    fBitmap->SetSize(W, H);
    for (int32_t y = 0; y < H; ++y) std::fill_n(static_cast<uint8_t*>(fBitmap->ScanLine(y)), W * 3, uint8_t{255});
    fCanvas = std::make_unique<TBLCanvas>(fBitmap->Canvas(), true, true, fBitmap.get());
  }

  TPix At(int32_t x, int32_t y) const {
    const auto* p = static_cast<const uint8_t*>(fBitmap->ScanLine(y)) + 3 * x;
    return TPix{p[2], p[1], p[0]};
  }

  // Every pixel, to tell what a call changed.
  std::vector<TPix> All() const {
    std::vector<TPix> v;
    for (int32_t y = 0; y < fBitmap->Height(); ++y)
      for (int32_t x = 0; x < fBitmap->Width(); ++x) v.push_back(At(x, y));
    return v;
  }

  TRect Draw(int32_t X, int32_t Y, int32_t W, int32_t H, TBLShape Shape, TColor Border, int32_t BorderWidth,
             TColor Fill, double Opacity = 1, int32_t Angle = 0, bool PreferredAR = false, bool AntiAlias = true,
             bool CalculateOnly = false) {
    return fCanvas->AdvancedDrawShape(X, Y, W, H, Shape, 0, Angle, Border, BorderWidth, Opacity, Fill, Fill, gpgNone,
                                      Opacity, PreferredAR, AntiAlias, CalculateOnly);
  }

  std::unique_ptr<vcl::TBitmap> fBitmap;
  std::unique_ptr<TBLCanvas> fCanvas;
};

TEST(CanvasShapeOutline, WholePixelBoxesGiveTheDoubleOutline) {
  for (TBLShape kind : {blsEllipse, blsQuarterEllipse, blsRoundRect}) {
    std::vector<TDPoint> a, b;
    const int32_t n = BuildShapeOutline(kind, 3, 4, 50, 30, 0, 1, 15, a);
    EXPECT_EQ(n, BuildShapeOutlineD(kind, 3, 4, 50, 30, 0, 1, 15, b));
    EXPECT_EQ(a, b);
  }
}

// A rectangle covers exactly the box's pixels: no half-covered edge.
TEST_F(CanvasShapes, RectangleFillCoversTheBoxPixelsExactly) {
  const TRect bounds = Draw(5, 6, 20, 10, blsRectangle, vcl::clNone, 0, kRed);
  EXPECT_EQ(bounds, (TRect{5, 6, 25, 16}));
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 60; ++x) {
      const bool inside = x >= 5 && x < 25 && y >= 6 && y < 16;
      ASSERT_EQ(At(x, y), inside ? kRedPix : kWhite) << x << ", " << y;
    }
}

// The border lies inside the box: the outermost pixels carry it, the
// centre the fill, nothing lands outside.
TEST_F(CanvasShapes, BorderLiesInsideTheBox) {
  const TRect bounds = Draw(10, 5, 40, 30, blsEllipse, kBlue, 6, kRed);
  EXPECT_EQ(bounds, (TRect{10, 5, 50, 35}));
  EXPECT_EQ(At(30, 20), kRedPix);
  EXPECT_EQ(At(12, 20), kBluePix);
  EXPECT_EQ(At(47, 20), kBluePix);
  EXPECT_EQ(At(30, 7), kBluePix);
  // Outside, at most a rounding trace of the anti-aliasing.
  const auto nearWhite = [](const TPix& p) { return p.r >= 253 && p.g >= 253 && p.b >= 253; };
  for (int32_t y = 0; y < 40; ++y) {
    EXPECT_PRED1(nearWhite, At(9, y));
    EXPECT_PRED1(nearWhite, At(50, y));
  }
  for (int32_t x = 0; x < 60; ++x) {
    EXPECT_PRED1(nearWhite, At(x, 4));
    EXPECT_PRED1(nearWhite, At(x, 35));
  }
  // The ellipse leaves the box's corners.
  EXPECT_EQ(At(10, 5), kWhite);
  EXPECT_EQ(At(49, 34), kWhite);
}

TEST_F(CanvasShapes, NothingToDrawLeavesThePixels) {
  const std::vector<TPix> before = All();
  const struct {
    TColor Border;
    int32_t Width;
    TColor Fill;
    double Opacity;
    bool CalcOnly;
  } cases[] = {
      {vcl::clNone, 4, vcl::clNone, 1, false},  // no colours
      {kBlue, 0, vcl::clNone, 1, false},        // a border of no width
      {kBlue, 3, kRed, 0, false},               // fully transparent
      {kBlue, 3, kRed, 1, true},                // bounds only
  };
  for (const auto& c : cases) {
    const TRect bounds = fCanvas->AdvancedDrawShape(10, 10, 20, 20, blsRoundRect, 0, 0, c.Border, c.Width, c.Opacity,
                                                    c.Fill, c.Fill, gpgNone, c.Opacity, false, true, c.CalcOnly);
    EXPECT_EQ(bounds, (TRect{10, 10, 30, 30}));
    EXPECT_EQ(All(), before);
  }
  // An empty box draws nothing and has no size.
  EXPECT_EQ(Draw(7, 8, 0, 20, blsEllipse, kBlue, 2, kRed), (TRect{7, 8, 7, 8}));
  EXPECT_EQ(Draw(7, 8, 20, -3, blsEllipse, kBlue, 2, kRed), (TRect{7, 8, 7, 8}));
  EXPECT_EQ(All(), before);
}

TEST_F(CanvasShapes, OpacityBlendsOverTheBackground) {
  Draw(0, 0, 20, 20, blsRectangle, vcl::clNone, 0, kRed, 0.5);
  const TPix p = At(10, 10);
  EXPECT_EQ(p.r, 255);
  EXPECT_NEAR(p.g, 127, 1);
  EXPECT_NEAR(p.b, 127, 1);
}

// Preferred ratio: the ellipse in a 2:1 box is a circle in its middle.
TEST_F(CanvasShapes, PreferredAspectRatioCentresTheShape) {
  const TRect bounds = Draw(0, 0, 60, 30, blsEllipse, vcl::clNone, 0, kRed, 1, 0, true);
  EXPECT_EQ(bounds, (TRect{15, 0, 45, 30}));
  EXPECT_EQ(At(30, 15), kRedPix);
  EXPECT_EQ(At(16, 15), kRedPix);
  EXPECT_EQ(At(13, 15), kWhite);
  EXPECT_EQ(At(46, 15), kWhite);
}

// A positive angle turns counter-clockwise: a wide bar stands upright, and
// the half ellipse's dome turns from the top to the left.
TEST_F(CanvasShapes, AngleTurnsAboutTheBoxCentre) {
  const TRect bounds = Draw(10, 15, 40, 10, blsRectangle, vcl::clNone, 0, kRed, 1, 90);
  EXPECT_EQ(bounds, (TRect{25, 0, 35, 40}));
  EXPECT_EQ(At(30, 2), kRedPix);
  EXPECT_EQ(At(30, 37), kRedPix);
  EXPECT_EQ(At(12, 20), kWhite);

  Reset(60, 60);
  Draw(10, 20, 40, 20, blsHalfEllipse, vcl::clNone, 0, kRed, 1, 90);
  // Turned, the shape spans x 20..40, y 10..50; the flat side is on the right.
  EXPECT_EQ(At(38, 12), kRedPix);
  EXPECT_EQ(At(38, 47), kRedPix);
  EXPECT_EQ(At(21, 12), kWhite);
  EXPECT_EQ(At(21, 30), kRedPix);
}

TEST_F(CanvasShapes, AliasedDrawingHasNoBlendedEdges) {
  Draw(3, 3, 50, 31, blsEllipse, kBlue, 3, kRed, 1, 20, false, false);
  int red = 0, blue = 0;
  for (const TPix& p : All()) {
    ASSERT_TRUE(p == kWhite || p == kRedPix || p == kBluePix) << p;
    red += p == kRedPix;
    blue += p == kBluePix;
  }
  EXPECT_GT(red, 0);
  EXPECT_GT(blue, 0);
}

TEST_F(CanvasShapes, GradientRunsFromTheFirstToTheSecondColour) {
  fCanvas->AdvancedDrawShape(0, 0, 60, 10, blsRectangle, 0, 0, vcl::clNone, 0, 1, kRed, kBlue, gpgHorizontal, 1, false,
                             true, false);
  const TPix left = At(1, 5), right = At(58, 5);
  EXPECT_GT(left.r, 230);
  EXPECT_LT(left.b, 25);
  EXPECT_GT(right.b, 230);
  EXPECT_LT(right.r, 25);
  // A plain shape afterwards is not tinted by the gradient left behind.
  Draw(0, 20, 60, 10, blsRectangle, vcl::clNone, 0, kRed);
  EXPECT_EQ(At(58, 25), kRedPix);
}

// The same shapes as SVG, rendered by rsvg-convert: the two agree but for
// anti-aliasing along the edges.
TEST_F(CanvasShapes, ShapesMatchSvgRenderings) {
  const struct {
    const char* Name;
    std::function<void(TBLCanvas&)> Draw;
    const char* Svg;
  } cases[] = {
      {"ellipse with border",
       [](TBLCanvas& c) {
         c.AdvancedDrawShape(5, 4, 50, 32, blsEllipse, 0, 0, kBlue, 4, 1, kRed, kRed, gpgNone, 1, false, true, false);
       },
       R"svg(<ellipse cx="30" cy="20" rx="23" ry="14" fill="#ff0000" stroke="#0000ff" stroke-width="4"/>)svg"},
      {"turned rounded rectangle",
       [](TBLCanvas& c) {
         c.AdvancedDrawShape(6, 6, 48, 28, blsRoundRect, 0, 30, kBlue, 2, 1, kRed, kRed, gpgNone, 1, false, true,
                             false);
       },
       R"svg(<rect x="7" y="7" width="46" height="26" rx="5.2" ry="5.2" transform="rotate(-30 30 20)")svg"
       R"svg( fill="#ff0000" stroke="#0000ff" stroke-width="2"/>)svg"},
      {"half ellipse",
       [](TBLCanvas& c) {
         c.AdvancedDrawShape(10, 10, 40, 20, blsHalfEllipse, 0, 0, vcl::clNone, 0, 1, kRed, kRed, gpgNone, 1, false,
                             true, false);
       },
       R"svg(<path d="M 10,30 A 20,20 0 0 1 50,30 Z" fill="#ff0000"/>)svg"},
      {"quarter ellipse, half transparent",
       [](TBLCanvas& c) {
         c.AdvancedDrawShape(10, 5, 40, 30, blsQuarterEllipse, 0, 0, vcl::clNone, 0, 1, kBlue, kBlue, gpgNone, 0.5,
                             false, true, false);
       },
       R"svg(<path d="M 10,5 A 40,30 0 0 1 50,35 L 10,35 Z" fill="#0000ff" fill-opacity="0.5"/>)svg"},
  };
  testsupport::ScratchFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reset(60, 40);
    c.Draw(*fCanvas);
    const std::string svg = std::string(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="60" height="40">)svg") +
                            c.Svg + "</svg>";
    folder.Write("shape.svg", std::vector<uint8_t>(svg.begin(), svg.end()));
    const std::string raw = testsupport::RunTool(
        "rsvg-convert -b white " + folder.File("shape.svg") +
        " | /usr/bin/python3 -c \"import sys; from PIL import Image; "
        "sys.stdout.buffer.write(Image.open(sys.stdin.buffer).convert('RGB').tobytes())\"");
    ASSERT_EQ(raw.size(), 60u * 40 * 3);
    int64_t sum = 0;
    int far = 0;
    for (int32_t y = 0; y < 40; ++y)
      for (int32_t x = 0; x < 60; ++x) {
        const TPix p = At(x, y);
        const auto* q = reinterpret_cast<const uint8_t*>(raw.data()) + (y * 60 + x) * 3;
        const int d = std::max({std::abs(p.r - q[0]), std::abs(p.g - q[1]), std::abs(p.b - q[2])});
        sum += d;
        far += d > 96;
      }
    EXPECT_LT(static_cast<double>(sum) / (60 * 40), 2.0);
    EXPECT_LE(far, 6);
  }
}

}  // namespace
