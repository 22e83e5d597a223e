#include "formats/raster/psd.h"

#include "foundation/probe_io.h"

namespace bl {

bool IsPSDStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t h[26];
  if (!ReadExact(Stream, h, 26)) return false;
  const uint16_t version = GetBE16(h + 4), channels = GetBE16(h + 12), depth = GetBE16(h + 22),
                 mode = GetBE16(h + 24);
  return h[0] == '8' && h[1] == 'B' && h[2] == 'P' && h[3] == 'S' && (version == 1 || version == 2) &&
         channels >= 1 && channels <= 24 && ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

// The Photoshop codec is not part of this build.

void ReadPSDStream(vcl::TStream&, TBLBitmap*, TIOParams&, vcl::TList*, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

void WritePSDStream(vcl::TStream&, TIOParams&, TProgressRec& Progress, vcl::TList*, TBLBitmap*) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
