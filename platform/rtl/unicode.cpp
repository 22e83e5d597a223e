/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, wholly in memory and with no state between
 * calls. NextUtf8 decodes one character and AppendUtf8 encodes one; the conversions are loops
 * around these two. The UTF-16 side goes through two templates that take a callback for the code
 * units, so strings and both byte orders share one handling of surrogates. Only NextUtf8 and
 * IsValidUtf8 report bad input; the conversions replace it and carry on.
 */
#include "platform/rtl/unicode.h"

namespace vcl {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr char16_t kAnsiHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};



// Calls emit(unit) for the UTF-16 code units of s.
template <typename Emit>
void EachUtf16Unit(std::string_view s, Emit emit) {
  // The result of NextUtf8 can be ignored, since cp holds U+FFFD after a failure. Each call uses
  // at least one byte, so the loop ends.
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    NextUtf8(s, pos, cp);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the upper bits 0x3D give 0xD83D, the lower ten bits 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
  }
}

// UTF-8 of count UTF-16 code units, unit(i) giving the i-th.
template <typename Unit>
std::string Utf16UnitsToUtf8(size_t count, Unit unit) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char32_t u = unit(i);
    // A high surrogate counts only with a low one right behind it. Otherwise it is replaced alone,
    // and the unit after it gets its own turn.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      char32_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

std::vector<uint8_t> Utf8ToUtf16Bytes(std::string_view s, bool bigEndian) {
  std::vector<uint8_t> out;
  // Enough for any input: no UTF-8 byte accounts for more than one UTF-16 unit, and four-byte
  // characters need just two.
  out.reserve(s.size() * 2);
  EachUtf16Unit(s, [&](char16_t unit) {
    auto high = static_cast<uint8_t>(unit >> 8), low = static_cast<uint8_t>(unit & 0xFF);
    out.push_back(bigEndian ? high : low);
    out.push_back(bigEndian ? low : high);
  });
  return out;
}

}  // namespace

// The caller must make sure that pos is below s.size(), as the lead byte is read unchecked.
bool NextUtf8(std::string_view s, size_t& pos, char32_t& cp) {
  auto lead = static_cast<uint8_t>(s[pos++]);
  if (lead < 0x80) {
    cp = lead;
    return true;
  }
  int trail = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the first trail byte
  char32_t value = 0;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the last branch with
  // stray trail bytes and 0xF5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    cp = kReplacement;
    return false;
  }
  for (int k = 0; k < trail; ++k) {
    if (pos >= s.size()) {
      cp = kReplacement;
      return false;
    }
    auto b = static_cast<uint8_t>(s[pos]);
    // pos still stands on b here, so E2 41 yields U+FFFD and then "A".
    if (b < low || b > high) {
      cp = kReplacement;
      return false;
    }
    // Only the first trail byte has a narrowed range. E2 82 AC builds 0x2, 0x82, then 0x20AC.
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (b & 0x3F);
    ++pos;
  }
  cp = value;
  return true;
}

std::u16string Utf8ToUtf16(std::string_view S) {
  std::u16string out;
  out.reserve(S.size());
  EachUtf16Unit(S, [&](char16_t unit) { out += unit; });
  return out;
}

std::string Utf16ToUtf8(std::u16string_view S) {
  return Utf16UnitsToUtf8(S.size(), [S](size_t i) { return static_cast<char32_t>(S[i]); });
}

std::string Utf16LEBytesToUtf8(const uint8_t* Bytes, size_t ByteCount) {
  if (Bytes == nullptr) return {};
  return Utf16UnitsToUtf8(ByteCount / 2, [Bytes](size_t i) {
    return static_cast<char32_t>(Bytes[2 * i] | (Bytes[2 * i + 1] << 8));
  });
}

std::string Utf16BEBytesToUtf8(const uint8_t* Bytes, size_t ByteCount) {
  if (Bytes == nullptr) return {};
  return Utf16UnitsToUtf8(ByteCount / 2, [Bytes](size_t i) {
    return static_cast<char32_t>((Bytes[2 * i] << 8) | Bytes[2 * i + 1]);
  });
}

std::vector<uint8_t> Utf8ToUtf16LEBytes(std::string_view S) { return Utf8ToUtf16Bytes(S, false); }

std::vector<uint8_t> Utf8ToUtf16BEBytes(std::string_view S) { return Utf8ToUtf16Bytes(S, true); }

std::string AnsiToUtf8(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  for (char c : S) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x80)
      out += c;
    else if (b < 0xA0)
      AppendUtf8(out, kAnsiHigh[b - 0x80]);
    else
      AppendUtf8(out, b);
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  size_t pos = 0;
  while (pos < S.size()) {
    char32_t cp = 0;
    if (!NextUtf8(S, pos, cp)) {
      out += '?';
      continue;
    }
    char byte = '?';
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      byte = static_cast<char>(cp);
    } else {
      // U+20AC is found at index 0 and becomes byte 0x80. A control such as U+0085 is not in the
      // table and stays "?".
      for (int i = 0; i < 32; ++i) {
        if (kAnsiHigh[i] == cp) {
          byte = static_cast<char>(0x80 + i);
          break;
        }
      }
    }
    out += byte;
  }
  return out;
}

bool IsValidUtf8(std::string_view S) {
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < S.size())
    if (!NextUtf8(S, pos, cp)) return false;
  return true;
}

// Does not check for surrogates, so callers replace them first. U+20AC takes the three-byte branch
// and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vcl
