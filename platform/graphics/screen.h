// What the library asks of the screen. A program without a display (the
// library, tests) sees a 32-bit, 96 pixels-per-inch screen; the GUI layer
// installs the real values at start-up.
#pragma once

#include <cstdint>

namespace vcl {

struct TScreenInfo {
  int32_t BitsPerPixel = 32;
  int32_t PixelsPerInchX = 96;
  int32_t PixelsPerInchY = 96;
};

TScreenInfo ScreenInfo();
void SetScreenInfo(const TScreenInfo& Info);

}  // namespace vcl
