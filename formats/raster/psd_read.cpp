// Photoshop document reader: PSD, and PSB with its 64-bit lengths.
//
// Every length, count and bound in these files is untrusted. Each one is
// checked against what remains of its section before it is used to seek,
// allocate or loop; data that ends early is corrupt and the load aborts.
// Bitmaps are allocated only once the data shown to back them is there.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/jpeg.h"
#include "formats/raster/psd.h"
#include "formats/raster/psd_internal.h"
#include "foundation/bit_helpers.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "layers/layers.h"
#include "params/buffered_streams.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Large blocks keep the stream calls few on big merged images.
constexpr int32_t kReadBlock = 1 << 20;
// The most a PackBits packet gives per byte it takes (2 bytes, 128 out).
constexpr int64_t kPackBitsExpansion = 64;
// The most deflate gives per byte it takes (about 1032 to 1), rounded up.
constexpr int64_t kDeflateExpansion = 1040;
// Compressed bytes handed to zlib at a time.
constexpr int64_t kInflateChunk = 64 * 1024;

enum TPSDCompression : uint16_t { psdRaw = 0, psdPackBits = 1, psdZip = 2, psdZipPredicted = 3 };

// Thrown for data that is truncated or contradicts itself; the load aborts
// with the reason it carries.
struct TPSDCorrupt {
  TBLFailure Reason;
};

[[noreturn]] void Corrupt(TBLFailureKind Kind = blfkDamaged, std::string Text = "contradictory data",
                          int64_t Offset = -1) {
  throw TPSDCorrupt{TBLFailure{Kind, std::move(Text), Offset}};
}

// The file through a read buffer, positions counted from the header.
class TPSDInput {
public:
  explicit TPSDInput(vcl::TStream& Stream)
      : fRaw(Stream), fOrigin(Stream.Position()), fStream(Stream, kReadBlock, true), fSize(fStream.Size()) {}

  int64_t Position() { return fStream.Position(); }
  int64_t Size() const { return fSize; }
  int64_t Left(int64_t End) { return End - Position(); }

  void Read(void* Buffer, int64_t Count) {
    if (Count < 0 || fStream.Read(Buffer, Count) != Count) Corrupt(blfkCutShort, "the data ends early", Position());
  }
  uint8_t U8() {
    uint8_t b;
    Read(&b, 1);
    return b;
  }
  uint16_t U16() {
    uint8_t b[2];
    Read(b, 2);
    return GetBE16(b);
  }
  uint32_t U32() {
    uint8_t b[4];
    Read(b, 4);
    return GetBE32(b);
  }
  uint64_t U64() {
    uint8_t b[8];
    Read(b, 8);
    return GetBE64(b);
  }
  // A section or channel length: 64-bit in PSB where Wide.
  uint64_t Length(bool Wide) { return Wide ? U64() : U32(); }
  // Within the file only.
  void SeekTo(int64_t Position) {
    if (Position < 0 || Position > fSize) Corrupt(blfkDamaged, "a section ends past the file's end", this->Position());
    fStream.SetPosition(Position);
  }
  // Count bytes at Position straight from the stream, past the read buffer
  // and without moving Position(): for readers that keep blocks of their
  // own at several places of the file.
  void ReadAt(int64_t Position, void* Buffer, int64_t Count) {
    if (Position < 0 || Count < 0 || Position > fSize || Count > fSize - Position)
      Corrupt(blfkDamaged, "channel data past the file's end", Position);
    fRaw.Seek(fOrigin + Position, vcl::soBeginning);
    if (fRaw.Read(Buffer, Count) != Count) Corrupt(blfkCutShort, "the data ends early", Position);
  }
  // The end of a block of Length bytes starting here, which must lie within
  // Limit.
  int64_t EndOf(uint64_t Length, int64_t Limit) {
    const int64_t left = Left(Limit);
    if (left < 0 || Length > static_cast<uint64_t>(left))
      Corrupt(blfkDamaged, "a block length larger than what is left", Position());
    return Position() + static_cast<int64_t>(Length);
  }

private:
  vcl::TStream& fRaw;
  int64_t fOrigin;
  TBLBufferedReadStream fStream;
  int64_t fSize;
};

struct TPSDHeader {
  uint16_t Version = 0;
  uint16_t Channels = 0;
  int32_t Rows = 0;
  int32_t Columns = 0;
  uint16_t Depth = 0;
  uint16_t Mode = 0;
};

enum TPSDMode : uint16_t {
  psdBitmap = 0, psdGrey = 1, psdIndexed = 2, psdRGB = 3, psdCMYK = 4, psdMultichannel = 7, psdDuotone = 8,
  psdLab = 9
};

// What a document of a depth and mode decodes into; Colours 0 for the
// combinations this reader has no place for.
struct TPSDLayout {
  TBLPixelFormat Format = blNull;
  int32_t Colours = 0;
  uint16_t Depth = 0;
  uint16_t Mode = 0;
  bool Supported() const { return Colours > 0; }
};

TPSDLayout LayoutOf(uint16_t Depth, uint16_t Mode) {
  TPSDLayout L;
  L.Depth = Depth;
  L.Mode = Mode;
  auto set = [&](TBLPixelFormat f, int32_t c) {
    L.Format = f;
    L.Colours = c;
  };
  switch (Depth) {
    case 1:
      if (Mode == psdBitmap) set(bl1g, 1);
      break;
    case 8:
      switch (Mode) {
        case psdGrey: case psdMultichannel: case psdDuotone: set(bl8g, 1); break;
        case psdIndexed: set(bl8p, 1); break;
        case psdRGB: set(bl24RGB, 3); break;
        case psdCMYK: set(blCMYK, 4); break;
        case psdLab: set(blCIELab, 3); break;
        default: break;
      }
      break;
    case 16:
      switch (Mode) {
        case psdGrey: case psdDuotone: set(bl16g, 1); break;
        case psdRGB: set(bl48RGB, 3); break;
        case psdCMYK: set(blCMYK, 4); break;
        case psdLab: set(blCIELab, 3); break;
        default: break;
      }
      break;
    case 32:
      if (Mode == psdRGB) set(bl48RGB, 3);
      break;
    default: break;
  }
  return L;
}

// A 32-bit sample as 0..1: values outside clamp, NaN is 0.
inline double UnitSample(const uint8_t* p) {
  const uint32_t bits = GetBE32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  if (!(f > 0)) return 0;
  return f >= 1 ? 1 : f;
}

// Floating-point samples are linear; this curve brings them to display
// values.
constexpr double kFloatGamma = 256.0 / 563.0;

inline uint16_t FloatTo16(const uint8_t* p) {
  const double v = UnitSample(p);
  return v <= 0 ? 0 : static_cast<uint16_t>(std::pow(v, kFloatGamma) * 65535);
}

inline uint8_t FloatTo8(const uint8_t* p) {
  const double v = UnitSample(p);
  return v <= 0 ? 0 : static_cast<uint8_t>(std::pow(v, kFloatGamma) * 255);
}

inline void Put16(uint8_t* d, uint16_t v) { std::memcpy(d, &v, 2); }

// A colour channel's file row into bitmap row d.
void PutColourRow(const TPSDLayout& L, int32_t Channel, const uint8_t* s, uint8_t* d, int32_t Width) {
  switch (L.Format) {
    case bl1g: {
      // The file's 1 is black.
      const int32_t n = (Width + 7) / 8;
      for (int32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(~s[i]);
      break;
    }
    case bl8g:
    case bl8p: std::memcpy(d, s, static_cast<size_t>(Width)); break;
    case bl24RGB: {
      // Pixels are stored blue, green, red.
      uint8_t* o = d + (2 - Channel);
      for (int32_t x = 0; x < Width; ++x) o[3 * x] = s[x];
      break;
    }
    case blCMYK: {
      // Both keep the inks inverted (0 is full ink).
      uint8_t* o = d + Channel;
      const int32_t step = L.Depth == 16 ? 2 : 1;
      for (int32_t x = 0; x < Width; ++x) o[4 * x] = s[step * x];
      break;
    }
    case blCIELab: {
      // a and b are stored with 128 added.
      uint8_t* o = d + Channel;
      const int32_t step = L.Depth == 16 ? 2 : 1;
      const uint8_t flip = Channel == 0 ? 0 : 0x80;
      for (int32_t x = 0; x < Width; ++x) o[3 * x] = static_cast<uint8_t>(s[step * x] ^ flip);
      break;
    }
    case bl16g:
      for (int32_t x = 0; x < Width; ++x) Put16(d + 2 * x, GetBE16(s + 2 * x));
      break;
    case bl48RGB: {
      uint8_t* o = d + 2 * Channel;
      if (L.Depth == 32)
        for (int32_t x = 0; x < Width; ++x) Put16(o + 6 * x, FloatTo16(s + 4 * x));
      else
        for (int32_t x = 0; x < Width; ++x) Put16(o + 6 * x, GetBE16(s + 2 * x));
      break;
    }
    default: break;
  }
}

// A transparency or mask row: 8 bits, the high byte of 16, or the float
// curve of 32.
void PutGreyRow(uint16_t Depth, const uint8_t* s, uint8_t* d, int32_t Width) {
  switch (Depth) {
    case 16:
      for (int32_t x = 0; x < Width; ++x) d[x] = s[2 * x];
      break;
    case 32:
      for (int32_t x = 0; x < Width; ++x) d[x] = FloatTo8(s + 4 * x);
      break;
    default: std::memcpy(d, s, static_cast<size_t>(Width)); break;
  }
}

// Colour * Full / A, for Colour <= A, rounded half to even.
inline uint32_t ScaleByAlpha(uint64_t Colour, uint64_t Full, uint64_t A) {
  const uint64_t n = Colour * Full;
  uint64_t q = n / A;
  const uint64_t r2 = 2 * (n % A);
  if (r2 > A || (r2 == A && (q & 1) != 0)) ++q;
  return static_cast<uint32_t>(q);
}

// The merged image of a transparent document is stored blended onto white:
// stored = colour * a + full * (1 - a). This takes the white back out of a
// bitmap row whose colours are in place, with the transparency row as the
// file holds it (at its own depth, so 16-bit colours come back with 16-bit
// precision). Opaque pixels stay as they are; so do fully transparent
// ones, which have no colour left to recover.
void UnmatteRow(TBLPixelFormat Format, const uint8_t* Alpha, uint8_t* d, int32_t Width) {
  switch (Format) {
    case bl24RGB:
    case bl8g: {
      const int32_t step = Format == bl24RGB ? 3 : 1;
      for (int32_t x = 0; x < Width; ++x) {
        const uint32_t a = Alpha[x];
        if (a == 0 || a == 255) continue;
        for (int32_t k = 0; k < step; ++k) {
          uint8_t& c = d[step * x + k];
          // Below the white share the colour is black (rounding in the file).
          c = c + a <= 255 ? 0 : static_cast<uint8_t>(ScaleByAlpha(c + a - 255, 255, a));
        }
      }
      break;
    }
    case bl48RGB:
    case bl16g: {
      const int32_t step = Format == bl48RGB ? 3 : 1;
      for (int32_t x = 0; x < Width; ++x) {
        const uint32_t a = GetBE16(Alpha + 2 * x);
        if (a == 0 || a == 65535) continue;
        for (int32_t k = 0; k < step; ++k) {
          uint16_t c;
          std::memcpy(&c, d + 2 * (step * x + k), 2);
          c = c + a <= 65535 ? 0 : static_cast<uint16_t>(ScaleByAlpha(c + a - 65535, 65535, a));
          std::memcpy(d + 2 * (step * x + k), &c, 2);
        }
      }
      break;
    }
    default: break;
  }
}

// PackBits into a row of RowLength bytes; false when the input ends first.
// Header 128 is a no-op: it gives nothing and takes only itself.
bool UnpackBits(const uint8_t* s, int64_t Count, uint8_t* d, int64_t RowLength) {
  int64_t i = 0, o = 0;
  while (o < RowLength && i < Count) {
    const uint8_t h = s[i++];
    if (h < 128) {
      const int64_t n = h + 1;
      if (i + n > Count) return false;
      const int64_t take = std::min(n, RowLength - o);
      std::memcpy(d + o, s + i, static_cast<size_t>(take));
      i += n;
      o += take;
    } else if (h > 128) {
      if (i >= Count) return false;
      const int64_t take = std::min<int64_t>(257 - h, RowLength - o);
      std::memset(d + o, s[i++], static_cast<size_t>(take));
      o += take;
    }
  }
  return o == RowLength;
}

// Undoes the prediction of a ZIP row: each sample was stored as its
// difference from the one before it in the row. 32-bit rows hold their
// samples split into four byte planes (all first bytes, then all second
// bytes...) and the difference runs over the bytes of the whole row.
void UndoPrediction(uint8_t* Row, int64_t Length, uint16_t Depth, int32_t Width, std::vector<uint8_t>& Scratch) {
  switch (Depth) {
    case 8:
      for (int64_t i = 1; i < Length; ++i) Row[i] = static_cast<uint8_t>(Row[i] + Row[i - 1]);
      break;
    case 16:
      for (int64_t i = 2; i + 1 < Length; i += 2) {
        const uint16_t v = static_cast<uint16_t>(GetBE16(Row + i) + GetBE16(Row + i - 2));
        Row[i] = static_cast<uint8_t>(v >> 8);
        Row[i + 1] = static_cast<uint8_t>(v);
      }
      break;
    case 32: {
      for (int64_t i = 1; i < Length; ++i) Row[i] = static_cast<uint8_t>(Row[i] + Row[i - 1]);
      Scratch.assign(Row, Row + Length);
      for (int32_t x = 0; x < Width; ++x)
        for (int32_t k = 0; k < 4; ++k)
          Row[4 * static_cast<int64_t>(x) + k] = Scratch[static_cast<size_t>(int64_t{k} * Width + x)];
      break;
    }
    default: break;
  }
}

// One zlib stream read from the file up to Limit, handed out row by row.
class TPSDInflater {
public:
  TPSDInflater(TPSDInput& In, int64_t Limit) : fIn(In), fLimit(Limit) {
    if (inflateInit(&fZ) != Z_OK) Corrupt();
  }
  ~TPSDInflater() { inflateEnd(&fZ); }
  TPSDInflater(const TPSDInflater&) = delete;
  TPSDInflater& operator=(const TPSDInflater&) = delete;

  // Exactly Length bytes, or corrupt.
  void Read(uint8_t* Out, int64_t Length) {
    fZ.next_out = Out;
    fZ.avail_out = static_cast<uInt>(Length);
    Inflate();
  }
  // After the last row: the stream must end whole (its checksum included),
  // or the rows may be damaged. Output past the rows is dropped.
  void Finish() {
    uint8_t sink[4096];
    while (!fEnded) {
      fZ.next_out = sink;
      fZ.avail_out = sizeof sink;
      Inflate(true);
    }
  }

private:
  void Inflate(bool ToEnd = false) {
    while (fZ.avail_out > 0 && !(ToEnd && fEnded)) {
      if (fZ.avail_in == 0) {
        const int64_t n = std::min(kInflateChunk, fIn.Left(fLimit));
        // The data ran out, or the stream ended, before the rows did.
        if (n <= 0 || fEnded) Corrupt(blfkCutShort, "the ZIP data ends before the rows", fIn.Position());
        fBuffer.resize(static_cast<size_t>(n));
        fIn.Read(fBuffer.data(), n);
        fZ.next_in = fBuffer.data();
        fZ.avail_in = static_cast<uInt>(n);
      }
      const int rc = inflate(&fZ, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        fEnded = true;
        if (fZ.avail_out > 0 && !ToEnd) Corrupt(blfkCutShort, "the ZIP data ends before the rows", fIn.Position());
      } else if (rc != Z_OK) {
        Corrupt(blfkDamaged, std::string("ZIP data: ") + (fZ.msg != nullptr ? fZ.msg : "inflate failed"), fIn.Position());
      }
    }
  }

  TPSDInput& fIn;
  int64_t fLimit;
  z_stream fZ{};
  std::vector<uint8_t> fBuffer;
  bool fEnded = false;
};

// Rows of one channel (or of the merged image's channels back to back):
// checks that the data can produce them, then hands them out one at a time.
class TPSDRows {
public:
  // At the compression code; the data may not pass Limit. Rows rows of
  // Width pixels for each of Channels channels.
  TPSDRows(TPSDInput& In, bool Wide, int64_t Limit, int32_t Width, int32_t Rows, int32_t Channels, uint16_t Depth)
      : fIn(In), fRows(Rows), fWidth(Width), fDepth(Depth) {
    fRowLength = BitmapRowLength(Width, Depth, 8);
    fCompression = In.U16();
    const int64_t total = static_cast<int64_t>(Rows) * Channels;
    fTotal = total;
    if (fCompression == psdPackBits) {
      const int64_t entry = Wide ? 4 : 2;
      if (In.Left(Limit) < 0 || total > In.Left(Limit) / entry) Corrupt();
      fCounts.resize(static_cast<size_t>(total));
      std::vector<uint8_t> table(static_cast<size_t>(total * entry));
      In.Read(table.data(), static_cast<int64_t>(table.size()));
      int64_t sum = 0;
      for (int64_t r = 0; r < total; ++r) {
        const uint8_t* e = &table[static_cast<size_t>(r * entry)];
        const uint32_t n = Wide ? GetBE32(e) : GetBE16(e);
        // A row its count cannot fill is corrupt; so no row may claim
        // more pixels than its bytes can give.
        if (static_cast<int64_t>(n) * kPackBitsExpansion < fRowLength) Corrupt();
        fCounts[static_cast<size_t>(r)] = n;
        sum += n;
      }
      if (sum > In.Left(Limit)) Corrupt();
      fStart = In.Position();
      fEnd = In.Position() + sum;
      const int64_t largest = fCounts.empty() ? 0 : *std::max_element(fCounts.begin(), fCounts.end());
      fPacked.resize(static_cast<size_t>(largest));
    } else if (fCompression == psdRaw) {
      // Raw rows must all be there.
      const int64_t left = In.Left(Limit);
      if (left < 0 || (fRowLength > 0 && total > left / fRowLength)) Corrupt();
      fStart = In.Position();
      fEnd = In.Position() + total * fRowLength;
    } else if (Decodable()) {
      // One deflate stream for all the rows; it cannot give more than its
      // bytes allow.
      const int64_t left = In.Left(Limit);
      if (left <= 0 || (fRowLength > 0 && total > left * kDeflateExpansion / fRowLength)) Corrupt();
      // zlib counts a row's bytes in 32 bits.
      if (fRowLength > static_cast<int64_t>(UINT32_MAX)) Corrupt();
      fInflater = std::make_unique<TPSDInflater>(In, Limit);
      fEnd = Limit;
    } else {
      fEnd = -1;
    }
    if (Decodable()) fRow.resize(static_cast<size_t>(fRowLength));
  }

  // Unknown codes give no pixels, nor does prediction at a depth that has
  // none.
  bool Decodable() const {
    return fCompression == psdRaw || fCompression == psdPackBits || fCompression == psdZip ||
           (fCompression == psdZipPredicted && (fDepth == 8 || fDepth == 16 || fDepth == 32));
  }
  int64_t RowLength() const { return fRowLength; }
  // Where the rows end (decodable data only).
  int64_t End() const { return fEnd; }
  // Raw and PackBits rows lie at known places: each channel can be read
  // from where it starts, none read yet.
  bool Seekable() const { return (fCompression == psdRaw || fCompression == psdPackBits) && fIndex == 0; }
  // Where channel Channel's rows start, and its packed row lengths (none
  // for raw rows). Seekable data only.
  int64_t ChannelStart(int32_t Channel) const {
    const int64_t first = static_cast<int64_t>(Channel) * fRows;
    if (fCompression == psdRaw) return fStart + first * fRowLength;
    int64_t at = fStart;
    for (int64_t r = 0; r < first; ++r) at += fCounts[static_cast<size_t>(r)];
    return at;
  }
  const uint32_t* ChannelCounts(int32_t Channel) const {
    return fCompression == psdPackBits ? fCounts.data() + static_cast<int64_t>(Channel) * fRows : nullptr;
  }

  // The next row, in file order.
  const uint8_t* Next() {
    switch (fCompression) {
      case psdRaw: fIn.Read(fRow.data(), fRowLength); break;
      case psdPackBits: {
        const int64_t n = fCounts[static_cast<size_t>(fIndex)];
        fIn.Read(fPacked.data(), n);
        if (!UnpackBits(fPacked.data(), n, fRow.data(), fRowLength)) Corrupt(blfkDamaged, "PackBits rows do not decode");
        break;
      }
      default:
        fInflater->Read(fRow.data(), fRowLength);
        if (fCompression == psdZipPredicted) UndoPrediction(fRow.data(), fRowLength, fDepth, fWidth, fScratch);
        if (fIndex + 1 == fTotal) fInflater->Finish();
        break;
    }
    ++fIndex;
    return fRow.data();
  }
  // Passes over the rows of a channel that is not wanted.
  void SkipChannel() {
    if (fInflater != nullptr) {
      // Deflate data has no row boundaries to seek to.
      for (int32_t r = 0; r < fRows; ++r) Next();
      return;
    }
    int64_t bytes = 0;
    if (fCompression == psdRaw) {
      bytes = fRows * fRowLength;
    } else {
      for (int32_t r = 0; r < fRows; ++r) bytes += fCounts[static_cast<size_t>(fIndex + r)];
    }
    fIndex += fRows;
    fIn.SeekTo(fIn.Position() + bytes);
  }

private:
  TPSDInput& fIn;
  int32_t fRows;
  int32_t fWidth;
  uint16_t fDepth;
  int64_t fRowLength = 0;
  uint16_t fCompression = 0;
  std::vector<uint32_t> fCounts;
  std::vector<uint8_t> fPacked, fRow, fScratch;
  std::unique_ptr<TPSDInflater> fInflater;
  int64_t fIndex = 0;
  int64_t fTotal = 0;
  int64_t fStart = 0;
  int64_t fEnd = 0;
};

// The bytes read for one channel at a time when the channels of a row are
// decoded side by side.
constexpr int64_t kChannelBlock = 1 << 20;

// The rows of one channel of seekable data, read from where the channel
// starts through a block of its own. With one reader per channel, a row of
// every channel is at hand at once, so each bitmap row is written in one go
// while it is in the cache, not once per channel over the whole image.
class TPSDChannelReader {
public:
  // Counts: the packed length of each row; nullptr for raw rows.
  TPSDChannelReader(TPSDInput& In, int64_t Start, int64_t End, const uint32_t* Counts, int64_t RowLength)
      : fIn(In), fNext(Start), fEnd(End), fCounts(Counts), fRowLength(RowLength) {
    if (fCounts != nullptr) fRow.resize(static_cast<size_t>(fRowLength));
  }

  const uint8_t* Next() {
    const int64_t n = fCounts != nullptr ? fCounts[fIndex] : fRowLength;
    ++fIndex;
    if (fAt + n > fHeld) Refill(n);
    const uint8_t* s = fBlock.data() + fAt;
    fAt += n;
    if (fCounts == nullptr) return s;
    if (!UnpackBits(s, n, fRow.data(), fRowLength)) Corrupt(blfkDamaged, "PackBits rows do not decode");
    return fRow.data();
  }

private:
  // Keeps what is left of the block and reads on, at least Need bytes in
  // all; the data ends at fEnd.
  void Refill(int64_t Need) {
    const int64_t kept = fHeld - fAt;
    if (kept > 0) std::memmove(fBlock.data(), fBlock.data() + fAt, static_cast<size_t>(kept));
    const int64_t want = std::min(std::max(Need, kChannelBlock) - kept, fEnd - fNext);
    if (kept + want < Need) Corrupt();
    if (static_cast<int64_t>(fBlock.size()) < kept + want) fBlock.resize(static_cast<size_t>(kept + want));
    fIn.ReadAt(fNext, fBlock.data() + kept, want);
    fNext += want;
    fHeld = kept + want;
    fAt = 0;
  }

  TPSDInput& fIn;
  int64_t fNext, fEnd;
  const uint32_t* fCounts;
  int64_t fRowLength;
  int64_t fIndex = 0;
  std::vector<uint8_t> fBlock, fRow;
  int64_t fHeld = 0, fAt = 0;
};

#if defined(__x86_64__) && defined(__GNUC__)
// Sixteen pixels a step: each 16-byte store of the target row takes its
// bytes from the three planes through one shuffle each. Answers how many
// pixels it wrote; the caller does the rest.
[[gnu::target("ssse3")]] int32_t PutRGBRowSsse3(const uint8_t* R, const uint8_t* G, const uint8_t* B, uint8_t* d,
                                                int32_t Width) {
  const __m128i b0 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
  const __m128i g0 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
  const __m128i r0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  const __m128i b1 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
  const __m128i g1 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
  const __m128i r1 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
  const __m128i g2 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
  const __m128i r2 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
  int32_t x = 0;
  for (; x + 16 <= Width; x += 16) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(R + x));
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(G + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B + x));
    auto* o = reinterpret_cast<__m128i*>(d + 3 * static_cast<int64_t>(x));
    _mm_storeu_si128(o, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, b0), _mm_shuffle_epi8(g, g0)),
                                     _mm_shuffle_epi8(r, r0)));
    _mm_storeu_si128(o + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, b1), _mm_shuffle_epi8(g, g1)),
                                         _mm_shuffle_epi8(r, r1)));
    _mm_storeu_si128(o + 2, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, b2), _mm_shuffle_epi8(g, g2)),
                                         _mm_shuffle_epi8(r, r2)));
  }
  return x;
}

int32_t PutRGBRowVector(const uint8_t* R, const uint8_t* G, const uint8_t* B, uint8_t* d, int32_t Width) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  return ssse3 ? PutRGBRowSsse3(R, G, B, d, Width) : 0;
}
#else
int32_t PutRGBRowVector(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int32_t) { return 0; }
#endif

// Three 8-bit planes' rows into a blue, green, red bitmap row.
void PutRGBRow(const uint8_t* R, const uint8_t* G, const uint8_t* B, uint8_t* d, int32_t Width) {
  for (int32_t x = PutRGBRowVector(R, G, B, d, Width); x < Width; ++x) {
    d[3 * x] = B[x];
    d[3 * x + 1] = G[x];
    d[3 * x + 2] = R[x];
  }
}

// Progress over rows.
class TPSDProgress {
public:
  explicit TPSDProgress(TProgressRec& Progress) : fProgress(Progress) {}
  void Reset(int64_t Total) {
    fTotal = std::max<int64_t>(Total, 1);
    fDone = 0;
    fLast = -1;
    if (!DoProgressIfChanged(fProgress, 0, fLast)) Corrupt();
  }
  void Row() {
    ++fDone;
    const int32_t percent = static_cast<int32_t>(std::min<int64_t>(100, fDone * 100 / fTotal));
    if (percent != fLast && !DoProgressIfChanged(fProgress, percent, fLast)) Corrupt();
  }

private:
  TProgressRec& fProgress;
  int64_t fTotal = 1, fDone = 0;
  int32_t fLast = -1;
};

// A layer record, as far as the channel data needs it.
struct TPSDRecord {
  int32_t Left = 0, Top = 0;
  int32_t Width = 0, Height = 0;  // 0 when the bounds are empty or absurd
  bool HasMask = false;
  int32_t MaskLeft = 0, MaskTop = 0, MaskWidth = 0, MaskHeight = 0;
  std::vector<std::pair<int16_t, uint64_t>> Channels;
  std::string Name;
  layers::TBLImageLayer* Layer = nullptr;
  layers::TBLImageLayer* Mask = nullptr;
  uint32_t ColoursDecoded = 0;
  bool Complete = false;  // every channel was read
};

// Width and height of a rectangle; 0 x 0 when empty, inverted or beyond
// what a bitmap can hold.
void RectSize(int32_t Top, int32_t Left, int32_t Bottom, int32_t Right, int32_t& Width, int32_t& Height) {
  const int64_t w = static_cast<int64_t>(Right) - Left, h = static_cast<int64_t>(Bottom) - Top;
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) {
    Width = Height = 0;
    return;
  }
  Width = static_cast<int32_t>(w);
  Height = static_cast<int32_t>(h);
}

class TPSDReader {
public:
  TPSDReader(TPSDInput& In, TIOParams& Params, TProgressRec& Progress)
      : fIn(In), fParams(Params), fProgress(Progress), fRowProgress(Progress) {}

  void Run(TBLBitmap* Merged, layers::TBLLayerList* Layers, bool LoadLayers);

private:
  void ReadHeader();
  void ReadColourModeData();
  void ReadResources(TBLBitmap* Merged);
  void HandleResource(uint16_t Id, const std::vector<uint8_t>& Data, TBLBitmap* Merged);
  void ReadLayerSection(layers::TBLLayerList* Layers);
  void ReadLayerInfo(layers::TBLLayerList* Layers, int64_t InfoEnd);
  void ReadSectionBlocks(layers::TBLLayerList* Layers, int64_t SectionEnd);
  TPSDRecord ReadRecord(int64_t Limit, std::unique_ptr<layers::TBLImageLayer>& Layer);
  void ReadLayerChannels(std::vector<TPSDRecord>& Records, layers::TBLLayerList& Layers, int32_t FirstIndex,
                         int64_t Limit);
  void DecodeLayerChannel(TPSDRecord& R, int16_t Id, layers::TBLLayerList& Layers, int32_t LayerIndex,
                          int64_t Limit);
  void DropEmptyLayers(layers::TBLLayerList& Layers, int32_t From);
  bool ReadMergedImage(TBLBitmap& Bitmap);
  void ReadMergedSideBySide(TPSDRows& Rows, TBLBitmap& Bitmap, TBLBitmap* Alpha, bool AlphaWanted, bool Unmatte);
  void Allocate(TBLBitmap& Bitmap, int32_t Width, int32_t Height, TBLPixelFormat Format);
  void SetPalette(TBLBitmap& Bitmap);
  void FinishColours(TBLBitmap& Bitmap);

  TPSDInput& fIn;
  TIOParams& fParams;
  TProgressRec& fProgress;
  TPSDProgress fRowProgress;
  TPSDHeader fHeader;
  TPSDLayout fLayout;
  bool fWide = false;
  std::vector<uint8_t> fColorMap;
  int32_t fTranspIndex = -1;
  bool fLoadLayers = false;
  bool fThumbnailLoaded = false;
  bool fThumbnailFound = false;  // resource 1036 holds a picture
  bool fHasICC = false;
  int32_t fLayerCount = 0;
  // The merged image's channel after the colours is its transparency.
  bool fMergedAlpha = false;
  // The merged image is read and the layers are not loaded.
  bool fMergedWanted = false;
};

void TPSDReader::ReadHeader() {
  uint8_t h[26];
  fIn.Read(h, 26);
  fHeader.Version = GetBE16(h + 4);
  fHeader.Channels = GetBE16(h + 12);
  const uint32_t rows = GetBE32(h + 14), columns = GetBE32(h + 18);
  fHeader.Depth = GetBE16(h + 22);
  fHeader.Mode = GetBE16(h + 24);
  const uint16_t depth = fHeader.Depth;
  if (std::memcmp(h, "8BPS", 4) != 0 || (fHeader.Version != 1 && fHeader.Version != 2) || fHeader.Channels < 1 ||
      fHeader.Channels > 24 || !((depth >= 1 && depth <= 16) || depth == 32) || fHeader.Mode >= 10)
    Corrupt(std::memcmp(h, "8BPS", 4) != 0 ? blfkNotThisFormat : blfkDamaged,
            std::memcmp(h, "8BPS", 4) != 0 ? "no 8BPS signature" : "header values out of range", 0);
  // Rows and columns are unsigned in the file; no bitmap holds more than
  // 2^31 - 1 of either, and an empty document has nothing to show.
  if (rows == 0 || columns == 0 || rows > INT32_MAX || columns > INT32_MAX)
    Corrupt(blfkDamaged, "document of " + PixelSizeText(columns, rows), 14);
  fHeader.Rows = static_cast<int32_t>(rows);
  fHeader.Columns = static_cast<int32_t>(columns);
  fWide = fHeader.Version == 2;
  fLayout = LayoutOf(depth, fHeader.Mode);
}

void TPSDReader::ReadColourModeData() {
  const uint32_t length = fIn.U32();
  const int64_t end = fIn.EndOf(length, fIn.Size());
  // Only an indexed document's data is a colour map: 256 reds, greens,
  // blues. Without all of it there would be a palette from nothing.
  if (fHeader.Mode == psdIndexed) {
    if (length < 768) Corrupt(blfkDamaged, "colour table shorter than 768 bytes");
    fColorMap.resize(768);
    fIn.Read(fColorMap.data(), 768);
  }
  fIn.SeekTo(end);
}

void TPSDReader::ReadResources(TBLBitmap* Merged) {
  const uint32_t length = fIn.U32();
  const int64_t end = fIn.EndOf(length, fIn.Size());
  std::vector<uint8_t> data;
  // A damaged block ends the loop; the section end is where the image goes on.
  while (fIn.Left(end) >= 12) {
    uint8_t sig[4];
    fIn.Read(sig, 4);
    if (std::memcmp(sig, "8BIM", 4) != 0) break;
    const uint16_t id = fIn.U16();
    // The name: a length byte and its bytes, padded to an even count.
    const uint8_t nameLength = fIn.U8();
    const int64_t namePad = (nameLength + 1) % 2 == 0 ? nameLength : nameLength + 1;
    if (fIn.Left(end) < namePad + 4) break;
    fIn.SeekTo(fIn.Position() + namePad);
    const uint32_t size = fIn.U32();
    if (size > static_cast<uint64_t>(fIn.Left(end))) break;
    // A resource of no bytes is legal; the ones after it still count.
    const int64_t next = fIn.Position() + size;
    switch (id) {
      case 1005: case 1028: case 1036: case 1039: case 1047: case 1057: case 1058: case 1060:
        data.resize(size);
        fIn.Read(data.data(), size);
        HandleResource(id, data, Merged);
        break;
      default: break;
    }
    fIn.SeekTo(next);
    // Data of an odd size is followed by a pad byte.
    if ((size & 1) != 0 && fIn.Left(end) > 0) fIn.SeekTo(next + 1);
  }
  fIn.SeekTo(end);
}

void TPSDReader::HandleResource(uint16_t Id, const std::vector<uint8_t>& Data, TBLBitmap* Merged) {
  const uint8_t* d = Data.data();
  const size_t n = Data.size();
  switch (Id) {
    case 1005:
      // 16.16 fixed-point pixels per inch; the unit fields only say how
      // they were shown.
      if (n >= 16) fParams.UpdateDpi(GetBE32(d) / 65536, GetBE32(d + 8) / 65536);
      break;
    case 1028:
      if (fParams.IPTC_Info() != nullptr && n > 0)
        fParams.IPTC_Info()->LoadFromStandardBuffer(d, static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)));
      break;
    case 1036: {
      // A 28-byte header, then a JPEG.
      if (n <= 28) break;
      vcl::TMemoryStream jpeg;
      jpeg.WriteBuffer(d + 28, static_cast<int64_t>(n - 28));
      jpeg.SetPosition(0);
      auto thumbnail = std::make_unique<TBLBitmap>();
      TIOParams scratch;
      bool failed = false;
      TProgressRec silent;
      silent.Aborting = &failed;
      try {
        ReadJPEGStream(jpeg, nullptr, thumbnail.get(), scratch, silent, false, false, false, false, false, false, -1,
                       false);
      } catch (const std::exception&) {
        failed = true;
      }
      if (failed || thumbnail->IsEmpty()) break;
      fThumbnailFound = true;
      if (fParams.EXIF_Bitmap() == nullptr) fParams.SetEXIF_Bitmap(TBLBitmapPtr(new TBLBitmap()));
      fParams.EXIF_Bitmap()->Assign(thumbnail.get());
      if (fParams.GetThumbnail() && Merged != nullptr) {
        fLoadLayers = false;
        Merged->Assign(thumbnail.get());
        fThumbnailLoaded = true;
      }
      break;
    }
    case 1039:
      if (n == 0) break;
      fParams.InputICCProfile()->LoadFromBuffer(d, static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)));
      fHasICC = true;
      break;
    case 1047:
      if (n >= 2) fTranspIndex = GetBE16(d);
      break;
    case 1057:
      // A 32-bit version, then the has-merged-data flag.
      if (n >= 5) fParams.SetPSD_HasMergedImage(d[4] != 0);
      break;
    case 1058:
      if (fParams.GetMetaData() && n > 0) {
        // The resolution resource (or the default) decides the DPI, in
        // whichever order the two come.
        const int32_t dpiX = fParams.DpiX(), dpiY = fParams.DpiY();
        ParseEXIFBlock(d, static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)), fParams, false);
        fParams.UpdateDpi(dpiX, dpiY);
      }
      break;
    case 1060: fParams.SetXMP_Info(std::string(reinterpret_cast<const char*>(d), n)); break;
    default: break;
  }
}

TPSDRecord TPSDReader::ReadRecord(int64_t Limit, std::unique_ptr<layers::TBLImageLayer>& Layer) {
  TPSDRecord R;
  if (fIn.Left(Limit) < 18) Corrupt();
  const int32_t top = static_cast<int32_t>(fIn.U32()), left = static_cast<int32_t>(fIn.U32());
  const int32_t bottom = static_cast<int32_t>(fIn.U32()), right = static_cast<int32_t>(fIn.U32());
  R.Left = left;
  R.Top = top;
  RectSize(top, left, bottom, right, R.Width, R.Height);
  const uint16_t channels = fIn.U16();
  const int64_t entry = fWide ? 10 : 6;
  if (channels > fIn.Left(Limit) / entry) Corrupt();
  R.Channels.reserve(channels);
  for (uint16_t c = 0; c < channels; ++c) {
    const auto id = static_cast<int16_t>(fIn.U16());
    R.Channels.emplace_back(id, fIn.Length(fWide));
  }
  if (fIn.Left(Limit) < 16) Corrupt();
  uint8_t sig[4], key[4];
  fIn.Read(sig, 4);
  if (std::memcmp(sig, "8BIM", 4) != 0) Corrupt();
  fIn.Read(key, 4);
  const uint8_t opacity = fIn.U8();
  fIn.U8();  // clipping
  const uint8_t flags = fIn.U8();
  fIn.U8();  // filler
  const int64_t extraEnd = fIn.EndOf(fIn.U32(), Limit);

  // User mask: its rectangle; the rest of its data is not used.
  const int64_t maskEnd = fIn.EndOf(fIn.U32(), extraEnd);
  if (maskEnd - fIn.Position() >= 16) {
    const int32_t mt = static_cast<int32_t>(fIn.U32()), ml = static_cast<int32_t>(fIn.U32());
    const int32_t mb = static_cast<int32_t>(fIn.U32()), mr = static_cast<int32_t>(fIn.U32());
    R.HasMask = true;
    R.MaskLeft = ml;
    R.MaskTop = mt;
    RectSize(mt, ml, mb, mr, R.MaskWidth, R.MaskHeight);
  }
  fIn.SeekTo(maskEnd);
  // Blending ranges.
  fIn.SeekTo(fIn.EndOf(fIn.U32(), extraEnd));
  // The name, in the system code page.
  const uint8_t nameLength = fIn.U8();
  if (nameLength > fIn.Left(extraEnd)) Corrupt();
  std::string name(nameLength, '\0');
  fIn.Read(name.data(), nameLength);
  R.Name = vcl::AnsiToUtf8(name);
  // Additional layer information is not used.
  fIn.SeekTo(extraEnd);

  Layer = std::make_unique<layers::TBLImageLayer>();
  Layer->SetPosX(left);
  Layer->SetPosY(top);
  Layer->SetOperation(PSDBlendKeyToOperation(key));
  Layer->SetOpacity(opacity / 255.0);
  Layer->SetName(R.Name);
  Layer->SetVisible((flags & 2) == 0);
  return R;
}

void TPSDReader::Allocate(TBLBitmap& Bitmap, int32_t Width, int32_t Height, TBLPixelFormat Format) {
  if (!Bitmap.Allocate(Width, Height, Format, blNoFill, 255)) Corrupt(blfkTooLarge, "no memory for " + PixelSizeText(Width, Height));
}

void TPSDReader::SetPalette(TBLBitmap& Bitmap) {
  for (int32_t i = 0; i < 256; ++i) {
    TRGB c;
    c.r = fColorMap[static_cast<size_t>(i)];
    c.g = fColorMap[static_cast<size_t>(i + 256)];
    c.b = fColorMap[static_cast<size_t>(i + 512)];
    Bitmap.SetPalette(i, c);
  }
}

// The role of a channel in a bitmap of this layout: 0.. colour, -1
// transparency, anything else none.
constexpr int32_t kNoRole = -100;

void TPSDReader::DecodeLayerChannel(TPSDRecord& R, int16_t Id, layers::TBLLayerList& Layers, int32_t LayerIndex,
                                    int64_t Limit) {
  const bool mask = Id == -2;
  int32_t role = kNoRole;
  if (mask) {
    if (!R.HasMask || R.MaskWidth <= 0 || R.MaskHeight <= 0 || R.Mask != nullptr) return;
  } else {
    if (!fLayout.Supported() || R.Width <= 0 || R.Height <= 0) return;
    if (Id >= 0 && Id < fLayout.Colours) role = Id;
    else if (Id == -1 && fLayout.Format != bl1g && fLayout.Format != bl8p) role = -1;
    if (role == kNoRole) return;
  }
  const int32_t width = mask ? R.MaskWidth : R.Width, height = mask ? R.MaskHeight : R.Height;
  // Masks are grey at the document's depth; a bitmap document has none,
  // so its masks take 8 bits.
  const uint16_t depth = mask ? (fHeader.Depth == 16 || fHeader.Depth == 32 ? fHeader.Depth : 8) : fHeader.Depth;
  TPSDRows rows(fIn, fWide, Limit, width, height, 1, depth);
  if (!rows.Decodable()) return;

  TBLBitmap* target;
  if (mask) {
    auto layer = std::make_unique<layers::TBLImageLayer>();
    layer->SetPosX(R.MaskLeft);
    layer->SetPosY(R.MaskTop);
    layer->SetIsMask(true);
    layer->SetVisible(false);
    layer->SetName(R.Name);
    R.Mask = layer.get();
    Layers.Insert(LayerIndex + 1, std::move(layer));
    target = &R.Mask->Bitmap();
    Allocate(*target, width, height, bl8g);
  } else {
    target = &R.Layer->Bitmap();
    if (target->IsEmpty()) {
      Allocate(*target, width, height, fLayout.Format);
      if (fLayout.Format == bl8p) SetPalette(*target);
    }
  }
  TBLBitmap* alpha = role == -1 || (role == 0 && fLayout.Format == bl8p && fTranspIndex >= 0)
                         ? target->AlphaChannel()
                         : nullptr;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = rows.Next();
    auto* d = static_cast<uint8_t*>(target->GetScanline(y));
    if (mask) {
      PutGreyRow(depth, s, d, width);
    } else if (role == -1) {
      PutGreyRow(depth, s, static_cast<uint8_t*>(alpha->GetScanline(y)), width);
    } else {
      PutColourRow(fLayout, role, s, d, width);
      if (alpha != nullptr) {
        auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
        for (int32_t x = 0; x < width; ++x) a[x] = s[x] == fTranspIndex ? 0 : 255;
      }
    }
    fRowProgress.Row();
  }
  if (alpha != nullptr) alpha->SetFull(false);
  if (!mask && role >= 0) R.ColoursDecoded |= 1u << role;
}

void TPSDReader::ReadLayerChannels(std::vector<TPSDRecord>& Records, layers::TBLLayerList& Layers,
                                   int32_t FirstIndex, int64_t Limit) {
  const std::string& select = fParams.PSD_SelectLayer();
  int64_t total = 0;
  for (const TPSDRecord& R : Records) {
    const int64_t h = std::max(R.Height, R.HasMask ? R.MaskHeight : 0);
    if (!select.empty() && R.Name == select) {
      total = static_cast<int64_t>(R.Height) * static_cast<int64_t>(R.Channels.size());
      break;
    }
    total += h * static_cast<int64_t>(R.Channels.size());
  }
  fRowProgress.Reset(total);
  int32_t masks = 0;
  for (size_t i = 0; i < Records.size(); ++i) {
    TPSDRecord& R = Records[i];
    const int32_t index = FirstIndex + static_cast<int32_t>(i) + masks;
    const bool wanted = select.empty() || R.Name == select;
    for (const auto& [id, length] : R.Channels) {
      // Each channel ends where its recorded length says, whatever its
      // data turned out to be: a channel not decoded never shifts the next.
      const int64_t end = fIn.EndOf(length, Limit);
      if (wanted && length >= 2) DecodeLayerChannel(R, id, Layers, index, end);
      fIn.SeekTo(end);
    }
    if (R.Mask != nullptr) ++masks;
    // A layer lacking a colour channel would show pixels nobody decoded.
    if (fLayout.Supported() && R.ColoursDecoded != (1u << fLayout.Colours) - 1) R.Layer->Bitmap().Clear();
    R.Complete = true;
  }
}

void TPSDReader::DropEmptyLayers(layers::TBLLayerList& Layers, int32_t From) {
  for (int32_t i = From; i < Layers.Count();) {
    layers::TBLImageLayer* layer = Layers.ImageLayer(i);
    const bool empty = layer != nullptr && (layer->Bitmap().IsEmpty() || layer->Bitmap().Width() <= 0 ||
                                            layer->Bitmap().Height() <= 0);
    if (!empty) {
      ++i;
      continue;
    }
    const bool isMask = layer->IsMask();
    Layers.Delete(i);
    // The mask of a layer that goes, goes with it: it would otherwise
    // belong to the layer before.
    if (!isMask && i < Layers.Count() && Layers.Items(i).IsMask()) Layers.Delete(i);
  }
}

void TPSDReader::ReadLayerSection(layers::TBLLayerList* Layers) {
  const uint64_t length = fIn.Length(fWide);
  if (length == 0) return;
  const int64_t sectionEnd = fIn.EndOf(length, fIn.Size());
  if (fIn.Left(sectionEnd) < (fWide ? 8 : 4)) {
    fIn.SeekTo(sectionEnd);
    return;
  }
  const uint64_t infoLength = fIn.Length(fWide);
  if (infoLength >= 2) {
    const int64_t infoEnd = fIn.EndOf(infoLength, sectionEnd);
    ReadLayerInfo(Layers, infoEnd);
    fIn.SeekTo(infoEnd);
    ReadSectionBlocks(Layers, sectionEnd);
  } else if (infoLength <= static_cast<uint64_t>(fIn.Left(sectionEnd))) {
    fIn.SeekTo(fIn.Position() + static_cast<int64_t>(infoLength));
    ReadSectionBlocks(Layers, sectionEnd);
  }
  fIn.SeekTo(sectionEnd);
}

void TPSDReader::ReadLayerInfo(layers::TBLLayerList* Layers, int64_t InfoEnd) {
  const auto count = static_cast<int16_t>(fIn.U16());
  if (count < 0) {
    fParams.SetPSD_HasPremultipliedAlpha(true);
    fMergedAlpha = true;
  }
  fLayerCount = count < 0 ? -count : count;
  // The merged image, where it is shown, has everything the layers would
  // give (masks and effects applied, its own transparency), even with one
  // layer. A one-layer document still gives that layer where the merged
  // image is not wanted.
  if (Layers == nullptr || (!fLoadLayers && (fLayerCount > 1 || fMergedWanted))) return;
  const int32_t first = Layers->Count();
  std::vector<TPSDRecord> records;
  records.reserve(static_cast<size_t>(fLayerCount));
  try {
    for (int32_t i = 0; i < fLayerCount; ++i) {
      std::unique_ptr<layers::TBLImageLayer> layer;
      TPSDRecord R = ReadRecord(InfoEnd, layer);
      R.Layer = layer.get();
      Layers->Add(std::move(layer));
      records.push_back(std::move(R));
    }
    ReadLayerChannels(records, *Layers, first, InfoEnd);
  } catch (...) {
    // The layers finished before the damage stay; none is left with
    // pixels that were never decoded, or with none at all.
    for (TPSDRecord& R : records)
      if (!R.Complete) {
        R.Layer->Bitmap().Clear();
        if (R.Mask != nullptr) R.Mask->Bitmap().Clear();
      }
    DropEmptyLayers(*Layers, first);
    throw;
  }
  DropEmptyLayers(*Layers, first);
}

bool IsKey(const uint8_t Key[4], const char* Name) { return std::memcmp(Key, Name, 4) == 0; }

// The blocks whose length a large document stores in 64 bits.
bool HasWideLength(const uint8_t Key[4]) {
  for (const char* k :
       {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn", "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"})
    if (IsKey(Key, k)) return true;
  return false;
}

// After the layer information: the global mask, then tagged blocks. Where
// the layers of a 16- or 32-bit document do not fit the layer information
// (which is then empty) they are in a block of their own of the same
// layout; other blocks mark the merged image's extra channel as its
// transparency. Nothing here was needed to show a file before, so a block
// that does not fit ends the list rather than the load.
void TPSDReader::ReadSectionBlocks(layers::TBLLayerList* Layers, int64_t SectionEnd) {
  if (fIn.Left(SectionEnd) < 4) return;
  const uint32_t maskLength = fIn.U32();
  if (maskLength > fIn.Left(SectionEnd)) return;
  fIn.SeekTo(fIn.Position() + maskLength);
  auto signatureAt = [&](int64_t At) {
    if (SectionEnd - At < 12) return false;
    uint8_t sig[4];
    fIn.ReadAt(At, sig, 4);
    return std::memcmp(sig, "8BIM", 4) == 0 || std::memcmp(sig, "8B64", 4) == 0;
  };
  // Writers pad the global mask and the blocks to 2 or 4 bytes, some of
  // them without counting it.
  auto nextBlock = [&](int64_t From) {
    for (int64_t at = From; at < From + 4; ++at)
      if (signatureAt(at)) return at;
    return int64_t{-1};
  };
  for (int64_t at = nextBlock(fIn.Position()); at >= 0; at = nextBlock(fIn.Position())) {
    fIn.SeekTo(at + 4);
    uint8_t key[4];
    fIn.Read(key, 4);
    const bool wide = fWide && HasWideLength(key);
    if (fIn.Left(SectionEnd) < (wide ? 8 : 4)) return;
    const uint64_t length = fIn.Length(wide);
    if (length > static_cast<uint64_t>(fIn.Left(SectionEnd))) return;
    const int64_t end = fIn.Position() + static_cast<int64_t>(length);
    if (IsKey(key, "Mtrn") || IsKey(key, "Mt16") || IsKey(key, "Mt32")) {
      fParams.SetPSD_HasPremultipliedAlpha(true);
      fMergedAlpha = true;
    } else if (((IsKey(key, "Lr16") && fHeader.Depth == 16) || (IsKey(key, "Lr32") && fHeader.Depth == 32)) &&
               fLayerCount == 0 && length >= 2) {
      ReadLayerInfo(Layers, end);
    }
    fIn.SeekTo(end);
  }
}

bool TPSDReader::ReadMergedImage(TBLBitmap& Bitmap) {
  const TPSDHeader& H = fHeader;
  TPSDRows rows(fIn, fWide, fIn.Size(), H.Columns, H.Rows, H.Channels, H.Depth);
  if (!rows.Decodable() || !fLayout.Supported() || H.Channels < fLayout.Colours) return false;
  // The channel after the colours is the merged transparency only where
  // the layer count or a block of the layer section says so; in a
  // flattened document it is a saved selection.
  const bool alphaWanted = fMergedAlpha && H.Channels > fLayout.Colours && fLayout.Format != bl1g &&
                           fLayout.Format != bl8p;
  // Grey and RGB composites with transparency are stored blended onto
  // white. Float samples stay as stored.
  const bool unmatte = alphaWanted && (H.Mode == psdRGB || H.Mode == psdGrey) && (H.Depth == 8 || H.Depth == 16);
  Allocate(Bitmap, H.Columns, H.Rows, fLayout.Format);
  if (fLayout.Format == bl8p) SetPalette(Bitmap);
  TBLBitmap* alpha = alphaWanted || (fLayout.Format == bl8p && fTranspIndex >= 0) ? Bitmap.AlphaChannel() : nullptr;
  fRowProgress.Reset(static_cast<int64_t>(H.Rows) * H.Channels);
  const int32_t w = H.Columns;
  if (rows.Seekable()) {
    ReadMergedSideBySide(rows, Bitmap, alpha, alphaWanted, unmatte);
    return true;
  }
  for (int32_t c = 0; c < H.Channels; ++c) {
    const bool colour = c < fLayout.Colours;
    if (!colour && !(alphaWanted && c == fLayout.Colours)) {
      rows.SkipChannel();
      continue;
    }
    for (int32_t y = 0; y < H.Rows; ++y) {
      const uint8_t* s = rows.Next();
      if (colour) {
        PutColourRow(fLayout, c, s, static_cast<uint8_t*>(Bitmap.GetScanline(y)), w);
        if (alpha != nullptr && fLayout.Format == bl8p) {
          auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
          for (int32_t x = 0; x < w; ++x) a[x] = s[x] == fTranspIndex ? 0 : 255;
        }
      } else {
        PutGreyRow(H.Depth, s, static_cast<uint8_t*>(alpha->GetScanline(y)), w);
        // The colours came first and are in place.
        if (unmatte) UnmatteRow(fLayout.Format, s, static_cast<uint8_t*>(Bitmap.GetScanline(y)), w);
      }
      fRowProgress.Row();
    }
  }
  if (alpha != nullptr) alpha->SetFull(false);
  return true;
}

void TPSDReader::ReadMergedSideBySide(TPSDRows& Rows, TBLBitmap& Bitmap, TBLBitmap* Alpha, bool AlphaWanted,
                                      bool Unmatte) {
  const TPSDHeader& H = fHeader;
  const int32_t colours = fLayout.Colours;
  const int32_t wanted = colours + (AlphaWanted ? 1 : 0);
  std::vector<TPSDChannelReader> readers;
  readers.reserve(static_cast<size_t>(wanted));
  for (int32_t c = 0; c < wanted; ++c)
    readers.emplace_back(fIn, Rows.ChannelStart(c), Rows.End(), Rows.ChannelCounts(c), Rows.RowLength());
  std::vector<const uint8_t*> s(static_cast<size_t>(wanted));
  const int32_t w = H.Columns;
  const bool rgb8 = fLayout.Format == bl24RGB && H.Depth == 8;
  for (int32_t y = 0; y < H.Rows; ++y) {
    for (int32_t c = 0; c < wanted; ++c) {
      s[static_cast<size_t>(c)] = readers[static_cast<size_t>(c)].Next();
      fRowProgress.Row();
    }
    auto* d = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (rgb8)
      PutRGBRow(s[0], s[1], s[2], d, w);
    else
      for (int32_t c = 0; c < colours; ++c) PutColourRow(fLayout, c, s[static_cast<size_t>(c)], d, w);
    if (Alpha != nullptr) {
      auto* a = static_cast<uint8_t*>(Alpha->GetScanline(y));
      if (AlphaWanted) {
        PutGreyRow(H.Depth, s[static_cast<size_t>(colours)], a, w);
        if (Unmatte) UnmatteRow(fLayout.Format, s[static_cast<size_t>(colours)], d, w);
      } else {
        for (int32_t x = 0; x < w; ++x) a[x] = s[0][x] == fTranspIndex ? 0 : 255;
      }
    }
  }
  // The stream goes on after the merged data, as it does after rows read
  // in file order.
  fIn.SeekTo(Rows.End());
}

void TPSDReader::FinishColours(TBLBitmap& Bitmap) {
  if (Bitmap.IsEmpty() || Bitmap.PixelFormat() == bl1g) return;
  TBLICC* icc = fParams.InputICCProfileIfAssigned();
  if (fParams.NativePixelFormat()) {
    if (fHasICC && icc != nullptr) Bitmap.ColorProfile()->Assign(icc);
    return;
  }
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (fHasICC && icc != nullptr && settings != nullptr && settings->EnableCMS() && icc->IsValid() &&
      !icc->IsApplied()) {
    TBLICC* output = fParams.OutputICCProfile();
    if (output != nullptr && output->IsValid() && icc->ConvertBitmap(&Bitmap, bl24RGB, output)) return;
  }
  if (Bitmap.PixelFormat() != bl24RGB) Bitmap.SetPixelFormat(bl24RGB);
}

void TPSDReader::Run(TBLBitmap* Merged, layers::TBLLayerList* Layers, bool LoadLayers) {
  fLoadLayers = LoadLayers;
  int32_t lastPercent = -1;
  if (!DoProgressIfChanged(fProgress, 0, lastPercent)) Corrupt();
  ReadHeader();
  TIOParams& P = fParams;
  P.SetImageCount(1);
  P.SetWidth(fHeader.Columns);
  P.SetOriginalWidth(fHeader.Columns);
  P.SetHeight(fHeader.Rows);
  P.SetOriginalHeight(fHeader.Rows);
  P.SetBitsPerSample(fHeader.Depth);
  P.SetSamplesPerPixel(fHeader.Channels);
  P.UpdateDpi(96, 96);
  ReadColourModeData();
  // Flags of a previous document never survive into this one.
  P.SetPSD_HasMergedImage(true);
  P.SetPSD_HasPremultipliedAlpha(false);
  ReadResources(Merged);
  if (!P.PSD_HasMergedImage() && !(P.GetThumbnail() && fThumbnailLoaded)) fLoadLayers = true;

  const int32_t firstLayer = Layers != nullptr ? Layers->Count() : 0;
  fMergedWanted = Merged != nullptr && !fLoadLayers && !fThumbnailLoaded && P.PSD_SelectLayer().empty();
  ReadLayerSection(Layers);
  bool layersRead = Layers != nullptr && Layers->Count() > firstLayer;

  // A document that keeps its picture only in its layers holds a blank
  // merged image; shown in their place it would pass for the picture.
  if (Merged != nullptr && Layers != nullptr && !P.PSD_HasMergedImage() && fLayerCount > 0 && !layersRead &&
      !fThumbnailLoaded && P.PSD_SelectLayer().empty())
    Corrupt(fLayout.Supported() ? blfkDamaged : blfkNotSupported,
            "none of the layers is readable, and there is no merged image");

  bool merged = false;
  if (Merged != nullptr && (!fLoadLayers || !layersRead) && !fThumbnailLoaded && P.PSD_SelectLayer().empty())
    merged = ReadMergedImage(*Merged);

  if (layersRead)
    for (int32_t i = firstLayer; i < Layers->Count(); ++i)
      if (layers::TBLImageLayer* layer = Layers->ImageLayer(i); layer != nullptr && !layer->IsMask())
        FinishColours(layer->Bitmap());
  if (merged) FinishColours(*Merged);

  // A load that produced no pixels at all (a depth or mode without a
  // place, compressed data we do not decode) is not a success.
  if ((Merged != nullptr || Layers != nullptr) && !merged && !layersRead && !fThumbnailLoaded)
    Corrupt(fLayout.Supported() ? blfkDamaged : blfkNotSupported,
            fLayout.Supported() ? "no readable image data"
                                : "depth " + std::to_string(fHeader.Depth) + " in colour mode " + std::to_string(fHeader.Mode));
  // A parameter read fails where the header already shows that no load
  // would give pixels, so that no file dialog calls the file readable; a
  // thumbnail load still can.
  if (Merged == nullptr && Layers == nullptr && !fLayout.Supported() && !(P.GetThumbnail() && fThumbnailFound))
    Corrupt(blfkNotSupported, "depth " + std::to_string(fHeader.Depth) + " in colour mode " + std::to_string(fHeader.Mode));
}

}  // namespace

void ReadPSDStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, layers::TBLLayerList* Layers,
                   bool LoadLayers, TProgressRec& Progress) {
  try {
    // A bitmap shown through a run-time bitmap is decoded in memory first.
    std::unique_ptr<TBLBitmap> work;
    TBLBitmap* target = Bitmap;
    if (Bitmap != nullptr && Bitmap->Location() == blTBitmap) {
      work = std::make_unique<TBLBitmap>();
      target = work.get();
    }
    {
      TPSDInput in(Stream);
      TPSDReader reader(in, IOParams, Progress);
      reader.Run(target, Layers, LoadLayers);
    }
    if (work != nullptr) Bitmap->Assign(work.get());
  } catch (const TPSDCorrupt& e) {
    Fail(Progress, e.Reason.Kind, e.Reason.Text, e.Reason.Offset);
  } catch (const std::exception& e) {
    FailByException(Progress, e);
  }
}

}  // namespace bl
