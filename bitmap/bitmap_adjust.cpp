// Display settings of deep images computed from the pixels or baked into
// them, the processing shortcuts and the effects list.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "bitmap/bitmap.h"
#include "bitmap/image_proc.h"
#include "bitmap/mask.h"
#include "bitmap/render_kernels.h"
#include "bitmap/resample_internal.h"

namespace bl {

namespace {

// The adjustments mask when it limits the baking operations, else nullptr.
TBLMask* LimitingMask(TBLBitmap& Bitmap) {
  TBLMask* mask = Bitmap.GetAdjustmentsMask();
  return AdjustmentsMaskEmpty(mask) ? nullptr : mask;
}

// Calls Edit(row, x) for every pixel the mask lets through, row by row.
template <class TEdit>
void EditPixels(TBLBitmap& Bitmap, TEdit Edit) {
  if (Bitmap.IsEmpty()) return;
  TBLMask* mask = LimitingMask(Bitmap);
  // Rows are changed in place, so both read and write access are asked for before the first
  // GetScanline call.
  resample::TAccessGuard access(&Bitmap, {bldRead, bldWrite});
  const int32_t w = Bitmap.Width();
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (row == nullptr) continue;
    for (int32_t x = 0; x < w; ++x)
      if (mask == nullptr || mask->IsPointInside(x, y)) Edit(row, x);
  }
}

// The four helpers go through memcpy because a byte pointer into a row may not be read or written
// as a wider type directly: alignment and aliasing rules forbid it.
uint16_t ReadWord(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void WriteWord(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
float ReadFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void WriteFloat(uint8_t* p, float v) { std::memcpy(p, &v, sizeof v); }

// Limited to 0..Max; NaN gives 0 (a NaN black or white value must not
// reach an integer conversion).
double LimitLevel(double v, double Max) {
  if (!(v > 0)) return 0;
  return v > Max ? Max : v;
}

int32_t ClampInt64(int64_t v, int32_t Max) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, Max)); }

}  // namespace

// Finds the lowest and highest sample of the image and stores them as the display window; the
// pixels stay as they are until StretchValues bakes that window in. Colour formats pool their
// three channels into one pair. An 8-bit image with samples 12, 40 and 200 gets black 12 and white
// 200.
void TBLBitmap::AutoCalcBWValues() {
  if (Width() == 0 || Height() == 0) return;
  const TBLPixelFormat format = PixelFormat();
  double black = 0, white = 0;
  int32_t samples = 0, bytes = 0;
  switch (format) {
    // The start values are deliberately reversed, black at the top and white below zero, so that
    // the first sample replaces both.
    case bl8g: black = 255, white = -255, samples = 1, bytes = 1; break;
    case bl16g: black = 65535, white = -65535, samples = 1, bytes = 2; break;
    case bl24RGB: black = 255, white = -255, samples = 3, bytes = 1; break;
    case bl32f: black = 100000000, white = -100000000, samples = 1, bytes = 4; break;
    case bl48RGB: black = 65535, white = -65535, samples = 3, bytes = 2; break;
    default: return;
  }
  resample::TAccessGuard access(this, {bldRead});
  // Counts samples, not pixels: a 24-bit row of 100 pixels has 300. The product is 64-bit so that
  // a very wide row cannot overflow it.
  const int64_t count = int64_t{Width()} * samples;
  for (int32_t y = 0; y < Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(GetScanline(y));
    if (row == nullptr) continue;
    for (int64_t i = 0; i < count; ++i) {
      const uint8_t* p = row + i * bytes;
      const double v = bytes == 1 ? *p : (bytes == 2 ? ReadWord(p) : ReadFloat(p));
      // NaN samples compare false both ways and so count for nothing.
      if (v < black) black = v;
      if (v > white) white = v;
    }
  }
  fBlackValue = black;
  fWhiteValue = white;
}

// Bakes the black and white window into the pixels: samples up to black become 0, those above
// white the maximum, and the rest are spread linearly between. With black 50 and white 150 in an
// 8-bit image, 75 gives floor((-0.25 + 0.5) * 255 + 0.5) = 64 and 100 gives 128.
void TBLBitmap::StretchValues() {
  // Equal values mean there is no window to apply, and the division by range below would fail.
  if (fWhiteValue == fBlackValue) return;
  const double range = fWhiteValue - fBlackValue;
  const double center = (fWhiteValue + fBlackValue) / 2;
  const double low = center - range / 2, high = center + range / 2;
  auto level = [&](double v, double Max) {
    if (v <= low) return 0.0;
    if (v > high) return Max;
    return LimitLevel(std::floor(((v - center) / range + 0.5) * Max + 0.5), Max);
  };
  switch (PixelFormat()) {
    case bl8g: EditPixels(*this, [&](uint8_t* row, int32_t x) { row[x] = uint8_t(level(row[x], 255)); }); break;
    case bl16g:
      EditPixels(*this, [&](uint8_t* row, int32_t x) {
        uint8_t* p = row + 2 * int64_t{x};
        WriteWord(p, uint16_t(level(ReadWord(p), 65535)));
      });
      break;
    case bl24RGB:
      EditPixels(*this, [&](uint8_t* row, int32_t x) {
        for (int64_t c = 0; c < 3; ++c) row[3 * int64_t{x} + c] = uint8_t(level(row[3 * int64_t{x} + c], 255));
      });
      break;
    case bl32f:
      // Float images hold 0..1: the window maps there, without steps.
      EditPixels(*this, [&](uint8_t* row, int32_t x) {
        uint8_t* p = row + 4 * int64_t{x};
        const double v = ReadFloat(p);
        const double u = v <= low ? 0.0 : (v > high ? 1.0 : LimitLevel((v - center) / range + 0.5, 1));
        WriteFloat(p, static_cast<float>(u));
      });
      break;
    default: break;
  }
  // The window is now part of the pixels. With both values at 0, a second call returns at the
  // first test instead of stretching again.
  fBlackValue = 0;
  fWhiteValue = 0;
  Changed();
  UpdateOwner(blurImageEdited);
}

// Rescales float samples so that the lowest finite one becomes 0 and the highest 1. The extremes
// come from the whole image, while the mask only limits which pixels are rewritten. With extremes
// -2 and 6, a sample of 0 becomes 0.25. Other formats keep their pixels but still send the
// notifications.
void TBLBitmap::Normalize() {
  if (PixelFormat() == bl32f && !IsEmpty()) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    {
      // The inner block ends this read-only guard before EditPixels sets up its own read and write
      // access.
      resample::TAccessGuard access(this, {bldRead});
      for (int32_t y = 0; y < Height(); ++y) {
        const auto* row = static_cast<const uint8_t*>(GetScanline(y));
        if (row == nullptr) continue;
        for (int32_t x = 0; x < Width(); ++x) {
          const double v = ReadFloat(row + 4 * int64_t{x});
          // An infinity or NaN would make every other sample 0 or NaN.
          if (!std::isfinite(v)) continue;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      }
    }
    // The first test rejects a constant image, whose span would be 0, and an image without finite
    // samples, where lo is still above hi. The second skips an image that already spans 0..1.
    if (lo < hi && !(lo == 0 && hi == 1)) {
      const double span = hi - lo;
      EditPixels(*this, [&](uint8_t* row, int32_t x) {
        uint8_t* p = row + 4 * int64_t{x};
        const double v = ReadFloat(p);
        // NaN samples stay NaN; infinities are clamped to 0 or 1 by the line below.
        if (std::isnan(v)) return;
        WriteFloat(p, static_cast<float>(std::clamp((v - lo) / span, 0.0, 1.0)));
      });
    }
  }
  Changed();
  UpdateOwner(blurImageEdited);
}

// Bakes the contrast setting by moving each colour channel away from or towards the middle value,
// 128 or 32768. Gray formats are not changed, but the setting is cleared for them too.
void TBLBitmap::FixContrast() {
  // In double: -Contrast of the smallest Integer does not fit one.
  const double contrast = fContrast;
  // Negative settings follow a square root, positive ones are linear: -25 gives 1 - 5 / 10 = 0.5,
  // 5 gives 1.5, and -100 gives 0, which turns every channel into the middle value.
  const double factor = contrast < 0 ? 1 - std::sqrt(-contrast) / 10 : contrast / 10 + 1;
  switch (PixelFormat()) {
    case bl24RGB:
    case bl32RGB: {
      // The factor as fixed point with 16 fraction bits. For 1.5 it is 98304, so a channel of 100
      // becomes -28 * 1.5 + 128 = 86, and 220 would become 266 and is limited to 255.
      const int64_t f = static_cast<int64_t>(std::trunc(factor * 65536));
      const int64_t step = PixelFormat() == bl24RGB ? 3 : 4;
      EditPixels(*this, [&](uint8_t* row, int32_t x) {
        uint8_t* p = row + step * x;
        // C++ division truncates toward zero, as the formula wants.
        for (int32_t c = 0; c < 3; ++c) p[c] = uint8_t(ClampInt64(f * (p[c] - 128) / 65536 + 128, 255));
      });
      break;
    }
    case bl48RGB:
      EditPixels(*this, [&](uint8_t* row, int32_t x) {
        uint8_t* p = row + 6 * int64_t{x};
        for (int32_t c = 0; c < 3; ++c) {
          const double v = std::trunc(factor * (ReadWord(p + 2 * c) - 32768.0) + 32768);
          WriteWord(p + 2 * c, uint16_t(LimitLevel(v, 65535)));
        }
      });
      break;
    default: break;
  }
  // A contrast of 0 gives factor 1, so calling this again leaves the pixels alone.
  fContrast = 0;
  Changed();
  UpdateOwner(blurImageEdited);
}

void TBLBitmap::FixChannelOffset() {
  // Widened to 64 bits so that adding a large offset to a channel cannot overflow before the
  // clamp.
  const int64_t red = fChannelOffset[blcRed], green = fChannelOffset[blcGreen], blue = fChannelOffset[blcBlue];
  switch (PixelFormat()) {
    case bl24RGB:
    case bl32RGB: {
      const int64_t step = PixelFormat() == bl24RGB ? 3 : 4;
      EditPixels(*this, [&](uint8_t* row, int32_t x) {
        // TRGB covers the first three bytes only, so the fourth byte of a 32-bit pixel is kept.
        auto* p = reinterpret_cast<TRGB*>(row + step * x);
        p->r = uint8_t(ClampInt64(p->r + red, 255));
        p->g = uint8_t(ClampInt64(p->g + green, 255));
        p->b = uint8_t(ClampInt64(p->b + blue, 255));
      });
      break;
    }
    case bl48RGB:
      EditPixels(*this, [&](uint8_t* row, int32_t x) {
        TRGB48 p;
        std::memcpy(&p, row + 6 * int64_t{x}, sizeof p);
        p.r = uint16_t(ClampInt64(p.r + red, 65535));
        p.g = uint16_t(ClampInt64(p.g + green, 65535));
        p.b = uint16_t(ClampInt64(p.b + blue, 65535));
        std::memcpy(row + 6 * int64_t{x}, &p, sizeof p);
      });
      break;
    default: break;
  }
  // Cleared because the offsets are now in the pixels; otherwise the next call would add them a
  // second time.
  fChannelOffset[blcRed] = fChannelOffset[blcGreen] = fChannelOffset[blcBlue] = 0;
  Changed();
  UpdateOwner(blurImageEdited);
}

namespace {

// Runs Operation on a processing component attached to Bitmap.
template <class TOperation>
void WithProc(TBLBitmap& Bitmap, TOperation Operation) {
  // The component lives only for this one operation and reports progress to the bitmap's own
  // handler.
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&Bitmap);
  proc.SetOnProgress(Bitmap.OnProgress());
  Operation(proc);
}

}  // namespace

void TBLBitmap::Negative() {
  WithProc(*this, [](TPelmoraProc& proc) { proc.Negative(); });
  Changed();
}

void TBLBitmap::Negative(TBLChannels Ch) {
  WithProc(*this, [Ch](TPelmoraProc& proc) { proc.Negative(Ch); });
  Changed();
}

void TBLBitmap::ConvertToGray() {
  WithProc(*this, [](TPelmoraProc& proc) { proc.ConvertToGray(); });
  Changed();
}

// Creates the list on first use. The bitmap keeps ownership, so callers must not delete the
// returned pointer.
TBLBitmap::TBLEffectsList* TBLBitmap::EffectsChain() {
  if (fEffectsChain == nullptr) fEffectsChain = std::make_unique<TBLEffectsList>(this);
  return fEffectsChain.get();
}

void TBLBitmap::SetEffectsChain_Enabled(bool Value) {
  // Comparing first means that EffectsChain(), which creates a missing list, is called here only
  // for a real change of state.
  if (Value != EffectsChain_Enabled()) EffectsChain()->SetEnabled(Value);
}

}  // namespace bl
