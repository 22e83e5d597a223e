// Format and the float texts (FloatToStr, FloatToStrF).
//
// A float becomes text in two steps. First the binary value is turned into a
// decimal view of at most 15 significant digits; std::to_chars does that
// exactly, so the view is correctly rounded. Then the view is rounded half
// away from zero to the digits the caller asked for. The second step works
// on the decimal digits people see: 2.675 is 2.67499999999999982... in
// binary, its 15-digit view is 2.67500000000000, and "%.2f" shows "2.68".
// A 17-digit view would show "2.67", which nobody expects from a number
// typed as 2.675; 15 digits is also all a double promises to hold.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"

namespace vcl {

namespace {

constexpr int kMaxPrecision = 15;  // significant digits of a double's decimal view
constexpr int kMaxDecimals = 18;   // decimals the fixed forms accept
constexpr int kMaxExponentDigits = 4;

// A float as sign, significant digits and the power of ten of the first
// digit: 1234.5 is {false, "12345", 3}. Zero has no digits and no sign.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  int Exponent = 0;
};

void Normalize(TDecimal& d) {
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
  if (d.Digits.empty()) {
    // A value that rounds to zero shows no sign: "-0.00" reads as an error.
    d.Negative = false;
    d.Exponent = 0;
  }
}

// The value correctly rounded to `precision` significant digits (1..17).
TDecimal DecimalView(double value, int precision) {
  TDecimal d;
  d.Negative = std::signbit(value);
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific,
                              precision - 1);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') d.Digits += text[i];
  const char* exponent = text.data() + e + 1;
  if (*exponent == '+') ++exponent;  // from_chars takes "-" but not "+"
  std::from_chars(exponent, text.data() + text.size(), d.Exponent);
  Normalize(d);
  return d;
}

// Keeps the first `keep` digits, rounding half away from zero on the
// decimal digits themselves; keep <= 0 leaves zero or a single 1.
void RoundDigits(TDecimal& d, int keep) {
  if (keep >= static_cast<int>(d.Digits.size())) return;
  if (keep < 0) {
    d.Digits.clear();
    Normalize(d);
    return;
  }
  bool up = d.Digits[static_cast<size_t>(keep)] >= '5';
  d.Digits.resize(static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.Digits[static_cast<size_t>(i)] == '9') d.Digits[static_cast<size_t>(i--)] = '0';
    if (i >= 0) {
      ++d.Digits[static_cast<size_t>(i)];
    } else {
      d.Digits.insert(d.Digits.begin(), '1');
      ++d.Exponent;
    }
  }
  Normalize(d);
}

char DigitAt(const TDecimal& d, int index) {
  return (index >= 0 && index < static_cast<int>(d.Digits.size())) ? d.Digits[static_cast<size_t>(index)] : '0';
}

// "E" with the exponent: at least minDigits digits, "+" only when asked.
void AppendExponent(std::string& out, int exponent, int minDigits, bool plusSign) {
  out += 'E';
  if (exponent < 0) out += '-';
  else if (plusSign) out += '+';
  std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
  if (static_cast<int>(digits.size()) < minDigits) out.append(static_cast<size_t>(minDigits) - digits.size(), '0');
  out += digits;
}

// "-ddd.ddd" with the given decimals (the view is already rounded to
// them); a thousands separator, when given, groups the integer digits.
std::string FixedText(const TDecimal& d, int decimals, std::string_view thousands, std::string_view decimalSep) {
  std::string integer;
  for (int i = 0; i <= d.Exponent; ++i) integer += DigitAt(d, i);
  if (integer.empty()) integer += '0';
  std::string out;
  if (d.Negative) out += '-';
  if (thousands.empty()) {
    out += integer;
  } else {
    for (size_t i = 0; i < integer.size(); ++i) {
      if (i > 0 && (integer.size() - i) % 3 == 0) out += thousands;
      out += integer[i];
    }
  }
  if (decimals > 0) {
    out += decimalSep;
    for (int k = 1; k <= decimals; ++k) out += DigitAt(d, d.Exponent + k);
  }
  return out;
}

// "-d.dddE+ddd" showing exactly `precision` digits.
std::string ExponentText(const TDecimal& d, int precision, int expDigits, std::string_view decimalSep) {
  std::string out;
  if (d.Negative) out += '-';
  out += DigitAt(d, 0);
  if (precision > 1) {
    out += decimalSep;
    for (int i = 1; i < precision; ++i) out += DigitAt(d, i);
  }
  AppendExponent(out, d.Exponent, expDigits, true);
  return out;
}

// The shortest of fixed and scientific: fixed while the first digit's
// power of ten is from -4 up to precision - 1 (0.0001 stays fixed, 1E-5
// and 1E15 do not), no trailing zeros, exponent without "+".
std::string GeneralText(const TDecimal& d, int precision, int expDigits, std::string_view decimalSep) {
  if (d.Digits.empty()) return "0";
  if (d.Exponent >= precision || d.Exponent < -4) {
    std::string out;
    if (d.Negative) out += '-';
    out += d.Digits[0];
    if (d.Digits.size() > 1) {
      out += decimalSep;
      out.append(d.Digits, 1);
    }
    AppendExponent(out, d.Exponent, expDigits, false);
    return out;
  }
  int decimals = static_cast<int>(d.Digits.size()) - (d.Exponent + 1);
  return FixedText(d, decimals > 0 ? decimals : 0, {}, decimalSep);
}

int Clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

std::string FloatText(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // 16 to 18 digits are accepted as the run-time does, but a double's
  // decimal view holds 15.
  precision = Clamp(precision, 1, kMaxPrecision);
  TDecimal d = DecimalView(value, precision);
  switch (format) {
    case ffGeneral:
      return GeneralText(d, precision, Clamp(digits, 0, kMaxExponentDigits), fs.DecimalSeparator);
    case ffExponent:
      return ExponentText(d, precision, Clamp(digits, 0, kMaxExponentDigits), fs.DecimalSeparator);
    case ffFixed:
    case ffNumber:
    case ffCurrency:
      break;
  }
  // More integer digits than the precision can show: the run-time gives the
  // general form rather than invent digits (1E20, not 100000000000000000000).
  if (d.Exponent >= precision) return GeneralText(d, precision, 0, fs.DecimalSeparator);
  digits = Clamp(digits, 0, kMaxDecimals);
  RoundDigits(d, d.Exponent + 1 + digits);
  // Currency is the number form without a symbol: nothing here shows money.
  std::string_view thousands = format == ffFixed ? std::string_view{} : std::string_view(fs.ThousandSeparator);
  return FixedText(d, digits, thousands, fs.DecimalSeparator);
}

// Characters (code points) of a UTF-8 text: widths and precisions count
// what people see, so a multibyte separator takes one column.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first `chars` characters of a UTF-8 text, never cutting one in two.
std::string_view FirstChars(std::string_view s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string Hex(uint64_t value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  std::string text(buffer, result.ptr);
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Zero-pads the digits after an optional sign to at least `minDigits`.
std::string PadDigits(std::string text, int minDigits) {
  size_t sign = (!text.empty() && text[0] == '-') ? 1 : 0;
  size_t have = text.size() - sign;
  if (minDigits > 0 && have < static_cast<size_t>(minDigits))
    text.insert(sign, static_cast<size_t>(minDigits) - have, '0');
  return text;
}

// The bits an integer argument stands for under %u and %x. The argument
// record does not keep the caller's type, so a negative value that fits in
// 32 bits is taken as a 32-bit integer (%x of -1 gives FFFFFFFF, as the
// run-time's Integer does); other negatives use all 64 bits.
uint64_t UnsignedBits(const TVarRec& arg) {
  if (arg.Kind() == TVarRec::vtUInteger) return arg.AsUInt64();
  int64_t v = arg.AsInt64();
  if (v < 0 && v >= std::numeric_limits<int32_t>::min()) return static_cast<uint32_t>(static_cast<int32_t>(v));
  return static_cast<uint64_t>(v);
}

class TFormatter {
public:
  TFormatter(std::string_view fmt, std::initializer_list<TVarRec> args, const TFormatSettings& fs)
      : fFmt(fmt), fArgs(args.begin()), fCount(args.size()), fSettings(fs) {}

  std::string Run() {
    std::string out;
    while (fPos < fFmt.size()) {
      size_t percent = fFmt.find('%', fPos);
      if (percent == std::string_view::npos) {
        out.append(fFmt.substr(fPos));
        break;
      }
      out.append(fFmt.substr(fPos, percent - fPos));
      fPos = percent + 1;
      if (fPos < fFmt.size() && fFmt[fPos] == '%') {
        out += '%';
        ++fPos;
        continue;
      }
      out += Directive();
    }
    return out;
  }

private:
  [[noreturn]] void Invalid() const {
    throw EConvertError(FillMessage(rtlconsts::SInvalidFormat, std::string(fFmt)));
  }
  [[noreturn]] void Missing() const {
    throw EConvertError(FillMessage(rtlconsts::SArgumentMissing, std::string(fFmt)));
  }

  const TVarRec& NextArg() {
    if (fNext >= fCount) Missing();
    return fArgs[fNext++];
  }

  // Digits, or "*" for an integer taken from the arguments; nothing when
  // neither is there.
  std::optional<int64_t> Count() {
    if (fPos < fFmt.size() && fFmt[fPos] == '*') {
      ++fPos;
      const TVarRec& arg = NextArg();
      if (arg.Kind() == TVarRec::vtInteger) return Clamp64(arg.AsInt64());
      if (arg.Kind() == TVarRec::vtUInteger) {
        uint64_t v = arg.AsUInt64();
        return Clamp64(v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                       : static_cast<int64_t>(v));
      }
      Invalid();
    }
    if (fPos >= fFmt.size() || fFmt[fPos] < '0' || fFmt[fPos] > '9') return std::nullopt;
    int64_t n = 0;
    while (fPos < fFmt.size() && fFmt[fPos] >= '0' && fFmt[fPos] <= '9') {
      n = n * 10 + (fFmt[fPos++] - '0');
      if (n > std::numeric_limits<int32_t>::max()) Invalid();
    }
    return n;
  }

  static int64_t Clamp64(int64_t v) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    return v > limit ? limit : (v < -limit ? -limit : v);
  }

  // One "%" [index ":"] ["-"] [width] ["." prec] type, after the "%".
  std::string Directive() {
    std::optional<int64_t> first = Count();
    if (first && fPos < fFmt.size() && fFmt[fPos] == ':') {
      if (*first < 0) Invalid();
      fNext = static_cast<size_t>(*first);
      ++fPos;
      first.reset();
    }
    bool left = false;
    if (!first && fPos < fFmt.size() && fFmt[fPos] == '-') {
      left = true;
      ++fPos;
    }
    std::optional<int64_t> width = first ? first : Count();
    if (width && *width < 0) {  // "*" with a negative width justifies left, as printf
      left = true;
      width = -*width;
    }
    std::optional<int64_t> precision;
    if (fPos < fFmt.size() && fFmt[fPos] == '.') {
      ++fPos;
      precision = Count();
      if (!precision) precision = 0;
      if (*precision < 0) precision.reset();  // a negative "*" precision counts as none
    }
    if (fPos >= fFmt.size()) Invalid();
    char type = fFmt[fPos++];
    if (type >= 'A' && type <= 'Z') type = static_cast<char>(type - 'A' + 'a');
    std::string text = Convert(type, NextArg(), precision);
    size_t chars = CharCount(text);
    if (width && static_cast<size_t>(*width) > chars) {
      size_t pad = static_cast<size_t>(*width) - chars;
      if (left) text.append(pad, ' ');
      else text.insert(0, pad, ' ');
    }
    return text;
  }

  std::string Convert(char type, const TVarRec& arg, std::optional<int64_t> precision) {
    int prec = precision ? static_cast<int>(*precision) : -1;
    switch (type) {
      case 'd':
        if (arg.Kind() == TVarRec::vtInteger) return PadDigits(std::to_string(arg.AsInt64()), prec);
        if (arg.Kind() == TVarRec::vtUInteger) return PadDigits(std::to_string(arg.AsUInt64()), prec);
        break;
      case 'u':
        if (arg.Kind() == TVarRec::vtInteger || arg.Kind() == TVarRec::vtUInteger)
          return PadDigits(std::to_string(UnsignedBits(arg)), prec);
        break;
      case 'x':
        if (arg.Kind() == TVarRec::vtInteger || arg.Kind() == TVarRec::vtUInteger)
          return PadDigits(Hex(UnsignedBits(arg)), prec);
        break;
      case 'e':
        if (arg.Kind() == TVarRec::vtExtended)
          return FloatText(arg.AsDouble(), ffExponent, precision ? prec : kMaxPrecision, 3, fSettings);
        break;
      case 'f':
      case 'n':
      case 'm':
        // "m" is "n" with two decimals by default and no currency symbol.
        if (arg.Kind() == TVarRec::vtExtended) {
          TFloatFormat form = type == 'f' ? ffFixed : (type == 'n' ? ffNumber : ffCurrency);
          return FloatText(arg.AsDouble(), form, kMaxPrecision, precision ? prec : 2, fSettings);
        }
        break;
      case 'g':
        if (arg.Kind() == TVarRec::vtExtended)
          return FloatText(arg.AsDouble(), ffGeneral, precision ? prec : kMaxPrecision, 0, fSettings);
        break;
      case 'p':
        if (arg.Kind() == TVarRec::vtPointer)
          return PadDigits(Hex(reinterpret_cast<uintptr_t>(arg.AsPointer())), 2 * sizeof(void*));
        break;
      case 's':
        if (arg.Kind() == TVarRec::vtString || arg.Kind() == TVarRec::vtChar) {
          std::string_view s = arg.AsString();
          return std::string(precision ? FirstChars(s, static_cast<size_t>(prec)) : s);
        }
        break;
      default:
        break;
    }
    // Unknown type letters, and Booleans under any letter, as the run-time.
    Invalid();
  }

  std::string_view fFmt;
  const TVarRec* fArgs;
  size_t fCount;
  const TFormatSettings& fSettings;
  size_t fPos = 0;
  size_t fNext = 0;
};

}  // namespace

std::string Format(std::string_view Fmt, std::initializer_list<TVarRec> Args, const TFormatSettings& Settings) {
  return TFormatter(Fmt, Args, Settings).Run();
}

std::string Format(std::string_view Fmt, std::initializer_list<TVarRec> Args) {
  return Format(Fmt, Args, FormatSettings());
}

std::string FloatToStr(double Value, const TFormatSettings& Settings) {
  return FloatText(Value, ffGeneral, kMaxPrecision, 0, Settings);
}

std::string FloatToStr(double Value) { return FloatToStr(Value, FormatSettings()); }

std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings) {
  return FloatText(Value, Format, Precision, Digits, Settings);
}

std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits) {
  return FloatToStrF(Value, Format, Precision, Digits, FormatSettings());
}

}  // namespace vcl
