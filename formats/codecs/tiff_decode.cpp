// TIFF strips and tiles: reading the compressed bytes and turning chunky
// rows into bitmap and mask rows.
#include "formats/codecs/tiff_reader.h"

#include "foundation/probe_io.h"

namespace bl {

void TTIFFReaderContext::ReadStrips(TBLBitmap&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

void TTIFFReaderContext::ReadTiles(TBLBitmap&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

void TTIFFReaderContext::DecodeStrips(TBLBitmap&, int32_t, TProgressRec& Progress, int32_t, int32_t, int64_t,
                                      const uint8_t*, int32_t) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
