// The drawing half of the device contexts: pens, brushes, fonts, mapping
// modes, paths, clipping, lines, shapes, text and bitmap blits, with the
// system's semantics, drawn with cairo. The canvas draws through these
// calls, and metafile playback turns each record into them.
//
// A context draws either on the 24 or 32-bit section selected into it
// (aliased, as the system does; a 32-bit pixel's fourth byte is kept
// apart) or, for a context made with CreateCairoDC, onto a caller's cairo
// context (anti-aliased or not).
//
// Coordinates are logical: the world transform (GM_ADVANCED), then the
// window-to-viewport mapping of the map mode, give device pixels. Every
// call checks its handles; a bad one answers as the system does (false,
// 0 or nullptr) and draws nothing.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <span>

#include "platform/graphics/gdi.h"

namespace gdi {

class TPenObject;
class TBrushObject;
using HPEN = TPenObject*;
using HBRUSH = TBrushObject*;
using COLORREF = uint32_t;  // 0x00BBGGRR

constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16; }

// A context whose device space is cr's user space as it stands now (its
// transform and clip are captured; cr is not owned and must outlive the
// context). Its default state is the system's: MM_TEXT, black pen, white
// brush, the default font, opaque background white, text colour black.
HDC CreateCairoDC(cairo_t* cr, bool AntiAlias);

// ---- Objects
inline constexpr uint32_t PS_SOLID = 0;
inline constexpr uint32_t PS_DASH = 1;
inline constexpr uint32_t PS_DOT = 2;
inline constexpr uint32_t PS_DASHDOT = 3;
inline constexpr uint32_t PS_DASHDOTDOT = 4;
inline constexpr uint32_t PS_NULL = 5;
inline constexpr uint32_t PS_INSIDEFRAME = 6;
inline constexpr uint32_t PS_USERSTYLE = 7;
inline constexpr uint32_t PS_ALTERNATE = 8;
inline constexpr uint32_t PS_STYLE_MASK = 0x0F;
inline constexpr uint32_t PS_ENDCAP_ROUND = 0x000;
inline constexpr uint32_t PS_ENDCAP_SQUARE = 0x100;
inline constexpr uint32_t PS_ENDCAP_FLAT = 0x200;
inline constexpr uint32_t PS_ENDCAP_MASK = 0xF00;
inline constexpr uint32_t PS_JOIN_ROUND = 0x0000;
inline constexpr uint32_t PS_JOIN_BEVEL = 0x1000;
inline constexpr uint32_t PS_JOIN_MITER = 0x2000;
inline constexpr uint32_t PS_JOIN_MASK = 0xF000;
inline constexpr uint32_t PS_COSMETIC = 0x00000;
inline constexpr uint32_t PS_GEOMETRIC = 0x10000;
inline constexpr uint32_t PS_TYPE_MASK = 0xF0000;

inline constexpr uint32_t BS_SOLID = 0;
inline constexpr uint32_t BS_NULL = 1;
inline constexpr uint32_t BS_HATCHED = 2;
inline constexpr uint32_t BS_PATTERN = 3;
inline constexpr uint32_t BS_DIBPATTERN = 5;
inline constexpr uint32_t BS_DIBPATTERNPT = 6;

inline constexpr int HS_HORIZONTAL = 0;
inline constexpr int HS_VERTICAL = 1;
inline constexpr int HS_FDIAGONAL = 2;
inline constexpr int HS_BDIAGONAL = 3;
inline constexpr int HS_CROSS = 4;
inline constexpr int HS_DIAGCROSS = 5;

// Width in logical units; 0 draws one pixel wide.
HPEN CreatePen(uint32_t Style, int32_t Width, COLORREF Color);
// Extended pens: PS_GEOMETRIC with caps and joins, user dash lengths
// (logical units) for PS_USERSTYLE. Only solid and hatched brush styles
// give the pen its colour; others draw it solid in Color.
HPEN ExtCreatePen(uint32_t Style, uint32_t Width, uint32_t BrushStyle, COLORREF Color, std::span<const uint32_t> Dashes);
HBRUSH CreateSolidBrush(COLORREF Color);
HBRUSH CreateHatchBrush(int Hatch, COLORREF Color);
// A pattern from a packed DIB: header, colour table, then pixels (1, 4, 8,
// 16, 24 or 32 bits, BI_RGB or BI_BITFIELDS); nullptr when the bytes do
// not hold what the header says.
HBRUSH CreateDIBPatternBrushPt(const void* PackedDIB, size_t Size, uint32_t Usage);

inline constexpr int WHITE_BRUSH = 0;
inline constexpr int LTGRAY_BRUSH = 1;
inline constexpr int GRAY_BRUSH = 2;
inline constexpr int DKGRAY_BRUSH = 3;
inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int WHITE_PEN = 6;
inline constexpr int BLACK_PEN = 7;
inline constexpr int NULL_PEN = 8;
inline constexpr int OEM_FIXED_FONT = 10;
inline constexpr int ANSI_FIXED_FONT = 11;
inline constexpr int ANSI_VAR_FONT = 12;
inline constexpr int SYSTEM_FONT = 13;
inline constexpr int DEVICE_DEFAULT_FONT = 14;
inline constexpr int DEFAULT_PALETTE = 15;
inline constexpr int SYSTEM_FIXED_FONT = 16;
inline constexpr int DEFAULT_GUI_FONT = 17;
inline constexpr int DC_BRUSH = 18;
inline constexpr int DC_PEN = 19;
// nullptr for an index that is not a stock object.
HGDIOBJ GetStockObject(int Index);

HPEN SelectObject(HDC DC, HPEN Pen);
HBRUSH SelectObject(HDC DC, HBRUSH Brush);
bool DeleteObject(HPEN Pen);
bool DeleteObject(HBRUSH Brush);
// Any object kind (bitmap, pen, brush, font): the previous one of that
// kind, nullptr when the object is not live or not selectable.
HGDIOBJ SelectAnyObject(HDC DC, HGDIOBJ Object);
bool DeleteAnyObject(HGDIOBJ Object);

// ---- Drawing state
inline constexpr int R2_BLACK = 1;
inline constexpr int R2_NOP = 11;
inline constexpr int R2_NOT = 6;
inline constexpr int R2_COPYPEN = 13;
inline constexpr int R2_WHITE = 16;
int SetROP2(HDC DC, int Mode);

inline constexpr int ALTERNATE = 1;
inline constexpr int WINDING = 2;
int SetPolyFillMode(HDC DC, int Mode);

inline constexpr int AD_COUNTERCLOCKWISE = 1;
inline constexpr int AD_CLOCKWISE = 2;
int SetArcDirection(HDC DC, int Direction);
bool SetMiterLimit(HDC DC, float Limit, float* Old);

// ---- Mapping
inline constexpr int MM_TEXT = 1;
inline constexpr int MM_LOMETRIC = 2;
inline constexpr int MM_HIMETRIC = 3;
inline constexpr int MM_LOENGLISH = 4;
inline constexpr int MM_HIENGLISH = 5;
inline constexpr int MM_TWIPS = 6;
inline constexpr int MM_ISOTROPIC = 7;
inline constexpr int MM_ANISOTROPIC = 8;
// The fixed map modes use the context's resolution (96 pixels an inch
// unless SetDeviceResolution says otherwise).
int SetMapMode(HDC DC, int Mode);
int GetMapMode(HDC DC);
bool SetDeviceResolution(HDC DC, double DpiX, double DpiY);
bool SetWindowOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old);
bool SetWindowExtEx(HDC DC, int32_t X, int32_t Y, SIZE* Old);
bool SetViewportExtEx(HDC DC, int32_t X, int32_t Y, SIZE* Old);
bool OffsetWindowOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old);
bool OffsetViewportOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old);
bool ScaleWindowExtEx(HDC DC, int32_t XNum, int32_t XDenom, int32_t YNum, int32_t YDenom, SIZE* Old);
bool ScaleViewportExtEx(HDC DC, int32_t XNum, int32_t XDenom, int32_t YNum, int32_t YDenom, SIZE* Old);
// Logical to device through the whole mapping.
bool LPtoDP(HDC DC, POINT* Points, int Count);

// ---- Clipping (rectangles in logical units; regions as device rectangles)
inline constexpr int RGN_AND = 1;
inline constexpr int RGN_OR = 2;
inline constexpr int RGN_XOR = 3;
inline constexpr int RGN_DIFF = 4;
inline constexpr int RGN_COPY = 5;
int IntersectClipRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom);
int ExcludeClipRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom);
int OffsetClipRgn(HDC DC, int32_t X, int32_t Y);
// The union of Rects (device pixels) combined with the clip by Mode; an
// empty list with RGN_COPY removes the clip. A union (RGN_OR, RGN_XOR) that
// is not of rectangles alone lifts the clip rather than hide what it shows.
int SelectClipRects(HDC DC, std::span<const RECT> Rects, int Mode);
bool SelectClipPath(HDC DC, int Mode);

// ---- Lines and shapes
bool MoveToEx(HDC DC, int32_t X, int32_t Y, POINT* Old);
bool LineTo(HDC DC, int32_t X, int32_t Y);
bool Polyline(HDC DC, const POINT* Points, int Count);
bool PolylineTo(HDC DC, const POINT* Points, int Count);
bool Polygon(HDC DC, const POINT* Points, int Count);
bool PolyPolygon(HDC DC, const POINT* Points, const int* Counts, int Polygons);
bool PolyPolyline(HDC DC, const POINT* Points, const uint32_t* Counts, int Polylines);
// 3n + 1 points; PolyBezierTo starts at the current position (3n points).
bool PolyBezier(HDC DC, const POINT* Points, int Count);
bool PolyBezierTo(HDC DC, const POINT* Points, int Count);
bool Rectangle(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom);
bool RoundRect(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t Width, int32_t Height);
bool Ellipse(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom);
bool Arc(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart,
         int32_t XEnd, int32_t YEnd);
bool ArcTo(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart,
           int32_t XEnd, int32_t YEnd);
bool Chord(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart,
           int32_t XEnd, int32_t YEnd);
bool Pie(HDC DC, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, int32_t XStart, int32_t YStart,
         int32_t XEnd, int32_t YEnd);
bool AngleArc(HDC DC, int32_t X, int32_t Y, uint32_t Radius, float StartAngle, float SweepAngle);
// Fills with Brush (not the selected one), no outline.
bool FillRect(HDC DC, const RECT& Rect, HBRUSH Brush);
bool SetPixelV(HDC DC, int32_t X, int32_t Y, COLORREF Color);

// ---- Paths
bool BeginPath(HDC DC);
bool EndPath(HDC DC);
bool AbortPath(HDC DC);
bool CloseFigure(HDC DC);
bool FillPath(HDC DC);
bool StrokePath(HDC DC);
bool StrokeAndFillPath(HDC DC);
bool FlattenPath(HDC DC);
// Not available (cairo hands out no stroke outlines): false, the path kept.
bool WidenPath(HDC DC);

// ---- Bitmaps
// A packed-DIB source (header, colour table or masks, pixels: 1, 4, 8, 16,
// 24 or 32 bits, BI_RGB or BI_BITFIELDS; Bits separate from Info) stretched
// into the destination rectangle in logical units; negative sizes mirror.
// Rop SRCCOPY draws; other operations that only paint the destination
// (BLACKNESS, WHITENESS, PATCOPY, DSTINVERT) are honoured, the rest draw as
// SRCCOPY. The number of rows drawn, 0 on failure (a header or sizes the
// bytes do not hold).
int StretchDIBitsEx(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc,
                    int32_t wSrc, int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize,
                    uint32_t Usage, uint32_t Rop);
inline constexpr uint32_t BLACKNESS = 0x00000042;
inline constexpr uint32_t WHITENESS = 0x00FF0062;
inline constexpr uint32_t PATCOPY = 0x00F00021;
inline constexpr uint32_t DSTINVERT = 0x00550009;
// The same with the source's per-pixel alpha (AC_SRC_ALPHA: 32-bit
// premultiplied source) and a constant alpha.
bool AlphaBlendDIB(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc,
                   int32_t wSrc, int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize,
                   uint8_t ConstantAlpha, bool SourceAlpha);

}  // namespace gdi
