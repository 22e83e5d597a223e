// Images: bitmaps from sections and through the decoding hook, drawn at
// their size or stretched; metafiles refused when they are not ones.
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/gdiplus/image_decoder.h"
#include "platform/rtl/streams.h"
#include "tests/platform/gdiplus_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace gptest;

class GdiplusImagesTest : public Started {
protected:
  void TearDown() override {
    SetImageDecoder(nullptr);
    Started::TearDown();
  }
};

// A 3 x 2 section of distinct colours, with Bits bits per pixel; a 32-bit
// one carries a fourth byte of 0 that must not read as alpha.
gdi::HBITMAP Source(uint16_t Bits) {
  gdi::BITMAPINFOHEADER h;
  h.biWidth = 3;
  h.biHeight = 2;  // bottom-up
  h.biBitCount = Bits;
  void* bits = nullptr;
  gdi::HBITMAP s = gdi::CreateDIBSection(nullptr, h, {}, gdi::DIB_RGB_COLORS, &bits);
  gdi::DIBSECTIONINFO info;
  gdi::GetDIBSectionInfo(s, info);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // Row y from the top is stored at 1 - y.
      uint8_t* p = static_cast<uint8_t*>(bits) + (1 - y) * info.RowLength + x * (Bits / 8);
      p[0] = static_cast<uint8_t>(10 * x + 1);    // blue
      p[1] = static_cast<uint8_t>(100 + 50 * y);  // green
      p[2] = 200;                                  // red
    }
  return s;
}

Px Expected(int x, int y) {
  return Px{static_cast<uint8_t>(10 * x + 1), static_cast<uint8_t>(100 + 50 * y), 200, 255};
}

TEST_F(GdiplusImagesTest, ASectionIsCopiedOpaqueAndDrawnOnPixelEdges) {
  for (uint16_t bits : {24, 32}) {
    gdi::HBITMAP s = Source(bits);
    GpImage* image = nullptr;
    ASSERT_EQ(GdipCreateBitmapFromHBITMAP(s, nullptr, &image), Ok);
    // The copy does not follow later changes of the section.
    gdi::DeleteObject(s);
    Canvas canvas(12, 8, Px{0, 0, 0, 0});
    GpGraphics* g = canvas.Graphics(true, SmoothingModeAntiAlias);
    ASSERT_EQ(GdipDrawImage(g, image, 2, 3), Ok);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(canvas.At(2 + x, 3 + y), Expected(x, y)) << bits << " " << x << "," << y;
    EXPECT_EQ(canvas.At(1, 3), (Px{0, 0, 0, 0}));
    EXPECT_EQ(canvas.At(5, 3), (Px{0, 0, 0, 0}));
    EXPECT_EQ(canvas.At(2, 5), (Px{0, 0, 0, 0}));

    // Stretched twice, nearest neighbour repeats each pixel in a 2 x 2 block.
    canvas.Clear(Px{0, 0, 0, 0});
    ASSERT_EQ(GdipSetInterpolationMode(g, InterpolationModeNearestNeighbor), Ok);
    ASSERT_EQ(GdipDrawImageRect(g, image, 0, 0, 6, 4), Ok);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(canvas.At(x, y), Expected(x / 2, y / 2)) << x << "," << y;
    EXPECT_EQ(canvas.At(6, 0), (Px{0, 0, 0, 0}));
    GdipDisposeImage(image);
  }
}

TEST_F(GdiplusImagesTest, SmoothStretchingBlendsNeighbours) {
  gdi::HBITMAP s = Source(24);
  GpImage* image = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromHBITMAP(s, nullptr, &image), Ok);
  gdi::DeleteObject(s);
  Canvas canvas(30, 20, kWhite);
  GpGraphics* g = canvas.Graphics();
  ASSERT_EQ(GdipSetInterpolationMode(g, InterpolationModeHighQualityBilinear), Ok);
  ASSERT_EQ(GdipDrawImageRect(g, image, 0, 0, 30, 20), Ok);
  // Between the first and the second column blue runs from 1 to 11.
  const uint8_t mid = canvas.At(10, 2).b;
  EXPECT_GT(mid, 1);
  EXPECT_LT(mid, 11);
  GdipDisposeImage(image);
}

bool TestDecoder(vcl::TStream& Stream, TDecodedImage& Image) {
  char magic[4] = {};
  if (Stream.Read(magic, 4) != 4) return false;
  if (std::memcmp(magic, "TWO!", 4) == 0) {
    Image.Width = 2;
    Image.Height = 1;
    Image.Pixels = {0xFFFF0000, 0x800000FF};
    return true;
  }
  if (std::memcmp(magic, "LIE!", 4) == 0) {
    Image.Width = 1000;
    Image.Height = 1000;  // but no pixels
    return true;
  }
  if (std::memcmp(magic, "THRW", 4) == 0) throw std::runtime_error("bad");
  return false;
}

TEST_F(GdiplusImagesTest, FilesAndStreamsDecodeThroughTheHook) {
  testsupport::ScratchFolder dir("gdiplus-images");
  dir.Write("two.img", {'T', 'W', 'O', '!'});
  GpImage* image = nullptr;
  // No decoder installed: nothing can be read.
  EXPECT_EQ(GdipCreateBitmapFromFile(dir.File("two.img").c_str(), &image), UnknownImageFormat);
  EXPECT_EQ(image, nullptr);

  SetImageDecoder(&TestDecoder);
  ASSERT_EQ(GdipCreateBitmapFromFile(dir.File("two.img").c_str(), &image), Ok);
  Canvas canvas(4, 2, Px{0, 0, 0, 0});
  ASSERT_EQ(GdipDrawImage(canvas.Graphics(true), image, 1, 0), Ok);
  EXPECT_EQ(canvas.At(1, 0), kRed);
  EXPECT_EQ(canvas.At(2, 0), (Px{255, 0, 0, 128}));
  EXPECT_EQ(canvas.At(0, 0), (Px{0, 0, 0, 0}));
  // Over opaque white the translucent pixel blends; copied, it replaces.
  canvas.Clear(kWhite);
  GpGraphics* g = canvas.Graphics(true);
  ASSERT_EQ(GdipDrawImage(g, image, 1, 0), Ok);
  EXPECT_EQ(canvas.At(2, 0).a, 255);
  EXPECT_NEAR(canvas.At(2, 0).r, 127, 2);
  ASSERT_EQ(GdipSetCompositingMode(g, CompositingModeSourceCopy), Ok);
  ASSERT_EQ(GdipDrawImage(g, image, 1, 0), Ok);
  EXPECT_EQ(canvas.At(2, 0), (Px{255, 0, 0, 128}));
  EXPECT_EQ(canvas.At(3, 0), kWhite);
  GdipDisposeImage(image);

  const struct {
    const char* bytes;
    GpStatus status;
  } streams[] = {{"TWO!", Ok}, {"????", UnknownImageFormat}, {"LIE!", GenericError}, {"THRW", UnknownImageFormat}};
  for (const auto& c : streams) {
    vcl::TMemoryStream stream;
    stream.WriteBuffer(c.bytes, 4);
    stream.SetPosition(0);
    image = nullptr;
    EXPECT_EQ(GdipCreateBitmapFromStream(&stream, &image), c.status) << c.bytes;
    EXPECT_EQ(image != nullptr, c.status == Ok);
    if (image != nullptr) GdipDisposeImage(image);
  }
  EXPECT_EQ(GdipCreateBitmapFromFile(dir.File("missing.img").c_str(), &image), FileNotFound);
}

TEST_F(GdiplusImagesTest, WhatIsNotAMetafileGivesNoImage) {
  testsupport::ScratchFolder dir("gdiplus-metafiles");
  dir.Write("text.wmf", std::vector<uint8_t>(200, 'x'));
  GpImage* image = nullptr;
  EXPECT_EQ(GdipCreateMetafileFromFile(dir.File("text.wmf").c_str(), &image), GenericError);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(GdipCreateMetafileFromFile(dir.File("missing.wmf").c_str(), &image), FileNotFound);
  vcl::TMemoryStream empty;
  EXPECT_EQ(GdipCreateMetafileFromStream(&empty, &image), GenericError);
  // Files over 256 MB are refused before anything is read.
  {
    std::ofstream(dir.File("huge.emf")) << "";
  }
  ASSERT_EQ(truncate(dir.File("huge.emf").c_str(), (int64_t{256} << 20) + 1), 0);
  EXPECT_EQ(GdipCreateMetafileFromFile(dir.File("huge.emf").c_str(), &image), OutOfMemory);
  EXPECT_EQ(image, nullptr);

  // A bitmap has no metafile header.
  gdi::HBITMAP s = Source(24);
  ASSERT_EQ(GdipCreateBitmapFromHBITMAP(s, nullptr, &image), Ok);
  gdi::DeleteObject(s);
  MetafileHeader header;
  EXPECT_EQ(GdipGetMetafileHeaderFromMetafile(image, &header), InvalidParameter);
  GdipDisposeImage(image);
}

}  // namespace
