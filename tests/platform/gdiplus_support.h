// A started drawing interface over a small 32-bit section, with pixel
// probes, for the tests of the anti-aliased drawing functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gdiplus/gdiplus.h"
#include "platform/graphics/gdi.h"

namespace gptest {

using namespace gdiplus;

// One pixel of the section, channels as stored (B, G, R, fourth byte).
struct Px {
  uint8_t b = 0, g = 0, r = 0, a = 0;
  uint32_t Argb() const { return uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b; }
  bool operator==(const Px&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(r" << int(p.r) << " g" << int(p.g) << " b" << int(p.b) << " a" << int(p.a) << ")";
}

class Canvas {
public:
  // A top-down W x H section filled with Fill (BGRA order of Px).
  Canvas(int32_t W, int32_t H, Px Fill = {}) : width(W), height(H) {
    gdi::BITMAPINFOHEADER h;
    h.biWidth = W;
    h.biHeight = -H;
    h.biBitCount = 32;
    void* bits = nullptr;
    section = gdi::CreateDIBSection(nullptr, h, {}, gdi::DIB_RGB_COLORS, &bits);
    pixels = static_cast<uint8_t*>(bits);
    dc = gdi::CreateCompatibleDC(nullptr);
    gdi::SelectObject(dc, section);
    Clear(Fill);
  }
  ~Canvas() {
    if (graphics != nullptr) GdipDeleteGraphics(graphics);
    gdi::DeleteDC(dc);
    gdi::DeleteObject(section);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // The graphics over the section: RGB mode, or alpha mode.
  GpGraphics* Graphics(bool Alpha = false, GpSmoothingMode Smoothing = SmoothingModeNone) {
    if (graphics != nullptr) GdipDeleteGraphics(graphics);
    graphics = nullptr;
    const GpStatus s = Alpha ? GdipCreateFromHDC2(dc, section, &graphics) : GdipCreateFromHDC(dc, &graphics);
    EXPECT_EQ(s, Ok);
    if (graphics != nullptr) {
      EXPECT_EQ(GdipSetSmoothingMode(graphics, Smoothing), Ok);
    }
    return graphics;
  }

  void Clear(Px Fill) {
    for (int32_t i = 0; i < width * height; ++i) std::memcpy(pixels + 4 * i, &Fill, 4);
  }
  Px At(int32_t x, int32_t y) const {
    Px p;
    std::memcpy(&p, pixels + 4 * (y * width + x), 4);
    return p;
  }
  // Rows as text: '#' where the pixel differs from Background.
  std::string Picture(Px Background) const {
    std::string s;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) s += At(x, y) == Background ? '.' : '#';
      s += '\n';
    }
    return s;
  }
  // The columns of row y (or rows of column x) that differ from Background.
  std::vector<int32_t> RowHits(int32_t y, Px Background) const {
    std::vector<int32_t> v;
    for (int32_t x = 0; x < width; ++x)
      if (!(At(x, y) == Background)) v.push_back(x);
    return v;
  }
  std::vector<int32_t> ColumnHits(int32_t x, Px Background) const {
    std::vector<int32_t> v;
    for (int32_t y = 0; y < height; ++y)
      if (!(At(x, y) == Background)) v.push_back(y);
    return v;
  }

  int32_t width, height;
  gdi::HBITMAP section = nullptr;
  gdi::HDC dc = nullptr;
  uint8_t* pixels = nullptr;
  GpGraphics* graphics = nullptr;
};

// Starts the interface for the test's lifetime.
class Started : public ::testing::Test {
protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  }
  void TearDown() override { GdiplusShutdown(token); }
  uintptr_t token = 0;
};

struct Brush {
  explicit Brush(ARGB c) { EXPECT_EQ(GdipCreateSolidFill(c, &b), Ok); }
  ~Brush() {
    if (b != nullptr) GdipDeleteBrush(b);
  }
  GpBrush* b = nullptr;
};

struct Pen {
  explicit Pen(ARGB c, float w = 1) { EXPECT_EQ(GdipCreatePen1(c, w, UnitPixel, &p), Ok); }
  ~Pen() {
    if (p != nullptr) GdipDeletePen(p);
  }
  GpPen* p = nullptr;
};

inline constexpr Px kWhite{255, 255, 255, 255};
inline constexpr Px kBlack{0, 0, 0, 255};
inline constexpr Px kRed{0, 0, 255, 255};
inline constexpr Px kBlue{255, 0, 0, 255};

}  // namespace gptest
