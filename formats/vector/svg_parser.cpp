// The SVG document parser: the entry points, the walk over the document
// text, the style stack of open groups, the root element, switch choices,
// text spans, use elements and view layers.
#include "formats/vector/svg_parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "foundation/colors.h"
#include "foundation/geometry.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/xml_text.h"
#include "foundation/text_helpers.h"
#include "layers/layers.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// The most the drawing of one document may take (see fDrawDeadline).
constexpr std::chrono::seconds kDrawTimeLimit{8};

// Stands for "no background colour given": Reset stores it, the root reader uses it as its
// fallback, and a ForceBackground with this value forces nothing.
constexpr TColor kNoColor = 0x1FFFFFFF;
// Use references nested deeper than this are not followed.
constexpr size_t kMaxUseDepth = 32;

const TBLSVGParams& SvgParams() {
  // A static object, so the reference returned without settings stays valid. The settings are
  // looked up on each call, so a change to them takes effect at once.
  static const TBLSVGParams defaults;
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->SVGParams() != nullptr ? *settings->SVGParams() : defaults;
}

// One limit serves several counts: kept records, layers, definitions, expanded use elements and
// the tags those make.
int32_t MaxTags() { return SvgParams().MaxTagCount; }

// Rounds to the nearest integer, clamped into the int32 range; non-finite
// values give 0 (callers drop or ignore them before).
int32_t ClampRound(double Value) {
  if (!std::isfinite(Value)) return 0;
  // The lower bound is one above the smallest int32, so the negative of a result always fits as
  // well.
  constexpr double lo = -2147483647.0;
  constexpr double hi = 2147483647.0;
  // Rounding comes before the comparisons, so it cannot lift a value out of the range afterwards.
  // With the usual rounding mode halves go to the even number: 2.5 gives 2.
  Value = std::nearbyint(Value);
  if (Value < lo) return static_cast<int32_t>(lo);
  if (Value > hi) return static_cast<int32_t>(hi);
  return static_cast<int32_t>(Value);
}

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

std::string MessageAt(const char* Text, std::string_view Document, size_t Offset) {
  return std::string(Text) + std::to_string(SVGMessagePosition(Document, Offset));
}

std::string ExceptionText(const std::exception& E) {
  // The library's own exceptions keep their text in Message, so that is preferred to what.
  if (const auto* own = dynamic_cast<const vcl::Exception*>(&E)) return own->Message();
  return E.what();
}

// Every line break becomes CR LF, as the lines of the text are joined.
std::string JoinLinesCrLf(std::string_view S) {
  std::string out;
  // Room for one extra byte in every 32, since lone line feeds grow by one; more breaks than that
  // only cost another allocation.
  out.reserve(S.size() + S.size() / 32);
  for (size_t i = 0; i < S.size(); ++i) {
    char c = S[i];
    if (c == '\r') {
      out += "\r\n";
      // A CR LF pair is one break, so its second half is skipped; otherwise each would come out as
      // two.
      if (i + 1 < S.size() && S[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The bytes as text: UTF-8 (with or without its mark), UTF-16 with a mark,
// else Windows-1252.
std::string DecodeText(const std::string& Bytes) {
  std::string_view b(Bytes);
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xEF && static_cast<uint8_t>(b[1]) == 0xBB &&
      static_cast<uint8_t>(b[2]) == 0xBF) {
    // The mark is cut off before either decoding, so it never becomes part of the text.
    b.remove_prefix(3);
    // A mark does not prove that the rest is UTF-8: bytes that fail the check are read as
    // Windows-1252 instead.
    if (vcl::IsValidUtf8(b)) return std::string(b);
    return vcl::AnsiToUtf8(b);
  }
  if (b.size() >= 2) {
    auto b0 = static_cast<uint8_t>(b[0]);
    auto b1 = static_cast<uint8_t>(b[1]);
    // Points past the two mark bytes, which is also why the length passed on is two less.
    const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + 2;
    if (b0 == 0xFF && b1 == 0xFE) return vcl::Utf16LEBytesToUtf8(p, b.size() - 2);
    if (b0 == 0xFE && b1 == 0xFF) return vcl::Utf16BEBytesToUtf8(p, b.size() - 2);
  }
  // UTF-8 is tried first because its validity is a strict test, while nearly any bytes can pass as
  // Windows-1252. Plain ASCII gives the same text either way.
  if (vcl::IsValidUtf8(b)) return std::string(b);
  return vcl::AnsiToUtf8(b);
}

std::string ReadRest(vcl::TStream& Stream) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    int64_t got = Stream.Read(buffer, sizeof(buffer));
    // Zero is the end of the stream and a negative count a failed read; both end the loop with
    // what has been gathered.
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// Number texts of inserted coordinates: "." and no grouping, at most two
// decimals (up to ten below 1 in magnitude, so that the first significant
// digits stay), cut rather than rounded, trailing zeros dropped.
std::string CoordinateText(double Value) {
  const bool small = Value > -1 && Value < 1;
  // The largest finite double has 309 digits before the point; with sign, point and twelve
  // decimals it fits in 400 bytes.
  char buffer[400];
  // Twelve decimals, then cut: printf rounds at its last digit only.
  std::snprintf(buffer, sizeof(buffer), "%.12f", Value);
  std::string text = buffer;
  size_t point = text.find('.');
  if (point == std::string::npos) return text;
  // For 12.349 two decimals are kept, giving 12.34.
  size_t keep = 2;
  if (small) {
    // Each leading zero after the point adds one decimal, so two digits from the first significant
    // one on remain: 0.00345 has two such zeros, keeps four decimals and gives 0.0034.
    size_t i = point + 1;
    while (i < text.size() && text[i] == '0' && keep < 10) {
      ++keep;
      ++i;
    }
    if (i >= text.size() || Value == 0) keep = 2;
  }
  // After the cut, trailing zeros go. The point stops that loop, so 100.00 becomes 100 and not 1.
  text.resize(std::min(text.size(), point + 1 + keep));
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  // A tiny negative value is cut to nothing but its sign and a zero.
  if (text == "-0") text = "0";
  return text;
}

// name="value", in single quotes when the value holds a double quote.
// Values arrive decoded and are read again by the style walker, which
// decodes once more and ends a value at a quote, "/" or ">": they go out
// escaped, so what the walker reads back is the value itself.
void AppendPair(std::string& Out, const char* Name, const std::string& Value) {
  // A property without a value is left out, so it is not written as an empty one that would hide a
  // default.
  if (Value.empty()) return;
  Out += ' ';
  Out += Name;
  Out += "=\"";
  static constexpr TXMLEscapeRules kRules{"&\"'<>", [](uint32_t c, size_t, size_t) { return c == '/'; }, false};
  Out += EscapeXMLChars(Value, kRules);
  Out += '"';
}

size_t Utf8Length(std::string_view S) {
  // Continuation bytes of UTF-8, which start with the bits 10, are not counted, so an accented
  // letter of two bytes counts as one.
  size_t n = 0;
  for (char c : S)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char a = A[i];
    char b = B[i];
    // Only ASCII letters are folded, by hand, so the result does not depend on the locale.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// One "<text" element of a text with spans, with its nested text elements
// taken out, and where it stood.
struct TSpanEntry {
  std::string Text;
  // Sibling index x 1000 + depth; 0 belongs to the outermost element alone, and ExpandTextSpans
  // tells it apart by that.
  int64_t Key = 0;
};

// Lists the nested "<text" elements of Element (the element first), each
// without its nested ones, ordered by sibling index x 1000 + depth.
std::vector<TSpanEntry> SplitNestedTags(const std::string& Element) {
  std::vector<TSpanEntry> entries;
  std::vector<size_t> open;              // indexes into entries
  std::vector<int64_t> childCount{0};    // children met per open level (+1 for the outside)
  size_t i = 0;
  const size_t n = Element.size();
  // The character after the name must end it, so that a longer name such as textPath is not taken
  // for text.
  auto isNameEnd = [&](size_t p) {
    return p >= n || Element[p] == ' ' || Element[p] == '>' || Element[p] == '/' || Element[p] == '\t' ||
           Element[p] == '\r' || Element[p] == '\n';
  };
  while (i < n) {
    if (Element.compare(i, 5, "<text") == 0 && isNameEnd(i + 5)) {
      size_t close = Element.find('>', i);
      size_t end = close == std::string::npos ? n : close + 1;
      bool selfClosed = close != std::string::npos && close > i && Element[close - 1] == '/';
      TSpanEntry e;
      // Traced on a text A holding B and then C: A gets 0, B gets 0 x 1000 + 1 = 1, and C gets 1 x
      // 1000 + 1 = 1001, so they sort as A, B, C.
      e.Key = childCount.back() * 1000 + static_cast<int64_t>(open.size());
      // Counted on the parent's level, and so before the new element opens a level of its own.
      ++childCount.back();
      e.Text = Element.substr(i, end - i);
      entries.push_back(std::move(e));
      // A self-closed element is listed but never opened, so the text after it goes to its parent.
      if (!selfClosed) {
        open.push_back(entries.size() - 1);
        childCount.push_back(0);
      }
      i = end;
      continue;
    }
    if (Element.compare(i, 7, "</text>") == 0) {
      // A closing tag with nothing open is passed over. Both stacks are popped together, as
      // childCount must stay one longer than open.
      if (!open.empty()) {
        entries[open.back()].Text += "</text>";
        open.pop_back();
        childCount.pop_back();
      }
      i += 7;
      continue;
    }
    // The search starts one further on, so a tag of another name standing here is copied along
    // with the text behind it.
    size_t next = Element.find('<', i + 1);
    if (next == std::string::npos) next = n;
    // The text joins the innermost open element. In A, nested B, then C, the parent therefore ends
    // up with A and C joined, and B stands alone.
    if (!open.empty()) entries[open.back()].Text.append(Element, i, next - i);
    i = next;
  }
  // Elements with different parents can share a key; the stable sort keeps those in document
  // order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TSpanEntry& a, const TSpanEntry& b) { return a.Key < b.Key; });
  return entries;
}

void ReplaceAll(std::string& S, std::string_view From, std::string_view To) {
  std::string out;
  // The result is built in a single pass over the old text, so replacements are not searched
  // again. From must not be empty, or the search would never move on.
  out.reserve(S.size());
  size_t start = 0;
  for (;;) {
    size_t hit = S.find(From, start);
    if (hit == std::string::npos) break;
    out.append(S, start, hit - start);
    out += To;
    start = hit + From.size();
  }
  out.append(S, start, std::string::npos);
  S = std::move(out);
}

}  // namespace

// ---- Life cycle

TBLSVGParser::TBLSVGParser() { Reset(); }

TBLSVGParser::~TBLSVGParser() = default;

void TBLSVGParser::Reset() {
  // Only what one document leaves behind in results and stacks is cleared here. The raw text, the
  // id index and the use counters are renewed in ParseSVGContent.
  fSvgX = 0;
  fSvgY = 0;
  fSvgWidth = 0;
  fSvgHeight = 0;
  fSvgTagCount = 0;
  fSvgSizeUnspecified = false;
  fSvgTitle.clear();
  fSvgViewBox = vcl::TRect{0, 0, 0, 0};
  fSvgBackground = kNoColor;
  fDefineList.clear();
  fCurrentStyles.clear();
  fJoinedTransforms.clear();
  fCurrentLink.clear();
}

// ---- Entry points

bool TBLSVGParser::ParseSVG(const std::string& FileName, vcl::TStream* Stream, TBLSVGTags& DestTags,
                            int32_t& TagCount, bool ConvertTags) {
  // The count of tags decides: a failed parse gives -1, and one without tags gives 0, and both
  // come back as false.
  return ParseSVGContent(FileName, Stream, std::string(), nullptr, -1, -1, true, false, nullptr, false, false,
                         DestTags, TagCount, ConvertTags, true, false, 0, 0, 0, 0) > 0;
}

bool TBLSVGParser::ParseSVG(const std::string& SVGContent, TBLSVGTags& DestTags, int32_t& TagCount,
                            bool ConvertTags) {
  return ParseSVGContent(std::string(), nullptr, SVGContent, nullptr, -1, -1, true, false, nullptr, false, false,
                         DestTags, TagCount, ConvertTags, true, false, 0, 0, 0, 0) > 0;
}

bool TBLSVGParser::ParseSVG(const std::string& SVGContent, TBLBitmap& DestBitmap, int32_t ImportWidth,
                            int32_t ImportHeight, bool MaintainAR, bool NativePixelFormat) {
  TBLSVGTags tags;
  int32_t count = 0;
  // tags only satisfies the signature: with a bitmap as target the elements are drawn and not
  // stored.
  return ParseSVGContent(std::string(), nullptr, SVGContent, &DestBitmap, ImportWidth, ImportHeight, MaintainAR,
                         NativePixelFormat, nullptr, false, true, tags, count, true, true, false, 0, 0, 0, 0) > 0;
}

bool TBLSVGParser::ParseSVG(const std::string& FileName, vcl::TStream* Stream, TBLBitmap& DestBitmap,
                            int32_t ImportWidth, int32_t ImportHeight, bool MaintainAR, bool NativePixelFormat,
                            bool ParamsOnly) {
  TBLSVGTags tags;
  int32_t count = 0;
  if (ParamsOnly) {
    // The parameters need the count alone: no records are kept, so the
    // limit on kept records does not refuse a document the renderer draws.
    fCountOnly = true;
    // Without conversion, spans and use elements are counted as they stand. Failures of the parse
    // come back as a result, not an exception, so the flag is reset after them too.
    const bool result = ParseSVG(FileName, Stream, tags, count, false);
    fCountOnly = false;
    return result;
  }
  return ParseSVGContent(FileName, Stream, std::string(), &DestBitmap, ImportWidth, ImportHeight, MaintainAR,
                         NativePixelFormat, nullptr, false, true, tags, count, true, true, false, 0, 0, 0, 0) > 0;
}

int32_t TBLSVGParser::ParseSVG(const std::string& SVGContent, TBLViewLink* DestView, bool Append,
                               bool ImproveLayout) {
  TBLSVGTags tags;
  int32_t count = 0;
  // In view mode the result is the number of layers gained, or -1 after a failure.
  return ParseSVGContent(std::string(), nullptr, SVGContent, nullptr, -1, -1, true, false, DestView, Append,
                         ImproveLayout, tags, count, true, true, false, 0, 0, 0, 0);
}

int32_t TBLSVGParser::ParseSVG(const std::string& FileName, vcl::TStream* Stream, TBLViewLink* DestView,
                               bool Append, bool ImproveLayout) {
  TBLSVGTags tags;
  int32_t count = 0;
  return ParseSVGContent(FileName, Stream, std::string(), nullptr, -1, -1, true, false, DestView, Append,
                         ImproveLayout, tags, count, true, true, false, 0, 0, 0, 0);
}

// ---- Loading

std::string TBLSVGParser::LoadSVGText(const std::string& FileName, vcl::TStream* Stream) const {
  // The bytes are read once from where the stream stands; a text that is
  // not UTF-8 is decoded again from the same bytes, so the fallback starts
  // where the first attempt did.
  std::string bytes;
  // A stream takes precedence over the file name, and is read from its present position to its
  // end.
  if (Stream != nullptr) {
    bytes = ReadRest(*Stream);
  } else {
    vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    bytes = ReadRest(file);
  }
  // Decoding comes first, since line breaks can only be told apart once the bytes, perhaps UTF-16,
  // have become characters.
  return JoinLinesCrLf(DecodeText(bytes));
}

// ---- The walk

int32_t TBLSVGParser::ParseSVGContent(const std::string& FileName, vcl::TStream* Stream,
                                      const std::string& SVGContent, TBLBitmap* DestBitmap, int32_t ImportWidth,
                                      int32_t ImportHeight, bool MaintainAR, bool NativePixelFormat,
                                      TBLViewLink* DestView, bool Append, bool ImproveLayout, TBLSVGTags& DestTags,
                                      int32_t& TagCount, bool ConvertTags, bool TopLevel, bool HeaderOnly,
                                      double OffsetX, double OffsetY, double ForceWidth, double ForceHeight) {
  TWalk w;
  // A bitmap wins over a view, and a view over the header pass; with none of them the tags are
  // listed.
  w.Mode = DestBitmap != nullptr ? pmBitmap : (DestView != nullptr ? pmView : (HeaderOnly ? pmHeader : pmTagList));
  // Every walk has its own number. Style levels carry it, so that closing tags of one walk cannot
  // pop levels of another.
  w.Id = ++fNextWalkId;
  w.View = DestView;
  w.DestTags = &DestTags;
  w.TagCount = &TagCount;
  w.ConvertTags = ConvertTags;
  w.Append = Append;
  w.ImproveLayout = ImproveLayout;
  w.MaintainAR = MaintainAR;
  w.NativePixelFormat = NativePixelFormat;
  w.OffsetX = OffsetX;
  w.OffsetY = OffsetY;
  w.ForceWidth = ForceWidth;
  w.ForceHeight = ForceHeight;
  w.Nested = !TopLevel && !HeaderOnly;

  int32_t result = -1;
  bool failed = false;
  // Kept so that only the tags this call adds go into the document's total at the end.
  const int32_t countBefore = TopLevel ? 0 : TagCount;
  // The points of all paths of the document, use elements' copies too.
  std::optional<TBLSVGPointBudget> pointBudget;
  // Lives until this function returns, so it spans the header pass and the walks of use elements,
  // which are not top level and open no budget of their own.
  if (TopLevel) pointBudget.emplace();
  int32_t layersBefore = 0;
  std::unique_ptr<TBLBitmap> created;
  // Put back at the end, because the bitmap this call works on is freed there.
  TBLBitmap* previousWorking = fWorking;
  if (TopLevel) {
    fLastError.clear();
    fDocumentCheck = TBLSVGDocumentCheck{};
    TagCount = 0;
    // The list starts empty: the records are stored from its start.
    if (w.Mode == pmTagList) DestTags.clear();
  }
  try {
    // Content passed in as text is used as it is; only streams and files go through decoding and
    // line break joining.
    std::string text = (Stream != nullptr || !FileName.empty()) ? LoadSVGText(FileName, Stream) : SVGContent;
    if (TopLevel && fRequireWholeDocument) {
      fDocumentCheck = CheckSVGDocument(text);
      if (fDocumentCheck.Shape == blsdCut) throw EBLException("The document ends inside its " + fDocumentCheck.What);
      if (fDocumentCheck.Shape == blsdNoRoot) throw EBLException("Not an SVG document: " + fDocumentCheck.What);
    }
    if (text.empty()) throw EBLException("Empty SVG document");
    if (TopLevel) {
      // The whole text is kept because a use element may refer to an id anywhere in it, before or
      // after its own place.
      fSvgRawFileContent = text;
      TagCount = 0;
      // Has to come before the header pass, which fills in the very size, view box and background
      // that are cleared here.
      Reset();
      // Percentages must not be measured against the document parsed before; the root element sets
      // the new reference.
      SetSVGPercentReference(TDPoint{0, 0});
      fIdIndex.clear();
      fIdIndexSingle.clear();
      fUseTexts.clear();
      // The index is only marked as stale and is built when the first use element needs it.
      fIdIndexBuilt = false;
      fExpanding.clear();
      fUseMade = 0;
      fUseExpansions = 0;
      fAborted = false;
      // Drawing needs the document's size before its first element, so a first pass reads up to
      // the root's start tag. It is not top level and so resets nothing.
      if (w.Mode == pmBitmap || w.Mode == pmView) {
        TBLSVGTags none;
        int32_t headerCount = 0;
        int32_t header = ParseSVGContent(std::string(), nullptr, text, nullptr, -1, -1, MaintainAR, NativePixelFormat,
                                         nullptr, false, true, none, headerCount, false, false, true, 0, 0, 0, 0);
        // The root's level is pushed again by the walk below.
        fCurrentStyles.clear();
        fJoinedTransforms.clear();
        fCurrentLink.clear();
        // The inner call has stored its reason in fLastError. It also gives a negative result for
        // an empty view box, and then there may be no reason to pass on.
        if (header < 0) throw EBLException(fLastError.empty() ? std::string("Invalid SVG header") : fLastError);
      }
    }
    if (w.Mode == pmView && TopLevel) {
      if (DestView->Layers() == nullptr) throw EBLException("Dest must be a TPelmoraView");
      // Counted after the reset: the result tells the layers this parse
      // added, not those the reset took away.
      if (!Append) ResetViewForSVG(*DestView);
      layersBefore = DestView->Layers()->Count();
    } else if (w.Mode == pmView) {
      if (DestView->Layers() == nullptr) throw EBLException("Dest must be a TPelmoraView");
      layersBefore = DestView->Layers()->Count();
    }
    if (w.Mode == pmBitmap && TopLevel) {
      // AddTag compares the clock with this before each drawn element, so creating the canvas
      // counts towards the time as well.
      fDrawDeadline = std::chrono::steady_clock::now() + kDrawTimeLimit;
      // The length of the text goes along so that the canvas can be weighed against what the
      // document holds.
      created = CreateTargetBitmap(fSvgWidth, fSvgHeight, fSvgBackground, ImportWidth, ImportHeight, MaintainAR,
                                   static_cast<int64_t>(text.size()));
      // created keeps ownership; the walk and fWorking only borrow the pointer until the clean-up.
      w.Working = created.get();
    } else if (w.Mode == pmBitmap) {
      w.Working = DestBitmap;
    }
    // From here on GetTargetSize measures this bitmap and not the document's own size, so the
    // scale is that of the import.
    if (w.Mode == pmBitmap) fWorking = w.Working;
    if (w.Mode == pmTagList && TopLevel) DestTags.reserve(100);
    const bool viewInvolved = w.Mode == pmView || (w.Mode == pmBitmap && DestBitmap->Owner() != nullptr);
    // A request to stop left over from an earlier run would otherwise end this one at its first
    // tag.
    if (viewInvolved && TopLevel && fProgress != nullptr && fProgress->Aborting != nullptr)
      *fProgress->Aborting = false;
    Walk(text, w, TopLevel, HeaderOnly);
  } catch (const std::exception& e) {
    // Failures do not leave this function as exceptions: the text goes into fLastError and the
    // result becomes -1.
    failed = true;
    fLastError = ExceptionText(e);
  } catch (...) {
    failed = true;
    fLastError = "Unknown failure";
  }

  // Clean-up, also after a failure: what was drawn or collected stays.
  const bool emptyViewBox =
      int64_t{fSvgViewBox.Right} - fSvgViewBox.Left <= 0 || int64_t{fSvgViewBox.Bottom} - fSvgViewBox.Top <= 0;
  // A document whose view box is empty, such as one without a root element, counts as failed. The
  // differences are taken in 64 bits, as the corners may lie at both ends of the int32 range.
  result = emptyViewBox ? -1 : TagCount;
  fSvgTagCount += TagCount - countBefore;
  try {
    if (w.Mode == pmView && DestView != nullptr && DestView->Layers() != nullptr) {
      layers::TBLLayerList& list = *DestView->Layers();
      // Layers are counted here and not tags, since comments and svg tags add to TagCount without
      // making a layer, and tags that cannot be read have their layer removed.
      result = list.Count() - layersBefore;
      if (ImproveLayout && TopLevel)
        for (int32_t i = 0; i < list.Count(); ++i) list.Items(i).SetCropped(true);
      // Sent after a failure too, because the layers added up to then stay in the view.
      if (TopLevel) DestView->LayersChanged();
    }
    // Runs after a failed walk as well, so DestBitmap receives what was drawn before it.
    if (created) FinishTargetBitmap(*created, NativePixelFormat, fSvgSizeUnspecified, fSvgBackground, *DestBitmap);
  } catch (...) {
    failed = true;
  }
  created.reset();
  // fWorking still points at the bitmap just freed, so it must not keep that value.
  fWorking = previousWorking;
  // The list is cut to the tag count, with a negative count treated as 0.
  if (w.Mode == pmTagList && DestTags.size() > static_cast<size_t>(std::max(TagCount, 0)))
    DestTags.resize(static_cast<size_t>(std::max(TagCount, 0)));
  return failed ? -1 : result;
}

void TBLSVGParser::CheckAborting() {
  // The flag is only ever set here; ParseSVGContent clears it for the next document. Once set, it
  // also ends the walks around a nested one.
  if (fProgress != nullptr && fProgress->Aborting != nullptr && *fProgress->Aborting) fAborted = true;
}

void TBLSVGParser::Walk(const std::string& Text, TWalk& W, bool TopLevel, bool HeaderOnly) {
  // Each walk starts with black as the current colour, a nested one too; GetInheritedStyles brings
  // the colour of the groups back for each element.
  SetSVGCurrentColor(0);
  const size_t length = Text.size();
  // Starts below 0 so that the first value, even 0, is reported.
  int32_t lastPercent = -1;
  int32_t lastRecPercent = -1;
  size_t pos = 0;
  while (pos < length && !fAborted) {
    if (Text[pos] != '<') {
      // Text between tags is skipped; when no further tag follows, the walk is done.
      size_t next = Text.find('<', pos);
      if (next == std::string::npos) break;
      pos = next;
    }
    if (!HeaderOnly && TopLevel) {
      // Progress is the share of the text passed: position 499 of 1000 gives 50.
      auto percent = static_cast<int32_t>(std::nearbyint(static_cast<double>(pos + 1) / length * 100.0));
      // The callbacks run only when the whole percentage changes, not at every tag.
      if (percent != lastPercent) {
        lastPercent = percent;
        if (fOnProgress) fOnProgress(this, percent);
        if (fProgress != nullptr && !DoProgressIfChanged(*fProgress, percent, lastRecPercent)) fAborted = true;
      }
    }
    // Asked after the callbacks, since one of them may just have set the flag.
    CheckAborting();
    if (fAborted) break;

    bool closing = false;
    const TBLSVGTagType kind = PeekTagType(Text, pos, closing);
    if (closing) {
      // A copy moves over the name, so pos still marks the tag when the message below needs its
      // position.
      size_t p = pos;
      ReadTagName(Text, p, closing);
      switch (kind) {
        case blstLink:
          // Links are not stacked: a closing one leaves no link, whatever was open before.
          fCurrentLink.clear();
          break;
        case blstGroup:
          // Only a level this walk pushed for a g is taken off, so a stray
          // closing g cannot take the styles of the group around it.
          if (PopLevelOf(blstGroup, W.Id)) --W.GroupDepth;
          // Once closed, the whole group counts as the child a switch has chosen. For a switch at
          // depth 0 the elements inside the group stand at depth 1 and do not settle the choice;
          // after the step back to 0 this call does.
          ConsumeSwitchChild(blstGroup, W);
          break;
        case blstDefine:
          // The test keeps a stray closing tag from making the depth negative, which would upset
          // the next defs.
          if (W.DefsDepth > 0) --W.DefsDepth;
          break;
        case blstSwitch:
          // The counter follows the stack: it goes down only if a level of this walk was really
          // popped.
          if (PopLevelOf(blstSwitch, W.Id)) --W.SwitchDepth;
          break;
        case blstSVG:
          PopLevelOf(blstSVG, W.Id);
          break;
        default:
          // Other elements are read whole, including their closing tags, so one met on its own
          // here has no start and ends the parse.
          throw EBLException(MessageAt("Unexpected tag closure at ", Text, pos));
      }
      pos = p;
      continue;
    }

    bool selfClosed = true;
    std::string tag;
    const size_t start = pos;
    // The last argument of ReadTag decides how far the walk jumps: true takes only the start tag,
    // so the content is walked next, and false takes the element through to its end.
    switch (kind) {
      case blstTitle:
        ReadTag(Text, pos, selfClosed, tag, false);
        // Reached for titles the walk meets itself; those inside an element read whole belong to
        // that element.
        if (!selfClosed) fSvgTitle = DecodeXMLReferences(GetTagContent(tag));
        continue;
      case blstComment: {
        ReadTag(Text, pos, selfClosed, tag, false);
        // The first two characters are dropped and then dashes, brackets and blanks at both ends,
        // so a comment holding the word note gives just note.
        std::string comment = tag.size() > 2 ? tag.substr(2) : tag;
        comment = TrimChars(comment, "<>- ");
        AddTag(W, blstComment, tag, std::string(), comment, std::string(), std::string());
        continue;
      }
      case blstSVG: {
        ReadTag(Text, pos, selfClosed, tag, true);
        AddTag(W, blstSVG, tag, std::string(), std::string(), std::string(), std::string());
        // Only the outermost svg gives the document its size; a nested one
        // is a group.
        const bool root = std::none_of(fCurrentStyles.begin(), fCurrentStyles.end(),
                                       [](const TStyleLevel& l) { return l.Kind == blstSVG; });
        // A nested svg that closes itself gets no level, as no closing tag would come to take it
        // off again. The root always gets one, which also marks that a root has been seen.
        if (!selfClosed || root) PushStyles(tag, 3, blstSVG, W.Id);
        if (root) ReadRootAttributes(tag);
        // The header pass has all it came for, so the rest of the document is not read.
        if (HeaderOnly) return;
        continue;
      }
      case blstGroup: {
        ReadTag(Text, pos, selfClosed, tag, true);
        // An empty group draws nothing, and without a closing tag its level would never be popped.
        if (selfClosed) continue;
        // Asked only for groups that are direct children of a switch whose choice is still open.
        // After the choice SwitchLevel is -1: later groups are entered, but OrdinaryElement drops
        // what they hold.
        if (W.SwitchDepth > 0 && W.SwitchLevel >= W.GroupDepth && !PassesSystemLanguage(tag, W)) {
          // A group of a switch in another language is left out whole.
          pos = start;
          ReadTag(Text, pos, selfClosed, tag, false);
          continue;
        }
        // The number is the length of the tag's name, 1 for g, and tells PushStyles where the
        // attributes begin.
        PushStyles(tag, 1, blstGroup, W.Id);
        ++W.GroupDepth;
        continue;
      }
      case blstDefine:
        ReadTag(Text, pos, selfClosed, tag, true);
        if (!selfClosed) ++W.DefsDepth;
        continue;
      case blstSwitch:
        ReadTag(Text, pos, selfClosed, tag, true);
        if (!selfClosed) {
          ++W.SwitchDepth;
          // Remembers the group depth at which the children of this switch stand, so that deeper
          // elements are not taken for alternatives.
          W.SwitchLevel = W.GroupDepth;
          PushStyles(tag, 6, blstSwitch, W.Id);
        }
        continue;
      case blstLink:
        ReadTag(Text, pos, selfClosed, tag, true);
        // Stays in force for the following elements until the closing tag of a link clears it.
        if (!selfClosed) fCurrentLink = GetTagAttribute(tag, "href");
        continue;
      default:
        break;
    }
    if (kind == blstStyle && fProcessDefines) {
      // A style sheet is kept without asking for an id, which is why this test comes before the
      // one for definitions.
      ReadTag(Text, pos, selfClosed, tag, false);
      AddDefinition(tag);
      continue;
    }
    // Inside defs nothing is drawn, whatever its kind. Gradients are taken as definitions outside
    // defs as well.
    if (W.DefsDepth > 0 || (fProcessDefines && (kind == blstLinearGradient || kind == blstRadialGradient))) {
      ReadTag(Text, pos, selfClosed, tag, false);
      // Kept only with an id, since elements reach a definition by referring to it.
      if (tag.find("id=\"") != std::string::npos) AddDefinition(tag);
      continue;
    }
    OrdinaryElement(Text, pos, kind, W);
  }
  // The walk went to the end of the text.
  if (!HeaderOnly && TopLevel && !fAborted && lastPercent != 100) {
    if (fOnProgress) fOnProgress(this, 100);
    if (fProgress != nullptr) DoProgressIfChanged(*fProgress, 100, lastRecPercent);
  }
}

void TBLSVGParser::OrdinaryElement(const std::string& Text, size_t& Pos, TBLSVGTagType Kind, TWalk& W) {
  bool selfClosed = true;
  std::string tag;
  // Read before any of the returns below, so that Pos has moved past the element in every case and
  // the walk goes on.
  ReadTag(Text, Pos, selfClosed, tag, false);
  std::string title;
  if (!selfClosed) {
    std::string child = ExtractChildTag(tag, "title");
    title = TrimText(GetTagContent(child));
    std::string desc = ExtractChildTag(tag, "desc");
    // The description stands in when there is no title or only a blank one.
    if (title.empty()) title = TrimText(GetTagContent(desc));
    title = DecodeXMLReferences(title);
  }
  // The switch has already found its child, so its remaining alternatives are read and dropped.
  if (W.SwitchDepth > 0 && W.SwitchLevel == -1) return;
  // A text without spans goes the ordinary way as one record, and so does every text when
  // conversion is off.
  if (W.ConvertTags && Kind == blstText && tag.find("tspan") != std::string::npos) {
    if (PassesSystemLanguage(tag, W)) {
      ExpandTextSpans(tag, title, W);
      ConsumeSwitchChild(Kind, W);
    }
  } else if (W.ConvertTags && Kind == blstUse) {
    if (PassesSystemLanguage(tag, W)) {
      // The use element itself leaves no record; only the elements it refers to do.
      ExpandUse(tag, W);
      ConsumeSwitchChild(Kind, W);
    }
  } else if (!tag.empty() && PassesSystemLanguage(tag, W)) {
    // GetInheritedStyles also restores the groups' current colour, so it has to run for each
    // element before AddTag draws it.
    AddTag(W, Kind, tag, GetInheritedStyles(), title, fCurrentLink, BuildActiveTransforms(W));
    ConsumeSwitchChild(Kind, W);
  }
}

void TBLSVGParser::AddTag(TWalk& W, TBLSVGTagType Kind, const std::string& Content,
                          const std::string& InheritedStyles, const std::string& Title, const std::string& Link,
                          const std::string& ActiveTransforms) {
  TBLSVGTag tag;
  tag.TagType = Kind;
  tag.Content = TrimText(Content);
  tag.InheritedStyles = InheritedStyles;
  tag.ActiveTransforms = ActiveTransforms;
  tag.Link = Link;
  tag.Title = Title;
  // Not zero only inside a use element that gives a width or height; it is handed on for the
  // readers to apply.
  tag.ForceWidth = W.ForceWidth;
  tag.ForceHeight = W.ForceHeight;
  // What use elements make is limited in every mode, so that references
  // that fan out cannot multiply the document.
  if (W.Nested && ++fUseMade > MaxTags()) throw EBLException("Max tag count exceeded");
  switch (W.Mode) {
    case pmView:
      // Tested before adding: with a limit of 1000 the tag after the thousandth raises, and the
      // layers made so far stay.
      if (*W.TagCount >= MaxTags()) throw EBLException("Max tag count exceeded");
      AddLayerFromTag(W, tag);
      break;
    case pmBitmap:
      // The drawable kinds are taken as one range, which relies on the order in which the tag
      // types are declared.
      if (Kind >= blstImage && Kind <= blstText) {
        // A deadline still at its default value means that no limit has been set.
        if (fDrawDeadline != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() > fDrawDeadline)
          throw EBLException("The drawing takes longer than " + std::to_string(kDrawTimeLimit.count()) +
                             " seconds, the most a picture may take");
        double sx = 1;
        double sy = 1;
        GetViewScale(sx, sy);
        // One scale for both axes keeps the proportions: a box of 100 x 100 on a target of 200 x
        // 400 gives 2 and 4, and 2 is used. BuildActiveTransforms deals with the space left over.
        const double scale = std::min(sx, sy);
        DrawTag(*W.Working, tag, fDefineList, scale, scale);
      }
      break;
    case pmTagList:
      // The break passes over the limit and the storing, but the tag is still counted below.
      if (fCountOnly) break;
      if (*W.TagCount >= MaxTags()) throw EBLException("Max tag count exceeded");
      W.DestTags->push_back(std::move(tag));
      break;
    case pmHeader:
      break;
  }
  // Reached in every mode, also for tags that were neither drawn nor turned into a layer.
  ++*W.TagCount;
}

void TBLSVGParser::AddDefinition(const std::string& Text) {
  // Definitions beyond the limit are left out without an error, unlike records and layers.
  if (static_cast<int64_t>(fDefineList.size()) < MaxTags()) fDefineList.push_back(Text);
}

// ---- Style stack

void TBLSVGParser::PushStyles(const std::string& TagText, size_t NameLength, TBLSVGTagType Kind, int32_t WalkId,
                              bool WithTransform) {
  // Kind and walk number identify the level when a closing tag wants to take it off.
  TStyleLevel level;
  level.Kind = Kind;
  level.Walk = WalkId;
  // The attributes: the text after "<" and the name, up to the end of the
  // start tag.
  if (TagText.size() > NameLength + 1) {
    size_t end = TagText.find('>', NameLength + 1);
    if (end == std::string::npos) end = TagText.size();
    // For a g tag with a red fill the name has length 1, so the cut starts at index 2 and only the
    // fill attribute remains.
    level.Attributes = TrimText(std::string_view(TagText).substr(NameLength + 1, end - NameLength - 1));
  }
  // Points into the vector, so it may be used only before the push_back at the end, which can move
  // the levels.
  const TStyleLevel* previous = fCurrentStyles.empty() ? nullptr : &fCurrentStyles.back();
  // The length of the joined transforms before this level adds its own; PopStyles cuts back to it.
  level.TransformsBefore = fJoinedTransforms.size();
  if (level.Attributes.empty()) {
    // A level without attributes changes nothing, so the results of the one below are copied and
    // the walker is spared.
    if (previous != nullptr) {
      level.Inherited = previous->Inherited;
      level.Carried = previous->Carried;
      level.Color = previous->Color;
    }
  } else {
    // The levels below are carried as their raw values in attribute form,
    // so this level is resolved once, over its own text: what the walker
    // would find over all levels joined.
    std::string joined = previous != nullptr ? previous->Carried : std::string();
    if (!joined.empty()) joined += ' ';
    joined += level.Attributes;
    std::string unused;
    TBLSVGStyleProperties resolved;
    ReadStyleAttributes(joined, std::string_view(), unused, false, resolved);
    // Color is kept only where this level or one below it sets it. Otherwise it stays empty, and
    // GetInheritedStyles leaves the current colour alone.
    bool ownColor = !GetStyleValue(level.Attributes, "color", false).empty();
    if (ownColor || (previous != nullptr && previous->Color)) level.Color = SVGCurrentColor();
    // The raw opacity (the walker multiplies it by fill-opacity).
    std::string rawOpacity;
    TBLSVGStyleProperties raw;
    // The second pass fetches the opacity before multiplication, because Carried is resolved again
    // one level deeper. With opacity 0.8 and fill-opacity 0.5 the resolved value is 0.4; carrying
    // 0.4 on would make it 0.2 in the next group.
    ReadStyleAttributes(joined, "opacity", rawOpacity, false, raw);

    // Inherited is the form elements receive: resolved values, with fill-opacity already worked
    // into opacity and so not listed.
    std::string inherited;
    AppendPair(inherited, "stroke-width", resolved.StrokeWidth);
    AppendPair(inherited, "stroke", resolved.Stroke);
    AppendPair(inherited, "fill", resolved.Fill);
    AppendPair(inherited, "opacity", resolved.Opacity);
    AppendPair(inherited, "font-family", resolved.FontFamily);
    AppendPair(inherited, "font-size", resolved.FontSize);
    AppendPair(inherited, "font-style", resolved.FontStyle);
    AppendPair(inherited, "font-weight", resolved.FontWeight);
    AppendPair(inherited, "fill-rule", resolved.FillRule);
    level.Inherited = TrimText(inherited);

    // Carried is the form the next level builds on: raw values, with fill-opacity and opacity kept
    // apart.
    std::string carried;
    // The colour travels along as a hex value, so that deeper levels resolve references to the
    // current colour against it.
    if (level.Color) AppendPair(carried, "color", ColorToHtmlHex(*level.Color, false));
    AppendPair(carried, "stroke-width", raw.StrokeWidth);
    AppendPair(carried, "stroke", raw.Stroke);
    AppendPair(carried, "fill", raw.Fill);
    AppendPair(carried, "fill-opacity", raw.FillOpacity);
    AppendPair(carried, "opacity", rawOpacity);
    AppendPair(carried, "font-family", raw.FontFamily);
    AppendPair(carried, "font-size", raw.FontSize);
    AppendPair(carried, "font-style", raw.FontStyle);
    AppendPair(carried, "font-weight", raw.FontWeight);
    AppendPair(carried, "fill-rule", raw.FillRule);
    level.Carried = TrimText(carried);

    // GetTagAttribute works on a tag, so the bare attributes are wrapped in a made-up one.
    std::string transform =
        WithTransform ? GetTagAttribute("<x " + level.Attributes + ">", "transform") : std::string();
    if (!transform.empty()) {
      if (!fJoinedTransforms.empty()) fJoinedTransforms += ' ';
      // Outer transforms stand before inner ones, the order in which a transform list nests them.
      fJoinedTransforms += transform;
    }
  }
  fCurrentStyles.push_back(std::move(level));
}

void TBLSVGParser::PopStyles() {
  if (fCurrentStyles.empty()) return;
  // With a translate of 15 characters in place, a scale added by an inner group is cut off again
  // at length 15. The minimum makes sure that resize can only shorten the text.
  fJoinedTransforms.resize(std::min(fJoinedTransforms.size(), fCurrentStyles.back().TransformsBefore));
  fCurrentStyles.pop_back();
}

bool TBLSVGParser::PopLevelOf(TBLSVGTagType Kind, int32_t WalkId) {
  if (fCurrentStyles.empty()) return false;
  const TStyleLevel& top = fCurrentStyles.back();
  // Only the top level is looked at. When it was opened by another kind of tag or by another walk,
  // the stack stays as it is and false tells the caller to leave its depth counter alone.
  if (top.Kind != Kind || top.Walk != WalkId) return false;
  PopStyles();
  return true;
}

std::string TBLSVGParser::GetInheritedStyles() {
  if (fCurrentStyles.empty()) return std::string();
  const TStyleLevel& top = fCurrentStyles.back();
  // The groups' colour is the current one again for this element.
  if (top.Color) SetSVGCurrentColor(*top.Color);
  // Already resolved by PushStyles, so an element costs no new walk over its groups.
  return top.Inherited;
}

// ---- Root element and placement

void TBLSVGParser::ReadRootAttributes(const std::string& TagText) {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  ReadXYWH(TagText, x, y, width, height, 0);
  // A number that is no finite value counts as absent.
  auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
  // After this only finite numbers reach the size, the scale and the box.
  x = finite(x);
  y = finite(y);
  width = finite(width);
  height = finite(height);
  fSvgX = x;
  fSvgY = y;

  fSvgBackground = ParseColor(GetStyleValue(TagText, "background-color", false), kNoColor);
  const TColor forced = SvgParams().ForceBackground;
  // A background forced by the settings overrides the one the document gives.
  if (forced != kNoColor) fSvgBackground = forced;

  // Sides are worked out in doubles and clamped, so a huge size cannot
  // overflow the integer box.
  double left = 0;
  double top = 0;
  // Without a viewBox the box runs from 0, 0 to the given width and height.
  double right = ClampRound(width);
  double bottom = ClampRound(height);
  std::string viewBox = GetTagAttribute(TagText, "viewBox");
  if (!viewBox.empty()) {
    // Four numbers are needed; the extra slots let a longer list be read, and what follows the
    // fourth is ignored.
    std::array<std::string, 8> values;
    size_t index = 0;
    int32_t count = 0;
    try {
      count = ParseNumberList(values, viewBox, index, -1);
    } catch (const std::exception&) {
      count = 0;  // an unreadable viewBox is ignored
    }
    if (count > 3) {
      // The second argument separates the axes: false for horizontal lengths and true for vertical
      // ones.
      double l = ParseLength(values[0], false, 0);
      double t = ParseLength(values[1], true, 0);
      double w = ParseLength(values[2], false, 0);
      double h = ParseLength(values[3], true, 0);
      // The box is taken over whole or not at all, so one bad number cannot mix it with the
      // default.
      if (std::isfinite(l) && std::isfinite(t) && std::isfinite(w) && std::isfinite(h)) {
        left = ClampRound(l);
        top = ClampRound(t);
        // The list gives sizes while the box keeps corners: 10 20 100 50 becomes left 10, top 20,
        // right 110 and bottom 70.
        right = ClampRound(w + left);
        bottom = ClampRound(h + top);
      }
    }
  }
  // A size below 1 counts as not given and is taken from the box.
  if (width < 1) width = right - left;
  if (height < 1) height = bottom - top;
  // A side still missing takes the other one's value. With only a height of 300 the width becomes
  // 300 too; with neither side and no viewBox the width is 600, the height follows it, and the
  // size is marked as unspecified.
  if (width < 1) {
    width = height;
    if (width < 1) {
      fSvgSizeUnspecified = true;
      width = 600;
    }
    // The box had no width either, so its right edge is moved to match the width just chosen.
    right = ClampRound(ClampRound(width) + left);
  }
  if (height < 1) {
    height = width;
    bottom = ClampRound(ClampRound(height) + top);
  }
  fSvgWidth = width;
  fSvgHeight = height;
  fSvgViewBox = vcl::TRect{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right),
                           static_cast<int32_t>(bottom)};
  // Percentages in the elements refer to the view box and not to the size of the target.
  SetSVGPercentReference(TDPoint{right - left, bottom - top});
}

void TBLSVGParser::GetTargetSize(double& Width, double& Height) const {
  // While a bitmap is being drawn its size counts; for views and tag lists it is the document's
  // own size.
  if (fWorking != nullptr) {
    Width = fWorking->Width();
    Height = fWorking->Height();
  } else {
    Width = fSvgWidth;
    Height = fSvgHeight;
  }
}

void TBLSVGParser::GetViewScale(double& ScaleX, double& ScaleY) const {
  double width = 0;
  double height = 0;
  GetTargetSize(width, height);
  const double boxWidth = static_cast<double>(int64_t{fSvgViewBox.Right} - fSvgViewBox.Left);
  const double boxHeight = static_cast<double>(int64_t{fSvgViewBox.Bottom} - fSvgViewBox.Top);
  // An empty box gives a scale of 1 in place of a division by zero.
  ScaleX = boxWidth > 0 ? width / boxWidth : 1;
  ScaleY = boxHeight > 0 ? height / boxHeight : 1;
}

std::string TBLSVGParser::BuildActiveTransforms(const TWalk& W) const {
  // The corner of the view box moves to the origin, so a box starting at 10, 20 shifts everything
  // by -10, -20.
  double offsetX = -static_cast<double>(fSvgViewBox.Left);
  double offsetY = -static_cast<double>(fSvgViewBox.Top);
  // Tag lists are not fitted to a target, so their records get only the shift of the box and of
  // use elements.
  if (W.Mode == pmBitmap || W.Mode == pmView) {
    double sx = 1;
    double sy = 1;
    GetViewScale(sx, sy);
    // With equal scales the box fills the target exactly and needs no further shift.
    if (sx != sy) {
      const double scale = std::min(sx, sy);
      double width = 0;
      double height = 0;
      GetTargetSize(width, height);
      // The target is measured in units of the document, as the shift is applied before scaling:
      // 200 x 400 at scale 2 is 100 x 200, and a box of 100 x 100 is placed within that.
      const double boxW = width / scale;
      const double boxH = height / scale;
      const int64_t vbW = int64_t{fSvgViewBox.Right} - fSvgViewBox.Left;
      const int64_t vbH = int64_t{fSvgViewBox.Bottom} - fSvgViewBox.Top;
      constexpr double limit = 2147483647.0;
      // ComputeFitRect takes 32-bit sizes, so anything larger goes without the fit.
      if (std::isfinite(boxW) && std::isfinite(boxH) && boxW < limit && boxH < limit && vbW < limit && vbH < limit) {
        vcl::TRect fit{};
        ComputeFitRect(static_cast<int32_t>(vbW), static_cast<int32_t>(vbH), ClampRound(boxW), ClampRound(boxH), 0, 0,
                       false, 0, true, true, true, true, fit);
        offsetX += fit.Left;
        offsetY += fit.Top;
      }
    }
  }
  // Inside use elements the walk carries the sum of their positions; elsewhere this adds 0.
  offsetX += W.OffsetX;
  offsetY += W.OffsetY;
  std::string result;
  if (offsetX != 0 || offsetY != 0)
    result = "translate(" + FloatToStrPoint(offsetX) + "," + FloatToStrPoint(offsetY) + ")";
  // The shift stands in front of the groups' transforms and so applies outside them: a box at 10,
  // 20 and a group with scale(2) give translate(-10,-20) scale(2).
  if (!fJoinedTransforms.empty()) {
    if (!result.empty()) result += ' ';
    result += fJoinedTransforms;
  }
  return TrimText(result);
}

// ---- Switch

bool TBLSVGParser::PassesSystemLanguage(const std::string& Element, const TWalk& W) const {
  // The language matters only to direct children of a switch. Outside one, deeper inside a child,
  // or after the choice has set the level to -1, every element passes here.
  if (W.SwitchDepth == 0 || W.SwitchLevel < W.GroupDepth) return true;
  std::string language = GetTagAttribute(Element, "systemLanguage");
  // An alternative that names no language suits everyone.
  if (language.empty()) return true;
  return EqualsIgnoreCase(language, "en") || EqualsIgnoreCase(language, "en-us");
}

void TBLSVGParser::ConsumeSwitchChild(TBLSVGTagType Kind, TWalk& W) const {
  // An element deeper than the children of the switch does not settle the choice; the closing tag
  // of its group does.
  if (W.SwitchDepth <= 0 || W.GroupDepth > W.SwitchLevel) return;
  switch (Kind) {
    // These kinds are no alternatives to be shown, so meeting one leaves the choice open for the
    // next child.
    case blstDesc:
    case blstMetadata:
    case blstForeignObject:
    case blstComment:
    case blstDefine:
    case blstStyle:
    case blstLinearGradient:
    case blstRadialGradient:
    case blstOther:
      return;
    default:
      // -1 lies below every group depth, so it marks the choice as made for the language test and
      // for OrdinaryElement.
      W.SwitchLevel = -1;
  }
}

// ---- Text spans

void TBLSVGParser::ExpandTextSpans(const std::string& Element, const std::string& Title, TWalk& W) {
  // The elements's own position, with -1 for one that is not given, is where the first run starts.
  const double x0 = ParseLength(GetTagAttribute(Element, "x"), false, -1);
  const double y0 = ParseLength(GetTagAttribute(Element, "y"), true, -1);
  // The element's transform stays with its own start tag (the first
  // entry) and is handed to the spans, so that no run gets it twice.
  PushStyles(Element, 4, blstText, W.Id, false);
  const std::string transform = GetTagAttribute(Element, "transform");
  // The level is popped by a destructor because AddTag may throw, and the stack must be right then
  // as well.
  struct TPop {
    TBLSVGParser* Parser;
    ~TPop() { Parser->PopStyles(); }
  } pop{this};

  std::string text = Element;
  // Spans become text elements, so that one splitter and one text reader serve both.
  ReplaceAll(text, "tspan", "text");
  std::vector<TSpanEntry> entries = SplitNestedTags(text);

  // Read after the push above, so it includes the text element's own attributes.
  const std::string inherited = GetInheritedStyles();
  double fontSize = 16;
  {
    TBLSVGStyleProperties properties;
    std::string unused;
    ReadStyleAttributes(inherited, std::string_view(), unused, false, properties);
    // The size is needed only to estimate the width of a run; 16 is taken when none is known.
    fontSize = ParseFontSize(properties.FontSize, 16);
  }
  // The running position is shared by all runs. Starting at 10 with size 20, the word Hello is
  // taken as 20 x 5 x 0.6 = 60 wide, so a following run without its own x is placed at 70.
  double runX = x0;
  double runY = y0;
  for (TSpanEntry& entry : entries) {
    const std::string content = TrimText(GetTagContent(entry.Text));
    // An element holding nothing but spans makes no record and does not move the position.
    if (content.empty()) continue;
    const std::string ownY = GetTagAttribute(entry.Text, "y");
    const std::string ownX = GetTagAttribute(entry.Text, "x");
    std::string tag = entry.Text;
    // Key 0 is the text element itself, whose start tag already holds the transform. A span with
    // its own transform keeps that one.
    if (entry.Key != 0 && !transform.empty() && GetTagAttribute(tag, "transform").empty()) {
      // The quote that does not occur in the value is chosen, so the inserted attribute ends where
      // it should.
      const char quote = transform.find('"') != std::string::npos ? '\'' : '"';
      InsertTagAttribute(tag, "transform=" + std::string(1, quote) + transform + quote);
    }
    if (ownY.empty()) {
      const double dy = ParseLength(GetTagAttribute(entry.Text, "dy"), true, 0);
      // Only an offset of zero or more moves the run; a NaN fails this comparison as well.
      if (dy >= 0) runY += dy;
      // Such a position cannot be written as a number, so the run is left out.
      if (!std::isfinite(runY)) continue;
      InsertTagAttribute(tag, "y=\"" + CoordinateText(runY) + "\"");
    } else {
      const double y = ParseLength(ownY, true, -1);
      if (!std::isfinite(y)) continue;
      // A span's own y also becomes the line for the runs after it.
      if (y >= 0) runY = y;
    }
    // The same steps for x, which in addition moves on by the estimated width below.
    if (ownX.empty()) {
      const double dx = ParseLength(GetTagAttribute(entry.Text, "dx"), false, 0);
      if (dx >= 0) runX += dx;
      if (!std::isfinite(runX)) continue;
      InsertTagAttribute(tag, "x=\"" + CoordinateText(runX) + "\"");
    } else {
      const double x = ParseLength(ownX, false, -1);
      if (!std::isfinite(x)) continue;
      if (x >= 0) runX = x;
    }
    // The next run starts after this one's estimated width, whether or not
    // this one was placed by its own x.
    runX += fontSize * static_cast<double>(Utf8Length(DecodeXMLReferences(content))) * 0.6;
    // The tag already holds its own position, so the advance above touches only the next run. All
    // runs share the title and link of the text element.
    AddTag(W, blstText, tag, inherited, Title, fCurrentLink, BuildActiveTransforms(W));
  }
}

// ---- Use elements

std::optional<size_t> TBLSVGParser::FindIdOffset(const std::string& Id) {
  // Built once per document, so many use elements do not each search the whole text.
  if (!fIdIndexBuilt) {
    // One pass over the document: every id="..." or id='...' after white
    // space, the first of each kept.
    fIdIndexBuilt = true;
    fIdIndex.clear();
    fIdIndexSingle.clear();
    const std::string_view raw(fSvgRawFileContent);
    // Offset of the last tag opening seen so far, carried along because several matches may lie
    // between two searches.
    size_t lastOpen = std::string_view::npos;
    size_t scanned = 0;
    size_t p = 0;
    while ((p = raw.find("id=", p)) != std::string_view::npos) {
      const size_t at = p;
      p += 3;
      // A blank must stand before the name, so that names merely ending in id are not taken for
      // it.
      if (at == 0 || !IsBlank(raw[at - 1]) || p >= raw.size()) continue;
      const char quote = raw[p];
      if (quote != '"' && quote != '\'') continue;
      const size_t close = raw.find(quote, p + 1);
      // A value without its closing quote leaves nothing reliable after it, so the scan stops
      // there.
      if (close == std::string_view::npos) break;
      // The "<" before it, found without walking back over the text again.
      const size_t open = raw.substr(scanned, at - scanned).rfind('<');
      // rfind gives a place within the searched piece; adding scanned turns it into an offset in
      // the document.
      if (open != std::string_view::npos) lastOpen = scanned + open;
      scanned = at;
      if (lastOpen != std::string_view::npos) {
        auto& map = quote == '"' ? fIdIndex : fIdIndexSingle;
        // emplace does not replace an entry, so of two equal ids the first in the document counts.
        map.emplace(std::string(raw.substr(p + 1, close - p - 1)), lastOpen);
      }
      // Goes on behind the value, so the same letters inside it are not matched.
      p = close + 1;
    }
  }
  // Double quotes are looked for first.
  auto hit = fIdIndex.find(Id);
  if (hit != fIdIndex.end()) return hit->second;
  hit = fIdIndexSingle.find(Id);
  if (hit != fIdIndexSingle.end()) return hit->second;
  return std::nullopt;
}

void TBLSVGParser::ExpandUse(const std::string& Element, TWalk& W) {
  // Newer writers leave out the xlink prefix, as image elements may.
  std::string id = GetTagAttribute(Element, "xlink:href");
  if (id.empty()) id = GetTagAttribute(Element, "href");
  // A reference such as #shape is looked up without its mark.
  if (!id.empty() && id[0] == '#') id.erase(0, 1);
  if (id.empty()) return;
  // A reference back into what is being expanded, or too deep a chain,
  // is not followed.
  if (std::find(fExpanding.begin(), fExpanding.end(), id) != fExpanding.end()) return;
  // Counts the use elements now open inside one another; at 32 the next one is left out without an
  // error.
  if (fExpanding.size() >= kMaxUseDepth) return;
  // The text is kept even when it is empty, so an id that is missing or unreadable is not looked
  // up again.
  auto cached = fUseTexts.find(id);
  if (cached == fUseTexts.end()) {
    std::string text;
    if (std::optional<size_t> offset = FindIdOffset(id)) {
      try {
        bool selfClosed = true;
        // ReadTag moves the position it is given, so it works on a copy and the index keeps its
        // offset.
        size_t pos = *offset;
        ReadTag(fSvgRawFileContent, pos, selfClosed, text, false);
      } catch (const std::exception&) {
        text.clear();
      }
    }
    cached = fUseTexts.emplace(id, std::move(text)).first;
  }
  // This reference is held throughout the nested walk, which may add further entries to fUseTexts;
  // the container must therefore keep references valid when it grows.
  const std::string& referenced = cached->second;
  if (referenced.empty()) return;
  // Counted for each expansion, even one that yields no tags, so long chains of references that
  // draw nothing are limited too.
  if (++fUseExpansions > MaxTags()) throw EBLException("Max tag count exceeded");

  // The attributes of the use element form a level of their own, so the copy inherits its styles
  // and its transform.
  PushStyles(Element, 3, blstUse, W.Id);
  fExpanding.push_back(id);
  // Made only after both pushes, so its destructor undoes exactly these two on every way out,
  // including the return below and exceptions.
  struct TRestore {
    TBLSVGParser* Parser;
    ~TRestore() {
      Parser->fExpanding.pop_back();
      Parser->PopStyles();
    }
  } restore{this};

  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  ReadXYWH(Element, x, y, width, height, 0);
  // The position goes into a transform and the size into the tags, so numbers that are not finite
  // drop the use element.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return;

  // The copy shares the target and the tag count with the walk around it, but its depths of
  // groups, defs and switches start afresh, as the referenced text is walked as a piece of its
  // own.
  TWalk nested;
  nested.Mode = W.Mode;
  nested.Id = ++fNextWalkId;
  nested.Working = W.Working;
  nested.View = W.View;
  nested.DestTags = W.DestTags;
  nested.TagCount = W.TagCount;
  nested.ConvertTags = W.ConvertTags;
  nested.Append = true;
  nested.ImproveLayout = W.ImproveLayout;
  nested.MaintainAR = W.MaintainAR;
  nested.NativePixelFormat = W.NativePixelFormat;
  // Positions add up through nested use elements: one at 10 inside one at 5 places its copy at 15.
  nested.OffsetX = W.OffsetX + x;
  nested.OffsetY = W.OffsetY + y;
  // 0 means that the use element gives no size, as that is the default passed to ReadXYWH.
  nested.ForceWidth = width;
  nested.ForceHeight = height;
  nested.Nested = true;
  // Failures of the nested walk end the whole parse.
  Walk(referenced, nested, false, false);
  // The nested walk set the current colour to black at its start.
}

// ---- View mode

void TBLSVGParser::ResetViewForSVG(TBLViewLink& View) {
  layers::TBLLayerList* list = View.Layers();
  if (list != nullptr) {
    // Layer 0 holds the view's bitmap: it stays, the others go.
    while (list->Count() > 1) list->Delete(list->Count() - 1);
  }
  // At least 1, so that a setting of zero or less still leaves a valid limit.
  const int64_t maxSize = std::max<int64_t>(1, SvgParams().MaxLayerSize);
  if (!std::isfinite(fSvgWidth) || !std::isfinite(fSvgHeight)) return;
  const double width = std::nearbyint(fSvgWidth);
  const double height = std::nearbyint(fSvgHeight);
  // A size outside 1 to the limit leaves the view's bitmap as it is and does not fail the parse.
  TBLBitmap* bitmap = View.ViewBitmap();
  if (bitmap != nullptr && width >= 1 && height >= 1 && width <= static_cast<double>(maxSize) &&
      height <= static_cast<double>(maxSize)) {
    // As a render's canvas: the document must back the size it claims.
    if (!CanvasSizeBacked(static_cast<int32_t>(width), static_cast<int32_t>(height),
                          static_cast<int64_t>(fSvgRawFileContent.size())))
      throw EBLException("SVG canvas larger than the document can describe");
    // The size check above comes first, so no memory is taken for a canvas that is refused.
    bitmap->Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), fSvgBackground, 255);
  }
}

void TBLSVGParser::AddLayerFromTag(TWalk& W, const TBLSVGTag& Tag) {
  layers::TBLLayerKind kind;
  switch (Tag.TagType) {
    case blstImage:
      kind = layers::bllkImage;
      break;
    case blstRect:
    case blstCircle:
    case blstEllipse:
      kind = layers::bllkShape;
      break;
    case blstLine:
      kind = layers::bllkLine;
      break;
    case blstText:
      kind = layers::bllkText;
      break;
    case blstPath:
    case blstPolyline:
    case blstPolygon:
      kind = layers::bllkPolyline;
      break;
    default:
      // Comments, svg tags and other kinds without a layer end here without an error; AddTag still
      // counts them.
      return;
  }
  std::unique_ptr<layers::TBLLayer> layer = layers::NewLayer(kind);
  if (!layer) return;
  layers::TBLLayerList& list = *W.View->Layers();
  // The list takes ownership, and added stays usable only until the layer is deleted from it.
  layers::TBLLayer& added = list.Add(std::move(layer));
  // The new layer is taken to be the last one, and a failed read removes it by this index.
  const int32_t index = list.Count() - 1;
  try {
    double sx = 1;
    double sy = 1;
    GetViewScale(sx, sy);
    const double scale = std::min(sx, sy);
    // Defaults are reset because the layer is new and has no values worth keeping. The definitions
    // go along so that references to them can be resolved. An exception from the reader ends in
    // the handler below, so one bad tag costs one layer and not the whole parse.
    ReadLayerFromSVGTag(added, Tag, &fDefineList, true, scale, scale);
  } catch (const std::exception&) {
    // The tag cannot be a layer: it is skipped.
    list.Delete(index);
  }
}

}  // namespace bl
