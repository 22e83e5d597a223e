// The SVG document parser on hostile input: damaged documents, entity
// bombs, references that loop or fan out, deep nesting and numbers that
// overflow. Every parse must end without a crash. The limits that bound
// the work show in the results (counts, sizes, the error); a parse that
// never ended would be stopped by ctest's timeout.
#include "formats/vector/svg_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/vector/svg.h"
#include "foundation/settings.h"
#include "tests/support/scratch_folder.h"

using namespace bl;

namespace {

// Feeds one parser a series of hostile documents and checks bounds on what comes out, not exact
// pictures. Most tests go through Parse, which collects records into tags and count; the last two
// call the parser's bitmap overload and look at the canvas or the message instead. The same parser
// serves each document within a test, so LastError, SvgTitle and the sizes describe the latest
// parse and must be read before the next one. Limits live in the global settings, which is why the
// fixture saves them before a test and puts them back after it.
class SvgParserRobustTest : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    // A copy by value: SVGParams() points at the live settings, so keeping the pointer would save
    // nothing once a test changes a limit.
    saved = *BLGlobalSettings()->SVGParams();
  }
  void TearDown() override {
    TBLSVGParams* p = BLGlobalSettings()->SVGParams();
    // Just the two limits changed in these tests are put back. A test that changes another field
    // must restore it here too, or the change leaks into later tests.
    p->MaxTagCount = saved.MaxTagCount;
    p->MaxLayerSize = saved.MaxLayerSize;
  }
  // Returns the parser's result, -1 for a failed parse, while tags keeps the records made before
  // the failure. With ConvertTags false, use elements stay records of their own instead of being
  // expanded.
  int32_t Parse(const std::string& Svg, bool ConvertTags = true) {
    tags.clear();
    count = 0;
    return parser.ParseSVGContent("", nullptr, Svg, nullptr, -1, -1, true, false, nullptr, false, false, tags, count,
                                  ConvertTags, true, false, 0, 0, 0, 0);
  }

  TBLSVGParams saved;
  TBLSVGParser parser;
  TBLSVGTags tags;
  int32_t count = 0;
};

// Mixes prolog, entity, comment, style, gradient, nested groups, switch, use and text spans, so
// that a cut or a changed byte at successive offsets hits the parser in many different states.
const char* kRich =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY e \"x\">]>\n<!-- c -->\n"
    "<svg width=\"40\" height=\"30\" viewBox=\"0 0 80 60\"><title>t &amp; u</title>"
    "<style>.a{fill:red}</style><defs><linearGradient id=\"g\"><stop stop-color=\"blue\"/></linearGradient>"
    "<rect id=\"r\" width=\"5\" height=\"5\"/></defs>"
    "<g fill=\"green\" transform=\"translate(1,1)\"><g><path d=\"M0 0L10 10z\"/></g>"
    "<switch><circle systemLanguage=\"fr\" r=\"2\"/><ellipse rx=\"2\" ry=\"3\"/></switch></g>"
    "<a href=\"x\"><use xlink:href=\"#r\" x=\"3\" width=\"4\"/></a>"
    "<text x=\"1\" y=\"20\">A<tspan dy=\"2\">B</tspan></text>"
    "<polyline points=\"0,0 1,1\"/><line x1=\"0\" x2=\"5\"/><image href=\"data:x\"/></svg>";

TEST_F(SvgParserRobustTest, TruncatedAndFlippedDocumentsEnd) {
  const std::string rich = kRich;
  // The intact document must yield records first; otherwise a parser that rejected everything
  // would pass the loops below.
  ASSERT_GT(Parse(rich), 10);
  // Runs from the empty string up to and including the whole document.
  for (size_t n = 0; n <= rich.size(); ++n) {
    Parse(rich.substr(0, n));
    // Holds for failed parses as well: the reported count has to agree with the list. A negative
    // count is taken as zero.
    ASSERT_EQ(static_cast<size_t>(std::max(count, 0)), tags.size()) << n;
  }
  const char flips[] = {'<', '>', '/', '"', '\'', '=', ' ', '\0', '\xFF', '&', '#'};
  for (size_t i = 0; i < rich.size(); ++i) {
    for (char f : flips) {
      // Starts from a fresh copy, so exactly one byte differs each time. The zero byte stays
      // inside the text because std::string carries its length.
      std::string damaged = rich;
      damaged[i] = f;
      Parse(damaged);
      Parse(damaged, false);
    }
  }
}

TEST_F(SvgParserRobustTest, EntitiesAreNeverExpandedNorFetched) {
  testsupport::ScratchFolder dir;
  const std::string secret = "SECRET-CONTENT-4711";
  // The file has to exist: with a missing file, the checks for its text would pass even if the
  // parser did try to read it.
  dir.Write("secret.txt", std::vector<uint8_t>(secret.begin(), secret.end()));
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    // Level 1 refers to the plain "lol" and each later level to the one before, ten times over.
    // Fully expanded, lol9 would be 10^9 copies of three letters, about 3 GB.
    for (int j = 0; j < 10; ++j) laughs += "&lol" + (i > 1 ? std::to_string(i - 1) : std::string()) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<svg><title>&lol9;</title><text x=\"1\" y=\"1\">&lol9;</text></svg>";
  const std::string external =
      "<!DOCTYPE svg [<!ENTITY xxe SYSTEM \"file://" + dir.File("secret.txt") +
      "\">]><svg><title>&xxe;</title><image xlink:href=\"" + dir.File("secret.txt") + "\"/>"
      "<use xlink:href=\"" + dir.File("secret.txt") + "#a\"/></svg>";
  for (const std::string& doc : {laughs, external}) {
    EXPECT_GT(Parse(doc), 0);
    for (const TBLSVGTag& t : tags) {
      EXPECT_EQ(t.Content.find(secret), std::string::npos);
      EXPECT_LT(t.Content.size(), 4096u);
    }
    EXPECT_EQ(parser.SvgTitle().find(secret), std::string::npos);
  }
  Parse(laughs);
  // The reference stays in the title as written, neither expanded nor dropped.
  EXPECT_EQ(parser.SvgTitle(), "&lol9;");
  Parse(external);
  EXPECT_EQ(parser.SvgTitle(), "&xxe;");
}

TEST_F(SvgParserRobustTest, LoopingAndFanningUseReferencesAreBounded) {
  // Self, mutual and ancestor references.
  const std::string loops =
      "<svg><g id=\"a\"><rect/><use xlink:href=\"#a\"/><use xlink:href=\"#b\"/></g>"
      "<g id=\"b\"><circle/><use xlink:href=\"#a\"/></g><use xlink:href=\"#b\"/></svg>";
  // Each element is made a few times at most, not once per turn of a loop.
  EXPECT_GT(Parse(loops), 0);
  EXPECT_LE(count, 20);

  // Ten references per level, nine levels: 10^9 elements if expanded.
  std::string fan = "<svg><defs><rect id=\"l0\" width=\"1\" height=\"1\"/>";
  for (int i = 1; i <= 9; ++i) {
    fan += "<g id=\"l" + std::to_string(i) + "\">";
    for (int j = 0; j < 10; ++j) fan += "<use xlink:href=\"#l" + std::to_string(i - 1) + "\"/>";
    fan += "</g>";
  }
  fan += "</defs><use xlink:href=\"#l9\"/></svg>";
  EXPECT_EQ(Parse(fan), -1);
  EXPECT_EQ(parser.LastError(), "Max tag count exceeded");
  EXPECT_LE(tags.size(), static_cast<size_t>(BLGlobalSettings()->SVGParams()->MaxTagCount));

  // Fan-out of groups that make nothing is bounded as well.
  std::string empty = "<svg><defs><g id=\"l0\"></g>";
  // The innermost group is empty, so no record is ever made and the length of tags cannot trip the
  // limit. The same error shows that the expansions themselves are counted.
  for (int i = 1; i <= 9; ++i) {
    empty += "<g id=\"l" + std::to_string(i) + "\">";
    for (int j = 0; j < 10; ++j) empty += "<use xlink:href=\"#l" + std::to_string(i - 1) + "\"/>";
    empty += "</g>";
  }
  empty += "</defs><use xlink:href=\"#l9\"/></svg>";
  EXPECT_EQ(Parse(empty), -1);
  EXPECT_EQ(parser.LastError(), "Max tag count exceeded");

  // A long chain stops at the depth limit.
  std::string chain = "<svg><defs><rect id=\"c0\"/>";
  for (int i = 1; i <= 200; ++i)
    chain += "<g id=\"c" + std::to_string(i) + "\"><use xlink:href=\"#c" + std::to_string(i - 1) + "\"/></g>";
  chain += "</defs><use xlink:href=\"#c200\"/></svg>";
  // The one record is the root. The rect at the far end of the 200 links is never reached, and
  // stopping there is not an error.
  EXPECT_EQ(Parse(chain), 1);
}

TEST_F(SvgParserRobustTest, DeepNestingParsesInLinearTime) {
  auto nested = [](int depth, const std::string& attributes) {
    std::string s = "<svg>";
    s.reserve(static_cast<size_t>(depth) * (12 + attributes.size() * 2));
    for (int i = 0; i < depth; ++i) s += "<g" + attributes + "><rect/>";
    for (int i = 0; i < depth; ++i) s += "</g>";
    return s + "</svg>";
  };
  // Each document with rects at every level makes 100,001 records, so the limit has to sit above
  // that.
  BLGlobalSettings()->SVGParams()->MaxTagCount = 1000000;
  for (const std::string& attributes : {std::string(), std::string(" fill=\"red\" opacity=\"0.9\"")}) {
    SCOPED_TRACE(attributes);
    // The scanner looks at each character a few times at most; reading
    // each group whole again would look at it once per enclosing group.
    const std::string doc = nested(100000, attributes);
    // The step counter runs on across parses, so only the difference belongs to this document.
    const uint64_t before = SVGScanSteps();
    EXPECT_EQ(Parse(doc), 100001);
    // Without attributes the document is about 1.4 million characters, which allows some 11
    // million steps. Rereading each group whole would take about 7 x 10^10.
    EXPECT_LE(SVGScanSteps() - before, 8 * doc.size());
    if (!attributes.empty()) {
      // The last record sits inside all 100,000 groups, yet its styles list each attribute once.
      // Joining the levels' text would make this string grow with depth.
      EXPECT_EQ(tags.back().InheritedStyles, "fill=\"red\" opacity=\"0.9\"");
    }
  }
  // 100,000 groups with nothing else in them.
  std::string bare = "<svg>";
  for (int i = 0; i < 100000; ++i) bare += "<g>";
  bare += "<rect/>";
  for (int i = 0; i < 100000; ++i) bare += "</g>";
  bare += "</svg>";
  const uint64_t before = SVGScanSteps();
  EXPECT_EQ(Parse(bare), 2);
  EXPECT_LE(SVGScanSteps() - before, 8 * bare.size());
}

TEST_F(SvgParserRobustTest, OverflowingNumbersNeverBecomeSizes) {
  // Covers values past the range of a double (1e999), not a number, past 32-bit integers (1e12,
  // 4e9), negative sizes and extreme viewBox origins.
  const char* roots[] = {
      "<svg width=\"1e999\" height=\"NaN\">",
      "<svg width=\"1e12\" height=\"1e12\">",
      "<svg viewBox=\"-1e300 -1e300 1e308 1e308\">",
      "<svg viewBox=\"0 0 1e999 10\" width=\"-1e999\">",
      "<svg width=\"-3e9\" height=\"4e9\" viewBox=\"-2e9 -2e9 4e9 4e9\">",
  };
  for (const char* root : roots) {
    SCOPED_TRACE(root);
    // The parts overflow only in combination: the two scales multiply to 1e616, and the two dy
    // offsets of 1e308 add up to more than a double can hold.
    Parse(std::string(root) +
          "<g transform=\"scale(1e308) scale(1e308)\"><rect width=\"1e999\"/></g>"
          "<text x=\"1e999\" y=\"NaN\">a<tspan dx=\"1e999\" dy=\"1e308\">b</tspan><tspan dy=\"1e308\">c</tspan></text>"
          "<use xlink:href=\"#r\" x=\"1e999\"/><rect id=\"r\"/></svg>");
    EXPECT_TRUE(std::isfinite(parser.SvgWidth()));
    EXPECT_TRUE(std::isfinite(parser.SvgHeight()));
    EXPECT_GE(parser.SvgWidth(), 1);
    EXPECT_GE(parser.SvgHeight(), 1);
    for (const TBLSVGTag& t : tags) {
      // The search is case-sensitive, so "NaN" copied from the source does not match; lower-case
      // "inf" or "nan" would come from a number that was computed and written out.
      EXPECT_EQ(t.Content.find("inf"), std::string::npos) << t.Content;
      EXPECT_EQ(t.Content.find("nan"), std::string::npos) << t.Content;
      EXPECT_EQ(t.ActiveTransforms.find("inf"), std::string::npos) << t.ActiveTransforms;
    }
  }
}

TEST_F(SvgParserRobustTest, BitmapModeEndsOnDamagedAndHostileDocuments) {
  BLGlobalSettings()->SVGParams()->MaxLayerSize = 64;
  const std::string rich = kRich;
  TBLBitmap bitmap;
  for (size_t n = 0; n <= rich.size(); n += 3) {
    // The result is ignored, since a cut document may draw or fail. Either way the bitmap, reused
    // from the previous round, must stay within the layer limit.
    parser.ParseSVG(rich.substr(0, n), bitmap, -1, -1, true, false);
    EXPECT_LE(bitmap.Width(), 64);
    EXPECT_LE(bitmap.Height(), 64);
  }
  std::string fan = "<svg width=\"50\" height=\"50\"><defs><rect id=\"l0\" width=\"50\" height=\"50\"/>";
  for (int i = 1; i <= 9; ++i) {
    fan += "<g id=\"l" + std::to_string(i) + "\">";
    for (int j = 0; j < 10; ++j) fan += "<use xlink:href=\"#l" + std::to_string(i - 1) + "\"/>";
    fan += "</g>";
  }
  fan += "</defs><use xlink:href=\"#l9\"/></svg>";
  // Plain elements are not held to the tag limit in bitmap mode, but what use elements produce
  // still is.
  EXPECT_FALSE(parser.ParseSVG(fan, bitmap, -1, -1, true, false));
  EXPECT_EQ(parser.LastError(), "Max tag count exceeded");

  // The first document overflows in the canvas size; the second has a modest 10 x 10 canvas and
  // overflows in transforms, path points, font size and radius.
  const char* huge[] = {
      "<svg width=\"1e12\" height=\"1e12\"><rect width=\"1e12\" height=\"1e12\"/></svg>",
      "<svg width=\"10\" height=\"10\"><g transform=\"scale(1e308) scale(1e308)\"><rect width=\"5\" height=\"5\"/>"
      "<path d=\"M0 0L1e999 5z\"/><text x=\"1\" y=\"9\" font-size=\"1e300\">a</text></g>"
      "<line x2=\"NaN\" stroke=\"red\"/><circle r=\"1e999\"/></svg>",
  };
  for (const char* doc : huge) {
    SCOPED_TRACE(doc);
    parser.ParseSVG(doc, bitmap, -1, -1, true, false);
    EXPECT_LE(bitmap.Width(), 64);
    EXPECT_LE(bitmap.Height(), 64);
  }
}

// Shapes that each fill a canvas as large as a short document may claim
// (5790 x 5790) draw for minutes, 600 of them in 30 KB: the drawing stops at
// its time limit and the load fails with that reason, well before the last
// shape.
TEST_F(SvgParserRobustTest, ADrawingThatRunsPastItsTimeLimitEnds) {
  // One shape covers about 33.5 million pixels, so 600 of them come to roughly 20 billion pixel
  // blends.
  std::string doc = "<svg width=\"5790\" height=\"5790\">";
  for (int i = 0; i < 600; ++i)
    doc += "<rect width=\"5790\" height=\"5790\" fill=\"#" + std::string(i % 2 ? "f00" : "00f") +
           "\" fill-opacity=\"0.5\"/>";
  doc += "</svg>";
  TBLBitmap bitmap;
  EXPECT_FALSE(parser.ParseSVG(doc, bitmap, -1, -1, true, false));
  EXPECT_NE(parser.LastError().find("takes longer than"), std::string::npos) << parser.LastError();
  // A small drawing of the same shapes is whole.
  std::string small = "<svg width=\"64\" height=\"64\">";
  // Again 600 shapes, but only 4096 pixels each, so the limit is not on the number of shapes.
  // Reusing the parser also shows that the earlier timeout does not carry over.
  for (int i = 0; i < 600; ++i) small += "<rect width=\"64\" height=\"64\" fill=\"#00f\" fill-opacity=\"0.5\"/>";
  small += "</svg>";
  EXPECT_TRUE(parser.ParseSVG(small, bitmap, -1, -1, true, false)) << parser.LastError();
}

}  // namespace
