// Lossless JPEG transformations against the library's own tool: equal DCT
// coefficients, equal copied markers and equal decoded pixels, for every
// transformation with and without grey output and marker copying, for
// crops, and the failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/types.h"
#include "tests/formats/jpeg_test_support.h"
#include "tests/formats/jpeg_transform_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using jpegtest::CJpeg;
using jpegtest::DJpeg;
using jpegtest::JpegTran;
using jpegtest::MarkerSegments;
using jpegtest::ReadCoefficients;
using jpegtest::TCoefficients;
using jpegtest::TestPicture;
using jpegtest::TPnm;
using jpegtest::WithSegment;
using testsupport::RunTool;

struct TOutcome {
  bool Aborting = false;
  std::vector<uint8_t> Jpeg;
};

TOutcome Transform(const std::vector<uint8_t>& In, int32_t Code, bool Grey, int32_t Copy, TRect Crop = {},
                   bool UpdateEXIF = false) {
  vcl::TMemoryStream in, out;
  if (!In.empty()) in.Write(In.data(), static_cast<int64_t>(In.size()));
  in.SetPosition(0);
  TOutcome o;
  TProgressRec progress;
  InitSilentProgressRec(o.Aborting, true, progress);
  JPEGLosslessTransform(in, out, progress, Code, Grey, Copy, Crop, UpdateEXIF);
  const auto* p = static_cast<const uint8_t*>(out.Memory());
  o.Jpeg.assign(p, p + out.Size());
  return o;
}

// Where two coefficient sets differ first, for the failure message.
std::string Difference(const TCoefficients& Got, const TCoefficients& Want) {
  std::ostringstream s;
  if (!Got.Ok || !Want.Ok) return Got.Ok ? "tool's file unreadable" : "our file unreadable";
  if (Got.Width != Want.Width || Got.Height != Want.Height)
    s << "size " << Got.Width << "x" << Got.Height << " against " << Want.Width << "x" << Want.Height;
  else if (Got.Components.size() != Want.Components.size())
    s << Got.Components.size() << " components against " << Want.Components.size();
  else if (Got.QuantTables != Want.QuantTables)
    s << "quantisation tables differ";
  for (size_t ci = 0; s.str().empty() && ci < Got.Components.size(); ++ci) {
    const auto& g = Got.Components[ci];
    const auto& w = Want.Components[ci];
    if (g.H != w.H || g.V != w.V || g.Cols != w.Cols || g.Rows != w.Rows || g.QuantTable != w.QuantTable) {
      s << "component " << ci << ": " << g.H << "x" << g.V << " " << g.Cols << "x" << g.Rows << " blocks against "
        << w.H << "x" << w.V << " " << w.Cols << "x" << w.Rows;
    } else {
      for (size_t k = 0; k < g.Blocks.size(); ++k)
        if (g.Blocks[k] != w.Blocks[k]) {
          const size_t block = k / DCTSIZE2;
          s << "component " << ci << ", block (" << block % g.Cols << ", " << block / g.Cols << "), coefficient "
            << k % DCTSIZE2 << ": " << g.Blocks[k] << " against " << w.Blocks[k];
          break;
        }
    }
  }
  return s.str();
}

void ExpectSamePixels(const TPnm& Got, const TPnm& Want, const std::string& Label) {
  ASSERT_EQ(Got.Width, Want.Width) << Label;
  ASSERT_EQ(Got.Height, Want.Height) << Label;
  ASSERT_EQ(Got.Channels, Want.Channels) << Label;
  EXPECT_TRUE(Got.Data == Want.Data) << Label << ": pixels differ";
}

struct TFixture {
  std::string Name;
  std::vector<uint8_t> Jpeg;
};

// Files with a comment and an application segment of their own besides the
// encoder's JFIF or Adobe marker, so that every copy option shows.
constexpr size_t kFixtureCount = 6;
TFixture Fixture(const testsupport::ScratchFolder& Folder, size_t Index) {
  auto marked = [](std::vector<uint8_t> Jpeg) {
    const std::string note = "made for the transformation test";
    Jpeg = WithSegment(Jpeg, 0xFE, std::vector<uint8_t>(note.begin(), note.end()), 1);
    return WithSegment(Jpeg, 0xE3, {'T', 'E', 'S', 'T', 0, 1, 2, 3, 0xFF, 0xD9}, 1);
  };
  switch (Index) {
    case 0: return {"4:2:0 100x75", marked(CJpeg(Folder, TestPicture(100, 75), "-sample 2x2"))};
    case 1: return {"4:4:4 61x43", marked(CJpeg(Folder, TestPicture(61, 43), "-sample 1x1"))};
    case 2: return {"progressive 4:2:2 45x50", marked(CJpeg(Folder, TestPicture(45, 50), "-sample 2x1 -progressive"))};
    case 3: return {"grey 50x37", marked(CJpeg(Folder, TestPicture(50, 37, 1), "-grayscale"))};
    case 4: return {"RGB 40x24", marked(CJpeg(Folder, TestPicture(40, 24), "-rgb"))};
    default: return {"4:2:0 smaller than one iMCU 10x5", marked(CJpeg(Folder, TestPicture(10, 5), "-sample 2x2"))};
  }
}

const char* CopyName(int32_t Copy) { return Copy == jcopyNone ? "none" : Copy == jcopyComments ? "comments" : "all"; }

// Every transformation, grey or not, with every copy option, on files with
// partial iMCUs at both edges (trimmed, as the tool's -trim does), on a
// progressive one, a grey one, an RGB one (no grey output: both refuse) and
// one smaller than an iMCU (nothing can be trimmed). One test per file, so
// that their tool runs (one per case, a few dozen each) go side by side.
class JpegTransformEachFile : public ::testing::TestWithParam<size_t> {};

TEST_P(JpegTransformEachFile, TransformsAsTheLibraryToolDoes) {
  testsupport::ScratchFolder folder;
  const struct {
    int32_t Code;
    std::string Args;
  } transforms[] = {
      {jtNone, ""},
      {jtFlipH, "-flip horizontal"},
      {jtFlipV, "-flip vertical"},
      {jtTranspose, "-transpose"},
      {jtTransverse, "-transverse"},
      {jtRotate90, "-rotate 90"},
      {jtRotate180, "-rotate 180"},
      {jtRotate270, "-rotate 270"},
  };
  // Every run of the tool from one shell.
  struct TCase {
    int32_t Code;
    bool Grey;
    int32_t Copy;
    std::string Label, Out;
    size_t Job;
  };
  const TFixture f = Fixture(folder, GetParam());
  folder.Write("in.jpg", f.Jpeg);
  testsupport::ShellBatch tool(folder);
  std::vector<TCase> cases;
  for (const auto& t : transforms)
    for (bool grey : {false, true})
      for (int32_t copy : {jcopyNone, jcopyComments, jcopyAll}) {
        const std::string args = "-trim " + t.Args + (grey ? " -grayscale" : "") + " -copy " + CopyName(copy);
        const std::string out = "tool" + std::to_string(cases.size()) + ".jpg";
        // Exit status 2: done, with warnings (such as data ending in the scan).
        const size_t job =
            tool.Add("jpegtran " + args + " -outfile " + out + " in.jpg; rc=$?; [ $rc -eq 0 ] || [ $rc -eq 2 ]", true);
        cases.push_back({t.Code, grey, copy, f.Name + ": " + args, out, job});
      }
  ASSERT_TRUE(tool.Run());
  for (const TCase& c : cases) {
    const std::string& label = c.Label;
    const testsupport::ShellBatch::TResult& run = tool[c.Job];
    const TOutcome ours = Transform(f.Jpeg, c.Code, c.Grey, c.Copy);
    if (run.status != 0) {
      EXPECT_TRUE(ours.Aborting) << label << ": the tool refuses (" << run.output << ")";
      continue;
    }
    ASSERT_FALSE(ours.Aborting) << label;
    const std::vector<uint8_t> theirs = folder.Read(c.Out);
    const TCoefficients got = ReadCoefficients(ours.Jpeg), want = ReadCoefficients(theirs);
    EXPECT_TRUE(got.Ok && got == want) << label << ": " << Difference(got, want);
    EXPECT_TRUE(MarkerSegments(ours.Jpeg) == MarkerSegments(theirs)) << label << ": markers differ";
    // The pixels follow from the coefficients; once per transformation.
    if (c.Copy == jcopyAll) {
      const jpegtest::TDecoded a = jpegtest::DecodePixels(ours.Jpeg), b = jpegtest::DecodePixels(theirs);
      ASSERT_TRUE(a.Ok && b.Ok) << label;
      ExpectSamePixels(TPnm{static_cast<int32_t>(a.Width), static_cast<int32_t>(a.Height), a.Channels, a.Data},
                       TPnm{static_cast<int32_t>(b.Width), static_cast<int32_t>(b.Height), b.Channels, b.Data}, label);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(JpegTransform, JpegTransformEachFile, ::testing::Range<size_t>(0, kFixtureCount));

// The markers each option copies, seen directly: the encoder's own JFIF
// and Adobe markers are never copied twice.
TEST(JpegTransform, CopiesTheMarkersAsked) {
  testsupport::ScratchFolder folder;
  for (const TFixture& f : {Fixture(folder, 0), Fixture(folder, 4)}) {
    const bool adobe = f.Name.rfind("RGB", 0) == 0;
    struct TCase {
      int32_t Copy;
      std::vector<uint8_t> Codes;
    };
    const uint8_t own = adobe ? 0xEE : 0xE0;
    const TCase cases[] = {
        {jcopyNone, {own}},
        {jcopyComments, {own, 0xFE}},
        {jcopyAll, {own, 0xE3, 0xFE}},
    };
    for (const TCase& c : cases) {
      const TOutcome o = Transform(f.Jpeg, jtRotate90, false, c.Copy);
      ASSERT_FALSE(o.Aborting) << f.Name;
      std::vector<uint8_t> codes;
      for (const jpegtest::TSegment& s : MarkerSegments(o.Jpeg)) codes.push_back(s.Code);
      EXPECT_EQ(codes, c.Codes) << f.Name << ", copy " << CopyName(c.Copy);
    }
  }
}

// Crops against the tool's crop of the rectangle we expect: the rectangle
// starts at the iMCU boundary at or before its offset, widens to whole
// iMCUs, takes no more iMCUs than the image has whole ones, and never
// reaches past the image.
TEST(JpegTransform, CropsAsTheLibraryToolDoes) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> big420 = CJpeg(folder, TestPicture(640, 480), "-sample 2x2");
  const std::vector<uint8_t> big444 = CJpeg(folder, TestPicture(640, 480), "-sample 1x1");
  const std::vector<uint8_t> small420 = CJpeg(folder, TestPicture(100, 75), "-sample 2x2 -progressive");
  const std::vector<uint8_t> small444 = CJpeg(folder, TestPicture(100, 75), "-sample 1x1");
  const std::vector<uint8_t> tiny420 = CJpeg(folder, TestPicture(10, 5), "-sample 2x2");
  struct TCase {
    std::string Name;
    const std::vector<uint8_t>* Jpeg;
    TRect Crop;  // right and bottom inclusive
    bool Grey;
    int32_t X, Y, Width, Height;  // what comes out
  };
  const TCase cases[] = {
      {"4:2:0, 100 x 50 at (10, 10)", &big420, {10, 10, 109, 59}, false, 0, 0, 112, 64},
      {"4:4:4, 100 x 50 at (10, 10)", &big444, {10, 10, 109, 59}, false, 8, 8, 104, 56},
      {"4:2:0 made grey, 100 x 50 at (10, 10)", &big420, {10, 10, 109, 59}, true, 8, 8, 104, 56},
      {"4:2:0, (17, 17) to (200, 100)", &big420, {17, 17, 200, 100}, false, 16, 16, 192, 96},
      {"4:2:0, 100 x 50 at the origin", &big420, {0, 0, 99, 49}, false, 0, 0, 112, 64},
      {"4:4:4, one pixel", &big444, {639, 479, 639, 479}, false, 632, 472, 8, 8},
      {"whole image: the partial iMCUs go", &small420, {0, 0, 99, 74}, false, 0, 0, 96, 64},
      {"reaching beyond the image: clipped", &small420, {40, 30, 539, 529}, false, 32, 16, 68, 59},
      {"in the last, partial iMCU: ends at the image's edge", &small444, {97, 70, 99, 74}, false, 96, 64, 4, 11},
      {"image smaller than one iMCU: kept whole", &tiny420, {2, 1, 5, 3}, false, 0, 0, 10, 5},
  };
  for (const TCase& c : cases) {
    const TOutcome ours = Transform(*c.Jpeg, jtCrop, c.Grey, jcopyAll, c.Crop);
    ASSERT_FALSE(ours.Aborting) << c.Name;
    const std::string args = "-copy all" + std::string(c.Grey ? " -grayscale" : "") + " -crop " +
                             std::to_string(c.Width) + "x" + std::to_string(c.Height) + "+" + std::to_string(c.X) +
                             "+" + std::to_string(c.Y);
    const jpegtest::TToolResult tool = JpegTran(folder, *c.Jpeg, args);
    ASSERT_TRUE(tool.Ok) << c.Name << ": " << tool.Output;
    const TCoefficients got = ReadCoefficients(ours.Jpeg), want = ReadCoefficients(tool.Jpeg);
    ASSERT_TRUE(got.Ok) << c.Name;
    EXPECT_EQ(got.Width, static_cast<uint32_t>(c.Width)) << c.Name;
    EXPECT_EQ(got.Height, static_cast<uint32_t>(c.Height)) << c.Name;
    EXPECT_TRUE(got == want) << c.Name << ": " << Difference(got, want);
    ExpectSamePixels(DJpeg(folder, ours.Jpeg), DJpeg(folder, tool.Jpeg), c.Name);
  }
}

// Offset of the first FF Code after SOI.
size_t FindMarker(const std::vector<uint8_t>& Jpeg, uint8_t Code) {
  for (size_t i = 2; i + 1 < Jpeg.size(); ++i)
    if (Jpeg[i] == 0xFF && Jpeg[i + 1] == Code) return i;
  return std::string::npos;
}

// What must fail, and fail without writing a picture: no JPEG, a file that
// ends before its first scan or before that scan's data (which would come
// out as grey made from nothing), a size the data cannot back, empty and
// outside crops, unknown codes.
TEST(JpegTransform, Failures) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> jpeg = CJpeg(folder, TestPicture(64, 48), "-sample 2x2");
  const size_t sos = FindMarker(jpeg, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  const size_t scanData = sos + 2 + ((jpeg[sos + 2] << 8) | jpeg[sos + 3]);
  const std::vector<uint8_t> noScan(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(sos));
  const std::vector<uint8_t> noScanData(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scanData));
  // A frame of 65500 x 65500 on a few hundred bytes: its coefficients and
  // the workspace beside them would take 17 GB. Refused before allocating.
  std::vector<uint8_t> huge = CJpeg(folder, TestPicture(16, 16), "-progressive");
  const size_t sof = FindMarker(huge, 0xC2);
  ASSERT_NE(sof, std::string::npos);
  for (size_t i : {sof + 5, sof + 7}) huge[i] = 0xFF;
  for (size_t i : {sof + 6, sof + 8}) huge[i] = 0xDC;
  std::vector<uint8_t> garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);

  struct TCase {
    std::string Name;
    const std::vector<uint8_t>* Jpeg;
    int32_t Code;
    int32_t Copy;
    TRect Crop;
  };
  const TCase cases[] = {
      {"garbage", &garbage, jtRotate90, jcopyAll, {}},
      {"empty", nullptr, jtRotate90, jcopyAll, {}},
      {"ends before the scan", &noScan, jtFlipH, jcopyAll, {}},
      {"ends before the scan's data", &noScanData, jtRotate180, jcopyAll, {}},
      {"ends before the scan's data, no transformation", &noScanData, jtNone, jcopyNone, {}},
      {"65500 x 65500 on a few hundred bytes", &huge, jtRotate90, jcopyAll, {}},
      {"empty crop, right before left", &jpeg, jtCrop, jcopyAll, {10, 10, 9, 20}},
      {"empty crop, bottom before top", &jpeg, jtCrop, jcopyAll, {10, 10, 20, 9}},
      {"crop starting right of the image", &jpeg, jtCrop, jcopyAll, {64, 0, 70, 10}},
      {"crop starting below the image", &jpeg, jtCrop, jcopyAll, {0, 48, 10, 60}},
      {"crop starting far outside", &jpeg, jtCrop, jcopyAll, {INT32_MAX - 5, 0, INT32_MAX, 10}},
      {"crop with a negative offset", &jpeg, jtCrop, jcopyAll, {-16, 0, 10, 10}},
      {"unknown transformation", &jpeg, 9, jcopyAll, {}},
      {"negative transformation", &jpeg, -1, jcopyAll, {}},
      {"unknown copy option", &jpeg, jtFlipV, 3, {}},
  };
  const std::vector<uint8_t> none;
  for (const TCase& c : cases) {
    const TOutcome o = Transform(c.Jpeg != nullptr ? *c.Jpeg : none, c.Code, false, c.Copy, c.Crop);
    EXPECT_TRUE(o.Aborting) << c.Name;
    EXPECT_TRUE(o.Jpeg.empty()) << c.Name << ": " << o.Jpeg.size() << " bytes written";
  }
}

// A file cut inside its scan transforms as the tool transforms it: what the
// library makes of the missing part, no failure.
TEST(JpegTransform, CutInsideTheScanAsTheTool) {
  testsupport::ScratchFolder folder;
  std::vector<uint8_t> jpeg = CJpeg(folder, TestPicture(96, 64), "-sample 2x2");
  const size_t sos = FindMarker(jpeg, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  jpeg.resize(sos + (jpeg.size() - sos) / 2);
  const TOutcome ours = Transform(jpeg, jtRotate90, false, jcopyNone);
  EXPECT_FALSE(ours.Aborting);
  const jpegtest::TToolResult tool = JpegTran(folder, jpeg, "-trim -rotate 90 -copy none");
  ASSERT_TRUE(tool.Ok) << tool.Output;
  const TCoefficients got = ReadCoefficients(ours.Jpeg), want = ReadCoefficients(tool.Jpeg);
  EXPECT_TRUE(got.Ok && got == want) << Difference(got, want);
}

// The JPEG may follow some bytes of other data; it is found as the reader
// finds it.
TEST(JpegTransform, FindsTheJpegAfterLeadingBytes) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> jpeg = CJpeg(folder, TestPicture(32, 32), "-sample 1x1");
  std::vector<uint8_t> led(40, 0x20);
  led.insert(led.end(), jpeg.begin(), jpeg.end());
  const TOutcome ours = Transform(led, jtRotate270, false, jcopyNone);
  ASSERT_FALSE(ours.Aborting);
  const TCoefficients want = ReadCoefficients(JpegTran(folder, jpeg, "-trim -rotate 270 -copy none").Jpeg);
  EXPECT_TRUE(ReadCoefficients(ours.Jpeg) == want);
}

// Whether the JPEG reader and the EXIF injection, which the EXIF update
// goes through, handle a plain file.
bool EXIFRewriteWorks(const std::vector<uint8_t>& Jpeg) {
  if (jpegtest::ReadJpeg(Jpeg).Aborting) return false;
  vcl::TMemoryStream in, out;
  in.Write(Jpeg.data(), static_cast<int64_t>(Jpeg.size()));
  in.SetPosition(0);
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  return InjectEXIFIntoJPEG(in, out, params, progress);
}

// With the EXIF update a turned picture's orientation goes back to 1, a
// crop keeps it; the old thumbnail, which shows the picture as it was,
// never stays (a new one is written once thumbnails can be encoded);
// the rest of the EXIF data and the coefficients are those of the plain
// transformation.
class JpegTransformEXIF : public ::testing::Test {
protected:
  // The reader behind the update takes its engine from the settings.
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  void TearDown() override { FreeGlobalSettings(); }
};

TEST_F(JpegTransformEXIF, UpdatesTheEXIFBlock) {
  testsupport::ScratchFolder folder;
  const std::vector<uint8_t> plain = CJpeg(folder, TestPicture(120, 80), "-sample 2x2");
  ASSERT_TRUE(EXIFRewriteWorks(plain)) << "the reader or the EXIF injection fails on a plain file";
  folder.Write("thumb.jpg", CJpeg(folder, TestPicture(48, 32), "-sample 2x2"));
  folder.Write("photo.jpg", plain);
  RunTool("exiftool -q -overwrite_original -Orientation#=6 -Artist=Tolvane '-ThumbnailImage<=" + folder / "thumb.jpg" +
          "' " + folder / "photo.jpg");
  const std::vector<uint8_t> photo = folder.Read("photo.jpg");
  const std::string old = RunTool("exiftool -b -ThumbnailImage " + folder / "photo.jpg");
  ASSERT_EQ(std::vector<uint8_t>(old.begin(), old.end()), folder.Read("thumb.jpg"));

  struct TCase {
    std::string Name;
    int32_t Code;
    TRect Crop;
    std::string Orientation;
  };
  const TCase cases[] = {
      {"rotate 90", jtRotate90, {}, "1"},
      {"flip", jtFlipH, {}, "1"},
      {"crop", jtCrop, {16, 16, 79, 63}, "6"},
  };
  for (const TCase& c : cases) {
    const TOutcome updated = Transform(photo, c.Code, false, jcopyAll, c.Crop, true);
    ASSERT_FALSE(updated.Aborting) << c.Name;
    const TOutcome kept = Transform(photo, c.Code, false, jcopyAll, c.Crop, false);
    const TCoefficients got = ReadCoefficients(updated.Jpeg), want = ReadCoefficients(kept.Jpeg);
    EXPECT_TRUE(got.Ok && got == want) << c.Name << ": " << Difference(got, want);
    folder.Write("out.jpg", updated.Jpeg);
    EXPECT_EQ(RunTool("exiftool -s3 -n -Orientation " + folder / "out.jpg"), c.Orientation + "\n") << c.Name;
    EXPECT_EQ(RunTool("exiftool -s3 -Artist " + folder / "out.jpg"), "Tolvane\n") << c.Name;
    const std::string thumbnail = RunTool("exiftool -b -ThumbnailImage " + folder / "out.jpg");
    EXPECT_NE(std::vector<uint8_t>(thumbnail.begin(), thumbnail.end()), folder.Read("thumb.jpg")) << c.Name;
  }
}

}  // namespace
