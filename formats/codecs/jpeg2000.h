// JPEG 2000 images: JP2 box files (type 13) and code streams (type 14).
#pragma once

#include <cstdint>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// Box files and code streams alike.
void ReadJ2000Stream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                     TProgressRec& Progress);
// Format 0 JP2, 1 code stream.
void WriteJ2000Stream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, int32_t Format,
                      TProgressRec& Progress);

// How far a decoded bitmap may outgrow the stream behind it (the rule of
// ImageSizeBacked). Wavelet coding of flat areas is very cheap: stored
// lossless, an 8000 x 8000 screenshot of two windows with text on a flat
// desktop makes 63 bitmap bytes of each file byte, and a 4800 x 4800 flat
// desktop with one empty window 4,180; at a rate of 1:4000 the screenshot
// makes 2,000. Only pictures of next to nothing go further (43,000 for a
// single colour).
inline constexpr int64_t kJ2KMaxExpansion = 8192;

// Restore the position. The JP2 signature box (12, "jP  ", 0D 0A 87 0A).
bool IsJP2Stream(vcl::TStream& Stream);
// The SOC marker FF 4F followed by SIZ FF 51.
bool IsJ2KStream(vcl::TStream& Stream);

}  // namespace bl
