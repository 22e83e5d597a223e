/*
 * Checks the bit-level and byte-level row helpers: single bits, unaligned bit runs, red and blue
 * exchange, partial alpha and gray colour tables. The bit-run copy is compared with a slow
 * reference copy over many offsets, then with hand-worked edge cases. The other tests fill small
 * buffers or bitmaps, call a helper and compare exact bytes, often with extra bytes that must stay
 * as they were.
 */
#include "bitmap/bit_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bitmap_fixture.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;

// A linear congruential generator, so the same seed gives the same bytes on each run and a failure
// can be repeated. The byte comes from bits 16 to 23 of the state because the low bits of such a
// generator repeat after very short periods.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

TEST(BitRowsTest, SingleBitsMostSignificantFirst) {
  uint8_t row[2] = {0, 0};
  SetRowBit(row, 0, true);
  // Bit 9 is bit 1 of byte 1, so its mask is 0x80 >> 1 = 0x40. GetRowBit returns that masked
  // value, not 1.
  SetRowBit(row, 9, true);
  EXPECT_EQ(row[0], 0x80);
  EXPECT_EQ(row[1], 0x40);
  EXPECT_EQ(GetRowBit(row, 9), 0x40);
  EXPECT_EQ(GetRowBit(row, 8), 0);
  SetRowBit(row, 0, false);
  EXPECT_EQ(row[0], 0);
}

// Every count, destination and source offset in a range against the
// bit-by-bit copy. The source is exactly as long as the bits copied, so a
// read past its limit shows under the sanitizer build.
TEST(BitRowsTest, CopyBitRangeMatchesTheBitByBitCopy) {
  // The largest case ends at bit 17 + 40 = 57, inside the 64 bits of the destination. Offsets up
  // to 17 take both sides through every position within a byte.
  for (int32_t count = 0; count <= 40; ++count) {
    for (int32_t destBit = 0; destBit <= 17; ++destBit) {
      for (int32_t sourceBit = 0; sourceBit <= 17; ++sourceBit) {
        const size_t sourceBytes = static_cast<size_t>((sourceBit + count + 7) / 8);
        const std::vector<uint8_t> source = Bytes(sourceBytes == 0 ? 1 : sourceBytes, count * 1000 + sourceBit);
        // Noise instead of zeros: comparing all 8 bytes also shows a changed bit before or after
        // the copied run.
        std::vector<uint8_t> expected = Bytes(8, destBit + 77);
        std::vector<uint8_t> actual = expected;
        CopyBitsOneByOne(expected.data(), source.data(), destBit, count, sourceBit);
        CopyBitRange(actual.data(), source.data(), destBit, static_cast<int64_t>(source.size()), count, sourceBit);
        ASSERT_EQ(actual, expected) << "count " << count << " dest " << destBit << " source " << sourceBit;
      }
    }
  }
}

TEST(BitRowsTest, CopyBitRangeEdges) {
  // 3 bits from bit 6 to bit 7: bit 7 of the first byte, bits 0 and 1 of
  // the next, nothing else.
  const uint8_t source[2] = {0x03, 0x80};  // bits 6, 7, 8 set
  uint8_t dest[3] = {0x00, 0x00, 0x00};
  CopyBitRange(dest, source, 7, 2, 3, 6);
  EXPECT_EQ(dest[0], 0x01);
  EXPECT_EQ(dest[1], 0xC0);
  EXPECT_EQ(dest[2], 0x00);
  uint8_t kept[3] = {0xFF, 0xFF, 0xFF};
  const uint8_t zeros[2] = {0, 0};
  // Zeros must be written too, not just ones: clearing bits 7, 8 and 9 turns FF FF into FE 3F.
  CopyBitRange(kept, zeros, 7, 2, 3, 6);
  EXPECT_EQ(kept[0], 0xFE);
  EXPECT_EQ(kept[1], 0x3F);
  EXPECT_EQ(kept[2], 0xFF);

  uint8_t untouched[2] = {0x5A, 0xA5};
  // A zero count, a negative destination and a negative source offset each leave the destination
  // alone.
  CopyBitRange(untouched, source, 0, 2, 0, 0);
  CopyBitRange(untouched, source, -1, 2, 4, 0);
  CopyBitRange(untouched, source, 0, 2, 4, -1);
  EXPECT_EQ(untouched[0], 0x5A);
  EXPECT_EQ(untouched[1], 0xA5);

  // Bits beyond the source limit arrive as zeros.
  const uint8_t one[1] = {0xFF};
  uint8_t out[2] = {0xAA, 0xAA};
  CopyBitRange(out, one, 0, 1, 16, 0);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x00);
}

TEST(BitRowsTest, RedAndBlueExchange) {
  uint8_t px[6] = {1, 2, 3, 4, 5, 6};
  uint8_t copy[6];
  CopySwapRB(copy, px, 2);
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  SwapRB(px, 1);
  EXPECT_EQ(px[0], 3);
  EXPECT_EQ(px[3], 4);  // only one pixel
  SwapRBTriples(px, 99, 2);
  EXPECT_EQ(std::vector<uint8_t>(px, px + 6), (std::vector<uint8_t>{1, 2, 3, 6, 5, 4}));
  // In place works too.
  CopySwapRB(px, px, 2);
  EXPECT_EQ(std::vector<uint8_t>(px, px + 6), (std::vector<uint8_t>{3, 2, 1, 4, 5, 6}));

  uint16_t words[4] = {1, 2, 3, 9};
  SwapRB48(words, 1);
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(words[1], 2);
  EXPECT_EQ(words[2], 1);
  EXPECT_EQ(words[3], 9);
}

TEST_F(BitmapTest, PartialAlphaIsAnythingBut0And255) {
  TBLBitmap b(4, 3, bl24RGB, blNoFill, 255);
  EXPECT_FALSE(HasPartialAlpha(b));
  b.AlphaChannel()->Fill(255);
  static_cast<uint8_t*>(b.AlphaChannel()->GetScanline(1))[2] = 0;
  EXPECT_FALSE(HasPartialAlpha(b));
  // The last pixel of the last row, so the search has to reach the end of the image.
  static_cast<uint8_t*>(b.AlphaChannel()->GetScanline(2))[3] = 128;
  EXPECT_TRUE(HasPartialAlpha(b));
  // The padding after the last pixel does not count.
  TBLBitmap c(3, 1, bl24RGB, blNoFill, 0);
  static_cast<uint8_t*>(c.AlphaChannel()->GetScanline(0))[3] = 77;
  EXPECT_FALSE(HasPartialAlpha(c));
}

TEST(BitRowsTest, GrayColourTable) {
  vcl::TBitmap b;
  b.SetPixelFormat(vcl::pf8bit);
  b.SetSize(2, 2);
  EXPECT_FALSE(IsGrayPalette(b));
  SetGrayPalette(b);
  EXPECT_TRUE(IsGrayPalette(b));
  EXPECT_EQ(gdi::GetStretchBltMode(b.Canvas()->Handle()), gdi::COLORONCOLOR);
  // RGBQUAD starts with blue, so entry 2 gets blue 1 against green and red 2. One step in one
  // channel of one entry is enough to stop the table being gray.
  const gdi::RGBQUAD off{1, 2, 2, 0};
  gdi::SetDIBColorTable(b.Canvas()->Handle(), 2, 1, &off);
  EXPECT_FALSE(IsGrayPalette(b));
  vcl::TBitmap rgb;
  rgb.SetPixelFormat(vcl::pf24bit);
  rgb.SetSize(1, 1);
  EXPECT_TRUE(IsGrayPalette(rgb));  // no colour table
}

}  // namespace
