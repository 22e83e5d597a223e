// The HEIF and AVIF codec over libheif: declarations shared by the
// module's decoder, encoder and backend sources.
#pragma once

#include <algorithm>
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

// A header only claims a size: the picture it asks for may take at most
// the larger of UnbackedBytes and MaxExpansion bitmap bytes per byte of
// the file, and past 1 GiB no more than 256 per byte whatever the codec
// (the library's rule for every reader). HEVC and AV1 code flat areas in
// next to nothing, at their lowest quality: heif-enc makes 8,800 bitmap
// bytes (8-bit RGB) of each file byte for a flat 4096 x 4096 picture and
// 10,400 for a screenshot of two windows on a flat desktop; AV1 (libaom)
// makes 49,600 of that screenshot, and 240,000 of a flat 8192 x 8192.
inline constexpr uint64_t UnbackedBytes = uint64_t{64} << 20;
inline constexpr uint64_t MaxExpansion = 65536;

inline bool SizeBacked(uint64_t Width, uint64_t Height, uint64_t BytesPerPixel, uint64_t FileSize) {
  if (!SizeAllowed(Width, Height)) return false;
  constexpr uint64_t kLarge = uint64_t{1} << 30, kLargeExpansion = 256;
  // Width x Height is at most 2^29 here and BytesPerPixel small: nothing
  // overflows; the backing is clamped before it is multiplied.
  const uint64_t bytes = Width * Height * BytesPerPixel;
  const uint64_t file = std::min<uint64_t>(FileSize, uint64_t{1} << 40);
  uint64_t backed = file * MaxExpansion;
  if (backed > kLarge) backed = std::max(kLarge, std::min(backed, file * kLargeExpansion));
  return bytes <= std::max(UnbackedBytes, backed);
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
