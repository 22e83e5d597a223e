// Shared by the canvas tests: a 32-bit run-time bitmap to draw on with
// pixel probes, settings for one test, and a comparison with the same
// picture written as SVG and rendered by rsvg-convert.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/canvas.h"
#include "foundation/settings.h"
#include "platform/graphics/graphics.h"
#include "tests/support/scratch_folder.h"

namespace canvastest {

// A W x H 32-bit bitmap, every pixel Fill (0xAARRGGBB).
class TSurface {
public:
  TSurface(int32_t W, int32_t H, uint32_t Fill = 0xFFFFFFFF) {
    fBitmap.SetPixelFormat(vcl::pf32bit);
    fBitmap.SetSize(W, H);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) Set(x, y, Fill);
  }
  vcl::TBitmap& Bitmap() { return fBitmap; }
  vcl::TCanvas* Canvas() { return fBitmap.Canvas(); }
  int32_t Width() const { return fBitmap.Width(); }
  int32_t Height() const { return fBitmap.Height(); }
  uint32_t Px(int32_t x, int32_t y) const {
    const auto* p = static_cast<const uint8_t*>(fBitmap.ScanLine(y)) + 4 * x;
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  uint32_t Rgb(int32_t x, int32_t y) const { return Px(x, y) & 0xFFFFFF; }
  uint8_t Alpha(int32_t x, int32_t y) const { return static_cast<uint8_t>(Px(x, y) >> 24); }
  void Set(int32_t x, int32_t y, uint32_t v) {
    auto* p = static_cast<uint8_t*>(fBitmap.ScanLine(y)) + 4 * x;
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = v >> 24;
  }
  // Pixels of row y (or column x) whose colour is not white.
  int32_t InkInRow(int32_t y) const {
    int32_t n = 0;
    for (int32_t x = 0; x < Width(); ++x) n += Rgb(x, y) != 0xFFFFFF;
    return n;
  }
  std::string Row(int32_t y) const {
    std::string s;
    for (int32_t x = 0; x < Width(); ++x) s += Rgb(x, y) == 0xFFFFFF ? '.' : '#';
    return s;
  }
  std::string Column(int32_t x) const {
    std::string s;
    for (int32_t y = 0; y < Height(); ++y) s += Rgb(x, y) == 0xFFFFFF ? '.' : '#';
    return s;
  }

private:
  vcl::TBitmap fBitmap;
};

class CanvasTest : public ::testing::Test {
protected:
  void SetUp() override { bl::CreateGlobalSettings(); }
  void TearDown() override { bl::FreeGlobalSettings(); }
};

// An anti-aliased canvas over the surface, as the bitmap's canvas makes it.
inline std::unique_ptr<bl::TBLCanvas> GdiPlusCanvas(TSurface& s, bool AntiAlias = false) {
  return std::make_unique<bl::TBLCanvas>(s.Canvas(), AntiAlias, true, nullptr);
}

// Renders Svg (a W x H picture on white) with rsvg-convert into RGB
// bytes. Fails the test when the tool cannot run.
inline std::vector<uint8_t> RenderSvg(int32_t W, int32_t H, const std::string& SvgBody) {
  testsupport::ScratchFolder dir("tolvane-canvas");
  {
    std::ofstream out(dir / "in.svg");
    out << "<svg xmlns='http://www.w3.org/2000/svg' width='" << W << "' height='" << H << "' viewBox='0 0 " << W
        << " " << H << "'><rect width='100%' height='100%' fill='white'/>" << SvgBody << "</svg>";
  }
  std::string log;
  const bool ok = dir.Run("rsvg-convert -w " + std::to_string(W) + " -h " + std::to_string(H) +
                              " -o out.png in.svg && convert out.png -depth 8 RGB:out.rgb",
                          &log);
  EXPECT_TRUE(ok) << log;
  std::vector<uint8_t> rgb = ok ? dir.Read("out.rgb") : std::vector<uint8_t>();
  EXPECT_EQ(rgb.size(), size_t(W) * H * 3);
  if (rgb.size() != size_t(W) * H * 3) rgb.assign(size_t(W) * H * 3, 0);
  return rgb;
}

// The share of pixels whose largest channel difference between Surface
// and the rendered Svg exceeds Tolerance.
inline double SvgMismatch(const TSurface& Surface, const std::string& SvgBody, int32_t Tolerance) {
  const int32_t w = Surface.Width(), h = Surface.Height();
  const std::vector<uint8_t> rgb = RenderSvg(w, h, SvgBody);
  int64_t bad = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t p = Surface.Rgb(x, y);
      const uint8_t* q = &rgb[(size_t(y) * w + x) * 3];
      const int dr = std::abs(int((p >> 16) & 0xFF) - q[0]);
      const int dg = std::abs(int((p >> 8) & 0xFF) - q[1]);
      const int db = std::abs(int(p & 0xFF) - q[2]);
      if (std::max({dr, dg, db}) > Tolerance) ++bad;
    }
  return double(bad) / (double(w) * h);
}

}  // namespace canvastest
