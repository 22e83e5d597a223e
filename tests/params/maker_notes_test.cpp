/*
 * Builds maker notes byte by byte and checks how TBLTagsHandler reads, copies and rewrites them,
 * and how TBLTagsHandlerRelocator patches them after a move. A table row fixes a note's signature,
 * offset base, header and byte order; BuildNote turns that row plus the common entries into bytes,
 * Placed embeds them in a stream, and ExpectEntries reads the values back through the getters. The
 * position and segment start given to BuildNote must agree with where the note is later read,
 * because for some rows they are baked into the stored offsets. The remaining tests cover broken
 * notes, size limits, the entry callback and clearing.
 */
#include "params/maker_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/probe_io.h"
#include "tests/params/tiff_bytes.h"

namespace bl {
namespace {

using namespace std::string_view_literals;
using tifftest::ByteWriter;
using tifftest::BytesOf;
using tifftest::StreamOf;

// One maker's layout, used both to build a note and to check what the handler recognised. The
// signatures are sized views, so their embedded and trailing NULs count towards the length: the
// first row's signature is 12 bytes, not 9. Several tests pick rows by index, so inserting or
// reordering rows changes what they exercise.
struct MakerRow {
  std::string_view signature;
  TBLMakerNoteBase base;
  TBLMakerNoteHeaderType header;
  TBLMakerNoteByteOrder order;
};

// The makers in the order they are searched.
const MakerRow kRows[] = {
    {"SONY CAM \0\0\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF},
    {"SONY DSC \0\0\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF},
    {"Nikon\0\x02\x10\0\0"sv, blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader},
    {"QVC\0\0\0"sv, blmnAbsolute, blmnNONE, blboBigEndian},
    {"EPSON\0\x01\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF},
    {"Nikon\0\x01\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF},
    {"Panasonic\0\0\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF},
    {"FUJIFILM"sv, blmnTIFFHeader, blmnIFDOFFSET, blboLittleEndian},
    {"LEICA\0\0\0"sv, blmnTIFFHeader, blmnNONE, blboFromEXIF},
    {"OLYMP\0\x02\0"sv, blmnEXIFSegment, blmnNONE, blboFromEXIF},
    {"Nikon\0\x02\x11\0\0"sv, blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader},
    {"Nikon\0\x02\0\0\0"sv, blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader},
    {""sv, blmnAbsolute, blmnNONE, blboFromEXIF},  // a note with no signature
};

// The entries every test note carries.
struct NoteEntry {
  // The type is a TIFF field type number: 2 is text, 3 a 16-bit and 4 a 32-bit integer, 5 and 10
  // are unsigned and signed rationals, 7 is raw bytes.
  uint16_t tag, type;
  std::vector<uint64_t> values;  // a RATIONAL as num | den << 32
};

// Tags 1, 2 and 6 fit in the four value bytes of a directory entry, while 3, 4, 5 and 7 are stored
// out of line, so both storage forms occur in a note. The -9 of tag 7 is cast to 32 bits first;
// otherwise its sign extension would overwrite the denominator 4 in the upper half. ExpectEntries
// holds the matching values and must change together with this list.
std::vector<NoteEntry> Entries(size_t ExtraTextLength = 0) {
  std::vector<NoteEntry> e = {
      {1, 3, {0x0102}},
      {2, 4, {0x01020304}},
      {3, 2, {}},
      {4, 5, {3 | (uint64_t{2} << 32)}},
      {5, 3, {7, 8, 0xABCD}},
      {6, 7, {'A', 'B', 'C', 'D'}},
      {7, 10, {static_cast<uint32_t>(-9) | (uint64_t{4} << 32)}},
  };
  std::string text = "maker text!" + std::string(ExtraTextLength, 'x');
  for (char c : text) e[2].values.push_back(static_cast<unsigned char>(c));
  // The terminating NUL is part of the stored count, so the default text takes 12 bytes.
  e[2].values.push_back(0);
  return e;
}

void PutValue(ByteWriter& W, uint16_t Type, uint64_t V) {
  switch (TIFFFieldTypeSize(Type)) {
    case 1: W.U8(static_cast<uint8_t>(V)); break;
    case 2: W.U16(V); break;
    case 4: W.U32(V); break;
    default:
      // Eight-byte values go out as two 32-bit halves, low half first in either byte order, which
      // puts the numerator ahead of the denominator. Only the bytes within each half follow the
      // writer's order.
      W.U32(V & 0xFFFFFFFFu);
      W.U32(V >> 32);
  }
}

// A maker note laid out as the row says, to lie at stream position S of a
// structure whose offsets count from EXIFSeg.
std::vector<uint8_t> BuildNote(const MakerRow& Row, bool EXIFLittle, bool HeaderLittle, int64_t S, int64_t EXIFSeg,
                               const std::vector<NoteEntry>& Entries) {
  // blboFromEXIF keeps the surrounding EXIF order; the other three settings override it.
  bool little = EXIFLittle;
  if (Row.order == blboFromTIFFHeader) little = HeaderLittle;
  if (Row.order == blboLittleEndian) little = true;
  if (Row.order == blboBigEndian) little = false;
  ByteWriter w(little);
  w.Raw(Row.signature.data(), Row.signature.size());
  // Start of the embedded TIFF header within the note. It stays 0 for rows without one, so their
  // blmnTIFFHeader offsets count from the first signature byte.
  int64_t H = 0;
  if (Row.header == blmnTIFF) {
    H = static_cast<int64_t>(w.Size());
    w.U8(HeaderLittle ? 'I' : 'M');
    w.U8(HeaderLittle ? 'I' : 'M');
    w.U16(42);
    // The directory follows directly after the 8-byte header, and this offset counts from the
    // header, not from the note.
    w.U32(8);
  } else if (Row.header == blmnIFDOFFSET) {
    // The directory two bytes further than right after the offset field.
    w.U32(Row.signature.size() + 6);
    w.U16(0xEEEE);
  }
  // The count, the 12-byte entries and four closing bytes are reserved first. The loop then
  // patches each entry in place while out-of-line data is appended behind the directory.
  const size_t dir = w.Size();
  w.U16(Entries.size());
  w.Pad(12 * Entries.size() + 4);
  for (size_t i = 0; i < Entries.size(); ++i) {
    const NoteEntry& e = Entries[i];
    ByteWriter v(little);
    for (uint64_t x : e.values) PutValue(v, e.type, x);
    const size_t at = dir + 2 + 12 * i;
    w.At16(at, e.tag);
    w.At16(at + 2, e.type);
    w.At32(at + 4, e.values.size());
    // Up to four bytes sit in the entry itself, starting at its first value byte whatever the byte
    // order.
    if (v.Size() <= 4) {
      std::copy(v.bytes.begin(), v.bytes.end(), w.bytes.begin() + static_cast<long>(at + 8));
      continue;
    }
    if (w.Size() & 1) w.U8(0xEE);
    const int64_t q = static_cast<int64_t>(w.Size());
    // The same data offset q is expressed against the row's base. For the text of tag 3 with S =
    // 38 and EXIFSeg = 19: the first Sony row has q = 102 and stores 140; the first Nikon row has
    // q = 108 and H = 10 and stores 98; the OLYMP row has q = 98 and stores 38 + 98 - 19 = 117.
    int64_t value = S + q;
    if (Row.base == blmnTIFFHeader) value = q - H;
    if (Row.base == blmnEXIFSegment) value = S + q - EXIFSeg;
    w.At32(at + 8, static_cast<uint64_t>(value));
    w.Raw(v.bytes.data(), v.Size());
  }
  return w.bytes;
}

// The values the test notes carry, read through the handler's getters.
void ExpectEntries(const TBLTagsHandler& h, size_t ExtraTextLength = 0) {
  EXPECT_EQ(h.GetInteger(1), 0x0102);
  EXPECT_EQ(h.GetInteger(2), 0x01020304);
  // GetString returns the stored NUL as well, so the expected text ends with one.
  EXPECT_EQ(h.GetString(3), "maker text!" + std::string(ExtraTextLength, 'x') + std::string(1, '\0'));
  EXPECT_DOUBLE_EQ(h.GetRational(4, 0), 1.5);
  EXPECT_EQ(h.GetIntegerArray(5), (std::vector<int64_t>{7, 8, 0xABCD}));
  EXPECT_EQ(h.GetIntegerIndexed(5, 2), 0xABCD);
  EXPECT_EQ(h.GetMiniString(6), "ABCD");
  EXPECT_EQ(h.GetRawData(6), (std::vector<uint8_t>{'A', 'B', 'C', 'D'}));
  EXPECT_DOUBLE_EQ(h.GetRationalIndexed(7, 0, 0), -2.25);
  EXPECT_EQ(h.GetDataType(7), 10);
  // The length is in bytes, not values: three 16-bit numbers give 6.
  EXPECT_EQ(h.TagLength(5), 6);
  EXPECT_TRUE(h.TagExists(1));
  EXPECT_FALSE(h.TagExists(99));
  // A missing tag reads as 0, so only TagExists tells it apart from a stored zero.
  EXPECT_EQ(h.GetInteger(99), 0);
}

// Surrounds the note with S bytes of 0x55 and Tail bytes of 0x66, so a read that strays outside it
// meets filler instead of entry data. The stream is left at S, where ReadFromStream has to start.
std::unique_ptr<vcl::TMemoryStream> Placed(const std::vector<uint8_t>& Note, int64_t S, size_t Tail = 16) {
  std::vector<uint8_t> bytes(static_cast<size_t>(S), 0x55);
  bytes.insert(bytes.end(), Note.begin(), Note.end());
  bytes.insert(bytes.end(), Tail, 0x66);
  auto s = StreamOf(bytes);
  s->SetPosition(S);
  return s;
}

TEST(MakerNotes, EveryMakerParsesAndWritesBackAtAnotherPosition) {
  for (const MakerRow& row : kRows) {
    for (bool exifLittle : {true, false}) {
      for (bool headerLittle : {true, false}) {
        // The header's byte order matters only to rows with a TIFF header; the others would repeat
        // the same note.
        if (row.header != blmnTIFF && !headerLittle) continue;
        for (int64_t S : {0, 38, 1001}) {
          SCOPED_TRACE(std::string(row.signature.substr(0, 5)) + (exifLittle ? " II" : " MM") +
                       (headerLittle ? " hdr II" : " hdr MM") + " at " + std::to_string(S));
          // For non-zero S the segment start differs from the note's position (19 for 38, 500 for
          // 1001), so mixing up the bases gives wrong values.
          const int64_t seg = S / 2;
          const std::vector<uint8_t> note = BuildNote(row, exifLittle, headerLittle, S, seg, Entries());
          auto in = Placed(note, S);
          TBLTagsHandler h;
          ASSERT_TRUE(h.ReadFromStream(*in, static_cast<int32_t>(note.size()), exifLittle, seg, true));
          EXPECT_EQ(h.EXIFMakerInfo().signature, std::string(row.signature));
          EXPECT_EQ(h.EXIFMakerInfo().base, row.base);
          EXPECT_EQ(h.UnparsedDataLength(), static_cast<int32_t>(note.size()));
          ExpectEntries(h);

          // Written into our own little-endian EXIF at another place, then
          // read from there.
          for (int64_t P : {0, 77, 4000}) {
            vcl::TMemoryStream out;
            std::vector<uint8_t> prefix(static_cast<size_t>(P), 0x11);
            if (P > 0) out.WriteBuffer(prefix.data(), P);
            const int64_t seg2 = P / 3;
            const int32_t len = h.WriteToStream(out, seg2);
            ASSERT_GT(len, 0);
            EXPECT_EQ(out.Position(), P + len);
            EXPECT_EQ(out.Size(), P + len);
            out.SetPosition(P);
            TBLTagsHandler back;
            // The EXIF order is now little-endian whatever the source was, so notes that follow it
            // must have been written that way, while a maker with a fixed order or its own header
            // still has to read correctly.
            ASSERT_TRUE(back.ReadFromStream(out, len, true, seg2, true));
            EXPECT_EQ(back.EXIFMakerInfo().signature, std::string(row.signature));
            ExpectEntries(back);

            // The copy writes the same bytes again.
            TBLTagsHandler copy;
            copy.Assign(&back);
            ExpectEntries(copy);
            vcl::TMemoryStream again;
            if (P > 0) again.WriteBuffer(prefix.data(), P);
            // Position and segment start must equal those of the first write, since absolute and
            // segment-based offsets depend on them.
            ASSERT_EQ(copy.WriteToStream(again, seg2), len);
            EXPECT_EQ(BytesOf(again), BytesOf(out));
          }
        }
      }
    }
  }
}

TEST(MakerNotes, OffsetsOfSegmentNotesCountFromTheSegment) {
  const MakerRow& olympus = kRows[9];
  const std::vector<uint8_t> note = BuildNote(olympus, true, true, 0, 0, Entries());
  auto in = Placed(note, 0);
  TBLTagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(*in, static_cast<int32_t>(note.size()), true, 0, true));
  vcl::TMemoryStream out;
  std::vector<uint8_t> prefix(300, 0);
  out.WriteBuffer(prefix.data(), 300);
  ASSERT_GT(h.WriteToStream(out, 100), 0);
  // Entry 3 (the text) lies out of line: its value plus 100 is where the
  // text is in the stream.
  const std::vector<uint8_t> bytes = BytesOf(out);
  // Note start, 8 signature bytes, the 2-byte count and two 12-byte entries: 334. The value field
  // lies 8 bytes into the entry.
  const size_t entry3 = 300 + 8 + 2 + 12 * 2;
  const uint32_t value = GetLE32(bytes.data() + entry3 + 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + value + 100, 11), "maker text!");
}

TEST(MakerNotes, NotesThatCannotBeParsed) {
  // The FUJIFILM notes are 14 bytes long, so a directory at 13 leaves one byte for a two-byte
  // count. The QVC notes have a big-endian count after 6 signature bytes: 0, 2 announces two
  // entries (24 bytes) where two bytes remain, while 0, 0 is a valid empty directory.
  struct Case {
    const char* what;
    std::vector<uint8_t> note;
    bool ok;
    std::string_view signature;
  } cases[] = {
      // Shorter than the signature: matches on the bytes it has, then the
      // header it needs is missing.
      {"Nikon cut short", {'N', 'i', 'k', 'o'}, false, kRows[2].signature},
      {"one byte", {'N'}, false, ""sv},
      {"directory offset beyond the note", {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0},
       false, kRows[7].signature},
      {"directory offset just past the count", {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 13, 0, 0, 0, 0, 0}, false,
       kRows[7].signature},
      {"entries past the end", {'Q', 'V', 'C', 0, 0, 0, 0, 2, 0, 1}, false, kRows[3].signature},
      {"no entries", {'Q', 'V', 'C', 0, 0, 0, 0, 0}, true, kRows[3].signature},
  };
  for (const Case& c : cases) {
    for (bool clear : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (clear ? " clear" : ""));
      auto in = Placed(c.note, 5);
      TBLTagsHandler h;
      EXPECT_EQ(h.ReadFromStream(*in, static_cast<int32_t>(c.note.size()), true, 0, clear), c.ok);
      EXPECT_FALSE(h.TagExists(1));
      // The last argument of ReadFromStream decides what a failed parse leaves behind: with it
      // set, the raw bytes and signature are gone; without it, both are kept although no tag is
      // available. The one-byte note is checked only in the clearing case.
      if (!c.ok && clear) {
        EXPECT_EQ(h.UnparsedData(), nullptr);
        EXPECT_EQ(h.EXIFMakerInfo().signature, "");
      } else if (c.note.size() > 1) {
        EXPECT_EQ(h.UnparsedDataLength(), static_cast<int32_t>(c.note.size()));
        EXPECT_EQ(h.EXIFMakerInfo().signature, std::string(c.signature));
      }
    }
  }
}

TEST(MakerNotes, EntryCountLimitAndDataOutsideTheNote) {
  // 256 entries are the most accepted. Each value fits in its entry and the row has no signature,
  // so the count is the only thing that varies.
  for (uint16_t n : {256, 257, 300}) {
    std::vector<NoteEntry> many;
    for (uint16_t i = 0; i < n; ++i) many.push_back({static_cast<uint16_t>(i + 1), 3, {i}});
    const std::vector<uint8_t> note = BuildNote(kRows[12], true, true, 0, 0, many);
    auto in = Placed(note, 0);
    TBLTagsHandler h;
    EXPECT_EQ(h.ReadFromStream(*in, static_cast<int32_t>(note.size()), true, 0, true), n <= 256) << n;
  }
  // The size told is larger than the stream: only what is there is kept.
  std::vector<uint8_t> note = BuildNote(kRows[0], true, true, 10, 0, Entries());
  // With no tail the stream ends exactly where the note does, so the kept length must equal the
  // note's size.
  auto in = Placed(note, 10, 0);
  TBLTagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(*in, 1 << 30, true, 0, true));
  EXPECT_EQ(h.UnparsedDataLength(), static_cast<int32_t>(note.size()));
  ExpectEntries(h);
  // Data offsets outside the note leave their entries with count 0.
  std::vector<uint8_t> bad = note;
  const size_t entry3 = 12 + 2 + 12 * 2;
  PutLE32(bad.data() + entry3 + 8, 0xFFFFFF00u);  // far past the end
  const size_t entry5 = 12 + 2 + 12 * 4;
  // The note starts at stream position 10 and this row's offsets are absolute, so 5 points into
  // the filler ahead of it.
  PutLE32(bad.data() + entry5 + 8, 5);  // before the note's start
  auto bin = Placed(bad, 10);
  TBLTagsHandler hb;
  ASSERT_TRUE(hb.ReadFromStream(*bin, static_cast<int32_t>(bad.size()), true, 0, true));
  EXPECT_TRUE(hb.TagExists(3));
  EXPECT_EQ(hb.TagLength(3), 0);
  EXPECT_EQ(hb.GetString(3), "");
  EXPECT_TRUE(hb.GetIntegerArray(5).empty());
  EXPECT_EQ(hb.GetInteger(1), 0x0102);
}

TEST(MakerNotes, EntryCallbackSeesEveryEntryWhereItLies) {
  // S = 0 is fine although the note is placed at 21, because this row's offsets count from its own
  // header.
  const std::vector<uint8_t> note = BuildNote(kRows[2], true, false, 0, 0, Entries());
  auto in = Placed(note, 21);
  std::vector<int64_t> positions;
  TBLTagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(*in, static_cast<int32_t>(note.size()), true, 0, true,
                               [&](int64_t Position, bool Little, const uint8_t* Entry) {
                                 EXPECT_FALSE(Little) << "the header says MM";
                                 // Tags are numbered from 1 in directory order, so the tag also
                                 // proves the order of the calls. The position is pushed only
                                 // after this check.
                                 EXPECT_EQ(GetBE16(Entry), positions.size() + 1);
                                 positions.push_back(Position);
                               }));
  ASSERT_EQ(positions.size(), Entries().size());
  // Note start, 10 signature bytes, 8 header bytes and the 2-byte count put the first entry at 41
  // and the second at 53.
  for (size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], 21 + 10 + 8 + 2 + 12 * static_cast<int64_t>(i));
  EXPECT_FALSE(h.LittleEndian());
}

TEST(MakerNotes, TooLongToWriteLeavesTheStreamAlone) {
  // The text alone is 66012 bytes, more than a 16-bit length can express. Reading such a note
  // works; only writing it is refused.
  const std::vector<uint8_t> note = BuildNote(kRows[0], true, true, 0, 0, Entries(66000));
  auto in = Placed(note, 0);
  TBLTagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(*in, static_cast<int32_t>(note.size()), true, 0, true));
  ExpectEntries(h, 66000);
  vcl::TMemoryStream out;
  out.WriteBuffer("abc", 3);
  EXPECT_EQ(h.WriteToStream(out, 0), 0);
  EXPECT_EQ(out.Size(), 3);
  EXPECT_EQ(out.Position(), 3);
}

TEST(MakerNotes, ClearAndUnparsedData) {
  const std::vector<uint8_t> note = BuildNote(kRows[9], false, true, 0, 0, Entries());
  auto in = Placed(note, 0);
  TBLTagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(*in, static_cast<int32_t>(note.size()), false, 0, true));
  EXPECT_FALSE(h.LittleEndian());
  h.Clear();
  EXPECT_FALSE(h.TagExists(1));
  // Clear also resets the byte order to little-endian, after this note had set it to big-endian.
  EXPECT_TRUE(h.LittleEndian());
  EXPECT_EQ(h.UnparsedData(), nullptr);
  in->SetPosition(0);
  // Keeps the raw bytes without parsing them, so no tag turns up even though the note itself is
  // valid.
  h.ReadFromStreamUnparse(*in, 20);
  ASSERT_EQ(h.UnparsedDataLength(), 20);
  EXPECT_EQ(std::vector<uint8_t>(h.UnparsedData(), h.UnparsedData() + 20),
            std::vector<uint8_t>(note.begin(), note.begin() + 20));
  EXPECT_FALSE(h.TagExists(1));
}

TEST(MakerNotesRelocator, ShiftsAbsoluteOffsetsOnly) {
  for (bool little : {true, false}) {
    // Rows 0, 3 and 12 use absolute offsets, row 2 counts from its header and row 9 from the
    // segment. Row 3 is big-endian even when little is true, so its offsets have to be patched in
    // the note's own order.
    for (size_t row : {0u, 3u, 12u, 2u, 9u}) {
      SCOPED_TRACE(std::to_string(row) + (little ? " II" : " MM"));
      const int64_t X = 40, Y = 170;
      const std::vector<uint8_t> note = BuildNote(kRows[row], little, little, X, 0, Entries());
      // The note copied from X to Y, as a writer moving an EXIF block
      // would, with more of the stream after it.
      std::vector<uint8_t> bytes(static_cast<size_t>(Y), 0x33);
      bytes.insert(bytes.end(), note.begin(), note.end());
      bytes.insert(bytes.end(), 50, 0x44);
      auto s = StreamOf(bytes);
      // Takes the note's present position and the distance it moved, here 130. In row 0 the text
      // offset 142, valid at X, has to become 272.
      TBLTagsHandlerRelocator r(*s, Y, Y - X, little);
      r.Relocate();
      const std::vector<uint8_t> after = BytesOf(*s);
      ASSERT_EQ(after.size(), bytes.size());
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + Y, after.begin())) << "nothing before the note";
      EXPECT_TRUE(std::equal(bytes.end() - 50, bytes.end(), after.end() - 50)) << "nothing after it";
      const bool moves = kRows[row].base == blmnAbsolute;
      if (!moves) {
        EXPECT_EQ(after, bytes);
      }
      s->SetPosition(Y);
      TBLTagsHandler h;
      ASSERT_TRUE(h.ReadFromStream(*s, static_cast<int32_t>(note.size()), little, 0, true));
      // Row 9 was built for position 40 with the segment at 0 and keeps those offsets, so reading
      // it at 170 with the same segment start cannot find its out-of-line values. For the unmoved
      // rows only the successful parse is checked.
      if (moves) {
        ExpectEntries(h);
      }
    }
  }
}

}  // namespace
}  // namespace bl
