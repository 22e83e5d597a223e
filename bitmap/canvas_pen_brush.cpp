// The canvas's pen, brush and text styling, and the small conversions the
// canvas shares.
#include <cmath>

#include "bitmap/canvas.h"
#include "bitmap/canvas_internal.h"
#include "foundation/colors.h"
#include "foundation/settings.h"

namespace bl {

// ---- Conversions

gdiplus::ARGB ColorToARGB(TColor Color, uint8_t Alpha) {
  // The "no colour" value gives alpha 0 whatever Alpha was passed, so a pen or brush made from it
  // draws nothing.
  if (Color == vcl::clNone) return 0x00FFFFFF;
  const TRGB c = ColorToTRGB(Color);
  // Each channel is widened to 32 bits before its shift, as a promoted int would overflow when
  // alpha moves up 24 places. Red 255, green 128, blue 0 with alpha 255 gives 0xFFFF8000.
  return uint32_t{Alpha} << 24 | uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | uint32_t{c.b};
}

gdiplus::GpLineCap LineCapToGdiplus(TBLCanvasPenLineCap Cap) {
  switch (Cap) {
    case bllcFlat: return gdiplus::LineCapFlat;
    case bllcSquare: return gdiplus::LineCapSquare;
    case bllcRound: return gdiplus::LineCapRound;
    case bllcTriangle: return gdiplus::LineCapTriangle;
    case bllcNoAnchor: return gdiplus::LineCapNoAnchor;
    case bllcSquareAnchor: return gdiplus::LineCapSquareAnchor;
    case bllcRoundAnchor: return gdiplus::LineCapRoundAnchor;
    case bllcDiamondAnchor: return gdiplus::LineCapDiamondAnchor;
    case bllcArrowAnchor: return gdiplus::LineCapArrowAnchor;
    case bllcCustom: return gdiplus::LineCapCustom;
    case bllcAnchorMask: return gdiplus::LineCapAnchorMask;
  }
  // A value outside the enum, for instance one cast from a stored number, ends here and gets a
  // flat cap.
  return gdiplus::LineCapFlat;
}

std::vector<TBLGPPointF> DPointsToGPPoints(std::span<const TDPoint> Points) {
  // The result is sized up front and filled by index, so an empty span gives an empty vector.
  // Narrowing to float costs precision: above 16777216 not every whole coordinate survives.
  std::vector<TBLGPPointF> r(Points.size());
  for (size_t i = 0; i < Points.size(); ++i) r[i] = {static_cast<float>(Points[i].X), static_cast<float>(Points[i].Y)};
  return r;
}

std::vector<TDPoint> GPPointsToDPoints(std::span<const TBLGPPointF> Points) {
  std::vector<TDPoint> r(Points.size());
  for (size_t i = 0; i < Points.size(); ++i) r[i] = TDPoint(Points[i].X, Points[i].Y);
  return r;
}

vcl::TPenStyle LineStyleToPenStyle(int32_t Code) {
  switch (Code) {
    case 1: return vcl::psDash;
    case 2: return vcl::psDot;
    case 3: return vcl::psDashDot;
    case 4: return vcl::psDashDotDot;
    case 5: return vcl::psAlternate;
    case 6: return vcl::psUserStyle;
    // Code 0, negative codes and anything above 6 all draw solid.
    default: return vcl::psSolid;
  }
}

bool GdiPlusAllowed() {
  const TBLGlobalSettings* s = BLGlobalSettings();
  // Without a settings object GDI+ counts as allowed; only existing settings can turn it off.
  return s == nullptr || s->UseGDIPlus();
}

namespace canvas_detail {

// This never returns, and the creation code relies on that: after a failed call nothing goes on to
// store or use a null handle.
[[noreturn]] void RaiseGdiPlusObject(int32_t Number) { throw EBLException(ErrorCodeToMessage(8, Number)); }

int32_t RoundInt(double v) {
  // NaN is the one value unequal to itself. It must be caught first, since it would pass both
  // range tests below and its cast to int is undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int32_t>(std::nearbyint(v));
}

int32_t TruncInt(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(std::trunc(v));
}

// The ceiling is already whole, so TruncInt only adds the NaN and range handling: 12.1 gives 13,
// and NaN gives 0.
int32_t CeilInt(double v) { return TruncInt(std::ceil(v)); }

}  // namespace canvas_detail

using namespace canvas_detail;

// ---- Pen

TBLPen::TBLPen(vcl::TPen* Pen, bool UseGDIPlus) : fPen(Pen), fUseGDIPlus(UseGDIPlus && GdiPlusAllowed()) {
  // The wrapped pen's state has to be copied before CreateGPPen runs, because that builds the GDI+
  // pen from these fields. With no wrapped pen the fields keep their initial values.
  if (fPen != nullptr) {
    fColor = fPen->Color();
    fWidth = static_cast<float>(fPen->Width());
    fStyle = fPen->Style();
    fMode = fPen->Mode();
  }
  if (fUseGDIPlus) CreateGPPen();
}

TBLPen::~TBLPen() {
  // Only the GDI+ pen is released here; the wrapped fPen is left alone.
  if (fGHandle != nullptr) gdiplus::GdipDeletePen(fGHandle);
}

// A clear pen is expressed as alpha 0 while fTransparency keeps its value, so going back to a
// visible style needs no saved copy.
uint8_t TBLPen::EffectiveAlpha() const { return fStyle == vcl::psClear ? 0 : fTransparency; }

void TBLPen::CreateGPPen() {
  gdiplus::GpPen* pen = nullptr;
  if (gdiplus::GdipCreatePen1(ColorToARGB(fColor, EffectiveAlpha()), fWidth, gdiplus::UnitPixel, &pen) !=
          gdiplus::Ok ||
      pen == nullptr)
    RaiseGdiPlusObject(21002);
  // The handle must be stored before ApplyStyle, which returns at once when it is null.
  fGHandle = pen;
  ApplyStyle();
  // The join is cast, not mapped as the caps are, so the numbers of TBLCanvasPenLineJoin must stay
  // equal to those of GDI+.
  gdiplus::GdipSetPenLineJoin(fGHandle, static_cast<gdiplus::GpLineJoin>(fLineJoin));
  gdiplus::GdipSetPenStartCap(fGHandle, LineCapToGdiplus(fLineStartCap));
  gdiplus::GdipSetPenEndCap(fGHandle, LineCapToGdiplus(fLineEndCap));
}

void TBLPen::ApplyStyle() {
  if (fGHandle == nullptr) return;
  // GDI+ counts dash lengths in pen widths: at width 2 this pattern draws 10 pixels and skips 10,
  // and the user style below draws 20 and skips 10.
  static const float kDash[2] = {5, 5};
  static const float kUser[2] = {10, 5};
  switch (fStyle) {
    case vcl::psDash:
      gdiplus::GdipSetPenDashStyle(fGHandle, gdiplus::DashStyleCustom);
      gdiplus::GdipSetPenDashArray(fGHandle, kDash, 2);
      break;
    case vcl::psUserStyle:
      gdiplus::GdipSetPenDashStyle(fGHandle, gdiplus::DashStyleCustom);
      gdiplus::GdipSetPenDashArray(fGHandle, kUser, 2);
      break;
    case vcl::psDot: gdiplus::GdipSetPenDashStyle(fGHandle, gdiplus::DashStyleDot); break;
    case vcl::psDashDot: gdiplus::GdipSetPenDashStyle(fGHandle, gdiplus::DashStyleDashDot); break;
    case vcl::psDashDotDot: gdiplus::GdipSetPenDashStyle(fGHandle, gdiplus::DashStyleDashDotDot); break;
    case vcl::psAlternate: gdiplus::GdipSetPenDashStyle(fGHandle, gdiplus::DashStyleDash); break;
    case vcl::psSolid:
    case vcl::psClear:
    case vcl::psInsideFrame: gdiplus::GdipSetPenDashStyle(fGHandle, gdiplus::DashStyleSolid); break;
  }
  // psClear draws with alpha 0, and leaving it restores the alpha.
  gdiplus::GdipSetPenColor(fGHandle, ColorToARGB(fColor, EffectiveAlpha()));
}

void TBLPen::SetColor(TColor Value) {
  if (Value == fColor) return;
  fColor = Value;
  if (fPen != nullptr) fPen->SetColor(Value);
  // Going through EffectiveAlpha keeps a clear pen invisible when its colour changes.
  if (fGHandle != nullptr) gdiplus::GdipSetPenColor(fGHandle, ColorToARGB(fColor, EffectiveAlpha()));
}

void TBLPen::SetTransparency(uint8_t Value) {
  if (Value == fTransparency) return;
  fTransparency = Value;
  // Only the GDI+ pen learns of the transparency; the wrapped pen is not told.
  if (fGHandle != nullptr) gdiplus::GdipSetPenColor(fGHandle, ColorToARGB(fColor, EffectiveAlpha()));
}

void TBLPen::SetWidth(float Value) {
  if (Value == fWidth) return;
  fWidth = Value;
  // The wrapped pen gets a whole width and the GDI+ pen the exact one: 1.5 is passed on as 1 here
  // and as 1.5 below.
  if (fPen != nullptr) fPen->SetWidth(TruncInt(Value));
  if (fGHandle != nullptr) gdiplus::GdipSetPenWidth(fGHandle, Value);
}

void TBLPen::SetStyle(vcl::TPenStyle Value) {
  // Only solid set over solid is skipped. Setting any other style again passes it on and reapplies
  // the dash pattern.
  if (Value == vcl::psSolid && fStyle == vcl::psSolid) return;
  fStyle = Value;
  if (fPen != nullptr) fPen->SetStyle(Value);
  ApplyStyle();
}

void TBLPen::SetMode(vcl::TPenMode Value) {
  if (Value == fMode) return;
  fMode = Value;
  // The mode reaches the wrapped pen alone; nothing is set on the GDI+ pen.
  if (fPen != nullptr) fPen->SetMode(Value);
}

void TBLPen::SetLineJoin(TBLCanvasPenLineJoin Value) {
  if (Value == fLineJoin) return;
  fLineJoin = Value;
  if (fGHandle != nullptr) gdiplus::GdipSetPenLineJoin(fGHandle, static_cast<gdiplus::GpLineJoin>(Value));
}

void TBLPen::SetLineStartCap(TBLCanvasPenLineCap Value) {
  if (Value == fLineStartCap) return;
  fLineStartCap = Value;
  if (fGHandle != nullptr) gdiplus::GdipSetPenStartCap(fGHandle, LineCapToGdiplus(Value));
}

void TBLPen::SetLineEndCap(TBLCanvasPenLineCap Value) {
  if (Value == fLineEndCap) return;
  fLineEndCap = Value;
  if (fGHandle != nullptr) gdiplus::GdipSetPenEndCap(fGHandle, LineCapToGdiplus(Value));
}

// ---- Brush

TBLBrush::TBLBrush(vcl::TBrush* Brush, bool UseGDIPlus)
    : fBrush(Brush), fUseGDIPlus(UseGDIPlus && GdiPlusAllowed()) {
  // Colour and style are read before Rebuild, which chooses the kind of GDI+ brush from them.
  if (fBrush != nullptr) {
    fColor = fBrush->Color();
    fStyle = fBrush->Style();
  }
  Rebuild();
}

TBLBrush::~TBLBrush() {
  if (fGHandle != nullptr) gdiplus::GdipDeleteBrush(fGHandle);
}

void TBLBrush::Rebuild() {
  // Without GDI+ no handle is ever made, so the setters can call this method unconditionally.
  if (!fUseGDIPlus) return;
  if (fGHandle != nullptr) {
    gdiplus::GdipDeleteBrush(fGHandle);
    // The handle is cleared straight after the delete because the creation below may throw;
    // otherwise the destructor would delete the same brush again. Each rebuild also invalidates a
    // handle fetched earlier.
    fGHandle = nullptr;
  }
  const uint8_t alpha = fStyle == vcl::bsClear ? 0 : fTransparency;
  gdiplus::GpBrush* brush = nullptr;
  // A gradient takes precedence over fStyle, so the hatch and solid branches are reached only
  // without one. The back colour and its own transparency form the far end of the gradient.
  if (HasGradient()) {
    const gdiplus::GpPointF p1{fGradPoint1.X, fGradPoint1.Y}, p2{fGradPoint2.X, fGradPoint2.Y};
    if (gdiplus::GdipCreateLineBrush(&p1, &p2, ColorToARGB(fColor, alpha),
                                     ColorToARGB(fBackColor, fBackTransparency), gdiplus::WrapModeTileFlipXY,
                                     &brush) != gdiplus::Ok ||
        brush == nullptr)
      RaiseGdiPlusObject(21003);
  } else if (fStyle == vcl::bsSolid || fStyle == vcl::bsClear) {
    if (gdiplus::GdipCreateSolidFill(ColorToARGB(fColor, alpha), &brush) != gdiplus::Ok || brush == nullptr)
      RaiseGdiPlusObject(21004);
  } else {
    // Solid and clear are handled above, so the hatched styles start at 2: style 2 becomes hatch 0
    // and style 5 becomes hatch 3. Both enums must keep the same order.
    const auto hatch = static_cast<gdiplus::GpHatchStyle>(static_cast<int32_t>(fStyle) - 2);
    if (gdiplus::GdipCreateHatchBrush(hatch, ColorToARGB(fColor, alpha), ColorToARGB(fBackColor, fBackTransparency),
                                      &brush) != gdiplus::Ok ||
        brush == nullptr)
      RaiseGdiPlusObject(21005);
  }
  fGHandle = brush;
}

void TBLBrush::SetColor(TColor Value) {
  if (Value == fColor) return;
  fColor = Value;
  if (fBrush != nullptr) {
    fBrush->SetColor(Value);
    // Setting a colour can turn a clear VCL brush solid, so the style is written again, and after
    // the colour.
    fBrush->SetStyle(fStyle);
  }
  Rebuild();
}

void TBLBrush::SetTransparency(uint8_t Value) {
  if (Value == fTransparency) return;
  fTransparency = Value;
  Rebuild();
}

void TBLBrush::SetBackColor(TColor Value) {
  if (Value == fBackColor) return;
  fBackColor = Value;
  // The back colour lives only in the GDI+ brush, as the far gradient end or the gaps of a hatch;
  // the wrapped brush is not told.
  Rebuild();
}

void TBLBrush::SetBackTransparency(uint8_t Value) {
  if (Value == fBackTransparency) return;
  fBackTransparency = Value;
  Rebuild();
}

void TBLBrush::SetStyle(vcl::TBrushStyle Value) {
  if (Value == fStyle) return;
  fStyle = Value;
  if (fBrush != nullptr) fBrush->SetStyle(Value);
  Rebuild();
}

void TBLBrush::SetGradPoints(TBLGPPointF P1, TBLGPPointF P2) {
  // Both points are compared and stored together, so a new gradient costs one rebuild, not two.
  if (P1 == fGradPoint1 && P2 == fGradPoint2) return;
  fGradPoint1 = P1;
  fGradPoint2 = P2;
  Rebuild();
}

void TBLBrush::SetGradient(TBLGDIPlusGradient Dir, const TRect& Rect) {
  TBLGPPointF p1, p2;
  // Only the resulting points are kept, not the direction or the box. When the box changes, the
  // caller has to set the gradient again.
  GradientPoints(Dir, Rect, p1, p2);
  SetGradPoints(p1, p2);
}

void TBLBrush::SetGradient(TBLGDIPlusGradient Dir, int32_t Width, int32_t Height) {
  SetGradient(Dir, TRect{0, 0, Width, Height});
}

// The wrapped brush's bitmap wins; fBitmap answers only when there is no wrapped brush.
vcl::TBitmap* TBLBrush::Bitmap() const { return fBrush != nullptr ? fBrush->Bitmap() : fBitmap; }

void TBLBrush::SetBitmap(vcl::TBitmap* Value) {
  // Just the pointer is kept, and this class does not delete it. The GDI+ brush is not rebuilt, as
  // it makes no use of the bitmap.
  fBitmap = Value;
  if (fBrush != nullptr) fBrush->SetBitmap(Value);
}

void GradientPoints(TBLGDIPlusGradient Dir, const TRect& Rect, TBLGPPointF& P1, TBLGPPointF& P2) {
  const double L = Rect.Left, T = Rect.Top, R = Rect.Right, B = Rect.Bottom;
  // The subtraction is done in 64 bits, since the width of a box with far-apart edges may not fit
  // in 32.
  const int64_t w = int64_t{Rect.Right} - Rect.Left, h = int64_t{Rect.Bottom} - Rect.Top;
  // The half is a whole-number division: a width of 5 puts the centre 2 from the left.
  const double CX = L + static_cast<double>(w / 2), CY = T + static_cast<double>(h / 2);
  // The one-sided directions stretch the gradient to 1.75 times the box, so only part of the blend
  // shows. For a box from 0 to 100, gpgRight runs from 0 to 175 and the right edge is reached at
  // about 57% of the blend.
  const double kx = static_cast<double>(RoundInt(1.75 * static_cast<double>(w)));
  const double ky = static_cast<double>(RoundInt(1.75 * static_cast<double>(h)));
  auto set = [&](double x1, double y1, double x2, double y2) {
    P1 = {static_cast<float>(x1), static_cast<float>(y1)};
    P2 = {static_cast<float>(x2), static_cast<float>(y2)};
  };
  switch (Dir) {
    // gpgNone yields the horizontal points, not an empty gradient, so callers test for it before
    // they come here.
    case gpgNone:
    case gpgHorizontal: set(L, T, R, T); break;
    case gpgVertical: set(L, T, L, B); break;
    // The centre directions end halfway. The brushes' mirrored tiling then runs the blend back,
    // giving first colour, second colour, first colour across the box.
    case gpgHorzCenter: set(L, T, CX, T); break;
    case gpgVertCenter: set(L, T, L, CY); break;
    case gpgDiagonal: set(L, T, R, B); break;
    case gpgDiagonal2: set(R, T, L, B); break;
    case gpgDiagCenter: set(L, T, CX, CY); break;
    case gpgDiagCenter2: set(R, T, CX, CY); break;
    case gpgLeft: set(R - kx, T, R, T); break;
    case gpgRight: set(L, T, L + kx, T); break;
    case gpgTop: set(L, B - ky, L, B); break;
    case gpgBottom: set(L, T, L, T + ky); break;
    case gpgTopLeft: set(R - kx, B - ky, R, B); break;
    case gpgTopRight: set(L + kx, B - ky, L, B); break;
    case gpgBottomLeft: set(R, T, R - kx, T + ky); break;
    case gpgBottomRight: set(L, T, L + kx, T + ky); break;
  }
}

// ---- Text styling

void TBLCanvasTextStyling::SetBorderWidth(int32_t Value) {
  if (Value == fBorderWidth) return;
  fBorderWidth = Value;
  // The handler runs only on a real change, and after the new width is stored, so it can read it
  // back.
  if (OnSizeChange) OnSizeChange(this);
}

void TBLCanvasTextStyling::Reset() {
  BorderColor = 0;
  BorderLineJoin = blljMiter;
  FillTransparency1 = 255;
  FillTransparency2 = 255;
  FillColor2 = 255;
  FillGradient = gpgNone;
  // The border width goes last because it may fire OnSizeChange, whose handler should find the
  // other fields already reset.
  SetBorderWidth(0);
}

void TBLCanvasTextStyling::Assign(const TBLCanvasTextStyling& Source) {
  BorderColor = Source.BorderColor;
  BorderLineJoin = Source.BorderLineJoin;
  FillTransparency1 = Source.FillTransparency1;
  FillTransparency2 = Source.FillTransparency2;
  FillColor2 = Source.FillColor2;
  FillGradient = Source.FillGradient;
  // As in Reset, the width comes last so that the handler sees the complete new styling.
  // OnSizeChange itself is not copied.
  SetBorderWidth(Source.BorderWidth());
}

}  // namespace bl
