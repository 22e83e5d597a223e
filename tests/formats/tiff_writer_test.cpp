// The TIFF writer with pixels: tags as tiffdump lists them, pixels as
// ImageMagick and netpbm decode them, pages inserted into files, strips,
// metadata per exiftool, and the failures a writer must report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "codec_fixture.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/tiff_codecs.h"
#include "formats/codecs/tiff_writer_internal.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/rtl/streams.h"
#include "tests/formats/png_test_support.h"
#include "tests/formats/tiff_reader_support.h"
#include "tests/support/tool_batch.h"

namespace {

using bl::GetLE32;
using bl::TBLBitmap;
using bl::TIOParams;
using Bytes = std::vector<uint8_t>;
using pngtest::Quote;
using pngtest::Shell;
using pngtest::TRGBAPixels;
using pngtest::TScratch;

// Absolute paths keep the tests off the PATH of the shell; where a test passes one to RequireTool,
// that call comes before the tool's first run.
const char* const kTiffdump = "/usr/bin/tiffdump";
const char* const kTiffcp = "/usr/bin/tiffcp";
const char* const kTifftopnm = "/usr/bin/tifftopnm";
const char* const kConvert = "/usr/bin/convert";
const char* const kExiftool = "/usr/bin/exiftool";

// gtest builds a new fixture for each TEST_F, so the global settings are created again before each
// of them. The PackBits test at the end uses plain TEST and runs without this step.
class TiffWriter : public ::testing::Test {
protected:
  void SetUp() override { bl::CreateGlobalSettings(); }
};

// What one write leaves behind: the whole stream afterwards, including the bytes that were there
// before, the page count the writer returned, and the flag it raises when it gives up.
struct TResult {
  Bytes bytes;
  int32_t pages = 0;
  bool aborting = false;
};

// Runs one write in memory. Params goes in by reference because the writer stores its final
// choices there, which several tests read back. The bytes are copied out after a failure as well,
// so a test can check that a refused insertion changed nothing.
TResult WriteTIFF(TBLBitmap* Bitmap, TIOParams& Params, const Bytes& Existing = {}, bool Insert = false) {
  vcl::TMemoryStream ms;
  if (!Existing.empty()) ms.WriteBuffer(Existing.data(), static_cast<int64_t>(Existing.size()));
  // WriteBuffer leaves the position behind the existing bytes. The writer has to start at the
  // file's header, so the stream is rewound first.
  ms.SetPosition(0);
  TResult r;
  bl::TProgressRec progress;
  // The writer gets no other argument through which to report an abort: it reaches r.aborting by
  // way of this record, so the flag has to outlive the write.
  bl::InitSilentProgressRec(r.aborting, true, progress);
  r.pages = bl::WriteTIFFStream(ms, Insert, Bitmap, progress, Params);
  const auto* p = static_cast<const uint8_t*>(ms.Memory());
  r.bytes.assign(p, p + ms.Size());
  return r;
}

// ---- tiffdump's view: per directory, tag number to its values as text.

using TDumpDir = std::map<int, std::vector<std::string>>;

// tiffdump's report on one file, read.
std::vector<TDumpDir> ParseDump(const std::string& Report) {
  std::vector<TDumpDir> dirs;
  // Known tags read "Name (number)", others "number (0xhex)"; long lists
  // end in "...", so the count is kept too (under the tag + 0x10000).
  const std::regex tagLine(R"(^(?:.*\((\d+)\)|(\d+) \(0x[0-9a-f]+\)) \w+ \(\d+\) (\d+)<(.*)>\s*$)");
  std::istringstream in(Report);
  std::string line;
  while (std::getline(in, line)) {
    // A "Directory" line opens a new map, and the tag lines after it go into dirs.back(). The
    // order of the maps is therefore the order of the pages in the file.
    if (line.rfind("Directory ", 0) == 0) {
      dirs.emplace_back();
      continue;
    }
    std::smatch m;
    // Tag lines before the first directory have no map to go into, and lines such as the report's
    // header do not match the pattern. Both are skipped without an error.
    if (dirs.empty() || !std::regex_match(line, m, tagLine)) continue;
    std::vector<std::string> values;
    // Splitting at white space turns "8 8 8" into three values. It splits text values too, so
    // tests that look at strings use exiftool instead.
    std::istringstream vs(m[4].str());
    std::string v;
    while (vs >> v) values.push_back(v);
    // Group 1 holds the number of a named tag, group 2 that of an unnamed one. "ImageWidth (256)
    // SHORT (3) 1<37>" gives tag 256, count "1" and the value "37".
    const int tag = std::stoi(m[1].matched ? m[1].str() : m[2].str());
    dirs.back()[tag] = values;
    // TIFF tags are 16-bit numbers, so setting bit 16 cannot collide with a real tag. For a
    // palette of 256 entries the key 320 | 0x10000 holds "768", three values per entry.
    dirs.back()[tag | 0x10000] = {m[3].str()};
  }
  return dirs;
}

// Returns one map per directory. A bad exit status is only an EXPECT, so parsing goes on; a caller
// that then asks for .at(0) of an empty report ends its test with an exception.
std::vector<TDumpDir> Dump(const std::string& File) {
  pngtest::RequireTool(kTiffdump);
  const pngtest::TRun run = Shell(std::string(kTiffdump) + " " + Quote(File), false);
  EXPECT_EQ(run.status, 0) << run.output;
  return ParseDump(run.output);
}

// Gives a tag's values as one string, with "-" for a tag that is missing. One string comparison
// can thus check a value, a list such as "8 8 8", a count stored under tag | 0x10000, or the
// absence of a tag.
std::string Joined(const TDumpDir& Dir, int Tag) {
  auto it = Dir.find(Tag);
  if (it == Dir.end()) return "-";
  std::string s;
  for (const std::string& v : it->second) s += (s.empty() ? "" : " ") + v;
  return s;
}

TRGBAPixels Magick(const std::string& File) {
  pngtest::RequireTool(kConvert);
  return pngtest::MagickRGBA(File);
}

// ---- Source images

// Smooth colours with a flat band, so that every coder meets runs and
// changes alike.
std::unique_ptr<TBLBitmap> ColourImage(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      bl::TRGB c;
      // Rows 3, 10, 17 and so on are one flat colour, which gives run-length coders long runs
      // between the changing rows.
      if (y % 7 == 3) {
        c = bl::TRGB{40, 90, 200};
      } else {
        // Scales so that the last column reaches 255. The max keeps a bitmap one pixel wide from
        // dividing by zero, and the next line does the same for one pixel high.
        c.r = static_cast<uint8_t>(x * 255 / std::max(1, W - 1));
        c.g = static_cast<uint8_t>(y * 255 / std::max(1, H - 1));
        c.b = static_cast<uint8_t>((x * 7 + y * 13) & 0xFF);
      }
      b->SetPixels_bl24RGB(x, y, c);
    }
  return b;
}

// Gentle gradients, for the lossy coder.
std::unique_ptr<TBLBitmap> Smooth(int32_t W, int32_t H, bool Grey = false) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      // For 40 x 24 pixels r runs from 40 to 186 and g from 60 to 175, so nothing wraps at 255. A
      // wrap would put a hard edge into the picture, and the small JPEG tolerances would no longer
      // hold.
      const auto r = static_cast<uint8_t>(40 + x * 150 / W), g = static_cast<uint8_t>(60 + y * 120 / H);
      b->SetPixels_bl24RGB(x, y, Grey ? bl::TRGB{r, r, r} : bl::TRGB{static_cast<uint8_t>(200 - r / 2), g, r});
    }
  return b;
}

// Diagonal bands of exactly Count colours, provided the bitmap is large enough to show them. The
// tests ask for at most nine, which fit a palette of 16 entries, so palette files can be compared
// without tolerance. Products above 255 wrap: k = 8 gives a red of 296 - 256 = 40. Count must not
// be zero, as it is a divisor.
std::unique_ptr<TBLBitmap> FewColours(int32_t W, int32_t H, int32_t Count) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const int32_t k = (x / 3 + y) % Count;
      b->SetPixels_bl24RGB(x, y, bl::TRGB{static_cast<uint8_t>(k * 37), static_cast<uint8_t>(255 - k * 20),
                                          static_cast<uint8_t>(k * 90)});
    }
  return b;
}

// Grey stored as three equal channels. With one sample per pixel the writer has to notice this:
// the cases expect photometric 1 and no palette, not a palette of greys.
std::unique_ptr<TBLBitmap> GreyRGB(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const auto v = static_cast<uint8_t>((x * 9 + y * 5) & 0xFF);
      b->SetPixels_bl24RGB(x, y, bl::TRGB{v, v, v});
    }
  return b;
}

// Blocks of five by three pixels with a diagonal line through them, so that runs differ between
// rows. A set bit is white; the fax test relies on that when it compares with "is black" pixels.
std::unique_ptr<TBLBitmap> OneBit(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl1g, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl1g(x, y, ((x / 5 + y / 3) % 3) != 0 || x == y);
  return b;
}

// Steps of 11 across and 3 down, wrapped at 256, spread the values over the whole range. At 4 bits
// they can therefore be off by up to a full grey step, which the tolerance of that case allows.
std::unique_ptr<TBLBitmap> Grey8(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl8g, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl8(x, y, static_cast<uint8_t>((x * 11 + y * 3) & 0xFF));
  return b;
}

// The low bytes are filled as well as the high ones, so that swapped bytes or a dropped half would
// show up as a large difference in the 8-bit comparison.
std::unique_ptr<TBLBitmap> Grey16(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl16g, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl16g(x, y, static_cast<uint16_t>((x * 2311 + y * 977) & 0xFFFF));
  return b;
}

// At the 21 x 9 pixels used here the largest sample is 20 * 3001 = 60020, which still fits 16
// bits. From a width of 23 on the red channel would wrap.
std::unique_ptr<TBLBitmap> RGB48(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl48RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      b->SetPixels_bl48RGB(x, y, bl::TRGB48{static_cast<uint16_t>(x * 3001), static_cast<uint16_t>(y * 1999),
                                            static_cast<uint16_t>((x + y) * 811)});
  return b;
}

// The palette runs backwards: in the grey variant index 0 stands for 255, so indices written
// straight out as grey would come back inverted. The pixels use only indices 0 to 11, which is why
// the same bitmap can also be written with a 4-bit palette without loss.
std::unique_ptr<TBLBitmap> Palette8(int32_t W, int32_t H, bool Grey) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl::bl8p, 0, 255);
  for (int32_t i = 0; i < 256; ++i) {
    const auto v = static_cast<uint8_t>(255 - i);  // a grey palette that is not the identity
    b->SetPalette(i, Grey ? bl::TRGB{v, v, v} : bl::TRGB{static_cast<uint8_t>(i), v, static_cast<uint8_t>(i * 3)});
  }
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl8(x, y, static_cast<uint8_t>((x + 4 * y) % 12));
  return b;
}

// Varies the alpha from pixel to pixel and starts at 0 in the top left corner. Colours under such
// transparent pixels must survive as well, since the comparisons look at all four channels.
void AddAlpha(TBLBitmap& B) {
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) B.SetAlpha(x, y, static_cast<uint8_t>((x * 17 + y) & 0xFF));
}

// What a reader should see: the bitmap's colours, opaque unless the file
// keeps the alpha channel.
TRGBAPixels Expected(TBLBitmap& B, bool KeepAlpha) {
  TRGBAPixels px = pngtest::BitmapRGBA(B);
  // Pixels are four bytes with the alpha last, so index 3 and each fourth byte after it are set to
  // opaque. Used on both sides of a comparison, this leaves the alpha out of it.
  if (!KeepAlpha)
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

// ---- Compressions and pixel formats ------------------------------------

struct TFormatCase {
  // Shown by SCOPED_TRACE, so that a failure inside the loops names its case.
  const char* name;
  std::function<std::unique_ptr<TBLBitmap>()> make;
  // Applied to freshly constructed parameters before the write. An empty function therefore checks
  // the defaults: no compression and three samples of 8 bits.
  std::function<void(TIOParams&)> set;
  // Tag values per tiffdump ("-" for a missing tag).
  std::map<int, std::string> tags;
  // Whether ImageMagick must find the bitmap's alpha in the file. The comparison with our own
  // reader ignores alpha in either case.
  bool keepAlpha;
  // The largest difference allowed in a channel on the 8-bit scale. Lossless cases mostly have 0,
  // and those with 16-bit samples get 1 for rounding. At 4 bits of grey there are 16 levels, 255 /
  // 15 = 17 apart, hence the 17 there.
  int tolerance;
};

void SetCompression(TIOParams& P, bl::TIOTIFFCompression C) { P.SetTIFF_Compression(C); }

// Works in three steps: write a file per case, let tiffdump and ImageMagick handle them in
// batches, then compare. The index i ties together the case, its bitmap, its parameters, its bytes
// and both reports, so each list has to grow by exactly one entry per case.
TEST_F(TiffWriter, EveryCompressionAndPixelFormatReadsBackAsWritten) {
  const std::vector<TFormatCase> cases = {
      {"rgb none", [] { return ColourImage(37, 23); }, [](TIOParams&) {},
       {{259, "1"}, {262, "2"}, {258, "8 8 8"}, {277, "3"}, {317, "-"}}, false, 0},
      {"rgb lzw differenced", [] { return ColourImage(37, 23); },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_LZW); },
       {{259, "5"}, {262, "2"}, {258, "8 8 8"}, {277, "3"}, {317, "2"}}, false, 0},
      {"rgb packbits", [] { return ColourImage(37, 23); },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_PACKBITS); }, {{259, "32773"}, {258, "8 8 8"}}, false, 0},
      {"rgb deflate", [] { return ColourImage(37, 23); }, [](TIOParams& p) { SetCompression(p, bl::ioTIFF_ZIP); },
       {{259, "32946"}, {258, "8 8 8"}}, false, 0},
      {"rgba lzw", [] { auto b = ColourImage(19, 11); AddAlpha(*b); return b; },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_LZW); },
       {{259, "5"}, {277, "4"}, {258, "8 8 8 8"}, {338, "2"}, {317, "-"}}, true, 0},
      {"rgba lzw from a file-backed bitmap", [] {
         // This writes from a bitmap that was moved to file storage; the case fails if the move is
         // refused. Three strips asked of 11 rows give 11 / 3 = 3 rows per strip, the value
         // expected in tag 278, with a fourth strip for the remaining two rows.
         auto b = ColourImage(19, 11);
         AddAlpha(*b);
         b->SetMinFileSize(0);
         EXPECT_TRUE(b->SetLocation(bl::blFile));
         return b;
       },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_LZW); p.SetTIFF_StripCount(3); },
       {{277, "4"}, {338, "2"}, {278, "3"}}, true, 0},
      {"rgba none", [] { auto b = ColourImage(19, 11); AddAlpha(*b); return b; }, [](TIOParams&) {},
       {{259, "1"}, {277, "4"}, {338, "2"}}, true, 0},
      {"rgba packbits", [] { auto b = ColourImage(19, 11); AddAlpha(*b); return b; },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_PACKBITS); }, {{277, "4"}, {338, "2"}}, true, 0},
      {"rgba deflate drops alpha", [] { auto b = ColourImage(19, 11); AddAlpha(*b); return b; },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_ZIP); }, {{277, "3"}, {338, "-"}, {258, "8 8 8"}}, false, 0},
      {"palette 8 bits", [] { return FewColours(29, 13, 9); },
       [](TIOParams& p) { p.SetSamplesPerPixel(1); SetCompression(p, bl::ioTIFF_LZW); },
       {{262, "3"}, {258, "8"}, {277, "1"}, {259, "5"}, {320 | 0x10000, "768"}}, false, 0},
      {"palette 4 bits", [] { return FewColours(29, 13, 9); },
       [](TIOParams& p) { p.SetSamplesPerPixel(1); p.SetBitsPerSample(4); },
       {{262, "3"}, {258, "4"}, {277, "1"}, {320 | 0x10000, "48"}}, false, 0},
      {"palette asked at 16 bits", [] { return FewColours(29, 13, 9); },
       [](TIOParams& p) { p.SetSamplesPerPixel(1); p.SetBitsPerSample(16); }, {{262, "3"}, {258, "8"}}, false, 0},
      {"grey rgb 8 bits", [] { return GreyRGB(29, 13); }, [](TIOParams& p) { p.SetSamplesPerPixel(1); },
       {{262, "1"}, {258, "8"}, {320, "-"}}, false, 0},
      {"grey rgb 16 bits", [] { return GreyRGB(29, 13); },
       [](TIOParams& p) { p.SetSamplesPerPixel(1); p.SetBitsPerSample(16); }, {{262, "1"}, {258, "16"}}, false, 0},
      {"bl8g", [] { return Grey8(29, 13); }, [](TIOParams& p) { p.SetSamplesPerPixel(1); },
       {{262, "1"}, {258, "8"}, {277, "1"}}, false, 0},
      {"bl8g with three samples becomes rgb", [] { return Grey8(29, 13); }, [](TIOParams&) {},
       {{262, "2"}, {258, "8 8 8"}, {277, "3"}}, false, 0},
      {"bl8g at 4 bits", [] { return Grey8(29, 13); },
       [](TIOParams& p) { p.SetSamplesPerPixel(1); p.SetBitsPerSample(4); }, {{262, "1"}, {258, "4"}}, false, 17},
      {"bl16g", [] { return Grey16(29, 13); },
       [](TIOParams& p) { p.SetSamplesPerPixel(1); p.SetBitsPerSample(16); }, {{262, "1"}, {258, "16"}}, false, 1},
      {"bl16g at 8 bits", [] { return Grey16(29, 13); }, [](TIOParams& p) { p.SetSamplesPerPixel(1); },
       {{262, "1"}, {258, "8"}}, false, 1},
      {"bl8p", [] { return Palette8(29, 13, false); }, [](TIOParams& p) { p.SetSamplesPerPixel(1); },
       {{262, "3"}, {258, "8"}}, false, 0},
      {"bl8p at 4 bits", [] { return Palette8(29, 13, false); },
       [](TIOParams& p) { p.SetSamplesPerPixel(1); p.SetBitsPerSample(4); }, {{262, "3"}, {258, "4"}}, false, 0},
      {"bl8p grey palette", [] { return Palette8(29, 13, true); }, [](TIOParams& p) { p.SetSamplesPerPixel(1); },
       {{262, "1"}, {258, "8"}, {320, "-"}}, false, 1},
      {"bl48RGB", [] { return RGB48(21, 9); }, [](TIOParams&) {}, {{262, "2"}, {258, "16 16 16"}}, false, 1},
      {"bl32RGB as rgb", [] {
         // The colours are set with the 24-bit setter, so the change to 32 bits has to come after
         // them.
         auto b = ColourImage(21, 9);
         b->SetPixelFormat(bl::bl32RGB);
         return b;
       }, [](TIOParams&) {}, {{262, "2"}, {258, "8 8 8"}, {277, "3"}}, false, 0},
      {"rgb as lab", [] { return Smooth(21, 9); }, [](TIOParams& p) { p.SetTIFF_PhotometInterpret(bl::ioTIFF_CIELAB); },
       {{262, "8"}, {258, "8 8 8"}, {277, "3"}}, false, 12},
      {"bl16g with three samples becomes rgb", [] { return Grey16(21, 9); }, [](TIOParams&) {},
       {{262, "2"}, {258, "8 8 8"}, {277, "3"}}, false, 1},
      {"bl8p with three samples becomes rgb", [] { return Palette8(21, 9, false); }, [](TIOParams&) {},
       {{262, "2"}, {258, "8 8 8"}, {277, "3"}, {320, "-"}}, false, 0},
      {"blCIELab as rgb", [] {
         // The change to Lab happens before the expected colours are taken from this bitmap. Its
         // rounding is therefore on both sides of the comparison, and the tolerance can stay at 0.
         auto b = Smooth(21, 9);
         b->SetPixelFormat(bl::blCIELab);
         return b;
       }, [](TIOParams&) {}, {{262, "2"}, {258, "8 8 8"}, {277, "3"}}, false, 0},
      {"bl1g none", [] { return OneBit(45, 17); },
       [](TIOParams& p) { p.SetSamplesPerPixel(1); p.SetBitsPerSample(1); },
       {{262, "1"}, {258, "1"}, {259, "1"}, {266, "-"}}, false, 0},
      {"bl1g at 8 bits packbits", [] { return OneBit(45, 17); },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_PACKBITS); }, {{262, "2"}, {258, "8 8 8"}}, false, 0},
      {"jpeg", [] { return Smooth(40, 24); }, [](TIOParams& p) { SetCompression(p, bl::ioTIFF_JPEG); },
       {{259, "7"}, {262, "6"}, {258, "8 8 8"}, {277, "3"}}, false, 10},
      {"jpeg rgb", [] { return Smooth(40, 24); },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_JPEG); p.SetTIFF_JPEGColorSpace(bl::ioJPEG_RGB); },
       {{259, "7"}, {262, "2"}, {258, "8 8 8"}}, false, 10},
      {"jpeg from bl48RGB", [] {
         // The source has 16 bits per channel, but the case expects "8 8 8": the writer has to
         // reduce the samples before the JPEG coder and set the tag to match.
         auto b = Smooth(40, 24);
         b->SetPixelFormat(bl::bl48RGB);
         return b;
       }, [](TIOParams& p) { SetCompression(p, bl::ioTIFF_JPEG); },
       {{259, "7"}, {258, "8 8 8"}, {277, "3"}}, false, 10},
      {"jpeg cmyk asked gives ycbcr", [] { return Smooth(40, 24); },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_JPEG); p.SetTIFF_JPEGColorSpace(bl::ioJPEG_CMYK); },
       {{259, "7"}, {262, "6"}, {258, "8 8 8"}, {277, "3"}}, false, 10},
      {"jpeg grey", [] { return Smooth(40, 24, true); },
       [](TIOParams& p) { SetCompression(p, bl::ioTIFF_JPEG); p.SetSamplesPerPixel(1); },
       {{259, "7"}, {262, "1"}, {258, "8"}, {277, "1"}}, false, 10},
  };
  TScratch dir("tiffw");
  // Every file written first; tiffdump reports on all of them from one
  // shell, ImageMagick decodes all of them in one run.
  pngtest::RequireTool(kTiffdump);
  testsupport::ShellBatch dumps(dir);
  // Bitmaps and parameters stay alive until the last loop, which needs the source pixels for the
  // expected colours and the parameters as the writer left them.
  std::vector<std::unique_ptr<TBLBitmap>> bitmaps;
  std::vector<std::unique_ptr<TIOParams>> params;
  std::vector<TResult> written;
  std::vector<std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) {
    const TFormatCase& c = cases[i];
    SCOPED_TRACE(c.name);
    bitmaps.push_back(c.make());
    params.push_back(std::make_unique<TIOParams>());
    c.set(*params.back());
    written.push_back(WriteTIFF(bitmaps.back().get(), *params.back()));
    const TResult& r = written.back();
    // These are ASSERTs because a file that was not written would make the batch results after it
    // meaningless.
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.pages, 1);
    files.push_back(dir / ("f" + std::to_string(i) + ".tif"));
    pngtest::WriteFile(files.back(), r.bytes);
    dumps.Add(std::string(kTiffdump) + " " + Quote(files.back()), false);
  }
  // The queued commands run here; dumps[i] has no report to read before this call.
  ASSERT_TRUE(dumps.Run());
  const std::vector<TRGBAPixels> magick = pngtest::MagickRGBAEach(dir, files);
  for (size_t i = 0; i < cases.size(); ++i) {
    const TFormatCase& c = cases[i];
    SCOPED_TRACE(c.name);
    TBLBitmap* b = bitmaps[i].get();
    const TIOParams& p = *params[i];
    EXPECT_EQ(dumps[i].status, 0) << dumps[i].output;
    const std::vector<TDumpDir> dirs = ParseDump(dumps[i].output);
    ASSERT_EQ(dirs.size(), 1u);
    for (const auto& [tag, value] : c.tags) EXPECT_EQ(Joined(dirs[0], tag), value) << "tag " << tag;
    // The parameters keep what the tags say.
    const std::string bits = Joined(dirs[0], 258);
    // Only the first number counts, as "8 8 8" stands for 8 bits per sample. With a single value
    // find returns npos and substr gives the whole text, so "16" works as well.
    EXPECT_EQ(p.BitsPerSample(), std::stoi(bits.substr(0, bits.find(' '))));
    EXPECT_EQ(p.SamplesPerPixel(), std::stoi(Joined(dirs[0], 277)));
    // An independent decoder comes first: an error shared by our writer and our reader would
    // cancel out in the round trip below.
    const int maxDiff = pngtest::MaxDifference(Expected(*b, c.keepAlpha), magick[i]);
    EXPECT_LE(maxDiff, c.tolerance);
    // And our own reader gets the same colours back.
    tiffread::TLoad back = tiffread::ReadTIFF(written[i].bytes);
    ASSERT_FALSE(back.Aborting);
    // The alpha is set to opaque on both sides, so this checks colours only, even for the cases
    // that keep alpha.
    EXPECT_LE(pngtest::MaxDifference(Expected(*b, false), Expected(*back.Bitmap, false)), c.tolerance);
  }
}

TEST_F(TiffWriter, FloatAndCMYKSamples) {
  TScratch dir("tiffw");
  {
    TBLBitmap f(13, 5, bl::bl32f, 0, 255);
    // Multiples of 1/64 have an exact binary form, so coding must not change them. With y below 5,
    // x * 5 + y gives 65 different values from 0 to 64/64, and a misplaced sample would be
    // noticed.
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 13; ++x) f.SetPixels_bl32f(x, y, static_cast<float>(x * 5 + y) / 64.0f);
    TIOParams p;
    SetCompression(p, bl::ioTIFF_LZW);
    const TResult r = WriteTIFF(&f, p);
    ASSERT_FALSE(r.aborting);
    pngtest::WriteFile(dir / "f.tif", r.bytes);
    const TDumpDir d = Dump(dir / "f.tif").at(0);
    // Sample format 3 means IEEE floating point. Without this tag a reader would take the 32 bits
    // for an integer.
    EXPECT_EQ(Joined(d, 339), "3");
    EXPECT_EQ(Joined(d, 258), "32");
    EXPECT_EQ(Joined(d, 277), "1");
    EXPECT_EQ(Joined(d, 262), "1");
    // The floats themselves, through an uncompressed copy.
    ASSERT_TRUE(dir.Run(std::string(kTiffcp) + " -c none f.tif raw.tif"));
    const Bytes raw = pngtest::ReadFile(dir / "raw.tif");
    const TDumpDir rd = Dump(dir / "raw.tif").at(0);
    // stoul stops at the first space, so this is the offset of the first strip. The 13 * 5 * 4 =
    // 260 bytes from there on are read as one block.
    const size_t at = std::stoul(Joined(rd, 273));
    ASSERT_GE(raw.size(), at + 13 * 5 * 4);
    for (int32_t i = 0; i < 13 * 5; ++i) {
      float v;
      // The samples may start at any address within the vector, so they are copied out instead of
      // being read through a float pointer.
      std::memcpy(&v, raw.data() + at + 4 * i, 4);
      // Turns the running index back into the pixel: i = 15 is column 2 of row 1, which was set to
      // (2 * 5 + 1) / 64.
      EXPECT_FLOAT_EQ(v, static_cast<float>((i % 13) * 5 + i / 13) / 64.0f);
    }
  }
  {
    TBLBitmap k(11, 4, bl::blCMYK, 0, 255);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 11; ++x)
        k.SetPixels_blCMYK(x, y, bl::TCMYK{static_cast<uint8_t>(x * 20), static_cast<uint8_t>(y * 60),
                                           static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(200 - x * 9)});
    for (const bl::TIOTIFFCompression comp : {bl::ioTIFF_UNCOMPRESSED, bl::ioTIFF_JPEG}) {
      SCOPED_TRACE(comp);
      TIOParams p;
      SetCompression(p, comp);
      const TResult r = WriteTIFF(&k, p);
      ASSERT_FALSE(r.aborting);
      pngtest::WriteFile(dir / "k.tif", r.bytes);
      const TDumpDir d = Dump(dir / "k.tif").at(0);
      if (comp == bl::ioTIFF_JPEG) {
        // The JPEG coder writes three components: so do the tags.
        EXPECT_EQ(Joined(d, 258), "8 8 8");
        EXPECT_EQ(Joined(d, 277), "3");
        // With JPEG the file no longer holds four inks, so the ink comparison below applies to the
        // uncompressed file only.
        continue;
      }
      EXPECT_EQ(Joined(d, 262), "5");
      EXPECT_EQ(Joined(d, 258), "8 8 8 8");
      const pngtest::TRun run = Shell(std::string(kConvert) + " " + Quote(dir / "k.tif") + " -depth 8 cmyk:-", false);
      // The cmyk: output is raw samples without a header, so its size alone shows whether four
      // inks came out for each of the 44 pixels. As an ASSERT it also guards the pointer
      // arithmetic below.
      ASSERT_EQ(run.output.size(), 11u * 4 * 4);
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 11; ++x) {
          // blCMYK keeps its inks inverted; the file holds them plain.
          const bl::TCMYK c = k.GetPixels_blCMYK(x, y);
          const auto* o = reinterpret_cast<const uint8_t*>(run.output.data()) + 4 * (y * 11 + x);
          // For x = 3 the bitmap holds 60 for cyan, so the file must hold 255 - 60 = 195.
          EXPECT_EQ(o[0], 255 - c.c);
          EXPECT_EQ(o[3], 255 - c.k);
        }
    }
  }
}

TEST_F(TiffWriter, OldStyleJPEGPageHoldsAWholeStreamAndItsScan) {
  TScratch dir("tiffw");
  auto b = Smooth(40, 24);
  TIOParams p;
  SetCompression(p, bl::ioTIFF_OLDJPEG);
  const TResult r = WriteTIFF(b.get(), p);
  ASSERT_FALSE(r.aborting);
  pngtest::WriteFile(dir / "o.tif", r.bytes);
  const TDumpDir d = Dump(dir / "o.tif").at(0);
  EXPECT_EQ(Joined(d, 259), "6");
  EXPECT_EQ(Joined(d, 262), "6");
  EXPECT_EQ(Joined(d, 512), "1");
  EXPECT_EQ(Joined(d, 530), "2 2");
  // One strip covers all 24 rows, as the page holds a single scan.
  EXPECT_EQ(Joined(d, 278), "24");
  // Tags 513 and 514 give the place and length of the whole JPEG stream, tags 273 and 279 those of
  // the strip. Both describe the same bytes: the strip is the tail of the stream, so the two
  // ranges have to end at the same place.
  const size_t at = std::stoul(Joined(d, 513)), size = std::stoul(Joined(d, 514));
  const size_t strip = std::stoul(Joined(d, 273)), stripSize = std::stoul(Joined(d, 279));
  ASSERT_LE(at + size, r.bytes.size());
  EXPECT_EQ(strip + stripSize, at + size);
  // FF DA is the JPEG start-of-scan marker, so the strip begins at the scan and leaves the tables
  // and the frame header before it.
  EXPECT_EQ(r.bytes[strip], 0xFF);
  EXPECT_EQ(r.bytes[strip + 1], 0xDA);
  // The interchange stream decodes on its own.
  pngtest::WriteFile(dir / "o.jpg", Bytes(r.bytes.begin() + at, r.bytes.begin() + at + size));
  const pngtest::TRun run = Shell("/usr/bin/djpeg -pnm " + Quote(dir / "o.jpg"), false);
  EXPECT_EQ(run.status, 0);
  // The P6 header proves that djpeg found a colour picture of 40 x 24 pixels, with no help from
  // the TIFF tags.
  EXPECT_EQ(run.output.rfind("P6\n40 24\n", 0), 0u);
}

TEST_F(TiffWriter, RGBAsCMYKHoldsPlainInksAndAlpha) {
  TScratch dir("tiffw");
  auto b = ColourImage(11, 4);
  AddAlpha(*b);
  TIOParams p;
  p.SetTIFF_PhotometInterpret(bl::ioTIFF_CMYK);
  SetCompression(p, bl::ioTIFF_PACKBITS);
  const TResult r = WriteTIFF(b.get(), p);
  ASSERT_FALSE(r.aborting);
  pngtest::WriteFile(dir / "k.tif", r.bytes);
  const TDumpDir d = Dump(dir / "k.tif").at(0);
  EXPECT_EQ(Joined(d, 262), "5");
  // Four inks and the alpha make five samples. Tag 338 with the value 2 marks the fifth as
  // unassociated alpha, which means the inks are not multiplied by it.
  EXPECT_EQ(Joined(d, 258), "8 8 8 8 8");
  EXPECT_EQ(Joined(d, 338), "2");
  const pngtest::TRun run = Shell(std::string(kConvert) + " " + Quote(dir / "k.tif") + " -depth 8 cmyka:-", false);
  ASSERT_EQ(run.output.size(), 11u * 4 * 5);
  for (int32_t y = 0; y < 4; ++y) {
    // The library's own conversion gives the inks (stored inverted).
    uint8_t inks[11 * 4];
    // Expected inks come from the conversion of one 11-pixel row, 44 bytes. The test therefore
    // checks how samples are ordered and inverted, not how good the colour conversion is.
    bl::ConvertColorRow(b->GetScanline(y), bl::blcmsBGR, inks, nullptr, 11, bl::blcmsCMYK);
    for (int32_t x = 0; x < 11; ++x) {
      const auto* o = reinterpret_cast<const uint8_t*>(run.output.data()) + 5 * (y * 11 + x);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(o[k], 255 - inks[4 * x + k]) << x << "," << y << " ink " << k;
      // Unlike the inks, the alpha is stored as it is; inverting all five samples alike would fail
      // here.
      EXPECT_EQ(o[4], b->GetAlpha(x, y));
    }
  }
}

// ---- Fax codes -----------------------------------------------------------

// A P4 bitmap as a list of "is black" pixels.
std::vector<bool> PBMBlack(const std::string& Pnm, int32_t& W, int32_t& H) {
  std::istringstream in(Pnm);
  std::string magic;
  in >> magic >> W >> H;
  // Drops the single white-space byte that ends the header. Skipping more would be wrong, because
  // the first pixel byte may itself have the value of a space or a line feed.
  in.get();
  std::vector<bool> px;
  // Another format, like too little data further down, gives an empty list. The caller checks the
  // size before it indexes, so neither case reads out of range.
  if (magic != "P4") return px;
  // Rows are padded to whole bytes: 77 pixels take 10 bytes, of which the last three bits are
  // unused. Within a byte the leftmost pixel is the highest bit.
  const int32_t rowBytes = (W + 7) / 8;
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (static_cast<int64_t>(data.size()) < static_cast<int64_t>(rowBytes) * H) return px;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) px.push_back((static_cast<uint8_t>(data[y * rowBytes + x / 8]) >> (7 - x % 8)) & 1);
  return px;
}

TEST_F(TiffWriter, FaxCodesDecodeToTheBitmap) {
  struct TFax {
    bl::TIOTIFFCompression comp;
    // Expected back in tag 266: 1 puts the first pixel into the highest bit of a byte, 2 into the
    // lowest.
    int32_t fillOrder;
    // 0 leaves the number of strips to the writer. The other values check that coding starts
    // afresh in each strip, since every strip has to decode without the rows before it.
    int32_t strips;
    const char* compression;
    // Tag 292 as text. "1" stands for two-dimensional Group 3 coding, "0" for the other modes that
    // write the tag, and "-" for the one that leaves it out.
    const char* t4;
  };
  const TFax cases[] = {
      {bl::ioTIFF_CCITT1D, 1, 0, "2", "-"}, {bl::ioTIFF_G3FAX1D, 1, 0, "3", "0"},
      {bl::ioTIFF_G3FAX2D, 1, 0, "3", "1"}, {bl::ioTIFF_G4FAX, 1, 0, "4", "0"},
      {bl::ioTIFF_G4FAX, 2, 3, "4", "0"},   {bl::ioTIFF_G3FAX2D, 2, 4, "3", "1"},
      {bl::ioTIFF_G3FAX1D, 1, 5, "3", "0"},
  };
  TScratch dir("tiffw");
  pngtest::RequireTool(kTifftopnm);
  std::unique_ptr<TBLBitmap> b = OneBit(77, 31);
  // One row of 77 pixels takes 10 bytes. They are copied before the first write and compared after
  // the last one, since the files store the bits with the opposite meaning.
  const Bytes before(static_cast<uint8_t*>(b->GetScanline(0)), static_cast<uint8_t*>(b->GetScanline(0)) + 10);
  for (const TFax& c : cases) {
    SCOPED_TRACE(std::to_string(c.comp) + " fill " + std::to_string(c.fillOrder) + " strips " +
                 std::to_string(c.strips));
    TIOParams p;
    p.SetSamplesPerPixel(1);
    p.SetBitsPerSample(1);
    p.SetTIFF_FillOrder(c.fillOrder);
    p.SetTIFF_StripCount(c.strips);
    SetCompression(p, c.comp);
    const TResult r = WriteTIFF(b.get(), p);
    ASSERT_FALSE(r.aborting);
    pngtest::WriteFile(dir / "fax.tif", r.bytes);
    const TDumpDir d = Dump(dir / "fax.tif").at(0);
    EXPECT_EQ(Joined(d, 259), c.compression);
    // Photometric 0 means that zero is white, the opposite of the bitmap, where a set bit is
    // white. The pixels therefore have to be inverted on their way into the coder.
    EXPECT_EQ(Joined(d, 262), "0");
    EXPECT_EQ(Joined(d, 266), std::to_string(c.fillOrder));
    EXPECT_EQ(Joined(d, 284), "1");
    EXPECT_EQ(Joined(d, 327), "0");
    EXPECT_EQ(Joined(d, 292), c.t4);
    EXPECT_EQ(Joined(d, 293), std::string(c.t4) == "-" ? "-" : "0");
    // libtiff's own decoding, through an uncompressed copy.
    ASSERT_TRUE(dir.Run(std::string(kTiffcp) + " -c none fax.tif plain.tif"));
    const pngtest::TRun pnm = Shell(std::string(kTifftopnm) + " " + Quote(dir / "plain.tif"), false);
    int32_t w = 0, h = 0;
    const std::vector<bool> black = PBMBlack(pnm.output, w, h);
    ASSERT_EQ(w, 77);
    ASSERT_EQ(h, 31);
    ASSERT_EQ(black.size(), 77u * 31);
    // A pixel is right when "is black" and the bitmap's bit differ, as a set bit is white. Equal
    // values are therefore the ones that count as wrong.
    int wrong = 0;
    for (int32_t y = 0; y < 31; ++y)
      for (int32_t x = 0; x < 77; ++x) wrong += black[y * 77 + x] == b->GetPixels_bl1g(x, y);
    EXPECT_EQ(wrong, 0);
    tiffread::TLoad back = tiffread::ReadTIFF(r.bytes);
    ASSERT_FALSE(back.Aborting);
    EXPECT_EQ(tiffread::RGBBytes(*back.Bitmap), tiffread::RGBBytes(*b));
  }
  // The caller's bitmap is not inverted.
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(b->GetScanline(0)), static_cast<uint8_t*>(b->GetScanline(0)) + 10), before);
}

TEST_F(TiffWriter, FaxAskedForColourFallsBackToUncompressed) {
  std::unique_ptr<TBLBitmap> b = ColourImage(20, 10);
  TIOParams p;
  SetCompression(p, bl::ioTIFF_G4FAX);
  const TResult r = WriteTIFF(b.get(), p);
  ASSERT_FALSE(r.aborting);
  TScratch dir("tiffw");
  pngtest::WriteFile(dir / "c.tif", r.bytes);
  const TDumpDir d = Dump(dir / "c.tif").at(0);
  EXPECT_EQ(Joined(d, 259), "1");
  EXPECT_EQ(Joined(d, 262), "2");
  EXPECT_EQ(Joined(d, 266), "-");
  EXPECT_EQ(Joined(d, 292), "-");
  // The parameters must name what was really written, so a caller can tell from them that the fax
  // code was not used.
  EXPECT_EQ(p.TIFF_Compression(), bl::ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(pngtest::MaxDifference(Expected(*b, false), Magick(dir / "c.tif")), 0);
}

// ---- Strips --------------------------------------------------------------

TEST_F(TiffWriter, StripsCoverEveryRowAndAreAllListed) {
  struct TStrips {
    // With strips asked for, the rows per strip are height / asked, rounded down but at least 1:
    // 100 / 7 = 14 rows, which needs 8 strips, and 10 / 200 becomes 1 row. With 0 asked the writer
    // chooses by the amount of data.
    int32_t width, height, asked;
    bl::TIOTIFFCompression comp;
    int32_t rowsPerStrip, strips;
  };
  const TStrips cases[] = {
      {300, 300, 0, bl::ioTIFF_UNCOMPRESSED, 300, 1},  // 270,000 bytes: one strip
      {30, 100, 7, bl::ioTIFF_UNCOMPRESSED, 14, 8},    // 7 x 14 + 2
      {30, 10, 7, bl::ioTIFF_LZW, 1, 10},              // fewer rows than a strip each
      {30, 10, 200, bl::ioTIFF_PACKBITS, 1, 10},       // more strips than rows
      {30, 100, 7, bl::ioTIFF_ZIP, 100, 1},            // Deflate writes one strip
      {1000, 600, 0, bl::ioTIFF_LZW, 200, 3},          // 1,800,000 bytes of bitmap
  };
  TScratch dir("tiffw");
  for (const TStrips& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " rows, " + std::to_string(c.asked) + " strips asked");
    std::unique_ptr<TBLBitmap> b = ColourImage(c.width, c.height);
    TIOParams p;
    p.SetTIFF_StripCount(c.asked);
    SetCompression(p, c.comp);
    const TResult r = WriteTIFF(b.get(), p);
    ASSERT_FALSE(r.aborting);
    pngtest::WriteFile(dir / "s.tif", r.bytes);
    const TDumpDir d = Dump(dir / "s.tif").at(0);
    EXPECT_EQ(Joined(d, 278), std::to_string(c.rowsPerStrip));
    // Checked first because d.at(273) would throw on a missing tag. The cases have at most ten
    // strips, so the comparison of list sizes relies on tiffdump printing that many values in
    // full.
    ASSERT_EQ(d.count(273), 1u);
    EXPECT_EQ(d.at(273).size(), static_cast<size_t>(c.strips));
    EXPECT_EQ(d.at(279).size(), static_cast<size_t>(c.strips));
    // Strips follow each other without gaps or empty ones.
    for (size_t i = 0; i + 1 < d.at(273).size(); ++i) {
      // Offset plus size of a strip has to be the offset of the next one. The loop ends one short
      // of the last strip, which has no successor; the pixel comparison covers that one.
      EXPECT_EQ(std::stoul(d.at(273)[i]) + std::stoul(d.at(279)[i]), std::stoul(d.at(273)[i + 1]));
      EXPECT_GT(std::stoul(d.at(279)[i]), 0u);
    }
    EXPECT_EQ(pngtest::MaxDifference(Expected(*b, false), Magick(dir / "s.tif")), 0);
  }
}

// ---- Pages inserted --------------------------------------------------------

TEST_F(TiffWriter, InsertedPagesGoBeforeTheIndexOrAtTheEnd) {
  TScratch dir("tiffw");
  auto a = ColourImage(11, 5);
  auto b = FewColours(12, 6, 5);
  auto c = OneBit(13, 7);
  TIOParams pa;
  TResult r = WriteTIFF(a.get(), pa);
  ASSERT_EQ(r.pages, 1);
  TIOParams pb;
  pb.SetTIFF_ImageIndex(9);  // past the end: appended
  SetCompression(pb, bl::ioTIFF_LZW);
  // Each insertion takes the file the previous one produced. The pages go from a to a b, then c a
  // b, then c a a b, where the last step puts a second copy of a at index 2. The widths 13, 11,
  // 11, 12 below show that order.
  r = WriteTIFF(b.get(), pb, r.bytes, true);
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.pages, 2);
  TIOParams pc;
  pc.SetTIFF_ImageIndex(0);
  pc.SetSamplesPerPixel(1);
  pc.SetBitsPerSample(1);
  SetCompression(pc, bl::ioTIFF_G4FAX);
  r = WriteTIFF(c.get(), pc, r.bytes, true);
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.pages, 3);
  TIOParams pd;
  pd.SetTIFF_ImageIndex(2);  // before the last page
  r = WriteTIFF(a.get(), pd, r.bytes, true);
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.pages, 4);
  pngtest::WriteFile(dir / "pages.tif", r.bytes);
  const std::vector<TDumpDir> dirs = Dump(dir / "pages.tif");
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(Joined(dirs[0], 256), "13");
  EXPECT_EQ(Joined(dirs[1], 256), "11");
  EXPECT_EQ(Joined(dirs[2], 256), "11");
  EXPECT_EQ(Joined(dirs[3], 256), "12");
  // Every page decodes.
  const std::vector<TBLBitmap*> order = {c.get(), a.get(), a.get(), b.get()};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pngtest::MaxDifference(Expected(*order[i], false), Magick(dir / ("pages.tif[" + std::to_string(i) + "]"))),
              0);
  }
}

TEST_F(TiffWriter, DispatcherSavesAndInsertsPages) {
  TScratch dir("tiffw");
  const std::string file = dir / "d.tif";
  bl::TPelmoraIO first;
  first.BLBitmap()->AssignEx(ColourImage(9, 6).get(), false);
  first.Params().SetTIFF_Compression(bl::ioTIFF_LZW);
  first.SaveToFileTIFF(file);
  ASSERT_FALSE(first.Aborting());
  bl::TPelmoraIO second;
  auto grey = GreyRGB(7, 5);
  // The page inserted at index 0 is grey and smaller than the one already in the file, so a reader
  // that picked the wrong page would be caught by the comparison at the end.
  second.BLBitmap()->AssignEx(grey.get(), false);
  second.Params().SetSamplesPerPixel(1);
  second.Params().SetTIFF_ImageIndex(0);
  // The return value counts the pages in the file after the insertion, and loading a single page
  // below reports the same total.
  EXPECT_EQ(second.InsertToFileTIFF(file), 2);
  ASSERT_FALSE(second.Aborting());
  bl::TPelmoraIO reader;
  reader.Params().SetTIFF_ImageIndex(0);
  EXPECT_EQ(reader.LoadFromFileTIFF(file), 2);
  ASSERT_FALSE(reader.Aborting());
  EXPECT_EQ(pngtest::MaxDifference(Expected(*grey, false), Expected(*reader.BLBitmap(), false)), 0);
}

TEST_F(TiffWriter, PagesGoIntoFilesOthersWrote) {
  TScratch dir("tiffw");
  pngtest::RequireTool(kConvert);
  ASSERT_TRUE(dir.Run(std::string(kConvert) + " -size 20x10 gradient:red-blue -size 30x15 gradient:green-white" +
                      " -compress lzw multi.tif"));
  const Bytes theirs = pngtest::ReadFile(dir / "multi.tif");
  // The foreign pages are decoded before the insertion, and the results after it must be equal
  // without tolerance: adding a page must not recode the others.
  const TRGBAPixels first = Magick(dir / "multi.tif[0]"), second = Magick(dir / "multi.tif[1]");
  auto ours = FewColours(17, 9, 4);
  TIOParams p;
  p.SetTIFF_ImageIndex(1);
  p.SetSamplesPerPixel(1);
  const TResult r = WriteTIFF(ours.get(), p, theirs, true);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.pages, 3);
  pngtest::WriteFile(dir / "more.tif", r.bytes);
  ASSERT_EQ(Dump(dir / "more.tif").size(), 3u);
  EXPECT_EQ(Magick(dir / "more.tif[0]"), first);
  EXPECT_EQ(pngtest::MaxDifference(Expected(*ours, false), Magick(dir / "more.tif[1]")), 0);
  EXPECT_EQ(Magick(dir / "more.tif[2]"), second);
  // Their bytes are untouched but for the one pointer to the new page.
  int changed = 0;
  // Only the length of the original is compared, as new data is appended behind it. The
  // next-directory pointer of the first page is four bytes wide; fewer than four may differ when
  // some bytes of the old and new offset happen to agree.
  for (size_t i = 0; i < theirs.size(); ++i) changed += theirs[i] != r.bytes[i];
  EXPECT_LE(changed, 4);
}

// The value field of a tag in the first directory, read from the bytes.
uint32_t EntryValue(const Bytes& B, uint16_t Tag) {
  // Bytes 4 to 7 of the header hold the offset of the first directory. It begins with a 16-bit
  // count, followed by entries of 12 bytes: tag, type, count and value. No range is checked, so
  // this is for complete little-endian files only.
  const uint32_t ifd = GetLE32(B.data() + 4);
  const uint16_t n = bl::GetLE16(B.data() + ifd);
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t* e = B.data() + ifd + 2 + 12 * i;
    // A value that fits four bytes stands here itself; a longer one is replaced by its offset in
    // the file. The order test asks for tags with longer values, so it compares positions.
    if (bl::GetLE16(e) == Tag) return GetLE32(e + 8);
  }
  ADD_FAILURE() << "no tag " << Tag;
  return 0;
}

TEST_F(TiffWriter, DataLiesInTheOrderOfTheTagsAndTheDirectoryLast) {
  auto b = FewColours(30, 40, 9);
  TIOParams p;
  p.SetSamplesPerPixel(1);
  p.SetTIFF_StripCount(4);
  // Each of these texts is longer than four bytes, so it lies outside the directory and its entry
  // gives an offset. A very short name would sit in the entry itself and break the comparison of
  // positions.
  p.SetTIFF_DocumentName("Document name");
  p.SetTIFF_PageName("Page name");
  p.SetTIFF_ImageDescription("Description");
  SetCompression(p, bl::ioTIFF_PACKBITS);
  const TResult r = WriteTIFF(b.get(), p);
  ASSERT_FALSE(r.aborting);
  // The expected order in the file, which is not purely numerical: the data of 269 follows that of
  // 282.
  const std::vector<uint16_t> order = {270, 282, 269, 273, 279, 285, 320};
  for (size_t i = 0; i + 1 < order.size(); ++i)
    EXPECT_LT(EntryValue(r.bytes, order[i]), EntryValue(r.bytes, order[i + 1])) << order[i];
  // Four strips need a list of offsets, so the entry of 273 leads to the list and the list's first
  // value leads to the pixels. The pixels have to lie after the document name and before that
  // list, which can only be written once the strip positions are known.
  const uint32_t firstStrip = GetLE32(r.bytes.data() + EntryValue(r.bytes, 273));
  EXPECT_LT(EntryValue(r.bytes, 269), firstStrip);
  EXPECT_GT(EntryValue(r.bytes, 273), firstStrip);
  // The directory at an even place after all data, and the end of the file.
  const uint32_t ifd = GetLE32(r.bytes.data() + 4);
  // TIFF requires directories to begin on a word boundary.
  EXPECT_EQ(ifd % 2, 0u);
  EXPECT_GT(ifd, EntryValue(r.bytes, 320));
  // A two-byte count, 12 bytes per entry and the four-byte next pointer make up the directory, and
  // the file has to end right after it.
  EXPECT_EQ(ifd + 2 + 12 * bl::GetLE16(r.bytes.data() + ifd) + 4, r.bytes.size());
}

TEST_F(TiffWriter, InsertionIsRefusedWhereAPageCannotGo) {
  TScratch dir("tiffw");
  auto a = ColourImage(11, 5);
  TIOParams pa;
  const Bytes ours = WriteTIFF(a.get(), pa).bytes;
  pngtest::WriteFile(dir / "ours.tif", ours);
  // tiffcp rewrites our own file with big-endian byte order (-B) and as BigTIFF (-8), so these
  // inputs are valid files that differ only in their layout.
  ASSERT_TRUE(dir.Run(std::string(kTiffcp) + " -B ours.tif mm.tif"));
  ASSERT_TRUE(dir.Run(std::string(kTiffcp) + " -8 ours.tif big.tif"));
  Bytes looped = ours;
  {
    // The first directory's next pointer points back at itself.
    const uint32_t ifd = looped[4] | looped[5] << 8 | looped[6] << 16 | static_cast<uint32_t>(looped[7]) << 24;
    const uint32_t n = looped[ifd] | looped[ifd + 1] << 8;
    // The next pointer follows the two-byte count and n entries of 12 bytes.
    std::memcpy(&looped[ifd + 2 + 12 * n], &ifd, 4);
  }
  Bytes pastEnd = ours;
  // The file is so small that the upper two offset bytes are zero. Setting the lower two gives
  // 0xFFF0 = 65520, far behind its end.
  pastEnd[4] = 0xF0;
  pastEnd[5] = 0xFF;
  const std::vector<std::pair<const char*, Bytes>> files = {
      {"big-endian", pngtest::ReadFile(dir / "mm.tif")},
      {"BigTIFF", pngtest::ReadFile(dir / "big.tif")},
      {"directory loop", looped},
      {"offset past the end", pastEnd},
      {"not a TIFF", Bytes(64, 'x')},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(bytes.empty());
    TIOParams p;
    // An index past the last page makes the writer follow the chain of directories to its end,
    // which is what brings it to the loop.
    p.SetTIFF_ImageIndex(5);
    const TResult r = WriteTIFF(a.get(), p, bytes, true);
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.pages, 0);
    // A refusal must leave the file byte for byte as it was, since the caller may still need it.
    EXPECT_EQ(r.bytes, bytes);
  }
}

// ---- Metadata ---------------------------------------------------------------

TEST_F(TiffWriter, MetadataReachesOtherReaders) {
  TScratch dir("tiffw");
  auto b = ColourImage(16, 8);
  TIOParams p;
  p.SetDpiX(150);
  p.SetDpiY(75);
  p.SetTIFF_ImageDescription("A test page");
  p.SetTIFF_DocumentName("Document");
  p.SetTIFF_PageName("First");
  p.SetTIFF_PageNumber(0);
  p.SetTIFF_PageCount(3);
  p.IPTC_Info()->AddStringItem(2, 120, "A caption of odd size");
  p.SetXMP_Info("<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/tiff</dc:format>"
                "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
  p.InputICCProfile()->Assign_sRGBProfile();
  SetCompression(p, bl::ioTIFF_LZW);
  const TResult r = WriteTIFF(b.get(), p);
  ASSERT_FALSE(r.aborting);
  pngtest::WriteFile(dir / "m.tif", r.bytes);
  pngtest::RequireTool(kExiftool);
  const pngtest::TRun run = Shell(std::string(kExiftool) +
                                      " -s -s -s -XResolution -YResolution -ResolutionUnit -ImageDescription"
                                      " -DocumentName -PageName -PageNumber -Caption-Abstract -Format"
                                      " -ProfileDescription " +
                                      Quote(dir / "m.tif"),
                                  false);
  EXPECT_EQ(run.status, 0);
  // With -s three times exiftool prints bare values, one per line and in the order asked. A
  // missing tag would print no line and shift the rest, so the whole text is compared at once.
  EXPECT_EQ(run.output,
            "150\n75\ninches\nA test page\nDocument\nFirst\n0 3\nA caption of odd size\nimage/tiff\n" +
                p.InputICCProfile()->Description() + "\n");
  // exiftool finds nothing amiss in the structure.
  const pngtest::TRun validate = Shell(std::string(kExiftool) + " -validate -warning -a " + Quote(dir / "m.tif"), false);
  EXPECT_EQ(validate.output.find("Warning"), std::string::npos) << validate.output;

  // The rows exiftool does not judge, by tiffdump.
  p.SetTIFF_PhotoshopImageResources({'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 0});
  {
    auto layers = std::make_unique<vcl::TMemoryStream>();
    // The text has 35 characters; the count of 36 includes the terminating zero.
    layers->WriteBuffer("Adobe Photoshop Document Data Block", 36);
    // The stream is moved into the parameters, which own it from here on.
    p.SetTIFF_PhotoshopImageSourceData(std::move(layers));
  }
  p.SetTIFF_XPos(2);
  p.SetTIFF_NewSubfileType(2);
  const TResult r2 = WriteTIFF(b.get(), p);
  ASSERT_FALSE(r2.aborting);
  pngtest::WriteFile(dir / "m2.tif", r2.bytes);
  const TDumpDir d = Dump(dir / "m2.tif").at(0);
  EXPECT_EQ(Joined(d, 34377 | 0x10000), "12");
  EXPECT_EQ(Joined(d, 37724 | 0x10000), "36");
  EXPECT_EQ(Joined(d, 286), "2");
  // Only the X position was set, so the Y position must not appear with a default value.
  EXPECT_EQ(Joined(d, 287), "-");
  EXPECT_EQ(Joined(d, 254), "2");
  // The IPTC data padded to whole LONGs.
  EXPECT_EQ(std::stoul(Joined(d, 33723 | 0x10000)), (p.IPTC_Info()->SaveToStandardBuffer(false).size() + 3) / 4);
}

TEST_F(TiffWriter, EXIFDirectoryWithPixels) {
  TScratch dir("tiffw");
  auto b = ColourImage(16, 8);
  TIOParams p;
  // Clears the EXIF fields first; done after the lines below, it would wipe the values they set.
  p.ResetEXIF();
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_Make("Tolvane Optics");
  p.SetEXIF_ISOSpeedRatings(0, 400);
  const TResult r = WriteTIFF(b.get(), p);
  ASSERT_FALSE(r.aborting);
  pngtest::WriteFile(dir / "e.tif", r.bytes);
  const pngtest::TRun run =
      Shell(std::string(kExiftool) + " -s -s -s -Make -ISO -ImageWidth " + Quote(dir / "e.tif"), false);
  // ImageWidth belongs to the page itself, so this also shows that the EXIF data left the ordinary
  // tags readable.
  EXPECT_EQ(run.output, "Tolvane Optics\n400\n16\n");
  EXPECT_EQ(pngtest::MaxDifference(Expected(*b, false), Magick(dir / "e.tif")), 0);
}

// ---- Failures ---------------------------------------------------------------

using TShortStream = codectest::TLimitedStream;

TEST_F(TiffWriter, ShortWritesAbortWithoutADirectory) {
  auto b = ColourImage(64, 64);
  for (const bl::TIOTIFFCompression comp :
       {bl::ioTIFF_UNCOMPRESSED, bl::ioTIFF_LZW, bl::ioTIFF_PACKBITS, bl::ioTIFF_ZIP, bl::ioTIFF_JPEG}) {
    TIOParams whole;
    SetCompression(whole, comp);
    // A complete write comes first to learn the file's size, because the limits below depend on it
    // and it differs between compressions.
    const int64_t size = static_cast<int64_t>(WriteTIFF(b.get(), whole).bytes.size());
    // Cut in the header, in the image data, in the directory.
    for (const int64_t limit : {int64_t{4}, size / 2, size - 3}) {
      SCOPED_TRACE(std::to_string(comp) + " limit " + std::to_string(limit));
      TShortStream s(limit);
      TIOParams p;
      SetCompression(p, comp);
      bool aborting = false;
      bl::TProgressRec progress;
      bl::InitSilentProgressRec(aborting, true, progress);
      EXPECT_EQ(bl::WriteTIFFStream(s, false, b.get(), progress, p), 0);
      EXPECT_TRUE(aborting);
      // The header stays the placeholder: no directory is announced.
      if (s.Size() >= 8) {
        EXPECT_EQ(GetLE32(static_cast<const uint8_t*>(s.Memory()) + 4), 0u);
      }
    }
  }
}

// Positions far into a stream without the bytes: writes only count.
class TFarStream : public vcl::TStream {
public:
  // Position and size both begin at Start, so the stream looks like one already filled to that
  // point without using any memory.
  explicit TFarStream(int64_t Start) : fPos(Start), fSize(Start) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // Claims that all bytes were taken, so the writer sees no short write and the size of the
  // offsets is the only thing that can stop it.
  int64_t Write(const void*, int64_t Count) override {
    fPos += Count;
    fSize = std::max(fSize, fPos);
    return Count;
  }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    fPos = Origin == vcl::soBeginning ? Offset : Origin == vcl::soCurrent ? fPos + Offset : fSize + Offset;
    return fPos;
  }
  int64_t Size() override { return fSize; }
  void SetSize(int64_t NewSize) override { fSize = NewSize; }

private:
  int64_t fPos, fSize;
};

TEST_F(TiffWriter, OffsetsPastFourGigabytesRaise) {
  auto b = ColourImage(64, 64);
  // Starts 100 bytes below 2^32. The uncompressed pixels take 64 * 64 * 3 = 12288 bytes, so what
  // follows them lies at offsets that no longer fit the 32-bit fields of a TIFF.
  TFarStream s((int64_t{1} << 32) - 100);
  TIOParams p;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  try {
    bl::WriteTIFFStream(s, false, b.get(), progress, p);
    // Reached only if the write returns normally. Without this line the test would pass when
    // nothing is raised.
    ADD_FAILURE() << "no exception";
  } catch (const bl::EBLException& e) {
    EXPECT_STREQ(e.what(), "DWord out of range");
  }
}

TEST_F(TiffWriter, EmptyBitmapOrInsertWithoutPixelsFails) {
  TBLBitmap empty;
  TIOParams p;
  TResult r = WriteTIFF(&empty, p);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.pages, 0);
  TIOParams q;
  auto a = ColourImage(4, 4);
  const Bytes file = WriteTIFF(a.get(), q).bytes;
  // A null bitmap is allowed as an argument, but there is no page to insert: the write must abort
  // and leave the file as it was.
  r = WriteTIFF(nullptr, q, file, true);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.bytes, file);
}

// A save the writer gives up says why; the stream that takes no more bytes
// is the contract suite's to check.
TEST_F(TiffWriter, FailedSavesGiveTheirReason) {
  auto picture = ColourImage(16, 16);
  TIOParams q;
  const Bytes file = WriteTIFF(picture.get(), q).bytes;
  Bytes bigEndian = file;
  // Only the byte order mark changes and the rest stays little-endian, so the refusal has to come
  // from the mark alone.
  bigEndian[0] = bigEndian[1] = 'M';
  // The header still points at the directory, which the file no longer holds whole.
  const Bytes cutChain(file.begin(), file.end() - 20);
  TBLBitmap empty;
  struct TCase {
    const char* Name;
    TBLBitmap* Bitmap;
    bool Insert;
    // Makes a new stream for the case when it runs, as the cases need different stream classes and
    // start contents.
    std::function<std::unique_ptr<vcl::TStream>()> Stream;
    bl::TBLFailureKind Kind;
    // A part of the message, not all of it, so the wording around it can change without breaking
    // the test.
    const char* Words;
  };
  auto holding = [](const Bytes& B) {
    // Captures the bytes by value. B may refer to a temporary such as Bytes(64, 'x'), which is
    // gone by the time the stream is made.
    return [B] {
      auto ms = std::make_unique<vcl::TMemoryStream>();
      if (!B.empty()) ms->WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
      ms->SetPosition(0);
      return std::unique_ptr<vcl::TStream>(std::move(ms));
    };
  };
  // The cut file lacks its last 20 bytes. As the directory ends the file, these are the four-byte
  // next pointer, the last entry of 12 bytes and four bytes of the entry before it, so the header
  // leads to a directory that breaks off.
  const std::vector<TCase> cases = {
      {"offsets past 4 GB", picture.get(), false,
       [] { return std::unique_ptr<vcl::TStream>(std::make_unique<TFarStream>((int64_t{1} << 32) - 100)); },
       bl::blfkTooLarge, "4 GB"},
      {"an empty picture", &empty, false, holding({}), bl::blfkNotSupported, "0 x 0 pixels"},
      {"a page into a big-endian file", picture.get(), true, holding(bigEndian), bl::blfkNotSupported, "little-endian"},
      {"a page into a file cut inside its chain", picture.get(), true, holding(cutChain), bl::blfkCutShort,
       "directory"},
      {"a page into a file of no TIFF", picture.get(), true, holding(Bytes(64, 'x')), bl::blfkNotThisFormat,
       "TIFF header"},
      {"a page without pixels", nullptr, true, holding(file), bl::blfkNotSupported, "without pixels"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::unique_ptr<vcl::TStream> stream = c.Stream();
    TIOParams p;
    bool aborting = false;
    bl::TBLFailureRecord record;
    // The record is tied to the address of the abort flag, the same flag the progress record gets.
    // It has to be attached before the write, or the reason would have nowhere to go.
    bl::AttachFailureRecord(&aborting, &record);
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    try {
      EXPECT_EQ(bl::WriteTIFFStream(*stream, c.Insert, c.Bitmap, progress, p), 0);
    } catch (const bl::EBLException&) {
      // Offsets past 4 GB still raise; the reason is recorded first.
    }
    // Stands after the try block so that it runs on both paths. The flag is a local of this loop,
    // and its address must not stay registered once it is gone.
    bl::DetachFailureRecord(&aborting);
    EXPECT_TRUE(aborting);
    const bl::TBLFailure failure = record.Get();
    EXPECT_EQ(failure.Kind, c.Kind) << bl::FailureText(failure);
    EXPECT_NE(failure.Text.find(c.Words), std::string::npos) << bl::FailureText(failure);
  }
}

// ---- PackBits ---------------------------------------------------------------

TEST(TiffPackBits, RunsOfFourOrMoreAndLiteralsOfAtMost128) {
  struct TCase {
    const char* name;
    Bytes row;
    Bytes coded;
  };
  // A run of n equal bytes is coded as 257 - n and the byte, so four sevens give 0xFD 7. A literal
  // of n bytes is coded as n - 1 and the bytes, so six bytes start with 5. Runs of two or three do
  // not break a literal.
  const std::vector<TCase> cases = {
      {"run of four", {7, 7, 7, 7}, {0xFD, 7}},
      {"pairs and triples stay literal", {1, 1, 2, 2, 2, 3}, {5, 1, 1, 2, 2, 2, 3}},
      {"literal then run", {9, 5, 5, 5, 5, 5}, {0, 9, 0xFC, 5}},
      {"single byte", {42}, {0, 42}},
      {"empty", {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    bl::PackBitsEncodeRow(c.row.data(), static_cast<int64_t>(c.row.size()), out);
    EXPECT_EQ(out, c.coded);
  }
  // Long rows: runs split at 128, literals at 128; the decoder gets the row back.
  Bytes row(200, 3);
  // Neighbouring values differ by 7 modulo 256, so these 300 bytes contain no run and must be
  // split as literals of 128, 128 and 44.
  for (int i = 0; i < 300; ++i) row.push_back(static_cast<uint8_t>(i * 7 + 1));
  row.insert(row.end(), 5, 8);
  Bytes out;
  bl::PackBitsEncodeRow(row.data(), static_cast<int64_t>(row.size()), out);
  // 257 - 128 = 129 = 0x81, and for the remaining 72 threes 257 - 72 = 185 = 0xB9. Each run takes
  // two bytes, so the first literal header lies at index 4 and holds 128 - 1.
  EXPECT_EQ(out[0], 0x81);  // 128 threes
  EXPECT_EQ(out[2], 0xB9);  // 72 threes
  EXPECT_EQ(out[4], 127);   // 128 literals
  Bytes back(row.size());
  int64_t used = 0;
  bl::PackBitsDecodeRow(out.data(), static_cast<int64_t>(out.size()), used, 1, back.data(),
                        static_cast<int32_t>(back.size()));
  EXPECT_EQ(back, row);
  // The decoder must use up the coded bytes exactly; any left over would be taken for the start of
  // the next row.
  EXPECT_EQ(used, static_cast<int64_t>(out.size()));
}

}  // namespace
