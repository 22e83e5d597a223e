#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/codec_availability.h"
#include "formats/codecs/png.h"
#include "formats/codecs/png_codec.h"
#include "foundation/bit_helpers.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/buffered_streams.h"
#include "params/metadata.h"
#include "io/pelmora_io.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/formats/png_test_support.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/exceptions.h"

namespace {

using namespace bl;
using namespace pngtest;

// ---- Building PNG files byte by byte, for damaged and unusual ones

void PutBE32(std::vector<uint8_t>& Out, uint32_t V) {
  for (int s = 24; s >= 0; s -= 8) Out.push_back(static_cast<uint8_t>(V >> s));
}

void AddChunk(std::vector<uint8_t>& Out, const char* Type, const std::vector<uint8_t>& Data) {
  PutBE32(Out, static_cast<uint32_t>(Data.size()));
  const size_t typeAt = Out.size();
  Out.insert(Out.end(), Type, Type + 4);
  Out.insert(Out.end(), Data.begin(), Data.end());
  PutBE32(Out, static_cast<uint32_t>(crc32(0, Out.data() + typeAt, static_cast<uInt>(Data.size() + 4))));
}

std::vector<uint8_t> Bytes(std::string_view S) { return std::vector<uint8_t>(S.begin(), S.end()); }

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& Data) {
  uLongf size = compressBound(static_cast<uLong>(Data.size()));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, Data.data(), static_cast<uLong>(Data.size()), 9);
  out.resize(size);
  return out;
}

struct TChunk {
  std::string type;
  std::vector<uint8_t> data;
};

// A PNG of the given header and raw (unfiltered) rows; Extra chunks go
// before IDAT, Late ones between IDAT and IEND.
std::vector<uint8_t> MakePng(uint32_t W, uint32_t H, uint8_t Depth, uint8_t ColorType,
                             const std::vector<std::vector<uint8_t>>& Rows, const std::vector<TChunk>& Extra = {},
                             const std::vector<TChunk>& Late = {}) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  PutBE32(ihdr, W);
  PutBE32(ihdr, H);
  ihdr.insert(ihdr.end(), {Depth, ColorType, 0, 0, 0});
  AddChunk(png, "IHDR", ihdr);
  for (const TChunk& c : Extra) AddChunk(png, c.type.c_str(), c.data);
  std::vector<uint8_t> raw;
  for (const auto& r : Rows) {
    raw.push_back(0);
    raw.insert(raw.end(), r.begin(), r.end());
  }
  AddChunk(png, "IDAT", Deflate(raw));
  for (const TChunk& c : Late) AddChunk(png, c.type.c_str(), c.data);
  AddChunk(png, "IEND", {});
  return png;
}

// A small grey 8-bit PNG.
std::vector<uint8_t> SmallGray(const std::vector<TChunk>& Extra = {}, const std::vector<TChunk>& Late = {}) {
  std::vector<std::vector<uint8_t>> rows(3, std::vector<uint8_t>{10, 20, 30, 40});
  return MakePng(4, 3, 8, 0, rows, Extra, Late);
}

// The offsets just past each chunk (after the signature first).
std::vector<size_t> ChunkEnds(const std::vector<uint8_t>& Png) {
  std::vector<size_t> ends;
  size_t at = 8;
  ends.push_back(at);
  while (at + 8 <= Png.size()) {
    const uint32_t len = (uint32_t(Png[at]) << 24) | (uint32_t(Png[at + 1]) << 16) | (uint32_t(Png[at + 2]) << 8) |
                         Png[at + 3];
    at += 12 + len;
    ends.push_back(at);
  }
  return ends;
}

std::string ChunkTypeAt(const std::vector<uint8_t>& Png, size_t At) {
  return std::string(reinterpret_cast<const char*>(Png.data()) + At + 4, 4);
}

// ---- Reading and writing through the entry points

struct TRead {
  bool aborting = false;
  std::unique_ptr<TBLBitmap> bitmap = std::make_unique<TBLBitmap>();
  std::unique_ptr<TIOParams> params = std::make_unique<TIOParams>();
};

TRead ReadPng(const std::vector<uint8_t>& Data, bool Native = false, bool ParamsOnly = false,
              const std::vector<uint8_t>& Prefix = {}) {
  TRead r;
  vcl::TMemoryStream stream;
  if (!Prefix.empty()) stream.Write(Prefix.data(), static_cast<int64_t>(Prefix.size()));
  stream.Write(Data.data(), static_cast<int64_t>(Data.size()));
  stream.SetPosition(static_cast<int64_t>(Prefix.size()));
  r.params->SetNativePixelFormat(Native);
  TProgressRec progress;
  InitSilentProgressRec(r.aborting, true, progress);
  ReadPNGStream(stream, r.bitmap.get(), *r.params, ParamsOnly, progress);
  return r;
}

TRead ReadPngFile(const std::string& File, bool Native = false) { return ReadPng(ReadFile(File), Native); }

// Writes Bitmap with Params; the aborting flag is the result.
bool WritePngFile(const std::string& File, TBLBitmap& Bitmap, TIOParams& Params) {
  vcl::TMemoryStream stream;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WritePNGStream(stream, &Bitmap, Params, progress);
  std::vector<uint8_t> data(static_cast<size_t>(stream.Size()));
  stream.SetPosition(0);
  stream.Read(data.data(), stream.Size());
  WriteFile(File, data);
  return !aborting;
}

class Png : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  void TearDown() override { FreeGlobalSettings(); }
  TScratch dir;
};

// ---- Codec and probe

TEST_F(Png, NativeCodecIsRegisteredAndChosen) {
  EXPECT_TRUE(NativePNGAvailable());
  EXPECT_EQ(BLGlobalSettings()->ActivePNGEngine(true), blenNative);
  auto codec = NativePngAccess()->CreateObjR();
  const uint8_t sig[4] = {0x89, 'P', 'N', 'G'};
  EXPECT_EQ(codec->sigCmp(sig, 0, 4), 0);
  uint32_t size = 1;
  const uint8_t* buffer = sig;
  EXPECT_FALSE(codec->Decomp_getExif(size, buffer));
  // The plug-in's codec never matches while the plug-in is absent.
  EXPECT_EQ(CreateLibPngR()->sigCmp(sig, 0, 4), -1);
  auto writer = NativePngAccess()->CreateObjW();
  writer->createTextList(0);
  writer->destroyTextList();
}

TEST_F(Png, ProbeComparesFourBytesAndRestoresThePosition) {
  struct TCase {
    std::vector<uint8_t> bytes;
    bool png;
  };
  const std::vector<TCase> cases = {
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, true},
      {{0x89, 'P', 'N', 'G', 'x', 'y', 'z', 'w', 1, 2}, true},  // only four bytes count
      {{0x89, 'P', 'N', 'G'}, true},
      {{0x89, 'P', 'N'}, false},  // the zeroed fourth byte never matches
      {{}, false},
      {{'B', 'M', 0, 0, 0, 0, 0, 0}, false},
  };
  for (const TCase& c : cases) {
    vcl::TMemoryStream stream;
    stream.Write("ab", 2);
    if (!c.bytes.empty()) stream.Write(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    stream.SetPosition(2);
    EXPECT_EQ(IsPNGStream(stream), c.png) << c.bytes.size() << " bytes";
    EXPECT_EQ(stream.Position(), 2);
  }
  BLGlobalSettings()->SetPNGEngine(blenNone);
  vcl::TMemoryStream stream;
  stream.Write("\x89PNG\r\n\x1a\n", 8);
  stream.SetPosition(0);
  EXPECT_FALSE(IsPNGStream(stream));
}

TEST_F(Png, NoEngineAbortsReadAndWrite) {
  BLGlobalSettings()->SetPNGEngine(blenNone);
  TRead r = ReadPng(SmallGray());
  EXPECT_TRUE(r.aborting);
  TBLBitmap bmp(4, 4, bl24RGB, 0, 255);
  TIOParams params;
  EXPECT_FALSE(WritePngFile(dir / "none.png", bmp, params));
}

// ---- Reading what other tools wrote

struct TSuiteFile {
  std::string file;
  int colorType, depth;
  bool interlaced;
};

// Every colour type and bit depth, interlaced and not, made by ImageMagick
// (netpbm for palettes, whose bit depth it picks from the colour count);
// pngcheck confirms each file's kind.
void MakeColorTypeSuite(const TScratch& Dir, std::vector<TSuiteFile>& Files) {
  RequireTool(kConvert);
  RequireTool(kPngcheck);
  ASSERT_EQ(Python("from PIL import Image\nimport sys\nim=Image.new('RGBA',(41,27))\n"
                   "im.putdata([(x*6%256,y*9%256,(x*y)%256,(x*7+y*3)%256) for y in range(27) for x in range(41)])\n"
                   "im.save(sys.argv[1])\n",
                   Dir / "base.png")
                .status,
            0);
  struct TCase {
    int colorType, depth;
    const char* pngcheckWords;
  };
  const std::vector<TCase> cases = {
      {0, 1, "1-bit grayscale"},  {0, 2, "2-bit grayscale"},   {0, 4, "4-bit grayscale"},
      {0, 8, "8-bit grayscale"},  {0, 16, "16-bit grayscale"}, {2, 8, "24-bit RGB"},
      {2, 16, "48-bit RGB"},      {3, 1, "1-bit palette"},     {3, 2, "2-bit palette"},
      {3, 4, "4-bit palette"},    {3, 8, "8-bit palette"},     {4, 8, "16-bit grayscale+alpha"},
      {4, 16, "32-bit grayscale+alpha"}, {6, 8, "32-bit RGB+alpha"}, {6, 16, "64-bit RGB+alpha"},
  };
  // ImageMagick writes the grey and RGB files and the palettes' sources
  // in one run; netpbm's palette files and pngcheck's reports come from
  // one shell.
  const std::string base = Dir / "base.png";
  testsupport::MagickBatch magick;
  testsupport::ShellBatch shell(Dir);
  for (int colors : {2, 4, 16, 200})
    magick.Add(base, "-alpha off +dither -colors " + std::to_string(colors),
               "ppm:" + Dir / ("colors" + std::to_string(colors) + ".ppm"));
  for (const TCase& c : cases) {
    for (bool interlaced : {false, true}) {
      const std::string file = Dir / ("ct" + std::to_string(c.colorType) + "_" + std::to_string(c.depth) +
                                      (interlaced ? "i" : "") + ".png");
      if (c.colorType == 3) {
        const std::string colors = Dir / ("colors" + std::to_string(c.depth == 8 ? 200 : (1 << c.depth)) + ".ppm");
        shell.Add(std::string("pnmtopng") + (interlaced ? " -interlace " : " ") + Quote(colors) + " > " + Quote(file),
                  true);
      } else {
        std::string prep;
        if (c.colorType == 0 || c.colorType == 2) prep += " -alpha off";
        if (c.colorType == 0 || c.colorType == 4) prep += " -colorspace Gray";
        if (c.colorType == 0 && c.depth == 1) prep += " -threshold 50%";
        // Without dithering: the same levels for this picture, and a second
        // faster for ImageMagick.
        if (c.colorType == 0 && c.depth < 8 && c.depth > 1)
          prep += " +dither -posterize " + std::to_string(1 << c.depth);
        if (c.depth == 16) prep += " -evaluate multiply 0.9";  // low bytes that are not copies of the high ones
        magick.Add(base, prep + " -depth " + std::to_string(c.depth) + " -define png:color-type=" +
                             std::to_string(c.colorType) + " -define png:bit-depth=" + std::to_string(c.depth) +
                             (interlaced ? " -interlace PNG" : ""),
                   file);
      }
      Files.push_back({file, c.colorType, c.depth, interlaced});
    }
  }
  std::string log;
  ASSERT_TRUE(magick.Run(Dir, &log)) << log;
  const size_t made = shell.Size();
  ASSERT_TRUE(shell.Run());
  for (size_t i = 0; i < made; ++i) ASSERT_EQ(shell[i].status, 0) << shell[i].output;
  std::vector<size_t> checks;
  for (const TSuiteFile& f : Files) checks.push_back(shell.Add(std::string(kPngcheck) + " " + Quote(f.file), true));
  ASSERT_TRUE(shell.Run());
  size_t k = 0;
  for (const TCase& c : cases)
    for (bool interlaced : {false, true}) {
      const std::string& check = shell[checks[k++]].output;
      ASSERT_NE(check.find(std::string(c.pngcheckWords) + (interlaced ? ", interlaced" : ", non-interlaced")),
                std::string::npos)
          << check;
    }
}

// The suite above, compared with ImageMagick's own decoding.
TEST_F(Png, ReadsEveryColorTypeAndDepthLikeImageMagick) {
  std::vector<TSuiteFile> files;
  ASSERT_NO_FATAL_FAILURE(MakeColorTypeSuite(dir, files));
  std::vector<std::string> names;
  for (const TSuiteFile& c : files) names.push_back(c.file);
  // netpbm's road for the 1-bit palettes: pngtopnm's pixels, which
  // ImageMagick turns into RGBA with the rest.
  testsupport::ShellBatch netpbm(dir);
  for (const TSuiteFile& c : files)
    if (c.colorType == 3 && c.depth == 1) {
      netpbm.Add(std::string(kPngtopnm) + " " + Quote(c.file) + " > " + Quote(c.file + ".pnm"), true);
      names.push_back("ppm:" + c.file + ".pnm");
    }
  ASSERT_TRUE(netpbm.Run());
  const std::vector<TRGBAPixels> magick = MagickRGBAEach(dir, names);
  size_t viaNetpbm = files.size();
  for (size_t i = 0; i < files.size(); ++i) {
    const TSuiteFile& c = files[i];
    const std::string& file = c.file;
    const bool interlaced = c.interlaced;
    TRead r = ReadPngFile(file);
    SCOPED_TRACE(file);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.bitmap->PixelFormat(), c.depth == 1 && c.colorType != 3 ? bl1g : bl24RGB);
    EXPECT_EQ(r.bitmap->AlphaChannelOpt() != nullptr, c.colorType == 4 || c.colorType == 6);
    EXPECT_EQ(r.params->PNG_Interlaced(), interlaced);
    EXPECT_EQ(r.params->BitsPerSample(), c.colorType == 3 ? 8 : c.depth);
    static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    EXPECT_EQ(r.params->SamplesPerPixel(), kSamples[c.colorType]);
    // libpng drops the low byte of 16-bit samples; ImageMagick rounds.
    EXPECT_LE(MaxDifference(BitmapRGBA(*r.bitmap), magick[i]), c.depth == 16 ? 1 : 0);
    if (c.colorType == 3 && c.depth == 1) {
      // netpbm agrees as well for the 1-bit palette road.
      EXPECT_EQ(MaxDifference(BitmapRGBA(*r.bitmap), magick[viaNetpbm++]), 0);
    }
  }
}

// Plain text netpbm images for pnmtopng.
std::string PlainGray(int W, int H, int MaxVal, const std::function<int(int, int)>& Value) {
  std::string s = "P2\n" + std::to_string(W) + " " + std::to_string(H) + "\n" + std::to_string(MaxVal) + "\n";
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) s += std::to_string(Value(x, y)) + (x + 1 < W ? " " : "\n");
  return s;
}

std::string PlainColor(int W, int H, int MaxVal, const std::function<std::array<int, 3>(int, int)>& Value) {
  std::string s = "P3\n" + std::to_string(W) + " " + std::to_string(H) + "\n" + std::to_string(MaxVal) + "\n";
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const std::array<int, 3> c = Value(x, y);
      s += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + "\n";
    }
  return s;
}

void WriteText(const std::string& File, const std::string& Text) { WriteFile(File, Bytes(Text)); }

struct TTransparencyFile {
  std::string file;
  std::string kind;  // pngcheck's words, e.g. "1-bit palette"
  bool interlaced;
};

// Images with a tRNS chunk in every form, made by netpbm: palettes of 1, 2,
// 4 and 8 bits with several transparent entries (from an alpha mask),
// grey of every depth and RGB of 8 and 16 bits with one transparent value;
// each interlaced and not.
void MakeTransparencySuite(const TScratch& Dir, std::vector<TTransparencyFile>& Files) {
  RequireTool(kPngcheck);
  const std::string pnmtopng = "/usr/bin/pnmtopng";
  RequireTool(pnmtopng.c_str());
  const int w = 13, h = 9;
  struct TSource {
    std::string name, kind, options;
  };
  std::vector<TSource> sources;
  // Palettes: n colours, alpha 0, 128, 255 and 60 by colour.
  for (int n : {2, 4, 16, 200}) {
    const std::string stem = "pal" + std::to_string(n);
    WriteText(Dir / (stem + ".ppm"), PlainColor(w, h, 255, [n](int x, int y) {
                const int i = (x * 3 + y * 5) % n;
                return std::array<int, 3>{(i * 71 + 13) % 256, (i * 29 + 200) % 256, (i * 153) % 256};
              }));
    WriteText(Dir / (stem + ".pgm"), PlainGray(w, h, 255, [n](int x, int y) {
                const int i = (x * 3 + y * 5) % n;
                return n == 2 ? (i == 0 ? 0 : 255) : std::array<int, 4>{0, 128, 255, 60}[i % 4];
              }));
    const int depth = n == 2 ? 1 : n == 4 ? 2 : n == 16 ? 4 : 8;
    sources.push_back({stem + ".ppm", std::to_string(depth) + "-bit palette", "-alpha=" + Quote(Dir / (stem + ".pgm"))});
  }
  // Grey of each depth; the value 5 (1 at 1 and 2 bits) is transparent.
  for (int depth : {1, 2, 4, 8, 16}) {
    const int top = (1 << depth) - 1;
    const std::string name = "gray" + std::to_string(depth) + ".pgm";
    WriteText(Dir / name, PlainGray(w, h, top, [top](int x, int y) { return (x * 3 + y * 5) % (top + 1); }));
    char intensity[64];
    std::snprintf(intensity, sizeof intensity, "%.17g", double(5 % (top + 1)) / top);
    const std::string i = intensity;
    sources.push_back({name, std::to_string(depth) + "-bit grayscale", "-transparent =rgbi:" + i + "/" + i + "/" + i});
  }
  // RGB with more colours than a palette holds; pixel (1, 0) is transparent.
  WriteText(Dir / "rgb8.ppm", PlainColor(23, 13, 255, [](int x, int y) {
              return std::array<int, 3>{(x * 23 + y) % 256, (y * 37 + x * 3) % 256, (x * y * 11) % 256};
            }));
  sources.push_back({"rgb8.ppm", "24-bit RGB", "-transparent =rgb:17/03/00"});
  WriteText(Dir / "rgb16.ppm", PlainColor(w, h, 65535, [](int x, int y) {
              return std::array<int, 3>{x * 5000 + y, y * 7000 + x * 7, 1000 + x * y * 300};
            }));
  sources.push_back({"rgb16.ppm", "48-bit RGB", "-transparent =rgb:1388/0007/03e8"});

  // Each file made and checked in one shell.
  testsupport::ShellBatch shell(Dir);
  struct TJob {
    std::string command;
    size_t make, check;
  };
  std::vector<TJob> jobs;
  for (const TSource& s : sources) {
    for (bool interlaced : {false, true}) {
      const std::string file = Dir / (s.name.substr(0, s.name.size() - 4) + (interlaced ? "i" : "") + "_trns.png");
      const std::string cmd = pnmtopng + " " + s.options + (interlaced ? " -interlace " : " ") + Quote(Dir / s.name) +
                              " > " + Quote(file);
      const size_t make = shell.Add(cmd, true);
      jobs.push_back({cmd, make, shell.Add(std::string(kPngcheck) + " -v " + Quote(file), true)});
      Files.push_back({file, s.kind, interlaced});
    }
  }
  ASSERT_TRUE(shell.Run());
  for (size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_EQ(shell[jobs[i].make].status, 0) << jobs[i].command;
    const std::string& check = shell[jobs[i].check].output;
    ASSERT_NE(check.find(Files[i].kind + (Files[i].interlaced ? ", interlaced" : ", non-interlaced")),
              std::string::npos)
        << check;
    ASSERT_NE(check.find("chunk tRNS"), std::string::npos) << check;
  }
}

// tRNS gives alpha at every bit depth, 1 bit included, interlaced or not:
// the pixels are Pillow's and ImageMagick's.
TEST_F(Png, TransparencyOfEveryDepthLikePillowAndImageMagick) {
  std::vector<TTransparencyFile> files;
  ASSERT_NO_FATAL_FAILURE(MakeTransparencySuite(dir, files));
  std::vector<std::string> names, forPillow;
  for (const TTransparencyFile& f : files) {
    names.push_back(f.file);
    // Pillow keeps no 16-bit RGB, so it cannot match that tRNS colour.
    if (f.kind != "48-bit RGB") forPillow.push_back(f.file);
  }
  const std::vector<TRGBAPixels> magicks = MagickRGBAEach(dir, names), pillows = PillowRGBAEach(forPillow);
  size_t nextPillow = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const TTransparencyFile& f = files[i];
    SCOPED_TRACE(f.file);
    TRead r = ReadPngFile(f.file);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.bitmap->PixelFormat(), bl24RGB);
    ASSERT_NE(r.bitmap->AlphaChannelOpt(), nullptr);
    EXPECT_FALSE(r.bitmap->AlphaChannelOpt()->Full());
    const TRGBAPixels ours = BitmapRGBA(*r.bitmap);
    const TRGBAPixels& magick = magicks[i];
    size_t transparent = 0;
    for (size_t i = 3; i < magick.size(); i += 4) transparent += magick[i] == 0;
    EXPECT_GT(transparent, 0u) << "the fixture has transparent pixels";
    const bool sixteen = f.kind.find("16-bit") == 0 || f.kind.find("48-bit") == 0;
    EXPECT_LE(MaxDifference(ours, magick), sixteen ? 1 : 0);
    if (f.kind != "48-bit RGB") {
      EXPECT_EQ(MaxDifference(ours, pillows.at(nextPillow++)), 0);
    }
  }
}

// tRNS in its three forms becomes an alpha channel; native pixel formats
// keep grey, 16-bit grey and palette images as they are.
TEST_F(Png, TransparencyAndNativePixelFormats) {
  RequireTool(kConvert);
  ASSERT_EQ(Python(R"(import sys
from PIL import Image
d = sys.argv[1]
rgb = Image.new('RGB', (9, 5))
rgb.putdata([((x * 30) % 256, y * 50, 7) for y in range(5) for x in range(9)])
rgb.save(d + '/rgb_trns.png', transparency=(60, 50, 7))
g = Image.new('L', (9, 5))
g.putdata([(x * 31 + y) % 256 for y in range(5) for x in range(9)])
g.save(d + '/gray_trns.png', transparency=63)
g.save(d + '/gray.png')
p = rgb.quantize(8)
p.save(d + '/pal_trns.png', transparency=bytes([0, 128, 255, 30]), bits=8)
g16 = Image.new('I;16', (9, 5))
g16.putdata([x * 7000 + y * 13 for y in range(5) for x in range(9)])
g16.save(d + '/gray16.png')
)",
                   Quote(dir / ""))
                .status,
            0);
  for (const char* name : {"rgb_trns.png", "gray_trns.png", "pal_trns.png"}) {
    TRead r = ReadPngFile(dir / name);
    SCOPED_TRACE(name);
    ASSERT_FALSE(r.aborting);
    ASSERT_NE(r.bitmap->AlphaChannelOpt(), nullptr);
    EXPECT_FALSE(r.bitmap->AlphaChannelOpt()->Full());
    EXPECT_EQ(MaxDifference(BitmapRGBA(*r.bitmap), MagickRGBA(dir / name)), 0);
  }

  TRead gray = ReadPngFile(dir / "gray.png", true);
  EXPECT_EQ(gray.bitmap->PixelFormat(), bl8g);
  EXPECT_EQ(gray.bitmap->GetPixels_bl8(2, 1), (2 * 31 + 1) % 256);
  EXPECT_EQ(ReadPngFile(dir / "gray.png", false).bitmap->PixelFormat(), bl24RGB);

  TRead g16 = ReadPngFile(dir / "gray16.png", true);
  ASSERT_EQ(g16.bitmap->PixelFormat(), bl16g);
  EXPECT_EQ(g16.bitmap->GetPixels_bl16g(3, 4), 3 * 7000 + 4 * 13);

  TRead pal = ReadPngFile(dir / "pal_trns.png", true);
  ASSERT_EQ(pal.bitmap->PixelFormat(), bl8p);
  ASSERT_NE(pal.bitmap->AlphaChannelOpt(), nullptr);
  const uint8_t trns[4] = {0, 128, 255, 30};
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 9; ++x) {
      const uint8_t index = pal.bitmap->GetPixels_bl8(x, y);
      const uint8_t a = static_cast<const uint8_t*>(pal.bitmap->AlphaChannelOpt()->GetScanline(y))[x];
      EXPECT_EQ(a, index < 4 ? trns[index] : 255) << x << "," << y;
    }
  EXPECT_EQ(MaxDifference(BitmapRGBA(*pal.bitmap), MagickRGBA(dir / "pal_trns.png")), 0);
}

// Text, compressed text, international text, ICC profile, EXIF, XMP,
// resolution and background, as Pillow wrote them.
TEST_F(Png, MetadataChunksAsPillowWroteThem) {
  ASSERT_EQ(Python(R"(import sys, zlib
from PIL import Image, PngImagePlugin, ImageCms
d = sys.argv[1]
im = Image.new('RGB', (6, 4), (10, 20, 30))
info = PngImagePlugin.PngInfo()
info.add_text('Title', 'Plain text')
info.add_text('Comment', 'abc')
info.add_text('Zipped', 'compressed ' * 20, zip=True)
info.add_itxt('Intl', 'caf\u00e9', lang='fr', tkey='Cafe')
info.add_itxt('XML:com.adobe.xmp', '<x:xmpmeta xmlns:x="adobe:ns:meta/">xmp</x:xmpmeta>')
info.add(b'bKGD', bytes([0, 200, 0, 100, 0, 50]))
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()
open(d + '/profile.icc', 'wb').write(icc)
exif = Image.Exif()
exif[0x010F] = 'Maker'
im.save(d + '/meta.png', pnginfo=info, icc_profile=icc, exif=exif.tobytes(), dpi=(72, 150))
open(d + '/exif.bin', 'wb').write(exif.tobytes())
)",
                   Quote(dir / ""))
                .status,
            0);
  TRead r = ReadPngFile(dir / "meta.png");
  ASSERT_FALSE(r.aborting);
  TIOParams& p = *r.params;
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.DpiY(), 150);
  EXPECT_EQ(p.PNG_Background().r, 200);
  EXPECT_EQ(p.PNG_Background().g, 100);
  EXPECT_EQ(p.PNG_Background().b, 50);

  // The library's texts before the image data, decompressed.
  std::vector<std::string> keys, values;
  for (int i = 0; i < p.PNG_TextKeys()->Count(); ++i) {
    keys.push_back(p.PNG_TextKeys()->Strings(i));
    values.push_back(p.PNG_TextValues()->Strings(i));
  }
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[0], "Title");
  EXPECT_EQ(values[0], "Plain text");
  EXPECT_EQ(keys[2], "Zipped");
  EXPECT_EQ(values[2].substr(0, 22), "compressed compressed ");
  EXPECT_EQ(keys[3], "Intl");

  // The pre-scan's list: key=value for every other text.
  std::vector<std::string> chunks;
  for (int i = 0; i < p.PNG_Chunks()->Count(); ++i) chunks.push_back(p.PNG_Chunks()->Strings(i));
  EXPECT_NE(std::find(chunks.begin(), chunks.end(), "Comment=abc"), chunks.end());
  EXPECT_NE(std::find(chunks.begin(), chunks.end(), "Title=Plain text"), chunks.end());
  EXPECT_NE(std::find(chunks.begin(), chunks.end(), "Zipped=" + values[2]), chunks.end());

  EXPECT_EQ(p.XMP_Info(), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">xmp</x:xmpmeta>");

  ASSERT_TRUE(p.InputICCProfile_Assigned());
  const std::vector<uint8_t> icc = ReadFile(dir / "profile.icc");
  ASSERT_EQ(p.InputICCProfile()->RawLength(), static_cast<int32_t>(icc.size()));
  EXPECT_EQ(std::memcmp(p.InputICCProfile()->Raw(), icc.data(), icc.size()), 0);
  EXPECT_TRUE(p.InputICCProfile()->IsValid());

  // EXIF goes into the fields; no APP1 marker is kept for it.
  EXPECT_TRUE(p.EXIF_HasEXIFData());
  EXPECT_EQ(p.EXIF_Make(), "Maker");
  EXPECT_EQ(p.JPEG_MarkerList()->IndexOf(0xE1), -1);
}

// International texts as their writers make them: a language tag and a
// translated keyword before the text, the text deflated or not. Read
// before and after the image data alike.
TEST_F(Png, InternationalTextsSkipTheirTagsAndInflate) {
  auto itxt = [](std::string_view Key, bool Compressed, std::string_view Language, std::string_view Translated,
                 std::string_view Text) {
    std::vector<uint8_t> d(Key.begin(), Key.end());
    d.insert(d.end(), {0, uint8_t(Compressed ? 1 : 0), 0});
    d.insert(d.end(), Language.begin(), Language.end());
    d.push_back(0);
    d.insert(d.end(), Translated.begin(), Translated.end());
    d.push_back(0);
    const std::vector<uint8_t> body(Text.begin(), Text.end());
    const std::vector<uint8_t> stored = Compressed ? Deflate(body) : body;
    d.insert(d.end(), stored.begin(), stored.end());
    return d;
  };
  const std::string xmp = "<x:xmpmeta>packed</x:xmpmeta>";
  const struct {
    const char* name;
    std::vector<uint8_t> chunk;
    std::string expected;  // the list's entry, or "xmp:" and the packet
  } cases[] = {
      {"language and translated keyword", itxt("Title", false, "fr", "Titre", "caf\xC3\xA9"), "Title=caf\xC3\xA9"},
      {"language only", itxt("Comment", false, "de-CH", "", "gr\xC3\xBC" "ezi"), "Comment=gr\xC3\xBC" "ezi"},
      {"deflated", itxt("Comment", true, "", "", "packed text"), "Comment=packed text"},
      {"deflated with a language", itxt("Comment", true, "en", "Remark", "packed text"), "Comment=packed text"},
      {"deflated packet", itxt("XML:com.adobe.xmp", true, "", "", xmp), "xmp:" + xmp},
  };
  for (const auto& c : cases)
    for (bool late : {false, true}) {
      const std::vector<TChunk> chunks = {{"iTXt", c.chunk}};
      TRead r = ReadPng(late ? SmallGray({}, chunks) : SmallGray(chunks));
      ASSERT_FALSE(r.aborting) << c.name;
      if (c.expected.rfind("xmp:", 0) == 0) {
        EXPECT_EQ("xmp:" + r.params->XMP_Info(), c.expected) << c.name << (late ? " after" : " before");
        EXPECT_EQ(r.params->PNG_Chunks()->Count(), 0) << c.name;
      } else {
        ASSERT_EQ(r.params->PNG_Chunks()->Count(), 1) << c.name << (late ? " after" : " before");
        EXPECT_EQ(r.params->PNG_Chunks()->Strings(0), c.expected) << c.name << (late ? " after" : " before");
      }
    }
  // A flag or method no writer uses: the text is not guessed at.
  std::vector<uint8_t> odd = itxt("Comment", false, "", "", "text");
  odd[8] = 2;
  TRead r = ReadPng(SmallGray({{"iTXt", odd}}));
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.params->PNG_Chunks()->Count(), 0);
}

TEST_F(Png, RawProfilesAndTextsAfterTheImageData) {
  // The form ImageMagick writes: a zTXt "Raw profile type exif|xmp" with
  // the profile as hexadecimal lines.
  // The block: "Exif" header, then one directory holding Make "Cam".
  const std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 1,
                                     2,   0,   4,   0,   0,   0, 'C', 'a', 'm', 0, 0, 0, 0, 0};
  auto rawProfile = [](const std::string& name, const std::vector<uint8_t>& data) {
    std::string text = "\n" + name + "\n" + std::to_string(data.size()) + "\n";
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
      text += hex[data[i] >> 4];
      text += hex[data[i] & 15];
      if (i % 36 == 35) text += "\n";
    }
    return text + "\n";
  };
  std::vector<uint8_t> ztxtExif = Bytes(std::string_view("Raw profile type exif\0\0", 23));
  const std::vector<uint8_t> packed = Deflate(Bytes(rawProfile("exif", exif)));
  ztxtExif.insert(ztxtExif.end(), packed.begin(), packed.end());
  const std::string xmp = "<x:xmpmeta>raw</x:xmpmeta>";
  std::vector<uint8_t> textXmp = Bytes(std::string_view("Raw profile type xmp\0", 21));
  const std::vector<uint8_t> xmpText = Bytes(rawProfile("xmp", std::vector<uint8_t>(xmp.begin(), xmp.end())));
  textXmp.insert(textXmp.end(), xmpText.begin(), xmpText.end());
  const std::vector<uint8_t> png = SmallGray({{"zTXt", ztxtExif}, {"tEXt", textXmp}},
                                             {{"tEXt", Bytes(std::string_view("Late\0after", 10))}});
  TRead r = ReadPng(png);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.params->XMP_Info(), xmp);
  EXPECT_EQ(r.params->EXIF_Make(), "Cam");
  EXPECT_EQ(r.params->JPEG_MarkerList()->IndexOf(0xE1), -1);
  // A text after the image data is in the pre-scan's list, not the library's.
  ASSERT_EQ(r.params->PNG_Chunks()->Count(), 1);
  EXPECT_EQ(r.params->PNG_Chunks()->Strings(0), "Late=after");
  for (int i = 0; i < r.params->PNG_TextKeys()->Count(); ++i) EXPECT_NE(r.params->PNG_TextKeys()->Strings(i), "Late");
}

// The reader starts where the stream stands, also for the pre-scan.
TEST_F(Png, ReadsFromTheCurrentPosition) {
  const std::vector<uint8_t> png = SmallGray({{"tEXt", Bytes(std::string_view("Comment\0abc", 11))}});
  TRead r = ReadPng(png, false, false, Bytes("junk before the image"));
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.bitmap->Width(), 4);
  EXPECT_EQ(r.bitmap->GetPixels(1, 0).r, 20);
  ASSERT_EQ(r.params->PNG_Chunks()->Count(), 1);
  EXPECT_EQ(r.params->PNG_Chunks()->Strings(0), "Comment=abc");
}

TEST_F(Png, OneBitPaletteWithOneEntryReadsInsideThePalette) {
  // Bits set although the palette has entry 0 only.
  std::vector<std::vector<uint8_t>> rows(2, std::vector<uint8_t>{0xA5});
  for (bool interlaced : {false, true}) {
    std::vector<uint8_t> png = MakePng(8, 2, 1, 3, rows, {{"PLTE", {200, 100, 50}}});
    if (interlaced) {
      // Adam7 of an 8 x 2 image: pass 1 (x 0), pass 2 (x 4), pass 4 (x 2, 6),
      // pass 6 (x 1, 3, 5, 7), pass 7 (row 1 whole); passes 3 and 5 empty.
      std::vector<uint8_t> raw = {0, 0x80, 0, 0x00, 0, 0xC0, 0, 0x30, 0, 0xA5};
      png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
      std::vector<uint8_t> ihdr;
      PutBE32(ihdr, 8);
      PutBE32(ihdr, 2);
      ihdr.insert(ihdr.end(), {1, 3, 0, 0, 1});
      AddChunk(png, "IHDR", ihdr);
      AddChunk(png, "PLTE", {200, 100, 50});
      AddChunk(png, "IDAT", Deflate(raw));
      AddChunk(png, "IEND", {});
    }
    TRead r = ReadPng(png);
    SCOPED_TRACE(interlaced);
    ASSERT_EQ(r.bitmap->PixelFormat(), bl24RGB);
    // 0xA5 = 1010 0101: set bits take the missing entry 1, black.
    EXPECT_EQ(r.bitmap->GetPixels(1, 0).r, 200);
    EXPECT_EQ(r.bitmap->GetPixels(0, 0).r, 0);
    EXPECT_EQ(r.bitmap->GetPixels(7, 1).r, 0);
    EXPECT_EQ(r.bitmap->GetPixels(6, 1).g, 100);
  }
}

// bKGD as 8-bit colours: 16-bit values give their high byte; grey values of
// fewer bits are scaled, so that a 2-bit white stays white.
TEST_F(Png, BackgroundFromEveryKindOfImage) {
  struct TCase {
    uint8_t depth, colorType;
    std::vector<uint8_t> bkgd, plte;
    TRGB expected;  // b, g, r
  };
  const std::vector<TCase> cases = {
      {16, 2, {0xAB, 0xCD, 0x12, 0x34, 0xFF, 0x00}, {}, TRGB{0xFF, 0x12, 0xAB}},
      {8, 2, {0, 200, 0, 100, 0, 50}, {}, TRGB{50, 100, 200}},
      {16, 0, {0xAB, 0xCD}, {}, TRGB{0xAB, 0xAB, 0xAB}},
      {8, 0, {0, 77}, {}, TRGB{77, 77, 77}},
      {2, 0, {0, 3}, {}, TRGB{255, 255, 255}},
      {1, 0, {0, 1}, {}, TRGB{255, 255, 255}},
      {8, 3, {1}, {1, 2, 3, 40, 50, 60}, TRGB{60, 50, 40}},
  };
  for (const TCase& c : cases) {
    const int channels = c.colorType == 2 ? 3 : 1;
    std::vector<std::vector<uint8_t>> rows(1, std::vector<uint8_t>((c.depth * channels + 7) / 8, 0));
    std::vector<TChunk> extra;
    if (!c.plte.empty()) extra.push_back({"PLTE", c.plte});
    extra.push_back({"bKGD", c.bkgd});
    TRead r = ReadPng(MakePng(1, 1, c.depth, c.colorType, rows, extra));
    SCOPED_TRACE(std::to_string(c.depth) + "-bit type " + std::to_string(c.colorType));
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.params->PNG_Background().r, c.expected.r);
    EXPECT_EQ(r.params->PNG_Background().g, c.expected.g);
    EXPECT_EQ(r.params->PNG_Background().b, c.expected.b);
  }
}

// A bitmap read into again keeps nothing of the earlier image's alpha.
TEST_F(Png, ReadingAgainDropsTheEarlierAlpha) {
  std::vector<std::vector<uint8_t>> rgba(2, std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 128});
  std::vector<std::vector<uint8_t>> rgb(2, std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  TBLBitmap bitmap;
  for (const auto& png : {MakePng(2, 2, 8, 6, rgba), MakePng(2, 2, 8, 2, rgb)}) {
    vcl::TMemoryStream stream;
    stream.Write(png.data(), static_cast<int64_t>(png.size()));
    stream.SetPosition(0);
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    ReadPNGStream(stream, &bitmap, params, false, progress);
    ASSERT_FALSE(aborting);
  }
  EXPECT_EQ(bitmap.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(bitmap.GetPixels(1, 1).b, 6);
}

// ---- Damaged files

// Seeded random damage to files that use every road of the reader: no
// crash, no hang, and a loaded image has the header's size.
TEST_F(Png, RandomDamageEndsInAFlagOrAnImage) {
  std::vector<uint8_t> ztxt = Bytes(std::string_view("Note\0\0", 6));
  const std::vector<uint8_t> packed = Deflate(Bytes("compressed note"));
  ztxt.insert(ztxt.end(), packed.begin(), packed.end());
  std::vector<uint8_t> iccp = Bytes(std::string_view("icc\0\0", 5));
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  const std::vector<TChunk> extra = {{"PLTE", {1, 2, 3, 200, 100, 50}},
                                     {"tRNS", {0}},
                                     {"tEXt", Bytes(std::string_view("Comment\0abc", 11))},
                                     {"zTXt", ztxt},
                                     {"iCCP", iccp},
                                     {"eXIf", Bytes("MM\0\x2a\0\0\0\x08")}};
  const std::vector<std::vector<uint8_t>> bases = {
      MakePng(13, 5, 1, 3, std::vector<std::vector<uint8_t>>(5, std::vector<uint8_t>{0xA5, 0x5A}), extra),
      MakePng(6, 4, 8, 6, std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(24, 77)),
              {{"tEXt", Bytes(std::string_view("Raw profile type exif\0\nexif\n4\n4d4d002a\n", 38))}}),
      MakePng(7, 3, 16, 0, std::vector<std::vector<uint8_t>>(3, std::vector<uint8_t>(14, 0x80)))};
  std::mt19937 random(12345);
  for (int round = 0; round < 600; ++round) {
    std::vector<uint8_t> png = bases[round % bases.size()];
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) png[8 + random() % (png.size() - 8)] = static_cast<uint8_t>(random());
    if (round % 5 == 0) png.resize(8 + random() % (png.size() - 8));
    for (bool native : {false, true}) {
      TRead r = ReadPng(png, native);
      if (!r.aborting) {
        EXPECT_EQ(r.bitmap->Width(), r.params->Width()) << round;
        EXPECT_EQ(r.bitmap->Height(), r.params->Height()) << round;
      }
    }
  }
}

long MaxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}


TEST_F(Png, TruncatedFilesAbortUnlessOnlyTheEndIsMissing) {
  const std::vector<uint8_t> png = SmallGray({{"tEXt", Bytes(std::string_view("Comment\0abc", 11))}});
  const std::vector<size_t> ends = ChunkEnds(png);
  for (size_t i = 0; i + 1 < ends.size(); ++i) {
    const size_t cut = ends[i];
    std::vector<uint8_t> part(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut));
    TRead r = ReadPng(part);
    const bool imageWhole = ChunkTypeAt(png, ends[i - (i > 0 ? 1 : 0)]) == "IDAT" && i > 0;
    EXPECT_EQ(r.aborting, !imageWhole) << "cut at " << cut;
    // Inside a chunk too.
    std::vector<uint8_t> mid(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut + 6));
    if (ChunkTypeAt(png, cut) != "IEND") {
      EXPECT_TRUE(ReadPng(mid).aborting) << "cut at " << cut + 6;
    }
  }
}

TEST_F(Png, CorruptedChunksAbortOrCostOnlyTheirOwnData) {
  const std::vector<uint8_t> good = SmallGray({{"tEXt", Bytes(std::string_view("Comment\0abc", 11))}});
  const std::vector<size_t> ends = ChunkEnds(good);
  // Bad CRCs: in a text only the text is lost; in the critical chunks the
  // image (IEND's error comes through the error callback, not as an end).
  for (size_t i = 0; i + 1 < ends.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[ends[i + 1] - 1] ^= 0xFF;
    const std::string type = ChunkTypeAt(good, ends[i]);
    TRead r = ReadPng(bad);
    EXPECT_EQ(r.aborting, type != "tEXt") << type;
  }
  // A huge length in every chunk.
  for (size_t i = 0; i + 1 < ends.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[ends[i]] = 0x7F;
    const std::string type = ChunkTypeAt(good, ends[i]);
    if (type == "IEND") continue;
    EXPECT_TRUE(ReadPng(bad).aborting) << type;
    bad[ends[i]] = 0xFF;
    EXPECT_TRUE(ReadPng(bad).aborting) << type;
  }
  // After the image data a huge text costs only itself, and fast: nothing
  // of its claimed size is allocated.
  std::vector<uint8_t> late = SmallGray({}, {{"tEXt", Bytes(std::string_view("Late\0text", 9))}});
  const size_t lateAt = ChunkEnds(late)[2];
  ASSERT_EQ(ChunkTypeAt(late, lateAt), "tEXt");
  late[lateAt] = 0x7F;
  const long before = MaxResidentKiB();
  TRead kept = ReadPng(late);
  EXPECT_FALSE(kept.aborting);
  EXPECT_EQ(kept.bitmap->GetPixels(3, 2).r, 40);
  EXPECT_LT(MaxResidentKiB() - before, 100 * 1024);
  // A text of zeros only ends at its own CRC; the next text is still found.
  const std::vector<uint8_t> zeros =
      SmallGray({{"tEXt", Bytes(std::string_view("Key\0\0\0\0", 7))}, {"tEXt", Bytes(std::string_view("Next\0ok", 7))}});
  TRead z = ReadPng(zeros);
  EXPECT_FALSE(z.aborting);
  ASSERT_EQ(z.params->PNG_Chunks()->Count(), 1);
  EXPECT_EQ(z.params->PNG_Chunks()->Strings(0), "Next=ok");
  // A header that claims a huge image over a few bytes of data is refused
  // before anything that size is allocated.
  std::vector<uint8_t> huge = good;
  huge[16] = 0x00;
  huge[17] = 0x0F;  // width 0x000F0004
  PutBE32(huge, 0);  // (trailing bytes are harmless)
  huge.resize(good.size());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, huge.data() + 12, 17));
  for (int k = 0; k < 4; ++k) huge[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  EXPECT_TRUE(ReadPng(huge).aborting);
}

// zTXt and iCCP that inflate to a gigabyte: the texts and the profile are
// dropped, the image loads, and memory stays small.
TEST_F(Png, ZlibBombsInTextsAndProfilesAreBounded) {
  // 256 MiB of one letter, past every limit of ours and the library's.
  std::vector<uint8_t> bomb(1 << 20);
  {
    const std::vector<uint8_t> block(1 << 20, 'A');
    z_stream z{};
    deflateInit(&z, 9);
    size_t used = 0;
    for (int i = 0; i < 256; ++i) {
      z.next_in = const_cast<Bytef*>(block.data());
      z.avail_in = static_cast<uInt>(block.size());
      const int flush = i == 255 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = bomb.data() + used;
        z.avail_out = static_cast<uInt>(bomb.size() - used);
        deflate(&z, flush);
        used = bomb.size() - z.avail_out;
      } while (z.avail_in > 0 || (flush == Z_FINISH && z.avail_out == 0));
    }
    deflateEnd(&z);
    bomb.resize(used);
  }
  std::vector<uint8_t> ztxt = Bytes(std::string_view("Bomb\0\0", 6));
  ztxt.insert(ztxt.end(), bomb.begin(), bomb.end());
  std::vector<uint8_t> iccp = Bytes(std::string_view("icc\0\0", 5));
  iccp.insert(iccp.end(), bomb.begin(), bomb.end());
  const long before = MaxResidentKiB();
  TRead r = ReadPng(SmallGray({{"zTXt", ztxt}, {"iCCP", iccp}}));
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.bitmap->Width(), 4);
  EXPECT_EQ(r.params->PNG_Chunks()->Count(), 0);
  EXPECT_FALSE(r.params->InputICCProfile_Assigned() && r.params->InputICCProfile()->RawLength() > 0);
  EXPECT_LT(MaxResidentKiB() - before, 300 * 1024);
}

// A cut file fails, but keeps the rows decoded before the cut and has black
// after them, on every road a row takes: straight into the bitmap (1-bit and
// 8-bit grey, RGB), through the 4-channel buffer (RGBA, palette with tRNS),
// through the 1-bit palette buffer, and a native palette with its alpha.
TEST_F(Png, CutFilesKeepTheRowsDecoded) {
  // About 200 KB of noise each, well over the pieces the decoder reads.
  ASSERT_EQ(Python(R"(import sys, random
from PIL import Image
random.seed(3)
d = sys.argv[1]
def noise(n):
    return random.randbytes(n)
Image.frombytes('1', (1536, 1024), noise(1536 * 1024 // 8)).save(d + '/g1.png')
Image.frombytes('L', (512, 384), noise(512 * 384)).save(d + '/g8.png')
Image.frombytes('RGB', (256, 256), noise(256 * 256 * 3)).save(d + '/rgb.png')
Image.frombytes('RGBA', (256, 192), noise(256 * 192 * 4)).save(d + '/rgba.png')
p1 = Image.frombytes('P', (1536, 1024), bytes(b & 1 for b in noise(1536 * 1024)))
p1.putpalette([200, 30, 40, 10, 220, 90])
p1.save(d + '/p1.png', bits=1)
p8 = Image.frombytes('P', (512, 384), noise(512 * 384))
p8.putpalette(list(noise(768)))
p8.save(d + '/p8.png', transparency=bytes(range(0, 256, 2)))
)",
                   Quote(dir / ""))
                .status,
            0);
  struct TCase {
    const char* name;
    bool native;
    TBLPixelFormat format;
  };
  const std::vector<TCase> cases = {{"g1.png", false, bl1g},  {"g8.png", true, bl8g},     {"rgb.png", false, bl24RGB},
                                    {"rgba.png", false, bl24RGB}, {"p1.png", false, bl24RGB}, {"p8.png", true, bl8p},
                                    {"p8.png", false, bl24RGB}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.native ? " native" : ""));
    const std::vector<uint8_t> png = ReadFile(dir / c.name);
    TRead whole = ReadPng(png, c.native);
    ASSERT_FALSE(whole.aborting);
    ASSERT_EQ(whole.bitmap->PixelFormat(), c.format);
    // Noise does not compress: half the file is about half the rows.
    TRead cut = ReadPng(std::vector<uint8_t>(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)),
                        c.native);
    EXPECT_TRUE(cut.aborting);
    ASSERT_EQ(cut.bitmap->PixelFormat(), c.format);
    const int32_t w = whole.bitmap->Width(), h = whole.bitmap->Height();
    ASSERT_EQ(cut.bitmap->Height(), h);
    const size_t rowBytes = static_cast<size_t>((int64_t{w} * PixelFormatBitCount(c.format) + 7) / 8);
    auto row = [&](TBLBitmap& b, int32_t y) {
      const auto* p = static_cast<const uint8_t*>(b.GetScanline(y));
      std::vector<uint8_t> bytes(p, p + rowBytes);
      if (TBLBitmap* a = b.AlphaChannelOpt(); a != nullptr) {
        const auto* q = static_cast<const uint8_t*>(a->GetScanline(y));
        bytes.insert(bytes.end(), q, q + w);
      }
      return bytes;
    };
    // A piece of the data read whole at most is lost at the cut.
    int32_t kept = 0;
    while (kept < h && row(*cut.bitmap, kept) == row(*whole.bitmap, kept)) ++kept;
    EXPECT_GE(kept, h / 4);
    EXPECT_LE(kept, h / 2);
    for (int32_t y = kept; y < h; ++y) {
      const auto* p = static_cast<const uint8_t*>(cut.bitmap->GetScanline(y));
      ASSERT_EQ(std::count(p, p + rowBytes, 0), static_cast<std::ptrdiff_t>(rowBytes)) << "row " << y;
    }
  }
}

// Every file of the suites above, whole and cut, read twice into bitmaps
// whose fresh rows start as 0x00 and as 0xFF: no pixel or alpha value may
// depend on it. Whole files and files without IEND load; files cut inside
// their image data fail, keeping what they had.
TEST_F(Png, NoPixelIsLeftAsTheMemoryCame) {
  std::vector<TSuiteFile> suite;
  ASSERT_NO_FATAL_FAILURE(MakeColorTypeSuite(dir, suite));
  std::vector<TTransparencyFile> transparent;
  ASSERT_NO_FATAL_FAILURE(MakeTransparencySuite(dir, transparent));
  std::vector<std::string> files;
  for (const TSuiteFile& f : suite) files.push_back(f.file);
  for (const TTransparencyFile& f : transparent) files.push_back(f.file);
  ASSERT_EQ(files.size(), 52u);

  struct TVariant {
    const char* name;
    bool fails;
  };
  for (const std::string& file : files) {
    const std::vector<uint8_t> png = ReadFile(file);
    const std::vector<size_t> ends = ChunkEnds(png);
    size_t idat = 0;
    while (idat < ends.size() && ChunkTypeAt(png, ends[idat]) != "IDAT") ++idat;
    ASSERT_LT(idat + 1, ends.size()) << file;
    const size_t dataAt = ends[idat] + 8, dataEnd = ends[idat + 1] - 4;
    const std::vector<std::pair<TVariant, size_t>> variants = {
        {{"whole", false}, png.size()},
        {{"without IEND", false}, png.size() - 12},
        {{"cut inside the image data", true}, (dataAt + dataEnd) / 2},
        {{"cut before the image data", true}, dataAt},
    };
    for (const auto& [variant, size] : variants) {
      const std::vector<uint8_t> data(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(size));
      for (bool native : {false, true}) {
        SCOPED_TRACE(file + ", " + variant.name + (native ? ", native" : ""));
        const auto loads = filltest::LoadWithBothFills([&](TBLBitmap& Bitmap) {
          vcl::TMemoryStream stream;
          stream.Write(data.data(), static_cast<int64_t>(data.size()));
          stream.SetPosition(0);
          TIOParams params;
          params.SetNativePixelFormat(native);
          bool aborting = false;
          TProgressRec progress;
          InitSilentProgressRec(aborting, true, progress);
          ReadPNGStream(stream, &Bitmap, params, false, progress);
          return aborting;
        });
        filltest::ExpectSameBothTimes(loads);
        EXPECT_EQ(loads[0].aborting, variant.fails);
        EXPECT_GT(loads[0].height, 0);
      }
    }
  }
}

// A valid 1-bit palette PNG of Side x Side pixels, every row zero. Its
// deflate stream is made a few rows at a time; the rows are never held.
std::vector<uint8_t> ZeroRowsPalettePng(uint32_t Side) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  PutBE32(ihdr, Side);
  PutBE32(ihdr, Side);
  ihdr.insert(ihdr.end(), {1, 3, 0, 0, 0});
  AddChunk(png, "IHDR", ihdr);
  AddChunk(png, "PLTE", {0, 0, 0, 255, 255, 255});
  constexpr uint32_t kRowsAtOnce = 64;
  const std::vector<uint8_t> rows(kRowsAtOnce * (1 + (Side + 7) / 8), 0);
  std::vector<uint8_t> idat;
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE);
  uint8_t out[65536];
  for (uint32_t y = 0; y < Side; y += kRowsAtOnce) {
    const uint32_t n = std::min(kRowsAtOnce, Side - y);
    z.next_in = const_cast<Bytef*>(rows.data());
    z.avail_in = static_cast<uInt>(n * (1 + (Side + 7) / 8));
    const int flush = y + n == Side ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = deflate(&z, flush);
      idat.insert(idat.end(), out, out + (sizeof out - z.avail_out));
    } while (z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  AddChunk(png, "IDAT", idat);
  AddChunk(png, "IEND", {});
  return png;
}

// A few hundred kilobytes of zero rows make a valid 1-bit palette image of
// gigabytes in 24 bits: refused before anything is allocated, while its
// parameters are still read. The same file made small loads.
TEST_F(Png, ZeroRowBombsAreRefusedBeforeAllocating) {
  const std::vector<uint8_t> small = ZeroRowsPalettePng(1000);
  TRead ok = ReadPng(small);
  ASSERT_FALSE(ok.aborting);
  EXPECT_EQ(ok.bitmap->Width(), 1000);
  EXPECT_EQ(ok.bitmap->GetPixels(999, 999).r, 0);
  EXPECT_EQ(ok.bitmap->GetPixels(0, 0).r, 0);

  struct TCase {
    uint32_t side;
    size_t smallest, largest;  // of the file
  };
  for (const TCase& c : {TCase{50000, 250000, 350000}, TCase{100000, 1000000, 1400000}}) {
    SCOPED_TRACE(c.side);
    const std::vector<uint8_t> png = ZeroRowsPalettePng(c.side);
    EXPECT_GT(png.size(), c.smallest);
    EXPECT_LT(png.size(), c.largest);
    const long before = MaxResidentKiB();
    TRead r = ReadPng(png);
    EXPECT_TRUE(r.aborting);
    EXPECT_TRUE(r.bitmap->IsEmpty());
    EXPECT_LT(MaxResidentKiB() - before, 100 * 1024);
    TRead params = ReadPng(png, false, true);
    EXPECT_FALSE(params.aborting);
    EXPECT_EQ(params.params->Width(), static_cast<int32_t>(c.side));
  }
}

// A large picture of real content loads although it compresses far: an
// 8000 x 8000 screenshot, two windows of text on a flat desktop, as RGB, as
// an 8-bit palette and as a two-colour 1-bit palette. One file per test, so
// that the three (each a few seconds of Pillow and of decoding) run side by
// side.
class PngLargeScreenshot : public Png, public ::testing::WithParamInterface<const char*> {};

TEST_P(PngLargeScreenshot, WithFlatAreasStillLoads) {
  const std::string wanted = GetParam();
  const TRun made = Python(R"(import sys, random
from PIL import Image, ImageDraw, ImageFont
random.seed(1)
d, which = sys.argv[1], sys.argv[2]
W = H = 8000
font = ImageFont.load_default()
def shot(colors, fills):
    im = Image.new('P', (W, H), fills[0])
    im.putpalette(colors)
    draw = ImageDraw.Draw(im)
    rnd = random.Random(7)
    for k in range(2):
        x, y = rnd.randrange(0, W - 1500), rnd.randrange(0, H - 1000)
        w, h = rnd.randrange(400, 1500), rnd.randrange(300, 1000)
        draw.rectangle([x, y, x + w, y + h], fill=fills[1], outline=fills[2])
        draw.rectangle([x, y, x + w, y + 24], fill=fills[3])
        for ty in range(y + 30, y + h - 12, 14):
            text = ''.join(rnd.choice('abcdefghij klmnopqrstuvwxyz') for _ in range(w // 7))
            draw.text((x + 6, ty), text, fill=fills[4], font=font)
    return im
two = shot([255, 255, 255, 20, 20, 60], [0, 0, 1, 1, 1])
# Points to compare: a grid, and every tenth pixel of a text row.
points = [(x, y) for x in range(0, W, 997) for y in range(0, H, 991)]
for ty in range(0, H, 50):
    row = [x for x in range(0, W, 3) if two.getpixel((x, ty)) == 1]
    points += [(x, ty) for x in row[::10]]
def through_palette(im):
    palette = im.getpalette()
    return lambda xy: tuple(palette[3 * im.getpixel(xy):3 * im.getpixel(xy) + 3])
if which == 'pal1.png':
    two.save(d + '/pal1.png', bits=1)
    color = through_palette(two)
else:
    five = shot([240, 240, 240, 255, 255, 255, 100, 100, 100, 50, 80, 160, 0, 0, 0], [0, 1, 2, 3, 4])
    if which == 'pal8.png':
        five.save(d + '/pal8.png', bits=8)
        color = through_palette(five)
    else:
        rgb = five.convert('RGB')
        rgb.save(d + '/rgb.png')
        color = rgb.getpixel
print(which, ' '.join('%d,%d,%d,%d,%d' % ((x, y) + color((x, y))) for x, y in points))
)",
                           Quote(dir / "") + " " + wanted);
  ASSERT_EQ(made.status, 0) << made.output;
  std::istringstream lines(made.output);
  std::string name, points;
  int files = 0;
  while (lines >> name && std::getline(lines, points)) {
    SCOPED_TRACE(name);
    ++files;
    ASSERT_EQ(name, wanted);
    const int64_t fileSize = static_cast<int64_t>(std::filesystem::file_size(dir / name));
    TRead r = ReadPngFile(dir / name);
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.bitmap->Width(), 8000);
    ASSERT_EQ(r.bitmap->Height(), 8000);
    ASSERT_EQ(r.bitmap->PixelFormat(), bl24RGB);
    if (name == "pal1.png") {
      // Beyond what deflate alone reaches: each file byte is thousands of
      // bitmap bytes.
      EXPECT_GT(int64_t{8000} * 8000 * 3 / fileSize, 1100);
    }
    std::istringstream in(points);
    int x, y, red, green, blue, compared = 0;
    char comma;
    while (in >> x >> comma >> y >> comma >> red >> comma >> green >> comma >> blue) {
      const TRGB c = r.bitmap->GetPixels(x, y);
      ASSERT_EQ(c.r, red) << x << "," << y;
      ASSERT_EQ(c.g, green) << x << "," << y;
      ASSERT_EQ(c.b, blue) << x << "," << y;
      ++compared;
    }
    EXPECT_GT(compared, 200);
  }
  EXPECT_EQ(files, 1);
}

INSTANTIATE_TEST_SUITE_P(Files, PngLargeScreenshot, ::testing::Values("rgb.png", "pal8.png", "pal1.png"),
                         [](const ::testing::TestParamInfo<const char*>& Info) {
                           return std::string(Info.param).substr(0, std::string(Info.param).find('.'));
                         });

// ---- Writing

struct TWriteCase {
  const char* name;
  TBLPixelFormat format;
  int spp, bps;
  bool alpha, interlaced;
  TIOPNGFilter filter;
  const char* pngcheckWords;
};

// Pixels of a few colours, so that palettes hold them exactly.
std::unique_ptr<TBLBitmap> SampleBitmap(TBLPixelFormat Format, bool Alpha) {
  const int32_t w = 23, h = 11;
  auto rgb = std::make_unique<TBLBitmap>(w, h, bl24RGB, 0, 255);
  const TRGB colors[5] = {{0, 0, 0}, {255, 255, 255}, {40, 90, 200}, {10, 200, 30}, {128, 128, 128}};
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) rgb->SetPixels_bl24RGB(x, y, colors[(x / 3 + y) % 5]);
  std::unique_ptr<TBLBitmap> bmp = std::move(rgb);
  if (Format != bl24RGB) {
    auto converted = std::make_unique<TBLBitmap>(w, h, Format, 0, 255);
    converted->CopyAndConvertFormat(*bmp);
    bmp = std::move(converted);
  }
  if (Format == bl16g)
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) static_cast<uint16_t*>(bmp->GetScanline(y))[x] = static_cast<uint16_t>(x * 2851 + y);
  if (Alpha) {
    TBLBitmap* a = bmp->AlphaChannel();
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) static_cast<uint8_t*>(a->GetScanline(y))[x] = static_cast<uint8_t>((x * 37 + y * 11) % 256);
    a->SetFull(false);
  }
  return bmp;
}

// What the file must decode to: the source's colours, alpha made binary
// at the threshold (transparent pixels become the background) for palette
// files, kept for RGBA files.
TRGBAPixels Expected(TBLBitmap& Source, const TWriteCase& c, TRGB Background) {
  TRGBAPixels px = BitmapRGBA(Source);
  const bool palette = c.spp == 1;
  for (size_t i = 0; i < px.size(); i += 4) {
    if (!c.alpha) px[i + 3] = 255;
    if (c.format == bl16g) {
      const int32_t x = static_cast<int32_t>((i / 4) % Source.Width()), y = static_cast<int32_t>((i / 4) / Source.Width());
      px[i] = px[i + 1] = px[i + 2] = static_cast<uint8_t>(Source.GetPixels_bl16g(x, y) >> 8);
    }
    if (c.alpha && palette) {
      // Grey 0 takes the palette's grey 1: entry 0 is the transparent one.
      if (c.format == bl8g && px[i] == 0) px[i] = px[i + 1] = px[i + 2] = 1;
      if (px[i + 3] < 225) {
        px[i] = Background.r;
        px[i + 1] = Background.g;
        px[i + 2] = Background.b;
        px[i + 3] = 0;
      } else {
        px[i + 3] = 255;
      }
    }
  }
  return px;
}

TEST_F(Png, OurFilesPassPngcheckAndDecodeAlikeInImageMagickAndPillow) {
  RequireTool(kPngcheck);
  RequireTool(kConvert);
  const std::vector<TWriteCase> cases = {
      {"rgb24", bl24RGB, 3, 8, false, false, ioPNG_FILTER_NONE, "24-bit RGB"},
      {"rgb24-interlaced-paeth", bl24RGB, 3, 8, false, true, ioPNG_FILTER_PAETH, "24-bit RGB"},
      {"rgba-sub", bl24RGB, 3, 8, true, false, ioPNG_FILTER_SUB, "32-bit RGB+alpha"},
      {"rgba-interlaced-all", bl24RGB, 3, 8, true, true, ioPNG_FILTER_ALL, "32-bit RGB+alpha"},
      {"rgb32", bl32RGB, 3, 8, false, false, ioPNG_FILTER_UP, "24-bit RGB"},
      {"rgb32-alpha", bl32RGB, 3, 8, true, false, ioPNG_FILTER_AVG, "32-bit RGB+alpha"},
      {"pal8-as-rgb", bl8p, 3, 8, false, false, ioPNG_FILTER_NONE, "24-bit RGB"},
      {"gray8-as-rgb", bl8g, 3, 8, true, false, ioPNG_FILTER_NONE, "32-bit RGB+alpha"},
      {"rgb48", bl48RGB, 3, 16, false, true, ioPNG_FILTER_NONE, "48-bit RGB"},
      {"rgb48-alpha", bl48RGB, 3, 16, true, false, ioPNG_FILTER_SUB, "64-bit RGB+alpha"},
      {"rgb48-8", bl48RGB, 3, 8, false, false, ioPNG_FILTER_NONE, "24-bit RGB"},
      {"bw-as-rgb", bl1g, 3, 8, false, false, ioPNG_FILTER_NONE, "24-bit RGB"},
      {"rgb-palette", bl24RGB, 1, 8, false, false, ioPNG_FILTER_NONE, "8-bit palette"},
      {"rgb-palette-interlaced", bl24RGB, 1, 8, false, true, ioPNG_FILTER_ALL, "8-bit palette"},
      {"rgb-palette-alpha", bl24RGB, 1, 8, true, false, ioPNG_FILTER_NONE, "8-bit palette"},
      {"rgb-palette-16", bl24RGB, 1, 16, false, false, ioPNG_FILTER_NONE, "8-bit palette"},
      {"pal8", bl8p, 1, 8, false, false, ioPNG_FILTER_NONE, "8-bit palette"},
      {"pal8-alpha", bl8p, 1, 8, true, true, ioPNG_FILTER_NONE, "8-bit palette"},
      {"gray8", bl8g, 1, 8, false, false, ioPNG_FILTER_NONE, "8-bit grayscale"},
      {"gray8-16", bl8g, 1, 16, false, false, ioPNG_FILTER_NONE, "16-bit grayscale"},
      {"gray8-alpha", bl8g, 1, 8, true, false, ioPNG_FILTER_NONE, "8-bit palette"},
      {"gray16", bl16g, 1, 16, false, true, ioPNG_FILTER_NONE, "16-bit grayscale"},
      {"gray16-8", bl16g, 1, 8, false, false, ioPNG_FILTER_NONE, "8-bit grayscale"},
      {"gray16-alpha", bl16g, 1, 16, true, false, ioPNG_FILTER_NONE, "8-bit palette"},
      {"bw", bl1g, 1, 1, false, false, ioPNG_FILTER_NONE, "1-bit grayscale"},
      {"rgb-to-bw", bl24RGB, 1, 1, false, true, ioPNG_FILTER_NONE, "1-bit grayscale"},
      {"cmyk", blCMYK, 3, 8, false, false, ioPNG_FILTER_NONE, "24-bit RGB"},
      {"cmyk-palette", blCMYK, 1, 8, false, false, ioPNG_FILTER_NONE, "8-bit palette"},
      {"bw-bits1-rgb", bl1g, 3, 1, false, false, ioPNG_FILTER_NONE, "24-bit RGB"},
      {"float", bl32f, 3, 8, false, false, ioPNG_FILTER_NONE, "24-bit RGB"},
      {"float-gray", bl32f, 1, 8, false, false, ioPNG_FILTER_NONE, "8-bit grayscale"},
      {"lab", blCIELab, 3, 8, true, false, ioPNG_FILTER_NONE, "32-bit RGB+alpha"},
  };
  const TRGB background{30, 60, 90};  // TRGB is b, g, r
  // Every file written first; then pngcheck in one shell, ImageMagick and
  // Pillow once each over all of them.
  std::vector<std::unique_ptr<TBLBitmap>> bitmaps;
  std::vector<std::string> files;
  testsupport::ShellBatch checks(dir);
  for (const TWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto bmp = SampleBitmap(c.format, c.alpha);
    TIOParams params;
    params.SetSamplesPerPixel(c.spp);
    params.SetBitsPerSample(c.bps);
    params.SetPNG_Interlaced(c.interlaced);
    params.SetPNG_Filter(c.filter);
    params.SetPNG_Background(background);
    params.SetDpi(300);
    const std::string file = dir / (std::string(c.name) + ".png");
    ASSERT_TRUE(WritePngFile(file, *bmp, params));
    checks.Add(std::string(kPngcheck) + " -v " + Quote(file), true);
    bitmaps.push_back(std::move(bmp));
    files.push_back(file);
  }
  ASSERT_TRUE(checks.Run());
  const std::vector<TRGBAPixels> magicks = MagickRGBAEach(dir, files), pillows = PillowRGBAEach(files);
  for (size_t i = 0; i < cases.size(); ++i) {
    const TWriteCase& c = cases[i];
    SCOPED_TRACE(c.name);
    TBLBitmap* bmp = bitmaps[i].get();
    const auto& check = checks[i];
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find(std::string("23 x 11 image, ") + c.pngcheckWords +
                                (c.interlaced ? ", interlaced" : ", non-interlaced")),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("11811x11811 pixels/meter"), std::string::npos) << check.output;
    // Colour images through a 1-bit copy are checked by their decoding alike.
    // Sixteen-bit samples: ImageMagick rounds to 8 bits, the others cut.
    const int tolerance = check.output.find("16-bit grayscale") != std::string::npos ||
                                  check.output.find("48-bit RGB") != std::string::npos ||
                                  check.output.find("64-bit RGB") != std::string::npos
                              ? 1
                              : 0;
    const TRGBAPixels& magick = magicks[i];
    EXPECT_LE(MaxDifference(magick, pillows[i]), tolerance);
    // Conversions whose colours are the converter's business are checked
    // only for agreement between the decoders and with our own reading.
    const bool converted = c.format == blCMYK || c.format == bl32f || c.format == blCIELab;
    if (c.bps != 1 && !converted && !(c.format == bl1g && c.spp == 1)) {
      EXPECT_LE(MaxDifference(magick, Expected(*bmp, c, background)), tolerance);
    }
    // And we read back what we wrote.
    TRead back = ReadPngFile(files[i]);
    EXPECT_FALSE(back.aborting);
    EXPECT_LE(MaxDifference(BitmapRGBA(*back.bitmap), magick), tolerance);
  }
}

TEST_F(Png, WriterNormalisesBitsPerSampleAndRefusesEmptyBitmaps) {
  struct TCase {
    int spp, bpsIn, bpsOut;
  };
  for (const TCase& c : std::vector<TCase>{{1, 12, 16}, {1, 4, 8}, {1, 2, 8}, {3, 12, 16}, {3, 4, 4}, {1, 1, 1}}) {
    auto bmp = SampleBitmap(bl24RGB, false);
    TIOParams params;
    params.SetSamplesPerPixel(c.spp);
    params.SetBitsPerSample(c.bpsIn);
    ASSERT_TRUE(WritePngFile(dir / "n.png", *bmp, params));
    EXPECT_EQ(params.BitsPerSample(), c.bpsOut) << c.spp << "/" << c.bpsIn;
  }
  TBLBitmap empty;
  TIOParams params;
  EXPECT_EQ(testsupport::MessageOf([&] { WritePngFile(dir / "e.png", empty, params); }), "Invalid bitmap");
}

// Sixteen-bit grey keeps both bytes, and 8-bit values widen by 257.
TEST_F(Png, SixteenBitGrayKeepsEveryBit) {
  TBLBitmap g16(3, 1, bl16g, 0, 255);
  auto* row = static_cast<uint16_t*>(g16.GetScanline(0));
  row[0] = 0x1234;
  row[1] = 0xFFFF;
  row[2] = 0x00FF;
  TBLBitmap rgb(3, 1, bl24RGB, 0, 255);
  rgb.SetPixels_bl24RGB(0, 0, TRGB{0, 0, 0});
  rgb.SetPixels_bl24RGB(1, 0, TRGB{255, 255, 255});
  rgb.SetPixels_bl24RGB(2, 0, TRGB{128, 128, 128});
  TBLBitmap g8(3, 1, bl8g, 0, 255);
  static_cast<uint8_t*>(g8.GetScanline(0))[1] = 255;
  struct TCase {
    const char* name;
    TBLBitmap* bmp;
    std::string values;
  };
  for (const TCase& c : std::vector<TCase>{{"g16", &g16, "[4660, 65535, 255]"},
                                           {"rgb", &rgb, "[0, 65535, 32896]"},
                                           {"g8", &g8, "[0, 65535, 0]"}}) {
    TIOParams params;
    params.SetSamplesPerPixel(1);
    params.SetBitsPerSample(16);
    const std::string file = dir / (std::string(c.name) + ".png");
    ASSERT_TRUE(WritePngFile(file, *c.bmp, params));
    const TRun r = Python("import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\n"
                          "print(im.mode, [im.getpixel((x,0)) for x in range(3)])\n",
                          Quote(file));
    EXPECT_EQ(r.output, std::string("I ") + c.values + "\n") << c.name;
  }
}

// Sixteen-bit colour keeps both bytes of every sample, red, green and blue
// in their places, and the alpha channel widens by 257.
TEST_F(Png, SixteenBitColourKeepsEveryBit) {
  RequireTool(kConvert);
  TBLBitmap rgb48(3, 1, bl48RGB, 0, 255);
  const TRGB48 samples[3] = {{0x1234, 0x5678, 0x9ABC}, {0xFFFF, 0x0001, 0x8000}, {0x00FF, 0xFF00, 0x0F0F}};
  for (int32_t x = 0; x < 3; ++x) rgb48.SetPixels_bl48RGB(x, 0, samples[x]);
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
    if (alpha) {
      TBLBitmap* a = rgb48.AlphaChannel();
      static_cast<uint8_t*>(a->GetScanline(0))[1] = 0x80;
      a->SetFull(false);
    }
    TIOParams params;
    params.SetSamplesPerPixel(3);
    params.SetBitsPerSample(16);
    params.SetPNG_Background(TRGB{30, 60, 90});  // b, g, r
    const std::string file = dir / (alpha ? "rgba64.png" : "rgb48.png");
    ASSERT_TRUE(WritePngFile(file, rgb48, params));
    // The background at the samples' depth too.
    const TRun check = Shell(std::string(kPngcheck) + " -v " + Quote(file));
    EXPECT_NE(check.output.find("red = 0x5a5a, green = 0x3c3c, blue = 0x1e1e"), std::string::npos) << check.output;
    const TRun depth = Shell(std::string(kConvert) + " " + Quote(file) + " -format '%z %[channels]' info:", false);
    EXPECT_EQ(depth.output, alpha ? "16 srgba" : "16 srgb");
    // ImageMagick's 16-bit samples, most significant byte first.
    const TRun raw =
        Shell(std::string(kConvert) + " " + Quote(file) + " -depth 16 -endian MSB " + (alpha ? "rgba:-" : "rgb:-"), false);
    std::vector<uint16_t> got;
    for (size_t i = 0; i + 1 < raw.output.size(); i += 2)
      got.push_back(static_cast<uint16_t>((uint8_t(raw.output[i]) << 8) | uint8_t(raw.output[i + 1])));
    std::vector<uint16_t> want;
    for (int32_t x = 0; x < 3; ++x) {
      want.insert(want.end(), {samples[x].r, samples[x].g, samples[x].b});
      if (alpha) want.push_back(x == 1 ? 0x8080 : 0xFFFF);
    }
    EXPECT_EQ(got, want);
    // Our reader keeps the high bytes.
    TRead back = ReadPngFile(file);
    ASSERT_FALSE(back.aborting);
    for (int32_t x = 0; x < 3; ++x) {
      const TRGB c = back.bitmap->GetPixels(x, 0);
      EXPECT_EQ(c.r, samples[x].r >> 8) << x;
      EXPECT_EQ(c.g, samples[x].g >> 8) << x;
      EXPECT_EQ(c.b, samples[x].b >> 8) << x;
    }
  }
}

// Natively, 16-bit RGB loads as bl48RGB with every bit, plain or
// interlaced; a transparent colour or an alpha channel keeps the 8-bit
// road, which gives alpha.
TEST_F(Png, SixteenBitColourLoadsAtFullDepthNatively) {
  const TRGB48 samples[3] = {{0x1234, 0x5678, 0x9ABC}, {0xFFFF, 0x0001, 0x8000}, {0x00FF, 0xFF00, 0x0F0F}};
  std::vector<uint8_t> row, rowAlpha;
  for (int32_t x = 0; x < 3; ++x) {
    for (const uint16_t v : {samples[x].r, samples[x].g, samples[x].b}) {
      row.insert(row.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      rowAlpha.insert(rowAlpha.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
    rowAlpha.insert(rowAlpha.end(), {static_cast<uint8_t>(x == 1 ? 0x80 : 0xFF), 0xFF});
  }
  TBLBitmap wide(3, 1, bl48RGB, 0, 255);
  for (int32_t x = 0; x < 3; ++x) wide.SetPixels_bl48RGB(x, 0, samples[x]);
  TIOParams interlaced;
  interlaced.SetSamplesPerPixel(3);
  interlaced.SetBitsPerSample(16);
  interlaced.SetPNG_Interlaced(true);
  ASSERT_TRUE(WritePngFile(dir / "interlaced.png", wide, interlaced));

  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    bool Native;
    TBLPixelFormat Format;
    bool Alpha;
  };
  // The transparent colour is the middle pixel's.
  const std::vector<uint8_t> trns = {0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00};
  const TCase cases[] = {
      {"plain, native", MakePng(3, 1, 16, 2, {row}), true, bl48RGB, false},
      {"interlaced, native", ReadFile(dir / "interlaced.png"), true, bl48RGB, false},
      {"plain", MakePng(3, 1, 16, 2, {row}), false, bl24RGB, false},
      {"transparent colour, native", MakePng(3, 1, 16, 2, {row}, {{"tRNS", trns}}), true, bl24RGB, true},
      {"alpha, native", MakePng(3, 1, 16, 6, {rowAlpha}), true, bl24RGB, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRead r = ReadPng(c.File, c.Native);
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.bitmap->PixelFormat(), c.Format);
    EXPECT_EQ(r.bitmap->HasAlphaChannel(false), c.Alpha);
    for (int32_t x = 0; x < 3; ++x) {
      if (c.Format == bl48RGB) {
        EXPECT_EQ(r.bitmap->GetPixels_bl48RGB(x, 0), samples[x]) << x;
      } else {
        const TRGB v = r.bitmap->GetPixels(x, 0);
        EXPECT_EQ(v.r, samples[x].r >> 8) << x;
        EXPECT_EQ(v.g, samples[x].g >> 8) << x;
        EXPECT_EQ(v.b, samples[x].b >> 8) << x;
      }
    }
  }
}

// The palette with a transparent entry 0: entry 0 is the background, the
// background chunk points at the background's own colour.
TEST_F(Png, PaletteWithAlphaAndItsBackground) {
  auto bmp = SampleBitmap(bl24RGB, true);
  TIOParams params;
  params.SetSamplesPerPixel(1);
  params.SetBitsPerSample(8);
  const TRGB background{40, 90, 200};  // a colour of the image: red 200, green 90, blue 40
  params.SetPNG_Background(background);
  const std::string file = dir / "pa.png";
  ASSERT_TRUE(WritePngFile(file, *bmp, params));
  // The background index as pngcheck reads it.
  const TRun check = Shell(std::string(kPngcheck) + " -v " + Quote(file));
  const size_t at = check.output.find("index = ");
  ASSERT_NE(at, std::string::npos) << check.output;
  const int index = std::atoi(check.output.c_str() + at + 8);
  const TRun r = Python(R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
p = im.getpalette()
b = int(sys.argv[2])
print(len(p) // 3, tuple(p[0:3]), im.info['transparency'], tuple(p[3 * b:3 * b + 3]))
)",
                        Quote(file) + " " + std::to_string(index));
  // One tRNS entry, which Pillow reports as the transparent index.
  EXPECT_EQ(r.output, "256 (200, 90, 40) 0 (200, 90, 40)\n") << r.output;
  EXPECT_GT(index, 0);
}

TEST_F(Png, ResolutionTextAndFilterReachTheFile) {
  auto bmp = SampleBitmap(bl24RGB, false);
  TIOParams params;
  params.SetDpiX(300);
  params.SetDpiY(72);
  params.PNG_TextKeys()->Add("Title");
  params.PNG_TextKeys()->Add("Author");
  params.PNG_TextKeys()->Add("Unpaired");
  params.PNG_TextValues()->Add("Caf\xC3\xA9");
  params.PNG_TextValues()->Add("Me");
  params.SetPNG_Filter(ioPNG_FILTER_PAETH);
  params.SetPNG_Background(TRGB{50, 100, 200});
  const std::string file = dir / "t.png";
  ASSERT_TRUE(WritePngFile(file, *bmp, params));
  const TRun check = Shell(std::string(kPngcheck) + " -vt " + Quote(file));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("11811x2835 pixels/meter"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("red = 0x00c8, green = 0x0064, blue = 0x0032"), std::string::npos) << check.output;
  const TRun r = Python("import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\n"
                        "print(sorted((k, v) for k, v in im.text.items()))\n"
                        "print([im.info['dpi'][0] > 299.9, round(im.info['dpi'][1])])\n",
                        Quote(file));
  EXPECT_EQ(r.output, "[('Author', 'Me'), ('Title', 'Café')]\n[True, 72]\n");
  // Paeth on every row (filter type 4), the flags libpng got.
  const TRun filters = Shell(std::string(kPython) +
                           " -c \"import sys,zlib,struct;d=open(sys.argv[1],'rb').read();i=8;z=b''\n"
                           "while i<len(d):\n l,t=struct.unpack('>I4s',d[i:i+8]);z+=d[i+8:i+8+l] if t==b'IDAT' else b'';i+=12+l\n"
                           "r=zlib.decompress(z);print(set(r[k*(1+23*3)] for k in range(11)))\" " +
                           Quote(file));
  EXPECT_EQ(filters.output, "{4}\n");
  // Reading it back gives the texts and the background.
  TRead back = ReadPngFile(file);
  EXPECT_EQ(back.params->PNG_TextKeys()->Count(), 2);
  EXPECT_EQ(back.params->PNG_TextValues()->Strings(0), "Caf\xC3\xA9");
  EXPECT_EQ(back.params->PNG_Background().r, 200);
  EXPECT_EQ(back.params->DpiX(), 300);
}

// A stream that takes nothing: the flag is set, no exception.
TEST_F(Png, ShortWritesSetTheAbortingFlag) {
  class TFullStream : public vcl::TMemoryStream {
  public:
    int64_t Write(const void*, int64_t) override { return 0; }
  } stream;
  auto bmp = SampleBitmap(bl24RGB, false);
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WritePNGStream(stream, bmp.get(), params, progress);
  EXPECT_TRUE(aborting);
}

// Parameters without pixels, through the I/O component.
TEST_F(Png, ParamsFromFileReadsTheHeaderOnly) {
  auto bmp = SampleBitmap(bl24RGB, true);
  TIOParams params;
  params.SetDpi(150);
  params.SetPNG_Interlaced(true);
  params.PNG_TextKeys()->Add("Comment");
  params.PNG_TextValues()->Add("hello");
  const std::string file = dir / "p.png";
  ASSERT_TRUE(WritePngFile(file, *bmp, params));
  TPelmoraIO io;
  ASSERT_TRUE(io.ParamsFromFile(file, false));
  EXPECT_EQ(io.Params().Width(), 23);
  EXPECT_EQ(io.Params().Height(), 11);
  EXPECT_EQ(io.Params().SamplesPerPixel(), 4);
  EXPECT_EQ(io.Params().BitsPerSample(), 8);
  EXPECT_EQ(io.Params().DpiX(), 150);
  EXPECT_TRUE(io.Params().PNG_Interlaced());
  EXPECT_EQ(io.Params().FileType(), 8);
  ASSERT_EQ(io.Params().PNG_Chunks()->Count(), 1);
  EXPECT_EQ(io.Params().PNG_Chunks()->Strings(0), "Comment=hello");
}

// The pre-scan walks every header of a file cut into many image data chunks
// of various sizes (some larger than a read buffer, some smaller), through
// the file road, and finds the texts on both sides of them.
TEST_F(Png, ParamsFromFileFindsTextsBehindManyImageDataChunks) {
  const uint32_t w = 300, h = 200;
  std::vector<uint8_t> raw;
  uint32_t seed = 7;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < w * 3; ++x) {
      seed = seed * 1103515245u + 12345u;
      raw.push_back(static_cast<uint8_t>(seed >> 24));
    }
  }
  const std::vector<uint8_t> packed = Deflate(raw);
  for (size_t piece : {size_t{1}, size_t{100}, size_t{8180}, size_t{8192}, size_t{20000}}) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    PutBE32(ihdr, w);
    PutBE32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    AddChunk(png, "IHDR", ihdr);
    AddChunk(png, "tEXt", Bytes(std::string_view("Early\0before", 12)));
    for (size_t at = 0; at < packed.size(); at += piece)
      AddChunk(png, "IDAT",
               std::vector<uint8_t>(packed.begin() + static_cast<std::ptrdiff_t>(at),
                                    packed.begin() + static_cast<std::ptrdiff_t>(std::min(packed.size(), at + piece))));
    AddChunk(png, "tEXt", Bytes(std::string_view("Late\0after", 10)));
    AddChunk(png, "IEND", {});
    const std::string file = dir / "many.png";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    TPelmoraIO io;
    ASSERT_TRUE(io.ParamsFromFile(file, false)) << piece;
    EXPECT_EQ(io.Params().Width(), 300) << piece;
    EXPECT_EQ(io.Params().Height(), 200) << piece;
    ASSERT_EQ(io.Params().PNG_Chunks()->Count(), 2) << piece;
    EXPECT_EQ(io.Params().PNG_Chunks()->Strings(0), "Early=before") << piece;
    EXPECT_EQ(io.Params().PNG_Chunks()->Strings(1), "Late=after") << piece;
  }
}

// ---- Metadata behind the image data, found from the end of the file

// The bytes of a literal, without its closing zero.
template <size_t N>
std::vector<uint8_t> Lit(const char (&S)[N]) {
  return std::vector<uint8_t>(S, S + N - 1);
}

// A PNG with an early text, Count image data chunks of Piece bytes of noise
// (the chunk walk never inflates them; the first of First bytes when given)
// and the Late chunks behind them.
std::vector<uint8_t> ManyChunksPng(size_t Piece, size_t Count, const std::vector<TChunk>& Late, size_t First = 0) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  PutBE32(ihdr, 300);
  PutBE32(ihdr, 200);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  AddChunk(png, "IHDR", ihdr);
  AddChunk(png, "tEXt", Lit("Early\0before"));
  std::mt19937 noise(11);
  std::vector<uint8_t> piece;
  for (size_t i = 0; i < Count; ++i) {
    piece.resize(i == 0 && First > 0 ? First : Piece);
    for (uint8_t& b : piece) b = static_cast<uint8_t>(noise());
    AddChunk(png, "IDAT", piece);
  }
  for (const TChunk& c : Late) AddChunk(png, c.type.c_str(), c.data);
  AddChunk(png, "IEND", {});
  return png;
}

// A memory stream that counts the reads asked of it.
class TCountingStream : public vcl::TMemoryStream {
public:
  int64_t Read(void* Buffer, int64_t Count) override {
    ++reads;
    return vcl::TMemoryStream::Read(Buffer, Count);
  }
  int reads = 0;
};

struct TChunkScan {
  std::vector<std::string> found;  // the texts, then XMP, EXIF maker and profile size
  int reads = 0;
};

// The metadata pre-scan over Png (behind Prefix), through a buffered stream
// as parameter reads use it.
TChunkScan ScanChunks(const std::vector<uint8_t>& Png, bool FromTheEnd, size_t Prefix = 0) {
  TCountingStream stream;
  const std::vector<uint8_t> before(Prefix, 'x');
  stream.WriteBuffer(before.data(), static_cast<int64_t>(before.size()));
  stream.WriteBuffer(Png.data(), static_cast<int64_t>(Png.size()));
  stream.SetPosition(static_cast<int64_t>(Prefix));
  TBLBufferedReadStream buffered(stream, 8192);
  stream.reads = 0;
  TIOParams params;
  ReadPNGMetadataChunks(buffered, params, FromTheEnd);
  TChunkScan scan;
  scan.reads = stream.reads;
  for (int i = 0; i < params.PNG_Chunks()->Count(); ++i) scan.found.push_back(params.PNG_Chunks()->Strings(i));
  scan.found.push_back("xmp:" + params.XMP_Info());
  scan.found.push_back("make:" + params.EXIF_Make());
  scan.found.push_back("icc:" + std::to_string(params.InputICCProfile_Assigned() ? params.InputICCProfile()->RawLength() : 0));
  EXPECT_EQ(buffered.Position(), static_cast<int64_t>(Prefix));
  return scan;
}

// Chunks behind the image data come from a block at the end of the file
// when they form a clean chain there, else from the walk over every header;
// both give the same metadata.
TEST_F(Png, MetadataBehindTheImageDataIsTheSameFromTheEndAsFromTheWalk) {
  // A TIFF structure holding Make "Cam".
  const std::vector<uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 1, 2, 0, 4,
                                     0,   0,   0,  'C', 'a', 'm', 0, 0, 0, 0, 0};
  const std::vector<TChunk> late = {
      {"tEXt", Lit("Late\0after")},
      {"tIME", {0x07, 0xE8, 5, 17, 12, 30, 0}},
      {"eXIf", exif},
      {"iTXt", Lit("Intl\0\0\0\0\0caf\xC3\xA9")},
      {"iTXt", Lit("XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta>late</x:xmpmeta>")},
  };
  const std::vector<std::string> all = {"Early=before", "Late=after", "Intl=caf\xC3\xA9",
                                        "xmp:<x:xmpmeta>late</x:xmpmeta>", "make:Cam", "icc:0"};
  const std::vector<std::string> early = {"Early=before", "xmp:", "make:", "icc:0"};
  const std::vector<uint8_t> sound = ManyChunksPng(8192, 200, late);

  const std::string big(100000, 'b'), huge(1500000, 'h');
  std::vector<uint8_t> afterEnd = sound;
  afterEnd.insert(afterEnd.end(), {'j', 'u', 'n', 'k'});
  // A second IEND, with a text between: the walk stops at the first.
  std::vector<uint8_t> twoEnds = sound;
  AddChunk(twoEnds, "tEXt", Lit("Ghost\0x"));
  AddChunk(twoEnds, "IEND", {});
  const std::vector<uint8_t> cutInData(sound.begin(), sound.begin() + 100 * 8204);
  const std::vector<uint8_t> cutInXmp(sound.begin(), sound.end() - 12 - 30);
  // The CRC of the late tEXt, which the walk never checks.
  std::vector<uint8_t> badCrc = sound;
  const size_t lateText = 8 + 25 + 24 + 200 * 8204;
  ASSERT_EQ(ChunkTypeAt(badCrc, lateText), "tEXt");
  badCrc[lateText + 12 + 10 - 1] ^= 0x40;
  // A chunk type that is no word: the walk steps over it.
  std::vector<uint8_t> oddType = ManyChunksPng(8192, 200, {});
  oddType.resize(oddType.size() - 12);
  AddChunk(oddType, "a1!z", {1, 2, 3});
  AddChunk(oddType, "tEXt", Lit("Late\0after"));
  AddChunk(oddType, "IEND", {});

  auto with = [](std::vector<std::string> v, size_t at, const std::string& s) {
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), s);
    return v;
  };
  struct TCase {
    const char* name;
    std::vector<uint8_t> png;
    std::vector<std::string> expected;
    bool fromTheEnd;  // the end's road serves: a few reads, not one per header
    size_t prefix = 0;
  };
  const TCase cases[] = {
      {"texts, time, EXIF and XMP behind the data", sound, all, true},
      {"the same behind other data in the stream", sound, all, true, 100},
      {"nothing behind the data", ManyChunksPng(8192, 200, {}), early, true},
      {"image data chunks of 100 KB", ManyChunksPng(100000, 25, late), all, true},
      {"a short first image data chunk before ones of 100 KB", ManyChunksPng(100000, 25, late, 100), all, true},
      {"a text larger than the first block",
       ManyChunksPng(8192, 200, {{"tEXt", Bytes("Big" + std::string(1, '\0') + big)}}),
       with(early, 1, "Big=" + big), true},
      {"a text larger than the second block",
       ManyChunksPng(8192, 200, {{"tEXt", Bytes("Huge" + std::string(1, '\0') + huge)}}),
       with(early, 1, "Huge=" + huge), false},
      {"bytes after IEND", afterEnd, all, false},
      {"a text between two IENDs", twoEnds, all, false},
      {"cut inside the image data", cutInData, early, false},
      {"cut inside the last chunk", cutInXmp, {"Early=before", "Late=after", "Intl=caf\xC3\xA9", "xmp:", "make:Cam", "icc:0"},
       false},
      {"a CRC that does not match", badCrc, all, false},
      {"a chunk type that is no word", oddType, with(early, 1, "Late=after"), false},
  };
  for (const TCase& c : cases) {
    const TChunkScan end = ScanChunks(c.png, true, c.prefix);
    const TChunkScan walk = ScanChunks(c.png, false, c.prefix);
    EXPECT_EQ(end.found, c.expected) << c.name;
    EXPECT_EQ(walk.found, c.expected) << c.name;
    // Without the end's road the walk reads every image data header.
    EXPECT_GT(walk.reads, 20) << c.name;
    if (c.fromTheEnd) {
      EXPECT_LE(end.reads, 6) << c.name;
    } else {
      EXPECT_GE(end.reads, walk.reads / 2) << c.name;
    }
  }
}

// A file of many image data chunks still decodes whole after the pre-scan
// read its end.
TEST_F(Png, ImageDataInManyChunksDecodesAfterTheScanFromTheEnd) {
  const uint32_t w = 300, h = 200;
  std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(w * 3));
  uint32_t seed = 5;
  for (auto& r : rows)
    for (uint8_t& b : r) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::vector<uint8_t> whole = MakePng(w, h, 8, 2, rows, {}, {{"tEXt", Lit("Late\0after")}});
  // The same stream cut into chunks of 8 KB.
  std::vector<uint8_t> png(whole.begin(), whole.begin() + 33);
  const size_t idat = 33;
  ASSERT_EQ(ChunkTypeAt(whole, idat), "IDAT");
  const uint32_t length = GetBE32(whole.data() + idat);
  for (size_t at = 0; at < length; at += 8192) {
    const auto* from = whole.data() + idat + 8 + at;
    AddChunk(png, "IDAT", std::vector<uint8_t>(from, from + std::min<size_t>(8192, length - at)));
  }
  png.insert(png.end(), whole.begin() + static_cast<std::ptrdiff_t>(idat + 12 + length), whole.end());
  ASSERT_GT(png.size(), 150000u);
  TRead r = ReadPng(png);
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.bitmap->Width(), 300);
  for (uint32_t y : {0u, 99u, 199u})
    for (uint32_t x : {0u, 150u, 299u}) {
      const TRGB c = r.bitmap->GetPixels(static_cast<int32_t>(x), static_cast<int32_t>(y));
      EXPECT_EQ(c.r, rows[y][x * 3]) << x << "," << y;
      EXPECT_EQ(c.b, rows[y][x * 3 + 2]) << x << "," << y;
    }
  ASSERT_EQ(r.params->PNG_Chunks()->Count(), 1);
  EXPECT_EQ(r.params->PNG_Chunks()->Strings(0), "Late=after");
}

// A browser's header read stops where the image data begin: it gives what
// the full read gives of the chunks before them (what a file panel shows)
// and never reads the end of the file, while a full read and a load with
// the same component still find the metadata behind the data.
TEST_F(Png, HeaderOnlyParamsStopAtTheImageData) {
  const std::vector<TChunk> late = {{"tEXt", Lit("Late\0after")}, {"iTXt", Lit("XML:com.adobe.xmp\0\0\0\0\0<x/>")}};
  std::vector<uint8_t> plte, phys;
  for (int i = 0; i < 4; ++i) plte.insert(plte.end(), {uint8_t(i * 60), uint8_t(255 - i * 60), 7});
  PutBE32(phys, 11811);  // 300 dots an inch
  PutBE32(phys, 5906);   // 150
  phys.push_back(1);
  std::vector<std::vector<uint8_t>> indices(40, std::vector<uint8_t>(50));
  for (size_t y = 0; y < indices.size(); ++y)
    for (size_t x = 0; x < indices[y].size(); ++x) indices[y][x] = static_cast<uint8_t>((x + y) % 4);
  struct TCase {
    const char* name;
    std::vector<uint8_t> png;
    bool decodes;  // the image data are a picture (not noise)
  };
  const TCase cases[] = {
      {"RGB in 200 image data chunks of 8 KB", ManyChunksPng(8192, 200, late), false},
      {"palette with resolution, one image data chunk",
       MakePng(50, 40, 8, 3, indices, {{"PLTE", plte}, {"pHYs", phys}, {"tEXt", Lit("Early\0before")}}, late), true},
  };
  for (const TCase& c : cases) {
    TPelmoraIO io;
    auto read = [&](bool HeaderOnly, int& Reads) {
      TCountingStream stream;
      stream.WriteBuffer(c.png.data(), static_cast<int64_t>(c.png.size()));
      stream.SetPosition(0);
      stream.reads = 0;
      io.SetParamsHeaderOnly(HeaderOnly);
      EXPECT_TRUE(io.ParamsFromStream(stream, iftPNG)) << c.name;
      Reads = stream.reads;
      std::vector<std::string> chunks;
      for (int i = 0; i < io.Params().PNG_Chunks()->Count(); ++i)
        chunks.push_back(io.Params().PNG_Chunks()->Strings(i));
      return chunks;
    };
    int headerReads = 0, fullReads = 0;
    EXPECT_EQ(read(false, fullReads), (std::vector<std::string>{"Early=before", "Late=after"})) << c.name;
    EXPECT_EQ(io.Params().XMP_Info(), "<x/>") << c.name;
    // What the panel shows: type, size, depth, resolution, palette.
    auto shown = [&] {
      TIOParams& p = io.Params();
      return std::vector<int64_t>{p.FileType(), p.Width(), p.Height(),        p.SamplesPerPixel(), p.BitsPerSample(),
                                  p.DpiX(),     p.DpiY(),  p.ColorMapCount(), p.PNG_Interlaced(),  p.ImageCount()};
    };
    const std::vector<int64_t> full = shown();
    EXPECT_EQ(read(true, headerReads), std::vector<std::string>{"Early=before"}) << c.name;
    EXPECT_EQ(io.Params().XMP_Info(), "") << c.name;
    EXPECT_EQ(shown(), full) << c.name;
    EXPECT_EQ(io.Params().FileType(), iftPNG) << c.name;
    // The header lies in the first buffer's fill.
    EXPECT_LE(headerReads, 2) << c.name;

    // A load with the flag still set reads the whole file's metadata.
    if (!c.decodes) continue;
    vcl::TMemoryStream stream;
    stream.WriteBuffer(c.png.data(), static_cast<int64_t>(c.png.size()));
    stream.SetPosition(0);
    ASSERT_TRUE(io.LoadFromStreamPNG(stream)) << c.name;
    ASSERT_EQ(io.Params().PNG_Chunks()->Count(), 2) << c.name;
    EXPECT_EQ(io.Params().PNG_Chunks()->Strings(1), "Late=after") << c.name;
  }
  // The palette file's resolution came from its header.
  TPelmoraIO io;
  io.SetParamsHeaderOnly(true);
  TBLMemStream palette(cases[1].png.data(), static_cast<int64_t>(cases[1].png.size()));
  ASSERT_TRUE(io.ParamsFromStream(palette, 0));
  EXPECT_EQ(io.Params().DpiX(), 300);
  EXPECT_EQ(io.Params().DpiY(), 150);
  EXPECT_EQ(io.Params().ColorMapCount(), 4);
}

}  // namespace
