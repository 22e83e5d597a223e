// Whether the compiled-in JPEG, PNG and JPEG 2000 codecs are present, as
// engine resolution and the status texts ask.
#pragma once

namespace bl {

// True once the codec's module has registered its access object. Only the
// PNG codec is built so far; JPEG and JPEG 2000 answer False.
bool NativeJPEGAvailable();
bool NativePNGAvailable();
bool NativeJ2000Available();

}  // namespace bl
