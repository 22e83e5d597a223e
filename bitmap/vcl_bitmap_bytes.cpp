/*
 * Copies a run-time bitmap's rows, top to bottom, into one gap-free byte vector, so that encoders
 * need not deal with scan lines or padding.
 */
#include "bitmap/vcl_bitmap_bytes.h"

#include <cstring>

#include "foundation/defs.h"
#include "platform/graphics/graphics.h"

namespace bl {

void VclBitmapToBytes(vcl::TBitmap* Bitmap, std::vector<uint8_t>& Bytes) {
  if (Bitmap == nullptr) throw EBLException("Unsupported pixel format");
  int64_t pixelBytes = 0;
  switch (Bitmap->PixelFormat()) {
    case vcl::pf24bit: pixelBytes = 3; break;
    case vcl::pf32bit: pixelBytes = 4; break;
    default: throw EBLException("Unsupported pixel format");
  }
  const int32_t width = Bitmap->Width(), height = Bitmap->Height();
  // Five pf24bit pixels give 15 bytes; padding a scan line may have after them is left out.
  const int64_t row = int64_t{width} * pixelBytes;
  Bytes.resize(static_cast<size_t>(row * height));
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(Bytes.data() + row * y, Bitmap->ScanLine(y), static_cast<size_t>(row));
}

}  // namespace bl
