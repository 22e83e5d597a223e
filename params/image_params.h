// The parameters of one image: everything that describes it apart from its
// pixels. Size, bit depth, resolution and palette, the load and save
// options of every format, and the metadata (EXIF with GPS, IPTC, XMP, ICC
// profiles, JPEG markers, DICOM data elements, annotations, comments).
// Every format reader fills a TIOParams and every writer reads one; the
// I/O component and a bitmap can each own one.
//
// Properties are accessors: Name() reads, SetName(v) writes. Most read and
// write their field; those that keep other fields in step are written out
// below. Enumerations keep their ordinals: the stream form of the
// parameters stores them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/file_types.h"
#include "foundation/containers.h"
#include "foundation/defs.h"
#include "foundation/dictionary.h"
#include "foundation/settings.h"
#include "params/annotations.h"
#include "params/dicom_tags.h"
#include "params/metadata.h"
#include "params/pdf_info.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/sets.h"
#include "platform/rtl/streams.h"

namespace bl {

class TPelmoraIO;

// ---- Enumerations of the format options --------------------------------

enum TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED, ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX, ioTIFF_LZW,
  ioTIFF_OLDJPEG, ioTIFF_JPEG, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_DEFLATE, ioTIFF_UNKNOWN
};
enum TIOTIFFPhotometInterpret : uint8_t {
  ioTIFF_WHITEISZERO, ioTIFF_BLACKISZERO, ioTIFF_RGB, ioTIFF_RGBPALETTE, ioTIFF_TRANSPMASK, ioTIFF_CMYK,
  ioTIFF_YCBCR, ioTIFF_CIELAB
};
enum TIOJPEGColorspace : uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };
enum TBLGIFAction : uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
enum TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOJ2000ScalableBy : uint8_t { ioJ2000_Rate, ioJ2000_Resolution };
enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIOBMPVersion : uint8_t { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2, ioBMP_V3, ioBMP_V4, ioBMP_V5 };
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOICOFormat : uint8_t { blifICO, blifPNG };
enum TIOPNGFilter : uint8_t {
  ioPNG_FILTER_NONE, ioPNG_FILTER_SUB, ioPNG_FILTER_PAETH, ioPNG_FILTER_UP, ioPNG_FILTER_AVG, ioPNG_FILTER_ALL
};
enum TIOBMPRAWChannelOrder : uint8_t { coRGB, coBGR };
enum TIOBMPRAWPlanes : uint8_t { plInterleaved, plPlanar };
enum TIOBMPRAWDataFormat : uint8_t { dfBinary, dfTextDecimal, dfTextHex };
enum TIOPSCompression : uint8_t { ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };
enum TIOPDFCompression : uint8_t { ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_G3FAX2D, ioPDF_JPEG, ioPDF_LZW };
enum TIOPDFImageOption : uint8_t { blpioShrinkOnly, blpioCentered };
using TIOPDFImageOptions = vcl::TSet<TIOPDFImageOption>;
// The highlight modes of the camera-RAW decoder, clipping first.
enum TBLRAWHighlight : uint8_t { blRAWHighlightClip, blRAWHighlightUnclip, blRAWHighlightBlend, blRAWHighlightRebuild };
enum TBLRAWOutputColorSpace : uint8_t { blrcsRAW, blrcsSRGB, blrcsADOBE, blrcsWIDE, blrcsPROPHOTO, blrcsXYZ };
// DICOM transfer syntaxes a writer can use.
enum TBLDicomCompression : uint8_t {
  bldcUncompressed_Implicit, bldcUncompressed, bldcUncompressed_BE, bldcRLE, bldcLSJPEG1, bldcLSJPEG2, bldcJPEG,
  bldcJPEG12Bit, bldcJPEG2000, bldcLosslessJPEG2000, bldcMPEG
};
// The transfer-syntax UID of a compression ("" for a value outside the list).
std::string DicomCompressionToTransferSyntax(TBLDicomCompression Value);

enum TBLDpiAction : uint8_t { dpiResetToDefault, dpiCheckValidity };

struct TIOICOSize {
  int32_t cx = 0;
  int32_t cy = 0;
  constexpr bool operator==(const TIOICOSize&) const = default;
};
using TIOICOSizes = std::array<TIOICOSize, 32>;
using TIOICOBitCount = std::array<int32_t, 32>;

// ---- The EXIF group -----------------------------------------------------

// The EXIF and GPS fields with the values ResetEXIF gives them (the value
// that means "absent").
struct TIOEXIFFields {
  bool HasEXIFData = false;
  int32_t Orientation = 0;
  std::string ImageDescription, Make, Model, Software, Artist, DateTime, Copyright;
  double XResolution = 0, YResolution = 0;
  int32_t ResolutionUnit = 0;
  std::array<double, 2> WhitePoint{-1, -1};
  std::array<double, 6> PrimaryChromaticities{-1, -1, -1, -1, -1, -1};
  std::array<double, 3> YCbCrCoefficients{-1, -1, -1};
  std::array<double, 6> ReferenceBlackWhite{-1, -1, -1, -1, -1, -1};
  int32_t YCbCrPositioning = -1;
  double ExposureTime = -1;
  double FNumber = -1;
  int32_t ExposureProgram = -1;
  std::array<int32_t, 2> ISOSpeedRatings{0, 0};
  std::string ExifVersion, DateTimeOriginal, DateTimeDigitized, SubsecTime, SubsecTimeOriginal,
      SubsecTimeDigitized, FlashPixVersion, RelatedSoundFile;
  double CompressedBitsPerPixel = 0;
  double ShutterSpeedValue = -1;
  double ApertureValue = -1;
  double BrightnessValue = -1000;
  double ExposureBiasValue = -1000;
  double MaxApertureValue = -1000;
  double SubjectDistance = -1;
  int32_t MeteringMode = -1;
  int32_t LightSource = -1;
  int32_t Flash = -1;
  double FocalLength = -1;
  int32_t ColorSpace = -1;
  int32_t ExifImageWidth = 0;
  int32_t ExifImageHeight = 0;
  double FocalPlaneXResolution = -1;
  double FocalPlaneYResolution = -1;
  int32_t FocalPlaneResolutionUnit = -1;
  double ExposureIndex = -1;
  int32_t SensingMethod = -1;
  int32_t FileSource = -1;
  int32_t SceneType = -1;
  std::string UserComment;  // UTF-8
  std::string UserCommentCode;
  int32_t XPRating = -1;
  std::string XPTitle, XPComment, XPAuthor, XPKeywords, XPSubject;  // UTF-8
  int32_t ExposureMode = -1, WhiteBalance = -1;
  double DigitalZoomRatio = -1;
  int32_t FocalLengthIn35mmFilm = -1, SceneCaptureType = -1, GainControl = -1, Contrast = -1, Saturation = -1,
          Sharpness = -1, SubjectDistanceRange = -1;
  std::string ImageUniqueID, InteropIndex, InteropVersion, CameraOwnerName, BodySerialNumber, LensMake, LensModel,
      LensSerialNumber;
  double Gamma = -1;
  std::array<int32_t, 4> SubjectArea{-1, -1, -1, -1};
  int32_t SubjectLocationX = -1, SubjectLocationY = -1;

  std::string GPSVersionID, GPSLatitudeRef, GPSLongitudeRef, GPSAltitudeRef, GPSSatellites, GPSStatus,
      GPSMeasureMode, GPSSpeedRef, GPSTrackRef, GPSImgDirectionRef, GPSMapDatum, GPSDestLatitudeRef,
      GPSDestLongitudeRef, GPSDestBearingRef, GPSDestDistanceRef, GPSDateStamp;
  double GPSLatitudeDegrees = 0, GPSLatitudeMinutes = 0, GPSLatitudeSeconds = 0;
  double GPSLongitudeDegrees = 0, GPSLongitudeMinutes = 0, GPSLongitudeSeconds = 0;
  double GPSDestLatitudeDegrees = 0, GPSDestLatitudeMinutes = 0, GPSDestLatitudeSeconds = 0;
  double GPSDestLongitudeDegrees = 0, GPSDestLongitudeMinutes = 0, GPSDestLongitudeSeconds = 0;
  double GPSAltitude = 0, GPSTimeStampHour = 0, GPSTimeStampMinute = 0, GPSTimeStampSecond = 0, GPSDOP = 0,
         GPSSpeed = 0, GPSTrack = 0, GPSImgDirection = 0, GPSDestBearing = 0, GPSDestDistance = 0;
};

// ---- Accessor helpers ---------------------------------------------------

// A property that reads and writes a member of one of the field groups.
#define BL_PARAM(Group, Type, Name)                            \
  Type Group##_##Name() const { return f##Group.Name; }        \
  void Set##Group##_##Name(Type Value) { f##Group.Name = Value; }
#define BL_PARAM_REF(Group, Type, Name)                            \
  const Type& Group##_##Name() const { return f##Group.Name; }     \
  void Set##Group##_##Name(const Type& Value) { f##Group.Name = Value; }
// An EXIF property; the _TAG form keeps the present-tag list.
#define BL_EXIF(Type, Name)                                   \
  Type EXIF_##Name() const { return fEXIF.Name; }             \
  void SetEXIF_##Name(Type Value) { fEXIF.Name = Value; }
#define BL_EXIF_REF(Type, Name)                                     \
  const Type& EXIF_##Name() const { return fEXIF.Name; }            \
  void SetEXIF_##Name(const Type& Value) { fEXIF.Name = Value; }
#define BL_EXIF_TAG(Type, Name, Tag, Absent)                  \
  Type EXIF_##Name() const { return fEXIF.Name; }             \
  void SetEXIF_##Name(Type Value) {                           \
    fEXIF.Name = Value;                                       \
    UpdatePresentTag(Tag, Value == (Absent));                 \
  }
// A GPS value whose every value is a real one: setting it marks its GPS
// tag held in the present-tag list.
#define BL_EXIF_GPS(Type, Name, Tag)                          \
  Type EXIF_##Name() const { return fEXIF.Name; }             \
  void SetEXIF_##Name(Type Value) {                           \
    fEXIF.Name = Value;                                       \
    SetEXIF_GPSHeld(Tag, true);                               \
  }
// GPS tags in the present-tag list are kept apart from the EXIF tags
// (16-bit numbers) by this offset.
constexpr int32_t kEXIFGPSTagBase = 0x10000;
// An indexed EXIF property: reads outside the range give the absent
// value, writes outside it are ignored.
#define BL_EXIF_INDEXED(Type, Name, Absent)                                            \
  Type EXIF_##Name(int32_t Index) const {                                              \
    const auto at = static_cast<size_t>(Index);                                        \
    return Index >= 0 && at < fEXIF.Name.size() ? fEXIF.Name[at] : Type(Absent);       \
  }                                                                                    \
  void SetEXIF_##Name(int32_t Index, Type Value) {                                     \
    const auto at = static_cast<size_t>(Index);                                        \
    if (Index >= 0 && at < fEXIF.Name.size()) fEXIF.Name[at] = Value;                  \
  }

class TIOParams : public vcl::TObject {
public:
  // Keeps AttachTo when it is a TPelmoraIO or a TBLBitmap (else nothing),
  // creates the owned containers and runs SetDefaultParams.
  explicit TIOParams(vcl::TObject* AttachTo = nullptr);
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;
  ~TIOParams() override;

  // ---- Attachment ----
  vcl::TObject* AttachedTo() const { return fAttachedTo; }
  // The owning I/O component; nullptr when there is none.
  TPelmoraIO* PelmoraIO() const;
  // The owning bitmap, or the owning I/O component's bitmap.
  TBLBitmap* BLBitmap() const;

  // ---- Bulk operations ----
  // Every field back to its default, in seven ordered steps (see the .cpp).
  void SetDefaultParams();
  // Clears the kinds of metadata in ResetItems; an empty set clears all.
  void ResetInfo(TBLMetaInfoItems ResetItems = {});
  // The kinds of metadata present. Asking never creates a container.
  TBLMetaInfoItems ContainsInfo() const;
  // The kinds files of FileType can carry.
  TBLMetaInfoItems SupportsInfo() const { return SupportedMetaInfo(fFileType); }
  // A copy of everything: fields, containers (deep) and the EXIF group.
  // Nothing for a null Source or for itself.
  void Assign(const TIOParams* Source);
  // Only the save options; IncludePDFInfo adds the PDF page layout.
  void AssignCompressionInfo(const TIOParams* Source, bool IncludePDFInfo);
  void UpdateBitDepth(TBLPixelFormat PixelFormat, TIOFileType OutputFileType);
  void AssignPixelFormat(TBLPixelFormat PixelFormat);
  // Prepares a load for display at DisplayWidth x DisplayHeight (0 or less
  // for the full image).
  void OptimizeLoadingParams(int32_t DisplayWidth, int32_t DisplayHeight, bool AllowThumbnails);
  // XRes and YRes become DpiX and DpiY (-1 leaves one); values below 2
  // take the settings' defaults; the EXIF resolutions follow, converted
  // to EXIF_ResolutionUnit.
  void UpdateDpi(double XRes, double YRes);
  void UpdateDpi(TBLDpiAction Action);
  void SetBLNInfo(int32_t Version, int32_t LayerCount);

  // Read only the parameters of an image into this object, through a
  // temporary I/O component: these parameters go in and come back out
  // whatever the result.
  bool Read(const std::string& FileName, TIOFileType Format);
  bool Read(const std::string& FileName, bool bUseExtension);
  bool Read(vcl::TStream& Stream, TIOFileType Format);
  bool Read(const void* Buffer, int32_t BufferSize, TIOFileType Format);

  // ---- Colour map ----
  const TRGB* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  TRGB* ColorMap() { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int32_t ColorMapCount() const { return fColorMapCount; }
  // cnt entries, copied from SourceMap when given (else zeros); a count of
  // 0 or less leaves no map.
  void InitColorMap(int32_t cnt, const TRGB* SourceMap);
  void FreeColorMap();

  // ---- Common fields ----
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& Value) { fFilename = Value; }
  TIOFileType FileType() const { return fFileType; }
  void SetFileType(TIOFileType Value) { fFileType = Value; }
  int32_t BitsPerSample() const { return fBitsPerSample; }
  void SetBitsPerSample(int32_t Value) { fBitsPerSample = Value; }
  int32_t SamplesPerPixel() const { return fSamplesPerPixel; }
  void SetSamplesPerPixel(int32_t Value) { fSamplesPerPixel = Value; }
  int32_t Width() const { return fWidth; }
  // Also LoadToWidth.
  void SetWidth(int32_t Value);
  int32_t Height() const { return fHeight; }
  // Also LoadToHeight.
  void SetHeight(int32_t Value);
  bool AutoScaleImport() const { return fAutoScaleImport; }
  void SetAutoScaleImport(bool Value) { fAutoScaleImport = Value; }
  int32_t LoadToWidth() const { return fLoadToWidth; }
  void SetLoadToWidth(int32_t Value) { fLoadToWidth = Value; }
  int32_t LoadToHeight() const { return fLoadToHeight; }
  void SetLoadToHeight(int32_t Value) { fLoadToHeight = Value; }
  int32_t DpiX() const { return fDpiX; }
  void SetDpiX(int32_t Value) { UpdateDpi(Value, -1); }
  int32_t DpiY() const { return fDpiY; }
  void SetDpiY(int32_t Value) { UpdateDpi(-1, Value); }
  // Both resolutions.
  void SetDpi(int32_t Value) { UpdateDpi(Value, Value); }
  bool NativePixelFormat() const { return fNativePixelFormat; }
  void SetNativePixelFormat(bool Value) { fNativePixelFormat = Value; }
  bool GetMetaData() const { return fGetMetaData; }
  void SetGetMetaData(bool Value) { fGetMetaData = Value; }
  bool IsResource() const { return fIsResource; }
  void SetIsResource(bool Value) { fIsResource = Value; }
  int32_t ImageIndex() const { return fImageIndex; }
  // Also the TIFF, GIF, ICO and CUR indexes.
  void SetImageIndex(int32_t Value);
  int32_t ImageCount() const { return fImageCount; }
  // Also the TIFF, GIF, AVI and media-file counts.
  void SetImageCount(int32_t Value);
  // The frame delay in ms, kept in the field of the file type's format.
  int32_t ImageDelayTime();
  void SetImageDelayTime(int32_t Value);
  bool GetThumbnail() const { return fGetThumbnail; }
  // Also JPEG_GetExifThumbnail, RAW_GetExifThumbnail and BLN_GetThumbnail.
  void SetGetThumbnail(bool Value);
  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  // Also TIFF_ and JPEG_EnableAdjustOrientation.
  void SetEnableAdjustOrientation(bool Value);
  int32_t OriginalWidth() const { return fOriginalWidth; }
  void SetOriginalWidth(int32_t Value) { fOriginalWidth = Value; }
  int32_t OriginalHeight() const { return fOriginalHeight; }
  void SetOriginalHeight(int32_t Value) { fOriginalHeight = Value; }
  int32_t JPEG_OriginalWidth() const { return fOriginalWidth; }
  int32_t JPEG_OriginalHeight() const { return fOriginalHeight; }
  // A fraction 0..1; the JPEG, DICOM and TIFF JPEG qualities follow
  // (Round(Value x 100)).
  double ImageQuality() const { return fImageQuality; }
  void SetImageQuality(double Value);
  double HDP_ImageQuality() const { return fImageQuality; }
  void SetHDP_ImageQuality(double Value) { SetImageQuality(Value); }
  bool Lossless() const { return fLossless; }
  void SetLossless(bool Value) { fLossless = Value; }
  bool HDP_Lossless() const { return fLossless; }
  void SetHDP_Lossless(bool Value) { fLossless = Value; }
  const TBLWicCodecInfo& WIC_CodecInfo() const { return fWIC_CodecInfo; }
  void SetWIC_CodecInfo(const TBLWicCodecInfo& Value) { fWIC_CodecInfo = Value; }

  // The free-form metadata tree. A pending XMP packet is parsed into it
  // under "XMP" first.
  TBLDictionary* Dict();
  // The raw XMP packet. A new non-empty packet marks it pending for Dict;
  // an empty one clears the mark and empties the "XMP" dictionary.
  const std::string& XMP_Info() const { return fXMP_Info; }
  void SetXMP_Info(const std::string& Value);
  bool PendingXMPMerge() const { return fPendingXMPMerge; }

  // ---- TIFF ----
  BL_PARAM(TIFF, TIOTIFFCompression, Compression)
  int32_t TIFF_ImageIndex() const { return fTIFF.ImageIndex; }
  void SetTIFF_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  BL_PARAM(TIFF, int32_t, SubIndex)
  int32_t TIFF_ImageCount() const { return fTIFF.ImageCount; }
  void SetTIFF_ImageCount(int32_t Value) { SetImageCount(Value); }
  BL_PARAM(TIFF, TIOTIFFPhotometInterpret, PhotometInterpret)
  BL_PARAM(TIFF, int32_t, PlanarConf)
  BL_PARAM(TIFF, int32_t, NewSubfileType)
  BL_PARAM(TIFF, int32_t, XPos)
  BL_PARAM(TIFF, int32_t, YPos)
  BL_PARAM(TIFF, int32_t, GetTile)
  BL_PARAM_REF(TIFF, std::string, DocumentName)
  BL_PARAM_REF(TIFF, std::string, ImageDescription)
  BL_PARAM_REF(TIFF, std::string, PageName)
  BL_PARAM(TIFF, int32_t, PageNumber)
  BL_PARAM(TIFF, int32_t, PageCount)
  int32_t TIFF_Orientation() const { return fTIFF.Orientation; }
  // Also EXIF_Orientation.
  void SetTIFF_Orientation(int32_t Value);
  BL_PARAM(TIFF, bool, EnableAdjustOrientation)
  BL_PARAM(TIFF, int32_t, JPEGQuality)
  BL_PARAM(TIFF, TIOJPEGColorspace, JPEGColorSpace)
  BL_PARAM(TIFF, int32_t, ZIPCompression)
  BL_PARAM(TIFF, int32_t, StripCount)
  BL_PARAM(TIFF, int32_t, FillOrder)
  BL_PARAM(TIFF, TIOByteOrder, ByteOrder)
  BL_PARAM_REF(TIFF, std::vector<uint8_t>, PhotoshopImageResources)
  // The Photoshop layer data; nullptr when none. The setter takes it.
  vcl::TStream* TIFF_PhotoshopImageSourceData() const { return fTIFF_PhotoshopImageSourceData.get(); }
  void SetTIFF_PhotoshopImageSourceData(std::unique_ptr<vcl::TStream> Value) {
    fTIFF_PhotoshopImageSourceData = std::move(Value);
  }
  BL_PARAM(TIFF, bool, BigTIFF)
  BL_PARAM(TIFF, bool, Normalize32fImages)

  // ---- GIF ----
  BL_PARAM_REF(GIF, std::string, Version)
  int32_t GIF_ImageIndex() const { return fGIF.ImageIndex; }
  void SetGIF_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  int32_t GIF_ImageCount() const { return fGIF.ImageCount; }
  void SetGIF_ImageCount(int32_t Value) { SetImageCount(Value); }
  BL_PARAM(GIF, int32_t, XPos)
  BL_PARAM(GIF, int32_t, YPos)
  BL_PARAM(GIF, int32_t, DelayTime)
  BL_PARAM(GIF, bool, FlagTranspColor)
  BL_PARAM(GIF, TRGB, TranspColor)
  BL_PARAM(GIF, bool, Interlaced)
  BL_PARAM(GIF, int32_t, WinWidth)
  BL_PARAM(GIF, int32_t, WinHeight)
  BL_PARAM(GIF, TRGB, Background)
  BL_PARAM(GIF, int32_t, Ratio)
  vcl::TStringList* GIF_Comments() const { return fGIF_Comments.get(); }
  BL_PARAM(GIF, TBLGIFAction, Action)
  BL_PARAM(GIF, bool, RAWLoad)

  // ---- JPEG ----
  BL_PARAM(JPEG, TIOJPEGColorspace, ColorSpace)
  BL_PARAM(JPEG, int32_t, Quality)
  BL_PARAM(JPEG, TIOJPEGDctMethod, DCTMethod)
  BL_PARAM(JPEG, TIOJPEGCromaSubsampling, CromaSubsampling)
  BL_PARAM(JPEG, bool, OptimalHuffman)
  BL_PARAM(JPEG, int32_t, Smooth)
  BL_PARAM(JPEG, bool, Progressive)
  BL_PARAM(JPEG, TIOJPEGScale, Scale)
  BL_PARAM(JPEG, int32_t, Scale_Used)
  TBLMarkerList* JPEG_MarkerList() const { return fJPEG_MarkerList.get(); }
  int32_t JPEG_WarningTot() const { return fJPEG_WarningTot; }
  void SetJPEG_WarningTot(int32_t Value) { fJPEG_WarningTot = Value; }
  int32_t JPEG_WarningCode() const { return fJPEG_WarningCode; }
  void SetJPEG_WarningCode(int32_t Value) { fJPEG_WarningCode = Value; }
  BL_PARAM(JPEG, bool, EnableAdjustOrientation)
  bool JPEG_GetExifThumbnail() const { return fJPEG.GetExifThumbnail; }
  // Also GetThumbnail.
  void SetJPEG_GetExifThumbnail(bool Value);

  // ---- JPEG 2000 ----
  BL_PARAM(J2000, TIOJ2000ColorSpace, ColorSpace)
  BL_PARAM(J2000, double, Rate)
  BL_PARAM(J2000, TIOJ2000ScalableBy, ScalableBy)
  BL_PARAM(J2000, int32_t, SubSamplingH)
  BL_PARAM(J2000, int32_t, SubSamplingV)
  BL_PARAM(J2000, int32_t, Reduce)
  BL_PARAM(J2000, double, Quality)

  // ---- PCX, BMP, ICO, CUR ----
  BL_PARAM(PCX, int32_t, Version)
  BL_PARAM(PCX, TIOPCXCompression, Compression)
  BL_PARAM(BMP, TIOBMPVersion, Version)
  BL_PARAM(BMP, TIOBMPCompression, Compression)
  BL_PARAM(BMP, bool, HandleTransparency)
  int32_t ICO_ImageIndex() const { return fICO.ImageIndex; }
  void SetICO_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  BL_PARAM(ICO, TRGB, Background)
  BL_PARAM(ICO, TIOICOFormat, Format)
  BL_PARAM_REF(ICO, TIOICOSizes, Sizes)
  TIOICOSizes& ICO_Sizes() { return fICO.Sizes; }
  BL_PARAM_REF(ICO, TIOICOBitCount, BitCount)
  TIOICOBitCount& ICO_BitCount() { return fICO.BitCount; }
  int32_t CUR_ImageIndex() const { return fCUR.ImageIndex; }
  void SetCUR_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  BL_PARAM(CUR, TRGB, Background)
  BL_PARAM(CUR, int32_t, XHotSpot)
  BL_PARAM(CUR, int32_t, YHotSpot)

  // ---- PNG ----
  BL_PARAM(PNG, bool, Interlaced)
  BL_PARAM(PNG, TRGB, Background)
  BL_PARAM(PNG, TIOPNGFilter, Filter)
  BL_PARAM(PNG, int32_t, Compression)
  // Text chunks: key and value at the same index.
  vcl::TStringList* PNG_TextKeys() const { return fPNG_TextKeys.get(); }
  vcl::TStringList* PNG_TextValues() const { return fPNG_TextValues.get(); }
  vcl::TStringList* PNG_Chunks() const { return fPNG_Chunks.get(); }

  // ---- TGA, PXM ----
  BL_PARAM(TGA, int32_t, XPos)
  BL_PARAM(TGA, int32_t, YPos)
  BL_PARAM(TGA, bool, Compressed)
  BL_PARAM_REF(TGA, std::string, Descriptor)
  BL_PARAM_REF(TGA, std::string, Author)
  BL_PARAM_REF(TGA, std::string, ImageName)
  BL_PARAM(TGA, vcl::TDateTime, Date)
  BL_PARAM(TGA, TRGB, Background)
  BL_PARAM(TGA, double, AspectRatio)
  BL_PARAM(TGA, double, Gamma)
  BL_PARAM(TGA, bool, GrayLevel)
  vcl::TStringList* PXM_Comments() const { return fPXM_Comments.get(); }

  // ---- PSD ----
  BL_PARAM(PSD, bool, LoadLayers)
  BL_PARAM(PSD, bool, ReplaceLayers)
  BL_PARAM(PSD, bool, HasPremultipliedAlpha)
  BL_PARAM(PSD, bool, HasMergedImage)
  BL_PARAM(PSD, bool, LargeDocumentFormat)
  BL_PARAM_REF(PSD, std::string, SelectLayer)

  // ---- Headerless raw pixels ----
  BL_PARAM(BMPRAW, TIOBMPRAWChannelOrder, ChannelOrder)
  BL_PARAM(BMPRAW, TIOBMPRAWPlanes, Planes)
  BL_PARAM(BMPRAW, int32_t, RowAlign)
  BL_PARAM(BMPRAW, int32_t, HeaderSize)
  BL_PARAM(BMPRAW, TIOBMPRAWDataFormat, DataFormat)

  // ---- Video and media files ----
  int32_t AVI_FrameCount() const { return fAVI_FrameCount; }
  void SetAVI_FrameCount(int32_t Value) { SetImageCount(Value); }
  double AVI_FrameDelayTime() const { return fAVI_FrameDelayTime; }
  void SetAVI_FrameDelayTime(double Value) { fAVI_FrameDelayTime = Value; }
  int32_t MEDIAFILE_FrameCount() const { return fMEDIAFILE_FrameCount; }
  void SetMEDIAFILE_FrameCount(int32_t Value) { SetImageCount(Value); }
  double MEDIAFILE_FrameDelayTime() const { return fMEDIAFILE_FrameDelayTime; }
  void SetMEDIAFILE_FrameDelayTime(double Value) { fMEDIAFILE_FrameDelayTime = Value; }

  // ---- Layers files and SVG ----
  int32_t BLN_LayerCount() const { return fBLN.LayerCount; }
  int32_t BLN_Version() const { return fBLN.Version; }
  BL_PARAM(BLN, int32_t, SaveAsVersion)
  BL_PARAM(BLN, int32_t, Compression)
  BL_PARAM_REF(BLN, std::string, Description)
  BL_PARAM(BLN, bool, GetThumbnail)
  BL_PARAM(BLN, bool, StoreBackground)
  BL_PARAM(SVG, TIOFileType, ImageCompression)
  BL_PARAM_REF(SVG, std::string, Title)
  BL_PARAM(SVG, int32_t, TagCount)

  // ---- DICOM ----
  // Created on first use, with DICOM_Compression written into it.
  TBLDicomTags* DICOM_Tags();
  bool DICOM_Tags_Assigned() const { return fDICOM_Tags != nullptr; }
  BL_PARAM(DICOM, double, WindowCenterOffset)
  BL_PARAM(DICOM, TBLDicomRange, Range)
  // From the transfer syntax (0002,0010) when the list exists and names
  // one; else the field. Writing also sets that element.
  TBLDicomCompression DICOM_Compression() const;
  void SetDICOM_Compression(TBLDicomCompression Value);
  // The frame time in ms from (0018,0040), (0008,2144) or (0018,1063);
  // both create the element list.
  double DICOM_FrameTime();
  void SetDICOM_FrameTime(double Value);
  BL_PARAM(DICOM, bool, ContainsImage)
  BL_PARAM(DICOM, int32_t, JPEGQuality)
  BL_PARAM(DICOM, double, J2000Rate)
  BL_PARAM(DICOM, double, RescaleIntercept)
  BL_PARAM(DICOM, double, RescaleSlope)
  BL_PARAM(DICOM, double, WindowCenter)
  BL_PARAM(DICOM, double, WindowWidth)
  BL_PARAM(DICOM, bool, RangeAdjusted)

  // ---- PostScript and PDF ----
  BL_PARAM(PS, int32_t, PaperWidth)
  BL_PARAM(PS, int32_t, PaperHeight)
  BL_PARAM(PS, TIOPSCompression, Compression)
  BL_PARAM_REF(PS, std::string, Title)
  BL_PARAM(PDF, int32_t, PaperWidth)
  BL_PARAM(PDF, int32_t, PaperHeight)
  BL_PARAM(PDF, int32_t, PageMargin)
  BL_PARAM(PDF, TIOPDFImageOptions, ImageOptions)
  BL_PARAM(PDF, TIOPDFCompression, Compression)
  BL_PARAM_REF(PDF, std::string, Title)
  BL_PARAM_REF(PDF, std::string, Author)
  BL_PARAM_REF(PDF, std::string, Subject)
  BL_PARAM_REF(PDF, std::string, Keywords)
  BL_PARAM_REF(PDF, std::string, Creator)
  BL_PARAM_REF(PDF, std::string, Producer)
  BL_PARAM_REF(PDF, std::string, CreateDate)
  BL_PARAM_REF(PDF, std::string, ModifyDate)
  BL_PARAM_REF(PDF, std::string, FileVersion)

  // ---- Camera RAW ----
  BL_PARAM(RAW, bool, HalfSize)
  BL_PARAM(RAW, double, Gamma)
  BL_PARAM(RAW, double, GammaToeSlope)
  BL_PARAM(RAW, double, Bright)
  BL_PARAM(RAW, bool, AutoBright)
  BL_PARAM(RAW, TBLRAWHighlight, Highlight)
  BL_PARAM(RAW, double, RedScale)
  BL_PARAM(RAW, double, BlueScale)
  BL_PARAM(RAW, TBLRAWInterpolation, Interpolation)
  BL_PARAM(RAW, bool, QuickInterpolate)
  BL_PARAM(RAW, bool, UseAutoWB)
  BL_PARAM(RAW, bool, UseCameraWB)
  BL_PARAM(RAW, bool, FourColorRGB)
  BL_PARAM(RAW, TBLRAWOutputColorSpace, OutputColorSpace)
  BL_PARAM(RAW, bool, GetEmbeddedJpeg)
  BL_PARAM(RAW, int32_t, EmbeddedJpegMinWidth)
  BL_PARAM(RAW, int32_t, EmbeddedJpegMinHeight)
  BL_PARAM(RAW, TBLRAWEmbeddedJpegLoading, EmbeddedJpegLoading)
  // Indexes 0 to 3; reads outside give 0, writes outside are ignored.
  double RAW_UserWhiteBalance(int32_t Index) const;
  void SetRAW_UserWhiteBalance(int32_t Index, double Value);
  BL_PARAM_REF(RAW, std::string, Camera)
  BL_PARAM(RAW, bool, GetExifThumbnail)
  BL_PARAM(RAW, bool, AutoAdjustColors)
  BL_PARAM_REF(RAW, std::string, ExtraParams)
  BL_PARAM(RAW, bool, FallbackToEmbeddedJpeg)

  // ---- Owned metadata containers ----
  TBLIPTCInfoList* IPTC_Info() const { return fIPTC_Info.get(); }
  TBLPelmoraAnnot* PelmoraAnnot() const { return fPelmoraAnnot.get(); }
  // Created on first use.
  TBLImagingAnnot* ImagingAnnot();
  bool ImagingAnnot_Assigned() const { return fImagingAnnot != nullptr; }
  // Created on first use: the input and default profiles empty, the output
  // profile with the built-in sRGB profile.
  TBLICC* InputICCProfile();
  TBLICC* OutputICCProfile();
  TBLICC* DefaultICCProfile();
  bool InputICCProfile_Assigned() const { return fInputICCProfile != nullptr; }
  bool OutputICCProfile_Assigned() const { return fOutputICCProfile != nullptr; }
  bool DefaultICCProfile_Assigned() const { return fDefaultICCProfile != nullptr; }
  // The profiles as they are, nullptr where none was made; never creates one.
  TBLICC* InputICCProfileIfAssigned() const { return fInputICCProfile.get(); }
  TBLICC* DefaultICCProfileIfAssigned() const { return fDefaultICCProfile.get(); }

  // ---- EXIF ----
  // Every EXIF and GPS field to its absent value; the present-tag list, the
  // thumbnail and the maker note cleared; the first EXIF APP1 marker deleted.
  void ResetEXIF();
  // The EXIF tag numbers whose fields hold a value (for the EXIF writer).
  TBLIntegerList* EXIF_Tags() const { return fEXIF_Tags.get(); }
  TBLTagsHandler* EXIF_MakerNote() const { return fEXIF_MakerNote.get(); }
  // The EXIF thumbnail; nullptr when there is none. The setter takes it.
  TBLBitmap* EXIF_Bitmap() const { return fEXIF_Bitmap.get(); }
  void SetEXIF_Bitmap(TBLBitmapPtr Value) { fEXIF_Bitmap = std::move(Value); }
  // All fields of the group at once (for copying and the stream form).
  const TIOEXIFFields& EXIFFields() const { return fEXIF; }

  BL_EXIF(bool, HasEXIFData)
  int32_t EXIF_Orientation() const { return fEXIF.Orientation; }
  // Also TIFF_Orientation.
  void SetEXIF_Orientation(int32_t Value);
  BL_EXIF_REF(std::string, ImageDescription)
  BL_EXIF_REF(std::string, Make)
  BL_EXIF_REF(std::string, Model)
  BL_EXIF_REF(std::string, Software)
  BL_EXIF_REF(std::string, Artist)
  BL_EXIF_REF(std::string, DateTime)
  BL_EXIF_REF(std::string, Copyright)
  double EXIF_XResolution() const { return fEXIF.XResolution; }
  double EXIF_YResolution() const { return fEXIF.YResolution; }
  // DpiX (DpiY) takes the value in pixels per inch through UpdateDpi, then
  // the exact value is stored.
  void SetEXIF_XResolution(double Value);
  void SetEXIF_YResolution(double Value);
  // 2 inches, 3 centimetres (0 or 1: no unit, taken as inches).
  BL_EXIF(int32_t, ResolutionUnit)
  BL_EXIF_INDEXED(double, WhitePoint, -1)
  BL_EXIF_INDEXED(double, PrimaryChromaticities, -1)
  BL_EXIF_INDEXED(double, YCbCrCoefficients, -1)
  BL_EXIF_INDEXED(double, ReferenceBlackWhite, -1)
  BL_EXIF(int32_t, YCbCrPositioning)
  BL_EXIF_TAG(double, ExposureTime, 33434, -1.0)
  BL_EXIF_TAG(double, FNumber, 33437, -1.0)
  BL_EXIF_TAG(int32_t, ExposureProgram, 34850, -1)
  BL_EXIF_INDEXED(int32_t, ISOSpeedRatings, 0)
  BL_EXIF_REF(std::string, ExifVersion)
  BL_EXIF_REF(std::string, DateTimeOriginal)
  BL_EXIF_REF(std::string, DateTimeDigitized)
  BL_EXIF_REF(std::string, SubsecTime)
  BL_EXIF_REF(std::string, SubsecTimeOriginal)
  BL_EXIF_REF(std::string, SubsecTimeDigitized)
  BL_EXIF_REF(std::string, FlashPixVersion)
  BL_EXIF_REF(std::string, RelatedSoundFile)
  BL_EXIF_TAG(double, CompressedBitsPerPixel, 37122, 0.0)
  BL_EXIF_TAG(double, ShutterSpeedValue, 37377, -1.0)
  BL_EXIF_TAG(double, ApertureValue, 37378, -1.0)
  BL_EXIF_TAG(double, BrightnessValue, 37379, -1000.0)
  BL_EXIF_TAG(double, ExposureBiasValue, 37380, -1000.0)
  BL_EXIF_TAG(double, MaxApertureValue, 37381, -1000.0)
  BL_EXIF_TAG(double, SubjectDistance, 37382, -1.0)
  BL_EXIF_TAG(int32_t, MeteringMode, 37383, -1)
  BL_EXIF_TAG(int32_t, LightSource, 37384, -1)
  BL_EXIF_TAG(int32_t, Flash, 37385, -1)
  BL_EXIF_TAG(double, FocalLength, 37386, -1.0)
  BL_EXIF_TAG(int32_t, ColorSpace, 40961, -1)
  BL_EXIF_TAG(int32_t, ExifImageWidth, 40962, 0)
  BL_EXIF_TAG(int32_t, ExifImageHeight, 40963, 0)
  BL_EXIF_TAG(double, FocalPlaneXResolution, 41486, -1.0)
  BL_EXIF_TAG(double, FocalPlaneYResolution, 41487, -1.0)
  BL_EXIF_TAG(int32_t, FocalPlaneResolutionUnit, 41488, -1)
  BL_EXIF_TAG(double, ExposureIndex, 41493, -1.0)
  BL_EXIF_TAG(int32_t, SensingMethod, 41495, -1)
  BL_EXIF_TAG(int32_t, FileSource, 41728, -1)
  BL_EXIF_TAG(int32_t, SceneType, 41729, -1)
  BL_EXIF_REF(std::string, UserComment)
  BL_EXIF_REF(std::string, UserCommentCode)
  BL_EXIF(int32_t, XPRating)
  BL_EXIF_REF(std::string, XPTitle)
  BL_EXIF_REF(std::string, XPComment)
  BL_EXIF_REF(std::string, XPAuthor)
  BL_EXIF_REF(std::string, XPKeywords)
  BL_EXIF_REF(std::string, XPSubject)
  BL_EXIF(int32_t, ExposureMode)
  BL_EXIF(int32_t, WhiteBalance)
  BL_EXIF(double, DigitalZoomRatio)
  BL_EXIF(int32_t, FocalLengthIn35mmFilm)
  BL_EXIF(int32_t, SceneCaptureType)
  BL_EXIF(int32_t, GainControl)
  BL_EXIF(int32_t, Contrast)
  BL_EXIF(int32_t, Saturation)
  BL_EXIF(int32_t, Sharpness)
  BL_EXIF(int32_t, SubjectDistanceRange)
  BL_EXIF_REF(std::string, ImageUniqueID)
  BL_EXIF_REF(std::string, InteropIndex)
  BL_EXIF_REF(std::string, InteropVersion)
  BL_EXIF_REF(std::string, CameraOwnerName)
  BL_EXIF_REF(std::string, BodySerialNumber)
  BL_EXIF_REF(std::string, LensMake)
  BL_EXIF_REF(std::string, LensModel)
  BL_EXIF_REF(std::string, LensSerialNumber)
  BL_EXIF(double, Gamma)
  BL_EXIF_INDEXED(int32_t, SubjectArea, -1)
  BL_EXIF(int32_t, SubjectLocationX)
  BL_EXIF(int32_t, SubjectLocationY)
  BL_EXIF_REF(std::string, GPSVersionID)
  BL_EXIF_REF(std::string, GPSLatitudeRef)
  BL_EXIF_REF(std::string, GPSLongitudeRef)
  BL_EXIF_REF(std::string, GPSAltitudeRef)
  BL_EXIF_REF(std::string, GPSSatellites)
  BL_EXIF_REF(std::string, GPSStatus)
  BL_EXIF_REF(std::string, GPSMeasureMode)
  BL_EXIF_REF(std::string, GPSSpeedRef)
  BL_EXIF_REF(std::string, GPSTrackRef)
  BL_EXIF_REF(std::string, GPSImgDirectionRef)
  BL_EXIF_REF(std::string, GPSMapDatum)
  BL_EXIF_REF(std::string, GPSDestLatitudeRef)
  BL_EXIF_REF(std::string, GPSDestLongitudeRef)
  BL_EXIF_REF(std::string, GPSDestBearingRef)
  BL_EXIF_REF(std::string, GPSDestDistanceRef)
  BL_EXIF_REF(std::string, GPSDateStamp)
  BL_EXIF(double, GPSLatitudeDegrees)
  BL_EXIF(double, GPSLatitudeMinutes)
  BL_EXIF(double, GPSLatitudeSeconds)
  BL_EXIF(double, GPSLongitudeDegrees)
  BL_EXIF(double, GPSLongitudeMinutes)
  BL_EXIF(double, GPSLongitudeSeconds)
  BL_EXIF(double, GPSDestLatitudeDegrees)
  BL_EXIF(double, GPSDestLatitudeMinutes)
  BL_EXIF(double, GPSDestLatitudeSeconds)
  BL_EXIF(double, GPSDestLongitudeDegrees)
  BL_EXIF(double, GPSDestLongitudeMinutes)
  BL_EXIF(double, GPSDestLongitudeSeconds)
  BL_EXIF_GPS(double, GPSAltitude, 6)
  BL_EXIF_GPS(double, GPSTimeStampHour, 7)
  BL_EXIF_GPS(double, GPSTimeStampMinute, 7)
  BL_EXIF_GPS(double, GPSTimeStampSecond, 7)
  BL_EXIF_GPS(double, GPSDOP, 11)
  // Whether the GPS value of tag Tag (6 altitude, 7 time stamp, 11 DOP) is
  // held: set, or read from a file. Their zero is a real value, so only
  // this tells a save whether to write them.
  bool EXIF_GPSHeld(int32_t Tag) const;
  void SetEXIF_GPSHeld(int32_t Tag, bool Held) { UpdatePresentTag(kEXIFGPSTagBase + Tag, !Held); }
  BL_EXIF(double, GPSSpeed)
  BL_EXIF(double, GPSTrack)
  BL_EXIF(double, GPSImgDirection)
  BL_EXIF(double, GPSDestBearing)
  BL_EXIF(double, GPSDestDistance)

  // ---- Metadata accessors: text and date forms, GPS positions, IPTC
  // fields, paper sizes, descriptive texts, the EXIF thumbnail ----

  // EXIF_HasEXIFData becomes True when at least 5 of 15 typical camera
  // fields hold a value; nothing happens when it already is True.
  void CheckHasEXIFData();
  // Each GPS position (latitude, longitude and their destinations) to
  // signed degrees and back: negative degrees turn positive with the
  // other reference letter. A position without reference and value stays
  // absent.
  void AdjustGPSCoordinates();

  // The EXIF date texts as date-times: 0 for none or an unreadable text;
  // writing 0 empties the text.
  vcl::TDateTime EXIF_DateTime2() const;
  void SetEXIF_DateTime2(vcl::TDateTime Value);
  vcl::TDateTime EXIF_DateTimeOriginal2() const;
  void SetEXIF_DateTimeOriginal2(vcl::TDateTime Value);
  vcl::TDateTime EXIF_DateTimeDigitized2() const;
  void SetEXIF_DateTimeDigitized2(vcl::TDateTime Value);
  vcl::TDateTime PDF_CreateDate2() const;
  vcl::TDateTime PDF_ModifyDate2() const;

  // Texts for people, in the user's locale; empty for an absent value.
  // Setters parse what the getters show (with or without a trailing
  // " INCH", " SECONDS" or " SECOND"); text they cannot read raises
  // vcl::EConvertError, a value without logarithm or reciprocal
  // vcl::EMathError, and the field stays as it was.
  // Resolutions as "1/300".
  std::string EXIF_XResolution2() const;
  void SetEXIF_XResolution2(const std::string& Value);
  std::string EXIF_YResolution2() const;
  void SetEXIF_YResolution2(const std::string& Value);
  // "1/250" below one second, whole seconds above.
  std::string EXIF_ExposureTime2() const;
  void SetEXIF_ExposureTime2(const std::string& Value);
  // "f/2.8"; an unreadable text stores the absent value.
  std::string EXIF_FNumber2() const;
  void SetEXIF_FNumber2(const std::string& Value);
  // The APEX values: shutter speed as "1/256" (or seconds, "4", from one
  // second up), apertures as "f/2".
  std::string EXIF_ShutterSpeedValue2() const;
  void SetEXIF_ShutterSpeedValue2(const std::string& Value);
  std::string EXIF_ApertureValue2() const;
  void SetEXIF_ApertureValue2(const std::string& Value);
  std::string EXIF_MaxApertureValue2() const;
  void SetEXIF_MaxApertureValue2(const std::string& Value);

  // Signed degrees (south and west negative). Writing a position other
  // than 0 also gives an empty GPS version "2.2.0.0".
  double EXIF_GPSLatitude() const;
  void SetEXIF_GPSLatitude(double Value);
  double EXIF_GPSLongitude() const;
  void SetEXIF_GPSLongitude(double Value);
  // As 45° 30' 15.5" N.
  std::string EXIF_GPSLatitude_Str() const;
  std::string EXIF_GPSLongitude_Str() const;

  // IPTC records by record and dataset number, as 8-bit texts without
  // trailing NULs and with carriage returns as blanks. The keywords (2, 25)
  // read as one text joined by ", " and are written from one.
  std::string ReadIPTCField(int32_t iRecNo, int32_t iFieldIndex) const;
  // Every matching record, in list order.
  void ReadIPTCField(int32_t iRecNo, int32_t iFieldIndex, vcl::TStringList& Dest) const;
  // Keywords: one record per comma-separated word. Other pairs: the
  // first record takes the text; an empty text deletes it.
  void WriteIPTCField(int32_t iRecNo, int32_t iFieldIndex, const std::string& Value);
  // The matching records replaced by one per non-empty line.
  void WriteIPTCField(int32_t iRecNo, int32_t iFieldIndex, const vcl::TStringList& ssValues);
  void ClearIPTCField(int32_t iRecNo, int32_t iFieldIndex);
  // Record 2, the application record.
  std::string GetIPTC_Photoshop(int32_t FieldID) const;
  void SetIPTC_Photoshop(int32_t FieldID, const std::string& Value);

  // The paper of PostScript and PDF saves. Sizes outside the table read
  // blpUnknown; writing blpUnknown (and blpAuto for PostScript) changes
  // nothing. Ledger and Tabloid are one sheet: 1224 x 792 either way is
  // portrait and never turned.
  TIOPDFPaperSize PS_PaperSize() const;
  void SetPS_PaperSize(TIOPDFPaperSize Value);
  TIOPDFPaperSize PDF_PaperSize() const;
  void SetPDF_PaperSize(TIOPDFPaperSize Value);
  TBLPageLayout PDF_PaperLayout() const;
  void SetPDF_PaperLayout(TBLPageLayout Value);

  // "TIFF Image (TIFF Group 4 Fax)": the registry's name of FileType, its
  // extension and a word on the variant; empty for an unknown type.
  std::string FileTypeStr() const;
  // "640 x 480 pixels, 16M Colors".
  std::string ImageInfoStr() const;
  // EXIF_Bitmap (made when missing) becomes the owner's bitmap resampled
  // to Width x Height; nothing more without an owning bitmap.
  void UpdateEXIFThumbnail(int32_t Width, int32_t Height, TResampleFilter ResampleFilter, bool MaintainAspectRatio);

  // ---- Stream form ----
  // The parameters as a versioned stream ("BLIOPARAMSMAGIC", version 13200):
  // every option field and the metadata, the EXIF data as a TIFF block.
  void SaveToStream(vcl::TStream& Stream);
  // Reads any version. Without CheckMagicString the stream is positioned at
  // the version. A wrong magic or a short stream raises and leaves the
  // parameters as they were.
  void LoadFromStream(vcl::TStream& Stream, bool CheckMagicString = true);
  void SaveToFile(const std::string& FileName);
  void LoadFromFile(const std::string& FileName, bool CheckMagicString = true);
  // Writes and reads the fields item by item (image_params_stream.cpp).
  friend class TIOParamsStreamForm;

private:
  friend void CopyEXIFParams(const TIOParams& Source, TIOParams& Dest, bool CopyBitmap);

  // Per-format facts, a row per type that has them: the field holding the
  // frame delay, and the word FileTypeStr adds after the extension.
  struct TFrameDelayRow;
  static const TFrameDelayRow* FrameDelayRowOf(TIOFileType FileType);
  struct TFileTypeWordRow;
  static const TFileTypeWordRow* FileTypeWordRowOf(TIOFileType FileType);

  // The field groups; a default-constructed group holds the defaults of
  // the fields that do not come from the settings.
  struct TTIFF {
    TIOTIFFCompression Compression = ioTIFF_UNCOMPRESSED;
    int32_t ImageIndex = 0;
    int32_t SubIndex = -1;
    int32_t ImageCount = 0;
    TIOTIFFPhotometInterpret PhotometInterpret = ioTIFF_RGB;
    int32_t PlanarConf = 1;
    int32_t NewSubfileType = 0;
    int32_t XPos = 0, YPos = 0;
    int32_t GetTile = -1;
    std::string DocumentName, ImageDescription, PageName;
    int32_t PageNumber = -1, PageCount = -1;
    int32_t Orientation = 1;
    bool EnableAdjustOrientation = false;
    int32_t JPEGQuality = 80;
    TIOJPEGColorspace JPEGColorSpace = ioJPEG_YCbCr;
    int32_t ZIPCompression = 1;
    int32_t StripCount = 0;
    int32_t FillOrder = 1;
    TIOByteOrder ByteOrder = ioLittleEndian;
    std::vector<uint8_t> PhotoshopImageResources;
    bool BigTIFF = false;
    bool Normalize32fImages = true;
  };
  struct TGIF {
    std::string Version = "GIF89a";
    int32_t ImageIndex = 0, ImageCount = 0;
    int32_t XPos = 0, YPos = 0;
    int32_t DelayTime = 0;
    bool FlagTranspColor = false;
    TRGB TranspColor;
    bool Interlaced = false;
    int32_t WinWidth = 0, WinHeight = 0;
    TRGB Background;
    int32_t Ratio = 0;
    TBLGIFAction Action = ioGIF_DrawBackground;
    bool RAWLoad = false;
  };
  struct TJPEG {
    TIOJPEGColorspace ColorSpace = ioJPEG_YCbCr;
    int32_t Quality = 80;
    TIOJPEGDctMethod DCTMethod = ioJPEG_ISLOW;
    TIOJPEGCromaSubsampling CromaSubsampling = ioJPEG_HIGH;
    bool OptimalHuffman = false;
    int32_t Smooth = 0;
    bool Progressive = false;
    TIOJPEGScale Scale = ioJPEG_FULLSIZE;
    int32_t Scale_Used = 1;
    bool EnableAdjustOrientation = false;
    bool GetExifThumbnail = false;
  };
  struct TJ2000 {
    TIOJ2000ColorSpace ColorSpace = ioJ2000_RGB;
    double Rate = 0.95;
    TIOJ2000ScalableBy ScalableBy = ioJ2000_Rate;
    int32_t SubSamplingH = 1, SubSamplingV = 1;
    int32_t Reduce = 0;
    double Quality = 100.0;
  };
  struct TPCX {
    int32_t Version = 5;
    TIOPCXCompression Compression = ioPCX_RLE;
  };
  struct TBMP {
    TIOBMPVersion Version = ioBMP_BM3;
    TIOBMPCompression Compression = ioBMP_UNCOMPRESSED;
    bool HandleTransparency = false;
  };
  struct TICO {
    int32_t ImageIndex = 0;
    TRGB Background{255, 255, 255};
    TIOICOFormat Format = blifICO;
    TIOICOSizes Sizes{};
    TIOICOBitCount BitCount{8};
  };
  struct TCUR {
    int32_t ImageIndex = 0;
    TRGB Background{255, 255, 255};
    int32_t XHotSpot = 0, YHotSpot = 0;
  };
  struct TPNG {
    bool Interlaced = false;
    TRGB Background;
    TIOPNGFilter Filter = ioPNG_FILTER_NONE;
    int32_t Compression = 5;
  };
  struct TTGA {
    int32_t XPos = 0, YPos = 0;
    bool Compressed = true;
    std::string Descriptor, Author, ImageName;
    vcl::TDateTime Date = 0;
    TRGB Background;
    double AspectRatio = 1.0;
    double Gamma = 2.2;
    bool GrayLevel = false;
  };
  struct TPSD {
    bool LoadLayers = false;
    bool ReplaceLayers = true;
    bool HasPremultipliedAlpha = false;
    bool HasMergedImage = true;
    bool LargeDocumentFormat = false;
    std::string SelectLayer;
  };
  struct TBMPRAW {
    TIOBMPRAWChannelOrder ChannelOrder = coRGB;
    TIOBMPRAWPlanes Planes = plInterleaved;
    int32_t RowAlign = 8;
    int32_t HeaderSize = 0;
    TIOBMPRAWDataFormat DataFormat = dfBinary;
  };
  struct TBLN {
    int32_t LayerCount = 0, Version = 0;
    int32_t SaveAsVersion = -1;
    int32_t Compression = -1;
    std::string Description;
    bool GetThumbnail = false;
    bool StoreBackground = true;
  };
  struct TSVG {
    TIOFileType ImageCompression = iftPNG;
    std::string Title;
    int32_t TagCount = 0;
  };
  struct TDICOM {
    double WindowCenterOffset = 0;
    TBLDicomRange Range = bldrAdjust;
    TBLDicomCompression Compression = bldcUncompressed;
    bool ContainsImage = true;
    int32_t JPEGQuality = 80;
    double J2000Rate = 0.07;
    double RescaleIntercept = 0, RescaleSlope = 1.0;
    double WindowCenter = 0, WindowWidth = 0;
    bool RangeAdjusted = false;
  };
  struct TPS {
    int32_t PaperWidth = 595, PaperHeight = 842;
    TIOPSCompression Compression = ioPS_G4FAX;
    std::string Title = "No Title";
  };
  struct TPDF {
    int32_t PaperWidth = 595, PaperHeight = 842;
    int32_t PageMargin = 0;
    TIOPDFImageOptions ImageOptions;
    TIOPDFCompression Compression = ioPDF_G4FAX;
    std::string Title, Author, Subject, Keywords, Creator, Producer, CreateDate, ModifyDate, FileVersion;
  };
  struct TRAW {
    bool HalfSize = false;
    double Gamma = 2.222;
    double GammaToeSlope = 4.5;
    double Bright = 1.0;
    bool AutoBright = true;
    TBLRAWHighlight Highlight = blRAWHighlightClip;
    double RedScale = 1.0, BlueScale = 1.0;
    TBLRAWInterpolation Interpolation = blRAWInterpolationLinear;
    bool QuickInterpolate = true;
    bool UseAutoWB = false, UseCameraWB = false;
    bool FourColorRGB = false;
    TBLRAWOutputColorSpace OutputColorSpace = blrcsSRGB;
    bool GetEmbeddedJpeg = false;
    int32_t EmbeddedJpegMinWidth = 800, EmbeddedJpegMinHeight = 800;
    TBLRAWEmbeddedJpegLoading EmbeddedJpegLoading = blrlDefault;
    std::array<double, 4> UserWhiteBalance{};
    std::string Camera;
    bool GetExifThumbnail = false;
    bool AutoAdjustColors = false;
    std::string ExtraParams;
    bool FallbackToEmbeddedJpeg = true;
  };

  void UpdatePresentTag(int32_t Tag, bool Absent);
  // The EXIF resolution that stands for Dpi in EXIF_ResolutionUnit.
  double DpiToEXIFResolution(int32_t Dpi) const;
  // Deep copies of the owned containers and streams of Source.
  void AssignContainers(const TIOParams& Source);
  void FreeICCProfiles();

  vcl::TObject* fAttachedTo = nullptr;

  std::string fFilename;
  TIOFileType fFileType = 0;
  int32_t fBitsPerSample = 8;
  int32_t fSamplesPerPixel = 3;
  int32_t fWidth = 0, fHeight = 0;
  bool fAutoScaleImport = false;
  int32_t fLoadToWidth = 0, fLoadToHeight = 0;
  int32_t fDpiX = 0, fDpiY = 0;
  std::vector<TRGB> fColorMap;
  int32_t fColorMapCount = 0;
  bool fNativePixelFormat = false;
  bool fGetMetaData = true;
  bool fIsResource = false;
  int32_t fImageIndex = 0;
  int32_t fImageCount = 0;
  bool fGetThumbnail = false;
  bool fEnableAdjustOrientation = false;
  int32_t fOriginalWidth = 0, fOriginalHeight = 0;
  double fImageQuality = 0.8;
  bool fLossless = false;
  std::unique_ptr<TBLDictionary> fDict;
  std::string fXMP_Info;
  bool fPendingXMPMerge = false;
  TBLWicCodecInfo fWIC_CodecInfo;

  TTIFF fTIFF;
  std::unique_ptr<vcl::TStream> fTIFF_PhotoshopImageSourceData;
  TGIF fGIF;
  std::unique_ptr<vcl::TStringList> fGIF_Comments;
  TJPEG fJPEG;
  std::unique_ptr<TBLMarkerList> fJPEG_MarkerList;
  int32_t fJPEG_WarningTot = 0, fJPEG_WarningCode = 0;
  TJ2000 fJ2000;
  TPCX fPCX;
  TBMP fBMP;
  TICO fICO;
  TCUR fCUR;
  TPNG fPNG;
  std::unique_ptr<vcl::TStringList> fPNG_TextKeys, fPNG_TextValues, fPNG_Chunks;
  TTGA fTGA;
  std::unique_ptr<vcl::TStringList> fPXM_Comments;
  TPSD fPSD;
  TBMPRAW fBMPRAW;
  int32_t fAVI_FrameCount = 0;
  double fAVI_FrameDelayTime = 0;
  int32_t fMEDIAFILE_FrameCount = 0;
  double fMEDIAFILE_FrameDelayTime = 0;
  TBLN fBLN;
  TSVG fSVG;
  TDICOM fDICOM;
  std::unique_ptr<TBLDicomTags> fDICOM_Tags;
  TPS fPS;
  TPDF fPDF;
  TRAW fRAW;

  std::unique_ptr<TBLIPTCInfoList> fIPTC_Info;
  std::unique_ptr<TBLPelmoraAnnot> fPelmoraAnnot;
  std::unique_ptr<TBLImagingAnnot> fImagingAnnot;
  TBLICCPtr fInputICCProfile, fOutputICCProfile, fDefaultICCProfile;

  TIOEXIFFields fEXIF;
  std::unique_ptr<TBLIntegerList> fEXIF_Tags;
  std::unique_ptr<TBLTagsHandler> fEXIF_MakerNote;
  TBLBitmapPtr fEXIF_Bitmap;
};

#undef BL_PARAM
#undef BL_PARAM_REF
#undef BL_EXIF
#undef BL_EXIF_REF
#undef BL_EXIF_TAG
#undef BL_EXIF_INDEXED

}  // namespace bl
