// Text: the context's font, measuring in both string formats, alignment
// in the layout rectangle, drawing with any brush and both hints.
#include <algorithm>

#include "tests/platform/gdiplus_support.h"

namespace {

using namespace gptest;

// Holds one 200 x 80 canvas, a font taken from its context, and the two string formats the tests
// compare. The tests draw through g and read the result back from the canvas pixels.
class GdiplusTextTest : public Started {
protected:
  // The order matters: creators are refused until the interface has started, and the font object
  // is made from whatever font the context holds, so hfont has to be selected first.
  void SetUp() override {
    Started::SetUp();
    gdi::LOGFONTW lf;
    // A negative height asks for the em size and not the cell height, which gives an em of 20
    // pixels. The padding check relies on this number.
    lf.lfHeight = -20;
    const std::u16string face = u"Arial";
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    hfont = gdi::CreateFontIndirectW(lf);
    old = gdi::SelectObject(canvas.dc, hfont);
    ASSERT_EQ(GdipCreateFontFromDC(canvas.dc, &font), Ok);
    ASSERT_EQ(GdipStringFormatGetGenericTypographic(&typographic), Ok);
    ASSERT_EQ(GdipCreateStringFormat(0, 0, &plain), Ok);
    // This smoothing mode is for shapes; how glyph edges are rendered is set separately, through
    // the text rendering hint.
    g = canvas.Graphics(false, SmoothingModeAntiAlias);
  }
  // The interface's objects go while it is still running. The context gets its old font back
  // before hfont is deleted, because a GDI object should not be deleted while it is selected.
  void TearDown() override {
    GdipDeleteFont(font);
    GdipDeleteStringFormat(typographic);
    GdipDeleteStringFormat(plain);
    gdi::SelectObject(canvas.dc, old);
    gdi::DeleteObject(hfont);
    Started::TearDown();
  }
  // A length of -1 means the text ends at its null. The default rectangle has no size, so it gives
  // only an origin and sets no limit for wrapping. When lines is given, it receives the number of
  // lines laid out.
  GpRectF Measure(const char* text, const GpStringFormat* format, GpRectF at = {10, 10, 0, 0},
                  int32_t* lines = nullptr) {
    GpRectF box;
    int32_t fitted = 0, filled = 0;
    EXPECT_EQ(GdipMeasureString(g, text, -1, font, &at, format, &box, &fitted, &filled), Ok);
    if (lines != nullptr) *lines = filled;
    return box;
  }
  // The bounds of the pixels that differ from white: left, top, right, bottom.
  std::vector<int32_t> Ink() const {
    // The bounds start inside out, so the first inked pixel replaces all four. A blank canvas
    // leaves {200, 80, -1, -1}, which is why a right edge of at least 0 proves that something was
    // drawn. The right and bottom values are the last inked pixels, not one past them.
    std::vector<int32_t> r{canvas.width, canvas.height, -1, -1};
    for (int32_t y = 0; y < canvas.height; ++y)
      for (int32_t x = 0; x < canvas.width; ++x)
        if (!(canvas.At(x, y) == kWhite)) {
          r[0] = std::min(r[0], x);
          r[1] = std::min(r[1], y);
          r[2] = std::max(r[2], x);
          r[3] = std::max(r[3], y);
        }
    return r;
  }

  Canvas canvas{200, 80, kWhite};
  gdi::HFONT hfont = nullptr, old = nullptr;
  GpFont* font = nullptr;
  GpStringFormat* typographic = nullptr;
  GpStringFormat* plain = nullptr;
  GpGraphics* g = nullptr;
};

TEST_F(GdiplusTextTest, MeasuresTheLaidOutBox) {
  const GpRectF one = Measure("W", typographic), two = Measure("WW", typographic), three = Measure("WWW", typographic);
  // The limits are loose ranges around the 20 pixel em, so the test does not depend on exact glyph
  // widths.
  EXPECT_GT(one.Width, 10);
  EXPECT_LT(one.Width, 30);
  EXPECT_NEAR(two.Width, 2 * one.Width, 1);
  EXPECT_GT(three.Width, two.Width);
  EXPECT_GT(one.Height, 18);
  EXPECT_LT(one.Height, 30);
  // With near alignment the box starts at the origin of the layout rectangle.
  EXPECT_EQ(one.X, 10);
  EXPECT_EQ(one.Y, 10);
  // The default format pads a sixth of the em on each side.
  const GpRectF padded = Measure("W", plain);
  // A sixth of 20 on each side adds 2 * 20 / 6, about 6.67 pixels, to the width.
  EXPECT_NEAR(padded.Width - one.Width, 20.0 / 3, 0.1);
  EXPECT_EQ(Measure("", typographic).Width, 0);

  // A bounded width wraps; a zero-size rectangle never does.
  int32_t lines = 0;
  Measure("WWW WWW WWW WWW", typographic, {0, 0, 0, 0}, &lines);
  EXPECT_EQ(lines, 1);
  // Only the width is bounded here. The height of 0 sets no limit, so the text can run on to
  // further lines.
  const GpRectF wrapped = Measure("WWW WWW WWW WWW", typographic, {0, 0, 60, 0}, &lines);
  EXPECT_GT(lines, 1);
  EXPECT_LE(wrapped.Width, 60);
}

TEST_F(GdiplusTextTest, TheInkOfACharacterLiesInsideItsMeasuredBox) {
  Brush black(0xFF000000);
  const GpRectF at{30, 20, 0, 0};
  // Measured with the same rectangle and format as the drawing below, as the two boxes are
  // comparable only then. The one pixel of slack allows for partly covered pixels at the edges.
  const GpRectF box = Measure("H", typographic, at);
  ASSERT_EQ(GdipDrawString(g, "H", -1, font, &at, typographic, black.b), Ok);
  const std::vector<int32_t> ink = Ink();
  ASSERT_GE(ink[2], 0) << "something was drawn";
  EXPECT_GE(ink[0], box.X - 1);
  EXPECT_GE(ink[1], box.Y - 1);
  EXPECT_LE(ink[2], box.X + box.Width + 1);
  EXPECT_LE(ink[3], box.Y + box.Height + 1);
}

TEST_F(GdiplusTextTest, AlignsInTheLayoutRectangleOrAboutThePoint) {
  Brush black(0xFF000000);
  struct Case {
    GpStringAlignment align;
    GpRectF rect;
    // Where the ink should be: its left or right edge near a column.
    bool right;
    int32_t column;
  };
  // The first two cases use the rectangle's edges, 20 and 20 + 160 = 180. In the third the
  // rectangle has no width, so the text must end at the point itself, column 150.
  const Case cases[] = {
      {StringAlignmentNear, {20, 10, 160, 40}, false, 20},
      {StringAlignmentFar, {20, 10, 160, 40}, true, 180},
      {StringAlignmentFar, {150, 10, 0, 0}, true, 150},
  };
  for (const Case& c : cases) {
    // Ink scans the whole surface, so text left over from the previous case would widen the
    // bounds.
    canvas.Clear(kWhite);
    ASSERT_EQ(GdipSetStringFormatAlign(typographic, c.align), Ok);
    ASSERT_EQ(GdipDrawString(g, "Hello", -1, font, &c.rect, typographic, black.b), Ok);
    const std::vector<int32_t> ink = Ink();
    // The slack of 4 pixels covers the blank space a glyph carries beside its ink.
    EXPECT_NEAR(c.right ? ink[2] : ink[0], c.column, 4) << c.align;
  }
  // Centred about a point: the ink's middle is at the point.
  canvas.Clear(kWhite);
  ASSERT_EQ(GdipSetStringFormatAlign(typographic, StringAlignmentCenter), Ok);
  const GpRectF at{100, 10, 0, 0};
  ASSERT_EQ(GdipDrawString(g, "Hello", -1, font, &at, typographic, black.b), Ok);
  const std::vector<int32_t> ink = Ink();
  EXPECT_NEAR((ink[0] + ink[2]) / 2.0, 100, 3);
  const GpRectF box = Measure("Hello", typographic, at);
  // Measuring follows the alignment too: the box's X is not the given 100 but lies half the width
  // to its left. A box 50 wide would start at 75.
  EXPECT_NEAR(box.X + box.Width / 2, 100, 0.5);
}

TEST_F(GdiplusTextTest, DrawsWithAnyBrushAndTheRenderingHint) {
  const GpPointF p1{20, 0}, p2{120, 0};
  GpBrush* ramp = nullptr;
  ASSERT_EQ(GdipCreateLineBrush(&p1, &p2, 0xFFFF0000, 0xFF0000FF, WrapModeClamp, &ramp), Ok);
  const GpRectF at{20, 10, 0, 0};
  ASSERT_EQ(GdipDrawString(g, "WWWWWW", -1, font, &at, typographic, ramp), Ok);
  // Red-ish ink at the left, blue-ish at the right.
  bool red = false, blue = false;
  for (int32_t y = 0; y < canvas.height; ++y)
    for (int32_t x = 0; x < canvas.width; ++x) {
      const Px p = canvas.At(x, y);
      // The ramp runs from column 20 to 120. At column 40 it is a fifth of the way, about red 204
      // and blue 51; just past column 90 it is over 70 percent, with blue at about 181 and red at
      // 74. Both thresholds therefore hold for fully covered pixels.
      if (x < 40 && p.r > 180 && p.b < 100 && p.g < 100) red = true;
      if (x > 90 && p.b > 180 && p.r < 100 && p.g < 100) blue = true;
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(blue);
  GdipDeleteBrush(ramp);

  // Aliased text has only the two colours; anti-aliased has shades.
  Brush black(0xFF000000);
  for (GpTextRenderingHint hint : {TextRenderingHintSingleBitPerPixel, TextRenderingHintAntiAlias}) {
    canvas.Clear(kWhite);
    ASSERT_EQ(GdipSetTextRenderingHint(g, hint), Ok);
    ASSERT_EQ(GdipDrawString(g, "Shades", -1, font, &at, typographic, black.b), Ok);
    int shades = 0, inked = 0;
    for (int32_t y = 0; y < canvas.height; ++y)
      for (int32_t x = 0; x < canvas.width; ++x) {
        const Px p = canvas.At(x, y);
        // The comparison includes the fourth byte, so only fully covered, opaque black pixels
        // count as inked. Anything between that and white is a shade.
        if (p == kBlack) ++inked;
        else if (!(p == kWhite)) ++shades;
      }
    // Checked for both hints, because a blank canvas would also have no shades and would pass the
    // aliased case.
    EXPECT_GT(inked, 20) << hint;
    if (hint == TextRenderingHintSingleBitPerPixel)
      EXPECT_EQ(shades, 0);
    else
      EXPECT_GT(shades, 20);
  }
}

// Of the negative lengths, -1 stands for null-terminated text and -2 is refused. The accepted
// string is passed with its length of 4: a, two stray bytes and b. Its literal is split in two
// because b is a hex digit and would otherwise be read as part of the escape before it.
TEST_F(GdiplusTextTest, ABadStringOrMissingPartsAreRefused) {
  Brush black(0xFF000000);
  const GpRectF at{0, 0, 0, 0};
  GpRectF box;
  EXPECT_EQ(GdipDrawString(g, nullptr, -1, font, &at, typographic, black.b), InvalidParameter);
  EXPECT_EQ(GdipDrawString(g, "x", -1, nullptr, &at, typographic, black.b), InvalidParameter);
  EXPECT_EQ(GdipMeasureString(g, "x", -1, font, nullptr, typographic, &box, nullptr, nullptr), InvalidParameter);
  EXPECT_EQ(GdipMeasureString(g, "x", -2, font, &at, typographic, &box, nullptr, nullptr), InvalidParameter);
  // Bytes that are not UTF-8 are drawn as replacement characters, not refused.
  EXPECT_EQ(GdipDrawString(g, "a\xff\xfe" "b", 4, font, &at, typographic, black.b), Ok);
  GpFont* none = nullptr;
  EXPECT_EQ(GdipCreateFontFromDC(nullptr, &none), InvalidParameter);
}

}  // namespace
