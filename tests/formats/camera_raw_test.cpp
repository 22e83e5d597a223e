// The camera-raw reader over a recording processor: engine choice, option
// rules, camera information, preview choice, orientation, bitmap kinds,
// failures and the progress callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/camera_raw.h"
#include "foundation/defs.h"
#include "foundation/settings.h"
#include "tests/formats/camera_raw_fake.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/jpeg_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using rawtest::TFakeRaw;
using rawtest::TFakeRawScope;

class CameraRaw : public codectest::TCodecTest {
protected:
  void SetUp() override {
    TCodecTest::SetUp();
    BLGlobalSettings()->SetCameraRawEngine(blenDLL);
  }

  // Reads a stream of bytes that hold no TIFF or CRW structure: all the
  // reader knows comes from the processor.
  void Read(bool ParamsOnly = false) {
    auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A));
    progress = Progress();
    ReadRAWStream(*s, &bitmap, *params, ParamsOnly, progress);
  }

  // The calls after the metadata, from the first option to Open.
  std::vector<std::string> CallsUpToOpen() const {
    std::vector<std::string> c;
    for (const std::string& call : raw.calls) {
      c.push_back(call);
      if (call == "open") break;
    }
    return c;
  }

  TFakeRaw raw;
  TBLBitmap bitmap;
  TProgressRec progress;
};

TEST_F(CameraRaw, OptionsAreSetInTheProcessorsOrder) {
  TFakeRawScope scope(raw);
  params->SetNativePixelFormat(true);
  params->SetRAW_HalfSize(true);
  params->SetRAW_QuickInterpolate(false);
  params->SetRAW_Interpolation(blRAWInterpolationAHD);
  params->SetRAW_UseCameraWB(true);
  params->SetRAW_Bright(1.5);
  params->SetRAW_AutoBright(false);
  params->SetRAW_Gamma(2.4);
  params->SetRAW_GammaToeSlope(12.92);
  params->SetRAW_RedScale(1.25);
  params->SetRAW_BlueScale(0.75);
  params->SetRAW_FourColorRGB(true);
  params->SetRAW_OutputColorSpace(blrcsPROPHOTO);
  params->SetRAW_Highlight(blRAWHighlightBlend);
  params->SetRAW_UserWhiteBalance(2, 1.5);
  params->SetImageIndex(2);
  Read();
  const std::vector<std::string> expected = {
      "bits 16",        "half 1",   "quality 3",     "autowb 0",    "camerawb 1",   "bright 1.5",
      "noautobright 1", "gamma 2.4 12.92",           "red 1.25",    "blue 0.75",    "fourcolor 1",
      "colorspace 4",   "flip 0",   "highlight 2",   "multipliers 0 0 1.5 0",       "shot 2",
      "progress",       "open"};
  EXPECT_EQ(CallsUpToOpen(), expected);
  EXPECT_EQ(params->BitsPerSample(), 16);
}

// Interpolation quality 0 only for a quick Linear, the processor's own
// choice for a slow Linear; flip 0 only without turning upright; user
// multipliers only when one is not 0.
TEST_F(CameraRaw, OptionRules) {
  struct Case {
    bool quick;
    TBLRAWInterpolation interpolation;
    bool adjustOrientation;
    double multiplier;
    const char* quality;  // "" for no call
    bool flip, multipliers;
  };
  const Case cases[] = {
      {true, blRAWInterpolationLinear, false, 0, "quality 0", true, false},
      {false, blRAWInterpolationLinear, true, 0, "", false, false},
      {true, blRAWInterpolationVNG, true, 1, "quality 1", false, true},
      {false, blRAWInterpolationDCB, false, -0.5, "quality 4", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quick << " " << int(c.interpolation) << " " << c.adjustOrientation);
    raw = TFakeRaw();
    TFakeRawScope scope(raw);
    params = std::make_unique<TIOParams>();
    params->SetRAW_QuickInterpolate(c.quick);
    params->SetRAW_Interpolation(c.interpolation);
    params->SetEnableAdjustOrientation(c.adjustOrientation);
    params->SetRAW_UserWhiteBalance(3, c.multiplier);
    Read();
    bool anyQuality = false, flip = false, multipliers = false;
    for (const std::string& call : raw.calls) {
      anyQuality = anyQuality || call.rfind("quality", 0) == 0;
      flip = flip || call == "flip 0";
      multipliers = multipliers || call.rfind("multipliers", 0) == 0;
    }
    if (*c.quality != 0)
      EXPECT_TRUE(raw.Called(c.quality));
    else
      EXPECT_FALSE(anyQuality);
    EXPECT_EQ(flip, c.flip);
    EXPECT_EQ(multipliers, c.multipliers);
  }
}

TEST_F(CameraRaw, ParametersOnlySetNoOptionAndNeverUnpack) {
  TFakeRawScope scope(raw);
  params->SetNativePixelFormat(true);
  raw.outWidth = 6000;
  raw.outHeight = 4000;
  raw.sensorWidth = 6032;
  raw.sensorHeight = 4020;
  raw.imageCount = 2;
  Read(true);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(raw.calls, (std::vector<std::string>{"shot 0", "progress", "open"}));
  EXPECT_EQ(params->Width(), 6000);
  EXPECT_EQ(params->Height(), 4000);
  EXPECT_EQ(params->OriginalWidth(), 6032);
  EXPECT_EQ(params->OriginalHeight(), 4020);
  EXPECT_EQ(params->ImageCount(), 2);
  EXPECT_EQ(params->BitsPerSample(), 8);  // no output bits asked for
  EXPECT_EQ(params->SamplesPerPixel(), 3);
  EXPECT_EQ(params->RAW_Camera(), "Maker Body Extra");
  EXPECT_TRUE(bitmap.IsEmpty());
}

TEST_F(CameraRaw, CameraInformationIntoExif) {
  TFakeRawScope scope(raw);
  raw.lens.MaxApertureValue = 2.0f;
  raw.lens.LensModel = std::string("Zoom 24-70\0junk", 15);
  raw.lens.FocalLengthIn35mmFilm = 50;
  raw.shooting = {5, 1, 3};
  raw.other.ISOSpeed = 399.6f;
  raw.other.Shutter = 1.0f / 250;
  raw.other.Aperture = 2.8f;
  raw.other.FocalLength = 35;
  // The camera's clock read as local time, as the processor does.
  tm clock{};
  clock.tm_year = 2023 - 1900;
  clock.tm_mon = 10;
  clock.tm_mday = 14;
  clock.tm_hour = 22;
  clock.tm_min = 13;
  clock.tm_sec = 20;
  clock.tm_isdst = -1;
  raw.other.Timestamp = mktime(&clock);
  raw.other.Artist = "Someone";
  raw.other.GPS.Latitude[0] = 52;
  raw.other.GPS.Latitude[1] = 30;
  raw.other.GPS.LatitudeRef = 'N';
  raw.other.GPS.Longitude[0] = 13;
  raw.other.GPS.LongitudeRef = 'E';
  raw.other.GPS.Altitude = 34;
  raw.other.GPS.AltitudeRef = 1;
  raw.other.GPS.TimeStamp[0] = 12;
  params->SetEXIF_Make("AlreadyThere");
  Read(true);

  EXPECT_EQ(params->EXIF_Make(), "AlreadyThere");  // only when empty
  EXPECT_EQ(params->EXIF_Model(), "FakeModel");
  EXPECT_EQ(params->EXIF_Software(), "FakeSoftware");
  // Apertures are APEX values like the shutter speed: Av = 2 log2 N.
  EXPECT_NEAR(params->EXIF_ApertureValue(), 2 * std::log2(2.8), 1e-5);
  EXPECT_NEAR(params->EXIF_MaxApertureValue(), 2.0, 1e-6);
  EXPECT_NEAR(params->EXIF_ShutterSpeedValue(), std::log2(250.0), 1e-4);
  EXPECT_EQ(params->EXIF_LensModel(), "Zoom 24-70");
  EXPECT_EQ(params->EXIF_FocalLengthIn35mmFilm(), 50);
  EXPECT_EQ(params->EXIF_MeteringMode(), 5);
  EXPECT_EQ(params->EXIF_ExposureMode(), 1);
  EXPECT_EQ(params->EXIF_ExposureProgram(), 3);
  EXPECT_EQ(params->EXIF_ISOSpeedRatings(0), 400);
  EXPECT_DOUBLE_EQ(params->EXIF_FocalLength(), 35);
  EXPECT_EQ(params->EXIF_DateTime(), "2023:11:14 22:13:20");
  EXPECT_EQ(params->EXIF_DateTimeOriginal(), "2023:11:14 22:13:20");
  EXPECT_EQ(params->EXIF_DateTimeDigitized(), "2023:11:14 22:13:20");
  EXPECT_EQ(params->EXIF_Artist(), "Someone");
  EXPECT_NEAR(params->EXIF_GPSLatitude(), 52.5, 1e-9);
  EXPECT_EQ(params->EXIF_GPSLongitudeRef(), "E");
  EXPECT_EQ(params->EXIF_GPSAltitudeRef(), "1");
  EXPECT_DOUBLE_EQ(params->EXIF_GPSTimeStampHour(), 12);
  EXPECT_EQ(params->EXIF_GPSVersionID(), "2.2.0.0");
  EXPECT_TRUE(params->EXIF_HasEXIFData());
}

TEST_F(CameraRaw, UnknownValuesLeaveTheirFields) {
  TFakeRawScope scope(raw);
  params->SetEXIF_GPSLatitudeDegrees(10);
  params->SetEXIF_GPSLatitudeRef("S");
  params->SetEXIF_DateTime("2001:02:03 04:05:06");
  raw.other.GPS.Latitude[0] = 52;  // a latitude is there already: GPS stays
  Read(true);
  EXPECT_NEAR(params->EXIF_GPSLatitude(), -10, 1e-9);
  EXPECT_EQ(params->EXIF_DateTime(), "2001:02:03 04:05:06");  // no time stamp
  EXPECT_DOUBLE_EQ(params->EXIF_ApertureValue(), -1);           // no aperture
  EXPECT_DOUBLE_EQ(params->EXIF_ShutterSpeedValue(), -1);
  EXPECT_EQ(params->EXIF_ExposureProgram(), -1);
}

// The preview replaces development when it is asked for or large enough.
TEST_F(CameraRaw, PreviewOrDevelopedImage) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> jpeg = jpegtest::CJpeg(folder, jpegtest::TestPicture(1616, 1080), "-quality 80");
  struct Case {
    bool embedded, thumbnail;
    int32_t minWidth, minHeight;
    int32_t unpackPreview;
    bool developed;
  };
  const Case cases[] = {
      {true, false, 1600, 1200, 0, true},    // preview too low
      {true, false, 1600, 1000, 0, false},   // large enough
      {true, false, 1700, 1000, 0, true},    // too narrow
      {false, false, 100, 100, 0, true},     // not asked for
      {false, true, 9999, 9999, 0, false},   // a thumbnail is always the preview
      {true, false, 1600, 1000, -3, true},   // the preview does not unpack
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.embedded << " " << c.thumbnail << " " << c.minWidth << "x" << c.minHeight);
    raw = TFakeRaw();
    raw.previewWidth = 1616;
    raw.previewHeight = 1080;
    raw.previewJpeg = jpeg;
    raw.unpackPreviewResult = c.unpackPreview;
    TFakeRawScope scope(raw);
    params = std::make_unique<TIOParams>();
    params->SetRAW_GetEmbeddedJpeg(c.embedded);
    params->SetRAW_EmbeddedJpegMinWidth(c.minWidth);
    params->SetRAW_EmbeddedJpegMinHeight(c.minHeight);
    if (c.thumbnail) {
      params->SetGetThumbnail(true);
      params->SetRAW_GetExifThumbnail(false);  // the plain-bytes stream has none anyway
    }
    bitmap.FreeImage(true);
    Read();
    EXPECT_FALSE(aborting);
    EXPECT_EQ(raw.Developed(), c.developed);
    EXPECT_EQ(bitmap.Width(), c.developed ? raw.outWidth : 1616);
    EXPECT_EQ(bitmap.Height(), c.developed ? raw.outHeight : 1080);
  }
}

TEST_F(CameraRaw, ScaledPreviewLoadingReportsTheScale) {
  testsupport::ScratchFolder folder;
  raw.previewWidth = 1616;
  raw.previewHeight = 1080;
  raw.previewJpeg = jpegtest::CJpeg(folder, jpegtest::TestPicture(1616, 1080), "-quality 80");
  TFakeRawScope scope(raw);
  params->SetRAW_GetEmbeddedJpeg(true);
  params->SetRAW_EmbeddedJpegMinWidth(400);
  params->SetRAW_EmbeddedJpegMinHeight(270);
  params->SetRAW_EmbeddedJpegLoading(blrlScaled);
  Read();
  EXPECT_FALSE(raw.Developed());
  // The decoder scales down while decoding, never below the minimum.
  EXPECT_GT(params->JPEG_Scale_Used(), 1);
  EXPECT_GE(bitmap.Width(), 400);
  EXPECT_LT(bitmap.Width(), 1616);
}

// Orientation 3 turns by 180 degrees; 5 and 6 turn only a preview stored
// wider than high; other values do nothing.
TEST(CameraRawRotation, EmbeddedPreviewTurns) {
  struct Case {
    int32_t orientation, width, height;
    int32_t expectedWidth, expectedHeight;
    int32_t markX, markY;  // where the top-left pixel ends up
  };
  const Case cases[] = {
      {3, 6, 4, 6, 4, 5, 3},  {6, 6, 4, 4, 6, 3, 0}, {5, 6, 4, 4, 6, 0, 5},
      {6, 4, 6, 4, 6, 0, 0},  {5, 4, 6, 4, 6, 0, 0}, {8, 6, 4, 6, 4, 0, 0}, {0, 6, 4, 6, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << " " << c.width << "x" << c.height);
    TBLBitmap b;
    ASSERT_TRUE(b.Allocate(c.width, c.height, bl24RGB, 0, 255));
    b.SetPixels_bl24RGB(0, 0, TRGB{10, 20, 250});
    camera_raw::RotateEmbeddedPreview(b, c.orientation);
    EXPECT_EQ(b.Width(), c.expectedWidth);
    EXPECT_EQ(b.Height(), c.expectedHeight);
    EXPECT_EQ(b.GetPixels_bl24RGB(c.markX, c.markY), (TRGB{10, 20, 250}));
  }
}

TEST_F(CameraRaw, PreviewIsTurnedUprightOnlyWhenAsked) {
  testsupport::ScratchFolder folder;
  for (bool adjust : {false, true}) {
    raw = TFakeRaw();
    raw.previewWidth = 64;
    raw.previewHeight = 48;
    raw.orientation = 6;
    raw.previewJpeg = jpegtest::CJpeg(folder, jpegtest::TestPicture(64, 48), "");
    TFakeRawScope scope(raw);
    params = std::make_unique<TIOParams>();
    params->SetGetThumbnail(true);
    params->SetRAW_GetExifThumbnail(false);
    params->SetEnableAdjustOrientation(adjust);
    Read();
    EXPECT_EQ(bitmap.Width(), adjust ? 48 : 64);
    EXPECT_EQ(bitmap.Height(), adjust ? 64 : 48);
  }
}

TEST_F(CameraRaw, BitmapKinds) {
  struct Case {
    int32_t bits, colors;
    TBLPixelFormat format;
  };
  const Case cases[] = {{8, 3, bl24RGB}, {8, 1, bl8g}, {16, 3, bl48RGB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits " << c.colors << " colours");
    raw = TFakeRaw();
    raw.outputBits = c.bits;
    raw.outputColors = c.colors;
    TFakeRawScope scope(raw);
    Read();
    ASSERT_FALSE(aborting);
    ASSERT_EQ(bitmap.PixelFormat(), c.format);
    ASSERT_EQ(bitmap.Width(), raw.outWidth);
    ASSERT_EQ(bitmap.Height(), raw.outHeight);
    for (int32_t y = 0; y < raw.outHeight; ++y)
      for (int32_t x = 0; x < raw.outWidth; ++x) {
        if (c.format == bl24RGB)
          EXPECT_EQ(bitmap.GetPixels_bl24RGB(x, y), (TRGB{7, uint8_t(y), uint8_t(x)}));
        else if (c.format == bl48RGB)
          EXPECT_EQ(bitmap.GetPixels_bl48RGB(x, y),
                    (TRGB48{uint16_t(x * 257), uint16_t(y * 257), uint16_t(7 * 257)}));
        else
          EXPECT_EQ(static_cast<uint8_t*>(bitmap.GetScanline(y))[x], x);
      }
  }
}

TEST_F(CameraRaw, EngineFailuresSetAborting) {
  struct Case {
    const char* what;
    int32_t open, unpackRaw, process, errorState;
  };
  const Case cases[] = {
      {"open", -4, 0, 0, 0},
      {"unpack", 0, -100, 0, 0},
      {"process", 0, 0, -7, 0},
      {"error state", 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw = TFakeRaw();
    raw.openResult = c.open;
    raw.unpackRawResult = c.unpackRaw;
    raw.processResult = c.process;
    raw.errorState = c.errorState;
    TFakeRawScope scope(raw);
    bitmap.FreeImage(true);
    Read();
    EXPECT_TRUE(aborting);
    EXPECT_TRUE(bitmap.IsEmpty());
  }
}

// Beyond what a bitmap may hold, the output is refused, not allocated.
TEST_F(CameraRaw, OversizedOutputIsRefused) {
  raw.outWidth = 70000;
  raw.outHeight = 1;
  TFakeRawScope scope(raw);
  Read();
  EXPECT_TRUE(aborting);
  EXPECT_TRUE(bitmap.IsEmpty());
}

TEST_F(CameraRaw, EngineChoice) {
  auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A));
  TFakeRawScope scope(raw);
  // No engine: a failed read, never an empty success.
  BLGlobalSettings()->SetCameraRawEngine(blenNone);
  progress = Progress();
  ReadRAWStream(*s, &bitmap, *params, false, progress);
  EXPECT_TRUE(aborting);
  EXPECT_FALSE(IsRAWStream(*s));
  EXPECT_EQ(raw.processors, 0);

  // The imaging component has no camera-raw decoder.
  BLGlobalSettings()->SetCameraRawEngine(blenWIC);
  progress = Progress();
  ReadRAWStream(*s, &bitmap, *params, false, progress);
  EXPECT_TRUE(aborting);
  EXPECT_FALSE(IsRAWStream(*s));
  EXPECT_EQ(raw.processors, 0);

  // There is no native raw decoder: Native and Auto take the processor.
  for (TBLImagingEngine requested : {blenNative, blenAuto}) {
    BLGlobalSettings()->SetCameraRawEngine(requested);
    progress = Progress();
    ReadRAWStream(*s, &bitmap, *params, false, progress);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(bitmap.Width(), raw.outWidth);
  }
  EXPECT_EQ(raw.processors, 2);
}

TEST_F(CameraRaw, MissingProcessorRaisesOnReadAndAnswersFalseOnProbe) {
  TFakeRawScope scope(raw, false);
  auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A));
  progress = Progress();
  try {
    ReadRAWStream(*s, &bitmap, *params, false, progress);
    ADD_FAILURE() << "no exception";
  } catch (const EBLException& e) {
    EXPECT_NE(std::string(e.Message()).find("not available"), std::string::npos) << e.Message();
  }
  EXPECT_FALSE(IsRAWStream(*s));
  EXPECT_EQ(raw.processors, 0);
  EXPECT_EQ(s->Position(), 0);
}

TEST_F(CameraRaw, ProbeAsksTheProcessorAndRestoresThePosition) {
  TFakeRawScope scope(raw);
  auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A), 5);
  EXPECT_TRUE(IsRAWStream(*s));
  EXPECT_EQ(s->Position(), 5);
  raw.openResult = -2;
  EXPECT_FALSE(IsRAWStream(*s));
  EXPECT_EQ(s->Position(), 5);
}

// Each processor call reports Trunc(n / 15 * 100), at most 100, and asks
// to stop once the aborting flag is set; the converter's callback passes
// its percentage on and goes on while the flag is clear.
TEST(CameraRawProgress, Callbacks) {
  bool aborting = false;
  std::vector<int32_t> seen;
  TProgressRec rec;
  InitProgressRec(nullptr, &aborting, rec, [&](vcl::TObject*, int32_t per) { seen.push_back(per); });
  camera_raw::TPlugInProgress callback(rec);
  std::vector<bool> answers;
  for (int i = 0; i < 17; ++i) answers.push_back(callback());
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 6, 13, 20, 26, 33, 40, 46, 53, 60, 66, 73, 80, 86, 93, 100, 100}));
  EXPECT_EQ(answers, std::vector<bool>(17, false));
  aborting = true;
  EXPECT_TRUE(callback());

  // An event that throws does not unwind through the processor.
  TProgressRec throwing;
  InitProgressRec(nullptr, &aborting, throwing, [](vcl::TObject*, int32_t) { throw std::runtime_error("event"); });
  camera_raw::TPlugInProgress guarded(throwing);
  EXPECT_NO_THROW(EXPECT_TRUE(guarded()));
  EXPECT_NO_THROW(EXPECT_FALSE(camera_raw::LegacyProgress(throwing, 5)));

  seen.clear();
  EXPECT_FALSE(camera_raw::LegacyProgress(rec, 42));
  aborting = false;
  EXPECT_TRUE(camera_raw::LegacyProgress(rec, 43));
  EXPECT_EQ(seen, (std::vector<int32_t>{42, 43}));
}

// The processor's progress reaches the caller's event during the read.
TEST_F(CameraRaw, ProcessorProgressReachesTheEvent) {
  TFakeRawScope scope(raw);
  auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A));
  std::vector<int32_t> seen;
  raw.progressCallsInOpen = 3;
  InitProgressRec(nullptr, &aborting, progress, [&](vcl::TObject*, int32_t per) {
    seen.push_back(per);
    if (per > 0) aborting = true;  // the user stops after the second report
  });
  ReadRAWStream(*s, &bitmap, *params, true, progress);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 6, 13}));
  EXPECT_EQ(raw.progressAnswers, (std::vector<bool>{false, true, true}));
}

// Colour matching takes the embedded preview when there is no EXIF
// thumbnail and no preview was asked for.
TEST_F(CameraRaw, AutoAdjustColorsLoadsThePreview) {
  testsupport::ScratchFolder folder;
  raw.outWidth = 64;
  raw.outHeight = 48;
  raw.previewWidth = 64;
  raw.previewHeight = 48;
  raw.previewJpeg = jpegtest::CJpeg(folder, jpegtest::TestPicture(64, 48), "");
  TFakeRawScope scope(raw);
  params->SetRAW_AutoAdjustColors(true);
  Read();
  EXPECT_FALSE(aborting);
  EXPECT_EQ(raw.processors, 2);  // the image, then its preview
  EXPECT_TRUE(raw.Called("unpack -1"));
  EXPECT_EQ(bitmap.Width(), 64);
}

}  // namespace

namespace {

// Colour matching to the EXIF thumbnail crops a copy: the thumbnail kept
// in the parameters stays whole, and the image is matched to it.
TEST_F(CameraRaw, AutoAdjustColorsKeepsTheExifThumbnail) {
  raw.outWidth = 40;
  raw.outHeight = 30;
  TFakeRawScope scope(raw);
  TBLBitmap thumb;
  ASSERT_TRUE(thumb.Allocate(48, 12, bl24RGB, 0, 255));  // a dark border around light content
  for (int32_t y = 2; y < 10; ++y)
    for (int32_t x = 4; x < 44; ++x) thumb.SetPixels_bl24RGB(x, y, TRGB{uint8_t(60 + x), 180, uint8_t(200 - y)});
  params->SetEXIF_Bitmap(CloneBitmap(&thumb));
  params->SetRAW_AutoAdjustColors(true);
  Read();
  ASSERT_FALSE(aborting);
  ASSERT_NE(params->EXIF_Bitmap(), nullptr);
  EXPECT_EQ(params->EXIF_Bitmap()->Width(), 48);
  EXPECT_EQ(params->EXIF_Bitmap()->Height(), 12);
  EXPECT_EQ(params->EXIF_Bitmap()->GetPixels_bl24RGB(0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(raw.processors, 1);  // no preview loaded: the thumbnail serves
  int changed = 0;
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) changed += !(bitmap.GetPixels_bl24RGB(x, y) == TRGB{7, uint8_t(y), uint8_t(x)});
  EXPECT_GT(changed, 0);
  // Green was the row number; the thumbnail's green is 180 throughout.
  EXPECT_EQ(bitmap.GetPixels_bl24RGB(5, 29).g, 180);
}

}  // namespace
