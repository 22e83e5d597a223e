/*
 * Builds message texts by putting values into the %s and %d placeholders of a fixed text, from
 * left to right. Placeholders without a value stay as they are, and values without a placeholder
 * are dropped.
 */
#include "platform/rtl/exceptions.h"

namespace vcl {

namespace {

// Fills the next %s or %d placeholder at or after `from`; returns where to continue.
size_t FillNext(std::string& text, size_t from, const std::string& value) {
  for (size_t i = text.find('%', from); i != std::string::npos && i + 1 < text.size();
       i = text.find('%', i + 2)) {
    char kind = text[i + 1];
    if (kind == 's' || kind == 'd') {
      text.replace(i, 2, value);
      // Continuing behind the inserted value keeps a "%s" inside it, say in a file name, from
      // being filled by the second value.
      return i + value.size();
    }
  }
  return std::string::npos;
}

}  // namespace

std::string FillMessage(const char* text, const std::string& a) {
  std::string result(text);
  FillNext(result, 0, a);
  return result;
}

std::string FillMessage(const char* text, const std::string& a, const std::string& b) {
  std::string result(text);
  size_t next = FillNext(result, 0, a);
  if (next != std::string::npos) FillNext(result, next, b);
  return result;
}

std::string FillMessage(const char* text, long long a) { return FillMessage(text, std::to_string(a)); }

}  // namespace vcl
