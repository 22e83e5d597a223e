/*
 * Checks conversions between a date-time number and calendar fields, Unix seconds and text. The
 * number counts days from 1899-12-30, with the time of day as its fraction. Tables of known values
 * are backed by loops over each supported day and each second of a day. Formatting cases pass
 * their settings as an argument, so they do not depend on the machine's locale; one test swaps the
 * process-wide settings and puts them back before it ends.
 */
#include "platform/rtl/datetime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cmath>
#include <limits>

#include "platform/rtl/exceptions.h"

namespace {

using vcl::TDateTime;
using vcl::TFormatSettings;

// Serial numbers and weekdays checked against Python's datetime.
struct CalendarCase {
  uint16_t Year, Month, Day;
  // Whole days from 1899-12-30, negative before it.
  double Serial;
  int DayOfWeek;  // 1 = Sunday
};

// Covers both sides of day 0, the first and last supported days (-693593 and 2958465), and the end
// of February 1900: that year is not a leap year, so the 28th is 60 and March 1 is 61.
const CalendarCase kCalendar[] = {
    {1899, 12, 30, 0, 7},      {1899, 12, 31, 1, 1},     {1900, 1, 1, 2, 2},       {1900, 2, 28, 60, 4},
    {1900, 3, 1, 61, 5},       {1970, 1, 1, 25569, 5},   {2000, 2, 29, 36585, 3},  {2024, 2, 29, 45351, 5},
    {1, 1, 1, -693593, 2},     {9999, 12, 31, 2958465, 6}, {1899, 12, 29, -1, 6},  {1752, 9, 14, -53797, 5},
    {1600, 2, 29, -109512, 3},
};

TEST(DateTime, EncodesAndDecodesKnownDates) {
  for (const auto& c : kCalendar) {
    SCOPED_TRACE(testing::Message() << c.Year << "-" << c.Month << "-" << c.Day);
    EXPECT_EQ(vcl::EncodeDate(c.Year, c.Month, c.Day), c.Serial);
    uint16_t y = 0, m = 0, d = 0, dow = 0;
    // The return value tells whether the decoded year is a leap year.
    bool leap = vcl::DecodeDateFully(c.Serial, y, m, d, dow);
    EXPECT_EQ(y, c.Year);
    EXPECT_EQ(m, c.Month);
    EXPECT_EQ(d, c.Day);
    EXPECT_EQ(dow, c.DayOfWeek);
    EXPECT_EQ(leap, vcl::IsLeapYear(c.Year));
    // A time of day must not change the weekday. ComposeDateTime is needed instead of a plain sum:
    // for serial -1 it gives -1.75, still the same day, while -1 + 0.75 = -0.25 would fall on day
    // 0.
    EXPECT_EQ(vcl::DayOfWeek(vcl::ComposeDateTime(c.Serial, 0.75)), c.DayOfWeek);
  }
}

// Walks all 3652059 supported days. Encoding must return the exact serial, and the date and
// weekday must follow from those of the day before, so a gap or a repeated date cannot slip
// through.
TEST(DateTime, EveryDayOfTheCalendarRoundTripsAndFollowsTheDayBefore) {
  uint16_t py = 0, pm = 0, pd = 0;
  int pdow = 0;
  for (int64_t serial = -693593; serial <= 2958465; ++serial) {
    uint16_t y = 0, m = 0, d = 0;
    vcl::DecodeDate(static_cast<double>(serial), y, m, d);
    TDateTime back = 0;
    int dow = vcl::DayOfWeek(static_cast<double>(serial));
    // Accepts three kinds of step: the next day of a month, the first of the next month after the
    // last day of the old one, and January 1 after December 31. The first day has no predecessor
    // to compare with.
    bool follows = serial == -693593 ||
                   (y == py && m == pm && d == pd + 1) ||
                   (y == py && m == pm + 1 && d == 1 && pd == vcl::DaysInAMonth(py, pm)) ||
                   (y == py + 1 && m == 1 && d == 1 && pm == 12 && pd == 31);
    if (!vcl::TryEncodeDate(y, m, d, back) || back != static_cast<double>(serial) || !follows ||
        (serial != -693593 && dow != pdow % 7 + 1)) {
      ADD_FAILURE() << "day " << serial << " decodes to " << y << "-" << m << "-" << d << " dow " << dow;
      // Stops at the first bad day; py, pm, pd and pdow would otherwise be stale, and millions of
      // failures could follow.
      break;
    }
    py = y;
    pm = m;
    pd = d;
    pdow = dow;
  }
}

TEST(DateTime, LeapYearsAndInvalidDatesRaise) {
  // Century years are leap years when they divide by 400: 2000 is one, 1900 and 2100 are not.
  EXPECT_TRUE(vcl::IsLeapYear(2000));
  EXPECT_TRUE(vcl::IsLeapYear(2024));
  EXPECT_FALSE(vcl::IsLeapYear(1900));
  EXPECT_FALSE(vcl::IsLeapYear(2100));
  EXPECT_FALSE(vcl::IsLeapYear(2023));

  struct Bad {
    uint16_t Year, Month, Day;
  };
  // Years outside 1 to 9999, months outside 1 to 12, and days beyond the length of their month,
  // including February 29 in three common years.
  const Bad bad[] = {{2023, 2, 29}, {1900, 2, 29}, {2100, 2, 29}, {0, 1, 1},  {10000, 1, 1},
                     {2024, 0, 1},  {2024, 13, 1}, {2024, 4, 31}, {2024, 1, 0}, {2024, 1, 32}};
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::Message() << b.Year << "-" << b.Month << "-" << b.Day);
    // A marker value: a failed TryEncodeDate must leave its output untouched.
    TDateTime value = 123;
    EXPECT_FALSE(vcl::TryEncodeDate(b.Year, b.Month, b.Day, value));
    EXPECT_EQ(value, 123);
    try {
      vcl::EncodeDate(b.Year, b.Month, b.Day);
      // Reached just when EncodeDate returns normally, which is a failure here.
      ADD_FAILURE() << "no exception";
    } catch (const vcl::EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to date encode");
    }
  }
  TDateTime value = 0;
  EXPECT_TRUE(vcl::TryEncodeDate(2000, 2, 29, value));
  EXPECT_TRUE(vcl::TryEncodeDate(2024, 2, 29, value));
}

TEST(DateTime, TimesRoundTripToTheMillisecond) {
  // Every second of the day, at both ends of the second: a decoder that
  // truncates instead of rounding loses a millisecond or a second here.
  for (int second = 0; second < 86400; ++second) {
    for (uint16_t ms : {0, 1, 999}) {
      // Splits the second count into clock fields: 45296 gives 12:34:56.
      auto h = static_cast<uint16_t>(second / 3600), n = static_cast<uint16_t>(second / 60 % 60),
           s = static_cast<uint16_t>(second % 60);
      // The time is joined to a real day number because the whole part takes up bits of the
      // double, leaving the fraction less precise than a time on its own. Serial 45351 is
      // 2024-02-29, hence the check for day 29 below.
      TDateTime t = vcl::ComposeDateTime(45351, vcl::EncodeTime(h, n, s, ms));
      uint16_t dh = 0, dn = 0, ds = 0, dms = 0, y = 0, m = 0, d = 0;
      vcl::DecodeTime(t, dh, dn, ds, dms);
      vcl::DecodeDate(t, y, m, d);
      if (dh != h || dn != n || ds != s || dms != ms || d != 29) {
        ADD_FAILURE() << h << ":" << n << ":" << s << "." << ms << " decodes to " << dh << ":" << dn << ":" << ds
                      << "." << dms << " on day " << d;
        return;
      }
    }
  }
}

TEST(DateTime, NearlyMidnightRoundsIntoTheNextDay) {
  // This lies 0.4 ms before midnight. Rounded to the nearest millisecond it is 86400000 ms, a full
  // day, so DecodeDate and DecodeTime must both carry, or the result would be December 31 at
  // 00:00.
  TDateTime t = vcl::EncodeDate(1999, 12, 31) + 86399999.6 / 86400000.0;
  // The time fields start at 9, so zeros afterwards show that they were written.
  uint16_t y = 0, m = 0, d = 0, h = 9, n = 9, s = 9, ms = 9;
  vcl::DecodeDate(t, y, m, d);
  vcl::DecodeTime(t, h, n, s, ms);
  EXPECT_EQ(y, 2000);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 1);
  // The fields are unsigned, so a zero sum means each one is zero.
  EXPECT_EQ(h + n + s + ms, 0);
}

TEST(DateTime, InvalidTimesRaise) {
  struct Bad {
    uint16_t Hour, Min, Sec, MSec;
  };
  // Each entry puts one field just past its maximum of 23, 59, 59 or 999. An hour of 24 is refused
  // too, even as 24:00:00.
  for (const Bad& b : {Bad{24, 0, 0, 0}, Bad{0, 60, 0, 0}, Bad{0, 0, 60, 0}, Bad{0, 0, 0, 1000}}) {
    TDateTime value = 5;
    EXPECT_FALSE(vcl::TryEncodeTime(b.Hour, b.Min, b.Sec, b.MSec, value));
    EXPECT_EQ(value, 5);
    try {
      vcl::EncodeTime(b.Hour, b.Min, b.Sec, b.MSec);
      ADD_FAILURE() << "no exception";
    } catch (const vcl::EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
  }
  // Exact comparison works here, as 0.5 and 0.25 have exact binary forms.
  EXPECT_EQ(vcl::EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_EQ(vcl::EncodeTime(6, 0, 0, 0), 0.25);
}

TEST(DateTime, NegativeValuesCountTheTimeForward) {
  // 1899-12-29 06:00 is -1.25, not -0.75.
  TDateTime t = vcl::ComposeDateTime(vcl::EncodeDate(1899, 12, 29), vcl::EncodeTime(6, 0, 0, 0));
  EXPECT_EQ(t, -1.25);
  uint16_t y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
  vcl::DecodeDate(t, y, m, d);
  vcl::DecodeTime(t, h, n, s, ms);
  EXPECT_EQ((std::array<int, 4>{y, m, d, h}), (std::array<int, 4>{1899, 12, 29, 6}));
  EXPECT_EQ(vcl::DayOfWeek(t), 6);

  // -0.5 has no day before 0 to count from: it is 1899-12-30 12:00, like 0.5.
  vcl::DecodeDate(-0.5, y, m, d);
  vcl::DecodeTime(-0.5, h, n, s, ms);
  EXPECT_EQ((std::array<int, 4>{y, m, d, h}), (std::array<int, 4>{1899, 12, 30, 12}));

  EXPECT_EQ(vcl::ComposeDateTime(45351, 0.25), 45351.25);
}

TEST(DateTime, ValuesOutsideTheCalendarDecodeToZeros) {
  // Besides NaN, infinity and huge values, the list holds the two serials directly outside the
  // calendar: one below 0001-01-01 and one above 9999-12-31.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300, -693594.0, 2958466.0}) {
    SCOPED_TRACE(v);
    // Starting at 1 shows that a failed decode writes zeros and does not leave the old values
    // standing.
    uint16_t y = 1, m = 1, d = 1, dow = 1;
    EXPECT_FALSE(vcl::DecodeDateFully(v, y, m, d, dow));
    EXPECT_EQ(y + m + d + dow, 0);
    EXPECT_EQ(vcl::DayOfWeek(v), 0);
    // Names of month 0 and weekday 0 do not exist; nothing is read for them.
    EXPECT_EQ(vcl::FormatDateTime("yyyy-mm mmm dddd|hh:nn", v, TFormatSettings::Invariant()), "0000-00  |00:00");
  }
}

TEST(DateTime, UnixSeconds) {
  // Checked against Python's datetime in UTC.
  EXPECT_EQ(vcl::DateTimeToUnix(vcl::UnixDateDelta), 0);
  // 45351 - 25569 = 19782 days, times 86400 is 1709164800; 14:05:09 adds 50709 seconds.
  EXPECT_EQ(vcl::DateTimeToUnix(vcl::EncodeDate(2024, 2, 29) + vcl::EncodeTime(14, 5, 9, 0)), 1709215509);
  // Day -1 begins at -25570 * 86400 = -2209248000, and the quarter day adds 21600 seconds. The
  // fraction counts forward although the number is negative.
  EXPECT_EQ(vcl::DateTimeToUnix(-1.25), -2209226400);
  EXPECT_EQ(vcl::DateTimeToUnix(vcl::EncodeDate(1, 1, 1)), -62135596800);
  EXPECT_EQ(vcl::UnixToDateTime(-2209226400), -1.25);
  EXPECT_EQ(vcl::UnixToDateTime(0), vcl::UnixDateDelta);
  // Includes seconds on both sides of the epoch and of day boundaries, such as -86401 for
  // 1969-12-30 23:59:59, and the last second of year 9999. Most seconds have no exact fraction of
  // a day, so the way back has to round.
  for (int64_t s : {int64_t{0}, int64_t{-1}, int64_t{86399}, int64_t{-86401}, int64_t{1709215509},
                    int64_t{-2209226400}, int64_t{-62135596800}, int64_t{253402300799}}) {
    EXPECT_EQ(vcl::DateTimeToUnix(vcl::UnixToDateTime(s)), s) << s;
  }
  EXPECT_EQ(vcl::DateTimeToUnix(std::nan("")), 0);
  // Values too large for the result stop at the limits of int64_t; converting such a double
  // directly would be undefined in C++.
  EXPECT_EQ(vcl::DateTimeToUnix(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(vcl::DateTimeToUnix(-1e300), std::numeric_limits<int64_t>::min());
}

TEST(DateTime, NowIsLocalTime) {
  time_t before = time(nullptr);
  TDateTime now = vcl::Now();
  time_t after = time(nullptr);
  tm local{};
  ASSERT_NE(localtime_r(&before, &local), nullptr);
  // Read as UTC, local time is ahead of the Unix clock by the zone's offset.
  int64_t shifted = vcl::DateTimeToUnix(now) - local.tm_gmtoff;
  // The clock readings before and after the call bracket the result, with a second of slack for
  // rounding.
  EXPECT_GE(shifted, before - 1);
  EXPECT_LE(shifted, after + 1);
  // From here on this variable hides the C function time() in the rest of the test.
  TDateTime time = vcl::Time();
  EXPECT_GE(time, 0);
  EXPECT_LT(time, 1);
  EXPECT_EQ(vcl::Date(), std::trunc(vcl::Date()));
  // Today's date lies less than a day behind the current moment, so 1.0 is the widest expected
  // gap.
  EXPECT_NEAR(vcl::Date(), now, 1.0);
}

// Three injected settings: a 12-hour clock with "/", a 24-hour clock with
// "." between date fields, and "." between both date and time fields.
TFormatSettings UsSettings() {
  // Month and day names are left as a new TFormatSettings has them; the cases below expect English
  // ones.
  TFormatSettings fs;
  fs.DateSeparator = "/";
  fs.TimeSeparator = ":";
  fs.ShortDateFormat = "MM/dd/yyyy";
  fs.LongDateFormat = "dddd, MMMM d, yyyy";
  fs.ShortTimeFormat = "hh:nn AMPM";
  fs.LongTimeFormat = "hh:nn:ss AMPM";
  fs.TimeAMString = "AM";
  fs.TimePMString = "PM";
  return fs;
}

TFormatSettings GermanSettings() {
  TFormatSettings fs;
  fs.DateSeparator = ".";
  fs.TimeSeparator = ":";
  // "/" and ":" in a pattern stand for the configured separators, so this prints 29.02.2024.
  fs.ShortDateFormat = "dd/MM/yyyy";
  fs.LongDateFormat = "dddd, d. MMMM yyyy";
  fs.ShortTimeFormat = "HH:nn";
  fs.LongTimeFormat = "HH:nn:ss";
  fs.TimeAMString = "";
  fs.TimePMString = "";
  fs.ShortMonthNames = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
  fs.LongMonthNames = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                       "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  // Day names begin with Sunday, in step with DayOfWeek, where 1 is Sunday: Thursday is 5 and
  // takes the fifth entry, "Do".
  fs.ShortDayNames = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
  fs.LongDayNames = {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"};
  return fs;
}

TFormatSettings DottedSettings() {
  TFormatSettings fs;
  fs.DateSeparator = ".";
  fs.TimeSeparator = ".";
  fs.ShortDateFormat = "d/M/yyyy";
  fs.LongDateFormat = "d. MMMM yyyy";
  fs.ShortTimeFormat = "H:nn";
  // The ":" prints as the configured ".", giving 14.05.09.
  fs.LongTimeFormat = "H:nn:ss";
  return fs;
}

enum Which { kUs, kGerman, kDotted };

// Holds a selector instead of the settings themselves; SettingsFor builds them when the case runs.
struct FormatCase {
  Which Settings;
  const char* Format;
  TDateTime Value;
  const char* Expected;
};

// 2024-02-29 (a Thursday) 14:05:09.007 and a few other moments.
const TDateTime kLeapAfternoon = 45351 + (14 * 3600000.0 + 5 * 60000 + 9 * 1000 + 7) / 86400000.0;
const TDateTime kMidnight = 36893;  // 2001-01-02 00:00
const TDateTime kHalfPastMidnight = 36893 + 30 / 1440.0;
const TDateTime kNoon = 36893.5;

// "c" is the short date, a blank and the long time, with blank and time left out at exactly
// midnight. "ddddd" and "dddddd" take the short and long date patterns, "t" and "tt" the short and
// long time patterns. An AM/PM marker anywhere outside quotes switches the hours to the 12-hour
// clock, where 00:30 prints as 12:30 and 14:05 as 02:05.
const FormatCase kFormats[] = {
    {kUs, "c", kLeapAfternoon, "02/29/2024 02:05:09 PM"},
    {kUs, "c", kMidnight, "01/02/2001"},
    {kUs, "", kLeapAfternoon, "02/29/2024 02:05:09 PM"},
    {kUs, "ddddd", kLeapAfternoon, "02/29/2024"},
    {kUs, "dddddd", kLeapAfternoon, "Thursday, February 29, 2024"},
    {kUs, "t", kLeapAfternoon, "02:05 PM"},
    {kUs, "tt", kHalfPastMidnight, "12:30:00 AM"},
    {kUs, "tt", kNoon, "12:00:00 PM"},
    {kUs, "h:nn am/pm", kHalfPastMidnight, "12:30 am"},
    {kUs, "h:nn AM/PM", kNoon, "12:00 PM"},
    {kUs, "h:nn a/p", kLeapAfternoon, "2:05 p"},
    {kUs, "hh:mm ampm", kLeapAfternoon, "02:05 PM"},
    {kUs, "AMPM h:nn", kLeapAfternoon, "PM 2:05"},  // the marker may stand first
    {kUs, "hh:nn 'AMPM'", kLeapAfternoon, "14:05 AMPM"},  // a quoted marker is text
    {kUs, "hh:mm", kLeapAfternoon, "14:05"},
    {kUs, "mm/hh:mm", kLeapAfternoon, "02/14:05"},  // month first, minutes after the hour
    {kUs, "h 'and' mm", kLeapAfternoon, "14 and 05"},
    {kUs, "hh dd mm", kLeapAfternoon, "14 29 02"},  // another field between: month again
    {kUs, "yy-m-d", kLeapAfternoon, "24-2-29"},
    {kUs, "yyyy/mm/dd", kLeapAfternoon, "2024/02/29"},
    {kUs, "d mmm yyyy", kLeapAfternoon, "29 Feb 2024"},
    {kUs, "dddd d MMMM", kLeapAfternoon, "Thursday 29 February"},
    {kUs, "ddd", kLeapAfternoon, "Thu"},
    {kUs, "hh:nn:ss.zzz", kLeapAfternoon, "14:05:09.007"},
    {kUs, "s.z", kLeapAfternoon, "9.7"},
    {kUs, "\"Day\" d 'of' mmmm", kLeapAfternoon, "Day 29 of February"},
    {kUs, "\"it's\" d", kLeapAfternoon, "it's 29"},
    {kUs, "d 'unclosed", kLeapAfternoon, "29 unclosed"},
    {kUs, "yyyy-mm-dd hh:nn", -1.25, "1899-12-29 06:00"},
    {kUs, "yy", vcl::EncodeDate(1905, 7, 1), "05"},
    {kUs, "yyyy", vcl::EncodeDate(5, 7, 1), "0005"},
    {kUs, "c", 0, "12/30/1899"},
    {kGerman, "c", kLeapAfternoon, "29.02.2024 14:05:09"},
    {kGerman, "c", kMidnight, "02.01.2001"},
    {kGerman, "ddddd", kLeapAfternoon, "29.02.2024"},
    {kGerman, "dddddd", kLeapAfternoon, "Donnerstag, 29. Februar 2024"},
    {kGerman, "ddd, d. mmm", vcl::EncodeDate(2024, 3, 3), "So, 3. Mär"},
    {kGerman, "t", kHalfPastMidnight, "00:30"},
    {kGerman, "tt", kLeapAfternoon, "14:05:09"},
    {kGerman, "dd/mm/yy", kLeapAfternoon, "29.02.24"},
    {kGerman, "hh:nn AMPM", kLeapAfternoon, "02:05 "},  // no AM/PM texts in this locale
    {kDotted, "c", kLeapAfternoon, "29.2.2024 14.05.09"},
    {kDotted, "c", kMidnight, "2.1.2001"},
    {kDotted, "hh:nn", kHalfPastMidnight, "00.30"},
    {kDotted, "tt", kLeapAfternoon, "14.05.09"},
};

TFormatSettings SettingsFor(Which which) {
  switch (which) {
    case kUs: return UsSettings();
    case kGerman: return GermanSettings();
    // Leaves the switch for the return below, so the function has a result on each path. Without a
    // default label, compilers can warn when a new enumerator has no case.
    case kDotted: break;
  }
  return DottedSettings();
}

TEST(FormatDateTime, FormatsUnderInjectedSettings) {
  for (const auto& c : kFormats) {
    SCOPED_TRACE(testing::Message() << "settings " << c.Settings << ", format \"" << c.Format << "\"");
    EXPECT_EQ(vcl::FormatDateTime(c.Format, c.Value, SettingsFor(c.Settings)), c.Expected);
  }
}

TEST(FormatDateTime, SelfNamingSettingsPatternsDoNotRecurse) {
  TFormatSettings fs = UsSettings();
  // Inside this pattern "c" leaves just its blank and "ddddd" nothing; with the literal blank
  // between them that makes "[  ]". The time pattern gives "<  >" in the same way.
  fs.ShortDateFormat = "[c ddddd]";
  fs.LongTimeFormat = "<tt c>";
  // Nested patterns expand once; a pattern inside a pattern is dropped
  // (the blank "c" puts before the time stays).
  EXPECT_EQ(vcl::FormatDateTime("c", kLeapAfternoon, fs), "[  ] <  >");
  EXPECT_EQ(vcl::FormatDateTime("d c", kLeapAfternoon, fs), "29 [  ] <  >");
}

TEST(FormatDateTime, ShortAndLongTextsUseTheGivenOrProcessWideSettings) {
  // The settings are shared by the whole process, so they are kept here and restored below;
  // otherwise later tests would format with German texts.
  TFormatSettings saved = vcl::FormatSettings();
  vcl::SetFormatSettings(GermanSettings());
  EXPECT_EQ(vcl::DateToStr(kLeapAfternoon), "29.02.2024");
  EXPECT_EQ(vcl::TimeToStr(kLeapAfternoon), "14:05:09");
  EXPECT_EQ(vcl::DateTimeToStr(kLeapAfternoon), "29.02.2024 14:05:09");
  EXPECT_EQ(vcl::DateTimeToStr(kMidnight), "02.01.2001");
  EXPECT_EQ(vcl::FormatDateTime("dddd", kLeapAfternoon), "Donnerstag");
  vcl::SetFormatSettings(saved);

  TFormatSettings us = UsSettings();
  EXPECT_EQ(vcl::DateToStr(kLeapAfternoon, us), "02/29/2024");
  EXPECT_EQ(vcl::TimeToStr(kLeapAfternoon, us), "02:05:09 PM");
  // TimeToStr prints midnight, whereas DateTimeToStr drops a time of exactly zero.
  EXPECT_EQ(vcl::TimeToStr(kMidnight, us), "12:00:00 AM");
  EXPECT_EQ(vcl::DateTimeToStr(kLeapAfternoon, us), "02/29/2024 02:05:09 PM");
  // One millisecond past midnight. The time is printed although its visible fields are all zero,
  // so what decides is the full time and not the rounded text.
  EXPECT_EQ(vcl::DateTimeToStr(kMidnight + 0.001 / 86400, us), "01/02/2001 12:00:00 AM");
}

}  // namespace
