// The run-time canvas drawing lines, shapes and text through its context.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/graphics/graphics.h"

namespace {

using vcl::TBitmap;

// Pixels are stored blue, green, red, so the bytes are swapped to put red lowest. A 32-bit pixel's
// fourth byte is dropped, which lets both formats share the same expected values. X is not
// range-checked.
uint32_t Px(const TBitmap& B, int32_t X, int32_t Y) {
  const auto* row = static_cast<const uint8_t*>(B.ScanLine(Y));
  const int step = B.PixelFormat() == vcl::pf32bit ? 4 : 3;
  const uint8_t* p = row + X * step;
  return uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16;  // as a TColor
}

// Only an exact colour match gives '#', so a '.' says nothing about which other colour is there.
std::string Row(const TBitmap& B, int32_t Y, uint32_t Color) {
  std::string s;
  for (int32_t x = 0; x < B.Width(); ++x) s += Px(B, x, Y) == Color ? '#' : '.';
  return s;
}

void Fill(TBitmap& B, vcl::TColor Color) {
  B.Canvas()->Brush()->SetColor(Color);
  B.Canvas()->FillRect(vcl::Rect(0, 0, B.Width(), B.Height()));
}

class CanvasDrawing : public ::testing::TestWithParam<vcl::TPixelFormat> {
protected:
  // Mid-grey differs from every colour the tests draw with, so untouched pixels stand out. The pen
  // is left at its default, which several tests expect to be solid black.
  void SetUp() override {
    b.SetPixelFormat(GetParam());
    b.SetSize(40, 30);
    Fill(b, 0x808080);
    c = b.Canvas();
  }
  TBitmap b;
  vcl::TCanvas* c = nullptr;
};

TEST_P(CanvasDrawing, ShapesWithPenAndBrush) {
  c->Pen()->SetColor(vcl::clBlack);
  c->Brush()->SetColor(vcl::clWhite);
  // Right and bottom are exclusive: the outline covers 0 to 9, and column 10 stays grey.
  c->Rectangle(0, 0, 10, 10);
  EXPECT_EQ(Row(b, 0, 0).substr(0, 12), "##########..");
  EXPECT_EQ(Px(b, 5, 5), 0xFFFFFFu);
  EXPECT_EQ(Px(b, 10, 5), 0x808080u);

  c->Brush()->SetColor(vcl::clRed);
  c->Pen()->SetStyle(vcl::psClear);
  c->Ellipse(20, 0, 40, 20);
  EXPECT_EQ(Px(b, 30, 10), static_cast<uint32_t>(vcl::clRed));
  EXPECT_EQ(Px(b, 20, 0), 0x808080u);

  c->Pen()->SetStyle(vcl::psSolid);
  c->Pen()->SetColor(vcl::clBlue);
  c->Brush()->SetStyle(vcl::bsClear);
  const vcl::TPoint tri[3] = {{0, 12}, {10, 12}, {0, 22}};
  // (5,12) lies on the top edge; (2,15) is inside, since 2 + (15 - 12) is less than 10.
  c->Polygon(tri);
  EXPECT_EQ(Px(b, 5, 12), static_cast<uint32_t>(vcl::clBlue));
  EXPECT_EQ(Px(b, 2, 15), 0x808080u);  // a clear brush fills nothing
}

TEST_P(CanvasDrawing, LinesFollowThePenPosition) {
  c->MoveTo(2, 25);
  // The end point is not drawn but becomes the pen position: x 2 to 11 makes ten pixels, and the
  // pen rests at 12.
  c->LineTo(12, 25);
  EXPECT_EQ(c->PenPos(), (vcl::TPoint{12, 25}));
  c->SetPenPos(vcl::TPoint{20, 25});
  c->LineTo(25, 25);
  EXPECT_EQ(Row(b, 25, 0).substr(0, 26), "..##########........#####.");
  const vcl::TPoint zig[3] = {{30, 20}, {35, 20}, {35, 29}};
  c->Polyline(zig);
  EXPECT_EQ(Px(b, 32, 20), 0u);
  EXPECT_EQ(Px(b, 35, 25), 0u);
}

TEST_P(CanvasDrawing, PenModesAndStyles) {
  c->Pen()->SetMode(vcl::pmNot);
  c->MoveTo(0, 5);
  c->LineTo(10, 5);
  // pmNot inverts what is already there, whatever the pen colour: 0x80 becomes 0x7F in each
  // channel.
  EXPECT_EQ(Px(b, 3, 5), 0x7F7F7Fu);
  c->Pen()->SetMode(vcl::pmCopy);
  c->Pen()->SetStyle(vcl::psDot);
  c->MoveTo(0, 8);
  c->LineTo(12, 8);
  EXPECT_EQ(Row(b, 8, 0).substr(0, 12), "###...###...");
}

TEST_P(CanvasDrawing, HatchedBrushLeavesItsGapsAlone) {
  c->Pen()->SetStyle(vcl::psClear);
  c->Brush()->SetStyle(vcl::bsCross);
  c->Brush()->SetColor(vcl::clBlack);
  // With a clear pen the fill stops one pixel short of right and bottom, so 17 gives 16 pixels,
  // two 8-pixel hatch cells. Row 3 crosses only the vertical lines, at 7 and 15.
  c->Rectangle(0, 0, 17, 17);
  EXPECT_EQ(Row(b, 3, 0).substr(0, 16), ".......#.......#");
  EXPECT_EQ(Px(b, 1, 1), 0x808080u);
}

TEST_P(CanvasDrawing, TextOutExtentAndRect) {
  c->Font()->SetHeight(-16);
  c->Font()->SetColor(vcl::clBlack);
  c->Brush()->SetColor(vcl::clYellow);
  const vcl::TSize size = c->TextExtent("Ab");
  EXPECT_GT(size.cx, 10);
  EXPECT_GE(size.cy, 16);
  c->TextOut(2, 2, "Ab");
  EXPECT_EQ(Px(b, 2, 2), static_cast<uint32_t>(vcl::clYellow));  // the opaque background
  EXPECT_EQ(c->PenPos(), (vcl::TPoint{2 + size.cx, 2}));
  // The handle carries the canvas font.
  gdi::LOGFONTW f;
  gdi::GetCurrentLogFont(c->Handle(), f);
  EXPECT_EQ(f.lfHeight, -16);

  Fill(b, 0x808080);
  c->Brush()->SetStyle(vcl::bsClear);
  c->TextOut(2, 2, "Ab");
  EXPECT_EQ(Px(b, 2, 2), 0x808080u);
  // Clipped and, with a brush, filled.
  Fill(b, 0x808080);
  c->Brush()->SetStyle(vcl::bsSolid);
  c->Brush()->SetColor(vcl::clWhite);
  // The text starts above the rectangle and is too wide for it, so both clipping directions are
  // tested.
  c->TextRect(vcl::Rect(5, 5, 15, 12), 5, 0, "WWWW");
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x)
      if (x < 5 || x >= 15 || y < 5 || y >= 12) {
        ASSERT_EQ(Px(b, x, y), 0x808080u) << x << "," << y;
      }
  EXPECT_EQ(Px(b, 14, 11) == 0xFFFFFFu || Px(b, 14, 11) == 0u, true);
}

TEST_P(CanvasDrawing, ViewportOriginMovesTheDrawing) {
  // Logical (0,0) now lands on pixel (10,5), so the 4 by 4 square ends at (13,8).
  gdi::SetViewportOrgEx(c->Handle(), 10, 5, nullptr);
  c->Brush()->SetColor(vcl::clBlack);
  c->Rectangle(0, 0, 4, 4);
  EXPECT_EQ(Px(b, 10, 5), 0u);
  EXPECT_EQ(Px(b, 13, 8), 0u);
  EXPECT_EQ(Px(b, 0, 0), 0x808080u);
}

}  // namespace

namespace vcl {
// Printed as a number: as a character it is a control character in the
// test's name.
void PrintTo(TPixelFormat Value, std::ostream* Out) { *Out << static_cast<int>(Value); }
}  // namespace vcl

namespace {

INSTANTIATE_TEST_SUITE_P(Formats, CanvasDrawing, ::testing::Values(vcl::pf24bit, vcl::pf32bit));

TEST(CanvasDrawingAlpha, ShapesKeepTheFourthByte) {
  TBitmap b;
  b.SetPixelFormat(vcl::pf32bit);
  b.SetSize(10, 10);
  // 40 bytes are ten 4-byte pixels; 0x77 marks the fourth bytes, which drawing must not change.
  for (int32_t y = 0; y < 10; ++y) std::memset(b.ScanLine(y), 0x77, 40);
  b.Canvas()->Brush()->SetColor(vcl::clRed);
  b.Canvas()->Rectangle(0, 0, 10, 10);
  b.Canvas()->TextOut(0, 0, "x");
  EXPECT_EQ(static_cast<const uint8_t*>(b.ScanLine(5))[5 * 4 + 3], 0x77);
  EXPECT_EQ(Px(b, 5, 5), static_cast<uint32_t>(vcl::clRed));
}

TEST(CanvasDrawingAlpha, PatternBrushFromABitmap) {
  TBitmap pattern;
  pattern.SetPixelFormat(vcl::pf24bit);
  pattern.SetSize(2, 1);
  auto* p = static_cast<uint8_t*>(pattern.ScanLine(0));
  // Only red is written; the rest relies on a new bitmap starting zeroed.
  p[2] = 255;  // red, then black
  TBitmap b;
  b.SetPixelFormat(vcl::pf24bit);
  b.SetSize(6, 2);
  b.Canvas()->Brush()->SetBitmap(&pattern);
  b.Canvas()->Pen()->SetStyle(vcl::psClear);
  // One larger than the bitmap each way, because the clear pen drops the last column and row. The
  // two-pixel pattern then repeats three times across.
  b.Canvas()->Rectangle(0, 0, 7, 3);
  EXPECT_EQ(Row(b, 1, vcl::clRed), "#.#.#.");
}

}  // namespace
