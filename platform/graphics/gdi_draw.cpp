#pragma GCC diagnostic ignored "-Wunused-parameter"
// Placeholders that answer "failed" until the real drawing code is here.
#include "platform/graphics/gdi_draw.h"

namespace gdi {

HDC CreateCairoDC(cairo_t* cr, bool AntiAlias) { return {}; }
HPEN CreatePen(uint32_t Style, int32_t Width, COLORREF Color) { return {}; }
HPEN ExtCreatePen(uint32_t Style, uint32_t Width, uint32_t BrushStyle, COLORREF Color, std::span<const uint32_t> Dashes) { return {}; }
HBRUSH CreateSolidBrush(COLORREF Color) { return {}; }
HBRUSH CreateHatchBrush(int Hatch, COLORREF Color) { return {}; }
HBRUSH CreateDIBPatternBrushPt(const void* PackedDIB, size_t Size, uint32_t Usage) { return {}; }
HGDIOBJ GetStockObject(int Index) { return {}; }
HPEN SelectObject(HDC DC, HPEN Pen) { return {}; }
HBRUSH SelectObject(HDC DC, HBRUSH Brush) { return {}; }
bool DeleteObject(HPEN Pen) { return {}; }
bool DeleteObject(HBRUSH Brush) { return {}; }
HGDIOBJ SelectAnyObject(HDC DC, HGDIOBJ Object) { return {}; }
bool DeleteAnyObject(HGDIOBJ Object) { return {}; }
int SetROP2(HDC DC, int Mode) { return {}; }
int SetPolyFillMode(HDC DC, int Mode) { return {}; }
int SetArcDirection(HDC DC, int Direction) { return {}; }
bool SetMiterLimit(HDC DC, float Limit, float* Old) { return {}; }
int SetMapMode(HDC DC, int Mode) { return {}; }
int GetMapMode(HDC DC) { return {}; }
bool SetDeviceResolution(HDC DC, double DpiX, double DpiY) { return {}; }
bool SetWindowOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old) { return {}; }
bool SetWindowExtEx(HDC DC, int32_t X, int32_t Y, SIZE* Old) { return {}; }
bool SetViewportExtEx(HDC DC, int32_t X, int32_t Y, SIZE* Old) { return {}; }
bool OffsetWindowOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old) { return {}; }
bool OffsetViewportOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old) { return {}; }
bool ScaleWindowExtEx(HDC DC, int32_t XNum, int32_t XDenom, int32_t YNum, int32_t YDenom, SIZE* Old) { return {}; }
bool ScaleViewportExtEx(HDC DC, int32_t XNum, int32_t XDenom, int32_t YNum, int32_t YDenom, SIZE* Old) { return {}; }
bool LPtoDP(HDC DC, POINT* Points, int Count) { return {}; }
int IntersectClipRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) { return {}; }
int ExcludeClipRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) { return {}; }
int OffsetClipRgn(HDC DC, int32_t X, int32_t Y) { return {}; }
int SelectClipRects(HDC DC, std::span<const RECT> Rects, int Mode) { return {}; }
bool SelectClipPath(HDC DC, int Mode) { return {}; }
bool MoveToEx(HDC DC, int32_t X, int32_t Y, POINT* Old) { return {}; }
bool LineTo(HDC DC, int32_t X, int32_t Y) { return {}; }
bool Polyline(HDC DC, const POINT* Points, int Count) { return {}; }
bool PolylineTo(HDC DC, const POINT* Points, int Count) { return {}; }
bool Polygon(HDC DC, const POINT* Points, int Count) { return {}; }
bool PolyPolygon(HDC DC, const POINT* Points, const int* Counts, int Polygons) { return {}; }
bool PolyPolyline(HDC DC, const POINT* Points, const uint32_t* Counts, int Polylines) { return {}; }
bool PolyBezier(HDC DC, const POINT* Points, int Count) { return {}; }
bool PolyBezierTo(HDC DC, const POINT* Points, int Count) { return {}; }
bool Rectangle(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) { return {}; }
bool RoundRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t Width, int32_t Height) { return {}; }
bool Ellipse(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) { return {}; }
bool Arc(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart, int32_t XEnd, int32_t YEnd) { return {}; }
bool ArcTo(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart, int32_t XEnd, int32_t YEnd) { return {}; }
bool Chord(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart, int32_t XEnd, int32_t YEnd) { return {}; }
bool Pie(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart, int32_t XEnd, int32_t YEnd) { return {}; }
bool AngleArc(HDC DC, int32_t X, int32_t Y, uint32_t Radius, float StartAngle, float SweepAngle) { return {}; }
bool FillRect(HDC DC, const RECT& Rect, HBRUSH Brush) { return {}; }
bool SetPixelV(HDC DC, int32_t X, int32_t Y, COLORREF Color) { return {}; }
bool BeginPath(HDC DC) { return {}; }
bool EndPath(HDC DC) { return {}; }
bool AbortPath(HDC DC) { return {}; }
bool CloseFigure(HDC DC) { return {}; }
bool FillPath(HDC DC) { return {}; }
bool StrokePath(HDC DC) { return {}; }
bool StrokeAndFillPath(HDC DC) { return {}; }
bool FlattenPath(HDC DC) { return {}; }
bool WidenPath(HDC DC) { return {}; }
int StretchDIBitsEx(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize, uint32_t Usage, uint32_t Rop) { return {}; }
bool AlphaBlendDIB(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize, uint8_t ConstantAlpha, bool SourceAlpha) { return {}; }

}  // namespace gdi
