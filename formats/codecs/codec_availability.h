// Whether the compiled-in JPEG, PNG and JPEG 2000 codecs are present, as
// engine resolution and the status texts ask.
#pragma once

namespace bl {

// True once the codec's module has registered its access object. None of
// the three codecs is built yet, so each answers False for now.
bool NativeJPEGAvailable();
bool NativePNGAvailable();
bool NativeJ2000Available();

}  // namespace bl
