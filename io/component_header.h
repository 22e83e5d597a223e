// The component stream header: 12 bytes that the I/O component puts in
// front of JPEG, PCX and TIFF data it writes to a stream, so that the data
// can be found and skipped inside a larger stream.
//
//   0  4  magic, "JFIF", "PCX2" or "TIFF"
//   4  4  zero
//   8  4  length of the data after the header, little-endian
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/streams.h"

namespace bl {

inline constexpr int64_t ComponentHeaderSize = 12;

struct TBLComponentHeader {
  std::string Raw;    // the four magic bytes as they stand
  std::string Magic;  // the characters before the first zero byte
  uint32_t Length = 0;
  int64_t DataStart = 0;    // the position right after the header
  bool LengthFits = false;  // the data the length announces is all there
};

// Reads the header at the stream's position and leaves the stream after
// it. False when fewer than 12 bytes are left, or, with CheckLength, when
// the announced data would run past the end of the stream.
bool ReadComponentHeader(vcl::TStream& Stream, TBLComponentHeader& Header, bool CheckLength = true);
// Writes 12 placeholder bytes and answers where the header starts.
int64_t BeginComponentHeader(vcl::TStream& Stream);
// Writes the header at HeaderStart for the data from there to the
// stream's current position, then goes back to that position.
void EndComponentHeader(vcl::TStream& Stream, int64_t HeaderStart, const char* Magic);

}  // namespace bl
