// The JPEG reader: pixels against djpeg (the same library) on files from
// cjpeg and ImageMagick, CMYK against Pillow, metadata written by exiftool
// and wrjpgcom, the ICC pre-scan, the stream length, and damaged files.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "params/annotations.h"
#include "params/metadata.h"
#include "platform/rtl/streams.h"
#include "tests/formats/jpeg_test_support.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/resident_growth.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using jpegtest::CJpeg;
using jpegtest::DJpeg;
using jpegtest::ReadJpeg;
using jpegtest::TestPicture;
using jpegtest::TLoad;
using jpegtest::TPnm;
using Bytes = std::vector<uint8_t>;

// Each test runs with fresh global settings and imaging services and its own scratch folder, in
// which the external tools read and write their files. The folder is a member, so it exists before
// SetUp runs and goes only after TearDown.
class JpegReader : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  // A test may change the global settings and leave them changed, as the InteropIndex test does
  // with colour management; this pairing with SetUp keeps such a change out of the next test.
  void TearDown() override { FreeGlobalSettings(); }
  testsupport::ScratchFolder fDir{"jpeg-reader"};
};

// Every pixel of Bitmap against djpeg's (red first): a bl24RGB bitmap holds
// blue first; a bl8g one the grey sample.
void ExpectPixelsEqual(TBLBitmap& Bitmap, const TPnm& Expected, const std::string& What) {
  // The sizes are checked first because the loops below run over Expected's dimensions and would
  // otherwise index rows the bitmap lacks. An ASSERT here leaves only this helper: the calling
  // test is marked as failed but carries on.
  ASSERT_EQ(Bitmap.Width(), Expected.Width) << What;
  ASSERT_EQ(Bitmap.Height(), Expected.Height) << What;
  // Differences are counted and reported once at the end, so a wholly wrong picture gives one
  // message with the number of bad pixels instead of one for each pixel.
  int64_t wrong = 0;
  for (int32_t y = 0; y < Expected.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    const uint8_t* e = Expected.Row(y);
    for (int32_t x = 0; x < Expected.Width; ++x) {
      if (Bitmap.PixelFormat() == bl8g) {
        ASSERT_EQ(Expected.Channels, 1) << What;
        wrong += row[x] != e[x];
      } else {
        const uint8_t* p = row + 3 * x;
        // A grey reference has one sample per pixel, which all three bytes of a 24-bit pixel must
        // equal. This is the case of a grey file loaded without the native form.
        const uint8_t r = Expected.Channels == 1 ? e[x] : e[3 * x], g = Expected.Channels == 1 ? e[x] : e[3 * x + 1],
                      b = Expected.Channels == 1 ? e[x] : e[3 * x + 2];
        wrong += p[2] != r || p[1] != g || p[0] != b;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << What;
}

// ---- Segment surgery on files

struct TSegment {
  size_t At = 0;  // offset of FF
  uint8_t Code = 0;
  size_t Length = 0;  // whole segment, FF and code included
};

// The marker segments from SOI up to and including SOS.
std::vector<TSegment> Segments(const Bytes& J) {
  std::vector<TSegment> out;
  // SOI has no length field, so it is entered by hand with its two bytes. Its presence at index 0
  // lets callers copy or cut it like any other segment.
  out.push_back({0, 0xD8, 2});
  size_t i = 2;
  // Four bytes must remain, for the marker and its length field; whether the segment's body fits
  // is not checked. Fill bytes are not skipped either, so the function suits files straight from
  // an encoder and not those padded with extra FF.
  while (i + 4 <= J.size() && J[i] == 0xFF) {
    const uint8_t code = J[i + 1];
    // The stored length counts its own two bytes but not the marker, hence the added 2: FF E0 00
    // 10 is a segment of 2 + 16 = 18 bytes.
    const size_t len = 2 + (static_cast<size_t>(J[i + 2]) << 8 | J[i + 3]);
    out.push_back({i, code, len});
    // The entropy-coded data behind the SOS header has no length to step over, so the walk ends
    // here and SOS is the last entry.
    if (code == 0xDA) break;
    i += len;
  }
  return out;
}

// Builds a marker segment around Data. The length field includes itself, so 6 bytes of data are
// stored as 00 08. Data may hold at most 65533 bytes, as a larger size would not fit the two
// length bytes.
Bytes Segment(uint8_t Code, const Bytes& Data) {
  Bytes s{0xFF, Code, static_cast<uint8_t>((Data.size() + 2) >> 8), static_cast<uint8_t>(Data.size() + 2)};
  s.insert(s.end(), Data.begin(), Data.end());
  return s;
}

// Bytes inserted after the SOI (and the JFIF APP0 when there is one).
Bytes InsertAfterHeader(const Bytes& J, const Bytes& What) {
  size_t at = 2;
  // The length field at offset 4 counts itself, so the segment ends at 4 plus its value: with the
  // usual 16, the insertion point is 20. Keeping APP0 directly behind SOI leaves the JFIF header
  // where decoders look for it.
  if (J.size() > 4 && J[2] == 0xFF && J[3] == 0xE0) at = 4 + (J[4] << 8 | J[5]);
  Bytes out(J.begin(), J.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), What.begin(), What.end());
  out.insert(out.end(), J.begin() + static_cast<std::ptrdiff_t>(at), J.end());
  return out;
}

// Builds one APP2 segment of a split profile: the identifier with its closing zero, the chunk's
// number, the count of chunks, then the payload. Numbers start at 1. The count is written as
// given, so a test can announce more chunks than it supplies.
Bytes IccChunk(uint8_t Number, uint8_t Count, const Bytes& Payload) {
  Bytes d{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, Number, Count};
  d.insert(d.end(), Payload.begin(), Payload.end());
  return Segment(0xE2, d);
}

std::unique_ptr<vcl::TMemoryStream> StreamOf(const Bytes& B) {
  auto s = std::make_unique<vcl::TMemoryStream>();
  if (!B.empty()) s->Write(B.data(), static_cast<int64_t>(B.size()));
  // Writing leaves the position at the end, so it is set back for the reader. Empty input gives an
  // empty stream.
  s->SetPosition(0);
  return s;
}

// Runs the ICC pre-scan alone on a file and returns the profile it assembled. An empty result
// stands both for no profile object and for one without data. The pre-scan must also put the
// stream back where it was, which is checked on each call.
std::vector<uint8_t> ProfileOf(const Bytes& J) {
  TIOParams params(nullptr);
  auto s = StreamOf(J);
  ReadJPEGICCProfile(*s, params);
  EXPECT_EQ(s->Position(), 0);
  const TBLICC* icc = params.InputICCProfileIfAssigned();
  if (icc == nullptr || icc->Raw() == nullptr) return {};
  return Bytes(icc->Raw(), icc->Raw() + icc->RawLength());
}

// ---- Pixels

TEST_F(JpegReader, PixelsEqualDjpegForEveryCodingProcessAndSampling) {
  // Neither 67 nor 45 is a multiple of 8 (67 = 8 x 8 + 3, 45 = 5 x 8 + 5), so the last block
  // column and row are partly padding, and the reader has to crop them as djpeg does.
  const TPnm colour = TestPicture(67, 45);
  const TPnm grey = TestPicture(67, 45, 1);
  struct Case {
    const char* args;
    bool grey;
    bool native;
  } cases[] = {
      {"-quality 95", false, false},
      {"-quality 30 -sample 1x1", false, false},
      {"-sample 2x1", false, false},
      {"-sample 2x2 -optimize", false, false},
      {"-progressive", false, false},
      {"-arithmetic", false, false},
      {"-progressive -arithmetic -sample 2x2", false, false},
      {"-restart 1", false, false},
      {"-grayscale", false, false},
      {"-grayscale", false, true},
      {"-quality 70", true, true},
      {"-rgb", false, false},
      {"-rgb -progressive", false, true},
  };
  for (const Case& c : cases) {
    const Bytes j = CJpeg(fDir, c.grey ? grey : colour, c.args);
    TLoad l = ReadJpeg(j, false, c.native);
    const std::string what = std::string(c.args) + (c.native ? " native" : "");
    EXPECT_FALSE(l.Aborting) << what;
    EXPECT_EQ(l.Rows, 45) << what;
    // A file is grey either because its source was or because cjpeg was told to drop the colour.
    // SamplesPerPixel describes the file and is 1 in both cases, while the bitmap is bl8g only
    // when the native form is asked for.
    const bool greyFile = c.grey || std::string(c.args).find("-grayscale") != std::string::npos;
    EXPECT_EQ(l.Bitmap->PixelFormat(), greyFile && c.native ? bl8g : bl24RGB) << what;
    EXPECT_EQ(l.Params->SamplesPerPixel(), greyFile ? 1 : 3) << what;
    EXPECT_EQ(l.Params->JPEG_Progressive(), std::string(c.args).find("-progressive") != std::string::npos) << what;
    ExpectPixelsEqual(*l.Bitmap, DJpeg(fDir, j), what);
  }
}

TEST_F(JpegReader, ScaledLoadsEqualDjpegScaleAndParametersStayUnscaled) {
  const Bytes j = CJpeg(fDir, TestPicture(400, 300), "-sample 2x2");
  // loadW and loadH matter for ioJPEG_AUTOCALC, where 0 x 0 sets no target and gives full size.
  // The denominator is both the scale the reader must report and the one handed to djpeg for the
  // reference picture.
  struct Case {
    TIOJPEGScale scale;
    int32_t loadW, loadH;
    int32_t denominator;
  } cases[] = {
      {ioJPEG_FULLSIZE, 0, 0, 1},  {ioJPEG_HALF, 0, 0, 2},    {ioJPEG_QUARTER, 0, 0, 4},
      {ioJPEG_EIGHTH, 0, 0, 8},    {ioJPEG_AUTOCALC, 0, 0, 1},
      // 60 x 60 fits as 60 x 45: 1/4 gives 100 x 75, 1/8 would give 50 x 37;
      // 40 x 40 fits as 40 x 30, which 1/8 covers.
      {ioJPEG_AUTOCALC, 60, 60, 4}, {ioJPEG_AUTOCALC, 40, 40, 8},
  };
  for (const Case& c : cases) {
    // The same settings serve the full load and the parameter read below, so the two must come to
    // the same scale.
    auto prepare = [&](TIOParams& p) {
      p.SetJPEG_Scale(c.scale);
      p.SetLoadToWidth(c.loadW);
      p.SetLoadToHeight(c.loadH);
    };
    const std::string what = "denominator " + std::to_string(c.denominator);
    TLoad l = ReadJpeg(j, false, false, prepare);
    EXPECT_FALSE(l.Aborting) << what;
    EXPECT_EQ(l.Params->JPEG_Scale_Used(), c.denominator) << what;
    EXPECT_EQ(l.Params->OriginalWidth(), 400) << what;
    ExpectPixelsEqual(*l.Bitmap, DJpeg(fDir, j, "-scale 1/" + std::to_string(c.denominator)), what);

    // A parameter read decodes no rows and reports the file's own 400 x 300, yet it must already
    // work out which scale a load would use.
    TLoad p = ReadJpeg(j, true, false, prepare);
    EXPECT_FALSE(p.Aborting) << what;
    EXPECT_EQ(p.Rows, 0);
    EXPECT_EQ(p.Params->Width(), 400) << what;
    EXPECT_EQ(p.Params->Height(), 300) << what;
    EXPECT_EQ(p.Params->JPEG_Scale_Used(), c.denominator) << what;
  }
}

// An Adobe CMYK file holds its samples inverted, as blCMYK does: they reach
// the bitmap unchanged, and the 24-bit road converts them as blCMYK.
TEST_F(JpegReader, CMYKAndYCCKSamplesAreStoredAsBlCMYK) {
  fDir.Write("src.ppm", jpegtest::PnmBytes(TestPicture(40, 24)));
  // Pillow and the transcoding below both start from this one file.
  ASSERT_TRUE(fDir.Run("convert src.ppm -colorspace CMYK -quality 92 im.jpg"));
  // Plain CMYK and YCCK of the same samples through the library itself.
  const Bytes im = fDir.Read("im.jpg");
  // Decodes im.jpg to CMYK rows and feeds them straight to a compressor, once for each colour
  // space, so the two files differ in coding and not in source samples.
  for (J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
    jpeg_decompress_struct d{};
    jpeg_compress_struct c{};
    jpeg_error_mgr e1{}, e2{};
    d.err = jpeg_std_error(&e1);
    c.err = jpeg_std_error(&e2);
    jpeg_create_decompress(&d);
    jpeg_create_compress(&c);
    jpeg_mem_src(&d, im.data(), im.size());
    jpeg_read_header(&d, TRUE);
    // The output space has to be chosen between reading the header and starting the decompression,
    // which fixes the output format.
    d.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&d);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // The library allocates this buffer and may replace it as it grows, so out and outSize are
    // final only after jpeg_finish_compress. The caller frees it, here after the bytes are copied
    // to the file.
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = d.output_width;
    c.image_height = d.output_height;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // jpeg_set_defaults needs in_color_space and picks a file colour space of its own, so the
    // wanted space and the quality are set after it; in the other order they would be overwritten.
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, space);
    jpeg_set_quality(&c, 92, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(d.output_width * 4);
    while (d.output_scanline < d.output_height) {
      uint8_t* r = row.data();
      jpeg_read_scanlines(&d, &r, 1);
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_finish_compress(&c);
    fDir.Write(space == JCS_CMYK ? "cmyk.jpg" : "ycck.jpg", Bytes(out, out + outSize));
    free(out);
    jpeg_destroy_decompress(&d);
    jpeg_destroy_compress(&c);
  }
  for (const char* name : {"im.jpg", "cmyk.jpg", "ycck.jpg"}) {
    const std::string n = name;
    // Pillow writes its samples as a tight block of 40 x 4 = 160 bytes per row. The mode check
    // makes sure that it saw four channels, as the comparison below relies on.
    ASSERT_TRUE(fDir.Run("/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + n +
                         "'); assert im.mode=='CMYK'; open('" + n + ".raw','wb').write(im.tobytes())\""))
        << n;
    const Bytes pillow = fDir.Read(n + ".raw");
    const Bytes j = fDir.Read(n);
    TLoad l = ReadJpeg(j, false, true);
    EXPECT_FALSE(l.Aborting) << n;
    // The coding of im.jpg is left to convert, so only the two files encoded above have a colour
    // space known beforehand.
    if (n != "im.jpg") {
      EXPECT_EQ(int{l.Params->JPEG_ColorSpace()}, int{n == "cmyk.jpg" ? ioJPEG_CMYK : ioJPEG_YCbCrK}) << n;
    }
    EXPECT_EQ(l.Params->SamplesPerPixel(), 4);
    ASSERT_EQ(l.Bitmap->PixelFormat(), blCMYK) << n;
    ASSERT_EQ(pillow.size(), size_t{40 * 24 * 4}) << n;
    int64_t wrong = 0;
    for (int32_t y = 0; y < 24; ++y) {
      const auto* row = static_cast<const uint8_t*>(l.Bitmap->GetScanline(y));
      // Pillow returns CMYK with 255 as full ink, the reverse of the stored samples, so a stored 0
      // must match a Pillow value of 255.
      for (int32_t i = 0; i < 40 * 4; ++i) wrong += row[i] != 255 - pillow[static_cast<size_t>(y) * 160 + i];
    }
    EXPECT_EQ(wrong, 0) << n;

    // The 24-bit road: the same samples through the conversion routine.
    TLoad rgb = ReadJpeg(j, false, false);
    EXPECT_FALSE(rgb.Aborting) << n;
    ASSERT_EQ(rgb.Bitmap->PixelFormat(), bl24RGB) << n;
    std::vector<uint8_t> expected(40 * 3);
    for (int32_t y = 0; y < 24; ++y) {
      // The rows just checked against Pillow are the source here, so this isolates the conversion.
      // The output order is BGR because a bl24RGB row holds blue first.
      ConvertColorRow(l.Bitmap->GetScanline(y), blcmsCMYK, expected.data(), nullptr, 40, blcmsBGR);
      EXPECT_EQ(std::memcmp(rgb.Bitmap->GetScanline(y), expected.data(), expected.size()), 0) << n << " row " << y;
    }
  }
}

// ---- Resolution and metadata

TEST_F(JpegReader, ResolutionFollowsTheJFIFUnitAndEXIFOnlyForAnAspectRatio) {
  fDir.Write("src.ppm", jpegtest::PnmBytes(TestPicture(16, 16)));
  struct Case {
    const char* make;
    const char* exif;
    int32_t dpiX, dpiY;
  } cases[] = {
      {"convert src.ppm -units PixelsPerInch -density 150x75 x.jpg", "", 150, 75},
      // Dots per centimetre are truncated: 118 x 2.54 = 299.72.
      {"convert src.ppm -units PixelsPerCentimeter -density 118 x.jpg", "", 299, 299},
      // cjpeg writes unit 0 with 1:1; EXIF then tells the resolution.
      {"cjpeg -outfile x.jpg src.ppm", "-EXIF:XResolution=300 -EXIF:YResolution=300 -EXIF:ResolutionUnit=inches", 300,
       300},
      {"cjpeg -outfile x.jpg src.ppm", "-EXIF:XResolution=100 -EXIF:YResolution=100 -EXIF:ResolutionUnit=cm", 254, 254},
      // A real JFIF resolution wins over EXIF.
      {"convert src.ppm -units PixelsPerInch -density 72 x.jpg",
       "-EXIF:XResolution=300 -EXIF:YResolution=300 -EXIF:ResolutionUnit=inches", 72, 72},
  };
  for (const Case& c : cases) {
    // The old x.jpg is removed first, so a tool that writes nothing cannot leave the previous
    // case's file to be tested again.
    ASSERT_TRUE(fDir.Run(std::string("rm -f x.jpg && ") + c.make)) << c.make;
    if (*c.exif != 0) {
      ASSERT_TRUE(fDir.Run(std::string("exiftool -q -overwrite_original ") + c.exif + " x.jpg"));
    }
    TLoad l = ReadJpeg(fDir.Read("x.jpg"), true);
    EXPECT_FALSE(l.Aborting) << c.make;
    // EXIF values per centimetre are converted to dots per inch: 100 x 2.54 = 254. A parameter
    // read is enough for this, as resolution comes from the header segments.
    EXPECT_EQ(l.Params->DpiX(), c.dpiX) << c.make << " " << c.exif;
    EXPECT_EQ(l.Params->DpiY(), c.dpiY) << c.make << " " << c.exif;
  }
}

TEST_F(JpegReader, MetadataFromExiftoolAndWrjpgcomReadsBack) {
  // A profile over one segment: exiftool splits it into chunks.
  TBLICC adobe;
  adobe.Assign_AdobeRGB1998();
  // A real profile gives a valid header, and padding makes it too long for one segment. A chunk
  // carries at most 65533 - 14 = 65519 bytes of profile, so two hold 131038 and 150000 bytes need
  // three.
  Bytes profile(adobe.Raw(), adobe.Raw() + adobe.RawLength());
  profile.resize(150000, 0x5A);
  // An ICC profile starts with its own size as a big-endian 32-bit number. It has to follow the
  // padding: 00 02 49 F0 is 2 x 65536 + 18928 = 150000.
  profile[0] = 0;
  profile[1] = 0x02;
  profile[2] = 0x49;
  profile[3] = 0xF0;  // 150000
  fDir.Write("big.icc", profile);
  fDir.Write("src.ppm", jpegtest::PnmBytes(TestPicture(32, 24)));
  ASSERT_TRUE(fDir.Run("cjpeg -outfile x.jpg src.ppm && wrjpgcom -replace -comment 'a comment' x.jpg > y.jpg"));
  // The # after Orientation makes exiftool take 6 as the raw tag value and not as a description.
  // Value 6 asks for a quarter turn, which is why the 32 x 24 picture must come out as 24 x 32.
  ASSERT_TRUE(fDir.Run("exiftool -q -overwrite_original -EXIF:Artist=Somebody -EXIF:Orientation#=6 "
                       "-IPTC:ObjectName=Harbour -IPTC:Keywords=boats -XMP-dc:Title=Evening "
                       "'-ICC_Profile<=big.icc' y.jpg"));
  std::string log;
  fDir.Run("exiftool -v2 y.jpg | grep -c 'APP2'", &log);
  ASSERT_GE(std::stoi(log), 3) << "the profile should take three segments";

  const Bytes j = fDir.Read("y.jpg");
  TLoad l = ReadJpeg(j, false, false, [](TIOParams& p) { p.SetJPEG_EnableAdjustOrientation(true); });
  EXPECT_FALSE(l.Aborting);
  EXPECT_EQ(l.Params->EXIF_Artist(), "Somebody");
  // At least two, for the name and the keyword; the test leaves room for further records.
  EXPECT_GE(l.Params->IPTC_Info()->Count(), 2);
  EXPECT_NE(l.Params->XMP_Info().find("Evening"), std::string::npos);
  const TBLICC* icc = l.Params->InputICCProfileIfAssigned();
  ASSERT_NE(icc, nullptr);
  ASSERT_EQ(icc->RawLength(), 150000);
  EXPECT_EQ(Bytes(icc->Raw(), icc->Raw() + icc->RawLength()), profile);
  // Turned upright: 24 x 32, and the orientation is done.
  EXPECT_EQ(l.Bitmap->Width(), 24);
  EXPECT_EQ(l.Bitmap->Height(), 32);
  EXPECT_EQ(l.Params->EXIF_Orientation(), 1);

  TBLMarkerList& m = *l.Params->JPEG_MarkerList();
  const int32_t com = m.IndexOf(0xFE);
  ASSERT_GE(com, 0);
  // The string is built from pointer and length, so the comment needs no terminating zero and a
  // wrong length would show.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.GetMarkerData(com)), m.GetMarkerLength(com)), "a comment");
  EXPECT_EQ(m.IndexOf(0xE0), -1) << "the JFIF header is the writer's";
  // 0xE1 is APP1, which carries EXIF and XMP, and 0xED is APP13, which carries IPTC. The raw
  // markers stay in the list even though their content has also been parsed into the parameters.
  EXPECT_GE(m.IndexOf(0xE1), 0);
  EXPECT_GE(m.IndexOf(0xED), 0);

  // Without metadata wanted, only the markers come.
  TLoad bare = ReadJpeg(j, true, false, [](TIOParams& p) { p.SetGetMetaData(false); });
  EXPECT_EQ(bare.Params->EXIF_Artist(), "");
  EXPECT_GE(bare.Params->JPEG_MarkerList()->IndexOf(0xE1), 0);
}

TEST_F(JpegReader, OnlyTheFirstAPP0IsDropped) {
  const Bytes j = CJpeg(fDir, TestPicture(16, 16), "");
  // The test depends on cjpeg placing its JFIF APP0 right behind SOI: the inserted JFXX segment
  // then becomes the second APP0, the one that must survive.
  ASSERT_EQ(j[3], 0xE0);
  const Bytes jfxx = InsertAfterHeader(j, Segment(0xE0, {'J', 'F', 'X', 'X', 0, 0x13}));
  TLoad l = ReadJpeg(jfxx, true);
  TBLMarkerList& m = *l.Params->JPEG_MarkerList();
  ASSERT_EQ(m.IndexOf(0xE0), 0);
  // The length is that of the data alone, without marker and length field: four letters, a zero
  // and 0x13 make 6.
  EXPECT_EQ(m.GetMarkerLength(0), 6);
  EXPECT_EQ(m.GetMarkerData(0)[0], 'J');
  EXPECT_EQ(m.GetMarkerData(0)[1], 'F');
  EXPECT_EQ(m.GetMarkerData(0)[2], 'X');
}

// An interoperability index "R03" stands for Adobe RGB when no profile is
// embedded.
TEST_F(JpegReader, InteropIndexR03MeansAdobeRGB) {
  fDir.Write("src.ppm", jpegtest::PnmBytes(TestPicture(16, 16)));
  ASSERT_TRUE(fDir.Run("cjpeg -outfile x.jpg src.ppm && exiftool -q -overwrite_original -InteropIndex=R03 x.jpg"));
  TLoad l = ReadJpeg(fDir.Read("x.jpg"));
  EXPECT_FALSE(l.Aborting);
  const TBLICC* icc = l.Params->InputICCProfileIfAssigned();
  ASSERT_NE(icc, nullptr);
  TBLICC adobe;
  adobe.Assign_AdobeRGB1998();
  // Stops on unequal lengths, so the comparison below cannot read past the shorter profile.
  ASSERT_EQ(icc->RawLength(), adobe.RawLength());
  EXPECT_EQ(std::memcmp(icc->Raw(), adobe.Raw(), adobe.RawLength()), 0);
  // Without colour management the bitmap carries the profile.
  EXPECT_EQ(l.Bitmap->ColorProfile()->RawLength(), adobe.RawLength());
  EXPECT_EQ(l.Params->EXIF_InteropIndex(), "R03");
  ExpectPixelsEqual(*l.Bitmap, DJpeg(fDir, fDir.Read("x.jpg")), "without colour management");

  // With it the pixels are converted from Adobe RGB, and the index, now
  // applied, is reset.
  BLGlobalSettings()->SetEnableCMS(true);
  // The setting is global and holds until TearDown. The earlier load was made before it, so its
  // bitmap serves as the unconverted reference for the rows compared below.
  TLoad managed = ReadJpeg(fDir.Read("x.jpg"));
  EXPECT_FALSE(managed.Aborting);
  EXPECT_EQ(managed.Params->EXIF_InteropIndex(), "");
  EXPECT_EQ(managed.Params->EXIF_InteropVersion(), "");
  ASSERT_EQ(managed.Bitmap->Width(), 16);
  // Counts rows, not pixels. One differing row is enough, since the test asks only whether a
  // conversion took place and not what the exact colours are.
  int32_t differ = 0;
  for (int32_t y = 0; y < 16; ++y)
    differ += std::memcmp(managed.Bitmap->GetScanline(y), l.Bitmap->GetScanline(y), 16 * 3) != 0;
  EXPECT_GT(differ, 0) << "the colours should be converted";
}

// ---- ICC pre-scan and stream length

TEST_F(JpegReader, ICCChunksAssembleByNumberWhateverTheirOrderAndDamage) {
  const Bytes j = CJpeg(fDir, TestPicture(16, 16), "");
  // Each payload has its own letter and length, so a swapped, lost or doubled chunk changes the
  // assembled bytes.
  const Bytes a(300, 'a'), b(200, 'b'), c(100, 'c');
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes abc = cat({a, b, c});
  // "ICC_PROFILE" with no room for the chunk header.
  Bytes shortChunk = Segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0});
  // The expected bytes follow the chunk numbers and not the file order. A gap does not discard the
  // profile: with chunk 2 of 3 absent, the result is a followed by c.
  struct Case {
    const char* what;
    Bytes segments;
    Bytes expected;
  } cases[] = {
      {"in order", cat({IccChunk(1, 3, a), IccChunk(2, 3, b), IccChunk(3, 3, c)}), abc},
      {"2, 1, 3", cat({IccChunk(2, 3, b), IccChunk(1, 3, a), IccChunk(3, 3, c)}), abc},
      {"too short to be a chunk", cat({shortChunk, IccChunk(1, 3, a), IccChunk(2, 3, b), IccChunk(3, 3, c)}), abc},
      {"a number repeated: the last one holds", cat({IccChunk(1, 3, c), IccChunk(1, 3, a), IccChunk(2, 3, b),
                                                     IccChunk(3, 3, c)}),
       abc},
      {"fill bytes before a marker", cat({Bytes{0xFF, 0xFF, 0xFF}, IccChunk(1, 2, a), Bytes{0xFF}, IccChunk(2, 2, b)}),
       cat({a, b})},
      {"a chunk missing", cat({IccChunk(1, 3, a), IccChunk(3, 3, c)}), cat({a, c})},
      {"none", Bytes{}, Bytes{}},
  };
  for (const Case& k : cases) EXPECT_EQ(ProfileOf(InsertAfterHeader(j, k.segments)), k.expected) << k.what;

  // A chunk after the frame header is not the image's.
  const auto segs = Segments(j);
  // Becomes the offset just past the baseline frame header (SOF0), which is what cjpeg writes
  // without -progressive. The file is split there, so the chunk lands between complete segments.
  size_t sof = 0;
  for (const TSegment& s : segs)
    if (s.Code == 0xC0) sof = s.At + s.Length;
  Bytes late(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(sof));
  const Bytes chunk = IccChunk(1, 1, a);
  late.insert(late.end(), chunk.begin(), chunk.end());
  late.insert(late.end(), j.begin() + static_cast<std::ptrdiff_t>(sof), j.end());
  // The chunk is well formed and complete on its own, 1 of 1, so only its place behind the frame
  // header can be the reason for ignoring it.
  EXPECT_TRUE(ProfileOf(late).empty());
}

TEST_F(JpegReader, StreamLengthEndsAfterTheFirstEOI) {
  // A progressive file has several scans with markers between them, so the length can be found
  // only by walking on past the first scan.
  const Bytes j = CJpeg(fDir, TestPicture(40, 30), "-progressive");
  Bytes withTail = j;
  // The tail starts with a second EOI. A search that took the last EOI in the stream would give a
  // result two bytes too long.
  for (uint8_t v : {0xFF, 0xD9, 1, 2, 3}) withTail.push_back(v);
  // Fill bytes before the first marker after SOI.
  Bytes filled(j.begin(), j.begin() + 2);
  filled.insert(filled.end(), {0xFF, 0xFF});
  filled.insert(filled.end(), j.begin() + 2, j.end());
  struct Case {
    const char* what;
    Bytes data;
    int64_t offset;
    int32_t expected;
  } cases[] = {
      {"plain", j, 0, static_cast<int32_t>(j.size())},
      {"trailing data", withTail, 0, static_cast<int32_t>(j.size())},
      {"fill bytes", filled, 0, static_cast<int32_t>(filled.size())},
  };
  for (const Case& c : cases) {
    // Seven foreign bytes come first and the stream is placed behind them: the length has to be
    // counted from the current position, which must be unchanged afterwards.
    Bytes data(7, 0x11);
    data.insert(data.end(), c.data.begin(), c.data.end());
    auto s = StreamOf(data);
    s->SetPosition(7);
    EXPECT_EQ(GetJPEGStreamLength(*s), c.expected) << c.what;
    EXPECT_EQ(s->Position(), 7) << c.what;
  }
}

// ---- Modes

TEST_F(JpegReader, MaxRowsAndProgressAbortLeaveTheRestBlack) {
  const Bytes j = CJpeg(fDir, TestPicture(32, 40), "");
  const TPnm ref = DJpeg(fDir, j);
  // Only the first rows.
  {
    TLoad l;
    auto s = StreamOf(j);
    TProgressRec progress;
    InitSilentProgressRec(l.Aborting, true, progress);
    // The 5 is the row limit. It bounds the rows decoded but not the bitmap, which keeps the
    // picture's full height with the remaining rows zeroed, and stopping there does not count as a
    // failure.
    l.Rows = ReadJPEGStream(*s, nullptr, l.Bitmap.get(), *l.Params, progress, false, false, true, false, true, true, 5,
                            false);
    EXPECT_FALSE(l.Aborting);
    EXPECT_EQ(l.Rows, 5);
    ASSERT_EQ(l.Bitmap->Height(), 40);
    for (int32_t y = 0; y < 40; ++y) {
      const auto* row = static_cast<const uint8_t*>(l.Bitmap->GetScanline(y));
      for (int32_t x = 0; x < 32; ++x) {
        const uint8_t* e = ref.Row(y) + 3 * x;
        if (y < 5) {
          // The reference holds red first and the bitmap blue first, so byte 0 is compared with
          // e[2] and byte 2 with e[0].
          ASSERT_TRUE(row[3 * x] == e[2] && row[3 * x + 2] == e[0]) << y;
        } else {
          ASSERT_TRUE(row[3 * x] == 0 && row[3 * x + 1] == 0 && row[3 * x + 2] == 0) << y;
        }
      }
    }
  }
  // The progress event sees every percent up to 100; an abort from it stops
  // the rows and reports failure.
  for (bool abort : {false, true}) {
    TLoad l;
    auto s = StreamOf(j);
    TProgressRec progress;
    InitSilentProgressRec(l.Aborting, true, progress);
    std::vector<int32_t> seen;
    // This is the same flag that InitSilentProgressRec was given. Setting it inside the event is
    // how a caller stops a load, and it stays set as the reader's failure result.
    bool* flag = &l.Aborting;
    progress.OnProgress = [&](vcl::TObject*, int32_t per) {
      seen.push_back(per);
      if (abort && per >= 50) *flag = true;
    };
    l.Rows = ReadJPEGStream(*s, nullptr, l.Bitmap.get(), *l.Params, progress, false, false, true, false, true, true,
                            -1, false);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    if (abort) {
      EXPECT_TRUE(l.Aborting);
      // The event first reports 50 percent after 20 of the 40 rows, and no further row may be
      // counted once the flag is set.
      EXPECT_EQ(l.Rows, 20);
      const auto* last = static_cast<const uint8_t*>(l.Bitmap->GetScanline(39));
      EXPECT_EQ(last[0] | last[1] | last[2], 0);
    } else {
      EXPECT_FALSE(l.Aborting);
      EXPECT_EQ(seen.back(), 100);
    }
  }
}

// Tables of an abbreviated datastream come from a stream of their own; bad
// tables fail the read, they do not raise out of it.
TEST_F(JpegReader, TablesStreamServesTheImageAndBadTablesFailQuietly) {
  const Bytes j = CJpeg(fDir, TestPicture(48, 32), "-sample 2x2");
  Bytes tables{0xFF, 0xD8}, image;
  size_t afterHeader = 0;
  // Splits the file as an abbreviated datastream would be: quantisation (DB) and Huffman (C4)
  // tables go to one stream with its own SOI and EOI, and the other headers, SOI included, go to
  // the image. The scan header is only noted here and copied below together with the data behind
  // it.
  for (const TSegment& s : Segments(j)) {
    if (s.Code == 0xDB || s.Code == 0xC4)
      tables.insert(tables.end(), j.begin() + static_cast<std::ptrdiff_t>(s.At),
                    j.begin() + static_cast<std::ptrdiff_t>(s.At + s.Length));
    else if (s.Code != 0xDA)
      image.insert(image.end(), j.begin() + static_cast<std::ptrdiff_t>(s.At),
                   j.begin() + static_cast<std::ptrdiff_t>(s.At + s.Length));
    else
      afterHeader = s.At;
  }
  tables.insert(tables.end(), {0xFF, 0xD9});
  image.insert(image.end(), j.begin() + static_cast<std::ptrdiff_t>(afterHeader), j.end());

  struct Case {
    const char* what;
    Bytes tables;
    bool fails;
  } cases[] = {
      {"good tables", tables, false},
      {"damaged quantisation table", [&] {
         Bytes t = tables;
         // Offsets 0 and 1 are SOI, 2 and 3 the first DQT marker, 4 and 5 its length. A length of
         // 3 leaves one byte after the length field, which cannot hold a table.
         t[5] = 0x03;  // DQT length 3
         return t;
       }(), true},
      {"no tables at all", Bytes{0x00, 0x01, 0x02}, true},
      {"empty", Bytes{}, true},
  };
  for (const Case& c : cases) {
    TLoad l;
    auto s = StreamOf(image);
    auto t = StreamOf(c.tables);
    TProgressRec progress;
    InitSilentProgressRec(l.Aborting, true, progress);
    EXPECT_NO_THROW(l.Rows = ReadJPEGStream(*s, t.get(), l.Bitmap.get(), *l.Params, progress, false, false, true, false,
                                            true, true, -1, false))
        << c.what;
    EXPECT_EQ(l.Aborting, c.fails) << c.what;
    if (!c.fails) ExpectPixelsEqual(*l.Bitmap, DJpeg(fDir, j), c.what);
  }
}

// Strips of one image share a codec: it stays for the next call while
// KeepCodec is set and is released by the last.
TEST_F(JpegReader, AKeptCodecReadsOneStreamAfterAnother) {
  const Bytes a = CJpeg(fDir, TestPicture(32, 16), "-sample 2x2");
  const Bytes b = CJpeg(fDir, TestPicture(32, 16, 1), "-grayscale");
  // A hundred bytes end within the header tables, before any image data, so this step must fail.
  const Bytes damaged(a.begin(), a.begin() + 100);
  std::unique_ptr<TBLGenericJPEG> codec;
  // The order matters: a failed read in the middle must leave the kept codec usable, and the
  // change from colour to grey and back shows that nothing of one image leaks into the next. The
  // last step gives up the codec.
  struct Step {
    const Bytes* data;
    bool keep, fails;
  } steps[] = {{&a, true, false}, {&damaged, true, true}, {&b, true, false}, {&a, false, false}};
  for (const Step& step : steps) {
    TLoad l;
    auto s = StreamOf(*step.data);
    TProgressRec progress;
    InitSilentProgressRec(l.Aborting, true, progress);
    ReadJPEGStreamWithCodec(*s, nullptr, l.Bitmap.get(), *l.Params, progress, false, false, false, false, false, true,
                            -1, false, codec, step.keep);
    EXPECT_EQ(l.Aborting, step.fails);
    // The codec exists after the call exactly when it was to be kept, even if the read failed.
    EXPECT_EQ(codec != nullptr, step.keep);
    if (!step.fails) ExpectPixelsEqual(*l.Bitmap, DJpeg(fDir, *step.data), "kept codec");
  }
}

TEST_F(JpegReader, ExifThumbnailModeReadsTheDatastreamWhereItStarts) {
  // Two datastreams in one stream; the second is the one asked for.
  const Bytes first = CJpeg(fDir, TestPicture(24, 16), "");
  const Bytes second = CJpeg(fDir, TestPicture(1000, 800), "-sample 2x2");
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  for (TIOJPEGScale scale : {ioJPEG_FULLSIZE, ioJPEG_HALF}) {
    TLoad l;
    l.Params->SetJPEG_GetExifThumbnail(true);
    l.Params->SetJPEG_Scale(scale);
    auto s = StreamOf(both);
    // The reader has to start at this position. Going back to the beginning of the stream would
    // give the 24 x 16 picture instead.
    s->SetPosition(static_cast<int64_t>(first.size()));
    TProgressRec progress;
    InitSilentProgressRec(l.Aborting, true, progress);
    ReadJPEGStream(*s, nullptr, l.Bitmap.get(), *l.Params, progress, false, false, true, false, true, true, -1, false);
    EXPECT_FALSE(l.Aborting);
    EXPECT_TRUE(l.Params->JPEG_GetExifThumbnail());
    if (scale == ioJPEG_FULLSIZE) {
      // No thumbnail: the image at the scale that covers 300 x 300.
      EXPECT_EQ(l.Bitmap->Width(), 500);
      EXPECT_EQ(l.Bitmap->Height(), 400);
      // The scale chosen for the thumbnail is internal to the load and must not remain in the
      // caller's parameters.
      EXPECT_EQ(l.Params->JPEG_Scale(), ioJPEG_FULLSIZE);
    } else {
      EXPECT_EQ(l.Bitmap->Width(), 500);
      EXPECT_EQ(l.Bitmap->Height(), 400);
      EXPECT_EQ(l.Params->OriginalWidth(), 1000);
    }
  }
}

// ---- Damaged and hostile files

// Loads Data twice, into bitmaps whose fresh rows start as 0x00 and 0xFF:
// no pixel the reader did not write may show. Returns the aborting flag.
bool LoadChecked(const Bytes& Data, const std::string& What, bool Native = false) {
  // The callback runs once for each fill and builds its own parameters and stream, so the two
  // loads can differ only in what the bitmap memory held beforehand. A pixel the reader skipped
  // then shows as 0x00 in one result and 0xFF in the other.
  const auto loads = filltest::LoadWithBothFills([&](TBLBitmap& b) {
    bool aborting = false;
    TIOParams params(nullptr);
    auto s = StreamOf(Data);
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    EXPECT_NO_THROW(
        ReadJPEGStream(*s, nullptr, &b, params, progress, false, false, true, false, true, true, -1, Native))
        << What;
    return aborting;
  });
  EXPECT_EQ(loads[0].pixels, loads[1].pixels) << What << ": pixels the reader never wrote";
  EXPECT_EQ(loads[0].aborting, loads[1].aborting) << What;
  // Parameters only never raises either.
  TIOParams params(nullptr);
  auto s = StreamOf(Data);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  // No bitmap is passed, which a parameter read allows. Whether it aborts is not compared, because
  // damage in the scan need not show in the header.
  EXPECT_NO_THROW(ReadJPEGStream(*s, nullptr, nullptr, params, progress, true, false, true, false, true, true, -1, false))
      << What;
  return loads[0].aborting;
}

TEST_F(JpegReader, CutsAtEveryMarkerAndInsideTheScanNeverShowUnwrittenPixels) {
  for (const char* args : {"-sample 2x2", "-progressive", "-grayscale -restart 1"}) {
    const Bytes j = CJpeg(fDir, TestPicture(40, 33), args);
    const auto segs = Segments(j);
    // The last entry is SOS, so this is the first byte of entropy-coded data.
    const size_t scanStart = segs.back().At + segs.back().Length;
    for (const TSegment& s : segs) {
      // The cuts fall before the marker, between FF and its code, between the two length bytes,
      // and one byte short of the segment's end.
      for (size_t cut : {s.At, s.At + 1, s.At + 3, s.At + s.Length - 1}) {
        if (cut >= j.size()) continue;
        const std::string what = std::string(args) + " cut at " + std::to_string(cut);
        // Ending before the first scan's data: nothing to show.
        EXPECT_TRUE(LoadChecked(Bytes(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(cut)), what)) << what;
      }
    }
    // Inside the first scan the library fills what is missing and warns.
    size_t scanEnd = scanStart;
    // Finds the marker that ends the first scan. FF 00 is a stuffed data byte, and D0 to D7 are
    // restart markers, which the mask F8 all turns into D0; both belong to the scan. EOI ends it,
    // as D9 & F8 is D8.
    while (scanEnd + 1 < j.size() && !(j[scanEnd] == 0xFF && j[scanEnd + 1] != 0 && (j[scanEnd + 1] & 0xF8) != 0xD0))
      ++scanEnd;
    for (size_t cut : {scanStart + 1, scanStart + (scanEnd - scanStart) / 2, scanEnd}) {
      const Bytes part(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(cut));
      const std::string what = std::string(args) + " cut in the scan at " + std::to_string(cut);
      EXPECT_FALSE(LoadChecked(part, what)) << what;
      // A cut exactly at scanEnd has lost no byte of this scan, so warnings and rows are checked
      // only for the cuts that fall inside it.
      if (cut < scanEnd) {
        TLoad l = ReadJpeg(part);
        EXPECT_GT(l.Params->JPEG_WarningTot(), 0) << what;
        EXPECT_EQ(l.Rows, 33) << what;
      }
    }
  }
}

TEST_F(JpegReader, DamagedHeadersFailWithoutRaisingOrAllocating) {
  const Bytes j = CJpeg(fDir, TestPicture(40, 32), "");
  const auto segs = Segments(j);
  // Returns the first segment with this code. For an absent code the result has offset 0, so a
  // patch based on it would land at the start of the file; the four codes used below are all in a
  // baseline file from cjpeg.
  auto find = [&](uint8_t code) {
    for (const TSegment& s : segs)
      if (s.Code == code) return s;
    return TSegment{};
  };
  const TSegment sof = find(0xC0), dqt = find(0xDB), dht = find(0xC4), sos = find(0xDA);
  // Patches single bytes in a copy of the intact file, so each case has just its own damage.
  auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    Bytes b = j;
    for (auto [at, v] : changes) b[at] = v;
    return b;
  };
  const uint8_t size16[] = {0xFF, 0xFF};
  // Offsets from a frame header's marker: 2 length, 4 sample precision, 5 height, 7 width, 9
  // number of components. In SOS, 5 is the first component's id. EA 60 is 60000. The check after
  // the loop takes the 60000 x 60000 entry by its index, 10, so a case added before it has to move
  // that index.
  struct Case {
    const char* what;
    Bytes data;
    bool fails;
  } cases[] = {
      {"lossless process", with({{sof.At + 1, 0xC3}}), true},
      {"12-bit samples", with({{sof.At + 4, 12}}), true},
      {"hierarchical process", with({{sof.At + 1, 0xC5}}), true},
      {"quantisation table length 2", with({{dqt.At + 2, 0}, {dqt.At + 3, 2}}), true},
      {"Huffman table length past the file", with({{dht.At + 2, 0xFF}, {dht.At + 3, 0xFF}}), true},
      {"frame length 0", with({{sof.At + 2, 0}, {sof.At + 3, 0}}), true},
      {"no components", with({{sof.At + 9, 0}}), true},
      {"width 0", with({{sof.At + 7, 0}, {sof.At + 8, 0}}), true},
      {"scan of a component the frame lacks", with({{sos.At + 5, 9}}), true},
      {"65535 x 65535 on a small file", with({{sof.At + 5, size16[0]}, {sof.At + 6, size16[1]},
                                              {sof.At + 7, size16[0]}, {sof.At + 8, size16[1]}}),
       true},
      {"60000 x 60000 on a small file", with({{sof.At + 5, 0xEA}, {sof.At + 6, 0x60}, {sof.At + 7, 0xEA},
                                              {sof.At + 8, 0x60}}),
       true},
      {"not a JPEG", Bytes(300, 0x42), true},
      {"empty", Bytes{}, true},
      {"only SOI", Bytes{0xFF, 0xD8, 0xFF}, true},
  };
  for (const Case& c : cases) {
    // A header that claims gigabytes may not have them allocated and
    // filled: the peak resident size would show it.
    const testsupport::ResidentGrowth memory;
    EXPECT_EQ(LoadChecked(c.data, c.what), c.fails) << c.what;
    // The bound of 64 MiB lies far below what the claimed sizes need: 60000 x 60000 pixels at 3
    // bytes are 10.8 GB.
    EXPECT_LT(memory.KiB(), 64 * 1024) << c.what;
  }
  // The 60000 x 60000 header is reported, and nothing of its size was taken.
  TLoad big = ReadJpeg(cases[10].data);
  EXPECT_TRUE(big.Aborting);
  // The product is formed in 64 bits because 60000 x 60000 = 3.6 billion would overflow 32.
  EXPECT_LT(int64_t{big.Bitmap->Width()} * big.Bitmap->Height(), 1 << 20);
}

// Bytes flipped anywhere: no crash, no raise, no unwritten pixels; fill
// bytes before markers are legal and change nothing.
TEST_F(JpegReader, FlippedBytesAndFillBytes) {
  const Bytes j = CJpeg(fDir, TestPicture(40, 32), "-progressive -sample 2x1");
  for (size_t at = 0; at < j.size(); at += 7) {
    Bytes b = j;
    // XOR with a value other than zero always changes the byte, so no round repeats the intact
    // file.
    b[at] ^= 0x5A;
    // The result is ignored on purpose: a flip may be fatal or harmless depending on where it
    // falls. What counts are the checks inside LoadChecked.
    LoadChecked(b, "flip at " + std::to_string(at));
  }
  // FF runs before every marker of the header.
  Bytes filled(j.begin(), j.begin() + 2);
  for (const TSegment& s : Segments(j)) {
    // SOI has been copied already and must stay the first two bytes, so the fill bytes start
    // before the second marker.
    if (s.At == 0) continue;
    filled.insert(filled.end(), {0xFF, 0xFF, 0xFF});
    filled.insert(filled.end(), j.begin() + static_cast<std::ptrdiff_t>(s.At),
                  j.begin() + static_cast<std::ptrdiff_t>(s.At + s.Length));
  }
  // Everything behind the first SOS header is copied unchanged, as FF runs inserted into
  // entropy-coded data would alter the scan itself.
  filled.insert(filled.end(), j.begin() + static_cast<std::ptrdiff_t>(Segments(j).back().At + Segments(j).back().Length),
                j.end());
  TLoad l = ReadJpeg(filled);
  EXPECT_FALSE(l.Aborting);
  ExpectPixelsEqual(*l.Bitmap, DJpeg(fDir, j), "fill bytes");
  // The fill bytes belong to the stream, so the length has to include them although the pixels are
  // the same.
  EXPECT_EQ(GetJPEGStreamLength(*StreamOf(filled)), static_cast<int32_t>(filled.size()));
}

// Two components the library cannot name: a load that would decode nothing
// fails, and the header read says so already.
TEST_F(JpegReader, ComponentsWithoutAColourSpaceGiveNoPicture) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = 24;
  c.image_height = 16;
  c.input_components = 2;
  // With JCS_UNKNOWN the library stores the two components as they are, without conversion or a
  // colour space marker, so a reader cannot tell what they mean.
  c.in_color_space = JCS_UNKNOWN;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(24 * 2, 0x80);
  for (int y = 0; y < 16; ++y) {
    uint8_t* r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  const Bytes j(out, out + outSize);
  free(out);
  jpeg_destroy_compress(&c);

  // The parameter read must already abort, so a caller learns from the header alone that no
  // picture can be had.
  TLoad p = ReadJpeg(j, true);
  EXPECT_TRUE(p.Aborting);
  for (bool native : {false, true}) {
    TLoad l = ReadJpeg(j, false, native);
    EXPECT_TRUE(l.Aborting) << native;
    EXPECT_EQ(l.Rows, 0) << native;
  }
}

TEST_F(JpegReader, AStartBehindOtherDataIsFoundWithin150Bytes) {
  const Bytes j = CJpeg(fDir, TestPicture(16, 8), "");
  // The start is found at offsets 0 to 149: 149 bytes of junk still load, 150 put it just out of
  // reach.
  for (size_t junk : {size_t{0}, size_t{149}, size_t{150}}) {
    Bytes b(junk, 0x20);
    b.insert(b.end(), j.begin(), j.end());
    TLoad l = ReadJpeg(b);
    EXPECT_EQ(l.Aborting, junk >= 150) << junk;
  }
}

TEST_F(JpegReader, ScansPastTheCapAreRefusedAndAFileAtTheCapLoads) {
  const Bytes j = CJpeg(fDir, TestPicture(48, 32), "-progressive");
  // Makes sure that the source really has several scans before its last one is repeated.
  ASSERT_GT(jpegtest::ScanCount(j), 2);
  // The limit is tested from both sides, at the cap and one scan over it, and then far beyond.
  // Each count is the file's total, not the number of added scans, as the check on the finished
  // file confirms.
  struct Case {
    int32_t scans;
    bool refused;
  } cases[] = {{kJPEGMaxScans, false}, {kJPEGMaxScans + 1, true}, {4000, true}};
  for (const Case& c : cases) {
    const Bytes bomb = jpegtest::WithRepeatedLastScan(j, c.scans);
    ASSERT_EQ(jpegtest::ScanCount(bomb), c.scans);
    const std::string what = std::to_string(c.scans) + " scans";
    // Full size, native form and the scaled road all decode every scan.
    for (TIOJPEGScale scale : {ioJPEG_FULLSIZE, ioJPEG_QUARTER})
      for (bool native : {false, true}) {
        TLoad l = ReadJpeg(bomb, false, native, [&](TIOParams& p) { p.SetJPEG_Scale(scale); });
        EXPECT_EQ(l.Aborting, c.refused) << what << " scale " << int(scale) << " native " << native;
        if (c.refused) continue;
        // djpeg reports the repeated scans as a warning (status 2) and
        // decodes on.
        fDir.Write("cap.jpg", bomb);
        const std::string args = scale == ioJPEG_QUARTER ? "-scale 1/4 " : "";
        // The shell test passes for each exit status except 1, so djpeg's warning status does not
        // fail the step.
        EXPECT_TRUE(fDir.Run("djpeg -pnm " + args + "-outfile cap.pnm cap.jpg; test $? -ne 1")) << what;
        ExpectPixelsEqual(*l.Bitmap, jpegtest::ParsePnm(fDir.Read("cap.pnm")), what);
      }
    // The header says all a parameter read needs; no scan is decoded.
    TLoad p = ReadJpeg(bomb, true);
    // Even the files refused above must pass here: the cap applies to decoding scans and not to
    // reading the header.
    EXPECT_FALSE(p.Aborting) << what;
    EXPECT_EQ(p.Params->Width(), 48) << what;
  }
}

}  // namespace
