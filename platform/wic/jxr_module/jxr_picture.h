// The picture an HD Photo file holds as our decoder delivers it, and the
// buffer its rows are decoded into: shared by the module and its decode
// helper, free of jxrlib's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wic/codec_backend.h"

namespace jxrmodule {

// What the file's header says about its one picture, as the decoder will
// deliver it.
struct TPictureInfo {
  uint32_t Width = 0;
  uint32_t Height = 0;
  wic::TPixelLayout Layout = wic::TPixelLayout::BGR24;
  uint32_t SourceBits = 0;  // bits per pixel of the coded format
  double DpiX = 0;          // 0 when the file has none
  double DpiY = 0;
};

// Bytes of a decode buffer we allow at most: beyond it a file is refused
// rather than let the allocation fail somewhere inside jxrlib.
constexpr uint64_t MaxBufferBytes = uint64_t{3} << 30;

// The decode buffer's row and whole size: rows and columns padded to whole
// macroblocks, each pixel as wide as the coded or the delivered one,
// whichever is wider (jxrlib writes the coded format first). 0 for a
// layout or size out of range.
uint64_t DecodeRowBytes(const TPictureInfo& Info);
uint64_t DecodeBufferBytes(const TPictureInfo& Info);

// Side of a picture decoded at 1/Scale.
inline uint32_t ReducedSide(uint32_t Side, uint32_t Scale) { return (Side + Scale - 1) / Scale; }

}  // namespace jxrmodule
