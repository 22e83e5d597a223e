#include "formats/codecs/tiff.h"

#include <vector>

#include "foundation/defs.h"
#include "foundation/settings.h"
#include "foundation/probe_io.h"
#include "params/buffered_streams.h"
#include "params/tiff_ifd.h"

namespace bl {

namespace {

// One directory entry as the probes need it: the tag, its field type and
// count, and the raw value field in the file's byte order.
struct TProbeEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint64_t Count = 0;
  uint8_t Value[8] = {};
};

// A directory that is whole: its entry count and entries lie inside the
// data. Offsets count from Base; anything below the classic header is
// refused, as is a count beyond what a 16-bit directory can hold.
class TProbeDirectory {
public:
  bool Read(vcl::TStream& Stream, int64_t Base, uint64_t Offset, bool LittleEndian, bool BigTIFF) {
    fLittle = LittleEndian;
    fEntries.clear();
    const int64_t size = Stream.Size();
    if (Offset < 8 || Offset >= static_cast<uint64_t>(size)) return false;
    if (Stream.Seek(Base + static_cast<int64_t>(Offset), vcl::soBeginning) != Base + static_cast<int64_t>(Offset))
      return false;
    uint8_t b[8];
    uint64_t count;
    if (BigTIFF) {
      if (!ReadExact(Stream, b, 8)) return false;
      count = U64(b);
    } else {
      if (!ReadExact(Stream, b, 2)) return false;
      count = U16(b);
    }
    if (count == 0 || count > 0xFFFF) return false;
    const int64_t entrySize = BigTIFF ? 20 : 12;
    // Checked before the allocation: the entries must be in the data.
    if (static_cast<int64_t>(count) * entrySize > size - Stream.Position()) return false;
    std::vector<uint8_t> raw(static_cast<size_t>(count * entrySize));
    if (!ReadExact(Stream, raw.data(), static_cast<int64_t>(raw.size()))) return false;
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* p = raw.data() + i * entrySize;
      TProbeEntry e;
      e.Tag = U16(p);
      e.Type = U16(p + 2);
      if (BigTIFF) {
        e.Count = U64(p + 4);
        std::copy(p + 12, p + 20, e.Value);
      } else {
        e.Count = U32(p + 4);
        std::copy(p + 8, p + 12, e.Value);
      }
      fEntries.push_back(e);
    }
    return true;
  }

  const TProbeEntry* Find(uint16_t Tag) const {
    for (const TProbeEntry& e : fEntries)
      if (e.Tag == Tag) return &e;
    return nullptr;
  }
  bool Has(uint16_t Tag) const { return Find(Tag) != nullptr; }

  // The first value of a BYTE, SHORT or LONG entry held in the entry
  // itself; -1 for anything else or an absent tag.
  int64_t SmallValue(uint16_t Tag) const {
    const TProbeEntry* e = Find(Tag);
    if (e == nullptr || e->Count < 1) return -1;
    switch (e->Type) {
      case 1: return e->Value[0];
      case 3: return U16(e->Value);
      case 4: return U32(e->Value);
      default: return -1;
    }
  }

private:
  uint16_t U16(const uint8_t* p) const { return fLittle ? GetLE16(p) : GetBE16(p); }
  uint32_t U32(const uint8_t* p) const { return fLittle ? GetLE32(p) : GetBE32(p); }
  uint64_t U64(const uint8_t* p) const { return fLittle ? GetLE64(p) : GetBE64(p); }

  bool fLittle = true;
  std::vector<TProbeEntry> fEntries;
};

bool RelativeStreams() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->UseRelativeStreams();
}

// Byte order and first-directory offset of a classic header ("II" or
// "MM"); False for anything else.
bool ReadClassicHeader(vcl::TStream& Stream, bool& LittleEndian, uint32_t& Offset) {
  uint8_t h[8];
  if (!ReadExact(Stream, h, 8)) return false;
  if (h[0] == 'I' && h[1] == 'I')
    LittleEndian = true;
  else if (h[0] == 'M' && h[1] == 'M')
    LittleEndian = false;
  else
    return false;
  Offset = LittleEndian ? GetLE32(h + 4) : GetBE32(h + 4);
  return true;
}

}  // namespace

bool ReadTIFFHeader(vcl::TStream& Stream, const TTIFFHeader* ProvidedHeader, bool& LittleEndian, int64_t& IFDOffset,
                    int32_t& OffsetSize, bool& IsBigTIFF) {
  IsBigTIFF = false;
  OffsetSize = 4;
  IFDOffset = 0;
  uint16_t order;
  if (ProvidedHeader != nullptr) {
    order = ProvidedHeader->Id;
    LittleEndian = order == 0x4949;
    const uint32_t pos = ProvidedHeader->PosIFD;
    IFDOffset = LittleEndian ? pos : GetBE32(reinterpret_cast<const uint8_t*>(&pos));
  } else {
    uint8_t b[4];
    if (!ReadExact(Stream, b, 4)) return false;
    order = GetLE16(b);
    LittleEndian = order == 0x4949;
    auto u16 = [&](const uint8_t* p) { return LittleEndian ? GetLE16(p) : GetBE16(p); };
    if (u16(b + 2) == 43) {
      uint8_t big[12];
      if (!ReadExact(Stream, big, 12)) return false;
      if (u16(big) != 8 || u16(big + 2) != 0) return false;
      const uint64_t offset = LittleEndian ? GetLE64(big + 4) : GetBE64(big + 4);
      if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
      IFDOffset = static_cast<int64_t>(offset);
      IsBigTIFF = true;
      OffsetSize = 8;
    } else {
      uint8_t o[4];
      if (!ReadExact(Stream, o, 4)) return false;
      IFDOffset = LittleEndian ? GetLE32(o) : GetBE32(o);
    }
  }
  if (order != 0x4949 && order != 0x4D4D) return false;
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
  bool little = true;
  uint32_t offset = 0;
  if (!ReadClassicHeader(buffered, little, offset)) return false;
  TProbeDirectory dir;
  if (!dir.Read(buffered, 0, offset, little, false)) return false;
  const TProbeEntry* dng = dir.Find(50706);
  if (dng != nullptr && dng->Type == 1 && dng->Count == 4) return true;
  const TProbeEntry* photometric = dir.Find(262);
  if (photometric != nullptr && photometric->Type == 3 && photometric->Count == 1) {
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
  uint8_t h[8];
  if (!ReadExact(buffered, h, 8) || h[0] != 'I' || h[1] != 'I') return false;
  TProbeDirectory dir;
  if (!dir.Read(buffered, 0, GetLE32(h + 4), true, false)) return false;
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
