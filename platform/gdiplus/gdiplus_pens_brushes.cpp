// Pens (colour, width, dashes, joins, caps) and brushes (solid, hatch,
// line gradient).
#include <cmath>
#include <new>

#include "platform/gdiplus/gdiplus_objects.h"

namespace gdiplus {

using detail::Started;

namespace {

// An enum argument can hold a number that no enumerator names, so the cap is matched value by
// value. For such a number this returns false, and the cap setters refuse it without touching the
// pen.
bool KnownCap(GpLineCap c) {
  switch (c) {
    case LineCapFlat:
    case LineCapSquare:
    case LineCapRound:
    case LineCapTriangle:
    case LineCapNoAnchor:
    case LineCapSquareAnchor:
    case LineCapRoundAnchor:
    case LineCapDiamondAnchor:
    case LineCapArrowAnchor:
    case LineCapCustom:
    case LineCapAnchorMask: return true;
  }
  return false;
}

// A colour's premultiplied ARGB32 pixel.
uint32_t Premultiplied(ARGB c) {
  const uint32_t a = c >> 24;
  // Adding 127 before the division rounds to nearest instead of down: v = 201 with a = 128 gives
  // 25728 / 255 = 100.9, stored as 101. The result cannot exceed 255, so no channel spills into
  // its neighbour when shifted into place.
  auto p = [a](uint32_t v) { return (v * a + 127) / 255; };
  return a << 24 | p((c >> 16) & 0xFF) << 16 | p((c >> 8) & 0xFF) << 8 | p(c & 0xFF);
}

// Tells whether a pixel of the 8 by 8 hatch cell takes the foreground colour. x and y run from 0
// to 7 with y downwards, so x + y == 7 joins the cell's top right and bottom left corners. Both
// diagonals carry on unbroken when the cell is repeated.
bool HatchPixel(GpHatchStyle style, int x, int y) {
  switch (style) {
    case HatchStyleHorizontal: return y == 0;
    case HatchStyleVertical: return x == 0;
    case HatchStyleForwardDiagonal: return x == y;
    case HatchStyleBackwardDiagonal: return x + y == 7;
    case HatchStyleCross: return x == 0 || y == 0;
    case HatchStyleDiagonalCross: return x == y || x + y == 7;
  }
  return false;
}

// The shared last step of the brush creators. It takes ownership of b, so on failure the brush is
// destroyed here and the caller keeps the null written earlier. Cairo reports a failed pattern
// through its status, which is why a null test is not enough.
GpStatus NewBrush(GpBrush** brush, std::unique_ptr<GpBrush> b) {
  if (b->pattern == nullptr || cairo_pattern_status(b->pattern) != CAIRO_STATUS_SUCCESS) return OutOfMemory;
  *brush = b.release();
  return Ok;
}

}  // namespace

// ---- Pens

GpStatus GdipCreatePen1(ARGB color, float width, GpUnit unit, GpPen** pen) {
  if (pen == nullptr) return InvalidParameter;
  *pen = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  // The finite test is needed beside the sign test because NaN < 0 is false. A width of zero is
  // accepted.
  if (!std::isfinite(width) || width < 0 || unit < UnitWorld || unit > UnitMillimeter) return InvalidParameter;
  auto* p = new (std::nothrow) GpPen;
  if (p == nullptr) return OutOfMemory;
  p->color = color;
  p->width = width;
  *pen = p;
  return Ok;
}

GpStatus GdipDeletePen(GpPen* pen) {
  if (pen == nullptr) return InvalidParameter;
  delete pen;
  return Ok;
}

GpStatus GdipSetPenWidth(GpPen* pen, float width) {
  if (pen == nullptr || !std::isfinite(width) || width < 0) return InvalidParameter;
  pen->width = width;
  return Ok;
}

GpStatus GdipSetPenColor(GpPen* pen, ARGB color) {
  if (pen == nullptr) return InvalidParameter;
  pen->color = color;
  return Ok;
}

GpStatus GdipSetPenDashStyle(GpPen* pen, GpDashStyle dashStyle) {
  // The range test relies on DashStyleSolid and DashStyleCustom being the lowest and highest
  // values. Choosing DashStyleCustom here leaves customDashes as it was.
  if (pen == nullptr || dashStyle < DashStyleSolid || dashStyle > DashStyleCustom) return InvalidParameter;
  pen->dashStyle = dashStyle;
  return Ok;
}

GpStatus GdipSetPenDashArray(GpPen* pen, const float* dash, int32_t count) {
  if (pen == nullptr || dash == nullptr || count <= 0 || count > 64) return InvalidParameter;
  // Zero or negative lengths would put cairo in an error state.
  for (int32_t i = 0; i < count; ++i)
    if (!std::isfinite(dash[i]) || dash[i] <= 0 || dash[i] > 1e6) return InvalidParameter;
  // Reached once the whole array has passed, so a refused array leaves both the old dashes and the
  // old style in place. The lengths are copied, and the caller may free its array afterwards.
  pen->customDashes.assign(dash, dash + count);
  pen->dashStyle = DashStyleCustom;
  return Ok;
}

GpStatus GdipSetPenLineJoin(GpPen* pen, GpLineJoin lineJoin) {
  if (pen == nullptr || lineJoin < LineJoinMiter || lineJoin > LineJoinMiterClipped) return InvalidParameter;
  pen->join = lineJoin;
  return Ok;
}

GpStatus GdipSetPenStartCap(GpPen* pen, GpLineCap startCap) {
  if (pen == nullptr || !KnownCap(startCap)) return InvalidParameter;
  pen->startCap = startCap;
  return Ok;
}

GpStatus GdipSetPenEndCap(GpPen* pen, GpLineCap endCap) {
  if (pen == nullptr || !KnownCap(endCap)) return InvalidParameter;
  pen->endCap = endCap;
  return Ok;
}

// ---- Brushes

GpStatus GdipCreateSolidFill(ARGB color, GpBrush** brush) {
  if (brush == nullptr) return InvalidParameter;
  *brush = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  auto b = std::make_unique<GpBrush>();
  b->kind = GpBrush::Solid;
  b->color1 = color;
  // Cairo wants straight, not premultiplied, components from 0 to 1 with alpha last: 0x80FF0000
  // becomes 1, 0, 0 and 128 / 255, about 0.502.
  b->pattern = cairo_pattern_create_rgba(((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                                         (color & 0xFF) / 255.0, (color >> 24) / 255.0);
  return NewBrush(brush, std::move(b));
}

GpStatus GdipCreateHatchBrush(GpHatchStyle hatchstyle, ARGB forecol, ARGB backcol, GpBrush** brush) {
  if (brush == nullptr) return InvalidParameter;
  *brush = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  if (hatchstyle < HatchStyleHorizontal || hatchstyle > HatchStyleDiagonalCross) return InvalidParameter;
  cairo_surface_t* cell = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  // Cairo hands back an error surface rather than null, and that object still has to be destroyed.
  if (cairo_surface_status(cell) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(cell);
    return OutOfMemory;
  }
  // Cairo requires a flush before its pixels are touched directly and a mark_dirty after, or it
  // may work from stale contents.
  cairo_surface_flush(cell);
  uint8_t* data = cairo_image_surface_get_data(cell);
  const int stride = cairo_image_surface_get_stride(cell);
  const uint32_t fore = Premultiplied(forecol), back = Premultiplied(backcol);
  for (int y = 0; y < 8; ++y) {
    // The stride counts bytes and may exceed the row's pixels, so the offset is added to the byte
    // pointer before the cast.
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < 8; ++x) row[x] = HatchPixel(hatchstyle, x, y) ? fore : back;
  }
  cairo_surface_mark_dirty(cell);
  auto b = std::make_unique<GpBrush>();
  b->kind = GpBrush::Hatch;
  b->color1 = forecol;
  b->color2 = backcol;
  b->pattern = cairo_pattern_create_for_surface(cell);
  // The pattern holds its own reference to the cell, so this drops just the local one and the
  // pixels live on with the pattern.
  cairo_surface_destroy(cell);
  cairo_pattern_set_extend(b->pattern, CAIRO_EXTEND_REPEAT);
  // Nearest sampling keeps the cell's two colours from being blended together.
  cairo_pattern_set_filter(b->pattern, CAIRO_FILTER_NEAREST);
  return NewBrush(brush, std::move(b));
}

GpStatus GdipCreateLineBrush(const GpPointF* point1, const GpPointF* point2, ARGB color1, ARGB color2,
                             GpWrapMode wrapMode, GpBrush** lineGradient) {
  if (lineGradient == nullptr) return InvalidParameter;
  *lineGradient = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  if (point1 == nullptr || point2 == nullptr || wrapMode < WrapModeTile || wrapMode > WrapModeClamp)
    return InvalidParameter;
  for (float v : {point1->X, point1->Y, point2->X, point2->Y})
    if (!std::isfinite(v) || std::fabs(v) > 1e7) return InvalidParameter;
  // A ramp of no length has no direction.
  if (point1->X == point2->X && point1->Y == point2->Y) return InvalidParameter;
  auto b = std::make_unique<GpBrush>();
  b->kind = GpBrush::Linear;
  b->color1 = color1;
  b->color2 = color2;
  // The ramp runs along the line from point1 to point2, and the colour stays constant across it.
  b->pattern = cairo_pattern_create_linear(point1->X, point1->Y, point2->X, point2->Y);
  auto stop = [&](double at, ARGB c) {
    cairo_pattern_add_color_stop_rgba(b->pattern, at, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                      (c & 0xFF) / 255.0, (c >> 24) / 255.0);
  };
  stop(0, color1);
  stop(1, color2);
  switch (wrapMode) {
    case WrapModeTile: cairo_pattern_set_extend(b->pattern, CAIRO_EXTEND_REPEAT); break;
    case WrapModeClamp: cairo_pattern_set_extend(b->pattern, CAIRO_EXTEND_PAD); break;
    // The wrap modes between tile and clamp all mirror the ramp: a linear ramp varies along one
    // axis, so there is a single direction to flip.
    default: cairo_pattern_set_extend(b->pattern, CAIRO_EXTEND_REFLECT); break;
  }
  return NewBrush(lineGradient, std::move(b));
}

GpStatus GdipDeleteBrush(GpBrush* brush) {
  if (brush == nullptr) return InvalidParameter;
  delete brush;
  return Ok;
}

}  // namespace gdiplus
