// The HEIF and AVIF codec over libheif: declarations shared by the
// module's decoder, encoder and backend sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wic/codec_backend.h"

namespace wic::heif {

// Pictures larger than this are refused before libheif decodes them, so a
// crafted size never turns into a huge allocation.
inline constexpr uint32_t MaxSide = 65535;
inline constexpr uint64_t MaxPixels = uint64_t{1} << 29;

inline bool SizeAllowed(uint64_t Width, uint64_t Height) {
  return Width > 0 && Height > 0 && Width <= MaxSide && Height <= MaxSide && Width * Height <= MaxPixels;
}

// Whether the first Size bytes hold an ISO base-media "ftyp" box naming a
// HEIF or AVIF brand.
bool ProbeBrands(const uint8_t* Data, size_t Size);

// Whether every grid and overlay image of the file declares an output size
// within the caps (true when the file has none or they cannot be read:
// libheif then refuses them itself).
bool DerivedSizesAllowed(const uint8_t* Data, size_t Size);

// Makes sure libheif has loaded its decoders and encoders (once per process).
void EnsureLibrary();

std::unique_ptr<TBackendDecoder> NewDecoder();
std::unique_ptr<TBackendEncoder> NewEncoder();

// 16-bit value of a sample of Bits significant bits: v * 65535 / max,
// rounded to nearest.
inline uint16_t Widen(uint32_t Value, int Bits) {
  const uint32_t max = (uint32_t{1} << Bits) - 1;
  if (Value >= max) return 65535;
  return static_cast<uint16_t>((Value * 65535u + max / 2) / max);
}

}  // namespace wic::heif
