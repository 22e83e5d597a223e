// The SVG forms of view layers.
#include "formats/vector/svg_layers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/vector/svg.h"
#include "formats/vector/svg_writer.h"
#include "foundation/colors.h"
#include "foundation/geometry.h"
#include "foundation/settings.h"
#include "layers/layers.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

using layers::TBLLayer;

// The picture type of an image layer: a layer here knows no owning view,
// so its pictures go out as PNG.
constexpr TIOFileType kLayerImageType = 8;

// Whole pixels of a coordinate or size; clamped so that no value reaches
// the integer conversion out of range. The readers hand out finite values
// only.
int32_t ToInt(double Value) {
  // std::clamp hands a NaN back unchanged, and converting a NaN to an integer is undefined
  // behaviour, so values that are not finite leave here as 0.
  if (!std::isfinite(Value)) return 0;
  // Both bounds are whole numbers a double holds exactly, so rounding cannot carry a clamped value
  // past them: 3e9 ends as 2147483647.
  Value = std::clamp(Value, -2147483648.0, 2147483647.0);
  return static_cast<int32_t>(vcl::Round(Value));
}

// Each axis is rounded and clamped on its own.
TPoint ToPoint(const TDPoint& P) { return TPoint{ToInt(P.X), ToInt(P.Y)}; }

// A sum of layer coordinates, which may pass the 32-bit range at its ends.
int32_t Sum(int64_t A, int64_t B) {
  // The operands come in as 64-bit values, so the addition itself cannot overflow: 2147483647 plus
  // 10 is cut back to 2147483647. Callers subtract by passing -int64_t{x}, which also keeps the
  // negation of the smallest 32-bit value in range.
  return static_cast<int32_t>(std::clamp<int64_t>(A + B, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Used for the end shapes and the label box of a line, which are painted white instead of hollow
// when no fill colour is set.
TColor OrWhite(TColor Color) { return Color == vcl::clNone ? vcl::clWhite : Color; }

// The result may be null, with or without global settings, so both limit functions below test it
// before use.
const TBLSVGParams* SVGParams() { return BLGlobalSettings() != nullptr ? BLGlobalSettings()->SVGParams() : nullptr; }

int32_t MaxLayerSize() {
  const TBLSVGParams* p = SVGParams();
  // A setting of zero or less still gives a limit of 1; without settings the limit is 10000.
  return std::max(1, p != nullptr ? p->MaxLayerSize : 10000);
}

int32_t MaxPointCount() {
  const TBLSVGParams* p = SVGParams();
  // The fallback is read once from a default-built parameter object, so it follows the default
  // declared there instead of repeating a number here.
  static const int32_t kDefault = TBLSVGParams().MaxPointCount;
  return p != nullptr ? p->MaxPointCount : kDefault;
}

// Being noreturn, it can stand as the last branch of a reader without the compiler expecting the
// code after it to be reached.
[[noreturn]] void Raise(const char* Message) { throw EBLException(Message); }

void CheckSize(double Width, double Height) {
  const double limit = MaxLayerSize();
  if (Width > limit || Height > limit) Raise("Layer exceeds maximum size");
}

// Layers keep whole-pixel positions, and point layers refuse points beyond
// any canvas (leaving what they had): such a place fails here rather than
// being clamped or ignored while the tag seems read.
void CheckPlace(double X, double Y) {
  constexpr double kFar = 1e9;
  // The tests are written as a negated "not farther than", because comparisons with a NaN are
  // false: a NaN therefore raises here, while a plain "greater than" would let it through.
  if (!(std::fabs(X) <= kFar) || !(std::fabs(Y) <= kFar)) Raise("Layer exceeds maximum size");
}

void CheckPlaces(const TBLDPointArray& Points, int32_t Count) {
  // Only the first Count entries are looked at, so Count must not be larger than the array. Marker
  // points are left out because they separate runs and are no places on the canvas.
  for (int32_t i = 0; i < Count; ++i)
    if (!IsMarkerDPoint(Points[static_cast<size_t>(i)]))
      CheckPlace(Points[static_cast<size_t>(i)].X, Points[static_cast<size_t>(i)].Y);
}

// ---- Reading forms

// Every byte of the pixels equal and nothing transparent: such a picture
// says no more than a filled rectangle. A bitmap with any transparency is
// written as a picture, so that its alpha is kept.
bool IsUniform(TBLBitmap& Bitmap) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  // Below 8 bits a byte holds several pixels, so equal bytes do not mean equal pixels: at one bit
  // per pixel, rows full of 0x55 alternate between two colours.
  if (w <= 0 || h <= 0 || Bitmap.BitCount() < 8) return false;
  // Only the bytes that hold pixels are compared; a 24-bit row of 5 pixels is tested over 15
  // bytes, whatever padding follows them.
  const int64_t bytes = int64_t{w} * Bitmap.BitCount() / 8;
  const auto* first = static_cast<const uint8_t*>(Bitmap.GetScanline(0));
  if (first == nullptr) return false;
  // One value is compared with every byte, so the channels of a pixel must equal each other too. A
  // plain grey 24-bit picture passes; a plain red one, with bytes 0, 0 and 255, does not and is
  // written as a picture.
  const uint8_t value = first[0];
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    if (row == nullptr || !std::all_of(row, row + bytes, [value](uint8_t b) { return b == value; })) return false;
  }
  // Here the alpha byte lies among the bytes just compared and so equals the colour bytes. Only
  // 255 means opaque, which leaves white as the one colour that passes in this format.
  if (Bitmap.PixelFormat() == bl32RGB && Bitmap.AlphaLocation() == iaRGBA && value != 255) return false;
  // A separate alpha channel has to be 255 throughout. The smaller of both sizes bounds the scan,
  // so neither bitmap is read past its edge if they differ.
  if (TBLBitmap* alpha = Bitmap.AlphaChannelOpt(); alpha != nullptr) {
    const int32_t aw = std::min(w, alpha->Width()), ah = std::min(h, alpha->Height());
    for (int32_t y = 0; y < ah; ++y) {
      const auto* row = static_cast<const uint8_t*>(alpha->GetScanline(y));
      if (row == nullptr || !std::all_of(row, row + aw, [](uint8_t b) { return b == 255; })) return false;
    }
  }
  return true;
}

std::string ImageLayerForm(const layers::TBLImageLayer& Layer) {
  // Encoding reads the rows; it changes nothing of the layer's picture.
  TBLBitmap& bitmap = const_cast<TBLBitmap&>(Layer.Bitmap());
  const double opacity = Layer.EffectiveOpacity();
  // The order of the tests matters: an empty bitmap is never scanned, and a turned layer goes out
  // as an image without the cost of reading all its rows.
  if (bitmap.IsEmpty() || Layer.Rotate() != 0 || !IsUniform(bitmap))
    return ImageElement(bitmap, kLayerImageType, Layer.PosX(), Layer.PosY(), Layer.Width(), Layer.Height(),
                        Layer.Name(), Layer.Hint(), opacity, Layer.Rotate(), Layer.BorderColor(), Layer.BorderWidth());
  // IsUniform has shown that all pixels are alike, so the one at 0, 0 gives the colour of the
  // whole rectangle.
  return ShapeElement(blsRectangle, Layer.PosX(), Layer.PosY(), Layer.Width(), Layer.Height(), Layer.Name(),
                      Layer.Hint(), 0, opacity, Layer.Rotate(), RGBToColor(bitmap.GetPixels(0, 0)), vcl::clNone, 0);
}

std::string ShapeLayerForm(const layers::TBLShapeLayer& Layer) {
  // The rectangle is passed unturned together with the angle. The link is not handled here, as
  // LayerSVGForm wraps it around the finished element.
  return ShapeElement(Layer.Shape(), Layer.PosX(), Layer.PosY(), Layer.Width(), Layer.Height(), Layer.Name(),
                      Layer.Hint(), Layer.ShapeModifier(), Layer.EffectiveOpacity(), Layer.Rotate(),
                      Layer.FillColor(), Layer.BorderColor(), Layer.BorderWidth());
}

// One end shape of a line; its points are relative to the layer.
std::string EndShapeForm(const layers::TBLLineLayer& Layer, bl::TBLLineEndShape Kind,
                         const std::vector<TDPoint>& Points, TColor Fill) {
  // The empty result simply adds nothing where LineLayerForm joins the pieces.
  if (Points.empty() || Kind == blesNone) return std::string();
  std::vector<TDPoint> pts = Points;
  // The shift from layer to canvas coordinates is made on a copy, since the layer's own points
  // must stay relative.
  for (TDPoint& p : pts) p.Offset(Layer.PosX(), Layer.PosY());
  const double opacity = Layer.EffectiveOpacity();
  // The round kinds are not drawn point by point: they become an ellipse that fills the bounds of
  // their points.
  if (Kind == blesCircle || Kind == blesDot || Kind == blesDecorative) {
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    GetDPointsBounds(pts, static_cast<int32_t>(pts.size()), minX, minY, maxX, maxY);
    const int32_t l = ToInt(minX), t = ToInt(minY);
    // Each edge is rounded first and the size is the distance between the rounded edges, so the
    // far edge lands where it should. From 10.4 to 20.6 the edges are 10 and 21 and the width 11;
    // rounding the width 10.2 by itself would put the right edge at 20.
    return ShapeElement(blsEllipse, l, t, Sum(ToInt(maxX), -int64_t{l}), Sum(ToInt(maxY), -int64_t{t}), "", "", 0,
                        opacity, 0, Fill, Layer.LineColor(), Layer.LineWidth());
  }
  std::vector<TPoint> whole;
  whole.reserve(pts.size());
  for (const TDPoint& p : pts) whole.push_back(ToPoint(p));
  // The last argument closes the outline. Every kind that comes this far is closed except
  // blesArrow2, which stays an open stroke.
  return IntPolylineElement(whole, static_cast<int32_t>(whole.size()), "", "", opacity, Fill, Layer.LineColor(),
                            Layer.LineWidth(), Kind != blesArrow2);
}

std::string LineLayerForm(const layers::TBLLineLayer& Layer) {
  const double opacity = Layer.EffectiveOpacity();
  // The name goes out with the line alone; the end shapes and the label get an empty one, so it is
  // not repeated over the several elements of one layer.
  std::string s = LineElement(Layer.StartPoint(), Layer.EndPoint(), Layer.LineWidth(), Layer.Name(), Layer.Hint(),
                              opacity, Layer.LineColor());
  const TColor fill = OrWhite(Layer.LabelFillColor());
  s += EndShapeForm(Layer, Layer.StartShape(), Layer.StartShapePoints(), fill);
  s += EndShapeForm(Layer, Layer.EndShape(), Layer.EndShapePoints(), fill);

  const std::string text = Layer.CurrentLabelText();
  const TRect label = Layer.LabelRect();
  // A label rectangle with both its left and right at zero counts as no label, so only the line
  // and its end shapes are written.
  if (text.empty() || (label.Left == 0 && label.Right == 0)) return s;
  // Along the line the label has no box of its own, and its text turns
  // with the line.
  const bool along = Layer.LabelPosition() == bllpAbove || Layer.LabelPosition() == bllpBelow ||
                     Layer.LabelPosition() == bllpAutoAbove || Layer.LabelPosition() == bllpAutoBelow;
  const TColor boxFill = along ? vcl::clNone : fill;
  const int32_t boxBorder = along ? 0 : Layer.LabelBorderWidth();
  // The label rectangle is relative to the layer and is moved by the layer's position; Sum keeps
  // corners near the 32-bit limits from wrapping round.
  const TRect rect{Sum(label.Left, Layer.PosX()), Sum(label.Top, Layer.PosY()), Sum(label.Right, Layer.PosX()),
                   Sum(label.Bottom, Layer.PosY())};
  // Box before text: SVG paints in document order, so a filled box written later would cover the
  // label.
  s += ShapeElement(Layer.LabelShape(), rect.Left, rect.Top, Sum(rect.Right, -int64_t{rect.Left}),
                    Sum(rect.Bottom, -int64_t{rect.Top}), "", Layer.Hint(), 0, opacity, 0, boxFill,
                    Layer.LabelBorderColor(), boxBorder);
  // With a border colour the margin is the border width plus 3, so a border of 2 gives 5; without
  // one it is 0.
  const int32_t margin = Layer.BorderColor() != vcl::clNone ? Layer.BorderWidth() + 3 : 0;
  // The text takes the line's angle only when it runs along the line, and is then centred whatever
  // the label alignment says. Otherwise it stays level, like the box written before it.
  s += TextBlockElement(text, Layer.LabelFont(), rect, "", "", opacity, margin, along ? Layer.Rotate() : 0, bllCenter,
                        along ? bljCenter : Layer.LabelAlignment());
  return s;
}

std::string PolylineLayerForm(const layers::TBLPolylineLayer& Layer) {
  // The turn is folded into the points (as FixRotation would): they are
  // written as drawn, unturned.
  TBLPointFormatArray formats;
  // Formats are asked for only when the layer has them. Otherwise the array stays empty, and that
  // emptiness is what sends the layer past the path form below.
  const TBLDPointArray pts = Layer.TurnedPoints(Layer.HasPointFormats() ? &formats : nullptr);
  const int32_t count = static_cast<int32_t>(pts.size());
  const double opacity = Layer.EffectiveOpacity();
  if (!formats.empty())
    return PathElement(pts, formats, count, Layer.Name(), Layer.Hint(), opacity, Layer.FillColor(),
                       Layer.BorderColor(), Layer.BorderWidth());
  // Marker points split a plain list into runs of their own.
  if (std::any_of(pts.begin(), pts.end(), [](const TDPoint& p) { return IsMarkerDPoint(p); })) {
    // Marker coordinates are cast directly while real points are rounded and clamped. One entry is
    // made per point, so count still fits the new list.
    std::vector<TPoint> whole;
    for (const TDPoint& p : pts)
      whole.push_back(IsMarkerDPoint(p) ? TPoint{static_cast<int32_t>(p.X), static_cast<int32_t>(p.Y)} : ToPoint(p));
    return IntPolylineElement(whole, count, Layer.Name(), Layer.Hint(), opacity, Layer.FillColor(),
                              Layer.BorderColor(), Layer.BorderWidth(), Layer.PolylineClosed());
  }
  // The points already lie in the layer's rectangle (its aspect lock
  // honoured), which is their bounds: they go out as they are drawn.
  const TPoint center{Sum(Layer.PosX(), Layer.Width() / 2), Sum(Layer.PosY(), Layer.Height() / 2)};
  // The angle passed is 0 because TurnedPoints has already applied the turn; the layer's own angle
  // here would turn the shape twice.
  return PolylineElement(pts, count, Layer.Name(), Layer.Hint(), opacity, center, 0, Layer.FillColor(),
                         Layer.BorderColor(), Layer.BorderWidth(), Layer.PolylineClosed());
}

std::string AngleLayerForm(const layers::TBLAngleLayer& Layer) {
  // An angle needs its three points; without them the layer draws nothing.
  const TBLDPointArray p = Layer.AnglePoints();
  if (p.size() < 3) return std::string();
  const double opacity = Layer.EffectiveOpacity();
  // The middle point is the vertex: both arms start at p[1] and run to p[0] and p[2].
  std::string s = LineElement(p[1], p[0], Layer.LineWidth(), "", Layer.Hint(), opacity, Layer.LineColor());
  s += LineElement(p[1], p[2], Layer.LineWidth(), "", Layer.Hint(), opacity, Layer.LineColor());
  const std::string label = Layer.CurrentLabelText();
  if (!label.empty()) {
    const TPoint at = Layer.TextPosition();
    // The label has a position but no size, so it gets a box of 200 by 100 with the text at its
    // top left. It is also the only piece that carries the layer's name, so an angle without label
    // text is written without one.
    s += TextBlockElement(label, Layer.LabelFont(), TRect{at.X, at.Y, Sum(at.X, 200), Sum(at.Y, 100)}, Layer.Name(),
                          Layer.Hint(), opacity, 0, 0, bllTop, bljLeft);
  }
  return s;
}

std::string TextLayerForm(const layers::TBLTextLayer& Layer) {
  const double opacity = Layer.EffectiveOpacity();
  // The border shape is written first so that the text is painted over it. The two turn
  // separately, the shape by BorderRotate and the text by TextAngle.
  std::string s = ShapeElement(Layer.BorderShape(), Layer.PosX(), Layer.PosY(), Layer.Width(), Layer.Height(), "",
                               Layer.Hint(), 0, opacity, Layer.BorderRotate(), Layer.FillColor(),
                               Layer.BorderColor(), Layer.BorderWidth());
  const TRect rect{Layer.PosX(), Layer.PosY(), Sum(Layer.PosX(), Layer.Width()), Sum(Layer.PosY(), Layer.Height())};
  s += TextBlockElement(Layer.Text(), Layer.Font(), rect, Layer.Name(), Layer.Hint(), opacity, Layer.Margin(),
                        Layer.TextAngle(), Layer.Layout(), Layer.Alignment());
  return s;
}

// ---- SVG tag readers

// Name and URL follow the record's title and link where it has them.
void TakeTitleAndLink(TBLLayer& Layer, const TBLSVGTag& Tag) {
  // An empty title or link leaves what the layer has, so reading an element that lacks them does
  // not wipe its name or URL.
  if (!Tag.Title.empty()) Layer.SetName(Tag.Title);
  if (!Tag.Link.empty()) Layer.SetURL(Tag.Link);
}

void ReadImageLayer(layers::TBLImageLayer& Layer, const TBLSVGTag& Tag, const TBLSVGDefinitions* Definitions,
                    bool ResetDefaults, double ScaleX, double ScaleY) {
  if (Tag.TagType != blstImage) Raise("Cannot assign this tag type to an image layer");
  // The opacity starts from the layer's own value, as the reader receives it by reference and may
  // leave it as it is.
  double x = 0, y = 0, w = 0, h = 0, rotation = 0, opacity = Layer.Opacity();
  bool maintainAR = false;
  // The picture is read into a local bitmap first. maintainAR and href are filled because the
  // reader asks for them, but nothing below uses them.
  std::string href;
  TBLBitmap picture;
  if (!ReadImageTag(Tag, true, ResetDefaults, Definitions, ScaleX, ScaleY, x, y, w, h, rotation, maintainAR, href,
                    opacity, &picture))
    Raise("Unable to read this SVG Tag");
  // Both checks stand before the first setter, so a refused tag leaves the layer exactly as it
  // was.
  CheckSize(w, h);
  CheckPlace(x, y);
  Layer.Bitmap().Assign(&picture);
  Layer.SetOpacity(opacity);
  Layer.SetPosX(ToInt(x));
  Layer.SetPosY(ToInt(y));
  Layer.SetWidth(ToInt(w));
  Layer.SetHeight(ToInt(h));
  // Tag readers and layers count angles in opposite directions, hence the change of sign here and
  // in the shape and text readers.
  Layer.SetRotate(-rotation);
  Layer.SetName(Tag.Title);
  Layer.SetURL(Tag.Link);
}

// The stroke and fill a layer has before a reader that keeps defaults.
TBLSVGStroke LayerStroke(const TBLLayer& Layer, TColor Stroke, int32_t Width) {
  // Stroke colour and width are parameters because a line layer keeps them as line colour and
  // width, while shapes and polylines keep them as their border.
  TBLSVGStroke style;
  style.StrokeColor = Stroke;
  style.StrokeWidth = Width;
  style.FillColor = Layer.FillColor();
  style.Opacity = Layer.Opacity();
  return style;
}

void ReadShapeLayer(layers::TBLShapeLayer& Layer, const TBLSVGTag& Tag, const TBLSVGDefinitions* Definitions,
                    bool ResetDefaults, double ScaleX, double ScaleY) {
  if (Tag.TagType != blstRect && Tag.TagType != blstCircle && Tag.TagType != blstEllipse)
    Raise("Cannot assign this tag type to a shape layer");
  double x = 0, y = 0, w = 0, h = 0, rotation = 0;
  // The shape, like the style below it, starts from the layer's present value, and the reader
  // changes it in place.
  TBLShape shape = Layer.Shape();
  TBLSVGStroke style = LayerStroke(Layer, Layer.BorderColor(), Layer.BorderWidth());
  if (!ReadShapeTag(Tag, true, ResetDefaults, Definitions, ScaleX, ScaleY, x, y, w, h, shape, rotation, style))
    Raise("Unable to read this SVG Tag");
  // Nothing has been set yet, so raising here leaves the layer untouched.
  CheckSize(w, h);
  CheckPlace(x, y);
  Layer.SetOpacity(style.Opacity);
  Layer.SetFillColor(style.FillColor);
  Layer.SetBorderColor(style.StrokeColor);
  // Layers keep whole pixels of width: a stroke of 1.6 becomes 2, and one of 0.4 becomes 0.
  Layer.SetBorderWidth(ToInt(style.StrokeWidth));
  Layer.SetShape(shape);
  Layer.SetPosX(ToInt(x));
  Layer.SetPosY(ToInt(y));
  Layer.SetWidth(ToInt(w));
  Layer.SetHeight(ToInt(h));
  Layer.SetRotate(-rotation);
  TakeTitleAndLink(Layer, Tag);
}

void ReadLineLayer(layers::TBLLineLayer& Layer, const TBLSVGTag& Tag, const TBLSVGDefinitions* Definitions,
                   bool ResetDefaults, double ScaleX, double ScaleY) {
  if (Tag.TagType != blstLine) Raise("Cannot assign this tag type to a line layer");
  TDPoint p1, p2;
  TBLSVGStroke style = LayerStroke(Layer, Layer.LineColor(), Layer.LineWidth());
  if (!ReadLineTag(Tag, true, ResetDefaults, Definitions, ScaleX, ScaleY, p1, p2, style))
    Raise("Unable to read this SVG Tag");
  // Both ends are tested before SetPoints, which would otherwise have to round far-off values.
  CheckPlace(p1.X, p1.Y);
  CheckPlace(p2.X, p2.Y);
  Layer.SetOpacity(style.Opacity);
  Layer.SetLineColor(style.StrokeColor);
  Layer.SetLineWidth(ToInt(style.StrokeWidth));
  Layer.SetPoints(p1, p2);
  // The length is measured between the ends as the layer now gives them, which is why this check
  // can only follow SetPoints.
  const TDPoint a = Layer.StartPoint(), b = Layer.EndPoint();
  if (DPointDistance(a.X, a.Y, b.X, b.Y) > MaxLayerSize()) Raise("Layer exceeds maximum size");
  TakeTitleAndLink(Layer, Tag);
}

void ReadPolylineLayer(layers::TBLPolylineLayer& Layer, const TBLSVGTag& Tag, const TBLSVGDefinitions* Definitions,
                       bool ResetDefaults, double ScaleX, double ScaleY) {
  TBLSVGStroke style = LayerStroke(Layer, Layer.BorderColor(), Layer.BorderWidth());
  TBLDPointArray points;
  int32_t count = 0;
  // Held in 64 bits so that doubling it for plain point lists cannot overflow.
  const int64_t maxPoints = MaxPointCount();
  if (Tag.TagType == blstPath) {
    TBLPointFormatArray formats;
    if (!ReadPathTag(Tag, true, ResetDefaults, Definitions, ScaleX, ScaleY, points, formats, count, style))
      Raise("Unable to read this SVG Tag");
    // count tells how many entries are in use and is tested before the points are walked or
    // stored.
    if (count > maxPoints) Raise("Point count exceeded");
    CheckPlaces(points, count);
    // Points and formats belong together by index, so both are cut to the same count before the
    // layer takes them.
    points.resize(static_cast<size_t>(count));
    formats.resize(static_cast<size_t>(count));
    Layer.SetPoints(points, formats);
  } else if (Tag.TagType == blstPolyline || Tag.TagType == blstPolygon) {
    bool closed = Layer.PolylineClosed();
    if (!ReadPolylineTag(Tag, true, ResetDefaults, Definitions, ScaleX, ScaleY, points, count, closed, style))
      Raise("Unable to read this SVG Tag");
    // Plain point lists are allowed twice the limit of a path: with a limit of 1000, point 2001 is
    // the first too many.
    if (count > 2 * maxPoints) Raise("Point count exceeded");
    CheckPlaces(points, count);
    points.resize(static_cast<size_t>(count));
    Layer.SetPolylineClosed(closed);
    Layer.SetPoints(points);
  } else {
    Raise("Cannot assign this tag type to a polyline layer");
  }
  Layer.SetOpacity(style.Opacity);
  Layer.SetFillColor(style.FillColor);
  Layer.SetBorderColor(style.StrokeColor);
  Layer.SetBorderWidth(ToInt(style.StrokeWidth));
  // The transforms are in the points now; a turn left over from before
  // would turn them a second time.
  Layer.SetRotate(0);
  // A level or upright line has no height or no width of its own; 3 pixels is the least either
  // side is given.
  if (Layer.Width() < 3) Layer.SetWidth(3);
  if (Layer.Height() < 3) Layer.SetHeight(3);
  // The size follows from the points and the minimum above, so it can only be checked now.
  CheckSize(Layer.Width(), Layer.Height());
  TakeTitleAndLink(Layer, Tag);
}

// The first family of a font-family list, without quotes.
std::string FirstFontFamily(const std::string& Families) {
  // Without a comma, find gives npos and the whole text is taken. For 'Some Font', serif the first
  // part is cut out, and the quotes are then stripped from its ends.
  std::string name = vcl::Trim(std::string_view(Families).substr(0, Families.find(',')));
  while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.erase(0, 1);
  while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.pop_back();
  // Trimmed again, since blanks may have stood inside the quotes.
  return vcl::Trim(name);
}

void ReadTextLayer(layers::TBLTextLayer& Layer, const TBLSVGTag& Tag, const TBLSVGDefinitions* Definitions,
                   bool ResetDefaults, double ScaleX, double ScaleY) {
  if (Tag.TagType != blstText) Raise("Cannot assign this tag type to a text layer");
  // This is a reference into the layer, so every setter on it changes the layer at once; none is
  // called before the tag has been read and its place checked.
  vcl::TFont& font = Layer.Font();
  TBLSVGFont svgFont;
  svgFont.Name = font.Name();
  // Points become pixels at 96 to the inch, so 12 points are passed as 16. PixelsToPoints makes
  // the way back further down.
  svgFont.Size = font.Size() * 96.0 / 72.0;
  svgFont.Bold = font.Style().Contains(vcl::fsBold);
  svgFont.Italic = font.Style().Contains(vcl::fsItalic);
  svgFont.Color = font.Color();
  svgFont.Opacity = Layer.Opacity();
  // Seeded with the layer's angle in the reader's direction, so a reader that leaves it alone
  // gives the same angle back after the second change of sign.
  double x = 0, y = 0, rotation = -Layer.Rotate();
  std::string text;
  if (!ReadTextTag(Tag, true, ResetDefaults, Definitions, ScaleX, ScaleY, x, y, text, svgFont, rotation))
    Raise("Unable to read this SVG Tag");
  CheckPlace(x, y);
  Layer.SetOpacity(svgFont.Opacity);
  Layer.SetText(text);
  font.SetColor(svgFont.Color);
  const std::string name = FirstFontFamily(svgFont.Name);
  // A family list that yields no name keeps the font the layer had.
  if (!name.empty()) font.SetName(name);
  font.SetSize(PixelsToPoints(std::clamp(svgFont.Size, 0.0, 100000.0)));
  // The style set is built anew from bold and italic, so other styles the font had, such as
  // underline, are dropped.
  vcl::TFontStyles styles;
  if (svgFont.Bold) styles.Include(vcl::fsBold);
  if (svgFont.Italic) styles.Include(vcl::fsItalic);
  font.SetStyle(styles);
  Layer.SetRotate(-rotation);
  Layer.SetPosX(ToInt(x));
  Layer.SetPosY(ToInt(y));
  // The size follows from the text and the font, so this must come after both are set, and the
  // size check after this.
  Layer.SizeToText();
  CheckSize(Layer.Width(), Layer.Height());
  TakeTitleAndLink(Layer, Tag);
}

// Installed before main in every program that links this source.
[[maybe_unused]] const bool gFormsInstalled = (InstallLayerSVGForms(), true);

}  // namespace

std::string LayerSVGForm(const layers::TBLLayer& Layer) {
  std::string s;
  // Kind must match the real class of the layer, as the static casts rely on it. A kind without a
  // case leaves the text empty.
  switch (Layer.Kind()) {
    case layers::bllkImage: s = ImageLayerForm(static_cast<const layers::TBLImageLayer&>(Layer)); break;
    case layers::bllkShape: s = ShapeLayerForm(static_cast<const layers::TBLShapeLayer&>(Layer)); break;
    case layers::bllkLine: s = LineLayerForm(static_cast<const layers::TBLLineLayer&>(Layer)); break;
    case layers::bllkPolyline: s = PolylineLayerForm(static_cast<const layers::TBLPolylineLayer&>(Layer)); break;
    case layers::bllkAngle: s = AngleLayerForm(static_cast<const layers::TBLAngleLayer&>(Layer)); break;
    case layers::bllkText: s = TextLayerForm(static_cast<const layers::TBLTextLayer&>(Layer)); break;
  }
  // A link around nothing would be an empty element of its own.
  return s.empty() ? s : LinkWrap(s, Layer.URL());
}

void SetLayerFromSVG(layers::TBLLayer& Layer, const std::string& Text) {
  if (Text.empty()) return;
  TBLSVGTag tag;
  tag.TagType = GetTagType(Text);
  // Only type and content are filled in. Title, link, inherited styles and transforms come from a
  // surrounding document, and there is none here.
  tag.Content = vcl::Trim(Text);
  switch (tag.TagType) {
    case blstImage:
      if (Layer.Kind() != layers::bllkImage) Raise("Image tags must be assigned to a TBLImageLayer");
      break;
    case blstRect:
    case blstCircle:
    case blstEllipse:
      if (Layer.Kind() != layers::bllkShape) Raise("Rect and ellipse tags must be assigned to a TBLShapeLayer");
      break;
    case blstLine:
      if (Layer.Kind() != layers::bllkLine) Raise("Line tags must be assigned to a TBLLineLayer");
      break;
    case blstText:
      if (Layer.Kind() != layers::bllkText) Raise("Text tags must be assigned to a TBLTextLayer");
      break;
    case blstPath:
    case blstPolyline:
    case blstPolygon:
      if (Layer.Kind() != layers::bllkPolyline)
        Raise("Path, Polygon and Polyline tags must be assigned to a TBLPolylineLayer");
      break;
    // Tags without a matching layer kind, such as a group, raise instead of being passed over, so
    // the caller learns that nothing was set.
    default: Raise("Cannot assign this tag type to a layer");
  }
  // Defaults are not reset and the scale is 1, so the readers start from the values the layer has;
  // there are no definitions to resolve references with.
  ReadLayerFromSVGTag(Layer, tag, nullptr, false, 1, 1);
}

void InstallLayerSVGForms() { layers::SetLayerSVGForms({&LayerSVGForm, &SetLayerFromSVG}); }

void LinkLayerSVGForms() {}

void ReadLayerFromSVGTag(layers::TBLLayer& Layer, const TBLSVGTag& Tag, const TBLSVGDefinitions* Definitions,
                         bool ResetDefaults, double ScaleX, double ScaleY) {
  // Empty content leaves the layer as it is and raises nothing, even for an angle layer.
  if (Tag.Content.empty()) return;
  // The choice goes by the layer's kind, and each reader then checks the tag type itself, so this
  // may be called without the checks of SetLayerFromSVG.
  switch (Layer.Kind()) {
    case layers::bllkImage:
      ReadImageLayer(static_cast<layers::TBLImageLayer&>(Layer), Tag, Definitions, ResetDefaults, ScaleX, ScaleY);
      break;
    case layers::bllkShape:
      ReadShapeLayer(static_cast<layers::TBLShapeLayer&>(Layer), Tag, Definitions, ResetDefaults, ScaleX, ScaleY);
      break;
    case layers::bllkLine:
      ReadLineLayer(static_cast<layers::TBLLineLayer&>(Layer), Tag, Definitions, ResetDefaults, ScaleX, ScaleY);
      break;
    case layers::bllkPolyline:
      ReadPolylineLayer(static_cast<layers::TBLPolylineLayer&>(Layer), Tag, Definitions, ResetDefaults, ScaleX,
                        ScaleY);
      break;
    case layers::bllkText:
      ReadTextLayer(static_cast<layers::TBLTextLayer&>(Layer), Tag, Definitions, ResetDefaults, ScaleX, ScaleY);
      break;
    // An angle is written as two lines and a text, so no single element could be read back into
    // it.
    case layers::bllkAngle: Raise("Cannot assign tags to an angle layer");
  }
}

}  // namespace bl
