/*
 * Checks number-to-text, text-to-number and Format conversions against tables of expected results.
 * The LocalizedText tests run once per separator pair: their tables are written with a point for
 * decimals and a comma for thousands, and Localized rewrites those texts for the current pair
 * before they are compared or parsed. The plain tests cover integers, special values, Format's
 * argument handling and error messages under one fixed pair. One test swaps the process-wide
 * settings and puts them back before it checks anything.
 */
#include "platform/rtl/sysutils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "tests/support/format_settings.h"

namespace {

using vcl::TFormatSettings;

using testsupport::Localized;
using testsupport::Settings;

// NaN compares unequal even to itself, so tests check it through its text or std::isnan, not
// EXPECT_EQ on the value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One set of separators; printed by name so test listings stay readable.
struct Separators {
  std::string name;
  TFormatSettings fs;
  friend void PrintTo(const Separators& s, std::ostream* os) { *os << s.name; }
};

class LocalizedText : public ::testing::TestWithParam<Separators> {
protected:
  const TFormatSettings& Fs() const { return GetParam().fs; }
};

// The pairs cover swapped roles and separators longer than one byte: in UTF-8, U+202F takes three
// bytes and U+066B and U+066C take two each. The names become test name suffixes, so they must be
// unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Separators, LocalizedText,
                         ::testing::Values(Separators{"DotComma", Settings(".", ",")},
                                           Separators{"CommaDot", Settings(",", ".")},
                                           Separators{"CommaNarrowNoBreakSpace", Settings(",", "\u202f")},
                                           Separators{"ArabicSigns", Settings("\u066b", "\u066c")}),
                         [](const auto& info) { return info.param.name; });

struct FloatCase {
  double value;
  const char* expected;
};

// The value is rounded to 15 significant digits and trailing zeros are dropped: 0.1 + 0.2 is
// stored as roughly 0.30000000000000004, which rounds to 0.300000000000000 and prints as 0.3.
// Plain notation holds up to 15 integer digits, so 123456789012345 stays plain while 1e15, with
// 16, switches to an exponent. On the small side 0.0001 is still plain and 1e-5 is not. Negative
// zero loses its sign.
TEST_P(LocalizedText, FloatToStrIsShortestWith15SignificantDigits) {
  const FloatCase cases[] = {
      {0.1 + 0.2, "0.3"},
      {1.0 / 3.0, "0.333333333333333"},
      {-2.0 / 3.0, "-0.666666666666667"},
      {100, "100"},
      {0, "0"},
      {-0.0, "0"},
      {-2.5, "-2.5"},
      {1e15, "1E15"},
      {123456789012345.0, "123456789012345"},
      {999999999999999.9, "1E15"},  // rounds up into the next decade
      {1e20, "1E20"},
      {-1.5e300, "-1.5E300"},
      {1e-5, "1E-5"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.5e-7, "1.5E-7"},
      {5e-324, "4.94065645841247E-324"},
      {kNaN, "NAN"},
      {kInf, "INF"},
      {-kInf, "-INF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vcl::FloatToStr(c.value, Fs()), Localized(c.expected, Fs())) << c.expected;
}

// The meaning of digits depends on the form. For ffGeneral and ffExponent it is the minimum number
// of exponent digits, so 2 turns E3 into E03; for ffFixed, ffNumber and ffCurrency it is the
// number of decimals. Precision is the count of significant digits and is applied before the
// decimals are cut.
TEST_P(LocalizedText, FloatToStrFForms) {
  struct Case {
    double value;
    vcl::TFloatFormat form;
    int precision, digits;
    const char* expected;
  };
  // Two roundings explain the fixed rows. 2.675 is stored slightly below that value, but 15 digits
  // give 2.67500000000000, whose half then rounds away from zero to 2.68. With precision 4,
  // 1234.5678 first becomes 1235 and the two decimals are then filled with zeros.
  const Case cases[] = {
      {1234.5678, vcl::ffGeneral, 6, 0, "1234.57"},
      {1234.5678, vcl::ffGeneral, 3, 0, "1.23E3"},
      {1234.5678, vcl::ffGeneral, 3, 2, "1.23E03"},
      {0.1, vcl::ffGeneral, 18, 0, "0.1"},  // more than 15 digits is capped, not noise
      {1234.5678, vcl::ffExponent, 4, 2, "1.235E+03"},
      {-1234.5678, vcl::ffExponent, 15, 0, "-1.23456780000000E+3"},
      {0.00012, vcl::ffExponent, 2, 3, "1.2E-004"},
      {0, vcl::ffExponent, 3, 2, "0.00E+00"},
      {2.675, vcl::ffFixed, 15, 2, "2.68"},    // half away from zero on the decimal view
      {-2.675, vcl::ffFixed, 15, 2, "-2.68"},
      {1.005, vcl::ffFixed, 15, 2, "1.01"},
      {0.125, vcl::ffFixed, 15, 2, "0.13"},
      {2.5, vcl::ffFixed, 15, 0, "3"},
      {0.05, vcl::ffFixed, 15, 1, "0.1"},
      {0.004, vcl::ffFixed, 15, 2, "0.00"},
      {-0.001, vcl::ffFixed, 15, 2, "0.00"},   // no sign on a value that shows as zero
      {9.999, vcl::ffFixed, 15, 2, "10.00"},
      {1234.5678, vcl::ffFixed, 4, 2, "1235.00"},  // precision rounds first
      {1e20, vcl::ffFixed, 15, 2, "1E20"},         // too many integer digits for 15
      {1234567.891, vcl::ffNumber, 15, 2, "1,234,567.89"},
      {-999.995, vcl::ffNumber, 15, 2, "-1,000.00"},
      {123456, vcl::ffNumber, 15, 0, "123,456"},
      {12345.5, vcl::ffCurrency, 15, 2, "12,345.50"},
      {kNaN, vcl::ffFixed, 15, 2, "NAN"},
      {-kInf, vcl::ffNumber, 15, 2, "-INF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vcl::FloatToStrF(c.value, c.form, c.precision, c.digits, Fs()), Localized(c.expected, Fs()))
        << c.expected;
}

// Precision counts significant digits for e and g but decimals for f, n and m: "%.3e" gives
// 1.23E+003, while "%.3f" gives -3.142. Without a precision, e shows 15 digits, and f, n and m
// show two decimals. The exponent of e has at least three digits, that of g is not padded.
TEST_P(LocalizedText, FormatFloatTypes) {
  struct Case {
    const char* fmt;
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {"%e", 1234.5, "1.23450000000000E+003"},
      {"%.3e", -1234.5, "-1.23E+003"},
      {"%.3E", 1e-300, "1.00E-300"},
      {"%f", 2.675, "2.68"},
      {"%.0f", 0.5, "1"},
      {"%.3f", -3.14159, "-3.142"},
      {"%8.3f", 3.14159, "   3.142"},
      {"%-8.1f|", 3.14159, "3.1     |"},
      {"%g", 0.1 + 0.2, "0.3"},
      {"%g", 1e20, "1E20"},
      {"%.3g", 1234.5, "1.23E3"},
      {"%.0n", 1234567.0, "1,234,567"},
      {"%n", -1234567.125, "-1,234,567.13"},
      {"%.10n", 1234.5, "1,234.5000000000"},
      {"%m", 1234.5, "1,234.50"},
      {"%.1m", 1234.56, "1,234.6"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vcl::Format(c.fmt, {c.value}, Fs()), Localized(c.expected, Fs())) << c.fmt;
}

TEST_P(LocalizedText, WidthCountsCharactersNotBytes) {
  // Eight characters padded to ten, whatever the separators' byte lengths.
  std::string text = vcl::Format("%10n", {1234.5}, Fs());
  EXPECT_EQ(text, "  " + Localized("1,234.50", Fs()));
  // The accented word has three characters but five bytes in UTF-8. Counting bytes would add no
  // padding for width 4, and a cut after two bytes would keep only the first letter.
  EXPECT_EQ(vcl::Format("[%-4s][%.2s]", {"\u00e9t\u00e9", "\u00e9t\u00e9"}, Fs()), "[\u00e9t\u00e9 ][\u00e9t]");
}

// Blanks around the number are accepted, blanks inside it are not. Digits may be missing on one
// side of the decimal separator but not on both, and an exponent needs digits of its own.
// Underflow succeeds with zero, whereas overflow fails.
TEST_P(LocalizedText, StrToFloatTable) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1.5", true, 1.5},
      {"  -1.5e3\t", true, -1500},
      {"+.5", true, 0.5},
      {"7.", true, 7},
      {"1E+2", true, 100},
      {"2.5e-3", true, 0.0025},
      {"0.1", true, 0.1},
      {"1e-400", true, 0},  // too small for a double: zero
      {"00000000000000000000000000000000000001", true, 1},
      {"1e400", false, 0},  // too large
      {"1e999999999999999999999", false, 0},
      {"1,5", false, 0},    // a thousands separator is not a decimal one
      {"1,000.5", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {".", false, 0},
      {"-", false, 0},
      {"1e", false, 0},
      {"e5", false, 0},
      {"1.5x", false, 0},
      {"1 5", false, 0},
      {"0x10", false, 0},
  };
  const TFormatSettings& fs = Fs();
  for (const auto& c : cases) {
    std::string text = Localized(c.text, fs);
    // Starts at a value no row expects, so a call that reports success without storing a result is
    // caught, even in the row whose result is zero.
    double value = -99;
    ASSERT_EQ(vcl::TryStrToFloat(text, value, fs), c.ok) << text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << text;
    }
    // The default of -7 matches no row's value, so getting it back means the text was refused.
    EXPECT_EQ(vcl::StrToFloatDef(text, -7, fs), c.ok ? c.value : -7) << text;
  }
  // The other convention's decimal point is rejected, not guessed.
  double value = 0;
  // Only the first pair uses the point for decimals. In the CommaDot pair the point is the
  // thousands separator, and it is still refused.
  EXPECT_EQ(vcl::TryStrToFloat("1.5", value, fs), fs.DecimalSeparator == ".");
}

TEST_P(LocalizedText, FloatTextReadsBack) {
  const TFormatSettings& fs = Fs();
  for (double v : {0.1, -2.5e-7, 123456.789, 1e300, 6.02214076e23}) {
    double back = vcl::StrToFloat(vcl::FloatToStr(v, fs), fs);
    // Fifteen digits don't always identify a double exactly, so equality would be too strict.
    // Rounding to 15 digits shifts a value by at most 5e-15 of its size, which the limit of 1e-14
    // covers; scaling by the value makes it work for 1e300 as well as -2.5e-7.
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-14) << v;
  }
}

// Infinity and NaN are read regardless of letter case and surrounding blanks. A negative number
// too small for a double becomes negative zero; signbit is needed there because -0.0 compares
// equal to 0.0.
TEST(StrToFloat, SpecialTextsAndErrors) {
  TFormatSettings fs = Settings(".", ",");
  EXPECT_TRUE(std::isinf(vcl::StrToFloat("inf", fs)));
  EXPECT_EQ(vcl::StrToFloat(" -INF ", fs), -kInf);
  EXPECT_TRUE(std::isnan(vcl::StrToFloat("NaN", fs)));
  EXPECT_TRUE(std::signbit(vcl::StrToFloat("-1e-999", fs)));
  try {
    vcl::StrToFloat("1,5", fs);
    FAIL() << "no exception";
  } catch (const vcl::EConvertError& e) {
    EXPECT_EQ(e.Message(), "'1,5' is not a valid floating point value");
  }
}

// Precision on an integer is a minimum digit count that leaves out the sign, so -42 with "%.5d"
// gives -00042. Unsigned and hex output keep the argument's own width: an int of -1 gives eight F
// digits, a negative int64_t gives sixteen digits.
TEST(Format, IntegersTextsAndArgumentOrder) {
  TFormatSettings fs = Settings(".", ",");
  // Only the address value is formatted; it is never dereferenced. The output is padded to two hex
  // digits per pointer byte, hence the two expected texts.
  const void* pointer = reinterpret_cast<const void*>(uintptr_t{0xAB12});
  struct Case {
    std::string actual;
    const char* expected;
  };
  // A star takes its number from the argument list ahead of the value, so "%*d" uses 4 as the
  // width for 7, and a negative width aligns left. After "%0:s" the next plain directive reads
  // argument 1, which gives the second b. The calls run while the table is being built, so an
  // exception from one ends the test before any row is compared.
  const Case cases[] = {
      {vcl::Format("%d|%5d|%-5d|%.5d", {42, 42, 42, -42}, fs), "42|   42|42   |-00042"},
      {vcl::Format("%D %U", {-7, 7u}, fs), "-7 7"},
      {vcl::Format("%d", {std::numeric_limits<int64_t>::min()}, fs), "-9223372036854775808"},
      {vcl::Format("%d", {std::numeric_limits<uint64_t>::max()}, fs), "18446744073709551615"},
      {vcl::Format("%u", {-1}, fs), "4294967295"},
      {vcl::Format("%x|%.4x|%X", {255, 255, -1}, fs), "FF|00FF|FFFFFFFF"},
      {vcl::Format("%x", {int64_t{-0x100000000}}, fs), "FFFFFFFF00000000"},
      {vcl::Format("%p", {pointer}, fs), sizeof(void*) == 8 ? "000000000000AB12" : "0000AB12"},
      {vcl::Format("%s|%6s|%-6s|%.2s|%s", {"abc", "abc", "abc", "abc", 'z'}, fs), "abc|   abc|abc   |ab|z"},
      {vcl::Format("100%% %s", {std::string("sure")}, fs), "100% sure"},
      {vcl::Format("%1:s %0:s %s", {"a", "b", "c"}, fs), "b a b"},  // the index moves the cursor
      {vcl::Format("%1:s", {"a", "b", "c"}, fs), "b"},             // extra arguments are ignored
      {vcl::Format("%1:-4d|", {0, 5}, fs), "5   |"},
      {vcl::Format("%*d|%-*d|%*d|", {4, 7, 3, 8, -3, 9}, fs), "   7|8  |9  |"},
      {vcl::Format("%.*f|%*.*f", {1, 2.25, 6, 2, 3.14159}, fs), "2.3|  3.14"},
      {vcl::Format("no directives", {}, fs), "no directives"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Two messages are told apart: a malformed directive or an argument of the wrong type, and a list
// that runs out. Both quote the whole format, not just the failing directive. Types are not
// converted, so "%f" refuses an integer and "%d" refuses a double or a bool. In "%*d" with the
// single argument 5, the star uses up the 5 and nothing is left for the value.
TEST(Format, ErrorsNameTheFormat) {
  TFormatSettings fs = Settings(".", ",");
  struct Case {
    std::string fmt;
    std::vector<vcl::TVarRec> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"%d", {1.5}, "Format '%d' invalid or incompatible with argument"},
      {"%f", {1}, "Format '%f' invalid or incompatible with argument"},
      {"%s", {12}, "Format '%s' invalid or incompatible with argument"},
      {"%x", {"ff"}, "Format '%x' invalid or incompatible with argument"},
      {"%p", {1}, "Format '%p' invalid or incompatible with argument"},
      {"%d", {true}, "Format '%d' invalid or incompatible with argument"},
      {"%*d", {"4", 1}, "Format '%*d' invalid or incompatible with argument"},
      {"%k", {1}, "Format '%k' invalid or incompatible with argument"},
      {"ends in %", {1}, "Format 'ends in %' invalid or incompatible with argument"},
      {"%5", {1}, "Format '%5' invalid or incompatible with argument"},
      {"%99999999999d", {1}, "Format '%99999999999d' invalid or incompatible with argument"},
      {"%d", {}, "No argument for format '%d'"},
      {"%d %d", {1}, "No argument for format '%d %d'"},
      {"%2:d", {1, 2}, "No argument for format '%2:d'"},
      {"%*d", {5}, "No argument for format '%*d'"},
  };
  for (const auto& c : cases) {
    // Format takes an initializer list; rebuild one of the right length.
    auto run = [&]() -> std::string {
      // Only the first two arguments are passed on, so a row with three or more needs its own
      // branch here.
      switch (c.args.size()) {
        case 0: return vcl::Format(c.fmt, {}, fs);
        case 1: return vcl::Format(c.fmt, {c.args[0]}, fs);
        default: return vcl::Format(c.fmt, {c.args[0], c.args[1]}, fs);
      }
    };
    try {
      std::string text = run();
      // ADD_FAILURE records the problem without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.fmt << " gave " << text;
    } catch (const vcl::EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(Format, OverloadsWithoutSettingsUseTheProcessWideOnes) {
  TFormatSettings saved = vcl::FormatSettings();
  vcl::SetFormatSettings(Settings(",", "."));
  std::string formatted = vcl::Format("%.1n", {1234.25});
  std::string text = vcl::FloatToStr(0.5);
  double parsed = vcl::StrToFloatDef("2,5", 0);
  // The settings are shared by the whole process, so they are restored once the three results are
  // collected and before any of them is checked; later tests then see the former ones.
  vcl::SetFormatSettings(saved);
  EXPECT_EQ(formatted, "1.234,3");
  EXPECT_EQ(text, "0,5");
  EXPECT_EQ(parsed, 2.5);
}

// The argument's type selects the overload and with it the width of negative numbers: -1 as
// int32_t fills eight digits, -2 as int64_t sixteen. Zero still prints one digit when none are
// asked for.
TEST(IntegerText, ToStrAndHex) {
  EXPECT_EQ(vcl::IntToStr(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(vcl::IntToStr(-5), "-5");
  EXPECT_EQ(vcl::UIntToStr(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(vcl::IntToHex(int32_t{255}, 4), "00FF");
  EXPECT_EQ(vcl::IntToHex(int32_t{0xABCDE}, 2), "ABCDE");  // digits are a minimum
  EXPECT_EQ(vcl::IntToHex(int32_t{0}, 0), "0");
  EXPECT_EQ(vcl::IntToHex(int32_t{-1}, 2), "FFFFFFFF");
  EXPECT_EQ(vcl::IntToHex(int64_t{-2}, 0), "FFFFFFFFFFFFFFFE");
  EXPECT_EQ(vcl::IntToHex(uint32_t{0xDEADBEEF}, 10), "00DEADBEEF");
  EXPECT_EQ(vcl::IntToHex(uint64_t{0xFEDCBA9876543210}, 0), "FEDCBA9876543210");
}

// Decimal text must lie within the signed range, while unsigned hex may use all 32 bits, so
// $80000000 is accepted but 2147483648 is not. A minus in front of hex negates the magnitude,
// which may reach 0x80000000 and no further. The sign must come before the prefix, and unlike the
// float parser this one refuses surrounding blanks.
TEST(StrToInt, Table) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-17", true, -17},
      {"+17", true, 17},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, std::numeric_limits<int32_t>::min()},
      {"$1F", true, 31},
      {"$ff", true, 255},
      {"0x10", true, 16},
      {"0X7fffffff", true, 2147483647},
      {"-$10", true, -16},
      {"-0x80000000", true, std::numeric_limits<int32_t>::min()},
      {"$FFFFFFFF", true, -1},  // hex is a bit pattern of the type's width
      {"$80000000", true, std::numeric_limits<int32_t>::min()},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$100000000", false, 0},
      {"-$80000001", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"$G", false, 0},
      {"--1", false, 0},
      {"$-1", false, 0},
  };
  for (const auto& c : cases) {
    // Neither 12345 nor the default of -99 below is an expected result, so an unwritten value or
    // an unwanted fallback shows up.
    int32_t value = 12345;
    ASSERT_EQ(vcl::TryStrToInt(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_EQ(vcl::StrToIntDef(c.text, -99), c.ok ? c.value : -99) << c.text;
  }
}

TEST(StrToInt, SixtyFourBitsAndErrors) {
  EXPECT_EQ(vcl::StrToInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(vcl::StrToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // The same text gives -1 as a 32-bit integer; here it fits in the lower half of the type and
  // stays positive. It takes sixteen F digits to reach -1.
  EXPECT_EQ(vcl::StrToInt64("$FFFFFFFF"), 0xFFFFFFFF);
  EXPECT_EQ(vcl::StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(vcl::StrToInt64Def("9223372036854775808", 3), 3);
  EXPECT_EQ(vcl::StrToInt64Def("$10000000000000000", 3), 3);
  int64_t value = 0;
  EXPECT_FALSE(vcl::TryStrToInt64("1e3", value));
  try {
    vcl::StrToInt("12a");
    FAIL() << "no exception";
  } catch (const vcl::EConvertError& e) {
    EXPECT_EQ(e.Message(), "'12a' is not a valid integer value");
  }
  EXPECT_THROW(vcl::StrToInt64("99999999999999999999"), vcl::EConvertError);
}

}  // namespace
