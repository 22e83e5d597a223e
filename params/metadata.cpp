#include "params/metadata.h"

#include <algorithm>
#include <cstring>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "foundation/defs.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

void TBLOwnedFree::operator()(TBLBitmap* P) const noexcept { delete P; }
void TBLOwnedFree::operator()(TBLICC* P) const noexcept { delete P; }

TBLBitmapPtr CloneBitmap(TBLBitmap* Source) {
  if (Source == nullptr) return nullptr;
  TBLBitmapPtr copy(new TBLBitmap());
  if (!CopyBitmapImage(*Source, *copy, true)) throw vcl::EOutOfMemory(vcl::rtlconsts::SOutOfMemory);
  return copy;
}

namespace {

[[noreturn]] void RaiseIndex(int32_t Idx) {
  throw vcl::EListError(vcl::Format(vcl::rtlconsts::SListIndexError, {Idx}));
}

std::unique_ptr<vcl::TMemoryStream> StreamOf(const void* Data, int64_t Length) {
  auto ms = std::make_unique<vcl::TMemoryStream>();
  if (Data != nullptr && Length > 0) {
    ms->WriteBuffer(Data, Length);
    ms->SetPosition(0);
  }
  return ms;
}

}  // namespace

// ---- TBLMarkerList ------------------------------------------------------

TBLMarkerList::~TBLMarkerList() = default;

void TBLMarkerList::CheckIndex(int32_t Idx, bool AllowEnd) const {
  if (Idx < 0 || Idx > Count() || (Idx == Count() && !AllowEnd)) RaiseIndex(Idx);
}

int32_t TBLMarkerList::AddMarker(uint8_t Marker, const void* Data, uint16_t DataLen) {
  fData.push_back(StreamOf(Data, DataLen));
  fType.push_back(Marker);
  return Count() - 1;
}

void TBLMarkerList::InsertMarker(int32_t Idx, const void* Data, uint8_t Marker, uint16_t DataLen) {
  CheckIndex(Idx, true);
  fData.insert(fData.begin() + Idx, StreamOf(Data, DataLen));
  fType.insert(fType.begin() + Idx, Marker);
}

void TBLMarkerList::SetMarker(int32_t Idx, uint8_t Marker, const void* Data, uint16_t DataLen) {
  CheckIndex(Idx);
  fData[static_cast<size_t>(Idx)] = StreamOf(Data, DataLen);
  fType[static_cast<size_t>(Idx)] = Marker;
}

uint8_t TBLMarkerList::GetMarkerType(int32_t Idx) const {
  CheckIndex(Idx);
  return fType[static_cast<size_t>(Idx)];
}

uint16_t TBLMarkerList::GetMarkerLength(int32_t Idx) const {
  CheckIndex(Idx);
  return static_cast<uint16_t>(fData[static_cast<size_t>(Idx)]->Size());
}

const uint8_t* TBLMarkerList::GetMarkerData(int32_t Idx) const {
  CheckIndex(Idx);
  vcl::TMemoryStream& ms = *fData[static_cast<size_t>(Idx)];
  return ms.Size() > 0 ? static_cast<const uint8_t*>(ms.Memory()) : nullptr;
}

vcl::TMemoryStream* TBLMarkerList::GetMarkerStream(int32_t Idx) const {
  CheckIndex(Idx);
  vcl::TMemoryStream* ms = fData[static_cast<size_t>(Idx)].get();
  ms->SetPosition(0);
  return ms;
}

int32_t TBLMarkerList::IndexOf(uint8_t Marker) const {
  auto it = std::find(fType.begin(), fType.end(), Marker);
  return it == fType.end() ? -1 : static_cast<int32_t>(it - fType.begin());
}

void TBLMarkerList::DeleteMarker(int32_t Idx) {
  CheckIndex(Idx);
  fData.erase(fData.begin() + Idx);
  fType.erase(fType.begin() + Idx);
}

void TBLMarkerList::DeleteMarkerInstances(uint8_t MarkerType) {
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (fType[static_cast<size_t>(i)] == MarkerType) DeleteMarker(i);
}

void TBLMarkerList::Clear() {
  fData.clear();
  fType.clear();
}

void TBLMarkerList::ClearExcept(std::initializer_list<uint8_t> Types) {
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (std::find(Types.begin(), Types.end(), fType[static_cast<size_t>(i)]) == Types.end()) DeleteMarker(i);
}

void TBLMarkerList::Assign(const TBLMarkerList* Source) {
  if (Source == nullptr || Source == this) return;
  Clear();
  for (int32_t i = 0; i < Source->Count(); ++i) {
    vcl::TMemoryStream& ms = *Source->fData[static_cast<size_t>(i)];
    fData.push_back(StreamOf(ms.Memory(), ms.Size()));
    fType.push_back(Source->fType[static_cast<size_t>(i)]);
  }
}

// ---- TBLIPTCInfoList ----------------------------------------------------

TBLIPTCInfoList::~TBLIPTCInfoList() = default;

void TBLIPTCInfoList::CheckIndex(int32_t Idx, bool AllowEnd) const {
  if (Idx < 0 || Idx > Count() || (Idx == Count() && !AllowEnd)) RaiseIndex(Idx);
}

void TBLIPTCInfoList::Store(int32_t Idx, const void* Buffer, int32_t Length) {
  std::vector<uint8_t>& block = fBuffer[static_cast<size_t>(Idx)];
  if (Buffer != nullptr && Length > 0) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    block.assign(p, p + Length);
  } else {
    block.clear();
  }
  fInfo[static_cast<size_t>(Idx)].Length = static_cast<int32_t>(block.size());
  fUserChanged = true;
}

int32_t TBLIPTCInfoList::AddStringItem(int32_t ARecordNumber, int32_t ADataSet, const std::string& Value) {
  return AddBufferItem(ARecordNumber, ADataSet, Value.data(), static_cast<int32_t>(Value.size()));
}

int32_t TBLIPTCInfoList::AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, const void* Buffer,
                                       int32_t BufferLength) {
  fInfo.push_back({ARecordNumber, ADataSet, 0});
  fBuffer.emplace_back();
  Store(Count() - 1, Buffer, BufferLength);
  return Count() - 1;
}

void TBLIPTCInfoList::InsertStringItem(int32_t Idx, int32_t ARecordNumber, int32_t ADataSet,
                                       const std::string& Value) {
  CheckIndex(Idx, true);
  fInfo.insert(fInfo.begin() + Idx, TBLIPTCInfo{ARecordNumber, ADataSet, 0});
  fBuffer.emplace(fBuffer.begin() + Idx);
  Store(Idx, Value.data(), static_cast<int32_t>(Value.size()));
}

std::string TBLIPTCInfoList::GetStrings(int32_t Idx) const {
  if (Idx < 0 || Idx >= Count()) return {};
  const std::vector<uint8_t>& block = fBuffer[static_cast<size_t>(Idx)];
  return vcl::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
}

void TBLIPTCInfoList::SetStrings(int32_t Idx, const std::string& Value) {
  CheckIndex(Idx);
  const std::string bytes = vcl::Utf8ToAnsi(Value);
  Store(Idx, bytes.data(), static_cast<int32_t>(bytes.size()));
}

const uint8_t* TBLIPTCInfoList::GetItemData(int32_t Idx) const {
  if (Idx < 0 || Idx >= Count() || fBuffer[static_cast<size_t>(Idx)].empty()) return nullptr;
  return fBuffer[static_cast<size_t>(Idx)].data();
}

int32_t TBLIPTCInfoList::GetItemLength(int32_t Idx) const {
  if (Idx < 0 || Idx >= Count()) return 0;
  return fInfo[static_cast<size_t>(Idx)].Length;
}

int32_t TBLIPTCInfoList::GetRecordNumber(int32_t Idx) const {
  CheckIndex(Idx);
  return fInfo[static_cast<size_t>(Idx)].RecordNumber;
}

void TBLIPTCInfoList::SetRecordNumber(int32_t Idx, int32_t Value) {
  CheckIndex(Idx);
  fInfo[static_cast<size_t>(Idx)].RecordNumber = Value;
  fUserChanged = true;
}

int32_t TBLIPTCInfoList::GetDataSet(int32_t Idx) const {
  CheckIndex(Idx);
  return fInfo[static_cast<size_t>(Idx)].DataSet;
}

void TBLIPTCInfoList::SetDataSet(int32_t Idx, int32_t Value) {
  CheckIndex(Idx);
  fInfo[static_cast<size_t>(Idx)].DataSet = Value;
  fUserChanged = true;
}

int32_t TBLIPTCInfoList::IndexOf(int32_t ARecordNumber, int32_t ADataSet) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const TBLIPTCInfo& info = fInfo[static_cast<size_t>(i)];
    if (info.RecordNumber == ARecordNumber && info.DataSet == ADataSet) return i;
  }
  return -1;
}

void TBLIPTCInfoList::DeleteItem(int32_t Idx) {
  CheckIndex(Idx);
  fInfo.erase(fInfo.begin() + Idx);
  fBuffer.erase(fBuffer.begin() + Idx);
  fUserChanged = true;
}

void TBLIPTCInfoList::Clear() {
  fInfo.clear();
  fBuffer.clear();
  fUserChanged = true;
}

void TBLIPTCInfoList::Assign(const TBLIPTCInfoList* Source) {
  if (Source == nullptr || Source == this) return;
  fInfo = Source->fInfo;
  fBuffer = Source->fBuffer;
  fUserChanged = true;
}

// ---- EXIF, XMP and helpers ----------------------------------------------

bool IsEXIFMarkerData(const void* Data, int32_t Length) {
  if (Data == nullptr || Length < 4) return false;
  const auto* p = static_cast<const uint8_t*>(Data);
  // The text up to the first zero byte, within Length.
  return std::memcmp(p, "Exif", 4) == 0 && (Length == 4 || p[4] == 0);
}

void ApplyEXIFOrientation(TBLBitmap&, int32_t Orientation) {
  if (Orientation < 2 || Orientation > 8) return;
  throw EBLException("EXIF orientation is not available in this build");
}

}  // namespace bl
