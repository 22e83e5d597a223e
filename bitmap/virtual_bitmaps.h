// Pixel sources of virtual bitmaps: a bitmap that shows pixels it does not
// own asks its provider for them, row segment by row segment.
#pragma once

#include <cstdint>

#include "foundation/defs.h"
#include "platform/rtl/objects.h"

namespace bl {

class TBLBitmap;

// An extension point: the library has no concrete provider. Each operation
// of this base raises vcl::EAbstractError.
class TBLVirtualBitmapProvider : public vcl::TObject {
public:
  virtual void Render(TBLBitmap* Container, TBLBitmap* DestBitmap, int32_t DestWidth, int32_t DestHeight,
                      int32_t DestX1, int32_t DestY1, int32_t DestX2, int32_t DestY2, const int32_t* SrcCols,
                      const int32_t* SrcRows, int32_t Transparency, TBLRenderOperation RenderOperation,
                      double Opacity);
  // Width pixels of row Row from column Col; what it returns and for how
  // long it stays valid is the provider's business.
  virtual void* GetSegment(TBLBitmap* Container, int32_t Row, int32_t Col, int32_t Width);
  virtual void DrawTo(TBLBitmap* Dest);
};

}  // namespace bl
