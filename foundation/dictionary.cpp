/*
 * Stores owned values under text keys in a hash table and converts the table to and from JSON and
 * XML. Entries hang in bucket chains, held in a small sorted list at first and in a full array
 * later, with a key index added when chains grow long. Dump walks the values recursively, and
 * Parse lets a parser add what it reads to the same dictionary. Writers and parser count nesting
 * alike and mirror each other's escapes, so a change on one side needs its match on the other.
 */
#include "foundation/dictionary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/defs.h"
#include "foundation/text_helpers.h"
#include "foundation/xml_text.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Whole-text markers of the XML form.
constexpr const char* kTextKey = "#text";
// Holds the dictionary of an XML element's children and text, beside the element's attributes.
constexpr const char* kContentKey = "#content";

// The "no default" values of GetInteger and GetDouble.
constexpr int32_t kNoIntDefault = -919191;
// Passing this value as the default makes a missing key raise an exception instead of returning
// the default.
constexpr double kNoDoubleDefault = -919191.0;

// Past this many entries per bucket, lookups go through the index.
constexpr int64_t kIndexLoad = 8;

// Until a table uses this many buckets, it keeps them in the sparse list.
constexpr size_t kSparseSlots = 16;

// One settings object serves both number output and number parsing here, so that the two agree on
// the form of a number.
const vcl::TFormatSettings& PointSettings() {
  static const vcl::TFormatSettings settings = vcl::TFormatSettings::Invariant();
  return settings;
}

// Bytes outside a to z pass unchanged, so the bytes of a multi-byte UTF-8 character are never
// altered, and accented letters that differ in case stay different keys.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
// comparison. An empty text counts as ASCII.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls F for each UTF-16 code unit of the UTF-8 text S.
template <typename F>
void ForEachUtf16Unit(std::string_view s, F f) {
  // ASCII bytes equal their UTF-16 units, so the common case needs no conversion and yields the
  // same sequence.
  if (IsAscii(s)) {
    for (char c : s) f(static_cast<char16_t>(c));
  } else {
    for (char16_t u : vcl::Utf8ToUtf16(s)) f(u);
  }
}

std::string DoubleText(double v) { return FloatToStrPoint(v, PointSettings()); }

// Double text for JSON. A whole number gets ".0" so that it reads back as
// a Double, not as an Int32 (or, past the Int32 range, as 0); a negative
// zero keeps its sign.
std::string JsonDoubleText(double v) {
  if (v == 0 && std::signbit(v)) return "-0.0";  // the number text drops the sign
  std::string text = DoubleText(v);
  size_t first = (!text.empty() && text[0] == '-') ? 1 : 0;
  // A sign is skipped, so "-5" counts as digits only and becomes "-5.0". Exponent forms and words
  // such as NAN fail the test and stay as they are, since the parser reads them as Doubles without
  // a point.
  bool digitsOnly = text.size() > first &&
                    std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
  return digitsOnly ? text + ".0" : text;
}

// Truncates toward zero, so -2.9 gives -2. The range is tested before the cast because converting
// a double that does not fit is undefined behaviour; such values saturate and NaN gives 0.
int32_t TruncToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Being noreturn, it can end a value-returning function without a dummy return statement.
[[noreturn]] void InvalidCast() { throw vcl::EInvalidCast(vcl::rtlconsts::SInvalidCast); }

// ---- Escapes ----------------------------------------------------------

const char kHexDigits[] = "0123456789ABCDEF";

// JSON string escapes: the quote, the backslash and every control character.
std::string EscapeJson(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHexDigits[(c >> 4) & 0xF];
          out += kHexDigits[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Gives -1 for anything that is not a hex digit, which Hex4 passes on as its own failure value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at S[i], or -1.
int32_t Hex4(std::string_view s, size_t i) {
  // Callers may pass a position at or beyond the end; this test covers them, so they need no
  // bounds check of their own.
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = HexValue(s[i + k]);
    if (d < 0) return -1;
    // For 00E9 the steps give 0, 0, 14 and then 14 * 16 + 9 = 233.
    v = v * 16 + d;
  }
  return v;
}

// Whether S (a string body without its quotes) came from the writer that
// escaped nothing but the quote: the present writer never leaves a raw
// control character and never writes a backslash that does not start a
// JSON escape.
bool LooksUnescaped(std::string_view s) {
  // Walks the body escape by escape, and the first thing that the present writer could not have
  // produced settles the answer.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return true;
    if (c != '\\') continue;
    // A lone backslash at the very end starts no escape.
    if (i + 1 >= s.size()) return true;
    char n = s[i + 1];
    if (n == 'u') {
      if (Hex4(s, i + 2) < 0) return true;
      i += 5;
    } else if (n == '"' || n == '\\' || n == '/' || n == 'b' || n == 'f' || n == 'n' || n == 'r' || n == 't') {
      // The escaped character is skipped so that the second backslash of a pair is not taken for
      // the start of another escape.
      ++i;
    } else {
      // A path such as C:\dir ends up here, because \d is no JSON escape.
      return true;
    }
  }
  return false;
}

// The old reading: each backslash-quote pair is a quote, every other
// backslash is itself.
std::string UnescapeQuotesOnly(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The body a\"b\c becomes a"b\c: only the backslash in front of the quote disappears.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Full JSON unescaping of a body LooksUnescaped accepted. Surrogate pairs
// in \u escapes join; a lone surrogate becomes U+FFFD.
std::string UnescapeJson(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash with nothing after it is copied as an ordinary character.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    switch (n) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t unit = Hex4(s, i + 1);
        if (unit < 0) {  // not reached for accepted bodies
          out += "\\u";
          break;
        }
        // Leaves i on the last hex digit; the loop's increment then moves past the escape.
        i += 4;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int32_t low = (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') ? Hex4(s, i + 3) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // Each surrogate carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            // Passes the six characters of the second escape, which is now part of this code
            // point.
            i += 6;
          } else {
            // What follows is not consumed, so an escape that did not fit as the second half is
            // decoded on its own in the next round.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        vcl::AppendUtf8(out, static_cast<char32_t>(cp));
        break;
      }
      // For the quote, the backslash and the slash, dropping the backslash in front is the whole
      // translation.
      default: out += n;  // " \ /
    }
  }
  return out;
}

// XML text and names: the markup characters become entities, control
// characters become character references, and so does a blank at either
// end, since the reader trims the text of an element.
std::string EscapeXml(std::string_view s) {
  // Encoding just the outermost blank at each end is enough: trimming stops at the reference,
  // which protects any blanks further in. The reader trims before it resolves references, and this
  // rule depends on that order.
  static constexpr TXMLEscapeRules kRules{
      "&<>\"", [](uint32_t c, size_t i, size_t n) { return c < 0x20 || (c == ' ' && (i == 0 || i + 1 == n)); }, false};
  return EscapeXMLChars(s, kRules);
}

// The five named entities and character references (up to 8 digits, to
// any code point but a surrogate); anything else that looks like an
// entity stays as it is.
std::string UnescapeXml(std::string_view s) {
  static constexpr TXMLReferenceRules kRules{true, 8, false};
  return ResolveXMLReferences(s, kRules);
}

// ---- Value texts ------------------------------------------------------

std::string ValueToString(const vcl::TObject* v) {
  // The casts give null for a null pointer, so null ends at the empty text, as do lists and other
  // classes. A dictionary stands for the text found in it; that search is recursive because an
  // element keeps its text one level down, under "#content", and it throws if there is none.
  if (auto s = dynamic_cast<const TBLDictionaryValueWideString*>(v)) return s->value;
  if (auto i = dynamic_cast<const TBLDictionaryValueInteger*>(v)) return vcl::IntToStr(i->value);
  if (auto d = dynamic_cast<const TBLDictionaryValueDouble*>(v)) return DoubleText(d->value);
  if (auto b = dynamic_cast<const TBLDictionaryValueBoolean*>(v)) return b->value ? "true" : "false";
  if (auto dict = dynamic_cast<const TBLDictionary*>(v)) return dict->GetString(kTextKey, true);
  return "";
}

// Doubles are truncated and saturated, and a dictionary is represented by its "#text". Booleans
// and lists are refused.
int32_t ValueToInteger(const vcl::TObject* v) {
  if (auto d = dynamic_cast<const TBLDictionaryValueDouble*>(v)) return TruncToInt32(d->value);
  if (auto s = dynamic_cast<const TBLDictionaryValueWideString*>(v)) return vcl::StrToInt(s->value);
  if (auto dict = dynamic_cast<const TBLDictionary*>(v)) return dict->GetInteger(kTextKey, true);
  if (auto i = dynamic_cast<const TBLDictionaryValueInteger*>(v)) return i->value;
  // This conversion reports a wrong type as EBLException, while the Double and Boolean ones raise
  // EInvalidCast; a caller that catches by type has to know the difference.
  throw EBLException("Value not integer");
}

// Text is parsed with a fallback of 0, so unreadable text gives 0 and not an exception. Booleans
// and lists are refused.
double ValueToDouble(const vcl::TObject* v) {
  if (auto i = dynamic_cast<const TBLDictionaryValueInteger*>(v)) return i->value;
  if (auto s = dynamic_cast<const TBLDictionaryValueWideString*>(v)) return ParseFloatDef(s->value, 0, PointSettings());
  if (auto dict = dynamic_cast<const TBLDictionary*>(v)) return dict->GetDouble(kTextKey, true);
  if (auto d = dynamic_cast<const TBLDictionaryValueDouble*>(v)) return d->value;
  InvalidCast();
}

// A number is true unless it equals zero, so both 0.0 and -0.0 are false and NaN is true.
bool ValueToBoolean(const vcl::TObject* v) {
  if (auto i = dynamic_cast<const TBLDictionaryValueInteger*>(v)) return i->value != 0;
  if (auto d = dynamic_cast<const TBLDictionaryValueDouble*>(v)) return d->value != 0;
  if (auto s = dynamic_cast<const TBLDictionaryValueWideString*>(v)) return TextToBool(s->value, false);
  if (auto dict = dynamic_cast<const TBLDictionary*>(v)) return dict->GetBoolean(kTextKey, true);
  if (auto b = dynamic_cast<const TBLDictionaryValueBoolean*>(v)) return b->value;
  InvalidCast();
}

// Makes a deep copy: containers are cloned with all they hold, and the result shares no value with
// the source.
std::unique_ptr<vcl::TObject> CloneValue(const vcl::TObject* v) {
  if (v == nullptr) return nullptr;  // only a list can hold one
  if (auto s = dynamic_cast<const TBLDictionaryValueWideString*>(v))
    return std::make_unique<TBLDictionaryValueWideString>(s->value);
  if (auto i = dynamic_cast<const TBLDictionaryValueInteger*>(v))
    return std::make_unique<TBLDictionaryValueInteger>(i->value);
  if (auto d = dynamic_cast<const TBLDictionaryValueDouble*>(v))
    return std::make_unique<TBLDictionaryValueDouble>(d->value);
  if (auto b = dynamic_cast<const TBLDictionaryValueBoolean*>(v))
    return std::make_unique<TBLDictionaryValueBoolean>(b->value);
  if (auto list = dynamic_cast<const vcl::TObjectList*>(v)) {
    // The new list owns its items, as the cloned values have no other owner.
    auto copy = std::make_unique<vcl::TObjectList>(true);
    for (int i = 0; i < list->Count(); ++i) {
      std::unique_ptr<vcl::TObject> item = CloneValue(list->Items(i));
      // The item is released only after Add has returned; if Add throws, the unique_ptr still
      // frees the clone.
      copy->Add(item.get());
      item.release();
    }
    return copy;
  }
  if (auto dict = dynamic_cast<const TBLDictionary*>(v)) {
    // Bucket count, hash function and case rule are passed here because Assign copies neither of
    // the first two, and leaves the case rule alone when the source is empty.
    auto copy = std::make_unique<TBLDictionary>(dict->BucketCount(), dict->HashFunction(), dict->CaseSensitive());
    copy->Assign(dict);
    return copy;
  }
  throw EBLException(vcl::Format("Cannot clone object \"%s\"", {v->ClassName()}));
}

// ---- Writers ----------------------------------------------------------

// The writers refuse what the parser would refuse: nesting is counted as
// the parser counts it, and the recursion stays as shallow as the parser's.
[[noreturn]] void TooDeep() {
  throw EBLException(vcl::Format("Dictionary nested deeper than %d levels", {TBLDictionaryParser::MaxDepth}));
}

// MaxDepth itself is still allowed; the first refused level is MaxDepth + 1.
void CheckDepth(int32_t depth) {
  if (depth > TBLDictionaryParser::MaxDepth) TooDeep();
}

// Null is not a scalar, since every cast of it gives null.
bool IsScalar(const vcl::TObject* v) {
  return dynamic_cast<const TBLDictionaryValueWideString*>(v) || dynamic_cast<const TBLDictionaryValueInteger*>(v) ||
         dynamic_cast<const TBLDictionaryValueDouble*>(v) || dynamic_cast<const TBLDictionaryValueBoolean*>(v);
}

// Key of Dict equals Name, as Dict compares keys (ASCII case folded unless
// case-sensitive).
bool IsKey(const TBLDictionary& dict, std::string_view key, std::string_view name) {
  // ASCII folding never changes the length, so keys of different sizes cannot match.
  if (key.size() != name.size()) return false;
  if (dict.CaseSensitive()) return key == name;
  for (size_t i = 0; i < key.size(); ++i)
    if (AsciiUpper(key[i]) != AsciiUpper(name[i])) return false;
  return true;
}

// Depth: the nesting level the value's containers have (the dictionary
// written by WriteJson is at Depth).
void WriteJson(std::string& out, const TBLDictionary& dict, int32_t depth);

// Writes one value of any kind. Containers come back here through WriteJson or the list loop, with
// the depth raised by one for each container entered.
void WriteJsonValue(std::string& out, const vcl::TObject* v, int32_t depth) {
  if (v == nullptr) {
    out += "null";
  } else if (auto s = dynamic_cast<const TBLDictionaryValueWideString*>(v)) {
    out += '"';
    out += EscapeJson(s->value);
    out += '"';
  } else if (auto d = dynamic_cast<const TBLDictionaryValueDouble*>(v)) {
    out += JsonDoubleText(d->value);
  } else if (dynamic_cast<const TBLDictionaryValueInteger*>(v) || dynamic_cast<const TBLDictionaryValueBoolean*>(v)) {
    // The texts of these two kinds consist of digits, a sign or the words true and false, so they
    // need neither quotes nor escapes.
    out += ValueToString(v);
  } else if (auto dict = dynamic_cast<const TBLDictionary*>(v)) {
    WriteJson(out, *dict, depth);
  } else if (auto list = dynamic_cast<const vcl::TObjectList*>(v)) {
    // A list checks its own level here, while a dictionary is checked on entry to WriteJson, so
    // each container is tested before it writes its opening bracket.
    CheckDepth(depth);
    out += '[';
    for (int i = 0; i < list->Count(); ++i) {
      if (i > 0) out += ',';
      WriteJsonValue(out, list->Items(i), depth + 1);
    }
    out += ']';
  } else {
    out += v->ClassName();
  }
}

void WriteJson(std::string& out, const TBLDictionary& dict, int32_t depth) {
  CheckDepth(depth);
  out += '{';
  TBLStrStrEnumerator e;
  bool first = true;
  // Entries come in bucket order, and in insertion order only within one bucket, so the output
  // need not follow the order in which keys were added.
  while (dict.GetNext(e)) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += EscapeJson(e.item->key);
    out += "\":";
    WriteJsonValue(out, e.item->value.get(), depth + 1);
  }
  out += '}';
}

// Names end at a blank or a delimiter, and "<!" would open a comment: those
// characters, like the markup ones, are written as references, which the
// reader resolves in names.
std::string EscapeXmlName(std::string_view s) {
  static constexpr TXMLEscapeRules kRules{"&",
                                          [](uint32_t c, size_t i, size_t) {
                                            // The characters in the literal are the XML delimiters
                                            // of TBLDictionaryParser::IsDelimiter; the two sets
                                            // must stay equal, or a name would be cut short on
                                            // reading. The exclamation mark matters only in first
                                            // place, directly behind the "<".
                                            return c <= ' ' || (c < 128 && std::string_view("\"'/<=>?").find(
                                                                                static_cast<char>(c)) !=
                                                                                std::string_view::npos) ||
                                                   (c == '!' && i == 0);
                                          },
                                          false};
  return EscapeXMLChars(s, kRules);
}

// What the XML reader makes of an element: only texts (its attributes) and,
// under "#content", a dictionary (its children).
bool IsXmlElement(const TBLDictionary& dict) {
  // Decides whether WriteXmlEntry may use attributes. One number, Boolean or list among the
  // entries is enough for a no, while an empty dictionary qualifies and becomes a bare element.
  TBLStrStrEnumerator e;
  while (dict.GetNext(e)) {
    const vcl::TObject* v = e.item->value.get();
    if (dynamic_cast<const TBLDictionaryValueWideString*>(v)) continue;
    if (dynamic_cast<const TBLDictionary*>(v) && IsKey(dict, e.item->key, kContentKey)) continue;
    return false;
  }
  return true;
}

void WriteXmlLevel(std::string& out, const TBLDictionary& level, int32_t depth);

// Depth is the level the reader gives the dictionary holding Key; the
// element it reads for the entry is one deeper and its children two.
void WriteXmlEntry(std::string& out, const std::string& key, const vcl::TObject* v, int32_t depth) {
  // A null item leaves no trace in the XML, whereas the JSON writer puts "null" in its place.
  if (v == nullptr) return;
  const std::string name = EscapeXmlName(key);
  auto open = [&] {
    // An element with a start and an end tag gets a children dictionary two levels below the one
    // that holds Key, even when it contains just text. The parser applies the same limit before it
    // reads the children.
    CheckDepth(depth + 2);
    out += '<';
    out += name;
    out += '>';
  };
  auto close = [&] {
    out += "</";
    out += name;
    out += '>';
  };

  if (auto list = dynamic_cast<const vcl::TObjectList*>(v)) {
    // Repeated elements read back as a list, one level deeper.
    if (list->Count() == 0) {
      // An empty list still writes one empty element, so its key is not lost from the text.
      open();
      close();
    }
    // Every item is written under the list's own key; the parser gathers elements of the same name
    // into a list again.
    for (int i = 0; i < list->Count(); ++i) WriteXmlEntry(out, key, list->Items(i), depth + 1);
  } else if (auto dict = dynamic_cast<const TBLDictionary*>(v)) {
    // A dictionary without the shape of an element is written as child elements: with the key a
    // and the content n = 5 the result is <a><n>5</n></a>.
    if (!IsXmlElement(*dict)) {
      open();
      WriteXmlLevel(out, *dict, depth + 2);
      close();
      return;
    }
    // Attributes alone need just the element's own dictionary, so the limit here is one level
    // looser than for an element with content.
    CheckDepth(depth + 1);
    // Attributes in order; a nameless element reads its name from a
    // nameless first attribute, so that one goes first, without a blank.
    std::vector<const TBLDictionaryBucket*> attributes;
    // IsXmlElement has already ensured that a dictionary among the entries is the "#content" one,
    // so the loop below can tell it by type alone.
    const TBLDictionary* content = nullptr;
    TBLStrStrEnumerator e;
    while (dict->GetNext(e)) {
      if (auto c = dynamic_cast<const TBLDictionary*>(e.item->value.get()))
        content = c;
      else if (key.empty() && e.item->key.empty())
        attributes.insert(attributes.begin(), e.item);
      else
        attributes.push_back(e.item);
    }
    if (key.empty() && content == nullptr && attributes.empty()) {
      // "</>" would close the level; a nameless instruction reads the same.
      out += "<?\?>";
      return;
    }
    out += '<';
    out += name;
    for (const TBLDictionaryBucket* a : attributes) {
      if (!(key.empty() && a == attributes.front() && a->key.empty())) out += ' ';
      out += EscapeXmlName(a->key);
      out += "=\"";
      out += EscapeXml(ValueToString(a->value.get()));
      out += '"';
    }
    // No "#content" entry gives the self-closing form, while an empty one gives a start and an end
    // tag. The parser keeps the same distinction, so both cases read back as they were.
    if (content == nullptr) {
      out += "/>";
      return;
    }
    CheckDepth(depth + 2);
    out += '>';
    WriteXmlLevel(out, *content, depth + 2);
    close();
  } else {
    open();
    // Scalars are escaped as text; an object of an unknown class is represented by its class name.
    out += IsScalar(v) ? EscapeXml(ValueToString(v)) : v->ClassName();
    close();
  }
}

void WriteXmlLevel(std::string& out, const TBLDictionary& level, int32_t depth) {
  TBLStrStrEnumerator e;
  while (level.GetNext(e)) {
    const vcl::TObject* v = e.item->value.get();
    // A scalar under "#text" is the text of the level itself and is written without a tag. A
    // container under that key is treated like any other entry and gets its element.
    if (IsScalar(v) && IsKey(level, e.item->key, kTextKey))
      out += EscapeXml(ValueToString(v));
    else
      WriteXmlEntry(out, e.item->key, v, depth);
  }
}

void WriteLine(std::string& out, int indent, std::string_view text) {
  // Indent is a count of blanks, which the structure writers raise by two for each nesting step.
  out.append(static_cast<size_t>(indent), ' ');
  out += text;
  out += "\r\n";
}

void WriteStructure(std::string& out, const TBLDictionary& dict, int indent);

void WriteStructureValue(std::string& out, const vcl::TObject* v, int indent) {
  if (v == nullptr) {
    WriteLine(out, indent, "Unknown(nil)");
  } else if (auto s = dynamic_cast<const TBLDictionaryValueWideString*>(v)) {
    // Escaping turns line breaks inside the value into \r and \n, so each value keeps to a single
    // output line.
    WriteLine(out, indent, "TBLDictionaryValueWideString(\"" + EscapeJson(s->value) + "\")");
  } else if (auto i = dynamic_cast<const TBLDictionaryValueInteger*>(v)) {
    WriteLine(out, indent, "TBLDictionaryValueInteger(" + vcl::IntToStr(i->value) + ")");
  } else if (auto d = dynamic_cast<const TBLDictionaryValueDouble*>(v)) {
    WriteLine(out, indent, "TBLDictionaryValueDouble(" + DoubleText(d->value) + ")");
  } else if (auto b = dynamic_cast<const TBLDictionaryValueBoolean*>(v)) {
    WriteLine(out, indent, b->value ? "TBLDictionaryValueBoolean(true)" : "TBLDictionaryValueBoolean(false)");
  } else if (auto dict = dynamic_cast<const TBLDictionary*>(v)) {
    // The opening and closing lines share one indent, and the contents stand two blanks further
    // in.
    WriteLine(out, indent, "TBLDictionary(");
    WriteStructure(out, *dict, indent + 2);
    WriteLine(out, indent, ")");
  } else if (auto list = dynamic_cast<const vcl::TObjectList*>(v)) {
    WriteLine(out, indent, "TObjectList(");
    for (int k = 0; k < list->Count(); ++k) WriteStructureValue(out, list->Items(k), indent + 2);
    WriteLine(out, indent, ")");
  } else {
    WriteLine(out, indent, "Unknown(" + v->ClassName() + ")");
  }
}

void WriteStructure(std::string& out, const TBLDictionary& dict, int indent) {
  TBLStrStrEnumerator e;
  while (dict.GetNext(e)) {
    // A key takes a line of its own, and its value follows one step deeper.
    WriteLine(out, indent, "\"" + EscapeJson(e.item->key) + "\":");
    WriteStructureValue(out, e.item->value.get(), indent + 2);
  }
}

}  // namespace

// ---- Hashes -----------------------------------------------------------

uint32_t ElfHash(std::string_view Key, uint32_t BucketCount) {
  // For "AB" the hash is 0x41, then 0x410 + 0x42 = 0x452 = 1106; with 103 buckets the result is
  // 1106 % 103 = 76.
  uint32_t h = 0;
  ForEachUtf16Unit(Key, [&h](char16_t c) {
    h = (h << 4) + c;
    // The four top bits are folded back into bits 4 to 7 and then cleared, which keeps h below
    // 2^28, so the shift for the next unit pushes no bits out.
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h = (h ^ (g >> 24)) & ~g;
  });
  // A count of 0 answers 0 instead of dividing by zero.
  return BucketCount == 0 ? 0 : h % BucketCount;
}

// Returns the full 32-bit hash, not a bucket number; unlike ElfHash it takes no bucket count.
uint32_t StringMurmurHash(std::u16string_view Text, int32_t Seed) {
  constexpr uint32_t m = 0x5BD1E995u;
  uint32_t n = static_cast<uint32_t>(Text.size());
  uint32_t h = static_cast<uint32_t>(Seed) ^ n;
  size_t i = 0;  // 0-based here
  while (n >= 4) {
    uint32_t k = static_cast<uint32_t>(Text[i]) | (static_cast<uint32_t>(Text[i + 1]) << 16);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = (h * m) ^ k;
    i += 4;
    n -= 4;
  }
  // The three tests act like a switch that falls through: with three units left, all three lines
  // run, and with one left only the last does.
  if (n == 3) h ^= static_cast<uint32_t>(Text[i + 2]) << 16;
  if (n >= 2) h ^= static_cast<uint32_t>(Text[i + 1]) << 8;
  if (n >= 1) h = (h ^ Text[i]) * m;
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint32_t StringMurmurHash(std::string_view Text, int32_t Seed) {
  // Widening ASCII bytes gives the same units as a real conversion, so this overload and the
  // UTF-16 one agree on equal text.
  if (IsAscii(Text)) {
    std::u16string units(Text.begin(), Text.end());
    return StringMurmurHash(std::u16string_view(units), Seed);
  }
  return StringMurmurHash(std::u16string_view(vcl::Utf8ToUtf16(Text)), Seed);
}

// ---- TBLDictionaryBucket ----------------------------------------------

TBLDictionaryBucket::~TBLDictionaryBucket() {
  // One entry at a time: a recursive chain of destructors could exhaust the stack.
  while (next) next = std::move(next->next);
}

// ---- TBLDictionary: table ---------------------------------------------

TBLDictionary::TBLDictionary() : TBLDictionary(103, &ElfHash, false) {}

TBLDictionary::TBLDictionary(uint32_t Buckets, bool CaseSensitive) : TBLDictionary(Buckets, &ElfHash, CaseSensitive) {}

// A null hash function is replaced by ElfHash, so BucketOf can call the pointer without testing
// it. The bucket count is taken as given and is corrected in InitTable.
TBLDictionary::TBLDictionary(uint32_t Buckets, TBLStrHashFunction HashFunction, bool CaseSensitive)
    : m_bucketCount(Buckets), m_hashFunction(HashFunction ? HashFunction : &ElfHash), m_caseSensitive(CaseSensitive) {}

TBLDictionary::~TBLDictionary() { Clear(); }

// Runs on the first lookup or change and fixes the bucket count for good. It has to come before
// any call of BucketOf, because stored entries are placed by the final count. It is const since a
// mere lookup may trigger it.
void TBLDictionary::InitTable() const {
  if (m_initDone) return;
  // Tested before the cast, as a larger value would turn negative in an int32_t.
  if (m_bucketCount > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    throw EBLException("Integer out of range");
  int32_t count = static_cast<int32_t>(m_bucketCount);
  // Zero is not an odd prime either, so it is replaced here and does not reach the remainder in
  // BucketOf.
  if (!IsOddPrime(count)) m_bucketCount = static_cast<uint32_t>(NextOddPrime(count));
  m_initDone = true;
}

void TBLDictionary::Clear() {
  // The index goes first because it holds plain pointers to the entries that are freed below.
  m_index.clear();
  m_sparse.clear();
  // The array keeps its size, so a table that has left the sparse form stays in the full form
  // after clearing. The tails must be nulled with the heads, since Insert takes a null tail as the
  // sign of an empty chain.
  for (THeadSlot& slot : m_buckets) {
    slot.head.reset();
    slot.tail = nullptr;
  }
  m_count = 0;
}

// The index stores keys in this form and BucketOf hashes it; the entry itself keeps the spelling
// it was inserted with.
std::string TBLDictionary::NormalizedKey(std::string_view Key) const {
  std::string result(Key);
  if (!m_caseSensitive)
    for (char& c : result) c = AsciiUpper(c);
  return result;
}

// Must call two keys equal exactly when their NormalizedKey texts are equal. Otherwise a lookup
// through the index and one through the chain would give different answers.
bool TBLDictionary::SameKey(std::string_view A, std::string_view B) const {
  if (A.size() != B.size()) return false;
  if (m_caseSensitive) return A == B;
  for (size_t i = 0; i < A.size(); ++i)
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return false;
  return true;
}

uint32_t TBLDictionary::BucketOf(std::string_view Key) const {
  // The folded key is hashed so that "Name" and "NAME" land in the same bucket, where SameKey can
  // match them.
  uint32_t h = m_caseSensitive ? m_hashFunction(Key, m_bucketCount) : m_hashFunction(NormalizedKey(Key), m_bucketCount);
  return h % m_bucketCount;  // a foreign hash function may answer out of range
}

TBLDictionary::THeadSlot* TBLDictionary::FindSlot(uint32_t Bucket) {
  // The cast back is valid because this overload runs on a non-const object.
  return const_cast<THeadSlot*>(static_cast<const TBLDictionary*>(this)->FindSlot(Bucket));
}

const TBLDictionary::THeadSlot* TBLDictionary::FindSlot(uint32_t Bucket) const {
  // A non-empty array means the table is in its full form, where the bucket number is the
  // position. Otherwise the sparse list is searched by halving, which requires it to stay sorted
  // by bucket number.
  if (!m_buckets.empty()) return &m_buckets[Bucket];
  auto it = std::lower_bound(m_sparse.begin(), m_sparse.end(), Bucket,
                             [](const auto& slot, uint32_t b) { return slot.first < b; });
  return (it != m_sparse.end() && it->first == Bucket) ? &it->second : nullptr;
}

// The returned reference lasts only until the next slot is added or removed, as both may shift the
// slots.
TBLDictionary::THeadSlot& TBLDictionary::SlotFor(uint32_t Bucket) {
  if (THeadSlot* slot = FindSlot(Bucket)) return *slot;
  if (m_sparse.size() < kSparseSlots) {
    // Inserting at the lower bound keeps the list sorted, as FindSlot and FirstSlotFrom need it.
    auto it = std::lower_bound(m_sparse.begin(), m_sparse.end(), Bucket,
                               [](const auto& slot, uint32_t b) { return slot.first < b; });
    return m_sparse.insert(it, {Bucket, THeadSlot{}})->second;
  }
  // The 17th distinct bucket brings the table here. Moving a slot moves only the pointer to its
  // first entry, so tails and index pointers into the chains stay valid.
  m_buckets.resize(m_bucketCount);
  for (auto& [index, slot] : m_sparse) m_buckets[index] = std::move(slot);
  m_sparse.clear();
  return m_buckets[Bucket];
}

// Finds the first bucket in use at or after the given one and stores its number back. With none
// left it returns null and leaves the number unchanged.
const TBLDictionary::THeadSlot* TBLDictionary::FirstSlotFrom(uint32_t& Bucket) const {
  if (!m_buckets.empty()) {
    for (uint32_t b = Bucket; b < m_bucketCount; ++b) {
      if (m_buckets[b].head) {
        Bucket = b;
        return &m_buckets[b];
      }
    }
    return nullptr;
  }
  // The list is sorted, so the first match has the lowest number. Enumeration therefore runs
  // through the buckets in the same order in both table forms.
  for (const auto& [index, slot] : m_sparse) {
    if (index >= Bucket && slot.head) {
      Bucket = index;
      return &slot;
    }
  }
  return nullptr;
}

void TBLDictionary::DropSlotIfEmpty(uint32_t Bucket) {
  // Only the sparse list gives up a slot, which makes room for another bucket; in the full array
  // an empty slot simply stays.
  if (!m_buckets.empty()) return;
  auto it = std::find_if(m_sparse.begin(), m_sparse.end(), [Bucket](const auto& slot) { return slot.first == Bucket; });
  if (it != m_sparse.end() && !it->second.head) m_sparse.erase(it);
}

TBLDictionaryBucket* TBLDictionary::FindEntry(std::string_view Key) const {
  InitTable();
  // Once filled, the index covers every entry, so a miss here is final. If removals empty it
  // again, lookups fall back to the chains, which are always complete.
  if (!m_index.empty()) {
    auto it = m_index.find(NormalizedKey(Key));
    return it == m_index.end() ? nullptr : it->second;
  }
  const THeadSlot* slot = FindSlot(BucketOf(Key));
  if (slot == nullptr) return nullptr;
  for (TBLDictionaryBucket* e = slot->head.get(); e != nullptr; e = e->next.get())
    if (SameKey(e->key, Key)) return e;
  return nullptr;
}

void TBLDictionary::Insert(std::string_view Key, std::unique_ptr<vcl::TObject> Value) {
  // Get uses null to say that a key is missing, so a stored null could not be told from no entry
  // at all.
  if (!Value) throw EBLException("Cannot insert a nil value");
  if (TBLDictionaryBucket* existing = FindEntry(Key)) {
    // The old value is freed, while the entry keeps its place and the key spelling of its first
    // insertion.
    existing->value = std::move(Value);
    return;
  }
  // Checked before anything changes, so the table is intact when this throws.
  if (m_count == std::numeric_limits<int32_t>::max()) throw EBLException("Integer out of range");
  auto entry = std::make_unique<TBLDictionaryBucket>();
  entry->key = std::string(Key);
  entry->value = std::move(Value);
  // Taken before the move below empties the unique_ptr; the tail and the index both need the
  // address.
  TBLDictionaryBucket* raw = entry.get();
  THeadSlot& slot = SlotFor(BucketOf(Key));
  // New entries go to the end of the chain, so keys that share a bucket are enumerated in
  // insertion order.
  if (slot.tail == nullptr)
    slot.head = std::move(entry);
  else
    slot.tail->next = std::move(entry);
  slot.tail = raw;
  ++m_count;

  // An existing index must learn of each new entry, because FindEntry does not look at the chains
  // while it is in use.
  if (!m_index.empty()) {
    m_index.emplace(NormalizedKey(raw->key), raw);
  } else if (m_count > kIndexLoad * static_cast<int64_t>(m_bucketCount) && m_count >= 64) {
    // First crossing of the threshold: the whole table is indexed, the new entry included. With
    // 103 buckets that happens at the 825th entry, as 8 * 103 = 824; very small tables wait for 64
    // entries.
    TBLStrStrEnumerator e;
    while (GetNext(e)) m_index.emplace(NormalizedKey(e.item->key), e.item);
  }
}

void TBLDictionary::Insert(std::string_view Key, const std::string& Value) {
  Insert(Key, std::make_unique<TBLDictionaryValueWideString>(Value));
}

// Without this overload a string literal would convert to bool before std::string and be stored as
// true. A null pointer is stored as an empty text.
void TBLDictionary::Insert(std::string_view Key, const char* Value) {
  Insert(Key, std::make_unique<TBLDictionaryValueWideString>(Value ? Value : ""));
}

void TBLDictionary::Insert(std::string_view Key, int32_t Value) {
  Insert(Key, std::make_unique<TBLDictionaryValueInteger>(Value));
}

void TBLDictionary::Insert(std::string_view Key, double Value) {
  Insert(Key, std::make_unique<TBLDictionaryValueDouble>(Value));
}

void TBLDictionary::Insert(std::string_view Key, bool Value) {
  Insert(Key, std::make_unique<TBLDictionaryValueBoolean>(Value));
}

// Takes the entry out of its chain and hands its value to the caller. It walks the chain even when
// an index exists, since it needs the predecessor of the entry.
std::unique_ptr<vcl::TObject> TBLDictionary::Unlink(std::string_view Key, bool& Found) {
  Found = false;
  InitTable();
  uint32_t bucket = BucketOf(Key);
  THeadSlot* slot = FindSlot(bucket);
  if (slot == nullptr) return nullptr;
  TBLDictionaryBucket* prev = nullptr;
  for (TBLDictionaryBucket* e = slot->head.get(); e != nullptr; prev = e, e = e->next.get()) {
    if (!SameKey(e->key, Key)) continue;
    // The pointer that owns the entry: the predecessor's next, or the head of the slot for the
    // first entry.
    std::unique_ptr<TBLDictionaryBucket>& link = prev ? prev->next : slot->head;
    std::unique_ptr<TBLDictionaryBucket> removed = std::move(link);
    // The rest of the chain is hooked back on before the entry dies; otherwise destroying the
    // entry would free everything behind it.
    link = std::move(removed->next);
    // When the only entry goes, prev is null, and so the tail again marks the chain as empty.
    if (slot->tail == e) slot->tail = prev;
    // The entry is still alive in removed, so its key can be read here.
    if (!m_index.empty()) m_index.erase(NormalizedKey(e->key));
    --m_count;
    Found = true;
    std::unique_ptr<vcl::TObject> value = std::move(removed->value);
    removed.reset();
    // Comes last because it may erase the slot that slot and link refer to.
    DropSlotIfEmpty(bucket);
    return value;
  }
  return nullptr;
}

bool TBLDictionary::Erase(std::string_view Key, bool FreeValue) {
  bool found = false;
  std::unique_ptr<vcl::TObject> value = Unlink(Key, found);
  // Ownership passes to the caller without returning the pointer, so with FreeValue false the
  // caller must already hold the address of the value.
  if (!FreeValue) (void)value.release();
  return found;
}

// Returns null when the key is absent; otherwise the caller becomes the owner.
std::unique_ptr<vcl::TObject> TBLDictionary::Extract(std::string_view Key) {
  bool found = false;
  return Unlink(Key, found);
}

// A fresh enumerator starts at the first entry. The entry it stands on must still exist at the
// next call, so do not remove that entry in the middle of a loop; replacing its value is harmless
// to the walk.
bool TBLDictionary::GetNext(TBLStrStrEnumerator& Current) const {
  if (Current.item != nullptr && Current.item->next) {
    Current.item = Current.item->next.get();
    return true;
  }
  // Before InitTable has run nothing can be stored, so there is nothing to visit.
  if (m_initDone) {
    uint32_t bucket = Current.item != nullptr ? Current.bucket + 1 : Current.bucket;
    // The sum wraps to 0 after the largest uint32_t, and then the walk ends instead of starting
    // over.
    if (bucket >= Current.bucket) {  // not past the last index
      if (const THeadSlot* slot = FirstSlotFrom(bucket)) {
        Current.bucket = bucket;
        Current.item = slot->head.get();
        return true;
      }
    }
  }
  // Resetting at the end lets the same enumerator be used for another walk, as SameContents does.
  Current = TBLStrStrEnumerator{};
  return false;
}

// Replaces the contents with deep copies. The bucket count and hash function of this dictionary
// stay as they are, so entries may come out in a different order than in the source.
void TBLDictionary::Assign(const TBLDictionary* Source) {
  if (Source == this) return;
  Clear();
  if (Source == nullptr || Source->IsEmpty()) return;
  // Changed only after Clear: entries placed under the old case rule could not be found under the
  // new one. A null or empty source leaves the rule untouched.
  m_caseSensitive = Source->m_caseSensitive;
  TBLStrStrEnumerator e;
  while (Source->GetNext(e)) Insert(e.item->key, CloneValue(e.item->value.get()));
}

// ---- TBLDictionary: access --------------------------------------------

vcl::TObject* TBLDictionary::Get(std::string_view Key, bool Silent, bool Recursive) const {
  // An entry of this level wins over a nested one. The nested search then goes depth first in
  // enumeration order, so with several matches the first branch that has one decides.
  if (TBLDictionaryBucket* entry = FindEntry(Key)) return entry->value.get();
  if (Recursive) {
    TBLStrStrEnumerator e;
    while (GetNext(e)) {
      vcl::TObject* v = e.item->value.get();
      if (auto dict = dynamic_cast<const TBLDictionary*>(v)) {
        // Nested calls are silent, so a miss in one branch does not stop the search in the others.
        if (vcl::TObject* found = dict->Get(Key, true, true)) return found;
      } else if (auto list = dynamic_cast<const vcl::TObjectList*>(v)) {
        // Only dictionaries directly in the list are searched; a list inside a list is passed
        // over.
        for (int i = 0; i < list->Count(); ++i) {
          if (auto inner = dynamic_cast<const TBLDictionary*>(list->Items(i)))
            if (vcl::TObject* found = inner->Get(Key, true, true)) return found;
        }
      }
    }
  }
  if (Silent) return nullptr;
  throw EBLException(vcl::Format("Key \"%s\" not found", {Key}));
}

// Null can stand for "missing" because Insert refuses null values.
bool TBLDictionary::HasKey(std::string_view Key, bool Recursive) const { return Get(Key, true, Recursive) != nullptr; }

std::string TBLDictionary::GetString(std::string_view Key, bool Recursive) const {
  return ValueToString(Get(Key, false, Recursive));
}

// The default covers a missing key only. An entry that has no text form, such as a list, gives an
// empty text and not the default.
std::string TBLDictionary::GetString(std::string_view Key, const std::string& Def, bool Recursive) const {
  const vcl::TObject* v = Get(Key, true, Recursive);
  return v == nullptr ? Def : ValueToString(v);
}

// Without this overload a literal default would convert to bool and select the form that takes
// Recursive in that place.
std::string TBLDictionary::GetString(std::string_view Key, const char* Def, bool Recursive) const {
  return GetString(Key, std::string(Def ? Def : ""), Recursive);
}

int32_t TBLDictionary::GetInteger(std::string_view Key, bool Recursive) const {
  return ValueToInteger(Get(Key, false, Recursive));
}

// A default equal to the "no default" marker turns silence off, so Get throws for a missing key.
// An entry that exists but cannot be converted throws with any default.
int32_t TBLDictionary::GetInteger(std::string_view Key, int32_t Def, bool Recursive) const {
  const vcl::TObject* v = Get(Key, Def != kNoIntDefault, Recursive);
  return v == nullptr ? Def : ValueToInteger(v);
}

double TBLDictionary::GetDouble(std::string_view Key, bool Recursive) const {
  return ValueToDouble(Get(Key, false, Recursive));
}

// Follows the same marker rule as GetInteger, with the Double marker.
double TBLDictionary::GetDouble(std::string_view Key, double Def, bool Recursive) const {
  const vcl::TObject* v = Get(Key, Def != kNoDoubleDefault, Recursive);
  return v == nullptr ? Def : ValueToDouble(v);
}

bool TBLDictionary::GetBoolean(std::string_view Key, bool Recursive) const {
  return ValueToBoolean(Get(Key, false, Recursive));
}

// Here the default also covers values that cannot be converted, such as a list, because both
// failures arrive as exceptions.
bool TBLDictionary::GetBoolean(std::string_view Key, bool Def, bool Recursive) const {
  try {
    return GetBoolean(Key, Recursive);
  } catch (const vcl::Exception&) {
    return Def;
  }
}

// The dictionary keeps ownership; the pointer is valid until the entry is replaced or removed. A
// value of another kind raises EInvalidCast and never gives null.
TBLDictionary* TBLDictionary::GetDictionary(std::string_view Key, bool Recursive) const {
  auto dict = dynamic_cast<TBLDictionary*>(Get(Key, false, Recursive));
  if (dict == nullptr) InvalidCast();
  return dict;
}

vcl::TObjectList* TBLDictionary::GetList(std::string_view Key, bool Recursive) const {
  auto list = dynamic_cast<vcl::TObjectList*>(Get(Key, false, Recursive));
  if (list == nullptr) InvalidCast();
  return list;
}

// ---- TBLDictionary: text forms ----------------------------------------

std::string TBLDictionary::Dump(TBLDictionaryParserLang DumpType) const {
  std::string out;
  switch (DumpType) {
    // The outermost dictionary counts as level 1, as it does in TBLDictionaryParser::Parse.
    case blplJSON: WriteJson(out, *this, 1); break;
    case blplXML:
      WriteXmlLevel(out, *this, 1);
      // The reader knows XML by its first character: an empty comment
      // goes before an empty text or one that opens with its own text.
      if (out.empty() || out[0] != '<') out.insert(0, "<!---->");
      break;
    // This form is for reading by eye: it opens with a quote, which the parser does not accept as
    // a first character.
    case blplStructure: WriteStructure(out, *this, 0); break;
  }
  return out;
}

// Merges into the present contents. A key that already exists turns into a list of the old and the
// new value, and entries read before a failure remain even though the result is then false.
bool TBLDictionary::Parse(std::string_view Text) {
  TBLDictionaryParser parser{std::string(Text)};
  parser.Parse(*this);
  return !parser.Aborted();
}

// ---- Comparison -------------------------------------------------------

namespace {

bool SameValue(const vcl::TObject* a, const vcl::TObject* b) {
  // Covers two nulls as well, so past the next line both pointers can be used.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Each branch demands the same class on both sides, so the integer 1 and the Double 1.0 are
  // different values.
  if (auto x = dynamic_cast<const TBLDictionaryValueWideString*>(a)) {
    auto y = dynamic_cast<const TBLDictionaryValueWideString*>(b);
    return y != nullptr && x->value == y->value;
  }
  if (auto x = dynamic_cast<const TBLDictionaryValueInteger*>(a)) {
    auto y = dynamic_cast<const TBLDictionaryValueInteger*>(b);
    return y != nullptr && x->value == y->value;
  }
  if (auto x = dynamic_cast<const TBLDictionaryValueBoolean*>(a)) {
    auto y = dynamic_cast<const TBLDictionaryValueBoolean*>(b);
    return y != nullptr && x->value == y->value;
  }
  if (auto x = dynamic_cast<const TBLDictionaryValueDouble*>(a)) {
    auto y = dynamic_cast<const TBLDictionaryValueDouble*>(b);
    if (y == nullptr) return false;
    // NaN never equals itself under ==, so without this a dictionary holding one would differ from
    // its own copy.
    if (std::isnan(x->value) || std::isnan(y->value)) return std::isnan(x->value) && std::isnan(y->value);
    // The sign test tells -0.0 from 0.0, which == treats as equal; the JSON writer keeps them
    // apart too.
    return x->value == y->value && std::signbit(x->value) == std::signbit(y->value);
  }
  if (auto x = dynamic_cast<const vcl::TObjectList*>(a)) {
    auto y = dynamic_cast<const vcl::TObjectList*>(b);
    if (y == nullptr || x->Count() != y->Count()) return false;
    // Lists are equal only with the same items in the same order, while the order of dictionary
    // entries plays no part.
    for (int i = 0; i < x->Count(); ++i)
      if (!SameValue(x->Items(i), y->Items(i))) return false;
    return true;
  }
  if (auto x = dynamic_cast<const TBLDictionary*>(a)) {
    auto y = dynamic_cast<const TBLDictionary*>(b);
    return y != nullptr && SameContents(*x, *y);
  }
  // Objects of other classes are equal only when they are the same object, which the first line
  // has settled.
  return false;
}

}  // namespace

bool SameContents(const TBLDictionary& A, const TBLDictionary& B) {
  if (A.Count() != B.Count()) return false;
  TBLStrStrEnumerator e;
  // Suppose A is case-sensitive with "a" and "A", and B folds case with "a" and "b". Given equal
  // values this loop finds both keys of A in B, and only the second loop notices that "b" is
  // absent from A.
  while (A.GetNext(e))
    if (!SameValue(e.item->value.get(), B.Get(e.item->key, true))) return false;
  // When the two fold case differently, two keys of one may find the same
  // entry of the other; then some key of the other finds nothing.
  while (B.GetNext(e))
    if (A.Get(e.item->key, true) == nullptr) return false;
  return true;
}

// ---- TBLDictionaryParser ----------------------------------------------

namespace {

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

TBLDictionaryParser::TBLDictionaryParser(std::string Text)
    : m_text(std::move(Text)), m_textLen(static_cast<int64_t>(m_text.size())) {
  // The first character that is not blank picks the language. Anything else sets the abort flag,
  // and Parse then leaves its dictionary untouched.
  char first = Peek();
  if (first == '{')
    m_lang = blplJSON;
  else if (first == '<')
    m_lang = blplXML;
  else
    m_abort = true;
}

void TBLDictionaryParser::SkipBlanks() {
  while (!AtEnd() && IsBlank(Cur())) ++m_textPos;
}

char TBLDictionaryParser::Next() {
  SkipBlanks();
  // A blank stands for the end of the text. Blanks are skipped before, so no real character can be
  // mistaken for it, and every comparison with an expected character fails as it should.
  if (AtEnd()) return ' ';
  // m_textPos counts from 1, so the character at that position has the index m_textPos - 1.
  return m_text[static_cast<size_t>(m_textPos++ - 1)];
}

// Moves past blanks but leaves the character itself unread, so a following Next returns the same
// one.
char TBLDictionaryParser::Peek() {
  SkipBlanks();
  return AtEnd() ? ' ' : Cur();
}

bool TBLDictionaryParser::IsDelimiter(char C) const {
  // A single quote ends a name in XML only; colon, comma and brackets end one in JSON only.
  std::string_view delimiters = m_lang == blplJSON ? std::string_view("\",:[]{}") : std::string_view("\"'/<=>?");
  return delimiters.find(C) != std::string_view::npos;
}

std::string TBLDictionaryParser::QuotedText() {
  // Both kinds of quote may open a text, and the same kind has to close it.
  char quote = Next();
  if (quote != '"' && quote != '\'') {
    m_abort = true;
    return "";
  }
  return m_lang == blplJSON ? JsonQuotedText(quote) : XmlQuotedText(quote);
}

// The body ends at the first quote that no escape covers. Texts of the old
// writer, which escaped only the quote, end instead at the first quote
// without a backslash before it; the two differ only where a body holds a
// backslash pair before a quote, and then the one followed by what may
// follow a string wins.
std::string TBLDictionaryParser::JsonQuotedText(char Quote) {
  // Next has already stepped over the opening quote, so this is the index of the first body
  // character.
  const size_t start = static_cast<size_t>(m_textPos - 1);
  const size_t size = m_text.size();
  size_t escapedEnd = std::string::npos;
  for (size_t i = start; i < size; ++i) {
    if (m_text[i] == '\\') {
      // Skips whatever the backslash covers, be it a quote or a second backslash.
      ++i;
    } else if (m_text[i] == Quote) {
      escapedEnd = i;
      break;
    }
  }
  size_t plainEnd = std::string::npos;
  for (size_t i = start; i < size; ++i) {
    if (m_text[i] == Quote && (i == start || m_text[i - 1] != '\\')) {
      plainEnd = i;
      break;
    }
  }
  if (escapedEnd == std::string::npos && plainEnd == std::string::npos) {
    m_abort = true;
    // One past the last character is what AtEnd recognises, so the callers' loops stop as well.
    m_textPos = m_textLen + 1;
    return "";
  }

  // In "a\\","b" the escaped reading ends after the backslash pair and the plain one at the quote
  // before b. A comma follows the first, so it wins and the text is a followed by one backslash.
  bool useEscaped = escapedEnd != std::string::npos;
  if (useEscaped && plainEnd != std::string::npos && plainEnd != escapedEnd) {
    size_t k = escapedEnd + 1;
    while (k < size && IsBlank(m_text[k])) ++k;
    // In "a\\"b" the letter b follows the escaped end, which is impossible after a string. The
    // plain end wins, and the body reads as a, backslash, quote, b.
    useEscaped = k == size || std::string_view(",:}]").find(m_text[k]) != std::string_view::npos;
  }
  size_t end = useEscaped ? escapedEnd : plainEnd;
  std::string_view body = std::string_view(m_text).substr(start, end - start);
  // end is an index from 0 and m_textPos counts from 1, so adding 2 lands just behind the closing
  // quote.
  m_textPos = static_cast<int64_t>(end) + 2;
  // Even when the escaped end was chosen, the body may hold something the present writer never
  // produces, and then it gets the old reading.
  if (!useEscaped || LooksUnescaped(body)) return UnescapeQuotesOnly(body);
  return UnescapeJson(body);
}

// XML has no backslash escapes: the value ends at the next quote of its kind.
std::string TBLDictionaryParser::XmlQuotedText(char Quote) {
  const size_t start = static_cast<size_t>(m_textPos - 1);
  size_t end = m_text.find(Quote, start);
  if (end == std::string::npos) {
    m_abort = true;
    m_textPos = m_textLen + 1;
    return "";
  }
  m_textPos = static_cast<int64_t>(end) + 2;
  // References are resolved after the end has been found, so &quot; in a value cannot close it.
  return UnescapeXml(std::string_view(m_text).substr(start, end - start));
}

std::string TBLDictionaryParser::Name() {
  SkipBlanks();
  // The result may be empty, when a delimiter comes at once; nameless elements and attributes
  // depend on that. References are resolved afterwards, so an encoded delimiter does not end the
  // name.
  int64_t start = m_textPos;
  while (!AtEnd() && !IsBlank(Cur()) && !IsDelimiter(Cur())) ++m_textPos;
  return UnescapeXml(std::string_view(m_text).substr(static_cast<size_t>(start - 1), static_cast<size_t>(m_textPos - start)));
}

int32_t TBLDictionaryParser::ValueDepth(const TBLDictionary& Dict, int32_t Depth, std::string_view Key) const {
  // A key already present means that the value will go into a list, one level further down. At
  // Depth 1 a new key gives 2 and a repeated one 3.
  return Depth + (Dict.FindEntry(Key) != nullptr ? 2 : 1);
}

namespace {

// Height of a value the parser did not make (entries already in the
// dictionary it merges into), counted no further than Cap + 1: the caller's
// dictionary may nest deeper than any parse would.
int32_t HeightOf(const vcl::TObject* v, int32_t Cap) {
  // A scalar has height 0, an empty container 1, and a dictionary holding an empty list 2.
  const auto dict = dynamic_cast<const TBLDictionary*>(v);
  const auto list = dynamic_cast<const vcl::TObjectList*>(v);
  if (dict == nullptr && list == nullptr) return 0;
  int32_t h = 0;
  // Stops the recursion once the cap is used up; the caller needs to know only that the value is
  // too high, not by how much.
  if (Cap <= 0) return 1;
  if (dict != nullptr) {
    TBLStrStrEnumerator e;
    while (dict->GetNext(e)) h = std::max(h, HeightOf(e.item->value.get(), Cap - 1));
  } else {
    for (int i = 0; i < list->Count(); ++i) h = std::max(h, HeightOf(list->Items(i), Cap - 1));
  }
  return h + 1;
}

}  // namespace

void TBLDictionaryParser::AddItem(TBLDictionary& Dict, int32_t Depth, const std::string& Key,
                                  std::unique_ptr<vcl::TObject> Item, int32_t ItemHeight, TEntryHeights& Heights,
                                  int32_t& DictHeight) {
  // A first value is inserted as it is, and a repeated key gathers its values in a list. Heights
  // are kept up to date on the way, so that moving a value one level down cannot break the depth
  // limit unnoticed.
  TBLDictionaryBucket* entry = Dict.FindEntry(Key);
  if (entry == nullptr) {
    Dict.Insert(Key, std::move(Item));
    // The entry's address serves as the key of the map. It is stable, since entries are allocated
    // one by one and do not move when the table changes form.
    Heights[Dict.FindEntry(Key)] = ItemHeight;
    DictHeight = std::max(DictHeight, ItemHeight + 1);
    return;
  }
  auto known = Heights.find(entry);
  // The remembered height saves measuring the whole list again for each repeated key. Only an
  // entry that was there before parsing has to be measured, and the result is stored below.
  const int32_t oldHeight = known != Heights.end() ? known->second : HeightOf(entry->value.get(), MaxDepth);
  // A value that already is a list is extended, whatever it came from: "a":[1] followed by "a":2
  // gives [1,2], while "a":1 followed by "a":[2] gives [1,[2]].
  auto list = dynamic_cast<vcl::TObjectList*>(entry->value.get());
  // A value moved into a new list goes one level down: it may not fit.
  const int32_t newHeight = list != nullptr ? std::max(oldHeight, ItemHeight + 1) : std::max(oldHeight, ItemHeight) + 1;
  // Two scalars under one key make a list of height max(0, 0) + 1 = 1, and a third leaves it at 1.
  // The test precedes every change, so a refused item is simply freed and the entry stays as it
  // was.
  if (Depth + newHeight > MaxDepth) {
    m_abort = true;
    return;
  }
  if (list == nullptr) {
    auto newList = std::make_unique<vcl::TObjectList>(true);
    // The value has two owners until the release on the next line, so nothing that can throw may
    // come between the two.
    newList->Add(entry->value.get());
    (void)entry->value.release();
    // The plain pointer is taken first because newList is empty after the move.
    list = newList.get();
    entry->value = std::move(newList);
  }
  list->Add(Item.get());
  (void)Item.release();
  Heights[entry] = newHeight;
  DictHeight = std::max(DictHeight, newHeight + 1);
}

TBLDictionary& TBLDictionaryParser::Parse(TBLDictionary& MergeWith) {
  if (m_abort) return MergeWith;
  if (m_lang == blplJSON)
    ParseJsonObject(MergeWith, 1);
  else
    ParseXmlLevel(MergeWith, 1);
  // The outer level ends only at the text's end: stopping before it means a
  // close tag that no element opened.
  if (m_lang == blplXML && !m_abort && !AtEnd()) m_abort = true;
  return MergeWith;
}

// A dictionary is returned even when parsing failed, possibly half filled; Aborted tells the two
// cases apart.
std::unique_ptr<TBLDictionary> TBLDictionaryParser::Parse() {
  auto dict = std::make_unique<TBLDictionary>();
  Parse(*dict);
  return dict;
}

// ---- JSON -------------------------------------------------------------

int32_t TBLDictionaryParser::ParseJsonObject(TBLDictionary& Dict, int32_t Depth) {
  // Returns the height of the object, starting at 1 for an empty one; AddItem raises it with each
  // value.
  int32_t height = 1;
  if (Next() != '{') {
    m_abort = true;
    return height;
  }
  TEntryHeights heights;
  // A comma before the closing brace is accepted, because after it the loop tests for the brace
  // again.
  while (!m_abort && Peek() != '}' && !AtEnd()) {
    std::string key = QuotedText();
    if (m_abort) break;
    if (Next() != ':') {
      m_abort = true;
      break;
    }
    int32_t valueHeight = 0;
    // The depth must be worked out before the value is read, since it depends on whether the key
    // is already present.
    std::unique_ptr<vcl::TObject> value = ParseJsonValue(ValueDepth(Dict, Depth, key), valueHeight);
    if (value) AddItem(Dict, Depth, key, std::move(value), valueHeight, heights, height);
    if (m_abort) break;
    char c = Peek();
    if (c == '}') break;
    if (c == ',') {
      ++m_textPos;
      continue;
    }
    m_abort = true;
  }
  // Also catches a text that ends inside the object, because Next then answers with a blank.
  if (!m_abort && Next() != '}') m_abort = true;
  return height;
}

std::unique_ptr<vcl::TObject> TBLDictionaryParser::ParseJsonValue(int32_t Depth, int32_t& Height) {
  Height = 0;
  char c = Peek();
  // Tested before descending, so a deeply nested text cannot drive the recursion past MaxDepth.
  if ((c == '[' || c == '{') && Depth > MaxDepth) {
    m_abort = true;
    return nullptr;
  }
  switch (c) {
    case '"': return std::make_unique<TBLDictionaryValueWideString>(QuotedText());
    case '[': return ParseJsonArray(Depth, Height);
    case '{': {
      auto dict = std::make_unique<TBLDictionary>();
      // The dictionary is kept even if its contents failed to parse; the abort flag makes the
      // callers stop.
      Height = ParseJsonObject(*dict, Depth);
      return dict;
    }
    default: return ParseScalar();
  }
}

std::unique_ptr<vcl::TObjectList> TBLDictionaryParser::ParseJsonArray(int32_t Depth, int32_t& Height) {
  auto list = std::make_unique<vcl::TObjectList>(true);
  Height = 1;
  if (Next() != '[') {
    m_abort = true;
    return list;
  }
  // Without this case ParseScalar would read the nothing before the bracket as the integer 0, and
  // [] would become a list with one item.
  if (Peek() == ']') {  // written for an empty list
    ++m_textPos;
    return list;
  }
  while (!m_abort) {
    int32_t itemHeight = 0;
    std::unique_ptr<vcl::TObject> item = ParseJsonValue(Depth + 1, itemHeight);
    // Null comes back only when the depth limit has set the abort flag.
    if (!item) break;
    list->Add(item.get());
    (void)item.release();
    // An array is one higher than its highest item: [1] has height 1 and [[1]] has 2.
    Height = std::max(Height, itemHeight + 1);
    if (m_abort || Peek() != ',') break;
    ++m_textPos;
  }
  if (!m_abort && Next() != ']') m_abort = true;
  return list;
}

// "true" and "false" are Booleans, a number with "." a Double, an Int32
// text an Int32. Other numbers (exponent forms, whole numbers beyond the
// Int32 range, NAN and INF) are Doubles; anything else is the Int32 0.
std::unique_ptr<vcl::TObject> TBLDictionaryParser::ParseScalar() {
  SkipBlanks();
  int64_t start = m_textPos;
  while (!AtEnd() && !IsBlank(Cur()) && !IsDelimiter(Cur())) ++m_textPos;
  std::string_view text = std::string_view(m_text).substr(static_cast<size_t>(start - 1),
                                                          static_cast<size_t>(m_textPos - start));
  if (text == "false") return std::make_unique<TBLDictionaryValueBoolean>(false);
  if (text == "true") return std::make_unique<TBLDictionaryValueBoolean>(true);
  // The point is tested before the integer reading, which is why the writer's "5.0" comes back as
  // a Double.
  if (text.find('.') != std::string_view::npos)
    return std::make_unique<TBLDictionaryValueDouble>(ParseFloatDef(text, 0, PointSettings()));
  int32_t i = 0;
  // Tried before the Double, as every whole number would pass as one. 3000000000 fails here for
  // its size and becomes a Double below.
  if (vcl::TryStrToInt(text, i)) return std::make_unique<TBLDictionaryValueInteger>(i);
  double d = 0;
  if (vcl::TryStrToFloat(text, d, PointSettings())) return std::make_unique<TBLDictionaryValueDouble>(d);
  // Unquoted words, null among them, end here, so a null item written in a list keeps its place as
  // a 0.
  return std::make_unique<TBLDictionaryValueInteger>(0);
}

// ---- XML --------------------------------------------------------------

void TBLDictionaryParser::SkipXmlComment() {
  // At "!--" after the "<".
  size_t end = m_text.find("-->", static_cast<size_t>(m_textPos - 1) + 3);
  // The search starts behind the opening "!--", so its own dashes cannot serve as the end mark,
  // yet the empty comment <!----> is accepted.
  if (end == std::string::npos) {
    m_abort = true;
    m_textPos = m_textLen + 1;
    return;
  }
  // The end mark is three characters long, and one more turns the index into a position counted
  // from 1.
  m_textPos = static_cast<int64_t>(end) + 4;
}

int32_t TBLDictionaryParser::ParseXmlLevel(TBLDictionary& Dict, int32_t Depth) {
  // The level's own text is a scalar of height 0 and so never raises this value.
  int32_t height = 1;
  TEntryHeights heights;
  // Raw text of this level; it is trimmed before entities are resolved, so
  // that a blank written as a character reference survives.
  std::string buffer;
  while (!AtEnd() && !m_abort) {
    if (Cur() != '<') {
      buffer += Cur();
      ++m_textPos;
      continue;
    }
    // The position of "<" is remembered because a close tag belongs to the caller.
    int64_t tagStart = m_textPos++;
    char c = Peek();
    if (c == '/') {
      // Stepping back lets the caller read "</" and the name itself. On the outermost level there
      // is no such caller, and Parse takes the unread rest as an error.
      m_textPos = tagStart;
      break;
    }
    if (c == '!' && std::string_view(m_text).substr(static_cast<size_t>(m_textPos - 1), 3) == "!--") {
      SkipXmlComment();
      // The buffer is kept, so text on both sides of a comment joins: a<!-- x -->b reads as ab.
      continue;
    }
    const bool instruction = c == '?';
    if (instruction) ++m_textPos;
    std::string name = Name();
    // The element's attributes are a dictionary at this depth, its
    // children one deeper.
    const int32_t elementDepth = ValueDepth(Dict, Depth, name);
    // Refused before the attributes are read, as the element would already be too deep for the
    // dictionary.
    if (elementDepth > MaxDepth) {
      m_abort = true;
      break;
    }
    std::unique_ptr<TBLDictionary> element = ParseXmlAttributes();
    int32_t elementHeight = 1;
    if (instruction) {
      // An instruction has attributes but no children, and it must end with "?>". It is stored
      // like an element under its name.
      if (!m_abort && (Next() != '?' || Next() != '>')) m_abort = true;
      AddItem(Dict, Depth, name, std::move(element), elementHeight, heights, height);
      continue;
    }
    if (!m_abort) {
      c = Next();
      // The self-closing form adds no "#content" entry, which sets it apart from an element with
      // empty content.
      if (c == '/' && Peek() == '>') {
        ++m_textPos;
      } else if (c == '>') {
        if (elementDepth + 1 > MaxDepth) {
          m_abort = true;
        } else {
          auto children = std::make_unique<TBLDictionary>();
          // The children start one level below the element, and the element is one higher than
          // they are.
          elementHeight = ParseXmlLevel(*children, elementDepth + 1) + 1;
          element->Insert(kContentKey, std::move(children));
          // The inner level stops in front of the close tag, so its first two characters are read
          // here. If the text ran out instead, Next gives a blank and parsing is aborted.
          if (!m_abort && (Next() != '<' || Next() != '/')) m_abort = true;
          // A close tag names the element it closes and ends there; any
          // other is no XML, and its rest must not pass for text.
          if (!m_abort && (Name() != name || Next() != '>')) m_abort = true;
        }
      } else {
        m_abort = true;
      }
    }
    AddItem(Dict, Depth, name, std::move(element), elementHeight, heights, height);
  }
  std::string text = TrimText(buffer);
  // Insert replaces and does not gather: when merging into a dictionary that has a "#text"
  // already, the new text takes its place.
  if (!text.empty()) Dict.Insert(kTextKey, UnescapeXml(text));
  return height;
}

std::unique_ptr<TBLDictionary> TBLDictionaryParser::ParseXmlAttributes() {
  auto attributes = std::make_unique<TBLDictionary>();
  while (!m_abort) {
    char c = Peek();
    // The ending character is left unread, because the caller must see whether the element closes
    // itself, opens its content or ends an instruction.
    if (c == '/' || c == '>' || c == '?') break;
    std::string name = Name();
    // This also ends the loop when the text runs out: the name is then empty and Next gives a
    // blank.
    if (Next() != '=') {
      m_abort = true;
      break;
    }
    std::string value = QuotedText();
    if (m_abort) break;
    // A repeated attribute overwrites the earlier one, unlike repeated elements, which become a
    // list.
    attributes->Insert(name, value);
  }
  return attributes;
}

}  // namespace bl
