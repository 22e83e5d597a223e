#include "io/shell_thumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "bitmap/bitmap.h"
#include "foundation/colors.h"
#include "foundation/defs.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "platform/graphics/graphics.h"
#include "platform/shell/shell_image.h"
#include "platform/shell/thumbnailers.h"
#include "platform/shell/thumbnails.h"

namespace bl {

namespace {

bool IsRegularFile(const std::string& FileName) {
  struct stat st {};
  return ::stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first image of a file the library reads, by its own loaders: with the
// display size given, the loaders take their shortcuts (scaled-down JPEG
// decoding, embedded previews, reduced JPEG 2000 levels, vector pages drawn
// at the size). Shrunk to fit Width x Height keeping its aspect.
bool LoadWithLibrary(const std::string& FileName, int32_t Width, int32_t Height, shell::TShellImage& Image) {
  Image = shell::TShellImage();
  // Only regular files: a pipe or device would block the reader.
  if (!IsRegularFile(FileName) || !IsReadableFileName(FileName, true)) return false;
  TBLBitmap bitmap;
  {
    const std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&bitmap);
    io->Params().OptimizeLoadingParams(Width, Height, true);
    // A file misnamed by its extension is tried again by its content.
    if (!io->LoadFromFile(FileName, true) || io->Aborting()) return false;
  }
  if (bitmap.IsEmpty() || bitmap.Width() < 1 || bitmap.Height() < 1) return false;

  int32_t w = 0, h = 0;
  shell::FitSize(bitmap.Width(), bitmap.Height(), Width, Height, w, h);
  // Box averaging when shrinking keeps fine detail from turning to noise.
  if (w != bitmap.Width() || h != bitmap.Height()) bitmap.Resample(w, h, rfFastLinear, false, false);
  if (bitmap.PixelFormat() != bl24RGB) bitmap.SetPixelFormat(bl24RGB);
  if (bitmap.Width() != w || bitmap.Height() != h) return false;

  TBLBitmap* alpha = bitmap.HasAlphaChannel(false) ? bitmap.AlphaChannel() : nullptr;
  if (alpha != nullptr && (alpha->Width() != w || alpha->Height() != h || alpha->PixelFormat() != bl8g))
    alpha = nullptr;
  Image.Width = w;
  Image.Height = h;
  Image.HasAlpha = alpha != nullptr;
  Image.Pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 255);
  for (int32_t y = 0; y < h; ++y) {
    const auto* colour = static_cast<const TRGB*>(bitmap.GetScanline(y));
    const auto* a = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    uint8_t* out = Image.Row(y);
    for (int32_t x = 0; x < w; ++x) {
      out[x * 4] = colour[x].b;
      out[x * 4 + 1] = colour[x].g;
      out[x * 4 + 2] = colour[x].r;
      if (a != nullptr) out[x * 4 + 3] = a[x];
    }
  }
  return true;
}

}  // namespace

bool ExtractShellThumbnail(const std::string& FileName, vcl::TBitmap* Bitmap, int32_t Width, int32_t Height,
                           bool KeepAlpha) {
  if (Bitmap == nullptr || FileName.empty()) return false;
  try {
    // What a file manager made already, else what the desktop's
    // thumbnailer for the type makes now, else the library's own reading.
    shell::TShellImage image;
    if (!shell::LoadCachedThumbnail(FileName, Width, Height, image) &&
        !shell::LoadThumbnailerThumbnail(FileName, Width, Height, image) &&
        !LoadWithLibrary(FileName, Width, Height, image))
      return false;
    vcl::TBitmap thumbnail;
    shell::CopyToBitmap(image, thumbnail);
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
