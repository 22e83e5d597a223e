// The SVG forms of view layers: each kind as SVG and back, the checks of
// the tag readers, and a view written and read back.
#include "formats/vector/svg_layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "formats/vector/svg.h"
#include "formats/vector/svg_parser.h"
#include "formats/vector/svg_writer.h"
#include "foundation/geometry.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "layers/layers.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"
#include "tests/support/layer_view.h"
#include "tests/support/scratch_folder.h"

using namespace bl;
using layers::TBLAngleLayer;
using layers::TBLImageLayer;
using layers::TBLLayer;
using layers::TBLLineLayer;
using layers::TBLPolylineLayer;
using layers::TBLShapeLayer;
using layers::TBLTextLayer;

namespace {

// Before any test installs them again: linking the forms installs them.
TEST(SvgLayerSlot, FormsAreInstalledAtStartUp) {
  // This suite has no fixture, so no install call comes from its own set-up.
  TBLShapeLayer shape;
  shape.SetWidth(4), shape.SetHeight(4);
  // rfind with position 0 can match at the start alone, which makes it a "starts with" test; the
  // checks below use it in the same way.
  EXPECT_EQ(shape.AsSVG().rfind("<rect ", 0), 0u);
  shape.SetAsSVG("<ellipse rx=\"3\" ry=\"2\"/>");
  EXPECT_EQ(shape.Shape(), blsEllipse);
}

// Sets up what the layer forms draw on: the settings, the file format registry and the installed
// forms. TearDown releases the first two in reverse order. Tests that lower a limit through
// Params() do not put it back; they rely on the settings being freed and created again around each
// test.
class SvgLayers : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    RegisterInternalFileFormats();
    // Another test may have taken the forms out of the slot.
    InstallLayerSVGForms();
  }
  void TearDown() override {
    FreeFileFormatRegistry();
    FreeGlobalSettings();
  }
  // The reference points into the global settings, so it holds between SetUp and TearDown only.
  TBLSVGParams& Params() { return *BLGlobalSettings()->SVGParams(); }
};

// The message of the EBLException Action raises ("" when none).
std::string ErrorOf(const std::function<void()>& Action) {
  // Other exception types are not caught here; they reach the test framework and fail the test. An
  // empty result thus means that nothing was raised or that the message was empty.
  try {
    Action();
  } catch (const EBLException& e) {
    return e.what();
  }
  return "";
}

std::unique_ptr<TBLLayer> Make(layers::TBLLayerKind Kind) { return layers::NewLayer(Kind); }

// Builds by hand the record the parser would pass to a tag reader, so that a reader can be called
// on its own. Kind is not checked against Content here; fields not set keep their defaults.
TBLSVGTag Record(TBLSVGTagType Kind, const std::string& Content, const std::string& Title = "",
                 const std::string& Link = "") {
  TBLSVGTag t;
  t.TagType = Kind;
  t.Content = Content;
  t.Title = Title;
  t.Link = Link;
  return t;
}

// A 4 x 3 picture whose pixels all differ.
void FillPicture(TBLBitmap& Bitmap) {
  // The red steps 0, 60, 120, 180 and the green steps 0, 100, 200 stay within a byte, so each
  // pixel has its own pair. Such a picture cannot go out as a plain rectangle.
  Bitmap.Allocate(4, 3, bl24RGB, 0, 255);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x)
      Bitmap.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 60), static_cast<uint8_t>(y * 100), 7});
}

using LayerView = testsupport::TLayerView;

// The document the default road writes for View.
std::string WriteView(LayerView& View) {
  // The progress record is set up with this flag, and a write that ended early would be seen in
  // it; the check follows the write for that reason.
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  vcl::TMemoryStream stream;
  WriteSVGStream("", &stream, &View, nullptr, 8, "", progress);
  EXPECT_FALSE(aborting);
  // Built from pointer and size, as the stream's memory is not relied on to end in a zero.
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// A view of every kind: a white background, a picture, a shape, a line
// with end shapes, a polyline, a path, an angle and a text.
void FillView(LayerView& View) {
  // The order of the layers is the order of the elements in the document. The list of kinds
  // expected in ViewModeMakesALayerPerElementOfACompoundKind follows it, so a layer added, dropped
  // or moved here has to be changed there as well.
  auto background = std::make_unique<TBLImageLayer>();
  background->Bitmap().Allocate(200, 150, bl24RGB, 0xFFFFFF, 255);
  View.List.Add(std::move(background));
  auto picture = std::make_unique<TBLImageLayer>();
  FillPicture(picture->Bitmap());
  picture->SetPosX(150), picture->SetPosY(100), picture->SetWidth(40), picture->SetHeight(30);
  View.List.Add(std::move(picture));
  auto shape = std::make_unique<TBLShapeLayer>();
  shape->SetShape(blsEllipse);
  shape->SetPosX(10), shape->SetPosY(12), shape->SetWidth(60), shape->SetHeight(30);
  shape->SetFillColor(0x00CC00), shape->SetBorderColor(0x0000CC), shape->SetBorderWidth(3);
  // The ampersand has to be escaped in the document; left bare it would make the XML malformed,
  // which the xmllint test would report.
  shape->SetHint("An ellipse & more");
  View.List.Add(std::move(shape));
  auto line = std::make_unique<TBLLineLayer>();
  line->SetPoints({20, 100}, {120, 80});
  line->SetLineColor(0xCC0000), line->SetLineWidth(2);
  line->SetStartShape(blesDot), line->SetEndShape(blesArrow);
  View.List.Add(std::move(line));
  auto polyline = std::make_unique<TBLPolylineLayer>();
  polyline->SetPoints({{100, 10}, {140, 20}, {120, 50}});
  polyline->SetPolylineClosed(true), polyline->SetFillColor(0x00FFFF), polyline->SetBorderWidth(2);
  View.List.Add(std::move(polyline));
  auto path = std::make_unique<TBLPolylineLayer>();
  // Formats run parallel to the points, one for each. The curve's two controls stand in its
  // format, and its end is the point of the same index, (190,40).
  TBLPointFormatArray f(3);
  f[0].Action = blpaMoveTo;
  f[1].Action = blpaBezierCurveTo;
  f[1].CurveX1 = 160, f[1].CurveY1 = 0, f[1].CurveX2 = 190, f[1].CurveY2 = 0;
  f[2].Action = blpaLineTo;
  path->SetPoints({{150, 10}, {190, 40}, {150, 40}}, f);
  path->SetBorderColor(0x808080);
  View.List.Add(std::move(path));
  auto angle = std::make_unique<TBLAngleLayer>();
  // The middle point (20,140) is the vertex; the legs run from it to the other two.
  angle->SetAnglePoints({{60, 140}, {20, 140}, {40, 110}});
  View.List.Add(std::move(angle));
  auto text = std::make_unique<TBLTextLayer>();
  text->SetPosX(80), text->SetPosY(110);
  text->SetText("Caf\xC3\xA9 \xE2\x82\xAC");
  text->Font().SetName("Liberation Sans");
  text->Font().SetSize(12);
  // The measure depends on text and font, so both are set before it. The extra 40 keeps the text
  // on one line, where it goes out as a single element.
  text->SizeToText();
  text->SetWidth(text->Width() + 40);
  View.List.Add(std::move(text));
}

// ---- Reading forms

TEST_F(SvgLayers, EachKindWritesItsElements) {
  // Layer is a function and not a finished layer: a vector filled from a brace list copies its
  // elements, and a unique_ptr cannot be copied. It also means that each layer is made in the
  // loop.
  struct Case {
    const char* Name;
    std::function<std::unique_ptr<TBLLayer>()> Layer;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"round rect with effective opacity",
       [] {
         auto s = std::make_unique<TBLShapeLayer>();
         s->SetShape(blsRoundRect);
         s->SetPosX(10), s->SetPosY(20), s->SetWidth(30), s->SetHeight(40);
         // The name becomes the id attribute and the hint a title child.
         s->SetName("s1"), s->SetHint("tip");
         // No call sets the opacity directly: transparency 128 is what goes out as opacity 0.5.
         s->SetTransparency(128);
         // Colours hold red in the low byte, SVG writes red first: 0x0000FF goes out as #FF0000
         // and 0xFF0000 as #0000FF.
         s->SetFillColor(0x0000FF), s->SetBorderColor(0xFF0000), s->SetBorderWidth(2);
         return s;
       },
       "<rect id=\"s1\" x=\"10px\" y=\"20px\" width=\"30px\" height=\"40px\" rx=\"20px\" ry=\"20px\" "
       "stroke=\"#0000FF\" stroke-width=\"2px\" fill=\"#FF0000\" opacity=\"0.5\"><title>tip</title></rect>"},
      {"turned ellipse in a link",
       [] {
         auto s = std::make_unique<TBLShapeLayer>();
         s->SetShape(blsEllipse);
         s->SetPosX(0), s->SetPosY(0), s->SetWidth(20), s->SetHeight(10);
         // The box of 20 by 10 has its centre at (10,5); a quarter turn makes it span x 5 to 15
         // and y -5 to 15, the extremes of the polygon expected below. The turn is worked into the
         // points, so no transform attribute is written.
         s->SetRotate(90);
         s->SetURL("http://a.example/?x=1&y=2");
         return s;
       },
       "<a href=\"http://a.example/?x=1&amp;y=2\"><polygon points=\"10,-5 9,-5 8,-4 6,-2 6,0 5,2 5,5 5,8 6,10 "
       "6,12 8,14 9,15 10,15 11,15 12,14 14,12 14,10 15,8 15,5 15,2 14,0 14,-2 13,-4 11,-5\" stroke=\"#000000\" "
       "stroke-width=\"1px\" fill=\"#FFFFFF\"></polygon></a>"},
      {"uniform picture as a rectangle",
       [] {
         auto i = std::make_unique<TBLImageLayer>();
         // White has three equal bytes, which makes all colour bytes of the picture the same, and
         // the alpha is full; these two together allow the rectangle. No layer size is set, so the
         // bitmap's 3 by 2 is used.
         i->Bitmap().Allocate(3, 2, bl24RGB, 0xFFFFFF, 255);
         i->SetPosX(4), i->SetPosY(5), i->SetName("bg");
         return i;
       },
       "<rect id=\"bg\" x=\"4px\" y=\"5px\" width=\"3px\" height=\"2px\" stroke=\"none\" stroke-width=\"0px\" "
       "fill=\"#FFFFFF\"></rect>"},
      {"line with end shapes",
       [] {
         auto l = std::make_unique<TBLLineLayer>();
         l->SetPoints({10, 10}, {60, 10});
         // Each end shape is an element of its own after the line. The arrow's tip is the line's
         // end (60,10), with its base nine pixels back at x = 51. The id and title stay with the
         // line, so the id appears once.
         l->SetStartShape(blesCircle), l->SetEndShape(blesArrow);
         l->SetLineColor(0x00FF00), l->SetName("l1"), l->SetHint("h");
         return l;
       },
       "<line id=\"l1\" x1=\"10\" y1=\"10\" x2=\"60\" y2=\"10\" stroke=\"#00FF00\" stroke-width=\"1px\">"
       "<title>h</title></line><ellipse cx=\"10px\" cy=\"10px\" rx=\"4px\" ry=\"4px\" stroke=\"#00FF00\" "
       "stroke-width=\"1px\" fill=\"#FFFFFF\"></ellipse><polygon points=\"51,14 60,10 51,6\" "
       "stroke=\"#00FF00\" stroke-width=\"1px\" fill=\"#FFFFFF\"></polygon>"},
      {"open arrow stays open",
       [] {
         auto l = std::make_unique<TBLLineLayer>();
         l->SetPoints({10, 10}, {60, 10});
         // This arrow is written as a polyline of three points with the tip in the middle; a
         // polygon would join (51,6) to (51,14).
         l->SetEndShape(blesArrow2);
         l->SetLabelFillColor(vcl::clNone);
         return l;
       },
       "<line x1=\"10\" y1=\"10\" x2=\"60\" y2=\"10\" stroke=\"#000000\" stroke-width=\"1px\"></line>"
       "<polyline points=\"51,14 60,10 51,6\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\"></polyline>"},
      {"polyline",
       [] {
         auto p = std::make_unique<TBLPolylineLayer>();
         p->SetPoints({{0, 0}, {10, 0}, {10, 20}});
         // The closed flag chooses polygon over polyline; without it the same points would go out
         // open.
         p->SetName("p"), p->SetFillColor(0x00FFFF), p->SetPolylineClosed(true);
         return p;
       },
       "<polygon id=\"p\" points=\"0,0 10,0 10,20\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"#FFFF00\">"
       "</polygon>"},
      {"polyline turned a quarter",
       [] {
         auto p = std::make_unique<TBLPolylineLayer>();
         p->SetPoints({{0, 0}, {20, 0}, {20, 10}});
         // A positive turn runs counterclockwise on screen, about the centre (10,5) of the points'
         // box. The first point lies 10 left of and 5 above it and ends 5 left and 10 below, at
         // (5,15).
         p->SetRotate(90);
         return p;
       },
       "<polyline points=\"5,15 5,-5 15,-5\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\"></polyline>"},
      {"polyline of two runs",
       [] {
         auto p = std::make_unique<TBLPolylineLayer>();
         const double m = BLPathMarker;
         // The marker in the middle ends the first run. It is not written as a point, and each run
         // becomes its own polyline with the same stroke.
         p->SetPoints({{0, 0}, {10, 0}, {m, m}, {20, 20}, {30, 20}});
         return p;
       },
       "<polyline points=\"0,0 10,0\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\"></polyline>"
       "<polyline points=\"20,20 30,20\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\"></polyline>"},
      {"path",
       [] {
         auto p = std::make_unique<TBLPolylineLayer>();
         TBLPointFormatArray f(3);
         f[0].Action = blpaMoveTo;
         f[1].Action = blpaLineTo;
         f[2].Action = blpaQuadraticCurveTo;
         // A quadratic curve uses the first control alone, written ahead of the end point as "Q
         // 30,0 30,10". ClosePath on the last point becomes the Z.
         f[2].CurveX1 = 30, f[2].CurveY1 = 0;
         f[2].ClosePath = true;
         p->SetPoints({{0, 0}, {20, 0}, {30, 10}}, f);
         p->SetHint("curve");
         return p;
       },
       "<path d=\"M 0,0 L 20,0 Q 30,0 30,10 Z\" stroke=\"#000000\" stroke-width=\"1px\" fill=\"none\">"
       "<title>curve</title></path>"},
      {"angle",
       [] {
         auto a = std::make_unique<TBLAngleLayer>();
         // Both legs start at the vertex (0,0), which is the second point given, and the label
         // holds the measured 90 degrees. The hint is repeated on all three elements, the id
         // stands on the text alone.
         a->SetAnglePoints({{10, 0}, {0, 0}, {0, 10}});
         a->SetName("a"), a->SetHint("h");
         return a;
       },
       "<line x1=\"0\" y1=\"0\" x2=\"10\" y2=\"0\" stroke=\"#000000\" stroke-width=\"1px\"><title>h</title></line>"
       "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"10\" stroke=\"#000000\" stroke-width=\"1px\"><title>h</title></line>"
       "<text id=\"a\" x=\"8px\" y=\"8px\" text-anchor=\"start\" dominant-baseline=\"text-before-edge\" "
       "font-family=\"Arial, Arial, Helvetica\" font-size=\"8pt\" fill=\"#000000\">90&#176;<title>h</title></text>"},
      {"angle without its three points",
       [] {
         auto a = std::make_unique<TBLAngleLayer>();
         // With two points there is no angle to measure, so the result is empty, not a lone leg.
         a->SetAnglePoints({{10, 0}, {0, 0}});
         return a;
       },
       ""},
      {"text over its box, snapped to a quarter turn",
       [] {
         auto t = std::make_unique<TBLTextLayer>();
         t->SetPosX(5), t->SetPosY(6), t->SetWidth(100), t->SetHeight(30);
         t->SetText("Hello");
         t->SetName("t");
         t->SetFillColor(0xFFFFFF), t->SetBorderColor(0), t->SetBorderWidth(1);
         t->SetEnableFormatting(true);
         // -80 is drawn as -90, the nearest quarter turn. SVG turns clockwise for positive angles
         // and the layer the other way, so it is written as rotate(90). The centre is that of the
         // box: 5 + 100 / 2 = 55 and 6 + 30 / 2 = 21. The box itself goes out unturned as a
         // rectangle ahead of the text.
         t->SetRotate(-80);
         return t;
       },
       "<rect x=\"5px\" y=\"6px\" width=\"100px\" height=\"30px\" stroke=\"#000000\" stroke-width=\"1px\" "
       "fill=\"#FFFFFF\"></rect><text id=\"t\" x=\"9px\" y=\"10px\" text-anchor=\"start\" "
       "dominant-baseline=\"text-before-edge\" font-family=\"Arial, Arial, Helvetica\" font-size=\"8pt\" "
       "fill=\"#000000\" transform=\"rotate(90 55 21)\">Hello</text>"},
  };
  // The whole text is compared, so the order of attributes and the form of the numbers count too.
  // SCOPED_TRACE names the case in a failure, and EXPECT lets the remaining cases run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto layer = c.Layer();
    EXPECT_EQ(layer->AsSVG(), c.Expected);
  }
}

TEST_F(SvgLayers, PicturesGoOutAsPNGUnlessUniformAndOpaque) {
  TBLImageLayer image;
  FillPicture(image.Bitmap());
  // The layer is ten times as large as its 4 by 3 bitmap. The element takes its width and height
  // from the layer; the bitmap's own size is left to the PNG data.
  image.SetPosX(7), image.SetPosY(8), image.SetWidth(40), image.SetHeight(30);
  image.SetName("pic"), image.SetHint("a & b");
  // An image element has no stroke, so the border goes out as a second element behind it: a
  // rectangle of the same box with no fill, which leaves the picture visible.
  image.SetBorderColor(0x0000FF), image.SetBorderWidth(2);
  const std::string svg = image.AsSVG();
  EXPECT_EQ(svg.rfind("<image id=\"pic\" x=\"7px\" y=\"8px\" width=\"40px\" height=\"30px\" "
                      "xlink:href=\"data:image/png;base64,",
                      0),
            0u)
      << svg;
  EXPECT_NE(svg.find("<title>a &amp; b</title></image><rect x=\"7px\" y=\"8px\" width=\"40px\" height=\"30px\" "
                     "stroke=\"#FF0000\" stroke-width=\"2px\" fill=\"none\"></rect>"),
            std::string::npos)
      << svg;

  // One colour, but not every byte the same: still a picture.
  image.Bitmap().Allocate(3, 2, bl24RGB, 0x0000FF, 255);
  // In this red the bytes are 0, 0 and 255. Uniformity is judged over bytes, so a single colour
  // alone is not enough.
  EXPECT_EQ(image.AsSVG().rfind("<image", 0), 0u);
  // Uniform bytes with transparency keep their alpha as a picture.
  image.Bitmap().Allocate(3, 2, bl24RGB, 0xFFFFFF, 255);
  // One clear pixel suffices: a filled rectangle could not show the hole.
  image.Bitmap().SetAlpha(1, 1, 0);
  EXPECT_EQ(image.AsSVG().rfind("<image", 0), 0u);
  // A turned uniform picture stays a picture.
  image.Bitmap().Allocate(3, 2, bl24RGB, 0xFFFFFF, 255);
  image.SetRotate(10);
  EXPECT_EQ(image.AsSVG().rfind("<image", 0), 0u);
  // With the turn back at 0 the same bitmap goes out as a rectangle again, which shows that the
  // turn alone made the difference. The id is still the name set at the top.
  image.SetRotate(0);
  EXPECT_EQ(image.AsSVG().rfind("<rect id=\"pic\"", 0), 0u);
  // An empty picture writes nothing, not even its link.
  image.Bitmap().Clear();
  image.SetURL("http://a.example/");
  EXPECT_EQ(image.AsSVG(), "");
}

TEST_F(SvgLayers, WritingLeavesThePictureAsItWas) {
  // Encoding may need another pixel format or place for the alpha than the layer has. Whatever the
  // writer does for it, the layer has to end with the same format, alpha place and bytes in each
  // of these formats.
  for (TBLPixelFormat format : {bl24RGB, bl32RGB, bl8g, bl1g}) {
    SCOPED_TRACE(std::to_string(format));
    TBLImageLayer image;
    TBLBitmap& b = image.Bitmap();
    b.Allocate(5, 4, format, 0, 255);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 5; ++x)
        b.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 50), 0, static_cast<uint8_t>(y * 80)});
    // A partly transparent pixel brings the alpha into play for the formats that keep it outside
    // the pixels as well.
    b.SetAlpha(2, 2, 100);
    // Recorded before the write, as the alpha may sit inside the pixels only with 32 bits. The
    // check afterwards compares against this value and not against a fixed place.
    const bool rgba = format == bl32RGB && b.AlphaLocation() == iaRGBA;
    // The raw bytes of the second row are copied out, since the write might change the memory
    // behind the pointer. Equal bytes say more than equal format: a conversion there and back
    // could restore the format and still lose colour.
    const std::vector<uint8_t> before(static_cast<const uint8_t*>(b.GetScanline(1)),
                                      static_cast<const uint8_t*>(b.GetScanline(1)) + b.RowLen());
    EXPECT_EQ(image.AsSVG().rfind("<image", 0), 0u);
    EXPECT_EQ(b.PixelFormat(), format);
    EXPECT_EQ(b.AlphaLocation() == iaRGBA, rgba);
    EXPECT_EQ(b.GetAlpha(2, 2), 100);
    const std::vector<uint8_t> after(static_cast<const uint8_t*>(b.GetScanline(1)),
                                     static_cast<const uint8_t*>(b.GetScanline(1)) + b.RowLen());
    EXPECT_EQ(after, before);
  }
}

TEST_F(SvgLayers, LayersAtTheEdgesOfTheIntegerRangeWriteWithoutWrapping) {
  TBLTextLayer text;
  // Position plus size is 2147485000, above the largest 32-bit value 2147483647. A sum that
  // wrapped would be written as -2147482296, so the search for "-2147" finds it.
  text.SetPosX(2147483000), text.SetPosY(2147483000), text.SetWidth(2000), text.SetHeight(2000);
  text.SetText("Edge");
  const std::string t = text.AsSVG();
  EXPECT_EQ(t.find("-2147"), std::string::npos) << t;
  TBLLineLayer line;
  line.SetPoints({0, 0}, {50, 0});
  line.SetLabelText("Edge");
  line.SetPosX(2147483600);
  const std::string l = line.AsSVG();
  // The label has to be there first; without a text element the search for a negative number would
  // prove little about the label.
  EXPECT_NE(l.find("<text"), std::string::npos) << l;
  EXPECT_EQ(l.find("-2147"), std::string::npos) << l;
  TBLPolylineLayer polyline;
  polyline.SetPoints({{0, 0}, {10, 5}});
  // The far end lies at 2147483640 + 10, three past the 32-bit limit. Here it is enough that the
  // element is still written.
  polyline.SetPosX(2147483640);
  EXPECT_NE(polyline.AsSVG().find("<polyline"), std::string::npos);
}

TEST_F(SvgLayers, LineLabelsHaveABoxOrTurnAlongTheLine) {
  TBLLineLayer line;
  line.SetPoints({10, 50}, {110, 50});
  line.SetLabelText("Label");
  line.SetLabelFillColor(0x00FFFF);
  line.SetLabelBorderColor(0xFF0000);
  line.SetLabelBorderWidth(2);
  line.SetHint("h");
  const std::string boxed = line.AsSVG();
  // LabelRect is relative to the layer, while the document uses view coordinates; that is why PosX
  // and PosY are added to left and top below, and width and height are plain differences.
  const TRect r = line.LabelRect();
  const std::string box = "<rect x=\"" + std::to_string(r.Left + line.PosX()) + "px\" y=\"" +
                          std::to_string(r.Top + line.PosY()) + "px\" width=\"" + std::to_string(r.Right - r.Left) +
                          "px\" height=\"" + std::to_string(r.Bottom - r.Top) +
                          "px\" stroke=\"#0000FF\" stroke-width=\"2px\" fill=\"#FFFF00\"><title>h</title></rect>";
  // The box carries the hint as its own title, and its colours are the label's: 0x00FFFF goes out
  // as #FFFF00, and 0xFF0000 as #0000FF.
  EXPECT_NE(boxed.find(box), std::string::npos) << boxed;
  EXPECT_NE(boxed.find("text-anchor=\"middle\" dominant-baseline=\"middle\""), std::string::npos);
  EXPECT_NE(boxed.find(">Label</text>"), std::string::npos);

  // Along a turned line: no box, the text centred and turned with it.
  line.SetPoints({10, 110}, {110, 10});
  line.SetLabelPosition(bllpAbove);
  // Right alignment has no effect on a label that runs along the line: the anchor stays in the
  // middle. The label colours set above are still in force, so the absent rectangle comes from the
  // position and not from missing colours.
  line.SetLabelAlignment(bljRight);
  const std::string along = line.AsSVG();
  EXPECT_EQ(along.find("<rect"), std::string::npos) << along;
  EXPECT_NE(along.find("text-anchor=\"middle\""), std::string::npos) << along;
  EXPECT_NE(along.find("transform=\"rotate(-45 "), std::string::npos) << along;

  // The measured length in the ruler mode; nothing for a hidden label.
  line.SetRulerMode(layers::blrmLabel);
  EXPECT_NE(line.AsSVG().find(">" + TBLLineLayer::FormatRulerValue(line.RulerValue()) + "</text>"),
            std::string::npos);
  line.SetLabelPosition(bllpHide);
  EXPECT_EQ(line.AsSVG().find("<text"), std::string::npos);
}

// ---- Writing forms

TEST_F(SvgLayers, TheTagKindChoosesTheLayerKind) {
  // Required is an int and not a kind, which leaves room for -1: tags that fit no layer and must
  // give the same error everywhere.
  struct Case {
    std::string Tag;
    int Required;  // a layer kind, or -1 for none
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"<image x=\"0\" y=\"0\" width=\"4\" height=\"3\" href=\"data:,\"/>", layers::bllkImage,
       "Image tags must be assigned to a TBLImageLayer"},
      {"<rect width=\"4\" height=\"3\"/>", layers::bllkShape,
       "Rect and ellipse tags must be assigned to a TBLShapeLayer"},
      {"<circle r=\"4\"/>", layers::bllkShape, "Rect and ellipse tags must be assigned to a TBLShapeLayer"},
      {"<ellipse rx=\"4\" ry=\"2\"/>", layers::bllkShape, "Rect and ellipse tags must be assigned to a TBLShapeLayer"},
      {"<line x2=\"4\" y2=\"3\" stroke=\"red\"/>", layers::bllkLine, "Line tags must be assigned to a TBLLineLayer"},
      {"<text x=\"1\" y=\"20\">Hi</text>", layers::bllkText, "Text tags must be assigned to a TBLTextLayer"},
      {"<path d=\"M0 0 L4 3\"/>", layers::bllkPolyline,
       "Path, Polygon and Polyline tags must be assigned to a TBLPolylineLayer"},
      {"<polyline points=\"0,0 4,3\"/>", layers::bllkPolyline,
       "Path, Polygon and Polyline tags must be assigned to a TBLPolylineLayer"},
      {"<polygon points=\"0,0 4,3 0,3\"/>", layers::bllkPolyline,
       "Path, Polygon and Polyline tags must be assigned to a TBLPolylineLayer"},
      {"<g><rect width=\"4\" height=\"3\"/></g>", -1, "Cannot assign this tag type to a layer"},
      {"  <a href=\"x\"></a>", -1, "Cannot assign this tag type to a layer"},
      {"<svg/>", -1, "Cannot assign this tag type to a layer"},
  };
  const std::vector<layers::TBLLayerKind> kinds = {layers::bllkImage,    layers::bllkShape, layers::bllkLine,
                                                   layers::bllkPolyline, layers::bllkAngle, layers::bllkText};
  // Each tag meets each layer kind, with a new layer every time so that no earlier read can colour
  // the result. An angle appears among the kinds but as no row's Required, so it has to refuse all
  // of these tags.
  for (const Case& c : cases)
    for (layers::TBLLayerKind kind : kinds) {
      SCOPED_TRACE(c.Tag + " into kind " + std::to_string(kind));
      auto layer = Make(kind);
      const std::string error = ErrorOf([&] { layer->SetAsSVG(c.Tag); });
      if (c.Required == kind)
        // The picture "data:," holds nothing: the reader says so.
        EXPECT_EQ(error, kind == layers::bllkImage ? "Unable to read this SVG Tag" : "");
      else
        EXPECT_EQ(error, c.Error);
    }
  TBLShapeLayer shape;
  // Text without a tag is an error, an empty string is not: it is accepted without a message, as
  // is a record with empty content in the next test.
  EXPECT_EQ(ErrorOf([&] { shape.SetAsSVG("no markup at all"); }), "Tag not found");
  EXPECT_EQ(ErrorOf([&] { shape.SetAsSVG(""); }), "");
}

TEST_F(SvgLayers, TagReadersRefuseOtherKindsAndUnreadableTags) {
  struct Case {
    layers::TBLLayerKind Kind;
    TBLSVGTag Tag;
    std::string Error;
  };
  // Records are built by hand here because SetAsSVG reports a wrong kind with other messages, as
  // the test above shows. The last two rows fix an order: empty content is accepted even where the
  // tag kind does not fit, so that test has to come ahead of the kind test.
  const std::vector<Case> cases = {
      {layers::bllkImage, Record(blstRect, "<rect width=\"4\" height=\"4\"/>"),
       "Cannot assign this tag type to an image layer"},
      {layers::bllkShape, Record(blstLine, "<line x2=\"4\"/>"), "Cannot assign this tag type to a shape layer"},
      {layers::bllkLine, Record(blstPath, "<path d=\"M0 0 L1 1\"/>"), "Cannot assign this tag type to a line layer"},
      {layers::bllkPolyline, Record(blstRect, "<rect width=\"4\"/>"),
       "Cannot assign this tag type to a polyline layer"},
      {layers::bllkText, Record(blstImage, "<image href=\"x\"/>"), "Cannot assign this tag type to a text layer"},
      {layers::bllkAngle, Record(blstLine, "<line x2=\"4\"/>"), "Cannot assign tags to an angle layer"},
      // The element readers find nothing to use.
      {layers::bllkImage, Record(blstImage, "<image width=\"4\" height=\"4\"/>"), "Unable to read this SVG Tag"},
      {layers::bllkText, Record(blstText, "<text x=\"1\" y=\"2\"></text>"), "Unable to read this SVG Tag"},
      {layers::bllkPolyline, Record(blstPolyline, "<polyline points=\"1,1\"/>"), "Unable to read this SVG Tag"},
      // A stroke that overflows once scaled.
      {layers::bllkShape,
       Record(blstRect, "<rect width=\"4\" height=\"4\" transform=\"scale(1e300)\" stroke-width=\"1e300\"/>"),
       "Unable to read this SVG Tag"},
      {layers::bllkLine, Record(blstLine, "<line x2=\"4\" transform=\"scale(1e300)\" stroke-width=\"1e300\"/>"),
       "Unable to read this SVG Tag"},
      // A record without content is left alone, whatever the layer.
      {layers::bllkAngle, Record(blstLine, ""), ""},
      {layers::bllkShape, Record(blstLine, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tag.Content + " into kind " + std::to_string(c.Kind));
    auto layer = Make(c.Kind);
    // No parser context is passed, defaults are to be reset, and both scale factors are 1, so an
    // overflow comes from the tag's own transform: 1e300 * 1e300 is beyond a double.
    EXPECT_EQ(ErrorOf([&] { ReadLayerFromSVGTag(*layer, c.Tag, nullptr, true, 1, 1); }), c.Error);
  }
}

TEST_F(SvgLayers, SizeAndPointLimits) {
  // The size limit is inclusive: 50 passes and 51 fails. It applies to the final size, so a circle
  // of radius 26 counts as 52 and a side of 30 under scale(2) as 60. The line from (0,0) to
  // (30,40) is exactly 50 long, the one to (40,40) about 56.6. For polylines the point bound is
  // twice MaxPointCount: four points pass, five do not.
  Params().MaxLayerSize = 50;
  Params().MaxPointCount = 2;
  struct Case {
    layers::TBLLayerKind Kind;
    std::string Tag;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {layers::bllkShape, "<rect width=\"50\" height=\"50\"/>", ""},
      {layers::bllkShape, "<rect width=\"51\" height=\"5\"/>", "Layer exceeds maximum size"},
      {layers::bllkShape, "<circle r=\"26\"/>", "Layer exceeds maximum size"},
      {layers::bllkShape, "<rect width=\"30\" height=\"30\" transform=\"scale(2)\"/>", "Layer exceeds maximum size"},
      // A line is measured by its length, not its box.
      {layers::bllkLine, "<line x1=\"0\" y1=\"0\" x2=\"30\" y2=\"40\" stroke=\"red\"/>", ""},
      {layers::bllkLine, "<line x1=\"0\" y1=\"0\" x2=\"40\" y2=\"40\" stroke=\"red\"/>", "Layer exceeds maximum size"},
      {layers::bllkPolyline, "<polyline points=\"0,0 10,0 10,10 0,10\"/>", ""},
      {layers::bllkPolyline, "<polyline points=\"0,0 10,0 10,10 0,10 5,5\"/>", "Point count exceeded"},
      {layers::bllkPolyline, "<polyline points=\"0,0 60,0\"/>", "Layer exceeds maximum size"},
      {layers::bllkPolyline, "<path d=\"M0 0 L60 0\"/>", "Layer exceeds maximum size"},
      {layers::bllkText, "<text x=\"0\" y=\"0\" font-size=\"200px\">Wide</text>", "Layer exceeds maximum size"},
      // Small layers placed beyond any canvas fail too, rather than being
      // clamped or left as they were.
      {layers::bllkShape, "<rect x=\"2e9\" width=\"4\" height=\"4\"/>", "Layer exceeds maximum size"},
      {layers::bllkLine, "<line x1=\"3e9\" x2=\"3e9\" y2=\"9\" stroke=\"red\"/>", "Layer exceeds maximum size"},
      {layers::bllkPolyline, "<polyline points=\"2e9,0 2e9,5\"/>", "Layer exceeds maximum size"},
      {layers::bllkPolyline, "<path d=\"M0 -2e9 l0 5\"/>", "Layer exceeds maximum size"},
      {layers::bllkText, "<text x=\"-5e9\" y=\"30\">Hi</text>", "Layer exceeds maximum size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tag);
    auto layer = Make(c.Kind);
    EXPECT_EQ(ErrorOf([&] { layer->SetAsSVG(c.Tag); }), c.Error);
  }
  // A path of three points passes neither limit of two.
  TBLPolylineLayer path;
  // The message is left open; what counts is that the path is refused.
  EXPECT_NE(ErrorOf([&] { path.SetAsSVG("<path d=\"M0 0 L5 0 L5 5\"/>"); }), "");
}

// ---- Readers

TEST_F(SvgLayers, ShapesReadTheirBoundsStylesAndTurn) {
  TBLShapeLayer s;
  s.SetAsSVG("<circle cx=\"50\" cy=\"40\" r=\"10\" fill=\"#00ff00\" stroke=\"blue\" stroke-width=\"2.6\" "
             "opacity=\"0.25\"/>");
  // A circle has no shape of its own and becomes an ellipse with equal sides. Its box follows from
  // centre and radius: 50 - 10 = 40, 40 - 10 = 30, and 20 each way.
  EXPECT_EQ(s.Shape(), blsEllipse);
  EXPECT_EQ(s.PosX(), 40);
  EXPECT_EQ(s.PosY(), 30);
  EXPECT_EQ(s.Width(), 20);
  EXPECT_EQ(s.Height(), 20);
  EXPECT_EQ(s.FillColor(), 0x00FF00u);
  EXPECT_EQ(s.BorderColor(), 0xFF0000u);
  // The border width is a whole number, so 2.6 is rounded to 3, not cut to 2.
  EXPECT_EQ(s.BorderWidth(), 3);
  EXPECT_DOUBLE_EQ(s.Opacity(), 0.25);

  // Without ResetDefaults what the tag leaves out stays as it was.
  s.SetAsSVG("<rect x=\"1\" y=\"2\" width=\"30\" height=\"20\" rx=\"5\" transform=\"rotate(30 16 12)\"/>");
  // The rx attribute is what makes the rectangle a round one.
  EXPECT_EQ(s.Shape(), blsRoundRect);
  EXPECT_EQ(s.FillColor(), 0x00FF00u);
  EXPECT_EQ(s.BorderWidth(), 3);
  EXPECT_DOUBLE_EQ(s.Opacity(), 0.25);
  // SVG counts clockwise and the layer counterclockwise, so the sign flips. The turn is about
  // (16,12), the centre of this box, so width and height stay those of the unturned rectangle.
  EXPECT_DOUBLE_EQ(s.Rotate(), -30);
  EXPECT_EQ(s.Width(), 30);
  EXPECT_EQ(s.Height(), 20);

  // The parser's road: defaults reset, title and link taken when given.
  s.SetName("kept");
  // With the reset, a fill that is not given becomes SVG's own default, black, and the opacity
  // returns to 1, instead of keeping the values from above. The factors 2 and 2 turn the ellipse
  // of 20 by 10 into 40 by 20. The record has no title, so the name survives.
  ReadLayerFromSVGTag(s, Record(blstEllipse, "<ellipse cx=\"10\" cy=\"10\" rx=\"10\" ry=\"5\"/>"), nullptr, true, 2, 2);
  EXPECT_EQ(s.Name(), "kept");
  EXPECT_EQ(s.FillColor(), 0u);
  EXPECT_DOUBLE_EQ(s.Opacity(), 1);
  EXPECT_EQ(s.Width(), 40);
  EXPECT_EQ(s.Height(), 20);
  ReadLayerFromSVGTag(s, Record(blstEllipse, "<ellipse rx=\"10\" ry=\"5\"/>", "Title", "http://x.example/"), nullptr,
                      true, 1, 1);
  // Reading puts the title in the name, whereas writing takes the title from the hint and uses the
  // name as id. Name and hint therefore do not come back through a record as they went out.
  EXPECT_EQ(s.Name(), "Title");
  EXPECT_EQ(s.URL(), "http://x.example/");
}

TEST_F(SvgLayers, ImageLayersAlwaysTakeTitleAndLink) {
  TBLImageLayer image;
  FillPicture(image.Bitmap());
  const std::string svg = image.AsSVG();
  TBLImageLayer back;
  back.SetName("n");
  back.SetURL("http://old.example/");
  ReadLayerFromSVGTag(back, Record(blstImage, svg), nullptr, true, 1, 1);
  // An empty title clears the name here. The shape reader in the test above keeps the old name in
  // the same case, so the two must not be merged without care.
  EXPECT_EQ(back.Name(), "");
  EXPECT_EQ(back.URL(), "");
  ReadLayerFromSVGTag(back, Record(blstImage, svg, "T", "http://new.example/"), nullptr, true, 1, 1);
  EXPECT_EQ(back.Name(), "T");
  EXPECT_EQ(back.URL(), "http://new.example/");
  // The read picture still has its 4 by 3 pixels.
  ASSERT_EQ(back.Bitmap().Width(), 4);
  ASSERT_EQ(back.Bitmap().Height(), 3);
}

TEST_F(SvgLayers, TextReadsFontPositionAndTurnFromTheTag) {
  TBLTextLayer t;
  t.Font().SetName("Liberation Serif");
  t.Font().SetSize(20);
  // The tag names no font, so the layer's family and size stay, while the fill sets the font
  // colour. With "text-before-edge" the y is the top of the text and can be taken as PosY
  // directly; the entity is decoded into a plain ampersand.
  t.SetAsSVG("<text x=\"5\" y=\"40\" fill=\"#FF0000\" dominant-baseline=\"text-before-edge\">Hi &amp; bye</text>");
  EXPECT_EQ(t.Text(), "Hi & bye");
  EXPECT_EQ(t.Font().Name(), "Liberation Serif");
  EXPECT_EQ(t.Font().Size(), 20);
  EXPECT_EQ(t.Font().Color(), 0x0000FFu);
  EXPECT_EQ(t.PosX(), 5);
  EXPECT_EQ(t.PosY(), 40);
  // Exact sizes depend on the installed font, so these are lower bounds.
  EXPECT_GT(t.Width(), 20);
  EXPECT_GT(t.Height(), 10);

  t.SetAsSVG("<text x=\"5\" y=\"40\" font-family=\"'Liberation Mono', monospace\" font-size=\"16px\" "
             "font-weight=\"bold\" font-style=\"italic\" dominant-baseline=\"text-before-edge\" "
             "transform=\"rotate(-90 5 40)\">X</text>");
  // The first family of the list is taken, without its quotes.
  EXPECT_EQ(t.Font().Name(), "Liberation Mono");
  // The font size is held in points: 16 px * 72 / 96 = 12.
  EXPECT_EQ(t.Font().Size(), 12);
  EXPECT_TRUE(t.Font().Style().Contains(vcl::fsBold));
  EXPECT_TRUE(t.Font().Style().Contains(vcl::fsItalic));
  EXPECT_DOUBLE_EQ(t.Rotate(), 90);
}

TEST_F(SvgLayers, TwoPointPolylineIsAtLeastThreeEachWay) {
  TBLPolylineLayer p;
  // A turn from earlier use, there to show that the read clears it; kept, it would turn points
  // that already hold their final place.
  p.SetRotate(45);
  p.SetAsSVG("<polyline points=\"10,10 20,10\" stroke=\"red\" stroke-width=\"2\" fill=\"none\"/>");
  EXPECT_EQ(p.PointCount(), 2);
  // The line is horizontal, so its points span no height at all; the layer still gets at least 3
  // each way.
  EXPECT_GE(p.Width(), 3);
  EXPECT_GE(p.Height(), 3);
  EXPECT_FALSE(p.PolylineClosed());
  EXPECT_EQ(p.BorderColor(), 0x0000FFu);
  EXPECT_EQ(p.BorderWidth(), 2);
  EXPECT_EQ(p.FillColor(), vcl::clNone);
  // The transforms are in the points: no turn is left over.
  EXPECT_DOUBLE_EQ(p.Rotate(), 0);
  p.SetAsSVG("<polygon points=\"0,0 10,0 10,10\" transform=\"translate(5 6)\"/>");
  EXPECT_TRUE(p.PolylineClosed());
  // The shift (5,6) is added to the third point (10,10), giving (15,16).
  EXPECT_EQ(p.Points()[2], TDPoint(15, 16));
}

// ---- Round trips

TEST_F(SvgLayers, LayersReadBackWhatTheyWrite) {
  {
    SCOPED_TRACE("shapes");
    // Each shape is written by one layer and read by a new one, so a value that matches has come
    // through the text. The even size 40 by 22 gives the ellipse whole radii of 20 and 11, and the
    // negative x shows that a position left of the view is kept.
    for (TBLShape shape : {blsRectangle, blsRoundRect, blsEllipse}) {
      TBLShapeLayer a;
      a.SetShape(shape);
      a.SetPosX(-7), a.SetPosY(12), a.SetWidth(40), a.SetHeight(22);
      // Colours whose three bytes differ would expose an exchange of red and blue, which a grey or
      // a green would hide.
      a.SetFillColor(0x123456), a.SetBorderColor(0x654321), a.SetBorderWidth(3), a.SetOpacity(0.75);
      TBLShapeLayer b;
      b.SetAsSVG(a.AsSVG());
      EXPECT_EQ(b.Shape(), shape);
      EXPECT_EQ(b.PosX(), -7);
      EXPECT_EQ(b.PosY(), 12);
      EXPECT_EQ(b.Width(), 40);
      EXPECT_EQ(b.Height(), 22);
      EXPECT_EQ(b.FillColor(), 0x123456u);
      EXPECT_EQ(b.BorderColor(), 0x654321u);
      EXPECT_EQ(b.BorderWidth(), 3);
      EXPECT_DOUBLE_EQ(b.Opacity(), 0.75);
    }
  }
  {
    SCOPED_TRACE("line");
    TBLLineLayer a;
    a.SetPoints({3, 4}, {80, 50});
    a.SetLineColor(0x00AA00), a.SetLineWidth(4), a.SetOpacity(0.5);
    // The arrow makes the output two elements, a line and the arrow's own. SetAsSVG takes up the
    // first, so the line's values are compared and the end shape is not.
    a.SetEndShape(blesArrow);
    TBLLineLayer b;
    b.SetAsSVG(a.AsSVG());
    EXPECT_EQ(b.StartPoint(), TDPoint(3, 4));
    EXPECT_EQ(b.EndPoint(), TDPoint(80, 50));
    EXPECT_EQ(b.LineColor(), 0x00AA00u);
    EXPECT_EQ(b.LineWidth(), 4);
    EXPECT_DOUBLE_EQ(b.Opacity(), 0.5);
  }
  {
    SCOPED_TRACE("polylines and paths");
    TBLPolylineLayer a;
    a.SetPoints({{0, 0}, {30, 5}, {12, 40}});
    a.SetPolylineClosed(true), a.SetFillColor(0xABCDEF), a.SetBorderWidth(2);
    TBLPolylineLayer b;
    b.SetAsSVG(a.AsSVG());
    EXPECT_EQ(b.Points(), a.Points());
    EXPECT_TRUE(b.PolylineClosed());
    EXPECT_EQ(b.FillColor(), 0xABCDEFu);
    EXPECT_EQ(b.BorderWidth(), 2);

    // A turned layer reads back as its points drawn, unturned.
    a.SetRotate(90);
    b.SetAsSVG(a.AsSVG());
    // The turned points serve as the expected place. Half a unit of tolerance allows for
    // coordinates written as rounded whole numbers.
    const TBLDPointArray turned = a.TurnedPoints(nullptr);
    // Both vectors are indexed up to 2 below, so a wrong count has to stop the test here.
    ASSERT_EQ(b.PointCount(), 3);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(b.Points()[i].X, turned[i].X, 0.5);
      EXPECT_NEAR(b.Points()[i].Y, turned[i].Y, 0.5);
    }

    // A path with formats is compared through its text: writing the layer read back must repeat
    // the first text exactly, which covers actions, controls and the closing mark at once.
    TBLPointFormatArray f(4);
    f[0].Action = blpaMoveTo;
    f[1].Action = blpaBezierCurveTo;
    f[1].CurveX1 = 10, f[1].CurveY1 = -10, f[1].CurveX2 = 20, f[1].CurveY2 = -10;
    f[2].Action = blpaLineTo;
    f[3].Action = blpaLineTo;
    f[3].ClosePath = true;
    TBLPolylineLayer path;
    path.SetPoints({{0, 0}, {30, 0}, {30, 20}, {0, 20}}, f);
    TBLPolylineLayer back;
    back.SetAsSVG(path.AsSVG());
    EXPECT_EQ(back.AsSVG(), path.AsSVG());
  }
  {
    SCOPED_TRACE("picture");
    TBLImageLayer a;
    FillPicture(a.Bitmap());
    // The layer is twice the size of its bitmap. The two sizes travel apart, one in the attributes
    // and one in the PNG, and both are checked.
    a.SetPosX(9), a.SetPosY(-3), a.SetWidth(8), a.SetHeight(6), a.SetOpacity(0.5);
    TBLImageLayer b;
    b.SetAsSVG(a.AsSVG());
    // The opacity written after the data address is read back.
    EXPECT_DOUBLE_EQ(b.Opacity(), 0.5);
    EXPECT_EQ(b.PosX(), 9);
    EXPECT_EQ(b.PosY(), -3);
    EXPECT_EQ(b.Width(), 8);
    EXPECT_EQ(b.Height(), 6);
    ASSERT_EQ(b.Bitmap().Width(), 4);
    ASSERT_EQ(b.Bitmap().Height(), 3);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        // PNG is lossless, so the pixels have to be equal and not just close.
        const TRGB p = b.Bitmap().GetPixels(x, y), q = a.Bitmap().GetPixels(x, y);
        EXPECT_TRUE(p.r == q.r && p.g == q.g && p.b == q.b) << x << "," << y;
      }
  }
  {
    SCOPED_TRACE("text");
    TBLTextLayer a;
    a.SetPosX(11), a.SetPosY(13);
    a.SetText("Caf\xC3\xA9 & \xE2\x82\xAC");
    a.Font().SetName("Liberation Sans");
    a.Font().SetSize(14);
    a.Font().SetColor(0x3366CC);
    a.Font().SetStyle(vcl::TFontStyles{vcl::fsBold});
    a.SizeToText();
    // The measured size is kept before the widening. The reader fits the layer to its text, so it
    // returns to w and h, not to w + 100.
    const int32_t w = a.Width(), h = a.Height();
    // Room to spare: a text that wraps goes out as one element per line.
    a.SetWidth(w + 100);
    TBLTextLayer b;
    b.SetAsSVG(a.AsSVG());
    EXPECT_EQ(b.Text(), a.Text());
    EXPECT_EQ(b.PosX(), 11);
    EXPECT_EQ(b.PosY(), 13);
    EXPECT_EQ(b.Font().Name(), "Liberation Sans");
    EXPECT_EQ(b.Font().Size(), 14);
    EXPECT_EQ(b.Font().Color(), 0x3366CCu);
    EXPECT_TRUE(b.Font().Style().Contains(vcl::fsBold));
    EXPECT_EQ(b.Width(), w);
    EXPECT_EQ(b.Height(), h);
  }
}

// The default road of the document writer writes layers through the
// installed forms.
TEST_F(SvgLayers, DocumentWriterUsesTheLayerForms) {
  LayerView view;
  auto background = std::make_unique<TBLImageLayer>();
  background->Bitmap().Allocate(50, 40, bl24RGB, 0xFFFFFF, 255);
  view.List.Add(std::move(background));
  auto shape = std::make_unique<TBLShapeLayer>();
  shape->SetPosX(5), shape->SetPosY(6), shape->SetWidth(10), shape->SetHeight(12);
  // Taken before the move, after which shape no longer owns a layer.
  const std::string shapeSVG = shape->AsSVG();
  view.List.Add(std::move(shape));
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  vcl::TMemoryStream stream;
  WriteSVGStream("", &stream, &view, nullptr, 8, "", progress);
  ASSERT_FALSE(aborting);
  const std::string text(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  EXPECT_NE(text.find("<rect x=\"0px\" y=\"0px\" width=\"50px\" height=\"40px\""), std::string::npos) << text;
  // The shape is the last layer, so its own text must stand directly before the closing tag,
  // unchanged. This ties the document writer to what AsSVG gives.
  EXPECT_NE(text.find(shapeSVG + "\r\n</svg>"), std::string::npos) << text;
}


TEST_F(SvgLayers, ViewDocumentsAreWellFormed) {
  LayerView view;
  FillView(view);
  testsupport::ScratchFolder dir("svg-layers");
  const std::string file = dir.File("view.svg");
  {
    // The inner block destroys the stream at its end, so the file is closed before xmllint opens
    // it.
    vcl::TFileStream out(file, vcl::fmCreate);
    const std::string text = WriteView(view);
    out.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
  // With --noout xmllint prints nothing for a well-formed file, so any output is a complaint and
  // appears in the failure.
  EXPECT_EQ(testsupport::RunTool("xmllint --noout '" + file + "'", true), "");
}


TEST_F(SvgLayers, AViewWrittenAndReadBackInViewModeHasTheSameLayers) {
  LayerView source;
  auto back = std::make_unique<TBLImageLayer>();
  FillPicture(back->Bitmap());
  // The bitmap has 4 by 3 pixels, while the layer fills the document. The size expected of the
  // destination below comes from this layer.
  back->SetWidth(200), back->SetHeight(150);
  source.List.Add(std::move(back));
  // Even sizes: an ellipse goes out with whole-pixel radii.
  for (TBLShape kind : {blsRectangle, blsEllipse, blsRoundRect}) {
    auto shape = std::make_unique<TBLShapeLayer>();
    shape->SetShape(kind);
    shape->SetPosX(10 + 40 * kind % 150), shape->SetPosY(12), shape->SetWidth(36), shape->SetHeight(26);
    // Adding the shape's number gives each of the three its own fill, so layers that changed
    // places would not compare equal.
    shape->SetFillColor(0x00CC00 + kind), shape->SetBorderColor(0x0000CC), shape->SetBorderWidth(3);
    shape->SetOpacity(0.5);
    source.List.Add(std::move(shape));
  }
  auto line = std::make_unique<TBLLineLayer>();
  line->SetPoints({20, 100}, {120, 80});
  line->SetLineColor(0xCC0000), line->SetLineWidth(2);
  source.List.Add(std::move(line));
  auto polyline = std::make_unique<TBLPolylineLayer>();
  polyline->SetPoints({{100, 50}, {140, 60}, {120, 90}});
  polyline->SetPolylineClosed(true), polyline->SetFillColor(0x00FFFF), polyline->SetBorderWidth(2);
  source.List.Add(std::move(polyline));
  auto path = std::make_unique<TBLPolylineLayer>();
  TBLPointFormatArray f(3);
  f[0].Action = blpaMoveTo;
  f[1].Action = blpaBezierCurveTo;
  f[1].CurveX1 = 160, f[1].CurveY1 = 0, f[1].CurveX2 = 190, f[1].CurveY2 = 0;
  f[2].Action = blpaLineTo;
  path->SetPoints({{150, 10}, {190, 40}, {150, 40}}, f);
  path->SetBorderColor(0x808080);
  source.List.Add(std::move(path));
  auto picture = std::make_unique<TBLImageLayer>();
  FillPicture(picture->Bitmap());
  picture->SetPosX(150), picture->SetPosY(100), picture->SetWidth(40), picture->SetHeight(30);
  source.List.Add(std::move(picture));
  auto text = std::make_unique<TBLTextLayer>();
  text->SetPosX(80), text->SetPosY(110);
  text->SetText("Tolvane");
  text->Font().SetName("Liberation Sans");
  text->Font().SetSize(12);
  text->Font().SetColor(0x804020);
  text->SizeToText();
  // Kept apart because the layer is widened next; the text read back is compared with this
  // measured width.
  const int32_t textWidth = text->Width();
  // Room to spare, so that the text goes out as one element.
  text->SetWidth(textWidth + 40);
  source.List.Add(std::move(text));

  const std::string document = WriteView(source);
  LayerView dest;
  // The destination starts with one picture, so the layers read from the document begin at index 1
  // and source layer i is compared with destination layer i + 1.
  auto placeholder = std::make_unique<TBLImageLayer>();
  placeholder->Bitmap().Allocate(1, 1, bl24RGB, 0, 255);
  dest.List.Add(std::move(placeholder));
  TBLSVGParser parser;
  // ParseSVG returns the number of layers it added. Both counts are asserted because the loop
  // below indexes by them, and a failure prints the document.
  ASSERT_EQ(parser.ParseSVG(document, &dest, false, false), source.List.Count()) << document;
  ASSERT_EQ(dest.List.Count(), source.List.Count() + 1);
  // The view's own bitmap took the document's size.
  EXPECT_EQ(dest.List.ImageLayer(0)->Bitmap().Width(), 200);
  EXPECT_EQ(dest.List.ImageLayer(0)->Bitmap().Height(), 150);

  for (int32_t i = 0; i < source.List.Count(); ++i) {
    const TBLLayer& a = source.List.Items(i);
    const TBLLayer& b = dest.List.Items(i + 1);
    SCOPED_TRACE("layer " + std::to_string(i));
    // The kind is asserted before the casts below: a static_cast to the wrong layer class would be
    // undefined behaviour.
    ASSERT_EQ(b.Kind(), a.Kind());
    EXPECT_EQ(b.PosX(), a.PosX());
    EXPECT_EQ(b.PosY(), a.PosY());
    // A text layer is read at the size of its text.
    EXPECT_EQ(b.Width(), a.Kind() == layers::bllkText ? textWidth : a.Width());
    EXPECT_EQ(b.Height(), a.Height());
    // Opacity is written as a short decimal, so it is compared with a tolerance.
    EXPECT_NEAR(b.Opacity(), a.Opacity(), 0.01);
    switch (a.Kind()) {
      case layers::bllkShape: {
        const auto& x = static_cast<const TBLShapeLayer&>(a);
        const auto& y = static_cast<const TBLShapeLayer&>(b);
        EXPECT_EQ(y.Shape(), x.Shape());
        EXPECT_EQ(y.FillColor(), x.FillColor());
        EXPECT_EQ(y.BorderColor(), x.BorderColor());
        EXPECT_EQ(y.BorderWidth(), x.BorderWidth());
        break;
      }
      case layers::bllkLine: {
        const auto& x = static_cast<const TBLLineLayer&>(a);
        const auto& y = static_cast<const TBLLineLayer&>(b);
        EXPECT_EQ(y.StartPoint(), x.StartPoint());
        EXPECT_EQ(y.EndPoint(), x.EndPoint());
        EXPECT_EQ(y.LineColor(), x.LineColor());
        EXPECT_EQ(y.LineWidth(), x.LineWidth());
        break;
      }
      case layers::bllkPolyline: {
        const auto& x = static_cast<const TBLPolylineLayer&>(a);
        const auto& y = static_cast<const TBLPolylineLayer&>(b);
        EXPECT_EQ(y.Points(), x.Points());
        // Tells a path from a plain polyline; both are layers of this kind, and the points alone
        // would not show that the curve was lost.
        EXPECT_EQ(y.HasPointFormats(), x.HasPointFormats());
        EXPECT_EQ(y.PolylineClosed(), x.PolylineClosed());
        EXPECT_EQ(y.FillColor(), x.FillColor());
        EXPECT_EQ(y.BorderColor(), x.BorderColor());
        EXPECT_EQ(y.BorderWidth(), x.BorderWidth());
        break;
      }
      case layers::bllkImage: {
        const auto& y = static_cast<const TBLImageLayer&>(b);
        // Both pictures of the source have 4 by 3 pixels. Their colours are not compared here;
        // LayersReadBackWhatTheyWrite does that.
        EXPECT_EQ(y.Bitmap().Width(), 4);
        EXPECT_EQ(y.Bitmap().Height(), 3);
        break;
      }
      case layers::bllkText: {
        const auto& x = static_cast<const TBLTextLayer&>(a);
        const auto& y = static_cast<const TBLTextLayer&>(b);
        EXPECT_EQ(y.Text(), x.Text());
        EXPECT_EQ(y.Font().Name(), x.Font().Name());
        EXPECT_EQ(y.Font().Size(), x.Font().Size());
        EXPECT_EQ(y.Font().Color(), x.Font().Color());
        break;
      }
      default: break;
    }
  }
}

TEST_F(SvgLayers, ViewModeMakesALayerPerElementOfACompoundKind) {
  // A line's end shapes and an angle's legs and label come back as layers
  // of their own kinds; a uniform picture as a rectangle.
  LayerView source;
  FillView(source);
  const std::string document = WriteView(source);
  LayerView dest;
  auto placeholder = std::make_unique<TBLImageLayer>();
  placeholder->Bitmap().Allocate(1, 1, bl24RGB, 0, 255);
  dest.List.Add(std::move(placeholder));
  TBLSVGParser parser;
  const int32_t added = parser.ParseSVG(document, &dest, false, false);
  std::vector<layers::TBLLayerKind> kinds;
  // Starts at 1 to pass over the placeholder, so that the size equals the number of layers added.
  for (int32_t i = 1; i < dest.List.Count(); ++i) kinds.push_back(dest.List.Items(i).Kind());
  EXPECT_EQ(added, static_cast<int32_t>(kinds.size()));
  using namespace layers;
  // Eight layers come back as twelve. The white background returns as a shape, and the line as a
  // line, a shape for its dot and a polyline for its arrow. The angle gives two lines and a text;
  // the picture, ellipse, polyline, path and text give one layer each.
  EXPECT_EQ(kinds, (std::vector<TBLLayerKind>{bllkShape, bllkImage, bllkShape, bllkLine, bllkShape, bllkPolyline,
                                               bllkPolyline, bllkPolyline, bllkLine, bllkLine, bllkText, bllkText}));
}


TEST_F(SvgLayers, ViewModeHandsGroupsClassesScaleAndFailuresToTheReaders) {
  // The limit lies between the sizes in the document: 300 doubled by the view box scale exceeds
  // 500, whereas 300 on its own would pass. The refusal thus also shows that the scale is applied
  // before the check.
  Params().MaxLayerSize = 500;
  const std::string document =
      "<svg width=\"200\" height=\"200\" viewBox=\"0 0 100 100\" xmlns=\"http://www.w3.org/2000/svg\">"
      "<style>.red{fill:#ff0000}</style>"
      "<g fill=\"#00ff00\" transform=\"translate(10,20)\"><rect width=\"5\" height=\"6\"><title>T</title></rect></g>"
      "<a href=\"http://x.example/\"><rect class=\"red\" x=\"1\" y=\"2\" width=\"3\" height=\"4\"/></a>"
      "<rect width=\"300\" height=\"4\"/>"
      "<line x1=\"0\" y1=\"0\" x2=\"10\" y2=\"0\" stroke=\"blue\"/>"
      "</svg>";
  LayerView dest;
  auto placeholder = std::make_unique<TBLImageLayer>();
  placeholder->Bitmap().Allocate(1, 1, bl24RGB, 0, 255);
  dest.List.Add(std::move(placeholder));
  TBLSVGParser parser;
  // The style element lies outside defs.
  parser.SetProcessDefines(true);
  // The 600 pixel wide rectangle fails its size check and is left out.
  ASSERT_EQ(parser.ParseSVG(document, &dest, false, false), 3);
  // Three layers and the placeholder. The refused rectangle leaves no gap, so the line after it
  // stands at index 3.
  ASSERT_EQ(dest.List.Count(), 4);
  const auto& grouped = static_cast<const TBLShapeLayer&>(dest.List.Items(1));
  // The rectangle has no fill of its own and takes that of the group.
  EXPECT_EQ(grouped.FillColor(), 0x00FF00u);
  // A view box of 100 shown at 200 doubles everything: the group's shift (10,20) becomes (20,40),
  // and the size 5 by 6 becomes 10 by 12.
  EXPECT_EQ(grouped.PosX(), 20);
  EXPECT_EQ(grouped.PosY(), 40);
  EXPECT_EQ(grouped.Width(), 10);
  EXPECT_EQ(grouped.Height(), 12);
  // A new layer has no name to keep: the title becomes it.
  EXPECT_EQ(grouped.Name(), "T");
  const auto& classed = static_cast<const TBLShapeLayer&>(dest.List.Items(2));
  // The class rule gives #ff0000, held as 0x0000FF with red in the low byte. The green of the
  // group before it must not carry over, as that group is already closed.
  EXPECT_EQ(classed.FillColor(), 0x0000FFu);
  EXPECT_EQ(classed.URL(), "http://x.example/");
  EXPECT_EQ(classed.PosX(), 2);
  ASSERT_EQ(dest.List.Items(3).Kind(), layers::bllkLine);
  const auto& line = static_cast<const TBLLineLayer&>(dest.List.Items(3));
  // The scale reaches lines too: the end at x = 10 lands at 20.
  EXPECT_EQ(line.EndPoint(), TDPoint(20, 0));
  EXPECT_EQ(line.LineColor(), 0xFF0000u);
}

}  // namespace
