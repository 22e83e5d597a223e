// The drawing canvas: construction, modes, transforms, plain shapes and
// images.
#include "bitmap/canvas.h"

#include <algorithm>
#include <cmath>

#include "bitmap/bitmap.h"
#include "bitmap/canvas_internal.h"
#include "bitmap/metafile.h"
#include "foundation/colors.h"
#include "foundation/geometry.h"

namespace bl {

using namespace canvas_detail;

// Picks one of two drawing routes for the canvas's whole life: GDI+ through fGraphics, or the
// plain calls of fCanvas. Later methods branch on fUseGDIPlus. The destructor does not run when a
// constructor throws, so the failure paths here undo by hand whatever was already set up.
TBLCanvas::TBLCanvas(vcl::TCanvas* Canvas, bool AntiAlias, bool UseGDIPlus, vcl::TBitmap* Bitmap)
    : fCanvas(Canvas) {
  if (fCanvas == nullptr) throw EBLException(ErrorCodeToMessage(8, 21001));
  // Asking for GDI+ where it is not allowed is no error: the canvas quietly takes the plain route,
  // and methods that need GDI+ throw when they are called.
  fUseGDIPlus = UseGDIPlus && GdiPlusAllowed();
  if (fUseGDIPlus) {
    LoadGdiPlus();
    // An interface that would not start cannot give graphics: say so
    // before the pen and brush fail for the same reason.
    if (!GdiPlusStarted()) {
      // Pairs with the LoadGdiPlus just above; this exit lies before the try block, so the catch
      // below would not do it.
      UnloadGdiPlus(false);
      throw EBLException(ErrorCodeToMessage(8, 21001));
    }
  }
  try {
    fPen = std::make_unique<TBLPen>(fCanvas->Pen(), fUseGDIPlus);
    fBrush = std::make_unique<TBLBrush>(fCanvas->Brush(), fUseGDIPlus);
    fTextStyling = std::make_unique<TBLCanvasTextStyling>();
    if (fUseGDIPlus) {
      // The handle is kept in a member because RestoreDC must later be given the same device
      // context that SaveDC saw.
      fCanvasHandle = fCanvas->Handle();
      // SaveDC returns 0 on failure, which is why the saved state is restored under a test for a
      // value above 0.
      fSavedDC = gdi::SaveDC(fCanvasHandle);
      gdiplus::GpGraphics* g = nullptr;
      const gdiplus::GpStatus st = Bitmap != nullptr
                                       ? gdiplus::GdipCreateFromHDC2(fCanvasHandle, Bitmap->Handle(), &g)
                                       : gdiplus::GdipCreateFromHDC(fCanvasHandle, &g);
      if (st != gdiplus::Ok || g == nullptr) {
        fPen.reset();
        fBrush.reset();
        throw EBLException(ErrorCodeToMessage(8, 21001));
      }
      fGraphics = g;
    }
  } catch (...) {
    // Pen and brush go first because they hold GDI+ objects, which must be released before GDI+ is
    // unloaded.
    fPen.reset();
    fBrush.reset();
    if (fUseGDIPlus) {
      if (fSavedDC > 0) gdi::RestoreDC(fCanvasHandle, fSavedDC);
      UnloadGdiPlus(false);
    }
    throw;
  }
  // The modes are set last because on the GDI+ route the setters pass their value straight to
  // fGraphics, which must exist by then.
  if (AntiAlias) {
    SetSmoothingMode(blsmBestRenderingQuality);
    SetTextRendering(bltrTextRenderingHintAntiAlias);
  } else {
    SetSmoothingMode(blsmBestPerformance);
    SetTextRendering(bltrTextRenderingHintSystemDefault);
  }
}

// Tears down in dependency order: the handler first, then pen and brush, then image and graphics,
// then the device context's saved state, and GDI+ itself last.
TBLCanvas::~TBLCanvas() {
  // The handler runs while pen, brush and graphics are still alive, so it can still use the canvas
  // it is given. An exception leaving a destructor would end the program, hence the catch.
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      // A destructor cannot report it; the canvas still goes.
    }
  }
  fBrush.reset();
  fPen.reset();
  fTextStyling.reset();
  if (fUseGDIPlus) {
    if (fImage != nullptr) gdiplus::GdipDisposeImage(fImage);
    if (fGraphics != nullptr) gdiplus::GdipDeleteGraphics(fGraphics);
    // Restored after the graphics object is deleted, since that object works on this device
    // context until then.
    if (fSavedDC > 0) gdi::RestoreDC(fCanvasHandle, fSavedDC);
    UnloadGdiPlus(false);
  }
}

// Takes ownership; a bitmap set earlier is destroyed here, so pointers to it become invalid.
// Passing null just drops it.
void TBLCanvas::SetROIBitmap(std::unique_ptr<TBLBitmap> Value) { fROIBitmap = std::move(Value); }

// Gate for methods that have no counterpart on the plain route. Some other setters, such as
// SetClipRect, return silently instead.
void TBLCanvas::RequireGDIPlus() const {
  if (!fUseGDIPlus) throw EBLException("Method requires GDI+");
}

// ---- Modes

void TBLCanvas::SetSmoothingMode(TBLCanvasSmoothingMode Value) {
  // An unchanged value skips the GDI+ call, so a mode changed directly on the graphics object,
  // behind this method's back, is not set again.
  if (Value == fSmoothingMode) return;
  // The value is remembered on both routes, though it affects drawing only with GDI+. The
  // enumeration sits one above the GDI+ one, so 1 here is passed as 0 there.
  fSmoothingMode = Value;
  if (fUseGDIPlus)
    gdiplus::GdipSetSmoothingMode(fGraphics, static_cast<gdiplus::GpSmoothingMode>(static_cast<int32_t>(Value) - 1));
}

// Works like SetSmoothingMode, with the same early exit and the same shift by one.
void TBLCanvas::SetInterpolationMode(TBLCanvasInterpolationMode Value) {
  if (Value == fInterpolationMode) return;
  fInterpolationMode = Value;
  if (fUseGDIPlus)
    gdiplus::GdipSetInterpolationMode(fGraphics,
                                      static_cast<gdiplus::GpInterpolationMode>(static_cast<int32_t>(Value) - 1));
}

// Unlike the two setters above, this passes the value unshifted and has no early exit, so
// repeating a value sends it to GDI+ again.
void TBLCanvas::SetTextRendering(TBLTextRenderingHintMode Value) {
  fTextRendering = Value;
  if (fUseGDIPlus) gdiplus::GdipSetTextRenderingHint(fGraphics, static_cast<gdiplus::GpTextRenderingHint>(Value));
}

// Does nothing on the plain route. Nothing is stored either, so the settings live in the graphics
// object alone.
void TBLCanvas::SetCompositingMode(TBLCanvasCompositingMode Mode, TBLCanvasCompositingQuality Quality) {
  if (!fUseGDIPlus) return;
  gdiplus::GdipSetCompositingMode(fGraphics, static_cast<gdiplus::GpCompositingMode>(Mode));
  gdiplus::GdipSetCompositingQuality(fGraphics, static_cast<gdiplus::GpCompositingQuality>(Quality));
}

// Replaces the current clip rather than intersecting with it. Right and Bottom are exclusive: Left
// 10 and Right 20 clip to a width of 10. The differences are taken in 64 bits, so extreme
// coordinates cannot overflow.
void TBLCanvas::SetClipRect(const TRect& r) {
  if (!fUseGDIPlus) return;
  gdiplus::GdipSetClipRect(fGraphics, static_cast<float>(r.Left), static_cast<float>(r.Top),
                           static_cast<float>(int64_t{r.Right} - r.Left), static_cast<float>(int64_t{r.Bottom} - r.Top),
                           gdiplus::CombineModeReplace);
}

// Waits until GDI+ has finished its pending drawing. Call it before reading the pixels or drawing
// on the same device context by other means, or the results may be out of order.
void TBLCanvas::Flush() {
  if (fUseGDIPlus) gdiplus::GdipFlush(fGraphics, gdiplus::FlushIntentionSync);
}

// ---- Lines

TPoint TBLCanvas::PenPos() const { return fUseGDIPlus ? fPenPos : fCanvas->PenPos(); }

// GDI+ has no current position, so fPenPos stands in for it on that route; the plain route leaves
// it to fCanvas. PenPos reads from the same place.
void TBLCanvas::MoveTo(int32_t X, int32_t Y) {
  if (fUseGDIPlus)
    fPenPos = TPoint{X, Y};
  else
    fCanvas->MoveTo(X, Y);
}

void TBLCanvas::LineTo(int32_t X, int32_t Y) {
  if (!fUseGDIPlus) {
    fCanvas->LineTo(X, Y);
    return;
  }
  gdiplus::GdipDrawLine(fGraphics, fPen->GHandle(), static_cast<float>(fPenPos.X), static_cast<float>(fPenPos.Y),
                        static_cast<float>(X), static_cast<float>(Y));
  // The end becomes the start of the next LineTo, so a chain of calls draws a connected line.
  fPenPos = TPoint{X, Y};
}

// Leaves the pen position alone on both routes, unlike LineTo.
void TBLCanvas::DrawLine(double X1, double Y1, double X2, double Y2) {
  if (!fUseGDIPlus) {
    // A two-point polygon runs to the second point and back, so both end pixels are drawn, where a
    // plain LineTo leaves out the last one. Fractions are cut off here, while GDI+ keeps them.
    const TPoint pts[2] = {TPoint{TruncInt(X1), TruncInt(Y1)}, TPoint{TruncInt(X2), TruncInt(Y2)}};
    fCanvas->Polygon(pts);
    return;
  }
  gdiplus::GdipDrawLine(fGraphics, fPen->GHandle(), static_cast<float>(X1), static_cast<float>(Y1),
                        static_cast<float>(X2), static_cast<float>(Y2));
}

// ---- Rectangles

namespace {

// Width and height as the interface's rectangles take them: one less
// than the integer bounds' difference.
float SpanMinusOne(int32_t A, int32_t B) { return static_cast<float>(int64_t{B} - A - 1); }

}  // namespace

void TBLCanvas::FillRect(const TRect& Rect) {
  if (!fUseGDIPlus) {
    fCanvas->FillRect(Rect);
    return;
  }
  int32_t x1 = Rect.Left, y1 = Rect.Top, x2 = Rect.Right, y2 = Rect.Bottom;
  // Sorts the corners so that a rectangle given backwards does not yield a negative width or
  // height.
  OrderCoords(x1, y1, x2, y2);
  gdiplus::GdipFillRectangle(fGraphics, fBrush->GHandle(), static_cast<float>(x1), static_cast<float>(y1),
                             SpanMinusOne(x1, x2), SpanMinusOne(y1, y2));
}

// Borrows the brush for one solid fill and then puts its colour and style back. The brush's
// transparency is not touched, so it still applies to this fill.
void TBLCanvas::FillRect(const TRect& Rect, TColor Color) {
  const TColor oldColor = fBrush->Color();
  const vcl::TBrushStyle oldStyle = fBrush->Style();
  fBrush->SetStyle(vcl::bsSolid);
  fBrush->SetColor(Color);
  FillRect(Rect);
  fBrush->SetColor(oldColor);
  fBrush->SetStyle(oldStyle);
}

// Fills first so that the outline stays on top. Uses fGraphics without a test, so callers must
// already be on the GDI+ route.
void TBLCanvas::FillThenOutlineRect(float X, float Y, float W, float H) {
  if (fBrush->Style() != vcl::bsClear) gdiplus::GdipFillRectangle(fGraphics, fBrush->GHandle(), X, Y, W, H);
  if (fPen->Width() > 0) gdiplus::GdipDrawRectangle(fGraphics, fPen->GHandle(), X, Y, W, H);
}

void TBLCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  if (!fUseGDIPlus) {
    fCanvas->Rectangle(X1, Y1, X2, Y2);
    return;
  }
  OrderCoords(X1, Y1, X2, Y2);
  // GDI+ draws the outline through both the start and start + width, so the span is one less: X1
  // 10 and X2 20 give a width of 9, and the right edge falls on pixel 19, inside the exclusive
  // bound.
  FillThenOutlineRect(static_cast<float>(X1), static_cast<float>(Y1), SpanMinusOne(X1, X2), SpanMinusOne(Y1, Y2));
}

void TBLCanvas::Rectangle(const TRect& Rect) { Rectangle(Rect.Left, Rect.Top, Rect.Right, Rect.Bottom); }

// Sets up pen and brush for one rectangle and leaves them that way: colours, styles, width and
// transparencies stay changed for later drawing.
void TBLCanvas::RectangleEx(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TColor PenColor, int32_t PenWidth,
                            int32_t PenTransparency, TColor BrushColor, int32_t BrushTransparency) {
  // Nothing would show without an outline and without a fill, so pen and brush are left as they
  // were.
  if ((PenWidth <= 0 || PenColor == vcl::clNone) && BrushColor == vcl::clNone) return;
  if (PenColor == vcl::clNone) {
    fPen->SetStyle(vcl::psClear);
  } else {
    fPen->SetColor(PenColor);
    fPen->SetStyle(vcl::psSolid);
  }
  fPen->SetWidth(static_cast<float>(PenWidth));
  // Clamped before narrowing; otherwise 256 would wrap to 0 and turn into the opposite extreme.
  fPen->SetTransparency(static_cast<uint8_t>(std::clamp(PenTransparency, 0, 255)));
  if (BrushColor == vcl::clNone) {
    fBrush->SetStyle(vcl::bsClear);
  } else {
    fBrush->SetColor(BrushColor);
    fBrush->SetStyle(vcl::bsSolid);
  }
  fBrush->SetTransparency(static_cast<uint8_t>(std::clamp(BrushTransparency, 0, 255)));
  Rectangle(X1, Y1, X2, Y2);
}

// ---- Ellipses and round rectangles

void AdjustEllipseBounds(float& L, float& T, float& R, float& B, float PenWidth) {
  if (PenWidth == 1) return;
  // Half the pen width, rounded to a whole number. The steps below compare box sizes with it,
  // because a box smaller than the pen leaves no room for the stroke.
  const float h = static_cast<float>(RoundInt(PenWidth / 2));
  if (L > R) L = L + h;
  // Widens a box too narrow for the pen. With a pen of 6, h is 3; L 10 and R 12 give 1 <= 3, so R
  // becomes 13.
  if (L <= R && R - L - 1 <= h) R = L + h;
  if (L > R && L - R - 1 <= h) R = L - h;
  if (T > B) T = T + h;
  if (T <= B && B - T - 1 <= h) B = T + h;
  if (T > B && T - B - 1 <= h) B = T - h;
  // Catches the boxes just widened and extends them to the other side too: with L 10, R 13 and h
  // 3, L becomes 7, so the box is now 6 wide.
  if (L == R - h) L = L - h;
  if (T == B - h) T = T - h;
  if (R == L) {
    L = L - (h + 1);
    B = B - (h + 1);
  }
  if (B == T) {
    T = T - (h + 1);
    B = B - (h + 1);
  }
  if (L > R) {
    L = L - h;
    R = R - (h - 1);
  }
}

void TBLCanvas::Ellipse(float X1, float Y1, float X2, float Y2) {
  if (!fUseGDIPlus) {
    fCanvas->Ellipse(RoundInt(X1), RoundInt(Y1), RoundInt(X2), RoundInt(Y2));
    return;
  }
  // The bounds are by-value parameters, so the adjustment stays local to this call. It must come
  // before the width and height are taken from them.
  AdjustEllipseBounds(X1, Y1, X2, Y2, fPen->Width());
  const float w = X2 - X1 - 1, h = Y2 - Y1 - 1;
  if (fBrush->Style() != vcl::bsClear) gdiplus::GdipFillEllipse(fGraphics, fBrush->GHandle(), X1, Y1, w, h);
  if (fPen->Width() > 0) gdiplus::GdipDrawEllipse(fGraphics, fPen->GHandle(), X1, Y1, w, h);
}

void TBLCanvas::Ellipse(const TRect& Rect) {
  Ellipse(static_cast<float>(Rect.Left), static_cast<float>(Rect.Top), static_cast<float>(Rect.Right),
          static_cast<float>(Rect.Bottom));
}

void TBLCanvas::Ellipse(const TDRect& Rect) {
  Ellipse(static_cast<float>(Rect.Left), static_cast<float>(Rect.Top), static_cast<float>(Rect.Right),
          static_cast<float>(Rect.Bottom));
}

void TBLCanvas::RoundRect(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3) {
  if (!fUseGDIPlus) {
    fCanvas->RoundRect(X1, Y1, X2, Y2, X3, Y3);
    return;
  }
  OrderCoords(X1, Y1, X2, Y2);
  int64_t W = int64_t{X2} - X1, H = int64_t{Y2} - Y1;
  // Keeps a corner from being larger than the box itself: in a box 30 wide, a corner width of 50
  // becomes 30.
  int64_t cx = std::min<int64_t>(X3, W), cy = std::min<int64_t>(Y3, H);
  TPathHolder path(static_cast<gdiplus::GpFillMode>(fBrush->FillMode()));
  if (path.Path == nullptr) return;
  const auto f = [](int64_t v) { return static_cast<float>(v); };
  // The arcs run clockwise from the left edge: top left, top right, bottom right, bottom left.
  // GDI+ joins consecutive arcs with straight lines, so this order is what produces the sides.
  gdiplus::GdipAddPathArc(path.Path, f(X1), f(Y1), f(cx), f(cy), 180, 90);
  // A corner of 20 draws the later three 21 wide (or high), one pixel in.
  int64_t cw = cx, ch = cy;
  // The outer edge stays put despite the wider arc. For X1 0 and X2 100, W drops to 99 and the
  // right arcs start at 99 - 20 - 1 = 78, ending at 78 + 21 = 99. A corner of 10 starts at 89 and
  // also ends at 99.
  if (cx == 20) {
    --W;
    cw = 21;
  }
  if (cy == 20) {
    --H;
    ch = 21;
  }
  gdiplus::GdipAddPathArc(path.Path, f(X1 + W - cx - 1), f(Y1), f(cw), f(ch), 270, 90);
  gdiplus::GdipAddPathArc(path.Path, f(X1 + W - cx - 1), f(Y1 + H - cy - 1), f(cw), f(ch), 0, 90);
  gdiplus::GdipAddPathArc(path.Path, f(X1), f(Y1 + H - cy - 1), f(cw), f(ch), 90, 90);
  // Adds the last side, from the bottom left arc back up to the first one.
  gdiplus::GdipClosePathFigure(path.Path);
  if (fBrush->Style() != vcl::bsClear) gdiplus::GdipFillPath(fGraphics, fBrush->GHandle(), path.Path);
  if (fPen->Width() > 0) gdiplus::GdipDrawPath(fGraphics, fPen->GHandle(), path.Path);
}

// ---- Pies and arcs through radial points

namespace {

// The clockwise start angle and sweep of the arc that the system draws
// counter-clockwise from the radial through (X3, Y3) to the one through
// (X4, Y4).
void RadialArcAngles(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4,
                     float& Start, float& Sweep) {
  // Summed in 64 bits, as two large coordinates could overflow 32 bits before the halving.
  const int32_t cx = static_cast<int32_t>((int64_t{X1} + X2) / 2);
  const int32_t cy = static_cast<int32_t>((int64_t{Y1} + Y2) / 2);
  // GDI+ angles grow clockwise, so the arc is traversed backwards: it starts at the radial through
  // (X4, Y4) and sweeps towards (X3, Y3).
  Start = static_cast<float>(-RadiansToDegrees(LineAngle(cx, cy, X4, Y4)));
  double sweep = RadiansToDegrees(VertexAngle(X3, Y3, cx, cy, X4, Y4));
  // An angle of about zero can also come from radials pointing in opposite directions. With centre
  // (50, 50) and points (0, 50) and (100, 50), the points are 100 apart but each is 50 from the
  // centre, so the sweep is 180. Points on the same side fail this test and keep their value.
  if (sweep <= 0.001) {
    const double d34 = DPointDistance(X3, Y3, X4, Y4);
    if (d34 > DPointDistance(cx, cy, X3, Y3) && d34 > DPointDistance(cx, cy, X4, Y4)) sweep = 180;
  }
  Sweep = static_cast<float>(sweep);
}

}  // namespace

void TBLCanvas::Pie(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4) {
  if (!fUseGDIPlus) {
    // A pie, filled: an arc would lose the wedge and its fill.
    fCanvas->Pie(X1, Y1, X2, Y2, X3, Y3, X4, Y4);
    return;
  }
  float start = 0, sweep = 0;
  // Turns the two radial points into the start and sweep that GDI+ expects; Arc below shares the
  // helper, so both agree on direction.
  RadialArcAngles(X1, Y1, X2, Y2, X3, Y3, X4, Y4, start, sweep);
  const float x = static_cast<float>(X1), y = static_cast<float>(Y1);
  const float w = static_cast<float>(int64_t{X2} - X1 + 1), h = static_cast<float>(int64_t{Y2} - Y1 + 1);
  if (fBrush->Style() != vcl::bsClear) gdiplus::GdipFillPie(fGraphics, fBrush->GHandle(), x, y, w, h, start, sweep);
  if (fPen->Width() > 0) gdiplus::GdipDrawPie(fGraphics, fPen->GHandle(), x, y, w, h, start, sweep);
}

void TBLCanvas::Arc(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3, int32_t X4, int32_t Y4) {
  if (!fUseGDIPlus) {
    fCanvas->Arc(X1, Y1, X2, Y2, X3, Y3, X4, Y4);
    return;
  }
  float start = 0, sweep = 0;
  RadialArcAngles(X1, Y1, X2, Y2, X3, Y3, X4, Y4, start, sweep);
  gdiplus::GdipDrawArc(fGraphics, fPen->GHandle(), static_cast<float>(X1), static_cast<float>(Y1),
                       static_cast<float>(int64_t{X2} - X1 + 1), static_cast<float>(int64_t{Y2} - Y1 + 1), start,
                       sweep);
}

// Takes the angles directly, in degrees and clockwise from the x axis as GDI+ counts them, with a
// width and height instead of a second corner.
void TBLCanvas::Pie(int32_t X, int32_t Y, int32_t Width, int32_t Height, double StartAngle, double SweepAngle) {
  RequireGDIPlus();
  const float x = static_cast<float>(X), y = static_cast<float>(Y);
  const float w = static_cast<float>(Width), h = static_cast<float>(Height);
  const float s = static_cast<float>(StartAngle), d = static_cast<float>(SweepAngle);
  if (fBrush->Style() != vcl::bsClear) gdiplus::GdipFillPie(fGraphics, fBrush->GHandle(), x, y, w, h, s, d);
  if (fPen->Width() > 0) gdiplus::GdipDrawPie(fGraphics, fPen->GHandle(), x, y, w, h, s, d);
}

// Draws without reporting bounds: the rectangle collected by the longer overload is thrown away.
void TBLCanvas::Arc(double X1, double Y1, double X2, double Y2, double Radius, bool Invert) {
  TRect plim;
  InitBoundsRect(plim);
  Arc(X1, Y1, X2, Y2, Radius, Invert, plim, false);
}

// Draws the arc of the given radius from the first point to the second, going clockwise, and
// extends plim by its bounds. With CalcOnly it just measures, which also works without GDI+.
void TBLCanvas::Arc(double X1, double Y1, double X2, double Y2, double Radius, bool Invert, TRect& plim,
                    bool CalcOnly) {
  if (!CalcOnly) RequireGDIPlus();
  // Swapping the end points puts the arc on the other side of the chord. A negative radius and
  // Invert each ask for that, so together they cancel out.
  if (Invert != (Radius < 0)) {
    std::swap(X1, X2);
    std::swap(Y1, Y2);
  }
  const double r = std::fabs(Radius);
  const double dx = X2 - X1, dy = Y2 - Y1;
  // Length of the chord. One longer than the diameter fits no circle, so nothing is drawn and plim
  // stays as it was. The tests below are written negated so that a NaN is rejected as well.
  const double d = std::sqrt(dx * dx + dy * dy);
  // Equal points give no direction to find the centre from.
  if (!(d > 0) || !(d <= 2 * r) || !std::isfinite(r)) return;
  // Half the angle the chord spans at the centre. It is at most 90 degrees, so the arc drawn is
  // never more than a half circle.
  const double s = std::asin(std::min(1.0, d / (2 * r)));
  const double h = r * std::cos(s);
  // The centre lies h away from the chord's middle, at a right angle to it. For (0, 0) to (10, 0)
  // with radius 10, s is 30 degrees and h about 8.66, giving the centre (5, 8.66), below the chord
  // as y grows downwards.
  const double cx = X1 + dx / 2 - dy / d * h, cy = Y1 + dy / 2 + dx / d * h;
  // Extends by the box of the whole circle, not of the arc alone, so plim can be larger than what
  // is drawn.
  ExtendBoundsRect(plim, RoundInt(cx - r), RoundInt(cy - r));
  ExtendBoundsRect(plim, RoundInt(cx + r), RoundInt(cy + r));
  if (CalcOnly) return;
  // Direction from the centre to the first point. In the example above it is 0 - 30 - 90 = -120
  // degrees, and the sweep of 60 ends at -60, on the second point.
  const double start = RadiansToDegrees(std::atan2(dy, dx) - s) - 90;
  const double sweep = RadiansToDegrees(2 * s);
  gdiplus::GdipDrawArc(fGraphics, fPen->GHandle(), static_cast<float>(cx - r), static_cast<float>(cy - r),
                       static_cast<float>(2 * r), static_cast<float>(2 * r), static_cast<float>(start),
                       static_cast<float>(sweep));
}

// ---- Integer polygons

void TBLCanvas::Polygon(std::span<const TPoint> Points) {
  if (!fUseGDIPlus) {
    fCanvas->Polygon(Points);
    return;
  }
  if (Points.empty()) return;
  // The buffer is a member shared with Polyline, so repeated calls can reuse its memory. Its
  // contents last only until the next such call.
  fPointBuf.resize(Points.size());
  for (size_t i = 0; i < Points.size(); ++i) fPointBuf[i] = gdiplus::GpPoint{Points[i].X, Points[i].Y};
  // GDI+ takes a 32-bit signed count, so a larger size is capped instead of wrapping to a negative
  // number.
  const auto n = static_cast<int32_t>(std::min<size_t>(Points.size(), INT32_MAX));
  if (fBrush->Style() != vcl::bsClear)
    gdiplus::GdipFillPolygonI(fGraphics, fBrush->GHandle(), fPointBuf.data(), n,
                              static_cast<gdiplus::GpFillMode>(fBrush->FillMode()));
  if (fPen->Width() > 0) gdiplus::GdipDrawPolygonI(fGraphics, fPen->GHandle(), fPointBuf.data(), n);
}

void TBLCanvas::Polygon(std::span<const TPoint> Points, int32_t PointCount) {
  // The plain route insists that the count matches. With GDI+ it is only limited: a count of 5 for
  // 3 points draws 3, and -1 draws nothing.
  if (!fUseGDIPlus && (PointCount < 0 || static_cast<size_t>(PointCount) != Points.size()))
    throw EBLException("Invalid polygon array");
  // Never past the points given, whatever the count says.
  Polygon(Points.first(std::min<size_t>(Points.size(), static_cast<size_t>(std::max(PointCount, 0)))));
}

void TBLCanvas::Polyline(std::span<const TPoint> Points) {
  if (!fUseGDIPlus) {
    fCanvas->Polyline(Points);
    return;
  }
  // A line needs two points; a single one draws nothing here.
  if (Points.size() < 2) return;
  fPointBuf.resize(Points.size());
  for (size_t i = 0; i < Points.size(); ++i) fPointBuf[i] = gdiplus::GpPoint{Points[i].X, Points[i].Y};
  gdiplus::GdipDrawLinesI(fGraphics, fPen->GHandle(), fPointBuf.data(),
                          static_cast<int32_t>(std::min<size_t>(Points.size(), INT32_MAX)));
}

void TBLCanvas::Polyline(std::span<const TPoint> Points, int32_t PointCount) {
  if (!fUseGDIPlus && (PointCount < 0 || static_cast<size_t>(PointCount) != Points.size()))
    throw EBLException("Invalid polyline array");
  Polyline(Points.first(std::min<size_t>(Points.size(), static_cast<size_t>(std::max(PointCount, 0)))));
}

// ---- Gradients

void TBLCanvas::GradientFillRect(const TRect& aRect, TBLGDIPlusGradient Dir) {
  // Uses the colours already set on the brush. The gradient is laid over the same rectangle that
  // is filled, then switched off so that later fills are not affected.
  fBrush->SetGradient(Dir, aRect);
  FillRect(aRect);
  fBrush->SetGradient(gpgNone, TRect{});
}

void TBLCanvas::GradientFillRect(const TRect& aRect, TColor FromColor, TColor ToColor, TBLGDIPlusGradient Dir) {
  TBLBrush& b = *fBrush;
  // Colours, transparencies, style and gradient points are read before anything is changed, so
  // they can be put back after the fill.
  const TColor color = b.Color(), back = b.BackColor();
  const uint8_t alpha = b.Transparency(), backAlpha = b.BackTransparency();
  const vcl::TBrushStyle style = b.Style();
  const TBLGPPointF p1 = b.GradPoint1(), p2 = b.GradPoint2();
  b.SetColor(FromColor);
  // Without a direction both colours are the same, so ToColor has no influence.
  b.SetBackColor(Dir == gpgNone ? FromColor : ToColor);
  // Both transparencies are fixed at 255, so values left on the brush do not carry over into this
  // fill.
  b.SetTransparency(255);
  b.SetBackTransparency(255);
  b.SetStyle(vcl::bsSolid);
  b.SetGradient(Dir, aRect);
  FillRect(aRect);
  b.SetGradPoints(p1, p2);
  b.SetStyle(style);
  b.SetColor(color);
  b.SetBackColor(back);
  b.SetTransparency(alpha);
  b.SetBackTransparency(backAlpha);
}

// ---- Images and transforms

bool TBLCanvas::Draw(TBLMetafile* Metafile, int32_t x, int32_t y, int32_t width, int32_t height) {
  // Reports false on the plain route or for a metafile without a handle, where DrawImage would
  // throw for the missing GDI+.
  if (!fUseGDIPlus || Metafile == nullptr || Metafile->Handle() == nullptr) return false;
  return gdiplus::GdipDrawImageRect(fGraphics, Metafile->Handle(), static_cast<float>(x), static_cast<float>(y),
                                    static_cast<float>(width), static_cast<float>(height)) == gdiplus::Ok;
}

namespace {

bool DrawImageAt(gdiplus::GpGraphics* g, gdiplus::GpImage* image, int32_t x, int32_t y, int32_t width,
                 int32_t height) {
  // If either size is below 1, both are ignored and the image is drawn at its own size: width 0
  // with height 50 does not give a height of 50.
  if (width < 1 || height < 1)
    return gdiplus::GdipDrawImage(g, image, static_cast<float>(x), static_cast<float>(y)) == gdiplus::Ok;
  return gdiplus::GdipDrawImageRect(g, image, static_cast<float>(x), static_cast<float>(y),
                                    static_cast<float>(width), static_cast<float>(height)) == gdiplus::Ok;
}

}  // namespace

// The three DrawImage overloads differ in how they load the image and then share DrawImageAt. An
// image that cannot be loaded or drawn gives false; a canvas without GDI+ throws.
bool TBLCanvas::DrawImage(const std::string& Filename, int32_t x, int32_t y, int32_t width, int32_t height) {
  RequireGDIPlus();
  TImageHolder image;
  if (gdiplus::GdipCreateBitmapFromFile(Filename.c_str(), &image.Image) != gdiplus::Ok || image.Image == nullptr)
    return false;
  return DrawImageAt(fGraphics, image.Image, x, y, width, height);
}

bool TBLCanvas::DrawImage(vcl::TStream& Stream, int32_t x, int32_t y, int32_t width, int32_t height) {
  RequireGDIPlus();
  TImageHolder image;
  if (gdiplus::GdipCreateBitmapFromStream(&Stream, &image.Image) != gdiplus::Ok || image.Image == nullptr)
    return false;
  return DrawImageAt(fGraphics, image.Image, x, y, width, height);
}

bool TBLCanvas::DrawImage(vcl::TBitmap* ABitmap, int32_t x, int32_t y, int32_t width, int32_t height) {
  RequireGDIPlus();
  // Tested before the handle is passed on, so a missing or empty bitmap counts as not drawn.
  if (ABitmap == nullptr || ABitmap->Handle() == nullptr) return false;
  TImageHolder image;
  if (gdiplus::GdipCreateBitmapFromHBITMAP(ABitmap->Handle(), ABitmap->Palette(), &image.Image) != gdiplus::Ok ||
      image.Image == nullptr)
    return false;
  return DrawImageAt(fGraphics, image.Image, x, y, width, height);
}

// The caller owns the result and releases it with DeleteMatrix. A failure gives null, which
// MatrixTransform and DeleteMatrix both accept and ignore.
gdiplus::GpMatrix* TBLCanvas::CreateMatrix(double m11, double m12, double m21, double m22, double dx, double dy) {
  RequireGDIPlus();
  gdiplus::GpMatrix* m = nullptr;
  if (gdiplus::GdipCreateMatrix2(static_cast<float>(m11), static_cast<float>(m12), static_cast<float>(m21),
                                 static_cast<float>(m22), static_cast<float>(dx), static_cast<float>(dy),
                                 &m) != gdiplus::Ok)
    return nullptr;
  return m;
}

void TBLCanvas::MatrixTransform(gdiplus::GpMatrix* Matrix) {
  RequireGDIPlus();
  // Replaces the current transform, including earlier Rotate and Translate calls, rather than
  // adding to it.
  if (Matrix != nullptr) gdiplus::GdipSetWorldTransform(fGraphics, Matrix);
}

void TBLCanvas::DeleteMatrix(gdiplus::GpMatrix* Matrix) {
  RequireGDIPlus();
  if (Matrix != nullptr) gdiplus::GdipDeleteMatrix(Matrix);
}

// Turns clockwise, in degrees. Prepending applies the rotation before the existing transform, so
// it turns around the moved origin: after Translate(100, 50) and Rotate(90), the point (10, 0)
// lands at (100, 60).
void TBLCanvas::Rotate(double Angle) {
  RequireGDIPlus();
  gdiplus::GdipRotateWorldTransform(fGraphics, static_cast<float>(Angle), gdiplus::MatrixOrderPrepend);
}

void TBLCanvas::Translate(double dx, double dy) {
  // Each road moves its own origin: the interface draws with its own
  // transform and ignores the context's viewport, so moving both would
  // not add up to anything the caller asked for.
  if (fUseGDIPlus) {
    gdiplus::GdipTranslateWorldTransform(fGraphics, static_cast<float>(dx), static_cast<float>(dy),
                                         gdiplus::MatrixOrderPrepend);
    return;
  }
  const gdi::HDC dc = fCanvas->Handle();
  gdi::POINT org;
  gdi::GetViewportOrgEx(dc, &org);
  // Adds to the current origin, so calls accumulate. Fractions are cut off per call: two moves of
  // 0.6 shift nothing here, but 1.2 with GDI+.
  gdi::SetViewportOrgEx(dc, static_cast<int32_t>(int64_t{org.x} + TruncInt(dx)),
                        static_cast<int32_t>(int64_t{org.y} + TruncInt(dy)), nullptr);
}

// Clears the GDI+ world transform; the viewport origin moved by Translate on the plain route is
// outside its reach, and there it throws.
void TBLCanvas::ResetTransform() {
  RequireGDIPlus();
  gdiplus::GdipResetWorldTransform(fGraphics);
}

// ---- Warm-up

void WarmUpCanvas(vcl::TCanvas* Canvas) {
  try {
    if (Canvas == nullptr || Canvas->Handle() == nullptr) return;
    // A short-lived canvas with GDI+ requested: building it and measuring one blank runs the
    // start-up and text code once. Its destructor restores the device context at the end of the
    // block.
    TBLCanvas c(Canvas, true, true, nullptr);
    c.MeasureText(" ", 0);
  } catch (...) {
    // Only a head start: whatever fails here fails again, reported, later.
  }
}

}  // namespace bl
