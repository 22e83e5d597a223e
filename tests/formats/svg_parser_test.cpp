// The SVG document parser in tag-list and view mode: the records it makes,
// the document size, messages, limits, switch, use and text spans.
#include "formats/vector/svg_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "layers/layers.h"
#include "platform/rtl/streams.h"
#include "tests/support/layer_view.h"
#include "tests/support/scratch_folder.h"

using namespace bl;

namespace {

class SvgParserTest : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    saved = *BLGlobalSettings()->SVGParams();
  }
  void TearDown() override {
    TBLSVGParams* p = BLGlobalSettings()->SVGParams();
    p->MaxTagCount = saved.MaxTagCount;
    p->MaxLayerSize = saved.MaxLayerSize;
    p->MaxPointCount = saved.MaxPointCount;
    p->ForceBackground = saved.ForceBackground;
    p->AllowWebDownload = saved.AllowWebDownload;
  }

  // Tag-list parse; answers the parse result.
  int32_t Parse(const std::string& Svg, bool ConvertTags = true) {
    tags.clear();
    count = -7;
    return parser.ParseSVGContent("", nullptr, Svg, nullptr, -1, -1, true, false, nullptr, false, false, tags, count,
                                  ConvertTags, true, false, 0, 0, 0, 0);
  }
  std::vector<TBLSVGTagType> Kinds() const {
    std::vector<TBLSVGTagType> k;
    for (const TBLSVGTag& t : tags) k.push_back(t.TagType);
    return k;
  }
  const TBLSVGTag* First(TBLSVGTagType Kind) const {
    for (const TBLSVGTag& t : tags)
      if (t.TagType == Kind) return &t;
    return nullptr;
  }

  TBLSVGParams saved;
  TBLSVGParser parser;
  TBLSVGTags tags;
  int32_t count = 0;
};

TEST_F(SvgParserTest, TagListRecordsCarryTheirFields) {
  const std::string svg =
      "<?xml version=\"1.0\"?>\n<!--x-->\n"
      "<svg width=\"200\" height=\"100\"><title>Doc &amp; co</title>\n"
      "<g fill=\"red\" transform=\"translate(1,2)\">\n"
      "  <rect x=\"1\" y=\"2\" width=\"3\" height=\"4\"><title> R &lt;1&gt; </title></rect>\n"
      "</g>\n"
      "<a href=\"http://example.com/\"><circle r=\"5\"><desc>round</desc></circle></a>\n"
      "<ellipse rx=\"1\" ry=\"2\"/>\n"
      "</svg>";
  ASSERT_EQ(Parse(svg), 6);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstHeader, blstComment, blstSVG, blstRect, blstCircle, blstEllipse}));
  EXPECT_EQ(tags[0].Content, "<?xml version=\"1.0\"?>");
  EXPECT_EQ(tags[1].Title, "x");
  EXPECT_EQ(tags[2].Content, "<svg width=\"200\" height=\"100\">");
  EXPECT_EQ(tags[2].InheritedStyles, "");

  const TBLSVGTag& rect = tags[3];
  EXPECT_EQ(rect.Content, "<rect x=\"1\" y=\"2\" width=\"3\" height=\"4\"></rect>");
  EXPECT_EQ(rect.Title, "R <1>");
  EXPECT_EQ(rect.InheritedStyles, "fill=\"red\"");
  EXPECT_EQ(rect.ActiveTransforms, "translate(1,2)");
  EXPECT_EQ(rect.Link, "");
  EXPECT_EQ(rect.ForceWidth, 0);

  const TBLSVGTag& circle = tags[4];
  EXPECT_EQ(circle.Title, "round");
  EXPECT_EQ(circle.Link, "http://example.com/");
  EXPECT_EQ(circle.InheritedStyles, "");
  EXPECT_EQ(circle.ActiveTransforms, "");
  // The link ends with its element.
  EXPECT_EQ(tags[5].Link, "");

  EXPECT_EQ(parser.SvgTitle(), "Doc & co");
  EXPECT_EQ(parser.SvgWidth(), 200);
  EXPECT_EQ(parser.SvgHeight(), 100);
  EXPECT_EQ(parser.SvgTagCount(), 6);
  EXPECT_FALSE(parser.SvgSizeUnspecified());
  EXPECT_EQ(parser.SvgRawContent().substr(0, 5), "<?xml");
}

TEST_F(SvgParserTest, DocumentSizeRules) {
  struct Case {
    const char* attributes;
    double width, height;
    vcl::TRect viewBox;
    bool unspecified;
  };
  const Case cases[] = {
      {"", 600, 600, {0, 0, 600, 600}, true},
      {"width=\"200\" height=\"100\"", 200, 100, {0, 0, 200, 100}, false},
      {"viewBox=\"0 0 400 200\"", 400, 200, {0, 0, 400, 200}, false},
      {"viewBox=\"10,20,30,40\" width=\"60\"", 60, 40, {10, 20, 40, 60}, false},
      // A percentage before the root is read has nothing to refer to.
      {"width=\"50%\" viewBox=\"0 0 400 200\"", 400, 200, {0, 0, 400, 200}, false},
      {"width=\"100\"", 100, 100, {0, 0, 100, 100}, false},
      {"height=\"30\"", 30, 30, {0, 0, 30, 30}, false},
      {"width=\"1in\" height=\"2.54cm\"", 96, 95.9993, {0, 0, 96, 96}, false},
      // An empty viewBox is ignored for the size.
      {"viewBox=\"0 0 0 0\"", 600, 600, {0, 0, 600, 600}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    Parse(std::string("<svg ") + c.attributes + "><rect/></svg>");
    EXPECT_NEAR(parser.SvgWidth(), c.width, 1e-3);
    EXPECT_NEAR(parser.SvgHeight(), c.height, 1e-3);
    EXPECT_EQ(parser.SvgViewBox(), c.viewBox);
    EXPECT_EQ(parser.SvgSizeUnspecified(), c.unspecified);
  }
}

TEST_F(SvgParserTest, ANonPositiveViewBoxFailsButKeepsTheRecords) {
  EXPECT_EQ(Parse("<svg width=\"100\" height=\"100\" viewBox=\"0 0 -5 10\"><rect/></svg>"), -1);
  EXPECT_EQ(tags.size(), 2u);
  // No root at all: no size either.
  EXPECT_EQ(Parse("<rect/>"), -1);
  EXPECT_EQ(tags.size(), 1u);
}

TEST_F(SvgParserTest, BackgroundAndItsOverride) {
  Parse("<svg style=\"background-color: #102030\"><rect/></svg>");
  EXPECT_EQ(parser.SvgBackground(), TColor(0x302010));
  BLGlobalSettings()->SVGParams()->ForceBackground = 0x0000FF;
  Parse("<svg style=\"background-color: #102030\"><rect/></svg>");
  EXPECT_EQ(parser.SvgBackground(), TColor(0x0000FF));
  BLGlobalSettings()->SVGParams()->ForceBackground = 0x1FFFFFFF;
  Parse("<svg><rect/></svg>");
  EXPECT_EQ(parser.SvgBackground(), TColor(0x1FFFFFFF));
}

TEST_F(SvgParserTest, ErrorsCarryPositionsInUtf16Units) {
  // "é" is two bytes but one unit: the stray closing tag's "<" is the 21st.
  const std::string svg = "<svg><!--\xC3\xA9--><rect/></rect><circle/></svg>";
  EXPECT_EQ(Parse(svg), -1);
  EXPECT_EQ(parser.LastError(), "Unexpected tag closure at 21");
  // What came before the fault stays.
  EXPECT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstComment, blstRect}));
  // A later, good parse clears the message.
  EXPECT_EQ(Parse("<svg><rect/></svg>"), 2);
  EXPECT_EQ(parser.LastError(), "");
}

TEST_F(SvgParserTest, TagLimitEndsTheParseKeepingWhatCameBefore) {
  BLGlobalSettings()->SVGParams()->MaxTagCount = 3;
  EXPECT_EQ(Parse("<svg><rect/><circle/></svg>"), 3);
  EXPECT_EQ(Parse("<svg><rect/><circle/><line/></svg>"), -1);
  EXPECT_EQ(parser.LastError(), "Max tag count exceeded");
  EXPECT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstRect, blstCircle}));
  // Definitions are capped the same way, silently.
  parser.SetProcessDefines(true);
  Parse("<svg><style>.a{}</style><style>.b{}</style><style>.c{}</style><style>.d{}</style></svg>");
  EXPECT_EQ(parser.Definitions().size(), 3u);
}

TEST_F(SvgParserTest, DefinitionsCollectDefsWithIdsAndStylesOnRequest) {
  const std::string svg =
      "<svg><defs><linearGradient id=\"g\"><stop stop-color=\"blue\"/></linearGradient>"
      "<rect width=\"1\"/><circle id=\"c\" r=\"1\"/></defs>"
      "<style>.w{fill:red}</style><radialGradient id=\"r\"/><rect class=\"w\"/></svg>";
  Parse(svg);
  ASSERT_EQ(parser.Definitions().size(), 2u);
  EXPECT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstStyle, blstRadialGradient, blstRect}));
  parser.SetProcessDefines(true);
  Parse(svg);
  ASSERT_EQ(parser.Definitions().size(), 4u);
  EXPECT_EQ(parser.Definitions()[2], "<style>.w{fill:red}</style>");
  EXPECT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstRect}));
}

TEST_F(SvgParserTest, GroupsPushALevelEvenWithoutAttributes) {
  // An attribute-less group, and one that closes twice, must not take the
  // outer group's styles and transforms from the elements after them.
  Parse("<svg><g fill=\"red\" transform=\"scale(2)\"><g><rect/></g><circle/></g><ellipse/></svg>");
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[1].InheritedStyles, "fill=\"red\"");
  EXPECT_EQ(tags[2].InheritedStyles, "fill=\"red\"");
  EXPECT_EQ(tags[2].ActiveTransforms, "scale(2)");
  EXPECT_EQ(tags[3].InheritedStyles, "");
  EXPECT_EQ(tags[3].ActiveTransforms, "");

  Parse("<svg fill=\"blue\"></g><rect/><g transform=\"rotate(3)\"/><circle/></svg>");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[1].InheritedStyles, "fill=\"blue\"");
  EXPECT_EQ(tags[2].ActiveTransforms, "");

  // A nested svg is a level of its own and leaves the document size alone.
  Parse("<svg width=\"10\" height=\"20\"><svg width=\"99\" fill=\"red\"><rect/></svg><circle/></svg>");
  EXPECT_EQ(parser.SvgWidth(), 10);
  EXPECT_EQ(parser.SvgHeight(), 20);
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[2].InheritedStyles, "fill=\"red\"");
  EXPECT_EQ(tags[3].InheritedStyles, "");
}

// The styles a record inherits are those of all open levels walked
// together, though each level is resolved once when it opens.
TEST_F(SvgParserTest, InheritedStylesMatchTheJoinedLevels) {
  const std::vector<std::vector<std::string>> cases = {
      {"fill=\"red\"", "stroke=\"blue\" stroke-width=\"2\""},
      {"opacity=\"0.5\" fill-opacity=\"0.5\"", ""},
      {"opacity=\"0.5\"", "fill-opacity=\"0.5\""},
      {"fill-opacity=\"0.4\"", "opacity=\"0.5\"", "fill=\"green\""},
      {"style=\"fill:red;font-size:12px\"", "fill=\"blue\" style=\"stroke:black\""},
      {"font-family=\"'Courier New', serif\"", "font-weight=\"bold\" font-style=\"italic\""},
      {"color=\"red\"", "fill=\"currentcolor\"", "stroke=\"currentcolor\" color=\"#00ff00\""},
      {"fill=\"red\"", "fill=\"\""},
      {"font-family=\"A &amp;amp; B/C\"", "stroke=\"&#35;00f\""},
  };
  for (const auto& levels : cases) {
    std::string svg = "<svg>";
    std::string joined;
    for (const std::string& l : levels) {
      svg += "<g " + l + ">";
      joined += " " + l;
    }
    svg += "<rect/>";
    for (size_t i = 0; i < levels.size(); ++i) svg += "</g>";
    svg += "</svg>";
    SCOPED_TRACE(svg);
    Parse(svg);
    const TBLSVGTag* rect = First(blstRect);
    ASSERT_NE(rect, nullptr);

    SetSVGCurrentColor(0);
    TBLSVGStyleProperties p;
    std::string unused;
    ReadStyleAttributes(joined, "", unused, false, p);
    // The record's form reads back to the same values (once decoded).
    SetSVGCurrentColor(0);
    TBLSVGStyleProperties q;
    ReadStyleAttributes(rect->InheritedStyles, "", unused, false, q);
    EXPECT_EQ(q.StrokeWidth, p.StrokeWidth);
    EXPECT_EQ(q.Stroke, p.Stroke);
    EXPECT_EQ(q.Fill, p.Fill);
    EXPECT_EQ(q.Opacity, p.Opacity);
    EXPECT_EQ(q.FontFamily, p.FontFamily);
    EXPECT_EQ(q.FontSize, p.FontSize);
    EXPECT_EQ(q.FontStyle, p.FontStyle);
    EXPECT_EQ(q.FontWeight, p.FontWeight);
  }
}

// Inherited values that hold markup characters once decoded (an escaped
// ampersand, quotes) reach the children as they were written, not decoded
// a second time or cut.
TEST_F(SvgParserTest, InheritedValuesAreDecodedOnce) {
  Parse("<svg><g font-family=\"A &amp;amp; B &quot;D&quot; &#47;E\" fill=\"red\"><text x=\"1\" y=\"20\">t</text>"
        "</g></svg>");
  const TBLSVGTag* text = First(blstText);
  ASSERT_NE(text, nullptr);
  TBLSVGStyleProperties p;
  std::string unused;
  ReadStyleAttributes(text->InheritedStyles, "", unused, false, p);
  EXPECT_EQ(p.FontFamily, "A &amp; B \"D\" /E");
  EXPECT_EQ(p.Fill, "red");
}

TEST_F(SvgParserTest, SwitchTakesTheFirstChildThatPasses) {
  struct Case {
    const char* body;
    std::vector<TBLSVGTagType> kinds;
  };
  const Case cases[] = {
      {"<rect systemLanguage=\"fr\"/><circle/>", {blstSVG, blstCircle}},
      {"<rect systemLanguage=\"en-US\"/><circle/>", {blstSVG, blstRect}},
      {"<rect systemLanguage=\"EN\"/><circle/>", {blstSVG, blstRect}},
      {"<rect/><circle/><line/>", {blstSVG, blstRect}},
      // Foreign objects and unknown elements never make the choice.
      {"<foreignObject>f</foreignObject><other/><line/><circle/>", {blstSVG, blstForeignObject, blstOther, blstLine}},
      // A group is one child: all it holds is taken, then the choice is made.
      {"<g><rect/><circle/></g><line/>", {blstSVG, blstRect, blstCircle}},
      // A group in another language is left out whole.
      {"<g systemLanguage=\"de\"><rect/></g><g><circle/></g>", {blstSVG, blstCircle}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Parse(std::string("<svg><switch>") + c.body + "</switch><ellipse/></svg>");
    std::vector<TBLSVGTagType> expected = c.kinds;
    expected.push_back(blstEllipse);
    EXPECT_EQ(Kinds(), expected);
  }
}

TEST_F(SvgParserTest, UseElementsExpandTheirReference) {
  const std::string svg =
      "<svg><defs><rect id=\"r\" width=\"5\" height=\"6\"/>"
      "<g id=\"pair\" fill=\"red\"><circle r=\"1\"/><use xlink:href=\"#r\" x=\"1\"/></g></defs>"
      "<use xlink:href=\"#r\" x=\"10\" y=\"20\" width=\"7\" height=\"8\" transform=\"rotate(5)\" stroke=\"blue\"/>"
      "<use xlink:href=\"#pair\" y=\"3\"/>"
      "<use xlink:href=\"#missing\"/>"
      "<line/></svg>";
  ASSERT_EQ(Parse(svg), 5);
  ASSERT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstRect, blstCircle, blstRect, blstLine}));
  const TBLSVGTag& r = tags[1];
  EXPECT_EQ(r.Content, "<rect id=\"r\" width=\"5\" height=\"6\"/>");
  EXPECT_EQ(r.ForceWidth, 7);
  EXPECT_EQ(r.ForceHeight, 8);
  EXPECT_EQ(r.ActiveTransforms, "translate(10,20) rotate(5)");
  EXPECT_EQ(r.InheritedStyles, "stroke=\"blue\"");
  // Nested: offsets add up; the group's level applies inside.
  EXPECT_EQ(tags[2].ActiveTransforms, "translate(0,3)");
  EXPECT_EQ(tags[2].InheritedStyles, "fill=\"red\"");
  EXPECT_EQ(tags[3].ActiveTransforms, "translate(1,3)");
  EXPECT_EQ(tags[3].InheritedStyles, "fill=\"red\"");
  EXPECT_EQ(tags[4].ForceWidth, 0);
  EXPECT_EQ(tags[4].ActiveTransforms, "");
  EXPECT_EQ(tags[4].InheritedStyles, "");

  // Without conversion the use elements are records themselves.
  Parse(svg, false);
  EXPECT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstUse, blstUse, blstUse, blstLine}));
}

TEST_F(SvgParserTest, UseTakesAnHrefWithoutItsPrefix) {
  Parse("<svg><defs><rect id=\"r\"/><circle id=\"c\"/></defs><use href=\"#r\" x=\"2\"/>"
        "<use xlink:href=\"#r\" href=\"#c\"/></svg>");
  // The prefixed attribute wins where both are given.
  ASSERT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstRect, blstRect}));
  EXPECT_EQ(tags[1].ActiveTransforms, "translate(2,0)");
}

TEST_F(SvgParserTest, UseFindsIdsOnlyAsWholeAttributes) {
  Parse("<svg><defs><rect grid=\"x\"/><circle  id=\"x\"/><line id='y'/><ellipse id=\"y\"/></defs>"
        "<use xlink:href=\"#x\"/><use xlink:href=\"#y\"/></svg>");
  // The double-quoted id wins over an earlier single-quoted one.
  EXPECT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstCircle, blstEllipse}));
}

TEST_F(SvgParserTest, TextSpansBecomeOneTextEach) {
  Parse("<svg><text x=\"10\" y=\"20\" font-size=\"10\" fill=\"red\"><title>T</title>Hello "
        "<tspan dy=\"5\">World</tspan> <tspan x=\"1\" y=\"2\">!</tspan><tspan dx=\"3\">more</tspan></text></svg>");
  ASSERT_EQ(Kinds(), (std::vector<TBLSVGTagType>{blstSVG, blstText, blstText, blstText, blstText}));
  EXPECT_EQ(tags[1].Content, "<text x=\"10\" y=\"20\" font-size=\"10\" fill=\"red\">Hello  </text>");
  // Each run starts 0.6 x font size x characters after the last one.
  EXPECT_EQ(tags[2].Content, "<text x=\"40\" y=\"25\" dy=\"5\">World</text>");
  EXPECT_EQ(tags[3].Content, "<text x=\"1\" y=\"2\">!</text>");
  EXPECT_EQ(tags[4].Content, "<text x=\"10\" y=\"2\" dx=\"3\">more</text>");
  for (size_t i = 1; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i].Title, "T");
    EXPECT_EQ(tags[i].InheritedStyles, "fill=\"red\" font-size=\"10\"");
  }
  // The element's own transform reaches each run once.
  Parse("<svg><g transform=\"scale(2)\"><text transform=\"rotate(10)\" x=\"1\" y=\"2\">a<tspan>b</tspan></text></g></svg>");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[1].Content, "<text transform=\"rotate(10)\" x=\"1\" y=\"2\">a</text>");
  EXPECT_EQ(tags[1].ActiveTransforms, "scale(2)");
  EXPECT_EQ(tags[2].Content, "<text x=\"10.6\" y=\"2\" transform=\"rotate(10)\">b</text>");
  EXPECT_EQ(tags[2].ActiveTransforms, "scale(2)");
  // Numbers are cut to two decimals.
  Parse("<svg><text x=\"0.005\" y=\"1.2399\">a<tspan>b</tspan></text></svg>");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2].Content, "<text x=\"9.6\" y=\"1.23\">b</text>");
}

TEST_F(SvgParserTest, TitlesAndTextAreDecoded) {
  Parse("<svg><title>A &amp; B &#233;&#x20AC; &lt;&gt;</title><rect><title>x &quot;y&quot;</title></rect></svg>");
  EXPECT_EQ(parser.SvgTitle(), "A & B \xC3\xA9\xE2\x82\xAC <>");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].Title, "x \"y\"");
}

TEST_F(SvgParserTest, StreamTextIsReadFromItsPositionInAnyEncoding) {
  // Windows-1252 bytes: not UTF-8, decoded from where the stream stood.
  const std::string bytes = "JUNK<svg>\n<title>caf\xE9 \x80</title>\r\n<rect/>\r</svg>";
  vcl::TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(4);
  int32_t n = 0;
  TBLSVGTags list;
  ASSERT_TRUE(parser.ParseSVG("", &stream, list, n, true));
  EXPECT_EQ(parser.SvgTitle(), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(parser.SvgRawContent(), "<svg>\r\n<title>caf\xC3\xA9 \xE2\x82\xAC</title>\r\n<rect/>\r\n</svg>");

  // UTF-8 with its mark.
  const std::string utf8 = "\xEF\xBB\xBF<svg><title>\xC3\xA9</title></svg>";
  vcl::TMemoryStream s2;
  s2.WriteBuffer(utf8.data(), static_cast<int64_t>(utf8.size()));
  s2.SetPosition(0);
  ASSERT_TRUE(parser.ParseSVG("", &s2, list, n, true));
  EXPECT_EQ(parser.SvgTitle(), "\xC3\xA9");

  // Neither a stream nor an existing file: nothing is collected.
  EXPECT_FALSE(parser.ParseSVG("/nonexistent/x.svg", nullptr, list, n, true));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(parser.ParseSVG("", list, n, true));

  // A list handed in with records gets the new ones from its start.
  list.assign(5, TBLSVGTag{});
  ASSERT_TRUE(parser.ParseSVG("<svg><rect/></svg>", list, n, true));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].TagType, blstRect);
}

TEST_F(SvgParserTest, ProgressIsReportedInWholePercentsUpTo100) {
  std::vector<int32_t> seen;
  parser.SetOnProgress([&](TBLSVGParser* sender, int32_t percent) {
    EXPECT_EQ(sender, &parser);
    seen.push_back(percent);
  });
  std::string svg = "<svg>";
  for (int i = 0; i < 300; ++i) svg += "<rect/>";
  svg += "</svg>";
  Parse(svg);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

TEST_F(SvgParserTest, ParametersOnlyReadCollectsWithoutDrawing) {
  testsupport::ScratchFolder dir;
  const std::string svg =
      "<svg width=\"30.6\" height=\"20\"><title>t</title><use xlink:href=\"#r\"/><rect id=\"r\"/></svg>";
  dir.Write("a.svg", std::vector<uint8_t>(svg.begin(), svg.end()));
  TBLBitmap bitmap;
  parser.SetProcessDefines(true);
  ASSERT_TRUE(parser.ParseSVG(dir.File("a.svg"), nullptr, bitmap, -1, -1, true, false, true));
  EXPECT_TRUE(bitmap.IsEmpty());
  EXPECT_DOUBLE_EQ(parser.SvgWidth(), 30.6);
  EXPECT_EQ(parser.SvgHeight(), 20);
  EXPECT_EQ(parser.SvgTitle(), "t");
  // The use element is not expanded: svg, use, rect.
  EXPECT_EQ(parser.SvgTagCount(), 3);
}

// ---- Bitmap mode

bool IsRed(TBLBitmap& B, int32_t X, int32_t Y) {
  TRGB p = B.GetPixels_bl24RGB(X, Y);
  return p.r > 200 && p.g < 60 && p.b < 60;
}

TEST_F(SvgParserTest, BitmapModeDrawsEveryPlainElementWhateverTheTagLimit) {
  BLGlobalSettings()->SVGParams()->MaxTagCount = 3;
  std::string svg = "<svg width=\"20\" height=\"4\" style=\"background-color:white\">";
  for (int i = 0; i < 10; ++i)
    svg += "<rect x=\"" + std::to_string(i * 2) + "\" y=\"0\" width=\"2\" height=\"4\" fill=\"#FF0000\"/>";
  svg += "</svg>";
  TBLBitmap bitmap;
  ASSERT_TRUE(parser.ParseSVG(svg, bitmap, -1, -1, true, false));
  ASSERT_EQ(bitmap.Width(), 20);
  ASSERT_EQ(bitmap.Height(), 4);
  for (int32_t x = 0; x < 20; ++x) EXPECT_TRUE(IsRed(bitmap, x, 2)) << x;
  // The header pass counts the elements up to the root, the walk all.
  EXPECT_EQ(parser.SvgTagCount(), 1 + 11);

  // What use elements make stays limited.
  std::string uses = "<svg width=\"20\" height=\"4\"><defs><rect id=\"r\" width=\"1\" height=\"1\"/></defs>";
  for (int i = 0; i < 5; ++i) uses += "<use xlink:href=\"#r\" x=\"" + std::to_string(i) + "\"/>";
  uses += "</svg>";
  EXPECT_FALSE(parser.ParseSVG(uses, bitmap, -1, -1, true, false));
  EXPECT_EQ(parser.LastError(), "Max tag count exceeded");
}

TEST_F(SvgParserTest, BitmapModeCentresTheViewBoxInTheRequestedSize) {
  // 400 x 200 user units drawn at 0.5 and moved down by 100 units (50 px).
  const std::string svg =
      "<svg width=\"200\" height=\"100\" viewBox=\"0 0 400 200\" style=\"background-color:white\">"
      "<rect x=\"0\" y=\"0\" width=\"400\" height=\"200\" fill=\"#FF0000\"/></svg>";
  TBLBitmap bitmap;
  ASSERT_TRUE(parser.ParseSVG(svg, bitmap, 200, 200, false, false));
  ASSERT_EQ(bitmap.Width(), 200);
  ASSERT_EQ(bitmap.Height(), 200);
  EXPECT_FALSE(IsRed(bitmap, 100, 45));
  EXPECT_TRUE(IsRed(bitmap, 100, 55));
  EXPECT_TRUE(IsRed(bitmap, 100, 145));
  EXPECT_FALSE(IsRed(bitmap, 100, 155));
  // At its own size nothing moves.
  ASSERT_TRUE(parser.ParseSVG(svg, bitmap, -1, -1, true, false));
  ASSERT_EQ(bitmap.Height(), 100);
  EXPECT_TRUE(IsRed(bitmap, 100, 2));
  EXPECT_TRUE(IsRed(bitmap, 100, 97));

  // No root, no picture.
  EXPECT_FALSE(parser.ParseSVG("<rect width=\"5\" height=\"5\"/>", bitmap, -1, -1, true, false));
}

TEST_F(SvgParserTest, TheProgressRecordHearsPercentsAndStopsTheWalk) {
  bool aborting = false;
  std::vector<int32_t> seen;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.OnProgress = [&](vcl::TObject*, int32_t percent) {
    seen.push_back(percent);
    if (percent >= 50) aborting = true;
  };
  parser.SetProgress(&progress);
  std::string svg = "<svg>";
  for (int i = 0; i < 100; ++i) svg += "<rect/>";
  svg += "</svg>";
  Parse(svg);
  parser.SetProgress(nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 50);
  EXPECT_GT(count, 40);
  EXPECT_LT(count, 60);
  EXPECT_EQ(tags.size(), static_cast<size_t>(count));
}

// ---- View mode

class FakeView : public testsupport::TLayerView {
public:
  explicit FakeView(bool WithLayers) : withLayers(WithLayers) {
    List.Add(std::make_unique<layers::TBLImageLayer>());
  }
  layers::TBLLayerList* Layers() override { return withLayers ? &List : nullptr; }
  void LayersChanged() override { ++changes; }

  bool withLayers;
  int changes = 0;
};

TEST_F(SvgParserTest, ViewModeNeedsALayeredView) {
  FakeView plain(false);
  EXPECT_EQ(parser.ParseSVG("<svg width=\"4\" height=\"3\"><rect/></svg>", &plain, false, true), -1);
  EXPECT_EQ(parser.LastError(), "Dest must be a TPelmoraView");
}

TEST_F(SvgParserTest, ViewModeResetsTheViewToTheDocumentSize) {
  FakeView view(true);
  view.List.Add(std::make_unique<layers::TBLImageLayer>());
  const std::string svg = "<svg width=\"4\" height=\"3\" style=\"background-color:#FF0000\"><rect/></svg>";
  // The layers the reset removes are not counted against the parse.
  const int32_t added = parser.ParseSVG(svg, &view, false, true);
  EXPECT_EQ(parser.LastError(), "");
  EXPECT_GE(added, 0);
  EXPECT_EQ(view.List.Count(), 1 + added);
  EXPECT_EQ(view.ViewBitmap()->Width(), 4);
  EXPECT_EQ(view.ViewBitmap()->Height(), 3);
  EXPECT_EQ(view.changes, 1);

  // Too large for a layer: the view's bitmap is left alone. A limit below 1
  // counts as 1.
  for (int32_t limit : {2, 0, -5}) {
    SCOPED_TRACE(limit);
    BLGlobalSettings()->SVGParams()->MaxLayerSize = limit;
    FakeView big(true);
    parser.ParseSVG(svg, &big, false, true);
    EXPECT_EQ(big.ViewBitmap()->Width(), 0);
  }
  BLGlobalSettings()->SVGParams()->MaxLayerSize = 10000;
  FakeView huge(true);
  parser.ParseSVG("<svg width=\"1e12\" height=\"1e12\"><rect/></svg>", &huge, false, true);
  EXPECT_EQ(huge.ViewBitmap()->Width(), 0);
}

// Canvases the document cannot back: a document of one rectangle that
// claims 10000 x 10000 (400 MB of canvas, within the layer limit) is
// refused before the canvas exists, in bitmap mode and in view mode;
// the same canvas at a size the caller asks for, one within the floor any
// document may claim, and one past the floor whose document brings the
// content to back it still draw.
TEST_F(SvgParserTest, CanvasesTheDocumentCannotBackAreRefused) {
  auto oneRect = [](int Side) {
    const std::string s = std::to_string(Side);
    return "<svg width=\"" + s + "\" height=\"" + s + "\"><rect width=\"" + s + "\" height=\"" + s +
           "\" fill=\"#0000FF\"/></svg>";
  };
  // 5800 x 5800, just past the floor, with 2.2 KB of labels: enough.
  std::string labelled = "<svg width=\"5800\" height=\"5800\"><rect width=\"5800\" height=\"5800\" fill=\"#0000FF\"/>";
  for (int i = 0; i < 60; ++i)
    labelled += "<text x=\"10\" y=\"" + std::to_string(40 + 30 * i) + "\">Label " + std::to_string(i) + "</text>";
  labelled += "</svg>";
  ASSERT_GT(labelled.size(), 2100u);
  struct Case {
    const char* what;
    std::string svg;
    int32_t w, h;  // asked for
    int32_t out;   // side drawn; 0 for a refusal
  } cases[] = {
      {"one rectangle claiming 10000 x 10000", oneRect(10000), -1, -1, 0},
      {"one rectangle claiming 5800 x 5800", oneRect(5800), -1, -1, 0},
      {"10000 x 10000 at a size asked for", oneRect(10000), 500, 500, 500},
      {"one rectangle on 4000 x 4000", oneRect(4000), -1, -1, 4000},
      {"5800 x 5800 with labels", labelled, -1, -1, 5800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TBLBitmap out;
    const bool drawn = parser.ParseSVG(c.svg, out, c.w, c.h, true, true);
    if (c.out == 0) {
      EXPECT_FALSE(drawn);
      EXPECT_EQ(parser.LastError(), "SVG canvas larger than the document can describe");
      EXPECT_EQ(out.Width(), 0);
      FakeView view(true);
      EXPECT_EQ(parser.ParseSVG(c.svg, &view, false, true), -1);
      EXPECT_EQ(parser.LastError(), "SVG canvas larger than the document can describe");
      EXPECT_EQ(view.ViewBitmap()->Width(), 0);
      continue;
    }
    ASSERT_TRUE(drawn) << parser.LastError();
    EXPECT_EQ(out.Width(), c.out);
    EXPECT_EQ(out.Height(), c.out);
  }
}

}  // namespace
