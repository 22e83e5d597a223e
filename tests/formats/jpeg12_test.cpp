// The two DICOM JPEG decoders of the codec plug-in: 12-bit JPEG through the
// 12-bit IJG stand-in (dcmcjpeg +ee streams against dcmdjpeg's pixels) and
// the lossless process through the frame decoder's own decoder; damaged
// and unsupported streams end with the aborting flag, never an exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "platform/codecplugin/bllib_jpeg12.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/dicom_codec_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace dicomcodec;

constexpr int kWidth = 29, kHeight = 21;

// 12-bit samples (in 16-bit words), a gradient with noise.
std::vector<uint8_t> Samples12(int Samples, unsigned Seed) {
  std::mt19937 random(Seed);
  std::vector<uint8_t> out;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < Samples; ++c) {
        const uint32_t v = (uint32_t(x * 97 + y * 151 + c * 700) + random() % 61) % 4096;
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
      }
  return out;
}

struct TFixture12 {
  std::vector<uint8_t> stream;    // the JPEG datastream
  std::vector<uint8_t> expected;  // dcmdjpeg's samples, little endian words
};

// A dcmcjpeg +ee stream of a 12-bit image and what dcmdjpeg makes of it
// (colour: RGB samples, converted from the file's YCbCr).
TFixture12 MakeFixture12(int Samples, const std::string& Options = "") {
  testsupport::ScratchFolder folder;
  MakeNativeFile(folder, "in", Samples12(Samples, 3), kWidth, kHeight, Samples, 16, 12);
  std::string log;
  EXPECT_TRUE(folder.Run("dcmcjpeg +ee " + Options + " in.dcm out.dcm", &log)) << log;
  return {PixelData(folder.Read("out.dcm")), DecompressedByDcmtk(folder, "out.dcm")};
}

struct TLoad {
  int32_t rows = 0;
  bool aborting = false;
  bool threw = false;
  std::unique_ptr<TBLBitmap> bitmap = std::make_unique<TBLBitmap>();
  TIOParams params;
};

std::unique_ptr<TLoad> Load(const std::vector<uint8_t>& Data, bool Lossless, int Start = 0) {
  auto load = std::make_unique<TLoad>();
  auto stream = codectest::StreamOf(Data, Start);
  TProgressRec progress;
  InitSilentProgressRec(load->aborting, true, progress);
  try {
    load->rows = Lossless ? ReadLosslessJPEGViaPlugIn(*stream, load->bitmap.get(), load->params, progress, true)
                          : ReadJPEG12BitViaPlugIn(*stream, load->bitmap.get(), load->params, progress, true);
  } catch (...) {
    load->threw = true;
  }
  return load;
}

// Grey and colour (YCbCr 4:2:2 in the file): the same samples as dcmdjpeg,
// exactly, since both run the same 12-bit library; the parameters as the
// DICOM reader expects them.
TEST(Jpeg12, GreyAndColourMatchDcmdjpeg) {
  for (int samples : {1, 3}) {
    const TFixture12 f = MakeFixture12(samples);
    ASSERT_FALSE(f.stream.empty());
    // The stand-in alone.
    codecplugin::TJPEG12Image image;
    ASSERT_TRUE(codecplugin::DecompressJPEG12(f.stream.data(), f.stream.size(), image)) << samples;
    EXPECT_EQ(image.Width, kWidth);
    EXPECT_EQ(image.Height, kHeight);
    EXPECT_EQ(image.Components, samples);
    std::vector<uint8_t> bytes(image.Samples.size() * 2);
    std::memcpy(bytes.data(), image.Samples.data(), bytes.size());
    EXPECT_EQ(bytes, f.expected) << samples;
    // Through the reader, after some bytes it has to skip.
    const std::unique_ptr<TLoad> load = Load(f.stream, false, 11);
    EXPECT_FALSE(load->threw);
    EXPECT_FALSE(load->aborting);
    EXPECT_EQ(load->rows, kHeight);
    EXPECT_EQ(load->bitmap->PixelFormat(), samples == 1 ? bl16g : bl48RGB);
    // JPEG has no alpha: none is added, or the frame shows as nothing.
    EXPECT_EQ(load->bitmap->AlphaChannelOpt(), nullptr);
    EXPECT_EQ(RowBytes(*load->bitmap), f.expected) << samples;
    EXPECT_EQ(load->params.BitsPerSample(), 12);
    EXPECT_EQ(load->params.SamplesPerPixel(), samples);
    EXPECT_EQ(load->params.ImageCount(), 1);
    EXPECT_EQ(load->params.Width(), kWidth);
    EXPECT_EQ(load->params.Height(), kHeight);
    EXPECT_EQ(load->params.JPEG_ColorSpace(), samples == 1 ? ioJPEG_GRAYLEV : ioJPEG_YCbCr);
  }
}

// Data cut short, or a frame header the stand-in does not take: a failed
// load with nothing decoded, never an exception or a crash.
TEST(Jpeg12, DamagedAndUnsupportedStreamsAbort) {
  const TFixture12 f = MakeFixture12(1);
  ASSERT_GT(f.stream.size(), 200u);
  size_t sof = 0;
  for (size_t k = 0; k + 1 < f.stream.size(); ++k)
    if (f.stream[k] == 0xFF && f.stream[k + 1] == 0xC1) sof = k;
  ASSERT_GT(sof, 0u);
  struct Case {
    std::string what;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases;
  for (size_t cut : {size_t(3), sof + 5, sof + 40, f.stream.size() / 2, f.stream.size() - 40})
    cases.push_back({"cut at " + std::to_string(cut), std::vector<uint8_t>(f.stream.begin(), f.stream.begin() + long(cut))});
  auto patched = [&](const std::string& What, size_t At, uint8_t Value) {
    std::vector<uint8_t> d = f.stream;
    d[At] = Value;
    cases.push_back({What, d});
  };
  patched("precision 8", sof + 4, 8);
  patched("precision 16", sof + 4, 16);
  patched("lossless frame", sof + 1, 0xC3);
  patched("arithmetic frame", sof + 1, 0xC9);
  patched("height 0", sof + 5, 0), cases.back().data[sof + 6] = 0;
  patched("two components", sof + 9, 2);
  {
    // 65535 x 65535 x 3 words: refused before anything is allocated.
    std::vector<uint8_t> d = f.stream;
    d[sof + 5] = d[sof + 6] = d[sof + 7] = d[sof + 8] = 0xFF;
    cases.push_back({"too large", d});
  }
  cases.push_back({"no JPEG", std::vector<uint8_t>(300, 0x11)});
  for (const Case& c : cases) {
    codecplugin::TJPEG12Image image;
    EXPECT_FALSE(codecplugin::DecompressJPEG12(c.data.data(), c.data.size(), image)) << c.what;
    const std::unique_ptr<TLoad> load = Load(c.data, false);
    EXPECT_FALSE(load->threw) << c.what;
    EXPECT_TRUE(load->aborting) << c.what;
    EXPECT_EQ(load->rows, 0) << c.what;
  }
}

// ---- The lossless decoder of the plug-in ------------------------------------------------

TLosslessImage Image(int Precision, int Components) {
  TLosslessImage s;
  s.precision = Precision;
  s.width = 7;
  s.height = 5;
  s.components = Components;
  for (int k = 0; k < 7 * 5 * Components; ++k) s.samples.push_back(uint16_t((k * 37 + 11) % (1 << Precision)));
  return s;
}

// Three 8-bit components: bl24RGB with blue first; one: bl8g, or bl16g
// above 8 bits.
TEST(LosslessPlugIn, FormatsAndSampleOrder) {
  struct Case {
    int precision, components;
    TBLPixelFormat format;
    int bitsPerSample;
  };
  const Case cases[] = {{8, 3, bl24RGB, 8}, {8, 1, bl8g, 8}, {5, 1, bl8g, 8}, {12, 1, bl16g, 12}, {16, 1, bl16g, 16}};
  for (const Case& c : cases) {
    const TLosslessImage s = Image(c.precision, c.components);
    const std::unique_ptr<TLoad> load = Load(EncodeLossless(s), true, 5);
    EXPECT_FALSE(load->threw);
    ASSERT_FALSE(load->aborting) << c.precision;
    EXPECT_EQ(load->rows, 5);
    ASSERT_EQ(load->bitmap->PixelFormat(), c.format);
    EXPECT_EQ(load->bitmap->AlphaChannelOpt(), nullptr);
    EXPECT_EQ(load->params.BitsPerSample(), c.bitsPerSample);
    EXPECT_EQ(load->params.SamplesPerPixel(), c.components);
    EXPECT_EQ(load->params.JPEG_ColorSpace(), c.components == 1 ? ioJPEG_GRAYLEV : ioJPEG_RGB);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        const size_t k = size_t(y * 7 + x) * size_t(c.components);
        const auto* row = static_cast<const uint8_t*>(load->bitmap->GetScanline(y));
        if (c.format == bl24RGB) {
          EXPECT_EQ(row[3 * x + 2], s.samples[k]);
          EXPECT_EQ(row[3 * x + 1], s.samples[k + 1]);
          EXPECT_EQ(row[3 * x], s.samples[k + 2]);
        } else if (c.format == bl8g) {
          EXPECT_EQ(row[x], s.samples[k]);
        } else {
          EXPECT_EQ(reinterpret_cast<const uint16_t*>(row)[x], s.samples[k]);
        }
      }
  }
}

TEST(LosslessPlugIn, BadStreamsAbortWithoutRows) {
  const std::vector<uint8_t> good = EncodeLossless(Image(8, 3));
  const std::vector<uint8_t> twelveBitColour = EncodeLossless(Image(12, 3));
  const std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() / 2));
  const std::vector<uint8_t> soiOnly = {0xFF, 0xD8, 0xFF, 0xC3};
  for (const auto* data : {&twelveBitColour, &cut, &soiOnly}) {
    const std::unique_ptr<TLoad> load = Load(*data, true);
    EXPECT_FALSE(load->threw);
    EXPECT_TRUE(load->aborting);
    EXPECT_EQ(load->rows, 0);
  }
}

}  // namespace
