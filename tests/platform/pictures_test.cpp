/*
 * Draws on small in-memory bitmaps through their canvases and compares the result byte by byte,
 * then checks how pictures and icons hold, copy and give up what they own. A test sizes a bitmap,
 * fills in known bytes, draws a rectangle, bitmap or icon onto it, and reads single pixels back
 * through their scan lines. Pixels lie in memory as blue, green, red, with a fourth byte at 32
 * bits, and much of the checking is about what drawing does to that fourth byte. The icon tests
 * build their handles from raw colour and mask sections, so each expected pixel can be worked out
 * by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/gdi.h"
#include "platform/graphics/graphics.h"
#include "platform/graphics/pictures.h"
#include "platform/rtl/exceptions.h"
#include "tests/platform/dib_support.h"

namespace {

using dibtest::MakeIcon;
using dibtest::Section;

// Points at the first byte, blue, of a pixel. Every format but pf32bit counts as three bytes a
// pixel, so this serves 24 and 32 bits only, and x is not checked against the width.
uint8_t* Px(vcl::TBitmap& b, int32_t x, int32_t y) {
  const int bpp = b.PixelFormat() == vcl::pf32bit ? 4 : 3;
  return static_cast<uint8_t*>(b.ScanLine(y)) + x * bpp;
}

// Shapes the caller's own bitmap and returns its address; nothing is allocated, so there is
// nothing to free.
vcl::TBitmap* NewBitmap(vcl::TBitmap& b, vcl::TPixelFormat Format, int32_t W, int32_t H) {
  b.SetPixelFormat(Format);
  b.SetSize(W, H);
  return &b;
}

// ---- Canvas drawing

TEST(CanvasTest, FillRectClipsAndLeavesTheFourthByteZero) {
  vcl::TBitmap b;
  NewBitmap(b, vcl::pf32bit, 4, 3);
  for (int32_t y = 0; y < 3; ++y) std::memset(b.ScanLine(y), 0x77, 16);
  b.Canvas()->Brush()->SetColor(0x123456);
  // Clipped to the 4 x 3 bitmap this leaves columns 0 and 1 of rows 1 and 2, which is why pixel
  // (1, 2) is filled while (0, 0) and (2, 1) keep 0x77.
  b.Canvas()->FillRect(vcl::Rect(-5, 1, 2, 99));
  EXPECT_EQ(Px(b, 0, 0)[0], 0x77) << "above the rectangle";
  // A colour value holds red in its low byte and the bitmap stores blue first, so 0x123456 lands
  // as 12 34 56.
  const uint8_t filled[4] = {0x12, 0x34, 0x56, 0};
  EXPECT_EQ(std::memcmp(Px(b, 1, 2), filled, 4), 0);
  EXPECT_EQ(Px(b, 2, 1)[0], 0x77) << "Right is exclusive";
  // The high byte of clNone is not a colour: white.
  b.Canvas()->Brush()->SetColor(vcl::clNone);
  b.Canvas()->FillRect(vcl::Rect(0, 0, 4, 3));
  const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0};
  EXPECT_EQ(std::memcmp(Px(b, 3, 0), white, 4), 0);
  // Extreme rectangles are clipped without overflow.
  b.Canvas()->FillRect(vcl::Rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX));
  // The width here is 2^32 - 1, too large for an int32_t, and the bitmap is source and target at
  // once.
  b.Canvas()->StretchDraw(vcl::Rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), &b);
}

TEST(CanvasTest, StretchDrawTakesNearestPixels) {
  vcl::TBitmap source;
  NewBitmap(source, vcl::pf24bit, 2, 2);
  const uint8_t colors[4][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  // Colour i sits at column i % 2 of row i / 2, the order in which the check below looks it up.
  for (int i = 0; i < 4; ++i) std::memcpy(Px(source, i % 2, i / 2), colors[i], 3);
  struct TCase {
    vcl::TPixelFormat Target;
    vcl::TRect Rect;
  };
  for (const TCase& c : {TCase{vcl::pf32bit, vcl::Rect(0, 0, 4, 4)}, TCase{vcl::pf24bit, vcl::Rect(0, 0, 4, 4)},
                         TCase{vcl::pf32bit, vcl::Rect(-2, -2, 2, 2)}}) {
    vcl::TBitmap dest;
    NewBitmap(dest, c.Target, 4, 4);
    // The fill shows two things afterwards: pixels outside the rectangle keep 0xEE, and pixels
    // inside have their fourth byte set to 0.
    if (c.Target == vcl::pf32bit)
      for (int32_t y = 0; y < 4; ++y) std::memset(dest.ScanLine(y), 0xEE, 16);
    dest.Canvas()->StretchDraw(c.Rect, &source);
    // Each rectangle is 4 wide over a 2-pixel source, so one source pixel covers 2 x 2. For the
    // rectangle starting at -2, target pixel (0, 0) maps to (0 + 2) / 2 = 1 both ways, which is
    // colors[3].
    const int32_t scale = c.Rect.Width() / 2;
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        const int64_t sx = (x - c.Rect.Left) / scale, sy = (y - c.Rect.Top) / scale;
        // Only the rectangle ending at 2 leaves such pixels, those with x or y of 2 or 3.
        if (x >= c.Rect.Right || y >= c.Rect.Bottom) {
          EXPECT_EQ(Px(dest, x, y)[0], c.Target == vcl::pf32bit ? 0xEE : 0) << x << "," << y;
          continue;
        }
        EXPECT_EQ(std::memcmp(Px(dest, x, y), colors[sy * 2 + sx], 3), 0) << x << "," << y;
        // A 24-bit source has nothing for the fourth byte.
        if (c.Target == vcl::pf32bit) {
          EXPECT_EQ(Px(dest, x, y)[3], 0);
        }
      }
  }
}

TEST(CanvasTest, DrawingA32BitBitmapCopiesItsFourthBytes) {
  vcl::TBitmap source;
  NewBitmap(source, vcl::pf32bit, 1, 1);
  const uint8_t pixel[4] = {10, 20, 30, 128};
  std::memcpy(Px(source, 0, 0), pixel, 4);
  vcl::TBitmap dest;
  NewBitmap(dest, vcl::pf32bit, 3, 2);
  dest.Canvas()->Draw(1, 1, &source);
  EXPECT_EQ(std::memcmp(Px(dest, 1, 1), pixel, 4), 0);
  EXPECT_EQ(Px(dest, 0, 1)[3], 0);
  // Nothing to draw on: a palette canvas, an empty graphic, an inverted rectangle.
  vcl::TBitmap palette;
  NewBitmap(palette, vcl::pf8bit, 2, 2);
  palette.Canvas()->StretchDraw(vcl::Rect(0, 0, 2, 2), &source);
  // Read straight from the scan line, since Px would step three bytes a pixel on this 8-bit
  // bitmap.
  EXPECT_EQ(static_cast<uint8_t*>(palette.ScanLine(0))[0], 0);
  vcl::TBitmap empty;
  dest.Canvas()->StretchDraw(vcl::Rect(0, 0, 3, 2), &empty);
  dest.Canvas()->StretchDraw(vcl::Rect(3, 2, 0, 0), &source);
  // Neither the empty graphic nor the inverted rectangle may have touched the pixel, which is
  // still 0 from the bitmap's creation.
  EXPECT_EQ(Px(dest, 0, 0)[0], 0);
}

// ---- Pictures and image controls

TEST(PictureTest, HoldsOneGraphicAndCopiesOnAssign) {
  vcl::TPicture picture;
  EXPECT_EQ(picture.Graphic(), nullptr);
  EXPECT_EQ(picture.Width(), 0);
  // Asking for the bitmap creates one when the picture holds nothing; the picture keeps it, so the
  // pointer must not be freed here.
  vcl::TBitmap* bitmap = picture.Bitmap();
  NewBitmap(*bitmap, vcl::pf24bit, 5, 4);
  Px(*bitmap, 4, 3)[2] = 99;
  EXPECT_EQ(picture.Bitmap(), bitmap) << "the same bitmap while it is one";
  EXPECT_EQ(picture.Width(), 5);

  vcl::TPicture copy;
  copy.Assign(&picture);
  ASSERT_NE(copy.Bitmap(), bitmap);
  EXPECT_EQ(copy.Height(), 4);
  EXPECT_EQ(Px(*copy.Bitmap(), 4, 3)[2], 99);

  // Asking for an icon replaces the bitmap.
  EXPECT_TRUE(copy.Icon()->Empty());
  EXPECT_EQ(dynamic_cast<vcl::TBitmap*>(copy.Graphic()), nullptr);
  copy.Assign(bitmap);
  EXPECT_EQ(copy.Width(), 5);
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Graphic(), nullptr);
  // Neither a picture nor a graphic, so Assign has no way to convert it and throws.
  struct TOther : vcl::TPersistent {};
  TOther other;
  EXPECT_THROW(copy.Assign(&other), vcl::EConvertError);
}

TEST(PictureTest, ImageControlHasItsPictureAndBounds) {
  vcl::TImage image;
  EXPECT_EQ(image.Width(), 105);
  // A negative height is taken as 0 and not kept.
  image.SetBounds(1, 2, 30, -4);
  EXPECT_EQ(image.Width(), 30);
  EXPECT_EQ(image.Height(), 0);
  EXPECT_EQ(image.Picture()->Graphic(), nullptr);
}

// ---- Icons

// A 32-bit canvas of 2 x 1 pixels, both (100, 100, 100) with fourth byte 50.
void GrayCanvas(vcl::TBitmap& b) {
  NewBitmap(b, vcl::pf32bit, 2, 1);
  std::memset(b.ScanLine(0), 100, 8);
  Px(b, 0, 0)[3] = Px(b, 1, 0)[3] = 50;
}

TEST(IconTest, DrawsThroughItsMaskOrByItsAlpha) {
  struct TCase {
    const char* Name;
    gdi::HICON Icon;
    // Indexed by pixel, then byte. Drawing through a mask leaves the fourth byte 0, while alpha
    // blends it too: at alpha 128, blue is 200 * 128 / 255 + 100 * 127 / 255 = 150 and the fourth
    // byte 128 + 50 * 127 / 255 = 153.
    uint8_t Expected[2][4];
  };
  // Left pixel: AND bit set (0x80), right pixel opaque.
  const TCase cases[] = {
      {"24 bits and a mask",
       MakeIcon(Section(2, 1, 24, {{0, 0, 0, 10, 20, 30}}), Section(2, 1, 1, {{0x80}})),
       {{100, 100, 100, 0}, {10, 20, 30, 0}}},
      // A set AND bit with colours inverts what lies below.
      {"24 bits, inverting", MakeIcon(Section(2, 1, 24, {{255, 255, 255, 1, 2, 3}}), Section(2, 1, 1, {{0x80}})),
       {{155, 155, 155, 0}, {1, 2, 3, 0}}},
      // Alpha 0 and 255 on the left and right; the mask plays no part.
      {"32 bits with alpha",
       MakeIcon(Section(2, 1, 32, {{9, 9, 9, 0, 200, 100, 50, 255}}), Section(2, 1, 1, {{0xC0}})),
       {{100, 100, 100, 50}, {200, 100, 50, 255}}},
      {"32 bits, half covered", MakeIcon(Section(2, 1, 32, {{0, 0, 0, 0, 200, 0, 0, 128}}), Section(2, 1, 1, {{0}})),
       {{100, 100, 100, 50}, {150, 50, 50, 153}}},
      // Monochrome: AND row then XOR row.
      {"monochrome", MakeIcon(nullptr, Section(2, 2, 1, {{0x80}, {0x40}})), {{100, 100, 100, 0}, {255, 255, 255, 0}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NE(c.Icon, nullptr);
    vcl::TIcon icon;
    icon.SetHandle(c.Icon);
    EXPECT_EQ(icon.Width(), 2);
    // The monochrome section has two rows, but they are the AND and XOR halves of one icon row, so
    // the height is 1 there too.
    EXPECT_EQ(icon.Height(), 1);
    vcl::TBitmap canvas;
    GrayCanvas(canvas);
    canvas.Canvas()->Draw(0, 0, &icon);
    for (int x = 0; x < 2; ++x)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(Px(canvas, x, 0)[k], c.Expected[x][k]) << x << " byte " << k;
  }
}

TEST(IconTest, HandlesAreOwnedCopiedAndReleased) {
  vcl::TIcon a;
  EXPECT_TRUE(a.Empty());
  a.SetWidth(16);
  EXPECT_EQ(a.Width(), 16) << "the size asked for while there is no icon";
  gdi::HICON first = MakeIcon(Section(2, 1, 24, {{1, 2, 3, 4, 5, 6}}), Section(2, 1, 1, {{0}}));
  a.SetHandle(first);
  // The icon's own size now replaces the 16 asked for earlier.
  EXPECT_EQ(a.Width(), 2);

  vcl::TIcon b;
  b.Assign(&a);
  ASSERT_NE(b.Handle(), nullptr);
  // Assign duplicates the icon, so each object has a handle of its own to destroy.
  EXPECT_NE(b.Handle(), a.Handle());
  EXPECT_EQ(b.Width(), 2);

  // A new handle destroys the one it replaces.
  a.SetHandle(MakeIcon(Section(3, 3, 24, {{0}, {0}, {0}}), Section(3, 3, 1, {{0}, {0}, {0}})));
  gdi::ICONINFO info;
  EXPECT_FALSE(gdi::GetIconInfo(first, info));
  EXPECT_EQ(a.Height(), 3);

  gdi::HICON released = a.ReleaseHandle();
  EXPECT_TRUE(a.Empty());
  // Success shows that releasing emptied the object without destroying the icon; from then on the
  // caller has to do that.
  EXPECT_TRUE(gdi::DestroyIcon(released));
  b.Assign(nullptr);
  EXPECT_TRUE(b.Empty());
}

}  // namespace
