/*
 * Turns the resources of a Windows program file into texts and indexes, and hands out the raw
 * bytes of whole resources or of single icon and cursor frames. Both constructors load the module
 * and then call ListResources, which copies the type and name texts into fTypes in the module's
 * order; because of that shared order an index into fTypes also serves as an index into the
 * module. The lookups by text or type end in the index form of GetBuffer, the one place that asks
 * the module for data. Frame queries read the group's directory through GroupEntry, and
 * GetFrameBuffer follows the name found there to the frame's own resource.
 */
#include "foundation/resource_extractor.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/pe/pe_resources.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

// GetFrameBuffer and GetGroupAndFrame find their match by comparing texts, so KeyText and
// GroupFrameName must both build theirs from this prefix.
constexpr const char* kIntResource = "INTRESOURCE:";

// The friendly words in the order of TBLResourceType.
constexpr const char* kFriendly[] = {"Accelerator", "AniCursor", "AniIcon", "Bitmap", "Cursor", "Dialog",
                                     "DlgInclude", "Font", "FontDir", "GroupCursor", "GroupIcon", "HTML",
                                     "Icon", "Manifest", "Menu", "MessageTable", "PlugPlay", "RCData",
                                     "String", "Version", "VXD"};

// The numbers are the predefined Windows resource types; gaps such as 13, 15 and 18 fall to
// bltrOther.
TBLResourceType TypeOfNumber(uint16_t Id) {
  switch (Id) {
    case 1: return bltrCursor;
    case 2: return bltrBitmap;
    case 3: return bltrIcon;
    case 4: return bltrMenu;
    case 5: return bltrDialog;
    case 6: return bltrString;
    case 7: return bltrFontDir;
    case 8: return bltrFont;
    case 9: return bltrAccelerator;
    case 10: return bltrRCData;
    case 11: return bltrMessageTable;
    case 12: return bltrGroupCursor;
    case 14: return bltrGroupIcon;
    case 16: return bltrVersion;
    case 17: return bltrDlgInclude;
    case 19: return bltrPlugPlay;
    case 20: return bltrVXD;
    case 21: return bltrAniCursor;
    case 22: return bltrAniIcon;
    case 23: return bltrHTML;
    case 24: return bltrManifest;
    default: return bltrOther;
  }
}

std::string KeyText(const pe::TResourceKey& Key) {
  return Key.IsId ? kIntResource + std::to_string(Key.Id) : Key.Name;
}

// Puts a little-endian word together byte by byte, so P needs no alignment: 0x20 0x01 gives
// 0x0120, which is 288.
uint16_t Word(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

// Three words: zero, the kind (1 icon, 2 cursor) and the count of frames.
constexpr int32_t kGroupHeader = 6;
// An entry inside a resource ends in a 2-byte resource number; the entries of .ico files are 16
// bytes, with a 4-byte file offset there instead.
constexpr int32_t kGroupEntry = 14;

}  // namespace

TBLResourceExtractor::TBLResourceExtractor(const std::string& FileName)
    : fModule(pe::TResourceModule::LoadFromFile(FileName)) {
  ListResources();
}

TBLResourceExtractor::TBLResourceExtractor(std::vector<uint8_t> FileBytes)
    : fModule(std::make_unique<pe::TResourceModule>(std::move(FileBytes))) {
  ListResources();
}

// Defaulted here because the header only declares pe::TResourceModule, and deleting it through
// unique_ptr needs the full type.
TBLResourceExtractor::~TBLResourceExtractor() = default;

void TBLResourceExtractor::ListResources() {
  // An invalid module leaves fTypes empty, so the range checks and searches of the lookups find
  // nothing.
  if (!fModule->IsValid()) return;
  for (const pe::TResourceTypeEntry& type : fModule->Types()) {
    TTypeItem item;
    item.Text = KeyText(type.Key);
    // Kept beside the text so that ResourceTypes goes by the real number; a type whose name merely
    // reads INTRESOURCE:3 is not taken for an icon.
    item.IsId = type.Key.IsId;
    item.Id = type.Key.Id;
    item.Names.reserve(type.Names.size());
    for (const pe::TResourceEntry& name : type.Names) item.Names.push_back(KeyText(name.Key));
    fTypes.push_back(std::move(item));
  }
}

bool TBLResourceExtractor::IsValid() const { return fModule->IsValid(); }

int32_t TBLResourceExtractor::NamesCount(int32_t TypeIndex) const {
  if (TypeIndex < 0 || TypeIndex >= TypesCount()) return 0;
  return static_cast<int32_t>(fTypes[static_cast<size_t>(TypeIndex)].Names.size());
}

const std::string& TBLResourceExtractor::Types(int32_t TypeIndex) const {
  if (TypeIndex < 0 || TypeIndex >= TypesCount()) throw vcl::EListError("Invalid type index");
  return fTypes[static_cast<size_t>(TypeIndex)].Text;
}

const std::string& TBLResourceExtractor::Names(int32_t TypeIndex, int32_t NameIndex) const {
  if (TypeIndex < 0 || TypeIndex >= TypesCount()) throw vcl::EListError("Invalid type index");
  if (NameIndex < 0 || NameIndex >= NamesCount(TypeIndex)) throw vcl::EListError("Invalid name index");
  return fTypes[static_cast<size_t>(TypeIndex)].Names[static_cast<size_t>(NameIndex)];
}

TBLResourceType TBLResourceExtractor::ResourceTypes(int32_t TypeIndex) const {
  if (TypeIndex < 0 || TypeIndex >= TypesCount()) throw vcl::EListError("Invalid type index");
  const TTypeItem& t = fTypes[static_cast<size_t>(TypeIndex)];
  return t.IsId ? TypeOfNumber(t.Id) : bltrOther;
}

std::string TBLResourceExtractor::FriendlyTypes(int32_t TypeIndex) const {
  const TBLResourceType type = ResourceTypes(TypeIndex);
  if (type == bltrOther) return Types(TypeIndex);
  // bltrOther, the value after the last word, has no entry in the table and must be turned away
  // above.
  return kFriendly[type];
}

int32_t TBLResourceExtractor::IndexOfType(const std::string& TypeName, bool CaseSensitive) const {
  // The raw texts of all types are tried before a friendly word, so a type really named Icon wins
  // over number 3 wherever it stands. CaseSensitive bears on the second pass only.
  for (int32_t i = 0; i < TypesCount(); ++i)
    if (vcl::SameText(fTypes[static_cast<size_t>(i)].Text, TypeName)) return i;
  for (int32_t i = 0; i < TypesCount(); ++i) {
    const std::string word = FriendlyTypes(i);
    if (CaseSensitive ? word == TypeName : vcl::SameText(word, TypeName)) return i;
  }
  return -1;
}

int32_t TBLResourceExtractor::IndexOfType(TBLResourceType ResourceType) const {
  for (int32_t i = 0; i < TypesCount(); ++i)
    if (ResourceTypes(i) == ResourceType) return i;
  return -1;
}

const uint8_t* TBLResourceExtractor::GetBuffer(int32_t TypeIndex, int32_t NameIndex, int32_t& BufferLength) const {
  BufferLength = 0;
  if (TypeIndex < 0 || TypeIndex >= TypesCount() || NameIndex < 0 || NameIndex >= NamesCount(TypeIndex))
    return nullptr;
  uint32_t size = 0;
  const uint8_t* data = fModule->Data(static_cast<size_t>(TypeIndex), static_cast<size_t>(NameIndex), size);
  // Lengths are handed on as Integer: a larger resource is out of reach.
  if (data == nullptr || size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return nullptr;
  BufferLength = static_cast<int32_t>(size);
  return data;
}

// Both texts ignore case, and TypeStr may be a raw text or a friendly word: Icon with
// INTRESOURCE:1 asks for icon number 1.
const uint8_t* TBLResourceExtractor::GetBuffer(const std::string& TypeStr, const std::string& NameStr,
                                               int32_t& BufferLength) const {
  BufferLength = 0;
  const int32_t type = IndexOfType(TypeStr, false);
  if (type < 0) return nullptr;
  const std::vector<std::string>& names = fTypes[static_cast<size_t>(type)].Names;
  for (size_t n = 0; n < names.size(); ++n)
    if (vcl::SameText(names[n], NameStr)) return GetBuffer(type, static_cast<int32_t>(n), BufferLength);
  return nullptr;
}

const uint8_t* TBLResourceExtractor::GetBuffer(TBLResourceType ResourceType, const std::string& NameStr,
                                               int32_t& BufferLength) const {
  BufferLength = 0;
  // Only the first type of this kind is searched, which matters for bltrOther, as several types
  // can share it.
  const int32_t type = IndexOfType(ResourceType);
  if (type < 0) return nullptr;
  const std::vector<std::string>& names = fTypes[static_cast<size_t>(type)].Names;
  for (size_t n = 0; n < names.size(); ++n)
    if (vcl::SameText(names[n], NameStr)) return GetBuffer(type, static_cast<int32_t>(n), BufferLength);
  return nullptr;
}

const uint8_t* TBLResourceExtractor::GetBuffer(TBLResourceType ResourceType, int32_t Index,
                                               int32_t& BufferLength) const {
  BufferLength = 0;
  const int32_t type = IndexOfType(ResourceType);
  if (type < 0) return nullptr;
  return GetBuffer(type, Index, BufferLength);
}

bool TBLResourceExtractor::IsGroup(int32_t TypeIndex) const {
  if (TypeIndex < 0 || TypeIndex >= TypesCount()) return false;
  const TBLResourceType type = ResourceTypes(TypeIndex);
  return type == bltrGroupIcon || type == bltrGroupCursor;
}

bool TBLResourceExtractor::IsGrouped(int32_t TypeIndex) const {
  if (TypeIndex < 0 || TypeIndex >= TypesCount()) return false;
  const TBLResourceType type = ResourceTypes(TypeIndex);
  return type == bltrIcon || type == bltrCursor;
}

int32_t TBLResourceExtractor::GroupCountFrames(int32_t TypeIndex, int32_t NameIndex) const {
  if (!IsGroup(TypeIndex)) return 0;
  int32_t length = 0;
  const uint8_t* data = GetBuffer(TypeIndex, NameIndex, length);
  if (data == nullptr || length < kGroupHeader) return 0;
  const uint16_t kind = ResourceTypes(TypeIndex) == bltrGroupIcon ? 1 : 2;
  if (Word(data) != 0 || Word(data + 2) != kind) return 0;
  // The count as the group declares it; its data may hold fewer entries, which GroupEntry checks.
  return Word(data + 4);
}

const uint8_t* TBLResourceExtractor::GroupEntry(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const {
  // A frame beyond the group's count or beyond its data is no frame, for
  // cursor groups as for icon groups.
  if (FrameIndex < 0 || FrameIndex >= GroupCountFrames(TypeIndex, NameIndex)) return nullptr;
  int32_t length = 0;
  const uint8_t* data = GetBuffer(TypeIndex, NameIndex, length);
  // Frame 2 starts at 6 + 2 * 14 = 34 and needs 6 + 3 * 14 = 48 bytes of data.
  const int64_t end = kGroupHeader + static_cast<int64_t>(kGroupEntry) * (FrameIndex + 1);
  if (data == nullptr || length < end) return nullptr;
  return data + kGroupHeader + static_cast<int64_t>(kGroupEntry) * FrameIndex;
}

int32_t TBLResourceExtractor::GroupFrameWidth(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const {
  const uint8_t* e = GroupEntry(TypeIndex, NameIndex, FrameIndex);
  if (e == nullptr) return 0;
  // Icon sizes are single bytes, which cannot hold 256, so 0 stands for it; cursor widths are
  // whole words.
  if (ResourceTypes(TypeIndex) == bltrGroupIcon) return e[0] == 0 ? 256 : e[0];
  return Word(e);
}

int32_t TBLResourceExtractor::GroupFrameHeight(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const {
  const uint8_t* e = GroupEntry(TypeIndex, NameIndex, FrameIndex);
  if (e == nullptr) return 0;
  // Cursor entries count the colour and mask rows together.
  if (ResourceTypes(TypeIndex) == bltrGroupIcon) return e[1] == 0 ? 256 : e[1];
  // A stored 64 is a cursor 32 rows high.
  return Word(e + 2) / 2;
}

int32_t TBLResourceExtractor::GroupFrameDepth(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const {
  const uint8_t* e = GroupEntry(TypeIndex, NameIndex, FrameIndex);
  // Bytes 6 and 7 hold the bits per pixel in icon and cursor entries alike.
  return e == nullptr ? 0 : Word(e + 6);
}

std::string TBLResourceExtractor::GroupFrameName(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const {
  const uint8_t* e = GroupEntry(TypeIndex, NameIndex, FrameIndex);
  // The last word of the entry is the number of the frame's own resource: 7 gives INTRESOURCE:7,
  // the same text KeyText makes for it.
  return e == nullptr ? std::string() : kIntResource + std::to_string(Word(e + 12));
}

const uint8_t* TBLResourceExtractor::GetFrameBuffer(int32_t TypeIndex, int32_t NameIndex, int32_t& BufferLength,
                                                    int32_t FrameIndex) const {
  BufferLength = 0;
  const std::string name = GroupFrameName(TypeIndex, NameIndex, FrameIndex);
  if (name.empty()) return nullptr;
  // Past the test above the group entry exists, so TypeIndex is in range and ResourceTypes cannot
  // raise.
  return GetBuffer(ResourceTypes(TypeIndex) == bltrGroupIcon ? "Icon" : "Cursor", name, BufferLength);
}

void TBLResourceExtractor::GetGroupAndFrame(int32_t TypeIndex, int32_t NameIndex, int32_t& GroupFrameIndex,
                                            int32_t& GroupIndex, int32_t& GroupTypeIndex) const {
  GroupFrameIndex = -1;
  GroupIndex = -1;
  GroupTypeIndex = -1;
  if (!IsGrouped(TypeIndex) || NameIndex < 0 || NameIndex >= NamesCount(TypeIndex)) return;
  const int32_t groupType = IndexOfType(ResourceTypes(TypeIndex) == bltrIcon ? bltrGroupIcon : bltrGroupCursor);
  // Set before the search, so it stays valid when groups of this kind exist but none lists the
  // resource; the other two are then still -1.
  GroupTypeIndex = groupType;
  if (groupType < 0) return;
  const std::string& name = Names(TypeIndex, NameIndex);
  for (int32_t g = 0; g < NamesCount(groupType); ++g) {
    // Only the entries the group's data holds can match.
    int32_t length = 0;
    GetBuffer(groupType, g, length);
    // 34 bytes hold (34 - 6) / 14 = 2 entries, so a header claiming 60000 frames costs two
    // comparisons instead of 60000.
    const int32_t held = length < kGroupHeader ? 0 : (length - kGroupHeader) / kGroupEntry;
    const int32_t frames = std::min(GroupCountFrames(groupType, g), held);
    for (int32_t f = 0; f < frames; ++f) {
      if (GroupFrameName(groupType, g, f) == name) {
        GroupIndex = g;
        GroupFrameIndex = f;
        return;
      }
    }
  }
}

TBLResourceBookmark* TBLResourceExtractor::GetResourceBookmark(int32_t TypeIndex, int32_t NameIndex,
                                                               int32_t FrameIndex) {
  auto mark = std::make_unique<TBLResourceBookmark>();
  mark->TypeIndex = TypeIndex;
  mark->NameIndex = NameIndex;
  mark->FrameIndex = FrameIndex;
  // Each bookmark has its own allocation, so pointers given out earlier stay valid when the vector
  // grows.
  fBookmarks.push_back(std::move(mark));
  return fBookmarks.back().get();
}

const uint8_t* TBLResourceExtractor::GetBuffer(const TBLResourceBookmark& Bookmark, int32_t& BufferLength) const {
  // A negative frame stands for the whole resource; from 0 up the bookmark must point to a group,
  // or nothing is found.
  if (Bookmark.FrameIndex < 0) return GetBuffer(Bookmark.TypeIndex, Bookmark.NameIndex, BufferLength);
  return GetFrameBuffer(Bookmark.TypeIndex, Bookmark.NameIndex, BufferLength, Bookmark.FrameIndex);
}

}  // namespace bl
