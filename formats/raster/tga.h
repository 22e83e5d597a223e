// Targa images (type 11).
#pragma once

#include <functional>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
struct TProgressRec;

// FromParamsRead is True from the parameter read, False from the loads.
void ReadTGAStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TBLMask*& AlphaMask, bool FromParamsRead, TProgressRec& Progress);
// AlphaMask, when given, becomes the alpha of a 32-bit image.
void WriteTGAStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TBLMask* AlphaMask,
                    TProgressRec& Progress);

// The 18-byte header: image type 1-3 or 9-11, pixel depth 1, 4, 8, 16, 24
// or 32, colour-map type below 2, width and height not 0.
bool IsTGAStream(vcl::TStream& Stream);

// The date a file without one gets is today's, from this clock; an empty
// clock is the system's. Tests set their own.
using TTGAClock = std::function<vcl::TDateTime()>;
void SetTGAClock(TTGAClock Clock);

}  // namespace bl
