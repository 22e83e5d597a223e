// TBLTIFFHandler: edits TIFF files page by page and tag by tag without
// decoding their images. Every directory of a stream is loaded as a list of
// 12-byte entries kept in the content's byte order, together with the data
// they own (out-of-line values, strips, tiles, an embedded JPEG stream and
// the EXIF, GPS, interoperability and SubIFD directories), and written back
// as a new TIFF. Also the EXIF injection into a page of a TIFF file, which
// copies tags between two handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "foundation/progress.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"

namespace vcl {
class TBitmap;
}

namespace bl {

class TBLBitmap;
class TBLViewLink;
class TIOParams;
class TPelmoraIO;

// The TIFF field types an entry can have.
enum TBLTagType : uint8_t {
  ttUnknown, ttByte, ttAscii, ttShort, ttLong, ttRational, ttSByte, ttUndefined, ttSShort, ttSLong, ttSRational,
  ttFloat, ttDouble, ttLongOffset
};

// A tag value as the handler hands it out and takes it: nothing, an
// integer, a floating-point number or 8-bit text.
using TBLTagValue = std::variant<std::monostate, int64_t, double, std::string>;

class TBLTIFFHandler : public vcl::TObject {
public:
  using TNotifyEvent = std::function<void(vcl::TObject* Sender)>;

  TBLTIFFHandler();
  explicit TBLTIFFHandler(const std::string& FileName);
  explicit TBLTIFFHandler(vcl::TStream& Stream);
  ~TBLTIFFHandler() override;
  TBLTIFFHandler(const TBLTIFFHandler&) = delete;
  TBLTIFFHandler& operator=(const TBLTIFFHandler&) = delete;

  int32_t PageCount() const { return static_cast<int32_t>(fPages.size()); }
  bool LittleEndian() const { return !fBigEndian; }
  uint16_t Version() const { return fVersion; }
  void SetVersion(uint16_t Value) { fVersion = Value; }
  const TBLProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TBLProgressEvent Value) { fOnProgress = std::move(Value); }
  const TNotifyEvent& OnFinishWork() const { return fOnFinishWork; }
  void SetOnFinishWork(TNotifyEvent Value) { fOnFinishWork = std::move(Value); }

  // ---- Whole files
  // False when the file is missing or the stream is no TIFF (the handler
  // is empty then). A BigTIFF raises EBLException and changes nothing.
  bool ReadFile(const std::string& FileName);
  bool ReadStream(vcl::TStream& Stream);
  // Adds the stream's pages from pageIndex (0..PageCount) on. Content of
  // the other byte order raises EBLException and changes nothing.
  bool InsertTIFFStream(vcl::TStream& Stream, int32_t pageIndex);
  bool InsertTIFFFile(const std::string& FileName, int32_t pageIndex);
  // Any image the I/O component loads, saved as TIFF first.
  bool InsertPageAsStream(vcl::TStream& Stream, int32_t pageIndex);
  bool InsertPageAsFile(const std::string& FileName, int32_t pageIndex);
  // The image of a view, of an I/O component or a bitmap; nullptr raises
  // EBLException "Unknown image type".
  bool InsertPageAsImage(TBLViewLink* View, int32_t pageIndex);
  bool InsertPageAsImage(TPelmoraIO* IO, int32_t pageIndex);
  bool InsertPageAsImage(TBLBitmap* Bitmap, int32_t pageIndex);
  // Every page, or only page `page` when 0 <= page < PageCount.
  void WriteStream(vcl::TStream& Stream, int32_t page = -1);
  void WriteFile(const std::string& FileName, int32_t page = -1);
  // Decodes one page; nullptr raises EBLException "Invalid Destination".
  bool GetPageBitmap(TBLBitmap* Dest, int32_t Page);
  bool GetPageBitmap(vcl::TBitmap* Dest, int32_t Page);
  void Clear();

  // ---- Pages
  int32_t GetPagesCount() const { return PageCount(); }
  int32_t InsertPage(int32_t pageIndex);
  int32_t InsertPage(int32_t pageIndex, TBLTIFFHandler& sourceHandler, int32_t sourcePage);
  void DeletePage(int32_t pageIndex);
  void ExchangePage(int32_t Index1, int32_t Index2);
  void MovePage(int32_t CurIndex, int32_t NewIndex);

  // ---- Tags
  int32_t GetTagsCount(int32_t pageIndex) const;
  int32_t FindTag(int32_t pageIndex, uint16_t tagCode) const;
  int32_t GetTagCode(int32_t pageIndex, int32_t tagIndex) const;
  TBLTagType GetTagType(int32_t pageIndex, int32_t tagIndex) const;
  int64_t GetTagLength(int32_t pageIndex, int32_t tagIndex) const;
  int64_t GetTagLengthInBytes(int32_t pageIndex, int32_t tagIndex) const;
  int32_t GetInteger(int32_t pageIndex, int32_t tagIndex, int32_t arrayIndex) const;
  double GetFloat(int32_t pageIndex, int32_t tagIndex, int32_t arrayIndex) const;
  std::string GetString(int32_t pageIndex, int32_t tagIndex) const;
  TBLTagValue GetValue(int32_t pageIndex, int32_t tagIndex, int32_t arrayIndex) const;
  // Address of the element (nullptr past the data); valid until the
  // entry changes.
  const void* GetValueRAW(int32_t pageIndex, int32_t tagIndex, int32_t arrayIndex) const;
  // Replace the page's entry of that code. The codes of offsets and
  // sub-directory entries raise EBLException: their values are the
  // handler's own.
  void SetValue(int32_t pageIndex, uint16_t tagCode, TBLTagType tagType, const TBLTagValue& value);
  void SetValueRAW(int32_t pageIndex, uint16_t tagCode, TBLTagType tagType, int32_t dataNum, const void* buffer);
  void DeleteTag(int32_t pageIndex, int32_t tagIndex);
  // Offsets and sub-directory entries keep their codes, and no entry takes
  // one of their codes.
  void ChangeTagCode(int32_t pageIndex, int32_t tagIndex, uint16_t newCode);
  void CopyTag(int32_t srcPageIndex, int32_t srcTagIndex, TBLTIFFHandler& source, int32_t dstPageIndex);
  std::string GetTagDescription(int32_t pageIndex, int32_t tagIndex) const;
  void SaveTagToFile(int32_t pageIndex, int32_t tagIndex, const std::string& fileName);

private:
  // What an entry's value field means.
  enum TEntryKind : uint8_t {
    ekInline,   // the data itself (4 bytes or less)
    ekBlock,    // index of a data block (content order)
    ekOffsets,  // strips, tiles or a JPEG stream: index of the block, or of an array of indices
    ekSubDir    // nested directories: index of the list, or of an array of indices
  };
  struct TEntry {
    uint8_t Raw[12] = {};
    TEntryKind Kind = ekInline;
  };
  using TEntryList = std::vector<TEntry>;
  // An owned block or a nested list; a freed slot stays empty.
  struct TBuffer {
    std::vector<uint8_t> Data;
    std::unique_ptr<TEntryList> List;
  };
  struct TLoadState;

  // Entry fields through the content's byte order.
  uint16_t Get16(const uint8_t* p) const;
  uint32_t Get32(const uint8_t* p) const;
  void Put16(uint8_t* p, uint16_t v) const;
  void Put32(uint8_t* p, uint32_t v) const;
  uint16_t Code(const TEntry& E) const { return Get16(E.Raw); }
  uint16_t Type(const TEntry& E) const { return Get16(E.Raw + 2); }
  uint32_t Count(const TEntry& E) const { return Get32(E.Raw + 4); }
  uint32_t Value(const TEntry& E) const { return Get32(E.Raw + 8); }
  int64_t DataLength(const TEntry& E) const;

  const TEntry* EntryAt(int32_t pageIndex, int32_t tagIndex) const;
  // The entry's data: inline bytes, block or index array.
  const uint8_t* DataOf(const TEntry& E, int64_t& Length) const;
  // The block or list indices of an offsets or sub-directory entry.
  std::vector<uint32_t> ElementIndices(const TEntry& E) const;
  void SetElementIndices(TEntry& E, const std::vector<uint32_t>& Indices);
  uint32_t AddBlock(std::vector<uint8_t> Data);
  uint32_t AddList(std::unique_ptr<TEntryList> List);
  bool IsOffsetsCode(uint16_t Code) const;
  static bool IsSubDirCode(uint16_t Code);
  uint16_t ByteCountCode(uint16_t OffsetsCode) const;
  int64_t ElementInteger(const TEntryList& List, uint16_t Tag, uint32_t Index) const;

  void FreeEntryData(const TEntry& E);
  void DeleteEntry(TEntryList& List, size_t Index);
  void ClearList(TEntryList& List);
  TEntry CopyEntry(const TEntry& E, const TBLTIFFHandler& Source);
  std::unique_ptr<TEntryList> CopyList(const TEntryList& List, const TBLTIFFHandler& Source);
  TEntryList* Page(int32_t pageIndex);
  const TEntryList* Page(int32_t pageIndex) const;
  void SortList(TEntryList& List) const;
  void ReplaceEntry(TEntryList& List, uint16_t Tag, TEntry E);
  TEntry MakeEntry(uint16_t Code, uint16_t Type, uint32_t Count, const uint8_t* Data, int64_t Length);

  // Loading.
  bool CheckHeader(vcl::TStream& Stream, bool Merge, bool& BigEndian, uint16_t& Version, uint32_t& FirstIFD);
  bool LoadChain(vcl::TStream& Stream, uint32_t Offset, int32_t PageIndex, bool Progress);
  bool LoadDirectory(vcl::TStream& Stream, uint32_t Offset, TEntryList& List, TLoadState& State, int32_t Depth,
                     uint32_t& Next);
  void LoadOffsets(vcl::TStream& Stream, TEntryList& List, TLoadState& State);

  // Writing.
  // Writes List's directory at Position (its data after it) and answers
  // where the data ends; NextSlot gets the position of its next offset.
  int64_t WriteDirectory(vcl::TStream& Stream, TEntryList& List, int64_t Position, int64_t& NextSlot);
  void WriteEntryData(vcl::TStream& Stream, const TEntry& E, uint8_t* Slot, int64_t& DataPos, int64_t& JPEGAt);

  bool fBigEndian = false;
  uint16_t fVersion = 42;
  std::vector<std::unique_ptr<TEntryList>> fPages;
  std::vector<TBuffer> fBuffers;
  TBLProgressEvent fOnProgress;
  TNotifyEvent fOnFinishWork;
};

// Copies the EXIF data of Params (the main tags, the EXIF and GPS
// directories) into page PageIndex of a TIFF: from InStream (or the file
// InFileName) to OutStream (or the file OutFileName; the same name edits
// in place). False when nothing was copied.
bool InjectEXIFIntoTIFF(vcl::TStream* InStream, vcl::TStream* OutStream, const std::string& InFileName,
                        const std::string& OutFileName, int32_t PageIndex, TIOParams& Params);

}  // namespace bl
