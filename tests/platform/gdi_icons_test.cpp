// Reading section pixels back in other formats, and icon handles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/graphics/gdi.h"
#include "tests/platform/dib_support.h"

namespace {

using dibtest::Header;

struct TSection {
  gdi::HBITMAP Handle = nullptr;
  uint8_t* Bits = nullptr;
  int64_t RowLength = 0;
};

TSection MakeSection(int32_t Width, int32_t Height, uint16_t Bits, const std::vector<gdi::RGBQUAD>& Colors = {}) {
  TSection s;
  void* bits = nullptr;
  s.Handle = gdi::CreateDIBSection(nullptr, Header(Width, Height, Bits), Colors, gdi::DIB_RGB_COLORS, &bits);
  s.Bits = static_cast<uint8_t*>(bits);
  gdi::DIBSECTIONINFO info;
  EXPECT_TRUE(gdi::GetDIBSectionInfo(s.Handle, info));
  s.RowLength = info.RowLength;
  return s;
}

// A 3 x 2 bottom-up 24-bit section: the bottom row holds black, red and
// white; the top row pure green, pure blue and a gray near the middle.
TSection ColourSample() {
  TSection s = MakeSection(3, 2, 24);
  const uint8_t bottom[9] = {0, 0, 0, 0, 0, 255, 255, 255, 255};
  const uint8_t top[9] = {0, 255, 0, 255, 0, 0, 130, 130, 130};
  std::memcpy(s.Bits, bottom, 9);
  std::memcpy(s.Bits + s.RowLength, top, 9);
  return s;
}

TEST(GdiDIBitsTest, ConvertsToEveryBitCount) {
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  TSection src = ColourSample();
  struct TCase {
    uint16_t Bits;
    std::vector<uint8_t> Bottom, Top;  // the bytes of each row that carry pixels
  };
  // 1 bit: nearest of black and white; 4 bits: the VGA colours (red 9,
  // white 15, green 10, blue 12, gray 130 nearest to 128 = index 8); 8 bits:
  // the static colours at 0..9 and 246..255; 16 bits: 5-5-5 words.
  const TCase cases[] = {
      {1, {0x20}, {0x20}},
      {4, {0x09, 0xF0}, {0xAC, 0x80}},
      {8, {0, 249, 255}, {250, 252, 248}},
      {16, {0x00, 0x00, 0x00, 0x7C, 0xFF, 0x7F}, {0xE0, 0x03, 0x1F, 0x00, 0x10, 0x42}},
      {24, {0, 0, 0, 0, 0, 255, 255, 255, 255}, {0, 255, 0, 255, 0, 0, 130, 130, 130}},
      {32, {0, 0, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0}, {0, 255, 0, 0, 255, 0, 0, 0, 130, 130, 130, 0}},
  };
  for (const TCase& c : cases) {
    gdi::BITMAPINFOHEADER h = Header(3, 2, c.Bits);
    const int64_t rowLength = ((3 * c.Bits + 31) / 32) * 4;
    std::vector<uint8_t> out(static_cast<size_t>(rowLength * 2), 0xEE);
    std::vector<gdi::RGBQUAD> colors(256);
    ASSERT_EQ(gdi::GetDIBits(dc, src.Handle, 0, 2, out.data(), h, colors.data(), gdi::DIB_RGB_COLORS), 2) << c.Bits;
    EXPECT_EQ(h.biSizeImage, rowLength * 2) << c.Bits;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.Bottom.size())), c.Bottom)
        << c.Bits;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + rowLength, out.begin() + rowLength + static_cast<long>(c.Top.size())),
              c.Top)
        << c.Bits;
    if (c.Bits == 1) {
      EXPECT_EQ(colors[0], (gdi::RGBQUAD{0, 0, 0, 0}));
      EXPECT_EQ(colors[1], (gdi::RGBQUAD{255, 255, 255, 0}));
    }
    if (c.Bits == 4) {
      EXPECT_EQ(colors[9], (gdi::RGBQUAD{0, 0, 255, 0}));
    }
  }
  gdi::DeleteDC(dc);
  gdi::DeleteObject(src.Handle);
}

TEST(GdiDIBitsTest, SameBitCountKeepsIndicesTableAndFourthByte) {
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  TSection pal = MakeSection(2, 1, 8, {{1, 2, 3, 0}, {4, 5, 6, 0}});
  pal.Bits[0] = 1;
  pal.Bits[1] = 0;
  gdi::BITMAPINFOHEADER h = Header(2, 1, 8);
  uint8_t out[4] = {};
  std::vector<gdi::RGBQUAD> colors(256, gdi::RGBQUAD{9, 9, 9, 9});
  ASSERT_EQ(gdi::GetDIBits(dc, pal.Handle, 0, 1, out, h, colors.data(), gdi::DIB_RGB_COLORS), 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(colors[1], (gdi::RGBQUAD{4, 5, 6, 0}));
  EXPECT_EQ(colors[2], (gdi::RGBQUAD{}));  // past the section's two entries

  TSection rgba = MakeSection(1, 1, 32);
  const uint8_t pixel[4] = {10, 20, 30, 40};
  std::memcpy(rgba.Bits, pixel, 4);
  h = Header(1, 1, 32);
  ASSERT_EQ(gdi::GetDIBits(dc, rgba.Handle, 0, 1, out, h, nullptr, gdi::DIB_RGB_COLORS), 1);
  EXPECT_EQ(std::memcmp(out, pixel, 4), 0);
  gdi::DeleteDC(dc);
  gdi::DeleteObject(pal.Handle);
  gdi::DeleteObject(rgba.Handle);
}

TEST(GdiDIBitsTest, StartLinesRowOrderAndDescribing) {
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  TSection s = MakeSection(1, 3, 8, {});
  for (int i = 0; i < 3; ++i) s.Bits[i * s.RowLength] = static_cast<uint8_t>(10 + i);  // bottom row first

  gdi::BITMAPINFOHEADER h = Header(1, 3, 8);
  uint8_t out[12] = {};
  // Rows 1 and 2 from the bottom; more lines than remain are cut.
  ASSERT_EQ(gdi::GetDIBits(dc, s.Handle, 1, 5, out, h, nullptr, gdi::DIB_RGB_COLORS), 2);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[4], 12);
  // A negative height asks for the highest row first.
  h = Header(1, -3, 8);
  ASSERT_EQ(gdi::GetDIBits(dc, s.Handle, 0, 3, out, h, nullptr, gdi::DIB_RGB_COLORS), 3);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(out[8], 10);

  // Bits nullptr and bit count 0: the bitmap described.
  gdi::BITMAPINFOHEADER d;
  ASSERT_EQ(gdi::GetDIBits(dc, s.Handle, 0, 3, nullptr, d, nullptr, gdi::DIB_RGB_COLORS), 3);
  EXPECT_EQ(d.biWidth, 1);
  EXPECT_EQ(d.biHeight, 3);
  EXPECT_EQ(d.biBitCount, 8);
  EXPECT_EQ(d.biSizeImage, 12u);
  gdi::DeleteDC(dc);
  gdi::DeleteObject(s.Handle);
}

TEST(GdiDIBitsTest, RefusesWhatTheSystemRefuses) {
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  gdi::HDC other = gdi::CreateCompatibleDC(nullptr);
  TSection s = MakeSection(2, 2, 24);
  uint8_t out[64] = {};
  auto call = [&](gdi::HDC DC, gdi::HBITMAP Bitmap, uint32_t Start, gdi::BITMAPINFOHEADER H, uint32_t Usage) {
    return gdi::GetDIBits(DC, Bitmap, Start, 2, out, H, nullptr, Usage);
  };
  EXPECT_EQ(call(dc, s.Handle, 0, Header(2, 2, 24), gdi::DIB_PAL_COLORS), 0);
  EXPECT_EQ(call(dc, s.Handle, 0, Header(2, 2, 15), gdi::DIB_RGB_COLORS), 0);
  EXPECT_EQ(call(dc, s.Handle, 0, Header(3, 2, 24), gdi::DIB_RGB_COLORS), 0);  // another width
  EXPECT_EQ(call(dc, s.Handle, 0, Header(2, 4, 24), gdi::DIB_RGB_COLORS), 0);  // another height
  EXPECT_EQ(call(dc, s.Handle, 2, Header(2, 2, 24), gdi::DIB_RGB_COLORS), 0);  // past the last row
  EXPECT_EQ(call(nullptr, s.Handle, 0, Header(2, 2, 24), gdi::DIB_RGB_COLORS), 0);
  gdi::BITMAPINFOHEADER fields = Header(2, 2, 32);
  fields.biCompression = gdi::BI_BITFIELDS;
  EXPECT_EQ(call(dc, s.Handle, 0, fields, gdi::DIB_RGB_COLORS), 0);

  // Selected into another context: refused; into the one asked through: read.
  ASSERT_NE(gdi::SelectObject(other, s.Handle), nullptr);
  EXPECT_EQ(call(dc, s.Handle, 0, Header(2, 2, 24), gdi::DIB_RGB_COLORS), 0);
  EXPECT_EQ(call(other, s.Handle, 0, Header(2, 2, 24), gdi::DIB_RGB_COLORS), 2);
  gdi::DeleteDC(other);

  ASSERT_TRUE(gdi::DeleteObject(s.Handle));
  EXPECT_EQ(call(dc, s.Handle, 0, Header(2, 2, 24), gdi::DIB_RGB_COLORS), 0);  // stale
  gdi::DeleteDC(dc);
}

// ---- Icons

TEST(GdiIconTest, ColourIconKeepsCopiesOfBothSections) {
  TSection color = ColourSample();
  TSection mask = MakeSection(3, 2, 1, {{0, 0, 0, 0}, {255, 255, 255, 0}});
  mask.Bits[0] = 0x80;  // bottom-left transparent
  gdi::ICONINFO info;
  info.hbmColor = color.Handle;
  info.hbmMask = mask.Handle;
  info.xHotspot = 7;
  gdi::HICON icon = gdi::CreateIconIndirect(info);
  ASSERT_NE(icon, nullptr);
  // The icon owns copies: changing or freeing the originals leaves it alone.
  color.Bits[0] = 99;
  EXPECT_TRUE(gdi::DeleteObject(mask.Handle));

  gdi::ICONINFO got;
  ASSERT_TRUE(gdi::GetIconInfo(icon, got));
  EXPECT_TRUE(got.fIcon);
  // An icon's hot spot is its centre.
  EXPECT_EQ(got.xHotspot, 1u);
  EXPECT_EQ(got.yHotspot, 1u);
  ASSERT_NE(got.hbmColor, nullptr);
  ASSERT_NE(got.hbmMask, nullptr);
  EXPECT_NE(got.hbmColor, color.Handle);
  gdi::DIBSECTIONINFO ci, mi;
  ASSERT_TRUE(gdi::GetDIBSectionInfo(got.hbmColor, ci));
  ASSERT_TRUE(gdi::GetDIBSectionInfo(got.hbmMask, mi));
  EXPECT_EQ(ci.BitCount, 24);
  EXPECT_EQ(static_cast<uint8_t*>(ci.Bits)[0], 0);
  EXPECT_EQ(static_cast<uint8_t*>(ci.Bits)[5], 255);
  EXPECT_EQ(mi.BitCount, 1);
  EXPECT_EQ(mi.Height, 2);
  EXPECT_EQ(static_cast<uint8_t*>(mi.Bits)[0], 0x80);

  // A second call gives fresh copies; the caller frees them.
  gdi::ICONINFO again;
  ASSERT_TRUE(gdi::GetIconInfo(icon, again));
  EXPECT_NE(again.hbmMask, got.hbmMask);
  for (gdi::HBITMAP b : {got.hbmColor, got.hbmMask, again.hbmColor, again.hbmMask}) EXPECT_TRUE(gdi::DeleteObject(b));

  // Icons are freed by DestroyIcon only, once.
  EXPECT_FALSE(gdi::DeleteObject(reinterpret_cast<gdi::HGDIOBJ>(icon)));
  EXPECT_TRUE(gdi::DestroyIcon(icon));
  EXPECT_FALSE(gdi::DestroyIcon(icon));
  EXPECT_FALSE(gdi::GetIconInfo(icon, got));
  gdi::DeleteObject(color.Handle);
}

TEST(GdiIconTest, MonochromeCursorAndMaskRules) {
  // Monochrome: AND rows over XOR rows in one double-height mask.
  TSection both = MakeSection(4, 4, 1, {{0, 0, 0, 0}, {255, 255, 255, 0}});
  gdi::ICONINFO info;
  info.fIcon = false;
  info.xHotspot = 3;
  info.yHotspot = 0;
  info.hbmMask = both.Handle;
  gdi::HICON cursor = gdi::CreateIconIndirect(info);
  ASSERT_NE(cursor, nullptr);
  gdi::ICONINFO got;
  ASSERT_TRUE(gdi::GetIconInfo(cursor, got));
  EXPECT_FALSE(got.fIcon);
  EXPECT_EQ(got.xHotspot, 3u);  // a cursor keeps its hot spot
  EXPECT_EQ(got.hbmColor, nullptr);
  gdi::DIBSECTIONINFO mi;
  ASSERT_TRUE(gdi::GetDIBSectionInfo(got.hbmMask, mi));
  EXPECT_EQ(mi.Height, 4);
  gdi::DeleteObject(got.hbmMask);
  gdi::DestroyIcon(cursor);

  // An odd monochrome mask, a missing mask and sizes that disagree are refused.
  TSection odd = MakeSection(4, 3, 1);
  info.hbmMask = odd.Handle;
  EXPECT_EQ(gdi::CreateIconIndirect(info), nullptr);
  TSection color = MakeSection(4, 4, 24);
  info.hbmColor = color.Handle;
  info.hbmMask = nullptr;
  EXPECT_EQ(gdi::CreateIconIndirect(info), nullptr);
  info.hbmMask = odd.Handle;
  EXPECT_EQ(gdi::CreateIconIndirect(info), nullptr);

  // A mask of another depth becomes black and white by nearest colour.
  TSection gray = MakeSection(4, 4, 8, {{0, 0, 0, 0}, {200, 200, 200, 0}, {40, 40, 40, 0}});
  gray.Bits[0] = 1;
  gray.Bits[1] = 2;
  info.hbmMask = gray.Handle;
  gdi::HICON icon = gdi::CreateIconIndirect(info);
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(gdi::GetIconInfo(icon, got));
  ASSERT_TRUE(gdi::GetDIBSectionInfo(got.hbmMask, mi));
  EXPECT_EQ(mi.BitCount, 1);
  EXPECT_EQ(static_cast<uint8_t*>(mi.Bits)[0], 0x80);
  gdi::DeleteObject(got.hbmMask);
  gdi::DeleteObject(got.hbmColor);
  gdi::DestroyIcon(icon);
  for (gdi::HBITMAP b : {both.Handle, odd.Handle, color.Handle, gray.Handle}) gdi::DeleteObject(b);
}

}  // namespace
