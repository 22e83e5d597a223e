// JPEG 2000 through the codec plug-in library: the program's side, which
// prepares the bitmap and the parameters and moves rows to and from the
// plug-in's JPEG 2000 image object in slices (reading) and tiles (writing).
#pragma once

#include <cstdint>

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TIOParams;
struct TProgressRec;

void ReadJ2000StreamViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                              bool ParamsOnly);
// Format 0 JP2, 1 code stream.
void WriteJ2000StreamViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                               int32_t Format);

}  // namespace bl
