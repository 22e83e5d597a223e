// The TIFF and EXIF fields of a frame decoded by the imaging component,
// from its metadata query reader.
#include <string>
#include <vector>

#include "formats/codecs/tiff.h"
#include "formats/codecs/tiff_internal.h"
#include "formats/codecs/wic_internal.h"
#include "platform/rtl/sysutils.h"

// The layer answers metadata queries with the library's directory reader,
// installed from here once the program has it.
#if __has_include("formats/codecs/wic_query.h")
#include "formats/codecs/wic_query.h"
// Defined just when the header is found, so the install call in ReadWICMetadata compiles with or
// without it.
#define BL_WIC_QUERY_RESOLVER 1
#endif

namespace bl {

namespace {

using namespace wic;

// The values index the path table in Query, so the two must keep the same order.
enum TKind { kIFD0 = 0, kEXIF = 1, kGPS = 2, kInterop = 3 };

// A code point as UTF-8.
void AppendCodePoint(std::string& Text, uint32_t Code) {
  // Covers one- and two-byte UTF-8 only, which reaches U+07FF; WideString, the one caller, passes
  // single bytes up to 0xFF. Byte 0xE9 gives 0xC3 0xA9.
  if (Code < 0x80) {
    Text += static_cast<char>(Code);
  } else {
    Text += static_cast<char>(0xC0 | (Code >> 6));
    Text += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

// Truncated toward zero into an Int32, clamped; NaN gives 0.
int32_t TruncClamped(double Value) {
  // NaN is the one value unequal to itself. It has to go first, because both range tests below are
  // false for it and casting it to an integer is undefined.
  if (!(Value == Value)) return 0;
  // The bounds are tested before the cast, since converting a double outside the Int32 range is
  // undefined.
  if (Value >= 2147483647.0) return 2147483647;
  if (Value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(Value);
}

// The 64-bit types are left out of both tests on purpose: here VT_I8 and VT_UI8 carry a rational's
// two halves, which Rational unpacks, and Integer must answer its default for them.
bool IsSignedInteger(VARTYPE Type) { return Type == VT_I1 || Type == VT_I2 || Type == VT_I4; }
bool IsUnsignedInteger(VARTYPE Type) { return Type == VT_UI1 || Type == VT_UI2 || Type == VT_UI4; }

// Turns metadata queries into typed values and stores them in the parameters. Integer, String and
// UserComment also raise the HasEXIFData flag as a side effect of reading, and nothing here lowers
// it; Rational, WideString and ByteString leave it alone. Moving a field from one getter to
// another can therefore change whether an image counts as having EXIF data.
class TWICMetadata {
public:
  // The prefix is fixed here from the file type, so the parameters must already carry the type of
  // the loaded file. JPEG keeps its directories below the APP1 segment.
  TWICMetadata(TBLWICReader& Reader, TIOParams& Params)
      : fReader(Reader), fParams(Params), fPrefix(Params.FileType() == iftJPEG ? "/app1" : "") {}

  // Builds the path from prefix, directory and tag: orientation in a JPEG becomes
  // "/app1/ifd/{ushort=274}". A missing tag leaves the variant empty, and the getters then fall
  // through to their defaults.
  PROPVARIANT Query(int32_t Kind, int32_t Tag) {
    static const char* const paths[] = {"/ifd/", "/ifd/exif/", "/ifd/gps/", "/ifd/exif/interop/"};
    PROPVARIANT value;
    fReader.QueryMetadata(fPrefix + paths[Kind] + "{ushort=" + std::to_string(Tag) + "}", value);
    return value;
  }

  // One element of an integer field. Index picks a byte of a blob or an element of a vector, and
  // past the end gives Default; a scalar ignores Index, so a single ISO value answers for both 0
  // and 1. Rationals, text and empty values give Default.
  int32_t Integer(int32_t Kind, int32_t Tag, int32_t Default, int32_t Index = 0) {
    const PROPVARIANT value = Query(Kind, Tag);
    PROPVARIANT scalar;
    // Fields of the undefined type arrive as a blob, among them the one-byte FileSource and
    // SceneType, so a byte is read as a number from 0 to 255.
    if (value.vt == VT_BLOB) {
      return Index >= 0 && static_cast<size_t>(Index) < value.Blob.size() ? value.Blob[static_cast<size_t>(Index)]
                                                                         : Default;
    }
    const bool vector = (value.vt & VT_VECTOR) != 0;
    if (vector) {
      if (Index < 0 || FAILED(InitPropVariantFromPropVariantVectorElem(value, static_cast<uint32_t>(Index), scalar)))
        return Default;
    } else {
      scalar = value;
    }
    int32_t result = Default;
    if (IsSignedInteger(scalar.vt))
      result = static_cast<int32_t>(scalar.Int);
    else if (IsUnsignedInteger(scalar.vt))
      result = static_cast<int32_t>(static_cast<uint32_t>(scalar.UInt));
    else
      return Default;
    // Only a scalar that differs from its default counts as a sign of EXIF data: orientation 6
    // raises the flag, orientation 1 does not. Blobs have returned above, and vectors are excluded
    // by the test.
    if (!vector && result != Default) fParams.SetEXIF_HasEXIFData(true);
    return result;
  }

  // One rational as a double. The numerator sits in the low 32 bits and the denominator in the
  // high 32, so 1/125 arrives as 125 * 2^32 + 1 and gives 0.008. A zero denominator or another
  // type gives Default. Index matters only for vectors.
  double Rational(int32_t Kind, int32_t Tag, int32_t Index, double Default) {
    const PROPVARIANT value = Query(Kind, Tag);
    if (value.vt == VT_UI8) {
      const auto numerator = static_cast<uint32_t>(value.UInt);
      const auto denominator = static_cast<uint32_t>(value.UInt >> 32);
      // Numerators this close to 2^32 are markers of "unknown", not values.
      return denominator != 0 && numerator < 0xFFFFFF00u ? double(numerator) / denominator : Default;
    }
    if (value.vt == VT_I8) {
      // Signed on both sides: negative exposure biases stay negative.
      const auto bits = static_cast<uint64_t>(value.Int);
      // Narrowing to 32 bits first drops the denominator, and the signed cast then restores the
      // sign: -1/3 has the low half 0xFFFFFFFF, which becomes -1.
      const auto numerator = static_cast<int32_t>(static_cast<uint32_t>(bits));
      const auto denominator = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
      return denominator != 0 ? double(numerator) / denominator : Default;
    }
    // Arrays such as the GPS degrees, minutes and seconds: for 40/1, 26/1, 46/1 an Index of 1
    // gives 26. The marker test for huge numerators applies to single values, not here.
    if (value.vt == (VT_VECTOR | VT_UI8)) {
      PROPVARIANT element;
      if (Index < 0 || FAILED(InitPropVariantFromPropVariantVectorElem(value, static_cast<uint32_t>(Index), element)))
        return Default;
      const auto numerator = static_cast<uint32_t>(element.UInt);
      const auto denominator = static_cast<uint32_t>(element.UInt >> 32);
      return denominator != 0 ? double(numerator) / denominator : Default;
    }
    return Default;
  }

  std::string String(int32_t Kind, int32_t Tag) {
    const PROPVARIANT value = Query(Kind, Tag);
    if (value.vt != VT_LPSTR && value.vt != VT_LPWSTR) return std::string();
    // Cuts at the first zero character; without one, find answers npos and substr keeps the whole
    // text.
    std::string text = value.Str.substr(0, value.Str.find('\0'));
    // Make, model, software and date are ordinary TIFF tags that files without any EXIF block
    // carry too, so they do not count as EXIF data.
    const bool exempt = Kind == kIFD0 && (Tag == 271 || Tag == 272 || Tag == 305 || Tag == 306);
    if (!text.empty() && !exempt) fParams.SetEXIF_HasEXIFData(true);
    return text;
  }

  // Text of the XP tags. When they come as plain bytes, the zero bytes are dropped and each other
  // byte is taken as a code point: 'H', 0, 'i', 0 gives "Hi".
  std::string WideString(int32_t Kind, int32_t Tag) {
    const PROPVARIANT value = Query(Kind, Tag);
    if (value.vt == VT_LPWSTR) return value.Str;
    std::string text;
    if (value.vt == (VT_VECTOR | VT_UI1))
      for (const PROPVARIANT& element : value.Elements)
        if (const auto byte = static_cast<uint8_t>(element.UInt); byte != 0) AppendCodePoint(text, byte);
    return text;
  }

  // Bytes kept whole, with no cut at a zero, because binary versions contain zeros: the GPS
  // version 2, 3, 0, 0 must reach GPSVersionToString with all four bytes.
  std::string ByteString(int32_t Kind, int32_t Tag) {
    const PROPVARIANT value = Query(Kind, Tag);
    if (value.vt == VT_LPSTR) return value.Str;
    if (value.vt == VT_BLOB) return std::string(value.Blob.begin(), value.Blob.end());
    // BYTE arrays (the GPS version) come as a vector.
    if (value.vt == (VT_VECTOR | VT_UI1)) {
      std::string bytes;
      for (const PROPVARIANT& element : value.Elements) bytes += static_cast<char>(element.UInt);
      return bytes;
    }
    return std::string();
  }

  void UserComment() {
    const PROPVARIANT value = Query(kEXIF, 37510);
    if (value.vt == VT_LPSTR) {
      // The length is given explicitly because the code is eight bytes with zeros at the end;
      // built from the bare literal, the string would stop after "ASCII".
      fParams.SetEXIF_UserCommentCode(std::string("ASCII\0\0\0", 8));
      fParams.SetEXIF_UserComment(value.Str);
      fParams.SetEXIF_HasEXIFData(true);
    } else if (value.vt == VT_LPWSTR) {
      fParams.SetEXIF_UserCommentCode(std::string("UNICODE\0", 8));
      fParams.SetEXIF_UserComment(value.Str);
      fParams.SetEXIF_HasEXIFData(true);
    } else {
      // Missing comments and those with another character code, which the resolver returns as a
      // blob, are stored as an empty Unicode comment, and the flag stays as it was.
      fParams.SetEXIF_UserCommentCode(std::string("UNICODE\0", 8));
      fParams.SetEXIF_UserComment(std::string());
    }
  }

  void Read();

private:
  void ReadIFD0(double& XResolution, double& YResolution);
  void ReadEXIF();
  void ReadGPS();

  // Both are references, so reader and parameters must outlive the object.
  TBLWICReader& fReader;
  TIOParams& fParams;
  std::string fPrefix;
};

// Hands the resolutions back rather than applying them, because Read needs the resolution unit and
// the conversion factor first.
void TWICMetadata::ReadIFD0(double& XResolution, double& YResolution) {
  TIOParams& P = fParams;
  P.SetTIFF_Orientation(Integer(kIFD0, 274, 1));
  TIOTIFFCompression compression = TIFFCompressionToParam(Integer(kIFD0, 259, 1));
  // Bit 0 of the Group 3 options (tag 292) marks two-dimensional coding. Options of 4 leave it
  // clear and select the 1D method, 5 keeps 2D; a missing tag counts as 0 and so as 1D.
  if (compression == ioTIFF_G3FAX2D && (Integer(kIFD0, 292, 0) & 1) == 0) compression = ioTIFF_G3FAX1D;
  P.SetTIFF_Compression(compression);
  P.SetTIFF_PhotometInterpret(TIFFPhotometricToParam(Integer(kIFD0, 262, 2)));
  P.SetTIFF_PlanarConf(Integer(kIFD0, 284, 1));
  P.SetTIFF_DocumentName(String(kIFD0, 269));
  P.SetTIFF_ImageDescription(String(kIFD0, 270));
  P.SetTIFF_PageName(String(kIFD0, 285));
  // One tag holds the pair: element 0 is the page number, element 1 the page count.
  P.SetTIFF_PageNumber(Integer(kIFD0, 297, 0, 0));
  P.SetTIFF_PageCount(Integer(kIFD0, 297, 0, 1));
  P.SetTIFF_FillOrder(Integer(kIFD0, 266, 1));
  P.SetTIFF_NewSubfileType(Integer(kIFD0, 254, 0));
  // Copies the value set a few lines above, so it has to stay after that call.
  P.SetEXIF_ImageDescription(P.TIFF_ImageDescription());
  P.SetEXIF_Make(String(kIFD0, 271));
  P.SetEXIF_Model(String(kIFD0, 272));
  P.SetEXIF_DateTime(String(kIFD0, 306));
  XResolution = Rational(kIFD0, 282, 0, wic_internal::DefaultDpiX());
  YResolution = Rational(kIFD0, 283, 0, wic_internal::DefaultDpiY());
  // Inches (2) when the tag is missing. Read takes its conversion factor from this field.
  P.SetEXIF_ResolutionUnit(Integer(kIFD0, 296, 2));
  P.SetEXIF_Software(String(kIFD0, 305));
  P.SetEXIF_XPRating(Integer(kIFD0, 18246, -1));
  P.SetEXIF_XPTitle(WideString(kIFD0, 40091));
  P.SetEXIF_XPComment(WideString(kIFD0, 40092));
  P.SetEXIF_XPAuthor(WideString(kIFD0, 40093));
  P.SetEXIF_XPKeywords(WideString(kIFD0, 40094));
  P.SetEXIF_XPSubject(WideString(kIFD0, 40095));
  P.SetEXIF_Artist(String(kIFD0, 315));
  P.SetEXIF_YCbCrPositioning(Integer(kIFD0, 531, -1));
  P.SetEXIF_Copyright(String(kIFD0, 33432));
}

// The defaults double as "not present" marks, so each should be a value the field cannot hold:
// mostly -1, empty text for strings, and 0 for sizes and ISO.
void TWICMetadata::ReadEXIF() {
  TIOParams& P = fParams;
  P.SetEXIF_ExposureTime(Rational(kEXIF, 33434, 0, -1));
  P.SetEXIF_FNumber(Rational(kEXIF, 33437, 0, -1));
  P.SetEXIF_ExposureProgram(Integer(kEXIF, 34850, -1));
  P.SetEXIF_ISOSpeedRatings(0, Integer(kEXIF, 34855, 0, 0));
  P.SetEXIF_ISOSpeedRatings(1, Integer(kEXIF, 34855, 0, 1));
  P.SetEXIF_ExifVersion(ByteString(kEXIF, 36864));
  P.SetEXIF_DateTimeOriginal(String(kEXIF, 36867));
  P.SetEXIF_DateTimeDigitized(String(kEXIF, 36868));
  P.SetEXIF_CompressedBitsPerPixel(Rational(kEXIF, 37122, 0, 0));
  P.SetEXIF_ShutterSpeedValue(Rational(kEXIF, 37377, 0, -1));
  P.SetEXIF_ApertureValue(Rational(kEXIF, 37378, 0, -1));
  // Brightness and exposure bias can really be -1, so -1000 marks them as missing.
  P.SetEXIF_BrightnessValue(Rational(kEXIF, 37379, 0, -1000));
  P.SetEXIF_ExposureBiasValue(Rational(kEXIF, 37380, 0, -1000));
  P.SetEXIF_MaxApertureValue(Rational(kEXIF, 37381, 0, -1000));
  P.SetEXIF_SubjectDistance(Rational(kEXIF, 37382, 0, -1));
  P.SetEXIF_MeteringMode(Integer(kEXIF, 37383, -1));
  P.SetEXIF_LightSource(Integer(kEXIF, 37384, -1));
  P.SetEXIF_Flash(Integer(kEXIF, 37385, -1));
  P.SetEXIF_FocalLength(Rational(kEXIF, 37386, 0, -1));
  P.SetEXIF_SubsecTime(String(kEXIF, 37520));
  P.SetEXIF_SubsecTimeOriginal(String(kEXIF, 37521));
  P.SetEXIF_SubsecTimeDigitized(String(kEXIF, 37522));
  P.SetEXIF_FlashPixVersion(ByteString(kEXIF, 40960));
  P.SetEXIF_ColorSpace(Integer(kEXIF, 40961, -1));
  P.SetEXIF_ExifImageWidth(Integer(kEXIF, 40962, 0));
  P.SetEXIF_ExifImageHeight(Integer(kEXIF, 40963, 0));
  P.SetEXIF_RelatedSoundFile(String(kEXIF, 40964));
  P.SetEXIF_FocalPlaneXResolution(Rational(kEXIF, 41486, 0, -1));
  P.SetEXIF_FocalPlaneYResolution(Rational(kEXIF, 41487, 0, -1));
  P.SetEXIF_FocalPlaneResolutionUnit(Integer(kEXIF, 41488, -1));
  P.SetEXIF_ExposureIndex(Rational(kEXIF, 41493, 0, -1));
  P.SetEXIF_SensingMethod(Integer(kEXIF, 41495, -1));
  P.SetEXIF_FileSource(Integer(kEXIF, 41728, -1));
  P.SetEXIF_SceneType(Integer(kEXIF, 41729, -1));
  P.SetEXIF_ExposureMode(Integer(kEXIF, 41986, -1));
  P.SetEXIF_WhiteBalance(Integer(kEXIF, 41987, -1));
  P.SetEXIF_DigitalZoomRatio(Rational(kEXIF, 41988, 0, -1));
  P.SetEXIF_FocalLengthIn35mmFilm(Integer(kEXIF, 41989, -1));
  P.SetEXIF_SceneCaptureType(Integer(kEXIF, 41990, -1));
  P.SetEXIF_GainControl(Integer(kEXIF, 41991, -1));
  P.SetEXIF_Contrast(Integer(kEXIF, 41992, -1));
  P.SetEXIF_Saturation(Integer(kEXIF, 41993, -1));
  P.SetEXIF_Sharpness(Integer(kEXIF, 41994, -1));
  P.SetEXIF_SubjectDistanceRange(Integer(kEXIF, 41996, -1));
  P.SetEXIF_ImageUniqueID(String(kEXIF, 42016));
  P.SetEXIF_CameraOwnerName(String(kEXIF, 42032));
  P.SetEXIF_BodySerialNumber(String(kEXIF, 42033));
  P.SetEXIF_LensMake(String(kEXIF, 42035));
  P.SetEXIF_LensModel(String(kEXIF, 42036));
  P.SetEXIF_LensSerialNumber(String(kEXIF, 42037));
  P.SetEXIF_Gamma(Rational(kEXIF, 42240, 0, -1));
  // The location is a pair in one tag: element 0 is X, element 1 is Y.
  P.SetEXIF_SubjectLocationX(Integer(kEXIF, 41492, -1, 0));
  P.SetEXIF_SubjectLocationY(Integer(kEXIF, 41492, -1, 1));
  UserComment();
}

// The latitude is read first because it decides whether the rest is stored at all; an early return
// leaves every GPS field at its earlier value.
void TWICMetadata::ReadGPS() {
  TIOParams& P = fParams;
  const double latitude[3] = {Rational(kGPS, 2, 0, 0), Rational(kGPS, 2, 1, 0), Rational(kGPS, 2, 2, 0)};
  // No latitude: the file has no position, and the fields stay.
  if (latitude[0] == 0 && latitude[1] == 0 && latitude[2] == 0) return;
  P.SetEXIF_GPSVersionID(GPSVersionToString(ByteString(kGPS, 0)));
  P.SetEXIF_GPSLatitudeRef(String(kGPS, 1));
  P.SetEXIF_GPSLatitudeDegrees(latitude[0]);
  P.SetEXIF_GPSLatitudeMinutes(latitude[1]);
  P.SetEXIF_GPSLatitudeSeconds(latitude[2]);
  P.SetEXIF_GPSLongitudeRef(String(kGPS, 3));
  P.SetEXIF_GPSLongitudeDegrees(Rational(kGPS, 4, 0, 0));
  P.SetEXIF_GPSLongitudeMinutes(Rational(kGPS, 4, 1, 0));
  P.SetEXIF_GPSLongitudeSeconds(Rational(kGPS, 4, 2, 0));
  // The reference is a number in the file but text in the parameters; a missing tag gives "0",
  // which means above sea level.
  P.SetEXIF_GPSAltitudeRef(std::to_string(Integer(kGPS, 5, 0)));
  P.SetEXIF_GPSAltitude(Rational(kGPS, 6, 0, 0));
  P.SetEXIF_GPSTimeStampHour(Rational(kGPS, 7, 0, 0));
  P.SetEXIF_GPSTimeStampMinute(Rational(kGPS, 7, 1, 0));
  P.SetEXIF_GPSTimeStampSecond(Rational(kGPS, 7, 2, 0));
  P.SetEXIF_GPSSatellites(String(kGPS, 8));
  P.SetEXIF_GPSStatus(String(kGPS, 9));
  P.SetEXIF_GPSMeasureMode(String(kGPS, 10));
  P.SetEXIF_GPSDOP(Rational(kGPS, 11, 0, 0));
  P.SetEXIF_GPSSpeedRef(String(kGPS, 12));
  P.SetEXIF_GPSSpeed(Rational(kGPS, 13, 0, 0));
  P.SetEXIF_GPSTrackRef(String(kGPS, 14));
  P.SetEXIF_GPSTrack(Rational(kGPS, 15, 0, 0));
  P.SetEXIF_GPSImgDirectionRef(String(kGPS, 16));
  P.SetEXIF_GPSImgDirection(Rational(kGPS, 17, 0, 0));
  P.SetEXIF_GPSMapDatum(String(kGPS, 18));
  P.SetEXIF_GPSDestLatitudeRef(String(kGPS, 19));
  P.SetEXIF_GPSDestLatitudeDegrees(Rational(kGPS, 20, 0, 0));
  P.SetEXIF_GPSDestLatitudeMinutes(Rational(kGPS, 20, 1, 0));
  P.SetEXIF_GPSDestLatitudeSeconds(Rational(kGPS, 20, 2, 0));
  P.SetEXIF_GPSDestLongitudeRef(String(kGPS, 21));
  P.SetEXIF_GPSDestLongitudeDegrees(Rational(kGPS, 22, 0, 0));
  P.SetEXIF_GPSDestLongitudeMinutes(Rational(kGPS, 22, 1, 0));
  P.SetEXIF_GPSDestLongitudeSeconds(Rational(kGPS, 22, 2, 0));
  P.SetEXIF_GPSDestBearingRef(String(kGPS, 23));
  P.SetEXIF_GPSDestBearing(Rational(kGPS, 24, 0, 0));
  P.SetEXIF_GPSDestDistanceRef(String(kGPS, 25));
  P.SetEXIF_GPSDestDistance(Rational(kGPS, 26, 0, 0));
  P.SetEXIF_GPSDateStamp(String(kGPS, 29));
  // Runs last, when the parts and references of all the coordinates are stored.
  P.AdjustGPSCoordinates();
}

// ReadIFD0 must come before the factor is worked out, as it sets the resolution unit used there.
void TWICMetadata::Read() {
  double xResolution = 0, yResolution = 0;
  ReadIFD0(xResolution, yResolution);
  ReadEXIF();
  ReadGPS();
  fParams.SetEXIF_InteropIndex(String(kInterop, 1));
  // The version is four undefined bytes in most files.
  fParams.SetEXIF_InteropVersion(ByteString(kInterop, 2));

  // As the TIFF reader does: DPI takes the resolution in inches, and the
  // EXIF resolutions stay in the file's unit; positions are lengths, so
  // centimetres become inches by dividing.
  const double factor = fParams.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
  // Unit 3 is the centimetre: 100 pixels per centimetre times 2.54 is 254 DPI.
  fParams.UpdateDpi(xResolution * factor, yResolution * factor);
  // A position of 25.4 cm divided by 2.54 is stored as 10 inches; any fraction is dropped, so 2.9
  // becomes 2. A missing tag gives 0.
  fParams.SetTIFF_XPos(TruncClamped(Rational(kIFD0, 286, 0, 0) / factor));
  fParams.SetTIFF_YPos(TruncClamped(Rational(kIFD0, 287, 0, 0) / factor));
}

}  // namespace

void ReadWICMetadata(TBLWICReader& Reader, TIOParams& IOParams) {
  // Returning here leaves all fields of the parameters untouched, rather than overwriting them
  // with defaults.
  if (!IsWICAvailable() || !Reader.HasDecoder() || !Reader.HasQueryReader()) return;
#ifdef BL_WIC_QUERY_RESOLVER
  // Must come before the first query, which the resolver answers. Repeating it for each image is
  // harmless, as it installs only when no resolver is set.
  InstallWICMetadataResolver();
#endif
  TWICMetadata(Reader, IOParams).Read();
}

}  // namespace bl
