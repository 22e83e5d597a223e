#include "foundation/xml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace bl {
namespace {

TEST(XMLText, EscapeFollowsTheCallersRules) {
  static constexpr TXMLEscapeRules kBytes{"&<", [](uint32_t c, size_t i, size_t n) {
                                            return c < 0x20 || (c == ' ' && (i == 0 || i + 1 == n));
                                          }};
  static constexpr TXMLEscapeRules kUnicode{"&<>\"'", [](uint32_t c, size_t, size_t) { return c == 176; }, true};
  struct Case {
    const TXMLEscapeRules* rules;
    std::string in, out;
  } cases[] = {
      {&kBytes, "a&b<c>d\"e", "a&amp;b&lt;c>d\"e"},
      {&kBytes, " x\ty ", "&#32;x&#9;y&#32;"},
      {&kBytes, "\xC3\xA9\xFF", "\xC3\xA9\xFF"},  // bytes from 128 on stay, well-formed or not
      {&kBytes, std::string("a\0b", 3), "a&#0;b"},
      {&kUnicode, "<'\"&>", "&lt;&apos;&quot;&amp;&gt;"},
      {&kUnicode, "20\xC2\xB0 \xC3\xA9", "20&#176; &#x00E9;"},
      {&kUnicode, "\xF0\x9F\x98\x80", "&#x1F600;"},
      // Ill-formed bytes and characters XML does not allow are left out.
      {&kUnicode, "a\xFF" "b\x01" "c\xEF\xBF\xBE", "abc"},
      {&kUnicode, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeXMLChars(c.in, *c.rules), c.out) << c.in;
}

TEST(XMLText, ReferencesResolveByTheCallersRules) {
  const TXMLReferenceRules strict{false, SIZE_MAX, true}, lenient{true, 8, false};
  struct Case {
    std::string in, strict, lenient;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'", "&<>\"'"},
      {"&#65;&#x42;&#x0043;", "ABC", "ABC"},
      {"&#X41;", "&#X41;", "A"},
      {"&#0000000065;", "A", "&#0000000065;"},  // more digits than the lenient rules allow
      {"&#1;", "&#1;", "\x01"},                  // not an XML character
      {"&#xD800;&#x110000;", "&#xD800;&#x110000;", "&#xD800;&#x110000;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"&&&amp", "&&&amp", "&&&amp"},
      {"&nbsp; & ;", "&nbsp; & ;", "&nbsp; & ;"},
      {"&#;&#x;&#12a;", "&#;&#x;&#12a;", "&#;&#x;&#12a;"},
      {"&" + std::string(40, 'a') + ";", "&" + std::string(40, 'a') + ";", "&" + std::string(40, 'a') + ";"},
      {"plain", "plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveXMLReferences(c.in, strict), c.strict) << c.in;
    EXPECT_EQ(ResolveXMLReferences(c.in, lenient), c.lenient) << c.in;
  }
}

TEST(XMLText, ResolvingCostsWhatItReads) {
  // A ";" is looked for only a short way ahead: a text of lone "&" reads
  // in linear time.
  for (size_t n : {1000u, 4000u}) {
    uint64_t steps = 0;
    const std::string text(n, '&');
    EXPECT_EQ(ResolveXMLReferences(text, TXMLReferenceRules{}, &steps), text);
    EXPECT_GE(steps, n);
    EXPECT_LE(steps, 42 * n);
  }
}

}  // namespace
}  // namespace bl
