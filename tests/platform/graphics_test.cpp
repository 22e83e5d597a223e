/*
 * Checks the GDI layer on its own and then the vcl::TBitmap class that uses it. The first group
 * creates sections, contexts and palettes, and follows their handles through selection, refusal
 * and deletion. The second group changes a bitmap's size, format and contents, then reads the
 * result through ScanLine and, by way of its handle and canvas context, through the same gdi
 * calls. Row pointers are fetched afresh after each change of size or format, and none is kept
 * across one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../support/exceptions.h"
#include "platform/graphics/gdi.h"
#include "tests/platform/dib_support.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/exceptions.h"

namespace {

using dibtest::Header;

// ---- GDI

TEST(GdiTest, DibSectionIsZeroFilledWithAlignedRowsAndItsColourTable) {
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  const std::vector<gdi::RGBQUAD> colors{{1, 2, 3, 0}, {4, 5, 6, 0}};
  void* bits = nullptr;
  gdi::BITMAPINFOHEADER h = Header(5, 3, 8);
  // The table gets four entries although only two colours are supplied.
  h.biClrUsed = 4;
  gdi::HBITMAP dib = gdi::CreateDIBSection(dc, h, colors, gdi::DIB_RGB_COLORS, &bits);
  ASSERT_NE(dib, nullptr);
  gdi::DIBSECTIONINFO info;
  ASSERT_TRUE(gdi::GetDIBSectionInfo(dib, info));
  // Five 8-bit pixels take 5 bytes, rounded up to a multiple of four. Three rows of 8 make the 24
  // bytes checked below.
  EXPECT_EQ(info.RowLength, 8);
  EXPECT_EQ(info.Bits, bits);
  const auto* p = static_cast<const uint8_t*>(bits);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], 0) << i;

  // Colour tables are read and written through a context, so the section has to be selected before
  // the calls below can reach its table.
  ASSERT_NE(gdi::SelectObject(dc, dib), nullptr);
  gdi::RGBQUAD table[8] = {};
  // biClrUsed entries: the two given, then black.
  ASSERT_EQ(gdi::GetDIBColorTable(dc, 0, 8, table), 4u);
  EXPECT_EQ(table[1], (gdi::RGBQUAD{4, 5, 6, 0}));
  EXPECT_EQ(table[3], (gdi::RGBQUAD{}));
  const gdi::RGBQUAD white{255, 255, 255, 0};
  // Five entries are asked for from index 3, but the table ends after that one. Only one value is
  // read, so passing the address of a single colour is enough.
  EXPECT_EQ(gdi::SetDIBColorTable(dc, 3, 5, &white), 1u);
  EXPECT_EQ(gdi::GetDIBColorTable(dc, 3, 1, table), 1u);
  EXPECT_EQ(table[0], white);
  EXPECT_EQ(gdi::GetDIBColorTable(dc, 4, 1, table), 0u);
  // The context goes first, since a bitmap that is still selected cannot be deleted.
  gdi::DeleteDC(dc);
  EXPECT_TRUE(gdi::DeleteObject(dib));
}

TEST(GdiTest, RefusesHeadersTheSystemWouldRefuse) {
  struct TCase {
    const char* Name;
    gdi::BITMAPINFOHEADER Header;
    uint32_t Usage;
    size_t Colors;
  };
  // Takes the header by value, so each case changes its own copy and good stays as it was.
  auto with = [](gdi::BITMAPINFOHEADER h, auto change) {
    change(h);
    return h;
  };
  // The palette index case passes this header unchanged, so there only the usage argument can be
  // the cause of the refusal.
  const gdi::BITMAPINFOHEADER good = Header(4, 4, 24);
  const TCase cases[] = {
      {"width 0", Header(0, 4, 24), gdi::DIB_RGB_COLORS, 0},
      {"height 0", Header(4, 0, 24), gdi::DIB_RGB_COLORS, 0},
      {"bit count 7", Header(4, 4, 7), gdi::DIB_RGB_COLORS, 0},
      {"planes 2", with(good, [](auto& h) { h.biPlanes = 2; }), gdi::DIB_RGB_COLORS, 0},
      {"short header", with(good, [](auto& h) { h.biSize = 12; }), gdi::DIB_RGB_COLORS, 0},
      {"compressed", with(good, [](auto& h) { h.biCompression = 1; }), gdi::DIB_RGB_COLORS, 0},
      {"bit fields at 24 bits", with(good, [](auto& h) { h.biCompression = gdi::BI_BITFIELDS; }),
       gdi::DIB_RGB_COLORS, 3},
      {"bit fields without masks",
       with(Header(4, 4, 16), [](auto& h) { h.biCompression = gdi::BI_BITFIELDS; }), gdi::DIB_RGB_COLORS, 2},
      {"more colours than bits", with(Header(4, 4, 1), [](auto& h) { h.biClrUsed = 3; }), gdi::DIB_RGB_COLORS, 0},
      {"palette indexes", good, gdi::DIB_PAL_COLORS, 0},
      {"larger than memory", Header(0x7FFFFFFF, 0x7FFFFFFF, 32), gdi::DIB_RGB_COLORS, 0},
  };
  // Each case passes the first Colors of these entries. For bit fields they stand for the three
  // masks, so 2 is one too few at 16 bits, while 3 cannot help at 24 bits, where bit fields are
  // not accepted.
  const std::vector<gdi::RGBQUAD> colors(3);
  for (const TCase& c : cases) {
    // Starts out non-null so that the check below proves a refused call clears the pointer.
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(gdi::CreateDIBSection(nullptr, c.Header, std::span(colors.data(), c.Colors), c.Usage, &bits), nullptr)
        << c.Name;
    EXPECT_EQ(bits, nullptr) << c.Name;
  }
}

TEST(GdiTest, ABitmapLivesInOneContextAndIsFreedOnlyWhenNotSelected) {
  gdi::HDC a = gdi::CreateCompatibleDC(nullptr);
  gdi::HDC b = gdi::CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  gdi::HBITMAP dib = gdi::CreateDIBSection(a, Header(2, 2, 24), {}, gdi::DIB_RGB_COLORS, &bits);
  // Selecting returns the bitmap that was there before. It is kept because putting it back is the
  // way to release dib from this context.
  gdi::HBITMAP stock = gdi::SelectObject(a, dib);
  ASSERT_NE(stock, nullptr);
  // The refused selection leaves b with its stock bitmap, which the colour table call further down
  // relies on.
  EXPECT_EQ(gdi::SelectObject(b, dib), nullptr);
  EXPECT_FALSE(gdi::DeleteObject(dib));
  EXPECT_FALSE(gdi::DeleteObject(stock));
  // The stock bitmap has a colour table that cannot be changed.
  const gdi::RGBQUAD red{0, 0, 255, 0};
  EXPECT_EQ(gdi::SetDIBColorTable(b, 0, 1, &red), 0u);

  // Once a holds its stock bitmap again, dib is free to go into b.
  EXPECT_EQ(gdi::SelectObject(a, stock), dib);
  EXPECT_NE(gdi::SelectObject(b, dib), nullptr);
  // Deleting a context releases the bitmap selected in it, so dib can be deleted straight
  // afterwards.
  EXPECT_TRUE(gdi::DeleteDC(b));
  EXPECT_TRUE(gdi::DeleteObject(dib));
  // Stale handles answer as bad ones.
  EXPECT_FALSE(gdi::DeleteObject(dib));
  EXPECT_FALSE(gdi::DeleteDC(b));
  EXPECT_EQ(gdi::GetStretchBltMode(b), 0);
  EXPECT_TRUE(gdi::DeleteDC(a));
}

TEST(GdiTest, DrawingStateOfAContext) {
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  // The setters here return the previous value, or 0 when they refuse. This one therefore also
  // shows which mode a new context starts in.
  EXPECT_EQ(gdi::SetStretchBltMode(dc, gdi::COLORONCOLOR), gdi::BLACKONWHITE);
  EXPECT_EQ(gdi::GetStretchBltMode(dc), gdi::COLORONCOLOR);
  EXPECT_EQ(gdi::SetStretchBltMode(dc, 9), 0);

  const gdi::XFORM flip{1, 0, 0, -1, 0, 9};
  EXPECT_FALSE(gdi::SetWorldTransform(dc, flip));  // only in the advanced mode
  EXPECT_EQ(gdi::SetGraphicsMode(dc, gdi::GM_ADVANCED), gdi::GM_COMPATIBLE);
  EXPECT_TRUE(gdi::SetWorldTransform(dc, flip));
  const gdi::XFORM shift{1, 0, 0, 1, 2, 3};
  // Right multiplication applies the shift after the flip: y becomes -y + 9 and then -y + 12, and
  // x becomes x + 2. In the other order the y offset would be 9 - 3 = 6.
  EXPECT_TRUE(gdi::ModifyWorldTransform(dc, &shift, gdi::MWT_RIGHTMULTIPLY));
  gdi::XFORM now;
  ASSERT_TRUE(gdi::GetWorldTransform(dc, now));
  EXPECT_EQ(now, (gdi::XFORM{1, 0, 0, -1, 2, 12}));
  // Back to the compatible mode needs the identity first.
  EXPECT_EQ(gdi::SetGraphicsMode(dc, gdi::GM_COMPATIBLE), 0);
  // Resetting to the identity takes no matrix, so null is accepted here.
  EXPECT_TRUE(gdi::ModifyWorldTransform(dc, nullptr, gdi::MWT_IDENTITY));
  EXPECT_EQ(gdi::SetGraphicsMode(dc, gdi::GM_COMPATIBLE), gdi::GM_ADVANCED);
  gdi::DeleteDC(dc);
}

TEST(GdiTest, LogicalPaletteEntries) {
  EXPECT_EQ(gdi::CreatePalette({}), nullptr);
  const std::vector<gdi::PALETTEENTRY> entries{{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  gdi::HPALETTE pal = gdi::CreatePalette(entries);
  ASSERT_NE(pal, nullptr);
  // A null buffer with a count of 0 asks for the number of entries. A deleted palette answers 0 to
  // the same question.
  EXPECT_EQ(gdi::GetPaletteEntries(pal, 0, 0, nullptr), 3u);
  const gdi::PALETTEENTRY changed[2] = {{10, 11, 12, 0}, {13, 14, 15, 0}};
  // Writing starts at the last of three entries, so only the first of the two new colours fits.
  EXPECT_EQ(gdi::SetPaletteEntries(pal, 2, 2, changed), 1u);
  gdi::PALETTEENTRY out[3];
  // Five entries are requested, but only two remain from index 1, so the three places in out are
  // enough.
  EXPECT_EQ(gdi::GetPaletteEntries(pal, 1, 5, out), 2u);
  EXPECT_EQ(out[0], entries[1]);
  EXPECT_EQ(out[1], changed[0]);
  EXPECT_TRUE(gdi::DeleteObject(pal));
  EXPECT_EQ(gdi::GetPaletteEntries(pal, 0, 0, nullptr), 0u);
}

// ---- TBitmap

uint8_t* Row(vcl::TBitmap& b, int r) { return static_cast<uint8_t*>(b.ScanLine(r)); }

TEST(VclBitmapTest, NewBitmapIsEmptyDevice) {
  vcl::TBitmap b;
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.PixelFormat(), vcl::pfDevice);
  EXPECT_EQ(b.Handle(), nullptr);
  // The canvas already has a context before there is any bitmap to select into it.
  EXPECT_NE(b.Canvas()->Handle(), nullptr);
  EXPECT_EQ(testsupport::MessageOf([&] { b.ScanLine(0); }), "Scan line index out of range");
}

TEST(VclBitmapTest, RowsAreOneBottomUpBlockWithAlignedRows) {
  struct TCase {
    vcl::TPixelFormat Format;
    int32_t Width;
    int64_t RowLength;
  };
  // Rows are rounded up to four bytes: 33 one-bit pixels need 5 bytes and take 8, and 17 pixels of
  // 15-bit format, stored in two bytes each, need 34 and take 36. The device format is laid out
  // like the 32-bit one.
  const TCase cases[] = {{vcl::pf1bit, 33, 8},   {vcl::pf4bit, 9, 8},   {vcl::pf8bit, 5, 8},
                         {vcl::pf15bit, 17, 36}, {vcl::pf16bit, 3, 8},  {vcl::pf24bit, 5, 16},
                         {vcl::pf32bit, 3, 12},  {vcl::pfDevice, 3, 12}};
  for (const TCase& c : cases) {
    vcl::TBitmap b;
    b.SetPixelFormat(c.Format);
    b.SetSize(c.Width, 4);
    EXPECT_EQ(b.RowLength(), c.RowLength) << int(c.Format);
    // Row 0 is the top of the picture but lies last in memory, so each row starts one row length
    // above the next. The bottom row is therefore where the section's bits begin.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(Row(b, r) - Row(b, r + 1), c.RowLength) << int(c.Format);
    gdi::DIBSECTIONINFO info;
    ASSERT_TRUE(gdi::GetDIBSectionInfo(b.Handle(), info));
    EXPECT_EQ(info.Bits, b.ScanLine(3));
    EXPECT_EQ(gdi::GetCurrentBitmap(b.Canvas()->Handle()), b.Handle());
    EXPECT_THROW(b.ScanLine(4), vcl::EInvalidGraphic);
    EXPECT_THROW(b.ScanLine(-1), vcl::EInvalidGraphic);
  }
}

TEST(VclBitmapTest, ResizingKeepsTheTopLeftPixels) {
  vcl::TBitmap b;
  b.SetPixelFormat(vcl::pf24bit);
  b.SetSize(3, 3);
  // Fills the rows with 1 to 9, 11 to 19 and 21 to 29. No byte is 0, so kept pixels can be told
  // from newly added ones.
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 9; ++i) Row(b, r)[i] = static_cast<uint8_t>(10 * r + i + 1);
  // Narrowing from 3 to 2 pixels shortens the aligned row from 12 to 8 bytes, so the pixels
  // survive only if they are copied row by row. Six bytes are the two pixels that remain.
  b.SetSize(2, 4);
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Row(b, r)[i], 10 * r + i + 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Row(b, 3)[i], 0);
  // Setting the width to 0 empties the bitmap but keeps its height and format for a later resize.
  b.SetWidth(0);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Height(), 4);
  EXPECT_EQ(b.PixelFormat(), vcl::pf24bit);
}

TEST(VclBitmapTest, PixelFormatChangesConvertThePixels) {
  vcl::TBitmap b;
  b.SetPixelFormat(vcl::pf24bit);
  b.SetSize(4, 1);
  const uint8_t pixels[12] = {0, 0, 0, 255, 255, 255, 0, 0, 255, 240, 202, 166};  // B, G, R
  std::memcpy(Row(b, 0), pixels, sizeof pixels);
  b.SetPixelFormat(vcl::pf8bit);
  // Black, white, red and sky blue are colours of the default table.
  EXPECT_EQ(Row(b, 0)[0], 0);
  EXPECT_EQ(Row(b, 0)[1], 255);
  EXPECT_EQ(Row(b, 0)[2], 249);
  EXPECT_EQ(Row(b, 0)[3], 9);
  b.SetPixelFormat(vcl::pf32bit);
  b.SetPixelFormat(vcl::pf24bit);
  // The round trip through 8 bits is exact only because all four colours are in the default table.
  EXPECT_EQ(std::memcmp(Row(b, 0), pixels, sizeof pixels), 0);
  b.SetPixelFormat(vcl::pf16bit);
  // The third pixel occupies bytes 4 and 5, low byte first. Full red fills the top five of the 16
  // bits, giving 0xF800.
  const uint16_t red565 = static_cast<uint16_t>(Row(b, 0)[4] | (Row(b, 0)[5] << 8));
  EXPECT_EQ(red565, 0xF800);
  b.SetPixelFormat(vcl::pf1bit);
  // Black, white, then red and sky blue to their nearer of the two.
  EXPECT_EQ(Row(b, 0)[0] & 0xF0, 0x50);
  EXPECT_EQ(testsupport::MessageOf([&] { b.SetPixelFormat(vcl::pfCustom); }), "Invalid pixel format");
}

TEST(VclBitmapTest, PaletteFormatsHaveAColourTableAndALogicalPalette) {
  vcl::TBitmap b;
  b.SetPixelFormat(vcl::pf8bit);
  b.SetSize(2, 2);
  ASSERT_NE(b.Palette(), nullptr);
  EXPECT_EQ(gdi::GetPaletteEntries(b.Palette(), 0, 0, nullptr), 256u);
  gdi::RGBQUAD table[256];
  ASSERT_EQ(gdi::GetDIBColorTable(b.Canvas()->Handle(), 0, 256, table), 256u);
  EXPECT_EQ(table[255], (gdi::RGBQUAD{255, 255, 255, 0}));
  // A table set through the canvas survives a resize.
  const gdi::RGBQUAD gray{7, 7, 7, 0};
  // The entry is changed through the context alone, without a call on the bitmap object, so a
  // resize has to carry over the section's current table and not a default one.
  gdi::SetDIBColorTable(b.Canvas()->Handle(), 7, 1, &gray);
  b.SetSize(5, 5);
  gdi::GetDIBColorTable(b.Canvas()->Handle(), 7, 1, table);
  EXPECT_EQ(table[0], gray);

  b.SetPixelFormat(vcl::pf24bit);
  EXPECT_EQ(b.Palette(), nullptr);
  EXPECT_EQ(gdi::GetDIBColorTable(b.Canvas()->Handle(), 0, 256, table), 0u);
}

TEST(VclBitmapTest, AssignCopiesPixelsAndTables) {
  vcl::TBitmap a;
  a.SetPixelFormat(vcl::pf1bit);
  a.SetSize(9, 2);
  Row(a, 0)[0] = 0xA5;
  // The ninth pixel of a one-bit row is the top bit of the second byte, so this checks that the
  // copy reaches the last column.
  Row(a, 1)[1] = 0x80;
  const gdi::RGBQUAD blue{255, 0, 0, 0};
  gdi::SetDIBColorTable(a.Canvas()->Handle(), 1, 1, &blue);
  vcl::TBitmap b;
  b.SetPixelFormat(vcl::pf24bit);
  // The target takes on the source's format as well as its pixels, so the 24-bit setting made just
  // before is replaced.
  b.Assign(&a);
  EXPECT_EQ(b.PixelFormat(), vcl::pf1bit);
  EXPECT_EQ(b.Width(), 9);
  EXPECT_EQ(Row(b, 0)[0], 0xA5);
  EXPECT_EQ(Row(b, 1)[1], 0x80);
  gdi::RGBQUAD table[2];
  ASSERT_EQ(gdi::GetDIBColorTable(b.Canvas()->Handle(), 0, 2, table), 2u);
  EXPECT_EQ(table[1], blue);
  b.Assign(nullptr);
  EXPECT_TRUE(b.Empty());
}

}  // namespace
