// The Open dialog's header read of a camera-raw file answers what it
// answered when LibRaw told what the file is in this process: the helper
// that tells it now changes where LibRaw runs, never what the read gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "formats/raster/camera_raw_internal.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "platform/codecplugin/bllib_raw.h"
#include "platform/codecplugin/raw_module/raw_libraw.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

class CameraRawHelperAnswers : public codectest::TCodecTest {
protected:
  void SetUp() override {
    TCodecTest::SetUp();
    BLGlobalSettings()->SetCameraRawEngine(blenDLL);
  }
  void TearDown() override {
    camera_raw::SetProcessorFactory(nullptr);
    TCodecTest::TearDown();
  }
};

// What the panel shows of a file, and what the read found beside it.
std::vector<std::string> HeaderRead(const std::string& Path) {
  TPelmoraIO io(nullptr);
  io.SetParamsHeaderOnly(true);
  const bool read = io.ParamsFromFile(Path, false);
  const TIOParams& p = io.Params();
  return {"read " + std::to_string(read),
          "type " + std::to_string(p.FileType()),
          "size " + std::to_string(p.Width()) + " x " + std::to_string(p.Height()),
          "sensor " + std::to_string(p.OriginalWidth()) + " x " + std::to_string(p.OriginalHeight()),
          "bits " + std::to_string(p.SamplesPerPixel()) + " x " + std::to_string(p.BitsPerSample()),
          "dpi " + std::to_string(p.DpiX()) + " x " + std::to_string(p.DpiY()),
          "images " + std::to_string(p.ImageCount()),
          "camera " + p.RAW_Camera(),
          "taken " + p.EXIF_DateTimeOriginal(),
          "lens " + p.EXIF_LensModel(),
          "iso " + std::to_string(p.EXIF_ISOSpeedRatings(0))};
}

TEST_F(CameraRawHelperAnswers, HeaderReadsAnswerAsLibRawInThisProcess) {
  ASSERT_TRUE(codecplugin::RawProcessorAvailable());
  testsupport::ScratchFolder dir;
  std::vector<std::string> files;
  const std::filesystem::path corpus = std::filesystem::path(BL_TEST_DATA_DIR) / "../../fuzz/corpus/raw";
  for (const auto& e : std::filesystem::directory_iterator(corpus)) files.push_back(e.path().string());
  testsupport::DngOptions o;
  o.Width = 256;
  o.Height = 192;
  o.Orientation = 6;
  o.WithGps = true;
  o.PreviewJpeg = testsupport::MakeJpeg(320, 240);
  o.PreviewWidth = 320;
  o.PreviewHeight = 240;
  dir.Write("turned.dng", testsupport::BuildDng(o));
  files.push_back(dir / "turned.dng");
  ASSERT_GE(files.size(), 5u);
  size_t read = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    camera_raw::SetProcessorFactory([] { return std::make_unique<rawmodule::TLibRawProcessor>(); });
    const std::vector<std::string> here = HeaderRead(f);
    camera_raw::SetProcessorFactory(nullptr);
    EXPECT_EQ(HeaderRead(f), here);
    read += here[0] == "read 1";
  }
  EXPECT_GE(read, files.size() - 2);  // the cut file and a claim beyond the limits fail both ways
}

}  // namespace
