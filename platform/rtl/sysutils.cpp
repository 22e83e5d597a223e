#include "platform/rtl/sysutils.h"

#include <cstring>

namespace vcl {

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string UpperCase(std::string_view S) {
  std::string result(S);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

std::string LowerCase(std::string_view S) {
  std::string result(S);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

std::string TrimLeft(std::string_view S) {
  size_t first = 0;
  while (first < S.size() && IsTrimmed(S[first])) ++first;
  return std::string(S.substr(first));
}

std::string TrimRight(std::string_view S) {
  size_t end = S.size();
  while (end > 0 && IsTrimmed(S[end - 1])) --end;
  return std::string(S.substr(0, end));
}

std::string Trim(std::string_view S) { return TrimRight(TrimLeft(S)); }

int CompareText(std::string_view A, std::string_view B) {
  size_t n = A.size() < B.size() ? A.size() : B.size();
  for (size_t i = 0; i < n; ++i) {
    int a = static_cast<unsigned char>(AsciiUpper(A[i]));
    int b = static_cast<unsigned char>(AsciiUpper(B[i]));
    if (a != b) return a - b;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

bool SameText(std::string_view A, std::string_view B) { return A.size() == B.size() && CompareText(A, B) == 0; }

std::string SysErrorMessage(int ErrorCode) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in buffer.
  return strerror_r(ErrorCode, buffer, sizeof buffer);
}

}  // namespace vcl
