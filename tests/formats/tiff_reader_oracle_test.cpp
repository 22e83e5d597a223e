// TIFF files written by the Debian tools, read by us: every layout and
// compression tiffcp writes over ImageMagick and netpbm sources must give
// the pixels ImageMagick reads from an uncompressed copy of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "tests/formats/tiff_reader_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using namespace tiffread;
using testsupport::MagickBatch;
using testsupport::RunTool;
using testsupport::ShellBatch;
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
  const char* Convert;   // ImageMagick's options from in.pnm to src.tif,
  const char* Netpbm;    // or else this shell command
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
    {"rgb8", 3, 256, "-depth 8 -compress none", nullptr, false, false, 0},
    {"rgba8", 4, 256, "-depth 8 -compress none", nullptr, false, true, 0},
    {"gray8", 1, 256, "-depth 8 -compress none", nullptr, false, false, 0},
    {"graya8", 2, 256, "-depth 8 -compress none", nullptr, false, true, 0},
    {"gray4", 1, 16, "-depth 4 -compress none", nullptr, true, false, 0},
    {"gray2", 1, 4, "-depth 2 -compress none", nullptr, true, false, 0},
    {"bilevel", 1, 2, nullptr, "pamditherbw -threshold in.pnm | pamtopnm | pnmtotiff -none > src.tif", true, false, 0},
    {"bilevel-miniswhite", 1, 2, nullptr,
     "pamditherbw -threshold in.pnm | pamtopnm | pnmtotiff -none -miniswhite > src.tif", true, false, 0},
    // Quantised first (exactly: the pictures have fewer than 256 colours):
    // the same file as -type Palette alone, which takes ImageMagick a second.
    {"palette8", 3, 5, "+dither -colors 256 -type Palette -depth 8 -compress none", nullptr, false, false, 0},
    {"palette4", 3, 2, "+dither -colors 256 -type Palette -depth 4 -compress none", nullptr, true, false, 0},
    {"gray16", 1, 256, "-depth 16 -compress none", nullptr, false, false, 0},
    {"rgb16", 3, 256, "-depth 16 -compress none", nullptr, false, false, 0},
    {"rgba16", 4, 256, "-depth 16 -compress none", nullptr, false, true, 0},
    // Without an associated alpha no mask is made for it: the gray levels count.
    {"graya16", 2, 256, "-depth 16 -compress none", nullptr, false, false, 0},
    // ImageMagick complains of the predictor tag it cannot set, and writes
    // the file: it is made on its own, and checked by its size.
    {"float", 1, 256, nullptr,
     "convert in.pnm -depth 32 -define quantum:format=floating-point -compress none src.tif; test -s src.tif", false,
     false, 1},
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

// tiffcp writes many sources into one file as its pages, each page as it
// would write that source alone: one run per set of options instead of one
// per source. An uncompressed copy of every page for ImageMagick comes
// from one more run.
// Per set of tiffcp options, the sources to copy: index into the caller's
// table and the folder that holds its src.tif.
using CopySets = std::vector<std::pair<std::string, std::vector<std::pair<size_t, std::string>>>>;

struct Copied {
  std::string What;
  size_t Source;   // into the caller's table
  std::string File;
  int32_t Page;    // in File
  int32_t RefPage; // in refs.tif
};

// Runs the copies; answers the pages in the order of Sets, and the output
// of every run that failed in Log.
std::vector<Copied> CopyAll(const ScratchFolder& Dir, const CopySets& Sets, std::string& Log) {
  ShellBatch tools(Dir);
  std::vector<Copied> pages;
  std::string all;
  for (size_t v = 0; v < Sets.size(); ++v) {
    const std::string file = "v" + std::to_string(v) + ".tif";
    std::string inputs;
    int32_t page = 0;
    for (const auto& [source, folder] : Sets[v].second) {
      inputs += " " + folder + "/src.tif";
      pages.push_back({folder + " with " + Sets[v].first, source, file, page++, static_cast<int32_t>(pages.size())});
    }
    tools.Add("tiffcp " + Sets[v].first + inputs + " " + file, true);
    all += " " + file;
  }
  tools.Add("tiffcp -c none" + all + " refs.tif", true);
  EXPECT_TRUE(tools.Run());
  for (size_t i = 0; i < tools.Size(); ++i)
    if (tools[i].status != 0) Log += tools[i].output;
  return pages;
}

TEST_F(TiffReaderOracle, EveryLayoutAndCompressionGivesImageMagicksPixels) {
  // Every source first, then the copies, then ImageMagick's pixels of
  // every copy in one convert; then the comparisons.
  ShellBatch tools(dir);
  MagickBatch sources;
  std::vector<size_t> made(std::size(kSources));
  for (size_t i = 0; i < std::size(kSources); ++i) {
    const Source& s = kSources[i];
    const std::string sub = s.Name;
    std::filesystem::create_directory(dir / sub);
    dir.Write(sub + "/in.pnm", Picture(s.Channels, s.Levels));
    if (s.Convert != nullptr)
      sources.Add(dir / (sub + "/in.pnm"), s.Convert, dir / (sub + "/src.tif"));
    else
      made[i] = tools.Add("cd " + sub + " && " + s.Netpbm, true);
  }
  std::string log;
  ASSERT_TRUE(sources.Run(dir, &log)) << log;
  ASSERT_TRUE(tools.Run());
  for (size_t i = 0; i < std::size(kSources); ++i) {
    if (kSources[i].Convert == nullptr) {
      ASSERT_EQ(tools[made[i]].status, 0) << kSources[i].Name << "\n" << tools[made[i]].output;
    }
  }

  CopySets sets;
  for (const Variant& var : kVariants) {
    sets.push_back({var.Options, {}});
    for (size_t i = 0; i < std::size(kSources); ++i) {
      const Source& s = kSources[i];
      const bool bilevel = std::string(s.Name).rfind("bilevel", 0) == 0;
      if (var.BilevelOnly && !bilevel) continue;
      if (var.PredictorOnly8 && s.SubByte) continue;
      sets.back().second.push_back({i, s.Name});
    }
  }
  log.clear();
  const std::vector<Copied> pages = CopyAll(dir, sets, log);
  ASSERT_TRUE(log.empty()) << log;
  MagickBatch theirs;
  for (const Copied& c : pages)
    theirs.Add(dir / ("refs.tif[" + std::to_string(c.RefPage) + "]"), "-depth 8",
               std::string(kSources[c.Source].Alpha ? "rgba:" : "rgb:") +
                   (dir / ("ref" + std::to_string(c.RefPage) + ".raw")));
  EXPECT_TRUE(theirs.Run(dir, &log)) << log;

  int compared = 0;
  std::map<std::string, Bytes> files;
  for (const Copied& c : pages) {
    const Source& s = kSources[c.Source];
    const std::string& what = c.What;
    if (files.count(c.File) == 0) files[c.File] = dir.Read(c.File);
    // Floats as stored: stretched to their range they would not compare.
    TLoad ours = ReadTIFF(files[c.File], {.Index = c.Page, .Normalize = false});
    ASSERT_FALSE(ours.Aborting) << what;
    ASSERT_EQ(ours.Bitmap->Width(), kW) << what;
    ASSERT_EQ(ours.Bitmap->Height(), kH) << what;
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
    EXPECT_TRUE(Near(rgb, dir.Read("ref" + std::to_string(c.RefPage) + ".raw"), s.Tolerance)) << what;
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

// Native pixel formats keep what a bl24RGB read loses: 16-bit words, ink
// values, palette indices.
TEST_F(TiffReaderOracle, NativeFormatsKeepTheStoredSamples) {
  struct Case {
    const char* Name;
    int Channels;
    const char* Make;    // ImageMagick's options from in.pnm to src.tif
    TBLPixelFormat Format;
    const char* Theirs;  // ImageMagick's options for the raw output of the same pixels,
    const char* Raw;     // and its raw format
    bool Inverted;       // ours hold 255 - theirs
    int Tolerance;       // 16-bit ink: ours drop the low byte, theirs round
  } cases[] = {
      {"gray16", 1, "-depth 16", bl16g, "-depth 16 -endian LSB", "gray", false, 0},
      {"rgb16", 3, "-depth 16", bl48RGB, "-depth 16 -endian LSB", "rgb", false, 0},
      {"gray8", 1, "-depth 8", bl8g, "-depth 8", "gray", false, 0},
      {"cmyk8", 3, "-colorspace CMYK -depth 8", blCMYK, "-depth 8", "cmyk", true, 0},
      {"cmyk16", 3, "-colorspace CMYK -depth 16", blCMYK, "-depth 8", "cmyk", true, 1},
  };
  const char* const options[] = {"-c lzw:2", "-c zip:2 -B", "-c none -B", "-c packbits -t -w 16 -l 16"};
  MagickBatch sources;
  for (const Case& c : cases) {
    std::filesystem::create_directory(dir / c.Name);
    dir.Write(std::string(c.Name) + "/in.pnm", Picture(c.Channels, 256, 3));
    sources.Add(dir / (std::string(c.Name) + "/in.pnm"), c.Make, dir / (std::string(c.Name) + "/src.tif"));
  }
  std::string log;
  ASSERT_TRUE(sources.Run(dir, &log)) << log;
  CopySets sets;
  for (const char* o : options) {
    sets.push_back({o, {}});
    for (size_t i = 0; i < std::size(cases); ++i) sets.back().second.push_back({i, cases[i].Name});
  }
  log.clear();
  const std::vector<Copied> pages = CopyAll(dir, sets, log);
  ASSERT_TRUE(log.empty()) << log;
  MagickBatch theirs;
  for (const Copied& p : pages)
    theirs.Add(dir / ("refs.tif[" + std::to_string(p.RefPage) + "]"), cases[p.Source].Theirs,
               std::string(cases[p.Source].Raw) + ":" + (dir / ("ref" + std::to_string(p.RefPage) + ".raw")));
  EXPECT_TRUE(theirs.Run(dir, &log)) << log;
  std::map<std::string, Bytes> files;
  for (const Copied& p : pages) {
    const Case& c = cases[p.Source];
    const std::string& what = p.What;
    if (files.count(p.File) == 0) files[p.File] = dir.Read(p.File);
    TLoad ours = ReadTIFF(files[p.File], {.Native = true, .Index = p.Page});
    ASSERT_FALSE(ours.Aborting) << what;
    ASSERT_EQ(ours.Bitmap->PixelFormat(), c.Format) << what;
    Bytes raw = RawBytes(*ours.Bitmap);
    if (c.Inverted)
      for (auto& b : raw) b = static_cast<uint8_t>(255 - b);
    EXPECT_TRUE(Near(raw, dir.Read("ref" + std::to_string(p.RefPage) + ".raw"), c.Tolerance)) << what;
  }
}

// Planes in tiles (cut at the right and bottom edges), and FillOrder 2,
// which reverses the bits of every stored byte whatever the sample size,
// compressed bytes included: ImageMagick's pixels of each file.
TEST_F(TiffReaderOracle, PlanarTilesAndFillOrderGiveImageMagicksPixels) {
  struct Case {
    const char* Source;  // ImageMagick options from in.pnm (RGBA)
    const char* Copy;    // tiffcp options
    bool Alpha;
  } cases[] = {
      {"-alpha off -depth 8", "-p separate -c none -t -w 16 -l 16", false},
      {"-depth 8", "-p separate -c lzw:2 -t -w 32 -l 16 -B", true},
      {"-depth 8", "-p separate -c zip -t -w 16 -l 32", true},
      {"-colorspace gray -alpha off -depth 16", "-c none -f lsb2msb", false},
      {"-alpha off -depth 16", "-c zip -f lsb2msb -B", false},
      {"-depth 16", "-c lzw -f lsb2msb -r 3", true},
      {"-alpha off -depth 8", "-c zip -f lsb2msb -r 4", false},
  };
  dir.Write("in.pnm", Picture(4, 256, 4));
  MagickBatch made;
  for (size_t i = 0; i < std::size(cases); ++i)
    made.Add(dir / "in.pnm", std::string(cases[i].Source) + " -compress none", dir / ("s" + std::to_string(i) + ".tif"));
  std::string log;
  ASSERT_TRUE(made.Run(dir, &log)) << log;
  ShellBatch tools(dir);
  for (size_t i = 0; i < std::size(cases); ++i)
    tools.Add(std::string("tiffcp ") + cases[i].Copy + " s" + std::to_string(i) + ".tif c" + std::to_string(i) + ".tif",
              true);
  ASSERT_TRUE(tools.Run());
  MagickBatch theirs;
  for (size_t i = 0; i < std::size(cases); ++i)
    theirs.Add(dir / ("c" + std::to_string(i) + ".tif"), "-depth 8",
               std::string(cases[i].Alpha ? "rgba:" : "rgb:") + (dir / ("c" + std::to_string(i) + ".raw")));
  ASSERT_TRUE(theirs.Run(dir, &log)) << log;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Copy);
    TLoad ours = ReadTIFF(dir.Read("c" + std::to_string(i) + ".tif"));
    ASSERT_FALSE(ours.Aborting);
    Bytes rgb = RGBBytes(*ours.Bitmap);
    if (cases[i].Alpha) {
      ASSERT_NE(ours.Mask, nullptr);
      const Bytes alpha = MaskBytes(*ours.Mask);
      Bytes rgba;
      for (size_t p = 0; p < alpha.size(); ++p) {
        rgba.insert(rgba.end(), rgb.begin() + static_cast<ptrdiff_t>(3 * p),
                    rgb.begin() + static_cast<ptrdiff_t>(3 * p + 3));
        rgba.push_back(alpha[p]);
      }
      rgb = rgba;
    }
    // 16-bit samples: ours keep the high byte, ImageMagick rounds.
    EXPECT_TRUE(Near(rgb, dir.Read("c" + std::to_string(i) + ".raw"), 1));
  }
}

// Colours stored multiplied by alpha come back divided, at 8 and at 16
// bits, interleaved or in planes, as ImageMagick gives them. Pixels without
// any alpha have no colour to compare.
TEST_F(TiffReaderOracle, AssociatedAlphaIsDividedOut) {
  dir.Write("in.pnm", Picture(4, 256, 5));
  MagickBatch made;
  std::vector<std::string> files;
  for (const char* depth : {"8", "16"})
    for (const char* layout : {"", "-interlace plane -compress lzw", "-interlace plane -define tiff:tile-geometry=16x16"}) {
      files.push_back("a" + std::to_string(files.size()) + ".tif");
      made.Add(dir / "in.pnm",
               std::string("-depth ") + depth + " -define tiff:alpha=associated -compress none " + layout,
               dir / files.back());
    }
  std::string log;
  ASSERT_TRUE(made.Run(dir, &log)) << log;
  MagickBatch theirs;
  for (const std::string& f : files) theirs.Add(dir / f, "-depth 8", "rgba:" + (dir / (f + ".rgba")));
  ASSERT_TRUE(theirs.Run(dir, &log)) << log;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const Bytes file = dir.Read(f);
    ASSERT_NE(RunTool("tiffinfo " + dir.File(f)).find("assoc-alpha"), std::string::npos);
    TLoad ours = ReadTIFF(file);
    ASSERT_FALSE(ours.Aborting);
    ASSERT_NE(ours.Mask, nullptr);
    const Bytes rgb = RGBBytes(*ours.Bitmap), alpha = MaskBytes(*ours.Mask), ref = dir.Read(f + ".rgba");
    ASSERT_EQ(ref.size(), alpha.size() * 4);
    int worst = 0;
    for (size_t p = 0; p < alpha.size(); ++p) {
      ASSERT_NEAR(alpha[p], ref[4 * p + 3], 1) << p;
      if (ref[4 * p + 3] == 0) continue;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int{rgb[3 * p + c]} - int{ref[4 * p + c]}));
    }
    EXPECT_LE(worst, 1);
  }
}

// YCbCr with its chroma subsampled in blocks, uncompressed: libtiff's own
// decoder (tiff2rgba) gives the pixels. The samples are arbitrary bytes.
Bytes YCbCrFile(int32_t H, int32_t V, int32_t RowsPerStrip) {
  Bytes data;
  std::vector<uint32_t> offsets, counts;
  uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int32_t top = 0; top < kH; top += RowsPerStrip) {
    offsets.push_back(static_cast<uint32_t>(8 + data.size()));
    const int32_t rows = std::min(RowsPerStrip, kH - top);
    const int32_t bytes = (rows + V - 1) / V * ((kW + H - 1) / H) * (H * V + 2);
    for (int32_t i = 0; i < bytes; ++i) data.push_back(next());
    counts.push_back(static_cast<uint32_t>(bytes));
  }
  if (data.size() % 2) data.push_back(0);
  Bytes out = {'I', 'I', 42, 0};
  auto put16 = [](Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
  };
  const uint32_t ifd = static_cast<uint32_t>(8 + data.size());
  put32(out, ifd);
  out.insert(out.end(), data.begin(), data.end());
  constexpr uint16_t kEntries = 13;
  Bytes extra;
  const uint32_t extraAt = ifd + 2 + 12 * kEntries + 4;
  auto array32 = [&](const std::vector<uint32_t>& v) {
    const auto at = static_cast<uint32_t>(extraAt + extra.size());
    for (uint32_t x : v) put32(extra, x);
    return at;
  };
  const uint32_t bits = extraAt + static_cast<uint32_t>(extra.size());
  for (int i = 0; i < 3; ++i) put16(extra, 8);
  const uint32_t stripOffsets = offsets.size() > 1 ? array32(offsets) : offsets[0];
  const uint32_t stripCounts = counts.size() > 1 ? array32(counts) : counts[0];
  const uint32_t blackWhite = array32({0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1});
  put16(out, kEntries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(out, tag);
    put16(out, type);
    put32(out, count);
    put32(out, value);
  };
  entry(256, 3, 1, kW);
  entry(257, 3, 1, kH);
  entry(258, 3, 3, bits);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 6);
  entry(273, 4, static_cast<uint32_t>(offsets.size()), stripOffsets);
  entry(277, 3, 1, 3);
  entry(278, 3, 1, static_cast<uint32_t>(RowsPerStrip));
  entry(279, 4, static_cast<uint32_t>(counts.size()), stripCounts);
  entry(284, 3, 1, 1);
  entry(530, 3, 2, static_cast<uint32_t>(H) | static_cast<uint32_t>(V) << 16);
  entry(531, 3, 1, 1);
  entry(532, 5, 6, blackWhite);
  put32(out, 0);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

TEST_F(TiffReaderOracle, SubsampledYCbCrGivesLibtiffsPixels) {
  struct Case {
    int32_t H, V, RowsPerStrip;
  } cases[] = {{2, 2, kH}, {2, 2, 4}, {4, 2, 8}, {4, 4, 8}, {1, 2, 6}, {4, 1, 5}, {2, 1, kH}};
  ShellBatch tools(dir);
  std::vector<std::string> names;
  for (const Case& c : cases) {
    names.push_back("ycc" + std::to_string(c.H) + std::to_string(c.V) + "-" + std::to_string(c.RowsPerStrip));
    dir.Write(names.back() + ".tif", YCbCrFile(c.H, c.V, c.RowsPerStrip));
    tools.Add("tiff2rgba -c none " + names.back() + ".tif " + names.back() + "-rgba.tif", true);
  }
  ASSERT_TRUE(tools.Run());
  MagickBatch theirs;
  for (const std::string& n : names) theirs.Add(dir / (n + "-rgba.tif"), "-depth 8", "rgb:" + (dir / (n + ".rgb")));
  std::string log;
  ASSERT_TRUE(theirs.Run(dir, &log)) << log;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    TLoad ours = ReadTIFF(dir.Read(n + ".tif"));
    ASSERT_FALSE(ours.Aborting);
    EXPECT_TRUE(Near(RGBBytes(*ours.Bitmap), dir.Read(n + ".rgb"), 1));
  }
}

// The parameter read fails exactly for the layouts the load refuses, so
// that no file is described as readable and then fails to load.
TEST_F(TiffReaderOracle, ParameterReadsFailWhereLoadsRefuse) {
  dir.Write("rgb.pnm", Picture(3, 256, 2));
  dir.Write("graya.pnm", Picture(2, 256, 2));
  struct Case {
    const char* Name;
    const char* Make;  // shell command from rgb.pnm and graya.pnm
    bool Loads;
  } cases[] = {
      {"int32.tif", "convert rgb.pnm -colorspace gray -depth 32 -define quantum:format=unsigned -compress none int32.tif",
       false},
      {"graya4.tif", "convert graya.pnm -depth 4 -compress none graya4.tif && tiffinfo graya4.tif | grep -q 'Bits/Sample: 4'",
       false},
      {"planar-jpeg.tif", "convert rgb.pnm -compress none p.tif && tiffcp -p separate -c jpeg:r p.tif planar-jpeg.tif",
       false},
      {"planar-tiles.tif",
       "convert rgb.pnm -compress none q.tif && tiffcp -p separate -t -w 16 -l 16 q.tif planar-tiles.tif", true},
      {"jpeg-ycbcr.tif", "convert rgb.pnm -compress none r.tif && tiffcp -c jpeg r.tif jpeg-ycbcr.tif", true},
  };
  ShellBatch tools(dir);
  for (const Case& c : cases) tools.Add(c.Make, true);
  ASSERT_TRUE(tools.Run());
  std::vector<std::pair<std::string, Bytes>> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(tools[i].status, 0) << cases[i].Name << "\n" << tools[i].output;
    files.push_back({cases[i].Name, dir.Read(cases[i].Name)});
  }
  // A transparency mask page: 1-bit, photometric 4.
  files.push_back({"mask page", YCbCrFile(2, 2, kH)});
  Bytes& mask = files.back().second;
  for (size_t at = 8 + 0; at + 12 <= mask.size(); ++at)
    if (mask[at] == 0x06 && mask[at + 1] == 0x01 && mask[at + 2] == 3) {  // tag 262
      mask[at + 8] = 4;
      break;
    }
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, data] = files[i];
    SCOPED_TRACE(name);
    const bool loads = i < std::size(cases) ? cases[i].Loads : false;
    EXPECT_EQ(ReadTIFF(data).Aborting, !loads);
    bl::TIOParams params;
    vcl::TMemoryStream ms;
    ms.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    ms.SetPosition(0);
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    int32_t pages = 0;
    bl::TBLMask* noMask = nullptr;
    bl::ReadTIFFStream(nullptr, ms, pages, params, progress, true, noMask, true, true, false, false, nullptr);
    EXPECT_EQ(aborting, !loads);
    EXPECT_EQ(params.Width(), kW);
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
