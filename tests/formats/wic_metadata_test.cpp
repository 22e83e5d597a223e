// The TIFF and EXIF fields of frames decoded through the imaging
// component, from the stand-in's query reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "formats/codecs/wic.h"
#include "params/image_params.h"
#include "tests/formats/wic_bridge_support.h"

namespace {

using namespace bl;
using namespace testsupport::wicmock;
using namespace wicbridgetest;

// Builds an unsigned scalar. The number goes into UInt whatever width Type names, and nothing
// checks that it fits, so a caller must pass a Value that Type can hold. Rational and Vector build
// their parts through here.
PROPVARIANT Unsigned(VARTYPE Type, uint64_t Value) {
  PROPVARIANT v;
  v.vt = Type;
  v.UInt = Value;
  return v;
}

// The text is taken with its full std::string length, so a zero inside it survives; the image
// description below relies on that. Narrow and wide text share the field Str, and vt alone tells
// them apart.
PROPVARIANT Text(const std::string& Value, VARTYPE Type = VT_LPSTR) {
  PROPVARIANT v;
  v.vt = Type;
  v.Str = Value;
  return v;
}

// Packs the fraction as one 64-bit number, numerator in the low half and denominator in the high
// half: Rational(1, 250) is 250 << 32 | 1. The denominator is widened before the shift, because
// shifting a 32-bit value by 32 is undefined.
PROPVARIANT Rational(uint32_t Numerator, uint32_t Denominator) {
  return Unsigned(VT_UI8, uint64_t{Denominator} << 32 | Numerator);
}

// Both halves pass through uint32_t first. Without that a negative numerator would be
// sign-extended over the denominator; with it, -1/3 becomes a high half of 3 and a low half of
// 0xFFFFFFFF.
PROPVARIANT SignedRational(int32_t Numerator, int32_t Denominator) {
  PROPVARIANT v;
  v.vt = VT_I8;
  v.Int = static_cast<int64_t>(uint64_t{static_cast<uint32_t>(Denominator)} << 32 | static_cast<uint32_t>(Numerator));
  return v;
}

// Each pair becomes an element of its own with type VT_UI8, in the order given. For GPS positions
// that order is degrees, minutes, seconds.
PROPVARIANT Rationals(std::vector<std::pair<uint32_t, uint32_t>> Values) {
  PROPVARIANT v;
  v.vt = VT_VECTOR | VT_UI8;
  for (const auto& [n, d] : Values) v.Elements.push_back(Rational(n, d));
  return v;
}

// Type is the element type without the vector flag; the flag is added to the outer value and left
// off the elements. Elements are filled through Unsigned, so signed types have no place here.
PROPVARIANT Vector(VARTYPE Type, std::vector<uint64_t> Values) {
  PROPVARIANT v;
  v.vt = VT_VECTOR | Type;
  for (uint64_t value : Values) v.Elements.push_back(Unsigned(Type, value));
  return v;
}

// Copies the bytes as they are and adds no terminator. A literal passed in ends at its first zero
// byte when the std::string is made from it.
PROPVARIANT Blob(const std::string& Bytes) {
  PROPVARIANT v;
  v.vt = VT_BLOB;
  v.Blob.assign(Bytes.begin(), Bytes.end());
  return v;
}

// These four build both the keys of a frame's Metadata map and the form of the queries expected in
// the log, so braces and spelling matter. IFD0(274) gives "/ifd/{ushort=274}"; the
// interoperability directory sits below the EXIF one, not beside it.
std::string IFD0(int Tag) { return "/ifd/{ushort=" + std::to_string(Tag) + "}"; }
std::string EXIF(int Tag) { return "/ifd/exif/{ushort=" + std::to_string(Tag) + "}"; }
std::string GPS(int Tag) { return "/ifd/gps/{ushort=" + std::to_string(Tag) + "}"; }
std::string Interop(int Tag) { return "/ifd/exif/interop/{ushort=" + std::to_string(Tag) + "}"; }

// Fixture whose two helpers put a single 4 x 4 frame with chosen metadata behind the mock. Each
// call replaces the whole decoder list, so nothing carries over from an earlier read in the same
// test. Their ASSERTs leave just the helper; the calling test runs on and its own checks then
// fail.
class WICMetadata : public WICBridge {
protected:
  // Reads the parameters of a one-frame file whose frame answers Values,
  // through the decoder of class Clsid.
  void ReadWith(std::map<std::string, PROPVARIANT> Values, TIOParams& Params,
                const wic::CLSID& Clsid = CLSID_WICHeifDecoder) {
    // The container format stays HEIF even when another Clsid is passed, so a test that names a
    // different decoder varies the class id alone.
    TMockDecoderSetup setup = Decoder(Clsid, GUID_ContainerFormatHeif, {Pattern(4, 4, GUID_WICPixelFormat24bppBGR)});
    setup.Frames[0].Metadata = std::move(Values);
    mock.Config->Decoders = {setup};
    // Emptied right before the read, so that front() and empty() in the tests speak of this read
    // and not of the previous one.
    mock.Log->Queries.clear();
    ASSERT_TRUE(Read(FileBytes(), 0, nullptr, Params, true));
  }

  // ReadWICMetadata alone, without the frame's resolution after it.
  void ReadMetadataOnly(std::map<std::string, PROPVARIANT> Values, TIOParams& Params) {
    TMockDecoderSetup setup =
        Decoder(CLSID_WICHeifDecoder, GUID_ContainerFormatHeif, {Pattern(4, 4, GUID_WICPixelFormat24bppBGR)});
    setup.Frames[0].Metadata = std::move(Values);
    mock.Config->Decoders = {setup};
    TBLWICReader reader;
    const std::vector<uint8_t> bytes = FileBytes();
    bl::TBLMemStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(reader.Open(stream, 33));
    bool abortFlag = false;
    // The frame must be fetched before the metadata: ReadWICMetadata gets the reader without a
    // frame index and so depends on what was selected here.
    ASSERT_TRUE(reader.GetFrame(0, nullptr, true, nullptr, nullptr, &abortFlag, nullptr));
    ReadWICMetadata(reader, Params);
  }
};

// JPEG frames are asked behind "/app1"; other types are not.
TEST_F(WICMetadata, OrientationPathsByFileType) {
  TIOParams jpeg;
  ReadWith({{"/app1" + IFD0(274), Unsigned(VT_UI2, 6)}}, jpeg, kJpegDecoder);
  // One tag feeds both the TIFF and the EXIF orientation.
  EXPECT_EQ(jpeg.TIFF_Orientation(), 6);
  EXPECT_EQ(jpeg.EXIF_Orientation(), 6);
  EXPECT_EQ(mock.Log->Queries.front(), "/app1/ifd/{ushort=274}");

  TIOParams heif;
  ReadWith({{IFD0(274), Unsigned(VT_UI2, 3)}}, heif);
  EXPECT_EQ(heif.TIFF_Orientation(), 3);
  EXPECT_EQ(mock.Log->Queries.front(), "/ifd/{ushort=274}");
  // Looks at every logged query, not just the first, so a later attempt with the JPEG prefix would
  // show as well.
  for (const std::string& query : mock.Log->Queries) EXPECT_EQ(query.find("/app1"), std::string::npos) << query;
}

// Nothing asked when the parameters do not want metadata.
TEST_F(WICMetadata, OnlyWhenAsked) {
  TIOParams params;
  params.SetGetMetaData(false);
  // The frame does hold an orientation of 6. The 1 found afterwards therefore proves that it was
  // not looked up, not that it was missing.
  ReadWith({{IFD0(274), Unsigned(VT_UI2, 6)}}, params);
  EXPECT_TRUE(mock.Log->Queries.empty());
  EXPECT_EQ(params.TIFF_Orientation(), 1);
}

// A single read carries many tags, each with the variant type a decoder might give: scalars,
// vectors, text, blobs and rationals. The checks below show what each turns into, and that one tag
// can fill several fields.
TEST_F(WICMetadata, ValuesOfTheTable) {
  TIOParams params;
  ReadWith(
      {
          {IFD0(259), Unsigned(VT_UI2, 3)},  // Group 3, no 2-D bit in 292
          {IFD0(262), Unsigned(VT_UI2, 1)},
          {IFD0(270), Text(std::string("A title\0rest", 12))},
          {IFD0(297), Vector(VT_UI2, {2, 7})},
          {IFD0(271), Text("Maker")},
          {IFD0(18246), Unsigned(VT_UI2, 4)},
          {IFD0(40091), Text("Titre é", VT_LPWSTR)},
          {IFD0(40092), Vector(VT_UI1, {'H', 0, 'i', 0, 0xE9, 0})},
          {EXIF(33434), Rational(1, 250)},
          {EXIF(33437), Rational(28, 10)},
          {EXIF(34855), Vector(VT_UI2, {100, 200})},
          {EXIF(36864), Blob("0230")},
          {EXIF(37380), SignedRational(-1, 3)},
          {EXIF(37382), Rational(0xFFFFFFFFu, 1)},  // "unknown"
          {EXIF(41492), Vector(VT_UI2, {10, 20})},
          {EXIF(41988), Rational(3, 2)},
          {EXIF(42036), Text("Lens 50")},
          {EXIF(40961), Blob("\x01\x02")},  // a blob gives its byte at index 0
          {Interop(1), Text("R98")},
          {Interop(2), Blob("0100")},
      },
      params);
  EXPECT_EQ(params.TIFF_Compression(), ioTIFF_G3FAX1D);
  EXPECT_EQ(params.TIFF_PhotometInterpret(), ioTIFF_BLACKISZERO);
  // The stored text is 12 bytes, "A title", a zero and "rest"; reading stops at the zero. The same
  // tag fills the TIFF and the EXIF description.
  EXPECT_EQ(params.TIFF_ImageDescription(), "A title");
  EXPECT_EQ(params.EXIF_ImageDescription(), "A title");
  // Tag 297 holds two numbers, {2, 7}: the first is the page, the second the page count.
  EXPECT_EQ(params.TIFF_PageNumber(), 2);
  EXPECT_EQ(params.TIFF_PageCount(), 7);
  EXPECT_EQ(params.EXIF_Make(), "Maker");
  EXPECT_EQ(params.EXIF_XPRating(), 4);
  EXPECT_EQ(params.EXIF_XPTitle(), "Titre é");
  // The title came as finished wide text, but the comment came as raw bytes in UTF-16, low byte
  // first: 48 00, 69 00, E9 00 read as "Hié".
  EXPECT_EQ(params.EXIF_XPComment(), "Hié");
  EXPECT_DOUBLE_EQ(params.EXIF_ExposureTime(), 0.004);
  EXPECT_DOUBLE_EQ(params.EXIF_FNumber(), 2.8);
  EXPECT_EQ(params.EXIF_ISOSpeedRatings(0), 100);
  EXPECT_EQ(params.EXIF_ISOSpeedRatings(1), 200);
  EXPECT_EQ(params.EXIF_ExifVersion(), "0230");
  // The numerator half has to be read as signed. Taken as unsigned, 0xFFFFFFFF / 3 would give
  // about 1.4 billion instead of -0.333.
  EXPECT_NEAR(params.EXIF_ExposureBiasValue(), -1.0 / 3, 1e-12);
  // The all-ones numerator is turned into -1 rather than divided out to 4294967295.
  EXPECT_EQ(params.EXIF_SubjectDistance(), -1);
  EXPECT_EQ(params.EXIF_SubjectLocationX(), 10);
  EXPECT_EQ(params.EXIF_SubjectLocationY(), 20);
  EXPECT_DOUBLE_EQ(params.EXIF_DigitalZoomRatio(), 1.5);
  EXPECT_EQ(params.EXIF_LensModel(), "Lens 50");
  EXPECT_EQ(params.EXIF_ColorSpace(), 1);
  EXPECT_EQ(params.EXIF_InteropIndex(), "R98");
  EXPECT_EQ(params.EXIF_InteropVersion(), "0100");
  // Absent tags take their defaults.
  EXPECT_EQ(params.EXIF_Flash(), -1);
  // Defaults differ by field. Brightness is a signed value in EXIF, so -1 could be a real reading
  // and a far-off -1000 stands for absent.
  EXPECT_EQ(params.EXIF_BrightnessValue(), -1000);
  EXPECT_EQ(params.TIFF_FillOrder(), 1);
  EXPECT_EQ(params.EXIF_ExifImageWidth(), 0);
}

// Camera names and dates alone do not make EXIF data; other texts and
// integers away from their defaults do.
TEST_F(WICMetadata, WhatCountsAsEXIFData) {
  // Each row is one tag read alone with the flag it should produce. Exposure time shows that lying
  // in the EXIF directory is not enough, and orientation 1 that a value equal to its default does
  // not count.
  const struct {
    const char* name;
    std::string path;
    PROPVARIANT value;
    bool hasEXIF;
  } cases[] = {
      {"make", IFD0(271), Text("Maker"), false},
      {"model", IFD0(272), Text("Model"), false},
      {"software", IFD0(305), Text("Tool"), false},
      {"date", IFD0(306), Text("2024:01:02 03:04:05"), false},
      {"artist", IFD0(315), Text("Someone"), true},
      {"orientation 1", IFD0(274), Unsigned(VT_UI2, 1), false},
      {"orientation 8", IFD0(274), Unsigned(VT_UI2, 8), true},
      {"exposure time", EXIF(33434), Rational(1, 60), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams params;
    ReadWith({{c.path, c.value}}, params);
    EXPECT_EQ(params.EXIF_HasEXIFData(), c.hasEXIF);
  }
}

// The expected codes are built with an explicit length of 8, because their padding zeros are part
// of the value and would be lost from a plain literal. A blob and a missing tag end alike: the
// UNICODE code, an empty comment and no EXIF flag.
TEST_F(WICMetadata, UserCommentCodes) {
  const struct {
    const char* name;
    std::optional<PROPVARIANT> value;
    std::string code, comment;
    bool hasEXIF;
  } cases[] = {
      {"ascii", Text("hello"), std::string("ASCII\0\0\0", 8), "hello", true},
      {"unicode", Text("grüße", VT_LPWSTR), std::string("UNICODE\0", 8), "grüße", true},
      {"other", Blob("xyz"), std::string("UNICODE\0", 8), "", false},
      {"absent", std::nullopt, std::string("UNICODE\0", 8), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams params;
    // An old comment is put in first, so the empty result for a blob or a missing tag shows that
    // the read clears the field.
    params.SetEXIF_UserComment("old");
    std::map<std::string, PROPVARIANT> values;
    // The key is left out for the absent case, so the query finds no entry at all rather than an
    // empty value.
    if (c.value) values[EXIF(37510)] = *c.value;
    ReadWith(values, params);
    EXPECT_EQ(params.EXIF_UserCommentCode(), c.code);
    EXPECT_EQ(params.EXIF_UserComment(), c.comment);
    EXPECT_EQ(params.EXIF_HasEXIFData(), c.hasEXIF);
  }
}

// Without a latitude the GPS fields stay as they were.
TEST_F(WICMetadata, GPSOnlyWithALatitude) {
  // The latitude tag is present here, but its three parts are all zero, and that counts as having
  // none. The "N" and the altitude of 100 in the file are then ignored, and the preset "S" and 12
  // remain.
  TIOParams kept;
  kept.SetEXIF_GPSLatitudeRef("S");
  kept.SetEXIF_GPSAltitude(12);
  ReadWith({{GPS(2), Rationals({{0, 1}, {0, 1}, {0, 1}})},
            {GPS(1), Text("N")},
            {GPS(6), Rational(100, 1)}},
           kept);
  EXPECT_EQ(kept.EXIF_GPSLatitudeRef(), "S");
  EXPECT_EQ(kept.EXIF_GPSAltitude(), 12);

  TIOParams params;
  ReadWith({{GPS(0), Vector(VT_UI1, {2, 3, 0, 0})},
            {GPS(1), Text("N")},
            {GPS(2), Rationals({{48, 1}, {30, 1}, {1500, 100}})},
            {GPS(3), Text("W")},
            {GPS(4), Rationals({{2, 1}, {10, 1}, {0, 1}})},
            {GPS(5), Unsigned(VT_UI1, 1)},
            {GPS(6), Rational(355, 10)},
            {GPS(7), Rationals({{13, 1}, {14, 1}, {15, 1}})},
            {GPS(18), Text("WGS-84")},
            {GPS(29), Text("2024:05:06")}},
           params);
  // The four version bytes 2, 3, 0, 0 are joined with dots.
  EXPECT_EQ(params.EXIF_GPSVersionID(), "2.3.0.0");
  EXPECT_EQ(params.EXIF_GPSLatitudeRef(), "N");
  // Degrees, minutes and seconds as one value (the positions are
  // normalised after reading).
  EXPECT_NEAR(params.EXIF_GPSLatitudeDegrees() + params.EXIF_GPSLatitudeMinutes() / 60 +
                  params.EXIF_GPSLatitudeSeconds() / 3600,
              48 + 30 / 60.0 + 15 / 3600.0, 1e-9);
  EXPECT_EQ(params.EXIF_GPSLongitudeRef(), "W");
  // 2 degrees 10 minutes is 2.1667, and it stays positive although the reference is "W"; the
  // direction lives in the reference alone.
  EXPECT_NEAR(params.EXIF_GPSLongitudeDegrees() + params.EXIF_GPSLongitudeMinutes() / 60 +
                  params.EXIF_GPSLongitudeSeconds() / 3600,
              2 + 10 / 60.0, 1e-9);
  // The reference byte 1 becomes the text "1", and the altitude of 355/10 keeps its positive sign.
  EXPECT_EQ(params.EXIF_GPSAltitudeRef(), "1");
  EXPECT_DOUBLE_EQ(params.EXIF_GPSAltitude(), 35.5);
  EXPECT_DOUBLE_EQ(params.EXIF_GPSTimeStampSecond(), 15);
  EXPECT_EQ(params.EXIF_GPSMapDatum(), "WGS-84");
  EXPECT_EQ(params.EXIF_GPSDateStamp(), "2024:05:06");
}

// Resolution per centimetre: DPI in inches, the EXIF resolutions in the
// file's unit; positions in centimetres become inches by dividing.
TEST_F(WICMetadata, ResolutionAndPositionInCentimetres) {
  // Unit 3 is the centimetre, so 118 per centimetre is 118 * 2.54 = 299.72 per inch, rounded to
  // 300, and 59 gives 149.86, rounded to 150.
  TIOParams params;
  ReadMetadataOnly({{IFD0(282), Rational(118, 1)},
                    {IFD0(283), Rational(59, 1)},
                    {IFD0(296), Unsigned(VT_UI2, 3)},
                    {IFD0(286), Rational(254, 1)},
                    {IFD0(287), Rational(127, 10)}},
                   params);
  EXPECT_EQ(params.EXIF_ResolutionUnit(), 3);
  EXPECT_EQ(params.DpiX(), 300);  // 299.72
  EXPECT_EQ(params.DpiY(), 150);  // 149.86
  // The EXIF resolution is worked back from the rounded DPI: 300 / 2.54 is about 118.11, not the
  // 118 stored in the file. Comparing with 118 would fail.
  EXPECT_NEAR(params.EXIF_XResolution() * 2.54, 300, 1e-9);
  // 254 / 2.54 is 100 inches, and 127/10 / 2.54 is 5.
  EXPECT_EQ(params.TIFF_XPos(), 100);
  EXPECT_EQ(params.TIFF_YPos(), 5);

  // With no unit tag the numbers count as inches and pass through unchanged, the position
  // included.
  TIOParams inches;
  ReadMetadataOnly({{IFD0(282), Rational(72, 1)}, {IFD0(283), Rational(96, 1)}, {IFD0(286), Rational(3, 1)}},
                   inches);
  EXPECT_EQ(inches.DpiX(), 72);
  EXPECT_EQ(inches.DpiY(), 96);
  EXPECT_EQ(inches.EXIF_XResolution(), 72);
  EXPECT_EQ(inches.TIFF_XPos(), 3);
}

}  // namespace
