// TIFF files written by the Debian tools, read by us: every layout and
// compression tiffcp writes over ImageMagick and netpbm sources must give
// the pixels ImageMagick reads from an uncompressed copy of the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "tests/formats/tiff_reader_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace tiffread;
using testsupport::RunTool;
using testsupport::ScratchFolder;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kW = 37, kH = 23;

class TiffReaderOracle : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
  ScratchFolder dir;
};

// A netpbm picture of kW × kH: Channels 1 (PGM), 3 (PPM) or 2 and 4 (PAM
// with alpha); Levels values per channel, spread over 0..255.
Bytes Picture(int Channels, int Levels, int Seed = 1) {
  std::string head;
  if (Channels == 1) head = "P5\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
  else if (Channels == 3) head = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
  else
    head = "P7\nWIDTH " + std::to_string(kW) + "\nHEIGHT " + std::to_string(kH) + "\nDEPTH " +
           std::to_string(Channels) + "\nMAXVAL 255\nTUPLTYPE " +
           (Channels == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") + "\nENDHDR\n";
  Bytes out(head.begin(), head.end());
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < Channels; ++c) {
        const int v = (x * (3 + c) + y * (5 + 2 * c) + (x * y) % (7 + c) + Seed * c) % Levels;
        out.push_back(static_cast<uint8_t>(Levels == 1 ? 0 : v * 255 / (Levels - 1)));
      }
  return out;
}

struct Source {
  const char* Name;
  int Channels, Levels;
  const char* Make;      // shell command from in.pnm to src.tif
  bool SubByte;          // no horizontal predictor
  bool Alpha;            // compare the mask too
  int Tolerance;         // per byte
};

struct Variant {
  const char* Options;   // tiffcp options
  bool PredictorOnly8;   // needs whole-byte samples
  bool BilevelOnly;
};

const Source kSources[] = {
    {"rgb8", 3, 256, "convert in.pnm -depth 8 -compress none src.tif", false, false, 0},
    {"rgba8", 4, 256, "convert in.pnm -depth 8 -compress none src.tif", false, true, 0},
    {"gray8", 1, 256, "convert in.pnm -depth 8 -compress none src.tif", false, false, 0},
    {"graya8", 2, 256, "convert in.pnm -depth 8 -compress none src.tif", false, true, 0},
    {"gray4", 1, 16, "convert in.pnm -depth 4 -compress none src.tif", true, false, 0},
    {"gray2", 1, 4, "convert in.pnm -depth 2 -compress none src.tif", true, false, 0},
    {"bilevel", 1, 2, "pamditherbw -threshold in.pnm | pamtopnm | pnmtotiff -none > src.tif", true, false, 0},
    {"bilevel-miniswhite", 1, 2, "pamditherbw -threshold in.pnm | pamtopnm | pnmtotiff -none -miniswhite > src.tif",
     true, false, 0},
    {"palette8", 3, 5, "convert in.pnm -type Palette -depth 8 -compress none src.tif", false, false, 0},
    {"palette4", 3, 2, "convert in.pnm -type Palette -depth 4 -compress none src.tif", true, false, 0},
    {"gray16", 1, 256, "convert in.pnm -depth 16 -compress none src.tif", false, false, 0},
    {"rgb16", 3, 256, "convert in.pnm -depth 16 -compress none src.tif", false, false, 0},
    {"rgba16", 4, 256, "convert in.pnm -depth 16 -compress none src.tif", false, true, 0},
    // Without an associated alpha no mask is made for it: the gray levels count.
    {"graya16", 2, 256, "convert in.pnm -depth 16 -compress none src.tif", false, false, 0},
    {"float", 1, 256,
     // ImageMagick complains of the predictor tag it cannot set, and writes the file.
     "convert in.pnm -depth 32 -define quantum:format=floating-point -compress none src.tif; test -s src.tif",
     false, false, 1},
};

const Variant kVariants[] = {
    {"-c none", false, false},
    {"-c lzw", false, false},
    {"-c lzw:2", true, false},
    {"-c zip", false, false},
    {"-c zip:2 -B", true, false},
    {"-c packbits", false, false},
    {"-c none -B", false, false},
    {"-c none -s -r 5", false, false},
    {"-c lzw -t -w 16 -l 16", false, false},
    {"-c zip:2 -t -w 16 -l 32 -B", true, false},
    {"-c lzw:2 -8", true, false},
    {"-c packbits -8 -B -t -w 32 -l 16", false, false},
    {"-c g3:1d", false, true},
    {"-c g3:2d", false, true},
    {"-c g3:2d:fill", false, true},
    {"-c g4", false, true},
    {"-c g4 -f lsb2msb", false, true},
    {"-c none -f lsb2msb", false, true},
    {"-c g4 -t -w 16 -l 16", false, true},
};

Bytes ToolBytes(const std::string& Command) {
  const std::string out = RunTool(Command);
  return Bytes(out.begin(), out.end());
}

// Differences beyond Tolerance, with the first one described.
::testing::AssertionResult Near(const Bytes& Ours, const Bytes& Theirs, int Tolerance) {
  if (Ours.size() != Theirs.size())
    return ::testing::AssertionFailure() << "sizes " << Ours.size() << " and " << Theirs.size();
  for (size_t i = 0; i < Ours.size(); ++i)
    if (std::abs(int{Ours[i]} - int{Theirs[i]}) > Tolerance)
      return ::testing::AssertionFailure() << "byte " << i << ": ours " << int{Ours[i]} << ", theirs "
                                           << int{Theirs[i]};
  return ::testing::AssertionSuccess();
}

TEST_F(TiffReaderOracle, EveryLayoutAndCompressionGivesImageMagicksPixels) {
  int compared = 0;
  for (const Source& s : kSources) {
    dir.Write("in.pnm", Picture(s.Channels, s.Levels));
    ASSERT_TRUE(dir.Run(s.Make)) << s.Name;
    const bool bilevel = std::string(s.Name).rfind("bilevel", 0) == 0;
    for (const Variant& v : kVariants) {
      if (v.BilevelOnly && !bilevel) continue;
      if (v.PredictorOnly8 && s.SubByte) continue;
      std::string log;
      ASSERT_TRUE(dir.Run(std::string("tiffcp ") + v.Options + " src.tif out.tif && tiffcp -c none out.tif ref.tif",
                          &log))
          << s.Name << " " << v.Options << "\n" << log;
      const Bytes file = dir.Read("out.tif");
      const std::string what = std::string(s.Name) + " with " + v.Options;

      // Floats as stored: stretched to their range they would not compare.
      TLoad ours = ReadTIFF(file, {.Normalize = false});
      ASSERT_FALSE(ours.Aborting) << what;
      ASSERT_EQ(ours.Bitmap->Width(), kW) << what;
      ASSERT_EQ(ours.Bitmap->Height(), kH) << what;
      const Bytes theirs = ToolBytes("convert " + dir.File("ref.tif") + " -depth 8 " + (s.Alpha ? "rgba:-" : "rgb:-"));
      Bytes rgb = RGBBytes(*ours.Bitmap);
      if (s.Alpha) {
        ASSERT_NE(ours.Mask, nullptr) << what;
        const Bytes alpha = MaskBytes(*ours.Mask);
        Bytes rgba;
        for (size_t p = 0; p < alpha.size(); ++p) {
          rgba.insert(rgba.end(), rgb.begin() + static_cast<ptrdiff_t>(3 * p),
                      rgb.begin() + static_cast<ptrdiff_t>(3 * p + 3));
          rgba.push_back(alpha[p]);
        }
        rgb = rgba;
      }
      EXPECT_TRUE(Near(rgb, theirs, s.Tolerance)) << what;
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
}

// Native pixel formats keep what a bl24RGB read loses: 16-bit words, ink
// values, palette indices.
TEST_F(TiffReaderOracle, NativeFormatsKeepTheStoredSamples) {
  struct Case {
    const char* Name;
    int Channels;
    const char* Make;
    TBLPixelFormat Format;
    const char* Theirs;  // ImageMagick's raw output of the same pixels
    bool Inverted;       // ours hold 255 - theirs
    int Tolerance;       // 16-bit ink: ours drop the low byte, theirs round
  } cases[] = {
      {"gray16", 1, "convert in.pnm -depth 16 src.tif", bl16g, "-depth 16 -endian LSB gray:-", false, 0},
      {"rgb16", 3, "convert in.pnm -depth 16 src.tif", bl48RGB, "-depth 16 -endian LSB rgb:-", false, 0},
      {"gray8", 1, "convert in.pnm -depth 8 src.tif", bl8g, "-depth 8 gray:-", false, 0},
      {"cmyk8", 3, "convert in.pnm -colorspace CMYK -depth 8 src.tif", blCMYK, "-depth 8 cmyk:-", true, 0},
      {"cmyk16", 3, "convert in.pnm -colorspace CMYK -depth 16 src.tif", blCMYK, "-depth 8 cmyk:-", true, 1},
  };
  for (const Case& c : cases)
    for (const char* options : {"-c lzw:2", "-c zip:2 -B", "-c none -B", "-c packbits -t -w 16 -l 16"}) {
      dir.Write("in.pnm", Picture(c.Channels, 256, 3));
      ASSERT_TRUE(dir.Run(c.Make)) << c.Name;
      ASSERT_TRUE(dir.Run(std::string("tiffcp ") + options + " src.tif out.tif && tiffcp -c none out.tif ref.tif"));
      const std::string what = std::string(c.Name) + " with " + options;
      TLoad ours = ReadTIFF(dir.Read("out.tif"), {.Native = true});
      ASSERT_FALSE(ours.Aborting) << what;
      ASSERT_EQ(ours.Bitmap->PixelFormat(), c.Format) << what;
      Bytes raw = RawBytes(*ours.Bitmap);
      if (c.Inverted)
        for (auto& b : raw) b = static_cast<uint8_t>(255 - b);
      EXPECT_TRUE(Near(raw, ToolBytes("convert " + dir.File("ref.tif") + " " + c.Theirs), c.Tolerance)) << what;
    }
}

// Pages of a multi-page file are read by index; the count is the chain's.
TEST_F(TiffReaderOracle, PagesOfAMultiPageFile) {
  dir.Write("a.pnm", Picture(3, 256, 1));
  dir.Write("b.pnm", Picture(1, 256, 2));
  ASSERT_TRUE(dir.Run("convert a.pnm a.tif && convert b.pnm b.tif && pnmtotiff b.pnm > c.tif && "
                      "tiffcp -c lzw a.tif b.tif c.tif multi.tif"));
  const Bytes file = dir.Read("multi.tif");
  for (int32_t page = 0; page < 3; ++page) {
    TLoad ours = ReadTIFF(file, {.Index = page});
    ASSERT_FALSE(ours.Aborting) << page;
    EXPECT_EQ(ours.Pages, 3);
    const Bytes theirs =
        ToolBytes("convert '" + dir.File("multi.tif") + "[" + std::to_string(page) + "]' -depth 8 rgb:-");
    EXPECT_TRUE(Near(RGBBytes(*ours.Bitmap), theirs, 0)) << page;
  }
}

}  // namespace
