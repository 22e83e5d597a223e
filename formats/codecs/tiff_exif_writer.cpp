// The EXIF tags of a first directory and the EXIF, GPS and
// interoperability sub-directories, written from the parameters. Every
// sub-directory is written with its values right behind it; its offsets
// are moved to their final place once its position is known.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "foundation/containers.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/text_helpers.h"
#include "formats/codecs/tiff_internal.h"
#include "formats/codecs/tiff_writer_internal.h"
#include "params/image_params.h"
#include "params/maker_notes.h"
#include "params/stream_byte_order.h"
#include "params/tiff_ifd.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Largest error accepted when WriteSignedRational turns a double into a fraction. The unsigned
// rationals go through the directory writer's own methods and don't see this value.
constexpr double kRationalPrecision = 5e-9;
// The explicit length 8 keeps the trailing zero byte. Built from the literal alone, the string
// would stop at 7 characters, and WriteUserCommentTag, which demands exactly 8, would drop each
// comment that relies on this default.
const std::string kUnicodeCode("UNICODE\0", 8);

// Tells whether the parameters name this tag as present. It lets a value of 0 be written when the
// tag is listed and left out when it isn't. With no list at all, nothing counts as listed.
bool Listed(const TIOParams& Params, int32_t Tag) {
  return Params.EXIF_Tags() != nullptr && Params.EXIF_Tags()->IndexOf(Tag) >= 0;
}

// Puts the first byte into the lowest 8 bits, so that a little-endian write of the value field
// gives the bytes back in their order. "0230" (30 32 33 30) becomes 0x30333230. Missing bytes stay
// zero and bytes past the fourth are ignored.
uint32_t PackInline(const uint8_t* Bytes, size_t Count) {
  uint32_t v = 0;
  for (size_t i = 0; i < Count && i < 4; ++i) v |= static_cast<uint32_t>(Bytes[i]) << (8 * i);
  return v;
}

// ASCII with its terminating zero counted, as readers expect: up to three
// characters in the entry, longer ones out of line. Empty: no tag.
void WriteASCII(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, uint16_t Tag, const std::string& S, bool& Aborting) {
  if (S.empty()) return;
  std::vector<uint8_t> bytes(S.begin(), S.end());
  bytes.push_back(0);
  // The terminating zero is already counted here: "abc" makes 4 bytes and fits the entry, "abcd"
  // makes 5 and goes to Stream.
  if (bytes.size() <= 4) {
    IFD.AddTag(Tag, TIFF_ASCII, static_cast<int32_t>(bytes.size()), PackInline(bytes.data(), bytes.size()));
    return;
  }
  IFD.WriteArrayOfByte(Stream, Tag, TIFF_ASCII, bytes, Aborting);
}

// Version tags are 4 UNDEFINED bytes ("0230"), in the entry.
void WriteVersion(TBLTIFFIFDWriter& IFD, uint16_t Tag, const std::string& Version) {
  // Starts as zeros, so a version shorter than four characters is padded with zero bytes; a longer
  // one is cut after the fourth.
  std::array<uint8_t, 4> bytes{};
  for (size_t i = 0; i < Version.size() && i < 4; ++i) bytes[i] = static_cast<uint8_t>(Version[i]);
  IFD.AddTag(Tag, TIFF_UNDEFINED, 4, PackInline(bytes.data(), 4));
}

// APEX values that go below zero need the signed rational type.
void WriteSignedRational(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, uint16_t Tag, double Value, bool& Aborting) {
  int32_t num = 0, den = 1;
  FloatToFraction(num, den, Value, kRationalPrecision);
  uint8_t bytes[8];
  for (int i = 0; i < 4; ++i) {
    // The cast to unsigned comes before the shift, so a negative numerator is taken apart as its
    // two's complement bits. A numerator of -1 is stored as FF FF FF FF and a denominator of 2 as
    // 02 00 00 00, low byte first.
    bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(num) >> (8 * i));
    bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(den) >> (8 * i));
  }
  // The position is taken after aligning and before writing, because the entry must hold the
  // offset of the first of the 8 bytes: numerator first, then denominator.
  const int64_t pos = StreamAlignWord(Stream);
  SafeStreamWrite(Stream, Aborting, bytes, 8);
  IFD.AddTag(Tag, TIFF_SRATIONAL, 1, Int64ToDWordChecked(pos));
}

// The tag list decides, not the value: a listed 0 is written, and an unlisted value is skipped
// whatever it holds.
void WriteListedRational(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, const TIOParams& Params, uint16_t Tag,
                         double Value, bool& Aborting) {
  if (Listed(Params, Tag)) IFD.WriteSingleRational(Stream, Tag, Value, Aborting);
}

// Same gate as WriteListedRational. The cast keeps the low 16 bits only, so the value must lie
// within 0 to 65535 to survive.
void WriteListedShort(TBLTIFFIFDWriter& IFD, const TIOParams& Params, uint16_t Tag, int32_t Value) {
  if (Listed(Params, Tag)) IFD.WriteSingleShort(Tag, static_cast<uint16_t>(Value));
}

// For parameters that mark "absent" with -1 and where 0 is a real setting. The test has to come
// before the cast, which would turn -1 into 65535.
void WriteShortIfSet(TBLTIFFIFDWriter& IFD, uint16_t Tag, int32_t Value) {
  if (Value != -1) IFD.WriteSingleShort(Tag, static_cast<uint16_t>(Value));
}

// An indexed rational group is written whole when any value is set.
template <typename Getter>
void WriteRationalGroup(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, uint16_t Tag, int32_t Count, Getter Get,
                        bool& Aborting) {
  // All Count values are collected before deciding, because the tag has a fixed number of values
  // and a reader finds each one by its index. If every value is -1, no tag is written.
  std::vector<double> values;
  bool any = false;
  for (int32_t i = 0; i < Count; ++i) {
    values.push_back(Get(i));
    if (values.back() != -1) any = true;
  }
  if (any) IFD.WriteMultiRational(Stream, Tag, values, Aborting);
}

// A sub-directory written at the next even position of Stream with its
// values behind it; the parent gets ParentTag pointing to it.
void WriteSubIFD(TBLTIFFIFDWriter& Parent, vcl::TStream& Stream, uint16_t ParentTag, bool& Aborting,
                 const std::function<void(TBLTIFFIFDWriter&, vcl::TStream&)>& Fill) {
  // Fill writes into a separate memory stream, since the length of the directory, and so the place
  // of its values, is known only once all entries are collected. Until then the offsets in ifd
  // count from the start of data.
  TBLTIFFIFDWriter ifd;
  vcl::TMemoryStream data;
  Fill(ifd, data);
  const int64_t pos = StreamAlignWord(Stream);
  const int64_t end = WriteTIFFIFD(Stream, ifd, 0, Aborting);
  // Adds end to each offset: for a directory at 1000 that ends at 1126, a value at 8 in data gets
  // the offset 1134. This must happen before data is copied to Stream, because the offsets of a
  // directory nested inside data are corrected there, in memory.
  RelocateIFDOffsets(Stream, data, true, end, pos);
  // The relocation works on the directory already in Stream, so the position is set explicitly to
  // put the values right behind it.
  Stream.SetPosition(end);
  SafeStreamWrite(Stream, Aborting, data.Memory(), data.Size());
  // The parent gets the start of the directory, not of its values.
  Parent.WriteSingleLong(ParentTag, Int64ToDWordChecked(pos));
}

// A position with a negative part is written as its magnitude with the
// other reference letter, as readers expect unsigned rationals.
void WriteGPSPosition(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, uint16_t RefTag, std::string Ref,
                      std::string_view Pair, double Degrees, double Minutes, double Seconds, bool& Aborting) {
  // Without a reference letter neither tag is written, so a position can't appear with its
  // hemisphere unknown.
  if (Ref.empty()) return;
  // One negative part is enough to recompute all three and the letter through decimal degrees: 33
  // degrees below zero with N becomes 33 with S. Ref and the parts are passed by value, so the
  // caller's parameters keep their own form.
  if (Degrees < 0 || Minutes < 0 || Seconds < 0)
    DegreesToGPS(GPSToDegrees(Ref, Degrees, Minutes, Seconds), Pair, Ref, Degrees, Minutes, Seconds);
  WriteASCII(IFD, Stream, RefTag, Ref, Aborting);
  // The value tag directly follows its reference tag, as with 1 and 2 for latitude or 21 and 22
  // for the destination longitude.
  IFD.WriteMultiRational(Stream, static_cast<uint16_t>(RefTag + 1), {Degrees, Minutes, Seconds}, Aborting);
}

// A reference and its single value stand or fall together: an empty Ref drops the value as well,
// since the reference gives it its unit or direction. The value goes to RefTag + 1, such as 13 for
// the reference in 12.
void WriteGPSPair(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, uint16_t RefTag, const std::string& Ref,
                  double Value, bool& Aborting) {
  if (Ref.empty()) return;
  WriteASCII(IFD, Stream, RefTag, Ref, Aborting);
  IFD.WriteSingleRational(Stream, static_cast<uint16_t>(RefTag + 1), Value, Aborting);
}

void FillGPSIFD(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& P, bool& Aborting) {
  // The text form becomes four raw bytes that fit the entry: "2.2" gives 2, 2, 0, 0, packed as
  // 0x00000202.
  const std::string version = GPSVersionFromString(P.EXIF_GPSVersionID());
  IFD.AddTag(0, TIFF_BYTE, 4, PackInline(reinterpret_cast<const uint8_t*>(version.data()), version.size()));
  WriteGPSPosition(IFD, Stream, 1, P.EXIF_GPSLatitudeRef(), "SN", P.EXIF_GPSLatitudeDegrees(),
                   P.EXIF_GPSLatitudeMinutes(), P.EXIF_GPSLatitudeSeconds(), Aborting);
  WriteGPSPosition(IFD, Stream, 3, P.EXIF_GPSLongitudeRef(), "WE", P.EXIF_GPSLongitudeDegrees(),
                   P.EXIF_GPSLongitudeMinutes(), P.EXIF_GPSLongitudeSeconds(), Aborting);
  // Altitude, time stamp and DOP only when held: their zero is a value.
  if (!P.EXIF_GPSAltitudeRef().empty()) {
    // The reference is kept as text in the parameters but stored as a single byte; text that isn't
    // a number counts as 0. The altitude itself needs both a reference and its own held flag.
    IFD.WriteSingleByte(5, static_cast<uint8_t>(StrToIntDefA(P.EXIF_GPSAltitudeRef(), 0)));
    if (P.EXIF_GPSHeld(6)) IFD.WriteSingleRational(Stream, 6, P.EXIF_GPSAltitude(), Aborting);
  }
  // Hour, minute and second form one tag of three rationals, so a single flag covers them all, and
  // midnight (0, 0, 0) is written when held.
  if (P.EXIF_GPSHeld(7))
    IFD.WriteMultiRational(Stream, 7,
                           {P.EXIF_GPSTimeStampHour(), P.EXIF_GPSTimeStampMinute(), P.EXIF_GPSTimeStampSecond()},
                           Aborting);
  WriteASCII(IFD, Stream, 8, P.EXIF_GPSSatellites(), Aborting);
  WriteASCII(IFD, Stream, 9, P.EXIF_GPSStatus(), Aborting);
  WriteASCII(IFD, Stream, 10, P.EXIF_GPSMeasureMode(), Aborting);
  if (P.EXIF_GPSHeld(11)) IFD.WriteSingleRational(Stream, 11, P.EXIF_GPSDOP(), Aborting);
  WriteGPSPair(IFD, Stream, 12, P.EXIF_GPSSpeedRef(), P.EXIF_GPSSpeed(), Aborting);
  WriteGPSPair(IFD, Stream, 14, P.EXIF_GPSTrackRef(), P.EXIF_GPSTrack(), Aborting);
  WriteGPSPair(IFD, Stream, 16, P.EXIF_GPSImgDirectionRef(), P.EXIF_GPSImgDirection(), Aborting);
  WriteASCII(IFD, Stream, 18, P.EXIF_GPSMapDatum(), Aborting);
  WriteGPSPosition(IFD, Stream, 19, P.EXIF_GPSDestLatitudeRef(), "SN", P.EXIF_GPSDestLatitudeDegrees(),
                   P.EXIF_GPSDestLatitudeMinutes(), P.EXIF_GPSDestLatitudeSeconds(), Aborting);
  WriteGPSPosition(IFD, Stream, 21, P.EXIF_GPSDestLongitudeRef(), "WE", P.EXIF_GPSDestLongitudeDegrees(),
                   P.EXIF_GPSDestLongitudeMinutes(), P.EXIF_GPSDestLongitudeSeconds(), Aborting);
  WriteGPSPair(IFD, Stream, 23, P.EXIF_GPSDestBearingRef(), P.EXIF_GPSDestBearing(), Aborting);
  WriteGPSPair(IFD, Stream, 25, P.EXIF_GPSDestDistanceRef(), P.EXIF_GPSDestDistance(), Aborting);
  WriteASCII(IFD, Stream, 29, P.EXIF_GPSDateStamp(), Aborting);
}

// Called through WriteSubIFD, so Stream is the temporary value stream and offsets are relative to
// it. Absence is tested in several ways, depending on the parameter: by the tag list, by -1, by 0
// for the ISO speeds, or by an empty string. A new tag needs the test that fits how its parameter
// marks "not set".
void FillEXIFIFD(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& P, bool& Aborting) {
  WriteListedRational(IFD, Stream, P, 33434, P.EXIF_ExposureTime(), Aborting);
  WriteListedRational(IFD, Stream, P, 33437, P.EXIF_FNumber(), Aborting);
  WriteListedShort(IFD, P, 34850, P.EXIF_ExposureProgram());
  // A second rating makes the tag a pair, even if the first is 0. With (200, 0) a single SHORT is
  // written, with (0, 0) nothing.
  if (P.EXIF_ISOSpeedRatings(1) != 0)
    IFD.WriteMultiShort(Stream, 34855,
                        {static_cast<uint16_t>(P.EXIF_ISOSpeedRatings(0)),
                         static_cast<uint16_t>(P.EXIF_ISOSpeedRatings(1))},
                        Aborting);
  else if (P.EXIF_ISOSpeedRatings(0) != 0)
    IFD.WriteSingleShort(34855, static_cast<uint16_t>(P.EXIF_ISOSpeedRatings(0)));
  // Written in any case, with "0230" when the parameters hold no version, so the EXIF directory
  // has at least one entry.
  WriteVersion(IFD, 36864, P.EXIF_ExifVersion().empty() ? std::string("0230") : P.EXIF_ExifVersion());
  WriteASCII(IFD, Stream, 36867, P.EXIF_DateTimeOriginal(), Aborting);
  WriteASCII(IFD, Stream, 36868, P.EXIF_DateTimeDigitized(), Aborting);
  // Y, Cb, Cr: asked for by the JPEG form of the block only (a compressed
  // image must state it; other forms keep their bytes).
  if (Listed(P, 37121)) {
    const uint8_t ycc[4] = {1, 2, 3, 0};
    IFD.AddTag(37121, TIFF_UNDEFINED, 4, PackInline(ycc, 4));
  }
  WriteListedRational(IFD, Stream, P, 37122, P.EXIF_CompressedBitsPerPixel(), Aborting);
  // Shutter speed in APEX is negative for exposures longer than one second (2 s gives -1), hence
  // the signed type here and for brightness and exposure bias.
  if (Listed(P, 37377)) WriteSignedRational(IFD, Stream, 37377, P.EXIF_ShutterSpeedValue(), Aborting);
  WriteListedRational(IFD, Stream, P, 37378, P.EXIF_ApertureValue(), Aborting);
  if (Listed(P, 37379)) WriteSignedRational(IFD, Stream, 37379, P.EXIF_BrightnessValue(), Aborting);
  if (Listed(P, 37380)) WriteSignedRational(IFD, Stream, 37380, P.EXIF_ExposureBiasValue(), Aborting);
  WriteListedRational(IFD, Stream, P, 37381, P.EXIF_MaxApertureValue(), Aborting);
  WriteListedRational(IFD, Stream, P, 37382, P.EXIF_SubjectDistance(), Aborting);
  WriteListedShort(IFD, P, 37383, P.EXIF_MeteringMode());
  WriteListedShort(IFD, P, 37384, P.EXIF_LightSource());
  WriteListedShort(IFD, P, 37385, P.EXIF_Flash());
  WriteListedRational(IFD, Stream, P, 37386, P.EXIF_FocalLength(), Aborting);
  WriteASCII(IFD, Stream, 37520, P.EXIF_SubsecTime(), Aborting);
  WriteASCII(IFD, Stream, 37521, P.EXIF_SubsecTimeOriginal(), Aborting);
  WriteASCII(IFD, Stream, 37522, P.EXIF_SubsecTimeDigitized(), Aborting);
  // Unlike the EXIF version there is no default: an empty value leaves the tag out.
  if (!P.EXIF_FlashPixVersion().empty()) WriteVersion(IFD, 40960, P.EXIF_FlashPixVersion());
  WriteListedShort(IFD, P, 40961, P.EXIF_ColorSpace());
  // Dimensions past 16 bits keep their value as LONG.
  for (const auto& [tag, value] : {std::pair<uint16_t, int32_t>{40962, P.EXIF_ExifImageWidth()},
                                   std::pair<uint16_t, int32_t>{40963, P.EXIF_ExifImageHeight()}}) {
    if (!Listed(P, tag)) continue;
    // A width of 70000 cast to 16 bits would come out as 4464.
    if (value > 0xFFFF)
      IFD.WriteSingleLong(tag, static_cast<uint32_t>(value));
    else
      IFD.WriteSingleShort(tag, static_cast<uint16_t>(value));
  }
  WriteASCII(IFD, Stream, 40964, P.EXIF_RelatedSoundFile(), Aborting);
  WriteListedRational(IFD, Stream, P, 41486, P.EXIF_FocalPlaneXResolution(), Aborting);
  WriteListedRational(IFD, Stream, P, 41487, P.EXIF_FocalPlaneYResolution(), Aborting);
  WriteListedShort(IFD, P, 41488, P.EXIF_FocalPlaneResolutionUnit());
  WriteListedRational(IFD, Stream, P, 41493, P.EXIF_ExposureIndex(), Aborting);
  WriteListedShort(IFD, P, 41495, P.EXIF_SensingMethod());
  if (Listed(P, 41728)) IFD.WriteSingleUndefined(41728, static_cast<uint8_t>(P.EXIF_FileSource()));
  if (Listed(P, 41729)) IFD.WriteSingleUndefined(41729, static_cast<uint8_t>(P.EXIF_SceneType()));
  // From here on -1 marks absence instead of the tag list, because 0 is a valid choice, such as
  // automatic exposure or automatic white balance.
  WriteShortIfSet(IFD, 41986, P.EXIF_ExposureMode());
  WriteShortIfSet(IFD, 41987, P.EXIF_WhiteBalance());
  if (P.EXIF_DigitalZoomRatio() != -1) IFD.WriteSingleRational(Stream, 41988, P.EXIF_DigitalZoomRatio(), Aborting);
  WriteShortIfSet(IFD, 41989, P.EXIF_FocalLengthIn35mmFilm());
  WriteShortIfSet(IFD, 41990, P.EXIF_SceneCaptureType());
  WriteShortIfSet(IFD, 41991, P.EXIF_GainControl());
  WriteShortIfSet(IFD, 41992, P.EXIF_Contrast());
  WriteShortIfSet(IFD, 41993, P.EXIF_Saturation());
  WriteShortIfSet(IFD, 41994, P.EXIF_Sharpness());
  WriteShortIfSet(IFD, 41996, P.EXIF_SubjectDistanceRange());
  WriteASCII(IFD, Stream, 42016, P.EXIF_ImageUniqueID(), Aborting);
  WriteASCII(IFD, Stream, 42032, P.EXIF_CameraOwnerName(), Aborting);
  WriteASCII(IFD, Stream, 42033, P.EXIF_BodySerialNumber(), Aborting);
  WriteASCII(IFD, Stream, 42035, P.EXIF_LensMake(), Aborting);
  WriteASCII(IFD, Stream, 42036, P.EXIF_LensModel(), Aborting);
  WriteASCII(IFD, Stream, 42037, P.EXIF_LensSerialNumber(), Aborting);
  if (P.EXIF_Gamma() != -1) IFD.WriteSingleRational(Stream, 42240, P.EXIF_Gamma(), Aborting);
  // The highest index that is set gives the number of values: 2 for a point, 3 for a circle, 4 for
  // a rectangle. (100, 80, 40, -1) is written as three SHORTs. An area with only its first value
  // set writes no tag.
  int32_t areaCount = 0;
  if (P.EXIF_SubjectArea(3) != -1)
    areaCount = 4;
  else if (P.EXIF_SubjectArea(2) != -1)
    areaCount = 3;
  else if (P.EXIF_SubjectArea(1) != -1)
    areaCount = 2;
  if (areaCount > 0) {
    std::vector<uint16_t> area;
    for (int32_t i = 0; i < areaCount; ++i) area.push_back(static_cast<uint16_t>(P.EXIF_SubjectArea(i)));
    IFD.WriteMultiShort(Stream, 37396, area, Aborting);
  }
  // A location needs both coordinates; one alone is dropped.
  if (P.EXIF_SubjectLocationX() != -1 && P.EXIF_SubjectLocationY() != -1)
    IFD.WriteMultiShort(Stream, 41492,
                        {static_cast<uint16_t>(P.EXIF_SubjectLocationX()),
                         static_cast<uint16_t>(P.EXIF_SubjectLocationY())},
                        Aborting);
  WriteUserCommentTag(IFD, Stream, P.EXIF_UserCommentCode(), P.EXIF_UserComment(), Aborting);
  if (P.EXIF_MakerNote() != nullptr) WriteMakerNoteTag(IFD, Stream, 37500, *P.EXIF_MakerNote(), Aborting);
  // Writes the interoperability directory into the value stream of this one. Its offsets are
  // therefore relative too, and are moved by the relocation in WriteSubIFD along with the rest.
  if (!P.EXIF_InteropIndex().empty()) WriteInteropIFD(IFD, Stream, P, Aborting);
}

}  // namespace

// Adds entries to IFDWriter and puts their longer values and the sub-directories into Stream at
// once; the directory of IFDWriter itself is not written here. Offsets of values written directly
// are positions in Stream, so only the sub-directories go through the detour of WriteSubIFD.
void WriteEXIFTags(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, TIOParams& Params, bool& Aborting) {
  TIOParams& P = Params;
  WriteASCII(IFDWriter, Stream, 270, P.EXIF_ImageDescription(), Aborting);
  // The directory states inches (296 = 2); the parameters keep the
  // resolution in their own unit, which may be centimetres.
  const double toInches = P.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
  // A resolution of 0 means not set. With unit 3 (centimetres) a value of 100 is written as 254,
  // to agree with the unit stated in tag 296.
  if (P.EXIF_XResolution() != 0)
    IFDWriter.WriteSingleRational(Stream, 282, P.EXIF_XResolution() * toInches, Aborting);
  if (P.EXIF_YResolution() != 0)
    IFDWriter.WriteSingleRational(Stream, 283, P.EXIF_YResolution() * toInches, Aborting);
  IFDWriter.WriteSingleShort(274, static_cast<uint16_t>(P.TIFF_Orientation()));
  IFDWriter.WriteSingleShort(296, 2);
  WriteASCII(IFDWriter, Stream, 305, P.EXIF_Software(), Aborting);
  // A rating of 0 is written; only negative values mean that there is none.
  if (P.EXIF_XPRating() >= 0) IFDWriter.WriteSingleShort(18246, static_cast<uint16_t>(P.EXIF_XPRating()));
  IFDWriter.WriteWideString(Stream, 40091, P.EXIF_XPTitle(), Aborting);
  IFDWriter.WriteWideString(Stream, 40092, P.EXIF_XPComment(), Aborting);
  IFDWriter.WriteWideString(Stream, 40093, P.EXIF_XPAuthor(), Aborting);
  IFDWriter.WriteWideString(Stream, 40094, P.EXIF_XPKeywords(), Aborting);
  IFDWriter.WriteWideString(Stream, 40095, P.EXIF_XPSubject(), Aborting);
  WriteASCII(IFDWriter, Stream, 315, P.EXIF_Artist(), Aborting);
  WriteASCII(IFDWriter, Stream, 271, P.EXIF_Make(), Aborting);
  WriteASCII(IFDWriter, Stream, 272, P.EXIF_Model(), Aborting);
  WriteASCII(IFDWriter, Stream, 306, P.EXIF_DateTime(), Aborting);
  // One coordinate that is set is enough to write the pair, as the tag holds both x and y.
  if (P.EXIF_WhitePoint(0) != -1 || P.EXIF_WhitePoint(1) != -1)
    IFDWriter.WriteMultiRational(Stream, 318, {P.EXIF_WhitePoint(0), P.EXIF_WhitePoint(1)}, Aborting);
  // Only the two defined positions: an absent -1 must not become 65535.
  if (P.EXIF_YCbCrPositioning() == 1 || P.EXIF_YCbCrPositioning() == 2)
    IFDWriter.WriteSingleShort(531, static_cast<uint16_t>(P.EXIF_YCbCrPositioning()));
  WriteRationalGroup(
      IFDWriter, Stream, 319, 6, [&](int32_t i) { return P.EXIF_PrimaryChromaticities(i); }, Aborting);
  WriteRationalGroup(
      IFDWriter, Stream, 529, 3, [&](int32_t i) { return P.EXIF_YCbCrCoefficients(i); }, Aborting);
  WriteRationalGroup(
      IFDWriter, Stream, 532, 6, [&](int32_t i) { return P.EXIF_ReferenceBlackWhite(i); }, Aborting);
  WriteASCII(IFDWriter, Stream, 33432, P.EXIF_Copyright(), Aborting);
  WriteSubIFD(IFDWriter, Stream, 34665, Aborting,
              [&](TBLTIFFIFDWriter& ifd, vcl::TStream& data) { FillEXIFIFD(ifd, data, P, Aborting); });
  // The version decides for the whole GPS directory: with it empty, positions and other GPS values
  // in the parameters are not written.
  if (!P.EXIF_GPSVersionID().empty()) WriteGPSIFD(IFDWriter, Stream, P, Aborting);
}

// Doesn't test the GPS version itself; WriteEXIFTags does so before calling. A direct caller has
// to decide whether the directory is wanted.
void WriteGPSIFD(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, TIOParams& Params, bool& Aborting) {
  WriteSubIFD(IFDWriter, Stream, 34853, Aborting,
              [&](TBLTIFFIFDWriter& ifd, vcl::TStream& data) { FillGPSIFD(ifd, data, Params, Aborting); });
}

// Since the values precede the directory, their offsets are right for Stream as soon as they are
// written, and no relocation is needed at this level. An index such as "R98" takes 4 bytes with
// its zero and stays in the entry.
void WriteInteropIFD(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, TIOParams& Params, bool& Aborting) {
  // The few values go straight into Stream, before the directory.
  TBLTIFFIFDWriter ifd;
  WriteASCII(ifd, Stream, 1, Params.EXIF_InteropIndex(), Aborting);
  if (!Params.EXIF_InteropVersion().empty()) WriteVersion(ifd, 2, Params.EXIF_InteropVersion());
  const int64_t pos = StreamAlignWord(Stream);
  WriteTIFFIFD(Stream, ifd, 0, Aborting);
  IFDWriter.WriteSingleLong(40965, Int64ToDWordChecked(pos));
}

void WriteUserCommentTag(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, const std::string& Code,
                         const std::string& Text, bool& Aborting) {
  const std::string code = Code.empty() ? kUnicodeCode : Code;
  // The comment must begin with a character code of exactly 8 bytes, by which readers decode the
  // rest. With any other length, or with no text, no tag is written.
  if (Text.empty() || code.size() != 8) return;
  std::vector<uint8_t> bytes(code.begin(), code.end());
  if (code == kUnicodeCode) {
    // The block is little-endian, and so is its UTF-16.
    const std::vector<uint8_t> text = vcl::Utf8ToUtf16LEBytes(Text);
    bytes.insert(bytes.end(), text.begin(), text.end());
    // The terminator is one UTF-16 unit, so two bytes: "Hi" gives 8 + 4 + 2 = 14 bytes.
    bytes.insert(bytes.end(), {0, 0});
  } else {
    // For any other code the given 8 bytes are kept as they are and the text is stored in the ANSI
    // code page with a single zero: "Hi" gives 8 + 2 + 1 = 11 bytes.
    const std::string text = vcl::Utf8ToAnsi(Text);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
  }
  IFDWriter.WriteArrayOfByte(Stream, 37510, TIFF_UNDEFINED, bytes, Aborting);
}

// Writes either the raw bytes or the decoded note, never both. The handling setting chooses,
// limited by what the handler holds.
void WriteMakerNoteTag(TBLTIFFIFDWriter& IFDWriter, vcl::TStream& Stream, uint16_t Tag, TBLTagsHandler& Handler,
                       bool& Aborting) {
  // With no global settings the handling falls back to blmhDecodeOrDiscardRaw, under which the raw
  // bytes are not written: a decoded note that is too short then gives no tag.
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const TBLEXIFMakerNotesHandling handling =
      settings != nullptr ? settings->EXIFMakerNotesHandling() : blmhDecodeOrDiscardRaw;
  const int64_t decoded = Handler.Data() != nullptr ? Handler.Data()->Size() : 0;
  const bool raw = Handler.UnparsedData() != nullptr && Handler.UnparsedDataLength() > 0;
  // A decoded note of 12 bytes is a note too: only shorter ones fall back
  // to the raw bytes or to nothing.
  if (raw && (handling == blmhDecodeAndSaveRaw || handling == blmhMaintainRawOnly ||
              (handling == blmhDecodeOrMaintainRaw && decoded < 12))) {
    IFDWriter.WriteArrayOfByte(
        Stream, Tag, TIFF_UNDEFINED,
        std::vector<uint8_t>(Handler.UnparsedData(), Handler.UnparsedData() + Handler.UnparsedDataLength()),
        Aborting);
    return;
  }
  // Also reached under blmhMaintainRawOnly and blmhDecodeAndSaveRaw when there are no raw bytes,
  // so a decoded note of sufficient size is written even then.
  if (decoded < 12) return;
  const int64_t pos = StreamAlignWord(Stream);
  const int32_t length = Handler.WriteToStream(Stream, 0);
  // The tag comes after the write because its count is the length the handler reports. If that is
  // 0 or less, no entry points to the position.
  if (length > 0) IFDWriter.AddTag(Tag, TIFF_UNDEFINED, length, Int64ToDWordChecked(pos));
}

}  // namespace bl
