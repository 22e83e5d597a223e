// The DICOM data set: elements, sequences and the values the frame decoder
// needs.
//
// Every length read from the file is checked against what remains of the
// enclosing item or of the stream before anything is allocated or skipped;
// a length that runs past it ends the data set. When that happens before
// any pixel data was located, the read fails (Aborting): the file is
// broken. A data set that ends cleanly without pixel data (a structured
// report, a presentation state) is a file of elements only and loads its
// elements as parameters. A stream without a single element fails as well.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "foundation/text_helpers.h"
#include "formats/raster/dicom_internal.h"
#include "params/buffered_streams.h"
#include "params/dicom_tags.h"

namespace bl {

namespace {

constexpr std::string_view kBigEndianSyntax = "1.2.840.10008.1.2.2";
constexpr std::string_view kDeflatedSyntax = "1.2.840.10008.1.2.1.99";
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;

// An inflated data set may grow to 64 times its compressed size, at least
// 64 MiB (a flat image compresses far better than that) and never beyond
// 1 GiB.
constexpr int64_t kInflateFloor = int64_t{64} << 20;
constexpr int64_t kInflateCeiling = int64_t{1} << 30;
constexpr int64_t kInflateRatio = 64;

// Segments an expansion of segmented palette data may visit: indirect
// segments can point at each other, so the work needs a bound besides the
// depth.
constexpr int64_t kMaxPaletteSegments = int64_t{1} << 20;

// Elements of one data set: far above what real files hold (a multi-frame
// file with per-frame groups has some hundred thousand), low enough that a
// file of empty elements cannot take gigabytes of memory.
constexpr int64_t kMaxElements = int64_t{1} << 21;
// Out-of-order elements cost a search through the sorted top-level list
// each; this bounds the total.
constexpr int64_t kMaxSortWork = int64_t{1} << 24;

inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

std::string_view TrimValue(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TextOf(const std::vector<uint8_t>& Data, int64_t Length) {
  return std::string_view(reinterpret_cast<const char*>(Data.data()), static_cast<size_t>(Length));
}

enum class TTagResult {
  Continue,   // go on with the next element
  PixelData,  // the main pixel data was reached
  Stop        // the data set ended early (broken, too deep or aborted)
};

// Reads a data set into element lists and the context's image fields.
class TDataSetReader {
public:
  TDataSetReader(TDicomReadContext& Context) : C(Context) {}

  TTagResult ReadElement(TBLDicomTags& Tags, int64_t EndPos, int32_t Depth, bool ImplicitLE);
  // Replaces the stream by the inflated rest of it (deflated syntax).
  void InflateRest();

  // The data set ended before its end: a length past what remains, a cut
  // element, an unclosed item, or a failed inflation.
  bool Broken = false;
  // Too deep or too large: fails whatever was found.
  bool Fatal = false;
  int64_t ElementsRead = 0;
  // Where the data set first broke, for the reason of a failed read.
  int64_t BrokenAt = -1;

private:
  // Adds an element; false when the data set holds more than any real one.
  bool Add(TBLDicomTags& Tags, bool Top, uint16_t Group, uint16_t Element, TBLDicomTagType VR, const void* Data,
           int32_t Length, std::unique_ptr<TBLDicomTagChildren> Children = nullptr);
  int64_t SortWork = 0;

  TTagResult Fail(bool IsFatal = false) {
    if (!Broken) BrokenAt = Pos();
    Broken = true;
    if (IsFatal) Fatal = true;
    return TTagResult::Stop;
  }
  int64_t Pos() { return C.Stream->Position(); }
  void Seek(int64_t P) { C.Stream->SetPosition(P); }
  bool Read(void* Buffer, int64_t Count) { return ReadExact(*C.Stream, Buffer, Count); }

  TTagResult ReadSequence(TBLDicomTagChildren& Children, int64_t ValueStart, uint32_t Length, int64_t EndPos,
                          int32_t Depth, bool Swap, bool ImplicitLE);
  void Interpret(uint16_t Group, uint16_t Element, TBLDicomTagType VR, const std::vector<uint8_t>& Data,
                 int64_t Length);
  void ReadLUTData(int Colour, TBLDicomTagType VR, const std::vector<uint8_t>& Data, int64_t Length);
  void ExpandSegmentedPalette(int Colour, const std::vector<uint8_t>& Data, int64_t Length);

  TDicomReadContext& C;
};

bool TDataSetReader::Add(TBLDicomTags& Tags, bool Top, uint16_t Group, uint16_t Element, TBLDicomTagType VR,
                         const void* Data, int32_t Length, std::unique_ptr<TBLDicomTagChildren> Children) {
  if (ElementsRead > kMaxElements) return false;
  if (Top && Tags.Sorted()) {
    // Files keep their top level in order: an element that goes last is
    // appended without searching the list for its place.
    const TBLDicomTag* last = Tags.GetTag(Tags.Count() - 1);
    if (last == nullptr || last->Group < Group || (last->Group == Group && last->Element <= Element)) {
      Tags.SetSorted(false);
      Tags.AddTag(Group, Element, VR, Data, Length, std::move(Children));
      Tags.SetSorted(true);
      return true;
    }
    SortWork += Tags.Count();
    if (SortWork > kMaxSortWork) return false;
  }
  Tags.AddTag(Group, Element, VR, Data, Length, std::move(Children));
  return true;
}

bool IsItemTag(uint16_t Group, uint16_t Element) { return Group == 0xFFFE && Element == 0xE000; }

// The first value as an integer; false when the element has none.
bool FirstInteger(TBLDicomTagType VR, const std::vector<uint8_t>& Data, int64_t Length, int32_t PixelRepresentation,
                  int64_t& Value) {
  const uint8_t* p = Data.data();
  switch (VR) {
    case dvUS:
      if (Length < 2) return false;
      Value = GetLE16(p);
      return true;
    case dvSS:
      if (Length < 2) return false;
      Value = static_cast<int16_t>(GetLE16(p));
      return true;
    case dvUSorSS:
      if (Length < 2) return false;
      Value = PixelRepresentation == 1 ? static_cast<int16_t>(GetLE16(p)) : static_cast<int64_t>(GetLE16(p));
      return true;
    case dvUL:
      if (Length < 4) return false;
      Value = GetLE32(p);
      return true;
    case dvSL:
      if (Length < 4) return false;
      Value = static_cast<int32_t>(GetLE32(p));
      return true;
    case dvIS:
    case dvDS: {
      std::string_view t = TrimValue(TextOf(Data, Length));
      t = TrimValue(t.substr(0, t.find('\\')));
      int64_t v = 0;
      bool negative = false;
      size_t i = 0;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
      if (i == t.size()) return false;
      for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = std::min<int64_t>(v * 10 + (t[i] - '0'), int64_t{1} << 40);
      }
      Value = negative ? -v : v;
      return true;
    }
    default:
      if (Length == 1) Value = p[0];
      else if (Length == 2) Value = GetLE16(p);
      else if (Length == 4) Value = GetLE32(p);
      else return false;
      return true;
  }
}

int32_t ClampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Byte sizes of the numbers big-endian files swap. Elements keep their
// numbers little endian, whatever the file's order.
int32_t SwapSize(TBLDicomTagType VR) {
  switch (VR) {
    case dvSS: case dvUS: case dvUSorSS: case dvAT: return 2;
    case dvSL: case dvUL: case dvFL: case dvOF: case dvOL: return 4;
    case dvFD: case dvOD: case dvSV: case dvUV: return 8;
    default: return 0;
  }
}

// Entries of Depth bits onto 0..65535.
uint16_t ScaleEntry(uint32_t Entry, int32_t Depth) {
  if (Depth <= 0 || Depth >= 16) return static_cast<uint16_t>(std::min<uint32_t>(Entry, 65535));
  const uint32_t max = (1u << Depth) - 1;
  Entry = std::min(Entry, max);
  return static_cast<uint16_t>((Entry * 65535u + max / 2) / max);
}

}  // namespace

// ---- One element -------------------------------------------------------------------------

TTagResult TDataSetReader::ReadElement(TBLDicomTags& Tags, int64_t EndPos, int32_t Depth, bool ImplicitLE) {
  if (C.Aborted()) return Fail(true);
  const int64_t start = Pos();
  C.LastTagPos = start;
  // The smallest element header is 8 bytes, in every form.
  if (EndPos - start < 8) return Fail();
  uint8_t h[8];
  if (!Read(h, 8)) return Fail();
  const uint16_t rawGroup = GetLE16(h);
  // The meta group is little endian in every file.
  const bool swap = !ImplicitLE && rawGroup != 0x0002 && !C.LittleEndian;
  const uint16_t group = swap ? Swap16(rawGroup) : rawGroup;
  const uint16_t element = swap ? Swap16(GetLE16(h + 2)) : GetLE16(h + 2);
  const bool top = Depth == 0;

  const bool sharedGroups = group == 0x5200 && element == 0x9229;
  struct TSharedGuard {
    TDicomReadContext& C;
    bool On;
    ~TSharedGuard() {
      if (On) C.InsideSharedFunctional = false;
    }
  } sharedGuard{C, sharedGroups};
  if (sharedGroups) C.InsideSharedFunctional = true;

  // The representation: the dictionary's, else a sequence when the value
  // starts like one of undefined length.
  TBLDicomTagType dictVR = dvUN;
  if (const TBLDicomTagInfo* info = FindDICOMTagInfo(group, element)) {
    dictVR = info->VR;
  } else if (GetLE32(h + 4) == kUndefinedLength && EndPos - start >= 12) {
    uint8_t next[4];
    if (Read(next, 4)) {
      uint16_t g = GetLE16(next), e = GetLE16(next + 2);
      if (swap) g = Swap16(g), e = Swap16(e);
      if (IsItemTag(g, e)) dictVR = dvSQ;
    }
    Seek(start + 8);
  }

  // Each element's own two bytes after the tag decide its layout.
  const TBLDicomTagType fileVR =
      ImplicitLE ? dvUnknown : StrToDicomTagType(std::string_view(reinterpret_cast<const char*>(h + 4), 2));
  TBLDicomTagType vr = dictVR;
  bool explicitForm;
  if (ImplicitLE || (fileVR == dvUnknown && rawGroup != 0x0002)) {
    explicitForm = false;
  } else {
    if (dictVR == dvUN || dictVR == dvUSorSS) vr = fileVR;
    explicitForm = !((C.Implicit && fileVR == dvUnknown) || vr == dvUnknown);
  }
  // A value the file calls a sequence is read as one, whatever the
  // dictionary thinks of the element.
  if (explicitForm && fileVR == dvSQ) vr = dvSQ;

  uint32_t length;
  int64_t valueStart;
  if (!explicitForm) {
    length = GetLE32(h + 4);
    if (swap) length = Swap32(length);
    valueStart = start + 8;
  } else if (HasLongDicomLength(fileVR)) {
    // The length size follows the text in the file, not the dictionary.
    if (EndPos - start < 12) return Fail();
    uint8_t l[4];
    if (!Read(l, 4)) return Fail();
    length = GetLE32(l);
    if (swap) length = Swap32(length);
    valueStart = start + 12;
  } else {
    length = GetLE16(h + 6);
    if (swap) length = Swap16(static_cast<uint16_t>(length));
    valueStart = start + 8;
  }
  const bool undefined = length == kUndefinedLength;
  const int64_t remaining = EndPos - valueStart;

  // An element of representation UN holds its value in implicit VR little
  // endian; with an undefined length that value is a sequence.
  const bool unValue = explicitForm && fileVR == dvUN;
  if (unValue && undefined) vr = dvSQ;
  const bool innerImplicitLE = ImplicitLE || unValue;

  ++ElementsRead;

  bool mainPixelData = false;
  if (group == 0x7FE0 && element == 0x0010) {
    bool jpeg = false;
    if (!undefined && length >= 4 && remaining >= 4) {
      uint8_t sig[4];
      if (Read(sig, 4)) {
        jpeg = (sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF && sig[3] == 0xE0) ||
               (sig[0] == 0xD8 && sig[1] == 0xFF && sig[2] == 0xE0 && sig[3] == 0xFF);
      }
      Seek(valueStart);
    }
    if (jpeg) {
      C.ThumbPos = valueStart;
    } else if (top) {
      C.ImagePos = valueStart;
      C.PixelDataVR = explicitForm ? fileVR : dvOW;
      mainPixelData = true;
      if (!BLGlobalSettings()->DICOMKeepMainImageTag()) return TTagResult::PixelData;
    }
  }
  // Sequence delimiters outside a sequence carry nothing.
  if (group == 0xFFFE && element == 0xE0DD) return TTagResult::Continue;

  const TTagResult done = mainPixelData ? TTagResult::PixelData : TTagResult::Continue;

  if (vr == dvSQ && (undefined || (length > 0 && length <= remaining))) {
    if (Depth >= TBLDicomTags::MaxNestingDepth) return Fail(/*IsFatal*/ true);
    auto children = std::make_unique<TBLDicomTagChildren>();
    const TTagResult r = ReadSequence(*children, valueStart, length, EndPos, Depth, swap, innerImplicitLE);
    if (r == TTagResult::Stop) return r;
    if (!children->empty() || undefined) {
      if (!Add(Tags, top, group, element, vr, nullptr, 0, children->empty() ? nullptr : std::move(children)))
        return Fail(true);
      if (top || C.InsideSharedFunctional) Interpret(group, element, vr, {}, 0);
      return done;
    }
    // A sequence without items keeps its bytes as they are.
    Seek(valueStart);
  }

  if (undefined || length == 0) {
    // Nothing to read (an undefined length outside a sequence is left for
    // the elements that follow to take apart).
    if (!Add(Tags, top, group, element, vr, nullptr, 0)) return Fail(true);
    return done;
  }
  if (length > remaining) {
    // A value past the end of its item or of the stream ends the data set.
    if (mainPixelData) {
      if (!Add(Tags, top, group, element, vr, nullptr, 0)) return Fail(true);
      return done;
    }
    return Fail();
  }
  if (length > static_cast<uint32_t>(INT32_MAX - 1)) {
    // Too large to keep as an element value: skipped.
    if (!Add(Tags, top, group, element, vr, nullptr, 0)) return Fail(true);
    Seek(valueStart + length);
    return done;
  }

  std::vector<uint8_t> data(static_cast<size_t>(length) + 1);
  if (!Read(data.data(), length)) return Fail();
  data[length] = 0;
  if (swap) {
    const uint32_t size = static_cast<uint32_t>(SwapSize(vr));
    if (size > 0)
      for (uint32_t i = 0; i + size <= length; i += size) std::reverse(data.begin() + i, data.begin() + i + size);
  }
  if (!Add(Tags, top, group, element, vr, data.data(), static_cast<int32_t>(length))) return Fail(true);
  if (top || C.InsideSharedFunctional) Interpret(group, element, vr, data, length);
  return done;
}

// ---- Sequences -------------------------------------------------------------------------

TTagResult TDataSetReader::ReadSequence(TBLDicomTagChildren& Children, int64_t ValueStart, uint32_t Length,
                                        int64_t EndPos, int32_t Depth, bool Swap, bool ImplicitLE) {
  const bool undefined = Length == kUndefinedLength;
  const int64_t seqEnd = undefined ? EndPos : ValueStart + Length;
  const bool swap = Swap && !ImplicitLE;
  auto readTag = [&](uint8_t* b, uint16_t& g, uint16_t& e, uint32_t& l) {
    if (!Read(b, 8)) return false;
    g = GetLE16(b), e = GetLE16(b + 2), l = GetLE32(b + 4);
    if (swap) g = Swap16(g), e = Swap16(e), l = Swap32(l);
    return true;
  };

  while (Pos() < seqEnd) {
    if (C.Aborted()) return Fail(true);
    const int64_t itemStart = Pos();
    if (seqEnd - itemStart < 8) {
      if (undefined) return Fail();
      break;
    }
    uint8_t b[8];
    uint16_t g, e;
    uint32_t w;
    if (!readTag(b, g, e, w)) return Fail();
    if (g == 0xFFFE && e == 0xE0DD) break;
    if (!IsItemTag(g, e)) {
      // Not an item: the sequence ends here.
      Seek(itemStart);
      break;
    }
    auto item = std::make_unique<TBLDicomTags>();
    item->SetSorted(false);
    if (w == kUndefinedLength) {
      for (;;) {
        const int64_t p = Pos();
        if (seqEnd - p < 8) return Fail();
        uint8_t t[8];
        uint16_t tg, te;
        uint32_t tl;
        if (!readTag(t, tg, te, tl)) return Fail();
        if (tg == 0xFFFE && te == 0xE00D) break;
        Seek(p);
        // An item left open by its sequence's end: the sequence reads it.
        if (tg == 0xFFFE && te == 0xE0DD) break;
        const TTagResult r = ReadElement(*item, seqEnd, Depth + 1, ImplicitLE);
        if (r != TTagResult::Continue) return TTagResult::Stop;
      }
    } else {
      const int64_t itemEnd = Pos() + w;
      if (w > seqEnd - Pos()) return Fail();
      while (Pos() < itemEnd) {
        const TTagResult r = ReadElement(*item, itemEnd, Depth + 1, ImplicitLE);
        if (r != TTagResult::Continue) return TTagResult::Stop;
      }
    }
    // An empty item adds nothing, in both length forms.
    if (item->Count() > 0) Children.push_back(std::move(item));
  }
  if (!undefined) Seek(ValueStart + Length);
  return TTagResult::Continue;
}

// ---- What the frame decoder needs --------------------------------------------------------

void TDataSetReader::Interpret(uint16_t Group, uint16_t Element, TBLDicomTagType VR, const std::vector<uint8_t>& Data,
                               int64_t Length) {
  auto text = [&] { return std::string(TrimValue(Length > 0 ? TextOf(Data, Length) : std::string_view())); };
  int64_t value = 0;
  const bool hasValue = Length > 0 && FirstInteger(VR, Data, Length, C.PixelRepresentation, value);
  auto bytesOf = [](int64_t bits) { return static_cast<int32_t>((std::clamp<int64_t>(bits, 0, 64) + 7) / 8); };

  if (Group == 0x0002 && Element == 0x0010) {
    C.TransferSyntax = text();
    if (C.TransferSyntax == kBigEndianSyntax) C.LittleEndian = false;
    return;
  }
  if (Group != 0x0028) return;
  switch (Element) {
    case 0x0002: if (hasValue) C.SamplesPerPixel = ClampInt32(value); break;
    case 0x0004: {
      std::string t = text();
      for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      C.PhotometricInterpretation = t;
      break;
    }
    case 0x0006: if (hasValue) C.PlanarConfiguration = ClampInt32(value); break;
    case 0x0008: {
      // A count that is not a number, zero or negative means one frame.
      int64_t frames = 1;
      if (!FirstInteger(dvIS, Data, Length, 0, frames) || frames <= 0) frames = 1;
      C.FrameCount = ClampInt32(frames);
      break;
    }
    case 0x0010: if (hasValue) C.Height = ClampInt32(value); break;
    case 0x0011: if (hasValue) C.Width = ClampInt32(value); break;
    case 0x0100:
      if (hasValue) {
        C.BitsAllocated = ClampInt32(value);
        C.BytesPerChannel = std::max(C.BytesPerChannel, bytesOf(value));
        if (C.BitsStored == 0) C.BitsStored = C.BitsAllocated;
      }
      break;
    case 0x0101:
      if (hasValue) {
        C.BitsStored = ClampInt32(value);
        C.BytesPerChannel = std::max(C.BytesPerChannel, bytesOf(value));
        if (C.BitsAllocated == 0) C.BitsAllocated = C.BitsStored;
      }
      break;
    case 0x0103: if (hasValue) C.PixelRepresentation = ClampInt32(value); break;
    case 0x0106: if (hasValue) C.SmallestImagePixelValue = ClampInt32(value); break;
    case 0x0107: if (hasValue) C.LargestImagePixelValue = ClampInt32(value); break;
    case 0x1050: C.WindowCenter = ParseDICOMDecimal(text(), kDicomUnsetWindow); break;
    case 0x1051: C.WindowWidth = ParseDICOMDecimal(text(), kDicomUnsetWindow); break;
    case 0x1052: C.RescaleIntercept = ParseDICOMDecimal(text(), 0); break;
    case 0x1053: C.RescaleSlope = ParseDICOMDecimal(text(), 1); break;
    case 0x1101: case 0x1102: case 0x1103: {
      if (Length < 6) break;
      const int colour = Element - 0x1101;
      const uint16_t entries = GetLE16(Data.data());
      const uint16_t first = GetLE16(Data.data() + 2);
      C.PaletteEntriesCount = entries == 0 ? 65536 : entries;
      const bool signedFirst = VR == dvSS || (VR == dvUSorSS && C.PixelRepresentation == 1);
      C.PaletteFirstMapped[colour] = signedFirst ? static_cast<int16_t>(first) : static_cast<int32_t>(first);
      C.PaletteDepth = GetLE16(Data.data() + 4);
      break;
    }
    case 0x1201: case 0x1202: case 0x1203: ReadLUTData(Element - 0x1201, VR, Data, Length); break;
    case 0x1221: case 0x1222: case 0x1223: ExpandSegmentedPalette(Element - 0x1221, Data, Length); break;
    default: break;
  }
}

namespace {

std::vector<uint16_t>& MapOf(TDicomReadContext& C, int Colour) {
  return Colour == 0 ? C.RMap : Colour == 1 ? C.GMap : C.BMap;
}

}  // namespace

// Palette lookup tables hold PaletteEntriesCount entries scaled onto
// 0..65535 (an 8-bit entry e becomes e x 257); entry i is the colour of the
// stored value PaletteFirstMapped + i, and values outside the table take
// its nearest end.
void TDataSetReader::ReadLUTData(int Colour, TBLDicomTagType, const std::vector<uint8_t>& Data, int64_t Length) {
  const int64_t words = Length / 2;
  const int64_t count =
      C.PaletteEntriesCount > 0 ? std::min<int64_t>(C.PaletteEntriesCount, 65536) : std::min<int64_t>(words, 65536);
  std::vector<uint16_t>& map = MapOf(C, Colour);
  map.assign(static_cast<size_t>(count), 0);
  if (count == 0) return;
  const int32_t depth = C.PaletteDepth > 0 && C.PaletteDepth <= 16 ? C.PaletteDepth : 16;
  auto word = [&](int64_t i) {
    const uint16_t w = GetLE16(Data.data() + 2 * i);
    return C.LittleEndian ? w : Swap16(w);
  };
  int64_t filled = 0;
  if (depth <= 8 && words < count && Length >= count) {
    // 8-bit entries packed two to a word, as 8 bits allocated would be.
    // A big-endian word holds its first entry in its second byte.
    const int64_t flip = C.LittleEndian ? 0 : 1;
    for (; filled < count; ++filled) {
      const int64_t at = filled ^ flip;
      map[filled] = ScaleEntry(at < Length ? Data[at] : 0, depth);
    }
  } else {
    const int64_t n = std::min(words, count);
    bool wide = false;
    if (depth <= 8)
      for (int64_t i = 0; i < n && !wide; ++i) wide = word(i) > 255;
    for (; filled < n; ++filled) {
      // Some writers keep 8-bit entries in the high byte of each word.
      const uint32_t w = word(filled);
      map[filled] = ScaleEntry(wide ? w >> 8 : w, depth);
    }
  }
  for (int64_t i = filled; i < count && filled > 0; ++i) map[i] = map[filled - 1];
}

// Segmented palette data: discrete (0), linear (1) and indirect (2)
// segments of entries of PaletteDepth bits, filling the table from its
// first entry (the first mapped value) on.
void TDataSetReader::ExpandSegmentedPalette(int Colour, const std::vector<uint8_t>& Data, int64_t Length) {
  if (C.PaletteEntriesCount <= 0) return;
  const int64_t count = std::min<int64_t>(C.PaletteEntriesCount, 65536);
  const bool bytes = C.PaletteDepth > 0 && C.PaletteDepth <= 8;
  const int32_t depth = C.PaletteDepth > 0 && C.PaletteDepth <= 16 ? C.PaletteDepth : 16;
  const int64_t entryCount = bytes ? Length : Length / 2;
  auto entry = [&](int64_t i) -> uint32_t {
    if (bytes) {
      // A big-endian word holds its first entry in its second byte.
      const int64_t at = C.LittleEndian ? i : i ^ 1;
      return at < Length ? Data[at] : 0u;
    }
    const uint16_t w = GetLE16(Data.data() + 2 * i);
    return C.LittleEndian ? w : Swap16(w);
  };
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(count));
  int64_t visited = 0;
  bool failed = false;

  // Expands Segments segments (all of them when negative) from entry Index.
  auto expand = [&](auto&& self, int64_t Index, int64_t Segments, int32_t Level) -> void {
    if (Level > TBLDicomTags::MaxNestingDepth) {
      failed = true;
      return;
    }
    for (int64_t s = 0; (Segments < 0 || s < Segments) && !failed; ++s) {
      if (static_cast<int64_t>(out.size()) >= count || Index + 2 > entryCount) return;
      if (++visited > kMaxPaletteSegments) {
        failed = true;
        return;
      }
      const uint32_t op = entry(Index), n = entry(Index + 1);
      if (op == 0) {
        for (uint32_t k = 0; k < n && Index + 2 + k < entryCount && static_cast<int64_t>(out.size()) < count; ++k)
          out.push_back(entry(Index + 2 + k));
        Index += 2 + n;
      } else if (op == 1) {
        if (Index + 3 > entryCount) return;
        const double y1 = entry(Index + 2);
        const double y0 = out.empty() ? y1 : out.back();
        for (uint32_t k = 1; k <= n && static_cast<int64_t>(out.size()) < count; ++k)
          out.push_back(static_cast<uint32_t>(std::trunc(y0 + (y1 - y0) * k / n)));
        Index += 3;
      } else if (op == 2) {
        if (Index + 4 > entryCount) return;
        const uint32_t offset = entry(Index + 2) | (entry(Index + 3) << 16);
        const int64_t target = bytes ? offset : offset / 2;
        if (bytes ? false : (offset % 2) != 0) return;
        self(self, target, n, Level + 1);
        Index += 4;
      } else {
        return;
      }
    }
  };
  expand(expand, 0, -1, 1);
  if (failed) {
    // Segments pointing at each other without end: the file is broken.
    Fatal = Broken = true;
    bl::Fail(C.Progress, blfkDamaged, "sequence items that point at each other without end");
    return;
  }
  std::vector<uint16_t>& map = MapOf(C, Colour);
  map.assign(static_cast<size_t>(count), 0);
  for (size_t i = 0; i < out.size(); ++i) map[i] = ScaleEntry(out[i], depth);
  for (size_t i = out.size(); i < map.size() && !out.empty(); ++i) map[i] = map[out.size() - 1];
}

// ---- Deflated data sets ------------------------------------------------------------------

void TDataSetReader::InflateRest() {
  const int64_t start = Pos();
  const int64_t compressed = C.StreamSize - start;
  const int64_t cap = std::min(kInflateCeiling, std::max(kInflateFloor, compressed * kInflateRatio));
  std::vector<uint8_t> in(65536), outBuf(65536);

  auto run = [&](int WindowBits, vcl::TMemoryStream& Out) -> int {
    Seek(start);
    z_stream z{};
    if (inflateInit2(&z, WindowBits) != Z_OK) return Z_MEM_ERROR;
    int rc = Z_OK;
    int64_t left = compressed;
    while (rc == Z_OK) {
      if (z.avail_in == 0) {
        if (left <= 0) {
          rc = Z_BUF_ERROR;
          break;
        }
        const int64_t n = C.Stream->Read(in.data(), std::min<int64_t>(left, static_cast<int64_t>(in.size())));
        if (n <= 0) {
          rc = Z_BUF_ERROR;
          break;
        }
        left -= n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      const int64_t produced = static_cast<int64_t>(outBuf.size() - z.avail_out);
      if (Out.Size() + produced > cap) {
        rc = Z_MEM_ERROR;
        break;
      }
      Out.Write(outBuf.data(), produced);
      if (rc == Z_BUF_ERROR && produced > 0) rc = Z_OK;
    }
    inflateEnd(&z);
    return rc;
  };

  auto out = std::make_unique<vcl::TMemoryStream>();
  int rc = run(-MAX_WBITS, *out);
  if (rc == Z_DATA_ERROR && out->Size() == 0) {
    // Some writers wrap the data set in a zlib header.
    out = std::make_unique<vcl::TMemoryStream>();
    rc = run(MAX_WBITS, *out);
  }
  if (rc == Z_MEM_ERROR) {
    // Larger than its compressed size can honestly make it.
    Fatal = Broken = true;
    bl::Fail(C.Progress, blfkTooLarge, "the deflated data set inflates beyond its budget");
    return;
  }
  // A cut or corrupt stream keeps what inflated; the data set then ends
  // where that ends.
  if (rc != Z_STREAM_END) Broken = true;
  out->SetPosition(0);
  C.InflatedDataSet = std::move(out);
  C.Stream = C.InflatedDataSet.get();
  C.StreamSize = C.Stream->Size();
}

// ---- The context -------------------------------------------------------------------------

TDicomReadContext::TDicomReadContext(vcl::TStream& Source, const TProgressRec& ProgressRec) : Progress(ProgressRec) {
  OwnedReader = std::make_unique<TBLBufferedReadStream>(Source, 65536, BLGlobalSettings()->UseRelativeStreams());
  Stream = OwnedReader.get();
  StreamSize = Stream->Size();
}

TDicomReadContext::~TDicomReadContext() = default;

void TDicomReadContext::ReadHeader() {
  const int64_t start = Stream->Position();
  uint8_t h[132];
  if (ReadExact(*Stream, h, 132) && std::memcmp(h + 128, "DICM", 4) == 0) {
    Implicit = false;
    return;
  }
  Stream->SetPosition(start);
  Implicit = true;
}

void TDicomReadContext::ReadTags(TIOParams& Params) {
  IOParams = &Params;
  RescaleIntercept = Params.DICOM_RescaleIntercept();
  RescaleSlope = Params.DICOM_RescaleSlope();
  WindowCenter = Params.DICOM_WindowCenter();
  WindowWidth = Params.DICOM_WindowWidth();
  PaletteEntriesCount = 0;
  TBLDicomTags& tags = *Params.DICOM_Tags();
  tags.Clear();

  TDataSetReader reader(*this);
  bool inflated = false;
  try {
    while (Stream->Position() < StreamSize && !Aborted()) {
      if (!inflated && TransferSyntax == kDeflatedSyntax) {
        // The data set after the meta group is deflated. Meta elements are
        // explicit, so a deflated stream that happens to start with 02 00
        // is still told from them by the representation letters.
        uint8_t g[6];
        const int64_t p = Stream->Position();
        auto letter = [](uint8_t b) { return b >= 'A' && b <= 'Z'; };
        const bool got = ReadExact(*Stream, g, 6);
        if (!got || GetLE16(g) != 0x0002 || !letter(g[4]) || !letter(g[5])) {
          Stream->SetPosition(p);
          inflated = true;
          reader.InflateRest();
          if (reader.Fatal) break;
          continue;
        }
        Stream->SetPosition(p);
      }
      if (reader.ReadElement(tags, StreamSize, 0, false) != TTagResult::Continue) break;
    }
  } catch (const std::bad_alloc&) {
    reader.Broken = reader.Fatal = true;
    bl::Fail(Progress, blfkTooLarge, "out of memory");
  }
  const bool noImage = ImagePos < 0 && ThumbPos < 0;
  if (reader.ElementsRead == 0)
    bl::Fail(Progress, blfkNotThisFormat, "no DICOM data elements");
  else if (reader.Fatal || (reader.Broken && noImage))
    bl::Fail(Progress, blfkDamaged, "the data set breaks off", reader.BrokenAt);
}

double ParseDICOMDecimal(std::string_view Text, double Default) {
  std::string_view first = TrimValue(Text);
  first = TrimValue(first.substr(0, first.find('\\')));
  if (first.empty()) return Default;
  return ParseAnsiFloatDef(first, Default);
}

}  // namespace bl
