// A scratch folder in which the metadata tests run their oracle tools, and
// the JPEG segment surgery they need: finding a segment's payload and
// putting a new segment right after the start-of-image marker.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace oracle {

using Bytes = std::vector<uint8_t>;

using Folder = testsupport::ScratchFolder;

// The payloads (after the length word) of the JPEG segments with marker
// Marker (0xE1 for APP1 ...), up to the start of scan.
inline std::vector<Bytes> JpegSegments(const Bytes& Jpeg, uint8_t Marker) {
  std::vector<Bytes> found;
  size_t p = 2;
  while (p + 4 <= Jpeg.size() && Jpeg[p] == 0xFF && Jpeg[p + 1] != 0xDA) {
    const size_t len = (static_cast<size_t>(Jpeg[p + 2]) << 8) | Jpeg[p + 3];
    if (len < 2 || p + 2 + len > Jpeg.size()) break;
    if (Jpeg[p + 1] == Marker) found.emplace_back(Jpeg.begin() + p + 4, Jpeg.begin() + p + 2 + len);
    p += 2 + len;
  }
  return found;
}

// Jpeg with a segment of Marker holding Payload right after its SOI.
inline Bytes WithSegment(const Bytes& Jpeg, uint8_t Marker, const Bytes& Payload) {
  const size_t len = Payload.size() + 2;
  Bytes out(Jpeg.begin(), Jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, Marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  out.insert(out.end(), Payload.begin(), Payload.end());
  out.insert(out.end(), Jpeg.begin() + 2, Jpeg.end());
  return out;
}

}  // namespace oracle
