// The canvas's text: measuring, plain and styled drawing, rotated text in
// a box, and the run-time canvas's own text calls.
#include <gtest/gtest.h>

#include "bitmap/canvas.h"
#include "canvas_fixture.h"
#include "foundation/geometry.h"

namespace {

using namespace bl;
using canvastest::GdiPlusCanvas;
using canvastest::TSurface;

using CanvasText = canvastest::CanvasTest;

// Draws text on white test surfaces and judges it by where ink lands, how much of a colour there
// is and what the measuring calls return. Glyph pixels depend on the font, so the checks mostly
// use ranges and relations between results. A test sets the font on the run-time canvas first,
// builds the drawing canvas over it, draws, and then scans the surface with InkBox or Count. Both
// the GDI+ canvas and the run-time one are covered.
constexpr uint32_t kWhite = 0xFFFFFF;

// Finds the box around the non-white pixels, or around those of one exact colour. The default for
// Only cannot equal a 24-bit pixel, so it can stand for "no filter". Right and Bottom are the last
// inked column and row, not one past them. Without ink the rectangle keeps the start values from
// InitBoundsRect.
TRect InkBox(const TSurface& s, uint32_t Only = 0xFFFFFFFF) {
  TRect r;
  InitBoundsRect(r);
  for (int32_t y = 0; y < s.Height(); ++y)
    for (int32_t x = 0; x < s.Width(); ++x) {
      const uint32_t p = s.Rgb(x, y);
      if (p != kWhite && (Only == 0xFFFFFFFF || p == Only)) ExtendBoundsRect(r, x, y);
    }
  return r;
}

// Counts exact matches only, so edge pixels blended by anti-aliasing are left out and the result
// reflects the solid core of the strokes.
int Count(const TSurface& s, uint32_t Color) {
  int n = 0;
  for (int32_t y = 0; y < s.Height(); ++y)
    for (int32_t x = 0; x < s.Width(); ++x) n += s.Rgb(x, y) == Color;
  return n;
}

// A negative height sets the character height without the internal leading, here 40 pixels.
void BigFont(vcl::TCanvas* c) {
  c->Font()->SetName("Arial");
  c->Font()->SetHeight(-40);
  c->Font()->SetColor(0x000000);
}

TEST_F(CanvasText, MeasuringRules) {
  TSurface s(200, 60);
  BigFont(s.Canvas());
  auto c = GdiPlusCanvas(s, true);
  const TSize dash = c->MeasureText("-", 0);
  EXPECT_GT(dash.cx, 0);
  // GDI+ by default leaves trailing spaces out of a measured width, which would make a lone space
  // empty; it has to measure like a dash instead.
  EXPECT_EQ(c->MeasureText(" ", 0), dash);
  EXPECT_EQ(c->TextExtent(" "), dash);
  const TSize word = c->MeasureText("Tolvane", 0);
  EXPECT_GT(word.cx, 3 * dash.cx);
  EXPECT_GT(word.cy, 30);
  EXPECT_LT(word.cy, 70);
  EXPECT_EQ(c->TextWidth("Tolvane"), word.cx);
  EXPECT_EQ(c->TextHeight("Tolvane"), word.cy);
  // A quarter turn swaps the sides; half a turn keeps them.
  const TSize turned = c->MeasureText("Tolvane", 90);
  EXPECT_NEAR(turned.cx, word.cy, 1);
  EXPECT_NEAR(turned.cy, word.cx, 1);
  EXPECT_EQ(c->MeasureText("Tolvane", 180), word);
  // The border adds its width.
  c->TextStyling()->SetBorderWidth(4);
  // The border's width counts in the measurement even when clNone leaves it without a colour.
  c->TextStyling()->BorderColor = vcl::clNone;
  EXPECT_EQ(c->MeasureText("Tolvane", 0).cx, word.cx + 4);
  // Empty text stays at zero size although the border width of 4 is still set.
  EXPECT_EQ(c->MeasureText("", 0), TSize{});
}

TEST_F(CanvasText, PlainTextInTheFontColourAndItsTransparency) {
  TSurface s(200, 60);
  BigFont(s.Canvas());
  s.Canvas()->Font()->SetColor(0x0000FF);
  auto c = GdiPlusCanvas(s, false);
  c->TextOut(5, 5, "Tolvane");
  const TRect ink = InkBox(s);
  EXPECT_GE(ink.Left, 5);
  EXPECT_GE(ink.Top, 5);
  EXPECT_LT(ink.Left, 12);
  EXPECT_GT(ink.Right - ink.Left, 80);
  EXPECT_GT(Count(s, 0xFF0000), 100);
  TSurface t(200, 60);
  BigFont(t.Canvas());
  auto ct = GdiPlusCanvas(t, false);
  ct->SetFontTransparency(0);
  ct->TextOut(5, 5, "Tolvane");
  // Transparency 0 draws no ink, so Right still holds its start value from InitBoundsRect.
  EXPECT_EQ(InkBox(t).Right, -2147483647);
}

TEST_F(CanvasText, StyledTextKeepsTheBorderOutsideTheFill) {
  TSurface s(260, 80);
  BigFont(s.Canvas());
  // Large bold glyphs have strokes wide enough to leave plenty of unblended pixels for Count.
  s.Canvas()->Font()->SetHeight(-60);
  s.Canvas()->Font()->SetStyle(vcl::TFontStyles{vcl::fsBold});
  s.Canvas()->Font()->SetColor(0x0000FF);
  auto c = GdiPlusCanvas(s, false);
  c->TextStyling()->SetBorderWidth(4);
  c->TextStyling()->BorderColor = 0x00FF00;
  c->TextOut(4, 4, "HOE");
  const int red = Count(s, 0xFF0000), green = Count(s, 0x00FF00);
  // The fill is drawn over the border's inner half: thick strokes keep
  // their red core and the green shows round them.
  EXPECT_GT(red, 1000);
  EXPECT_GT(green, 300);
  const TRect r = InkBox(s, 0xFF0000), g = InkBox(s, 0x00FF00);
  EXPECT_LT(g.Left, r.Left);
  EXPECT_GT(g.Right, r.Right);
}

TEST_F(CanvasText, StyledTextWithAGradientFill) {
  TSurface s(260, 80);
  BigFont(s.Canvas());
  s.Canvas()->Font()->SetHeight(-60);
  s.Canvas()->Font()->SetStyle(vcl::TFontStyles{vcl::fsBold});
  s.Canvas()->Font()->SetColor(0x0000FF);
  auto c = GdiPlusCanvas(s, false);
  c->TextStyling()->FillGradient = gpgHorizontal;
  // The fill runs from the font colour, red, to this second colour, which is blue in TColor's byte
  // order.
  c->TextStyling()->FillColor2 = 0xFF0000;
  c->TextOut(4, 4, "HHHH");
  const TRect ink = InkBox(s);
  ASSERT_GT(ink.Right, ink.Left + 100);
  // Red at the left of the text, blue at the right.
  uint32_t left = kWhite, right = kWhite;
  for (int32_t x = ink.Left; x < ink.Right && left == kWhite; ++x)
    for (int32_t y = ink.Top; y <= ink.Bottom && left == kWhite; ++y)
      if (s.Rgb(x, y) != kWhite) left = s.Rgb(x, y);
  for (int32_t x = ink.Right; x > ink.Left && right == kWhite; --x)
    for (int32_t y = ink.Top; y <= ink.Bottom && right == kWhite; ++y)
      if (s.Rgb(x, y) != kWhite) right = s.Rgb(x, y);
  // The first inked pixels may be blended with white, so only the balance of red and blue is
  // compared. Blending lifts the weaker channel but keeps the order.
  EXPECT_GT((left >> 16) & 0xFF, left & 0xFF);
  EXPECT_GT(right & 0xFF, (right >> 16) & 0xFF);
}

TEST_F(CanvasText, RotatedTextInABox) {
  TSurface s(100, 200);
  BigFont(s.Canvas());
  auto c = GdiPlusCanvas(s, true);
  c->DrawText("Tolvane", TRect{10, 10, 90, 190}, 90, bljLeft);
  const TRect ink = InkBox(s);
  EXPECT_GT(ink.Bottom - ink.Top, 2 * (ink.Right - ink.Left));
  // Centred in the box and clipped to it.
  EXPECT_NEAR((ink.Left + ink.Right) / 2.0, 50, 6);
  EXPECT_NEAR((ink.Top + ink.Bottom) / 2.0, 100, 6);
  EXPECT_GE(ink.Left, 10);
  // The transform and clip are gone afterwards.
  c->FillRect(TRect{0, 0, 4, 4}, 0x000000);
  // (1, 1) lies outside the text box, so a clip left behind would keep it white.
  EXPECT_EQ(s.Rgb(1, 1), 0u);
  // The point form: the measured box at (X, Y) turned.
  TSurface p(200, 200);
  BigFont(p.Canvas());
  auto cp = GdiPlusCanvas(p, true);
  cp->DrawText("Tolvane", 20, 20, bljLeft, 90);
  const TRect pi = InkBox(p);
  EXPECT_GT(pi.Bottom - pi.Top, 2 * (pi.Right - pi.Left));
  // (X, Y) is the top left corner of the box after turning, not a pivot, so no ink falls left of
  // it or above it.
  EXPECT_GE(pi.Left, 20);
  EXPECT_GE(pi.Top, 20);
}

TEST_F(CanvasText, AlignmentInARectangle) {
  auto inkLeft = [](TBLAlignment a) {
    TSurface s(300, 60);
    BigFont(s.Canvas());
    auto c = GdiPlusCanvas(s, true);
    c->DrawText("ab", TRect{0, 0, 299, 59}, a);
    return InkBox(s);
  };
  const TRect l = inkLeft(bljLeft), r = inkLeft(bljRight), m = inkLeft(bljCenter), j = inkLeft(bljJustify);
  EXPECT_LT(l.Left, 10);
  EXPECT_GT(r.Right, 288);
  EXPECT_NEAR((m.Left + m.Right) / 2.0, 150, 6);
  // Justified text must give the same ink box as left-aligned text here.
  EXPECT_EQ(j, l);
}

TEST_F(CanvasText, RunTimeCanvasText) {
  TSurface s(200, 60);
  BigFont(s.Canvas());
  TBLCanvas c(s.Canvas(), false, false);
  const TSize e = c.TextExtent("Tolvane");
  EXPECT_EQ(e, s.Canvas()->TextExtent("Tolvane"));
  EXPECT_EQ(c.GDITextWidth("Tolvane"), e.cx);
  // On this path the angle is ignored: a quarter turn returns the unturned size, whereas the GDI+
  // canvas swaps the sides.
  EXPECT_EQ(c.MeasureText("Tolvane", 90), e);
  // A clear brush keeps the text call from filling the background behind the glyphs.
  c.Brush()->SetStyle(vcl::bsClear);
  c.TextOut(5, 5, "Tolvane");
  EXPECT_GT(Count(s, 0), 50);
  // Clipped to its rectangle.
  TSurface t(200, 60);
  BigFont(t.Canvas());
  TBLCanvas ct(t.Canvas(), false, false);
  ct.Brush()->SetStyle(vcl::bsClear);
  ct.DrawText("Tolvane", TRect{0, 0, 30, 60}, bljLeft);
  const TRect ink = InkBox(t);
  // The right edge is exclusive, so column 29 is the last that may carry ink.
  EXPECT_LT(ink.Right, 30);
  EXPECT_GT(ink.Right, 10);
}

TEST_F(CanvasText, WarmUpIgnoresEveryError) {
  WarmUpCanvas(nullptr);
  // A bitmap without a section makes the TBLCanvas constructor throw when GDI+ is asked for; the
  // warm-up has to swallow such errors, since an escaping exception would fail this test.
  vcl::TBitmap empty;
  WarmUpCanvas(empty.Canvas());
  TSurface s(10, 10);
  WarmUpCanvas(s.Canvas());
  // On a usable surface the warm-up must leave no visible trace.
  EXPECT_EQ(s.InkInRow(5), 0);
}

}  // namespace
