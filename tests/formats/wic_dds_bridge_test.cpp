// The imaging-component bridge over the real layer with DDS files:
// ImageMagick's files read through the entries against ImageMagick's own
// decoding, and our files read back by ImageMagick.
#include <gtest/gtest.h>

#include <cstring>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/wic.h"
#include "foundation/streams.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::RunTool;
using testsupport::ScratchFolder;

class WICDdsBridge : public ::testing::Test {
protected:
  void SetUp() override {
    SetWICAvailableOverride(std::nullopt);
    ASSERT_TRUE(IsWICAvailable()) << "the layer's factory is part of this build";
    // 7 x 5 with a soft alpha ramp.
    ASSERT_TRUE(dir.Run("convert -size 7x5 gradient:red-blue \\( -size 7x5 gradient:white-gray30 \\) "
                        "-alpha off -compose copy_opacity -composite in.png"));
  }

  // ImageMagick's RGBA of a file.
  std::vector<uint8_t> MagickRGBA(const std::string& File) {
    const std::string rgba = RunTool("convert '" + File + "[0]' -depth 8 rgba:-");
    return std::vector<uint8_t>(rgba.begin(), rgba.end());
  }

  bool Read(const std::vector<uint8_t>& Bytes, TBLBitmap* Bitmap, TIOParams& Params, bool ParamsOnly = false) {
    TBLMemStream stream(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    const bool result = ReadWICStream(stream, 32, Bitmap, ParamsOnly, progress, Params);
    EXPECT_EQ(result, !aborting);
    return result;
  }

  ScratchFolder dir{"wic-dds-bridge"};
};

TEST_F(WICDdsBridge, ImageMagickFilesReadThroughTheEntries) {
  ASSERT_TRUE(dir.Run("convert in.png -define dds:compression=none -define dds:mipmaps=0 plain.dds"));
  const std::vector<uint8_t> bytes = dir.Read("plain.dds");
  const std::vector<uint8_t> expected = MagickRGBA(dir / "plain.dds");
  ASSERT_EQ(expected.size(), 7u * 5 * 4);

  TBLMemStream probe(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(IsWICFormatStream(probe, 32));
  EXPECT_TRUE(IsWICFormatStream(probe, 99));
  EXPECT_FALSE(IsWICFormatStream(probe, 33));
  EXPECT_EQ(ProbeWICStream(probe), 1);

  // Outside native mode: bl24RGB with the alpha in the channel.
  TBLBitmap bitmap;
  TIOParams params;
  params.SetNativePixelFormat(false);
  ASSERT_TRUE(Read(bytes, &bitmap, params));
  ASSERT_EQ(bitmap.Width(), 7);
  ASSERT_EQ(bitmap.Height(), 5);
  ASSERT_EQ(bitmap.PixelFormat(), bl24RGB);
  TBLBitmap* alpha = bitmap.AlphaChannelOpt();
  ASSERT_NE(alpha, nullptr);
  for (int32_t y = 0; y < 5; ++y) {
    const auto* p = static_cast<const uint8_t*>(bitmap.GetScanline(y));
    const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
    for (int32_t x = 0; x < 7; ++x) {
      const uint8_t* e = &expected[(size_t(y) * 7 + x) * 4];
      ASSERT_EQ((std::vector<int>{p[x * 3 + 2], p[x * 3 + 1], p[x * 3], a[x]}),
                (std::vector<int>{e[0], e[1], e[2], e[3]}))
          << x << "," << y;
    }
  }
  EXPECT_EQ(params.FileType(), 32);
  EXPECT_EQ(params.ImageCount(), 1);
  EXPECT_FALSE(params.WIC_CodecInfo().Name.empty());

  // Native mode: the alpha in the fourth byte.
  TBLBitmap native;
  TIOParams nativeParams;
  nativeParams.SetNativePixelFormat(true);
  ASSERT_TRUE(Read(bytes, &native, nativeParams));
  ASSERT_EQ(native.PixelFormat(), bl32RGB);
  EXPECT_EQ(native.AlphaLocation(), iaRGBA);
  EXPECT_EQ(static_cast<const uint8_t*>(native.GetScanline(4))[6 * 4 + 3], expected[(4 * 7 + 6) * 4 + 3]);

  // Parameters only.
  TIOParams only;
  ASSERT_TRUE(Read(bytes, nullptr, only, true));
  EXPECT_EQ(only.Width(), 7);
  EXPECT_EQ(only.Height(), 5);
  EXPECT_EQ(only.BitsPerSample(), 8);
}

// Outside native mode straight alpha lands in 24-bit colour and the alpha
// channel, the same bytes native mode keeps in 32 bits; the channel is
// marked full only when every pixel is opaque; a bitmap read into before
// keeps nothing of its old picture or channel.
TEST_F(WICDdsBridge, StraightAlphaSplitsIntoColourAndChannel) {
  ASSERT_TRUE(dir.Run("convert in.png -define dds:compression=dxt5 -define dds:mipmaps=0 soft.dds"));
  // BC1 carries alpha, but these pixels are all opaque.
  ASSERT_TRUE(dir.Run("convert -size 9x6 gradient:green-yellow -alpha set -define dds:compression=dxt1 "
                      "-define dds:mipmaps=0 opaque.dds"));
  TBLBitmap reused;
  TIOParams first;
  first.SetNativePixelFormat(true);
  ASSERT_TRUE(Read(dir.Read("soft.dds"), &reused, first));
  ASSERT_EQ(reused.PixelFormat(), bl32RGB);
  // A BC1 picture whose blocks show no transparent pixel has no alpha at
  // all: 24-bit colour in either mode, no channel, the old one gone.
  for (const auto& [name, opaque] : {std::pair<const char*, bool>{"soft.dds", false}, {"opaque.dds", true}}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = dir.Read(name);
    TBLBitmap native;
    TIOParams nativeParams;
    nativeParams.SetNativePixelFormat(true);
    ASSERT_TRUE(Read(bytes, &native, nativeParams));
    ASSERT_EQ(native.PixelFormat(), opaque ? bl24RGB : bl32RGB);
    TIOParams params;
    params.SetNativePixelFormat(false);
    ASSERT_TRUE(Read(bytes, &reused, params));
    ASSERT_EQ(reused.PixelFormat(), bl24RGB);
    ASSERT_EQ(reused.Width(), native.Width());
    ASSERT_EQ(reused.Height(), native.Height());
    if (opaque) {
      EXPECT_EQ(reused.AlphaChannelOpt(), nullptr);
      EXPECT_EQ(native.AlphaChannelOpt(), nullptr);
      for (int32_t y = 0; y < native.Height(); ++y)
        ASSERT_EQ(std::memcmp(reused.GetScanline(y), native.GetScanline(y), size_t(native.Width()) * 3), 0) << y;
      continue;
    }
    EXPECT_EQ(reused.AlphaLocation(), iaAlphaChannel);
    TBLBitmap* alpha = reused.AlphaChannelOpt();
    ASSERT_NE(alpha, nullptr);
    ASSERT_EQ(alpha->PixelFormat(), bl8g);
    EXPECT_FALSE(alpha->Full());
    for (int32_t y = 0; y < native.Height(); ++y) {
      const auto* n = static_cast<const uint8_t*>(native.GetScanline(y));
      const auto* p = static_cast<const uint8_t*>(reused.GetScanline(y));
      const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
      for (int32_t x = 0; x < native.Width(); ++x)
        ASSERT_EQ((std::vector<int>{p[x * 3], p[x * 3 + 1], p[x * 3 + 2], a[x]}),
                  (std::vector<int>{n[x * 4], n[x * 4 + 1], n[x * 4 + 2], n[x * 4 + 3]}))
            << x << "," << y;
    }
  }
}

// Our files: straight alpha kept from the fourth byte and from an alpha
// channel alike.
TEST_F(WICDdsBridge, OurFilesReadBackByImageMagick) {
  TBLBitmap bitmap(4, 3, bl32RGB, 0, 255);
  for (int32_t y = 0; y < 3; ++y) {
    auto* p = static_cast<uint8_t*>(bitmap.GetScanline(y));
    for (int32_t x = 0; x < 4; ++x) {
      p[x * 4] = uint8_t(20 * x);        // blue
      p[x * 4 + 1] = uint8_t(50 * y);    // green
      p[x * 4 + 2] = 200;                // red
      p[x * 4 + 3] = uint8_t(60 * x + 10 * y + 5);
    }
  }
  bitmap.SetAlphaLocation(iaRGBA);
  ASSERT_EQ(bitmap.AlphaLocation(), iaRGBA);

  vcl::TMemoryStream stream;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  WriteWICStream(stream, 32, &bitmap, progress, params);
  ASSERT_FALSE(aborting);
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  dir.Write("ours.dds", std::vector<uint8_t>(data, data + stream.Size()));
  const std::vector<uint8_t> rgba = MagickRGBA(dir / "ours.dds");
  ASSERT_EQ(rgba.size(), 4u * 3 * 4);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      const uint8_t* e = &rgba[(size_t(y) * 4 + x) * 4];
      EXPECT_EQ((std::vector<int>{e[0], e[1], e[2], e[3]}),
                (std::vector<int>{200, 50 * y, 20 * x, 60 * x + 10 * y + 5}))
          << x << "," << y;
    }

  // bl24RGB with a channel: the alpha is written, the colour of a
  // transparent pixel kept.
  TBLBitmap blended(2, 1, bl24RGB, 0, 255);
  auto* p = static_cast<uint8_t*>(blended.GetScanline(0));
  for (int32_t i = 0; i < 6; ++i) p[i] = 40;
  TBLBitmap* alpha = blended.AlphaChannel();
  alpha->Fill(255);
  static_cast<uint8_t*>(alpha->GetScanline(0))[0] = 0;
  alpha->SetFull(false);
  vcl::TMemoryStream second;
  WriteWICStream(second, 32, &blended, progress, params);
  ASSERT_FALSE(aborting);
  const auto* bytes = static_cast<const uint8_t*>(second.Memory());
  dir.Write("blended.dds", std::vector<uint8_t>(bytes, bytes + second.Size()));
  EXPECT_EQ(MagickRGBA(dir / "blended.dds"), (std::vector<uint8_t>{40, 40, 40, 0, 40, 40, 40, 255}));
}

// Cut and damaged files end in Aborting, never in a crash.
TEST_F(WICDdsBridge, DamagedFilesAbort) {
  ASSERT_TRUE(dir.Run("convert in.png -define dds:compression=dxt5 -define dds:mipmaps=0 bc3.dds"));
  const std::vector<uint8_t> bytes = dir.Read("bc3.dds");
  for (size_t cut : {size_t{0}, size_t{4}, size_t{100}, size_t{128}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    TBLBitmap bitmap;
    TIOParams params;
    EXPECT_FALSE(Read(part, &bitmap, params));
  }
  std::vector<uint8_t> huge = bytes;
  huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;  // height
  TBLBitmap bitmap;
  TIOParams params;
  EXPECT_FALSE(Read(huge, &bitmap, params));
}

// A file cut inside its smaller mip levels: the top picture reads, and the
// frames whose data are missing are refused by the parameter read as by
// the load (the header and the file's size tell).
TEST_F(WICDdsBridge, FramesCutOffAreRefusedByTheParameterReadToo) {
  ASSERT_TRUE(dir.Run("convert in.png -resize 16x8! -define dds:compression=none -define dds:mipmaps=2 mips.dds"));
  const std::vector<uint8_t> whole = dir.Read("mips.dds");
  ASSERT_GT(whole.size(), 128u);
  ASSERT_EQ(whole[28], 3);  // mip levels: 16 x 8, 8 x 4 and 4 x 2
  // The bytes per pixel from the top level's pitch; the last two levels go.
  const size_t pixelBytes = (whole[20] | whole[21] << 8) / 16;
  ASSERT_TRUE(pixelBytes == 3 || pixelBytes == 4) << pixelBytes;
  const std::vector<uint8_t> bytes(whole.begin(),
                                   whole.end() - static_cast<std::ptrdiff_t>(pixelBytes * (8 * 4 + 4 * 2) - 2));
  TBLBitmap bitmap;
  TIOParams params;
  ASSERT_TRUE(Read(whole, &bitmap, params, true));
  EXPECT_EQ(params.ImageCount(), 3);
  for (int32_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    params.SetImageIndex(frame);
    EXPECT_TRUE(Read(whole, &bitmap, params, true));
    EXPECT_EQ(Read(bytes, &bitmap, params, true), frame == 0);
    EXPECT_EQ(Read(bytes, &bitmap, params), frame == 0);
  }
}

}  // namespace
