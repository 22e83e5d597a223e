// The SVG writer: element forms, escaping, the layer walk and whole
// documents.
#include "formats/vector/svg_writer.h"

#include "formats/vector/svg.h"
#include "formats/vector/svg_layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "layers/layers.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"
#include "tests/support/format_settings.h"
#include "tests/support/layer_view.h"
#include "tests/support/scratch_folder.h"

using namespace bl;

namespace {

// Every test runs with fresh global settings and a filled format registry. The settings and the
// SVG forms of layers are shared by the whole program, so what a test changes in them has to be
// undone or rebuilt between tests.
class SvgWriter : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    RegisterInternalFileFormats();
    // Documents below are compared whole; the comment has a test of its own.
    BLGlobalSettings()->SetAttributionStr("");
  }
  void TearDown() override {
    // Tests that set forms of their own leave the program's installed.
    InstallLayerSVGForms();
    // Freed in the reverse order of SetUp: the registry goes while the settings are still there.
    FreeFileFormatRegistry();
    FreeGlobalSettings();
  }
};

// The cast matters where char is signed: the byte 0xC3 would be negative there and pass as smaller
// than 128.
bool IsAscii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 128) return false;
  return true;
}

vcl::TFont MakeFont(const std::string& Name, int32_t Size, vcl::TFontStyles Style = {}, TColor Color = vcl::clBlack) {
  vcl::TFont font;
  font.SetName(Name);
  font.SetSize(Size);
  font.SetStyle(Style);
  font.SetColor(Color);
  return font;
}

// A view holding a layer list and nothing else.
class LayerView : public testsupport::TLayerView {
public:
  // Returns the layer as the list holds it, so a test can go on with calls such as SetName or
  // SetVisible. The list owns the layer, and the reference is good only as long as the layer stays
  // in it.
  layers::TBLImageLayer& AddImage(int32_t X, int32_t Y, int32_t W, int32_t H) {
    auto layer = std::make_unique<layers::TBLImageLayer>();
    layer->Bitmap().Allocate(W, H, bl24RGB, 0xFFFFFF, 255);
    layer->SetPosX(X);
    layer->SetPosY(Y);
    auto& added = static_cast<layers::TBLImageLayer&>(List.Add(std::move(layer)));
    return added;
  }
};

// Builds the string from pointer and length, so it depends neither on a closing zero byte nor on
// the stream's position.
std::string StreamText(vcl::TMemoryStream& Stream) {
  return std::string(static_cast<const char*>(Stream.Memory()), static_cast<size_t>(Stream.Size()));
}

}  // namespace

// ---- Pieces

TEST_F(SvgWriter, EscapingGivesAsciiReferencesAndDropsWhatXmlForbids) {
  // Some literals are split, as in "\x0B" "b", because a hex escape takes every hex digit that
  // follows and would swallow the b. A broken sequence loses its own bytes and no more: after the
  // lone lead byte C3 the b survives. References have at least four hex digits and grow when
  // needed, as for 1F600; the degree sign is the one case here written in decimal.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"A & B", "A &amp; B"},
      {"<\"'>", "&lt;&quot;&apos;&gt;"},
      {"20\xC2\xB0", "20&#176;"},                          // degree sign
      {"caf\xC3\xA9", "caf&#x00E9;"},                      // 128-255: no raw byte
      {"\xE2\x82\xAC", "&#x20AC;"},                        // euro
      {"\xF0\x9F\x98\x80", "&#x1F600;"},                   // one reference, no surrogates
      {"a\tb\nc\rd", "a\tb\nc\rd"},                        // allowed controls
      {"a\x01\x1F\x0B" "b", "ab"},                         // forbidden controls
      {"a\xEF\xBF\xBE\xEF\xBF\xBF" "b", "ab"},             // U+FFFE, U+FFFF
      {"a\xED\xA0\x80" "b", "ab"},                         // encoded surrogate
      {"a\xC3" "b\xC0\xAF" "c\xFF", "abc"},                // broken and overlong sequences
      {"\xF4\x90\x80\x80" "x", "x"},                       // above U+10FFFF
      {"\xC2\x80", "&#x0080;"},
  };
  for (const auto& c : cases) {
    const std::string out = EscapeXMLText(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Pure ASCII output reads the same whether a program takes the file for UTF-8 or for a
    // single-byte encoding.
    EXPECT_TRUE(IsAscii(out));
  }
}

// Empty input gives an empty string and not an empty element or attribute, so callers can join the
// pieces without a test. The attribute brings its own leading blank for the same reason.
TEST_F(SvgWriter, TitleIdAndLink) {
  EXPECT_EQ(TitleElement(""), "");
  EXPECT_EQ(TitleElement("Fish & \xE2\x82\xAC"), "<title>Fish &amp; &#x20AC;</title>");
  EXPECT_EQ(IdAttribute(""), "");
  EXPECT_EQ(IdAttribute("a\"b"), " id=\"a&quot;b\"");
  EXPECT_EQ(LinkWrap("<x/>", ""), "<x/>");
  // The ampersands and quotes of the address are escaped too, since a raw quote would end the href
  // value early.
  EXPECT_EQ(LinkWrap("<x/>", "http://h/?a=1&b=\"2\""), "<a href=\"http://h/?a=1&amp;b=&quot;2&quot;\"><x/></a>");
}

// Angles here count counter-clockwise while SVG turns clockwise on screen, hence the changed sign:
// 30 becomes -30, and -90.4 becomes 90.4 and then 90. The two numbers after the angle are the
// centre of the turn.
TEST_F(SvgWriter, RotateAttributeNegatesAndRoundsTheAngle) {
  EXPECT_EQ(RotateAttribute(10, 20, 0), "");
  EXPECT_EQ(RotateAttribute(10, 20, 30), " transform=\"rotate(-30 10 20)\"");
  EXPECT_EQ(RotateAttribute(-5, 7, -90.4), " transform=\"rotate(90 -5 7)\"");
  EXPECT_EQ(RotateAttribute(0, 0, 2.5), " transform=\"rotate(-2 0 0)\"");  // halves to even
}

TEST_F(SvgWriter, OpacityIsCutToTwoSignificantDecimalsInEveryLocale) {
  // With a decimal comma in the settings, a number formatted the user's way would come out as 0,5,
  // which SVG does not read as one number.
  testsupport::GlobalSettings comma(testsupport::Settings(",", "."));
  // Values of 1 and 255 both mean opaque and write nothing. Larger values such as 64 count as
  // parts of 255, 64 / 255 = 0.2509 giving 0.25, while 1.5 is still taken as it stands. Digits are
  // cut, not rounded, and zeros after the point do not count: 0.00567 gives 0.0056. In binary 0.29
  // * 100 lies just under 29, so a bare truncation would give 0.28.
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {1, ""},           {255, ""},         {0.5, "0.5"},         {128, "0.5"},  // 128 / 255 = 0.50196
      {0.005, "0.005"},  {0.29, "0.29"},    {0.999, "0.99"},      {0.12345, "0.12"},
      {0.00567, "0.0056"}, {0, "0"},        {64, "0.25"},         {1.5, "1.5"},
      {std::nan(""), "0"},
  };
  for (const auto& c : cases) {
    // An empty expected text stands for no attribute at all, not for one with an empty value.
    const std::string expected = c.out.empty() ? "" : " opacity=\"" + c.out + "\"";
    EXPECT_EQ(OpacityAttribute(c.in), expected) << c.in;
  }
}

// ---- Elements

TEST_F(SvgWriter, LineElementRoundsAndTakesOnlyOpacity) {
  // Coordinates go to whole numbers, 1.4 to 1 and 2.6 to 3. Each optional part, the id, the title
  // and the opacity, shows up here because it was given.
  EXPECT_EQ(LineElement({1.4, 2.6}, {10, 20}, 3, "l1", "T", 0.5, vcl::clRed),
            "<line id=\"l1\" x1=\"1\" y1=\"3\" x2=\"10\" y2=\"20\" stroke=\"#FF0000\" stroke-width=\"3px\" "
            "opacity=\"0.5\"><title>T</title></line>");
  // A line without a colour is still written, with stroke "none"; the opacity of 1 leaves no
  // attribute.
  EXPECT_EQ(LineElement({0, 0}, {1, 1}, 1, "", "", 1, vcl::clNone),
            "<line x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\" stroke=\"none\" stroke-width=\"1px\"></line>");
  // A number that is not finite drops the element.
  EXPECT_EQ(LineElement({std::numeric_limits<double>::infinity(), 0}, {1, 1}, 1, "", "", 1, 0), "");
  // A NaN in the end point drops the element just as infinity in the start point does. Neither has
  // a written form that SVG accepts as a coordinate.
  EXPECT_EQ(LineElement({0, std::nan("")}, {1, 1}, 1, "", "", 1, 0), "");
}

TEST_F(SvgWriter, PolylineAndPolygonForms) {
  const TBLDPointArray pts{{0, 0}, {10.6, 0.2}, {10, 10}};
  // An open line ignores the fill colour it is given: clLime goes in and "none" comes out, because
  // SVG would otherwise fill the area between the line and its missing closing edge.
  EXPECT_EQ(PolylineElement(pts, 3, "p", "", 1, {}, 0, vcl::clLime, vcl::clBlue, 2, false),
            "<polyline id=\"p\" points=\"0,0 11,0 10,10\" stroke=\"#0000FF\" stroke-width=\"2px\" "
            "fill=\"none\"></polyline>");
  EXPECT_EQ(PolylineElement(pts, 3, "", "t", 0.25, {}, 0, vcl::clLime, vcl::clBlue, 2, true),
            "<polygon points=\"0,0 11,0 10,10\" stroke=\"#0000FF\" stroke-width=\"2px\" fill=\"#00FF00\" "
            "opacity=\"0.25\"><title>t</title></polygon>");
  EXPECT_EQ(PolylineElement(pts, 0, "", "", 1, {}, 0, 0, 0, 1, true), "");
  // The count is checked against the array, so asking for 5 points of none gives an empty string
  // and no read past the end.
  EXPECT_EQ(PolylineElement({}, 5, "", "", 1, {}, 0, 0, 0, 1, true), "");  // count beyond the points
  const double inf = std::numeric_limits<double>::infinity();
  // One infinite coordinate drops the whole element, not just the point it belongs to.
  EXPECT_EQ(PolylineElement({{0, 0}, {inf, 0}}, 2, "", "", 1, {}, 0, 0, 0, 1, true), "");
}

TEST_F(SvgWriter, TurnedPolylineTurnsItsPointsWithinTheirBox) {
  // A thin bar turned by 90 degrees: turned in a square and fitted back,
  // its points swap their place but keep the box.
  const TBLDPointArray bar{{0, 0}, {100, 0}, {100, 10}, {0, 10}};
  // The box is 100 x 10 about (50, 5). Turned in a square and fitted back, the top left corner (0,
  // 0) lands at the bottom left (0, 10), and each other corner moves on by one in the same way. A
  // plain turn would have given a bar 10 wide and 100 high.
  const std::string s = PolylineElement(bar, 4, "", "", 1, {50, 5}, 90, 0, 0, 1, true);
  // The turn is already in the points, so a transform attribute on top would turn the shape twice.
  EXPECT_EQ(s.find("transform"), std::string::npos);
  EXPECT_EQ(s, "<polygon points=\"0,10 0,0 100,0 100,10\" stroke=\"#000000\" stroke-width=\"1px\" "
               "fill=\"#000000\"></polygon>");
}

TEST_F(SvgWriter, IntPolylineSplitsAtMarkers) {
  // The values 1048575 and 1048558 are markers and not places. Each ends the run before it, and
  // its value tells how: 1048575 leaves the run open, as for 0,0 5,5, and 1048558 closes it into a
  // filled polygon, as for 10,10 20,20. The last run has no marker and follows the Closed
  // argument, false here.
  const std::vector<TPoint> pts{{0, 0},   {5, 5},   {1048575, 1048575}, {10, 10},
                                {20, 20}, {1048558, 1048558}, {30, 30}, {40, 40}};
  EXPECT_EQ(IntPolylineElement(pts, 8, "", "", 1, vcl::clRed, vcl::clBlack, 1, false),
            "<polyline points=\"0,0 5,5\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\"></polyline>"
            "<polygon points=\"10,10 20,20\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"#FF0000\"></polygon>"
            "<polyline points=\"30,30 40,40\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\"></polyline>");
  // Closed closes every run; a marker right after a marker adds nothing.
  const std::vector<TPoint> two{{1, 2}, {1048575, 1048575}, {1048575, 1048575}, {3, 4}};
  EXPECT_EQ(IntPolylineElement(two, 4, "", "", 1, vcl::clNone, vcl::clBlack, 1, true),
            "<polygon points=\"1,2\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\"></polygon>"
            "<polygon points=\"3,4\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\"></polygon>");
}

TEST_F(SvgWriter, PathDataPerActionWithNoBlankAfterAnArc) {
  // The meaning of the four curve numbers depends on the action. A cubic curve takes two control
  // points, a quadratic one takes the first pair alone, and an arc takes its radii from the first
  // pair and its rotation from x2.
  auto fmt = [](TBLPathAction a, double x1 = 0, double y1 = 0, double x2 = 0, double y2 = 0, bool close = false,
                bool large = false, bool sweep = false) {
    TBLPointFormat f;
    f.Action = a;
    f.CurveX1 = x1;
    f.CurveY1 = y1;
    f.CurveX2 = x2;
    f.CurveY2 = y2;
    f.ClosePath = close;
    f.ArcLarge = large;
    f.ArcSweepCW = sweep;
    return f;
  };
  // Each format belongs to the point with the same index, and that point is where the segment
  // ends. The 10.5 is a half and goes to the even 10.
  const TBLDPointArray pts{{0, 0}, {10.5, 0}, {5, 6}, {9, 10}, {20, 20}, {30, 30}, {40, 40}};
  const TBLPointFormatArray fmts{fmt(blpaMoveTo),
                                 fmt(blpaLineTo),
                                 fmt(blpaBezierCurveTo, 1, 2, 3, 4),
                                 fmt(blpaQuadraticCurveTo, 7, 8, 99, 99),
                                 fmt(blpaArcTo, 5, 5, 30, 0, false, true, false),
                                 fmt(blpaLineTo, 0, 0, 0, 0, true),
                                 fmt(blpaArcTo, 2.4, 3, 0, 0, true, false, true)};
  // The 99,99 of the quadratic curve must not appear. After the first arc the next L follows with
  // no blank, and so does the Z that closes the last arc, while the Z after a line stands between
  // blanks. A reader has to accept both spacings.
  EXPECT_EQ(PathElement(pts, fmts, 7, "d", "", 0.5, vcl::clNone, vcl::clRed, 1),
            "<path id=\"d\" d=\"M 0,0 L 10,0 C 1,2 3,4 5,6 Q 7,8 9,10 A 5,5 30 1 0 20,20L 30,30 Z A 2,3 0 0 1 40,40Z\" "
            "stroke=\"#FF0000\" stroke-width=\"1px\" fill=\"none\" opacity=\"0.5\"></path>");
  // One point makes no path, so a count of 1 gives nothing even though seven points are there.
  EXPECT_EQ(PathElement(pts, fmts, 1, "", "", 1, 0, 0, 1), "");
  EXPECT_EQ(PathElement(pts, {}, 7, "", "", 1, 0, 0, 1), "");  // formats missing
}

TEST_F(SvgWriter, ShapeForms) {
  // Halves are cut to whole numbers: the radii are 101 / 2 = 50 and 51 / 2 = 25, which puts the
  // centre at 10 + 50 = 60 and 20 + 25 = 45.
  EXPECT_EQ(ShapeElement(blsEllipse, 10, 20, 101, 51, "e", "", 0, 1, 0, vcl::clLime, vcl::clBlack, 2),
            "<ellipse id=\"e\" cx=\"60px\" cy=\"45px\" rx=\"50px\" ry=\"25px\" stroke=\"#000000\" stroke-width=\"2px\" "
            "fill=\"#00FF00\"></ellipse>");
  EXPECT_EQ(ShapeElement(blsRectangle, 1, 2, 3, 4, "", "r", 0, 0.5, 0, vcl::clNone, vcl::clRed, 1),
            "<rect x=\"1px\" y=\"2px\" width=\"3px\" height=\"4px\" stroke=\"#FF0000\" stroke-width=\"1px\" "
            "fill=\"none\" opacity=\"0.5\"><title>r</title></rect>");
  // The corner radius is 20 whatever the shape parameter.
  EXPECT_EQ(ShapeElement(blsRoundRect, 0, 0, 80, 60, "", "", 45, 1, 0, vcl::clRed, vcl::clNone, 0),
            "<rect x=\"0px\" y=\"0px\" width=\"80px\" height=\"60px\" rx=\"20px\" ry=\"20px\" stroke=\"none\" "
            "stroke-width=\"0px\" fill=\"#FF0000\"></rect>");
  // Nothing visible, nothing written: no fill and no stroke (no width or no colour).
  EXPECT_EQ(ShapeElement(blsRectangle, 0, 0, 9, 9, "", "", 0, 1, 0, vcl::clNone, vcl::clRed, 0), "");
  // A stroke 3 wide but without a colour is as invisible as a coloured one of width 0 in the check
  // above.
  EXPECT_EQ(ShapeElement(blsRectangle, 0, 0, 9, 9, "", "", 0, 1, 0, vcl::clNone, vcl::clNone, 3), "");
}

TEST_F(SvgWriter, TurnedAndOtherShapesBecomePolygonsOfTheirOutline) {
  const std::string turned = ShapeElement(blsRectangle, 0, 0, 100, 50, "s", "", 0, 1, 30, vcl::clRed, 0, 1);
  // Searching backwards from position 0 can match at index 0 alone, so this asks whether the text
  // starts with the prefix.
  EXPECT_EQ(turned.rfind("<polygon id=\"s\" points=\"", 0), 0u) << turned;
  EXPECT_EQ(turned.find("transform"), std::string::npos);
  // The box's corner (0, 0) turned 30 degrees counter-clockwise about (50, 25).
  EXPECT_NE(turned.find("\"-6,28 "), std::string::npos) << turned;

  // This shape has no SVG element of its own, so it becomes a polygon even when it is not turned.
  const std::string half = ShapeElement(blsHalfEllipse, 0, 0, 100, 50, "", "", 0, 1, 0, vcl::clRed, 0, 1);
  EXPECT_EQ(half.rfind("<polygon points=\"", 0), 0u) << half;
}

TEST_F(SvgWriter, TextPlacementByAlignmentAndLayout) {
  const vcl::TFont font = MakeFont("Arial", 12);
  // The box is 101 x 101 at (10, 20) with a margin of 5. Left and top add the margin, 10 + 5 = 15
  // and 20 + 5 = 25; right and bottom take it off the far edge, 10 + 101 - 5 = 106 and 20 + 101 -
  // 5 = 116. The centre leaves it out, 10 + 50 = 60 and 20 + 50 = 70. Justified text is placed
  // like centred text.
  const struct {
    TBLAlignment align;
    TBLLayout layout;
    std::string attrs;
  } cases[] = {
      {bljLeft, bllTop, "x=\"15px\" y=\"25px\" text-anchor=\"start\" dominant-baseline=\"text-before-edge\""},
      {bljRight, bllBottom, "x=\"106px\" y=\"116px\" text-anchor=\"end\" dominant-baseline=\"baseline\""},
      {bljCenter, bllCenter, "x=\"60px\" y=\"70px\" text-anchor=\"middle\" dominant-baseline=\"middle\""},
      {bljJustify, bllCenter, "x=\"60px\" y=\"70px\" text-anchor=\"middle\" dominant-baseline=\"middle\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextElement("Hi", font, 10, 20, 101, 101, "", "", 1, 5, {}, 0, c.layout, c.align),
              "<text " + c.attrs + " font-family=\"Arial, Arial, Helvetica\" font-size=\"12pt\" fill=\"#000000\">"
              "Hi</text>");
}

TEST_F(SvgWriter, TextStyleRotationAndEscapedFamily) {
  const vcl::TFont font = MakeFont("Times New Roman", 12, {vcl::fsBold, vcl::fsItalic}, vcl::clBlue);
  // A family name with blanks stands in single quotes, because the attribute itself uses double
  // ones. The title goes inside the element after the text, so the text has to come first for a
  // reader that takes the content as it stands.
  EXPECT_EQ(TextElement("A < B", font, 0, 0, 100, 100, "t", "tip", 0.5, 0, {50, 50}, 45, bllTop, bljLeft),
            "<text id=\"t\" x=\"0px\" y=\"0px\" text-anchor=\"start\" dominant-baseline=\"text-before-edge\" "
            "font-family=\"'Times New Roman', Arial, Helvetica\" font-size=\"12pt\" fill=\"#0000FF\" "
            "font-style=\"italic\" font-weight=\"bold\" transform=\"rotate(-45 50 50)\" opacity=\"0.5\">"
            "A &lt; B<title>tip</title></text>");
  const std::string odd = TextElement("x", MakeFont("A&B \"Sans\"", 10), 0, 0, 10, 10, "", "", 1, 0, {}, 0,
                                      bllTop, bljLeft);
  // The double quotes inside the name become references; written raw they would end the attribute
  // in the middle of the name.
  EXPECT_NE(odd.find("font-family=\"'A&amp;B &quot;Sans&quot;', Arial, Helvetica\""), std::string::npos) << odd;
}

TEST_F(SvgWriter, TextBlockWrapsIntoLines) {
  const vcl::TFont font = MakeFont("Liberation Sans", 12);
  const TRect wide{0, 0, 1000, 200};
  // A text that fits is one element over the whole box.
  EXPECT_EQ(TextBlockElement("Hello world", font, wide, "", "", 1, 4, 0, bllCenter, bljCenter),
            TextElement("Hello world", font, 0, 0, 1000, 200, "", "", 1, 4, {500, 100}, 0, bllCenter, bljCenter));
  // Blanks alone leave no line to place, so no element is written.
  EXPECT_EQ(TextBlockElement("   ", font, wide, "", "", 1, 4, 0, bllCenter, bljCenter), "");

  // Narrow: one word per line, each placed from the top at a growing y.
  const std::string narrow =
      TextBlockElement("alpha beta gamma", font, TRect{0, 0, 60, 200}, "", "", 1, 2, 0, bllCenter, bljLeft);
  std::vector<std::string> lines;
  std::vector<int> ys;
  // The step by one moves past the start of the element just found; without it the search would
  // find the same one for ever.
  for (size_t pos = 0; (pos = narrow.find("<text", pos)) != std::string::npos; ++pos) {
    const size_t gt = narrow.find('>', pos);
    const size_t end = narrow.find("</text>", gt);
    lines.push_back(narrow.substr(gt + 1, end - gt - 1));
    // The 4 skips the blank, the y, the equals sign and the quote. std::stoi then reads the digits
    // and stops at the "px".
    const size_t y = narrow.find(" y=\"", pos) + 4;
    ys.push_back(std::stoi(narrow.substr(y)));
    // The block was asked for in the middle, yet once it is wrapped its lines hang from their
    // upper edge, so that each y is the top of a line.
    EXPECT_NE(narrow.find("text-before-edge", pos), std::string::npos);
  }
  // This has to stop the test on a mismatch: it also shows that ys, filled in step with lines,
  // holds the three entries read below.
  ASSERT_EQ(lines, (std::vector<std::string>{"alpha", "beta", "gamma"})) << narrow;
  // The first line starts at the top of the box plus the margin, 0 + 2.
  EXPECT_EQ(ys[0], 2);
  EXPECT_GT(ys[1], ys[0]);
  // Both steps are equal, so the line height is the same for each line and does not gather
  // rounding errors here.
  EXPECT_EQ(ys[2] - ys[1], ys[1] - ys[0]);

  // A line feed breaks right where it stands; an empty line between two
  // feeds keeps its place.
  const std::string fed = TextBlockElement("one two\n\nthree", font, wide, "", "", 1, 0, 0, bllTop, bljLeft);
  // The closing tag is part of each search text, which shows that "one two" is a whole line and
  // was not broken at its blank.
  const size_t one = fed.find(">one two</text>");
  const size_t empty = fed.find("></text>");
  const size_t three = fed.find(">three</text>");
  // The test against npos is needed because npos is the largest value: a missing third line would
  // still satisfy empty < three.
  EXPECT_TRUE(one < empty && empty < three && three != std::string::npos) << fed;
  // A word wider than the box is cut, with no empty line before it.
  const std::string cut = TextBlockElement("abcdefghijklmnopqrstuvwxyz", font, TRect{0, 0, 40, 200}, "", "", 1, 0, 0,
                                           bllTop, bljLeft);
  EXPECT_EQ(cut.find("></text>"), std::string::npos) << cut;
  // The first piece starts at the top of the box, so the cut word was not pushed down by a line.
  EXPECT_NE(cut.find(" y=\"0px\""), std::string::npos) << cut;
  // Each text element holds two of these signs, one to open and one to close. More than 4
  // therefore means at least three pieces.
  EXPECT_GT(std::count(cut.begin(), cut.end(), '<'), 4) << cut;
}

TEST_F(SvgWriter, ImageElementEmbedsTheBitmapAndItsBorder) {
  TBLBitmap bitmap(2, 2, bl24RGB, 0x336699, 255);
  // The element takes its size from the arguments, 20 x 10, and not from the 2 x 2 bitmap, which
  // the viewer stretches. The comparison below stops after the first characters of the data, as
  // the rest is the encoder's business.
  const std::string s = ImageElement(bitmap, 8, 5, 6, 20, 10, "i", "A & B", 1, 0, vcl::clBlue, 1);
  ASSERT_EQ(s.rfind("<image id=\"i\" x=\"5px\" y=\"6px\" width=\"20px\" height=\"10px\" "
                    "xlink:href=\"data:image/png;base64,iVBOR",
                    0),
            0u)
      << s;
  // The border is a rectangle of its own after the image, because an SVG image has no stroke. It
  // is drawn later and so lies on top of the picture.
  const std::string tail = "\" alt=\"A &amp; B\"><title>A &amp; B</title></image>"
                           "<rect x=\"5px\" y=\"6px\" width=\"20px\" height=\"10px\" stroke=\"#0000FF\" "
                           "stroke-width=\"1px\" fill=\"none\"></rect>";
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);

  // The turn goes about the centre of the 20 x 10 box, (10, 5). An empty title still leaves an
  // empty alt attribute but no title element.
  const std::string turned = ImageElement(bitmap, 8, 0, 0, 20, 10, "", "", 0.5, 90, vcl::clNone, 1);
  EXPECT_NE(turned.find("\" transform=\"rotate(-90 10 5)\" opacity=\"0.5\" alt=\"\"></image>"), std::string::npos);
  EXPECT_EQ(turned.find("<polygon"), std::string::npos);  // no visible border

  // A picture one pixel wide counts as nothing to draw, however high it is.
  TBLBitmap thin(1, 5, bl24RGB, 0, 255);
  EXPECT_EQ(ImageElement(thin, 8, 0, 0, 1, 5, "", "", 1, 0, vcl::clNone, 1), "");
}

TEST_F(SvgWriter, ImageTypeFollowsTransparencyWhenNotGiven) {
  // An image type of 0 leaves the choice to the writer: JPEG for an opaque bitmap, PNG as soon as
  // some transparency has to be kept, since JPEG cannot hold it.
  TBLBitmap opaque(4, 4, bl24RGB, 0x808080, 255);
  EXPECT_NE(ImageElement(opaque, 0, 0, 0, 4, 4, "", "", 1, 0, vcl::clNone, 1).find("data:image/jpeg;base64,"),
            std::string::npos);
  // A channel that is 255 everywhere is no transparency.
  opaque.AlphaChannel();
  EXPECT_NE(ImageElement(opaque, 0, 0, 0, 4, 4, "", "", 1, 0, vcl::clNone, 1).find("data:image/jpeg;base64,"),
            std::string::npos);
  // One pixel of sixteen below 255 is enough to change the type, so the whole channel has to be
  // looked at.
  opaque.SetAlpha(3, 3, 128);
  EXPECT_NE(ImageElement(opaque, 0, 0, 0, 4, 4, "", "", 1, 0, vcl::clNone, 1).find("data:image/png;base64,"),
            std::string::npos);
  // Here the alpha sits in the fourth byte of each pixel and not in a channel of its own, and
  // SetAlphaLocation says so. The writer has to look in both places.
  TBLBitmap rgba(4, 4, bl32RGB, 0, 255);
  rgba.SetAlphaLocation(iaRGBA);
  rgba.GetPPixels_bl32RGB(1, 1)->a = 0;
  EXPECT_NE(ImageElement(rgba, 0, 0, 0, 4, 4, "", "", 1, 0, vcl::clNone, 1).find("data:image/png;base64,"),
            std::string::npos);
}

// ---- Documents

TEST_F(SvgWriter, SingleBitmapDocumentByteForByte) {
  TBLBitmap bitmap(2, 2, bl24RGB, 0xFFFFFF, 255);
  // TRGB lists blue first, so this pixel is red.
  bitmap.SetPixels_bl24RGB(0, 0, TRGB{0, 0, 255});
  vcl::TMemoryStream stream;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  // With a stream, an empty file name and no view, the bitmap alone becomes the document, placed
  // at (0, 0) in its own size.
  WriteSVGStream("", &stream, nullptr, &bitmap, 8, "Tiny", progress);
  ASSERT_FALSE(aborting);
  // Lines end in CR LF on every platform. The title belongs to the document and not to the image,
  // whose alt stays empty. As the PNG data is compared too, a change in the PNG encoder's output
  // will show up here.
  EXPECT_EQ(StreamText(stream),
            "<svg width=\"2px\" height=\"2px\" viewBox=\"0 0 2 2\" version=\"1.1\" "
            "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">\r\n"
            "<title>Tiny</title>\r\n"
            "<image x=\"0px\" y=\"0px\" width=\"2px\" height=\"2px\" xlink:href=\"data:image/png;base64,"
            ""
            "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAABmJLR0QAAAAAAAD5Q7t/AAAACXBIWXMAAC4jAAAuIwF4pT92"
            "AAAAEklEQVQIW2P4z8Dw//9/EAYCADzRCfc94p5CAAAAAElFTkSuQmCC\" "
            "alt=\"\"></image>\r\n"
            "</svg>\r\n");
}

TEST_F(SvgWriter, AttributionCommentIsEscapedAndHoldsNoDoubleHyphen) {
  // XML allows no double hyphen within a comment and no hyphen right before its end, so both the
  // pair in the middle and the three at the end put the writer to the test.
  BLGlobalSettings()->SetAttributionStr("Made -- by \xC3\xA9 & co---");
  TBLBitmap bitmap(2, 2, bl24RGB, 0, 255);
  vcl::TMemoryStream stream;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WriteSVGStream("", &stream, nullptr, &bitmap, 8, "", progress);
  const std::string text = StreamText(stream);
  // The attribution stands on the second line, after the svg tag; the 2 skips the CR LF.
  const size_t line = text.find("\r\n") + 2;
  // Each pair of hyphens is pulled apart with a blank, so "co---" becomes "co- - -", and one more
  // blank keeps the last hyphen away from the closing mark.
  EXPECT_EQ(text.substr(line, text.find("\r\n", line) - line), "<!-- Made - - by &#x00E9; &amp; co- - - -->");
  EXPECT_EQ(text.find("<title>"), std::string::npos);
}

TEST_F(SvgWriter, NothingToWriteSetsAbortingAndWritesNothing) {
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  vcl::TMemoryStream stream;
  TBLBitmap dot(1, 1, bl24RGB, 0, 255);
  // A 1 x 1 bitmap is treated as a placeholder and not as a picture. The caller learns of it
  // through aborting, not through an exception.
  WriteSVGStream("", &stream, nullptr, &dot, 8, "T", progress);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(stream.Size(), 0);

  // A view whose only layer 0 holds a 1 x 1 bitmap.
  aborting = false;
  // The progress record was set up once with aborting, so the flag had to be put back by hand
  // before this second run.
  LayerView view;
  view.AddImage(0, 0, 1, 1);
  // This form would give text for any layer it is asked about, so an empty stream shows that the
  // layer itself was passed over.
  layers::SetLayerSVGForms({[](const layers::TBLLayer&) { return std::string("<g/>"); }, nullptr});
  WriteSVGStream("", &stream, &view, &dot, 8, "T", progress);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(stream.Size(), 0);
}

TEST_F(SvgWriter, LayerWalkSkipsHiddenMasksAndEmptyFormsAndReportsProgress) {
  LayerView view;
  // The root takes the rectangle every layer covers, shown or not.
  view.AddImage(0, 0, 1, 1);                           // placeholder: skipped
  // This layer begins left of the origin, which moves the start of the viewBox to -10.
  view.AddImage(-10, 5, 20, 10).SetName("a");          // written
  view.AddImage(0, 0, 4, 4).SetVisible(false);         // hidden
  view.AddImage(0, 0, 4, 4).SetIsMask(true);           // mask
  view.AddImage(30, 40, 10, 10).SetName("");           // empty form
  view.AddImage(0, 0, 2, 2).SetName("b");              // written
  std::vector<int32_t> percents;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  // Keeps every reported value in order, so a step left out or sent twice shows as well as a wrong
  // number.
  progress.OnProgress = [&](vcl::TObject*, int32_t per) { percents.push_back(per); };
  vcl::TMemoryStream stream;
  // The form writes the layer's name, which makes the lines of the document tell which layers were
  // reached. An unnamed layer gives an empty text, and the walk must not leave a blank line for
  // it.
  layers::SetLayerSVGForms({[](const layers::TBLLayer& layer) {
                              return layer.Name().empty() ? std::string() : "<g id=\"" + layer.Name() + "\"></g>";
                            },
                            nullptr});
  WriteSVGStream("", &stream, &view, nullptr, 8, "", progress);
  ASSERT_FALSE(aborting);
  // The layers reach from -10 to 30 + 10 = 40 across and from 0 to 40 + 10 = 50 down, so the
  // picture is 50 x 50. The far corner comes from the layer at (30, 40), although that one writes
  // nothing.
  EXPECT_EQ(StreamText(stream),
            "<svg width=\"50px\" height=\"50px\" viewBox=\"-10 0 50 50\" version=\"1.1\" "
            "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">\r\n"
            "<g id=\"a\"></g>\r\n<g id=\"b\"></g>\r\n</svg>\r\n");
  // Progress is the layer's index over the six layers, rounded: 1 * 100 / 6 = 16.7 gives 17 and 4
  // * 100 / 6 = 66.7 gives 67. Skipped layers count as well, and 100 is not reported.
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 17, 33, 50, 67, 83}));
}

TEST_F(SvgWriter, ViewWithoutLayersWritesTheBitmap) {
  // A view may have no layer list at all, which is not the same as an empty one. The writer then
  // has to fall back on the bitmap it was given beside the view.
  struct NoLayers : LayerView {
    layers::TBLLayerList* Layers() override { return nullptr; }
  } view;
  TBLBitmap bitmap(3, 2, bl24RGB, 0, 255);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  vcl::TMemoryStream stream;
  WriteSVGStream("", &stream, &view, &bitmap, 8, "", progress);
  ASSERT_FALSE(aborting);
  EXPECT_NE(StreamText(stream).find("viewBox=\"0 0 3 2\""), std::string::npos);
  EXPECT_NE(StreamText(stream).find("<image x=\"0px\""), std::string::npos);
}

TEST_F(SvgWriter, FileTargetIsReplacedOnlyByACompleteDocument) {
  testsupport::ScratchFolder dir("svg-writer-file");
  const std::string name = dir / "out.svg";
  // The old content is short and plainly no SVG, so the reads below tell at once whether it was
  // kept or replaced.
  dir.Write("out.svg", {'o', 'l', 'd'});
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);

  // Nothing to write leaves the old file alone.
  TBLBitmap dot(1, 1, bl24RGB, 0, 255);
  WriteSVGStream(name, nullptr, nullptr, &dot, 8, "", progress);
  EXPECT_TRUE(aborting);
  // The target must not be opened for writing before it is known that there is something to write,
  // as opening alone would empty it.
  EXPECT_EQ(dir.Read("out.svg"), (std::vector<uint8_t>{'o', 'l', 'd'}));

  aborting = false;
  TBLBitmap bitmap(2, 2, bl24RGB, 0, 255);
  WriteSVGStream(name, nullptr, nullptr, &bitmap, 8, "", progress);
  EXPECT_FALSE(aborting);
  // The file is read back from the disk after the call, so the new document must be in place by
  // the time the writer returns.
  const std::vector<uint8_t> written = dir.Read("out.svg");
  EXPECT_EQ(std::string(written.begin(), written.begin() + 4), "<svg");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

  // A folder that does not exist raises an exception, unlike an empty picture, which only sets
  // aborting.
  EXPECT_THROW(WriteSVGStream(dir / "missing/out.svg", nullptr, nullptr, &bitmap, 8, "", progress),
               vcl::EFCreateError);
}

TEST_F(SvgWriter, PathDataReadsBackAsThePointsAndFormats) {
  // All numbers are whole, so the writer's rounding changes nothing and the values read back can
  // be compared exactly.
  TBLDPointArray pts{{0, 0}, {10, 0}, {5, 6}, {9, 10}, {20, 20}, {30, 30}, {40, 40}};
  // Format 0 is left as it is made; the comparison below covers it too, so its default must be the
  // action a path starts with.
  TBLPointFormatArray fmts(7);
  fmts[1].Action = blpaLineTo;
  fmts[2].Action = blpaBezierCurveTo;
  fmts[2].CurveX1 = 1;
  fmts[2].CurveY1 = 2;
  fmts[2].CurveX2 = 3;
  fmts[2].CurveY2 = 4;
  fmts[3].Action = blpaQuadraticCurveTo;
  fmts[3].CurveX1 = 7;
  fmts[3].CurveY1 = 8;
  fmts[4].Action = blpaArcTo;  // followed by a segment with no blank between
  fmts[4].CurveX1 = 5;
  fmts[4].CurveY1 = 6;
  fmts[4].CurveX2 = 30;
  fmts[4].ArcLarge = true;
  fmts[5].Action = blpaLineTo;
  fmts[5].ClosePath = true;
  fmts[6].Action = blpaArcTo;
  fmts[6].CurveX1 = 2;
  fmts[6].CurveY1 = 3;
  fmts[6].ArcSweepCW = true;
  const std::string path = PathElement(pts, fmts, 7, "", "", 1, vcl::clNone, vcl::clBlack, 1);
  TBLDPointArray readPts;
  TBLPointFormatArray readFmts;
  int32_t count = 0;
  // The parser gets the complete element as text and finds the path data in it by itself.
  ASSERT_TRUE(ParsePathData(path, readPts, readFmts, count)) << path;
  // The loop below indexes both arrays up to 6, so a wrong count has to end the test here.
  ASSERT_EQ(count, 7) << path;
  for (size_t i = 0; i < 7; ++i) {
    // Adds the index to each failure message, without which the nine checks could not be told
    // apart by point.
    SCOPED_TRACE(i);
    EXPECT_EQ(readPts[i].X, pts[i].X);
    EXPECT_EQ(readPts[i].Y, pts[i].Y);
    EXPECT_EQ(readFmts[i].Action, fmts[i].Action);
    EXPECT_EQ(readFmts[i].ClosePath, fmts[i].ClosePath);
    EXPECT_EQ(readFmts[i].CurveX1, fmts[i].CurveX1);
    EXPECT_EQ(readFmts[i].CurveY1, fmts[i].CurveY1);
    EXPECT_EQ(readFmts[i].CurveX2, fmts[i].CurveX2);
    EXPECT_EQ(readFmts[i].ArcLarge, fmts[i].ArcLarge);
    EXPECT_EQ(readFmts[i].ArcSweepCW, fmts[i].ArcSweepCW);
  }
}

TEST_F(SvgWriter, EscapedValuesDecodeBackThroughTheScanner) {
  for (const std::string value : {"A & B", "<\"quoted\"> 'x'", "caf\xC3\xA9 20\xC2\xB0 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                  "http://h.test/?a=1&b=2"}) {
    // The attribute begins with a blank, so joining it to "<g" gives a proper tag. The scanner
    // returns the value with its references already decoded.
    EXPECT_EQ(GetTagAttribute("<g" + IdAttribute(value) + ">", "id"), value);
    const std::string link = LinkWrap("<g/>", value);
    EXPECT_EQ(GetTagAttribute(link, "href"), value);
    const std::string title = TitleElement(value);
    // Content, unlike an attribute, comes back as it is written, so the references have to be
    // decoded in a step of their own.
    EXPECT_EQ(DecodeXMLReferences(GetTagContent(title)), value);
  }
}

TEST_F(SvgWriter, LayersWithoutTheirFormsFailLoudly) {
  // The forms are installed at start-up; this case takes them out.
  layers::SetLayerSVGForms({});
  LayerView view;
  view.AddImage(0, 0, 4, 4);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  vcl::TMemoryStream stream;
  // A missing form is an error of the program and not an empty picture, so it raises an exception
  // where aborting would be easy to overlook. The check after it shows that no half document
  // reaches the stream.
  EXPECT_THROW(WriteSVGStream("", &stream, &view, nullptr, 8, "", progress), EBLException);
  EXPECT_EQ(stream.Size(), 0);
}

TEST_F(SvgWriter, AFailedWriteRaisesAndLeavesTheDeviceAlone) {
  TBLBitmap bitmap(2, 2, bl24RGB, 0, 255);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  // On Linux this device can be opened, but every write to it fails with "no space left", which
  // gives a write error without filling a disk.
  EXPECT_ANY_THROW(WriteSVGStream("/dev/full", nullptr, nullptr, &bitmap, 8, "", progress));
  // Clearing up after the failure must not delete the target, nor may a temporary file be moved
  // over it, as the name belongs to a device.
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}
