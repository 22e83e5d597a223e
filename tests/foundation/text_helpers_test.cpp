/*
 * Pins down the text helpers by tables of inputs and exact results: number text and parsing, range
 * checks, GPS text, string functions and the ASCII85 and RunLength encoders. Locale-dependent
 * functions get their separators as an argument, while the locale-independent ones run under a
 * global comma locale that must not show in their output. Expected decimals are written with a
 * point and comma and translated by Localized, so one table serves several separator sets. The
 * encoders are checked by tables, by size bounds and finally by decoding their output with
 * ghostscript and Python, which the tests run as external programs.
 */
#include "foundation/text_helpers.h"

#include "foundation/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>

#include "platform/rtl/exceptions.h"
#include "tests/support/exceptions.h"
#include "tests/support/format_settings.h"

namespace {

using vcl::TFormatSettings;

using testsupport::Localized;
using testsupport::Settings;

using testsupport::GlobalSettings;

using testsupport::MessageOf;

// ---- Locale-independent number text ----------------------------------

TEST(PointText, IgnoresTheUserLocale) {
  // The global decimal separator is a comma here, so a helper that consulted it would write 1,50
  // instead of 1.50.
  GlobalSettings pinned(Settings(",", "."));
  // 1234567.25 is exact in binary, so one decimal is a true tie, and it goes up to .3.
  EXPECT_EQ(bl::FormatInvariant("%.2f %.1n %g %d", {1.5, 1234567.25, 0.25, 7}), "1.50 1,234,567.3 0.25 7");
  EXPECT_EQ(bl::FormatInvariantA("%.3e", {-1234.5}), "-1.23E+003");
  EXPECT_EQ(bl::FloatToStrPoint(-2.5), "-2.5");
  EXPECT_EQ(bl::FloatToAnsiStrPoint(1.5e-7), "1.5E-7");
  // The sum is slightly above 0.3 as a double; the text has few enough digits to hide that.
  EXPECT_EQ(bl::FloatToWideStrPoint(0.1 + 0.2), "0.3");
  double value = 0;
  EXPECT_TRUE(bl::TryParseFloatPoint(" 2.25 ", value));
  EXPECT_EQ(value, 2.25);
  // The comma is refused even though it is the global decimal separator at this point.
  EXPECT_FALSE(bl::TryParseFloatPoint("2,25", value));
}

TEST(PointText, MultibyteDecimalSeparatorBecomesAPoint) {
  // U+066B takes two bytes in UTF-8; both must give way to the single point, with no stray byte
  // left over.
  TFormatSettings arabic = Settings("\u066b", "\u066c");
  EXPECT_EQ(bl::FloatToStrPoint(1234.5, arabic), "1234.5");
  EXPECT_EQ(bl::FloatToStrPoint(1e20, arabic), "1E20");
}

TEST(ParseFloat, TriesTheOtherSeparatorOnce) {
  struct Case {
    const char* text;
    double dotLocale, commaLocale;  // NaN where the default (7) comes back
  };
  // NaN marks the failing cases. It equals nothing, itself included, so the loop has to ask isnan.
  const double fail = std::nan("");
  const Case cases[] = {
      {"1,5", 1.5, 1.5},
      {"1.5", 1.5, 1.5},
      {" -2.5e3 ", -2500, -2500},
      {"abc", fail, fail},
      {"", fail, fail},
      {"1,000.5", fail, fail},   // only the first "," is turned
      {"1.000,5", fail, fail},   // no thousands separators either way
      {"1.2.3", fail, fail},
  };
  const TFormatSettings dot = Settings(".", ","), comma = Settings(",", ".");
  for (const auto& c : cases) {
    // Each text is read under both locales; the pairs hold pointers, which avoids copying the
    // settings.
    for (auto [fs, expected] : {std::pair{&dot, c.dotLocale}, std::pair{&comma, c.commaLocale}}) {
      // No case parses to 7, so a result of 7 can only be the default. ParseFloat must raise for
      // exactly the same texts.
      double got = bl::ParseFloatDef(c.text, 7, *fs);
      EXPECT_EQ(got, std::isnan(expected) ? 7 : expected) << c.text << " in " << fs->DecimalSeparator;
      if (std::isnan(expected)) {
        EXPECT_EQ(MessageOf([&] { bl::ParseFloat(c.text, *fs); }), "Not a float") << c.text;
      } else {
        EXPECT_EQ(bl::ParseFloat(c.text, *fs), expected) << c.text;
      }
    }
  }
  EXPECT_THROW(bl::ParseAnsiFloat("x"), vcl::EConvertError);
  EXPECT_EQ(bl::ParseAnsiFloatDef("x", -1), -1);
}

// One set of separators; printed by name so test listings stay readable.
struct Separators {
  // GoogleTest finds PrintTo through the argument's type; without it a failing case would be
  // listed as raw bytes.
  std::string name;
  TFormatSettings fs;
  friend void PrintTo(const Separators& s, std::ostream* os) { *os << s.name; }
};

class DecimalsText : public ::testing::TestWithParam<Separators> {
protected:
  const TFormatSettings& Fs() const { return GetParam().fs; }
};

// The sets differ in byte length: one byte each, then a thousands separator of three bytes in
// UTF-8, then two separators of two bytes each. Code that treats a separator as a single char
// fails on the later sets.
INSTANTIATE_TEST_SUITE_P(Separators, DecimalsText,
                         ::testing::Values(Separators{"DotComma", Settings(".", ",")},
                                           Separators{"CommaNarrowNoBreakSpace", Settings(",", "\u202f")},
                                           Separators{"ArabicSigns", Settings("\u066b", "\u066c")}),
                         [](const auto& info) { return info.param.name; });

TEST_P(DecimalsText, FloatToStrDecimalsCutsAndKeepsSmallValuesReadable) {
  struct Case {
    int32_t decimals;
    bool trim;
    double value;
    const char* expected;
  };
  // In the first case three zeros follow the point, so two decimals grow to five: 0.00012. A
  // negative count acts as 0, which turns 2.5 into 3. The value 1e-11 lies beyond the limit of ten
  // decimals, and trimming leaves a plain 0.
  const Case cases[] = {
      {2, true, 0.000123, "0.00012"},  // a decimal more for each leading zero
      {2, true, 3, "3"},
      {2, false, 3, "3.00"},
      {2, false, 0.129, "0.12"},  // cut, not rounded
      {2, false, 1234.5678, "1,234.57"},  // Format rounded before the cut had nothing to do
      {2, true, 1234.5, "1,234.5"},
      {2, true, 0, "0"},
      {2, false, 0, "0.00"},  // zero does not keep ten decimals
      {12, false, 0.5, "0.5000000000"},  // decimals are limited to 10
      {-3, false, 2.5, "3"},
      {3, true, 0.00000000001, "0"},
      {2, true, -0.5, "-0.5"},
  };
  for (const auto& c : cases) {
    // The old content must be replaced, not appended to.
    std::string text = "junk";
    bl::FloatToStrDecimals(c.decimals, c.trim, text, c.value, Fs());
    EXPECT_EQ(text, Localized(c.expected, Fs())) << c.expected;
  }
}

TEST_P(DecimalsText, FormatIntGroupedRoundsToSignificantDigitsTiesToEven) {
  struct Case {
    int64_t value;
    int32_t digits;
    const char* expected;
  };
  // The digit count covers the characters kept from the left, and the rest is rounded. 1235000 to
  // 3 is 123.5 units of 10,000, a tie that goes to the even 124; 1245000 is 124.5 and stays at
  // 124, while 1245001 is past the tie and gives 125. For -5 with 1 the sign uses up the only
  // character, so the number rounds to 0. The largest int64 rounded to 18 digits ends in 810,
  // which no longer fits an int64, so the result can't pass through that type.
  const Case cases[] = {
      {1234567, 3, "1,230,000"},
      {1235000, 3, "1,240,000"},
      {1245000, 3, "1,240,000"},
      {1245001, 3, "1,250,000"},
      {-1234567, 3, "-1,200,000"},  // the "-" counts as one of the characters
      {999, 0, "999"},
      {999, 3, "999"},
      {-5, 1, "0"},
      {0, 2, "0"},
      {std::numeric_limits<int64_t>::max(), 18, "9,223,372,036,854,775,810"},
      {std::numeric_limits<int64_t>::min(), 2, "-9,000,000,000,000,000,000"},
      {std::numeric_limits<int64_t>::max(), 0, "9,223,372,036,854,775,807"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bl::FormatIntGrouped(c.value, c.digits, Fs()), Localized(c.expected, Fs())) << c.expected;
}

TEST(FloatToFraction, Table) {
  struct Case {
    double value;
    int32_t num, den;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The sign sits on the numerator and the denominator stays positive. Values too small or too
  // large for the fraction are replaced by 1/999999999 or 999999999/1 with their sign, and NaN
  // gives 0/1. The limit is not applied to everything above 999999999: 2147483647 and 1/1073741824
  // fit 32 bits and come back exactly.
  const Case cases[] = {
      {0.5, 1, 2},
      {2, 2, 1},
      {-0.25, -1, 4},
      {0, 0, 1},
      {1.0 / 3, 1, 3},
      {0.1, 1, 10},
      {72.5, 145, 2},
      {1e-20, 1, 999999999},
      {-1e-20, -1, 999999999},
      {std::ldexp(1.0, -30), 1, 1073741824},
      {2147483647, 2147483647, 1},
      {3e9, 999999999, 1},  // whole but beyond the 32-bit numerator
      {-1e18, -999999999, 1},
      {3e9 + 0.5, 999999999, 1},
      {1e20, 999999999, 1},
      {inf, 999999999, 1},
      {-inf, -999999999, 1},
      {std::nan(""), 0, 1},
  };
  for (const auto& c : cases) {
    // Neither output is expected to be -7, so this shows that both are written, even for NaN and
    // infinity.
    int32_t num = -7, den = -7;
    bl::FloatToFraction(num, den, c.value, 5e-9);
    EXPECT_EQ(num, c.num) << c.value;
    EXPECT_EQ(den, c.den) << c.value;
  }
}

TEST(FloatToFraction, ApproximatesWithinPrecisionOrStopsAtThirtyTwoBits) {
  // The fixed seed repeats the same random sequence, so a failing value can be met again.
  std::mt19937_64 random(42);
  for (int i = 0; i < 2000; ++i) {
    double value = std::uniform_real_distribution<double>(-1000, 1000)(random);
    int32_t num = 0, den = 0;
    bl::FloatToFraction(num, den, value, 5e-9);
    // A zero or negative denominator would make the division below meaningless, so it stops the
    // test.
    ASSERT_GT(den, 0);
    EXPECT_LT(std::fabs(value - static_cast<double>(num) / den), 5e-9) << value;
  }
  // A precision nothing reaches still ends, with the last convergent that fits.
  int32_t num = 0, den = 0;
  bl::FloatToFraction(num, den, std::numbers::pi, 0);
  EXPECT_NEAR(static_cast<double>(num) / den, std::numbers::pi, 1e-15);
}

// ---- Range checks, Booleans, GUIDs -------------------------------------

TEST(RangeChecks, PassInRangeAndRaiseWithTheirMessage) {
  // Each limit is taken at its last accepted value here and one step beyond it further down, such
  // as 2147483647 against 2147483648.
  EXPECT_EQ(bl::Int64ToInt32Checked(-2147483648LL), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(bl::Int64ToInt32Checked(2147483647), 2147483647);
  EXPECT_EQ(bl::Int64ToDWordChecked(4294967295LL), 4294967295u);
  EXPECT_EQ(bl::Int64ToWordChecked(65535), 65535);
  EXPECT_EQ(MessageOf([] { bl::Int64ToInt32Checked(2147483648LL); }), "Integer out of range");
  EXPECT_EQ(MessageOf([] { bl::Int64ToInt32Checked(-2147483649LL); }), "Integer out of range");
  EXPECT_EQ(MessageOf([] { bl::Int64ToDWordChecked(4294967296LL); }), "DWord out of range");
  EXPECT_EQ(MessageOf([] { bl::Int64ToDWordChecked(-1); }), "DWord out of range");
  EXPECT_EQ(MessageOf([] { bl::Int64ToWordChecked(65536); }), "Word out of range");
  EXPECT_EQ(MessageOf([] { bl::Int64ToWordChecked(-1); }), "Word out of range");
  // The checks above compare messages; this one pins the exception type that callers can catch.
  EXPECT_THROW(bl::Int64ToWordChecked(65536), bl::EBLException);
}

TEST(Booleans, TextsBothWays) {
  // The second argument chooses digits over words.
  EXPECT_EQ(bl::BoolToAnsiText(false, false), "false");
  EXPECT_EQ(bl::BoolToAnsiText(true, false), "true");
  EXPECT_EQ(bl::BoolToAnsiText(false, true), "0");
  EXPECT_EQ(bl::BoolToAnsiText(true, true), "1");
  struct Case {
    const char* text;
    bool def, expected;
  };
  // Recognised texts get the opposite default, so falling back to it would fail. "yes" is unknown
  // and appears with both defaults to show that the default itself comes back; " 1" shows that
  // blanks are not trimmed.
  const Case cases[] = {{"t", false, true},     {"True", false, true}, {"1", false, true},  {"0", true, false},
                        {"FALSE", true, false}, {"f", true, false},    {"yes", true, true}, {"yes", false, false},
                        {" 1", false, false},   {"", true, true}};
  for (const auto& c : cases) EXPECT_EQ(bl::TextToBool(c.text, c.def), c.expected) << c.text;
}

TEST(GUIDs, LowerTextAndComparison) {
  const bl::TGUID guid{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  EXPECT_EQ(bl::GUIDToLowerText(guid, "{", "-", "}"), "{6b29fc40-ca47-1067-b31d-00dd010662da}");
  // Open is lowered with the digits, Close is appended as given.
  EXPECT_EQ(bl::GUIDToLowerText(guid, "ID<", "", ">X"), "id<6b29fc40ca471067b31d00dd010662da>X");
  bl::TGUID other = guid;
  EXPECT_TRUE(bl::SameGUID(guid, other));
  // Flipping one bit in the very last byte shows that the comparison reaches the end of the GUID.
  other.D4[7] ^= 1;
  EXPECT_FALSE(bl::SameGUID(guid, other));
}

// ---- GPS ---------------------------------------------------------------

TEST(GPS, DegreesBothWays) {
  // 30 minutes are 0.5 degrees and 36 seconds are 0.01, which makes 45.51; south and west turn the
  // sign.
  EXPECT_DOUBLE_EQ(bl::GPSToDegrees("N", 45, 30, 36), 45.51);
  EXPECT_DOUBLE_EQ(bl::GPSToDegrees("S", 45, 30, 36), -45.51);
  // The explicit length keeps the NUL in the string; the helper must still recognise the W before
  // it.
  EXPECT_DOUBLE_EQ(bl::GPSToDegrees(std::string("W\0", 2), 10, 0, 0), -10);
  EXPECT_DOUBLE_EQ(bl::GPSToDegrees("E", 10, 0, 0), 10);

  std::string ref;
  double d = 0, m = 0, s = 0;
  // The second argument holds the letter for negative values first, then the one for positive
  // values. The parts come back without a sign, as the letter carries it.
  bl::DegreesToGPS(-45.51, "SN", ref, d, m, s);
  EXPECT_EQ(ref, "S");
  EXPECT_EQ(d, 45);
  EXPECT_EQ(m, 30);
  // 45.51 has no exact binary form, so the seconds are compared with a tolerance.
  EXPECT_NEAR(s, 36, 1e-9);
  bl::DegreesToGPS(7.25, "WE", ref, d, m, s);
  EXPECT_EQ(ref, "E");
  EXPECT_EQ(d, 7);
  EXPECT_EQ(m, 15);
  EXPECT_NEAR(s, 0, 1e-9);
}

TEST(GPS, TextWithTheLocaleSeparator) {
  TFormatSettings dot = Settings(".", ","), comma = Settings(",", ".");
  EXPECT_EQ(bl::GPSToText("n", 45, 30, 15.5, dot), "45\u00b0 30' 15.5\" N");
  EXPECT_EQ(bl::GPSToText("n", 45, 30, 15.5, comma), "45\u00b0 30' 15,5\" N");
  // The reference is trimmed and put in capitals. The fraction of 12.9 degrees is dropped, but
  // half a minute with no seconds becomes 30 seconds.
  EXPECT_EQ(bl::GPSToText(std::string(" s\0", 3), 12.9, 0.5, 0, dot), "12\u00b0 0' 30\" S");  // seconds from minutes
  // No reference together with zero degrees counts as no position, even with minutes and seconds
  // present. A reference that is just a NUL is treated the same way.
  EXPECT_EQ(bl::GPSToText("", 0, 12, 3, dot), "");
  EXPECT_EQ(bl::GPSToText(std::string(1, '\0'), 0, 12, 3, dot), "");
  // With degrees above zero the text is built even without a reference, and the space before the
  // missing letter remains. Seconds keep two decimals.
  EXPECT_EQ(bl::GPSToText("", 1, 2, 3.14159, dot), "1\u00b0 2' 3.14\" ");
  EXPECT_EQ(bl::TrimWithTrailingNul(std::string(" N\0 ", 4)), "N");
}

// ---- Other text --------------------------------------------------------

TEST(OtherText, ConcatAndPrimes) {
  // The separator appears when both parts have text, so joining to an empty part leaves no stray
  // comma.
  EXPECT_EQ(bl::ConcatWithSeparator("a", "b", ", "), "a, b");
  EXPECT_EQ(bl::ConcatWithSeparator("", "b", ", "), "b");
  EXPECT_EQ(bl::ConcatWithSeparator("a", "", ", "), "a");

  // The result is greater than the argument even when that is a prime itself: 103 gives 107.
  // Despite the name, 2 is returned for anything below it.
  const std::pair<int32_t, int32_t> next[] = {{103, 107}, {1, 2},  {-5, 2},          {2, 3},
                                              {3, 5},     {4, 5},  {24, 29},         {2147483646, 2147483647}};
  for (auto [n, prime] : next) EXPECT_EQ(bl::NextOddPrime(n), prime) << n;
  // 2147483647 is itself prime and the largest int32_t, so there is no next prime to return.
  EXPECT_THROW(bl::NextOddPrime(2147483647), bl::EBLException);
  EXPECT_TRUE(bl::IsOddPrime(97));
  // A trial divisor squared in 32 bits would overflow for this number: 46341 times 46341 is
  // already 2147488281.
  EXPECT_TRUE(bl::IsOddPrime(2147483647));
  EXPECT_FALSE(bl::IsOddPrime(9));
  // Here 2 does not count, in contrast to NextOddPrime, which can return it.
  EXPECT_FALSE(bl::IsOddPrime(2));
  EXPECT_FALSE(bl::IsOddPrime(1));
  EXPECT_FALSE(bl::IsOddPrime(25));
}

TEST(StringHelpers, CopyPosAndTrim) {
  // Positions count from 1. A start of 0 is taken as 1 with the count unchanged, a count past the
  // end is cut, and a start past the end or a negative count gives an empty string.
  EXPECT_EQ(bl::CopyA("abcdef", 2, 3), "bcd");
  EXPECT_EQ(bl::CopyA("abcdef", 0, 2), "ab");
  EXPECT_EQ(bl::CopyA("abcdef", 5, 100), "ef");
  EXPECT_EQ(bl::CopyA("abcdef", 7, 1), "");
  EXPECT_EQ(bl::CopyA("abcdef", 2, -1), "");
  // The result is 1-based, which leaves 0 free to mean not found; an empty search text counts as
  // not found too.
  EXPECT_EQ(bl::PosA("cd", "abcdcd"), 3);
  EXPECT_EQ(bl::PosA("x", "abc"), 0);
  EXPECT_EQ(bl::PosA("", "abc"), 0);
  // The search begins at character 4, after the first match at 3 has started, so the match at 5 is
  // found. A start outside 1 to 6 finds nothing.
  EXPECT_EQ(bl::PosFrom("cd", "abcdcd", 4), 5);
  EXPECT_EQ(bl::PosFrom("cd", "abcdcd", 0), 0);
  EXPECT_EQ(bl::PosFrom("cd", "abcdcd", 7), 0);
  // Control characters go as well as blanks: 0x1F lies just below the space.
  EXPECT_EQ(bl::TrimText("\t\r\n a b \x1f"), "a b");
  EXPECT_EQ(bl::TrimA(" x "), "x");
  // The leading NUL is trimmed but 0x7F stays, as it lies above the space. The explicit length is
  // needed to get the NUL into the string.
  EXPECT_EQ(bl::TrimAnsiString(std::string("\0x\x7f", 3)), "x\x7f");
  EXPECT_EQ(bl::TrimChars("--=a-b=-", "-="), "a-b");
  // The characters to trim are multibyte and must be compared whole, not byte by byte.
  EXPECT_EQ(bl::TrimChars("\u00ab\u00a0text\u00bb", "\u00ab\u00bb\u00a0"), "text");
  // A character of Chars never matches half of another one: U+00AB and
  // U+00BB share their lead byte.
  EXPECT_EQ(bl::TrimChars("\u00bbtext\u00bb", "\u00ab"), "\u00bbtext\u00bb");
  EXPECT_EQ(bl::TrimChars("aaa", "a"), "");
  // Only ASCII letters change case; the bytes of U+00C9 must pass through, or the UTF-8 text would
  // break.
  EXPECT_EQ(bl::LowerCaseA("AbC\u00c9"), "abc\u00c9");
  EXPECT_EQ(bl::UpperCaseA("abc"), "ABC");
  EXPECT_EQ(bl::IntToStrA(-12), "-12");
  EXPECT_EQ(bl::IntToHexA(255, 4), "00FF");
  // The dollar sign marks hexadecimal, so 1F reads as 31.
  EXPECT_EQ(bl::StrToIntDefA("$1F", 0), 31);
  EXPECT_EQ(bl::StrToIntDefA("zz", 5), 5);
}

TEST(StringHelpers, Characters) {
  EXPECT_TRUE(bl::IsCharInList('b', "abc"));
  EXPECT_FALSE(bl::IsCharInList('d', "abc"));
  EXPECT_TRUE(bl::IsCharInList(U'\u00e9', U"a\u00e9"));
  const char32_t white[] = {9, 10, 13, 32, 133, 160, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Mostly close neighbours of the white characters, such as 8 and 14 around 9 to 13, or 0x200B
  // right after 0x200A, to catch ranges that are one too wide.
  const char32_t other[] = {0, 8, 14, 31, 'a', 0x85 + 1, 0xA1, 0x200B, 0xFEFF, 0x10FFFF};
  for (char32_t c : white) EXPECT_TRUE(bl::IsWhiteSpaceChar(c)) << static_cast<uint32_t>(c);
  for (char32_t c : other) EXPECT_FALSE(bl::IsWhiteSpaceChar(c)) << static_cast<uint32_t>(c);
}

TEST(StringHelpers, NullTerminatedStrings) {
  char buffer[16];
  EXPECT_EQ(bl::CStrLength("abc"), 3);
  EXPECT_EQ(bl::CStrLength(nullptr), 0);
  EXPECT_STREQ(bl::CStrCopy(buffer, "hello"), "hello");
  // The limit counts characters without the NUL, so four bytes are written.
  EXPECT_STREQ(bl::CStrCopy(buffer, "hello", 3), "hel");
  std::memcpy(buffer, "unchanged", 10);
  // A negative limit must leave the buffer alone, without even writing a NUL at its start.
  EXPECT_STREQ(bl::CStrCopy(buffer, "hello", -1), "unchanged");
  EXPECT_STREQ(bl::CStrPCopy(buffer, "view"), "view");
  std::memcpy(buffer, "abcdef", 7);
  // Copying forward byte by byte would read bytes it had just overwritten and give "aaaaef".
  bl::CStrMove(buffer + 1, buffer, 3);  // overlapping
  EXPECT_STREQ(buffer, "aabcef");
  bl::CStrMove(buffer, "zz", -4);
  EXPECT_STREQ(buffer, "aabcef");
  const char* text = "a/b/c";
  EXPECT_EQ(bl::CStrScan(text, '/'), text + 1);
  EXPECT_EQ(bl::CStrRScan(text, '/'), text + 3);
  EXPECT_EQ(bl::CStrScan(text, 'x'), nullptr);
  // The terminator counts as part of the string, so searching for it gives the end, not nullptr.
  EXPECT_EQ(bl::CStrScan(text, '\0'), text + 5);
  EXPECT_EQ(bl::CStrScan(nullptr, 'a'), nullptr);
  auto copy = bl::CStrDup(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy.get(), text);
  // The duplicate must own separate memory, not hand back the source pointer.
  EXPECT_NE(copy.get(), text);
  EXPECT_EQ(bl::CStrDup(nullptr), nullptr);
  std::string s = "old";
  // The length decides, not the first NUL, so the byte after it is kept.
  bl::SetAnsiStringFromBuffer(s, "a\0b", 3);
  EXPECT_EQ(s, std::string("a\0b", 3));
  bl::SetAnsiStringFromBuffer(s, "abc", -2);
  EXPECT_EQ(s, "");
}

// ---- ASCII85 and RunLength ---------------------------------------------

TEST(ASCII85, GroupsZerosAndEndMarker) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // A last group of n bytes gives n + 1 characters. That is why a single zero byte becomes "!!"
  // and not "z", which stands for a full group of four zeros.
  const Case cases[] = {
      {{}, "~>\r\n"},
      {{0, 0, 0, 0}, "z~>\r\n"},
      {{0}, "!!~>\r\n"},
      {{0, 0, 0, 0, 0}, "z!!~>\r\n"},
      {{'M', 'a', 'n', ' '}, "9jqo^~>\r\n"},
      {{'M', 'a', 'n'}, "9jqo~>\r\n"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "s8W-!~>\r\n"},
  };
  for (const auto& c : cases) {
    // The buffer has exactly the promised size, so these cases rely on the bound being large
    // enough.
    std::string buffer(static_cast<size_t>(bl::ASCII85EncodedMaxSize(static_cast<int64_t>(c.bytes.size()))), '#');
    const uint8_t* source = c.bytes.data();
    char* dest = buffer.data();
    int32_t written = 100;
    int32_t total = bl::ASCII85Encode(source, static_cast<int32_t>(c.bytes.size()), dest, written);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(total)), c.text);
    EXPECT_EQ(source, c.bytes.data() + c.bytes.size());
    EXPECT_EQ(dest, buffer.data() + total);
    // The 4 is the end marker "~>" with CR LF. Starting at 100 shows that the count is added to:
    // "Man " gives five characters, so 105.
    EXPECT_EQ(written, 100 + total - 4) << "Written counts the encoded characters only";
  }
  const uint8_t* none = nullptr;
  char* dest = nullptr;
  int32_t written = 0;
  // A negative count returns before either null pointer is used.
  EXPECT_EQ(bl::ASCII85Encode(none, -1, dest, written), 0);
}

TEST(ASCII85, LineBreaksOncePast74Characters) {
  std::vector<uint8_t> bytes(400, 0xAB);
  std::string text = bl::ASCII85Encode(bytes.data(), static_cast<int32_t>(bytes.size()));
  // A shorter text would make size() - 4 wrap around in the next line.
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text.substr(text.size() - 4), "~>\r\n");
  // 100 groups of five: a break after every 15 groups (75 characters).
  std::string body = text.substr(0, text.size() - 4);
  size_t lines = 0;
  for (size_t start = 0; start < body.size(); ++lines) {
    size_t crlf = body.find("\r\n", start);
    size_t end = crlf == std::string::npos ? body.size() : crlf;
    // The 500 characters split into six lines of 75 and a last one of 50.
    EXPECT_EQ(end - start, lines < 6 ? 75u : 50u);
    start = crlf == std::string::npos ? body.size() : crlf + 2;
  }
  EXPECT_EQ(lines, 7u);
  EXPECT_LE(static_cast<int64_t>(text.size()), bl::ASCII85EncodedMaxSize(400));
}

TEST(RunLength, RunsLiteralsAndEndOfData) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> encoded;
  };
  // A run holds at most 128 bytes, so 129 equal bytes become a full run, coded as 257 - 128 = 129,
  // and one byte left over as a literal of length 1.
  std::vector<uint8_t> run129(129, 'R');
  std::vector<uint8_t> expected129{129, 'R', 0, 'R', 128};
  // A literal is preceded by its length minus 1, a run by 257 minus its length: five X give 252.
  // The final 128 ends the data and is present even for empty input.
  const Case cases[] = {
      {{}, {128}},
      {{'X', 'X', 'X', 'X', 'X'}, {252, 'X', 128}},
      {{'A'}, {0, 'A', 128}},
      {{'A', 'B', 'C'}, {2, 'A', 'B', 'C', 128}},
      // The literal takes the first byte of the pair that follows it.
      {{'A', 'B', 'B', 'C'}, {1, 'A', 'B', 1, 'B', 'C', 128}},
      {{'A', 'B', 'B', 'B'}, {1, 'A', 'B', 255, 'B', 128}},
      {run129, expected129},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bl::RunLengthEncode(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.encoded);
    std::vector<uint8_t> buffer(static_cast<size_t>(bl::RunLengthEncodedMaxSize(static_cast<int64_t>(c.bytes.size()))));
    // The overload that writes to a buffer must report the same size as the one that returns a
    // vector.
    EXPECT_EQ(bl::RunLengthEncode(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), buffer.data()),
              static_cast<int32_t>(c.encoded.size()));
  }
  // Literals stop at 128 bytes.
  std::vector<uint8_t> ramp(200);
  // Neighbouring bytes all differ, so no run can end the literal early.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> encoded = bl::RunLengthEncode(ramp.data(), 200);
  // Two literals of 128 and 72 bytes, a length byte for each and the end mark make 203. The second
  // length byte sits at 129, after the first length byte and its 128 data bytes.
  ASSERT_EQ(encoded.size(), 1 + 128 + 1 + 72 + 1u);
  EXPECT_EQ(encoded[0], 127);
  EXPECT_EQ(encoded[129], 71);
  // A negative count gives nothing at all, in contrast to a count of 0, which still gives the end
  // mark.
  EXPECT_TRUE(bl::RunLengthEncode(ramp.data(), -1).empty());
}

TEST(RunLength, MaxSizeHoldsForEveryShortInput) {
  // Every input of up to 14 bytes over two values: the worst cases mix
  // pairs and singles.
  for (int length = 0; length <= 14; ++length) {
    // Each bit of the counter picks the value of one byte, so counting to 2^length covers every
    // pattern; for all lengths that makes 32767 inputs.
    for (uint32_t bits = 0; bits < (1u << length); ++bits) {
      std::vector<uint8_t> bytes(static_cast<size_t>(length));
      for (int i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((bits >> i) & 1);
      size_t size = bl::RunLengthEncode(bytes.data(), length).size();
      ASSERT_LE(static_cast<int64_t>(size), bl::RunLengthEncodedMaxSize(length)) << length << " " << bits;
    }
  }
}

// Decodes what we encode with programs written by others: ghostscript's
// ASCII85Decode and RunLengthDecode filters, and Python's a85decode.
class EncoderOracles : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/bl_text_helpers_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Set only once the folder exists, so TearDown, which also runs after a failed SetUp, has
    // nothing to remove in that case.
    fDir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!fDir.empty()) std::filesystem::remove_all(fDir, ignored);
  }

  static std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The usual folders are appended so that a program is found there even when PATH omits them;
    // entries of PATH come first.
    dirs += ":/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      // An empty entry in PATH is skipped; it would otherwise turn into a search in the root
      // directory.
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return "";
  }

  void WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs the encoded file through a ghostscript filter and returns what it decoded.
  std::vector<uint8_t> GhostscriptDecode(const std::string& encoded, const char* filter) {
    std::string gs = FindProgram("gs");
    // ASSERT can't be used in a function that returns a value, so the failure is recorded here and
    // the next line leaves by hand.
    EXPECT_FALSE(gs.empty()) << "ghostscript (gs) is needed: scripts/install-deps installs it";
    if (gs.empty()) return {};
    std::string in = fDir + "/in.bin", out = fDir + "/out.bin", program = fDir + "/decode.ps";
    // The same folder serves all inputs of a test, so an output left by the previous one could
    // pass for this one.
    std::filesystem::remove(out);
    WriteFile(in, encoded.data(), encoded.size());
    // The loop writes what readstring delivered before it looks at the end-of-file flag, so the
    // last, partly filled buffer is not lost.
    std::string ps = "/src (" + in + ") (r) file /" + filter + " filter def\n/dst (" + out +
                     ") (w) file def\n/buf 65536 string def\n"
                     "{ src buf readstring exch dst exch writestring not { exit } if } loop\n"
                     "dst closefile\n";
    WriteFile(program, ps.data(), ps.size());
    std::string command = gs + " -q -dNOPAUSE -dBATCH -dNOSAFER -sDEVICE=nullpage " + program + " >" + fDir +
                          "/gs.log 2>&1";
    // ReadFile gives an empty result for a file that is missing, which would match an empty input;
    // the exit status tells the two apart.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFile(out);
  }

  std::vector<uint8_t> PythonA85Decode(const std::string& encoded) {
    const char* python = "/usr/bin/python3";
    EXPECT_EQ(access(python, X_OK), 0) << "python3 is needed";
    std::string in = fDir + "/in.a85", out = fDir + "/out.py";
    WriteFile(in, encoded.data(), encoded.size());
    // With adobe=True the decoder insists that the data end in "~>", so the CR LF after the marker
    // is stripped first. Line breaks inside the data are ignored by the decoder.
    std::string command = std::string(python) +
                          " -c \"import base64,sys; d=open(sys.argv[1],'rb').read().rstrip(b'\\r\\n'); "
                          "open(sys.argv[2],'wb').write(base64.a85decode(d, adobe=True))\" " +
                          in + " " + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFile(out);
  }

  static std::vector<std::vector<uint8_t>> Inputs() {
    std::vector<std::vector<uint8_t>> inputs;
    inputs.push_back({});
    inputs.push_back({0});
    inputs.push_back({0, 0, 0, 0, 1, 2, 3});
    std::string text = "Man is distinguished, not only by his reason, but by this singular passion.";
    inputs.emplace_back(text.begin(), text.end());
    std::mt19937 random(7);
    // 1001 bytes are 250 full groups and a last group of one byte, which covers the short ending
    // on random data.
    std::vector<uint8_t> noise(1001);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    inputs.push_back(noise);
    // Zero groups, runs of every length around the 128 limit and short pairs.
    std::vector<uint8_t> mixed;
    for (int run : {1, 2, 3, 4, 8, 127, 128, 129, 130, 256, 300}) {
      // The run length also supplies the value: 256 becomes 0, a stretch long enough to contain
      // "z" groups at whatever offset it starts.
      mixed.insert(mixed.end(), static_cast<size_t>(run), static_cast<uint8_t>(run & 0xFF));
      mixed.push_back(static_cast<uint8_t>(random()));
      mixed.insert(mixed.end(), 4, 0);
      mixed.push_back(static_cast<uint8_t>(random()));
      mixed.push_back(static_cast<uint8_t>(random()));
    }
    inputs.push_back(mixed);
    return inputs;
  }

  std::string fDir;
};

TEST_F(EncoderOracles, GhostscriptAndPythonDecodeOurASCII85) {
  for (const auto& input : Inputs()) {
    std::string encoded = bl::ASCII85Encode(input.data(), static_cast<int32_t>(input.size()));
    EXPECT_EQ(GhostscriptDecode(encoded, "ASCII85Decode"), input) << "size " << input.size();
    // Two independent decoders must both return the original bytes, so a misreading of the format
    // shared with one of them would still show.
    EXPECT_EQ(PythonA85Decode(encoded), input) << "size " << input.size();
  }
}

TEST_F(EncoderOracles, GhostscriptDecodesOurRunLength) {
  for (const auto& input : Inputs()) {
    std::vector<uint8_t> encoded = bl::RunLengthEncode(input.data(), static_cast<int32_t>(input.size()));
    // The string is built from iterators because the encoded data can contain NUL bytes, for
    // example as the length byte of a one-byte literal.
    EXPECT_EQ(GhostscriptDecode(std::string(encoded.begin(), encoded.end()), "RunLengthDecode"), input)
        << "size " << input.size();
  }
}

}  // namespace
