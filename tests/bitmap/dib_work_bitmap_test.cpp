/*
 * Checks how two bitmap classes lay out, copy and release their pixels. The section-backed class
 * and the work bitmap both store rows bottom-up, padded to four bytes, so the expected addresses
 * count back from the last row. The work bitmap can also split its rows over fragments, where they
 * run top-down. The later tests steer allocation through the fixture's hook log, which records
 * block requests and makes blocks or fragments fail on demand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/dib_bitmap.h"
#include "bitmap/work_bitmap.h"
#include "bitmap_fixture.h"
#include "platform/rtl/exceptions.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;
using bitmaptest::HookLog;
using testsupport::MessageOf;

// ---- TBLDibbitmap

TEST_F(BitmapTest, DibSectionRowsAreBottomUp) {
  TBLDibbitmap d;
  ASSERT_TRUE(d.AllocateBits(3, 2, 24));
  // Three 24-bit pixels take 9 bytes, padded to 12; with two rows, row 0 therefore starts at
  // offset 12 and the image takes 24 bytes.
  EXPECT_EQ(d.RowLen(), 12);
  EXPECT_EQ(d.GetScanline(0), static_cast<uint8_t*>(d.Bits()) + 12);
  EXPECT_EQ(d.GetScanline(1), d.Bits());
  EXPECT_EQ(d.PixelFormat(), bl24RGB);
  EXPECT_EQ(d.InfoHeader().biSize, 40u);
  EXPECT_EQ(d.InfoHeader().biHeight, 2);  // positive: bottom-up
  EXPECT_EQ(d.InfoHeader().biSizeImage, 24u);
  EXPECT_EQ(gdi::GetCurrentBitmap(d.HDC()), d.DIB());

  // 1-bit sections have black and white.
  ASSERT_TRUE(d.Allocate(9, 4, bl1g, -1, 255));
  EXPECT_EQ(d.PixelFormat(), bl1g);
  // Nine 1-bit pixels need 2 bytes, padded to 4.
  EXPECT_EQ(d.RowLen(), 4);
  gdi::RGBQUAD table[2];
  ASSERT_EQ(gdi::GetDIBColorTable(d.HDC(), 0, 2, table), 2u);
  EXPECT_EQ(table[0], (gdi::RGBQUAD{0, 0, 0, 0}));
  EXPECT_EQ(table[1], (gdi::RGBQUAD{255, 255, 255, 0}));
}

TEST_F(BitmapTest, DibSectionCannotBeResizedOrHoldOtherFormats) {
  TBLDibbitmap d;
  ASSERT_TRUE(d.AllocateBits(4, 4, 24));
  EXPECT_EQ(MessageOf([&] { d.SetWidth(5); }), "Cannot resize TBLDibBitmap");
  EXPECT_EQ(MessageOf([&] { d.SetHeight(5); }), "Cannot resize TBLDibBitmap");
  EXPECT_FALSE(d.Allocate(4, 4, bl8g, -1, 255));
  EXPECT_THROW(d.Allocate(4, 4, vcl::clWhite, 255), vcl::EAbstractError);
  EXPECT_EQ(d.PaletteBuffer(), nullptr);
  EXPECT_EQ(d.PaletteLength(), 0);
  EXPECT_EQ(d.GetPalette(3), TRGB{});
  // A zero size keeps the section.
  void* bits = d.Bits();
  // A zero size is refused before the old section is released, unlike a failed creation, which
  // empties the bitmap.
  EXPECT_FALSE(d.AllocateBits(0, 3, 24));
  EXPECT_EQ(d.Bits(), bits);
  EXPECT_EQ(d.Width(), 4);
}

// A section the system cannot make leaves an empty bitmap, not one that
// claims the size it failed to get.
TEST_F(BitmapTest, FailedDibSectionResetsTheSize) {
  TBLDibbitmap d;
  ASSERT_TRUE(d.AllocateBits(4, 4, 24));
  // This size needs about 3 * 2^62 bytes, so creation must fail.
  EXPECT_FALSE(d.AllocateBits(0x7FFFFFFF, 0x7FFFFFFF, 24));
  EXPECT_EQ(d.Width(), 0);
  EXPECT_EQ(d.Height(), 0);
  EXPECT_EQ(d.RowLen(), 0);
  EXPECT_EQ(d.BitCount(), 0);
  EXPECT_EQ(d.Bits(), nullptr);
  EXPECT_EQ(d.GetScanline(0), nullptr);
  EXPECT_FALSE(d.AllocateBits(0x80000000u, 2, 24));
  EXPECT_FALSE(d.AllocateBits(5, 5, 7));
  EXPECT_EQ(d.Width(), 0);
  EXPECT_TRUE(d.AllocateBits(2, 2, 1));  // usable again
}

TEST_F(BitmapTest, DibSectionCopies) {
  TBLDibbitmap a;
  ASSERT_TRUE(a.AllocateBits(5, 3, 24));
  // Fills the 15 pixel bytes of each 16-byte row with its own value, so a swapped or shifted row
  // shows: byte 14 of row 2 must be 10 + 2 = 12.
  for (int r = 0; r < 3; ++r) std::memset(a.GetScanline(r), 10 + r, 15);
  TBLDibbitmap b;
  b.Assign(&a);
  ASSERT_EQ(b.Width(), 5);
  EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(2))[14], 12);
  TBLBitmap other;
  b.Assign(&other);  // other classes are ignored
  EXPECT_EQ(b.Width(), 5);

  vcl::TBitmap vcl;
  a.CopyToTBitmap(&vcl);
  EXPECT_EQ(vcl.PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(vcl.Width(), 5);
  EXPECT_EQ(vcl.Height(), 3);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(static_cast<uint8_t*>(vcl.ScanLine(r))[0], 10 + r);
  TBLDibbitmap bits;
  ASSERT_TRUE(bits.AllocateBits(12, 2, 1));
  // Byte 1 holds pixels 8 to 15, so 0xF0 sets pixels 8 to 11, the last four of the 12. The target
  // is still 24-bit here, so the copy must also change its format.
  static_cast<uint8_t*>(bits.GetScanline(1))[1] = 0xF0;
  bits.CopyToTBitmap(&vcl);
  EXPECT_EQ(vcl.PixelFormat(), vcl::pf1bit);
  EXPECT_EQ(static_cast<uint8_t*>(vcl.ScanLine(1))[1], 0xF0);
}

// ---- TBLWorkBitmap

TEST_F(BitmapTest, WorkBitmapAllocatesOnlyWithASize) {
  TBLWorkBitmap none(0, 10, 8);
  EXPECT_EQ(none.Bits(), nullptr);
  EXPECT_EQ(none.GetScanline(0), nullptr);
  EXPECT_TRUE(HookLog().BlockRequests.empty());

  TBLWorkBitmap w(5, 3, 24);
  EXPECT_EQ(w.RowLen(), 16);
  // One request for the whole image: 3 rows of 16 bytes. Row 0 lies last, at 2 * 16 = 32.
  EXPECT_EQ(HookLog().BlockRequests, std::vector<int64_t>{48});
  EXPECT_EQ(w.GetScanline(0), static_cast<uint8_t*>(w.Bits()) + 32);
  *w.GetPByte(1, 2) = 9;
  void* bits = w.Bits();
  w.AllocateBits(5, 3, 24);  // the same: the pixels stay
  EXPECT_EQ(w.Bits(), bits);
  EXPECT_EQ(*w.GetPByte(1, 2), 9);
  w.AllocateBits(5, 3, 32);
  EXPECT_EQ(w.RowLen(), 20);
}

TEST_F(BitmapTest, WorkBitmapTypedAddressesAndBits) {
  TBLWorkBitmap w(16, 2, 64);
  auto* row = static_cast<uint8_t*>(w.GetScanline(1));
  // The column counts elements of the type asked for, not pixels: 3 * 2 = 6 for words, 3 * 3 = 9
  // for TRGB.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPWord(1, 3)), row + 6);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPRGB(1, 3)), row + 9);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPSingle(1, 3)), row + 12);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPInteger(1, 3)), row + 12);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPDouble(1, 3)), row + 24);
  *w.GetPDouble(1, 15) = 2.5;
  EXPECT_EQ(*w.GetPDouble(1, 15), 2.5);

  TBLWorkBitmap bits(16, 1, 1);
  // Clears the row first, because the checks below compare whole bytes.
  std::memset(bits.GetScanline(0), 0, 4);
  // The leftmost pixel is the highest bit: 9 falls in byte 1 with mask 0x80 >> 1 = 0x40.
  bits.SetBit(0, 9, 1);
  EXPECT_EQ(*bits.GetPByte(0, 1), 0x40);
  // A value of 5 sets the bit just as 1 does.
  bits.SetBit(0, 0, 5);
  bits.SetBit(0, 9, 0);
  EXPECT_EQ(*bits.GetPByte(0, 0), 0x80);
  EXPECT_EQ(*bits.GetPByte(0, 1), 0);
}

TEST_F(BitmapTest, WorkBitmapFallsBackToFragmentsThenRaises) {
  HookLog().FailBlocks = true;
  TBLWorkBitmap w(3, 10, 8);
  EXPECT_EQ(w.Bits(), nullptr);
  // Ten rows at three per fragment need four fragments, the last with one row.
  EXPECT_EQ(w.FragmentsCount(), 4);
  EXPECT_EQ(w.RowsPerFragment(), 3);
  // Top-down across fragments.
  EXPECT_EQ(static_cast<uint8_t*>(w.GetScanline(1)) - static_cast<uint8_t*>(w.GetScanline(0)), 4);
  // Writes every row before reading any, so rows that overlap across fragments would show.
  for (int r = 0; r < 10; ++r) *w.GetPByte(r, 0) = static_cast<uint8_t>(r);
  for (int r = 0; r < 10; ++r) EXPECT_EQ(*w.GetPByte(r, 0), r);

  HookLog().FailFragmentsAbove = 0;
  // Asks for 11 rows because an unchanged size would keep the present pixels and allocate nothing.
  EXPECT_EQ(MessageOf([&] { w.AllocateBits(3, 11, 8); }), "Out of memory");
  EXPECT_EQ(w.Width(), 0);
  EXPECT_EQ(w.GetScanline(0), nullptr);
  HookLog().FailFragmentsAbove = -1;
  // Blocks still fail here, so with the fallback switched off the constructor itself must throw.
  BLGlobalSettings()->SetAutoFragmentBitmap(false);
  EXPECT_THROW(TBLWorkBitmap(3, 10, 8), vcl::EOutOfMemory);
}

}  // namespace
