// Images from the resources of program files: bitmaps without file header,
// icon and cursor frames without directory, and other image files stored
// whole, through the I/O component and through the bitmap's shortcut.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "foundation/resource_extractor.h"
#include "io/pelmora_io.h"
#include "tests/support/pe_fixture.h"

namespace {

using namespace bl;

// Same size and the same colour and alpha in every pixel.
void ExpectSameImage(TBLBitmap& A, TBLBitmap& B) {
  // An ASSERT in a void helper leaves only this helper, so the caller runs on after a mismatch.
  // The sizes are compared first because the loops run over A's range and read B at the same
  // coordinates.
  ASSERT_EQ(A.Width(), B.Width());
  ASSERT_EQ(A.Height(), B.Height());
  ASSERT_EQ(A.HasAlphaChannel(false), B.HasAlphaChannel(false));
  const bool alpha = A.HasAlphaChannel(false);
  for (int32_t y = 0; y < A.Height(); ++y) {
    for (int32_t x = 0; x < A.Width(); ++x) {
      const TRGB a = A.GetPixels(x, y), b = B.GetPixels(x, y);
      ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
      if (alpha) {
        ASSERT_EQ(A.GetAlpha(x, y), B.GetAlpha(x, y)) << x << "," << y;
      }
    }
  }
}

// Gives the reference picture, read through the ordinary file load. A negative Frame leaves the
// image index alone, while 0 is set explicitly. The check is an EXPECT because ASSERT can't be
// used in a function that returns a value.
std::unique_ptr<TBLBitmap> FromFile(const std::string& Name, int32_t Frame = -1) {
  auto bitmap = std::make_unique<TBLBitmap>();
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(bitmap.get());
  if (Frame >= 0) io->Params().SetImageIndex(Frame);
  EXPECT_TRUE(io->LoadFromFile(Name, false)) << Name;
  return bitmap;
}

// One PeFixture serves the whole suite, while static initialization and finalization run around
// each test. The fixture object is built before this suite's first SetUp, so its constructor can't
// count on that initialization.
class Resources : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fx = new testsupport::PeFixture(); }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }
  void SetUp() override {
    RunStaticInitialization();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test works on modules
    // that were not built; TearDown still runs.
    ASSERT_TRUE(fx->ok);
  }
  void TearDown() override { RunStaticFinalization(); }
  static std::vector<std::string> Dlls() { return {fx->Dll32(), fx->Dll64()}; }
  static testsupport::PeFixture* fx;
};
testsupport::PeFixture* Resources::fx = nullptr;

TEST_F(Resources, ABitmapLoadsWithoutItsFileHeader) {
  for (const std::string& dll : Dlls()) {
    SCOPED_TRACE(dll);
    std::unique_ptr<TBLBitmap> source = FromFile(fx->dir / "pic.bmp");
    TBLBitmap byName, byIndex;
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&byName);
    int finished = 0;
    io->SetOnFinishWork([&](vcl::TObject*) { ++finished; });
    ASSERT_TRUE(io->LoadFromResource(dll, "Bitmap", "INTRESOURCE:200", 5));
    EXPECT_FALSE(io->Aborting());
    EXPECT_FALSE(io->Params().IsResource());
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(byName.Width(), 5);
    ASSERT_EQ(byName.Height(), 3);
    // Checked against the fixture's formulas as well as the file, since a fault shared by the file
    // and resource loads would leave both pictures equal.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const TRGB p = byName.GetPixels(x, y);
        EXPECT_EQ(p.r, testsupport::BitmapRed(x));
        EXPECT_EQ(p.g, testsupport::BitmapGreen(y));
        EXPECT_EQ(p.b, testsupport::BitmapBlue(x, y));
      }
    ExpectSameImage(byName, *source);
    std::unique_ptr<TPelmoraIO> second = TPelmoraIO::CreateFromBitmap(&byIndex);
    // The overload by type and position counts from 0, so position 0 must give the same picture as
    // the name INTRESOURCE:200.
    ASSERT_TRUE(second->LoadFromResource(dll, bltrBitmap, 0, 5));
    ExpectSameImage(byIndex, *source);
  }
}

TEST_F(Resources, IconAndCursorFramesLoadLikeTheirFiles) {
  for (const std::string& dll : Dlls()) {
    SCOPED_TRACE(dll);
    TBLResourceExtractor ex(dll);
    const int32_t groups = ex.IndexOfType(bltrGroupIcon);
    for (int32_t f = 0; f < ex.GroupCountFrames(groups, 0); ++f) {
      SCOPED_TRACE(f);
      TBLBitmap frame;
      std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&frame);
      // The loop's f picks the frame in the resource group here and the image index in app.ico
      // below, so both must keep their frames in the same order.
      ASSERT_TRUE(io->LoadFromResource(dll, "Icon", ex.GroupFrameName(groups, 0, f), 6));
      EXPECT_FALSE(io->Params().IsResource());
      EXPECT_EQ(frame.Width(), ex.GroupFrameWidth(groups, 0, f));
      std::unique_ptr<TBLBitmap> source = FromFile(fx->dir / "app.ico", f);
      ExpectSameImage(frame, *source);
    }
    // The first frame against its source picture, alpha included.
    TBLBitmap icon;
    // The bitmap's shortcut takes the name before the type, the reverse of the I/O component: this
    // is name 1 of type 3, the number Windows gives RT_ICON.
    ASSERT_TRUE(icon.LoadFromResource(dll, 1, "INTRESOURCE:3", 6));
    EXPECT_FALSE(icon.IsResource());
    ASSERT_EQ(icon.Width(), 16);
    ASSERT_TRUE(icon.HasAlphaChannel(false));
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        ASSERT_EQ(icon.GetAlpha(x, y), testsupport::IconAlpha(x, y)) << x << "," << y;
        // Colour is compared only where something shows; under alpha 0 it is left open.
        if (icon.GetAlpha(x, y) == 0) continue;
        const TRGB p = icon.GetPixels(x, y);
        ASSERT_EQ(p.r, testsupport::IconRed(x, y));
        ASSERT_EQ(p.g, testsupport::IconGreen(y));
        ASSERT_EQ(p.b, testsupport::IconBlue(x));
      }

    // A cursor frame starts with its hot spot.
    TBLBitmap cursor;
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&cursor);
    ASSERT_TRUE(io->LoadFromResource(dll, "Cursor", "INTRESOURCE:1", 7));
    // The two coordinates differ, so swapping them would fail here.
    EXPECT_EQ(io->Params().CUR_XHotSpot(), 3);
    EXPECT_EQ(io->Params().CUR_YHotSpot(), 5);
    std::unique_ptr<TBLBitmap> source = FromFile(fx->dir / "arrow.cur");
    ExpectSameImage(cursor, *source);
  }
}

TEST_F(Resources, AnImageFileStoredWholeLoadsByItsFormatOrContent) {
  std::unique_ptr<TBLBitmap> source = FromFile(fx->dir / "icon16.png");
  // 8 names the format outright and 0 leaves it to the content; both must end with FileType 8.
  for (const TIOFileType format : {8, 0}) {
    TBLBitmap png;
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&png);
    ASSERT_TRUE(io->LoadFromResource(fx->Dll64(), "png", "logo", format)) << format;
    EXPECT_EQ(io->Params().FileType(), 8);
    ExpectSameImage(png, *source);
    TBLBitmap viaBitmap;
    // Name first, then type. The upper case here and the lower case above must find the same
    // resource, so the lookup has to ignore case.
    ASSERT_TRUE(viaBitmap.LoadFromResource(fx->Dll32(), "LOGO", "PNG", format));
    ExpectSameImage(viaBitmap, *source);
  }
}

TEST_F(Resources, MissingFilesAndResourcesLoadNothing) {
  // In order: no file, a file that is no module, an unknown name, an unknown type, and a name that
  // exists only under another type (2 is RT_BITMAP, but LOGO is stored as PNG).
  struct Case {
    std::string module, type, name;
  } cases[] = {
      {fx->dir / "missing.dll", "Bitmap", "INTRESOURCE:200"},
      {fx->dir / "pic.bmp", "Bitmap", "INTRESOURCE:200"},
      {fx->Dll32(), "Bitmap", "INTRESOURCE:201"},
      {fx->Dll32(), "JPEG", "INTRESOURCE:200"},
      {fx->Dll32(), "INTRESOURCE:2", "LOGO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module + " " + c.type + " " + c.name);
    // Starts at 2 x 2 rather than empty, so the width check below shows that a failed load leaves
    // the old picture's size in place.
    TBLBitmap bitmap(2, 2, bl24RGB, 0, 255);
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
    int finished = 0;
    io->SetOnFinishWork([&](vcl::TObject*) { ++finished; });
    EXPECT_FALSE(io->LoadFromResource(c.module, c.type, c.name, 5));
    EXPECT_TRUE(io->Aborting());
    EXPECT_FALSE(io->Params().IsResource());
    // A failed load must not report finished work; the successful bitmap load above reports it
    // exactly once.
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(bitmap.Width(), 2);
    EXPECT_FALSE(bitmap.LoadFromResource(c.module, c.name, c.type, 5));
    EXPECT_FALSE(bitmap.IsResource());
  }
  TBLBitmap bitmap;
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
  // Position 1 is past the end, as position 0 holds the module's only bitmap.
  EXPECT_FALSE(io->LoadFromResource(fx->Dll32(), bltrBitmap, 1, 5));
  EXPECT_FALSE(io->LoadFromResource(fx->Dll32(), bltrMenu, 0, 5));
  EXPECT_FALSE(bitmap.LoadFromResource(fx->Dll32(), 999, "Bitmap", 5));
  // Bytes that are no image of the format fail the reader.
  EXPECT_FALSE(io->LoadFromResource(fx->Dll32(), "RCDATA", "INTRESOURCE:300", 5));
  EXPECT_FALSE(io->Params().IsResource());
}

// The resource flag never outlives the load, also when the reader throws.
TEST_F(Resources, TheResourceFlagIsClearedWhenAnExceptionPasses) {
  TBLBitmap bitmap;
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
  // A format this build refuses by raising.
  EXPECT_ANY_THROW(io->LoadFromResource(fx->Dll32(), "RCDATA", "INTRESOURCE:101", 25));
  EXPECT_FALSE(io->Params().IsResource());
  // The number 101 names the same resource as INTRESOURCE:101 above, again with the name before
  // the type.
  EXPECT_ANY_THROW(bitmap.LoadFromResource(fx->Dll32(), 101, "RCDATA", 25));
  EXPECT_FALSE(bitmap.IsResource());
}

// The bytes live in the extractor of the call, so even an asynchronous
// component reads them before it returns.
TEST_F(Resources, AsynchronousComponentsLoadAtOnce) {
  TBLBitmap bitmap;
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->SetAsyncMode(true);
  ASSERT_TRUE(io->LoadFromResource(fx->Dll64(), "Bitmap", "INTRESOURCE:200", 5));
  // Nothing waits for threads before these checks, so they hold only if the picture is complete
  // when the call returns.
  EXPECT_EQ(bitmap.Width(), 5);
  EXPECT_EQ(bitmap.Height(), 3);
  EXPECT_FALSE(io->Params().IsResource());
}

}  // namespace
