#include "formats/codecs/tiff_codecs.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "formats/codecs/ccitt.h"
#include "formats/codecs/tiff_reader.h"
#include "formats/raster/gif_lzw.h"
#include "foundation/defs.h"
#include "foundation/streams.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

uint8_t Reverse(uint8_t B) {
  B = static_cast<uint8_t>((B & 0xF0) >> 4 | (B & 0x0F) << 4);
  B = static_cast<uint8_t>((B & 0xCC) >> 2 | (B & 0x33) << 2);
  return static_cast<uint8_t>((B & 0xAA) >> 1 | (B & 0x55) << 1);
}

constexpr int kTableSize = 4097;
constexpr int kClear = 256, kEnd = 257, kFirst = 258;

}  // namespace

struct TLZWDecoderState {
  const uint8_t* Input = nullptr;  // the strip, or Reversed under FillOrder 2
  int64_t InputSize = 0;
  int32_t RowBytes = 0;
  int64_t BitPos = 0;
  int Width = 9;
  int Prev = -1;
  int Next = kFirst;
  bool Failed = false;
  bool OldStyle = false;
  // FillOrder 2: the strip with the bits of every byte reversed, made once
  // so that the code reader has one path.
  std::vector<uint8_t> Reversed;
  // Every byte decoded since the last compaction, after the 256 single
  // bytes that the literal codes point at. A table entry is a place in this
  // history where its string was written, so emitting a code is one copy
  // and adding an entry is two stores. Rows are handed out from here.
  std::vector<uint8_t> History;
  int64_t End = 256;       // next free byte of History
  int64_t RowStart = 256;  // start of the row handed out last
  int64_t PrevPos = 0;     // where the previous code's string was written
  uint32_t Offset[kTableSize];
  uint16_t Length[kTableSize];
  // Old style: the whole strip, handed out row by row.
  std::vector<uint8_t> Whole;
  int64_t WholePos = 0;
};

void TLZWDecoderStateDeleter::operator()(TLZWDecoderState* State) const { delete State; }

namespace {

// Copies of emitted strings are done 16 bytes at a time and may write up to
// 15 bytes past the string; the history keeps this much room past a
// longest string (a string starts from one byte at a Clear and grows by one
// per entry, so it stays below 4096 bytes).
constexpr int64_t kCopySlack = 16;
constexpr int64_t kEmitRoom = 4096 + kCopySlack;

void EnsureHistory(TLZWDecoderState& S, int64_t Size) {
  if (Size <= static_cast<int64_t>(S.History.size())) return;
  S.History.resize(static_cast<size_t>(std::max<int64_t>(Size, static_cast<int64_t>(S.History.size()) * 2)));
}

uint64_t LoadBigEndian64(const uint8_t* P) {
  uint64_t v;
  std::memcpy(&v, P, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// -1 when the data has no whole code left.
int ReadCodeSlow(const uint8_t* In, int64_t Size, int64_t& BitPos, int Width) {
  if (BitPos + Width > Size * 8) return -1;
  const int64_t at = BitPos / 8;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | (at + i < Size ? In[at + i] : 0);
  v <<= BitPos % 8;
  BitPos += Width;
  return static_cast<int>(v >> (32 - Width));
}

inline int ReadCode(const uint8_t* In, int64_t Size, int64_t& BitPos, int Width) {
  const int64_t at = BitPos >> 3;
  if (at + 8 > Size) return ReadCodeSlow(In, Size, BitPos, Width);
  const uint64_t v = LoadBigEndian64(In + at) << (BitPos & 7);
  BitPos += Width;
  return static_cast<int>(v >> (64 - Width));
}

// Writes Len bytes from Src to Dst, which starts at or after Src + Len.
inline void CopyString(uint8_t* Dst, const uint8_t* Src, int64_t Len) {
  if (Len <= kCopySlack) {
    // Most strings: one chunk, read whole before it is written, so an
    // overlap of the slack with the source does no harm.
    uint8_t chunk[kCopySlack];
    std::memcpy(chunk, Src, kCopySlack);
    std::memcpy(Dst, chunk, kCopySlack);
  } else if (Dst - Src >= kCopySlack) {
    // Chunks never reach bytes they have written themselves.
    for (int64_t i = 0; i < Len; i += kCopySlack) std::memcpy(Dst + i, Src + i, kCopySlack);
  } else {
    std::memcpy(Dst, Src, static_cast<size_t>(Len));
  }
}

// The code width once Next is the next free entry: it grows a code early,
// as the writers do, and stops at 12 bits.
inline int CodeWidth(int Next) {
  return std::min(12, static_cast<int>(std::bit_width(static_cast<unsigned>(Next) + 1)));
}

// After a Clear and its first literal no entry points at the history any
// more: the bytes before the pending row are dropped once there are enough
// of them to pay for the move.
void Compact(TLZWDecoderState& S) {
  const int64_t keep = S.RowStart;
  const int64_t drop = keep - 256;
  if (drop < (int64_t{1} << 16)) return;
  std::memmove(S.History.data() + 256, S.History.data() + keep, static_cast<size_t>(S.End - keep));
  S.End -= drop;
  S.RowStart -= drop;
}

uint8_t* OldStyleRow(TLZWDecoderState& S) {
  uint8_t* row = S.History.data();
  std::fill(row, row + S.RowBytes, 0);
  const int64_t left = static_cast<int64_t>(S.Whole.size()) - S.WholePos;
  const int64_t n = std::clamp<int64_t>(left, 0, S.RowBytes);
  if (n > 0) std::memcpy(row, S.Whole.data() + S.WholePos, static_cast<size_t>(n));
  S.WholePos += S.RowBytes;
  return row;
}

void StartOldStyle(TLZWDecoderState& S, int32_t RowsPerStrip) {
  // No more rows than the data can make: a string is at most as long as
  // the codes read so far, and at most 4096 bytes.
  const int64_t codes = S.InputSize * 8 / 9 + 1;
  const int64_t most = std::min(codes * (codes + 1) / 2, codes * 4096);
  const int64_t rows = std::min<int64_t>(std::max(RowsPerStrip, 1), most / S.RowBytes + 1);
  if (rows > std::numeric_limits<int32_t>::max()) return;
  S.Whole.assign(static_cast<size_t>(rows * S.RowBytes), 0);
  TBLMemStream stream(S.Input, S.InputSize);
  DecodeGIFLZW(stream, static_cast<int32_t>(rows), S.RowBytes, false, S.Whole.data(), true);
}

}  // namespace

uint8_t* LZWDecodeRow(const uint8_t* Data, int64_t DataSize, int32_t RowsPerStrip, int32_t FillOrder,
                      TLZWDecoderStatePtr& State, int32_t RowBytes) {
  if (Data == nullptr) {
    State.reset();
    return nullptr;
  }
  if (RowBytes <= 0 || DataSize < 0) return nullptr;
  if (!State) {
    // Default-initialised: the table is written before any entry is read.
    State.reset(new TLZWDecoderState);
    auto& s = *State;
    s.Input = Data;
    s.InputSize = DataSize;
    s.RowBytes = RowBytes;
    if (DataSize >= 2 && Data[0] == 0 && (Data[1] & 1) != 0) {
      s.OldStyle = true;
      s.History.assign(static_cast<size_t>(RowBytes), 0);
      StartOldStyle(s, RowsPerStrip);
    } else {
      if (FillOrder == 2) {
        s.Reversed.resize(static_cast<size_t>(DataSize));
        for (int64_t i = 0; i < DataSize; ++i) s.Reversed[static_cast<size_t>(i)] = Reverse(Data[i]);
        s.Input = s.Reversed.data();
      }
      s.History.resize(static_cast<size_t>(256 + int64_t{RowBytes} + kEmitRoom));
      for (int i = 0; i < 256; ++i) {
        s.History[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        s.Offset[i] = static_cast<uint32_t>(i);
        s.Length[i] = 1;
      }
    }
  }
  auto& s = *State;
  if (s.RowBytes != RowBytes) return nullptr;
  if (s.OldStyle) return OldStyleRow(s);
  if (s.Failed) return nullptr;

  // The surplus of the last row starts this one.
  if (s.End - s.RowStart > RowBytes) s.RowStart += RowBytes;
  else s.RowStart = s.End;
  EnsureHistory(s, s.RowStart + RowBytes + kEmitRoom);

  // The hot state lives in locals; written back below.
  const uint8_t* in = s.Input;
  const int64_t inSize = s.InputSize;
  int64_t bitPos = s.BitPos;
  int width = s.Width;
  int prev = s.Prev;
  int next = s.Next;
  int64_t end = s.End;
  int64_t prevPos = s.PrevPos;
  int64_t rowEnd = s.RowStart + RowBytes;
  uint8_t* h = s.History.data();
  int64_t limit = static_cast<int64_t>(s.History.size()) - kEmitRoom;  // end may reach this
  bool failed = false;

  while (end < rowEnd) {
    if (end > limit) {
      EnsureHistory(s, end + kEmitRoom);
      h = s.History.data();
      limit = static_cast<int64_t>(s.History.size()) - kEmitRoom;
    }
    int code = ReadCode(in, inSize, bitPos, width);
    if (code < 0 || code == kEnd) break;
    if (code == kClear) {
      // The strings before a Clear are gone, the previous code's too: were
      // it kept past a Clear and an End, each round could make strings one
      // table longer, without bound.
      prev = -1;
      do {
        next = kFirst;
        width = 9;
        code = ReadCode(in, inSize, bitPos, width);
      } while (code == kClear);
      if (code < 0 || code == kEnd) break;
      if (code >= kFirst) {
        failed = true;
        break;
      }
      s.End = end;
      Compact(s);
      end = s.End;
      rowEnd = s.RowStart + RowBytes;
      h[end] = static_cast<uint8_t>(code);
      prevPos = end++;
      prev = code;
      continue;
    }
    if (code < next) {
      // Literals are one-byte strings at the head of the history, so every
      // code takes the same road: in noisy rows literals and strings come
      // in no order a branch could learn.
      const int64_t len = s.Length[code];
      CopyString(h + end, h + s.Offset[code], len);
      if (prev >= 0) {
        s.Offset[next] = static_cast<uint32_t>(prevPos);
        s.Length[next] = static_cast<uint16_t>(s.Length[prev] + 1);
        if (++next > 4096) {
          failed = true;
          break;
        }
        width = CodeWidth(next);
      }
      prevPos = end;
      end += len;
    } else if (code == next && prev >= 0) {
      // The string of the previous code and its own first byte.
      const int64_t len = s.Length[prev];
      CopyString(h + end, h + prevPos, len);
      h[end + len] = h[prevPos];
      s.Offset[next] = static_cast<uint32_t>(end);
      s.Length[next] = static_cast<uint16_t>(len + 1);
      ++next;  // at most 4096 here: codes are at most 4095
      width = CodeWidth(next);
      prevPos = end;
      end += len + 1;
    } else {
      if (prev < 0) {
        failed = true;
        break;
      }
      break;  // a code the table cannot have: the row ends with what it has
    }
    prev = code;
  }
  if (failed) {
    s.Failed = true;
    return nullptr;
  }
  s.BitPos = bitPos;
  s.Width = width;
  s.Prev = prev;
  s.Next = next;
  s.End = end;
  s.PrevPos = prevPos;
  // A row that the data ends early is padded with 0; the next row still
  // starts at the end of what was decoded.
  if (end < rowEnd) std::memset(h + end, 0, static_cast<size_t>(rowEnd - end));
  return h + s.RowStart;
}

namespace {

struct TDecompressorFree {
  void operator()(libdeflate_decompressor* D) const { libdeflate_free_decompressor(D); }
};

// One decompressor per thread, made on first use; nil when it cannot be.
libdeflate_decompressor* WholeBufferDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, TDecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// Whole-buffer inflation straight into the largest output the strip can
// hold. False when the data is damaged or holds more than that: the
// streaming road then keeps what comes before the damage, or the first
// MaxSize bytes.
constexpr int64_t kWholeBufferLimit = int64_t{1} << 28;

// zlib's message when it gave one, else What.
std::string ZlibMessage(const z_stream& Z, const char* What) {
  return std::string("zlib: ") + (Z.msg != nullptr ? Z.msg : What);
}

bool InflateWhole(const uint8_t* Data, int64_t DataSize, std::vector<uint8_t>& Output, int64_t MaxSize) {
  libdeflate_decompressor* d = MaxSize <= kWholeBufferLimit ? WholeBufferDecompressor() : nullptr;
  if (d == nullptr) return false;
  // A buffer reused from the strip before already has the size: no pass
  // that zeroes bytes the inflation overwrites.
  Output.resize(static_cast<size_t>(MaxSize));
  size_t produced = 0;
  if (libdeflate_zlib_decompress(d, Data, static_cast<size_t>(DataSize), Output.data(), Output.size(), &produced) !=
      LIBDEFLATE_SUCCESS)
    return false;
  Output.resize(produced);
  return true;
}

}  // namespace

bool InflateInto(const uint8_t* Data, int64_t DataSize, uint8_t* Output, int64_t OutputSize, int64_t& Produced) {
  Produced = 0;
  libdeflate_decompressor* d = OutputSize <= kWholeBufferLimit ? WholeBufferDecompressor() : nullptr;
  if (d == nullptr || Data == nullptr || DataSize <= 0 || OutputSize <= 0) return false;
  size_t produced = 0;
  if (libdeflate_zlib_decompress(d, Data, static_cast<size_t>(DataSize), Output, static_cast<size_t>(OutputSize),
                                 &produced) != LIBDEFLATE_SUCCESS)
    return false;
  Produced = static_cast<int64_t>(produced);
  return true;
}

void InflateBuffer(const uint8_t* Data, int64_t DataSize, std::vector<uint8_t>& Output, int64_t InitialSize,
                   int64_t MaxSize) {
  if (Data == nullptr || DataSize <= 0 || MaxSize <= 0) {
    Output.clear();
    return;
  }
  if (InflateWhole(Data, DataSize, Output, MaxSize)) return;
  Output.clear();
  const int64_t step = (DataSize + 255) / 256 * 256;
  Output.resize(static_cast<size_t>(std::min(InitialSize > 0 ? InitialSize : step, MaxSize)));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw ETIFFCodecFailed(ZlibMessage(z, "zlib could not start inflating"));
  int64_t in = 0, produced = 0;
  for (;;) {
    if (z.avail_in == 0 && in < DataSize) {
      const auto n = static_cast<uInt>(std::min<int64_t>(DataSize - in, 1 << 30));
      z.next_in = const_cast<Bytef*>(Data + in);
      z.avail_in = n;
      in += n;
    }
    if (produced == static_cast<int64_t>(Output.size())) {
      if (produced >= MaxSize) break;  // the strip holds no more than this
      Output.resize(static_cast<size_t>(std::min(produced + step, MaxSize)));
    }
    const auto room = static_cast<uInt>(std::min<int64_t>(static_cast<int64_t>(Output.size()) - produced, 1 << 30));
    z.next_out = Output.data() + produced;
    z.avail_out = room;
    const int r = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (r == Z_STREAM_END || r == Z_NEED_DICT || r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_BUF_ERROR) break;
    if (r < 0) {
      const std::string message = ZlibMessage(z, "zlib failed inflating");
      inflateEnd(&z);
      Output.clear();
      throw ETIFFCodecFailed(message);
    }
  }
  Output.resize(static_cast<size_t>(produced));
  if (inflateEnd(&z) != Z_OK) {
    Output.clear();
    throw ETIFFCodecFailed(ZlibMessage(z, "zlib failed ending the inflation"));
  }
}

struct TTIFFStripInflater::TState {
  vcl::TStream& Stream;
  int64_t Offset, Count, Read = 0;
  bool ReverseBits, Ended = false;
  z_stream Z{};
  std::vector<uint8_t> Input;
  TState(vcl::TStream& S, int64_t O, int64_t C, bool R) : Stream(S), Offset(O), Count(C), ReverseBits(R) {}
};

TTIFFStripInflater::TTIFFStripInflater(vcl::TStream& Stream, int64_t Offset, int64_t Count, bool ReverseBits)
    : fState(std::make_unique<TState>(Stream, Offset, std::max<int64_t>(Count, 0), ReverseBits)) {
  if (inflateInit(&fState->Z) != Z_OK) throw ETIFFCodecFailed(ZlibMessage(fState->Z, "zlib could not start inflating"));
  fState->Input.resize(static_cast<size_t>(std::min<int64_t>(fState->Count, int64_t{256} << 10)));
}

TTIFFStripInflater::~TTIFFStripInflater() { inflateEnd(&fState->Z); }

void TTIFFStripInflater::Next(int64_t Bytes, std::vector<uint8_t>& Output) {
  TState& s = *fState;
  Output.resize(static_cast<size_t>(std::max<int64_t>(Bytes, 0)));
  int64_t produced = 0;
  while (!s.Ended && produced < Bytes) {
    if (s.Z.avail_in == 0) {
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(s.Input.size()), s.Count - s.Read);
      s.Stream.SetPosition(s.Offset + s.Read);
      const int64_t got = want > 0 ? std::max<int64_t>(s.Stream.Read(s.Input.data(), want), 0) : 0;
      if (got <= 0) break;  // cut: keep what came
      if (s.ReverseBits) ReverseBitsInPlace(s.Input.data(), got);
      s.Read += got;
      s.Z.next_in = s.Input.data();
      s.Z.avail_in = static_cast<uInt>(got);
    }
    const auto room = static_cast<uInt>(std::min<int64_t>(Bytes - produced, 1 << 30));
    s.Z.next_out = Output.data() + produced;
    s.Z.avail_out = room;
    const int r = inflate(&s.Z, Z_NO_FLUSH);
    produced += room - s.Z.avail_out;
    if (r == Z_STREAM_END || r == Z_NEED_DICT || r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_BUF_ERROR) {
      s.Ended = true;
      break;
    }
    if (r < 0) throw ETIFFCodecFailed(ZlibMessage(s.Z, "zlib failed inflating"));
  }
  Output.resize(static_cast<size_t>(produced));
}

void ReverseBitsInPlace(uint8_t* Data, int64_t Count) {
  for (int64_t i = 0; Data != nullptr && i < Count; ++i) Data[i] = Reverse(Data[i]);
}

void PackBitsDecodeRow(const uint8_t* Data, int64_t StripSize, int64_t& Count, int32_t FillOrder, uint8_t* Row,
                       int32_t RowBytes) {
  const bool rev = FillOrder == 2;
  auto next = [&]() -> uint8_t {
    const uint8_t b = Data[Count++];
    return rev ? Reverse(b) : b;
  };
  int32_t at = 0;
  if (!rev) {
    // Where the row and the strip both have room for the longest run, a
    // run is copied or set as 128 bytes of fixed size (moves without a
    // call, and no length to branch on); the bytes past it are written
    // again by the runs that follow, or cleared below.
    while (at + 128 <= RowBytes && Count + 129 <= StripSize) {
      const uint8_t control = Data[Count++];
      if (control < 128) {
        std::memcpy(Row + at, Data + Count, 128);
        at += control + 1;
        Count += control + 1;
      } else if (control > 128) {
        std::memset(Row + at, Data[Count++], 128);
        at += 257 - control;
      }
    }
  }
  // Whole runs at a time: noisy rows are mostly literal runs of up to 128
  // bytes, which byte-by-byte tests would make the slowest of the layouts.
  while (at < RowBytes && Count < StripSize) {
    const uint8_t control = next();
    if (control < 128) {
      // A literal run the strip cuts short gives what it has; bytes past
      // the row's end are consumed, not written.
      const int64_t n = std::min<int64_t>(int64_t{control} + 1, StripSize - Count);
      const auto put = static_cast<int32_t>(std::min<int64_t>(n, RowBytes - at));
      if (rev)
        for (int32_t i = 0; i < put; ++i) Row[at + i] = Reverse(Data[Count + i]);
      else
        std::memcpy(Row + at, Data + Count, static_cast<size_t>(put));
      at += put;
      Count += n;
    } else if (control > 128) {
      if (Count >= StripSize) break;
      const uint8_t b = next();
      const int32_t put = std::min(257 - control, RowBytes - at);
      std::memset(Row + at, b, static_cast<size_t>(put));
      at += put;
    }
  }
  // What the strip lacks is 0: only the part no run wrote is cleared.
  if (at < RowBytes) std::memset(Row + at, 0, static_cast<size_t>(RowBytes - at));
}

namespace {

// Sub-byte samples to one byte each; grey scaled to the full byte.
void Widen(uint8_t* Row, int32_t RowBytes, int32_t RowSamples, const TTIFFReaderContext& C) {
  const int bits = C.BitsPerSample;
  const bool grey = C.PhotometricInterpretation == 0 || C.PhotometricInterpretation == 1;
  const bool ccitt = C.Compression >= 2 && C.Compression <= 4;
  if (bits == 4) {
    for (int32_t i = RowBytes - 1; i >= 0; --i) {
      const uint8_t b = Row[i];
      Row[2 * i] = b >> 4;
      Row[2 * i + 1] = b & 15;
    }
    if (grey)
      for (int32_t i = 0; i < 2 * RowBytes; ++i) Row[i] = static_cast<uint8_t>(Row[i] * 17);
    return;
  }
  if (ccitt || bits < 2 || bits > 7) return;
  const int64_t samples = std::min<int64_t>(static_cast<int64_t>(RowSamples) * std::max(C.SamplesPerPixel, 1),
                                            static_cast<int64_t>(RowBytes) * 8 / bits);
  std::vector<uint8_t> out(static_cast<size_t>(samples));
  int64_t bit = 0;
  for (auto& o : out) {
    unsigned v = 0;
    for (int k = 0; k < bits; ++k, ++bit) v = v << 1 | ((Row[bit / 8] >> (7 - bit % 8)) & 1);
    o = static_cast<uint8_t>(v);
  }
  std::memcpy(Row, out.data(), out.size());
  if (!grey) return;
  const int factor = bits == 2 ? 85 : bits == 7 ? 2 : 1;
  if (factor > 1)
    for (auto i = 0 * samples; i < samples; ++i) Row[i] = static_cast<uint8_t>(Row[i] * factor);
}

}  // namespace

int64_t TIFFInflateLimit(const TTIFFReaderContext& Context, int32_t RowBytes) {
  int64_t rows = Context.TileLength > 0 ? Context.TileLength : Context.RowsPerStrip;
  if (rows <= 0 || rows > Context.ImageHeight) rows = Context.ImageHeight;
  return std::max<int64_t>(rows, 1) * std::max(RowBytes, 0);
}

bool DecompressTIFFRow(int32_t RowInStrip, const uint8_t*& Row, uint8_t* RowBuffer, TTIFFRowState& State,
                       int32_t RowBytes, int32_t RowSamples, const TTIFFReaderContext& Context, int64_t StripSize) {
  Row = RowBuffer;
  if (RowBytes <= 0) return true;
  const auto rb = static_cast<size_t>(RowBytes);
  const uint8_t* in = State.Input;
  if (in == nullptr) StripSize = 0;
  bool ok = true;
  switch (Context.Compression) {
    case 1: {
      const int64_t left = std::max<int64_t>(StripSize - State.Consumed, 0);
      const uint8_t* src = in + std::min(State.Consumed, StripSize);
      State.Consumed += RowBytes;
      // FillOrder 2 reverses the bits of every stored byte, whatever the
      // sample size: 16-bit samples come back with both bytes reversed.
      const bool reverse = Context.FillOrder == 2;
      if (left >= RowBytes && Context.BitsPerSample >= 8 && !reverse) {
        Row = src;  // used in place
        return true;
      }
      // A short strip: what it holds, the rest 0.
      std::memset(RowBuffer, 0, rb);
      if (left > 0) std::memcpy(RowBuffer, src, static_cast<size_t>(std::min<int64_t>(left, RowBytes)));
      if (reverse)
        for (size_t i = 0; i < rb; ++i) RowBuffer[i] = Reverse(RowBuffer[i]);
      break;
    }
    case 5: {
      const uint8_t* r = LZWDecodeRow(in, StripSize, Context.RowsPerStrip, Context.FillOrder, State.LZWState, RowBytes);
      if (r == nullptr) {
        std::memset(RowBuffer, 0, rb);
        return false;
      }
      if (State.LendRows && Context.BitsPerSample >= 8) {
        Row = r;  // whole-byte samples widen to nothing
        return true;
      }
      std::memcpy(RowBuffer, r, rb);
      break;
    }
    case 8:
    case 32946: {
      if (!State.InflatedDone) {
        State.InflatedDone = true;
        // FillOrder 2 reverses the bits of the stored bytes, compressed ones
        // included.
        std::vector<uint8_t> reversed;
        if (Context.FillOrder == 2 && in != nullptr && StripSize > 0) {
          reversed.resize(static_cast<size_t>(StripSize));
          for (size_t i = 0; i < reversed.size(); ++i) reversed[i] = Reverse(in[i]);
          in = reversed.data();
        }
        // Never more than the strip's rows can hold.
        InflateBuffer(in, StripSize, State.Inflated, 0,
                      std::max(TIFFInflateLimit(Context, RowBytes), static_cast<int64_t>(RowInStrip + 1) * RowBytes));
      }
      const int64_t at = static_cast<int64_t>(RowInStrip) * RowBytes;
      const int64_t have = static_cast<int64_t>(State.Inflated.size()) - at;
      if (State.LendRows && Context.BitsPerSample >= 8 && RowInStrip >= 0 && have >= RowBytes) {
        Row = State.Inflated.data() + at;
        return true;
      }
      std::memset(RowBuffer, 0, rb);
      if (RowInStrip >= 0 && have > 0)
        std::memcpy(RowBuffer, State.Inflated.data() + at, static_cast<size_t>(std::min<int64_t>(have, RowBytes)));
      break;
    }
    case 2:
    case 3:
    case 4: {
      if (Context.BitsPerSample != 1 || Context.SamplesPerPixel != 1 || RowSamples <= 0) {
        std::memset(RowBuffer, 0, rb);
        return false;
      }
      const size_t faxBytes = (static_cast<size_t>(RowSamples) + 7) / 8;
      std::memset(RowBuffer, 0, std::max(rb, faxBytes));
      if (Context.Compression == 2) {
        // Each row starts on a byte of its own.
        const int64_t at = std::min(State.Consumed, StripSize);
        State.Consumed = at + CCITTDecodeRowMH(RowBuffer, in == nullptr ? nullptr : in + at, StripSize - at,
                                               RowSamples, Context.FillOrder);
        break;
      }
      const bool twoD = Context.Compression == 4 || (Context.T4Options & 1) != 0;
      if (!twoD) {
        State.CCITTBitPos =
            CCITTDecodeRow1D(RowBuffer, in, StripSize, RowSamples, State.CCITTBitPos, Context.FillOrder);
        break;
      }
      if (State.CCITTRefRow.size() != faxBytes) State.CCITTRefRow.assign(faxBytes, 0xFF);
      // Group 3 two-dimensional rows are EOL-framed and may carry fill
      // before each EOL; Group 4 says so in its options.
      const bool eolFill = Context.Compression == 3 || (Context.T4Options & 4) != 0;
      State.CCITTBitPos = CCITTDecodeRow2D(RowBuffer, in, StripSize, RowSamples, State.CCITTRefRow.data(),
                                           State.CCITTBitPos, Context.FillOrder, eolFill);
      break;
    }
    case 32773:
      if (in == nullptr) std::memset(RowBuffer, 0, rb);
      else PackBitsDecodeRow(in, StripSize, State.Consumed, Context.FillOrder, RowBuffer, RowBytes);
      break;
    default:
      std::memset(RowBuffer, 0, rb);
      return false;
  }
  Widen(RowBuffer, RowBytes, RowSamples, Context);
  return ok;
}

void AccumulateBytes(uint8_t* Buffer, int64_t Units, int32_t Stride) {
  for (int64_t i = Stride; i < Units; ++i) Buffer[i] = static_cast<uint8_t>(Buffer[i] + Buffer[i - Stride]);
}

void UndoFloatPredictor(const uint8_t* Source, uint8_t* Dest, int32_t Width, int32_t BytesPerSample,
                        int32_t SamplesPerPixel) {
  const int64_t n = static_cast<int64_t>(Width) * SamplesPerPixel;
  for (int64_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < BytesPerSample; ++j)
      Dest[i * BytesPerSample + j] = Source[i + n * (BytesPerSample - 1 - j)];
}

namespace {

template <typename T>
void SwapToHost(uint8_t* Row, int64_t Count, bool FileLittle) {
  constexpr bool hostLittle = std::endian::native == std::endian::little;
  if (FileLittle == hostLittle) return;
  for (int64_t i = 0; i < Count; ++i) std::reverse(Row + i * sizeof(T), Row + (i + 1) * sizeof(T));
}

template <typename T>
void UndoDifferences(uint8_t* Row, int64_t Pixels, int32_t Samples) {
  const int64_t n = Pixels * Samples;
  for (int64_t i = Samples; i < n; ++i) {
    T a, b;
    std::memcpy(&a, Row + i * sizeof(T), sizeof(T));
    std::memcpy(&b, Row + (i - Samples) * sizeof(T), sizeof(T));
    a = static_cast<T>(a + b);
    std::memcpy(Row + i * sizeof(T), &a, sizeof(T));
  }
}

}  // namespace

void UndoPredictor(const TTIFFReaderContext& Context, uint8_t* Row, int32_t Width, bool SinglePlane) {
  const auto comp = Context.Compression;
  if (Row == nullptr || Width <= 0 || (comp != 5 && comp != 8 && comp != 32946)) return;
  const int32_t samples = SinglePlane ? 1 : std::max(Context.SamplesPerPixel, 1);
  const int64_t n = static_cast<int64_t>(Width) * samples;
  const int bits = Context.BitsPerSample;
  if (Context.Predictor == 2) {
    if (bits == 8 && samples == 3) {
      // The common RGB case with the running sums in registers.
      uint8_t r = Row[0], g = Row[1], b = Row[2];
      for (int64_t i = 3; i < n; i += 3) {
        Row[i] = r = static_cast<uint8_t>(r + Row[i]);
        Row[i + 1] = g = static_cast<uint8_t>(g + Row[i + 1]);
        Row[i + 2] = b = static_cast<uint8_t>(b + Row[i + 2]);
      }
    } else if (bits == 8) {
      UndoDifferences<uint8_t>(Row, Width, samples);
    } else if (bits == 16) {
      SwapToHost<uint16_t>(Row, n, Context.LittleEndian);
      UndoDifferences<uint16_t>(Row, Width, samples);
    } else if (bits == 32) {
      SwapToHost<uint32_t>(Row, n, Context.LittleEndian);
      UndoDifferences<uint32_t>(Row, Width, samples);
    }
  } else if (Context.Predictor == 3 && Context.SampleFormat == 3 && bits % 8 == 0 && bits > 0) {
    const int32_t bytes = bits / 8;
    const int64_t total = n * bytes;
    std::vector<uint8_t> scratch(Row, Row + total);
    AccumulateBytes(scratch.data(), total, samples);
    UndoFloatPredictor(scratch.data(), Row, Width, bytes, samples);
    if (bits == 16) {
      // Halves are clamped as the 32-bit floats below: positive halves
      // order as their bit patterns do.
      for (int64_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, Row + i * 2, 2);
        if ((h & 0x7C00u) == 0x7C00u || (h < 0x8000u && h > 0x3C00u))
          h = 0x3C00;
        else if (h >= 0x8000u)
          h = 0;
        std::memcpy(Row + i * 2, &h, 2);
      }
      return;
    }
    if (bits != 32) return;
    for (int64_t i = 0; i < n; ++i) {
      uint32_t u = 0;
      for (int j = 3; j >= 0; --j) u = u << 8 | Row[i * 4 + j];
      float f;
      if ((u & 0x7F800000u) == 0x7F800000u) f = 1.0f;
      else {
        std::memcpy(&f, &u, 4);
        f = std::clamp(f, 0.0f, 1.0f);
      }
      std::memcpy(Row + i * 4, &f, 4);
    }
  }
}

// ---------------------------------------------------------------- encoder

namespace {

// The dictionary: open addressing over (prefix code, byte) keys. Twice the
// slots the table can fill keeps most look-ups at their first slot; a slot
// counts only when it carries the current generation, so a Clear costs one
// increment instead of wiping the slots.
constexpr int kHashBits = 13;
constexpr uint32_t kHashSlots = uint32_t{1} << kHashBits;
constexpr uint32_t kKeyBits = 20;  // 12-bit prefix, 8-bit byte
constexpr uint32_t kKeyMask = (uint32_t{1} << kKeyBits) - 1;
constexpr uint32_t kLastGeneration = (uint32_t{1} << (32 - kKeyBits)) - 1;
constexpr int kOutBytes = 4096;

}  // namespace

struct TLZWEncoderState {
  vcl::TStream* Stream = nullptr;
  int Width = 9, MaxCode = 511, Next = kFirst;
  int Prefix = 0;
  // Codes not yet written, right-aligned, and the bytes made from them.
  uint64_t Acc = 0;
  int AccBits = 0;
  int Buffered = 0;
  uint32_t Generation = 1;
  uint8_t Buffer[kOutBytes];
  uint32_t Keys[kHashSlots];  // generation << kKeyBits | key; 0 is never a live slot
  uint16_t Codes[kHashSlots];
};

void TLZWEncoderStateDeleter::operator()(TLZWEncoderState* State) const { delete State; }

namespace {

inline uint32_t HashSlot(uint32_t Key) { return (Key * 2654435761u) >> (32 - kHashBits); }

void ClearHash(TLZWEncoderState& S) {
  if (S.Generation == kLastGeneration) {
    std::fill(std::begin(S.Keys), std::end(S.Keys), 0u);
    S.Generation = 1;
  } else {
    ++S.Generation;
  }
}

void Flush(TLZWEncoderState& S) {
  if (S.Buffered > 0) S.Stream->Write(S.Buffer, S.Buffered);
  S.Buffered = 0;
}

// The encoder's hot state in locals, written back by Store.
struct TLZWEncoderRun {
  TLZWEncoderState& S;
  uint64_t Acc;
  int AccBits, Buffered, Width, MaxCode, Next;

  explicit TLZWEncoderRun(TLZWEncoderState& State)
      : S(State), Acc(State.Acc), AccBits(State.AccBits), Buffered(State.Buffered), Width(State.Width),
        MaxCode(State.MaxCode), Next(State.Next) {}

  void Store() {
    S.Acc = Acc;
    S.AccBits = AccBits;
    S.Buffered = Buffered;
    S.Width = Width;
    S.MaxCode = MaxCode;
    S.Next = Next;
  }

  // Writes Code at the current width, most significant bit first. The width
  // grows once the next free entry reaches the largest code it can hold
  // (one code early, as readers expect), and falls back to 9 after a Clear.
  void Put(int Code) {
    Acc = Acc << Width | static_cast<uint32_t>(Code);
    AccBits += Width;
    if (AccBits >= 32) {
      AccBits -= 32;
      const auto v = static_cast<uint32_t>(Acc >> AccBits);
      S.Buffer[Buffered] = static_cast<uint8_t>(v >> 24);
      S.Buffer[Buffered + 1] = static_cast<uint8_t>(v >> 16);
      S.Buffer[Buffered + 2] = static_cast<uint8_t>(v >> 8);
      S.Buffer[Buffered + 3] = static_cast<uint8_t>(v);
      Buffered += 4;
      if (Buffered > kOutBytes - 4) {
        S.Buffered = Buffered;
        Flush(S);
        Buffered = 0;
      }
    }
    if (Code == kClear) {
      Width = 9;
      MaxCode = 511;
    } else if (Next >= MaxCode && Width < 12) {
      ++Width;
      MaxCode = (1 << Width) - 1;
    }
  }
};

void Compress(TLZWEncoderState& S, const uint8_t* Data, int64_t Count) {
  TLZWEncoderRun run(S);
  uint32_t* keys = S.Keys;
  uint16_t* codes = S.Codes;
  uint32_t tag = S.Generation << kKeyBits;
  int prefix = S.Prefix;
  for (int64_t i = 0; i < Count; ++i) {
    const int c = Data[i];
    const uint32_t key = static_cast<uint32_t>(prefix) << 8 | static_cast<uint32_t>(c);
    const uint32_t want = tag | key;
    uint32_t slot = HashSlot(key);
    uint32_t k = keys[slot];
    while (k != want && (k & ~kKeyMask) == tag) {
      slot = (slot + 1) & (kHashSlots - 1);
      k = keys[slot];
    }
    if (k == want) {
      prefix = codes[slot];
      continue;
    }
    run.Put(prefix);
    prefix = c;
    if (run.Next >= 4094) {
      ClearHash(S);
      tag = S.Generation << kKeyBits;
      run.Next = kFirst;
      run.Put(kClear);
    } else {
      keys[slot] = want;
      codes[slot] = static_cast<uint16_t>(run.Next++);
    }
  }
  S.Prefix = prefix;
  run.Store();
}

}  // namespace

void LZWEncodeChunk(const uint8_t* Data, int64_t Count, vcl::TStream& Stream, TLZWEncoderStatePtr& State) {
  if (!State) {
    if (Data == nullptr || Count <= 0) return;
    // Default-initialised: only generation 1 counts, and no slot has it yet.
    State.reset(new TLZWEncoderState);
    auto& s = *State;
    std::fill(std::begin(s.Keys), std::end(s.Keys), 0u);
    s.Stream = &Stream;
    s.Prefix = Data[0];
    TLZWEncoderRun run(s);
    run.Put(kClear);
    run.Store();
    Compress(s, Data + 1, Count - 1);
    return;
  }
  auto& s = *State;
  if (Data != nullptr) {
    Compress(s, Data, Count);
    return;
  }
  TLZWEncoderRun run(s);
  run.Put(s.Prefix);
  run.Put(kEnd);
  run.Store();
  // The bits left, padded with zeros to whole bytes.
  while (s.AccBits > 0) {
    const int shift = s.AccBits - 8;
    s.Buffer[s.Buffered++] = static_cast<uint8_t>(shift >= 0 ? s.Acc >> shift : s.Acc << -shift);
    s.AccBits -= 8;
  }
  Flush(s);
  State.reset();
}

}  // namespace bl
