// JPEG 2000 with a profile and opacity, and 12-bit JPEG, through the I/O
// component: the Open dialog's parameters read describes them as the load
// finds them, and files that cannot load are not described at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "tests/formats/dicom_codec_support.h"
#include "tests/formats/jpeg2000_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using bl::TPelmoraIO;

// The test files are built step by step in this scratch folder by external tools and read back
// from it. gtest makes a new fixture object for each test, so the tests share no folder object.
class DeepJpegFamilyIO : public bltest::RegistryFixture {
protected:
  testsupport::ScratchFolder dir{"deep-jpeg-io"};
};

TEST_F(DeepJpegFamilyIO, ProfiledJP2WithOpacityReadsAndLoads) {
  const j2ktest::TSamples src = j2ktest::Pattern(40, 30, 4, 255);
  // One byte per sample, four samples per pixel, which is the layout the RGBA import below
  // expects: 40 * 30 * 4 = 4800 bytes.
  dir.Write("in.raw", std::vector<uint8_t>(src.v.begin(), src.v.end()));
  testsupport::RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('RGBA', (40, 30), open('" +
                       dir.File("in.raw") + "', 'rb').read()).save('" + dir.File("in.png") + "')\"");
  // No compression rate is given, so the encoding is lossless. The exact alpha comparison further
  // down depends on that.
  testsupport::RunTool("opj_compress -i '" + dir.File("in.png") + "' -o '" + dir.File("a.jp2") + "' -n 3");
  bl::TBLICC srgb;
  srgb.Assign_sRGBProfile();
  const std::vector<uint8_t> profile(srgb.Raw(), srgb.Raw() + srgb.RawLength());
  dir.Write("p.jp2", j2ktest::WithColourBox(dir.Read("a.jp2"), j2ktest::ProfileBody(profile)));

  TPelmoraIO header;
  ASSERT_TRUE(header.ParamsFromFile(dir / "p.jp2", 13));
  EXPECT_EQ(header.Params().Width(), 40);
  EXPECT_EQ(header.Params().Height(), 30);
  EXPECT_EQ(header.Params().SamplesPerPixel(), 4);
  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromFile(dir / "p.jp2", false));
  EXPECT_EQ(io.BLBitmap()->Width(), 40);
  EXPECT_EQ(io.Params().SamplesPerPixel(), 4);
  ASSERT_NE(io.BLBitmap()->AlphaChannelOpt(), nullptr);
  // Channel 3 of the source pattern is the opacity, and it must survive encoding and loading
  // without any change.
  EXPECT_EQ(io.BLBitmap()->GetAlpha(7, 5), src.At(7, 5, 3));
  ASSERT_NE(io.Params().InputICCProfileIfAssigned(), nullptr);
  EXPECT_EQ(io.Params().InputICCProfileIfAssigned()->RawLength(), int32_t(profile.size()));

  // A colour the reader cannot honour: neither described nor loaded.
  std::vector<uint8_t> cmyk = profile;
  // Bytes 16 to 19 of an ICC header name the profile's colour space. Only these change, so the
  // profile contradicts the image's RGB samples.
  std::memcpy(&cmyk[16], "CMYK", 4);
  dir.Write("c.jp2", j2ktest::WithColourBox(dir.Read("a.jp2"), j2ktest::ProfileBody(cmyk)));
  TPelmoraIO refused;
  EXPECT_FALSE(refused.ParamsFromFile(dir / "c.jp2", 13));
  EXPECT_FALSE(refused.LoadFromFile(dir / "c.jp2", false));
}

TEST_F(DeepJpegFamilyIO, TwelveBitJpegReadsAndLoadsLosslessOnesNeither) {
  std::vector<uint8_t> pixels;
  for (int k = 0; k < 21 * 17; ++k) {
    // Spreads the samples over the 12-bit range 0 to 4095, stored low byte first: k 1 gives 613,
    // written as 101 and 2.
    const uint32_t v = uint32_t(k * 613) % 4096;
    pixels.push_back(uint8_t(v));
    pixels.push_back(uint8_t(v >> 8));
  }
  dicomcodec::MakeNativeFile(dir, "in", pixels, 21, 17, 1, 16, 12);
  std::string log;
  // The first command encodes as 12-bit extended sequential JPEG, the second as lossless JPEG,
  // both from the same pixels.
  ASSERT_TRUE(dir.Run("dcmcjpeg +ee in.dcm e.dcm && dcmcjpeg +e1 in.dcm l.dcm", &log)) << log;
  // Takes the bare JPEG streams out of their DICOM wrapping, so the reader meets them as plain
  // .jpg files.
  dir.Write("e.jpg", dicomcodec::PixelData(dir.Read("e.dcm")));
  dir.Write("l.jpg", dicomcodec::PixelData(dir.Read("l.dcm")));

  TPelmoraIO header;
  ASSERT_TRUE(header.ParamsFromFile(dir / "e.jpg", 3));
  EXPECT_EQ(header.Params().Width(), 21);
  EXPECT_EQ(header.Params().Height(), 17);
  EXPECT_EQ(header.Params().BitsPerSample(), 12);
  TPelmoraIO io;
  // Asks for the file's own depth. The samples then arrive in 16-bit grey pixels, while the
  // parameters still report 12 bits.
  io.Params().SetNativePixelFormat(true);
  ASSERT_TRUE(io.LoadFromFile(dir / "e.jpg", false));
  EXPECT_EQ(io.BLBitmap()->PixelFormat(), bl::bl16g);
  EXPECT_EQ(io.Params().BitsPerSample(), 12);

  TPelmoraIO lossless;
  // The parameters read must refuse what the load refuses, so the lossless file is never described
  // as loadable.
  EXPECT_FALSE(lossless.ParamsFromFile(dir / "l.jpg", 3));
  EXPECT_FALSE(lossless.LoadFromFile(dir / "l.jpg", false));
}

}  // namespace
