// Locale settings for tests, which never depend on the machine's locale.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/format_settings.h"

namespace testsupport {

// The invariant settings with the given separators.
inline vcl::TFormatSettings Settings(std::string decimal, std::string thousands) {
  vcl::TFormatSettings fs = vcl::TFormatSettings::Invariant();
  fs.DecimalSeparator = std::move(decimal);
  fs.ThousandSeparator = std::move(thousands);
  return fs;
}

// Expected texts are written with "." and ","; this puts the settings'
// separators in their place.
inline std::string Localized(std::string_view text, const vcl::TFormatSettings& fs) {
  std::string out;
  for (char c : text) {
    if (c == '.')
      out += fs.DecimalSeparator;
    else if (c == ',')
      out += fs.ThousandSeparator;
    else
      out += c;
  }
  return out;
}

// Pins the process-wide settings for one scope and puts the old ones back.
class GlobalSettings {
public:
  explicit GlobalSettings(const vcl::TFormatSettings& fs) : fSaved(vcl::FormatSettings()) {
    vcl::SetFormatSettings(fs);
  }
  ~GlobalSettings() { vcl::SetFormatSettings(fSaved); }
  GlobalSettings(const GlobalSettings&) = delete;
  GlobalSettings& operator=(const GlobalSettings&) = delete;

private:
  vcl::TFormatSettings fSaved;
};

}  // namespace testsupport
