#include "formats/raster/dicom.h"

#include "foundation/probe_io.h"

namespace bl {

bool IsDICOMStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t h[132];
  if (!ReadExact(Stream, h, 132)) return false;
  return h[128] == 'D' && h[129] == 'I' && h[130] == 'C' && h[131] == 'M';
}

// The DICOM reader is not part of this build yet: no frames can be counted.

void ReadDICOMStream(vcl::TStream&, TIOParams&, TBLBitmap*, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

int32_t ReadDICOMImageCount(vcl::TStream&) { return 0; }

int32_t ReadDICOMFileImageCount(const std::string&) { return 0; }

}  // namespace bl
