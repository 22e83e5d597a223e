// The members of the bitmap that reach its own image parameters: made on
// first use, copied with an assignment, read for the resolution of a DIB
// the bitmap makes and written from the header of one it reads. The
// parameters are of a floor above, so they are made, copied and read
// through the upward routes (params/bitmap_params.cpp fills them).
#include "bitmap/bitmap.h"
#include "bitmap/dib_transfer.h"
#include "foundation/settings.h"
#include "foundation/upward_routes.h"
#include "platform/rtl/numerics.h"

namespace bl {

void TBLBitmap::TIOParamsDeleter::operator()(TIOParams* Params) const {
  if (Params != nullptr) RouteOrRaise(UpwardRoutes().FreeParams, "The image parameters")(Params);
}

void TBLBitmap::SetParamsEnabled(bool Value) {
  if (Value && fIOParams == nullptr)
    fIOParams.reset(RouteOrRaise(UpwardRoutes().NewParams, "The image parameters")(this));
  else if (!Value)
    fIOParams.reset();
}

TIOParams& TBLBitmap::Params() {
  SetParamsEnabled(true);
  return *fIOParams;
}

void TBLBitmap::AssignParamsFrom(TBLBitmap& Source) {
  TIOParams& params = Params();
  RouteOrRaise(UpwardRoutes().AssignParams, "The image parameters")(params, Source.fIOParams.get());
}

bool TBLBitmap::NativeForAssign() const {
  if (fOwner != nullptr) return fOwner->IONativePixelFormat();
  return fIOParams != nullptr &&
         RouteOrRaise(UpwardRoutes().NativePixelFormat, "The image parameters")(*fIOParams);
}

void TBLBitmap::ExportDpi(int32_t& DpiX, int32_t& DpiY) {
  DpiX = DpiY = 300;
  if (ParamsEnabled()) {
    RouteOrRaise(UpwardRoutes().GetDpi, "The image parameters")(Params(), DpiX, DpiY);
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
  const auto dpi = [](int32_t PelsPerMeter) {
    return PelsPerMeter > 0 ? static_cast<int32_t>(vcl::Round(PelsPerMeter / 100.0 * 2.54)) : -1;
  };
  RouteOrRaise(UpwardRoutes().SetDpi, "The image parameters")(Bitmap.Params(), dpi(XPelsPerMeter),
                                                                dpi(YPelsPerMeter));
}

}  // namespace bl
