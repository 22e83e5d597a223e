/*
 * Converts single pixels between the packed layouts of a bitmap row and one common colour form.
 * ReadPixel unpacks a pixel, through the colour table for index layouts, and WritePixel packs one,
 * asking NearestIndex for the entry to store. Neither checks X against the row, so the caller
 * keeps it in range. DefaultDibColorTable builds the starting tables.
 */
#include "platform/graphics/dib_pixels.h"

#include <algorithm>
#include <array>

namespace gdi {

namespace {

// Takes red first, while RGBQUAD stores blue first.
RGBQUAD Quad(uint8_t r, uint8_t g, uint8_t b) { return RGBQUAD{b, g, r, 0}; }

// Repeats the top bits in the low ones so that the full range is reached: 31 gives 248 | 7 = 255,
// where a bare shift would stop at 248. v must be at most 31.
uint8_t Expand5(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
// The same for six bits: 63 gives 252 | 3 = 255.
uint8_t Expand6(unsigned v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

TDibColor FromTable(std::span<const RGBQUAD> Table, unsigned Index) {
  if (Index >= Table.size()) return {};
  const RGBQUAD& q = Table[Index];
  return TDibColor{q.rgbRed, q.rgbGreen, q.rgbBlue, 0};
}

}  // namespace

TDibColor ReadPixel(const uint8_t* Row, int32_t X, int Bits, bool Is565, std::span<const RGBQUAD> Table) {
  switch (Bits) {
    // The leftmost pixel is the high bit: X = 10 reads byte 1 shifted right by 5.
    case 1: return FromTable(Table, (Row[X >> 3] >> (7 - (X & 7))) & 1u);
    // Even pixels sit in the high half of the byte.
    case 4: return FromTable(Table, (X & 1) ? (Row[X >> 1] & 0x0Fu) : (Row[X >> 1] >> 4));
    case 8: return FromTable(Table, Row[X]);
    case 16: {
      const unsigned v = Row[2 * X] | (Row[2 * X + 1] << 8);
      // Red needs no mask, as v has only 16 bits; in 5-5-5 the unused top bit must be masked away.
      if (Is565) return TDibColor{Expand5(v >> 11), Expand6((v >> 5) & 63u), Expand5(v & 31u), 0};
      return TDibColor{Expand5((v >> 10) & 31u), Expand5((v >> 5) & 31u), Expand5(v & 31u), 0};
    }
    case 24: return TDibColor{Row[3 * X + 2], Row[3 * X + 1], Row[3 * X], 0};
    default: return TDibColor{Row[4 * X + 2], Row[4 * X + 1], Row[4 * X], Row[4 * X + 3]};
  }
}

// An empty table gives 0.
unsigned NearestIndex(std::span<const RGBQUAD> Table, const TDibColor& C) {
  unsigned best = 0;
  int bestDistance = 0x7FFFFFFF;
  for (unsigned i = 0; i < Table.size(); ++i) {
    const int dr = Table[i].rgbRed - C.r, dg = Table[i].rgbGreen - C.g, db = Table[i].rgbBlue - C.b;
    const int distance = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the earlier of two equally near entries.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
      if (distance == 0) break;
    }
  }
  return best;
}

void WritePixel(uint8_t* Row, int32_t X, int Bits, bool Is565, std::span<const RGBQUAD> Table, const TDibColor& C) {
  switch (Bits) {
    case 1: {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (X & 7));
      // Any entry but the first sets the bit; the other seven pixels in the byte are kept.
      if (NearestIndex(Table, C) != 0)
        Row[X >> 3] |= mask;
      else
        Row[X >> 3] &= static_cast<uint8_t>(~mask);
      break;
    }
    case 4: {
      const unsigned index = NearestIndex(Table, C);
      uint8_t& b = Row[X >> 1];
      // Replaces one half and keeps the neighbour's. The index must fit four bits, so Table may
      // hold at most 16 entries.
      b = (X & 1) ? static_cast<uint8_t>((b & 0xF0u) | index) : static_cast<uint8_t>((b & 0x0Fu) | (index << 4));
      break;
    }
    case 8: Row[X] = static_cast<uint8_t>(NearestIndex(Table, C)); break;
    case 16: {
      // Drops the low bits, which undoes the widening exactly: 16 reads as 132, and 132 >> 3 is 16
      // again.
      const unsigned v = Is565 ? ((C.r >> 3) << 11) | ((C.g >> 2) << 5) | (C.b >> 3)
                               : ((C.r >> 3) << 10) | ((C.g >> 3) << 5) | (C.b >> 3);
      Row[2 * X] = static_cast<uint8_t>(v);
      Row[2 * X + 1] = static_cast<uint8_t>(v >> 8);
      break;
    }
    case 24:
      Row[3 * X] = C.b;
      Row[3 * X + 1] = C.g;
      Row[3 * X + 2] = C.r;
      break;
    default:
      Row[4 * X] = C.b;
      Row[4 * X + 1] = C.g;
      Row[4 * X + 2] = C.r;
      Row[4 * X + 3] = C.a;
      break;
  }
}

std::vector<RGBQUAD> DefaultDibColorTable(int BitCount) {
  switch (BitCount) {
    case 1: return {Quad(0, 0, 0), Quad(255, 255, 255)};
    case 4:
      return {Quad(0, 0, 0),       Quad(128, 0, 0),   Quad(0, 128, 0),   Quad(128, 128, 0),
              Quad(0, 0, 128),     Quad(128, 0, 128), Quad(0, 128, 128), Quad(192, 192, 192),
              Quad(128, 128, 128), Quad(255, 0, 0),   Quad(0, 255, 0),   Quad(255, 255, 0),
              Quad(0, 0, 255),     Quad(255, 0, 255), Quad(0, 255, 255), Quad(255, 255, 255)};
    case 8: {
      // The entries start zeroed, which makes the middle ones black.
      std::vector<RGBQUAD> table(256);
      const std::array<RGBQUAD, 10> low{Quad(0, 0, 0),       Quad(128, 0, 0),     Quad(0, 128, 0),
                                        Quad(128, 128, 0),   Quad(0, 0, 128),     Quad(128, 0, 128),
                                        Quad(0, 128, 128),   Quad(192, 192, 192), Quad(192, 220, 192),
                                        Quad(166, 202, 240)};
      const std::array<RGBQUAD, 10> high{Quad(255, 251, 240), Quad(160, 160, 164), Quad(128, 128, 128),
                                         Quad(255, 0, 0),     Quad(0, 255, 0),     Quad(255, 255, 0),
                                         Quad(0, 0, 255),     Quad(255, 0, 255),   Quad(0, 255, 255),
                                         Quad(255, 255, 255)};
      std::copy(low.begin(), low.end(), table.begin());
      // Ten entries from 246 end exactly at 255.
      std::copy(high.begin(), high.end(), table.begin() + 246);
      return table;
    }
    default: return {};
  }
}

}  // namespace gdi
