// Camera maker notes: the private directory a camera stores in the EXIF
// MakerNote tag. The handler recognises the maker by its signature, copies
// the directory and its data into a self-contained stream whose tags the
// directory reader reads, keeps the raw bytes too, and writes the note
// back at another position. The relocator shifts the absolute offsets of
// a maker note copied to a new place in a stream.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "params/tiff_ifd.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"

namespace bl {

// How the data offsets of a maker note are counted.
enum TBLMakerNoteBase : uint8_t { blmnAbsolute, blmnTIFFHeader, blmnEXIFSegment };
// What follows a maker's signature.
enum TBLMakerNoteHeaderType : uint8_t { blmnNONE, blmnTIFF, blmnIFDOFFSET };
enum TBLMakerNoteByteOrder : uint8_t { blboFromEXIF, blboFromTIFFHeader, blboLittleEndian, blboBigEndian };

// One row of the maker table; the default is the row used when no
// signature matches.
struct TBLEXIFMakerNoteDeviceInfo {
  std::string signature;
  int32_t sigbypass = 0;
  TBLMakerNoteBase base = blmnAbsolute;
  TBLMakerNoteHeaderType headerType = blmnNONE;
  std::array<uint8_t, 8> TIFFHeader{};
  TBLMakerNoteByteOrder byteOrder = blboFromEXIF;
};

// Called for each entry while a maker note is parsed: the entry's absolute
// stream position, the byte order and the 12 entry bytes as stored.
using TBLMakerNoteAddTagFunc =
    std::function<void(int64_t EntryPosition, bool LittleEndian, const uint8_t* Entry)>;

// The maker note of the current image: its raw bytes, the matched maker
// row and the normalised directory (entry count, entries in host order,
// then their data; an entry's value field holds its data's position).
class TBLTagsHandler : public vcl::TObject, public TBLTIFFTagGetters {
public:
  TBLTagsHandler();
  TBLTagsHandler(const TBLTagsHandler&) = delete;
  TBLTagsHandler& operator=(const TBLTagsHandler&) = delete;
  ~TBLTagsHandler() override;

  // Frees the raw bytes, takes the no-match row, empties the directory and
  // goes back to little-endian.
  void Clear();
  // Copies the directory, the byte order, the raw bytes and the row, then
  // Update; nothing for a null Source.
  void Assign(const TBLTagsHandler* Source);

  // nullptr when there are none.
  const uint8_t* UnparsedData() const { return fUnparsedData.empty() ? nullptr : fUnparsedData.data(); }
  int32_t UnparsedDataLength() const { return static_cast<int32_t>(fUnparsedData.size()); }
  // Replaces the raw bytes with a copy of Length bytes; nullptr frees them.
  void SetUnparsedData(const void* Data, int32_t Length);

  vcl::TMemoryStream* Data() const { return fData.get(); }
  const TBLEXIFMakerNoteDeviceInfo& EXIFMakerInfo() const { return fEXIFMakerInfo; }
  void SetEXIFMakerInfo(const TBLEXIFMakerNoteDeviceInfo& Value) { fEXIFMakerInfo = Value; }
  // The byte order the directory's entries are read in.
  bool LittleEndian() const { return fLittleEndian; }
  void SetLittleEndian(bool Value) { fLittleEndian = Value; }

  // Clear, then keep Size raw bytes from the stream's position.
  void ReadFromStreamUnparse(vcl::TStream& Stream, int32_t Size);
  // Parses a maker note of Size bytes at the stream's position. False when
  // it cannot be parsed (the directory stays empty; the raw bytes too with
  // ClearOnFail).
  bool ReadFromStream(vcl::TStream& Stream, int32_t Size, bool LittleEndian, int64_t EXIFSegmentPos,
                      bool ClearOnFail, const TBLMakerNoteAddTagFunc& AddTagFunc = nullptr);
  // Writes the maker note at the stream's position; its length, or 0 when
  // it would be 65001 bytes or longer (then nothing stays written).
  int32_t WriteToStream(vcl::TStream& Stream, int64_t EXIFSegmentPos);
  // Reloads the directory reader from Data.
  void Update();

private:
  std::vector<uint8_t> fUnparsedData;
  TBLEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
  std::unique_ptr<vcl::TMemoryStream> fData;
  bool fLittleEndian = true;
};

// Shifts the absolute data offsets of the maker note at Position in Stream
// by Offset, in the stream's byte order.
class TBLTagsHandlerRelocator {
public:
  TBLTagsHandlerRelocator(vcl::TStream& Stream, int64_t Position, int64_t Offset, bool LittleEndian);
  void Relocate();

private:
  vcl::TStream& fStream;
  int64_t fPosition;
  int64_t fOffset;
  bool fLittleEndian;
  TBLTagsHandler fTagsHandler;
};

}  // namespace bl
