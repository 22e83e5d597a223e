// WebP images (type 34) through the WebP library loaded at run time.
#pragma once

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;

// False on any error. The image arrives as bl32RGB with its alpha in the
// fourth bytes (iaRGBA); with AlphaChannel as bl24RGB with the alpha in a
// channel beside it, which is what SynchronizeRGBA(true, true) would make
// of the former, without the four-byte copy in between.
bool ReadWebPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    bool AlphaChannel = false);
// Raises EBLException when nothing could be encoded.
void WriteWebPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams);

}  // namespace bl
