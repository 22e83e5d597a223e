// JPEG files of 12-bit samples through the JPEG reader: dcmcjpeg's streams
// (the DICOM toolkit is the one 12-bit encoder Debian has) against
// dcmdjpeg's samples, scaled to the bitmap's depth; the header read and
// the load agree, and what stays refused fails both.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "tests/formats/dicom_codec_support.h"
#include "tests/formats/jpeg_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace dicomcodec;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 37, kHeight = 23;

class JpegDeep : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  void TearDown() override { FreeGlobalSettings(); }
  testsupport::ScratchFolder fDir{"jpeg-deep"};

  // A dcmcjpeg stream of 12-bit samples (Process: +ee, +ep ...) and
  // dcmdjpeg's samples of it (colour: RGB, little endian words).
  void Make(int Samples, const std::string& Process, Bytes& Stream, std::vector<uint16_t>& Expected) {
    std::mt19937 random(7);
    Bytes pixels;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        for (int c = 0; c < Samples; ++c) {
          const uint32_t v = (uint32_t(x * 109 + y * 173 + c * 900) + random() % 41) % 4096;
          pixels.push_back(uint8_t(v));
          pixels.push_back(uint8_t(v >> 8));
        }
    MakeNativeFile(fDir, "in", pixels, kWidth, kHeight, Samples, 16, 12);
    std::string log;
    ASSERT_TRUE(fDir.Run("dcmcjpeg " + Process + " in.dcm out.dcm", &log)) << log;
    Stream = PixelData(fDir.Read("out.dcm"));
    const Bytes words = DecompressedByDcmtk(fDir, "out.dcm");
    Expected.clear();
    for (size_t i = 0; i + 1 < words.size(); i += 2) Expected.push_back(uint16_t(words[i] | words[i + 1] << 8));
    ASSERT_EQ(Expected.size(), size_t(kWidth) * kHeight * size_t(Samples));
  }
};

// Grey and colour, sequential and progressive, in the file's own depth and
// in 24-bit RGB: dcmdjpeg's samples shifted up by 4, or their top 8 bits;
// the header read reports what the load finds.
TEST_F(JpegDeep, TwelveBitSamplesScaledLikeDeepSamplesElsewhere) {
  struct Case {
    int samples;
    const char* process;
    bool progressive;
  } cases[] = {{1, "+ee", false}, {3, "+ee", false}, {1, "+ep", true}, {3, "+ep", true}};
  for (const Case& c : cases) {
    Bytes stream;
    std::vector<uint16_t> expected;
    Make(c.samples, c.process, stream, expected);
    ASSERT_FALSE(HasFailure());
    for (bool native : {true, false}) {
      SCOPED_TRACE(std::to_string(c.samples) + " samples " + c.process + (native ? " native" : " 24-bit"));
      const jpegtest::TLoad header = jpegtest::ReadJpeg(stream, true, native);
      EXPECT_FALSE(header.Aborting);
      jpegtest::TLoad load = jpegtest::ReadJpeg(stream, false, native);
      ASSERT_FALSE(load.Aborting);
      EXPECT_EQ(load.Rows, kHeight);
      for (const TIOParams* p : {header.Params.get(), load.Params.get()}) {
        EXPECT_EQ(p->Width(), kWidth);
        EXPECT_EQ(p->Height(), kHeight);
        EXPECT_EQ(p->BitsPerSample(), 12);
        EXPECT_EQ(p->SamplesPerPixel(), c.samples);
        EXPECT_EQ(p->JPEG_ColorSpace(), c.samples == 1 ? ioJPEG_GRAYLEV : ioJPEG_YCbCr);
        EXPECT_EQ(p->JPEG_Progressive(), c.progressive);
      }
      TBLBitmap& b = *load.Bitmap;
      ASSERT_EQ(b.PixelFormat(), !native ? bl24RGB : c.samples == 1 ? bl16g : bl48RGB);
      ASSERT_EQ(b.Width(), kWidth);
      int64_t wrong = 0;
      for (int y = 0; y < kHeight; ++y) {
        const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
        const auto* words = reinterpret_cast<const uint16_t*>(row);
        for (int x = 0; x < kWidth; ++x) {
          const uint16_t* e = expected.data() + (size_t(y) * kWidth + size_t(x)) * size_t(c.samples);
          if (native) {
            for (int k = 0; k < c.samples; ++k) wrong += words[x * c.samples + k] != uint16_t(e[k] << 4);
          } else {
            const uint16_t r = e[0], g = e[c.samples == 1 ? 0 : 1], bl = e[c.samples == 1 ? 0 : 2];
            wrong += row[3 * x + 2] != (r >> 4) || row[3 * x + 1] != (g >> 4) || row[3 * x] != (bl >> 4);
          }
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// The markers before the scan serve as on the 8-bit path: the JFIF
// resolution, comments in the marker list (the JFIF header not), the ICC
// profile in the parameters and beside the 16-bit pixels.
TEST_F(JpegDeep, MarkersResolutionAndProfileAsForEightBits) {
  Bytes stream;
  std::vector<uint16_t> expected;
  Make(1, "+ee", stream, expected);
  ASSERT_FALSE(HasFailure());
  TBLICC srgb;
  srgb.Assign_sRGBProfile();
  ASSERT_GT(srgb.RawLength(), 0);
  const Bytes profile(srgb.Raw(), srgb.Raw() + srgb.RawLength());
  const Bytes jfif = {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0x01, 0x2C, 0x00, 0x96, 0, 0};  // 300 x 150 dpi
  const Bytes comment = {'d', 'e', 'e', 'p'};
  Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  icc.insert(icc.end(), profile.begin(), profile.end());
  auto segment = [](uint8_t Code, const Bytes& Data) {
    Bytes s{0xFF, Code, uint8_t((Data.size() + 2) >> 8), uint8_t(Data.size() + 2)};
    s.insert(s.end(), Data.begin(), Data.end());
    return s;
  };
  // In place of the encoder's own JFIF header.
  size_t after = 2;
  if (stream[2] == 0xFF && stream[3] == 0xE0) after = 4 + size_t(stream[4] << 8 | stream[5]);
  Bytes file(stream.begin(), stream.begin() + 2);
  for (const Bytes& s : {segment(0xE0, jfif), segment(0xFE, comment), segment(0xE2, icc)})
    file.insert(file.end(), s.begin(), s.end());
  file.insert(file.end(), stream.begin() + long(after), stream.end());

  for (bool paramsOnly : {true, false}) {
    SCOPED_TRACE(paramsOnly ? "header" : "load");
    jpegtest::TLoad l = jpegtest::ReadJpeg(file, paramsOnly, true);
    ASSERT_FALSE(l.Aborting);
    EXPECT_EQ(l.Params->DpiX(), 300);
    EXPECT_EQ(l.Params->DpiY(), 150);
    TBLMarkerList& markers = *l.Params->JPEG_MarkerList();
    ASSERT_EQ(markers.Count(), 2);
    EXPECT_EQ(markers.GetMarkerType(0), 0xFE);
    EXPECT_EQ(markers.GetMarkerLength(0), 4);
    EXPECT_EQ(markers.GetMarkerType(1), 0xE2);
    ASSERT_NE(l.Params->InputICCProfileIfAssigned(), nullptr);
    EXPECT_EQ(Bytes(l.Params->InputICCProfileIfAssigned()->Raw(),
                    l.Params->InputICCProfileIfAssigned()->Raw() + l.Params->InputICCProfileIfAssigned()->RawLength()),
              profile);
    if (!paramsOnly) {
      EXPECT_EQ(l.Bitmap->PixelFormat(), bl16g);
      EXPECT_EQ(l.Bitmap->ColorProfile()->RawLength(), int32_t(profile.size()));
    }
  }
}

// Deep streams the 12-bit library does not take, and damaged ones: the
// header read fails as the load does when the frame header shows it, and
// the load never succeeds nor throws.
TEST_F(JpegDeep, RefusedDeepStreamsFailTheHeaderReadToo) {
  Bytes stream;
  std::vector<uint16_t> expected;
  Make(1, "+ee", stream, expected);
  ASSERT_FALSE(HasFailure());
  size_t sof = 0;
  for (size_t k = 2; k + 1 < stream.size() && sof == 0; ++k)
    if (stream[k] == 0xFF && stream[k + 1] == 0xC1) sof = k;
  ASSERT_GT(sof, 0u);
  auto patched = [&](size_t At, uint8_t Value) {
    Bytes d = stream;
    d[At] = Value;
    return d;
  };
  TLosslessImage lossless;
  lossless.precision = 12;
  lossless.width = 9;
  lossless.height = 6;
  lossless.components = 1;
  for (int k = 0; k < 9 * 6; ++k) lossless.samples.push_back(uint16_t((k * 331) % 4096));
  TLosslessImage lossless16 = lossless;
  lossless16.precision = 16;
  struct Case {
    const char* what;
    Bytes data;
    bool headerFails;
  } cases[] = {
      {"12-bit lossless", EncodeLossless(lossless), true},
      {"16-bit lossless", EncodeLossless(lossless16), true},
      {"12-bit baseline frame", patched(sof + 1, 0xC0), true},
      {"12-bit hierarchical frame", patched(sof + 1, 0xC5), true},
      {"12-bit arithmetic frame", patched(sof + 1, 0xC9), true},
      {"precision 16", patched(sof + 4, 16), true},
      {"two components", patched(sof + 9, 2), true},
      {"cut in the scan", Bytes(stream.begin(), stream.begin() + long(stream.size() / 2)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jpegtest::TLoad header;
    EXPECT_NO_THROW(header = jpegtest::ReadJpeg(c.data, true, true));
    EXPECT_EQ(header.Aborting, c.headerFails);
    for (bool native : {true, false}) {
      jpegtest::TLoad load;
      EXPECT_NO_THROW(load = jpegtest::ReadJpeg(c.data, false, native));
      EXPECT_TRUE(load.Aborting);
    }
  }
}

// The 12-bit library cannot be stopped half-way, so a file of more scans
// than the codec's cap is refused before it is handed over; the header
// read still answers.
TEST_F(JpegDeep, ScansPastTheCapAreRefused) {
  Bytes stream;
  std::vector<uint16_t> expected;
  Make(1, "+ep", stream, expected);
  ASSERT_FALSE(HasFailure());
  ASSERT_LT(jpegtest::ScanCount(stream), kJPEGMaxScans);
  EXPECT_FALSE(jpegtest::ReadJpeg(stream).Aborting);
  for (int32_t scans : {kJPEGMaxScans + 1, 3000}) {
    const Bytes bomb = jpegtest::WithRepeatedLastScan(stream, scans);
    EXPECT_FALSE(jpegtest::ReadJpeg(bomb, true).Aborting) << scans;
    jpegtest::TLoad load = jpegtest::ReadJpeg(bomb, false, true);
    EXPECT_TRUE(load.Aborting) << scans;
    EXPECT_EQ(load.Rows, 0) << scans;
  }
}

}  // namespace
