// WebP images (type 34) through the WebP library loaded at run time.
#pragma once

#include "params/image_params.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;

// False on any error. Frame ImageIndex of an animation (composed as it is
// shown) or the still image, whatever the index. ImageCount gets the
// frames; an animation needs the demuxing library. The image arrives as bl32RGB with its alpha in the
// fourth bytes (iaRGBA); with AlphaChannel as bl24RGB with the alpha in a
// channel beside it, which is what SynchronizeRGBA(true, true) would make
// of the former, without the four-byte copy in between.
bool ReadWebPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    bool AlphaChannel = false);
// The frames a load of the stream offers through the engine the settings
// choose for reading WebP: the library's count (an animation's frames; 0
// when the stream does not read), the imaging component's, else one as
// before. Restores the position.
int32_t CountWebPFrames(vcl::TStream& Stream);
// Raises EBLException when nothing could be encoded.
void WriteWebPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams);

}  // namespace bl
