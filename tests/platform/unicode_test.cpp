#include "platform/rtl/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

struct Utf8Case {
  std::string_view Utf8;
  std::u16string_view Utf16;
};

// Well-formed UTF-8 and its UTF-16.
const Utf8Case kWellFormed[] = {
    {""sv, u""sv},
    {"abc"sv, u"abc"sv},
    {"a\0b"sv, u"a\0b"sv},
    {"\xC3\xA9"sv, u"\u00E9"sv},
    {"\xDF\xBF"sv, u"\u07FF"sv},
    {"\xE0\xA0\x80"sv, u"\u0800"sv},
    {"\xE2\x82\xAC"sv, u"\u20AC"sv},
    {"\xED\x9F\xBF"sv, u"\uD7FF"sv},
    {"\xEE\x80\x80"sv, u"\uE000"sv},
    {"\xEF\xBF\xBD"sv, u"\uFFFD"sv},
    {"\xEF\xBF\xBF"sv, u"\uFFFF"sv},
    {"\xF0\x90\x80\x80"sv, u"\U00010000"sv},
    {"\xF0\x9F\x98\x80"sv, u"\U0001F600"sv},
    {"\xF4\x8F\xBF\xBF"sv, u"\U0010FFFF"sv},
    {"x\xF0\x9F\x98\x80y\xC3\xA9"sv, u"x\U0001F600y\u00E9"sv},
};

// Ill-formed UTF-8: one U+FFFD per maximal ill-formed piece; a byte that
// breaks a sequence starts the next character. Checked against Python's
// UTF-8 decoder with errors="replace".
const Utf8Case kIllFormed[] = {
    {"\x80"sv, u"\uFFFD"sv},
    {"\xBF\x80"sv, u"\uFFFD\uFFFD"sv},
    {"\xC0\xAF"sv, u"\uFFFD\uFFFD"sv},          // overlong "/"
    {"\xC1\xBF"sv, u"\uFFFD\uFFFD"sv},
    {"\xE0\x80\xAF"sv, u"\uFFFD\uFFFD\uFFFD"sv},  // overlong three-byte form
    {"\xE0\x9F\xBF"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"\xED\xA0\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},  // surrogate U+D800
    {"\xED\xBF\xBF"sv, u"\uFFFD\uFFFD\uFFFD"sv},  // surrogate U+DFFF
    {"\xED\xA0\xBD\xED\xB8\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv},  // a pair, CESU style
    {"\xF0\x8F\xBF\xBF"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},  // overlong four-byte form
    {"\xF4\x90\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},  // above U+10FFFF
    {"\xF5\x80\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"\xF8\x88\x80\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"\xFE\xFF"sv, u"\uFFFD\uFFFD"sv},
    {"\xC3"sv, u"\uFFFD"sv},                    // cut at the end
    {"\xE2\x82"sv, u"\uFFFD"sv},
    {"a\xF0\x9F\x98"sv, u"a\uFFFD"sv},
    {"\xE2\x82" "A"sv, u"\uFFFDA"sv},              // interrupted: "A" survives
    {"\xC3\xC3\xA9"sv, u"\uFFFD\u00E9"sv},
    {"\xF0\x9F\xE2\x82\xAC"sv, u"\uFFFD\u20AC"sv},
    // The example of the Unicode standard's chapter on conversion.
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv, u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"sv},
};

TEST(Unicode, WellFormedUtf8RoundTripsThroughUtf16) {
  for (const auto& c : kWellFormed) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.Utf8)));
    EXPECT_TRUE(vcl::IsValidUtf8(c.Utf8));
    EXPECT_EQ(vcl::Utf8ToUtf16(c.Utf8), c.Utf16);
    EXPECT_EQ(vcl::Utf16ToUtf8(c.Utf16), c.Utf8);
  }
  EXPECT_EQ(vcl::Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Unicode, IllFormedUtf8BecomesReplacementCharacters) {
  for (const auto& c : kIllFormed) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.Utf8)));
    EXPECT_FALSE(vcl::IsValidUtf8(c.Utf8));
    EXPECT_EQ(vcl::Utf8ToUtf16(c.Utf8), c.Utf16);
    // Copied to the heap at its exact size, so a read past the end shows under ASan.
    std::vector<char> exact(c.Utf8.begin(), c.Utf8.end());
    std::string repaired = vcl::Utf16ToUtf8(vcl::Utf8ToUtf16(std::string_view(exact.data(), exact.size())));
    EXPECT_TRUE(vcl::IsValidUtf8(repaired));
    EXPECT_EQ(vcl::Utf8ToAnsi(std::string_view(exact.data(), exact.size())),
              vcl::Utf8ToAnsi(vcl::Utf16ToUtf8(c.Utf16)));
  }
}

TEST(Unicode, SequenceCutByTheViewIsNotReadBeyondIt) {
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(vcl::Utf8ToUtf16(std::string_view(euro).substr(0, 2)), u"\uFFFD");
  EXPECT_FALSE(vcl::IsValidUtf8(std::string_view(euro).substr(0, 2)));
  EXPECT_EQ(vcl::Utf8ToAnsi(std::string_view(euro).substr(0, 1)), "?");
}

TEST(Unicode, UnpairedSurrogatesInUtf16BecomeReplacementCharacters) {
  const struct {
    std::u16string Utf16;
    std::string_view Utf8;
  } cases[] = {
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"sv},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"sv},
      {{0xD800}, "\xEF\xBF\xBD"sv},
      {{0xDC00}, "\xEF\xBF\xBD"sv},
      {{0xD83D, u'A'}, "\xEF\xBF\xBD" "A"sv},
      {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {{u'x', 0xD83D}, "x\xEF\xBF\xBD"sv},
      {{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.Utf8)));
    EXPECT_EQ(vcl::Utf16ToUtf8(c.Utf16), c.Utf8);
  }
}

TEST(Unicode, Utf16BytesInBothByteOrders) {
  const std::string text = "A\xF0\x9F\x98\x80\xC3\xA9";  // "A", U+1F600, U+00E9
  const std::vector<uint8_t> le = {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0xE9, 0x00};
  const std::vector<uint8_t> be = {0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0xE9};
  EXPECT_EQ(vcl::Utf8ToUtf16LEBytes(text), le);
  EXPECT_EQ(vcl::Utf8ToUtf16BEBytes(text), be);
  EXPECT_EQ(vcl::Utf16LEBytesToUtf8(le.data(), le.size()), text);
  EXPECT_EQ(vcl::Utf16BEBytesToUtf8(be.data(), be.size()), text);

  // An odd count leaves the last byte out; the exact-size heap copy lets
  // ASan see a read of it.
  std::vector<uint8_t> odd = le;
  odd.push_back(0x42);
  EXPECT_EQ(vcl::Utf16LEBytesToUtf8(odd.data(), odd.size()), text);
  std::vector<uint8_t> halfPair = {0x3D, 0xD8, 0x00};
  EXPECT_EQ(vcl::Utf16LEBytesToUtf8(halfPair.data(), halfPair.size()), "\xEF\xBF\xBD");
  std::vector<uint8_t> one = {0x41};
  EXPECT_EQ(vcl::Utf16BEBytesToUtf8(one.data(), one.size()), "");

  // A byte-order mark is text to these routines, and NUL is kept.
  const std::vector<uint8_t> marked = {0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00};
  EXPECT_EQ(vcl::Utf16LEBytesToUtf8(marked.data(), marked.size()), "\xEF\xBB\xBF" "A\0"sv);
  EXPECT_EQ(vcl::Utf16LEBytesToUtf8(nullptr, 0), "");
  EXPECT_EQ(vcl::Utf16BEBytesToUtf8(nullptr, 8), "");
  // Ill-formed UTF-8 is repaired on the way out, too.
  EXPECT_EQ(vcl::Utf8ToUtf16BEBytes("\xC0" "A"), (std::vector<uint8_t>{0xFF, 0xFD, 0x00, 0x41}));
}

// Windows-1252 bytes 0x80..0x9F, from Python's cp1252 codec. Python leaves
// 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined; they map to the C1 control of
// the same number, as the system's table does.
const char16_t kCp1252Upper[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

TEST(Unicode, AnsiBytesMapLikeWindows1252) {
  for (int b = 0; b < 256; ++b) {
    char16_t expected = b >= 0x80 && b < 0xA0 ? kCp1252Upper[b - 0x80] : static_cast<char16_t>(b);
    std::string utf8 = vcl::AnsiToUtf8(std::string(1, static_cast<char>(b)));
    EXPECT_EQ(vcl::Utf8ToUtf16(utf8), std::u16string(1, expected)) << "byte " << b;
    EXPECT_TRUE(vcl::IsValidUtf8(utf8));
  }
  EXPECT_EQ(vcl::AnsiToUtf8("Caf\xE9 \x80 \x93ok\x94"), "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cok\xE2\x80\x9D");
}

TEST(Unicode, Utf8ToAnsiRoundTripsEveryByteAndMarksTheRest) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(vcl::Utf8ToAnsi(vcl::AnsiToUtf8(all)), all);

  const struct {
    std::string_view Utf8;
    std::string_view Ansi;
  } cases[] = {
      {"\xC4\x80\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xBF"sv, "?\x80?\xFF"sv},  // U+0100 € U+1F600 ÿ
      {"\xC2\x80"sv, "?"sv},       // U+0080 has no byte: 0x80 is the euro sign
      {"\xC2\x81"sv, "\x81"sv},    // the undefined bytes come back
      {"\xE2\x80\x9C"sv, "\x93"sv},
      {"\xC5\xB8"sv, "\x9F"sv},    // U+0178
      {"\xEF\xBF\xBD"sv, "?"sv},
      {"a\0b"sv, "a\0b"sv},
      {"\xE2\x82" "A"sv, "?A"sv},
      {"\xC0\xAF"sv, "??"sv},
      {"\xED\xA0\x80"sv, "???"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.Utf8)));
    EXPECT_EQ(vcl::Utf8ToAnsi(c.Utf8), c.Ansi);
  }
}

}  // namespace
