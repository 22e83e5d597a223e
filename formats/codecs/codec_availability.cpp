/*
 * Answers whether a codec is present by testing its access pointer for null, asking afresh on each
 * call.
 */
#include "formats/codecs/codec_availability.h"

#include "formats/codecs/jpeg2000_native.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/png_codec.h"

namespace bl {

bool NativeJPEGAvailable() { return NativeJPEGAccess() != nullptr; }
bool NativePNGAvailable() { return NativePngAccess() != nullptr; }
bool NativeJ2000Available() { return NativeJ2KAccess() != nullptr; }

}  // namespace bl
