// Camera-raw loads through the library's entries: a file that makes LibRaw
// fault while unpacking fails the load, with nothing in the bitmap, and
// the program lives on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "io/pelmora_io.h"
#include "platform/codecplugin/bllib_raw.h"
#include "tests/io/io_test_support.h"
#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

class CameraRawFaultIO : public bltest::RegistryFixture {};

// LibRaw overflows a heap buffer unpacking this file's embedded preview.
// Asked for the preview (the thumbnail road, and the load that takes the
// embedded JPEG when it is large enough), the load fails.
TEST_F(CameraRawFaultIO, AFileThatFaultsLibRawFailsTheLoad) {
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/../../fuzz/findings/raw/libraw-unpack-thumb-overflow",
                   std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 3248u);
  for (bool thumbnail : {false, true}) {
    SCOPED_TRACE(thumbnail ? "thumbnail" : "embedded JPEG");
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    if (thumbnail) {
      io->Params().SetGetThumbnail(true);
    } else {
      io->Params().SetRAW_GetEmbeddedJpeg(true);
      io->Params().SetRAW_EmbeddedJpegMinWidth(1);
      io->Params().SetRAW_EmbeddedJpegMinHeight(1);
    }
    // 20: the camera-raw format.
    EXPECT_FALSE(io->LoadFromBuffer(file.data(), int32_t(file.size()), 20));
    EXPECT_TRUE(io->Aborting());
    EXPECT_TRUE(bitmap.IsEmpty());
  }
}

// A few kilobytes that claim a sensor of 16000 x 16000 (512 MB of samples)
// are refused for their size before anything is unpacked, as any reader
// refuses pixels its file cannot back; a sensor the file holds develops.
TEST_F(CameraRawFaultIO, ASensorTheFileCannotBackIsRefusedBeforeUnpacking) {
  struct Case {
    const char* Name;
    uint32_t ClaimedSide;
    bool Loads;
  } cases[] = {{"claims 16000 x 16000", 16000, false}, {"holds what it claims", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::DngOptions o;
    o.ClaimedWidth = o.ClaimedHeight = c.ClaimedSide;
    const std::vector<uint8_t> file = testsupport::BuildDng(o);
    ASSERT_LT(file.size(), 16384u);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    EXPECT_EQ(io->LoadFromBuffer(file.data(), int32_t(file.size()), 20), c.Loads);
    EXPECT_EQ(io->Aborting(), !c.Loads);
    if (c.Loads) {
      EXPECT_FALSE(bitmap.IsEmpty());
    } else {
      EXPECT_EQ(io->LastFailure().Kind, blfkTooLarge);
      EXPECT_TRUE(bitmap.IsEmpty());
    }
  }
}

// The Open dialog's header read of a file whose header crashes the camera
// RAW decoder (the test build's helper plays that crash): the read fails
// and says why, and the next file's read succeeds, served by a helper
// started anew, with the same answers as before the crash.
TEST_F(CameraRawFaultIO, AHeaderThatCrashesTheDecoderFailsOnlyItsRead) {
  testsupport::ScratchFolder dir;
  codecplugin::SetRawDecodeHelper(BL_TEST_RAW_FAULT_HELPER, 0);
  std::vector<uint8_t> crash(4096, 0x11);
  std::memcpy(crash.data(), "fault:crash", 11);
  dir.Write("crash.dng", crash);
  testsupport::DngOptions o;
  o.Width = 96;
  o.Height = 64;
  dir.Write("good.dng", testsupport::BuildDng(o));
  auto headerRead = [&](const std::string& Name, int32_t& Width) {
    TPelmoraIO io(nullptr);
    io.SetParamsHeaderOnly(true);
    const bool read = io.ParamsFromFile(dir / Name, iftRAW);
    Width = io.Params().Width();
    return std::make_pair(read, io.LastFailure());
  };
  int32_t width = 0;
  EXPECT_TRUE(headerRead("good.dng", width).first);
  EXPECT_EQ(width, 96);
  for (int round = 0; round < 2; ++round) {
    const auto [read, failure] = headerRead("crash.dng", width);
    EXPECT_FALSE(read);
    EXPECT_EQ(failure.Kind, blfkDamaged) << FailureText(failure);
    EXPECT_NE(failure.Text.find("crashed"), std::string::npos) << FailureText(failure);
    EXPECT_TRUE(headerRead("good.dng", width).first);
    EXPECT_EQ(width, 96);
  }
  codecplugin::SetRawDecodeHelper("", 0);
}

}  // namespace
