// The canvas's text: plain text through the interface's strings, styled
// text (border, gradient, translucent fill) as glyph outlines, rotated
// text in a box, measuring, and the run-time canvas's own text calls.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "bitmap/canvas.h"
#include "bitmap/canvas_internal.h"
#include "foundation/geometry.h"

namespace bl {

using namespace canvas_detail;

namespace {

// Lays out, measures and draws text through GDI+ when fUseGDIPlus is set, and otherwise hands it
// to the run-time canvas. The public calls turn their arguments into a layout box and end in
// MeasureTextIn or DrawTextIn, with DrawRotatedText in between for turned text. HasStyledText
// picks the route in both: styled text becomes a glyph path that is stroked and filled, while
// plain text is passed as a string with the device context's font. Small holder structs free the
// GDI+ objects on every way out, so the code can return early when a call fails.
struct TFontHolder {
  gdiplus::GpFont* Font = nullptr;
  TFontHolder() = default;
  ~TFontHolder() {
    if (Font != nullptr) gdiplus::GdipDeleteFont(Font);
  }
  TFontHolder(const TFontHolder&) = delete;
  TFontHolder& operator=(const TFontHolder&) = delete;
};

struct TFormatHolder {
  gdiplus::GpStringFormat* Format = nullptr;
  TFormatHolder() = default;
  ~TFormatHolder() {
    if (Format != nullptr) gdiplus::GdipDeleteStringFormat(Format);
  }
  // A copy would hold the same pointer and delete the format twice.
  TFormatHolder(const TFormatHolder&) = delete;
  TFormatHolder& operator=(const TFormatHolder&) = delete;
};

struct TFamilyHolder {
  gdiplus::GpFontFamily* Family = nullptr;
  TFamilyHolder() = default;
  ~TFamilyHolder() {
    // The null test covers a failed creation, after which there is nothing to free.
    if (Family != nullptr) gdiplus::GdipDeleteFontFamily(Family);
  }
  TFamilyHolder(const TFamilyHolder&) = delete;
  TFamilyHolder& operator=(const TFamilyHolder&) = delete;
};

gdiplus::GpStringAlignment AlignmentOf(TBLAlignment a) {
  switch (a) {
    case bljRight: return gdiplus::StringAlignmentFar;
    case bljCenter: return gdiplus::StringAlignmentCenter;
    case bljLeft:
    // Justified text has no counterpart here and is set like left-aligned text.
    case bljJustify: break;
  }
  return gdiplus::StringAlignmentNear;
}

bool MakeFormat(bool Typographic, TBLAlignment Alignment, TFormatHolder& f) {
  // The typographic format leaves out the extra margin GDI+ puts around a string by default, so
  // the choice changes measured widths as well as drawn positions. Measuring and drawing must pass
  // the same flag.
  const gdiplus::GpStatus st = Typographic ? gdiplus::GdipStringFormatGetGenericTypographic(&f.Format)
                                           : gdiplus::GdipCreateStringFormat(0, 0, &f.Format);
  if (st != gdiplus::Ok || f.Format == nullptr) return false;
  gdiplus::GdipSetStringFormatAlign(f.Format, AlignmentOf(Alignment));
  return true;
}

int32_t FontStyleBits(vcl::TFontStyles s) {
  // Regular is the empty set of bits, so the styles combine freely: bold with italic sets both.
  int32_t bits = gdiplus::FontStyleRegular;
  if (s.Contains(vcl::fsBold)) bits |= gdiplus::FontStyleBold;
  if (s.Contains(vcl::fsItalic)) bits |= gdiplus::FontStyleItalic;
  if (s.Contains(vcl::fsUnderline)) bits |= gdiplus::FontStyleUnderline;
  if (s.Contains(vcl::fsStrikeOut)) bits |= gdiplus::FontStyleStrikeout;
  return bits;
}

// A lone space has no ink and measures as nothing useful: a hyphen
// stands in for its width.
const std::string& MeasuredText(const std::string& Text) {
  // The hyphen is static because a reference to it is returned. Otherwise the result refers to the
  // caller's own string, which must outlive it. Just a single space is replaced; two spaces are
  // measured as they are.
  static const std::string kHyphen = "-";
  return Text == " " ? kHyphen : Text;
}

}  // namespace

bool TBLCanvas::HasStyledText() const {
  const TBLCanvasTextStyling& s = *fTextStyling;
  // Plain drawing can't do a border, a gradient or the styling's own fill alpha, so one of them is
  // enough to switch to outlines. A border needs both a width of at least 1 and a colour.
  return (s.BorderWidth() >= 1 && s.BorderColor != vcl::clNone) || s.FillGradient != gpgNone ||
         s.FillTransparency1 < 255;
}

gdiplus::GpPath* TBLCanvas::NewTextPath(const std::string& Text, float X, float Y, float W, float H,
                                        TBLAlignment Alignment) {
  // The family and the format are needed only while the string is added to the path. The finished
  // path goes to the caller, who must delete it; any failure gives nullptr instead.
  TFamilyHolder family;
  if (gdiplus::GdipCreateFontFamilyFromName(Font()->Name().c_str(), nullptr, &family.Family) != gdiplus::Ok ||
      family.Family == nullptr)
    return nullptr;
  TFormatHolder format;
  if (!MakeFormat(fTypographicDrawText, Alignment, format)) return nullptr;
  gdiplus::GpPath* path = nullptr;
  if (gdiplus::GdipCreatePath(static_cast<gdiplus::GpFillMode>(fBrush->FillMode()), &path) != gdiplus::Ok ||
      path == nullptr)
    return nullptr;
  // The text moves right by half the border, in whole units, to leave room for the stroke: a
  // border of 3 shifts it by 1. Y is not shifted.
  const gdiplus::GpRectF layout{X + static_cast<float>(fTextStyling->BorderWidth() / 2), Y, W, H};
  // A font height can be negative, so its size is taken: -16 gives 16. Widening first keeps the
  // lowest 32-bit value from overflowing in abs.
  const float em = static_cast<float>(std::abs(int64_t{Font()->Height()}));
  if (gdiplus::GdipAddPathString(path, Text.c_str(), -1, family.Family, FontStyleBits(Font()->Style()), em, &layout,
                                 format.Format) != gdiplus::Ok) {
    // The path isn't in a holder at this point, so it has to be freed by hand.
    gdiplus::GdipDeletePath(path);
    return nullptr;
  }
  return path;
}

namespace {

// The border pen of styled text; nullptr without a border.
gdiplus::GpPen* NewBorderPen(const TBLCanvasTextStyling& s) {
  // This is the same border test as in HasStyledText, and the two must stay in step.
  if (s.BorderWidth() < 1 || s.BorderColor == vcl::clNone) return nullptr;
  gdiplus::GpPen* pen = nullptr;
  // The border is always opaque; the fill transparencies don't touch it.
  if (gdiplus::GdipCreatePen1(ColorToARGB(s.BorderColor, 255), static_cast<float>(s.BorderWidth()),
                              gdiplus::UnitPixel, &pen) != gdiplus::Ok)
    return nullptr;
  gdiplus::GdipSetPenLineJoin(pen, static_cast<gdiplus::GpLineJoin>(s.BorderLineJoin));
  return pen;
}

}  // namespace

TSize TBLCanvas::MeasureTextIn(const std::string& Text, float X, float Y, float W, float H, TBLAlignment Alignment) {
  const std::string& text = MeasuredText(Text);
  // An empty text and every failure below give a zero size, which DrawRotatedText takes as the
  // sign to measure again.
  if (text.empty()) return TSize{};
  if (HasStyledText()) {
    gdiplus::GpPath* raw = NewTextPath(text, X, Y, W, H, Alignment);
    if (raw == nullptr) return TSize{};
    TPathHolder path;
    path.Path = raw;
    TPenHolder pen;
    pen.Pen = NewBorderPen(*fTextStyling);
    gdiplus::GpRectF b;
    // With a pen the bounds take in the stroke as well as the glyphs; with a null pen they are
    // those of the bare outline. Styled text is thus measured by its ink, not by its line box.
    if (gdiplus::GdipGetPathWorldBounds(path.Path, &b, nullptr, pen.Pen) != gdiplus::Ok) return TSize{};
    return TSize{CeilInt(b.Width), CeilInt(b.Height)};
  }
  TFontHolder font;
  // Plain text takes whatever font is selected in the device context, whereas the outline route
  // builds its own from the name, style and height of Font().
  if (gdiplus::GdipCreateFontFromDC(Handle(), &font.Font) != gdiplus::Ok || font.Font == nullptr) return TSize{};
  TFormatHolder format;
  if (!MakeFormat(fTypographicDrawText, Alignment, format)) return TSize{};
  const gdiplus::GpRectF layout{X, Y, W, H};
  gdiplus::GpRectF box;
  if (gdiplus::GdipMeasureString(fGraphics, text.c_str(), -1, font.Font, &layout, format.Format, &box, nullptr,
                                 nullptr) != gdiplus::Ok)
    return TSize{};
  // A border width can be set without a border colour, and then the text is plain but the width
  // still counts. A box 40.2 wide with a border of 2 measures 41 + 2 = 43. Negative widths count
  // as 0.
  const int32_t border = std::max(fTextStyling->BorderWidth(), 0);
  return TSize{CeilInt(box.Width) + border, CeilInt(box.Height) + border};
}

void TBLCanvas::DrawTextIn(const std::string& Text, float X, float Y, float W, float H, TBLAlignment Alignment) {
  // A lone space passes through and is drawn as itself; the hyphen stands in only for measuring.
  if (Text.empty()) return;
  if (HasStyledText()) {
    TPathHolder path;
    path.Path = NewTextPath(Text, X, Y, W, H, Alignment);
    if (path.Path == nullptr) return;
    const TBLCanvasTextStyling& s = *fTextStyling;
    // The border first, the fill over it: the border is meant to show
    // outside the glyphs only.
    TPenHolder pen;
    pen.Pen = NewBorderPen(s);
    if (pen.Pen != nullptr) gdiplus::GdipDrawPath(fGraphics, pen.Pen, path.Path);
    const TColor color = Font()->Color();
    // With an invisible fill the border alone is the result. A gradient goes on even so, since its
    // second colour may still show.
    if (s.FillGradient == gpgNone && (s.FillTransparency1 == 0 || color == vcl::clNone)) return;
    TBrushHolder brush;
    if (s.FillGradient != gpgNone) {
      gdiplus::GpRectF b;
      gdiplus::GdipGetPathWorldBounds(path.Path, &b, nullptr, nullptr);
      // The box is rounded outwards so the gradient covers all the ink: an outline from 2.3 to
      // 12.7 gives 2 to 13. The border isn't included, as the bounds are taken without a pen.
      const TRect r{TruncInt(std::floor(b.X)), TruncInt(std::floor(b.Y)), CeilInt(b.X + b.Width),
                    CeilInt(b.Y + b.Height)};
      TBLGPPointF p1, p2;
      GradientPoints(s.FillGradient, r, p1, p2);
      const gdiplus::GpPointF g1{p1.X, p1.Y}, g2{p2.X, p2.Y};
      gdiplus::GdipCreateLineBrush(&g1, &g2, ColorToARGB(color, s.FillTransparency1),
                                   ColorToARGB(s.FillColor2, s.FillTransparency2), gdiplus::WrapModeTileFlipXY,
                                   &brush.Brush);
    } else {
      gdiplus::GdipCreateSolidFill(ColorToARGB(color, s.FillTransparency1), &brush.Brush);
    }
    // If the brush couldn't be made, the text keeps just its border.
    if (brush.Brush != nullptr) gdiplus::GdipFillPath(fGraphics, brush.Brush, path.Path);
    return;
  }
  TBrushHolder brush;
  // Plain text takes its alpha from fFontTransparency, styled text from FillTransparency1.
  if (gdiplus::GdipCreateSolidFill(ColorToARGB(Font()->Color(), fFontTransparency), &brush.Brush) != gdiplus::Ok)
    return;
  TFontHolder font;
  if (gdiplus::GdipCreateFontFromDC(Handle(), &font.Font) != gdiplus::Ok || font.Font == nullptr) return;
  TFormatHolder format;
  if (!MakeFormat(fTypographicDrawText, Alignment, format)) return;
  const gdiplus::GpRectF layout{X, Y, W, H};
  gdiplus::GdipDrawString(fGraphics, Text.c_str(), -1, font.Font, &layout, format.Format, brush.Brush);
}

void TBLCanvas::DrawRotatedText(const std::string& Text, const TRect& Box, int32_t Angle, TBLAlignment Alignment) {
  const float w = static_cast<float>(int64_t{Box.Right} - Box.Left);
  const float h = static_cast<float>(int64_t{Box.Bottom} - Box.Top);
  // The clip is set before the transform, so it stays the upright box while the text turns inside
  // it.
  SetClipRect(Box);
  // The text runs along the turned box: measure it in the box's turned
  // bounding size, or it would wrap at the box's own width.
  float mw = w, mh = h;
  // A half or full turn leaves the bounding size as it is, so the box's own size will do.
  if (Angle % 180 != 0) {
    int32_t nw = 0, nh = 0;
    GetRotatedSize(TruncInt(w), TruncInt(h), TDPoint(w / 2.0, h / 2.0), Angle, nw, nh);
    mw = static_cast<float>(nw);
    mh = static_cast<float>(nh);
  }
  TSize sz = MeasureTextIn(Text, 0, 0, mw, mh, Alignment);
  // A zero size means nothing could be measured in that space, so one more attempt is made with
  // twice the room.
  if (sz.cx == 0 && sz.cy == 0) sz = MeasureTextIn(Text, 0, 0, 2 * mw, 2 * mh, Alignment);
  // Both steps are prepended, so the one added last acts first: a point is turned about the origin
  // and then moved to the centre of the box. Swapped, the text would swing around the canvas
  // origin.
  gdiplus::GdipTranslateWorldTransform(fGraphics, static_cast<float>(Box.Left) + w / 2,
                                       static_cast<float>(Box.Top) + h / 2, gdiplus::MatrixOrderPrepend);
  gdiplus::GdipRotateWorldTransform(fGraphics, static_cast<float>(Angle), gdiplus::MatrixOrderPrepend);
  if (HasStyledText()) {
    // Outlines measure by their ink: centre the ink on the origin.
    gdiplus::GpPath* raw = NewTextPath(Text, 0, 0, 0, 0, Alignment);
    gdiplus::GpRectF b;
    if (raw != nullptr) {
      gdiplus::GdipGetPathWorldBounds(raw, &b, nullptr, nullptr);
      gdiplus::GdipDeletePath(raw);
      // Ink that starts at 3 and is 40 wide is drawn from x = -23, so it runs from -20 to 20.
      // NewTextPath's border shift is in the measured bounds too and cancels out.
      DrawTextIn(Text, -b.X - b.Width / 2, -b.Y - b.Height / 2, 0, 0, Alignment);
    }
  } else {
    const float tw = static_cast<float>(sz.cx), th = static_cast<float>(sz.cy);
    DrawTextIn(Text, -tw / 2, -th / 2, tw, th, Alignment);
  }
  // The transform and the clip are reset, not restored, so whatever the caller had set on this
  // graphics is gone too. A return added between SetClipRect and here would leave later drawing
  // turned and clipped.
  gdiplus::GdipResetWorldTransform(fGraphics);
  gdiplus::GdipResetClip(fGraphics);
}

// ---- Public text calls

void TBLCanvas::TextOut(int32_t X, int32_t Y, const std::string& Text) { DrawText(Text, X, Y, bljLeft, 0); }

void TBLCanvas::DrawText(const std::string& Text, int32_t X, int32_t Y, TBLAlignment Alignment, int32_t Angle) {
  if (!fUseGDIPlus) {
    // The run-time canvas gets neither the alignment nor the angle.
    fCanvas->TextOut(X, Y, Text);
    return;
  }
  if (Angle != 0) {
    // X and Y become the top left corner of the turned text's bounding box, and the text is then
    // centred in that box.
    const TSize sz = MeasureText(Text, Angle);
    DrawRotatedText(Text,
                    TRect{X, Y, static_cast<int32_t>(int64_t{X} + sz.cx), static_cast<int32_t>(int64_t{Y} + sz.cy)},
                    Angle, Alignment);
    return;
  }
  // A layout of zero width and height sets no limit in GDI+, so the text is neither wrapped nor
  // cut.
  DrawTextIn(Text, static_cast<float>(X), static_cast<float>(Y), 0, 0, Alignment);
}

void TBLCanvas::DrawText(const std::string& Text, const TRect& BoundingRect, TBLAlignment Alignment) {
  if (!fUseGDIPlus) {
    GDITextRect(BoundingRect, BoundingRect.Left, BoundingRect.Top, Text);
    return;
  }
  DrawTextIn(Text, static_cast<float>(BoundingRect.Left), static_cast<float>(BoundingRect.Top),
             static_cast<float>(int64_t{BoundingRect.Right} - BoundingRect.Left + 1),
             static_cast<float>(int64_t{BoundingRect.Bottom} - BoundingRect.Top + 1), Alignment);
}

void TBLCanvas::DrawText(const std::string& Text, const TRect& BoundingRect, int32_t Angle, TBLAlignment Alignment) {
  if (!fUseGDIPlus) {
    GDITextRect(BoundingRect, BoundingRect.Left, BoundingRect.Top, Text);
    return;
  }
  // Even at angle 0 this clips to the box and centres the text in it, whereas the overload without
  // an angle starts at the top.
  DrawRotatedText(Text, BoundingRect, Angle, Alignment);
}

void TBLCanvas::TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text) {
  // Only the size of Rect is used, moved to X and Y: a box 10,10,60,30 with X 12 and Y 14 becomes
  // 12,14,62,34. Starting from a 64-bit X keeps the sums from overflowing on the way.
  const TRect moved{X, Y, static_cast<int32_t>(int64_t{X} + Rect.Right - Rect.Left),
                    static_cast<int32_t>(int64_t{Y} + Rect.Bottom - Rect.Top)};
  DrawText(Text, moved, bljLeft);
}

TSize TBLCanvas::MeasureText(const std::string& Text, int32_t Angle) {
  if (!fUseGDIPlus) return GDITextExtent(Text);
  TSize sz = MeasureTextIn(Text, 0, 0, 0, 0, bljLeft);
  // The text is measured upright first and the bounding size of the turned box worked out from
  // that.
  if (Angle % 180 != 0) {
    TDPoint r;
    GetRotatedSizeF(sz.cx, sz.cy, Angle, r);
    sz = TSize{RoundInt(r.X), RoundInt(r.Y)};
  }
  return sz;
}

TSize TBLCanvas::MeasureText(const std::string& Text, const TRect& BoundingRect, int32_t Angle) {
  if (!fUseGDIPlus) return GDITextExtent(Text);
  // An inverted box counts as 0, which GDI+ reads as no limit, and an oversized one stops at the
  // largest 32-bit value.
  int32_t w = static_cast<int32_t>(std::clamp<int64_t>(int64_t{BoundingRect.Right} - BoundingRect.Left, 0, INT32_MAX));
  int32_t h = static_cast<int32_t>(std::clamp<int64_t>(int64_t{BoundingRect.Bottom} - BoundingRect.Top, 0, INT32_MAX));
  if (Angle % 180 != 0) {
    int32_t nw = 0, nh = 0;
    GetRotatedSize(w, h, TDPoint(w / 2.0, h / 2.0), Angle, nw, nh);
    w = nw;
    h = nh;
  }
  // The box is turned here, not the result: the size returned is that of the text along its own
  // line.
  return MeasureTextIn(Text, 0, 0, static_cast<float>(w), static_cast<float>(h), bljLeft);
}

TSize TBLCanvas::TextExtent(const std::string& Text) {
  if (!fUseGDIPlus) {
    gdi::SIZE s;
    // This asks the device context directly, while GDITextExtent goes through the run-time canvas.
    gdi::GetTextExtentPoint32W(Handle(), Text, &s);
    return TSize{s.cx, s.cy};
  }
  return MeasureText(Text, 0);
}

// Width and height each run a full measurement, so a caller that needs both does better with
// TextExtent.
int32_t TBLCanvas::TextWidth(const std::string& Text) { return TextExtent(Text).cx; }
int32_t TBLCanvas::TextHeight(const std::string& Text) { return TextExtent(Text).cy; }

// The GDI calls from here on go to the run-time canvas whatever fUseGDIPlus says, and the other
// text calls fall back on some of them.
TSize TBLCanvas::GDITextExtent(const std::string& Text) { return fCanvas->TextExtent(Text); }
int32_t TBLCanvas::GDITextWidth(const std::string& Text) { return GDITextExtent(Text).cx; }
int32_t TBLCanvas::GDITextHeight(const std::string& Text) { return GDITextExtent(Text).cy; }
void TBLCanvas::GDITextOut(int32_t X, int32_t Y, const std::string& Text) { fCanvas->TextOut(X, Y, Text); }

void TBLCanvas::GDITextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text) {
  // The run-time canvas clips to Rect, fills it with the brush unless the
  // brush is clear, and adds its own text flags. No canvas here reads
  // right to left, so X stays where it is.
  fCanvas->TextRect(Rect, X, Y, Text);
}

}  // namespace bl
