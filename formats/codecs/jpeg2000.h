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

// Restore the position. The JP2 signature box (12, "jP  ", 0D 0A 87 0A).
bool IsJP2Stream(vcl::TStream& Stream);
// The SOC marker FF 4F followed by SIZ FF 51.
bool IsJ2KStream(vcl::TStream& Stream);

}  // namespace bl
