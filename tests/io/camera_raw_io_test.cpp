// Camera raw through the I/O component: loads by name and by content go to
// the raw processor; parameter reads never unpack.
#include <gtest/gtest.h>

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

}  // namespace
