// Each kind of view layer drawn onto a PDF page with the builder's drawing
// operations. The drawing follows the layer's own rasterisation (what the
// view and the pixel writers show): the same outlines, end shapes, label
// boxes and text placement, only as vectors.
#include "formats/vector/pdf_layers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/shape_outline.h"
#include "formats/vector/pdf_builder.h"
#include "foundation/geometry.h"
#include "layers/layers.h"

namespace bl {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Layer pages count 110 pixels per inch, as image pages do.
constexpr double kPointsPerPixel = 72.0 / 110.0;
// As the layers themselves: no text is laid out larger than this.
constexpr int32_t kMaxFontHeight = 8192;
// Image layers are stored losslessly; the page keeps the layer's pixels.
constexpr TIOPDFCompression kImageCompression = ioPDF_LZW;

// Layer coordinates (pixels on the view's canvas) to page points, the
// margins (pixels) added first.
struct TPagePlace {
  double MarginX = 0, MarginY = 0;

  double X(double Px) const { return (Px + MarginX) * kPointsPerPixel; }
  double Y(double Py) const { return (Py + MarginY) * kPointsPerPixel; }
  TDPoint Point(const TDPoint& P) const { return TDPoint(X(P.X), Y(P.Y)); }
  static double Length(double Pixels) { return Pixels * kPointsPerPixel; }
};

bool Finite(const TDPoint& P) { return std::isfinite(P.X) && std::isfinite(P.Y); }

std::vector<TDPoint> ToPage(const TPagePlace& At, const std::vector<TDPoint>& Points) {
  std::vector<TDPoint> out;
  out.reserve(Points.size());
  for (const TDPoint& p : Points)
    if (Finite(p)) out.push_back(At.Point(p));
  return out;
}

// A shape fitted to a box of layer pixels and turned by Angle degrees
// (counter-clockwise) about the box's centre. An upright ellipse is drawn
// with curves; every other shape, and a turned ellipse, as its outline.
void DrawShape(TBLPDFBuilder& Builder, const TPagePlace& At, TBLShape Shape, double L, double T, double W, double H,
               int32_t Modifier, double Angle, TColor Border, int32_t BorderWidth, TColor Fill, double Opacity) {
  if (!(W > 0) || !(H > 0)) return;
  const double x1 = At.X(L), y1 = At.Y(T), x2 = At.X(L + W), y2 = At.Y(T + H);
  const double width = TPagePlace::Length(BorderWidth);
  const bool filled = Fill != vcl::clNone;
  if (Shape == blsEllipse && Angle == 0) {
    Builder.AddEllipse(x1, y1, x2, y2, Border, width, Opacity, filled, Fill, Opacity);
    return;
  }
  std::vector<TDPoint> outline;
  // The outline generator turns clockwise.
  BuildShapeOutlineD(Shape, x1, y1, x2 - x1, y2 - y1, Modifier, 0, -Angle, outline);
  if (outline.size() < 3) return;
  Builder.AddLinePath(outline, true, Border, width, Opacity, blpdfButtCaps, filled, Fill, Opacity);
}

// ---- Text

class TTextMeasure {
public:
  explicit TTextMeasure(const vcl::TFont& Font) {
    if (!fScratch.Allocate(8, 8, bl24RGB, vcl::clWhite, 255)) return;
    fCanvas = fScratch.BLCanvas();
    if (fCanvas == nullptr) return;
    vcl::TFont& f = *fCanvas->Font();
    f.SetName(Font.Name());
    f.SetHeight(std::clamp(Font.Height(), -kMaxFontHeight, kMaxFontHeight));
    f.SetStyle(Font.Style());
    f.SetPixelsPerInch(Font.PixelsPerInch());
  }
  // Pixels; an empty text has no extent.
  vcl::TSize Measure(const std::string& Text) {
    if (fCanvas == nullptr || Text.empty()) return vcl::TSize{};
    return fCanvas->MeasureText(Text, 0);
  }
  int32_t LineHeight() {
    if (fLineHeight < 0) fLineHeight = std::max(1, Measure("Ag").cy);
    return fLineHeight;
  }

private:
  TBLBitmap fScratch;
  TBLCanvas* fCanvas = nullptr;
  int32_t fLineHeight = -1;
};

// Where the next UTF-8 character after At starts.
size_t NextChar(const std::string& S, size_t At) {
  ++At;
  while (At < S.size() && (static_cast<uint8_t>(S[At]) & 0xC0) == 0x80) ++At;
  return At;
}

// Lines of Text no wider than Width pixels: breaks at line feeds, then
// between words; a word wider than the box is broken between characters.
std::vector<std::string> WrapText(const std::string& Text, double Width, TTextMeasure& Measure) {
  std::vector<std::string> lines;
  const auto fits = [&](const std::string& S) { return Measure.Measure(S).cx <= Width; };
  size_t start = 0;
  while (start <= Text.size()) {
    size_t stop = Text.find('\n', start);
    if (stop == std::string::npos) stop = Text.size();
    std::string paragraph = Text.substr(start, stop - start);
    if (!paragraph.empty() && paragraph.back() == '\r') paragraph.pop_back();
    std::string line;
    size_t at = 0;
    bool any = false;
    while (at < paragraph.size()) {
      const size_t blank = paragraph.find(' ', at);
      const size_t end = blank == std::string::npos ? paragraph.size() : blank;
      std::string word = paragraph.substr(at, end - at);
      at = end + (blank == std::string::npos ? 0 : 1);
      if (word.empty()) continue;
      const std::string candidate = line.empty() ? word : line + " " + word;
      if (fits(candidate)) {
        line = candidate;
        continue;
      }
      if (!line.empty()) {
        lines.push_back(line);
        any = true;
        line.clear();
      }
      // The word alone, cut between characters where it is too wide (at
      // least one character a line). Only the prefixes are measured, so a
      // long word costs about one measure per character.
      for (;;) {
        size_t cut = NextChar(word, 0);
        while (cut < word.size()) {
          const size_t next = NextChar(word, cut);
          if (!fits(word.substr(0, next))) break;
          cut = next;
        }
        if (cut >= word.size()) break;
        lines.push_back(word.substr(0, cut));
        any = true;
        word.erase(0, cut);
      }
      line = word;
    }
    if (!line.empty() || !any) lines.push_back(line);
    if (stop == Text.size()) break;
    start = stop + 1;
  }
  return lines;
}

// Text in a box of layer pixels: wrapped to the box's width, placed
// vertically by Layout and each line by Alignment, and the whole block
// turned by Angle degrees (counter-clockwise) about the box's centre.
void DrawTextBlock(TBLPDFBuilder& Builder, const TPagePlace& At, const std::string& Text, const vcl::TFont& Font,
                   const TDRect& Box, double Angle, TBLLayout Layout, TBLAlignment Alignment, double Opacity) {
  if (Text.empty() || Font.Height() == 0) return;
  const double boxW = Box.Right - Box.Left, boxH = Box.Bottom - Box.Top;
  if (!(boxW > 0) || !(boxH > 0)) return;
  TTextMeasure measure(Font);
  const std::vector<std::string> lines = WrapText(Text, boxW, measure);
  const double lineH = measure.LineHeight();
  const double blockH = lineH * static_cast<double>(lines.size());
  double top = Box.Top;
  if (Layout == bllBottom)
    top += std::max(0.0, boxH - blockH);
  else if (Layout == bllCenter)
    top += std::max(0.0, (boxH - blockH) / 2);
  // The em height in pixels; the text operation puts the baseline one
  // font size below the point it is given.
  const double em = std::min(std::abs(Font.Height()), kMaxFontHeight);
  const double fontSize = TPagePlace::Length(em);
  const double cx = (Box.Left + Box.Right) / 2, cy = (Box.Top + Box.Bottom) / 2;
  for (size_t i = 0; i < lines.size(); ++i, top += lineH) {
    const std::string& line = lines[i];
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    const double w = measure.Measure(line).cx;
    double x = Box.Left;
    if (Alignment == bljCenter)
      x += (boxW - w) / 2;
    else if (Alignment == bljRight)
      x += boxW - w;
    // The line's baseline start, turned with the block; the text turns
    // about that point.
    double bx = x, by = top + em;
    if (Angle != 0) RotateDPoint(bx, by, cx, cy, Angle);
    Builder.AddText(At.X(bx), At.Y(by) - fontSize, line, fontSize, Font, Angle, Opacity);
  }
}

// ---- Paths with curves

// A cubic curve as line segments (the end point included, the start not).
void FlattenCubic(std::vector<TDPoint>& Out, const TDPoint& P0, const TDPoint& P1, const TDPoint& P2,
                  const TDPoint& P3) {
  const double len = std::hypot(P1.X - P0.X, P1.Y - P0.Y) + std::hypot(P2.X - P1.X, P2.Y - P1.Y) +
                     std::hypot(P3.X - P2.X, P3.Y - P2.Y);
  const int n = std::clamp(static_cast<int>(std::ceil(len / 2)), 4, 256);
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n, u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    Out.emplace_back(a * P0.X + b * P1.X + c * P2.X + d * P3.X, a * P0.Y + b * P1.Y + c * P2.Y + d * P3.Y);
  }
}

// An elliptical arc in the endpoint form of SVG paths (radii, the
// ellipse's turn in degrees, the large-arc and sweep flags) as line
// segments. A zero radius gives the straight line.
void FlattenArc(std::vector<TDPoint>& Out, const TDPoint& P1, const TDPoint& P2, const TBLPointFormat& F) {
  double rx = std::fabs(F.CurveX1), ry = std::fabs(F.CurveY1);
  if (P1 == P2) return;
  if (!(rx > 0) || !(ry > 0) || !std::isfinite(rx) || !std::isfinite(ry)) {
    Out.push_back(P2);
    return;
  }
  const double phi = std::isfinite(F.CurveX2) ? std::fmod(F.CurveX2, 360.0) * kPi / 180 : 0;
  const double cs = std::cos(phi), sn = std::sin(phi);
  const double hx = (P1.X - P2.X) / 2, hy = (P1.Y - P2.Y) / 2;
  const double x1p = cs * hx + sn * hy, y1p = -sn * hx + cs * hy;
  const double lambda = x1p * x1p / (rx * rx) + y1p * y1p / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double rx2 = rx * rx, ry2 = ry * ry;
  const double den = rx2 * y1p * y1p + ry2 * x1p * x1p;
  double coef = den > 0 ? std::sqrt(std::max(0.0, (rx2 * ry2 - den) / den)) : 0;
  if (F.ArcLarge == F.ArcSweepCW) coef = -coef;
  const double cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
  const double cx = cs * cxp - sn * cyp + (P1.X + P2.X) / 2, cy = sn * cxp + cs * cyp + (P1.Y + P2.Y) / 2;
  const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry, vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  const double theta = std::atan2(uy, ux);
  double sweep = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  if (!F.ArcSweepCW && sweep > 0) sweep -= 2 * kPi;
  if (F.ArcSweepCW && sweep < 0) sweep += 2 * kPi;
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(theta) || !std::isfinite(sweep)) {
    Out.push_back(P2);
    return;
  }
  const double arcLen = std::fabs(sweep) * std::max(rx, ry);
  const int n = std::clamp(static_cast<int>(std::ceil(arcLen / 2)), 4, 256);
  for (int i = 1; i < n; ++i) {
    const double t = theta + sweep * i / n;
    const double ex = rx * std::cos(t), ey = ry * std::sin(t);
    Out.emplace_back(cx + ex * cs - ey * sn, cy + ex * sn + ey * cs);
  }
  Out.push_back(P2);
}

struct TFigure {
  std::vector<TDPoint> Points;
  bool Closed = false;
};

// The figures of a path with point formats, in layer pixels, curves and
// arcs as line segments. Marker points end a figure (the alternative one
// closes it); a move starts a new one.
std::vector<TFigure> PathFigures(const TBLDPointArray& Points, const TBLPointFormatArray& Formats) {
  std::vector<TFigure> figures;
  TFigure cur;
  const auto flush = [&](bool Close) {
    cur.Closed = cur.Closed || Close;
    if (cur.Points.size() >= 2) figures.push_back(std::move(cur));
    cur = TFigure{};
  };
  bool afterMarker = true;
  const size_t n = std::min(Points.size(), Formats.size());
  for (size_t i = 0; i < n; ++i) {
    const TDPoint& p = Points[i];
    const TBLPointFormat& f = Formats[i];
    if (IsMarkerDPoint(p)) {
      flush(p.X == BLPathMarkerAlt);
      afterMarker = true;
      continue;
    }
    if (!Finite(p)) continue;
    if (afterMarker || f.Action == blpaMoveTo || cur.Points.empty()) {
      flush(false);
      cur.Points.push_back(p);
      afterMarker = false;
      continue;
    }
    const TDPoint from = cur.Points.back();
    switch (f.Action) {
      case blpaBezierCurveTo:
        FlattenCubic(cur.Points, from, TDPoint(f.CurveX1, f.CurveY1), TDPoint(f.CurveX2, f.CurveY2), p);
        break;
      case blpaQuadraticCurveTo:
        FlattenCubic(cur.Points, from,
                     TDPoint(from.X + 2.0 / 3.0 * (f.CurveX1 - from.X), from.Y + 2.0 / 3.0 * (f.CurveY1 - from.Y)),
                     TDPoint(p.X + 2.0 / 3.0 * (f.CurveX1 - p.X), p.Y + 2.0 / 3.0 * (f.CurveY1 - p.Y)), p);
        break;
      case blpaArcTo: FlattenArc(cur.Points, from, p, f); break;
      default: cur.Points.push_back(p); break;
    }
    if (f.ClosePath) {
      // After a close the next segment starts a figure of its own.
      flush(true);
      afterMarker = true;
    }
  }
  flush(false);
  return figures;
}

// ---- The kinds

void AddImageLayer(TBLPDFBuilder& Builder, const TPagePlace& At, const layers::TBLImageLayer& Layer) {
  const TBLBitmap& source = Layer.Bitmap();
  if (source.IsEmpty() || Layer.Width() <= 0 || Layer.Height() <= 0) return;
  // The page takes bl1g or bl24RGB with a separate alpha channel; the
  // layer's own picture stays as it is.
  TBLBitmap picture;
  picture.Assign(const_cast<TBLBitmap*>(&source));
  if (picture.PixelFormat() == bl32RGB && picture.AlphaLocation() == iaRGBA) picture.SynchronizeRGBA(true, true);
  if (picture.PixelFormat() != bl1g && picture.PixelFormat() != bl24RGB) picture.SetPixelFormat(bl24RGB);
  const double opacity = Layer.EffectiveOpacity();
  // The image operation takes whole points; 0 would mean the bitmap's own size.
  const auto side = [](int32_t Pixels) {
    return static_cast<int32_t>(std::max(1.0, std::round(TPagePlace::Length(Pixels))));
  };
  Builder.AddImage(At.X(Layer.PosX()), At.Y(Layer.PosY()), side(Layer.Width()), side(Layer.Height()), picture,
                   Layer.Rotate(), opacity, kImageCompression);
  if (Layer.BorderColor() != vcl::clNone && Layer.BorderWidth() > 0)
    DrawShape(Builder, At, blsRectangle, Layer.PosX(), Layer.PosY(), Layer.Width(), Layer.Height(), 0,
              Layer.Rotate(), Layer.BorderColor(), Layer.BorderWidth(), vcl::clNone, opacity);
}

void AddShapeLayer(TBLPDFBuilder& Builder, const TPagePlace& At, const layers::TBLShapeLayer& Layer) {
  DrawShape(Builder, At, Layer.Shape(), Layer.PosX(), Layer.PosY(), Layer.Width(), Layer.Height(),
            Layer.ShapeModifier(), Layer.Rotate(), Layer.BorderColor(), Layer.BorderWidth(), Layer.FillColor(),
            Layer.EffectiveOpacity());
}

void AddLineLayer(TBLPDFBuilder& Builder, const TPagePlace& At, const layers::TBLLineLayer& Layer) {
  const TDPoint a = Layer.StartPoint(), b = Layer.EndPoint();
  if (a == b) return;
  const double opacity = Layer.EffectiveOpacity();
  const double width = TPagePlace::Length(Layer.LineWidth());
  const TColor color = Layer.LineColor();
  Builder.AddLinePath({At.Point(a), At.Point(b)}, false, color, width, opacity, blpdfButtCaps, false, vcl::clNone,
                      opacity);

  // End shapes are relative to the layer's corner.
  const TDPoint origin(Layer.PosX(), Layer.PosY());
  const TColor shapeFill = Layer.LabelFillColor() == vcl::clNone ? vcl::clWhite : Layer.LabelFillColor();
  for (int end = 0; end < 2; ++end) {
    const TBLLineEndShape kind = end == 0 ? Layer.StartShape() : Layer.EndShape();
    std::vector<TDPoint> pts = end == 0 ? Layer.StartShapePoints() : Layer.EndShapePoints();
    if (pts.empty() || kind == blesNone) continue;
    for (TDPoint& p : pts) p.Offset(origin.X, origin.Y);
    if (kind == blesCircle || kind == blesDot || kind == blesDecorative) {
      double l = 0, t = 0, r = 0, btm = 0;
      GetDPointsBounds(pts, static_cast<int32_t>(pts.size()), l, t, r, btm);
      Builder.AddEllipse(At.X(l), At.Y(t), At.X(r), At.Y(btm), color, width, opacity, true, shapeFill, opacity);
    } else {
      const bool closed = kind != blesArrow2;
      Builder.AddLinePath(ToPage(At, pts), closed, color, width, opacity, blpdfButtCaps, closed, shapeFill, opacity);
    }
  }

  const std::string text = Layer.CurrentLabelText();
  const TRect label = Layer.LabelRect();
  if (text.empty() || (label.Left == 0 && label.Right == 0)) return;
  // Along the line the label has no box, and its text turns with the line.
  const TBLLineLabelPos pos = Layer.LabelPosition();
  const bool along = pos == bllpAbove || pos == bllpBelow || pos == bllpAutoAbove || pos == bllpAutoBelow;
  const double l = label.Left + origin.X, t = label.Top + origin.Y;
  const double r = label.Right + origin.X, btm = label.Bottom + origin.Y;
  if (!along)
    DrawShape(Builder, At, Layer.LabelShape(), l, t, r - l, btm - t, 0, 0, Layer.LabelBorderColor(),
              Layer.LabelBorderWidth(), shapeFill, opacity);
  const double pad = 4 + Layer.LabelBorderWidth();
  DrawTextBlock(Builder, At, text, Layer.LabelFont(), TDRect(l + pad, t + pad, r - pad, btm - pad),
                along ? Layer.LabelAngle() : 0, bllCenter, along ? bljCenter : Layer.LabelAlignment(), opacity);
}

void AddPolylineLayer(TBLPDFBuilder& Builder, const TPagePlace& At, const layers::TBLPolylineLayer& Layer) {
  if (Layer.PointCount() < 2) return;
  TBLPointFormatArray formats;
  const TBLDPointArray pts = Layer.TurnedPoints(Layer.HasPointFormats() ? &formats : nullptr);
  const double opacity = Layer.EffectiveOpacity();
  const double width = TPagePlace::Length(Layer.BorderWidth());
  const bool filled = Layer.FillColor() != vcl::clNone;
  const auto draw = [&](const std::vector<TDPoint>& Figure, bool Closed) {
    if (Figure.size() < 2) return;
    Builder.AddLinePath(ToPage(At, Figure), Closed, Layer.BorderColor(), width, opacity, blpdfButtCaps, filled,
                        Layer.FillColor(), opacity);
  };
  if (!formats.empty()) {
    for (const TFigure& f : PathFigures(pts, formats)) draw(f.Points, f.Closed);
    return;
  }
  // Marker points cut a plain list into runs; the alternative marker
  // closes the run before it.
  std::vector<TDPoint> run;
  for (const TDPoint& p : pts) {
    if (IsMarkerDPoint(p)) {
      draw(run, Layer.PolylineClosed() || p.X == BLPathMarkerAlt);
      run.clear();
    } else {
      run.push_back(p);
    }
  }
  draw(run, Layer.PolylineClosed());
}

void AddAngleLayer(TBLPDFBuilder& Builder, const TPagePlace& At, const layers::TBLAngleLayer& Layer) {
  const TBLDPointArray p = Layer.AnglePoints();
  if (p.size() < 3) return;
  const double opacity = Layer.EffectiveOpacity();
  // Both legs as one line through the vertex.
  Builder.AddLinePath({At.Point(p[0]), At.Point(p[1]), At.Point(p[2])}, false, Layer.LineColor(),
                      TPagePlace::Length(Layer.LineWidth()), opacity, blpdfButtCaps, false, vcl::clNone, opacity);
  const std::string label = Layer.CurrentLabelText();
  if (label.empty()) return;
  const TPoint tp = Layer.TextPosition();
  DrawTextBlock(Builder, At, label, Layer.LabelFont(), TDRect(tp.X, tp.Y, tp.X + 200.0, tp.Y + 100.0), 0, bllTop,
                bljLeft, opacity);
}

void AddTextLayer(TBLPDFBuilder& Builder, const TPagePlace& At, const layers::TBLTextLayer& Layer) {
  if (Layer.Width() <= 0 || Layer.Height() <= 0) return;
  const double opacity = Layer.EffectiveOpacity();
  const double l = Layer.PosX(), t = Layer.PosY(), w = Layer.Width(), h = Layer.Height();
  const bool hasBox =
      Layer.FillColor() != vcl::clNone || (Layer.BorderColor() != vcl::clNone && Layer.BorderWidth() > 0);
  if (hasBox)
    DrawShape(Builder, At, Layer.BorderShape(), l, t, w, h, 0, Layer.BorderRotate(), Layer.BorderColor(),
              Layer.BorderWidth(), Layer.FillColor(), opacity);
  const double m = Layer.Margin();
  DrawTextBlock(Builder, At, Layer.Text(), Layer.Font(), TDRect(l + m, t + m, l + w - m, t + h - m), Layer.TextAngle(),
                Layer.Layout(), Layer.Alignment(), opacity);
}

}  // namespace

void AddLayerToPDF(TBLPDFBuilder& Builder, const layers::TBLLayer& Layer, int32_t HorzMargin, int32_t VertMargin) {
  const TPagePlace at{static_cast<double>(HorzMargin), static_cast<double>(VertMargin)};
  switch (Layer.Kind()) {
    case layers::bllkImage: AddImageLayer(Builder, at, static_cast<const layers::TBLImageLayer&>(Layer)); break;
    case layers::bllkShape: AddShapeLayer(Builder, at, static_cast<const layers::TBLShapeLayer&>(Layer)); break;
    case layers::bllkLine: AddLineLayer(Builder, at, static_cast<const layers::TBLLineLayer&>(Layer)); break;
    case layers::bllkPolyline:
      AddPolylineLayer(Builder, at, static_cast<const layers::TBLPolylineLayer&>(Layer));
      break;
    case layers::bllkAngle: AddAngleLayer(Builder, at, static_cast<const layers::TBLAngleLayer&>(Layer)); break;
    case layers::bllkText: AddTextLayer(Builder, at, static_cast<const layers::TBLTextLayer&>(Layer)); break;
  }
}

}  // namespace bl
