// The bridge between bitmaps and the platform bitmap scaler (filters
// rfWICNearestNeighbor to rfWICCubicHQ, modes 0 to 4).
#pragma once

#include <cstdint>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "platform/rtl/objects.h"

namespace bl {

class TBLWICBitmapScaler : public vcl::TObject {
public:
  // Scales Source into Dest at DstWidth x DstHeight with the platform
  // scaler's interpolation mode (0 nearest neighbour, 1 linear, 2 cubic,
  // 3 Fant, 4 high-quality cubic). A TBLBitmap destination is allocated
  // when its size or format differs. Formats:
  //   - nearest neighbour picks pixels in every format and keeps it (a
  //     palette goes along);
  //   - the other modes keep bl8g, bl16g, bl24RGB, bl32RGB, bl48RGB, bl32f,
  //     blCMYK and blCIELab; bl1g and bl8p sources give bl24RGB (a set bit
  //     is white, an index its palette colour).
  // With SourceAlpha (bl8g, the source's size) colours are weighted by
  // their opacity, so transparent pixels do not bleed into opaque ones;
  // with DestAlpha as well, the alpha plane is scaled into it. False (Dest
  // untouched) for an empty source, a size below 1, a mode outside 0..4 or
  // a destination that cannot take the result.
  bool Resample(TBLBaseBitmap* Source, TBLBaseBitmap* SourceAlpha, TBLBaseBitmap* Dest, TBLBaseBitmap* DestAlpha,
                int32_t DstWidth, int32_t DstHeight, uint32_t Mode, const TBLProgressEvent& OnProgress,
                vcl::TObject* Sender);
};

// The router's hand-off: a scaler for this call, mode Filter - rfWICNearestNeighbor,
// Dest's own size, no destination alpha.
void WICResample(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* SourceAlpha, TResampleFilter Filter,
                 vcl::TObject* Sender, const TBLProgressEvent& OnProgress);

constexpr bool IsWICFilter(TResampleFilter Filter) {
  return Filter >= rfWICNearestNeighbor && Filter <= rfWICCubicHQ;
}

}  // namespace bl
