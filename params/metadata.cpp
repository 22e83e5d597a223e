/*
 * Holds the JPEG markers and IPTC records of an image in memory and provides the helpers that
 * recognise, unpack and build metadata blocks. The marker list and the IPTC list each keep two
 * parallel vectors that grow, shrink and reorder together, so one index addresses both halves of
 * an entry. The IPTC list turns itself into a standard dataset buffer and back, and flags its
 * changes on the way. The free functions below work on caller-owned buffers, bitmaps and streams:
 * they find an XMP packet, turn a bitmap upright, locate an embedded TIFF header and count PDF
 * pages. The two stream searches move the position as they go, and their public entry points put
 * it back, also when an exception passes through.
 */
#include "params/metadata.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "bitmap/rotate_flip.h"
#include "foundation/containers.h"
#include "foundation/defs.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/text_helpers.h"
#include "params/buffered_streams.h"
#include "params/image_params.h"
#include "params/tiff_ifd.h"
#include "platform/graphics/gdi.h"
#include "platform/graphics/graphics.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

// Deleting through an incomplete type would not run the destructor, so these two bodies must stay
// where bitmap.h and icc.h are included.
void TBLOwnedFree::operator()(TBLBitmap* P) const noexcept { delete P; }
void TBLOwnedFree::operator()(TBLICC* P) const noexcept { delete P; }

// The new bitmap is held by the smart pointer before the copy starts, so a failed copy frees it
// when the exception leaves.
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

// Null data or a length of zero gives an empty stream, not a null pointer. The marker list relies
// on this, because its methods dereference an entry's stream without a check.
std::unique_ptr<vcl::TMemoryStream> StreamOf(const void* Data, int64_t Length) {
  auto ms = std::make_unique<vcl::TMemoryStream>();
  if (Data != nullptr && Length > 0) {
    ms->WriteBuffer(Data, Length);
    // Writing leaves the position at the end; readers expect to start at the first byte.
    ms->SetPosition(0);
  }
  return ms;
}

}  // namespace

// ---- TBLMarkerList ------------------------------------------------------

TBLMarkerList::~TBLMarkerList() = default;

// AllowEnd admits Idx equal to Count, which is a valid place to insert but not an entry to read.
// With three markers, 3 passes for InsertMarker and raises for GetMarkerType.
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
  // The old stream is destroyed here, so pointers obtained earlier from GetMarkerData or
  // GetMarkerStream for this index are no longer valid.
  fData[static_cast<size_t>(Idx)] = StreamOf(Data, DataLen);
  fType[static_cast<size_t>(Idx)] = Marker;
}

uint8_t TBLMarkerList::GetMarkerType(int32_t Idx) const {
  CheckIndex(Idx);
  return fType[static_cast<size_t>(Idx)];
}

uint16_t TBLMarkerList::GetMarkerLength(int32_t Idx) const {
  CheckIndex(Idx);
  // AddMarker, InsertMarker and SetMarker take 16-bit lengths, so the cast keeps the sizes they
  // store whole.
  return static_cast<uint16_t>(fData[static_cast<size_t>(Idx)]->Size());
}

const uint8_t* TBLMarkerList::GetMarkerData(int32_t Idx) const {
  CheckIndex(Idx);
  vcl::TMemoryStream& ms = *fData[static_cast<size_t>(Idx)];
  return ms.Size() > 0 ? static_cast<const uint8_t*>(ms.Memory()) : nullptr;
}

// The list keeps ownership of the stream, and the caller may not free it. Each call rewinds the
// same object, so a second call also moves the position for whoever still holds the pointer from
// the first.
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
  // Going backwards keeps the indexes still to be visited unchanged when a deletion moves the
  // later entries down.
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (fType[static_cast<size_t>(i)] == MarkerType) DeleteMarker(i);
}

void TBLMarkerList::Clear() {
  fData.clear();
  fType.clear();
}

// An empty Types matches nothing, so the list ends up empty. The backward loop serves the same
// purpose as in DeleteMarkerInstances.
void TBLMarkerList::ClearExcept(std::initializer_list<uint8_t> Types) {
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (std::find(Types.begin(), Types.end(), fType[static_cast<size_t>(i)]) == Types.end()) DeleteMarker(i);
}

void TBLMarkerList::Assign(const TBLMarkerList* Source) {
  // Without the self test, Clear would destroy the markers before they could be copied.
  if (Source == nullptr || Source == this) return;
  Clear();
  for (int32_t i = 0; i < Source->Count(); ++i) {
    vcl::TMemoryStream& ms = *Source->fData[static_cast<size_t>(i)];
    // Copying from the memory block rather than reading the stream leaves the source marker's
    // position untouched.
    fData.push_back(StreamOf(ms.Memory(), ms.Size()));
    fType.push_back(Source->fType[static_cast<size_t>(i)]);
  }
}

namespace {

constexpr uint8_t kAPP1 = 225;
constexpr uint8_t kAPP2 = 226;

// An APP2 marker carrying a chunk of an ICC profile: the zero-terminated
// "ICC_PROFILE", then the chunk's sequence number at byte 12.
bool IsICCChunk(vcl::TMemoryStream& Marker) {
  // Comparing 12 bytes takes in the literal's own zero after its 11 letters. The size test
  // guarantees that byte 12, which Sort reads as the sequence number, exists.
  return Marker.Size() > 13 && std::memcmp(Marker.Memory(), "ICC_PROFILE", 12) == 0;
}

}  // namespace

// Works in two passes: a sort by type that only sees indexes, through the two lambdas, then a move
// of the EXIF segment to the front of the APP1 markers. The second pass needs the first, since it
// relies on equal types being neighbours.
void TBLMarkerList::Sort() {
  // Both vectors must be swapped together, or a type would end up beside another marker's bytes.
  auto exchange = [this](int32_t I, int32_t J) {
    std::swap(fData[static_cast<size_t>(I)], fData[static_cast<size_t>(J)]);
    std::swap(fType[static_cast<size_t>(I)], fType[static_cast<size_t>(J)]);
  };
  auto compare = [this](int32_t I, int32_t J) -> int32_t {
    const uint8_t ti = fType[static_cast<size_t>(I)], tj = fType[static_cast<size_t>(J)];
    vcl::TMemoryStream& di = *fData[static_cast<size_t>(I)];
    vcl::TMemoryStream& dj = *fData[static_cast<size_t>(J)];
    // Profile chunks must be written back in their sequence order.
    if (ti == kAPP2 && tj == kAPP2 && IsICCChunk(di) && IsICCChunk(dj))
      return static_cast<const uint8_t*>(di.Memory())[12] - static_cast<const uint8_t*>(dj.Memory())[12];
    // The bytes are promoted to int before the subtraction, so the result can be negative: 225
    // against 226 gives -1.
    return ti - tj;
  };
  QuickSortIndices(Count(), exchange, compare);

  // Readers expect the EXIF segment before any other APP1 (XMP).
  const int32_t first = IndexOf(kAPP1);
  if (first < 0) return;
  // Both places hold APP1 markers, so the exchange does not disturb the order by type.
  for (int32_t i = first + 1; i < Count(); ++i) {
    vcl::TMemoryStream& ms = *fData[static_cast<size_t>(i)];
    if (fType[static_cast<size_t>(i)] == kAPP1 && IsEXIFMarkerData(ms.Memory(), static_cast<int32_t>(ms.Size())))
      exchange(i, first);
  }
}

// ---- TBLIPTCInfoList ----------------------------------------------------

TBLIPTCInfoList::~TBLIPTCInfoList() = default;

void TBLIPTCInfoList::CheckIndex(int32_t Idx, bool AllowEnd) const {
  if (Idx < 0 || Idx > Count() || (Idx == Count() && !AllowEnd)) RaiseIndex(Idx);
}

// The add, insert and SetStrings methods put their bytes in place through here, which keeps Length
// equal to the block's size and raises the change flag. Both vectors must already have an entry at
// Idx, as the index is not checked.
void TBLIPTCInfoList::Store(int32_t Idx, const void* Buffer, int32_t Length) {
  std::vector<uint8_t>& block = fBuffer[static_cast<size_t>(Idx)];
  if (Buffer != nullptr && Length > 0) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    block.assign(p, p + Length);
  } else {
    block.clear();
  }
  // Taken from the block and not from the argument, so a null Buffer with a positive Length is
  // recorded as 0 bytes.
  fInfo[static_cast<size_t>(Idx)].Length = static_cast<int32_t>(block.size());
  fUserChanged = true;
}

// The bytes go in unconverted, whereas SetStrings converts from UTF-8 first. GetStrings converts
// to UTF-8 in both cases, so text passed here should already be in the ANSI code page.
int32_t TBLIPTCInfoList::AddStringItem(int32_t ARecordNumber, int32_t ADataSet, const std::string& Value) {
  return AddBufferItem(ARecordNumber, ADataSet, Value.data(), static_cast<int32_t>(Value.size()));
}

int32_t TBLIPTCInfoList::AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, const void* Buffer,
                                       int32_t BufferLength) {
  // Both vectors get an empty entry first, because Store writes into an existing one; the length
  // of 0 is replaced there.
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

// Datasets may repeat with the same numbers; this finds the first of them, and -1 means there is
// none.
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

// Sets the change flag even when the list was already empty, which is why LoadFromStandardBuffer
// resets it after its work.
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

namespace {

constexpr uint8_t kIPTCTag = 0x1C;
// "Photoshop 3.0", its zero, "8BIM", the IPTC resource id 0x0404, an empty
// name and the resource size (bytes 22 to 25).
constexpr size_t kIPTCWrapperSize = 26;
constexpr uint8_t kRecordVersion[7] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};

// Overwrites four bytes that must already exist in B, highest byte first: 0x00000123 is stored as
// 00 00 01 23.
void PutBE32(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + i] = static_cast<uint8_t>(V >> (24 - 8 * i));
}

// To the first tag byte, then to the last of a run of them.
void SkipToFirstDataset(const uint8_t* B, size_t N, size_t& P) {
  while (P < N && B[P] != kIPTCTag) ++P;
  while (P + 1 < N && B[P + 1] == kIPTCTag) ++P;
}

}  // namespace

// Builds the prefix, then appends one dataset per item: tag, record, dataset number, length,
// bytes. Items without bytes are left out, so a list holding nothing else still yields the bare
// prefix. Record and dataset numbers are stored in one byte each, which keeps only the low 8 bits
// of larger values.
std::vector<uint8_t> TBLIPTCInfoList::SaveToStandardBuffer(bool WriteHeader) const {
  std::vector<uint8_t> out;
  if (Count() == 0) return out;
  if (WriteHeader) {
    static const char kPhotoshop[] = "Photoshop 3.0";
    out.assign(kPhotoshop, kPhotoshop + sizeof kPhotoshop);  // with its zero
    // These 12 bytes follow the 14 of the text and make up kIPTCWrapperSize. The last four hold
    // the place of the resource size, which is known only after the loop.
    out.insert(out.end(), {'8', 'B', 'I', 'M', 0x04, 0x04, 0x00, 0x00, 0, 0, 0, 0});
  } else {
    out.assign(std::begin(kRecordVersion), std::end(kRecordVersion));
  }
  uint32_t total = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    const TBLIPTCInfo& info = fInfo[static_cast<size_t>(i)];
    const std::vector<uint8_t>& data = fBuffer[static_cast<size_t>(i)];
    // The record version is the fixed dataset above, never an item's.
    if ((info.RecordNumber == 2 && info.DataSet == 0) || data.empty()) continue;
    const auto len = static_cast<uint32_t>(data.size());
    out.push_back(kIPTCTag);
    out.push_back(static_cast<uint8_t>(info.RecordNumber));
    out.push_back(static_cast<uint8_t>(info.DataSet));
    // The top bit of the two-byte length marks the extended form, so plain lengths end at 32767. A
    // length of 300 is written as 01 2C.
    if (len < 32768) {
      out.push_back(static_cast<uint8_t>(len >> 8));
      out.push_back(static_cast<uint8_t>(len));
      total += 5;
    } else {
      // The extended form: a count of four length bytes.
      out.insert(out.end(), {0x80, 0x04, 0, 0, 0, 0});
      // The four zero bytes just appended are the last in the buffer, and the real length goes
      // over them.
      PutBE32(out, out.size() - 4, len);
      total += 9;
    }
    out.insert(out.end(), data.begin(), data.end());
    total += len;
  }
  // Pads to an even size. Without the header, one item of 3 bytes gives 7 + 5 + 3 = 15 bytes, and
  // a zero makes it 16.
  if (out.size() % 2 != 0) out.push_back(0);
  // The resource size leaves the padding out.
  if (WriteHeader) PutBE32(out, kIPTCWrapperSize - 4, total);
  return out;
}

// Finds the first dataset, behind the Photoshop resource header if there is one, and then walks
// from dataset to dataset by their lengths. The old records are gone even when nothing can be
// read. Data that breaks off in the middle of a dataset keeps the complete ones before it.
bool TBLIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, int32_t BufferLength) {
  Clear();
  if (Buffer == nullptr || BufferLength <= 0) return false;
  const auto* b = static_cast<const uint8_t*>(Buffer);
  const size_t n = static_cast<size_t>(BufferLength);
  size_t p = 0;
  if (n >= 13 && std::memcmp(b, "Photoshop 3.0", 13) == 0) {
    static constexpr std::string_view kResource("8BIM\x04\x04", 6);
    const std::string_view all(reinterpret_cast<const char*>(b), n);
    const size_t at = all.find(kResource);
    // A Photoshop block without an IPTC resource is rejected outright; its other resources are not
    // searched for tag bytes.
    if (at == std::string_view::npos) return false;
    p = at + kResource.size();
    // Past the resource's name (a padded Pascal string) and its size word:
    // a size byte of 0x1C would otherwise pass for the first dataset.
    // Where the first dataset starts right there, the scan below could
    // only mistake a record number of 0x1C for the tag.
    bool atData = false;
    if (p < n) {
      // The length byte and the name together, rounded up to even: an empty name takes 2 bytes, 3
      // letters take 4, and 4 letters take 6.
      const size_t name = (static_cast<size_t>(b[p]) + 2) & ~size_t{1};
      // Comparing with what remains, rather than adding to p, keeps p within the buffer after the
      // step.
      if (name + 4 <= n - p) {
        p += name + 4;
        atData = p < n && b[p] == kIPTCTag;
      }
    }
    if (!atData) SkipToFirstDataset(b, n, p);
  } else {
    SkipToFirstDataset(b, n, p);
  }

  // Every length is checked against what remains before it is used.
  while (p < n && b[p] == kIPTCTag && n - p > 5) {
    const int32_t record = b[p + 1], dataSet = b[p + 2];
    size_t start = p + 5;
    uint64_t len = GetBE16(b + p + 3);
    // With the top bit set, the word is not a length; the length is read from the four bytes after
    // it, and the data starts at byte 9 instead of 5.
    if (b[p + 3] & 0x80) {
      if (n - p < 9) break;
      len = GetBE32(b + p + 5);
      start = p + 9;
    }
    // The checks above keep start within n, so the subtraction cannot wrap. Passing this test also
    // bounds len by BufferLength, which makes the cast to int32_t lossless.
    if (len > n - start) break;
    AddBufferItem(record, dataSet, b + start, static_cast<int32_t>(len));
    p = start + static_cast<size_t>(len);
  }
  // Clear and AddBufferItem have raised the flag, but records just loaded do not count as a user's
  // change.
  fUserChanged = false;
  return Count() > 0;
}

// ---- EXIF, XMP and helpers ----------------------------------------------

bool IsEXIFMarkerData(const void* Data, int32_t Length) {
  // Exactly four bytes are enough; the Length test in the return then keeps p[4] from being read.
  if (Data == nullptr || Length < 4) return false;
  const auto* p = static_cast<const uint8_t*>(Data);
  // The text up to the first zero byte, within Length.
  return std::memcmp(p, "Exif", 4) == 0 && (Length == 4 || p[4] == 0);
}

// ---- XMP ----------------------------------------------------------------

namespace {

// The XMP namespace with its terminating zero.
constexpr char kXMPSignature[] = "http://ns.adobe.com/xap/1.0/";
constexpr int32_t kXMPSignatureSize = sizeof kXMPSignature;  // 29
// Writers differ in what follows the namespace's stem.
constexpr size_t kXMPCompared = 24;

}  // namespace

// Only the stem of the namespace is compared, and the packet's start is found by the first zero
// instead of a fixed offset. With the standard signature the zero is at index 28 and the packet
// starts at 29.
const uint8_t* FindXMPPacket(const void* Data, int32_t Length) {
  if (Data == nullptr || Length < 30) return nullptr;
  const auto* p = static_cast<const uint8_t*>(Data);
  if (std::memcmp(p, kXMPSignature, kXMPCompared) != 0) return nullptr;
  // The packet follows the signature's zero, which must lie within Length.
  const void* zero = std::memchr(p, 0, static_cast<size_t>(Length));
  // If the zero is the last byte, the result points just past the data. It is not null, so
  // ReadXMPPacket then stores an empty text and returns true.
  return zero == nullptr ? nullptr : static_cast<const uint8_t*>(zero) + 1;
}

bool ReadXMPPacket(const void* Data, int32_t Length, TIOParams& Params) {
  const uint8_t* packet = FindXMPPacket(Data, Length);
  if (packet == nullptr) return false;
  // The packet has no terminator of its own and runs to the end of the data, so trailing bytes are
  // kept.
  const uint8_t* end = static_cast<const uint8_t*>(Data) + Length;
  Params.SetXMP_Info(std::string(reinterpret_cast<const char*>(packet), static_cast<size_t>(end - packet)));
  return true;
}

std::vector<uint8_t> BuildXMPPacket(const TIOParams& Params) {
  const std::string& xmp = Params.XMP_Info();
  std::vector<uint8_t> out(kXMPSignatureSize + xmp.size());
  // The copied size includes the literal's zero, which FindXMPPacket needs to find the packet
  // again.
  std::memcpy(out.data(), kXMPSignature, kXMPSignatureSize);
  if (!xmp.empty()) std::memcpy(out.data() + kXMPSignatureSize, xmp.data(), xmp.size());
  return out;
}

// ---- Orientation ----------------------------------------------------------

void ApplyEXIFOrientation(TBLBitmap& Bitmap, int32_t Orientation) {
  // RotateBitmap turns anticlockwise for positive angles: -90 is a quarter
  // turn clockwise.
  auto rotate = [&Bitmap](double Angle) { RotateBitmap(Bitmap, Angle, false, TRGB{}, {}, nullptr); };
  // For 5 and 7 the turn must come before the flip. A quarter turn clockwise takes (x, y) to
  // (H-1-y, x), and the flip makes that (y, x), the transposition; flipping first would give the
  // result of 7 instead. Values 5 to 8 exchange width and height.
  switch (Orientation) {
    case 2: FlipBitmap(Bitmap, fdHorizontal); break;
    case 3:
      FlipBitmap(Bitmap, fdVertical);
      FlipBitmap(Bitmap, fdHorizontal);
      break;
    case 4: FlipBitmap(Bitmap, fdVertical); break;
    case 5:  // transposed
      rotate(-90);
      FlipBitmap(Bitmap, fdHorizontal);
      break;
    case 6: rotate(-90); break;
    case 7:  // transversed
      rotate(90);
      FlipBitmap(Bitmap, fdHorizontal);
      break;
    case 8: rotate(90); break;
    default: break;
  }
}

// ---- Embedded TIFF header ---------------------------------------------------

namespace {

constexpr int32_t kHeaderScan = 128;
constexpr int64_t kSearchBlock = 131072;
// As long as the longest pattern looked for, "Exif" with its zero, so a match cut by a block's end
// is seen whole in the next block. A match at offset 131068 is passed over there and found at
// offset 1 of the following block.
constexpr int64_t kSearchOverlap = 5;

// Tests positions of a stream for a usable TIFF header. The tests move the stream's position and
// do not restore it, and the size is taken once, so the stream must not change length meanwhile.
class TIFFHeaderSearch {
public:
  explicit TIFFHeaderSearch(vcl::TStream& Stream) : fStream(Stream), fSize(Stream.Size()) {}

  // The header's byte order, magic and first-IFD offset at Pos; the offset
  // is returned through Offset.
  bool PassesMagicAndOffset(int64_t Pos, bool& LittleEndian, uint32_t& Offset) {
    uint8_t h[8];
    TTIFFHeaderFields header;
    if (!ReadAt(Pos, h, 8) || !ParseTIFFHeaderFields(h, 8, false, header)) return false;
    // Some camera raw files carry a magic of their own where TIFF has 42.
    if (header.Version != 42 && header.Version != 0x4F52 && header.Version != 0x5352) return false;
    LittleEndian = header.LittleEndian;
    Offset = static_cast<uint32_t>(header.FirstIFD);
    // A cheap first filter against the whole stream's size; whether a directory is really there is
    // tested by IsValid.
    return Offset < fSize;
  }

  bool IsValid(int64_t Pos) {
    bool le = true;
    uint32_t offset = 0;
    if (!PassesMagicAndOffset(Pos, le, offset)) return false;
    // The offset may count from the start of the stream or from the header itself, and either is
    // accepted. For a header at 12 with offset 8, the directory is tried at 8 and then at 20.
    return PlausibleIFD(offset, le) || PlausibleIFD(Pos + offset, le);
  }

  // The first valid header of the 128 positions from Pos, or -1.
  int64_t Scan(int64_t Pos) {
    // A header takes 8 bytes, so positions closer to the end are not tried.
    for (int64_t i = Pos; i < Pos + kHeaderScan && i + 8 <= fSize; ++i)
      if (IsValid(i)) return i;
    return -1;
  }

  int64_t Size() const { return fSize; }

private:
  bool PlausibleIFD(int64_t Pos, bool LittleEndian) {
    uint8_t c[2];
    if (!ReadAt(Pos, c, 2)) return false;
    const uint16_t count = LittleEndian ? GetLE16(c) : GetBE16(c);
    // A directory starts with its entry count. Zero or a very large count suggests that the offset
    // led to unrelated data.
    return count >= 1 && count <= 8191;
  }

  bool ReadAt(int64_t Pos, void* Buffer, int64_t Count) {
    // In this form a stream shorter than Count makes the right side negative, and each Pos is
    // refused without a separate test.
    if (Pos < 0 || Pos > fSize - Count) return false;
    fStream.SetPosition(Pos);
    return ReadExact(fStream, Buffer, Count);
  }

  vcl::TStream& fStream;
  int64_t fSize;
};

// A quick look at the magic where the block holds it, so that long runs of
// 'I' or 'M' bytes do not each cost a read.
bool PlausibleMagic(const std::vector<uint8_t>& Block, int64_t J, int64_t Got, bool LittleEndian) {
  if (J + 4 > Got) return true;  // decided by the full test
  const uint8_t* m = &Block[static_cast<size_t>(J) + 2];
  const uint16_t magic = LittleEndian ? GetLE16(m) : GetBE16(m);
  return magic == 42 || magic == 0x4F52 || magic == 0x5352;
}

// Tries the positions right at Start first, then reads on in overlapping blocks. A header found
// near an "Exif" text is returned at once; one found only by its "II" or "MM" bytes is remembered
// while the search goes on, as those pairs also turn up by chance.
int64_t SearchTIFFHeader(vcl::TStream& Stream, int64_t Start) {
  TIFFHeaderSearch search(Stream);
  int64_t found = search.Scan(Start);
  if (found >= 0) return found;
  int64_t fallback = -1;
  std::vector<uint8_t> block(static_cast<size_t>(kSearchBlock));
  for (int64_t at = Start; at < search.Size();) {
    // The header tests on the previous block have moved the stream, so the position is set anew
    // for each block.
    Stream.SetPosition(at);
    const int64_t got = Stream.Read(block.data(), kSearchBlock);
    if (got <= 0) break;
    // Offsets below the block size less the overlap: the overlap is looked
    // at again as the start of the next block.
    const int64_t last = std::min<int64_t>(kSearchBlock - kSearchOverlap, got);
    for (int64_t j = 0; j < last; ++j) {
      const uint8_t c = block[static_cast<size_t>(j)];
      if (c == 'E' && j + 5 <= got && std::memcmp(&block[static_cast<size_t>(j)], "Exif\0", 5) == 0) {
        // The scan covers the 128 positions from the "E", which takes in the header behind the
        // text and its zero bytes.
        found = search.Scan(at + j);
        if (found >= 0) return found;
      } else if ((c == 'I' || c == 'M') && j + 1 < got && block[static_cast<size_t>(j) + 1] == c &&
                 PlausibleMagic(block, j, got, c == 'I')) {
        bool le = true;
        uint32_t offset = 0;
        if (search.PassesMagicAndOffset(at + j, le, offset)) {
          found = search.Scan(at + j);
          // A later find replaces an earlier one, so the last is returned if no "Exif" text leads
          // to a header.
          if (found >= 0) fallback = found;
        }
      }
    }
    // A short read is taken as the end of the stream.
    if (got < kSearchBlock) break;
    at += kSearchBlock - kSearchOverlap;
  }
  return fallback;
}

}  // namespace

int64_t FindTIFFHeader(vcl::TStream& Stream) {
  const int64_t start = Stream.Position();
  int64_t result = -1;
  try {
    result = SearchTIFFHeader(Stream, start);
  } catch (...) {
    Stream.SetPosition(start);
    throw;
  }
  Stream.SetPosition(start);
  return result;
}

// ---- PDF page count ---------------------------------------------------------

namespace {

// The row a plug-in registers for reading PDF documents, parameters
// included.
constexpr TIOFileType kPlugInPDFReaderType = iftPlugInPDFReader;

bool IsPDFBlankOrDelimiter(char C) {
  return std::strchr(" \t\r\n\f()<>[]{}/%", C) != nullptr || C == 0;
}

// The page count the root of the page tree states: the first dictionary
// with "/Count " and "/Type /Pages" that has no "/Parent".
int32_t ScanPDFPageCount(vcl::TStream& Stream) {
  TBLBufferedReadStream s(Stream, 8192);
  s.SetPosition(0);
  constexpr int64_t kNoLimit = INT64_MAX;
  while (true) {
    const int64_t open = StreamFindBytes(s, "<<", kNoLimit);
    if (open < 0) return 0;
    const int64_t close = StreamFindBytes(s, ">>", kNoLimit);
    if (close < 0) return 0;
    // Each search starts again right after the "<<", so the order of the keys in the dictionary
    // does not matter.
    auto within = [&](std::string_view Text) {
      s.SetPosition(open + 2);
      return StreamFindBytes(s, Text, close);
    };
    const int64_t count = within("/Count ");
    if (count >= 0 && within("/Parent") < 0 && within("/Type /Pages") >= 0) {
      // The number ends at white space or at the next delimiter (files
      // write "/Count 3\n>>" as often as "/Count 3 >>").
      s.SetPosition(count + 7);
      std::string number;
      char c = 0;
      while (number.size() < 32 && s.Read(&c, 1) == 1 && !IsPDFBlankOrDelimiter(c)) number += c;
      // Text that is not a number counts as 0, and a negative number is raised to 0.
      return std::max(0, StrToIntDefA(number, 0));
    }
    s.SetPosition(close + 2);
  }
}

}  // namespace

// The engine decides the way: the DLL opens the document, the plug-in reads it through TIOParams,
// and otherwise the raw bytes are scanned. The scan does not use the password. A result of -1
// means the DLL engine could not open the document, while 0 can come from a scan that found no
// page tree.
int32_t CountPDFPages(vcl::TStream& Stream, const std::string& Password) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  const TBLImagingEngine engine = settings != nullptr ? settings->ActivePDFEngine(true) : blenNone;
  const TBLImagingServices& services = ImagingServices();
  // The service may be unset, so it is tested before it is called.
  const bool readerRow = services.HasFileFormatRow && services.HasFileFormatRow(kPlugInPDFReaderType);
  // The plug-in's own page counter has nothing behind it; a guessed count
  // would be taken for the plug-in's.
  if (engine == blenLegacy && !readerRow)
    throw EBLException("The legacy PDF plug-in is not available in this build");
  const int64_t start = Stream.Position();
  int32_t result = 0;
  try {
    if (engine == blenDLL) {
      // A document the engine cannot open (damaged, wrong password) has no
      // count to give: -1, as the engine's page reads answer.
      try {
        pdf::TPdfDocument document;
        document.LoadFromStream(Stream, Password);
        result = document.PageCount();
      } catch (const std::exception&) {
        result = -1;
      }
    } else if (engine == blenLegacy) {
      // Reading fills a parameter object, so a temporary one is used and only its image count is
      // kept.
      TIOParams scratch;
      if (!Password.empty()) scratch.Dict()->Insert("PDF:Password", Password);
      scratch.Read(Stream, kPlugInPDFReaderType);
      result = scratch.ImageCount();
    } else {
      result = ScanPDFPageCount(Stream);
    }
  } catch (...) {
    Stream.SetPosition(start);
    throw;
  }
  Stream.SetPosition(start);
  return result;
}

int32_t CountPDFFilePages(const std::string& FileName, const std::string& Password) {
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyNone);
  return CountPDFPages(file, Password);
}

// ---- VCL bitmap palette -----------------------------------------------------

void CopyTBitmapPalette(const vcl::TBitmap& Source, TBLBitmap& Dest) {
  // Does nothing unless both bitmaps use an 8-bit palette and Source has a canvas, whose device
  // context is needed to reach the colour table.
  if (Source.PixelFormat() != vcl::pf8bit || Dest.PixelFormat() != bl8p || Source.Canvas() == nullptr) return;
  gdi::RGBQUAD table[256];
  // The call returns how many entries it filled. On failure that is 0, and Dest keeps its palette;
  // with fewer than 256, the remaining entries of Dest stay as they were.
  const uint32_t n = gdi::GetDIBColorTable(Source.Canvas()->Handle(), 0, 256, table);
  for (uint32_t i = 0; i < n; ++i)
    Dest.SetPalette(static_cast<int32_t>(i), TRGB{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed});
}

}  // namespace bl
