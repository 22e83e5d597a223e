// The run-time's text and number conversions: Format, integer and float
// texts and their parsing. Everything that depends on the locale takes a
// TFormatSettings; the overload without one uses the process-wide settings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/rtl/format_settings.h"

namespace vcl {

// One argument of Format: an integer, a float, a text, a character, a
// pointer or a Boolean, as the run-time's open array of const carries it.
class TVarRec {
public:
  enum TKind : uint8_t { vtInteger, vtUInteger, vtExtended, vtString, vtChar, vtPointer, vtBoolean };

  TVarRec(int v) : fKind(vtInteger), fInt(v) {}
  TVarRec(long v) : fKind(vtInteger), fInt(v) {}
  TVarRec(long long v) : fKind(vtInteger), fInt(v) {}
  TVarRec(unsigned v) : fKind(vtUInteger), fUInt(v) {}
  TVarRec(unsigned long v) : fKind(vtUInteger), fUInt(v) {}
  TVarRec(unsigned long long v) : fKind(vtUInteger), fUInt(v) {}
  TVarRec(short v) : fKind(vtInteger), fInt(v) {}
  TVarRec(unsigned short v) : fKind(vtUInteger), fUInt(v) {}
  TVarRec(unsigned char v) : fKind(vtUInteger), fUInt(v) {}
  TVarRec(signed char v) : fKind(vtInteger), fInt(v) {}
  TVarRec(double v) : fKind(vtExtended), fFloat(v) {}
  TVarRec(float v) : fKind(vtExtended), fFloat(v) {}
  TVarRec(char v) : fKind(vtChar), fStr(1, v) {}
  TVarRec(bool v) : fKind(vtBoolean), fInt(v ? 1 : 0) {}
  TVarRec(const char* v) : fKind(vtString), fStr(v ? v : "") {}
  TVarRec(std::string_view v) : fKind(vtString), fStr(v) {}
  TVarRec(const std::string& v) : fKind(vtString), fStr(v) {}
  TVarRec(const void* v) : fKind(vtPointer), fPtr(v) {}

  TKind Kind() const { return fKind; }
  int64_t AsInt64() const { return fInt; }
  uint64_t AsUInt64() const { return fUInt; }
  double AsDouble() const { return fFloat; }
  const std::string& AsString() const { return fStr; }
  const void* AsPointer() const { return fPtr; }

private:
  TKind fKind;
  union {
    int64_t fInt = 0;
    uint64_t fUInt;
    double fFloat;
    const void* fPtr;
  };
  std::string fStr;
};

// The run-time's Format: "%" [index ":"] ["-"] [width] ["." prec] type, with
// types d u e f g n m p s x (either case), "*" for width or precision taken
// from the arguments, and "%%". A type that does not fit its argument, or a
// missing argument, raises EConvertError.
std::string Format(std::string_view Fmt, std::initializer_list<TVarRec> Args);
std::string Format(std::string_view Fmt, std::initializer_list<TVarRec> Args,
                   const TFormatSettings& Settings);

std::string IntToStr(int64_t Value);
std::string UIntToStr(uint64_t Value);
// Upper-case hexadecimal with at least Digits digits; a negative value shows
// its two's complement in the width of its type (8 or 16 digits).
std::string IntToHex(int32_t Value, int Digits);
std::string IntToHex(int64_t Value, int Digits);
std::string IntToHex(uint32_t Value, int Digits);
std::string IntToHex(uint64_t Value, int Digits);

// Decimal with optional sign, or hexadecimal after "$", "0x" or "0X" (a
// sign goes before the prefix: "-$10"); leading and trailing blanks are
// not allowed. Out of range fails; a positive hex text may use every bit
// of the type, so "$FFFFFFFF" is -1 for StrToInt.
// StrToInt raises EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view S);
int32_t StrToIntDef(std::string_view S, int32_t Default);
bool TryStrToInt(std::string_view S, int32_t& Value);
int64_t StrToInt64(std::string_view S);
int64_t StrToInt64Def(std::string_view S, int64_t Default);
bool TryStrToInt64(std::string_view S, int64_t& Value);

enum TFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// FloatToStr: the shortest text with 15 significant digits, fixed notation
// unless the power of ten of the first digit is below -4 or at least 15
// (1E20, 1E-5 style; 0.0001 stays fixed), with the locale's decimal
// separator: 0.1 + 0.2 gives "0.3". NaN and infinities give "NAN", "INF", "-INF".
std::string FloatToStr(double Value);
std::string FloatToStr(double Value, const TFormatSettings& Settings);
// Precision is the number of significant digits (1..18 accepted, a double
// shows at most 15). Digits is the minimum number of exponent digits for
// ffGeneral and ffExponent (0..4), the number of decimals for ffFixed,
// ffNumber and ffCurrency (0..18). ffFixed and the forms after it fall back
// to ffGeneral when the integer part has more digits than Precision.
std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits);
std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings);

// Accepts blanks around the number, an optional sign, digits with the
// locale's decimal separator, and an exponent; no thousands separators.
// StrToFloat raises EConvertError "'%s' is not a valid floating point value".
double StrToFloat(std::string_view S);
double StrToFloat(std::string_view S, const TFormatSettings& Settings);
double StrToFloatDef(std::string_view S, double Default);
double StrToFloatDef(std::string_view S, double Default, const TFormatSettings& Settings);
bool TryStrToFloat(std::string_view S, double& Value);
bool TryStrToFloat(std::string_view S, double& Value, const TFormatSettings& Settings);

// ASCII-only case mapping, as the run-time's UpperCase and LowerCase.
std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
// Without leading and trailing characters up to and including the blank.
std::string Trim(std::string_view S);
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);
// ASCII case-insensitive comparison: <0, 0, >0.
int CompareText(std::string_view A, std::string_view B);
bool SameText(std::string_view A, std::string_view B);

// The operating system's text for an error number (errno).
std::string SysErrorMessage(int ErrorCode);

}  // namespace vcl
