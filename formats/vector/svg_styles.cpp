// Style cascade, lengths, font sizes and colours of the SVG reader.
//
// The walker turns a start tag, a "{...}" block or a list of declarations
// into the texts of the style properties; the element readers convert those
// texts later. The current colour and the percentage reference belong to
// the parse running on this thread, so two parses on two threads never see
// each other's values.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "formats/vector/svg.h"
#include "foundation/colors.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

thread_local TColor CurrentColor = 0;  // black
thread_local TDPoint PercentReference;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view StripChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// An SVG number ("." separator); NaN when the text is not one. An
// overflowing number comes back infinite so that callers can refuse it.
double ReadNumber(std::string_view Text) {
  return SVGFloat(TrimWhite(Text), std::numeric_limits<double>::quiet_NaN());
}

bool IsFiniteNumber(std::string_view Text, double& Value) {
  Value = ReadNumber(Text);
  return std::isfinite(Value);
}

// Locale-independent, 15 significant digits like the run-time's float text.
std::string NumberText(double Value) {
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), Value, std::chars_format::general, 15);
  return std::string(buf.data(), r.ptr);
}

// What the walk is looking for besides the eight properties.
struct Search {
  std::string_view Name;
  std::string* Value = nullptr;
  bool Found = false;
  bool FirstWins = false;  // a whole-element search keeps the first value
};

void SetStyleProperty(std::string_view Name, const std::string& Value, TBLSVGStyleProperties& P, Search& S) {
  if (!S.Name.empty() && vcl::SameText(Name, S.Name)) {
    if (S.Found && S.FirstWins) return;
    *S.Value = Value;
    S.Found = true;
    return;
  }
  // "currentcolor" stands for the colour the walk has seen last, in any
  // spelling: keywords ignore case, and writers spell it "currentColor".
  // A transparent current colour stays transparent rather than turning
  // into white.
  auto colourText = [](const std::string& v) {
    return vcl::SameText(v, "currentcolor") ? ColorToHtmlHex(CurrentColor, true) : v;
  };
  if (vcl::SameText(Name, "Color"))
    CurrentColor = ParseColor(Value, CurrentColor);
  else if (vcl::SameText(Name, "stroke-width"))
    P.StrokeWidth = Value;
  else if (vcl::SameText(Name, "stroke"))
    P.Stroke = colourText(Value);
  else if (vcl::SameText(Name, "fill"))
    P.Fill = colourText(Value);
  else if (vcl::SameText(Name, "fill-opacity"))
    P.FillOpacity = Value;
  else if (vcl::SameText(Name, "opacity"))
    P.Opacity = Value;
  else if (vcl::SameText(Name, "font-family"))
    P.FontFamily = Value;
  else if (vcl::SameText(Name, "font-size"))
    P.FontSize = Value;
  else if (vcl::SameText(Name, "font-style"))
    P.FontStyle = Value;
  else if (vcl::SameText(Name, "font-weight"))
    P.FontWeight = Value;
  else if (vcl::SameText(Name, "fill-rule"))
    P.FillRule = Value;
}

// A declaration's value without a trailing "!important", which only ranks
// the declaration and is no part of the value ("fill: #f00 !important").
std::string_view WithoutPriority(std::string_view Value) {
  const size_t bang = Value.rfind('!');
  if (bang == std::string_view::npos || !vcl::SameText(TrimWhite(Value.substr(bang + 1)), "important")) return Value;
  return TrimWhite(Value.substr(0, bang));
}

// "name: value; name: value" (the inside of a style attribute or rule).
void ParseStyleDeclarations(std::string_view Text, TBLSVGStyleProperties& P, Search& S) {
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find(';', start);
    if (end == std::string_view::npos) end = Text.size();
    std::string_view part = Text.substr(start, end - start);
    const size_t colon = part.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = TrimWhite(part.substr(0, colon));
      if (!name.empty())
        SetStyleProperty(name, std::string(WithoutPriority(TrimWhite(part.substr(colon + 1)))), P, S);
    }
    start = end + 1;
  }
}

void Walk(std::string_view Text, Search& S, bool WholeElement, TBLSVGStyleProperties& P) {
  const size_t n = Text.size();
  if (n >= 2 && Text.front() == '{' && Text.back() == '}') {
    ParseStyleDeclarations(DecodeXMLReferences(Text.substr(1, n - 2)), P, S);
    return;
  }
  // Only the start tag counts unless the whole element is asked for.
  const size_t limit = WholeElement ? n : std::min(Text.find('>'), n);
  size_t pos = 0;
  while (pos < limit) {
    size_t eq = Text.find('=', pos);
    while (eq != std::string_view::npos && eq + 1 < n && Text[eq + 1] == '=') eq = Text.find('=', eq + 2);
    if (eq == std::string_view::npos || eq >= limit) break;

    // The name is the last word before the "=".
    size_t nameEnd = eq;
    while (nameEnd > pos && IsWhite(Text[nameEnd - 1])) --nameEnd;
    size_t nameStart = nameEnd;
    while (nameStart > pos && !IsWhite(Text[nameStart - 1])) --nameStart;
    const std::string_view name = Text.substr(nameStart, nameEnd - nameStart);

    size_t valueStart = eq + 1;
    while (valueStart < n && IsWhite(Text[valueStart])) ++valueStart;
    size_t valueEnd = n;
    bool closingQuote = false;
    if (valueStart < n && (Text[valueStart] == '"' || Text[valueStart] == '\'')) {
      const size_t q = Text.find(Text[valueStart], valueStart + 1);
      if (q != std::string_view::npos) {
        valueEnd = q;
        closingQuote = true;
      }
    } else {
      size_t w = valueStart;
      while (w < n && !IsWhite(Text[w])) ++w;
      valueEnd = w;
    }
    // An unquoted value (or a quote that does not close inside the tag)
    // ends at "/" or ">", which close the tag. A quoted value keeps them:
    // data addresses and font names hold "/", and cutting there would
    // lose the attributes after them. Searching only inside the value
    // keeps a long attribute list linear.
    if (!closingQuote || valueEnd > limit) {
      const size_t cut = Text.substr(valueStart, valueEnd - valueStart).find_first_of("/>");
      if (cut != std::string_view::npos) {
        valueEnd = valueStart + cut;
        closingQuote = false;
      }
    }
    pos = closingQuote ? valueEnd + 1 : valueEnd;

    const std::string value =
        DecodeXMLReferences(StripChars(Text.substr(valueStart, valueEnd - valueStart), "\"' \t\r\n"));
    if (vcl::SameText(name, "Style"))
      ParseStyleDeclarations(value, P, S);
    else if (!name.empty())
      SetStyleProperty(name, value, P, S);
    if (WholeElement && S.Found) break;
  }
}

// Plain decimal integer text as the colour functions take it; false for
// fractions, exponents and anything out of range.
bool ReadInteger(std::string_view Text, int64_t& Value) {
  Text = TrimWhite(Text);
  if (Text.empty()) return false;
  const char* first = Text.data();
  const char* last = Text.data() + Text.size();
  auto r = std::from_chars(first, last, Value);
  return r.ec == std::errc() && r.ptr == last && Value >= INT32_MIN && Value <= INT32_MAX;
}

// The components of "rgb(" given as percentages of 255, as cairo writes
// them ("18.039216%,20.392157%,21.176471%)"); Args is the text after the
// parenthesis. All three must be percentages; an alpha after them is
// ignored as it is for whole numbers.
TColor ParsePercentRgb(std::string_view Args, TColor Default) {
  Args = Args.substr(0, Args.find(')'));
  auto separator = [](char c) { return c == ',' || IsWhite(c); };
  uint32_t colour = 0;
  size_t p = 0;
  for (int c = 0; c < 3; ++c) {
    while (p < Args.size() && separator(Args[p])) ++p;
    size_t end = p;
    while (end < Args.size() && !separator(Args[end])) ++end;
    const std::string_view item = Args.substr(p, end - p);
    p = end;
    double v = 0;
    if (item.size() < 2 || item.back() != '%' || !IsFiniteNumber(item.substr(0, item.size() - 1), v))
      return Default;
    colour |= static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 100.0) * 255 / 100)) << (8 * c);
  }
  return static_cast<TColor>(colour);
}

// Where Selector (".name") first stands as a whole class selector: followed
// by white space, "{", or the "," of a selector group (".a,.b{fill:red}"
// styles both classes).
size_t FindClassSelector(std::string_view Entry, std::string_view Selector) {
  for (size_t at = Entry.find(Selector); at != std::string_view::npos; at = Entry.find(Selector, at + 1)) {
    const size_t next = at + Selector.size();
    if (next < Entry.size() && (IsWhite(Entry[next]) || Entry[next] == '{' || Entry[next] == ',')) return at;
  }
  return std::string_view::npos;
}

// True when Entry holds id="Id" with white space before "id".
bool HasId(std::string_view Entry, std::string_view Id) {
  const std::string pattern = "id=\"" + std::string(Id) + "\"";
  for (size_t at = Entry.find(pattern); at != std::string_view::npos; at = Entry.find(pattern, at + 1))
    if (at > 0 && IsWhite(Entry[at - 1])) return true;
  return false;
}

}  // namespace

void ReadStyleAttributes(std::string_view Text, std::string_view SearchName, std::string& SearchValue,
                         bool WholeElement, TBLSVGStyleProperties& Properties) {
  Search s{SearchName, &SearchValue, false, WholeElement};
  Walk(Text, s, WholeElement, Properties);

  // The fill opacity scales the element's opacity.
  double fillOpacity = 0, opacity = 0;
  const bool fillOpacityIsNumber = IsFiniteNumber(Properties.FillOpacity, fillOpacity);
  const bool opacityIsNumber = IsFiniteNumber(Properties.Opacity, opacity);
  // An overflowing opacity is no usable value.
  if (!opacityIsNumber && std::isinf(ReadNumber(Properties.Opacity))) Properties.Opacity.clear();
  if (!fillOpacityIsNumber && std::isinf(ReadNumber(Properties.FillOpacity))) Properties.FillOpacity.clear();
  if (fillOpacityIsNumber && opacityIsNumber) {
    const double product = fillOpacity * opacity;
    if (std::isfinite(product)) Properties.Opacity = NumberText(product);
  }
  if (Properties.Opacity.empty()) Properties.Opacity = Properties.FillOpacity;
}

std::string GetStyleValue(std::string_view Text, std::string_view Name, bool WholeElement) {
  std::string value;
  TBLSVGStyleProperties ignored;
  Search s{Name, &value, false, WholeElement};
  Walk(Text, s, WholeElement, ignored);
  return value;
}

std::string GetClassStyles(std::string_view Element, const TBLSVGDefinitions& Definitions) {
  std::string result;
  const std::string classes = GetTagAttribute(Element, "class");
  // Each name costs a search of every definition; a crafted list of
  // thousands of names would stall every element that carries it.
  constexpr int kMaxClassNames = 64;
  int names = 0;
  size_t i = 0;
  while (i < classes.size() && names++ < kMaxClassNames) {
    while (i < classes.size() && IsWhite(classes[i])) ++i;
    size_t j = i;
    while (j < classes.size() && !IsWhite(classes[j])) ++j;
    if (j == i) break;
    const std::string name = classes.substr(i, j - i);
    i = j;

    // The first entry naming the class holds its rule.
    const std::string selector = "." + name;
    for (const std::string& entry : Definitions) {
      const size_t at = FindClassSelector(entry, selector);
      if (at == std::string::npos) continue;
      const size_t open = entry.find('{', at);
      if (open != std::string::npos) {
        const size_t close = entry.find('}', open + 1);
        if (close != std::string::npos) {
          std::string_view block = TrimWhite(std::string_view(entry).substr(open + 1, close - open - 1));
          if (!block.empty()) {
            result += block;
            if (block.back() != ';') result += ';';
          }
        }
      }
      break;
    }
  }
  return result;
}

void ResolveFillReference(std::string_view FillText, std::string_view /*Element*/,
                          const TBLSVGDefinitions& Definitions, std::string& FillOut, std::string& OpacityText) {
  FillOut = std::string(FillText);
  const size_t url = FillText.find("url(");
  if (url == std::string_view::npos) return;
  // The reference ends at its ")"; a fallback colour after it is not used.
  std::string_view ref = FillText.substr(url + 4);
  ref = ref.substr(0, ref.find(')'));
  std::string id(StripChars(ref, " \r\n\t'\"#)"));

  // Follow the chain of gradients that take their stops from another; a
  // chain that comes back to a gradient already seen ends there. Each step
  // searches every definition, so a chain is also cut after a few steps
  // (real ones have one or two) lest many fills each walk a long one.
  constexpr size_t kMaxChain = 16;
  std::set<std::string> visited;
  while (!id.empty() && visited.size() < kMaxChain && visited.insert(id).second) {
    const std::string* entry = nullptr;
    for (const std::string& d : Definitions)
      if (HasId(d, id)) {
        entry = &d;
        break;
      }
    if (entry == nullptr) return;

    double stopOpacity = 0;
    if (IsFiniteNumber(GetStyleValue(*entry, "stop-opacity", true), stopOpacity) && stopOpacity > 0) {
      double opacity = 1;
      if (!IsFiniteNumber(OpacityText, opacity)) opacity = 1;
      OpacityText = NumberText(opacity * stopOpacity);
    }
    const std::string stopColor = GetStyleValue(*entry, "stop-color", true);
    if (!stopColor.empty()) {
      FillOut = stopColor;
      return;
    }
    std::string next = GetStyleValue(*entry, "xlink:href", false);
    id = std::string(StripChars(next, " \r\n\t'\"#"));
  }
}

double ParseLength(std::string_view Text, bool Vertical, double Default) {
  const std::string_view t = TrimWhite(Text);
  const double plain = ReadNumber(t);
  if (std::isfinite(plain)) return plain;
  if (!std::isnan(plain)) return Default;  // an overflowing number

  struct Unit {
    std::string_view Suffix;
    double Factor;
  };
  const Unit units[] = {{"px", 1},       {"in", 96}, {"cm", 37.795}, {"mm", 3.7795},
                        {"pt", 1.3333},  {"pc", 16}, {"em", 18},     {"%", 0}};
  for (const Unit& u : units) {
    if (t.size() <= u.Suffix.size() || !t.ends_with(u.Suffix)) continue;
    double v = 0;
    if (!IsFiniteNumber(t.substr(0, t.size() - u.Suffix.size()), v)) continue;
    const double factor =
        u.Suffix == "%" ? (Vertical ? PercentReference.Y : PercentReference.X) / 100 : u.Factor;
    const double result = v * factor;
    return std::isfinite(result) ? result : Default;
  }
  return Default;
}

double ParseFontSize(std::string_view Text, double Default) {
  const std::string_view t = TrimWhite(Text);
  const double plain = ReadNumber(t);
  if (std::isfinite(plain)) return plain;
  if (!std::isnan(plain)) return Default;

  if (t.size() > 2 && t.ends_with("em")) {
    double v = 0;
    if (IsFiniteNumber(t.substr(0, t.size() - 2), v)) return std::isfinite(v * 16) ? v * 16 : Default;
  }
  struct Keyword {
    std::string_view Name;
    double Points;
  };
  static constexpr Keyword keywords[] = {{"xx-small", 6}, {"x-small", 8},  {"small", 10},   {"medium", 12},
                                         {"large", 14},   {"x-large", 18}, {"xx-large", 24}};
  for (const Keyword& k : keywords)
    if (t == k.Name) return k.Points * 1.3333333333333333;
  return ParseLength(t, false, Default);
}

TColor ParseColor(std::string_view Text, TColor Default) {
  const std::string_view t = TrimWhite(Text);
  const size_t open = t.starts_with("rgb(") ? 4 : t.starts_with("rgba(") ? 5 : 0;
  if (open == 0) return HtmlColorToColor(t, Default);
  if (t.find('%', open) != std::string_view::npos) return ParsePercentRgb(t.substr(open), Default);
  try {
    std::array<std::string, 8> values;
    size_t index = open;
    if (ParseNumberList(values, t, index, -1) < 3) return Default;
    uint32_t colour = 0;
    for (int c = 0; c < 3; ++c) {
      int64_t v = 0;
      if (!ReadInteger(values[c], v)) return Default;
      // Out of range is as far as the range goes, not its low byte: 256
      // is full red, not none.
      colour |= static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 255)) << (8 * c);
    }
    return static_cast<TColor>(colour);
  } catch (const EBLException&) {
    return Default;
  }
}

TColor SVGCurrentColor() { return CurrentColor; }
void SetSVGCurrentColor(TColor Value) { CurrentColor = Value; }
TDPoint SVGPercentReference() { return PercentReference; }
void SetSVGPercentReference(const TDPoint& Value) { PercentReference = Value; }

}  // namespace bl
