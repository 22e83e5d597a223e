// The forms the marker list, the IPTC list and the annotation block take
// inside the parameter stream. Every count and length is checked against
// what is left of the stream before anything is allocated, and a load that
// fails leaves the container as it was.
#include <memory>
#include <utility>
#include <vector>

#include "foundation/defs.h"
#include "params/annotations.h"
#include "params/metadata.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

[[noreturn]] void RaiseCorrupt() { throw EBLException(ErrorCodeToMessage(7, 999)); }

int64_t Remaining(vcl::TStream& Stream) {
  const int64_t size = Stream.Size();
  const int64_t position = Stream.Position();
  if (size < 0 || position < 0 || position >= size) return 0;
  return size - position;
}

void ReadExactly(vcl::TStream& Stream, void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    const int64_t got = Stream.Read(p + done, Count - done);
    if (got <= 0) RaiseCorrupt();
    done += got;
  }
}

int32_t ReadInt32(vcl::TStream& Stream) {
  uint8_t b[4];
  ReadExactly(Stream, b, 4);
  return static_cast<int32_t>(uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) |
                              (uint32_t{b[3]} << 24));
}

uint8_t ReadByte(vcl::TStream& Stream) {
  uint8_t b = 0;
  ReadExactly(Stream, &b, 1);
  return b;
}

// A count of records of at least MinRecord bytes each, or a byte length
// (MinRecord 1), that the rest of the stream can hold.
int32_t ReadBoundedCount(vcl::TStream& Stream, int64_t MinRecord) {
  const int32_t count = ReadInt32(Stream);
  if (count < 0 || int64_t{count} * MinRecord > Remaining(Stream)) RaiseCorrupt();
  return count;
}

void WriteInt32(vcl::TStream& Stream, int32_t Value) {
  const auto v = static_cast<uint32_t>(Value);
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  Stream.WriteBuffer(b, 4);
}

void WriteByte(vcl::TStream& Stream, uint8_t Value) { Stream.WriteBuffer(&Value, 1); }

}  // namespace

// ---- Marker list: 0 byte, count, then type, length and bytes -------------

void TBLMarkerList::SaveToStream(vcl::TStream& Stream) const {
  WriteByte(Stream, 0);
  WriteInt32(Stream, Count());
  for (size_t i = 0; i < fData.size(); ++i) {
    vcl::TMemoryStream& ms = *fData[i];
    WriteByte(Stream, fType[i]);
    WriteInt32(Stream, static_cast<int32_t>(ms.Size()));
    if (ms.Size() > 0) Stream.WriteBuffer(ms.Memory(), ms.Size());
  }
}

void TBLMarkerList::LoadFromStream(vcl::TStream& Stream) {
  if (ReadByte(Stream) != 0) RaiseCorrupt();
  // Type byte and length word at least.
  const int32_t count = ReadBoundedCount(Stream, 5);
  std::vector<std::unique_ptr<vcl::TMemoryStream>> data;
  std::vector<uint8_t> types;
  data.reserve(static_cast<size_t>(count));
  types.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t type = ReadByte(Stream);
    // A JPEG marker cannot hold more than a length word counts.
    const int32_t length = ReadBoundedCount(Stream, 1);
    if (length > 0xFFFF) RaiseCorrupt();
    auto ms = std::make_unique<vcl::TMemoryStream>();
    if (length > 0) {
      ms->SetSize(length);
      ReadExactly(Stream, ms->Memory(), length);
    }
    data.push_back(std::move(ms));
    types.push_back(type);
  }
  fData = std::move(data);
  fType = std::move(types);
}

// ---- IPTC list: Int32 0, count, then numbers, length and bytes ----------

void TBLIPTCInfoList::SaveToStream(vcl::TStream& Stream) const {
  WriteInt32(Stream, 0);
  WriteInt32(Stream, Count());
  for (size_t i = 0; i < fInfo.size(); ++i) {
    const std::vector<uint8_t>& block = fBuffer[i];
    WriteInt32(Stream, fInfo[i].RecordNumber);
    WriteInt32(Stream, fInfo[i].DataSet);
    WriteInt32(Stream, static_cast<int32_t>(block.size()));
    if (!block.empty()) Stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
  }
}

void TBLIPTCInfoList::LoadFromStream(vcl::TStream& Stream) {
  if (ReadInt32(Stream) != 0) RaiseCorrupt();
  // Three numbers at least.
  const int32_t count = ReadBoundedCount(Stream, 12);
  std::vector<TBLIPTCInfo> info;
  std::vector<std::vector<uint8_t>> buffers;
  info.reserve(static_cast<size_t>(count));
  buffers.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TBLIPTCInfo item;
    item.RecordNumber = ReadInt32(Stream);
    item.DataSet = ReadInt32(Stream);
    item.Length = ReadBoundedCount(Stream, 1);
    std::vector<uint8_t> block(static_cast<size_t>(item.Length));
    if (item.Length > 0) ReadExactly(Stream, block.data(), item.Length);
    info.push_back(item);
    buffers.push_back(std::move(block));
  }
  fInfo = std::move(info);
  fBuffer = std::move(buffers);
  fUserChanged = true;
}

// ---- Annotation block: Int32 size, then the bytes -----------------------

void TBLPelmoraAnnot::SaveToStream(vcl::TStream& Stream) const {
  WriteInt32(Stream, static_cast<int32_t>(fData->Size()));
  if (fData->Size() > 0) Stream.WriteBuffer(fData->Memory(), fData->Size());
}

void TBLPelmoraAnnot::LoadFromStream(vcl::TStream& Stream) {
  const int32_t size = ReadBoundedCount(Stream, 1);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0) ReadExactly(Stream, bytes.data(), size);
  Clear();
  if (size == 0) return;
  fData->WriteBuffer(bytes.data(), size);
  fData->SetPosition(0);
  // The form is not in the stream. Blocks for a view come from its layers,
  // and this build has no vector-objects component to hand the other form
  // to, so a loaded block is taken as view layers.
  fHasVectorialObjects = false;
}

}  // namespace bl
