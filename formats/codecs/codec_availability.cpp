#include "formats/codecs/codec_availability.h"

namespace bl {

bool NativeJPEGAvailable() { return false; }
bool NativePNGAvailable() { return false; }
bool NativeJ2000Available() { return false; }

}  // namespace bl
