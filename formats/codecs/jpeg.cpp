#include "formats/codecs/jpeg.h"

#include "foundation/probe_io.h"

namespace bl {

int64_t FindJPEGStart(vcl::TStream& Stream, bool Scan) {
  TStreamPositionGuard guard(Stream);
  const int64_t start = guard.Start();
  // 150 start positions, each with its three bytes: one read covers them.
  uint8_t window[152];
  const int64_t got = Stream.Read(window, Scan ? 152 : 3);
  const int64_t positions = Scan ? 150 : 1;
  for (int64_t k = 0; k < positions && k + 3 <= got; ++k)
    if (window[k] == 0xFF && window[k + 1] == 0xD8 && window[k + 2] == 0xFF) return Scan ? start + k : 0;
  return -1;
}

}  // namespace bl
