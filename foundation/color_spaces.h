// CIE L*a*b* for 8-bit pixels: sRGB colour values to and from the blCIELab
// layout (L byte 0..255 for 0..100, a and b signed bytes), through D65 XYZ.
// These are the plain formulas the library uses when no colour profile
// is applied.
#pragma once

#include <cstdint>

#include "foundation/defs.h"

namespace bl {

// Color holds red in bits 16-23, green in 8-15, blue in 0-7. L is scaled
// to 0..255 and truncated; a and b are truncated, each clamped to its byte.
void RGBToCIELab(TCIELab& Lab, int32_t Color);
// Lab holds l in bits 0-7, a (signed) in 8-15 and b (signed) in 16-23, the
// bytes of a TCIELab read as a little-endian value. Channels round half to
// even and clamp to 0..255.
void CIELabToRGB(TRGB& RGB, int32_t Lab);

// Each byte of the colour value (red in bits 16-23) widened to 16 bits.
void ColorToRGB48(TRGB48& RGB48, int32_t Color);
// True when the three low bytes of A and B differ by at most Tolerance each.
bool ColorsWithinTolerance(int32_t Tolerance, int32_t A, int32_t B);

}  // namespace bl
