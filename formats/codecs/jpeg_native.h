// The native JPEG codec over libjpeg: the shared declaration of its
// operations (jpeg_codec.cpp) and of its transformation operations
// (jpeg_transform.cpp). Only these two files include it.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <jpeglib.h>

#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/jpeg_transform.h"

namespace bl {

// libjpeg's error manager and what the codec adds to it. The operation
// that enters the library points jump at its own jmp_buf; error_exit
// leaves the library through it. A callback (the stream source or
// destination) that caught an exception keeps it in pending and leaves the
// same way, so that the operation raises it again outside the library.
struct TBLJpegErrorMgr {
  jpeg_error_mgr pub;
  bool* aborting = nullptr;
  std::jmp_buf* jump = nullptr;
  std::exception_ptr pending;
  // The library's text of the last error it left by, for the reason of a
  // failed read; its own formatter fills it from the standard table.
  void (*libraryFormat)(j_common_ptr, char*) = nullptr;
  std::string lastError;
};

struct TBLJpegSourceMgr;
struct TBLCoefficientRelease;
struct TBLJpegDestMgr;

class TBLNativeJPEG final : public TBLGenericJPEG {
public:
  TBLNativeJPEG();
  ~TBLNativeJPEG() override;

  void Decomp_AllocDecompStruct() override;
  void Decomp_FreeDecompStruct() override;
  void CreateErrorManager(bool* aborting) override;
  void FreeErrorManager() override;
  void Decomp_SetErrorManager() override;
  void DisableAbortings() override;
  int32_t GetNumWarnings() override;
  int32_t GetErrMsgCode() override;
  std::string ErrorMessage() override;
  bool DataEnded() override;
  void Decomp_CreateDecompress() override;
  void Decomp_DestroyDecompress() override;
  void Decomp_SetupReadStream(vcl::TStream* stream, bool* aborting) override;
  void Decomp_CleanupReadStream() override;
  void Decomp_ReadHeader(bool requireImage) override;
  void Decomp_SaveMarkers(int32_t markerCode, int32_t lengthLimit) override;
  void Decomp_StartDecompress() override;
  int32_t Decomp_GetOutputWidth() override;
  int32_t Decomp_GetOutputHeight() override;
  int32_t Decomp_GetOutputComponents() override;
  int32_t Decomp_GetOutputScanline() override;
  int32_t Decomp_ReadScanlines(uint8_t** scanlines, int32_t max_lines) override;
  void Decomp_FinishDecompress() override;
  void Decomp_SetOutColorSpace(BLJ_COLOR_SPACE colorSpace) override;
  BLJ_COLOR_SPACE Decomp_GetOutColorSpace() override;
  BLJ_COLOR_SPACE Decomp_GetJpegColorSpace() override;
  void Decomp_SetDCTMethod(BLJ_DCT_METHOD DCTMethod) override;
  void Decomp_SetFancyUpsampling(bool Fancy) override { fancyUpsampling = Fancy; }
  uint8_t Decomp_GetDensityUnit() override;
  uint16_t Decomp_GetXDensity() override;
  uint16_t Decomp_GetYDensity() override;
  bool Decomp_GetProgressiveMode() override;
  int32_t Decomp_GetImageWidth() override;
  int32_t Decomp_GetImageHeight() override;
  void Decomp_SetScale(int32_t num, int32_t den) override;
  void Decomp_GetMarkerList() override;
  uint8_t GetMarkerID() override;
  const uint8_t* GetMarkerData() override;
  int32_t GetMarkerLength() override;
  void GetMarkerNext() override;
  bool HasMarkers() override;

  void Comp_AllocCompStruct() override;
  void Comp_FreeCompStruct() override;
  void Comp_SetErrorManager() override;
  void Comp_CreateCompress() override;
  void Comp_DestroyCompress() override;
  void Comp_SetupWriteStream(vcl::TStream* stream, bool* aborting) override;
  void Comp_CleanupWriteStream() override;
  void Comp_SetImageWidth(int32_t imageWidth) override;
  void Comp_SetImageHeight(int32_t imageHeight) override;
  void Comp_SetInputComponents(int32_t inputComponents) override;
  void Comp_SetInColorSpace(BLJ_COLOR_SPACE colorSpace) override;
  void Comp_SetColorSpace(BLJ_COLOR_SPACE colorSpace) override;
  void Comp_SetDefaults() override;
  void Comp_SetDensityUnit(uint8_t densityUnit) override;
  void Comp_SetXDensity(uint16_t XDensity) override;
  void Comp_SetYDensity(uint16_t YDensity) override;
  void Comp_SetDCTMethod(BLJ_DCT_METHOD DCTMethod) override;
  void Comp_SetOptimizeCoding(bool optimizeCoding) override;
  void Comp_SetSmoothingFactor(int32_t smoothingFactor) override;
  void Comp_SetQuality(int32_t quality, bool baseline) override;
  void Comp_SetSampleFactor(int32_t componentIndex, int32_t H, int32_t V) override;
  void Comp_SetWriteJFIFHeader(bool writeJFIFHeader) override;
  void Comp_SimpleProgression() override;
  void Comp_StartCompress(bool writeAllTables) override;
  void Comp_WriteMarker(int32_t markerID, const uint8_t* markerPtr, int32_t markerLength) override;
  int32_t Comp_GetNextScanlineIndex() override;
  int32_t Comp_WriteScanlines(uint8_t** scanlines, int32_t maxLines) override;
  void Comp_FinishCompress() override;

  // jpeg_transform.cpp
  void JCopyMarkersSetup(int32_t option) override;
  void CreateTransformOption(int32_t transform, bool trim, bool forceGrayscale, int32_t xoffs, int32_t yoffs,
                             int32_t newWidth, int32_t newHeight) override;
  void FreeTransformOption() override;
  void JTransformRequestWorkspace() override;
  void* ReadCoefficients() override;
  void CopyCritialParameters() override;
  void* JTransformAdjustParameters(void* sourceCoefArrays) override;
  void WriteCoefficients(void* destCoefArrays) override;
  void JCopyMarkersExecute(int32_t copyOption) override;
  void JTransformExecuteTransformation(void* sourceCoefArrays) override;

private:
  // Set again at every start: reading a header resets the library's choice.
  bool fancyUpsampling = true;
  // Runs Call, which enters libjpeg through Info. When the library leaves
  // by longjmp, Info is aborted (so that a kept decompressor can read the
  // next header) and the pending callback exception, or EBLJpegException
  // with the error manager's message, is raised here, outside the library.
  // Call must hold no object with a destructor: longjmp skips them.
  template <class F>
  void Run(j_common_ptr Info, F&& Call) {
    std::jmp_buf jump;
    std::jmp_buf* outer = jerr->jump;
    jerr->jump = &jump;
    if (setjmp(jump) == 0) {
      Call();
      jerr->jump = outer;
      return;
    }
    jerr->jump = outer;
    RaiseLeft(Info);
  }
  [[noreturn]] void RaiseLeft(j_common_ptr Info);
  j_common_ptr D() { return reinterpret_cast<j_common_ptr>(dinfo.get()); }
  j_common_ptr C() { return reinterpret_cast<j_common_ptr>(cinfo.get()); }

  std::unique_ptr<jpeg_decompress_struct> dinfo;
  std::unique_ptr<TBLJpegErrorMgr> jerr;
  // Gives back the coefficient rows the output has passed (jpeg_codec.cpp).
  std::unique_ptr<TBLCoefficientRelease> release;
  jpeg_saved_marker_ptr markers = nullptr;
  std::unique_ptr<jpeg_compress_struct> cinfo;
  std::unique_ptr<TBLJpegTransformInfo> transformoption;
  // The colour space asked of Comp_SetInColorSpace; the library's own is
  // chosen at Comp_StartCompress by the file's (blue-first rows where the
  // library converts).
  BLJ_COLOR_SPACE fInColorSpace = BLJCS_UNKNOWN;
};

}  // namespace bl
