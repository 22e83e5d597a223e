// Portable pixmaps (PBM/PGM/PPM, type 12) and wireless bitmaps (WBMP,
// type 16).
#pragma once

#include "io/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// With Quick, the magic "P1" to "P6" first; then up to 501 header tokens
// until width and height (and the maximum value) are read. True when both
// are above 0. Restores the position.
bool IsPXMStream(vcl::TStream& Stream, bool Quick);
void ReadPXMStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress);
void WritePXMStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

void ReadWBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    TProgressRec& Progress);
void WriteWBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TProgressRec& Progress);

}  // namespace bl
