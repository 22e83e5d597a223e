#include "formats/codecs/webp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/vcl_bitmap_bytes.h"
#include "formats/codecs/webp_library.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "params/image_params.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/webp_fixtures.h"

namespace {

using namespace bl;
using testsupport::FromBGRA;
using testsupport::FromBGRWithAlpha;
using testsupport::FromPAM;
using testsupport::MessageOf;
using testsupport::PatternImage;
using testsupport::RGBAImage;
using testsupport::RunTool;
using testsupport::ScratchFolder;
using testsupport::ToBitmap;
using testsupport::ToPAM;

class WebP : public testsupport::WebPLibraryTest {
protected:

  // Reads Data from Offset on; the stream must end up past the image.
  bool Read(const std::vector<uint8_t>& Data, TBLBitmap* Bitmap, TIOParams& Params, bool ParamsOnly,
            int64_t Offset = 0) {
    TBLMemStream stream(Data.data(), static_cast<int64_t>(Data.size()));
    stream.SetPosition(Offset);
    return ReadWebPStream(stream, Bitmap, Params, ParamsOnly);
  }

  std::vector<uint8_t> Write(TBLBitmap& Bitmap, TIOParams& Params) {
    vcl::TMemoryStream stream;
    WriteWebPStream(stream, &Bitmap, Params);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(p, p + stream.Size());
  }

  ScratchFolder dir{"webp-test"};
};

// Files of the reference encoder decode to exactly the pixels of its own
// decoder; the parameters say RGB at 8 bits whatever the alpha.
TEST_F(WebP, ReferenceFilesDecodeToTheReferenceDecodersPixels) {
  struct Case {
    const char* name;
    int channels;
    const char* options;
  } cases[] = {
      {"lossy", 3, "-q 80"},
      {"lossless", 3, "-lossless"},
      {"lossy-alpha", 4, "-q 60 -alpha_q 50"},
      {"lossless-alpha", 4, "-lossless -exact"},
  };
  const std::string version = RunTool("dwebp -version");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("in.pam", ToPAM(PatternImage(37, 23, c.channels)));
    RunTool("cwebp -quiet " + std::string(c.options) + " " + (dir / "in.pam") + " -o " + (dir / "a.webp"));
    RunTool("dwebp -quiet " + (dir / "a.webp") + " -pam -o " + (dir / "a.pam"));
    const RGBAImage expected = FromPAM(dir.Read("a.pam"));
    ASSERT_EQ(expected.Width, 37);

    TBLBitmap bitmap;
    TIOParams params;
    ASSERT_TRUE(Read(dir.Read("a.webp"), &bitmap, params, false));
    EXPECT_EQ(bitmap.PixelFormat(), bl32RGB);
    EXPECT_EQ(bitmap.AlphaLocation(), iaRGBA);
    EXPECT_TRUE(FromBGRA(bitmap) == expected);
    EXPECT_EQ(params.FileType(), 34);
    EXPECT_EQ(params.BitsPerSample(), 8);
    EXPECT_EQ(params.SamplesPerPixel(), 3);
    EXPECT_EQ(params.Width(), 37);
    EXPECT_EQ(params.Height(), 23);
    EXPECT_EQ(params.OriginalWidth(), 37);
    EXPECT_EQ(params.OriginalHeight(), 23);
    EXPECT_EQ(params.ImageCount(), 1);
    EXPECT_EQ(params.WIC_CodecInfo().Name, "LibWebP");
    EXPECT_EQ(params.WIC_CodecInfo().Author, "Google Inc.");
    EXPECT_EQ(params.WIC_CodecInfo().Version + "\n", version);

    // Split into an alpha channel while copying: what the bitmap's own
    // split of the fourth bytes gives.
    TBLBitmap split;
    TIOParams splitParams;
    const std::vector<uint8_t> file = dir.Read("a.webp");
    TBLMemStream stream(file.data(), static_cast<int64_t>(file.size()));
    ASSERT_TRUE(ReadWebPStream(stream, &split, splitParams, false, true));
    bitmap.SynchronizeRGBA(true, true);
    EXPECT_EQ(split.PixelFormat(), bl24RGB);
    // Only a file with alpha gets an alpha channel.
    if (c.channels == 3) {
      EXPECT_EQ(split.AlphaChannelOpt(), nullptr);
    } else {
      ASSERT_NE(split.AlphaChannelOpt(), nullptr);
      EXPECT_EQ(split.AlphaChannelOpt()->Full(), bitmap.AlphaChannelOpt()->Full());
      EXPECT_FALSE(split.AlphaChannelOpt()->Full());
    }
    EXPECT_TRUE(FromBGRWithAlpha(split) == FromBGRWithAlpha(bitmap));
    EXPECT_TRUE(FromBGRWithAlpha(split) == expected);
  }
}

// The image is read from the stream's position: one embedded after other
// data reads, for parameters and for pixels alike.
TEST_F(WebP, ReadsFromTheStreamsPosition) {
  dir.Write("in.pam", ToPAM(PatternImage(19, 11, 4)));
  RunTool("cwebp -quiet -lossless -exact " + (dir / "in.pam") + " -o " + (dir / "a.webp"));
  const std::vector<uint8_t> file = dir.Read("a.webp");
  std::vector<uint8_t> embedded(1000, 'x');
  embedded.insert(embedded.end(), {'R', 'I', 'F', 'F'});  // a false start before the image
  embedded.insert(embedded.end(), file.begin(), file.end());
  embedded.insert(embedded.end(), 300, 0);  // and something after it

  TBLBitmap alone, inside;
  TIOParams params;
  ASSERT_TRUE(Read(file, &alone, params, false));
  ASSERT_TRUE(Read(embedded, &inside, params, false, 1004));
  EXPECT_TRUE(FromBGRA(inside) == FromBGRA(alone));
  TIOParams header;
  ASSERT_TRUE(Read(embedded, nullptr, header, true, 1004));
  EXPECT_EQ(header.Width(), 19);
  EXPECT_EQ(header.Height(), 11);
  EXPECT_FALSE(Read(embedded, &inside, params, false, 0));
}

// A header behind a large chunk (here a colour profile of 100 KB) still
// answers a parameter read.
TEST_F(WebP, HeaderBehindALargeChunk) {
  dir.Write("in.pam", ToPAM(PatternImage(9, 5, 3)));
  RunTool("cwebp -quiet -q 90 " + (dir / "in.pam") + " -o " + (dir / "a.webp"));
  dir.Write("big.icc", std::vector<uint8_t>(100000, 7));
  RunTool("webpmux -set icc " + (dir / "big.icc") + " " + (dir / "a.webp") + " -o " + (dir / "big.webp"));
  const std::vector<uint8_t> big = dir.Read("big.webp");
  ASSERT_GT(big.size(), 100000u);
  TIOParams params;
  ASSERT_TRUE(Read(big, nullptr, params, true));
  EXPECT_EQ(params.Width(), 9);
  EXPECT_EQ(params.Height(), 5);
  TBLBitmap bitmap, plain;
  ASSERT_TRUE(Read(big, &bitmap, params, false));
  ASSERT_TRUE(Read(dir.Read("a.webp"), &plain, params, false));
  EXPECT_TRUE(FromBGRA(bitmap) == FromBGRA(plain));
}

// Our lossless files decode in the reference decoder to what we read, and
// the colours and alpha are the ones written.
TEST_F(WebP, LosslessOutputDecodesInTheReferenceDecoder) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const RGBAImage source = PatternImage(41, 17, channels);
    TBLBitmap bitmap;
    ToBitmap(source, bitmap);
    bitmap.SetModified(false);
    TIOParams params;
    params.SetLossless(true);
    dir.Write("ours.webp", Write(bitmap, params));
    // The bitmap comes back as it was.
    EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
    EXPECT_EQ(bitmap.AlphaChannelOpt() != nullptr, channels == 4);
    EXPECT_FALSE(bitmap.Modified());
    RGBAImage before = source;
    if (channels == 3) {
      before = PatternImage(41, 17, 4);
      for (size_t i = 3; i < before.Samples.size(); i += 4) before.Samples[i] = 255;
    }
    EXPECT_TRUE(FromBGRWithAlpha(bitmap) == before);

    RunTool("dwebp -quiet " + (dir / "ours.webp") + " -pam -o " + (dir / "ours.pam"));
    const RGBAImage reference = FromPAM(dir.Read("ours.pam"));
    TBLBitmap back;
    TIOParams readParams;
    ASSERT_TRUE(Read(dir.Read("ours.webp"), &back, readParams, false));
    const RGBAImage ours = FromBGRA(back);
    EXPECT_TRUE(ours == reference);
    // Colour under full transparency may be dropped by the encoder; all
    // else is exact.
    ASSERT_EQ(ours.Samples.size(), size_t{41 * 17 * 4});
    for (size_t i = 0, s = 0; i < ours.Samples.size(); i += 4, s += static_cast<size_t>(channels)) {
      const uint8_t alpha = channels == 4 ? source.Samples[s + 3] : 255;
      ASSERT_EQ(ours.Samples[i + 3], alpha) << i;
      if (alpha == 0) continue;
      for (int k = 0; k < 3; ++k) ASSERT_EQ(ours.Samples[i + k], source.Samples[s + k]) << i;
    }
    // The file says whether it has alpha.
    std::string info = RunTool("webpmux -info " + (dir / "ours.webp"));
    EXPECT_EQ(info.find("alpha") != std::string::npos, channels == 4) << info;
  }
}

// What the writer hands the library: the encoder by lossless and alpha,
// the quality as a percentage, rows top first without padding.
TEST_F(WebP, WriterHandsTheLibraryRowsQualityAndLayout) {
  const std::string recorder = testsupport::BuildRecorderLibrary(dir, false);
  SetWebPLibraryFileName(recorder);
  struct Case {
    int channels;
    bool lossless;
    double quality;
    const char* call;
  } cases[] = {
      {3, false, 0.75, "BGR 5x3 stride 15 q 75.00"},
      {3, false, 90, "BGR 5x3 stride 15 q 90.00"},
      {3, false, 1, "BGR 5x3 stride 15 q 100.00"},
      {4, false, 0.5, "BGRA 5x3 stride 20 q 50.00"},
      {4, false, 1.5, "BGRA 5x3 stride 20 q 1.50"},
      {3, true, 0.75, "LosslessBGR 5x3 stride 15 q -1.00"},
      {4, true, 0.75, "LosslessBGRA 5x3 stride 20 q -1.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const RGBAImage source = PatternImage(5, 3, c.channels);
    TBLBitmap bitmap;
    ToBitmap(source, bitmap);
    TIOParams params;
    params.SetLossless(c.lossless);
    params.SetImageQuality(c.quality);
    EXPECT_EQ(Write(bitmap, params), (std::vector<uint8_t>{'R', 'I', 'F', 'F', 'f', 'a', 'k', 'e'}));
    const testsupport::RecorderCall call = testsupport::LastRecorderCall(recorder);
    EXPECT_EQ(call.Call, c.call);
    std::vector<uint8_t> expected;
    for (size_t s = 0; s < source.Samples.size(); s += static_cast<size_t>(c.channels)) {
      expected.insert(expected.end(), {source.Samples[s + 2], source.Samples[s + 1], source.Samples[s]});
      if (c.channels == 4) expected.push_back(source.Samples[s + 3]);
    }
    EXPECT_EQ(call.Pixels, expected);
  }
  // The default quality is 80.
  TBLBitmap plain;
  ToBitmap(PatternImage(5, 3, 3), plain);
  TIOParams defaults;
  Write(plain, defaults);
  EXPECT_EQ(testsupport::LastRecorderCall(recorder).Call, "BGR 5x3 stride 15 q 80.00");
}

// Four bytes a pixel go to the BGRA encoders only with alpha: from the
// fourth bytes (iaRGBA) or from a channel beside them; else as BGR.
TEST_F(WebP, FourByteImagesAndTheirAlpha) {
  const std::string recorder = testsupport::BuildRecorderLibrary(dir, false);
  SetWebPLibraryFileName(recorder);
  const RGBAImage source = PatternImage(4, 2, 4);
  TIOParams params;
  params.SetLossless(true);
  std::vector<uint8_t> bgra, bgr;
  for (size_t s = 0; s < source.Samples.size(); s += 4) {
    bgra.insert(bgra.end(), {source.Samples[s + 2], source.Samples[s + 1], source.Samples[s], source.Samples[s + 3]});
    bgr.insert(bgr.end(), {source.Samples[s + 2], source.Samples[s + 1], source.Samples[s]});
  }

  // Alpha in the fourth bytes.
  TBLBitmap rgba;
  rgba.CopyFromMemory(bgra.data(), 4, 2, bl32RGB, blboTOPLEFT, 16);
  rgba.SetAlphaLocation(iaRGBA);
  Write(rgba, params);
  testsupport::RecorderCall call = testsupport::LastRecorderCall(recorder);
  EXPECT_EQ(call.Call, "LosslessBGRA 4x2 stride 16 q -1.00");
  EXPECT_EQ(call.Pixels, bgra);

  // No alpha at all: whatever the fourth bytes hold is no alpha.
  TBLBitmap noAlpha;
  noAlpha.CopyFromMemory(bgra.data(), 4, 2, bl32RGB, blboTOPLEFT, 16);
  Write(noAlpha, params);
  call = testsupport::LastRecorderCall(recorder);
  EXPECT_EQ(call.Call, "LosslessBGR 4x2 stride 12 q -1.00");
  EXPECT_EQ(call.Pixels, bgr);

  // Alpha in a channel beside bl32RGB pixels whose fourth bytes say 0.
  std::vector<uint8_t> zeroed = bgra;
  for (size_t i = 3; i < zeroed.size(); i += 4) zeroed[i] = 0;
  TBLBitmap channel;
  channel.CopyFromMemory(zeroed.data(), 4, 2, bl32RGB, blboTOPLEFT, 16);
  TBLBitmap* alpha = channel.AlphaChannel();
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 4; ++x) static_cast<uint8_t*>(alpha->GetScanline(y))[x] = bgra[(y * 4 + x) * 4 + 3];
  alpha->SetFull(false);
  Write(channel, params);
  call = testsupport::LastRecorderCall(recorder);
  EXPECT_EQ(call.Call, "LosslessBGRA 4x2 stride 16 q -1.00");
  EXPECT_EQ(call.Pixels, bgra);
  // The caller's fourth bytes stay as they were.
  EXPECT_EQ(static_cast<uint8_t*>(channel.GetScanline(0))[3], 0);
}

// The reader over a stand-in library: the pixels as it decoded them, its
// version in the codec information.
TEST_F(WebP, ReaderOverAnotherLibrary) {
  SetWebPLibraryFileName(testsupport::BuildRecorderLibrary(dir, false));
  const std::vector<uint8_t> fake = {'F', 'A', 'K', 'E', 3, 2};
  TBLBitmap bitmap;
  TIOParams params;
  ASSERT_TRUE(Read(fake, &bitmap, params, false));
  ASSERT_EQ(bitmap.Width(), 3);
  ASSERT_EQ(bitmap.Height(), 2);
  EXPECT_EQ(bitmap.PixelFormat(), bl32RGB);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t i = 0; i < 12; ++i)
      EXPECT_EQ(static_cast<uint8_t*>(bitmap.GetScanline(y))[i], static_cast<uint8_t>((y * 12 + i) * 7 + 1));
  EXPECT_EQ(params.WIC_CodecInfo().Version, "1.2.3");

  // Parameters only: the bitmap is not touched.
  TBLBitmap untouched;
  untouched.Allocate(1, 1, bl24RGB, 0, 255);
  TIOParams header;
  ASSERT_TRUE(Read(fake, &untouched, header, true));
  EXPECT_EQ(untouched.Width(), 1);
  EXPECT_EQ(header.Width(), 3);
  EXPECT_EQ(header.Height(), 2);
  EXPECT_EQ(header.FileType(), 34);
}

// One export missing: the library is given up and the reader says no.
TEST_F(WebP, LibraryMissingAnExport) {
  SetWebPLibraryFileName(testsupport::BuildRecorderLibrary(dir, true));
  TIOParams params;
  TBLBitmap bitmap;
  EXPECT_FALSE(Read({'F', 'A', 'K', 'E', 3, 2}, &bitmap, params, false));
  EXPECT_FALSE(WebPLibraryLoaded());
  const std::string log = G().DLLLoadingLog();
  EXPECT_NE(log.find("\r\nBLWebP Create: FAILED\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("BLWebP Create: ok"), std::string::npos) << log;
}

// Without the library the reader answers False and the writer raises.
TEST_F(WebP, NoLibrary) {
  SetWebPLibraryFileName("/nonexistent/libwebp.so.7");
  dir.Write("in.pam", ToPAM(PatternImage(5, 4, 3)));
  RunTool("cwebp -quiet " + (dir / "in.pam") + " -o " + (dir / "a.webp"));
  TBLBitmap bitmap;
  TIOParams params;
  EXPECT_FALSE(Read(dir.Read("a.webp"), &bitmap, params, false));
  EXPECT_FALSE(Read(dir.Read("a.webp"), &bitmap, params, true));
  EXPECT_EQ(params.FileType(), 0);
  ToBitmap(PatternImage(5, 4, 3), bitmap);
  EXPECT_EQ(MessageOf([&] { Write(bitmap, params); }),
            "A library file (libwebp.so.7) required for WebP support was not found");
}

// Bad input never raises and never reads as an image; whatever decodes
// from damaged data is the decoder's whole picture.
TEST_F(WebP, DamagedInputs) {
  dir.Write("in.pam", ToPAM(PatternImage(30, 20, 4)));
  RunTool("cwebp -quiet -q 70 " + (dir / "in.pam") + " -o " + (dir / "lossy.webp"));
  RunTool("cwebp -quiet -lossless " + (dir / "in.pam") + " -o " + (dir / "lossless.webp"));
  for (const char* name : {"lossy.webp", "lossless.webp"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = dir.Read(name);
    TIOParams params;
    TBLBitmap bitmap;
    EXPECT_FALSE(Read({}, &bitmap, params, false));
    for (size_t cut : {size_t{4}, size_t{12}, size_t{20}, size_t{30}, file.size() / 2, file.size() - 1}) {
      const std::vector<uint8_t> truncated(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(Read(truncated, &bitmap, params, false)) << cut;
    }
    for (size_t at = 12; at < file.size(); at += 7) {
      std::vector<uint8_t> damaged = file;
      damaged[at] ^= 0x5A;
      TBLBitmap out;
      TIOParams p;
      if (Read(damaged, &out, p, false)) {
        EXPECT_EQ(out.Width(), p.Width());
        EXPECT_EQ(out.Height(), p.Height());
      }
    }
  }
  // The writer refuses an empty image.
  TBLBitmap empty;
  TIOParams params;
  EXPECT_EQ(MessageOf([&] { Write(empty, params); }), "WebP encoding failed");
}

TEST(VclBitmapBytes, PackedRowsFromTheTop) {
  vcl::TBitmap bitmap;
  for (vcl::TPixelFormat format : {vcl::pf24bit, vcl::pf32bit}) {
    const int bytes = format == vcl::pf24bit ? 3 : 4;
    bitmap.SetPixelFormat(format);
    bitmap.SetSize(3, 2);  // rows of 9 bytes are padded to 12 in the bitmap
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t i = 0; i < 3 * bytes; ++i) static_cast<uint8_t*>(bitmap.ScanLine(y))[i] = uint8_t(y * 100 + i);
    std::vector<uint8_t> out;
    VclBitmapToBytes(&bitmap, out);
    std::vector<uint8_t> expected;
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t i = 0; i < 3 * bytes; ++i) expected.push_back(uint8_t(y * 100 + i));
    EXPECT_EQ(out, expected) << bytes;
  }
  bitmap.SetPixelFormat(vcl::pf8bit);
  std::vector<uint8_t> out;
  EXPECT_EQ(MessageOf([&] { VclBitmapToBytes(&bitmap, out); }), "Unsupported pixel format");
}

}  // namespace
