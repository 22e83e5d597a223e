// The library's decoder behind the drawing interface's bitmaps: a PNG
// with alpha, written by ImageMagick, decodes through the library's
// readers and draws with its transparency.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/initializer.h"
#include "io/gdiplus_image_decoder.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/gdiplus/image_decoder.h"
#include "platform/graphics/gdi.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace gdiplus;

// Checks that the installed image decoder feeds bitmap creation, from a file name and from a
// stream, and that drawing the result blends by alpha. SetUp starts the drawing interface and then
// installs the decoder; TearDown takes the decoder out before shutting down with the same token.
// The test draws into a small 32-bit section and reads the blended bytes straight from its memory.
class GdiplusImageDecoderTest : public ::testing::Test {
protected:
  void SetUp() override {
    bl::RunStaticInitialization();
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    bl::InstallGdiplusImageDecoder();
  }
  void TearDown() override {
    SetImageDecoder(nullptr);
    GdiplusShutdown(token);
  }
  uintptr_t token = 0;
};

TEST_F(GdiplusImageDecoderTest, APngWithAlphaDrawsWithItsTransparency) {
  testsupport::ScratchFolder dir("gdiplus-decoder");
  // Opaque red, half-transparent green, fully transparent blue.
  dir.Write("in.rgba", {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0});
  std::string log;
  ASSERT_TRUE(dir.Run("convert -size 3x1 -depth 8 RGBA:in.rgba PNG32:three.png", &log)) << log;
  dir.Write("junk.png", std::vector<uint8_t>(64, 0x55));

  // Drawn over opaque white in alpha mode.
  gdi::BITMAPINFOHEADER h;
  h.biWidth = 3;
  // A negative height makes the rows run top-down; the single row takes 3 x 4 = 12 bytes, the size
  // both fills use.
  h.biHeight = -1;
  h.biBitCount = 32;
  void* bits = nullptr;
  gdi::HBITMAP section = gdi::CreateDIBSection(nullptr, h, {}, gdi::DIB_RGB_COLORS, &bits);
  std::memset(bits, 0xFF, 12);
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  gdi::SelectObject(dc, section);
  GpGraphics* g = nullptr;
  ASSERT_EQ(GdipCreateFromHDC2(dc, section, &g), Ok);

  for (bool fromStream : {false, true}) {
    // Back to white for each pass: drawn over the first pass's result, the half-transparent pixel
    // would come out near 63 instead of 127.
    std::memset(bits, 0xFF, 12);
    GpImage* image = nullptr;
    if (fromStream) {
      // The stream is gone before the image is drawn, so the image must not depend on it by then.
      vcl::TFileStream stream(dir.File("three.png"), vcl::fmOpenRead);
      ASSERT_EQ(GdipCreateBitmapFromStream(&stream, &image), Ok);
    } else {
      ASSERT_EQ(GdipCreateBitmapFromFile(dir.File("three.png").c_str(), &image), Ok);
    }
    ASSERT_EQ(GdipDrawImage(g, image, 0, 0), Ok);
    const uint8_t* p = static_cast<const uint8_t*>(bits);
    // Bytes lie in the order blue, green, red, alpha, so opaque red reads 0, 0, 255, 255.
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0, 0, 255, 255}));
    // Half green over white.
    EXPECT_NEAR(p[4], 127, 2);
    EXPECT_EQ(p[5], 255);
    EXPECT_NEAR(p[6], 127, 2);
    EXPECT_EQ(p[7], 255);
    EXPECT_EQ((std::vector<int>{p[8], p[9], p[10], p[11]}), (std::vector<int>{255, 255, 255, 255}));
    GdipDisposeImage(image);
  }

  GpImage* none = nullptr;
  EXPECT_EQ(GdipCreateBitmapFromFile(dir.File("junk.png").c_str(), &none), UnknownImageFormat);
  EXPECT_EQ(none, nullptr);
  // Released in reverse order of creation: the graphics draws on the DC, and the section is still
  // selected into it.
  GdipDeleteGraphics(g);
  gdi::DeleteDC(dc);
  gdi::DeleteObject(section);
}

}  // namespace
