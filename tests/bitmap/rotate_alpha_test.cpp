// Alpha through the smoothed rotations, the rotated and perspective crops
// and the projections: a colour hidden under transparent pixels never
// shows at the visible edges, opaque images come out as they did, and the
// projections pass over what is transparent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/resample.h"
#include "resample_reference.h"

namespace {

using namespace bl;
using namespace resampletest;

using RotateAlphaTest = SettingsTest;

constexpr TColor kTransparentBackground = 0x1FFFFFFF;

// A Size x Size image: an opaque red disc-like square in the middle (its
// corners cut, so that every edge direction occurs) on a transparent
// ground that hides vivid green. Alpha in the fourth bytes of bl32RGB or
// in the channel of bl24RGB.
std::unique_ptr<TBLBitmap> RedOnHiddenGreen(int Size, bool Fourth) {
  auto b = std::make_unique<TBLBitmap>(Size, Size, bl32RGB, 0, 255);
  b->SetAlphaLocation(iaRGBA);
  const int lo = Size / 4, hi = Size - Size / 4;
  for (int y = 0; y < Size; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int x = 0; x < Size; ++x) {
      const int dx = std::min(x - lo, hi - 1 - x), dy = std::min(y - lo, hi - 1 - y);
      const bool in = dx >= 0 && dy >= 0 && dx + dy >= 3;
      row[x * 4 + 0] = 0;
      row[x * 4 + 1] = in ? 0 : 255;
      row[x * 4 + 2] = in ? 255 : 0;
      row[x * 4 + 3] = in ? 255 : 0;
    }
  }
  if (!Fourth) {
    b->SetAlphaLocation(iaAlphaChannel);
    b->SetPixelFormat(bl24RGB);
  }
  return b;
}

struct Operation {
  const char* name;
  std::function<void(TBLBitmap&)> run;
};

// Every road that blends neighbouring pixels of a picture with alpha.
const std::vector<Operation>& BlendingOperations() {
  static const std::vector<Operation> ops = {
      {"rotate bilinear", [](TBLBitmap& b) { b.Rotate(30, blrBilinear, kTransparentBackground); }},
      {"rotate bicubic", [](TBLBitmap& b) { b.Rotate(-17.5, blrBicubic, kTransparentBackground); }},
      {"rotate fast", [](TBLBitmap& b) { b.Rotate(41, blrFast, kTransparentBackground); }},
      {"rotate over white", [](TBLBitmap& b) { b.Rotate(25, blrBilinear, TColor(0xFFFFFF)); }},
      {"rotate fast over black", [](TBLBitmap& b) { b.Rotate(-33, blrFast, TColor(0)); }},
      {"crop rotated",
       [](TBLBitmap& b) {
         b.Crop(TRect{4, 6, 36, 33}, 23.0, blrBilinear);
       }},
      {"crop rotated bicubic mode",
       [](TBLBitmap& b) {
         b.Crop(TRect{2, 2, 37, 37}, -40.0, blrBicubic);
       }},
      {"crop perspective",
       [](TBLBitmap& b) {
         const std::array<TDPoint, 4> q = {TDPoint(3.3, 5.1), TDPoint(36.2, 1.7), TDPoint(33.9, 38.4),
                                           TDPoint(1.2, 30.6)};
         b.Crop(std::span<const TDPoint>(q));
       }},
  };
  return ops;
}

// Whatever is visible (alpha above 0) is the red of the square: before,
// the hidden green reached the rim by up to 245 levels.
TEST_F(RotateAlphaTest, HiddenColourNeverShowsAtVisibleEdges) {
  for (bool fourth : {false, true})
    for (const Operation& op : BlendingOperations()) {
      SCOPED_TRACE(testing::Message() << op.name << (fourth ? ", alpha in the fourth bytes" : ", alpha channel"));
      auto b = RedOnHiddenGreen(40, fourth);
      op.run(*b);
      int visible = 0, partial = 0, worst = 0;
      for (int y = 0; y < b->Height(); ++y)
        for (int x = 0; x < b->Width(); ++x) {
          const int a = b->GetAlpha(x, y);
          if (a == 0) continue;
          ++visible;
          if (a < 255) ++partial;
          const TRGB c = b->GetPixels(x, y);
          worst = std::max({worst, 255 - c.r, int(c.g), int(c.b)});
        }
      EXPECT_LE(worst, 1);
      // The edges were blended at all: there is something to check.
      EXPECT_GT(visible, 100);
      // The rotations of alpha in the fourth bytes pick whole pixels.
      if (!(fourth && std::string(op.name).starts_with("rotate"))) {
        EXPECT_GT(partial, 10);
      }
    }
}

// Alpha of one value hides no colour: the colours come out bit for bit as
// those of the same image without alpha.
TEST_F(RotateAlphaTest, UniformAlphaLeavesColoursAsWithout) {
  for (const Operation& op : BlendingOperations())
    for (int level : {255, 90}) {
      SCOPED_TRACE(testing::Message() << op.name << ", alpha " << level);
      auto plain = RandomBitmap(40, 40, bl24RGB, 11);
      op.run(*plain);
      auto withAlpha = RandomBitmap(40, 40, bl24RGB, 11);
      withAlpha->AlphaChannel()->Fill(static_cast<double>(level));
      op.run(*withAlpha);
      ASSERT_EQ(withAlpha->Width(), plain->Width());
      ASSERT_EQ(withAlpha->Height(), plain->Height());
      withAlpha->RemoveAlphaChannel(false, 0);
      plain->RemoveAlphaChannel(false, 0);
      EXPECT_EQ(MaxDiff(ReadPlane(*withAlpha), ReadPlane(*plain)), 0);
    }
}

// The projections mark a block dark (or light) by any one pixel of it; a
// transparent pixel shows nothing and must not decide the block. A 12 x 12
// picture whose every other pixel is transparent with the opposite colour
// hidden under it projects to the visible colour alone; the same picture
// opaque still projects to the winning colour.
TEST_F(RotateAlphaTest, ProjectionsPassOverTransparentPixels) {
  struct Road {
    const char* name;
    TBLPixelFormat format;
    bool fourth;
  };
  const Road roads[] = {{"bl24RGB with channel", bl24RGB, false},
                        {"bl32RGB fourth bytes", bl32RGB, true},
                        {"bl1g with channel", bl1g, false}};
  for (const Road& road : roads)
    for (TResampleFilter f : {rfProjectBW, rfProjectWB})
      for (bool hiddenIsTransparent : {true, false}) {
        SCOPED_TRACE(testing::Message() << road.name << (f == rfProjectBW ? " BW" : " WB")
                                        << (hiddenIsTransparent ? " transparent" : " opaque"));
        // Black wins in BW: the visible pixels are white, the others black.
        const bool visibleWhite = f == rfProjectBW;
        const int n = 12;
        TBLBitmap src(n, n, road.format == bl1g ? bl1g : bl24RGB, 0, 255);
        TBLBitmap* alpha = src.AlphaChannel();
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            const bool other = (x + y) % 2 == 0;
            const bool white = other ? !visibleWhite : visibleWhite;
            if (road.format == bl1g)
              src.SetPixels_bl1g(x, y, white);
            else
              src.SetPixels(x, y, white ? TRGB{255, 255, 255} : TRGB{0, 0, 0});
            alpha->SetPixels_bl8(x, y, other && hiddenIsTransparent ? 0 : 255);
          }
        if (road.fourth) src.SetAlphaLocation(iaRGBA);
        ASSERT_EQ(src.PixelFormat(), road.format);
        TBLBitmap dst(3, 3, road.format, 0, 255);
        ResampleToBitmap(&src, &dst, f, nullptr, TBLProgressEvent());
        ASSERT_EQ(dst.PixelFormat(), bl1g);
        const bool expectWhite = hiddenIsTransparent ? visibleWhite : !visibleWhite;
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 3; ++x) EXPECT_EQ(dst.GetPixels_bl1g(x, y), expectWhite) << x << "," << y;
      }
}

}  // namespace
