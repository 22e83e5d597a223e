// Reading large WebP images into bl24RGB with an alpha channel: the bitmap
// is made ready while the library decodes and the rows are split on
// several threads. Whatever the road, the pixels are the reference
// decoder's and the bitmap keeps its own settings; a failed decode leaves
// the image the bitmap held.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/webp.h"
#include "foundation/streams.h"
#include "params/image_params.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/webp_fixtures.h"

namespace {

using namespace bl;
using testsupport::FromBGRA;
using testsupport::FromBGRWithAlpha;
using testsupport::FromPAM;
using testsupport::PatternImage;
using testsupport::RGBAImage;
using testsupport::RunTool;
using testsupport::ScratchFolder;
using testsupport::ToBitmap;
using testsupport::ToPAM;

class WebPLargeRead : public testsupport::WebPLibraryTest {
protected:
  bool ReadSplit(const std::vector<uint8_t>& Data, TBLBitmap& Bitmap) {
    TBLMemStream stream(Data.data(), static_cast<int64_t>(Data.size()));
    TIOParams params;
    return ReadWebPStream(stream, &Bitmap, params, false, true);
  }
  bool ReadFour(const std::vector<uint8_t>& Data, TBLBitmap& Bitmap) {
    TBLMemStream stream(Data.data(), static_cast<int64_t>(Data.size()));
    TIOParams params;
    return ReadWebPStream(stream, &Bitmap, params, false, false);
  }

  // A file of the reference encoder and what the reference decoder makes
  // of it. The width is not a multiple of four, and the image has more
  // than a million pixels.
  std::vector<uint8_t> Encode(int32_t Channels, const std::string& Options, RGBAImage& Expected) {
    dir.Write("in.pam", ToPAM(PatternImage(kWidth, kHeight, Channels)));
    RunTool("cwebp -quiet " + Options + " " + (dir / "in.pam") + " -o " + (dir / "a.webp"));
    RunTool("dwebp -quiet " + (dir / "a.webp") + " -pam -o " + (dir / "a.pam"));
    Expected = FromPAM(dir.Read("a.pam"));
    return dir.Read("a.webp");
  }

  static constexpr int32_t kWidth = 1031;
  static constexpr int32_t kHeight = 1021;
  ScratchFolder dir{"webp-large-read"};
};

// Each kind of file into a new bitmap, one that holds another image (stored
// bottom row first), one of the same size already, and with one thread.
TEST_F(WebPLargeRead, PixelsAlphaAndStorageOrderWhateverTheBitmapHeld) {
  struct Case {
    const char* name;
    int32_t channels;
    const char* options;
  } cases[] = {
      {"lossy", 3, "-q 80"},
      {"lossy-alpha", 4, "-q 60 -alpha_q 50"},
      {"lossless-alpha", 4, "-lossless -exact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RGBAImage expected;
    const std::vector<uint8_t> file = Encode(c.channels, c.options, expected);
    ASSERT_EQ(expected.Width, kWidth);

    TBLBitmap fresh;
    ASSERT_TRUE(ReadSplit(file, fresh));
    EXPECT_EQ(fresh.PixelFormat(), bl24RGB);
    ASSERT_NE(fresh.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(fresh.AlphaLocation(), iaAlphaChannel);
    EXPECT_EQ(fresh.AlphaChannelOpt()->Full(), c.channels == 3);
    EXPECT_TRUE(FromBGRWithAlpha(fresh) == expected);

    TBLBitmap other;
    ToBitmap(PatternImage(40, 30, 4), other);
    other.SetOrigin(blboTOPLEFT);
    ASSERT_TRUE(ReadSplit(file, other));
    EXPECT_EQ(other.Origin(), blboTOPLEFT);
    EXPECT_EQ(other.AlphaChannelOpt()->Full(), c.channels == 3);
    EXPECT_TRUE(FromBGRWithAlpha(other) == expected);

    // The same bitmap again: its memory is reused.
    ASSERT_TRUE(ReadSplit(file, other));
    EXPECT_TRUE(FromBGRWithAlpha(other) == expected);

    G().SetImageProcMaxThreads(1);
    TBLBitmap single;
    ASSERT_TRUE(ReadSplit(file, single));
    EXPECT_EQ(single.AlphaChannelOpt()->Full(), c.channels == 3);
    EXPECT_TRUE(FromBGRWithAlpha(single) == expected);
    G().SetImageProcMaxThreads(4);
  }
}

// A file whose header reads but whose data is cut or damaged: the read
// fails, and the bitmap still holds its earlier image, alpha channel and
// storage order included.
TEST_F(WebPLargeRead, FailedDecodeLeavesTheEarlierImage) {
  RGBAImage expected;
  const std::vector<uint8_t> file = Encode(4, "-lossless", expected);
  std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
  std::vector<uint8_t> damaged = file;
  for (size_t i = 64; i < damaged.size(); i += 5) damaged[i] = static_cast<uint8_t>(damaged[i] ^ 0xA5);
  const RGBAImage earlier = PatternImage(40, 30, 4);
  for (const auto* data : {&cut, &damaged}) {
    TBLBitmap bitmap;
    ToBitmap(earlier, bitmap);
    bitmap.SetOrigin(blboTOPLEFT);
    EXPECT_FALSE(ReadSplit(*data, bitmap));
    EXPECT_EQ(bitmap.Width(), 40);
    EXPECT_EQ(bitmap.Height(), 30);
    EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
    EXPECT_EQ(bitmap.Origin(), blboTOPLEFT);
    ASSERT_NE(bitmap.AlphaChannelOpt(), nullptr);
    EXPECT_TRUE(FromBGRWithAlpha(bitmap) == earlier);
  }
}

// Four-byte pixels (alpha in the fourth bytes) whatever the bitmap's rows:
// stored either way round in one block, or in a file.
TEST_F(WebPLargeRead, FourBytePixelsWhereverTheRowsLive) {
  for (int32_t channels : {3, 4}) {
    SCOPED_TRACE(channels);
    RGBAImage expected;
    const std::vector<uint8_t> file = Encode(channels, channels == 3 ? "-q 80" : "-lossless -exact", expected);
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(variant);
      TBLBitmap bitmap;
      if (variant == 1) {
        ToBitmap(PatternImage(40, 30, 4), bitmap);
        bitmap.SetOrigin(blboTOPLEFT);
      }
      if (variant == 2) {
        // Every image of more than a byte goes to the file.
        bitmap.SetMinFileSize(1);
        ASSERT_TRUE(bitmap.SetLocation(blFile));
      }
      ASSERT_TRUE(ReadFour(file, bitmap));
      EXPECT_EQ(bitmap.PixelFormat(), bl32RGB);
      EXPECT_EQ(bitmap.AlphaLocation(), iaRGBA);
      EXPECT_EQ(bitmap.AlphaChannelOpt(), nullptr);
      if (variant == 1) {
        EXPECT_EQ(bitmap.Origin(), blboTOPLEFT);
      }
      if (variant == 2) {
        EXPECT_EQ(bitmap.Location(), blFile);
      }
      EXPECT_TRUE(FromBGRA(bitmap) == expected);
    }
  }
}

// A file without alpha that is cut or damaged, read straight into the
// rows: the read fails and the earlier image comes back, in both forms.
TEST_F(WebPLargeRead, FailedDecodeIntoTheRowsLeavesTheEarlierImage) {
  RGBAImage expected;
  const std::vector<uint8_t> file = Encode(3, "-q 80", expected);
  std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
  const RGBAImage earlier = PatternImage(40, 30, 4);
  for (bool split : {true, false}) {
    SCOPED_TRACE(split);
    TBLBitmap bitmap;
    ToBitmap(earlier, bitmap);
    EXPECT_FALSE(split ? ReadSplit(cut, bitmap) : ReadFour(cut, bitmap));
    EXPECT_EQ(bitmap.Width(), 40);
    EXPECT_EQ(bitmap.Height(), 30);
    EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
    ASSERT_NE(bitmap.AlphaChannelOpt(), nullptr);
    EXPECT_TRUE(FromBGRWithAlpha(bitmap) == earlier);
  }
}

}  // namespace
