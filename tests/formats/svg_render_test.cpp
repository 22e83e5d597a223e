// SVG rendering: the working bitmap, its finishing, and the drawing of
// single element records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "foundation/settings.h"
#include "formats/vector/svg.h"
#include "formats/vector/svg_parser.h"
#include "io/file_formats.h"
#include "tests/support/scratch_folder.h"

using namespace bl;

namespace {

// The colour that means no colour. As a background it leaves the bitmap transparent, on a pen it
// turns the outline off, and a style without a stroke reports it as its stroke colour.
constexpr TColor kNone = 0x1FFFFFFF;

// Plain ints, so that the tests can add channels and take differences without wrapping: white sums
// to 765.
struct Px {
  int r, g, b, a;
};

// The pixel of a bl32RGB bitmap whose alpha is in the fourth byte.
Px Rgba(TBLBitmap& B, int x, int y) {
  // Four bytes a pixel in the order blue, green, red, alpha. The position is not checked against
  // the size of the bitmap.
  const uint8_t* p = static_cast<const uint8_t*>(B.GetScanline(y)) + 4 * x;
  return {p[2], p[1], p[0], p[3]};
}

// The pixel of a bl24RGB bitmap with its alpha channel (255 without one).
Px Rgb(TBLBitmap& B, int x, int y) {
  // Three bytes a pixel, blue first; the alpha is looked up at the same x and y in the separate
  // channel bitmap.
  const uint8_t* p = static_cast<const uint8_t*>(B.GetScanline(y)) + 3 * x;
  int a = 255;
  if (TBLBitmap* ac = B.AlphaChannelOpt()) a = static_cast<const uint8_t*>(ac->GetScanline(y))[x];
  return {p[2], p[1], p[0], a};
}

// Base of the tests below. Each test gets the settings and the file formats, may change the layer
// limit and the download switch freely, and finds them put back afterwards.
class SvgRenderTest : public ::testing::Test {
protected:
  // The settings must exist before Params() is used. The formats are registered because image
  // elements decode their data through them.
  void SetUp() override {
    CreateGlobalSettings();
    RegisterInternalFileFormats();
    savedLayer_ = Params().MaxLayerSize;
    savedWeb_ = Params().AllowWebDownload;
  }
  // The settings are global, so a limit lowered by one test would otherwise reach the next one in
  // the same process. Only these two values are restored; a test that changes another must put it
  // back itself.
  void TearDown() override {
    Params().MaxLayerSize = savedLayer_;
    Params().AllowWebDownload = savedWeb_;
    FreeFileFormatRegistry();
  }
  // Returns the live settings, not a copy, so an assignment through it takes effect for the next
  // render.
  TBLSVGParams& Params() { return *BLGlobalSettings()->SVGParams(); }
  int32_t savedLayer_ = 0;
  bool savedWeb_ = false;
};

}  // namespace

namespace {

// The document's size, the requested size with -1 for a side left open, the layer limit, and the
// width and height expected from them.
struct WorkingSizeCase {
  double svgW, svgH;
  int32_t reqW, reqH;
  bool keepAR;
  int32_t maxLayer;
  int32_t w, h;
};

// Sizes that are no usable number; the case that uses them expects a bitmap of 1 x 1.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One case a test: the large ones allocate hundreds of megabytes, and ctest
// runs them side by side.
class SvgWorkingBitmapSizes : public SvgRenderTest, public testing::WithParamInterface<WorkingSizeCase> {};

}  // namespace

TEST_P(SvgWorkingBitmapSizes, FollowTheDocumentTheRequestAndTheLimit) {
  const WorkingSizeCase& c = GetParam();
  // The limit is read from the settings and not passed in, so it has to be set before the bitmap
  // is made.
  Params().MaxLayerSize = c.maxLayer;
  auto b = CreateTargetBitmap(c.svgW, c.svgH, kNone, c.reqW, c.reqH, c.keepAR);
  // The checks below use the pointer, so a bitmap that could not be made ends the test.
  ASSERT_TRUE(b != nullptr);
  EXPECT_EQ(b->Width(), c.w) << c.svgW << "x" << c.svgH << " req " << c.reqW << "x" << c.reqH;
  EXPECT_EQ(b->Height(), c.h) << c.svgW << "x" << c.svgH << " req " << c.reqW << "x" << c.reqH;
  EXPECT_EQ(b->PixelFormat(), bl32RGB);
}

// A size above the limit is halved until both sides fit, not cut to the limit. 30000 goes to 15000
// and 7500; beside it, 10 goes to 5 and 2. 1e12 is halved 27 times, which gives 7450. A side never
// falls below 1: a width of 100 asked of a 1e300 x 10 document leaves a height of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SvgWorkingBitmapSizes,
    testing::Values(WorkingSizeCase{200, 100, -1, -1, true, 10000, 200, 100},
                    WorkingSizeCase{200.4, 99.6, -1, -1, true, 10000, 200, 100},   // document size rounded
                    WorkingSizeCase{200, 100, 200, 200, false, 10000, 200, 200},   // both requested, taken
                    WorkingSizeCase{200, 100, 200, 200, true, 10000, 200, 100},    // fitted
                    WorkingSizeCase{200, 100, 50, -1, true, 10000, 50, 25},        // one side follows
                    WorkingSizeCase{100, 100, 30000, 30000, false, 10000, 7500, 7500},  // halved twice
                    WorkingSizeCase{30000, 10, -1, -1, true, 10000, 7500, 2},
                    WorkingSizeCase{500, 300, -1, -1, true, 0, 1, 1},  // a limit below 1 counts as 1
                    WorkingSizeCase{500, 300, -1, -1, true, -7, 1, 1},
                    WorkingSizeCase{1e12, 1e12, -1, -1, true, 10000, 7450, 7450},  // 64-bit halving, no overflow
                    WorkingSizeCase{1e12, 5e11, -1, -1, true, 10000, 7450, 3725},
                    WorkingSizeCase{kInf, kNaN, -1, -1, true, 10000, 1, 1},
                    WorkingSizeCase{1e300, 10, 100, -1, true, 10000, 100, 1}));

// Checks the two starting states of a working bitmap, with and without a background colour. No
// size is requested, so the document's 4 x 3 is used.
TEST_F(SvgRenderTest, WorkingBitmapFill) {
  auto clear = CreateTargetBitmap(4, 3, kNone, -1, -1, true);
  EXPECT_EQ(clear->AlphaLocation(), iaRGBA);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const Px p = Rgba(*clear, x, y);
      // Transparent pixels are white, not black, so a caller that ignores the alpha sees a white
      // page.
      EXPECT_EQ(p.r + p.g + p.b, 3 * 255);
      EXPECT_EQ(p.a, 0);
    }
  auto coloured = CreateTargetBitmap(4, 3, 0x00336699, -1, -1, true);  // BGR order in a colour
  const Px p = Rgba(*coloured, 2, 1);
  // The lowest byte of a colour is red, so 0x00336699 reads back as red 0x99, green 0x66 and blue
  // 0x33. A background colour also makes the bitmap opaque.
  EXPECT_EQ(p.r, 0x99);
  EXPECT_EQ(p.g, 0x66);
  EXPECT_EQ(p.b, 0x33);
  EXPECT_EQ(p.a, 255);
}

// The canvas composes premultiplied; what reaches the caller is straight
// alpha, white and transparent where nothing was drawn.
TEST_F(SvgRenderTest, TranslucentFillOverNothingStaysStraightAlpha) {
  auto work = CreateTargetBitmap(40, 40, kNone, -1, -1, true);
  TBLCanvas* c = work->BLCanvas();
  ASSERT_TRUE(c != nullptr);
  // Without an outline the fill alone decides the pixels, which the colour checks below rely on.
  c->Pen()->SetColor(kNone);
  c->Brush()->SetColor(0x000000FF);  // red
  // Transparency counts as alpha here: 0 is invisible, 255 solid, so 128 is about half.
  c->Brush()->SetTransparency(128);
  c->Brush()->SetStyle(vcl::bsSolid);
  c->Pen()->SetTransparency(128);
  c->Ellipse(5.0f, 5.0f, 35.0f, 35.0f);
  TBLBitmap dest;
  // The first flag asks for the native 32-bit form, the second says that the size was left open.
  // With both off, the result has 24 bits with separate alpha and keeps its full size.
  FinishTargetBitmap(*work, false, false, kNone, dest);
  ASSERT_EQ(dest.PixelFormat(), bl24RGB);
  ASSERT_EQ(dest.Width(), 40);
  const Px mid = Rgb(dest, 20, 20);
  // In the premultiplied form red would stand at about 128 here. After finishing it is 255 again
  // and only the alpha tells that the fill is half transparent.
  EXPECT_NEAR(mid.r, 255, 2);
  EXPECT_NEAR(mid.g, 0, 2);
  EXPECT_NEAR(mid.b, 0, 2);
  EXPECT_NEAR(mid.a, 128, 2);
  // Counts the covered pixels whose red fell below 200. Edge pixels have the lowest alpha, so a
  // colour left premultiplied would show there first as a dark rim.
  int blackish = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const Px p = Rgb(dest, x, y);
      if (p.a == 0) {
        EXPECT_EQ(p.r + p.g + p.b, 3 * 255) << x << "," << y;
      }
      // Anti-aliased edges keep the fill's colour, never darker.
      if (p.a > 0 && p.r < 200) ++blackish;
    }
  EXPECT_EQ(blackish, 0);
  EXPECT_EQ(Rgb(dest, 0, 0).a, 0);
}

// The native form hands over the 32-bit pixels with the alpha in the fourth byte, but still
// finished: undrawn pixels are white and fully transparent.
TEST_F(SvgRenderTest, NativeFormatKeepsFourthByteAndSize) {
  auto work = CreateTargetBitmap(30, 20, kNone, -1, -1, true);
  TBLCanvas* c = work->BLCanvas();
  c->Pen()->SetColor(kNone);
  c->Brush()->SetColor(0x00FF0000);  // blue
  c->Brush()->SetTransparency(255);
  // Covers x from 10 to 19 and y from 5 to 14, so (15, 10) lies inside and (2, 2) outside.
  c->Rectangle(10, 5, 20, 15);
  TBLBitmap dest;
  // Size unspecified, but the native form is never cropped.
  FinishTargetBitmap(*work, true, true, kNone, dest);
  ASSERT_EQ(dest.PixelFormat(), bl32RGB);
  EXPECT_EQ(dest.Width(), 30);
  EXPECT_EQ(dest.Height(), 20);
  const Px in = Rgba(dest, 15, 10);
  EXPECT_EQ(in.b, 255);
  EXPECT_EQ(in.a, 255);
  const Px out = Rgba(dest, 2, 2);
  EXPECT_EQ(out.a, 0);
  EXPECT_EQ(out.r + out.g + out.b, 3 * 255);
}

// With the size left open, the result shrinks to the box of what was drawn; with a requested size
// it does not.
TEST_F(SvgRenderTest, UnspecifiedSizeIsCroppedToContent) {
  auto work = CreateTargetBitmap(600, 600, kNone, -1, -1, true);
  TBLCanvas* c = work->BLCanvas();
  c->Pen()->SetColor(kNone);
  c->Brush()->SetColor(0);
  c->Brush()->SetTransparency(255);
  // Right and bottom are exclusive, so the content is 150 - 100 = 50 wide and 230 - 200 = 30 high,
  // the size expected after cropping.
  c->Rectangle(100, 200, 150, 230);
  TBLBitmap dest;
  FinishTargetBitmap(*work, false, true, kNone, dest);
  EXPECT_EQ(dest.Width(), 50);
  EXPECT_EQ(dest.Height(), 30);
  EXPECT_GT(Rgb(dest, 0, 0).a, 0);  // the content reaches the corner
  EXPECT_EQ(Rgb(dest, 25, 15).a, 255);

  // Nothing is drawn on this one. With the size flag off even an empty bitmap keeps its 600
  // pixels.
  auto kept = CreateTargetBitmap(600, 600, kNone, -1, -1, true);
  TBLBitmap dest2;
  FinishTargetBitmap(*kept, false, false, kNone, dest2);
  EXPECT_EQ(dest2.Width(), 600);
}

// ---- Readers and DrawTag on hand-built records

namespace {

// Builds the record that the parser would hand to the readers and DrawTag. Content is the
// element's own markup; Active holds the transforms and Inherited the attributes that come from
// the elements around it. Fields not set here keep their defaults.
TBLSVGTag MakeTag(TBLSVGTagType Kind, std::string Content, std::string Active = "", std::string Inherited = "") {
  TBLSVGTag t;
  t.TagType = Kind;
  t.Content = std::move(Content);
  t.ActiveTransforms = std::move(Active);
  t.InheritedStyles = std::move(Inherited);
  return t;
}

// A fresh transparent working bitmap.
std::unique_ptr<TBLBitmap> Canvas(int W, int H) { return CreateTargetBitmap(W, H, kNone, -1, -1, true); }

// Not the opposite of Empty: a half transparent pixel or a smoothed edge is neither, so the probes
// in the tests lie well inside or outside a shape.
bool Drawn(TBLBitmap& B, int X, int Y) { return Rgba(B, X, Y).a > 200; }
bool Empty(TBLBitmap& B, int X, int Y) { return Rgba(B, X, Y).a == 0; }

}  // namespace

TEST_F(SvgRenderTest, ReadXYWHTakesAxesAndDefault) {
  // Percentages are taken from this reference: x and width from its 200, y and height from its
  // 100. So 50% gives 100 and 50, and 10% gives 20 and 10.
  SetSVGPercentReference(TDPoint(200, 100));
  double x, y, w, h;
  ReadXYWH(R"~(<rect x="50%" y="50%" width="10%" height="10%"/>)~", x, y, w, h, 0);
  EXPECT_DOUBLE_EQ(x, 100);
  EXPECT_DOUBLE_EQ(y, 50);
  EXPECT_DOUBLE_EQ(w, 20);
  EXPECT_DOUBLE_EQ(h, 10);
  // Sides that are missing take the last argument. With -1 the caller can tell a missing value
  // from a zero.
  ReadXYWH(R"~(<rect width="7"/>)~", x, y, w, h, -1);
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, -1);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, -1);
  // The reference outlives the call, so it is put back to zero for whatever is read next.
  SetSVGPercentReference(TDPoint(0, 0));
}

TEST_F(SvgRenderTest, ShapeReaderKindsAndBoxes) {
  // fw and fh are the size forced on the element, 0 for none; the last five numbers are the box
  // and the turn in degrees.
  struct Case {
    TBLSVGTagType kind;
    const char* content;
    double fw, fh;
    TBLShape shape;
    double x, y, w, h, rot;
  };
  // A circle becomes its bounding box: centre (50, 40) and radius 10 give 40, 30, 20, 20. A scale
  // goes into position and size, but a turn moves only the top-left corner and is reported apart:
  // (10, 0) turned by 30 degrees is (8.66, 5), still 20 x 10. A radius of 3 still reads as a plain
  // rectangle, 4 as a rounded one.
  const Case cases[] = {
      {blstRect, R"~(<rect x="1" y="2" width="30" height="40" rx="3"/>)~", 0, 0, blsRectangle, 1, 2, 30, 40, 0},
      {blstRect, R"~(<rect x="1" y="2" width="30" height="40" rx="4"/>)~", 0, 0, blsRoundRect, 1, 2, 30, 40, 0},
      {blstCircle, R"~(<circle cx="50" cy="40" r="10"/>)~", 0, 0, blsEllipse, 40, 30, 20, 20, 0},
      {blstEllipse, R"~(<ellipse cx="50" cy="40" rx="10" ry="5"/>)~", 0, 0, blsEllipse, 40, 35, 20, 10, 0},
      {blstRect, R"~(<rect x="10" y="0" width="20" height="10" transform="rotate(30)"/>)~", 0, 0, blsRectangle,
       10 * std::cos(M_PI / 6), 10 * std::sin(M_PI / 6), 20, 10, 30},
      {blstRect, R"~(<rect x="10" y="20" width="20" height="10" transform="scale(2)"/>)~", 0, 0, blsRectangle, 20, 40,
       40, 20, 0},
      // A use element's size replaces the sides it gives.
      {blstRect, R"~(<rect width="20" height="10"/>)~", 50, 60, blsRectangle, 0, 0, 50, 60, 0},
      {blstRect, R"~(<rect width="20" height="10"/>)~", 50, 0, blsRectangle, 0, 0, 50, 10, 0},
  };
  for (const Case& c : cases) {
    TBLSVGTag tag = MakeTag(c.kind, c.content);
    // Each side is replaced on its own, so a forced height of 0 leaves the element's height of 10
    // while the width becomes 50.
    tag.ForceWidth = c.fw;
    tag.ForceHeight = c.fh;
    // Left unset on purpose of the call: the reader has to fill every one of them when it returns
    // true, or the comparisons below read garbage.
    double x, y, w, h, rot;
    TBLShape shape;
    TBLSVGStroke style;
    ASSERT_TRUE(ReadShapeTag(tag, true, true, nullptr, 1, 1, x, y, w, h, shape, rot, style)) << c.content;
    EXPECT_EQ(shape, c.shape) << c.content;
    EXPECT_NEAR(x, c.x, 1e-9) << c.content;
    EXPECT_NEAR(y, c.y, 1e-9) << c.content;
    EXPECT_NEAR(w, c.w, 1e-9) << c.content;
    EXPECT_NEAR(h, c.h, 1e-9) << c.content;
    EXPECT_NEAR(rot, c.rot, 1e-9) << c.content;
  }
  double x, y, w, h, rot;
  TBLShape shape;
  TBLSVGStroke style;
  // Kinds that have no box, such as a path, are refused with false rather than read as an empty
  // shape.
  EXPECT_FALSE(ReadShapeTag(MakeTag(blstPath, R"~(<path d="M0 0"/>)~"), true, true, nullptr, 1, 1, x, y, w, h, shape,
                            rot, style));
}

// Checks where the paint of an element comes from: defaults, inherited attributes, class rules,
// its own attributes and gradients.
TEST_F(SvgRenderTest, StrokeAndFillCascade) {
  // The definitions are raw markup, one string each: a style sheet for the class lookup and a
  // gradient found by its id.
  TBLSVGDefinitions defs = {"<style>.warn { fill: #ff0000; stroke-width: 4 }</style>",
                            R"~(<linearGradient id="g"><stop offset="0" stop-color="#0000ff" stop-opacity="0.5"/></linearGradient>)~"};
  struct Case {
    const char* content;
    const char* inherited;
    TColor fill, stroke;
    double width, opacity;
  };
  // Colours are expected with red in the lowest byte, so #102030 reads 0x302010. With nothing set,
  // the fill is black and there is no stroke. A class rule beats an inherited fill. A gradient is
  // reduced to its stop's colour and opacity. Opacities multiply: 0.5 * 0.5 = 0.25. A stroke width
  // of 0.25 is raised to 1, but 0 stays 0.
  const Case cases[] = {
      {R"~(<rect width="1" height="1"/>)~", "", 0, kNone, 1, 1},
      {R"~(<rect width="1" height="1"/>)~", R"~(fill="#00ff00" stroke-width="3")~", 0x00FF00, kNone, 3, 1},
      {R"~(<rect class="warn" width="1" height="1"/>)~", R"~(fill="#00ff00")~", 0x0000FF, kNone, 4, 1},
      {R"~(<rect class="warn" fill="#ffffff" width="1" height="1"/>)~", "", 0xFFFFFF, kNone, 4, 1},
      {R"~(<rect fill="url(#g)" width="1" height="1"/>)~", "", 0xFF0000, kNone, 1, 0.5},
      {R"~(<rect stroke="#102030" stroke-width="0.25" fill-opacity="0.5" opacity="0.5"/>)~", "", 0, 0x302010, 1, 0.25},
      {R"~(<rect stroke-width="0"/>)~", "", 0, kNone, 0, 1},
  };
  for (const Case& c : cases) {
    // The inherited attributes travel in the record, apart from the element's own markup, which is
    // how the reader can rank them.
    TBLSVGTag tag = MakeTag(blstRect, c.content, "", c.inherited);
    double x, y, w, h, rot;
    TBLShape shape;
    TBLSVGStroke style;
    ASSERT_TRUE(ReadShapeTag(tag, true, true, &defs, 1, 1, x, y, w, h, shape, rot, style)) << c.content;
    EXPECT_EQ(style.FillColor, c.fill) << c.content;
    EXPECT_EQ(style.StrokeColor, c.stroke) << c.content;
    EXPECT_DOUBLE_EQ(style.StrokeWidth, c.width) << c.content;
    EXPECT_NEAR(style.Opacity, c.opacity, 1e-9) << c.content;
  }
}

TEST_F(SvgRenderTest, LinesAreNotTurned) {
  TDPoint p1, p2;
  TBLSVGStroke style;
  // The reader is checked first, then the drawing, so that a failure tells which of the two
  // applies the turn.
  ASSERT_TRUE(ReadLineTag(MakeTag(blstLine, R"~(<line x1="10" y1="50" x2="90" y2="50" transform="rotate(30)"/>)~"),
                          true, true, nullptr, 1, 1, p1, p2, style));
  EXPECT_NEAR(p1.X, 10, 1e-9);
  EXPECT_NEAR(p1.Y, 50, 1e-9);
  EXPECT_NEAR(p2.X, 90, 1e-9);
  EXPECT_NEAR(p2.Y, 50, 1e-9);

  auto work = Canvas(100, 100);
  ASSERT_TRUE(DrawTag(*work,
                      MakeTag(blstLine, R"~(<line x1="10" y1="50" x2="90" y2="50" stroke="black" stroke-width="4" )~"
                                        R"~(transform="rotate(30)"/>)~"),
                      {}, 1, 1));
  // A stroke 4 wide round y 50 covers the rows 48 to 51, so this pixel is solid and not a smoothed
  // edge.
  EXPECT_TRUE(Drawn(*work, 50, 50));
  EXPECT_TRUE(Empty(*work, 50, 75));  // where the turned line would run
}

// A turned rect is a polygon turned about its own top-left corner, the way
// SVG turns it: clockwise on screen for a positive angle.
TEST_F(SvgRenderTest, RotatedRectTurnsAboutTopLeft) {
  auto work = Canvas(160, 120);
  ASSERT_TRUE(DrawTag(*work,
                      MakeTag(blstRect, R"~(<rect x="50" y="20" width="60" height="20" fill="black" )~"
                                        R"~(transform="rotate(30 50 20)"/>)~"),
                      {}, 1, 1));
  // With sine 0.5 and cosine 0.866 the point lands at 50 + 34.6 - 5 = 79.6 and 20 + 20 + 8.7 =
  // 48.7. It lies half way down the 20 high rect, far from any edge.
  EXPECT_TRUE(Drawn(*work, 80, 49));   // local (40, 10) turned clockwise
  // The turned top edge passes well below this point, at about y 49 for x 100, so it must stay
  // clear.
  EXPECT_TRUE(Empty(*work, 100, 25));  // inside the unturned box only
  EXPECT_TRUE(Empty(*work, 90, 5));    // where an anticlockwise turn would put it
}

TEST_F(SvgRenderTest, RoundedCornersOnlyAboveThree) {
  // The alpha of the top-left 3 x 3 corner block.
  auto corner = [](const char* Rx) {
    // A new bitmap for each call, so that one corner's pixels do not add to the next one's sum.
    auto work = Canvas(60, 60);
    const std::string rect = std::string(R"~(<rect x="10" y="10" width="40" height="40" fill="black" )~") + Rx + "/>";
    EXPECT_TRUE(DrawTag(*work, MakeTag(blstRect, rect), {}, 1, 1));
    EXPECT_TRUE(Drawn(*work, 30, 30));
    // Nine pixels of at most 255 give up to 2295. A rounded corner lowers the sum, a square one
    // does not.
    int sum = 0;
    for (int y = 10; y < 13; ++y)
      for (int x = 10; x < 13; ++x) sum += Rgba(*work, x, y).a;
    return sum;
  };
  // The square corner is measured rather than assumed, so the comparisons hold whatever the
  // smoothing does at the rect's edge.
  const int square = corner("");
  EXPECT_EQ(corner(R"~(rx="3" ry="3")~"), square);
  // Asking for a loss of more than 200 keeps small differences in smoothing from passing as a
  // rounded corner.
  EXPECT_LT(corner(R"~(rx="4")~"), square - 200);
  // The corner is 5 x 5 whatever the radius says.
  EXPECT_EQ(corner(R"~(rx="15" ry="15")~"), corner(R"~(rx="4")~"));
}

TEST_F(SvgRenderTest, ViewScaleAndCentringOffset) {
  // A 400 x 200 viewBox drawn at 200 x 100: scale 0.5.
  auto work = Canvas(200, 100);
  // At half scale the rect covers x 10 to 90 and y 10 to 60. The three probes lie inside it, to
  // the right of it and below it.
  ASSERT_TRUE(
      DrawTag(*work, MakeTag(blstRect, R"~(<rect x="20" y="20" width="160" height="100" fill="black"/>)~"), {}, 0.5, 0.5));
  EXPECT_TRUE(Drawn(*work, 50, 30));
  EXPECT_TRUE(Empty(*work, 95, 30));
  EXPECT_TRUE(Empty(*work, 50, 65));
  // The same at 200 x 200: centred 100 units (50 px) down.
  auto tall = Canvas(200, 200);
  // The offset is in document units and is scaled with the shape: y runs from (20 + 100) / 2 = 60
  // to (120 + 100) / 2 = 110. Were it added after scaling, the rect would start at 110 and the
  // probe at 80 would be clear.
  ASSERT_TRUE(DrawTag(*tall,
                      MakeTag(blstRect, R"~(<rect x="20" y="20" width="160" height="100" fill="black"/>)~",
                              "translate(0,100)"),
                      {}, 0.5, 0.5));
  EXPECT_TRUE(Empty(*tall, 50, 30));
  EXPECT_TRUE(Drawn(*tall, 50, 80));
  EXPECT_TRUE(Empty(*tall, 50, 115));
}

// The same demand as for the canvas alone, now through DrawTag: the opacity in the markup must end
// as alpha and leave the colour at full strength.
TEST_F(SvgRenderTest, HalfTransparentShapeOverNothing) {
  auto work = Canvas(40, 40);
  ASSERT_TRUE(DrawTag(
      *work, MakeTag(blstCircle, R"~(<circle cx="20" cy="20" r="15" fill="#ff0000" fill-opacity="0.5"/>)~"), {}, 1, 1));
  TBLBitmap dest;
  // The working bitmap is finished before it is read, since it is the finished form, with its
  // separate alpha, that callers get.
  FinishTargetBitmap(*work, false, false, kNone, dest);
  const Px mid = Rgb(dest, 20, 20);
  EXPECT_EQ(mid.r, 255);
  EXPECT_LE(mid.g + mid.b, 2);
  // Half of 255 is 127.5, so rounding either way is accepted.
  EXPECT_NEAR(mid.a, 128, 1);
  const Px out = Rgb(dest, 1, 1);
  EXPECT_EQ(out.a, 0);
  EXPECT_EQ(out.r + out.g + out.b, 3 * 255);
}

TEST_F(SvgRenderTest, PathsPolylinesAndFillRule) {
  // A square inside a square, both clockwise: nonzero fills the hole,
  // evenodd leaves it.
  const char* d = R"~(d="M10 10 H90 V90 H10 Z M30 30 H70 V70 H30 Z")~";
  // In the inner square both outlines run the same way, so the winding number is 2: not zero,
  // hence filled, but even, hence left open under evenodd.
  for (const bool evenodd : {false, true}) {
    auto work = Canvas(100, 100);
    const std::string path = std::string("<path ") + d + R"~( fill="black")~" +
                             (evenodd ? R"~( fill-rule="evenodd")~" : "") + "/>";
    ASSERT_TRUE(DrawTag(*work, MakeTag(blstPath, path), {}, 1, 1));
    EXPECT_TRUE(Drawn(*work, 20, 50));
    // One line covers both rules: the centre must be empty exactly when evenodd is set.
    EXPECT_EQ(Empty(*work, 50, 50), evenodd);
  }
  auto work = Canvas(100, 100);
  ASSERT_TRUE(DrawTag(*work, MakeTag(blstPolygon, R"~(<polygon points="10,10 90,10 50,90" fill="black"/>)~"), {}, 1, 1));
  EXPECT_TRUE(Drawn(*work, 50, 40));
  TBLDPointArray pts;
  int32_t count = 0;
  bool closed = false;
  TBLSVGStroke style;
  // An open polyline that ends where it began counts as closed.
  ASSERT_TRUE(ReadPolylineTag(MakeTag(blstPolyline, R"~(<polyline points="0,0 10,0 10,10 0,0"/>)~"), true, true, nullptr,
                              1, 1, pts, count, closed, style));
  // The repeated last point is kept in the count, so closing the outline does not shorten the
  // list.
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(ReadPolylineTag(MakeTag(blstPolyline, R"~(<polyline points="0,0 10,0 10,10"/>)~"), true, true, nullptr, 1,
                              1, pts, count, closed, style));
  EXPECT_FALSE(closed);
  // One point makes no line, so the reader refuses it, and the element is dropped instead of
  // drawn.
  EXPECT_FALSE(ReadPolylineTag(MakeTag(blstPolyline, R"~(<polyline points="5,5"/>)~"), true, true, nullptr, 1, 1, pts,
                               count, closed, style));
}

TEST_F(SvgRenderTest, ZeroStrokeWidthDrawsNoStroke) {
  auto work = Canvas(60, 60);
  // DrawTag still reports success: the element is valid, it merely leaves no mark. This differs
  // from a thin stroke such as 0.25, which is widened to 1.
  ASSERT_TRUE(DrawTag(*work,
                      MakeTag(blstPath, R"~(<path d="M10 10 L50 50" fill="none" stroke="black" stroke-width="0"/>)~"),
                      {}, 1, 1));
  // Walks the diagonal on which the stroke would lie and asks for no trace at all, not even a
  // smoothed one.
  for (int i = 10; i < 50; ++i) EXPECT_TRUE(Empty(*work, i, i)) << i;
}

// Elements that cannot be drawn are dropped one by one, nothing else.
TEST_F(SvgRenderTest, UndrawableElementsAreDropped) {
  // The overflow cases use finite numbers that only overflow once combined: 1e200 * 1e200 and
  // 1e308 + 1e308 both exceed the largest double, about 1.8e308. They may come from the element's
  // own transform or from the surrounding ones, and both have to be caught.
  const struct {
    TBLSVGTagType kind;
    const char* content;
    const char* active;
  } cases[] = {
      {blstGroup, "<g>", ""},                                                      // not a drawn kind
      {blstPolyline, "<polyline/>", ""},                                           // no points
      {blstPath, "<path/>", ""},                                                   // no d
      {blstPath, R"~(<path d="M0 0 L1e999 5" stroke="black"/>)~", ""},               // infinite coordinate
      {blstRect, R"~(<rect width="10" height="10" transform="scale(1e200) scale(1e200)"/>)~", ""},
      {blstRect, R"~(<rect width="10" height="10"/>)~", "translate(1e308,0) translate(1e308,0)"},
      {blstLine, R"~(<line x2="10" stroke="black" transform="translate(1e308) translate(1e308)"/>)~", ""},
      {blstText, R"~(<text x="1" y="20" font-size="10" transform="scale(1e300) scale(1e300)">A</text>)~", ""},
      {blstText, R"~(<text x="1" y="20"></text>)~", ""},                                      // nothing to draw
      {blstImage, R"~(<image width="10" height="10"/>)~", ""},                                  // no href
      {blstImage, R"~(<image width="10" height="10" href="data:image/png;base64,AAAA"/>)~", ""},  // broken data
  };
  for (const auto& c : cases) {
    auto work = Canvas(20, 20);
    // False tells that the element was left out. The scan after it makes sure that nothing was
    // drawn before it was given up.
    EXPECT_FALSE(DrawTag(*work, MakeTag(c.kind, c.content, c.active), {}, 1, 1)) << c.content;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) ASSERT_TRUE(Empty(*work, x, y)) << c.content;
  }
}

TEST_F(SvgRenderTest, TextBaselineFontAndDecoding) {
  // y is the expected top of the text, after the correction for the baseline.
  struct Case {
    const char* content;
    double y;
  };
  // The reader turns the baseline into the top of the text by taking off the font size: 12pt is 12
  // * 1.3333 = 15.9996 px, so 100 becomes 84.0004. For a middle baseline only half the size goes,
  // 100 - 10 = 90, and text-before-edge already names the top. A missing y is reported as -1 and
  // must stay that, while a y of -1 in the markup is corrected to -21.
  const Case cases[] = {
      {R"~(<text x="10" y="100" font-size="12pt">A</text>)~", 100 - 15.9996},
      {R"~(<text x="10" y="100" font-size="20" dominant-baseline="middle">A</text>)~", 90},
      {R"~(<text x="10" y="100" font-size="20" dominant-baseline="text-before-edge">A</text>)~", 100},
      {R"~(<text x="10" font-size="20">A</text>)~", -1},  // no y: no correction
      // A baseline above the top moves up as one below it does.
      {R"~(<text x="10" y="-5" font-size="20">A</text>)~", -25},
      {R"~(<text x="10" y="-1" font-size="20">A</text>)~", -21},
      {R"~(<text x="10" y="-0.5" font-size="20" dominant-baseline="middle">A</text>)~", -10.5},
      {R"~(<text x="10" y="-5" font-size="20" dominant-baseline="text-before-edge">A</text>)~", -5},
  };
  for (const Case& c : cases) {
    double x, y, rot;
    std::string text;
    TBLSVGFont font;
    ASSERT_TRUE(ReadTextTag(MakeTag(blstText, c.content), true, true, nullptr, 1, 1, x, y, text, font, rot))
        << c.content;
    EXPECT_NEAR(y, c.y, 1e-9) << c.content;
    // The baseline correction is vertical only, so x stays as written.
    EXPECT_EQ(x, 10);
  }
  double x, y, rot;
  std::string text;
  TBLSVGFont font;
  // The text is what remains after the markup is gone: the entity becomes "&", the span's tags and
  // the comment vanish, and the line break turns into a single space.
  ASSERT_TRUE(ReadTextTag(MakeTag(blstText, "<text x=\"1\" y=\"30\" font-weight=\"bolder\" font-style=\"italic\">"
                                            "A &amp; <tspan>B</tspan>\r\nC<!-- gone --></text>"),
                          true, true, nullptr, 1, 1, x, y, text, font, rot));
  EXPECT_EQ(text, "A & B C");
  EXPECT_TRUE(font.Bold);
  EXPECT_TRUE(font.Italic);
  // Nested spans are flattened in document order, and text after a closing tag, like the E, is
  // kept.
  ASSERT_TRUE(ReadTextTag(
      MakeTag(blstText, R"~(<text y="9">A<tspan dx="1">B</tspan><tspan>C<tspan fill="red">D</tspan></tspan>E</text>)~"),
      true, true, nullptr, 1, 1, x, y, text, font, rot));
  EXPECT_EQ(text, "ABCDE");
  // Many spans cost one pass.
  std::string spans = "<text y=\"9\">";
  for (int i = 0; i < 50000; ++i) spans += "<tspan>x</tspan>";
  ASSERT_TRUE(ReadTextTag(MakeTag(blstText, spans + "</text>"), true, true, nullptr, 1, 1, x, y, text, font, rot));
  EXPECT_EQ(text.size(), 50000u);
  // No size is given, so the default of 16 is used, and the scale of 2 doubles it to the 32
  // checked below.
  ASSERT_TRUE(ReadTextTag(MakeTag(blstText, R"~(<text y="30" font-weight="700" transform="scale(2)">A</text>)~"), true,
                          true, nullptr, 1, 1, x, y, text, font, rot));
  EXPECT_TRUE(font.Bold);
  EXPECT_DOUBLE_EQ(font.Size, 32);
  // Numeric weights are bold from 600 on.
  const struct {
    const char* Weight;
    bool Bold;
  } weights[] = {{"600", true}, {"900", true}, {"500", false}, {"100", false}, {"normal", false},
                 {"bolder", true}, {"lighter", false}, {"6OO", false}};
  for (const auto& w : weights) {
    // The weight is given through the style attribute here, while the texts above use the
    // attribute of its own.
    ASSERT_TRUE(ReadTextTag(MakeTag(blstText, std::string("<text y=\"30\" style=\"font-weight:") + w.Weight + "\">A</text>"),
                            true, true, nullptr, 1, 1, x, y, text, font, rot));
    EXPECT_EQ(font.Bold, w.Bold) << w.Weight;
  }

  // The face is the family up to its first comma.
  auto work = Canvas(200, 60);
  ASSERT_TRUE(DrawTag(*work,
                      MakeTag(blstText, R"~(<text x="5" y="40" font-family="Liberation Sans, Arial" )~"
                                        R"~(font-size="24">Hi</text>)~"),
                      {}, 1, 1));
  EXPECT_EQ(work->BLCanvas()->Font()->Name(), "Liberation Sans");
  // Quotes go only at both ends of the whole list: a quoted first family
  // keeps its closing quote.
  auto quoted = Canvas(200, 60);
  ASSERT_TRUE(DrawTag(*quoted, MakeTag(blstText, R"~(<text x="5" y="40" font-family="'Courier New', monospace">Hi</text>)~"),
                      {}, 1, 1));
  EXPECT_EQ(quoted->BLCanvas()->Font()->Name(), "Courier New'");
  // Counts solid pixels of the first picture. The font name alone would not show that glyphs were
  // really drawn.
  int ink = 0;
  for (int yy = 0; yy < 60; ++yy)
    for (int xx = 0; xx < 200; ++xx) ink += Drawn(*work, xx, yy) ? 1 : 0;
  EXPECT_GT(ink, 20);
}

// Needs the convert and base64 tools, which make small pictures of one colour to put into the
// markup as data addresses.
TEST_F(SvgRenderTest, ImagesLoadFromDataOrWebOnly) {
  testsupport::ScratchFolder dir("svg-image");
  testsupport::RunTool("convert -size 4x4 xc:#00ff00 " + dir.File("green.png"));
  // With -w0 the output is one unbroken line that can stand inside an attribute.
  const std::string b64 = testsupport::RunTool("base64 -w0 " + dir.File("green.png"));
  // If a tool is missing the address would hold no picture, so the test ends here with a clear
  // cause.
  ASSERT_FALSE(b64.empty());

  auto work = Canvas(40, 40);
  // The 4 x 4 picture is stretched over the 20 x 20 box from 10 to 30, so the probe at 20 lies in
  // its middle.
  ASSERT_TRUE(DrawTag(*work,
                      MakeTag(blstImage, R"~(<image x="10" y="10" width="20" height="20" href="data:image/png;base64,)~" +
                                             b64 + R"~("/>)~"),
                      {}, 1, 1));
  const Px in = Rgba(*work, 20, 20);
  EXPECT_EQ(in.g, 255);
  EXPECT_EQ(in.r + in.b, 0);
  EXPECT_EQ(in.a, 255);
  EXPECT_TRUE(Empty(*work, 5, 5));
  // A picture's own alpha and the element's opacity both count.
  testsupport::RunTool("convert -size 4x4 xc:#ff000080 PNG32:" + dir.File("red.png"));
  const std::string red = testsupport::RunTool("base64 -w0 " + dir.File("red.png"));
  // Alpha 0x80 is 128, so the picture is half transparent by itself and the element sets no
  // opacity.
  ASSERT_TRUE(DrawTag(*work,
                      MakeTag(blstImage, R"~(<image x="0" y="32" width="8" height="8" href="data:image/png;base64,)~" +
                                             red + R"~("/>)~"),
                      {}, 1, 1));
  // The reverse case: the green picture is opaque and the element's opacity of 0.5 has to bring
  // its alpha to about 128.
  ASSERT_TRUE(DrawTag(*work,
                      MakeTag(blstImage, R"~(<image x="32" y="32" width="8" height="8" opacity="0.5" )~"
                                         R"~(href="data:image/png;base64,)~" +
                                             b64 + R"~("/>)~"),
                      {}, 1, 1));
  // Half cover lowers the alpha alone. The red reads back as 255, not as the 128 of a
  // premultiplied pixel.
  EXPECT_EQ(Rgba(*work, 4, 36).r, 255);
  EXPECT_NEAR(Rgba(*work, 4, 36).a, 128, 2);
  EXPECT_EQ(Rgba(*work, 36, 36).g, 255);
  EXPECT_NEAR(Rgba(*work, 36, 36).a, 128, 2);
  // Shapes drawn after a picture compose over it, and it stays under them.
  ASSERT_TRUE(DrawTag(*work, MakeTag(blstRect, R"~(<rect x="20" y="0" width="20" height="40" fill="#0000ff"/>)~"), {},
                      1, 1));
  // The rect starts at x 20, so the picture shows at 15 and is covered at 25, where no green may
  // be left.
  EXPECT_EQ(Rgba(*work, 15, 20).g, 255);
  EXPECT_EQ(Rgba(*work, 25, 20).b, 255);
  EXPECT_EQ(Rgba(*work, 25, 20).g, 0);

  // Without web downloads nothing but data is read; with them, only web
  // addresses are: a document never opens a local file.
  for (const bool web : {false, true}) {
    Params().AllowWebDownload = web;
    // The local file is the one written above, so it exists and can be decoded. A refusal
    // therefore comes from the kind of address and not from a missing picture. It is tried both as
    // a bare path and as a file address.
    for (const std::string& href :
         {std::string("http://127.0.0.1:9/x.png"), dir.File("green.png"), "file://" + dir.File("green.png")}) {
      if (web && href.starts_with("http")) continue;  // no network in tests
      auto w = Canvas(40, 40);
      EXPECT_FALSE(DrawTag(*w, MakeTag(blstImage, R"~(<image width="20" height="20" xlink:href=")~" + href + R"~("/>)~"),
                           {}, 1, 1))
          << href << " web " << web;
      // A refused picture leaves no placeholder either.
      EXPECT_TRUE(Empty(*w, 10, 10)) << href;
    }
  }
}

// A box far larger than the bitmap is drawn by its visible part alone.
TEST_F(SvgRenderTest, HugeImageBoxIsClipped) {
  testsupport::ScratchFolder dir("svg-image");
  testsupport::RunTool("convert -size 2x2 xc:#0000ff " + dir.File("blue.png"));
  const std::string b64 = testsupport::RunTool("base64 -w0 " + dir.File("blue.png"));
  auto work = Canvas(30, 30);
  // The box spans -1000000 to 2000000 on both axes. Scaling the picture to all of it would take
  // 9e12 pixels, so only the part that falls on the 30 x 30 bitmap can be worked out.
  ASSERT_TRUE(DrawTag(*work,
                      MakeTag(blstImage, R"~(<image x="-1000000" y="-1000000" width="3000000" height="3000000" )~"
                                         R"~(href="data:image/png;base64,)~" +
                                             b64 + R"~("/>)~"),
                      {}, 1, 1));
  // The picture has one colour, so whichever part of it is visible must give solid blue.
  EXPECT_EQ(Rgba(*work, 15, 15).b, 255);
  EXPECT_EQ(Rgba(*work, 15, 15).a, 255);
}

// ---- Whole documents in bitmap mode

namespace {

// Renders Svg at the requested size; false when the parse failed.
bool Render(const std::string& Svg, TBLBitmap& Out, int32_t W = -1, int32_t H = -1, bool Native = false) {
  // A new parser for each document, so nothing is carried over from an earlier one.
  TBLSVGParser parser;
  parser.SetProcessDefines(true);
  return parser.ParseSVG(Svg, Out, W, H, true, Native);
}

}  // namespace

TEST_F(SvgRenderTest, DocumentsOfExtremeSizesRenderBounded) {
  struct Case {
    const char* svg;
    int32_t maxLayer;
    int32_t w, h;
  };
  // Sizes are halved as for the working bitmap: 1e12 takes 30 halvings to 931 under a limit of
  // 1000, and 300 x 200 goes to 150 x 100 and then 75 x 50 under 100. The document states its
  // size, so the result is not cropped to the small rect.
  const Case cases[] = {
      {R"~(<svg width="1e12" height="1e12"><rect width="10" height="10"/></svg>)~", 1000, 931, 931},
      {R"~(<svg width="300" height="200"><rect width="10" height="10"/></svg>)~", 0, 1, 1},
      {R"~(<svg width="300" height="200"><rect width="10" height="10"/></svg>)~", 100, 75, 50},
  };
  for (const Case& c : cases) {
    Params().MaxLayerSize = c.maxLayer;
    TBLBitmap out;
    // Only the size of the result is of interest here, so the return value is not checked.
    Render(c.svg, out);
    EXPECT_EQ(out.Width(), c.w) << c.svg;
    EXPECT_EQ(out.Height(), c.h) << c.svg;
  }
}

// The paths of one document share a budget of points (four path limits), so
// one big path used over and over costs no more than four of it: the
// copies that no longer fit are left out, and later elements that fit are
// still drawn. A second document starts afresh.
TEST_F(SvgRenderTest, PathsShareTheDocumentsPointBudget) {
  // The fixture does not look after this setting, so the test saves it and puts it back at the
  // end.
  const int32_t saved = Params().MaxPointCount;
  Params().MaxPointCount = 50;  // 100 points a path, 400 a document
  // An 8 x 8 square of 90 points.
  std::string d = "M0 0";
  // One point for the move, 86 for these lines and 3 for the rest make 90, under the limit of 100
  // a path. The repeated H8 add points without changing the square.
  for (int i = 0; i < 86; ++i) d += " H8";
  d += " V8 H0 V0";
  std::string svg = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="20"><defs><path id="sq" d=")~" + d +
                    R"~(" fill="#0000ff"/></defs>)~";
  // Four copies take 360 points of the 400; a fifth would need 450, so copies 4 to 7 are left out.
  for (int i = 0; i < 8; ++i) svg += R"~(<use href="#sq" x=")~" + std::to_string(i * 10) + R"~(" y="0"/>)~";
  // Its few points still fit into the 40 that are left. This shows that a copy which does not fit
  // neither uses up the budget nor ends the drawing.
  svg += R"~(<polygon points="82,0 90,0 90,8 82,8" fill="#ff0000"/>)~";
  svg += R"~(<rect x="0" y="12" width="8" height="8" fill="#00ff00"/></svg>)~";
  // The second pass would draw no copy if the points spent in the first were still counted.
  for (int pass = 0; pass < 2; ++pass) {
    TBLBitmap out;
    ASSERT_TRUE(Render(svg, out));
    ASSERT_EQ(out.Width(), 100);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(Rgb(out, i * 10 + 4, 4).a, i < 4 ? 255 : 0) << "copy " << i << ", pass " << pass;
    // Drawn after the refused copies, like the green rect checked below it.
    EXPECT_EQ(Rgb(out, 86, 4).r, 255) << pass;
    EXPECT_EQ(Rgb(out, 86, 4).a, 255) << pass;
    EXPECT_EQ(Rgb(out, 4, 16).g, 255) << pass;
  }
  Params().MaxPointCount = saved;
}

// The elements holding numbers that overflow are left out; the rest of the
// document is drawn.
TEST_F(SvgRenderTest, OverflowingElementsAreLeftOut) {
  TBLBitmap out;
  // The parse as a whole must succeed although three of its four shapes are given up.
  ASSERT_TRUE(Render(R"~(<svg width="40" height="20">
<rect x="0" y="0" width="10" height="10" transform="scale(1e300) scale(1e300)"/>
<g transform="translate(1e308,0) translate(1e308,0)"><rect x="0" y="10" width="10" height="10"/></g>
<path d="M0 0 L1e999 10 L0 10 Z"/>
<rect x="30" y="0" width="10" height="20" fill="#0000ff"/>
</svg>)~",
                     out));
  EXPECT_EQ(Rgb(out, 35, 10).b, 255);
  EXPECT_EQ(Rgb(out, 35, 10).a, 255);
  // These two points lie where the broken elements would appear if their transforms were ignored
  // instead of the elements being left out.
  EXPECT_EQ(Rgb(out, 5, 5).a, 0);
  EXPECT_EQ(Rgb(out, 5, 15).a, 0);
}

TEST_F(SvgRenderTest, UnsizedDocumentIsCroppedUnlessNative) {
  // Without width and height the page is 600 x 600. The normal result is cropped to the rect's 30
  // x 20, and the native one keeps the whole page.
  const std::string svg = R"~(<svg><rect x="100" y="50" width="30" height="20" fill="black"/></svg>)~";
  TBLBitmap out;
  ASSERT_TRUE(Render(svg, out));
  EXPECT_EQ(out.Width(), 30);
  EXPECT_EQ(out.Height(), 20);
  TBLBitmap native;
  ASSERT_TRUE(Render(svg, native, -1, -1, true));
  EXPECT_EQ(native.Width(), 600);
  EXPECT_EQ(native.Height(), 600);
  EXPECT_EQ(native.PixelFormat(), bl32RGB);
}

TEST_F(SvgRenderTest, WebImageIsNotDrawnWithoutDownloads) {
  // With downloads off the image is passed over without any network access, so the address need
  // not answer.
  Params().AllowWebDownload = false;
  TBLBitmap out;
  ASSERT_TRUE(Render(R"~(<svg width="20" height="20"><image width="20" height="20" href="http://127.0.0.1:9/a.png"/>
<rect x="15" y="15" width="5" height="5"/></svg>)~",
                     out));
  EXPECT_EQ(Rgb(out, 5, 5).a, 0);
  // The rect comes after the image in the document, so a picture that cannot be had does not stop
  // what follows.
  EXPECT_EQ(Rgb(out, 17, 17).a, 255);
}
