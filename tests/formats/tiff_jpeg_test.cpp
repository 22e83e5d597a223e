// JPEG in TIFF: files the TIFF tools compress with JPEG (strips, tiles,
// YCbCr, RGB, grey, CMYK), old-style files built here in their three
// forms, the parameters a strip decode leaves, and damaged strips.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/tiff_reader.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/tiff_builder.h"
#include "tests/formats/tiff_decode_support.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/scratch_folder.h"

namespace {

using tiffdecode::Bytes;
using tiffdecode::TIFFDecoders;
using tiffdecode::Open;
using tiffdecode::ParsePnm;
using tiffdecode::ReadFile;
using testsupport::RunTool;
using testsupport::ScratchFolder;

class TIFFJPEG : public TIFFDecoders {};
class TIFFOldJPEG : public TIFFDecoders {};

// A picture with gradients both ways, made by ImageMagick as an
// uncompressed TIFF (RGB, grey or CMYK).
std::string MakeSource(const ScratchFolder& Dir, const std::string& Kind, int W = 52, int H = 37) {
  const std::string name = Dir / ("src-" + Kind + ".tif");
  std::string colour = Kind == "gray" ? " -colorspace gray" : Kind == "cmyk" ? " -colorspace cmyk" : "";
  const std::string size = std::to_string(W) + "x" + std::to_string(H);
  RunTool("convert -size " + size + " gradient:orange-navy -rotate 90 -resize " + size + "! \\( -size " + size +
          " gradient:white-green \\) -compose multiply -composite" + colour + " -depth 8 -type " +
          (Kind == "gray" ? "Grayscale" : Kind == "cmyk" ? "ColorSeparation" : "TrueColor") + " -compress none " +
          name);
  return name;
}

// Largest difference of the bitmap (bl24RGB) against a P6 PPM.
int MaxDifference(bl::TBLBitmap& Bitmap, const tiffdecode::TPnm& Ppm) {
  if (Ppm.Width != Bitmap.Width() || Ppm.Height != Bitmap.Height() || Ppm.Channels != 3) return 1000;
  int worst = 0;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x)
      for (int k = 0; k < 3; ++k) {
        const int want = Ppm.Data[(static_cast<size_t>(y) * Ppm.Width + x) * 3 + k];
        worst = std::max(worst, std::abs(row[3 * x + 2 - k] - want));
      }
  }
  return worst;
}

using tiffdecode::Read;
using tiffdecode::TRead;

// ---------------------------------------------------------------- new style

TEST_F(TIFFJPEG, FilesTheToolCompressesMatchItsOwnReading) {
  ScratchFolder dir;
  const std::string rgb = MakeSource(dir, "rgb"), gray = MakeSource(dir, "gray");
  struct TCase {
    const char* Name;
    std::string Source;
    const char* Options;
    int Tolerance;  // the tool's library upsamples YCbCr its own way
  };
  const TCase cases[] = {
      {"YCbCr strips", rgb, "-c jpeg -r 16", 2},
      {"YCbCr one strip", rgb, "-c jpeg", 2},
      {"RGB strips", rgb, "-c jpeg:r -r 16", 0},
      {"RGB big-endian", rgb, "-c jpeg:r -r 16 -B", 0},
      {"YCbCr tiles", rgb, "-c jpeg -t -w 16 -l 16", 2},
      {"RGB tiles", rgb, "-c jpeg:r -t -w 32 -l 16", 0},
      {"grey strips", gray, "-c jpeg -r 8", 0},
      {"grey tiles", gray, "-c jpeg -t -w 16 -l 32", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir / "jpeg.tif";
    RunTool(std::string("tiffcp ") + c.Options + " " + c.Source + " " + file);
    TRead d;
    Read(ReadFile(file), d);
    EXPECT_FALSE(d.Aborting);
    EXPECT_EQ(d.Params.TIFF_Compression(), bl::ioTIFF_JPEG);
    const std::string want = RunTool("convert " + file + " -depth 8 ppm:-");
    EXPECT_LE(MaxDifference(d.Bitmap, ParsePnm(want)), c.Tolerance);
  }
}

TEST_F(TIFFJPEG, NativeFormatsKeepGreyAndInk) {
  ScratchFolder dir;
  const std::string gray = MakeSource(dir, "gray"), cmyk = MakeSource(dir, "cmyk");
  RunTool("tiffcp -c jpeg -r 16 " + gray + " " + (dir / "g.tif"));
  RunTool("tiffcp -c jpeg -r 16 " + cmyk + " " + (dir / "k.tif"));
  {
    TRead d;
    Read(ReadFile(dir / "g.tif"), d, true);
    EXPECT_FALSE(d.Aborting);
    ASSERT_EQ(d.Bitmap.PixelFormat(), bl::bl8g);
    const tiffdecode::TPnm want = ParsePnm(RunTool("convert " + (dir / "g.tif") + " -depth 8 pgm:-"));
    ASSERT_EQ(want.Channels, 1);
    int worst = 0;
    for (int32_t y = 0; y < d.Bitmap.Height(); ++y)
      for (int32_t x = 0; x < d.Bitmap.Width(); ++x)
        worst = std::max(worst, std::abs(static_cast<const uint8_t*>(d.Bitmap.GetScanline(y))[x] -
                                         want.Data[static_cast<size_t>(y) * want.Width + x]));
    EXPECT_EQ(worst, 0);
  }
  {
    // Ink as stored: the blCMYK layout keeps 255 for no ink, the file 0.
    TRead d;
    Read(ReadFile(dir / "k.tif"), d, true);
    EXPECT_FALSE(d.Aborting);
    ASSERT_EQ(d.Bitmap.PixelFormat(), bl::blCMYK);
    RunTool("tiffcp -c none " + (dir / "k.tif") + " " + (dir / "k0.tif"));
    auto plain = Open(ReadFile(dir / "k0.tif"));
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(plain->Ctx.StripOffsets.size(), plain->Ctx.StripByteCounts.size());
    Bytes raw;
    for (size_t i = 0; i < plain->Ctx.StripOffsets.size(); ++i)
      raw.insert(raw.end(), plain->File.begin() + plain->Ctx.StripOffsets[i],
                 plain->File.begin() + plain->Ctx.StripOffsets[i] + plain->Ctx.StripByteCounts[i]);
    ASSERT_GE(raw.size(), size_t(4) * d.Bitmap.Width() * d.Bitmap.Height());
    int worst = 0;
    for (int32_t y = 0; y < d.Bitmap.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(d.Bitmap.GetScanline(y));
      for (int32_t i = 0; i < 4 * d.Bitmap.Width(); ++i)
        worst = std::max(worst, std::abs(row[i] - (255 - raw[static_cast<size_t>(y) * 4 * d.Bitmap.Width() + i])));
    }
    EXPECT_EQ(worst, 0);
  }
  {
    // Ink converted to screen colours exactly as the same ink stored
    // uncompressed (the tool's decoded copy) is.
    TRead d, plain;
    Read(ReadFile(dir / "k.tif"), d);
    Read(ReadFile(dir / "k0.tif"), plain);
    EXPECT_FALSE(d.Aborting);
    EXPECT_FALSE(plain.Aborting);
    ASSERT_EQ(d.Bitmap.PixelFormat(), bl::bl24RGB);
    ASSERT_EQ(plain.Bitmap.PixelFormat(), bl::bl24RGB);
    int differing = 0;
    for (int32_t y = 0; y < d.Bitmap.Height(); ++y)
      differing += std::memcmp(d.Bitmap.GetScanline(y), plain.Bitmap.GetScanline(y), 3 * size_t(d.Bitmap.Width())) != 0;
    EXPECT_EQ(differing, 0);
  }
}

TEST_F(TIFFJPEG, OneTileReadAloneEqualsItsPlaceInTheWholeImage) {
  ScratchFolder dir;
  const std::string rgb = MakeSource(dir, "rgb", 40, 40);
  RunTool("tiffcp -c jpeg -t -w 16 -l 16 " + rgb + " " + (dir / "t.tif"));
  const Bytes file = ReadFile(dir / "t.tif");
  TRead whole;
  Read(file, whole);
  ASSERT_FALSE(whole.Aborting);
  // Tile 4 is the middle one of the three by three.
  TRead one;
  one.Params.SetTIFF_GetTile(4);
  Read(file, one);
  ASSERT_FALSE(one.Aborting);
  ASSERT_EQ(one.Bitmap.Width(), 16);
  ASSERT_EQ(one.Bitmap.Height(), 16);
  EXPECT_EQ(one.Params.Width(), 16);
  for (int32_t y = 0; y < 16; ++y) {
    const auto* a = static_cast<const uint8_t*>(one.Bitmap.GetScanline(y));
    const auto* b = static_cast<const uint8_t*>(whole.Bitmap.GetScanline(16 + y)) + 3 * 16;
    EXPECT_EQ(std::memcmp(a, b, 3 * 16), 0) << y;
  }
}

TEST_F(TIFFJPEG, ProgressIsOneStepPerStripOrTheCodecsOwn) {
  ScratchFolder dir;
  const std::string rgb = MakeSource(dir, "rgb", 40, 160);
  for (const char* rows : {"16", "160"}) {
    RunTool(std::string("tiffcp -c jpeg -r ") + rows + " " + rgb + " " + (dir / "p.tif"));
    std::vector<int32_t> seen;
    bl::TProgressRec progress;
    progress.OnProgress = [&](vcl::TObject*, int32_t per) { seen.push_back(per); };
    TRead d;
    Read(ReadFile(dir / "p.tif"), d, false, &progress);
    EXPECT_FALSE(d.Aborting);
    if (std::string(rows) == "16") {
      EXPECT_EQ(seen, (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    } else {
      // One strip: the JPEG reader's per-row report.
      EXPECT_GT(seen.size(), 10u);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), 100);
    }
  }
}

TEST_F(TIFFJPEG, ParametersKeepTheImagesValuesWhateverTheStrips) {
  ScratchFolder dir;
  const std::string rgb = MakeSource(dir, "rgb", 70, 50);
  RunTool("convert " + rgb + " -units PixelsPerInch -density 150x75 " + (dir / "dpi.tif"));
  RunTool("tiffcp -c jpeg -t -w 32 -l 32 " + (dir / "dpi.tif") + " " + (dir / "t.tif"));
  RunTool("tiffcp -c jpeg -r 16 " + (dir / "dpi.tif") + " " + (dir / "s.tif"));
  const Bytes tiled = ReadFile(dir / "t.tif"), strips = ReadFile(dir / "s.tif");
  // The strips' data after their headers damaged: the codec fails inside
  // the second strip.
  Bytes broken = strips;
  {
    auto o = Open(strips);
    ASSERT_NE(o, nullptr);
    ASSERT_GE(o->Ctx.StripOffsets.size(), 2u);
    for (int64_t i = 0; i < o->Ctx.StripByteCounts[1]; ++i) broken[o->Ctx.StripOffsets[1] + i] = 0xFF;
  }
  struct TCase {
    const char* Name;
    const Bytes* File;
    bool Aborts;
  };
  for (const TCase& c : {TCase{"tiles", &tiled, false}, TCase{"strips", &strips, false},
                         TCase{"damaged strip", &broken, true}}) {
    SCOPED_TRACE(c.Name);
    TRead d;
    bl::TIOParams& p = d.Params;
    // A thumbnail request for the whole image: a strip is never replaced by
    // a thumbnail or by its own stream scaled to the fallback size.
    p.SetJPEG_Scale(bl::ioJPEG_FULLSIZE);
    p.SetJPEG_GetExifThumbnail(true);
    Read(*c.File, d);
    EXPECT_EQ(d.Aborting, c.Aborts);
    EXPECT_EQ(p.Width(), 70);
    EXPECT_EQ(p.Height(), 50);
    EXPECT_EQ(p.OriginalWidth(), 70);
    EXPECT_EQ(p.OriginalHeight(), 50);
    // The file's resolution, not the JPEG streams' (which say 1:1).
    EXPECT_EQ(p.DpiX(), 150);
    EXPECT_EQ(p.DpiY(), 75);
    EXPECT_EQ(p.ImageCount(), 1);
    EXPECT_EQ(p.SamplesPerPixel(), 3);
    EXPECT_EQ(p.JPEG_Scale(), bl::ioJPEG_FULLSIZE);
    EXPECT_TRUE(p.JPEG_GetExifThumbnail());
    if (!c.Aborts) {
      dir.Write("x.tif", *c.File);
      const tiffdecode::TPnm want = ParsePnm(RunTool("convert " + (dir / "x.tif") + " -depth 8 ppm:-"));
      EXPECT_LE(MaxDifference(d.Bitmap, want), 2);
    }
  }
}

TEST_F(TIFFJPEG, DamagedStripsAbortAndLeaveNoUnwrittenPixels) {
  ScratchFolder dir;
  const std::string rgb = MakeSource(dir, "rgb", 48, 64), rgba = dir / "src-rgba.tif";
  RunTool("convert " + rgb + " -alpha set -channel A -evaluate set 60% +channel -compress none " + rgba);
  const std::pair<std::string, const char*> layouts[] = {
      {rgb, "-c jpeg -r 16"},
      {rgb, "-c jpeg:r -r 16"},
      {rgb, "-c jpeg -t -w 16 -l 16"},
      {rgba, "-c jpeg:r -r 16"},  // four components, placed apart from the others
  };
  for (const auto& [source, options] : layouts) {
    RunTool(std::string("tiffcp ") + options + " " + source + " " + (dir / "b.tif"));
    const Bytes good = ReadFile(dir / "b.tif");
    auto o = Open(good);
    ASSERT_NE(o, nullptr);
    const auto& offsets = o->Ctx.TileOffsets.empty() ? o->Ctx.StripOffsets : o->Ctx.TileOffsets;
    const auto& counts = o->Ctx.TileOffsets.empty() ? o->Ctx.StripByteCounts : o->Ctx.TileByteCounts;
    struct TDamage {
      const char* Name;
      int Aborts;  // -1: either way (garbage inside a scan may only make the codec warn)
      std::function<void(Bytes&)> Apply;
    };
    const TDamage damages[] = {
        {"second's scan data random", -1, [&](Bytes& f) {
           std::mt19937 rng(7);
           for (int64_t i = offsets[1] + counts[1] / 2; i < offsets[1] + counts[1] - 2; ++i)
             f[i] = static_cast<uint8_t>(rng());
         }},
        {"second zeroed", 1, [&](Bytes& f) { std::fill_n(f.begin() + offsets[1], counts[1], 0); }},
        {"first without its SOI", 1, [&](Bytes& f) { f[offsets[0]] = 0; f[offsets[0] + 1] = 0; }},
        {"frame header height 0", 1, [&](Bytes& f) {
           for (int64_t i = offsets[2]; i + 8 < offsets[2] + counts[2]; ++i)
             if (f[i] == 0xFF && f[i + 1] == 0xC0) {
               f[i + 5] = 0;
               f[i + 6] = 0;
               break;
             }
         }},
    };
    for (const TDamage& damage : damages) {
      SCOPED_TRACE(source + " " + options + ": " + damage.Name);
      Bytes file = good;
      damage.Apply(file);
      const auto loads = filltest::LoadWithBothFills([&](bl::TBLBitmap& bitmap) {
        TRead r;
        Read(file, r);
        bitmap.AssignEx(&r.Bitmap, false);
        return r.Aborting;
      });
      if (damage.Aborts >= 0) {
        EXPECT_EQ(loads[0].aborting, damage.Aborts == 1);
      }
      EXPECT_EQ(loads[0].width, 48);
      filltest::ExpectSameBothTimes(loads);
    }
  }
}

// RGB with an alpha sample: four JPEG components, which a JPEG decoder
// left to itself takes for ink. A flat blue block at alpha 200 shows the
// mix-up at once; gradients of colour and alpha elsewhere are checked
// against the tools' own readings.
TEST_F(TIFFJPEG, RGBWithAlphaKeepsItsColoursAndAlpha) {
  ScratchFolder dir;
  constexpr int W = 52, H = 37;
  RunTool("/usr/bin/python3 -c \"from PIL import Image\n"
          "im = Image.new('RGBA', (52, 37))\n"
          "for y in range(37):\n"
          "  for x in range(52):\n"
          "    im.putpixel((x, y), (0, 0, 200, 200) if x < 16 and y < 16 else "
          "(x * 255 // 51, y * 255 // 36, 128, 40 + (x + y) * 215 // 87))\n"
          "im.save('" + (dir / "src.png") + "')\"");
  const std::string src = dir / "src.png";
  RunTool("convert " + src + " -alpha set -compress none " + (dir / "plain.tif"));
  struct TCase {
    const char* Name;
    std::string Make;  // writes x.tif
    bool Associated;
  };
  const std::string out = dir / "x.tif";
  const TCase cases[] = {
      {"Pillow, one strip",
       "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + src + "').convert('RGBA').save('" + out +
           "', compression='jpeg')\"",
       false},
      {"ImageMagick, strips", "convert " + src + " -alpha set -define tiff:rows-per-strip=16 -compress jpeg " + out,
       false},
      {"ImageMagick, associated",
       "convert " + src + " -alpha set -define tiff:alpha=associated -compress jpeg " + out, true},
      {"tiles cut at the edges", "tiffcp -c jpeg:r -t -w 16 -l 16 " + (dir / "plain.tif") + " " + out, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove(out.c_str());
    RunTool(c.Make);
    // The native read has no other form for this layout: the same result.
    TRead d, native;
    Read(ReadFile(out), d);
    Read(ReadFile(out), native, true);
    EXPECT_FALSE(d.Aborting);
    EXPECT_FALSE(native.Aborting);
    ASSERT_EQ(d.Params.TIFF_Compression(), bl::ioTIFF_JPEG);
    ASSERT_EQ(d.Bitmap.PixelFormat(), bl::bl24RGB);
    ASSERT_EQ(native.Bitmap.PixelFormat(), bl::bl24RGB);
    ASSERT_EQ(d.Bitmap.Width(), W);
    ASSERT_EQ(d.Bitmap.Height(), H);
    ASSERT_NE(d.Mask, nullptr);
    ASSERT_NE(native.Mask, nullptr);
    int nativeDiffering = 0;
    for (int32_t y = 0; y < H; ++y)
      nativeDiffering += std::memcmp(d.Bitmap.GetScanline(y), native.Bitmap.GetScanline(y), size_t(3) * W) != 0 ||
                         std::memcmp(d.Mask->GetScanline(y), native.Mask->GetScanline(y), size_t(W)) != 0;
    EXPECT_EQ(nativeDiffering, 0);
    auto ours = [&](int32_t x, int32_t y, int k) {  // k: red, green, blue, alpha
      if (k == 3) return int{d.Mask->GetScanline(y)[x]};
      return int{static_cast<const uint8_t*>(d.Bitmap.GetScanline(y))[3 * x + 2 - k]};
    };
    EXPECT_NEAR(ours(4, 4, 0), 0, 2);
    EXPECT_NEAR(ours(4, 4, 1), 0, 2);
    EXPECT_NEAR(ours(4, 4, 2), 200, 2);
    EXPECT_NEAR(ours(4, 4, 3), 200, 2);

    // Pillow gives the colours straight; tiff2rgba multiplied by alpha.
    RunTool("/usr/bin/python3 -c \"from PIL import Image; open('" + (dir / "pil.rgba") + "', 'wb').write(Image.open('" +
            out + "').convert('RGBA').tobytes())\"");
    const Bytes straight = ReadFile(dir / "pil.rgba");
    RunTool("tiff2rgba -c none " + out + " " + (dir / "t2r.tif"));
    auto t2r = Open(ReadFile(dir / "t2r.tif"));
    ASSERT_NE(t2r, nullptr);
    Bytes premultiplied;
    for (size_t i = 0; i < t2r->Ctx.StripOffsets.size() && i < t2r->Ctx.StripByteCounts.size(); ++i)
      premultiplied.insert(premultiplied.end(), t2r->File.begin() + t2r->Ctx.StripOffsets[i],
                           t2r->File.begin() + t2r->Ctx.StripOffsets[i] + t2r->Ctx.StripByteCounts[i]);
    ASSERT_EQ(straight.size(), size_t(4) * W * H);
    ASSERT_GE(premultiplied.size(), size_t(4) * W * H);
    int worstStraight = 0, worstPremultiplied = 0;
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        const size_t at = (size_t(y) * W + x) * 4;
        const int a = ours(x, y, 3);
        for (int k = 0; k < 4; ++k) {
          // Colours divided by alpha on reading lose what the division
          // amplifies; alpha below half is left to the other oracle there.
          if (!c.Associated || k == 3 || a >= 128)
            worstStraight = std::max(worstStraight, std::abs(ours(x, y, k) - straight[at + k]));
          const int v = k == 3 ? a : (ours(x, y, k) * a + 127) / 255;
          worstPremultiplied = std::max(worstPremultiplied, std::abs(v - premultiplied[at + k]));
        }
      }
    EXPECT_LE(worstStraight, 2);
    EXPECT_LE(worstPremultiplied, 2);
  }
}

// ---------------------------------------------------------------- old style

struct TSegment {
  uint8_t Marker;
  size_t Start, End;  // the whole segment, marker included
};

// The marker segments of a JPEG stream up to its first scan (the scan runs
// to the EOI).
std::vector<TSegment> Segments(const Bytes& J) {
  std::vector<TSegment> out;
  size_t at = 2;
  out.push_back({0xD8, 0, 2});
  while (at + 4 <= J.size() && J[at] == 0xFF) {
    const uint8_t m = J[at + 1];
    const size_t len = size_t(J[at + 2]) << 8 | J[at + 3];
    if (m == 0xDA) {
      out.push_back({m, at, J.size()});
      break;
    }
    out.push_back({m, at, at + 2 + len});
    at += 2 + len;
  }
  return out;
}

Bytes Slice(const Bytes& J, size_t From, size_t To) { return Bytes(J.begin() + From, J.begin() + To); }

// An old-style page: Compression 6, JPEGProc 1 and the given entries, with
// Data placed at offset At of the file (the entries refer to it there).
Bytes OldStylePage(uint32_t W, uint32_t H, uint32_t Samples, std::vector<tifftest::TEntry> Extra, const Bytes& Data,
                   size_t At = 512) {
  std::vector<tifftest::TEntry> e = {tifftest::Long(256, {W}), tifftest::Long(257, {H}),
                                     tifftest::Short(258, std::vector<uint64_t>(Samples, 8)),
                                     tifftest::Short(259, {6}),
                                     tifftest::Short(262, {Samples == 1 ? 1u : 6u}),
                                     tifftest::Short(277, {Samples}), tifftest::Long(512, {1})};
  e.insert(e.end(), Extra.begin(), Extra.end());
  std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.Tag < b.Tag; });
  Bytes f = tifftest::TBuilder(true, false).Build({tifftest::TDir{e, -1}});
  EXPECT_LE(f.size(), At);
  f.resize(At, 0);
  f.insert(f.end(), Data.begin(), Data.end());
  return f;
}

// djpeg's reading of a JPEG stream, as a P6 PPM, with the chroma repeated
// rather than interpolated, as the TIFF library decodes old-style JPEG.
tiffdecode::TPnm Djpeg(const ScratchFolder& Dir, const Bytes& Jpeg) {
  Dir.Write("s.jpg", Jpeg);
  return ParsePnm(RunTool("djpeg -dct int -nosmooth -pnm " + (Dir / "s.jpg")));
}


TEST_F(TIFFOldJPEG, InterchangeStreamAndStripFormsMatchDjpeg) {
  ScratchFolder dir;
  const std::string rgb = MakeSource(dir, "rgb", 48, 40);
  RunTool("convert " + rgb + " " + (dir / "whole.ppm"));
  RunTool("cjpeg -quality 85 -outfile " + (dir / "whole.jpg") + " " + (dir / "whole.ppm"));
  const Bytes whole = ReadFile(dir / "whole.jpg");
  {
    // One whole stream that JPEGInterchangeFormat points to.
    const Bytes f = OldStylePage(48, 40, 3, {tifftest::Long(513, {512}), tifftest::Long(514, {whole.size()})}, whole);
    TRead r;
    Read(f, r);
    EXPECT_FALSE(r.Aborting);
    EXPECT_EQ(MaxDifference(r.Bitmap, Djpeg(dir, whole)), 0);
    // The TIFF library's own reading of the page, and of the common form
    // whose strip is the same stream, agrees (its own YCbCr conversion
    // rounds one level apart at places).
    const Bytes stripToo = OldStylePage(48, 40, 3,
                                        {tifftest::Long(273, {512}), tifftest::Long(279, {whole.size()}),
                                         tifftest::Long(513, {512}), tifftest::Long(514, {whole.size()})},
                                        whole);
    for (const Bytes& page : {f, stripToo}) {
      dir.Write("old.tif", page);
      RunTool("tiff2rgba -c none " + (dir / "old.tif") + " " + (dir / "old-rgba.tif"));
      TRead o;
      Read(page, o);
      EXPECT_FALSE(o.Aborting);
      EXPECT_LE(MaxDifference(o.Bitmap, ParsePnm(RunTool("convert " + (dir / "old-rgba.tif") + " -depth 8 ppm:-"))), 1);
    }
  }
  {
    // Strips of 16 rows: the shared header (SOI to the tables) in the
    // interchange block, strip 0 from its frame header on, later strips
    // from their Huffman tables on (strip 0's frame header is put in front).
    Bytes header, data;
    std::vector<uint64_t> offsets, counts;
    std::vector<tiffdecode::TPnm> bands;
    for (int s = 0; s < 3; ++s) {
      const int rows = std::min(16, 40 - 16 * s);
      RunTool("convert " + (dir / "whole.ppm") + " -crop 48x" + std::to_string(rows) + "+0+" +
              std::to_string(16 * s) + " +repage " + (dir / "part.ppm"));
      // Strip 0's frame says 16 rows for every strip.
      RunTool("convert " + (dir / "part.ppm") + " -background black -extent 48x16 " + (dir / "part.ppm"));
      RunTool("cjpeg -quality 85 -outfile " + (dir / "part.jpg") + " " + (dir / "part.ppm"));
      const Bytes j = ReadFile(dir / "part.jpg");
      bands.push_back(Djpeg(dir, j));
      const auto segs = Segments(j);
      size_t sof = 0;
      while (segs[sof].Marker != 0xC0) ++sof;
      if (s == 0) header = Slice(j, 0, segs[sof].Start);
      const size_t from = s == 0 ? segs[sof].Start : segs[sof + 1].Start;
      offsets.push_back(512 + header.size() + data.size());
      const Bytes part = Slice(j, from, j.size());
      counts.push_back(part.size());
      data.insert(data.end(), part.begin(), part.end());
    }
    Bytes payload = header;
    payload.insert(payload.end(), data.begin(), data.end());
    const Bytes f = OldStylePage(48, 40, 3,
                                 {tifftest::Long(273, offsets), tifftest::Long(278, {16}),
                                  tifftest::Long(279, counts), tifftest::Long(513, {512}),
                                  tifftest::Long(514, {header.size()})},
                                 payload);
    TRead r;
    Read(f, r);
    EXPECT_FALSE(r.Aborting);
    ASSERT_EQ(r.Bitmap.Width(), 48);
    ASSERT_EQ(r.Bitmap.Height(), 40);
    // Each band of 16 rows is djpeg's reading of that strip's own stream.
    int worst = 0;
    for (int32_t y = 0; y < 40; ++y) {
      const auto* row = static_cast<const uint8_t*>(r.Bitmap.GetScanline(y));
      const tiffdecode::TPnm& band = bands[static_cast<size_t>(y / 16)];
      ASSERT_EQ(band.Width, 48);
      for (int32_t x = 0; x < 48; ++x)
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::abs(row[3 * x + 2 - k] - band.Data[(size_t(y % 16) * 48 + x) * 3 + k]));
    }
    EXPECT_EQ(worst, 0);

    // Counts past the file's end are cut to it, and a strip table longer
    // than the image needs decodes no more than the image.
    Bytes cut = OldStylePage(48, 40, 3,
                             {tifftest::Long(273, {offsets[0], offsets[1], offsets[2], offsets[2]}),
                              tifftest::Long(278, {16}),
                              tifftest::Long(279, {counts[0], counts[1], counts[2] + 100000, 0xFFFFFF}),
                              tifftest::Long(513, {512}), tifftest::Long(514, {header.size()})},
                             payload);
    TRead c;
    Read(cut, c);
    EXPECT_FALSE(c.Aborting);
    int diff = 0;
    for (int32_t y = 0; y < 40; ++y)
      diff += std::memcmp(c.Bitmap.GetScanline(y), r.Bitmap.GetScanline(y), 48 * 3) != 0;
    EXPECT_EQ(diff, 0);
  }
}

TEST_F(TIFFOldJPEG, AHeaderRepeatedOverManyStripsStopsWithinABudget) {
  // A whole picture of some 200 KB as the interchange header in front of
  // each of 20000 one-row strips: every strip would decode (its first row)
  // while the copying grew to gigabytes.
  ScratchFolder dir;
  RunTool("convert -size 400x400 xc: +noise Random " + (dir / "noise.ppm"));
  RunTool("cjpeg -quality 100 -outfile " + (dir / "noise.jpg") + " " + (dir / "noise.ppm"));
  const Bytes header = ReadFile(dir / "noise.jpg");
  ASSERT_GT(header.size(), 100000u);
  const uint32_t strips = 20000;
  const Bytes f = OldStylePage(400, strips, 3,
                               {tifftest::Long(273, std::vector<uint64_t>(strips, 200000)), tifftest::Long(278, {1}),
                                tifftest::Long(279, std::vector<uint64_t>(strips, 1)), tifftest::Long(513, {200000}),
                                tifftest::Long(514, {header.size()})},
                               header, 200000);
  TRead r;
  Read(f, r);
  EXPECT_TRUE(r.Aborting);
}

// A page of the table-tag form for the baseline stream J: one
// 64-byte quantisation table per component, and per class one Huffman
// table (16 counts, then the symbols) per component, each where the tags
// say, and the stream's scan data as the one tile.
Bytes TableTagPage(const Bytes& J, uint32_t W, uint32_t H, std::vector<tifftest::TEntry> Extra) {
  Bytes q[2], dc[2], ac[2], scan;
  for (const TSegment& s : Segments(J)) {
    size_t at = s.Start + 4;
    if (s.Marker == 0xDB) {
      while (at < s.End) {
        q[J[at] & 15] = Slice(J, at + 1, at + 65);
        at += 65;
      }
    } else if (s.Marker == 0xC4) {
      while (at < s.End) {
        const uint8_t tc = J[at] >> 4, th = J[at] & 15;
        size_t n = 0;
        for (int i = 0; i < 16; ++i) n += J[at + 1 + i];
        (tc == 0 ? dc : ac)[th] = Slice(J, at + 1, at + 17 + n);
        at += 17 + n;
      }
    } else if (s.Marker == 0xDA) {
      const size_t len = size_t(J[s.Start + 2]) << 8 | J[s.Start + 3];
      scan = Slice(J, s.Start + 2 + len, J.size() - 2);
    }
  }
  EXPECT_FALSE(q[1].empty());
  EXPECT_FALSE(ac[1].empty());
  Bytes data;
  auto place = [&](const Bytes& b) {
    const uint64_t at = 512 + data.size();
    data.insert(data.end(), b.begin(), b.end());
    return at;
  };
  const uint64_t q0 = place(q[0]), q1 = place(q[1]), dc0 = place(dc[0]), dc1 = place(dc[1]), ac0 = place(ac[0]),
                 ac1 = place(ac[1]), tile = place(scan);
  std::vector<tifftest::TEntry> e = {tifftest::Long(322, {W}),
                                     tifftest::Long(323, {H}),
                                     tifftest::Long(324, {tile}),
                                     tifftest::Long(325, {scan.size()}),
                                     tifftest::Long(519, {q0, q1, q1}),
                                     tifftest::Long(520, {dc0, dc1, dc1}),
                                     tifftest::Long(521, {ac0, ac1, ac1})};
  e.insert(e.end(), Extra.begin(), Extra.end());
  return OldStylePage(W, H, 3, e, data);
}

TEST_F(TIFFOldJPEG, TableTagsRebuildABaselineStream) {
  ScratchFolder dir;
  const std::string rgb = MakeSource(dir, "rgb", 32, 24);
  RunTool("convert " + rgb + " " + (dir / "t.ppm"));
  // No subsampling, as the page says: the rebuilt frame says 1 x 1 for
  // every component.
  RunTool("cjpeg -quality 80 -sample 1x1 -outfile " + (dir / "t.jpg") + " " + (dir / "t.ppm"));
  const Bytes j = ReadFile(dir / "t.jpg");
  const Bytes f = TableTagPage(j, 32, 24, {tifftest::Short(530, {1, 1})});
  auto o = Open(f);
  ASSERT_NE(o, nullptr);
  vcl::TMemoryStream rebuilt;
  o->Ctx.BuildOldJPEGStream(rebuilt);
  const auto* p = static_cast<const uint8_t*>(rebuilt.Memory());
  const Bytes stream(p, p + rebuilt.Size());
  const auto segs = Segments(stream);
  std::string order;
  for (const TSegment& s : segs) order += std::to_string(s.Marker) + " ";
  // SOI, APP0, three DQT, SOF0, three DC and three AC tables, SOS.
  EXPECT_EQ(order, "216 224 219 219 219 192 196 196 196 196 196 196 218 ");
  for (const TSegment& s : segs) {
    if (s.Marker == 0xC0) {
      EXPECT_EQ(Slice(stream, s.Start + 4, s.End),
                (Bytes{8, 0, 24, 0, 32, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 2}));
    }
    if (s.Marker == 0xDA) {
      EXPECT_EQ(Slice(stream, s.Start + 4, s.Start + 14), (Bytes{3, 1, 0x00, 2, 0x11, 3, 0x22, 0, 63, 0}));
    }
  }
  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(stream[stream.size() - 2], 0xFF);
  EXPECT_EQ(stream[stream.size() - 1], 0xD9);

  TRead r;
  Read(f, r);
  EXPECT_FALSE(r.Aborting);
  EXPECT_EQ(MaxDifference(r.Bitmap, Djpeg(dir, j)), 0);

  // Tables past the file's end fail the read; nothing is read outside it.
  Bytes shortFile = f;
  shortFile.resize(512 + 40);
  TRead s;
  Read(shortFile, s);
  EXPECT_TRUE(s.Aborting);
}

TEST_F(TIFFOldJPEG, TableTagPagesDecodeWithTheSubsamplingTheySay) {
  // Colour that changes across every 2 x 2 block, so that chroma taken at
  // the wrong place shows; 40 x 24 leaves part MCUs at the right edge.
  ScratchFolder dir;
  const int W = 40, H = 24;
  std::string ppm = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool block = (x / 8 + y / 8) % 2 == 0;
      ppm += static_cast<char>(block ? 230 - 4 * x : 20 + 5 * y);
      ppm += static_cast<char>(block ? 30 + 6 * y : 200 - 3 * x);
      ppm += static_cast<char>(block ? 60 : 40 + 4 * x);
    }
  dir.Write("s.ppm", Bytes(ppm.begin(), ppm.end()));
  struct TCase {
    const char* Sample;         // cjpeg's luma factors
    std::vector<uint64_t> Tag;  // YCbCrSubSampling, none for the default
  };
  const TCase cases[] = {{"2x2", {2, 2}}, {"2x2", {}}, {"2x1", {2, 1}}, {"1x2", {1, 2}}, {"1x1", {1, 1}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Sample) + (c.Tag.empty() ? ", by default" : ", tagged"));
    RunTool("cjpeg -quality 90 -sample " + std::string(c.Sample) + " -outfile " + (dir / "t.jpg") + " " +
            (dir / "s.ppm"));
    const Bytes j = ReadFile(dir / "t.jpg");
    std::vector<tifftest::TEntry> extra;
    if (!c.Tag.empty()) extra.push_back(tifftest::Short(530, c.Tag));
    const Bytes f = TableTagPage(j, W, H, extra);
    TRead r;
    Read(f, r);
    ASSERT_FALSE(r.Aborting);
    // The stream's own reading with the chroma repeated...
    EXPECT_EQ(MaxDifference(r.Bitmap, Djpeg(dir, j)), 0);
    // ...and the TIFF library's reading of the page agree (the library
    // converts YCbCr with its own rounding).
    dir.Write("old.tif", f);
    RunTool("tiff2rgba -c none " + (dir / "old.tif") + " " + (dir / "old-rgba.tif"));
    TRead o;
    Read(ReadFile(dir / "old-rgba.tif"), o);
    ASSERT_FALSE(o.Aborting);
    ASSERT_EQ(o.Bitmap.Width(), W);
    ASSERT_EQ(o.Bitmap.Height(), H);
    int worst = 0;
    for (int32_t y = 0; y < H; ++y) {
      const auto* a = static_cast<const uint8_t*>(r.Bitmap.GetScanline(y));
      const auto* b = static_cast<const uint8_t*>(o.Bitmap.GetScanline(y));
      for (int32_t i = 0; i < 3 * W; ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    EXPECT_LE(worst, 2);
  }
  // Factors a JPEG frame cannot say are refused, not decoded as noise.
  RunTool("cjpeg -quality 90 -sample 2x2 -outfile " + (dir / "t.jpg") + " " + (dir / "s.ppm"));
  TRead bad;
  Read(TableTagPage(ReadFile(dir / "t.jpg"), W, H, {tifftest::Short(530, {3, 3})}), bad);
  EXPECT_TRUE(bad.Aborting);
}

TEST_F(TIFFOldJPEG, StreamsThatCannotBeMeasuredOrBackedFail) {
  // The interchange offset past the file, and a stream start whose segment
  // length runs past the end.
  const Bytes garbage = {0xFF, 0xD8, 0xFF, 0xDB, 0x7F, 0xFF, 1, 2, 3};
  struct TCase {
    const char* Name;
    Bytes File;
  };
  const TCase cases[] = {
      {"offset past the end", OldStylePage(8, 8, 1, {tifftest::Long(513, {100000})}, garbage)},
      {"segment past the end", OldStylePage(8, 8, 1, {tifftest::Long(513, {512})}, garbage)},
      {"no stream at all", OldStylePage(8, 8, 1, {tifftest::Long(513, {512})}, {})},
      // A few bytes claiming gigabytes are refused before anything is
      // allocated.
      {"huge strips", OldStylePage(60000, 60000, 3,
                                   {tifftest::Long(273, {512}), tifftest::Long(278, {16}),
                                    tifftest::Long(279, {garbage.size()})},
                                   garbage)},
      {"huge rebuilt frame", OldStylePage(60000, 60000, 1,
                                          {tifftest::Long(322, {60000}), tifftest::Long(323, {60000}),
                                           tifftest::Long(324, {512}), tifftest::Long(325, {9}),
                                           tifftest::Long(519, {512}), tifftest::Long(520, {512}),
                                           tifftest::Long(521, {512})},
                                          Bytes(200, 1))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRead r;
    Read(c.File, r);
    EXPECT_TRUE(r.Aborting);
  }
}

TEST_F(TIFFOldJPEG, SegmentsAreWrittenWithTheirLength) {
  vcl::TMemoryStream ms;
  const uint8_t data[3] = {7, 8, 9};
  bl::WriteJPEGSegment(ms, 0xD8, 0, nullptr);
  bl::WriteJPEGSegment(ms, 0xE1, 3, data);
  const auto* p = static_cast<const uint8_t*>(ms.Memory());
  EXPECT_EQ(Bytes(p, p + ms.Size()), (Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0, 5, 7, 8, 9}));
  uint8_t counts[16];
  std::fill(std::begin(counts), std::end(counts), 255);
  EXPECT_EQ(bl::HuffmanSymbolCount(counts), 16 * 255);
}

}  // namespace
