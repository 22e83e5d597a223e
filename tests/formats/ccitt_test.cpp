/*
 * Checks the fax row coders in three ways: against bit patterns written out by hand, by coding
 * pseudo-random pictures and decoding them again, and by exchanging files with the Netpbm tools
 * and tiffcp. Pictures hold a set bit for black while the decoders give a set bit for white, so an
 * expected row is inverted before it is compared with a decoded one, and the unused bits of the
 * last byte are cleared on both sides. One pair of helpers runs a whole picture through a chosen
 * coding and carries the partial byte, the bit position and the reference row from one row to the
 * next, so rows must be passed from top to bottom. Except for the byte-aligned MH rows, an encoded
 * picture is complete only after a finishing call with a null row.
 */
#include "formats/codecs/ccitt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// "0101 1..." (spaces ignored) to bytes, most significant bit first, the last
// byte padded with zeros.
Bytes BitsToBytes(const std::string& Bits) {
  // n counts accepted bits, not characters, and a new zero byte is begun at every eighth. "0111
  // 10" gives the single byte 0111 1000, 0x78, so a pattern meant to be cut short still ends with
  // a few zero bits that the decoder sees.
  Bytes out;
  int n = 0;
  for (char c : Bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() = static_cast<uint8_t>(out.back() | (0x80 >> (n % 8)));
    ++n;
  }
  return out;
}

Bytes Contents(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return Bytes(p, p + S.Size());
}

// Rounds up to whole bytes: width 8 takes 1 byte, width 9 takes 2.
size_t RowBytes(int32_t Width) { return (static_cast<size_t>(Width) + 7) / 8; }

// A picture in encoder convention (set = black): rows of ceil(w / 8) bytes.
struct Picture {
  int32_t Width = 0, Height = 0;
  std::vector<Bytes> Rows;
};

// Each row changes the one above it a little, so that every two-dimensional
// mode and short and long runs (beyond 2560) occur.
Picture RandomPicture(int32_t Width, int32_t Height, uint32_t Seed) {
  // The generator has a fixed seed, so a failing width and coding can be run again with the same
  // picture.
  std::mt19937 rng(Seed);
  Picture p{Width, Height, {}};
  // px lives outside the row loop: the edits below start from the row above, which is what gives
  // the two-dimensional codings nearby edges to refer to. The first row starts from all white.
  std::vector<int> px(static_cast<size_t>(Width), 0);
  for (int32_t y = 0; y < Height; ++y) {
    // About one row in four is replaced as a whole; the others keep most of their pixels.
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {  // fresh runs
      int x = 0, c = static_cast<int>(rng() % 2);
      while (x < Width) {
        // About a third of the runs may be up to 3000 pixels long, the rest at most 12. Pictures
        // wider than 2560 can thus need the largest make-up code, while narrow ones still get many
        // short runs.
        const int run = 1 + static_cast<int>(rng() % (rng() % 3 == 0 ? 3000u : 12u));
        for (int i = 0; i < run && x < Width; ++i) px[static_cast<size_t>(x++)] = c;
        c ^= 1;
      }
    } else {  // shift a few edges
      for (int i = 0; i < 1 + Width / 16; ++i) {
        const size_t x = rng() % static_cast<size_t>(Width);
        // Copying the left neighbour moves an edge by one pixel or removes it; the other branch
        // sets a random colour and may create a new edge.
        px[x] = (x > 0 && rng() % 2) ? px[x - 1] : static_cast<int>(rng() % 2);
      }
    }
    Bytes row(RowBytes(Width), 0);
    for (int32_t x = 0; x < Width; ++x)
      if (px[static_cast<size_t>(x)]) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    p.Rows.push_back(row);
  }
  return p;
}

// Decoded rows are the inverse of encoder rows, within the width.
Bytes Inverted(const Bytes& Row, int32_t Width) {
  Bytes out(Row.size());
  for (size_t i = 0; i < Row.size(); ++i) out[i] = static_cast<uint8_t>(~Row[i]);
  // Inverting turns the zero padding into ones, so it is cleared again. For width 5, 0xFF00 >> 5
  // is 0x7F8, whose low byte 0xF8 keeps the top five bits. A width that is a multiple of 8 has no
  // padding and is left alone.
  if (Width % 8 != 0) out.back() = static_cast<uint8_t>(out.back() & (0xFF00 >> (Width % 8)));
  return out;
}
// Works on a copy, so the caller's row stays as it was. It is needed wherever a row came from a
// decoder or a tool, because the tests make no demand on the padding bits.
Bytes Masked(Bytes Row, int32_t Width) {
  if (Width % 8 != 0) Row.back() = static_cast<uint8_t>(Row.back() & (0xFF00 >> (Width % 8)));
  return Row;
}

// The values also enter the random seeds of some tests, so a new order changes the pictures those
// tests use.
enum Coding { kMH, kG31D, kG32D, kG4 };

Bytes Encode(const Picture& P, Coding C, int32_t FillOrder) {
  vcl::TMemoryStream s;
  bool aborting = false;
  // pb and bits hold the byte begun but not yet written, and ref the previous row. They must
  // survive from row to row, since apart from MH a row may end in the middle of a byte.
  uint8_t pb = 0;
  int32_t bits = 0;
  std::vector<uint8_t> ref;
  for (const auto& row : P.Rows) {
    switch (C) {
      case kMH: CCITTEncodeRowMH(row.data(), P.Width, s, aborting, FillOrder); break;
      case kG31D: CCITTEncodeRow1D(row.data(), P.Width, s, pb, bits, aborting, FillOrder, true); break;
      case kG32D: CCITTEncodeG3Row2D(row.data(), P.Width, s, pb, bits, ref, aborting, FillOrder); break;
      case kG4: CCITTEncodeG4Row(row.data(), P.Width, s, pb, bits, ref, aborting, FillOrder); break;
    }
  }
  // A null row with width 0 finishes the stream: it brings out the pending bits with the closing
  // EOL codes and empties ref. MH has no such call because it carries nothing between rows.
  if (C == kG31D) CCITTEncodeRow1D(nullptr, 0, s, pb, bits, aborting, FillOrder, true);
  if (C == kG32D) CCITTEncodeG3Row2D(nullptr, 0, s, pb, bits, ref, aborting, FillOrder);
  if (C == kG4) CCITTEncodeG4Row(nullptr, 0, s, pb, bits, ref, aborting, FillOrder);
  EXPECT_FALSE(aborting);
  EXPECT_TRUE(ref.empty());
  return Contents(s);
}

// Decoded rows (set = white), each checked for writes past its bytes.
std::vector<Bytes> Decode(const Bytes& Data, int32_t Width, int32_t Height, Coding C, int32_t FillOrder) {
  std::vector<Bytes> rows;
  const int64_t len = static_cast<int64_t>(Data.size());
  // The row above the first one counts as all white, which is all ones in the decoder's
  // convention. The two-dimensional decoder then replaces ref with each row it has decoded, so
  // nothing is copied here.
  Bytes ref(RowBytes(Width), 0xFF);
  // Two ways of counting: the MH decoder returns the bytes it used and is handed the rest of the
  // data, while the others get the whole data and return the bit position at which the next row
  // starts.
  int64_t pos = 0, byte = 0;
  for (int32_t y = 0; y < Height; ++y) {
    // One extra byte with a known value stands behind the row. A decoder that writes past the
    // width's bytes changes it, and the check after the switch reports the row.
    Bytes row(RowBytes(Width) + 1, 0x5A);
    switch (C) {
      case kMH:
        byte += CCITTDecodeRowMH(row.data(), Data.data() + byte, len - byte, Width, FillOrder);
        break;
      case kG31D: pos = CCITTDecodeRow1D(row.data(), Data.data(), len, Width, pos, FillOrder); break;
      case kG32D:
      case kG4:
        pos = CCITTDecodeRow2D(row.data(), Data.data(), len, Width, ref.data(), pos, FillOrder, C == kG32D);
        break;
    }
    EXPECT_EQ(row.back(), 0x5A) << "row " << y << " written past its end";
    row.pop_back();
    rows.push_back(Masked(row, Width));
  }
  return rows;
}

std::string Hex(const Bytes& B) {
  std::string s;
  // Two digits, a space and the terminating zero. Each byte leaves a space behind it, also the
  // last one, so literals compared with this text must end in a space.
  char buf[4];
  for (uint8_t b : B) {
    snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s;
}

Bytes ReverseBits(Bytes B) {
  for (auto& b : B) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1 << i)) r = static_cast<uint8_t>(r | (0x80 >> i));
    // Bit i moves to bit 7 - i, so 0x01 becomes 0x80. The order of the bytes stays.
    b = r;
  }
  return B;
}

TEST(CCITT, EncodesKnownCodes) {
  struct Case {
    const char* Name;
    Coding C;
    int32_t Width;
    uint8_t Fill;  // every row byte
    std::string Bits;
  } cases[] = {
      // White make-up 1728 then terminating 0.
      {"MH white 1728", kMH, 1728, 0x00, "010011011 00110101"},
      // White 0, black make-up 2560, make-up 384, terminating 56.
      {"MH black 3000", kMH, 3000, 0xFF, "00110101 000000011111 000000110100 000000101000"},
      // V0, then two EOLs padded to a byte.
      {"G4 white 8", kG4, 8, 0x00, "1 000000000001 000000000001"},
      // EOL, tag 1, white 8 (10011); the finishing EOL's last 4 bits stay unwritten.
      {"G3 2D white 8", kG32D, 8, 0x00, "000000000001 1 10011 000000000001"},
      {"G3 1D white 8", kG31D, 8, 0x00, "000000000001 10011 000000000001"},
  };
  for (const auto& c : cases) {
    Picture p{c.Width, 1, {Bytes(RowBytes(c.Width), c.Fill)}};
    // The pattern is always written with the most significant bit first. Fill order 2 is expected
    // to be the same bytes with the bits of each one mirrored, so one pattern serves both orders.
    Bytes want = BitsToBytes(c.Bits);
    // The pattern fills 4 bytes after padding, and without the last one 00 1C C0 is left to
    // compare: the first EOL, the tag, the code for white 8 and the leading zeros of the finishing
    // EOL.
    if (c.C == kG32D) want.pop_back();  // 8 + 12 + 1 + 5 + 12 bits: 38, the tail of 6 dropped
    EXPECT_EQ(Hex(Encode(p, c.C, 1)), Hex(want)) << c.Name;
    EXPECT_EQ(Hex(Encode(p, c.C, 2)), Hex(ReverseBits(want))) << c.Name << ", fill order 2";
  }
  Picture white8{8, 1, {Bytes(1, 0)}};
  // Written as plain hex, so it does not depend on BitsToBytes: the ones stand at bits 0, 12 and
  // 24, that is V0 and the last bit of each EOL.
  EXPECT_EQ(Hex(Encode(white8, kG4, 1)), "80 08 00 80 ");
}

TEST(CCITT, RoundTripsEveryCodingWidthAndFillOrder) {
  // Widths below 8 once overflowed the encoder's work block.
  for (int32_t width : {1, 2, 3, 5, 7, 8, 9, 31, 33, 100, 1728, 2561, 6000})
    for (Coding c : {kMH, kG31D, kG32D, kG4})
      for (int32_t fill : {1, 2}) {
        // The seed differs for each pair of width and coding but not for the fill order, so both
        // orders are tried on the same picture.
        const Picture p = RandomPicture(width, 12, static_cast<uint32_t>(width * 7 + c));
        const Bytes data = Encode(p, c, fill);
        const auto rows = Decode(data, width, p.Height, c, fill);
        for (int32_t y = 0; y < p.Height; ++y)
          ASSERT_EQ(Hex(rows[static_cast<size_t>(y)]), Hex(Inverted(p.Rows[static_cast<size_t>(y)], width)))
              << "width " << width << " coding " << c << " fill order " << fill << " row " << y;
      }
}

// The end position matters as much as the pixels, because a caller starts the next row there. In
// the overflow case it is 68, five make-up codes of 12 bits and a terminating code of 8: the row
// is full by then, and the 4 bits of the last code stay unread.
TEST(CCITT, DecodesOneDimensionalRowsAroundEOLs) {
  struct Case {
    const char* Name;
    std::string Bits;
    int32_t Width;
    Bytes Row;
    int64_t End;  // bit position after the row
  } cases[] = {
      // White 2 (0111), black 3 (10), white 3 (1000) on 8 pixels.
      {"plain", "0111 10 1000", 8, {0xC7}, 10},
      {"EOL first", "000000000001 0111 10 1000", 8, {0xC7}, 22},
      {"fill and EOL first", "0000000 000000000001 0111 10 1000", 8, {0xC7}, 29},
      // A second EOL ends the row at once; decoding goes on after it.
      {"two EOLs", "000000000001 000000000001 0111", 8, {0xFF}, 24},
      // EOL inside the data with black pending: the rest is black.
      {"EOL while black", "0111 000000000001", 16, {0xC0, 0x00}, 16},
      // Data that runs out leaves the rest white, even with black pending.
      {"cut while black", "0111", 16, {0xFF, 0xFF}, 8},
      {"cut after black", "0111 10", 16, {0xC7, 0xFF}, 8},
      // Make-up codes far past the row stop at its end.
      {"make-up overflow",
       "000000011111 000000011111 000000011111 000000011111 000000011111 00110101 0111", 16, {0xFF, 0xFF}, 68},
  };
  for (const auto& c : cases) {
    const Bytes data = BitsToBytes(c.Bits);
    Bytes row(c.Row.size() + 1, 0x5A);
    EXPECT_EQ(CCITTDecodeRow1D(row.data(), data.data(), static_cast<int64_t>(data.size()), c.Width, 0, 1), c.End)
        << c.Name;
    EXPECT_EQ(row.back(), 0x5A) << c.Name;
    row.pop_back();
    EXPECT_EQ(Hex(Masked(row, c.Width)), Hex(c.Row)) << c.Name;
  }
}

TEST(CCITT, DecodesOddTwoDimensionalData) {
  struct Case {
    const char* Name;
    std::string Bits;
    int32_t Width;
    bool EOLFill;
    Bytes Row;
  } cases[] = {
      // Against a white reference b1 is the row end: VL1 makes a1 = 7, then
      // VR3 points past the row and is kept at its end.
      {"VR3 past the row", "010 0000011", 8, false, {0xFE}},
      // VL3 before the row start is kept at 0 (black from there); VL1 then
      // ends the black run at 1.
      {"VL3 before the row", "0000010 010", 2, false, {0x40}},
      // Zeros to the end of the data in fill mode: no EOL comes, the row
      // stays white and decoding stops at the end.
      {"fill to the end", "0000 0000 0000 0000 0000 0000 0000 0000", 16, true, {0xFF, 0xFF}},
      {"fill to the end, no EOL fill", "0000 0000 0000 0000 0000 0000 0000 0000", 16, false, {0xFF, 0xFF}},
      // Horizontal: white 2, black 3; cut inside it, the mode is dropped.
      {"horizontal", "001 0111 10 1", 8, false, {0xC7}},
      {"horizontal cut", "001 0111", 8, false, {0xFF}},
      // VL2 starts black at 6; an EOL inside the data paints the rest black.
      {"EOL while black", "000010 000000000001", 8, false, {0xFC}},
  };
  for (const auto& c : cases) {
    const Bytes data = BitsToBytes(c.Bits);
    Bytes ref(RowBytes(c.Width), 0xFF);
    Bytes row(RowBytes(c.Width) + 1, 0x5A);
    // The end is only bounded, not compared with an exact value: it must not lie past the data,
    // since the next row would start from it.
    const int64_t end =
        CCITTDecodeRow2D(row.data(), data.data(), static_cast<int64_t>(data.size()), c.Width, ref.data(), 0, 1, c.EOLFill);
    EXPECT_LE(end, static_cast<int64_t>(data.size()) * 8) << c.Name;
    EXPECT_EQ(row.back(), 0x5A) << c.Name;
    row.pop_back();
    EXPECT_EQ(Hex(Masked(row, c.Width)), Hex(c.Row)) << c.Name;
    // The decoder writes the finished row back into ref even when the data was odd or cut. Without
    // that the next row would be decoded against the wrong edges.
    EXPECT_EQ(Hex(Masked(ref, c.Width)), Hex(c.Row)) << c.Name << ": the row becomes the reference";
  }
}

// Takes the first Room bytes offered, then nothing.
class FullStream : public vcl::TStream {
 public:
  explicit FullStream(int64_t Room) : fRoom(Room) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override {
    // The write that crosses the limit is accepted in part and later ones return 0, so a coder
    // meets both a short write and a refused one.
    const int64_t n = std::min(Count, fRoom);
    fRoom -= n;
    fSize += n;
    return n;
  }
  int64_t Seek(int64_t, vcl::TSeekOrigin) override { return fSize; }

 private:
  int64_t fRoom, fSize = 0;
};

// MH is left out, as it has no pending bits and no finishing call. The flag is never reset between
// rows, so it shows a failure in any of them. The finishing call must still empty ref after a
// failure, and must not clear the flag.
TEST(CCITT, ShortWritesSetAbortingAndTheStreamStillFinishes) {
  const Picture p = RandomPicture(100, 6, 9);
  for (Coding c : {kG31D, kG32D, kG4}) {
    FullStream s(5);
    bool aborting = false;
    uint8_t pb = 0;
    int32_t bits = 0;
    std::vector<uint8_t> ref;
    for (const auto& row : p.Rows) {
      if (c == kG31D) CCITTEncodeRow1D(row.data(), p.Width, s, pb, bits, aborting, 1, true);
      if (c == kG32D) CCITTEncodeG3Row2D(row.data(), p.Width, s, pb, bits, ref, aborting, 1);
      if (c == kG4) CCITTEncodeG4Row(row.data(), p.Width, s, pb, bits, ref, aborting, 1);
    }
    EXPECT_TRUE(aborting) << c;
    if (c == kG31D) CCITTEncodeRow1D(nullptr, 0, s, pb, bits, aborting, 1, true);
    if (c == kG32D) CCITTEncodeG3Row2D(nullptr, 0, s, pb, bits, ref, aborting, 1);
    if (c == kG4) CCITTEncodeG4Row(nullptr, 0, s, pb, bits, ref, aborting, 1);
    EXPECT_TRUE(aborting) << c;
    EXPECT_TRUE(ref.empty()) << c;
  }
}

// The decoders build the trees again when they were freed.
TEST(CCITT, DecodesAfterTheTreesWereFreed) {
  FreeCCITTDecodeTrees();
  const Bytes data = BitsToBytes("0111 10 1000");
  Bytes row(1);
  EXPECT_EQ(CCITTDecodeRow1D(row.data(), data.data(), 2, 8, 0, 1), 10);
  EXPECT_EQ(row[0], 0xC7);
  // The decoding above has already worked without this call. It leaves the trees in place for the
  // tests that run later in the same process.
  InitCCITTDecodeTrees();
}

// ---- Oracles ----

std::string PBMOf(const Picture& P) {
  std::string s = "P4\n" + std::to_string(P.Width) + " " + std::to_string(P.Height) + "\n";
  // Raw PBM stores rows just as Picture does, with a set bit for black, the most significant bit
  // first and each row padded to a byte, so the bytes go in unchanged.
  for (const auto& r : P.Rows) s.append(reinterpret_cast<const char*>(r.data()), r.size());
  return s;
}

void WriteFile(const std::string& Path, const std::string& Data) {
  // Binary mode keeps bytes that look like line ends as they are. The file is closed on return, so
  // a tool started next finds all of it.
  std::ofstream f(Path, std::ios::binary);
  f << Data;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  // A file that cannot be opened gives an empty string, which then fails in the caller's
  // comparison or size check.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The rows of a raw PBM (P4) text.
std::vector<Bytes> PBMRows(const std::string& PBM, int32_t Width, int32_t Height) {
  size_t p = 0;
  for (int fields = 0; fields < 3 && p < PBM.size();) {  // magic, width, height
    while (p < PBM.size() && isspace(static_cast<unsigned char>(PBM[p]))) ++p;
    // A comment is skipped without being counted as a field; its line end is taken as white space
    // in the next round.
    if (p < PBM.size() && PBM[p] == '#') {
      while (p < PBM.size() && PBM[p] != '\n') ++p;
      continue;
    }
    while (p < PBM.size() && !isspace(static_cast<unsigned char>(PBM[p]))) ++p;
    ++fields;
  }
  // Exactly one white space character stands between the height and the pixels. Skipping more
  // would be wrong, because the first pixel byte may itself have the value of a space or a line
  // end.
  ++p;
  std::vector<Bytes> rows;
  for (int32_t y = 0; y < Height; ++y) {
    Bytes r(RowBytes(Width), 0);
    // If the text ends early the remaining bytes stay 0, that is white, and the row comparison
    // shows the difference.
    for (size_t i = 0; i < r.size() && p < PBM.size(); ++i) r[i] = static_cast<uint8_t>(PBM[p++]);
    rows.push_back(Masked(r, Width));
  }
  return rows;
}

// The strips of the first directory of a classic TIFF, joined.
Bytes StripData(const std::string& T) {
  const bool ii = T.size() > 8 && T[0] == 'I';
  // Reads an n-byte number in the file's own byte order. Bytes past the end count as 0, so an
  // empty file has a directory of no entries and yields no strips.
  auto u = [&](size_t at, int n) -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const uint32_t b = at + static_cast<size_t>(i) < T.size() ? static_cast<uint8_t>(T[at + static_cast<size_t>(i)]) : 0;
      v |= ii ? b << (8 * i) : b << (8 * (n - 1 - i));
    }
    return v;
  };
  const size_t ifd = u(4, 4);
  const uint32_t count = u(ifd, 2);
  std::vector<uint32_t> offsets, sizes;
  for (uint32_t e = 0; e < count; ++e) {
    // The entries follow the 2-byte count and take 12 bytes each, so entry 1 starts 14 bytes after
    // the start of the directory.
    const size_t at = ifd + 2 + 12 * e;
    const uint32_t tag = u(at, 2), type = u(at + 2, 2), n = u(at + 4, 4);
    if (tag != 273 && tag != 279) continue;
    const int size = type == 3 ? 2 : 4;
    // Values that fit into 4 bytes stand in the entry itself, otherwise the entry holds their
    // offset. Two 2-byte values are still inline; three take 6 bytes and are stored elsewhere.
    const size_t values = n * static_cast<size_t>(size) <= 4 ? at + 8 : u(at + 8, 4);
    for (uint32_t i = 0; i < n; ++i) (tag == 273 ? offsets : sizes).push_back(u(values + i * static_cast<size_t>(size), size));
  }
  Bytes out;
  for (size_t i = 0; i < offsets.size() && i < sizes.size(); ++i)
    out.insert(out.end(), T.begin() + offsets[i], T.begin() + offsets[i] + sizes[i]);
  return out;
}

TEST(CCITTOracle, ReadsAndWritesWhatNetpbmWritesAndReads) {
  ScratchFolder dir;
  for (int32_t width : {1, 13, 1728}) {
    const Picture p = RandomPicture(width, 20, static_cast<uint32_t>(width));
    const std::string pbm = dir.File("in.pbm"), g3 = dir.File("in.g3");
    WriteFile(pbm, PBMOf(p));
    // Theirs to ours.
    RunTool("pbmtog3 -nofixedwidth " + pbm + " > " + g3);
    const std::string theirs = ReadFile(g3);
    const auto rows = Decode(Bytes(theirs.begin(), theirs.end()), width, p.Height, kG31D, 1);
    for (int32_t y = 0; y < p.Height; ++y)
      ASSERT_EQ(Hex(rows[static_cast<size_t>(y)]), Hex(Inverted(p.Rows[static_cast<size_t>(y)], width)))
          << "pbmtog3, width " << width << " row " << y;
    // Ours to theirs.
    const Bytes ours = Encode(p, kG31D, 1);
    WriteFile(g3, std::string(ours.begin(), ours.end()));
    // The G3 data does not state its width, so the tool has to be told.
    const std::string back = RunTool("g3topbm -width " + std::to_string(width) + " " + g3);
    const auto theirRows = PBMRows(back, width, p.Height);
    for (int32_t y = 0; y < p.Height; ++y)
      ASSERT_EQ(Hex(theirRows[static_cast<size_t>(y)]), Hex(Masked(p.Rows[static_cast<size_t>(y)], width)))
          << "g3topbm, width " << width << " row " << y;
  }
}

TEST(CCITTOracle, ReadsTiffcpStrips) {
  ScratchFolder dir;
  struct Case {
    const char* Option;
    Coding C;
  } cases[] = {{"g3:1d", kG31D}, {"g3:2d", kG32D}, {"g4", kG4}};
  for (int32_t width : {9, 1728})
    for (const auto& c : cases)
      for (int32_t fill : {1, 2}) {
        const Picture p = RandomPicture(width, 24, static_cast<uint32_t>(width + 3));
        const std::string pbm = dir.File("in.pbm"), raw = dir.File("raw.tif"), out = dir.File("out.tif");
        WriteFile(pbm, PBMOf(p));
        // With white stored as 0 the set bits are black, as in Picture. The other convention would
        // swap the colours of all coded runs, and the inverted rows below would no longer match.
        RunTool("pnmtotiff -miniswhite -none " + pbm + " > " + raw);
        // The strip height is far above the 24 rows, so the whole picture lands in one strip.
        // Decode needs that: it carries its position and reference row through all rows and would
        // not start anew at a second strip.
        RunTool(std::string("tiffcp -r 100000 -f ") + (fill == 1 ? "msb2lsb" : "lsb2msb") + " -c " + c.Option + " " +
                raw + " " + out);
        const Bytes strip = StripData(ReadFile(out));
        ASSERT_FALSE(strip.empty());
        const auto rows = Decode(strip, width, p.Height, c.C, fill);
        for (int32_t y = 0; y < p.Height; ++y)
          ASSERT_EQ(Hex(rows[static_cast<size_t>(y)]), Hex(Inverted(p.Rows[static_cast<size_t>(y)], width)))
              << c.Option << " width " << width << " fill order " << fill << " row " << y;
      }
}

TEST(CCITT, GarbageAndCutDataEndQuietly) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const int32_t width = 1 + static_cast<int32_t>(rng() % 300);
    // From 0 to 63 bytes, so empty data is tried as well. About a quarter of the bytes are forced
    // to zero to give long runs of zeros, which look like fill or the start of an EOL.
    Bytes data(rng() % 64);
    for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    // The rows are not compared, as there is nothing to expect from noise. What is tested is that
    // each call returns and that the guard byte in Decode stays whole, also for rows that begin
    // after the data has run out.
    for (Coding c : {kMH, kG31D, kG32D, kG4}) Decode(data, width, 8, c, 1 + static_cast<int32_t>(rng() % 2));
  }
}

// A little-endian TIFF of one strip holding Strip, white is zero.
std::string TIFFOf(const Bytes& Strip, int32_t Width, int32_t Height, uint16_t Compression, uint32_t T4Options,
                   uint16_t FillOrder) {
  // The length is given because the signature contains a zero byte, at which a plain C string
  // would end.
  std::string t("II*\0", 4);
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) t.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(8, 4);
  // Each entry is a tag and its type, in the ascending order TIFF requires. The array of values
  // below runs in parallel, so an entry added or moved here needs the same change there.
  const uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3}, {266, 3},
                              {273, 4}, {277, 3}, {278, 4}, {279, 4}, {292, 4}};
  const uint32_t count = sizeof tags / sizeof tags[0];
  // Header, entry count, entries and the closing offset: with 11 entries this is 8 + 2 + 132 + 4 =
  // 146, where the strip begins.
  const uint32_t dataAt = 8 + 2 + 12 * count + 4;
  const uint32_t values[] = {static_cast<uint32_t>(Width), static_cast<uint32_t>(Height), 1, Compression, 0,
                             FillOrder, dataAt, 1, static_cast<uint32_t>(Height),
                             static_cast<uint32_t>(Strip.size()), T4Options};
  put(count, 2);
  for (uint32_t i = 0; i < count; ++i) {
    put(tags[i][0], 2);
    put(tags[i][1], 2);
    put(1, 4);
    // Written as 4 bytes even for the 2-byte type: in little-endian order the value then stands in
    // the first two bytes and the rest are zero.
    put(values[i], 4);
  }
  // No further directory follows.
  put(0, 4);
  t.append(Strip.begin(), Strip.end());
  return t;
}

TEST(CCITTOracle, TiffcpReadsOurStrips) {
  ScratchFolder dir;
  struct Case {
    const char* Name;
    Coding C;
    uint16_t Compression;
    uint32_t T4Options;
  } cases[] = {{"MH", kMH, 2, 0}, {"G3 1D", kG31D, 3, 0}, {"G3 2D", kG32D, 3, 1}, {"G4", kG4, 4, 0}};
  for (int32_t width : {5, 1728, 3000})
    for (const auto& c : cases)
      for (uint16_t fill : {1, 2}) {
        const Picture p = RandomPicture(width, 16, static_cast<uint32_t>(width + c.C));
        const std::string in = dir.File("ours.tif"), out = dir.File("raw.tif");
        // The header must name the fill order and the coding that Encode used, since tiffcp
        // decodes by what the tags say.
        WriteFile(in, TIFFOf(Encode(p, c.C, fill), width, p.Height, c.Compression, c.T4Options, fill));
        RunTool("tiffcp -f msb2lsb -c none -r 100000 " + in + " " + out, true);
        const Bytes raw = StripData(ReadFile(out));
        // Checked before the rows are cut out, because the iterators below rely on all rows being
        // there.
        ASSERT_EQ(raw.size(), RowBytes(width) * static_cast<size_t>(p.Height)) << c.Name << " width " << width;
        for (int32_t y = 0; y < p.Height; ++y) {
          const auto at = raw.begin() + static_cast<std::ptrdiff_t>(RowBytes(width) * static_cast<size_t>(y));
          // tiffcp gives back the stored bits, and the header says that white is zero, so they
          // match the picture directly without inverting.
          ASSERT_EQ(Hex(Masked(Bytes(at, at + static_cast<std::ptrdiff_t>(RowBytes(width))), width)),
                    Hex(Masked(p.Rows[static_cast<size_t>(y)], width)))
              << c.Name << " width " << width << " fill order " << fill << " row " << y;
        }
      }
}

}  // namespace
