// The metadata-only TIFF directory and the EXIF, GPS and interoperability
// directories we write: their layout read back by a small independent
// parser, by tiffdump and by exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/tiff_internal.h"
#include "formats/codecs/tiff_writer_internal.h"
#include "foundation/containers.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/annotations.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "params/maker_notes.h"
#include "params/metadata.h"
#include "params/stream_byte_order.h"
#include "params/tiff_ifd.h"
#include "platform/rtl/streams.h"
#include "tests/formats/png_test_support.h"

namespace {

using bl::TIOParams;
using pngtest::Quote;
using pngtest::Shell;
using pngtest::TScratch;

// Fills parameter objects, has the library turn them into TIFF or EXIF bytes, and checks those
// bytes by several independent routes. A small little-endian parser follows the first directory to
// its sub-directories and returns tags with their data, while exiftool and tiffdump give an
// outside opinion on complete files. Maker notes are built in decoded form, written at different
// places in a block and read again, since their offsets depend on where they land. The last tests
// feed the written blocks to the library's own parser and compare fields. The maker-note setting
// is global, so the fixture saves it before a test and puts it back afterwards.
const char* const kExiftool = "/usr/bin/exiftool";
const char* const kTiffdump = "/usr/bin/tiffdump";
const char* const kConvertTool = "/usr/bin/convert";

// ---- A small reader of little-endian TIFF directories, independent of
// the library's own.

struct TEntry {
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t value = 0;            // the raw value field
  std::vector<uint8_t> data;     // the value's bytes, wherever they are
};
using TDir = std::map<uint16_t, TEntry>;

// A read past the end gives 0 instead of touching memory outside the vector, so a truncated block
// shows up as failed expectations. The top byte is cast first because shifting a value of 128 or
// more by 24 would not fit a signed int. The bytes 08 00 00 00 give 8.
uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                                    (static_cast<uint32_t>(b[at + 3]) << 24))
                            : 0;
}
uint16_t LE16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

// Bytes per value for the TIFF types: 2 for the shorts, 4 for longs, floats and directory offsets,
// 8 for rationals and doubles. The remaining types, among them BYTE, ASCII and UNDEFINED, take 1.
size_t TypeSize(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 1;
  }
}

// The directory at Offset (0 when the header's first one is meant).
TDir ReadDir(const std::vector<uint8_t>& b, uint32_t Offset = 0, uint32_t* Next = nullptr) {
  TDir dir;
  // Zero can stand for "start at the header" because a real directory cannot begin there: the
  // header itself fills bytes 0 to 7. 0x4949 is "II", the little-endian mark, and 42 is the TIFF
  // number.
  if (Offset == 0) {
    EXPECT_GE(b.size(), 8u);
    EXPECT_EQ(LE16(b, 0), 0x4949);
    EXPECT_EQ(LE16(b, 2), 42);
    Offset = LE32(b, 4);
  }
  EXPECT_EQ(Offset % 2, 0u) << "directory at an odd offset";
  const uint16_t n = LE16(b, Offset);
  EXPECT_LE(Offset + 2 + 12u * n + 4, b.size());
  // The expectation above records a failure but does not stop, so this return keeps the loop from
  // walking entries beyond the block. A directory takes 2 bytes for the count, 12 for an entry and
  // 4 for the link: 4 entries need 54 bytes.
  if (Offset + 2 + 12u * n + 4 > b.size()) return dir;
  uint16_t last = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const size_t e = Offset + 2 + 12u * i;
    const uint16_t tag = LE16(b, e);
    if (i > 0) {
      // TIFF wants ascending tags. Strictly greater also catches a tag written twice, which the
      // map would otherwise hide by keeping the later one.
      EXPECT_GT(tag, last) << "entries out of order";
    }
    last = tag;
    TEntry t;
    t.type = LE16(b, e + 2);
    t.count = LE32(b, e + 4);
    t.value = LE32(b, e + 8);
    // Values of up to 4 bytes sit in the entry's own value field at e + 8; longer ones lie at the
    // offset stored there. Two shorts (4 bytes) stay inside, three shorts (6 bytes) move out.
    const size_t len = TypeSize(t.type) * t.count;
    const size_t at = len <= 4 ? e + 8 : t.value;
    if (len > 4) {
      EXPECT_EQ(t.value % 2, 0u) << "tag " << tag << " data at an odd offset";
    }
    EXPECT_LE(at + len, b.size()) << "tag " << tag;
    // A value reaching past the block leaves data empty, so later comparisons fail without an
    // illegal read.
    if (at + len <= b.size()) t.data.assign(b.begin() + at, b.begin() + at + len);
    dir[tag] = t;
  }
  // The link to the following directory comes straight after the last entry; 0 ends the chain.
  if (Next != nullptr) *Next = LE32(b, Offset + 2 + 12u * n);
  return dir;
}

std::string Ascii(const TEntry& e) { return std::string(e.data.begin(), e.data.end()); }

// Type 10 is the signed rational, so both halves are reinterpreted as signed before dividing; -3/2
// would otherwise come out as a huge positive number. The index picks one of several rationals, 8
// bytes apart. The division is in floating point, so a zero denominator gives infinity or NaN and
// fails the comparison instead of trapping.
double Rational(const TEntry& e, size_t i = 0) {
  const uint32_t num = LE32(e.data, 8 * i), den = LE32(e.data, 8 * i + 4);
  if (e.type == 10) return static_cast<double>(static_cast<int32_t>(num)) / static_cast<int32_t>(den);
  return static_cast<double>(num) / den;
}

// With false the block starts directly at the TIFF header, which ReadDir needs because it looks
// for "II" at byte 0 and counts offsets from there. The round-trip tests pass true here and to the
// parser alike.
std::vector<uint8_t> Block(TIOParams& P) { return bl::BuildEXIFBlock(P, false); }

// Follows a pointer entry, which has to be a single LONG holding the directory's offset. A missing
// pointer is reported as a failure and gives an empty directory, so the caller's own checks still
// run.
TDir SubDir(const std::vector<uint8_t>& b, const TDir& Parent, uint16_t Tag) {
  auto it = Parent.find(Tag);
  if (it == Parent.end()) {
    ADD_FAILURE() << "no sub-directory " << Tag;
    return {};
  }
  EXPECT_EQ(it->second.type, 4);
  EXPECT_EQ(it->second.count, 1u);
  return ReadDir(b, it->second.value);
}

class ExifWriter : public ::testing::Test {
protected:
  void SetUp() override {
    bl::CreateGlobalSettings();
    fSavedHandling = bl::BLGlobalSettings()->EXIFMakerNotesHandling();
  }
  // Some tests change this process-wide setting; without the restore their choice would leak into
  // whichever test runs next.
  void TearDown() override { bl::BLGlobalSettings()->SetEXIFMakerNotesHandling(fSavedHandling); }

  // EXIF data with nothing but the flag.
  static std::unique_ptr<TIOParams> EmptyExif() {
    auto p = std::make_unique<TIOParams>();
    p->ResetEXIF();
    // The flag goes on after the reset, so it holds whatever the reset does to it. FillEveryField
    // keeps the same order.
    p->SetEXIF_HasEXIFData(true);
    return p;
  }

  bl::TBLEXIFMakerNotesHandling fSavedHandling = bl::blmhDecodeOrDiscardRaw;
};

// ---- The bitmap-less call -------------------------------------------------

TEST_F(ExifWriter, WithoutExifWritesDescriptionAndResolutionOnly) {
  TIOParams p;
  p.SetEXIF_HasEXIFData(false);
  p.SetTIFF_ImageDescription("A picture of the sea");
  p.SetDpiX(150);
  p.SetDpiY(75);
  vcl::TMemoryStream ms;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  // The result is 1 for a written directory, though the bitmap is null.
  // RefusedInsertionsLeaveTheStreamAlone shows the counterpart: 0 together with the aborting flag.
  EXPECT_EQ(bl::WriteTIFFStream(ms, false, nullptr, progress, p), 1);
  EXPECT_FALSE(aborting);
  std::vector<uint8_t> b(static_cast<const uint8_t*>(ms.Memory()), static_cast<const uint8_t*>(ms.Memory()) + ms.Size());

  // The directory right after the header, its data right after it.
  EXPECT_EQ(LE32(b, 4), 8u);
  // Starting at 1 makes sure the 0 checked below was really read from the directory and is not
  // just the initial value.
  uint32_t next = 1;
  TDir d = ReadDir(b, 0, &next);
  EXPECT_EQ(next, 0u);
  ASSERT_EQ(d.size(), 4u);
  // The trailing zero belongs to the stored value, so the count is 21 for 20 characters; tiffdump
  // reports the same number further down.
  EXPECT_EQ(Ascii(d[270]), std::string("A picture of the sea") + '\0');
  EXPECT_EQ(d[282].type, 5);
  EXPECT_DOUBLE_EQ(Rational(d[282]), 150);
  EXPECT_DOUBLE_EQ(Rational(d[283]), 75);
  EXPECT_EQ(d[296].type, 3);
  // Unit 2 means inches. A single short sits in the low half of the value field, so the raw field
  // can be compared directly.
  EXPECT_EQ(d[296].value, 2u);
  // The text is the first value stored outside its entry: 8 header bytes, 2 for the count, 48 for
  // four entries and 4 for the link put it at 62.
  EXPECT_EQ(d[270].value, 8u + 2 + 4 * 12 + 4);

  // tiffdump sees the same four tags.
  pngtest::RequireTool(kTiffdump);
  TScratch dir;
  pngtest::WriteFile(dir / "meta.tif", b);
  const pngtest::TRun r = Shell(std::string(kTiffdump) + " " + Quote(dir / "meta.tif"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Directory 0: offset 8"), std::string::npos) << r.output;
  for (const char* line : {"ImageDescription (270) ASCII (2) 21<A picture of the sea\\0>",
                           "XResolution (282) RATIONAL (5) 1<150>", "YResolution (283) RATIONAL (5) 1<75>",
                           "ResolutionUnit (296) SHORT (3) 1<2>"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  // Counts tag numbers in the listing to prove that nothing beyond the expected four was written.
  // The four tags start with 2, so " (2" followed by a digit matches "(270)" but not the type code
  // "(2)" of ASCII.
  size_t tags = 0;
  for (size_t at = r.output.find(" ("); at != std::string::npos; at = r.output.find(" (", at + 1))
    if (r.output.compare(at, 3, " (2") == 0 && std::isdigit(static_cast<unsigned char>(r.output[at + 3]))) ++tags;
  EXPECT_EQ(tags, 4u) << r.output;
}

TEST_F(ExifWriter, WritesAtTheStreamPositionWithAbsoluteOffsets) {
  TIOParams p;
  p.SetEXIF_HasEXIFData(false);
  p.SetTIFF_ImageDescription("Offsets count from the stream start");
  vcl::TMemoryStream ms;
  const uint8_t lead[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ms.WriteBuffer(lead, 10);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  EXPECT_EQ(bl::WriteTIFFStream(ms, false, nullptr, progress, p), 1);
  std::vector<uint8_t> all(static_cast<const uint8_t*>(ms.Memory()), static_cast<const uint8_t*>(ms.Memory()) + ms.Size());
  // The writer must finish at the end of its output, so a caller can carry on writing from there.
  EXPECT_EQ(ms.Position(), ms.Size());
  EXPECT_EQ(std::memcmp(all.data(), lead, 10), 0);
  // The TIFF header begins at 10, so its offset field lies at 14. It holds 18, counted from the
  // start of the stream; counted from the header it would be 8.
  const uint32_t ifd = LE32(all, 14);
  EXPECT_EQ(ifd, 18u);
  const uint16_t n = LE16(all, ifd);
  // The value field is read by position below, so the description has to be the first entry. The
  // check stops the test if another tag comes before it.
  ASSERT_EQ(LE16(all, ifd + 2), 270);
  const uint32_t text = LE32(all, ifd + 2 + 8);
  EXPECT_EQ(text, ifd + 2 + 12u * n + 4);
  // Building a string from the bare pointer reads up to a zero byte, so this also depends on the
  // terminator being stored with the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.data()) + text), "Offsets count from the stream start");
}

// Pixels themselves are the image writer's tests; here only the refusals.
TEST_F(ExifWriter, RefusedInsertionsLeaveTheStreamAlone) {
  TIOParams p;
  p.SetEXIF_HasEXIFData(false);
  bl::TBLBitmap bitmap;
  bitmap.Allocate(4, 4, bl::bl24RGB, 0, 255);
  struct TCase {
    bool insert;
    bl::TBLBitmap* bitmap;
  };
  // Without pixels, and where the position holds no "II" header.
  for (const TCase& c : {TCase{true, nullptr}, TCase{true, &bitmap}}) {
    vcl::TMemoryStream ms;
    const char existing[] = "II*\0existing bytes";
    // The array's size includes the literal's closing zero, so 19 bytes go in and 19 are compared
    // below.
    ms.WriteBuffer(existing, sizeof existing);
    ms.SetPosition(3);
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    EXPECT_EQ(bl::WriteTIFFStream(ms, c.insert, c.bitmap, progress, p), 0);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(ms.Size(), static_cast<int64_t>(sizeof existing));
    // A refusal must be complete: size, position and content are the same as before, so the caller
    // still has the original file after the failure.
    EXPECT_EQ(ms.Position(), 3);
    EXPECT_EQ(std::memcmp(ms.Memory(), existing, sizeof existing), 0);
  }
}

// ---- Directory contents and the mended rows ------------------------------

TEST_F(ExifWriter, EmptyExifGivesTheFixedTagsOnly) {
  auto p = EmptyExif();
  p->SetTIFF_Orientation(1);
  const std::vector<uint8_t> b = Block(*p);
  TDir ifd0 = ReadDir(b);
  // No GPS directory without a version; YCbCrPositioning -1 is not written.
  EXPECT_EQ(ifd0.count(34853), 0u);
  EXPECT_EQ(ifd0.count(531), 0u);
  EXPECT_EQ(ifd0.count(274), 1u);
  // The resolution unit is written as inches even though no resolution was set on these
  // parameters.
  EXPECT_EQ(ifd0[296].value, 2u);
  TDir exif = SubDir(b, ifd0, 34665);
  // An empty version is written as 0230, as 4 UNDEFINED bytes.
  ASSERT_EQ(exif.size(), 1u);
  EXPECT_EQ(exif[36864].type, 7);
  EXPECT_EQ(exif[36864].count, 4u);
  EXPECT_EQ(Ascii(exif[36864]), "0230");
}

TEST_F(ExifWriter, VersionsAreUndefinedAndAsciiCountsTheirZero) {
  auto p = EmptyExif();
  p->SetEXIF_ExifVersion("0231");
  p->SetEXIF_FlashPixVersion("0100");
  p->SetEXIF_InteropIndex("R98");
  p->SetEXIF_InteropVersion("0100");
  p->SetEXIF_Make("Cam");          // 3 characters: in the entry with its zero
  p->SetEXIF_Model("Cams");        // 4: out of line, 5 bytes
  p->SetEXIF_SubsecTime("5");
  // A version is what switches the GPS directory on; without it the latitude below would not be
  // written at all, as the previous test shows.
  p->SetEXIF_GPSVersionID("2.2");
  p->SetEXIF_GPSLatitudeRef("N");
  p->SetEXIF_GPSLatitudeDegrees(1);
  const std::vector<uint8_t> b = Block(*p);
  TDir ifd0 = ReadDir(b);
  EXPECT_EQ(ifd0[271].count, 4u);
  EXPECT_EQ(Ascii(ifd0[271]), std::string("Cam\0", 4));
  EXPECT_EQ(ifd0[272].count, 5u);
  EXPECT_EQ(Ascii(ifd0[272]), std::string("Cams\0", 5));
  TDir exif = SubDir(b, ifd0, 34665);
  for (uint16_t tag : {36864, 40960}) {
    EXPECT_EQ(exif[tag].type, 7) << tag;
    EXPECT_EQ(exif[tag].count, 4u) << tag;
  }
  EXPECT_EQ(Ascii(exif[36864]), "0231");
  EXPECT_EQ(Ascii(exif[40960]), "0100");
  EXPECT_EQ(Ascii(exif[37520]), std::string("5\0", 2));
  // The interoperability directory hangs off the EXIF directory, not off the first one, so its
  // pointer is looked up in exif.
  TDir interop = SubDir(b, exif, 40965);
  ASSERT_EQ(interop.size(), 2u);
  EXPECT_EQ(interop[1].type, 2);
  EXPECT_EQ(Ascii(interop[1]), std::string("R98\0", 4));
  EXPECT_EQ(interop[2].type, 7);
  EXPECT_EQ(Ascii(interop[2]), "0100");
  TDir gps = SubDir(b, ifd0, 34853);
  // GPS "2.2" is 2, 2, 0, 0; the reference "N" counts its zero; status and
  // measure mode are not written when they are not set, nor are DOP and
  // time, whose zero would be a value.
  EXPECT_EQ(gps[0].type, 1);
  EXPECT_EQ(gps[0].data, (std::vector<uint8_t>{2, 2, 0, 0}));
  EXPECT_EQ(gps[1].count, 2u);
  EXPECT_EQ(Ascii(gps[1]), std::string("N\0", 2));
  EXPECT_EQ(gps.count(9), 0u);
  EXPECT_EQ(gps.count(10), 0u);
  EXPECT_EQ(gps.count(7), 0u);
  EXPECT_EQ(gps.count(11), 0u);
  // Tag 3 is the longitude reference. Latitude alone was given, so a position may be written by
  // halves.
  EXPECT_EQ(gps.count(3), 0u);
}

TEST_F(ExifWriter, ListedValuesAndMultiValueRules) {
  // One case fills fresh parameters through set; check then gets the first directory and the EXIF
  // directory as parsed from the written block.
  struct TCase {
    const char* name;
    std::function<void(TIOParams&)> set;
    std::function<void(TDir& ifd0, TDir& exif)> check;
  };
  const std::vector<TCase> cases = {
      {"exposure time not listed",
       [](TIOParams& p) {
         p.SetEXIF_ExposureTime(0.004);
         // Setting a value also puts its tag on the list, as the next case shows. Clearing the
         // list afterwards must keep the tag out although the exposure time was set.
         p.EXIF_Tags()->Clear();
       },
       [](TDir&, TDir& exif) { EXPECT_EQ(exif.count(33434), 0u); }},
      {"exposure time listed",
       [](TIOParams& p) { p.SetEXIF_ExposureTime(0.004); },
       [](TDir&, TDir& exif) {
         ASSERT_EQ(exif.count(33434), 1u);
         EXPECT_EQ(exif[33434].type, 5);
         // Numerator and denominator are compared separately: 0.004 has to become the short
         // fraction 1/250, not just any pair with about the same quotient.
         EXPECT_EQ(LE32(exif[33434].data, 0), 1u);
         EXPECT_EQ(LE32(exif[33434].data, 4), 250u);
       }},
      {"one ISO value",
       [](TIOParams& p) { p.SetEXIF_ISOSpeedRatings(0, 100); },
       [](TDir&, TDir& exif) {
         EXPECT_EQ(exif[34855].type, 3);
         EXPECT_EQ(exif[34855].count, 1u);
         EXPECT_EQ(exif[34855].value, 100u);
       }},
      {"two ISO values in the entry",
       [](TIOParams& p) {
         p.SetEXIF_ISOSpeedRatings(0, 100);
         p.SetEXIF_ISOSpeedRatings(1, 200);
       },
       [](TDir&, TDir& exif) {
         EXPECT_EQ(exif[34855].count, 2u);
         // Two shorts fill the 4-byte value field, the first in the low half: 100 + 200 * 65536 =
         // 13107300.
         EXPECT_EQ(exif[34855].value, 100u | (200u << 16));
       }},
      {"subject area of two",
       [](TIOParams& p) {
         p.SetEXIF_SubjectArea(0, 10);
         p.SetEXIF_SubjectArea(1, 20);
       },
       [](TDir&, TDir& exif) { EXPECT_EQ(exif[37396].count, 2u); }},
      {"subject area of three",
       [](TIOParams& p) {
         for (int i = 0; i < 3; ++i) p.SetEXIF_SubjectArea(i, 10 * (i + 1));
       },
       [](TDir&, TDir& exif) {
         EXPECT_EQ(exif[37396].count, 3u);
         // Three shorts need 6 bytes and so leave the entry. Low bytes come first: 10, 0, 20, 0,
         // 30, 0. The count follows the number of values set, here 3 rather than a fixed 4.
         EXPECT_EQ(exif[37396].data, (std::vector<uint8_t>{10, 0, 20, 0, 30, 0}));
       }},
      {"subject area of four",
       [](TIOParams& p) {
         for (int i = 0; i < 4; ++i) p.SetEXIF_SubjectArea(i, 10 * (i + 1));
       },
       [](TDir&, TDir& exif) { EXPECT_EQ(exif[37396].count, 4u); }},
      {"YCbCr positioning 2",
       [](TIOParams& p) { p.SetEXIF_YCbCrPositioning(2); },
       [](TDir& ifd0, TDir&) { EXPECT_EQ(ifd0[531].value, 2u); }},
      {"YCbCr positioning out of range",
       [](TIOParams& p) { p.SetEXIF_YCbCrPositioning(3); },
       [](TDir& ifd0, TDir&) { EXPECT_EQ(ifd0.count(531), 0u); }},
      {"signed APEX values",
       [](TIOParams& p) {
         p.SetEXIF_ShutterSpeedValue(-1.5);
         p.SetEXIF_BrightnessValue(-2.25);
         p.SetEXIF_ExposureBiasValue(-2.0 / 3);
         p.SetEXIF_ApertureValue(4);
       },
       [](TDir&, TDir& exif) {
         // Values that may be negative take the signed type 10, even when a given value is
         // positive; the aperture, which cannot be negative here, stays at the unsigned type 5.
         EXPECT_EQ(exif[37377].type, 10);
         EXPECT_DOUBLE_EQ(Rational(exif[37377]), -1.5);
         EXPECT_EQ(exif[37379].type, 10);
         EXPECT_DOUBLE_EQ(Rational(exif[37379]), -2.25);
         EXPECT_EQ(exif[37380].type, 10);
         // Two thirds has no exact double or short decimal, so a tolerance is allowed where -1.5
         // and -2.25 must match exactly.
         EXPECT_NEAR(Rational(exif[37380]), -2.0 / 3, 1e-9);
         EXPECT_EQ(exif[37378].type, 5);
       }},
      {"image width beyond 16 bits",
       [](TIOParams& p) {
         p.SetEXIF_ExifImageWidth(70000);
         p.SetEXIF_ExifImageHeight(480);
       },
       [](TDir&, TDir& exif) {
         // 70000 exceeds 65535 and needs a LONG, while 480 still goes out as a SHORT. The type is
         // chosen for width and height separately, so one large side does not widen the other.
         EXPECT_EQ(exif[40962].type, 4);
         EXPECT_EQ(exif[40962].value, 70000u);
         EXPECT_EQ(exif[40963].type, 3);
         EXPECT_EQ(exif[40963].value, 480u);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Parameters are made anew for each case, so a field set by one case cannot turn up in the
    // directory of another.
    auto p = EmptyExif();
    c.set(*p);
    const std::vector<uint8_t> b = Block(*p);
    TDir ifd0 = ReadDir(b);
    TDir exif = SubDir(b, ifd0, 34665);
    c.check(ifd0, exif);
  }
}

TEST_F(ExifWriter, UserCommentCodes) {
  // The explicit lengths keep the embedded zeros, since a plain literal would end at the first
  // one. The character code stored before the comment text is 8 bytes long.
  const std::string unicode("UNICODE\0", 8), ascii("ASCII\0\0\0", 8);
  struct TCase {
    std::string code, text;
    std::vector<uint8_t> expected;  // empty: no tag
  };
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // An empty code is written as UNICODE. "Hi" becomes 48 00 69 00 plus a two-byte zero, 14 bytes
  // with the code. The UTF-8 pair C3 A9 turns into E9 00 under UNICODE and into the single byte E9
  // under ASCII. An empty text gives no tag, even with a valid code.
  const std::vector<TCase> cases = {
      {"", "Hi", bytes(unicode + std::string("H\0i\0\0\0", 6))},
      {unicode, "\xc3\xa9", bytes(unicode + std::string("\xe9\0\0\0", 4))},
      {ascii, "Caf\xc3\xa9", bytes(ascii + std::string("Caf\xe9\0", 5))},
      {"ASCII\0\0", "seven", {}},
      {ascii, "", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = EmptyExif();
    p->SetEXIF_UserCommentCode(c.code);
    p->SetEXIF_UserComment(c.text);
    const std::vector<uint8_t> b = Block(*p);
    TDir exif = SubDir(b, ReadDir(b), 34665);
    if (c.expected.empty()) {
      EXPECT_EQ(exif.count(37510), 0u);
      continue;
    }
    EXPECT_EQ(exif[37510].type, 7);
    EXPECT_EQ(exif[37510].data, c.expected);
  }
}

TEST_F(ExifWriter, NegativeGpsPositionsTakeTheOtherReference) {
  auto p = EmptyExif();
  p->SetEXIF_GPSVersionID("2.2.0.0");
  p->SetEXIF_GPSLatitudeRef("N");
  // Minus 33.5 degrees north has to come out as 33 degrees 30 minutes south, because the unsigned
  // rationals of a GPS position cannot carry a sign.
  p->SetEXIF_GPSLatitudeDegrees(-33.5);
  p->SetEXIF_GPSLongitudeRef("E");
  p->SetEXIF_GPSLongitudeDegrees(151);
  p->SetEXIF_GPSLongitudeMinutes(12);
  p->SetEXIF_GPSLongitudeSeconds(36.5);
  const std::vector<uint8_t> b = Block(*p);
  TDir gps = SubDir(b, ReadDir(b), 34853);
  EXPECT_EQ(Ascii(gps[1]), std::string("S\0", 2));
  EXPECT_DOUBLE_EQ(Rational(gps[2], 0), 33);
  EXPECT_DOUBLE_EQ(Rational(gps[2], 1), 30);
  // Splitting a fractional degree into minutes and seconds can leave a tiny rounding rest, so the
  // seconds are compared with a tolerance.
  EXPECT_NEAR(Rational(gps[2], 2), 0, 1e-6);
  // Positive positions stay exactly as they are.
  EXPECT_EQ(Ascii(gps[3]), std::string("E\0", 2));
  EXPECT_DOUBLE_EQ(Rational(gps[4], 2), 36.5);
}

// ---- Every field, checked by exiftool ------------------------------------

void FillEveryField(TIOParams& p) {
  // Gives the parameters a value for a wide range of fields; the exiftool test and the round-trip
  // tests both depend on these exact numbers. Resetting first clears earlier EXIF values, and the
  // flag is needed for an EXIF block to be wanted. A field added here also belongs in the expected
  // table of the exiftool test and in ExpectSameFields, or it will be written without being
  // compared.
  p.ResetEXIF();
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_ImageDescription("A harbour at dawn");
  p.SetEXIF_XResolution(300);
  p.SetEXIF_YResolution(240);
  // Orientation has no EXIF setter in use here: the writer takes it from the TIFF property and
  // exiftool finds it in IFD0.
  p.SetTIFF_Orientation(6);
  p.SetEXIF_Software("Tolvane 1.0");
  p.SetEXIF_XPRating(4);
  // The accented letters are UTF-8 here, so this field also tests the conversion to the stored
  // form and back.
  p.SetEXIF_XPTitle("Harbour \xc3\xa9t\xc3\xa9");
  p.SetEXIF_XPComment("Comment");
  p.SetEXIF_XPAuthor("Jane Doe");
  p.SetEXIF_XPKeywords("sea;boats");
  p.SetEXIF_XPSubject("Boats");
  p.SetEXIF_Artist("Jane Doe");
  p.SetEXIF_Make("Tolvane Optics");
  p.SetEXIF_Model("TV-100");
  p.SetEXIF_DateTime("2024:05:06 07:08:09");
  p.SetEXIF_WhitePoint(0, 0.3127);
  p.SetEXIF_WhitePoint(1, 0.329);
  const double prim[6] = {0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
  for (int i = 0; i < 6; ++i) p.SetEXIF_PrimaryChromaticities(i, prim[i]);
  const double coef[3] = {0.299, 0.587, 0.114};
  for (int i = 0; i < 3; ++i) p.SetEXIF_YCbCrCoefficients(i, coef[i]);
  const double rbw[6] = {0, 255, 128, 255, 128, 255};
  for (int i = 0; i < 6; ++i) p.SetEXIF_ReferenceBlackWhite(i, rbw[i]);
  p.SetEXIF_YCbCrPositioning(1);
  p.SetEXIF_Copyright("(c) 2024 Jane Doe");

  p.SetEXIF_ExposureTime(0.004);
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_ExposureProgram(2);
  // Two ratings make the tag a list, which exiftool prints as "200 400" once the helper has joined
  // it.
  p.SetEXIF_ISOSpeedRatings(0, 200);
  p.SetEXIF_ISOSpeedRatings(1, 400);
  p.SetEXIF_ExifVersion("0231");
  p.SetEXIF_DateTimeOriginal("2024:05:06 07:08:09");
  p.SetEXIF_DateTimeDigitized("2024:05:06 07:08:10");
  p.SetEXIF_CompressedBitsPerPixel(4);
  // This and the two other negative values below exercise signed rationals within a complete
  // block.
  p.SetEXIF_ShutterSpeedValue(-1.5);
  p.SetEXIF_ApertureValue(2.97);
  p.SetEXIF_BrightnessValue(-2.25);
  p.SetEXIF_ExposureBiasValue(-0.5);
  p.SetEXIF_MaxApertureValue(1.7);
  p.SetEXIF_SubjectDistance(3.5);
  p.SetEXIF_MeteringMode(5);
  p.SetEXIF_LightSource(1);
  p.SetEXIF_Flash(16);
  p.SetEXIF_FocalLength(50);
  p.SetEXIF_SubsecTime("123");
  p.SetEXIF_SubsecTimeOriginal("45");
  p.SetEXIF_SubsecTimeDigitized("6789");
  p.SetEXIF_FlashPixVersion("0100");
  p.SetEXIF_ColorSpace(1);
  p.SetEXIF_ExifImageWidth(640);
  p.SetEXIF_ExifImageHeight(480);
  p.SetEXIF_RelatedSoundFile("SND00001.WAV");
  p.SetEXIF_FocalPlaneXResolution(4000);
  // The half forces a real fraction, so a writer that rounded resolutions to whole numbers would
  // fail.
  p.SetEXIF_FocalPlaneYResolution(4000.5);
  p.SetEXIF_FocalPlaneResolutionUnit(2);
  p.SetEXIF_ExposureIndex(200);
  p.SetEXIF_SensingMethod(2);
  p.SetEXIF_FileSource(3);
  p.SetEXIF_SceneType(1);
  p.SetEXIF_ExposureMode(1);
  p.SetEXIF_WhiteBalance(1);
  p.SetEXIF_DigitalZoomRatio(1.5);
  p.SetEXIF_FocalLengthIn35mmFilm(75);
  p.SetEXIF_SceneCaptureType(2);
  p.SetEXIF_GainControl(1);
  p.SetEXIF_Contrast(2);
  p.SetEXIF_Saturation(1);
  p.SetEXIF_Sharpness(2);
  p.SetEXIF_SubjectDistanceRange(3);
  p.SetEXIF_ImageUniqueID("0123456789abcdef0123456789abcdef");
  p.SetEXIF_CameraOwnerName("Jane Doe");
  p.SetEXIF_BodySerialNumber("SN-0042");
  p.SetEXIF_LensMake("Tolvane Glass");
  p.SetEXIF_LensModel("50mm f/1.7");
  p.SetEXIF_LensSerialNumber("L-77");
  p.SetEXIF_Gamma(2.2);
  // Gives 100, 110, 120 and 130, so exchanged or dropped values show in the comparison.
  for (int i = 0; i < 4; ++i) p.SetEXIF_SubjectArea(i, 100 + 10 * i);
  p.SetEXIF_SubjectLocationX(320);
  p.SetEXIF_SubjectLocationY(240);
  p.SetEXIF_UserCommentCode(std::string("ASCII\0\0\0", 8));
  p.SetEXIF_UserComment("Calm morning");
  p.SetEXIF_InteropIndex("R98");
  p.SetEXIF_InteropVersion("0100");

  p.SetEXIF_GPSVersionID("2.3.0.0");
  // Southern and western references go with positive degrees. These must be written unchanged,
  // unlike negative degrees, which swap the reference.
  p.SetEXIF_GPSLatitudeRef("S");
  p.SetEXIF_GPSLatitudeDegrees(33);
  p.SetEXIF_GPSLatitudeMinutes(51);
  p.SetEXIF_GPSLatitudeSeconds(54.5);
  p.SetEXIF_GPSLongitudeRef("W");
  p.SetEXIF_GPSLongitudeDegrees(151);
  p.SetEXIF_GPSLongitudeMinutes(12);
  p.SetEXIF_GPSLongitudeSeconds(36.25);
  p.SetEXIF_GPSAltitudeRef("1");
  p.SetEXIF_GPSAltitude(12.5);
  p.SetEXIF_GPSTimeStampHour(10);
  p.SetEXIF_GPSTimeStampMinute(20);
  p.SetEXIF_GPSTimeStampSecond(30.5);
  p.SetEXIF_GPSSatellites("7");
  p.SetEXIF_GPSStatus("A");
  p.SetEXIF_GPSMeasureMode("3");
  p.SetEXIF_GPSDOP(1.25);
  p.SetEXIF_GPSSpeedRef("K");
  p.SetEXIF_GPSSpeed(60.5);
  p.SetEXIF_GPSTrackRef("T");
  p.SetEXIF_GPSTrack(120.25);
  p.SetEXIF_GPSImgDirectionRef("M");
  p.SetEXIF_GPSImgDirection(270.5);
  p.SetEXIF_GPSMapDatum("WGS-84");
  p.SetEXIF_GPSDestLatitudeRef("N");
  p.SetEXIF_GPSDestLatitudeDegrees(10);
  p.SetEXIF_GPSDestLatitudeMinutes(20);
  p.SetEXIF_GPSDestLatitudeSeconds(30);
  p.SetEXIF_GPSDestLongitudeRef("E");
  p.SetEXIF_GPSDestLongitudeDegrees(40);
  p.SetEXIF_GPSDestLongitudeMinutes(50);
  p.SetEXIF_GPSDestLongitudeSeconds(15);
  p.SetEXIF_GPSDestBearingRef("T");
  p.SetEXIF_GPSDestBearing(45.5);
  p.SetEXIF_GPSDestDistanceRef("K");
  p.SetEXIF_GPSDestDistance(3.25);
  p.SetEXIF_GPSDateStamp("2024:05:06");
}

// A tiny JPEG from ImageMagick with Block as APP1 right after SOI. The
// plain picture is made once per run: it is the same for every block.
std::string JpegWithExif(const TScratch& Dir, const std::vector<uint8_t>& Block, const std::string& Name) {
  // The scratch folder lives just as long as the lambda; the picture's bytes are returned in
  // memory, so later calls don't need the file.
  static const std::vector<uint8_t> plain = [] {
    pngtest::RequireTool(kConvertTool);
    const TScratch made("exif-plain");
    const pngtest::TRun r = Shell(std::string(kConvertTool) + " -size 8x8 xc:gray " + Quote(made / "plain.jpg"));
    EXPECT_EQ(r.status, 0) << r.output;
    return pngtest::ReadFile(made / "plain.jpg");
  }();
  std::vector<uint8_t> jpeg = plain;
  EXPECT_GE(jpeg.size(), 4u);
  // Starts with the APP1 marker FF E1, two length bytes still to be filled, and the identifier
  // "Exif" with two zeros. The TIFF header of the block follows directly, and its offsets count
  // from there.
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), Block.begin(), Block.end());
  // The length covers itself, the identifier and the block, but not the marker. A block of 100
  // bytes makes a segment of 110 and a length of 108.
  const size_t len = app1.size() - 2;
  EXPECT_LT(len, 65536u);
  // JPEG lengths are stored high byte first, unlike the little-endian block behind them. Both
  // bytes must be set before the segment is copied into the picture.
  app1[2] = static_cast<uint8_t>(len >> 8);
  app1[3] = static_cast<uint8_t>(len);
  // The first two bytes are the SOI marker, which has to stay in front.
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  const std::string name = Dir / (Name + ".jpg");
  pngtest::WriteFile(name, jpeg);
  return name;
}

// exiftool's -j -n values of each file, by one exiftool, as "Group:Tag" ->
// text (lists joined by spaces).
std::vector<std::map<std::string, std::string>> ExiftoolValuesEach(const std::vector<std::string>& Files,
                                                                   const std::string& Options = "") {
  pngtest::RequireTool(kExiftool);
  // The options travel as one quoted argument, present even when empty, so the script finds them
  // at a fixed place and the file names after them. The script splits them into words again.
  std::string args = Quote(Options);
  for (const std::string& f : Files) args += " " + Quote(f);
  // One block per file, in the order given, each after a line "\f".
  const pngtest::TRun r = pngtest::Python(R"(import json, shlex, subprocess, sys
out = subprocess.run(['/usr/bin/exiftool', '-j', '-n', '-G1', '-a'] + shlex.split(sys.argv[1]) + sys.argv[2:],
                     capture_output=True, check=True).stdout
by_file = {item['SourceFile']: item for item in json.loads(out)}
for name in sys.argv[2:]:
    print('\f')
    for k, v in by_file[name].items():
        if isinstance(v, list):
            v = ' '.join(str(x) for x in v)
        print('%s\t%s' % (k, v))
)",
                                          args);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::map<std::string, std::string>> values;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // The form feed line opens a new map, so a file without any values still takes up its place
    // and the results stay in step with the file list.
    if (line == "\f") {
      values.emplace_back();
      continue;
    }
    const size_t tab = line.find('\t');
    // A line without a tab, or one before the first marker, belongs to no file and is passed over.
    // The cut is at the first tab, so further tabs stay part of the value.
    if (tab != std::string::npos && !values.empty()) values.back()[line.substr(0, tab)] = line.substr(tab + 1);
  }
  EXPECT_EQ(values.size(), Files.size()) << r.output;
  // When the tool fails there may be too few maps. Filling up with empty ones lets callers index
  // by file, and missing values are then reported one at a time.
  values.resize(Files.size());
  return values;
}

std::map<std::string, std::string> ExiftoolValues(const std::string& File, const std::string& Options = "") {
  return ExiftoolValuesEach({File}, Options).at(0);
}

// Numbers (or lists of them) compare within a relative tolerance, texts exactly.
void ExpectValue(const std::map<std::string, std::string>& Values, const std::string& Key,
                 const std::string& Expected) {
  auto it = Values.find(Key);
  if (it == Values.end()) {
    ADD_FAILURE() << Key << " missing";
    return;
  }
  // Succeeds when the text has at least one word and each word is a number to its last character.
  // "0.3127 0.329" gives two numbers; "2024:05:06" stops at the first colon, so dates are compared
  // as text.
  auto numbers = [](const std::string& s, std::vector<double>& out) {
    std::istringstream in(s);
    std::string word;
    while (in >> word) {
      char* end = nullptr;
      const double v = std::strtod(word.c_str(), &end);
      if (end == word.c_str() || *end != '\0') return false;
      out.push_back(v);
    }
    return !out.empty();
  };
  std::vector<double> a, b;
  // Lists of different length skip the numeric comparison and fail as texts below, which shows
  // both in full.
  if (numbers(it->second, a) && numbers(Expected, b) && a.size() == b.size()) {
    // The tolerance is one millionth of the expected value, but at least 1e-6. Expected values
    // made with std::to_string carry six decimals and would not match exiftool's longer output
    // exactly.
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_NEAR(a[i], b[i], 1e-6 * std::max(1.0, std::fabs(b[i]))) << Key << ": " << it->second;
    return;
  }
  EXPECT_EQ(it->second, Expected) << Key;
}

TEST_F(ExifWriter, EveryFieldIsValidAndReadByExiftool) {
  TIOParams p;
  FillEveryField(p);
  TScratch dir;
  const std::string file = JpegWithExif(dir, Block(p), "every");

  pngtest::RequireTool(kExiftool);
  const pngtest::TRun v = Shell(std::string(kExiftool) + " -validate -warning -a " + Quote(file));
  ASSERT_EQ(v.status, 0) << v.output;
  std::istringstream lines(v.output);
  std::string line;
  int allowed = 0;
  while (std::getline(lines, line)) {
    // The report also lists ordinary tags; the lines examined here begin with "Warning" or
    // "Error".
    if (line.rfind("Warning", 0) != 0 && line.rfind("Error", 0) != 0) continue;
    const std::string text = line.substr(line.find(": ") + 2);
    // Two remarks are expected: the rating is not a standard IFD0 tag, and FillEveryField sets no
    // components configuration. Anything else fails the test with its own text.
    if (text == "[minor] Non-standard IFD0 tag 0x4746 Rating" ||
        text == "Missing required JPEG ExifIFD tag 0x9101 ComponentsConfiguration") {
      ++allowed;
      continue;
    }
    ADD_FAILURE() << line;
  }
  // Demanding exactly two also reveals when an expected remark disappears, for instance because
  // the rating was no longer written.
  EXPECT_EQ(allowed, 2) << v.output;

  const auto values = ExiftoolValues(file);
  // The group in a key checks that a tag was put in the right directory, not just that it exists.
  // GPS positions are expected as decimal degrees without a sign: 33 + 51/60 + 54.5/3600 is
  // 33.865139. For the shutter, an APEX value of -1.5 means 2 to the power 1.5, about 2.828427
  // seconds.
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"IFD0:ImageDescription", "A harbour at dawn"},
      {"IFD0:XResolution", "300"},
      {"IFD0:YResolution", "240"},
      {"IFD0:Orientation", "6"},
      {"IFD0:ResolutionUnit", "2"},
      {"IFD0:Software", "Tolvane 1.0"},
      {"IFD0:Rating", "4"},
      {"IFD0:XPTitle", "Harbour \xc3\xa9t\xc3\xa9"},
      {"IFD0:XPComment", "Comment"},
      {"IFD0:XPAuthor", "Jane Doe"},
      {"IFD0:XPKeywords", "sea;boats"},
      {"IFD0:XPSubject", "Boats"},
      {"IFD0:Artist", "Jane Doe"},
      {"IFD0:Make", "Tolvane Optics"},
      {"IFD0:Model", "TV-100"},
      {"IFD0:ModifyDate", "2024:05:06 07:08:09"},
      {"IFD0:WhitePoint", "0.3127 0.329"},
      {"IFD0:YCbCrPositioning", "1"},
      {"IFD0:PrimaryChromaticities", "0.64 0.33 0.3 0.6 0.15 0.06"},
      {"IFD0:YCbCrCoefficients", "0.299 0.587 0.114"},
      {"IFD0:ReferenceBlackWhite", "0 255 128 255 128 255"},
      {"IFD0:Copyright", "(c) 2024 Jane Doe"},
      {"ExifIFD:ExposureTime", "0.004"},
      {"ExifIFD:FNumber", "2.8"},
      {"ExifIFD:ExposureProgram", "2"},
      {"ExifIFD:ISO", "200 400"},
      {"ExifIFD:ExifVersion", "0231"},
      {"ExifIFD:DateTimeOriginal", "2024:05:06 07:08:09"},
      {"ExifIFD:CreateDate", "2024:05:06 07:08:10"},
      {"ExifIFD:CompressedBitsPerPixel", "4"},
      // exiftool gives the APEX values as seconds and f-numbers.
      {"ExifIFD:ShutterSpeedValue", std::to_string(std::pow(2.0, 1.5))},
      {"ExifIFD:ApertureValue", std::to_string(std::pow(2.0, 2.97 / 2))},
      {"ExifIFD:BrightnessValue", "-2.25"},
      {"ExifIFD:ExposureCompensation", "-0.5"},
      {"ExifIFD:MaxApertureValue", std::to_string(std::pow(2.0, 1.7 / 2))},
      {"ExifIFD:SubjectDistance", "3.5"},
      {"ExifIFD:MeteringMode", "5"},
      {"ExifIFD:LightSource", "1"},
      {"ExifIFD:Flash", "16"},
      {"ExifIFD:FocalLength", "50"},
      {"ExifIFD:SubSecTime", "123"},
      {"ExifIFD:SubSecTimeOriginal", "45"},
      {"ExifIFD:SubSecTimeDigitized", "6789"},
      {"ExifIFD:FlashpixVersion", "0100"},
      {"ExifIFD:ColorSpace", "1"},
      {"ExifIFD:ExifImageWidth", "640"},
      {"ExifIFD:ExifImageHeight", "480"},
      {"ExifIFD:RelatedSoundFile", "SND00001.WAV"},
      {"ExifIFD:FocalPlaneXResolution", "4000"},
      {"ExifIFD:FocalPlaneYResolution", "4000.5"},
      {"ExifIFD:FocalPlaneResolutionUnit", "2"},
      {"ExifIFD:ExposureIndex", "200"},
      {"ExifIFD:SensingMethod", "2"},
      {"ExifIFD:FileSource", "3"},
      {"ExifIFD:SceneType", "1"},
      {"ExifIFD:ExposureMode", "1"},
      {"ExifIFD:WhiteBalance", "1"},
      {"ExifIFD:DigitalZoomRatio", "1.5"},
      {"ExifIFD:FocalLengthIn35mmFormat", "75"},
      {"ExifIFD:SceneCaptureType", "2"},
      {"ExifIFD:GainControl", "1"},
      {"ExifIFD:Contrast", "2"},
      {"ExifIFD:Saturation", "1"},
      {"ExifIFD:Sharpness", "2"},
      {"ExifIFD:SubjectDistanceRange", "3"},
      {"ExifIFD:ImageUniqueID", "0123456789abcdef0123456789abcdef"},
      {"ExifIFD:OwnerName", "Jane Doe"},
      {"ExifIFD:SerialNumber", "SN-0042"},
      {"ExifIFD:LensMake", "Tolvane Glass"},
      {"ExifIFD:LensModel", "50mm f/1.7"},
      {"ExifIFD:LensSerialNumber", "L-77"},
      {"ExifIFD:Gamma", "2.2"},
      {"ExifIFD:SubjectArea", "100 110 120 130"},
      {"ExifIFD:SubjectLocation", "320 240"},
      {"ExifIFD:UserComment", "Calm morning"},
      {"InteropIFD:InteropIndex", "R98"},
      {"InteropIFD:InteropVersion", "0100"},
      {"GPS:GPSVersionID", "2 3 0 0"},
      {"GPS:GPSLatitudeRef", "S"},
      {"GPS:GPSLatitude", std::to_string(33 + 51 / 60.0 + 54.5 / 3600)},
      {"GPS:GPSLongitudeRef", "W"},
      {"GPS:GPSLongitude", std::to_string(151 + 12 / 60.0 + 36.25 / 3600)},
      {"GPS:GPSAltitudeRef", "1"},
      {"GPS:GPSAltitude", "12.5"},
      {"GPS:GPSTimeStamp", "10:20:30.5"},
      {"GPS:GPSSatellites", "7"},
      {"GPS:GPSStatus", "A"},
      {"GPS:GPSMeasureMode", "3"},
      {"GPS:GPSDOP", "1.25"},
      {"GPS:GPSSpeedRef", "K"},
      {"GPS:GPSSpeed", "60.5"},
      {"GPS:GPSTrackRef", "T"},
      {"GPS:GPSTrack", "120.25"},
      {"GPS:GPSImgDirectionRef", "M"},
      {"GPS:GPSImgDirection", "270.5"},
      {"GPS:GPSMapDatum", "WGS-84"},
      {"GPS:GPSDestLatitudeRef", "N"},
      {"GPS:GPSDestLatitude", std::to_string(10 + 20 / 60.0 + 30 / 3600.0)},
      {"GPS:GPSDestLongitudeRef", "E"},
      {"GPS:GPSDestLongitude", std::to_string(40 + 50 / 60.0 + 15 / 3600.0)},
      {"GPS:GPSDestBearingRef", "T"},
      {"GPS:GPSDestBearing", "45.5"},
      {"GPS:GPSDestDistanceRef", "K"},
      {"GPS:GPSDestDistance", "3.25"},
      {"GPS:GPSDateStamp", "2024:05:06"},
  };
  for (const auto& [key, value] : expected) ExpectValue(values, key, value);
}

// ---- Maker notes -----------------------------------------------------------

struct TNoteTag {
  uint16_t tag;
  // Also determines the entry's count: the number of bytes divided by the size of this type.
  uint16_t type;
  std::string bytes;  // as stored; 4 bytes or fewer go in the entry
};

// A decoded maker note as the handler holds it: count, entries and their
// data, every value field an offset into the block.
void SetDecodedNote(bl::TBLTagsHandler& H, const bl::TBLEXIFMakerNoteDeviceInfo& Row, bool LittleEndian,
                    const std::vector<TNoteTag>& Tags) {
  // Assembles the note as one block, then hands it to the handler. Entries come first, 2 + 12 * n
  // bytes, with no link to a next directory, and longer values follow in tag order. The count is
  // stored in a single byte, so up to 255 tags fit.
  H.Clear();
  std::vector<uint8_t> block(2 + 12 * Tags.size());
  block[0] = static_cast<uint8_t>(Tags.size());
  std::vector<uint8_t> data;
  for (size_t i = 0; i < Tags.size(); ++i) {
    const TNoteTag& t = Tags[i];
    // Turns bytes into a number of values: 8 bytes of type 5 are one rational, 5 bytes of type 2
    // are five characters including the zero.
    const uint32_t count = static_cast<uint32_t>(t.bytes.size() / TypeSize(t.type));
    uint32_t value = 0;
    if (t.bytes.size() <= 4) {
      // Short values are packed low byte first, so the bytes keep their order in the little-endian
      // value field.
      for (size_t k = 0; k < t.bytes.size(); ++k) value |= static_cast<uint32_t>(static_cast<uint8_t>(t.bytes[k])) << (8 * k);
    } else {
      // The offset counts from the start of the block, entries included. With two tags the entries
      // end at 26, so "FINE" with its zero starts at 26 and the next value at 31; no padding is
      // added between them.
      value = static_cast<uint32_t>(block.size() + data.size());
      data.insert(data.end(), t.bytes.begin(), t.bytes.end());
    }
    uint8_t* e = block.data() + 2 + 12 * i;
    // Entries are copied in the machine's own byte order whatever LittleEndian says. That flag
    // describes the note in the file, not this block in memory.
    std::memcpy(e, &t.tag, 2);
    std::memcpy(e + 2, &t.type, 2);
    std::memcpy(e + 4, &count, 4);
    std::memcpy(e + 8, &value, 4);
  }
  block.insert(block.end(), data.begin(), data.end());
  H.Data()->WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
  H.Data()->SetPosition(0);
  H.SetEXIFMakerInfo(Row);
  H.SetLittleEndian(LittleEndian);
  // Comes last, when the data is rewound and both the device row and the byte order are in place.
  H.Update();
}

bl::TBLEXIFMakerNoteDeviceInfo Row(const std::string& Signature, bl::TBLMakerNoteBase Base,
                                   bl::TBLMakerNoteHeaderType Header, bl::TBLMakerNoteByteOrder Order,
                                   const std::string& TIFFHeader = "") {
  bl::TBLEXIFMakerNoteDeviceInfo row;
  row.signature = Signature;
  row.base = Base;
  row.headerType = Header;
  row.byteOrder = Order;
  // Copies at most 8 bytes; with a shorter or empty text the remaining header bytes keep what the
  // row was constructed with.
  for (size_t i = 0; i < TIFFHeader.size() && i < 8; ++i) row.TIFFHeader[i] = static_cast<uint8_t>(TIFFHeader[i]);
  return row;
}

struct TMakerCase {
  const char* name;
  std::string make;
  bl::TBLEXIFMakerNoteDeviceInfo row;
  bool littleEndian;
  // What goes into the note. The expected list below names the same content the way exiftool does,
  // so the two have to be changed together.
  std::vector<TNoteTag> tags;
  // exiftool tag names (any group) and their values.
  std::vector<std::pair<std::string, std::string>> expected;
};

std::vector<TMakerCase> MakerCases() {
  using namespace bl;
  // A big-endian TIFF header: "MM", the number 42 and a first directory at offset 8, that is,
  // right behind these 8 bytes.
  const std::string mm("MM\0*\0\0\0\x08", 8);
  const std::vector<TNoteTag> nikon = {{0x0004, 2, std::string("FINE\0", 5)},
                                       {0x0005, 2, std::string("AUTO1\0", 6)}};
  const std::vector<std::pair<std::string, std::string>> nikonValues = {{"Quality", "FINE"},
                                                                        {"WhiteBalance", "AUTO1"}};
  // The fraction 2/1, low bytes first.
  const std::string rational2("\x02\0\0\0\x01\0\0\0", 8);
  // The rows cover notes whose offsets count from a TIFF header of their own, from the EXIF
  // segment or from an absolute position. The Nikon rows are big-endian inside a little-endian
  // block, so the byte order has to be switched as well. Zeros inside signatures need the explicit
  // lengths.
  return {
      {"Nikon type 3", "NIKON CORPORATION",
       Row(std::string("Nikon\0\x02\x10\0\0", 10), blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader, mm), false, nikon,
       nikonValues},
      {"Nikon type 3, 2.11", "NIKON CORPORATION",
       Row(std::string("Nikon\0\x02\x11\0\0", 10), blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader, mm), false, nikon,
       nikonValues},
      {"Nikon type 2", "NIKON",
       Row(std::string("Nikon\0\x02\0\0\0", 10), blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader, mm), false, nikon,
       nikonValues},
      {"Olympus", "OLYMPUS OPTICAL CO.,LTD",
       Row(std::string("OLYMP\0\x02\0", 8), blmnEXIFSegment, blmnNONE, blboFromEXIF), true,
       {{0x0204, 5, rational2}, {0x0207, 2, std::string("SX876\0", 6)}},
       {{"DigitalZoom", "2"}, {"CameraType", "SX876"}}},
      {"Epson", "SEIKO EPSON CORP.", Row(std::string("EPSON\0\x01\0", 8), blmnAbsolute, blmnNONE, blboFromEXIF),
       true, {{0x0204, 5, rational2}, {0x0207, 2, std::string("PC850Z\0", 7)}},
       {{"DigitalZoom", "2"}, {"CameraType", "PC850Z"}}},
      {"Fujifilm", "FUJIFILM", Row("FUJIFILM", blmnTIFFHeader, blmnIFDOFFSET, blboLittleEndian), true,
       {{0x0000, 7, "0130"}, {0x1000, 2, std::string("NORMAL\0", 7)}, {0x1001, 3, std::string("\x03\0", 2)}},
       {{"Version", "0130"}, {"Quality", "NORMAL"}, {"Sharpness", "3"}}},
      {"Panasonic", "Panasonic",
       Row(std::string("Panasonic\0\0\0", 12), blmnAbsolute, blmnNONE, blboFromEXIF), true,
       {{0x0001, 3, std::string("\x02\0", 2)},
        {0x0051, 2, std::string("LUMIX G 20/F1.7\0", 16)},
        {0x0052, 2, std::string("XA0123456\0", 10)}},
       {{"ImageQuality", "2"}, {"LensType", "LUMIX G 20/F1.7"}, {"LensSerialNumber", "XA0123456"}}},
      {"Sony", "SONY", Row(std::string("SONY DSC \0\0\0", 12), blmnAbsolute, blmnNONE, blboFromEXIF), true,
       {{0xb020, 2, std::string("Standard\0", 9)}, {0xb040, 3, std::string("\x01\0", 2)}},
       {{"CreativeStyle", "Standard"}, {"Macro", "1"}}},
  };
}

// The value of the first tag of that name in any group.
std::string ValueByName(const std::map<std::string, std::string>& Values, const std::string& Name) {
  // Looks for keys ending in a colon and the name; the length test comes first so that the
  // subtraction cannot wrap below zero. IFD0, ExifIFD and Composite are passed over because
  // FillEveryField puts tags such as WhiteBalance and Sharpness there, and these would hide a lost
  // maker-note value.
  for (const auto& [key, value] : Values)
    if (key.size() > Name.size() && key.compare(key.size() - Name.size() - 1, std::string::npos, ":" + Name) == 0 &&
        key.rfind("IFD0:", 0) != 0 && key.rfind("ExifIFD:", 0) != 0 && key.rfind("Composite:", 0) != 0)
      return value;
  // Matches none of the expected values, so a missing tag fails in the comparison with a readable
  // text.
  return "(missing)";
}

TEST_F(ExifWriter, DecodedMakerNotesAreRelocatedForExiftool) {
  bl::BLGlobalSettings()->SetEXIFMakerNotesHandling(bl::blmhDecodeOrDiscardRaw);
  TScratch dir;
  // Must stay unchanged while files is in use, because its elements keep pointers into this
  // vector.
  const std::vector<TMakerCase> cases = MakerCases();
  // Every file first, then exiftool's values and its verbose listing of
  // all of them, each in one run.
  struct TFile {
    const TMakerCase* makerCase;
    std::string trace, file;
  };
  std::vector<TFile> files;
  for (const TMakerCase& c : cases) {
    // Three positions of the EXIF directory: little, every field, and every
    // field behind an odd-length description.
    for (int position = 0; position < 3; ++position) {
      const std::string trace = std::string(c.name) + " at position " + std::to_string(position);
      SCOPED_TRACE(trace);
      TIOParams p;
      // The small block puts the note near the front; the filled ones push it back, so an offset
      // that was not adjusted would be right in one place at most.
      if (position == 0) {
        p.ResetEXIF();
        p.SetEXIF_HasEXIFData(true);
      } else {
        FillEveryField(p);
      }
      if (position == 2) p.SetEXIF_ImageDescription(std::string(333, 'd'));
      // Follows the fill, which sets a make of its own. exiftool uses the make to recognise the
      // camera's note format.
      p.SetEXIF_Make(c.make);
      SetDecodedNote(*p.EXIF_MakerNote(), c.row, c.littleEndian, c.tags);
      const std::vector<uint8_t> block = Block(p);
      TDir exif = SubDir(block, ReadDir(block), 34665);
      ASSERT_EQ(exif.count(37500), 1u);
      EXPECT_EQ(exif[37500].type, 7);
      // The signature has to be restored in front of the note, since the decoded block handed to
      // the handler does not contain it.
      EXPECT_EQ(std::string(exif[37500].data.begin(), exif[37500].data.begin() + c.row.signature.size()),
                c.row.signature);
      // The number of files so far makes the name unique: maker0, maker1 and so on.
      files.push_back({&c, trace, JpegWithExif(dir, block, "maker" + std::to_string(files.size()))});
    }
  }
  std::vector<std::string> names;
  std::string quoted;
  for (const TFile& f : files) {
    names.push_back(f.file);
    quoted += " " + Quote(f.file);
  }
  const auto values = ExiftoolValuesEach(names);
  // The verbose listing heads each file with "======== name".
  const pngtest::TRun v3 = Shell(std::string(kExiftool) + " -v3" + quoted);
  std::vector<std::string> listings(files.size());
  // Cuts the common listing into one part per file, from its heading to the heading of the next
  // file. The order of the files must therefore be the same as on the command line.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string head = "======== " + files[i].file + "\n";
    const size_t at = v3.output.find(head);
    ASSERT_NE(at, std::string::npos) << head << v3.output;
    const size_t end =
        i + 1 < files.size() ? v3.output.find("======== " + files[i + 1].file + "\n", at) : v3.output.size();
    listings[i] = v3.output.substr(at, end - at);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].trace);
    // The message part runs just when the expectation fails, which is when the warning exists;
    // otherwise at() would throw for the missing key.
    EXPECT_EQ(values[i].count("ExifTool:Warning"), 0u) << values[i].at("ExifTool:Warning");
    // The value found is wrapped in a map of one key, so that the tolerant number comparison of
    // ExpectValue can be used again.
    for (const auto& [name, value] : files[i].makerCase->expected)
      ExpectValue({{name, ValueByName(values[i], name)}}, name, value);
    EXPECT_EQ(listings[i].find("Bad "), std::string::npos) << listings[i];
  }
}

TEST_F(ExifWriter, MakerNoteRawOrDecodedByTheSetting) {
  // A decoded note of exactly 12 bytes is written, not dropped.
  const std::string raw("RAWNOTE-BYTES", 13);
  struct TCase {
    bl::TBLEXIFMakerNotesHandling handling;
    int decodedSize;  // 0: none, else that many bytes
    const char* expected;  // "raw", "decoded" or "none"
  };
  // Two settings write the raw bytes although a decoded note is present. The other two write the
  // decoded note from 12 bytes up; below that, one falls back to the raw bytes and the other
  // leaves the tag out. The sizes 11 and 12 pin down this limit.
  const TCase cases[] = {
      {bl::blmhDecodeAndSaveRaw, 26, "raw"},     {bl::blmhMaintainRawOnly, 26, "raw"},
      {bl::blmhDecodeOrMaintainRaw, 0, "raw"},   {bl::blmhDecodeOrMaintainRaw, 11, "raw"},
      {bl::blmhDecodeOrMaintainRaw, 12, "decoded"}, {bl::blmhDecodeOrMaintainRaw, 26, "decoded"},
      {bl::blmhDecodeOrDiscardRaw, 12, "decoded"},  {bl::blmhDecodeOrDiscardRaw, 0, "none"},
      {bl::blmhDecodeOrDiscardRaw, 11, "none"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.handling) + " with " + std::to_string(c.decodedSize) + " decoded bytes");
    bl::BLGlobalSettings()->SetEXIFMakerNotesHandling(c.handling);
    auto p = EmptyExif();
    bl::TBLTagsHandler& h = *p->EXIF_MakerNote();
    h.Clear();
    if (c.decodedSize > 0) {
      // One entry with a 12-byte value makes 26 bytes; a bare count with
      // padding makes the short sizes.
      if (c.decodedSize == 26) {
        SetDecodedNote(h, Row("", bl::blmnAbsolute, bl::blmnNONE, bl::blboFromEXIF), true,
                       {{0x0001, 2, std::string("twelve bytes", 12)}});
      } else {
        // Zeros make the first two bytes a count of 0, so the handler holds a note of the wanted
        // length without any entries.
        std::vector<uint8_t> bytes(static_cast<size_t>(c.decodedSize), 0);
        h.Data()->WriteBuffer(bytes.data(), c.decodedSize);
        h.Data()->SetPosition(0);
        h.Update();
      }
    }
    // Raw bytes are supplied in every case, so when they are not in the output it is because of
    // the setting and not for lack of data.
    h.SetUnparsedData(raw.data(), static_cast<int32_t>(raw.size()));
    const std::vector<uint8_t> b = Block(*p);
    TDir exif = SubDir(b, ReadDir(b), 34665);
    if (std::string(c.expected) == "none") {
      EXPECT_EQ(exif.count(37500), 0u);
      continue;
    }
    ASSERT_EQ(exif.count(37500), 1u);
    if (std::string(c.expected) == "raw") {
      EXPECT_EQ(Ascii(exif[37500]), raw);
    } else {
      // The decoded form is recognised by not being the raw text; its exact content is the
      // business of the other maker-note tests.
      EXPECT_NE(Ascii(exif[37500]), raw);
    }
  }
}

// ---- Offsets moved after the fact ---------------------------------------

TEST_F(ExifWriter, RelocationMovesLongValuesAndNestedDirectoriesOnly) {
  // Directory in one stream, data (with a nested directory) in another.
  bl::TBLTIFFIFDWriter nested;
  vcl::TMemoryStream data;
  const uint8_t pad[6] = {};
  // Six bytes in front give the first text a known offset other than 0, so a moved offset is easy
  // to tell from one that was never set.
  data.WriteBuffer(pad, 6);
  bool aborting = false;
  nested.WriteString(data, 270, "nested long text", aborting);  // out of line at 6
  nested.WriteSingleShort(274, 1);
  // Directories have to start at an even offset. The position is kept because the outer directory
  // must point to it and the checks below read from it.
  const int64_t nestedPos = bl::StreamAlignWord(data);
  bl::WriteTIFFIFD(data, nested, 0, aborting);

  bl::TBLTIFFIFDWriter top;
  top.WriteString(data, 305, "top long text", aborting);
  // Tag 34665 is a pointer to a sub-directory. Its value counts from the start of the data stream
  // until relocation shifts it.
  top.WriteSingleLong(34665, static_cast<uint32_t>(nestedPos));
  top.WriteSingleLong(256, 77);  // a short value: left alone
  // Taken now, while item 0 is still the text just added; in the written directory tag 256 comes
  // first.
  const uint32_t topText = top.Items[0].DataPos;
  vcl::TMemoryStream ifdStream;
  // Four bytes in front put the directory at 4, which is the last argument of the relocation call.
  // The 1000 there is the amount added to the offsets.
  ifdStream.WriteBuffer(pad, 4);
  bl::WriteTIFFIFD(ifdStream, top, 0, aborting);
  ASSERT_FALSE(aborting);
  // An arbitrary place away from the directory, to show that relocating puts the stream position
  // back.
  ifdStream.SetPosition(1);
  bl::RelocateIFDOffsets(ifdStream, data, true, 1000, 4);
  EXPECT_EQ(ifdStream.Position(), 1);

  std::vector<uint8_t> ib(static_cast<const uint8_t*>(ifdStream.Memory()),
                          static_cast<const uint8_t*>(ifdStream.Memory()) + ifdStream.Size());
  std::vector<uint8_t> db(static_cast<const uint8_t*>(data.Memory()),
                          static_cast<const uint8_t*>(data.Memory()) + data.Size());
  // Entries sorted: 256, 305, 34665.
  EXPECT_EQ(LE16(ib, 4), 3);
  // The value field of entry k lies at 4 + 2 + 12 * k + 8. Here k is 0 and the number 77 is a
  // plain value: adding 1000 to it would corrupt the image width.
  EXPECT_EQ(LE32(ib, 4 + 2 + 8), 77u);
  EXPECT_EQ(LE32(ib, 4 + 2 + 12 + 8), topText + 1000);
  // The pointer moves by the same amount as the text, and the directory it leads to is then
  // corrected in place in the other stream.
  EXPECT_EQ(LE32(ib, 4 + 2 + 24 + 8), nestedPos + 1000);
  // Inside the nested directory: the text moved, the short value did not.
  EXPECT_EQ(LE16(db, nestedPos), 2);
  // The nested text was stored at 6 and is now expected at 1006, although its bytes have not moved
  // within this stream. The new offset holds once the data is placed 1000 bytes further on.
  EXPECT_EQ(LE32(db, nestedPos + 2 + 8), 6u + 1000);
  EXPECT_EQ(LE32(db, nestedPos + 2 + 12 + 8), 1u);
}

// ---- Tag helpers of the image directory ----------------------------------

TEST_F(ExifWriter, MetadataTagHelpers) {
  TIOParams p;
  p.IPTC_Info()->AddStringItem(2, 120, "A caption");
  p.SetXMP_Info("<x:xmpmeta/>");
  p.PelmoraAnnot()->Data()->WriteBuffer("objects", 7);
  // The tag number for the annotation objects comes from the global settings, so it is fixed here
  // before the tag is written.
  bl::BLGlobalSettings()->SetObjectsTIFFTag(40101);
  p.InputICCProfile()->Assign_sRGBProfile();
  ASSERT_TRUE(p.InputICCProfile()->IsValid());

  bl::TBLTIFFIFDWriter ifd;
  vcl::TMemoryStream data;
  const uint8_t odd = 0xAA;
  data.WriteBuffer(&odd, 1);  // every value must still start at an even place
  bool aborting = false;
  // Calls append in this order, and the checks below find the tags by index: IPTC 0, XMP 1,
  // objects 2, ICC 3. The Wang call in the middle adds nothing.
  bl::WriteIPTCTag(ifd, data, p, aborting);
  bl::WriteXMPTag(ifd, data, p, aborting);
  bl::WriteImagingAnnotTag(ifd, data, p, aborting);
  bl::WritePelmoraAnnotTag(ifd, data, p, aborting);
  bl::WriteICCTag(ifd, data, p, aborting);
  ASSERT_FALSE(aborting);
  std::vector<uint8_t> db(static_cast<const uint8_t*>(data.Memory()),
                          static_cast<const uint8_t*>(data.Memory()) + data.Size());
  // Copies a tag's bytes from the data stream and checks on the way that they start at an even
  // offset, despite the odd byte in front.
  auto bytesOf = [&](const bl::TIFFTAG& t, size_t n) {
    EXPECT_EQ(t.DataPos % 2, 0u) << t.IdTag;
    return std::vector<uint8_t>(db.begin() + t.DataPos, db.begin() + t.DataPos + n);
  };

  // No Wang annotations: no tag 32932.
  ASSERT_EQ(ifd.Count(), 4);
  const std::vector<uint8_t> iptc = p.IPTC_Info()->SaveToStandardBuffer(false);
  const bl::TIFFTAG& t0 = ifd.GetTag(0);
  EXPECT_EQ(t0.IdTag, 33723);
  EXPECT_EQ(t0.DataType, 4);
  // IPTC data is declared as LONG, so the count is in units of 4 bytes, rounded up: 13 bytes would
  // give 4 units.
  EXPECT_EQ(t0.DataNum, static_cast<int32_t>((iptc.size() + 3) / 4));
  std::vector<uint8_t> padded = iptc;
  // The rest of the last unit has to be zeros, so the expected bytes are filled up the same way
  // before comparing. For 13 bytes that means 3 zeros.
  padded.resize(static_cast<size_t>(t0.DataNum) * 4, 0);
  EXPECT_EQ(bytesOf(t0, padded.size()), padded);

  const bl::TIFFTAG& t1 = ifd.GetTag(1);
  EXPECT_EQ(t1.IdTag, 700);
  EXPECT_EQ(t1.DataType, 1);
  // Twelve characters without a closing zero: XMP is counted as plain bytes, unlike the ASCII
  // tags.
  EXPECT_EQ(t1.DataNum, 12);
  const std::vector<uint8_t> xmp = bytesOf(t1, 12);
  EXPECT_EQ(std::string(xmp.begin(), xmp.end()), "<x:xmpmeta/>");

  const bl::TIFFTAG& t2 = ifd.GetTag(2);
  EXPECT_EQ(t2.IdTag, 40101);
  EXPECT_EQ(t2.DataType, 1);
  EXPECT_EQ(bytesOf(t2, static_cast<size_t>(t2.DataNum)), p.PelmoraAnnot()->SaveToBuffer());

  const bl::TIFFTAG& t3 = ifd.GetTag(3);
  EXPECT_EQ(t3.IdTag, 34675);
  EXPECT_EQ(t3.DataType, 7);
  EXPECT_EQ(t3.DataNum, p.InputICCProfile()->RawLength());
  // The full length is checked above; the first 16 bytes are enough to show that the right data
  // was stored.
  EXPECT_EQ(bytesOf(t3, 16), std::vector<uint8_t>(p.InputICCProfile()->Raw(), p.InputICCProfile()->Raw() + 16));

  // An applied profile, empty containers: nothing.
  TIOParams empty;
  empty.InputICCProfile()->Assign_sRGBProfile();
  // Setting up a transform marks the profile as applied, and the mark survives freeing it. Such a
  // profile is still present but must not be written, as the pixels have already been converted.
  empty.InputICCProfile()->InitTransform(empty.OutputICCProfile(), bl::blcmsBGR, 0, 0, bl::blcmsBGR);
  empty.InputICCProfile()->FreeTransform();
  ASSERT_TRUE(empty.InputICCProfile()->IsApplied());
  bl::TBLTIFFIFDWriter none;
  bl::WriteIPTCTag(none, data, empty, aborting);
  bl::WriteXMPTag(none, data, empty, aborting);
  bl::WriteImagingAnnotTag(none, data, empty, aborting);
  bl::WritePelmoraAnnotTag(none, data, empty, aborting);
  bl::WriteICCTag(none, data, empty, aborting);
  EXPECT_EQ(none.Count(), 0);
}

// ---- Round trip through our own reader -----------------------------------

#define BL_SAME(Name) EXPECT_EQ(q.EXIF_##Name(), p.EXIF_##Name()) << #Name
// For values stored as fractions, which may come back slightly rounded. Both macros expect the
// written parameters as p and those read back as q, and add the field's name to the message.
#define BL_NEAR(Name) EXPECT_NEAR(q.EXIF_##Name(), p.EXIF_##Name(), 1e-6) << #Name

void ExpectSameFields(const TIOParams& p, const TIOParams& q) {
  // Compares q with p field by field; for the flag alone q is held against a fixed value. Texts
  // and whole numbers must be equal, fractional values agree within 1e-6. Indexed fields need
  // loops because the macros take a name without arguments.
  EXPECT_TRUE(q.EXIF_HasEXIFData());
  BL_SAME(ImageDescription); BL_SAME(Make); BL_SAME(Model); BL_SAME(Software); BL_SAME(Artist);
  BL_SAME(DateTime); BL_SAME(Copyright); BL_NEAR(XResolution); BL_NEAR(YResolution);
  EXPECT_EQ(q.TIFF_Orientation(), p.TIFF_Orientation());
  BL_SAME(XPRating); BL_SAME(XPTitle); BL_SAME(XPComment); BL_SAME(XPAuthor); BL_SAME(XPKeywords);
  BL_SAME(XPSubject); BL_SAME(YCbCrPositioning);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(q.EXIF_PrimaryChromaticities(i), p.EXIF_PrimaryChromaticities(i), 1e-6) << i;
    EXPECT_NEAR(q.EXIF_ReferenceBlackWhite(i), p.EXIF_ReferenceBlackWhite(i), 1e-6) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(q.EXIF_YCbCrCoefficients(i), p.EXIF_YCbCrCoefficients(i), 1e-6) << i;
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(q.EXIF_WhitePoint(i), p.EXIF_WhitePoint(i), 1e-6) << i;
    EXPECT_EQ(q.EXIF_ISOSpeedRatings(i), p.EXIF_ISOSpeedRatings(i)) << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.EXIF_SubjectArea(i), p.EXIF_SubjectArea(i)) << i;
  BL_NEAR(ExposureTime); BL_NEAR(FNumber); BL_SAME(ExposureProgram); BL_SAME(ExifVersion);
  BL_SAME(DateTimeOriginal); BL_SAME(DateTimeDigitized); BL_NEAR(CompressedBitsPerPixel);
  BL_NEAR(ShutterSpeedValue); BL_NEAR(ApertureValue); BL_NEAR(BrightnessValue); BL_NEAR(ExposureBiasValue);
  BL_NEAR(MaxApertureValue); BL_NEAR(SubjectDistance); BL_SAME(MeteringMode); BL_SAME(LightSource);
  BL_SAME(Flash); BL_NEAR(FocalLength); BL_SAME(SubsecTime); BL_SAME(SubsecTimeOriginal);
  BL_SAME(SubsecTimeDigitized); BL_SAME(FlashPixVersion); BL_SAME(ColorSpace); BL_SAME(ExifImageWidth);
  BL_SAME(ExifImageHeight); BL_SAME(RelatedSoundFile); BL_NEAR(FocalPlaneXResolution);
  BL_NEAR(FocalPlaneYResolution); BL_SAME(FocalPlaneResolutionUnit); BL_NEAR(ExposureIndex);
  BL_SAME(SensingMethod); BL_SAME(FileSource); BL_SAME(SceneType); BL_SAME(ExposureMode); BL_SAME(WhiteBalance);
  BL_NEAR(DigitalZoomRatio); BL_SAME(FocalLengthIn35mmFilm); BL_SAME(SceneCaptureType); BL_SAME(GainControl);
  BL_SAME(Contrast); BL_SAME(Saturation); BL_SAME(Sharpness); BL_SAME(SubjectDistanceRange);
  BL_SAME(ImageUniqueID); BL_SAME(CameraOwnerName); BL_SAME(BodySerialNumber); BL_SAME(LensMake);
  BL_SAME(LensModel); BL_SAME(LensSerialNumber); BL_NEAR(Gamma); BL_SAME(SubjectLocationX);
  BL_SAME(SubjectLocationY); BL_SAME(UserComment); BL_SAME(UserCommentCode); BL_SAME(InteropIndex);
  BL_SAME(InteropVersion);
  BL_SAME(GPSVersionID); BL_SAME(GPSLatitudeRef); BL_SAME(GPSLongitudeRef); BL_SAME(GPSAltitudeRef);
  BL_SAME(GPSSatellites); BL_SAME(GPSStatus); BL_SAME(GPSMeasureMode); BL_SAME(GPSSpeedRef);
  BL_SAME(GPSTrackRef); BL_SAME(GPSImgDirectionRef); BL_SAME(GPSMapDatum); BL_SAME(GPSDestLatitudeRef);
  BL_SAME(GPSDestLongitudeRef); BL_SAME(GPSDestBearingRef); BL_SAME(GPSDestDistanceRef); BL_SAME(GPSDateStamp);
  BL_NEAR(GPSLatitudeDegrees); BL_NEAR(GPSLatitudeMinutes); BL_NEAR(GPSLatitudeSeconds);
  BL_NEAR(GPSLongitudeDegrees); BL_NEAR(GPSLongitudeMinutes); BL_NEAR(GPSLongitudeSeconds);
  BL_NEAR(GPSDestLatitudeDegrees); BL_NEAR(GPSDestLatitudeMinutes); BL_NEAR(GPSDestLatitudeSeconds);
  BL_NEAR(GPSDestLongitudeDegrees); BL_NEAR(GPSDestLongitudeMinutes); BL_NEAR(GPSDestLongitudeSeconds);
  BL_NEAR(GPSAltitude); BL_NEAR(GPSTimeStampHour); BL_NEAR(GPSTimeStampMinute); BL_NEAR(GPSTimeStampSecond);
  BL_NEAR(GPSDOP); BL_NEAR(GPSSpeed); BL_NEAR(GPSTrack); BL_NEAR(GPSImgDirection); BL_NEAR(GPSDestBearing);
  BL_NEAR(GPSDestDistance);
}

#undef BL_SAME
#undef BL_NEAR

TEST_F(ExifWriter, EveryFieldRoundTripsThroughTheParser) {
  struct TCase {
    const char* name;
    std::function<void(TIOParams&)> change;
  };
  const std::vector<TCase> cases = {
      {"ASCII comment, south-west", [](TIOParams&) {}},
      {"UNICODE comment, north-east, other negatives",
       [](TIOParams& p) {
         // The three non-ASCII characters take two or three bytes each in UTF-8; the euro sign
         // also lies outside Latin-1, so it tests the 16-bit form properly.
         p.SetEXIF_UserCommentCode(std::string("UNICODE\0", 8));
         p.SetEXIF_UserComment("Grau \xc3\xbc\xc3\xa9 \xe2\x82\xac");
         p.SetEXIF_GPSLatitudeRef("N");
         p.SetEXIF_GPSLongitudeRef("E");
         p.SetEXIF_GPSDestLatitudeRef("S");
         p.SetEXIF_GPSDestLongitudeRef("W");
         p.SetEXIF_ExposureBiasValue(-2.0 / 3);
         p.SetEXIF_ShutterSpeedValue(-5);
         p.SetEXIF_BrightnessValue(-0.125);
         // A second rating of 0 leaves one to be written, and the parser must then report 0 for
         // the missing one.
         p.SetEXIF_ISOSpeedRatings(1, 0);
       }},
      // Values past a tag's count read as absent, not as 0.
      {"three subject-area values", [](TIOParams& p) { p.SetEXIF_SubjectArea(3, -1); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams p;
    FillEveryField(p);
    c.change(p);
    // The same flag goes to the builder and to the parser below, so both agree on how the block
    // begins.
    const std::vector<uint8_t> block = bl::BuildEXIFBlock(p, true);
    TIOParams q;
    ASSERT_TRUE(bl::ParseEXIFBlock(block.data(), static_cast<int32_t>(block.size()), q, true));
    ExpectSameFields(p, q);
  }
}

TEST_F(ExifWriter, CentimetreResolutionIsWrittenInInches) {
  TIOParams p;
  // Unit 3 means centimetres. One inch is 2.54 cm, so 100 per centimetre becomes 254 per inch and
  // 50 becomes 127. The unit read back must be inches too, or the numbers would be misread.
  p.SetEXIF_ResolutionUnit(3);
  p.SetEXIF_XResolution(100);
  p.SetEXIF_YResolution(50);
  p.SetEXIF_HasEXIFData(true);
  const std::vector<uint8_t> block = bl::BuildEXIFBlock(p, true);
  TIOParams q;
  ASSERT_TRUE(bl::ParseEXIFBlock(block.data(), static_cast<int32_t>(block.size()), q, true));
  EXPECT_EQ(q.EXIF_ResolutionUnit(), 2);
  EXPECT_NEAR(q.EXIF_XResolution(), 254, 1e-6);
  EXPECT_NEAR(q.EXIF_YResolution(), 127, 1e-6);
}

TEST_F(ExifWriter, MakerNotesRoundTripRawAndDecoded) {
  // Decoded: every row's tags come back wherever the note lands.
  bl::BLGlobalSettings()->SetEXIFMakerNotesHandling(bl::blmhDecodeOrDiscardRaw);
  for (const TMakerCase& c : MakerCases()) {
    SCOPED_TRACE(c.name);
    TIOParams p;
    FillEveryField(p);
    // Replaces the make set by the fill, so that the note and the camera it claims to come from
    // belong together.
    p.SetEXIF_Make(c.make);
    SetDecodedNote(*p.EXIF_MakerNote(), c.row, c.littleEndian, c.tags);
    const std::vector<uint8_t> block = bl::BuildEXIFBlock(p, true);
    TIOParams q;
    ASSERT_TRUE(bl::ParseEXIFBlock(block.data(), static_cast<int32_t>(block.size()), q, true));
    const bl::TBLTagsHandler& h = *q.EXIF_MakerNote();
    // The parser has to recognise the kind of note from the written bytes alone; q was never told
    // which row was used.
    EXPECT_EQ(h.EXIFMakerInfo().signature, c.row.signature);
    for (const TNoteTag& t : c.tags) {
      ASSERT_TRUE(h.TagExists(t.tag)) << t.tag;
      const std::vector<uint8_t> got = h.GetRawData(t.tag);
      // Longer values are compared byte for byte, as they depend on a correct offset. For those
      // kept in the entry, finding the tag is enough here.
      if (t.bytes.size() > 4) {
        EXPECT_EQ(std::string(got.begin(), got.end()), t.bytes) << t.tag;
      }
    }
  }
  // Raw: the bytes as they were.
  bl::BLGlobalSettings()->SetEXIFMakerNotesHandling(bl::blmhMaintainRawOnly);
  TIOParams p;
  FillEveryField(p);
  const std::string raw("Some camera's private bytes");
  p.EXIF_MakerNote()->SetUnparsedData(raw.data(), static_cast<int32_t>(raw.size()));
  const std::vector<uint8_t> block = bl::BuildEXIFBlock(p, true);
  TIOParams q;
  ASSERT_TRUE(bl::ParseEXIFBlock(block.data(), static_cast<int32_t>(block.size()), q, true));
  const bl::TBLTagsHandler& h = *q.EXIF_MakerNote();
  // Checked first and with a stop on failure, because the next line reads that many bytes through
  // the bare pointer.
  ASSERT_EQ(h.UnparsedDataLength(), static_cast<int32_t>(raw.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.UnparsedData()), raw.size()), raw);
}

}  // namespace
