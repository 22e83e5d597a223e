// TIOParams: construction, defaults, resets, copies and the setters that
// keep linked fields in step. The metadata accessors (EXIF group, XMP,
// DICOM) are in image_params_metadata.cpp.
#include "params/image_params.h"

#include "foundation/bit_helpers.h"

#include <cmath>
#include <cstring>
#include <new>

#include "foundation/streams.h"
#include "params/image_params_internal.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace params_internal {

// The reference points at the live settings once the global settings object exists, so a later
// reset picks up defaults changed in the meantime. Without that object, the built-in set serves.
const TIOParamDefaults& ParamDefaults() {
  static const TIOParamDefaults builtIn;
  TBLGlobalSettings* s = BLGlobalSettings();
  return s != nullptr ? *s->IOParamDefaults() : builtIn;
}

// Falls back to 300 while no global settings object exists. UpdateDpi uses this value for a
// horizontal resolution below 2.
int32_t DefaultDpiX() {
  TBLGlobalSettings* s = BLGlobalSettings();
  return s != nullptr ? s->DefaultDpiX() : 300;
}

int32_t DefaultDpiY() {
  TBLGlobalSettings* s = BLGlobalSettings();
  return s != nullptr ? s->DefaultDpiY() : 300;
}

// The thumbnail side limit that OptimizeLoadingParams compares the display size with; 250 without
// global settings.
int32_t ThumbnailSize() {
  TBLGlobalSettings* s = BLGlobalSettings();
  return s != nullptr ? s->ThumbnailSize() : 250;
}

int32_t RoundToInt32(double Value) {
  if (std::isnan(Value)) return 0;
  if (Value <= -2147483648.5) return INT32_MIN;
  if (Value >= 2147483647.5) return INT32_MAX;
  return static_cast<int32_t>(vcl::Round(Value));
}

// Clamps like RoundToInt32, but with limits a whole unit beyond INT32_MIN and INT32_MAX, because
// truncation drops the fraction: -2147483648.9 still becomes INT32_MIN, and -2147483649.0 is the
// first value below that would not fit.
int32_t TruncToInt32(double Value) {
  if (std::isnan(Value)) return 0;
  if (Value <= -2147483649.0) return INT32_MIN;
  if (Value >= 2147483648.0) return INT32_MAX;
  return static_cast<int32_t>(vcl::Trunc(Value));
}

}  // namespace params_internal

using namespace params_internal;

namespace {

// Bits per sample and samples per pixel of a pixel format: bl1g 1/1,
// bl8p and bl8g 8/1, bl16g 16/1, bl32f 32/1, bl32RGB 8/4, every other 8/3.
void AssignList(vcl::TStringList& Dest, const vcl::TStringList& Source) { Dest.Assign(&Source); }

// A copy of a Photoshop layer-data stream, from its start and left at 0:
// in memory when the source is in memory, else in a temporary file that
// goes when the stream is freed. The source keeps its position.
std::unique_ptr<vcl::TStream> CopySourceData(vcl::TStream& Source) {
  std::unique_ptr<vcl::TStream> copy;
  // The cast matches every descendant of the memory stream base, so a source of another kind,
  // whose data may be large, is not pulled into memory.
  if (dynamic_cast<vcl::TCustomMemoryStream*>(&Source) != nullptr)
    copy = std::make_unique<vcl::TMemoryStream>();
  else
    copy = TBLTemporaryFileStream::CreateTemporary("TREA");
  // Saved because CopyFrom with a count of 0 copies the whole source from its beginning and so
  // moves its position.
  const int64_t pos = Source.Position();
  copy->CopyFrom(&Source, 0);
  Source.SetPosition(pos);
  copy->SetPosition(0);
  return copy;
}

}  // namespace

// ---- Lifecycle ----------------------------------------------------------

TIOParams::TIOParams(vcl::TObject* AttachTo) {
  // An object that is neither a bitmap nor an I/O component is not recorded. This must come before
  // SetDefaultParams, which looks at the owner for the image size and to decide whether the
  // resolution is reset.
  if (AttachedBitmapOf(AttachTo) != nullptr || AttachedIOOf(AttachTo) != nullptr) fAttachedTo = AttachTo;
  // These containers exist for the whole life of the object, and the other methods use them
  // without a null check. The DICOM tags, the imaging annotations and the ICC profiles are not
  // made here and may be null.
  fDict = std::make_unique<TBLDictionary>();
  fJPEG_MarkerList = std::make_unique<TBLMarkerList>();
  fIPTC_Info = std::make_unique<TBLIPTCInfoList>();
  fPelmoraAnnot = std::make_unique<TBLPelmoraAnnot>(this);
  fEXIF_MakerNote = std::make_unique<TBLTagsHandler>();
  fEXIF_Tags = std::make_unique<TBLIntegerList>();
  fPXM_Comments = std::make_unique<vcl::TStringList>();
  fGIF_Comments = std::make_unique<vcl::TStringList>();
  fPNG_TextKeys = std::make_unique<vcl::TStringList>();
  fPNG_TextValues = std::make_unique<vcl::TStringList>();
  fPNG_Chunks = std::make_unique<vcl::TStringList>();
  // Must stay last: it clears the containers made above through their pointers.
  SetDefaultParams();
}

// The explicit order replaces the reverse declaration order the language would use. Both
// annotation objects were given a pointer to this object, so they go while its other members still
// exist.
TIOParams::~TIOParams() {
  fEXIF_Tags.reset();
  fEXIF_MakerNote.reset();
  fEXIF_Bitmap.reset();
  FreeColorMap();
  fJPEG_MarkerList.reset();
  fIPTC_Info.reset();
  fImagingAnnot.reset();
  fPelmoraAnnot.reset();
  fPXM_Comments.reset();
  fGIF_Comments.reset();
  fPNG_TextKeys.reset();
  fPNG_TextValues.reset();
  fPNG_Chunks.reset();
  fDICOM_Tags.reset();
  FreeICCProfiles();
  fDict.reset();
  fTIFF_PhotoshopImageSourceData.reset();
}

// Null when the parameters belong to a bitmap or to nothing.
TPelmoraIO* TIOParams::PelmoraIO() const { return AttachedIOOf(fAttachedTo); }

// An I/O component is asked first and answers with its own bitmap; otherwise the owner itself is
// tried as a bitmap. The result can be null, so callers check it.
TBLBitmap* TIOParams::BLBitmap() const {
  if (TPelmoraIO* io = AttachedIOOf(fAttachedTo)) return BitmapOfIO(io);
  return AttachedBitmapOf(fAttachedTo);
}

// Leaves all three pointers null; the profile getters make a new object when next asked.
void TIOParams::FreeICCProfiles() {
  fInputICCProfile.reset();
  fOutputICCProfile.reset();
  fDefaultICCProfile.reset();
}

// Runs from the constructor and for later resets alike. Whole format structures are replaced by
// fresh ones, and then the fields that have configurable defaults are filled in, so an assignment
// placed before its structure's reset would be lost.
void TIOParams::SetDefaultParams() {
  const TIOParamDefaults& defs = ParamDefaults();

  // 1. Common fields.
  const bool adjustOrientation = defs.EnableAdjustOrientation;
  fDict->Clear();
  FreeColorMap();
  fFilename.clear();
  fFileType = 0;
  fBitsPerSample = 8;
  fSamplesPerPixel = 3;
  fNativePixelFormat = false;

  // 2. Size from the owner; the resolution of a bitmap's own parameters
  // stays as it is (0 for a new object).
  if (TBLBitmap* bitmap = BLBitmap()) {
    // A bitmap that cannot give its size counts as 0 x 0 instead of making the reset fail. Without
    // a bitmap, width and height keep their values.
    try {
      BitmapSize(*bitmap, fWidth, fHeight);
    } catch (...) {
      fWidth = 0;
      fHeight = 0;
    }
  }
  // Passes 0 for both axes, which UpdateDpi turns into the default resolution.
  if (AttachedBitmapOf(fAttachedTo) == nullptr) UpdateDpi(dpiResetToDefault);

  // 3. Loading options.
  fLoadToWidth = 0;
  fLoadToHeight = 0;
  fAutoScaleImport = false;
  // Of what these two setters write, the general index and count and the AVI and media frame
  // counts last. The copies in the GIF, TIFF, ICO and CUR structures are replaced in step 4 by
  // those structures' own initial values.
  SetImageIndex(0);
  SetImageCount(0);
  fGetThumbnail = false;
  fGetMetaData = true;
  fIsResource = false;
  fEnableAdjustOrientation = adjustOrientation;

  // 4. Format fields.
  fGIF = TGIF{};
  fTIFF = TTIFF{};
  fTIFF.EnableAdjustOrientation = adjustOrientation;
  fTIFF.JPEGQuality = defs.JPEG_Quality;
  // Lives outside the TIFF structure, so resetting the structure does not free it.
  fTIFF_PhotoshopImageSourceData.reset();
  fJPEG = TJPEG{};
  fJPEG.Quality = defs.JPEG_Quality;
  fJPEG.DCTMethod = defs.JPEG_DCTMethod;
  fJPEG.Scale = defs.JPEG_Scale;
  fJPEG.EnableAdjustOrientation = adjustOrientation;
  fOriginalWidth = 0;
  fOriginalHeight = 0;
  fJ2000 = TJ2000{};
  fBMP = TBMP{};
  fPCX = TPCX{};
  fICO = TICO{};
  fCUR = TCUR{};
  fPNG = TPNG{};
  fDICOM = TDICOM{};
  fDICOM.Range = defs.DICOM_Range;
  fDICOM.JPEGQuality = defs.JPEG_Quality;
  fDICOM_Tags.reset();
  fPSD = TPSD{};
  fPSD.LoadLayers = defs.PSD_LoadLayers;
  // The general quality is a fraction while the format qualities are percentages: a default of 80
  // gives 0.8 here, matching the conversion in SetImageQuality.
  fImageQuality = defs.JPEG_Quality / 100.0;
  fLossless = false;
  fTGA = TTGA{};
  // Today's date, so it depends on when the reset ran.
  fTGA.Date = vcl::Date();
  fGIF_Comments->Clear();
  fPNG_TextKeys->Clear();
  fPNG_TextValues->Clear();
  fPNG_Chunks->Clear();
  fJPEG_MarkerList->Clear();

  // 5. Frame delay and metadata lists.
  fAVI_FrameDelayTime = 0;
  fIPTC_Info->Clear();
  fPXM_Comments->Clear();
  ResetEXIF();

  // 6. PostScript, PDF, annotations and colour profiles.
  fPS = TPS{};
  fPDF = TPDF{};
  // The imaging annotations are dropped and made again on demand, whereas the other annotation
  // object is permanent and is emptied in place.
  fImagingAnnot.reset();
  fPelmoraAnnot->Clear();
  FreeICCProfiles();

  // 7. Camera RAW, raw pixels, XMP, layers files, SVG, WIC.
  fRAW = TRAW{};
  fRAW.HalfSize = defs.RAW_HalfSize;
  fRAW.Interpolation = defs.RAW_Interpolation;
  fRAW.QuickInterpolate = defs.RAW_QuickInterpolate;
  fRAW.UseAutoWB = defs.RAW_UseAutoWB;
  fRAW.UseCameraWB = defs.RAW_UseCameraWB;
  fRAW.GetEmbeddedJpeg = defs.RAW_GetEmbeddedJpeg;
  fRAW.EmbeddedJpegMinWidth = defs.RAW_EmbeddedJpegMinWidth;
  fRAW.EmbeddedJpegMinHeight = defs.RAW_EmbeddedJpegMinHeight;
  fRAW.EmbeddedJpegLoading = defs.RAW_EmbeddedJpegLoading;
  fRAW.AutoAdjustColors = defs.RAW_AutoAdjustColors;
  fBMPRAW = TBMPRAW{};
  fXMP_Info.clear();  // PendingXMPMerge stays as it is
  fBLN = TBLN{};
  fSVG = TSVG{};
  fWIC_CodecInfo = TBLWicCodecInfo{};
}

// ---- Metadata kinds -----------------------------------------------------

void TIOParams::ResetInfo(TBLMetaInfoItems ResetItems) {
  // An empty set means every kind, not none. A caller that computes the set must not call this
  // when nothing is to be removed.
  const TBLMetaInfoItems items = ResetItems.Empty() ? AllMetaInfoItems : ResetItems;
  if (items.Contains(blrIPTC)) fIPTC_Info->Clear();
  if (items.Contains(blrAnnotations)) {
    fImagingAnnot.reset();
    fPelmoraAnnot->Clear();
  }
  if (items.Contains(blrJPEGMarkers)) {
    // APP2 markers carry ICC profiles: they go only with the profiles.
    if (items.Contains(blrICC))
      fJPEG_MarkerList->Clear();
    else
      fJPEG_MarkerList->ClearExcept({226});
  }
  if (items.Contains(blrEXIF)) ResetEXIF();
  if (items.Contains(blrDicomTags)) {
    // Intercept 0 and slope 1 are the identity rescale of DICOM, so stored pixel values are no
    // longer transformed by the values of the removed tags.
    fDICOM_Tags.reset();
    fDICOM.RescaleIntercept = 0;
    fDICOM.RescaleSlope = 1.0;
    fDICOM.WindowCenter = 0;
    fDICOM.WindowWidth = 0;
  }
  if (items.Contains(blrOtherTextMeta)) {
    fGIF_Comments->Clear();
    fPNG_TextKeys->Clear();
    fPNG_TextValues->Clear();
    fPNG_Chunks->Clear();
    // Single text fields are cleared from here on rather than whole structures, because the same
    // structures hold compression and page settings that must survive.
    fTIFF.DocumentName.clear();
    fTIFF.ImageDescription.clear();
    fTIFF.PageName.clear();
    fTGA.Descriptor.clear();
    fTGA.Author.clear();
    fTGA.ImageName.clear();
    fPXM_Comments->Clear();
    fBLN.Description.clear();
    fPS.Title.clear();
    for (std::string* s : {&fPDF.Title, &fPDF.Author, &fPDF.Subject, &fPDF.Keywords, &fPDF.Creator, &fPDF.Producer,
                           &fPDF.CreateDate, &fPDF.ModifyDate, &fPDF.FileVersion})
      s->clear();
    fRAW.Camera.clear();
    fWIC_CodecInfo = TBLWicCodecInfo{};
  }
  if (items.Contains(blrXMP)) SetXMP_Info(std::string());
  // The output and default profiles are settings rather than metadata of the loaded image here,
  // and they stay.
  if (items.Contains(blrICC)) fInputICCProfile.reset();
  if (items.Contains(blrOtherResources)) {
    // Both parts go together; ContainsInfo reports this kind when the two are present.
    fTIFF.PhotoshopImageResources.clear();
    fTIFF_PhotoshopImageSourceData.reset();
  }
}

TBLMetaInfoItems TIOParams::ContainsInfo() const {
  // Tests the members directly instead of calling the getters, since a getter can create the
  // object it is asked for.
  TBLMetaInfoItems r;
  if ((fImagingAnnot && fImagingAnnot->ObjectsCount() > 0) || !fPelmoraAnnot->IsEmpty()) r.Include(blrAnnotations);
  // A single tag does not count: the getter of the list writes the compression into it, so one
  // entry may be there without any other DICOM data.
  if (fDICOM_Tags && fDICOM_Tags->Count() >= 2) r.Include(blrDicomTags);
  if (fEXIF.HasEXIFData) r.Include(blrEXIF);
  // Profile data, not the mere object: asking for the profile creates it.
  if (ProfileHasData(fInputICCProfile.get())) r.Include(blrICC);
  if (fIPTC_Info->Count() > 0) r.Include(blrIPTC);
  const int32_t markers = fJPEG_MarkerList->Count();
  // A lone APP2 marker is taken as a profile carrier and not reported. Two or more markers are
  // reported whatever their types.
  if (markers > 1 || (markers == 1 && fJPEG_MarkerList->GetMarkerType(0) != 226)) r.Include(blrJPEGMarkers);
  if (!fXMP_Info.empty()) r.Include(blrXMP);
  if (!fTIFF.PhotoshopImageResources.empty() && fTIFF_PhotoshopImageSourceData) r.Include(blrOtherResources);
  bool text;
  // For a PDF the document fields alone decide; comments or keys left over from another format are
  // not reported. For the other file types the PDF fields are ignored in turn.
  if (fFileType == iftPDF) {
    text = !(fPDF.Title.empty() && fPDF.Author.empty() && fPDF.Subject.empty() && fPDF.Keywords.empty() &&
             fPDF.Creator.empty() && fPDF.Producer.empty());
  } else {
    text = fGIF_Comments->Count() > 0 || fPNG_TextKeys->Count() > 0 || fPNG_TextValues->Count() > 0 ||
           fPNG_Chunks->Count() > 0 || fPXM_Comments->Count() > 0 || !fTIFF.DocumentName.empty() ||
           !fTIFF.ImageDescription.empty() || !fTIFF.PageName.empty() || !fTGA.Descriptor.empty() ||
           !fTGA.Author.empty() || !fTGA.ImageName.empty() || !fBLN.Description.empty();
  }
  if (text) r.Include(blrOtherTextMeta);
  return r;
}

// ---- Copies -------------------------------------------------------------

void TIOParams::AssignContainers(const TIOParams& S) {
  // Contents are assigned into objects this instance already owns, so the two parameter sets never
  // share a container and pointers to these lists stay valid.
  fJPEG_MarkerList->Assign(S.fJPEG_MarkerList.get());
  AssignList(*fPXM_Comments, *S.fPXM_Comments);
  AssignList(*fGIF_Comments, *S.fGIF_Comments);
  AssignList(*fPNG_TextKeys, *S.fPNG_TextKeys);
  AssignList(*fPNG_TextValues, *S.fPNG_TextValues);
  AssignList(*fPNG_Chunks, *S.fPNG_Chunks);
  fIPTC_Info->Assign(S.fIPTC_Info.get());
  // Optional objects mirror the source: made here if it has one, dropped if it has none, so that a
  // copy does not gain an empty object.
  if (S.fImagingAnnot) {
    if (!fImagingAnnot) fImagingAnnot = std::make_unique<TBLImagingAnnot>(this);
    fImagingAnnot->Assign(S.fImagingAnnot.get());
  } else {
    fImagingAnnot.reset();
  }
  fPelmoraAnnot->Assign(S.fPelmoraAnnot.get());
  if (S.fDICOM_Tags) {
    // Made directly: the getter would write the compression into the list.
    if (!fDICOM_Tags) fDICOM_Tags = std::make_unique<TBLDicomTags>();
    fDICOM_Tags->Assign(S.fDICOM_Tags.get());
  } else {
    fDICOM_Tags.reset();
  }
  // The source pointers are read as they are, possibly null; going through the getters would
  // create profiles in the source.
  AssignProfile(fInputICCProfile, S.fInputICCProfile.get());
  AssignProfile(fOutputICCProfile, S.fOutputICCProfile.get());
  AssignProfile(fDefaultICCProfile, S.fDefaultICCProfile.get());
}

void TIOParams::Assign(const TIOParams* Source) {
  // Copying from itself must stop here: InitColorMap, for one, frees the destination map before
  // reading the source. The owner is not copied, so the destination stays attached to its own
  // bitmap or component.
  if (Source == nullptr || Source == this) return;
  const TIOParams& S = *Source;

  fDict->Assign(S.fDict.get());
  fFilename = S.fFilename;
  fFileType = S.fFileType;
  fBitsPerSample = S.fBitsPerSample;
  fSamplesPerPixel = S.fSamplesPerPixel;
  fWidth = S.fWidth;
  fHeight = S.fHeight;
  fLoadToWidth = S.fLoadToWidth;
  fLoadToHeight = S.fLoadToHeight;
  fAutoScaleImport = S.fAutoScaleImport;
  SetDpiX(S.fDpiX);
  SetDpiY(S.fDpiY);
  // Count and data are both checked, so an inconsistent source map ends as no map.
  if (S.fColorMapCount > 0 && !S.fColorMap.empty())
    InitColorMap(S.fColorMapCount, S.fColorMap.data());
  else
    FreeColorMap();
  fNativePixelFormat = S.fNativePixelFormat;
  fImageIndex = S.fImageIndex;
  fImageCount = S.fImageCount;
  fGetThumbnail = S.fGetThumbnail;
  fGetMetaData = S.fGetMetaData;
  fIsResource = S.fIsResource;
  fEnableAdjustOrientation = S.fEnableAdjustOrientation;
  fOriginalWidth = S.fOriginalWidth;
  fOriginalHeight = S.fOriginalHeight;

  fTIFF = S.fTIFF;
  // The stream is owned through a unique pointer and cannot come along with the TIFF structure, so
  // its data is duplicated. The source stream is moved during the copy and then put back, even
  // though the source is const here.
  fTIFF_PhotoshopImageSourceData =
      S.fTIFF_PhotoshopImageSourceData ? CopySourceData(*S.fTIFF_PhotoshopImageSourceData) : nullptr;
  fGIF = S.fGIF;
  fJPEG = S.fJPEG;
  fJPEG_WarningTot = S.fJPEG_WarningTot;
  fJPEG_WarningCode = S.fJPEG_WarningCode;
  fJ2000 = S.fJ2000;
  fPCX = S.fPCX;
  fBMP = S.fBMP;
  fICO = S.fICO;
  fCUR = S.fCUR;
  fPNG = S.fPNG;
  fDICOM = S.fDICOM;
  fPSD = S.fPSD;
  fImageQuality = S.fImageQuality;
  fLossless = S.fLossless;
  fTGA = S.fTGA;
  fAVI_FrameDelayTime = S.fAVI_FrameDelayTime;
  // Through the setters, in this order: every index ends as the source's
  // CUR_ImageIndex and every count as its AVI_FrameCount.
  SetImageIndex(S.fTIFF.ImageIndex);
  SetImageIndex(S.fGIF.ImageIndex);
  SetImageIndex(S.fICO.ImageIndex);
  SetImageIndex(S.fCUR.ImageIndex);
  SetImageCount(S.fTIFF.ImageCount);
  SetImageCount(S.fGIF.ImageCount);
  SetImageCount(S.fAVI_FrameCount);
  // This setter also writes the general thumbnail flag, so the value copied above gives way to the
  // JPEG flag of the source.
  SetJPEG_GetExifThumbnail(S.fJPEG.GetExifThumbnail);

  AssignContainers(S);
  // Must follow AssignContainers, which replaces or drops the DICOM tag list.
  SetDICOM_Compression(S.DICOM_Compression());

  CopyEXIFParams(S, *this, true);
  // Written directly, because SetTIFF_Orientation would also overwrite the EXIF orientation just
  // copied. A source whose two orientations differ is thus reproduced as it is.
  fTIFF.Orientation = S.fTIFF.Orientation;

  fPS = S.fPS;
  fPDF = S.fPDF;
  fRAW = S.fRAW;
  fBMPRAW = S.fBMPRAW;
  fXMP_Info = S.fXMP_Info;
  fPendingXMPMerge = S.fPendingXMPMerge;
  fBLN = S.fBLN;
  fSVG = S.fSVG;
  fWIC_CodecInfo = S.fWIC_CodecInfo;
  // MEDIAFILE_FrameDelayTime is the media player's and is not copied.
}

// Takes over how an image is encoded, not what it is: size, resolution, page index, metadata and
// profiles of the destination stay. Null and self are ignored as in Assign.
void TIOParams::AssignCompressionInfo(const TIOParams* Source, bool IncludePDFInfo) {
  if (Source == nullptr || Source == this) return;
  const TIOParams& S = *Source;
  fBitsPerSample = S.fBitsPerSample;
  fSamplesPerPixel = S.fSamplesPerPixel;
  fTIFF.Compression = S.fTIFF.Compression;
  fTIFF.PhotometInterpret = S.fTIFF.PhotometInterpret;
  fTIFF.PlanarConf = S.fTIFF.PlanarConf;
  // Through the setter, so that the EXIF orientation of the destination follows.
  SetTIFF_Orientation(S.fTIFF.Orientation);
  fTIFF.EnableAdjustOrientation = S.fTIFF.EnableAdjustOrientation;
  fTIFF.JPEGQuality = S.fTIFF.JPEGQuality;
  fTIFF.JPEGColorSpace = S.fTIFF.JPEGColorSpace;
  fTIFF.FillOrder = S.fTIFF.FillOrder;
  fTIFF.ZIPCompression = S.fTIFF.ZIPCompression;
  fTIFF.StripCount = S.fTIFF.StripCount;
  fTIFF.Normalize32fImages = S.fTIFF.Normalize32fImages;
  fGIF.Interlaced = S.fGIF.Interlaced;
  fJPEG.ColorSpace = S.fJPEG.ColorSpace;
  fJPEG.Quality = S.fJPEG.Quality;
  fJPEG.DCTMethod = S.fJPEG.DCTMethod;
  fJPEG.CromaSubsampling = S.fJPEG.CromaSubsampling;
  fJPEG.OptimalHuffman = S.fJPEG.OptimalHuffman;
  fJPEG.Smooth = S.fJPEG.Smooth;
  fJPEG.Progressive = S.fJPEG.Progressive;
  fJ2000.ColorSpace = S.fJ2000.ColorSpace;
  fJ2000.Rate = S.fJ2000.Rate;
  fJ2000.ScalableBy = S.fJ2000.ScalableBy;
  fJ2000.SubSamplingH = S.fJ2000.SubSamplingH;
  fJ2000.SubSamplingV = S.fJ2000.SubSamplingV;
  fJ2000.Reduce = S.fJ2000.Reduce;
  fJ2000.Quality = S.fJ2000.Quality;
  fPCX.Version = S.fPCX.Version;
  fPCX.Compression = S.fPCX.Compression;
  fBMP.Version = S.fBMP.Version;
  fBMP.Compression = S.fBMP.Compression;
  fBMP.HandleTransparency = S.fBMP.HandleTransparency;
  fICO.Format = S.fICO.Format;
  fPNG.Interlaced = S.fPNG.Interlaced;
  fPNG.Filter = S.fPNG.Filter;
  fPNG.Compression = S.fPNG.Compression;
  fTGA.Compressed = S.fTGA.Compressed;
  fTGA.GrayLevel = S.fTGA.GrayLevel;
  fPS.Compression = S.fPS.Compression;
  fPDF.Compression = S.fPDF.Compression;
  // Page geometry describes the document rather than the compression, so it is copied on request.
  if (IncludePDFInfo) {
    fPDF.ImageOptions = S.fPDF.ImageOptions;
    fPDF.PaperWidth = S.fPDF.PaperWidth;
    fPDF.PageMargin = S.fPDF.PageMargin;
    fPDF.PaperHeight = S.fPDF.PaperHeight;
  }
  fDICOM.Range = S.fDICOM.Range;
  SetDICOM_Compression(S.DICOM_Compression());
  fDICOM.JPEGQuality = S.fDICOM.JPEGQuality;
  fDICOM.J2000Rate = S.fDICOM.J2000Rate;
  fBLN.Compression = S.fBLN.Compression;
  fSVG.ImageCompression = S.fSVG.ImageCompression;
  fPSD.LargeDocumentFormat = S.fPSD.LargeDocumentFormat;
  fImageQuality = S.fImageQuality;
  fLossless = S.fLossless;
}

// ---- Bit depth and loading ---------------------------------------------

void TIOParams::UpdateBitDepth(TBLPixelFormat PixelFormat, TIOFileType OutputFileType) {
  // One row per pixel format, holding the sample layout and the matching colour space for each
  // codec family.
  struct TRow {
    int32_t Bits, Samples;
    TIOJPEGColorspace Jpeg;
    TIOJ2000ColorSpace J2000;
    TIOTIFFPhotometInterpret Tiff;
  };
  // Indexed by the pixel format's numeric value: the rows must keep the order of the enumeration,
  // and a new format needs a row at its place as well as a wider range check below.
  static constexpr TRow Rows[] = {
      {0, 0, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                   // blNull: not used
      {1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},     // bl1g
      {8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE},            // bl8p
      {8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},     // bl8g
      {16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},    // bl16g
      {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                   // bl24RGB
      {32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},    // bl32f
      {8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},                   // blCMYK
      {16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                  // bl48RGB
      {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB},                // blCIELab
      {8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                   // bl32RGB
  };
  // The first row is a placeholder that this test keeps out of use. A format outside the range
  // leaves depth and colour spaces unchanged, though the steps after this block still run.
  if (PixelFormat > blNull && PixelFormat <= bl32RGB) {
    const TRow& row = Rows[PixelFormat];
    fBitsPerSample = row.Bits;
    fSamplesPerPixel = row.Samples;
    fJPEG.ColorSpace = row.Jpeg;
    fJ2000.ColorSpace = row.J2000;
    fTIFF.PhotometInterpret = row.Tiff;
    // Switched on for this format and not switched off for the others, so an earlier setting
    // persists.
    if (PixelFormat == bl32RGB) fBMP.HandleTransparency = true;
  }
  fTIFF.JPEGColorSpace = fJPEG.ColorSpace;
  // These two output types are held to 8 bits and 3 samples: bl48RGB goes from 16/3 to 8/3 and
  // blCMYK from 8/4 to 8/3, while bl1g stays 1/1.
  if (OutputFileType == 2 || OutputFileType == 4) {
    fBitsPerSample = std::min(fBitsPerSample, 8);
    fSamplesPerPixel = std::min(fSamplesPerPixel, 3);
  }
}

void TIOParams::AssignPixelFormat(TBLPixelFormat PixelFormat) {
  // A lighter alternative to UpdateBitDepth: it sets the sample layout, and apart from the
  // greyscale case below the colour spaces keep their values.
  PixelFormatToSampleFormat(PixelFormat, fBitsPerSample, fSamplesPerPixel);
  if (PixelFormat == bl8g) fJPEG.ColorSpace = ioJPEG_GRAYLEV;
}

void TIOParams::OptimizeLoadingParams(int32_t DisplayWidth, int32_t DisplayHeight, bool AllowThumbnails) {
  const TIOParamDefaults& defs = ParamDefaults();
  // A display side below 1 means that no target size is known; the scaling choices then return to
  // the configured defaults.
  const bool noSize = DisplayWidth < 1 || DisplayHeight < 1;
  const bool thumbs = AllowThumbnails && !noSize;
  // The thumbnail limits differ by format. A 120 x 120 display accepts the EXIF thumbnail for JPEG
  // but not for RAW, whose height limit is 100; 150 x 100 is accepted for RAW but not for JPEG.
  SetJPEG_GetExifThumbnail(thumbs && DisplayWidth <= 120 && DisplayHeight <= 120);
  fAutoScaleImport = !noSize;
  fJPEG.Scale = noSize ? defs.JPEG_Scale : ioJPEG_AUTOCALC;
  fJPEG.DCTMethod = defs.JPEG_DCTMethod;
  fLoadToWidth = DisplayWidth;
  fLoadToHeight = DisplayHeight;
  // Up to 1400 on both sides, the half-size decode is used: 1400 x 900 qualifies, 1401 x 900 does
  // not.
  fRAW.HalfSize = noSize ? defs.RAW_HalfSize : DisplayWidth <= 1400 && DisplayHeight <= 1400;
  if (noSize) {
    fRAW.GetEmbeddedJpeg = defs.RAW_GetEmbeddedJpeg;
    fRAW.EmbeddedJpegMinWidth = defs.RAW_EmbeddedJpegMinWidth;
    fRAW.EmbeddedJpegMinHeight = defs.RAW_EmbeddedJpegMinHeight;
    fRAW.EmbeddedJpegLoading = defs.RAW_EmbeddedJpegLoading;
  } else {
    // Overrides the configured default: an embedded JPEG is requested, with the display size as
    // its minimum.
    fRAW.GetEmbeddedJpeg = true;
    fRAW.EmbeddedJpegMinWidth = DisplayWidth;
    fRAW.EmbeddedJpegMinHeight = DisplayHeight;
    fRAW.EmbeddedJpegLoading = blrlScaled;
  }
  fRAW.GetExifThumbnail = thumbs && DisplayWidth <= 150 && DisplayHeight <= 100;
  fJ2000.Reduce = noSize ? 0 : -1;
  const int32_t thumbSize = ThumbnailSize();
  // The size test is needed as well, since a display of 0 x 0 would pass both comparisons.
  fBLN.GetThumbnail = !noSize && DisplayWidth <= thumbSize && DisplayHeight <= thumbSize;
}

// ---- Resolution ---------------------------------------------------------

double TIOParams::DpiToEXIFResolution(int32_t Dpi) const {
  // EXIF unit 3 is centimetres; 2 (and the unit-less 0 and 1) inches.
  return fEXIF.ResolutionUnit == 3 ? Dpi / 2.54 : Dpi;
}

void TIOParams::UpdateDpi(double XRes, double YRes) {
  // An argument of -1 or less leaves that axis alone, while 0 is accepted and then replaced by the
  // default below. So (0, 0) resets both axes and (-1, 96) changes the vertical one.
  if (XRes > -1) fDpiX = RoundToInt32(XRes);
  if (YRes > -1) fDpiY = RoundToInt32(YRes);
  // Runs for an axis that was not passed too, so after this call neither stored resolution is 0 or
  // 1 unless the configured default is.
  if (fDpiX < 2) fDpiX = DefaultDpiX();
  if (fDpiY < 2) fDpiY = DefaultDpiY();
  // The EXIF value is recomputed when its axis was given or has no positive value yet. Otherwise
  // it keeps its exact fraction, which a round trip through whole DPI would lose. At 300 DPI it
  // becomes 300, or about 118.11 with centimetres as the unit.
  if (XRes > -1 || fEXIF.XResolution <= 0) fEXIF.XResolution = DpiToEXIFResolution(fDpiX);
  if (YRes > -1 || fEXIF.YResolution <= 0) fEXIF.YResolution = DpiToEXIFResolution(fDpiY);
  // A view holding vector objects would be told of the new resolution
  // here; views belong to the I/O component, which this build lacks.
}

void TIOParams::UpdateDpi(TBLDpiAction Action) {
  // The other action passes -1 for both axes, which keeps usable values and fills in the missing
  // ones.
  if (Action == dpiResetToDefault)
    UpdateDpi(0, 0);
  else
    UpdateDpi(-1, -1);
}

void TIOParams::SetEXIF_XResolution(double Value) {
  // Uses the resolution unit in force at the call, so the unit must be set before the value.
  const double inches = fEXIF.ResolutionUnit == 3 ? Value * 2.54 : Value;
  UpdateDpi(TruncToInt32(inches), -1);
  // Must come after UpdateDpi, which writes a value derived from whole DPI. In centimetres, 118.2
  // gives 300.228, stored as 300 DPI; UpdateDpi then sets about 118.11, and this line puts 118.2
  // back.
  fEXIF.XResolution = Value;
}

void TIOParams::SetEXIF_YResolution(double Value) {
  const double inches = fEXIF.ResolutionUnit == 3 ? Value * 2.54 : Value;
  // The horizontal axis is passed as -1, so its EXIF value survives if it is positive.
  UpdateDpi(-1, TruncToInt32(inches));
  fEXIF.YResolution = Value;
}

// ---- Linked setters -----------------------------------------------------

void TIOParams::SetWidth(int32_t Value) {
  fWidth = Value;
  // The load size follows the image size, so a different load size has to be set after this call.
  fLoadToWidth = Value;
}

void TIOParams::SetHeight(int32_t Value) {
  fHeight = Value;
  fLoadToHeight = Value;
}

void TIOParams::SetImageIndex(int32_t Value) {
  // Readers and writers of each format look at their own copy of the index; writing one field
  // alone would let them disagree. The value is not range-checked against the count.
  fImageIndex = Value;
  fTIFF.ImageIndex = Value;
  fGIF.ImageIndex = Value;
  fICO.ImageIndex = Value;
  fCUR.ImageIndex = Value;
}

void TIOParams::SetImageCount(int32_t Value) {
  fImageCount = Value;
  fTIFF.ImageCount = Value;
  fAVI_FrameCount = Value;
  fGIF.ImageCount = Value;
  fMEDIAFILE_FrameCount = Value;
}

// Pairs a file type with the field that holds its frame delay, so that reading and writing in
// milliseconds use one table.
struct TIOParams::TFrameDelayRow {
  TIOFileType Type;
  int32_t (*Get)(TIOParams& Params);  // milliseconds
  void (*Set)(TIOParams& Params, int32_t Value);
};

const TIOParams::TFrameDelayRow* TIOParams::FrameDelayRowOf(TIOFileType FileType) {
  // GIF loses the last digit: 105 ms is stored as 10 and read back as 100, and anything under 10
  // ms becomes 0. WMV and MPEG share one field.
  static const TFrameDelayRow kRows[] = {
      // GIF counts hundredths of a second.
      {iftGIF, [](TIOParams& p) { return p.fGIF.DelayTime * 10; },
       [](TIOParams& p, int32_t Value) { p.fGIF.DelayTime = Value / 10; }},
      {iftAVI, [](TIOParams& p) { return RoundToInt32(p.fAVI_FrameDelayTime); },
       [](TIOParams& p, int32_t Value) { p.fAVI_FrameDelayTime = Value; }},
      {iftWMV, [](TIOParams& p) { return RoundToInt32(p.fMEDIAFILE_FrameDelayTime); },
       [](TIOParams& p, int32_t Value) { p.fMEDIAFILE_FrameDelayTime = Value; }},
      {iftMPEG, [](TIOParams& p) { return RoundToInt32(p.fMEDIAFILE_FrameDelayTime); },
       [](TIOParams& p, int32_t Value) { p.fMEDIAFILE_FrameDelayTime = Value; }},
      {iftDICOM, [](TIOParams& p) { return RoundToInt32(p.DICOM_FrameTime()); },
       [](TIOParams& p, int32_t Value) { p.SetDICOM_FrameTime(Value); }},
  };
  for (const TFrameDelayRow& row : kRows)
    if (row.Type == FileType) return &row;
  return nullptr;
}

int32_t TIOParams::ImageDelayTime() {
  const TFrameDelayRow* row = FrameDelayRowOf(fFileType);
  // A file type without a row reads as 0, the same as a frame with no delay.
  return row != nullptr ? row->Get(*this) : 0;
}

void TIOParams::SetImageDelayTime(int32_t Value) {
  // Depends on the current file type, which must be set first; for a type without a row the value
  // is dropped silently.
  if (const TFrameDelayRow* row = FrameDelayRowOf(fFileType)) row->Set(*this, Value);
}

void TIOParams::SetGetThumbnail(bool Value) {
  fGetThumbnail = Value;
  fJPEG.GetExifThumbnail = Value;
  fRAW.GetExifThumbnail = Value;
  fBLN.GetThumbnail = Value;
}

void TIOParams::SetJPEG_GetExifThumbnail(bool Value) {
  // Narrower than SetGetThumbnail: the RAW and BLN flags are left alone, which is why
  // OptimizeLoadingParams sets those itself.
  fJPEG.GetExifThumbnail = Value;
  fGetThumbnail = Value;
}

void TIOParams::SetEnableAdjustOrientation(bool Value) {
  fEnableAdjustOrientation = Value;
  fTIFF.EnableAdjustOrientation = Value;
  fJPEG.EnableAdjustOrientation = Value;
}

void TIOParams::SetTIFF_Orientation(int32_t Value) {
  // Both orientation setters write the two fields directly, so that TIFF and EXIF agree whichever
  // is used; calling each other would recurse without end.
  fTIFF.Orientation = Value;
  fEXIF.Orientation = Value;
}

void TIOParams::SetEXIF_Orientation(int32_t Value) {
  fEXIF.Orientation = Value;
  fTIFF.Orientation = Value;
}

void TIOParams::SetImageQuality(double Value) {
  fImageQuality = Value;
  // Turns the fraction into a percentage, 0.85 into 85, for the three JPEG encoders. The value is
  // not limited to 0..1 here.
  const int32_t q = RoundToInt32(Value * 100);
  fJPEG.Quality = q;
  fDICOM.JPEGQuality = q;
  fTIFF.JPEGQuality = q;
}

double TIOParams::RAW_UserWhiteBalance(int32_t Index) const {
  // There are four coefficients; an index outside 0..3 reads as 0, and the setter ignores it.
  return Index >= 0 && Index < 4 ? fRAW.UserWhiteBalance[static_cast<size_t>(Index)] : 0;
}

void TIOParams::SetRAW_UserWhiteBalance(int32_t Index, double Value) {
  if (Index >= 0 && Index < 4) fRAW.UserWhiteBalance[static_cast<size_t>(Index)] = Value;
}

void TIOParams::SetBLNInfo(int32_t Version, int32_t LayerCount) {
  fBLN.Version = Version;
  fBLN.LayerCount = LayerCount;
}

// ---- Colour map ---------------------------------------------------------

void TIOParams::InitColorMap(int32_t cnt, const TRGB* SourceMap) {
  // The old map is freed before the source is read, so SourceMap must not point into this object's
  // own map.
  FreeColorMap();
  // A count of 0 or less thus serves as a way to remove the map.
  if (cnt <= 0) return;
  try {
    fColorMap.resize(static_cast<size_t>(cnt));
  } catch (const std::bad_alloc&) {
    // Translated so that callers meet the runtime library's exception type. The count is still 0
    // at this point, in line with the empty map.
    throw vcl::EOutOfMemory(vcl::rtlconsts::SOutOfMemory);
  }
  // Without a source the entries keep the values resize gave them, for the caller to fill in.
  if (SourceMap != nullptr) std::memcpy(fColorMap.data(), SourceMap, static_cast<size_t>(cnt) * sizeof(TRGB));
  fColorMapCount = cnt;
}

void TIOParams::FreeColorMap() {
  fColorMap.clear();
  // Clearing alone keeps the capacity; this asks the vector to give the memory back.
  fColorMap.shrink_to_fit();
  fColorMapCount = 0;
}

// ---- Owned objects made on first use ------------------------------------

TBLImagingAnnot* TIOParams::ImagingAnnot() {
  // The object stays owned here, and a reset or a copy from a source without annotations frees it,
  // so the pointer should not be kept across those calls.
  if (!fImagingAnnot) fImagingAnnot = std::make_unique<TBLImagingAnnot>(this);
  return fImagingAnnot.get();
}

TBLICC* TIOParams::InputICCProfile() {
  // Asking creates an empty profile, so a non-null result does not mean the image has one;
  // ContainsInfo checks for data instead.
  if (!fInputICCProfile) fInputICCProfile = NewProfile(false);
  return fInputICCProfile.get();
}

TBLICC* TIOParams::OutputICCProfile() {
  if (!fOutputICCProfile) fOutputICCProfile = NewProfile(true);
  return fOutputICCProfile.get();
}

TBLICC* TIOParams::DefaultICCProfile() {
  if (!fDefaultICCProfile) fDefaultICCProfile = NewProfile(false);
  return fDefaultICCProfile.get();
}

}  // namespace bl
