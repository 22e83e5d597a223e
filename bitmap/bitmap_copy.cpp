#include "bitmap/bitmap.h"

namespace bl {

namespace {
[[noreturn]] void NotAvailable() { throw EBLException("not available"); }
}  // namespace

void TBLBitmap::CopyRectTo(TBLBitmap*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, bool) { NotAvailable(); }
void TBLBitmap::CopyToEx(TBLBitmap*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, bool, TBLMergeMethod, bool) {
  NotAvailable();
}
void TBLBitmap::MergeWithAlpha(TBLBitmap*, int32_t, int32_t, int32_t, int32_t, int32_t, TResampleFilter,
                               TBLRenderOperation, bool, int32_t, int32_t, double) {
  NotAvailable();
}
bool TBLBitmap::IsSize(int32_t aWidth, int32_t aHeight, TBLPixelFormat aPixelFormat) const {
  return Width() == aWidth && Height() == aHeight && (aPixelFormat == blNull || PixelFormat() == aPixelFormat);
}
TBLBitmap* TBLBitmap::GetAtSize(int32_t, int32_t, TBLPixelFormat, bool, bool) { NotAvailable(); }

}  // namespace bl
