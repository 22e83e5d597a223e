// The variable-length-code LZW coder of GIF images, also used for strips
// of old-style TIFF LZW (codes packed least significant bit first).
#pragma once

#include <cstdint>
#include <functional>

namespace vcl {
class TStream;
}

namespace bl {

// Decodes one image's LZW data into Width x Height index bytes (rows of
// exactly Width bytes, in interlaced order when Interlaced). GIF mode: the
// stream stands at the minimum code size byte (1 to 12 taken) and ends after
// the terminating empty sub-block; sub-blocks beyond what the picture can
// use are skipped, not kept. TIFF mode: the stream holds one strip from its
// position to its end (codes of 9 to 12 bits, least significant bit first).
// The decoder writes only the pixels the data reaches and leaves the others
// as they were: callers fill Pixels first (GIF: the transparent index, else
// 0). Data that runs out early is not an error. On failure (bad code size,
// no data, a code the table does not have yet, data that gives no pixel)
// the stream position goes back to where it was at entry: that is how
// callers see it.
void DecodeGIFLZW(vcl::TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* Pixels,
                  bool TIFFMode);

// Receives decoded rows: the row's index in the picture, its indices and
// how many of them the data gave (Width, or fewer for the last row the
// data reaches). The bytes are valid only during the call.
using TGIFRowPut = std::function<void(int32_t Row, const uint8_t* Indices, int32_t Count)>;

// GIF-mode decoding as DecodeGIFLZW does it, handing out rows as they are
// complete instead of writing a whole picture: neither the compressed data
// nor the picture's indices are ever held whole. Rows come in file order
// (interlaced order when Interlaced); rows the data never reaches are not
// handed out. False on failure (the same failures as DecodeGIFLZW), with
// the stream position back where it was at entry; rows handed out before
// the failure stay handed out. Cut, when given, tells whether the stream
// ended inside the data before the picture was full and before an end
// code (the file was cut), as against sub-blocks that end properly with
// the code stream stopping early, which real encoders write. At such an
// end a short last code gives no pixels.
bool DecodeGIFLZWRows(vcl::TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, const TGIFRowPut& Put,
                      bool* Cut = nullptr);

// Writes the minimum code size byte (BitsPerPixel, at least 2), the LZW
// data in sub-blocks of 254 bytes (the last one shorter) and the
// terminating empty sub-block. Every index must be below 2^(minimum code
// size). BitsPerPixel outside 0..8 raises EBLException; a picture without
// pixels writes a clear and an end code.
void EncodeGIFLZW(vcl::TStream& Stream, int32_t Height, int32_t Width, int32_t BitsPerPixel, const uint8_t* Pixels,
                  bool Interlaced);

}  // namespace bl
