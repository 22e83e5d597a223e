// Changing the pixel format of a bitmap in place.
#pragma once

#include "bitmap/bitmap.h"

namespace bl {

// The work behind TBLBitmap::SetPixelFormat. A bitmap without pixels (no
// size or no pixel format yet) takes the new format and, when it has a
// size, storage for it. Converting existing pixels is not part of this
// build: it raises EBLException "Pixel-format conversion is not available"
// and leaves the bitmap as it was.
void ConvertPixelFormatInPlace(TBLBitmap& Bitmap, TBLPixelFormat NewFormat);

}  // namespace bl
