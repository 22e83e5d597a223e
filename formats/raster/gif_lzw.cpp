#include "formats/raster/gif_lzw.h"

#include "foundation/defs.h"
#include "platform/rtl/streams.h"

namespace bl {

// Not built yet: decoding fails the way callers detect (position kept),
// encoding raises.
void DecodeGIFLZW(vcl::TStream&, int32_t, int32_t, bool, uint8_t*, bool) {}

void EncodeGIFLZW(vcl::TStream&, int32_t, int32_t, int32_t, const uint8_t*, bool) {
  throw EBLException("GIF encoding is not available in this build");
}

}  // namespace bl
