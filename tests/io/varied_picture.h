// A small picture that every writer can store and that shows when pixels
// come back wrong.
#pragma once

#include <cstdint>

#include "bitmap/bitmap.h"

namespace bltest {

// 40 x 30 RGB pixels of varied values.
inline bool AllocateVaried(bl::TBLBitmap& Bitmap) {
  if (!Bitmap.Allocate(40, 30, bl::bl24RGB, bl::blNoFill, 255)) return false;
  for (int32_t y = 0; y < 30; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < 120; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 13);
  }
  return true;
}

}  // namespace bltest
