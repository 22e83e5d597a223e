// Text and number helpers of the library: numbers written and read with a
// "." whatever the user's locale, exact fractions for rationals, GPS
// coordinates in EXIF form, GUID text, the ASCII85 and RunLength byte
// encodings of PostScript and PDF, and small string conversions.
//
// Text is UTF-8 in std::string; where the run-time had an 8-bit ("A") or
// wide form of a routine next to the plain one, the second name forwards.
// Every routine that depends on the locale has an overload taking the
// settings; the one without uses vcl::FormatSettings().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/sysutils.h"

namespace bl {

// ---- Locale-independent number text ----------------------------------

// Format with "." as decimal and "," as thousands separator.
std::string FormatInvariant(std::string_view Fmt, std::initializer_list<vcl::TVarRec> Args);
inline std::string FormatInvariantA(std::string_view Fmt, std::initializer_list<vcl::TVarRec> Args) {
  return FormatInvariant(Fmt, Args);
}

// FloatToStr's shortest text with every "," and every decimal separator
// of the settings turned into ".".
std::string FloatToStrPoint(double Value);
std::string FloatToStrPoint(double Value, const vcl::TFormatSettings& Settings);
inline std::string FloatToAnsiStrPoint(double Value) { return FloatToStrPoint(Value); }
inline std::string FloatToWideStrPoint(double Value) { return FloatToStrPoint(Value); }

// The locale's float text; when that fails, the first "," becomes "." (or,
// without a ",", the first "." becomes ",") and it is tried once more.
// The Def forms give Default on a second failure, the others raise
// vcl::EConvertError "Not a float".
double ParseFloatDef(std::string_view S, double Default);
double ParseFloatDef(std::string_view S, double Default, const vcl::TFormatSettings& Settings);
double ParseFloat(std::string_view S);
double ParseFloat(std::string_view S, const vcl::TFormatSettings& Settings);
inline double ParseAnsiFloatDef(std::string_view S, double Default) { return ParseFloatDef(S, Default); }
inline double ParseAnsiFloat(std::string_view S) { return ParseFloat(S); }

// vcl::TryStrToFloat with "." as decimal and "," as thousands separator.
bool TryParseFloatPoint(std::string_view S, double& Value);

// Text with the locale's separators, Decimals (0..10) decimals cut, not
// rounded; values between -1 and 1 keep up to ten decimals so that their
// first significant digits survive (0.000123 with 2 gives "0.00012").
// TrimZeros drops trailing zeros and then a bare decimal separator.
void FloatToStrDecimals(int32_t Decimals, bool TrimZeros, std::string& Text, double Value);
void FloatToStrDecimals(int32_t Decimals, bool TrimZeros, std::string& Text, double Value,
                        const vcl::TFormatSettings& Settings);

// The integer with the locale's thousands separators. With
// SignificantDigits > 0 and a longer decimal text ("-" counted), Value is
// first rounded, ties to even, to that many leading characters:
// (1234567, 3) gives "1,230,000".
std::string FormatIntGrouped(int64_t Value, int32_t SignificantDigits);
std::string FormatIntGrouped(int64_t Value, int32_t SignificantDigits, const vcl::TFormatSettings& Settings);

// Num / Den close to Value (within Precision where 32 bits allow), by
// continued fractions. Finite magnitudes beyond the 32-bit numerator clamp
// to +-2147483647 / 1, infinities give +-999999999 / 1, magnitudes below
// 1e-19 give +-1 / 999999999 and NaN gives 0 / 1.
void FloatToFraction(int32_t& Num, int32_t& Den, double Value, double Precision);

// ---- Range checks (EBLException on failure) ---------------------------

int32_t Int64ToInt32Checked(int64_t Value);    // "Integer out of range"
uint32_t Int64ToDWordChecked(int64_t Value);   // "DWord out of range"
uint16_t Int64ToWordChecked(int64_t Value);    // "Word out of range"

// ---- Booleans ----------------------------------------------------------

// "false" / "true", or "0" / "1" with AsDigit.
std::string BoolToAnsiText(bool Value, bool AsDigit);
// "1", "TRUE", "T" and "0", "FALSE", "F" in any case; anything else is Default.
bool TextToBool(std::string_view S, bool Default);

// ---- GUIDs -------------------------------------------------------------

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
};

bool SameGUID(const TGUID& A, const TGUID& B);
// Open, 8-4-4-4-12 hex digits joined by Separator, all lower case, then
// Close as given: ("{", "-", "}") is the registry form in lower case.
std::string GUIDToLowerText(const TGUID& GUID, std::string_view Open, std::string_view Separator,
                            std::string_view Close);

// ---- GPS (EXIF) --------------------------------------------------------

// Degrees + Minutes / 60 + Seconds / 3600, negative for "W" and "S".
double GPSToDegrees(std::string_view Ref, double Degrees, double Minutes, double Seconds);
// Pair is "WE" or "SN": its first character is the reference of negative
// values, the second of the others.
void DegreesToGPS(double Value, std::string_view Pair, std::string& Ref, double& Degrees, double& Minutes,
                  double& Seconds);
// 45° 30' 15.5" N; empty when Degrees is 0 and there is no reference.
std::string GPSToText(std::string_view Ref, double Degrees, double Minutes, double Seconds);
std::string GPSToText(std::string_view Ref, double Degrees, double Minutes, double Seconds,
                      const vcl::TFormatSettings& Settings);
// Trimmed, one trailing NUL dropped, trimmed again (EXIF texts end in NUL).
std::string TrimWithTrailingNul(std::string_view S);

// ---- Other text --------------------------------------------------------

// A + Separator + B when both are non-empty, else A + B.
std::string ConcatWithSeparator(std::string_view A, std::string_view B, std::string_view Separator);
// 2 for N <= 1; else the smallest odd prime above N (103 gives 107).
// Raises EBLException "Integer out of range" when that passes 2147483647.
int32_t NextOddPrime(int32_t N);
// N is odd, at least 3, and has no odd divisor from 3 up to its root.
bool IsOddPrime(int32_t N);

// ---- String helpers ----------------------------------------------------

// ASCII case mapping and the integer texts of the run-time, under the
// names the 8-bit code calls them by.
inline std::string LowerCaseA(std::string_view S) { return vcl::LowerCase(S); }
inline std::string UpperCaseA(std::string_view S) { return vcl::UpperCase(S); }
inline std::string IntToStrA(int64_t Value) { return vcl::IntToStr(Value); }
inline std::string IntToHexA(int32_t Value, int Digits) { return vcl::IntToHex(Value, Digits); }
inline std::string IntToHexA(int64_t Value, int Digits) { return vcl::IntToHex(Value, Digits); }
inline std::string IntToHexA(uint32_t Value, int Digits) { return vcl::IntToHex(Value, Digits); }
inline std::string IntToHexA(uint64_t Value, int Digits) { return vcl::IntToHex(Value, Digits); }
inline int32_t StrToIntDefA(std::string_view S, int32_t Default) { return vcl::StrToIntDef(S, Default); }

// Count bytes from the 1-based Index; an Index below 1 counts as 1, and
// whatever lies beyond the end is left out.
std::string CopyA(std::string_view S, int64_t Index, int64_t Count);
// 1-based position of Sub in S, 0 when absent or when Sub is empty.
int32_t PosA(std::string_view Sub, std::string_view S);
// As PosA, searching from the 1-based Offset; 0 for an Offset outside S.
int32_t PosFrom(std::string_view Sub, std::string_view S, int64_t Offset);

// Without leading and trailing characters below 33 (control characters and blanks).
std::string TrimText(std::string_view S);
inline std::string TrimA(std::string_view S) { return TrimText(S); }
inline std::string TrimAnsiString(std::string_view S) { return TrimText(S); }
// Without leading and trailing characters found in Chars; both are UTF-8
// and compared character by character.
std::string TrimChars(std::string_view S, std::string_view Chars);

bool IsCharInList(char C, std::string_view Chars);
bool IsCharInList(char32_t C, std::u32string_view Chars);
// 9..13, 32, 133, 160, and above 255 the Unicode space, line and
// paragraph separators.
bool IsWhiteSpaceChar(char32_t C);

// Null-terminated 8-bit strings for the codec adapters. A null pointer
// counts as an empty string; negative counts do nothing.
int32_t CStrLength(const char* P);
// Dest must hold the copied characters and the NUL.
char* CStrCopy(char* Dest, const char* Source);
// At most MaxLen characters, then a NUL.
char* CStrCopy(char* Dest, const char* Source, int32_t MaxLen);
char* CStrPCopy(char* Dest, std::string_view Source);
// Count bytes, overlapping ranges allowed.
char* CStrMove(char* Dest, const char* Source, int32_t Count);
// First and last occurrence of C (the NUL included), or null.
const char* CStrScan(const char* P, char C);
const char* CStrRScan(const char* P, char C);
// A copy with its NUL in a block of its own; null for null.
std::unique_ptr<char[]> CStrDup(const char* P);

// ---- PostScript and PDF byte encodings ---------------------------------

// Room ASCII85Encode needs for Count bytes: characters, line breaks and
// the end marker.
int64_t ASCII85EncodedMaxSize(int64_t Count);
// Encodes Count bytes from Source into Dest, which must hold
// ASCII85EncodedMaxSize(Count) characters: groups of four bytes as five
// characters ("z" for four zeros, n + 1 characters for a last group of n),
// CR LF once a line passes 74 characters, and "~>" CR LF at the end.
// Source and Dest advance; Written grows by the encoded characters alone;
// the result counts everything written. Count < 0 writes nothing. Raises
// EBLException "Integer out of range" when the output would pass 2^31 - 1.
int32_t ASCII85Encode(const uint8_t*& Source, int32_t Count, char*& Dest, int32_t& Written);
std::string ASCII85Encode(const uint8_t* Source, int32_t Count);

// Room RunLengthEncode needs for Count bytes, the end-of-data byte included.
int64_t RunLengthEncodedMaxSize(int64_t Count);
// The RunLengthDecode filter's format: runs of 2 to 128 equal bytes as
// (257 - length, byte), other bytes as (length - 1, bytes...), then 128.
// Dest must hold RunLengthEncodedMaxSize(Count) bytes; returns the bytes
// written. Count < 0 writes nothing.
int32_t RunLengthEncode(const uint8_t* Source, int32_t Count, uint8_t* Dest);
std::vector<uint8_t> RunLengthEncode(const uint8_t* Source, int32_t Count);

}  // namespace bl
