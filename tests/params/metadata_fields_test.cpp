// The metadata forms of the image parameters: the texts people read and
// type (exposure, aperture, resolution, dates, GPS), IPTC fields, paper
// sizes, the descriptive texts and the EXIF thumbnail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "params/exif_dates.h"
#include "params/image_params.h"
#include "params/pdf_info.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/format_settings.h"
#include "tests/support/time_zone.h"

namespace {

using bl::TIOParams;
using bl::TBLPageLayout;

// Milliseconds are zero, so the result can be compared exactly with dates read from texts that
// stop at seconds.
vcl::TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
  return vcl::ComposeDateTime(vcl::EncodeDate(y, mo, d), vcl::EncodeTime(h, mi, s, 0));
}

bool Listed(const TIOParams& p, int32_t tag) { return p.EXIF_Tags()->IndexOf(tag) >= 0; }

// Settings made, the locale pinned to "." and "," so that expected texts
// do not depend on the machine.
class MetadataFields : public testing::Test {
protected:
  void SetUp() override { bl::CreateGlobalSettings(); }
  void TearDown() override { bl::FreeGlobalSettings(); }
  // A member is constructed before SetUp runs and destroyed after TearDown, so the locale is in
  // force for the whole life of the settings.
  testsupport::GlobalSettings fLocale{vcl::TFormatSettings::Invariant()};
};

// ---- Present-tag list ---------------------------------------------------

TEST_F(MetadataFields, PresentTagFollowsTheValueAndIsListedOnce) {
  TIOParams p;
  // Setting the same field three times must leave one entry in the list, not three.
  for (int i = 0; i < 3; ++i) p.SetEXIF_ExposureTime(0.004);
  EXPECT_EQ(p.EXIF_Tags()->Count(), 1);
  EXPECT_TRUE(Listed(p, 33434));
  // -1 stands for "absent" in these numeric fields, so storing it takes the tag off the list
  // again.
  p.SetEXIF_ExposureTime(-1);
  EXPECT_FALSE(Listed(p, 33434));
  // The text setters go through the same setters.
  p.SetEXIF_ExposureTime2("1/250");
  p.SetEXIF_ShutterSpeedValue2("1/256");
  p.SetEXIF_ApertureValue2("f/2");
  p.SetEXIF_MaxApertureValue2("f/2");
  p.SetEXIF_FNumber2("f/2");
  for (int32_t tag : {33434, 37377, 37378, 37381, 33437}) EXPECT_TRUE(Listed(p, tag)) << tag;
  // Unlike the exposure, shutter and aperture texts, an unreadable f-number does not raise; it
  // clears the field to -1 and with it the tag.
  p.SetEXIF_FNumber2("not a number");  // unreadable: absent
  EXPECT_EQ(p.EXIF_FNumber(), -1);
  EXPECT_FALSE(Listed(p, 33437));
}

// ---- Exposure time, f-number, resolution --------------------------------

TEST_F(MetadataFields, ExposureTimeTexts) {
  // Up to one second the text is 1 over the rounded reciprocal: 1 / 0.004 gives 250. Longer times
  // are rounded to whole seconds, with halves going to the even number, so 2.5 gives 2 and 3.5
  // gives 4. Absent and zero times have no text.
  const struct {
    double time;
    const char* text;
  } reads[] = {{0.004, "1/250"}, {1.0 / 3, "1/3"}, {1, "1/1"}, {2.5, "2"}, {3.5, "4"}, {-1, ""}, {0, ""}};
  for (const auto& c : reads) {
    TIOParams p;
    p.SetEXIF_ExposureTime(c.time);
    EXPECT_EQ(p.EXIF_ExposureTime2(), c.text) << c.time;
  }
  // The unit word is dropped in either case and in singular or plural. The part below the fraction
  // line may have decimals: 1 / 0.5 is 2.
  const struct {
    const char* text;
    double time;
  } writes[] = {{"1/250 SECONDS", 0.004}, {"1/250 seconds", 0.004}, {"1/0.5", 2}, {"3 SECOND", 3}, {"30", 30}};
  for (const auto& c : writes) {
    TIOParams p;
    p.SetEXIF_ExposureTime2(c.text);
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), c.time) << c.text;
  }
}

// Each text is converted completely before anything is stored, so an exception leaves the earlier
// value in place. A text that cannot be parsed raises EConvertError; one that is a number but has
// no usable result raises EMathError.
TEST_F(MetadataFields, UnreadableTextsRaiseAndLeaveTheField) {
  TIOParams p;
  p.SetEXIF_ExposureTime(0.5);
  p.SetEXIF_ShutterSpeedValue(5);
  p.SetEXIF_ApertureValue(4);
  p.SetEXIF_XResolution(300);
  EXPECT_THROW(p.SetEXIF_ExposureTime2("2.5"), vcl::EConvertError);  // not an integer
  EXPECT_THROW(p.SetEXIF_ExposureTime2("x1/250"), vcl::EConvertError);  // not a fraction
  EXPECT_THROW(p.SetEXIF_ExposureTime2("1/0"), vcl::EMathError);
  EXPECT_THROW(p.SetEXIF_ShutterSpeedValue2("1/abc"), vcl::EConvertError);
  // The stored value is a logarithm of the time, which does not exist for zero or for negative
  // times.
  EXPECT_THROW(p.SetEXIF_ShutterSpeedValue2("0"), vcl::EMathError);
  EXPECT_THROW(p.SetEXIF_ShutterSpeedValue2("-4"), vcl::EMathError);
  EXPECT_THROW(p.SetEXIF_ApertureValue2("f/0"), vcl::EMathError);
  // A resolution is accepted only in its "1/n" form; the bare number is refused.
  EXPECT_THROW(p.SetEXIF_XResolution2("300"), vcl::EConvertError);
  EXPECT_EQ(p.EXIF_ExposureTime(), 0.5);
  EXPECT_EQ(p.EXIF_ShutterSpeedValue(), 5);
  EXPECT_EQ(p.EXIF_ApertureValue(), 4);
  EXPECT_EQ(p.EXIF_XResolution(), 300);
}

TEST_F(MetadataFields, FNumberAndResolutionTexts) {
  TIOParams p;
  EXPECT_EQ(p.EXIF_FNumber2(), "");
  p.SetEXIF_FNumber(2.8);
  EXPECT_EQ(p.EXIF_FNumber2(), "f/2.8");
  // The letter, in either case, and the slash are both optional.
  for (const char* text : {"f/4", "F4", "/4", "4"}) {
    p.SetEXIF_FNumber2(text);
    EXPECT_EQ(p.EXIF_FNumber(), 4) << text;
  }
  p.SetEXIF_FNumber(0);
  EXPECT_EQ(p.EXIF_FNumber2(), "");

  p.SetEXIF_XResolution(300);
  // A resolution of 300 reads as one three-hundredth, and the parser takes the number below the
  // fraction line back, ignoring a unit after it.
  EXPECT_EQ(p.EXIF_XResolution2(), "1/300");
  p.SetEXIF_XResolution2("1/72 inch");
  EXPECT_EQ(p.EXIF_XResolution(), 72);
  // Setting the EXIF resolution through its text also reaches the image's own dpi value.
  EXPECT_EQ(p.DpiX(), 72);
  p.SetEXIF_YResolution2("1/96");
  EXPECT_EQ(p.EXIF_YResolution2(), "1/96");
  EXPECT_EQ(p.DpiY(), 96);
  p.SetEXIF_YResolution(0);
  EXPECT_EQ(p.EXIF_YResolution2(), "");
}

// ---- APEX values --------------------------------------------------------

TEST_F(MetadataFields, ApexTexts) {
  // The time is 2 to the power of minus the value: 8 gives 1/256 and -2 gives 4 seconds. -1 would
  // be 2 seconds but is taken by "absent", so it has no text. 10000 is far beyond what a double
  // can hold as a power of two and gives an empty text.
  const struct {
    double shutter;
    const char* text;
  } shutters[] = {
      {8, "1/256"},
      {-1, ""},  // absent
      {0, "1"},  // one second
      // One second and longer show the time, not its reciprocal.
      {-2, "4"},
      {-3, "8"},
      {-0.5, "1.4"},
      // Past a thousand: no grouping, which would read back as 1/1.024.
      {10, "1/1024"},
      {13, "1/8192"},
      {10000, ""},
  };
  for (const auto& c : shutters) {
    TIOParams p;
    p.SetEXIF_ShutterSpeedValue(c.shutter);
    EXPECT_EQ(p.EXIF_ShutterSpeedValue2(), c.text) << c.shutter;
  }
  // The f-number is 2 to the power of half the value, shown with one decimal: 5 gives 2^2.5 =
  // 5.657, hence "f/5.7". At -1000 the f-number is too small to show, and the text is empty.
  const struct {
    double value;
    const char* text;
  } apertures[] = {{2, "f/2"}, {5, "f/5.7"}, {1, "f/1.4"}, {-1, ""}, {-1000, ""}};
  for (const auto& c : apertures) {
    TIOParams p;
    p.SetEXIF_ApertureValue(c.value);
    p.SetEXIF_MaxApertureValue(c.value);
    EXPECT_EQ(p.EXIF_ApertureValue2(), c.text) << c.value;
    EXPECT_EQ(p.EXIF_MaxApertureValue2(), c.text) << c.value;
  }
}

TEST_F(MetadataFields, ApexTextsReadBackAsTheirValue) {
  // -1 is left out on purpose: it means "absent", has no text and so cannot make the round trip.
  for (double v : {-5.0, -3.0, -2.0, 0.0, 1.0, 8.0, 10.0, 13.0}) {
    TIOParams p;
    p.SetEXIF_ShutterSpeedValue(v);
    const std::string text = p.EXIF_ShutterSpeedValue2();
    // The field is cleared first, so the value checked below can come only from the text.
    p.SetEXIF_ShutterSpeedValue(-1);
    p.SetEXIF_ShutterSpeedValue2(text);
    EXPECT_NEAR(p.EXIF_ShutterSpeedValue(), v, 1e-12) << text;
  }
  // The value is minus the base-2 logarithm of the time: half a second gives 1, one second 0 and
  // four seconds -2.
  const struct {
    const char* text;
    double value;
  } parses[] = {{"1/256", 8}, {"1/256 SECONDS", 8}, {"4 seconds", -2}, {"0.5", 1}, {"1", 0}};
  for (const auto& c : parses) {
    TIOParams p;
    p.SetEXIF_ShutterSpeedValue2(c.text);
    EXPECT_NEAR(p.EXIF_ShutterSpeedValue(), c.value, 1e-12) << c.text;
  }
  TIOParams p;
  // The value is twice the base-2 logarithm of the f-number, so f/2 gives 2 and f/4 gives 4.
  p.SetEXIF_ApertureValue2("f/2");
  EXPECT_EQ(p.EXIF_ApertureValue(), 2.0);
  p.SetEXIF_MaxApertureValue2("F/4");
  EXPECT_EQ(p.EXIF_MaxApertureValue(), 4.0);
  p.SetEXIF_ApertureValue2("2.8");
  EXPECT_NEAR(p.EXIF_ApertureValue(), 2 * std::log2(2.8), 1e-12);
}

TEST_F(MetadataFields, TextsUseTheUsersDecimalSeparator) {
  // Takes the place of the fixture's locale for this test: a comma for decimals and a point for
  // grouping.
  testsupport::GlobalSettings german(testsupport::Settings(",", "."));
  TIOParams p;
  p.SetEXIF_FNumber(2.8);
  EXPECT_EQ(p.EXIF_FNumber2(), "f/2,8");
  p.SetEXIF_ApertureValue(5);
  EXPECT_EQ(p.EXIF_ApertureValue2(), "f/5,7");
  p.SetEXIF_ShutterSpeedValue(10);
  // With grouping this would read "1/1.024" under the present locale.
  EXPECT_EQ(p.EXIF_ShutterSpeedValue2(), "1/1024");
  p.SetEXIF_ShutterSpeedValue(-0.5);
  EXPECT_EQ(p.EXIF_ShutterSpeedValue2(), "1,4");
  p.SetEXIF_ApertureValue2("f/5,6");
  EXPECT_NEAR(p.EXIF_ApertureValue(), 2 * std::log2(5.6), 1e-12);
  // The comma must work in parsing as it does in writing: 1 / 0.5 is 2.
  p.SetEXIF_ExposureTime2("1/0,5");
  EXPECT_EQ(p.EXIF_ExposureTime(), 2);
}

// ---- Dates --------------------------------------------------------------

TEST_F(MetadataFields, EXIFDatesReadByPosition) {
  const vcl::TDateTime july4 = At(2023, 7, 4, 10, 20, 30);
  // The digits are taken from fixed columns, so any character may separate them. Everything else
  // gives 0: blanks, a missing time, month 13, 29 February in a common year, hour 24, and a sign
  // where a digit belongs.
  const struct {
    const char* text;
    vcl::TDateTime expected;
  } cases[] = {
      {"2023:07:04 10:20:30", july4},
      {"2023-07-04T10:20:30", july4},  // separators are not looked at
      {"0000:00:00 00:00:00", 0},
      {"", 0},
      {"   ", 0},
      {"    :  :     :  :  ", 0},  // the standard's "unknown"
      {"2023:07:04", 0},
      {"2023:13:04 10:20:30", 0},
      {"2023:02:29 10:20:30", 0},
      {"2023:07:04 24:00:00", 0},
      {"no date at all here", 0},
      {"+023:07:04 10:20:30", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bl::EXIFDateToDateTime(c.text), c.expected) << c.text;
    // The same text goes through the parameter's own property, which has to agree with the free
    // function.
    TIOParams p;
    p.SetEXIF_DateTimeOriginal(c.text);
    EXPECT_EQ(p.EXIF_DateTimeOriginal2(), c.expected) << c.text;
  }
}

TEST_F(MetadataFields, EXIFDatesWrittenInOneFormWhateverTheLocale) {
  vcl::TFormatSettings dotted = vcl::TFormatSettings::Invariant();
  // A locale whose separators and order of day and month all differ from the EXIF form, so any use
  // of it when writing would show in the texts below.
  dotted.TimeSeparator = ".";
  dotted.DateSeparator = "-";
  dotted.ShortDateFormat = "dd/MM/yyyy";
  dotted.LongTimeFormat = "hh:nn:ss";
  testsupport::GlobalSettings locale(dotted);
  ASSERT_EQ(vcl::TimeToStr(At(2023, 7, 4, 10, 20, 30)), "10.20.30");  // the locale is in force

  TIOParams p;
  p.SetEXIF_DateTime2(At(2023, 7, 4, 10, 20, 30));
  p.SetEXIF_DateTimeOriginal2(At(1999, 12, 31, 23, 59, 59));
  p.SetEXIF_DateTimeDigitized2(At(2024, 2, 29, 0, 0, 0));
  EXPECT_EQ(p.EXIF_DateTime(), "2023:07:04 10:20:30");
  EXPECT_EQ(p.EXIF_DateTimeOriginal(), "1999:12:31 23:59:59");
  EXPECT_EQ(p.EXIF_DateTimeDigitized(), "2024:02:29 00:00:00");
  EXPECT_EQ(p.EXIF_DateTimeDigitized2(), At(2024, 2, 29, 0, 0, 0));
  // Zero is the "no date" value and is written as an empty text, not as a date in 1899.
  p.SetEXIF_DateTime2(0);
  EXPECT_EQ(p.EXIF_DateTime(), "");
}

using testsupport::TimeZone;

TEST_F(MetadataFields, PDFDatesRead) {
  // The offset is not applied: +01'00', -05'00' and Z all give the clock time as written. The "D:"
  // prefix and surrounding blanks are optional, but all fourteen digits are needed, so a year
  // alone, which PDF permits, gives 0.
  const struct {
    const char* text;
    vcl::TDateTime expected;
  } cases[] = {
      {"D:20230704102030+01'00'", At(2023, 7, 4, 10, 20, 30)},
      {"D:20230704102030-05'00'", At(2023, 7, 4, 10, 20, 30)},
      {"D:20230704102030Z", At(2023, 7, 4, 10, 20, 30)},
      {"  D:20240229235959+01'00'  ", At(2024, 2, 29, 23, 59, 59)},
      {"20230704102030", At(2023, 7, 4, 10, 20, 30)},
      {"D:2024", 0},
      {"D:", 0},
      {"", 0},
      {"D:20231304102030", 0},
      {"D:2023070410203X", 0},
      {"garbage", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bl::PDFDateToDateTime(c.text), c.expected) << c.text;

  TIOParams p;
  EXPECT_EQ(p.PDF_CreateDate2(), 0);
  p.SetPDF_CreateDate("D:20230704102030+01'00'");
  p.SetPDF_ModifyDate("D:20240229235959");
  EXPECT_EQ(p.PDF_CreateDate2(), At(2023, 7, 4, 10, 20, 30));
  EXPECT_EQ(p.PDF_ModifyDate2(), At(2024, 2, 29, 23, 59, 59));
}

TEST_F(MetadataFields, PDFDatesWrittenWithTheOffsetOfNow) {
  // POSIX zone strings count hours west of Greenwich, so their sign is the opposite of the written
  // offset: EST5 becomes -05 and CET-1 becomes +01. None of these zones has a summer time rule, so
  // the result does not depend on the day the test runs. The half-hour zones check that the
  // minutes are kept and carry the right sign.
  const struct {
    const char* zone;
    const char* quoted;
    const char* colon;
  } zones[] = {{"UTC0", "+00'00'", "+00:00"},
               {"CET-1", "+01'00'", "+01:00"},
               {"EST5", "-05'00'", "-05:00"},
               {"IST-5:30", "+05'30'", "+05:30"},
               {"NST3:30", "-03'30'", "-03:30"}};
  const vcl::TDateTime t = At(2023, 7, 4, 10, 20, 30);
  for (const auto& z : zones) {
    TimeZone zone(z.zone);
    // The separator goes between hours and minutes. The apostrophe form also ends with an
    // apostrophe, while the colon form does not repeat the colon.
    EXPECT_EQ(bl::PDFTimeZoneSuffix("'"), z.quoted) << z.zone;
    EXPECT_EQ(bl::PDFTimeZoneSuffix(":"), z.colon) << z.zone;
    // The clock time is written unchanged and the offset merely appended, which is why reading it
    // back, where the offset is ignored, gives the same value.
    EXPECT_EQ(bl::DateTimeToPDFDate(t), std::string("D:20230704102030") + z.quoted);
    EXPECT_EQ(bl::PDFDateToDateTime(bl::DateTimeToPDFDate(t)), t);
  }
  EXPECT_EQ(bl::DateTimeToPDFDate(0), "");
}

// ---- GPS ----------------------------------------------------------------

TEST_F(MetadataFields, GPSPositionsAndTexts) {
  TIOParams p;
  // A latitude of exactly zero does not bring in a version, while the real position below does.
  p.SetEXIF_GPSLatitude(0);
  EXPECT_EQ(p.EXIF_GPSVersionID(), "");
  // The sign moves into the reference and the parts are kept positive: -33.5 becomes S, 33
  // degrees, 30 minutes. Reading the value joins them again with the sign.
  p.SetEXIF_GPSLatitude(-33.5);
  EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "S");
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees(), 33);
  EXPECT_EQ(p.EXIF_GPSLatitudeMinutes(), 30);
  EXPECT_EQ(p.EXIF_GPSLatitudeSeconds(), 0);
  EXPECT_EQ(p.EXIF_GPSVersionID(), "2.2.0.0");
  EXPECT_EQ(p.EXIF_GPSLatitude(), -33.5);
  EXPECT_EQ(p.EXIF_GPSLatitude_Str(), "33\u00b0 30' 0\" S");

  p.SetEXIF_GPSVersionID("2.3.0.0");
  // 0.125 degrees is 7.5 minutes, stored as 7 minutes and 30 seconds.
  p.SetEXIF_GPSLongitude(151.125);
  EXPECT_EQ(p.EXIF_GPSVersionID(), "2.3.0.0");  // a version is kept
  EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "E");
  EXPECT_EQ(p.EXIF_GPSLongitudeDegrees(), 151);
  EXPECT_EQ(p.EXIF_GPSLongitudeMinutes(), 7);
  EXPECT_EQ(p.EXIF_GPSLongitudeSeconds(), 30);
  EXPECT_EQ(p.EXIF_GPSLongitude(), 151.125);
  EXPECT_EQ(p.EXIF_GPSLongitude_Str(), "151\u00b0 7' 30\" E");
  // The whole degrees are 0 here and cannot carry a sign, so only the reference W keeps the value
  // negative.
  p.SetEXIF_GPSLongitude(-0.25);
  EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "W");
  EXPECT_EQ(p.EXIF_GPSLongitude(), -0.25);

  TIOParams none;
  EXPECT_EQ(none.EXIF_GPSLatitude_Str(), "");
  EXPECT_EQ(none.EXIF_GPSLatitude(), 0);
}

TEST_F(MetadataFields, AdjustGPSCoordinatesNormalisesEachPosition) {
  TIOParams p;
  // Negative degrees as some writers store them, a lower-case reference
  // with its NUL, and destinations that are not there.
  p.SetEXIF_GPSLatitudeRef("N");
  // Negative degrees turn the reference round: 33 degrees below zero in the north is 33 degrees
  // south.
  p.SetEXIF_GPSLatitudeDegrees(-33);
  p.SetEXIF_GPSLatitudeMinutes(0);
  // The reference is changed to upper case and loses its zero byte; the position itself must stay
  // as it is.
  p.SetEXIF_GPSLongitudeRef(std::string("e\0", 2));
  p.SetEXIF_GPSLongitudeDegrees(10);
  p.SetEXIF_GPSLongitudeMinutes(30);
  p.SetEXIF_GPSDestLongitudeRef("W");
  // West already counts as negative, so -5 degrees west is 5 degrees east.
  p.SetEXIF_GPSDestLongitudeDegrees(-5);
  p.AdjustGPSCoordinates();
  EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "S");
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees(), 33);
  EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "E");
  EXPECT_EQ(p.EXIF_GPSLongitudeDegrees(), 10);
  EXPECT_EQ(p.EXIF_GPSLongitudeMinutes(), 30);
  EXPECT_EQ(p.EXIF_GPSDestLongitudeRef(), "E");
  EXPECT_EQ(p.EXIF_GPSDestLongitudeDegrees(), 5);
  // An absent position stays absent (a written 0° N would be invented).
  EXPECT_EQ(p.EXIF_GPSDestLatitudeRef(), "");
  EXPECT_EQ(p.EXIF_GPSVersionID(), "");
}

// ---- EXIF summary -------------------------------------------------------

TEST_F(MetadataFields, CheckHasEXIFDataNeedsFiveOfTheItems) {
  using Setter = void (*)(TIOParams&);
  // Each entry sets just one item, so the number of setters called equals the number of items
  // present. The lambdas capture nothing and can therefore be plain function pointers.
  const std::vector<std::pair<const char*, Setter>> items = {
      {"Make", [](TIOParams& p) { p.SetEXIF_Make("Cam"); }},
      {"Model", [](TIOParams& p) { p.SetEXIF_Model("X1"); }},
      {"Software", [](TIOParams& p) { p.SetEXIF_Software("fw"); }},
      {"LensMake", [](TIOParams& p) { p.SetEXIF_LensMake("L"); }},
      {"LensModel", [](TIOParams& p) { p.SetEXIF_LensModel("50"); }},
      {"LensSerialNumber", [](TIOParams& p) { p.SetEXIF_LensSerialNumber("1"); }},
      {"FocalLengthIn35mmFilm", [](TIOParams& p) { p.SetEXIF_FocalLengthIn35mmFilm(50); }},
      {"MeteringMode", [](TIOParams& p) { p.SetEXIF_MeteringMode(2); }},
      {"FocalLength", [](TIOParams& p) { p.SetEXIF_FocalLength(35); }},
      {"DateTime", [](TIOParams& p) { p.SetEXIF_DateTime("2023:07:04 10:20:30"); }},
      {"Artist", [](TIOParams& p) { p.SetEXIF_Artist("me"); }},
      {"GPSLatitude", [](TIOParams& p) { p.SetEXIF_GPSLatitude(45.5); }},
      {"GPSLongitude", [](TIOParams& p) { p.SetEXIF_GPSLongitude(-7.5); }},
      {"MaxApertureValue", [](TIOParams& p) { p.SetEXIF_MaxApertureValue(2); }},
      {"ApertureValue", [](TIOParams& p) { p.SetEXIF_ApertureValue(4); }},
  };
  ASSERT_EQ(items.size(), 15u);
  // Any four are not enough, any five are: slide a window over the list.
  for (size_t start = 0; start + 5 <= items.size(); ++start) {
    // Fresh parameters for each window, because the flag is never cleared by the check and would
    // carry over from the window before.
    TIOParams p;
    for (size_t i = start; i < start + 4; ++i) items[i].second(p);
    p.CheckHasEXIFData();
    EXPECT_FALSE(p.EXIF_HasEXIFData()) << "four from " << items[start].first;
    items[start + 4].second(p);
    p.CheckHasEXIFData();
    EXPECT_TRUE(p.EXIF_HasEXIFData()) << "five from " << items[start].first;
  }
  // Values that count as none: a focal length rounding to 0, the absent -1.
  TIOParams p;
  // Four items that count, followed by three that must not. If just one of those were counted, the
  // total would reach five and the flag would be set.
  for (size_t i = 0; i < 4; ++i) items[i].second(p);
  p.SetEXIF_FocalLength(0.4);
  p.SetEXIF_MeteringMode(-1);
  p.SetEXIF_GPSLatitude(0.9);
  p.CheckHasEXIFData();
  EXPECT_FALSE(p.EXIF_HasEXIFData());
  // Once True it stays.
  TIOParams q;
  // No item is set at all, so a check that recomputed the flag from scratch would turn it off.
  q.SetEXIF_HasEXIFData(true);
  q.CheckHasEXIFData();
  EXPECT_TRUE(q.EXIF_HasEXIFData());
}

// ---- IPTC ---------------------------------------------------------------

std::vector<std::string> Records(const TIOParams& p, int32_t rec, int32_t ds) {
  // Collects the raw bytes of the matching datasets in list order, without the joining and text
  // conversion done by ReadIPTCField, so the tests see what is really stored.
  std::vector<std::string> out;
  const bl::TBLIPTCInfoList& list = *p.IPTC_Info();
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.GetRecordNumber(i) == rec && list.GetDataSet(i) == ds)
      out.emplace_back(reinterpret_cast<const char*>(list.GetItemData(i)),
                       static_cast<size_t>(list.GetItemLength(i)));
  return out;
}

TEST_F(MetadataFields, IPTCKeywordsReadJoinedAndWriteOnePerWord) {
  TIOParams p;
  bl::TBLIPTCInfoList& list = *p.IPTC_Info();
  list.AddStringItem(2, 25, "a");
  list.AddStringItem(2, 120, "caption");
  // Some datasets carry a trailing zero; it must not appear in the joined text or in the list.
  list.AddStringItem(2, 25, std::string("b\0", 2));
  list.AddStringItem(2, 25, "c");
  EXPECT_EQ(p.ReadIPTCField(2, 25), "a, b, c");
  vcl::TStringList dest;
  // Reading into a list replaces its content, so this entry has to be gone afterwards.
  dest.Add("old");
  p.ReadIPTCField(2, 25, dest);
  ASSERT_EQ(dest.Count(), 3);
  EXPECT_EQ(dest.Strings(1), "b");

  // Writing keywords replaces all three old datasets with one per word. The caption, which stood
  // between them, is untouched.
  p.WriteIPTCField(2, 25, "x, y");
  EXPECT_EQ(Records(p, 2, 25), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Records(p, 2, 120), (std::vector<std::string>{"caption"}));
  // Commas and line breaks both separate keywords. Blanks around a word are trimmed and empty
  // pieces dropped, so the double comma and the one at the end add nothing.
  p.SetIPTC_Photoshop(25, " one ,, two\nthree ,");
  EXPECT_EQ(Records(p, 2, 25), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(p.GetIPTC_Photoshop(25), "one, two, three");
  // An empty text deletes every keyword dataset and does not store an empty one; only the caption
  // is left.
  p.WriteIPTCField(2, 25, "");
  EXPECT_EQ(p.ReadIPTCField(2, 25), "");
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(MetadataFields, IPTCSingleFields) {
  TIOParams p;
  EXPECT_EQ(p.ReadIPTCField(2, 120), "");
  p.WriteIPTCField(2, 120, "");  // nothing to delete, nothing added
  EXPECT_EQ(p.IPTC_Info()->Count(), 0);
  p.WriteIPTCField(2, 120, "caf\u00e9");
  // Stored as an 8-bit text.
  EXPECT_EQ(Records(p, 2, 120), (std::vector<std::string>{"caf\xe9"}));
  EXPECT_EQ(p.ReadIPTCField(2, 120), "caf\u00e9");
  // Added directly to the list, to have a second dataset with the same number. For fields other
  // than keywords, writing a single text replaces only the first of them.
  p.IPTC_Info()->AddStringItem(2, 120, "second");
  p.SetIPTC_Photoshop(120, "first\r\nline");
  EXPECT_EQ(Records(p, 2, 120), (std::vector<std::string>{"first\r\nline", "second"}));
  EXPECT_EQ(p.GetIPTC_Photoshop(120), "first \nline");  // carriage returns read as blanks
  // Deleting by an empty text also removes only the first dataset, so "second" moves up.
  p.WriteIPTCField(2, 120, "");
  EXPECT_EQ(Records(p, 2, 120), (std::vector<std::string>{"second"}));

  vcl::TStringList lines;
  for (const char* s : {"a", "", "b"}) lines.Add(s);
  // An item of another record, which must survive both the replacement and the clearing below.
  p.IPTC_Info()->AddStringItem(1, 90, "keep");
  // The list form replaces every dataset of this number, writes one per line and leaves out the
  // empty line.
  p.WriteIPTCField(2, 120, lines);
  EXPECT_EQ(Records(p, 2, 120), (std::vector<std::string>{"a", "b"}));
  p.ClearIPTCField(2, 120);
  EXPECT_EQ(Records(p, 2, 120).size(), 0u);
  EXPECT_EQ(Records(p, 1, 90), (std::vector<std::string>{"keep"}));
}

// ---- DICOM frame time ---------------------------------------------------

TEST_F(MetadataFields, DicomFrameTimeOfZeroLeavesTheRates) {
  TIOParams p;
  p.DICOM_Tags()->SetTagString(0x0018, 0x0040, "25", false);
  p.DICOM_Tags()->SetTagString(0x0008, 0x2144, "25", false);
  // The rates are 1000 divided by the frame time, which has no result for zero, so both keep their
  // 25 while the frame time itself is stored as 0.
  p.SetDICOM_FrameTime(0);
  // DICOM pads text values to an even length, so they are trimmed before comparing.
  EXPECT_EQ(vcl::Trim(p.DICOM_Tags()->GetTagString(0x0018, 0x0040)), "25");
  EXPECT_EQ(vcl::Trim(p.DICOM_Tags()->GetTagString(0x0008, 0x2144)), "25");
  EXPECT_EQ(vcl::Trim(p.DICOM_Tags()->GetTagString(0x0018, 0x1063)), "0");
  // A frame time of 0 is not usable, so the getter falls back on the rate: 1000 / 25 = 40
  // milliseconds.
  EXPECT_EQ(p.DICOM_FrameTime(), 40);
  p.SetDICOM_FrameTime(-5);
  EXPECT_EQ(vcl::Trim(p.DICOM_Tags()->GetTagString(0x0018, 0x0040)), "25");
  // A usable time updates the rate as well: 1000 / 50 = 20.
  p.SetDICOM_FrameTime(50);
  EXPECT_EQ(vcl::Trim(p.DICOM_Tags()->GetTagString(0x0018, 0x0040)), "20");
  EXPECT_EQ(p.DICOM_FrameTime(), 50);
}

// ---- Paper --------------------------------------------------------------

TEST_F(MetadataFields, PaperTable) {
  const auto& table = bl::PDFPaperSizeTable();
  const struct {
    bl::TIOPDFPaperSize size;
    const char* name;
    int32_t w, h;
  } rows[] = {{bl::blpA0, "A0", 2380, 3368},     {bl::blpA1, "A1", 1684, 2380},
              {bl::blpA2, "A2", 1190, 1684},     {bl::blpA3, "A3", 842, 1190},
              {bl::blpA4, "A4", 595, 842},       {bl::blpA5, "A5", 421, 595},
              {bl::blpA6, "A6", 297, 421},       {bl::blpB5, "B5", 501, 709},
              {bl::blpLetter, "US Letter", 612, 792}, {bl::blpLegal, "US Legal", 612, 1008},
              {bl::blpLedger, "US Ledger", 1224, 792}, {bl::blpTabloid, "US Tabloid", 792, 1224},
              {bl::blpAuto, "Auto", 0, 0}};
  for (const auto& r : rows) {
    // The table is indexed directly by the enum value, so its rows have to keep the order of the
    // enum.
    EXPECT_STREQ(table[r.size].Name, r.name);
    // Starting from -1 shows that the 0 x 0 of the automatic size is really written and not just
    // left over.
    int32_t w = -1, h = -1;
    bl::PaperSizeToDimensions(r.size, TBLPageLayout::bllPortrait, w, h);
    EXPECT_EQ(w, r.w) << r.name;
    EXPECT_EQ(h, r.h) << r.name;
    EXPECT_EQ(bl::PaperSizeFromDimensions(r.w, r.h), r.size) << r.name;
  }
  int32_t w = -1, h = -1;
  bl::PaperSizeToDimensions(bl::blpA4, TBLPageLayout::bllLandscape, w, h);
  EXPECT_EQ(w, 842);
  EXPECT_EQ(h, 595);
  // The unknown size overwrites both outputs with 0; w and h still hold the landscape A4 sheet
  // from the call before.
  bl::PaperSizeToDimensions(bl::blpUnknown, TBLPageLayout::bllLandscape, w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // The lookup compares width and height as given and does not try them the other way round. A
  // caller that wants to recognise landscape sheets has to swap them first.
  EXPECT_EQ(bl::PaperSizeFromDimensions(842, 595), bl::blpUnknown);
}

TEST_F(MetadataFields, PostScriptPaperSize) {
  TIOParams p;
  EXPECT_EQ(p.PS_PaperSize(), bl::blpA4);
  p.SetPS_PaperSize(bl::blpLetter);
  EXPECT_EQ(p.PS_PaperWidth(), 612);
  EXPECT_EQ(p.PS_PaperHeight(), 792);
  // Neither Auto nor Unknown has dimensions to set here, so the Letter sheet stays.
  p.SetPS_PaperSize(bl::blpAuto);
  p.SetPS_PaperSize(bl::blpUnknown);
  EXPECT_EQ(p.PS_PaperWidth(), 612);
  p.SetPS_PaperWidth(100);
  p.SetPS_PaperHeight(100);
  EXPECT_EQ(p.PS_PaperSize(), bl::blpUnknown);
  p.SetPS_PaperWidth(0);
  p.SetPS_PaperHeight(0);
  EXPECT_EQ(p.PS_PaperSize(), bl::blpUnknown);  // no automatic size for PostScript
}

TEST_F(MetadataFields, PDFPaperLayoutAndSize) {
  const struct {
    int32_t w, h;
    TBLPageLayout layout;
    bl::TIOPDFPaperSize size;
  } reads[] = {{595, 842, TBLPageLayout::bllPortrait, bl::blpA4},
               {842, 595, TBLPageLayout::bllLandscape, bl::blpA4},
               {1224, 792, TBLPageLayout::bllPortrait, bl::blpLedger},
               {792, 1224, TBLPageLayout::bllPortrait, bl::blpTabloid},
               {0, 0, TBLPageLayout::bllPortrait, bl::blpAuto},
               {100, 50, TBLPageLayout::bllLandscape, bl::blpUnknown}};
  for (const auto& c : reads) {
    TIOParams p;
    p.SetPDF_PaperWidth(c.w);
    p.SetPDF_PaperHeight(c.h);
    EXPECT_EQ(p.PDF_PaperLayout(), c.layout) << c.w << " x " << c.h;
    EXPECT_EQ(p.PDF_PaperSize(), c.size) << c.w << " x " << c.h;
  }

  TIOParams p;  // 595 x 842
  p.SetPDF_PaperLayout(TBLPageLayout::bllLandscape);
  EXPECT_EQ(p.PDF_PaperWidth(), 842);
  EXPECT_EQ(p.PDF_PaperHeight(), 595);
  // Asking for the layout already in force must not swap the sides back.
  p.SetPDF_PaperLayout(TBLPageLayout::bllLandscape);  // already
  EXPECT_EQ(p.PDF_PaperWidth(), 842);
  // A3 is 842 x 1190 in the table and is stored turned, because the page is landscape at this
  // point.
  p.SetPDF_PaperSize(bl::blpA3);  // keeps the landscape layout
  EXPECT_EQ(p.PDF_PaperWidth(), 1190);
  EXPECT_EQ(p.PDF_PaperHeight(), 842);
  // Unknown has no dimensions, so the sheet before it stays.
  p.SetPDF_PaperSize(bl::blpUnknown);
  EXPECT_EQ(p.PDF_PaperWidth(), 1190);
  p.SetPDF_PaperSize(bl::blpLedger);  // stored as it stands in the table
  EXPECT_EQ(p.PDF_PaperWidth(), 1224);
  EXPECT_EQ(p.PDF_PaperHeight(), 792);
  p.SetPDF_PaperLayout(TBLPageLayout::bllPortrait);  // the ledger sheet never turns
  EXPECT_EQ(p.PDF_PaperWidth(), 1224);
  // The ledger sheet before it counted as portrait, so Tabloid is stored upright.
  p.SetPDF_PaperSize(bl::blpTabloid);
  EXPECT_EQ(p.PDF_PaperWidth(), 792);
  EXPECT_EQ(p.PDF_PaperHeight(), 1224);
  p.SetPDF_PaperSize(bl::blpAuto);
  EXPECT_EQ(p.PDF_PaperWidth(), 0);
  EXPECT_EQ(p.PDF_PaperHeight(), 0);
  // The width and height setters do not turn anything themselves. Choosing portrait afterwards
  // swaps 842 x 595 to 595 x 842.
  p.SetPDF_PaperWidth(842);
  p.SetPDF_PaperHeight(595);
  p.SetPDF_PaperLayout(TBLPageLayout::bllPortrait);
  EXPECT_EQ(p.PDF_PaperWidth(), 595);
  EXPECT_EQ(p.PDF_PaperHeight(), 842);
}

// ---- Descriptive texts --------------------------------------------------

class MetadataFieldsWithFormats : public MetadataFields {
protected:
  void SetUp() override {
    // The settings come first and the format registry second; TearDown releases them in the
    // opposite order.
    MetadataFields::SetUp();
    bl::RegisterInternalFileFormats();
  }
  void TearDown() override {
    bl::FreeFileFormatRegistry();
    MetadataFields::TearDown();
  }
};

// Gives the beginning of the expected text without the closing bracket, such as "TIFF Image
// (TIFF", so the caller can add a variant word before closing it. An unregistered type gives "?",
// which makes the comparison fail instead of dereferencing null.
std::string FormatName(bl::TIOFileType type) {
  const bl::TBLFileFormatInfo* info = bl::FindFileFormatInfo(type);
  return info == nullptr ? "?" : info->FullName + " (" + vcl::UpperCase(info->SuitableExtension());
}

TEST_F(MetadataFieldsWithFormats, FileTypeStrNamesTheVariant) {
  TIOParams p;
  p.SetFileType(1);
  p.SetTIFF_Compression(bl::ioTIFF_G4FAX);
  EXPECT_EQ(p.FileTypeStr(), "TIFF Image (TIFF Group 4 Fax)");
  // An unknown compression adds no word, and no stray blank before the bracket either.
  p.SetTIFF_Compression(bl::ioTIFF_UNKNOWN);
  EXPECT_EQ(p.FileTypeStr(), "TIFF Image (TIFF)");

  using Setup = void (*)(TIOParams&);
  // Common variants, such as an RGB JPEG or a version 3 bitmap, get no word. A camera name is
  // trimmed first and then left out if it is too long: the one with 12 characters is shown, the
  // one with 26 is not.
  const struct {
    bl::TIOFileType type;
    Setup setup;
    const char* word;  // nullptr: no word
  } cases[] = {
      {3, [](TIOParams& q) { q.SetJPEG_ColorSpace(bl::ioJPEG_CMYK); }, "CMYK"},
      {3, [](TIOParams& q) { q.SetJPEG_ColorSpace(bl::ioJPEG_RGB); }, nullptr},
      {2, [](TIOParams& q) { q.SetGIF_Interlaced(true); }, "Interlaced"},
      {8, [](TIOParams& q) { q.SetPNG_Interlaced(true); }, "Interlaced"},
      {8, [](TIOParams&) {}, nullptr},
      {5, [](TIOParams& q) { q.SetBMP_Version(bl::ioBMP_BMOS2V1); }, "OS/2 v1"},
      {5, [](TIOParams& q) { q.SetBMP_Version(bl::ioBMP_V3); }, nullptr},
      {13, [](TIOParams& q) { q.SetJ2000_ColorSpace(bl::ioJ2000_GRAYLEV); }, "Gray Scale"},
      {20, [](TIOParams& q) { q.SetRAW_Camera("  Canon EOS 5D  "); }, "Canon EOS 5D"},
      {20, [](TIOParams& q) { q.SetRAW_Camera("A camera name that is long"); }, nullptr},
  };
  for (const auto& c : cases) {
    TIOParams q;
    q.SetFileType(c.type);
    c.setup(q);
    const std::string expected = FormatName(c.type) + (c.word ? std::string(" ") + c.word : "") + ")";
    EXPECT_EQ(q.FileTypeStr(), expected) << c.type;
  }
  // A number that no registered format has gives an empty text.
  p.SetFileType(12345);
  EXPECT_EQ(p.FileTypeStr(), "");
}

TEST_F(MetadataFields, ImageInfoStr) {
  // The colours follow from samples times bits: 3 x 8 gives 16M, and so does 4 x 8. Deeper samples
  // are named by their total bits, 3 x 16 = 48, and 32-bit samples as HDR. A single sample gives
  // the plain count, 2^16 = 65,536. Without a width the size is left out.
  const struct {
    int32_t w, h, samples, bits;
    const char* text;
  } cases[] = {
      {640, 480, 3, 8, "640 x 480 pixels, 16M Colors"},
      {640, 480, 4, 8, "640 x 480 pixels, 16M Colors"},
      {640, 480, 3, 16, "640 x 480 pixels, 48 bit Colors"},
      {640, 480, 3, 32, "640 x 480 pixels, RGB HDR"},
      {640, 480, 1, 1, "640 x 480 pixels, 2 Colors"},
      {640, 480, 1, 16, "640 x 480 pixels, 65,536 Colors"},
      {640, 480, 4, 16, "640 x 480 pixels, 64 bit Colors"},
      {0, 480, 1, 8, "256 Colors"},
  };
  for (const auto& c : cases) {
    TIOParams p;
    p.SetOriginalWidth(c.w);
    p.SetOriginalHeight(c.h);
    p.SetSamplesPerPixel(c.samples);
    p.SetBitsPerSample(c.bits);
    EXPECT_EQ(p.ImageInfoStr(), c.text);
  }
  // Outside English the count is a number.
  bl::BLGlobalSettings()->SetMsgLanguage(bl::msGerman);
  TIOParams p;
  p.SetOriginalWidth(640);
  p.SetOriginalHeight(480);
  // 2^24 written out, with the grouping commas of the locale pinned by the fixture.
  EXPECT_EQ(p.ImageInfoStr(), "640 x 480 pixels, 16,777,216 Colors");
}

// ---- EXIF thumbnail -----------------------------------------------------

TEST_F(MetadataFields, UpdateEXIFThumbnailResamplesTheOwnersBitmap) {
  bl::TBLBitmap image(200, 100, vcl::TColor(0x0000FF), 255);
  TIOParams p(&image);
  // With the proportions kept, 200 x 100 is scaled by 0.4 to fit the 80 x 80 box, which gives 80 x
  // 40.
  p.UpdateEXIFThumbnail(80, 80, bl::rfBilinear, true);
  ASSERT_NE(p.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(p.EXIF_Bitmap()->Width(), 80);
  EXPECT_EQ(p.EXIF_Bitmap()->Height(), 40);
  EXPECT_EQ(image.Width(), 200);  // the source stays
  // Without proportions the picture is stretched to exactly the size asked for, and it replaces
  // the thumbnail made before.
  p.UpdateEXIFThumbnail(60, 60, bl::rfBilinear, false);
  EXPECT_EQ(p.EXIF_Bitmap()->Width(), 60);
  EXPECT_EQ(p.EXIF_Bitmap()->Height(), 60);

  // These parameters have no owning bitmap to take a picture from.
  TIOParams alone;
  alone.UpdateEXIFThumbnail(80, 80, bl::rfBilinear, true);
  ASSERT_NE(alone.EXIF_Bitmap(), nullptr);  // made, but nothing to fill it from
  EXPECT_TRUE(alone.EXIF_Bitmap()->IsEmpty());
}

}  // namespace
