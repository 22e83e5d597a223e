// The PNG codec seen by the front end (png_reader.cpp, png_writer.cpp):
// an abstract decoder and encoder, the native implementation over libpng,
// the adapters over the codec plug-in, and the holder through which the
// front end reaches the native codec.
//
// No C++ exception ever runs through libpng: the native codec installs its
// own error, read and write functions, which call the front end's callbacks
// inside a try block, keep what they raised and leave libpng by longjmp to
// the operation that called it; that operation raises it again outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/defs.h"
#include "foundation/failure.h"

namespace bl {

enum TBLPNGErrorSeverity : uint8_t { pngesError, pngesWarning };

// The error pointer the reader hands to the decoder. Reason keeps why the
// decoding stopped (libpng's message, the end of the data, a size refused):
// the first one, which the reader reports when the load fails.
struct TBLPNGErrorInfo {
  bool* Aborting = nullptr;
  TBLPNGErrorSeverity Severity = pngesError;
  TBLFailure Reason;
};

// Callbacks with the library's shapes; the first argument is the codec
// handle (the library's structure), through which the callback asks the
// holder for its I/O or error pointer.
using TBLPngErrorFunc = void (*)(void* Codec, const char* Message);
using TBLPngRWFunc = void (*)(void* Codec, uint8_t* Data, size_t Length);
using TBLPngFlushFunc = void (*)(void* Codec);

class TBLGenericPngR {
public:
  virtual ~TBLGenericPngR() = default;
  virtual void Decomp_destroy() = 0;
  virtual bool Decomp_create(void* errorPtr, TBLPngErrorFunc errorFunc, TBLPngErrorFunc warnFunc) = 0;
  virtual void Decomp_setReadFunction(void* ioPtr, TBLPngRWFunc readDataFunction) = 0;
  virtual void Decomp_readInfo() = 0;
  virtual int32_t Decomp_getIHDR(uint32_t& width, uint32_t& height, int32_t& bitDepth, int32_t& colorType,
                                 int32_t& interlaceType, int32_t& compressionType, int32_t& filterType) = 0;
  virtual int32_t Decomp_getText() = 0;
  virtual TRGB Decomp_getBackground(TRGB defaultValue) = 0;
  virtual void Decomp_setExpand() = 0;
  virtual void Decomp_setStrip16() = 0;
  virtual void Decomp_setPacking() = 0;
  virtual void Decomp_setGrayToRGB() = 0;
  virtual void Decomp_setBGR() = 0;
  virtual void Decomp_setSwap() = 0;
  virtual void Decomp_setTRNStoAlpha() = 0;
  virtual int32_t Decomp_setInterlaceHandling() = 0;
  virtual void Decomp_readUpdateInfo() = 0;
  virtual int32_t Decomp_getXPixelsPerMeter() = 0;
  virtual int32_t Decomp_getYPixelsPerMeter() = 0;
  virtual int32_t Decomp_getPalette(int32_t& numPalette) = 0;
  virtual TRGB getPalette() = 0;
  virtual void getPaletteNext() = 0;
  virtual uint8_t Decomp_getInterlaceType() = 0;
  virtual uint8_t Decomp_getChannels() = 0;
  virtual void Decomp_readRows(uint8_t* row, uint8_t* displayRow, uint32_t numRows, TBLPNGErrorInfo* errorInfo) = 0;
  virtual void Decomp_readEnd() = 0;
  // trans points into the codec's own data, valid until Decomp_destroy.
  virtual int32_t Decomp_getTRNS(const uint8_t*& trans, int32_t& numTrans) = 0;
  virtual int32_t sigCmp(const uint8_t* sig, size_t start, size_t numToCheck) = 0;
  virtual const char* getTextKey() = 0;
  virtual const char* getTextText() = 0;
  virtual void getTextNext() = 0;
  virtual bool Decomp_getExif(uint32_t& size, const uint8_t*& buffer) = 0;
};

class TBLGenericPngW {
public:
  virtual ~TBLGenericPngW() = default;
  virtual void Comp_destroy() = 0;
  virtual bool Comp_create(void* errorPtr, TBLPngErrorFunc errorFunc, TBLPngErrorFunc warnFunc) = 0;
  virtual void Comp_setWriteFunction(void* ioPtr, TBLPngRWFunc writeFunc, TBLPngFlushFunc flushFunc) = 0;
  // Red, green, blue triples.
  virtual void setPalette(const uint8_t* inPalette, int32_t numPalette) = 0;
  virtual void setTRNS(const uint8_t* trans, int32_t numTrans) = 0;
  virtual void setIHDR(uint32_t width, uint32_t height, int32_t bitDepth, int32_t colorType, int32_t interlaceType,
                       int32_t compressionType, int32_t filterType) = 0;
  virtual void setPHYS(uint32_t resX, uint32_t resY, int32_t unitType) = 0;
  virtual void setFilter(int32_t method, int32_t filters) = 0;
  virtual void setBackground(TRGB colorValue, uint8_t colorIndex) = 0;
  virtual void setCompressionLevel(int32_t level) = 0;
  virtual void setBGR() = 0;
  virtual void Comp_writeInfo() = 0;
  virtual int32_t Comp_setInterlaceHandling() = 0;
  virtual void Comp_writeRows(uint8_t* row, uint32_t numRows) = 0;
  virtual void Comp_writeEnd() = 0;
  virtual void Comp_setText() = 0;
  virtual void createTextList(int32_t size) = 0;
  virtual void textListSet(int32_t index, int32_t compression, const std::string& key, const std::string& text) = 0;
  virtual void destroyTextList() = 0;
  virtual void setExif(uint32_t size, const uint8_t* buffer) = 0;
};

// How the front end reaches the native codec without depending on it.
struct TBLNativePngAccess {
  std::unique_ptr<TBLGenericPngR> (*CreateObjR)() = nullptr;
  void* (*getIOPtrR)(void* Codec) = nullptr;
  void* (*getErrorPtrR)(void* Codec) = nullptr;
  std::unique_ptr<TBLGenericPngW> (*CreateObjW)() = nullptr;
  void* (*getIOPtrW)(void* Codec) = nullptr;
  void* (*getErrorPtrW)(void* Codec) = nullptr;
};

// The registered holder; nullptr only in a build without the native codec.
const TBLNativePngAccess* NativePngAccess();

// Adapters over the codec plug-in library, which Linux does not have:
// creating a codec first asks for the plug-in with insisting on, which
// raises its missing-library exception; sigCmp answers -1 (no match).
std::unique_ptr<TBLGenericPngR> CreateLibPngR();
std::unique_ptr<TBLGenericPngW> CreateLibPngW();

// The I/O and error pointers of a codec handle handed to a callback, asked
// of the native holder or the plug-in by the active engine.
void* PngIOPtrR(void* Codec);
void* PngErrorPtrR(void* Codec);
void* PngIOPtrW(void* Codec);

}  // namespace bl
