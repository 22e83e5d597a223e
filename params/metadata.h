// Metadata containers owned by the image parameters: the JPEG markers kept
// from a file, the IPTC records, and the maker-note handler of the EXIF
// block. Here they are held, cleared and copied; reading them from files
// and writing them back belongs to the JPEG, IPTC and maker-note code.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "params/maker_notes.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"

namespace vcl {
class TBitmap;
}

namespace bl {

class TIOParams;
class TBLBitmap;
class TBLICC;

// Frees a bitmap or an ICC profile held by the parameters and their
// containers; defined where those classes are complete, so that the
// owners' headers need not include them.
struct TBLOwnedFree {
  void operator()(TBLBitmap* P) const noexcept;
  void operator()(TBLICC* P) const noexcept;
};
using TBLBitmapPtr = std::unique_ptr<TBLBitmap, TBLOwnedFree>;
using TBLICCPtr = std::unique_ptr<TBLICC, TBLOwnedFree>;

// A new bitmap holding a copy of Source's pixels, palette and alpha
// channel (in its own storage); nullptr for a null Source.
TBLBitmapPtr CloneBitmap(TBLBitmap* Source);

// ---- JPEG markers -------------------------------------------------------

// The APPn and COM markers of a JPEG file, in file order: each marker's
// type byte (225 APP1, 226 APP2, 254 COM...) and its bytes without the
// marker code and length word. A marker holds at most 65535 bytes.
// Indexes outside the list raise vcl::EListError.
class TBLMarkerList : public vcl::TObject {
public:
  TBLMarkerList() = default;
  TBLMarkerList(const TBLMarkerList&) = delete;
  TBLMarkerList& operator=(const TBLMarkerList&) = delete;
  ~TBLMarkerList() override;

  int32_t Count() const { return static_cast<int32_t>(fData.size()); }

  // Each copies DataLen bytes from Data (none for a null Data).
  int32_t AddMarker(uint8_t Marker, const void* Data, uint16_t DataLen);
  // Idx may be Count (appends).
  void InsertMarker(int32_t Idx, const void* Data, uint8_t Marker, uint16_t DataLen);
  void SetMarker(int32_t Idx, uint8_t Marker, const void* Data, uint16_t DataLen);

  uint8_t GetMarkerType(int32_t Idx) const;
  uint16_t GetMarkerLength(int32_t Idx) const;
  // nullptr for a marker without bytes.
  const uint8_t* GetMarkerData(int32_t Idx) const;
  // The marker's own stream, positioned at 0.
  vcl::TMemoryStream* GetMarkerStream(int32_t Idx) const;

  // The first marker of the type, -1 when none.
  int32_t IndexOf(uint8_t Marker) const;
  void DeleteMarker(int32_t Idx);
  void DeleteMarkerInstances(uint8_t MarkerType);
  void Clear();
  // Deletes every marker whose type is not one of Types.
  void ClearExcept(std::initializer_list<uint8_t> Types);

  // Clear, then a copy of every marker in order; nothing for a null Source.
  void Assign(const TBLMarkerList* Source);

  // By type; ICC chunks (APP2 "ICC_PROFILE") by their sequence byte; the
  // EXIF APP1 marker first among the APP1 markers.
  void Sort();

  // The form inside the parameter stream: a 0 byte, the count, then per
  // marker its type, length and bytes. Loading clears first.
  void SaveToStream(vcl::TStream& Stream) const;
  void LoadFromStream(vcl::TStream& Stream);

private:
  void CheckIndex(int32_t Idx, bool AllowEnd = false) const;

  std::vector<std::unique_ptr<vcl::TMemoryStream>> fData;
  std::vector<uint8_t> fType;
};

// ---- IPTC records -------------------------------------------------------

struct TBLIPTCInfo {
  int32_t RecordNumber = 0;
  int32_t DataSet = 0;
  int32_t Length = 0;
};

// IPTC-IIM records: record and dataset numbers with their bytes. Indexes
// outside the list raise vcl::EListError, except where a default is given.
class TBLIPTCInfoList : public vcl::TObject {
public:
  TBLIPTCInfoList() = default;
  TBLIPTCInfoList(const TBLIPTCInfoList&) = delete;
  TBLIPTCInfoList& operator=(const TBLIPTCInfoList&) = delete;
  ~TBLIPTCInfoList() override;

  int32_t Count() const { return static_cast<int32_t>(fInfo.size()); }
  // Set by every change made through the list's operations.
  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool Value) { fUserChanged = Value; }

  // Value is the record's bytes as they are stored (an 8-bit string).
  int32_t AddStringItem(int32_t ARecordNumber, int32_t ADataSet, const std::string& Value);
  int32_t AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, const void* Buffer, int32_t BufferLength);
  void InsertStringItem(int32_t Idx, int32_t ARecordNumber, int32_t ADataSet, const std::string& Value);

  // The bytes as text from Windows-1252; empty outside the list.
  std::string GetStrings(int32_t Idx) const;
  // Stores the text in Windows-1252.
  void SetStrings(int32_t Idx, const std::string& Value);

  // nullptr and 0 outside the list (and for a record without bytes).
  const uint8_t* GetItemData(int32_t Idx) const;
  int32_t GetItemLength(int32_t Idx) const;
  int32_t GetRecordNumber(int32_t Idx) const;
  void SetRecordNumber(int32_t Idx, int32_t Value);
  int32_t GetDataSet(int32_t Idx) const;
  void SetDataSet(int32_t Idx, int32_t Value);

  int32_t IndexOf(int32_t ARecordNumber, int32_t ADataSet) const;
  void DeleteItem(int32_t Idx);
  void Clear();
  // Clear, then a copy of every record; nothing for a null Source.
  void Assign(const TBLIPTCInfoList* Source);

  // The IPTC-IIM datasets, behind the 26-byte "Photoshop 3.0" resource
  // header with WriteHeader, else after the record-version dataset; empty
  // for an empty list.
  std::vector<uint8_t> SaveToStandardBuffer(bool WriteHeader) const;
  // Clear, then the datasets of Buffer; True when at least one was read.
  bool LoadFromStandardBuffer(const void* Buffer, int32_t BufferLength);

  // The form inside the parameter stream: Int32 0, the count, then per
  // record its numbers, length and bytes.
  void SaveToStream(vcl::TStream& Stream) const;
  void LoadFromStream(vcl::TStream& Stream);

private:
  void CheckIndex(int32_t Idx, bool AllowEnd = false) const;
  void Store(int32_t Idx, const void* Buffer, int32_t Length);

  std::vector<TBLIPTCInfo> fInfo;
  std::vector<std::vector<uint8_t>> fBuffer;
  bool fUserChanged = false;
};

// Copies the EXIF group of Source into Dest: the present-tag list, the
// thumbnail (only with CopyBitmap: Dest's is freed and replaced by a copy
// of Source's when it has one), EXIF_HasEXIFData, every EXIF and GPS field
// (EXIF_Orientation through its setter, so that TIFF_Orientation follows,
// and the fields that keep the present-tag list through their setters) and
// the maker note.
void CopyEXIFParams(const TIOParams& Source, TIOParams& Dest, bool CopyBitmap);

// ---- EXIF, XMP and helpers ----------------------------------------------

// Length >= 4 and the text up to the first zero byte is "Exif".
bool IsEXIFMarkerData(const void* Data, int32_t Length);

// The XMP packet behind the namespace signature of an APP1 segment;
// nullptr when Data does not start with it.
const uint8_t* FindXMPPacket(const void* Data, int32_t Length);
// Params.XMP_Info takes the packet; False when there is none.
bool ReadXMPPacket(const void* Data, int32_t Length, TIOParams& Params);
// The 29-byte signature followed by Params.XMP_Info.
std::vector<uint8_t> BuildXMPPacket(const TIOParams& Params);

// Turns a bitmap upright by its EXIF orientation (2 to 8; others do
// nothing).
void ApplyEXIFOrientation(TBLBitmap& Bitmap, int32_t Orientation);

// The position of a TIFF header embedded in the stream (camera raw, JPEG
// with EXIF), searched from the current position; -1 when none. The
// position is restored.
int64_t FindTIFFHeader(vcl::TStream& Stream);

// The page count of a PDF through the engine the settings choose; the
// position is restored.
int32_t CountPDFPages(vcl::TStream& Stream, const std::string& Password);
int32_t CountPDFFilePages(const std::string& FileName, const std::string& Password);

// Dest (bl8p) takes the colour table of an 8-bit palette Source.
void CopyTBitmapPalette(const vcl::TBitmap& Source, TBLBitmap& Dest);

}  // namespace bl
