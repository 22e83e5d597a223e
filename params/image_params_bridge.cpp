// Where the image parameters meet the bitmap and ICC classes. Where they
// meet the I/O component is in io/params_io.cpp.
#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "params/image_params_internal.h"

namespace bl::params_internal {

TBLBitmap* AttachedBitmapOf(vcl::TObject* Object) { return dynamic_cast<TBLBitmap*>(Object); }

void BitmapSize(TBLBitmap& Bitmap, int32_t& Width, int32_t& Height) {
  Width = Bitmap.Width();
  Height = Bitmap.Height();
}

bool ProfileHasData(const TBLICC* Profile) { return Profile != nullptr && Profile->RawLength() > 0; }

void AssignProfile(TBLICCPtr& Dest, const TBLICC* Source) {
  if (Source == nullptr) {
    Dest.reset();
    return;
  }
  if (!Dest) Dest.reset(new TBLICC());
  Dest->Assign(Source);
}

TBLICCPtr NewProfile(bool BuiltInSRGB) {
  TBLICCPtr profile(new TBLICC());
  if (BuiltInSRGB) profile->Assign_sRGBProfile();
  return profile;
}

}  // namespace bl::params_internal
