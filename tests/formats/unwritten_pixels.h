// Loads that show pixels a reader never wrote: the file is read twice into
// new bitmaps whose fresh rows start as 0x00 and then as 0xFF
// (bl::SetUnwrittenPixelFill); every pixel and alpha value must come out the
// same both times.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/bit_helpers.h"

namespace filltest {

// The bytes of every pixel row by row (the unused bits of a row's last byte
// cleared), then the alpha channel's.
inline std::vector<uint8_t> PixelBytes(bl::TBLBitmap& Bitmap) {
  std::vector<uint8_t> out;
  const int64_t bits = int64_t{Bitmap.Width()} * bl::PixelFormatBitCount(Bitmap.PixelFormat());
  const size_t length = static_cast<size_t>((bits + 7) / 8);
  const uint8_t lastMask = bits % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits % 8));
  for (int32_t y = 0; y < Bitmap.Height() && length > 0; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    out.insert(out.end(), row, row + length);
    out.back() &= lastMask;
  }
  if (bl::TBLBitmap* alpha = Bitmap.AlphaChannelOpt(); alpha != nullptr) {
    for (int32_t y = 0; y < alpha->Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(alpha->GetScanline(y));
      out.insert(out.end(), row, row + alpha->Width());
    }
  }
  return out;
}

struct TFilledLoad {
  bool aborting = false;
  int32_t width = 0, height = 0;
  bl::TBLPixelFormat format = bl::blNull;
  bool alpha = false;
  std::vector<uint8_t> pixels;
};

// Load reads into the bitmap it is handed and returns the aborting flag.
inline std::array<TFilledLoad, 2> LoadWithBothFills(const std::function<bool(bl::TBLBitmap&)>& Load) {
  struct TReset {
    ~TReset() { bl::SetUnwrittenPixelFill(-1); }
  } reset;
  std::array<TFilledLoad, 2> loads;
  const int32_t fills[2] = {0x00, 0xFF};
  for (size_t i = 0; i < loads.size(); ++i) {
    bl::SetUnwrittenPixelFill(fills[i]);
    bl::TBLBitmap bitmap;
    loads[i].aborting = Load(bitmap);
    loads[i].width = bitmap.Width();
    loads[i].height = bitmap.Height();
    loads[i].format = bitmap.PixelFormat();
    loads[i].alpha = bitmap.AlphaChannelOpt() != nullptr;
    loads[i].pixels = PixelBytes(bitmap);
  }
  return loads;
}

// Both loads end alike, with the same size, format, pixels and alpha.
inline void ExpectSameBothTimes(const std::array<TFilledLoad, 2>& Loads) {
  const TFilledLoad &a = Loads[0], &b = Loads[1];
  EXPECT_EQ(a.aborting, b.aborting);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.alpha, b.alpha);
  size_t differing = 0, first = 0;
  for (size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i)
    if (a.pixels[i] != b.pixels[i] && differing++ == 0) first = i;
  EXPECT_EQ(a.pixels.size(), b.pixels.size());
  EXPECT_EQ(differing, 0u) << "bytes left as the fill came, the first at " << first;
}

}  // namespace filltest
