// The bitmap's own image parameters as the bitmap floor reaches them
// (bitmap/bitmap_params.cpp): made, freed, copied, and their resolution and
// native-format wish read and written.
#include "bitmap/bitmap.h"
#include "foundation/upward_routes.h"
#include "params/image_params.h"
#include "params/params_routes.h"

namespace bl {

namespace {

TIOParams* NewParams(TBLBitmap* Owner) { return new TIOParams(Owner); }

void FreeParams(TIOParams* Params) { delete Params; }

void AssignParams(TIOParams& Dest, TIOParams* Source) { Dest.Assign(Source); }

bool NativePixelFormat(const TIOParams& Params) { return Params.NativePixelFormat(); }

void GetDpi(TIOParams& Params, int32_t& DpiX, int32_t& DpiY) {
  DpiX = Params.DpiX();
  DpiY = Params.DpiY();
}

void SetDpi(TIOParams& Params, int32_t DpiX, int32_t DpiY) {
  if (DpiX >= 0) Params.SetDpiX(DpiX);
  if (DpiY >= 0) Params.SetDpiY(DpiY);
}

}  // namespace

void FillBitmapParamsRoutes(TBLUpwardRoutes& Routes) {
  Routes.NewParams = NewParams;
  Routes.FreeParams = FreeParams;
  Routes.AssignParams = AssignParams;
  Routes.NativePixelFormat = NativePixelFormat;
  Routes.GetDpi = GetDpi;
  Routes.SetDpi = SetDpi;
}

}  // namespace bl
