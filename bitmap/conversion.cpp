#include "bitmap/conversion.h"

#include "foundation/bit_helpers.h"

namespace bl {

void ConvertPixelFormatInPlace(TBLBitmap& Bitmap, TBLPixelFormat NewFormat) {
  TBLBitmap& b = Bitmap;
  const bool vcl = b.fLocation == blTBitmap && b.fBitmap != nullptr;
  const bool hasPixels = vcl ? (b.fBitmap->Width() > 0 && b.fBitmap->Height() > 0)
                             : (b.fWidth > 0 && b.fHeight > 0 && b.fPixelFormat != blNull);
  if (hasPixels) throw EBLException("Pixel-format conversion is not available");

  if (NewFormat != bl32RGB) b.fAlphaLocation = iaAlphaChannel;
  if (vcl) {
    if (NewFormat == bl1g) b.fBitmap->SetPixelFormat(vcl::pf1bit);
    if (NewFormat == bl24RGB) b.fBitmap->SetPixelFormat(vcl::pf24bit);
    b.fPixelFormat = NewFormat;
    b.fBitCount = PixelFormatBitCount(NewFormat);
    b.fChannelCount = PixelFormatChannelCount(NewFormat);
    b.fRowLen = BitmapRowLength(b.fWidth, b.fBitCount, b.fBitAlignment);
    b.BuildScanlineCache();
    return;
  }
  // The size stays; storage comes when there is a size to hold.
  TBLBitmap old;
  b.SwitchTo(&old);
  b.fOrigin = old.fOrigin;
  b.fWidth = old.fWidth;
  b.fHeight = old.fHeight;
  b.fPixelFormat = NewFormat;
  b.AllocateStorage();
  b.TakeAlphaChannelFrom(old);
}

}  // namespace bl
