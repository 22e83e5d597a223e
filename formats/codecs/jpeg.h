// JPEG images (type 3).
#pragma once

#include <cstdint>

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
struct TProgressRec;

// Fills the bitmap (unless ParamsOnly) and the JPEG_ parameters with the
// markers, EXIF, IPTC, XMP and resolution. MaxRows -1 reads every row.
// Returns the rows read.
int32_t ReadJPEGStream(vcl::TStream& Stream, vcl::TStream* TablesStream, TBLBitmap* Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress, bool ParamsOnly, bool RawColor, bool ReadMetadata, bool InvertCMYK,
                       bool ApplyICC, bool ReadICC, int32_t MaxRows, bool NativePixelFormat);
void WriteJPEGStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Looks for FF D8 FF. Scan False: 0 when they are at the position, else
// -1. Scan True: the position where they start, trying 150 positions from
// the current one, or -1. The position is restored.
int64_t FindJPEGStart(vcl::TStream& Stream, bool Scan);

}  // namespace bl
