/*
 * Tests the containers that carry metadata in and out of image files: JPEG markers, IPTC buffers,
 * XMP packets and EXIF blocks, along with orientation, the search for an embedded TIFF header, PDF
 * page counts and palette copying. Small helpers build byte vectors with their zeros intact and
 * run ImageMagick or exiftool in a Folder, so several tests set the library against what those
 * tools write or read. Bytes made by hand or by a tool are loaded, and saved buffers are compared
 * byte for byte or handed to exiftool. Tests that set up global settings or imaging services
 * release them at their end, because that state is shared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/graphics/gdi.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"
#include "tests/params/oracle_folder.h"
#include "tests/support/exceptions.h"

namespace {

using bl::TBLIPTCInfoList;
using bl::TBLMarkerList;
using oracle::Bytes;
using oracle::Folder;

// The view's own length decides how much is copied. A bare literal passed here stops at its first
// zero, so callers with embedded zeros pass a std::string built with an explicit length.
Bytes B(std::string_view S) { return Bytes(S.begin(), S.end()); }
// A literal's bytes, zeros included.
template <size_t N>
Bytes L(const char (&S)[N]) {
  // N counts the terminating zero the compiler adds to a literal, so the last byte is dropped.
  return Bytes(S, S + N - 1);
}
std::string Str(const uint8_t* P, int32_t N) { return std::string(reinterpret_cast<const char*>(P), N); }

// A tiny JPEG made by ImageMagick in Folder, read back.
Bytes TinyJpeg(const Folder& F, const std::string& Name) {
  std::string log;
  // An EXPECT and not an ASSERT, because gtest's fatal assertions cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(F.Run("convert -size 5x3 xc:'#204060' " + Name, &log)) << log;
  return F.Read(Name);
}

// ---- Marker sort ----------------------------------------------------------

TEST(MarkerList, SortOrdersTypesICCChunksAndPutsEXIFFirstAmongAPP1) {
  // Builds one 16-byte ICC chunk: 12 bytes of signature with its zero, the sequence number at
  // index 12, the chunk total 3, and two payload bytes.
  auto icc = [](uint8_t Seq) {
    Bytes b = B(std::string("ICC_PROFILE\0", 12));
    b.insert(b.end(), {Seq, 3, 0xAA, 0xBB});
    return b;
  };
  // The text is 28 characters, a zero and 4 characters, 33 bytes in all; the 34th is the literal's
  // own terminator, so the marker's data ends in a zero.
  const Bytes xmp = B(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34));
  const Bytes exif = B(std::string("Exif\0\0II*\0", 10));
  const Bytes com = B("comment");
  TBLMarkerList list;
  // The vector returned by icc() dies at the end of this statement, and its bytes are read back
  // after Sort, so the test relies on the list holding its own copy.
  list.AddMarker(226, icc(3).data(), 16);
  list.AddMarker(225, xmp.data(), static_cast<uint16_t>(xmp.size()));
  list.AddMarker(254, com.data(), static_cast<uint16_t>(com.size()));
  list.AddMarker(226, icc(1).data(), 16);
  list.AddMarker(225, exif.data(), static_cast<uint16_t>(exif.size()));
  list.AddMarker(226, icc(2).data(), 16);
  // Only the first 4 bytes of the comment text are used; the type alone matters here. It is added
  // last and has to come out first.
  list.AddMarker(224, com.data(), 4);
  list.Sort();

  const std::vector<uint8_t> types = {224, 225, 225, 226, 226, 226, 254};
  // Fatal, since the loops and lookups below index up to entry 6.
  ASSERT_EQ(list.Count(), 7);
  for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(list.GetMarkerType(i), types[static_cast<size_t>(i)]) << i;
  // XMP was added before EXIF with the same type 225, so finding EXIF at index 1 shows that the
  // content decides here and not the order of insertion.
  EXPECT_TRUE(bl::IsEXIFMarkerData(list.GetMarkerData(1), list.GetMarkerLength(1)));
  EXPECT_EQ(Str(list.GetMarkerData(2), list.GetMarkerLength(2)), Str(xmp.data(), 34));
  // Byte 12 is the sequence number. The chunks went in as 3, 1, 2 and have to come out as 1, 2, 3.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(list.GetMarkerData(3 + i)[12], i + 1);
}

// ---- IPTC standard buffer -------------------------------------------------

TEST(IPTCStandardBuffer, WrapperCountsTheDatasetsAndPadsToEvenLength) {
  TBLIPTCInfoList list;
  list.AddStringItem(2, 0, std::string("\0\4", 2));  // never written
  list.AddStringItem(2, 25, "abc");
  list.AddStringItem(2, 5, "");  // empty: not written
  list.AddStringItem(2, 120, "wxyz");
  const std::vector<uint8_t> got = list.SaveToStandardBuffer(true);
  Bytes want = B(std::string("Photoshop 3.0\0" "8BIM\x04\x04\0\0\0\0\0\x11", 26));
  // The literals are split after the length byte because a hex escape takes as many hex digits as
  // follow: "\x03abc" in one piece would be read as a single escape. The last part, one zero, is
  // the pad byte.
  for (const Bytes& part : {L("\x1c\x02\x19\x00\x03" "abc"), L("\x1c\x02\x78\x00\x04" "wxyz"), L("\0")})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(got, want);  // 26 + 8 + 9 = 43, one pad byte, 17 in bytes 22-25

  // Without the wrapper the record-version dataset leads; an even total
  // gets no pad.
  TBLIPTCInfoList bare;
  // This item must be skipped: the writer emits its own record version, whose data is 00 02, and
  // "zz" must not show up in the output.
  bare.AddStringItem(2, 0, "zz");
  bare.AddStringItem(1, 90, "\x1b%G");
  Bytes wantBare = B(std::string("\x1c\x02\x00\x00\x02\x00\x02" "\x1c\x01\x5a\x00\x03\x1b%G", 15));
  // The record version takes 7 bytes and the second dataset 5 + 3 = 8. The total of 15 is odd, so
  // one zero brings it to 16.
  wantBare.push_back(0);
  EXPECT_EQ(bare.SaveToStandardBuffer(false), wantBare);
  // With no items there is not even a wrapper, although one was asked for.
  EXPECT_TRUE(TBLIPTCInfoList().SaveToStandardBuffer(true).empty());
}

TEST(IPTCStandardBuffer, LargeDatasetUsesExtendedLengthAndRoundTrips) {
  std::string big(40000, '\0');
  // Multiplying by 7 and wrapping at 256 runs through every byte value, so the data contains zeros
  // and the tag byte 0x1C. A loader that looked for tags inside the data, or stopped at a zero,
  // would fail the round trip.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  TBLIPTCInfoList list;
  list.AddStringItem(2, 202, big);
  list.AddStringItem(2, 25, "after");
  for (bool header : {true, false}) {
    const std::vector<uint8_t> buf = list.SaveToStandardBuffer(header);
    // The first dataset starts behind the 26-byte wrapper, or behind the 7-byte record version
    // when there is no wrapper.
    const size_t at = header ? 26 : 7;
    // The length field 80 04 has its high bit set and says that 4 length bytes follow; 00 00 9C 40
    // is 40000. The short form has 15 bits and ends at 32767.
    const Bytes extended = {0x1C, 0x02, 202, 0x80, 0x04, 0x00, 0x00, 0x9C, 0x40};
    EXPECT_TRUE(std::equal(extended.begin(), extended.end(), buf.begin() + at)) << header;
    TBLIPTCInfoList back;
    ASSERT_TRUE(back.LoadFromStandardBuffer(buf.data(), static_cast<int32_t>(buf.size())));
    // Filling the list from a buffer must not count as an edit by the user.
    EXPECT_FALSE(back.UserChanged());
    const int32_t first = header ? 0 : 1;  // the record version comes back as an item
    // With the wrapper the total is 26 + 40009 + 10 = 40045 bytes, which is odd, so a pad byte
    // follows. The exact count also shows that the pad does not turn into an item.
    ASSERT_EQ(back.Count(), first + 2);
    EXPECT_EQ(Str(back.GetItemData(first), back.GetItemLength(first)), big);
    EXPECT_EQ(back.GetDataSet(first), 202);
    EXPECT_EQ(back.GetStrings(first + 1), "after");
  }
}

// A resource size with a 0x1C byte in it must not pass for the first dataset.
TEST(IPTCStandardBuffer, ResourceSizeHoldingTheTagByteStillLoads) {
  TBLIPTCInfoList list;
  list.AddStringItem(2, 120, std::string(0x1C05 - 5, 'q'));  // total 0x00001C05
  const std::vector<uint8_t> buf = list.SaveToStandardBuffer(true);
  // Bytes 22 to 25 hold 00 00 1C 05. A scan that began at this 0x1C would read record 5, dataset
  // 0x1C and, from the next bytes 02 78, a length of 632. The assertion makes sure the data really
  // has this trap.
  ASSERT_EQ(buf[24], 0x1C);
  TBLIPTCInfoList back;
  ASSERT_TRUE(back.LoadFromStandardBuffer(buf.data(), static_cast<int32_t>(buf.size())));
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.GetItemLength(0), 0x1C05 - 5);
}

// Every length is checked against what remains; the datasets before a bad
// one stay.
TEST(IPTCStandardBuffer, MalformedDatasetsStopTheScanWithinTheBuffer) {
  // Five header bytes and "ok": a complete dataset in front of each bad tail.
  const std::string good("\x1c\x02\x19\x00\x02ok", 7);
  struct Case {
    const char* what;
    std::string tail;
  };
  // Each tail announces more data than is left. For instance, the third claims 9 bytes with 2
  // remaining. The first two are negative when read as signed 32-bit numbers, so a plain "position
  // plus length is within the end" comparison would let them through.
  const Case cases[] = {
      {"4-byte length with only the high bit", std::string("\x1c\x02\x19\x80\x04\x80\x00\x00\x00zz", 11)},
      {"4-byte length of -2", std::string("\x1c\x02\x19\x80\x04\xff\xff\xff\xfezz", 11)},
      {"4-byte length past the end", std::string("\x1c\x02\x19\x80\x04\x00\x00\x00\x09zz", 11)},
      {"length bytes cut off", std::string("\x1c\x02\x19\x80\x04\x00", 6)},
      {"2-byte length past the end", std::string("\x1c\x02\x19\x00\x09zz", 7)},
      {"header without data", std::string("\x1c\x02\x19\x00\x00", 5)},
  };
  for (const Case& c : cases) {
    const std::string text = good + c.tail;
    // An exact-size copy, so that the sanitizers see any read past it.
    std::vector<uint8_t> buf(text.begin(), text.end());
    TBLIPTCInfoList list;
    // Loading still reports success, because the good dataset was read before the scan stopped.
    EXPECT_TRUE(list.LoadFromStandardBuffer(buf.data(), static_cast<int32_t>(buf.size()))) << c.what;
    ASSERT_EQ(list.Count(), 1) << c.what;
    EXPECT_EQ(list.GetStrings(0), "ok") << c.what;
  }
  // Buffers without a single usable dataset: a resource numbered 0x0405 instead of 0x0404, three
  // tag bytes too short for a dataset header, text without a tag, and a wrapper that breaks off
  // inside its header.
  const std::string none[] = {std::string("Photoshop 3.0\0" "8BIM\x04\x05", 20), std::string("\x1c\x1c\x1c", 3),
                              "no tag here", std::string("Photoshop 3.0\0" "8BIM\x04\x04\x00", 21)};
  for (const std::string& text : none) {
    std::vector<uint8_t> buf(text.begin(), text.end());
    TBLIPTCInfoList list;
    // Put in beforehand to show that a failed load empties the list too and does not leave the old
    // items behind.
    list.AddStringItem(2, 25, "cleared");
    EXPECT_FALSE(list.LoadFromStandardBuffer(buf.data(), static_cast<int32_t>(buf.size())));
    EXPECT_EQ(list.Count(), 0);
  }
}

TEST(IPTCStandardBuffer, ReadsWhatExiftoolWrites) {
  Folder f;
  TinyJpeg(f, "k.jpg");
  std::string log;
  // The += form adds a value to the list, so the file gets two separate keyword datasets, whose
  // order is checked below.
  ASSERT_TRUE(f.Run("exiftool -q -overwrite_original -IPTC:Keywords+=alpha -IPTC:Keywords+=beta "
                    "'-IPTC:Caption-Abstract=Hello world' k.jpg",
                    &log))
      << log;
  const std::vector<Bytes> app13 = oracle::JpegSegments(f.Read("k.jpg"), 0xED);
  ASSERT_EQ(app13.size(), 1u);
  const Bytes& seg = app13[0];

  // The whole segment, and the IPTC resource's data cut from it.
  const std::string text(seg.begin(), seg.end());
  const size_t res = text.find(std::string("8BIM\x04\x04", 6));
  ASSERT_NE(res, std::string::npos);
  // The offset 8 is made up of "8BIM" (4), the resource number (2) and an empty name padded to 2
  // bytes. The size is big-endian and the data starts right after it, at offset 12.
  const size_t size = (seg[res + 8] << 24) | (seg[res + 9] << 16) | (seg[res + 10] << 8) | seg[res + 11];
  const Bytes block(seg.begin() + res + 12, seg.begin() + res + 12 + size);
  // The loader has to accept both forms, with the Photoshop wrapper and as bare datasets, and give
  // the same items.
  for (const Bytes* buf : {&seg, &block}) {
    TBLIPTCInfoList list;
    ASSERT_TRUE(list.LoadFromStandardBuffer(buf->data(), static_cast<int32_t>(buf->size())));
    ASSERT_EQ(list.IndexOf(2, 25), 0);
    EXPECT_EQ(list.GetStrings(0), "alpha");
    EXPECT_EQ(list.GetDataSet(1), 25);
    EXPECT_EQ(list.GetStrings(1), "beta");
    EXPECT_EQ(list.GetStrings(list.IndexOf(2, 120)), "Hello world");
    // The record version may stand anywhere in the list, so it is looked up; its data is a
    // two-byte binary number and not text.
    const int32_t version = list.IndexOf(2, 0);
    ASSERT_GE(version, 0);
    EXPECT_EQ(list.GetItemLength(version), 2);
  }
}

TEST(IPTCStandardBuffer, ExiftoolReadsWhatWeWrite) {
  Folder f;
  const Bytes jpeg = TinyJpeg(f, "t.jpg");
  TBLIPTCInfoList list;
  list.AddStringItem(2, 25, "first");
  list.AddStringItem(2, 25, "second");
  list.AddStringItem(2, 105, "Headline");
  list.AddStringItem(2, 202, std::string(33000, 'c'));  // extended length
  const std::vector<uint8_t> buf = list.SaveToStandardBuffer(true);
  // The segment holds at most 65533 bytes; ours is well within.
  f.Write("ours.jpg", oracle::WithSegment(jpeg, 0xED, Bytes(buf.begin(), buf.end())));
  std::string out;
  ASSERT_TRUE(f.Run("exiftool -j -IPTC:Keywords -IPTC:Headline -IPTC:ObjectPreviewData ours.jpg", &out)) << out;
  // Two datasets with the same number come out as a JSON array in the order in which they were
  // added.
  EXPECT_NE(out.find(R"("Keywords": ["first","second"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("Headline": "Headline")"), std::string::npos) << out;
  EXPECT_NE(out.find("(Binary data 33000 bytes"), std::string::npos) << out;
  std::string warnings;
  ASSERT_TRUE(f.Run("exiftool -validate -warning -a ours.jpg", &warnings));
  // Only complaints that mention IPTC count; exiftool may have other remarks about so small a
  // JPEG.
  EXPECT_EQ(warnings.find("IPTC"), std::string::npos) << warnings;
}

// ---- XMP ------------------------------------------------------------------

class XMPPacket : public testing::Test {
protected:
  // Each test starts from fresh global settings, so nothing one test sets there reaches the next.
  void SetUp() override { bl::CreateGlobalSettings(); }
  void TearDown() override { bl::FreeGlobalSettings(); }
};

TEST_F(XMPPacket, ReadsExiftoolsPacket) {
  Folder f;
  TinyJpeg(f, "x.jpg");
  std::string log;
  ASSERT_TRUE(f.Run("exiftool -q -overwrite_original '-XMP-dc:Title=Tolvane title' x.jpg", &log)) << log;
  const Bytes* packet = nullptr;
  // The packet pointer refers to an element of this vector, so the vector must stay alive and
  // unchanged until the last use of the pointer.
  const std::vector<Bytes> app1 = oracle::JpegSegments(f.Read("x.jpg"), 0xE1);
  for (const Bytes& seg : app1)
    if (bl::FindXMPPacket(seg.data(), static_cast<int32_t>(seg.size())) != nullptr) packet = &seg;
  ASSERT_NE(packet, nullptr);
  bl::TIOParams params(nullptr);
  ASSERT_TRUE(bl::ReadXMPPacket(packet->data(), static_cast<int32_t>(packet->size()), params));
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(params.XMP_Info().rfind("<?xpacket begin=", 0), 0u) << params.XMP_Info();
  EXPECT_NE(params.XMP_Info().find("Tolvane title"), std::string::npos);
  // Everything after the 28-character signature and its zero is taken, with nothing trimmed from
  // the end.
  EXPECT_EQ(params.XMP_Info().size(), packet->size() - 29);
}

TEST_F(XMPPacket, ExiftoolReadsTheBuiltPacket) {
  Folder f;
  const Bytes jpeg = TinyJpeg(f, "t.jpg");
  bl::TIOParams params(nullptr);
  params.SetXMP_Info(
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
      "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Built here</rdf:li></rdf:Alt></dc:title>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
  const std::vector<uint8_t> packet = bl::BuildXMPPacket(params);
  // The packet is the 29-byte signature and the text, with no terminator added.
  ASSERT_EQ(packet.size(), 29 + params.XMP_Info().size());
  EXPECT_EQ(Str(packet.data(), 29), std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  f.Write("ours.jpg", oracle::WithSegment(jpeg, 0xE1, Bytes(packet.begin(), packet.end())));
  std::string out;
  ASSERT_TRUE(f.Run("exiftool -j -XMP:Title ours.jpg", &out)) << out;
  EXPECT_NE(out.find(R"("Title": "Built here")"), std::string::npos) << out;
}

TEST_F(XMPPacket, SignatureIsComparedOnItsStemAndTheZeroSoughtWithinLength) {
  // Another version after the stem still counts.
  const std::string other = std::string("http://ns.adobe.com/xap/2.0/\0", 29) + "<p/>";
  // The result points into the caller's own buffer, at the first byte after the signature's zero,
  // so it is valid only as long as that buffer.
  EXPECT_EQ(bl::FindXMPPacket(other.data(), static_cast<int32_t>(other.size())),
            reinterpret_cast<const uint8_t*>(other.data()) + 29);
  const std::string wrong = std::string("http://ns.adobe.com/xmp/1.0/\0", 29) + "<p/>";
  EXPECT_EQ(bl::FindXMPPacket(wrong.data(), static_cast<int32_t>(wrong.size())), nullptr);
  // The zero lies just past Length: not found, and nothing beyond is read.
  const std::string noZero = std::string("http://ns.adobe.com/xap/1.0/xx\0", 31);
  // The zero is at index 30 while a length of 30 covers indexes 0 to 29.
  EXPECT_EQ(bl::FindXMPPacket(noZero.data(), 30), nullptr);
  // The signature and its zero fit in 29 bytes, but no packet byte follows them.
  EXPECT_EQ(bl::FindXMPPacket(other.data(), 29), nullptr);  // too short
  bl::TIOParams params(nullptr);
  // A value set beforehand shows that a refused packet leaves the field as it was.
  params.SetXMP_Info("kept");
  EXPECT_FALSE(bl::ReadXMPPacket(noZero.data(), 30, params));
  EXPECT_EQ(params.XMP_Info(), "kept");
}

// The "Exif" text ends at the first zero or at Length, whichever comes first.
TEST_F(XMPPacket, ExifTextIsReadWithinLength) {
  struct Case {
    std::string bytes;
    int32_t length;
    bool exif;
  };
  // "Exif" counts with or without zeros after it. Extra letters, a length that cuts the word
  // short, and a zero inside it all fail.
  const Case cases[] = {
      {std::string("Exif\0\0", 6), 6, true}, {"Exif", 4, true},  {"Exifx", 5, false},
      {"Exif", 3, false},                   {"Exi", 3, false},   {std::string("Ex\0f", 4), 4, false},
  };
  for (const Case& c : cases) {
    const Bytes exact(c.bytes.begin(), c.bytes.begin() + c.length);  // nothing readable past Length
    EXPECT_EQ(bl::IsEXIFMarkerData(exact.data(), c.length), c.exif) << c.bytes;
    // The accepted samples hold nothing after the mark, so parsing is tried only on the refused
    // ones, which must also leave the parameters without EXIF data.
    if (c.exif) continue;
    bl::TIOParams params(nullptr);
    EXPECT_FALSE(bl::ParseEXIFBlock(exact.data(), c.length, params, true)) << c.bytes;
    EXPECT_FALSE(params.EXIF_HasEXIFData());
  }
}

// ---- Orientation ------------------------------------------------------------

struct Rgb {
  int32_t Width = 0, Height = 0;
  Bytes Data;  // R, G, B rows top-down
  // Width and height take part in the comparison, so a picture with the right bytes but its sides
  // the wrong way round still differs.
  bool operator==(const Rgb&) const = default;
};

Bytes ToPpm(const Rgb& Image) {
  const std::string head = "P6\n" + std::to_string(Image.Width) + " " + std::to_string(Image.Height) + "\n255\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), Image.Data.begin(), Image.Data.end());
  return out;
}

// Reads a binary PPM and returns false for anything else, including a header with comment lines,
// since a '#' is not a digit. Image may already be filled when the result is false, so check the
// result first.
bool FromPpm(const Bytes& File, Rgb& Image) {
  const std::string text(File.begin(), File.end());
  size_t p = 0;
  std::vector<int> numbers;
  if (text.rfind("P6", 0) != 0) return false;
  p = 2;
  while (numbers.size() < 3) {
    while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) ++p;
    int v = 0;
    if (p >= text.size() || !isdigit(static_cast<unsigned char>(text[p]))) return false;
    while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) v = v * 10 + (text[p++] - '0');
    numbers.push_back(v);
  }
  // Exactly one whitespace byte separates the header from the pixels. Skipping more would swallow
  // pixel bytes that happen to be 10 or 32.
  ++p;
  Image.Width = numbers[0];
  Image.Height = numbers[1];
  Image.Data.assign(File.begin() + static_cast<std::ptrdiff_t>(p), File.end());
  // A 5 x 3 picture must leave exactly 45 bytes; missing or surplus data is refused.
  return numbers[2] == 255 && Image.Data.size() == 3u * Image.Width * Image.Height;
}

Rgb FromBitmap(bl::TBLBitmap& Bitmap) {
  Rgb image{Bitmap.Width(), Bitmap.Height(), {}};
  for (int32_t y = 0; y < image.Height; ++y) {
    // Needs a 24-bit bitmap, whose pixels are stored blue, green, red. Each row is fetched by its
    // own pointer, so padding at the end of rows plays no part.
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < image.Width; ++x) image.Data.insert(image.Data.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  return image;
}

// Each orientation turns the stored picture upright as ImageMagick's own
// operation does; every pixel differs, so any misplaced one shows.
TEST(EXIFOrientation, MatchesImageMagickForEveryOrientation) {
  // The sides differ, so a missing exchange of width and height shows. Red is 16 * i, at most 224,
  // and is already different for each of the 15 pixels.
  Rgb source{5, 3, {}};
  for (int32_t i = 0; i < 15; ++i)
    source.Data.insert(source.Data.end(), {static_cast<uint8_t>(16 * i), static_cast<uint8_t>(255 - 9 * i),
                                           static_cast<uint8_t>(i * i)});
  Folder f;
  f.Write("in.ppm", ToPpm(source));
  // Indexed by orientation. 1 is upright, and 0 and 9 lie outside the defined range, so all three
  // must leave the picture alone. Entries 5 to 8 turn the 5 x 3 picture into 3 x 5.
  const char* operations[] = {"", "", "-flop", "-rotate 180", "-flip", "-transpose", "-rotate 90", "-transverse",
                              "-rotate 270", ""};
  for (int32_t orientation = 0; orientation <= 9; ++orientation) {
    std::string log;
    ASSERT_TRUE(f.Run(std::string("convert in.ppm ") + operations[orientation] + " out.ppm", &log)) << log;
    Rgb want;
    ASSERT_TRUE(FromPpm(f.Read("out.ppm"), want));
    bl::TBLBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(5, 3, bl::bl24RGB, 0, 255));
    for (int32_t y = 0; y < 3; ++y) {
      auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
      // The channels are mirrored from red-first to blue-first. For x = 1, y = 2 the pixel is
      // number 11, and its byte 0 comes from index 33 + 2 = 35, the blue value.
      for (int32_t x = 0; x < 5; ++x)
        for (int c = 0; c < 3; ++c) row[3 * x + c] = source.Data[3 * (5 * y + x) + 2 - c];
    }
    bl::ApplyEXIFOrientation(bitmap, orientation);
    EXPECT_EQ(FromBitmap(bitmap), want) << "orientation " << orientation;
  }
}

// ---- Embedded TIFF header -----------------------------------------------------

int64_t Find(const Bytes& Data, int64_t Start = 0) {
  bl::TBLMemStream stream(Data.data(), static_cast<int64_t>(Data.size()));
  stream.SetPosition(Start);
  const int64_t found = bl::FindTIFFHeader(stream);
  // The search has to put the stream back where it was, whether or not it finds a header. The
  // offset it returns counts from the beginning of the stream and not from Start.
  EXPECT_EQ(stream.Position(), Start);
  return found;
}

// "II", 42, first IFD at 8 (from the header), one entry.
const Bytes kStrayHeader = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};

TEST(FindTIFFHeader, PrefersTheHeaderAfterExifToAnEarlierStrayOne) {
  Folder f;
  TinyJpeg(f, "e.jpg");
  std::string log;
  ASSERT_TRUE(f.Run("exiftool -q -overwrite_original -Artist=Tolvane -Orientation#=6 e.jpg", &log)) << log;
  const Bytes jpeg = f.Read("e.jpg");
  // A comment before everything else, with a header-like stray beyond the
  // first 128 positions.
  Bytes comment(300, 0);
  std::copy(kStrayHeader.begin(), kStrayHeader.end(), comment.begin() + 200);
  const Bytes file = oracle::WithSegment(jpeg, 0xFE, comment);
  const std::string text(file.begin(), file.end());
  const size_t exif = text.find(std::string("Exif\0\0", 6));
  ASSERT_NE(exif, std::string::npos);
  // Confirms that the stray header in the 300-byte comment really comes before the EXIF mark, as
  // the test needs.
  ASSERT_GT(exif, 300u);
  EXPECT_EQ(Find(file), static_cast<int64_t>(exif + 6));

  // Without the EXIF segment the stray is all there is.
  const Bytes strayOnly = oracle::WithSegment(TinyJpeg(f, "plain.jpg"), 0xFE, comment);
  // Two bytes of start marker, four of segment marker and length, then 200 bytes into the comment:
  // 206.
  EXPECT_EQ(Find(strayOnly), 2 + 4 + 200);
  EXPECT_EQ(Find(TinyJpeg(f, "plain.jpg")), -1);
}

TEST(FindTIFFHeader, ScansFromThePositionAndAcrossBlockSeams) {
  // A header within the first 128 positions of the current position.
  Bytes near(1000, 0);
  // From position 400, offset 527 is the last of the first 128 positions (400 to 527). From 600
  // the header lies behind the search and must not be found.
  std::copy(kStrayHeader.begin(), kStrayHeader.end(), near.begin() + 527);
  EXPECT_EQ(Find(near, 400), 527);
  EXPECT_EQ(Find(near, 600), -1);

  // "Exif\0" straddling the end of the first 128 KB block.
  Bytes big(300000, 'x');
  // 128 KB is 131072, so "Exi" ends the first block and "f" with its zeros opens the second. A
  // search that looked at each block separately would miss the mark.
  const int64_t exif = 131069;
  const Bytes mark = {'E', 'x', 'i', 'f', 0, 0};
  std::copy(mark.begin(), mark.end(), big.begin() + exif);
  std::copy(kStrayHeader.begin(), kStrayHeader.end(), big.begin() + exif + 6);
  EXPECT_EQ(Find(big), exif + 6);

  // Headers that fail a test: magic, offset beyond the stream, no entries.
  for (const Bytes& bad : {Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 1, 0}, Bytes{'M', 'M', 0, 42, 0x7F, 0, 0, 0, 0, 1},
                           Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}}) {
    // The other bytes are zero and cannot form a header themselves. The second sample's big-endian
    // offset is 0x7F000000, far beyond these 400 bytes.
    Bytes data(400, 0);
    std::copy(bad.begin(), bad.end(), data.begin() + 10);
    EXPECT_EQ(Find(data), -1);
  }
  EXPECT_EQ(Find(Bytes{'I', 'I', 42, 0, 8}), -1);  // shorter than a header
}

// ---- PDF page count -----------------------------------------------------------

int32_t Pages(const std::string& Text, int64_t Start = 0) {
  bl::TBLMemStream stream(Text.data(), static_cast<int64_t>(Text.size()));
  stream.SetPosition(Start);
  const int32_t n = bl::CountPDFPages(stream, "");
  EXPECT_EQ(stream.Position(), Start);
  return n;
}

TEST(CountPDFPages, TextScanFindsTheRootOfThePageTree) {
  struct Case {
    const char* text;
    int32_t pages;
  };
  // A node with a /Parent is only a branch, so 7 wins over 4, and the /Count of another dictionary
  // type is ignored. The order of the keys, line breaks and a missing space before the closing
  // brackets make no difference. No count or no closing gives 0.
  const Case cases[] = {
      {"%PDF-1.4\n1 0 obj << /Type /Pages /Kids [3 0 R] /Count 12 >> endobj", 12},
      {"<< /Type /Pages /Parent 1 0 R /Count 4 >> << /Type /Catalog >> << /Type /Pages /Count 7 >>", 7},
      {"<< /Type /Outlines /Count 3 >> << /Count 5 /Type /Pages >>", 5},
      {"<<\n/Type /Pages\n/Kids [ 3 0 R ]\n/Count 2\n>>", 2},
      {"<< /Type /Pages /Count 9>>", 9},
      {"<< /Type /Pages /Kids [] >>", 0},
      {"no dictionary at all", 0},
      {"<< /Type /Pages /Count 3", 0},  // never closed
  };
  for (const Case& c : cases) EXPECT_EQ(Pages(c.text), c.pages) << c.text;
  // Counted from the start whatever the position.
  EXPECT_EQ(Pages("<< /Type /Pages /Count 6 >>", 10), 6);
}

// The engine answers for the documents it opens and -1 for those it
// cannot; a plug-in reader's count comes from its parameter read (none is
// registered here: 0), and without a reader row the plug-in's own counter
// has nothing behind it.
TEST(CountPDFPages, EngineRoads) {
  bl::CreateGlobalSettings();
  bl::TBLImagingServices services;
  bool library = true;
  int32_t readerRow = 9222;
  // The lambdas refer to the local variables library and readerRow, which lets the test switch
  // roads later. It also means the services must be reset before those locals go out of scope.
  services.Loaders[bl::blpiPDFium].Load = [&library](bool, bool) {
    if (library) bl::SetPlugInActive(bl::blpiPDFium, true);
    return library;
  };
  services.HasFileFormatRow = [&readerRow](int32_t FileType) { return FileType == readerRow; };
  bl::SetImagingServices(services);
  const std::string pdf = "<< /Type /Pages /Count 12 >>";
  bl::TBLMemStream stream(pdf.data(), static_cast<int64_t>(pdf.size()));
  stream.SetPosition(3);
  // The bytes are no real document, so the engine cannot open them. The answer is -1 and not the
  // 12 that the text scan would find.
  EXPECT_EQ(bl::CountPDFPages(stream, "pw"), -1);
  EXPECT_EQ(stream.Position(), 3);
  library = false;
  // The settings are built anew so that the next count starts from fresh ones, this time with a
  // loader that refuses.
  bl::FreeGlobalSettings();
  bl::CreateGlobalSettings();
  EXPECT_EQ(bl::CountPDFPages(stream, ""), 0);
  EXPECT_EQ(stream.Position(), 3);
  // From here on the lookup knows only row 8196 and no longer 9222, which leads to the legacy
  // counter and its exception.
  readerRow = 8196;
  EXPECT_EQ(testsupport::MessageOf([&] { bl::CountPDFPages(stream, ""); }),
            "The legacy PDF plug-in is not available in this build");
  // With the native engine chosen, the same bytes go through the text scan, which reads the 12.
  bl::BLGlobalSettings()->SetPDFEngine(bl::blenNative);
  EXPECT_EQ(bl::CountPDFPages(stream, ""), 12);
  bl::ResetImagingServices();
  bl::FreeGlobalSettings();
}

TEST(CountPDFPages, FileFormOpensTheFile) {
  Folder f;
  const std::string pdf = "%PDF-1.4\n<< /Type /Pages /Count 3 >>";
  f.Write("a.pdf", Bytes(pdf.begin(), pdf.end()));
  EXPECT_EQ(bl::CountPDFFilePages(f.File("a.pdf"), ""), 3);
  // A file that cannot be opened raises; it is not reported as 0 or -1 pages.
  EXPECT_THROW(bl::CountPDFFilePages(f.File("missing.pdf"), ""), vcl::EFOpenError);
}

// ---- VCL bitmap palette -----------------------------------------------------------

TEST(CopyTBitmapPalette, TakesTheColourTableOfAnEightBitBitmap) {
  vcl::TBitmap source;
  source.SetPixelFormat(vcl::pf8bit);
  source.SetSize(2, 2);
  gdi::RGBQUAD table[3];
  // RGBQUAD holds blue, green, red and a reserved byte in that order. The three ranges differ, so
  // swapped channels would show below.
  for (int i = 0; i < 3; ++i) table[i] = gdi::RGBQUAD{static_cast<uint8_t>(10 + i), static_cast<uint8_t>(20 + i),
                                                       static_cast<uint8_t>(30 + i), 0};
  ASSERT_EQ(gdi::SetDIBColorTable(source.Canvas()->Handle(), 0, 3, table), 3u);
  bl::TBLBitmap dest;
  ASSERT_TRUE(dest.Allocate(2, 2, bl::bl8p, 0, 255));
  bl::CopyTBitmapPalette(source, dest);
  for (int i = 0; i < 3; ++i) {
    const bl::TRGB c = dest.GetPalette(i);
    EXPECT_EQ(c.b, 10 + i);
    EXPECT_EQ(c.g, 20 + i);
    EXPECT_EQ(c.r, 30 + i);
  }
  // Another destination format is left alone.
  bl::TBLBitmap gray;
  ASSERT_TRUE(gray.Allocate(2, 2, bl::bl8g, 0, 255));
  const bl::TRGB before = gray.GetPalette(1);
  bl::CopyTBitmapPalette(source, gray);
  EXPECT_EQ(gray.GetPalette(1).r, before.r);
}

}  // namespace
