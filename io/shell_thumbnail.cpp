#include "io/shell_thumbnail.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "bitmap/bitmap.h"
#include "foundation/colors.h"
#include "platform/graphics/graphics.h"
#include "platform/shell/thumbnails.h"

namespace bl {

bool ExtractShellThumbnail(const std::string& FileName, vcl::TBitmap* Bitmap, int32_t Width, int32_t Height,
                           bool KeepAlpha) {
  if (Bitmap == nullptr || FileName.empty()) return false;
  try {
    vcl::TBitmap thumbnail;
    if (!shell::LoadCachedThumbnail(FileName, Width, Height, thumbnail)) return false;
    if (!KeepAlpha) thumbnail.SetPixelFormat(vcl::pf24bit);
    Bitmap->Assign(&thumbnail);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool LoadShellThumbnail(const std::string& FileName, TBLBitmap* Bitmap, int32_t Width, int32_t Height,
                        bool KeepAlpha) {
  if (Bitmap == nullptr) return false;
  Bitmap->Clear();
  vcl::TBitmap thumbnail;
  if (!ExtractShellThumbnail(FileName, &thumbnail, std::max(12, Width), std::max(12, Height), KeepAlpha))
    return false;
  const int32_t w = thumbnail.Width(), h = thumbnail.Height();
  if (thumbnail.PixelFormat() == vcl::pf32bit) {
    // Rows come top first at every size: the cache's PNGs have no other
    // row order to make up for.
    Bitmap->RemoveAlphaChannel(false, 0);
    if (!Bitmap->Allocate(w, h, bl24RGB, blNoFill, 255)) return false;
    TBLBitmap* alpha = Bitmap->AlphaChannel();
    for (int32_t y = 0; y < h; ++y) {
      const auto* src = static_cast<const uint8_t*>(thumbnail.ScanLine(y));
      auto* colour = static_cast<TRGB*>(Bitmap->GetScanline(y));
      for (int32_t x = 0; x < w; ++x) colour[x] = MakeRGB(src[x * 4 + 2], src[x * 4 + 1], src[x * 4]);
      auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
      for (int32_t x = 0; x < w; ++x) a[x] = src[x * 4 + 3];
    }
    alpha->SyncFull();
  } else {
    Bitmap->CopyFromTBitmap(&thumbnail, false);
  }
  return Bitmap->Width() > 10;
}

}  // namespace bl
