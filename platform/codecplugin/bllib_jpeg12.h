// The codec plug-in's decompressor for JPEG of 9 to 16 bits per sample: on
// Linux the 12-bit IJG library of the DICOM toolkit does the decoding. It
// covers the 12-bit processes (extended sequential and progressive,
// Huffman-coded); nothing else of the plug-in stands behind it, so the
// plug-in as a whole still reports itself missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codecplugin {

// What the decoded samples mean.
enum class TJPEG12Color : uint8_t { Grey, RGB };

struct TJPEG12Image {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Components = 0;  // 1 or 3
  TJPEG12Color Color = TJPEG12Color::Grey;
  bool Progressive = false;
  // Rows top first, components interleaved (red, green, blue), each
  // sample in the low 12 bits.
  std::vector<uint16_t> Samples;
};

// A decoded image larger than this many bytes is refused before anything
// is allocated.
inline constexpr uint64_t kMaxJPEG12Bytes = uint64_t(1) << 31;

// Decodes the JPEG datastream of Size bytes at Data (starting with its
// start-of-image marker). Colour in YCbCr comes out as RGB. False for
// anything but a complete 12-bit, 1- or 3-component image; the library's
// errors never leave this call.
bool DecompressJPEG12(const uint8_t* Data, size_t Size, TJPEG12Image& Image);

// The frame header check DecompressJPEG12 starts with, alone: whether it
// would take the datastream, and the frame's size, components and process
// in Image (no samples). For readers that describe a file before they
// decode it.
bool ReadJPEG12Header(const uint8_t* Data, size_t Size, TJPEG12Image& Image);

}  // namespace codecplugin
