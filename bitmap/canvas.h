// The drawing canvas: lines, shapes, paths, gradients, hatches and text on
// a run-time canvas, either anti-aliased through the platform's drawing
// interface (gdiplus) with transparency, paths and transforms, or, when
// that is off, through the run-time canvas's own aliased calls.
//
// TBLPen and TBLBrush mirror a run-time pen and brush and keep a matching
// drawing-interface pen and brush; TBLCanvasTextStyling holds the border
// and fill of styled text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bitmap/fill_types.h"
#include "foundation/defs.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/graphics/graphics.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMetafile;

using vcl::TSize;

// The drawing-interface value passed is the ordinal - 1.
enum TBLCanvasSmoothingMode : uint8_t {
  blsmInvalid,
  blsmDefault,
  blsmBestPerformance,
  blsmBestRenderingQuality,
  blsmNone,
  blsmAntialias,
  blsmAntialias8x8
};
// The drawing-interface value passed is the ordinal - 1.
enum TBLCanvasInterpolationMode : uint8_t {
  bliiInvalid,
  bliiDefault,
  bliiLowQuality,
  bliiHighQuality,
  bliiBilinear,
  bliiBicubic,
  bliiNearestNeighbor,
  bliiHighQualityBilinear,
  bliiHighQualityBicubic
};
enum TBLTextRenderingHintMode : uint8_t {
  bltrTextRenderingHintSystemDefault,
  bltrTextRenderingHintSingleBitPerPixelGridFit,
  bltrTextRenderingHintSingleBitPerPixel,
  bltrTextRenderingHintAntiAliasGridFit,
  bltrTextRenderingHintAntiAlias,
  bltrTextRenderingHintClearTypeGridFit
};
enum TBLFillMode : uint8_t { blfmFillModeAlternate, blfmFillModeWinding };
enum TBLCanvasPenLineJoin : uint8_t { blljMiter, blljBevel, blljRound, blljMiterClipped };
// Passed as 0, 1, 2, 3, $10, $11, $12, $13, $14, $FF, $F0 (LineCapToGdiplus).
enum TBLCanvasPenLineCap : uint8_t {
  bllcFlat,
  bllcSquare,
  bllcRound,
  bllcTriangle,
  bllcNoAnchor,
  bllcSquareAnchor,
  bllcRoundAnchor,
  bllcDiamondAnchor,
  bllcArrowAnchor,
  bllcCustom,
  bllcAnchorMask
};
enum TBLCanvasCompositingMode : uint8_t { blCompositingModeSourceOver, blCompositingModeSourceCopy };
enum TBLCanvasCompositingQuality : uint8_t {
  blCompositingQualityDefault,
  blCompositingQualityHighSpeed,
  blCompositingQualityHighQuality,
  blCompositingQualityGammaCorrected,
  blCompositingQualityAssumeLinear
};
// Directions of a two-colour gradient (see TBLBrush::SetGradient).
enum TBLGDIPlusGradient : uint8_t {
  gpgNone,
  gpgHorizontal,
  gpgVertical,
  gpgHorzCenter,
  gpgVertCenter,
  gpgDiagonal,
  gpgDiagonal2,
  gpgDiagCenter,
  gpgDiagCenter2,
  gpgLeft,
  gpgRight,
  gpgTop,
  gpgBottom,
  gpgTopLeft,
  gpgTopRight,
  gpgBottomLeft,
  gpgBottomRight
};
// Horizontal text alignment; justify draws as left.
enum TBLAlignment : uint8_t { bljLeft, bljRight, bljCenter, bljJustify };

struct TBLGPPointF {
  float X = 0;
  float Y = 0;
  constexpr bool operator==(const TBLGPPointF&) const = default;
};

// ---- Small conversions

// 0xAARRGGBB of Color (system colours resolved); clNone ($1FFFFFFF) is
// $00FFFFFF whatever Alpha says.
gdiplus::ARGB ColorToARGB(TColor Color, uint8_t Alpha);
gdiplus::GpLineCap LineCapToGdiplus(TBLCanvasPenLineCap Cap);
std::vector<TBLGPPointF> DPointsToGPPoints(std::span<const TDPoint> Points);
std::vector<TDPoint> GPPointsToDPoints(std::span<const TBLGPPointF> Points);
// The line-style codes of the view's line drawing: 1 psDash, 2 psDot,
// 3 psDashDot, 4 psDashDotDot, 5 psAlternate, 6 psUserStyle, else psSolid.
vcl::TPenStyle LineStyleToPenStyle(int32_t Code);
// Whether the settings let the drawing interface be used (true before
// the settings exist).
bool GdiPlusAllowed();

// ---- Pen

class TBLPen {
public:
  // Pen: the run-time pen mirrored (not owned), or nullptr. UseGDIPlus:
  // keep a drawing-interface pen (raises "Error creating GDI+ object
  // (#21002)" when it cannot be made).
  TBLPen(vcl::TPen* Pen, bool UseGDIPlus);
  ~TBLPen();
  TBLPen(const TBLPen&) = delete;
  TBLPen& operator=(const TBLPen&) = delete;

  TColor Color() const { return fColor; }
  void SetColor(TColor Value);
  // Alpha 0..255; 255 opaque.
  uint8_t Transparency() const { return fTransparency; }
  void SetTransparency(uint8_t Value);
  // Pixels; the run-time pen gets Trunc(Width).
  float Width() const { return fWidth; }
  void SetWidth(float Value);
  // Always re-applied, except a repeated psSolid.
  vcl::TPenStyle Style() const { return fStyle; }
  void SetStyle(vcl::TPenStyle Value);
  // Forwarded to the run-time pen only.
  vcl::TPenMode Mode() const { return fMode; }
  void SetMode(vcl::TPenMode Value);
  TBLCanvasPenLineJoin LineJoin() const { return fLineJoin; }
  void SetLineJoin(TBLCanvasPenLineJoin Value);
  TBLCanvasPenLineCap LineStartCap() const { return fLineStartCap; }
  void SetLineStartCap(TBLCanvasPenLineCap Value);
  TBLCanvasPenLineCap LineEndCap() const { return fLineEndCap; }
  void SetLineEndCap(TBLCanvasPenLineCap Value);

  vcl::TPen* VclPen() const { return fPen; }
  // The drawing-interface pen; nullptr without one.
  gdiplus::GpPen* GHandle() const { return fGHandle; }

private:
  void CreateGPPen();
  void ApplyStyle();
  uint8_t EffectiveAlpha() const;

  vcl::TPen* fPen;
  bool fUseGDIPlus;
  gdiplus::GpPen* fGHandle = nullptr;
  TColor fColor = 0xFFFFFF;
  uint8_t fTransparency = 255;
  float fWidth = 1;
  vcl::TPenStyle fStyle = vcl::psSolid;
  vcl::TPenMode fMode = vcl::pmCopy;
  TBLCanvasPenLineJoin fLineJoin = blljMiter;
  TBLCanvasPenLineCap fLineStartCap = bllcFlat;
  TBLCanvasPenLineCap fLineEndCap = bllcFlat;
};

// ---- Brush

class TBLBrush {
public:
  // Brush: the run-time brush mirrored (not owned), or nullptr. With
  // UseGDIPlus every change rebuilds the drawing-interface brush (21003
  // gradient, 21004 solid, 21005 hatch when it cannot be made).
  TBLBrush(vcl::TBrush* Brush, bool UseGDIPlus);
  ~TBLBrush();
  TBLBrush(const TBLBrush&) = delete;
  TBLBrush& operator=(const TBLBrush&) = delete;

  TColor Color() const { return fColor; }
  void SetColor(TColor Value);
  uint8_t Transparency() const { return fTransparency; }
  void SetTransparency(uint8_t Value);
  // The hatch gaps and the gradient's second colour.
  TColor BackColor() const { return fBackColor; }
  void SetBackColor(TColor Value);
  uint8_t BackTransparency() const { return fBackTransparency; }
  void SetBackTransparency(uint8_t Value);
  vcl::TBrushStyle Style() const { return fStyle; }
  void SetStyle(vcl::TBrushStyle Value);
  TBLFillMode FillMode() const { return fFillMode; }
  void SetFillMode(TBLFillMode Value) { fFillMode = Value; }
  // A gradient is set while GradPoint2 has a coordinate above 0.
  TBLGPPointF GradPoint1() const { return fGradPoint1; }
  TBLGPPointF GradPoint2() const { return fGradPoint2; }
  void SetGradPoints(TBLGPPointF P1, TBLGPPointF P2);
  // The gradient points of Dir over Rect (table of directions; gpgNone
  // over an empty rectangle clears the gradient).
  void SetGradient(TBLGDIPlusGradient Dir, const TRect& Rect);
  void SetGradient(TBLGDIPlusGradient Dir, int32_t Width, int32_t Height);
  // Forwarded to the run-time brush.
  vcl::TBitmap* Bitmap() const;
  void SetBitmap(vcl::TBitmap* Value);

  vcl::TBrush* VclBrush() const { return fBrush; }
  gdiplus::GpBrush* GHandle() const { return fGHandle; }

private:
  void Rebuild();
  bool HasGradient() const { return fGradPoint2.X > 0 || fGradPoint2.Y > 0; }

  vcl::TBrush* fBrush;
  bool fUseGDIPlus;
  gdiplus::GpBrush* fGHandle = nullptr;
  vcl::TBitmap* fBitmap = nullptr;
  TColor fColor = 0xFFFFFF;
  uint8_t fTransparency = 255;
  TColor fBackColor = 0;
  uint8_t fBackTransparency = 0;
  vcl::TBrushStyle fStyle = vcl::bsSolid;
  TBLGPPointF fGradPoint1;
  TBLGPPointF fGradPoint2;
  TBLFillMode fFillMode = blfmFillModeAlternate;
};

// The gradient points of Dir over Rect, as SetGradient sets them.
void GradientPoints(TBLGDIPlusGradient Dir, const TRect& Rect, TBLGPPointF& P1, TBLGPPointF& P2);

// ---- Text styling

class TBLCanvasTextStyling {
public:
  int32_t BorderWidth() const { return fBorderWidth; }
  // Calls OnSizeChange when the value changes.
  void SetBorderWidth(int32_t Value);
  TColor BorderColor = 0;
  TBLCanvasPenLineJoin BorderLineJoin = blljMiter;
  uint8_t FillTransparency1 = 255;
  uint8_t FillTransparency2 = 255;
  TColor FillColor2 = 255;
  TBLGDIPlusGradient FillGradient = gpgNone;
  std::function<void(TBLCanvasTextStyling*)> OnSizeChange;

  // Back to the defaults above (BorderWidth 0).
  void Reset();
  // Copies the settings, BorderWidth last through its setter.
  void Assign(const TBLCanvasTextStyling& Source);

private:
  int32_t fBorderWidth = 0;
};

// ---- Canvas

class TBLCanvas {
public:
  // Canvas: drawn on, not owned. UseGDIPlus (and the settings) choose the
  // anti-aliased road, which takes a reference on the drawing interface.
  // Bitmap: the run-time bitmap selected into Canvas; given, a 32-bit
  // bitmap's fourth byte is composed as straight alpha; nullptr draws
  // opaque RGB and leaves that byte alone. Raises "Error creating GDI+
  // object (#21001)" when the graphics cannot be made.
  TBLCanvas(vcl::TCanvas* Canvas, bool AntiAlias, bool UseGDIPlus, vcl::TBitmap* Bitmap = nullptr);
  // Calls OnDestroy first.
  ~TBLCanvas();
  TBLCanvas(const TBLCanvas&) = delete;
  TBLCanvas& operator=(const TBLCanvas&) = delete;

  TBLPen* Pen() const { return fPen.get(); }
  TBLBrush* Brush() const { return fBrush.get(); }
  TBLCanvasTextStyling* TextStyling() const { return fTextStyling.get(); }
  vcl::TFont* Font() const { return fCanvas->Font(); }
  // The run-time canvas's context.
  gdi::HDC Handle() const { return fCanvas->Handle(); }
  vcl::TCanvas* Canvas() const { return fCanvas; }
  bool UseGDIPlus() const { return fUseGDIPlus; }
  gdiplus::GpGraphics* Graphics() const { return fGraphics; }

  TBLCanvasSmoothingMode SmoothingMode() const { return fSmoothingMode; }
  void SetSmoothingMode(TBLCanvasSmoothingMode Value);
  TBLCanvasInterpolationMode InterpolationMode() const { return fInterpolationMode; }
  void SetInterpolationMode(TBLCanvasInterpolationMode Value);
  TBLTextRenderingHintMode TextRendering() const { return fTextRendering; }
  void SetTextRendering(TBLTextRenderingHintMode Value);
  bool TypographicDrawText() const { return fTypographicDrawText; }
  void SetTypographicDrawText(bool Value) { fTypographicDrawText = Value; }
  // Alpha of plain text; 255.
  uint8_t FontTransparency() const { return fFontTransparency; }
  void SetFontTransparency(uint8_t Value) { fFontTransparency = Value; }
  void SetCompositingMode(TBLCanvasCompositingMode Mode, TBLCanvasCompositingQuality Quality);
  void SetClipRect(const TRect& r);
  void Flush();

  // The bitmap that owns this canvas, if any; not owned.
  TBLBitmap* Owner() const { return fOwner; }
  void SetOwner(TBLBitmap* Value) { fOwner = Value; }
  std::function<void(TBLCanvas*)> OnDestroy;
  // A region copy the canvas draws on, freed with the canvas after
  // OnDestroy ran (which may write it back).
  TBLBitmap* ROIBitmap() const { return fROIBitmap.get(); }
  void SetROIBitmap(std::unique_ptr<TBLBitmap> Value);

  // ---- Lines and shapes
  TPoint PenPos() const;
  void MoveTo(int32_t X, int32_t Y);
  void LineTo(int32_t X, int32_t Y);
  void DrawLine(double X1, double Y1, double X2, double Y2);
  void FillRect(const TRect& Rect);
  void FillRect(const TRect& Rect, TColor Color);
  // Fill, then outline.
  void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  void Rectangle(const TRect& Rect);
  // clNone for PenColor or BrushColor leaves that part out; nothing when
  // both are out.
  void RectangleEx(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TColor PenColor, int32_t PenWidth,
                   int32_t PenTransparency, TColor BrushColor, int32_t BrushTransparency);
  void Ellipse(float X1, float Y1, float X2, float Y2);
  void Ellipse(const TRect& Rect);
  void Ellipse(const TDRect& Rect);
  void RoundRect(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3);
  // Bounding box (X1, Y1)-(X2, Y2), counter-clockwise from the radial
  // through (X3, Y3) to the one through (X4, Y4).
  void Pie(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4);
  void Arc(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4);
  // Angles in degrees, clockwise. Needs the drawing interface.
  void Pie(int32_t X, int32_t Y, int32_t Width, int32_t Height, double StartAngle, double SweepAngle);
  // The circle arc of radius |Radius| through both points; nothing when
  // they lie farther apart than the diameter. Needs the drawing interface.
  void Arc(double X1, double Y1, double X2, double Y2, double Radius, bool Invert);
  // plim grows by the circle's box; CalcOnly draws nothing.
  void Arc(double X1, double Y1, double X2, double Y2, double Radius, bool Invert, TRect& plim, bool CalcOnly);
  void Polygon(std::span<const TPoint> Points);
  // Raises "Invalid polygon array" without the drawing interface when
  // PointCount is not the number of points given.
  void Polygon(std::span<const TPoint> Points, int32_t PointCount);
  void Polyline(std::span<const TPoint> Points);
  void Polyline(std::span<const TPoint> Points, int32_t PointCount);
  // Runs separated by marker points; a run ending at a 1048558 marker is
  // closed.
  void PolygonD(std::span<const TDPoint> Points);
  void PolylineD(std::span<const TDPoint> Points, bool PolylineClosed);
  // The outline of Shape fitted to the box, drawn closed like PolygonD.
  void DrawShape(const TRect& Rect, TBLShape Shape);
  void DrawShape(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TBLShape Shape);
  // The shape fitted to (X, Y, W, H) with the given border and fill;
  // answers its bounds. CalculateOnly draws nothing.
  TRect AdvancedDrawShape(int32_t X, int32_t Y, int32_t W, int32_t H, TBLShape Shape, int32_t ShapeModifier,
                          int32_t ShapeAngle, TColor BorderColor, int32_t BorderWidth, double BorderOpacity,
                          TColor FillColor, TColor FillColor2, TBLGDIPlusGradient FillGradient, double FillOpacity,
                          bool UsePreferedAR, bool AntiAlias, bool CalculateOnly);
  // A circular arc from (X1, Y1) to (X2, Y2) bulging by Curve pixels
  // (CurvedLineArc). Needs the drawing interface.
  void DrawCurvedLine(double X1, double Y1, double X2, double Y2, double Curve);
  void DrawCurvedLine(double X1, double Y1, double X2, double Y2, double Curve, TRect& plim, bool CalcOnly);
  // Fills, then outlines (the pen when not psClear and its alpha above 0,
  // the brush when not bsClear and its alpha above 0). Needs the drawing
  // interface.
  void DrawLinesPath(std::span<const TDPoint> Points, bool ClosePath);
  // Each point joins the previous one by its format's action.
  void DrawLinesPath(std::span<const TDPoint> Points, std::span<const TBLPointFormat> PointFormats,
                     int32_t PointCount);
  void GradientFillRect(const TRect& aRect, TBLGDIPlusGradient Dir);
  void GradientFillRect(const TRect& aRect, TColor FromColor, TColor ToColor, TBLGDIPlusGradient Dir);

  // ---- Images and transforms
  // True when the metafile was drawn.
  bool Draw(TBLMetafile* Metafile, int32_t x, int32_t y, int32_t width, int32_t height);
  // At (x, y) in its own size when width or height is below 1, else
  // stretched. False when the image cannot be made. Need the drawing
  // interface.
  bool DrawImage(const std::string& Filename, int32_t x, int32_t y, int32_t width, int32_t height);
  bool DrawImage(vcl::TStream& Stream, int32_t x, int32_t y, int32_t width, int32_t height);
  bool DrawImage(vcl::TBitmap* ABitmap, int32_t x, int32_t y, int32_t width, int32_t height);
  gdiplus::GpMatrix* CreateMatrix(double m11, double m12, double m21, double m22, double dx, double dy);
  void MatrixTransform(gdiplus::GpMatrix* Matrix);
  void DeleteMatrix(gdiplus::GpMatrix* Matrix);
  // Degrees, clockwise.
  void Rotate(double Angle);
  // The drawing-interface transform with it, the context's viewport origin
  // (by Trunc) without: never both.
  void Translate(double dx, double dy);
  void ResetTransform();

  // ---- Text (the canvas font)
  void TextOut(int32_t X, int32_t Y, const std::string& Text);
  // Angle in degrees, clockwise (as Rotate turns).
  void DrawText(const std::string& Text, int32_t X, int32_t Y, TBLAlignment Alignment, int32_t Angle);
  void DrawText(const std::string& Text, const TRect& BoundingRect, TBLAlignment Alignment);
  void DrawText(const std::string& Text, const TRect& BoundingRect, int32_t Angle, TBLAlignment Alignment);
  void TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text);
  // Whole pixels (Ceil); " " measures as "-".
  TSize MeasureText(const std::string& Text, int32_t Angle);
  TSize MeasureText(const std::string& Text, const TRect& BoundingRect, int32_t Angle);
  int32_t TextWidth(const std::string& Text);
  int32_t TextHeight(const std::string& Text);
  TSize TextExtent(const std::string& Text);
  // Always through the run-time canvas's context.
  int32_t GDITextWidth(const std::string& Text);
  int32_t GDITextHeight(const std::string& Text);
  TSize GDITextExtent(const std::string& Text);
  void GDITextOut(int32_t X, int32_t Y, const std::string& Text);
  void GDITextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text);

private:
  void RequireGDIPlus() const;
  void FillThenOutlineRect(float X, float Y, float W, float H);
  void DrawDRun(std::span<const TDPoint> Run, bool Closed);
  void DrawPath(gdiplus::GpPath* Path);
  bool HasStyledText() const;
  TSize MeasureTextIn(const std::string& Text, float X, float Y, float W, float H, TBLAlignment Alignment);
  void DrawTextIn(const std::string& Text, float X, float Y, float W, float H, TBLAlignment Alignment);
  void DrawRotatedText(const std::string& Text, const TRect& Box, int32_t Angle, TBLAlignment Alignment);
  gdiplus::GpPath* NewTextPath(const std::string& Text, float X, float Y, float W, float H, TBLAlignment Alignment);

  vcl::TCanvas* fCanvas;
  bool fUseGDIPlus = false;
  gdiplus::GpGraphics* fGraphics = nullptr;
  gdi::HDC fCanvasHandle = nullptr;
  int32_t fSavedDC = 0;
  std::unique_ptr<TBLPen> fPen;
  std::unique_ptr<TBLBrush> fBrush;
  std::unique_ptr<TBLCanvasTextStyling> fTextStyling;
  TPoint fPenPos;
  TBLCanvasSmoothingMode fSmoothingMode = blsmInvalid;
  TBLCanvasInterpolationMode fInterpolationMode = bliiInvalid;
  TBLTextRenderingHintMode fTextRendering = bltrTextRenderingHintSystemDefault;
  bool fTypographicDrawText = true;
  uint8_t fFontTransparency = 255;
  gdiplus::GpImage* fImage = nullptr;
  TBLBitmap* fOwner = nullptr;
  std::unique_ptr<TBLBitmap> fROIBitmap;
  // Reused by the integer point calls, so a polygon allocates nothing.
  std::vector<gdiplus::GpPoint> fPointBuf;
  std::vector<gdiplus::GpPointF> fPointFBuf;
};

// ---- Geometry the canvas uses, open for tests

// Ellipse bounds adjusted for a pen of PenWidth so a thin ellipse's
// outline stays visible (a width of 1 leaves them as they are).
void AdjustEllipseBounds(float& L, float& T, float& R, float& B, float PenWidth);
// The rule of DrawCurvedLine: the circular arc from P1 to P2 whose
// sagitta (greatest distance from the chord) is |Curve| pixels, bulging to
// the left of P1 -> P2 as seen on a y-down screen for a positive Curve and
// to the right for a negative one. StartAngle is the direction from the
// circle's centre to P1 and Sweep the signed turn from there to P2, both
// in degrees counter-clockwise (as PointOnEllipse counts them). False
// (Radius 0) for Curve 0 or equal points.
bool CurvedLineArc(double X1, double Y1, double X2, double Y2, double Curve, double& StartAngle, double& Radius,
                   double& Sweep);
// The box of a path of the second DrawLinesPath form without drawing it:
// points, cubic control points (of quadratic curves too) and arc boxes.
// Raises "Invalid Path" for no points.
TDRect GetLinesPathBounds(std::span<const TDPoint> Points, std::span<const TBLPointFormat> PointFormats,
                          int32_t PointCount);
// The outline of Shape fitted to (Left, Top, Width, Height); answers the
// number of points written into Points. Implemented with the shape kinds.
int32_t BuildShapeOutline(TBLShape Shape, int32_t Left, int32_t Top, int32_t Width, int32_t Height,
                          int32_t ShapeModifier, double AspectRatio, int32_t Angle, std::vector<TDPoint>& Points);

// Creates a drawing-interface canvas on Canvas, measures " " and frees
// it, ignoring every error: the first text drawn later is then quick.
void WarmUpCanvas(vcl::TCanvas* Canvas);

}  // namespace bl
