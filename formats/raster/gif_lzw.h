// The variable-length-code LZW coder of GIF images, also used for strips
// of old-style TIFF LZW (codes packed least significant bit first).
#pragma once

#include <cstdint>

namespace vcl {
class TStream;
}

namespace bl {

// Decodes one image's LZW data into Width x Height index bytes (rows of
// exactly Width bytes). GIF mode: the stream stands at the minimum code
// size byte and ends after the terminating empty sub-block. TIFF mode: the
// stream holds one strip from its position to its end. On failure the
// stream position goes back to where it was at entry: that is how callers
// see it.
void DecodeGIFLZW(vcl::TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* Pixels,
                  bool TIFFMode);

// Writes the minimum code size byte (BitsPerPixel, at least 2), the LZW
// data in sub-blocks and the terminating empty sub-block. Every index must
// be below 2^(minimum code size).
void EncodeGIFLZW(vcl::TStream& Stream, int32_t Height, int32_t Width, int32_t BitsPerPixel, const uint8_t* Pixels,
                  bool Interlaced);

}  // namespace bl
