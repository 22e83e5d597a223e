// A 32-bit top-down section in a memory context, for pixel probes of the
// drawing calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/graphics/gdi.h"
#include "platform/graphics/gdi_draw.h"

namespace gditest {

// Lets a test draw through a device context and then read the resulting pixels straight from
// memory. The probe owns a bitmap and the context it is selected into; the raw pixel pointer
// belongs to that bitmap, so it is valid only while the probe lives. Clear resets the surface
// between drawings, and the pixel readers feed the bounding box, the counts and the text rows.
// Coordinates must lie inside the bitmap.
class TProbeDC {
public:
  TProbeDC(int32_t W, int32_t H, gdi::COLORREF Fill = 0xFFFFFF) : fW(W), fH(H) {
    gdi::BITMAPINFOHEADER h;
    h.biWidth = W;
    // The negative height stores the top row first, and 32-bit rows need no padding, so pixel (x,
    // y) starts at byte (y * W + x) * 4.
    h.biHeight = -H;
    h.biBitCount = 32;
    void* bits = nullptr;
    fBitmap = gdi::CreateDIBSection(nullptr, h, {}, gdi::DIB_RGB_COLORS, &bits);
    fBits = static_cast<uint8_t*>(bits);
    fDC = gdi::CreateCompatibleDC(nullptr);
    gdi::SelectObject(fDC, fBitmap);
    Clear(Fill);
  }
  ~TProbeDC() {
    // The context goes first, because a bitmap still selected into one cannot be deleted.
    gdi::DeleteDC(fDC);
    gdi::DeleteObject(fBitmap);
  }
  TProbeDC(const TProbeDC&) = delete;
  TProbeDC& operator=(const TProbeDC&) = delete;

  gdi::HDC DC() const { return fDC; }
  int32_t Width() const { return fW; }
  int32_t Height() const { return fH; }
  // Every pixel Color, fourth byte Alpha.
  void Clear(gdi::COLORREF Color, uint8_t Alpha = 0x5A) {
    for (int32_t i = 0; i < fW * fH; ++i) {
      uint8_t* p = fBits + i * 4;
      // A COLORREF keeps red in its low byte while the section stores blue first: 0x123456 becomes
      // 12 34 56 in memory.
      p[0] = static_cast<uint8_t>(Color >> 16);
      p[1] = static_cast<uint8_t>(Color >> 8);
      p[2] = static_cast<uint8_t>(Color);
      p[3] = Alpha;
    }
  }
  gdi::COLORREF At(int32_t X, int32_t Y) const {
    const uint8_t* p = fBits + (static_cast<int64_t>(Y) * fW + X) * 4;
    return gdi::RGB(p[2], p[1], p[0]);
  }
  uint8_t AlphaAt(int32_t X, int32_t Y) const { return fBits[(static_cast<int64_t>(Y) * fW + X) * 4 + 3]; }
  // The bounding box of the pixels that differ from Background; false when none.
  bool Ink(gdi::COLORREF Background, gdi::RECT& Box) const {
    // Starts inside out, so the first hit sets all four edges and right stays -1 when nothing
    // differs. Edges are inclusive: a lone pixel at (3, 4) gives 3, 4, 3, 4.
    Box = gdi::RECT{fW, fH, -1, -1};
    for (int32_t y = 0; y < fH; ++y)
      for (int32_t x = 0; x < fW; ++x)
        if (At(x, y) != Background) {
          Box.left = std::min(Box.left, x);
          Box.top = std::min(Box.top, y);
          Box.right = std::max(Box.right, x);
          Box.bottom = std::max(Box.bottom, y);
        }
    return Box.right >= 0;
  }
  int32_t Count(gdi::COLORREF Color) const {
    int32_t n = 0;
    for (int32_t y = 0; y < fH; ++y)
      for (int32_t x = 0; x < fW; ++x) n += At(x, y) == Color;
    return n;
  }
  // One row as text: '#' for Color, '.' otherwise; for readable failures.
  std::string Row(int32_t Y, gdi::COLORREF Color) const {
    std::string s;
    for (int32_t x = 0; x < fW; ++x) s += At(x, Y) == Color ? '#' : '.';
    return s;
  }
  std::string Column(int32_t X, gdi::COLORREF Color) const {
    std::string s;
    for (int32_t y = 0; y < fH; ++y) s += At(X, y) == Color ? '#' : '.';
    return s;
  }

private:
  int32_t fW, fH;
  gdi::HBITMAP fBitmap = nullptr;
  uint8_t* fBits = nullptr;
  gdi::HDC fDC = nullptr;
};

inline gdi::LOGFONTW Font(const std::u16string& Face, int32_t Height, int32_t Weight = gdi::FW_NORMAL,
                          bool Italic = false) {
  gdi::LOGFONTW f;
  f.lfHeight = Height;
  f.lfWeight = Weight;
  f.lfItalic = Italic ? 1 : 0;
  std::copy(Face.begin(), Face.end(), f.lfFaceName);
  return f;
}

}  // namespace gditest
