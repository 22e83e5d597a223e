#include "formats/raster/pcx.h"

#include "foundation/probe_io.h"

namespace bl {

namespace {

constexpr uint32_t kDCXMagic = 0x3ADE68B1;
constexpr int32_t kDCXMaxPages = 1024;

// The magic, then offsets until a 0 entry or 1024 of them. False when the
// magic is wrong or the table runs past the end of the data.
bool ReadDCXTable(vcl::TStream& Stream, uint32_t* Offsets, int32_t& Count) {
  Count = 0;
  uint8_t b[4];
  if (!ReadExact(Stream, b, 4) || GetLE32(b) != kDCXMagic) return false;
  while (Count < kDCXMaxPages) {
    if (!ReadExact(Stream, b, 4)) return false;
    const uint32_t offset = GetLE32(b);
    if (offset == 0) break;
    Offsets[Count++] = offset;
  }
  return true;
}

}  // namespace

bool IsDCXStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint32_t offsets[kDCXMaxPages];
  int32_t count = 0;
  if (!ReadDCXTable(Stream, offsets, count)) return false;
  const int64_t size = Stream.Size();
  for (int32_t i = 0; i < count; ++i)
    if (static_cast<int64_t>(offsets[i]) >= size) return false;
  return true;
}

int32_t ReadDCXPageCount(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint32_t offsets[kDCXMaxPages];
  int32_t count = 0;
  return ReadDCXTable(Stream, offsets, count) ? count : 0;
}

// The PCX and DCX codecs are not part of this build.

void ReadPCXStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TProgressRec& Progress, int64_t) {
  ReportNotAvailable(Progress);
}

void WritePCXStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

void ReadDCXStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

void WriteDCXStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

}  // namespace bl
