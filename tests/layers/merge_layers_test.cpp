// The merge of a layer list into a canvas: exact pixels for the ways layers
// are weighted, placed, combined and read.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "layers/layers.h"

namespace {

using bl::TBLBitmap;
using layers::TBLImageLayer;
using layers::TBLLayerList;

// Channels are ints, so a failed comparison prints numbers rather than characters. The defaulted
// == lets whole vectors of pixels be compared in one EXPECT_EQ.
struct Px {
  int r, g, b, a;
  bool operator==(const Px&) const = default;
};

// Stands in the namespace of Px so that GoogleTest finds it by argument-dependent lookup when it
// prints a mismatch.
std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(" << p.r << "," << p.g << "," << p.b << " a" << p.a << ")";
}

// Fills a bl24RGB bitmap row by row from Colors (cycled), with an alpha
// channel of Alpha when Alpha >= 0.
void Paint(TBLBitmap& Bmp, int W, int H, const std::vector<Px>& Colors, int Alpha = -1) {
  // A failed ASSERT returns from Paint only; the caller carries on with whatever bitmap it has.
  ASSERT_TRUE(Bmp.Allocate(W, H, bl::bl24RGB, bl::blNoFill, 255));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // The index runs on across rows: in a 2 x 2 bitmap the point (1, 1) takes entry 3. One
      // colour fills the whole bitmap; an empty list would divide by zero.
      const Px& c = Colors[static_cast<size_t>(y * W + x) % Colors.size()];
      // TRGB is initialised in the order blue, green, red, the reverse of Px.
      Bmp.SetPixels_bl24RGB(x, y, bl::TRGB{static_cast<uint8_t>(c.b), static_cast<uint8_t>(c.g),
                                           static_cast<uint8_t>(c.r)});
      // With Alpha at -1 no alpha is written at all, which is how a case gets a canvas or layer
      // without its own alpha. 256 lies outside the byte range, so it can serve as the marker for
      // per-colour alpha.
      if (Alpha >= 0) Bmp.SetAlpha(x, y, static_cast<uint8_t>(c.a >= 0 && Alpha == 256 ? c.a : Alpha));
    }
}

// An image layer of W x H pixels at X, Y. Alpha 256 takes each colour's own a.
TBLImageLayer& AddLayer(TBLLayerList& List, int X, int Y, int W, int H, const std::vector<Px>& Colors,
                        int Alpha = -1) {
  auto layer = std::make_unique<TBLImageLayer>();
  Paint(layer->Bitmap(), W, H, Colors, Alpha);
  layer->SetPosX(X);
  layer->SetPosY(Y);
  // The list takes the layer over; the reference handed back lets a case go on setting properties
  // of the layer inside the list. The downcast holds because the object was made as an image layer
  // just above.
  return static_cast<TBLImageLayer&>(List.Add(std::move(layer)));
}

// A grey mask layer following the last one added.
TBLImageLayer& AddMask(TBLLayerList& List, int X, int Y, const std::vector<uint8_t>& Greys) {
  auto layer = std::make_unique<TBLImageLayer>();
  const int w = static_cast<int>(Greys.size());
  // One pixel for each grey, in a single row, so the number of greys sets how far the mask's
  // rectangle reaches.
  EXPECT_TRUE(layer->Bitmap().Allocate(w, 1, bl::bl8g, 0, 255));
  for (int x = 0; x < w; ++x) layer->Bitmap().SetPixels_bl8(x, 0, Greys[static_cast<size_t>(x)]);
  layer->SetPosX(X);
  layer->SetPosY(Y);
  layer->SetIsMask(true);
  // The mask is hidden as a layer in its own right, yet the cases expect it to weight the layer
  // before it.
  layer->SetVisible(false);
  return static_cast<TBLImageLayer&>(List.Add(std::move(layer)));
}

// Reads in the same row order in which Paint writes, so expected lists can be written like colour
// lists.
std::vector<Px> Pixels(TBLBitmap& Bmp) {
  std::vector<Px> out;
  for (int y = 0; y < Bmp.Height(); ++y)
    for (int x = 0; x < Bmp.Width(); ++x) {
      const bl::TRGB c = Bmp.GetPixels_bl24RGB(x, y);
      out.push_back({c.r, c.g, c.b, Bmp.GetAlpha(x, y)});
    }
  return out;
}

// Alpha 255 matters here: the constants also serve as expected results, and those are compared
// with their alpha.
const Px kRed{200, 100, 50, 255};
const Px kDark{10, 20, 30, 255};

struct MergeCase {
  std::string Name;
  // Builds the canvas (3 x 1 unless the case says otherwise) and the list.
  std::function<void(TBLBitmap&, TBLLayerList&)> Build;
  // One entry for each canvas pixel, row by row. Since vectors of different length are unequal,
  // this checks the canvas size as well.
  std::vector<Px> Expected;
};

class MergeTable : public ::testing::TestWithParam<MergeCase> {};

// Every case must end as a 24-bit canvas with an alpha channel, whatever it started as; only then
// are the pixels compared.
TEST_P(MergeTable, GivesExactPixels) {
  const MergeCase& c = GetParam();
  TBLBitmap canvas;
  TBLLayerList list;
  c.Build(canvas, list);
  ASSERT_TRUE(layers::MergeLayers(list, canvas));
  EXPECT_EQ(canvas.PixelFormat(), bl::bl24RGB);
  // An ASSERT, because Pixels reads the alpha of each pixel next.
  ASSERT_NE(canvas.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Pixels(canvas), c.Expected);
}

// Opaque dark canvas of 3 x 1.
void DarkCanvas(TBLBitmap& C) { Paint(C, 3, 1, {kDark}); }
// Canvas of 3 x 1 with every pixel at alpha A.
void ClearCanvas(TBLBitmap& C, int A) { Paint(C, 3, 1, {Px{0, 0, 200, A}}, A); }

const MergeCase kCases[] = {
    {"NormalOverOpaque", [](TBLBitmap& C, TBLLayerList& L) { DarkCanvas(C); AddLayer(L, 1, 0, 1, 1, {kRed}); },
     {kDark, kRed, kDark}},
    {"NormalOverTransparent",
     [](TBLBitmap& C, TBLLayerList& L) { ClearCanvas(C, 0); AddLayer(L, 1, 0, 1, 1, {kRed}); },
     {{0, 0, 200, 0}, kRed, {0, 0, 200, 0}}},
    {"CanvasWithoutAlphaIsOpaque",
     [](TBLBitmap& C, TBLLayerList& L) {
       // No alpha is passed, so the canvas has to count as opaque in the blend.
       Paint(C, 1, 1, {kDark});
       // Alpha 51 is 51 / 255 = 0.2, so red becomes 0.2 * 250 + 0.8 * 10 = 58.
       AddLayer(L, 0, 0, 1, 1, {Px{250, 100, 50, 51}}, 256);
     },
     // 0.2 of the layer over 0.8 of the canvas.
     {{58, 36, 34, 255}}},
    {"Opacity",
     [](TBLBitmap& C, TBLLayerList& L) {
       Paint(C, 1, 1, {Px{0, 0, 0, 255}});
       AddLayer(L, 0, 0, 1, 1, {Px{250, 100, 50, 255}}).SetOpacity(0.2);
     },
     {{50, 20, 10, 255}}},
    {"OpacityOutOfRangeIsClamped",
     [](TBLBitmap& C, TBLLayerList& L) {
       DarkCanvas(C);
       // The three layers sit on separate pixels, so each result shows one opacity: NaN counts as
       // 0, 3 as 1 and -1 as 0.
       AddLayer(L, 0, 0, 1, 1, {kRed}).SetOpacity(std::nan(""));
       AddLayer(L, 1, 0, 1, 1, {kRed}).SetOpacity(3);
       AddLayer(L, 2, 0, 1, 1, {kRed}).SetOpacity(-1);
     },
     {kDark, kRed, kDark}},
    {"OpacityTimesAlpha",
     [](TBLBitmap& C, TBLLayerList& L) {
       Paint(C, 1, 1, {Px{0, 0, 0, 255}});
       // Alpha 102 is 0.4, and 0.4 * 0.5 gives a weight of 0.2: red 0.2 * 250 = 50 over black.
       AddLayer(L, 0, 0, 1, 1, {Px{250, 100, 50, 102}}, 256).SetOpacity(0.5);
     },
     {{50, 20, 10, 255}}},
    {"AlphaOverTransparentKeepsColour",
     [](TBLBitmap& C, TBLLayerList& L) {
       ClearCanvas(C, 0);
       // The colour comes out undimmed and only the alpha is 51: the blue stored under a fully
       // transparent canvas pixel has no weight and must not tint the result.
       AddLayer(L, 0, 0, 1, 1, {Px{250, 100, 50, 51}}, 256);
     },
     {{250, 100, 50, 51}, {0, 0, 200, 0}, {0, 0, 200, 0}}},
    {"PartlyTransparentCanvas",
     [](TBLBitmap& C, TBLLayerList& L) {
       // 102 / 255 gives the canvas an alpha of 0.4.
       ClearCanvas(C, 102);
       AddLayer(L, 0, 0, 1, 1, {Px{255, 0, 0, 255}}).SetOpacity(0.6);
     },
     // alpha 0.6 + 0.4 * 0.4 = 0.76; red 0.6 * 255 / 0.76, blue 0.16 * 200 / 0.76.
     {{201, 0, 42, 194}, {0, 0, 200, 102}, {0, 0, 200, 102}}},
    {"MaskInsideAndOutsideItsRectangle",
     [](TBLBitmap& C, TBLLayerList& L) {
       DarkCanvas(C);
       AddLayer(L, 0, 0, 3, 1, {Px{255, 255, 255, 255}});
       // The mask covers pixels 1 and 2 only. Pixel 0 lies outside it and shows the layer in full,
       // grey 0 hides pixel 1, and grey 51 weights pixel 2 by 0.2: 0.2 * 255 + 0.8 * 10 = 59.
       AddMask(L, 1, 0, {0, 51});
     },
     {{255, 255, 255, 255}, kDark, {59, 67, 75, 255}}},
    {"MaskOfAHiddenLayerIsNotDrawn",
     [](TBLBitmap& C, TBLLayerList& L) {
       DarkCanvas(C);
       AddLayer(L, 0, 0, 3, 1, {kRed}).SetVisible(false);
       // Made visible on purpose: even then a mask is not painted as a white layer of its own, and
       // its hidden owner stays hidden.
       AddMask(L, 0, 0, {255, 255, 255}).SetVisible(true);
     },
     {kDark, kDark, kDark}},
    {"MaskBelongsOnlyToTheLayerBeforeIt",
     [](TBLBitmap& C, TBLLayerList& L) {
       DarkCanvas(C);
       AddLayer(L, 0, 0, 3, 1, {Px{255, 255, 255, 255}});
       AddMask(L, 0, 0, {0, 0, 0});
       // Were the all-zero mask still in force here, pixel 2 would stay dark.
       AddLayer(L, 2, 0, 1, 1, {kRed});
     },
     {kDark, kDark, kRed}},
    {"BottomToTop",
     [](TBLBitmap& C, TBLLayerList& L) {
       DarkCanvas(C);
       AddLayer(L, 0, 0, 2, 1, {Px{1, 2, 3, 255}});
       // Both layers cover pixel 1, and the one added later wins there.
       AddLayer(L, 1, 0, 2, 1, {kRed});
     },
     {{1, 2, 3, 255}, kRed, kRed}},
    {"NegativePosition",
     [](TBLBitmap& C, TBLLayerList& L) {
       Paint(C, 2, 2, {kDark});
       // Only the layer's last pixel, (1, 1), falls on the canvas, at (0, 0). Four different
       // colours show that the right source pixel is read.
       AddLayer(L, -1, -1, 2, 2, {Px{1, 1, 1, 255}, Px{2, 2, 2, 255}, Px{3, 3, 3, 255}, Px{4, 4, 4, 255}});
     },
     {{4, 4, 4, 255}, kDark, kDark, kDark}},
    {"PartlyOffTheRightAndBottom",
     [](TBLBitmap& C, TBLLayerList& L) {
       Paint(C, 2, 2, {kDark});
       AddLayer(L, 1, 1, 5, 5, {kRed});
     },
     {kDark, kDark, kDark, kRed}},
    {"WhollyOffTheCanvas",
     [](TBLBitmap& C, TBLLayerList& L) {
       DarkCanvas(C);
       // The first three layers touch the canvas edge without overlapping it, which catches bounds
       // that are off by one.
       AddLayer(L, 3, 0, 1, 1, {kRed});
       AddLayer(L, -1, 0, 1, 1, {kRed});
       AddLayer(L, 0, -5, 3, 5, {kRed});
       // The right edge, INT_MAX - 1 + 4, does not fit in an int, so clipping must not compute it
       // in 32 bits. The next layer tries the lowest position in the same way.
       AddLayer(L, INT_MAX - 1, INT_MAX - 1, 4, 4, {kRed});
       AddLayer(L, INT_MIN, 0, 4, 1, {kRed});
     },
     {kDark, kDark, kDark}},
    {"Multiply",
     [](TBLBitmap& C, TBLLayerList& L) {
       Paint(C, 1, 1, {Px{100, 200, 50, 255}});
       // 50 * 255 is expected as 49, which is what dividing by 256 and dropping the fraction
       // gives; dividing by 255 would give 50.
       AddLayer(L, 0, 0, 1, 1, {Px{128, 64, 255, 255}}).SetOperation(bl::bllMul);
     },
     {{50, 50, 49, 255}}},
    {"Screen",
     [](TBLBitmap& C, TBLLayerList& L) {
       Paint(C, 1, 1, {Px{100, 200, 50, 255}});
       // Screen is 255 - (255 - d) * (255 - s) / 255: for red 255 - 155 * 127 / 255 = 177.8,
       // expected as 177 with the fraction dropped.
       AddLayer(L, 0, 0, 1, 1, {Px{128, 64, 255, 255}}).SetOperation(bl::bllScreen);
     },
     {{177, 213, 255, 255}}},
    {"SubtractAtQuarterOpacity",
     [](TBLBitmap& C, TBLLayerList& L) {
       Paint(C, 1, 1, {Px{100, 200, 50, 255}});
       auto& l = AddLayer(L, 0, 0, 1, 1, {Px{128, 64, 255, 255}});
       l.SetOperation(bl::bllSub);
       l.SetOpacity(0.25);
     },
     // |d - s| = 28, 136, 205 mixed 1:3 with 100, 200, 50.
     {{82, 184, 89, 255}}},
    {"OperationOverTransparentShowsTheLayer",
     [](TBLBitmap& C, TBLLayerList& L) {
       ClearCanvas(C, 0);
       // Multiplying with the hidden (0, 0, 200) would give a dark blue. Where the canvas has no
       // alpha there is nothing to combine with, so the layer's own colour is expected.
       AddLayer(L, 0, 0, 1, 1, {Px{128, 64, 255, 255}}).SetOperation(bl::bllMul);
     },
     {{128, 64, 255, 255}, {0, 0, 200, 0}, {0, 0, 200, 0}}},
    {"LayerShownLargerThanItsBitmap",
     [](TBLBitmap& C, TBLLayerList& L) {
       DarkCanvas(C);
       // The single bitmap pixel is stretched over both columns of the layer's shown width.
       AddLayer(L, 1, 0, 1, 1, {kRed}).SetWidth(2);
     },
     {kDark, kRed, kRed}},
};

// GoogleTest needs unique names of letters, digits and underscores here, so each case's Name must
// keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, MergeTable, ::testing::ValuesIn(kCases),
                         [](const auto& Info) { return Info.param.Name; });

// Layer bitmaps and canvases of other formats are read as colours.
TEST(MergeLayers, ReadsLayersOfEveryPixelFormat) {
  // One canvas column for each pixel format, so a wrong result points to its format.
  TBLBitmap canvas;
  Paint(canvas, 5, 1, {kDark});
  TBLLayerList list;
  auto add = [&](int X) -> TBLBitmap& {
    auto l = std::make_unique<TBLImageLayer>();
    l->SetPosX(X);
    return static_cast<TBLImageLayer&>(list.Add(std::move(l))).Bitmap();
  };
  TBLBitmap& grey = add(0);
  ASSERT_TRUE(grey.Allocate(1, 1, bl::bl8g, 77, 255));
  TBLBitmap& indexed = add(1);
  ASSERT_TRUE(indexed.Allocate(1, 1, bl::bl8p, 0, 255));
  // Given as blue, green, red, hence (70, 80, 90) in the expected list. The pixel itself stores
  // only index 3.
  indexed.SetPalette(3, bl::TRGB{90, 80, 70});
  indexed.SetPixels_bl8(0, 0, 3);
  TBLBitmap& rgba = add(2);
  ASSERT_TRUE(rgba.Allocate(1, 1, bl::bl32RGB, bl::blNoFill, 255));
  // Makes the fourth byte count as alpha. That byte is 0 below, so the dark canvas must show
  // through in column 2.
  rgba.SetAlphaLocation(bl::iaRGBA);
  rgba.SetPixels_bl32RGB(0, 0, bl::TRGBA{5, 6, 7, 0});  // transparent in its fourth byte
  TBLBitmap& mono = add(3);
  ASSERT_TRUE(mono.Allocate(1, 1, bl::bl1g, 0, 255));
  mono.SetPixels_bl1g(0, 0, true);
  TBLBitmap& deep = add(4);
  ASSERT_TRUE(deep.Allocate(1, 1, bl::bl48RGB, bl::blNoFill, 255));
  // The expected bytes are the high halves of the 16-bit channels, such as 0xC0 from 0xC000. This
  // struct starts with red, unlike TRGB.
  deep.SetPixels_bl48RGB(0, 0, bl::TRGB48{0x1000, 0x2000, 0xC000});

  ASSERT_TRUE(layers::MergeLayers(list, canvas));
  EXPECT_EQ(Pixels(canvas), (std::vector<Px>{{77, 77, 77, 255},
                                             {70, 80, 90, 255},
                                             kDark,
                                             {255, 255, 255, 255},
                                             {0x10, 0x20, 0xC0, 255}}));
}

TEST(MergeLayers, CanvasOfAnotherFormatBecomesRGBWithAlpha) {
  // A grey canvas without alpha: the grey 40 must be carried into all three channels and the new
  // alpha must be opaque.
  TBLBitmap canvas(2, 1, bl::bl8g, 40, 255);
  TBLLayerList list;
  AddLayer(list, 1, 0, 1, 1, {kRed});
  ASSERT_TRUE(layers::MergeLayers(list, canvas));
  EXPECT_EQ(canvas.PixelFormat(), bl::bl24RGB);
  EXPECT_EQ(Pixels(canvas), (std::vector<Px>{{40, 40, 40, 255}, kRed}));
}

// A kind that draws itself into an image layer, or cannot (nullptr).
class TDrawnLayer : public layers::TBLLayer {
public:
  explicit TDrawnLayer(bool CanDraw) : fCanDraw(CanDraw) {}
  // Any kind other than image would do; it sends the merge through RasterizeToImageLayer.
  layers::TBLLayerKind Kind() const override { return layers::bllkText; }
  std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const override {
    if (!fCanDraw) return nullptr;
    auto l = std::make_unique<TBLImageLayer>();
    l->Bitmap().Allocate(1, 1, bl::bl24RGB, bl::blNoFill, 255);
    l->Bitmap().SetPixels_bl24RGB(0, 0, bl::TRGB{50, 100, 200});
    // The merge places the returned image by the image's own position, so without this line it
    // would land in column 0.
    l->SetPosX(PosX());
    return l;
  }

private:
  bool fCanDraw;
};

TEST(MergeLayers, OtherKindsDrawThroughRasterisingOrAreLeftOut) {
  TBLBitmap canvas;
  Paint(canvas, 2, 1, {kDark});
  TBLLayerList list;
  // A layer that returns nullptr is skipped without failing the merge.
  list.Add(std::make_unique<TDrawnLayer>(false)).SetPosX(0);
  list.Add(std::make_unique<TDrawnLayer>(true)).SetPosX(1);
  ASSERT_TRUE(layers::MergeLayers(list, canvas));
  EXPECT_EQ(Pixels(canvas), (std::vector<Px>{kDark, {200, 100, 50, 255}}));
}

// Big enough to be split among threads: every row and column of the layer's
// rectangle drawn once, nothing outside it.
TEST(MergeLayers, LargeCanvasIsDrawnWhole) {
  const int w = 1100, h = 1000;
  TBLBitmap canvas(w, h, bl::bl24RGB, 0, 255);
  TBLLayerList list;
  auto layer = std::make_unique<TBLImageLayer>();
  // 0x0000FF is red, as a TColor keeps red in its low byte.
  ASSERT_TRUE(layer->Bitmap().Allocate(w, h, bl::bl24RGB, 0x0000FF, 255));
  layer->SetPosX(1);
  layer->SetPosY(2);
  layer->SetOpacity(0.6);
  list.Add(std::move(layer));
  ASSERT_TRUE(layers::MergeLayers(list, canvas));
  // Mismatches are counted rather than checked one by one, so a fault gives one failure and not up
  // to 1.1 million.
  int64_t wrong = 0;
  for (int y = 0; y < h; ++y) {
    const auto* row = static_cast<const bl::TRGB*>(canvas.GetScanline(y));
    for (int x = 0; x < w; ++x) {
      // 0.6 * 255 = 153 inside the rectangle. Column 0 and rows 0 and 1 lie outside it and stay
      // black.
      const uint8_t want = x >= 1 && y >= 2 ? 153 : 0;
      if (row[x].r != want || row[x].g != 0 || row[x].b != 0) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(MergeLayers, EmptyListLeavesPixelsAndAddsOpaqueAlpha) {
  TBLBitmap canvas;
  // Painted without alpha, so the 255 in the expected pixels can only come from the merge.
  Paint(canvas, 2, 1, {kDark});
  TBLLayerList list;
  ASSERT_TRUE(layers::MergeLayers(list, canvas));
  EXPECT_EQ(Pixels(canvas), (std::vector<Px>{kDark, kDark}));
}

}  // namespace

namespace {

// A layer shown at a size no memory holds fails the merge before the
// canvas is touched.
TEST(MergeLayers, FailureLeavesTheCanvasAsItWas) {
  // Grey and without alpha, so that even the conversion that comes before drawing would show up as
  // a change.
  TBLBitmap canvas(2, 1, bl::bl8g, 40, 255);
  TBLLayerList list;
  AddLayer(list, 0, 0, 1, 1, {kRed});
  // The oversized layer comes second, behind one that can be drawn; a merge that painted layers as
  // it met them would have altered the canvas before failing.
  TBLImageLayer& huge = AddLayer(list, 0, 0, 1, 1, {kRed});
  huge.SetWidth(INT_MAX);
  huge.SetHeight(INT_MAX);
  EXPECT_FALSE(layers::MergeLayers(list, canvas));
  EXPECT_EQ(canvas.PixelFormat(), bl::bl8g);
  EXPECT_EQ(canvas.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(canvas.GetPixels_bl8(0, 0), 40);
}

}  // namespace
