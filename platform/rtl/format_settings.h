// Locale settings for texts meant for people: separators, date and time
// patterns, month and day names. Every formatting routine takes a
// TFormatSettings, so callers (and tests) can inject one; the process-wide
// instance is read from the user's locale at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vcl {

struct TFormatSettings {
  // Separators are UTF-8 texts: some locales group digits with a
  // (narrow) no-break space, which takes more than one byte.
  std::string DecimalSeparator = ".";
  std::string ThousandSeparator = ",";
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  // Patterns in the run-time's notation: d dd ddd dddd M MM MMM MMMM yy yyyy,
  // h hh H HH n nn m mm s ss z zzz, AM/PM and AMPM, '/' and ':' for the separators.
  std::string ShortDateFormat = "MM/dd/yyyy";
  std::string LongDateFormat = "dddd, dd MMMMM yyyy HH:mm:ss";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  // Sunday first, as the run-time counts days.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  uint16_t TwoDigitYearCenturyWindow = 50;

  // The locale-independent settings: "." decimal, "," thousands, English names.
  static TFormatSettings Invariant() { return TFormatSettings{}; }
  // Settings of a POSIX locale such as "de_DE.UTF-8"; "" means the user's
  // locale from the environment. Falls back to Invariant() for an unknown
  // locale, and to "," for a locale that defines no thousands separator.
  static TFormatSettings FromLocale(const std::string& LocaleName);
};

// The process-wide settings, read once from the user's locale.
TFormatSettings& FormatSettings();
// Replaces the process-wide settings (tests pin them this way).
void SetFormatSettings(const TFormatSettings& Settings);

}  // namespace vcl
