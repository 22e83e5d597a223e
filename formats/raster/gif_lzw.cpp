#include "formats/raster/gif_lzw.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

constexpr int kMaxCodes = 4096;  // 12-bit codes
constexpr int kMaxCodeSize = 12;
// Other readers take 1 and up to 12 (literals above 255 keep their low
// byte); 0 and 13 or more they refuse.
constexpr int kMinCodeSizeLow = 1;
constexpr int kMinCodeSizeHigh = 12;
constexpr size_t kPad = 8;  // zero bytes after the data: a cut last code reads them, never past the buffer

// The interlaced row order: four passes of (first row, step).
constexpr int kPassFirst[4] = {0, 4, 2, 1};
constexpr int kPassStep[4] = {8, 8, 4, 2};

// Hands out the rows of the picture in file order. Non-interlaced pictures
// are one contiguous span (rows are exactly Width bytes apart).
class TRowOrder {
public:
  TRowOrder(int32_t Height, int32_t Width, bool Interlaced) : height(Height), width(Width), interlaced(Interlaced) {
    if (!interlaced) {
      row = 0;
    } else {
      pass = -1;
      row = Height;  // forces the search for the first pass that has a row
      NextInterlacedRow();
    }
  }
  // First row of the current span, or -1 when no row is left.
  int32_t Row() const { return row < height ? row : -1; }
  int64_t SpanLength() const {
    return interlaced ? width : static_cast<int64_t>(width) * height;
  }
  void Advance() {
    if (!interlaced) {
      row = height;
    } else {
      row += kPassStep[pass];
      if (row >= height) NextInterlacedRow();
    }
  }

private:
  void NextInterlacedRow() {
    while (row >= height && pass < 3) {
      ++pass;
      row = kPassFirst[pass];
    }
  }
  int32_t height;
  int32_t width;
  bool interlaced;
  int pass = 0;
  int32_t row = 0;
};

// Hands out the payload of one image's sub-blocks, reading the stream in
// large pieces and parsing the length bytes from memory. At most Limit
// payload bytes are handed out; Finish skips the rest up to the terminator
// and leaves the stream after it (or at its end when the data is cut).
// Cut tells a stream that ended before the terminator from sub-blocks that
// ended properly.
class TSubBlockReader {
public:
  TSubBlockReader(vcl::TStream& Stream, uint64_t Limit)
      : fStream(Stream), fChunk(64 * 1024), fChunkStart(Stream.Position()), fLimit(Limit) {}

  // Up to Room payload bytes into Out; fewer only once Ended().
  size_t Read(uint8_t* Out, size_t Room) {
    size_t n = 0;
    while (n < Room && !Ended()) {
      if (!NextBytes()) break;
      const size_t take = std::min({fBlockLeft, fHave - fAt, Room - n, static_cast<size_t>(fLimit - fKept)});
      std::memcpy(Out + n, fChunk.data() + fAt, take);
      n += take;
      fAt += take;
      fBlockLeft -= take;
      fKept += take;
    }
    return n;
  }
  // The terminator, the end of the stream or the limit was reached.
  bool Ended() const { return fEnded || fKept >= fLimit; }
  // The stream ended before the terminator: the file was cut.
  bool Cut() const { return fCut; }

  void Finish() {
    while (!fEnded && NextBytes()) {
      const size_t take = std::min(fBlockLeft, fHave - fAt);
      fAt += take;
      fBlockLeft -= take;
    }
    fStream.SetPosition(fChunkStart + static_cast<int64_t>(fAt));
  }

private:
  // Makes payload bytes of the current sub-block available in the chunk,
  // reading the next length byte when the sub-block is used up. False (and
  // ended) at the terminator or the end of the stream.
  bool NextBytes() {
    if (fBlockLeft == 0) {
      if (fAt == fHave && !Refill()) return EndOfStream();
      fBlockLeft = fChunk[fAt++];
      if (fBlockLeft == 0) return End();
    }
    if (fAt == fHave && !Refill()) return EndOfStream();
    return true;
  }
  bool EndOfStream() {
    fCut = true;
    return End();
  }
  bool End() {
    fEnded = true;
    return false;
  }
  // Called only when every byte of the chunk has been parsed.
  bool Refill() {
    fChunkStart += static_cast<int64_t>(fHave);
    fHave = static_cast<size_t>(std::max<int64_t>(0, fStream.Read(fChunk.data(), static_cast<int64_t>(fChunk.size()))));
    fAt = 0;
    return fHave > 0;
  }

  vcl::TStream& fStream;
  std::vector<uint8_t> fChunk;
  int64_t fChunkStart;
  size_t fHave = 0;       // bytes in the chunk
  size_t fAt = 0;         // parse position in the chunk
  size_t fBlockLeft = 0;  // payload bytes of the current sub-block not yet parsed
  bool fEnded = false;
  bool fCut = false;
  uint64_t fKept = 0;
  uint64_t fLimit;
};

// ---------------------------------------------------------------------------
// The decoding rules, shared by the whole-strip and the row-by-row decoder:
// reading the codes, clear and end codes, the growth of the table and what
// counts as bad data. Each decoder brings where its codes come from (TBits)
// and how it keeps the table and puts out strings (TOut); both are inlined,
// so each gets a loop of its own.
//
// TBits: CodeLeft(CodeSize) says whether a code may be read at the bit
// position: a whole one, or a cut last one of at least 8 bits (read with
// zeros); Next(CodeSize, Mask) reads it and moves on.
// TOut: Literal(Code) and String(Code, KwKwK) put out a code's string and
// answer whether the picture is full; Add(Code, Prev, Next) makes table
// entry Code of Prev's string and the first byte of Next's (the code that
// follows, or Prev itself when that code is the entry being made).
enum class TLZWEnd { Full, EndCode, DataEnd, Bad };

// The code at BitPos of the byte at P: 7 + 13 bits at most, in three bytes.
inline int CodeAt(const uint8_t* P, uint64_t BitPos, int Mask) {
  const uint32_t word = static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
                        (static_cast<uint32_t>(P[2]) << 16);
  return static_cast<int>(word >> (BitPos & 7)) & Mask;
}

template <class TBits, class TOut>
inline TLZWEnd DecodeCodes(TBits& Bits, TOut& Out, int MinCodeSize) {
  const int clearCode = 1 << MinCodeSize;
  const int endCode = clearCode + 1;
  int codeSize = MinCodeSize + 1;
  int codeMask = (1 << codeSize) - 1;
  int limit = 1 << codeSize;
  int nextCode = clearCode + 2;
  int prev = -1;  // -1: right after a clear (or at the start)

  while (Bits.CodeLeft(codeSize)) {
    int code = Bits.Next(codeSize, codeMask);
    if (code == clearCode) {
      codeSize = MinCodeSize + 1;
      codeMask = (1 << codeSize) - 1;
      limit = 1 << codeSize;
      nextCode = clearCode + 2;
      prev = -1;
      continue;
    }
    if (code == endCode) {
      // An end right after a clear with data still to come is no stream.
      return prev < 0 && Bits.CodeLeft(codeSize) ? TLZWEnd::Bad : TLZWEnd::EndCode;
    }
    if (prev < 0) {
      if (code >= nextCode) code = 0;
      prev = code;
      if (Out.Literal(code)) return TLZWEnd::Full;
      continue;
    }
    bool kwkwk = false;
    if (code >= nextCode) {
      if (code != nextCode || nextCode >= kMaxCodes) return TLZWEnd::Bad;
      kwkwk = true;
    }
    if (nextCode < kMaxCodes) {
      Out.Add(nextCode, prev, kwkwk ? prev : code);
      if (++nextCode >= limit && codeSize < kMaxCodeSize) {
        ++codeSize;
        codeMask = (1 << codeSize) - 1;
        limit <<= 1;
      }
    }
    prev = code;
    if (code < clearCode ? Out.Literal(code) : Out.String(code, kwkwk)) return TLZWEnd::Full;
  }
  return TLZWEnd::DataEnd;
}

// The codes of a strip held whole, followed by kPad zero bytes.
class TWholeBits {
public:
  TWholeBits(const uint8_t* Data, size_t Size) : fData(Data), fTotalBits(static_cast<uint64_t>(Size) * 8) {}
  bool CodeLeft(int CodeSize) const {
    return fBitPos + static_cast<uint64_t>(std::min(CodeSize, 8)) <= fTotalBits;
  }
  int Next(int CodeSize, int Mask) {
    const int code = CodeAt(fData + (fBitPos >> 3), fBitPos, Mask);
    fBitPos += static_cast<uint64_t>(CodeSize);
    return code;
  }

private:
  const uint8_t* fData;
  uint64_t fBitPos = 0;
  uint64_t fTotalBits;
};

// Output into one contiguous run of pixels. Every table entry is the string
// written at some earlier place of the output, so an entry is kept as
// (offset, length) and copied from there in 16-byte pieces instead of
// following prefix chains. The table is the caller's: this stays a handful
// of values the compiler keeps in registers.
struct TLinearTable {
  std::array<size_t, kMaxCodes> Offset{};
  std::array<uint16_t, kMaxCodes> Length{};
};

class TLinearOut {
public:
  TLinearOut(TLinearTable& Table, int MinCodeSize, uint8_t* Pixels, size_t Count)
      : fOffset(Table.Offset.data()), fLength(Table.Length.data()), fBegin(Pixels), fEnd(Pixels + Count),
        fOut(Pixels) {
    for (int c = 0; c < std::min(1 << MinCodeSize, kMaxCodes); ++c) fLength[c] = 1;
  }
  int64_t Written() const { return fOut - fBegin; }

  bool Literal(int Code) {
    fPrevAt = static_cast<size_t>(fOut - fBegin);
    *fOut++ = static_cast<uint8_t>(Code);
    return fOut == fEnd;
  }
  void Add(int Code, int Prev, int) {
    // The previous string and the first byte of the next one: written side
    // by side.
    fOffset[Code] = fPrevAt;
    fLength[Code] = static_cast<uint16_t>(fLength[Prev] + 1);
  }
  bool String(int Code, bool KwKwK) {
    fPrevAt = static_cast<size_t>(fOut - fBegin);
    const size_t len = fLength[Code];
    const uint8_t* src = fBegin + fOffset[Code];
    const size_t room = static_cast<size_t>(fEnd - fOut);
    if (len + 15 < room) {
      // Whole 16-byte pieces: the bytes past the string are written over by
      // the codes that follow. The source ends before the output (a new
      // entry's last byte lies at the output itself and is set below).
      for (size_t j = 0; j < len; j += 16) {
        uint8_t piece[16];
        std::memcpy(piece, src + j, 16);
        std::memcpy(fOut + j, piece, 16);
      }
      if (KwKwK) fOut[len - 1] = *src;
      fOut += len;
      return false;
    }
    const size_t n = std::min(len, room);
    for (size_t j = 0; j < n; ++j) fOut[j] = j + 1 == len && KwKwK ? *src : src[j];
    fOut += n;
    return fOut == fEnd;  // picture full: the rest is not needed
  }

private:
  size_t* fOffset;
  uint16_t* fLength;
  uint8_t* const fBegin;
  uint8_t* const fEnd;
  uint8_t* fOut;
  size_t fPrevAt = 0;  // where the previous code's string was written
};

// Decoding a strip held whole into one contiguous run of pixels. Returns
// the number of pixels written, negated on failure (so 0 when no pixel was
// written, which the caller counts as a failure as well).
int64_t DecodeLinear(const std::vector<uint8_t>& Data, size_t DataSize, int MinCodeSize, uint8_t* Pixels,
                     size_t Count) {
  TWholeBits bits(Data.data(), DataSize);
  TLinearTable table;
  TLinearOut out(table, MinCodeSize, Pixels, Count);
  const TLZWEnd end = DecodeCodes(bits, out, MinCodeSize);
  return end == TLZWEnd::Bad ? -out.Written() : out.Written();
}

// The GIF-mode decoder that hands out rows. The output (TChainOut) goes
// into a buffer of one row plus the longest string and leaves it row by
// row. The codes are read from a window of the sub-blocks' payload that
// moves along the data.
class TGIFRowDecoder {
public:
  TGIFRowDecoder(vcl::TStream& Stream, uint64_t Limit, int MinCodeSize, int32_t Height, int32_t Width,
                 bool Interlaced, const TGIFRowPut& Put)
      : fReader(Stream, Limit), fMinCodeSize(MinCodeSize), fClearCode(1 << MinCodeSize), fWidth(Width),
        fHeight(Height), fInterlaced(Interlaced), fOrder(Height, Width, Interlaced), fPut(Put),
        fWindow(kWindow + kPad), fOut(static_cast<size_t>(Width) + kMaxCodes + 16) {}

  // Pixels handed out, negated on failure (0: none, a failure as well).
  int64_t Run();
  void Finish() { fReader.Finish(); }
  // After Run: the codes ran out where the stream ended, before the
  // picture was full and before any end code: the file was cut.
  bool CutShort() const { return fCutShort; }

  // The code source of DecodeCodes. A short last code is read with zeros
  // only where the sub-blocks end properly: at the end of a cut file its
  // missing bits are not the encoder's, and its pixels would be made up.
  bool CodeLeft(int CodeSize) {
    if (!fEnded && (fBitPos >> 3) + 3 > fHave) Slide();
    return !fEnded || fBitPos + static_cast<uint64_t>(fCut ? CodeSize : std::min(CodeSize, 8)) <= fTotalBits;
  }
  int Next(int CodeSize, int Mask) {
    const int code = CodeAt(fWindow.data() + (fBitPos >> 3), fBitPos, Mask);
    fBitPos += static_cast<uint64_t>(CodeSize);
    return code;
  }

private:
  static constexpr size_t kWindow = 64 * 1024;

  // Moves the window so that at least the next 3 bytes are in it, or the
  // data has ended (zeros then follow its last byte).
  void Slide() {
    const size_t from = static_cast<size_t>(fBitPos >> 3);
    std::memmove(fWindow.data(), fWindow.data() + from, fHave - from);
    fHave -= from;
    fBitPos &= 7;
    fHave += fReader.Read(fWindow.data() + fHave, kWindow - fHave);
    if (fReader.Ended()) {
      fEnded = true;
      fCut = fReader.Cut();
      std::memset(fWindow.data() + fHave, 0, kPad);
      fTotalBits = static_cast<uint64_t>(fHave) * 8;
    }
  }
  // The row the next pixels go to, -1 when the picture is full.
  int32_t Row() const { return fInterlaced ? fOrder.Row() : (fRow < fHeight ? fRow : -1); }
  void NextRow() {
    if (fInterlaced)
      fOrder.Advance();
    else
      ++fRow;
  }
  // Hands out the complete rows of the output buffer. True when the
  // picture is full.
  bool Flush() {
    size_t at = 0;
    bool full = false;
    while (fPos - at >= static_cast<size_t>(fWidth)) {
      fPut(Row(), fOut.data() + at, fWidth);
      fHanded += fWidth;
      at += static_cast<size_t>(fWidth);
      NextRow();
      if (Row() < 0) {
        full = true;
        break;
      }
    }
    if (at > 0) {
      std::memmove(fOut.data(), fOut.data() + at, fPos - at);
      fPos -= at;
    }
    return full;
  }
  // The last row the data reached, as far as it did.
  void FlushPart() {
    if (Row() >= 0 && fPos > 0) {
      fPut(Row(), fOut.data(), static_cast<int32_t>(std::min(fPos, static_cast<size_t>(fWidth))));
      fHanded += static_cast<int64_t>(std::min(fPos, static_cast<size_t>(fWidth)));
    }
    fPos = 0;
  }

  TSubBlockReader fReader;
  int fMinCodeSize;
  int fClearCode;
  int32_t fWidth;
  int32_t fHeight;
  bool fInterlaced;
  TRowOrder fOrder;  // interlaced pictures
  int32_t fRow = 0;  // the others
  const TGIFRowPut& fPut;
  std::vector<uint8_t> fWindow;
  size_t fHave = 0;
  uint64_t fBitPos = 0;
  bool fEnded = false;
  bool fCut = false;
  bool fCutShort = false;
  uint64_t fTotalBits = 0;
  std::vector<uint8_t> fOut;
  size_t fPos = 0;
  int64_t fHanded = 0;

  friend class TChainOut;
};

// The row decoder's output. The table keeps each entry as its prefix code
// and last byte, so nothing of the output has to stay behind; a string is
// written backwards along its prefix chain into the decoder's row buffer.
// The table lives on the stack of Run, apart from the decoder, where the
// compiler sees that no output byte lands in it.
class TChainOut {
public:
  explicit TChainOut(TGIFRowDecoder& Decoder)
      : fDecoder(Decoder), fClearCode(Decoder.fClearCode), fBuffer(Decoder.fOut.data()),
        fWidth(static_cast<size_t>(Decoder.fWidth)), fPos(Decoder.fPos) {
    for (int c = 0; c < std::min(fClearCode, kMaxCodes); ++c) {
      fLength[c] = 1;
      fFirst[c] = fSuffix[c] = static_cast<uint8_t>(c);
    }
  }
  // The decoder's row buffer as far as it is filled; the position is kept
  // here while the codes run, and given back by Done.
  void Done() { fDecoder.fPos = fPos; }

  bool Literal(int Code) {
    fBuffer[fPos++] = static_cast<uint8_t>(Code);
    return fPos >= fWidth && Flush();
  }
  void Add(int Code, int Prev, int Next) {
    fPrefix[Code] = static_cast<uint16_t>(Prev);
    fFirst[Code] = fFirst[Prev];
    fSuffix[Code] = fFirst[Next];
    fLength[Code] = static_cast<uint16_t>(fLength[Prev] + 1);
  }
  bool String(int Code, bool) {
    const size_t len = fLength[Code];
    uint8_t* q = fBuffer + fPos + len - 1;
    int c = Code;
    while (c >= fClearCode) {
      *q-- = fSuffix[c];
      c = fPrefix[c];
    }
    *q = static_cast<uint8_t>(c);
    fPos += len;
    return fPos >= fWidth && Flush();
  }

private:
  bool Flush() {
    fDecoder.fPos = fPos;
    const bool full = fDecoder.Flush();
    fPos = fDecoder.fPos;
    return full;
  }

  TGIFRowDecoder& fDecoder;
  const int fClearCode;
  uint8_t* const fBuffer;
  const size_t fWidth;
  size_t fPos;
  std::array<uint16_t, kMaxCodes> fPrefix{};
  std::array<uint8_t, kMaxCodes> fSuffix{};
  std::array<uint8_t, kMaxCodes> fFirst{};
  std::array<uint16_t, kMaxCodes> fLength{};
};

int64_t TGIFRowDecoder::Run() {
  Slide();
  if (fHave == 0) {
    fCutShort = fCut;
    return 0;
  }
  TChainOut out(*this);
  const TLZWEnd end = DecodeCodes(*this, out, fMinCodeSize);
  out.Done();
  if (end == TLZWEnd::Full) return fHanded;
  fCutShort = end == TLZWEnd::DataEnd && fCut;
  FlushPart();
  return end == TLZWEnd::Bad ? -fHanded : fHanded;
}

}  // namespace

namespace {

// Every code but a clear gives at least one pixel, and even an encoder
// that clears before every code spends two codes of at most 13 bits on a
// pixel: 4 bytes per pixel is more than any picture of this size can use.
uint64_t DataLimit(int32_t Height, int32_t Width) {
  return static_cast<uint64_t>(Height) * static_cast<uint64_t>(Width) * 4 + 64;
}

}  // namespace

bool DecodeGIFLZWRows(vcl::TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, const TGIFRowPut& Put,
                      bool* Cut) {
  const int64_t start = Stream.Position();
  if (Cut != nullptr) *Cut = false;
  if (Height <= 0 || Width <= 0) return false;
  uint8_t b = 0;
  if (Stream.Read(&b, 1) != 1) {
    if (Cut != nullptr) *Cut = true;
    Stream.SetPosition(start);
    return false;
  }
  if (b < kMinCodeSizeLow || b > kMinCodeSizeHigh) {
    Stream.SetPosition(start);
    return false;
  }
  TGIFRowDecoder decoder(Stream, DataLimit(Height, Width), b, Height, Width, Interlaced, Put);
  const int64_t handed = decoder.Run();
  if (Cut != nullptr) *Cut = decoder.CutShort();
  if (handed <= 0) {
    Stream.SetPosition(start);
    return false;
  }
  decoder.Finish();
  return true;
}

void DecodeGIFLZW(vcl::TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* Pixels,
                  bool TIFFMode) {
  const int64_t start = Stream.Position();
  if (Height <= 0 || Width <= 0 || Pixels == nullptr) return;
  if (!TIFFMode) {
    DecodeGIFLZWRows(Stream, Height, Width, Interlaced, [&](int32_t Row, const uint8_t* Indices, int32_t Count) {
      std::memcpy(Pixels + static_cast<size_t>(Row) * static_cast<size_t>(Width), Indices, static_cast<size_t>(Count));
    });
    return;
  }

  // A strip is one run of codes from the position to the end of the stream.
  const uint64_t limit = DataLimit(Height, Width);
  std::vector<uint8_t> data;
  const int64_t size = Stream.Size();
  const int64_t here = Stream.Position();
  const uint64_t avail = size > here ? static_cast<uint64_t>(size - here) : 0;
  data.resize(static_cast<size_t>(std::min(avail, limit)));
  const int64_t got = data.empty() ? 0 : Stream.Read(data.data(), static_cast<int64_t>(data.size()));
  data.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  Stream.SetPosition(std::max(size, here));
  const size_t dataSize = data.size();
  if (dataSize == 0) {
    Stream.SetPosition(start);
    return;
  }
  data.resize(dataSize + kPad, 0);
  if (DecodeLinear(data, dataSize, 8, Pixels, static_cast<size_t>(Height) * static_cast<size_t>(Width)) <= 0)
    Stream.SetPosition(start);
}

// ---------------------------------------------------------------------------
// Encoding: the hashing LZW compressor of the classic GIF encoders, so that
// the output matches theirs byte for byte.

namespace {

constexpr int kHashSize = 5003;  // prime, about 80% occupancy at 4096 codes
constexpr int kHashShift = 4;    // 8 minus the doublings that take kHashSize to 65536

class TGIFEncoder {
public:
  TGIFEncoder(int MinCodeSize, std::vector<uint8_t>& Out) : out(Out) {
    initBits = MinCodeSize + 1;
    nBits = initBits;
    maxCode = (1 << nBits) - 1;
    clearCode = 1 << MinCodeSize;
    eofCode = clearCode + 1;
    freeEnt = clearCode + 2;
    hashTab.fill(-1);
  }

  void Run(const uint8_t* Pixels, int32_t Height, int32_t Width, bool Interlaced) {
    Output(clearCode);
    TRowOrder order(Height, Width, Interlaced);
    int ent = -1;
    for (; order.Row() >= 0; order.Advance()) {
      const uint8_t* p = Pixels + static_cast<int64_t>(order.Row()) * Width;
      const int64_t n = order.SpanLength();
      int64_t i = 0;
      if (ent < 0) ent = p[i++];
      for (; i < n; ++i) ent = Step(ent, p[i]);
    }
    if (ent >= 0) Output(ent);
    Output(eofCode);
  }

private:
  int Step(int Ent, int C) {
    const int32_t key = (C << 12) + Ent;
    int i = (C << kHashShift) ^ Ent;
    if (hashTab[i] == key) return codeTab[i];
    if (hashTab[i] >= 0) {
      const int disp = i == 0 ? 1 : kHashSize - i;
      do {
        i -= disp;
        if (i < 0) i += kHashSize;
        if (hashTab[i] == key) return codeTab[i];
      } while (hashTab[i] > 0);
    }
    Output(Ent);
    if (freeEnt < kMaxCodes) {
      codeTab[i] = static_cast<uint16_t>(freeEnt++);
      hashTab[i] = key;
    } else {
      // A clear code instead of code 4096.
      hashTab.fill(-1);
      freeEnt = clearCode + 2;
      clearFlag = true;
      Output(clearCode);
    }
    return C;
  }

  void Output(int Code) {
    accum |= static_cast<uint32_t>(Code) << accumBits;
    accumBits += nBits;
    while (accumBits >= 8) {
      Byte(static_cast<uint8_t>(accum));
      accum >>= 8;
      accumBits -= 8;
    }
    if (freeEnt > maxCode || clearFlag) {
      if (clearFlag) {
        nBits = initBits;
        maxCode = (1 << nBits) - 1;
        clearFlag = false;
      } else {
        ++nBits;
        maxCode = nBits == kMaxCodeSize ? kMaxCodes : (1 << nBits) - 1;
      }
    }
    if (Code == eofCode) {
      while (accumBits > 0) {
        Byte(static_cast<uint8_t>(accum));
        accum >>= 8;
        accumBits -= 8;
      }
      FlushBlock();
    }
  }

  void Byte(uint8_t B) {
    block[blockCount++] = B;
    if (blockCount == 254) FlushBlock();
  }

  void FlushBlock() {
    if (blockCount == 0) return;
    out.push_back(static_cast<uint8_t>(blockCount));
    out.insert(out.end(), block.begin(), block.begin() + blockCount);
    blockCount = 0;
  }

  std::vector<uint8_t>& out;
  int initBits, nBits, maxCode, clearCode, eofCode, freeEnt;
  bool clearFlag = false;
  uint32_t accum = 0;
  int accumBits = 0;
  std::array<int32_t, kHashSize> hashTab;
  std::array<uint16_t, kHashSize> codeTab{};
  std::array<uint8_t, 256> block{};
  int blockCount = 0;
};

}  // namespace

void EncodeGIFLZW(vcl::TStream& Stream, int32_t Height, int32_t Width, int32_t BitsPerPixel, const uint8_t* Pixels,
                  bool Interlaced) {
  if (BitsPerPixel < 0 || BitsPerPixel > 8) throw EBLException("GIF images hold 1 to 8 bits per pixel");
  const int minCodeSize = std::max(BitsPerPixel, 2);
  if (Height < 0 || Width < 0 || (Pixels == nullptr && Height > 0 && Width > 0))
    throw EBLException("GIF encoding needs a picture");
  if (Height == 0 || Width == 0) Height = Width = 0;

  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(Height) * Width / 2 + 64, 1 << 24)));
  out.push_back(static_cast<uint8_t>(minCodeSize));
  {
    auto encoder = std::make_unique<TGIFEncoder>(minCodeSize, out);
    encoder->Run(Pixels, Height, Width, Interlaced);
  }
  out.push_back(0);
  Stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

}  // namespace bl
