// Tag scanner, attribute access and reference decoding of the SVG reader.
//
// The scanner works on the raw document text: no tree, no DTD, no entity
// expansion. Every routine reads forward from where it starts and stops
// at the first place that answers its question, so a call costs what it
// reads and never more.
#include "formats/vector/svg.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/xml_text.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EndsName(char c) { return IsWhite(c) || c == '>' || c == '/'; }

// The character at I, or 0 past the end.
char At(std::string_view S, size_t I) { return I < S.size() ? S[I] : '\0'; }

// What the routines of this file have looked at on this thread.
thread_local uint64_t gScanSteps = 0;

// The searches of this file count the characters they look at: from where
// they start to the end of the hit, or to the end of the text.
size_t Scanned(std::string_view S, size_t From, size_t Hit, size_t Length) {
  if (From < S.size())
    gScanSteps += (Hit == std::string_view::npos ? S.size() : std::min(S.size(), Hit + Length)) - From;
  return Hit;
}
size_t Find(std::string_view S, char C, size_t From = 0) { return Scanned(S, From, S.find(C, From), 1); }
size_t Find(std::string_view S, std::string_view What, size_t From = 0) {
  return Scanned(S, From, S.find(What, From), What.size());
}
size_t FindFirstOf(std::string_view S, std::string_view Set, size_t From) {
  return Scanned(S, From, S.find_first_of(Set, From), 1);
}
size_t RFind(std::string_view S, char C) {
  const size_t hit = S.rfind(C);
  gScanSteps += hit == std::string_view::npos ? S.size() : S.size() - hit;
  return hit;
}
// P moved past the characters Keep accepts.
template <class TKeep>
size_t Skip(std::string_view S, size_t P, TKeep Keep) {
  const size_t from = P;
  while (P < S.size() && Keep(S[P])) ++P;
  gScanSteps += P - from;
  return P;
}
bool InName(char c) { return !EndsName(c); }

[[noreturn]] void ScanError(const char* What, std::string_view Text, size_t Offset) {
  throw EBLException(What + std::to_string(SVGMessagePosition(Text, Offset)));
}

// Where "<Name" starts an element of that name (not merely a longer name
// beginning alike) at or after From; npos when there is none.
size_t FindStartTag(std::string_view Text, std::string_view Name, size_t From) {
  if (Name.empty()) return std::string_view::npos;
  std::string pattern = "<";
  pattern += Name;
  for (size_t p = Find(Text, pattern, From); p != std::string_view::npos; p = Find(Text, pattern, p + 1)) {
    const size_t after = p + pattern.size();
    if (after >= Text.size() || EndsName(Text[after])) return p;
  }
  return std::string_view::npos;
}

std::string ClosingTag(std::string_view Name) {
  std::string s = "</";
  s += Name;
  s += '>';
  return s;
}

// ---- The document check

constexpr size_t kNone = std::string_view::npos;

bool StartsName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}

// Past the quoted value opening at P; kNone when the text ends inside it.
size_t PastQuoted(std::string_view T, size_t P) {
  const size_t e = T.find(T[P], P + 1);
  return e == kNone ? kNone : e + 1;
}

// Past What, searched from P; kNone when it never comes.
size_t PastMark(std::string_view T, size_t P, std::string_view What) {
  const size_t e = T.find(What, P);
  return e == kNone ? kNone : e + What.size();
}

// Past the "]" that ends a DOCTYPE's internal subset starting at P.
size_t PastSubset(std::string_view T, size_t P) {
  while (P != kNone && P < T.size()) {
    const char c = T[P];
    if (c == ']') return P + 1;
    if (c == '"' || c == '\'')
      P = PastQuoted(T, P);
    else if (T.compare(P, 4, "<!--") == 0)
      P = PastMark(T, P + 4, "-->");
    else if (T.compare(P, 2, "<?") == 0)
      P = PastMark(T, P + 2, "?>");
    else
      ++P;
  }
  return kNone;
}

// Past the markup at P that is no element ("<!" or "<?" there); kNone
// when the text ends inside it. What names it.
size_t PastOtherMarkup(std::string_view T, size_t P, std::string& What) {
  if (T.compare(P, 4, "<!--") == 0) {
    What = "comment";
    return PastMark(T, P + 4, "-->");
  }
  if (T.compare(P, 9, "<![CDATA[") == 0) {
    What = "CDATA section";
    return PastMark(T, P + 9, "]]>");
  }
  if (At(T, P + 1) == '?') {
    What = "processing instruction";
    return PastMark(T, P + 2, "?>");
  }
  What = "declaration";
  for (size_t i = P + 2; i != kNone && i < T.size();) {
    const char c = T[i];
    if (c == '>') return i + 1;
    if (c == '"' || c == '\'')
      i = PastQuoted(T, i);
    else if (c == '[')
      i = PastSubset(T, i + 1);
    else
      ++i;
  }
  return kNone;
}

// Past the ">" of the start or end tag at P, quoted values skipped.
size_t PastTag(std::string_view T, size_t P) {
  for (size_t i = P + 1; i != kNone && i < T.size();) {
    const char c = T[i];
    if (c == '>') return i + 1;
    i = c == '"' || c == '\'' ? PastQuoted(T, i) : i + 1;
  }
  return kNone;
}

std::string_view TagNameAt(std::string_view T, size_t P) {
  size_t e = P;
  while (e < T.size() && !EndsName(T[e])) ++e;
  return T.substr(P, e - P);
}

}  // namespace

TBLSVGDocumentCheck CheckSVGDocument(std::string_view Text) {
  const auto cut = [](std::string What) { return TBLSVGDocumentCheck{blsdCut, std::move(What)}; };
  std::vector<std::string_view> open;  // the open elements, the root first
  bool markup = false;
  size_t p = 0;
  for (;;) {
    // The next tag, passing over text and the markup that is no element.
    p = Text.find('<', p);
    if (p == kNone) {
      if (!open.empty()) return cut("element <" + std::string(open.back()) + ">");
      if (markup) return cut("prolog, before the root element");
      return {blsdNoRoot, "no root element"};
    }
    const char next = At(Text, p + 1);
    if (next == '!' || next == '?') {
      std::string what;
      p = PastOtherMarkup(Text, p, what);
      if (p == kNone) return cut(what);
      markup = true;
      continue;
    }
    const bool closing = next == '/';
    if (p + 1 >= Text.size()) return cut("tag");
    if (!closing && !StartsName(next)) {
      ++p;  // a "<" of text
      continue;
    }
    const size_t end = PastTag(Text, p);
    if (end == kNone) return cut("tag");
    const std::string_view name = TagNameAt(Text, p + (closing ? 2 : 1));
    p = end;
    if (closing) {
      // An end tag closes the innermost open element of its name.
      const auto it = std::find(open.rbegin(), open.rend(), name);
      if (it == open.rend()) continue;
      open.erase(std::prev(it.base()), open.end());
      if (open.empty()) return {};
      continue;
    }
    if (open.empty()) {
      // The root: svg, in a namespace's prefix or none.
      const size_t colon = name.rfind(':');
      const std::string_view local = colon == kNone ? name : name.substr(colon + 1);
      if (local != "svg") return {blsdNoRoot, "the root element is <" + std::string(name) + ">, not <svg>"};
    }
    if (Text[end - 2] == '/') {
      if (open.empty()) return {};
      continue;
    }
    open.push_back(name);
  }
}

uint64_t SVGScanSteps() { return gScanSteps; }

int64_t SVGMessagePosition(std::string_view Text, size_t Offset) {
  Offset = std::min(Offset, Text.size());
  int64_t units = 0;
  for (size_t i = 0; i < Offset; ++i) {
    const auto b = static_cast<uint8_t>(Text[i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    units += b >= 0xF0 ? 2 : 1;        // four-byte forms are surrogate pairs
  }
  return units + 1;
}

TBLSVGTagType TagNameToType(std::string_view Name) {
  static constexpr std::pair<std::string_view, TBLSVGTagType> kNames[] = {
      {"svg", blstSVG},
      {"image", blstImage},
      {"path", blstPath},
      {"rect", blstRect},
      {"circle", blstCircle},
      {"ellipse", blstEllipse},
      {"line", blstLine},
      {"polyline", blstPolyline},
      {"polygon", blstPolygon},
      {"text", blstText},
      {"marker", blstMarker},
      {"desc", blstDesc},
      {"metadata", blstMetadata},
      {"foreignObject", blstForeignObject},
      {"a", blstLink},
      {"g", blstGroup},
      {"title", blstTitle},
      {"!--", blstComment},
      {"?xml", blstHeader},
      {"defs", blstDefine},
      {"style", blstStyle},
      {"switch", blstSwitch},
      {"linearGradient", blstLinearGradient},
      {"radialGradient", blstRadialGradient},
      {"use", blstUse},
      {"symbol", blstSymbol},
  };
  for (const auto& [name, type] : kNames)
    if (name == Name) return type;
  return blstOther;
}

std::string ReadTagName(std::string_view Text, size_t& Pos, bool& Closing) {
  const size_t lt = Pos;
  size_t p = lt + 1;
  Closing = At(Text, p) == '/';
  if (Closing) ++p;
  // A comment is "!--" whatever follows it directly ("<!--x-->" included);
  // its end mark is searched from right after the dashes.
  if (!Closing && Text.substr(lt, 4) == "<!--") {
    Pos = lt + 4;
    return "!--";
  }
  const size_t start = p;
  p = Skip(Text, p, InName);
  Pos = p;
  return std::string(Text.substr(start, p - start));
}

TBLSVGTagType PeekTagType(std::string_view Text, size_t Pos, bool& Closing) {
  return TagNameToType(ReadTagName(Text, Pos, Closing));
}

void ReadTag(std::string_view Text, size_t& Pos, bool& SelfClosed, std::string& TagText, bool StartTagOnly) {
  TagText.clear();
  SelfClosed = true;
  const size_t lt = Pos;
  if (At(Text, lt) != '<') ScanError("Invalid tag at ", Text, lt);
  bool closing = false;
  size_t p = lt;
  const std::string name = ReadTagName(Text, p, closing);
  if (name.empty()) ScanError("Invalid tag at ", Text, lt);
  if (closing) ScanError("Unexpected tag closure at ", Text, lt);

  const char second = At(Text, lt + 1);
  if (second == '?' || second == '!') {
    std::string_view mark = name == "!--" ? "->" : second == '?' ? "?>" : ">";
    size_t from = p;
    // A document type's internal subset holds declarations with ">" of
    // their own; the declaration ends at the "]" that closes the subset.
    if (name == "!DOCTYPE") {
      const size_t bracket = FindFirstOf(Text, "[>", p);
      if (bracket != std::string_view::npos && Text[bracket] == '[') {
        const size_t close = Find(Text, ']', bracket);
        if (close == std::string_view::npos) ScanError("No closure at ", Text, p);
        from = close;
      }
    }
    const size_t end = Find(Text, mark, from);
    if (end == std::string_view::npos) ScanError("No closure at ", Text, p);
    Pos = end + mark.size();
    TagText.assign(Text.substr(lt, Pos - lt));
    return;
  }

  // The start tag runs to the first ">"; quotes are not special.
  const size_t gt = Find(Text, '>', p);
  if (gt == std::string_view::npos) {
    // Nothing closes it: like an element without its closing tag.
    SelfClosed = false;
    Pos = Text.size();
    return;
  }
  Pos = gt + 1;
  const bool selfClosed = Text[gt - 1] == '/';
  if (StartTagOnly || selfClosed) {
    SelfClosed = selfClosed;
    TagText.assign(Text.substr(lt, Pos - lt));
    return;
  }

  // The whole element: count the open elements of the same name until
  // the closing tag that matches this one.
  SelfClosed = false;
  size_t depth = 1;
  size_t q = Pos;
  // The first ">" after the latest same-name child; kept while it lies
  // ahead, so that runs of "<" without ">" stay linear.
  size_t nextGt = std::string_view::npos;
  while (true) {
    q = Find(Text, '<', q);
    if (q == std::string_view::npos) {
      Pos = Text.size();
      return;
    }
    if (At(Text, q + 1) == '/') {
      const size_t end = Find(Text, '>', q + 2);
      if (end == std::string_view::npos) {
        Pos = Text.size();
        return;
      }
      if (vcl::Trim(Text.substr(q + 2, end - q - 2)) == name && --depth == 0) {
        Pos = end + 1;
        TagText.assign(Text.substr(lt, Pos - lt));
        return;
      }
      q = end + 1;
      continue;
    }
    // Comments and character data sections are text, whatever they hold.
    if (Text.substr(q, 4) == "<!--" || Text.substr(q, 9) == "<![CDATA[") {
      const bool comment = Text[q + 1] == '!' && Text[q + 2] == '-';
      const size_t end = Find(Text, comment ? "-->" : "]]>", q + 4);
      if (end == std::string_view::npos) {
        Pos = Text.size();
        return;
      }
      q = end + 3;
      continue;
    }
    const size_t n = Skip(Text, q + 1, InName);
    if (Text.substr(q + 1, n - q - 1) == name) {
      // A child counts only when it stays open: a "/" before its ">"
      // closes it at once, attributes or not.
      if (nextGt == std::string_view::npos || nextGt < n) nextGt = Find(Text, '>', n);
      if (nextGt == std::string_view::npos) {
        Pos = Text.size();
        return;
      }
      if (Text[nextGt - 1] != '/') ++depth;
    }
    q = n;
  }
}

TBLSVGTagType GetTagType(std::string_view Text) {
  const size_t lt = Find(Text, '<');
  if (lt == std::string_view::npos) throw EBLException("Tag not found");
  size_t p = lt;
  bool closing = false;
  const std::string name = ReadTagName(Text, p, closing);
  if (name.empty()) throw EBLException("Tag not found");
  return TagNameToType(name);
}

std::string FindTagById(std::string_view Text, std::string_view Id, bool StartTagOnly) {
  for (const char quote : {'"', '\''}) {
    std::string pattern = "id=";
    pattern += quote;
    pattern += Id;
    pattern += quote;
    // The "<" before the latest hit and whether a ">" follows it before
    // the hit, kept up to date from hit to hit so the search stays linear.
    size_t lt = std::string_view::npos;
    bool gtAfterLt = false;
    size_t scanned = 0;
    for (size_t hit = Find(Text, pattern); hit != std::string_view::npos; hit = Find(Text, pattern, hit + 1)) {
      const std::string_view stretch = Text.substr(scanned, hit - scanned);
      const size_t r = RFind(stretch, '<');
      if (r != std::string_view::npos) {
        lt = scanned + r;
        gtAfterLt = Find(stretch, '>', r) != std::string_view::npos;
      } else if (Find(stretch, '>') != std::string_view::npos) {
        gtAfterLt = true;
      }
      scanned = hit;
      // Only a whole attribute counts: "grid" or "data-id" hold no id.
      if (hit == 0 || !IsWhite(Text[hit - 1])) continue;
      // No "<" before it, or a ">" in between: the hit is character data.
      if (lt == std::string_view::npos || gtAfterLt) continue;
      size_t pos = lt;
      bool selfClosed = false;
      std::string tag;
      try {
        ReadTag(Text, pos, selfClosed, tag, StartTagOnly);
      } catch (const EBLException&) {
        return std::string();
      }
      return tag;
    }
  }
  return std::string();
}

std::string GetTagAttribute(std::string_view Tag, std::string_view Name) {
  if (Name.empty()) return std::string();
  // Only the start tag counts.
  const std::string_view start = Tag.substr(0, std::min(Find(Tag, '>'), Tag.size()));
  for (size_t hit = Find(start, Name); hit != std::string_view::npos; hit = Find(start, Name, hit + 1)) {
    // The name must stand after white space (the text's start counts as
    // such) and be followed by white space or "=".
    if (hit > 0 && !IsWhite(start[hit - 1])) continue;
    size_t p = hit + Name.size();
    if (p < start.size() && !IsWhite(start[p]) && start[p] != '=') continue;
    p = Skip(start, p, IsWhite);
    if (p >= start.size() || start[p] != '=') continue;
    ++p;
    p = Skip(Tag, p, IsWhite);
    std::string_view value;
    const char q = At(Tag, p);
    if (q == '"' || q == '\'') {
      const size_t close = Find(Tag, q, p + 1);
      if (close == std::string_view::npos) return std::string();
      value = Tag.substr(p + 1, close - p - 1);
    } else {
      const size_t e = Skip(Tag, p, [](char c) { return !IsWhite(c) && c != '>'; });
      value = Tag.substr(p, e - p);
    }
    return DecodeXMLReferences(vcl::Trim(value));
  }
  return std::string();
}

std::string GetTagContent(std::string_view Text) {
  if (Text.empty() || Text[0] != '<') return std::string();
  const size_t gt = Find(Text, '>');
  if (gt == std::string_view::npos || Text[gt - 1] == '/') return std::string();
  std::string_view name = Text.substr(1, gt - 1);
  auto strip = [](std::string_view s) {
    while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
    return s;
  };
  name = strip(name);
  const size_t cut = std::find_if(name.begin(), name.end(), IsWhite) - name.begin();
  name = strip(name.substr(0, cut));
  if (name.empty()) return std::string();
  const size_t close = Find(Text, ClosingTag(name), gt + 1);
  if (close == std::string_view::npos) return std::string();
  return std::string(Text.substr(gt + 1, close - gt - 1));
}

std::string ExtractChildTag(std::string& Text, std::string_view Name) {
  // When Text is itself a Name element, its children start after its
  // start tag.
  size_t from = 0;
  if (Text.size() > Name.size() && Text[0] == '<' && std::string_view(Text).substr(1, Name.size()) == Name &&
      EndsName(Text[Name.size() + 1])) {
    const size_t gt = Find(Text, '>');
    if (gt == std::string::npos) return std::string();
    from = gt + 1;
  }
  const size_t start = FindStartTag(Text, Name, from);
  if (start == std::string::npos) return std::string();
  const size_t gt = Find(Text, '>', start);
  if (gt == std::string::npos) return std::string();
  size_t end;
  if (Text[gt - 1] == '/') {
    end = gt + 1;
  } else {
    const std::string closing = ClosingTag(Name);
    const size_t close = Find(Text, closing, gt + 1);
    if (close == std::string::npos) return std::string();
    end = close + closing.size();
  }
  std::string child = Text.substr(start, end - start);
  Text.erase(start, end - start);
  return child;
}

bool RemoveTagWrapper(std::string& Text, std::string_view Name) {
  const size_t start = FindStartTag(Text, Name, 0);
  if (start == std::string::npos) return false;
  const size_t gt = Find(Text, '>', start);
  const size_t startEnd = gt == std::string::npos ? Text.size() : gt + 1;
  Text.erase(start, startEnd - start);
  const std::string closing = ClosingTag(Name);
  const size_t close = Find(Text, closing, start);
  if (close != std::string::npos) Text.erase(close, closing.size());
  return true;
}

void InsertTagAttribute(std::string& Tag, std::string_view Attribute) {
  // Right after the name: a blank inside a value, or the "/" of a
  // self-closed tag, must not receive it.
  const size_t p = Skip(Tag, Tag.empty() || Tag[0] != '<' ? 0 : 1, InName);
  if (p >= Tag.size()) throw EBLException("Cannot insert " + std::string(Attribute));
  std::string insert = " ";
  insert += Attribute;
  Tag.insert(p, insert);
}

std::string RemoveComments(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  size_t p = 0;
  while (p < Text.size()) {
    const size_t open = Find(Text, "<!--", p);
    if (open == std::string_view::npos) {
      out.append(Text.substr(p));
      break;
    }
    out.append(Text.substr(p, open - p));
    const size_t close = Find(Text, "-->", open + 4);
    if (close == std::string_view::npos) break;
    p = close + 3;
  }
  return out;
}

std::string DecodeXMLReferences(std::string_view Text) {
  static constexpr TXMLReferenceRules kRules{false, SIZE_MAX, true};
  return ResolveXMLReferences(Text, kRules, &gScanSteps);
}

}  // namespace bl
