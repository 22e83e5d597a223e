#include "formats/codecs/tiff.h"

#include <vector>

#include "foundation/defs.h"
#include "foundation/settings.h"
#include "foundation/probe_io.h"
#include "params/buffered_streams.h"
#include "params/tiff_ifd.h"

namespace bl {

namespace {

// A directory that is whole, read by the one directory reader: its entry
// count and entries lie inside the data. Offsets count from Base; anything
// below the classic header is refused, as is a count beyond what a 16-bit
// directory can hold.
class TProbeDirectory {
public:
  bool Read(vcl::TStream& Stream, int64_t Base, uint64_t Offset, bool LittleEndian, bool BigTIFF) {
    fIFD.Clear();
    if (Offset < 8 || Offset >= static_cast<uint64_t>(Stream.Size())) return false;
    fIFD.Stream = &Stream;
    fIFD.StreamBase = Base;
    fIFD.LittleEndian = LittleEndian;
    fIFD.IsBigTIFF = BigTIFF;
    fIFD.DataPosSize = BigTIFF ? 8 : 4;
    return fIFD.ReadIFDAt(static_cast<int64_t>(Offset)) && fIFD.NumTags <= 0xFFFF;
  }

  // The entry's field type and count, or nothing for an absent tag.
  bool Entry(uint16_t Tag, int32_t& Type, int64_t& Count) const {
    const int32_t t = fIFD.FindTAG(Tag);
    if (t < 0) return false;
    Type = fIFD.GetDataType(t);
    Count = fIFD.GetDataNum(t);
    return true;
  }
  bool Has(uint16_t Tag) const { return fIFD.FindTAG(Tag) >= 0; }

  // The first value of a BYTE, SHORT or LONG entry; -1 for anything else
  // or an absent tag.
  int64_t SmallValue(uint16_t Tag) const {
    const int32_t t = fIFD.FindTAG(Tag);
    if (t < 0 || fIFD.GetDataNum(t) < 1) return -1;
    const int32_t type = fIFD.GetDataType(t);
    return type == 1 || type == 3 || type == 4 ? fIFD.GetItem(t, 0) : -1;
  }

private:
  TBLTIFFIFDReader fIFD;
};

bool RelativeStreams() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->UseRelativeStreams();
}

}  // namespace

bool ReadTIFFHeader(vcl::TStream& Stream, const TTIFFHeader* ProvidedHeader, bool& LittleEndian, int64_t& IFDOffset,
                    int32_t& OffsetSize, bool& IsBigTIFF) {
  IsBigTIFF = false;
  OffsetSize = 4;
  IFDOffset = 0;
  if (ProvidedHeader != nullptr) {
    const uint16_t order = ProvidedHeader->Id;
    if (order != 0x4949 && order != 0x4D4D) return false;
    LittleEndian = order == 0x4949;
    const uint32_t pos = ProvidedHeader->PosIFD;
    IFDOffset = LittleEndian ? pos : GetBE32(reinterpret_cast<const uint8_t*>(&pos));
  } else {
    TTIFFHeaderFields header;
    if (!ReadTIFFHeaderFields(Stream, true, header)) return false;
    LittleEndian = header.LittleEndian;
    IFDOffset = header.FirstIFD;
    IsBigTIFF = header.BigTIFF;
    OffsetSize = IsBigTIFF ? 8 : 4;
  }
  if (IFDOffset == 0 && ProvidedHeader == nullptr) return false;
  return IFDOffset < Stream.Size();
}

bool IsTIFFStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  TBLBufferedReadStream buffered(Stream, 1024, RelativeStreams());
  const int64_t start = buffered.Position();
  if (buffered.Size() - start <= 20) return false;
  bool little = true, big = false;
  int64_t offset = 0;
  int32_t offsetSize = 4;
  if (!ReadTIFFHeader(buffered, nullptr, little, offset, offsetSize, big)) return false;
  TProbeDirectory dir;
  // Offsets count from the start of the presented data: the relative
  // stream's origin, or the underlying stream's start.
  if (!dir.Read(buffered, 0, static_cast<uint64_t>(offset), little, big)) return false;
  return dir.Has(256) && dir.Has(257);
}

bool IsRawTIFFStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  TBLBufferedReadStream buffered(Stream, 1024, RelativeStreams());
  TTIFFHeaderFields header;
  if (!ReadTIFFHeaderFields(buffered, false, header)) return false;
  TProbeDirectory dir;
  if (!dir.Read(buffered, 0, static_cast<uint64_t>(header.FirstIFD), header.LittleEndian, false)) return false;
  int32_t type = 0;
  int64_t count = 0;
  if (dir.Entry(50706, type, count) && type == 1 && count == 4) return true;
  if (dir.Entry(262, type, count) && type == 3 && count == 1) {
    const int64_t v = dir.SmallValue(262);
    if (v == 32803 || v == 34892) return true;
  }
  if (dir.Has(330) && dir.Has(37398)) {
    // An absent size counts as 0: a preview directory may leave it out.
    const int64_t w = dir.SmallValue(256), h = dir.SmallValue(257);
    return w < 200 && h < 200;
  }
  return false;
}

bool IsHDPhotoStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  TBLBufferedReadStream buffered(Stream, 1024, RelativeStreams());
  if (buffered.Size() - buffered.Position() <= 8) return false;
  TTIFFHeaderFields header;
  if (!ReadTIFFHeaderFields(buffered, false, header) || !header.LittleEndian) return false;
  TProbeDirectory dir;
  if (!dir.Read(buffered, 0, static_cast<uint64_t>(header.FirstIFD), true, false)) return false;
  for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
    if (!dir.Has(tag)) return false;
  return true;
}

bool TIFFReadIFDAt(vcl::TStream& Stream, int32_t& Count, int32_t Index, TBLTIFFIFDReader& Reader) {
  Count = 0;
  Reader.Clear();
  // Offsets count from the header, wherever in the stream it lies.
  const int64_t base = Stream.Position();
  bool little = true, big = false;
  int64_t offset = 0;
  int32_t offsetSize = 4;
  if (!ReadTIFFHeader(Stream, nullptr, little, offset, offsetSize, big)) return false;
  Reader.Stream = &Stream;
  Reader.StreamBase = base;
  Reader.LittleEndian = little;
  Reader.IsBigTIFF = big;
  Reader.DataPosSize = offsetSize;
  return Reader.ReadIFD(Index, offset, Count);
}

}  // namespace bl
