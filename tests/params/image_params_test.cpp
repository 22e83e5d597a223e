/*
 * Tests the parameter object that carries image loading and saving options, its metadata and its
 * defaults. The fixture creates the global settings before a test builds any TIOParams and frees
 * them afterwards, and an object copies its defaults from those settings at construction and again
 * in SetDefaultParams. One table of getters and expected values describes a fresh object and
 * serves both for new objects and for objects after a reset. A second table drives a parameterized
 * suite in which one setter runs on a fresh object and the fields tied to it are then checked. The
 * remaining tests fill a source object, clear part of it or copy it, and inspect both sides to see
 * what was kept, dropped or duplicated.
 */
#include "params/image_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/streams.h"
#include "tests/support/exceptions.h"

namespace {

using bl::TBLMetaInfoItems;
using bl::TIOParams;

// The settings every parameter object reads, with loading defaults that
// differ from the built-in ones so that a test sees where a value came from.
class ImageParams : public testing::Test {
protected:
  // Runs before each test body, so an object built in a test reads these values in its
  // constructor. The two resolutions differ, 150 and 200, which makes a mix-up of the axes show.
  void SetUp() override {
    bl::CreateGlobalSettings();
    bl::TBLGlobalSettings* s = bl::BLGlobalSettings();
    s->SetDefaultDpiX(150);
    s->SetDefaultDpiY(200);
    // A reference into the settings' own record, not a copy: the assignments below change what
    // later objects read. Tests use the same route to alter a default halfway through.
    bl::TIOParamDefaults& d = *s->IOParamDefaults();
    d.EnableAdjustOrientation = true;
    // One number with several readers: 77 comes back as the JPEG, TIFF and DICOM qualities and,
    // divided by 100, as an ImageQuality of 0.77.
    d.JPEG_Quality = 77;
    d.JPEG_DCTMethod = bl::ioJPEG_IFAST;
    d.JPEG_Scale = bl::ioJPEG_HALF;
    d.PSD_LoadLayers = true;
    d.DICOM_Range = bl::bldrSetBlackWhite;
    d.RAW_HalfSize = true;
    d.RAW_Interpolation = bl::blRAWInterpolationAHD;
    d.RAW_QuickInterpolate = false;
    d.RAW_UseAutoWB = true;
    d.RAW_UseCameraWB = true;
    d.RAW_GetEmbeddedJpeg = true;
    // Width and height limits differ from each other and from the 1400 used in the display tests,
    // so a value that comes from the settings can be told from one that comes from a requested
    // size.
    d.RAW_EmbeddedJpegMinWidth = 640;
    d.RAW_EmbeddedJpegMinHeight = 480;
    d.RAW_EmbeddedJpegLoading = bl::blrlWIC;
    d.RAW_AutoAdjustColors = true;
  }
  // Frees the settings after each test, so a default changed in one test does not reach the next.
  // A test that frees them itself has to create them again before it ends.
  void TearDown() override { bl::FreeGlobalSettings(); }
};

// Turns a braced list into a set inside a function call. The call's parentheses keep the list's
// commas from splitting the arguments of EXPECT_EQ, which a bare braced list would do.
TBLMetaInfoItems Items(std::initializer_list<bl::TBLMetaInfoItem> items) { return TBLMetaInfoItems(items); }

// ---- Defaults -----------------------------------------------------------

struct FieldDefault {
  // Printed with a failed comparison; the values alone would not tell which field went wrong.
  const char* name;
  // Brings integers, Booleans, enumerations and fractions to double so that one table holds them
  // together. The reference is not const because some getters do work on the object, as Dict()
  // does when an XMP packet is waiting.
  std::function<double(TIOParams&)> get;
  // Compared with EXPECT_DOUBLE_EQ, which allows a few units in the last place, so a computed
  // fraction such as 77 / 100 still matches the literal 0.77.
  double expected;
};

// Every non-text field of a new, unattached object. Enumerations by
// ordinal, Booleans as 0 and 1.
std::vector<FieldDefault> DefaultTable() {
  using P = TIOParams;
  // Colours, pointers and size arrays are compared inside their lambdas, so 1 or 0 there is the
  // answer to that comparison and not the value itself. The ICC and DICOM rows ask the _Assigned
  // queries, because the plain accessors would create the object being asked about. Absent EXIF
  // numbers read -1, 0 or, for the brightness, -1000, where -1 is a real value.
  return {
      {"FileType", [](P& p) { return p.FileType(); }, 0},
      {"BitsPerSample", [](P& p) { return p.BitsPerSample(); }, 8},
      {"SamplesPerPixel", [](P& p) { return p.SamplesPerPixel(); }, 3},
      {"Width", [](P& p) { return p.Width(); }, 0},
      {"Height", [](P& p) { return p.Height(); }, 0},
      {"AutoScaleImport", [](P& p) { return p.AutoScaleImport(); }, 0},
      {"LoadToWidth", [](P& p) { return p.LoadToWidth(); }, 0},
      {"LoadToHeight", [](P& p) { return p.LoadToHeight(); }, 0},
      {"DpiX", [](P& p) { return p.DpiX(); }, 150},
      {"DpiY", [](P& p) { return p.DpiY(); }, 200},
      {"ColorMapCount", [](P& p) { return p.ColorMapCount(); }, 0},
      {"NativePixelFormat", [](P& p) { return p.NativePixelFormat(); }, 0},
      {"GetMetaData", [](P& p) { return p.GetMetaData(); }, 1},
      {"IsResource", [](P& p) { return p.IsResource(); }, 0},
      {"ImageIndex", [](P& p) { return p.ImageIndex(); }, 0},
      {"ImageCount", [](P& p) { return p.ImageCount(); }, 0},
      {"GetThumbnail", [](P& p) { return p.GetThumbnail(); }, 0},
      {"EnableAdjustOrientation", [](P& p) { return p.EnableAdjustOrientation(); }, 1},
      {"OriginalWidth", [](P& p) { return p.OriginalWidth(); }, 0},
      {"OriginalHeight", [](P& p) { return p.OriginalHeight(); }, 0},
      {"ImageQuality", [](P& p) { return p.ImageQuality(); }, 0.77},
      {"Lossless", [](P& p) { return p.Lossless(); }, 0},
      {"PendingXMPMerge", [](P& p) { return p.PendingXMPMerge(); }, 0},
      {"TIFF_Compression", [](P& p) { return p.TIFF_Compression(); }, bl::ioTIFF_UNCOMPRESSED},
      {"TIFF_ImageIndex", [](P& p) { return p.TIFF_ImageIndex(); }, 0},
      {"TIFF_SubIndex", [](P& p) { return p.TIFF_SubIndex(); }, -1},
      {"TIFF_ImageCount", [](P& p) { return p.TIFF_ImageCount(); }, 0},
      {"TIFF_PhotometInterpret", [](P& p) { return p.TIFF_PhotometInterpret(); }, bl::ioTIFF_RGB},
      {"TIFF_PlanarConf", [](P& p) { return p.TIFF_PlanarConf(); }, 1},
      {"TIFF_NewSubfileType", [](P& p) { return p.TIFF_NewSubfileType(); }, 0},
      {"TIFF_XPos", [](P& p) { return p.TIFF_XPos(); }, 0},
      {"TIFF_YPos", [](P& p) { return p.TIFF_YPos(); }, 0},
      {"TIFF_GetTile", [](P& p) { return p.TIFF_GetTile(); }, -1},
      {"TIFF_PageNumber", [](P& p) { return p.TIFF_PageNumber(); }, -1},
      {"TIFF_PageCount", [](P& p) { return p.TIFF_PageCount(); }, -1},
      {"TIFF_Orientation", [](P& p) { return p.TIFF_Orientation(); }, 1},
      {"TIFF_EnableAdjustOrientation", [](P& p) { return p.TIFF_EnableAdjustOrientation(); }, 1},
      {"TIFF_JPEGQuality", [](P& p) { return p.TIFF_JPEGQuality(); }, 77},
      {"TIFF_JPEGColorSpace", [](P& p) { return p.TIFF_JPEGColorSpace(); }, bl::ioJPEG_YCbCr},
      {"TIFF_ZIPCompression", [](P& p) { return p.TIFF_ZIPCompression(); }, 1},
      {"TIFF_StripCount", [](P& p) { return p.TIFF_StripCount(); }, 0},
      {"TIFF_FillOrder", [](P& p) { return p.TIFF_FillOrder(); }, 1},
      {"TIFF_ByteOrder", [](P& p) { return p.TIFF_ByteOrder(); }, bl::ioLittleEndian},
      {"TIFF_PhotoshopImageResources", [](P& p) { return double(p.TIFF_PhotoshopImageResources().size()); }, 0},
      {"TIFF_PhotoshopImageSourceData", [](P& p) { return p.TIFF_PhotoshopImageSourceData() != nullptr; }, 0},
      {"TIFF_BigTIFF", [](P& p) { return p.TIFF_BigTIFF(); }, 0},
      {"TIFF_Normalize32fImages", [](P& p) { return p.TIFF_Normalize32fImages(); }, 1},
      {"GIF_ImageIndex", [](P& p) { return p.GIF_ImageIndex(); }, 0},
      {"GIF_ImageCount", [](P& p) { return p.GIF_ImageCount(); }, 0},
      {"GIF_XPos", [](P& p) { return p.GIF_XPos(); }, 0},
      {"GIF_YPos", [](P& p) { return p.GIF_YPos(); }, 0},
      {"GIF_DelayTime", [](P& p) { return p.GIF_DelayTime(); }, 0},
      {"GIF_FlagTranspColor", [](P& p) { return p.GIF_FlagTranspColor(); }, 0},
      {"GIF_TranspColor", [](P& p) { return p.GIF_TranspColor() == bl::TRGB{0, 0, 0}; }, 1},
      {"GIF_Interlaced", [](P& p) { return p.GIF_Interlaced(); }, 0},
      {"GIF_WinWidth", [](P& p) { return p.GIF_WinWidth(); }, 0},
      {"GIF_WinHeight", [](P& p) { return p.GIF_WinHeight(); }, 0},
      {"GIF_Background", [](P& p) { return p.GIF_Background() == bl::TRGB{0, 0, 0}; }, 1},
      {"GIF_Ratio", [](P& p) { return p.GIF_Ratio(); }, 0},
      {"GIF_Comments", [](P& p) { return p.GIF_Comments()->Count(); }, 0},
      {"GIF_Action", [](P& p) { return p.GIF_Action(); }, bl::ioGIF_DrawBackground},
      {"GIF_RAWLoad", [](P& p) { return p.GIF_RAWLoad(); }, 0},
      {"JPEG_ColorSpace", [](P& p) { return p.JPEG_ColorSpace(); }, bl::ioJPEG_YCbCr},
      {"JPEG_Quality", [](P& p) { return p.JPEG_Quality(); }, 77},
      {"JPEG_DCTMethod", [](P& p) { return p.JPEG_DCTMethod(); }, bl::ioJPEG_IFAST},
      {"JPEG_CromaSubsampling", [](P& p) { return p.JPEG_CromaSubsampling(); }, bl::ioJPEG_HIGH},
      {"JPEG_OptimalHuffman", [](P& p) { return p.JPEG_OptimalHuffman(); }, 0},
      {"JPEG_Smooth", [](P& p) { return p.JPEG_Smooth(); }, 0},
      {"JPEG_Progressive", [](P& p) { return p.JPEG_Progressive(); }, 0},
      {"JPEG_Scale", [](P& p) { return p.JPEG_Scale(); }, bl::ioJPEG_HALF},
      {"JPEG_Scale_Used", [](P& p) { return p.JPEG_Scale_Used(); }, 1},
      {"JPEG_MarkerList", [](P& p) { return p.JPEG_MarkerList()->Count(); }, 0},
      {"JPEG_WarningTot", [](P& p) { return p.JPEG_WarningTot(); }, 0},
      {"JPEG_WarningCode", [](P& p) { return p.JPEG_WarningCode(); }, 0},
      {"JPEG_EnableAdjustOrientation", [](P& p) { return p.JPEG_EnableAdjustOrientation(); }, 1},
      {"JPEG_GetExifThumbnail", [](P& p) { return p.JPEG_GetExifThumbnail(); }, 0},
      {"J2000_ColorSpace", [](P& p) { return p.J2000_ColorSpace(); }, bl::ioJ2000_RGB},
      {"J2000_Rate", [](P& p) { return p.J2000_Rate(); }, 0.95},
      {"J2000_ScalableBy", [](P& p) { return p.J2000_ScalableBy(); }, bl::ioJ2000_Rate},
      {"J2000_SubSamplingH", [](P& p) { return p.J2000_SubSamplingH(); }, 1},
      {"J2000_SubSamplingV", [](P& p) { return p.J2000_SubSamplingV(); }, 1},
      {"J2000_Reduce", [](P& p) { return p.J2000_Reduce(); }, 0},
      {"J2000_Quality", [](P& p) { return p.J2000_Quality(); }, 100},
      {"PCX_Version", [](P& p) { return p.PCX_Version(); }, 5},
      {"PCX_Compression", [](P& p) { return p.PCX_Compression(); }, bl::ioPCX_RLE},
      {"BMP_Version", [](P& p) { return p.BMP_Version(); }, bl::ioBMP_BM3},
      {"BMP_Compression", [](P& p) { return p.BMP_Compression(); }, bl::ioBMP_UNCOMPRESSED},
      {"BMP_HandleTransparency", [](P& p) { return p.BMP_HandleTransparency(); }, 0},
      {"ICO_ImageIndex", [](P& p) { return p.ICO_ImageIndex(); }, 0},
      {"CUR_ImageIndex", [](P& p) { return p.CUR_ImageIndex(); }, 0},
      {"ICO_Background", [](P& p) { return p.ICO_Background() == bl::TRGB{255, 255, 255}; }, 1},
      {"CUR_Background", [](P& p) { return p.CUR_Background() == bl::TRGB{255, 255, 255}; }, 1},
      {"ICO_Format", [](P& p) { return p.ICO_Format(); }, bl::blifICO},
      {"ICO_Sizes", [](const P& p) { return p.ICO_Sizes() == bl::TIOICOSizes{}; }, 1},
      {"ICO_BitCount[0]", [](const P& p) { return p.ICO_BitCount()[0]; }, 8},
      {"ICO_BitCount[1..31]",
       [](const P& p) {
         // Folds the 31 entries after the first into one row. The first entry has its own row
         // because it starts at 8 while the others start at 0.
         int sum = 0;
         for (size_t i = 1; i < 32; ++i) sum += p.ICO_BitCount()[i];
         return sum;
       },
       0},
      {"CUR_XHotSpot", [](P& p) { return p.CUR_XHotSpot(); }, 0},
      {"CUR_YHotSpot", [](P& p) { return p.CUR_YHotSpot(); }, 0},
      {"PNG_Interlaced", [](P& p) { return p.PNG_Interlaced(); }, 0},
      {"PNG_Background", [](P& p) { return p.PNG_Background() == bl::TRGB{0, 0, 0}; }, 1},
      {"PNG_Filter", [](P& p) { return p.PNG_Filter(); }, bl::ioPNG_FILTER_NONE},
      {"PNG_Compression", [](P& p) { return p.PNG_Compression(); }, 5},
      {"PNG_Texts+Chunks",
       [](P& p) { return p.PNG_TextKeys()->Count() + p.PNG_TextValues()->Count() + p.PNG_Chunks()->Count(); }, 0},
      {"TGA_XPos", [](P& p) { return p.TGA_XPos(); }, 0},
      {"TGA_YPos", [](P& p) { return p.TGA_YPos(); }, 0},
      {"TGA_Compressed", [](P& p) { return p.TGA_Compressed(); }, 1},
      {"TGA_Date", [](P& p) { return p.TGA_Date(); }, vcl::Date()},
      {"TGA_Background", [](P& p) { return p.TGA_Background() == bl::TRGB{0, 0, 0}; }, 1},
      {"TGA_AspectRatio", [](P& p) { return p.TGA_AspectRatio(); }, 1.0},
      {"TGA_Gamma", [](P& p) { return p.TGA_Gamma(); }, 2.2},
      {"TGA_GrayLevel", [](P& p) { return p.TGA_GrayLevel(); }, 0},
      {"PXM_Comments", [](P& p) { return p.PXM_Comments()->Count(); }, 0},
      {"PSD_LoadLayers", [](P& p) { return p.PSD_LoadLayers(); }, 1},
      {"PSD_ReplaceLayers", [](P& p) { return p.PSD_ReplaceLayers(); }, 1},
      {"PSD_HasPremultipliedAlpha", [](P& p) { return p.PSD_HasPremultipliedAlpha(); }, 0},
      {"PSD_HasMergedImage", [](P& p) { return p.PSD_HasMergedImage(); }, 1},
      {"PSD_LargeDocumentFormat", [](P& p) { return p.PSD_LargeDocumentFormat(); }, 0},
      {"BMPRAW_ChannelOrder", [](P& p) { return p.BMPRAW_ChannelOrder(); }, bl::coRGB},
      {"BMPRAW_Planes", [](P& p) { return p.BMPRAW_Planes(); }, bl::plInterleaved},
      {"BMPRAW_RowAlign", [](P& p) { return p.BMPRAW_RowAlign(); }, 8},
      {"BMPRAW_HeaderSize", [](P& p) { return p.BMPRAW_HeaderSize(); }, 0},
      {"BMPRAW_DataFormat", [](P& p) { return p.BMPRAW_DataFormat(); }, bl::dfBinary},
      {"AVI_FrameCount", [](P& p) { return p.AVI_FrameCount(); }, 0},
      {"AVI_FrameDelayTime", [](P& p) { return p.AVI_FrameDelayTime(); }, 0},
      {"MEDIAFILE_FrameCount", [](P& p) { return p.MEDIAFILE_FrameCount(); }, 0},
      {"MEDIAFILE_FrameDelayTime", [](P& p) { return p.MEDIAFILE_FrameDelayTime(); }, 0},
      {"BLN_LayerCount", [](P& p) { return p.BLN_LayerCount(); }, 0},
      {"BLN_Version", [](P& p) { return p.BLN_Version(); }, 0},
      {"BLN_SaveAsVersion", [](P& p) { return p.BLN_SaveAsVersion(); }, -1},
      {"BLN_Compression", [](P& p) { return p.BLN_Compression(); }, -1},
      {"BLN_GetThumbnail", [](P& p) { return p.BLN_GetThumbnail(); }, 0},
      {"BLN_StoreBackground", [](P& p) { return p.BLN_StoreBackground(); }, 1},
      {"SVG_ImageCompression", [](P& p) { return p.SVG_ImageCompression(); }, 8},
      {"SVG_TagCount", [](P& p) { return p.SVG_TagCount(); }, 0},
      {"DICOM_Tags_Assigned", [](P& p) { return p.DICOM_Tags_Assigned(); }, 0},
      {"DICOM_WindowCenterOffset", [](P& p) { return p.DICOM_WindowCenterOffset(); }, 0},
      {"DICOM_Range", [](P& p) { return p.DICOM_Range(); }, bl::bldrSetBlackWhite},
      {"DICOM_Compression", [](P& p) { return p.DICOM_Compression(); }, bl::bldcUncompressed},
      {"DICOM_ContainsImage", [](P& p) { return p.DICOM_ContainsImage(); }, 1},
      {"DICOM_JPEGQuality", [](P& p) { return p.DICOM_JPEGQuality(); }, 77},
      {"DICOM_J2000Rate", [](P& p) { return p.DICOM_J2000Rate(); }, 0.07},
      {"DICOM_RescaleIntercept", [](P& p) { return p.DICOM_RescaleIntercept(); }, 0},
      {"DICOM_RescaleSlope", [](P& p) { return p.DICOM_RescaleSlope(); }, 1},
      {"DICOM_WindowCenter", [](P& p) { return p.DICOM_WindowCenter(); }, 0},
      {"DICOM_WindowWidth", [](P& p) { return p.DICOM_WindowWidth(); }, 0},
      {"DICOM_RangeAdjusted", [](P& p) { return p.DICOM_RangeAdjusted(); }, 0},
      {"PS_PaperWidth", [](P& p) { return p.PS_PaperWidth(); }, 595},
      {"PS_PaperHeight", [](P& p) { return p.PS_PaperHeight(); }, 842},
      {"PS_Compression", [](P& p) { return p.PS_Compression(); }, bl::ioPS_G4FAX},
      {"PDF_PaperWidth", [](P& p) { return p.PDF_PaperWidth(); }, 595},
      {"PDF_PaperHeight", [](P& p) { return p.PDF_PaperHeight(); }, 842},
      {"PDF_PageMargin", [](P& p) { return p.PDF_PageMargin(); }, 0},
      {"PDF_ImageOptions", [](P& p) { return double(p.PDF_ImageOptions().Bits()); }, 0},
      {"PDF_Compression", [](P& p) { return p.PDF_Compression(); }, bl::ioPDF_G4FAX},
      {"RAW_HalfSize", [](P& p) { return p.RAW_HalfSize(); }, 1},
      {"RAW_Gamma", [](P& p) { return p.RAW_Gamma(); }, 2.222},
      {"RAW_GammaToeSlope", [](P& p) { return p.RAW_GammaToeSlope(); }, 4.5},
      {"RAW_Bright", [](P& p) { return p.RAW_Bright(); }, 1.0},
      {"RAW_AutoBright", [](P& p) { return p.RAW_AutoBright(); }, 1},
      {"RAW_Highlight", [](P& p) { return p.RAW_Highlight(); }, bl::blRAWHighlightClip},
      {"RAW_RedScale", [](P& p) { return p.RAW_RedScale(); }, 1.0},
      {"RAW_BlueScale", [](P& p) { return p.RAW_BlueScale(); }, 1.0},
      {"RAW_Interpolation", [](P& p) { return p.RAW_Interpolation(); }, bl::blRAWInterpolationAHD},
      {"RAW_QuickInterpolate", [](P& p) { return p.RAW_QuickInterpolate(); }, 0},
      {"RAW_UseAutoWB", [](P& p) { return p.RAW_UseAutoWB(); }, 1},
      {"RAW_UseCameraWB", [](P& p) { return p.RAW_UseCameraWB(); }, 1},
      {"RAW_FourColorRGB", [](P& p) { return p.RAW_FourColorRGB(); }, 0},
      {"RAW_OutputColorSpace", [](P& p) { return p.RAW_OutputColorSpace(); }, bl::blrcsSRGB},
      {"RAW_GetEmbeddedJpeg", [](P& p) { return p.RAW_GetEmbeddedJpeg(); }, 1},
      {"RAW_EmbeddedJpegMinWidth", [](P& p) { return p.RAW_EmbeddedJpegMinWidth(); }, 640},
      {"RAW_EmbeddedJpegMinHeight", [](P& p) { return p.RAW_EmbeddedJpegMinHeight(); }, 480},
      {"RAW_EmbeddedJpegLoading", [](P& p) { return p.RAW_EmbeddedJpegLoading(); }, bl::blrlWIC},
      {"RAW_UserWhiteBalance",
       [](P& p) {
         // The four factors share one row; with each at 0 the sum is 0.
         return p.RAW_UserWhiteBalance(0) + p.RAW_UserWhiteBalance(1) + p.RAW_UserWhiteBalance(2) +
                p.RAW_UserWhiteBalance(3);
       },
       0},
      {"RAW_GetExifThumbnail", [](P& p) { return p.RAW_GetExifThumbnail(); }, 0},
      {"RAW_AutoAdjustColors", [](P& p) { return p.RAW_AutoAdjustColors(); }, 1},
      {"RAW_FallbackToEmbeddedJpeg", [](P& p) { return p.RAW_FallbackToEmbeddedJpeg(); }, 1},
      {"IPTC_Info", [](P& p) { return p.IPTC_Info()->Count(); }, 0},
      {"PelmoraAnnot", [](P& p) { return p.PelmoraAnnot()->IsEmpty(); }, 1},
      {"ImagingAnnot_Assigned", [](P& p) { return p.ImagingAnnot_Assigned(); }, 0},
      {"InputICCProfile_Assigned", [](P& p) { return p.InputICCProfile_Assigned(); }, 0},
      {"OutputICCProfile_Assigned", [](P& p) { return p.OutputICCProfile_Assigned(); }, 0},
      {"DefaultICCProfile_Assigned", [](P& p) { return p.DefaultICCProfile_Assigned(); }, 0},
      {"Dict", [](P& p) { return p.Dict()->Count(); }, 0},
      {"EXIF_HasEXIFData", [](P& p) { return p.EXIF_HasEXIFData(); }, 0},
      {"EXIF_Orientation", [](P& p) { return p.EXIF_Orientation(); }, 0},
      {"EXIF_XResolution", [](P& p) { return p.EXIF_XResolution(); }, 0},
      {"EXIF_YResolution", [](P& p) { return p.EXIF_YResolution(); }, 0},
      {"EXIF_ResolutionUnit", [](P& p) { return p.EXIF_ResolutionUnit(); }, 0},
      {"EXIF_WhitePoint[1]", [](P& p) { return p.EXIF_WhitePoint(1); }, -1},
      {"EXIF_ISOSpeedRatings[0]", [](P& p) { return p.EXIF_ISOSpeedRatings(0); }, 0},
      {"EXIF_ExposureTime", [](P& p) { return p.EXIF_ExposureTime(); }, -1},
      {"EXIF_CompressedBitsPerPixel", [](P& p) { return p.EXIF_CompressedBitsPerPixel(); }, 0},
      {"EXIF_BrightnessValue", [](P& p) { return p.EXIF_BrightnessValue(); }, -1000},
      {"EXIF_ExifImageWidth", [](P& p) { return p.EXIF_ExifImageWidth(); }, 0},
      {"EXIF_SubjectArea[3]", [](P& p) { return p.EXIF_SubjectArea(3); }, -1},
      {"EXIF_XPRating", [](P& p) { return p.EXIF_XPRating(); }, -1},
      {"EXIF_GPSAltitude", [](P& p) { return p.EXIF_GPSAltitude(); }, 0},
      {"EXIF_Tags", [](P& p) { return p.EXIF_Tags()->Count(); }, 0},
      {"EXIF_Bitmap", [](P& p) { return p.EXIF_Bitmap() != nullptr; }, 0},
      {"EXIF_MakerNote", [](P& p) { return p.EXIF_MakerNote()->UnparsedDataLength(); }, 0},
  };
}

// Compares an unattached object with the table and then with the text defaults. It is used on a
// new object and on a reset one, so a reset has to bring back the same state the constructor
// gives.
void ExpectDefaults(TIOParams& p) {
  for (const FieldDefault& f : DefaultTable()) EXPECT_DOUBLE_EQ(f.get(p), f.expected) << f.name;
  // Collects addresses of the strings the getters refer to, so no text is copied. This needs
  // getters that return references; one returning a string by value would not compile here.
  for (const std::string* s :
       {&p.Filename(), &p.XMP_Info(), &p.TIFF_DocumentName(), &p.TIFF_ImageDescription(), &p.TIFF_PageName(),
        &p.TGA_Descriptor(), &p.TGA_Author(), &p.TGA_ImageName(), &p.PSD_SelectLayer(), &p.BLN_Description(),
        &p.SVG_Title(), &p.PDF_Title(), &p.PDF_Author(), &p.PDF_Subject(), &p.PDF_Keywords(), &p.PDF_Creator(),
        &p.PDF_Producer(), &p.PDF_CreateDate(), &p.PDF_ModifyDate(), &p.PDF_FileVersion(), &p.RAW_Camera(),
        &p.RAW_ExtraParams(), &p.WIC_CodecInfo().Name, &p.EXIF_Make(), &p.EXIF_GPSVersionID()})
    EXPECT_EQ(*s, "");
  // These two texts start out filled and so cannot join the list of empty ones above.
  EXPECT_EQ(p.GIF_Version(), "GIF89a");
  EXPECT_EQ(p.PS_Title(), "No Title");
}

// With no owner the resolution comes from the settings, 150 by 200. An object built on a bitmap
// starts with a resolution of 0 instead.
TEST_F(ImageParams, NewObjectHoldsTheDefaults) {
  TIOParams p;
  ExpectDefaults(p);
  EXPECT_EQ(p.AttachedTo(), nullptr);
  EXPECT_EQ(p.PelmoraIO(), nullptr);
  EXPECT_EQ(p.BLBitmap(), nullptr);
}

// The settings have to go before the object is built, since the defaults are read in the
// constructor. The built-in quality of 80 then gives an ImageQuality of 80 / 100 = 0.8.
TEST_F(ImageParams, DefaultsWithoutSettingsAreTheBuiltInOnes) {
  bl::FreeGlobalSettings();
  TIOParams p;
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.JPEG_Quality(), 80);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.8);
  EXPECT_EQ(p.JPEG_Scale(), bl::ioJPEG_FULLSIZE);
  // Puts settings back in place, because TearDown frees them once more after this body.
  bl::CreateGlobalSettings();
}

// Moves fields of many groups off their defaults, resets, and compares the result with the table
// used for new objects. A new field needs a row in the table and a setter call here before its
// reset is covered.
TEST_F(ImageParams, SetDefaultParamsRestoresEverythingButTheLastDecodeState) {
  TIOParams p;
  p.SetFilename("x.tif");
  p.SetFileType(1);
  p.SetBitsPerSample(16);
  p.SetWidth(640);
  p.SetHeight(480);
  p.SetDpi(72);
  bl::TRGB map[2] = {{1, 2, 3}, {4, 5, 6}};
  p.InitColorMap(2, map);
  p.SetImageIndex(3);
  p.SetImageCount(9);
  // A linked setter: it also raises the JPEG, RAW and BLN thumbnail flags. The image index, image
  // count and orientation setters spread in the same way, so a few calls here disturb many rows of
  // the table.
  p.SetGetThumbnail(true);
  p.SetEnableAdjustOrientation(false);
  p.SetOriginalWidth(10);
  p.SetImageQuality(0.5);
  // Writes EXIF_Orientation as well, so the reset has two fields to restore: the TIFF one to 1 and
  // the EXIF one to 0.
  p.SetTIFF_Orientation(6);
  p.SetTIFF_Compression(bl::ioTIFF_LZW);
  p.SetTIFF_PhotoshopImageResources({1, 2});
  p.SetTIFF_PhotoshopImageSourceData(std::make_unique<vcl::TMemoryStream>());
  p.GIF_Comments()->Add("c");
  p.SetGIF_Version("GIF87a");
  p.SetJPEG_Progressive(true);
  p.JPEG_MarkerList()->AddMarker(254, "hi", 2);
  p.SetJ2000_Rate(0.5);
  p.ICO_Sizes()[3] = {16, 16};
  p.SetPNG_Compression(9);
  p.PNG_TextKeys()->Add("k");
  p.SetTGA_Date(1.0);
  p.PXM_Comments()->Add("p");
  p.SetPSD_ReplaceLayers(false);
  p.SetBMPRAW_RowAlign(32);
  p.SetAVI_FrameDelayTime(40);
  p.SetBLNInfo(3, 4);
  p.SetSVG_TagCount(7);
  // The accessor creates the element list. The table expects DICOM_Tags_Assigned to be 0 after the
  // reset, so the list itself has to go; emptying it would not be enough.
  p.DICOM_Tags()->SetTagString(0x0010, 0x0010, "Doe", false);
  p.SetDICOM_RescaleSlope(2);
  p.SetPS_Title("T");
  p.SetPDF_Author("A");
  p.SetRAW_Gamma(1.0);
  p.SetRAW_UserWhiteBalance(2, 1.5);
  p.IPTC_Info()->AddStringItem(2, 5, "title");
  // Creates the annotation holder too, and the matching _Assigned row demands that the reset drops
  // it.
  p.ImagingAnnot()->AddObject(std::make_unique<bl::TBLImagingObject>());
  p.PelmoraAnnot()->Data()->WriteData(int32_t{1});
  p.SetXMP_Info("<x/>");
  // Asking for the dictionary first settles the XMP packet set just above. After the reset the
  // dictionary has to be empty again and no merge may be pending.
  p.Dict()->Insert("k", 1);
  p.SetWIC_CodecInfo({"n", "a", "v"});
  p.SetEXIF_Make("Cam");
  p.SetEXIF_ExposureTime(0.01);
  p.SetJPEG_WarningTot(2);
  p.SetMEDIAFILE_FrameDelayTime(33);

  p.SetDefaultParams();
  // Not reset: the warnings of the last decode, the media player's delay
  // and, with no owner to take it from, the size.
  EXPECT_EQ(p.JPEG_WarningTot(), 2);
  EXPECT_EQ(p.MEDIAFILE_FrameDelayTime(), 33);
  EXPECT_EQ(p.Width(), 640);
  EXPECT_EQ(p.Height(), 480);
  // The four values that outlive the reset would fail the table, so they are cleared by hand.
  // SetWidth and SetHeight with 0 also bring LoadToWidth and LoadToHeight to 0, since the setters
  // are linked.
  p.SetJPEG_WarningTot(0);
  p.SetMEDIAFILE_FrameDelayTime(0);
  p.SetWidth(0);
  p.SetHeight(0);
  ExpectDefaults(p);
  // The table looks at the entry count; the pointer needs its own check that the array is gone
  // too.
  EXPECT_EQ(p.ColorMap(), nullptr);
}

// An object holds a snapshot of the settings. The new quality of 55 stays unseen until
// SetDefaultParams copies it, and it then spreads to the TIFF and DICOM qualities and to
// ImageQuality as 0.55.
TEST_F(ImageParams, SettingsAreReadWhenTheDefaultsAreSet) {
  TIOParams p;
  bl::BLGlobalSettings()->IOParamDefaults()->JPEG_Quality = 55;
  bl::BLGlobalSettings()->SetDefaultDpiX(96);
  EXPECT_EQ(p.JPEG_Quality(), 77);
  p.SetDefaultParams();
  EXPECT_EQ(p.JPEG_Quality(), 55);
  EXPECT_EQ(p.TIFF_JPEGQuality(), 55);
  EXPECT_EQ(p.DICOM_JPEGQuality(), 55);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.55);
  EXPECT_EQ(p.DpiX(), 96);
}

// ---- Linked setters -----------------------------------------------------

struct LinkedCase {
  // Becomes the suffix of the test's name once its spaces are replaced, so two cases must not end
  // up with the same text: googletest refuses duplicates.
  const char* name;
  // The one call under test, made on an object that holds nothing but defaults. Whatever the check
  // then finds changed must come from this call.
  std::function<void(TIOParams&)> set;
  // Does its own expectations, and may also name fields that must not move.
  std::function<void(TIOParams&)> check;
};

// Builds the table behind the parameterized suite. Each entry has a name, one setter call and a
// check of the fields that are tied to that setter.
std::vector<LinkedCase> LinkedCases() {
  using P = TIOParams;
  // Five index fields act as one value: whichever setter ran, the others must read the same
  // number.
  auto indexes = [](P& p, int v) {
    EXPECT_EQ(p.ImageIndex(), v);
    EXPECT_EQ(p.TIFF_ImageIndex(), v);
    EXPECT_EQ(p.GIF_ImageIndex(), v);
    EXPECT_EQ(p.ICO_ImageIndex(), v);
    EXPECT_EQ(p.CUR_ImageIndex(), v);
  };
  // The counts behave likewise and take in the AVI and media file frame counts.
  auto counts = [](P& p, int v) {
    EXPECT_EQ(p.ImageCount(), v);
    EXPECT_EQ(p.TIFF_ImageCount(), v);
    EXPECT_EQ(p.GIF_ImageCount(), v);
    EXPECT_EQ(p.AVI_FrameCount(), v);
    EXPECT_EQ(p.MEDIAFILE_FrameCount(), v);
  };
  // The checks capture the two helpers by value. The closures are kept in the returned vector and
  // run after this function has ended, when a captured reference to a local would dangle.
  return {
      {"ImageIndex", [](P& p) { p.SetImageIndex(3); }, [=](P& p) { indexes(p, 3); }},
      {"TIFF_ImageIndex", [](P& p) { p.SetTIFF_ImageIndex(4); }, [=](P& p) { indexes(p, 4); }},
      {"GIF_ImageIndex", [](P& p) { p.SetGIF_ImageIndex(5); }, [=](P& p) { indexes(p, 5); }},
      {"ICO_ImageIndex", [](P& p) { p.SetICO_ImageIndex(6); }, [=](P& p) { indexes(p, 6); }},
      {"CUR_ImageIndex", [](P& p) { p.SetCUR_ImageIndex(7); }, [=](P& p) { indexes(p, 7); }},
      {"ImageCount", [](P& p) { p.SetImageCount(5); }, [=](P& p) { counts(p, 5); }},
      {"TIFF_ImageCount", [](P& p) { p.SetTIFF_ImageCount(6); }, [=](P& p) { counts(p, 6); }},
      {"GIF_ImageCount", [](P& p) { p.SetGIF_ImageCount(7); }, [=](P& p) { counts(p, 7); }},
      {"AVI_FrameCount", [](P& p) { p.SetAVI_FrameCount(8); }, [=](P& p) { counts(p, 8); }},
      {"MEDIAFILE_FrameCount", [](P& p) { p.SetMEDIAFILE_FrameCount(9); }, [=](P& p) { counts(p, 9); }},
      {"GetThumbnail",
       [](P& p) { p.SetGetThumbnail(true); },
       [](P& p) {
         // The general flag spreads to the three format flags, in contrast to the next case, which
         // starts from one of them.
         EXPECT_TRUE(p.JPEG_GetExifThumbnail());
         EXPECT_TRUE(p.RAW_GetExifThumbnail());
         EXPECT_TRUE(p.BLN_GetThumbnail());
       }},
      {"JPEG_GetExifThumbnail",
       [](P& p) { p.SetJPEG_GetExifThumbnail(true); },
       [](P& p) {
         // The link back is narrower: a format flag raises the general one, but the RAW and BLN
         // flags stay down. If the call went through SetGetThumbnail, both would be raised.
         EXPECT_TRUE(p.GetThumbnail());
         EXPECT_FALSE(p.RAW_GetExifThumbnail());
         EXPECT_FALSE(p.BLN_GetThumbnail());
       }},
      {"EnableAdjustOrientation",
       [](P& p) { p.SetEnableAdjustOrientation(false); },
       [](P& p) {
         EXPECT_FALSE(p.TIFF_EnableAdjustOrientation());
         EXPECT_FALSE(p.JPEG_EnableAdjustOrientation());
       }},
      {"TIFF_Orientation", [](P& p) { p.SetTIFF_Orientation(6); }, [](P& p) { EXPECT_EQ(p.EXIF_Orientation(), 6); }},
      {"EXIF_Orientation", [](P& p) { p.SetEXIF_Orientation(8); }, [](P& p) { EXPECT_EQ(p.TIFF_Orientation(), 8); }},
      {"Width", [](P& p) { p.SetWidth(640); }, [](P& p) { EXPECT_EQ(p.LoadToWidth(), 640); }},
      {"Height", [](P& p) { p.SetHeight(480); }, [](P& p) { EXPECT_EQ(p.LoadToHeight(), 480); }},
      {"ImageQuality half to even up",
       [](P& p) { p.SetImageQuality(0.875); },
       [](P& p) {
         // 0.875 * 100 is 87.5, and the half goes to the even neighbour, 88. The next case has
         // 62.5 and goes down to 62. Both fractions are exact in binary, so these are true halves
         // and not rounding noise.
         EXPECT_EQ(p.JPEG_Quality(), 88);
         EXPECT_EQ(p.DICOM_JPEGQuality(), 88);
         EXPECT_EQ(p.TIFF_JPEGQuality(), 88);
         // Keeps the fraction itself, while the percent qualities get the rounded number.
         EXPECT_DOUBLE_EQ(p.HDP_ImageQuality(), 0.875);
       }},
      {"ImageQuality half to even down", [](P& p) { p.SetImageQuality(0.625); },
       [](P& p) { EXPECT_EQ(p.JPEG_Quality(), 62); }},
      {"DpiX below 2", [](P& p) { p.SetDpiX(1); }, [](P& p) { EXPECT_EQ(p.DpiX(), 150); }},
      {"DpiX of 2",
       [](P& p) { p.SetDpiX(2); },
       [](P& p) {
         // 2 is the smallest resolution taken as it is. The case before this one passes 1 and gets
         // the default of 150 instead.
         EXPECT_EQ(p.DpiX(), 2);
         EXPECT_EQ(p.EXIF_XResolution(), 2);
         // The other axis keeps its own default; only its EXIF value is filled in.
         EXPECT_EQ(p.DpiY(), 200);
         EXPECT_EQ(p.EXIF_YResolution(), 200);  // it was 0, so it follows
       }},
      {"Dpi",
       [](P& p) { p.SetDpi(72); },
       [](P& p) {
         EXPECT_EQ(p.DpiX(), 72);
         EXPECT_EQ(p.DpiY(), 72);
       }},
      {"EXIF_XResolution",
       [](P& p) { p.SetEXIF_XResolution(72.9); },
       [](P& p) {
         // This setter cuts the fraction, so 72.9 gives 72 DPI, while UpdateDpi rounds its
         // numbers. The EXIF field keeps what was written and is not recalculated from the DPI.
         EXPECT_EQ(p.DpiX(), 72);
         EXPECT_EQ(p.EXIF_XResolution(), 72.9);
       }},
      {"HDP_Lossless", [](P& p) { p.SetHDP_Lossless(true); }, [](P& p) { EXPECT_TRUE(p.Lossless()); }},
  };
}

// ImageParams already derives from testing::Test, so the parameter is added through
// WithParamInterface. TestWithParam would bring in a second testing::Test base.
class LinkedSetters : public ImageParams, public testing::WithParamInterface<LinkedCase> {};

// A new object for each case keeps the links triggered by one setter from hiding a missing link of
// another.
TEST_P(LinkedSetters, WriteTheirPartners) {
  TIOParams p;
  GetParam().set(p);
  GetParam().check(p);
}

// The case list is built while tests are being registered, before any SetUp has run. LinkedCases
// may therefore create closures but must not construct a TIOParams, whose defaults depend on the
// settings.
INSTANTIATE_TEST_SUITE_P(Cases, LinkedSetters, testing::ValuesIn(LinkedCases()),
                         [](const testing::TestParamInfo<LinkedCase>& info) {
                           // Googletest accepts letters, digits and underscores in these names, so
                           // "DpiX below 2" becomes "DpiX_below_2".
                           std::string n = info.param.name;
                           // Edits the copy in place. The character goes to isalnum as unsigned
                           // char because a negative value other than EOF is undefined there.
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// The delay passes through the field that belongs to the file type, so the number read back can
// differ from the one written when that field is coarser.
struct DelayCase {
  bl::TIOFileType type;
  int32_t written;
  int32_t read;
};

// ImageDelayTime has no storage of its own; the file type chooses the field. Type 2 counts in
// tens, so 55 is kept as 5 and comes back as 50. Type 1 has no delay field: the 99 is dropped and
// 0 is read.
TEST_F(ImageParams, ImageDelayTimeGoesToTheFieldOfTheFileType) {
  for (const DelayCase& c : {DelayCase{2, 55, 50}, DelayCase{15, 40, 40}, DelayCase{22, 33, 33},
                             DelayCase{23, 34, 34}, DelayCase{1, 99, 0}}) {
    TIOParams p;
    p.SetFileType(c.type);
    p.SetImageDelayTime(c.written);
    EXPECT_EQ(p.ImageDelayTime(), c.read) << c.type;
  }
  TIOParams gif;
  gif.SetFileType(2);
  gif.SetImageDelayTime(55);
  // 55 / 10 is 5.5 and is cut to 5; rounding a half to even would have given 6.
  EXPECT_EQ(gif.GIF_DelayTime(), 5);
  TIOParams avi;
  avi.SetFileType(15);
  avi.SetAVI_FrameDelayTime(40.5);
  EXPECT_EQ(avi.ImageDelayTime(), 40);  // halves to even
}

// Indexes 0 to 3 are valid. A write outside that range is ignored and a read outside it gives 0.
// If the 9 had landed anywhere it would show up in one of the three reads.
TEST_F(ImageParams, RawUserWhiteBalanceChecksItsIndex) {
  TIOParams p;
  p.SetRAW_UserWhiteBalance(3, 1.25);
  p.SetRAW_UserWhiteBalance(4, 9);
  p.SetRAW_UserWhiteBalance(-1, 9);
  EXPECT_EQ(p.RAW_UserWhiteBalance(3), 1.25);
  EXPECT_EQ(p.RAW_UserWhiteBalance(4), 0);
  EXPECT_EQ(p.RAW_UserWhiteBalance(-1), 0);
}

// Walks one object through replacing, clearing and freeing its map. Each InitColorMap call
// replaces the map of the call before.
TEST_F(ImageParams, ColorMapIsCopiedOrLeftZeroAndFreed) {
  TIOParams p;
  bl::TRGB map[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  p.InitColorMap(3, map);
  ASSERT_EQ(p.ColorMapCount(), 3);
  EXPECT_EQ(p.ColorMap()[2], (bl::TRGB{7, 8, 9}));
  // A null source asks for a zeroed map of the given size. The entry checked held {4, 5, 6}
  // before, so old contents must not show through.
  p.InitColorMap(2, nullptr);
  EXPECT_EQ(p.ColorMapCount(), 2);
  EXPECT_EQ(p.ColorMap()[1], (bl::TRGB{0, 0, 0}));
  // A negative count leaves no map, even with a source array at hand: the count reads 0, not -5,
  // and the pointer is null.
  p.InitColorMap(-5, map);
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_EQ(p.ColorMap(), nullptr);
  p.InitColorMap(1, map);
  // A one-entry map is made first, so that there is something to free.
  p.FreeColorMap();
  EXPECT_EQ(p.ColorMapCount(), 0);
}

// ---- Resolution ---------------------------------------------------------

TEST_F(ImageParams, UpdateDpiWritesTheExifResolutionInItsUnit) {
  TIOParams p;
  p.SetEXIF_ResolutionUnit(3);  // centimetres
  // 254 dots per inch / 2.54 is 100 per centimetre. DpiX stays in inches whatever the EXIF unit
  // is; only the EXIF number is converted.
  p.SetDpiX(254);
  EXPECT_EQ(p.DpiX(), 254);
  EXPECT_NEAR(p.EXIF_XResolution(), 100, 1e-9);
  p.SetEXIF_ResolutionUnit(2);  // inches
  // With inches as the unit the two numbers are equal and no factor applies.
  p.SetDpiY(300);
  EXPECT_EQ(p.EXIF_YResolution(), 300);
  // A centimetre resolution set directly gives the DPI in inches.
  p.SetEXIF_ResolutionUnit(3);
  // The opposite direction: 100 * 2.54 = 254. The EXIF value must still read exactly 100
  // afterwards, so it is not converted there and back.
  p.SetEXIF_XResolution(100);
  EXPECT_EQ(p.DpiX(), 254);
  EXPECT_EQ(p.EXIF_XResolution(), 100);
}

// Goes through the action forms of UpdateDpi and then the form with two numbers. The steps build
// on each other, so their order matters.
TEST_F(ImageParams, DpiActions) {
  TIOParams p;
  p.SetDpi(72);
  // A resolution of 72 is valid on both axes, so the check changes neither the DPI nor the EXIF
  // values.
  p.UpdateDpi(bl::dpiCheckValidity);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.EXIF_XResolution(), 72);
  // Here the settings' 150 and 200 replace valid values too, and the EXIF fields follow.
  p.UpdateDpi(bl::dpiResetToDefault);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.DpiY(), 200);
  EXPECT_EQ(p.EXIF_XResolution(), 150);
  // Only values below 2 and EXIF resolutions of 0 or less are replaced.
  p.ResetEXIF();
  // ResetEXIF has set the EXIF resolution to 0 while the DPI is still 150, so the validity check
  // refills the EXIF value from the DPI.
  p.UpdateDpi(bl::dpiCheckValidity);
  EXPECT_EQ(p.EXIF_XResolution(), 150);
  // Both arguments are below 2, so both axes fall back to their defaults instead of keeping 1.4 or
  // -1.
  p.UpdateDpi(1.4, -1);
  EXPECT_EQ(p.DpiX(), 150);
  p.UpdateDpi(2.5, 3.5);  // halves to even
  EXPECT_EQ(p.DpiX(), 2);
  EXPECT_EQ(p.DpiY(), 4);
}

// ---- Bit depth ----------------------------------------------------------

struct BitDepthCase {
  bl::TBLPixelFormat format;
  // Bits are counted per sample, not per pixel: bl48RGB is 16 bits in 3 samples, bl32RGB is 8 bits
  // in 4.
  int bits, samples;
  // Expected in two places, since UpdateBitDepth carries the JPEG colour space over to the
  // TIFF-with-JPEG field.
  bl::TIOJPEGColorspace jpeg;
  bl::TIOJ2000ColorSpace j2000;
  bl::TIOTIFFPhotometInterpret tiff;
};

// Each format has to produce a matching set of depth, sample count and colour spaces for JPEG,
// JPEG 2000 and TIFF, which the encoders read as separate fields.
TEST_F(ImageParams, UpdateBitDepthByPixelFormat) {
  // Two rows are easy to get wrong. The palette format bl8p has one sample but is described as
  // colour for JPEG and JPEG 2000, and blCMYK keeps its own space in JPEG and TIFF but is RGB for
  // JPEG 2000.
  const BitDepthCase cases[] = {
      {bl::bl1g, 1, 1, bl::ioJPEG_GRAYLEV, bl::ioJ2000_GRAYLEV, bl::ioTIFF_BLACKISZERO},
      {bl::bl8p, 8, 1, bl::ioJPEG_YCbCr, bl::ioJ2000_RGB, bl::ioTIFF_RGBPALETTE},
      {bl::bl8g, 8, 1, bl::ioJPEG_GRAYLEV, bl::ioJ2000_GRAYLEV, bl::ioTIFF_BLACKISZERO},
      {bl::bl16g, 16, 1, bl::ioJPEG_GRAYLEV, bl::ioJ2000_GRAYLEV, bl::ioTIFF_BLACKISZERO},
      {bl::bl24RGB, 8, 3, bl::ioJPEG_YCbCr, bl::ioJ2000_RGB, bl::ioTIFF_RGB},
      {bl::bl32f, 32, 1, bl::ioJPEG_GRAYLEV, bl::ioJ2000_GRAYLEV, bl::ioTIFF_BLACKISZERO},
      {bl::blCMYK, 8, 4, bl::ioJPEG_CMYK, bl::ioJ2000_RGB, bl::ioTIFF_CMYK},
      {bl::bl48RGB, 16, 3, bl::ioJPEG_YCbCr, bl::ioJ2000_RGB, bl::ioTIFF_RGB},
      {bl::blCIELab, 8, 3, bl::ioJPEG_YCbCr, bl::ioJ2000_RGB, bl::ioTIFF_CIELAB},
      {bl::bl32RGB, 8, 4, bl::ioJPEG_YCbCr, bl::ioJ2000_RGB, bl::ioTIFF_RGB},
  };
  for (const BitDepthCase& c : cases) {
    TIOParams p;
    // Starts from a colour space no row expects, so a format that fails to write the field is
    // caught. The default YCbCr would have hidden that for the colour formats.
    p.SetJPEG_ColorSpace(bl::ioJPEG_RGB);
    // File type 1 puts no cap on depth or samples; types 2 and 4 do, as the next test shows.
    p.UpdateBitDepth(c.format, 1);
    EXPECT_EQ(p.BitsPerSample(), c.bits) << int(c.format);
    EXPECT_EQ(p.SamplesPerPixel(), c.samples) << int(c.format);
    EXPECT_EQ(p.JPEG_ColorSpace(), c.jpeg) << int(c.format);
    EXPECT_EQ(p.J2000_ColorSpace(), c.j2000) << int(c.format);
    EXPECT_EQ(p.TIFF_PhotometInterpret(), c.tiff) << int(c.format);
    EXPECT_EQ(p.TIFF_JPEGColorSpace(), c.jpeg) << int(c.format);
    // Among these formats, only the one with four samples of RGB turns transparency handling on.
    EXPECT_EQ(p.BMP_HandleTransparency(), c.format == bl::bl32RGB) << int(c.format);
  }
}

// The second argument is the file type. For type 2 the 16 bits of bl48RGB are cut to 8, and for
// type 4 the four CMYK samples are cut to 3. Type 3 leaves 16 bits alone.
TEST_F(ImageParams, UpdateBitDepthCapsForGifAndPcxAndLeavesFieldsForNull) {
  TIOParams p;
  p.UpdateBitDepth(bl::bl48RGB, 2);
  EXPECT_EQ(p.BitsPerSample(), 8);
  EXPECT_EQ(p.SamplesPerPixel(), 3);
  p.UpdateBitDepth(bl::blCMYK, 4);
  EXPECT_EQ(p.SamplesPerPixel(), 3);
  p.UpdateBitDepth(bl::bl16g, 3);
  EXPECT_EQ(p.BitsPerSample(), 16);
  p.SetJPEG_ColorSpace(bl::ioJPEG_CMYK);
  // The null format leaves the depth and sample count from the bl16g call, 16 and 1, in place. The
  // TIFF-with-JPEG field still ends up equal to the JPEG colour space that was set just before.
  p.UpdateBitDepth(bl::blNull, 3);
  EXPECT_EQ(p.BitsPerSample(), 16);
  EXPECT_EQ(p.SamplesPerPixel(), 1);
  EXPECT_EQ(p.TIFF_JPEGColorSpace(), bl::ioJPEG_CMYK);
}

// Gives fewer distinctions than UpdateBitDepth. blCMYK reads as 3 samples and bl48RGB as 8 bits,
// the same 8 and 3 that a new object holds, and of the gray formats only bl8g switches JPEG to
// gray. The two methods are not interchangeable.
TEST_F(ImageParams, AssignPixelFormatTakesTheSampleFormat) {
  const struct {
    bl::TBLPixelFormat f;
    int bits, samples;
  } cases[] = {{bl::bl1g, 1, 1},    {bl::bl8p, 8, 1},    {bl::bl8g, 8, 1},     {bl::bl16g, 16, 1},
               {bl::bl32f, 32, 1},  {bl::bl32RGB, 8, 4}, {bl::bl24RGB, 8, 3}, {bl::blCMYK, 8, 3},
               {bl::bl48RGB, 8, 3}, {bl::blCIELab, 8, 3}, {bl::blNull, 8, 3}};
  for (const auto& c : cases) {
    TIOParams p;
    p.AssignPixelFormat(c.f);
    EXPECT_EQ(p.BitsPerSample(), c.bits) << int(c.f);
    EXPECT_EQ(p.SamplesPerPixel(), c.samples) << int(c.f);
    EXPECT_EQ(p.JPEG_ColorSpace(), c.f == bl::bl8g ? bl::ioJPEG_GRAYLEV : bl::ioJPEG_YCbCr) << int(c.f);
  }
}

// ---- Loading for display ------------------------------------------------

TEST_F(ImageParams, OptimizeLoadingParamsThumbnailThresholds) {
  struct Case {
    // The display size the image is loaded for, where a 0 means that no size is known.
    int w, h;
    // Passed as the third argument. It gates the JPEG and RAW thumbnails but not the BLN one.
    bool allow;
    // Flags expected after the call, one for each kind of embedded thumbnail.
    bool jpegThumb, rawThumb, blnThumb;
  };
  // Both sides have to fit a limit that differs by kind. JPEG accepts 120 x 110 and refuses 121 x
  // 100, RAW accepts 150 x 100 and refuses 151 x 100, and BLN accepts 250 x 250 and refuses 251 x
  // 10. A size with a zero side takes no thumbnail, although 0 is below each limit.
  const Case cases[] = {
      {120, 110, true, true, false, true},  // 110 > 100: no RAW thumbnail
      {121, 100, true, false, true, true},  // 121 <= 150
      {150, 100, true, false, true, true},
      {151, 100, true, false, false, true},
      {120, 100, false, false, false, true},  // BLN ignores AllowThumbnails
      {250, 250, true, false, false, true},   // the settings' ThumbnailSize
      {251, 10, true, false, false, false},
      {0, 0, true, false, false, false},
      {100, 0, true, false, false, false},
  };
  for (const Case& c : cases) {
    TIOParams p;
    // Raises the flags first, so a false found afterwards was written by OptimizeLoadingParams and
    // is not left from the defaults.
    p.SetGetThumbnail(true);
    p.OptimizeLoadingParams(c.w, c.h, c.allow);
    const std::string at = std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_EQ(p.JPEG_GetExifThumbnail(), c.jpegThumb) << at;
    // The general flag ends up equal to the JPEG one, even where the RAW or BLN thumbnail is
    // taken.
    EXPECT_EQ(p.GetThumbnail(), c.jpegThumb) << at;
    EXPECT_EQ(p.RAW_GetExifThumbnail(), c.rawThumb) << at;
    EXPECT_EQ(p.BLN_GetThumbnail(), c.blnThumb) << at;
  }
}

// One object is used for all three calls, so the last one also has to undo what a display size had
// set.
TEST_F(ImageParams, OptimizeLoadingParamsWithAndWithoutADisplaySize) {
  TIOParams p;
  // 1400 is the largest side that still allows half-size RAW decoding. The RAW minimums follow the
  // requested size, so an embedded JPEG smaller than the display is not enough.
  p.OptimizeLoadingParams(1400, 1400, false);
  EXPECT_TRUE(p.AutoScaleImport());
  EXPECT_EQ(p.JPEG_Scale(), bl::ioJPEG_AUTOCALC);
  EXPECT_EQ(p.JPEG_DCTMethod(), bl::ioJPEG_IFAST);
  EXPECT_EQ(p.LoadToWidth(), 1400);
  EXPECT_EQ(p.LoadToHeight(), 1400);
  EXPECT_TRUE(p.RAW_HalfSize());
  EXPECT_TRUE(p.RAW_GetEmbeddedJpeg());
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth(), 1400);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinHeight(), 1400);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading(), bl::blrlScaled);
  // -1 accompanies a known display size; without one the value goes back to 0.
  EXPECT_EQ(p.J2000_Reduce(), -1);
  // One pixel more turns half-size decoding off, although the settings ask for it: with a display
  // size, the size decides.
  p.OptimizeLoadingParams(1401, 800, false);
  EXPECT_FALSE(p.RAW_HalfSize());

  // Switches two settings to false. The call without a size must now report them as false, which
  // shows that it reads the settings again instead of keeping the earlier results.
  bl::TIOParamDefaults& d = *bl::BLGlobalSettings()->IOParamDefaults();
  d.RAW_HalfSize = false;
  d.RAW_GetEmbeddedJpeg = false;
  // With no display size the loading options fall back to the settings: the minimums go from 1400
  // to 640 and 480 and the JPEG scale from automatic to a half.
  p.OptimizeLoadingParams(0, 0, true);
  EXPECT_FALSE(p.AutoScaleImport());
  EXPECT_EQ(p.JPEG_Scale(), bl::ioJPEG_HALF);
  EXPECT_EQ(p.LoadToWidth(), 0);
  EXPECT_FALSE(p.RAW_HalfSize());
  EXPECT_FALSE(p.RAW_GetEmbeddedJpeg());
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth(), 640);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinHeight(), 480);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading(), bl::blrlWIC);
  EXPECT_EQ(p.J2000_Reduce(), 0);
}

// ---- Metadata kinds -----------------------------------------------------

// Parameters holding every kind of metadata.
void FillMetadata(TIOParams& p) {
  // Touches every kind that ContainsInfo reports except blrICC, for which no profile is created
  // here. Tests rely on the exact counts, such as three JPEG markers.
  p.IPTC_Info()->AddStringItem(2, 120, "caption");
  p.ImagingAnnot()->AddObject(std::make_unique<bl::TBLImagingObject>());
  p.PelmoraAnnot()->Data()->WriteData(int32_t{7});
  // The length is passed because the data contains zero bytes; measured as a C string it would end
  // after "Exif". Those six leading bytes are how ResetEXIF recognizes the marker.
  p.JPEG_MarkerList()->AddMarker(225, "Exif\0\0MM", 8);
  // A marker with an ICC signature. It does not make the object report an ICC profile, but
  // ResetInfo treats it apart from other markers.
  p.JPEG_MarkerList()->AddMarker(226, "ICC_PROFILE", 11);
  p.JPEG_MarkerList()->AddMarker(254, "comment", 7);
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_Make("Cam");
  p.DICOM_Tags()->SetTagString(0x0010, 0x0010, "Doe", false);
  p.SetDICOM_RescaleSlope(2);
  p.SetDICOM_WindowWidth(400);
  p.GIF_Comments()->Add("gif");
  p.SetTIFF_PageName("page");
  p.SetPDF_Title("pdf");
  p.SetRAW_Camera("cam");
  p.SetXMP_Info("<x:xmpmeta/>");
  p.SetTIFF_PhotoshopImageResources({1, 2, 3});
  // The stream is empty and still counts: its presence, together with the resource bytes above,
  // makes blrOtherResources appear.
  p.SetTIFF_PhotoshopImageSourceData(std::make_unique<vcl::TMemoryStream>());
}

// A new object has to report nothing at all, although several of its containers already exist.
TEST_F(ImageParams, ContainsInfoOfEveryKind) {
  TIOParams p;
  EXPECT_TRUE(p.ContainsInfo().Empty());
  FillMetadata(p);
  // blrICC is absent from the expected set although an ICC marker is in the list: the profile
  // object is what counts for that kind.
  EXPECT_EQ(p.ContainsInfo(), Items({bl::blrAnnotations, bl::blrDicomTags, bl::blrEXIF, bl::blrIPTC,
                                     bl::blrJPEGMarkers, bl::blrXMP, bl::blrOtherTextMeta, bl::blrOtherResources}));
  // Asking never creates a profile.
  EXPECT_FALSE(p.InputICCProfile_Assigned());
}

// Pins down for each kind what is just too little and what is just enough to be reported. Callers
// can then tell whether dropping metadata would lose anything.
TEST_F(ImageParams, ContainsInfoThresholds) {
  TIOParams p;
  p.JPEG_MarkerList()->AddMarker(226, "ICC_PROFILE", 11);
  EXPECT_FALSE(p.ContainsInfo().Contains(bl::blrJPEGMarkers));  // only an ICC marker
  // A second marker is enough, even of the same ICC type. Only a list whose single entry is an ICC
  // marker is passed over.
  p.JPEG_MarkerList()->AddMarker(226, "ICC_PROFILE", 11);
  EXPECT_TRUE(p.ContainsInfo().Contains(bl::blrJPEGMarkers));
  p.JPEG_MarkerList()->Clear();
  // A single marker of another type counts, so the exception is about the ICC type and not about
  // lists of one.
  p.JPEG_MarkerList()->AddMarker(254, "c", 1);
  EXPECT_TRUE(p.ContainsInfo().Contains(bl::blrJPEGMarkers));

  p.DICOM_Tags();  // the transfer syntax alone
  EXPECT_FALSE(p.ContainsInfo().Contains(bl::blrDicomTags));
  // The list starts with one element of its own, so it takes a second one to count as DICOM data.
  p.DICOM_Tags()->SetTagString(0x0010, 0x0020, "ID", false);
  EXPECT_TRUE(p.ContainsInfo().Contains(bl::blrDicomTags));

  p.ImagingAnnot();  // exists but empty
  EXPECT_FALSE(p.ContainsInfo().Contains(bl::blrAnnotations));

  // Resources count only with the layer data.
  p.SetTIFF_PhotoshopImageResources({1});
  EXPECT_FALSE(p.ContainsInfo().Contains(bl::blrOtherResources));

  // PDF files count their document texts only.
  p.PNG_Chunks()->Add("x");
  p.SetFileType(18);
  EXPECT_FALSE(p.ContainsInfo().Contains(bl::blrOtherTextMeta));
  // Text in one of the document fields is what counts for this file type; the PNG chunk added
  // above did not.
  p.SetPDF_Producer("me");
  EXPECT_TRUE(p.ContainsInfo().Contains(bl::blrOtherTextMeta));
  // With the document text removed, the PNG chunk is what is left, and for this other file type it
  // counts.
  p.SetFileType(8);
  p.SetPDF_Producer("");
  EXPECT_TRUE(p.ContainsInfo().Contains(bl::blrOtherTextMeta));
}

// An empty set means everything, not nothing. Both calls have to leave the same state, so a caller
// that computes a set must not pass an empty one to say "keep all".
TEST_F(ImageParams, ResetInfoWithAnEmptySetClearsEveryKind) {
  TIOParams all, empty;
  FillMetadata(all);
  FillMetadata(empty);
  all.ResetInfo(bl::AllMetaInfoItems);
  empty.ResetInfo({});
  for (TIOParams* p : {&all, &empty}) {
    EXPECT_TRUE(p->ContainsInfo().Empty());
    EXPECT_EQ(p->JPEG_MarkerList()->Count(), 0);
    // The query is used because calling DICOM_Tags() would create a new list and so spoil the
    // check.
    EXPECT_FALSE(p->DICOM_Tags_Assigned());
    EXPECT_FALSE(p->ImagingAnnot_Assigned());
    // The slope goes back to 1 and not to 0, since it is a factor on the pixel values.
    EXPECT_EQ(p->DICOM_RescaleSlope(), 1);
    EXPECT_EQ(p->DICOM_WindowWidth(), 0);
    EXPECT_EQ(p->RAW_Camera(), "");
    EXPECT_EQ(p->PDF_Title(), "");
    EXPECT_EQ(p->EXIF_Make(), "");
    // Dropping the XMP text has to withdraw the pending merge as well.
    EXPECT_FALSE(p->PendingXMPMerge());
    EXPECT_EQ(p->TIFF_PhotoshopImageSourceData(), nullptr);
  }
}

// Of the three markers only the ICC one, type 226, stays, because the profile it carries is a kind
// of its own. The reported set then lacks blrJPEGMarkers, as a lone ICC marker does not count.
// EXIF stays in the set although its marker went: the fields are kept separately.
TEST_F(ImageParams, ResetInfoKeepsIccMarkersUnlessIccGoesToo) {
  TIOParams p;
  FillMetadata(p);
  p.ResetInfo(Items({bl::blrJPEGMarkers}));
  ASSERT_EQ(p.JPEG_MarkerList()->Count(), 1);
  EXPECT_EQ(p.JPEG_MarkerList()->GetMarkerType(0), 226);
  EXPECT_EQ(p.ContainsInfo(), Items({bl::blrAnnotations, bl::blrDicomTags, bl::blrEXIF, bl::blrIPTC, bl::blrXMP,
                                     bl::blrOtherTextMeta, bl::blrOtherResources}));
  // With both kinds named the ICC marker has lost its protection and goes too.
  p.ResetInfo(Items({bl::blrJPEGMarkers, bl::blrICC}));
  EXPECT_EQ(p.JPEG_MarkerList()->Count(), 0);
}

// Clears three kinds and expects the other five to be reported as before. A second call then shows
// one kind reaching into the storage of another.
TEST_F(ImageParams, ResetInfoTouchesOnlyTheKindsAsked) {
  TIOParams p;
  FillMetadata(p);
  p.ResetInfo(Items({bl::blrIPTC, bl::blrDicomTags, bl::blrOtherResources}));
  EXPECT_EQ(p.ContainsInfo(), Items({bl::blrAnnotations, bl::blrEXIF, bl::blrJPEGMarkers, bl::blrXMP,
                                     bl::blrOtherTextMeta}));
  // The rescale fields belong to the DICOM kind and are reset along with the element list.
  EXPECT_EQ(p.DICOM_RescaleSlope(), 1);
  EXPECT_TRUE(p.TIFF_PhotoshopImageResources().empty());
  p.ResetInfo(Items({bl::blrEXIF}));
  // ResetEXIF drops the EXIF marker as well.
  EXPECT_EQ(p.JPEG_MarkerList()->IndexOf(225), -1);
  // Three markers less the EXIF one: the ICC marker and the comment remain.
  EXPECT_EQ(p.JPEG_MarkerList()->Count(), 2);
}

// The object holds no metadata here, yet it names several kinds: the answer is what the file type
// can store, while ContainsInfo tells what is present. Type 5 can store none.
TEST_F(ImageParams, SupportsInfoByFileType) {
  TIOParams p;
  p.SetFileType(3);
  EXPECT_EQ(p.SupportsInfo(), Items({bl::blrAnnotations, bl::blrEXIF, bl::blrICC, bl::blrIPTC, bl::blrJPEGMarkers,
                                     bl::blrXMP}));
  p.SetFileType(1);
  EXPECT_EQ(p.SupportsInfo(), Items({bl::blrAnnotations, bl::blrEXIF, bl::blrICC, bl::blrIPTC, bl::blrXMP,
                                     bl::blrOtherTextMeta, bl::blrOtherResources}));
  p.SetFileType(28);
  EXPECT_EQ(p.SupportsInfo(), Items({bl::blrDicomTags}));
  p.SetFileType(5);
  EXPECT_TRUE(p.SupportsInfo().Empty());
}

// ---- EXIF ---------------------------------------------------------------

TEST_F(ImageParams, PresentTagSettersKeepTheListWithoutDuplicates) {
  TIOParams p;
  // Storing a present value also enters the tag number in EXIF_Tags. The second call changes the
  // value but must not enter the number again.
  p.SetEXIF_ExposureTime(0.01);
  p.SetEXIF_ExposureTime(0.02);
  p.SetEXIF_BrightnessValue(-1);  // present: only -1000 is absent here
  p.SetEXIF_ExifImageWidth(640);
  // Four setter calls, three different tags.
  ASSERT_EQ(p.EXIF_Tags()->Count(), 3);
  // 33434 and 37379 are the standard EXIF tag numbers of the exposure time and the brightness
  // value.
  EXPECT_GE(p.EXIF_Tags()->IndexOf(33434), 0);
  EXPECT_GE(p.EXIF_Tags()->IndexOf(37379), 0);
  // Writing a field's absent value takes its tag out of the list. That value depends on the field:
  // -1, -1000 or 0.
  p.SetEXIF_ExposureTime(-1);
  p.SetEXIF_BrightnessValue(-1000);
  p.SetEXIF_ExifImageWidth(0);
  EXPECT_EQ(p.EXIF_Tags()->Count(), 0);
}

// Four markers share type 225, but only a full Exif header marks one as EXIF. The search has to
// pass over the XMP packet and the truncated marker, remove the third and stop before the fourth.
TEST_F(ImageParams, ResetEXIFDropsTheFirstExifMarkerOnly) {
  TIOParams p;
  p.JPEG_MarkerList()->AddMarker(225, "http://ns.adobe.com/xap/1.0/\0<x/>", 34);
  // Three bytes, shorter than the Exif header, so the length has to be looked at before the
  // contents are compared.
  p.JPEG_MarkerList()->AddMarker(225, "Exi", 3);
  p.JPEG_MarkerList()->AddMarker(225, "Exif\0\0II*\0", 10);
  p.JPEG_MarkerList()->AddMarker(225, "Exif\0\0MM\0*", 10);
  p.SetEXIF_Orientation(6);
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_GPSLatitudeRef("N");
  p.ResetEXIF();
  ASSERT_EQ(p.JPEG_MarkerList()->Count(), 3);
  // The byte after the six header bytes starts the byte order mark. The removed marker had 'I'
  // there, so 'M' at index 2 proves that the later one moved up.
  EXPECT_EQ(p.JPEG_MarkerList()->GetMarkerData(2)[6], 'M');
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_EQ(p.TIFF_Orientation(), 6);  // the field alone is reset
  EXPECT_EQ(p.EXIF_FNumber(), -1);
  EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "");
  EXPECT_EQ(p.EXIF_Tags()->Count(), 0);
}

// Six chromaticities, indexes 0 to 5. A write to 6 is ignored and a read gives the field's absent
// value, which is -1 here but 0 for the ISO ratings.
TEST_F(ImageParams, IndexedExifFieldsStayInTheirRange) {
  TIOParams p;
  p.SetEXIF_PrimaryChromaticities(5, 0.3);
  p.SetEXIF_PrimaryChromaticities(6, 0.9);
  EXPECT_EQ(p.EXIF_PrimaryChromaticities(5), 0.3);
  EXPECT_EQ(p.EXIF_PrimaryChromaticities(6), -1);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(-1), 0);
}

// ---- XMP and the dictionary ---------------------------------------------

TEST_F(ImageParams, XmpPacketIsParsedIntoTheDictionaryWhenAskedFor) {
  TIOParams p;
  // The setter stores the text and marks the merge as pending. Parsing waits until the dictionary
  // is asked for, so loading pays nothing for metadata nobody reads.
  p.SetXMP_Info("<rdf>value</rdf>");
  EXPECT_TRUE(p.PendingXMPMerge());
  // The accessor does the merge as a side effect, which is why the flag is down on the next line.
  bl::TBLDictionary* d = p.Dict();
  EXPECT_FALSE(p.PendingXMPMerge());
  ASSERT_TRUE(d->HasKey("XMP"));
  EXPECT_FALSE(d->GetDictionary("XMP")->IsEmpty());
  // The same packet again changes nothing.
  p.SetXMP_Info("<rdf>value</rdf>");
  EXPECT_FALSE(p.PendingXMPMerge());
  // An empty packet has nothing to parse and so leaves no merge pending, but the entries of the
  // old packet have to disappear from the dictionary.
  p.SetXMP_Info("");
  EXPECT_FALSE(p.PendingXMPMerge());
  EXPECT_TRUE(p.Dict()->GetDictionary("XMP")->IsEmpty());
}

// ---- DICOM accessors ----------------------------------------------------

TEST_F(ImageParams, DicomCompressionLivesInTheTransferSyntaxOnceTheListExists) {
  TIOParams p;
  // With no element list the compression is held in a plain field, and setting it does not create
  // the list.
  p.SetDICOM_Compression(bl::bldcRLE);
  EXPECT_FALSE(p.DICOM_Tags_Assigned());
  EXPECT_EQ(p.DICOM_Compression(), bl::bldcRLE);
  // The new list gets the compression written into it.
  EXPECT_EQ(p.DICOM_Tags()->GetTagString(0x0002, 0x0010), "1.2.840.10008.1.2.5");
  // Adds a second element under the same tag and then deletes one. Since JPEG is read afterwards,
  // the added entry is the one left. The spaces around its text must be ignored when the
  // identifier is looked up.
  p.DICOM_Tags()->AddTag(0x0002, 0x0010, bl::dvUI, " 1.2.840.10008.1.2.4.50 ", 24);
  p.DICOM_Tags()->DeleteTag(0x0002, 0x0010, false);
  EXPECT_EQ(p.DICOM_Compression(), bl::bldcJPEG);
  // The field still holds RLE from the first setter call; replacing the text in the list did not
  // write it back.
  p.DICOM_Tags()->SetTagString(0x0002, 0x0010, "9.9", true);
  EXPECT_EQ(p.DICOM_Compression(), bl::bldcRLE);  // unknown syntax: the field
  // Once the list exists the setter writes the matching identifier into it, so a saved file and
  // DICOM_Compression agree.
  p.SetDICOM_Compression(bl::bldcMPEG);
  EXPECT_EQ(p.DICOM_Tags()->GetTagString(0x0002, 0x0010), "1.2.840.10008.1.2.4.100");
  // A number outside the known compressions gives an empty text.
  EXPECT_EQ(bl::DicomCompressionToTransferSyntax(static_cast<bl::TBLDicomCompression>(11)), "");
}

// Three elements can give the frame time, and each one added here overrides the last. In DICOM
// terms, (0018,0040) Cine Rate comes before (0008,2144) Recommended Display Frame Rate, which
// comes before (0018,1063) Frame Time. Rates are per second, so 20 gives 1000 / 20 = 50 ms and 25
// gives 40 ms.
TEST_F(ImageParams, DicomFrameTimeFromRatesOrFrameTime) {
  TIOParams p;
  p.SetFileType(28);
  EXPECT_EQ(p.DICOM_FrameTime(), 0);
  p.DICOM_Tags()->SetTagString(0x0018, 0x1063, "33.3", false);
  EXPECT_DOUBLE_EQ(p.DICOM_FrameTime(), 33.3);
  p.DICOM_Tags()->SetTagString(0x0008, 0x2144, "20", false);
  EXPECT_DOUBLE_EQ(p.DICOM_FrameTime(), 50);
  p.DICOM_Tags()->SetTagString(0x0018, 0x0040, "25", false);
  EXPECT_DOUBLE_EQ(p.DICOM_FrameTime(), 40);
  EXPECT_EQ(p.ImageDelayTime(), 40);
  // Writes all three elements so that they agree: 10 ms is a rate of 100 and a frame time of 10.
  // DICOM texts have an even length, so "100" gets a trailing space and "10" does not.
  p.SetImageDelayTime(10);
  EXPECT_EQ(p.DICOM_Tags()->GetTagString(0x0018, 0x0040), "100 ");
  EXPECT_EQ(p.DICOM_Tags()->GetTagString(0x0008, 0x2144), "100 ");
  EXPECT_EQ(p.DICOM_Tags()->GetTagString(0x0018, 0x1063), "10");
}

// ---- Copies -------------------------------------------------------------

TEST_F(ImageParams, AssignCopiesFieldsInTheirOrder) {
  // Sets pairs of linked fields to values that disagree. Copying through the setters in the wrong
  // order would make them equal again, so the order of the assignments inside Assign matters.
  TIOParams s;
  s.SetFilename("a.jpg");
  s.SetFileType(3);
  s.SetWidth(10);
  s.SetLoadToWidth(5);  // after Width: differs from it
  s.SetDpiX(72);
  s.SetImageIndex(2);
  s.SetImageCount(4);
  s.SetJPEG_GetExifThumbnail(true);
  s.SetTIFF_Orientation(6);
  s.ResetEXIF();  // EXIF_Orientation 0, TIFF_Orientation stays 6
  s.SetEXIF_Make("Cam");
  s.SetEXIF_ExposureTime(0.5);
  s.SetRAW_Camera("cam");
  s.SetXMP_Info("<x/>");
  s.SetMEDIAFILE_FrameDelayTime(12);
  s.SetAVI_FrameDelayTime(7);
  s.SetJPEG_WarningCode(3);
  s.SetWIC_CodecInfo({"n", "a", "v"});
  // Set while the source has no element list, so the value is in the field and has to be copied
  // from there.
  s.SetDICOM_Compression(bl::bldcJPEG2000);
  s.SetTGA_Date(2.5);
  s.SetPDF_Compression(bl::ioPDF_LZW);

  TIOParams d;
  // Gives the destination an element list that the source lacks, to see that it does not survive
  // the copy.
  d.DICOM_Tags()->SetTagString(0x0010, 0x0010, "Old", false);
  d.Assign(&s);
  EXPECT_EQ(d.Filename(), "a.jpg");
  EXPECT_EQ(d.FileType(), 3);
  EXPECT_EQ(d.Width(), 10);
  // Setting the width also writes LoadToWidth, so this 5 survives only if LoadToWidth is assigned
  // after Width; otherwise it would read 10.
  EXPECT_EQ(d.LoadToWidth(), 5);
  EXPECT_EQ(d.DpiX(), 72);
  EXPECT_EQ(d.DpiY(), 200);
  EXPECT_EQ(d.CUR_ImageIndex(), 2);
  EXPECT_EQ(d.GIF_ImageIndex(), 2);
  EXPECT_EQ(d.MEDIAFILE_FrameCount(), 4);
  EXPECT_TRUE(d.GetThumbnail());
  // The source holds 6 here and 0 in the EXIF field. The two setters write each other, so a plain
  // copy through both would end with one number in both fields.
  EXPECT_EQ(d.TIFF_Orientation(), 6);
  EXPECT_EQ(d.EXIF_Orientation(), 0);
  EXPECT_EQ(d.EXIF_Make(), "Cam");
  // The exposure time alone is listed; a text such as the maker does not enter a tag.
  EXPECT_EQ(d.EXIF_Tags()->Count(), 1);
  EXPECT_EQ(d.RAW_Camera(), "cam");
  EXPECT_EQ(d.XMP_Info(), "<x/>");
  // The packet arrives unparsed, and the copy merges it when its own dictionary is first asked
  // for.
  EXPECT_TRUE(d.PendingXMPMerge());
  EXPECT_EQ(d.MEDIAFILE_FrameDelayTime(), 0);  // not copied
  EXPECT_EQ(d.AVI_FrameDelayTime(), 7);
  EXPECT_EQ(d.JPEG_WarningCode(), 3);
  EXPECT_EQ(d.WIC_CodecInfo().Author, "a");
  EXPECT_EQ(d.TGA_Date(), 2.5);
  EXPECT_EQ(d.PDF_Compression(), bl::ioPDF_LZW);
  // The source had no element list: the destination's goes, the
  // compression comes through its accessor.
  EXPECT_FALSE(d.DICOM_Tags_Assigned());
  EXPECT_EQ(d.DICOM_Compression(), bl::bldcJPEG2000);
}

// Here the compression is known only from the identifier in the source's list, not from a setter
// call on the field.
TEST_F(ImageParams, AssignCarriesTheDicomCompressionIntoTheCopiedList) {
  TIOParams s;
  s.DICOM_Tags()->SetTagString(0x0002, 0x0010, "1.2.840.10008.1.2.4.50", true);
  TIOParams d;
  d.Assign(&s);
  ASSERT_TRUE(d.DICOM_Tags_Assigned());
  EXPECT_EQ(d.DICOM_Compression(), bl::bldcJPEG);
  // The copied identifier must not be joined by a second one when the compression is written as
  // well.
  EXPECT_EQ(d.DICOM_Tags()->Count(), 1);
}

// Fills owned containers in the source, copies, alters the copy and then reads the source again. A
// container that was shared instead of copied would show the change there.
TEST_F(ImageParams, AssignDeepCopiesOwnedContainers) {
  TIOParams s;
  FillMetadata(s);
  s.Dict()->Insert("k", 1);
  bl::TRGB map[2] = {{1, 2, 3}, {4, 5, 6}};
  s.InitColorMap(2, map);
  s.EXIF_MakerNote()->SetUnparsedData("Nikon", 5);
  s.PNG_TextKeys()->Add("key");
  // Adds a sequence element and then one child data set inside it, so the copy has to go down a
  // level.
  s.DICOM_Tags()->AddTag(0x0008, 0x1140, bl::dvSQ, nullptr, 0, std::make_unique<bl::TBLDicomTagChildren>());
  s.DICOM_Tags()->GetTagChildren(0x0008, 0x1140)->push_back(std::make_unique<bl::TBLDicomTags>());
  // The cast holds because FillMetadata stored a memory stream. The content gives the source a
  // size of 6 to compare at the end.
  static_cast<vcl::TMemoryStream*>(s.TIFF_PhotoshopImageSourceData())->WriteBuffer("layers", 6);
  s.ImagingAnnot()->GetObject(0)->points = {{1, 2}, {3, 4}};

  TIOParams d;
  d.Assign(&s);
  EXPECT_EQ(d.ContainsInfo(), s.ContainsInfo());

  // Change every container of the copy.
  d.Dict()->Insert("k", 2);
  d.ColorMap()[0] = bl::TRGB{9, 9, 9};
  d.JPEG_MarkerList()->Clear();
  d.IPTC_Info()->SetStrings(0, "other");
  d.GIF_Comments()->Clear();
  d.PNG_TextKeys()->SetStrings(0, "other");
  d.DICOM_Tags()->SetTagString(0x0010, 0x0010, "Roe", true);
  // Empties the children of the copy. The source must still count one, which a copied pointer to
  // the child list would not allow.
  d.DICOM_Tags()->GetTagChildren(0x0008, 0x1140)->clear();
  d.PelmoraAnnot()->Clear();
  // Changes a point inside an object of the copy, so copying only the list of objects would not be
  // enough.
  d.ImagingAnnot()->GetObject(0)->points[0].X = 99;
  d.EXIF_MakerNote()->Clear();
  d.EXIF_Tags()->Add(1);
  static_cast<vcl::TMemoryStream*>(d.TIFF_PhotoshopImageSourceData())->Clear();

  // The source is as it was.
  EXPECT_EQ(s.Dict()->GetInteger("k"), 1);
  EXPECT_EQ(s.ColorMap()[0], (bl::TRGB{1, 2, 3}));
  EXPECT_EQ(s.JPEG_MarkerList()->Count(), 3);
  EXPECT_EQ(s.IPTC_Info()->GetStrings(0), "caption");
  EXPECT_EQ(s.GIF_Comments()->Count(), 1);
  EXPECT_EQ(s.PNG_TextKeys()->Strings(0), "key");
  // The element text is padded to an even length, hence the space after "Doe".
  EXPECT_EQ(s.DICOM_Tags()->GetTagString(0x0010, 0x0010), "Doe ");
  EXPECT_EQ(s.DICOM_Tags()->GetTagChildren(0x0008, 0x1140)->size(), 1u);
  EXPECT_FALSE(s.PelmoraAnnot()->IsEmpty());
  EXPECT_EQ(s.ImagingAnnot()->GetObject(0)->points[0].X, 1);
  EXPECT_EQ(s.EXIF_MakerNote()->UnparsedDataLength(), 5);
  EXPECT_EQ(s.EXIF_Tags()->Count(), 0);
  EXPECT_EQ(s.TIFF_PhotoshopImageSourceData()->Size(), 6);
}

// Layer data can be too large for memory, so a stream backed by a file is copied into another
// temporary file and a memory stream into memory.
TEST_F(ImageParams, AssignCopiesFileBackedLayerDataIntoATemporaryFile) {
  auto file = bl::TBLTemporaryFileStream::CreateTemporary("srcdata");
  file->WriteBuffer("psd layer bytes", 15);
  // Leaves the source in the middle of its data. The copy must still hold all 15 bytes, and the
  // source must be back at 4 when Assign returns.
  file->SetPosition(4);
  TIOParams s;
  s.SetTIFF_PhotoshopImageSourceData(std::move(file));
  TIOParams d;
  d.Assign(&s);
  auto* copy = dynamic_cast<bl::TBLTemporaryFileStream*>(d.TIFF_PhotoshopImageSourceData());
  ASSERT_NE(copy, nullptr);
  // Searching backwards from position 0 can match at the very start only, so this tests the prefix
  // of the file name. The source was created with a different one, which shows that the copy has
  // its own file.
  EXPECT_EQ(bl::ExtractFileNameW(copy->FileName()).rfind("TREA", 0), 0u) << copy->FileName();
  EXPECT_EQ(copy->Position(), 0);
  // Stops the test here if the size is wrong, before 15 bytes are read into the buffer.
  ASSERT_EQ(copy->Size(), 15);
  char bytes[15];
  copy->ReadBuffer(bytes, 15);
  EXPECT_EQ(std::string(bytes, 15), "psd layer bytes");
  EXPECT_EQ(s.TIFF_PhotoshopImageSourceData()->Position(), 4);

  // A memory stream stays in memory.
  auto mem = std::make_unique<vcl::TMemoryStream>();
  mem->WriteBuffer("abc", 3);
  s.SetTIFF_PhotoshopImageSourceData(std::move(mem));
  // Reuses the destination that still owns the file-backed copy; the new stream has to take its
  // place.
  d.Assign(&s);
  EXPECT_NE(dynamic_cast<vcl::TMemoryStream*>(d.TIFF_PhotoshopImageSourceData()), nullptr);
  EXPECT_EQ(d.TIFF_PhotoshopImageSourceData()->Size(), 3);
}

// A null source leaves the object alone and does not act as a reset. Copying onto itself must
// return with the contents still there.
TEST_F(ImageParams, AssignOfNothingOrItselfChangesNothing) {
  TIOParams p;
  p.SetFilename("keep");
  p.Assign(nullptr);
  p.Assign(&p);
  EXPECT_EQ(p.Filename(), "keep");
}

// Meant for handing save options from one image to another, so the file name and the size stay
// behind. The PDF page layout comes along only when the second argument is true.
TEST_F(ImageParams, AssignCompressionInfoCopiesOnlySaveOptions) {
  TIOParams s;
  s.SetBitsPerSample(16);
  s.SetTIFF_Compression(bl::ioTIFF_ZIP);
  s.SetTIFF_Orientation(3);
  // Overwritten a few lines below: SetImageQuality(0.3) writes 30 over the 42, so the later call
  // decides what is copied.
  s.SetJPEG_Quality(42);
  s.SetJ2000_Reduce(2);
  s.SetPNG_Filter(bl::ioPNG_FILTER_PAETH);
  s.SetPDF_PaperWidth(612);
  s.SetPDF_ImageOptions({bl::blpioCentered});
  s.SetDICOM_Compression(bl::bldcRLE);
  s.SetImageQuality(0.3);
  s.SetLossless(true);
  s.SetFilename("not copied");
  s.SetWidth(33);

  TIOParams d;
  d.AssignCompressionInfo(&s, false);
  EXPECT_EQ(d.BitsPerSample(), 16);
  EXPECT_EQ(d.TIFF_Compression(), bl::ioTIFF_ZIP);
  EXPECT_EQ(d.EXIF_Orientation(), 3);  // through the TIFF_Orientation setter
  EXPECT_EQ(d.JPEG_Quality(), 30);     // ImageQuality's setter ran on the source
  EXPECT_EQ(d.J2000_Reduce(), 2);
  EXPECT_EQ(d.PNG_Filter(), bl::ioPNG_FILTER_PAETH);
  EXPECT_EQ(d.PDF_PaperWidth(), 595);
  EXPECT_TRUE(d.PDF_ImageOptions().Empty());
  EXPECT_EQ(d.DICOM_Compression(), bl::bldcRLE);
  EXPECT_DOUBLE_EQ(d.ImageQuality(), 0.3);
  EXPECT_TRUE(d.Lossless());
  EXPECT_EQ(d.Filename(), "");
  EXPECT_EQ(d.Width(), 0);
  // Same source and destination again; only the flag differs, and now the paper width and the
  // placement options arrive.
  d.AssignCompressionInfo(&s, true);
  EXPECT_EQ(d.PDF_PaperWidth(), 612);
  EXPECT_TRUE(d.PDF_ImageOptions().Contains(bl::blpioCentered));
}

// ---- Bitmaps and colour profiles ----------------------------------------

TEST_F(ImageParams, AttachedToABitmapTakesItsSizeAndKeepsItsResolution) {
  // Declared before the parameters that point to it: locals are destroyed in reverse order, so the
  // bitmap outlives them.
  bl::TBLBitmap bitmap(32, 16, bl::bl24RGB, 0, 255);
  TIOParams p(&bitmap);
  EXPECT_EQ(p.AttachedTo(), &bitmap);
  EXPECT_EQ(p.BLBitmap(), &bitmap);
  EXPECT_EQ(p.Width(), 32);
  EXPECT_EQ(p.Height(), 16);
  // For a bitmap's parameters the defaults skip the resolution, so it stays at 0 and does not
  // become the settings' 150 by 200.
  EXPECT_EQ(p.DpiX(), 0);
  EXPECT_EQ(p.DpiY(), 0);
  p.SetDpiX(96);
  // Changes the bitmap's size behind the parameters' back. They notice when SetDefaultParams takes
  // the size from its owner again.
  bitmap.Allocate(8, 4, bl::bl8g, 0, 255);
  p.SetDefaultParams();
  EXPECT_EQ(p.Width(), 8);
  EXPECT_EQ(p.DpiX(), 96);  // unchanged for a bitmap's parameters

  // An owner that is not a known kind is not kept, and the object gets the settings' resolution as
  // if it had none.
  vcl::TObject other;
  TIOParams q(&other);
  EXPECT_EQ(q.AttachedTo(), nullptr);
  EXPECT_EQ(q.DpiX(), 150);
}

TEST_F(ImageParams, ProfilesAreMadeOnFirstUseAndCountOnlyWithData) {
  TIOParams p;
  // The call creates an empty profile and keeps it. The pointer goes on referring to the object's
  // own profile, so filling it below changes what ContainsInfo reports.
  bl::TBLICC* input = p.InputICCProfile();
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(p.InputICCProfile_Assigned());
  EXPECT_EQ(input->RawLength(), 0);
  EXPECT_FALSE(p.ContainsInfo().Contains(bl::blrICC));  // an empty profile is no profile data
  input->Assign_sRGBProfile();
  EXPECT_TRUE(p.ContainsInfo().Contains(bl::blrICC));

  // The accessors differ in what they create: the default profile starts empty like the input one,
  // while the output profile starts with sRGB data.
  EXPECT_EQ(p.DefaultICCProfile()->RawLength(), 0);
  EXPECT_GT(p.OutputICCProfile()->RawLength(), 0);  // the built-in sRGB profile
  EXPECT_EQ(p.OutputICCProfile()->RawLength(), input->RawLength());

  // Resetting the ICC kind drops the input profile, the one that describes the image data. The
  // output and default profiles stay until SetDefaultParams.
  p.ResetInfo(Items({bl::blrICC}));
  EXPECT_FALSE(p.InputICCProfile_Assigned());
  EXPECT_TRUE(p.OutputICCProfile_Assigned());
  EXPECT_TRUE(p.DefaultICCProfile_Assigned());
  p.SetDefaultParams();
  EXPECT_FALSE(p.OutputICCProfile_Assigned());
  EXPECT_FALSE(p.DefaultICCProfile_Assigned());
}

// Profiles follow the source both ways: an input profile is duplicated into a separate object, and
// a default profile the source does not have is freed in the destination.
TEST_F(ImageParams, AssignCopiesProfilesAndFreesThoseTheSourceLacks) {
  TIOParams s;
  s.InputICCProfile()->Assign_sRGBProfile();
  TIOParams d;
  d.DefaultICCProfile()->Assign_AdobeRGB1998();
  d.Assign(&s);
  ASSERT_TRUE(d.InputICCProfile_Assigned());
  EXPECT_NE(d.InputICCProfile(), s.InputICCProfile());
  EXPECT_EQ(d.InputICCProfile()->RawLength(), s.InputICCProfile()->RawLength());
  EXPECT_FALSE(d.DefaultICCProfile_Assigned());
  EXPECT_FALSE(d.OutputICCProfile_Assigned());
  // Clearing the copy empties it without removing it, so the source keeps its data and the copy no
  // longer counts as having a profile.
  d.InputICCProfile()->Clear();
  EXPECT_GT(s.InputICCProfile()->RawLength(), 0);
  EXPECT_FALSE(d.ContainsInfo().Contains(bl::blrICC));
}

// Makes a 3 x 2 image with two marked bytes: the first of the second row, set to the argument, and
// an alpha value of 7 in the third column of the first row. A copy that misses later rows or the
// alpha channel fails on one of them. The caller owns the result.
bl::TBLBitmapPtr Thumbnail(uint8_t blue) {
  bl::TBLBitmapPtr bmp(new bl::TBLBitmap(3, 2, bl::bl24RGB, 0, 255));
  static_cast<uint8_t*>(bmp->GetScanline(1))[0] = blue;
  bmp->AlphaChannel();
  static_cast<uint8_t*>(bmp->AlphaChannel()->GetScanline(0))[2] = 7;
  return bmp;
}

// Covers the two places that own bitmaps, the EXIF thumbnail and the annotation objects. Different
// marker values, 200 and 50, keep them from being confused.
TEST_F(ImageParams, AssignCopiesTheExifThumbnailAndAnnotationImages) {
  TIOParams s;
  s.SetEXIF_Bitmap(Thumbnail(200));
  auto obj = std::make_unique<bl::TBLImagingObject>();
  obj->attrib.uType = 1;
  obj->image = Thumbnail(50);
  s.ImagingAnnot()->AddObject(std::move(obj));

  TIOParams d;
  d.Assign(&s);
  bl::TBLBitmap* thumb = d.EXIF_Bitmap();
  ASSERT_NE(thumb, nullptr);
  EXPECT_NE(thumb, s.EXIF_Bitmap());
  EXPECT_EQ(thumb->Width(), 3);
  EXPECT_EQ(thumb->Height(), 2);
  EXPECT_EQ(thumb->PixelFormat(), bl::bl24RGB);
  EXPECT_EQ(static_cast<uint8_t*>(thumb->GetScanline(1))[0], 200);
  // The Opt accessor is used so that a copy without an alpha channel shows as null; the plain
  // accessor could supply one.
  ASSERT_NE(thumb->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(thumb->AlphaChannelOpt()->GetScanline(0))[2], 7);
  // Writes to the copy and then reads the source, which must still hold 200: the pixels are not
  // shared.
  static_cast<uint8_t*>(thumb->GetScanline(1))[0] = 1;
  EXPECT_EQ(static_cast<uint8_t*>(s.EXIF_Bitmap()->GetScanline(1))[0], 200);

  bl::TBLBitmap* image = d.ImagingAnnot()->GetObject(0)->image.get();
  ASSERT_NE(image, nullptr);
  EXPECT_NE(image, s.ImagingAnnot()->GetObject(0)->image.get());
  EXPECT_EQ(static_cast<uint8_t*>(image->GetScanline(1))[0], 50);

  // Without the bitmap the destination keeps its own thumbnail.
  TIOParams e;
  e.SetEXIF_Bitmap(Thumbnail(9));
  // The third argument says whether the thumbnail is copied. With false the 9 must survive,
  // although the source has a thumbnail of its own.
  bl::CopyEXIFParams(s, e, false);
  EXPECT_EQ(static_cast<uint8_t*>(e.EXIF_Bitmap()->GetScanline(1))[0], 9);
  // A source without a thumbnail frees the destination's.
  TIOParams none;
  // Frees the bitmap that the thumb pointer still refers to, so that pointer must not be used
  // after this call.
  d.Assign(&none);
  EXPECT_EQ(d.EXIF_Bitmap(), nullptr);
  s.ResetEXIF();
  EXPECT_EQ(s.EXIF_Bitmap(), nullptr);
}

// ---- Not available yet --------------------------------------------------

TEST_F(ImageParams, ReadingParametersReportsFailure) {
  TIOParams p;
  vcl::TMemoryStream ms;
  // The explicit types choose the overload: a file type in this call and a Boolean in the next
  // one, both after a file name.
  EXPECT_FALSE(p.Read(std::string("missing.jpg"), bl::TIOFileType{3}));
  EXPECT_FALSE(p.Read(std::string("missing.jpg"), true));
  EXPECT_FALSE(p.Read(ms, 3));
  EXPECT_FALSE(p.Read("\xFF\xD8", 2, 3));
}

}  // namespace
