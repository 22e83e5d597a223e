// Icon handles built from hand-made DIB sections, for tests of the code that
// draws, copies or decodes icons.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/graphics/gdi.h"

namespace icontest {

// A section of W x H at Bits bits whose rows (from the top) are Rows; 1-bit
// sections get a black-and-white palette.
inline gdi::HBITMAP Section(int32_t W, int32_t H, uint16_t Bits, const std::vector<std::vector<uint8_t>>& Rows) {
  gdi::BITMAPINFOHEADER h;
  h.biWidth = W;
  h.biHeight = H;
  h.biBitCount = Bits;
  const std::vector<gdi::RGBQUAD> mono{{0, 0, 0, 0}, {255, 255, 255, 0}};
  void* bits = nullptr;
  gdi::HBITMAP section = gdi::CreateDIBSection(nullptr, h, Bits == 1 ? mono : std::vector<gdi::RGBQUAD>{},
                                               gdi::DIB_RGB_COLORS, &bits);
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

}  // namespace icontest
