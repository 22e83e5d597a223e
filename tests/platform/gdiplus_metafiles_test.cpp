// Metafiles through the drawing functions: opened from streams and
// files with their header, drawn into a rectangle (clipped to it, under
// the world transform) with the status of the playback.
#include "platform/gdiplus/metafile_player.h"
#include "platform/rtl/streams.h"
#include "tests/platform/gdiplus_support.h"
#include "tests/support/metafile_writer.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace gptest;
using testsupport::Rgb;
using testsupport::TEmfWriter;
using testsupport::TWmfWriter;

class GdiplusMetafilesTest : public Started {
protected:
  GpImage* Open(const std::vector<uint8_t>& bytes, GpStatus want = Ok) {
    vcl::TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    GpImage* image = nullptr;
    EXPECT_EQ(GdipCreateMetafileFromStream(&stream, &image), want);
    return image;
  }
};

// A 40 x 20 picture: red over the left half, blue over the right.
std::vector<uint8_t> Halves(int PlusKind = 0) {
  TEmfWriter e = TEmfWriter::Pixels(40, 20);
  if (PlusKind != 0) e.EmfPlusHeader(PlusKind == 2);
  e.CreatePen(1, 5 /* null */, 0, 0).SelectObject(1);
  e.CreateBrush(2, 0, Rgb(255, 0, 0)).SelectObject(2).Rectangle(0, 0, 21, 21);
  e.CreateBrush(3, 0, Rgb(0, 0, 255)).SelectObject(3).Rectangle(20, 0, 41, 21);
  return e.Finish();
}

TEST_F(GdiplusMetafilesTest, OpensWithItsHeaderAndDrawsIntoTheRectangle) {
  const std::vector<uint8_t> bytes = Halves();
  GpImage* image = Open(bytes);
  ASSERT_NE(image, nullptr);
  MetafileHeader header, expected;
  ASSERT_EQ(GdipGetMetafileHeaderFromMetafile(image, &header), Ok);
  ASSERT_TRUE(ReadMetafileHeader(bytes.data(), bytes.size(), expected));
  EXPECT_EQ(std::memcmp(&header, &expected, sizeof header), 0);
  EXPECT_EQ(header.Type_, MetafileTypeEmf);
  EXPECT_EQ(header.Width, 40);
  EXPECT_EQ(header.Height, 20);

  // At its own size, then stretched twice; nothing outside the rectangle.
  Canvas canvas(100, 60, kWhite);
  GpGraphics* g = canvas.Graphics(false, SmoothingModeAntiAlias);
  ASSERT_EQ(GdipDrawImage(g, image, 5, 5), Ok);
  EXPECT_EQ(canvas.At(10, 10), kRed);
  EXPECT_EQ(canvas.At(40, 20), kBlue);
  EXPECT_EQ(canvas.At(4, 10), kWhite);
  EXPECT_EQ(canvas.At(46, 10), kWhite);
  canvas.Clear(kWhite);
  ASSERT_EQ(GdipDrawImageRect(g, image, 10, 10, 80, 40), Ok);
  EXPECT_EQ(canvas.At(30, 30), kRed);
  EXPECT_EQ(canvas.At(70, 30), kBlue);
  EXPECT_EQ(canvas.At(9, 30), kWhite);
  EXPECT_EQ(canvas.At(90, 30), kWhite);
  EXPECT_EQ(canvas.At(50, 50), kWhite);

  // Under the world transform: moved by (20, 0).
  canvas.Clear(kWhite);
  ASSERT_EQ(GdipTranslateWorldTransform(g, 20, 0, MatrixOrderPrepend), Ok);
  ASSERT_EQ(GdipDrawImageRect(g, image, 0, 0, 40, 20), Ok);
  EXPECT_EQ(canvas.At(19, 10), kWhite);
  EXPECT_EQ(canvas.At(22, 10), kRed);
  EXPECT_EQ(canvas.At(58, 10), kBlue);
  GdipDisposeImage(image);
}

TEST_F(GdiplusMetafilesTest, OnAlphaSurfacesOnlyThePictureChangesPixels) {
  TWmfWriter w;
  w.SetWindowOrg(0, 0).SetWindowExt(20, 20).CreatePen(5, 0, 0).SelectObject(0);
  w.CreateBrush(0, Rgb(255, 0, 0)).SelectObject(1).Rectangle(5, 5, 16, 16);
  GpImage* image = Open(w.Finish(true, 0, 0, 20, 20, 96));
  ASSERT_NE(image, nullptr);
  const Px empty{1, 2, 3, 0};
  Canvas canvas(20, 20, empty);
  ASSERT_EQ(GdipDrawImageRect(canvas.Graphics(true), image, 0, 0, 20, 20), Ok);
  EXPECT_EQ(canvas.At(10, 10), kRed);
  EXPECT_EQ(canvas.At(2, 2), empty);
  EXPECT_EQ(canvas.At(18, 18), empty);
  GdipDisposeImage(image);
}

TEST_F(GdiplusMetafilesTest, PlaybackStatusesBecomeTheInterfacesStatuses) {
  // EMF+ only: nothing this player draws. Dual: its EMF records draw.
  GpImage* plusOnly = Open(Halves(1));
  GpImage* dual = Open(Halves(2));
  ASSERT_NE(plusOnly, nullptr);
  ASSERT_NE(dual, nullptr);
  Canvas canvas(40, 20, kWhite);
  GpGraphics* g = canvas.Graphics();
  EXPECT_EQ(GdipDrawImage(g, plusOnly, 0, 0), NotImplemented);
  EXPECT_EQ(GdipDrawImage(g, dual, 0, 0), Ok);
  EXPECT_EQ(canvas.At(5, 5), kRed);

  // A record whose size runs past the file: bad data, a generic error.
  TEmfWriter e = TEmfWriter::Pixels(40, 20);
  e.Raw(43, {0, 0, 0, 0}, 4000);
  GpImage* broken = Open(e.Finish());
  if (broken != nullptr) {
    EXPECT_EQ(GdipDrawImage(g, broken, 0, 0), GenericError);
    GdipDisposeImage(broken);
  }
  // Not a metafile at all: no image.
  EXPECT_EQ(Open(std::vector<uint8_t>(120, 7), GenericError), nullptr);
  GdipDisposeImage(plusOnly);
  GdipDisposeImage(dual);
}

TEST_F(GdiplusMetafilesTest, FilesOpenLikeStreams) {
  testsupport::ScratchFolder dir("gdiplus-wmf");
  dir.Write("halves.emf", Halves());
  GpImage* image = nullptr;
  ASSERT_EQ(GdipCreateMetafileFromFile(dir.File("halves.emf").c_str(), &image), Ok);
  MetafileHeader header;
  ASSERT_EQ(GdipGetMetafileHeaderFromMetafile(image, &header), Ok);
  EXPECT_EQ(header.Width, 40);
  GdipDisposeImage(image);
}

}  // namespace
