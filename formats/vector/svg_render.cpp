// Element readers and drawing of the SVG reader.
#include "formats/vector/svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "foundation/colors.h"
#include "foundation/files.h"
#include "foundation/geometry.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"

namespace bl {

namespace {

// Stands for "no colour" and equals the parser's initial background. SetPenAndBrush gives it to
// the pen when there is no stroke, and CreateTargetBitmap reads it as a document without a
// background.
constexpr TColor kNoColor = 0x1FFFFFFF;

// Coordinates handed to the canvas stay inside what its float and
// fixed-point stages hold: a point farther off than any bitmap we make is
// moved in to this limit.
constexpr double kCoordLimit = 4.0e6;

// Marked noreturn so that a drawing function can go on after its failed check without a return.
// The exception ends in DrawTag, so it costs one element and not the document.
[[noreturn]] void Unreadable() { throw EBLException("Unable to read this SVG Tag"); }

// False for NaN and for either infinity. The readers run it last, on the values they are about to
// hand out, because ClampCoord lets a NaN through and casting one to an integer is undefined.
bool Finite(std::initializer_list<double> Values) {
  for (double v : Values)
    if (!std::isfinite(v)) return false;
  return true;
}

double ClampCoord(double v) { return std::clamp(v, -kCoordLimit, kCoordLimit); }
// Clamping comes before the cast, so the result fits 32 bits for any finite v. Halves go to the
// even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
int32_t RoundCoord(double v) { return static_cast<int32_t>(std::nearbyint(ClampCoord(v))); }

bool Contains(std::string_view Text, std::string_view What) { return Text.find(What) != std::string_view::npos; }

// Gives the shortest text that reads back as the same double, whatever the locale: 0.5 becomes
// "0.5" with a point. 64 characters hold any double in this form.
std::string FormatNumber(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A number text, or nothing when the text is not a number.
bool TryNumber(std::string_view Text, double& Value) {
  if (Text.empty()) return false;
  // NaN as the fallback tells a text that is no number from a real 0. On failure Value keeps what
  // the caller put there, which ReadImageTag and ApplyFont rely on.
  const double v = SVGFloat(Text, std::numeric_limits<double>::quiet_NaN());
  if (std::isnan(v)) return false;
  Value = v;
  return true;
}

// ---- Style cascade

void ApplyStrokeFill(std::string_view Text, const TBLSVGTag& Tag, const TBLSVGDefinitions* Definitions,
                     TBLSVGStroke& Style) {
  // Style is changed just where the text names a property, and the current value is the fallback
  // of each conversion. That is what lets ReadStrokeFill call this several times over the same
  // Style, with later texts overriding earlier ones.
  TBLSVGStyleProperties p;
  std::string unused;
  ReadStyleAttributes(Text, {}, unused, false, p);
  if (!p.StrokeWidth.empty()) Style.StrokeWidth = ParseLength(p.StrokeWidth, false, Style.StrokeWidth);
  if (!p.Stroke.empty()) Style.StrokeColor = ParseColor(p.Stroke, Style.StrokeColor);
  if (!p.Fill.empty()) {
    std::string fill = p.Fill;
    if (Contains(fill, "url(") && Definitions != nullptr) {
      // The stop's opacity multiplies what the element has so far.
      if (p.Opacity.empty()) p.Opacity = FormatNumber(Style.Opacity);
      std::string resolved;
      ResolveFillReference(p.Fill, Tag.Content, *Definitions, resolved, p.Opacity);
      fill = resolved;
    }
    Style.FillColor = ParseColor(fill, Style.FillColor);
  }
  // Must follow the fill: resolving a gradient reference takes p.Opacity along and may change it.
  // An element at 0.5 whose stop is at 0.5 ends at 0.25.
  if (!p.Opacity.empty()) Style.Opacity = SVGFloat(p.Opacity, Style.Opacity);
  // Any other value ("inherit" among them) leaves the rule it had.
  if (p.FillRule == "evenodd")
    Style.EvenOdd = true;
  else if (p.FillRule == "nonzero")
    Style.EvenOdd = false;
}

// Layers three sources from weak to strong: the styles of the open groups, the rules of the
// element's classes, then the element's own text. With a red fill inherited and a blue one from
// the class, the result is blue unless the element names a fill itself. With ResetDefaults false,
// the Style passed in is the base beneath all three. Without Definitions the class step is left
// out and a url() fill is not resolved.
void ReadStrokeFill(const TBLSVGTag& Tag, bool ResetDefaults, const TBLSVGDefinitions* Definitions,
                    TBLSVGStroke& Style) {
  if (ResetDefaults) Style = TBLSVGStroke{};
  ApplyStrokeFill(Tag.InheritedStyles, Tag, Definitions, Style);
  if (Definitions != nullptr) {
    const std::string cls = GetClassStyles(Tag.Content, *Definitions);
    if (!cls.empty()) ApplyStrokeFill("{" + cls + "}", Tag, Definitions, Style);
  }
  ApplyStrokeFill(Tag.Content, Tag, Definitions, Style);
}

// The font counterpart of ApplyStrokeFill: a property the text leaves out keeps its value, so
// calls can be layered. The size so far goes into ParseFontSize along with the new text.
void ApplyFont(std::string_view Text, TBLSVGFont& Font) {
  TBLSVGStyleProperties p;
  std::string unused;
  ReadStyleAttributes(Text, {}, unused, false, p);
  if (!p.FontFamily.empty()) Font.Name = p.FontFamily;
  if (!p.FontSize.empty()) Font.Size = ParseFontSize(p.FontSize, Font.Size);
  // Any given style other than "italic" switches italic off, so an element can undo what its group
  // set.
  if (!p.FontStyle.empty()) Font.Italic = p.FontStyle == "italic";
  // "bold" and "bolder" are bold, and so are the numeric weights from 600
  // on, which is how many writers spell bold (font-weight="700").
  if (!p.FontWeight.empty()) {
    // A given weight decides bold both ways: "bold", "bolder" and 700 switch it on, while "normal"
    // and 400 switch off a bold that was inherited.
    double weight = 0;
    Font.Bold = p.FontWeight.starts_with("bold") || (TryNumber(p.FontWeight, weight) && weight >= 600);
  }
  // SVG paints letters with the fill, so the fill property is the text colour. Stroke properties
  // in p are ignored here.
  if (!p.Fill.empty()) Font.Color = ParseColor(p.Fill, Font.Color);
  if (!p.Opacity.empty()) Font.Opacity = SVGFloat(p.Opacity, Font.Opacity);
}

// Uses the same order as ReadStrokeFill, inherited styles, class rules, own text, so that text and
// shapes resolve a conflict alike. The order of the three calls is the precedence.
void ReadFontStyle(const TBLSVGTag& Tag, bool ResetDefaults, const TBLSVGDefinitions* Definitions, TBLSVGFont& Font) {
  if (ResetDefaults) Font = TBLSVGFont{};
  ApplyFont(Tag.InheritedStyles, Font);
  if (Definitions != nullptr) {
    const std::string cls = GetClassStyles(Tag.Content, *Definitions);
    if (!cls.empty()) ApplyFont("{" + cls + "}", Font);
  }
  ApplyFont(Tag.Content, Font);
}

// Tells whether there is anything to apply at all. The view scale counts by itself: an element
// with no transform of its own or from its groups still has to be moved when the scale is 2 by 2.
bool TransformsApply(bool ApplyTransforms, std::string_view Own, const TBLSVGTag& Tag, double ScaleX, double ScaleY) {
  return ApplyTransforms && (!Own.empty() || !Tag.ActiveTransforms.empty() || ScaleX != 1 || ScaleY != 1);
}

// A stroke that is drawn at all is at least one pixel wide.
void FinishStroke(TBLSVGStroke& Style) {
  // Zero and negative widths stay as they are, which SetPenAndBrush takes as no stroke. NaN fails
  // the comparison too and is left for StrokeFinite to reject. This has to run after the width is
  // scaled: 0.4 at a scale of 0.5 is 0.2 and is lifted to 1.
  if (Style.StrokeWidth > 0) Style.StrokeWidth = std::max(1.0, Style.StrokeWidth);
}

bool StrokeFinite(const TBLSVGStroke& Style) { return Finite({Style.StrokeWidth, Style.Opacity}); }

// Formats is null for point lists without curves; when given, it must hold at least Count entries,
// since entry i belongs to point i. Markers are tested like other points.
bool PointsFinite(const TBLDPointArray& Points, int32_t Count, const TBLPointFormatArray* Formats) {
  for (int32_t i = 0; i < Count; ++i) {
    if (!Finite({Points[i].X, Points[i].Y})) return false;
    if (Formats != nullptr) {
      const TBLPointFormat& f = (*Formats)[i];
      if (!Finite({f.CurveX1, f.CurveY1, f.CurveX2, f.CurveY2})) return false;
    }
  }
  return true;
}

// Every tspan start tag and the closing tag that follows it taken out,
// their content kept; one pass, however many spans the text holds.
std::string RemoveSpanWrappers(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  // Counts start tags whose closing tag is still to come. A closing tag met while it is 0 has no
  // partner and stays in the text.
  size_t open = 0;
  for (size_t i = 0; i < Text.size();) {
    if (Text.compare(i, 6, "<tspan") == 0) {
      // A start tag that is cut off before its ">" ends the work, and the rest of the text is
      // copied unchanged. In the normal case "a<tspan x='1'>b</tspan>c" becomes "abc".
      const size_t end = Text.find('>', i);
      if (end == std::string_view::npos) {
        out.append(Text.substr(i));
        break;
      }
      ++open;
      i = end + 1;
    } else if (open > 0 && Text.compare(i, 8, "</tspan>") == 0) {
      --open;
      i += 8;
    } else {
      out += Text[i++];
    }
  }
  return out;
}

}  // namespace

// ---- Readers

void ReadXYWH(std::string_view Tag, double& X, double& Y, double& Width, double& Height, double Default) {
  // The second argument of ParseLength is true for the vertical values, y and height, and false
  // for the horizontal ones; mixing them up would measure a length against the wrong axis. Default
  // is used for each value on its own, so a box may have some sides given and others defaulted.
  X = ParseLength(GetTagAttribute(Tag, "x"), false, Default);
  Y = ParseLength(GetTagAttribute(Tag, "y"), true, Default);
  Width = ParseLength(GetTagAttribute(Tag, "width"), false, Default);
  Height = ParseLength(GetTagAttribute(Tag, "height"), true, Default);
}

// Works in a fixed order: styles, path data, fit to a use element's size, transforms, stroke
// width. The fit is in the element's own units and so must come before the transforms scale it.
// Points and Formats run in parallel and just their first Count entries are valid. When the answer
// is false, the outputs may be partly filled and must not be used.
bool ReadPathTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults, const TBLSVGDefinitions* Definitions,
                 double ScaleX, double ScaleY, TBLDPointArray& Points, TBLPointFormatArray& Formats, int32_t& Count,
                 TBLSVGStroke& Style) {
  Count = 0;
  ReadStrokeFill(Tag, ResetDefaults, Definitions, Style);
  if (!ParsePathData(Tag.Content, Points, Formats, Count)) return false;
  // Either side may be forced alone; the other axis then keeps the factor 1. Scaling is about the
  // origin: a path from x 10 to x 30 forced to width 100 gets the factor 100 / 20 = 5 and then
  // runs from 50 to 150.
  if (ApplyTransforms && (Tag.ForceWidth != 0 || Tag.ForceHeight != 0)) {
    // Fitted to the use element's size: the extent without path markers.
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool any = false;
    // Measures the points alone; the curve values held in Formats do not widen the extent. The
    // first real point seeds the box, as starting from zeros would pull the origin into it.
    for (int32_t i = 0; i < Count; ++i) {
      const TDPoint& p = Points[i];
      if (IsMarkerDPoint(p)) continue;
      if (!any) {
        minX = maxX = p.X;
        minY = maxY = p.Y;
        any = true;
      }
      minX = std::min(minX, p.X);
      maxX = std::max(maxX, p.X);
      minY = std::min(minY, p.Y);
      maxY = std::max(maxY, p.Y);
    }
    const double ew = maxX - minX, eh = maxY - minY;
    double fx = 1, fy = 1;
    if (Tag.ForceWidth > 0) {
      // Written as a negation so that a NaN extent is refused along with 0. A vertical line or a
      // path of nothing but markers has no width and would otherwise be divided by zero.
      if (!(ew > 0)) return false;  // nothing to stretch to that width
      fx = Tag.ForceWidth / ew;
    }
    if (Tag.ForceHeight > 0) {
      if (!(eh > 0)) return false;
      fy = Tag.ForceHeight / eh;
    }
    for (int32_t i = 0; i < Count; ++i) {
      TDPoint& p = Points[i];
      // A marker is known by its value, so scaling it would turn it into an ordinary point.
      if (IsMarkerDPoint(p)) continue;
      p.X *= fx;
      p.Y *= fy;
      TBLPointFormat& f = Formats[i];
      // The control points have to follow the scaled end points, or the curve would keep its old
      // bulge. An arc has its first pair scaled and its second pair left as it is.
      if (f.Action == blpaBezierCurveTo || f.Action == blpaQuadraticCurveTo) {
        f.CurveX1 *= fx;
        f.CurveY1 *= fy;
        f.CurveX2 *= fx;
        f.CurveY2 *= fy;
      } else if (f.Action == blpaArcTo) {
        f.CurveX1 *= fx;
        f.CurveY1 *= fy;
      }
    }
  }
  const std::string own = GetTagAttribute(Tag.Content, "transform");
  if (TransformsApply(ApplyTransforms, own, Tag, ScaleX, ScaleY)) {
    TransformPointList(own, Tag.ActiveTransforms, Points, Count, true, Formats, ScaleX, ScaleY);
    double rotation = 0;
    // A pen has one width, so two axis scales are reduced to their average. With a view scale of 2
    // on both axes and no other transform, a stroke of 1.5 becomes 3. The rotation this call
    // reports is not needed for points.
    Style.StrokeWidth *= GetAverageScale(own, Tag.ActiveTransforms, rotation, ScaleX, ScaleY);
  }
  FinishStroke(Style);
  return Count > 0 && StrokeFinite(Style) && PointsFinite(Points, Count, &Formats);
}

// Serves polygon and polyline, which differ here in whether the outline starts out closed. Bad
// input is reported in two ways: false for a wrong element or too few points, an exception for
// missing points or an exceeded budget. DrawTag turns both into false; another caller has to
// expect both.
bool ReadPolylineTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults,
                     const TBLSVGDefinitions* Definitions, double ScaleX, double ScaleY, TBLDPointArray& Points,
                     int32_t& Count, bool& Closed, TBLSVGStroke& Style) {
  Count = 0;
  if (Contains(Tag.Content, "<polygon"))
    Closed = true;
  else if (Contains(Tag.Content, "<polyline"))
    Closed = false;
  else
    return false;
  ReadStrokeFill(Tag, ResetDefaults, Definitions, Style);
  const std::string text = GetTagAttribute(Tag.Content, "points");
  if (text.empty()) throw EBLException("Points not found");
  std::array<std::string, 8> values;
  size_t index = 0;
  Points.clear();
  // The document's point budget holds for point lists as for paths.
  const int64_t left = SVGPointsLeft();
  while (index < text.size()) {
    // Tested before each pair is added, so a huge list stops at the budget and not after it has
    // filled memory. With 1000 points left, text that goes on after the 1000th pair throws. A
    // negative value means that no budget is in force.
    if (left >= 0 && static_cast<int64_t>(Points.size()) >= left) throw EBLException("Maximum Point Count Exceeded!");
    // The loop ends through index, which this call moves past the numbers it took.
    ParseNumberList(values, text, index, 2);
    Points.emplace_back(SVGFloat(values[0], 0), SVGFloat(values[1], 0));
  }
  // Charged once the list is complete; a list that throws in the loop has not been charged here.
  ChargeSVGPoints(static_cast<int64_t>(Points.size()));
  Count = static_cast<int32_t>(std::min<size_t>(Points.size(), std::numeric_limits<int32_t>::max()));
  if (Count <= 1) return false;
  // An open line that returns to its start is drawn as a closed outline: "0,0 10,0 10,10 0,0" sets
  // Closed. The comparison is exact and comes before the transforms, whose rounding could part the
  // two points. Two points are too few to enclose anything.
  if (!Closed && Count > 2 && Points[0] == Points[Count - 1]) Closed = true;
  const std::string own = GetTagAttribute(Tag.Content, "transform");
  if (TransformsApply(ApplyTransforms, own, Tag, ScaleX, ScaleY)) {
    // Point lists have no curve data, so an empty array fills the parameter and the flag before it
    // is false.
    TBLPointFormatArray none;
    TransformPointList(own, Tag.ActiveTransforms, Points, Count, false, none, ScaleX, ScaleY);
    double rotation = 0;
    Style.StrokeWidth *= GetAverageScale(own, Tag.ActiveTransforms, rotation, ScaleX, ScaleY);
  }
  FinishStroke(Style);
  return StrokeFinite(Style) && PointsFinite(Points, Count, nullptr);
}

bool ReadLineTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults, const TBLSVGDefinitions* Definitions,
                 double ScaleX, double ScaleY, TDPoint& P1, TDPoint& P2, TBLSVGStroke& Style) {
  if (!Contains(Tag.Content, "<line")) return false;
  ReadStrokeFill(Tag, ResetDefaults, Definitions, Style);
  // A coordinate left out counts as 0, the default in SVG: a line with nothing but x2="10" runs
  // from (0, 0) to (10, 0).
  P1.X = ParseLength(GetTagAttribute(Tag.Content, "x1"), false, 0);
  P1.Y = ParseLength(GetTagAttribute(Tag.Content, "y1"), true, 0);
  P2.X = ParseLength(GetTagAttribute(Tag.Content, "x2"), false, 0);
  P2.Y = ParseLength(GetTagAttribute(Tag.Content, "y2"), true, 0);
  const std::string own = GetTagAttribute(Tag.Content, "transform");
  if (TransformsApply(ApplyTransforms, own, Tag, ScaleX, ScaleY)) {
    P1 = TransformPoint(own, Tag.ActiveTransforms, P1, ScaleX, ScaleY);
    P2 = TransformPoint(own, Tag.ActiveTransforms, P2, ScaleX, ScaleY);
    double rotation = 0;
    Style.StrokeWidth *= GetAverageScale(own, Tag.ActiveTransforms, rotation, ScaleX, ScaleY);
    // Lines are not turned: the rotation is taken back about the origin.
    if (rotation != 0 && std::isfinite(rotation)) {
      RotateDPoint(P1.X, P1.Y, 0, 0, rotation);
      RotateDPoint(P2.X, P2.Y, 0, 0, rotation);
    }
  }
  FinishStroke(Style);
  return StrokeFinite(Style) && Finite({P1.X, P1.Y, P2.X, P2.Y});
}

// Reduces rect, circle and ellipse to one form: a box by its top-left corner and size, the shape
// to put in it, and an angle. The angle is kept apart since a box with upright sides cannot
// express it; DrawShapeTag turns the outline about the box's corner.
bool ReadShapeTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults, const TBLSVGDefinitions* Definitions,
                  double ScaleX, double ScaleY, double& X, double& Y, double& Width, double& Height, TBLShape& Shape,
                  double& Rotation, TBLSVGStroke& Style) {
  const std::string_view c = Tag.Content;
  Rotation = 0;
  const bool circle = Contains(c, "<circle");
  const bool ellipse = !circle && Contains(c, "<ellipse");
  if (!circle && !ellipse && !Contains(c, "<rect")) return false;
  ReadStrokeFill(Tag, ResetDefaults, Definitions, Style);
  if (circle || ellipse) {
    Shape = blsEllipse;
    const double cx = ParseLength(GetTagAttribute(c, "cx"), false, 0);
    const double cy = ParseLength(GetTagAttribute(c, "cy"), true, 0);
    double rx, ry;
    if (circle) {
      rx = ry = ParseLength(GetTagAttribute(c, "r"), false, 0);
    } else {
      rx = ParseLength(GetTagAttribute(c, "rx"), false, 0);
      ry = ParseLength(GetTagAttribute(c, "ry"), true, 0);
    }
    // From centre and radii to a box: cx 50, cy 40 and r 10 give the corner (40, 30) and a size of
    // 20 by 20.
    X = cx - rx;
    Y = cy - ry;
    Width = 2 * rx;
    Height = 2 * ry;
  } else {
    Shape = blsRectangle;
    ReadXYWH(c, X, Y, Width, Height, 0);
    // Rounded corners are drawn one size, whatever rx and ry say.
    if (ParseLength(GetTagAttribute(c, "rx"), false, 0) > 3) Shape = blsRoundRect;
  }
  // A use element's size replaces the side it gives; a side it leaves out
  // keeps the element's own.
  if (ApplyTransforms) {
    // Set before the transforms, so that a forced size is scaled together with the position.
    if (Tag.ForceWidth > 0) Width = Tag.ForceWidth;
    if (Tag.ForceHeight > 0) Height = Tag.ForceHeight;
  }
  const std::string own = GetTagAttribute(c, "transform");
  if (TransformsApply(ApplyTransforms, own, Tag, ScaleX, ScaleY)) {
    TransformBox(own, Tag.ActiveTransforms, X, Y, Width, Height, Rotation, ScaleX, ScaleY);
    Style.StrokeWidth *= GetAverageScale(own, Tag.ActiveTransforms, Rotation, ScaleX, ScaleY);
  }
  FinishStroke(Style);
  return StrokeFinite(Style) && Finite({X, Y, Width, Height, Rotation});
}

// Has two uses. Without Load it reports the parameters as the element gives them, before any
// transform, and touches no picture. With Load it also decodes or fetches the picture, fills in
// missing sides from it and applies the transforms. Definitions are not consulted, so opacity
// comes from the element's own text.
bool ReadImageTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults, const TBLSVGDefinitions*,
                  double ScaleX, double ScaleY, double& X, double& Y, double& Width, double& Height, double& Rotation,
                  bool& MaintainAR, std::string& Href, double& Opacity, TBLBitmap* Load) {
  const std::string_view c = Tag.Content;
  Rotation = 0;
  if (!Contains(c, "<image")) return false;
  if (ResetDefaults) Opacity = 1;
  ReadXYWH(c, X, Y, Width, Height, 0);
  MaintainAR = GetStyleValue(c, "preserveAspectRatio", false) != "none";
  // Not multiplied: fill-opacity, when given, replaces opacity.
  double v = 0;
  if (TryNumber(GetStyleValue(c, "opacity", false), v)) Opacity = v;
  if (TryNumber(GetStyleValue(c, "fill-opacity", false), v)) Opacity = v;
  // The plain href wins when both are present, as SVG 2 has it; xlink:href is the older spelling.
  Href = GetTagAttribute(c, "href");
  if (Href.empty()) Href = GetTagAttribute(c, "xlink:href");
  if (Href.empty()) return false;
  if (Load == nullptr) return Finite({X, Y, Width, Height, Opacity});
  if (Href.starts_with("data:")) {
    try {
      // Broken picture data is an ordinary failure of this element and becomes false. Exceptions
      // outside vcl::Exception pass on to the caller.
      Load->SetAsBase64(Href);
    } catch (const vcl::Exception&) {
      return false;
    }
  } else {
    // Only web addresses are fetched: a document never makes us open a
    // local file, whatever its href says.
    const TBLSVGParams* params = BLGlobalSettings() != nullptr ? BLGlobalSettings()->SVGParams() : nullptr;
    // Without settings, or with downloads switched off, an address is refused before anything is
    // opened. Embedded data does not come this way and needs no permission.
    const int32_t kind = GetURLKind(Href);
    if (params == nullptr || !params->AllowWebDownload || (kind != 1 && kind != 2)) return false;
    if (!Load->Read(Href, nullptr, false)) return false;
  }
  // VisiblePart needs at least one pixel each way: it clamps source positions to the range 0 to
  // width - 1.
  if (Load->Width() <= 0 || Load->Height() <= 0) return false;
  // A side left out was read as 0 and takes the picture's pixels, each side by itself: a 200 by
  // 100 picture with just width="50" is drawn 50 by 100. This must come before TransformBox, which
  // scales the sides.
  if (Width == 0) Width = Load->Width();
  if (Height == 0) Height = Load->Height();
  if (ApplyTransforms) TransformBox(GetTagAttribute(c, "transform"), Tag.ActiveTransforms, X, Y, Width, Height, Rotation,
                                    ScaleX, ScaleY);
  return Finite({X, Y, Width, Height, Rotation, Opacity});
}

// Flattens a text element to one string with one position and one font. Position and content come
// from a copy with the textPath and tspan tags removed, while the baseline and transform are read
// from the original element.
bool ReadTextTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults, const TBLSVGDefinitions* Definitions,
                 double ScaleX, double ScaleY, double& X, double& Y, std::string& Text, TBLSVGFont& Font,
                 double& Rotation) {
  Rotation = 0;
  Text.clear();
  ReadFontStyle(Tag, ResetDefaults, Definitions, Font);
  if (!Contains(Tag.Content, "<text")) return false;
  std::string element = Tag.Content;
  RemoveTagWrapper(element, "textPath");
  element = RemoveSpanWrappers(element);
  X = ParseLength(GetTagAttribute(element, "x"), false, -1);
  // Only a y the element gives is a baseline to move; without one the text
  // keeps its place at -1.
  Y = ParseLength(GetTagAttribute(element, "y"), true, std::numeric_limits<double>::quiet_NaN());
  const bool baselineGiven = !std::isnan(Y);
  if (!baselineGiven) Y = -1;
  std::string raw = GetTagContent(element);
  std::string joined;
  joined.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // CR LF is taken as one line end and gives one space, not two: "a", CR LF, "b" becomes "a b".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      joined += ' ';
      ++i;
    } else if (raw[i] == '\n' || raw[i] == '\r') {
      // A file with bare line ends reads as one with CR LF would.
      joined += ' ';
    } else {
      joined += raw[i];
    }
  }
  // Comments go before references are decoded. In the other order, text that spells a comment with
  // &lt; and &gt; would turn into one and be removed.
  Text = DecodeXMLReferences(RemoveComments(joined));
  const std::string baseline = GetStyleValue(Tag.Content, "dominant-baseline", false);
  // A baseline above the top (negative y, as every graph layout writes
  // after moving its origin) moves up the same as one below it.
  if (baselineGiven && Font.Size > 0 && std::isfinite(Font.Size)) {
    // Turns y from the baseline into the top of the text. With y 100 and size 16, the usual
    // baseline gives 84 and "middle" gives 92; "text-before-edge" already names the top, so its
    // branch is empty. This uses the unscaled size and so has to precede the transforms.
    if (baseline == "text-before-edge") {
    } else if (baseline == "middle") {
      Y -= std::nearbyint(Font.Size / 2);
    } else {
      Y -= Font.Size;
    }
  }
  if (Text.empty()) return false;
  if (ApplyTransforms) {
    const std::string own = GetTagAttribute(Tag.Content, "transform");
    // A box of 1 by 1 is passed along because just the moved corner and the angle are wanted; its
    // size is dropped.
    double w = 1, h = 1;
    TransformBox(own, Tag.ActiveTransforms, X, Y, w, h, Rotation, ScaleX, ScaleY);
    // Scaled after the baseline shift. At size 10 and scale 2, y moves by 10 in the element's
    // units, which the transform has already made 20 pixels.
    Font.Size *= GetAverageScale(own, Tag.ActiveTransforms, Rotation, ScaleX, ScaleY);
  }
  return Finite({X, Y, Rotation, Font.Size, Font.Opacity});
}

// ---- Drawing

namespace {

// Sets pen and brush completely for each element, since the elements of a document share one
// canvas and would otherwise inherit the last one's settings. One opacity serves stroke and fill;
// it is clamped first because a document may give any number. The fill mode is left to
// DrawPathTag.
void SetPenAndBrush(TBLCanvas& Canvas, const TBLSVGStroke& Style) {
  const uint8_t alpha = OpacityToAlpha(std::clamp(Style.Opacity, 0.0, 1.0));
  // A zero-width pen would still draw a hairline: no width, no stroke.
  Canvas.Pen()->SetColor(Style.StrokeWidth > 0 ? Style.StrokeColor : kNoColor);
  Canvas.Pen()->SetWidth(static_cast<float>(std::min(Style.StrokeWidth, kCoordLimit)));
  Canvas.Pen()->SetTransparency(alpha);
  Canvas.Pen()->SetStyle(vcl::psSolid);
  Canvas.Brush()->SetColor(Style.FillColor);
  Canvas.Brush()->SetTransparency(alpha);
  Canvas.Brush()->SetStyle(vcl::bsSolid);
}

// A bitmap without a canvas is treated like an unreadable element: the exception ends in DrawTag,
// which answers false.
TBLCanvas& CanvasOf(TBLBitmap& Working) {
  TBLCanvas* canvas = Working.BLCanvas();
  if (canvas == nullptr) throw EBLException("Unable to read this SVG Tag");
  return *canvas;
}

// The canvas puts pixel centres on whole coordinates (shapes, lines and
// paths; not text or images), SVG puts pixel edges there: while a shape is
// drawn, the canvas is moved back by half a pixel.
class TPixelEdgeOrigin {
public:
  // Works by scope: create it after the pen and brush are set and keep it alive through the
  // drawing call. The destructor also runs when drawing throws, so the shift cannot leak into the
  // next element. It resets the whole transform, so no other canvas transform may be relied on
  // around it.
  explicit TPixelEdgeOrigin(TBLCanvas& Canvas) : fCanvas(Canvas) {
    if (fCanvas.UseGDIPlus()) fCanvas.Translate(-0.5, -0.5);
  }
  ~TPixelEdgeOrigin() {
    if (fCanvas.UseGDIPlus()) fCanvas.ResetTransform();
  }
  TPixelEdgeOrigin(const TPixelEdgeOrigin&) = delete;
  TPixelEdgeOrigin& operator=(const TPixelEdgeOrigin&) = delete;

private:
  TBLCanvas& fCanvas;
};

// Brings far points in to the coordinate limit, so an x of 1e9 becomes 4e6. Markers are passed
// over because they are recognised by their value. Points must be finite, which the readers have
// checked.
void ClampPoints(TBLDPointArray& Points, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i) {
    TDPoint& p = Points[i];
    if (IsMarkerDPoint(p)) continue;
    p.X = ClampCoord(p.X);
    p.Y = ClampCoord(p.Y);
  }
}

// Handles paths and point lists together, since both end in the canvas's path drawing; they differ
// in their reader and in how the end is closed. For a path, the curve values are clamped as well
// as the points, because they reach the same canvas stages.
void DrawPathTag(TBLBitmap& Working, const TBLSVGTag& Tag, const TBLSVGDefinitions& Definitions, double ScaleX,
                 double ScaleY) {
  TBLDPointArray points;
  TBLPointFormatArray formats;
  int32_t count = 0;
  bool closed = false;
  TBLSVGStroke style;
  const bool path = Tag.TagType == blstPath;
  const bool ok = path ? ReadPathTag(Tag, true, true, &Definitions, ScaleX, ScaleY, points, formats, count, style)
                       : ReadPolylineTag(Tag, true, true, &Definitions, ScaleX, ScaleY, points, count, closed, style);
  if (!ok) Unreadable();
  ClampPoints(points, count);
  if (path) {
    for (int32_t i = 0; i < count; ++i) {
      TBLPointFormat& f = formats[i];
      f.CurveX1 = ClampCoord(f.CurveX1);
      f.CurveY1 = ClampCoord(f.CurveY1);
      f.CurveX2 = ClampCoord(f.CurveX2);
      f.CurveY2 = ClampCoord(f.CurveY2);
    }
  }
  TBLCanvas& canvas = CanvasOf(Working);
  SetPenAndBrush(canvas, style);
  // The rule matters where an outline crosses itself or holds another: evenodd goes by the number
  // of crossings, nonzero by their direction. It therefore decides whether an inner ring is a
  // hole.
  canvas.Brush()->SetFillMode(style.EvenOdd ? blfmFillModeAlternate : blfmFillModeWinding);
  // The reader's count is the valid length, which may be less than the vector's size.
  const std::span<const TDPoint> pts(points.data(), static_cast<size_t>(count));
  TPixelEdgeOrigin origin(canvas);
  if (path)
    canvas.DrawLinesPath(pts, std::span<const TBLPointFormat>(formats.data(), static_cast<size_t>(count)), count);
  else
    canvas.DrawLinesPath(pts, closed);
}

// An upright box goes to the canvas's own shape calls. A turned one is built as an outline of
// points, rotated and drawn as a polygon, since those calls take no angle.
void DrawShapeTag(TBLBitmap& Working, const TBLSVGTag& Tag, const TBLSVGDefinitions& Definitions, double ScaleX,
                  double ScaleY) {
  double x = 0, y = 0, w = 0, h = 0, rotation = 0;
  TBLShape shape = blsRectangle;
  TBLSVGStroke style;
  if (!ReadShapeTag(Tag, true, true, &Definitions, ScaleX, ScaleY, x, y, w, h, shape, rotation, style)) Unreadable();
  TBLCanvas& canvas = CanvasOf(Working);
  SetPenAndBrush(canvas, style);
  // The far edge is rounded as a position, not derived from a rounded width, so neighbours meet. A
  // box at 0.4 that is 1.2 wide runs from 0 to 2, and one starting at 1.6 begins at 2.
  const int32_t x1 = RoundCoord(x), y1 = RoundCoord(y), x2 = RoundCoord(x + w), y2 = RoundCoord(y + h);
  TPixelEdgeOrigin origin(canvas);
  if (rotation == 0) {
    // An empty box shows nothing, not even its outline.
    if (x2 <= x1 || y2 <= y1) return;
    // The canvas's boxes leave out their right and bottom pixel (the
    // system's box rule); an SVG box runs to its far edge.
    switch (shape) {
      case blsEllipse:
        canvas.Ellipse(static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2) + 1,
                       static_cast<float>(y2) + 1);
        break;
      case blsRoundRect:
        canvas.RoundRect(x1, y1, x2 + 1, y2 + 1, 5, 5);
        break;
      default:
        canvas.Rectangle(x1, y1, x2 + 1, y2 + 1);
        break;
    }
    return;
  }
  std::vector<TDPoint> outline;
  // The outline is built upright, with its angle arguments at 0, and turned afterwards. The vector
  // is then cut to the n points that were made.
  const int32_t n = BuildShapeOutline(shape, x1, y1, RoundCoord(w), RoundCoord(h), 0, 0, 0, outline);
  if (n <= 0) return;
  outline.resize(static_cast<size_t>(n));
  // The box turns about its top-left corner the way the transform turned
  // the corner itself (clockwise on screen for a positive angle);
  // RotateDPoints counts the other way.
  RotateDPoints(outline, ClampCoord(x), ClampCoord(y), -std::fmod(rotation, 360.0));
  // Turning can carry a point of a large box beyond the limit again, so the clamp is repeated.
  ClampPoints(outline, n);
  canvas.PolygonD(outline);
}

void DrawLineTag(TBLBitmap& Working, const TBLSVGTag& Tag, const TBLSVGDefinitions& Definitions, double ScaleX,
                 double ScaleY) {
  TDPoint p1, p2;
  TBLSVGStroke style;
  if (!ReadLineTag(Tag, true, true, &Definitions, ScaleX, ScaleY, p1, p2, style)) Unreadable();
  TBLCanvas& canvas = CanvasOf(Working);
  SetPenAndBrush(canvas, style);
  TPixelEdgeOrigin origin(canvas);
  // Line ends keep their fractions, whereas upright boxes are rounded to whole pixels.
  canvas.DrawLine(ClampCoord(p1.X), ClampCoord(p1.Y), ClampCoord(p2.X), ClampCoord(p2.Y));
}

// The part (VX0, VY0)-(VX1, VY1) of Image stretched to the box (DX, DY,
// DW, DH), sampled at the nearest source pixel.
std::unique_ptr<TBLBitmap> VisiblePart(TBLBitmap& Image, int64_t DX, int64_t DY, int64_t DW, int64_t DH, int64_t VX0, int64_t VY0,
                      int64_t VX1, int64_t VY1) {
  // The caller passes a visible part that is not empty and lies inside the target bitmap, so both
  // differences are positive and fit 32 bits.
  const int32_t pw = static_cast<int32_t>(VX1 - VX0), ph = static_cast<int32_t>(VY1 - VY0);
  const int64_t iw = Image.Width(), ih = Image.Height();
  const bool rgba = Image.PixelFormat() == bl32RGB;
  const size_t bpp = rgba ? 4 : 3;
  auto part = std::make_unique<TBLBitmap>(pw, ph, Image.PixelFormat(), blNoFill, 255);
  // A 32-bit picture carries its alpha in the fourth byte, and copying the pixel copies it. A
  // 24-bit one may have a separate alpha bitmap, which has to be sampled alongside.
  TBLBitmap* srcAlpha = rgba ? nullptr : Image.AlphaChannelOpt();
  TBLBitmap* dstAlpha = srcAlpha != nullptr ? part->AlphaChannel() : nullptr;
  // The source column of each target column is worked out once and reused for every row. It takes
  // the centre of the target pixel: with a source 4 wide stretched to 8, offset 3 gives (3 * 2 +
  // 1) * 4 / 16 = 1. The 64-bit arithmetic holds the product for very large boxes, and rows use
  // the same formula.
  std::vector<int64_t> column(static_cast<size_t>(pw));
  for (int32_t x = 0; x < pw; ++x)
    column[static_cast<size_t>(x)] = std::clamp<int64_t>(((VX0 + x - DX) * 2 + 1) * iw / (2 * DW), 0, iw - 1);
  for (int32_t y = 0; y < ph; ++y) {
    const int32_t sy =
        static_cast<int32_t>(std::clamp<int64_t>(((VY0 + y - DY) * 2 + 1) * ih / (2 * DH), 0, ih - 1));
    const uint8_t* src = static_cast<const uint8_t*>(Image.GetScanline(sy));
    uint8_t* dst = static_cast<uint8_t*>(part->GetScanline(y));
    const uint8_t* sa = srcAlpha != nullptr ? static_cast<const uint8_t*>(srcAlpha->GetScanline(sy)) : nullptr;
    uint8_t* da = dstAlpha != nullptr ? static_cast<uint8_t*>(dstAlpha->GetScanline(y)) : nullptr;
    for (int32_t x = 0; x < pw; ++x) {
      const size_t sx = static_cast<size_t>(column[static_cast<size_t>(x)]);
      std::memcpy(dst + bpp * static_cast<size_t>(x), src + bpp * sx, bpp);
      // Uses the same source column as the colour, so that the two stay in register.
      if (da != nullptr) da[x] = sa[sx];
    }
  }
  return part;
}

void DrawImageTag(TBLBitmap& Working, const TBLSVGTag& Tag, const TBLSVGDefinitions& Definitions, double ScaleX,
                  double ScaleY) {
  TBLBitmap image;
  double x = 0, y = 0, w = 0, h = 0, rotation = 0, opacity = 1;
  bool maintainAR = true;
  std::string href;
  if (!ReadImageTag(Tag, true, true, &Definitions, ScaleX, ScaleY, x, y, w, h, rotation, maintainAR, href, opacity,
                    &image))
    Unreadable();
  // VisiblePart copies 3 or 4 bytes per pixel and nothing else, so other formats are converted
  // first.
  if (image.PixelFormat() != bl24RGB && image.PixelFormat() != bl32RGB) image.SetPixelFormat(bl24RGB);
  int64_t dx = RoundCoord(x), dy = RoundCoord(y), dw = RoundCoord(w), dh = RoundCoord(h);
  if (dw <= 0 || dh <= 0) return;
  const int64_t W = Working.Width(), H = Working.Height();
  // Cuts the box to the bitmap. With dx -50, dw 200 and a bitmap 100 wide, the visible columns are
  // 0 to 100. A box wholly outside draws nothing and still counts as drawn.
  const int64_t vx0 = std::max<int64_t>(dx, 0), vy0 = std::max<int64_t>(dy, 0);
  const int64_t vx1 = std::min<int64_t>(dx + dw, W), vy1 = std::min<int64_t>(dy + dh, H);
  if (vx0 >= vx1 || vy0 >= vy1) return;
  TBLBitmap* source = &image;
  std::unique_ptr<TBLBitmap> part;
  if (vx0 != dx || vy0 != dy || vx1 != dx + dw || vy1 != dy + dh) {
    // Only the visible part is made: a box far larger than the bitmap
    // would otherwise be resampled whole first.
    part = VisiblePart(image, dx, dy, dw, dh, vx0, vy0, vx1, vy1);
    source = part.get();
    // The target shrinks along with the source. With the old box, the cut part would be stretched
    // over the full area.
    dx = vx0;
    dy = vy0;
    dw = vx1 - vx0;
    dh = vy1 - vy0;
  }
  Working.MergeWithAlpha(source, static_cast<int32_t>(dx), static_cast<int32_t>(dy), static_cast<int32_t>(dw),
                         static_cast<int32_t>(dh), OpacityToAlpha(std::clamp(opacity, 0.0, 1.0)), rfFastLinear,
                         bllNormal, true, 0, 0, 1);
}

void DrawTextTag(TBLBitmap& Working, const TBLSVGTag& Tag, const TBLSVGDefinitions& Definitions, double ScaleX,
                 double ScaleY) {
  double x = 0, y = 0, rotation = 0;
  std::string text;
  TBLSVGFont font;
  if (!ReadTextTag(Tag, true, true, &Definitions, ScaleX, ScaleY, x, y, text, font, rotation)) Unreadable();
  TBLCanvas& canvas = CanvasOf(Working);
  // A family list is cut to its first entry: "Arial, sans-serif" asks for Arial. Without a comma
  // the whole name is taken, and an empty name leaves the canvas's font name alone.
  std::string name = font.Name.substr(0, font.Name.find(','));
  vcl::TFont* f = canvas.Font();
  f->SetColor(font.Color);
  if (!name.empty()) f->SetName(name);
  // The reader's size is in pixels while the font wants points. The clamp bounds what a document
  // or a large scale may ask for and turns a negative size into 0.
  f->SetSize(PixelsToPoints(std::clamp(font.Size, 0.0, 100000.0)));
  // Starts from an empty set, so bold or italic from an earlier text does not carry over.
  vcl::TFontStyles styles;
  if (font.Bold) styles.Include(vcl::fsBold);
  if (font.Italic) styles.Include(vcl::fsItalic);
  f->SetStyle(styles);
  canvas.DrawText(text, RoundCoord(x), RoundCoord(y), bljLeft,
                  static_cast<int32_t>(std::nearbyint(std::fmod(rotation, 360.0))));
}

}  // namespace

// Draws one record and answers whether that worked. The scales are checked here once for all
// kinds, as the readers multiply them into every position. Failures arrive as exceptions from the
// drawing functions, and each of them, whatever its type, becomes false.
bool DrawTag(TBLBitmap& Working, const TBLSVGTag& Tag, const TBLSVGDefinitions& Definitions, double ScaleX,
             double ScaleY) {
  try {
    if (!Finite({ScaleX, ScaleY})) Unreadable();
    switch (Tag.TagType) {
      case blstImage:
        DrawImageTag(Working, Tag, Definitions, ScaleX, ScaleY);
        break;
      case blstRect:
      case blstCircle:
      case blstEllipse:
        DrawShapeTag(Working, Tag, Definitions, ScaleX, ScaleY);
        break;
      case blstLine:
        DrawLineTag(Working, Tag, Definitions, ScaleX, ScaleY);
        break;
      case blstText:
        DrawTextTag(Working, Tag, Definitions, ScaleX, ScaleY);
        break;
      case blstPath:
      case blstPolyline:
      case blstPolygon:
        DrawPathTag(Working, Tag, Definitions, ScaleX, ScaleY);
        break;
      default:
        // Kinds without a drawing of their own, groups for instance, end here and give false like
        // an unreadable element.
        throw EBLException("Unsupported Tag");
    }
    return true;
  } catch (...) {
    // One element that cannot be drawn never stops the document.
    return false;
  }
}

// ---- Working bitmap

namespace {

// A document side as a whole number of pixels, 1 at least; huge and
// non-finite sides are bounded before any integer sees them.
int64_t DocumentSide(double Value) {
  // NaN and both infinities give 1, as does anything below 1; 300.6 gives 301. The cap of 4e18
  // lies below the 64-bit maximum, so the cast is defined.
  if (!std::isfinite(Value) || Value < 1) return 1;
  return static_cast<int64_t>(std::nearbyint(std::min(Value, 4.0e18)));
}

}  // namespace

std::unique_ptr<TBLBitmap> CreateTargetBitmap(double SvgWidth, double SvgHeight, TColor Background,
                                              int32_t ImportWidth, int32_t ImportHeight, bool MaintainAR,
                                              int64_t DocumentBytes) {
  // The size is settled in steps: whole document sides, halving into 32-bit range, the caller's
  // request, the layer limit, and the check against the document's length. Nothing is allocated
  // before all of them have passed.
  int64_t docW = DocumentSide(SvgWidth), docH = DocumentSide(SvgHeight);
  // Halving early is the halving below, done in 64 bits: the aspect stays
  // and the sizes fit the integer routines.
  constexpr int64_t kIntSide = int64_t{1} << 30;
  // Both sides are halved together: 2^31 by 100 becomes 2^30 by 50. The lower bound of 1 keeps the
  // thin side from vanishing.
  while (docW > kIntSide || docH > kIntSide) {
    docW = std::max<int64_t>(1, docW / 2);
    docH = std::max<int64_t>(1, docH / 2);
  }
  int32_t w = 0, h = 0;
  CalcRequestedSize(static_cast<int32_t>(docW), static_cast<int32_t>(docH), ImportWidth, ImportHeight, MaintainAR, w,
                    h);
  const TBLSVGParams* params = BLGlobalSettings() != nullptr ? BLGlobalSettings()->SVGParams() : nullptr;
  // A limit below 1 would halve to nothing, or forever.
  const int32_t limit = std::max(1, params != nullptr ? params->MaxLayerSize : 10000);
  // Halves both sides until the larger fits: with a limit of 10000, 30000 by 12 becomes 15000 by 6
  // and then 7500 by 3. A thin side can reach 0 here, so both are raised to 1 afterwards.
  while (w > limit || h > limit) {
    w /= 2;
    h /= 2;
  }
  w = std::max(1, w);
  h = std::max(1, h);
  // A size the caller asked for is the caller's; one the document claims
  // must be backed by the document.
  if (DocumentBytes >= 0 && ImportWidth <= 0 && ImportHeight <= 0 && !CanvasSizeBacked(w, h, DocumentBytes))
    throw EBLException("SVG canvas larger than the document can describe");

  auto bmp = std::make_unique<TBLBitmap>();
  if (!bmp->Allocate(w, h, bl32RGB, blNoFill, 255)) throw EBLException("Unable to allocate the SVG bitmap");
  // Without a background the canvas starts as white with alpha 0, the same value
  // FinishTargetBitmap gives to uncovered pixels. With one it starts opaque. Pixels are stored
  // blue, green, red, alpha.
  uint8_t b = 255, g = 255, r = 255, a = 0;
  if (Background != kNoColor) {
    const TRGB c = ColorToTRGB(Background);
    r = c.r;
    g = c.g;
    b = c.b;
    a = 255;
  }
  for (int32_t row = 0; row < h; ++row) {
    uint8_t* p = static_cast<uint8_t*>(bmp->GetScanline(row));
    for (int32_t col = 0; col < w; ++col, p += 4) {
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = a;
    }
  }
  bmp->SetAlphaLocation(iaRGBA);
  if (TBLCanvas* canvas = bmp->BLCanvas(); canvas != nullptr)
    canvas->SetCompositingMode(blCompositingModeSourceOver, blCompositingQualityDefault);
  return bmp;
}

// Completes a rendering in an order that matters: pending drawing is flushed, uncovered pixels are
// whitened, then the alpha is converted and the border cropped. Dest is assigned last, so an
// exception on the way leaves it as it was.
void FinishTargetBitmap(TBLBitmap& Working, bool NativePixelFormat, bool SizeUnspecified, TColor Background,
                        TBLBitmap& Dest) {
  // The pixels are read directly below, so drawing the canvas still holds back has to reach them
  // first.
  if (TBLCanvas* canvas = Working.BLCanvas(); canvas != nullptr) canvas->Flush();
  // Straight alpha: what nothing covers is white, also where a drawing left
  // colour behind at alpha 0 (the premultiplied canvas keeps none there).
  if (Working.PixelFormat() == bl32RGB) {
    for (int32_t row = 0; row < Working.Height(); ++row) {
      uint8_t* p = static_cast<uint8_t*>(Working.GetScanline(row));
      for (int32_t col = 0; col < Working.Width(); ++col, p += 4)
        if (p[3] == 0) p[0] = p[1] = p[2] = 255;
    }
  }
  if (!NativePixelFormat) {
    Working.SynchronizeRGBA(true, true);
    // A document that gave no size was drawn on a default canvas, so its empty border is cut off.
    // This happens just for the converted format; a native result keeps the full canvas.
    if (SizeUnspecified) Working.AutoCrop(0, Background, 0);
  }
  Dest.Assign(&Working);
}

}  // namespace bl
