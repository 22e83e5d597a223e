#include "bitmap/virtual_bitmaps.h"

#include "platform/rtl/exceptions.h"

namespace bl {

void TBLVirtualBitmapProvider::Render(TBLBitmap*, TBLBitmap*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                      const int32_t*, const int32_t*, int32_t, TBLRenderOperation, double) {
  throw vcl::EAbstractError(vcl::rtlconsts::SAbstractError);
}

void* TBLVirtualBitmapProvider::GetSegment(TBLBitmap*, int32_t, int32_t, int32_t) {
  throw vcl::EAbstractError(vcl::rtlconsts::SAbstractError);
}

void TBLVirtualBitmapProvider::DrawTo(TBLBitmap*) { throw vcl::EAbstractError(vcl::rtlconsts::SAbstractError); }

}  // namespace bl
