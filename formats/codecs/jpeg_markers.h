// The metadata segments of a JPEG built from the image parameters, shared
// by the injections and the save's marker preparation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bl {

class TIOParams;

// Marker codes (the byte after FF).
namespace jpegmarker {
inline constexpr uint8_t kEOI = 0xD9, kDQT = 0xDB, kAPP0 = 0xE0, kAPP1 = 0xE1, kAPP2 = 0xE2, kAPP12 = 0xEC,
                         kAPP13 = 0xED, kAPP14 = 0xEE, kCOM = 0xFE;
}  // namespace jpegmarker

// A marker segment holds at most this many data bytes.
inline constexpr std::size_t kJPEGMaxSegmentData = 65533;

// The EXIF block of the parameters ("Exif" header first) for an APP1
// segment. When it does not fit one segment the thumbnail is left out;
// False when even then it does not fit.
bool BuildJPEGEXIFSegment(TIOParams& Params, std::vector<uint8_t>& Block);

// Brings the JPEG marker list in line with the parameters before a save:
// the resolution resource, the IPTC records (only the IPTC resource of the
// image-resource block is replaced), EXIF, XMP and the annotations. False,
// with the list unchanged, when a block does not fit one segment.
bool PrepareJPEGMarkers(TIOParams& Params);

}  // namespace bl
