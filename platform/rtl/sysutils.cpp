/*
 * Converts between numbers and their texts, and trims, re-cases and compares ASCII text. Parsing
 * goes through two private helpers, ParseInteger and ParseFloat, which report failure as false and
 * write their output only on success. The public functions wrap them in three ways: the Try forms
 * pass the bool on, the Def forms replace a failure with the default, and the plain forms raise
 * EConvertError with the rejected text. Nothing here keeps state between calls. Only the float
 * overloads without a settings argument read shared data, the FormatSettings() in force at the
 * call.
 */
#include "platform/rtl/sysutils.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/rtl/exceptions.h"

namespace vcl {

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The unsigned cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would
// otherwise be negative and be trimmed as blanks.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal with an optional sign, or hexadecimal after "$", "0x" or "0X"
// (the sign goes before the prefix: "-$10" is -16). A positive hex text is
// a bit pattern of the type's width, as the run-time reads it: "$FFFFFFFF"
// is -1 for a 32-bit integer; one digit more overflows. A negative hex
// text must fit as a value ("-$80000000" does, "-$FFFFFFFF" does not).
template <typename T>
bool ParseInteger(std::string_view s, T& value) {
  using U = std::make_unsigned_t<T>;
  // The accumulator is unsigned, so the magnitude of the lowest value, kMax + 1, fits although T
  // itself cannot hold it as a positive number.
  constexpr U kMax = static_cast<U>(std::numeric_limits<T>::max());
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool hex = false;
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Rejects an empty text, a lone sign and a bare prefix such as "$" or "-0x".
  if (i == s.size()) return false;
  U acc = 0;
  U limit;
  if (hex) {
    limit = negative ? kMax + 1 : std::numeric_limits<U>::max();
    for (; i < s.size(); ++i) {
      int d = HexValue(s[i]);
      // Testing against limit / 16 first keeps the multiplication from wrapping. For a positive
      // 32-bit text the bound is 0x0FFFFFFF, so a ninth significant digit fails while leading
      // zeros cost nothing. The check after the addition catches negative texts just past the
      // limit, such as "-$80000001".
      if (d < 0 || acc > (limit >> 4)) return false;
      acc = static_cast<U>(acc * 16 + static_cast<U>(d));
      if (acc > limit) return false;
    }
  } else {
    limit = negative ? kMax + 1 : kMax;
    for (; i < s.size(); ++i) {
      if (!IsDigit(s[i])) return false;
      U d = static_cast<U>(s[i] - '0');
      // Rearranged from acc * 10 + d > limit so that it cannot wrap. For int32_t with acc
      // 214748364, the digit 7 gives (2147483647 - 7) / 10 = 214748364 and passes, while 8 gives
      // 214748363 and fails; after a minus sign the limit is one higher and 8 passes.
      if (acc > (limit - d) / 10) return false;
      acc = static_cast<U>(acc * 10 + d);
    }
  }
  // Negated as unsigned, because negating the lowest value in T would overflow: for "-2147483648"
  // 0 - 0x80000000 is 0x80000000 again, which converts to the minimum.
  value = static_cast<T>(negative ? static_cast<U>(0 - acc) : acc);
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

template <typename U>
std::string HexText(U bits, int digits) {
  // A 64-bit value needs at most 16 hex digits, so to_chars cannot run out of room. It writes no
  // terminator, hence the end taken from result.ptr.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, bits, 16);
  std::string text = Upper(std::string(buffer, result.ptr));
  // Digits only pads and never cuts: 255 gives "00FF" for 4 and "FF" for 1.
  if (digits > 0 && text.size() < static_cast<size_t>(digits)) text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  return text;
}

// An empty prefix never matches, so an empty decimal separator means that no fraction is
// recognised. The offset must not exceed s.size(), or substr throws.
bool StartsWith(std::string_view s, size_t at, std::string_view prefix) {
  return !prefix.empty() && s.substr(at, prefix.size()) == prefix;
}

// Reads the number into plain "[-]ddd.ddde[-]ddd" and lets std::from_chars,
// which ignores the process locale, do the exact conversion.
bool ParseFloat(std::string_view s, double& value, const TFormatSettings& fs) {
  size_t first = 0, end = s.size();
  while (first < end && IsTrimmed(s[first])) ++first;
  while (end > first && IsTrimmed(s[end - 1])) --end;
  s = s.substr(first, end - first);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (SameText(rest, "INF") || SameText(rest, "NAN")) {
    double v = SameText(rest, "INF") ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    value = negative ? -v : v;
    return true;
  }
  // A plus sign is dropped here because from_chars does not accept one.
  std::string plain = negative ? "-" : "";
  size_t digits = 0;
  // Power of ten of the first non-zero digit, to tell overflow from underflow.
  int64_t magnitude = 0;
  bool seenNonZero = false;
  for (; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
    plain += s[i];
    // Leading zeros do not count: "00123" gives a magnitude of 3, and "0.001" ends at -2 through
    // the loop below.
    if (seenNonZero || s[i] != '0') {
      seenNonZero = true;
      ++magnitude;
    }
  }
  if (StartsWith(s, i, fs.DecimalSeparator)) {
    i += fs.DecimalSeparator.size();
    plain += '.';
    for (; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
      plain += s[i];
      if (!seenNonZero) {
        if (s[i] != '0') seenNonZero = true;
        else --magnitude;
      }
    }
  }
  // Digits on one side of the separator are enough, so "5." and ".5" pass, but a separator or
  // exponent alone does not.
  if (digits == 0) return false;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    size_t start = i;
    // Saturates: any exponent past this is out of range either way.
    for (; i < s.size() && IsDigit(s[i]); ++i)
      if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
    if (i == start) return false;
    if (negativeExponent) exponent = -exponent;
    plain += 'e';
    plain += std::to_string(exponent);
  }
  if (i != s.size()) return false;
  double result = 0;
  auto parsed = std::from_chars(plain.data(), plain.data() + plain.size(), result);
  if (parsed.ptr != plain.data() + plain.size()) return false;
  if (parsed.ec == std::errc::result_out_of_range) {
    // from_chars reports both extremes with the same error. "1e400" gives 1 + 400 and is refused;
    // "1e-400" gives 1 - 400 and becomes a zero that keeps its sign.
    if (!seenNonZero || magnitude + exponent > 0) return false;  // too large for a double
    result = negative ? -0.0 : 0.0;                               // too small: it is zero
  } else if (parsed.ec != std::errc()) {
    return false;
  }
  value = result;
  return true;
}

}  // namespace

std::string IntToStr(int64_t Value) { return std::to_string(Value); }

std::string UIntToStr(uint64_t Value) { return std::to_string(Value); }

// The cast to the unsigned type of the same width fixes the digit count: -1 becomes "FFFFFFFF"
// here and sixteen F digits in the 64-bit overload.
std::string IntToHex(int32_t Value, int Digits) { return HexText(static_cast<uint32_t>(Value), Digits); }
std::string IntToHex(int64_t Value, int Digits) { return HexText(static_cast<uint64_t>(Value), Digits); }
std::string IntToHex(uint32_t Value, int Digits) { return HexText(Value, Digits); }
std::string IntToHex(uint64_t Value, int Digits) { return HexText(Value, Digits); }

// The type of Value selects the width: "$FFFFFFFF" is -1 here but 4294967295 through
// TryStrToInt64.
bool TryStrToInt(std::string_view S, int32_t& Value) { return ParseInteger(S, Value); }

int32_t StrToInt(std::string_view S) {
  int32_t value = 0;
  if (!ParseInteger(S, value)) throw EConvertError(FillMessage(rtlconsts::SInvalidInteger, std::string(S)));
  return value;
}

// Overflow counts as a failure too, so "2147483648" yields Default.
int32_t StrToIntDef(std::string_view S, int32_t Default) {
  int32_t value = 0;
  return ParseInteger(S, value) ? value : Default;
}

bool TryStrToInt64(std::string_view S, int64_t& Value) { return ParseInteger(S, Value); }

int64_t StrToInt64(std::string_view S) {
  int64_t value = 0;
  if (!ParseInteger(S, value)) throw EConvertError(FillMessage(rtlconsts::SInvalidInteger, std::string(S)));
  return value;
}

int64_t StrToInt64Def(std::string_view S, int64_t Default) {
  int64_t value = 0;
  return ParseInteger(S, value) ? value : Default;
}

bool TryStrToFloat(std::string_view S, double& Value, const TFormatSettings& Settings) {
  return ParseFloat(S, Value, Settings);
}

bool TryStrToFloat(std::string_view S, double& Value) { return ParseFloat(S, Value, FormatSettings()); }

double StrToFloat(std::string_view S, const TFormatSettings& Settings) {
  double value = 0;
  if (!ParseFloat(S, value, Settings)) throw EConvertError(FillMessage(rtlconsts::SInvalidFloat, std::string(S)));
  return value;
}

double StrToFloat(std::string_view S) { return StrToFloat(S, FormatSettings()); }

double StrToFloatDef(std::string_view S, double Default, const TFormatSettings& Settings) {
  double value = 0;
  return ParseFloat(S, value, Settings) ? value : Default;
}

double StrToFloatDef(std::string_view S, double Default) { return StrToFloatDef(S, Default, FormatSettings()); }

std::string UpperCase(std::string_view S) {
  std::string result(S);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

std::string LowerCase(std::string_view S) {
  std::string result(S);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

std::string TrimLeft(std::string_view S) {
  size_t first = 0;
  while (first < S.size() && IsTrimmed(S[first])) ++first;
  return std::string(S.substr(first));
}

std::string TrimRight(std::string_view S) {
  size_t end = S.size();
  while (end > 0 && IsTrimmed(S[end - 1])) --end;
  return std::string(S.substr(0, end));
}

std::string Trim(std::string_view S) { return TrimRight(TrimLeft(S)); }

// Letters are compared in upper case, so "_" (95) sorts after them: "a_" follows "ab", whose B is
// 66. Bytes compare as unsigned, which puts non-ASCII text after ASCII. When one text is a prefix
// of the other, the shorter comes first.
int CompareText(std::string_view A, std::string_view B) {
  size_t n = A.size() < B.size() ? A.size() : B.size();
  for (size_t i = 0; i < n; ++i) {
    int a = static_cast<unsigned char>(AsciiUpper(A[i]));
    int b = static_cast<unsigned char>(AsciiUpper(B[i]));
    if (a != b) return a - b;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

bool SameText(std::string_view A, std::string_view B) { return A.size() == B.size() && CompareText(A, B) == 0; }

// The result is copied into the returned string before the local buffer goes out of scope.
std::string SysErrorMessage(int ErrorCode) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in buffer.
  return strerror_r(ErrorCode, buffer, sizeof buffer);
}

}  // namespace vcl
