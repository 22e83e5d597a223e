// The layers of an image view, reduced to what the readers, the writers and
// the view use: an ordered, owning list of layers, image layers holding a
// bitmap, and the merge that draws a list into one picture. There is no
// layer editing.
//
// Layer 0 is the bottom of the stack. A layer with IsMask set belongs to the
// layer right before it: its grey bitmap multiplies that layer's alpha
// inside the mask's rectangle.
//
// Besides image layers there are vector layers (shape, line, polyline,
// angle and text). They hold their geometry and styles and draw
// themselves into a new image layer (RasterizeToImageLayer), which is how
// the merge and the writers of pixel formats see them.
//
// Conventions of the vector kinds:
// - Angles are degrees, counter-clockwise on the y-down screen (as
//   RotateDPoints turns). A non-finite angle is taken as 0.
// - Point lists (line, polyline, angle) are read and set in bitmap
//   coordinates. The layer keeps them relative to the rectangle they had
//   when set: moving the layer (PosX, PosY) moves them, resizing it
//   (Width, Height) stretches them. Setting points makes the layer's
//   rectangle their bounds (whole pixels, outwards).
// - clNone as a fill or border colour leaves that part out.
// - The rasterised image may be larger than the layer's rectangle (a
//   border, an end shape, a label or a rotation reaching out of it); its
//   own PosX/PosY say where it lies. Its alpha holds the drawing, and its
//   Opacity is the layer's effective opacity (Transparency / 255 x
//   Opacity), its Transparency 255. Fonts draw and measure at most 8192
//   pixels high; a layer image may not pass 32768 pixels a side or 2^27
//   pixels in all (a layer that would draws nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/canvas.h"
#include "bitmap/fill_types.h"
#include "foundation/defs.h"
#include "platform/graphics/graphics.h"

namespace bl {
class TBLBitmap;
}

namespace layers {

// The kinds of layer a view may hold; the vector kinds rasterise
// themselves into image layers.
enum TBLLayerKind : uint8_t { bllkImage, bllkShape, bllkLine, bllkPolyline, bllkAngle, bllkText };

// What a line layer shows as its label: its LabelText, or its measured
// length (RulerValue formatted by FormatRulerValue).
enum TBLRulerMode : uint8_t { blrmNone, blrmLabel };

class TBLLayer;
class TBLImageLayer;

// The SVG forms of layers belong to the SVG format, which installs them
// once at start-up (SetLayerSVGForms). Write answers the layer's SVG
// elements (empty when there is nothing to write); Read sets the layer
// from the text of one SVG element and raises EBLException when it does
// not suit the layer.
struct TLayerSVGForms {
  std::function<std::string(const TBLLayer&)> Write;
  std::function<void(TBLLayer&, const std::string&)> Read;
};
// Installs (or, with empty functions, removes) the SVG forms.
void SetLayerSVGForms(TLayerSVGForms Forms);

class TBLLayer {
public:
  TBLLayer() = default;
  TBLLayer(const TBLLayer&) = delete;
  TBLLayer& operator=(const TBLLayer&) = delete;
  virtual ~TBLLayer() = default;

  virtual TBLLayerKind Kind() const = 0;

  // Position of the layer's top-left corner on the canvas; either may be
  // negative or put the layer partly or wholly off the canvas.
  int32_t PosX() const { return fPosX; }
  void SetPosX(int32_t Value) { fPosX = Value; }
  int32_t PosY() const { return fPosY; }
  void SetPosY(int32_t Value) { fPosY = Value; }
  // The size the layer is shown at.
  virtual int32_t Width() const { return fWidth; }
  virtual void SetWidth(int32_t Value) { fWidth = Value; }
  virtual int32_t Height() const { return fHeight; }
  virtual void SetHeight(int32_t Value) { fHeight = Value; }
  // 0 (invisible) to 1 (opaque); values outside are clamped, NaN is 0.
  double Opacity() const { return fOpacity; }
  void SetOpacity(double Value) { fOpacity = !(Value > 0) ? 0 : (Value > 1 ? 1 : Value); }
  bl::TBLRenderOperation Operation() const { return fOperation; }
  void SetOperation(bl::TBLRenderOperation Value) { fOperation = Value; }
  bool Visible() const { return fVisible; }
  void SetVisible(bool Value) { fVisible = Value; }
  // The layer is cut to its own rectangle (it never reaches into others).
  bool Cropped() const { return fCropped; }
  void SetCropped(bool Value) { fCropped = Value; }
  bool IsMask() const { return fIsMask; }
  void SetIsMask(bool Value) { fIsMask = Value; }
  // Chosen by the user in the view; a layer file can keep only these.
  bool Selected() const { return fSelected; }
  void SetSelected(bool Value) { fSelected = Value; }
  // UTF-8.
  const std::string& Name() const { return fName; }
  void SetName(const std::string& Value) { fName = Value; }
  // When a layer's bitmap must be brought to the layer's size: with this
  // filter when UseResampleFilter, else without filtering.
  bool UseResampleFilter() const { return fUseResampleFilter; }
  void SetUseResampleFilter(bool Value) { fUseResampleFilter = Value; }
  bl::TResampleFilter ResampleFilter() const { return fResampleFilter; }
  void SetResampleFilter(bl::TResampleFilter Value) { fResampleFilter = Value; }

  // A second opacity, 0 (invisible) to 255 (opaque), clamped; the layer
  // shows at EffectiveOpacity = Transparency / 255 x Opacity.
  int32_t Transparency() const { return fTransparency; }
  void SetTransparency(int32_t Value) { fTransparency = Value < 0 ? 0 : (Value > 255 ? 255 : Value); }
  double EffectiveOpacity() const { return fTransparency / 255.0 * fOpacity; }
  // Degrees counter-clockwise about the layer's centre (non-finite: 0).
  // Image layers keep it for their writers; the merge does not turn them.
  double Rotate() const { return fRotate; }
  void SetRotate(double Value);
  // The tooltip text and the link of the layer (UTF-8).
  const std::string& Hint() const { return fHint; }
  void SetHint(const std::string& Value) { fHint = Value; }
  const std::string& URL() const { return fURL; }
  void SetURL(const std::string& Value) { fURL = Value; }
  // The outline of the kinds that have one (shape, polyline, text, image
  // forms); clNone or a width of 0 draws none. Widths are clamped to
  // 0..MaxBorderWidth. No border by default.
  bl::TColor BorderColor() const { return fBorderColor; }
  void SetBorderColor(bl::TColor Value) { fBorderColor = Value; }
  int32_t BorderWidth() const { return fBorderWidth; }
  void SetBorderWidth(int32_t Value) { fBorderWidth = ClampWidth(Value); }
  // The inside of the kinds that have one (shape, polyline, text); clNone
  // leaves it empty. None by default.
  bl::TColor FillColor() const { return fFillColor; }
  void SetFillColor(bl::TColor Value) { fFillColor = Value; }

  // The layer as SVG elements and back, through the forms the SVG format
  // installs; both raise EBLException "SVG layer forms are not available"
  // without them. Setting an empty text does nothing.
  std::string AsSVG() const;
  void SetAsSVG(const std::string& Value);

  // A new image layer showing this one as pixels, with its position,
  // opacity, operation, visibility, mask flag and name. An image layer
  // answers a copy of itself; a vector layer draws itself (nullptr when
  // it has nothing to draw or its pixels cannot be had).
  virtual std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const = 0;

  static constexpr int32_t MaxBorderWidth = 1000;
  static int32_t ClampWidth(int32_t Value) { return Value < 0 ? 0 : (Value > MaxBorderWidth ? MaxBorderWidth : Value); }

protected:
  // Copies the settings above (not the pixels) from Source.
  void AssignSettings(const TBLLayer& Source);
  static void CopySettings(TBLLayer& Dest, const TBLLayer& Source) { Dest.AssignSettings(Source); }

private:
  int32_t fPosX = 0;
  int32_t fPosY = 0;
  int32_t fWidth = 0;
  int32_t fHeight = 0;
  double fOpacity = 1;
  bl::TBLRenderOperation fOperation = bl::bllNormal;
  bool fVisible = true;
  bool fCropped = false;
  bool fIsMask = false;
  bool fSelected = false;
  bool fUseResampleFilter = false;
  bl::TResampleFilter fResampleFilter = bl::rfNone;
  std::string fName;
  int32_t fTransparency = 255;
  double fRotate = 0;
  std::string fHint;
  std::string fURL;
  bl::TColor fBorderColor = vcl::clNone;
  int32_t fBorderWidth = 0;
  bl::TColor fFillColor = vcl::clNone;
};

// A layer of pixels. It owns its bitmap, which starts empty. Its shown size
// is the bitmap's size until SetWidth/SetHeight give another one.
class TBLImageLayer : public TBLLayer {
public:
  TBLImageLayer();
  ~TBLImageLayer() override;

  TBLLayerKind Kind() const override { return bllkImage; }
  bl::TBLBitmap& Bitmap() { return *fBitmap; }
  const bl::TBLBitmap& Bitmap() const { return *fBitmap; }

  int32_t Width() const override;
  void SetWidth(int32_t Value) override;
  int32_t Height() const override;
  void SetHeight(int32_t Value) override;

  std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const override;

private:
  std::unique_ptr<bl::TBLBitmap> fBitmap;
  bool fSizeSet = false;
};

// ---- Vector kinds --------------------------------------------------------

// A shape from the shape list fitted to the layer's rectangle and turned by
// Rotate about its centre. White fill and a black border of 1 by default.
class TBLShapeLayer : public TBLLayer {
public:
  TBLShapeLayer();
  TBLLayerKind Kind() const override { return bllkShape; }
  bl::TBLShape Shape() const { return fShape; }
  void SetShape(bl::TBLShape Value) { fShape = Value; }
  // The shape's own parameter (see BuildShapeOutlineD: the segment's
  // angle, the corner radius in percent); 0 is the shape's default.
  int32_t ShapeModifier() const { return fShapeModifier; }
  void SetShapeModifier(int32_t Value) { fShapeModifier = Value; }

  std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const override;

private:
  bl::TBLShape fShape = bl::blsRectangle;
  int32_t fShapeModifier = 0;
};

// The kinds whose geometry is a list of points. The points are kept
// relative to the rectangle they were set in (the base) and are mapped
// onto the layer's current rectangle when read; marker points between
// sub-paths pass unchanged.
class TBLPointsLayer : public TBLLayer {
public:
  // A point of the stored list in bitmap coordinates.
  bl::TDPoint MapPoint(const bl::TDPoint& P) const;

  // The geometry as kept: the points as they were set and the rectangle
  // they were set in. The layer file stores these, so that a layer moved
  // or resized since comes back exactly.
  const bl::TBLDPointArray& BasePoints() const { return fPoints; }
  const bl::TRect& BaseRect() const { return fBase; }
  // Puts them back as they were kept; nothing else of the layer changes.
  // Points must be finite (or path markers) and the rectangle ordered.
  void RestoreBase(bl::TBLDPointArray Points, const bl::TRect& Base) {
    fPoints = std::move(Points);
    fBase = Base;
  }

protected:
  // Stores Points (bitmap coordinates) and makes their bounds the layer's
  // rectangle, each side at least MinSide. Non-finite points are dropped;
  // points farther than 1e9 from the origin leave everything as it was
  // (answer false).
  bool StorePoints(const bl::TBLDPointArray& Points, int32_t MinSide);
  const bl::TBLDPointArray& StoredPoints() const { return fPoints; }
  bl::TBLDPointArray& StoredPoints() { return fPoints; }
  // The rectangle the points were set in.
  const bl::TRect& Base() const { return fBase; }
  // Horizontal and vertical factor from the base to the layer's rectangle.
  double ScaleX() const;
  double ScaleY() const;

private:
  bl::TBLDPointArray fPoints;
  bl::TRect fBase;
};

// A straight line between two points with optional end shapes and a label.
//
// End shapes have the size S = 6 + 3 x LineWidth: an arrow is a closed
// triangle with its tip on the end point, S long and S wide; the open
// arrow (blesArrow2) the same two sides without the base; a circle has the
// diameter S centred on the end point, a dot S / 2, the decorative ring
// 1.5 x S. Closed end shapes are filled with the label fill (white for
// clNone) and outlined with the line's colour and width.
//
// The label box (LabelRect) is the label text measured in LabelFont plus a
// padding of 4 pixels (and LabelBorderWidth) on every side, centred on the
// start point (bllpStart), the end point (bllpEnd) or the middle of the
// line (bllpCenter). The along-line positions put it beside the middle of
// the line, on the upper side for bllpAbove/bllpAutoAbove, the lower side
// for bllpBelow/bllpAutoBelow, its text turned with the line; the Auto
// forms turn the text by the line's angle folded into -90..90 so it stays
// upright, the others by the line's own angle. For these positions the
// layer's Rotate follows the label's angle (set when points or position
// change). bllpHide, an empty label text or an empty line give an empty
// rectangle (all 0).
class TBLLineLayer : public TBLPointsLayer {
public:
  TBLLineLayer();
  TBLLineLayer(const TBLLineLayer&) = delete;
  TBLLineLayer& operator=(const TBLLineLayer&) = delete;
  ~TBLLineLayer() override;
  TBLLayerKind Kind() const override { return bllkLine; }

  // The two end points in bitmap coordinates. Setting either sets the
  // layer's rectangle to the bounds of both (at least 1 x 1); a
  // non-finite or far (beyond 1e9) point changes nothing. A line whose
  // ends meet draws nothing.
  bl::TDPoint StartPoint() const;
  bl::TDPoint EndPoint() const;
  void SetPoints(const bl::TDPoint& Start, const bl::TDPoint& End);
  void SetStartPoint(const bl::TDPoint& Value) { SetPoints(Value, EndPoint()); }
  void SetEndPoint(const bl::TDPoint& Value) { SetPoints(StartPoint(), Value); }

  // 1..MaxBorderWidth; black, 1 by default.
  int32_t LineWidth() const { return fLineWidth; }
  void SetLineWidth(int32_t Value);
  bl::TColor LineColor() const { return fLineColor; }
  void SetLineColor(bl::TColor Value) { fLineColor = Value; }
  bl::TBLLineEndShape StartShape() const { return fStartShape; }
  void SetStartShape(bl::TBLLineEndShape Value) { fStartShape = Value; }
  bl::TBLLineEndShape EndShape() const { return fEndShape; }
  void SetEndShape(bl::TBLLineEndShape Value) { fEndShape = Value; }
  // The outline points of an end shape relative to the layer's top-left
  // corner; empty for blesNone. For the round kinds, the four points where
  // the circle meets its box (their bounds are the circle's box).
  std::vector<bl::TDPoint> StartShapePoints() const;
  std::vector<bl::TDPoint> EndShapePoints() const;
  // The size S of the end shapes.
  double EndShapeSize() const { return 6.0 + 3.0 * fLineWidth; }

  // bllpCenter by default.
  bl::TBLLineLabelPos LabelPosition() const { return fLabelPosition; }
  void SetLabelPosition(bl::TBLLineLabelPos Value);
  const std::string& LabelText() const { return fLabelText; }
  void SetLabelText(const std::string& Value) { fLabelText = Value; }
  vcl::TFont& LabelFont() { return fLabelFont; }
  const vcl::TFont& LabelFont() const { return fLabelFont; }
  // White fill, black border 1, rectangle, centred by default.
  bl::TColor LabelFillColor() const { return fLabelFillColor; }
  void SetLabelFillColor(bl::TColor Value) { fLabelFillColor = Value; }
  bl::TColor LabelBorderColor() const { return fLabelBorderColor; }
  void SetLabelBorderColor(bl::TColor Value) { fLabelBorderColor = Value; }
  int32_t LabelBorderWidth() const { return fLabelBorderWidth; }
  void SetLabelBorderWidth(int32_t Value) { fLabelBorderWidth = ClampWidth(Value); }
  bl::TBLShape LabelShape() const { return fLabelShape; }
  void SetLabelShape(bl::TBLShape Value) { fLabelShape = Value; }
  bl::TBLAlignment LabelAlignment() const { return fLabelAlignment; }
  void SetLabelAlignment(bl::TBLAlignment Value) { fLabelAlignment = Value; }
  // The label's box relative to the layer's top-left corner.
  bl::TRect LabelRect() const;
  // The angle the label text is drawn at (see above; 0 for the point
  // positions).
  double LabelAngle() const;
  // The text the label shows: the formatted ruler value in blrmLabel,
  // else LabelText.
  std::string CurrentLabelText() const;

  TBLRulerMode RulerMode() const { return fRulerMode; }
  void SetRulerMode(TBLRulerMode Value) { fRulerMode = Value; }
  // The line's length in pixels.
  double RulerValue() const;
  // Value with one decimal in the user's locale followed by " px".
  static std::string FormatRulerValue(double Value);

  std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const override;

private:
  std::vector<bl::TDPoint> ShapePoints(bool AtEnd) const;
  void FollowLabelAngle();

  int32_t fLineWidth = 1;
  bl::TColor fLineColor = vcl::clBlack;
  bl::TBLLineEndShape fStartShape = bl::blesNone;
  bl::TBLLineEndShape fEndShape = bl::blesNone;
  bl::TBLLineLabelPos fLabelPosition = bl::bllpCenter;
  std::string fLabelText;
  vcl::TFont fLabelFont;
  bl::TColor fLabelFillColor = vcl::clWhite;
  bl::TColor fLabelBorderColor = vcl::clBlack;
  int32_t fLabelBorderWidth = 1;
  bl::TBLShape fLabelShape = bl::blsRectangle;
  bl::TBLAlignment fLabelAlignment = bl::bljCenter;
  TBLRulerMode fRulerMode = blrmNone;
};

// An open or closed line through many points, or a path when the points
// carry point formats (curves, arcs, sub-paths). Drawn turned by Rotate
// about the layer's centre; FixRotation folds the turn into the points.
// Black border of 1, no fill, open by default.
class TBLPolylineLayer : public TBLPointsLayer {
public:
  TBLPolylineLayer();
  TBLLayerKind Kind() const override { return bllkPolyline; }

  // The points in bitmap coordinates (unturned); formats, when given, must
  // hold one entry per point (else they are dropped). Setting points makes
  // their bounds the layer's rectangle, at least 3 x 3. Non-finite points
  // are dropped with their formats; points beyond 1e9 change nothing.
  bl::TBLDPointArray Points() const;
  // The formats with their control points in bitmap coordinates; empty
  // for a plain polyline.
  bl::TBLPointFormatArray PointFormats() const;
  bool HasPointFormats() const { return !fFormats.empty(); }
  // The formats as kept, their control points in the base rectangle's
  // terms (see BasePoints); RestoreBaseFormats puts them back (one per
  // point, or none).
  const bl::TBLPointFormatArray& BaseFormats() const { return fFormats; }
  void RestoreBaseFormats(bl::TBLPointFormatArray Formats) { fFormats = std::move(Formats); }
  int32_t PointCount() const { return static_cast<int32_t>(StoredPoints().size()); }
  void SetPoints(const bl::TBLDPointArray& Points);
  void SetPoints(const bl::TBLDPointArray& Points, const bl::TBLPointFormatArray& Formats);
  void ClearPoints() { SetPoints({}); }

  bool PolylineClosed() const { return fPolylineClosed; }
  void SetPolylineClosed(bool Value) { fPolylineClosed = Value; }
  // Resizing keeps the points' width-to-height ratio (the smaller scale
  // for both axes, centred in the rectangle).
  bool AspectRatioLocked() const { return fAspectRatioLocked; }
  void SetAspectRatioLocked(bool Value) { fAspectRatioLocked = Value; }
  // The points (and formats' control points, when Formats is given) as
  // drawn: turned by Rotate about the layer's centre. The layer stays as
  // it is.
  bl::TBLDPointArray TurnedPoints(bl::TBLPointFormatArray* Formats) const;
  // Folds the turn into the points: they become TurnedPoints, their new
  // bounds the layer's rectangle, and Rotate 0.
  void FixRotation();

  std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const override;

private:
  // The stored points mapped to the rectangle, honouring the aspect lock.
  bl::TBLDPointArray MappedPoints(bl::TBLPointFormatArray* Formats) const;

  bl::TBLPointFormatArray fFormats;
  bool fPolylineClosed = false;
  bool fAspectRatioLocked = false;
};

// An angle measure: two legs from the vertex (point 1) to points 0 and 2,
// and a label with the angle in degrees. The label's 200 x 100 box has its
// top-left corner at TextPosition: 12 pixels from the vertex along the
// bisector of the legs (below the vertex when the legs are opposite or
// empty).
class TBLAngleLayer : public TBLPointsLayer {
public:
  TBLAngleLayer();
  TBLAngleLayer(const TBLAngleLayer&) = delete;
  TBLAngleLayer& operator=(const TBLAngleLayer&) = delete;
  ~TBLAngleLayer() override;
  TBLLayerKind Kind() const override { return bllkAngle; }

  // Up to three points in bitmap coordinates; the rectangle becomes their
  // bounds (at least 1 x 1).
  bl::TBLDPointArray AnglePoints() const;
  void SetAnglePoints(const bl::TBLDPointArray& Points);
  int32_t PointCount() const { return static_cast<int32_t>(StoredPoints().size()); }
  // The angle between the legs, 0..180 degrees; 0 with fewer than three
  // points or an empty leg.
  double SweepAngle() const;

  int32_t LineWidth() const { return fLineWidth; }
  void SetLineWidth(int32_t Value);
  bl::TColor LineColor() const { return fLineColor; }
  void SetLineColor(bl::TColor Value) { fLineColor = Value; }
  // A format with one "%s", replaced by the angle; "%s°" by default.
  const std::string& LabelText() const { return fLabelText; }
  void SetLabelText(const std::string& Value) { fLabelText = Value; }
  // 0..6 decimals (trailing zeros removed); 1 by default.
  int32_t LabelDecimalPlaces() const { return fLabelDecimalPlaces; }
  void SetLabelDecimalPlaces(int32_t Value) { fLabelDecimalPlaces = Value < 0 ? 0 : (Value > 6 ? 6 : Value); }
  vcl::TFont& LabelFont() { return fLabelFont; }
  const vcl::TFont& LabelFont() const { return fLabelFont; }
  // The label as shown: LabelText with the angle in it (the user's
  // decimal separator).
  std::string CurrentLabelText() const;
  // Top-left corner of the label box in bitmap coordinates.
  bl::TPoint TextPosition() const;

  std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const override;

private:
  int32_t fLineWidth = 1;
  bl::TColor fLineColor = vcl::clBlack;
  std::string fLabelText = "%s\xC2\xB0";
  int32_t fLabelDecimalPlaces = 1;
  vcl::TFont fLabelFont;
};

// Text in the layer's rectangle, over a border shape. The text box is the
// rectangle inset by the margin (BorderWidth + 3 when there is a border,
// else 0); Layout places the text block in it vertically, Alignment each
// line horizontally; lines wrap at the box's width. No fill, no border,
// top, left by default.
class TBLTextLayer : public TBLLayer {
public:
  TBLTextLayer();
  TBLTextLayer(const TBLTextLayer&) = delete;
  TBLTextLayer& operator=(const TBLTextLayer&) = delete;
  ~TBLTextLayer() override;
  TBLLayerKind Kind() const override { return bllkText; }

  const std::string& Text() const { return fText; }
  void SetText(const std::string& Value) { fText = Value; }
  vcl::TFont& Font() { return fFont; }
  const vcl::TFont& Font() const { return fFont; }
  bl::TBLLayout Layout() const { return fLayout; }
  void SetLayout(bl::TBLLayout Value) { fLayout = Value; }
  bl::TBLAlignment Alignment() const { return fAlignment; }
  void SetAlignment(bl::TBLAlignment Value) { fAlignment = Value; }
  bl::TBLShape BorderShape() const { return fBorderShape; }
  void SetBorderShape(bl::TBLShape Value) { fBorderShape = Value; }
  // The border shape's own turn, degrees counter-clockwise.
  double BorderRotate() const { return fBorderRotate; }
  void SetBorderRotate(double Value);
  // With formatting the text turns only by whole quarter turns: Rotate
  // rounded to the nearest multiple of 90.
  bool EnableFormatting() const { return fEnableFormatting; }
  void SetEnableFormatting(bool Value) { fEnableFormatting = Value; }
  // The angle the text is drawn at.
  double TextAngle() const;
  // The margin between the rectangle and the text box.
  int32_t Margin() const;
  // Makes the rectangle fit the text (its unwrapped extent plus the
  // margin on both sides), the top-left corner staying.
  void SizeToText();

  std::unique_ptr<TBLImageLayer> RasterizeToImageLayer() const override;

private:
  std::string fText;
  vcl::TFont fFont;
  bl::TBLLayout fLayout = bl::bllTop;
  bl::TBLAlignment fAlignment = bl::bljLeft;
  bl::TBLShape fBorderShape = bl::blsRectangle;
  double fBorderRotate = 0;
  bool fEnableFormatting = false;
};

// An ordered list that owns its layers.
class TBLLayerList {
public:
  TBLLayerList() = default;
  TBLLayerList(const TBLLayerList&) = delete;
  TBLLayerList& operator=(const TBLLayerList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  bool IsEmpty() const { return fItems.empty(); }
  // Index must be within 0..Count-1.
  TBLLayer& Items(int32_t Index) const { return *fItems[static_cast<size_t>(Index)]; }
  // The layer at Index when it is an image layer, else nullptr.
  TBLImageLayer* ImageLayer(int32_t Index) const;
  // Takes ownership; answers the layer.
  TBLLayer& Add(std::unique_ptr<TBLLayer> Layer);
  // Index may be Count (appends).
  TBLLayer& Insert(int32_t Index, std::unique_ptr<TBLLayer> Layer);
  void Delete(int32_t Index);
  // Takes the layer at Index out without freeing it.
  std::unique_ptr<TBLLayer> Extract(int32_t Index);
  void Clear() { fItems.clear(); }

private:
  std::vector<std::unique_ptr<TBLLayer>> fItems;
};

// A new layer of Kind with its defaults; nullptr for an unknown kind.
std::unique_ptr<TBLLayer> NewLayer(TBLLayerKind Kind);

// Draws Layers into Target, which keeps its size; the caller allocates it
// (the canvas) and fills it with what lies under the layers. The visible
// layers that are not masks are drawn bottom to top at their positions,
// each pixel weighted by the layer's opacity times its alpha, times the
// grey value / 255 of a mask layer that follows it where that mask's
// rectangle covers the pixel, and combined through the layer's Operation.
// The weight uses the effective opacity (Transparency / 255 x Opacity).
// Target is brought to bl24RGB with an alpha channel; a transparent canvas
// stays transparent where no layer covers it. A vector layer is drawn
// through RasterizeToImageLayer; one that draws nothing is left out. Answers false when nothing could be drawn for lack
// of memory (Target is then unchanged).
bool MergeLayers(const TBLLayerList& Layers, bl::TBLBitmap& Target);

// While one lives, the vector layers drawn on this thread may make rasters
// of Pixels pixels together; a raster past what is left is not made (its
// layer draws nothing) and the budget says it was exceeded. For drawing
// layers read from a file, whose few bytes may describe shapes of any size.
class TRasterBudget {
public:
  explicit TRasterBudget(int64_t Pixels);
  ~TRasterBudget();
  TRasterBudget(const TRasterBudget&) = delete;
  TRasterBudget& operator=(const TRasterBudget&) = delete;
  bool Exceeded() const { return exceeded; }
  // Takes Pixels from the innermost budget of this thread; false (and the
  // budget exceeded) when they are not left. True without a budget.
  static bool Take(int64_t Pixels);

private:
  int64_t left;
  bool exceeded = false;
  TRasterBudget* outer;
};

}  // namespace layers
