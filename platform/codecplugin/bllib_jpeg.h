// The JPEG interfaces of the codec plug-in library (BLLib): a root object
// that makes error managers, decompressors, compressors, transformations
// and a utility object, each a reference-counted interface whose calls
// return a result code (0 on success) and hand their result back through
// the last parameter.
//
// Nothing backs these interfaces on Linux: the native JPEG codec is the
// same library a plug-in would wrap. BLLibInstance() therefore answers
// nullptr, and callers report the plug-in as not available. The interfaces
// are kept so that the codec over them (formats/codecs/jpeg_plugin.cpp)
// stays complete and testable against a stand-in.
//
// Contract on rows: Booleans go in as 32-bit values, true = -1. A
// decompressor hands out colour rows blue, green, red, also for files whose
// components are RGB; a compressor takes red, green, blue for RGB input
// whenever the file is not grey. The JPEG reader and writer swap red and
// blue for plug-in rows on exactly that assumption.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/rtl/exceptions.h"

namespace bl {
// The plug-in's stream interface; the program offers its run-time streams
// through it (bitmap/virtual_bitmaps.h).
class TZUZevareCustomStreamProvider;
}  // namespace bl

namespace codecplugin {

using HRESULT = int32_t;
inline constexpr HRESULT kOK = 0;
inline constexpr int32_t kTrue = -1;
inline constexpr int32_t kFalse = 0;

// A failed interface call, raised by the caller that checks the result.
class ESafecallException : public vcl::Exception {
public:
  ESafecallException() : vcl::Exception("Exception in safecall method") {}
};

// Raises ESafecallException for a failed result code.
void Check(HRESULT Result);

// The plug-in's own wrapper around a caller's stream: opaque to callers.
class IBLLibStream {
public:
  virtual ~IBLLibStream() = default;
};

class IBLLibJPEGErrorManager {
public:
  virtual ~IBLLibJPEGErrorManager() = default;
  virtual HRESULT GetNumWarnings(int32_t& Result) = 0;
  virtual HRESULT GetLastMessageCode(int32_t& Result) = 0;
};

class IBLLibJPEGMarker {
public:
  virtual ~IBLLibJPEGMarker() = default;
  // Only the low byte counts.
  virtual HRESULT GetCode(int32_t& Result) = 0;
  // The marker's data after its length field, and how many bytes it has.
  virtual HRESULT GetData(const uint8_t*& Result) = 0;
  virtual HRESULT GetLength(int32_t& Result) = 0;
  // nullptr after the last marker.
  virtual HRESULT GetNext(std::shared_ptr<IBLLibJPEGMarker>& Result) = 0;
};

class IBLLibJPEGDecompressor {
public:
  virtual ~IBLLibJPEGDecompressor() = default;
  virtual HRESULT SetErrorManager(IBLLibJPEGErrorManager* ErrorManager) = 0;
  virtual HRESULT Create() = 0;
  virtual HRESULT Destroy() = 0;
  virtual HRESULT SetupRead(IBLLibStream* Stream, int32_t BufferSize) = 0;
  virtual HRESULT ReadHeader(int32_t RequireImage) = 0;
  virtual HRESULT SaveMarkers(int32_t MarkerCode, int32_t LengthLimit) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT GetOutputWidth(int32_t& Result) = 0;
  virtual HRESULT GetOutputHeight(int32_t& Result) = 0;
  virtual HRESULT GetOutputComponents(int32_t& Result) = 0;
  virtual HRESULT GetOutputScanline(int32_t& Result) = 0;
  virtual HRESULT ReadScanlines(uint8_t** Rows, int32_t MaxLines, int32_t& Result) = 0;
  virtual HRESULT Finish() = 0;
  virtual HRESULT SetOutColorSpace(int32_t ColorSpace) = 0;
  virtual HRESULT GetOutColorSpace(int32_t& Result) = 0;
  virtual HRESULT GetJpegColorSpace(int32_t& Result) = 0;
  virtual HRESULT SetDCTMethod(int32_t Method) = 0;
  // Only the low byte of the unit and the low words of the densities count.
  virtual HRESULT GetDensityUnit(int32_t& Result) = 0;
  virtual HRESULT GetXDensity(int32_t& Result) = 0;
  virtual HRESULT GetYDensity(int32_t& Result) = 0;
  // Non-zero: progressive.
  virtual HRESULT GetProgressive(int32_t& Result) = 0;
  virtual HRESULT GetImageWidth(int32_t& Result) = 0;
  virtual HRESULT GetImageHeight(int32_t& Result) = 0;
  virtual HRESULT SetScale(int32_t Num, int32_t Den) = 0;
  // nullptr when no marker was saved.
  virtual HRESULT GetFirstMarker(std::shared_ptr<IBLLibJPEGMarker>& Result) = 0;
};

class IBLLibJPEGCompressor {
public:
  virtual ~IBLLibJPEGCompressor() = default;
  virtual HRESULT SetErrorManager(IBLLibJPEGErrorManager* ErrorManager) = 0;
  virtual HRESULT SetupWrite(IBLLibStream* Stream, int32_t BufferSize) = 0;
  virtual HRESULT Create() = 0;
  virtual HRESULT Destroy() = 0;
  virtual HRESULT SetImageWidth(int32_t Value) = 0;
  virtual HRESULT SetImageHeight(int32_t Value) = 0;
  virtual HRESULT SetInputComponents(int32_t Value) = 0;
  virtual HRESULT SetInColorSpace(int32_t Value) = 0;
  virtual HRESULT SetColorSpace(int32_t Value) = 0;
  virtual HRESULT SetDefaults() = 0;
  virtual HRESULT SetDensityUnit(int32_t Value) = 0;
  virtual HRESULT SetXDensity(int32_t Value) = 0;
  virtual HRESULT SetYDensity(int32_t Value) = 0;
  virtual HRESULT SetDCTMethod(int32_t Value) = 0;
  virtual HRESULT SetOptimizeCoding(int32_t Value) = 0;
  virtual HRESULT SetSmoothing(int32_t Value) = 0;
  virtual HRESULT SetQuality(int32_t Quality, int32_t Baseline) = 0;
  virtual HRESULT SetSampleFactor(int32_t Component, int32_t H, int32_t V) = 0;
  virtual HRESULT SetWriteJFIFHeader(int32_t Value) = 0;
  virtual HRESULT SimpleProgression() = 0;
  virtual HRESULT Start(int32_t WriteAllTables) = 0;
  virtual HRESULT WriteMarker(int32_t Code, const uint8_t* Data, int32_t Length) = 0;
  virtual HRESULT GetNextScanline(int32_t& Result) = 0;
  virtual HRESULT WriteScanlines(uint8_t** Rows, int32_t MaxLines, int32_t& Result) = 0;
  virtual HRESULT Finish() = 0;
};

// Coefficient arrays are the plug-in's own and travel as opaque pointers.
class IBLLibJPEGTransform {
public:
  virtual ~IBLLibJPEGTransform() = default;
  virtual HRESULT RequestWorkspace(IBLLibJPEGDecompressor* Source) = 0;
  virtual HRESULT AdjustParameters(IBLLibJPEGDecompressor* Source, IBLLibJPEGCompressor* Dest,
                                   void* SourceArrays, void*& Result) = 0;
  virtual HRESULT Execute(IBLLibJPEGDecompressor* Source, IBLLibJPEGCompressor* Dest, void* SourceArrays) = 0;
};

class IBLLibJPEGUtility {
public:
  virtual ~IBLLibJPEGUtility() = default;
  virtual HRESULT CopyMarkersSetup(IBLLibJPEGDecompressor* Source, int32_t Option) = 0;
  virtual HRESULT ReadCoefficients(IBLLibJPEGDecompressor* Source, void*& Result) = 0;
  virtual HRESULT CopyCriticalParameters(IBLLibJPEGDecompressor* Source, IBLLibJPEGCompressor* Dest) = 0;
  virtual HRESULT WriteCoefficients(IBLLibJPEGCompressor* Dest, void* DestArrays) = 0;
  virtual HRESULT CopyMarkersExecute(IBLLibJPEGDecompressor* Source, IBLLibJPEGCompressor* Dest,
                                     int32_t Option) = 0;
};

// The library's root object.
class IBLLib {
public:
  virtual ~IBLLib() = default;
  // The provider is reference-counted by its own AddRef and Release; the
  // wrapper holds a reference while it lives.
  virtual HRESULT WrapStream(bl::TZUZevareCustomStreamProvider* Provider, std::shared_ptr<IBLLibStream>& Result) = 0;
  virtual HRESULT NewJPEGErrorManager(std::shared_ptr<IBLLibJPEGErrorManager>& Result) = 0;
  virtual HRESULT NewJPEGDecompressor(std::shared_ptr<IBLLibJPEGDecompressor>& Result) = 0;
  virtual HRESULT NewJPEGCompressor(std::shared_ptr<IBLLibJPEGCompressor>& Result) = 0;
  virtual HRESULT NewJPEGTransform(int32_t Transform, int32_t Trim, int32_t ForceGrayscale, int32_t XOffs,
                                   int32_t YOffs, int32_t NewWidth, int32_t NewHeight,
                                   std::shared_ptr<IBLLibJPEGTransform>& Result) = 0;
  virtual HRESULT GetJPEGUtility(std::shared_ptr<IBLLibJPEGUtility>& Result) = 0;
};

// The loaded library's root, nullptr when none is loaded (always, on this
// system, unless a stand-in was installed).
std::shared_ptr<IBLLib> BLLibInstance();
// Installs a stand-in for the library (nullptr removes it). For tests; not
// to be changed while a codec uses the library.
void SetBLLibInstance(std::shared_ptr<IBLLib> Instance);

}  // namespace codecplugin
