// The HD Photo codec module: files of JxrEncApp decoded as JxrDecApp
// decodes them, our files read back by JxrDecApp, the codec's options,
// reduced-size decoding, the EXIF block, and damaged files.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/modules.h"
#include "platform/wic/codec_backend.h"
#include "tests/platform/wic_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using testsupport::RunTool;
using testsupport::ScratchFolder;
using wic::TPixelLayout;

wic::TCodecBackend* Backend() {
  static wic::TCodecBackend* backend = [] {
    void* module = vcl::OpenCodecModule("libtolvane_wic_jxr.so", BL_TEST_WIC_JXR_MODULE);
    auto entry = reinterpret_cast<wic::TCodecBackendEntry>(vcl::CodecModuleSymbol(module, "tolvane_wic_jxr_backend"));
    return entry != nullptr ? entry() : nullptr;
  }();
  return backend;
}

struct TDecoded {
  wic::TFrameInfo Info;
  std::vector<uint8_t> Pixels;  // rows packed
  std::vector<uint8_t> Exif;
};

size_t RowBytes(uint32_t Width, TPixelLayout Layout) { return (size_t(Width) * wic::LayoutBits(Layout) + 7) / 8; }

// Decodes the file's one frame (at Width x Height when given); false when
// any step refuses.
bool Decode(const std::vector<uint8_t>& File, TDecoded& Out, uint32_t Width = 0, uint32_t Height = 0) {
  auto decoder = Backend()->CreateDecoder();
  if (!decoder->Open(File.data(), File.size())) {
    EXPECT_FALSE(decoder->Error().empty());
    return false;
  }
  EXPECT_EQ(decoder->FrameCount(), 1u);
  auto frame = decoder->Frame(0);
  if (frame == nullptr) return false;
  if (Width != 0 && !frame->SetDecodeSize(Width, Height)) return false;
  Out.Info = frame->Info();
  Out.Exif = frame->Exif();
  const size_t row = RowBytes(Out.Info.Width, Out.Info.Layout);
  // One spare byte per row: nothing may be written past the row.
  std::vector<uint8_t> buffer((row + 1) * Out.Info.Height, 0xA5);
  if (!frame->CopyRows(0, Out.Info.Height, buffer.data(), row + 1)) {
    EXPECT_FALSE(frame->Error().empty());
    return false;
  }
  Out.Pixels.clear();
  for (uint32_t y = 0; y < Out.Info.Height; ++y) {
    EXPECT_EQ(buffer[y * (row + 1) + row], 0xA5) << "row " << y << " overrun";
    Out.Pixels.insert(Out.Pixels.end(), buffer.begin() + y * (row + 1), buffer.begin() + y * (row + 1) + row);
  }
  return true;
}

std::vector<uint8_t> Encode(uint32_t Width, uint32_t Height, TPixelLayout Layout, const std::vector<uint8_t>& Pixels,
                            const wic::TEncoderOptions& Options = {}, double Dpi = 96) {
  auto encoder = Backend()->CreateEncoder();
  std::vector<uint8_t> out;
  EXPECT_TRUE(encoder->Begin(Width, Height, Dpi, Dpi, Options));
  EXPECT_EQ(encoder->SetLayout(Layout), Layout);
  const size_t row = RowBytes(Width, Layout);
  // Two calls, to show rows arrive in pieces.
  const uint32_t first = Height / 2;
  EXPECT_TRUE(encoder->WriteRows(first, Pixels.data(), row));
  EXPECT_TRUE(encoder->WriteRows(Height - first, Pixels.data() + first * row, row));
  EXPECT_TRUE(encoder->Commit(out)) << encoder->Error();
  return out;
}

// A test picture of Channels samples of Bytes each per pixel, in the order
// given, little-endian words.
std::vector<uint8_t> Pattern(uint32_t W, uint32_t H, int Channels, int Bytes) {
  std::vector<uint8_t> p;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      for (int c = 0; c < Channels; ++c) {
        const uint32_t v = (x * (37u + 11u * c) + y * (101u - 7u * c) + x * y * (c + 1)) * (Bytes == 2 ? 131u : 1u);
        p.push_back(uint8_t(v));
        if (Bytes == 2) p.push_back(uint8_t(v >> 8));
      }
  return p;
}

void WriteFile(const ScratchFolder& F, const std::string& Name, const std::string& Header, const std::vector<uint8_t>& Body) {
  std::vector<uint8_t> all(Header.begin(), Header.end());
  all.insert(all.end(), Body.begin(), Body.end());
  F.Write(Name, all);
}

// Samples in file order (big-endian words) from packed little-endian ones.
std::vector<uint8_t> BigEndian(std::vector<uint8_t> Words) {
  for (size_t i = 0; i + 1 < Words.size(); i += 2) std::swap(Words[i], Words[i + 1]);
  return Words;
}

// Pixels as ImageMagick's raw output of Map ("rgb", "rgba", "gray") at
// Depth bits (little-endian words): our layout's bytes reordered.
std::vector<uint8_t> AsRaw(const TDecoded& D) {
  std::vector<uint8_t> out;
  const size_t n = size_t(D.Info.Width) * D.Info.Height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = D.Pixels.data();
    switch (D.Info.Layout) {
      case TPixelLayout::BGR24: out.insert(out.end(), {p[i * 3 + 2], p[i * 3 + 1], p[i * 3]}); break;
      case TPixelLayout::BGR32: out.insert(out.end(), {p[i * 4 + 2], p[i * 4 + 1], p[i * 4]}); break;
      case TPixelLayout::BGRA32: out.insert(out.end(), {p[i * 4 + 2], p[i * 4 + 1], p[i * 4], p[i * 4 + 3]}); break;
      case TPixelLayout::Gray8: out.push_back(p[i]); break;
      case TPixelLayout::Gray16: out.insert(out.end(), p + i * 2, p + i * 2 + 2); break;
      case TPixelLayout::RGB48: out.insert(out.end(), p + i * 6, p + i * 6 + 6); break;
      default: ADD_FAILURE() << "layout not compared"; return out;
    }
  }
  return out;
}

// JxrDecApp's picture of a file, through TIFF, as ImageMagick's raw bytes.
std::vector<uint8_t> OracleRaw(const ScratchFolder& F, const std::string& Jxr, const std::string& Map, int Depth,
                               const std::string& DecodeOptions = "") {
  const std::string tif = F.File(Jxr + ".oracle.tif");
  RunTool("JxrDecApp -i " + F.File(Jxr) + " -o " + tif + " " + DecodeOptions);
  const std::string raw = RunTool("convert " + tif + " -depth " + std::to_string(Depth) + " -endian LSB " + Map + ":-");
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

TEST(WicJxr, ModuleDescribesTheCodec) {
  ASSERT_NE(Backend(), nullptr);
  const wic::TCodecDescription d = Backend()->Description();
  EXPECT_EQ(d.FriendlyName, "HD Photo codec");
  EXPECT_EQ(d.FileExtensions, ".jxr,.wdp,.hdp");
  EXPECT_FALSE(d.Author.empty());
  EXPECT_FALSE(d.Version.empty());
  EXPECT_TRUE(d.CanEncode);
  const uint8_t ok1[] = {'I', 'I', 0xBC, 0x01}, ok0[] = {'I', 'I', 0xBC, 0x00}, tiff[] = {'I', 'I', 0x2A, 0x00},
                later[] = {'I', 'I', 0xBC, 0x02};
  EXPECT_TRUE(Backend()->Probe(ok1, 4));
  EXPECT_TRUE(Backend()->Probe(ok0, 4));
  EXPECT_FALSE(Backend()->Probe(tiff, 4));
  EXPECT_FALSE(Backend()->Probe(later, 4));
  EXPECT_FALSE(Backend()->Probe(ok1, 3));
}

struct TOracleCase {
  const char* Name;
  int Channels, Bytes;  // of the source picture
  const char* Source;   // how the source is written: "ppm", "pgm", "pam", "bmp", "tif"
  const char* Format;   // JxrEncApp -c
  const char* Quality;  // JxrEncApp -q
  TPixelLayout Layout;  // what we hand out
  const char* Map;      // ImageMagick's raw map
};

const TOracleCase OracleCases[] = {
    {"bgr24_lossless", 3, 1, "bmp", "0", "1", TPixelLayout::BGR24, "rgb"},
    {"bgr24_lossy", 3, 1, "bmp", "0", "0.6", TPixelLayout::BGR24, "rgb"},
    {"rgb24_swapped", 3, 1, "ppm", "9", "1", TPixelLayout::BGR24, "rgb"},
    {"bgra32_lossless", 4, 1, "tif", "22", "1", TPixelLayout::BGRA32, "rgba"},
    {"gray8", 1, 1, "pgm", "2", "1", TPixelLayout::Gray8, "gray"},
    {"gray16", 1, 2, "tif", "3", "1", TPixelLayout::Gray16, "gray"},
    {"rgb48", 3, 2, "tif", "10", "1", TPixelLayout::RGB48, "rgb"},
    {"rgb48_lossy", 3, 2, "tif", "10", "0.7", TPixelLayout::RGB48, "rgb"},
    {"bgr32", 3, 1, "ppm", "34", "1", TPixelLayout::BGR32, "rgb"},
};

class WicJxrOracle : public ::testing::TestWithParam<TOracleCase> {};

TEST_P(WicJxrOracle, DecodesAsJxrDecApp) {
  const TOracleCase& c = GetParam();
  ScratchFolder f;
  const uint32_t w = 45, h = 29;
  const std::vector<uint8_t> source = Pattern(w, h, c.Channels, c.Bytes);
  const std::string maxval = c.Bytes == 2 ? "65535" : "255";
  const std::string size = std::to_string(w) + " " + std::to_string(h);
  if (c.Channels == 4)
    WriteFile(f, "src.pam", "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH 4\nMAXVAL " + maxval +
                 "\nTUPLTYPE RGB_ALPHA\nENDHDR\n", c.Bytes == 2 ? BigEndian(source) : source);
  else
    WriteFile(f, c.Channels == 1 ? "src.pgm" : "src.ppm", std::string(c.Channels == 1 ? "P5\n" : "P6\n") + size + "\n" + maxval + "\n",
              c.Bytes == 2 ? BigEndian(source) : source);
  const std::string pnm = f.File(c.Channels == 4 ? "src.pam" : c.Channels == 1 ? "src.pgm" : "src.ppm");
  std::string input = pnm;
  if (std::string(c.Source) == "bmp" || std::string(c.Source) == "tif") {
    input = f.File(std::string("src.") + c.Source);
    RunTool("convert " + pnm + " " + input);
  }
  RunTool("JxrEncApp -i " + input + " -o " + f.File("x.jxr") + " -c " + c.Format + " -q " + c.Quality);
  TDecoded d;
  ASSERT_TRUE(Decode(f.Read("x.jxr"), d));
  EXPECT_EQ(d.Info.Width, w);
  EXPECT_EQ(d.Info.Height, h);
  ASSERT_EQ(d.Info.Layout, c.Layout);
  EXPECT_NEAR(d.Info.DpiX, 96.0, 0.1);
  const std::vector<uint8_t> ours = AsRaw(d);
  EXPECT_EQ(ours, OracleRaw(f, "x.jxr", c.Map, c.Bytes * 8));
  // Lossless files give back the source itself.
  // (JxrEncApp takes the 24-bit source's bytes as they come for 32bppBGR.)
  if (std::string(c.Quality) == "1" && std::string(c.Format) != "34") {
    EXPECT_EQ(ours, source);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, WicJxrOracle, ::testing::ValuesIn(OracleCases),
                         [](const ::testing::TestParamInfo<TOracleCase>& I) { return std::string(I.param.Name); });

// Formats we hand out neither as they are nor with a byte fix are refused
// when the file opens.
TEST(WicJxr, FloatPicturesAreRefused) {
  ScratchFolder f;
  WriteFile(f, "src.pgm", "P5\n16 8\n255\n", Pattern(16, 8, 1, 1));
  // ImageMagick warns about its own float TIFF, and says so in its exit code.
  f.Run("convert src.pgm -define quantum:format=floating-point -depth 32 src.tif");
  RunTool("JxrEncApp -i " + f.File("src.tif") + " -o " + f.File("x.jxr") + " -c 8");
  const std::vector<uint8_t> file = f.Read("x.jxr");
  ASSERT_FALSE(file.empty());
  auto decoder = Backend()->CreateDecoder();
  EXPECT_FALSE(decoder->Open(file.data(), file.size()));
  EXPECT_EQ(decoder->Error(), "unsupported pixel format");
}

// A header whose picture would need a decode buffer beyond what we allow
// (65535 x 8191 at 64 bits a pixel, padded to macroblocks: 4 GiB) is
// refused when the file opens, not only when its rows are read: the
// parameters of a picture no load delivers are never given out.
TEST(WicJxr, PicturesTooLargeToDecodeAreRefusedWhenOpened) {
  ScratchFolder f;
  RunTool("convert -size 9x7 gradient:red-blue -alpha set -channel A -fx 'i/(w-1)' +channel -depth 16 "
          "-compress none " + f.File("src.tif"));
  RunTool("JxrEncApp -i " + f.File("src.tif") + " -o " + f.File("x.jxr") + " -q 1");
  std::vector<uint8_t> file = f.Read("x.jxr");
  ASSERT_GT(file.size(), 64u);
  auto u16 = [&](size_t At) { return uint32_t(file[At] | file[At + 1] << 8); };
  auto u32 = [&](size_t At) { return u16(At) | u16(At + 2) << 16; };
  const uint32_t width = 65535, height = 8191;
  // The container's sizes...
  const size_t ifd = u32(4);
  int patched = 0;
  for (uint32_t i = 0; i < u16(ifd); ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    const uint32_t tag = u16(entry);
    if (tag != 0xBC80 && tag != 0xBC81) continue;
    const uint32_t value = tag == 0xBC80 ? width : height;
    for (int b = 0; b < 4; ++b) file[entry + 8 + b] = uint8_t(value >> (8 * b));
    ++patched;
  }
  ASSERT_EQ(patched, 2);
  // ... and those of the colour and alpha code streams (short headers:
  // size - 1 in 16 bits, big-endian).
  const std::string magic("WMPHOTO\0", 8);
  patched = 0;
  for (auto at = std::search(file.begin(), file.end(), magic.begin(), magic.end()); at != file.end();
       at = std::search(at + 8, file.end(), magic.begin(), magic.end())) {
    const size_t p = size_t(at - file.begin());
    ASSERT_NE(file[p + 10] & 0x80, 0) << "not a short header";
    file[p + 12] = uint8_t((width - 1) >> 8);
    file[p + 13] = uint8_t(width - 1);
    file[p + 14] = uint8_t((height - 1) >> 8);
    file[p + 15] = uint8_t(height - 1);
    ++patched;
  }
  ASSERT_EQ(patched, 2);
  auto decoder = Backend()->CreateDecoder();
  EXPECT_FALSE(decoder->Open(file.data(), file.size()));
  EXPECT_EQ(decoder->Error(), "picture too large");
}

// Our files, lossless, as JxrDecApp reads them and as we read them back.
struct TEncodeCase {
  const char* Name;
  TPixelLayout Layout;
  const char* Map;  // ImageMagick's raw map of JxrDecApp's TIFF
  int Depth;
};

const TEncodeCase EncodeCases[] = {
    {"bgr24", TPixelLayout::BGR24, "bgr", 8},     {"bgra32", TPixelLayout::BGRA32, "bgra", 8},
    {"gray8", TPixelLayout::Gray8, "gray", 8},    {"gray16", TPixelLayout::Gray16, "gray", 16},
    {"rgb48", TPixelLayout::RGB48, "rgb", 16},    {"cmyk32", TPixelLayout::CMYK32, "cmyk", 8},
    {"blackwhite", TPixelLayout::BlackWhite, "gray", 1},
};

class WicJxrEncode : public ::testing::TestWithParam<TEncodeCase> {};

TEST_P(WicJxrEncode, JxrDecAppReadsOurLosslessFiles) {
  const TEncodeCase& c = GetParam();
  ScratchFolder f;
  const uint32_t w = 37, h = 21;
  const size_t row = RowBytes(w, c.Layout);
  std::vector<uint8_t> source = Pattern(uint32_t(row), h, 1, 1);
  // Bits past a black-and-white row's end carry nothing.
  if (c.Layout == TPixelLayout::BlackWhite)
    for (uint32_t y = 0; y < h; ++y) source[y * row + row - 1] &= uint8_t(0xFF << (row * 8 - w));
  f.Write("x.jxr", Encode(w, h, c.Layout, source));
  TDecoded back;
  ASSERT_TRUE(Decode(f.Read("x.jxr"), back));
  EXPECT_EQ(back.Info.Layout, c.Layout);
  EXPECT_EQ(back.Pixels, source);
  std::vector<uint8_t> expected = source;
  // Ink coverage in the file: the component's CMYK is its complement.
  if (c.Layout == TPixelLayout::CMYK32)
    for (uint8_t& b : expected) b = uint8_t(~b);
  EXPECT_EQ(OracleRaw(f, "x.jxr", c.Map, c.Depth), expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WicJxrEncode, ::testing::ValuesIn(EncodeCases),
                         [](const ::testing::TestParamInfo<TEncodeCase>& I) { return std::string(I.param.Name); });

TEST(WicJxr, LayoutsTheCodecDoesNotTakeAreAnsweredAsBgr24) {
  for (TPixelLayout l : {TPixelLayout::Indexed8, TPixelLayout::Indexed1, TPixelLayout::PBGRA32, TPixelLayout::RGBA32,
                         TPixelLayout::BGR32, TPixelLayout::RGBA64}) {
    auto encoder = Backend()->CreateEncoder();
    ASSERT_TRUE(encoder->Begin(4, 4, 96, 96, {}));
    EXPECT_EQ(encoder->SetLayout(l), TPixelLayout::BGR24) << int(l);
  }
}

TEST(WicJxr, EncoderRefusesBadSizesAndMissingRows) {
  auto encoder = Backend()->CreateEncoder();
  EXPECT_FALSE(encoder->Begin(0, 10, 96, 96, {}));
  EXPECT_FALSE(encoder->Begin(65536, 10, 96, 96, {}));
  EXPECT_FALSE(encoder->Begin(32768, 32768, 96, 96, {}));
  ASSERT_TRUE(encoder->Begin(8, 4, 96, 96, {}));
  encoder->SetLayout(TPixelLayout::Gray8);
  std::vector<uint8_t> rows(8 * 5), out;
  EXPECT_FALSE(encoder->WriteRows(5, rows.data(), 8));
  EXPECT_TRUE(encoder->WriteRows(3, rows.data(), 8));
  EXPECT_FALSE(encoder->Commit(out));
  EXPECT_FALSE(encoder->Error().empty());
  EXPECT_TRUE(out.empty());
}

TEST(WicJxr, ResolutionIsWrittenAndRead) {
  ScratchFolder f;
  const std::vector<uint8_t> px = Pattern(16, 8, 3, 1);
  auto encoder = Backend()->CreateEncoder();
  std::vector<uint8_t> file;
  ASSERT_TRUE(encoder->Begin(16, 8, 300, 150, {}));
  encoder->SetLayout(TPixelLayout::BGR24);
  ASSERT_TRUE(encoder->WriteRows(8, px.data(), 48));
  ASSERT_TRUE(encoder->Commit(file));
  f.Write("x.jxr", file);
  EXPECT_EQ(RunTool("exiftool -n -s3 -WidthResolution -HeightResolution " + f.File("x.jxr")), "300\n150\n");
  TDecoded d;
  ASSERT_TRUE(Decode(file, d));
  EXPECT_DOUBLE_EQ(d.Info.DpiX, 300);
  EXPECT_DOUBLE_EQ(d.Info.DpiY, 150);
  // No resolution: the usual 96.
  TDecoded n;
  ASSERT_TRUE(Decode(Encode(16, 8, TPixelLayout::BGR24, px, {}, 0), n));
  EXPECT_DOUBLE_EQ(n.Info.DpiX, 96);
}

// A smooth picture, so that quantisation shows in the file's size.
std::vector<uint8_t> Smooth(uint32_t W, uint32_t H) {
  std::vector<uint8_t> p;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      p.insert(p.end(), {uint8_t(x * 255 / W), uint8_t(y * 255 / H), uint8_t((x + y) * 127 / (W + H) + (x * y % 7))});
  return p;
}

TEST(WicJxr, OptionsReachTheCodec) {
  ScratchFolder f;
  const uint32_t w = 96, h = 64;
  const std::vector<uint8_t> px = Smooth(w, h);
  struct TCase {
    const char* Name;
    wic::TEncoderOptions Options;
    bool Lossless;
  };
  auto with = [](auto Set) {
    wic::TEncoderOptions o;
    Set(o);
    return o;
  };
  const TCase cases[] = {
      {"default", {}, true},
      {"quality1", with([](auto& o) { o.ImageQuality = 1.0f; }), true},
      {"quality09", with([](auto& o) { o.ImageQuality = 0.9f; }), false},
      {"quality05", with([](auto& o) { o.ImageQuality = 0.5f; }), false},
      {"quality02", with([](auto& o) { o.ImageQuality = 0.2f; }), false},
      {"lossless_wins", with([](auto& o) { o.ImageQuality = 0.2f, o.Lossless = true; }), true},
      {"codec", with([](auto& o) { o.UseCodecOptions = true, o.Quality = 40, o.Overlap = 2, o.Subsampling = 1; }), false},
      {"codec_lossless", with([](auto& o) { o.UseCodecOptions = true, o.Quality = 1, o.Overlap = 0; }), true},
      {"tiles", with([](auto& o) { o.HorizontalTileSlices = 2, o.VerticalTileSlices = 1; }), true},
      {"spatial", with([](auto& o) { o.FrequencyOrder = false; }), true},
  };
  std::vector<size_t> sizes;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = std::string(c.Name) + ".jxr";
    const std::vector<uint8_t> file = Encode(w, h, TPixelLayout::BGR24, px, c.Options);
    sizes.push_back(file.size());
    f.Write(name, file);
    TDecoded d;
    ASSERT_TRUE(Decode(file, d));
    const std::vector<uint8_t> ours = AsRaw(d);
    EXPECT_EQ(ours, OracleRaw(f, name, "rgb", 8));
    if (c.Lossless) {
      EXPECT_EQ(d.Pixels, px);
    } else {
      EXPECT_NE(d.Pixels, px);
    }
  }
  // Lower qualities give smaller files.
  EXPECT_GT(sizes[0], sizes[2]);
  EXPECT_GT(sizes[2], sizes[3]);
  EXPECT_GT(sizes[3], sizes[4]);
  // Tiles and bitstream order as JxrDecApp reports them.
  const std::string tiles = RunTool("JxrDecApp -v -i " + f.File("tiles.jxr") + " -o " + f.File("t.bmp"), true);
  EXPECT_NE(tiles.find("3 horizontal tiles"), std::string::npos) << tiles;
  EXPECT_NE(tiles.find("2 vertical tiles"), std::string::npos) << tiles;
  EXPECT_NE(RunTool("JxrDecApp -v -i " + f.File("spatial.jxr") + " -o " + f.File("s.bmp"), true).find("Spatial order"),
            std::string::npos);
  EXPECT_NE(RunTool("JxrDecApp -v -i " + f.File("default.jxr") + " -o " + f.File("d.bmp"), true).find("Frequency order"),
            std::string::npos);
}

// Quantising one bit a pixel only scrambles the bits: a bilevel picture
// is written losslessly whatever quality is asked for.
TEST(WicJxr, BilevelPicturesStayExactAtAnyQuality) {
  ScratchFolder f;
  const uint32_t w = 37, h = 21;
  const size_t row = RowBytes(w, TPixelLayout::BlackWhite);
  std::vector<uint8_t> source = Pattern(uint32_t(row), h, 1, 1);
  for (uint32_t y = 0; y < h; ++y) source[y * row + row - 1] &= uint8_t(0xFF << (row * 8 - w));
  wic::TEncoderOptions low, codec;
  low.ImageQuality = 0.2f;
  codec.UseCodecOptions = true, codec.Quality = 40, codec.Overlap = 2, codec.Subsampling = 1;
  for (const wic::TEncoderOptions& o : {low, codec}) {
    SCOPED_TRACE(o.UseCodecOptions ? "codec options" : "quality 0.2");
    f.Write("x.jxr", Encode(w, h, TPixelLayout::BlackWhite, source, o));
    TDecoded back;
    ASSERT_TRUE(Decode(f.Read("x.jxr"), back));
    EXPECT_EQ(back.Pixels, source);
    EXPECT_EQ(OracleRaw(f, "x.jxr", "gray", 1), source);
  }
}

TEST(WicJxr, SubsamplingZeroKeepsOnlyLuminance) {
  wic::TEncoderOptions o;
  o.UseCodecOptions = true;
  o.Quality = 1;
  o.Subsampling = 0;
  TDecoded d;
  ASSERT_TRUE(Decode(Encode(32, 16, TPixelLayout::BGR24, Smooth(32, 16), o), d));
  for (size_t i = 0; i < d.Pixels.size(); i += 3) {
    ASSERT_EQ(d.Pixels[i], d.Pixels[i + 1]) << i;
    ASSERT_EQ(d.Pixels[i], d.Pixels[i + 2]) << i;
  }
}

TEST(WicJxr, ReducedSizesMatchJxrDecApp) {
  ScratchFolder f;
  const uint32_t w = 203, h = 117;
  WriteFile(f, "src.ppm", "P6\n203 117\n255\n", Pattern(w, h, 3, 1));
  RunTool("convert " + f.File("src.ppm") + " " + f.File("src.bmp"));
  RunTool("JxrEncApp -i " + f.File("src.bmp") + " -o " + f.File("x.jxr") + " -q 0.8");
  const std::vector<uint8_t> file = f.Read("x.jxr");
  auto decoder = Backend()->CreateDecoder();
  ASSERT_TRUE(decoder->Open(file.data(), file.size()));
  auto frame = decoder->Frame(0);
  ASSERT_NE(frame, nullptr);
  // Wished size -> the nearest the codec gives at or above it.
  const struct {
    uint32_t W, H, GotW, GotH;
  } closest[] = {{203, 117, 203, 117}, {150, 60, 203, 117}, {60, 30, 102, 59}, {51, 30, 51, 30}, {20, 10, 26, 15}, {1, 1, 1, 1}};
  for (const auto& c : closest) {
    uint32_t cw = c.W, ch = c.H;
    ASSERT_TRUE(frame->ClosestSize(cw, ch));
    EXPECT_EQ(cw, c.GotW) << c.W << "x" << c.H;
    EXPECT_EQ(ch, c.GotH) << c.W << "x" << c.H;
  }
  EXPECT_FALSE(frame->SetDecodeSize(100, 50));
  for (int level = 1; level <= 4; ++level) {
    SCOPED_TRACE(level);
    const uint32_t scale = 1u << level;
    TDecoded d;
    ASSERT_TRUE(Decode(file, d, (w + scale - 1) / scale, (h + scale - 1) / scale));
    EXPECT_EQ(d.Info.Width, (w + scale - 1) / scale);
    EXPECT_EQ(AsRaw(d), OracleRaw(f, "x.jxr", "rgb", 8, "-T " + std::to_string(level)));
  }
}

TEST(WicJxr, ExifBlockCarriesTheFilesTags) {
  ScratchFolder f;
  WriteFile(f, "src.ppm", "P6\n16 8\n255\n", Pattern(16, 8, 3, 1));
  RunTool("convert " + f.File("src.ppm") + " " + f.File("src.bmp"));
  RunTool("JxrEncApp -i " + f.File("src.bmp") + " -o " + f.File("plain.jxr"));
  TDecoded plain;
  ASSERT_TRUE(Decode(f.Read("plain.jxr"), plain));
  EXPECT_TRUE(plain.Exif.empty());
  RunTool("exiftool -q -Make=Maker -Model=Camera -Artist=Someone -Copyright=Mine -XPComment=hello -XPTitle=title "
          "-ExposureTime=0.01 -FNumber=2.8 -ISO=200 -UserComment=words -GPSLatitude=10.5 -GPSLatitudeRef=N "
          "-GPSLongitude=20.25 -GPSLongitudeRef=W -o " + f.File("tagged.jxr") + " " + f.File("plain.jxr"));
  TDecoded tagged;
  ASSERT_TRUE(Decode(f.Read("tagged.jxr"), tagged));
  ASSERT_GE(tagged.Exif.size(), 8u);
  EXPECT_EQ(std::string(tagged.Exif.begin(), tagged.Exif.begin() + 4), std::string("II*\0", 4));
  f.Write("block.exif", tagged.Exif);
  const std::string tags =
      " -n -s -Make -Model -Artist -Copyright -XPComment -XPTitle -ExposureTime -FNumber -ISO -UserComment "
      "-GPSLatitude -GPSLongitude -GPSLatitudeRef -GPSLongitudeRef ";
  const std::string expected = RunTool("exiftool" + tags + f.File("tagged.jxr"));
  EXPECT_NE(expected.find("GPSLongitude"), std::string::npos);
  EXPECT_EQ(RunTool("exiftool" + tags + f.File("block.exif")), expected);
  // The block is well formed.
  EXPECT_EQ(RunTool("exiftool -validate -warning -s3 " + f.File("block.exif")), "OK\n");

  // jxrlib walks these directories itself and would loop or stop the
  // process: an EXIF directory leading back to the first one, a text
  // without its closing zero.
  const std::vector<uint8_t> good = f.Read("tagged.jxr");
  const uint32_t dir = good[4] | good[5] << 8 | good[6] << 16 | uint32_t(good[7]) << 24;
  const uint32_t count = good[dir] | good[dir + 1] << 8;
  std::vector<uint8_t> loop = good, open = good;
  bool pointer = false, text = false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = dir + 2 + 12 * i;
    const uint16_t tag = uint16_t(good[e] | good[e + 1] << 8);
    const uint32_t at = good[e + 8] | good[e + 9] << 8 | good[e + 10] << 16 | uint32_t(good[e + 11]) << 24;
    if (tag == 0x8769) {
      for (int k = 0; k < 4; ++k) loop[e + 8 + k] = good[4 + k];
      pointer = true;
    }
    if (tag == 0x010F) {  // "Maker" and its zero: out of the entry
      open[at + 5] = 'X';
      text = true;
    }
  }
  ASSERT_TRUE(pointer && text);
  TDecoded d;
  EXPECT_FALSE(Decode(loop, d));
  EXPECT_FALSE(Decode(open, d));
}

// The decoder says it keeps the file itself: the caller's bytes may go
// once it is open, and the EXIF block and rows still come from the file.
// Rows are read out of the helper's output and given back as they are
// taken in order; rows asked for in any order, and again after that, at
// full and at reduced size, are the same.
TEST(WicJxr, DecoderKeepsTheFileAndRowsAskedAnyWayMatch) {
  ScratchFolder f;
  const uint32_t w = 800, h = 600;  // rows over more than a megabyte of the output
  WriteFile(f, "src.ppm", "P6\n800 600\n255\n", Pattern(w, h, 3, 1));
  RunTool("convert " + f.File("src.ppm") + " " + f.File("src.bmp"));
  RunTool("JxrEncApp -i " + f.File("src.bmp") + " -o " + f.File("plain.jxr") + " -q 0.8");
  RunTool("exiftool -q -Make=Maker -o " + f.File("tagged.jxr") + " " + f.File("plain.jxr"));
  const std::vector<uint8_t> file = f.Read("tagged.jxr");
  TDecoded reference;
  ASSERT_TRUE(Decode(file, reference));
  ASSERT_FALSE(reference.Exif.empty());

  std::vector<uint8_t> bytes = file;
  auto decoder = Backend()->CreateDecoder();
  ASSERT_TRUE(decoder->Open(bytes.data(), bytes.size())) << decoder->Error();
  EXPECT_TRUE(decoder->KeepsFile());
  std::fill(bytes.begin(), bytes.end(), 0xEE);
  bytes.clear();
  bytes.shrink_to_fit();
  auto frame = decoder->Frame(0);
  ASSERT_NE(frame, nullptr) << decoder->Error();
  EXPECT_EQ(frame->Exif(), reference.Exif);
  for (uint32_t scale : {1u, 2u}) {
    SCOPED_TRACE(scale);
    const uint32_t sw = (w + scale - 1) / scale, sh = (h + scale - 1) / scale;
    ASSERT_TRUE(frame->SetDecodeSize(sw, sh));
    wictest::ExpectRowsAskedAnyWayMatch(sw, sh, 3, false, [&](const wic::WICRect& R, uint32_t Stride, uint8_t* B) {
      return frame->CopyRows(uint32_t(R.Y), uint32_t(R.Height), B, Stride);
    });
  }
  const size_t row = RowBytes(w, TPixelLayout::BGR24);
  std::vector<uint8_t> rows(row * h);
  ASSERT_TRUE(frame->SetDecodeSize(w, h));
  ASSERT_TRUE(frame->CopyRows(0, h, rows.data(), row));
  EXPECT_EQ(rows, reference.Pixels);
  // Back to rows given back before the end: decoded again.
  for (uint32_t y = 0; y < h * 3 / 4; ++y) ASSERT_TRUE(frame->CopyRows(y, 1, rows.data() + y * row, row));
  for (uint32_t y : {0u, h / 2, 1u}) {
    std::vector<uint8_t> one(row);
    ASSERT_TRUE(frame->CopyRows(y, 1, one.data(), row)) << frame->Error();
    EXPECT_TRUE(std::equal(one.begin(), one.end(), reference.Pixels.begin() + std::ptrdiff_t(y * row))) << y;
  }
}

// The file's transformation tag comes out as the EXIF orientation; the
// pixels stay as stored (as JxrDecApp gives them), never turned twice.
TEST(WicJxr, TransformationBecomesOrientation) {
  ScratchFolder f;
  WriteFile(f, "src.ppm", "P6\n24 10\n255\n", Pattern(24, 10, 3, 1));
  RunTool("convert " + f.File("src.ppm") + " " + f.File("src.bmp"));
  RunTool("JxrEncApp -i " + f.File("src.bmp") + " -o " + f.File("plain.jxr"));
  const std::vector<uint8_t> plain = f.Read("plain.jxr");
  const uint32_t dir = plain[4] | plain[5] << 8;
  const uint32_t count = plain[dir] | plain[dir + 1] << 8;
  size_t value = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (plain[dir + 2 + 12 * i] == 0x02 && plain[dir + 3 + 12 * i] == 0xBC) value = dir + 2 + 12 * i + 8;
  ASSERT_NE(value, 0u);
  const uint16_t orientation[8] = {0, 4, 2, 3, 6, 7, 5, 8};
  for (uint8_t t = 0; t < 8; ++t) {
    SCOPED_TRACE(int(t));
    std::vector<uint8_t> file = plain;
    file[value] = t;
    f.Write("t.jxr", file);
    TDecoded d;
    ASSERT_TRUE(Decode(file, d));
    EXPECT_EQ(d.Info.Width, 24u);
    EXPECT_EQ(AsRaw(d), OracleRaw(f, "t.jxr", "rgb", 8));
    if (t == 0) {
      EXPECT_TRUE(d.Exif.empty());
      continue;
    }
    f.Write("t.exif", d.Exif);
    EXPECT_EQ(RunTool("exiftool -n -s3 -Orientation " + f.File("t.exif")), std::to_string(orientation[t]) + "\n");
  }
}

// Damaged files fail in Open, Frame or CopyRows, never crash or hang.
// (Damage inside the entropy-coded data is met by jxrlib in the decode
// helper's process: see FilesThatFaultTheDecoderFailTheDecode.)
TEST(WicJxr, DamagedFilesFailCleanly) {
  ScratchFolder f;
  WriteFile(f, "src.pam", "P7\nWIDTH 40\nHEIGHT 24\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", Pattern(40, 24, 4, 1));
  RunTool("convert " + f.File("src.pam") + " " + f.File("src.tif"));
  RunTool("JxrEncApp -i " + f.File("src.tif") + " -o " + f.File("x.jxr") + " -c 22 -q 0.9");
  const std::vector<uint8_t> good = f.Read("x.jxr");
  TDecoded d;
  ASSERT_TRUE(Decode(good, d));
  for (size_t n : {size_t(0), size_t(3), size_t(8), size_t(30), size_t(100), size_t(160), good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    Decode(cut, d);  // either way, but no crash
    if (n < 160) {
      EXPECT_FALSE(Decode(cut, d));
    }
  }
  // Directory fields: set the entries with the tags to the values.
  auto patched = [&](std::initializer_list<std::pair<uint16_t, uint32_t>> Fields) {
    std::vector<uint8_t> p = good;
    for (const auto& [Tag, Value] : Fields) {
    const uint32_t dir = p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24;
    const uint32_t count = p[dir] | p[dir + 1] << 8;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* e = p.data() + dir + 2 + 12 * i;
      if ((e[0] | e[1] << 8) == Tag) {
        e[2] = 4, e[3] = 0;
        for (int k = 0; k < 4; ++k) e[8 + k] = uint8_t(Value >> (8 * k));
      }
    }
    }
    return p;
  };
  const struct {
    const char* Name;
    std::vector<uint8_t> File;
  } broken[] = {
      {"width 0", patched({{0xBC80, 0}})},
      {"width 70000", patched({{0xBC80, 70000}})},
      {"2^30 pixels", patched({{0xBC80, 32768}, {0xBC81, 32768}})},
      {"picture past the end", patched({{0xBCC0, uint32_t(good.size()) + 10}})},
      {"alpha past the end", patched({{0xBCC2, 0xFFFFFF00u}})},
      {"no picture data", patched({{0xBCC1, 0}})},
      {"size unlike the coded picture's", patched({{0xBC80, 41}})},
      // Entries jxrlib would stop the process on.
      {"transformation 9", patched({{0xBC02, 9}})},
      {"pixel format as a number", patched({{0xBC01, 0}})},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.Name);
    auto decoder = Backend()->CreateDecoder();
    EXPECT_FALSE(decoder->Open(b.File.data(), b.File.size()));
    EXPECT_FALSE(decoder->Error().empty());
    EXPECT_EQ(decoder->FrameCount(), 0u);
  }
  std::vector<uint8_t> offset = good;
  offset[4] = 0xF0, offset[5] = 0xFF;  // first directory past the end
  EXPECT_FALSE(Decode(offset, d));
  std::vector<uint8_t> repeated = good;  // second entry takes the first one's tag
  repeated[good[4] + 14] = good[good[4] + 2];
  repeated[good[4] + 15] = good[good[4] + 3];
  EXPECT_FALSE(Decode(repeated, d));
  std::vector<uint8_t> typed = good;
  typed[good[4] + 2 + 2] = 0;  // first entry of no known type
  EXPECT_FALSE(Decode(typed, d));
  std::vector<uint8_t> entries = good;
  const uint32_t dir = good[4] | good[5] << 8;
  entries[dir] = 0xFF, entries[dir + 1] = 0xFF;
  EXPECT_FALSE(Decode(entries, d));
  // Rows out of range, a frame index out of range.
  auto decoder = Backend()->CreateDecoder();
  ASSERT_TRUE(decoder->Open(good.data(), good.size()));
  EXPECT_EQ(decoder->Frame(1), nullptr);
  auto frame = decoder->Frame(0);
  std::vector<uint8_t> rows(40 * 4 * 24);
  EXPECT_FALSE(frame->CopyRows(20, 5, rows.data(), 160));
  EXPECT_TRUE(frame->CopyRows(20, 4, rows.data(), 160));
}

std::vector<uint8_t> ReadFinding(const std::string& Name) {
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/../../fuzz/findings/jxr/" + Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes the file's frame at full size and at a quarter, into buffers
// filled with 0xA5. The sizes whose decode failed; a failed decode must
// give a reason and leave its buffer as it was.
int FailedDecodes(const std::vector<uint8_t>& File) {
  auto decoder = Backend()->CreateDecoder();
  if (!decoder->Open(File.data(), File.size())) {
    EXPECT_FALSE(decoder->Error().empty());
    return 2;
  }
  auto frame = decoder->Frame(0);
  if (frame == nullptr) return 2;
  int failed = 0;
  for (uint32_t scale : {1u, 4u}) {
    wic::TFrameInfo info = frame->Info();
    uint32_t w = (info.Width + scale - 1) / scale, h = (info.Height + scale - 1) / scale;
    EXPECT_TRUE(frame->ClosestSize(w, h) && frame->SetDecodeSize(w, h));
    info = frame->Info();
    const size_t row = RowBytes(info.Width, info.Layout);
    std::vector<uint8_t> buffer(row * info.Height, 0xA5);
    if (!frame->CopyRows(0, info.Height, buffer.data(), row)) {
      ++failed;
      EXPECT_FALSE(frame->Error().empty());
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), std::ptrdiff_t(buffer.size())) << "scale " << scale;
    }
  }
  return failed;
}

// Files on which jxrlib itself faults (a wild write, a read past its
// tables, a division by zero at a reduced size): the decode fails, the
// caller gets none of the rows and lives on.
TEST(WicJxr, FilesThatFaultTheDecoderFailTheDecode) {
  for (const char* name : {"decode_wild_write.jxr", "entropy_decode_segv.jxr", "reduced_decode_fpe.jxr"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = ReadFinding(name);
    ASSERT_FALSE(file.empty());
    EXPECT_GE(FailedDecodes(file), 1);
  }
}

// Decodes run at once from several threads, good files and faulting ones
// mixed, give each its own answer.
TEST(WicJxr, DecodesFromSeveralThreadsAtOnce) {
  const std::vector<uint8_t> pixels = Pattern(70, 45, 3, 1);
  const std::vector<uint8_t> good = Encode(70, 45, TPixelLayout::BGR24, pixels);
  const std::vector<uint8_t> bad = ReadFinding("entropy_decode_segv.jxr");
  TDecoded expected;
  ASSERT_TRUE(Decode(good, expected));
  ASSERT_EQ(expected.Pixels, pixels);
  std::vector<int> wrong(6, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        if ((t + i) % 3 == 0) {
          if (FailedDecodes(bad) == 0) ++wrong[t];
          continue;
        }
        TDecoded d;
        if (!Decode(good, d) || d.Pixels != expected.Pixels) ++wrong[t];
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
