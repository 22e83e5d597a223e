// The run-time metafile graphic: loading, size, and drawing onto a canvas.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/graphics/metafile_graphic.h"
#include "platform/rtl/exceptions.h"
#include "tests/support/metafile_writer.h"
#include "tests/support/scratch_folder.h"

namespace {

using testsupport::Rgb;
using testsupport::ScratchFolder;

// A 40 x 20 pixel EMF: a red rectangle over its left half, a blue one over
// its right half.
std::vector<uint8_t> TwoHalvesEmf() {
  testsupport::TEmfWriter w = testsupport::TEmfWriter::Pixels(40, 20);
  // Style 5 is the null pen, so the rectangles get no outline and each half shows only its brush
  // colour.
  w.CreateBrush(1, 0, Rgb(255, 0, 0)).CreateBrush(2, 0, Rgb(0, 0, 255)).CreatePen(3, 5, 0, 0);
  w.SelectObject(3).SelectObject(1).Rectangle(0, 0, 20, 20).SelectObject(2).Rectangle(20, 0, 40, 20);
  return w.Finish();
}

// Scan lines hold blue, green, red in that order. The fourth byte of a 32-bit pixel is left out,
// so one expected colour serves both formats.
uint32_t Px(const vcl::TBitmap& B, int32_t X, int32_t Y) {
  const auto* p = static_cast<const uint8_t*>(B.ScanLine(Y)) + X * (B.PixelFormat() == vcl::pf32bit ? 4 : 3);
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];  // 0xRRGGBB
}

TEST(MetafileGraphic, LoadsSizeAndKindFromFilesAndStreams) {
  ScratchFolder folder;
  folder.Write("a.emf", TwoHalvesEmf());
  vcl::TMetafile emf;
  EXPECT_TRUE(emf.Empty());
  emf.LoadFromFile(folder / "a.emf");
  EXPECT_TRUE(emf.Enhanced());
  EXPECT_EQ(emf.Width(), 40);
  EXPECT_EQ(emf.Height(), 20);
  EXPECT_FALSE(emf.Empty());

  testsupport::TWmfWriter w;
  // Smaller than the 200 x 100 box given to Finish, so a size taken from the drawing would fail
  // the checks below.
  w.Rectangle(0, 0, 100, 50);
  const std::vector<uint8_t> wmf = w.Finish(true, 0, 0, 200, 100, 200);
  vcl::TMemoryStream stream;
  stream.WriteBuffer(wmf.data(), static_cast<int64_t>(wmf.size()));
  // Writing leaves the position at the end, and loading reads from the current position.
  stream.SetPosition(0);
  vcl::TMetafile placeable;
  placeable.LoadFromStream(stream);
  EXPECT_FALSE(placeable.Enhanced());
  // The header's own size: 200 x 100 units at 200 an inch.
  EXPECT_EQ(placeable.Width(), 200);
  EXPECT_EQ(placeable.Height(), 100);

  placeable.SetWidth(10);
  // One zero side is enough to make the graphic empty, though its records are still loaded.
  placeable.SetHeight(0);
  EXPECT_EQ(placeable.Width(), 10);
  EXPECT_TRUE(placeable.Empty());
  placeable.SetTransparent(true);
  EXPECT_TRUE(placeable.Transparent());
}

TEST(MetafileGraphic, WhatIsNoMetafileRaisesAndChangesNothing) {
  ScratchFolder folder;
  folder.Write("a.emf", TwoHalvesEmf());
  folder.Write("text.emf", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  folder.Write("empty.wmf", {});
  std::vector<uint8_t> cut = TwoHalvesEmf();
  // 60 bytes end inside the EMF header, whose fixed part alone takes 88.
  cut.resize(60);
  folder.Write("cut.emf", cut);
  vcl::TMetafile m;
  // A good picture goes in first, so that the failed loads have something to lose: width 40 and
  // the enhanced kind must survive them all.
  m.LoadFromFile(folder / "a.emf");
  for (const char* name : {"missing.emf", "text.emf", "empty.wmf", "cut.emf"})
    EXPECT_THROW(m.LoadFromFile(folder / name), vcl::EInvalidGraphic) << name;
  EXPECT_THROW(m.LoadFromFile(folder.File("")), vcl::EInvalidGraphic);
  EXPECT_EQ(m.Width(), 40);
  EXPECT_TRUE(m.Enhanced());
}

TEST(MetafileGraphic, DrawsIntoTheRectangleAliased) {
  ScratchFolder folder;
  folder.Write("a.emf", TwoHalvesEmf());
  vcl::TMetafile m;
  m.LoadFromFile(folder / "a.emf");
  for (vcl::TPixelFormat format : {vcl::pf24bit, vcl::pf32bit}) {
    vcl::TBitmap b;
    b.SetPixelFormat(format);
    b.SetSize(100, 50);
    // Every byte becomes 0x44, so an untouched pixel reads 0x444444 and the fourth byte of a
    // 32-bit pixel has a known value too.
    for (int32_t y = 0; y < 50; ++y) std::memset(b.ScanLine(y), 0x44, static_cast<size_t>(b.RowLength()));
    // Twice its size at (10, 5).
    b.Canvas()->StretchDraw(vcl::Rect(10, 5, 90, 45), &m);
    // The target spans x 10..89 and y 5..44, and the halves meet at 10 + 80 / 2 = 50. The grey
    // probes sit one pixel outside each side, which pins the right and bottom edges as exclusive.
    EXPECT_EQ(Px(b, 12, 10), 0xFF0000u);
    EXPECT_EQ(Px(b, 88, 40), 0x0000FFu);
    EXPECT_EQ(Px(b, 9, 10), 0x444444u);
    EXPECT_EQ(Px(b, 90, 10), 0x444444u);
    EXPECT_EQ(Px(b, 50, 4), 0x444444u);
    EXPECT_EQ(Px(b, 50, 45), 0x444444u);
    // Aliased: no colour between the two.
    std::string row;
    for (int32_t x = 0; x < 100; ++x) row += Px(b, x, 25) == 0xFF0000u ? 'r' : Px(b, x, 25) == 0xFFu ? 'b' : '.';
    SCOPED_TRACE(row);
    // The outermost columns, 10 and 89, are left out; the seam at 50 is included.
    for (int32_t x = 11; x < 89; ++x) {
      const uint32_t c = Px(b, x, 25);
      EXPECT_TRUE(c == 0xFF0000u || c == 0x0000FFu) << x << " " << std::hex << c;
    }
    if (format == vcl::pf32bit) {
      // Pixel 50 has just been checked as painted, yet its fourth byte must keep the value from
      // before the drawing.
      EXPECT_EQ(static_cast<const uint8_t*>(b.ScanLine(25))[50 * 4 + 3], 0x44);
    }
  }
}

TEST(MetafileGraphic, DrawingPartlyOutsideTheCanvasIsClipped) {
  ScratchFolder folder;
  folder.Write("a.emf", TwoHalvesEmf());
  vcl::TMetafile m;
  m.LoadFromFile(folder / "a.emf");
  vcl::TBitmap b;
  b.SetPixelFormat(vcl::pf24bit);
  b.SetSize(20, 10);
  // Drawn at its own size, shifted by (-20, -10): canvas pixel (5, 5) shows picture pixel (25,
  // 15), in the blue half.
  b.Canvas()->StretchDraw(vcl::Rect(-20, -10, 20, 10), &m);
  // Its right half lands on the canvas.
  EXPECT_EQ(Px(b, 5, 5), 0x0000FFu);
  b.Canvas()->StretchDraw(vcl::Rect(-4000000, 0, 4000000, 10), &m);
  // This width is 4294967295, more than an int32_t holds. No pixels are checked for these two
  // calls; they only have to return without raising.
  b.Canvas()->StretchDraw(vcl::Rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), &m);
}

}  // namespace
