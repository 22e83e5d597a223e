// The bitmap's and the multi-bitmap's clipboard copies over the program's
// clipboard (foundation/clipboard.h). They live on this floor because the
// PNG form goes through the I/O component. A copy offers the image as plain
// 32-bit rows, which every program reads, and on request the library's raw
// form, which keeps pixel format, palette and alpha exactly, and PNG. A
// paste takes the richest form on offer: the raw form, then PNG, then the
// plain image.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/clipboard.h"
#include "foundation/upward_routes.h"
#include "io/multi_bitmap.h"
#include "io/upward_routes.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// The PNG format's number.
constexpr TIOFileType kPNGFileType = iftPNG;

// The image as 32-bit rows with straight alpha. A copy is brought to
// bl24RGB by the bitmap's own conversion, so every pixel format gives
// colours; an alpha channel (or the fourth bytes of a bl32RGB image that
// keeps its alpha there) gives the fourth bytes.
bool ToPlainImage(TBLBitmap& Source, TBLClipboardImage& Image) {
  TBLBitmap copy;
  copy.AssignEx(&Source, false);
  if (copy.IsEmpty()) return false;
  if (copy.PixelFormat() == bl32RGB && copy.AlphaLocation() == iaRGBA)
    copy.SynchronizeRGBA(true, true);
  else if (copy.PixelFormat() != bl24RGB)
    copy.SetPixelFormat(bl24RGB);
  if (copy.PixelFormat() != bl24RGB) return false;
  const int32_t w = copy.Width(), h = copy.Height();
  TBLBitmap* alpha = copy.HasAlphaChannel(true) ? copy.AlphaChannelOpt() : nullptr;
  if (alpha != nullptr && (alpha->PixelFormat() != bl8g || alpha->Width() != w || alpha->Height() != h)) {
    copy.SyncAlphaChannel(false, false);
    alpha = copy.AlphaChannelOpt();
  }
  Image.Width = w;
  Image.Height = h;
  Image.HasAlpha = alpha != nullptr;
  Image.Pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 255);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* out = Image.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    if (const auto* rgb = static_cast<const uint8_t*>(copy.GetScanline(y)))
      for (int32_t x = 0; x < w; ++x) std::memcpy(out + x * 4, rgb + x * 3, 3);
    if (alpha != nullptr)
      if (const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y)))
        for (int32_t x = 0; x < w; ++x) out[x * 4 + 3] = a[x];
  }
  return true;
}

bool FromPlainImage(const TBLClipboardImage& Image, TBLBitmap& Dest) {
  const int32_t w = Image.Width, h = Image.Height;
  if (!Dest.Allocate(w, h, bl24RGB, 0, 255)) return false;
  TBLBitmap* alpha = Image.HasAlpha ? Dest.AlphaChannel() : nullptr;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = Image.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    if (auto* rgb = static_cast<uint8_t*>(Dest.GetScanline(y)))
      for (int32_t x = 0; x < w; ++x) std::memcpy(rgb + x * 3, in + x * 4, 3);
    if (alpha != nullptr)
      if (auto* a = static_cast<uint8_t*>(alpha->GetScanline(y)))
        for (int32_t x = 0; x < w; ++x) a[x] = in[x * 4 + 3];
  }
  Dest.UnmapAllRows();
  if (alpha != nullptr) {
    alpha->UnmapAllRows();
    alpha->SyncFull();
  }
  return true;
}

bool PasteRaw(TBLBitmap& Dest) {
  std::vector<uint8_t> bytes;
  if (!ClipboardGetFormat(kClipboardRawFormat, bytes) || bytes.empty()) return false;
  return Dest.LoadRawFromBufferOrStream(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr);
}

bool PastePNG(TBLBitmap& Dest) {
  std::vector<uint8_t> bytes;
  if (!ClipboardGetFormat(kClipboardPNGFormat, bytes) || bytes.empty() ||
      bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return false;
  return Dest.Read(bytes.data(), static_cast<int32_t>(bytes.size()), kPNGFileType, nullptr) && !Dest.IsEmpty();
}

bool CopyBitmapToClipboard(TBLBitmap& B, bool IncludePelmoraFormat, bool IncludePNGFormat, int32_t DpiX,
                           int32_t DpiY) {
  if (B.IsEmpty() || !ClipboardAvailable()) return false;
  TBLClipboardContent content;
  if (!ToPlainImage(B, content.Image)) return false;
  content.HasImage = true;
  int32_t dpiX = 0, dpiY = 0;
  B.ExportDpi(dpiX, dpiY);
  content.Image.DpiX = DpiX > 0 ? DpiX : std::max(dpiX, 0);
  content.Image.DpiY = DpiY > 0 ? DpiY : std::max(dpiY, 0);

  if (IncludePelmoraFormat) {
    TBLClipboardFormat raw{kClipboardRawFormat, {}};
    const int64_t size = B.CalcRawSize();
    if (size <= 0) return false;
    raw.Bytes.resize(static_cast<size_t>(size));
    if (B.SaveRawToBufferOrStream(raw.Bytes.data(), size, nullptr, false) != size) return false;
    content.Formats.push_back(std::move(raw));
  }
  if (IncludePNGFormat) {
    vcl::TMemoryStream stream;
    if (!B.Write(stream, kPNGFileType, nullptr) || stream.Size() <= 0) return false;
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    content.Formats.push_back(TBLClipboardFormat{kClipboardPNGFormat, std::vector<uint8_t>(p, p + stream.Size())});
  }
  return ClipboardPut(content, true);
}

bool PasteBitmapFromClipboard(TBLBitmap& B) {
  if (!ClipboardAvailable()) return false;
  // Each form loads into a scratch bitmap: a form that fails to load leaves
  // this image as it was.
  TBLBitmap pasted;
  bool ok = PasteRaw(pasted);
  if (!ok) {
    pasted.Clear();
    ok = PastePNG(pasted);
  }
  TBLClipboardImage plain;
  if (!ok) {
    pasted.Clear();
    ok = ClipboardGetImage(plain) && FromPlainImage(plain, pasted);
  }
  if (!ok || pasted.IsEmpty()) return false;
  B.AssignEx(&pasted, false);
  if (B.ParamsEnabled() && plain.DpiX > 0 && plain.DpiY > 0) {
    B.Params().SetDpiX(plain.DpiX);
    B.Params().SetDpiY(plain.DpiY);
  }
  B.Changed();
  return true;
}

}  // namespace

void FillClipboardRoutes(TBLUpwardRoutes& Routes) {
  Routes.CopyToClipboard = CopyBitmapToClipboard;
  Routes.PasteFromClipboard = PasteBitmapFromClipboard;
}

bool TBLCustomMultiBitmap::CopyToClipboard(int32_t idx, bool IncludePNGFormat) {
  TBLBitmap bitmap;
  CopyToBLBitmap(idx, bitmap);
  return bitmap.CopyToClipboard(true, IncludePNGFormat, 0, 0);
}

}  // namespace bl
