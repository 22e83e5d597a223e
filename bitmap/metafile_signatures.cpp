/*
 * Recognises WMF and EMF data from little-endian fields at fixed offsets, with the position guard
 * opened before the first read.
 */
#include "bitmap/metafile_signatures.h"

#include "foundation/probe_io.h"

namespace bl {

bool IsWMFStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t b[40];
  if (!ReadExact(Stream, b, 20)) return false;
  // A placeable header puts the METAHEADER 22 bytes in.
  int64_t at = 0;
  if (GetLE32(b) == 0x9AC6CDD7) {
    // Appending at byte 20 fills b to 40, exactly where the METAHEADER ends: 22 + 18.
    if (!ReadExact(Stream, b + 20, 20)) return false;
    at = 22;
  }
  const uint8_t* h = b + at;
  return GetLE16(h) == 1 && GetLE16(h + 2) == 9 && GetLE16(h + 16) == 0;
}

bool IsEMFStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t b[108];
  if (!ReadExact(Stream, b, 108)) return false;
  return GetLE32(b) == 1 && GetLE32(b + 40) == 0x464D4520;
}

}  // namespace bl
