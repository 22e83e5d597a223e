// The SVG reader's style cascade, lengths, font sizes and colours.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "formats/vector/svg.h"
#include "platform/graphics/colors.h"
#include "tests/support/format_settings.h"

namespace {

using bl::TBLSVGDefinitions;
using bl::TBLSVGStyleProperties;
using bl::TColor;

// Sets the unit-wide values for one test and puts the start values back.
class SvgStyles : public ::testing::Test {
protected:
  void SetUp() override {
    bl::SetSVGCurrentColor(0);
    bl::SetSVGPercentReference(bl::TDPoint(0, 0));
  }
  void TearDown() override { SetUp(); }
};

TBLSVGStyleProperties Walk(std::string_view text, bool whole = false) {
  TBLSVGStyleProperties p;
  std::string unused;
  bl::ReadStyleAttributes(text, "", unused, whole, p);
  return p;
}

// ---- Lengths and font sizes

struct LengthCase {
  const char* Text;
  bool Vertical;
  double Expected;
};

TEST_F(SvgStyles, LengthsInEveryUnitAgainstAViewBoxOf400By200) {
  bl::SetSVGPercentReference(bl::TDPoint(400, 200));
  const LengthCase cases[] = {
      {"12", false, 12},           {" 7.5 ", false, 7.5},        {"-3", true, -3},
      {"10px", false, 10},         {"1in", false, 96},           {"2.54cm", false, 96.0},
      {"10mm", false, 37.795},     {"12pt", false, 15.9996},     {"2pc", false, 32},
      {"2em", false, 36},          {"50%", false, 200},          {"50%", true, 100},
      {"5 px", false, 5},          {"1e2px", false, 100},
      // Units are exact in case; anything else is the default.
      {"10PX", false, -1},         {"1In", false, -1},           {"px", false, -1},
      {"abc", false, -1},          {"", false, -1},              {"10 %x", false, -1},
      // Overflowing numbers are no usable length.
      {"1e999", false, -1},        {"1e999px", false, -1},       {"1e308in", false, -1},
  };
  for (const LengthCase& c : cases)
    EXPECT_NEAR(bl::ParseLength(c.Text, c.Vertical, -1), c.Expected, 0.01) << '"' << c.Text << '"';
}

TEST_F(SvgStyles, PercentagesAreZeroBeforeTheRootIsRead) {
  EXPECT_EQ(bl::ParseLength("50%", false, -1), 0);
  EXPECT_EQ(bl::ParseLength("50%", true, -1), 0);
}

TEST_F(SvgStyles, FontSizes) {
  const struct {
    const char* Text;
    double Expected;
  } cases[] = {
      {"12", 12},
      {"2em", 32},  // a length would be 36
      {"medium", 12 * 1.3333333333333333},
      {"xx-small", 6 * 1.3333333333333333},
      {"x-small", 8 * 1.3333333333333333},
      {"small", 10 * 1.3333333333333333},
      {"large", 14 * 1.3333333333333333},
      {"x-large", 24.0},
      {"xx-large", 32.0},
      {"12pt", 15.9996},
      {"10px", 10},
      {"Medium", -1},
      {"em", -1},
      {"1e999", -1},
      {"1e999em", -1},
  };
  for (const auto& c : cases) EXPECT_NEAR(bl::ParseFontSize(c.Text, -1), c.Expected, 1e-9) << c.Text;
  EXPECT_NEAR(bl::ParseFontSize("medium", -1), 16, 1e-9);
}

// ---- Colours

TEST_F(SvgStyles, Colours) {
  constexpr TColor kDefault = 0x123456;
  const struct {
    const char* Text;
    TColor Expected;
  } cases[] = {
      {"rgb(255,0,0)", vcl::clRed},
      {"rgb( 0 , 0 , 255 )", 0xFF0000},
      {"rgba(0,255,0,0.5)", 0x00FF00},  // alpha is ignored
      {"rgb(256,257,-1)", 0x00FFFF},    // clamped to the range
      // Percentages of 255, as cairo writes them.
      {"rgb(100%,0%,0%)", vcl::clRed},
      {"rgb(18.039216%,20.392157%,21.176471%)", 0x36342E},
      {"rgb(50% 10% 30%)", 0x4D1A80},
      {"rgba(0%, 100%, 0%, 0.5)", 0x00FF00},
      {"rgb(150%,-5%,0%)", 0x0000FF},  // clamped
      {"rgb(100%,0,0)", kDefault},     // all percentages or none
      {"rgb(10%,20%)", kDefault},
      {"rgb(x%,0%,0%)", kDefault},
      {"rgb(%,0%,0%)", kDefault},
      {"rgb(1.5,0,0)", kDefault},
      {"rgb(1,2)", kDefault},
      {"rgb(99999999999,0,0)", kDefault},
      {"rgb(1,2,3,4,5,6,7,8,9)", kDefault},  // more numbers than a list holds
      {"rgb(", kDefault},
      {"red", vcl::clRed},
      {"ReD", vcl::clRed},
      {"AliceBlue", 0xFFF8F0},  // only a web colour name
      {"#00ff00", vcl::clLime},
      {"#f00", vcl::clRed},
      {"none", vcl::clNone},
      {"transparent", vcl::clNone},
      {"currentColor", kDefault},
      {"url(#g)", kDefault},
      {"bogus", kDefault},
      {"", kDefault},
  };
  for (const auto& c : cases) EXPECT_EQ(bl::ParseColor(c.Text, kDefault), c.Expected) << c.Text;
}

// ---- The attribute walker

TEST_F(SvgStyles, APriorityMarkIsNoPartOfTheValue) {
  const auto p = Walk(R"(<rect style="fill: #f00 !important; stroke:blue ! IMPORTANT;opacity:.5!important">)");
  EXPECT_EQ(p.Fill, "#f00");
  EXPECT_EQ(p.Stroke, "blue");
  EXPECT_EQ(p.Opacity, ".5");
  EXPECT_EQ(Walk("{fill:red !important}").Fill, "red");
  // Only in declarations: an attribute keeps what it says.
  EXPECT_EQ(Walk(R"(<rect fill="red !important">)").Fill, "red !important");
  EXPECT_EQ(Walk(R"~(<rect style="fill:url(#a!b)">)~").Fill, "url(#a!b)");
}

TEST_F(SvgStyles, AStyleAttributeCountsAtItsPlace) {
  EXPECT_EQ(Walk(R"(<rect style="fill:red" fill="blue"/>)").Fill, "blue");
  EXPECT_EQ(Walk(R"(<rect fill="blue" style="fill:red"/>)").Fill, "red");
  EXPECT_EQ(Walk(R"(<rect style="fill:red;stroke:blue" stroke="lime">)").Stroke, "lime");
  EXPECT_EQ(Walk(R"(<rect STYLE="Fill : red ; ; stroke-width:3">)").Fill, "red");
}

TEST_F(SvgStyles, WalkerReadsTheEightPropertiesFromAttributesAndBlocks) {
  const TBLSVGStyleProperties p = Walk(
      "<text\tstroke-width = '2' stroke=blue FILL=\"red\" font-family=\" 'Courier New', Arial \"\n"
      " font-size=\"12pt\" font-style=\"italic\" font-weight=\"bold\" x=\"1\">Hi</text>");
  EXPECT_EQ(p.StrokeWidth, "2");
  EXPECT_EQ(p.Stroke, "blue");
  EXPECT_EQ(p.Fill, "red");
  // Quotes and blanks go at both ends of the whole value only.
  EXPECT_EQ(p.FontFamily, "Courier New', Arial");
  EXPECT_EQ(p.FontSize, "12pt");
  EXPECT_EQ(p.FontStyle, "italic");
  EXPECT_EQ(p.FontWeight, "bold");

  const TBLSVGStyleProperties b = Walk("{fill: red; stroke : blue ;font-size:2em}");
  EXPECT_EQ(b.Fill, "red");
  EXPECT_EQ(b.Stroke, "blue");
  EXPECT_EQ(b.FontSize, "2em");
}

TEST_F(SvgStyles, OnlyTheStartTagCountsUnlessTheWholeElementIsAsked) {
  const char* g = R"(<g fill="red"><rect fill="blue"/></g>)";
  EXPECT_EQ(Walk(g).Fill, "red");
  EXPECT_EQ(Walk(g, true).Fill, "blue");
  // An attribute-form text (inherited styles) has no ">" at all.
  EXPECT_EQ(Walk(R"(stroke="red" fill="lime" fill="blue")").Fill, "blue");
}

TEST_F(SvgStyles, ValuesAreDecodedAsTheyLeaveTheMarkup) {
  EXPECT_EQ(Walk(R"(<text font-family="A &amp; B">)").FontFamily, "A & B");
  EXPECT_EQ(Walk(R"(<text style="font-family:&quot;X&quot;;fill:&#x72;ed">)").Fill, "red");
  EXPECT_EQ(Walk(R"(<text style="font-family:&quot;X&quot;">)").FontFamily, "\"X\"");
  // Decoded once: an escaped entity stays an entity text.
  EXPECT_EQ(Walk(R"(<text font-family="&amp;lt;">)").FontFamily, "&lt;");
  EXPECT_EQ(Walk("{font-family: A &amp; B}").FontFamily, "A & B");
}

TEST_F(SvgStyles, ALongAttributeListIsWalkedOnce) {
  // Inherited styles of deep nesting: many attributes and no "/" or ">".
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "fill=\"#" + std::to_string(100000 + i) + "\" ";
  EXPECT_EQ(Walk(text).Fill, "#149999");
}

TEST_F(SvgStyles, FillOpacityScalesOpacity) {
  const struct {
    const char* Text;
    const char* Opacity;
  } cases[] = {
      {R"(<rect fill-opacity="0.5" opacity="0.5">)", "0.25"},
      {R"(<rect style="opacity:0.8" fill-opacity="0.5">)", "0.4"},
      {R"(<rect fill-opacity="0.4">)", "0.4"},
      {R"(<rect opacity="0.3">)", "0.3"},
      {R"(<rect opacity="abc" fill-opacity="0.5">)", "abc"},
      {R"(<rect>)", ""},
      {R"(<rect opacity="1e999" fill-opacity="0.5">)", "0.5"},
      {R"(<rect opacity="1e999">)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(c.Text).Opacity, c.Opacity) << c.Text;

  // The product is written with "." whatever the user's settings say.
  testsupport::GlobalSettings comma(testsupport::Settings(",", "."));
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  std::string restore = saved ? saved : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(Walk(R"(<rect fill-opacity="0.5" opacity="0.5">)").Opacity, "0.25");
  std::setlocale(LC_NUMERIC, restore.c_str());
}

TEST_F(SvgStyles, CurrentColourFollowsColorPropertiesInReadingOrder) {
  EXPECT_EQ(Walk(R"(<rect color="#00ff00" fill="currentcolor" stroke="currentcolor">)").Fill, "#00FF00");
  EXPECT_EQ(bl::SVGCurrentColor(), vcl::clLime);
  // The colour in force is the last one met before the property.
  EXPECT_EQ(Walk(R"(<rect style="COLOR:red" fill="currentcolor">)").Fill, "#FF0000");
  // A colour met later does not reach back; it holds for what follows.
  EXPECT_EQ(Walk(R"(<rect fill="currentcolor" color="blue">)").Fill, "#FF0000");
  EXPECT_EQ(Walk(R"(<rect fill="currentcolor">)").Fill, "#0000FF");
  // Any spelling is the current colour.
  EXPECT_EQ(Walk(R"(<rect fill="currentColor">)").Fill, "#0000FF");
  EXPECT_EQ(Walk(R"(<rect stroke="CURRENTCOLOR">)").Stroke, "#0000FF");
  // A transparent current colour stays transparent.
  EXPECT_EQ(Walk(R"(<rect color="transparent" fill="currentcolor">)").Fill, "none");
  // A colour the walker cannot read keeps the one before.
  bl::SetSVGCurrentColor(vcl::clRed);
  Walk(R"(<g color="bogus">)");
  EXPECT_EQ(bl::SVGCurrentColor(), vcl::clRed);
}

TEST_F(SvgStyles, StyleValuesByName) {
  // Start tag: the last value there wins.
  EXPECT_EQ(bl::GetStyleValue(R"(<path fill-rule="nonzero" style="fill-rule:evenodd">)", "fill-rule", false),
            "evenodd");
  EXPECT_EQ(bl::GetStyleValue(R"(<g><path fill-rule="evenodd"/></g>)", "fill-rule", false), "");
  EXPECT_EQ(bl::GetStyleValue(R"(<text dominant-baseline = 'middle'>)", "Dominant-Baseline", false), "middle");
  // Whole element: the first value anywhere wins.
  const char* gradient = R"(<linearGradient id="g"><stop offset="0" style="stop-color:blue;stop-color:lime"/>)"
                         R"(<stop offset="1" stop-color="red"/></linearGradient>)";
  EXPECT_EQ(bl::GetStyleValue(gradient, "stop-color", true), "blue");
  EXPECT_EQ(bl::GetStyleValue(gradient, "stop-color", false), "");
  // A searched name is handed back, not applied.
  bl::TBLSVGStyleProperties p;
  std::string value;
  bl::ReadStyleAttributes(R"(<rect fill="red">)", "fill", value, false, p);
  EXPECT_EQ(value, "red");
  EXPECT_EQ(p.Fill, "");
  // "==" is not an attribute's "=".
  EXPECT_EQ(bl::GetStyleValue(R"(<a x=="1" fill="red">)", "fill", false), "red");
  // A quoted value keeps its "/" and what follows it is still read; an
  // unquoted one ends at the "/" that closes the tag.
  const char* image = R"(<image xlink:href="data:image/png;base64,iVB/Rw0K==" opacity="0.5"/>)";
  EXPECT_EQ(bl::GetStyleValue(image, "opacity", false), "0.5");
  EXPECT_EQ(bl::GetStyleValue(image, "xlink:href", false), "data:image/png;base64,iVB/Rw0K==");
  EXPECT_EQ(bl::GetStyleValue(R"(<g font-family="A/B">)", "font-family", false), "A/B");
  EXPECT_EQ(bl::GetStyleValue("<rect fill=red/>", "fill", false), "red");
}

// ---- Class rules

TEST_F(SvgStyles, ClassRules) {
  const TBLSVGDefinitions defs = {
      "<style>rect { fill: lime }\n.warn { fill: red }\n.big{stroke-width:3;}\n.empty { }</style>",
      "<style>.warn { fill: blue }</style>",
      "<style>.a,.b{fill:#f00}.c ,\n.d\t{stroke:blue}\n.e\n{opacity:.5}</style>",
  };
  const struct {
    const char* Element;
    const char* Styles;
  } cases[] = {
      {R"(<rect class="warn"/>)", "fill: red;"},
      {R"(<rect class=" warn  big "/>)", "fill: red;stroke-width:3;"},
      {R"(<rect class="war"/>)", ""},  // no partial class names
      // Each selector of a group takes the group's rule.
      {R"(<rect class="a"/>)", "fill:#f00;"},
      {R"(<rect class="b"/>)", "fill:#f00;"},
      {R"(<rect class="c"/>)", "stroke:blue;"},
      {R"(<rect class="d"/>)", "stroke:blue;"},
      {R"(<rect class="e"/>)", "opacity:.5;"},
      {R"(<rect class="ab"/>)", ""},
      {R"(<rect class="empty"/>)", ""},
      {R"(<rect class="other"/>)", ""},
      {R"(<rect/>)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bl::GetClassStyles(c.Element, defs), c.Styles) << c.Element;

  // A crafted list of names is read only so far.
  std::string many = "<rect class=\"";
  for (int i = 0; i < 100; ++i) many += "x" + std::to_string(i) + " ";
  EXPECT_EQ(bl::GetClassStyles(many + "warn\"/>", defs), "");

  // Only the first entry naming a class counts.
  const TBLSVGDefinitions twice = {"<style>.warn {}</style>", "<style>.warn{fill:red}</style>"};
  EXPECT_EQ(bl::GetClassStyles(R"(<rect class="warn"/>)", twice), "");
}

TEST_F(SvgStyles, CascadeInheritedThenClassThenOwnTag) {
  const TBLSVGDefinitions defs = {"<style>.warn { fill: red; stroke: blue }</style>"};
  const std::string element = R"(<rect class="warn" stroke="lime"/>)";
  TBLSVGStyleProperties p;
  std::string unused;
  bl::ReadStyleAttributes(R"(fill="yellow" stroke-width="4")", "", unused, false, p);
  bl::ReadStyleAttributes("{" + bl::GetClassStyles(element, defs) + "}", "", unused, false, p);
  bl::ReadStyleAttributes(element, "", unused, false, p);
  EXPECT_EQ(p.StrokeWidth, "4");
  EXPECT_EQ(p.Fill, "red");
  EXPECT_EQ(p.Stroke, "lime");
}

// ---- Gradients as their first stop

struct FillCase {
  const char* Fill;
  const char* Opacity;
  const char* ExpectedFill;
  const char* ExpectedOpacity;
};

TEST_F(SvgStyles, AGradientFillIsItsFirstStop) {
  const TBLSVGDefinitions defs = {
      R"(<linearGradient grid="g"><stop stop-color="red"/></linearGradient>)",
      R"(<linearGradient id="g"><stop offset="0" stop-color="blue" stop-opacity="0.5"/>)"
      R"(<stop offset="1" stop-color="red"/></linearGradient>)",
      R"(<radialGradient id="r" xlink:href="#g"/>)",
      R"(<linearGradient id="styled"><stop style="stop-color:#00ff00"/></linearGradient>)",
      R"(<linearGradient id="nostop"/>)",
  };
  const FillCase cases[] = {
      {"url(#g)", "0.8", "blue", "0.4"},
      {"url(#g)", "", "blue", "0.5"},
      {"url('#g')", "", "blue", "0.5"},
      {"url(\"#g\")", "", "blue", "0.5"},
      {"url(#g) red", "1", "blue", "0.5"},
      {"url( #r )", "1", "blue", "0.5"},  // stops taken from another gradient
      {"url(#styled)", "1", "#00ff00", "1"},
      {"url(#nostop)", "1", "url(#nostop)", "1"},
      {"url(#missing)", "1", "url(#missing)", "1"},
      {"red", "1", "red", "1"},
  };
  for (const FillCase& c : cases) {
    std::string fill, opacity = c.Opacity;
    bl::ResolveFillReference(c.Fill, "<rect/>", defs, fill, opacity);
    EXPECT_EQ(fill, c.ExpectedFill) << c.Fill;
    EXPECT_EQ(opacity, c.ExpectedOpacity) << c.Fill;
  }
  std::string fill, opacity;
  bl::ResolveFillReference("url(#g)", "<rect/>", defs, fill, opacity);
  EXPECT_EQ(bl::ParseColor(fill, vcl::clRed), 0xFF0000);
}

TEST_F(SvgStyles, GradientReferenceLoopsEnd) {
  const TBLSVGDefinitions defs = {
      R"(<linearGradient id="a" xlink:href="#b"/>)",
      R"(<linearGradient id="b" xlink:href="#c"/>)",
      R"(<linearGradient id="c" xlink:href="#a"/>)",
      R"(<linearGradient id="self" xlink:href="#self"/>)",
  };
  for (const char* ref : {"url(#a)", "url(#self)"}) {
    std::string fill, opacity = "1";
    bl::ResolveFillReference(ref, "<rect/>", defs, fill, opacity);
    EXPECT_EQ(fill, ref);
    EXPECT_EQ(bl::ParseColor(fill, vcl::clRed), vcl::clRed);
  }

  // Chains are followed a few steps only: g0 to g3 reach the stop of g4,
  // a chain of 40 references is cut before its end.
  TBLSVGDefinitions chain;
  for (int i = 0; i < 40; ++i)
    chain.push_back("<linearGradient id=\"g" + std::to_string(i) + "\" xlink:href=\"#g" + std::to_string(i + 1) +
                    "\"/>");
  chain.push_back(R"(<linearGradient id="g40"><stop stop-color="blue"/></linearGradient>)");
  chain[4] = R"(<linearGradient id="g4"><stop stop-color="lime"/></linearGradient>)";
  std::string fill, opacity;
  bl::ResolveFillReference("url(#g0)", "<rect/>", chain, fill, opacity);
  EXPECT_EQ(fill, "lime");
  bl::ResolveFillReference("url(#g5)", "<rect/>", chain, fill, opacity);
  EXPECT_EQ(fill, "url(#g5)");
}

// ---- Shared values per thread

TEST_F(SvgStyles, EachThreadHasItsOwnCurrentColourAndReference) {
  bl::SetSVGPercentReference(bl::TDPoint(400, 200));
  bl::SetSVGCurrentColor(vcl::clRed);
  double other = 0;
  std::string otherFill;
  std::thread t([&] {
    bl::SetSVGPercentReference(bl::TDPoint(100, 100));
    other = bl::ParseLength("50%", false, -1);
    otherFill = Walk(R"(<rect fill="currentcolor">)").Fill;
    bl::SetSVGCurrentColor(vcl::clLime);
  });
  t.join();
  EXPECT_EQ(other, 50);
  EXPECT_EQ(otherFill, "#000000");
  EXPECT_EQ(bl::ParseLength("50%", false, -1), 200);
  EXPECT_EQ(bl::SVGCurrentColor(), vcl::clRed);
}

}  // namespace
