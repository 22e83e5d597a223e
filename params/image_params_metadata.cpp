// TIOParams: the EXIF group with its present-tag list, the XMP packet and
// the dictionary it is parsed into, and the DICOM accessors.
#include <cstring>

#include "foundation/text_helpers.h"
#include "params/image_params.h"
#include "params/image_params_internal.h"
#include "platform/rtl/sysutils.h"

namespace bl {

using namespace params_internal;

namespace {

constexpr const char* kTransferSyntaxes[] = {
    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",    "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
    "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.100"};

// The fields whose setters keep the present-tag list: tag number, value
// and the value that means absent.
struct TPresentTag {
  int32_t Tag;
  double Value;
  double Absent;
};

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
  return strnlen(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length)) == 4 &&
         std::memcmp(Data, "Exif", 4) == 0;
}

}  // namespace

std::string DicomCompressionToTransferSyntax(TBLDicomCompression Value) {
  return Value <= bldcMPEG ? kTransferSyntaxes[Value] : std::string();
}

// ---- EXIF ---------------------------------------------------------------

void TIOParams::UpdatePresentTag(int32_t Tag, bool Absent) {
  const int32_t at = fEXIF_Tags->IndexOf(Tag);
  if (Absent) {
    if (at >= 0) fEXIF_Tags->Delete(at);
  } else if (at < 0) {
    fEXIF_Tags->Add(Tag);
  }
}

void TIOParams::ResetEXIF() {
  fEXIF_Tags->Clear();
  fEXIF_Bitmap.reset();
  fEXIF = TIOEXIFFields{};
  fEXIF_MakerNote->Clear();
  for (int32_t i = 0; i < fJPEG_MarkerList->Count(); ++i) {
    if (fJPEG_MarkerList->GetMarkerType(i) == 225 &&
        IsEXIFMarker(fJPEG_MarkerList->GetMarkerData(i), fJPEG_MarkerList->GetMarkerLength(i))) {
      fJPEG_MarkerList->DeleteMarker(i);
      break;
    }
  }
}

void CopyEXIFParams(const TIOParams& Source, TIOParams& Dest, bool CopyBitmap) {
  if (&Source == &Dest) return;
  Dest.fEXIF_Tags->Assign(Source.fEXIF_Tags.get());
  if (CopyBitmap) Dest.fEXIF_Bitmap = CloneBitmap(Source.fEXIF_Bitmap.get());
  Dest.fEXIF = Source.fEXIF;
  Dest.SetEXIF_Orientation(Source.fEXIF.Orientation);
  // As their setters would: the list follows the values.
  for (const TPresentTag& t : PresentTags(Source.fEXIF)) Dest.UpdatePresentTag(t.Tag, t.Value == t.Absent);
  Dest.fEXIF_MakerNote->Assign(Source.fEXIF_MakerNote.get());
}

// ---- XMP and the dictionary ---------------------------------------------

TBLDictionary* TIOParams::Dict() {
  if (fPendingXMPMerge && !fXMP_Info.empty()) {
    fPendingXMPMerge = false;
    auto xmp = std::make_unique<TBLDictionary>();
    xmp->Parse(fXMP_Info);
    if (!xmp->IsEmpty()) fDict->Insert("XMP", std::move(xmp));
  }
  return fDict.get();
}

void TIOParams::SetXMP_Info(const std::string& Value) {
  if (Value == fXMP_Info) return;
  fXMP_Info = Value;
  if (!Value.empty()) {
    fPendingXMPMerge = true;
    return;
  }
  fPendingXMPMerge = false;
  if (auto* xmp = dynamic_cast<TBLDictionary*>(fDict->Get("XMP", true, true))) xmp->Clear();
}

// ---- DICOM --------------------------------------------------------------

TBLDicomTags* TIOParams::DICOM_Tags() {
  if (!fDICOM_Tags) {
    fDICOM_Tags = std::make_unique<TBLDicomTags>();
    fDICOM_Tags->SetTagString(0x0002, 0x0010, DicomCompressionToTransferSyntax(fDICOM.Compression), true);
  }
  return fDICOM_Tags.get();
}

TBLDicomCompression TIOParams::DICOM_Compression() const {
  if (!fDICOM_Tags) return fDICOM.Compression;
  const std::string syntax = vcl::Trim(fDICOM_Tags->GetTagString(0x0002, 0x0010));
  for (int i = bldcUncompressed_Implicit; i <= bldcMPEG; ++i)
    if (syntax == kTransferSyntaxes[i]) return static_cast<TBLDicomCompression>(i);
  return fDICOM.Compression;
}

void TIOParams::SetDICOM_Compression(TBLDicomCompression Value) {
  fDICOM.Compression = Value;
  if (fDICOM_Tags) fDICOM_Tags->SetTagString(0x0002, 0x0010, DicomCompressionToTransferSyntax(Value), true);
}

namespace {

int32_t IntegerElement(const TBLDicomTags& Tags, uint16_t Group, uint16_t Element) {
  return vcl::StrToIntDef(vcl::Trim(Tags.GetTagString(Group, Element)), 0);
}

}  // namespace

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
  const std::string rate = vcl::IntToStr(RoundToInt32(1000.0 / Value));
  if (IntegerElement(tags, 0x0018, 0x0040) > 0) tags.SetTagString(0x0018, 0x0040, rate, true);
  if (IntegerElement(tags, 0x0008, 0x2144) > 0) tags.SetTagString(0x0008, 0x2144, rate, true);
  tags.SetTagString(0x0018, 0x1063, FloatToStrPoint(Value), true);
}

}  // namespace bl
