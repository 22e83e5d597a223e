/*
 * Decodes and encodes bilevel rows in the CCITT fax schemes: one-dimensional run lengths, and
 * two-dimensional rows coded against the row before. Both directions share one set of code tables
 * and prefix trees, built on first use under a lock. The decoders take a bit position and return
 * the next one, so a caller chains rows by passing the result back in. The encoders instead carry
 * the unfinished byte and its bit count from call to call, and a null row ends the data. In
 * decoded rows a set bit is white, in rows to encode it is black.
 */
#include "formats/codecs/ccitt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/progress.h"
#include "platform/rtl/streams.h"

namespace bl {
namespace {

// Codes as text, in the order of the run-length tables: terminating codes 0
// to 63, make-up codes 64 to 1728, then the make-up codes 1792 to 2560 that
// both colours share.
constexpr const char* kWhiteCodes[91] = {
    "00110101", "000111",   "0111",     "1000",     "1011",      "1100",      "1110",      "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",    "000011",    "110100",    "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",   "0010111",   "0000011",   "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",   "00000010",  "00000011",  "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101",  "00010110",  "00010111",  "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101",  "00000100",  "00000101",  "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101",  "00100100",  "00100101",  "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011",  "00110010",  "00110011",  "00110100",
    "11011",    "10010",    "010111",   "0110111",  "00110110",  "00110111",  "01100100",  "01100101",
    "01101000", "01100111", "011001100", "011001101", "011010010", "011010011", "011010100", "011010101",
    "011010110", "011010111", "011011000", "011011001", "011011010", "011011011", "010011000", "010011001",
    "010011010", "011000",  "010011011"};
constexpr const char* kBlackCodes[91] = {
    "0000110111",    "010",           "11",            "10",            "011",           "0011",
    "0010",          "00011",         "000101",        "000100",        "0000100",       "0000101",
    "0000111",       "00000100",      "00000111",      "000011000",     "0000010111",    "0000011000",
    "0000001000",    "00001100111",   "00001101000",   "00001101100",   "00000110111",   "00000101000",
    "00000010111",   "00000011000",   "000011001010",  "000011001011",  "000011001100",  "000011001101",
    "000001101000",  "000001101001",  "000001101010",  "000001101011",  "000011010010",  "000011010011",
    "000011010100",  "000011010101",  "000011010110",  "000011010111",  "000001101100",  "000001101101",
    "000011011010",  "000011011011",  "000001010100",  "000001010101",  "000001010110",  "000001010111",
    "000001100100",  "000001100101",  "000001010010",  "000001010011",  "000000100100",  "000000110111",
    "000000111000",  "000000100111",  "000000101000",  "000001011000",  "000001011001",  "000000101011",
    "000000101100",  "000001011010",  "000001100110",  "000001100111",  "0000001111",    "000011001000",
    "000011001001",  "000001011011",  "000000110011",  "000000110100",  "000000110101",  "0000001101100",
    "0000001101101", "0000001001010", "0000001001011", "0000001001100", "0000001001101", "0000001110010",
    "0000001110011", "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011", "0000001100100",
    "0000001100101"};
constexpr const char* kExtendedCodes[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010",
                                            "000000010011", "000000010100", "000000010101", "000000010110",
                                            "000000010111", "000000011100", "000000011101", "000000011110",
                                            "000000011111"};

constexpr int kEntries = 128;
// One past the last entry index, so it can't be mistaken for a table entry.
constexpr int kNoCode = 128;
constexpr int kEOLEntry = 104;
// Also the index of a real code, the EOL after 20 fill zeros. Callers of LookUp therefore test
// Inside as well before they take it for the end of the data.
constexpr int kPastDataEntry = 127;
// Both special meanings are negative, which keeps them apart from run lengths, where 0 is valid.
constexpr int32_t kMeaningEOL = -3;
constexpr int32_t kMeaningNoRun = -1;

// Value holds the code right-aligned. Leading zeros survive only in Length, so the two are always
// needed together.
struct TCode {
  int32_t Length;
  uint32_t Value;
  int32_t Meaning;
};

// "0111" becomes Length 4 and Value 7.
TCode CodeOf(const char* Text, int32_t Meaning) {
  TCode c{0, 0, Meaning};
  for (const char* p = Text; *p != 0; ++p) {
    c.Value = (c.Value << 1) | (*p == '1' ? 1u : 0u);
    ++c.Length;
  }
  return c;
}

// Entry i of colour c (0 white, 1 black); see the table layout above, plus
// EOL (104), the three no-run patterns (105 to 107) and EOL after 1 to 20
// fill zeros (108 to 127), which make each table a complete prefix code.
TCode Entry(int Colour, int I) {
  if (I < 64) return CodeOf(Colour == 0 ? kWhiteCodes[I] : kBlackCodes[I], I);
  // Entry 64 means a run of 64 and entry 90 a run of 1728; the next line goes on from entry 91
  // with 1792 up to entry 103 with 2560.
  if (I < 91) return CodeOf(Colour == 0 ? kWhiteCodes[I] : kBlackCodes[I], (I - 63) * 64);
  if (I < 104) return CodeOf(kExtendedCodes[I - 91], 1792 + (I - 91) * 64);
  if (I == kEOLEntry) return TCode{12, 1, kMeaningEOL};
  // 8 to 10 zeros and a one. Decoders step over these bits without ending the run or changing
  // colour.
  if (I < 108) return TCode{9 + (I - 105), 1, kMeaningNoRun};
  // The longest, entry 127, has 13 + 19 = 32 bits, just what the reader's window holds.
  return TCode{13 + (I - 108), 1, kMeaningEOL};
}

// Value stays kNoCode in inner nodes; a leaf holds its entry index. Child holds indexes into the
// node vector, -1 where no code continues.
struct TNode {
  int32_t Value = kNoCode;
  std::array<int32_t, 2> Child{-1, -1};
};

// Both arrays are indexed by colour, 0 white and 1 black. Nodes serves decoding; Codes gives the
// encoder its bits and the decoder the length and meaning of an entry.
struct TTrees {
  std::array<std::vector<TNode>, 2> Nodes;
  std::array<std::array<TCode, kEntries>, 2> Codes;
};

std::unique_ptr<TTrees> gTrees;
std::mutex gTreesLock;

// The lock covers building and fetching, not the use of the returned reference.
// FreeCCITTDecodeTrees must therefore not run while a row is being decoded or encoded.
const TTrees& Trees() {
  std::lock_guard<std::mutex> lock(gTreesLock);
  if (!gTrees) {
    auto t = std::make_unique<TTrees>();
    for (int c = 0; c < 2; ++c) {
      auto& nodes = t->Nodes[static_cast<size_t>(c)];
      nodes.emplace_back();
      for (int i = 0; i < kEntries; ++i) {
        const TCode code = Entry(c, i);
        t->Codes[static_cast<size_t>(c)][static_cast<size_t>(i)] = code;
        size_t n = 0;
        for (int b = code.Length - 1; b >= 0; --b) {
          const size_t bit = (code.Value >> b) & 1u;
          if (nodes[n].Child[bit] < 0) {
            // The new node's index is its position after the append. Nodes are addressed by index
            // throughout because emplace_back may move the vector's storage.
            nodes[n].Child[bit] = static_cast<int32_t>(nodes.size());
            nodes.emplace_back();
          }
          n = static_cast<size_t>(nodes[n].Child[bit]);
        }
        nodes[n].Value = i;
      }
    }
    // Published only when both colours are complete, so an exception while building leaves gTrees
    // empty and the next call starts over.
    gTrees = std::move(t);
  }
  return *gTrees;
}

// Each byte with its bit order reversed, worked out at compile time: 0x0D (00001101) gives 0xB0
// (10110000).
constexpr std::array<uint8_t, 256> kReversed = [] {
  std::array<uint8_t, 256> r{};
  for (int i = 0; i < 256; ++i) {
    int v = 0;
    for (int b = 0; b < 8; ++b)
      if ((i >> b) & 1) v |= 0x80 >> b;
    r[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  }
  return r;
}();

// Reads coded bits, most significant first whatever the fill order.
struct TBitReader {
  const uint8_t* Data;
  int64_t Len;
  int32_t FillOrder;

  bool Inside(int64_t Pos) const { return Pos >= 0 && Pos / 8 < Len; }
  uint8_t Byte(int64_t I) const {
    // Bytes outside the data read as zeros, so a window may reach past the end. A code cut off by
    // the end is matched as if zeros followed.
    if (I < 0 || I >= Len) return 0;
    return FillOrder == 2 ? kReversed[Data[I]] : Data[I];
  }
  // The 32 bits from Pos.
  uint32_t Window(int64_t Pos) const {
    // Five bytes cover 32 bits from any offset within a byte. For Pos 3 the 40 bits are shifted
    // right by 5, and the cast drops the 3 bits before Pos.
    const int64_t b = Pos / 8;
    uint64_t v = 0;
    for (int64_t i = 0; i < 5; ++i) v = (v << 8) | Byte(b + i);
    return static_cast<uint32_t>(v >> (8 - Pos % 8));
  }
  int Bit(int64_t Pos) const { return (Byte(Pos / 8) >> (7 - Pos % 8)) & 1; }
};

// The run-length entry at Pos for colour c: kPastDataEntry past the data,
// kNoCode when 32 bits give none.
int LookUp(const TTrees& T, int Colour, const TBitReader& R, int64_t Pos) {
  // The result is a table index, not a run length; callers look up length and meaning in Codes and
  // advance the position themselves.
  if (!R.Inside(Pos)) return kPastDataEntry;
  const auto& nodes = T.Nodes[static_cast<size_t>(Colour)];
  const uint32_t w = R.Window(Pos);
  size_t n = 0;
  for (int b = 31; b >= 0; --b) {
    const int32_t next = nodes[n].Child[(w >> b) & 1u];
    // 32 zero bits end here, for instance: the longest code has 31 zeros and then a one. Callers
    // then move on by one bit and try again.
    if (next < 0) return kNoCode;
    n = static_cast<size_t>(next);
    if (nodes[n].Value != kNoCode) return nodes[n].Value;
  }
  return kNoCode;
}

// Clears pixels [From, To) (decoded rows: clear is black).
void Paint(uint8_t* Row, int32_t Width, int64_t From, int64_t To) {
  // Clamping here lets callers pass a run that starts before the row or ends beyond it.
  From = std::max<int64_t>(From, 0);
  To = std::min<int64_t>(To, Width);
  if (From >= To) return;
  int64_t x = From;
  // Single bits up to a byte boundary, then whole bytes, then the rest: From 5 to 20 clears bits 5
  // to 7, byte 1, and bits 16 to 19.
  while (x < To && (x & 7) != 0) {
    Row[x >> 3] = static_cast<uint8_t>(Row[x >> 3] & ~(0x80 >> (x & 7)));
    ++x;
  }
  if (To - x >= 8) {
    std::memset(Row + (x >> 3), 0, static_cast<size_t>((To - x) >> 3));
    x += (To - x) & ~int64_t{7};
  }
  for (; x < To; ++x) Row[x >> 3] = static_cast<uint8_t>(Row[x >> 3] & ~(0x80 >> (x & 7)));
}

// The leftmost pixel is the highest bit of a byte. X must lie within the row; there is no check.
bool PixelSet(const uint8_t* Row, int64_t X) { return ((Row[X >> 3] >> (7 - (X & 7))) & 1) != 0; }

// The first x >= Start whose bit equals Set, or Width; whole bytes of the
// other value are skipped at once.
int32_t FindBit(const uint8_t* Row, int32_t Width, int64_t Start, bool Set) {
  int64_t x = std::max<int64_t>(Start, 0);
  const uint8_t other = Set ? 0x00 : 0xFF;
  while (x < Width) {
    // A byte is skipped only when all 8 of its pixels lie within Width, so padding bits after the
    // last pixel play no part in the result.
    if ((x & 7) == 0 && x + 8 <= Width && Row[x >> 3] == other) {
      x += 8;
      continue;
    }
    if (PixelSet(Row, x) == Set) return static_cast<int32_t>(x);
    ++x;
  }
  return Width;
}

// Code lengths are added without checking the end of the data, so the position may pass it;
// callers get at most the total number of bits.
int64_t ClampPos(int64_t Pos, int64_t Len) { return std::min(Pos, Len * 8); }

// Starts from an all-white row and paints only the black runs. e is the column reached, pos the
// next bit to read, and colour flips after each terminating code.
int64_t Decode1D(const TTrees& T, uint8_t* Row, const TBitReader& R, int32_t Width, int64_t StartBit) {
  const size_t bytes = (static_cast<size_t>(Width) + 7) / 8;
  std::memset(Row, 0xFF, bytes);
  int colour = 0;
  int64_t e = 0, pos = StartBit, rowStart = StartBit;
  bool waiting = false;
  // After a make-up code the row isn't finished even at full width, because a terminating code
  // must follow. For width 1728, the white code for 1728 fills the row, and the code for 0 after
  // it still has to be consumed, or the next row would start with it.
  while (e < Width || waiting) {
    const int i = LookUp(T, colour, R, pos);
    if (i == kNoCode) {
      ++pos;
      // rowStart moves along with skipped bits, so an EOL behind them still counts as standing at
      // the row's start.
      ++rowStart;
      continue;
    }
    if (i == kPastDataEntry && !R.Inside(pos)) break;  // data ran out: the rest stays white
    const TCode& code = T.Codes[static_cast<size_t>(colour)][static_cast<size_t>(i)];
    const int64_t codeStart = pos;
    pos += code.Length;
    if (code.Meaning == kMeaningEOL) {
      // One EOL at the start belongs to this row and is passed over. A later one ends the row
      // early: the rest takes the current colour, and the position stays behind the EOL.
      if (codeStart == rowStart) continue;
      if (colour == 1) Paint(Row, Width, e, Width);
      break;
    }
    if (code.Meaning == kMeaningNoRun) continue;
    if (colour == 1) Paint(Row, Width, e, e + code.Meaning);
    // Runs past the row stop at its end, however many make-up codes follow.
    e = std::min<int64_t>(e + code.Meaning, Width);
    // Entries below 64 are terminating codes. A make-up code keeps the colour, since more of the
    // same run follows.
    if (i < 64) {
      colour ^= 1;
      waiting = false;
    } else {
      waiting = true;
    }
  }
  return ClampPos(pos, R.Len);
}

// Two-dimensional modes.
enum TMode { mFill, mPass, mHorizontal, mVL3, mVL2, mVL1, mV0, mVR1, mVR2, mVR3, mUncompressed2D, mUncompressed1D,
             mEOL };
struct TModeCode {
  int32_t Length;
  uint32_t Value;
};
// Indexed by TMode, so the order must match the enum. The seven vertical modes must also stay in
// sequence around mV0: the decoder takes mode - mV0 as an offset of -3 to 3, and the encoder adds
// such an offset to mV0.
constexpr TModeCode kModes[13] = {{12, 0}, {4, 1}, {3, 1},  {7, 2},  {6, 2},  {3, 2},  {1, 1},
                                  {3, 3},  {6, 3}, {7, 3}, {10, 15}, {12, 15}, {12, 1}};

// No code in the table begins another, so the order of the tests doesn't matter. Bits that match
// none come back as mFill, whose length makes the caller step over 12 bits.
int ReadMode(const TBitReader& R, int64_t Pos) {
  const uint32_t w = R.Window(Pos);
  for (int m = 1; m < 13; ++m)
    if ((w >> (32 - kModes[m].Length)) == kModes[m].Value) return m;
  return mFill;
}

// One run of colour c: make-up codes add up to a terminating code. -1 for an
// EOL met inside or data that ran out.
int64_t ReadRun(const TTrees& T, int Colour, const TBitReader& R, int64_t& Pos, int32_t Width) {
  int64_t run = 0;
  for (;;) {
    const int i = LookUp(T, Colour, R, Pos);
    if (i == kNoCode) {
      // Pos is the caller's own position: it advances on every path that reads bits, also when the
      // result is -1.
      ++Pos;
      continue;
    }
    if (i == kPastDataEntry && !R.Inside(Pos)) return -1;
    const TCode& code = T.Codes[static_cast<size_t>(Colour)][static_cast<size_t>(i)];
    Pos += code.Length;
    if (code.Meaning == kMeaningEOL) return -1;
    if (code.Meaning == kMeaningNoRun) continue;
    // Limited to Width at each step, so a long series of make-up codes can't let the sum grow
    // without bound.
    run = std::min<int64_t>(run + code.Meaning, Width);
    if (i < 64) return run;
  }
}

}  // namespace

// Builds the tables ahead of time. Calling it is optional, since the row functions fetch them
// through Trees themselves.
void InitCCITTDecodeTrees() { Trees(); }

void FreeCCITTDecodeTrees() {
  std::lock_guard<std::mutex> lock(gTreesLock);
  // The next use builds the tables again.
  gTrees.reset();
}

int64_t CCITTDecodeRow1D(uint8_t* Row, const uint8_t* Data, int64_t Len, int32_t Width, int64_t StartBit,
                         int32_t FillOrder) {
  // No pixels means no code is read and Row stays untouched; only the start position is brought
  // into range.
  if (Width <= 0) return ClampPos(std::max<int64_t>(StartBit, 0), std::max<int64_t>(Len, 0));
  const TBitReader r{Data, std::max<int64_t>(Len, 0), FillOrder};
  return Decode1D(Trees(), Row, r, Width, std::max<int64_t>(StartBit, 0));
}

int64_t CCITTDecodeRowMH(uint8_t* Row, const uint8_t* Data, int64_t Len, int32_t Width, int32_t FillOrder) {
  // Each row starts on a byte boundary here, so the result is in bytes, rounded up: 19 bits used
  // count as 3.
  return (CCITTDecodeRow1D(Row, Data, Len, Width, 0, FillOrder) + 7) / 8;
}

int64_t CCITTDecodeRow2D(uint8_t* Row, const uint8_t* Data, int64_t Len, int32_t Width, uint8_t* RefRow,
                         int64_t StartBit, int32_t FillOrder, bool EOLFill) {
  // Row and RefRow must be separate buffers of (Width + 7) / 8 bytes each: the old row is read
  // while the new one is painted. Set bits are white, so a white reference for a first row is all
  // 0xFF.
  Len = std::max<int64_t>(Len, 0);
  StartBit = std::max<int64_t>(StartBit, 0);
  if (Width <= 0) return ClampPos(StartBit, Len);
  const TTrees& t = Trees();
  const TBitReader r{Data, Len, FillOrder};
  const size_t bytes = (static_cast<size_t>(Width) + 7) / 8;
  std::memset(Row, 0xFF, bytes);
  // a0 starts on an imagined white pixel before the row. Without it, a change at column 0 of the
  // reference could not be told from a row that simply begins there.
  int64_t a0 = -1, pos = StartBit;
  int colour = 0;  // 0 white, 1 black
  // Reference pixels: set is white; position -1 counts as white.
  auto findRef = [&](int64_t s, int c) -> int64_t {
    if (s < 0 && c == 0) return -1;
    return FindBit(RefRow, Width, s, c == 0);
  };
  // Every mode uses up at least one bit or sets a0 to Width, so the loop ends even when a vertical
  // mode moves a0 back.
  while (a0 < Width && r.Inside(pos)) {
    const int64_t modeStart = pos;
    int mode = ReadMode(r, pos);
    pos += kModes[mode].Length;
    if (mode == mFill && EOLFill) {
      // Fill before an EOL: zeros up to the EOL's one bit, never past the data.
      bool one = false;
      while (r.Inside(pos) && !one) one = r.Bit(pos++) != 0;
      if (!one) break;  // data ran out: the rest stays white
      mode = mEOL;
    }
    // b1 is where the reference next changes to the opposite colour, b2 where it changes back.
    // With a reference of 3 white, 3 black and 2 white pixels, a0 = -1 and colour white, b1 is 3
    // and b2 is 6. Searching for the current colour first skips an opposite run already under way
    // at a0.
    const int64_t b1 = findRef(findRef(a0, colour), colour ^ 1);
    const int64_t b2 = findRef(b1, colour);
    const int64_t start = std::max<int64_t>(a0, 0);
    switch (mode) {
      case mPass:
        if (colour == 1) Paint(Row, Width, start, b2);
        // The colour is kept: the run goes on below the reference run that was passed.
        a0 = b2;
        break;
      case mHorizontal: {
        const int64_t run1 = ReadRun(t, colour, r, pos, Width);
        const int64_t run2 = run1 < 0 ? -1 : ReadRun(t, colour ^ 1, r, pos, Width);
        if (run1 < 0 || run2 < 0) {
          // Neither run is painted when one of them fails. Bits already read stay consumed, and
          // the loop goes on from this column.
          a0 = start;
          break;
        }
        const int64_t mid = std::min<int64_t>(start + run1, Width);
        const int64_t end = std::min<int64_t>(mid + run2, Width);
        // Of the two runs only the black one needs painting, the first or the second depending on
        // the current colour.
        Paint(Row, Width, colour == 1 ? start : mid, colour == 1 ? mid : end);
        a0 = end;
        break;
      }
      case mVL3: case mVL2: case mVL1: case mV0: case mVR1: case mVR2: case mVR3: {
        // Corrupt data may point before the row or past it: keep a1 on the row.
        const int64_t a1 = std::clamp<int64_t>(b1 + (mode - mV0), 0, Width);
        if (colour == 1) Paint(Row, Width, start, a1);
        a0 = a1;
        colour ^= 1;
        break;
      }
      case mUncompressed2D:
      case mUncompressed1D: {
        int64_t x = start;
        bool done = false;
        while (!done && x < Width && r.Inside(pos)) {
          int zeros = 0;
          bool one = false;
          while (r.Inside(pos) && !one && zeros <= 10) {
            one = r.Bit(pos++) != 0;
            if (!one) ++zeros;
          }
          if (!one) break;
          // Up to 4 zeros and a one stand for that many white pixels and a black one: 001 is
          // white, white, black.
          if (zeros <= 4) {
            x = std::min<int64_t>(x + zeros, Width);
            if (x < Width) Paint(Row, Width, x, x + 1);
            x = std::min<int64_t>(x + 1, Width);
          } else if (zeros == 5) {
            // Five zeros and a one are five white pixels, with no black one after them.
            x = std::min<int64_t>(x + 5, Width);
          } else {
            // 6 to 10 zeros and a one leave this mode after zeros - 6 more white pixels; the bit
            // that follows gives the next colour. 00000001 and then 1 is one white pixel,
            // continuing in black.
            x = std::min<int64_t>(x + zeros - 6, Width);
            colour = r.Inside(pos) && r.Bit(pos++) != 0 ? 1 : 0;
            done = true;
          }
        }
        a0 = x;
        break;
      }
      case mEOL:
        // An EOL at the row's start is followed by a tag bit: 1 hands the row to Decode1D, 0 goes
        // on with two-dimensional modes. Fill before the EOL counts as part of it, because
        // modeStart lies before the fill.
        if (modeStart == StartBit) {
          if (!r.Inside(pos)) break;
          if (r.Bit(pos++) != 0) {
            pos = Decode1D(t, Row, r, Width, pos);
            a0 = Width;
          }
          break;
        }
        if (colour == 1) Paint(Row, Width, start, Width);
        // An EOL within the row ends it. The position goes back to before the EOL, so the next
        // call finds it at its own start and reads the tag bit.
        pos = modeStart;
        a0 = Width;
        break;
      default:  // fill without EOLFill: skipped
        break;
    }
  }
  // The finished row becomes the reference, so rows must be decoded in order with the same RefRow.
  std::memcpy(RefRow, Row, bytes);
  return ClampPos(pos, Len);
}

// ---- Encoding ----

namespace {

// Collects a row's bits after the pending ones, most significant first.
class TBitWriter {
 public:
  TBitWriter(int32_t Width, uint8_t PendingByte, int32_t PendingBits, int32_t FillOrder) : fFillOrder(FillOrder) {
    // Worst case: a few bits per pixel plus EOLs and the pending bits.
    fBytes.reserve(static_cast<size_t>(std::max(Width, 0)) + 16);
    fBits = std::clamp(PendingBits, 0, 7);
    // Pending bits sit at the top of the byte and the mask clears the rest, since Put only sets
    // bits. For 3 pending bits, the low byte of 0xFF00 >> 3 is 0xE0.
    fCur = static_cast<uint8_t>((FillOrder == 2 ? kReversed[PendingByte] : PendingByte) & (0xFF00 >> fBits));
  }
  void Put(uint32_t Value, int32_t Length) {
    // Length decides how many bits go out, so leading zeros of a code are written too.
    for (int b = Length - 1; b >= 0; --b) {
      if ((Value >> b) & 1u) fCur = static_cast<uint8_t>(fCur | (0x80 >> fBits));
      if (++fBits == 8) {
        fBytes.push_back(fCur);
        fCur = 0;
        fBits = 0;
      }
    }
  }
  void PutCode(const TCode& C) { Put(C.Value, C.Length); }
  void PadToByte() {
    if (fBits > 0) Put(0, 8 - fBits);
  }
  // Writes the whole bytes; the incomplete one becomes the pending state.
  void Flush(vcl::TStream& Stream, bool& Aborting, uint8_t& PendingByte, int32_t& PendingBits) {
    // Bits are collected highest first and turned round only here. The pending byte is reversed as
    // well, and the constructor undoes that, so all calls for one stream must use the same
    // FillOrder.
    if (fFillOrder == 2)
      for (auto& b : fBytes) b = kReversed[b];
    if (!fBytes.empty()) SafeStreamWrite(Stream, Aborting, fBytes.data(), static_cast<int64_t>(fBytes.size()));
    fBytes.clear();
    PendingBits = fBits;
    PendingByte = fBits == 0 ? 0 : (fFillOrder == 2 ? kReversed[fCur] : fCur);
  }

 private:
  std::vector<uint8_t> fBytes;
  uint8_t fCur = 0;
  int32_t fBits = 0;
  int32_t fFillOrder;
};

void PutRun(const TTrees& T, TBitWriter& W, int Colour, int64_t Run) {
  const auto& codes = T.Codes[static_cast<size_t>(Colour)];
  // Longer runs repeat the code for 2560 (entry 103). A run of exactly 2560 is left to the step
  // below.
  while (Run > 2560) {
    W.PutCode(codes[103]);
    Run -= 2560;
  }
  if (Run >= 64) {
    const int64_t m = Run / 64;
    // Multiples up to 27 * 64 = 1728 use entries 64 to 90, larger ones 91 to 103. A run of 2000
    // has m = 31 and entry 94, which is 1984, leaving 16.
    W.PutCode(codes[static_cast<size_t>(m <= 27 ? 63 + m : 91 + (m - 28))]);
    Run %= 64;
  }
  // Written even for 0, because the decoder waits for a terminating code before it changes colour.
  W.PutCode(codes[static_cast<size_t>(Run)]);
}

void PutEOL(TBitWriter& W) { W.Put(1, 12); }

// Encoder rows: set bit is black.
void Encode1D(const TTrees& T, TBitWriter& W, const uint8_t* Row, int32_t Width) {
  int64_t x = 0;
  int colour = 0;
  while (x < Width) {
    // Rows start with a white run, which has length 0 when the first pixel is black. 0xF0 at width
    // 8 gives runs of 0 white, 4 black and 4 white.
    const int64_t e = FindBit(Row, Width, x, colour == 0);
    PutRun(T, W, colour, e - x);
    x = e;
    colour ^= 1;
  }
}

void Encode2D(const TTrees& T, TBitWriter& W, const uint8_t* Row, const uint8_t* Ref, int32_t Width) {
  // The decoder's search with the bit sense turned round, as a set bit is black here. Both sides
  // must find the same b1 and b2, or the modes would be read against other columns.
  auto findRef = [&](int64_t s, int c) -> int64_t {
    if (s < 0 && c == 0) return -1;
    return FindBit(Ref, Width, s, c == 1);
  };
  int64_t a0 = -1;
  int colour = 0;
  while (a0 < Width) {
    // a1 is the next change in the row being coded. The search starts after a0, so from -1 it
    // begins at column 0.
    const int64_t a1 = FindBit(Row, Width, a0 + 1, colour == 0);
    const int64_t b1 = findRef(findRef(a0, colour), colour ^ 1);
    const int64_t b2 = findRef(b1, colour);
    // Tested first: a reference run that ends before a1 has to be passed before a1 can be coded
    // against a later change.
    if (b2 < a1) {
      W.Put(kModes[mPass].Value, kModes[mPass].Length);
      a0 = b2;
    } else if (a1 - b1 > 3 || b1 - a1 > 3) {
      const int64_t a2 = FindBit(Row, Width, a1, colour == 1);
      W.Put(kModes[mHorizontal].Value, kModes[mHorizontal].Length);
      // The first run of a row is counted from column 0, not from the imagined pixel at -1.
      PutRun(T, W, colour, a1 - std::max<int64_t>(a0, 0));
      PutRun(T, W, colour ^ 1, a2 - a1);
      a0 = a2;
    } else {
      // b1 = 3 and a1 = 4 select mVR1, the bits 011.
      const TModeCode& m = kModes[mV0 + (a1 - b1)];
      W.Put(m.Value, m.Length);
      a0 = a1;
      colour ^= 1;
    }
  }
}

void SetRef(std::vector<uint8_t>& Ref, const uint8_t* Row, int32_t Width) {
  const size_t bytes = (static_cast<size_t>(std::max(Width, 0)) + 7) / 8;
  Ref.assign(Row, Row + bytes);
}

}  // namespace

void CCITTEncodeRow1D(const uint8_t* Row, int32_t Width, vcl::TStream& Stream, uint8_t& PendingByte,
                      int32_t& PendingBits, bool& Aborting, int32_t FillOrder, bool WithEOL) {
  const TTrees& t = Trees();
  TBitWriter w(Width, PendingByte, PendingBits, FillOrder);
  // A null Row closes the data: the last byte is filled up with zeros so that Flush writes it and
  // nothing stays pending.
  if (Row == nullptr) {
    if (WithEOL) PutEOL(w);
    w.PadToByte();
    w.Flush(Stream, Aborting, PendingByte, PendingBits);
    return;
  }
  // For each real row the leftover bits go back to the caller, who passes them on unchanged to the
  // next call; both values start at 0.
  if (WithEOL) PutEOL(w);
  Encode1D(t, w, Row, Width);
  w.Flush(Stream, Aborting, PendingByte, PendingBits);
}

void CCITTEncodeRowMH(const uint8_t* Row, int32_t Width, vcl::TStream& Stream, bool& Aborting, int32_t FillOrder) {
  uint8_t pendingByte = 0;
  int32_t pendingBits = 0;
  CCITTEncodeRow1D(Row, Width, Stream, pendingByte, pendingBits, Aborting, FillOrder, false);
  // The second call writes no pixels. It pads the row to a whole byte, where CCITTDecodeRowMH
  // expects the next row to start.
  CCITTEncodeRow1D(nullptr, 0, Stream, pendingByte, pendingBits, Aborting, FillOrder, false);
}

void CCITTEncodeG3Row2D(const uint8_t* Row, int32_t Width, vcl::TStream& Stream, uint8_t& PendingByte,
                        int32_t& PendingBits, std::vector<uint8_t>& RefRow, bool& Aborting, int32_t FillOrder) {
  const TTrees& t = Trees();
  TBitWriter w(Width, PendingByte, PendingBits, FillOrder);
  PutEOL(w);
  if (Row == nullptr) {
    // The final EOL's bits after the last whole byte stay pending, unwritten.
    w.Flush(Stream, Aborting, PendingByte, PendingBits);
    RefRow.clear();
    RefRow.shrink_to_fit();
    return;
  }
  const size_t bytes = (static_cast<size_t>(std::max(Width, 0)) + 7) / 8;
  // Without a reference of matching size the row is coded in one dimension, tag bit 1; otherwise
  // tag bit 0 announces two dimensions. As SetRef stores each row, the first row takes this
  // branch, and a caller can force it again by clearing RefRow.
  if (RefRow.size() != bytes || RefRow.empty()) {
    w.Put(1, 1);
    Encode1D(t, w, Row, Width);
  } else {
    w.Put(0, 1);
    Encode2D(t, w, Row, RefRow.data(), Width);
  }
  w.Flush(Stream, Aborting, PendingByte, PendingBits);
  SetRef(RefRow, Row, Width);
}

void CCITTEncodeG4Row(const uint8_t* Row, int32_t Width, vcl::TStream& Stream, uint8_t& PendingByte,
                      int32_t& PendingBits, std::vector<uint8_t>& RefRow, bool& Aborting, int32_t FillOrder) {
  const TTrees& t = Trees();
  TBitWriter w(Width, PendingByte, PendingBits, FillOrder);
  if (Row == nullptr) {
    // Two EOLs in a row mark the end of the data. Rows themselves carry neither EOL nor tag bit,
    // since each is coded in two dimensions.
    PutEOL(w);
    PutEOL(w);
    w.PadToByte();
    w.Flush(Stream, Aborting, PendingByte, PendingBits);
    RefRow.clear();
    RefRow.shrink_to_fit();
    return;
  }
  const size_t bytes = (static_cast<size_t>(std::max(Width, 0)) + 7) / 8;
  if (RefRow.size() != bytes) RefRow.assign(bytes, 0);  // all white
  Encode2D(t, w, Row, RefRow.data(), Width);
  w.Flush(Stream, Aborting, PendingByte, PendingBits);
  // The reference is a copy, so the caller may reuse the Row buffer for the next row.
  SetRef(RefRow, Row, Width);
}

}  // namespace bl
