// Windows bitmaps (BMP/DIB/RLE, type 5) and headerless raw pixels
// (type 21).
#pragma once

#include <cstdint>

#include "io/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
struct TProgressRec;

// A whole BMP file from the stream's position, or a bitmap without its
// 14-byte file header when IOParams' IsResource or IconEntry is set.
// DataLength 0 takes the length from the file header. With IgnoreAlpha
// False a 32-bit image with alpha hands back a mask the caller owns.
void ReadBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, int64_t DataLength, bool IgnoreAlpha, TBLMask*& Mask,
                   bool IconEntry, bool ParamsOnly, TProgressRec& Progress, TIOParams& IOParams);
void WriteBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool HandleTransparency,
                    TProgressRec& Progress);
// Headerless pixels laid out by the BMPRAW_ parameters.
void ReadBMPRAWStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);
void WriteBMPRAWStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

}  // namespace bl
