/*
 * Exercises TBLBitmap through its public calls and checks the resulting bytes, row distances and
 * properties. Most tests allocate a small image, write known values, change one thing such as
 * size, format, origin or alignment, and read the rows back through GetScanline. The hook log in
 * bitmaptest records block and file requests, which lets tests prove that a call allocated
 * nothing. That log is shared and accumulates, so a test either resets it or compares against a
 * count taken earlier. Virtual bitmaps follow another path: a handler or a provider delivers the
 * pixels when a row or segment is requested.
 */
#include "bitmap/bitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cmath>
#include <cstring>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/virtual_bitmaps.h"
#include "bitmap_fixture.h"
#include "foundation/system_info.h"
#include "platform/rtl/exceptions.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;
using testsupport::MessageOf;

// Returns bytes, so offsets in the tests are byte offsets: pixel x of a 24-bit row starts at 3 *
// x. A bitmap without storage yields null, so allocate before indexing the result.
uint8_t* Row(TBLBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

TEST_F(BitmapTest, NewBitmapIsEmptyWithItsDefaults) {
  TBLBitmap b;
  EXPECT_EQ(b.Location(), blFile);
  EXPECT_EQ(b.BitAlignment(), 32);
  // PaletteUsed reports 256 even though no palette entries exist yet; PaletteLength is the one
  // that tells whether a palette is there.
  EXPECT_EQ(b.PaletteUsed(), 256);
  EXPECT_EQ(b.PaletteLength(), 0);
  EXPECT_EQ(b.PixelFormat(), blNull);
  EXPECT_EQ(b.Origin(), blboBOTTOMLEFT);
  EXPECT_EQ(b.MemoryAllocator(), blmaAuto);
  EXPECT_EQ(b.DefaultDitherMethod(), blThreshold);
  EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);
  EXPECT_EQ(b.Access(), (TBLDataAccess{bldRead, bldWrite}));
  EXPECT_TRUE(b.FullReallocate());
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  // Asking for a row of an empty bitmap gives null instead of raising.
  EXPECT_EQ(b.GetScanline(0), nullptr);
}

TEST_F(BitmapTest, MinFileSizeComesFromTheSettingsOrTheMachine) {
  BLGlobalSettings()->SetDefMinFileSize(12345);
  EXPECT_EQ(TBLBitmap().MinFileSize(), 12345);
  // A setting of -1 means the threshold is derived from physical memory instead of being a fixed
  // size.
  BLGlobalSettings()->SetDefMinFileSize(-1);
  const int64_t total = GetPhysicalMemory(false);
  // The division goes through double and is then truncated, so the expected value repeats the same
  // arithmetic; an integer formula could differ by one. When the memory size is unknown the
  // fallback is 0x2000000 bytes, 32 MiB.
  const int64_t expected = total > 0 ? static_cast<int64_t>(static_cast<double>(total) / 1.1) : 0x2000000;
  EXPECT_EQ(TBLBitmap().MinFileSize(), expected);
}

// Row length, bit and channel counts follow width, format and alignment.
TEST_F(BitmapTest, RowLenOverATableOfWidthFormatAndAlignment) {
  struct TCase {
    int32_t Width;
    TBLPixelFormat Format;
    int32_t Alignment;
    int64_t RowLen;
    int32_t Bits;
    int32_t Channels;
  };
  // RowLen is the width in bits rounded up to the alignment, then divided by 8. For 101 pixels of
  // 24 bits: 2424 bits round up to 2432, which is 304 bytes. For 33 pixels of 1 bit at alignment
  // 32: 64 bits, 8 bytes.
  const TCase cases[] = {
      {100, bl24RGB, 32, 300, 24, 3}, {101, bl24RGB, 32, 304, 24, 3}, {10, bl1g, 32, 4, 1, 1},
      {33, bl1g, 32, 8, 1, 1},        {9, bl1g, 8, 2, 1, 1},          {8, bl1g, 8, 1, 1, 1},
      {5, bl24RGB, 8, 15, 24, 3},     {5, bl24RGB, 16, 16, 24, 3},    {5, bl8p, 64, 8, 8, 1},
      {3, bl8g, 32, 4, 8, 1},         {3, bl16g, 32, 8, 16, 1},       {3, bl16g, 16, 6, 16, 1},
      {3, bl32f, 32, 12, 32, 1},      {3, blCMYK, 8, 12, 32, 4},      {3, bl48RGB, 32, 20, 48, 3},
      {3, bl48RGB, 8, 18, 48, 3},     {3, blCIELab, 32, 12, 24, 3},   {3, blCIELab, 8, 9, 24, 3},
      {3, bl32RGB, 32, 12, 32, 4},
  };
  for (const TCase& c : cases) {
    TBLBitmap b;
    // The largest threshold keeps each case in memory. A file bitmap ignores a changed alignment,
    // and the pointer subtraction below needs both rows in one block.
    b.SetMinFileSize(INT64_MAX);
    b.SetBitAlignment(c.Alignment);
    // Two rows are the least that allow a distance to be measured. With the default bottom-left
    // origin row 0 lies at the higher address, so row 0 minus row 1 is positive.
    ASSERT_TRUE(b.Allocate(c.Width, 2, c.Format, blNoFill, 255));
    EXPECT_EQ(b.RowLen(), c.RowLen) << c.Width << " " << int(c.Format) << " " << c.Alignment;
    EXPECT_EQ(b.BitCount(), c.Bits) << int(c.Format);
    EXPECT_EQ(b.ChannelCount(), c.Channels) << int(c.Format);
    // The two rows are RowLen apart, whatever the alignment.
    EXPECT_EQ(Row(b, 0) - Row(b, 1), c.RowLen);
  }
}

// A row of a wide 48-bit image is longer than 32 bits can count; a virtual
// bitmap computes it without allocating anything.
TEST_F(BitmapTest, RowLenIsSixtyFourBit) {
  TBLBitmap b;
  // Setting a handler is what makes the bitmap virtual; it may stay empty because no row is ever
  // requested here.
  b.SetOnRenderVirtualPixel([](vcl::TObject*, int32_t, int32_t, void*) {});
  // The row takes 2147483632 * 6 = 12884901792 bytes. The width is a multiple of 16, so alignment
  // adds no padding and the plain product is exact.
  ASSERT_TRUE(b.Allocate(0x7FFFFFF0, 1, bl48RGB, blNoFill, 255));
  EXPECT_EQ(b.RowLen(), int64_t{0x7FFFFFF0} * 6);
  EXPECT_GT(b.RowLen(), int64_t{0xFFFFFFFF});
}

TEST_F(BitmapTest, AllocateGivesSizeFormatAndNoAlpha) {
  TBLBitmap b;
  ASSERT_TRUE(b.Allocate(100, 50, bl24RGB, blNoFill, 255));
  EXPECT_EQ(b.Width(), 100);
  EXPECT_EQ(b.Height(), 50);
  EXPECT_EQ(b.RowLen(), 300);
  EXPECT_EQ(b.BitCount(), 24);
  EXPECT_EQ(b.ChannelCount(), 3);
  EXPECT_FALSE(b.HasAlphaChannel(false));
  // The flag starts out true and a successful Allocate clears it, so a later call with the same
  // geometry can reuse the storage.
  EXPECT_FALSE(b.FullReallocate());
  EXPECT_FALSE(b.IsEmpty());
}

TEST_F(BitmapTest, AllocateRefusesNothingToHoldWithoutAllocating) {
  struct TCase {
    int32_t Width, Height;
    TBLPixelFormat Format;
  };
  // Zero width, zero height, a negative width and a missing format are each refused on their own,
  // with the other arguments valid.
  for (const TCase& c : {TCase{0, 5, bl8g}, TCase{5, 0, bl8g}, TCase{-3, 5, bl8g}, TCase{5, 5, blNull}}) {
    TBLBitmap b;
    // Clear the log for each case, so that only requests made by this Allocate are counted.
    bitmaptest::HookLog() = bitmaptest::THookLog();
    EXPECT_FALSE(b.Allocate(c.Width, c.Height, c.Format, blNoFill, 255));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_TRUE(bitmaptest::HookLog().BlockRequests.empty());
    EXPECT_TRUE(bitmaptest::HookLog().FileRequests.empty());
  }
}

// Readers allocate again after decoding channels; what is there must stay.
TEST_F(BitmapTest, AllocateKeepsPixelsAndAlphaWhenNothingChanges) {
  TBLBitmap b;
  // An alpha argument below 255 creates the alpha channel whose survival is checked below.
  ASSERT_TRUE(b.Allocate(7, 5, bl8g, blNoFill, 128));
  bitmaptest::WriteRows(b, 3);
  TBLBitmap* alpha = b.AlphaChannelOpt();
  ASSERT_NE(alpha, nullptr);
  int changes = 0;
  b.SetOnChanged([&](vcl::TObject* Sender) {
    EXPECT_EQ(Sender, &b);
    ++changes;
  });
  void* memory = b.Memory();
  // The log already holds the requests of the first Allocate, so later checks compare with this
  // count instead of zero.
  const size_t blocks = bitmaptest::HookLog().BlockRequests.size();

  // Same size and format without a fill: the pixel block and the alpha channel stay, and the alpha
  // argument of 255 does not remove the channel. OnChanged still fires once.
  EXPECT_TRUE(b.Allocate(7, 5, bl8g, blNoFill, 255));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(b.Memory(), memory);
  EXPECT_EQ(b.AlphaChannelOpt(), alpha);
  EXPECT_EQ(bitmaptest::HookLog().BlockRequests.size(), blocks);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 3), -1);

  // A fill, another format or FullReallocate each reallocate.
  b.SetFullReallocate(true);
  // A forced reallocation discards the old alpha channel, and 255 asks for no new one, so the
  // pointer becomes null.
  EXPECT_TRUE(b.Allocate(7, 5, bl8g, blNoFill, 255));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_GT(bitmaptest::HookLog().BlockRequests.size(), blocks);
}

// White in every format, and an alpha channel of 0.
TEST_F(BitmapTest, FillCodeWhiteTransparent) {
  for (TBLPixelFormat format : bitmaptest::kAllFormats) {
    if (format == blCMYK || format == blCIELab) continue;  // need colour management, below
    TBLBitmap b;
    ASSERT_TRUE(b.Allocate(5, 3, format, blWhiteTransparent, 255)) << int(format);
    // The byte formats take the low bits of the colour value, which is not
    // their own maximum: only the others count as full.
    const bool full = format != bl8p && format != bl8g && format != bl16g;
    EXPECT_EQ(b.Full(), full) << int(format);
    for (int32_t y = 0; y < 3; ++y) {
      const uint8_t* row = Row(b, y);
      switch (format) {
        // Full white in the float format is 1.0, not a run of 0xFF bytes. Copying the value out
        // avoids reading a float through a byte pointer.
        case bl32f:
          for (int x = 0; x < 5; ++x) {
            float v;
            std::memcpy(&v, row + 4 * x, 4);
            EXPECT_EQ(v, 1.0f) << x;
          }
          break;
        // The fourth byte of a 32-bit pixel stays 0 in this fill, so only the three colour bytes
        // are 255.
        case bl32RGB:
          for (int x = 0; x < 5; ++x) EXPECT_EQ(std::memcmp(row + 4 * x, "\xFF\xFF\xFF\x00", 4), 0) << x;
          break;
        default: {
          // Counts the bytes that hold pixels and leaves out alignment padding. Five 1-bit pixels
          // give (5 + 7) / 8 = 1 byte, five 24-bit pixels give 15.
          const int64_t used = (5 * b.BitCount() + 7) / 8;
          for (int64_t i = 0; i < used; ++i) EXPECT_EQ(row[i], 255) << int(format) << " byte " << i;
        }
      }
    }
    // AlphaChannelOpt does not create a channel, so a non-null result shows that the fill made
    // one, even though the alpha argument was 255.
    TBLBitmap* alpha = b.AlphaChannelOpt();
    ASSERT_NE(alpha, nullptr) << int(format);
    EXPECT_TRUE(alpha->IsAlpha());
    EXPECT_EQ(alpha->PixelFormat(), bl8g);
    EXPECT_EQ(alpha->Width(), 5);
    for (int32_t y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(Row(*alpha, y)[x], 0);
  }
}

// CMYK and L*a*b* whites come from the colour conversions, which this build
// does not have: the fill says so instead of leaving other values.
TEST_F(BitmapTest, WhiteFillOfCmykAndLabGoesThroughColourConversion) {
  TBLBitmap cmyk;
  ASSERT_TRUE(cmyk.Allocate(2, 2, blCMYK, blWhiteTransparent, 255));
  // White is no ink: stored inverted, every channel at (or next to) 255.
  for (int i = 0; i < 4; ++i) EXPECT_GE(Row(cmyk, 1)[4 + i], 250) << i;
  TBLBitmap lab;
  ASSERT_TRUE(lab.Allocate(2, 2, blCIELab, blWhiteTransparent, 255));
  // Second pixel of the bottom row, at 3 bytes per pixel.
  const uint8_t* p = Row(lab, 1) + 3;
  EXPECT_GE(p[0], 253);
  // The two colour axes are signed bytes with 0 as neutral. Without the cast a value of -1 would
  // read as 255 and fail; one step of rounding is allowed.
  EXPECT_LE(std::abs(static_cast<int8_t>(p[1])), 1);
  EXPECT_LE(std::abs(static_cast<int8_t>(p[2])), 1);
  for (TBLPixelFormat format : {blCMYK, blCIELab}) {
    TBLBitmap unfilled;
    EXPECT_TRUE(unfilled.Allocate(2, 2, format, blNoFill, 255));
  }
}

TEST_F(BitmapTest, AlphaBelow255FillsTheAlphaChannel) {
  TBLBitmap b;
  // The alpha value is applied even with blNoFill, which leaves only the colour pixels unfilled.
  ASSERT_TRUE(b.Allocate(4, 3, bl24RGB, blNoFill, 128));
  TBLBitmap* alpha = b.AlphaChannelOpt();
  ASSERT_NE(alpha, nullptr);
  for (int32_t y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Row(*alpha, y)[x], 128);
  EXPECT_FALSE(alpha->Full());
  // An alpha channel never gets one of its own.
  auto channel = TBLBitmap::CreateAsAlphaChannel(3, 3, blTBitmap);
  EXPECT_EQ(channel->Location(), blMemory);
  EXPECT_TRUE(channel->Full());
  // The alpha argument of 10 would create a channel on an ordinary bitmap; on an alpha channel it
  // is ignored.
  EXPECT_TRUE(channel->Allocate(3, 3, bl8g, blNoFill, 10));
  EXPECT_EQ(channel->AlphaChannelOpt(), nullptr);
}

TEST_F(BitmapTest, FillValues) {
  TBLBitmap gray(4, 2, bl8g, blNoFill, 255);
  // Full follows the latest fill: 255 is the maximum of an 8-bit pixel, and 254 already clears the
  // flag.
  gray.Fill(255);
  EXPECT_TRUE(gray.Full());
  gray.Fill(254);
  EXPECT_FALSE(gray.Full());
  EXPECT_EQ(Row(gray, 1)[3], 254);

  TBLBitmap f(3, 2, bl32f, blNoFill, 255);
  f.Fill(0.5);
  float v;
  // Byte 8 is the third float, the last pixel of the row.
  std::memcpy(&v, Row(f, 1) + 8, 4);
  EXPECT_EQ(v, 0.5f);
  EXPECT_FALSE(f.Full());

  TBLBitmap rgb(3, 2, vcl::clWhite, 255);
  EXPECT_TRUE(rgb.Full());
  EXPECT_EQ(Row(rgb, 0)[8], 255);
  rgb.Fill(vcl::clRed);
  EXPECT_EQ(std::memcmp(Row(rgb, 1) + 3, "\x00\x00\xFF", 3), 0);  // B, G, R
  EXPECT_FALSE(rgb.Full());

  TBLBitmap deep(2, 1, bl48RGB, vcl::clBlue, 255);
  uint16_t w[3];
  // Byte 6 is the second pixel, as each takes three 16-bit words. The order is red, green, blue,
  // the reverse of the 24-bit format, and an 8-bit 255 is widened to 65535.
  std::memcpy(w, Row(deep, 0) + 6, 6);
  EXPECT_EQ(w[0], 0);  // red first
  EXPECT_EQ(w[2], 65535);

  // Nine 1-bit pixels need two bytes. The second holds just one pixel, yet filling with 1 sets the
  // whole byte.
  TBLBitmap bits(9, 1, bl1g, 1, 255);
  EXPECT_EQ(Row(bits, 0)[1], 0xFF);
  bits.Fill(0);
  EXPECT_EQ(Row(bits, 0)[0], 0);
}

// Each row of the preference table, from every position: the first allowed
// entry wins. The bitmaps have no pixels, so the format changes without a
// conversion.
TEST_F(BitmapTest, CheckFormatFollowsThePreferenceTable) {
  struct TRowCase {
    TBLPixelFormat Current;
    std::vector<TBLPixelFormat> Order;
  };
  const TRowCase rows[] = {
      {bl1g, {bl8g, bl16g, bl32f, bl24RGB}},
      {bl8p, {bl24RGB, blCMYK, bl48RGB, blCIELab}},
      {bl8g, {bl16g, bl32f, bl24RGB, blCMYK, bl48RGB}},
      {bl16g, {bl32f, bl8g, bl48RGB, bl24RGB, blCMYK}},
      {bl24RGB, {blCMYK, blCIELab, bl48RGB, bl8p, bl16g, bl8g}},
      {bl32f, {bl16g, bl8g, bl24RGB, bl48RGB, blCIELab}},
      {blCMYK, {bl24RGB, bl48RGB, blCIELab, bl8g}},
      {bl48RGB, {bl24RGB, blCMYK, blCIELab, bl16g}},
      {blCIELab, {bl24RGB, blCMYK, bl48RGB, bl8g}},
      {bl32RGB, {bl24RGB, blCMYK, bl48RGB, bl8g}},
  };
  for (const TRowCase& r : rows) {
    for (size_t k = 0; k < r.Order.size(); ++k) {
      // Allowed: entry k and everything after it in the row.
      TBLPixelFormats allowed;
      // Leaving out the entries before k forces the choice down to position k. For bl1g and k = 1
      // the set is bl16g, bl32f and bl24RGB, so bl16g must win.
      for (size_t j = k; j < r.Order.size(); ++j) allowed.Include(r.Order[j]);
      TBLBitmap b;
      b.SetPixelFormat(r.Current);
      ASSERT_EQ(b.PixelFormat(), r.Current);
      // With false the call only reports whether the current format is allowed and changes
      // nothing. It has to run before the converting call, which makes the format an allowed one.
      EXPECT_FALSE(b.CheckFormat(allowed, false));
      EXPECT_EQ(b.PixelFormat(), r.Current);
      EXPECT_TRUE(b.CheckFormat(allowed, true));
      EXPECT_EQ(b.PixelFormat(), r.Order[k]) << int(r.Current) << " from position " << k;
    }
  }
}

TEST_F(BitmapTest, CheckFormatFallsBackToTheHighestAllowedOrdinal) {
  TBLBitmap b;
  b.SetPixelFormat(bl1g);
  // bl32RGB is not in the preference row of bl1g, so this result can come only from the fallback.
  EXPECT_TRUE(b.CheckFormat({bl32RGB}, true));
  EXPECT_EQ(b.PixelFormat(), bl32RGB);
  b.SetPixelFormat(bl1g);
  // Both formats are in the row of bl1g, where bl8g stands first. The table is consulted before
  // the fallback, so the higher ordinal does not win here.
  EXPECT_TRUE(b.CheckFormat({bl24RGB, bl8g}, true));
  EXPECT_EQ(b.PixelFormat(), bl8g);
  // A bitmap without a format has no preference row, so the highest allowed ordinal decides.
  TBLBitmap none;
  EXPECT_TRUE(none.CheckFormat({bl8p, bl1g}, true));
  EXPECT_EQ(none.PixelFormat(), bl8p);
  for (TBLPixelFormat format : bitmaptest::kAllFormats) {
    TBLBitmap c;
    c.SetPixelFormat(format);
    // An empty set places no restriction: the check passes for whatever format the bitmap has.
    EXPECT_TRUE(c.CheckFormat({}, false));
    EXPECT_TRUE(c.CheckFormat({format}, false));
  }
}

// Setting the format converts the pixels (the conversions themselves are
// tested with the conversion routines).
TEST_F(BitmapTest, SettingThePixelFormatConvertsExistingPixels) {
  TBLBitmap b(3, 2, bl8g, 77, 255);
  b.SetPixelFormat(bl24RGB);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  // Byte 8 is the last byte of the third pixel; a grey value is repeated in all three colour
  // bytes.
  EXPECT_EQ(Row(b, 1)[8], 77);
  EXPECT_TRUE(b.CheckFormat({bl16g}, true));
  EXPECT_EQ(b.PixelFormat(), bl16g);
  uint16_t v;
  std::memcpy(&v, Row(b, 1) + 4, 2);
  // Multiplying by 257 repeats the byte in both halves, 77 becoming 19789 or 0x4D4D, and maps 255
  // exactly to 65535.
  EXPECT_EQ(v, 77 * 257);
  EXPECT_FALSE(b.CheckFormat({bl8g}, false));
}

// A size without a pixel format gets storage when the format comes.
TEST_F(BitmapTest, PixelFormatOnASizedBitmapAllocates) {
  TBLBitmap b;
  // With no format yet, the size is only remembered and there are still no rows to return.
  b.SetWidth(6);
  b.SetHeight(4);
  EXPECT_EQ(b.Width(), 6);
  EXPECT_EQ(b.GetScanline(0), nullptr);
  b.SetPixelFormat(bl24RGB);
  // 6 * 3 = 18 bytes, rounded up to 20 by the default 32-bit alignment.
  EXPECT_EQ(b.RowLen(), 20);
  ASSERT_NE(b.GetScanline(3), nullptr);
  bitmaptest::WriteRows(b, 1);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 1), -1);
}

struct TPixel3 {
  uint8_t b, g, r;
};

TEST_F(BitmapTest, WidthAndHeightKeepTheTopLeftCorner) {
  TBLBitmap b(4, 4, bl24RGB, blNoFill, 100);
  for (int32_t y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Each pixel encodes its own position, row in the high four bits and column in the low four,
      // so a shifted or swapped pixel shows up. Row 3, column 1 holds 49.
      const uint8_t v = static_cast<uint8_t>(16 * y + x);
      std::memset(Row(b, y) + 3 * x, v, 3);
      Row(*b.AlphaChannelOpt(), y)[x] = v;
    }
  // Resizing has to respect the row order and keep it. Row 0 must still be the top row after the
  // origin changes.
  b.SetOrigin(blboTOPLEFT);
  b.SetWidth(2);
  ASSERT_EQ(b.Width(), 2);
  EXPECT_EQ(b.Origin(), blboTOPLEFT);
  for (int32_t y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(Row(b, y)[3 * x], 16 * y + x);
  // Growing again does not bring back the columns cut off at width 2, so only the first two
  // columns of the old four rows are compared.
  b.SetWidth(6);
  b.SetHeight(5);
  ASSERT_EQ(b.RowLen(), 20);
  for (int32_t y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(Row(b, y)[3 * x + 1], 16 * y + x);
  // The alpha channel follows, pixel for pixel.
  TBLBitmap* alpha = b.AlphaChannelOpt();
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->Width(), 6);
  EXPECT_EQ(alpha->Height(), 5);
  EXPECT_TRUE(alpha->IsAlpha());
  EXPECT_EQ(Row(*alpha, 3)[1], 49);
  // Clear drops the size and the pixels but keeps the format.
  b.Clear();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Height(), 0);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
}

TEST_F(BitmapTest, ResizeKeepsThePalette) {
  TBLBitmap b(3, 3, bl8p, blNoFill, 255);
  ASSERT_EQ(b.PaletteLength(), 256);
  b.SetPalette(7, TRGB{1, 2, 3});
  // Changing the height needs new pixel storage; the palette entry set before must survive that.
  b.SetHeight(5);
  EXPECT_EQ(b.GetPalette(7), (TRGB{1, 2, 3}));
  // Index 256 is one past the end and reads as a default entry.
  EXPECT_EQ(b.GetPalette(256), TRGB{});
  b.SetPalette(-1, TRGB{9, 9, 9});  // ignored
  TBLBitmap other;
  b.CopyPaletteTo(&other);
  EXPECT_EQ(other.PaletteLength(), 256);
  EXPECT_EQ(other.GetPalette(7), (TRGB{1, 2, 3}));
  TBLBitmap empty;
  // Copying from a bitmap without a palette removes the palette of the target instead of leaving
  // the old one.
  empty.CopyPaletteTo(&other);
  EXPECT_EQ(other.PaletteLength(), 0);
  EXPECT_EQ(other.PaletteUsed(), 256);
}

TEST_F(BitmapTest, BitAlignmentMovesMemoryRowsOnly) {
  TBLBitmap b(5, 3, bl24RGB, blNoFill, 255);
  ASSERT_EQ(b.Location(), blMemory);
  ASSERT_EQ(b.RowLen(), 16);
  bitmaptest::WriteRows(b, 4);
  // Going from 16 to 15 bytes per row moves the later rows in memory, so the pattern is checked
  // again over the 15 pixel bytes, without the former padding byte.
  b.SetBitAlignment(8);
  EXPECT_EQ(b.BitAlignment(), 8);
  EXPECT_EQ(b.RowLen(), 15);
  EXPECT_EQ(bitmaptest::FirstBadRow(b, 4, false, 15), -1);
  b.SetBitAlignment(12);  // not a whole number of bytes: ignored
  EXPECT_EQ(b.BitAlignment(), 8);

  TBLBitmap file;
  // The image needs 16 * 3 = 48 bytes, above this threshold of 10, so it is placed in a file.
  file.SetMinFileSize(10);
  ASSERT_TRUE(file.Allocate(5, 3, bl24RGB, blNoFill, 255));
  ASSERT_EQ(file.Location(), blFile);
  file.SetBitAlignment(8);
  EXPECT_EQ(file.BitAlignment(), 32);
  EXPECT_EQ(file.RowLen(), 16);
}

TEST_F(BitmapTest, CopyFromMemoryHonoursTheSourceOrigin) {
  // Two rows of 3 bytes in a buffer with 4-byte rows: "top" then "bottom".
  const uint8_t buffer[8] = {'t', 'o', 'p', 0, 'b', 'o', 't', 0};
  TBLBitmap b;
  // The last argument is the distance between source rows. The first source row is the top one
  // here; the second call reads the same bytes with the first row as the bottom one.
  b.CopyFromMemory(buffer, 3, 2, bl8g, blboTOPLEFT, 4);
  EXPECT_EQ(std::memcmp(Row(b, 0), "top", 3), 0);
  EXPECT_EQ(std::memcmp(Row(b, 1), "bot", 3), 0);
  b.CopyFromMemory(buffer, 3, 2, bl8g, blboBOTTOMLEFT, 4);
  EXPECT_EQ(std::memcmp(Row(b, 0), "bot", 3), 0);
  EXPECT_EQ(std::memcmp(Row(b, 1), "top", 3), 0);
  EXPECT_FALSE(b.Full());
  // A source row length shorter than the rows copies no more than it has.
  const uint8_t narrow[4] = {1, 2, 3, 4};
  // The source rows are {1, 2} and {3, 4}. Copying three bytes from the second would read past the
  // buffer, so the copy stops at two and the third pixel is 0.
  b.CopyFromMemory(narrow, 3, 2, bl8g, blboTOPLEFT, 2);
  EXPECT_EQ(Row(b, 0)[1], 2);
  EXPECT_EQ(Row(b, 1)[1], 4);
  EXPECT_EQ(Row(b, 1)[2], 0);
}

TEST_F(BitmapTest, EncapsulatedMemoryStaysTheCallers) {
  // Three 8-bit pixels take 4 bytes per row at the default 32-bit alignment, times three rows.
  std::vector<uint8_t> buffer(4 * 3, 0);
  buffer[0] = 42;  // first byte in memory: the bottom row
  {
    TBLBitmap b;
    b.EncapsulateMemory(buffer.data(), 3, 3, bl8g, true, blboBOTTOMLEFT);
    EXPECT_TRUE(b.EncapsulatedFromMemory());
    EXPECT_EQ(b.Location(), blMemory);
    EXPECT_EQ(b.Memory(), buffer.data());
    EXPECT_EQ(Row(b, 2)[0], 42);
    // Row 0 is the top row and starts at byte 8 of the bottom-up buffer, so this writes byte 9.
    // The write goes straight into the caller's memory, which is still readable after the bitmap
    // is destroyed.
    Row(b, 0)[1] = 7;
  }
  EXPECT_EQ(buffer[9], 7);  // the top row is the last in memory
}

TEST_F(BitmapTest, SwitchToMovesTheImageAndLeavesAnEmptyBitmap) {
  TBLBitmap a(3, 2, bl8p, 5, 100);
  a.SetPalette(5, TRGB{10, 20, 30});
  a.SetMinFileSize(99);
  TBLBitmap target;
  // Taken before the switch, to show that the target receives the same block and not a copy.
  void* memory = a.Memory();
  a.SwitchTo(&target);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.PixelFormat(), blNull);
  // An emptied bitmap reports memory as its location, unlike a new one, which reports a file.
  EXPECT_EQ(a.Location(), blMemory);
  EXPECT_EQ(a.PaletteLength(), 0);
  EXPECT_EQ(a.AlphaChannelOpt(), nullptr);
  EXPECT_TRUE(a.FullReallocate());
  EXPECT_EQ(target.Memory(), memory);
  EXPECT_EQ(target.PixelFormat(), bl8p);
  EXPECT_EQ(target.GetPalette(5), (TRGB{10, 20, 30}));
  ASSERT_NE(target.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Row(*target.AlphaChannelOpt(), 1)[2], 100);
  EXPECT_EQ(Row(target, 1)[2], 5);
}

TEST_F(BitmapTest, VirtualRowsComeFromTheHandler) {
  TBLBitmap b;
  std::vector<std::pair<int32_t, int32_t>> calls;
  b.SetOnRenderVirtualPixel([&](vcl::TObject* Sender, int32_t X, int32_t Y, void* Out) {
    EXPECT_EQ(Sender, &b);
    calls.emplace_back(X, Y);
    *static_cast<uint8_t*>(Out) = static_cast<uint8_t>(10 * Y + X);
  });
  ASSERT_TRUE(b.IsVirtual());
  // Allocate only sets the geometry of a virtual bitmap; no block is requested for the pixels.
  ASSERT_TRUE(b.Allocate(4, 3, bl8g, blNoFill, 255));
  EXPECT_TRUE(bitmaptest::HookLog().BlockRequests.empty());
  // Fetching a row calls the handler once per pixel, from left to right. The value 10 * Y + X
  // identifies the pixel, so column 3 of row 2 gives 23.
  const uint8_t* row = Row(b, 2);
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back(), std::make_pair(3, 2));
  EXPECT_EQ(row[3], 23);
  calls.clear();
  // GetSegment takes row, column and width, while the handler receives X before Y. The result
  // points at the first requested pixel, not at the start of the row: 10 * 1 + 2 = 12.
  const auto* segment = static_cast<const uint8_t*>(b.GetSegment(1, 2, 2));
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {3, 1}}));
  EXPECT_EQ(segment[0], 12);
  // A request longer than the row buffer is cut to it.
  calls.clear();
  b.GetSegment(0, 0, 1000);
  EXPECT_EQ(calls.size(), 4u);

  b.SetOnRenderVirtualPixel(nullptr);
  EXPECT_FALSE(b.IsVirtual());
}

// Records the arguments of the latest request and returns one fixed buffer, so a test can see
// which row was asked for and that the bitmap passes the provider's pointer through unchanged. The
// initial -1 values cannot be mistaken for a real request.
class TCountingProvider : public TBLVirtualBitmapProvider {
public:
  void* GetSegment(TBLBitmap*, int32_t Row, int32_t Col, int32_t Width) override {
    LastRow = Row;
    LastCol = Col;
    LastWidth = Width;
    return Buffer;
  }
  uint8_t Buffer[16] = {};
  int32_t LastRow = -1, LastCol = -1, LastWidth = -1;
};

TEST_F(BitmapTest, VirtualRowsComeFromTheProvider) {
  TBLBitmap b;
  auto provider = std::make_unique<TCountingProvider>();
  // The bitmap takes ownership in the move below; this plain pointer stays usable while the bitmap
  // holds the provider.
  TCountingProvider* p = provider.get();
  b.SetVirtualBitmapProvider(std::move(provider));
  ASSERT_TRUE(b.IsVirtual());
  ASSERT_TRUE(b.Allocate(5, 4, bl8g, blNoFill, 255));
  // The row order applies to whole rows, not to segments.
  b.SetOrigin(blboTOPLEFT);
  EXPECT_EQ(b.GetScanline(0), p->Buffer);
  // With four rows and a top-left origin, scanline 0 becomes provider row 4 - 1 - 0 = 3. The
  // segment request below passes its row 0 on unchanged.
  EXPECT_EQ(p->LastRow, 3);
  EXPECT_EQ(p->LastWidth, 5);
  b.GetSegment(0, 2, 3);
  EXPECT_EQ(p->LastRow, 0);
  EXPECT_EQ(p->LastCol, 2);
  // The base class can be instantiated; its GetSegment raises when called, so a provider has to
  // override it.
  TBLVirtualBitmapProvider abstract;
  EXPECT_THROW(abstract.GetSegment(&b, 0, 0, 1), vcl::EAbstractError);
}

TEST_F(BitmapTest, AbstractSlotsRaise) {
  // Overrides nothing, so the calls reach the base slots, which raise at run time instead of
  // preventing instantiation.
  struct TBare : TBLBaseBitmap {};
  TBare bare;
  EXPECT_THROW(bare.Width(), vcl::EAbstractError);
  EXPECT_THROW(bare.GetScanline(0), vcl::EAbstractError);
  EXPECT_THROW(bare.Allocate(1, 1, bl8g, -1, 255), vcl::EAbstractError);
}

TEST_F(BitmapTest, HasAlphaChannelWithValidationDropsAnOpaqueChannel) {
  TBLBitmap b(3, 3, bl24RGB, blNoFill, 255);
  // Unlike AlphaChannelOpt, AlphaChannel creates a missing channel, filled with 255.
  TBLBitmap* alpha = b.AlphaChannel();
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(Row(*alpha, 2)[2], 255);
  EXPECT_TRUE(b.HasAlphaChannel(false));
  // Validation looks at the pixels and deletes a channel that is opaque throughout, so the alpha
  // pointer must not be used after this call.
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  b.AlphaChannel();
  // A single pixel below 255 is enough for validation to keep the channel.
  Row(*b.AlphaChannelOpt(), 1)[0] = 3;
  EXPECT_TRUE(b.HasAlphaChannel(true));
}

}  // namespace
