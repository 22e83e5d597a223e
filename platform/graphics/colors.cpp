#include "platform/graphics/colors.h"

#include <array>
#include <cstddef>

namespace vcl {

namespace {

// A plain light scheme, the one a fresh desktop shows.
std::array<TColor, 31>& Scheme() {
  static std::array<TColor, 31> scheme{
      0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
      0x000000, 0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xD77800, 0xFFFFFF, 0xF0F0F0,
      0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
      0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xFF9933, 0xF0F0F0};
  return scheme;
}

}  // namespace

TColor GetSysColor(int Index) {
  if (Index < 0 || Index >= static_cast<int>(Scheme().size())) return clBlack;
  return Scheme()[static_cast<size_t>(Index)];
}

void SetSysColor(int Index, TColor Value) {
  if (Index >= 0 && Index < static_cast<int>(Scheme().size())) Scheme()[static_cast<size_t>(Index)] = Value & 0xFFFFFF;
}

TColor ColorToRGB(TColor Color) {
  if (Color < 0) return GetSysColor(Color & 0xFF);
  return Color;
}

}  // namespace vcl
