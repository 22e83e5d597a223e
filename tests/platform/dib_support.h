// DIB headers, sections and icon handles made by hand, for tests of the code
// that draws, copies or decodes them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/graphics/gdi.h"

namespace dibtest {

inline gdi::BITMAPINFOHEADER Header(int32_t Width, int32_t Height, uint16_t Bits) {
  gdi::BITMAPINFOHEADER h;
  h.biWidth = Width;
  h.biHeight = Height;
  h.biBitCount = Bits;
  return h;
}

// A section of W x H at Bits bits whose rows (from the top) are Rows; 1-bit
// sections get a black-and-white palette.
inline gdi::HBITMAP Section(int32_t W, int32_t H, uint16_t Bits, const std::vector<std::vector<uint8_t>>& Rows) {
  const std::vector<gdi::RGBQUAD> mono{{0, 0, 0, 0}, {255, 255, 255, 0}};
  void* bits = nullptr;
  gdi::HBITMAP section = gdi::CreateDIBSection(
      nullptr, Header(W, H, Bits), Bits == 1 ? mono : std::vector<gdi::RGBQUAD>{}, gdi::DIB_RGB_COLORS, &bits);
  gdi::DIBSECTIONINFO info;
  gdi::GetDIBSectionInfo(section, info);
  for (int32_t y = 0; y < H; ++y)
    std::memcpy(static_cast<uint8_t*>(bits) + (H - 1 - y) * info.RowLength, Rows[static_cast<size_t>(y)].data(),
                Rows[static_cast<size_t>(y)].size());
  return section;
}

// An icon of the two sections (Color may be null: a monochrome icon); the
// sections themselves are freed.
inline gdi::HICON MakeIcon(gdi::HBITMAP Color, gdi::HBITMAP Mask) {
  gdi::ICONINFO info;
  info.hbmColor = Color;
  info.hbmMask = Mask;
  gdi::HICON icon = gdi::CreateIconIndirect(info);
  if (Color != nullptr) gdi::DeleteObject(Color);
  gdi::DeleteObject(Mask);
  return icon;
}

}  // namespace dibtest
