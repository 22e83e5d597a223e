// The DICOM data-element list of a set of image parameters: the DICOM reader
// fills it, the writer writes from it, and callers read, change, copy,
// anonymise and delete elements by group and element number. Elements of
// representation SQ hold nested lists (the sequence items). The list also
// has a stream form for the parameter stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "params/dicom_dictionary.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"

namespace bl {

class TBLDicomTags;

// The child lists of an element: one list per sequence item.
using TBLDicomTagChildren = std::vector<std::unique_ptr<TBLDicomTags>>;

// One data element. Data holds the DataLen value bytes followed by one zero
// byte, so that text values can be read as zero-terminated text; an element
// without a value has an empty Data and a DataLen of 0.
struct TBLDicomTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  TBLDicomTagType DataType = dvUnknown;
  std::vector<uint8_t> Data;
  int32_t DataLen = 0;
  // nullptr when the element has no child lists.
  std::unique_ptr<TBLDicomTagChildren> Children;

  const uint8_t* DataPtr() const { return Data.empty() ? nullptr : Data.data(); }
  // Copies Length bytes (nothing for a null Buffer or Length <= 0) and adds
  // the zero byte.
  void SetData(const void* Buffer, int32_t Length);
  bool HasChildren() const { return Children != nullptr && !Children->empty(); }
  // A deep copy: value and child lists.
  std::unique_ptr<TBLDicomTag> Clone() const;
};

// The two letters of a representation: "SS" also for dvUSorSS, "??" for
// dvUnknown (and for a value outside the enumeration).
std::string DicomTagTypeToStr(TBLDicomTagType DataType);
// The first representation whose letters equal Text exactly; dvUnknown when none.
TBLDicomTagType StrToDicomTagType(std::string_view Text);

class TBLDicomTags : public vcl::TObject {
public:
  TBLDicomTags() = default;
  TBLDicomTags(const TBLDicomTags&) = delete;
  TBLDicomTags& operator=(const TBLDicomTags&) = delete;
  ~TBLDicomTags() override;

  // Frees every element with its data and child lists; CharacterSet is no
  // longer known from the setter.
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(fTags.size()); }
  // True at creation: new elements go in (group, element) order. The lists
  // the reader makes for sequence items keep file order instead.
  bool Sorted() const { return fSorted; }
  void SetSorted(bool Value) { fSorted = Value; }

  // Adds an element (without replacing one of the same numbers) and returns
  // its index. The bytes are copied; a null Data or DataLen <= 0 gives no
  // value. The list takes Children.
  int32_t AddTag(uint16_t Group, uint16_t Element, TBLDicomTagType DataType, const void* Data, int32_t DataLen,
                 std::unique_ptr<TBLDicomTagChildren> Children = nullptr);

  // The first index of (Group, Element), -1 when there is none.
  int32_t IndexOf(uint16_t Group, uint16_t Element) const;
  // nullptr outside the list or when the element is missing.
  TBLDicomTag* GetTag(int32_t Index) const;
  TBLDicomTag* GetTag(uint16_t Group, uint16_t Element) const;
  TBLDicomTagChildren* GetTagChildren(int32_t Index) const;
  TBLDicomTagChildren* GetTagChildren(uint16_t Group, uint16_t Element) const;

  // The value as text: binary numbers in decimal, the first value only (FD
  // and FL fixed with six decimals in the user's locale, US-or-SS as a
  // signed word, AT as a signed 32-bit number), text values decoded as UTF-8 when the
  // character set is "ISO_IR 192" and as Windows-1252 otherwise, cut at
  // the first zero byte. Empty outside the list, without a value, and when
  // the value is shorter than its number type.
  std::string GetTagString(int32_t Index) const;
  std::string GetTagString(uint16_t Group, uint16_t Element) const;
  // The first value of an FD, FL, SL, SS, UL or US element; Default for
  // other representations, outside the list, without a value, and when the
  // value is shorter than its number type.
  double GetTagNumeric(int32_t Index, double Default) const;
  double GetTagNumeric(uint16_t Group, uint16_t Element, double Default) const;

  // The setters take the representation from the element dictionary (FD, CS
  // and OB when it has none). A representation the value cannot take
  // raises EBLException "Tag GGGG,EEEE cannot be a number" (a string, a
  // byte string), numbers in upper-case hexadecimal; the list is then
  // unchanged. With ReplaceIfExist the new element replaces every element
  // of the same numbers.
  void SetTagNumeric(uint16_t Group, uint16_t Element, double Value, bool ReplaceIfExist);
  // Value is UTF-8 and stored as it is, padded to an even, non-zero length
  // (a zero byte for OB and UI, a blank otherwise).
  void SetTagString(uint16_t Group, uint16_t Element, const std::string& Value, bool ReplaceIfExist);
  // An odd Length gets a zero byte.
  void SetTagByteBuffer(uint16_t Group, uint16_t Element, const void* Buffer, int32_t Length, bool ReplaceIfExist);

  // Nothing outside the list.
  void DeleteTag(int32_t Index);
  // The first matching element; with DeleteAllInstances every one.
  void DeleteTag(uint16_t Group, uint16_t Element, bool DeleteAllInstances);
  void DeleteGroup(uint16_t Group);

  // A deep copy of Source's element Index replaces this list's elements of
  // its numbers. A source element with neither value nor child lists
  // deletes the first element of its numbers here instead. An index outside
  // Source changes nothing.
  void CopyTag(const TBLDicomTags& Source, int32_t Index);
  void CopyTag(const TBLDicomTags& Source, uint16_t Group, uint16_t Element);

  // Searches StartFrom (this list when nullptr), or each list of StartFrom
  // in order, depth-first: the child lists of an element are searched
  // before the elements that follow it. Returns the list that holds the
  // first match with Index its position there; nullptr and -1 when none.
  TBLDicomTags* FindNestedTag(uint16_t Group, uint16_t Element, int32_t& Index, TBLDicomTags* StartFrom = nullptr);
  TBLDicomTags* FindNestedTag(uint16_t Group, uint16_t Element, int32_t& Index, TBLDicomTagChildren* StartFrom);

  // Numbers become 0 and texts AnonymizeStr (replacing); other
  // representations are deleted (first instance). Elements the dictionary
  // does not know stay as they are.
  void AnonymizeTag(uint16_t Group, uint16_t Element, const std::string& AnonymizeStr);

  // Clear, then a deep copy of Source's elements. A null Source clears.
  void Assign(const TBLDicomTags* Source);

  // Version 3: version byte, Int32 count, per element a 20-byte record
  // (group, element, representation, DataLen), the value bytes, an Int32
  // child-list count and the child lists, little-endian.
  void SaveToStream(vcl::TStream& Stream) const;
  // Reads versions 1 (no child lists), 2 (1-byte child counts) and 3, and
  // stops at version 0. Elements are appended in stream order, the list is
  // neither cleared nor re-sorted. Counts and lengths beyond the bytes that
  // remain, lists nested deeper than MaxNestingDepth and unknown versions
  // raise EBLException "File stream is corrupt"; nothing is appended then.
  void LoadFromStream(vcl::TStream& Stream);
  static constexpr int32_t MaxNestingDepth = 64;

  // The text given to the setter while it is valid (inserting or deleting
  // (0008,0005) and Clear invalidate it), else the trimmed text of
  // element (0008,0005).
  std::string CharacterSet() const;
  // Also stores the text into (0008,0005), replacing.
  void SetCharacterSet(const std::string& Value);

private:
  int32_t InsertTag(std::unique_ptr<TBLDicomTag> Tag, bool Replace);
  void EraseAt(int32_t Index);
  bool ValueAsUtf8() const;

  std::vector<std::unique_ptr<TBLDicomTag>> fTags;
  bool fSorted = true;
  std::string fCharSet;
  bool fCharSetValid = false;
};

}  // namespace bl
