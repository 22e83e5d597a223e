// PNG images (type 8).
#pragma once

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// HeaderOnly, with ParamsOnly: the parameters of the chunks before the
// image data only (size, depth, resolution, palette, the texts, profile and
// EXIF placed there), what a file browser shows; metadata placed behind the
// image data is left unread.
void ReadPNGStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress, bool HeaderOnly = false);
void WritePNGStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// The signature, as the active PNG engine tests it: native or plug-in
// engine the first four bytes 89 50 4E 47; WIC engine the WIC format test
// with type 8; no engine False. Restores the position.
bool IsPNGStream(vcl::TStream& Stream);

// The metadata chunks (texts, XMP, ICC profile, EXIF) of the PNG at the
// stream's position, read before decoding; restores the position. A damaged
// chunk costs only its own data. FromTheEnd takes the chunks behind the
// image data of a large file from a block at its end when they form a clean
// chain there; false visits every chunk header (the same results, slower).
// HeaderOnly stops at the first image data chunk.
void ReadPNGMetadataChunks(vcl::TStream& Stream, TIOParams& IOParams, bool FromTheEnd = true, bool HeaderOnly = false);

}  // namespace bl
