// Camera raw through the I/O component: loads by name and by content go to
// the raw processor; parameter reads never unpack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "tests/formats/camera_raw_fake.h"
#include "tests/io/io_test_support.h"
#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

class CameraRawIO : public bltest::RegistryFixture {
protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    testsupport::DngOptions o;
    o.Width = 66;
    o.Height = 44;
    o.Make = "Tolvane Optics";
    o.Model = "TV-2";
    dng = testsupport::BuildDng(o);
    dir.Write("a.dng", dng);
    dir.Write("raw.dat", dng);  // no telling extension: found by content
  }

  testsupport::ScratchFolder dir;
  std::vector<uint8_t> dng;
};

TEST_F(CameraRawIO, LoadsByNameAndByContent) {
  ASSERT_EQ(BLGlobalSettings()->ActiveCameraRawEngine(true), blenDLL);
  for (const char* name : {"a.dng", "raw.dat"}) {
    SCOPED_TRACE(name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    const bool byName = std::string(name) == "a.dng";
    ASSERT_TRUE(byName ? io->LoadFromFile(dir / name, false) : io->LoadFromFile(dir / name, TIOFileType{0}));
    EXPECT_FALSE(io->Aborting());
    EXPECT_EQ(io->Params().FileType(), 20);
    EXPECT_EQ(bitmap.Width(), 66);
    EXPECT_EQ(bitmap.Height(), 44);
    EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
    EXPECT_EQ(io->Params().EXIF_Model(), "TV-2");
  }
}

TEST_F(CameraRawIO, ParameterReadsNeverUnpack) {
  std::vector<std::string> calls;
  rawtest::TRecordingScope recording(calls);
  TPelmoraIO io;
  ASSERT_TRUE(io.ParamsFromFile(dir / "a.dng", TIOFileType{0}));
  EXPECT_EQ(io.Params().FileType(), 20);
  EXPECT_EQ(io.Params().Width(), 66);
  EXPECT_EQ(io.Params().Height(), 44);
  EXPECT_EQ(io.Params().BitsPerSample(), 8);
  EXPECT_EQ(io.Params().RAW_Camera().rfind("Tolvane Optics TV-2", 0), 0u) << io.Params().RAW_Camera();
  ASSERT_FALSE(calls.empty());
  for (const std::string& c : calls) EXPECT_EQ(c, "open");
}

// A camera raw that cannot be read fails the load.
TEST_F(CameraRawIO, DamagedFileFails) {
  std::vector<uint8_t> cut(dng.begin(), dng.begin() + 64);
  dir.Write("cut.dng", cut);
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  EXPECT_FALSE(io->LoadFromFile(dir / "cut.dng", false));
}

// A raw file whose raw data cannot be developed (its mosaic claims rows the
// file does not hold) but whose JPEG preview is whole: with
// RAW_FallbackToEmbeddedJpeg (the default) the load shows the preview, as
// simple_dcraw extracts it and djpeg decodes it; without, or with a preview
// below the minimum size either way, the load fails.
TEST_F(CameraRawIO, UndevelopableRawFallsBackToItsPreview) {
  testsupport::DngOptions o;
  o.ClaimedHeight = 4000;
  o.PreviewJpeg = testsupport::MakeJpeg(1024, 800);
  o.PreviewWidth = 1024;
  o.PreviewHeight = 800;
  ASSERT_FALSE(o.PreviewJpeg.empty());
  dir.Write("cut.dng", testsupport::BuildDng(o));
  testsupport::RunTool("simple_dcraw -e " + (dir / "cut.dng"));
  testsupport::RunTool("djpeg -pnm -outfile " + (dir / "preview.ppm") + " " + (dir / "cut.dng.thumb.jpg"));
  // djpeg's 8-bit binary PPM: "P6\n1024 800\n255\n", then the samples.
  const std::vector<uint8_t> ppm = dir.Read("preview.ppm");
  const std::string header = "P6\n1024 800\n255\n";
  ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + std::ptrdiff_t(header.size())), header);
  ASSERT_EQ(ppm.size(), header.size() + size_t(1024) * 800 * 3);

  struct Case {
    const char* what;
    bool fallback;
    int32_t minWidth, minHeight;
    bool loads;
  };
  const Case cases[] = {
      {"fallback, default minimum", true, 800, 800, true},
      {"fallback, preview just large enough", true, 1024, 800, true},
      {"fallback, preview too narrow", true, 1025, 100, false},
      {"fallback, preview too small both ways", true, 2000, 2000, false},
      {"no fallback", false, 800, 800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> calls;
    rawtest::TRecordingScope recording(calls);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    io->Params().SetRAW_FallbackToEmbeddedJpeg(c.fallback);
    io->Params().SetRAW_EmbeddedJpegMinWidth(c.minWidth);
    io->Params().SetRAW_EmbeddedJpegMinHeight(c.minHeight);
    EXPECT_EQ(io->LoadFromFile(dir / "cut.dng", false), c.loads);
    EXPECT_EQ(io->Aborting(), !c.loads);
    // The raw data was tried first, always.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "unpack 0"), calls.end());
    // The preview is asked for only as a fallback, and for once.
    EXPECT_FALSE(io->Params().RAW_GetEmbeddedJpeg());
    if (!c.loads) continue;
    ASSERT_EQ(bitmap.Width(), 1024);
    ASSERT_EQ(bitmap.Height(), 800);
    EXPECT_EQ(io->Params().Width(), 1024);
    EXPECT_EQ(io->Params().Height(), 800);
    EXPECT_EQ(io->Params().FileType(), 20);
    int64_t differences = 0;
    for (int32_t y = 0; y < 800; ++y)
      for (int32_t x = 0; x < 1024; ++x) {
        const uint8_t* q = &ppm[header.size() + (size_t(y) * 1024 + x) * 3];
        const TRGB p = bitmap.GetPixels_bl24RGB(x, y);
        differences += (p.r != q[0]) + (p.g != q[1]) + (p.b != q[2]);
      }
    EXPECT_EQ(differences, 0);
  }
}

}  // namespace
