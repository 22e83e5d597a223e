// What the TIFF reader core asks of the strip and tile decoders before it
// allocates anything: the bytes of one stored row, and whether a chunky
// layout has a conversion into the chosen target at all.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/defs.h"

namespace bl {

class TTIFFReaderContext;
struct TProgressRec;

// Compressions whose strips or tiles the decoders here take (old-style
// JPEG is judged by its own decoder).
bool TIFFCompressionDecoded(uint16_t Compression);

// What a refusal names: the part of the directory's layout that no load
// decodes ("compression 34712", "3 samples of 5 bits, RGB", "planar tiles
// with JPEG").
std::string TIFFLayoutText(const TTIFFReaderContext& Context);

// A row the decoders could not give (DecompressTIFFRow answered False):
// the reason, for the strip or tile at Offset in the stream (-1: not
// known), goes to the progress record.
void FailTIFFRow(TProgressRec& Progress, const TTIFFReaderContext& Context, int64_t Offset);

// Bytes of one stored chunky row of Width pixels (YCbCr with 2 x 1
// subsampling: 4 bytes per pair of pixels). 64-bit: the product of a
// crafted width, sample count and depth overflows 32 bits.
int64_t TIFFChunkyRowBytes(const TTIFFReaderContext& Context, int32_t Width);

// True when chunky rows of this layout (photometric, samples, depth,
// sample format) decode into a bitmap of Target; JPEG-compressed images
// are not judged here.
bool TIFFChunkyLayoutDecodes(const TTIFFReaderContext& Context, TBLPixelFormat Target);

// The same for planar-separate data (not JPEG-compressed).
bool TIFFPlanarLayoutDecodes(const TTIFFReaderContext& Context, TBLPixelFormat Target);

// An 8-bit colour stored multiplied by alpha A, divided by it again;
// values past full scale (bad data) stop at 255.
uint8_t TIFFUnpremultiply(uint8_t V, uint8_t A);

}  // namespace bl
