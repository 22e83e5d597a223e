// TIFF directories as TIFF files, EXIF blocks, maker notes and annotation
// storage hold them: a reader for one image file directory (classic or
// BigTIFF) with typed value access, a writer that collects entries while
// their out-of-line data goes to a stream, and a small tag reader over a
// file or stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/streams.h"

namespace bl {

// Bytes per value of a TIFF field type (1 BYTE .. 18 IFD8); 0 for any
// other type.
int32_t TIFFFieldTypeSize(int32_t Type);

// What the first bytes of a TIFF structure say.
struct TTIFFHeaderFields {
  bool LittleEndian = true;
  uint16_t Version = 0;   // 42; 43 BigTIFF; other magics are the caller's to judge
  bool BigTIFF = false;
  int64_t FirstIFD = 0;   // counted from the header
  int32_t Length = 8;     // 16 for BigTIFF
};

// The one reader of a TIFF header, at the stream's position: "II" or "MM",
// the version in that order, then the first directory's offset. With
// AllowBigTIFF, version 43 must be followed by 8 and 0 and an 8-byte
// offset (below 2^63); without it every version has a 4-byte offset.
// Reads the header's bytes only; False when the order is neither, the
// bytes end first or the BigTIFF fields are wrong. The version is not
// judged: EXIF blocks, camera raw and HD Photo use magics of their own.
bool ReadTIFFHeaderFields(vcl::TStream& Stream, bool AllowBigTIFF, TTIFFHeaderFields& Header);
// The same over bytes in memory (Size of them).
bool ParseTIFFHeaderFields(const uint8_t* Bytes, size_t Size, bool AllowBigTIFF, TTIFFHeaderFields& Header);

// A classic entry in host byte order: tag, field type, count, and the raw
// value field (an offset when the value does not fit in it).
struct TTIFFIFDEntry {
  uint16_t Tag = 0;
  uint16_t DataType = 0;
  int32_t DataNum = 0;
  uint32_t DataPos = 0;
};

// A BigTIFF entry: 64-bit count and value field.
struct TTIFFBigIFDEntry {
  uint16_t Tag = 0;
  uint16_t DataType = 0;
  int64_t DataNum = 0;
  uint64_t DataPos = 0;
};

// One directory of a chain as the walk meets it. Positions are the
// stream's; Offset is the value the link to it holds.
struct TTIFFChainDirectory {
  int64_t Offset = 0;
  int64_t EntriesAt = 0;   // the first entry
  int64_t EntryCount = 0;
  int64_t LinkAt = 0;      // its next-directory link
  int64_t Next = -1;       // the link's value; -1 when the link is not there
};

// The one walk of a directory chain that every page count and page list
// follows. From Offset (counted from StreamBase): an empty directory is
// passed over uncounted; one whose entries run past the stream's end, or
// whose link is missing, ends the walk uncounted; a link below 8, past the
// end or back to a directory already met ends it after the directory.
// Visit sees each directory whose entries lie inside, with the number
// counted before it; answering False ends the walk there, uncounted.
// Answers the number of directories counted.
int32_t WalkTIFFDirectoryChain(vcl::TStream& Stream, int64_t StreamBase, bool LittleEndian, bool IsBigTIFF,
                               int64_t Offset,
                               const std::function<bool(int32_t Index, const TTIFFChainDirectory& Directory)>& Visit);

// Reads one directory of a TIFF structure and decodes its values. Every
// offset counts from StreamBase. A corrupt directory never makes the
// reader read outside the stream: counts, offsets and chains are checked
// against the stream size.
class TBLTIFFIFDReader {
public:
  // Set by the user before ReadIFD.
  bool LittleEndian = true;
  vcl::TStream* Stream = nullptr;  // not owned
  int64_t StreamBase = 0;
  bool IsBigTIFF = false;
  int32_t DataPosSize = 4;  // 4 classic, 8 BigTIFF

  // The entries of the loaded directory (only one of the two is used).
  std::vector<TTIFFIFDEntry> IFD;
  std::vector<TTIFFBigIFDEntry> BigIFD;
  int32_t NumTags = 0;

  // Walks the directory chain from Offset, counting the directories into
  // ImageCount, and loads the entries of directory ImageIndex (0-based).
  // True when that directory was loaded.
  bool ReadIFD(int32_t ImageIndex, int64_t Offset, int32_t& ImageCount);
  // Loads the entries of the directory at Offset alone, without following
  // its link. False when it is empty or its entries run past the end.
  bool ReadIFDAt(int64_t Offset);

  void Clear();
  void Assign(const TBLTIFFIFDReader& Source);

  // Index of the first entry with the tag, -1 when none.
  int32_t FindTAG(uint16_t TagID) const;
  // Count, type and raw value field of an entry; 0 when nothing is loaded.
  int64_t GetDataNum(int32_t TagIndex) const;
  int32_t GetDataType(int32_t TagIndex) const;
  int64_t GetDataPos(int32_t TagIndex) const;
  // Count times the type's size.
  int64_t GetDataLengthInBytes(int32_t TagIndex) const;
  // The DataIndex-th value as raw bits in host order (a RATIONAL holds the
  // numerator in the low and the denominator in the high 32 bits); 0 past
  // the count or outside the stream.
  int64_t GetItem(int32_t TagIndex, int64_t DataIndex) const;

  // Def when the tag is missing or holds fewer than Idx + 1 values; a
  // RATIONAL gives the truncated quotient.
  int64_t ReadInteger(uint16_t TagID, int64_t Idx, int64_t Def) const;
  // Numerator / denominator (signed halves; a denominator 0 counts as 1);
  // Default as for ReadInteger.
  double ReadRational(uint16_t TagID, int64_t Idx, double Default) const;
  // The same with unsigned halves.
  double ReadURational(uint16_t TagID, int64_t Idx, double Default) const;
  // Every value of the tag; empty when it is missing.
  std::vector<int64_t> ReadArrayIntegers(uint16_t TagID) const;
  // The tag's bytes (count x type size); empty when missing or not inside
  // the stream.
  std::vector<uint8_t> ReadRawDataAsArrayOfByte(uint16_t TagID) const;
  // The bytes as a new stream at position 0: memory below 1 MiB, else a
  // temporary file ("~bltrea"). nullptr when missing or not inside.
  std::unique_ptr<vcl::TStream> ReadRawDataAsStream(uint16_t TagID) const;
  // The bytes; empty (and Size 0) when missing or not inside the stream.
  std::vector<uint8_t> ReadRawData(uint16_t TagID, int64_t& Size) const;
  // Count characters taken value by value; with TruncToEZ cut before the
  // first zero. Empty when missing or not inside the stream.
  std::string ReadString(uint16_t TagID, bool TruncToEZ) const;
  // UTF-16 text, low byte first whatever the byte order, as UTF-8; the
  // terminating zero character is not part of it.
  std::string ReadWideString(uint16_t TagID) const;

private:
  // Reads the entries of Directory into IFD or BigIFD.
  bool LoadEntries(const TTIFFChainDirectory& Directory);
};

// One entry collected by the writer.
struct TIFFTAG {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  int32_t DataNum = 0;
  uint32_t DataPos = 0;
};

// Collects the entries of a directory; values that do not fit in an entry
// are written to Stream at an even position as the tag is added (short
// writes set Aborting). Tag lists of WriteIfInList: a null list writes
// always, else only tags in it.
class TBLTIFFIFDWriter {
public:
  std::vector<TIFFTAG> Items;

  int32_t Count() const { return static_cast<int32_t>(Items.size()); }
  void AddTag(uint16_t IdTag, uint16_t DataType, int32_t DataNum, uint32_t DataPos);
  const TIFFTAG& GetTag(int32_t Index) const { return Items.at(static_cast<size_t>(Index)); }
  // Sorts by tag ascending (stable).
  void ReorderTags();

  void WriteSingleLong(uint16_t Tag, uint32_t Val);
  void WriteSingleShort(uint16_t Tag, uint16_t Val, const std::vector<int32_t>* WriteIfInList = nullptr);
  void WriteSingleUndefined(uint16_t Tag, uint8_t Val, const std::vector<int32_t>* WriteIfInList = nullptr);
  void WriteSingleByte(uint16_t Tag, uint8_t Val);
  // Up to 4 bytes packed in the entry, count = length (no terminator).
  void WriteMiniString(uint16_t Tag, const std::string& S);
  void WriteMiniByteString(uint16_t Tag, const std::string& S);
  // Empty: nothing; up to 4 characters: in the entry; longer: ASCII with a
  // terminating zero out of line.
  void WriteString(vcl::TStream& Stream, uint16_t Tag, const std::string& S, bool& Aborting);
  // S is UTF-8; stored as UTF-16 (BYTE) with two zero bytes.
  void WriteWideString(vcl::TStream& Stream, uint16_t Tag, const std::string& S, bool& Aborting);
  void WriteSingleRational(vcl::TStream& Stream, uint16_t Tag, double Value, bool& Aborting,
                           const std::vector<int32_t>* WriteIfInList = nullptr);
  void WriteMultiRational(vcl::TStream& Stream, uint16_t Tag, const std::vector<double>& Values, bool& Aborting);
  void WriteArrayOfByte(vcl::TStream& Stream, uint16_t Tag, uint16_t DataType, const std::vector<uint8_t>& Buffer,
                        bool& Aborting);
  void WriteStream(vcl::TStream& Stream, uint16_t Tag, uint16_t DataType, vcl::TStream* InStream, bool& Aborting);
  void WriteMultiLongEx(vcl::TStream& Stream, uint16_t Tag, const uint32_t* Arr, int32_t ArrayLen, bool& Aborting);
  void WriteMultiShort(vcl::TStream& Stream, uint16_t Tag, const std::vector<uint16_t>& Vals, bool& Aborting);
};

// The getters by tag id of one loaded directory, for the tag reader and
// the maker-note handler: missing tags give the default, 0 or empty.
class TBLTIFFTagGetters {
public:
  int64_t GetInteger(uint16_t Tag) const;
  int64_t GetIntegerIndexed(uint16_t Tag, int64_t Index) const;
  double GetRational(uint16_t Tag, double Default) const;
  double GetRationalIndexed(uint16_t Tag, int64_t Index, double Default) const;
  std::string GetString(uint16_t Tag) const;
  std::string GetMiniString(uint16_t Tag) const;
  std::vector<uint8_t> GetRawData(uint16_t Tag) const;
  std::vector<int64_t> GetIntegerArray(uint16_t Tag) const;
  // The field type, 0 when missing.
  int32_t GetDataType(uint16_t Tag) const;
  // Bytes, 0 when missing.
  int64_t TagLength(uint16_t Tag) const;
  bool TagExists(uint16_t Tag) const;

protected:
  TBLTIFFTagGetters() : fIFD(std::make_unique<TBLTIFFIFDReader>()) {}
  ~TBLTIFFTagGetters() = default;

  std::unique_ptr<TBLTIFFIFDReader> fIFD;
};

// The tags of one directory of a TIFF file or stream through simple
// getters (missing tags give the default, 0 or empty).
class TBLTIFTagsReader : public TBLTIFFTagGetters {
public:
  // Opens the file read-only and loads directory ImageIndex.
  static std::unique_ptr<TBLTIFTagsReader> CreateFromFile(const std::string& FileName, int32_t ImageIndex);
  // The same on a caller's stream (read from its current position).
  static std::unique_ptr<TBLTIFTagsReader> CreateFromStream(vcl::TStream& Stream, int32_t ImageIndex);
  // The directory at the offset held by tag IFDTag of TagReader, on the
  // same stream and byte order.
  static std::unique_ptr<TBLTIFTagsReader> CreateFromIFD(const TBLTIFTagsReader& TagReader, uint16_t IFDTag);

  TBLTIFTagsReader(const TBLTIFTagsReader&) = delete;
  TBLTIFTagsReader& operator=(const TBLTIFTagsReader&) = delete;
  ~TBLTIFTagsReader();

  // Number of directories found.
  int32_t ImageCount() const { return fNumi; }

  const TBLTIFFIFDReader& IFDReader() const { return *fIFD; }

private:
  TBLTIFTagsReader();

  std::unique_ptr<vcl::TStream> fFileStream;
  vcl::TStream* fStream = nullptr;
  int32_t fNumi = 0;
};

}  // namespace bl
