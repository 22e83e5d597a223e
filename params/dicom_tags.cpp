/*
 * Keeps DICOM elements in an owned list, and turns their raw value bytes into text or numbers and
 * back. The setters take a representation from the dictionary, encode the value and pass a
 * finished element to InsertTag, which picks the position and replaces duplicates. The getters
 * find an element and decode it by the representation stored in it. Saving and loading recurse
 * through the nested lists, and a load is completed aside before its elements are appended.
 * InsertTag and EraseAt drop the cached character set when (0008,0005) changes, because the
 * decoding of text depends on it.
 */
#include "params/dicom_tags.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/defs.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Indexed by the ordinal of the representation, so the order must follow the enumeration. The
// array size comes from kLastDicomTagType: one name too many does not compile, but one too few
// leaves a null pointer at the end, which the comparison in StrToDicomTagType cannot take.
constexpr std::array<const char*, kLastDicomTagType + 1> kTypeNames = {
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "OB", "OF", "OW", "PN", "SH", "SL",
    "SQ", "SS", "ST", "TM", "UI", "UL", "UN", "UR", "US", "UT", "SS", "??", "OD", "OL", "OV", "SV", "UC", "UV"};

// The representations SetTagString accepts (and AnonymizeTag treats as text).
bool IsTextType(TBLDicomTagType T) {
  switch (T) {
    case dvAE: case dvAS: case dvCS: case dvDA: case dvDS: case dvDT: case dvIS: case dvLO:
    case dvLT: case dvPN: case dvSH: case dvST: case dvTM: case dvUI: case dvUT: case dvUC:
      return true;
    default:
      return false;
  }
}

// The representations SetTagNumeric can encode. AT is not among them, although GetTagString prints
// it as a number, so AnonymizeTag deletes an AT element instead of zeroing it.
bool IsNumericType(TBLDicomTagType T) {
  switch (T) {
    case dvFD: case dvFL: case dvSL: case dvSS: case dvUL: case dvUS: case dvUSorSS:
      return true;
    default:
      return false;
  }
}

std::string TagNumbers(uint16_t Group, uint16_t Element) {
  return vcl::IntToHex(static_cast<uint32_t>(Group), 4) + "," + vcl::IntToHex(static_cast<uint32_t>(Element), 4);
}

[[noreturn]] void RaiseCannotBe(uint16_t Group, uint16_t Element, const char* What) {
  throw EBLException("Tag " + TagNumbers(Group, Element) + " cannot be " + What);
}

// The representation the dictionary gives, or Fallback.
TBLDicomTagType DictionaryType(uint16_t Group, uint16_t Element, TBLDicomTagType Fallback) {
  // Fallback stands in for a missing row only. A row that itself says dvUnknown is returned as it
  // is, and the setters then refuse the element.
  const TBLDicomTagInfo* info = FindDICOMTagInfo(Group, Element);
  return info != nullptr ? info->VR : Fallback;
}

// Trunc into an integer of N bits: the low bits of the truncated value, as
// a store of a 64-bit result into a narrower integer keeps them. Values
// beyond the 64-bit range (and NaN) cannot be truncated; they give 0
// rather than undefined behaviour.
uint64_t TruncBits(double Value) {
  // The limits are 2^63, which a double holds exactly. The largest int64_t has no exact double,
  // hence the test with >= on the upper side.
  if (!std::isfinite(Value) || Value <= -9.2233720368547758e18 || Value >= 9.2233720368547758e18) return 0;
  // For example, 70000.9 becomes 70000, of which a 16-bit store keeps 70000 - 65536 = 4464, and -1
  // becomes all ones, which a 16-bit store keeps as 65535.
  return static_cast<uint64_t>(static_cast<int64_t>(std::trunc(Value)));
}

// Reads the first value and ignores further ones. A value shorter than T fails, so that the zero
// byte kept after the value is never taken for part of a number. The copy avoids reading the byte
// buffer through a pointer of another type.
template <typename T>
bool ReadValue(const TBLDicomTag& Tag, T& Value) {
  if (Tag.DataLen < static_cast<int32_t>(sizeof(T)) || Tag.Data.size() < sizeof(T)) return false;
  std::memcpy(&Value, Tag.Data.data(), sizeof(T));
  return true;
}

bool SameNumbers(const TBLDicomTag& Tag, uint16_t Group, uint16_t Element) {
  return Tag.Group == Group && Tag.Element == Element;
}

bool IsCharSetElement(uint16_t Group, uint16_t Element) { return Group == 0x0008 && Element == 0x0005; }

[[noreturn]] void RaiseCorrupt() { throw EBLException(ErrorCodeToMessage(7, 999)); }

// Reads of the element stream, bounded by the bytes the stream has left
// when its size is known.
struct TElementReader {
  vcl::TStream& Stream;
  int64_t Remaining;

  // Called before each read and before Bytes allocates, so a length larger than the rest of a
  // stream of known size costs no memory.
  void Need(int64_t Count) const {
    if (Count < 0 || Count > Remaining) RaiseCorrupt();
  }
  void Read(void* Buffer, int64_t Count) {
    Need(Count);
    Stream.ReadBuffer(Buffer, Count);
    Remaining -= Count;
  }
  template <typename T>
  T Value() {
    T v{};
    Read(&v, sizeof(T));
    return v;
  }
  // Count bytes and the zero byte after them. A stream of unknown size is
  // read in steps, so that a length it does not back costs no more memory
  // than the bytes it really has.
  std::vector<uint8_t> Bytes(int32_t Count) {
    Need(Count);
    std::vector<uint8_t> out;
    constexpr int64_t Step = int64_t{1} << 20;
    int64_t done = 0;
    while (done < Count) {
      int64_t part = std::min<int64_t>(Step, Count - done);
      // For a Count of 2.5 MiB the buffer grows to 1, 2 and then 2.5 MiB, and each step is filled
      // before the next is allocated.
      out.resize(static_cast<size_t>(done + part));
      Read(out.data() + done, part);
      done += part;
    }
    out.push_back(0);
    return out;
  }
};

// Declared ahead because LoadList and LoadChildList call each other, one level deeper for each
// sequence.
void LoadList(TElementReader& R, std::vector<std::unique_ptr<TBLDicomTag>>& Out, int32_t Depth);

std::unique_ptr<TBLDicomTags> LoadChildList(TElementReader& R, int32_t Depth) {
  // The top list has depth 0, so child lists of depth 1 to 64 load and one of depth 65 raises.
  // This bounds the recursion that a stream can cause.
  if (Depth > TBLDicomTags::MaxNestingDepth) RaiseCorrupt();
  std::vector<std::unique_ptr<TBLDicomTag>> tags;
  LoadList(R, tags, Depth);
  auto list = std::make_unique<TBLDicomTags>();
  // The reader's sequence items keep their stream order; appending through
  // AddTag would sort them.
  list->SetSorted(false);
  for (auto& t : tags) {
    const int32_t len = t->DataLen;
    // AddTag copies the value and adds the zero byte itself, so len excludes that byte. The child
    // lists are moved, not copied.
    list->AddTag(t->Group, t->Element, t->DataType, t->DataPtr(), len, std::move(t->Children));
  }
  return list;
}

void LoadList(TElementReader& R, std::vector<std::unique_ptr<TBLDicomTag>>& Out, int32_t Depth) {
  const uint8_t version = R.Value<uint8_t>();
  // Version 0 is an empty list: no count follows, and the stream stays just after the version
  // byte.
  if (version == 0) return;
  if (version > 3) RaiseCorrupt();
  // The product is formed in 64 bits, since a count above 107374182 times 20 would overflow an
  // Int32. Nothing is reserved from the count, because with a stream of unknown size this test
  // lets large counts through and the reads have to fail instead.
  const int32_t count = R.Value<int32_t>();
  // Every element takes at least its 20-byte record.
  if (count < 0 || static_cast<int64_t>(count) * 20 > R.Remaining) RaiseCorrupt();
  for (int32_t i = 0; i < count; ++i) {
    uint8_t rec[20];
    R.Read(rec, sizeof rec);
    auto tag = std::make_unique<TBLDicomTag>();
    std::memcpy(&tag->Group, rec, 2);
    std::memcpy(&tag->Element, rec + 2, 2);
    // An ordinal outside the enumeration becomes dvUnknown, so the element still loads with its
    // value. Bytes 5 to 11 and 16 to 19 of the record are not looked at.
    tag->DataType = rec[4] <= kLastDicomTagType ? static_cast<TBLDicomTagType>(rec[4]) : dvUnknown;
    int32_t len = 0;
    std::memcpy(&len, rec + 12, 4);
    if (len < 0) RaiseCorrupt();
    if (len > 0) {
      tag->Data = R.Bytes(len);
      tag->DataLen = len;
    }
    if (version >= 2) {
      // Version 1 has no child count at all, version 2 stores it in one byte and version 3 in
      // four. Reading the wrong width would shift everything that follows.
      int64_t children = version == 2 ? R.Value<uint8_t>() : R.Value<int32_t>();
      // Every child list takes at least its version byte.
      if (children < 0 || children > R.Remaining) RaiseCorrupt();
      if (children > 0) {
        tag->Children = std::make_unique<TBLDicomTagChildren>();
        for (int64_t c = 0; c < children; ++c) tag->Children->push_back(LoadChildList(R, Depth + 1));
      }
    }
    Out.push_back(std::move(tag));
  }
}

// Each nested list is written in the same form as the top one, with its own version byte and
// count, so LoadList can read every level.
void SaveList(const TBLDicomTags& List, vcl::TStream& S) {
  S.WriteData(uint8_t{3});
  S.WriteData(static_cast<int32_t>(List.Count()));
  for (int32_t i = 0; i < List.Count(); ++i) {
    const TBLDicomTag& t = *List.GetTag(i);
    // Zeroed first, so that the bytes of the record without a field have a fixed content.
    uint8_t rec[20] = {};
    std::memcpy(rec, &t.Group, 2);
    std::memcpy(rec + 2, &t.Element, 2);
    rec[4] = static_cast<uint8_t>(t.DataType);
    std::memcpy(rec + 12, &t.DataLen, 4);
    S.WriteBuffer(rec, sizeof rec);
    // The zero byte after the value is left out, as loading adds it again. An element with a
    // 4-byte value and no child lists takes 20 + 4 + 4 = 28 bytes.
    if (t.DataLen > 0) S.WriteBuffer(t.Data.data(), t.DataLen);
    const int32_t children = t.Children ? static_cast<int32_t>(t.Children->size()) : 0;
    S.WriteData(children);
    for (int32_t c = 0; c < children; ++c) SaveList(*(*t.Children)[static_cast<size_t>(c)], S);
  }
}

}  // namespace

// ---- Element ------------------------------------------------------------

void TBLDicomTag::SetData(const void* Buffer, int32_t Length) {
  // The old value goes first, so Buffer must not point into this element's own Data. A null Buffer
  // or a Length of 0 or less thus leaves the element without a value.
  Data.clear();
  DataLen = 0;
  if (Buffer == nullptr || Length <= 0) return;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  Data.assign(p, p + Length);
  Data.push_back(0);
  DataLen = Length;
}

std::unique_ptr<TBLDicomTag> TBLDicomTag::Clone() const {
  auto copy = std::make_unique<TBLDicomTag>();
  copy->Group = Group;
  copy->Element = Element;
  copy->DataType = DataType;
  copy->Data = Data;
  copy->DataLen = DataLen;
  if (Children) {
    copy->Children = std::make_unique<TBLDicomTagChildren>();
    for (const auto& child : *Children) {
      auto list = std::make_unique<TBLDicomTags>();
      list->Assign(child.get());
      // Assign copies elements but not the order flag. Without this line the copy of a list in
      // stream order would sort later insertions.
      list->SetSorted(child->Sorted());
      copy->Children->push_back(std::move(list));
    }
  }
  return copy;
}

std::string DicomTagTypeToStr(TBLDicomTagType DataType) {
  return DataType <= kLastDicomTagType ? kTypeNames[DataType] : "??";
}

TBLDicomTagType StrToDicomTagType(std::string_view Text) {
  // The lowest ordinal wins where letters occur twice: "SS" gives dvSS, not dvUSorSS.
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    if (Text == kTypeNames[i]) return static_cast<TBLDicomTagType>(i);
  return dvUnknown;
}

// ---- List ---------------------------------------------------------------

TBLDicomTags::~TBLDicomTags() = default;

void TBLDicomTags::Clear() {
  fTags.clear();
  fCharSet.clear();
  fCharSetValid = false;
}

int32_t TBLDicomTags::AddTag(uint16_t Group, uint16_t Element, TBLDicomTagType DataType, const void* Data,
                             int32_t DataLen, std::unique_ptr<TBLDicomTagChildren> Children) {
  auto tag = std::make_unique<TBLDicomTag>();
  tag->Group = Group;
  tag->Element = Element;
  tag->DataType = DataType;
  tag->SetData(Data, DataLen);
  tag->Children = std::move(Children);
  return InsertTag(std::move(tag), false);
}

// Takes ownership of Tag, which must not be null, and returns its final index. A list that is not
// sorted leaves pos at -1, so the element goes to the end, and with Replace the older ones of its
// numbers are then removed.
int32_t TBLDicomTags::InsertTag(std::unique_ptr<TBLDicomTag> Tag, bool Replace) {
  const uint16_t g = Tag->Group;
  const uint16_t e = Tag->Element;
  if (IsCharSetElement(g, e)) fCharSetValid = false;
  const int32_t n = Count();
  int32_t pos = -1;
  // The first loop looks for the same group with an element number not below the new one, the
  // second for the first higher group. With (0008,0005), (0010,0010) and (0010,0020) in the list,
  // (0010,0015) goes in at index 2 by the first loop and (0009,0001) at index 1 by the second.
  // When neither finds a place, the element belongs at the end.
  if (fSorted) {
    for (int32_t i = 0; i < n && pos < 0; ++i)
      if (fTags[static_cast<size_t>(i)]->Group == g && fTags[static_cast<size_t>(i)]->Element >= e) pos = i;
    for (int32_t i = 0; i < n && pos < 0; ++i)
      if (fTags[static_cast<size_t>(i)]->Group > g) pos = i;
  }
  // Tag is empty once it has been moved into the list, so the plain pointer is kept to recognise
  // the element below.
  const TBLDicomTag* inserted = Tag.get();
  if (pos < 0) {
    fTags.push_back(std::move(Tag));
  } else if (SameNumbers(*fTags[static_cast<size_t>(pos)], g, e)) {
    if (Replace) {
      fTags[static_cast<size_t>(pos)] = std::move(Tag);
    } else {
      // After the whole run of elements of these numbers, so that
      // duplicates keep the order they were added in.
      while (pos < n && SameNumbers(*fTags[static_cast<size_t>(pos)], g, e)) ++pos;
      fTags.insert(fTags.begin() + pos, std::move(Tag));
    }
  } else {
    fTags.insert(fTags.begin() + pos, std::move(Tag));
  }
  if (Replace) {
    // Removes the other duplicates wherever they stand, which also covers a list whose elements
    // are out of order.
    std::erase_if(fTags, [&](const std::unique_ptr<TBLDicomTag>& t) {
      return t.get() != inserted && SameNumbers(*t, g, e);
    });
  }
  // Found again rather than remembered: the deletions above may have moved
  // the element in a list that is not sorted.
  for (int32_t i = 0; i < Count(); ++i)
    if (fTags[static_cast<size_t>(i)].get() == inserted) return i;
  return -1;
}

// Index must be valid; the callers check it or get it from a search. The numbers are read before
// the erase, which frees the element.
void TBLDicomTags::EraseAt(int32_t Index) {
  if (IsCharSetElement(fTags[static_cast<size_t>(Index)]->Group, fTags[static_cast<size_t>(Index)]->Element))
    fCharSetValid = false;
  fTags.erase(fTags.begin() + Index);
}

int32_t TBLDicomTags::IndexOf(uint16_t Group, uint16_t Element) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameNumbers(*fTags[static_cast<size_t>(i)], Group, Element)) return i;
  return -1;
}

// Returns nullptr for the -1 of a failed IndexOf, which lets the overloads by number pass its
// result on unchecked.
TBLDicomTag* TBLDicomTags::GetTag(int32_t Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return fTags[static_cast<size_t>(Index)].get();
}

TBLDicomTag* TBLDicomTags::GetTag(uint16_t Group, uint16_t Element) const { return GetTag(IndexOf(Group, Element)); }

TBLDicomTagChildren* TBLDicomTags::GetTagChildren(int32_t Index) const {
  TBLDicomTag* t = GetTag(Index);
  return t != nullptr ? t->Children.get() : nullptr;
}

TBLDicomTagChildren* TBLDicomTags::GetTagChildren(uint16_t Group, uint16_t Element) const {
  return GetTagChildren(IndexOf(Group, Element));
}

bool TBLDicomTags::ValueAsUtf8() const { return CharacterSet() == "ISO_IR 192"; }

// Numbers are decoded by the stored representation, and everything else is read as text.
std::string TBLDicomTags::GetTagString(int32_t Index) const {
  const TBLDicomTag* t = GetTag(Index);
  if (t == nullptr || t->DataLen <= 0 || t->Data.empty()) return {};
  switch (t->DataType) {
    case dvAT:
    case dvSL: {
      int32_t v;
      return ReadValue(*t, v) ? vcl::IntToStr(v) : std::string();
    }
    case dvUSorSS: {
      // A US or SS value is a word: the first one, signed as its "SS" text
      // says, never four bytes that would run past a single value.
      int16_t v;
      return ReadValue(*t, v) ? vcl::IntToStr(v) : std::string();
    }
    case dvFD: {
      double v;
      return ReadValue(*t, v) ? vcl::FloatToStrF(v, vcl::ffFixed, 18, 6) : std::string();
    }
    case dvFL: {
      float v;
      return ReadValue(*t, v) ? vcl::FloatToStrF(v, vcl::ffFixed, 18, 6) : std::string();
    }
    case dvSS: {
      int16_t v;
      return ReadValue(*t, v) ? vcl::IntToStr(v) : std::string();
    }
    case dvUL: {
      uint32_t v;
      return ReadValue(*t, v) ? vcl::UIntToStr(v) : std::string();
    }
    case dvUS: {
      uint16_t v;
      return ReadValue(*t, v) ? vcl::UIntToStr(v) : std::string();
    }
    default:
      break;
  }
  const char* text = reinterpret_cast<const char*>(t->Data.data());
  // Bounded by DataLen, so the added zero byte is not needed here. Padding blanks stay in the
  // result: "ABC" stored by SetTagString comes back as "ABC " with a blank, while the zero byte
  // that pads a UI value is cut off.
  std::string_view bytes(text, strnlen(text, static_cast<size_t>(t->DataLen)));
  // The character set element is never decoded by the character set it names. Bytes that are not
  // valid UTF-8 take the other path even when the list declares UTF-8.
  if (!IsCharSetElement(t->Group, t->Element) && ValueAsUtf8() && vcl::IsValidUtf8(bytes)) return std::string(bytes);
  return vcl::AnsiToUtf8(bytes);
}

std::string TBLDicomTags::GetTagString(uint16_t Group, uint16_t Element) const {
  return GetTagString(IndexOf(Group, Element));
}

double TBLDicomTags::GetTagNumeric(int32_t Index, double Default) const {
  const TBLDicomTag* t = GetTag(Index);
  if (t == nullptr || t->DataLen <= 0 || t->Data.empty()) return Default;
  switch (t->DataType) {
    case dvFD: {
      double v;
      return ReadValue(*t, v) ? v : Default;
    }
    case dvFL: {
      float v;
      return ReadValue(*t, v) ? v : Default;
    }
    case dvSL: {
      int32_t v;
      return ReadValue(*t, v) ? v : Default;
    }
    case dvSS: {
      int16_t v;
      return ReadValue(*t, v) ? v : Default;
    }
    case dvUL: {
      uint32_t v;
      return ReadValue(*t, v) ? v : Default;
    }
    case dvUS: {
      uint16_t v;
      return ReadValue(*t, v) ? v : Default;
    }
    // Numbers kept as text, such as DS and IS, end here too and give Default, as does an element
    // still marked dvUSorSS.
    default:
      return Default;
  }
}

double TBLDicomTags::GetTagNumeric(uint16_t Group, uint16_t Element, double Default) const {
  return GetTagNumeric(IndexOf(Group, Element), Default);
}

void TBLDicomTags::SetTagNumeric(uint16_t Group, uint16_t Element, double Value, bool ReplaceIfExist) {
  TBLDicomTagType type = DictionaryType(Group, Element, dvFD);
  // The sign settles the representation: -5 is stored as SS and 40000 as US. The settled type goes
  // into the element, since GetTagNumeric does not read dvUSorSS.
  if (type == dvUSorSS) type = Value < 0 ? dvSS : dvUS;
  uint8_t bytes[8];
  int32_t len;
  switch (type) {
    case dvFD:
      std::memcpy(bytes, &Value, 8);
      len = 8;
      break;
    case dvFL: {
      const float f = static_cast<float>(Value);
      std::memcpy(bytes, &f, 4);
      len = 4;
      break;
    }
    case dvSL:
    case dvUL: {
      // Signed and unsigned share one path, because the low bits are the same for both: -1 is
      // stored as FFFFFFFF either way.
      const auto v = static_cast<uint32_t>(TruncBits(Value));
      std::memcpy(bytes, &v, 4);
      len = 4;
      break;
    }
    case dvSS:
    case dvUS: {
      const auto v = static_cast<uint16_t>(TruncBits(Value));
      std::memcpy(bytes, &v, 2);
      len = 2;
      break;
    }
    default:
      // Raises before an element is made, so the list stays as it was.
      RaiseCannotBe(Group, Element, "a number");
  }
  auto tag = std::make_unique<TBLDicomTag>();
  tag->Group = Group;
  tag->Element = Element;
  tag->DataType = type;
  tag->SetData(bytes, len);
  InsertTag(std::move(tag), ReplaceIfExist);
}

void TBLDicomTags::SetTagString(uint16_t Group, uint16_t Element, const std::string& Value, bool ReplaceIfExist) {
  const TBLDicomTagType type = DictionaryType(Group, Element, dvCS);
  if (!IsTextType(type)) RaiseCannotBe(Group, Element, "a string");
  std::string bytes = Value;
  // An empty text becomes two padding characters, as the first one gives an odd length. The UI
  // value "1.2" gets one zero byte and is stored in four bytes.
  const char pad = type == dvOB || type == dvUI ? '\0' : ' ';
  while (bytes.empty() || bytes.size() % 2 != 0) bytes.push_back(pad);
  // Tested after padding, because DataLen is an Int32 and the cast below would turn a larger size
  // into a wrong length.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    RaiseCannotBe(Group, Element, "a string");
  auto tag = std::make_unique<TBLDicomTag>();
  tag->Group = Group;
  tag->Element = Element;
  tag->DataType = type;
  tag->SetData(bytes.data(), static_cast<int32_t>(bytes.size()));
  InsertTag(std::move(tag), ReplaceIfExist);
}

void TBLDicomTags::SetTagByteBuffer(uint16_t Group, uint16_t Element, const void* Buffer, int32_t Length,
                                    bool ReplaceIfExist) {
  const TBLDicomTagType type = DictionaryType(Group, Element, dvOB);
  if (type != dvOB) RaiseCannotBe(Group, Element, "a byte string");
  // Stays empty for a null Buffer or a Length of 0 or less, and the element is then inserted
  // without a value. Three bytes are stored as four.
  std::vector<uint8_t> bytes;
  if (Buffer != nullptr && Length > 0) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    bytes.assign(p, p + Length);
    // Below INT32_MAX after rounding up: the largest odd Int32 + 1 still fits
    // an Int32 only when it is not INT32_MAX itself, which is odd.
    if (bytes.size() % 2 != 0) {
      if (Length == std::numeric_limits<int32_t>::max()) RaiseCannotBe(Group, Element, "a byte string");
      bytes.push_back(0);
    }
  }
  auto tag = std::make_unique<TBLDicomTag>();
  tag->Group = Group;
  tag->Element = Element;
  tag->DataType = type;
  tag->SetData(bytes.data(), static_cast<int32_t>(bytes.size()));
  InsertTag(std::move(tag), ReplaceIfExist);
}

void TBLDicomTags::DeleteTag(int32_t Index) {
  if (Index >= 0 && Index < Count()) EraseAt(Index);
}

void TBLDicomTags::DeleteTag(uint16_t Group, uint16_t Element, bool DeleteAllInstances) {
  // Searches again after each deletion, since the indexes behind the deleted element have moved.
  for (int32_t i = IndexOf(Group, Element); i >= 0; i = IndexOf(Group, Element)) {
    EraseAt(i);
    if (!DeleteAllInstances) break;
  }
}

void TBLDicomTags::DeleteGroup(uint16_t Group) {
  // Runs backwards, so that an erase moves only elements already examined.
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (fTags[static_cast<size_t>(i)]->Group == Group) EraseAt(i);
}

void TBLDicomTags::CopyTag(const TBLDicomTags& Source, int32_t Index) {
  const TBLDicomTag* src = Source.GetTag(Index);
  if (src == nullptr) return;
  if (src->DataLen != 0 || src->HasChildren()) {
    // The copy is made before InsertTag removes anything, so the source element is still whole
    // when it is read.
    InsertTag(src->Clone(), true);
  } else {
    DeleteTag(src->Group, src->Element, false);
  }
}

void TBLDicomTags::CopyTag(const TBLDicomTags& Source, uint16_t Group, uint16_t Element) {
  CopyTag(Source, Source.IndexOf(Group, Element));
}

TBLDicomTags* TBLDicomTags::FindNestedTag(uint16_t Group, uint16_t Element, int32_t& Index, TBLDicomTags* StartFrom) {
  TBLDicomTags* list = StartFrom != nullptr ? StartFrom : this;
  for (int32_t i = 0; i < list->Count(); ++i) {
    TBLDicomTag& t = *list->fTags[static_cast<size_t>(i)];
    if (SameNumbers(t, Group, Element)) {
      // Index counts within the returned list, which may be a nested one, so the two must be used
      // together.
      Index = i;
      return list;
    }
    if (t.HasChildren()) {
      // The type of the argument selects the overload that goes through all child lists, which
      // calls this one for each. A failed search sets Index to -1, and a later match overwrites
      // it.
      TBLDicomTags* found = FindNestedTag(Group, Element, Index, t.Children.get());
      if (found != nullptr) return found;
    }
  }
  Index = -1;
  return nullptr;
}

TBLDicomTags* TBLDicomTags::FindNestedTag(uint16_t Group, uint16_t Element, int32_t& Index,
                                          TBLDicomTagChildren* StartFrom) {
  if (StartFrom != nullptr) {
    for (auto& child : *StartFrom) {
      // To the other overload a null list means this list, so passing it on would start the search
      // over from the top.
      if (!child) continue;
      TBLDicomTags* found = FindNestedTag(Group, Element, Index, child.get());
      if (found != nullptr) return found;
    }
  }
  Index = -1;
  return nullptr;
}

// Works on this list only, not on the lists nested in its elements. The setters insert when no
// such element exists, so a number or text can also be added here. A sequence is neither of these
// and is deleted with its child lists.
void TBLDicomTags::AnonymizeTag(uint16_t Group, uint16_t Element, const std::string& AnonymizeStr) {
  const TBLDicomTagInfo* info = FindDICOMTagInfo(Group, Element);
  if (info == nullptr) return;
  if (IsNumericType(info->VR)) {
    SetTagNumeric(Group, Element, 0, true);
  } else if (IsTextType(info->VR)) {
    SetTagString(Group, Element, AnonymizeStr, true);
  } else {
    DeleteTag(Group, Element, false);
  }
}

void TBLDicomTags::Assign(const TBLDicomTags* Source) {
  // Clear would otherwise destroy the elements that are about to be copied.
  if (Source == this) return;
  Clear();
  if (Source == nullptr) return;
  fTags.reserve(Source->fTags.size());
  for (const auto& t : Source->fTags) fTags.push_back(t->Clone());
}

void TBLDicomTags::SaveToStream(vcl::TStream& Stream) const { SaveList(*this, Stream); }

void TBLDicomTags::LoadFromStream(vcl::TStream& Stream) {
  fCharSetValid = false;
  const int64_t size = Stream.Size();
  const int64_t pos = Stream.Position();
  // A stream that reports a negative size or position counts as unknown and gets the largest
  // limit, so the reads themselves have to notice its end.
  TElementReader reader{Stream, size >= 0 && pos >= 0 ? std::max<int64_t>(0, size - pos)
                                                      : std::numeric_limits<int64_t>::max()};
  // Loaded into a separate vector, so that an exception halfway leaves the existing elements
  // untouched.
  std::vector<std::unique_ptr<TBLDicomTag>> tags;
  LoadList(reader, tags, 0);
  for (auto& t : tags) fTags.push_back(std::move(t));
}

std::string TBLDicomTags::CharacterSet() const {
  if (fCharSetValid) return fCharSet;
  const TBLDicomTag* t = GetTag(IndexOf(0x0008, 0x0005));
  if (t == nullptr || t->Data.empty()) return {};
  const char* text = reinterpret_cast<const char*>(t->Data.data());
  // Trimming removes the blank that pads an odd text: "ABC " in the element gives "ABC". The
  // result is not cached, so each call without a setter text reads the element again.
  return vcl::Trim(std::string_view(text, strnlen(text, static_cast<size_t>(t->DataLen))));
}

void TBLDicomTags::SetCharacterSet(const std::string& Value) {
  // Must come before the two lines below, because InsertTag marks the cached text invalid when it
  // stores this element. The cache keeps Value as given, without padding.
  SetTagString(0x0008, 0x0005, Value, true);
  fCharSet = Value;
  fCharSetValid = true;
}

}  // namespace bl
