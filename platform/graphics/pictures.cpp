/*
 * Reads, draws and copies icons held as system handles, and keeps the one graphic a picture owns.
 * Icon sizes and drawing both go through ReadIconPixels, which turns the handle's bitmaps into
 * top-down 32-bit colours and a byte mask anew on each call, so even asking for a width costs a
 * full read. An icon owns its handle until ReleaseHandle gives it up. A picture replaces its
 * graphic as a whole, so a pointer got from it earlier dies once another graphic takes its place.
 */
#include "platform/graphics/pictures.h"

#include "platform/graphics/canvas_surface.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vcl {

namespace {

// An icon's two pictures as 32-bit rows from the top, and its AND mask as
// one byte per pixel (1: the canvas shows through).
struct TIconPixels {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Colors;
  std::vector<uint8_t> AndMask;
  // A 32-bit colour picture with any alpha other than 0.
  bool HasAlpha = false;
};

// Rows 0 .. Rows - 1 of a section as 32-bit pixels, top row first.
bool ReadRows32(gdi::HDC DC, gdi::HBITMAP Bitmap, int32_t Width, int32_t Rows, std::vector<uint8_t>& Pixels) {
  gdi::BITMAPINFOHEADER header;
  header.biWidth = Width;
  // A positive height asks for rows from the bottom up, which the loop below turns over: with Rows
  // = 3, output row 0 comes from buffer row 2.
  header.biHeight = Rows;
  header.biBitCount = 32;
  std::vector<uint8_t> bottomUp(static_cast<size_t>(Width) * 4 * static_cast<size_t>(Rows));
  gdi::RGBQUAD colors[256];
  // Fewer rows than asked for count as failure, and Pixels is then left as it was.
  if (gdi::GetDIBits(DC, Bitmap, 0, static_cast<uint32_t>(Rows), bottomUp.data(), header, colors,
                     gdi::DIB_RGB_COLORS) != Rows)
    return false;
  Pixels.resize(bottomUp.size());
  const size_t row = static_cast<size_t>(Width) * 4;
  for (int32_t y = 0; y < Rows; ++y)
    std::memcpy(Pixels.data() + static_cast<size_t>(y) * row,
                bottomUp.data() + static_cast<size_t>(Rows - 1 - y) * row, row);
  return true;
}

// Answers false when the icon cannot be read; Pixels may then be partly filled and must not be
// used. GetIconInfo hands over bitmaps that this function has to delete, so after it succeeds
// every path runs down to the clean-up at the end.
bool ReadIconPixels(gdi::HICON Icon, TIconPixels& Pixels) {
  gdi::ICONINFO info;
  if (Icon == nullptr || !gdi::GetIconInfo(Icon, info)) return false;
  bool ok = false;
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  gdi::DIBSECTIONINFO mask, color;
  if (gdi::GetDIBSectionInfo(info.hbmMask, mask) && mask.Width > 0) {
    // A section stored top-down has a negative height; only the number of rows matters here.
    const int32_t maskRows = mask.Height < 0 ? -mask.Height : mask.Height;
    std::vector<uint8_t> maskPixels;
    if (info.hbmColor != nullptr) {
      // The colour picture decides the size; the mask has the same.
      if (gdi::GetDIBSectionInfo(info.hbmColor, color) && color.Width == mask.Width) {
        Pixels.Width = color.Width;
        Pixels.Height = color.Height < 0 ? -color.Height : color.Height;
        ok = Pixels.Height <= maskRows && ReadRows32(dc, info.hbmColor, Pixels.Width, Pixels.Height, Pixels.Colors) &&
             ReadRows32(dc, info.hbmMask, Pixels.Width, Pixels.Height, maskPixels);
        // Only a picture that is itself 32 bits deep can carry alpha; for other depths the fourth
        // byte comes from the conversion. The scan steps over fourth bytes and ends at the first
        // one that is not 0.
        if (ok && color.BitCount == 32)
          for (size_t i = 3; i < Pixels.Colors.size() && !Pixels.HasAlpha; i += 4) Pixels.HasAlpha = Pixels.Colors[i] != 0;
      }
    } else if (maskRows >= 2) {
      // A monochrome icon: the AND rows over the XOR rows in one picture.
      Pixels.Width = mask.Width;
      // A 32 x 64 mask makes a 32 x 32 icon: rows 0 to 31 are the AND part, rows 32 to 63 the XOR
      // part. An odd last row is dropped by the division.
      Pixels.Height = maskRows / 2;
      std::vector<uint8_t> both;
      ok = ReadRows32(dc, info.hbmMask, Pixels.Width, Pixels.Height * 2, both);
      if (ok) {
        // The byte where the XOR rows begin; for 32 x 32 that is 32 * 4 * 32 = 4096.
        const size_t half = static_cast<size_t>(Pixels.Width) * 4 * static_cast<size_t>(Pixels.Height);
        maskPixels.assign(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(half));
        Pixels.Colors.assign(both.begin() + static_cast<std::ptrdiff_t>(half), both.end());
        for (size_t i = 3; i < Pixels.Colors.size(); i += 4) Pixels.Colors[i] = 0;
      }
    }
    if (ok) {
      // Four bytes shrink to one per pixel. A black mask pixel gives 0 and one with any colour bit
      // set gives 1; the fourth byte is not looked at.
      Pixels.AndMask.resize(maskPixels.size() / 4);
      for (size_t i = 0; i < Pixels.AndMask.size(); ++i)
        Pixels.AndMask[i] = (maskPixels[4 * i] | maskPixels[4 * i + 1] | maskPixels[4 * i + 2]) != 0 ? 1 : 0;
    }
  }
  gdi::DeleteDC(dc);
  gdi::DeleteObject(info.hbmMask);
  if (info.hbmColor != nullptr) gdi::DeleteObject(info.hbmColor);
  return ok && Pixels.Width > 0 && Pixels.Height > 0;
}

}  // namespace

// ---- TIcon

TIcon::~TIcon() {
  if (fHandle != nullptr) gdi::DestroyIcon(fHandle);
}

// With a handle the requested size plays no part; a handle that cannot be read answers 0.
int32_t TIcon::Width() const {
  TIconPixels pixels;
  if (fHandle == nullptr) return fRequestedWidth;
  return ReadIconPixels(fHandle, pixels) ? pixels.Width : 0;
}

int32_t TIcon::Height() const {
  TIconPixels pixels;
  if (fHandle == nullptr) return fRequestedHeight;
  return ReadIconPixels(fHandle, pixels) ? pixels.Height : 0;
}

// Ignored once there is a handle, since the pictures then fix the size; negative values become 0.
void TIcon::SetWidth(int32_t Value) {
  if (fHandle == nullptr) fRequestedWidth = std::max(Value, 0);
}

void TIcon::SetHeight(int32_t Value) {
  if (fHandle == nullptr) fRequestedHeight = std::max(Value, 0);
}

void TIcon::SetHandle(gdi::HICON Value) {
  // Setting the same handle again must do nothing: going on would destroy the icon and then keep
  // its dead handle.
  if (Value == fHandle) return;
  if (fHandle != nullptr) gdi::DestroyIcon(fHandle);
  fHandle = Value;
  SetModified(true);
}

gdi::HICON TIcon::ReleaseHandle() {
  gdi::HICON handle = fHandle;
  // Cleared so that neither the destructor nor a later SetHandle destroys an icon the caller now
  // owns.
  fHandle = nullptr;
  return handle;
}

void TIcon::Assign(const TPersistent* Source) {
  if (Source == nullptr) {
    SetHandle(nullptr);
    return;
  }
  const auto* source = dynamic_cast<const TIcon*>(Source);
  if (source == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  if (source == this) return;
  gdi::HICON copy = nullptr;
  gdi::ICONINFO info;
  // The bitmaps got here are needed only to build the new icon and are deleted afterwards. If the
  // source is empty or cannot be read, copy stays null and this icon ends up empty.
  if (source->fHandle != nullptr && gdi::GetIconInfo(source->fHandle, info)) {
    copy = gdi::CreateIconIndirect(info);
    gdi::DeleteObject(info.hbmMask);
    if (info.hbmColor != nullptr) gdi::DeleteObject(info.hbmColor);
  }
  fRequestedWidth = source->fRequestedWidth;
  fRequestedHeight = source->fRequestedHeight;
  SetHandle(copy);
}

void TIcon::Draw(TCanvas& ACanvas, const TRect& Rect) {
  TIconPixels icon;
  TCanvasSurface s;
  int32_t left, top, right, bottom;
  // Reading the icon comes last, so nothing is read when the canvas has no surface or the
  // rectangle misses it.
  if (!CanvasSurface(ACanvas.Handle(), s) || !ClipToSurface(Rect, s, left, top, right, bottom) ||
      !ReadIconPixels(fHandle, icon))
    return;
  // Widened first, because the distance between two 32-bit edges may not fit in 32 bits.
  const int64_t w = static_cast<int64_t>(Rect.Right) - Rect.Left;
  const int64_t h = static_cast<int64_t>(Rect.Bottom) - Rect.Top;
  const int bpp = s.BytesPerPixel;
  for (int32_t y = top; y < bottom; ++y) {
    // Nearest-pixel scaling, measured from Rect.Top and not from the clipped top, so a partly
    // hidden icon keeps its scale. A 32-row icon drawn 48 high takes row 47 * 32 / 48 = 31 for its
    // last line.
    const int64_t sy = (y - static_cast<int64_t>(Rect.Top)) * icon.Height / h;
    uint8_t* d = s.Row(y) + static_cast<int64_t>(left) * bpp;
    for (int32_t x = left; x < right; ++x, d += bpp) {
      const int64_t sx = (x - static_cast<int64_t>(Rect.Left)) * icon.Width / w;
      const int64_t i = sy * icon.Width + sx;
      const uint8_t* c = icon.Colors.data() + i * 4;
      if (icon.HasAlpha) {
        const int a = c[3];
        // Colours are not premultiplied, and 127 rounds to the nearest value: colour 200 with
        // alpha 128 over 100 gives (25600 + 12700 + 127) / 255 = 150.
        for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((c[k] * a + d[k] * (255 - a) + 127) / 255);
        if (bpp == 4) d[3] = static_cast<uint8_t>(a + (d[3] * (255 - a) + 127) / 255);
      } else {
        // Mask 0 replaces the canvas with the colour. Mask 1 keeps the canvas where the colour is
        // black and inverts it where it is white.
        const uint8_t keep = icon.AndMask[static_cast<size_t>(i)] != 0 ? 0xFF : 0x00;
        for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((d[k] & keep) ^ c[k]);
        if (bpp == 4) d[3] = 0;
      }
    }
  }
}

// ---- TPicture

TPicture::~TPicture() = default;

// Takes ownership and destroys the previous graphic; nullptr empties the picture.
void TPicture::SetGraphic(std::unique_ptr<TGraphic> Value) { fGraphic = std::move(Value); }

template <class T>
T* TPicture::GraphicAs() {
  // A graphic that already has the wanted class is returned with its contents; an empty picture
  // gets a new one, so the result is not null.
  if (auto* graphic = dynamic_cast<T*>(fGraphic.get())) return graphic;
  fGraphic = std::make_unique<T>();
  return static_cast<T*>(fGraphic.get());
}

TBitmap* TPicture::Bitmap() { return GraphicAs<TBitmap>(); }
TIcon* TPicture::Icon() { return GraphicAs<TIcon>(); }

void TPicture::Assign(const TPersistent* Source) {
  if (Source == this) return;
  // From here a picture stands for its graphic; an empty one yields nullptr and so empties this
  // picture too.
  if (const auto* picture = dynamic_cast<const TPicture*>(Source)) Source = picture->Graphic();
  if (Source == nullptr) {
    fGraphic.reset();
  } else if (const auto* bitmap = dynamic_cast<const TBitmap*>(Source)) {
    // The copy is finished before the old graphic goes. That lets Source be this picture's own
    // graphic, and an exception during the copy leaves the picture unchanged.
    auto copy = std::make_unique<TBitmap>();
    copy->Assign(bitmap);
    fGraphic = std::move(copy);
  } else if (const auto* icon = dynamic_cast<const TIcon*>(Source)) {
    auto copy = std::make_unique<TIcon>();
    copy->Assign(icon);
    fGraphic = std::move(copy);
  } else {
    TPersistent::Assign(Source);
  }
}

// ---- TImage

void TImage::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
  fLeft = ALeft;
  fTop = ATop;
  // Negative sizes become 0, while the position may be negative.
  fWidth = std::max(AWidth, 0);
  fHeight = std::max(AHeight, 0);
}

}  // namespace vcl
