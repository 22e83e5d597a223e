// WebP images (type 34) through the WebP library loaded at run time.
#pragma once

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;

// False on any error.
bool ReadWebPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly);
// Raises EBLException when nothing could be encoded.
void WriteWebPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams);

}  // namespace bl
