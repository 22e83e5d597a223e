// The alpha channel and its two places and the change notification to a
// view. Assignment and the state stack are in bitmap_assign.cpp; the
// bitmap's own parameters are defined with them (params/bitmap_params.cpp)
// and the load and save shortcuts with the I/O component (io/bitmap_io.cpp).
#include <algorithm>
#include <climits>
#include <cstring>

#include "bitmap/bitmap.h"
#include "bitmap/blur.h"
#include "bitmap/resample.h"
#include "foundation/bit_helpers.h"
#include "foundation/colors.h"

namespace bl {

namespace {

// Sets a bitmap's Access for the scope and restores it afterwards.
class TAccessGuard {
public:
  TAccessGuard(TBLBitmap& Bitmap, TBLDataAccess Access) : fBitmap(Bitmap), fSaved(Bitmap.Access()) {
    Bitmap.SetAccess(Access);
  }
  ~TAccessGuard() {
    fBitmap.UnmapAllRows();
    fBitmap.SetAccess(fSaved);
  }
  TAccessGuard(const TAccessGuard&) = delete;
  TAccessGuard& operator=(const TAccessGuard&) = delete;

private:
  TBLBitmap& fBitmap;
  TBLDataAccess fSaved;
};

bool SameSize(const TBLBitmap& A, const TBLBitmap& B) { return A.Width() == B.Width() && A.Height() == B.Height(); }

// The alpha values at Image's size: the channel itself, or a bl8g copy
// resampled into Holder when the sizes differ.
TBLBitmap* AlphaAtImageSize(TBLBitmap& Image, TBLBitmap& Alpha, std::unique_ptr<TBLBitmap>& Holder) {
  if (SameSize(Image, Alpha) && Alpha.PixelFormat() == bl8g) return &Alpha;
  Holder = std::make_unique<TBLBitmap>();
  if (!Holder->Allocate(Image.Width(), Image.Height(), bl8g, 255, 255)) return nullptr;
  if (!Alpha.IsEmpty()) {
    ResampleToBitmap(&Alpha, Holder.get(), rfBilinear, nullptr, nullptr);
    if (Holder->PixelFormat() != bl8g) Holder->SetPixelFormat(bl8g);
  }
  return Holder.get();
}

}  // namespace

// ---- Alpha channel

void TBLBitmap::SetAlphaLocation(TBLAlphaLocation Value) {
  if (fIsAlpha || Value == AlphaLocation()) return;
  if (Value == iaAlphaChannel) {
    if (PixelFormat() == bl32RGB) SynchronizeRGBA(true, false);
  } else {
    if (!IsEmpty()) SetPixelFormat(bl32RGB);
    if (fAlphaChannel != nullptr && !fAlphaChannel->SyncFull()) SynchronizeRGBA(false, true);
  }
  fAlphaLocation = Value;
}

void TBLBitmap::ReplaceAlphaChannel(std::unique_ptr<TBLBitmap> Value) {
  if (Value != nullptr && Value.get() == fAlphaChannel.get()) {
    (void)Value.release();  // the same object: still owned by the field
    return;
  }
  fAlphaChannel = std::move(Value);
  if (fAlphaChannel != nullptr) fAlphaChannel->fIsAlpha = true;
  Changed();
}

std::unique_ptr<TBLBitmap> TBLBitmap::DetachAlphaChannel(bool CreateIfNotExists) {
  if (CreateIfNotExists) AlphaChannel();
  std::unique_ptr<TBLBitmap> result = std::move(fAlphaChannel);
  if (result != nullptr) Changed();
  return result;
}

void TBLBitmap::RemoveAlphaChannel(bool Merge, TColor BackgroundColor) {
  if (fIsAlpha || fAlphaChannel == nullptr) return;
  if (Merge) MergeAlphaWithBackground(BackgroundColor);
  fAlphaChannel.reset();
  Changed();
}

// c := bg + (((c - bg) x (a x 1024)) shr 18) in 32 bits with a logical
// shift, keeping the low byte: bg + floor((c - bg) x a / 256). Alpha 255
// therefore lands one below the colour (255 over black gives 254); the
// images saved by earlier versions were made this way.
void TBLBitmap::MergeAlphaWithBackground(TColor BackgroundColor) {
  if (fIsAlpha || fAlphaChannel == nullptr || PixelFormat() != bl24RGB || IsEmpty()) return;
  const TRGB bg = ColorToTRGB(BackgroundColor);
  std::unique_ptr<TBLBitmap> holder;
  TBLBitmap* alpha = AlphaAtImageSize(*this, *fAlphaChannel, holder);
  if (alpha == nullptr) return;
  auto blend = [](uint8_t c, uint8_t b, uint8_t a) {
    const auto product = static_cast<uint32_t>((static_cast<int32_t>(c) - b) * (static_cast<int32_t>(a) * 1024));
    return static_cast<uint8_t>(b + (product >> 18));
  };
  TAccessGuard alphaAccess(*alpha, {bldRead});
  const TBLDataAccess saved = fAccess;
  fAccess = {bldRead, bldWrite};
  for (int32_t y = 0; y < fHeight; ++y) {
    // File rows: the alpha row is copied before the image row replaces the
    // one mapping of a file-stored channel.
    std::vector<uint8_t> a(static_cast<size_t>(fWidth));
    std::memcpy(a.data(), alpha->GetScanline(y), a.size());
    auto* p = static_cast<TRGB*>(GetScanline(y));
    for (int32_t x = 0; x < fWidth; ++x) {
      p[x].r = blend(p[x].r, bg.r, a[static_cast<size_t>(x)]);
      p[x].g = blend(p[x].g, bg.g, a[static_cast<size_t>(x)]);
      p[x].b = blend(p[x].b, bg.b, a[static_cast<size_t>(x)]);
    }
  }
  UnmapAllRows();
  fAccess = saved;
}

void TBLBitmap::SyncAlphaChannel(bool AntiAlias, bool ClearHiddenContent) {
  if (fIsAlpha) return;
  if (fAlphaChannel != nullptr) {
    TBLBitmap* alpha = AlphaChannel();
    alpha->SetPixelFormat(bl8g);
    if (!SameSize(*this, *alpha)) {
      if (alpha->IsEmpty())
        alpha->Allocate(Width(), Height(), bl8g, 255, 255);
      else
        ResampleBitmapInPlace(alpha, AntiAlias ? rfBicubic : rfNone, Width(), Height(), this, nullptr);
    }
    alpha->SyncFull();
  } else if (!ClearHiddenContent) {
    EnsureAlphaChannel();
  }
  if (ClearHiddenContent && fAlphaChannel != nullptr) ClearTransparentPixels(this, TRGB{});
}

void TBLBitmap::SynchronizeRGBA(bool RGBAtoAlpha, bool UpdatePixelFormat) {
  if (fIsAlpha) return;
  if (RGBAtoAlpha) {
    fAlphaLocation = iaAlphaChannel;
    TBLBitmap* alpha = EnsureAlphaChannel();
    // A channel of another format would take the row copies below at the
    // wrong length: bring it to bl8g too.
    if (alpha != nullptr && (!SameSize(*this, *alpha) || alpha->PixelFormat() != bl8g)) SyncAlphaChannel(true, false);
    if (alpha != nullptr && PixelFormat() == bl32RGB && !IsEmpty()) {
      TAccessGuard alphaAccess(*alpha, {bldWrite});
      TAccessGuard access(*this, {bldRead});
      bool full = true;
      std::vector<uint8_t> values(static_cast<size_t>(fWidth));
      for (int32_t y = 0; y < fHeight; ++y) {
        const auto* p = static_cast<const uint8_t*>(GetScanline(y));
        for (int32_t x = 0; x < fWidth; ++x) values[static_cast<size_t>(x)] = p[x * 4 + 3];
        full = full && std::all_of(values.begin(), values.end(), [](uint8_t v) { return v == 255; });
        std::memcpy(alpha->GetScanline(y), values.data(), values.size());
      }
      alpha->fFull = full;
    }
    if (UpdatePixelFormat && PixelFormat() == bl32RGB) SetPixelFormat(bl24RGB);
  } else {
    if (UpdatePixelFormat) SetPixelFormat(bl32RGB);
    TBLBitmap* alpha = EnsureAlphaChannel();
    if (alpha != nullptr && PixelFormat() == bl32RGB && !IsEmpty()) {
      // A channel without pixels reads as opaque, like a missing one.
      if (alpha->IsEmpty()) alpha->Allocate(fWidth, fHeight, bl8g, 255, 255);
      // Recreated: a cached copy would not show later edits of the channel.
      TBLBitmap* source = alpha->GetAtSize(fWidth, fHeight, bl8g, true, true);
      if (source != nullptr) {
        TAccessGuard alphaAccess(*source, {bldRead});
        TAccessGuard access(*this, {bldRead, bldWrite});
        std::vector<uint8_t> values(static_cast<size_t>(fWidth));
        for (int32_t y = 0; y < fHeight; ++y) {
          std::memcpy(values.data(), source->GetScanline(y), values.size());
          auto* p = static_cast<uint8_t*>(GetScanline(y));
          for (int32_t x = 0; x < fWidth; ++x) p[x * 4 + 3] = values[static_cast<size_t>(x)];
        }
      }
    }
  }
  Changed();
}

void TBLBitmap::SetColorFromAlpha(int32_t MinAlpha, int32_t MaxAlpha, TRGB RGB) {
  if (fIsAlpha || fAlphaChannel == nullptr || PixelFormat() != bl24RGB || IsEmpty()) return;
  std::unique_ptr<TBLBitmap> holder;
  TBLBitmap* alpha = AlphaAtImageSize(*this, *fAlphaChannel, holder);
  if (alpha == nullptr) return;
  TAccessGuard alphaAccess(*alpha, {bldRead});
  TAccessGuard access(*this, {bldRead, bldWrite});
  std::vector<uint8_t> values(static_cast<size_t>(fWidth));
  for (int32_t y = 0; y < fHeight; ++y) {
    std::memcpy(values.data(), alpha->GetScanline(y), values.size());
    auto* p = static_cast<TRGB*>(GetScanline(y));
    for (int32_t x = 0; x < fWidth; ++x) {
      const int32_t a = values[static_cast<size_t>(x)];
      if (a >= MinAlpha && a <= MaxAlpha) p[x] = RGB;
    }
  }
  Changed();
}

void TBLBitmap::SetColorFromAlpha(int32_t MinAlpha, int32_t MaxAlpha, TColor Color) {
  SetColorFromAlpha(MinAlpha, MaxAlpha, ColorToTRGB(Color));
}

void TBLBitmap::SetTransparentColors(TRGB MinColor, TRGB MaxColor, int32_t Alpha) {
  const TBLPixelFormat format = PixelFormat();
  if (fIsAlpha || IsEmpty() || (format != bl24RGB && format != bl32RGB)) return;
  TBLBitmap* alpha = EnsureAlphaChannel();
  if (alpha == nullptr || !SameSize(*this, *alpha)) return;
  const auto value = static_cast<uint8_t>(std::clamp(Alpha, 0, 255));
  const int32_t step = format == bl32RGB ? 4 : 3;
  auto inside = [](uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; };
  TAccessGuard alphaAccess(*alpha, {bldRead, bldWrite});
  TAccessGuard access(*this, {bldRead});
  std::vector<uint8_t> pixels(static_cast<size_t>(fWidth) * static_cast<size_t>(step));
  bool changed = false;
  for (int32_t y = 0; y < fHeight; ++y) {
    std::memcpy(pixels.data(), GetScanline(y), pixels.size());
    auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
    for (int32_t x = 0; x < fWidth; ++x) {
      const uint8_t* p = pixels.data() + static_cast<size_t>(x) * static_cast<size_t>(step);
      if (inside(p[0], MinColor.b, MaxColor.b) && inside(p[1], MinColor.g, MaxColor.g) &&
          inside(p[2], MinColor.r, MaxColor.r)) {
        a[x] = value;
        changed = true;
      }
    }
  }
  if (changed && value != 255) alpha->fFull = false;
  Changed();
}

void TBLBitmap::SetTransparentColors(TColor MinColor, TColor MaxColor, int32_t Alpha) {
  SetTransparentColors(ColorToTRGB(MinColor), ColorToTRGB(MaxColor), Alpha);
}

void TBLBitmap::SetTransparentColors(TRGB Color, int32_t Tolerance, int32_t Alpha) {
  const uint32_t value = (static_cast<uint32_t>(Color.r) << 16 | static_cast<uint32_t>(Color.g) << 8 | Color.b) &
                         0xFFFFFF;
  SetTransparentColors(OffsetRGB(-Tolerance, value), OffsetRGB(Tolerance, value), Alpha);
}

void TBLBitmap::FeatherAlphaEdges(int32_t FeatherDepth, bool /*Quick*/) {
  if (fIsAlpha || fAlphaChannel == nullptr || FeatherDepth < 1 || fAlphaChannel->IsEmpty()) return;
  TBLBitmap& alpha = *fAlphaChannel;
  const int32_t w = alpha.Width(), h = alpha.Height();
  TBLBitmap blurred;
  if (!blurred.Allocate(w, h, bl8g, blNoFill, 255)) return;
  blurred.CopyRowsFrom(alpha);
  // Two standard deviations reach about FeatherDepth into the opaque part.
  GaussianBlurGray(blurred, TRect{0, 0, w - 1, h - 1}, FeatherDepth / 2.0);
  for (int32_t y = 0; y < h; ++y) {
    const auto* b = static_cast<const uint8_t*>(blurred.GetScanline(y));
    auto* a = static_cast<uint8_t*>(alpha.GetScanline(y));
    for (int32_t x = 0; x < w; ++x) a[x] = std::min(a[x], b[x]);
  }
  alpha.UnmapAllRows();
  alpha.SyncFull();
  Changed();
}

// ---- Notification

void TBLBitmap::UpdateOwner(TBLUpdateReason aUpdateReason) {
  if (fOwner == nullptr) return;
  try {
    fOwner->SetUpdateReason(aUpdateReason);
    fOwner->UpdateFromIO();
    fOwner->ImageChange();
  } catch (...) {
    // A view that fails to repaint must not fail the image operation.
  }
}

}  // namespace bl
