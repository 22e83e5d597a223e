#include "formats/raster/ico.h"

#include "foundation/probe_io.h"

namespace bl {

namespace {

// The directory test shared by icons (type 1) and cursors (type 2): the
// entry count when every entry passes, else -1.
int32_t ValidDirectoryCount(vcl::TStream& Stream, uint16_t Type) {
  TStreamPositionGuard guard(Stream);
  const int64_t start = guard.Start();
  if (Stream.Size() - start < 23) return -1;
  uint8_t header[6];
  if (!ReadExact(Stream, header, 6)) return -1;
  const uint16_t count = GetLE16(header + 4);
  if (GetLE16(header) != 0 || GetLE16(header + 2) != Type || count == 0) return -1;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t entry[16];
    if (!ReadExact(Stream, entry, 16)) return -1;
    const int64_t after = start + 6 + 16 * static_cast<int64_t>(i + 1);
    if (entry[3] != 0 || GetLE32(entry + 8) == 0 || static_cast<int64_t>(GetLE32(entry + 12)) < after) return -1;
  }
  return count;
}

}  // namespace

bool IsICOStream(vcl::TStream& Stream) { return ValidDirectoryCount(Stream, 1) > 0; }

int32_t ReadCURImageCount(vcl::TStream& Stream) { return ValidDirectoryCount(Stream, 2); }

bool IsCURStream(vcl::TStream& Stream) { return ReadCURImageCount(Stream) >= 0; }

int32_t ReadICOImageCount(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t header[6];
  if (!ReadExact(Stream, header, 6)) return 0;
  return GetLE16(header + 4);
}

// The icon and cursor codecs are not part of this build.

void ReadICOStream(vcl::TStream&, TBLBitmap*, TIOParams&, int32_t, bool, TBLMask*& Mask, TProgressRec& Progress,
                   bool) {
  Mask = nullptr;
  ReportNotAvailable(Progress);
}

void WriteICOStream(vcl::TStream&, TBLBitmap*, TIOParams&, const std::vector<int32_t>&,
                    const std::vector<TIOICOSize>&, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

void ReadCURStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TBLMask*& Mask, TProgressRec& Progress, bool) {
  Mask = nullptr;
  ReportNotAvailable(Progress);
}

}  // namespace bl
