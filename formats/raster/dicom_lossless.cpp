// The lossless JPEG (process 14, Huffman-coded predictive) and RLE decoders
// of DICOM frames.
//
// The lossless decoder reads the whole frame into memory, parses the
// markers up to the scan, removes the stuffed bytes of the entropy-coded
// data once (splitting it at the restart markers), and then decodes row
// after row with a plain bit position into that buffer: a 64-bit big-endian
// load gives at least 57 valid bits, more than one sample ever needs (16
// bits of code and 15 extra bits), so no refill logic sits in the loop.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/progress.h"
#include "formats/raster/dicom_internal.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// Codes up to this length, and their extra bits when they fit too, come
// from one table look-up.
constexpr int kLookupBits = 11;

// One decoding table. A look-up entry packs the bits consumed (bits 0-4; 0
// sends the code to the search by length), the category (bits 5-9), a flag
// "the difference is complete" (bit 10) and then the signed difference.
struct THuffmanTable {
  std::array<int32_t, 1 << kLookupBits> lookup{};
  // Canonical decoding of the longer codes: the largest code of each
  // length (-1 when none) and the offset from code to symbol index.
  std::array<int32_t, 18> maxCode{};
  std::array<int32_t, 17> valOffset{};
  std::array<uint8_t, 256> values{};
};

constexpr int32_t kComplete = 1 << 10;

// The signed difference of category s from s extra bits (T.81 F.2.2.1).
inline int32_t Extend(uint32_t Bits, int Category) {
  return Bits < (1u << (Category - 1)) ? int32_t(Bits) - int32_t((1u << Category) - 1) : int32_t(Bits);
}

// A table from its sixteen counts and symbols; false when the counts do not
// form a prefix code or a symbol is not a lossless category (0 to 16).
bool BuildTable(const uint8_t* Counts, const uint8_t* Values, int32_t ValueCount, THuffmanTable& Table) {
  for (int32_t k = 0; k < ValueCount; ++k)
    if (Values[k] > 16) return false;
  std::copy(Values, Values + ValueCount, Table.values.begin());
  Table.lookup.fill(0);
  Table.maxCode.fill(-1);
  int32_t code = 0;
  int32_t index = 0;
  for (int len = 1; len <= 16; ++len) {
    const int32_t count = Counts[len - 1];
    // Counts that run past the code space make a table no encoder writes.
    if (code + count > (1 << len)) return false;
    Table.valOffset[size_t(len)] = index - code;
    for (int32_t k = 0; k < count; ++k, ++code, ++index) {
      if (len > kLookupBits) continue;
      const int category = Table.values[size_t(index)];
      const int spare = kLookupBits - len;
      for (int32_t fill = 0; fill < (1 << spare); ++fill) {
        const uint32_t slot = (uint32_t(code) << spare) | uint32_t(fill);
        int32_t entry;
        if (category == 0 || category == 16) {
          entry = len | (category << 5) | kComplete | ((category == 16 ? 32768 : 0) * (1 << 11));
        } else if (len + category <= kLookupBits) {
          const uint32_t extra = uint32_t(fill) >> (spare - category);
          entry = (len + category) | (category << 5) | kComplete | (Extend(extra, category) * (1 << 11));
        } else {
          entry = len | (category << 5);
        }
        Table.lookup[slot] = entry;
      }
    }
    if (count > 0) Table.maxCode[size_t(len)] = code - 1;
    code <<= 1;
  }
  Table.maxCode[17] = std::numeric_limits<int32_t>::max();
  return true;
}

// The next 57 or more bits from bit position Pos, first bit highest. The
// buffer carries 8 spare bytes after its data.
inline uint64_t Peek(const uint8_t* Data, uint64_t Pos) {
  uint64_t v;
  std::memcpy(&v, Data + (Pos >> 3), 8);
  v = __builtin_bswap64(v);
  return v << (Pos & 7);
}

// One difference at Pos; Pos advances past it. Invalid codes set Bad.
inline int32_t DecodeDifference(const THuffmanTable& Table, const uint8_t* Data, uint64_t& Pos, bool& Bad) {
  const uint64_t bits = Peek(Data, Pos);
  const int32_t entry = Table.lookup[size_t(bits >> (64 - kLookupBits))];
  if (entry & kComplete) {
    Pos += uint32_t(entry & 31);
    return entry >> 11;
  }
  int len = entry & 31;
  int category;
  if (len != 0) {
    category = (entry >> 5) & 31;
  } else {
    // A code longer than the look-up covers.
    len = kLookupBits + 1;
    while (len <= 16 && int32_t(bits >> (64 - len)) > Table.maxCode[size_t(len)]) ++len;
    if (len > 16) {
      Bad = true;
      return 0;
    }
    category = Table.values[size_t(int32_t(bits >> (64 - len)) + Table.valOffset[size_t(len)]) & 0xFF];
    if (category == 0 || category == 16) {
      Pos += uint32_t(len);
      return category == 16 ? 32768 : 0;
    }
  }
  const uint32_t extra = uint32_t((bits << len) >> (64 - category));
  Pos += uint32_t(len + category);
  return Extend(extra, category);
}

uint32_t BigEndian16(const uint8_t* P) { return uint32_t(P[0]) << 8 | P[1]; }

// A stretch of entropy-coded data between restart markers, as byte offsets
// into the unstuffed buffer, and the number of the marker before it (-1
// for the first).
struct TSegment {
  size_t begin = 0;
  size_t end = 0;
  int32_t marker = -1;
};

// More tables than this in one frame is no encoder's output, and each
// costs memory.
constexpr size_t kMaxTables = 32;

class TLosslessFrame {
public:
  // False for anything but one well-formed lossless frame and scan.
  bool Parse(const uint8_t* Data, size_t Size);
  // Rows into Bitmap, top first; false when the data ends early or holds
  // an invalid code. RowsDone tells how many rows were written.
  bool Decode(TBLBitmap& Bitmap, TProgressRec& Progress, int32_t& RowsDone);

  int32_t precision = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t componentCount = 0;

private:
  bool ReadFrameHeader(const uint8_t* P, size_t Length);
  bool ReadTables(const uint8_t* P, size_t Length);
  bool ReadScanHeader(const uint8_t* P, size_t Length);
  void Unstuff(const uint8_t* Data, size_t Size, size_t Pos);
  bool StartSegment(size_t Index);
  template <int NC, int Predictor>
  bool DecodeRow(uint16_t* Cur, const uint16_t* Prev, bool FirstLine);
  bool DecodeRowWith(uint16_t* Cur, const uint16_t* Prev, bool FirstLine);
  void WriteRow(TBLBitmap& Bitmap, int32_t Row, const uint16_t* Samples) const;

  bool sawFrame = false;
  bool lossless = false;
  bool sawScan = false;
  int32_t predictor = 0;
  int32_t pointTransform = 0;
  int64_t restartInterval = 0;
  std::array<uint8_t, 4> componentIds{};
  // The table each component of the scan decodes with.
  std::array<const THuffmanTable*, 4> componentTables{};
  // Every table as it appeared, and which one each slot holds now.
  std::vector<std::unique_ptr<THuffmanTable>> tables;
  std::array<int32_t, 4> slotTable{-1, -1, -1, -1};
  std::vector<uint8_t> entropy;
  std::vector<TSegment> segments;
  uint64_t pos = 0;
  uint64_t limit = 0;
};

bool TLosslessFrame::ReadFrameHeader(const uint8_t* P, size_t Length) {
  // One frame per stream.
  if (sawFrame || Length < 6) return false;
  sawFrame = true;
  precision = P[0];
  height = int32_t(BigEndian16(P + 1));
  width = int32_t(BigEndian16(P + 3));
  componentCount = P[5];
  if (componentCount < 1 || componentCount > 4 || Length != 6 + 3 * size_t(componentCount)) return false;
  for (int32_t c = 0; c < componentCount; ++c) {
    componentIds[size_t(c)] = P[6 + 3 * c];
    // Subsampled lossless frames are not decoded.
    if (P[7 + 3 * c] != 0x11) return false;
  }
  return true;
}

bool TLosslessFrame::ReadTables(const uint8_t* P, size_t Length) {
  size_t at = 0;
  while (at < Length) {
    if (Length - at < 17 || tables.size() >= kMaxTables) return false;
    const int32_t slot = P[at] & 0x0F;
    if (slot > 3) return false;
    const uint8_t* counts = P + at + 1;
    int32_t total = 0;
    for (int k = 0; k < 16; ++k) total += counts[k];
    // Up to 256 codes by the standard; the symbols themselves must be
    // lossless categories, checked when the table is built.
    if (total > 256 || Length - at - 17 < size_t(total)) return false;
    auto table = std::make_unique<THuffmanTable>();
    if (!BuildTable(counts, P + at + 17, total, *table)) return false;
    slotTable[size_t(slot)] = int32_t(tables.size());
    tables.push_back(std::move(table));
    at += 17 + size_t(total);
  }
  return true;
}

bool TLosslessFrame::ReadScanHeader(const uint8_t* P, size_t Length) {
  if (!sawFrame || sawScan || Length < 1) return false;
  sawScan = true;
  const int32_t count = P[0];
  // One interleaved scan carries every component.
  if (count != componentCount || Length != 4 + 2 * size_t(count)) return false;
  if (tables.empty()) return false;
  for (int32_t k = 0; k < count; ++k) {
    const uint8_t id = P[1 + 2 * k];
    if (id != componentIds[size_t(k)]) return false;
    const int32_t selector = P[2 + 2 * k] >> 4;
    // The table the scan selects; a selector naming no table falls back on
    // the tables' order of appearance, then on the first.
    int32_t index = selector <= 3 ? slotTable[size_t(selector)] : -1;
    if (index < 0) index = size_t(k) < tables.size() ? k : 0;
    componentTables[size_t(k)] = tables[size_t(index)].get();
  }
  predictor = P[1 + 2 * count];
  pointTransform = P[3 + 2 * count] & 0x0F;
  if (predictor < 1 || predictor > 7 || pointTransform >= precision) return false;
  return true;
}

// The entropy-coded data from Pos, stuffed zero bytes removed and split at
// the restart markers; it ends at any other marker or the end of the data.
void TLosslessFrame::Unstuff(const uint8_t* Data, size_t Size, size_t Pos) {
  entropy.clear();
  entropy.reserve(Size - Pos + 8 + 4 * size_t(width) * size_t(componentCount));
  segments.clear();
  TSegment current;
  while (Pos < Size) {
    // Plain bytes in bulk up to the next 0xFF.
    const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(Data + Pos, 0xFF, Size - Pos));
    const size_t stop = ff != nullptr ? size_t(ff - Data) : Size;
    entropy.insert(entropy.end(), Data + Pos, Data + stop);
    Pos = stop;
    if (Pos >= Size) break;
    // Fill bytes: 0xFF repeated before a marker.
    size_t next = Pos + 1;
    while (next < Size && Data[next] == 0xFF) ++next;
    if (next >= Size) break;
    const uint8_t code = Data[next];
    if (code == 0x00) {
      entropy.push_back(0xFF);
      Pos = next + 1;
    } else if (code >= 0xD0 && code <= 0xD7) {
      current.end = entropy.size();
      segments.push_back(current);
      current.begin = entropy.size();
      current.marker = code - 0xD0;
      Pos = next + 1;
    } else {
      break;
    }
  }
  current.end = entropy.size();
  segments.push_back(current);
  // The end of the data is checked once per row, so a row may read past it
  // by at most 32 bits a sample, and a read takes 8 bytes: zeros to cover.
  entropy.resize(entropy.size() + 8 + 4 * size_t(width) * size_t(componentCount), 0);
}

bool TLosslessFrame::Parse(const uint8_t* Data, size_t Size) {
  size_t at = 0;
  // The start of image, wherever the stream puts it.
  while (at + 1 < Size && !(Data[at] == 0xFF && Data[at + 1] == 0xD8)) ++at;
  if (at + 1 >= Size) return false;
  at += 2;
  for (;;) {
    // Anything up to the next marker is skipped, as are fill bytes.
    while (at < Size && Data[at] != 0xFF) ++at;
    while (at < Size && Data[at] == 0xFF) ++at;
    if (at >= Size) return false;
    const uint8_t code = Data[at++];
    // Markers without a segment.
    if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;
    // The end of the image before any scan.
    if (code == 0xD9) return false;
    if (Size - at < 2) return false;
    const size_t length = BigEndian16(Data + at);
    if (length < 2 || length > Size - at) return false;
    const uint8_t* body = Data + at + 2;
    const size_t bodyLength = length - 2;
    at += length;
    switch (code) {
      case 0xC3:
        lossless = true;
        if (!ReadFrameHeader(body, bodyLength)) return false;
        break;
      case 0xC0: case 0xC1: case 0xC2: case 0xC5: case 0xC6: case 0xC7:
      case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
        // Another process: nothing this decoder can read.
        return false;
      case 0xC4:
        if (!ReadTables(body, bodyLength)) return false;
        break;
      case 0xDD:
        if (bodyLength < 2) return false;
        restartInterval = BigEndian16(body);
        break;
      case 0xDA:
        if (!lossless || !ReadScanHeader(body, bodyLength)) return false;
        // Restarts fall on row starts in the lossless process.
        if (restartInterval > 0 && restartInterval % width != 0) return false;
        Unstuff(Data, Size, at);
        return true;
      default: break;
    }
  }
}

bool TLosslessFrame::StartSegment(size_t Index) {
  if (Index >= segments.size()) return false;
  const TSegment& s = segments[Index];
  // Interval k follows restart marker (k - 1) mod 8; a lost or repeated
  // marker means the intervals no longer line up with the rows.
  if (Index > 0 && s.marker != int32_t((Index - 1) & 7)) return false;
  pos = uint64_t(s.begin) * 8;
  limit = uint64_t(s.end) * 8;
  return true;
}

// Prediction with the neighbours left (a), above (b) and above-left (c);
// the signed shifts of predictors 5 and 6 round towards minus infinity.
template <int Predictor>
inline int32_t Predict(int32_t a, int32_t b, int32_t c) {
  if constexpr (Predictor == 1) return a;
  if constexpr (Predictor == 2) return b;
  if constexpr (Predictor == 3) return c;
  if constexpr (Predictor == 4) return a + b - c;
  if constexpr (Predictor == 5) return a + ((b - c) >> 1);
  if constexpr (Predictor == 6) return b + ((a - c) >> 1);
  return (a + b) >> 1;
}

// One row of samples, NC interleaved components (0: count from the frame).
// Samples are kept modulo 2^16 as the standard's arithmetic is.
template <int NC, int Predictor>
bool TLosslessFrame::DecodeRow(uint16_t* Cur, const uint16_t* Prev, bool FirstLine) {
  const int32_t nc = NC > 0 ? NC : componentCount;
  const uint8_t* data = entropy.data();
  bool bad = false;
  uint64_t p = pos;
  const int64_t count = int64_t(width) * nc;
  if (FirstLine) {
    // First sample of an interval: the middle of the range; then the left
    // neighbour along the line.
    const int32_t start = 1 << (precision - pointTransform - 1);
    for (int32_t c = 0; c < nc; ++c)
      Cur[c] = uint16_t(start + DecodeDifference(*componentTables[size_t(c)], data, p, bad));
    for (int64_t k = nc; k < count; ++k)
      Cur[k] = uint16_t(Cur[k - nc] + DecodeDifference(*componentTables[size_t(k % nc)], data, p, bad));
  } else {
    for (int32_t c = 0; c < nc; ++c)
      Cur[c] = uint16_t(Prev[c] + DecodeDifference(*componentTables[size_t(c)], data, p, bad));
    if constexpr (NC == 1) {
      const THuffmanTable& table = *componentTables[0];
      for (int64_t k = 1; k < count; ++k)
        Cur[k] = uint16_t(Predict<Predictor>(Cur[k - 1], Prev[k], Prev[k - 1]) + DecodeDifference(table, data, p, bad));
    } else {
      for (int64_t k = nc; k < count; k += nc)
        for (int32_t c = 0; c < nc; ++c)
          Cur[k + c] = uint16_t(Predict<Predictor>(Cur[k + c - nc], Prev[k + c], Prev[k + c - nc]) +
                                DecodeDifference(*componentTables[size_t(c)], data, p, bad));
    }
  }
  pos = p;
  return !bad && pos <= limit;
}

bool TLosslessFrame::DecodeRowWith(uint16_t* Cur, const uint16_t* Prev, bool FirstLine) {
  // The first line predicts from the left only, whatever the selection.
  if (componentCount == 1) {
    switch (predictor) {
      case 1: return DecodeRow<1, 1>(Cur, Prev, FirstLine);
      case 2: return DecodeRow<1, 2>(Cur, Prev, FirstLine);
      case 3: return DecodeRow<1, 3>(Cur, Prev, FirstLine);
      case 4: return DecodeRow<1, 4>(Cur, Prev, FirstLine);
      case 5: return DecodeRow<1, 5>(Cur, Prev, FirstLine);
      case 6: return DecodeRow<1, 6>(Cur, Prev, FirstLine);
      default: return DecodeRow<1, 7>(Cur, Prev, FirstLine);
    }
  }
  switch (predictor) {
    case 1: return DecodeRow<0, 1>(Cur, Prev, FirstLine);
    case 2: return DecodeRow<0, 2>(Cur, Prev, FirstLine);
    case 3: return DecodeRow<0, 3>(Cur, Prev, FirstLine);
    case 4: return DecodeRow<0, 4>(Cur, Prev, FirstLine);
    case 5: return DecodeRow<0, 5>(Cur, Prev, FirstLine);
    case 6: return DecodeRow<0, 6>(Cur, Prev, FirstLine);
    default: return DecodeRow<0, 7>(Cur, Prev, FirstLine);
  }
}

// The row's samples scaled back by the point transform into the bitmap's
// row: bytes for 8-bit formats (components in file order), words for bl16g.
void TLosslessFrame::WriteRow(TBLBitmap& Bitmap, int32_t Row, const uint16_t* Samples) const {
  const size_t count = size_t(width) * size_t(componentCount);
  const int shift = pointTransform;
  if (Bitmap.PixelFormat() == bl16g) {
    auto* out = static_cast<uint16_t*>(Bitmap.GetScanline(Row));
    if (shift == 0) {
      std::memcpy(out, Samples, count * 2);
    } else {
      for (size_t k = 0; k < count; ++k) out[k] = uint16_t(Samples[k] << shift);
    }
  } else {
    auto* out = static_cast<uint8_t*>(Bitmap.GetScanline(Row));
    for (size_t k = 0; k < count; ++k) out[k] = uint8_t(Samples[k] << shift);
  }
}

bool TLosslessFrame::Decode(TBLBitmap& Bitmap, TProgressRec& Progress, int32_t& RowsDone) {
  RowsDone = 0;
  const size_t rowSamples = size_t(width) * size_t(componentCount);
  std::vector<uint16_t> rows(2 * rowSamples);
  uint16_t* prev = rows.data();
  uint16_t* cur = rows.data() + rowSamples;
  const int64_t rowsPerInterval = restartInterval > 0 ? restartInterval / width : 0;
  size_t interval = 0;
  if (!StartSegment(0)) return false;
  int32_t lastPercent = -1;
  for (int32_t y = 0; y < height; ++y) {
    bool firstLine = y == 0;
    if (rowsPerInterval > 0 && y > 0 && y % rowsPerInterval == 0) {
      // A restart: the next segment, the bit reader at its start, and the
      // prediction as at the top of the image.
      if (!StartSegment(++interval)) return false;
      firstLine = true;
    }
    if (!DecodeRowWith(cur, prev, firstLine)) return false;
    WriteRow(Bitmap, y, cur);
    RowsDone = y + 1;
    std::swap(prev, cur);
    if (!DoProgressIfChanged(Progress, int32_t(int64_t(y + 1) * 100 / height), lastPercent)) return false;
  }
  return true;
}

// Whether the frame fits the caller's bitmap: size, component count and
// precision (up to 8 bits into bytes, 9 to 16 into bl16g).
bool FitsBitmap(const TLosslessFrame& Frame, const TBLBitmap& Bitmap) {
  if (Frame.width != Bitmap.Width() || Frame.height != Bitmap.Height() || Frame.width < 1 || Frame.height < 1)
    return false;
  if (Frame.precision < 2 || Frame.precision > 16) return false;
  switch (Bitmap.PixelFormat()) {
    case bl8g: return Frame.precision <= 8 && Frame.componentCount == 1;
    case bl24RGB: return Frame.precision <= 8 && Frame.componentCount == 3;
    case bl16g: return Frame.precision > 8 && Frame.componentCount == 1;
    default: return false;
  }
}

void ZeroRows(TBLBitmap& Bitmap, int32_t From) {
  const int64_t rowBytes = (int64_t(Bitmap.Width()) * PixelFormatBitCounts[Bitmap.PixelFormat()] + 7) / 8;
  for (int32_t y = std::max(From, 0); y < Bitmap.Height(); ++y)
    std::memset(Bitmap.GetScanline(y), 0, size_t(rowBytes));
}

}  // namespace

bool DecodeDICOMLosslessJPEG(vcl::TStream& Stream, TBLBitmap& Bitmap, TProgressRec& Progress,
                             int64_t CompressedSize) {
  int32_t rowsDone = 0;
  bool ok = false;
  // No frame fits in fewer bytes than this.
  constexpr int64_t kSmallest = 32;
  const int64_t remaining = Stream.Size() - Stream.Position();
  const int64_t want = std::min(CompressedSize, remaining);
  if (want >= kSmallest) {
    std::vector<uint8_t> data(static_cast<size_t>(want));
    const int64_t got = Stream.Read(data.data(), want);
    data.resize(size_t(std::max<int64_t>(got, 0)));
    TLosslessFrame frame;
    if (frame.Parse(data.data(), data.size()) && FitsBitmap(frame, Bitmap)) {
      data = {};
      ok = frame.Decode(Bitmap, Progress, rowsDone);
    }
  }
  // Rows the data never reached hold no stale pixels.
  if (!ok) ZeroRows(Bitmap, rowsDone);
  return ok;
}

int64_t DecodeDICOMRLESegment(vcl::TStream& Stream, uint8_t* Buffer, int64_t Count, int64_t& Produced) {
  Produced = 0;
  if (Buffer == nullptr || Count <= 0) return 0;
  const int64_t start = Stream.Position();
  uint8_t chunk[65536];
  int64_t have = 0;  // bytes in chunk
  int64_t at = 0;    // next byte of chunk
  int64_t consumed = 0;
  bool ended = false;
  // Makes at least one byte available; false at the end of the stream.
  auto refill = [&]() -> bool {
    if (at < have) return true;
    if (ended) return false;
    have = Stream.Read(chunk, sizeof chunk);
    at = 0;
    if (have > 0) return true;
    have = 0;
    ended = true;
    return false;
  };
  auto next = [&]() -> int32_t {
    if (!refill()) return -1;
    ++consumed;
    return chunk[at++];
  };
  while (Produced < Count) {
    const int32_t control = next();
    if (control < 0) break;
    const int32_t n = int8_t(uint8_t(control));
    if (n >= 0) {
      // n + 1 literal bytes, cut at Count.
      int64_t left = std::min<int64_t>(n + 1, Count - Produced);
      while (left > 0 && refill()) {
        const int64_t take = std::min(left, have - at);
        std::memcpy(Buffer + Produced, chunk + at, size_t(take));
        at += take;
        consumed += take;
        Produced += take;
        left -= take;
      }
      if (left > 0) break;
    } else if (n != -128) {
      // One byte repeated 1 - n times, cut at Count.
      const int32_t value = next();
      if (value < 0) break;
      const int64_t run = std::min<int64_t>(1 - n, Count - Produced);
      std::memset(Buffer + Produced, value, size_t(run));
      Produced += run;
    }
  }
  // The stream stays just after the bytes used.
  Stream.Seek(start + consumed, vcl::soBeginning);
  return consumed;
}

}  // namespace bl
