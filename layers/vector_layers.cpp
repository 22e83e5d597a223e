// The vector layer kinds: their geometry, and how each draws itself into a
// new image layer through the drawing canvas.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/shape_outline.h"
#include "foundation/geometry.h"
#include "layers/layers.h"
#include "platform/rtl/sysutils.h"

namespace layers {

using bl::TDPoint;
using bl::TDRect;
using bl::TRect;

namespace {

constexpr double kPi = 3.14159265358979323846;
// No side of a drawn layer may pass this; larger layers draw nothing
// rather than ask for gigabytes.
constexpr int64_t kMaxRasterSide = 32768;
constexpr int64_t kMaxRasterPixels = int64_t{1} << 27;
// What a layer's drawing costs, in raster pixels charged to the budget
// before anything is made, so that a layer past it costs nothing. Besides
// the passes of its own operations over the area they may touch, every
// raster is passed over whole a few times: cleared when made, copied into
// the drawing surface's form, its alpha split out, copied into the image
// layer and converted by the merge. A line labelled in a huge font drew
// 30 megapixels five times over for a few bytes of file.
constexpr int64_t kRasterPasses = 4;
// Making a raster and its drawing context at all, whatever its size.
constexpr int64_t kRasterSetup = 4096;
// Space around a label's text inside its box.
constexpr int32_t kLabelPadding = 4;

bool Finite(const TDPoint& P) { return std::isfinite(P.X) && std::isfinite(P.Y); }

int32_t ClampToInt(double V) {
  if (!(V > -2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (V >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(V);
}

// Bounds of a set of double points that grow as points are added.
struct TBounds {
  double L = 0, T = 0, R = 0, B = 0;
  bool Empty = true;

  void Add(double X, double Y) {
    if (!std::isfinite(X) || !std::isfinite(Y)) return;
    if (Empty) {
      L = R = X;
      T = B = Y;
      Empty = false;
      return;
    }
    L = std::min(L, X);
    R = std::max(R, X);
    T = std::min(T, Y);
    B = std::max(B, Y);
  }
  void Add(const TDPoint& P) { Add(P.X, P.Y); }
  void Add(const std::vector<TDPoint>& Points) {
    for (const TDPoint& p : Points) Add(p);
  }
  // A rectangle turned by Angle (counter-clockwise) about its centre.
  void AddTurnedRect(double X1, double Y1, double X2, double Y2, double Angle) {
    std::vector<TDPoint> c{{X1, Y1}, {X2, Y1}, {X2, Y2}, {X1, Y2}};
    if (Angle != 0) bl::RotateDPoints(c, (X1 + X2) / 2, (Y1 + Y2) / 2, Angle);
    Add(c);
  }
  void Grow(double D) {
    L -= D;
    T -= D;
    R += D;
    B += D;
  }
};

thread_local TRasterBudget* gRasterBudget = nullptr;

// A transparent bl32RGB bitmap covering Area (bitmap coordinates) to draw
// on; Finish turns it into an image layer at Area's position.
class TRaster {
public:
  // False when the area is empty or too large, the budget does not hold
  // the raster and Operations drawing operations over all of it, or the
  // memory is missing.
  bool Begin(const TBounds& Area, int64_t Operations) {
    if (Area.Empty) return false;
    const double l = std::floor(Area.L), t = std::floor(Area.T);
    const double r = std::ceil(Area.R), b = std::ceil(Area.B);
    if (!(r - l < kMaxRasterSide) || !(b - t < kMaxRasterSide)) return false;
    const int64_t w = std::max<int64_t>(1, static_cast<int64_t>(r - l));
    const int64_t h = std::max<int64_t>(1, static_cast<int64_t>(b - t));
    if (w * h > kMaxRasterPixels || !TRasterBudget::Take(kRasterSetup + w * h * (kRasterPasses + Operations)))
      return false;
    if (l < -1e9 || t < -1e9 || l > 1e9 || t > 1e9) return false;
    fLeft = static_cast<int32_t>(l);
    fTop = static_cast<int32_t>(t);
    fBitmap = std::make_unique<bl::TBLBitmap>();
    // Straight alpha: untouched pixels are white and fully transparent.
    if (!fBitmap->Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), bl::bl32RGB, vcl::clWhite, 0))
      return false;
    fCanvas = fBitmap->BLCanvas();
    if (fCanvas == nullptr) return false;
    fCanvas->SetCompositingMode(bl::blCompositingModeSourceOver, bl::blCompositingQualityDefault);
    return true;
  }

  bl::TBLCanvas& Canvas() { return *fCanvas; }
  int64_t Area() const { return int64_t{fBitmap->Width()} * fBitmap->Height(); }
  // A point in bitmap coordinates on the raster.
  TDPoint Local(const TDPoint& P) const { return TDPoint(P.X - fLeft, P.Y - fTop); }
  std::vector<TDPoint> Local(std::vector<TDPoint> Points) const {
    for (TDPoint& p : Points)
      if (!bl::IsMarkerDPoint(p)) p = Local(p);
    return Points;
  }

  // Pen and brush for the next shape; clNone or a width below 1 leaves
  // the outline out, clNone the fill.
  void Style(bl::TColor Border, int32_t BorderWidth, bl::TColor Fill) {
    bl::TBLPen& pen = *fCanvas->Pen();
    if (Border == vcl::clNone || BorderWidth < 1) {
      pen.SetStyle(vcl::psClear);
    } else {
      pen.SetStyle(vcl::psSolid);
      pen.SetColor(Border);
      pen.SetWidth(static_cast<float>(BorderWidth));
      pen.SetTransparency(255);
    }
    bl::TBLBrush& brush = *fCanvas->Brush();
    if (Fill == vcl::clNone) {
      brush.SetStyle(vcl::bsClear);
    } else {
      brush.SetStyle(vcl::bsSolid);
      brush.SetColor(Fill);
      brush.SetTransparency(255);
    }
  }

  // A closed or open outline in bitmap coordinates, with the current style.
  void Outline(const std::vector<TDPoint>& Points, bool Closed) {
    if (Points.size() < 2) return;
    const std::vector<TDPoint> local = Local(Points);
    fCanvas->DrawLinesPath(local, Closed);
  }

  // The drawing as an image layer with Source's settings, at the area's
  // position, showing at Source's effective opacity.
  std::unique_ptr<TBLImageLayer> Finish(const TBLLayer& Source, void (*Copy)(TBLLayer&, const TBLLayer&)) {
    fCanvas = nullptr;
    fBitmap->SynchronizeRGBA(true, true);
    auto layer = std::make_unique<TBLImageLayer>();
    Copy(*layer, Source);
    layer->Bitmap().Assign(fBitmap.get());
    layer->SetPosX(fLeft);
    layer->SetPosY(fTop);
    layer->SetOpacity(Source.EffectiveOpacity());
    layer->SetTransparency(255);
    layer->SetRotate(0);
    layer->SetBorderColor(vcl::clNone);
    layer->SetBorderWidth(0);
    layer->SetFillColor(vcl::clNone);
    return layer;
  }

private:
  std::unique_ptr<bl::TBLBitmap> fBitmap;
  bl::TBLCanvas* fCanvas = nullptr;
  int32_t fLeft = 0;
  int32_t fTop = 0;
};

// Glyphs larger than this cannot fit any layer image; a font from a crafted
// file must not make the text engine lay out giant outlines.
constexpr int32_t kMaxFontHeight = 8192;

void ApplyFont(bl::TBLCanvas& Canvas, const vcl::TFont& Font) {
  vcl::TFont& f = *Canvas.Font();
  f.SetName(Font.Name());
  f.SetHeight(std::clamp(Font.Height(), -kMaxFontHeight, kMaxFontHeight));
  f.SetColor(Font.Color());
  f.SetStyle(Font.Style());
  f.SetPixelsPerInch(Font.PixelsPerInch());
}

// The extent of Text in Font; Wrap > 0 breaks lines at that width.
vcl::TSize MeasureInFont(const std::string& Text, const vcl::TFont& Font, int32_t Wrap) {
  if (Text.empty()) return vcl::TSize{};
  bl::TBLBitmap scratch;
  if (!scratch.Allocate(8, 8, bl::bl24RGB, vcl::clWhite, 255)) return vcl::TSize{};
  bl::TBLCanvas* canvas = scratch.BLCanvas();
  if (canvas == nullptr) return vcl::TSize{};
  ApplyFont(*canvas, Font);
  if (Wrap > 0) return canvas->MeasureText(Text, TRect{0, 0, Wrap, 1 << 20}, 0);
  return canvas->MeasureText(Text, 0);
}

// Text in Box (raster coordinates) turned by Angle (counter-clockwise)
// about the box's centre; upright text is aligned and wrapped in the box
// and placed vertically by Layout.
void DrawTextBox(bl::TBLCanvas& Canvas, const std::string& Text, const vcl::TFont& Font, const TDRect& Box,
                 double Angle, bl::TBLLayout Layout, bl::TBLAlignment Alignment) {
  if (Text.empty()) return;
  ApplyFont(Canvas, Font);
  const int32_t l = ClampToInt(std::round(Box.Left)), t = ClampToInt(std::round(Box.Top));
  const int32_t r = ClampToInt(std::round(Box.Right)), b = ClampToInt(std::round(Box.Bottom));
  const int32_t angle = ClampToInt(std::round(Angle));
  if (angle % 360 != 0) {
    // Turned text is centred on the box; the clip box must hold it turned.
    const double cx = (Box.Left + Box.Right) / 2, cy = (Box.Top + Box.Bottom) / 2;
    const double half = std::hypot(Box.Right - Box.Left, Box.Bottom - Box.Top) / 2 + 2;
    const TRect clip{ClampToInt(std::floor(cx - half)), ClampToInt(std::floor(cy - half)),
                     ClampToInt(std::ceil(cx + half)), ClampToInt(std::ceil(cy + half))};
    Canvas.DrawText(Text, clip, -(angle % 360), Alignment);
    return;
  }
  if (r <= l || b <= t) return;
  const vcl::TSize sz = Canvas.MeasureText(Text, TRect{l, t, r, b}, 0);
  int32_t top = t;
  const int32_t room = b - t - sz.cy;
  if (Layout == bl::bllBottom)
    top = t + std::max(0, room);
  else if (Layout == bl::bllCenter)
    top = t + std::max(0, room / 2);
  Canvas.DrawText(Text, TRect{l, top, r - 1, b - 1}, Alignment);
}

// A number with up to Decimals decimals in the user's locale, trailing
// zeros (and a bare separator) removed.
std::string FormatDecimals(double Value, int32_t Decimals) {
  std::string s = vcl::FloatToStrF(Value, vcl::ffFixed, 15, Decimals);
  const std::string& sep = vcl::FormatSettings().DecimalSeparator;
  const size_t at = sep.empty() ? std::string::npos : s.rfind(sep);
  if (at != std::string::npos && Decimals > 0) {
    size_t end = s.size();
    while (end > at + sep.size() && s[end - 1] == '0') --end;
    if (end == at + sep.size()) end = at;
    s.erase(end);
  }
  return s;
}

// The shape's outline in the box, turned by Angle (counter-clockwise)
// about its centre.
std::vector<TDPoint> ShapeOutline(bl::TBLShape Shape, double L, double T, double W, double H, int32_t Modifier,
                                  double Angle) {
  std::vector<TDPoint> pts;
  bl::BuildShapeOutlineD(Shape, L, T, W, H, Modifier, 0, -Angle, pts);
  return pts;
}

}  // namespace

// ---- Raster budget ----------------------------------------------------------

TRasterBudget::TRasterBudget(int64_t Pixels) : left(Pixels), outer(gRasterBudget) { gRasterBudget = this; }

TRasterBudget::~TRasterBudget() { gRasterBudget = outer; }

bool TRasterBudget::Take(int64_t Pixels) {
  TRasterBudget* budget = gRasterBudget;
  if (budget == nullptr) return true;
  if (Pixels > budget->left) {
    budget->exceeded = true;
    return false;
  }
  budget->left -= Pixels;
  return true;
}

// ---- Shape layer ------------------------------------------------------------

TBLShapeLayer::TBLShapeLayer() {
  SetFillColor(vcl::clWhite);
  SetBorderColor(vcl::clBlack);
  SetBorderWidth(1);
}

std::unique_ptr<TBLImageLayer> TBLShapeLayer::RasterizeToImageLayer() const {
  if (Width() <= 0 || Height() <= 0) return nullptr;
  const std::vector<TDPoint> outline =
      ShapeOutline(fShape, PosX(), PosY(), Width(), Height(), fShapeModifier, Rotate());
  if (outline.size() < 3) return nullptr;
  TBounds area;
  area.Add(outline);
  area.Grow(BorderWidth() / 2.0 + 2);
  TRaster raster;
  if (!raster.Begin(area, 1)) return nullptr;
  raster.Style(BorderColor(), BorderWidth(), FillColor());
  raster.Outline(outline, true);
  return raster.Finish(*this, &TBLLayer::CopySettings);
}

// ---- Layers of points -------------------------------------------------------

bool TBLPointsLayer::StorePoints(const bl::TBLDPointArray& Points, int32_t MinSide) {
  bl::TBLDPointArray kept;
  TBounds b;
  for (const TDPoint& p : Points) {
    if (!Finite(p)) continue;
    kept.push_back(p);
    if (!bl::IsMarkerDPoint(p)) b.Add(p);
  }
  // Points beyond any canvas cannot be placed in whole pixels.
  constexpr double kFar = 1e9;
  if (!b.Empty && (b.L < -kFar || b.T < -kFar || b.R > kFar || b.B > kFar)) return false;
  fPoints = std::move(kept);
  if (b.Empty) {
    fBase = TRect{PosX(), PosY(), PosX() + MinSide, PosY() + MinSide};
  } else {
    fBase = TRect{static_cast<int32_t>(std::floor(b.L)), static_cast<int32_t>(std::floor(b.T)),
                  static_cast<int32_t>(std::ceil(b.R)), static_cast<int32_t>(std::ceil(b.B))};
    if (fBase.Right - fBase.Left < MinSide) fBase.Right = fBase.Left + MinSide;
    if (fBase.Bottom - fBase.Top < MinSide) fBase.Bottom = fBase.Top + MinSide;
  }
  SetPosX(fBase.Left);
  SetPosY(fBase.Top);
  SetWidth(fBase.Right - fBase.Left);
  SetHeight(fBase.Bottom - fBase.Top);
  return true;
}

double TBLPointsLayer::ScaleX() const {
  const int64_t w = int64_t{fBase.Right} - fBase.Left;
  return w > 0 ? static_cast<double>(Width()) / static_cast<double>(w) : 1.0;
}

double TBLPointsLayer::ScaleY() const {
  const int64_t h = int64_t{fBase.Bottom} - fBase.Top;
  return h > 0 ? static_cast<double>(Height()) / static_cast<double>(h) : 1.0;
}

TDPoint TBLPointsLayer::MapPoint(const TDPoint& P) const {
  if (bl::IsMarkerDPoint(P)) return P;
  return TDPoint(PosX() + (P.X - fBase.Left) * ScaleX(), PosY() + (P.Y - fBase.Top) * ScaleY());
}

// ---- Line layer -------------------------------------------------------------

TBLLineLayer::TBLLineLayer() { StorePoints({TDPoint(0, 0), TDPoint(0, 0)}, 1); }
TBLLineLayer::~TBLLineLayer() = default;

TDPoint TBLLineLayer::StartPoint() const {
  const auto& p = StoredPoints();
  return p.size() >= 1 ? MapPoint(p[0]) : TDPoint(PosX(), PosY());
}

TDPoint TBLLineLayer::EndPoint() const {
  const auto& p = StoredPoints();
  return p.size() >= 2 ? MapPoint(p[1]) : StartPoint();
}

void TBLLineLayer::SetPoints(const TDPoint& Start, const TDPoint& End) {
  // A line needs both ends; a non-finite one leaves the line as it was.
  if (!Finite(Start) || !Finite(End)) return;
  if (StorePoints({Start, End}, 1)) FollowLabelAngle();
}

void TBLLineLayer::SetLineWidth(int32_t Value) { fLineWidth = std::max(1, ClampWidth(Value)); }

void TBLLineLayer::SetLabelPosition(bl::TBLLineLabelPos Value) {
  fLabelPosition = Value;
  FollowLabelAngle();
}

void TBLLineLayer::FollowLabelAngle() {
  if (fLabelPosition >= bl::bllpAbove) SetRotate(LabelAngle());
}

double TBLLineLayer::LabelAngle() const {
  if (fLabelPosition < bl::bllpAbove) return 0;
  const TDPoint a = StartPoint(), b = EndPoint();
  if (a == b) return 0;
  double angle = std::atan2(-(b.Y - a.Y), b.X - a.X) * 180 / kPi;
  if (fLabelPosition == bl::bllpAutoAbove || fLabelPosition == bl::bllpAutoBelow) {
    if (angle > 90) angle -= 180;
    if (angle <= -90) angle += 180;
  }
  return angle;
}

std::vector<TDPoint> TBLLineLayer::ShapePoints(bool AtEnd) const {
  const bl::TBLLineEndShape kind = AtEnd ? fEndShape : fStartShape;
  if (kind == bl::blesNone) return {};
  const TDPoint origin(PosX(), PosY());
  TDPoint tip = AtEnd ? EndPoint() : StartPoint();
  TDPoint other = AtEnd ? StartPoint() : EndPoint();
  tip.Offset(-origin.X, -origin.Y);
  other.Offset(-origin.X, -origin.Y);
  const double s = EndShapeSize();
  if (kind == bl::blesCircle || kind == bl::blesDot || kind == bl::blesDecorative) {
    const double r = kind == bl::blesDot ? s / 4 : (kind == bl::blesDecorative ? s * 0.75 : s / 2);
    return {TDPoint(tip.X - r, tip.Y), TDPoint(tip.X, tip.Y - r), TDPoint(tip.X + r, tip.Y), TDPoint(tip.X, tip.Y + r)};
  }
  const double dx = tip.X - other.X, dy = tip.Y - other.Y;
  const double len = std::hypot(dx, dy);
  if (!(len > 0)) return {};
  const double ux = dx / len, uy = dy / len;
  const TDPoint base(tip.X - ux * s, tip.Y - uy * s);
  const double hw = s / 2;
  return {TDPoint(base.X - uy * hw, base.Y + ux * hw), tip, TDPoint(base.X + uy * hw, base.Y - ux * hw)};
}

std::vector<TDPoint> TBLLineLayer::StartShapePoints() const { return ShapePoints(false); }
std::vector<TDPoint> TBLLineLayer::EndShapePoints() const { return ShapePoints(true); }

double TBLLineLayer::RulerValue() const {
  const TDPoint a = StartPoint(), b = EndPoint();
  return bl::DPointDistance(a.X, a.Y, b.X, b.Y);
}

std::string TBLLineLayer::FormatRulerValue(double Value) {
  return vcl::FloatToStrF(std::isfinite(Value) ? Value : 0, vcl::ffFixed, 15, 1) + " px";
}

std::string TBLLineLayer::CurrentLabelText() const {
  return fRulerMode == blrmLabel ? FormatRulerValue(RulerValue()) : fLabelText;
}

TRect TBLLineLayer::LabelRect() const {
  if (fLabelPosition == bl::bllpHide) return TRect{};
  const std::string text = CurrentLabelText();
  if (text.empty()) return TRect{};
  const TDPoint a = StartPoint(), b = EndPoint();
  const vcl::TSize sz = MeasureInFont(text, fLabelFont, 0);
  const double pad = kLabelPadding + fLabelBorderWidth;
  const double w = sz.cx + 2 * pad, h = sz.cy + 2 * pad;
  TDPoint c((a.X + b.X) / 2, (a.Y + b.Y) / 2);
  if (fLabelPosition == bl::bllpStart) c = a;
  if (fLabelPosition == bl::bllpEnd) c = b;
  if (fLabelPosition >= bl::bllpAbove) {
    const double t = LabelAngle() * kPi / 180;
    // The text's upward direction on the y-down screen.
    const double upX = -std::sin(t), upY = -std::cos(t);
    const double away = h / 2 + fLineWidth / 2.0 + 2;
    const double side = fLabelPosition == bl::bllpAbove || fLabelPosition == bl::bllpAutoAbove ? 1 : -1;
    c.Offset(side * upX * away, side * upY * away);
  }
  const double l = std::round(c.X - w / 2) - PosX(), t = std::round(c.Y - h / 2) - PosY();
  return TRect{ClampToInt(l), ClampToInt(t), ClampToInt(l + std::round(w)), ClampToInt(t + std::round(h))};
}

std::unique_ptr<TBLImageLayer> TBLLineLayer::RasterizeToImageLayer() const {
  const TDPoint a = StartPoint(), b = EndPoint();
  if (a == b) return nullptr;
  const TDPoint origin(PosX(), PosY());
  const std::vector<TDPoint> starts = StartShapePoints(), ends = EndShapePoints();
  const TRect label = LabelRect();
  const std::string text = CurrentLabelText();
  const double labelAngle = LabelAngle();
  auto absolute = [&](std::vector<TDPoint> Points) {
    for (TDPoint& p : Points) p.Offset(origin.X, origin.Y);
    return Points;
  };
  TBounds area;
  area.Add(a);
  area.Add(b);
  area.Add(absolute(starts));
  area.Add(absolute(ends));
  area.Grow(fLineWidth / 2.0 + 2);
  const bool hasLabel = !text.empty() && (label.Left != 0 || label.Right != 0);
  if (hasLabel)
    area.AddTurnedRect(label.Left + origin.X - 2, label.Top + origin.Y - 2, label.Right + origin.X + 2,
                       label.Bottom + origin.Y + 2, labelAngle);
  // The line, its end shapes, and the label's box and text.
  const int64_t operations = 1 + !starts.empty() + !ends.empty() + (hasLabel ? 2 : 0);
  TRaster raster;
  if (!raster.Begin(area, operations)) return nullptr;
  raster.Style(fLineColor, fLineWidth, vcl::clNone);
  raster.Outline({a, b}, false);
  const bl::TColor shapeFill = fLabelFillColor == vcl::clNone ? vcl::clWhite : fLabelFillColor;
  for (int end = 0; end < 2; ++end) {
    const bl::TBLLineEndShape kind = end == 0 ? fStartShape : fEndShape;
    const std::vector<TDPoint> pts = absolute(end == 0 ? starts : ends);
    if (pts.empty()) continue;
    raster.Style(fLineColor, fLineWidth, kind == bl::blesArrow2 ? vcl::clNone : shapeFill);
    if (kind == bl::blesCircle || kind == bl::blesDot || kind == bl::blesDecorative) {
      TBounds box;
      box.Add(pts);
      raster.Outline(ShapeOutline(bl::blsEllipse, box.L, box.T, box.R - box.L, box.B - box.T, 0, 0), true);
    } else {
      raster.Outline(pts, kind != bl::blesArrow2);
    }
  }
  if (hasLabel) {
    const bool along = fLabelPosition >= bl::bllpAbove;
    const double l = label.Left + origin.X, t = label.Top + origin.Y;
    const double r = label.Right + origin.X, bt = label.Bottom + origin.Y;
    if (!along) {
      raster.Style(fLabelBorderColor, fLabelBorderWidth, shapeFill);
      raster.Outline(ShapeOutline(fLabelShape, l, t, r - l, bt - t, 0, 0), true);
    }
    const double pad = kLabelPadding + fLabelBorderWidth;
    const TDPoint tl = raster.Local(TDPoint(l + pad, t + pad)), br = raster.Local(TDPoint(r - pad, bt - pad));
    DrawTextBox(raster.Canvas(), text, fLabelFont, TDRect{tl.X, tl.Y, br.X, br.Y}, along ? labelAngle : 0,
                bl::bllCenter, along ? bl::bljCenter : fLabelAlignment);
  }
  return raster.Finish(*this, &TBLLayer::CopySettings);
}

// ---- Polyline layer ---------------------------------------------------------

TBLPolylineLayer::TBLPolylineLayer() {
  SetBorderColor(vcl::clBlack);
  SetBorderWidth(1);
  StorePoints({}, 3);
}

void TBLPolylineLayer::SetPoints(const bl::TBLDPointArray& Points) {
  if (StorePoints(Points, 3)) fFormats.clear();
}

void TBLPolylineLayer::SetPoints(const bl::TBLDPointArray& Points, const bl::TBLPointFormatArray& Formats) {
  // Formats belong to points one to one; a point dropped as non-finite
  // takes its format along.
  if (Formats.size() != Points.size()) {
    SetPoints(Points);
    return;
  }
  bl::TBLDPointArray pts;
  bl::TBLPointFormatArray kept;
  for (size_t i = 0; i < Points.size(); ++i) {
    const bl::TBLPointFormat& f = Formats[i];
    if (!Finite(Points[i]) || !std::isfinite(f.CurveX1) || !std::isfinite(f.CurveY1) || !std::isfinite(f.CurveX2) ||
        !std::isfinite(f.CurveY2))
      continue;
    pts.push_back(Points[i]);
    kept.push_back(f);
  }
  if (StorePoints(pts, 3)) fFormats = std::move(kept);
}

bl::TBLDPointArray TBLPolylineLayer::MappedPoints(bl::TBLPointFormatArray* Formats) const {
  double sx = ScaleX(), sy = ScaleY();
  double ox = 0, oy = 0;
  if (fAspectRatioLocked && sx != sy) {
    // The smaller scale for both, the points centred on the other axis.
    const double s = std::min(sx, sy);
    ox = (Width() - Width() / sx * s) / 2;
    oy = (Height() - Height() / sy * s) / 2;
    sx = sy = s;
  }
  const double baseL = Base().Left, baseT = Base().Top;
  auto map = [&](double X, double Y) {
    return TDPoint(PosX() + ox + (X - baseL) * sx, PosY() + oy + (Y - baseT) * sy);
  };
  bl::TBLDPointArray out;
  out.reserve(StoredPoints().size());
  for (const TDPoint& p : StoredPoints()) out.push_back(bl::IsMarkerDPoint(p) ? p : map(p.X, p.Y));
  if (Formats != nullptr) {
    *Formats = fFormats;
    for (bl::TBLPointFormat& f : *Formats) {
      if (f.Action == bl::blpaBezierCurveTo || f.Action == bl::blpaQuadraticCurveTo) {
        const TDPoint c1 = map(f.CurveX1, f.CurveY1), c2 = map(f.CurveX2, f.CurveY2);
        f.CurveX1 = c1.X;
        f.CurveY1 = c1.Y;
        f.CurveX2 = c2.X;
        f.CurveY2 = c2.Y;
      } else if (f.Action == bl::blpaArcTo) {
        // Radii stretch with the axes; the ellipse's own turn stays.
        f.CurveX1 *= sx;
        f.CurveY1 *= sy;
      }
    }
  }
  return out;
}

bl::TBLDPointArray TBLPolylineLayer::Points() const { return MappedPoints(nullptr); }

bl::TBLPointFormatArray TBLPolylineLayer::PointFormats() const {
  bl::TBLPointFormatArray formats;
  MappedPoints(&formats);
  return formats;
}

bl::TBLDPointArray TBLPolylineLayer::TurnedPoints(bl::TBLPointFormatArray* Formats) const {
  bl::TBLDPointArray pts = MappedPoints(Formats);
  const double angle = Rotate();
  if (angle == 0) return pts;
  const double cx = PosX() + Width() / 2.0, cy = PosY() + Height() / 2.0;
  for (TDPoint& p : pts)
    if (!bl::IsMarkerDPoint(p)) bl::RotateDPoint(p.X, p.Y, cx, cy, angle);
  if (Formats != nullptr)
    for (bl::TBLPointFormat& f : *Formats) {
      if (f.Action == bl::blpaBezierCurveTo || f.Action == bl::blpaQuadraticCurveTo) {
        bl::RotateDPoint(f.CurveX1, f.CurveY1, cx, cy, angle);
        bl::RotateDPoint(f.CurveX2, f.CurveY2, cx, cy, angle);
      } else if (f.Action == bl::blpaArcTo) {
        // The arc's ellipse turns with the points (its own angle runs
        // clockwise).
        f.CurveX2 -= angle;
      }
    }
  return pts;
}

void TBLPolylineLayer::FixRotation() {
  if (Rotate() == 0) return;
  bl::TBLPointFormatArray formats;
  const bl::TBLDPointArray pts = TurnedPoints(HasPointFormats() ? &formats : nullptr);
  if (formats.empty())
    SetPoints(pts);
  else
    SetPoints(pts, formats);
  SetRotate(0);
}

std::unique_ptr<TBLImageLayer> TBLPolylineLayer::RasterizeToImageLayer() const {
  if (StoredPoints().size() < 2) return nullptr;
  bl::TBLPointFormatArray formats;
  const bl::TBLDPointArray pts = TurnedPoints(HasPointFormats() ? &formats : nullptr);
  TBounds area;
  for (const TDPoint& p : pts)
    if (!bl::IsMarkerDPoint(p)) area.Add(p);
  if (!formats.empty()) {
    // Curves bulge out of their points: take the path's own box.
    try {
      const TDRect box = bl::GetLinesPathBounds(pts, formats, static_cast<int32_t>(pts.size()));
      area.Add(box.Left, box.Top);
      area.Add(box.Right, box.Bottom);
    } catch (const bl::EBLException&) {
      return nullptr;
    }
  }
  area.Grow(BorderWidth() / 2.0 + 2);
  TRaster raster;
  if (!raster.Begin(area, 1)) return nullptr;
  // A path costs with its segments over the area they cross, not only the
  // raster's pixels: ten thousand points zigzagging over 2000 x 2000 take
  // ten seconds to stroke (a thousand, under one). Charged in raster pixels
  // at about their cost.
  const int64_t segments = static_cast<int64_t>(pts.size()) - (fPolylineClosed ? 0 : 1);
  if (!TRasterBudget::Take(segments * (raster.Area() / 128))) return nullptr;
  raster.Style(BorderColor(), BorderWidth(), FillColor());
  if (!formats.empty()) {
    bl::TBLDPointArray local = raster.Local(pts);
    bl::TBLPointFormatArray lf = formats;
    for (bl::TBLPointFormat& f : lf) {
      if (f.Action == bl::blpaBezierCurveTo || f.Action == bl::blpaQuadraticCurveTo) {
        const TDPoint c1 = raster.Local(TDPoint(f.CurveX1, f.CurveY1));
        const TDPoint c2 = raster.Local(TDPoint(f.CurveX2, f.CurveY2));
        f.CurveX1 = c1.X;
        f.CurveY1 = c1.Y;
        f.CurveX2 = c2.X;
        f.CurveY2 = c2.Y;
      }
    }
    raster.Canvas().DrawLinesPath(local, lf, static_cast<int32_t>(local.size()));
  } else {
    raster.Outline(pts, fPolylineClosed);
  }
  return raster.Finish(*this, &TBLLayer::CopySettings);
}

// ---- Angle layer ------------------------------------------------------------

TBLAngleLayer::TBLAngleLayer() { StorePoints({}, 1); }
TBLAngleLayer::~TBLAngleLayer() = default;

bl::TBLDPointArray TBLAngleLayer::AnglePoints() const {
  bl::TBLDPointArray out;
  for (const TDPoint& p : StoredPoints()) out.push_back(MapPoint(p));
  return out;
}

void TBLAngleLayer::SetAnglePoints(const bl::TBLDPointArray& Points) {
  bl::TBLDPointArray pts;
  for (const TDPoint& p : Points)
    if (Finite(p) && !bl::IsMarkerDPoint(p) && pts.size() < 3) pts.push_back(p);
  StorePoints(pts, 1);
}

void TBLAngleLayer::SetLineWidth(int32_t Value) { fLineWidth = std::max(1, ClampWidth(Value)); }

double TBLAngleLayer::SweepAngle() const {
  const bl::TBLDPointArray p = AnglePoints();
  if (p.size() < 3) return 0;
  const double ax = p[0].X - p[1].X, ay = p[0].Y - p[1].Y;
  const double bx = p[2].X - p[1].X, by = p[2].Y - p[1].Y;
  const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
  if (!(la > 0) || !(lb > 0)) return 0;
  const double c = std::clamp((ax * bx + ay * by) / (la * lb), -1.0, 1.0);
  return std::acos(c) * 180 / kPi;
}

std::string TBLAngleLayer::CurrentLabelText() const {
  const std::string value = FormatDecimals(SweepAngle(), fLabelDecimalPlaces);
  std::string out = fLabelText;
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

bl::TPoint TBLAngleLayer::TextPosition() const {
  const bl::TBLDPointArray p = AnglePoints();
  if (p.size() < 2) return bl::TPoint{PosX(), PosY()};
  const TDPoint v = p[1];
  double dx = 0, dy = 0;
  for (size_t i : {size_t{0}, size_t{2}}) {
    if (i >= p.size()) continue;
    const double lx = p[i].X - v.X, ly = p[i].Y - v.Y, l = std::hypot(lx, ly);
    if (l > 0) {
      dx += lx / l;
      dy += ly / l;
    }
  }
  const double l = std::hypot(dx, dy);
  if (l > 1e-9) {
    dx /= l;
    dy /= l;
  } else {
    dx = 0;
    dy = 1;
  }
  return bl::TPoint{ClampToInt(std::round(v.X + 12 * dx)), ClampToInt(std::round(v.Y + 12 * dy))};
}

std::unique_ptr<TBLImageLayer> TBLAngleLayer::RasterizeToImageLayer() const {
  const bl::TBLDPointArray p = AnglePoints();
  if (p.size() < 3) return nullptr;
  const std::string label = CurrentLabelText();
  const bl::TPoint tp = TextPosition();
  TBounds area;
  area.Add(p);
  area.Grow(fLineWidth / 2.0 + 2);
  // The label box, cut to the text it holds so the image stays small.
  const vcl::TSize sz = MeasureInFont(label, fLabelFont, 200);
  const double tw = std::min(200, sz.cx + 2), th = std::min(100, sz.cy + 2);
  if (!label.empty()) {
    area.Add(tp.X, tp.Y);
    area.Add(tp.X + tw, tp.Y + th);
  }
  TRaster raster;
  if (!raster.Begin(area, label.empty() ? 1 : 2)) return nullptr;
  raster.Style(fLineColor, fLineWidth, vcl::clNone);
  raster.Outline({p[0], p[1], p[2]}, false);
  if (!label.empty()) {
    const TDPoint tl = raster.Local(TDPoint(tp.X, tp.Y));
    DrawTextBox(raster.Canvas(), label, fLabelFont, TDRect{tl.X, tl.Y, tl.X + 200, tl.Y + 100}, 0, bl::bllTop,
                bl::bljLeft);
  }
  return raster.Finish(*this, &TBLLayer::CopySettings);
}

// ---- Text layer -------------------------------------------------------------

TBLTextLayer::TBLTextLayer() = default;
TBLTextLayer::~TBLTextLayer() = default;

void TBLTextLayer::SetBorderRotate(double Value) { fBorderRotate = std::isfinite(Value) ? Value : 0; }

double TBLTextLayer::TextAngle() const {
  if (!fEnableFormatting) return Rotate();
  // The nearest quarter turn (-80 gives -90, not 0).
  const double a = std::round(Rotate() / 90) * 90;
  return a == 0 ? 0 : a;
}

int32_t TBLTextLayer::Margin() const { return BorderColor() != vcl::clNone ? BorderWidth() + 3 : 0; }

void TBLTextLayer::SizeToText() {
  const vcl::TSize sz = MeasureInFont(fText, fFont, 0);
  const int64_t m = 2 * int64_t{Margin()};
  SetWidth(static_cast<int32_t>(std::clamp<int64_t>(sz.cx + m, 1, 1 << 20)));
  SetHeight(static_cast<int32_t>(std::clamp<int64_t>(sz.cy + m, 1, 1 << 20)));
}

std::unique_ptr<TBLImageLayer> TBLTextLayer::RasterizeToImageLayer() const {
  if (Width() <= 0 || Height() <= 0) return nullptr;
  const double l = PosX(), t = PosY(), w = Width(), h = Height();
  const bool hasBox = FillColor() != vcl::clNone || (BorderColor() != vcl::clNone && BorderWidth() > 0);
  std::vector<TDPoint> box;
  if (hasBox) box = ShapeOutline(fBorderShape, l, t, w, h, 0, fBorderRotate);
  TBounds area;
  area.Add(box);
  area.AddTurnedRect(l, t, l + w, t + h, TextAngle());
  area.Grow(BorderWidth() / 2.0 + 2);
  TRaster raster;
  if (!raster.Begin(area, box.size() >= 3 ? 2 : 1)) return nullptr;
  if (box.size() >= 3) {
    raster.Style(BorderColor(), BorderWidth(), FillColor());
    raster.Outline(box, true);
  }
  const double m = Margin();
  const TDPoint tl = raster.Local(TDPoint(l + m, t + m)), br = raster.Local(TDPoint(l + w - m, t + h - m));
  DrawTextBox(raster.Canvas(), fText, fFont, TDRect{tl.X, tl.Y, br.X, br.Y}, TextAngle(), fLayout, fAlignment);
  return raster.Finish(*this, &TBLLayer::CopySettings);
}

}  // namespace layers
