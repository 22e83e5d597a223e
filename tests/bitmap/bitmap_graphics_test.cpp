// Assignment between bitmaps and the run-time graphics: bitmaps, icons,
// pictures and image controls.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "bitmap_fixture.h"
#include "params/image_params.h"
#include "platform/graphics/gdi.h"
#include "platform/graphics/graphics.h"
#include "platform/graphics/pictures.h"
#include "tests/platform/dib_support.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;

const uint8_t* Row(TBLBitmap& b, int32_t y) { return static_cast<const uint8_t*>(b.GetScanline(y)); }

// A 32-bit run-time bitmap whose pixel i is (i, 2i, 3i) with fourth byte Alpha[i].
void Fill32(vcl::TBitmap& b, int32_t W, int32_t H, const std::vector<uint8_t>& Alpha) {
  b.SetPixelFormat(vcl::pf32bit);
  b.SetSize(W, H);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const int i = y * W + x;
      auto* p = static_cast<uint8_t*>(b.ScanLine(y)) + 4 * x;
      p[0] = static_cast<uint8_t>(i);
      p[1] = static_cast<uint8_t>(2 * i);
      p[2] = static_cast<uint8_t>(3 * i);
      p[3] = Alpha[static_cast<size_t>(i)];
    }
}

// A view that only answers what assignments ask of it.
class NativeView : public bitmaptest::StubViewLink {
public:
  explicit NativeView(bool Native) : fNative(Native) {}
  bool IONativePixelFormat() const override { return fNative; }

private:
  bool fNative;
};

TEST_F(BitmapTest, IsBlankComparesEveryByteWithTheFirst) {
  TBLBitmap empty;
  EXPECT_TRUE(empty.IsBlank());
  TBLBitmap gray(5, 3, bl8g, 7, 255);
  EXPECT_TRUE(gray.IsBlank());
  const_cast<uint8_t*>(Row(gray, 2))[4] = 8;
  EXPECT_FALSE(gray.IsBlank());
  // The unused bits of a 1-bit row's last byte count too.
  TBLBitmap bits(3, 2, bl1g, blNoFill, 255);
  const_cast<uint8_t*>(Row(bits, 0))[0] = 0xFF;
  const_cast<uint8_t*>(Row(bits, 1))[0] = 0xFF;
  EXPECT_TRUE(bits.IsBlank());
  const_cast<uint8_t*>(Row(bits, 1))[0] = 0xE0;
  EXPECT_FALSE(bits.IsBlank());
}

TEST_F(BitmapTest, DrawnGraphicsKeepTheirFourthBytesAsAlphaUnlessBlank) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Alpha;
    bool Native;
    TBLPixelFormat Format;
    bool HasAlpha;
  };
  const std::vector<TCase> cases = {
      {"opaque drawing", {0, 0, 0, 0, 0, 0}, false, bl24RGB, false},
      {"one alpha everywhere", {90, 90, 90, 90, 90, 90}, false, bl24RGB, false},
      {"alpha that varies", {0, 255, 128, 1, 2, 3}, false, bl24RGB, true},
      {"native keeps 32 bits", {0, 255, 128, 1, 2, 3}, true, bl32RGB, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    vcl::TBitmap graphic;
    Fill32(graphic, 3, 2, c.Alpha);
    TBLBitmap b;
    CopyTGraphicToBitmap(&graphic, &b, 0, c.Native, 0);
    ASSERT_EQ(b.Width(), 3);
    ASSERT_EQ(b.Height(), 2);
    EXPECT_EQ(b.PixelFormat(), c.Format);
    EXPECT_EQ(b.AlphaChannelOpt() != nullptr, c.HasAlpha);
    const int bpp = c.Format == bl32RGB ? 4 : 3;
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 3; ++x) {
        const int i = y * 3 + x;
        const uint8_t* p = Row(b, y) + bpp * x;
        EXPECT_EQ(p[0], i);
        EXPECT_EQ(p[2], 3 * i);
        if (c.HasAlpha) {
          EXPECT_EQ(Row(*b.AlphaChannelOpt(), y)[x], c.Alpha[static_cast<size_t>(i)]);
        }
        if (c.Native) {
          EXPECT_EQ(p[3], c.Alpha[static_cast<size_t>(i)]);
        }
      }
  }
}

TEST_F(BitmapTest, DrawnGraphicsStretchToTheAskedSize) {
  vcl::TBitmap graphic;
  Fill32(graphic, 2, 1, {0, 0});
  TBLBitmap b;
  CopyTGraphicToBitmap(&graphic, &b, 4, false, -1);
  ASSERT_EQ(b.Width(), 4);
  ASSERT_EQ(b.Height(), 1);
  const uint8_t expected[4] = {0, 0, 1, 1};
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Row(b, 0)[3 * x], expected[x]);
  // Nothing to draw empties the bitmap.
  vcl::TBitmap empty;
  CopyTGraphicToBitmap(&empty, &b, 0, false, 0);
  EXPECT_TRUE(b.IsEmpty());
  b.Allocate(2, 2, bl24RGB, 0, 255);
  CopyTGraphicToBitmap(nullptr, &b, 5, false, 5);
  EXPECT_TRUE(b.IsEmpty());
}

TEST_F(BitmapTest, AssignFromPicturesAndImageControls) {
  vcl::TImage image;
  image.SetBounds(0, 0, 300, 300);
  Fill32(*image.Picture()->Bitmap(), 3, 2, {0, 255, 128, 1, 2, 3});
  // The picture's own size, not the control's.
  TBLBitmap fromImage;
  fromImage.Assign(&image);
  EXPECT_EQ(fromImage.Width(), 3);
  EXPECT_EQ(fromImage.Height(), 2);
  EXPECT_EQ(fromImage.PixelFormat(), bl24RGB);
  ASSERT_NE(fromImage.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Row(*fromImage.AlphaChannelOpt(), 0)[2], 128);

  TBLBitmap fromPicture;
  fromPicture.Assign(image.Picture());
  EXPECT_EQ(fromPicture.Width(), 3);
  EXPECT_EQ(Row(fromPicture, 1)[3 * 2 + 1], 10);

  // The run-time bitmap as a graphic of a picture with nothing in it.
  vcl::TPicture emptyPicture;
  fromPicture.Assign(&emptyPicture);
  EXPECT_TRUE(fromPicture.IsEmpty());
}

// An icon in a picture is drawn over white: its alpha becomes the alpha
// channel, the colours are blended; a masked icon has no alpha at all.
TEST_F(BitmapTest, AssignFromPicturesHoldingIcons) {
  using dibtest::MakeIcon;
  using dibtest::Section;
  vcl::TPicture withAlpha;
  withAlpha.Icon()->SetHandle(
      MakeIcon(Section(3, 1, 32, {{10, 20, 30, 255, 200, 0, 0, 128, 9, 9, 9, 0}}), Section(3, 1, 1, {{0}})));
  TBLBitmap b;
  b.Assign(&withAlpha);
  ASSERT_EQ(b.Width(), 3);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  const uint8_t alpha[3] = {255, 128, 0};
  // (200 x 128 + 255 x 127) / 255 and (255 x 127) / 255, rounded.
  const uint8_t colours[9] = {10, 20, 30, 227, 127, 127, 255, 255, 255};
  EXPECT_EQ(std::memcmp(Row(*b.AlphaChannelOpt(), 0), alpha, 3), 0);
  EXPECT_EQ(std::memcmp(Row(b, 0), colours, 9), 0);

  // 24 bits with the AND bit set on the left: white shows through.
  vcl::TPicture masked;
  masked.Icon()->SetHandle(MakeIcon(Section(2, 1, 24, {{0, 0, 0, 10, 20, 30}}), Section(2, 1, 1, {{0x80}})));
  b.Assign(&masked);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  const uint8_t maskedColours[6] = {255, 255, 255, 10, 20, 30};
  EXPECT_EQ(std::memcmp(Row(b, 0), maskedColours, 6), 0);
}

// Icons that are no icon file (monochrome, or none at all) are drawn.
TEST_F(BitmapTest, AssignFromMonochromeAndEmptyIcons) {
  vcl::TIcon icon;
  // AND row: the left pixel shows the white below; XOR row: black.
  icon.SetHandle(dibtest::MakeIcon(nullptr, dibtest::Section(2, 2, 1, {{0x80}, {0x00}})));
  TBLBitmap b;
  b.Assign(&icon);
  ASSERT_EQ(b.Width(), 2);
  ASSERT_EQ(b.Height(), 1);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  const uint8_t colours[6] = {255, 255, 255, 0, 0, 0};
  EXPECT_EQ(std::memcmp(Row(b, 0), colours, 6), 0);

  vcl::TIcon empty;
  b.Assign(&empty);
  EXPECT_TRUE(b.IsEmpty());
}

TEST_F(BitmapTest, NativeFormatComesFromTheOwningViewFirst) {
  vcl::TPicture picture;
  Fill32(*picture.Bitmap(), 2, 1, {10, 20});
  struct TCase {
    const char* Name;
    int View;  // -1 none, 0 a view without native, 1 a view with native
    bool OwnParams;
    TBLPixelFormat Format;
  };
  const std::vector<TCase> cases = {{"neither", -1, false, bl24RGB},
                                    {"own parameters", -1, true, bl32RGB},
                                    {"view says native", 1, false, bl32RGB},
                                    {"view overrides own parameters", 0, true, bl24RGB}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NativeView view(c.View == 1);
    TBLBitmap b;
    if (c.View >= 0) b.SetOwner(&view);
    if (c.OwnParams) b.Params().SetNativePixelFormat(true);
    b.Assign(&picture);
    EXPECT_EQ(b.PixelFormat(), c.Format);
    // The same rule for a run-time bitmap assigned directly.
    b.Assign(picture.Bitmap());
    EXPECT_EQ(b.PixelFormat(), c.Format);
    b.SetOwner(nullptr);
  }
}

TEST_F(BitmapTest, AssignToPicturesAndImageControlsAtOwnSize) {
  TBLBitmap b(6, 4, bl24RGB, 0x00FF00, 255);
  vcl::TImage image;
  image.SetBounds(0, 0, 2, 2);
  b.AssignTo(&image, 3, 3, rfNone);
  ASSERT_NE(dynamic_cast<vcl::TBitmap*>(image.Picture()->Graphic()), nullptr);
  EXPECT_EQ(image.Picture()->Width(), 6);
  EXPECT_EQ(image.Picture()->Height(), 4);
  EXPECT_EQ(static_cast<uint8_t*>(image.Picture()->Bitmap()->ScanLine(3))[1], 0xFF);
  vcl::TPicture picture;
  picture.Icon();  // another graphic is replaced by a bitmap
  b.AssignTo(&picture, -1, -1, rfNone);
  EXPECT_EQ(picture.Width(), 6);
  EXPECT_EQ(picture.Bitmap()->PixelFormat(), vcl::pf24bit);
}

}  // namespace
