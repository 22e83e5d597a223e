/*
 * Splits a Photoshop block into its resources and rebuilds the block with one id replaced. The
 * walk records offsets into the caller's buffer and copies nothing, so that buffer must stay
 * unchanged while the offsets are in use. Replacement walks first, then copies the ranges it
 * keeps, and finally the tail at which the walk stopped.
 */
#include "params/photoshop_resources.h"

#include <algorithm>
#include <cstring>

namespace bl {

namespace {

constexpr char kSignature[] = "Photoshop 3.0";  // with its zero: 14 bytes
constexpr size_t kSignatureLength = sizeof kSignature;

uint32_t GetBE32(const uint8_t* P) {
  return (static_cast<uint32_t>(P[0]) << 24) | (static_cast<uint32_t>(P[1]) << 16) |
         (static_cast<uint32_t>(P[2]) << 8) | P[3];
}

bool HasSignature(const uint8_t* Data, size_t Length) {
  return Data != nullptr && Length >= kSignatureLength && std::memcmp(Data, kSignature, kSignatureLength) == 0;
}

}  // namespace

bool WalkPhotoshopResources(const uint8_t* Data, size_t Length, std::vector<TBLPhotoshopResource>& Resources,
                            size_t& Tail) {
  Resources.clear();
  Tail = 0;
  if (!HasSignature(Data, Length)) return false;
  size_t p = kSignatureLength;
  // 12 bytes is the smallest resource: 4 for "8BIM", 2 for the id, 2 for an empty name, 4 for the
  // size. p stays within Length, so the subtraction cannot wrap.
  while (Length - p >= 12 && std::memcmp(Data + p, "8BIM", 4) == 0) {
    TBLPhotoshopResource r;
    r.Start = p;
    r.Id = static_cast<uint16_t>((Data[p + 4] << 8) | Data[p + 5]);
    // The name: a count byte and the characters, padded to an even length.
    const size_t name = (static_cast<size_t>(Data[p + 6]) + 2) & ~size_t{1};
    // A count byte of 3 gives (3 + 2) & ~1 = 4 name bytes, the count included.
    if (Length - (p + 6) < name + 4) break;
    const size_t sizeAt = p + 6 + name;
    r.DataSize = GetBE32(Data + sizeAt);
    r.DataStart = sizeAt + 4;
    // 64 bits keep the rounding from wrapping to 0 at a size of 0xFFFFFFFF.
    const uint64_t padded = (static_cast<uint64_t>(r.DataSize) + 1) & ~uint64_t{1};
    if (r.DataSize > Length - r.DataStart) break;
    // A last resource may leave its padding byte out.
    r.End = r.DataStart + static_cast<size_t>(std::min<uint64_t>(padded, Length - r.DataStart));
    Resources.push_back(r);
    p = r.End;
  }
  Tail = p;
  return true;
}

std::vector<uint8_t> ReplacePhotoshopResource(const uint8_t* Data, size_t Length, uint16_t Id,
                                              const uint8_t* Replacement, size_t ReplacementLength) {
  std::vector<TBLPhotoshopResource> resources;
  size_t tail = 0;
  std::vector<uint8_t> out(kSignature, kSignature + kSignatureLength);
  auto append = [&out](const uint8_t* P, size_t N) {
    if (N > 0) out.insert(out.end(), P, P + N);
  };
  if (!WalkPhotoshopResources(Data, Length, resources, tail)) {
    append(Replacement, ReplacementLength);
    return out;
  }
  bool placed = false;
  for (const TBLPhotoshopResource& r : resources) {
    if (r.Id != Id) {
      append(Data + r.Start, r.End - r.Start);
      // A resource that left its padding out is padded once others follow.
      if ((r.End - r.Start) % 2 != 0) out.push_back(0);
      continue;
    }
    if (!placed) append(Replacement, ReplacementLength);
    // Set even for an empty Replacement, so later resources with this id are dropped and nothing
    // is added after the loop.
    placed = true;
  }
  if (!placed) append(Replacement, ReplacementLength);
  append(Data + tail, Length - tail);
  return out;
}

bool PhotoshopBlockHasContent(const std::vector<uint8_t>& Block) { return Block.size() > kSignatureLength; }

std::vector<uint8_t> PhotoshopResourcesOf(const std::vector<uint8_t>& Block) {
  if (!HasSignature(Block.data(), Block.size())) return {};
  return std::vector<uint8_t>(Block.begin() + kSignatureLength, Block.end());
}

}  // namespace bl
