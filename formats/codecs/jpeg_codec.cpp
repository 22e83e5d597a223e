#include "formats/codecs/jpeg_codec.h"

namespace bl {

const TBLNativeJPEGAccess* NativeJPEGAccess() { return nullptr; }

}  // namespace bl
