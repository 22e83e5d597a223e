/*
 * Exercises the TIFF directory reader, the header parsers, the directory writer and the tag reader
 * built on top of them. Most reader tests build a file in memory with BuildTIFF or Chain, pass it
 * to Load and query the reader in the returned Loaded. Writer tests go the other way: they collect
 * entries, and EmitAndRead lays those out as a directory and reads it back through the same Load.
 * A last group runs command-line TIFF tools and compares the reader's view of their output with
 * the text of tiffdump. Corrupt input is expected to give empty results, zeros or the caller's
 * default.
 */
#include "params/tiff_ifd.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "formats/codecs/tiff.h"
#include "foundation/streams.h"
#include "tests/params/tiff_bytes.h"
#include "tests/support/scratch_folder.h"

namespace bl {
namespace {

using tifftest::ByteWriter;
using tifftest::StreamOf;

// ---- Fixtures built by hand -----------------------------------------------

// One entry: its values as numbers (a RATIONAL as numerator | denominator
// << 32), or the raw bytes of an ASCII/BYTE value.
struct Entry {
  uint16_t Tag;
  uint16_t Type;
  std::vector<uint64_t> Values;
  // Both overrides apply from 0 upwards, so -1 keeps the true count or offset. BuildTIFF still
  // writes the real values, and just the number in the entry lies.
  int64_t CountOverride = -1;  // a corrupt count
  int64_t OffsetOverride = -1;  // a corrupt offset
};

// The count becomes S.size(), and no terminating zero is added; a test that wants one puts it in
// S. Going through unsigned char keeps bytes such as 0xC5 from being sign-extended.
Entry Text(uint16_t Tag, const std::string& S, uint16_t Type = 2) {
  Entry e{Tag, Type, {}};
  for (unsigned char c : S) e.Values.push_back(c);
  return e;
}

void PutValue(ByteWriter& W, uint16_t Type, uint64_t V) {
  switch (TIFFFieldTypeSize(Type)) {
    case 1: W.U8(static_cast<uint8_t>(V)); break;
    case 2: W.U16(V); break;
    case 4: W.U32(V); break;
    default:
      // Both rational types and the plain 64-bit types take 8 bytes, but a rational is two 32-bit
      // numbers, each in its own byte order. 72 | (1 << 32) is written as 72, then 1; a single U64
      // would swap the two halves in a big-endian file.
      if (Type == 5 || Type == 10) {
        W.U32(V & 0xFFFFFFFFu);
        W.U32(V >> 32);
      } else {
        W.U64(V);
      }
  }
}

// A one-directory TIFF (classic or BigTIFF) after Prefix bytes: header,
// directory, then the values that do not fit in their entries.
std::vector<uint8_t> BuildTIFF(bool Little, bool Big, const std::vector<Entry>& Entries, size_t Prefix = 0) {
  ByteWriter w(Little);
  w.Pad(Prefix);
  // An entry is tag 2, type 2, count and value field: 2+2+4+4 = 12 bytes in classic, 2+2+8+8 = 20
  // in BigTIFF. The next-directory offset is as wide as the value field.
  const size_t hdr = Big ? 16 : 8, entry = Big ? 20 : 12, field = Big ? 8 : 4;
  if (Big)
    w.BigHeader(hdr);
  else
    w.ClassicHeader(static_cast<uint32_t>(hdr));
  const size_t dir = w.Size();
  if (Big)
    w.U64(Entries.size());
  else
    w.U16(Entries.size());
  // Reserves all the entries plus the next-directory offset. That offset is not patched later, so
  // it stays 0 and ends the chain after this directory.
  w.Pad(Entries.size() * entry + field);
  for (size_t i = 0; i < Entries.size(); ++i) {
    const Entry& e = Entries[i];
    // The values are encoded into a writer of their own first, because their byte length decides
    // whether they go into the entry or behind the directory.
    ByteWriter v(Little);
    for (uint64_t x : e.Values) PutValue(v, e.Type, x);
    const size_t at = dir + (Big ? 8 : 2) + i * entry;
    w.At16(at, e.Tag);
    w.At16(at + 2, e.Type);
    const uint64_t count = e.CountOverride >= 0 ? static_cast<uint64_t>(e.CountOverride) : e.Values.size();
    if (Big)
      w.At64(at + 4, count);
    else
      w.At32(at + 4, count);
    const size_t fieldAt = at + (Big ? 12 : 8);
    // A value that fits the field is stored in the entry itself. An offset override forces the
    // out-of-line form even for a short value, since an inline value has no offset to corrupt.
    if (v.Size() <= field && e.OffsetOverride < 0) {
      // Inline values start at the first byte of the field in both byte orders; the bytes after
      // them remain zero from Pad.
      std::copy(v.bytes.begin(), v.bytes.end(), w.bytes.begin() + static_cast<long>(fieldAt));
    } else {
      if (w.Size() & 1) w.U8(0);
      // Offsets count from the header, while w.Size() also counts the prefix, so the prefix is
      // taken off. A value landing at byte 76 behind a prefix of 37 gets offset 39.
      const uint64_t off = e.OffsetOverride >= 0 ? static_cast<uint64_t>(e.OffsetOverride) : w.Size() - Prefix;
      if (Big)
        w.At64(fieldAt, off);
      else
        w.At32(fieldAt, off);
      w.Raw(v.bytes.data(), v.Size());
    }
  }
  return w.bytes;
}

// Keeps the stream together with the reader, which goes on fetching values from it after the
// directory is loaded. Members are destroyed in reverse order, so the reader goes before its
// stream.
struct Loaded {
  std::unique_ptr<vcl::TMemoryStream> stream;
  TBLTIFFIFDReader reader;
  int32_t count = 0;
  bool ok = false;
};

// Position is where the TIFF header starts. Index picks the directory among those that are
// counted, and count receives their number.
std::unique_ptr<Loaded> Load(const std::vector<uint8_t>& Bytes, int32_t Index = 0, int64_t Position = 0) {
  auto l = std::make_unique<Loaded>();
  l->stream = StreamOf(Bytes);
  l->stream->SetPosition(Position);
  l->ok = ReadTIFFIFDAt(*l->stream, l->count, Index, l->reader);
  return l;
}

// ---- Directory chains -------------------------------------------------------

// A classic chain of directories at the given offsets; Next[i] is the next
// offset stored after directory i; a directory with Empty[i] has no entries.
std::vector<uint8_t> Chain(const std::vector<uint32_t>& At, const std::vector<uint32_t>& Next,
                           const std::vector<bool>& Empty, size_t Size) {
  ByteWriter w(true);
  w.ClassicHeader(At[0]);
  // The whole file is zero-filled up to Size at once, so directories can be patched in at
  // arbitrary offsets and in any order. Each one must fit: 18 bytes with its entry, 6 when empty.
  w.Pad(Size - 8);
  for (size_t i = 0; i < At.size(); ++i) {
    size_t p = At[i];
    if (Empty[i]) {
      w.At16(p, 0);
      // With no entries, the next offset follows the 2-byte count directly; below, it comes after
      // one 12-byte entry, at 2 + 12 = 14.
      w.At32(p + 2, Next[i]);
    } else {
      w.At16(p, 1);
      w.At16(p + 2, 256);
      w.At16(p + 4, 3);
      w.At32(p + 6, 1);
      w.At16(p + 10, static_cast<uint32_t>(100 + i));  // tells the directories apart
      w.At32(p + 14, Next[i]);
    }
  }
  return w.bytes;
}

// Following a chain must stop at offset 0, at an offset inside the header or past the end, and at
// a directory already visited. The last rule has to cover empty directories too: in 8, 40, 80, 40
// the loop consists of empty ones alone, and the count is still 1.
TEST(TIFFIFDReader, ChainsEndAndCountOnlyDirectoriesWithEntries) {
  struct Case {
    const char* what;
    std::vector<uint32_t> at, next;
    std::vector<bool> empty;
    int32_t count;
    // Directory i holds the value 100 + i, where i is its place in the chain before empty ones are
    // skipped. With an empty first directory, index 0 therefore reads 101.
    std::vector<int32_t> widths;  // of the counted directories, in order
  } cases[] = {
      {"simple chain", {8, 40, 80}, {40, 80, 0}, {false, false, false}, 3, {100, 101, 102}},
      {"last points back to the first", {8, 40, 80}, {40, 80, 8}, {false, false, false}, 3, {100, 101, 102}},
      {"points to itself", {8, 40}, {40, 40}, {false, false}, 2, {100, 101}},
      {"next offset 4 ends the chain", {8, 40}, {4, 0}, {false, false}, 1, {100}},
      {"next offset beyond the stream", {8}, {5000}, {false}, 1, {100}},
      {"empty directories are skipped", {8, 40, 80}, {40, 80, 0}, {true, false, true}, 1, {101}},
      {"cycle of empty directories", {8, 40, 80}, {40, 80, 40}, {false, true, true}, 1, {100}},
      {"empty directory pointing to itself", {8}, {8}, {true}, 0, {}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Chain(c.at, c.next, c.empty, 128);
    // Runs one index past the last counted directory: that load must fail and leave no tags, yet
    // still report the full count.
    for (int32_t i = 0; i <= static_cast<int32_t>(c.widths.size()); ++i) {
      auto l = Load(bytes, i);
      EXPECT_EQ(l->count, c.count) << c.what;
      if (i < static_cast<int32_t>(c.widths.size())) {
        ASSERT_TRUE(l->ok) << c.what << " #" << i;
        EXPECT_EQ(l->reader.ReadInteger(256, 0, -1), c.widths[static_cast<size_t>(i)]) << c.what;
      } else {
        EXPECT_FALSE(l->ok) << c.what << " #" << i;
        EXPECT_EQ(l->reader.NumTags, 0);
      }
    }
  }
}

TEST(TIFFIFDReader, HeadersAndDirectoriesThatCannotBeRead) {
  ByteWriter good(true);
  good.ClassicHeader(8);
  good.U16(1);
  // Room for one 12-byte entry and the 4-byte next offset, 26 bytes in all. The last case keeps 16
  // of them, which cuts the entry after 6 bytes.
  good.Pad(16);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"not a TIFF", {'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0}},
      {"first offset 0", {'I', 'I', 42, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"truncated header", {'I', 'I', 42}},
      {"entries run past the end", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + 16)},
  };
  for (const Case& c : cases) {
    auto l = Load(c.bytes);
    EXPECT_FALSE(l->ok) << c.what;
    EXPECT_EQ(l->count, 0) << c.what;
  }
  // A BigTIFF entry count near 2^62 is refused before anything is allocated.
  ByteWriter big(false);
  big.BigHeader(16);
  // The count is chosen so that the size calculation overflows: 2^62 entries of 20 bytes are 5 x
  // 2^64, which is 0 in 64-bit arithmetic. A check made on the wrapped product would let it pass.
  big.U64(uint64_t{1} << 62);
  big.Pad(40);
  auto l = Load(big.bytes);
  EXPECT_FALSE(l->ok);
}

TEST(TIFFIFDReader, ReadIFDAtLoadsThatDirectoryAlone) {
  // Directories at 8, 40 and 80, an empty one at 100 that links to 80.
  std::vector<uint8_t> bytes = Chain({8, 40, 80, 100}, {40, 80, 0, 80}, {false, false, false, true}, 128);
  auto stream = StreamOf(bytes);
  TBLTIFFIFDReader r;
  // No header is parsed in this test. With just the stream set, the reader is expected to take the
  // little-endian classic layout that Chain writes.
  r.Stream = stream.get();
  struct Case {
    int64_t offset;
    bool ok;
    // Offset 100 fails although its directory links to a valid one, because the link is not
    // followed. At 127 a single byte is left, too few for the entry count, and 500 lies beyond the
    // stream.
    int32_t width;
  } cases[] = {{8, true, 100}, {40, true, 101}, {80, true, 102}, {100, false, 0}, {127, false, 0}, {500, false, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(r.ReadIFDAt(c.offset), c.ok) << c.offset;
    // The same reader serves all the cases, so a failed load must also clear the tag left by the
    // load before it.
    EXPECT_EQ(r.NumTags, c.ok ? 1 : 0) << c.offset;
    if (c.ok) {
      EXPECT_EQ(r.ReadInteger(256, 0, -1), c.width) << c.offset;
    }
  }
}

// ---- Headers ----------------------------------------------------------------

TEST(TIFFHeaderFields, OrderVersionAndFirstDirectory) {
  // The same bytes go through the memory parser and the stream reader, which must agree. With
  // allowBig false, version 43 is read by the classic rules: the first directory is then the 8
  // formed by the offset size and the zero word, and the length is 8.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool allowBig;
    bool ok;
    bool little, big;
    uint16_t version;
    // Signed, which is why a BigTIFF offset with its top bit set (last byte 0x80 in the
    // little-endian case) has to be refused: it would turn negative.
    int64_t first;
  } cases[] = {
      {"classic II", {'I', 'I', 42, 0, 8, 0, 0, 0}, true, true, true, false, 42, 8},
      {"classic MM", {'M', 'M', 0, 42, 0, 0, 1, 2}, true, true, false, false, 42, 258},
      {"another magic is the caller's to judge", {'I', 'I', 'R', 'O', 8, 0, 0, 0}, false, true, true, false, 0x4F52, 8},
      {"BigTIFF", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, true, true, true, true, 43, 16},
      {"BigTIFF MM", {'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, true, true, false, true, 43, 16},
      {"BigTIFF read as classic", {'I', 'I', 43, 0, 8, 0, 0, 0}, false, true, true, false, 43, 8},
      {"BigTIFF offset size not 8", {'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, true, false, false, false,
       0, 0},
      {"BigTIFF offset past 2^63", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, true, false, false, false,
       0, 0},
      {"BigTIFF cut short", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0}, true, false, false, false, 0, 0},
      {"mixed order", {'I', 'M', 42, 0, 8, 0, 0, 0}, true, false, false, false, 0, 0},
      {"cut short", {'I', 'I', 42, 0, 8}, true, false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    for (bool fromStream : {false, true}) {
      TTIFFHeaderFields h;
      bool ok;
      int64_t read = 0;
      if (fromStream) {
        auto stream = StreamOf(c.bytes);
        ok = ReadTIFFHeaderFields(*stream, c.allowBig, h);
        read = stream->Position();
      } else {
        ok = ParseTIFFHeaderFields(c.bytes.data(), c.bytes.size(), c.allowBig, h);
      }
      ASSERT_EQ(ok, c.ok) << c.what << (fromStream ? " (stream)" : "");
      // A refused header has no fields to compare; the zeros in those cases are fillers.
      if (!ok) continue;
      EXPECT_EQ(h.LittleEndian, c.little) << c.what;
      EXPECT_EQ(h.BigTIFF, c.big) << c.what;
      EXPECT_EQ(h.Version, c.version) << c.what;
      EXPECT_EQ(h.FirstIFD, c.first) << c.what;
      EXPECT_EQ(h.Length, c.big ? 16 : 8) << c.what;
      // The stream reader takes the header's bytes and no more.
      if (fromStream) {
        EXPECT_EQ(read, h.Length) << c.what;
      }
    }
  }
}

// ---- Values -----------------------------------------------------------------

TEST(TIFFIFDReader, ValuesDecodeByTypeInEveryLayout) {
  const uint64_t pi = std::bit_cast<uint64_t>(3.25);
  // Negative numerators are cast to uint32_t before they are widened. Otherwise the sign bits of
  // -7 would spill into the upper half, where the denominator is kept.
  const std::vector<Entry> entries = {
      {256, 3, {0x1234}},                                       // SHORT inline
      {257, 3, {1, 2, 0xFFFF}},                                 // SHORT out of line
      {258, 4, {0x89ABCDEF}},                                   // LONG
      {259, 4, {7, 0xFFFFFFFF}},                                // LONG x2
      {282, 5, {72 | (uint64_t{1} << 32)}},                     // RATIONAL 72/1
      {283, 5, {1 | (uint64_t{0} << 32)}},                      // RATIONAL 1/0
      {284, 5, {7 | (uint64_t{2} << 32)}},                      // RATIONAL 7/2
      {285, 10, {static_cast<uint32_t>(-7) | (uint64_t{2} << 32)}},  // SRATIONAL -7/2
      {286, 12, {pi}},                                          // DOUBLE
      {287, 16, {0x0102030405060708}},                          // LONG8
      {288, 9, {static_cast<uint32_t>(-5)}},                    // SLONG
      {289, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},                    // BYTE out of line
      Text(270, std::string("hello, world\0tail", 17)),
  };
  for (bool little : {true, false}) {
    // The format also changes where a value is stored. Three SHORTs take 6 bytes, too many for the
    // 4-byte classic field but not for the 8-byte BigTIFF one, so the same entries test both
    // paths.
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(little ? "II" : "MM") + (big ? " BigTIFF" : " classic"));
      auto l = Load(BuildTIFF(little, big, entries));
      ASSERT_TRUE(l->ok);
      const TBLTIFFIFDReader& r = l->reader;
      EXPECT_EQ(r.NumTags, static_cast<int32_t>(entries.size()));
      EXPECT_EQ(r.ReadInteger(256, 0, -1), 0x1234);
      EXPECT_EQ(r.ReadArrayIntegers(257), (std::vector<int64_t>{1, 2, 0xFFFF}));
      // LONG is unsigned: the set top bit must not make the result negative.
      EXPECT_EQ(r.ReadInteger(258, 0, -1), 0x89ABCDEF);
      EXPECT_EQ(r.ReadInteger(259, 1, -1), 0xFFFFFFFF);
      EXPECT_EQ(r.ReadInteger(259, 2, -1), -1) << "past the count: the default";
      EXPECT_EQ(r.GetItem(r.FindTAG(259), 2), 0) << "past the count: no raw value";
      EXPECT_DOUBLE_EQ(r.ReadRational(282, 1, -1), -1) << "past the count: the default";
      EXPECT_EQ(r.ReadInteger(999, 0, -1), -1) << "missing";
      EXPECT_DOUBLE_EQ(r.ReadRational(282, 0, 0), 72.0);
      EXPECT_DOUBLE_EQ(r.ReadRational(283, 0, 0), 1.0) << "denominator 0 counts 1";
      EXPECT_EQ(r.ReadInteger(284, 0, 0), 3) << "7/2 truncated";
      EXPECT_DOUBLE_EQ(r.ReadRational(285, 0, 0), -3.5);
      // The conversion drops the fraction towards zero, so -3.5 gives -3 and not -4.
      EXPECT_EQ(r.ReadInteger(285, 0, 0), -3);
      // The unsigned reading takes the same numerator bits as 2^32 - 7 = 4294967289.
      EXPECT_DOUBLE_EQ(r.ReadURational(285, 0, 0), 4294967289.0 / 2);
      EXPECT_DOUBLE_EQ(r.ReadRational(999, 0, 9.5), 9.5);
      // GetItem hands out the undecoded 64 bits, so a DOUBLE has to be cast back from its bit
      // pattern.
      EXPECT_EQ(std::bit_cast<double>(r.GetItem(r.FindTAG(286), 0)), 3.25);
      EXPECT_EQ(r.ReadInteger(287, 0, 0), 0x0102030405060708);
      // The cast to 32 bits compares the stored pattern alone and leaves open whether the reader
      // widens an SLONG with its sign.
      EXPECT_EQ(static_cast<int32_t>(r.ReadInteger(288, 0, 0)), -5);
      EXPECT_EQ(r.ReadRawDataAsArrayOfByte(289), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
      // With true the text ends at the first zero byte; with false all 17 bytes of the count come
      // back, including the zero and what follows it.
      EXPECT_EQ(r.ReadString(270, true), "hello, world");
      EXPECT_EQ(r.ReadString(270, false), std::string("hello, world\0tail", 17));
      EXPECT_EQ(r.GetDataLengthInBytes(r.FindTAG(257)), 6);
      // Inline bytes come from the entry, not from an offset.
      EXPECT_EQ(r.ReadRawDataAsArrayOfByte(258).size(), 4u);
      // Raw data keeps the order of the file: 0x89ABCDEF starts with EF in a little-endian file
      // and with 89 in a big-endian one.
      EXPECT_EQ(r.ReadRawDataAsArrayOfByte(258)[0], little ? 0xEF : 0x89);
    }
  }
}

TEST(TIFFIFDReader, WideStringsAreLowByteFirstInBothOrders) {
  // "Åb" in UTF-16, low byte first, then the terminating zero character.
  const Entry wide = Text(40091, std::string("\xC5\x00" "b\x00" "\x00\x00", 6), 1);
  const Entry one = Text(40092, std::string("Z\x00\x00\x00", 4), 1);
  for (bool little : {true, false}) {
    auto l = Load(BuildTIFF(little, false, {wide, one}));
    ASSERT_TRUE(l->ok);
    EXPECT_EQ(l->reader.ReadWideString(40091), "\xC3\x85" "b");
    EXPECT_EQ(l->reader.ReadWideString(40092), "Z");
    EXPECT_EQ(l->reader.ReadWideString(1), "");
  }
}

// The directory itself is valid in each case and must load; it is the single value that cannot be
// read. In the overflow case 0x40000001 LONGs need 0x100000004 bytes, which 32-bit arithmetic
// would cut to 4, a size that passes for an inline value. The ten-letter values exceed both the
// 4-byte and the 8-byte field, so they are out of line in either format.
TEST(TIFFIFDReader, CorruptCountsAndOffsetsNeverReadOutside) {
  struct Case {
    const char* what;
    Entry e;
  } cases[] = {
      {"offset past the end", {270, 2, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, -1, 100000}},
      {"count runs past the end", {270, 2, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, 5000, -1}},
      {"count x size overflows 32 bits", {270, 4, {1, 2}, 0x40000001, -1}},
      {"negative classic count", {270, 2, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, 0x80000000, -1}},
      {"offset near 2^32", {270, 2, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, -1, 0xFFFFFFF0}},
  };
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (big ? " BigTIFF" : ""));
      auto l = Load(BuildTIFF(true, big, {c.e}));
      ASSERT_TRUE(l->ok);
      const TBLTIFFIFDReader& r = l->reader;
      EXPECT_EQ(r.ReadString(270, false), "");
      EXPECT_EQ(r.ReadWideString(270), "");
      EXPECT_TRUE(r.ReadRawDataAsArrayOfByte(270).empty());
      // Starts at -1 so that the 0 checked below must have been written by the call.
      int64_t size = -1;
      EXPECT_TRUE(r.ReadRawData(270, size).empty());
      EXPECT_EQ(size, 0);
      EXPECT_TRUE(r.ReadArrayIntegers(270).empty());
      EXPECT_EQ(r.ReadRawDataAsStream(270), nullptr);
      EXPECT_EQ(r.GetItem(r.FindTAG(270), 1), 0);
    }
  }
  // BigTIFF counts are 64-bit: count x 8 wraps around.
  Entry huge{270, 16, {1, 2}, static_cast<int64_t>((uint64_t{1} << 61) + 1), -1};
  auto l = Load(BuildTIFF(false, true, {huge}));
  ASSERT_TRUE(l->ok);
  EXPECT_TRUE(l->reader.ReadArrayIntegers(270).empty());
  EXPECT_EQ(l->reader.GetItem(0, 1), 0);
}

TEST(TIFFIFDReader, OffsetsCountFromTheHeaderWhereverItLies) {
  // Behind 37 bytes of prefix the directory ends at 75. The text then lies at 76 to 89 and the
  // three SHORTs at 90 to 96, with stored offsets 39 and 53.
  const std::vector<Entry> entries = {Text(270, "embedded text"), {257, 3, {9, 8, 7}}};
  std::vector<uint8_t> bytes = BuildTIFF(false, false, entries, 37);
  auto l = Load(bytes, 0, 37);
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->reader.StreamBase, 37);
  EXPECT_EQ(l->reader.ReadString(270, true), "embedded text");
  EXPECT_EQ(l->reader.ReadArrayIntegers(257), (std::vector<int64_t>{9, 8, 7}));
  // A value that fits only when the base is forgotten is outside.
  bytes.resize(bytes.size() - 10);
  auto cut = Load(bytes, 0, 37);
  ASSERT_TRUE(cut->ok);
  EXPECT_TRUE(cut->reader.ReadArrayIntegers(257).empty());
}

// The kind of stream depends on the size of the value: 2 MiB must arrive as a temporary file, 18
// bytes as a memory stream.
TEST(TIFFIFDReader, LargeValuesComeAsATemporaryFileStream) {
  std::vector<uint8_t> big(2 * 1024 * 1024);
  // Neighbouring bytes differ and the pattern repeats after 256 bytes, so a small shift or a
  // dropped byte in the copy shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
  Entry large{700, 1, {}};
  // Entry holds numbers, so each byte becomes one value and the count equals the size in bytes.
  large.Values.assign(big.begin(), big.end());
  Entry small = Text(701, "a small value here");
  auto l = Load(BuildTIFF(true, false, {large, small}));
  ASSERT_TRUE(l->ok);
  std::unique_ptr<vcl::TStream> s = l->reader.ReadRawDataAsStream(700);
  ASSERT_NE(s, nullptr);
  auto* file = dynamic_cast<TBLTemporaryFileStream*>(s.get());
  ASSERT_NE(file, nullptr);
  EXPECT_NE(std::filesystem::path(file->FileName()).filename().string().find("~bltrea"), std::string::npos);
  EXPECT_EQ(s->Position(), 0);
  std::vector<uint8_t> back(big.size());
  s->ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, big);
  std::unique_ptr<vcl::TStream> m = l->reader.ReadRawDataAsStream(701);
  ASSERT_NE(dynamic_cast<vcl::TMemoryStream*>(m.get()), nullptr);
  EXPECT_EQ(m->Size(), 18);
}

// ---- Writer -----------------------------------------------------------------

// Emits the writer's entries as a little-endian directory after the data
// it wrote, with the header in front, and reads it back.
std::unique_ptr<Loaded> EmitAndRead(TBLTIFFIFDWriter& W, vcl::TMemoryStream& Data) {
  // Sorts the caller's writer in place before its entries are emitted; tests that look at Items
  // afterwards see the sorted order.
  W.ReorderTags();
  std::vector<uint8_t> bytes = tifftest::BytesOf(Data);
  // Places the directory at an even offset. The data must already begin with an 8-byte
  // little-endian header, since its offset field is patched below.
  if (bytes.size() & 1) bytes.push_back(0);
  ByteWriter w(true);
  w.bytes = bytes;
  const size_t dir = w.Size();
  w.U16(W.Count());
  for (const TIFFTAG& t : W.Items) {
    w.U16(t.IdTag);
    w.U16(t.DataType);
    w.U32(static_cast<uint32_t>(t.DataNum));
    // DataPos holds either an offset or the inline value itself, packed with its first byte
    // lowest. Writing it as a little-endian number restores the bytes: 0x64636261 becomes "abcd".
    w.U32(t.DataPos);
  }
  w.U32(0);
  // Fills in the header's first-directory offset, which can be known only after the data is
  // complete.
  w.At32(4, dir);
  return Load(w.bytes);
}

// Each kind of value is written once small enough for the entry, once too large for it, or both.
// The entries are checked first as the writer holds them, then again after a round trip through
// the reader.
TEST(TIFFIFDWriter, InlineAndOutOfLineValuesAtEvenPositions) {
  vcl::TMemoryStream data;
  // A full header whose directory offset is still 0, plus one stray byte. The odd length forces
  // padding before the first out-of-line value, or the check for even positions would fail.
  const uint8_t header[9] = {'I', 'I', 42, 0, 0, 0, 0, 0, 0xAA};  // odd length
  data.WriteBuffer(header, 9);
  TBLTIFFIFDWriter w;
  bool aborting = false;
  // Four letters are expected to fill the field with count 4 and no terminating zero, whereas
  // "abcde" is stored with one and counts 6.
  w.WriteString(data, 305, "abcd", aborting);
  w.WriteString(data, 270, "abcde", aborting);
  // An empty string adds no entry, and neither does the null stream further down.
  w.WriteString(data, 271, "", aborting);
  w.WriteMultiShort(data, 320, {1, 2}, aborting);
  w.WriteMultiShort(data, 321, {1, 2, 3}, aborting);
  w.WriteMultiShort(data, 322, {5}, aborting);
  w.WriteWideString(data, 40091, "x", aborting);
  // Five characters in UTF-16 plus the terminating zero make 12 bytes, the count expected below;
  // "x" needs 4 and stays inline.
  w.WriteWideString(data, 40092, "h\xC3\xA9llo", aborting);
  w.WriteSingleRational(data, 282, 72.5, aborting);
  w.WriteMultiRational(data, 318, {0.3127, 0.329}, aborting);
  const uint32_t longs[3] = {1, 70000, 0xFFFFFFFF};
  w.WriteMultiLongEx(data, 324, longs, 3, aborting);
  w.WriteMultiLongEx(data, 325, longs + 1, 1, aborting);
  w.WriteArrayOfByte(data, 36864, 7, {'0', '2', '3', '0'}, aborting);
  w.WriteArrayOfByte(data, 37500, 7, {1, 2, 3, 4, 5, 6, 7}, aborting);
  vcl::TMemoryStream in;
  in.WriteBuffer("stream value", 12);
  w.WriteStream(data, 700, 1, &in, aborting);
  w.WriteStream(data, 701, 1, nullptr, aborting);
  w.WriteSingleLong(256, 640);
  w.WriteSingleShort(274, 6);
  w.WriteSingleByte(2, 9);
  // A list of permitted tags: a write that gets the list adds its entry if the tag is in it and
  // otherwise does nothing. Of the four calls below, just the one for 41729 leaves an entry.
  const std::vector<int32_t> only = {41729};
  w.WriteSingleUndefined(41728, 3, &only);
  w.WriteSingleUndefined(41729, 1, &only);
  w.WriteSingleShort(41730, 1, &only);
  w.WriteSingleRational(data, 41731, 2, aborting, &only);
  w.WriteMiniByteString(1, "R98");
  EXPECT_FALSE(aborting);

  // Inline or not, as the reader decides by count x size.
  auto entry = [&](uint16_t tag) -> const TIFFTAG& {
    for (const TIFFTAG& t : w.Items)
      if (t.IdTag == tag) return t;
    // The lambda returns a reference, so the fallback must be static to outlive the call. A
    // missing tag is recorded as a failure and the test goes on.
    static const TIFFTAG none{};
    ADD_FAILURE() << "no tag " << tag;
    return none;
  };
  EXPECT_EQ(entry(305).DataNum, 4);
  EXPECT_EQ(entry(305).DataPos, 0x64636261u) << "inline";
  EXPECT_EQ(entry(270).DataNum, 6);
  // The first SHORT sits in the low half, so that it comes first in the file.
  EXPECT_EQ(entry(320).DataPos, 0x00020001u);
  EXPECT_EQ(entry(321).DataNum, 3);
  EXPECT_EQ(entry(40091).DataNum, 4);
  EXPECT_EQ(entry(40092).DataNum, 12);
  for (uint16_t tag : {270, 321, 40092, 282, 318, 324, 37500, 700}) EXPECT_EQ(entry(tag).DataPos % 2, 0u) << tag;
  // 24 writes minus the five that add nothing: the empty string, the null stream and three tags
  // not in the list.
  EXPECT_EQ(w.Count(), 19);

  auto l = EmitAndRead(w, data);
  ASSERT_TRUE(l->ok);
  const TBLTIFFIFDReader& r = l->reader;
  EXPECT_EQ(r.ReadString(305, true), "abcd");
  EXPECT_EQ(r.ReadString(270, false), std::string("abcde\0", 6));
  EXPECT_EQ(r.FindTAG(271), -1);
  EXPECT_EQ(r.ReadArrayIntegers(320), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.ReadArrayIntegers(321), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(r.ReadInteger(322, 0, 0), 5);
  EXPECT_EQ(r.ReadWideString(40091), "x");
  EXPECT_EQ(r.ReadWideString(40092), "h\xC3\xA9llo");
  EXPECT_DOUBLE_EQ(r.ReadRational(282, 0, 0), 72.5);
  // 0.329 is stored as a fraction of two 32-bit integers, so it comes back close to the original
  // but not necessarily equal.
  EXPECT_NEAR(r.ReadRational(318, 1, 0), 0.329, 1e-8);
  EXPECT_EQ(r.ReadArrayIntegers(324), (std::vector<int64_t>{1, 70000, 0xFFFFFFFF}));
  EXPECT_EQ(r.ReadInteger(325, 0, 0), 70000);
  EXPECT_EQ(r.ReadString(36864, false), "0230");
  EXPECT_EQ(r.ReadRawDataAsArrayOfByte(37500), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r.ReadString(700, false), "stream value");
  EXPECT_EQ(r.FindTAG(701), -1);
  EXPECT_EQ(r.ReadInteger(256, 0, 0), 640);
  EXPECT_EQ(r.ReadInteger(274, 0, 0), 6);
  EXPECT_EQ(r.ReadInteger(2, 0, 0), 9);
  EXPECT_EQ(r.FindTAG(41728), -1) << "not in the list";
  EXPECT_EQ(r.ReadInteger(41729, 0, 0), 1);
  EXPECT_EQ(r.FindTAG(41730), -1);
  EXPECT_EQ(r.FindTAG(41731), -1);
  EXPECT_EQ(r.ReadString(1, false), "R98");
  // ReorderTags sorted them.
  for (size_t i = 1; i < w.Items.size(); ++i) EXPECT_LE(w.Items[i - 1].IdTag, w.Items[i].IdTag);
}

// A stream that refuses to grow past a limit: short writes set Aborting.
class LimitedStream : public vcl::TMemoryStream {
public:
  explicit LimitedStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // Room is held at 0 or more, so a position past the limit cannot produce a negative count.
    // With a limit of 10, a request for 21 bytes at position 0 writes 10 and returns 10, which the
    // caller must notice.
    const int64_t room = std::max<int64_t>(0, fLimit - Position());
    return vcl::TMemoryStream::Write(Buffer, std::min(Count, room));
  }

private:
  int64_t fLimit;
};

TEST(TIFFIFDWriter, ShortWritesSetAborting) {
  LimitedStream s(10);
  TBLTIFFIFDWriter w;
  bool aborting = false;
  w.WriteString(s, 270, "longer than ten bytes", aborting);
  EXPECT_TRUE(aborting);
}

// ---- Files written by the TIFF tools --------------------------------------------

using TempDir = testsupport::ScratchFolder;

std::string RunTool(const std::string& Command) { return testsupport::RunTool(Command, true); }

// Mirrors one entry line of the dump. The values stay text because their meaning depends on the
// type: CompareWithDump reads them as a string, as decimals or as integers.
struct DumpEntry {
  uint16_t tag;
  int type;
  int64_t count;
  std::string values;  // between < and >
};

// The directories as tiffdump lists them.
std::vector<std::vector<DumpEntry>> ParseDump(const std::string& Text) {
  std::vector<std::vector<DumpEntry>> dirs;
  const std::regex dirLine(R"(^Directory \d+: offset)");
  // The groups are tag, type, count and values: "ImageWidth (256) SHORT (3) 1<3>" gives 256, 3, 1
  // and "3".
  const std::regex entryLine(R"(^\S+ \((\d+)\) \S+ \((\d+)\) (\d+)<(.*)>$)");
  std::istringstream in(Text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, dirLine)) {
      dirs.emplace_back();
    } else if (!dirs.empty() && std::regex_match(line, m, entryLine)) {
      dirs.back().push_back({static_cast<uint16_t>(std::stoi(m[1])), std::stoi(m[2]), std::stoll(m[3]), m[4]});
    }
  }
  return dirs;
}

void CompareWithDump(const TBLTIFFIFDReader& R, const std::vector<DumpEntry>& Dump) {
  // Matching totals are needed as well as the loop below, which looks up just the dumped tags and
  // would miss a surplus one in the reader. A failed ASSERT leaves this function but not the
  // calling test.
  ASSERT_EQ(R.NumTags, static_cast<int32_t>(Dump.size()));
  for (const DumpEntry& d : Dump) {
    SCOPED_TRACE("tag " + std::to_string(d.tag));
    const int32_t t = R.FindTAG(d.tag);
    ASSERT_GE(t, 0);
    EXPECT_EQ(R.GetDataType(t), d.type);
    EXPECT_EQ(R.GetDataNum(t), d.count);
    if (d.type == 2) {
      std::string s = R.ReadString(d.tag, false);
      std::string shown;
      // The dump shows a zero byte as a backslash and the digit 0, so the reader's string is put
      // into that form before comparing.
      for (char c : s) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
      // tiffdump cuts long texts short with " ...".
      const std::string cut = " ...";
      if (d.values.size() > cut.size() && d.values.ends_with(cut)) {
        // Compares the part before the dots. A dumped text of 28 characters, for instance, is
        // checked on its first 24.
        EXPECT_EQ(shown.substr(0, d.values.size() - cut.size()), d.values.substr(0, d.values.size() - cut.size()));
      } else {
        EXPECT_EQ(shown, d.values);
      }
      continue;
    }
    std::istringstream vs(d.values);
    std::string v;
    int64_t i = 0;
    // i counts the values the dump printed. Comparing it with the entry's count afterwards catches
    // a shortened list, which would otherwise pass with its tail unchecked.
    for (; vs >> v; ++i) {
      if (d.type == 5 || d.type == 10) {
        // Rationals are dumped as rounded decimals, hence the tolerance; integers must match
        // exactly.
        EXPECT_NEAR(R.ReadRational(d.tag, i, -1), std::stod(v), 1e-6);
      } else {
        EXPECT_EQ(R.ReadInteger(d.tag, i, -1), std::stoll(v));
      }
    }
    EXPECT_EQ(i, d.count);
    if (d.type != 5 && d.type != 10) {
      EXPECT_EQ(static_cast<int64_t>(R.ReadArrayIntegers(d.tag).size()), d.count);
    }
  }
}

// The input is a 3x2 RGB image, and b.tif is an uncompressed copy of it with a long and some short
// texts and a fractional resolution. Texts of both lengths make the tools store values inside and
// outside the entries.
TEST(TIFFIFDReader, DirectoriesWrittenByTheToolsMatchTheirDump) {
  TempDir dir;
  RunTool("convert -size 3x2 xc:red -depth 8 " + dir / "a.tif");
  RunTool("tiffcp -c none " + dir / "a.tif" + " " + dir / "b.tif");
  RunTool("tiffset -s 270 'a description longer than four' " + dir / "b.tif");
  RunTool("tiffset -s 315 Me " + dir / "b.tif");
  RunTool("tiffset -s 305 abc " + dir / "b.tif");
  RunTool("tiffset -s 282 300.5 " + dir / "b.tif");
  struct Case {
    const char* name;
    const char* options;
    bool big;
  } cases[] = {{"II", "-L", false}, {"MM", "-B", false}, {"big II", "-8 -L", true}, {"big MM", "-8 -B", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / (std::string(c.name) + ".tif");
    // Joins b, a and b into one file, which gives a chain of three directories with the tagged one
    // first and last. The output name is quoted because some case names contain a space.
    RunTool(std::string("tiffcp ") + c.options + " " + dir / "b.tif" + " " + dir / "a.tif" + " " + dir / "b.tif" + " '" +
        out + "'");
    const auto dump = ParseDump(RunTool("tiffdump '" + out + "'"));
    ASSERT_EQ(dump.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
      std::unique_ptr<TBLTIFTagsReader> r = TBLTIFTagsReader::CreateFromFile(out, i);
      EXPECT_EQ(r->ImageCount(), 3);
      EXPECT_EQ(r->IFDReader().IsBigTIFF, c.big);
      CompareWithDump(r->IFDReader(), dump[static_cast<size_t>(i)]);
    }
    std::unique_ptr<TBLTIFTagsReader> r = TBLTIFTagsReader::CreateFromFile(out, 0);
    // The count of an ASCII tag includes its terminating zero, and GetString keeps it: 30
    // characters and the zero make 31.
    EXPECT_EQ(r->GetString(270), std::string("a description longer than four\0", 31));
    EXPECT_EQ(r->GetMiniString(305), std::string("abc\0", 4));
    EXPECT_DOUBLE_EQ(r->GetRational(282, 0), 300.5);
    EXPECT_EQ(r->GetInteger(256), 3);
    EXPECT_EQ(r->GetIntegerArray(258), (std::vector<int64_t>{8, 8, 8}));
    EXPECT_EQ(r->GetIntegerIndexed(258, 2), 8);
    // The length is in bytes, not values: three SHORTs take 6. A missing tag gives 0.
    EXPECT_EQ(r->TagLength(258), 6);
    EXPECT_EQ(r->TagLength(999), 0);
    EXPECT_TRUE(r->TagExists(273));
    EXPECT_FALSE(r->TagExists(999));
    EXPECT_EQ(r->GetRawData(270).size(), 31u);
  }
}

TEST(TIFFTagsReader, FollowsASubDirectoryTag) {
  // IFD0 holds tag 34665 pointing to a directory with two tags.
  for (bool little : {true, false}) {
    ByteWriter w(little);
    w.ClassicHeader(8);
    w.U16(1);
    w.U16(34665);
    w.U16(4);
    w.U32(1);
    // The first directory occupies 8 to 26 (count 2, entry 12, next offset 4), so the second
    // starts at 26. That one takes 2 + 24 + 4 = 30 bytes, which puts its text at 56. Adding an
    // entry means moving these offsets.
    w.U32(26);
    w.U32(0);
    w.U16(2);  // at 26
    w.U16(36867);
    w.U16(2);
    w.U32(20);
    w.U32(56);
    w.U16(41986);
    w.U16(3);
    w.U32(1);
    // A SHORT occupies the first two bytes of the 4-byte field, followed by filler. Written as one
    // U32 in a big-endian file, the 1 would fall into the second half and the tag would read 0.
    w.U16(1);
    w.U16(0);
    w.U32(0);
    // The 20th byte is the literal's own terminating zero, which the count of 20 includes.
    w.Raw("2026:12:13 01:02:03", 20);  // at 56
    auto s = StreamOf(w.bytes);
    std::unique_ptr<TBLTIFTagsReader> main = TBLTIFTagsReader::CreateFromStream(*s, 0);
    ASSERT_EQ(main->ImageCount(), 1);
    std::unique_ptr<TBLTIFTagsReader> exif = TBLTIFTagsReader::CreateFromIFD(*main, 34665);
    EXPECT_EQ(exif->ImageCount(), 1);
    EXPECT_EQ(exif->GetString(36867), std::string("2026:12:13 01:02:03\0", 20));
    EXPECT_EQ(exif->GetInteger(41986), 1);
    // A missing pointer tag still gives a usable reader object, one with no images and no tags.
    std::unique_ptr<TBLTIFTagsReader> none = TBLTIFTagsReader::CreateFromIFD(*main, 34853);
    EXPECT_EQ(none->ImageCount(), 0);
    EXPECT_FALSE(none->TagExists(1));
  }
}

TEST(TIFFFieldTypeSize, SizesOfEveryType) {
  // Indexed by type number. Types 0 and 19, at either end of the table, are unknown and give 0, as
  // does a negative type.
  const int32_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8, 0};
  for (int32_t t = 0; t < 20; ++t) EXPECT_EQ(TIFFFieldTypeSize(t), sizes[t]) << t;
  EXPECT_EQ(TIFFFieldTypeSize(-1), 0);
}

}  // namespace
}  // namespace bl
