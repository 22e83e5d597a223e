// The per-pixel-format inner loops of the renderer: for each pixel format a
// plain kernel, which converts source pixels to 24-bit and writes them (with
// the render operation where the format has effects), and a blending
// kernel, which mixes them into the destination by alpha, transparency and
// opacity. Both apply the source's display adjustments. A virtual source
// goes to its provider (or its pixel event).
//
// The caller (TBLBitmap::RenderToTBLBitmap) has clipped everything: the
// visible area X1..X2, Y1..Y2 lies in Dest, and every XLUT and YLUT entry
// is a valid column and row of Source. Not part of the library's interface
// beyond the renderer and its tests.
#pragma once

#include <cstdint>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"

namespace bl {

struct TBLRenderKernelArgs {
  TBLBitmap* Dest = nullptr;
  TBLRenderOperation RenderOperation = bllNormal;
  bool SolidBackground = false;
  // 2.14 fixed point, 16384 = 1:1.
  int32_t XFactor = 16384;
  int32_t YFactor = 16384;
  // The visible destination area, inclusive.
  int32_t X1 = 0, Y1 = 0, X2 = -1, Y2 = -1;
  int32_t xDst = 0, yDst = 0;
  int32_t xSrc = 0, ySrc = 0;
  // Source column of destination column X1 + i, source row of Y1 + i; may
  // be nullptr only for the 1:1 bl24RGB fast path.
  const int32_t* XLUT = nullptr;
  const int32_t* YLUT = nullptr;
  // Blending kernels only.
  int32_t Transparency = 255;
  double Opacity = 1;
  // Source-width bytes of Trunc(Transparency * Opacity), when either is
  // below its maximum; nullptr otherwise.
  const uint8_t* TransparencyRow = nullptr;
  bool UseAlpha = false;
};

using TBLRenderKernel = void (*)(TBLBitmap& Source, const TBLRenderKernelArgs& Args);

void Render_bl24RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_bl24RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_bl32RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_bl32RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_bl1g(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_bl1g(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_bl8g(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_bl8g(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_bl8p(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_bl8p(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_bl16g(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_bl16g(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_bl32f(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_bl32f(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_blCMYK(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_blCMYK(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_blCIELab(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_blCIELab(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_bl48RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_bl48RGB(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void Render_Virtual(TBLBitmap& Source, const TBLRenderKernelArgs& Args);
void RenderAlpha_Virtual(TBLBitmap& Source, const TBLRenderKernelArgs& Args);

// The adjustments mask as the kernels read it: nullptr counts as empty.
bool AdjustmentsMaskEmpty(const TBLMask* Mask);
bool AdjustmentsMaskInside(TBLMask* Mask, int32_t x, int32_t y);

// The kernel for Source: the virtual pair for a virtual bitmap, else by
// pixel format; nullptr for blNull.
TBLRenderKernel SelectRenderKernel(const TBLBitmap& Source, bool Blending);

}  // namespace bl
