// Tests: the TZ environment variable set for one scope.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

class TimeZone {
public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) fOld = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (fOld)
      setenv("TZ", fOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

private:
  std::optional<std::string> fOld;
};

}  // namespace testsupport
