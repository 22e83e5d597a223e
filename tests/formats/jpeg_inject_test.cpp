// Replacing EXIF and IPTC in a JPEG without recompressing it, and the
// save's marker preparation: what is placed where, what is kept, and that
// the entropy-coded data passes byte for byte.
#include <gtest/gtest.h>

#include "formats/codecs/jpeg_markers.h"
#include "io/pelmora_io.h"
#include "params/exif_block.h"
#include "params/metadata.h"
#include "tests/formats/jpeg_writer_support.h"

using namespace bl;
using namespace jpegwtest;
using testsupport::ScratchFolder;

namespace {

// Assembles small JPEGs by hand from one cached base image and chosen APPn segments, runs the EXIF
// and IPTC injectors or the save's marker preparation on them, and compares the marker layout, the
// payloads and the bytes from SOS on. The helpers build inputs in layers: resources go into a
// Photoshop block, the block into a segment, and segments into a file. The injector wrappers
// return the success flag together with what was written, so that a failing case can show the
// output stayed empty. The later tests work on the marker list of the parameters instead and end
// with real saves. Some tests run exiftool.
const std::vector<uint8_t>& Base() {
  static const std::vector<uint8_t> base = [] {
    ScratchFolder folder;
    return jpegtest::CJpeg(folder, jpegtest::TestPicture(40, 24), "-quality 80 -restart 1");
  }();
  return base;
}

// SOI, the given segments, then the base file from its first segment
// after the JFIF header on.
std::vector<uint8_t> Build(const std::vector<std::vector<uint8_t>>& Segs) {
  const std::vector<uint8_t>& b = Base();
  std::vector<uint8_t> j{0xFF, 0xD8};
  for (const auto& s : Segs) j.insert(j.end(), s.begin(), s.end());
  // The segment length is big-endian at offsets 4 and 5 and counts its own two bytes but not the
  // marker. A usual JFIF header has length 16, which makes this 20. The base file must therefore
  // start with SOI directly followed by APP0.
  const size_t after = 4 + ((size_t(b[4]) << 8) | b[5]);  // past SOI and APP0
  j.insert(j.end(), b.begin() + static_cast<std::ptrdiff_t>(after), b.end());
  return j;
}

// Cuts the whole APP0 segment, marker and length included, out of the base file, so that a test
// can hand it back to Build or leave it out.
std::vector<uint8_t> Jfif() {
  const std::vector<uint8_t>& b = Base();
  return std::vector<uint8_t>(b.begin() + 2, b.begin() + 4 + ((b[4] << 8) | b[5]));
}

std::vector<uint8_t> Xmp() {
  // The explicit count keeps the zero byte inside the literal, where the string would otherwise
  // end. 28 characters of identifier, the zero and 37 characters of packet make 66, so a change to
  // the text must change the count too.
  return SegmentBytes(0xE1, Bytes(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x='adobe:ns:meta/'/>", 66)));
}

// Returns a complete APP1 segment. Tests that feed a marker list skip its first four bytes, marker
// and length, because the list takes the payload alone.
std::vector<uint8_t> OldExif() {
  TIOParams p(nullptr);
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_Make("OldMake");
  return SegmentBytes(0xE1, BuildEXIFBlock(p, true));
}

// A Photoshop resource: "8BIM", id, Pascal name padded to even, size, data padded.
std::vector<uint8_t> Resource(uint16_t Id, const std::string& Name, const std::vector<uint8_t>& Data) {
  // Length byte and name are padded as a pair. Signature and id take six bytes, so the parity of
  // the whole vector is that of the pair: an empty name gives 7 bytes and one pad, "a" gives 8 and
  // none, "ab" gives 9 and one pad. The single length byte limits a name to 255 characters.
  std::vector<uint8_t> r{'8', 'B', 'I', 'M', static_cast<uint8_t>(Id >> 8), static_cast<uint8_t>(Id),
                         static_cast<uint8_t>(Name.size())};
  r.insert(r.end(), Name.begin(), Name.end());
  if (r.size() % 2 != 0) r.push_back(0);
  // The stored size is that of the data without its pad byte, so a reader has to round it up to
  // find the next resource.
  const auto n = static_cast<uint32_t>(Data.size());
  r.insert(r.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)});
  r.insert(r.end(), Data.begin(), Data.end());
  if (r.size() % 2 != 0) r.push_back(0);
  return r;
}

std::vector<uint8_t> Photoshop(const std::vector<std::vector<uint8_t>>& Resources) {
  // The count of 14 includes the closing zero, which is part of the identifier. The result is a
  // bare payload: it needs SegmentBytes around it for a file, but goes into a marker list as it
  // is.
  std::vector<uint8_t> b = Bytes(std::string("Photoshop 3.0\0", 14));
  for (const auto& r : Resources) b.insert(b.end(), r.begin(), r.end());
  return b;
}

std::vector<uint8_t> ResolutionData() {
  // Two groups of eight bytes, horizontal and then vertical. Each starts with a 16.16 fixed-point
  // value, so 0, 0x48, 0, 0 is 72.0, the number the exiftool test expects back.
  return std::vector<uint8_t>{0, 0x48, 0, 0, 0, 1, 0, 1, 0, 0x48, 0, 0, 0, 1, 0, 1};
}

std::vector<uint8_t> IptcData(const std::string& Keyword) {
  // Record 2, dataset 25 is the same pair the tests pass to AddStringItem. The length has two
  // bytes and the high one is fixed at 0, so a keyword may have at most 255 bytes.
  std::vector<uint8_t> d{0x1C, 2, 25, 0, static_cast<uint8_t>(Keyword.size())};
  d.insert(d.end(), Keyword.begin(), Keyword.end());
  return d;
}

struct TInjected {
  bool Ok = false;
  std::vector<uint8_t> Bytes;
};

TInjected InjectEXIF(const std::vector<uint8_t>& In, TIOParams& P) {
  vcl::TMemoryStream in, out;
  in.WriteBuffer(In.data(), static_cast<int64_t>(In.size()));
  // Writing leaves the position at the end of the stream; without the rewind the injector would
  // find no input.
  in.SetPosition(0);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  TInjected r;
  r.Ok = InjectEXIFIntoJPEG(in, out, P, progress);
  r.Bytes = StreamBytes(out);
  return r;
}

TInjected InjectIPTC(const std::vector<uint8_t>& In, TBLIPTCInfoList& List) {
  vcl::TMemoryStream in, out;
  in.WriteBuffer(In.data(), static_cast<int64_t>(In.size()));
  in.SetPosition(0);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  TInjected r;
  r.Ok = InjectIPTCIntoJPEG(in, out, List, progress);
  r.Bytes = StreamBytes(out);
  return r;
}

// Each segment as "code:first bytes" for readable comparisons.
std::vector<std::string> Layout(const std::vector<uint8_t>& J) {
  std::vector<std::string> out;
  for (const TSeg& s : Segments(J)) {
    // Codes below 0xE0, such as DQT, SOF, DHT and SOS, are left out, so the expected lists need to
    // name just the application segments.
    if (s.Code < 0xE0) continue;
    char code[8];
    std::snprintf(code, sizeof code, "%02X", s.Code);
    std::string head;
    // Stops at the first control byte or after four characters. An EXIF payload has zeros after
    // its signature and gives "Exif"; an XMP payload gives "http".
    for (size_t i = 0; i < s.Data.size() && i < 4 && s.Data[i] >= 0x20; ++i) head += char(s.Data[i]);
    out.push_back(std::string(code) + ":" + head);
  }
  return out;
}

TEST(JpegInjectEXIF, PlacesTheNewBlockAndDropsOldOnes) {
  struct Case {
    const char* Name;
    std::vector<std::vector<uint8_t>> Segs;
    bool HasExif;
    bool Ok;
    std::vector<std::string> Layout;
  };
  // The new block comes right after APP0 if there is one, and after XMP if the file starts with
  // that. With neither APP0 nor APP1 the EXIF injector refuses, while the IPTC injector is
  // expected to accept the same input.
  const Case cases[] = {
      {"app0-old-exif-xmp", {Jfif(), OldExif(), Xmp()}, true, true, {"E0:JFIF", "E1:Exif", "E1:http"}},
      {"no-exif-data-removes-old", {Jfif(), OldExif(), Xmp()}, false, true, {"E0:JFIF", "E1:http"}},
      {"app1-first", {Xmp(), OldExif()}, true, true, {"E1:http", "E1:Exif"}},
      {"no-app0-no-app1", {}, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> in = Build(c.Segs);
    TIOParams p(nullptr);
    p.SetEXIF_HasEXIFData(c.HasExif);
    // The make is set even where the flag is false, so that case shows that a filled field without
    // the flag writes no block.
    p.SetEXIF_Make("NewMake");
    const TInjected r = InjectEXIF(in, p);
    EXPECT_EQ(r.Ok, c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(Layout(r.Bytes), c.Layout);
    EXPECT_EQ(FromSOS(r.Bytes), FromSOS(in));
    for (const TSeg& s : Segments(r.Bytes)) {
      // XMP shares the code 0xE1, so the signature decides what is parsed. Where no EXIF is
      // expected nothing passes this line, and the layout comparison has already covered its
      // absence.
      if (s.Code != 0xE1 || !StartsWith(s.Data, "Exif", 4)) continue;
      TIOParams back(nullptr);
      ASSERT_TRUE(ParseEXIFBlock(s.Data.data(), static_cast<int32_t>(s.Data.size()), back, true));
      EXPECT_EQ(back.EXIF_Make(), "NewMake");
    }
  }
}

// exiftool finds the EXIF of a JPEG complete, ComponentsConfiguration
// included, and reads what was written.
TEST(JpegInjectEXIF, ExiftoolValidatesTheBlock) {
  ScratchFolder folder;
  TIOParams p(nullptr);
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_Make("NewMake");
  p.SetEXIF_DateTime("2024:01:02 03:04:05");
  const TInjected r = InjectEXIF(Build({Jfif()}), p);
  ASSERT_TRUE(r.Ok);
  folder.Write("e.jpg", r.Bytes);
  std::string out;
  folder.Run("exiftool -validate -warning -error -a e.jpg", &out);
  // The first letter is left off so that "Error" and "error" both match. The run's own result is
  // not asserted; the verdict is read from the output.
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  EXPECT_EQ(out.find("ComponentsConfiguration"), std::string::npos) << out;
  // Three -s options print bare values, one per line and in the order asked for, which makes an
  // exact comparison possible.
  ASSERT_TRUE(folder.Run("exiftool -s -s -s -ComponentsConfiguration -Make e.jpg", &out));
  EXPECT_EQ(out, "Y, Cb, Cr, -\nNewMake\n");
}

// A block that cannot fit one segment (even without its thumbnail) fails
// before anything is written: the old EXIF is not lost for nothing.
TEST(JpegInjectEXIF, ATooLargeBlockFailsAndWritesNothing) {
  TIOParams p(nullptr);
  p.SetEXIF_HasEXIFData(true);
  // A segment length has 16 bits and includes itself, which leaves 65533 bytes for the payload.
  // The comment alone exceeds that, so dropping a thumbnail cannot help.
  p.SetEXIF_UserComment(std::string(40000, 'x'));  // 80000 bytes of UTF-16
  const TInjected r = InjectEXIF(Build({Jfif(), OldExif()}), p);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Bytes.empty());
}

TEST(JpegInjectIPTC, PlacesTheRecordsAndKeepsOtherResources) {
  // The two-character name forces a pad byte, so keeping this resource also exercises the step
  // across a padded name.
  const std::vector<uint8_t> resolution = Resource(1005, "ab", ResolutionData());
  const std::vector<uint8_t> oldIptc = Resource(1028, "", IptcData("old"));
  struct Case {
    const char* Name;
    std::vector<std::vector<uint8_t>> Segs;
    bool Empty;
    std::vector<std::string> Layout;
    bool KeepsResolution;
  };
  // The old records stand once behind and once before the resolution resource. An empty list
  // removes them, and the segment goes too only when no other resource is left in it. Without any
  // APPn the new segment is put in front of the DQT.
  const Case cases[] = {
      {"after-app1", {Jfif(), Xmp()}, false, {"E0:JFIF", "E1:http", "ED:Phot"}, false},
      {"replaces-iptc-only", {Jfif(), SegmentBytes(0xED, Photoshop({resolution, oldIptc}))}, false,
       {"E0:JFIF", "ED:Phot"}, true},
      {"empty-list-keeps-other-resources", {Jfif(), SegmentBytes(0xED, Photoshop({oldIptc, resolution}))}, true,
       {"E0:JFIF", "ED:Phot"}, true},
      {"empty-list-drops-iptc-only-segment", {Jfif(), SegmentBytes(0xED, Photoshop({oldIptc}))}, true, {"E0:JFIF"},
       false},
      {"before-dqt-without-appn", {}, false, {"ED:Phot"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> in = Build(c.Segs);
    TBLIPTCInfoList list;
    if (!c.Empty) list.AddStringItem(2, 25, "newkeyword");
    const TInjected r = InjectIPTC(in, list);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(Layout(r.Bytes), c.Layout);
    EXPECT_EQ(FromSOS(r.Bytes), FromSOS(in));
    for (const TSeg& s : Segments(r.Bytes)) {
      if (s.Code != 0xED) continue;
      const std::string data(s.Data.begin(), s.Data.end());
      EXPECT_EQ(data.find("old"), std::string::npos);
      EXPECT_EQ(data.find("newkeyword") != std::string::npos, !c.Empty);
      // The complete resource is searched for, with header, padded name, size and data, so a kept
      // resource must be identical byte for byte.
      const std::string res(resolution.begin(), resolution.end());
      EXPECT_EQ(data.find(res) != std::string::npos, c.KeepsResolution);
    }
  }
}

// Records that cannot fit one segment are refused, never written with a
// wrapped length.
TEST(JpegInjectIPTC, ATooLargeBlockFailsAndWritesNothing) {
  TBLIPTCInfoList list;
  // Cut to 16 bits, 70000 would read 70000 - 65536 = 4464, a plausible but wrong length.
  list.AddStringItem(2, 120, std::string(70000, 'c'));
  const TInjected r = InjectIPTC(Build({Jfif()}), list);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Bytes.empty());
}

TEST(JpegInjectIPTC, ExiftoolReadsTheRecords) {
  ScratchFolder folder;
  TBLIPTCInfoList list;
  // Both entries share record and dataset and must both survive, so adding does not replace. The
  // 72 comes from resource 1005, which has to stay readable beside the new records.
  list.AddStringItem(2, 25, "alpha");
  list.AddStringItem(2, 25, "beta");
  const TInjected r = InjectIPTC(Build({Jfif(), SegmentBytes(0xED, Photoshop({Resource(1005, "", ResolutionData())}))}), list);
  ASSERT_TRUE(r.Ok);
  folder.Write("i.jpg", r.Bytes);
  std::string out;
  ASSERT_TRUE(folder.Run("exiftool -s -s -s -IPTC:Keywords -XResolution i.jpg", &out));
  EXPECT_EQ(out, "alpha, beta\n72\n");
}

// Fill bytes before markers are legal and pass; bad markers, cut segments
// and data that is no JPEG fail.
TEST(JpegInject, MarkerWalkAcceptsFillsAndRefusesDamage) {
  std::vector<uint8_t> filled = Build({Jfif()});
  // Fills before the first DQT and before EOI.
  const std::vector<uint8_t> plain = filled;
  // Offset 2 plus the APP0 segment is where the first DQT marker begins, so the two bytes land
  // directly before its own 0xFF.
  filled.insert(filled.begin() + 2 + static_cast<std::ptrdiff_t>(Jfif().size()), {0xFF, 0xFF});
  filled.insert(filled.end() - 2, {0xFF, 0xFF, 0xFF});
  struct Case {
    const char* Name;
    std::vector<uint8_t> In;
    bool Ok;
  };
  std::vector<uint8_t> badCode = plain;
  badCode.insert(badCode.begin() + 2, {0xFF, 0x05});
  // Ten bytes hold SOI, the APP0 marker, its length and four bytes of data, while the length
  // announces more.
  std::vector<uint8_t> cut(plain.begin(), plain.begin() + 10);
  std::vector<uint8_t> shortLength = plain;
  // Offsets 4 and 5 are the APP0 length, since Build got that segment first. A length counts its
  // own two bytes, so 1 is impossible: taking off the two would leave a payload of -1 bytes.
  shortLength[4] = 0;
  shortLength[5] = 1;
  const Case cases[] = {
      {"fills", filled, true},
      {"bad-code", badCode, false},
      {"cut-segment", cut, false},
      {"length-below-2", shortLength, false},
      {"garbage", Bytes("this is no jpeg at all"), false},
      // Without SOI nothing counts as a JPEG, not even a lone EXIF segment.
      {"no-soi", std::vector<uint8_t>(plain.begin() + 2, plain.end()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParams p(nullptr);
    p.SetEXIF_HasEXIFData(true);
    const TInjected e = InjectEXIF(c.In, p);
    EXPECT_EQ(e.Ok, c.Ok);
    TBLIPTCInfoList list;
    list.AddStringItem(2, 25, "k");
    const TInjected i = InjectIPTC(c.In, list);
    EXPECT_EQ(i.Ok, c.Ok);
    if (c.Ok) {
      EXPECT_EQ(FromSOS(e.Bytes), FromSOS(c.In));
      EXPECT_EQ(FromSOS(i.Bytes), FromSOS(c.In));
    }
  }
}

// ---- The save's marker preparation

TEST(JpegMarkerPreparation, ResolutionResourceAfterAPaddedName) {
  // Names of 0 and 2 characters need a pad byte, those of 1 and 3 do not. The data thus starts 12,
  // 12, 14 and 14 bytes into the resource, and a wrong padding rule would patch the wrong bytes.
  for (const std::string name : {"", "a", "ab", "abc"}) {
    SCOPED_TRACE(name);
    TIOParams p(nullptr);
    const std::vector<uint8_t> block = Photoshop({Resource(1005, name, ResolutionData())});
    p.JPEG_MarkerList()->AddMarker(0xED, block.data(), static_cast<uint16_t>(block.size()));
    p.SetDpiX(150);
    p.SetDpiY(200);
    ASSERT_TRUE(PrepareJPEGMarkers(p));
    const uint8_t* d = p.JPEG_MarkerList()->GetMarkerData(0);
    // This has to stop the test on a mismatch, because the comparisons below read up to the end of
    // the original size.
    ASSERT_EQ(p.JPEG_MarkerList()->GetMarkerLength(0), block.size());
    // The 16 data bytes are an even count, so no pad follows and they end the block. Without a
    // name the block has 14 + 8 + 4 + 16 = 42 bytes and the data starts at 26; with "ab" it has 44
    // and starts at 28.
    const size_t at = block.size() - 16;
    const std::vector<uint8_t> expected{0, 150, 0, 0, 0, 1, 0, 1, 0, 200, 0, 0, 0, 1, 0, 1};
    EXPECT_EQ(std::vector<uint8_t>(d + at, d + at + 16), expected);
    EXPECT_EQ(std::vector<uint8_t>(d, d + at), std::vector<uint8_t>(block.begin(), block.begin() + at));
  }
}

TEST(JpegMarkerPreparation, ChangedIptcReplacesOnlyItsResource) {
  TIOParams p(nullptr);
  const std::vector<uint8_t> resolution = Resource(1005, "", ResolutionData());
  const std::vector<uint8_t> block = Photoshop({resolution, Resource(1028, "", IptcData("old"))});
  p.JPEG_MarkerList()->AddMarker(0xED, block.data(), static_cast<uint16_t>(block.size()));
  p.IPTC_Info()->AddStringItem(2, 25, "new");
  ASSERT_TRUE(PrepareJPEGMarkers(p));
  // The new records go into the existing segment; a second 0xED marker would be an error.
  ASSERT_EQ(p.JPEG_MarkerList()->Count(), 1);
  const uint8_t* d = p.JPEG_MarkerList()->GetMarkerData(0);
  const std::string data(d, d + p.JPEG_MarkerList()->GetMarkerLength(0));
  // The resolution resource stays (its values follow the parameters).
  EXPECT_NE(data.find(std::string("8BIM\x03\xED", 6)), std::string::npos);
  EXPECT_NE(data.find("new"), std::string::npos);
  EXPECT_EQ(data.find("old"), std::string::npos);
}

// EXIF too large even without a thumbnail: the save fails and the list
// stays as it was, rather than a wrapped APP1 length.
TEST(JpegMarkerPreparation, ATooLargeExifLeavesTheListUnchanged) {
  TIOParams p(nullptr);
  const std::vector<uint8_t> old = OldExif();
  p.JPEG_MarkerList()->AddMarker(0xE1, old.data() + 4, static_cast<uint16_t>(old.size() - 4));
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_UserComment(std::string(40000, 'x'));
  EXPECT_FALSE(PrepareJPEGMarkers(p));
  ASSERT_EQ(p.JPEG_MarkerList()->Count(), 1);
  EXPECT_EQ(p.JPEG_MarkerList()->GetMarkerLength(0), old.size() - 4);
}

// The saved file carries one EXIF block (the new one) and one XMP packet,
// and exiftool validates it.
TEST(JpegMarkerPreparation, SavedFileValidates) {
  ScratchFolder folder;
  TIOParams p(nullptr);
  const std::vector<uint8_t> old = OldExif();
  p.JPEG_MarkerList()->AddMarker(0xE1, old.data() + 4, static_cast<uint16_t>(old.size() - 4));
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_Make("SavedMake");
  p.SetXMP_Info("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  // Preparation brings the list in line with the parameters, so it must come after the setters and
  // before Write. XMP was not in the list and gets its own APP1 from the parameters.
  ASSERT_TRUE(PrepareJPEGMarkers(p));
  auto bitmap = BitmapOf(jpegtest::TestPicture(32, 16));
  const TWriteResult w = Write(*bitmap, p);
  ASSERT_FALSE(w.Aborting);
  EXPECT_EQ(Layout(w.Bytes), (std::vector<std::string>{"E0:JFIF", "E1:Exif", "E1:http"}));
  folder.Write("s.jpg", w.Bytes);
  std::string out;
  folder.Run("exiftool -validate -warning -error -a s.jpg", &out);
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  ASSERT_TRUE(folder.Run("exiftool -s -s -s -Make s.jpg", &out));
  EXPECT_EQ(out, "SavedMake\n");
}

// Through the I/O component: the save brings the markers in line, and an
// EXIF block that cannot fit fails the save with nothing written to the
// file, whose old content stays.
TEST(JpegMarkerPreparation, TheComponentSaveUsesIt) {
  ScratchFolder folder;
  // Declared ahead of io, the bitmap is destroyed after it, so the raw pointer stays valid for as
  // long as io lives.
  auto bitmap = BitmapOf(jpegtest::TestPicture(32, 16));
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(bitmap.get());
  io->Params().SetEXIF_HasEXIFData(true);
  io->Params().SetEXIF_Make("ComponentMake");
  vcl::TMemoryStream ms;
  // PrepareJPEGMarkers is not called here, so the EXIF segment found in the output must come from
  // the component's own save.
  io->SaveToStreamJpeg(ms);
  ASSERT_FALSE(io->Aborting());
  const std::vector<uint8_t> saved = StreamBytes(ms);
  EXPECT_EQ(Layout(saved), (std::vector<std::string>{"E0:JFIF", "E1:Exif"}));

  folder.Write("old.jpg", Bytes("old"));
  // The EXIF flag is still set from above; just the comment outgrows a segment. The failure is
  // expected through Aborting, as an exception would end the test here.
  io->Params().SetEXIF_UserComment(std::string(40000, 'x'));
  io->SaveToFileJpeg(folder / "old.jpg");
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(folder.Read("old.jpg"), Bytes("old"));
}

}  // namespace
