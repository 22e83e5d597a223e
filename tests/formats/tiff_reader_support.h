// Reading whole TIFF files in the tests: the reader entry with the options
// a test varies, and the pixels of the result as plain bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "foundation/bit_helpers.h"
#include "formats/codecs/tiff.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace tiffread {

struct TOptions {
  bool Native = false;
  int32_t Index = 0;
  int32_t SubIndex = -1;
  int32_t GetTile = -1;
  bool Normalize = true;
  bool IgnoreAlpha = false;
  bool Orient = false;
  // Set up the bitmap before the read (its storage, its row order).
  std::function<void(bl::TBLBitmap&)> Prepare = nullptr;
};

struct TLoad {
  bool Aborting = false;
  int32_t Pages = 0;
  std::unique_ptr<bl::TBLBitmap> Bitmap = std::make_unique<bl::TBLBitmap>();
  std::unique_ptr<bl::TBLMask> Mask;
  std::unique_ptr<bl::TIOParams> Params = std::make_unique<bl::TIOParams>();
};

inline TLoad ReadTIFF(const std::vector<uint8_t>& Data, const TOptions& O = {}) {
  TLoad r;
  r.Params->SetImageIndex(O.Index);
  r.Params->SetTIFF_SubIndex(O.SubIndex);
  r.Params->SetTIFF_GetTile(O.GetTile);
  r.Params->SetNativePixelFormat(O.Native);
  r.Params->SetTIFF_Normalize32fImages(O.Normalize);
  r.Params->SetTIFF_EnableAdjustOrientation(O.Orient);
  if (O.Prepare) O.Prepare(*r.Bitmap);
  vcl::TMemoryStream ms;
  if (!Data.empty()) ms.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
  ms.SetPosition(0);
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(r.Aborting, true, progress);
  bl::TBLMask* mask = nullptr;
  bl::ReadTIFFStream(r.Bitmap.get(), ms, r.Pages, *r.Params, progress, false, mask, true, O.IgnoreAlpha, false,
                     false, nullptr);
  r.Mask.reset(mask);
  return r;
}

// Every pixel as R, G, B bytes (bl1g: set bit white; bl8p through the
// palette; bl8g and bl24RGB as they are).
inline std::vector<uint8_t> RGBBytes(bl::TBLBitmap& B) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < B.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
    for (int32_t x = 0; x < B.Width(); ++x) {
      uint8_t r = 0, g = 0, b = 0;
      switch (B.PixelFormat()) {
        case bl::bl1g: r = g = b = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0; break;
        case bl::bl8g: r = g = b = row[x]; break;
        case bl::bl8p: {
          const bl::TRGB c = B.GetPalette(row[x]);
          r = c.r, g = c.g, b = c.b;
          break;
        }
        case bl::bl24RGB: b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2]; break;
        default: break;
      }
      out.push_back(r);
      out.push_back(g);
      out.push_back(b);
    }
  }
  return out;
}

// The raw rows, Width × bytes per pixel each (whole-byte formats).
inline std::vector<uint8_t> RawBytes(bl::TBLBitmap& B) {
  std::vector<uint8_t> out;
  const int64_t n = int64_t{B.Width()} * bl::PixelFormatBitCount(B.PixelFormat()) / 8;
  for (int32_t y = 0; y < B.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
    out.insert(out.end(), row, row + n);
  }
  return out;
}

inline std::vector<uint8_t> MaskBytes(bl::TBLMask& M) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < M.Height(); ++y) {
    const uint8_t* row = M.GetScanline(y);
    out.insert(out.end(), row, row + M.Width());
  }
  return out;
}

}  // namespace tiffread
