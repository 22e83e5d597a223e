#include "formats/codecs/webp.h"

#include "foundation/defs.h"

namespace bl {

// The WebP image codec over the run-time library is not part of this build.

bool ReadWebPStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool) { return false; }

void WriteWebPStream(vcl::TStream&, TBLBitmap*, TIOParams&) { throw EBLException("WebP encoding failed"); }

}  // namespace bl
