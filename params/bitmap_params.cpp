// The members of the bitmap that reach its own image parameters: made on
// first use, copied with an assignment, read for the resolution of a DIB
// the bitmap makes and written from the header of one it reads. The
// parameters are of this floor, above the bitmap, so these are defined
// here.
#include "bitmap/bitmap.h"
#include "bitmap/dib_transfer.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/numerics.h"

namespace bl {

void TBLBitmap::TIOParamsDeleter::operator()(TIOParams* Params) const { delete Params; }

void TBLBitmap::SetParamsEnabled(bool Value) {
  if (Value && fIOParams == nullptr)
    fIOParams.reset(new TIOParams(this));
  else if (!Value)
    fIOParams.reset();
}

TIOParams& TBLBitmap::Params() {
  SetParamsEnabled(true);
  return *fIOParams;
}

void TBLBitmap::AssignParamsFrom(TBLBitmap& Source) { Params().Assign(Source.fIOParams.get()); }

bool TBLBitmap::NativeForAssign() const {
  if (fOwner != nullptr) return fOwner->IONativePixelFormat();
  return fIOParams != nullptr && fIOParams->NativePixelFormat();
}

void TBLBitmap::ExportDpi(int32_t& DpiX, int32_t& DpiY) {
  DpiX = DpiY = 300;
  if (ParamsEnabled()) {
    DpiX = Params().DpiX();
    DpiY = Params().DpiY();
  } else if (const TBLGlobalSettings* settings = BLGlobalSettings(); settings != nullptr) {
    DpiX = settings->DefaultDpiX();
    DpiY = settings->DefaultDpiY();
  }
}

gdi::HGLOBAL TBLBitmap::CreateDIB(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  int32_t dpiX = 0, dpiY = 0;
  ExportDpi(dpiX, dpiY);
  return _CopyBitmaptoDIBEx(this, x1, y1, x2, y2, dpiX, dpiY);
}

void TakeOverDIBResolution(TBLBitmap& Bitmap, int32_t XPelsPerMeter, int32_t YPelsPerMeter) {
  TIOParams& params = Bitmap.Params();
  if (XPelsPerMeter > 0) params.SetDpiX(static_cast<int32_t>(vcl::Round(XPelsPerMeter / 100.0 * 2.54)));
  if (YPelsPerMeter > 0) params.SetDpiY(static_cast<int32_t>(vcl::Round(YPelsPerMeter / 100.0 * 2.54)));
}

}  // namespace bl
