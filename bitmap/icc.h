// ICC colour management: one colour profile (TBLICC) with its colour spaces
// and texts, transforms of pixel rows from its space to the space of a
// second profile, the built-in profiles, and the formulas of the default
// row converter that format readers reach through the settings.
//
// Transforms run through the colour-management stand-in (platform/cms):
// rows are packed into 16-bit colour records, translated in one call per
// row and unpacked. The CMYK <-> RGB converters the whole library uses are
// in bitmap/cmyk_conversion.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/color_rows.h"
#include "foundation/defs.h"
#include "platform/cms/cms.h"
#include "platform/rtl/objects.h"

namespace vcl {
class TStream;
}

namespace bl {

class TIOParams;
class TBLBaseBitmap;
class TBLBitmap;

// One ICC profile, held as its raw bytes. The profile is "valid" when the
// colour system opened it; damaged bytes stay loaded (Raw, RawLength) but
// invalid. The header and the desc and cprt tags are read for the colour
// spaces and texts, every read bounded by the bytes there are.
// A TBLICC serves one thread at a time.
class TBLICC : public vcl::TObject {
public:
  // UseLCMS is accepted and ignored: every profile goes through the one
  // colour system.
  explicit TBLICC(bool UseLCMS = false);
  ~TBLICC() override;
  TBLICC(const TBLICC&) = delete;
  TBLICC& operator=(const TBLICC&) = delete;

  // Every load clears first, then opens the new bytes. A null buffer or a
  // length of 0 or less leaves the profile empty.
  void LoadFromBuffer(const void* Buffer, int32_t BufferLen);
  // StandardICC: the profile is the rest of the stream (Size - Position
  // bytes). Otherwise a little-endian Int32 length comes first; a length
  // that is negative or larger than what remains raises vcl::EReadError
  // before anything is allocated, as does a profile of 2 GiB or more.
  void LoadFromStream(vcl::TStream& Stream, bool StandardICC = true);
  void LoadFromFile(const std::string& FileName);
  // Copies Source's bytes; an empty (or null) Source gives an empty profile.
  void Assign(const TBLICC* Source);
  void SaveToStream(vcl::TStream& Stream, bool StandardICC = true) const;
  void SaveToFile(const std::string& FileName) const;

  // Frees the transform, closes the profile and drops the bytes, the texts
  // and the colour spaces; IsApplied becomes false.
  void Clear();
  bool IsValid() const { return fMSProfile != nullptr; }
  bool IsTransforming() const { return fMSTransform != nullptr; }
  // Deleting an existing transform sets IsApplied.
  void FreeTransform();

  // Whether rows of InputFormat fit the profile's data colour space; true
  // for a profile without one.
  bool CheckTransform(TBLCMSColorSpace InputFormat) const;
  // Makes (or keeps) the transform from this profile to Destination. The
  // transform is always relative colorimetric with black-point
  // compensation at the best precision; Flags and Intent are only
  // remembered, and a transform is kept while the formats, Flags, Intent
  // and the destination profile stay the same.
  bool InitTransform(TBLICC* Destination, TBLCMSColorSpace InputFormat, int32_t Flags, int32_t Intent,
                     TBLCMSColorSpace OutputFormat);
  // Transforms one row of ImageWidth pixels. False when no transform can be
  // made, when the colour system refuses the layouts, or for an output
  // layout this routine does not write (blcmsRGB, blcmsCMYK6,
  // blcmsRGB48_SE, blcmsYCBCR); OutputBuffer is then left alone.
  bool Transform(TBLICC* Destination, TBLCMSColorSpace InputFormat, int32_t ImageWidth, void* OutputBuffer,
                 const void* InputBuffer, int32_t Flags, int32_t Intent, TBLCMSColorSpace OutputFormat);

  // Every row of a bitmap, into another bitmap or in place, and a whole
  // bitmap into a new pixel format.
  bool Apply(TBLBaseBitmap* SourceBitmap, TBLCMSColorSpace SourceFormat, int32_t Flags, int32_t Intent,
             TBLICC* DestinationProfile, TBLCMSColorSpace DestinationFormat, TBLBaseBitmap* DestinationBitmap);
  bool Apply2(TBLBaseBitmap* Bitmap, TBLCMSColorSpace SourceFormat, int32_t Flags, int32_t Intent,
              TBLICC* DestinationProfile, TBLCMSColorSpace DestinationFormat);
  bool ConvertBitmap(TBLBitmap* Bitmap, TBLPixelFormat DestPixelFormat, TBLICC* DestProfile);

  // The built-in profiles (see bitmap/profiles/SOURCES.md).
  void Assign_sRGBProfile();
  void Assign_AdobeRGB1998();
  void Assign_CMYKProfile();
  // No Lab or XYZ profiles are built in: these leave the profile empty.
  void Assign_LabProfile();
  void Assign_LabProfileFromTemp(int32_t TempK);
  void Assign_LabProfileD50();
  void Assign_XYZProfile();

  const uint8_t* Raw() const { return fRaw.empty() ? nullptr : fRaw.data(); }
  int32_t RawLength() const { return static_cast<int32_t>(fRaw.size()); }
  bool IsApplied() const { return fApplied; }
  cms::HTRANSFORM MSTransform() const { return fMSTransform; }
  const std::string& Copyright() const { return fCopyright; }
  const std::string& Description() const { return fDescription; }
  // The 4-character data colour space (header bytes 16-19) and profile
  // connection space (bytes 20-23), e.g. "RGB " and "XYZ ".
  const std::string& InputColorSpace() const { return fInputColorSpace; }
  const std::string& OutputColorSpace() const { return fOutputColorSpace; }

private:
  void Open();
  void ParseHeader();

  bool fUseLCMS = false;
  std::vector<uint8_t> fRaw;
  cms::HPROFILE fMSProfile = nullptr;
  bool fApplied = false;
  TBLCMSColorSpace fInputFormat = blcmsRGB;
  TBLCMSColorSpace fOutputFormat = blcmsRGB;
  uint32_t fIntent = 0;
  uint32_t fFlags = 0;
  cms::HTRANSFORM fMSTransform = nullptr;
  // The destination the current transform was made for.
  const TBLICC* fDestination = nullptr;
  cms::HPROFILE fDestinationProfile = nullptr;
  std::string fCopyright;
  std::string fDescription;
  std::string fInputColorSpace;
  std::string fOutputColorSpace;
};

// ConvertColorRow without profiles: the formulas it falls back on (see
// foundation/color_rows.h), for callers that have no parameters.
void ConvertColorRowByFormula(const void* InputBuffer, TBLCMSColorSpace InputFormat, void* OutputBuffer,
                              int32_t ImageWidth, TBLCMSColorSpace OutputFormat);

}  // namespace bl
