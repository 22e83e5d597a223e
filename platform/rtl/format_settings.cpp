/*
 * Turns a POSIX locale into the settings used to format numbers, dates and times. FromLocale opens
 * the locale, copies its texts out and passes its strftime patterns through TranslatePattern,
 * which returns the translated pattern and hands back the separator it met through a reference
 * argument. WithoutSeconds then cuts the short time from the translated long one. The process-wide
 * settings live in a function-local static filled from the environment's locale on first use, and
 * SetFormatSettings overwrites that object in place.
 */
#include "platform/rtl/format_settings.h"

#include <langinfo.h>
#include <locale.h>

namespace vcl {

namespace {

// Translates a POSIX date/time pattern (strftime notation) into the
// run-time's notation. The first literal between fields becomes the
// separator ("/" or ":" in the result); other literals are quoted.
std::string TranslatePattern(const std::string& posix, char sepMark, std::string& separator) {
  // With sepMark '/', "%d.%m.%Y" gives "dd/MM/yyyy" and sets separator to ".": the pattern holds
  // only the mark, and the locale's own character travels separately.
  std::string out;
  for (size_t i = 0; i < posix.size(); ++i) {
    char c = posix[i];
    if (c == '%' && i + 1 < posix.size()) {
      char f = posix[++i];
      // A modifier is stepped over, so "%Ey" is handled like "%y".
      if ((f == 'E' || f == 'O' || f == '-' || f == '_' || f == '0') && i + 1 < posix.size()) f = posix[++i];
      switch (f) {
        case 'd': out += "dd"; break;
        case 'e': out += "d"; break;
        case 'm': out += "MM"; break;
        case 'y': out += "yy"; break;
        case 'Y': out += "yyyy"; break;
        case 'b': case 'h': out += "MMM"; break;
        case 'B': out += "MMMM"; break;
        case 'a': out += "ddd"; break;
        case 'A': out += "dddd"; break;
        case 'H': case 'I': out += "hh"; break;
        case 'k': case 'l': out += "h"; break;
        case 'M': out += "nn"; break;
        case 'S': out += "ss"; break;
        case 'p': case 'P': out += "AMPM"; break;
        // Composite fields recurse with the same separator reference, so a separator found inside
        // them also governs the rest of the outer pattern.
        case 'D': out += TranslatePattern("%m/%d/%y", sepMark, separator); break;
        case 'F': out += TranslatePattern("%Y-%m-%d", sepMark, separator); break;
        case 'T': out += TranslatePattern("%H:%M:%S", sepMark, separator); break;
        case 'R': out += TranslatePattern("%H:%M", sepMark, separator); break;
        case 'r': out += TranslatePattern("%I:%M:%S %p", sepMark, separator); break;
        case '%': out += "'%'"; break;
        default: break;  // fields the run-time has no letter for are dropped
      }
      continue;
    }
    bool punctuation = c == '.' || c == '/' || c == '-' || c == ':';
    // Once a separator is set, only that same character becomes the mark. A different one is
    // quoted below, because a pattern can carry just one separator.
    if (punctuation && (separator.empty() || separator == std::string(1, c))) {
      separator = std::string(1, c);
      out += sepMark;
    } else if (c == ' ' || c == ',') {
      out += c;
    } else {
      // Without the quotes a literal letter would read as a field, for instance a "d" as the day.
      out += '"';
      out += c;
      out += '"';
    }
  }
  return out;
}

// Long time without the seconds field and what leads into it.
std::string WithoutSeconds(std::string pattern) {
  size_t s = pattern.find("ss");
  if (s == std::string::npos) return pattern;
  size_t start = s;
  // The pattern is already translated, so ':' is the mark whatever character the locale uses.
  // "hh:nn:ss AMPM" becomes "hh:nn AMPM"; leaving the mark would give "hh:nn: AMPM".
  if (start > 0 && pattern[start - 1] == ':') --start;
  pattern.erase(start, s + 2 - start);
  return pattern;
}

}  // namespace

TFormatSettings TFormatSettings::FromLocale(const std::string& LocaleName) {
  TFormatSettings fs;
  const char* name = LocaleName.c_str();
  locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) {
    // The environment may name categories separately; take what resolves.
    loc = newlocale(LC_NUMERIC_MASK | LC_TIME_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return fs;
  }
  // The returned texts belong to the locale object, so they are copied into strings before
  // freelocale below.
  std::string decimal = nl_langinfo_l(RADIXCHAR, loc);
  std::string thousands = nl_langinfo_l(THOUSEP, loc);
  if (!decimal.empty()) fs.DecimalSeparator = decimal;
  fs.ThousandSeparator = thousands.empty() ? "," : thousands;

  // The constants are listed one by one because POSIX does not promise that their values are
  // consecutive.
  static const nl_item kMon[12] = {MON_1, MON_2, MON_3, MON_4, MON_5, MON_6,
                                   MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  static const nl_item kAbMon[12] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4, ABMON_5, ABMON_6,
                                     ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  static const nl_item kDay[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  static const nl_item kAbDay[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
  for (int i = 0; i < 12; ++i) {
    fs.LongMonthNames[i] = nl_langinfo_l(kMon[i], loc);
    fs.ShortMonthNames[i] = nl_langinfo_l(kAbMon[i], loc);
  }
  for (int i = 0; i < 7; ++i) {
    fs.LongDayNames[i] = nl_langinfo_l(kDay[i], loc);
    fs.ShortDayNames[i] = nl_langinfo_l(kAbDay[i], loc);
  }
  std::string am = nl_langinfo_l(AM_STR, loc);
  std::string pm = nl_langinfo_l(PM_STR, loc);
  fs.TimeAMString = am;
  fs.TimePMString = pm;

  std::string dateSep;
  fs.ShortDateFormat = TranslatePattern(nl_langinfo_l(D_FMT, loc), '/', dateSep);
  // A pattern without punctuation, such as "%d %b %Y", leaves dateSep empty and the default
  // separator stays.
  if (!dateSep.empty()) fs.DateSeparator = dateSep;
  std::string timeSep;
  std::string timeFormat = nl_langinfo_l(T_FMT, loc);
  // A locale without AM/PM texts has no 12-hour clock, whatever %r says.
  if (am.empty() && timeFormat.find("%p") != std::string::npos) timeFormat = "%H:%M:%S";
  fs.LongTimeFormat = TranslatePattern(timeFormat, ':', timeSep);
  if (!timeSep.empty()) fs.TimeSeparator = timeSep;
  fs.ShortTimeFormat = WithoutSeconds(fs.LongTimeFormat);
  std::string longDateSep;
  fs.LongDateFormat = TranslatePattern(nl_langinfo_l(D_T_FMT, loc), '/', longDateSep);
  freelocale(loc);
  return fs;
}

// The locale is read on the first call and not again, so later changes to the environment have no
// effect. Callers get the object itself: a reference they keep also sees what SetFormatSettings
// assigns later.
TFormatSettings& FormatSettings() {
  static TFormatSettings settings = TFormatSettings::FromLocale("");
  return settings;
}

void SetFormatSettings(const TFormatSettings& Settings) {
  // Like the run-time's global, it is set on one thread before others read it.
  FormatSettings() = Settings;
}

}  // namespace vcl
