// The JPEG 2000 interfaces of the codec plug-in library (BLLib): the root's
// JPEG 2000 operations, the image object that decodes a file in slices or
// takes an image row by row for encoding, and the encoder parameter object
// that drives an encoding tile by tile.
//
// Nothing backs these interfaces on Linux, as for the JPEG ones
// (bllib_jpeg.h): the program's JPEG 2000 side over them
// (formats/codecs/jpeg2000_plugin.cpp) stays complete and testable against
// a stand-in.
//
// Contract on rows: pixels travel in the program's own row layouts. Output
// bits 1 are packed bits, first pixel in the high bit; 8 and 16 are one
// byte or one native word per pixel; colour is blue, green, red, in bytes
// (24 bits) or native words (48 bits). Alpha rows are one byte per pixel.
// A decoded slice hands out grey rows for 1 or 2 components at output bits
// 1, 8 and 16, and colour rows otherwise: 48 bits for 3 or 4 components at
// output bits 16, else 24 bits. Booleans go in as 32-bit values, true = -1;
// any non-zero value that comes back is true.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/codecplugin/bllib_jpeg.h"

namespace codecplugin {

// Containers.
inline constexpr int32_t kJ2KCodeStream = 0;
inline constexpr int32_t kJ2KFileFormat = 2;
// Colour models.
inline constexpr int32_t kJ2KModelRGB = 1;
inline constexpr int32_t kJ2KModelGray = 2;
inline constexpr int32_t kJ2KModelYCbCr = 3;

// Rows Top to Bottom - 1 of a decode, at the reduced resolution.
class IBLLibJ2KSlice {
public:
  virtual ~IBLLibJ2KSlice() = default;
  virtual HRESULT GetHasAlpha(int32_t& Result) = 0;
  // Row 0 is the slice's top row. Valid while the slice lives.
  virtual HRESULT GetRow(int32_t Row, const uint8_t*& Result) = 0;
  virtual HRESULT GetAlphaRow(int32_t Row, const uint8_t*& Result) = 0;
};

class IBLLibJ2KImage {
public:
  virtual ~IBLLibJ2KImage() = default;

  // ---- Reading
  virtual HRESULT SetOption(int32_t Value) = 0;
  virtual HRESULT SetStream(IBLLibStream* Stream) = 0;
  // Reads the main header. Model: 2 grey, 3 YCbCr, anything else RGB.
  virtual HRESULT QueryHeader(int32_t Container, int32_t& Width, int32_t& Height, int32_t& Components,
                              int32_t& BitsPerSample, int32_t& OutputBits, int32_t& Model, int32_t& HasAlpha,
                              int32_t& Success) = 0;
  // Resolution levels to drop; the output size follows from it.
  virtual HRESULT SetReduction(int32_t Value) = 0;
  virtual HRESULT GetOutputWidth(int32_t& Result) = 0;
  virtual HRESULT GetOutputHeight(int32_t& Result) = 0;
  // Columns Left to Right - 1 of rows Top to Bottom - 1 of the output;
  // nullptr when nothing could be decoded.
  virtual HRESULT Decode(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom,
                         std::shared_ptr<IBLLibJ2KSlice>& Result) = 0;

  // ---- Writing (an image made by NewJ2KEncodeImage)
  virtual HRESULT GetValid(int32_t& Result) = 0;
  // A whole image row, and its alpha row or nullptr; the image copies the
  // columns of the tile last asked for, during the call.
  virtual HRESULT PutRow(int32_t Row, const void* Pixels, const uint8_t* Alpha) = 0;
};

// Holds the encoding's settings, then runs it over the image it was given.
class IBLLibJ2KEncodeParams {
public:
  virtual ~IBLLibJ2KEncodeParams() = default;
  virtual HRESULT SetQuality(double Value) = 0;
  virtual HRESULT SetRate(double Value) = 0;
  virtual HRESULT SetLossy(int32_t Value) = 0;
  // 0 by quality layers, 1 by resolution.
  virtual HRESULT SetProgression(int32_t Value) = 0;
  virtual HRESULT SetImage(IBLLibJ2KImage* Image) = 0;
  virtual HRESULT SetStream(IBLLibStream* Stream) = 0;
  virtual HRESULT Start(int32_t Container) = 0;
  virtual HRESULT GetTileCount(int32_t& Result) = 0;
  // The tile's origin and size in image pixels.
  virtual HRESULT GetTile(int32_t Index, int32_t& X, int32_t& Y, int32_t& Width, int32_t& Height) = 0;
  virtual HRESULT EncodeTile(int32_t Index, int32_t& Success) = 0;
  virtual HRESULT Finish(int32_t& Success) = 0;
};

// The root's JPEG 2000 operations: a second interface of the root object.
class IBLLibJ2K {
public:
  virtual ~IBLLibJ2K() = default;
  virtual HRESULT NewJ2KImage(std::shared_ptr<IBLLibJ2KImage>& Result) = 0;
  virtual HRESULT NewJ2KEncodeImage(int32_t Width, int32_t Height, int32_t Model, int32_t Bits, int32_t HasAlpha,
                                    int32_t SubSampleH, int32_t SubSampleV, int32_t TileWidth, int32_t TileHeight,
                                    std::shared_ptr<IBLLibJ2KImage>& Result) = 0;
  virtual HRESULT NewJ2KEncodeParams(std::shared_ptr<IBLLibJ2KEncodeParams>& Result) = 0;
};

// The root's JPEG 2000 interface, nullptr when the root has none.
std::shared_ptr<IBLLibJ2K> BLLibJ2K(const std::shared_ptr<IBLLib>& Root);

}  // namespace codecplugin
