// The metadata of one TIFF image (also of an EXIF block, which is a TIFF
// structure): IPTC, XMP, Photoshop blocks, annotations and the ICC profile
// of the image directory; the descriptive tags, the EXIF directory with its
// user comment and maker note, the GPS and interoperability directories.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/icc.h"
#include "formats/codecs/tiff_internal.h"
#include "formats/codecs/tiff_reader.h"
#include "foundation/settings.h"
#include "params/annotations.h"
#include "params/buffered_streams.h"
#include "params/image_params.h"
#include "params/maker_notes.h"
#include "params/metadata.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Saturates instead of wrapping. A stored 4294967295 becomes 2147483647; a plain cast would give
// -1, which the EXIF code below uses for a tag that is absent.
int32_t ToInt32(int64_t Value) {
  return static_cast<int32_t>(std::clamp<int64_t>(Value, INT32_MIN, INT32_MAX));
}

// An 8-bit text tag cut at its first zero. Writers put UTF-8 there, old
// ones their code page: what is not UTF-8 is taken as Windows-1252.
std::string Text(const TBLTIFFIFDReader& D, uint16_t Tag) {
  std::string s = D.ReadString(Tag, true);
  // Plain ASCII is already valid UTF-8 and passes unchanged, so only text with bytes above 127 can
  // reach the conversion. A lone E9, for example, is not UTF-8 and becomes C3 A9.
  return vcl::IsValidUtf8(s) ? s : vcl::AnsiToUtf8(s);
}

// The raw value with its zero bytes kept, unlike Text. The user comment's character code and the
// GPS version both contain zeros that count.
std::string Bytes(const TBLTIFFIFDReader& D, uint16_t Tag) {
  const std::vector<uint8_t> b = D.ReadRawDataAsArrayOfByte(Tag);
  return std::string(b.begin(), b.end());
}

// Without a settings object the tag falls back to 40101. The number is not checked here; the
// caller skips the block when it is outside 1 to 65535.
int32_t Settings_ObjectsTIFFTag() {
  TBLGlobalSettings* s = BLGlobalSettings();
  return s != nullptr ? s->ObjectsTIFFTag() : 40101;
}

TBLEXIFMakerNotesHandling Settings_MakerNotes() {
  TBLGlobalSettings* s = BLGlobalSettings();
  return s != nullptr ? s->EXIFMakerNotesHandling() : blmhDecodeOrDiscardRaw;
}

// Only zeros at the end go; one between other characters stays, and a string of nothing but zeros
// comes back empty.
std::string TrimTrailingZeros(std::string S) {
  while (!S.empty() && S.back() == '\0') S.pop_back();
  return S;
}

// The comment after its 8-byte character code. UNICODE text is UTF-16 in
// the structure's byte order (as writers store it); an odd last byte
// makes a character of its own rather than a read past the tag.
void ReadUserComment(const TBLTIFFIFDReader& D, TIOParams& P) {
  const std::string data = Bytes(D, 37510);
  // The lengths are given explicitly because a string built from the bare literal ends at its
  // first zero: "ASCII" would have 5 characters and never equal the 8 bytes cut from the tag.
  static const std::string kUnicode("UNICODE\0", 8), kAscii("ASCII\0\0\0", 8), kJis("JIS\0\0\0\0\0", 8),
      kUndefined(8, '\0');
  // With nothing after the code there is no text to keep. Both fields are still set, so a comment
  // already in the parameters does not survive.
  if (data.size() <= 8) {
    P.SetEXIF_UserCommentCode(kUnicode);
    P.SetEXIF_UserComment(std::string());
    return;
  }
  const std::string code = data.substr(0, 8);
  const std::string rest = data.substr(8);
  if (code == kUnicode) {
    // The missing second byte of an odd last character counts as zero, as
    // if a writer had cut the zero bytes off the end.
    std::string even = rest;
    // Little-endian 41 00 42 becomes 41 00 42 00 and reads as "AB".
    if (even.size() % 2 != 0) even.push_back('\0');
    const auto* p = reinterpret_cast<const uint8_t*>(even.data());
    std::string text = D.LittleEndian ? vcl::Utf16LEBytesToUtf8(p, even.size()) : vcl::Utf16BEBytesToUtf8(p, even.size());
    P.SetEXIF_UserCommentCode(code);
    // Trimmed after the conversion, not before: in little-endian UTF-16 the final "A" is 41 00,
    // and cutting zero bytes first would take half of that character. In UTF-8 a zero byte can
    // only be a zero character.
    P.SetEXIF_UserComment(TrimTrailingZeros(std::move(text)));
  } else if (code == kAscii || code == kJis || code == kUndefined) {
    P.SetEXIF_UserCommentCode(code);
    std::string text = TrimTrailingZeros(rest);
    P.SetEXIF_UserComment(vcl::IsValidUtf8(text) ? text : vcl::AnsiToUtf8(text));
  } else {
    P.SetEXIF_UserCommentCode(kUndefined);
    // The whole value is taken here, not just the part after the code, since an unknown code may
    // be text itself: "Nice photo" would otherwise shrink to "to".
    std::string text = TrimTrailingZeros(data);
    P.SetEXIF_UserComment(vcl::IsValidUtf8(text) ? text : vcl::AnsiToUtf8(text));
  }
}

// Hands the maker note to the handler in one of three ways: as unparsed bytes, through a small
// memory stream when the value sits inside the directory entry, or through a view of the file. The
// handler is emptied first, so each early return after that leaves no note of a previous image
// behind.
void ReadMakerNote(const TBLTIFFIFDReader& D, TIOParams& P) {
  TBLTagsHandler* handler = P.EXIF_MakerNote();
  if (handler == nullptr) return;
  handler->Clear();
  const TBLEXIFMakerNotesHandling handling = Settings_MakerNotes();
  if (handling == blmhDiscard) return;
  const int32_t index = D.FindTAG(37500);
  if (index < 0 || D.Stream == nullptr) return;
  const int64_t count = D.GetDataLengthInBytes(index);
  // The handler takes a 32-bit length, so a longer note could not be passed on without the casts
  // below changing its size.
  if (count <= 0 || count > INT32_MAX) return;
  // A value no longer than the entry's offset field is stored in that field. Its position is then
  // not an offset into the file, which is why the range check and the view below are for the other
  // case only.
  const bool inlineValue = count <= D.DataPosSize;
  const int64_t position = D.GetDataPos(index);
  const int64_t size = D.Stream->Size();
  // The position counts from the structure's start while the size is that of the whole stream, so
  // the base is added: base 12, position 100 and count 50 need at least 162 bytes. Testing the
  // position against the size first keeps a huge 64-bit offset from overflowing the sum.
  if (!inlineValue && (position < 0 || position > size || D.StreamBase + position + count > size)) return;
  if (handling == blmhMaintainRawOnly && count >= 2) {
    const std::vector<uint8_t> raw = D.ReadRawDataAsArrayOfByte(37500);
    handler->SetUnparsedData(raw.data(), static_cast<int32_t>(raw.size()));
    return;
  }
  const bool clearOnFail = handling == blmhDecodeOrDiscardRaw;
  if (inlineValue) {
    // Too short for a directory; only its bytes can be kept.
    const std::vector<uint8_t> raw = D.ReadRawDataAsArrayOfByte(37500);
    vcl::TMemoryStream ms;
    ms.WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
    ms.SetPosition(0);
    handler->ReadFromStream(ms, static_cast<int32_t>(raw.size()), D.LittleEndian, 0, clearOnFail);
    return;
  }
  // Maker-note offsets count from the structure's header: the note is read
  // through a view that starts there, so the header is at 0.
  D.Stream->SetPosition(D.StreamBase);
  TBLBufferedReadStream view(*D.Stream, 0, true);
  // Relative to the view, so StreamBase is not added again: with base 12 and position 100 the note
  // starts at byte 112 of the underlying stream.
  view.SetPosition(position);
  handler->ReadFromStream(view, static_cast<int32_t>(count), D.LittleEndian, 0, clearOnFail);
}

// One tag holds three rationals; each one that is missing falls back to 0. The values 40/1, 26/1
// and 4614/100 give 40 degrees, 26 minutes and 46.14 seconds.
void ReadGPSPosition(const TBLTIFFIFDReader& D, uint16_t Tag, double& Degrees, double& Minutes, double& Seconds) {
  Degrees = D.ReadRational(Tag, 0, 0);
  Minutes = D.ReadURational(Tag, 1, 0);
  Seconds = D.ReadURational(Tag, 2, 0);
}

void ReadGPS(const TBLTIFFIFDReader& G, TIOParams& P) {
  P.SetEXIF_GPSVersionID(GPSVersionToString(Bytes(G, 0)));
  P.SetEXIF_GPSLatitudeRef(Text(G, 1));
  P.SetEXIF_GPSLongitudeRef(Text(G, 3));
  // Shared by all four coordinate reads below: the three setters after each read must run before
  // the next read overwrites the values.
  double d, m, s;
  ReadGPSPosition(G, 2, d, m, s);
  P.SetEXIF_GPSLatitudeDegrees(d);
  P.SetEXIF_GPSLatitudeMinutes(m);
  P.SetEXIF_GPSLatitudeSeconds(s);
  ReadGPSPosition(G, 4, d, m, s);
  P.SetEXIF_GPSLongitudeDegrees(d);
  P.SetEXIF_GPSLongitudeMinutes(m);
  P.SetEXIF_GPSLongitudeSeconds(s);
  // Altitude, time stamp and DOP are held only when the file has them: a
  // save must not make up a height of 0 m, a time of midnight or a DOP of
  // 0. An altitude without its reference is above sea level.
  const bool altitude = G.FindTAG(6) >= 0;
  // An altitude without a reference yields "0", a reference alone keeps its own number, and with
  // neither tag the string is empty.
  P.SetEXIF_GPSAltitudeRef(G.FindTAG(5) >= 0 || altitude ? std::to_string(G.ReadInteger(5, 0, 0)) : std::string());
  P.SetEXIF_GPSAltitude(G.ReadRational(6, 0, 0));
  // The number alone cannot tell the cases apart, since a missing tag reads as 0 just like a
  // stored height of 0 m. The held flag, keyed by tag number, carries the difference.
  P.SetEXIF_GPSHeld(6, altitude);
  P.SetEXIF_GPSTimeStampHour(G.ReadRational(7, 0, 0));
  P.SetEXIF_GPSTimeStampMinute(G.ReadRational(7, 1, 0));
  P.SetEXIF_GPSTimeStampSecond(G.ReadRational(7, 2, 0));
  P.SetEXIF_GPSHeld(7, G.FindTAG(7) >= 0);
  P.SetEXIF_GPSSatellites(Text(G, 8));
  P.SetEXIF_GPSStatus(Text(G, 9));
  P.SetEXIF_GPSMeasureMode(Text(G, 10));
  P.SetEXIF_GPSDOP(G.ReadRational(11, 0, 0));
  P.SetEXIF_GPSHeld(11, G.FindTAG(11) >= 0);
  P.SetEXIF_GPSSpeedRef(Text(G, 12));
  P.SetEXIF_GPSSpeed(G.ReadRational(13, 0, 0));
  P.SetEXIF_GPSTrackRef(Text(G, 14));
  P.SetEXIF_GPSTrack(G.ReadRational(15, 0, 0));
  P.SetEXIF_GPSImgDirectionRef(Text(G, 16));
  P.SetEXIF_GPSImgDirection(G.ReadRational(17, 0, 0));
  P.SetEXIF_GPSMapDatum(Text(G, 18));
  P.SetEXIF_GPSDestLatitudeRef(Text(G, 19));
  P.SetEXIF_GPSDestLongitudeRef(Text(G, 21));
  ReadGPSPosition(G, 20, d, m, s);
  P.SetEXIF_GPSDestLatitudeDegrees(d);
  P.SetEXIF_GPSDestLatitudeMinutes(m);
  P.SetEXIF_GPSDestLatitudeSeconds(s);
  ReadGPSPosition(G, 22, d, m, s);
  P.SetEXIF_GPSDestLongitudeDegrees(d);
  P.SetEXIF_GPSDestLongitudeMinutes(m);
  P.SetEXIF_GPSDestLongitudeSeconds(s);
  P.SetEXIF_GPSDestBearingRef(Text(G, 23));
  P.SetEXIF_GPSDestBearing(G.ReadRational(24, 0, 0));
  P.SetEXIF_GPSDestDistanceRef(Text(G, 25));
  P.SetEXIF_GPSDestDistance(G.ReadRational(26, 0, 0));
  P.SetEXIF_GPSDateStamp(Text(G, 29));
  // Has to stay last: by now the references and the degrees, minutes and seconds of both positions
  // are in place.
  P.AdjustGPSCoordinates();
}

}  // namespace

std::string GPSVersionToString(const std::string& Bytes) {
  const std::string bytes = Bytes.empty() ? std::string("\x02\x02\x00\x00", 4) : Bytes;
  std::string out;
  for (char c : bytes) {
    if (!out.empty()) out += '.';
    // Through uint8_t because char may be signed: the byte C8 would otherwise print as -56 instead
    // of 200.
    out += std::to_string(static_cast<uint8_t>(c));
  }
  return out;
}

// The way back from GPSVersionToString; the result has exactly four bytes whatever the text. "2.3"
// gives 2, 3, 0, 0, a part that is no number from 0 to 255 gives 0 ("2.x.1" becomes 2, 0, 1, 0),
// and parts after the fourth are ignored.
std::string GPSVersionFromString(const std::string& Text) {
  std::string out;
  size_t start = 0;
  while (out.size() < 4) {
    const size_t dot = Text.find('.', start);
    const std::string part = Text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    int value = 0;
    // At most three digits keeps the value at 999 or less, so the sum below cannot overflow; 256
    // to 999 are then turned into 0 when the byte is stored.
    bool number = !part.empty() && part.size() <= 3;
    for (char c : part) {
      if (c < '0' || c > '9') number = false;
      else value = value * 10 + (c - '0');
    }
    out += static_cast<char>(number && value <= 255 ? value : 0);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out.resize(4, '\0');
  return out;
}

// IPTC and XMP are replaced only when the caller wants metadata; the other blocks are read
// regardless of that switch.
void ReadTIFFMetadataBlocks(const TTIFFReaderContext& Context, TIOParams& P) {
  const TBLTIFFIFDReader& d = Context.MainIFD;
  if (P.GetMetaData()) {
    P.IPTC_Info()->Clear();
    if (d.FindTAG(33723) >= 0) {
      const std::vector<uint8_t> iptc = d.ReadRawDataAsArrayOfByte(33723);
      if (!iptc.empty()) P.IPTC_Info()->LoadFromStandardBuffer(iptc.data(), ToInt32(static_cast<int64_t>(iptc.size())));
    }
    // XMP is a byte packet; a text-typed tag is not one.
    P.SetXMP_Info(std::string());
    const int32_t xmp = d.FindTAG(700);
    // Types 1 and 7 are BYTE and UNDEFINED. For other types XMP stays the empty string set above.
    if (xmp >= 0 && d.GetDataNum(xmp) > 0 && (d.GetDataType(xmp) == 1 || d.GetDataType(xmp) == 7))
      P.SetXMP_Info(Bytes(d, 700));
  }
  P.SetTIFF_PhotoshopImageResources(d.ReadRawDataAsArrayOfByte(34377));
  P.SetTIFF_PhotoshopImageSourceData(d.FindTAG(37724) >= 0 ? d.ReadRawDataAsStream(37724) : nullptr);
  if (d.FindTAG(32932) >= 0) {
    const std::vector<uint8_t> wang = d.ReadRawDataAsArrayOfByte(32932);
    if (!wang.empty()) P.ImagingAnnot()->LoadFromStandardBuffer(wang.data(), ToInt32(static_cast<int64_t>(wang.size())));
  }
  const int32_t objectsTag = Settings_ObjectsTIFFTag();
  // Tags are 16-bit numbers: without the upper limit the cast below would turn a setting of 70000
  // into tag 4464.
  if (objectsTag > 0 && objectsTag <= 0xFFFF && P.PelmoraAnnot() != nullptr) {
    const std::vector<uint8_t> own = d.ReadRawDataAsArrayOfByte(static_cast<uint16_t>(objectsTag));
    // Called even when the tag has no bytes, with null and length 0, unlike the annotation and ICC
    // blocks around it, which are loaded only from a value that is not empty.
    P.PelmoraAnnot()->LoadFromBuffer(own.empty() ? nullptr : own.data(), ToInt32(static_cast<int64_t>(own.size())));
  }
  if (d.FindTAG(34675) >= 0) {
    const std::vector<uint8_t> icc = d.ReadRawDataAsArrayOfByte(34675);
    if (!icc.empty()) P.InputICCProfile()->LoadFromBuffer(icc.data(), ToInt32(static_cast<int64_t>(icc.size())));
  }
}

// Fills the EXIF fields from the image directory first, then from the EXIF directory, and last
// from the GPS and interoperability ones. Most numeric tags that are missing are stored as -1, so
// that a real 0 stays distinguishable.
void ReadTIFFEXIFMetadata(const TTIFFReaderContext& Context, TIOParams& P) {
  const TBLTIFFIFDReader& d = Context.MainIFD;
  // Copied from the parameters, not read from the directory, so the TIFF description must have
  // been set before this call.
  P.SetEXIF_ImageDescription(P.TIFF_ImageDescription());
  P.SetEXIF_Software(vcl::IsValidUtf8(Context.Software) ? Context.Software : vcl::AnsiToUtf8(Context.Software));
  P.SetEXIF_Make(Text(d, 271));
  P.SetEXIF_Model(Text(d, 272));
  P.SetEXIF_DateTime(Text(d, 306));
  P.SetEXIF_Artist(Text(d, 315));
  for (int i = 0; i < 2; ++i) P.SetEXIF_WhitePoint(i, d.ReadRational(318, i, -1));
  for (int i = 0; i < 6; ++i) P.SetEXIF_PrimaryChromaticities(i, d.ReadRational(319, i, -1));
  for (int i = 0; i < 3; ++i) P.SetEXIF_YCbCrCoefficients(i, d.ReadRational(529, i, -1));
  P.SetEXIF_YCbCrPositioning(ToInt32(d.ReadInteger(531, 0, -1)));
  for (int i = 0; i < 6; ++i) P.SetEXIF_ReferenceBlackWhite(i, d.ReadRational(532, i, -1));
  P.SetEXIF_XPRating(ToInt32(d.ReadInteger(18246, 0, -1)));
  P.SetEXIF_Copyright(Text(d, 33432));
  P.SetEXIF_XPTitle(d.ReadWideString(40091));
  P.SetEXIF_XPComment(d.ReadWideString(40092));
  P.SetEXIF_XPAuthor(d.ReadWideString(40093));
  P.SetEXIF_XPKeywords(d.ReadWideString(40094));
  P.SetEXIF_XPSubject(d.ReadWideString(40095));

  const TBLTIFFIFDReader& e = Context.ExifIFD;
  // Both helpers read from the EXIF directory, not the image directory used above.
  auto integer = [&](uint16_t Tag, int64_t Index = 0, int64_t Def = -1) { return ToInt32(e.ReadInteger(Tag, Index, Def)); };
  auto rational = [&](uint16_t Tag, double Def = -1.0) { return e.ReadRational(Tag, 0, Def); };
  P.SetEXIF_ExposureTime(rational(33434));
  P.SetEXIF_FNumber(rational(33437));
  P.SetEXIF_ExposureProgram(integer(34850));
  P.SetEXIF_ISOSpeedRatings(0, integer(34855, 0, 0));
  P.SetEXIF_ISOSpeedRatings(1, integer(34855, 1, 0));
  P.SetEXIF_ExifVersion(Text(e, 36864));
  P.SetEXIF_DateTimeOriginal(Text(e, 36867));
  P.SetEXIF_DateTimeDigitized(Text(e, 36868));
  P.SetEXIF_CompressedBitsPerPixel(rational(37122, 0.0));
  P.SetEXIF_ShutterSpeedValue(rational(37377));
  P.SetEXIF_ApertureValue(rational(37378));
  // Brightness and exposure bias are signed, and -1 is an ordinary value for them, so absence
  // needs a number far outside their range.
  P.SetEXIF_BrightnessValue(rational(37379, -1000.0));
  P.SetEXIF_ExposureBiasValue(rational(37380, -1000.0));
  P.SetEXIF_MaxApertureValue(rational(37381, -1000.0));
  P.SetEXIF_SubjectDistance(rational(37382));
  P.SetEXIF_MeteringMode(integer(37383));
  P.SetEXIF_LightSource(integer(37384));
  P.SetEXIF_Flash(integer(37385));
  P.SetEXIF_FocalLength(rational(37386));
  // The tag may hold two, three or four numbers; the places it does not fill become -1. A circle
  // stored as 100, 80, 40 gives 100, 80, 40, -1.
  for (int i = 0; i < 4; ++i) P.SetEXIF_SubjectArea(i, integer(37396, i));
  P.SetEXIF_SubsecTime(Text(e, 37520));
  P.SetEXIF_SubsecTimeOriginal(Text(e, 37521));
  P.SetEXIF_SubsecTimeDigitized(Text(e, 37522));
  P.SetEXIF_FlashPixVersion(Text(e, 40960));
  P.SetEXIF_ColorSpace(integer(40961));
  P.SetEXIF_ExifImageWidth(integer(40962, 0, 0));
  P.SetEXIF_ExifImageHeight(integer(40963, 0, 0));
  P.SetEXIF_RelatedSoundFile(Text(e, 40964));
  P.SetEXIF_FocalPlaneXResolution(rational(41486));
  P.SetEXIF_FocalPlaneYResolution(rational(41487));
  P.SetEXIF_FocalPlaneResolutionUnit(integer(41488));
  P.SetEXIF_SubjectLocationX(integer(41492, 0));
  P.SetEXIF_SubjectLocationY(integer(41492, 1));
  P.SetEXIF_ExposureIndex(rational(41493));
  P.SetEXIF_SensingMethod(integer(41495));
  P.SetEXIF_FileSource(integer(41728));
  P.SetEXIF_SceneType(integer(41729));
  P.SetEXIF_ExposureMode(integer(41986));
  P.SetEXIF_WhiteBalance(integer(41987));
  P.SetEXIF_DigitalZoomRatio(rational(41988));
  P.SetEXIF_FocalLengthIn35mmFilm(integer(41989));
  P.SetEXIF_SceneCaptureType(integer(41990));
  P.SetEXIF_GainControl(integer(41991));
  P.SetEXIF_Contrast(integer(41992));
  P.SetEXIF_Saturation(integer(41993));
  P.SetEXIF_Sharpness(integer(41994));
  P.SetEXIF_SubjectDistanceRange(integer(41996));
  P.SetEXIF_ImageUniqueID(Text(e, 42016));
  P.SetEXIF_CameraOwnerName(Text(e, 42032));
  P.SetEXIF_BodySerialNumber(Text(e, 42033));
  P.SetEXIF_LensMake(Text(e, 42035));
  P.SetEXIF_LensModel(Text(e, 42036));
  P.SetEXIF_LensSerialNumber(Text(e, 42037));
  P.SetEXIF_Gamma(rational(42240));

  // Run without asking whether there is an EXIF directory, because both also reset what the
  // parameters held before.
  ReadUserComment(e, P);
  ReadMakerNote(e, P);

  if (Context.GpsIFD.NumTags > 0) ReadGPS(Context.GpsIFD, P);

  P.SetEXIF_InteropIndex(Text(Context.InteropIFD, 1));
  P.SetEXIF_InteropVersion(Text(Context.InteropIFD, 2));
}

}  // namespace bl
