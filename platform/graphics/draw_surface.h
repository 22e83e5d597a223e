// A cairo context that draws on the pixels of the 24 or 32-bit section
// selected into a device context. Cairo has no packed 24-bit format and
// keeps premultiplied alpha, so drawing goes to a 32-bit work surface of
// the section's size: an operation loads the device rectangle it will
// touch, draws, and stores that rectangle back. The device contexts' own
// drawing (aliased), the anti-aliased canvas and metafile playback all
// draw through it.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

#include "platform/graphics/canvas_surface.h"
#include "platform/graphics/gdi.h"
#include "platform/rtl/types.h"

namespace vcl {

class TDrawSurface {
public:
  // Alpha: the fourth byte of a 32-bit section is straight alpha that
  // drawing composes with. Otherwise drawing sees opaque RGB and the
  // fourth byte is kept apart: stores leave it as it was. A 24-bit section
  // is always RGB.
  TDrawSurface(gdi::HDC DC, bool Alpha);
  ~TDrawSurface();
  TDrawSurface(const TDrawSurface&) = delete;
  TDrawSurface& operator=(const TDrawSurface&) = delete;

  // Looks again at the section the context holds (it may have been
  // replaced or resized since the last call) and readies the work surface
  // of its size. False when the context holds no 24 or 32-bit section;
  // Context() is then nullptr.
  bool Bind();
  gdi::HDC DC() const { return fDC; }
  int32_t Width() const { return fSurface.Width; }
  int32_t Height() const { return fSurface.Height; }
  bool AlphaAware() const { return fAlpha && fSurface.BytesPerPixel == 4; }

  // The context over the work surface, in device pixels (origin at the
  // section's top-left). It keeps its state between operations; callers
  // set transform, clip and source for each one.
  cairo_t* Context() const { return fCr; }

  // The device rectangle the context's current path covers when filled or
  // stroked (with the context's line settings), through its transform and
  // clip, grown by one pixel for anti-aliasing and clipped to the surface.
  // Empty when nothing would be touched.
  TRect FillBounds() const;
  TRect StrokeBounds() const;

  // Copies the section's pixels in Rect (clipped) into the work surface,
  // premultiplying for an alpha-aware surface. The context's path and
  // state are left alone.
  void Load(const TRect& Rect);
  // Writes the work surface's pixels in Rect (clipped) back to the
  // section. An alpha-aware store leaves the pixels the drawing did not
  // change exactly as they were (no rounding through premultiplication).
  void Store(const TRect& Rect);

private:
  bool Clip(const TRect& Rect, int32_t& Left, int32_t& Top, int32_t& Right, int32_t& Bottom) const;
  TRect DeviceBounds(double x1, double y1, double x2, double y2) const;

  gdi::HDC fDC;
  bool fAlpha;
  TCanvasSurface fSurface;
  // The work surface's pixels, not initialised (loads fill what drawing
  // reads).
  class TPixelBuffer {
  public:
    TPixelBuffer() = default;
    ~TPixelBuffer() { reset(); }
    TPixelBuffer(const TPixelBuffer&) = delete;
    TPixelBuffer& operator=(const TPixelBuffer&) = delete;
    bool Allocate(size_t Bytes);
    void reset();
    uint32_t* get() const { return fData; }

  private:
    uint32_t* fData = nullptr;
  };
  TPixelBuffer fPixels;
  cairo_surface_t* fWork = nullptr;
  cairo_t* fCr = nullptr;
};

}  // namespace vcl
