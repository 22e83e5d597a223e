// Bounds-checked reading of metafile records. Every field read goes through
// a reader over one record's bytes: a read past the end answers 0 and marks
// the reader bad, so a record handler reads its fields and then checks Ok()
// once before it acts on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gdiplus::metafile {

inline uint16_t LoadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class TRecordReader {
public:
  TRecordReader(const uint8_t* Data, size_t Size) : fData(Data), fSize(Data != nullptr ? Size : 0) {}

  size_t Size() const { return fSize; }
  const uint8_t* Data() const { return fData; }
  bool Ok() const { return !fBad; }
  void MarkBad() { fBad = true; }

  // Offset + Length within the record, without overflow.
  bool Has(size_t Offset, size_t Length) const { return Offset <= fSize && Length <= fSize - Offset; }

  uint8_t U8(size_t Offset) { return Has(Offset, 1) ? fData[Offset] : Bad<uint8_t>(); }
  uint16_t U16(size_t Offset) { return Has(Offset, 2) ? LoadU16(fData + Offset) : Bad<uint16_t>(); }
  int16_t I16(size_t Offset) { return int16_t(U16(Offset)); }
  uint32_t U32(size_t Offset) { return Has(Offset, 4) ? LoadU32(fData + Offset) : Bad<uint32_t>(); }
  int32_t I32(size_t Offset) { return int32_t(U32(Offset)); }
  float F32(size_t Offset) {
    const uint32_t bits = U32(Offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // Count items of ItemSize bytes at Offset; nullptr (and bad) when they
  // do not all lie within the record.
  const uint8_t* Items(size_t Offset, uint64_t Count, size_t ItemSize) {
    if (ItemSize != 0 && Count > (fSize / ItemSize)) return Bad<const uint8_t*>();
    const size_t length = size_t(Count) * ItemSize;
    if (!Has(Offset, length)) return Bad<const uint8_t*>();
    return fData + Offset;
  }

private:
  template <class T>
  T Bad() {
    fBad = true;
    return T{};
  }

  const uint8_t* fData;
  size_t fSize;
  bool fBad = false;
};

// Record identifiers the header reader and the players share.
inline constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
inline constexpr size_t kPlaceableSize = 22;
inline constexpr size_t kMetaHeaderSize = 18;
inline constexpr uint32_t kEmrHeader = 1;
inline constexpr uint32_t kEmrEof = 14;
inline constexpr uint32_t kEmrComment = 70;
inline constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
inline constexpr uint32_t kEmfPlusCommentId = 0x2B464D45;  // "EMF+"
inline constexpr uint16_t kEmfPlusHeaderType = 0x4001;

// A DIB within a record: BITMAPINFO at InfoOffset (InfoSize bytes) and the
// pixels at BitsOffset (BitsSize bytes). True when the header is one the
// drawing calls take (BITMAPINFOHEADER or a later version, 1 to 32 bits,
// uncompressed or bit fields), its colour table fits in InfoSize, and the
// pixel bytes present cover every row it claims: a header cannot make the
// player allocate or read more than the record holds.
struct TDibView {
  const uint8_t* Info = nullptr;
  size_t InfoSize = 0;
  const uint8_t* Bits = nullptr;
  size_t BitsSize = 0;
  int32_t Width = 0;
  int32_t Height = 0;  // absolute
};

inline bool CheckDib(TRecordReader& R, uint64_t InfoOffset, uint64_t InfoSize, uint64_t BitsOffset, uint64_t BitsSize,
                     uint32_t Usage, TDibView& View) {
  if (InfoSize < 40 || InfoOffset > R.Size() || BitsOffset > R.Size()) return false;
  if (!R.Has(size_t(InfoOffset), size_t(InfoSize)) || !R.Has(size_t(BitsOffset), size_t(BitsSize))) return false;
  const uint8_t* info = R.Data() + InfoOffset;
  const uint32_t headerSize = LoadU32(info);
  if (headerSize < 40 || headerSize > InfoSize) return false;
  const int32_t width = int32_t(LoadU32(info + 4));
  const int32_t height = int32_t(LoadU32(info + 8));
  const uint16_t planes = LoadU16(info + 12);
  const uint16_t bits = LoadU16(info + 14);
  const uint32_t compression = LoadU32(info + 16);
  const uint32_t clrUsed = LoadU32(info + 32);
  if (width <= 0 || height == 0 || height == INT32_MIN || planes != 1) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32))) return false;
  uint64_t table = 0;
  if (bits <= 8) {
    const uint64_t entries = clrUsed != 0 && clrUsed < (1u << bits) ? clrUsed : (1u << bits);
    table = entries * (Usage == 1 ? 2 : 4);
  } else if (compression == 3 && headerSize == 40) {
    table = 12;
  }
  if (headerSize + table > InfoSize) return false;
  const uint64_t absHeight = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
  const uint64_t stride = ((uint64_t(width) * bits + 31) / 32) * 4;
  if (stride == 0 || absHeight > BitsSize / stride) return false;
  View.Info = info;
  View.InfoSize = size_t(InfoSize);
  View.Bits = R.Data() + BitsOffset;
  View.BitsSize = size_t(BitsSize);
  View.Width = width;
  View.Height = int32_t(absHeight);
  return true;
}

// The size of a packed DIB's header and colour table, for records that
// store the two without offsets; 0 when the header is not one we take.
inline size_t PackedDibInfoSize(const uint8_t* Data, size_t Size, uint32_t Usage) {
  if (Size < 40) return 0;
  const uint32_t headerSize = LoadU32(Data);
  if (headerSize < 40 || headerSize > Size) return 0;
  const uint16_t bits = LoadU16(Data + 14);
  const uint32_t compression = LoadU32(Data + 16);
  const uint32_t clrUsed = LoadU32(Data + 32);
  uint64_t table = 0;
  if (bits >= 1 && bits <= 8) {
    const uint64_t entries = clrUsed != 0 && clrUsed < (1u << bits) ? clrUsed : (1u << bits);
    table = entries * (Usage == 1 ? 2 : 4);
  } else if (compression == 3 && headerSize == 40) {
    table = 12;
  }
  if (headerSize + table > Size) return 0;
  return size_t(headerSize + table);
}

}  // namespace gdiplus::metafile
