// The TIFF reader's parameter side: header, pages, image tags, and the
// metadata of the image, EXIF, GPS and interoperability directories, in
// TIFF files, EXIF blocks (JPEG APP1, PNG eXIf and raw-profile chunks).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/png.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/tiff_internal.h"
#include "foundation/imaging_engines.h"
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "params/maker_notes.h"
#include "platform/rtl/streams.h"
#include "tests/formats/png_test_support.h"
#include "tests/formats/tiff_builder.h"

namespace {

using namespace bl;
using namespace pngtest;
using namespace tifftest;

const char* const kExiftool = "/usr/bin/exiftool";
const char* const kIdentify = "/usr/bin/identify";
const char* const kTiffcp = "/usr/bin/tiffcp";

// The settings are global state, so they are made anew before a test and freed after it. A test
// that changes one, as MakerNotesByTheirSetting does, therefore needs no code to put it back.
class TiffMetadata : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  void TearDown() override { FreeGlobalSettings(); }
  TScratch dir;
};

struct TRead {
  std::unique_ptr<TIOParams> params = std::make_unique<TIOParams>();
  // The reader's failure signal. The progress record is tied to this flag in ReadParams, and the
  // read itself returns nothing that the tests look at, so a refused file shows up here.
  bool aborting = false;
  int32_t pages = 0;
};

// A parameter read of a whole TIFF structure, as the dispatcher makes it.
TRead ReadParams(const std::vector<uint8_t>& Data, bool IsEXIFData = false, int64_t Prefix = 0,
                 int32_t ImageIndex = 0) {
  TRead r;
  // The index counts from zero: 1 asks for the second page, which in a one-page file lies past the
  // end.
  r.params->SetImageIndex(ImageIndex);
  vcl::TMemoryStream ms;
  // With a Prefix the TIFF header starts later in the stream, at byte 37 for Prefix 37, while the
  // offsets inside the structure still count from that header. A reader that took them from the
  // start of the stream would land in the wrong place or in the 0xEE filler.
  const std::vector<uint8_t> junk(static_cast<size_t>(Prefix), 0xEE);
  if (Prefix > 0) ms.WriteBuffer(junk.data(), Prefix);
  ms.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
  // The writes leave the position at the end of the stream; the read has to start at the TIFF
  // header, which is where the structure's base lies.
  ms.SetPosition(Prefix);
  TProgressRec progress;
  InitSilentProgressRec(r.aborting, true, progress);
  TBLMask* mask = nullptr;
  // No bitmap, and true after the progress record: this reads parameters without pixels. The pixel
  // test further down passes a bitmap and false in the same places.
  ReadTIFFStream(nullptr, ms, r.pages, *r.params, progress, true, mask, /*TranslateBase*/ true, true, false,
                 IsEXIFData, nullptr);
  return r;
}

// An EXIF block through the block parser.
std::unique_ptr<TIOParams> ParseBlock(const std::vector<uint8_t>& Block, bool CheckHeader = false) {
  auto p = std::make_unique<TIOParams>();
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // DamagedStructuresFailWithoutHarm sends cut and altered blocks through here too, so true is
  // expected of those as well and says nothing about a block being complete.
  EXPECT_TRUE(ParseEXIFBlock(Block.data(), static_cast<int32_t>(Block.size()), *p, CheckHeader));
  return p;
}

// Signed decimal degrees of a position and its reference letter.
double Degrees(double D, double M, double S, const std::string& Ref) {
  // The magnitude comes from the absolute degrees, so minutes and seconds add to it even when D is
  // negative. For 33, 52, 7.68 that is 33 + 0.866667 + 0.002133 = 33.8688. The sign is decided
  // separately: a negative D and a letter S or W each turn it, so "S" with 33 gives -33.8688, and
  // both together cancel out.
  const double v = std::fabs(D) + M / 60 + S / 3600;
  return (Ref == "S" || Ref == "W") != (D < 0) ? -v : v;
}

// ---- Header, pages and image tags

TEST_F(TiffMetadata, ImageTagsOfAClassicOrBigTIFFInEitherByteOrder) {
  for (bool little : {true, false})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(little ? "II" : "MM") + (big ? " BigTIFF" : " classic"));
      // Some values show a conversion on the way in: three equal bit depths come back as the
      // single value 8, the position 5/2 as the whole number 2, and the pair in tag 297 as page
      // number 1 and page count 2. Unit 2 is the inch, so the resolutions pass unchanged. Tag 270
      // must fill both the TIFF and the EXIF description. The 1 after the entries chains this
      // directory to the second one.
      TDir page{{Long(256, {640}), Long(257, {480}), Short(258, {8, 8, 8}), Short(259, {5}), Short(262, {2}),
                 Ascii(269, "doc"), Ascii(270, "a description"), Short(274, {8}), Short(277, {3}),
                 Rational(282, {{300, 1}}), Rational(283, {{150, 1}}), Ascii(285, "page one"),
                 Rational(286, {{5, 2}}), Short(296, {2}), Short(297, {1, 2}), Ascii(305, "writer 1.0")},
                1};
      // The -1 ends the page chain. This page's size of 16 by 16 differs from the first, so a
      // reader that went on to the last directory would fail the width and height checks.
      TDir second{{Long(256, {16}), Long(257, {16})}, -1};
      TRead r = ReadParams(TBuilder(little, big).Build({page, second}));
      ASSERT_FALSE(r.aborting);
      const TIOParams& p = *r.params;
      EXPECT_EQ(r.pages, 2);
      EXPECT_EQ(p.ImageCount(), 2);
      EXPECT_EQ(p.Width(), 640);
      EXPECT_EQ(p.Height(), 480);
      EXPECT_EQ(p.OriginalWidth(), 640);
      EXPECT_EQ(p.BitsPerSample(), 8);
      EXPECT_EQ(p.SamplesPerPixel(), 3);
      EXPECT_EQ(p.TIFF_Compression(), ioTIFF_LZW);
      EXPECT_EQ(p.TIFF_PhotometInterpret(), ioTIFF_RGB);
      EXPECT_EQ(p.TIFF_DocumentName(), "doc");
      EXPECT_EQ(p.TIFF_ImageDescription(), "a description");
      EXPECT_EQ(p.EXIF_ImageDescription(), "a description");
      EXPECT_EQ(p.EXIF_Software(), "writer 1.0");
      EXPECT_EQ(p.TIFF_PageName(), "page one");
      EXPECT_EQ(p.TIFF_Orientation(), 8);
      EXPECT_EQ(p.EXIF_Orientation(), 8);
      EXPECT_EQ(p.DpiX(), 300);
      EXPECT_EQ(p.DpiY(), 150);
      EXPECT_EQ(p.TIFF_XPos(), 2);
      EXPECT_EQ(p.TIFF_PageNumber(), 1);
      EXPECT_EQ(p.TIFF_PageCount(), 2);
      EXPECT_EQ(p.TIFF_BigTIFF(), big);
      EXPECT_EQ(p.TIFF_ByteOrder(), little ? ioLittleEndian : ioBigEndian);
      EXPECT_FALSE(p.EXIF_HasEXIFData());
    }
}

TEST_F(TiffMetadata, HeaderAndPageEdges) {
  const TDir page{{Long(256, {4}), Long(257, {4})}, -1};
  std::vector<uint8_t> classic = TBuilder(true, false).Build({page});

  // Another version word is still read as classic.
  std::vector<uint8_t> version = classic;
  // Bytes 2 and 3 hold the version word, low byte first in this little-endian file, so the usual
  // 42 becomes 41. The value 43 would not do here, since it marks a BigTIFF.
  version[2] = 41;
  EXPECT_FALSE(ReadParams(version).aborting);

  // A BigTIFF header needs offset size 8 and a zero word.
  std::vector<uint8_t> big = TBuilder(true, true).Build({page});
  // In a BigTIFF header bytes 4 and 5 hold the offset size and bytes 6 and 7 the zero word.
  // Setting the low byte of either to 4 gives an offset size of 4 in the first round and a nonzero
  // reserved word in the second.
  for (int at : {4, 6}) {
    std::vector<uint8_t> bad = big;
    bad[static_cast<size_t>(at)] = 4;
    EXPECT_TRUE(ReadParams(bad).aborting) << at;
  }
  std::vector<uint8_t> order = classic;
  // Neither "II" nor "MM", so there is no byte order to read the rest of the header with.
  order[0] = order[1] = 'X';
  EXPECT_TRUE(ReadParams(order).aborting);

  // The page after the last: the count, no flag, parameters untouched.
  TRead past = ReadParams(classic, false, 0, 1);
  EXPECT_FALSE(past.aborting);
  EXPECT_EQ(past.pages, 1);
  EXPECT_EQ(past.params->Width(), 0);

  // Unequal bits per sample refuse; equal ones read as one value.
  TRead mixed = ReadParams(TBuilder(true, false).Build({{{Long(256, {4}), Long(257, {4}), Short(258, {8, 8, 16})}}}));
  EXPECT_TRUE(mixed.aborting);

  // An image without a size is refused, an EXIF block without one is not.
  const std::vector<uint8_t> sizeless = TBuilder(true, false).Build({{{Ascii(271, "Cam")}}});
  EXPECT_TRUE(ReadParams(sizeless).aborting);
  TRead exif = ReadParams(sizeless, true);
  EXPECT_FALSE(exif.aborting);
  EXPECT_EQ(exif.params->EXIF_Make(), "Cam");
}

TEST_F(TiffMetadata, ResolutionInCentimetresGivesInchesAndKeepsTheFileUnit) {
  TRead r = ReadParams(TBuilder(false, false).Build(
      {{{Long(256, {4}), Long(257, {4}), Rational(282, {{100, 1}}), Rational(283, {{50, 1}}), Short(296, {3})}}}));
  ASSERT_FALSE(r.aborting);
  // 100 per centimetre times 2.54 is 254 per inch, and 50 gives 127. The EXIF fields below must
  // still show 100 and 50 with unit 3, so the conversion may touch the DPI values only.
  EXPECT_EQ(r.params->DpiX(), 254);
  EXPECT_EQ(r.params->DpiY(), 127);
  EXPECT_EQ(r.params->EXIF_ResolutionUnit(), 3);
  EXPECT_NEAR(r.params->EXIF_XResolution(), 100, 1e-9);
  EXPECT_NEAR(r.params->EXIF_YResolution(), 50, 1e-9);
}

TEST_F(TiffMetadata, ColourMapAndBilevelFixUp) {
  // A 2-bit palette whose values fit a byte is taken unshifted; 16-bit
  // values are scaled.
  for (uint64_t scale : {1u, 257u}) {
    // TIFF stores a colour map by channel: all reds, then all greens, then all blues. With four
    // colours, entry i of channel c is (c * 4 + i) * 20, so colour 1 has red 20 and green 100, and
    // colour 3 has blue 220.
    std::vector<uint64_t> map;
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 4; ++i) map.push_back(static_cast<uint64_t>((c * 4 + i) * 20) * scale);
    // With scale 1 the largest value is 220, and shifting it down by eight bits would make the
    // whole map black. With scale 257 the same byte fills both halves of the 16-bit value, 220
    // becoming 56540, and its high byte is 220 again. Both rounds must therefore give the same
    // colours.
    TRead r = ReadParams(TBuilder(true, false).Build(
        {{{Long(256, {4}), Long(257, {4}), Short(258, {2}), Short(262, {3}), Short(320, map)}}}));
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.params->ColorMapCount(), 4);
    EXPECT_EQ(r.params->ColorMap()[1].r, 20);
    EXPECT_EQ(r.params->ColorMap()[1].g, 100);
    EXPECT_EQ(r.params->ColorMap()[3].b, 220);
    EXPECT_EQ(r.params->TIFF_PhotometInterpret(), ioTIFF_RGBPALETTE);
  }
  // One bit, "RGB": black-is-zero for PackBits, white-is-zero for Group 4
  // (kept as it is, 2 becomes RGB).
  struct {
    // The page has no bits-per-sample tag, so the TIFF default of one bit applies. Compression
    // 32773 is PackBits and keeps the stated RGB; the fax codes 3 and 4 turn the same photometric
    // value 2 into white-is-zero.
    uint64_t compression;
    TIOTIFFPhotometInterpret expected;
  } cases[] = {{32773, ioTIFF_RGB}, {4, ioTIFF_WHITEISZERO}, {3, ioTIFF_WHITEISZERO}};
  for (const auto& c : cases) {
    TRead r = ReadParams(TBuilder(true, false).Build(
        {{{Long(256, {4}), Long(257, {4}), Short(259, {c.compression}), Short(262, {2})}}}));
    EXPECT_EQ(r.params->TIFF_PhotometInterpret(), c.expected) << c.compression;
  }
  // Group 3 without two-dimensional coding.
  TRead g3 = ReadParams(
      TBuilder(true, false).Build({{{Long(256, {4}), Long(257, {4}), Short(259, {3}), Long(292, {0})}}}));
  // Bit 0 of tag 292 announces two-dimensional coding. It is clear here, so compression 3 is
  // reported as the one-dimensional variant.
  EXPECT_EQ(g3.params->TIFF_Compression(), ioTIFF_G3FAX1D);
}

TEST_F(TiffMetadata, PixelReadOfAStripPastTheFileAborts) {
  const std::vector<uint8_t> tiff = TBuilder(true, false).Build(
      {{{Long(256, {2}), Long(257, {2}), Short(258, {8}), Short(277, {1}), Short(262, {1}), Long(273, {200}),
         Long(279, {4})}}});
  // The strip is said to hold the 4 bytes of a 2 by 2 grey image at offset 200. A classic header
  // and a directory of seven entries need only 8 + 2 + 7 * 12 + 4 = 98 bytes, so that offset lies
  // behind the end of the stream.
  vcl::TMemoryStream ms;
  ms.WriteBuffer(tiff.data(), static_cast<int64_t>(tiff.size()));
  ms.SetPosition(0);
  TBLBitmap bitmap(3, 3, bl24RGB, 0x123456, 255);
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  int32_t pages = 0;
  TBLMask* mask = nullptr;
  ReadTIFFStream(&bitmap, ms, pages, params, progress, false, mask, true, false, false, false, nullptr);
  EXPECT_TRUE(aborting);
  // The mask pointer went in as null and must come back so, which leaves the caller nothing to
  // free after a failed read.
  EXPECT_EQ(mask, nullptr);
  // The tags are read before the pixels, so the image size is known although the read aborted.
  EXPECT_EQ(params.Width(), 2);
}

// ---- EXIF, GPS and interoperability directories

// IFD0 with EXIF and GPS links; the EXIF directory links the
// interoperability one.
std::vector<TDir> ExifDirs(std::vector<TEntry> Exif, std::vector<TEntry> Gps, std::vector<TEntry> Interop = {}) {
  // The second argument of Link is an index into this vector, so the position of each directory
  // matters: 0 is IFD0 and 1 the EXIF directory, whose slot is filled even when Exif is empty.
  std::vector<TDir> dirs{{{Long(256, {4}), Long(257, {4}), Ascii(271, "Maker"), Link(34665, 1)}}, {std::move(Exif)}};
  // An empty list leaves out both the directory and the link to it. When present, this directory
  // takes index 2, right behind the EXIF one.
  if (!Interop.empty()) {
    dirs[1].Entries.push_back(Link(40965, 2));
    dirs.push_back({std::move(Interop)});
  }
  if (!Gps.empty()) {
    // The link is made before the directory is pushed, while the size still equals the index the
    // directory will get: 3 with an interoperability directory, 2 without one. Swapping these two
    // lines would link to the slot behind it.
    dirs[0].Entries.push_back(Link(34853, static_cast<int>(dirs.size())));
    dirs.push_back({std::move(Gps)});
  }
  return dirs;
}

TEST_F(TiffMetadata, LinkedDirectoriesInEveryLayoutAndAtAnyBase) {
  // The exposure bias has type 10, the signed rational, so -2 is stored as its unsigned 32-bit
  // pattern 4294967294. Read as unsigned it would give a huge positive value; read properly it is
  // -2/3.
  const std::vector<TEntry> exif = {Rational(33434, {{1, 250}}), Short(34855, {400}),
                                    Rational(37380, {{static_cast<uint32_t>(-2), 3}}, 10),
                                    Bytes(36864, 7, "0231"), Ascii(36867, "2024:01:02 03:04:05")};
  // The seconds are given in hundredths: 33, 52 and 7.68 make 33.8688, and 151, 12 and 33.48 make
  // 151.2093. With the letters S and W both come out negative. The version string needs its length
  // of 4, because a plain literal would end at the first zero byte.
  const std::vector<TEntry> gps = {Bytes(0, 1, std::string("\x02\x03\x00\x00", 4)), Ascii(1, "S"),
                                   Rational(2, {{33, 1}, {52, 1}, {768, 100}}), Ascii(3, "W"),
                                   Rational(4, {{151, 1}, {12, 1}, {3348, 100}})};
  const std::vector<TEntry> interop = {Ascii(1, "R98"), Bytes(2, 7, "0100")};
  for (bool little : {true, false})
    for (bool big : {false, true})
      for (int64_t prefix : {0, 37}) {
        SCOPED_TRACE(std::string(little ? "II" : "MM") + (big ? " BigTIFF" : " classic") + " at " +
                     std::to_string(prefix));
        const std::vector<uint8_t> data = TBuilder(little, big).Build(ExifDirs(exif, gps, interop));
        // The links must be followed in both modes, as a file and as an EXIF block. Only tags
        // standing directly in the first directory are treated differently, which a later test
        // covers.
        for (bool asExif : {false, true}) {
          TRead r = ReadParams(data, asExif, prefix);
          ASSERT_FALSE(r.aborting);
          const TIOParams& p = *r.params;
          EXPECT_TRUE(p.EXIF_HasEXIFData());
          EXPECT_EQ(p.EXIF_Make(), "Maker");
          EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 1.0 / 250);
          EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), 400);
          EXPECT_NEAR(p.EXIF_ExposureBiasValue(), -2.0 / 3, 1e-12);
          EXPECT_EQ(p.EXIF_ExifVersion(), "0231");
          EXPECT_EQ(p.EXIF_DateTimeOriginal(), "2024:01:02 03:04:05");
          EXPECT_EQ(p.EXIF_GPSVersionID(), "2.3.0.0");
          EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "S");
          EXPECT_NEAR(Degrees(p.EXIF_GPSLatitudeDegrees(), p.EXIF_GPSLatitudeMinutes(), p.EXIF_GPSLatitudeSeconds(),
                              p.EXIF_GPSLatitudeRef()),
                      -33.8688, 1e-9);
          EXPECT_NEAR(Degrees(p.EXIF_GPSLongitudeDegrees(), p.EXIF_GPSLongitudeMinutes(),
                              p.EXIF_GPSLongitudeSeconds(), p.EXIF_GPSLongitudeRef()),
                      -151.2093, 1e-9);
          EXPECT_EQ(p.EXIF_InteropIndex(), "R98");
          EXPECT_EQ(p.EXIF_InteropVersion(), "0100");
        }
      }
}

TEST_F(TiffMetadata, DefaultsOfAnEXIFBlockWithoutTheirTags) {
  auto p = ParseBlock(TBuilder(true, false).Build({{{Ascii(271, "Cam")}}}));
  EXPECT_TRUE(p->EXIF_HasEXIFData());
  EXPECT_EQ(p->EXIF_Make(), "Cam");
  EXPECT_EQ(p->EXIF_Orientation(), 1);
  EXPECT_EQ(p->EXIF_ResolutionUnit(), 2);
  // The value for an absent field differs from field to field: -1 for the exposure time, 0 for the
  // compressed bits, -1000 for brightness and aperture, where small negative numbers can be real
  // readings. Code that asks whether a field is present has to know its particular value.
  EXPECT_EQ(p->EXIF_ExposureTime(), -1.0);
  EXPECT_EQ(p->EXIF_CompressedBitsPerPixel(), 0.0);
  EXPECT_EQ(p->EXIF_BrightnessValue(), -1000.0);
  EXPECT_EQ(p->EXIF_MaxApertureValue(), -1000.0);
  EXPECT_EQ(p->EXIF_ISOSpeedRatings(0), 0);
  EXPECT_EQ(p->EXIF_ExifImageWidth(), 0);
  EXPECT_EQ(p->EXIF_SubjectArea(3), -1);
  EXPECT_EQ(p->EXIF_YCbCrPositioning(), -1);
  EXPECT_EQ(p->EXIF_WhitePoint(1), -1);
  EXPECT_EQ(p->EXIF_XPRating(), -1);
  EXPECT_EQ(p->EXIF_Gamma(), -1.0);
  EXPECT_EQ(p->EXIF_UserCommentCode(), std::string("UNICODE\0", 8));
  EXPECT_EQ(p->EXIF_UserComment(), "");
  // No GPS directory: the GPS fields stay absent.
  EXPECT_EQ(p->EXIF_GPSVersionID(), "");
  EXPECT_EQ(p->EXIF_GPSLatitudeRef(), "");
  // Only the tags that were read are listed as present.
  EXPECT_EQ(p->EXIF_Tags()->IndexOf(33434), -1);
}

TEST_F(TiffMetadata, EXIFTagsOfTheFirstDirectoryOnlyInAnEXIFBlock) {
  const std::vector<uint8_t> data = TBuilder(true, false).Build(
      {{{Long(256, {4}), Long(257, {4}), Rational(33434, {{1, 60}}), Bytes(37510, 7, std::string("ASCII\0\0\0hi", 10))}}});
  // The same bytes are read twice and only the IsEXIFData flag differs. As a block, the exposure
  // time beside the image tags counts; as a file it is passed over, and the read doesn't even
  // report EXIF data, because no link leads to an EXIF directory.
  TRead block = ReadParams(data, true);
  EXPECT_DOUBLE_EQ(block.params->EXIF_ExposureTime(), 1.0 / 60);
  EXPECT_EQ(block.params->EXIF_UserComment(), "hi");
  EXPECT_NE(block.params->EXIF_Tags()->IndexOf(33434), -1);
  TRead file = ReadParams(data, false);
  EXPECT_EQ(file.params->EXIF_ExposureTime(), -1.0);
  EXPECT_FALSE(file.params->EXIF_HasEXIFData());
}

TEST_F(TiffMetadata, UserCommentCodes) {
  const std::string kUnicode("UNICODE\0", 8), kZeros(8, '\0');
  // The tag starts with an eight-byte code that says how to read the text behind it. A tag with
  // nothing after the code falls back to the Unicode default, even if the code said ASCII. An
  // unknown code is not cut off: all 11 bytes stay in the comment and the code becomes eight
  // zeros. Zeros at the end of an ASCII text are dropped.
  struct {
    const char* what;
    // Unicode text follows the byte order of the block: e9 00 and 00 e9 are the same letter,
    // returned as UTF-8 c3 a9. A single last byte 0x21 counts as the first byte of a unit, so in
    // little-endian order it is the low byte and gives "!", and in big-endian order the high byte,
    // giving U+2100, or e2 84 80 in UTF-8.
    bool little;
    std::string tag;
    std::string code, comment;
  } cases[] = {
      {"8 bytes", true, std::string("ASCII\0\0\0", 8), kUnicode, ""},
      {"ascii", true, std::string("ASCII\0\0\0hello\0\0", 15), std::string("ASCII\0\0\0", 8), "hello"},
      {"jis", true, std::string("JIS\0\0\0\0\0abc", 11), std::string("JIS\0\0\0\0\0", 8), "abc"},
      {"undefined", false, kZeros + "plain", kZeros, "plain"},
      {"unknown code", true, std::string("XYZW\0\0\0\0abc", 11), kZeros, std::string("XYZW\0\0\0\0abc", 11)},
      {"unicode II", true, kUnicode + std::string("h\0\xe9\0", 4), kUnicode, "h\xc3\xa9"},
      {"unicode MM", false, kUnicode + std::string("\0h\0\xe9", 4), kUnicode, "h\xc3\xa9"},
      // An odd length: the last byte is a character of its own, never a
      // read past the tag.
      {"odd unicode II", true, kUnicode + std::string("h\0\xe9\0!", 5), kUnicode, "h\xc3\xa9!"},
      {"odd unicode MM", false, kUnicode + std::string("\0h\0\xe9\x21", 5), kUnicode, "h\xc3\xa9\xe2\x84\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The comment is the last value of the block, so an over-read would
    // leave the structure.
    const std::string& tag = c.tag;
    const std::vector<TDir> dirs = {{{Link(34665, 1)}}, {{Bytes(37510, 7, tag)}}};
    std::vector<uint8_t> data = TBuilder(c.little, false).Build(dirs);
    if (tag.size() % 2) data.pop_back();  // no padding byte behind the value
    auto p = ParseBlock(data);
    EXPECT_EQ(p->EXIF_UserCommentCode(), c.code);
    EXPECT_EQ(p->EXIF_UserComment(), c.comment);
  }
}

TEST_F(TiffMetadata, GPSVersionAndDestinationReferences) {
  // The GPS directory holds just the two destination letters and no version tag, so the version
  // below is the default and not a value from the block.
  auto p = ParseBlock(TBuilder(false, false).Build(ExifDirs({Short(34855, {100})}, {Ascii(19, "N"), Ascii(21, "E")})));
  EXPECT_EQ(p->EXIF_GPSVersionID(), "2.2.0.0");
  EXPECT_EQ(p->EXIF_GPSDestLatitudeRef(), "N");
  EXPECT_EQ(p->EXIF_GPSDestLongitudeRef(), "E");
  // No altitude in the directory: no reference either.
  EXPECT_EQ(p->EXIF_GPSAltitudeRef(), "");

  // The text always becomes four bytes. Parts that are missing count as zero, so "2.3" gives 2, 3,
  // 0, 0. In "1.x.7.9.5" the part that is no number becomes zero and the fifth part is dropped,
  // giving 1, 0, 7, 9.
  struct {
    std::string text, bytes;
  } versions[] = {{"2.3", std::string("\x02\x03\x00\x00", 4)},
                  {"2.2.0.0", std::string("\x02\x02\x00\x00", 4)},
                  {"1.x.7.9.5", std::string("\x01\x00\x07\x09", 4)},
                  {"", std::string(4, '\0')}};
  for (const auto& v : versions) EXPECT_EQ(GPSVersionFromString(v.text), v.bytes) << v.text;
  EXPECT_EQ(GPSVersionToString(""), "2.2.0.0");
  EXPECT_EQ(GPSVersionToString(std::string("\x02\x03\x00\x00", 4)), "2.3.0.0");
}

TEST_F(TiffMetadata, XMPOnlyAsBytes) {
  const std::string packet = "<x:xmpmeta>p</x:xmpmeta>";
  for (uint16_t type : {1, 2, 7}) {
    // Types 1 and 7 are BYTE and UNDEFINED and deliver the packet unchanged. Type 2 is ASCII, and
    // the same bytes under that type must leave the XMP field empty.
    TRead r = ReadParams(TBuilder(true, false).Build({{{Long(256, {4}), Long(257, {4}), Bytes(700, type, packet)}}}));
    EXPECT_EQ(r.params->XMP_Info(), type == 2 ? "" : packet) << type;
  }
}

// A maker note as cameras without a signature write it: a directory whose
// data offsets count from the TIFF header.
std::vector<uint8_t> BlockWithMakerNote(const std::string& Note) {
  return TBuilder(true, false).Build({{{Ascii(271, "Canon"), Link(34665, 1)}}, {{Bytes(37500, 7, Note)}}});
}

TEST_F(TiffMetadata, MakerNotesByTheirSetting) {
  // A one-entry directory: tag 1, SHORT, value 7.
  const std::string note = std::string("\x01\x00\x01\x00\x03\x00\x01\x00\x00\x00\x07\x00\x00\x00", 14) +
                           std::string(4, '\0');
  // The cases pair a setting with a note that parses or one that doesn't. A setting that decodes
  // and also keeps the raw data keeps it after a successful parse too, so tag 1 and all 18 bytes
  // are there together. The garbage note opens with an entry count of 65535, which 10 bytes cannot
  // hold; it then survives as raw data or is dropped, depending on the setting.
  struct {
    TBLEXIFMakerNotesHandling handling;
    std::string note;
    bool parsed;
    int32_t rawLength;
  } cases[] = {
      {blmhDiscard, note, false, 0},
      {blmhMaintainRawOnly, note, false, static_cast<int32_t>(note.size())},
      // One byte is too little to keep: it goes to the parser.
      {blmhMaintainRawOnly, std::string(1, '\x05'), false, 0},
      {blmhDecodeOrMaintainRaw, note, true, static_cast<int32_t>(note.size())},
      {blmhDecodeAndSaveRaw, note, true, static_cast<int32_t>(note.size())},
      {blmhDecodeOrDiscardRaw, std::string("\xff\xff garbage", 10), false, 0},
      {blmhDecodeOrMaintainRaw, std::string("\xff\xff garbage", 10), false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.handling));
    // The setting must be in place before the block is parsed, since the note is handled during
    // that parse.
    BLGlobalSettings()->SetEXIFMakerNotesHandling(c.handling);
    auto p = ParseBlock(BlockWithMakerNote(c.note));
    EXPECT_EQ(p->EXIF_MakerNote()->TagExists(1), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(p->EXIF_MakerNote()->GetInteger(1), 7);
    }
    EXPECT_EQ(p->EXIF_MakerNote()->UnparsedDataLength(), c.rawLength);
  }
}

TEST_F(TiffMetadata, DamagedStructuresFailWithoutHarm) {
  const std::vector<uint8_t> good = TBuilder(false, false).Build(ExifDirs(
      {Rational(33434, {{1, 250}}), Bytes(37510, 7, std::string("ASCII\0\0\0comment", 15)), Bytes(37500, 7, "note")},
      {Ascii(1, "N"), Rational(2, {{1, 1}, {2, 1}, {3, 1}})}, {Ascii(1, "R98")}));
  // Cutting at every third length ends the data inside the header, the directories and the values
  // in turn. Nothing is asked of the parameter reads here beyond their coming back; most of these
  // inputs have no single right answer.
  for (size_t cut = 0; cut < good.size(); cut += 3) {
    std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    // An empty vector may have a null data pointer, so the block parser isn't given one. The
    // stream read below does get the empty case.
    if (!part.empty()) ParseBlock(part);
    ReadParams(part);
  }
  // A fixed seed makes the damage the same in each run, so a failing round can be repeated. The
  // unsigned multiplication may wrap, which is well defined.
  uint32_t seed = 7;
  for (int round = 0; round < 400; ++round) {
    // Each round starts from the good block again and overwrites at most three bytes. Damage that
    // piled up would soon ruin the header, and the deeper directories would no longer be reached.
    std::vector<uint8_t> bad = good;
    for (int f = 0; f < 3; ++f) {
      seed = seed * 1103515245 + 12345;
      bad[(seed >> 8) % bad.size()] = static_cast<uint8_t>(seed >> 3);
    }
    ParseBlock(bad);
    ReadParams(bad);
  }
}

// ---- Files written by others

struct TFields {
  std::map<std::string, std::string> values;
  bool Has(const std::string& K) const { return values.count(K) != 0; }
  // Throws when the key is missing, and gtest reports that as a failure of the running test. Ask
  // Has first for a key that may rightly be absent; D behaves the same way and also throws on text
  // that doesn't start with a number.
  std::string S(const std::string& K) const { return values.at(K); }
  double D(const std::string& K) const { return std::stod(values.at(K)); }
};

// exiftool's numeric values of the tags the tests write, for each file,
// by one exiftool.
std::vector<TFields> ExiftoolFieldsEach(const std::vector<std::string>& Files) {
  std::string names;
  for (const std::string& f : Files) names += " " + Quote(f);
  // exiftool prints one JSON array for all files. The Python step turns it into plain lines: a
  // form feed to open each file, then a name, a tab and the value. The program sits in single
  // quotes with real line breaks, so the single blanks that indent its lines are part of its
  // syntax.
  TRun r = Shell(std::string(kExiftool) +
                     " -n -j -Make -Model -ModifyDate -DateTimeOriginal -CreateDate -ExposureTime -FNumber -ISO "
                     "-GPSLatitude -GPSLongitude -GPSLatitudeRef -GPSLongitudeRef -GPSAltitude -UserComment "
                     "-Orientation -ExifByteOrder" +
                     names + " | " + kPython +
                     " -c 'import json,sys\nfor item in json.load(sys.stdin):\n print(\"\\f\")\n"
                     " for k,v in item.items(): print(k+\"\\t\"+str(v))'",
                 false);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<TFields> fields;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "\f") {
      fields.emplace_back();
      continue;
    }
    // Only the first tab separates, so a value may contain tabs itself. Lines without a tab, such
    // as the rest of a value that spans several lines, are ignored.
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && !fields.empty()) fields.back().values[line.substr(0, tab)] = line.substr(tab + 1);
  }
  EXPECT_EQ(fields.size(), Files.size()) << r.output;
  // Callers match results to files by position alone, so the order is verified here against the
  // path exiftool reports.
  for (size_t i = 0; i < fields.size() && i < Files.size(); ++i)
    EXPECT_EQ(fields[i].Has("SourceFile") ? fields[i].S("SourceFile") : "", Files[i]);
  // The checks above don't stop the function. Bringing the list to the expected length lets
  // callers index it after a failure; a file without a report then has no fields.
  fields.resize(Files.size());
  return fields;
}

TFields ExiftoolFields(const std::string& File) { return ExiftoolFieldsEach({File}).at(0); }

// ImageMagick's "exif:" properties of each file, where it shows them, by
// one identify.
std::vector<TFields> MagickFieldsEach(const std::vector<std::string>& Files) {
  std::string names;
  for (const std::string& f : Files) names += " " + Quote(f);
  TRun r = Shell(std::string(kIdentify) + " -verbose" + names, false);
  EXPECT_EQ(r.status, 0);
  std::vector<TFields> fields;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // Each file's report starts with this line.
    if (line == "Image:") {
      fields.emplace_back();
      continue;
    }
    // For "exif:FNumber: 28/10" the name starts five characters after the match and ends at the
    // first colon followed by a blank, giving "FNumber" and "28/10". Starting the second search at
    // the match keeps an earlier colon on the line from being taken.
    const size_t at = line.find("exif:");
    const size_t colon = line.find(": ", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || colon == std::string::npos || fields.empty()) continue;
    fields.back().values[line.substr(at + 5, colon - at - 5)] = line.substr(colon + 2);
  }
  EXPECT_EQ(fields.size(), Files.size()) << r.output;
  fields.resize(Files.size());
  return fields;
}

// "a/b" or a decimal; a list "a/b, c/d, e/f" as its values.
std::vector<double> MagickNumbers(const std::string& S) {
  // "33/1, 52/1, 768/100" gives 33, 52 and 7.68. The blank after each comma does no harm, because
  // std::stod skips leading white space.
  std::vector<double> out;
  std::istringstream in(S);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t slash = item.find('/');
    out.push_back(slash == std::string::npos ? std::stod(item)
                                             : std::stod(item.substr(0, slash)) / std::stod(item.substr(slash + 1)));
  }
  return out;
}

// UTF-8 with two letters outside ASCII, so a reader that mixes up the byte order or the encoding
// of the stored comment can't pass by luck.
const char* const kComment = "h\xc3\xa9llo w\xc3\xb6rld";

// Writes the test's camera tags with exiftool, into every file given.
void WriteCameraTags(const std::vector<std::string>& Files) {
  std::string names;
  for (const std::string& f : Files) names += " " + Quote(f);
  // The "#" in -Orientation#=6 makes exiftool take the number as it is rather than look for a
  // descriptive name. With -overwrite_original it leaves no backup copies beside the files.
  const TRun r = Shell(std::string(kExiftool) +
                       " -q -overwrite_original -Make=Cam -Model='Model X' -ModifyDate='2024:05:07 01:02:03' "
                       "-DateTimeOriginal='2024:05:06 07:08:09' -CreateDate='2024:05:06 07:08:10' "
                       "-ExposureTime=0.004 -FNumber=2.8 -ISO=400 -GPSLatitude=33.8688 -GPSLatitudeRef=S "
                       "-GPSLongitude=151.2093 -GPSLongitudeRef=W -GPSAltitude=12.5 -Orientation#=6 "
                       "-UserComment=" +
                       Quote(kComment) + names);
  ASSERT_EQ(r.status, 0) << r.output;
}
// The vector is spelled out because a bare {File} would also match the std::string overload, which
// is this function itself.
void WriteCameraTags(const std::string& File) { WriteCameraTags(std::vector<std::string>{File}); }

// Meant for files tagged by WriteCameraTags: x must hold each key used here, since a missing one
// throws. The ASSERT leaves only this function, so the caller carries on after it.
void ExpectEqualsExiftool(const TIOParams& p, const TFields& x) {
  ASSERT_TRUE(p.EXIF_HasEXIFData());
  EXPECT_EQ(p.EXIF_Make(), x.S("Make"));
  EXPECT_EQ(p.EXIF_Model(), x.S("Model"));
  EXPECT_EQ(p.EXIF_DateTime(), x.S("ModifyDate"));
  EXPECT_EQ(p.EXIF_DateTimeOriginal(), x.S("DateTimeOriginal"));
  EXPECT_EQ(p.EXIF_DateTimeDigitized(), x.S("CreateDate"));
  EXPECT_NEAR(p.EXIF_ExposureTime(), x.D("ExposureTime"), 1e-12);
  EXPECT_NEAR(p.EXIF_FNumber(), x.D("FNumber"), 1e-12);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), static_cast<int32_t>(x.D("ISO")));
  EXPECT_EQ(p.EXIF_GPSLatitudeRef(), x.S("GPSLatitudeRef"));
  EXPECT_EQ(p.EXIF_GPSLongitudeRef(), x.S("GPSLongitudeRef"));
  // exiftool's value here already carries the sign, -33.8688 for a southern position, while the
  // parameters hold magnitude and letter apart. Degrees brings them to the same form.
  EXPECT_NEAR(Degrees(p.EXIF_GPSLatitudeDegrees(), p.EXIF_GPSLatitudeMinutes(), p.EXIF_GPSLatitudeSeconds(),
                      p.EXIF_GPSLatitudeRef()),
              x.D("GPSLatitude"), 1e-9);
  EXPECT_NEAR(Degrees(p.EXIF_GPSLongitudeDegrees(), p.EXIF_GPSLongitudeMinutes(), p.EXIF_GPSLongitudeSeconds(),
                      p.EXIF_GPSLongitudeRef()),
              x.D("GPSLongitude"), 1e-9);
  EXPECT_NEAR(p.EXIF_GPSAltitude(), x.D("GPSAltitude"), 1e-12);
  EXPECT_EQ(p.EXIF_UserComment(), x.S("UserComment"));
  EXPECT_EQ(p.EXIF_UserCommentCode(), std::string("UNICODE\0", 8));
  EXPECT_EQ(p.EXIF_Orientation(), static_cast<int32_t>(x.D("Orientation")));
}

void ExpectAgreesWithMagick(const TIOParams& p, const TFields& m) {
  // A field that ImageMagick doesn't report is skipped rather than failed, so this check adds to
  // the comparison with exiftool and can't replace it.
  auto text = [&](const char* key, const std::string& ours) {
    if (m.Has(key)) {
      EXPECT_EQ(ours, m.S(key)) << key;
    }
  };
  text("Make", p.EXIF_Make());
  text("Model", p.EXIF_Model());
  text("DateTime", p.EXIF_DateTime());
  text("DateTimeOriginal", p.EXIF_DateTimeOriginal());
  text("DateTimeDigitized", p.EXIF_DateTimeDigitized());
  text("GPSLatitudeRef", p.EXIF_GPSLatitudeRef());
  text("GPSLongitudeRef", p.EXIF_GPSLongitudeRef());
  auto number = [&](const char* key, double ours) {
    if (m.Has(key)) {
      EXPECT_NEAR(ours, MagickNumbers(m.S(key)).at(0), 1e-9) << key;
    }
  };
  number("ExposureTime", p.EXIF_ExposureTime());
  number("FNumber", p.EXIF_FNumber());
  number("GPSAltitude", p.EXIF_GPSAltitude());
  // The same field is checked under two names, as the tag goes by either; the name that is absent
  // from the report is passed over.
  number("ISOSpeedRatings", p.EXIF_ISOSpeedRatings(0));
  number("PhotographicSensitivity", p.EXIF_ISOSpeedRatings(0));
  // The report gives three unsigned parts here, so degrees, minutes and seconds are compared one
  // by one, without the reference letter. The size is asserted first because the indexing below
  // relies on it.
  if (m.Has("GPSLatitude")) {
    const std::vector<double> v = MagickNumbers(m.S("GPSLatitude"));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NEAR(p.EXIF_GPSLatitudeDegrees(), v[0], 1e-6);
    EXPECT_NEAR(p.EXIF_GPSLatitudeMinutes(), v[1], 1e-6);
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds(), v[2], 1e-6);
  }
}

// The APP1 EXIF segment of a JPEG, "Exif" header included.
std::vector<uint8_t> CutAPP1(const std::vector<uint8_t>& Jpeg) {
  // Skips the two-byte start-of-image marker. From there each segment begins with 0xFF, a marker
  // byte and a length; the walk ends at the first byte that doesn't fit or when fewer than four
  // bytes are left.
  size_t at = 2;
  while (at + 4 <= Jpeg.size() && Jpeg[at] == 0xFF) {
    // The big-endian length counts its own two bytes but not the marker. A segment at 2 with
    // length 256 has its content in bytes 6 to 257, and the next segment starts at 258.
    const size_t length = static_cast<size_t>(Jpeg[at + 2]) << 8 | Jpeg[at + 3];
    // The name is compared as well because APP1 is also used for other data, XMP for one. Such a
    // segment is stepped over and the search goes on.
    if (Jpeg[at + 1] == 0xE1 && at + 2 + length <= Jpeg.size() && std::memcmp(&Jpeg[at + 4], "Exif", 4) == 0)
      return std::vector<uint8_t>(Jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                  Jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
  return {};
}

TEST_F(TiffMetadata, EXIFWrittenByExiftoolIntoJPEGPNGAndTIFF) {
  RequireTool(kExiftool);
  RequireTool(kIdentify);
  RequireTool(kConvert);
  // Both byte orders of the TIFF: exiftool keeps a file's own order, also
  // for the UTF-16 comment.
  const std::vector<std::string> files = {"cam.jpg", "cam.png", "cam-ii.tif", "cam-mm.tif"};
  // Each tool once over the four files.
  testsupport::MagickBatch made;
  std::vector<std::string> paths;
  for (const std::string& name : files) {
    const std::string options = name == "cam-mm.tif" ? "-define tiff:endian=msb -compress lzw" : name == "cam-ii.tif" ? "-define tiff:endian=lsb" : "";
    paths.push_back(dir / name);
    made.Add("xc:gray", options, paths.back(), "-size 12x8");
  }
  std::string log;
  ASSERT_TRUE(made.Run(dir, &log)) << log;
  // An ASSERT inside the helper ends only the helper. This wrapper stops the test as well, so that
  // untagged files aren't compared.
  ASSERT_NO_FATAL_FAILURE(WriteCameraTags(paths));
  const std::vector<TFields> exiftool = ExiftoolFieldsEach(paths), magick = MagickFieldsEach(paths);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i];
    SCOPED_TRACE(name);
    const std::string& file = paths[i];
    const TFields& x = exiftool[i];
    const TFields& m = magick[i];
    TIOParams params;
    // The JPEG case tests the block parser directly on the cut segment, with the header check on
    // because "Exif" still stands in front. The other files go through the normal parameter read
    // of a file.
    if (name == "cam.jpg") {
      const std::vector<uint8_t> app1 = CutAPP1(ReadFile(file));
      ASSERT_FALSE(app1.empty());
      ASSERT_TRUE(ParseEXIFBlock(app1.data(), static_cast<int32_t>(app1.size()), params, true));
    } else {
      TPelmoraIO io;
      ASSERT_TRUE(io.ParamsFromFile(file, false));
      // Copied because io ends with this block, while the comparisons after it need the
      // parameters.
      params.Assign(&io.Params());
      if (name != "cam.png") {
        EXPECT_EQ(params.Width(), 12);
        EXPECT_EQ(params.Height(), 8);
        EXPECT_EQ(x.S("ExifByteOrder"), name == "cam-mm.tif" ? "MM" : "II");
      }
    }
    ExpectEqualsExiftool(params, x);
    ExpectAgreesWithMagick(params, m);
  }
}

// A save writes the GPS values the file had, zeros included, and none it
// lacked: no altitude, time stamp or DOP appears in the TIFF or the JPEG
// saved from a file with a position only.
TEST_F(TiffMetadata, SavesWriteOnlyTheGPSFieldsTheFileHad) {
  RequireTool(kExiftool);
  RequireTool(kConvert);
  RunStaticInitialization();
  // The second case gives altitude, time stamp and DOP the value zero. Writing code that took zero
  // for "not set" would drop them, and code that wrote each field regardless would fail the first
  // case.
  struct {
    const char* name;
    const char* tags;  // exiftool's assignments besides the position
    bool held;         // altitude, time stamp and DOP written
  } cases[] = {
      {"position", "", false},
      {"zeros", "-GPSAltitude=0 -GPSAltitudeRef=0 -GPSTimeStamp=00:00:00 -GPSDOP=0", true},
  };
  std::vector<std::string> saved;
  for (const auto& c : cases) {
    const std::string file = dir / (std::string(c.name) + ".tif");
    ASSERT_EQ(Shell(std::string(kConvert) + " -size 12x8 xc:gray " + Quote(file)).status, 0);
    const TRun r = Shell(std::string(kExiftool) +
                         " -q -overwrite_original -DateTimeOriginal='2024:05:06 07:08:09' -GPSLatitude=33.8688 "
                         "-GPSLatitudeRef=S -GPSLongitude=151.2093 -GPSLongitudeRef=E " +
                         c.tags + " " + Quote(file));
    ASSERT_EQ(r.status, 0) << r.output;
    // Declared before io so that it is destroyed after it; io works on this bitmap up to the last
    // save.
    TBLBitmap bitmap;
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
    ASSERT_TRUE(io->LoadFromFile(file, false)) << c.name;
    // Each case adds its TIFF and then its JPEG, so the list runs position, position, zeros,
    // zeros. The lookup cases[i / 2] further down depends on these two extensions and this order.
    for (const char* ext : {".tif", ".jpg"}) {
      saved.push_back(dir / (std::string("saved-") + c.name + ext));
      io->SaveToFile(saved.back(), 0);
    }
  }
  std::string names;
  for (const std::string& f : saved) names += " " + Quote(f);
  const TRun r = Shell(std::string(kExiftool) + " -n -j -GPS:all" + names + " | " + kPython +
                           " -c 'import json,sys\nfor item in json.load(sys.stdin):\n print(\"\\f\")\n"
                           " for k,v in item.items(): print(k+\"\\t\"+str(v))'",
                       false);
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<TFields> fields;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "\f") fields.emplace_back();
    else if (const size_t tab = line.find('\t'); tab != std::string::npos && !fields.empty())
      fields.back().values[line.substr(0, tab)] = line.substr(tab + 1);
  }
  // The results are matched to the saved files by index, so a file that couldn't be read back must
  // stop the test here rather than shift the rest.
  ASSERT_EQ(fields.size(), saved.size()) << r.output;
  for (size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(saved[i]);
    const TFields& x = fields[i];
    const bool held = cases[i / 2].held;
    // Positive although the position is southern: asking for the GPS group gives the stored
    // magnitude, with the direction in its own tag. ExpectEqualsExiftool deals with the signed
    // value instead.
    EXPECT_NEAR(x.D("GPSLatitude"), 33.8688, 1e-6);
    EXPECT_EQ(x.S("GPSLatitudeRef"), "S");
    EXPECT_NEAR(x.D("GPSLongitude"), 151.2093, 1e-6);
    // Checked both ways: the tags must be there when the source had them and must be missing when
    // it didn't.
    for (const char* tag : {"GPSAltitude", "GPSAltitudeRef", "GPSTimeStamp", "GPSDOP"}) EXPECT_EQ(x.Has(tag), held) << tag;
    if (held) {
      EXPECT_EQ(x.D("GPSAltitude"), 0);
      EXPECT_EQ(x.S("GPSTimeStamp"), "00:00:00");
      EXPECT_EQ(x.D("GPSDOP"), 0);
    }
  }
}

TEST_F(TiffMetadata, PNGeXIfAndRawProfileGiveTheSameFields) {
  RequireTool(kExiftool);
  const std::string exifPng = dir / "exif.png";
  ASSERT_EQ(Shell(std::string(kConvert) + " -size 6x4 xc:white " + Quote(exifPng)).status, 0);
  // Has to come before the script below, which takes the EXIF block and the eXIf chunk out of this
  // file.
  WriteCameraTags(exifPng);
  // The same block, as Pillow writes a raw profile: hexadecimal text in a
  // zTXt chunk after the image data.
  ASSERT_EQ(Python(R"(import sys, binascii
from PIL import Image, PngImagePlugin
src, dst, late = sys.argv[1], sys.argv[2], sys.argv[3]
exif = Image.open(src).info['exif']
hexed = binascii.hexlify(exif).decode()
lines = '\n'.join(hexed[i:i + 72] for i in range(0, len(hexed), 72))
info = PngImagePlugin.PngInfo()
info.add_text('Raw profile type exif', '\nexif\n%8d\n%s\n' % (len(exif), lines), zip=True)
Image.new('RGB', (6, 4)).save(dst, pnginfo=info)
# The eXIf chunk moved behind the image data.
data = open(src, 'rb').read()
chunks, at = [], 8
while at < len(data):
    n = int.from_bytes(data[at:at + 4], 'big')
    chunks.append(data[at:at + 12 + n])
    at += 12 + n
exif = [c for c in chunks if c[4:8] == b'eXIf']
rest = [c for c in chunks if c[4:8] != b'eXIf']
open(late, 'wb').write(data[:8] + b''.join(rest[:-1] + exif + rest[-1:]))
)",
                   Quote(exifPng) + " " + Quote(dir / "raw.png") + " " + Quote(dir / "late.png"))
                .status,
            0);
  // One reading serves all three files, since the script copies the block unchanged. In late.png
  // the eXIf chunk sits just before the closing chunk, so a reader that stops at the image data
  // would miss it.
  const TFields x = ExiftoolFields(exifPng);
  for (const char* name : {"exif.png", "raw.png", "late.png"}) {
    SCOPED_TRACE(name);
    TPelmoraIO io;
    ASSERT_TRUE(io.ParamsFromFile(dir / name, false));
    ExpectEqualsExiftool(io.Params(), x);
    // 0xE1 is the JPEG APP1 marker. The block must end up in the EXIF fields and not remain in the
    // marker list as well.
    EXPECT_EQ(io.Params().JPEG_MarkerList()->IndexOf(0xE1), -1);
  }
}

TEST_F(TiffMetadata, ParamsFromFileOfTIFFsWrittenByOthers) {
  RequireTool(kConvert);
  RequireTool(kTiffcp);
  // The expected resolution is always per inch: 150 is stored that way, while 100 per centimetre
  // must come back as 254. The three colours of pages.tif become three pages.
  struct {
    const char* name;
    std::string make;
    int32_t width, height, bits, samples, pages, dpi;
    TIOTIFFCompression compression;
    TIOTIFFPhotometInterpret photometric;
  } cases[] = {
      {"rgb.tif", "-size 20x10 xc:red -type TrueColor -depth 8 -compress lzw -density 150 -units PixelsPerInch", 20, 10, 8, 3, 1,
       150, ioTIFF_LZW, ioTIFF_RGB},
      {"gray16.tif", "-size 7x5 gradient: -colorspace gray -depth 16 -compress zip -density 72", 7, 5, 16, 1, 1, 72,
       ioTIFF_DEFLATE, ioTIFF_BLACKISZERO},
      {"fax.tif", "-size 33x9 xc:white -monochrome -compress group4 -density 200", 33, 9, 1, 1, 1, 200,
       ioTIFF_G4FAX, ioTIFF_WHITEISZERO},
      {"pages.tif", "-size 5x4 xc:red xc:blue xc:green -type TrueColor -depth 8 -compress RLE -density 96", 5, 4, 8, 3, 3, 96,
       ioTIFF_PACKBITS, ioTIFF_RGB},
      {"cm.tif", "-size 6x6 xc:blue -type TrueColor -depth 8 -density 100 -units PixelsPerCentimeter", 6, 6, 8, 3, 1, 254,
       ioTIFF_UNCOMPRESSED, ioTIFF_RGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = dir / (std::string("m-") + c.name), file = dir / c.name;
    ASSERT_EQ(Shell(std::string(kConvert) + " " + c.make + " " + Quote(made)).status, 0);
    // tiffcp rewrites it in its own layout, big-endian.
    ASSERT_EQ(Shell(std::string(kTiffcp) + " -B " + Quote(made) + " " + Quote(file)).status, 0);
    // Both files must give the same parameters although their layouts differ. The byte order is
    // the one expected difference, checked at the end of the loop.
    for (const std::string& f : {made, file}) {
      TPelmoraIO io;
      ASSERT_TRUE(io.ParamsFromFile(f, false)) << f;
      const TIOParams& p = io.Params();
      EXPECT_EQ(p.FileType(), 1);
      EXPECT_EQ(p.Width(), c.width);
      EXPECT_EQ(p.Height(), c.height);
      EXPECT_EQ(p.BitsPerSample(), c.bits);
      EXPECT_EQ(p.SamplesPerPixel(), c.samples);
      EXPECT_EQ(p.ImageCount(), c.pages);
      EXPECT_EQ(p.DpiX(), c.dpi);
      EXPECT_EQ(p.TIFF_Compression(), c.compression);
      EXPECT_EQ(p.TIFF_PhotometInterpret(), c.photometric);
      EXPECT_EQ(p.TIFF_ByteOrder(), f == file ? ioBigEndian : ioLittleEndian);
    }
    // The page count is also available from an open stream without a parameter read, and it has to
    // agree with ImageCount above. The big-endian copy is used for this.
    vcl::TFileStream fs(file, vcl::fmOpenRead);
    EXPECT_EQ(GetTIFFImageCount(fs), c.pages);
  }
}

}  // namespace
