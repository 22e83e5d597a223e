#include "formats/codecs/jpeg2000.h"

#include "foundation/probe_io.h"

namespace bl {

bool IsJP2Stream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t b[12];
  if (!ReadExact(Stream, b, 12)) return false;
  return GetBE32(b) == 12 && GetBE32(b + 4) == 0x6A502020 && GetBE32(b + 8) == 0x0D0A870A;
}

bool IsJ2KStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t b[4];
  if (!ReadExact(Stream, b, 4)) return false;
  return GetBE16(b) == 0xFF4F && GetBE16(b + 2) == 0xFF51;
}

// The JPEG 2000 codec is not part of this build.

void ReadJ2000Stream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

void WriteJ2000Stream(vcl::TStream&, TBLBitmap*, TIOParams&, int32_t, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
