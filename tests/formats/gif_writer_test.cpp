/*
 * Checks the GIF writer, frame insertion and the header update against independent readers.
 * One-frame tests write a bitmap to memory, walk the blocks with Parse and compare the pixels
 * ImageMagick and Pillow read with those computed from the bitmap. Insertion tests put a frame
 * into GIFs made by hand or by a tool, in a stream or a file, and check the returned frame count
 * along with the bytes. Damage and failure tests require that a refused operation leaves the
 * stream or file as it was. The fixture creates the global settings before each test and frees
 * them afterwards.
 */
#include "formats/raster/gif.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/streams.h"
#include "tests/formats/gif_writer_support.h"

namespace {

using namespace bl;
using namespace gifwritetest;

// TRGB lists blue first, so {0, 0, 255} is red. The file's tables and the RGBA bytes compared
// below run red, green, blue, which is why the order is turned round wherever the two meet.
constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};
constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kYellow{0, 255, 255};

// Six colours, so every reduction keeps them exact.
TRGB Colour(int32_t x, int32_t y) {
  // Each row starts two colours further on, so neighbouring rows differ and a misplaced row shows.
  // Colour(2, 0) is entry 2, a dark red; Colour(1, 1) is entry 3, a green.
  static const TRGB colours[] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 200}, {0, 160, 0}, {90, 40, 10}, {200, 200, 30}};
  return colours[(x + 2 * y) % 6];
}
TRGB Grey(int32_t x, int32_t y) {
  // Six evenly spaced greys from 0 to 5 * 51 = 255, so black and white are both among them.
  const auto v = static_cast<uint8_t>(((x + 2 * y) % 6) * 51);
  return TRGB{v, v, v};
}

// Pixel is a plain function pointer, so a lambda passed here cannot capture anything.
std::unique_ptr<TBLBitmap> Image24(int32_t W, int32_t H, TRGB (*Pixel)(int32_t, int32_t)) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl24RGB(x, y, Pixel(x, y));
  return b;
}

// A copy in Format (a conversion leaves a target of the source's own format
// untouched, so that one is a plain copy).
std::unique_ptr<TBLBitmap> Converted(TBLBitmap& Source, TBLPixelFormat Format) {
  // Copying through the constructor gives the caller a bitmap of its own in either case, so
  // changing the result leaves Source alone.
  if (Source.PixelFormat() == Format) return std::make_unique<TBLBitmap>(&Source);
  auto b = std::make_unique<TBLBitmap>();
  EXPECT_TRUE(b->Allocate(Source.Width(), Source.Height(), Format, blNoFill, 255));
  b->CopyAndConvertFormat(Source);
  return b;
}

void SetAlpha(TBLBitmap& B, uint8_t (*Alpha)(int32_t, int32_t)) {
  TBLBitmap* a = B.AlphaChannel();
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) a->SetPixels_bl8(x, y, Alpha(x, y));
}
// Values at and just below opaque, and fully transparent.
uint8_t SomeAlpha(int32_t x, int32_t y) {
  // The cycle of 7 shares no factor with the 6 of Colour, so a colour meets different alpha values
  // across an image. Of the five distinct values just 255 may come out opaque; 254, 128, 1 and 0
  // must read as transparent.
  static const uint8_t values[] = {255, 0, 254, 255, 128, 1, 255};
  return values[(x + 3 * y) % 7];
}

struct Written {
  Bytes Data;
  bool Aborting = false;
};

// Params is not const because the writer may change it: the alpha test below reads back a
// transparency flag that it never set itself.
Written Write(TBLBitmap& Bitmap, TIOParams& Params) {
  Written w;
  vcl::TMemoryStream stream;
  TProgressRec progress;
  // The progress record is tied to w.Aborting, so an abort during the write is seen by the caller
  // through the result.
  InitSilentProgressRec(w.Aborting, true, progress);
  WriteGIFStream(stream, &Bitmap, Params, progress);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  // The bytes are copied out because the stream's memory goes away on return.
  w.Data.assign(p, p + stream.Size());
  return w;
}

// RGBA of an image as the oracles should read it: the bitmap's colours,
// transparent where Alpha is below 255.
Bytes ExpectedRGBA(TBLBitmap& Bitmap, TBLBitmap* Alpha) {
  // Going through 24 bits lets one loop serve palette, grey, CMYK and other formats, with the
  // library's own conversion as the reference for their colours.
  auto rgb = Converted(Bitmap, bl24RGB);
  Bytes out;
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    for (int32_t x = 0; x < Bitmap.Width(); ++x) {
      const TRGB c = rgb->GetPixels_bl24RGB(x, y);
      // GIF knows no partial transparency, so the threshold is sharp: alpha 254 already gives 0 in
      // the expected bytes, and 255 stays opaque.
      const bool clear = Alpha != nullptr && Alpha->GetPixels_bl8(x, y) < 255;
      out.insert(out.end(), {c.r, c.g, c.b, static_cast<uint8_t>(clear ? 0 : 255)});
    }
  return out;
}

// Colour channels of transparent pixels mean nothing: compare them as 0.
Bytes ClearTransparent(Bytes Rgba) {
  for (size_t i = 0; i + 3 < Rgba.size(); i += 4)
    if (Rgba[i + 3] == 0) Rgba[i] = Rgba[i + 1] = Rgba[i + 2] = 0;
  return Rgba;
}

// Both oracles read File as Expected (RGBA), and giflib reads the whole
// file. (giftext itself stops at a comment extension without data, which
// the format allows and giflib's reader takes.)
void ExpectOraclesRead(const Bytes& File, const Bytes& Expected) {
  Folder dir("gifwrite");
  dir.Write("x.gif", File);
  // Both sides are cleared first, since the readers may report different colours under a
  // transparent pixel. Comparing hex text makes a mismatch readable in the test log.
  EXPECT_EQ(HexOf(ClearTransparent(MagickFrame(dir, "x.gif"))), HexOf(ClearTransparent(Expected))) << "ImageMagick";
  std::string log;
  const auto frames = PillowFrames(dir, "x.gif", &log);
  // Guards the access to frames[0]. A failure returns from this helper alone, so the calling test
  // goes on, without the gif2rgb check.
  ASSERT_EQ(frames.size(), 1u) << log;
  EXPECT_EQ(HexOf(ClearTransparent(frames[0])), HexOf(ClearTransparent(Expected))) << "Pillow";
  std::string log2;
  EXPECT_TRUE(dir.Run("gif2rgb -o x.rgb x.gif", &log2)) << log2;
}

class GifWriter : public ::testing::Test {
protected:
  // The settings are global state, so they are created anew for each test and nothing carries over
  // from one to the next.
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
};

// ---- One-frame files ------------------------------------------------------------

TEST_F(GifWriter, EveryPixelFormatReadsBackAsItsColours) {
  struct Case {
    TBLPixelFormat Format;
    int32_t Bits;
    bool GreyImage;
  };
  const Case cases[] = {{bl1g, 1, true},     {bl8p, 8, false},     {bl8g, 8, true},     {bl16g, 8, true},
                        {bl24RGB, 8, false}, {bl32RGB, 8, false},  {bl48RGB, 8, false}, {blCMYK, 8, false},
                        {blCIELab, 8, false}, {bl24RGB, 4, false}, {bl8p, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << int(c.Format) << ", " << c.Bits << " bits");
    // The source is limited to what the target format can hold: black and white for bl1g, greys
    // for the grey formats. The comparison then tests the writer and not the loss of a conversion.
    auto source = Image24(7, 5, c.Format == bl1g ? [](int32_t x, int32_t y) { return (x + y) % 3 ? kWhite : kBlack; }
                                               : c.GreyImage ? Grey : Colour);
    auto image = Converted(*source, c.Format);
    TIOParams params;
    params.SetBitsPerSample(c.Bits);
    const Written w = Write(*image, params);
    ASSERT_FALSE(w.Aborting);
    File f;
    ASSERT_TRUE(Parse(w.Data, f));
    // Three bytes for each of 2^Bits entries: 8 bits give 768, 3 bits give 24 and 1 bit gives 6.
    // The table keeps its full size even though the images use at most six colours.
    EXPECT_EQ(f.GlobalTable.size(), 3u << c.Bits);
    ExpectOraclesRead(w.Data, ExpectedRGBA(*image, nullptr));
  }
}

TEST_F(GifWriter, AlphaBelowOpaqueIsTransparentInEveryWay) {
  struct Case {
    const char* Name;
    std::function<std::unique_ptr<TBLBitmap>()> Make;
    int32_t Bits;
    size_t TableEntries;
    // The last entry of the table at 4 and 8 bits (15 and 255). At 1 bit it is 2, right after the
    // two colours; three entries do not fit a power of two, so the table grows to 4.
    uint8_t TransparentIndex;
  };
  // Red where x and y are both odd, blue elsewhere: two colours that are not black and white, so a
  // one-bit table has to carry the image's own.
  auto twoColour = [](int32_t x, int32_t y) { return (x * y) % 2 ? kRed : kBlue; };
  const Case cases[] = {
      {"24-bit", [] { return Image24(9, 4, Colour); }, 8, 256, 255},
      {"palette", [] { return Converted(*Image24(9, 4, Colour), bl8p); }, 8, 256, 255},
      {"4 bits", [] { return Image24(9, 4, Colour); }, 4, 16, 15},
      // One bit with alpha needs a third entry: black, white, transparent.
      {"1 bit, black and white", [] { return Converted(*Image24(9, 4, Grey), bl1g); }, 1, 4, 2},
      {"1 bit, two colours", [&] { return Image24(9, 4, twoColour); }, 1, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto image = c.Make();
    SetAlpha(*image, SomeAlpha);
    TIOParams params;
    params.SetBitsPerSample(c.Bits);
    const Written w = Write(*image, params);
    ASSERT_FALSE(w.Aborting);
    // The test sets alpha alone; the writer has to turn this flag on in the caller's parameters.
    EXPECT_TRUE(params.GIF_FlagTranspColor());
    File f;
    ASSERT_TRUE(Parse(w.Data, f));
    EXPECT_EQ(f.GlobalTable.size(), 3 * c.TableEntries);
    const Block* control = f.Find(0x21, 0xF9);
    ASSERT_NE(control, nullptr);
    // The control's data is flags, delay low, delay high, transparent index. Bit 0 of byte 0 says
    // whether byte 3 counts, so both are checked.
    EXPECT_EQ(control->SubBlocks[0][0] & 1, 1);
    EXPECT_EQ(control->SubBlocks[0][3], c.TransparentIndex);
    ExpectOraclesRead(w.Data, ExpectedRGBA(*image, image->AlphaChannel()));
  }
}

TEST_F(GifWriter, FourthBytesOfA32BitImageAreItsAlpha) {
  auto image = Converted(*Image24(6, 3, Colour), bl32RGB);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      // Reads the whole pixel back first, so that storing it changes the fourth byte and keeps the
      // colour.
      TRGBA p = image->GetPixels_bl32RGB(x, y);
      p.a = SomeAlpha(x, y);
      image->SetPixels_bl32RGB(x, y, p);
    }
  // Declares that the fourth bytes carry alpha. The expected side uses a separate alpha bitmap
  // with the same values, because here the alpha lives inside the pixels.
  image->SetAlphaLocation(iaRGBA);
  TIOParams params;
  const Written w = Write(*image, params);
  ASSERT_FALSE(w.Aborting);
  TBLBitmap alpha(6, 3, bl8g, 0, 255);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 6; ++x) alpha.SetPixels_bl8(x, y, SomeAlpha(x, y));
  ExpectOraclesRead(w.Data, ExpectedRGBA(*image, &alpha));
}

// Palette indices the written table does not reach take the nearest
// colour it has, instead of reaching the encoder as codes past the table or
// as the transparent index.
TEST_F(GifWriter, PaletteIndicesPastTheTableTakeTheNearestColour) {
  struct Case {
    const char* Name;
    int32_t Bits;
    bool Alpha;
    uint8_t Index;
    TRGB Stored, Expected;
  };
  // At 2 bits the table ends at index 3, so 200 and 201 must become one of black, red, green and
  // blue: {10, 10, 250} is nearest to red, {240, 0, 0} to blue. With alpha at 8 bits, 255 is taken
  // by transparency, and {10, 200, 12} falls to entry 7, two steps of green away.
  const Case cases[] = {
      {"2 bits", 2, false, 200, {10, 10, 250}, kRed},
      {"2 bits, far", 2, false, 201, {240, 0, 0}, kBlue},
      {"8 bits with alpha: 255 is transparent", 8, true, 255, {10, 200, 12}, {10, 198, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBLBitmap image(4, 2, bl8p, 0, 255);
    // Fills the palette with a ramp of distinct colours first; the fixed entries and the stored
    // colour set below then overwrite their places, so they have to come after it.
    for (int32_t i = 0; i < 256; ++i) image.SetPalette(i, TRGB{uint8_t(i), uint8_t(i / 2), 128});
    image.SetPalette(0, kBlack);
    image.SetPalette(1, kRed);
    image.SetPalette(2, kGreen);
    image.SetPalette(3, kBlue);
    image.SetPalette(7, {10, 198, 12});
    image.SetPalette(c.Index, c.Stored);
    // Marks all 256 entries as used, so the indices past the written table stand for real colours
    // of the image.
    image.SetPaletteUsed(256);
    const uint8_t pixels[8] = {0, 1, 2, 3, c.Index, c.Index, 1, 0};
    for (int32_t i = 0; i < 8; ++i) image.SetPixels_bl8(i % 4, i / 4, pixels[i]);
    // Alpha that is opaque throughout still reserves the transparent index but makes no pixel
    // transparent, so each pixel is expected with 255.
    if (c.Alpha) SetAlpha(image, [](int32_t, int32_t) -> uint8_t { return 255; });
    TIOParams params;
    params.SetBitsPerSample(c.Bits);
    const Written w = Write(image, params);
    ASSERT_FALSE(w.Aborting);
    Bytes expected;
    for (int32_t i = 0; i < 8; ++i) {
      // Pixels within the table must keep their exact palette colour; the replacement applies to
      // the one index under test.
      const TRGB p = pixels[i] == c.Index ? c.Expected : image.GetPalette(pixels[i]);
      expected.insert(expected.end(), {p.r, p.g, p.b, 255});
    }
    ExpectOraclesRead(w.Data, expected);
  }
}

TEST_F(GifWriter, FieldsAreClampedAndSizesPastTheFormatRefused) {
  struct Case {
    const char* Name;
    int32_t Bits, X, Y, Delay;
    std::vector<std::string> Shown;
  };
  // 16-bit fields saturate and do not wrap: 70000 becomes 65535 where cutting off bits would give
  // 4464, and -5 becomes 0. Bits per sample are held between 1 and 8, so 0 is written as 1 and 16
  // as 8.
  const Case cases[] = {
      {"positions and delay past 16 bits", 8, 70000, -5, 100000, {"Left = 65535, Top = 0", "DelayTime: 65535"}},
      {"no bits per sample", 0, 3, 4, 7, {"BitsPerPixel = 1", "Left = 3, Top = 4", "DelayTime: 7"}},
      {"16 bits per sample", 16, 0, 0, 0, {"BitsPerPixel = 8"}},
  };
  Folder dir("gifwrite");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto image = Image24(5, 3, Colour);
    TIOParams params;
    params.SetBitsPerSample(c.Bits);
    params.SetGIF_XPos(c.X);
    params.SetGIF_YPos(c.Y);
    params.SetGIF_DelayTime(c.Delay);
    const Written w = Write(*image, params);
    ASSERT_FALSE(w.Aborting);
    dir.Write("x.gif", w.Data);
    const std::string text = GifText(dir, "x.gif");
    for (const std::string& s : c.Shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
  // 65536 is the first size a 16-bit field cannot hold, tried once as width and once as height.
  // Sizes are refused where positions are clamped, since a clamped size would no longer match the
  // pixels.
  for (const auto& [w, h] : {std::pair{65536, 1}, std::pair{1, 65536}}) {
    TBLBitmap image(w, h, bl8p, 0, 255);
    TIOParams params;
    vcl::TMemoryStream stream;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    EXPECT_THROW(WriteGIFStream(stream, &image, params, progress), EBLException) << w << " x " << h;
    // The refusal has to come before the first byte is written, so the caller is not left with
    // part of a header.
    EXPECT_EQ(stream.Size(), 0);
  }
  // The largest width that fits, so the limit is shown to lie between 65535 and 65536. The header
  // holds the width at bytes 6 and 7.
  TBLBitmap widest(65535, 1, bl8p, 0, 255);
  TIOParams params;
  File f;
  ASSERT_TRUE(Parse(Write(widest, params).Data, f));
  EXPECT_EQ(Le16(f.Header, 6), 65535);
}

TEST_F(GifWriter, ControlAndDescriptorCarryTheParameters) {
  auto image = Image24(8, 5, Colour);
  TIOParams params;
  params.SetGIF_DelayTime(25);
  params.SetGIF_Action(ioGIF_RestorePrev);
  params.SetGIF_Interlaced(true);
  params.SetGIF_FlagTranspColor(true);
  params.SetGIF_TranspColor(Colour(2, 0));
  params.SetGIF_Background(Colour(3, 0));
  const Written w = Write(*image, params);
  ASSERT_FALSE(w.Aborting);
  File f;
  ASSERT_TRUE(Parse(w.Data, f));
  const Block* control = f.Find(0x21, 0xF9);
  ASSERT_NE(control, nullptr);
  // The index is read from the file because the order of the table is the writer's choice; the
  // test fixes the colour found there and not its position.
  const uint8_t transparent = control->SubBlocks[0][3];
  auto entry = [&](uint8_t i) {
    return TRGB{f.GlobalTable[3 * i + 2], f.GlobalTable[3 * i + 1], f.GlobalTable[3 * i]};
  };
  EXPECT_EQ(entry(transparent), Colour(2, 0));
  // Byte 11 of the header is the background's index into the global table.
  EXPECT_EQ(entry(f.Header[11]), Colour(3, 0));

  Folder dir("gifwrite");
  dir.Write("x.gif", w.Data);
  const std::string text = GifText(dir, "x.gif");
  // RestorePrev must appear as disposal 3, and the index giftext prints must equal the one found
  // by walking the blocks.
  for (const std::string& s : std::vector<std::string>{"Disposal Mode: 3", "Transparency on: yes", "DelayTime: 25",
                                                       "Image is Interlaced",
                                                       "Transparent Index: " + std::to_string(transparent)})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  // Interlaced rows land where they belong; the transparent colour reads
  // as transparent.
  Bytes expected = ExpectedRGBA(*image, nullptr);
  // With five rows, interlaced data comes in the order 0, 4, 2, 1, 3, so a wrong row order shows
  // in the comparison. Pixels of the chosen colour are turned transparent here by colour, since
  // the image has no alpha.
  for (size_t i = 0; i < expected.size(); i += 4)
    if (TRGB{expected[i + 2], expected[i + 1], expected[i]} == Colour(2, 0)) expected[i + 3] = 0;
  ExpectOraclesRead(w.Data, expected);
}

// A background or transparent colour the image lacks takes the nearest
// entry of the table, never an index past it; a version that is no GIF
// version gives the default one.
TEST_F(GifWriter, ColoursTheImageLacksTakeTheNearestEntry) {
  auto image = Image24(6, 2, Colour);
  TIOParams params;
  // Eight entries hold the image's six colours, and neither colour requested below is one of them.
  params.SetBitsPerSample(3);
  params.SetGIF_FlagTranspColor(true);
  params.SetGIF_Background(TRGB{0, 150, 10});  // near {0, 160, 0}
  params.SetGIF_TranspColor(TRGB{250, 250, 250});
  params.SetGIF_Version("GIF");
  const Written w = Write(*image, params);
  File f;
  ASSERT_TRUE(Parse(w.Data, f));
  EXPECT_EQ(std::string(f.Header.begin(), f.Header.begin() + 6), "GIF89a");
  auto entry = [&](uint8_t i) {
    // An index past the eight entries yields {1, 2, 3}, which matches neither expected colour, so
    // the test fails cleanly instead of reading beyond the table.
    return i < 8 ? TRGB{f.GlobalTable[3 * i + 2], f.GlobalTable[3 * i + 1], f.GlobalTable[3 * i]} : TRGB{1, 2, 3};
  };
  EXPECT_EQ(entry(f.Header[11]), (TRGB{0, 160, 0}));
  EXPECT_EQ(entry(f.Find(0x21, 0xF9)->SubBlocks[0][3]), kWhite);
}

TEST_F(GifWriter, CommentsAreWrittenInWholeSubBlocksOfBytes) {
  const std::string longLine(300, 'x');
  struct Case {
    const char* Name;
    std::vector<std::string> Lines;
    std::vector<std::string> SubBlocks;
  };
  // A sub-block holds at most 255 bytes, so the line of 300 splits into 255 and 45. Empty lines
  // give no sub-block, because a length of 0 would end the comment. The accented letter arrives as
  // two UTF-8 bytes and is written as the single byte 0xE9.
  const Case cases[] = {
      {"none", {}, {}},
      {"plain, empty, long, accented",
       {"first", "", longLine, "caf\xC3\xA9"},
       {"first", std::string(255, 'x'), std::string(45, 'x'), "caf\xE9"}},
      {"only empty lines", {"", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto image = Image24(3, 2, Colour);
    TIOParams params;
    for (const std::string& s : c.Lines) params.GIF_Comments()->Add(s);
    const Written w = Write(*image, params);
    ASSERT_FALSE(w.Aborting);
    File f;
    ASSERT_TRUE(Parse(w.Data, f));
    // The comment block is expected even without lines to write; it then holds nothing but its
    // terminator.
    ASSERT_EQ(f.Count(0x21, 0xFE), 1);
    std::vector<std::string> got;
    for (const Bytes& s : f.Find(0x21, 0xFE)->SubBlocks) got.emplace_back(s.begin(), s.end());
    EXPECT_EQ(got, c.SubBlocks);
    // It follows the image; the trailer ends the file.
    EXPECT_EQ(f.Blocks.back().Label, 0xFE);
    EXPECT_TRUE(f.Trailer);
    Folder dir("gifwrite");
    dir.Write("x.gif", w.Data);
    const std::string text = GifText(dir, "x.gif");
    EXPECT_NE(text.find("GIF89 comment"), std::string::npos);
    // Without comment data giftext stops at the extension and never prints its closing message, so
    // that check is limited to the cases with data.
    if (!c.SubBlocks.empty()) {
      EXPECT_NE(text.find("GIF file terminated normally"), std::string::npos) << text;
    }
    ExpectOraclesRead(w.Data, ExpectedRGBA(*image, nullptr));
  }
}

using TShortStream = codectest::TLimitedStream;

TEST_F(GifWriter, AShortWriteSetsAbortingWithoutRaising) {
  auto image = Image24(40, 30, Colour);
  TIOParams whole;
  // A complete write comes first to learn the size from which the limits are derived.
  const int64_t size = static_cast<int64_t>(Write(*image, whole).Data.size());
  // The limits stop the write at the very start, inside the 13-byte header, halfway, and with a
  // single byte still to go. The last shows that even a lost final byte is noticed.
  for (int64_t room : {int64_t{0}, int64_t{5}, size / 2, size - 1}) {
    TShortStream stream(room);
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    EXPECT_NO_THROW(WriteGIFStream(stream, image.get(), params, progress));
    EXPECT_TRUE(aborting) << room;
  }
}

// ---- Frame insertion ----------------------------------------------------------

Bytes Rgba(TRGB c) { return {c.r, c.g, c.b, 255}; }

// Result is the number of frames after the insertion, or 0 when it was refused; Data is the GIF as
// it stands afterwards, without the prefix.
struct Inserted {
  int32_t Result = 0;
  bool Aborting = false;
  Bytes Data;
};

Inserted InsertIntoStream(const Bytes& Gif, TBLBitmap& Bitmap, int32_t Index, const TBLProgressEvent& OnProgress = {},
                          int64_t Prefix = 0, int32_t Bits = 8) {
  Inserted r;
  vcl::TMemoryStream stream;
  // Filler before the GIF shows that insertion works from the stream's current position and not
  // from its start. The filler must come back unchanged, and it is left out of the returned bytes.
  const Bytes prefix(static_cast<size_t>(Prefix), 0xAA);
  stream.WriteBuffer(prefix.data(), Prefix);
  stream.WriteBuffer(Gif.data(), static_cast<int64_t>(Gif.size()));
  stream.SetPosition(Prefix);
  TIOParams params;
  params.SetGIF_ImageIndex(Index);
  params.SetBitsPerSample(Bits);
  TProgressRec progress;
  InitSilentProgressRec(r.Aborting, true, progress);
  progress.OnProgress = OnProgress;
  r.Result = InsertGIFFrameStream(stream, &Bitmap, params, progress);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  r.Data.assign(p + Prefix, p + stream.Size());
  EXPECT_EQ(Bytes(p, p + Prefix), prefix);
  return r;
}

TEST_F(GifWriter, InsertionPutsTheFrameAtItsIndexOrAppendsIt) {
  const std::vector<TRGB> rgb = {kRed, kGreen, kBlue};
  struct Case {
    int32_t Index;
    bool FirstHasControl;
    std::vector<TRGB> Expected;
  };
  // The source has three frames, so 3, 7 and -1 append. Index 0 is tried with and without a
  // control on the first frame, as the new frame has to go before that control where there is one.
  const Case cases[] = {
      {0, true, {kYellow, kRed, kGreen, kBlue}},  {0, false, {kYellow, kRed, kGreen, kBlue}},
      {1, true, {kRed, kYellow, kGreen, kBlue}},  {2, false, {kRed, kGreen, kYellow, kBlue}},
      {3, true, {kRed, kGreen, kBlue, kYellow}},  {7, true, {kRed, kGreen, kBlue, kYellow}},
      {-1, false, {kRed, kGreen, kBlue, kYellow}},
  };
  auto yellow = Image24(1, 1, [](int32_t, int32_t) { return kYellow; });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.Index << (c.FirstHasControl ? "" : ", no control first"));
    // The second frame has a control and the third has none, so index 2 inserts before a bare
    // image and index 1 before a control.
    const Bytes gif = HandGif({{255, 0, 0, c.FirstHasControl}, {0, 255, 0, true}, {0, 0, 255, false}});
    const Inserted r = InsertIntoStream(gif, *yellow, c.Index, {}, 3);
    EXPECT_FALSE(r.Aborting);
    EXPECT_EQ(r.Result, 4);
    File f;
    ASSERT_TRUE(Parse(r.Data, f));
    EXPECT_EQ(f.Count(0x2C), 4);
    EXPECT_EQ(std::string(f.Header.begin(), f.Header.begin() + 6), "GIF89a");
    // Every frame keeps its own graphic control: the new one never comes
    // between a frame and its control.
    File source;
    ASSERT_TRUE(Parse(gif, source));
    // Exactly one control is added, the new frame's own; those of the source are neither lost nor
    // copied.
    EXPECT_EQ(f.Count(0x21, 0xF9), source.Count(0x21, 0xF9) + 1);
    // Image blocks have label 0, so the comparison matches just for two controls in direct
    // succession. The loop starts at 1 because it looks back one block.
    for (size_t i = 1; i < f.Blocks.size(); ++i)
      EXPECT_FALSE(f.Blocks[i].Label == 0xF9 && f.Blocks[i - 1].Label == 0xF9) << "two controls before a frame";
    Folder dir("gifwrite");
    dir.Write("x.gif", r.Data);
    std::string log;
    const auto frames = PillowFrames(dir, "x.gif", &log);
    ASSERT_EQ(frames.size(), c.Expected.size()) << log;
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(HexOf(frames[i]), HexOf(Rgba(c.Expected[i]))) << i;
    EXPECT_NE(GifText(dir, "x.gif").find("GIF file terminated normally"), std::string::npos);
  }
}

TEST_F(GifWriter, InsertionKeepsTheOtherBlocksOfAToolsAnimation) {
  Folder dir("gifwrite");
  ASSERT_TRUE(dir.Run("convert -size 6x4 -delay 9 xc:red xc:lime xc:blue -loop 2 -set comment 'made here' a.gif"));
  auto image = Image24(6, 4, Colour);
  SetAlpha(*image, SomeAlpha);
  // Index 2 of three frames puts the new one between the second and the third.
  const Inserted r = InsertIntoStream(dir.Read("a.gif"), *image, 2);
  ASSERT_EQ(r.Result, 4);
  dir.Write("b.gif", r.Data);
  File before, after;
  ASSERT_TRUE(Parse(dir.Read("a.gif"), before));
  ASSERT_TRUE(Parse(r.Data, after));
  EXPECT_EQ(after.Count(0x21, 0xFF), before.Count(0x21, 0xFF));
  EXPECT_EQ(after.Count(0x21, 0xFE), before.Count(0x21, 0xFE));
  // The new frame must not alter the global table, since the old frames may take their colours
  // from it.
  EXPECT_EQ(after.GlobalTable, before.GlobalTable);
  EXPECT_EQ(HexOf(ClearTransparent(MagickFrame(dir, "b.gif", 2))),
            HexOf(ClearTransparent(ExpectedRGBA(*image, image->AlphaChannel()))));
  auto info = [&](const std::string& Name) {
    std::string out;
    EXPECT_TRUE(dir.Run("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + Name +
                            "'); print(im.n_frames, im.info.get('loop'), im.info.get('comment'))\"",
                        &out));
    return out;
  };
  const std::string tool = info("a.gif");
  EXPECT_EQ(tool, "3 1 b'made here'\n");
  // Replaces the leading "3" with "4" and keeps the rest, so loop count and comment must match the
  // tool's file exactly. This relies on the frame count being a single digit.
  EXPECT_EQ(info("b.gif"), "4" + tool.substr(1));
}

// An inserted frame asked for at 1 bit keeps 1 bit only for two colours,
// and those colours; any other image keeps its colours at 8 bits.
TEST_F(GifWriter, InsertedOneBitFramesKeepTheirColours) {
  struct Case {
    const char* Name;
    TRGB (*Pixel)(int32_t, int32_t);
    size_t LocalEntries;
  };
  const Case cases[] = {
      {"two colours", [](int32_t x, int32_t y) { return (x + y) % 2 ? kRed : kBlue; }, 2},
      {"six colours", Colour, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto image = Image24(5, 3, c.Pixel);
    const Inserted r = InsertIntoStream(HandGif({{255, 0, 0, true}}), *image, 1, {}, 0, 1);
    ASSERT_EQ(r.Result, 2);
    File f;
    ASSERT_TRUE(Parse(r.Data, f));
    // Nth counts from 0, so this is the second image: the inserted frame, behind the one from
    // HandGif.
    const Block* frame = f.Find(0x2C, 0, 1);
    ASSERT_NE(frame, nullptr);
    // Head holds 9 descriptor bytes, the local table and the minimum code size: 9 + 6 + 1 = 16 for
    // two colours, 9 + 768 + 1 = 778 for 256.
    EXPECT_EQ(frame->Head.size(), 9 + 3 * c.LocalEntries + 1);
    Folder dir("gifwrite");
    dir.Write("x.gif", r.Data);
    EXPECT_EQ(HexOf(MagickFrame(dir, "x.gif", 1)), HexOf(ExpectedRGBA(*image, nullptr)));
  }
}

TEST_F(GifWriter, AFailedInsertionAnswersZeroAndLeavesTheStream) {
  auto yellow = Image24(1, 1, [](int32_t, int32_t) { return kYellow; });
  TBLBitmap empty;
  const Bytes gif = HandGif({{255, 0, 0, true}});
  struct Case {
    const char* Name;
    Bytes Data;
    TBLBitmap* Bitmap;
    int32_t AbortAt;  // percent at which the handler aborts, -1 never
  };
  // The refusals come at different stages: a wrong signature, 9 of the 13 header bytes, a bitmap
  // without pixels, and an abort from the progress handler at 70 percent, before the stream has
  // been changed.
  const Case cases[] = {
      {"not a GIF", {'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, yellow.get(), -1},
      {"cut header", Bytes(gif.begin(), gif.begin() + 9), yellow.get(), -1},
      {"empty bitmap", gif, &empty, -1},
      {"aborted before the rebuild is written", gif, yellow.get(), 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The handler is created before the flag it sets, so it goes through this pointer and does
    // nothing while the pointer is null.
    bool* flag = nullptr;
    auto onProgress = [&](vcl::TObject*, int32_t per) {
      if (per == c.AbortAt && flag != nullptr) *flag = true;
    };
    vcl::TMemoryStream stream;
    stream.WriteBuffer(c.Data.data(), static_cast<int64_t>(c.Data.size()));
    stream.SetPosition(0);
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    flag = &aborting;
    progress.OnProgress = onProgress;
    EXPECT_EQ(InsertGIFFrameStream(stream, c.Bitmap, params, progress), 0);
    EXPECT_TRUE(aborting);
    // The position must return to the start as well, so that a caller can read the unchanged GIF
    // again.
    EXPECT_EQ(stream.Position(), 0);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    EXPECT_EQ(Bytes(p, p + stream.Size()), c.Data);
  }
}

// A source cut short keeps what it has: a block cut inside its data is
// closed so the new frame is not read as its data; a frame without data
// is left out.
TEST_F(GifWriter, InsertionIntoACutFileGivesAWholeFile) {
  const Bytes gif = HandGif({{255, 0, 0, true}, {0, 255, 0, true}, {0, 0, 255, true}});
  auto yellow = Image24(1, 1, [](int32_t, int32_t) { return kYellow; });
  struct Case {
    const char* Name;
    size_t Cut;  // bytes removed from the end
    int32_t Frames;
  };
  // Counted from the end: trailer 1, terminator 2, data bytes 3 and 4, sub-block length 5, minimum
  // code size 6. An image takes 21 bytes and a control 8, so 14 leaves 8 of the 10 descriptor
  // bytes and 24 leaves 6 of the control. Four frames mean that the cut one was kept, three that
  // it was dropped.
  const Case cases[] = {
      {"no trailer", 1, 4},
      {"no terminator", 2, 4},
      {"inside the last sub-block", 3, 4},
      {"before the minimum code size", 6, 3},
      {"inside the descriptor", 14, 3},
      {"inside a graphic control", 24, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Index 9 lies past the end in each case, so the new frame is appended and is checked as the
    // last one.
    const Inserted r = InsertIntoStream(Bytes(gif.begin(), gif.end() - static_cast<std::ptrdiff_t>(c.Cut)), *yellow, 9);
    EXPECT_EQ(r.Result, c.Frames);
    File f;
    ASSERT_TRUE(Parse(r.Data, f));
    EXPECT_EQ(f.Count(0x2C), c.Frames);
    Folder dir("gifwrite");
    dir.Write("x.gif", r.Data);
    const auto frames = PillowFrames(dir, "x.gif");
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.Frames));
    EXPECT_EQ(HexOf(frames.back()), HexOf(Rgba(kYellow)));
  }
}

// Cut at every byte and with bytes flipped, a tool's animation still takes
// a frame: the result is a whole GIF or a refusal, never a crash.
TEST_F(GifWriter, InsertionIntoDamagedFilesGivesAWholeFileOrNothing) {
  Folder dir("gifwrite");
  ASSERT_TRUE(dir.Run("convert -size 5x3 xc:red xc:blue -loop 0 -set comment note -interlace GIF a.gif"));
  const Bytes gif = dir.Read("a.gif");
  auto yellow = Image24(2, 2, [](int32_t, int32_t) { return kYellow; });
  for (size_t n = 0; n < gif.size(); ++n) {
    for (int flip = 0; flip < 2; ++flip) {
      // Each position is tried twice: the file cut to n bytes, then whole with some bits of byte n
      // inverted. Starting from a fresh copy keeps the damage from adding up.
      Bytes damaged = gif;
      if (flip) {
        damaged[n] ^= 0xA5;
      } else {
        damaged.resize(n);
      }
      const Inserted r = InsertIntoStream(damaged, *yellow, 1);
      if (r.Result == 0) {
        // A result of 0 promises an untouched stream, so the damaged bytes must come back as they
        // were.
        EXPECT_EQ(r.Data, damaged) << n;
        continue;
      }
      File f;
      EXPECT_TRUE(Parse(r.Data, f)) << (flip ? "flipped " : "cut at ") << n;
      // The returned count must agree with the image blocks a strict walk finds, even where the
      // damage changed how the source is divided into blocks.
      EXPECT_EQ(f.Count(0x2C), r.Result) << n;
    }
  }
}

// The header update on the same damage: a file that is not a GIF stays as
// it is; any other keeps its data to the end.
TEST_F(GifWriter, HeaderUpdateOfDamagedFilesKeepsTheirData) {
  Folder dir("gifwrite");
  ASSERT_TRUE(dir.Run("convert -size 5x3 xc:red xc:blue -loop 0 -set comment note a.gif"));
  const Bytes gif = dir.Read("a.gif");
  const std::string name = "NETSCAPE2.0";
  // End of the tool's looping block: past the name come the length 3, the id, two count bytes and
  // the terminator, 5 bytes in all. The update may replace or move what lies before this point.
  const size_t loopEnd = static_cast<size_t>(std::search(gif.begin(), gif.end(), name.begin(), name.end()) -
                                             gif.begin()) + name.size() + 5;
  // Also fails when the name is not found, because the search then returns the end and the sum
  // goes past the file's size.
  ASSERT_LT(loopEnd, gif.size());
  for (size_t n = 0; n < gif.size(); ++n) {
    for (int flip = 0; flip < 2; ++flip) {
      Bytes damaged = gif;
      if (flip) {
        damaged[n] ^= 0xA5;
      } else {
        damaged.resize(n);
      }
      dir.Write("d.gif", damaged);
      UpdateGIFFileHeader(dir.File("d.gif"), 7, 0, 0);
      const Bytes after = dir.Read("d.gif");
      if (damaged.size() < 13 || damaged[0] != 'G' || damaged[1] != 'I' || damaged[2] != 'F') {
        EXPECT_EQ(after, damaged) << n;
        continue;
      }
      // A cut global table is filled up; past a whole one, the last
      // frame's data, or what is left of it, ends both files.
      const size_t table = damaged[10] & 0x80 ? size_t{3} << ((damaged[10] & 7) + 1) : 0;
      const size_t kept = std::max(13 + table, loopEnd);
      if (damaged.size() <= kept) continue;
      // Compares up to 8 bytes counted from the end of both files, because the update can change
      // the length in front of them.
      const size_t tail = std::min<size_t>(damaged.size() - kept, 8);
      ASSERT_GE(after.size(), tail);
      EXPECT_TRUE(std::equal(damaged.end() - tail, damaged.end(), after.end() - tail)) << n;
    }
  }
}

// ---- Files ----------------------------------------------------------------------

int32_t InsertIntoFile(const std::string& Name, TBLBitmap& Bitmap, int32_t Index, bool& Aborting) {
  // Exceptions pass through, so a test can tell a file that cannot be opened from a refusal, which
  // returns 0 and sets Aborting.
  TIOParams params;
  params.SetGIF_ImageIndex(Index);
  TProgressRec progress;
  InitSilentProgressRec(Aborting, true, progress);
  return InsertGIFFrameFile(Name, &Bitmap, params, progress);
}

std::vector<std::string> FolderEntries(const Folder& Dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Dir.path)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting allows comparison with a literal list, where a
  // temporary file left behind would show up.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(GifWriter, FileInsertionReplacesTheFileAndKeepsItsMode) {
  Folder dir("gifwrite");
  dir.Write("a.gif", HandGif({{255, 0, 0, true}, {0, 255, 0, true}}));
  ::chmod(dir.File("a.gif").c_str(), 0640);
  auto yellow = Image24(1, 1, [](int32_t, int32_t) { return kYellow; });
  bool aborting = false;
  EXPECT_EQ(InsertIntoFile(dir.File("a.gif"), *yellow, 1, aborting), 3);
  EXPECT_FALSE(aborting);
  const auto frames = PillowFrames(dir, "a.gif");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(HexOf(frames[1]), HexOf(Rgba(kYellow)));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("a.gif").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The other two names come from the Pillow run above; the insertion itself may leave nothing
  // beside the GIF.
  EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a.gif", "frames.py", "tool.log"}));

  // 14 bytes are enough for a GIF header, so the refusal rests on the signature and not on the
  // length.
  dir.Write("n.gif", {'n', 'o', 't', ' ', 'a', ' ', 'g', 'i', 'f', 0, 0, 0, 0, 0});
  EXPECT_EQ(InsertIntoFile(dir.File("n.gif"), *yellow, 0, aborting), 0);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(dir.Read("n.gif"), (Bytes{'n', 'o', 't', ' ', 'a', ' ', 'g', 'i', 'f', 0, 0, 0, 0, 0}));
  EXPECT_THROW(InsertIntoFile(dir.File("missing.gif"), *yellow, 0, aborting), vcl::EFOpenError);
}

TEST_F(GifWriter, HeaderUpdateLeavesOneLoopingBlockHoweverOftenItRuns) {
  const Bytes comment = {0x21, 0xFE, 3, 'a', 'b', 'c', 0};
  // An application block whose first block is only the start of the name.
  const Bytes shortName = {0x21, 0xFF, 5, 'N', 'E', 'T', 'S', 'C', 3, 1, 9, 9, 0};
  // An application block under another name, which the update has to keep while it replaces the
  // looping one.
  const Bytes other = {0x21, 0xFF, 11, 'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P', 2, 'h', 'i', 0};
  struct Case {
    const char* Name;
    std::vector<Bytes> Before;  // blocks before the first frame
    int KeptBlocks;             // of those, besides the looping ones
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"a looping block", {LoopingBlock(3)}, 0},
      {"a comment, then a looping block", {comment, LoopingBlock(3)}, 1},
      {"a short application name", {shortName}, 1},
      {"another application block", {other, LoopingBlock(0)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes gif = HandGif({{255, 0, 0, true}, {0, 255, 0, true}});
    Bytes prefix;
    for (const Bytes& b : c.Before) prefix.insert(prefix.end(), b.begin(), b.end());
    // HandGif writes no global table, so its first block starts right after the 13-byte header.
    gif.insert(gif.begin() + 13, prefix.begin(), prefix.end());
    Folder dir("gifwrite");
    dir.Write("a.gif", gif);
    ::chmod(dir.File("a.gif").c_str(), 0604);
    // The second run meets the looping block left by the first and must replace it; the counts 5
    // and 6 tell the two runs apart.
    for (int run = 0; run < 2; ++run) {
      UpdateGIFFileHeader(dir.File("a.gif"), 5 + run, 10, 0);
      File f;
      ASSERT_TRUE(Parse(dir.Read("a.gif"), f));
      // The requested width 10 enlarges the screen from 1, while the requested height 0 leaves it
      // at 1.
      EXPECT_EQ(Le16(f.Header, 6), 10);
      EXPECT_EQ(Le16(f.Header, 8), 1);  // never made smaller
      ASSERT_FALSE(f.Blocks.empty());
      EXPECT_EQ(f.Blocks[0].Label, 0xFF);  // the looping block comes first
      int looping = 0, kept = 0;
      for (const Block& b : f.Blocks) {
        // Images and graphic controls are skipped; the remaining extensions are either the looping
        // block or one that had to be kept.
        if (b.Introducer != 0x21 || b.Label == 0xF9) continue;
        const Bytes name(b.SubBlocks[0]);
        const bool loop = b.Label == 0xFF && std::string(name.begin(), name.end()) == "NETSCAPE2.0";
        looping += loop;
        kept += !loop;
        if (loop) {
          // The data is the id 1 and the count, low byte first: 1, 5, 0 after the first run and 1,
          // 6, 0 after the second.
          EXPECT_EQ(HexOf(b.SubBlocks[1]), HexOf({1, static_cast<uint8_t>(5 + run), 0}));
        }
      }
      EXPECT_EQ(looping, 1);
      EXPECT_EQ(kept, c.KeptBlocks);
      EXPECT_EQ(f.Count(0x2C), 2);
    }
    std::string out;
    ASSERT_TRUE(dir.Run("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('a.gif'); "
                        "print(im.n_frames, im.info.get('loop'), im.size)\"",
                        &out));
    EXPECT_EQ(out, "2 6 (10, 1)\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("a.gif").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
  }
  // A tool's animation has its looping block after the first control.
  Folder dir("gifwrite");
  ASSERT_TRUE(dir.Run("convert -size 3x2 xc:red xc:blue -loop 4 -set comment c t.gif"));
  File tool, t;
  ASSERT_TRUE(Parse(dir.Read("t.gif"), tool));
  ASSERT_EQ(tool.Count(0x21, 0xFF), 1);
  UpdateGIFFileHeader(dir.File("t.gif"), 0, 0, 0);
  UpdateGIFFileHeader(dir.File("t.gif"), 0, 0, 0);
  ASSERT_TRUE(Parse(dir.Read("t.gif"), t));
  EXPECT_EQ(t.Count(0x21, 0xFF), 1);
  EXPECT_EQ(t.Count(0x21, 0xFE), tool.Count(0x21, 0xFE));
  EXPECT_EQ(t.Count(0x2C), 2);
  // Another format's header, 14 bytes long, so that the signature and not a short file makes the
  // update leave it alone.
  const Bytes notGif = {'P', '5', ' ', '1', ' ', '1', ' ', '2', '5', '5', '\n', 0, 0, 0};
  dir.Write("n.gif", notGif);
  UpdateGIFFileHeader(dir.File("n.gif"), 0, 100, 100);
  EXPECT_EQ(dir.Read("n.gif"), notGif);
}

// Replacing a frame is a deletion followed by an insertion at its index.
TEST_F(GifWriter, AFrameIsReplacedByDeletionAndInsertion) {
  Folder dir("gifwrite");
  auto yellow = Image24(1, 1, [](int32_t, int32_t) { return kYellow; });
  for (int32_t index : {1, 0, 2}) {
    SCOPED_TRACE(index);
    dir.Write("a.gif", HandGif({{255, 0, 0, true}, {0, 255, 0, false}, {0, 0, 255, true}}));
    // Two frames remain, so for index 2 the insertion that follows is an append; for 0 and 1 the
    // new frame goes before a remaining one.
    ASSERT_EQ(DeleteGIFFrame(dir.File("a.gif"), index, true), 2);
    bool aborting = false;
    EXPECT_EQ(InsertIntoFile(dir.File("a.gif"), *yellow, index, aborting), 3);
    const auto frames = PillowFrames(dir, "a.gif");
    ASSERT_EQ(frames.size(), 3u);
    std::vector<TRGB> expected = {kRed, kGreen, kBlue};
    expected[static_cast<size_t>(index)] = kYellow;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(HexOf(frames[i]), HexOf(Rgba(expected[i]))) << i;
  }
}

// Writing past a file-size limit fails, as a full disk would.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t Bytes) {
    // By default SIGXFSZ ends the process. While it is ignored, a write past the limit just fails
    // with an error the code under test can handle, so this must come before the limit is set.
    fOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &fOld);
    rlimit now = fOld;
    // Lowers the soft limit alone; the hard limit stays, which lets the destructor raise the soft
    // one again without special rights.
    now.rlim_cur = Bytes;
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &fOld);
    // Restored after the limit, so the signal stays ignored for as long as the limit holds.
    std::signal(SIGXFSZ, fOldHandler);
  }

private:
  rlimit fOld{};
  void (*fOldHandler)(int);
};

TEST_F(GifWriter, AFailingWriteLeavesTheFileWhole) {
  Folder dir("gifwrite");
  // 60 frames of 29 bytes with header and trailer make 1754 bytes, so a limit of half that is sure
  // to stop any rewrite of the file.
  std::vector<HandFrame> many(60, HandFrame{1, 2, 3, true});
  const Bytes gif = HandGif(many);
  dir.Write("a.gif", gif);
  auto image = Image24(50, 50, Colour);
  bool aborting = false;
  // Starts at -1 so that the 0 expected below must come from the call itself.
  int32_t result = -1;
  {
    // The scope lifts the limit before the checks run, so it does not affect anything else the
    // test process writes.
    TFileSizeLimit limit(gif.size() / 2);
    result = InsertIntoFile(dir.File("a.gif"), *image, 1, aborting);
  }
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(dir.Read("a.gif"), gif);
  {
    TFileSizeLimit limit(gif.size() / 2);
    // The same failure shows differently here: the header update raises, while the insertion
    // returned 0 and set aborting. The file must stay whole in both cases.
    EXPECT_THROW(UpdateGIFFileHeader(dir.File("a.gif"), 0, 1, 1), vcl::EFCreateError);
  }
  EXPECT_EQ(dir.Read("a.gif"), gif);
  // No reading tool has run in this folder, so the GIF must be alone: a partly written temporary
  // file has to be removed after both failures.
  EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a.gif"}));
}

}  // namespace
