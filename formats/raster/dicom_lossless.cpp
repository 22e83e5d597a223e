// The lossless JPEG and RLE decoders of DICOM frames.
#include "formats/raster/dicom_internal.h"

namespace bl {

// Not built yet: nothing decodes.
bool DecodeDICOMLosslessJPEG(vcl::TStream&, TBLBitmap&, TProgressRec&, int64_t) { return false; }

int64_t DecodeDICOMRLESegment(vcl::TStream&, uint8_t*, int64_t, int64_t& Produced) {
  Produced = 0;
  return 0;
}

}  // namespace bl
