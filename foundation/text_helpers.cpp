#include "foundation/text_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/rtl/exceptions.h"

namespace bl {

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

bool IsBelow33(char c) { return static_cast<unsigned char>(c) < 33; }

// The settings with "." and "," whatever the user's locale. Format and the
// float texts read nothing else, so the invariant settings give the same
// text as the locale's with the two separators replaced.
const vcl::TFormatSettings& PointSettings() {
  static const vcl::TFormatSettings settings = vcl::TFormatSettings::Invariant();
  return settings;
}

// Trunc that cannot overflow: NaN gives 0, magnitudes clamp to int64.
int64_t SafeTrunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Byte length of the UTF-8 character starting at S[i] (1 for a stray byte).
size_t CharLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0xC0 ? 1 : (c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4));
  size_t end = i + 1;
  while (end < s.size() && end < i + n && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  return end - i;
}

// Whether the character S[i, i + len) is one of the characters of Chars.
bool IsOneOf(std::string_view s, size_t i, size_t len, std::string_view chars) {
  std::string_view ch = s.substr(i, len);
  for (size_t j = 0; j < chars.size();) {
    size_t l = CharLength(chars, j);
    if (chars.substr(j, l) == ch) return true;
    j += l;
  }
  return false;
}

}  // namespace

// ---- Locale-independent number text ----------------------------------

std::string FormatInvariant(std::string_view Fmt, std::initializer_list<vcl::TVarRec> Args) {
  return vcl::Format(Fmt, Args, PointSettings());
}

std::string FloatToStrPoint(double Value, const vcl::TFormatSettings& Settings) {
  std::string text = vcl::FloatToStr(Value, Settings);
  std::string_view decimal = Settings.DecimalSeparator;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (!decimal.empty() && std::string_view(text).substr(i, decimal.size()) == decimal) {
      out += '.';
      i += decimal.size();
    } else {
      out += text[i] == ',' ? '.' : text[i];
      ++i;
    }
  }
  return out;
}

std::string FloatToStrPoint(double Value) { return FloatToStrPoint(Value, vcl::FormatSettings()); }

namespace {

// The locale's text first, then once more with the first "," and "."
// swapped, since files and users mix both conventions.
bool TryParseEitherSeparator(std::string_view S, double& Value, const vcl::TFormatSettings& Settings) {
  if (vcl::TryStrToFloat(S, Value, Settings)) return true;
  std::string other(S);
  size_t comma = other.find(',');
  if (comma != std::string::npos) {
    other[comma] = '.';
  } else {
    size_t point = other.find('.');
    if (point == std::string::npos) return false;
    other[point] = ',';
  }
  return vcl::TryStrToFloat(other, Value, Settings);
}

}  // namespace

double ParseFloatDef(std::string_view S, double Default, const vcl::TFormatSettings& Settings) {
  double value = 0;
  return TryParseEitherSeparator(S, value, Settings) ? value : Default;
}

double ParseFloatDef(std::string_view S, double Default) { return ParseFloatDef(S, Default, vcl::FormatSettings()); }

double ParseFloat(std::string_view S, const vcl::TFormatSettings& Settings) {
  double value = 0;
  if (!TryParseEitherSeparator(S, value, Settings)) throw vcl::EConvertError("Not a float");
  return value;
}

double ParseFloat(std::string_view S) { return ParseFloat(S, vcl::FormatSettings()); }

bool TryParseFloatPoint(std::string_view S, double& Value) { return vcl::TryStrToFloat(S, Value, PointSettings()); }

void FloatToStrDecimals(int32_t Decimals, bool TrimZeros, std::string& Text, double Value,
                        const vcl::TFormatSettings& Settings) {
  Decimals = Decimals < 0 ? 0 : (Decimals > 10 ? 10 : Decimals);
  bool small = Value > -1 && Value < 1;
  Text = vcl::Format("%.*n", {small ? 10 : Decimals, Value}, Settings);
  const std::string& decimal = Settings.DecimalSeparator;
  size_t separator = decimal.empty() ? std::string::npos : Text.find(decimal);

  // Small values keep a decimal for each leading zero, up to ten in all.
  int32_t kept = Decimals;
  if (Text.size() > 2 && Text[0] == '0' && separator == 1) {
    for (size_t i = 1 + decimal.size(); i < Text.size() && Text[i] == '0' && kept < 10; ++i) ++kept;
  }
  if (Value == 0 && kept == 10) kept = Decimals;

  if (separator != std::string::npos) {
    size_t keep = separator + decimal.size() + static_cast<size_t>(kept);
    if (Text.size() > keep) Text.resize(keep);
    if (TrimZeros) {
      while (Text.size() > separator + decimal.size() && Text.back() == '0') Text.pop_back();
      if (Text.size() == separator + decimal.size()) Text.resize(separator);
    }
  }
}

void FloatToStrDecimals(int32_t Decimals, bool TrimZeros, std::string& Text, double Value) {
  FloatToStrDecimals(Decimals, TrimZeros, Text, Value, vcl::FormatSettings());
}

std::string FormatIntGrouped(int64_t Value, int32_t SignificantDigits, const vcl::TFormatSettings& Settings) {
  // Worked on the magnitude in 64 unsigned bits: rounding up near the
  // int64 limits stays exact, and so does the text (no 15-digit float view).
  bool negative = Value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  std::string digits = std::to_string(magnitude);
  int64_t length = static_cast<int64_t>(digits.size()) + (negative ? 1 : 0);
  if (SignificantDigits > 0 && length > SignificantDigits) {
    // At most 19 digits go; the rounded value is at most 10^19, which fits.
    int64_t drop = length - SignificantDigits;
    uint64_t unit = 1;
    for (int64_t i = 0; i < drop && i < 19; ++i) unit *= 10;
    uint64_t q = magnitude / unit, r = magnitude % unit;
    if (r > unit / 2 || (r == unit / 2 && (q & 1) != 0)) ++q;
    magnitude = q * unit;
    digits = std::to_string(magnitude);
  }
  std::string out;
  if (negative && magnitude != 0) out += '-';
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += Settings.ThousandSeparator;
    out += digits[i];
  }
  return out;
}

std::string FormatIntGrouped(int64_t Value, int32_t SignificantDigits) {
  return FormatIntGrouped(Value, SignificantDigits, vcl::FormatSettings());
}

void FloatToFraction(int32_t& Num, int32_t& Den, double Value, double Precision) {
  if (std::isnan(Value)) {
    Num = 0;
    Den = 1;
    return;
  }
  int32_t sign = Value < 0 ? -1 : 1;
  double a = std::fabs(Value);
  // Magnitudes whose numerator cannot be written in 32 bits (whole ones
  // from 2^31 up and everything above 1e19, infinity included) take the
  // same stand-in as the largest values always did: 999999999/1.
  if (a > kInt32Max) {
    Num = sign * 999999999;
    Den = 1;
    return;
  }
  if (a == std::trunc(a)) {
    Num = sign * static_cast<int32_t>(a);
    Den = 1;
    return;
  }
  if (a < 1e-19) {
    Num = sign;
    Den = 999999999;
    return;
  }
  // Continued fractions; every convergent is checked against 32 bits in
  // floating point before it is converted.
  int64_t num = static_cast<int64_t>(a);
  int64_t den = 1, prevDen = 0;
  double x = a;
  for (;;) {
    double fraction = x - std::trunc(x);
    if (fraction == 0) break;
    x = 1 / fraction;
    double newDenF = static_cast<double>(den) * std::trunc(x) + static_cast<double>(prevDen);
    if (!(newDenF <= kInt32Max)) break;
    int64_t newDen = static_cast<int64_t>(newDenF);
    double newNumF = std::trunc(a * static_cast<double>(newDen) + 0.5);
    if (!(newNumF <= kInt32Max)) break;
    int64_t newNum = static_cast<int64_t>(newNumF);
    if (std::fabs(a - newNumF / static_cast<double>(newDen)) < Precision || x == std::trunc(x)) {
      num = newNum;
      den = newDen;
      break;
    }
    prevDen = den;
    den = newDen;
    num = newNum;
  }
  Num = sign * static_cast<int32_t>(num);
  Den = static_cast<int32_t>(den);
}

// ---- Range checks ------------------------------------------------------

int32_t Int64ToInt32Checked(int64_t Value) {
  if (Value < std::numeric_limits<int32_t>::min() || Value > kInt32Max) throw EBLException("Integer out of range");
  return static_cast<int32_t>(Value);
}

uint32_t Int64ToDWordChecked(int64_t Value) {
  if ((static_cast<uint64_t>(Value) >> 32) != 0) throw EBLException("DWord out of range");
  return static_cast<uint32_t>(Value);
}

uint16_t Int64ToWordChecked(int64_t Value) {
  if (Value < 0 || Value > 65535) throw EBLException("Word out of range");
  return static_cast<uint16_t>(Value);
}

// ---- Booleans ----------------------------------------------------------

std::string BoolToAnsiText(bool Value, bool AsDigit) {
  static const char* const kTexts[2][2] = {{"false", "true"}, {"0", "1"}};
  return kTexts[AsDigit ? 1 : 0][Value ? 1 : 0];
}

bool TextToBool(std::string_view S, bool Default) {
  std::string upper = vcl::UpperCase(S);
  if (upper == "1" || upper == "TRUE" || upper == "T") return true;
  if (upper == "0" || upper == "FALSE" || upper == "F") return false;
  return Default;
}

// ---- GUIDs -------------------------------------------------------------

bool SameGUID(const TGUID& A, const TGUID& B) {
  return A.D1 == B.D1 && A.D2 == B.D2 && A.D3 == B.D3 && std::memcmp(A.D4, B.D4, sizeof A.D4) == 0;
}

std::string GUIDToLowerText(const TGUID& GUID, std::string_view Open, std::string_view Separator,
                            std::string_view Close) {
  char part[16];
  std::string text(Open);
  std::snprintf(part, sizeof part, "%08X", static_cast<unsigned>(GUID.D1));
  text += part;
  text += Separator;
  std::snprintf(part, sizeof part, "%04X", static_cast<unsigned>(GUID.D2));
  text += part;
  text += Separator;
  std::snprintf(part, sizeof part, "%04X", static_cast<unsigned>(GUID.D3));
  text += part;
  text += Separator;
  std::snprintf(part, sizeof part, "%02X%02X", GUID.D4[0], GUID.D4[1]);
  text += part;
  text += Separator;
  for (int i = 2; i < 8; ++i) {
    std::snprintf(part, sizeof part, "%02X", GUID.D4[i]);
    text += part;
  }
  // Open and the separators are lowered with the digits; Close is kept.
  return vcl::LowerCase(text) + std::string(Close);
}

// ---- GPS ---------------------------------------------------------------

std::string TrimWithTrailingNul(std::string_view S) {
  std::string text = vcl::Trim(S);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return vcl::Trim(text);
}

double GPSToDegrees(std::string_view Ref, double Degrees, double Minutes, double Seconds) {
  double value = Degrees + Minutes / 60 + Seconds / 3600;
  // References read from a file may carry their NUL or a lower-case letter.
  std::string ref = vcl::UpperCase(TrimWithTrailingNul(Ref));
  return (ref == "W" || ref == "S") ? -value : value;
}

void DegreesToGPS(double Value, std::string_view Pair, std::string& Ref, double& Degrees, double& Minutes,
                  double& Seconds) {
  size_t which = Value < 0 ? 0 : 1;
  Ref = which < Pair.size() ? std::string(1, Pair[which]) : std::string();
  double a = std::fabs(Value);
  Degrees = std::trunc(a);
  double minutes = (a - std::trunc(a)) * 60;
  Minutes = std::trunc(minutes);
  Seconds = (minutes - std::trunc(minutes)) * 60;
}

std::string GPSToText(std::string_view Ref, double Degrees, double Minutes, double Seconds,
                      const vcl::TFormatSettings& Settings) {
  std::string ref = TrimWithTrailingNul(Ref);
  if (Degrees == 0 && ref.empty()) return "";
  if (Seconds == 0) Seconds = (Minutes - std::trunc(Minutes)) * 60;
  std::string seconds;
  FloatToStrDecimals(2, true, seconds, Seconds, Settings);
  return vcl::IntToStr(SafeTrunc(Degrees)) + "\u00b0 " + vcl::IntToStr(SafeTrunc(Minutes)) + "' " + seconds + "\" " +
         vcl::UpperCase(ref);
}

std::string GPSToText(std::string_view Ref, double Degrees, double Minutes, double Seconds) {
  return GPSToText(Ref, Degrees, Minutes, Seconds, vcl::FormatSettings());
}

// ---- Other text --------------------------------------------------------

std::string ConcatWithSeparator(std::string_view A, std::string_view B, std::string_view Separator) {
  std::string out(A);
  if (!A.empty() && !B.empty()) out += Separator;
  out += B;
  return out;
}

bool IsOddPrime(int32_t N) {
  if (N < 3 || N % 2 == 0) return false;
  for (int64_t d = 3; d * d <= N; d += 2)
    if (N % d == 0) return false;
  return true;
}

int32_t NextOddPrime(int32_t N) {
  if (N <= 1) return 2;
  for (int64_t candidate = (N % 2 == 0) ? int64_t{N} + 1 : int64_t{N} + 2; candidate <= kInt32Max; candidate += 2)
    if (IsOddPrime(static_cast<int32_t>(candidate))) return static_cast<int32_t>(candidate);
  throw EBLException("Integer out of range");
}

// ---- String helpers ----------------------------------------------------

std::string CopyA(std::string_view S, int64_t Index, int64_t Count) {
  if (Index < 1) Index = 1;
  if (Count <= 0 || Index > static_cast<int64_t>(S.size())) return "";
  return std::string(S.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count)));
}

int32_t PosFrom(std::string_view Sub, std::string_view S, int64_t Offset) {
  if (Sub.empty() || Offset < 1 || Offset > static_cast<int64_t>(S.size())) return 0;
  size_t at = S.find(Sub, static_cast<size_t>(Offset - 1));
  if (at == std::string_view::npos || at >= static_cast<size_t>(kInt32Max)) return 0;
  return static_cast<int32_t>(at + 1);
}

int32_t PosA(std::string_view Sub, std::string_view S) { return PosFrom(Sub, S, 1); }

std::string TrimText(std::string_view S) {
  size_t first = 0, end = S.size();
  while (first < end && IsBelow33(S[first])) ++first;
  while (end > first && IsBelow33(S[end - 1])) --end;
  return std::string(S.substr(first, end - first));
}

std::string TrimChars(std::string_view S, std::string_view Chars) {
  size_t first = 0;
  while (first < S.size()) {
    size_t len = CharLength(S, first);
    if (!IsOneOf(S, first, len, Chars)) break;
    first += len;
  }
  std::vector<size_t> starts;
  for (size_t i = first; i < S.size(); i += CharLength(S, i)) starts.push_back(i);
  size_t end = S.size();
  while (!starts.empty() && IsOneOf(S, starts.back(), end - starts.back(), Chars)) {
    end = starts.back();
    starts.pop_back();
  }
  return std::string(S.substr(first, end - first));
}

bool IsCharInList(char C, std::string_view Chars) { return Chars.find(C) != std::string_view::npos; }

bool IsCharInList(char32_t C, std::u32string_view Chars) { return Chars.find(C) != std::u32string_view::npos; }

bool IsWhiteSpaceChar(char32_t C) {
  if (C <= 255) return (C >= 9 && C <= 13) || C == 32 || C == 133 || C == 160;
  // Space separators above Latin-1, and the line and paragraph separators.
  return C == 0x1680 || (C >= 0x2000 && C <= 0x200A) || C == 0x2028 || C == 0x2029 || C == 0x202F || C == 0x205F ||
         C == 0x3000;
}

int32_t CStrLength(const char* P) {
  if (P == nullptr) return 0;
  size_t n = std::strlen(P);
  return n > static_cast<size_t>(kInt32Max) ? kInt32Max : static_cast<int32_t>(n);
}

char* CStrCopy(char* Dest, const char* Source) {
  if (Dest == nullptr) return Dest;
  if (Source == nullptr) {
    *Dest = '\0';
    return Dest;
  }
  return std::strcpy(Dest, Source);
}

char* CStrCopy(char* Dest, const char* Source, int32_t MaxLen) {
  if (Dest == nullptr || MaxLen < 0) return Dest;
  size_t n = 0;
  if (Source != nullptr)
    while (n < static_cast<size_t>(MaxLen) && Source[n] != '\0') ++n;
  if (n > 0) std::memcpy(Dest, Source, n);
  Dest[n] = '\0';
  return Dest;
}

char* CStrPCopy(char* Dest, std::string_view Source) {
  if (Dest == nullptr) return Dest;
  if (!Source.empty()) std::memcpy(Dest, Source.data(), Source.size());
  Dest[Source.size()] = '\0';
  return Dest;
}

char* CStrMove(char* Dest, const char* Source, int32_t Count) {
  if (Dest != nullptr && Source != nullptr && Count > 0) std::memmove(Dest, Source, static_cast<size_t>(Count));
  return Dest;
}

const char* CStrScan(const char* P, char C) { return P == nullptr ? nullptr : std::strchr(P, C); }

const char* CStrRScan(const char* P, char C) { return P == nullptr ? nullptr : std::strrchr(P, C); }

std::unique_ptr<char[]> CStrDup(const char* P) {
  if (P == nullptr) return nullptr;
  size_t n = std::strlen(P);
  auto copy = std::make_unique<char[]>(n + 1);
  std::memcpy(copy.get(), P, n + 1);
  return copy;
}

// ---- ASCII85 and RunLength ---------------------------------------------

namespace {

// The five base-85 digits of Value, most significant first, as characters.
inline void ASCII85Digits(uint32_t Value, char* Out) {
  // Split at 85^2 so that each division by a constant stays a multiply.
  const uint32_t high = Value / 7225u, low = Value % 7225u;
  const uint32_t rest = high % 7225u;
  Out[0] = static_cast<char>(high / 7225u + 33);
  Out[1] = static_cast<char>(rest / 85u + 33);
  Out[2] = static_cast<char>(rest % 85u + 33);
  Out[3] = static_cast<char>(low / 85u + 33);
  Out[4] = static_cast<char>(low % 85u + 33);
}

}  // namespace

int64_t ASCII85EncodedMaxSize(int64_t Count) {
  if (Count < 0) Count = 0;
  int64_t characters = (Count + 3) / 4 * 5;
  // A line break follows at least 75 characters; the end adds "~>" CR LF.
  return characters + 2 * (characters / 75 + 1) + 4;
}

int32_t ASCII85Encode(const uint8_t*& Source, int32_t Count, char*& Dest, int32_t& Written) {
  if (Count < 0) return 0;
  if (ASCII85EncodedMaxSize(Count) > kInt32Max) throw EBLException("Integer out of range");
  const uint8_t* src = Source;
  char* out = Dest;
  int32_t line = 0;
  int32_t characters = 0;
  for (int32_t groups = Count / 4; groups > 0; --groups, src += 4) {
    const uint32_t value = uint32_t(src[0]) << 24 | uint32_t(src[1]) << 16 | uint32_t(src[2]) << 8 | src[3];
    if (value == 0) {
      *out++ = 'z';
      ++line;
      ++characters;
    } else {
      ASCII85Digits(value, out);
      out += 5;
      line += 5;
      characters += 5;
    }
    if (line > 74) {
      out[0] = '\r';
      out[1] = '\n';
      out += 2;
      line = 0;
    }
  }
  // A last group of n bytes, padded with zeros, keeps n + 1 digits.
  if (const int32_t n = Count % 4; n > 0) {
    uint32_t value = 0;
    for (int32_t i = 0; i < 4; ++i) value = (value << 8) | (i < n ? src[i] : 0u);
    src += n;
    char digits[5];
    ASCII85Digits(value, digits);
    std::memcpy(out, digits, static_cast<size_t>(n + 1));
    out += n + 1;
    line += n + 1;
    characters += n + 1;
    if (line > 74) {
      out[0] = '\r';
      out[1] = '\n';
      out += 2;
    }
  }
  std::memcpy(out, "~>\r\n", 4);
  out += 4;
  const int32_t total = static_cast<int32_t>(out - Dest);
  Source = src;
  Dest = out;
  Written += characters;
  return total;
}

std::string ASCII85Encode(const uint8_t* Source, int32_t Count) {
  if (Count < 0) return "";
  if (ASCII85EncodedMaxSize(Count) > kInt32Max) throw EBLException("Integer out of range");
  std::string out(static_cast<size_t>(ASCII85EncodedMaxSize(Count)), '\0');
  char* dest = out.data();
  int32_t written = 0;
  out.resize(static_cast<size_t>(ASCII85Encode(Source, Count, dest, written)));
  return out;
}

// ---- RunLength ---------------------------------------------------------

int64_t RunLengthEncodedMaxSize(int64_t Count) {
  if (Count < 0) Count = 0;
  // Runs never grow; a literal of L bytes takes L + 1, and only the last
  // one can be a single byte, so the worst is three bytes out per two in.
  return Count + Count / 2 + 2;
}

namespace {

// Bit i of word i / 64 is set where byte i equals byte i - 1 (never for
// byte 0). Runs and literals are then found a word at a time: a run goes
// on while the bits are set, a literal ends at the next set bit.
std::vector<uint64_t> EqualToPrevious(const uint8_t* Source, int32_t Count) {
  const size_t words = size_t(Count) / 64 + 1;
  std::vector<uint64_t> bits(words, 0);
  for (size_t k = 0; k < words; ++k) {
    uint64_t word = 0;
    for (int part = 0; part < 4; ++part) {
      const int64_t at = int64_t(k) * 64 + part * 16;
      if (at >= Count) break;
      uint64_t mask = 0;
#if defined(__SSE2__)
      if (at >= 1 && at + 16 <= Count) {
        const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Source + at));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Source + at - 1));
        mask = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(now, before)));
      } else
#endif
      {
        const int64_t end = std::min<int64_t>(at + 16, Count);
        for (int64_t i = std::max<int64_t>(at, 1); i < end; ++i)
          mask |= uint64_t(Source[i] == Source[i - 1]) << (i - at);
      }
      word |= mask << (part * 16);
    }
    bits[k] = word;
  }
  return bits;
}

// The first position from From below End whose bit is Set, else End.
inline int32_t NextWithBit(const uint64_t* Bits, int32_t From, int32_t End, bool Set) {
  const uint64_t flip = Set ? 0 : ~uint64_t(0);
  for (int64_t at = From; at < End; at = (at | 63) + 1) {
    const uint64_t word = (Bits[at >> 6] ^ flip) >> (at & 63);
    if (word != 0) return int32_t(std::min<int64_t>(End, at + __builtin_ctzll(word)));
  }
  return End;
}

}  // namespace

int32_t RunLengthEncode(const uint8_t* Source, int32_t Count, uint8_t* Dest) {
  if (Count < 0) return 0;
  const std::vector<uint64_t> equal = EqualToPrevious(Source, Count);
  const uint64_t* bits = equal.data();
  // Literals are copied sixteen bytes at a time where both sides have the
  // room: the output may hold scratch past what is returned, never past
  // its bound.
  const uint8_t* const destEnd = Dest + RunLengthEncodedMaxSize(Count);
  uint8_t* out = Dest;
  int32_t pos = 0;
  while (pos < Count) {
    const int32_t end = pos + (Count - pos < 128 ? Count - pos : 128);
    if (pos + 1 < end && (bits[(pos + 1) >> 6] >> ((pos + 1) & 63) & 1) != 0) {
      const int32_t run = NextWithBit(bits, pos + 1, end, false) - pos;
      out[0] = static_cast<uint8_t>(257 - run);
      out[1] = Source[pos];
      out += 2;
      pos += run;
      continue;
    }
    // A literal stops where the input ends, before a repeated byte's
    // second copy, or at 128 bytes.
    const int32_t length = NextWithBit(bits, pos + 1, end, true) - pos;
    *out++ = static_cast<uint8_t>(length - 1);
    const int32_t rounded = (length + 15) & ~15;
    if (int64_t(pos) + rounded <= Count && rounded <= destEnd - out) {
      for (int32_t i = 0; i < rounded; i += 16) std::memcpy(out + i, Source + pos + i, 16);
    } else {
      std::memcpy(out, Source + pos, static_cast<size_t>(length));
    }
    out += length;
    pos += length;
  }
  *out++ = 128;
  return static_cast<int32_t>(out - Dest);
}

std::vector<uint8_t> RunLengthEncode(const uint8_t* Source, int32_t Count) {
  if (Count < 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(RunLengthEncodedMaxSize(Count)));
  out.resize(static_cast<size_t>(RunLengthEncode(Source, Count, out.data())));
  return out;
}

}  // namespace bl
