// The camera-raw reader on tiny DNG files through the real raw processor,
// against LibRaw's tools (dcraw_emu, raw-identify, simple_dcraw), djpeg
// and exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/camera_raw.h"
#include "foundation/settings.h"
#include "platform/rtl/streams.h"
#include "tests/formats/camera_raw_fake.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::BuildDng;
using testsupport::DngOptions;
using testsupport::RawIdentifyField;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// A binary PPM/PGM of 8 or 16 bits (16-bit samples big-endian).
struct Pnm {
  // A Width of 0 marks a file that could not be read. Samples are interleaved, row after row
  // without padding, so pixel (x, y) starts at (y * Width + x) * Channels.
  int32_t Width = 0, Height = 0, Channels = 0, MaxVal = 0;
  std::vector<uint16_t> Samples;
};

// Returns an image of size 0 when the magic is not P5 or P6 or the raster is too short. Callers
// check Width first, because an empty image compared with an empty bitmap would count no
// differences.
Pnm ReadPnm(const std::vector<uint8_t>& B) {
  Pnm p;
  // The index starts behind the two magic bytes and is shared with number(), so each call
  // continues where the last one stopped. Width, height and maxval must therefore be read in this
  // order.
  size_t i = 2;
  auto number = [&]() {
    // A comment is skipped up to its newline, which the next round then takes as ordinary white
    // space. Comments and blanks may follow one another in any mix.
    while (i < B.size() && (std::isspace(B[i]) || B[i] == '#')) {
      if (B[i] == '#')
        while (i < B.size() && B[i] != '\n') ++i;
      else
        ++i;
    }
    int v = 0;
    while (i < B.size() && std::isdigit(B[i])) v = v * 10 + (B[i++] - '0');
    return v;
  };
  if (B.size() < 2 || B[0] != 'P' || (B[1] != '5' && B[1] != '6')) return p;
  p.Channels = B[1] == '6' ? 3 : 1;
  p.Width = number();
  p.Height = number();
  p.MaxVal = number();
  // Exactly one white space byte ends the header. Skipping more would swallow a first sample that
  // happens to have the value of a blank or newline, such as 32 or 10.
  ++i;
  const size_t n = size_t(p.Width) * p.Height * p.Channels;
  const size_t bytes = p.MaxVal > 255 ? 2 : 1;
  // This check lets the loop below index without tests of its own. A 64 x 48 P6 image needs 9216
  // raster bytes at maxval 255 and 18432 at 65535.
  if (B.size() < i + n * bytes) return Pnm{};
  for (size_t k = 0; k < n; ++k)
    p.Samples.push_back(bytes == 2 ? uint16_t(B[i + 2 * k] << 8 | B[i + 2 * k + 1]) : B[i + k]);
  return p;
}

// Counts the samples of Bitmap that differ from the PNM (red first).
int64_t Differences(TBLBitmap& Bitmap, const Pnm& P) {
  // The -1 for different sizes keeps a mismatch from passing as 0 differences, and keeps the loops
  // inside both images.
  if (Bitmap.Width() != P.Width || Bitmap.Height() != P.Height) return -1;
  int64_t diff = 0;
  for (int32_t y = 0; y < P.Height; ++y)
    for (int32_t x = 0; x < P.Width; ++x) {
      // Three samples are read from here on, so P has to be a colour image. With a width of 64,
      // pixel (2, 1) starts at sample (64 + 2) * 3 = 198.
      const uint16_t* s = &P.Samples[(size_t(y) * P.Width + x) * P.Channels];
      // Samples are compared without scaling, so the PNM must have the bitmap's depth: 16 bits for
      // bl48RGB, 8 bits otherwise. A pixel adds up to 3 to the count.
      if (Bitmap.PixelFormat() == bl48RGB) {
        TRGB48 c = Bitmap.GetPixels_bl48RGB(x, y);
        diff += (c.r != s[0]) + (c.g != s[1]) + (c.b != s[2]);
      } else {
        TRGB c = Bitmap.GetPixels_bl24RGB(x, y);
        diff += (c.r != s[0]) + (c.g != s[1]) + (c.b != s[2]);
      }
    }
  return diff;
}

// Fixture for the tests below: they fill params, call Read, then look at aborting, bitmap, params
// and the recorded calls. Read leaves params as they are, so a test that runs several independent
// cases makes a new TIOParams for each.
class CameraRawDng : public codectest::TCodecTest {
protected:
  void SetUp() override {
    TCodecTest::SetUp();
    // A fatal failure here keeps the test body from running, so no test goes on without the real
    // processor.
    ASSERT_TRUE(codecplugin::RawProcessorAvailable());
  }

  // Reads Dng with the parameters as set; the processor's unpacking and
  // developing are written to calls.
  void Read(const std::vector<uint8_t>& Dng, bool ParamsOnly = false) {
    // Clearing first makes Developed and Unpacked speak of the latest Read only. The recording
    // scope must exist before ReadRAWStream is called, and ends with this method.
    calls.clear();
    rawtest::TRecordingScope recording(calls);
    auto s = codectest::StreamOf(Dng);
    // The old picture goes first, so a read that delivers nothing cannot pass with the result of
    // the one before.
    bitmap.FreeImage(true);
    progress = Progress();
    ReadRAWStream(*s, &bitmap, *params, ParamsOnly, progress);
  }
  // True when the raw image itself was unpacked or processed. Any other unpack entry, such as
  // "unpack 1", does not count here but does count in Unpacked.
  bool Developed() const {
    for (const std::string& c : calls)
      if (c == "unpack 0" || c == "process") return true;
    return false;
  }
  // The stricter question: any entry that begins with "unpack" counts, whatever number follows.
  // Tests expecting that no image data at all is touched use this one.
  bool Unpacked() const {
    for (const std::string& c : calls)
      if (c.rfind("unpack", 0) == 0 || c == "process") return true;
    return false;
  }

  ScratchFolder dir;
  std::vector<std::string> calls;
  TBLBitmap bitmap;
  TProgressRec progress;
};

// Auto and Native take the processor on this build.
TEST_F(CameraRawDng, AutoResolvesToTheProcessor) {
  for (TBLImagingEngine e : {blenAuto, blenNative}) {
    BLGlobalSettings()->SetCameraRawEngine(e);
    EXPECT_EQ(BLGlobalSettings()->ActiveCameraRawEngine(true), blenDLL);
  }
  // The same setting resolves differently per format: blenNative becomes blenDLL for camera raw,
  // while JPEG stays with blenNative.
  EXPECT_EQ(BLGlobalSettings()->ActiveJPEGEngine(true), blenNative);
}

// The developed pixels are dcraw_emu's with the options the parameters
// stand for.
TEST_F(CameraRawDng, DevelopedPixelsMatchDcrawEmu) {
  DngOptions o;
  // A turned file makes the orientation option visible. The cases with "-t 0" leave the picture as
  // stored, like parameters without SetEnableAdjustOrientation; the second case omits "-t 0" and
  // sets it.
  o.Orientation = 6;
  const std::vector<uint8_t> dng = BuildDng(o);
  dir.Write("a.dng", dng);
  struct Case {
    const char* tool;
    std::function<void(TIOParams&)> set;
    TBLPixelFormat format;
  };
  // The tool options and the setter of a case must describe the same development, so change them
  // together. The first setter is empty and so ties the defaults of TIOParams to its option
  // string.
  const std::vector<Case> cases = {
      // The parameters' gamma is 2.222 (dcraw_emu's default is 1/0.45).
      {"-q 0 -t 0 -g 2.222 4.5", [](TIOParams&) {}, bl24RGB},
      {"-6 -w -q 3 -g 2.222 4.5",
       [](TIOParams& p) {
         p.SetNativePixelFormat(true);
         p.SetEnableAdjustOrientation(true);
         p.SetRAW_UseCameraWB(true);
         p.SetRAW_QuickInterpolate(false);
         p.SetRAW_Interpolation(blRAWInterpolationAHD);
       },
       bl48RGB},
      {"-h -q 1 -o 4 -t 0 -b 1.5 -W -g 2.222 4.5",
       [](TIOParams& p) {
         p.SetRAW_HalfSize(true);
         p.SetRAW_Interpolation(blRAWInterpolationVNG);
         p.SetRAW_OutputColorSpace(blrcsPROPHOTO);
         p.SetRAW_Bright(1.5);
         // This is the counterpart of "-W": with automatic brightening off, the factor 1.5 is not
         // combined with one derived from the picture.
         p.SetRAW_AutoBright(false);
       },
       bl24RGB},
      {"-q 0 -t 0 -r 2 1 1.5 1 -g 2.4 12.92",
       [](TIOParams& p) {
         // The multipliers are in the order of "-r": red, green, blue, second green.
         const double mul[4] = {2, 1, 1.5, 1};
         for (int i = 0; i < 4; ++i) p.SetRAW_UserWhiteBalance(i, mul[i]);
         p.SetRAW_Gamma(2.4);
         p.SetRAW_GammaToeSlope(12.92);
       },
       bl24RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // New parameters keep the options of one case, such as half size, from leaking into the next.
    params = std::make_unique<TIOParams>();
    c.set(*params);
    Read(dng);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(bitmap.PixelFormat(), c.format);
    RunTool(std::string("dcraw_emu ") + c.tool + " -Z " + dir.File("out.ppm") + " " + dir.File("a.dng"));
    const Pnm theirs = ReadPnm(dir.Read("out.ppm"));
    ASSERT_GT(theirs.Width, 0);
    EXPECT_EQ(Differences(bitmap, theirs), 0);
  }
}

TEST_F(CameraRawDng, ParametersMatchRawIdentifyAndNeverUnpack) {
  DngOptions o;
  o.Width = 66;
  o.Height = 44;
  o.Orientation = 6;
  const std::vector<uint8_t> dng = BuildDng(o);
  dir.Write("b.dng", dng);
  // The newline in front gives the first report line the same start as all the others, a line
  // break before its label.
  const std::string report = "\n" + RunTool("raw-identify -v " + dir.File("b.dng"));
  Read(dng, true);
  EXPECT_FALSE(aborting);
  EXPECT_FALSE(Unpacked());
  // Builds the tool's own notation, so 66 and 44 become "66 x 44" and can be compared as text.
  auto size = [](int32_t W, int32_t H) { return std::to_string(W) + " x " + std::to_string(H); };
  EXPECT_EQ(size(params->Width(), params->Height()), RawIdentifyField(report, "Output size"));
  EXPECT_EQ(size(params->OriginalWidth(), params->OriginalHeight()), RawIdentifyField(report, "Full size"));
  EXPECT_EQ(std::to_string(params->ImageCount()), RawIdentifyField(report, "Number of raw images"));
  // "Camera: <make> <model> ID: ..."; the third name is the software.
  const std::string camera = RawIdentifyField(report, "Camera");
  EXPECT_EQ(params->RAW_Camera(), camera.substr(0, camera.find(" ID:")) + " " + o.Software);
  EXPECT_EQ(params->BitsPerSample(), 8);
  EXPECT_EQ(params->SamplesPerPixel(), 3);
  // Read emptied the bitmap beforehand, so this shows that a parameters-only read puts no picture
  // into it.
  EXPECT_TRUE(bitmap.IsEmpty());
}

TEST_F(CameraRawDng, ExifMatchesExiftool) {
  DngOptions o;
  o.WithGps = true;
  const std::vector<uint8_t> dng = BuildDng(o);
  dir.Write("c.dng", dng);
  // With -s three times exiftool prints bare values, one per line in the order requested, so the
  // position in v is the only link to the tag. -n gives plain numbers that std::stod can read.
  std::string out = RunTool(
      "exiftool -n -s -s -s -Make -Model -ExposureTime -FNumber -ISO -DateTimeOriginal -FocalLength -LensModel "
      "-GPSLatitude -GPSLongitude -GPSAltitude " +
      dir.File("c.dng"));
  std::vector<std::string> v;
  // A closing newline adds no empty entry, since the loop ends at out.size(). A last line without
  // one is still taken whole.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    v.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  // A tag the tool does not find prints no line and would shift all later values, so the count is
  // checked before indexing.
  ASSERT_EQ(v.size(), 11u) << out;
  Read(dng, true);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(params->EXIF_Make(), v[0]);
  EXPECT_EQ(params->EXIF_Model(), v[1]);
  EXPECT_NEAR(params->EXIF_ExposureTime(), std::stod(v[2]), 1e-6);
  EXPECT_NEAR(params->EXIF_FNumber(), std::stod(v[3]), 1e-6);
  EXPECT_EQ(params->EXIF_ISOSpeedRatings(0), std::stoi(v[4]));
  EXPECT_EQ(params->EXIF_DateTimeOriginal(), v[5]);
  EXPECT_EQ(params->EXIF_DateTime(), v[5]);  // from the processor's time stamp
  EXPECT_NEAR(params->EXIF_FocalLength(), std::stod(v[6]), 1e-6);
  EXPECT_EQ(params->EXIF_LensModel(), v[7]);
  EXPECT_NEAR(params->EXIF_GPSLatitude(), std::stod(v[8]), 1e-6);
  EXPECT_NEAR(params->EXIF_GPSLongitude(), std::stod(v[9]), 1e-6);
  EXPECT_NEAR(params->EXIF_GPSAltitude(), std::stod(v[10]), 1e-6);
  // APEX values from the processor's exposure: Tv = log2(1/t), Av = 2 log2 N.
  EXPECT_NEAR(params->EXIF_ShutterSpeedValue(), std::log2(1 / std::stod(v[2])), 1e-4);
  EXPECT_NEAR(params->EXIF_ApertureValue(), 2 * std::log2(std::stod(v[3])), 1e-4);
  EXPECT_TRUE(params->EXIF_HasEXIFData());
}

// A 1616 x 1080 preview serves a minimum of 1600 x 1000 as it comes out of
// the file; a minimum of 1600 x 1200 develops the raw data.
TEST_F(CameraRawDng, PreviewMatchesSimpleDcrawAndDjpeg) {
  DngOptions o;
  o.PreviewJpeg = testsupport::MakeJpeg(1616, 1080);
  o.PreviewWidth = 1616;
  o.PreviewHeight = 1080;
  ASSERT_FALSE(o.PreviewJpeg.empty());
  const std::vector<uint8_t> dng = BuildDng(o);
  dir.Write("d.dng", dng);
  // simple_dcraw writes the preview beside its input as d.dng.thumb.jpg, which djpeg then decodes
  // into the reference pixels.
  RunTool("simple_dcraw -e " + dir.File("d.dng"));
  RunTool("djpeg -pnm -outfile " + dir.File("d.ppm") + " " + dir.File("d.dng.thumb.jpg"));
  const Pnm theirs = ReadPnm(dir.Read("d.ppm"));
  ASSERT_EQ(theirs.Width, 1616);

  params->SetRAW_GetEmbeddedJpeg(true);
  params->SetRAW_EmbeddedJpegMinWidth(1600);
  params->SetRAW_EmbeddedJpegMinHeight(1000);
  Read(dng);
  ASSERT_FALSE(aborting);
  EXPECT_FALSE(Developed());
  EXPECT_EQ(Differences(bitmap, theirs), 0);

  // Only the minimum height changes: 1080 passed 1000 but fails 1200, although the width of 1616
  // still suffices. The size 64 x 48 below is that of the raw image, which tells it from the
  // preview.
  params->SetRAW_EmbeddedJpegMinHeight(1200);
  Read(dng);
  ASSERT_FALSE(aborting);
  EXPECT_TRUE(Developed());
  EXPECT_EQ(bitmap.Width(), 64);
  EXPECT_EQ(bitmap.Height(), 48);
}

// A preview stored landscape in a file turned by 90 degrees is turned
// upright when asked; one already stored portrait is left alone.
TEST_F(CameraRawDng, PreviewOrientation) {
  struct Case {
    uint32_t width, height;
    bool adjust;
    int32_t expectedWidth, expectedHeight;
  };
  const Case cases[] = {
      {160, 108, true, 108, 160},
      {160, 108, false, 160, 108},
      {108, 160, true, 108, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " adjust " << c.adjust);
    DngOptions o;
    o.Orientation = 6;
    o.PreviewJpeg = testsupport::MakeJpeg(c.width, c.height);
    o.PreviewWidth = c.width;
    o.PreviewHeight = c.height;
    params = std::make_unique<TIOParams>();
    // Asking for a thumbnail with the EXIF one switched off selects the embedded preview JPEG.
    params->SetGetThumbnail(true);
    params->SetRAW_GetExifThumbnail(false);
    params->SetEnableAdjustOrientation(c.adjust);
    Read(BuildDng(o));
    ASSERT_FALSE(aborting);
    EXPECT_FALSE(Developed());
    EXPECT_EQ(bitmap.Width(), c.expectedWidth);
    EXPECT_EQ(bitmap.Height(), c.expectedHeight);
  }
}

// The EXIF thumbnail (the DNG's IFD0 picture) is the image; nothing is
// unpacked or developed for it.
TEST_F(CameraRawDng, ExifThumbnailModeNeverDevelops) {
  for (bool adjust : {false, true}) {
    SCOPED_TRACE(adjust);
    DngOptions o;
    o.Orientation = 6;
    o.ThumbWidth = 16;
    o.ThumbHeight = 12;
    params = std::make_unique<TIOParams>();
    params->SetRAW_GetExifThumbnail(true);
    params->SetEnableAdjustOrientation(adjust);
    Read(BuildDng(o));
    ASSERT_FALSE(aborting);
    EXPECT_FALSE(Unpacked());
    // Orientation 6 is a quarter turn, so adjusting swaps the sides of the 16 x 12 thumbnail to 12
    // x 16.
    EXPECT_EQ(bitmap.Width(), adjust ? 12 : 16);
    EXPECT_EQ(bitmap.Height(), adjust ? 16 : 12);
    EXPECT_TRUE(params->RAW_GetExifThumbnail());
  }
}

// Plain pictures are never taken for camera raw, even though a TIFF is
// what a DNG is made of.
TEST_F(CameraRawDng, PlainPicturesAreNotRaw) {
  dir.Write("e.dng", BuildDng(DngOptions()));
  ASSERT_TRUE(dir.Run("convert -size 40x30 gradient:red-blue plain.tif && convert -size 40x30 gradient: plain.png "
                      "&& convert -size 40x30 gradient: plain.ppm && cjpeg -outfile plain.jpg plain.ppm && "
                      "tiffcp -c lzw plain.tif plain-lzw.tif"));
  BLGlobalSettings()->SetCameraRawEngine(blenDLL);
  for (const char* name : {"plain.tif", "plain-lzw.tif", "plain.png", "plain.jpg"}) {
    vcl::TMemoryStream s;
    s.LoadFromFile(dir.File(name));
    // An empty file would be refused too and prove nothing, so each converted picture must have
    // content.
    ASSERT_GT(s.Size(), 0) << name;
    EXPECT_FALSE(IsRAWStream(s)) << name;
    progress = Progress();
    // The read starts at the first byte, wherever the probe left the stream.
    s.SetPosition(0);
    ReadRAWStream(s, &bitmap, *params, false, progress);
    EXPECT_TRUE(aborting) << name;
  }
  vcl::TMemoryStream dng;
  dng.LoadFromFile(dir.File("e.dng"));
  // The counter-check: a probe that refused everything would pass the loop above but fails here.
  EXPECT_TRUE(IsRAWStream(dng));
}

// Cut and damaged files end in Aborting or a picture within the sizes the
// file claims; never in a crash.
TEST_F(CameraRawDng, TruncatedAndDamagedFiles) {
  DngOptions o;
  o.PreviewJpeg = testsupport::MakeJpeg(96, 64);
  o.PreviewWidth = 96;
  o.PreviewHeight = 64;
  const std::vector<uint8_t> dng = BuildDng(o);
  std::vector<std::vector<uint8_t>> inputs;
  // The shortest cut keeps just the 8-byte TIFF header; the longest loses only the last 100 bytes.
  for (size_t cut : {size_t(8), size_t(200), dng.size() / 3, dng.size() / 2, dng.size() - 100})
    inputs.emplace_back(dng.begin(), dng.begin() + std::ptrdiff_t(cut));
  // Starting at 8 spares the TIFF header, so the damage falls behind it. In a file of 12000 bytes
  // the step is 1000, which gives 12 copies damaged at 8, 1008 and so on to 11008.
  for (size_t at = 8; at < dng.size(); at += dng.size() / 12) {
    std::vector<uint8_t> d = dng;
    // XOR with a nonzero value changes every byte it touches, so each copy really differs from the
    // good file. The minimum stops the run at the end of the data.
    for (size_t k = at; k < std::min(d.size(), at + 6); ++k) d[k] ^= 0xA5;
    inputs.push_back(d);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    for (bool preview : {false, true}) {
      params = std::make_unique<TIOParams>();
      params->SetGetThumbnail(preview);
      params->SetRAW_GetExifThumbnail(false);
      // An exception derived from std::exception is an accepted outcome for a damaged file, just
      // like an aborted read; the bitmap is then not looked at.
      try {
        Read(inputs[i]);
      } catch (const std::exception&) {
        continue;
      }
      if (!aborting) {
        EXPECT_GT(bitmap.Width(), 0);
        EXPECT_LE(bitmap.Width(), 1 << 16);
      }
    }
  }
}

}  // namespace
