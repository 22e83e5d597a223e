// The run-time's date and time: TDateTime, encoding and decoding, the clock
// and FormatDateTime. Texts depend on a TFormatSettings; the overloads
// without one use the process-wide settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/format_settings.h"

namespace vcl {

// Days since 1899-12-30 00:00 in the integral part, the time of day in the
// fraction. Before that day the integral part counts days back while the
// fraction still counts the time forward: -1.25 is 1899-12-29 06:00.
using TDateTime = double;

// TDateTime of 1970-01-01 00:00, the start of Unix time.
inline constexpr TDateTime UnixDateDelta = 25569.0;

namespace rtlconsts {
inline constexpr const char* SDateEncodeError = "Invalid argument to date encode";
inline constexpr const char* STimeEncodeError = "Invalid argument to time encode";
}  // namespace rtlconsts

bool IsLeapYear(uint16_t Year);
// Days in Month of Year; 0 for a month outside 1..12.
uint16_t DaysInAMonth(uint16_t Year, uint16_t Month);

// Year 1..9999, Month 1..12, Day within the month. EncodeDate raises
// EConvertError for anything else; TryEncodeDate returns false.
TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day);
bool TryEncodeDate(uint16_t Year, uint16_t Month, uint16_t Day, TDateTime& Date);
// Hour < 24, Min < 60, Sec < 60, MSec < 1000; the result lies in [0, 1).
TDateTime EncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec);
bool TryEncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Time);
// Date + Time, honouring the backward count of dates before 1899-12-30
// (a plain sum would move the time backwards there).
TDateTime ComposeDateTime(TDateTime Date, TDateTime Time);

// The value is rounded to whole milliseconds first, so 23:59:59.9996 is the
// next day's 00:00:00.000. A value outside 0001-01-01 .. 9999-12-31, or not
// finite, decodes to zeros (DecodeDateFully then returns false).
void DecodeDate(TDateTime DateTime, uint16_t& Year, uint16_t& Month, uint16_t& Day);
void DecodeTime(TDateTime DateTime, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);
// Also the day of the week (1 = Sunday); returns whether Year is a leap year.
bool DecodeDateFully(TDateTime DateTime, uint16_t& Year, uint16_t& Month, uint16_t& Day, uint16_t& DOW);
// 1 = Sunday .. 7 = Saturday; 0 for a value DecodeDate cannot decode.
int DayOfWeek(TDateTime DateTime);

// Local date and time from the system clock (clock_gettime, localtime_r).
TDateTime Now();
TDateTime Date();  // today at 00:00
TDateTime Time();  // the time of day alone

// Seconds since 1970-01-01 00:00 UTC; the TDateTime is taken as UTC.
// DateTimeToUnix rounds to whole seconds and saturates values beyond the
// 64-bit range (a NaN gives 0).
int64_t DateTimeToUnix(TDateTime Value);
TDateTime UnixToDateTime(int64_t Value);

// Format letters (case does not matter): c, d dd ddd dddd ddddd dddddd,
// m mm mmm mmmm (minutes right after an hour field), yy yyyy, h hh, n nn,
// s ss, z zzz, t tt, am/pm a/p ampm (any of them, anywhere in the pattern,
// makes the hours 12-hour), "/" and ":" for the separators, text in "..." or
// '...' verbatim. Other characters are copied. An empty Format means "c".
std::string FormatDateTime(std::string_view Format, TDateTime DateTime);
std::string FormatDateTime(std::string_view Format, TDateTime DateTime, const TFormatSettings& Settings);

// Short date; long time; short date and long time ("c": no time at 00:00:00.000).
std::string DateToStr(TDateTime Date);
std::string DateToStr(TDateTime Date, const TFormatSettings& Settings);
std::string TimeToStr(TDateTime Time);
std::string TimeToStr(TDateTime Time, const TFormatSettings& Settings);
std::string DateTimeToStr(TDateTime DateTime);
std::string DateTimeToStr(TDateTime DateTime, const TFormatSettings& Settings);

}  // namespace vcl
