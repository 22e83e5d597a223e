// The synthetic 24-bit image the benchmarks share, and a plain PPM writer
// so that peers can be timed on the very same pixels.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"

namespace benchimages {

// Smooth gradients, edges and fine texture, so that no filter meets a flat
// image and no loader a run of equal bytes; the same for every run.
inline bool MakeSource(bl::TBLBitmap& b, int Width, int Height) {
  if (!b.Allocate(Width, Height, bl::bl24RGB, bl::blNoFill, 255)) return false;
  uint32_t noise = 12345;
  for (int y = 0; y < Height; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < Width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 28);
      const bool edge = ((x / 97) + (y / 89)) % 2 == 0;
      row[x * 3 + 0] = static_cast<uint8_t>((x * 255 / Width + n) & 255);
      row[x * 3 + 1] = static_cast<uint8_t>(((y * 255 / Height) ^ (edge ? 0x40 : 0)) + n);
      row[x * 3 + 2] = static_cast<uint8_t>(edge ? 230 - n : 20 + n);
    }
  }
  return true;
}

// PPM rows are R, G, B from the top; ours B, G, R.
inline bool WritePPM(bl::TBLBitmap& b, const std::string& name) {
  std::ofstream f(name, std::ios::binary);
  f << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  std::vector<uint8_t> line(static_cast<size_t>(b.Width()) * 3);
  for (int y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < b.Width(); ++x) {
      line[static_cast<size_t>(x) * 3 + 0] = row[x * 3 + 2];
      line[static_cast<size_t>(x) * 3 + 1] = row[x * 3 + 1];
      line[static_cast<size_t>(x) * 3 + 2] = row[x * 3 + 0];
    }
    f.write(reinterpret_cast<const char*>(line.data()), static_cast<std::streamsize>(line.size()));
  }
  return static_cast<bool>(f);
}

}  // namespace benchimages
