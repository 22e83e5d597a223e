#include "io/gdiplus_image_decoder.h"

#include "io/pelmora_io.h"
#include "platform/gdiplus/image_decoder.h"

namespace bl {

namespace {

// Loads with the format the content names and hands over straight ARGB;
// a picture the readers refuse, or one without pixels, is not decoded.
bool DecodeImage(vcl::TStream& Stream, gdiplus::TDecodedImage& Image) {
  TPelmoraIO io;
  if (!io.LoadFromStream(Stream, TIOFileType(0))) return false;
  TBLBitmap* bitmap = io.BLBitmap();
  if (bitmap == nullptr) return false;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  if (w <= 0 || h <= 0) return false;
  const bool alpha = bitmap->HasAlphaChannel(false) || bitmap->AlphaLocation() == iaRGBA;
  Image.Width = w;
  Image.Height = h;
  Image.Pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  for (int32_t y = 0; y < h; ++y) {
    uint32_t* row = Image.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = bitmap->GetPixels(x, y);
      const uint32_t a = alpha ? bitmap->GetAlpha(x, y) : 255u;
      row[x] = a << 24 | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
    }
  }
  return true;
}

}  // namespace

void InstallGdiplusImageDecoder() { gdiplus::SetImageDecoder(&DecodeImage); }

}  // namespace bl
