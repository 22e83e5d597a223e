// The SVG tag scanner, attribute access and reference decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "formats/vector/svg.h"
#include "tests/support/exceptions.h"

using namespace bl;

namespace {

using testsupport::MessageOf;

struct TagRead {
  std::string Text;
  size_t Pos;
  bool SelfClosed;
};

TagRead Read(std::string_view Text, size_t Pos, bool StartTagOnly) {
  TagRead r;
  r.Pos = Pos;
  ReadTag(Text, r.Pos, r.SelfClosed, r.Text, StartTagOnly);
  return r;
}

}  // namespace

TEST(SVGText, KindsFollowTheirNamesExactly) {
  const struct {
    const char* Name;
    TBLSVGTagType Kind;
  } cases[] = {
      {"svg", blstSVG},         {"image", blstImage},
      {"path", blstPath},       {"rect", blstRect},
      {"circle", blstCircle},   {"ellipse", blstEllipse},
      {"line", blstLine},       {"polyline", blstPolyline},
      {"polygon", blstPolygon}, {"text", blstText},
      {"marker", blstMarker},   {"desc", blstDesc},
      {"metadata", blstMetadata}, {"foreignObject", blstForeignObject},
      {"a", blstLink},          {"g", blstGroup},
      {"title", blstTitle},     {"!--", blstComment},
      {"?xml", blstHeader},     {"defs", blstDefine},
      {"style", blstStyle},     {"switch", blstSwitch},
      {"linearGradient", blstLinearGradient}, {"radialGradient", blstRadialGradient},
      {"use", blstUse},         {"symbol", blstSymbol},
      {"Rect", blstOther},      {"SVG", blstOther},
      {"lineargradient", blstOther}, {"", blstOther},
      {"svg:rect", blstOther},
  };
  for (const auto& c : cases) EXPECT_EQ(TagNameToType(c.Name), c.Kind) << c.Name;
  // The ordinals are stored and compared as ranges.
  EXPECT_EQ(static_cast<int>(blstText), 9);
  EXPECT_EQ(static_cast<int>(blstOther), 26);
}

TEST(SVGText, MessagePositionsCountUTF16UnitsFromOne) {
  EXPECT_EQ(SVGMessagePosition("abc", 0), 1);
  EXPECT_EQ(SVGMessagePosition("abc", 2), 3);
  EXPECT_EQ(SVGMessagePosition("\xC3\xA9<", 2), 2);             // é is one unit
  EXPECT_EQ(SVGMessagePosition("\xE2\x82\xAC<", 3), 2);         // € is one unit
  EXPECT_EQ(SVGMessagePosition("\xF0\x9F\x98\x80<", 4), 3);     // 😀 is a pair
  EXPECT_EQ(SVGMessagePosition("ab", 99), 3);                    // clamped to the end
}

TEST(SVGText, TagNamesEndAtWhiteSpaceAndMarks) {
  const struct {
    const char* Text;
    const char* Name;
    bool Closing;
    size_t Pos;
  } cases[] = {
      {"<rect x=\"1\"/>", "rect", false, 5},
      {"<rect\tx=\"1\"/>", "rect", false, 5},
      {"<rect\nx=\"1\"/>", "rect", false, 5},
      {"<br/>", "br", false, 3},
      {"</g>", "g", true, 3},
      {"<g>", "g", false, 2},
      {"<svg", "svg", false, 4},
      {"<!-- c -->", "!--", false, 4},
      {"<!--x-->", "!--", false, 4},
      {"<!--longer text-->", "!--", false, 4},
      {"<?xml version=\"1.0\"?>", "?xml", false, 5},
      {"<>", "", false, 1},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    bool closing = true;
    EXPECT_EQ(ReadTagName(c.Text, pos, closing), c.Name) << c.Text;
    EXPECT_EQ(closing, c.Closing) << c.Text;
    EXPECT_EQ(pos, c.Pos) << c.Text;
    bool peekClosing = false;
    EXPECT_EQ(PeekTagType(c.Text, 0, peekClosing), TagNameToType(c.Name)) << c.Text;
  }
}

TEST(SVGText, ReadTagReadsStartTagsMarkupAndWholeElements) {
  const struct {
    const char* Text;
    size_t Start;
    bool StartTagOnly;
    const char* Tag;
    bool SelfClosed;
    size_t Pos;
  } cases[] = {
      // A start tag, asked for alone.
      {"<g fill=\"red\"><rect/></g>", 0, true, "<g fill=\"red\">", false, 14},
      // Self-closed: the start tag whatever was asked.
      {"<rect x=\"1\"/><g/>", 0, false, "<rect x=\"1\"/>", true, 13},
      // Whole, with same-name children counted.
      {"<text>a<text>b</text>c</text>d", 0, false, "<text>a<text>b</text>c</text>", false, 29},
      // A self-closed same-name child with attributes is not an open one.
      {"<text>a<text x=\"1\"/>b</text><rect/>", 0, false, "<text>a<text x=\"1\"/>b</text>", false, 28},
      // Closing names are trimmed; other names are not counted.
      {"<a><b></b></a ></a>", 0, false, "<a><b></b></a >", false, 15},
      // A child named alike but longer does not count.
      {"<text><textPath>x</textPath></text>", 0, false, "<text><textPath>x</textPath></text>", false, 35},
      // A same-name child after a line break is still one.
      {"<text><text\nx=\"1\">a</text></text>!", 0, false, "<text><text\nx=\"1\">a</text></text>", false, 33},
      // A "<" in character data opens nothing.
      {"<text>a < b</text>x", 0, false, "<text>a < b</text>", false, 18},
      // A comment's text is no markup.
      {"<text><!-- <text> --></text>", 0, false, "<text><!-- <text> --></text>", false, 28},
      // Markup runs to its own end mark.
      {"<!-- a > b -->x", 0, false, "<!-- a > b -->", true, 14},
      {"<!--x-->", 0, false, "<!--x-->", true, 8},
      {"<?xml version=\"1.0\"?><svg>", 0, false, "<?xml version=\"1.0\"?>", true, 21},
      {"<!DOCTYPE svg><svg>", 0, false, "<!DOCTYPE svg>", true, 14},
      // A document type's internal subset ends with its "]".
      {"<!DOCTYPE svg [<!ENTITY a \"<rect/>\">]><svg/>", 0, false,
       "<!DOCTYPE svg [<!ENTITY a \"<rect/>\">]>", true, 38},
      // Quotes are not special: a ">" in a value ends the tag.
      {"<g title=\"a>b\">", 0, true, "<g title=\"a>", false, 12},
      // Starting in the middle of a text.
      {"xx<line/>", 2, false, "<line/>", true, 9},
  };
  for (const auto& c : cases) {
    const TagRead r = Read(c.Text, c.Start, c.StartTagOnly);
    EXPECT_EQ(r.Text, c.Tag) << c.Text;
    EXPECT_EQ(r.SelfClosed, c.SelfClosed) << c.Text;
    EXPECT_EQ(r.Pos, c.Pos) << c.Text;
  }
}

TEST(SVGText, AnElementWithoutItsClosingTagGivesNothing) {
  for (const char* text : {"<text>abc", "<text>a<text>b</text>", "<rect x=\"1\"", "<text>a</text"}) {
    const TagRead r = Read(text, 0, false);
    EXPECT_EQ(r.Text, "") << text;
    EXPECT_EQ(r.Pos, std::string_view(text).size()) << text;
  }
}

TEST(SVGText, ScannerFaultsNameTheirPosition) {
  const struct {
    const char* Text;
    size_t Start;
    const char* Message;
  } cases[] = {
      {"<>", 0, "Invalid tag at 1"},
      {"ab< x", 2, "Invalid tag at 3"},
      {"</g>", 0, "Unexpected tag closure at 1"},
      {"\xC3\xA9</rect>", 2, "Unexpected tag closure at 2"},
      {"<!-- open", 0, "No closure at 5"},
      {"\xC3\xA9\xC3\xA9<?xml", 4, "No closure at 8"},
      {"x", 0, "Invalid tag at 1"},
  };
  for (const auto& c : cases) {
    size_t pos = c.Start;
    bool selfClosed;
    std::string tag;
    EXPECT_EQ(MessageOf([&] { ReadTag(c.Text, pos, selfClosed, tag, false); }), c.Message) << c.Text;
  }
}

TEST(SVGText, TagTypeOfTheFirstTag) {
  EXPECT_EQ(GetTagType("  <circle r=\"1\"/>"), blstCircle);
  EXPECT_EQ(GetTagType("x</g>"), blstGroup);
  EXPECT_EQ(MessageOf([] { GetTagType("no tag"); }), "Tag not found");
  EXPECT_EQ(MessageOf([] { GetTagType("a < b"); }), "Tag not found");
}

TEST(SVGText, AttributesAfterAnyWhiteSpaceAreFound) {
  const struct {
    const char* Tag;
    const char* Name;
    const char* Value;
  } cases[] = {
      {"<rect x=\"1\" y=\"2\"/>", "x", "1"},
      {"<rect x=\"1\" y=\"2\"/>", "y", "2"},
      {"<rect\tx=\"1\"/>", "x", "1"},
      {"<rect\r\nx=\"1\"/>", "x", "1"},
      {"<rect\rx=\"1\"/>", "x", "1"},
      {"<rect x = \"1\"/>", "x", "1"},
      {"<rect x='1'/>", "x", "1"},
      {"<rect x=\" 1 \"/>", "x", "1"},
      {"<rect x=1 y=2>", "x", "1"},
      {"<rect x=1>", "x", "1"},
      // Only exact names, and only whole ones.
      {"<rect X=\"1\"/>", "x", ""},
      {"<rect rx=\"5\"/>", "x", ""},
      {"<rect rx=\"5\" x=\"3\"/>", "x", "3"},
      {"<use xlink:href=\"#a\"/>", "href", ""},
      {"<use xlink:href=\"#a\"/>", "xlink:href", "#a"},
      // A name inside another value with no "=" after it is passed over.
      {"<rect class=\"a x b\" x=\"4\"/>", "x", "4"},
      // Only the start tag counts.
      {"<text>x=\"1\"</text>", "x", ""},
      {"<text a=\"1\">b x=\"2\"</text>", "x", ""},
      // No closing quote, no value.
      {"<rect x=\"1/>", "x", ""},
      {"<rect x/>", "x", ""},
      // Values leave the markup decoded.
      {"<a title=\"A &amp; B &#233; &#x20AC;\"/>", "title", "A & B \xC3\xA9 \xE2\x82\xAC"},
      {"<a title=\"&unknown; &amp\"/>", "title", "&unknown; &amp"},
      // Attribute texts without a tag (inherited styles) work alike.
      {"fill=\"red\" stroke=\"blue\"", "fill", "red"},
      {"fill=\"red\" stroke=\"blue\"", "stroke", "blue"},
      {"<rect x=\"1\"/>", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTagAttribute(c.Tag, c.Name), c.Value) << c.Tag << " / " << c.Name;
}

TEST(SVGText, ContentBetweenStartAndClosingTag) {
  const struct {
    const char* Text;
    const char* Content;
  } cases[] = {
      {"<title>My &amp; title</title>", "My &amp; title"},
      {"<title lang=\"en\"> a </title>", " a "},
      {"<title\nid=\"t\">a</title>", "a"},
      {"<text x=\"1\">a<tspan>b</tspan></text>", "a<tspan>b</tspan>"},
      {"<title/>", ""},
      {"<title>no closing", ""},
      {"title", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTagContent(c.Text), c.Content) << c.Text;
}

TEST(SVGText, ReferencesDecodeToValidCodePointsOnly) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"A &amp; B", "A & B"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#65;&#x42;&#X43;", "AB&#X43;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#176;", "\xC2\xB0"},
      {"&#0065;", "A"},
      // Not valid XML characters: they stay as written.
      {"&#0;&#xD800;&#x110000;&#xFFFE;&#1;", "&#0;&#xD800;&#x110000;&#xFFFE;&#1;"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      // Other entities are never expanded.
      {"&lol9; &xxe; &nbsp;", "&lol9; &xxe; &nbsp;"},
      {"& ; &; &#; &#x; &amp", "& ; &; &#; &#x; &amp"},
      {"&amp;amp;", "&amp;"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeXMLReferences(c.In), c.Out) << c.In;
}

TEST(SVGText, ElementsFoundByWholeIdAttributes) {
  const std::string doc =
      "<svg><rect grid=\"a\" width=\"1\"/>\n<g data-id=\"a\"/> id=\"a\" text\n"
      "<circle\tid=\"a\" r=\"2\"/><ellipse id='b'/><text id=\"t\">x<text>y</text></text></svg>";
  EXPECT_EQ(FindTagById(doc, "a", false), "<circle\tid=\"a\" r=\"2\"/>");
  EXPECT_EQ(FindTagById(doc, "b", true), "<ellipse id='b'/>");
  EXPECT_EQ(FindTagById(doc, "t", false), "<text id=\"t\">x<text>y</text></text>");
  EXPECT_EQ(FindTagById(doc, "t", true), "<text id=\"t\">");
  EXPECT_EQ(FindTagById(doc, "missing", false), "");
  // The first match is kept.
  EXPECT_EQ(FindTagById("<a id=\"x\" n=\"1\"/><b id=\"x\"/>", "x", true), "<a id=\"x\" n=\"1\"/>");
  // Inside character data or an unreadable tag: nothing.
  EXPECT_EQ(FindTagById("text id=\"x\" only", "x", true), "");
  EXPECT_EQ(FindTagById("<g/> id=\"x\"", "x", true), "");
}

TEST(SVGText, ChildTagsAreCutOut) {
  const struct {
    const char* Text;
    const char* Name;
    const char* Child;
    const char* Rest;
  } cases[] = {
      {"<rect x=\"1\"><title>T</title><desc>D</desc></rect>", "title", "<title>T</title>",
       "<rect x=\"1\"><desc>D</desc></rect>"},
      {"<rect><desc>D</desc></rect>", "desc", "<desc>D</desc>", "<rect></rect>"},
      {"<rect><title/>x</rect>", "title", "<title/>", "<rect>x</rect>"},
      // A longer name beginning alike is another element.
      {"<text><titlebar>a</titlebar></text>", "title", "", "<text><titlebar>a</titlebar></text>"},
      {"<text><title>open</text>", "title", "", "<text><title>open</text>"},
      // An element's own tag is not its child.
      {"<desc>D</desc>", "desc", "", "<desc>D</desc>"},
      {"<desc>D<desc>E</desc></desc>", "desc", "<desc>E</desc>", "<desc>D</desc>"},
  };
  for (const auto& c : cases) {
    std::string text = c.Text;
    EXPECT_EQ(ExtractChildTag(text, c.Name), c.Child) << c.Text;
    EXPECT_EQ(text, c.Rest) << c.Text;
  }
}

TEST(SVGText, WrappersComeOffAndAttributesGoIn) {
  std::string text = "<text x=\"1\">a<tspan>b</tspan>c</text>";
  EXPECT_TRUE(RemoveTagWrapper(text, "tspan"));
  EXPECT_EQ(text, "<text x=\"1\">abc</text>");
  EXPECT_TRUE(RemoveTagWrapper(text, "text"));
  EXPECT_EQ(text, "abc");
  EXPECT_FALSE(RemoveTagWrapper(text, "text"));
  EXPECT_EQ(text, "abc");

  const struct {
    const char* Tag;
    const char* Inserted;
  } cases[] = {
      {"<text>abc</text>", "<text y=\"5\">abc</text>"},
      {"<text x=\"1\">abc</text>", "<text y=\"5\" x=\"1\">abc</text>"},
      // A self-closed tag keeps its "/>"; a blank inside a value is no place.
      {"<text/>", "<text y=\"5\"/>"},
      {"<text\nfont-family=\"Times New Roman\">a</text>", "<text y=\"5\"\nfont-family=\"Times New Roman\">a</text>"},
  };
  for (const auto& c : cases) {
    std::string tag = c.Tag;
    InsertTagAttribute(tag, "y=\"5\"");
    EXPECT_EQ(tag, c.Inserted) << c.Tag;
  }
  std::string bare = "<text";
  EXPECT_EQ(MessageOf([&] { InsertTagAttribute(bare, "x=\"1\""); }), "Cannot insert x=\"1\"");
}

TEST(SVGText, CommentsComeOut) {
  EXPECT_EQ(RemoveComments("a<!-- b -->c<!---->d"), "acd");
  EXPECT_EQ(RemoveComments("a<!-- open"), "a");
  EXPECT_EQ(RemoveComments("no comments"), "no comments");
}

// The parser calls these once per element on texts that may be large:
// each must cost what it reads, counted in characters looked at. A text
// four times as long costs four times as much (4.5 allowed); a scan that
// went back over what it had read would cost up to sixteen times.
TEST(SVGText, ScannerCostGrowsLinearly) {
  auto make = [](size_t N, const char* Piece) {
    std::string s;
    for (size_t i = 0; i < N; ++i) s += Piece;
    return s;
  };
  const struct {
    const char* Piece;
    std::function<void(const std::string&)> Step;
  } cases[] = {
      // Nested same-name elements read whole.
      {"<text>a<text/>", [](const std::string& s) {
         size_t pos = 0;
         bool sc;
         std::string tag;
         ReadTag(s, pos, sc, tag, false);
       }},
      // Runs of "<" without ">".
      {"<text<", [](const std::string& s) {
         const std::string doc = "<text>" + s;
         size_t pos = 0;
         bool sc;
         std::string tag;
         ReadTag(doc, pos, sc, tag, false);
       }},
      // Ids in character data after one tag.
      {" id=\"x\"", [](const std::string& s) { FindTagById("<g>" + s, "x", false); }},
      // Ampersands without references.
      {"&&&&", [](const std::string& s) { DecodeXMLReferences(s); }},
      // Attribute names that recur without a value.
      {" x x", [](const std::string& s) { GetTagAttribute("<rect" + s + ">", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Piece);
    auto steps = [&](const std::string& Text) {
      const uint64_t before = SVGScanSteps();
      c.Step(Text);
      return SVGScanSteps() - before;
    };
    const std::string small = make(40000, c.Piece), large = make(160000, c.Piece);
    const uint64_t s1 = steps(small), s2 = steps(large);
    EXPECT_GE(s1, small.size());
    EXPECT_LE(2 * s2, 9 * s1) << s1 << " then " << s2;
    // A reference is looked for up to 40 characters ahead.
    EXPECT_LE(s2, 50 * large.size());
  }
}
