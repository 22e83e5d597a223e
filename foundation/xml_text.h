// XML text: the one routine that writes characters as entities and
// character references, and the one that reads them back. Each caller
// states its rules; the dictionary's XML form, the SVG reader and the SVG
// writer differ in which characters they escape and which references they
// accept, and files already written rely on each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bl {

// A code point XML allows in a document.
bool IsXMLChar(uint32_t CodePoint);

struct TXMLEscapeRules {
  // Characters written as their named entities (any of & < > " ').
  std::string_view Entities = "&<>\"'";
  // Further characters written as decimal references ("&#65;"): the
  // character, its byte position and the text's length. Null: none.
  bool (*AsDecimal)(uint32_t CodePoint, size_t Index, size_t Size) = nullptr;
  // Reads the text as UTF-8 and writes every character from 128 on as "&#x"
  // + at least four upper-case hex digits + ";"; ill-formed bytes and
  // characters XML does not allow are left out. Without it the text goes
  // byte by byte and bytes from 128 on stay as they are.
  bool Unicode = false;
};

// Text with its characters escaped by Rules: first the named entities,
// then the decimal references, then (Unicode) the hex references.
std::string EscapeXMLChars(std::string_view Text, const TXMLEscapeRules& Rules);

struct TXMLReferenceRules {
  // "&#X41;" reads as "&#x41;" does.
  bool UpperCaseX = true;
  // The most digits a numeric reference may have.
  size_t MaxDigits = SIZE_MAX;
  // Numeric references only to characters XML allows; without it any code
  // point but a surrogate.
  bool XMLCharsOnly = true;
};

// Text with its references ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;",
// "&#65;", "&#x41;") that Rules accept decoded to UTF-8; any other "&"
// stays as it stands. A ";" more than 40 characters on ends no reference,
// so a text full of "&" reads in linear time. Steps, when given, grows by
// the characters looked at.
std::string ResolveXMLReferences(std::string_view Text, const TXMLReferenceRules& Rules, uint64_t* Steps = nullptr);

}  // namespace bl
