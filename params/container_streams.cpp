// The forms the marker list, the IPTC list and the annotation block take
// inside the parameter stream. Every count and length is checked against
// what is left of the stream before anything is allocated, and a load that
// fails leaves the container as it was.
#include <memory>
#include <utility>
#include <vector>

#include "foundation/defs.h"
#include "foundation/stream_strings.h"
#include "params/annotations.h"
#include "params/metadata.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

[[noreturn]] void RaiseCorrupt() { throw EBLException(ErrorCodeToMessage(7, 999)); }

}  // namespace

// ---- Marker list: 0 byte, count, then type, length and bytes -------------

void TBLMarkerList::SaveToStream(vcl::TStream& Stream) const {
  WriteStreamByte(Stream, 0);
  WriteStreamInt32(Stream, Count());
  for (size_t i = 0; i < fData.size(); ++i) {
    vcl::TMemoryStream& ms = *fData[i];
    WriteStreamByte(Stream, fType[i]);
    WriteStreamInt32(Stream, static_cast<int32_t>(ms.Size()));
    if (ms.Size() > 0) Stream.WriteBuffer(ms.Memory(), ms.Size());
  }
}

void TBLMarkerList::LoadFromStream(vcl::TStream& Stream) {
  if (ReadStreamByte(Stream) != 0) RaiseCorrupt();
  // Type byte and length word at least.
  const int32_t count = ReadStreamCount(Stream, 5);
  std::vector<std::unique_ptr<vcl::TMemoryStream>> data;
  std::vector<uint8_t> types;
  data.reserve(static_cast<size_t>(count));
  types.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t type = ReadStreamByte(Stream);
    // A JPEG marker cannot hold more than a length word counts.
    const int32_t length = ReadStreamCount(Stream, 1);
    if (length > 0xFFFF) RaiseCorrupt();
    auto ms = std::make_unique<vcl::TMemoryStream>();
    if (length > 0) {
      ms->SetSize(length);
      ReadStreamExact(Stream, ms->Memory(), length);
    }
    data.push_back(std::move(ms));
    types.push_back(type);
  }
  fData = std::move(data);
  fType = std::move(types);
}

// ---- IPTC list: Int32 0, count, then numbers, length and bytes ----------

void TBLIPTCInfoList::SaveToStream(vcl::TStream& Stream) const {
  WriteStreamInt32(Stream, 0);
  WriteStreamInt32(Stream, Count());
  for (size_t i = 0; i < fInfo.size(); ++i) {
    const std::vector<uint8_t>& block = fBuffer[i];
    WriteStreamInt32(Stream, fInfo[i].RecordNumber);
    WriteStreamInt32(Stream, fInfo[i].DataSet);
    WriteStreamInt32(Stream, static_cast<int32_t>(block.size()));
    if (!block.empty()) Stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
  }
}

void TBLIPTCInfoList::LoadFromStream(vcl::TStream& Stream) {
  if (ReadStreamInt32(Stream) != 0) RaiseCorrupt();
  // Three numbers at least.
  const int32_t count = ReadStreamCount(Stream, 12);
  std::vector<TBLIPTCInfo> info;
  std::vector<std::vector<uint8_t>> buffers;
  info.reserve(static_cast<size_t>(count));
  buffers.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TBLIPTCInfo item;
    item.RecordNumber = ReadStreamInt32(Stream);
    item.DataSet = ReadStreamInt32(Stream);
    item.Length = ReadStreamCount(Stream, 1);
    std::vector<uint8_t> block(static_cast<size_t>(item.Length));
    if (item.Length > 0) ReadStreamExact(Stream, block.data(), item.Length);
    info.push_back(item);
    buffers.push_back(std::move(block));
  }
  fInfo = std::move(info);
  fBuffer = std::move(buffers);
  fUserChanged = true;
}

// ---- Annotation block: Int32 size, then the bytes -----------------------

void TBLPelmoraAnnot::SaveToStream(vcl::TStream& Stream) const {
  WriteStreamInt32(Stream, static_cast<int32_t>(fData->Size()));
  if (fData->Size() > 0) Stream.WriteBuffer(fData->Memory(), fData->Size());
}

void TBLPelmoraAnnot::LoadFromStream(vcl::TStream& Stream) {
  const int32_t size = ReadStreamCount(Stream, 1);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0) ReadStreamExact(Stream, bytes.data(), size);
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
