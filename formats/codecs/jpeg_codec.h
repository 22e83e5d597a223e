// The JPEG codec seen by the reader, the writer and the lossless
// transformation (jpeg_reader.cpp, jpeg_writer.cpp): one abstract codec
// whose operations follow libjpeg's calls one by one, the native
// implementation over libjpeg (jpeg_native.h), the implementation over the
// codec plug-in library, and the holder through which the front end
// reaches the native codec.
//
// Every operation may raise the codec's exception. No C++ exception ever
// runs through libjpeg: the native codec leaves the library by longjmp to
// the operation that entered it, which raises outside.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/defs.h"
#include "platform/rtl/exceptions.h"

namespace vcl {
class TStream;
}

namespace bl {

// libjpeg's order.
enum BLJ_COLOR_SPACE : int32_t { BLJCS_UNKNOWN, BLJCS_GRAYSCALE, BLJCS_RGB, BLJCS_YCbCr, BLJCS_CMYK, BLJCS_YCCK };
enum BLJ_DCT_METHOD : int32_t { BLJDCT_ISLOW, BLJDCT_IFAST, BLJDCT_FLOAT };
enum BLJ_DITHER_MODE : int32_t { BLJDITHER_NONE, BLJDITHER_ORDERED, BLJDITHER_FS };

// The most scans a file may have. Every scan makes the decoder walk all
// the image's coefficient blocks, and a scan can be a few bytes: a small
// file of thousands of refinement scans keeps it busy for minutes, and
// even a hundred such scans of a 16-megapixel image cost seconds. Real
// progressive files have about ten scans (encoders that tune their
// progression a few dozen); past this many the file is refused ("JPEG has
// too many scans").
inline constexpr int kJPEGMaxScans = 100;

// A fatal error of the native codec: "JPEG Corrupted (#n)" or
// "Unsupported JPEG process (#n)", n being libjpeg's message code + 1.
class EBLJpegException : public vcl::Exception {
public:
  using vcl::Exception::Exception;
};

// Transformation codes of CreateTransformOption.
enum : int32_t {
  jtNone = 0,
  jtCrop = 1,
  jtFlipH = 2,
  jtFlipV = 3,
  jtTranspose = 4,
  jtTransverse = 5,
  jtRotate90 = 6,
  jtRotate180 = 7,
  jtRotate270 = 8
};
// Marker copy options of JCopyMarkersSetup.
enum : int32_t { jcopyNone = 0, jcopyComments = 1, jcopyAll = 2 };

// One decompression, one compression and one transformation at a time.
// Coefficient arrays travel as opaque pointers (libjpeg's jvirt_barray_ptr
// arrays for the native codec).
class TBLGenericJPEG {
public:
  virtual ~TBLGenericJPEG() = default;

  virtual void Decomp_AllocDecompStruct() = 0;
  virtual void Decomp_FreeDecompStruct() = 0;
  // A fatal error sets *aborting (until DisableAbortings).
  virtual void CreateErrorManager(bool* aborting) = 0;
  virtual void FreeErrorManager() = 0;
  virtual void Decomp_SetErrorManager() = 0;
  virtual void DisableAbortings() = 0;
  virtual int32_t GetNumWarnings() = 0;
  // libjpeg's message numbering.
  virtual int32_t GetErrMsgCode() = 0;
  // The library's own text of the error that stopped the last operation;
  // empty when the codec keeps none.
  virtual std::string ErrorMessage() { return std::string(); }
  // The stream ended before the library was done with it.
  virtual bool DataEnded() { return false; }
  virtual void Decomp_CreateDecompress() = 0;
  virtual void Decomp_DestroyDecompress() = 0;
  // Reads from the stream's current position through a 65536-byte buffer.
  virtual void Decomp_SetupReadStream(vcl::TStream* stream, bool* aborting) = 0;
  virtual void Decomp_CleanupReadStream() = 0;
  virtual void Decomp_ReadHeader(bool requireImage) = 0;
  virtual void Decomp_SaveMarkers(int32_t markerCode, int32_t lengthLimit) = 0;
  virtual void Decomp_StartDecompress() = 0;
  virtual int32_t Decomp_GetOutputWidth() = 0;
  virtual int32_t Decomp_GetOutputHeight() = 0;
  virtual int32_t Decomp_GetOutputComponents() = 0;
  virtual int32_t Decomp_GetOutputScanline() = 0;
  virtual int32_t Decomp_ReadScanlines(uint8_t** scanlines, int32_t max_lines) = 0;
  virtual void Decomp_FinishDecompress() = 0;
  virtual void Decomp_SetOutColorSpace(BLJ_COLOR_SPACE colorSpace) = 0;
  virtual BLJ_COLOR_SPACE Decomp_GetOutColorSpace() = 0;
  virtual BLJ_COLOR_SPACE Decomp_GetJpegColorSpace() = 0;
  virtual void Decomp_SetDCTMethod(BLJ_DCT_METHOD DCTMethod) = 0;
  // Chroma upsampled by repeating its samples instead of interpolating
  // them (as old-style JPEG in TIFF is decoded); kept for every later image
  // of the codec. Codecs without the choice ignore it.
  virtual void Decomp_SetFancyUpsampling(bool /*Fancy*/) {}
  // 0 none, 1 dots per inch, 2 dots per centimetre.
  virtual uint8_t Decomp_GetDensityUnit() = 0;
  virtual uint16_t Decomp_GetXDensity() = 0;
  virtual uint16_t Decomp_GetYDensity() = 0;
  virtual bool Decomp_GetProgressiveMode() = 0;
  virtual int32_t Decomp_GetImageWidth() = 0;
  virtual int32_t Decomp_GetImageHeight() = 0;
  virtual void Decomp_SetScale(int32_t num, int32_t den) = 0;
  // The marker cursor: first saved marker, its code, data (after the
  // length field) and length, next.
  virtual void Decomp_GetMarkerList() = 0;
  virtual uint8_t GetMarkerID() = 0;
  virtual const uint8_t* GetMarkerData() = 0;
  virtual int32_t GetMarkerLength() = 0;
  virtual void GetMarkerNext() = 0;
  virtual bool HasMarkers() = 0;

  virtual void Comp_AllocCompStruct() = 0;
  virtual void Comp_FreeCompStruct() = 0;
  virtual void Comp_SetErrorManager() = 0;
  virtual void Comp_CreateCompress() = 0;
  virtual void Comp_DestroyCompress() = 0;
  // Writes through a 65536-byte buffer; a short write sets *aborting.
  virtual void Comp_SetupWriteStream(vcl::TStream* stream, bool* aborting) = 0;
  virtual void Comp_CleanupWriteStream() = 0;
  virtual void Comp_SetImageWidth(int32_t imageWidth) = 0;
  virtual void Comp_SetImageHeight(int32_t imageHeight) = 0;
  virtual void Comp_SetInputComponents(int32_t inputComponents) = 0;
  // The colour space of the rows handed in.
  virtual void Comp_SetInColorSpace(BLJ_COLOR_SPACE colorSpace) = 0;
  // The colour space of the file, with the codec's defaults for it.
  virtual void Comp_SetColorSpace(BLJ_COLOR_SPACE colorSpace) = 0;
  virtual void Comp_SetDefaults() = 0;
  virtual void Comp_SetDensityUnit(uint8_t densityUnit) = 0;
  virtual void Comp_SetXDensity(uint16_t XDensity) = 0;
  virtual void Comp_SetYDensity(uint16_t YDensity) = 0;
  virtual void Comp_SetDCTMethod(BLJ_DCT_METHOD DCTMethod) = 0;
  virtual void Comp_SetOptimizeCoding(bool optimizeCoding) = 0;
  virtual void Comp_SetSmoothingFactor(int32_t smoothingFactor) = 0;
  virtual void Comp_SetQuality(int32_t quality, bool baseline) = 0;
  virtual void Comp_SetSampleFactor(int32_t componentIndex, int32_t H, int32_t V) = 0;
  virtual void Comp_SetWriteJFIFHeader(bool writeJFIFHeader) = 0;
  virtual void Comp_SimpleProgression() = 0;
  virtual void Comp_StartCompress(bool writeAllTables) = 0;
  virtual void Comp_WriteMarker(int32_t markerID, const uint8_t* markerPtr, int32_t markerLength) = 0;
  virtual int32_t Comp_GetNextScanlineIndex() = 0;
  virtual int32_t Comp_WriteScanlines(uint8_t** scanlines, int32_t maxLines) = 0;
  virtual void Comp_FinishCompress() = 0;

  // Lossless transformation; option jcopyNone, jcopyComments or jcopyAll,
  // transform one of the jt codes.
  virtual void JCopyMarkersSetup(int32_t option) = 0;
  virtual void CreateTransformOption(int32_t transform, bool trim, bool forceGrayscale, int32_t xoffs, int32_t yoffs,
                                     int32_t newWidth, int32_t newHeight) = 0;
  virtual void FreeTransformOption() = 0;
  virtual void JTransformRequestWorkspace() = 0;
  virtual void* ReadCoefficients() = 0;
  virtual void CopyCritialParameters() = 0;
  virtual void* JTransformAdjustParameters(void* sourceCoefArrays) = 0;
  virtual void WriteCoefficients(void* destCoefArrays) = 0;
  virtual void JCopyMarkersExecute(int32_t copyOption) = 0;
  virtual void JTransformExecuteTransformation(void* sourceCoefArrays) = 0;
};

// How the front end reaches the native codec without depending on it.
struct TBLNativeJPEGAccess {
  std::unique_ptr<TBLGenericJPEG> (*CreateObj)() = nullptr;
};

// The registered holder; nullptr only in a build without the native codec.
const TBLNativeJPEGAccess* NativeJPEGAccess();

// The codec over the codec plug-in library. Its first operation asks for
// the plug-in with insisting on, which raises where there is none.
std::unique_ptr<TBLGenericJPEG> CreateLibJPEG();

// Which JPEG road asks for a codec.
enum class TBLJPEGCodecUse { Read, Write, Transform };
// The codec for the JPEG engine (the settings' ActiveJPEGEngine).
// Read and Write: blenNative the native codec; blenWIC and blenNone
// nullptr, as they are the caller's own roads (the WIC reader or writer,
// the aborting flag); blenDLL and any other engine the plug-in codec, where
// Read with blenDLL first makes sure the plug-in is there, so that a
// reader raises its "not available" exception before touching the stream.
// Transform: the plug-in codec for blenDLL, and for blenWIC when the
// plug-in is available; the native codec otherwise.
// Needing the native codec in a build without one raises EBLException
// "Native JPEG not available".
std::unique_ptr<TBLGenericJPEG> CreateJPEGCodecForEngine(TBLImagingEngine Engine, TBLJPEGCodecUse Use);

}  // namespace bl
