/*
 * Feeds hand-built PCX and DCX bytes to the readers and compares the decoded pixels as text, then
 * sends generated images through the writers and back, both with this codec and with outside
 * programs. Input is put together from a 128-byte header, pixel bytes and, for 8-bit images, a
 * trailing palette. The fixture's helpers wrap each codec call: settings go in through the shared
 * params before the call, and what the codec found or changed comes back through the same object.
 * Success is read from the inherited abort flag, so a test has to look at params and the flag
 * before its next codec call. The tests with outside programs queue their commands first, run each
 * batch once and compare afterwards.
 */
#include "formats/raster/pcx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/pnm.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using codectest::Contents;
using codectest::StreamOf;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// A PCX header; the fields tests vary are arguments.
Bytes Header(int Bits, int Planes, int Width, int Height, int BytesPerLine, int Encoding = 0) {
  // Bytes not set below stay 0, among them the left and top coordinates at 4 and 6, so the right
  // and bottom ones alone give the size.
  Bytes h(128, 0);
  h[0] = 10, h[1] = 5, h[2] = static_cast<uint8_t>(Encoding), h[3] = static_cast<uint8_t>(Bits);
  // The header holds the last column and row, not the size: a width of 3 is stored as 2.
  PutLE16(h.data() + 8, static_cast<uint32_t>(Width - 1));
  PutLE16(h.data() + 10, static_cast<uint32_t>(Height - 1));
  PutLE16(h.data() + 12, 300);
  PutLE16(h.data() + 14, 300);
  // Palette entry i is red 16 i, green i, blue 255 - i, so a decoded colour tells its index:
  // "48,3,252" can only be entry 3. The 16 entries fill bytes 16 to 63.
  for (int i = 0; i < 16; ++i) h[16 + 3 * i] = static_cast<uint8_t>(i * 16), h[17 + 3 * i] = static_cast<uint8_t>(i), h[18 + 3 * i] = static_cast<uint8_t>(255 - i);
  h[65] = static_cast<uint8_t>(Planes);
  // Bytes of one line of one plane, taken as given and not worked out from the width, so tests can
  // pass lines that are padded or too short.
  PutLE16(h.data() + 66, static_cast<uint32_t>(BytesPerLine));
  PutLE16(h.data() + 68, 1);
  return h;
}

// A is taken by value and grown, so a named header or page passed in can be used again by the
// caller.
Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Every pixel as "r,g,b" (or W/B for bl1g), rows joined by "|".
std::string Pixels(TBLBitmap& Bmp) {
  std::string out;
  for (int32_t y = 0; y < Bmp.Height(); ++y) {
    if (y > 0) out += "|";
    for (int32_t x = 0; x < Bmp.Width(); ++x) {
      if (Bmp.PixelFormat() == bl1g) {
        // One letter a pixel without blanks between them, so the text of a bl1g image does not
        // match that of a 24-bit image with the same colours.
        out += Bmp.GetPixels_bl1g(x, y) ? "W" : "B";
        continue;
      }
      if (x > 0) out += " ";
      const TRGB c = Bmp.GetPixels_bl24RGB(x, y);
      out += std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
    }
  }
  return out;
}

// The assertion ends this helper and not the calling test, since it returns void. With 16 colours
// or fewer the image fits a palette without loss; otherwise the channels wrap at 256 and give many
// colours.
void FillPattern24(TBLBitmap& Bmp, int32_t W, int32_t H, int Colors = 256) {
  ASSERT_TRUE(Bmp.Allocate(W, H, bl24RGB, 0, 255));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      TRGB c;
      if (Colors <= 16) {
        // The index moves on by 1 per column and 3 per row: with 4 colours, pixel (2, 1) has index
        // 5 % 4 = 1 and the colour 15,246,40.
        const int i = (x + 3 * y) % Colors;
        c = TRGB{static_cast<uint8_t>(i * 15), static_cast<uint8_t>(255 - i * 9), static_cast<uint8_t>(i * 40 % 256)};
      } else {
        c.r = static_cast<uint8_t>(x * 37 + y * 11);
        c.g = static_cast<uint8_t>(x * 5 + y * 71 + 3);
        c.b = static_cast<uint8_t>(x * 13 ^ y * 29);
      }
      Bmp.SetPixels_bl24RGB(x, y, c);
    }
}

class Pcx : public codectest::TCodecTest {
protected:
  // The size handed to the reader is that of the PCX alone, without the Start bytes before it, so
  // the reader has to count from where the stream stands. The answer is false as soon as the run
  // set the abort flag, even if part of the image was decoded.
  bool Read(const Bytes& Data, bool ParamsOnly = false, int Start = 0) {
    auto s = StreamOf(Data, Start);
    TProgressRec p = Progress();
    ReadPCXStream(*s, &bitmap, *params, ParamsOnly, p, static_cast<int64_t>(Data.size()));
    return !aborting;
  }
  // The settings stay in params after the call, so a test can see what the writer changed in them.
  // After an abort the result holds whatever had reached the stream.
  Bytes Write(TBLBitmap& Image, int Bits, int Samples, bool RLE) {
    vcl::TMemoryStream s;
    params->SetBitsPerSample(Bits);
    params->SetSamplesPerPixel(Samples);
    params->SetPCX_Compression(RLE ? ioPCX_RLE : ioPCX_UNCOMPRESSED);
    TProgressRec p = Progress();
    WritePCXStream(s, &Image, *params, p);
    return Contents(s);
  }
  // The index goes in through params and comes back there too, so a test can compare the page
  // asked for with the page read.
  bool ReadDCX(const Bytes& Data, int Index) {
    auto s = StreamOf(Data);
    params->SetImageIndex(Index);
    TProgressRec p = Progress();
    ReadDCXStream(*s, &bitmap, *params, false, p);
    return !aborting;
  }
  // Inserts Image before page Index of Stream's DCX.
  bool Insert(vcl::TMemoryStream& S, TBLBitmap& Image, int Index) {
    // S is handed on at whatever position the last call left it. The fixed 3 samples of 8 bits
    // keep pages free of palettes, so they read back exactly whatever colours Image has.
    params->SetImageIndex(Index);
    params->SetBitsPerSample(8);
    params->SetSamplesPerPixel(3);
    TProgressRec p = Progress();
    WriteDCXStream(S, &Image, *params, p);
    return !aborting;
  }
  // The bitmap read from the PPM at Path (our PNM reader).
  std::string PixelsOfPPM(const std::string& Path) {
    vcl::TFileStream f(Path, vcl::fmOpenRead);
    // A bitmap and parameters of its own, so reading the expected picture leaves the fixture's
    // decoded bitmap and params as they were for the comparison.
    TBLBitmap b;
    TIOParams pp;
    TProgressRec p = Progress();
    ReadPXMStream(f, &b, pp, p, false);
    EXPECT_FALSE(aborting) << Path;
    return Pixels(b);
  }

  // Target of Read and ReadDCX. Each read replaces what the one before left, so it has to be
  // compared before the next.
  TBLBitmap bitmap;
};

// ---- Run-length coding, as other programs expect it

TEST_F(Pcx, RunLengthCodingOfLines) {
  // 100 equal bytes: runs of 63 and 37; a lone byte of $C0 or more is a run of one.
  TBLBitmap image;
  ASSERT_TRUE(image.Allocate(100, 1, bl24RGB, 0, 255));
  // TRGB lists blue, green, red: 0x33 and the last pixel's 0xC5 are red values and so turn up in
  // the first plane written.
  for (int x = 0; x < 100; ++x) image.SetPixels_bl24RGB(x, 0, TRGB{0x11, 0x22, x == 99 ? uint8_t{0xC5} : uint8_t{0x33}});
  const Bytes out = Write(image, 8, 3, true);
  ASSERT_FALSE(aborting);
  // Red is 63 + 36 + 1 bytes: 0xFF is 0xC0 + 63, 0xE4 is 0xC0 + 36. The last value 0xC5 would
  // itself read as a count, so 0xC1 goes before it.
  const Bytes red = {0xFF, 0x33, 0xE4, 0x33, 0xC1, 0xC5};
  const Bytes green = {0xFF, 0x22, 0xE5, 0x22};
  // Stops the test before the ranges below could reach past the end: 6 bytes of red, 4 of green
  // and 4 of blue after the header.
  ASSERT_GE(out.size(), 128u + red.size() + 4 + 4);
  EXPECT_EQ(Bytes(out.begin() + 128, out.begin() + 134), red);
  EXPECT_EQ(Bytes(out.begin() + 134, out.begin() + 138), green);
  EXPECT_EQ(GetLE16(out.data() + 66), 100);
  EXPECT_EQ(out[65], 3);
  EXPECT_EQ(GetLE16(out.data() + 68), 0);

  // 7 pixels wide, 8 bits: 8 bytes a line, coded lines end with the pad 0.
  TBLBitmap seven;
  ASSERT_TRUE(seven.Allocate(7, 1, bl24RGB, 0, 255));
  const Bytes eight = Write(seven, 8, 1, true);
  EXPECT_EQ(GetLE16(eight.data() + 66), 8);
  // The pad is coded apart from the 7 pixels: C7 00 and then 00. One run over both would be C8 00,
  // a byte shorter. The 769 are the marker byte and 256 colours of 3 bytes.
  ASSERT_EQ(eight.size(), 128u + 3 + 769);
  EXPECT_EQ(Bytes(eight.begin() + 128, eight.begin() + 131), (Bytes{0xC7, 0x00, 0x00}));
  EXPECT_EQ(eight[131], 12);  // the 256-colour palette follows the byte 12
  // Without run-length coding the line takes its full 8 bytes, pad included.
  const Bytes raw = Write(seven, 8, 1, false);
  EXPECT_EQ(raw.size(), 128u + 8 + 769);
}

TEST_F(Pcx, RunsCrossPlaneLinesAndRows) {
  // One run of 6 covers both 3-byte lines of a 3 x 2 grey-palette image.
  Bytes data = Header(8, 1, 3, 2, 4, 1);
  // Lines are 4 bytes for 3 pixels, so both together are 8 bytes, and 0xC8 is a run of 8 with the
  // value 7. The run passes over the first line's pad byte and on into the second row.
  data = Cat(data, {0xC8, 7});
  Bytes pal(769, 0);
  pal[0] = 12;
  // A grey ramp, entry i being i,i,i, so index 7 shows as 7,7,7.
  for (int i = 0; i < 256; ++i) pal[1 + 3 * i] = pal[2 + 3 * i] = pal[3 + 3 * i] = static_cast<uint8_t>(i);
  data = Cat(data, pal);
  ASSERT_TRUE(Read(data));
  EXPECT_EQ(Pixels(bitmap), "7,7,7 7,7,7 7,7,7|7,7,7 7,7,7 7,7,7");
  EXPECT_EQ(params->ColorMapCount(), 256);
}

// The data is read in pieces of 256 KiB: a run whose count ends one piece
// takes its value from the next, raw lines span pieces, and a file cut
// right after a count keeps the rows before it and says it was short.
TEST_F(Pcx, DataReadInPiecesJoinsUp) {
  constexpr size_t kPiece = 256 * 1024;
  const int w = 1000, h = 100;
  // 300,000 bytes against a piece of 262,144: the data crosses one piece boundary, in row 87.
  const size_t total = static_cast<size_t>(w) * 3 * h;  // plane bytes
  // Literals below $C0 everywhere, a run of 4 whose count is the last byte of the first piece.
  Bytes planes(total), coded;
  // Values stay below 192, which is 0xC0, so each is its own run-length code and coded and plane
  // bytes have equal offsets up to the run. The i / 3000 term makes rows differ, so a shifted row
  // would show.
  for (size_t i = 0; i < total; ++i) planes[i] = static_cast<uint8_t>((i * 7 + i / 3000) % 192);
  for (size_t i = 0; i < kPiece - 1; ++i) coded.push_back(planes[i]);
  // The plane bytes that the run stands for, set here so that the raw image and the expected
  // pixels hold the same four values.
  for (size_t i = kPiece - 1; i < kPiece + 3; ++i) planes[i] = 0x99;
  // Follows kPiece - 1 literals and so has the offset kPiece - 1 in the coded data; its value 0x99
  // has the offset kPiece.
  coded.push_back(0xC4);
  coded.push_back(0x99);
  for (size_t i = kPiece + 3; i < total; ++i) coded.push_back(planes[i]);
  // Compares pixel by pixel and stops at the first difference, as one failure says enough and a
  // shift would otherwise report up to 100,000.
  auto expected = [&](TBLBitmap& B, int Rows) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t row = static_cast<size_t>(y) * 3 * w;
        const TRGB c = B.GetPixels_bl24RGB(x, y);
        const bool decoded = y < Rows;
        // A row holds w red bytes, then w green, then w blue, while TRGB is filled blue first,
        // hence the falling offsets 2 w, w, 0.
        const TRGB want = decoded ? TRGB{planes[row + 2 * w + x], planes[row + w + x], planes[row + x]} : TRGB{0, 0, 0};
        if (!(c == want)) {
          ADD_FAILURE() << "pixel " << x << "," << y;
          return;
        }
      }
  };
  ASSERT_TRUE(Read(Cat(Header(8, 3, w, h, w, 1), coded)));
  expected(bitmap, h);
  ASSERT_TRUE(Read(Cat(Header(8, 3, w, h, w, 0), planes)));
  expected(bitmap, h);

  // Cut after the count: the rows wholly before it stay, the rest is black.
  Bytes cutData(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(kPiece));
  // The last byte is the count 0xC4 without its value. The read reports failure, yet the bitmap
  // has its full size and the rows decoded so far.
  EXPECT_FALSE(Read(Cat(Header(8, 3, w, h, w, 1), cutData)));
  EXPECT_EQ(bitmap.Width(), w);
  // 262,143 decoded bytes at 3,000 a row make 87 whole rows.
  const int whole = static_cast<int>((kPiece - 1) / (3 * w));
  for (int y = 0; y < whole; ++y)
    for (int x = 0; x < w; x += 97) {
      const size_t row = static_cast<size_t>(y) * 3 * w;
      ASSERT_EQ(bitmap.GetPixels_bl24RGB(x, y), (TRGB{planes[row + 2 * w + x], planes[row + w + x], planes[row + x]}));
    }
  // Row 87 is left out: 1,143 of its bytes were decoded, all of its red and part of its green.
  // From row 88 on nothing was.
  for (int y = whole + 1; y < h; ++y) ASSERT_EQ(bitmap.GetPixels_bl24RGB(7, y), (TRGB{0, 0, 0})) << y;
}

// ---- Round trips of every depth the writer makes

TEST_F(Pcx, RoundTrips) {
  // The palette depths get 16 colours, which fit both 8 and 4 bits, so the round trip can be
  // compared exactly. The odd widths make the writer pad its lines.
  struct Case {
    int Bits, Samples, Colors, Width;
    bool RLE;
  } cases[] = {{8, 3, 256, 13, true}, {8, 3, 256, 13, false}, {8, 1, 16, 9, true}, {8, 1, 16, 9, false},
               {4, 1, 16, 7, true},   {4, 1, 16, 7, false},   {8, 4, 256, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Bits) + "x" + std::to_string(c.Samples) + (c.RLE ? " rle" : " raw"));
    TBLBitmap image;
    FillPattern24(image, c.Width, 5, c.Colors);
    const Bytes out = Write(image, c.Bits, c.Samples, c.RLE);
    ASSERT_FALSE(aborting);
    // Lines have an even number of bytes: 13 pixels of 8 bits take 14, and 7 pixels of 4 bits take
    // 4.
    EXPECT_EQ(GetLE16(out.data() + 66) % 2, 0);
    // Four samples are written as three, and the writer says so in params. This is looked at
    // before the read below, which works on the same params.
    if (c.Samples > 3) {
      EXPECT_EQ(params->SamplesPerPixel(), 3);
    }
    ASSERT_TRUE(Read(out));
    EXPECT_EQ(Pixels(bitmap), Pixels(image));
  }
  // 1 bit: a bl1g image as it is, with black and white in the header.
  TBLBitmap mono;
  ASSERT_TRUE(mono.Allocate(11, 3, bl1g, 0, 255));
  // Only row 1 is drawn, white at x = 0, 3, 6 and 9. The 11 pixels end inside their second byte,
  // so its last 5 bits belong to no pixel.
  for (int x = 0; x < 11; ++x) mono.SetPixels_bl1g(x, 1, x % 3 == 0);
  for (bool rle : {true, false}) {
    const Bytes out = Write(mono, 1, 1, rle);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(out[16 + 3], 255);
    EXPECT_EQ(out[16], 0);
    ASSERT_TRUE(Read(out));
    EXPECT_EQ(bitmap.PixelFormat(), bl1g);
    EXPECT_EQ(Pixels(bitmap), Pixels(mono));
  }
}

TEST_F(Pcx, UnwritableBitTotalWritesNothing) {
  TBLBitmap image;
  FillPattern24(image, 4, 4);
  // Totals of 16, 48 and 2 bits a pixel. An empty result shows that the refusal comes before the
  // header is written.
  for (auto [bits, samples] : {std::pair{16, 1}, std::pair{16, 3}, std::pair{2, 1}}) {
    EXPECT_TRUE(Write(image, bits, samples, true).empty());
    EXPECT_TRUE(aborting);
  }
}

// ---- Header fields

TEST_F(Pcx, ResolutionAndParameters) {
  // DPI fields equal to the size are a writer's placeholder.
  Bytes h = Header(1, 1, 640, 480, 80);
  PutLE16(h.data() + 12, 640);
  PutLE16(h.data() + 14, 480);
  // Parameters only, but with the full 80 x 480 bytes behind the header, so the size check has no
  // reason to refuse it.
  ASSERT_TRUE(Read(Cat(h, Bytes(80 * 480, 0)), true));
  // Compared with a fresh object's value and not a number, so the test holds whatever the default
  // resolution is.
  EXPECT_EQ(params->DpiX(), TIOParams().DpiX());
  Bytes g = Header(1, 1, 640, 480, 80);
  PutLE16(g.data() + 12, 150);
  PutLE16(g.data() + 14, 200);
  ASSERT_TRUE(Read(Cat(g, Bytes(80 * 480, 0)), true));
  EXPECT_EQ(params->DpiX(), 150);
  EXPECT_EQ(params->DpiY(), 200);
  EXPECT_EQ(params->Width(), 640);
  EXPECT_EQ(params->Height(), 480);
  EXPECT_EQ(params->PCX_Version(), 5);
  EXPECT_EQ(params->ImageCount(), 1);

  // The 8-bit palette is taken from the end of the PCX, also when the PCX
  // does not start the stream; palettes are reversed into B, G, R.
  Bytes pal(769, 0);
  pal[0] = 12;
  // Entry 5 starts at 1 + 3 * 5 = 16, behind the marker byte; both pixels below have index 5.
  pal[1 + 3 * 5] = 10, pal[2 + 3 * 5] = 20, pal[3 + 3 * 5] = 30;
  const Bytes eight = Cat(Cat(Header(8, 1, 2, 1, 2), {5, 5}), pal);
  // Behind 33 other bytes, the palette is found only if its place is counted from the start of the
  // PCX.
  ASSERT_TRUE(Read(eight, false, 33));
  EXPECT_EQ(Pixels(bitmap), "10,20,30 10,20,30");
  ASSERT_EQ(params->ColorMapCount(), 256);
  EXPECT_EQ(params->ColorMap()[5].r, 10);
  EXPECT_EQ(params->ColorMap()[5].b, 30);
}

TEST_F(Pcx, HeaderPaletteHoldsSixteenAtMost) {
  for (int bits : {5, 6, 7}) {
    // These depths would have 32, 64 and 128 colours, but the header has room for 16. Only the
    // count matters here, so the result of the read is not looked at.
    Read(Cat(Header(bits, 1, 8, 1, 8), Bytes(8, 0)), true);
    EXPECT_EQ(params->ColorMapCount(), 16) << bits;
  }
  // 0x1B is 00 01 10 11 in binary: the four pixels lie from the high bits down, as indices 0, 1,
  // 2, 3.
  ASSERT_TRUE(Read(Cat(Header(2, 1, 4, 1, 2), {0x1B, 0}), false));
  EXPECT_EQ(params->ColorMapCount(), 4);
  // Indices 0, 1, 2, 3 through the header palette (r = 16 i, g = i, b = 255 - i).
  EXPECT_EQ(Pixels(bitmap), "0,0,255 16,1,254 32,2,253 48,3,252");
}

TEST_F(Pcx, PlaneLayoutsRealWritersMake) {
  // 1 bit in 2, 3 and 4 planes: bit k of the index from plane k.
  for (int planes : {2, 3, 4}) {
    Bytes data = Header(1, planes, 2, 1, 2);
    // The last plane lights pixel 0 and the others pixel 1. With 3 planes, pixel 0 gets index 4
    // and pixel 1 gets 1 + 2 = 3, so planes taken in the wrong order give other colours.
    for (int k = 0; k < planes; ++k) data = Cat(data, {static_cast<uint8_t>(k == planes - 1 ? 0x80 : 0x40), 0});
    ASSERT_TRUE(Read(data)) << planes;
    const int first = 1 << (planes - 1), second = (1 << (planes - 1)) - 1;
    EXPECT_EQ(Pixels(bitmap), std::to_string(first * 16) + "," + std::to_string(first) + "," + std::to_string(255 - first) +
                                  " " + std::to_string(second * 16) + "," + std::to_string(second) + "," +
                                  std::to_string(255 - second));
  }
  // 8 bits in 4 planes: red, green, blue, then alpha.
  Bytes rgba = Cat(Header(8, 4, 2, 1, 2), {1, 2, 3, 4, 5, 6, 255, 7});
  // Each plane line has 2 bytes: red 1 2, green 3 4, blue 5 6, alpha 255 7.
  ASSERT_TRUE(Read(rgba));
  EXPECT_EQ(Pixels(bitmap), "1,3,5 2,4,6");
  ASSERT_NE(bitmap.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(static_cast<const uint8_t*>(bitmap.AlphaChannelOpt()->GetScanline(0))[1], 7);
  EXPECT_EQ(static_cast<const uint8_t*>(bitmap.AlphaChannelOpt()->GetScanline(0))[0], 255);
  // Combinations no writer makes.
  for (auto [bits, planes] : {std::pair{2, 3}, std::pair{4, 4}, std::pair{8, 2}, std::pair{1, 5}, std::pair{6, 1}}) {
    // The extra 800 bytes are more than the lines and a 769-byte palette need, so the refusal
    // comes from the combination and not from missing data.
    EXPECT_FALSE(Read(Cat(Header(bits, planes, 2, 1, 2), Bytes(2 * planes + 800, 0)))) << bits << "x" << planes;
  }
}

TEST_F(Pcx, ShortLinesAreZeroFilledNotOverread) {
  // Bytes per line shorter than the width needs: the missing pixels are index 0.
  ASSERT_TRUE(Read(Cat(Header(4, 1, 5, 1, 2), {0x12, 0x34})));
  EXPECT_EQ(Pixels(bitmap), "16,1,254 32,2,253 48,3,252 64,4,251 0,0,255");
  // Two of four bytes in each plane line: the last two pixels become black.
  ASSERT_TRUE(Read(Cat(Header(8, 3, 4, 1, 2), {1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(Pixels(bitmap), "1,3,5 2,4,6 0,0,0 0,0,0");
  // An odd width of 4 bits never writes past it.
  ASSERT_TRUE(Read(Cat(Header(4, 1, 3, 1, 2), {0x12, 0x3F})));
  EXPECT_EQ(bitmap.Width(), 3);
}

TEST_F(Pcx, BadInputAbortsWithoutAllocating) {
  // 4 x 2 pixels in 3 planes are exactly 24 bytes. The first cases below change one field of this
  // file, so each tests a single check.
  const Bytes good = Cat(Header(8, 3, 4, 2, 4), Bytes(24, 9));
  // The later cases claim more than their data can hold: 4000 x 4000 raw pixels need 48,000,000
  // bytes and get 100, and 1,000 run-length bytes give at most 500 runs of 63. The last claims
  // 60,000 pixels a row from lines with room for 16.
  struct Case {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"manufacturer", [&] { Bytes d = good; d[0] = 11; return d; }()},
      {"encoding", [&] { Bytes d = good; d[2] = 2; return d; }()},
      {"bits", [&] { Bytes d = good; d[3] = 9; return d; }()},
      {"xmax below xmin", [&] { Bytes d = good; PutLE16(d.data() + 4, 9); return d; }()},
      {"ymax below ymin", [&] { Bytes d = good; PutLE16(d.data() + 6, 9); return d; }()},
      {"zero bytes per line", [&] { Bytes d = good; PutLE16(d.data() + 66, 0); return d; }()},
      {"8-bit without room for its palette", Cat(Header(8, 1, 4, 1, 4), Bytes(700, 0))},
      {"raw lines beyond the data", Cat(Header(8, 3, 4000, 4000, 4000), Bytes(100, 0))},
      {"run-length lines beyond the data", Cat(Header(8, 3, 60000, 60000, 60000, 1), Bytes(1000, 0xFF))},
      {"only a header", Header(8, 3, 4, 2, 4)},
      {"short lines claiming a large image", Cat(Header(1, 4, 60000, 300, 2, 1), Bytes(1200, 0xC1))},
  };
  for (const Case& c : cases) {
    TBLBitmap fresh;
    auto s = StreamOf(c.Data);
    TProgressRec p = Progress();
    ReadPCXStream(*s, &fresh, *params, false, p, static_cast<int64_t>(c.Data.size()));
    EXPECT_TRUE(aborting) << c.Name;
    // A product of 0 means no pixels were set aside. It is formed in 64 bits, so a huge size
    // wrongly taken over could not overflow it.
    EXPECT_EQ(fresh.Width() * int64_t{fresh.Height()}, 0) << c.Name;
  }
  // Every cut of a good file, raw and run-length coded, aborts or reads.
  TBLBitmap image;
  FillPattern24(image, 9, 6);
  for (int bits : {8, 24}) {
    for (bool rle : {true, false}) {
      // Here bits is the whole pixel: 24 means 3 samples of 8, and 8 means one sample with a
      // palette.
      const Bytes out = Write(image, bits == 24 ? 8 : 8, bits == 24 ? 3 : 1, rle);
      // Steps of one byte through the header and a little beyond, then of seven. As cut stays
      // below the full size, each part lacks at least one byte and has to fail.
      for (size_t cut = 0; cut < out.size(); cut += (cut < 140 ? 1 : 7)) {
        Bytes part(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(Read(part)) << cut;
      }
    }
  }
  // Run-length data that ends mid-run keeps the rows decoded.
  Bytes cut = Cat(Header(8, 3, 2, 2, 2, 1), {0xC7, 50, 0xC4});
  // The run gives 7 bytes of 50: six fill row 0 and one is the first red byte of row 1. The count
  // after it has no value, so the rest of row 1 stays 0.
  EXPECT_FALSE(Read(cut));
  EXPECT_EQ(Pixels(bitmap), "50,50,50 50,50,50|50,0,0 0,0,0");
}

// ---- DCX

TEST_F(Pcx, DcxInsertsAndReadsPages) {
  vcl::TMemoryStream dcx;
  TBLBitmap a, b, c;
  // The three images differ in size and colours, so a page in the wrong place is noticed.
  FillPattern24(a, 3, 2);
  FillPattern24(b, 5, 1);
  FillPattern24(c, 2, 2, 4);
  ASSERT_TRUE(Insert(dcx, a, 0));
  Bytes data = Contents(dcx);
  ASSERT_GT(data.size(), 12u);
  EXPECT_EQ(GetLE32(data.data()), 0x3ADE68B1u);
  // The first page starts behind the 4-byte magic, one offset and the 0 that ends the table: 4 + 4
  // + 4 = 12.
  EXPECT_EQ(GetLE32(data.data() + 4), 12u);
  EXPECT_EQ(GetLE32(data.data() + 8), 0u);
  // Appended past the end: clamped to the page count and written back.
  ASSERT_TRUE(Insert(dcx, b, 7));
  EXPECT_EQ(params->ImageIndex(), 1);
  ASSERT_TRUE(Insert(dcx, c, -3));  // before page 0
  EXPECT_EQ(params->ImageIndex(), 0);
  data = Contents(dcx);
  // The order after the three inserts: a alone, then a b, then c a b.
  const std::string expected[] = {Pixels(c), Pixels(a), Pixels(b)};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadDCX(data, i)) << i;
    EXPECT_EQ(Pixels(bitmap), expected[i]) << i;
    EXPECT_EQ(params->ImageCount(), 3);
  }
  // An index past the last page is clamped to it, and params then holds the index really read.
  ASSERT_TRUE(ReadDCX(data, 5));
  EXPECT_EQ(params->ImageIndex(), 2);
  EXPECT_EQ(Pixels(bitmap), expected[2]);
  EXPECT_TRUE(IsDCXStream(*StreamOf(data)));
  EXPECT_EQ(ReadDCXPageCount(*StreamOf(data)), 3);

  // Not a DCX: refused, the stream as it was.
  vcl::TMemoryStream other;
  const Bytes junk = {1, 2, 3, 4, 5};
  other.Write(junk.data(), 5);
  EXPECT_FALSE(Insert(other, a, 0));
  EXPECT_EQ(Contents(other), junk);
}

TEST_F(Pcx, DcxBadTables) {
  TBLBitmap a;
  FillPattern24(a, 3, 2);
  vcl::TMemoryStream one;
  ASSERT_TRUE(Insert(one, a, 0));
  const Bytes whole = Contents(one);
  // Without the 12 bytes of magic and table this is a plain PCX, which the tables below place
  // where they like.
  const Bytes page(whole.begin() + 12, whole.end());
  // Writes the offsets as given, the closing 0 included, and then the pages, so a table can
  // contradict what follows it.
  auto dcx = [&](std::vector<uint32_t> Offsets, int Pages) {
    Bytes d(4 + 4 * Offsets.size(), 0);
    PutLE32(d.data(), 0x3ADE68B1);
    for (size_t i = 0; i < Offsets.size(); ++i) PutLE32(d.data() + 4 + 4 * i, Offsets[i]);
    for (int i = 0; i < Pages; ++i) d = Cat(d, page);
    return d;
  };
  // With two offsets and the 0 the table ends at 4 + 3 * 4 = 16; the second page follows the first
  // directly.
  const uint32_t p0 = 16, p1 = 16 + static_cast<uint32_t>(page.size());
  // A correct table first, so the failures below come from the entries changed and not from how
  // the file is built.
  EXPECT_TRUE(ReadDCX(dcx({p0, p1, 0}, 2), 1));
  // One bad entry spoils the whole file: most cases ask for page 0, whose own offset is good. In
  // "page under a header" the second offset leaves page 0 just 100 bytes, fewer than the 128 of a
  // header.
  struct Case {
    const char* Name;
    Bytes Data;
    int Index;
  } cases[] = {
      {"no pages", dcx({0}, 0), 0},
      {"offset past the end", dcx({p0, 99999, 0}, 1), 0},
      {"offset into the table", dcx({p0, 4, 0}, 1), 1},
      {"offset into the magic", dcx({p0, 1, 0}, 1), 1},
      {"duplicate", dcx({p0, p0, 0}, 1), 0},
      {"page under a header", dcx({p0, p0 + 100, 0}, 1), 0},
      {"table cut short", Bytes{0xB1, 0x68, 0xDE, 0x3A, 16, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_FALSE(ReadDCX(c.Data, c.Index)) << c.Name;
  // Inserting into such a file changes nothing.
  vcl::TMemoryStream s;
  const Bytes bad = dcx({p0, p0, 0}, 1);
  s.Write(bad.data(), static_cast<int64_t>(bad.size()));
  EXPECT_FALSE(Insert(s, a, 0));
  EXPECT_EQ(Contents(s), bad);

  // A full table takes no more pages.
  std::vector<uint32_t> full;
  // All 1,024 entries are used and no 0 follows; the first page lies at 4 + 4 * 1024 = 4,100.
  // Reading page 1023 shows that the reader stops at the table's size as well.
  for (int i = 0; i < 1024; ++i) full.push_back(4 + 4 * 1024 + static_cast<uint32_t>(page.size()) * i);
  const Bytes all = dcx(full, 1024);
  ASSERT_TRUE(ReadDCX(all, 1023));
  EXPECT_EQ(params->ImageCount(), 1024);
  vcl::TMemoryStream f;
  f.Write(all.data(), static_cast<int64_t>(all.size()));
  EXPECT_FALSE(Insert(f, a, 1024));
  EXPECT_EQ(Contents(f).size(), all.size());
}

// ---- Other programs

TEST_F(Pcx, ReadsWhatOtherProgramsWrite) {
  ScratchFolder dir("pcx-test");
  std::string log;
  // The sources, then fewer colours for fewer planes, one convert a
  // processor (ImageMagick's palettes are slow).
  testsupport::MagickBatch sources, fewer;
  sources.Add("-size 37x23 plasma:fractal -seed 4 -depth 8", "src.ppm");
  sources.Add("-size 37x23 gradient:red-blue -colors 14 -depth 8", "few.ppm");
  sources.Add("-size 37x23 pattern:checkerboard -threshold 50%", "mono.pbm");
  ASSERT_TRUE(sources.Run(dir, &log, 0)) << log;
  // These read few.ppm, which the first batch writes, so they need a batch of their own that runs
  // after it.
  for (const std::string colors : {"2", "4"})
    fewer.Add("few.ppm -colors " + colors + " -depth 8", "f" + colors + ".ppm");
  struct Case {
    std::string Name, Command;  // Command writes Name + ".pcx" (ImageMagick: its arguments)
    bool Magick;
  } cases[] = {
      {"24bit", "ppmtopcx -24bit src.ppm", false},
      {"8bit", "ppmtopcx -8bit src.ppm", false},
      {"planes1", "ppmtopcx -planes=1 f2.ppm", false},
      {"planes2", "ppmtopcx -planes=2 f4.ppm", false},
      {"planes3", "ppmtopcx -planes=3 few.ppm", false},
      {"planes4", "ppmtopcx -planes=4 few.ppm", false},
      {"packed", "ppmtopcx -packed f4.ppm", false},
      {"mono", "ppmtopcx mono.pbm", false},
      {"magick 24", "src.ppm", true},
      {"magick palette", "few.ppm -type Palette", true},
  };
  // Every file written, then read by pcxtoppm, each program once.
  testsupport::ShellBatch netpbm;
  // The number is the element's place in cases, so c has to be a reference into that array and not
  // a copy. It also keeps the blanks in some names out of the shell commands.
  auto fileOf = [&](const Case& c) { return "o" + std::to_string(&c - cases); };
  for (const Case& c : cases) {
    if (c.Magick)
      fewer.Add(c.Command, fileOf(c) + ".pcx");
    else
      netpbm.Add(c.Command + " > " + fileOf(c) + ".pcx");
  }
  // Queued after all writers, so each PCX is there when pcxtoppm opens it.
  for (const Case& c : cases) netpbm.Add("pcxtoppm " + fileOf(c) + ".pcx > " + fileOf(c) + ".ppm");
  // Has to run before the other batch, which reads the f2.ppm, f4.ppm and ImageMagick files made
  // here.
  ASSERT_TRUE(fewer.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(netpbm.Run(dir, &log)) << log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes file = dir.Read(fileOf(c) + ".pcx");
    ASSERT_TRUE(Read(file)) << c.Name;
    TBLBitmap rgb;
    // The expected picture is text in "r,g,b" form, so a bl1g bitmap is first turned into 24-bit
    // black and white.
    ASSERT_TRUE(rgb.Allocate(bitmap.Width(), bitmap.Height(), bl24RGB, 0, 255));
    for (int y = 0; y < bitmap.Height(); ++y)
      for (int x = 0; x < bitmap.Width(); ++x)
        rgb.SetPixels_bl24RGB(x, y, bitmap.PixelFormat() == bl1g
                                        ? (bitmap.GetPixels_bl1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0})
                                        : bitmap.GetPixels_bl24RGB(x, y));
    EXPECT_EQ(Pixels(rgb), PixelsOfPPM(dir.File(fileOf(c) + ".ppm")));
  }
}

// Converting to RGB gives palette, bilevel and 24-bit files one form to compare.
const char* const kPillowPpm = R"PY(
from PIL import Image
def ppm(name, out):
    Image.open(name).convert("RGB").save(out)
)PY";

TEST_F(Pcx, OthersReadWhatWeWrite) {
  ScratchFolder dir("pcx-test");
  struct Case {
    int Bits, Samples, Colors;
    bool RLE;
  } cases[] = {{8, 3, 256, true}, {8, 3, 256, false}, {8, 1, 16, true}, {4, 1, 16, true}, {4, 1, 16, false}};
  // Every file written, then read by each program once.
  testsupport::ShellBatch netpbm;
  testsupport::MagickBatch magick;
  testsupport::PillowBatch pillow(kPillowPpm);
  // The images go with each turn of the loop but the tools run after it, so the expected pixels
  // are kept as text, in the order of cases.
  std::vector<std::string> want;
  for (const Case& c : cases) {
    const std::string n = "ours" + std::to_string(&c - cases);
    TBLBitmap image;
    FillPattern24(image, 21, 7, c.Colors);
    dir.Write(n + ".pcx", Write(image, c.Bits, c.Samples, c.RLE));
    ASSERT_FALSE(aborting);
    want.push_back(Pixels(image));
    if (c.RLE) netpbm.Add("pcxtoppm " + n + ".pcx > " + n + "a.ppm");  // pcxtoppm reads run-length coded files only
    magick.Add(n + ".pcx -depth 8", n + "b.ppm");
    // Pillow, too, reads run-length coded files only, and no 4-bit ones.
    if (c.RLE && c.Bits * c.Samples != 4) pillow.Call("ppm", {n + ".pcx", n + "c.ppm"});
  }
  // 1 bit.
  TBLBitmap mono;
  ASSERT_TRUE(mono.Allocate(19, 3, bl1g, 0, 255));
  for (int x = 0; x < 19; ++x) mono.SetPixels_bl1g(x, 1, x % 3 == 0);
  dir.Write("m.pcx", Write(mono, 1, 1, true));
  netpbm.Add("pcxtoppm m.pcx > m.ppm");
  pillow.Call("ppm", {"m.pcx", "n.ppm"});
  std::string log;
  ASSERT_TRUE(netpbm.Run(dir, &log)) << log;
  ASSERT_TRUE(magick.Run(dir, &log)) << log;
  ASSERT_TRUE(pillow.Run(dir, &log)) << log;

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Bits) + "x" + std::to_string(c.Samples) + (c.RLE ? " rle" : " raw"));
    const std::string n = "ours" + std::to_string(&c - cases);
    const std::string& pixels = want[static_cast<size_t>(&c - cases)];
    if (c.RLE) {
      EXPECT_EQ(PixelsOfPPM(dir.File(n + "a.ppm")), pixels);
    }
    EXPECT_EQ(PixelsOfPPM(dir.File(n + "b.ppm")), pixels);
    // Has to match the condition under which the Pillow call was queued, or a file that was not
    // made would be opened.
    if (!c.RLE || c.Bits * c.Samples == 4) continue;
    EXPECT_EQ(PixelsOfPPM(dir.File(n + "c.ppm")), pixels);
  }
  ASSERT_TRUE(Read(dir.Read("m.pcx")));
  // Spelled out in "r,g,b" form because Pixels(mono) would give W and B.
  std::string wantMono;
  for (int y = 0; y < 3; ++y) {
    if (y) wantMono += "|";
    for (int x = 0; x < 19; ++x)
      wantMono += std::string(x ? " " : "") + (mono.GetPixels_bl1g(x, y) ? "255,255,255" : "0,0,0");
  }
  EXPECT_EQ(PixelsOfPPM(dir.File("m.ppm")), wantMono);
  EXPECT_EQ(PixelsOfPPM(dir.File("n.ppm")), wantMono);
}

TEST_F(Pcx, DcxWithOtherPrograms) {
  ScratchFolder dir("pcx-test");
  RunTool("convert -size 9x4 xc:red -size 5x6 xc:blue -size 7x3 gradient:white-black " + dir.File("m.dcx"));
  const Bytes made = dir.Read("m.dcx");
  const std::string want[] = {"255,0,0", "0,0,255"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadDCX(made, i)) << i;
    EXPECT_EQ(params->ImageCount(), 3);
    if (i < 2) {
      // One pixel is enough for a page of a single colour, and both expected texts are 7
      // characters long.
      EXPECT_EQ(Pixels(bitmap).substr(0, 7), want[i]);
    }
  }
  EXPECT_EQ(bitmap.Width(), 7);
  // Ours, page by page through the component's inserts, counted by identify.
  TBLBitmap a;
  FillPattern24(a, 6, 4);
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&a);
  // The first insert meets an empty file and has to start the DCX itself.
  dir.Write("ours.dcx", {});
  for (int i = 0; i < 3; ++i) {
    // The index equals the number of pages so far, so each insert appends.
    io->Params().SetImageIndex(i);
    io->InsertToFileDCX(dir.File("ours.dcx"));
    ASSERT_FALSE(io->Aborting());
  }
  EXPECT_EQ(RunTool("identify " + dir.File("ours.dcx") + " | wc -l"), "3\n");
  TBLBitmap loaded;
  ASSERT_TRUE(loaded.Allocate(1, 1, bl24RGB, 0, 255));
  std::unique_ptr<TPelmoraIO> reader = TPelmoraIO::CreateFromBitmap(&loaded);
  reader->Params().SetImageIndex(2);
  EXPECT_TRUE(reader->LoadFromFileDCX(dir.File("ours.dcx"))) << reader->Aborting();
  EXPECT_EQ(Pixels(loaded), Pixels(a));
  EXPECT_EQ(reader->Params().ImageCount(), 3);
}

// Through the component: the alpha plane reaches the loaded bitmap, and a
// parameter read of a PCX that does not start the stream finds its palette.
TEST_F(Pcx, ComponentLoadsAlphaAndParameters) {
  TBLBitmap loaded;
  ASSERT_TRUE(loaded.Allocate(1, 1, bl24RGB, 0, 255));
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&loaded);
  io->SetStreamHeaders(false);
  auto rgba = StreamOf(Cat(Header(8, 4, 2, 1, 2), {1, 2, 3, 4, 5, 6, 255, 7}));
  ASSERT_TRUE(io->LoadFromStreamPCX(*rgba));
  ASSERT_NE(loaded.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(static_cast<const uint8_t*>(loaded.AlphaChannelOpt()->GetScanline(0))[1], 7);

  Bytes pal(769, 0);
  pal[0] = 12;
  pal[1 + 3 * 5] = 10;
  // The PCX lies behind 300 other bytes and its palette is at its own end, so offsets counted from
  // the start of the stream would miss it.
  auto eight = StreamOf(Cat(Cat(Header(8, 1, 2, 1, 2), {5, 5}), pal), 300);
  ASSERT_TRUE(io->ParamsFromStream(*eight, 4));
  ASSERT_EQ(io->Params().ColorMapCount(), 256);
  EXPECT_EQ(io->Params().ColorMap()[5].r, 10);
}

}  // namespace
