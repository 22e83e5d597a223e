// Pixels between TBLBitmap and run-time bitmaps, DIB sections, packed DIBs
// and image lists; the run-time canvas of a bitmap.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/dib_bitmap.h"
#include "bitmap/dib_transfer.h"
#include "bitmap_fixture.h"
#include "foundation/settings.h"
#include "params/image_params.h"

namespace {

using namespace bl;
using testsupport::MessageOf;

// Adds nothing to the base fixture, whose SetUp creates the global settings and installs the
// recording memory hooks before each test. Its TearDown undoes both, so a test may change a
// setting such as the default resolution without restoring it.
class BitmapExchange : public bitmaptest::BitmapTest {};

// The factors 37 and 91 are odd, so within one row the value repeats only after 256 bytes, and
// neighbouring rows differ at the same index. Byte(1, 2) is 37 + 182 + 5 = 224. Different seeds
// keep a source and its target distinguishable: seed 4 starts at 57, seed 9 at 122.
uint8_t Byte(int x, int y, int seed = 0) { return static_cast<uint8_t>(x * 37 + y * 91 + seed * 13 + 5); }

// A bitmap whose row bytes tell pixels apart.
void FillBytes(TBLBitmap& B, int Seed = 0) {
  for (int32_t y = 0; y < B.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    // The loop runs over RowLen rather than the width in pixels, so one filler serves every format
    // whatever its bits per pixel.
    for (int64_t i = 0; i < B.RowLen(); ++i) row[i] = Byte(static_cast<int>(i), y, Seed);
  }
}

const uint8_t* VclRow(const vcl::TBitmap& B, int32_t y) { return static_cast<const uint8_t*>(B.ScanLine(y)); }

std::vector<gdi::RGBQUAD> ColorTable(const vcl::TBitmap& B) {
  std::vector<gdi::RGBQUAD> table(256);
  // The table is cut to the number of entries the call reports, so the size of the result says how
  // many colours the bitmap has. The palette case below checks for 256 before it indexes.
  table.resize(gdi::GetDIBColorTable(B.Canvas()->Handle(), 0, 256, table.data()));
  return table;
}

void SetColorTable(vcl::TBitmap& B, const std::vector<gdi::RGBQUAD>& Table) {
  gdi::SetDIBColorTable(B.Canvas()->Handle(), 0, static_cast<uint32_t>(Table.size()), Table.data());
}

// ---- CopyToTBitmap -----------------------------------------------------------------------

TEST_F(BitmapExchange, CopyToTBitmapChoosesTheRunTimeFormat) {
  struct Case {
    TBLPixelFormat Format;
    vcl::TPixelFormat Expected;
  };
  const Case cases[] = {{bl1g, vcl::pf1bit},     {bl8p, vcl::pf8bit},    {bl8g, vcl::pf8bit},
                        {bl24RGB, vcl::pf24bit}, {bl32RGB, vcl::pf32bit}};
  // Every format starts from the same picture, 11 pixels wide, so a 1-bit row ends in the middle
  // of a byte.
  for (const Case& c : cases) {
    TBLBitmap b(11, 3, c.Format, 0, 255);
    FillBytes(b);
    if (c.Format == bl8p)
      for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
    vcl::TBitmap dest;
    // The target starts with a format and size that no case expects, so a copy that failed to set
    // either one would show.
    dest.SetPixelFormat(vcl::pf4bit);
    dest.SetSize(40, 40);
    b.CopyToTBitmap(&dest, false);
    ASSERT_EQ(dest.PixelFormat(), c.Expected) << int(c.Format);
    ASSERT_EQ(dest.Width(), 11);
    ASSERT_EQ(dest.Height(), 3);
    // Rounds the bits of a row up to whole bytes: 11 pixels take (11 + 7) / 8 = 2 bytes at 1 bit
    // and 33 bytes at 24 bits. At 1 bit the comparison therefore also covers the five bits behind
    // the last pixel, which must arrive unchanged.
    const int64_t used = (11 * int64_t(b.BitCount()) + 7) / 8;
    for (int32_t y = 0; y < 3; ++y)
      ASSERT_EQ(std::memcmp(VclRow(dest, y), b.GetScanline(y), static_cast<size_t>(used)), 0) << int(c.Format) << " " << y;
    const std::vector<gdi::RGBQUAD> table = ColorTable(dest);
    if (c.Format == bl1g) {
      EXPECT_TRUE(dest.Monochrome());
    } else if (c.Format == bl8p) {
      ASSERT_EQ(table.size(), 256u);
      for (int i = 0; i < 256; ++i) {
        const TRGB p = b.GetPalette(i);
        // An RGBQUAD starts with blue. The three palette ramps differ, so swapped channels would
        // be caught: entry 10 is blue 10, green 30, red 245.
        ASSERT_EQ(table[i], (gdi::RGBQUAD{p.b, p.g, p.r, 0})) << i;
      }
    } else if (c.Format == bl8g) {
      EXPECT_TRUE(IsGrayPalette(dest));
    }
  }
}

TEST_F(BitmapExchange, CopyToTBitmapOfDeepGrays) {
  TBLBitmap g16(3, 1, bl16g, 0, 255);
  g16.SetPixels_bl16g(0, 0, 0xFFFF);
  // Tells dropping the low byte from rounding: 0x80FF must become 0x80, where rounding would give
  // 0x81. In the same way 0x00FF must become 0 and not 1.
  g16.SetPixels_bl16g(1, 0, 0x80FF);
  g16.SetPixels_bl16g(2, 0, 0x00FF);
  vcl::TBitmap dest;
  g16.CopyToTBitmap(&dest, false);
  ASSERT_EQ(dest.PixelFormat(), vcl::pf8bit);
  EXPECT_TRUE(IsGrayPalette(dest));
  EXPECT_EQ(VclRow(dest, 0)[0], 0xFF);
  EXPECT_EQ(VclRow(dest, 0)[1], 0x80);
  EXPECT_EQ(VclRow(dest, 0)[2], 0x00);

  // Floats are scaled by 255 and cut, not rounded: 0.5 gives 127.5 and so 127, 0.999 gives 254.745
  // and so 254. Values outside 0 to 1 are clamped, so 1.5 ends at 255 and -0.2 at 0.
  const float values[] = {0.5f, 1.0f, 1.5f, -0.2f, 0.999f};
  const uint8_t expected[] = {127, 255, 255, 0, 254};
  TBLBitmap f(5, 1, bl32f, 0, 255);
  for (int x = 0; x < 5; ++x) f.SetPixels_bl32f(x, 0, values[x]);
  f.CopyToTBitmap(&dest, false);
  ASSERT_EQ(dest.PixelFormat(), vcl::pf8bit);
  EXPECT_TRUE(IsGrayPalette(dest));
  for (int x = 0; x < 5; ++x) EXPECT_EQ(VclRow(dest, 0)[x], expected[x]) << x;
}

TEST_F(BitmapExchange, CopyToTBitmapRefusesDeepColour) {
  const std::pair<TBLPixelFormat, const char*> cases[] = {{blCMYK, "CMYK to TBitmap not supported"},
                                                          {bl48RGB, "RGB48 to TBitmap not supported"},
                                                          {blCIELab, "CIELab to TBitmap not supported"}};
  for (const auto& [format, text] : cases) {
    TBLBitmap b(4, 4, format, 0, 255);
    vcl::TBitmap dest;
    // The target gets a recognisable shape before the call. Finding the width and format unchanged
    // afterwards shows that the refusal comes before the target is altered.
    dest.SetPixelFormat(vcl::pf24bit);
    dest.SetSize(7, 2);
    EXPECT_EQ(MessageOf([&] { b.CopyToTBitmap(&dest, true); }), text);
    EXPECT_EQ(dest.Width(), 7);
    EXPECT_EQ(dest.PixelFormat(), vcl::pf24bit);
  }
}

// The alpha goes into the fourth bytes, and the bitmap itself becomes bl32RGB.
TEST_F(BitmapExchange, CopyToTBitmapWithAlphaInTheFourthBytes) {
  TBLBitmap b(3, 2, TColor(0x203040), 255);
  b.AlphaChannel()->SetPixels_bl8(1, 1, 77);
  vcl::TBitmap dest;
  b.CopyToTBitmap(&dest, true);
  EXPECT_EQ(b.PixelFormat(), bl32RGB);
  ASSERT_EQ(dest.PixelFormat(), vcl::pf32bit);
  // Index 4 + 3 is the fourth byte of pixel 1, where the alpha was set to 77. The next check reads
  // the same byte of pixel 0, which keeps the initial 255.
  EXPECT_EQ(VclRow(dest, 1)[4 + 3], 77);
  EXPECT_EQ(VclRow(dest, 1)[3], 255);
  // Without the flag the alpha stays where it is.
  TBLBitmap plain(3, 2, TColor(0x203040), 255);
  plain.AlphaChannel()->SetPixels_bl8(1, 1, 77);
  // Reuses the target that the first half left at 32 bits, so the copy also has to bring it back
  // to 24.
  plain.CopyToTBitmap(&dest, false);
  EXPECT_EQ(plain.PixelFormat(), bl24RGB);
  EXPECT_EQ(dest.PixelFormat(), vcl::pf24bit);
}

// ---- CopyFromTBitmap -----------------------------------------------------------------------

// A run-time bitmap of the format with pattern bytes.
std::unique_ptr<vcl::TBitmap> RunTime(vcl::TPixelFormat Format, int32_t W, int32_t H) {
  auto b = std::make_unique<vcl::TBitmap>();
  // Format and size are both set before the first ScanLine call, because the rows filled below
  // must already have their final layout.
  b->SetPixelFormat(Format);
  b->SetSize(W, H);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->ScanLine(y));
    for (int64_t i = 0; i < b->RowLength(); ++i) row[i] = Byte(static_cast<int>(i), y, 3);
  }
  return b;
}

TEST_F(BitmapExchange, CopyFromTBitmapByRunTimeFormat) {
  // Nine pixels reach past a byte boundary and are an odd count: pixel 8 is the top bit of byte 1
  // at 1 bit, and the high half of byte 4 at 4 bits.
  const int32_t w = 9, h = 3;
  struct Case {
    vcl::TPixelFormat Format;
    TBLPixelFormat Expected;
    // Pixel x of row y of our bitmap from the run-time row.
    std::function<TRGB(const uint8_t* Row, int32_t x, const std::vector<gdi::RGBQUAD>& Table)> Pixel;
  };
  // TRGB is filled blue first, in the same order as the RGBQUAD fields, so palette entries carry
  // over without a swap.
  auto index = [](const std::vector<gdi::RGBQUAD>& t, int i) { return TRGB{t[i].rgbBlue, t[i].rgbGreen, t[i].rgbRed}; };
  const Case cases[] = {
      {vcl::pf1bit, bl1g,
       [](const uint8_t* r, int32_t x, const auto&) {
         return (r[x / 8] & (0x80 >> (x % 8))) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
       }},
      {vcl::pf4bit, bl8p, [&](const uint8_t* r, int32_t x, const auto& t) { return index(t, (x & 1) ? r[x / 2] & 15 : r[x / 2] >> 4); }},
      {vcl::pf8bit, bl8p, [&](const uint8_t* r, int32_t x, const auto& t) { return index(t, r[x]); }},
      // Fields scaled to 0..255, rounded.
      {vcl::pf15bit, bl24RGB,
       [](const uint8_t* r, int32_t x, const auto&) {
         const int v = r[2 * x] | (r[2 * x + 1] << 8);
         // Adding 15, half of 31, before the division rounds to the nearest value: field 16 gives
         // 4095 / 31 = 132, where cutting would give 131. Field 31 still gives 255.
         auto s = [](int f) { return uint8_t((f * 255 + 15) / 31); };
         return TRGB{s(v & 31), s((v >> 5) & 31), s((v >> 10) & 31)};
       }},
      {vcl::pf16bit, bl24RGB,
       [](const uint8_t* r, int32_t x, const auto&) {
         const int v = r[2 * x] | (r[2 * x + 1] << 8);
         auto s = [](int f) { return uint8_t((f * 255 + 15) / 31); };
         // Green has six bits here, so it is divided by 63 with 31 added: field 32 gives 8191 / 63
         // = 130. Red needs no mask, since v has 16 bits and the shift by 11 leaves just five.
         return TRGB{s(v & 31), uint8_t((((v >> 5) & 63) * 255 + 31) / 63), s(v >> 11)};
       }},
      {vcl::pf24bit, bl24RGB, [](const uint8_t* r, int32_t x, const auto&) { return TRGB{r[3 * x], r[3 * x + 1], r[3 * x + 2]}; }},
      {vcl::pf32bit, bl32RGB, [](const uint8_t* r, int32_t x, const auto&) { return TRGB{r[4 * x], r[4 * x + 1], r[4 * x + 2]}; }},
  };
  for (const Case& c : cases) {
    auto source = RunTime(c.Format, w, h);
    const std::vector<gdi::RGBQUAD> table = ColorTable(*source);
    // The receiving bitmap starts with another size and format, an alpha channel and the Full
    // flag, so the checks below prove that the copy replaces or clears all of them.
    TBLBitmap b(2, 2, bl8g, 0, 255);
    b.AlphaChannel()->Fill(10);
    b.SetFull(true);
    b.CopyFromTBitmap(source.get(), false);
    ASSERT_EQ(b.PixelFormat(), c.Expected) << int(c.Format);
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    EXPECT_FALSE(b.Full());
    if (c.Format == vcl::pf32bit) {
      // Without syncing, the fourth bytes stay inside the pixels and are reported as alpha there.
      // Byte 11 is 4 * 2 + 3, the fourth byte of pixel 2. The other formats must end without any
      // alpha, although one was filled beforehand.
      EXPECT_EQ(b.AlphaLocation(), iaRGBA);
      EXPECT_EQ(b.GetPixels_bl32RGB(2, 1).a, VclRow(*source, 1)[11]);
    } else {
      EXPECT_FALSE(b.HasAlphaChannel(false)) << int(c.Format);
    }
    // The expected colours are read from the source after the copy, so this loop also depends on
    // the source keeping its format. That holds for a bitmap in memory; the test with run-time
    // storage below sees the source converted.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        ASSERT_EQ(b.GetPixels(x, y), c.Pixel(VclRow(*source, y), x, table)) << int(c.Format) << " at " << x << "," << y;
  }
}

// 5 and 6-bit fields reach 255: white stays white.
TEST_F(BitmapExchange, CopyFromTBitmapSixteenBitWhite) {
  for (vcl::TPixelFormat f : {vcl::pf15bit, vcl::pf16bit}) {
    vcl::TBitmap source;
    source.SetPixelFormat(f);
    source.SetSize(2, 1);
    std::memset(source.ScanLine(0), 0xFF, 4);
    // A 15-bit pixel uses only the low 15 bits, so white is 0x7FFF and the high byte of pixel 0
    // becomes 0x7F. Only that pixel is checked.
    static_cast<uint8_t*>(source.ScanLine(0))[1] = f == vcl::pf15bit ? 0x7F : 0xFF;
    TBLBitmap b;
    b.CopyFromTBitmap(&source, false);
    EXPECT_EQ(b.GetPixels(0, 0), (TRGB{255, 255, 255})) << int(f);
  }
}

TEST_F(BitmapExchange, CopyFromTBitmapOfTwoColoursKeepsThem) {
  auto source = RunTime(vcl::pf1bit, 10, 2);
  const gdi::RGBQUAD red{0, 0, 255, 0}, blue{255, 0, 0, 0};
  // Replacing the two table entries is what makes the bitmap stop counting as monochrome. The copy
  // must then choose an 8-bit palette format, since bl1g could hold only black and white, and each
  // source bit becomes palette index 0 or 1.
  SetColorTable(*source, {red, blue});
  ASSERT_FALSE(source->Monochrome());
  TBLBitmap b;
  b.CopyFromTBitmap(source.get(), false);
  ASSERT_EQ(b.PixelFormat(), bl8p);
  EXPECT_EQ(b.GetPalette(0), (TRGB{0, 0, 255}));
  EXPECT_EQ(b.GetPalette(1), (TRGB{255, 0, 0}));
  for (int32_t x = 0; x < 10; ++x)
    EXPECT_EQ(b.GetPixels_bl8(x, 1), (VclRow(*source, 1)[x / 8] >> (7 - x % 8)) & 1) << x;
}

TEST_F(BitmapExchange, CopyFromTBitmapSyncsTheFourthBytesIntoAlpha) {
  auto source = RunTime(vcl::pf32bit, 4, 2);
  TBLBitmap b;
  b.CopyFromTBitmap(source.get(), true);
  // With syncing, a 32-bit source ends as 24-bit pixels plus a separate alpha channel, whereas the
  // same source without it stays bl32RGB.
  ASSERT_EQ(b.PixelFormat(), bl24RGB);
  ASSERT_TRUE(b.HasAlphaChannel(false));
  for (int32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(b.GetAlpha(x, 1), VclRow(*source, 1)[4 * x + 3]) << x;
    EXPECT_EQ(b.GetPixels(x, 1), (TRGB{VclRow(*source, 1)[4 * x], VclRow(*source, 1)[4 * x + 1], VclRow(*source, 1)[4 * x + 2]}));
  }
}

TEST_F(BitmapExchange, CopyFromTBitmapIntoRunTimeStorage) {
  TBLBitmap b;
  ASSERT_TRUE(b.SetLocation(blTBitmap));
  // An 8-bit source is converted in place first.
  auto source = RunTime(vcl::pf8bit, 5, 3);
  vcl::TBitmap before;
  // The source is turned into 24 bits by the copy and loses its indexes and colour table with
  // that. The duplicate taken here is what the expected colours are looked up in.
  before.Assign(source.get());
  int changes = 0;
  b.SetOnChanged([&](vcl::TObject*) { ++changes; });
  b.CopyFromTBitmap(source.get(), false);
  EXPECT_GE(changes, 1);
  EXPECT_EQ(source->PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(b.Location(), blTBitmap);
  ASSERT_EQ(b.PixelFormat(), bl24RGB);
  ASSERT_EQ(b.Width(), 5);
  const std::vector<gdi::RGBQUAD> table = ColorTable(before);
  for (int32_t x = 0; x < 5; ++x) {
    const gdi::RGBQUAD q = table[VclRow(before, 2)[x]];
    EXPECT_EQ(b.GetPixels(x, 2), (TRGB{q.rgbBlue, q.rgbGreen, q.rgbRed})) << x;
  }
  // The same bitmap now takes a 32-bit and then a 1-bit source, so its run-time storage has to
  // change format and size between copies.
  auto wide = RunTime(vcl::pf32bit, 3, 2);
  b.CopyFromTBitmap(wide.get(), true);
  EXPECT_EQ(b.Location(), blTBitmap);
  ASSERT_EQ(b.PixelFormat(), bl24RGB);
  EXPECT_EQ(b.GetAlpha(2, 1), VclRow(*wide, 1)[11]);
  auto mono = RunTime(vcl::pf1bit, 12, 2);
  b.CopyFromTBitmap(mono.get(), false);
  EXPECT_EQ(b.PixelFormat(), bl1g);
  EXPECT_EQ(b.GetPixels_bl1g(0, 1), (VclRow(*mono, 1)[0] & 0x80) != 0);
}

// ---- DIB sections --------------------------------------------------------------------------

TEST_F(BitmapExchange, CopyFromTDibBitmapTakesSizeAndRows) {
  for (uint32_t bits : {1u, 8u, 24u}) {
    TBLDibbitmap dib;
    ASSERT_TRUE(dib.AllocateBits(13, 3, bits));
    for (int32_t y = 0; y < 3; ++y) {
      auto* row = static_cast<uint8_t*>(dib.GetScanline(y));
      for (int64_t i = 0; i < dib.RowLen(); ++i) row[i] = Byte(static_cast<int>(i), y, 1);
    }
    TBLBitmap b;
    b.CopyFromTDibBitmap(&dib);
    ASSERT_EQ(b.PixelFormat(), bits == 1 ? bl1g : bits == 8 ? bl8g : bl24RGB);
    ASSERT_EQ(b.Width(), 13);
    // Only bytes that hold pixels are compared, 2, 13 and 39 for the three depths, because the
    // padding behind them need not match between the two kinds of row.
    const size_t used = (13 * bits + 7) / 8;
    for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(b.GetScanline(y), dib.GetScanline(y), used), 0) << bits;
  }
  TBLBitmap b(2, 2, bl24RGB, 0, 255);
  int changes = 0;
  b.SetOnChanged([&](vcl::TObject*) { ++changes; });
  // A null source leaves the picture alone but still raises exactly one change event.
  b.CopyFromTDibBitmap(nullptr);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(b.Width(), 2);
}

// Handles just the two depths the clipping tests use: 1 bit, leftmost pixel in the top bit, and
// otherwise three bytes per pixel. An 8-bit section would be misread.
TRGB DibPixel(TBLDibbitmap& D, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(D.GetScanline(y));
  if (D.BitCount() == 1) return (row[x / 8] & (0x80 >> (x % 8))) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
  return TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

void FillDib(TBLDibbitmap& D) {
  for (int32_t y = 0; y < D.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(D.GetScanline(y));
    for (int64_t i = 0; i < D.RowLen(); ++i) row[i] = Byte(static_cast<int>(i), y, 9);
  }
}

// Only what lies on both is copied: a rectangle partly or wholly outside
// the bitmap leaves the rest of the section as it was.
TEST_F(BitmapExchange, CopyToTDibBitmapClips) {
  struct Case {
    int32_t X, Y, W, H;
  };
  // X and Y are the place in the bitmap that lands on the section's pixel (0, 0). With {-3, -2, 9,
  // 5} bitmap pixel (0, 0) arrives at (3, 2). With {-20, -20, 40, 40} nothing arrives: the section
  // is 9 wide, so its last column would need bitmap column -12.
  const Case cases[] = {{0, 0, 9, 5}, {2, 1, 3, 2},   {-3, -2, 9, 5}, {7, 3, 9, 5},
                        {50, 0, 9, 5}, {0, -9, 9, 5}, {1, 1, 100, 100}, {-20, -20, 40, 40}};
  for (TBLPixelFormat format : {bl1g, bl24RGB}) {
    TBLBitmap b(11, 6, format, 0, 255);
    FillBytes(b, 4);
    for (const Case& c : cases) {
      // Each case gets a fresh section and a snapshot of it, so pixels copied by an earlier case
      // cannot pass for untouched ones.
      TBLDibbitmap dib;
      ASSERT_TRUE(dib.AllocateBits(9, 5, format == bl1g ? 1 : 24));
      FillDib(dib);
      TBLDibbitmap before;
      before.Assign(&dib);
      b.CopyToTDibBitmap(&dib, c.X, c.Y, c.W, c.H);
      for (int32_t j = 0; j < 5; ++j)
        for (int32_t i = 0; i < 9; ++i) {
          const int32_t sx = c.X + i, sy = c.Y + j;
          // States the clipping rule pixel by pixel: inside the requested width and height, and
          // inside the 11 by 6 bitmap. The loops themselves keep i and j within the section.
          const bool copied = i < c.W && j < c.H && sx >= 0 && sy >= 0 && sx < 11 && sy < 6;
          ASSERT_EQ(DibPixel(dib, i, j), copied ? b.GetPixels(sx, sy) : DibPixel(before, i, j))
              << int(format) << " case " << c.X << "," << c.Y << " at " << i << "," << j;
        }
    }
  }
  // Rows of another layout are not copied.
  TBLBitmap gray(4, 4, bl8g, 0x80, 255);
  TBLDibbitmap dib;
  ASSERT_TRUE(dib.AllocateBits(4, 4, 24));
  FillDib(dib);
  const TRGB kept = DibPixel(dib, 1, 1);
  gray.CopyToTDibBitmap(&dib, 0, 0, 4, 4);
  EXPECT_EQ(DibPixel(dib, 1, 1), kept);
}

TEST_F(BitmapExchange, MergeFromTDibBitmapClips) {
  // Each pair is where the section's top left corner lands in the bitmap. {8, 4} leaves 3 columns
  // and 2 rows of overlap, while {11, 0}, {-9, 0} and {0, -5} touch the edge from outside and must
  // change nothing.
  const int32_t positions[][2] = {{0, 0}, {3, 1}, {-4, -2}, {8, 4}, {11, 0}, {-9, 0}, {0, -5}};
  for (TBLPixelFormat format : {bl1g, bl24RGB}) {
    TBLDibbitmap dib;
    ASSERT_TRUE(dib.AllocateBits(9, 5, format == bl1g ? 1 : 24));
    FillDib(dib);
    for (const auto& p : positions) {
      TBLBitmap b(11, 6, format, 0, 255);
      FillBytes(b, 2);
      TBLBitmap before;
      before.AssignEx(&b, false);
      int changes = 0;
      b.SetOnChanged([&](vcl::TObject*) { ++changes; });
      b.MergeFromTDibBitmap(&dib, p[0], p[1]);
      // One event is expected for every position, including those where no pixel is merged.
      EXPECT_EQ(changes, 1);
      for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 11; ++x) {
          const int32_t i = x - p[0], j = y - p[1];
          const bool merged = i >= 0 && j >= 0 && i < 9 && j < 5;
          ASSERT_EQ(b.GetPixels(x, y), merged ? DibPixel(dib, i, j) : before.GetPixels(x, y))
              << int(format) << " at " << p[0] << "," << p[1] << ": " << x << "," << y;
        }
    }
  }
}

// ---- Packed DIBs --------------------------------------------------------------------------

TEST_F(BitmapExchange, CreateDIBTakesTheResolutionAndRectangle) {
  TBLBitmap b(6, 4, bl24RGB, 0, 255);
  FillBytes(b);
  // Reads width, height and horizontal pixels per metre at offsets 4, 8 and 24 of the
  // BITMAPINFOHEADER. It also frees the block, so each call needs a handle of its own.
  auto ppm = [](gdi::HGLOBAL h, int32_t& W, int32_t& H) {
    const auto* p = static_cast<const uint8_t*>(gdi::GlobalLock(h));
    int32_t v = 0;
    std::memcpy(&W, p + 4, 4);
    std::memcpy(&H, p + 8, 4);
    std::memcpy(&v, p + 24, 4);
    gdi::GlobalUnlock(h);
    gdi::GlobalFree(h);
    return v;
  };
  int32_t w = 0, h = 0;
  BLGlobalSettings()->SetDefaultDpiX(200);
  EXPECT_EQ(ppm(b.CreateDIB(), w, h), 7874);  // Trunc(200 x 39.3700787)
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 4);
  b.Params().SetDpiX(72);
  // The bitmap's own 72 dpi now wins over the default of 200: 72 x 39.3700787 is cut to 2834. The
  // rectangle is left, top, right, bottom with the last two exclusive, and a 0 there means up to
  // the edge: columns 1 to 5 and row 2 alone.
  EXPECT_EQ(ppm(b.CreateDIB(1, 2, 0, 3), w, h), 2834);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 1);

  // Back through both forms of CopyFromDIB.
  gdi::HGLOBAL dib = b.CreateDIB(2, 1, 5, 0);
  TBLBitmap back;
  int changes = 0;
  back.SetOnChanged([&](vcl::TObject*) { ++changes; });
  back.CopyFromDIB(dib);
  EXPECT_GE(changes, 1);
  ASSERT_EQ(back.Width(), 3);
  ASSERT_EQ(back.Height(), 3);
  // The block was cut out from (2, 1), so its pixel (2, 2) is pixel (4, 3) of the original.
  EXPECT_EQ(back.GetPixels(2, 2), b.GetPixels(4, 3));
  const auto* p = static_cast<const uint8_t*>(gdi::GlobalLock(dib));
  const std::vector<uint8_t> block(p, p + gdi::GlobalSize(dib));
  gdi::GlobalUnlock(dib);
  gdi::GlobalFree(dib);
  TBLBitmap apart;
  // The pixels follow the 40-byte header directly. A row of three 24-bit pixels is 9 bytes, padded
  // to 12, which makes 36 bytes for three rows.
  apart.CopyFromDIB(block.data(), 40, block.data() + 40, 3 * 12);
  ASSERT_EQ(apart.Width(), 3);
  EXPECT_EQ(apart.GetPixels(0, 0), b.GetPixels(2, 1));
  // A block that does not decode leaves the bitmap empty.
  apart.CopyFromDIB(block.data(), 20, nullptr, 0);
  EXPECT_TRUE(apart.IsEmpty());
}

// ---- Image lists and the clipboard ------------------------------------------------------------

TEST_F(BitmapExchange, AddToImageListWithAMaskFromTheAlpha) {
  TBLBitmap b(4, 1, TColor(0x102030), 255);
  const uint8_t alpha[] = {0, 124, 125, 255};
  for (int x = 0; x < 4; ++x) b.AlphaChannel()->SetPixels_bl8(x, 0, alpha[x]);
  vcl::TImageList list;
  b.AddToImageList(&list, false);
  ASSERT_EQ(list.Count(), 1);
  const vcl::TBitmap* image = list.Image(0);
  const vcl::TBitmap* mask = list.Mask(0);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(image->PixelFormat(), vcl::pf24bit);
  // The mask is the inverse of the alpha with a cut-off: 125 gives 255 - 125 = 130 and 255 gives
  // 0, but 124 already gives the full 255 instead of 131.
  const uint8_t expected[] = {255, 255, 130, 0};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(VclRow(*mask, 0)[x], expected[x]) << x;
  // The bitmap itself keeps its alpha.
  EXPECT_EQ(b.GetAlpha(1, 0), 124);
  EXPECT_EQ(b.Location(), blMemory);

  TBLBitmap none(2, 2, TColor(0), 255);
  EXPECT_EQ(MessageOf([&] { none.AddToImageList(&list, false); }), "Invalid Alpha channel");
  // The count is still 1, so the refused bitmap added no entry to the list.
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(BitmapExchange, AddToImageListWithAlphaInTheFourthBytes) {
  TBLBitmap b(3, 2, TColor(0x102030), 255);
  b.AlphaChannel()->SetPixels_bl8(2, 1, 60);
  vcl::TImageList list;
  b.AddToImageList(&list, true);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Mask(0), nullptr);
  ASSERT_EQ(list.Image(0)->PixelFormat(), vcl::pf32bit);
  EXPECT_EQ(VclRow(*list.Image(0), 1)[11], 60);
  // Unlike the variant with a mask, this one converts the caller's bitmap to bl32RGB as a side
  // effect.
  EXPECT_EQ(b.PixelFormat(), bl32RGB);
}

TEST_F(BitmapExchange, ThereIsNoClipboard) {
  TBLBitmap b(2, 2, TColor(0), 255);
  EXPECT_FALSE(b.CopyToClipboard(true, true, 96, 96));
  EXPECT_FALSE(b.PasteFromClipboard());
  EXPECT_EQ(b.Width(), 2);
}

// ---- Canvas ----------------------------------------------------------------------------------

TEST_F(BitmapExchange, CanvasMovesTheImageIntoARunTimeBitmap) {
  TBLBitmap b(5, 4, TColor(0), 255);
  vcl::TCanvas* canvas = b.Canvas();
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(b.Location(), blTBitmap);
  // The canvas draws on the bitmap's rows, top row first.
  canvas->Brush()->SetColor(0x0000FF);
  canvas->FillRect(vcl::Rect(0, 0, 5, 1));
  // A TColor keeps red in its low byte while TRGB lists blue first, so 0x0000FF reads back as {0,
  // 0, 255}. The rectangle ends before row 1, which must stay black.
  EXPECT_EQ(b.GetPixels(2, 0), (TRGB{0, 0, 255}));
  EXPECT_EQ(b.GetPixels(2, 1), (TRGB{0, 0, 0}));

  TBLBitmap empty;
  // Asking for the canvas is enough to give a bitmap without an image a format.
  empty.Canvas();
  EXPECT_EQ(empty.PixelFormat(), bl24RGB);

  // A format a run-time bitmap cannot hold has no canvas.
  TBLBitmap deep(2, 2, bl48RGB, 0, 255);
  EXPECT_EQ(deep.Canvas(), nullptr);
  EXPECT_EQ(deep.Location(), blMemory);

  // The drawing canvas sits on the same run-time bitmap and is kept.
  TBLCanvas* drawing = b.BLCanvas();
  ASSERT_NE(drawing, nullptr);
  EXPECT_EQ(drawing->Canvas(), b.Canvas());
  EXPECT_EQ(b.BLCanvas(), drawing);
  EXPECT_EQ(deep.BLCanvas(), nullptr);
}

TEST_F(BitmapExchange, CanvasCurrentAlphaPreparesGrayDrawing) {
  TBLBitmap b(3, 2, TColor(0x808080), 255);
  EXPECT_EQ(b.CanvasCurrentAlpha(), -1);
  // Setting the value does more than store it: the image becomes 8-bit gray and moves into a
  // run-time bitmap, and the canvas pen and brush get a matching gray.
  b.SetCanvasCurrentAlpha(100);
  EXPECT_EQ(b.CanvasCurrentAlpha(), 100);
  EXPECT_EQ(b.PixelFormat(), bl8g);
  EXPECT_EQ(b.Location(), blTBitmap);
  ASSERT_NE(b.VclBitmap(), nullptr);
  EXPECT_EQ(b.VclBitmap()->PixelFormat(), vcl::pf8bit);
  EXPECT_TRUE(IsGrayPalette(*b.VclBitmap()));
  EXPECT_EQ(b.GetPixels_bl8(1, 1), 0x80);
  vcl::TCanvas* canvas = b.Canvas();
  // 100 is 0x64, repeated in all three colour bytes below a fixed top byte of 2. An alpha of 0
  // therefore gives 0x02000000 and not plain zero.
  EXPECT_EQ(canvas->Pen()->Color(), 0x02646464);
  EXPECT_EQ(canvas->Brush()->Color(), 0x02646464);
  b.SetCanvasCurrentAlpha(0);
  EXPECT_EQ(canvas->Pen()->Color(), 0x02000000);
  // -1 leaves the colours.
  b.SetCanvasCurrentAlpha(-1);
  EXPECT_EQ(b.CanvasCurrentAlpha(), -1);
  EXPECT_EQ(canvas->Brush()->Color(), 0x02000000);
}

}  // namespace
