// Global memory blocks, monochrome run-time bitmaps and the image list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/graphics/gdi.h"
#include "platform/graphics/global_memory.h"
#include "platform/graphics/graphics.h"

namespace {

// Follows one handle from allocation through nested locks to its release and beyond.
TEST(GlobalMemoryTest, LockCountsAndStaleHandles) {
  gdi::HGLOBAL h = gdi::GlobalAlloc(gdi::GMEM_MOVEABLE | gdi::GMEM_ZEROINIT, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(gdi::GlobalSize(h), 10u);
  auto* p = static_cast<uint8_t*>(gdi::GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[9], 0);
  // A second lock returns the same address and raises the count to two, so it takes two unlocks
  // before the block counts as unlocked.
  EXPECT_EQ(gdi::GlobalLock(h), p);
  EXPECT_TRUE(gdi::GlobalUnlock(h));   // still locked once
  EXPECT_FALSE(gdi::GlobalUnlock(h));  // now unlocked
  EXPECT_FALSE(gdi::GlobalUnlock(h));  // was not locked
  // Success is reported as null and failure by handing the handle back, which is why the second
  // free below returns h.
  EXPECT_EQ(gdi::GlobalFree(h), nullptr);
  // A freed handle answers as a bad one.
  EXPECT_EQ(gdi::GlobalLock(h), nullptr);
  EXPECT_EQ(gdi::GlobalSize(h), 0u);
  EXPECT_EQ(gdi::GlobalFree(h), h);
  EXPECT_EQ(gdi::GlobalFree(nullptr), nullptr);
}

TEST(GlobalMemoryTest, ContentsLimitAndEmptyBlocks) {
  gdi::HGLOBAL h = gdi::GlobalAlloc(gdi::GMEM_MOVEABLE, 4);
  // Not asked to be zeroed: no zeros to rely on.
  EXPECT_EQ(static_cast<uint8_t*>(gdi::GlobalLock(h))[3], 0xCD);
  gdi::GlobalUnlock(h);
  gdi::GlobalFree(h);
  // A block of no bytes still gets a real handle that has to be freed, but there is no memory to
  // lock.
  gdi::HGLOBAL empty = gdi::GlobalAlloc(gdi::GMEM_MOVEABLE, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(gdi::GlobalLock(empty), nullptr);
  EXPECT_EQ(gdi::GlobalFree(empty), nullptr);
  // The limit applies to later allocations until it is set again, so it is put back to -1 before
  // the test ends. It is inclusive: 100 bytes pass and 101 do not.
  gdi::SetGlobalAllocLimit(100);
  EXPECT_EQ(gdi::GlobalAlloc(0, 101), nullptr);
  gdi::HGLOBAL small = gdi::GlobalAlloc(0, 100);
  EXPECT_NE(small, nullptr);
  gdi::GlobalFree(small);
  gdi::SetGlobalAllocLimit(-1);
  EXPECT_EQ(gdi::GlobalAlloc(0, UINT64_MAX), nullptr);
}

TEST(MonochromeTest, BlackAndWhiteOneBitOnly) {
  vcl::TBitmap b;
  b.SetPixelFormat(vcl::pf24bit);
  b.SetSize(3, 1);
  auto* row = static_cast<uint8_t*>(b.ScanLine(0));
  std::memset(row, 0, 9);
  std::memset(row + 3, 250, 3);
  row[6] = 0, row[7] = 0, row[8] = 200;  // red: nearer black
  EXPECT_FALSE(b.Monochrome());
  b.SetMonochrome(true);
  ASSERT_EQ(b.PixelFormat(), vcl::pf1bit);
  EXPECT_TRUE(b.Monochrome());
  // The mask keeps the bits of the three pixels and ignores the padding. Black, near-white and
  // dark red become 0, 1, 0, which is 0x40.
  EXPECT_EQ(static_cast<const uint8_t*>(b.ScanLine(0))[0] & 0xE0, 0x40);

  // Other colours in a 1-bit table are matched by colour, not by index.
  const gdi::RGBQUAD table[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
  // Swapping the table turns the unchanged bits 010 into white, black, white. Matching by colour
  // must then store 101, or 0xA0, so that the picture keeps its look.
  gdi::SetDIBColorTable(b.Canvas()->Handle(), 0, 2, table);
  EXPECT_FALSE(b.Monochrome());
  b.SetMonochrome(true);
  EXPECT_TRUE(b.Monochrome());
  EXPECT_EQ(static_cast<const uint8_t*>(b.ScanLine(0))[0] & 0xE0, 0xA0);

  // Turning monochrome off changes only a bitmap that is monochrome; the 8-bit one below keeps its
  // format.
  b.SetMonochrome(false);
  EXPECT_EQ(b.PixelFormat(), vcl::pfDevice);
  b.SetPixelFormat(vcl::pf8bit);
  b.SetMonochrome(false);
  EXPECT_EQ(b.PixelFormat(), vcl::pf8bit);
}

TEST(CanvasTest, PenAndBrushColours) {
  vcl::TBitmap b;
  EXPECT_EQ(b.Canvas()->Pen()->Color(), vcl::clBlack);
  b.Canvas()->Pen()->SetColor(0x02646464);
  // The top byte comes back as well, so the colour is stored whole.
  EXPECT_EQ(b.Canvas()->Pen()->Color(), 0x02646464);
  EXPECT_EQ(b.Canvas()->Brush()->Color(), vcl::clWhite);
}

TEST(ImageListTest, AddKeepsCopies) {
  vcl::TBitmap image, mask, other;
  image.SetPixelFormat(vcl::pf24bit);
  image.SetSize(4, 2);
  static_cast<uint8_t*>(image.ScanLine(1))[0] = 42;
  mask.SetPixelFormat(vcl::pf1bit);
  mask.SetSize(4, 2);
  other.SetSize(3, 2);
  vcl::TImageList list;
  EXPECT_EQ(list.Add(&image, &mask), 0);
  EXPECT_EQ(list.Add(&image, nullptr), 1);
  // A mask must have the size of its image. The images themselves may differ in size, as the 3 x 2
  // one accepted below shows.
  EXPECT_EQ(list.Add(&image, &other), -1);
  EXPECT_EQ(list.Add(nullptr, nullptr), -1);
  EXPECT_EQ(list.Add(&other, nullptr), 2);
  // Writing to the source after it was added must not reach the list, whose copy still holds 42.
  static_cast<uint8_t*>(image.ScanLine(1))[0] = 7;
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(static_cast<const uint8_t*>(list.Image(0)->ScanLine(1))[0], 42);
  EXPECT_NE(list.Mask(0), nullptr);
  EXPECT_EQ(list.Mask(1), nullptr);
  EXPECT_EQ(list.Image(3), nullptr);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
