/*
 * Converts between TDateTime numbers and calendar fields, clock fields, Unix seconds and text. A
 * TDateTime holds a day number before the point and the time of day as its fraction, and the
 * fraction counts forward on negative days too, so code that splits or joins the two must treat
 * the sign apart. Fields are read through Decode, which rounds with Split and dates the day with
 * CivilFromDay; the formatter prints the fields Decode yields. TryEncodeDate and TryEncodeTime go
 * the other way on the same day numbering, and ComposeDateTime joins their results.
 */
#include "platform/rtl/datetime.h"

#include <time.h>

#include <cmath>
#include <limits>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"

namespace vcl {

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
constexpr int64_t kSecsPerDay = 86400;
// Day numbers (days since 1899-12-30) of 0001-01-01 and 9999-12-31.
constexpr int64_t kFirstDay = -693593;
constexpr int64_t kLastDay = 2958465;
// 400 years hold 97 leap days, 100 years 24 and 4 years 1. Four times 36524 is 146096, one day
// short of the full cycle, which is why CivilFromDay has to cap its century count.
constexpr int64_t kDaysPer400Years = 146097;
constexpr int64_t kDaysPer100Years = 36524;
constexpr int64_t kDaysPer4Years = 1461;

// A TDateTime split into whole days and milliseconds of the day, after
// rounding to the millisecond. `valid` is false outside the calendar's range.
struct TStamp {
  int64_t Day = 0;
  int64_t MSec = 0;
  bool Valid = false;
};

TStamp Split(TDateTime value) {
  TStamp stamp;
  // Checked before the cast: a huge or NaN value must not reach the integers.
  if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(kLastDay + 2)) return stamp;
  // The bound above keeps the product near 2.6e14, well inside int64_t; the exact calendar range
  // is tested below on the whole day. Rounding comes before the split so that a carry reaches the
  // day: on day 5, 23:59:59.9996 becomes day 6 with 0 ms, not day 5 with 86400000.
  int64_t total = Round(value * static_cast<double>(kMSecsPerDay));
  stamp.Day = total / kMSecsPerDay;  // toward zero: -1.25 stays on day -1
  int64_t rest = total % kMSecsPerDay;
  stamp.MSec = rest < 0 ? -rest : rest;  // the fraction counts forward either side of 0
  stamp.Valid = stamp.Day >= kFirstDay && stamp.Day <= kLastDay;
  return stamp;
}

struct TCivil {
  uint16_t Year = 0, Month = 0, Day = 0;
};

// Peels off 400-, 100-, 4- and 1-year blocks, then months. The day must lie between kFirstDay and
// kLastDay, which Decode ensures by testing Valid first. For kLastDay, n is 3652058: 24 cycles, 3
// centuries, 24 four-year blocks and 2 years lead to 9999 with 364 days left, 31 December.
TCivil CivilFromDay(int64_t day) {
  int64_t n = day - kFirstDay;  // days since 0001-01-01
  int64_t year = 1;
  year += 400 * (n / kDaysPer400Years);
  n %= kDaysPer400Years;
  int64_t centuries = n / kDaysPer100Years;
  // With n = 146096 the division gives 4; uncapped, the result would be 1 January 401 in place of
  // 31 December 400.
  if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
  year += 100 * centuries;
  n -= centuries * kDaysPer100Years;
  year += 4 * (n / kDaysPer4Years);
  n %= kDaysPer4Years;
  int64_t years = n / 365;
  // Day 1460 of a four-year block divides to 4; capped at 3 it leaves 365, the 366th day of the
  // leap year.
  if (years == 4) years = 3;  // 31 December of a leap year
  year += years;
  n -= years * 365;
  TCivil civil;
  civil.Year = static_cast<uint16_t>(year);
  uint16_t month = 1;
  // What is left is less than the length of the year, so the loop stops by December.
  while (n >= DaysInAMonth(civil.Year, month)) {
    n -= DaysInAMonth(civil.Year, month);
    ++month;
  }
  civil.Month = month;
  civil.Day = static_cast<uint16_t>(n + 1);
  return civil;
}

// Rounds down where plain division rounds toward zero: -1 / 86400 gives -1, not 0, so the
// remainder UnixToDateTime takes from it is not negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Day numbers and times on one straight line, so that -0.75 is six hours
// after the start of 1899-12-29 (which the run-time writes -1.25).
double ToLinear(TDateTime value) {
  if (value >= 0) return value;
  // Between -1 and 0 the whole part is 0, so -0.25 comes out as 0.25: both mean six o'clock on day
  // 0.
  double day = std::trunc(value);
  return day + std::fabs(value - day);
}

// DOW runs from 1 for Sunday to 7 for Saturday. 0 marks a value outside the calendar, whose other
// fields are then 0 as well, so callers test DOW to tell it from a real date.
struct TDecoded {
  TCivil Date;
  int DOW = 0;
  int Hour = 0, Min = 0, Sec = 0, MSec = 0;
  int64_t MSecOfDay = 0;
};

TDecoded Decode(TDateTime value) {
  TDecoded d;
  TStamp stamp = Split(value);
  if (!stamp.Valid) return d;
  d.Date = CivilFromDay(stamp.Day);
  // Day 0 was a Saturday.
  d.DOW = static_cast<int>(((stamp.Day % 7) + 7 + 6) % 7) + 1;
  d.MSecOfDay = stamp.MSec;
  d.Hour = static_cast<int>(stamp.MSec / 3600000);
  d.Min = static_cast<int>(stamp.MSec / 60000 % 60);
  d.Sec = static_cast<int>(stamp.MSec / 1000 % 60);
  d.MSec = static_cast<int>(stamp.MSec % 1000);
  return d;
}

// Independent of the locale; bytes of multi-byte UTF-8 characters pass unchanged.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The position must not exceed the text's length, or the unsigned subtraction wraps round.
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiUpper(text[at + i]) != AsciiUpper(prefix[i])) return false;
  return true;
}

// Expands a pattern into fOut. Append moves through the pattern letter run by letter run and calls
// itself for the patterns held in the settings; nested output lands in the same string, in place.
// The settings are held by reference and must outlive the formatter.
class TDateTimeFormatter {
public:
  TDateTimeFormatter(TDateTime value, const TFormatSettings& settings) : fValue(Decode(value)), fSettings(settings) {}

  // Nested patterns ("c", "ddddd", "t" ...) expand one level deep only, so a
  // settings pattern that names itself cannot recurse without end.
  void Append(std::string_view format, int depth) {
    // The caller's pattern runs at depth 0 and a settings pattern at 1. If ShortDateFormat itself
    // holds "ddddd", that part adds nothing.
    if (depth >= 2) return;
    // Judged for each pattern by itself: in "t am/pm" the marker does not turn the hours of
    // ShortTimeFormat into 12-hour ones.
    bool twelveHour = HasAmPmMarker(format);
    // Separators and quoted text leave this as it is, so the "mm" of "h:mm" still follows an hour.
    // Once read as minutes it is stored as 'N', and a later "m" is a month again.
    char lastLetter = 0;
    size_t i = 0;
    while (i < format.size()) {
      char c = format[i];
      char token = AsciiUpper(c);
      if (token >= 'A' && token <= 'Z') {
        // "m" right after an hour field means minutes.
        if (token == 'M' && lastLetter == 'H') token = 'N';
        lastLetter = token;
      }
      switch (token) {
        case 'Y': {
          size_t count = Run(format, i);
          if (count <= 2)
            AppendNumber(fValue.Date.Year % 100, 2);
          else
            AppendNumber(fValue.Date.Year, 4);
          break;
        }
        case 'M': {
          // A value outside the calendar has month 0: the numeric forms print it as 0, while the
          // name forms add nothing, as there is no name to index.
          size_t count = Run(format, i);
          int month = fValue.Date.Month;
          if (count <= 2)
            AppendNumber(month, count);
          else if (month >= 1 && month <= 12)
            fOut += count == 3 ? fSettings.ShortMonthNames[month - 1] : fSettings.LongMonthNames[month - 1];
          break;
        }
        case 'D': {
          // One or two letters give the day number, three or four the weekday name, five the short
          // date pattern and six or more the long one.
          size_t count = Run(format, i);
          int dow = fValue.DOW;
          if (count <= 2)
            AppendNumber(fValue.Date.Day, count);
          else if (count == 5)
            Append(fSettings.ShortDateFormat, depth + 1);
          else if (count >= 6)
            Append(fSettings.LongDateFormat, depth + 1);
          else if (dow >= 1 && dow <= 7)
            fOut += count == 3 ? fSettings.ShortDayNames[dow - 1] : fSettings.LongDayNames[dow - 1];
          break;
        }
        case 'H': {
          size_t count = Run(format, i);
          int hour = fValue.Hour;
          // On the 12-hour clock 0 becomes 12, 12 stays and 13 becomes 1.
          if (twelveHour) {
            if (hour == 0)
              hour = 12;
            else if (hour > 12)
              hour -= 12;
          }
          AppendNumber(hour, count > 2 ? 2 : count);
          break;
        }
        case 'N': AppendNumber(fValue.Min, Run(format, i) > 1 ? 2 : 1); break;
        case 'S': AppendNumber(fValue.Sec, Run(format, i) > 1 ? 2 : 1); break;
        // Two letters already pad to three digits: 5 ms is "5" for "z" and "005" for "zz".
        case 'Z': AppendNumber(fValue.MSec, Run(format, i) > 1 ? 3 : 1); break;
        case 'T':
          Append(Run(format, i) == 1 ? fSettings.ShortTimeFormat : fSettings.LongTimeFormat, depth + 1);
          break;
        case 'C':
          Run(format, i);
          Append(fSettings.ShortDateFormat, depth + 1);
          // At exactly midnight, after rounding to the millisecond, only the date is written.
          if (fValue.MSecOfDay != 0) {
            fOut += ' ';
            Append(fSettings.LongTimeFormat, depth + 1);
          }
          break;
        case 'A': i += AppendAmPm(format, i); break;
        case '/': fOut += fSettings.DateSeparator; ++i; break;
        case ':': fOut += fSettings.TimeSeparator; ++i; break;
        case '"':
        case '\'': {
          // The other kind of quote inside is plain text. An unclosed quote takes the rest of the
          // pattern; i then ends one past the size, which still stops the loop.
          size_t close = format.find(c, i + 1);
          if (close == std::string_view::npos) close = format.size();
          fOut.append(format.substr(i + 1, close - i - 1));
          i = close + 1;
          break;
        }
        // An unknown letter is copied but has replaced lastLetter, so the "m" in "h x m" is a
        // month.
        default:
          fOut += c;
          ++i;
          break;
      }
    }
  }

  // Moves the text out, so it is called once, after the last Append.
  std::string Take() { return std::move(fOut); }

private:
  // Length of the run of one letter (either case) at i; moves i past it.
  static size_t Run(std::string_view format, size_t& i) {
    char letter = AsciiUpper(format[i]);
    size_t start = i;
    while (i < format.size() && AsciiUpper(format[i]) == letter) ++i;
    return i - start;
  }

  // Hours are 12-hour when the pattern, outside quotes, holds an AM/PM
  // marker, wherever it stands: some locales put it before the hour.
  static bool HasAmPmMarker(std::string_view format) {
    // Follows quotes the same way Append does, so a marker that would be copied as literal text
    // does not switch the hours.
    char quote = 0;
    for (size_t p = 0; p < format.size(); ++p) {
      char c = format[p];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if ((c == 'a' || c == 'A') && (StartsWithNoCase(format, p, "am/pm") ||
                                           StartsWithNoCase(format, p, "a/p") ||
                                           StartsWithNoCase(format, p, "ampm"))) {
        return true;
      }
    }
    return false;
  }

  // "am/pm" and "a/p" keep the case they are written in; "ampm" takes the
  // settings' texts. Any other "a" is copied. Returns the characters used.
  size_t AppendAmPm(std::string_view format, size_t i) {
    bool pm = fValue.Hour >= 12;
    if (StartsWithNoCase(format, i, "am/pm")) {
      // Offset 3 skips "am/" in the pattern itself, so "AM/PM" gives "PM" in the afternoon.
      fOut.append(format.substr(pm ? i + 3 : i, 2));
      return 5;
    }
    if (StartsWithNoCase(format, i, "a/p")) {
      fOut += format[pm ? i + 2 : i];
      return 3;
    }
    if (StartsWithNoCase(format, i, "ampm")) {
      fOut += pm ? fSettings.TimePMString : fSettings.TimeAMString;
      return 4;
    }
    fOut += format[i];
    return 1;
  }

  // Digits is a minimum width: 12 with one digit is still written "12".
  void AppendNumber(int value, size_t digits) {
    std::string text = std::to_string(value);
    if (text.size() < digits) fOut.append(digits - text.size(), '0');
    fOut += text;
  }

  TDecoded fValue;
  const TFormatSettings& fSettings;
  std::string fOut;
};

}  // namespace

bool IsLeapYear(uint16_t Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

uint16_t DaysInAMonth(uint16_t Year, uint16_t Month) {
  static const uint16_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // TryEncodeDate relies on this 0: no day from 1 up fits a month of length 0, so a bad month is
  // refused there without a test of its own.
  if (Month < 1 || Month > 12) return 0;
  return Month == 2 && IsLeapYear(Year) ? 29 : kDays[Month - 1];
}

// Counts the days of the full years before Year, with their leap days, then the full months and
// days. For 1900-01-01 that is 693135 + 474 - 18 + 4 = 693595, and adding kFirstDay gives 2. On
// failure Date is left untouched.
bool TryEncodeDate(uint16_t Year, uint16_t Month, uint16_t Day, TDateTime& Date) {
  if (Year < 1 || Year > 9999 || Day < 1 || Day > DaysInAMonth(Year, Month)) return false;
  int64_t y = Year - 1;
  int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (uint16_t m = 1; m < Month; ++m) days += DaysInAMonth(Year, m);
  days += Day - 1;
  Date = static_cast<double>(days + kFirstDay);
  return true;
}

TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day) {
  TDateTime result = 0;
  if (!TryEncodeDate(Year, Month, Day, result)) throw EConvertError(rtlconsts::SDateEncodeError);
  return result;
}

// The result lies from 0 up to but not including 1, as 24:00 is refused; 06:00 gives 21600000 /
// 86400000 = 0.25. Time is left untouched on failure.
bool TryEncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Time) {
  if (Hour >= 24 || Min >= 60 || Sec >= 60 || MSec >= 1000) return false;
  int64_t ms = ((static_cast<int64_t>(Hour) * 60 + Min) * 60 + Sec) * 1000 + MSec;
  Time = static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
  return true;
}

TDateTime EncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec) {
  TDateTime result = 0;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, result)) throw EConvertError(rtlconsts::STimeEncodeError);
  return result;
}

// Drops the fraction of Date and the whole days of Time. Before day 0 the time is subtracted: day
// -1 at 0.25 is -1.25.
TDateTime ComposeDateTime(TDateTime Date, TDateTime Time) {
  double day = std::trunc(Date);
  double time = std::fabs(Time - std::trunc(Time));
  return day < 0 ? day - time : day + time;
}

bool DecodeDateFully(TDateTime DateTime, uint16_t& Year, uint16_t& Month, uint16_t& Day, uint16_t& DOW) {
  TDecoded d = Decode(DateTime);
  Year = d.Date.Year;
  Month = d.Date.Month;
  Day = d.Date.Day;
  DOW = static_cast<uint16_t>(d.DOW);
  // The result tells whether the year is a leap year. The DOW test is needed because a value
  // outside the calendar leaves Year at 0, which IsLeapYear would accept.
  return d.DOW != 0 && IsLeapYear(Year);
}

void DecodeDate(TDateTime DateTime, uint16_t& Year, uint16_t& Month, uint16_t& Day) {
  uint16_t dow = 0;
  DecodeDateFully(DateTime, Year, Month, Day, dow);
}

// A value outside the calendar gives all zeros, the same as midnight; DayOfWeek, which then
// returns 0, can tell them apart.
void DecodeTime(TDateTime DateTime, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
  TDecoded d = Decode(DateTime);
  Hour = static_cast<uint16_t>(d.Hour);
  Min = static_cast<uint16_t>(d.Min);
  Sec = static_cast<uint16_t>(d.Sec);
  MSec = static_cast<uint16_t>(d.MSec);
}

int DayOfWeek(TDateTime DateTime) { return Decode(DateTime).DOW; }

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  // If the local time cannot be had, or its fields do not encode below, the answer is the time in
  // UTC to the whole second.
  if (localtime_r(&ts.tv_sec, &local) == nullptr) return UnixToDateTime(ts.tv_sec);
  TDateTime date = 0;
  TDateTime time = 0;
  // A leap second (tm_sec 60) is shown as the last second of its minute.
  int sec = local.tm_sec > 59 ? 59 : local.tm_sec;
  if (!TryEncodeDate(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                     static_cast<uint16_t>(local.tm_mday), date) ||
      !TryEncodeTime(static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
                     static_cast<uint16_t>(sec), static_cast<uint16_t>(ts.tv_nsec / 1000000), time))
    return UnixToDateTime(ts.tv_sec);
  return ComposeDateTime(date, time);
}

// Date and Time each read the clock, so a pair of calls around midnight can belong to different
// days; take one Now() where both parts are needed.
TDateTime Date() { return std::trunc(Now()); }

TDateTime Time() {
  TDateTime now = Now();
  return now - std::trunc(now);
}

// Applies no time zone: the value is counted as it stands. NaN gives 0, and results too large for
// int64_t stop at its limits.
int64_t DateTimeToUnix(TDateTime Value) {
  double seconds = (ToLinear(Value) - UnixDateDelta) * static_cast<double>(kSecsPerDay);
  if (std::isnan(seconds)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (seconds >= kLimit) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits int64_t, so only values below it are clamped.
  if (seconds < -kLimit) return std::numeric_limits<int64_t>::min();
  // Most seconds are not exact as fractions of a day; cutting off instead of rounding could lose
  // one.
  double rounded = std::nearbyint(seconds);
  if (rounded >= kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rounded);
}

TDateTime UnixToDateTime(int64_t Value) {
  // Rounding down keeps the seconds within the day: -1 gives day -1 and second 86399, the last
  // second of 1969.
  int64_t days = FloorDiv(Value, kSecsPerDay);
  int64_t seconds = Value - days * kSecsPerDay;
  double day = static_cast<double>(days) + UnixDateDelta;
  double time = static_cast<double>(seconds) / static_cast<double>(kSecsPerDay);
  return day < 0 ? day - time : day + time;
}

std::string FormatDateTime(std::string_view Format, TDateTime DateTime, const TFormatSettings& Settings) {
  TDateTimeFormatter formatter(DateTime, Settings);
  // An empty pattern means "c", the short date with the time when there is one.
  formatter.Append(Format.empty() ? std::string_view("c") : Format, 0);
  return formatter.Take();
}

std::string FormatDateTime(std::string_view Format, TDateTime DateTime) {
  return FormatDateTime(Format, DateTime, FormatSettings());
}

std::string DateToStr(TDateTime Date, const TFormatSettings& Settings) {
  return FormatDateTime("ddddd", Date, Settings);
}
std::string DateToStr(TDateTime Date) { return DateToStr(Date, FormatSettings()); }

std::string TimeToStr(TDateTime Time, const TFormatSettings& Settings) {
  // Two letters select LongTimeFormat; a single "t" would select the short one.
  return FormatDateTime("tt", Time, Settings);
}
std::string TimeToStr(TDateTime Time) { return TimeToStr(Time, FormatSettings()); }

std::string DateTimeToStr(TDateTime DateTime, const TFormatSettings& Settings) {
  return FormatDateTime("c", DateTime, Settings);
}
std::string DateTimeToStr(TDateTime DateTime) { return DateTimeToStr(DateTime, FormatSettings()); }

}  // namespace vcl
