// The hook through which the library decodes image files and streams for
// the drawing interface's bitmaps: the platform cannot call the library,
// so the library installs its decoder at start-up. Without one, bitmaps
// from files and streams answer UnknownImageFormat.
#pragma once

#include <cstdint>
#include <vector>

namespace vcl {
class TStream;
}

namespace gdiplus {

struct TDecodedImage {
  int32_t Width = 0;
  int32_t Height = 0;
  // 0xAARRGGBB, straight alpha, rows from the top; Width x Height of them.
  std::vector<uint32_t> Pixels;
};

// Decodes the image at Stream's position; false for data it cannot read.
using TImageDecoder = bool (*)(vcl::TStream& Stream, TDecodedImage& Image);

// nullptr removes the decoder.
void SetImageDecoder(TImageDecoder Decoder);
TImageDecoder GetImageDecoder();

}  // namespace gdiplus
