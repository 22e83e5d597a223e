/*
 * Checks small bit and pixel-layout helpers against literal results, mostly by looping over a
 * local table of cases in each test. Bit masks, padded row lengths and pixel-format lookups come
 * first, then bit reversal, byte swapping and the mapping from formats to sample layouts. The
 * tests share no state and can run in any order. Inputs that look odd, such as an empty mask, a
 * negative width or an unknown format, have fixed expected answers here, so changing one changes
 * what callers get.
 */
#include "foundation/bit_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace bl;

// The width counts set bits upwards from the lowest one, and the lowest position is 1-based with 0
// for an empty mask. The highest position changes its base: 0x00000004 gives 2, while 0x00000006
// gives 3, and an empty mask gives -1. Code that combines these values has to allow for the
// single-bit case.
TEST(Bits, MaskPositionsAndWidths) {
  struct Case {
    uint32_t mask;
    int32_t width, lowest, highest;
  };
  const Case cases[] = {
      {0x00000000, 0, 0, -1},
      {0x00000001, 1, 1, 0},
      {0x00000004, 1, 3, 2},    // one bit: its 0-based index
      {0x00000006, 2, 2, 3},    // more bits: 1-based index of the highest
      {0x00000005, 1, 1, 3},    // the run stops at the first gap
      {0x000003E0, 5, 6, 10},   // 15-bit green
      {0x0000F800, 5, 12, 16},  // 16-bit red
      {0x000007E0, 6, 6, 11},
      {0x00FF0000, 8, 17, 24},
      {0xFF000000, 8, 25, 32},
      {0x80000000, 1, 32, 31},
      {0x80000001, 1, 1, 32},
      {0xFFFFFFFF, 32, 1, 32},
  };
  for (const Case& c : cases) {
    // The helpers are given a signed value, so masks with bit 31 set arrive as negative numbers.
    // An implementation that shifts them right must not let the sign bit fill in.
    const int32_t m = static_cast<int32_t>(c.mask);
    EXPECT_EQ(BitFieldWidth(m), c.width) << std::hex << c.mask;
    EXPECT_EQ(LowestSetBitPosition(m), c.lowest) << std::hex << c.mask;
    EXPECT_EQ(HighestSetBitPosition(m), c.highest) << std::hex << c.mask;
  }
}

// Rows are rounded up to whole alignment units, counted in bits, and returned in bytes: 7 pixels
// of 48 bits are 336 bits, padded to 352, which is 44 bytes. A width, bit count or alignment that
// is zero or negative gives 0.
TEST(Bits, RowLengths) {
  struct Case {
    int32_t width, bits, alignment;
    int64_t expected;
  };
  const Case cases[] = {
      {3, 24, 32, 12}, {3, 24, 8, 9},   {1, 1, 32, 4},   {0, 24, 32, 0},  {9, 1, 8, 2},    {9, 1, 32, 4},
      {33, 1, 32, 8},  {5, 4, 8, 3},    {5, 4, 16, 4},   {7, 48, 32, 44}, {2, 15, 32, 4},  {3, 16, 16, 6},
      {-3, 24, 32, 0}, {3, 0, 32, 0},   {3, 24, 0, 0},   {3, 24, -8, 0},
      // Past 2^31 bits the product still fits.
      {INT32_MAX, 32, 32, int64_t{INT32_MAX} * 4},
      {INT32_MAX, 48, 8, int64_t{INT32_MAX} * 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BitmapRowLength(c.width, c.bits, c.alignment), c.expected)
        << c.width << " x " << c.bits << " aligned " << c.alignment;
  }
}

TEST(PixelFormats, LibraryFormatsAndRunTimeFormats) {
  EXPECT_EQ(PixelFormatBitCount(bl1g), 1);
  EXPECT_EQ(PixelFormatBitCount(bl48RGB), 48);
  EXPECT_EQ(PixelFormatChannelCount(blCMYK), 4);
  EXPECT_EQ(PixelFormatChannelCount(blNull), 0);
  // Values that name no format must give 0 rather than read past a lookup table.
  EXPECT_EQ(PixelFormatBitCount(static_cast<TBLPixelFormat>(11)), 0);
  EXPECT_EQ(PixelFormatChannelCount(static_cast<TBLPixelFormat>(200)), 0);

  struct Case {
    vcl::TPixelFormat format;
    int32_t bits;
    TBLPixelFormat library;
    int64_t rowOf5;
  };
  // A row of 5 is padded to 32 bits: at 4 bits it holds 20 bits and takes 4 bytes, at 24 bits it
  // holds 120 and takes 16. Formats with no fixed depth report 0 bits and a row of 0, yet still
  // map to bl24RGB.
  const Case cases[] = {
      {vcl::pfDevice, 0, bl24RGB, 0}, {vcl::pf1bit, 1, bl1g, 4},    {vcl::pf4bit, 4, bl8p, 4},
      {vcl::pf8bit, 8, bl8p, 8},      {vcl::pf15bit, 15, bl24RGB, 12}, {vcl::pf16bit, 16, bl24RGB, 12},
      {vcl::pf24bit, 24, bl24RGB, 16}, {vcl::pf32bit, 32, bl24RGB, 20}, {vcl::pfCustom, 0, bl24RGB, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VclPixelFormatBitCount(c.format), c.bits) << int{c.format};
    EXPECT_EQ(PixelFormatFromVcl(c.format), c.library) << int{c.format};
    EXPECT_EQ(VclBitmapRowLength(5, c.format), c.rowOf5) << int{c.format};
  }
  EXPECT_EQ(static_cast<int>(vcl::pfCustom), 8);
  // 15-bit pixels occupy 16 bits: a row of 17 holds 34 bytes, padded to 36.
  EXPECT_EQ(VclBitmapRowLength(17, vcl::pf15bit), 36);
  EXPECT_EQ(VclBitmapRowLength(17, vcl::pf16bit), 36);
}

TEST(BitReversal, EveryByteAndSomeWords) {
  for (int i = 0; i < 256; ++i) {
    // Builds the mirror image bit by bit, independently of the table under test: bit n moves to
    // bit 7 - n, so 0x06 becomes 0x60.
    uint8_t expected = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (i & (1 << bit)) expected = static_cast<uint8_t>(expected | (0x80 >> bit));
    uint8_t b = static_cast<uint8_t>(i);
    ReverseBitsInByte(b);
    ASSERT_EQ(b, expected) << i;
    ASSERT_EQ(BitReverseTable[static_cast<size_t>(i)], expected) << i;
  }
  struct Case {
    uint32_t in, out;
  };
  const Case cases[] = {
      {0x00000001, 0x80000000}, {0x80000000, 0x00000001}, {0x12345678, 0x1E6A2C48},
      {0xF0000000, 0x0000000F}, {0x00FF0000, 0x0000FF00}, {0xFFFFFFFF, 0xFFFFFFFF},
      {0x00000000, 0x00000000}, {0xA5A5A5A5, 0xA5A5A5A5}, {0x0000000C, 0x30000000},
  };
  for (const Case& c : cases) {
    uint32_t v = c.in;
    ReverseBits32(v);
    EXPECT_EQ(v, c.out) << std::hex << c.in;
  }
}

TEST(ByteOrder, SingleValues) {
  struct WordCase {
    uint32_t in, swapped;
  };
  const WordCase words[] = {
      {0x00001234, 0x00003412}, {0xABCD1234, 0xABCD3412},  // high half kept
      {0x000000FF, 0x0000FF00}, {0xFFFFFF00, 0xFFFF00FF}, {0x00000000, 0x00000000},
  };
  // Only the low 16 bits take part in a word swap. With the flag off, the value must come back
  // whole.
  for (const WordCase& c : words) {
    const int32_t v = static_cast<int32_t>(c.in);
    EXPECT_EQ(static_cast<uint32_t>(SwapWord(v)), c.swapped) << std::hex << c.in;
    EXPECT_EQ(static_cast<uint32_t>(SwapWordIf(v, true)), c.swapped) << std::hex << c.in;
    EXPECT_EQ(SwapWordIf(v, false), v);
  }

  struct DWordCase {
    uint32_t in, swapped;
  };
  const DWordCase dwords[] = {
      {0x12345678, 0x78563412}, {0x000000FF, 0xFF000000}, {0x80000000, 0x00000080}, {0xFFFFFFFE, 0xFEFFFFFF},
  };
  // The unsigned and signed variants must yield the same bit pattern, so the signed result is
  // compared after a cast back to unsigned.
  for (const DWordCase& c : dwords) {
    EXPECT_EQ(SwapDWordIf(c.in, true), c.swapped) << std::hex << c.in;
    EXPECT_EQ(SwapDWordIf(c.in, false), c.in);
    EXPECT_EQ(static_cast<uint32_t>(SwapIntegerIf(static_cast<int32_t>(c.in), true)), c.swapped);
    EXPECT_EQ(SwapIntegerIf(static_cast<int32_t>(c.in), false), static_cast<int32_t>(c.in));
  }

  struct QWordCase {
    uint64_t in, swapped;
  };
  const QWordCase qwords[] = {
      {0x0102030405060708, 0x0807060504030201},
      {0x00000000000000FF, 0xFF00000000000000},
      {0xFFFFFFFFFFFFFFFE, 0xFEFFFFFFFFFFFFFF},
      {0x8000000000000000, 0x0000000000000080},
  };
  for (const QWordCase& c : qwords) {
    EXPECT_EQ(static_cast<uint64_t>(SwapInt64If(static_cast<int64_t>(c.in), true)), c.swapped) << std::hex << c.in;
    EXPECT_EQ(SwapInt64If(static_cast<int64_t>(c.in), false), static_cast<int64_t>(c.in));
  }
}

TEST(ByteOrder, ArraysInPlaceAtAnyAlignment) {
  // Offset by one byte so the values are not naturally aligned.
  std::vector<uint8_t> buffer = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xEE};
  // The count is in elements, not bytes: 4 words cover the 8 inner bytes, and the 0xEE at each end
  // shows any write outside them.
  SwapWordArray(buffer.data() + 1, 4);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0xEE, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0xEE}));
  // A second swap restores 01 to 08, so the double-word swap starts from the original order.
  SwapWordArray(buffer.data() + 1, 4);
  SwapDWordArray(buffer.data() + 1, 2);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0xEE, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0xEE}));

  const std::vector<uint8_t> before = buffer;
  // A zero or negative count touches nothing, and with a zero count the pointer may be null.
  SwapWordArray(buffer.data(), 0);
  SwapDWordArray(buffer.data(), -3);
  SwapWordArray(nullptr, 0);
  EXPECT_EQ(buffer, before);
}

TEST(SampleFormats, FromPixelFormatAndFromBitCount) {
  struct PF {
    TBLPixelFormat format;
    int32_t bits, samples;
  };
  const PF formats[] = {{blNull, 8, 3},  {bl1g, 1, 1},    {bl8p, 8, 1},  {bl8g, 8, 1},     {bl16g, 16, 1}, {bl24RGB, 8, 3},
                        {bl32f, 32, 1},  {blCMYK, 8, 3},  {bl48RGB, 8, 3}, {blCIELab, 8, 3}, {bl32RGB, 8, 4}};
  for (const PF& c : formats) {
    // Starting from -1, which no case expects, makes an output that was never written show up as a
    // failure.
    int32_t bits = -1, samples = -1;
    PixelFormatToSampleFormat(c.format, bits, samples);
    EXPECT_EQ(bits, c.bits) << int{c.format};
    EXPECT_EQ(samples, c.samples) << int{c.format};
  }
  struct BC {
    int32_t count;
    bool alpha;
    int32_t bits, samples;
  };
  // The alpha flag matters only at 32 bits, where it adds a fourth sample. A count of 15 gives 5
  // bits per sample, but 16 gives 8.
  const BC counts[] = {{1, false, 1, 1},  {4, true, 4, 1},   {8, false, 8, 1},  {15, false, 5, 3},
                       {16, false, 8, 3}, {24, true, 8, 3},  {32, true, 8, 4},  {32, false, 8, 3}, {0, false, 8, 3}};
  for (const BC& c : counts) {
    int32_t bits = -1, samples = -1;
    BitCountToSampleFormat(c.count, c.alpha, bits, samples);
    EXPECT_EQ(bits, c.bits) << c.count;
    EXPECT_EQ(samples, c.samples) << c.count;
  }
}

}  // namespace
