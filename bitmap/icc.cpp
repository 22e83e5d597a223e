#include "bitmap/icc.h"

#include "foundation/defs.h"

namespace bl {

void ConvertColorRow(const void*, TBLCMSColorSpace, void*, TIOParams*, int32_t, TBLCMSColorSpace) {
  throw EBLException("Colour conversion is not available");
}

}  // namespace bl
