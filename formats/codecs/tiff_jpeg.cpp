// JPEG in TIFF: new-style strips and tiles (each a JPEG stream, tables
// possibly shared) and the old-style forms (interchange header per strip,
// one whole stream, or a stream rebuilt from the table tags).
#include "formats/codecs/tiff_reader.h"

#include "foundation/defs.h"
#include "foundation/probe_io.h"

namespace bl {

void TTIFFReaderContext::DecodeJPEGStrip(TBLBitmap&, int32_t, TProgressRec& Progress, int32_t, int32_t, int64_t,
                                         const uint8_t*, int32_t) {
  ReportNotAvailable(Progress);
}

void TTIFFReaderContext::ReadOldJPEG(TBLBitmap&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

void TTIFFReaderContext::BuildOldJPEGStream(vcl::TStream&) {
  throw EBLException("Old-style JPEG in TIFF is not available in this build");
}

void WriteJPEGSegment(vcl::TStream&, uint8_t, int32_t, const uint8_t*) {
  throw EBLException("Old-style JPEG in TIFF is not available in this build");
}

int32_t HuffmanSymbolCount(const uint8_t* Counts) {
  int32_t n = 0;
  for (int i = 0; i < 16; ++i) n += Counts[i];
  return n;
}

}  // namespace bl
