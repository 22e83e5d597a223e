// The image resources of a "Photoshop 3.0" block, as an APP13 segment
// holds them: the signature with its zero, then resources, each "8BIM", a
// 16-bit id, a name (a Pascal string padded to an even length), a 32-bit
// size and the data padded to an even length. The IPTC records are
// resource 1028, the resolution resource 1005.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bl {

inline constexpr uint16_t kResolutionResource = 1005;
inline constexpr uint16_t kIPTCResource = 1028;

struct TBLPhotoshopResource {
  uint16_t Id = 0;
  size_t Start = 0;      // of "8BIM"
  size_t DataStart = 0;  // after the size field
  uint32_t DataSize = 0;
  size_t End = 0;        // after the data and its padding
};

// True when Data starts with the "Photoshop 3.0" signature. Resources
// receive every whole resource in order; Tail the offset where the walk
// stopped (the length, or where bytes that are no resource begin). Every
// size is checked against what remains.
bool WalkPhotoshopResources(const uint8_t* Data, size_t Length, std::vector<TBLPhotoshopResource>& Resources,
                            size_t& Tail);

// The block with every resource Id removed and Replacement (whole
// resources, "8BIM" first) put where the first of them stood, or after the
// last resource when there was none. Bytes past the resources are kept.
// A block without the signature gets the signature and Replacement.
std::vector<uint8_t> ReplacePhotoshopResource(const uint8_t* Data, size_t Length, uint16_t Id,
                                              const uint8_t* Replacement, size_t ReplacementLength);

// Whether a block holds any resource (or other bytes) besides the signature.
bool PhotoshopBlockHasContent(const std::vector<uint8_t>& Block);

// The resources of a standard IPTC buffer (signature removed); empty for
// an empty buffer.
std::vector<uint8_t> PhotoshopResourcesOf(const std::vector<uint8_t>& Block);

}  // namespace bl
