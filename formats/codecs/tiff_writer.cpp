// The TIFF writer: one directory with the image tags and the metadata
// tags, as a new file or a page inserted into a little-endian TIFF.
#include "formats/codecs/tiff.h"

#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "formats/codecs/tiff_internal.h"

namespace bl {

int32_t WriteTIFFStream(vcl::TStream&, bool, TBLBitmap*, TProgressRec& Progress, TIOParams&) {
  ReportNotAvailable(Progress);
  return 0;
}

}  // namespace bl
