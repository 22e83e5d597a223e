// Resources of Windows program files: their types and names as texts, the
// raw bytes of one resource, and the frames of icon and cursor groups.
// A resource given by number is written "INTRESOURCE:<number>"; one given by
// name is its name (UTF-8). The program file is read as data only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pe {
class TResourceModule;
}

namespace bl {

enum TBLResourceType : uint8_t {
  bltrAccelerator,
  bltrAniCursor,
  bltrAniIcon,
  bltrBitmap,
  bltrCursor,
  bltrDialog,
  bltrDlgInclude,
  bltrFont,
  bltrFontDir,
  bltrGroupCursor,
  bltrGroupIcon,
  bltrHTML,
  bltrIcon,
  bltrManifest,
  bltrMenu,
  bltrMessageTable,
  bltrPlugPlay,
  bltrRCData,
  bltrString,
  bltrVersion,
  bltrVXD,
  bltrOther
};

// A resource, or one frame of a group (FrameIndex -1 for the whole resource).
struct TBLResourceBookmark {
  int32_t TypeIndex = 0;
  int32_t NameIndex = 0;
  int32_t FrameIndex = -1;
};

class TBLResourceExtractor {
public:
  // A file that cannot be read as a program file gives an extractor whose
  // IsValid is False; every lookup then yields nil or -1.
  explicit TBLResourceExtractor(const std::string& FileName);
  // The same over a program file already in memory.
  explicit TBLResourceExtractor(std::vector<uint8_t> FileBytes);
  ~TBLResourceExtractor();
  TBLResourceExtractor(const TBLResourceExtractor&) = delete;
  TBLResourceExtractor& operator=(const TBLResourceExtractor&) = delete;

  bool IsValid() const;
  int32_t TypesCount() const { return static_cast<int32_t>(fTypes.size()); }
  // 0 for an index out of range.
  int32_t NamesCount(int32_t TypeIndex) const;

  // Raise vcl::EListError "Invalid type index" / "Invalid name index".
  const std::string& Types(int32_t TypeIndex) const;
  const std::string& Names(int32_t TypeIndex, int32_t NameIndex) const;
  TBLResourceType ResourceTypes(int32_t TypeIndex) const;
  // "RCData", "GroupIcon"...; the type text itself for bltrOther.
  std::string FriendlyTypes(int32_t TypeIndex) const;

  // The type text (ignoring case), else the first type whose friendly word
  // matches; -1 when none.
  int32_t IndexOfType(const std::string& TypeName, bool CaseSensitive) const;
  int32_t IndexOfType(TBLResourceType ResourceType) const;

  // The bytes of a resource, owned by the extractor and valid until it is
  // freed; nil with BufferLength 0 when there is none.
  const uint8_t* GetBuffer(int32_t TypeIndex, int32_t NameIndex, int32_t& BufferLength) const;
  const uint8_t* GetBuffer(const std::string& TypeStr, const std::string& NameStr, int32_t& BufferLength) const;
  const uint8_t* GetBuffer(TBLResourceType ResourceType, const std::string& NameStr, int32_t& BufferLength) const;
  const uint8_t* GetBuffer(TBLResourceType ResourceType, int32_t Index, int32_t& BufferLength) const;

  // Icon and cursor groups and the frames they list.
  bool IsGroup(int32_t TypeIndex) const;
  bool IsGrouped(int32_t TypeIndex) const;
  int32_t GroupCountFrames(int32_t TypeIndex, int32_t NameIndex) const;
  // 0 (or "") for a frame the group does not hold.
  int32_t GroupFrameWidth(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const;
  int32_t GroupFrameHeight(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const;
  int32_t GroupFrameDepth(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const;
  std::string GroupFrameName(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const;
  const uint8_t* GetFrameBuffer(int32_t TypeIndex, int32_t NameIndex, int32_t& BufferLength,
                                int32_t FrameIndex) const;
  // For an icon (cursor) resource: the icon (cursor) group type and the
  // first group and frame that name it; -1 for each when none does.
  void GetGroupAndFrame(int32_t TypeIndex, int32_t NameIndex, int32_t& GroupFrameIndex, int32_t& GroupIndex,
                        int32_t& GroupTypeIndex) const;

  // Bookmarks belong to the extractor.
  TBLResourceBookmark* GetResourceBookmark(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex);
  const uint8_t* GetBuffer(const TBLResourceBookmark& Bookmark, int32_t& BufferLength) const;

private:
  struct TTypeItem {
    std::string Text;
    std::vector<std::string> Names;
    bool IsId = false;
    uint16_t Id = 0;
  };

  void ListResources();
  // The 14-byte entry of a frame the group holds whole, else nil.
  const uint8_t* GroupEntry(int32_t TypeIndex, int32_t NameIndex, int32_t FrameIndex) const;

  std::unique_ptr<pe::TResourceModule> fModule;
  std::vector<TTypeItem> fTypes;
  std::vector<std::unique_ptr<TBLResourceBookmark>> fBookmarks;
};

}  // namespace bl
