// Reading large WebP images into bl24RGB with an alpha channel: the bitmap
// is made ready while the library decodes and the rows are split on
// several threads. Whatever the road, the pixels are the reference
// decoder's and the bitmap keeps its own settings; a failed decode leaves
// the image the bitmap held.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/webp.h"
#include "formats/codecs/webp_library.h"
#include "foundation/streams.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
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
    // An alpha channel only for a file with alpha; one an earlier picture
    // left goes too.
    const auto expectAlpha = [&](TBLBitmap& Bitmap) {
      if (c.channels == 3) {
        EXPECT_EQ(Bitmap.AlphaChannelOpt(), nullptr);
        return;
      }
      ASSERT_NE(Bitmap.AlphaChannelOpt(), nullptr);
      EXPECT_EQ(Bitmap.AlphaLocation(), iaAlphaChannel);
      EXPECT_FALSE(Bitmap.AlphaChannelOpt()->Full());
    };
    expectAlpha(fresh);
    EXPECT_TRUE(FromBGRWithAlpha(fresh) == expected);

    TBLBitmap other;
    ToBitmap(PatternImage(40, 30, 4), other);
    other.SetOrigin(blboTOPLEFT);
    ASSERT_TRUE(ReadSplit(file, other));
    EXPECT_EQ(other.Origin(), blboTOPLEFT);
    expectAlpha(other);
    EXPECT_TRUE(FromBGRWithAlpha(other) == expected);

    // The same bitmap again: its memory is reused.
    ASSERT_TRUE(ReadSplit(file, other));
    EXPECT_TRUE(FromBGRWithAlpha(other) == expected);

    G().SetImageProcMaxThreads(1);
    TBLBitmap single;
    ASSERT_TRUE(ReadSplit(file, single));
    expectAlpha(single);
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

// The pattern with noise on every sample: files of it are large enough to
// be fed to the decoder in several pieces.
RGBAImage NoisyImage(int32_t Width, int32_t Height, int32_t Channels) {
  RGBAImage image = PatternImage(Width, Height, Channels);
  uint32_t state = 12345;
  for (uint8_t& v : image.Samples) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(v ^ (state >> 26));
  }
  return image;
}

// What the library's own one-call decoder makes of a file, split by hand
// into colour and alpha: the reference every road must meet exactly.
RGBAImage LibraryDecode(const std::vector<uint8_t>& Data) {
  RGBAImage image;
  int32_t w = 0, h = 0;
  uint8_t* p = WebPEntryPoints().WebPDecodeBGRA(Data.data(), Data.size(), &w, &h);
  if (p == nullptr) return image;
  image = {w, h, 4, {}};
  for (int64_t i = 0; i < int64_t{w} * h; ++i)
    image.Samples.insert(image.Samples.end(), {p[i * 4 + 2], p[i * 4 + 1], p[i * 4], p[i * 4 + 3]});
  WebPEntryPoints().WebPFree(p);
  return image;
}

// A lossless file of one flat colour at any size: every code has a single
// symbol, so the pixels take no bits at all and the file stays a few dozen
// bytes whatever size it claims.
std::vector<uint8_t> FlatLosslessFile(uint32_t Width, uint32_t Height) {
  std::vector<uint8_t> bits;
  int used = 0;
  auto put = [&](uint32_t Value, int Count) {
    for (int i = 0; i < Count; ++i, ++used) {
      if (used % 8 == 0) bits.push_back(0);
      bits.back() = static_cast<uint8_t>(bits.back() | (((Value >> i) & 1u) << (used % 8)));
    }
  };
  put(0x2F, 8);
  put(Width - 1, 14);
  put(Height - 1, 14);
  put(0, 1);  // no alpha
  put(0, 3);  // version
  put(0, 1);  // no transform
  put(0, 1);  // no colour cache
  put(0, 1);  // one set of codes for the whole image
  // Green, red and blue: simple codes of one 1-bit symbol (0); alpha: one
  // 8-bit symbol (255, opaque as the header says); distance: symbol 0.
  put(0b0001, 4);
  put(0b0001, 4);
  put(0b0001, 4);
  put(0b101, 3);
  put(255, 8);
  put(0b0001, 4);
  if (bits.size() % 2 != 0) bits.push_back(0);
  std::vector<uint8_t> file;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto text = [&](const char* t) { file.insert(file.end(), t, t + 4); };
  text("RIFF");
  le32(static_cast<uint32_t>(4 + 8 + bits.size()));
  text("WEBP");
  text("VP8L");
  le32(static_cast<uint32_t>(bits.size()));
  file.insert(file.end(), bits.begin(), bits.end());
  return file;
}

// Files with alpha split into bl24RGB and a channel, and files without
// alpha into the rows, from memory and from a file (fed to the decoder in
// pieces when split): always the library's own decode, whatever the size
// (odd widths, one row, one column) and kind.
TEST_F(WebPLargeRead, EveryRoadMatchesTheLibrarysOwnDecode) {
  ASSERT_TRUE(WebPAvailable(false, false));
  struct Case {
    const char* name;
    int32_t width, height, channels;
    const char* options;
    bool noisy;
  } cases[] = {
      {"lossy-alpha", 1031, 1021, 4, "-q 60 -alpha_q 50", false},
      {"lossy-alpha-noisy", 1031, 1021, 4, "-q 80 -alpha_q 50", true},
      {"lossy-alpha-exact", 777, 1500, 4, "-q 90 -alpha_q 100 -exact", true},
      {"lossless-alpha", 1031, 1021, 4, "-lossless -exact", false},
      {"lossless-alpha-noisy", 1031, 1021, 4, "-lossless -exact", true},
      {"lossless-alpha-small", 7, 5, 4, "-lossless", false},
      {"lossy-alpha-row", 333, 1, 4, "-q 70", false},
      {"lossless-alpha-column", 1, 2049, 4, "-lossless -exact", true},
      {"lossy-noisy", 1031, 1021, 3, "-q 80", true},
      {"lossless-noisy", 1031, 1021, 3, "-lossless", true},
      // Taller than a piece of the incremental decoder's many times over.
      {"lossless-noisy-tall", 301, 2900, 3, "-lossless", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("in.pam", ToPAM(c.noisy ? NoisyImage(c.width, c.height, c.channels)
                                      : PatternImage(c.width, c.height, c.channels)));
    RunTool("cwebp -quiet " + std::string(c.options) + " " + (dir / "in.pam") + " -o " + (dir / "a.webp"));
    const std::vector<uint8_t> file = dir.Read("a.webp");
    const RGBAImage expected = LibraryDecode(file);
    ASSERT_EQ(expected.Width, c.width);
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(fromFile ? "file" : "memory");
      for (bool split : {true, false}) {
        SCOPED_TRACE(split ? "split" : "four bytes");
        TBLBitmap bitmap;
        ToBitmap(PatternImage(40, 30, 4), bitmap);
        TIOParams params;
        bool read = false;
        if (fromFile) {
          vcl::TFileStream stream(dir / "a.webp", vcl::fmOpenRead);
          read = ReadWebPStream(stream, &bitmap, params, false, split);
        } else {
          read = split ? ReadSplit(file, bitmap) : ReadFour(file, bitmap);
        }
        ASSERT_TRUE(read);
        if (split) {
          EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
          EXPECT_TRUE(FromBGRWithAlpha(bitmap) == expected);
          // An alpha channel only when the file has alpha.
          if (c.channels == 3) {
            EXPECT_EQ(bitmap.AlphaChannelOpt(), nullptr);
          } else {
            ASSERT_NE(bitmap.AlphaChannelOpt(), nullptr);
            bool opaque = true;
            for (size_t i = 3; i < expected.Samples.size(); i += 4) opaque = opaque && expected.Samples[i] == 255;
            EXPECT_EQ(bitmap.AlphaChannelOpt()->Full(), opaque);
          }
        } else {
          EXPECT_EQ(bitmap.PixelFormat(), bl32RGB);
          EXPECT_TRUE(testsupport::FromBGRA(bitmap) == expected);
        }
      }
    }
  }
}

// A file cut short, read from a file: the pieces run out before the last
// row, the read fails and the earlier image stays.
TEST_F(WebPLargeRead, FileCutShortFailsAndKeepsTheEarlierImage) {
  for (const char* options : {"-lossless -exact", "-q 80 -alpha_q 50"}) {
    SCOPED_TRACE(options);
    dir.Write("in.pam", ToPAM(NoisyImage(kWidth, kHeight, 4)));
    RunTool("cwebp -quiet " + std::string(options) + " " + (dir / "in.pam") + " -o " + (dir / "a.webp"));
    const std::vector<uint8_t> file = dir.Read("a.webp");
    ASSERT_GT(file.size(), 300000u);
    const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * 3 / 4));
    dir.Write("cut.webp", cut);
    const RGBAImage earlier = PatternImage(40, 30, 4);
    for (bool split : {true, false}) {
      TBLBitmap bitmap;
      ToBitmap(earlier, bitmap);
      TIOParams params;
      vcl::TFileStream stream(dir / "cut.webp", vcl::fmOpenRead);
      EXPECT_FALSE(ReadWebPStream(stream, &bitmap, params, false, split));
      EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
      EXPECT_TRUE(FromBGRWithAlpha(bitmap) == earlier);
    }
  }
}

// A large file is mapped rather than read; one shortened by another program
// after it was opened (the stream still tells the size it had) makes the
// decoder reach past the file's new end. That must fail the read, keep the
// earlier image and leave the process running, on every road and for
// files of each kind, and a later read of an intact file succeeds.
TEST_F(WebPLargeRead, FileShortenedUnderTheReadFailsAndKeepsTheEarlierImage) {
  for (const char* options : {"-lossless -exact", "-q 80 -alpha_q 50", "-q 80 -noalpha"}) {
    SCOPED_TRACE(options);
    dir.Write("in.pam", ToPAM(NoisyImage(kWidth, kHeight, 4)));
    RunTool("cwebp -quiet " + std::string(options) + " " + (dir / "in.pam") + " -o " + (dir / "a.webp"));
    const std::vector<uint8_t> file = dir.Read("a.webp");
    ASSERT_GT(file.size(), 300000u);
    const RGBAImage earlier = PatternImage(40, 30, 4);
    for (bool split : {true, false}) {
      SCOPED_TRACE(split ? "split" : "four bytes");
      dir.Write("b.webp", file);
      TBLBitmap bitmap;
      ToBitmap(earlier, bitmap);
      TIOParams params;
      vcl::TFileStream stream(dir / "b.webp", vcl::fmOpenRead);
      std::filesystem::resize_file(dir / "b.webp", file.size() / 4);
      EXPECT_FALSE(ReadWebPStream(stream, &bitmap, params, false, split));
      EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
      EXPECT_TRUE(FromBGRWithAlpha(bitmap) == earlier);
    }
    TBLBitmap bitmap;
    TIOParams params;
    vcl::TFileStream stream(dir / "a.webp", vcl::fmOpenRead);
    ASSERT_TRUE(ReadWebPStream(stream, &bitmap, params, false, true));
    EXPECT_TRUE(FromBGRWithAlpha(bitmap) == LibraryDecode(file));
  }
}

// A few dozen bytes may not claim a picture of gigabytes: the size is
// refused by parameter reads and loads alike before anything is decoded.
// The same kind of file at a size its bytes back decodes as usual.
TEST_F(WebPLargeRead, SizesTheDataCannotBackAreRefused) {
  ASSERT_TRUE(WebPAvailable(false, false));
  const std::vector<uint8_t> small = FlatLosslessFile(2048, 2048);
  const RGBAImage expected = LibraryDecode(small);
  ASSERT_EQ(expected.Width, 2048);
  TBLBitmap bitmap;
  ASSERT_TRUE(ReadSplit(small, bitmap));
  EXPECT_TRUE(FromBGRWithAlpha(bitmap) == expected);

  const std::vector<uint8_t> bomb = FlatLosslessFile(16383, 16383);
  EXPECT_LT(bomb.size(), 64u);
  int32_t w = 0, h = 0;
  ASSERT_NE(WebPEntryPoints().WebPGetInfo(bomb.data(), bomb.size(), &w, &h), 0);
  EXPECT_EQ(w, 16383);
  for (bool paramsOnly : {true, false})
    for (bool split : {true, false}) {
      TBLBitmap target;
      ToBitmap(PatternImage(40, 30, 4), target);
      TBLMemStream stream(bomb.data(), static_cast<int64_t>(bomb.size()));
      TIOParams params;
      EXPECT_FALSE(ReadWebPStream(stream, paramsOnly ? nullptr : &target, params, paramsOnly, split));
      EXPECT_EQ(target.Width(), 40);
    }
}

}  // namespace
