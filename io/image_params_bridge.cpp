// Where the image parameters meet the bitmap and ICC classes.
#include "foundation/defs.h"
#include "io/image_params_internal.h"

namespace bl::params_internal {

// The bitmap class is not in the tree yet: nothing is a bitmap.
TBLBitmap* AttachedBitmapOf(vcl::TObject*) { return nullptr; }

void BitmapSize(TBLBitmap&, int32_t& Width, int32_t& Height) {
  Width = 0;
  Height = 0;
}

// Without the ICC class no profile object can exist.
bool ProfileHasData(const TBLICC*) { return false; }

void AssignProfile(TBLICCPtr& Dest, const TBLICC* Source) {
  if (Source == nullptr) {
    Dest.reset();
    return;
  }
  throw EBLException("ICC profiles are not available");
}

TBLICCPtr NewProfile(bool) { throw EBLException("ICC profiles are not available"); }

}  // namespace bl::params_internal
