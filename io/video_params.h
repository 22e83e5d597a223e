// What a video tells its reader before any frame is decoded: the picture
// size, the frame count and the delay. The frame loads, the multi-image
// load and the parameter read fill the same fields from it, so that the
// three say the same of one clip.
#pragma once

#include "bitmap/file_types.h"

namespace video {
class TVideoReader;
}

namespace bl {

class TIOParams;
struct TBLParamsReadArgs;

// The frame count and delay, in the fields of the file's kind (AVI or
// media file); the count setter also sets ImageCount.
void SetVideoFields(TIOParams& Params, const video::TVideoReader& Reader, TIOFileType FileType);

// The parameter read of a video row: the file by its name, a caller's
// stream from its position to its end. Opens the clip's headers only.
void ParamsVideo(const TBLParamsReadArgs& Args);

}  // namespace bl
