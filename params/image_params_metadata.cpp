// TIOParams: the EXIF group with its present-tag list, the XMP packet and
// the dictionary it is parsed into, the DICOM accessors, and the forms of
// the metadata people read and type: dates, exposure and GPS texts, IPTC
// fields, paper sizes, the descriptive texts and the EXIF thumbnail.
#include <cmath>
#include <cstring>

#include "bitmap/image_proc.h"
#include "foundation/msg_words.h"
#include "foundation/text_helpers.h"
#include "params/exif_dates.h"
#include "params/image_params.h"
#include "params/image_params_internal.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

using namespace params_internal;

namespace {

// Turns stored metadata fields into the texts, dates and numbers people read, and parses typed
// ones back. Most getters compute their answer from the fields on each call, and the text setters
// parse first and store afterwards, so text that raises changes nothing. Two parts are built on
// demand: Dict() parses a changed XMP packet when next asked, and DICOM_Tags() creates its list on
// first use. From then on the DICOM list, not the plain field, is asked first. The EXIF
// present-tag list has to follow the field values, which is why copying and resetting handle both
// together.
constexpr const char* kTransferSyntaxes[] = {
    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",    "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
    "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.100"};

// The fields whose setters keep the present-tag list: tag number, value
// and the value that means absent.
struct TPresentTag {
  int32_t Tag;
  // Held as double so that one comparison serves integer, enum and floating fields; 32-bit
  // integers convert exactly.
  double Value;
  double Absent;
};

// The absent value differs by field: mostly -1, but 0 for the image sizes and the compressed bits,
// and -1000 for brightness and exposure bias, where -1 can be a real reading. A row with the wrong
// one would list a missing tag or drop a real one.
std::vector<TPresentTag> PresentTags(const TIOEXIFFields& E) {
  return {{33434, E.ExposureTime, -1},         {33437, E.FNumber, -1},
          {34850, double(E.ExposureProgram), -1}, {37122, E.CompressedBitsPerPixel, 0},
          {37377, E.ShutterSpeedValue, -1},    {37378, E.ApertureValue, -1},
          {37379, E.BrightnessValue, -1000},   {37380, E.ExposureBiasValue, -1000},
          {37381, E.MaxApertureValue, -1000},  {37382, E.SubjectDistance, -1},
          {37383, double(E.MeteringMode), -1}, {37384, double(E.LightSource), -1},
          {37385, double(E.Flash), -1},        {37386, E.FocalLength, -1},
          {40961, double(E.ColorSpace), -1},   {40962, double(E.ExifImageWidth), 0},
          {40963, double(E.ExifImageHeight), 0}, {41486, E.FocalPlaneXResolution, -1},
          {41487, E.FocalPlaneYResolution, -1}, {41488, double(E.FocalPlaneResolutionUnit), -1},
          {41493, E.ExposureIndex, -1},        {41495, double(E.SensingMethod), -1},
          {41728, double(E.FileSource), -1},   {41729, double(E.SceneType), -1}};
}

bool IsEXIFMarker(const uint8_t* Data, int32_t Length) {
  if (Data == nullptr || Length < 4) return false;
  // The text must end right after four characters, or the block must be just four bytes long:
  // "Exif" followed by a zero passes, "Exif1" does not. strnlen keeps the scan within Length.
  return strnlen(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length)) == 4 &&
         std::memcmp(Data, "Exif", 4) == 0;
}

}  // namespace

std::string DicomCompressionToTransferSyntax(TBLDicomCompression Value) {
  // The table is indexed by the enum value, so its order must match TBLDicomCompression up to
  // bldcMPEG. Later values have no syntax and give an empty string.
  return Value <= bldcMPEG ? kTransferSyntaxes[Value] : std::string();
}

// ---- EXIF ---------------------------------------------------------------

void TIOParams::UpdatePresentTag(int32_t Tag, bool Absent) {
  // Looking the tag up first keeps it in the list at most once, however often a setter runs.
  const int32_t at = fEXIF_Tags->IndexOf(Tag);
  if (Absent) {
    if (at >= 0) fEXIF_Tags->Delete(at);
  } else if (at < 0) {
    fEXIF_Tags->Add(Tag);
  }
}

// GPS tags share the list with the other EXIF tags, shifted by kEXIFGPSTagBase; code that adds or
// removes one must use the same shift.
bool TIOParams::EXIF_GPSHeld(int32_t Tag) const { return fEXIF_Tags->IndexOf(kEXIFGPSTagBase + Tag) >= 0; }

void TIOParams::ResetEXIF() {
  fEXIF_Tags->Clear();
  fEXIF_Bitmap.reset();
  fEXIF = TIOEXIFFields{};
  fEXIF_MakerNote->Clear();
  for (int32_t i = 0; i < fJPEG_MarkerList->Count(); ++i) {
    // Type 225 is JPEG's APP1, which XMP packets use as well, so the content is checked before the
    // marker is deleted.
    if (fJPEG_MarkerList->GetMarkerType(i) == 225 &&
        IsEXIFMarker(fJPEG_MarkerList->GetMarkerData(i), fJPEG_MarkerList->GetMarkerLength(i))) {
      fJPEG_MarkerList->DeleteMarker(i);
      // Only the first EXIF marker goes. Leaving the loop here also avoids going on with an index
      // that the deletion has shifted.
      break;
    }
  }
}

void CopyEXIFParams(const TIOParams& Source, TIOParams& Dest, bool CopyBitmap) {
  if (&Source == &Dest) return;
  // The whole list is copied first because PresentTags does not cover every tag, the GPS ones for
  // example. The loop below then corrects the tags it does cover.
  Dest.fEXIF_Tags->Assign(Source.fEXIF_Tags.get());
  // Without CopyBitmap, Dest keeps the thumbnail it had.
  if (CopyBitmap) Dest.fEXIF_Bitmap = CloneBitmap(Source.fEXIF_Bitmap.get());
  Dest.fEXIF = Source.fEXIF;
  Dest.SetEXIF_Orientation(Source.fEXIF.Orientation);
  // As their setters would: the list follows the values.
  for (const TPresentTag& t : PresentTags(Source.fEXIF)) Dest.UpdatePresentTag(t.Tag, t.Value == t.Absent);
  Dest.fEXIF_MakerNote->Assign(Source.fEXIF_MakerNote.get());
}

// ---- XMP and the dictionary ---------------------------------------------

TBLDictionary* TIOParams::Dict() {
  // Parsing waits until someone asks for the dictionary, so setting the packet several times costs
  // one parse. Code that needs the XMP entry must come through here, not through fDict.
  if (fPendingXMPMerge && !fXMP_Info.empty()) {
    // Cleared before the parse, so each stored packet is tried once, even if it yields nothing.
    fPendingXMPMerge = false;
    auto xmp = std::make_unique<TBLDictionary>();
    xmp->Parse(fXMP_Info);
    if (!xmp->IsEmpty()) fDict->Insert("XMP", std::move(xmp));
  }
  return fDict.get();
}

void TIOParams::SetXMP_Info(const std::string& Value) {
  // Setting the same text again must not mark a merge as pending: a new parse would put the
  // packet's entry over changes made in the dictionary.
  if (Value == fXMP_Info) return;
  fXMP_Info = Value;
  if (!Value.empty()) {
    fPendingXMPMerge = true;
    return;
  }
  // A merge still waiting for the old packet is dropped, and an XMP entry already in the
  // dictionary is emptied in place rather than removed.
  fPendingXMPMerge = false;
  if (auto* xmp = dynamic_cast<TBLDictionary*>(fDict->Get("XMP", true, true))) xmp->Clear();
}

// ---- DICOM --------------------------------------------------------------

TBLDicomTags* TIOParams::DICOM_Tags() {
  if (!fDICOM_Tags) {
    fDICOM_Tags = std::make_unique<TBLDicomTags>();
    // Seeds the new list with the syntax of the stored compression, so that DICOM_Compression
    // gives the same answer before and after the list exists.
    fDICOM_Tags->SetTagString(0x0002, 0x0010, DicomCompressionToTransferSyntax(fDICOM.Compression), true);
  }
  return fDICOM_Tags.get();
}

TBLDicomCompression TIOParams::DICOM_Compression() const {
  if (!fDICOM_Tags) return fDICOM.Compression;
  // DICOM pads values to an even length, so the syntax is trimmed before it is compared.
  const std::string syntax = vcl::Trim(fDICOM_Tags->GetTagString(0x0002, 0x0010));
  // The index of the matching row is the enum value. A syntax not in the table falls through to
  // the last value set by number.
  for (int i = bldcUncompressed_Implicit; i <= bldcMPEG; ++i)
    if (syntax == kTransferSyntaxes[i]) return static_cast<TBLDicomCompression>(i);
  return fDICOM.Compression;
}

void TIOParams::SetDICOM_Compression(TBLDicomCompression Value) {
  // Both places are written: the field serves while there is no list and as the fallback, the tag
  // is what DICOM_Compression reads once there is one.
  fDICOM.Compression = Value;
  if (fDICOM_Tags) fDICOM_Tags->SetTagString(0x0002, 0x0010, DicomCompressionToTransferSyntax(Value), true);
}

namespace {

// Text that is not a whole number counts as 0, which both callers take as no rate.
int32_t IntegerElement(const TBLDicomTags& Tags, uint16_t Group, uint16_t Element) {
  return vcl::StrToIntDef(vcl::Trim(Tags.GetTagString(Group, Element)), 0);
}

}  // namespace

// Gives milliseconds per frame from the first source that has a value: the cine rate, then the
// display frame rate, then the frame time itself. A cine rate of 25 gives 1000 / 25 = 40. It
// cannot be const, since DICOM_Tags() may create the list.
double TIOParams::DICOM_FrameTime() {
  const TBLDicomTags& tags = *DICOM_Tags();
  double ms = 0;
  const int32_t cineRate = IntegerElement(tags, 0x0018, 0x0040);
  if (cineRate > 0) ms = 1000.0 / cineRate;
  if (ms == 0) {
    const int32_t frameRate = IntegerElement(tags, 0x0008, 0x2144);
    if (frameRate > 0) ms = 1000.0 / frameRate;
  }
  if (ms == 0) ms = ParseFloatDef(vcl::Trim(tags.GetTagString(0x0018, 0x1063)), 0);
  return ms;
}

void TIOParams::SetDICOM_FrameTime(double Value) {
  TBLDicomTags& tags = *DICOM_Tags();
  // A time of 0 (or less) has no rate: the rates stay as they are.
  if (Value > 0 && std::isfinite(Value)) {
    // Rates are whole numbers: 33.3 ms gives 30.03 and is stored as 30, so with a rate present it
    // reads back as 33.33. A frame of 3000 ms gives rate 0, which DICOM_FrameTime passes over in
    // favour of the time.
    const std::string rate = vcl::IntToStr(RoundToInt32(1000.0 / Value));
    // A rate already present must follow the new time, because DICOM_FrameTime prefers it. Missing
    // rates are not added.
    if (IntegerElement(tags, 0x0018, 0x0040) > 0) tags.SetTagString(0x0018, 0x0040, rate, true);
    if (IntegerElement(tags, 0x0008, 0x2144) > 0) tags.SetTagString(0x0008, 0x2144, rate, true);
  }
  tags.SetTagString(0x0018, 0x1063, FloatToStrPoint(Value), true);
}

// ---- Dates --------------------------------------------------------------

vcl::TDateTime DateTimeFromDigitFields(std::string_view Text, const std::array<size_t, 6>& Starts) {
  constexpr size_t kLengths[6] = {4, 2, 2, 2, 2, 2};
  uint16_t v[6] = {};
  for (size_t f = 0; f < 6; ++f) {
    // Each field must lie wholly inside the text before its digits are read; text that is too
    // short gives 0.
    if (Starts[f] + kLengths[f] > Text.size()) return 0;
    for (size_t i = Starts[f]; i < Starts[f] + kLengths[f]; ++i) {
      const char c = Text[i];
      if (c < '0' || c > '9') return 0;
      v[f] = static_cast<uint16_t>(v[f] * 10 + (c - '0'));
    }
  }
  vcl::TDateTime date = 0, time = 0;
  // The Try forms turn impossible values, such as month 13 or minute 75, into 0 instead of an
  // exception.
  if (!vcl::TryEncodeDate(v[0], v[1], v[2], date) || !vcl::TryEncodeTime(v[3], v[4], v[5], 0, time)) return 0;
  return vcl::ComposeDateTime(date, time);
}

vcl::TDateTime EXIFDateToDateTime(std::string_view Text) {
  // The all-zero text is the form of an unknown date and gives 0, as blank text does.
  if (vcl::Trim(Text).empty() || Text == "0000:00:00 00:00:00") return 0;
  // In "2024:05:17 08:30:00" the month starts at 5, the day at 8 and the hour at 11. As separators
  // are not checked, "2024-05-17T08:30:00" reads the same.
  return DateTimeFromDigitFields(Text, {0, 5, 8, 11, 14, 17});
}

std::string DateTimeToEXIFDate(vcl::TDateTime DateTime) {
  // Mirrors the reader, for which empty text is 0; setting a date property to 0 therefore clears
  // its field. Milliseconds are decoded but have no place in the text.
  if (DateTime == 0) return "";
  uint16_t year, month, day, hour, minute, second, ms;
  vcl::DecodeDate(DateTime, year, month, day);
  vcl::DecodeTime(DateTime, hour, minute, second, ms);
  // Fixed separators: the locale's date and time separators never apply.
  return vcl::Format("%.4d:%.2d:%.2d %.2d:%.2d:%.2d", {year, month, day, hour, minute, second});
}

vcl::TDateTime TIOParams::EXIF_DateTime2() const { return EXIFDateToDateTime(fEXIF.DateTime); }
void TIOParams::SetEXIF_DateTime2(vcl::TDateTime Value) { fEXIF.DateTime = DateTimeToEXIFDate(Value); }
vcl::TDateTime TIOParams::EXIF_DateTimeOriginal2() const { return EXIFDateToDateTime(fEXIF.DateTimeOriginal); }
void TIOParams::SetEXIF_DateTimeOriginal2(vcl::TDateTime Value) {
  fEXIF.DateTimeOriginal = DateTimeToEXIFDate(Value);
}
vcl::TDateTime TIOParams::EXIF_DateTimeDigitized2() const { return EXIFDateToDateTime(fEXIF.DateTimeDigitized); }
void TIOParams::SetEXIF_DateTimeDigitized2(vcl::TDateTime Value) {
  fEXIF.DateTimeDigitized = DateTimeToEXIFDate(Value);
}
vcl::TDateTime TIOParams::PDF_CreateDate2() const { return PDFDateToDateTime(fPDF.CreateDate); }
vcl::TDateTime TIOParams::PDF_ModifyDate2() const { return PDFDateToDateTime(fPDF.ModifyDate); }

// ---- Exposure texts -----------------------------------------------------

namespace {

// The shutter speed is a power of 2, the apertures of the square root of 2.
constexpr double kShutterLog2Base = 1.0;
constexpr double kApertureLog2Base = 0.5;

std::string FractionText(double Value) {
  // Both 0 and -1 stand for no value here; 72 becomes "1/72".
  if (Value == 0 || Value == -1) return "";
  return "1/" + vcl::FloatToStr(Value);
}

// Returns the denominator, not the quotient: "1/72" gives 72. Text that does not start with "1/"
// raises EConvertError.
double ParseFraction(std::string_view Text) {
  if (Text.substr(0, 2) != "1/") throw vcl::EConvertError("Not a fraction");
  return ParseFloat(Text.substr(2));
}

std::string RemoveSuffix(const std::string& Text, std::string_view Suffix) {
  // Upper and lower case are equal here, and the suffix counts only at the very end of the text.
  // The space at the front of the callers' suffixes goes with it.
  const size_t at = vcl::UpperCase(Text).find(vcl::UpperCase(Suffix));
  if (at != std::string::npos && at + Suffix.size() == Text.size()) return Text.substr(0, at);
  return Text;
}

// One decimal, without grouping: "1/4000" must read back as 4000, not 4.
std::string ApexNumberText(double Value) {
  // Works on a copy, so clearing the separator leaves the program's own settings alone.
  vcl::TFormatSettings settings = vcl::FormatSettings();
  settings.ThousandSeparator.clear();
  std::string text;
  FloatToStrDecimals(1, true, text, Value, settings);
  return text;
}

std::string ApexText(std::string_view Prefix, double Value, double Log2Base) {
  // An absent value and one far beyond any real exposure both give empty text.
  if (Value == -1 || Value >= 10000) return "";
  // With the shutter base, 8 gives 2^8 = 256 and so "1/256", while -2 gives 0.25 and so "4" for
  // four seconds. With the aperture base, 4 gives 2^2 = 4 and so "f/4".
  const double r = std::exp2(Value * Log2Base);
  if (!std::isfinite(r)) return "";
  if (Prefix == "1/" && r <= 1) {
    // One second or longer: the time itself, which the parse below reads
    // back as such ("4" is 4 s, not 1/4 s).
    const double seconds = 1 / r;
    // A hugely negative value makes r underflow to 0, or so small that its reciprocal overflows;
    // neither has a text.
    if (!(r > 0) || !std::isfinite(seconds)) return "";
    return ApexNumberText(seconds);
  }
  return std::string(Prefix) + ApexNumberText(r);
}

std::string ApertureText(double Value) {
  const std::string text = ApexText("f/", Value, kApertureLog2Base);
  // The maximum aperture uses -1000 for absent, which ApexText does not know. It comes out as
  // 2^-500, rounds to "f/0" and is turned into empty text here.
  return text == "f/0" ? "" : text;
}

// Reverses ApexText: "1/256" gives log2(256) = 8, "4" gives log2(1/4) = -2, and "f/4" gives 2 /
// 0.5 = 4. For apertures the prefix may be missing or in either case.
double ApexParse(std::string Text, std::string_view Prefix, double Log2Base) {
  double a = 0;
  if (Prefix == "1/" && Text.find("1/") == std::string::npos) {
    const double seconds = ParseFloat(Text);
    // A floating division by zero would quietly give infinity, so zero seconds is refused
    // beforehand.
    if (seconds == 0) throw vcl::EZeroDivide(vcl::rtlconsts::SZeroDivide);
    a = 1 / seconds;
  } else {
    if (vcl::UpperCase(Text.substr(0, Prefix.size())) == vcl::UpperCase(Prefix)) Text.erase(0, Prefix.size());
    a = ParseFloat(Text);
  }
  // Written as a negation so that NaN is refused too, along with zero and negative numbers, which
  // have no logarithm.
  if (!(a > 0)) throw vcl::EInvalidOp(vcl::rtlconsts::SInvalidOp);
  return std::log2(a) / Log2Base;
}

std::string WithoutSecondsSuffix(const std::string& Text) {
  return RemoveSuffix(RemoveSuffix(Text, " SECONDS"), " SECOND");
}

}  // namespace

std::string TIOParams::EXIF_XResolution2() const { return FractionText(fEXIF.XResolution); }
void TIOParams::SetEXIF_XResolution2(const std::string& Value) {
  // "1/72 inch" and "1/72" both store 72. The numeric setter does the storing, so the text form
  // skips none of its work.
  SetEXIF_XResolution(ParseFraction(RemoveSuffix(Value, " INCH")));
}
std::string TIOParams::EXIF_YResolution2() const { return FractionText(fEXIF.YResolution); }
void TIOParams::SetEXIF_YResolution2(const std::string& Value) {
  SetEXIF_YResolution(ParseFraction(RemoveSuffix(Value, " INCH")));
}

std::string TIOParams::EXIF_ExposureTime2() const {
  const double t = fEXIF.ExposureTime;
  // nearbyint keeps huge values in floating point, where Round would wrap.
  if (t > 1) return vcl::FloatToStr(std::nearbyint(t));
  // 0.008 gives "1/125". Denominators are rounded to whole numbers, so 0.3 reads as "1/3" and does
  // not come back exactly. A time so tiny that its reciprocal overflows gives no text.
  if (t > 0 && std::isfinite(1 / t)) return FractionText(std::nearbyint(1 / t));
  return "";
}

void TIOParams::SetEXIF_ExposureTime2(const std::string& Value) {
  const std::string v = WithoutSecondsSuffix(Value);
  // "1/125 second" is stored as 1 / 125 = 0.008. Without "1/" the text must be whole seconds, as
  // StrToInt raises on anything else.
  if (v.find("1/") != std::string::npos) {
    const double denominator = ParseFraction(v);
    if (denominator == 0) throw vcl::EZeroDivide(vcl::rtlconsts::SZeroDivide);
    SetEXIF_ExposureTime(1 / denominator);
  } else {
    SetEXIF_ExposureTime(vcl::StrToInt(v));
  }
}

std::string TIOParams::EXIF_FNumber2() const {
  if (fEXIF.FNumber == 0 || fEXIF.FNumber == -1) return "";
  return "f/" + vcl::FloatToStr(fEXIF.FNumber);
}

void TIOParams::SetEXIF_FNumber2(const std::string& Value) {
  std::string v = Value;
  // The letter and the slash are each optional: "F/2.8", "f2.8" and "2.8" all give 2.8.
  if (!v.empty() && (v[0] == 'F' || v[0] == 'f')) v.erase(0, 1);
  if (!v.empty() && v[0] == '/') v.erase(0, 1);
  // Unreadable text does not raise here, unlike in the other exposure setters; it stores -1, the
  // absent value.
  SetEXIF_FNumber(ParseFloatDef(v, -1));
}

std::string TIOParams::EXIF_ShutterSpeedValue2() const {
  return ApexText("1/", fEXIF.ShutterSpeedValue, kShutterLog2Base);
}
void TIOParams::SetEXIF_ShutterSpeedValue2(const std::string& Value) {
  SetEXIF_ShutterSpeedValue(ApexParse(WithoutSecondsSuffix(Value), "1/", kShutterLog2Base));
}
std::string TIOParams::EXIF_ApertureValue2() const { return ApertureText(fEXIF.ApertureValue); }
void TIOParams::SetEXIF_ApertureValue2(const std::string& Value) {
  SetEXIF_ApertureValue(ApexParse(Value, "f/", kApertureLog2Base));
}
std::string TIOParams::EXIF_MaxApertureValue2() const { return ApertureText(fEXIF.MaxApertureValue); }
void TIOParams::SetEXIF_MaxApertureValue2(const std::string& Value) {
  SetEXIF_MaxApertureValue(ApexParse(Value, "f/", kApertureLog2Base));
}

// ---- GPS and the EXIF summary -------------------------------------------

double TIOParams::EXIF_GPSLatitude() const {
  return GPSToDegrees(fEXIF.GPSLatitudeRef, fEXIF.GPSLatitudeDegrees, fEXIF.GPSLatitudeMinutes,
                      fEXIF.GPSLatitudeSeconds);
}

void TIOParams::SetEXIF_GPSLatitude(double Value) {
  // The pair names the letter of the negative half first: south for latitudes, west for
  // longitudes.
  DegreesToGPS(Value, "SN", fEXIF.GPSLatitudeRef, fEXIF.GPSLatitudeDegrees, fEXIF.GPSLatitudeMinutes,
               fEXIF.GPSLatitudeSeconds);
  // A real position needs a GPS version beside it, so one is filled in when missing. A version
  // already there is kept, and 0 adds none.
  if (Value != 0 && fEXIF.GPSVersionID.empty()) fEXIF.GPSVersionID = "2.2.0.0";
}

double TIOParams::EXIF_GPSLongitude() const {
  return GPSToDegrees(fEXIF.GPSLongitudeRef, fEXIF.GPSLongitudeDegrees, fEXIF.GPSLongitudeMinutes,
                      fEXIF.GPSLongitudeSeconds);
}

void TIOParams::SetEXIF_GPSLongitude(double Value) {
  DegreesToGPS(Value, "WE", fEXIF.GPSLongitudeRef, fEXIF.GPSLongitudeDegrees, fEXIF.GPSLongitudeMinutes,
               fEXIF.GPSLongitudeSeconds);
  if (Value != 0 && fEXIF.GPSVersionID.empty()) fEXIF.GPSVersionID = "2.2.0.0";
}

std::string TIOParams::EXIF_GPSLatitude_Str() const {
  return GPSToText(fEXIF.GPSLatitudeRef, fEXIF.GPSLatitudeDegrees, fEXIF.GPSLatitudeMinutes,
                   fEXIF.GPSLatitudeSeconds);
}

std::string TIOParams::EXIF_GPSLongitude_Str() const {
  return GPSToText(fEXIF.GPSLongitudeRef, fEXIF.GPSLongitudeDegrees, fEXIF.GPSLongitudeMinutes,
                   fEXIF.GPSLongitudeSeconds);
}

// Brings the image's position and the destination's into the form the setters write, by turning
// each into degrees and splitting it again.
void TIOParams::AdjustGPSCoordinates() {
  struct Position {
    const char* Pair;
    // References into fEXIF, so what DegreesToGPS writes through a row lands in the fields
    // themselves.
    std::string& Ref;
    double& Degrees;
    double& Minutes;
    double& Seconds;
  };
  Position positions[] = {
      {"SN", fEXIF.GPSLatitudeRef, fEXIF.GPSLatitudeDegrees, fEXIF.GPSLatitudeMinutes, fEXIF.GPSLatitudeSeconds},
      {"WE", fEXIF.GPSLongitudeRef, fEXIF.GPSLongitudeDegrees, fEXIF.GPSLongitudeMinutes,
       fEXIF.GPSLongitudeSeconds},
      {"SN", fEXIF.GPSDestLatitudeRef, fEXIF.GPSDestLatitudeDegrees, fEXIF.GPSDestLatitudeMinutes,
       fEXIF.GPSDestLatitudeSeconds},
      {"WE", fEXIF.GPSDestLongitudeRef, fEXIF.GPSDestLongitudeDegrees, fEXIF.GPSDestLongitudeMinutes,
       fEXIF.GPSDestLongitudeSeconds},
  };
  for (Position& p : positions) {
    // An absent position would come back as 0° N, which the EXIF writer
    // then writes as a real one.
    if (TrimWithTrailingNul(p.Ref).empty() && p.Degrees == 0 && p.Minutes == 0 && p.Seconds == 0) continue;
    // The degrees are worked out in full first, because the next call overwrites the parts they
    // come from.
    const double degrees = GPSToDegrees(p.Ref, p.Degrees, p.Minutes, p.Seconds);
    DegreesToGPS(degrees, p.Pair, p.Ref, p.Degrees, p.Minutes, p.Seconds);
  }
}

// Judges by the number of filled fields whether the image carries real EXIF data: five of the
// fifteen looked at are enough. Make, Model, Software and DateTime alone give 4 and so false; an
// Artist makes it true. A flag already set is never taken back.
void TIOParams::CheckHasEXIFData() {
  if (fEXIF.HasEXIFData) return;
  auto isSet = [](int64_t v) { return v != 0 && v != -1; };
  int count = 0;
  for (const std::string* text : {&fEXIF.Make, &fEXIF.Model, &fEXIF.Software, &fEXIF.LensMake, &fEXIF.LensModel,
                                  &fEXIF.LensSerialNumber, &fEXIF.DateTime, &fEXIF.Artist})
    if (!text->empty()) ++count;
  // Numbers are judged as integers, where 0 and -1 mean not set. A focal length of 0.4 rounds to 0
  // and does not count.
  for (int64_t number : {int64_t{fEXIF.FocalLengthIn35mmFilm}, int64_t{fEXIF.MeteringMode},
                         int64_t{RoundToInt32(fEXIF.FocalLength)}, int64_t{TruncToInt32(EXIF_GPSLatitude())},
                         int64_t{TruncToInt32(EXIF_GPSLongitude())}})
    if (isSet(number)) ++count;
  // The text form is tested because it is empty for either absent value, -1 or -1000.
  if (!EXIF_MaxApertureValue2().empty()) ++count;
  if (!EXIF_ApertureValue2().empty()) ++count;
  fEXIF.HasEXIFData = count >= 5;
}

// ---- IPTC ---------------------------------------------------------------

namespace {

// Keywords are the one field that is joined on reading and split on writing, as each keyword is an
// item of its own.
constexpr int32_t kKeywordsRecord = 2, kKeywordsDataSet = 25;

bool IsKeywords(int32_t RecNo, int32_t DataSet) { return RecNo == kKeywordsRecord && DataSet == kKeywordsDataSet; }

std::string CleanIPTCText(std::string Text) {
  while (!Text.empty() && Text.back() == '\0') Text.pop_back();
  // Carriage returns become spaces, while line feeds stay.
  for (char& c : Text)
    if (c == '\r') c = ' ';
  return Text;
}

}  // namespace

std::string TIOParams::ReadIPTCField(int32_t iRecNo, int32_t iFieldIndex) const {
  const TBLIPTCInfoList& list = *fIPTC_Info;
  const int32_t first = list.IndexOf(iRecNo, iFieldIndex);
  if (first < 0) return "";
  // Other fields give their first item only, even when the list holds more; the overload with Dest
  // returns them all.
  if (!IsKeywords(iRecNo, iFieldIndex)) return CleanIPTCText(list.GetStrings(first));
  std::string joined;
  for (int32_t i = first; i < list.Count(); ++i)
    if (list.GetRecordNumber(i) == iRecNo && list.GetDataSet(i) == iFieldIndex)
      joined += CleanIPTCText(list.GetStrings(i)) + ", ";
  // Takes off the last ", ". The item at first has matched, so joined holds at least those two
  // characters.
  joined.resize(joined.size() - 2);
  return joined;
}

void TIOParams::ReadIPTCField(int32_t iRecNo, int32_t iFieldIndex, vcl::TStringList& Dest) const {
  Dest.Clear();
  const TBLIPTCInfoList& list = *fIPTC_Info;
  const int32_t first = list.IndexOf(iRecNo, iFieldIndex);
  if (first < 0) return;
  for (int32_t i = first; i < list.Count(); ++i)
    if (list.GetRecordNumber(i) == iRecNo && list.GetDataSet(i) == iFieldIndex)
      Dest.Add(CleanIPTCText(list.GetStrings(i)));
}

void TIOParams::WriteIPTCField(int32_t iRecNo, int32_t iFieldIndex, const std::string& Value) {
  if (IsKeywords(iRecNo, iFieldIndex)) {
    // One keyword per comma or line.
    vcl::TStringList words;
    std::string word;
    // Runs one step past the end and sees a line break there, which stores the last word. "sea,
    // sky" gives "sea" and "sky". Empty words, as between the two characters of a Windows line
    // break, are skipped by the list overload, so an empty Value just clears the field.
    for (size_t i = 0; i <= Value.size(); ++i) {
      const char c = i < Value.size() ? Value[i] : '\n';
      if (c == ',' || c == '\n' || c == '\r') {
        words.Add(vcl::Trim(word));
        word.clear();
      } else {
        word += c;
      }
    }
    WriteIPTCField(iRecNo, iFieldIndex, words);
    return;
  }
  TBLIPTCInfoList& list = *fIPTC_Info;
  const int32_t at = list.IndexOf(iRecNo, iFieldIndex);
  // Only the first item of the field is changed or deleted, matching what ReadIPTCField shows for
  // it. An empty Value means delete.
  if (at >= 0) {
    if (Value.empty())
      list.DeleteItem(at);
    else if (Value != list.GetStrings(at))
      list.SetStrings(at, Value);
  } else if (!Value.empty()) {
    list.AddStringItem(iRecNo, iFieldIndex, vcl::Utf8ToAnsi(Value));
  }
}

void TIOParams::WriteIPTCField(int32_t iRecNo, int32_t iFieldIndex, const vcl::TStringList& ssValues) {
  // The new values replace the old ones, so a list without any non-empty text removes the field.
  ClearIPTCField(iRecNo, iFieldIndex);
  for (int i = 0; i < ssValues.Count(); ++i)
    if (!ssValues.Strings(i).empty())
      fIPTC_Info->AddStringItem(iRecNo, iFieldIndex, vcl::Utf8ToAnsi(ssValues.Strings(i)));
}

void TIOParams::ClearIPTCField(int32_t iRecNo, int32_t iFieldIndex) {
  TBLIPTCInfoList& list = *fIPTC_Info;
  // Goes backwards, so a deletion shifts only items that were already visited.
  for (int32_t i = list.Count() - 1; i >= 0; --i)
    if (list.GetRecordNumber(i) == iRecNo && list.GetDataSet(i) == iFieldIndex) list.DeleteItem(i);
}

std::string TIOParams::GetIPTC_Photoshop(int32_t FieldID) const { return ReadIPTCField(2, FieldID); }
void TIOParams::SetIPTC_Photoshop(int32_t FieldID, const std::string& Value) { WriteIPTCField(2, FieldID, Value); }

// ---- Paper --------------------------------------------------------------

namespace {

// Ledger and Tabloid are the same sheet; it is never called landscape.
bool IsLedgerSheet(int32_t Width, int32_t Height) {
  // 1224 x 792 points is 17 x 11 inches at 72 points to the inch.
  return (Width == 1224 && Height == 792) || (Width == 792 && Height == 1224);
}

}  // namespace

TIOPDFPaperSize TIOParams::PS_PaperSize() const {
  const TIOPDFPaperSize size = PaperSizeFromDimensions(fPS.PaperWidth, fPS.PaperHeight);
  // Auto is reported as unknown here, since SetPS_PaperSize does not accept auto either.
  return size == blpAuto ? blpUnknown : size;
}

void TIOParams::SetPS_PaperSize(TIOPDFPaperSize Value) {
  // Values without dimensions of their own leave the current paper as it is.
  if (Value == blpAuto || Value >= blpUnknown) return;
  PaperSizeToDimensions(Value, TBLPageLayout::bllPortrait, fPS.PaperWidth, fPS.PaperHeight);
}

TBLPageLayout TIOParams::PDF_PaperLayout() const {
  if (IsLedgerSheet(fPDF.PaperWidth, fPDF.PaperHeight)) return TBLPageLayout::bllPortrait;
  // A square page counts as portrait.
  return fPDF.PaperHeight < fPDF.PaperWidth ? TBLPageLayout::bllLandscape : TBLPageLayout::bllPortrait;
}

void TIOParams::SetPDF_PaperLayout(TBLPageLayout Value) {
  if (IsLedgerSheet(fPDF.PaperWidth, fPDF.PaperHeight)) return;
  // The sides are swapped only when they contradict the wanted layout, so setting the same layout
  // twice does not turn the page back, and a square page stays as it is.
  const bool turn = (Value == TBLPageLayout::bllLandscape && fPDF.PaperWidth < fPDF.PaperHeight) ||
                    (Value == TBLPageLayout::bllPortrait && fPDF.PaperHeight < fPDF.PaperWidth);
  if (turn) std::swap(fPDF.PaperWidth, fPDF.PaperHeight);
}

TIOPDFPaperSize TIOParams::PDF_PaperSize() const {
  // The lookup gets the shorter side first: a landscape A4 page of 842 x 595 is looked up as 595 x
  // 842.
  if (PDF_PaperLayout() == TBLPageLayout::bllLandscape)
    return PaperSizeFromDimensions(fPDF.PaperHeight, fPDF.PaperWidth);
  return PaperSizeFromDimensions(fPDF.PaperWidth, fPDF.PaperHeight);
}

void TIOParams::SetPDF_PaperSize(TIOPDFPaperSize Value) {
  if (Value >= blpUnknown) return;
  // The layout is read before the dimensions are overwritten, so a landscape page stays landscape
  // under its new size. Ledger and Tabloid are left out because PDF_PaperLayout always calls them
  // portrait.
  const bool landscape =
      PDF_PaperLayout() == TBLPageLayout::bllLandscape && Value != blpLedger && Value != blpTabloid;
  PaperSizeToDimensions(Value, landscape ? TBLPageLayout::bllLandscape : TBLPageLayout::bllPortrait,
                        fPDF.PaperWidth, fPDF.PaperHeight);
}

// ---- Descriptive texts --------------------------------------------------

namespace {

// These tables are indexed by the stored number, so the order is fixed. An empty entry means that
// no word is shown.
constexpr const char* kTIFFCompressionWords[] = {"Uncompressed", "Huffman", "Group 3 Fax", "Group 3 Fax 2D",
                                                 "Group 4 Fax",  "LZW",     "Jpeg v5",     "Jpeg",
                                                 "PackBits RLE", "ZIP",     "Deflate",     ""};
constexpr const char* kJPEGColorSpaceWords[] = {"", "Gray Scale", "YCbCr", "CMYK", "YCbCrK"};
constexpr const char* kBMPVersionWords[] = {"v1", "v3", "OS/2 v1", "OS/2 v2", "", "v4", "v5"};
constexpr const char* kJ2000ColorSpaceWords[] = {"Gray Scale", "RGB", "YCbCr"};

template <size_t N>
std::string WordOf(const char* const (&Words)[N], size_t Index) {
  // A negative number turns into a huge size_t and fails the same test as one that is too large,
  // so values read from a file cannot index outside the table.
  return Index < N ? Words[Index] : "";
}

std::string ColourCount(int64_t Count) {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  // Without settings the English words of the built-in table apply.
  const bool english = settings == nullptr || settings->MsgLanguage_IsEnglish();
  // 16777216 is 2^24. Only English has the short word; other languages get the number with its
  // digits grouped.
  if (english && Count == 16777216) return MsgLanguageWord(BLMsg_16M);
  return FormatIntGrouped(Count, 0);
}

}  // namespace

struct TIOParams::TFileTypeWordRow {
  TIOFileType Type;
  std::string (*Word)(const TIOParams& Params);
};

const TIOParams::TFileTypeWordRow* TIOParams::FileTypeWordRowOf(TIOFileType FileType) {
  // These lambdas capture nothing, so they convert to the plain function pointers of the rows.
  // Being written inside a member function, they may read the private fields.
  const auto interlaced = [](const TIOParams& p) -> std::string {
    return (p.fGIF.Interlaced || p.fPNG.Interlaced) ? "Interlaced" : "";
  };
  const auto j2000 = [](const TIOParams& p) { return WordOf(kJ2000ColorSpaceWords, p.fJ2000.ColorSpace); };
  // Static, because the caller receives a pointer to a row that must outlive this call.
  static const TFileTypeWordRow kRows[] = {
      {iftTIFF, [](const TIOParams& p) { return WordOf(kTIFFCompressionWords, p.fTIFF.Compression); }},
      {iftGIF, interlaced},
      {iftPNG, interlaced},
      {iftJPEG, [](const TIOParams& p) { return WordOf(kJPEGColorSpaceWords, p.fJPEG.ColorSpace); }},
      {iftBMP, [](const TIOParams& p) { return WordOf(kBMPVersionWords, p.fBMP.Version); }},
      {iftJP2, j2000},
      {iftJ2K, j2000},
      {iftRAW, [](const TIOParams& p) -> std::string {
         const std::string camera = vcl::Trim(p.fRAW.Camera);
         // The length is counted in UTF-16 units rather than UTF-8 bytes, so accented letters do
         // not use up the limit twice. A longer name is left out, not cut.
         return vcl::Utf8ToUtf16(camera).size() <= 15 ? camera : "";
       }},
  };
  for (const TFileTypeWordRow& row : kRows)
    if (row.Type == FileType) return &row;
  return nullptr;
}

std::string TIOParams::FileTypeStr() const {
  std::string fullName, extension;
  // A type without a registered format gives empty text, even if it has a row in the word table.
  if (!params_internal::RegisteredFileType(fFileType, fullName, extension)) return "";
  const TFileTypeWordRow* row = FileTypeWordRowOf(fFileType);
  const std::string word = row != nullptr ? row->Word(*this) : std::string();
  extension = vcl::UpperCase(extension);
  if (word.empty()) return vcl::Format("%s (%s)", {fullName, extension});
  return vcl::Format("%s (%s %s)", {fullName, extension, word});
}

std::string TIOParams::ImageInfoStr() const {
  std::string size;
  if (fOriginalWidth > 0 && fOriginalHeight > 0)
    size = vcl::IntToStr(fOriginalWidth) + " x " + vcl::IntToStr(fOriginalHeight) + " " +
           MsgLanguageWord(BLMsg_Pixels);
  const std::string colors = MsgLanguageWord(BLMsg_Colors);
  // Widened before multiplying, so odd values from a damaged file cannot overflow. The order of
  // the tests below matters: four samples of 8 bits must not become "32 bit", nor three of 32 bits
  // "96 bit". Three samples of 8 bits reach the last case and give 2^24, one sample of 8 bits
  // gives 256.
  const int64_t bits = int64_t{fSamplesPerPixel} * fBitsPerSample;
  std::string colour;
  if (fSamplesPerPixel == 4 && fBitsPerSample == 8)
    colour = ColourCount(16777216) + " " + colors;
  else if (fSamplesPerPixel == 3 && fBitsPerSample == 16)
    colour = "48 bit " + colors;
  else if (fSamplesPerPixel == 3 && fBitsPerSample == 32)
    colour = "RGB HDR";
  else if (bits >= 32)
    // Too many to count: the depth says more.
    colour = vcl::IntToStr(bits) + " bit " + colors;
  else if (bits >= 0)
    colour = ColourCount(int64_t{1} << bits) + " " + colors;
  return ConcatWithSeparator(size, colour, ", ");
}

// ---- EXIF thumbnail -----------------------------------------------------

void TIOParams::UpdateEXIFThumbnail(int32_t Width, int32_t Height, TResampleFilter ResampleFilter,
                                    bool MaintainAspectRatio) {
  // The thumbnail object exists after the call even when there is no source image; without one, an
  // earlier thumbnail is left as it was.
  if (!fEXIF_Bitmap) fEXIF_Bitmap.reset(new TBLBitmap());
  TBLBitmap* source = BLBitmap();
  if (source == nullptr) return;
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(source);
  proc.ResampleTo(fEXIF_Bitmap.get(), Width, Height, ResampleFilter, MaintainAspectRatio);
}

}  // namespace bl
