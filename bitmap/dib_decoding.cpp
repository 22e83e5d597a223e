#include "bitmap/dib_decoding.h"

#include <algorithm>
#include <cstring>

#include "bitmap/bitmap.h"
#include "foundation/progress.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

template <bool Four, bool ToRGB>
bool DecodeRLE(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette, int32_t PaletteCount,
               TProgressRec& Progress, int32_t RowOrigin) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (w <= 0 || h <= 0) return true;
  if (Data == nullptr || Count <= 0) return false;
  if (ToRGB && Palette == nullptr) return true;
  const bool topDown = RowOrigin != 0;
  int32_t k = 0;  // storage row, 0 first in the data
  int64_t x = 0;
  uint8_t* row = nullptr;
  auto mapRow = [&] { row = static_cast<uint8_t*>(Bitmap.GetScanline(topDown ? k : h - 1 - k)); };
  mapRow();
  int32_t lastPercent = -1;
  auto put = [&](uint8_t index) {
    if constexpr (Four && ToRGB) {
      // An index outside the palette draws nothing and takes no place.
      if (index >= PaletteCount) return;
    }
    // Pixels past the row's end are dropped. Writers that encode the
    // padded row (ImageMagick does) put them there, and painting them over
    // the last pixel would change the image.
    const int64_t at = x;
    if (at >= w) return;
    ++x;
    if (row == nullptr) return;
    if constexpr (ToRGB) {
      std::memcpy(row + at * 3, &Palette[index], 3);
    } else {
      row[at] = index;
    }
  };
  // False once decoding is over (past the last row, or aborted).
  auto nextRows = [&](int32_t Rows) {
    k += Rows;
    x = 0;
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc(std::min(k, h) * Progress.per1)),
                             lastPercent))
      return false;
    if (k >= h) return false;
    mapRow();
    return true;
  };
  int64_t i = 0;
  while (i + 1 < Count) {
    const uint8_t n = Data[i], v = Data[i + 1];
    i += 2;
    if (n > 0) {
      if constexpr (Four) {
        const uint8_t hi = v >> 4, lo = v & 0x0F;
        for (int32_t j = 0; j < n; ++j) put((j & 1) ? lo : hi);
      } else {
        for (int32_t j = 0; j < n; ++j) put(v);
      }
      continue;
    }
    if (v == 0) {  // end of line
      if (!nextRows(1)) return true;
    } else if (v == 1) {  // end of bitmap
      return true;
    } else if (v == 2) {  // delta
      if (i + 1 >= Count) return false;
      const int64_t dx = Data[i], dy = Data[i + 1];
      i += 2;
      const int64_t keepX = x + dx;
      if (dy > 0 && !nextRows(static_cast<int32_t>(dy))) return true;
      x = keepX;
    } else {  // literal of v pixels
      const int64_t bytes = Four ? (v + 1) / 2 : v;
      const int64_t avail = std::min(bytes, Count - i);
      if constexpr (Four) {
        for (int64_t j = 0; j < v && j / 2 < avail; ++j) {
          const uint8_t b = Data[i + j / 2];
          put((j & 1) ? (b & 0x0F) : (b >> 4));
        }
      } else {
        for (int64_t j = 0; j < avail; ++j) put(Data[i + j]);
      }
      if (avail < bytes) return false;
      i += bytes + (bytes & 1);
    }
  }
  // Without the end-of-bitmap code the image is whole once its last row is.
  return k >= h || (k == h - 1 && x >= w);
}

}  // namespace

bool DecodeRLEPixels(TBLBitmap& Bitmap, const uint8_t* Data, int64_t Count, const TRGB* Palette,
                     int32_t PaletteCount, TProgressRec& Progress, int32_t RowOrigin, bool FourBit, bool ToRGB) {
  if (FourBit)
    return ToRGB ? DecodeRLE<true, true>(Bitmap, Data, Count, Palette, PaletteCount, Progress, RowOrigin)
                 : DecodeRLE<true, false>(Bitmap, Data, Count, Palette, PaletteCount, Progress, RowOrigin);
  return ToRGB ? DecodeRLE<false, true>(Bitmap, Data, Count, Palette, PaletteCount, Progress, RowOrigin)
               : DecodeRLE<false, false>(Bitmap, Data, Count, Palette, PaletteCount, Progress, RowOrigin);
}

}  // namespace bl
