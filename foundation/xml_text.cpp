/*
 * Escapes text for XML and decodes XML references back, both in one forward pass under rules the
 * caller supplies. Escaping takes one character or byte at a time and gives it to the first form
 * that claims it: named entity, decimal reference, hex reference or plain copy. Decoding copies
 * the stretches between ampersands whole and tries a reference at each ampersand it reaches.
 * Nothing is kept between calls, and output is never rescanned, so "&amp;lt;" decodes to "&lt;"
 * and no further.
 */
#include "foundation/xml_text.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Empty for a character outside these five, which would then vanish from the escaped text, so an
// Entities rule must name only these.
std::string_view EntityOf(char C) {
  switch (C) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return {};
  }
}

// The reference at Text[Amp] appended to Out: its length, or 0 when it is
// not one Rules accept.
size_t ResolveReference(std::string_view Text, size_t Amp, std::string& Out, const TXMLReferenceRules& Rules,
                        uint64_t& Steps) {
  // References are short; a ";" further on belongs to something else.
  const std::string_view window = Text.substr(Amp + 1, 40);
  const size_t found = window.find(';');
  Steps += found == std::string_view::npos ? window.size() : found + 1;
  if (found == std::string_view::npos) return 0;
  const std::string_view body = window.substr(0, found);
  // Counts the "&" and the ";" around the body: for "&lt;" found is 2 and the length 4.
  const size_t length = found + 2;
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [name, c] : kNamed) {
    if (body == name) {
      Out += c;
      return length;
    }
  }
  // The size test also makes body[1] below valid.
  if (body.size() < 2 || body[0] != '#') return 0;
  const bool hex = body[1] == 'x' || (Rules.UpperCaseX && body[1] == 'X');
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > Rules.MaxDigits) return 0;
  uint32_t cp = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return 0;
    cp = cp * (hex ? 16 : 10) + d;
    // Checked after each digit, so cp * 16 + 15 stays far inside 32 bits however many digits
    // follow.
    if (cp > 0x10FFFF) return 0;
  }
  if (Rules.XMLCharsOnly ? !IsXMLChar(cp) : (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  vcl::AppendUtf8(Out, cp);
  return length;
}

}  // namespace

bool IsXMLChar(uint32_t CodePoint) {
  return CodePoint == 0x9 || CodePoint == 0xA || CodePoint == 0xD || (CodePoint >= 0x20 && CodePoint <= 0xD7FF) ||
         (CodePoint >= 0xE000 && CodePoint <= 0xFFFD) || (CodePoint >= 0x10000 && CodePoint <= 0x10FFFF);
}

std::string EscapeXMLChars(std::string_view Text, const TXMLEscapeRules& Rules) {
  std::string out;
  out.reserve(Text.size());
  size_t pos = 0;
  while (pos < Text.size()) {
    const size_t at = pos;
    uint32_t cp;
    if (Rules.Unicode) {
      char32_t c = 0;
      // Skipping a character this way needs NextUtf8 to move pos on failure too, or the loop would
      // not end.
      if (!vcl::NextUtf8(Text, pos, c) || !IsXMLChar(c)) continue;
      cp = c;
    } else {
      cp = static_cast<unsigned char>(Text[pos++]);
    }
    if (cp != 0 && cp < 128 && Rules.Entities.find(static_cast<char>(cp)) != std::string_view::npos) {
      out += EntityOf(static_cast<char>(cp));
    } else if (Rules.AsDecimal != nullptr && Rules.AsDecimal(cp, at, Text.size())) {
      out += "&#";
      out += std::to_string(cp);
      out += ';';
    } else if (Rules.Unicode && cp >= 128) {
      char buf[16];
      // U+00E9 gives "&#x00E9;"; the longest, "&#x10FFFF;", is 10 characters and fits buf.
      const int n = std::snprintf(buf, sizeof buf, "&#x%04X;", static_cast<unsigned>(cp));
      out.append(buf, static_cast<size_t>(n));
    } else {
      out.append(Text.substr(at, pos - at));
    }
  }
  return out;
}

std::string ResolveXMLReferences(std::string_view Text, const TXMLReferenceRules& Rules, uint64_t* Steps) {
  uint64_t steps = 0;
  const size_t first = Text.find('&');
  steps += first == std::string_view::npos ? Text.size() : first + 1;
  // Without any "&", first is npos and the minimum takes the whole text.
  std::string out(Text.substr(0, std::min(first, Text.size())));
  if (first != std::string_view::npos) {
    out.reserve(Text.size());
    size_t p = first;
    while (p < Text.size()) {
      if (Text[p] != '&') {
        const size_t hit = Text.find('&', p);
        const size_t next = std::min(hit, Text.size());
        steps += next - p + (hit == std::string_view::npos ? 0 : 1);
        out.append(Text.substr(p, next - p));
        p = next;
        continue;
      }
      const size_t used = ResolveReference(Text, p, out, Rules, steps);
      // On 0 nothing was appended to out, so the "&" can be written and the scan resumes right
      // after it.
      if (used == 0) {
        out += '&';  // not a reference: it stays as it stands
        ++p;
      } else {
        p += used;
      }
    }
  }
  // Added, not assigned, so one counter can span several calls.
  if (Steps != nullptr) *Steps += steps;
  return out;
}

}  // namespace bl
