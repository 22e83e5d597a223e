// The run-time bitmap's pixel formats, in their ordinal order. pfDevice
// means "as the screen has it" and pfCustom a layout of masks; neither
// names a bit count.
#pragma once

#include <cstdint>

namespace vcl {

enum TPixelFormat : uint8_t { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

}  // namespace vcl
