// Gaussian blur of one 8-bit plane, used to feather masks and alpha edges.
#pragma once

#include <cstdint>

#include "foundation/defs.h"

namespace bl {

class TBLBitmap;

// Blurs the inclusive rectangle R of a bl8g bitmap in place with a
// Gaussian of standard deviation Radius (reach 3 * Radius). Pixels outside
// R are neither read nor written; at R's edges the nearest inside pixel is
// repeated. R is clamped to the bitmap; other formats, Radius <= 0 or an
// empty rectangle do nothing.
void GaussianBlurGray(TBLBitmap& Bitmap, TRect R, double Radius);

}  // namespace bl
