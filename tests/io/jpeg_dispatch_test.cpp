// JPEG through the I/O component: a load converts YCbCr to the bitmap's
// colours and reads the embedded profile; parameters come without pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "tests/formats/jpeg_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

// Loads JPEGs through TPelmoraIO and checks the result against djpeg's decoding of the same file.
// The fixture brackets each test with static initialization and finalization and lends it a
// scratch folder, where command-line tools build the inputs. One compressed picture then feeds
// three checks in turn: a full load compared pixel by pixel, a parameter read from a copy carrying
// an ICC profile, and a load of a shortened copy.
class JpegDispatch : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
  testsupport::ScratchFolder fDir{"jpeg-dispatch"};
};

TEST_F(JpegDispatch, LoadFromFileGivesDjpegsPixelsAndParamsFromFileTheProfile) {
  const jpegtest::TPnm picture = jpegtest::TestPicture(50, 30);
  fDir.Write("src.ppm", jpegtest::PnmBytes(picture));
  // With 2x2 sampling chroma is stored at half size both ways, so the pixel comparison covers
  // chroma upsampling as well as colour conversion.
  ASSERT_TRUE(fDir.Run("cjpeg -sample 2x2 -outfile plain.jpg src.ppm"));
  // Any valid profile will do.
  TBLICC adobe;
  adobe.Assign_AdobeRGB1998();
  fDir.Write("p.icc", std::vector<uint8_t>(adobe.Raw(), adobe.Raw() + adobe.RawLength()));
  ASSERT_TRUE(fDir.Run("cp plain.jpg icc.jpg && exiftool -q -overwrite_original '-ICC_Profile<=p.icc' icc.jpg"));
  const jpegtest::TPnm expected = jpegtest::DJpeg(fDir, fDir.Read("plain.jpg"));

  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  ASSERT_TRUE(io->LoadFromFile(fDir / "plain.jpg", false));
  ASSERT_EQ(bitmap.Width(), 50);
  ASSERT_EQ(bitmap.Height(), 30);
  ASSERT_EQ(bitmap.PixelFormat(), bl24RGB);
  int wrong = 0;
  for (int32_t y = 0; y < 30; ++y) {
    const auto* row = static_cast<const uint8_t*>(bitmap.GetScanline(y));
    // Bitmap rows are read blue first, the PNM red first: for x = 1 bitmap byte 5 must equal
    // expected byte 3.
    for (int32_t x = 0; x < 50; ++x)
      wrong += row[3 * x + 2] != expected.Row(y)[3 * x] || row[3 * x + 1] != expected.Row(y)[3 * x + 1] ||
               row[3 * x] != expected.Row(y)[3 * x + 2];
  }
  EXPECT_EQ(wrong, 0) << "the load must hand out converted colours";
  EXPECT_EQ(io->Params().JPEG_ColorSpace(), ioJPEG_YCbCr);

  // A fresh bitmap and component, so nothing left from the load above can pass for parameters read
  // here.
  TBLBitmap other;
  auto params = TPelmoraIO::CreateFromBitmap(&other);
  ASSERT_TRUE(params->ParamsFromFile(fDir / "icc.jpg", false));
  EXPECT_EQ(params->Params().Width(), 50);
  EXPECT_EQ(params->Params().Height(), 30);
  const TBLICC* icc = params->Params().InputICCProfileIfAssigned();
  ASSERT_NE(icc, nullptr);
  EXPECT_EQ(icc->RawLength(), adobe.RawLength());

  // A damaged file fails the load.
  std::vector<uint8_t> cut = fDir.Read("plain.jpg");
  cut.resize(200);
  fDir.Write("cut.jpg", cut);
  EXPECT_FALSE(io->LoadFromFile(fDir / "cut.jpg", false));
}

}  // namespace
