// SVG writing: the element writers the layer kinds share and the document
// writer that puts a view's layers, or a single bitmap, into an SVG 1.1
// document.
//
// Every element writer answers a string, empty when there is nothing to
// write. Texts come in as UTF-8; what the writers answer is plain ASCII:
// everything from code 128 on goes out as a numeric character reference.
// Coordinates are rounded to whole pixels; an element holding a number that
// is not finite is not written at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap/canvas.h"
#include "bitmap/file_types.h"
#include "bitmap/fill_types.h"
#include "foundation/defs.h"
#include "foundation/progress.h"

namespace vcl {
class TFont;
class TStream;
}  // namespace vcl

namespace layers {
class TBLLayer;
class TBLLayerList;
}  // namespace layers

namespace bl {

class TBLBitmap;
class TBLViewLink;

// ---- Pieces

// The five markup characters as entities, the degree sign as "&#176;",
// every other character from 128 on as "&#x" + at least four upper-case
// hex digits + ";". Characters XML does not allow (controls other than
// tab, LF and CR, U+FFFE, U+FFFF) and bytes that are not UTF-8 are left out.
std::string EscapeXMLText(std::string_view Text);
// "<title>...</title>", or empty for an empty title.
std::string TitleElement(std::string_view Title);
// ` id="..."`, or empty.
std::string IdAttribute(std::string_view Id);
// ` transform="rotate(-Angle CenterX CenterY)"`, or empty when Angle is 0.
std::string RotateAttribute(int32_t CenterX, int32_t CenterY, double Angle);
// ` opacity="..."`, or empty for exactly 1. Values of 10 and more are taken
// as a 0 to 255 alpha.
std::string OpacityAttribute(double Opacity);
// Element inside `<a href="URL">` ... `</a>`, or Element alone without a URL.
std::string LinkWrap(const std::string& Element, std::string_view URL);

// ---- Elements

std::string LineElement(const TDPoint& P1, const TDPoint& P2, int32_t Width, std::string_view Id,
                        std::string_view Title, double Opacity, TColor Color);
// A polygon (Closed, filled with FillColor) or an unfilled polyline. A
// non-zero Angle turns the points themselves (about their centroid, kept
// in their bounding box); no transform is written.
std::string PolylineElement(const TBLDPointArray& Points, int32_t Count, std::string_view Id,
                            std::string_view Title, double Opacity, const TPoint& Center, double Angle,
                            TColor FillColor, TColor StrokeColor, int32_t StrokeWidth, bool Closed);
// Whole-pixel points that may hold path markers: each run between markers
// is an element of its own (closed with Closed or after the alternative
// marker).
std::string IntPolylineElement(const std::vector<TPoint>& Points, int32_t Count, std::string_view Id,
                               std::string_view Title, double Opacity, TColor FillColor, TColor StrokeColor,
                               int32_t StrokeWidth, bool Closed);
// Path data from points with one format each; nothing for fewer than 2.
std::string PathElement(const TBLDPointArray& Points, const TBLPointFormatArray& PointFormats, int32_t Count,
                        std::string_view Id, std::string_view Title, double Opacity, TColor FillColor,
                        TColor StrokeColor, int32_t StrokeWidth);
// Ellipses, rectangles and rounded rectangles as such; turned shapes and
// the other kinds as a polygon of their outline.
std::string ShapeElement(TBLShape Shape, int32_t X, int32_t Y, int32_t Width, int32_t Height, std::string_view Id,
                         std::string_view Title, int32_t ShapeParameter, double Opacity, double Angle,
                         TColor FillColor, TColor StrokeColor, int32_t StrokeWidth);
// The bitmap embedded as a data URI (FileType 0 or less: PNG when it has
// transparency, else JPEG), followed by its border when that is visible.
// Nothing for a bitmap of at most 1 pixel either way, or one that does not
// save.
std::string ImageElement(TBLBitmap& Bitmap, TIOFileType FileType, int32_t X, int32_t Y, int32_t Width,
                         int32_t Height, std::string_view Id, std::string_view Title, double Opacity, double Angle,
                         TColor BorderColor, int32_t BorderWidth);
// One text element placed in the box by Alignment and Layout.
std::string TextElement(std::string_view Text, const vcl::TFont& Font, int32_t Left, int32_t Top, int32_t Width,
                        int32_t Height, std::string_view Id, std::string_view Title, double Opacity,
                        int32_t Margin, const TPoint& Center, double Angle, TBLLayout Layout,
                        TBLAlignment Alignment);
// Text word-wrapped into Rect: one text element per line, measured with
// Font.
std::string TextBlockElement(std::string_view Text, const vcl::TFont& Font, const TRect& Rect, std::string_view Id,
                             std::string_view Title, double Opacity, int32_t Margin, double Angle,
                             TBLLayout Layout, TBLAlignment Alignment);

// ---- Documents

// Walks Layers bottom first, adding the SVG form (AsSVG) of every visible
// layer that is not a mask (layer 0 not when it holds at most 1 x 1 pixels)
// to Items, and reports progress. Bounds becomes the rectangle all layers
// cover.
void WriteLayersSVG(layers::TBLLayerList& Layers, std::vector<std::string>& Items, TRect& Bounds,
                    TProgressRec& Progress);

// Writes the view's layers when View has any, else Bitmap alone, to Stream
// or, without one, to the file FileName (replacing an existing file only
// once the document is complete). Nothing to write sets Progress's
// Aborting flag and writes nothing.
void WriteSVGStream(const std::string& FileName, vcl::TStream* Stream, TBLViewLink* View, TBLBitmap* Bitmap,
                    TIOFileType FileType, const std::string& Title, TProgressRec& Progress);

}  // namespace bl
