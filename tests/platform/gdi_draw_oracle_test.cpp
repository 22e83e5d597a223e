// Aliased outlines of the device contexts compared with ImageMagick's
// renderings of the same shapes: every outline pixel of one lies within a
// pixel of the other's.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/platform/gdi_draw_support.h"
#include "tests/support/scratch_folder.h"

namespace {

// Odd sizes give both renderings a centre pixel: with centre (20, 15) and radii 20 and 15 an
// ellipse spans columns 0 to 40 and rows 0 to 30.
constexpr int kW = 41, kH = 31;

// Has ImageMagick write one raw grey byte per pixel, row by row, with antialiasing switched off.
// Output that is too short leaves the remaining pixels without ink.
std::vector<bool> Magick(const std::string& Draw) {
  const std::string out = testsupport::RunTool("convert -size " + std::to_string(kW) + "x" + std::to_string(kH) +
                                               " xc:white +antialias -fill none -stroke black -strokewidth 1 -draw '" +
                                               Draw + "' -depth 8 gray:-");
  std::vector<bool> ink(kW * kH, false);
  for (size_t i = 0; i < ink.size() && i < out.size(); ++i) ink[i] = static_cast<uint8_t>(out[i]) < 128;
  return ink;
}

// The null brush keeps the inside unfilled, so only outline pixels are exactly black and count as
// ink.
std::vector<bool> Ours(const std::function<void(gdi::HDC)>& Draw) {
  gditest::TProbeDC p(kW, kH, 0xFFFFFF);
  gdi::SelectAnyObject(p.DC(), gdi::GetStockObject(gdi::NULL_BRUSH));
  Draw(p.DC());
  std::vector<bool> ink(kW * kH, false);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ink[static_cast<size_t>(y * kW + x)] = p.At(x, y) == 0;
  return ink;
}

// Ink pixels of A with no ink of B among their nine neighbours.
int Strays(const std::vector<bool>& A, const std::vector<bool>& B, int& Total) {
  int strays = 0;
  Total = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      if (!A[static_cast<size_t>(y * kW + x)]) continue;
      ++Total;
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; ++dy)
        for (int dx = -1; dx <= 1 && !near; ++dx) {
          const int u = x + dx, v = y + dy;
          // The bounds are tested before the index is formed; neighbours beyond the edge count as
          // having no ink.
          near = u >= 0 && v >= 0 && u < kW && v < kH && B[static_cast<size_t>(v * kW + u)];
        }
      strays += near ? 0 : 1;
    }
  return strays;
}

TEST(GdiDrawOracle, OutlinesMatchImageMagick) {
  // ImageMagick takes inclusive corners and radii, the device context exclusive right and bottom
  // edges and corner diameters: 39,29 with 6,6 becomes 40, 30 with 12, 12.
  const struct {
    const char* Name;
    std::string Magick;
    std::function<void(gdi::HDC)> Draw;
  } cases[] = {
      {"ellipse", "ellipse 20,15 20,15 0,360", [](gdi::HDC dc) { gdi::Ellipse(dc, 0, 0, 41, 31); }},
      {"round rectangle", "roundrectangle 1,1 39,29 6,6", [](gdi::HDC dc) { gdi::RoundRect(dc, 1, 1, 40, 30, 12, 12); }},
      {"polygon", "polygon 2,2 38,10 10,28",
       [](gdi::HDC dc) {
         const gdi::POINT pts[3] = {{2, 2}, {38, 10}, {10, 28}};
         gdi::Polygon(dc, pts, 3);
       }},
      {"quarter arc", "ellipse 20,15 20,15 0,90",
       [](gdi::HDC dc) {
         // ImageMagick's angles 0 to 90 run clockwise on screen, from (40, 15) down to (20, 30).
         // Counter-clockwise, the same end points would give the other three quarters.
         gdi::SetArcDirection(dc, gdi::AD_CLOCKWISE);
         gdi::Arc(dc, 0, 0, 41, 31, 40, 15, 20, 30);
       }},
  };
  for (const auto& c : cases) {
    const std::vector<bool> theirs = Magick(c.Magick), ours = Ours(c.Draw);
    int total = 0;
    const int strays = Strays(ours, theirs, total);
    EXPECT_GT(total, 20) << c.Name;
    // Integer division allows one stray per full 50 ink pixels: 120 pixels allow 2, and fewer than
    // 50 allow none. The minimum above keeps an empty drawing from passing with 0 of 0.
    EXPECT_LE(strays, total / 50) << c.Name;
    const int missing = Strays(theirs, ours, total);
    EXPECT_LE(missing, total / 50) << c.Name;
  }
}

}  // namespace
