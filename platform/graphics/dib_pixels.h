// Pixels of device-independent bitmaps read and written one at a time in
// every layout the sections know (1, 4 and 8-bit indices, 16-bit 5-5-5 or
// 5-6-5 words, 24-bit B, G, R and 32-bit B, G, R, x), and the colour tables
// a new palette bitmap starts with. Shared by the sections' GetDIBits and
// the run-time bitmap's format changes, so both convert the same way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/graphics/gdi.h"

namespace gdi {

struct TDibColor {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Pixel X of Row at Bits per pixel. Indices look up Table (black past its
// end); only 32-bit pixels carry the fourth byte, the others read it as 0.
TDibColor ReadPixel(const uint8_t* Row, int32_t X, int Bits, bool Is565, std::span<const RGBQUAD> Table);
// The first entry of the smallest distance, as the system matches colours.
unsigned NearestIndex(std::span<const RGBQUAD> Table, const TDibColor& C);
// Writes pixel X of Row; index layouts take the nearest entry of Table.
void WritePixel(uint8_t* Row, int32_t X, int Bits, bool Is565, std::span<const RGBQUAD> Table, const TDibColor& C);

// The colour table a new palette bitmap of BitCount bits (1, 4 or 8)
// starts with: black and white; the 16 VGA colours; the 20 static system
// colours at 0..9 and 246..255 with black between. Empty for other counts.
std::vector<RGBQUAD> DefaultDibColorTable(int BitCount);

}  // namespace gdi
