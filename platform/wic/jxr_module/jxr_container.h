// The HD Photo file's own directory, read by us before jxrlib sees the
// file: jxrlib trusts the offsets it finds there, so the picture's and the
// alpha plane's byte ranges are checked against the file first. The same
// reader builds the EXIF block the metadata resolver reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jxrmodule {

// Largest picture we hand to jxrlib: a side of 65535 and 2^29 pixels.
constexpr uint32_t MaxSide = 65535;
constexpr uint64_t MaxPixels = uint64_t{1} << 29;

struct TContainerInfo {
  uint32_t Width = 0;
  uint32_t Height = 0;
};

// Whether the first bytes are an HD Photo file header ("II", 0xBC, and
// version 1 or the older 0).
bool IsHdPhotoHeader(const uint8_t* Data, size_t Size);

// Checks the file's first directory: the picture's size within the limits
// and its data (and the alpha plane's, when there is one) inside the file.
// False when anything is missing or out of range.
bool CheckContainer(const uint8_t* Data, size_t Size, TContainerInfo& Info);

// The file's descriptive tags of its first directory and its EXIF and GPS
// directories, rebuilt as a little-endian EXIF block ("II*\0", IFD0 with
// the pointer tags rebased). Empty when the file holds none of them.
std::vector<uint8_t> BuildExifBlock(const uint8_t* Data, size_t Size);

}  // namespace jxrmodule
