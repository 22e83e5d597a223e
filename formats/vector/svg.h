// SVG reading: the element records the document parser hands out, and the
// shared routines of the reader in three groups (each in its own source):
//   svg_text.cpp     the tag scanner, attribute access and reference decoding;
//   svg_grammar.cpp  number lists, path data and transform lists;
//   svg_styles.cpp   the style cascade, lengths, font sizes and colours;
//   svg_render.cpp   the element readers and the drawing of one record.
// The document parser is in svg_parser.h, the writer in svg_writer.h.
//
// Conventions of this reader:
// - Texts are UTF-8. Offsets passed in and out are 0-based byte offsets.
//   Messages show positions 1-based and counted in UTF-16 units
//   (SVGMessagePosition), as a text editor would show them.
// - SVG numbers use "." whatever the locale.
// - Failures raise EBLException with the texts given at each routine; the
//   callers that draw or collect elements catch them per element.
// - Values leave the markup decoded: GetTagAttribute and the style walker
//   decode the five predefined entities and numeric character references
//   (DecodeXMLReferences); the readers of titles and drawn text decode what
//   remains after the markup is taken out. Nothing else is expanded, and no
//   DTD, external entity or file named by the document is ever opened.
// - A non-finite number never reaches the canvas, a rounding or an integer
//   conversion: the element holding it is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap/fill_types.h"
#include "foundation/defs.h"
#include "foundation/xml_text.h"

namespace layers {
class TBLLayer;
}

namespace bl {

class TBLBitmap;

// ---- Element records

// The element kinds; the order is part of the contract (kinds 1 to 9 are
// drawn, and readers test ranges of it). Names map exactly, case-sensitive.
enum TBLSVGTagType : uint8_t {
  blstSVG,             // "svg"
  blstImage,           // "image"
  blstPath,            // "path"
  blstRect,            // "rect"
  blstCircle,          // "circle"
  blstEllipse,         // "ellipse"
  blstLine,            // "line"
  blstPolyline,        // "polyline"
  blstPolygon,         // "polygon"
  blstText,            // "text"
  blstMarker,          // "marker"
  blstDesc,            // "desc"
  blstMetadata,        // "metadata"
  blstForeignObject,   // "foreignObject"
  blstLink,            // "a"
  blstGroup,           // "g"
  blstTitle,           // "title"
  blstComment,         // "!--"
  blstHeader,          // "?xml"
  blstDefine,          // "defs"
  blstStyle,           // "style"
  blstSwitch,          // "switch"
  blstLinearGradient,  // "linearGradient"
  blstRadialGradient,  // "radialGradient"
  blstUse,             // "use"
  blstSymbol,          // "symbol"
  blstOther            // any other name
};

// One drawable or informative element as the parser found it.
struct TBLSVGTag {
  TBLSVGTagType TagType = blstOther;
  // From the "<" to the end of the start tag, or of the closing tag when
  // the element was read whole; trimmed. A child title or desc is cut out.
  std::string Content;
  // The styles of the open groups in attribute form: name="value" pairs
  // separated by blanks.
  std::string InheritedStyles;
  // A transform list applied after the element's own transform attribute.
  std::string ActiveTransforms;
  // The href of the enclosing "a" element.
  std::string Link;
  // The element's title (or desc) text; for a comment, the comment text.
  std::string Title;
  // Width and height of the use element that produced the record, else 0.
  double ForceWidth = 0;
  double ForceHeight = 0;
};
using TBLSVGTags = std::vector<TBLSVGTag>;

// The parser's definitions: style elements, gradients and elements with an
// id found inside defs, in document order.
using TBLSVGDefinitions = std::vector<std::string>;

// ---- Tag scanner and attribute access (svg_text.cpp)

// The 1-based position, in UTF-16 units, of the byte at Offset of Text.
int64_t SVGMessagePosition(std::string_view Text, size_t Offset);
// The kind of a tag name (exact comparison; anything else blstOther).
TBLSVGTagType TagNameToType(std::string_view Name);
// Reads the tag name after the "<" at Pos and moves Pos past it. Closing
// tells a "/" right after the "<" (skipped). The name ends at the end of
// the text, a blank, CR, LF, tab, ">" or "/"; "<!--" followed directly by
// text still gives "!--".
std::string ReadTagName(std::string_view Text, size_t& Pos, bool& Closing);
// The kind of the tag at Pos (a "<") without moving; Closing as above.
TBLSVGTagType PeekTagType(std::string_view Text, size_t Pos, bool& Closing);
// Reads the tag at Pos (a "<"): markup (comments, "<?", "<!") to its end
// mark, otherwise the start tag (StartTagOnly, or self-closed) or the
// whole element up to its matching closing tag. Moves Pos past what was
// read. An element whose closing tag is missing gives an empty TagText and
// Pos past the end. Raises "Invalid tag at <n>", "Unexpected tag closure
// at <n>", "No closure at <n>".
void ReadTag(std::string_view Text, size_t& Pos, bool& SelfClosed, std::string& TagText, bool StartTagOnly);
// The kind of the first tag in Text; raises "Tag not found" when there is
// none or its name is empty.
TBLSVGTagType GetTagType(std::string_view Text);
// The element whose id is Id (double, then single quotes), read with
// ReadTag; empty when there is none.
std::string FindTagById(std::string_view Text, std::string_view Id, bool StartTagOnly);
// One attribute of the start tag, trimmed and decoded; empty when absent.
std::string GetTagAttribute(std::string_view Tag, std::string_view Name);
// The raw text between the start tag and the first closing tag of the same
// name; empty for a self-closed element or a missing closing tag.
std::string GetTagContent(std::string_view Text);
// Cuts the first child element Name out of Text and answers it (empty
// when there is none).
std::string ExtractChildTag(std::string& Text, std::string_view Name);
// Deletes the first start tag Name and the next closing tag of it;
// answers whether a start tag was found.
bool RemoveTagWrapper(std::string& Text, std::string_view Name);
// Inserts a blank and Attribute at the first blank or ">" of Tag; raises
// "Cannot insert <Attribute>" when there is neither.
void InsertTagAttribute(std::string& Tag, std::string_view Attribute);
// Text without its "<!--" ... "-->" stretches (an open one runs to the end).
std::string RemoveComments(std::string_view Text);
// What a document's markup says about it as a whole, before anything is
// drawn: a load needs a root svg element that the text closes.
enum TBLSVGDocumentShape : uint8_t {
  blsdWhole,   // the root is svg and closed (what follows it is not read)
  blsdCut,     // the text ends inside markup, or before the root closes
  blsdNoRoot,  // the first element is not svg, or there is none
};
struct TBLSVGDocumentCheck {
  TBLSVGDocumentShape Shape = blsdWhole;
  // For people: what the text ends inside ("tag", "root element <svg>",
  // ...) or why there is no root.
  std::string What;
};
// Reads the markup's structure only: the XML declaration, processing
// instructions, comments, CDATA sections and a DOCTYPE with its internal
// subset (entity declarations and all) are skipped by their end marks, and
// quoted attribute values may hold any character. Text before the root is
// passed over, as the parser does. An end tag closes the innermost open
// element of its name and a stray one is ignored, so loosely nested
// documents that reach their root's end tag are whole.
TBLSVGDocumentCheck CheckSVGDocument(std::string_view Text);
// IsXMLChar: foundation/xml_text.h.
// Decodes "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" and numeric
// references to valid XML code points; any other "&" stays as it stands.
std::string DecodeXMLReferences(std::string_view Text);
// The characters the scanner and attribute routines above (svg_text.cpp)
// have looked at on the calling thread so far. A call should cost what it
// reads: tests compare the growth of this count between inputs, which,
// unlike a duration, does not depend on how busy the machine is.
uint64_t SVGScanSteps();

// ---- Numbers, path data and transforms (svg_grammar.cpp)

// A number text read with "." as the separator; Default when the text is
// not a number. An overflowing number is infinite, not Default, so that
// callers drop the element holding it.
double SVGFloat(std::string_view Text, double Default);
// Reads up to 8 number texts from Text at Index into Values; Expected -1
// takes any count. Raises "Unexpected values in tag", "No parameters found
// for command (Index: %d)", "Invalid params for command (Index: %d)".
int32_t ParseNumberList(std::array<std::string, 8>& Values, std::string_view Text, size_t& Index,
                        int32_t Expected);
// The "d" attribute of a "<path" tag as points with one format each.
// False (nothing read) when the tag is not a path. Raises "Points not
// found", "Maximum Point Count Exceeded!" (more than SVGPathPointLimit
// points, or more than the document has left) and the number-list
// messages.
bool ParsePathData(std::string_view TagText, TBLDPointArray& Points, TBLPointFormatArray& Formats,
                   int32_t& Count);

// The points one path may hold: twice the settings' MaxPointCount (their
// default without settings).
int64_t SVGPathPointLimit();
// While one is alive on a thread (a top-level parse), the paths and point
// lists read on that thread share a budget of SVGDocumentPointFactor path
// limits: a document that uses one big path many times over is bounded in
// memory and drawing time as its text alone would be. A second budget
// made while one is alive changes nothing.
constexpr int64_t SVGDocumentPointFactor = 4;
class TBLSVGPointBudget {
public:
  TBLSVGPointBudget();
  ~TBLSVGPointBudget();
  TBLSVGPointBudget(const TBLSVGPointBudget&) = delete;
  TBLSVGPointBudget& operator=(const TBLSVGPointBudget&) = delete;

private:
  bool fInstalled = false;
};
// The points the running document may still read; -1 when no budget is
// alive.
int64_t SVGPointsLeft();
// Takes Count points off the running document's budget; raises "Maximum
// Point Count Exceeded!" (taking nothing) when fewer are left.
void ChargeSVGPoints(int64_t Count);

// The geometry a transform list acts on.
struct TBLSVGTransformState {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  double Rotation = 0;  // degrees
  bool Signed = false;  // keep negative scale factors signed
};
void ApplyTransform(std::string_view Name, std::string_view Arguments, TBLSVGTransformState& State);
// Applies the functions of Text from right to left.
void ApplyTransformList(std::string_view Text, TBLSVGTransformState& State);
// Rotation := 0; OwnTransform, then ActiveTransforms, then X and Width
// times ScaleX, Y and Height times ScaleY.
void TransformGeometry(std::string_view OwnTransform, std::string_view ActiveTransforms, double& X, double& Y,
                       double& Width, double& Height, double& Rotation, bool Signed, double ScaleX,
                       double ScaleY);
void TransformBox(std::string_view OwnTransform, std::string_view ActiveTransforms, double& X, double& Y,
                  double& Width, double& Height, double& Rotation, double ScaleX, double ScaleY);
TDPoint TransformPoint(std::string_view OwnTransform, std::string_view ActiveTransforms, const TDPoint& Point,
                       double ScaleX, double ScaleY);
// The signed (horizontal, vertical) scale of the transforms.
TDPoint GetTransformScale(std::string_view OwnTransform, std::string_view ActiveTransforms, double& Rotation,
                          double ScaleX, double ScaleY);
double GetAverageScale(std::string_view OwnTransform, std::string_view ActiveTransforms, double& Rotation,
                       double ScaleX, double ScaleY);
void TransformPointList(std::string_view OwnTransform, std::string_view ActiveTransforms, TBLDPointArray& Points,
                        int32_t Count, bool WithFormats, TBLPointFormatArray& Formats, double ScaleX,
                        double ScaleY);

// ---- Styles, lengths and colours (svg_styles.cpp)

// The style properties of one element, as texts.
struct TBLSVGStyleProperties {
  std::string StrokeWidth;
  std::string Stroke;
  std::string Fill;
  std::string FillOpacity;
  std::string Opacity;
  std::string FontFamily;
  std::string FontSize;
  std::string FontStyle;
  std::string FontWeight;
  std::string FillRule;
};
// The attribute walker over a start tag (or the whole element), a
// "{...}" declaration block or style declarations. SearchName, when not
// empty, is looked up and handed back in SearchValue instead of being
// applied.
void ReadStyleAttributes(std::string_view Text, std::string_view SearchName, std::string& SearchValue,
                         bool WholeElement, TBLSVGStyleProperties& Properties);
std::string GetStyleValue(std::string_view Text, std::string_view Name, bool WholeElement);
// The declarations of the class rules of Element's "class" attribute.
std::string GetClassStyles(std::string_view Element, const TBLSVGDefinitions& Definitions);
// A "url(#id)" fill turned into its gradient's first stop colour; Opacity
// is multiplied by the stop's opacity.
void ResolveFillReference(std::string_view FillText, std::string_view Element,
                          const TBLSVGDefinitions& Definitions, std::string& FillOut, std::string& OpacityText);
// Pixels; percentages of the current percentage reference.
double ParseLength(std::string_view Text, bool Vertical, double Default);
double ParseFontSize(std::string_view Text, double Default);
TColor ParseColor(std::string_view Text, TColor Default);
// The current colour ("currentcolor") and the percentage reference of the
// parse running on this thread.
TColor SVGCurrentColor();
void SetSVGCurrentColor(TColor Value);
TDPoint SVGPercentReference();
void SetSVGPercentReference(const TDPoint& Value);

// ---- Element readers and drawing (svg_render.cpp)

// Stroke and fill of a path, polyline, line or shape.
struct TBLSVGStroke {
  double StrokeWidth = 1;
  TColor StrokeColor = 0x1FFFFFFF;  // clNone
  TColor FillColor = 0;
  double Opacity = 1;
  // fill-rule: evenodd, else nonzero.
  bool EvenOdd = false;
};
// Font of a text element.
struct TBLSVGFont {
  std::string Name = "Times New Roman";
  double Size = 16;  // pixels
  bool Bold = false;
  bool Italic = false;
  TColor Color = 0;
  double Opacity = 1;
};

// x, width (horizontal) and y, height (vertical) of a tag, Default when
// absent.
void ReadXYWH(std::string_view Tag, double& X, double& Y, double& Width, double& Height, double Default = 0);

// The element readers: False when the record is not of the reader's kind
// or holds no usable geometry. With ResetDefaults the style values start
// from their defaults, else from what the caller passes in. Definitions
// may be nullptr.
bool ReadPathTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults,
                 const TBLSVGDefinitions* Definitions, double ScaleX, double ScaleY, TBLDPointArray& Points,
                 TBLPointFormatArray& Formats, int32_t& Count, TBLSVGStroke& Style);
bool ReadPolylineTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults,
                     const TBLSVGDefinitions* Definitions, double ScaleX, double ScaleY, TBLDPointArray& Points,
                     int32_t& Count, bool& Closed, TBLSVGStroke& Style);
bool ReadLineTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults,
                 const TBLSVGDefinitions* Definitions, double ScaleX, double ScaleY, TDPoint& P1, TDPoint& P2,
                 TBLSVGStroke& Style);
bool ReadShapeTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults,
                  const TBLSVGDefinitions* Definitions, double ScaleX, double ScaleY, double& X, double& Y,
                  double& Width, double& Height, TBLShape& Shape, double& Rotation, TBLSVGStroke& Style);
// Load, when given, receives the picture of the href.
bool ReadImageTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults,
                  const TBLSVGDefinitions* Definitions, double ScaleX, double ScaleY, double& X, double& Y,
                  double& Width, double& Height, double& Rotation, bool& MaintainAR, std::string& Href,
                  double& Opacity, TBLBitmap* Load);
bool ReadTextTag(const TBLSVGTag& Tag, bool ApplyTransforms, bool ResetDefaults,
                 const TBLSVGDefinitions* Definitions, double ScaleX, double ScaleY, double& X, double& Y,
                 std::string& Text, TBLSVGFont& Font, double& Rotation);

// Draws one record of kinds 1 to 9 on the working bitmap; False (nothing
// drawn) when the element could not be read or drawn.
bool DrawTag(TBLBitmap& Working, const TBLSVGTag& Tag, const TBLSVGDefinitions& Definitions, double ScaleX,
             double ScaleY);
// The working bitmap of a render: the document size (SvgWidth, SvgHeight)
// brought to the requested size, halved while a side exceeds the
// settings' MaxLayerSize, bl32RGB with its alpha in the fourth byte,
// filled with Background (clNone: white, alpha 0). With DocumentBytes (the
// document's length, 0 or more) a size taken from the document rather than
// asked for must be backed by it (CanvasSizeBacked); otherwise EBLException.
std::unique_ptr<TBLBitmap> CreateTargetBitmap(double SvgWidth, double SvgHeight, TColor Background,
                                              int32_t ImportWidth, int32_t ImportHeight, bool MaintainAR,
                                              int64_t DocumentBytes = -1);
// Brings the working bitmap to its delivered form (unless NativePixelFormat:
// alpha moved to the alpha channel, bl24RGB, auto-cropped when the document
// gave no size) and assigns it to Dest.
void FinishTargetBitmap(TBLBitmap& Working, bool NativePixelFormat, bool SizeUnspecified, TColor Background,
                        TBLBitmap& Dest);

// ---- Layer forms (svg_layers.cpp)

// Sets Layer from one record through its kind's SVG tag reader; raises
// EBLException when the tag does not suit the layer or cannot be read.
void ReadLayerFromSVGTag(layers::TBLLayer& Layer, const TBLSVGTag& Tag, const TBLSVGDefinitions* Definitions,
                         bool ResetDefaults, double ScaleX, double ScaleY);

}  // namespace bl
