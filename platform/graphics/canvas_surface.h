// The pixels a canvas draws on: the 24 or 32-bit section selected into its
// device context. Shared by the graphics that draw themselves on a canvas.
#pragma once

#include <cstdint>

#include "platform/graphics/gdi.h"
#include "platform/rtl/types.h"

namespace vcl {

struct TCanvasSurface {
  uint8_t* Bits = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;
  int BytesPerPixel = 0;
  int64_t RowLength = 0;
  bool BottomUp = true;
  // Row Y counted from the top.
  uint8_t* Row(int32_t Y) const { return Bits + (BottomUp ? Height - 1 - Y : Y) * RowLength; }
};

// False when the context holds no 24 or 32-bit section.
bool CanvasSurface(gdi::HDC DC, TCanvasSurface& Surface);

// Rect clipped to the surface (in 64 bits, so extreme rectangles cannot
// overflow); False when nothing is left.
bool ClipToSurface(const TRect& Rect, const TCanvasSurface& Surface, int32_t& Left, int32_t& Top, int32_t& Right,
                   int32_t& Bottom);

}  // namespace vcl
