// TIFF planar-separate strips: one buffer per sample plane, interleaved
// into bitmap and mask rows.
#include "formats/codecs/tiff_reader.h"

#include "foundation/probe_io.h"

namespace bl {

void TTIFFReaderContext::DecodePlanarStrips(TBLBitmap&, int32_t, TProgressRec& Progress, int32_t, int32_t,
                                            const int64_t*, const uint8_t* const*, int32_t) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
