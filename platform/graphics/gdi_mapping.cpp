// Map modes, window and viewport, and the logical-to-device matrix.
#include <algorithm>
#include <cmath>

#include "platform/graphics/gdi_internal.h"

namespace gdi {

namespace {

// Narrows a 64-bit result to int32_t by holding it at the nearest limit, so an origin of
// 2147483647 moved by 1 stays at 2147483647 and does not wrap to a negative coordinate.
int32_t Saturate(int64_t V) { return static_cast<int32_t>(std::clamp<int64_t>(V, INT32_MIN, INT32_MAX)); }

bool Scalable(int Mode) { return Mode == MM_ISOTROPIC || Mode == MM_ANISOTROPIC; }

// Logical units per inch of the fixed modes.
double UnitsPerInch(int Mode) {
  // The 0 of the default case is an answer callers rely on: PageScale reads it as "not a fixed
  // mode" and goes on to the scalable modes or to the plain scale of 1.
  switch (Mode) {
    case MM_LOMETRIC: return 254;
    case MM_HIMETRIC: return 2540;
    case MM_LOENGLISH: return 100;
    case MM_HIENGLISH: return 1000;
    case MM_TWIPS: return 1440;
    default: return 0;
  }
}

// Decides whether a matrix can be drawn with. Every entry must be finite and at most 1e9 in size,
// and the determinant must not be near zero, so a scale of 0 on one axis alone is enough to refuse
// it.
bool Finite(const cairo_matrix_t& M) {
  const double v[6] = {M.xx, M.yx, M.xy, M.yy, M.x0, M.y0};
  for (double d : v)
    if (!std::isfinite(d) || std::fabs(d) > 1e9) return false;
  const double det = M.xx * M.yy - M.xy * M.yx;
  return std::isfinite(det) && std::fabs(det) > 1e-12;
}

}  // namespace

void PageScale(const TDeviceContext& DC, double& Sx, double& Sy) {
  const TDCState& s = DC.State;
  Sx = Sy = 1;
  if (const double units = UnitsPerInch(s.MapMode); units != 0) {
    // A fixed mode takes its scale from the resolution and not from the stored extents. In
    // MM_LOMETRIC at 96 dpi it is 96 / 254, so 254 units cover 96 pixels. The y scale is negative
    // because logical y grows upwards in these modes while device y grows downwards.
    Sx = DC.DpiX / units;
    Sy = -DC.DpiY / units;
  } else if (Scalable(s.MapMode)) {
    // A zero window extent yields scale 0 instead of a division by zero; LogicalMatrix then
    // reports the mapping as unusable.
    Sx = s.WindowExt.cx != 0 ? static_cast<double>(s.ViewportExt.cx) / s.WindowExt.cx : 0;
    Sy = s.WindowExt.cy != 0 ? static_cast<double>(s.ViewportExt.cy) / s.WindowExt.cy : 0;
    if (s.MapMode == MM_ISOTROPIC) {
      // Both axes take the smaller scale; the signs stay.
      const double m = std::min(std::fabs(Sx), std::fabs(Sy));
      // Scales of 2 and -3 become 2 and -2, so a mirrored axis stays mirrored.
      Sx = std::copysign(m, Sx);
      Sy = std::copysign(m, Sy);
    }
  }
}

bool LogicalMatrix(const TDeviceContext& DC, cairo_matrix_t& M) {
  const TDCState& s = DC.State;
  double sx, sy;
  PageScale(DC, sx, sy);
  cairo_matrix_t page;
  // The translation sends the window origin exactly to the viewport origin. With a scale of 2,
  // window origin 100 and viewport origin 10 it is 10 - 200 = -190, and logical 100 gives 200 -
  // 190 = 10.
  cairo_matrix_init(&page, sx, 0, 0, sy, s.ViewportOrg.x - s.WindowOrg.x * sx, s.ViewportOrg.y - s.WindowOrg.y * sy);
  if (s.GraphicsMode == GM_ADVANCED) {
    const XFORM& w = s.Transform;
    cairo_matrix_t world;
    cairo_matrix_init(&world, w.eM11, w.eM12, w.eM21, w.eM22, w.eDx, w.eDy);
    // cairo applies the first factor first, so points pass through the world transform and then
    // the page mapping. Swapping the two would scale the world translation wrongly.
    cairo_matrix_multiply(&M, &world, &page);
  } else {
    M = page;
  }
  return Finite(M);
}

int SetMapMode(HDC DC, int Mode) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Mode < MM_TEXT || Mode > MM_ANISOTROPIC) return 0;
  TDCState& s = dc->State;
  const int previous = s.MapMode;
  // PageScale ignores the extents in MM_TEXT; they are reset so that a later switch to a scalable
  // mode starts at one pixel per unit.
  if (Mode == MM_TEXT) {
    s.WindowExt = SIZE{1, 1};
    s.ViewportExt = SIZE{1, 1};
  } else if (!Scalable(Mode)) {
    // The fixed modes in extents, so that a switch to a scalable mode
    // starts from them, as on the system.
    const double units = UnitsPerInch(Mode);
    s.WindowExt = SIZE{Saturate(std::llround(units)), Saturate(std::llround(units))};
    // At 96 dpi MM_LOMETRIC leaves a window of 254 x 254 and a viewport of 96 x -96, the same
    // scale PageScale computes, with the upward y axis kept in the sign.
    s.ViewportExt = SIZE{Saturate(std::llround(dc->DpiX)), Saturate(-std::llround(dc->DpiY))};
  }
  s.MapMode = Mode;
  return previous;
}

int GetMapMode(HDC DC) {
  TDeviceContext* dc = Context(DC);
  return dc == nullptr ? 0 : dc->State.MapMode;
}

bool SetDeviceResolution(HDC DC, double DpiX, double DpiY) {
  TDeviceContext* dc = Context(DC);
  // The ranges are tested in negated form so that NaN, which fails every comparison, is refused
  // too.
  if (dc == nullptr || !(DpiX >= 1 && DpiX <= 100000) || !(DpiY >= 1 && DpiY <= 100000)) return false;
  dc->DpiX = DpiX;
  dc->DpiY = DpiY;
  return true;
}

bool SetWindowOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  if (Old != nullptr) *Old = dc->State.WindowOrg;
  dc->State.WindowOrg = POINT{X, Y};
  return true;
}

bool SetViewportOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  if (Old != nullptr) *Old = dc->State.ViewportOrg;
  dc->State.ViewportOrg = POINT{X, Y};
  return true;
}

bool GetViewportOrgEx(HDC DC, POINT* Origin) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Origin == nullptr) return false;
  *Origin = dc->State.ViewportOrg;
  return true;
}

bool OffsetWindowOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  POINT& o = dc->State.WindowOrg;
  if (Old != nullptr) *Old = o;
  o = POINT{Saturate(int64_t{o.x} + X), Saturate(int64_t{o.y} + Y)};
  return true;
}

bool OffsetViewportOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  POINT& o = dc->State.ViewportOrg;
  if (Old != nullptr) *Old = o;
  o = POINT{Saturate(int64_t{o.x} + X), Saturate(int64_t{o.y} + Y)};
  return true;
}

namespace {

// Extents change only in the scalable modes (the others answer true and
// keep theirs); a zero extent is refused, so no scale divides by zero.
bool SetExtent(HDC DC, bool Window, int64_t X, int64_t Y, SIZE* Old) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr) return false;
  // Old is filled before the mode and the zero test, so the caller gets the current extent even
  // when the call changes nothing.
  SIZE& e = Window ? dc->State.WindowExt : dc->State.ViewportExt;
  if (Old != nullptr) *Old = e;
  if (!Scalable(dc->State.MapMode)) return true;
  if (X == 0 || Y == 0) return false;
  e = SIZE{Saturate(X), Saturate(Y)};
  if (e.cx == 0 || e.cy == 0) e = SIZE{1, 1};
  return true;
}

bool ScaleExtent(HDC DC, bool Window, int32_t XNum, int32_t XDenom, int32_t YNum, int32_t YDenom, SIZE* Old) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || XDenom == 0 || YDenom == 0) return false;
  const SIZE e = Window ? dc->State.WindowExt : dc->State.ViewportExt;
  // The product is formed in 64 bits before the division, so it cannot overflow and keeps its
  // precision: 100 * 3 / 2 is 150. The division truncates, so 1 * 1 / 2 is 0, which SetExtent
  // refuses in a scalable mode.
  return SetExtent(DC, Window, int64_t{e.cx} * XNum / XDenom, int64_t{e.cy} * YNum / YDenom, Old);
}

}  // namespace

bool SetWindowExtEx(HDC DC, int32_t X, int32_t Y, SIZE* Old) { return SetExtent(DC, true, X, Y, Old); }
bool SetViewportExtEx(HDC DC, int32_t X, int32_t Y, SIZE* Old) { return SetExtent(DC, false, X, Y, Old); }
bool ScaleWindowExtEx(HDC DC, int32_t XNum, int32_t XDenom, int32_t YNum, int32_t YDenom, SIZE* Old) {
  return ScaleExtent(DC, true, XNum, XDenom, YNum, YDenom, Old);
}
bool ScaleViewportExtEx(HDC DC, int32_t XNum, int32_t XDenom, int32_t YNum, int32_t YDenom, SIZE* Old) {
  return ScaleExtent(DC, false, XNum, XDenom, YNum, YDenom, Old);
}

bool LPtoDP(HDC DC, POINT* Points, int Count) {
  TDeviceContext* dc = Context(DC);
  if (dc == nullptr || Count < 0 || (Points == nullptr && Count > 0)) return false;
  cairo_matrix_t m;
  // The matrix is settled before the first point is written, so a failed call leaves the whole
  // array as it was.
  if (!LogicalMatrix(*dc, m)) return false;
  for (int i = 0; i < Count; ++i) {
    double x = Points[i].x, y = Points[i].y;
    cairo_matrix_transform_point(&m, &x, &y);
    // Clamping comes before rounding to keep the value within int32_t: 3e9 becomes 2000000000.
    // Halves round away from zero, 2.5 to 3 and -2.5 to -3.
    Points[i] = POINT{Saturate(std::llround(std::clamp(x, -2e9, 2e9))), Saturate(std::llround(std::clamp(y, -2e9, 2e9)))};
  }
  return true;
}

}  // namespace gdi
