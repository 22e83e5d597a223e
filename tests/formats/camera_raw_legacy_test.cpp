// The camera-raw reader over the plug-in's older converter: its argument
// words, its outputs, the EXIF-thumbnail fallback to the embedded preview,
// and the real converter against dcraw_emu.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/camera_raw.h"
#include "foundation/settings.h"
#include "tests/formats/camera_raw_fake.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Words = std::vector<std::string>;

TEST(CameraRawLegacyArguments, Table) {
  struct Case {
    const char* what;
    // Applied to fresh parameters, so whatever a case leaves alone keeps its default. Quick
    // interpolation is on by default and yields "-q 0", which is why some cases switch it off.
    std::function<void(TIOParams&)> set;
    // When true the list shrinks to "-i" between the two par words, and even the extra parameters
    // are dropped.
    bool paramsOnly;
    Words expected;
  };
  const std::vector<Case> cases = {
      {"nothing set, not turned upright",
       [](TIOParams& p) { p.SetRAW_QuickInterpolate(false); },
       false,
       {"par.000", "-t", "0", "par.111"}},
      {"defaults", [](TIOParams&) {}, false, {"par.000", "-q", "0", "-t", "0", "par.111"}},
      {"parameters only", [](TIOParams& p) { p.SetRAW_ExtraParams("-e"); }, true, {"par.000", "-i", "par.111"}},
      {"every option",
       [](TIOParams& p) {
         p.SetNativePixelFormat(true);
         p.SetRAW_HalfSize(true);
         p.SetRAW_UseAutoWB(true);
         p.SetRAW_UseCameraWB(true);
         p.SetRAW_Bright(1.5);
         p.SetRAW_Gamma(2.4);
         p.SetRAW_GammaToeSlope(12.92);  // the converter always gets 4.5
         p.SetRAW_RedScale(1.002);
         p.SetRAW_BlueScale(0.998);
         p.SetRAW_FourColorRGB(true);
         p.SetRAW_OutputColorSpace(blrcsPROPHOTO);
         const double mul[4] = {2, 1, 1.5, 0};
         // The fourth multiplier is zero and must still be written, as "-r" is followed by four
         // numbers.
         for (int i = 0; i < 4; ++i) p.SetRAW_UserWhiteBalance(i, mul[i]);
         // With orientation adjusting on, "-t 0" disappears from the list; the cases without it
         // carry the word.
         p.SetEnableAdjustOrientation(true);
         // The text is split at blanks, and the leading, doubled and trailing ones must not
         // produce empty words: four words come out, placed last before "par.111".
         p.SetRAW_ExtraParams(" -H 2  -n 100 ");
       },
       false,
       {"par.000", "-6",    "-h", "-q", "0",   "-a", "-w", "-b", "1.5", "-g", "2.4", "4.5", "-C", "1.002", "0.998",
        "-f",      "-o",    "4",  "-r", "2",   "1",  "1.5", "0", "-H", "2",   "-n",  "100", "par.111"}},
      {"one scale and the raw colour space",
       [](TIOParams& p) {
         p.SetRAW_QuickInterpolate(false);
         // "-C" takes two numbers, so the red scale that was not set is filled in as 1.
         p.SetRAW_BlueScale(0.5);
         // This colour space has the number 0 and must still be written; leaving "-o" out is what
         // the default case does.
         p.SetRAW_OutputColorSpace(blrcsRAW);
         p.SetEnableAdjustOrientation(true);
       },
       false,
       {"par.000", "-C", "1", "0.5", "-o", "0", "par.111"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIOParams p;
    c.set(p);
    EXPECT_EQ(camera_raw::LegacyArguments(p, c.paramsOnly), c.expected);
  }
}

// What the converter answers, and the argument lists it was given.
struct TFakeConverter {
  // One entry per converter call, failed ones included. It grows over several reads until a test
  // clears it.
  std::vector<Words> runs;
  // A failure comes first: with fail set there is no result at all, whatever image says.
  bool fail = false, image = true;
  // A depth of 1 stands for 16-bit samples, 0 for 8-bit ones.
  int32_t width = 5, height = 3, depth = 0;
  // The first run answers without an image when set (the "-e" fallback).
  bool previewMissing = false;
};

// Sizes and depth are read from the converter's settings at each call, while the presence of an
// image is fixed when the result is made, because it can differ from run to run.
class TFakeResult : public codecplugin::TLegacyRawResult {
public:
  TFakeResult(const TFakeConverter& C, bool Image) : c(C), image(Image) {}
  // Outputs 0 and 1 are the image size, 2 and 3 the original size, made 2 larger so that 5 x 3 and
  // 7 x 5 cannot be mixed up unnoticed. Output 4 is the depth.
  int32_t IntOutput(int32_t i) const override {
    switch (i) {
      case 0: return c.width;
      case 1: return c.height;
      case 2: return c.width + 2;
      case 3: return c.height + 2;
      case 4: return c.depth;
      default: return 0;
    }
  }
  // Only texts 2 to 4 are filled, each with its own number, so "N2 N3 N4" as the camera name
  // proves both the choice and the order.
  std::string TextOutput(int32_t i) const override { return i >= 2 && i <= 4 ? "N" + std::to_string(i) : ""; }
  bool HasImage() const override { return image; }
  bool CopyRow(int32_t Row, uint8_t* Dest) const override {
    if (Row < 0 || Row >= c.height) return false;
    // A pattern one row high has green 0 throughout, so the loop below writes the real row number
    // into it.
    const auto px = rawtest::PatternPixels(c.width, 1, 3, c.depth == 1 ? 16 : 8);
    std::memcpy(Dest, px.data(), px.size());
    for (int32_t x = 0; x < c.width; ++x)  // green = row
      if (c.depth == 1) {
        // Green is the second sample, 2 bytes into a 6-byte pixel: for row 2 and x = 1, the value
        // 514 goes to byte 8.
        const uint16_t g = uint16_t(Row * 257);
        std::memcpy(Dest + 6 * x + 2, &g, 2);
      } else {
        Dest[3 * x + 1] = uint8_t(Row);
      }
    return true;
  }

private:
  const TFakeConverter& c;
  bool image;
};

class CameraRawLegacy : public codectest::TCodecTest {
protected:
  void SetUp() override {
    TCodecTest::SetUp();
    BLGlobalSettings()->SetCameraRawEngine(blenLegacy);
    camera_raw::SetLegacyConverter([this](vcl::TStream&, const Words& Args, const codecplugin::TLegacyRawProgress& P,
                                          std::string& Error) -> std::unique_ptr<codecplugin::TLegacyRawResult> {
      fake.runs.push_back(Args);
      // Reported before the failure check, so failing runs call the progress function too.
      P(50);
      if (fake.fail) {
        Error = "unknown word";
        return nullptr;
      }
      // Extra words stand last before "par.111", so a "-e" added at the end is the second word
      // from the back.
      bool preview = !Args.empty() && Args[Args.size() - 2] == "-e";
      return std::make_unique<TFakeResult>(fake, fake.image && !(preview && fake.previewMissing));
    });
  }
  void TearDown() override {
    camera_raw::SetLegacyConverter(nullptr);
    TCodecTest::TearDown();
  }
  void Read(bool ParamsOnly = false) {
    // The fake never looks at the stream, so any filler bytes will do.
    auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A));
    // Emptied first, so that an empty bitmap after a failed read says something about that read
    // and not about an earlier one.
    bitmap.FreeImage(true);
    progress = Progress();
    ReadRAWStream(*s, &bitmap, *params, ParamsOnly, progress);
  }

  TFakeConverter fake;
  TBLBitmap bitmap;
  TProgressRec progress;
};

TEST_F(CameraRawLegacy, OutputsAndRows) {
  for (int32_t depth : {0, 1}) {
    SCOPED_TRACE(depth);
    fake.depth = depth;
    Read();
    ASSERT_FALSE(aborting);
    EXPECT_EQ(params->Width(), 5);
    EXPECT_EQ(params->Height(), 3);
    EXPECT_EQ(params->OriginalWidth(), 7);
    EXPECT_EQ(params->OriginalHeight(), 5);
    EXPECT_EQ(params->ImageCount(), 1);
    EXPECT_EQ(params->BitsPerSample(), depth ? 16 : 8);
    EXPECT_EQ(params->RAW_Camera(), "N2 N3 N4");
    ASSERT_EQ(bitmap.PixelFormat(), depth ? bl48RGB : bl24RGB);
    // TRGB48 is written red first and TRGB blue first, so the same pattern appears as {x, y, 7}
    // and {7, y, x}. At x = 2, y = 1 the 16-bit pixel is {514, 257, 1799}.
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x)
        if (depth)
          EXPECT_EQ(bitmap.GetPixels_bl48RGB(x, y), (TRGB48{uint16_t(x * 257), uint16_t(y * 257), 7 * 257}));
        else
          EXPECT_EQ(bitmap.GetPixels_bl24RGB(x, y), (TRGB{7, uint8_t(y), uint8_t(x)}));
  }
}

TEST_F(CameraRawLegacy, ParametersOnlyIdentify) {
  Read(true);
  EXPECT_FALSE(aborting);
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0], (Words{"par.000", "-i", "par.111"}));
  EXPECT_EQ(params->Width(), 5);
  // The fake does offer an image here, so an empty bitmap shows that the reader did not take it.
  EXPECT_TRUE(bitmap.IsEmpty());
}

TEST_F(CameraRawLegacy, FailuresSetAborting) {
  struct Case {
    const char* what;
    bool fail, image;
    int32_t width;
  };
  // Each case sets all three fields, so nothing carries over. The first keeps image true so that
  // only the missing result can cause the abort; in the last the converter succeeds and the reader
  // itself must refuse the width.
  const Case cases[] = {{"converter fails", true, true, 5},
                        {"no image", false, false, 5},
                        {"oversized", false, true, 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.fail = c.fail;
    fake.image = c.image;
    fake.width = c.width;
    Read();
    EXPECT_TRUE(aborting);
    EXPECT_TRUE(bitmap.IsEmpty());
  }
}

// Without an EXIF thumbnail the converter's embedded preview ("-e") is
// taken; the parameters come back as they were.
TEST_F(CameraRawLegacy, ExifThumbnailFallsBackToThePreview) {
  params->SetRAW_GetExifThumbnail(true);
  params->SetRAW_ExtraParams("-H 1");
  Read();
  EXPECT_FALSE(aborting);
  ASSERT_EQ(fake.runs.size(), 2u);
  EXPECT_EQ(fake.runs[0], (Words{"par.000", "-i", "par.111"}));
  EXPECT_EQ(fake.runs[1].back(), "par.111");
  // The identifying run found no thumbnail, so a second run asks for the preview, with "-e" after
  // the caller's own words.
  EXPECT_EQ(fake.runs[1][fake.runs[1].size() - 2], "-e");
  EXPECT_EQ(bitmap.Width(), 5);
  EXPECT_TRUE(params->RAW_GetExifThumbnail());
  EXPECT_EQ(params->RAW_ExtraParams(), "-H 1");

  // No preview either: the image itself.
  fake.runs.clear();
  fake.previewMissing = true;
  Read();
  EXPECT_FALSE(aborting);
  // Identify, preview, image: the second run answers without an image, and the third goes back to
  // the caller's words alone. They end in "-H", "1", "par.111", which puts "-H" third from the
  // back.
  ASSERT_EQ(fake.runs.size(), 3u);
  EXPECT_EQ(fake.runs[2].back(), "par.111");
  EXPECT_EQ(fake.runs[2][fake.runs[2].size() - 3], "-H");
  EXPECT_EQ(bitmap.Width(), 5);
}

TEST_F(CameraRawLegacy, ProbeRestoresThePosition) {
  auto s = codectest::StreamOf(std::vector<uint8_t>(64, 0x5A), 3);
  EXPECT_TRUE(IsRAWStream(*s));
  // Starting away from 0 matters: a probe that merely rewound to the beginning would fail here.
  EXPECT_EQ(s->Position(), 3);
  // The converter still succeeds, but a width of 0 must not pass as a raw file.
  fake.width = 0;
  EXPECT_FALSE(IsRAWStream(*s));
  fake.fail = true;
  EXPECT_FALSE(IsRAWStream(*s));
  EXPECT_EQ(s->Position(), 3);
}

// The real converter develops as dcraw_emu does with the same words.
TEST(CameraRawLegacyConverter, DevelopsAsDcrawEmu) {
  // This test has no fixture, so it creates and frees the global settings itself.
  CreateGlobalSettings();
  BLGlobalSettings()->SetCameraRawEngine(blenLegacy);
  testsupport::ScratchFolder dir;
  testsupport::DngOptions o;
  // Orientation 3 is a half turn, which leaves the size alone; if only one side turned the image,
  // just the pixel comparison would show it.
  o.Orientation = 3;
  const std::vector<uint8_t> dng = testsupport::BuildDng(o);
  dir.Write("l.dng", dng);
  // "-q 0 -t 0" are the words the reader builds from default parameters, as the table above shows,
  // so both sides get the same instructions.
  testsupport::RunTool("dcraw_emu -q 0 -t 0 -Z " + dir.File("l.ppm") + " " + dir.File("l.dng"));
  const std::vector<uint8_t> ppm = dir.Read("l.ppm");
  const std::string header = "P6\n64 48\n255\n";
  // Pins down size and depth as well as format, so the samples are known to start right after
  // these 13 bytes.
  ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + std::ptrdiff_t(header.size())), header);

  auto s = codectest::StreamOf(dng);
  EXPECT_TRUE(IsRAWStream(*s));
  TIOParams params;
  TBLBitmap bitmap;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  ReadRAWStream(*s, &bitmap, params, false, progress);
  ASSERT_FALSE(aborting);
  ASSERT_EQ(bitmap.Width(), 64);
  ASSERT_EQ(bitmap.Height(), 48);
  int64_t diff = 0;
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      // Three bytes per pixel, rows packed from the top: x = 1, y = 2 lies at 13 + (2 * 64 + 1) *
      // 3 = 400.
      const uint8_t* p = ppm.data() + header.size() + (size_t(y) * 64 + x) * 3;
      TRGB c = bitmap.GetPixels_bl24RGB(x, y);
      // Counts differing samples instead of adding up differences. Comparing by member name keeps
      // the blue-first layout of TRGB out of it.
      diff += (c.r != p[0]) + (c.g != p[1]) + (c.b != p[2]);
    }
  EXPECT_EQ(diff, 0);
  FreeGlobalSettings();
}

}  // namespace
