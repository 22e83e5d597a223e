// View layers drawn onto PDF pages: where each kind lands (pixels x 72/110
// plus the margins), which operations it uses, and what poppler renders
// from a saved page of layers.
#include "formats/vector/pdf_layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/vector/pdf_builder.h"
#include "foundation/geometry.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "layers/layers.h"
#include "platform/graphics/colors.h"
#include "tests/support/scratch_folder.h"

using namespace bl;
using layers::TBLAngleLayer;
using layers::TBLImageLayer;
using layers::TBLLayer;
using layers::TBLLayerList;
using layers::TBLLineLayer;
using layers::TBLPolylineLayer;
using layers::TBLShapeLayer;
using layers::TBLTextLayer;

namespace {

int Count(const std::string& Text, const std::string& Needle) {
  int n = 0;
  for (size_t at = Text.find(Needle); at != std::string::npos; at = Text.find(Needle, at + 1)) ++n;
  return n;
}

// The (x, y) of every "1. 0. 0. 1. x y cm" translation, in order.
std::vector<std::pair<double, double>> Translations(const std::string& Content) {
  std::vector<std::pair<double, double>> out;
  const std::string key = "\n1. 0. 0. 1. ";
  for (size_t at = Content.find(key); at != std::string::npos; at = Content.find(key, at + 1)) {
    double x = 0, y = 0;
    if (std::sscanf(Content.c_str() + at + key.size(), "%lf %lf cm", &x, &y) == 2) out.emplace_back(x, y);
  }
  return out;
}

std::unique_ptr<TBLImageLayer> SolidImageLayer(int32_t X, int32_t Y, int32_t W, int32_t H, TColor Color) {
  auto layer = std::make_unique<TBLImageLayer>();
  layer->Bitmap().Allocate(W, H, bl24RGB, Color, 255);
  layer->SetPosX(X);
  layer->SetPosY(Y);
  return layer;
}

class PdfLayers : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override {
    builder.reset();
    FreeGlobalSettings();
  }

  // A fresh 400 x 300 point page with Layer drawn on it; answers the page's
  // content.
  std::string Draw(const TBLLayer& Layer, int32_t HorzMargin = 0, int32_t VertMargin = 0) {
    builder = std::make_unique<TBLPDFBuilder>();
    builder->AddPage(400, 300);
    AddLayerToPDF(*builder, Layer, HorzMargin, VertMargin);
    const std::vector<uint8_t>& data = builder->ContentStream(0).Data();
    return std::string(data.begin(), data.end());
  }

  std::unique_ptr<TBLPDFBuilder> builder;
};

// ---- Placement and the operations of each kind

TEST_F(PdfLayers, ImageLayerLandsAtItsPixelsInPointsAfterTheMargins) {
  // 110 pixels make 72 points; the image turns about its centre.
  struct Case {
    int32_t HorzMargin, VertMargin;
    double Rotate;
    std::string Centre, Turn;
  };
  const Case cases[] = {
      {0, 0, 0, "\n1. 0. 0. 1. 108.00 246.00 cm", ""},
      {11, 22, 0, "\n1. 0. 0. 1. 115.20 231.60 cm", ""},
      {0, 0, 90, "\n1. 0. 0. 1. 108.00 246.00 cm", "\n0.00 1.00 -1.00 0.00 0 0 cm"},
  };
  for (const Case& c : cases) {
    auto layer = SolidImageLayer(110, 55, 50, 20, vcl::clRed);
    layer->SetWidth(110);
    layer->SetHeight(55);
    layer->SetRotate(c.Rotate);
    const std::string content = Draw(*layer, c.HorzMargin, c.VertMargin);
    SCOPED_TRACE(c.Centre);
    EXPECT_NE(content.find(c.Centre), std::string::npos) << content;
    EXPECT_NE(content.find("\n72.00 0. 0. 36.00 0. 0. cm"), std::string::npos) << content;
    if (!c.Turn.empty()) {
      EXPECT_NE(content.find(c.Turn), std::string::npos) << content;
    }
    EXPECT_EQ(Count(content, " Do"), 1);
    ASSERT_EQ(builder->Images().size(), 1u);
    // The picture goes in at its own pixel size, losslessly.
    auto& dict = builder->Images()[0]->Dict();
    auto* width = dynamic_cast<TBLPDFIntegerObject*>(dict.Find("Width"));
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->Value, 50);
    auto* filter = dynamic_cast<TBLPDFNameObject*>(dict.Find("Filter"));
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->Value, "LZWDecode");
  }
}

TEST_F(PdfLayers, ImageLayerKeepsItsTransparencyAndItsOwnPicture) {
  // A bl32RGB picture with its alpha in the fourth bytes: the page gets a
  // soft mask, the layer keeps its picture as it was.
  TBLImageLayer layer;
  layer.Bitmap().Allocate(4, 2, bl32RGB, vcl::clBlue, 255);
  layer.Bitmap().SetAlphaLocation(iaRGBA);
  static_cast<uint8_t*>(layer.Bitmap().GetScanline(1))[3 * 4 + 3] = 0;
  layer.SetOpacity(0.5);
  const std::string content = Draw(layer);
  EXPECT_EQ(builder->Images().size(), 2u);
  EXPECT_NE(content.find("/lm1 Do"), std::string::npos) << content;
  EXPECT_NE(content.find("/GSF127 gs"), std::string::npos) << content;
  EXPECT_EQ(layer.Bitmap().PixelFormat(), bl32RGB);
  EXPECT_EQ(static_cast<uint8_t*>(layer.Bitmap().GetScanline(1))[3 * 4 + 3], 0);

  // A grey picture with an alpha channel of its own goes in as colour and
  // keeps its mask.
  TBLImageLayer grey;
  grey.Bitmap().Allocate(4, 2, bl8g, 128, 255);
  grey.Bitmap().AlphaChannel()->Fill(0);
  Draw(grey);
  ASSERT_EQ(builder->Images().size(), 2u);
  auto* space = dynamic_cast<TBLPDFNameObject*>(builder->Images()[1]->Dict().Find("ColorSpace"));
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->Value, "DeviceRGB");
  EXPECT_EQ(grey.Bitmap().PixelFormat(), bl8g);

  // A bilevel picture stays bilevel.
  TBLImageLayer bilevel;
  bilevel.Bitmap().Allocate(16, 2, bl1g, 1, 255);
  Draw(bilevel);
  ASSERT_EQ(builder->Images().size(), 1u);
  auto* bits = dynamic_cast<TBLPDFIntegerObject*>(builder->Images()[0]->Dict().Find("BitsPerComponent"));
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(bits->Value, 1);
}

TEST_F(PdfLayers, ShapeLayersDrawTheirOutlineFillAndBorder) {
  TBLShapeLayer rect;
  rect.SetPosX(110), rect.SetPosY(55), rect.SetWidth(110), rect.SetHeight(55);
  rect.SetFillColor(vcl::clRed);
  rect.SetBorderWidth(2);
  std::string content = Draw(rect);
  // The four corners, the red fill, the border 2 px = 1.31 pt, filled and stroked.
  for (const char* corner : {"72.00 264.00", "144.00 264.00", "144.00 228.00", "72.00 228.00"})
    EXPECT_NE(content.find(corner), std::string::npos) << corner << content;
  EXPECT_NE(content.find("\n1.00 0.00 0.00 rg"), std::string::npos) << content;
  EXPECT_NE(content.find("\n1.31 w"), std::string::npos) << content;
  EXPECT_NE(content.find("\nB\nQ"), std::string::npos) << content;

  // Without a fill it is only stroked.
  rect.SetFillColor(vcl::clNone);
  content = Draw(rect);
  EXPECT_EQ(content.find("\nB\nQ"), std::string::npos) << content;
  EXPECT_NE(content.find("\nS\nQ"), std::string::npos) << content;

  // An upright ellipse is four curves; turned, it is its outline.
  TBLShapeLayer ellipse;
  ellipse.SetShape(blsEllipse);
  ellipse.SetWidth(110), ellipse.SetHeight(55);
  content = Draw(ellipse);
  EXPECT_EQ(Count(content, " c\n"), 4) << content;
  ellipse.SetRotate(30);
  content = Draw(ellipse);
  EXPECT_EQ(Count(content, " c\n"), 0) << content;
  EXPECT_GT(Count(content, " l "), 16) << content;
  EXPECT_NE(content.find("\nh"), std::string::npos) << content;
}

TEST_F(PdfLayers, LineLayersDrawTheLineItsEndShapesAndItsLabel) {
  TBLLineLayer line;
  line.SetPoints(TDPoint(0, 110), TDPoint(220, 110));
  line.SetLineColor(vcl::clLime);
  line.SetLineWidth(3);
  std::string content = Draw(line);
  EXPECT_EQ(Count(content, "\nq"), 1) << content;
  EXPECT_NE(content.find("\n0.00 228.00 m 144.00 228.00 l "), std::string::npos) << content;
  EXPECT_NE(content.find("\n0.00 1.00 0.00 RG"), std::string::npos) << content;

  // A closed arrow (filled with the label fill), an open arrow and a circle.
  line.SetEndShape(blesArrow);
  line.SetStartShape(blesCircle);
  content = Draw(line);
  EXPECT_EQ(Count(content, "\nq"), 3) << content;
  EXPECT_EQ(Count(content, " c\n"), 4) << content;
  EXPECT_EQ(Count(content, "\nB\nQ"), 2) << content;
  line.SetEndShape(blesArrow2);
  line.SetStartShape(blesNone);
  content = Draw(line);
  EXPECT_EQ(Count(content, "\nq"), 2) << content;
  EXPECT_EQ(Count(content, "\nB\nQ"), 0) << content;

  // A label in the middle: its box, then its text.
  line.SetEndShape(blesNone);
  line.SetLabelText("AB");
  content = Draw(line);
  EXPECT_EQ(Count(content, "(AB) Tj"), 1) << content;
  EXPECT_LT(content.find("\nB\nQ"), content.find("(AB) Tj")) << content;
  // Along the line: no box, the text turned with the line.
  line.SetPoints(TDPoint(0, 0), TDPoint(0, 200));
  line.SetLabelPosition(bllpAbove);
  content = Draw(line);
  EXPECT_EQ(Count(content, "\nB\nQ"), 0) << content;
  EXPECT_NE(content.find("\n0.00 -1.00 1.00 0.00 0 0 cm"), std::string::npos) << content;
}

TEST_F(PdfLayers, PolylineLayersAreCutAtMarkersAndCurvesAreFollowed) {
  TBLPolylineLayer poly;
  poly.SetPoints({TDPoint(0, 0), TDPoint(110, 0), TDPoint(110, 110), TDPoint(BLPathMarkerAlt, BLPathMarkerAlt),
                  TDPoint(0, 200), TDPoint(55, 200)});
  poly.SetFillColor(vcl::clRed);
  std::string content = Draw(poly);
  // Two runs: the first closed by its marker, the second open; both filled.
  EXPECT_EQ(Count(content, "\nq"), 2) << content;
  EXPECT_EQ(Count(content, "\nh"), 1) << content;
  EXPECT_EQ(Count(content, "\nB\nQ"), 2) << content;
  EXPECT_NE(content.find("\n0.00 300.00 m 72.00 300.00 l 72.00 228.00 l "), std::string::npos) << content;
  // Turned by 90 degrees about the layer's centre, the first point moves.
  poly.SetRotate(90);
  EXPECT_EQ(Draw(poly).find("\n0.00 300.00 m "), std::string::npos);

  // A closed curve ends where it began and lies within its control points.
  TBLPolylineLayer curve;
  TBLPointFormat move, bezier;
  bezier.Action = blpaBezierCurveTo;
  bezier.CurveX1 = 110, bezier.CurveY1 = 0, bezier.CurveX2 = 110, bezier.CurveY2 = 110;
  bezier.ClosePath = true;
  curve.SetPoints({TDPoint(0, 0), TDPoint(0, 110)}, {move, bezier});
  content = Draw(curve);
  EXPECT_EQ(Count(content, "\nq"), 1) << content;
  EXPECT_EQ(Count(content, "\nh"), 1) << content;
  EXPECT_GE(Count(content, " l "), 8) << content;
  EXPECT_NE(content.find("\n0.00 300.00 m "), std::string::npos) << content;
  EXPECT_NE(content.find("0.00 228.00 l \n"), std::string::npos) << content;
}

TEST_F(PdfLayers, AngleLayersDrawBothLegsAndTheirAngle) {
  TBLAngleLayer angle;
  angle.SetAnglePoints({TDPoint(110, 0), TDPoint(0, 0), TDPoint(0, 110)});
  std::string content = Draw(angle);
  EXPECT_NE(content.find("\n72.00 300.00 m 0.00 300.00 l 0.00 228.00 l "), std::string::npos) << content;
  EXPECT_EQ(Count(content, "(90"), 1) << content;
  EXPECT_EQ(builder->Fonts().size(), 1u);

  // Fewer than three points draw nothing.
  angle.SetAnglePoints({TDPoint(110, 0), TDPoint(0, 0)});
  EXPECT_EQ(Draw(angle), "");
}

TEST_F(PdfLayers, TextLayersWrapAlignAndTurnTheirText) {
  TBLTextLayer text;
  text.SetPosX(110), text.SetPosY(55);
  text.Font().SetName("Arial");
  text.Font().SetHeight(-22);  // 22 px = 14.40 pt
  text.SetText("alpha beta gamma delta");
  text.SizeToText();
  const int32_t oneLine = text.Width();
  text.SetWidth(oneLine / 2);
  text.SetHeight(200);

  std::string content = Draw(text);
  EXPECT_NE(content.find(" 14.40 Tf"), std::string::npos) << content;
  const auto left = Translations(content);
  ASSERT_GE(left.size(), 2u) << content;
  EXPECT_GE(Count(content, " Tj"), 2) << content;
  // Lines start at the box's left edge, one under the other.
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_NEAR(left[i].first, 72.0, 0.01);
    if (i > 0) {
      EXPECT_LT(left[i].second, left[i - 1].second);
    }
  }
  // The first baseline: one font size under the box's top.
  EXPECT_NEAR(left[0].second, 300 - 36 - 14.4, 0.01);

  text.SetAlignment(bljRight);
  text.SetLayout(bllBottom);
  const auto right = Translations(Draw(text));
  ASSERT_EQ(right.size(), left.size());
  for (size_t i = 0; i < right.size(); ++i) {
    EXPECT_GT(right[i].first, left[i].first);
    EXPECT_LT(right[i].second, left[i].second);
  }

  // A border and a fill make a box under the text.
  text.SetFillColor(vcl::clYellow);
  text.SetBorderColor(vcl::clBlack);
  text.SetBorderWidth(2);
  content = Draw(text);
  EXPECT_LT(content.find("\nB\nQ"), content.find(" Tj")) << content;

  // A word wider than the box is broken between its characters, none lost.
  TBLTextLayer word;
  word.Font().SetHeight(-22);
  word.SetText("Incomprehensibilities");
  word.SizeToText();
  word.SetWidth(word.Width() / 3);
  word.SetHeight(300);
  const std::string broken = Draw(word);
  std::string joined;
  for (size_t at = broken.find("\n("); at != std::string::npos; at = broken.find("\n(", at + 1))
    joined += broken.substr(at + 2, broken.find(") Tj", at) - at - 2);
  EXPECT_GE(Count(broken, " Tj"), 3) << broken;
  EXPECT_EQ(joined, "Incomprehensibilities") << broken;

  // Turned a quarter: every line turns about the box's centre.
  text.SetRotate(90);
  content = Draw(text);
  EXPECT_GE(Count(content, "\n0.00 1.00 -1.00 0.00 0 0 cm"), 2) << content;
}

TEST_F(PdfLayers, EmptyLayersDrawNothing) {
  TBLImageLayer image;
  TBLShapeLayer shape;
  TBLLineLayer line;
  TBLPolylineLayer poly;
  TBLTextLayer text;
  text.SetWidth(50), text.SetHeight(20);
  for (const TBLLayer* layer : std::vector<const TBLLayer*>{&image, &shape, &line, &poly, &text}) {
    EXPECT_EQ(Draw(*layer), "") << layer->Kind();
    EXPECT_TRUE(builder->Images().empty());
  }
}

// ---- A saved page of layers, as poppler renders it

struct TRaster {
  int32_t Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;  // RGB
  const uint8_t* At(int32_t X, int32_t Y) const { return &Pixels[(static_cast<size_t>(Y) * Width + X) * 3]; }
};

TRaster ReadPPM(const std::vector<uint8_t>& File) {
  TRaster r;
  int maxval = 0, used = 0;
  const std::string head(File.begin(), File.begin() + std::min<size_t>(File.size(), 64));
  if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &r.Width, &r.Height, &maxval, &used) != 3 || maxval != 255) return r;
  const size_t start = static_cast<size_t>(used) + 1, bytes = static_cast<size_t>(r.Width) * r.Height * 3;
  if (File.size() < start + bytes) return TRaster{};
  r.Pixels.assign(File.begin() + static_cast<std::ptrdiff_t>(start),
                  File.begin() + static_cast<std::ptrdiff_t>(start + bytes));
  return r;
}

::testing::AssertionResult Near(const uint8_t* Pixel, TColor Color, int Tolerance = 12) {
  const int r = Color & 0xFF, g = (Color >> 8) & 0xFF, b = (Color >> 16) & 0xFF;
  if (std::abs(Pixel[0] - r) <= Tolerance && std::abs(Pixel[1] - g) <= Tolerance &&
      std::abs(Pixel[2] - b) <= Tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel " << int(Pixel[0]) << "," << int(Pixel[1]) << "," << int(Pixel[2])
                                       << " is not " << r << "," << g << "," << b;
}

TEST_F(PdfLayers, PopplerRendersTheLayersWhereTheyAre) {
  testsupport::ScratchFolder dir("pdf-layers");
  // 110 pixels per inch on the page: rendered at 110 DPI, a layer pixel is
  // a rendered pixel, shifted by the margin.
  constexpr int32_t kMargin = 11;
  // Page sides of whole multiples of 55 pixels are whole points.
  auto image = SolidImageLayer(0, 0, 308, 198, vcl::clRed);
  TBLShapeLayer square;
  square.SetPosX(110), square.SetPosY(55), square.SetWidth(110), square.SetHeight(110);
  square.SetFillColor(vcl::clBlue);
  square.SetBorderColor(vcl::clNone);
  TBLLineLayer line;
  line.SetPoints(TDPoint(0, 190), TDPoint(308, 190));
  line.SetLineWidth(6);
  line.SetLineColor(vcl::clLime);
  TBLTextLayer text;
  text.SetPosX(10), text.SetPosY(10);
  text.Font().SetHeight(-20);
  text.SetText("Layered");
  text.SizeToText();

  builder = std::make_unique<TBLPDFBuilder>();
  builder->AddPage(ImagePixelsToPoints(308 + 2 * kMargin), ImagePixelsToPoints(198 + 2 * kMargin));
  for (const TBLLayer* layer : std::vector<const TBLLayer*>{image.get(), &square, &line, &text})
    AddLayerToPDF(*builder, *layer, kMargin, kMargin);
  builder->SaveToFile(dir / "layers.pdf", "", "", "", "", "", "", 0);
  builder.reset();

  testsupport::RunTool("qpdf --check '" + (dir / "layers.pdf") + "'");
  EXPECT_NE(testsupport::RunTool("pdftotext '" + (dir / "layers.pdf") + "' -").find("Layered"), std::string::npos);
  testsupport::RunTool("pdftoppm -r 110 -singlefile '" + (dir / "layers.pdf") + "' '" + (dir / "page") + "'");
  const TRaster page = ReadPPM(dir.Read("page.ppm"));
  ASSERT_EQ(page.Width, 330);
  ASSERT_EQ(page.Height, 220);
  const auto at = [&](int32_t X, int32_t Y) { return page.At(X + kMargin, Y + kMargin); };
  EXPECT_TRUE(Near(at(-kMargin / 2, -kMargin / 2), vcl::clWhite));  // the margin
  EXPECT_TRUE(Near(at(50, 100), vcl::clRed));                        // the image
  EXPECT_TRUE(Near(at(290, 20), vcl::clRed));
  // The square over it: 5 pixels inside and outside each edge.
  for (const auto& [x, y, color] : std::vector<std::tuple<int32_t, int32_t, TColor>>{
           {115, 110, vcl::clBlue}, {105, 110, vcl::clRed}, {215, 110, vcl::clBlue}, {225, 110, vcl::clRed},
           {165, 60, vcl::clBlue}, {165, 50, vcl::clRed}, {165, 160, vcl::clBlue}, {165, 170, vcl::clRed}})
    EXPECT_TRUE(Near(at(x, y), color)) << x << "," << y;
  EXPECT_TRUE(Near(at(60, 190), vcl::clLime));  // the line
  EXPECT_TRUE(Near(at(60, 182), vcl::clRed));
}


TEST_F(PdfLayers, ALayerPageDrawsEachVisibleLayerOnce) {
  // Every kind once; an invisible layer and a mask are left out.
  TBLLayerList list;
  list.Add(SolidImageLayer(0, 0, 220, 110, vcl::clRed));
  auto& shape = static_cast<TBLShapeLayer&>(list.Add(std::make_unique<TBLShapeLayer>()));
  shape.SetPosX(10), shape.SetPosY(10), shape.SetWidth(40), shape.SetHeight(40);
  shape.SetFillColor(vcl::clBlue);
  auto& hidden = static_cast<TBLShapeLayer&>(list.Add(std::make_unique<TBLShapeLayer>()));
  hidden.SetWidth(40), hidden.SetHeight(40);
  hidden.SetFillColor(vcl::clGreen);
  hidden.SetVisible(false);
  list.Add(SolidImageLayer(0, 0, 20, 20, vcl::clWhite)).SetIsMask(true);
  static_cast<TBLLineLayer&>(list.Add(std::make_unique<TBLLineLayer>())).SetPoints(TDPoint(0, 100), TDPoint(200, 100));
  static_cast<TBLPolylineLayer&>(list.Add(std::make_unique<TBLPolylineLayer>()))
      .SetPoints({TDPoint(100, 10), TDPoint(150, 60), TDPoint(200, 10)});
  static_cast<TBLAngleLayer&>(list.Add(std::make_unique<TBLAngleLayer>()))
      .SetAnglePoints({TDPoint(60, 80), TDPoint(20, 80), TDPoint(20, 40)});
  auto& words = static_cast<TBLTextLayer&>(list.Add(std::make_unique<TBLTextLayer>()));
  words.SetPosX(120), words.SetPosY(70);
  words.SetText("Words");
  words.SizeToText();
  auto& unseen = static_cast<TBLTextLayer&>(list.Add(std::make_unique<TBLTextLayer>()));
  unseen.SetText("Hidden");
  unseen.SizeToText();
  unseen.SetVisible(false);

  builder = std::make_unique<TBLPDFBuilder>();
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  ASSERT_EQ(builder->AddPageWithLayers(list, 0, 0, 0, 0, progress), 0);
  const std::vector<uint8_t>& data = builder->ContentStream(0).Data();
  const std::string content(data.begin(), data.end());
  EXPECT_EQ(builder->Images().size(), 1u);
  EXPECT_EQ(Count(content, " Do"), 1) << content;
  EXPECT_EQ(Count(content, "\n0.00 0.00 1.00 rg"), 1) << content;
  EXPECT_EQ(Count(content, "\n0.00 0.50 0.00 rg"), 0) << content;
  EXPECT_EQ(Count(content, "(Words) Tj"), 1) << content;
  EXPECT_EQ(Count(content, "(90"), 1) << content;
  EXPECT_EQ(Count(content, "(Hidden"), 0) << content;
  // image, shape, line, polyline, angle legs and label, text
  EXPECT_EQ(Count(content, "\nq"), 7) << content;
  EXPECT_EQ(builder->PageSize(0).X, ImagePixelsToPoints(220));
  EXPECT_EQ(builder->PageSize(0).Y, ImagePixelsToPoints(110));

  testsupport::ScratchFolder dir("pdf-layers");
  builder->SaveToFile(dir / "page.pdf", "", "", "", "", "", "", 0);
  builder.reset();
  testsupport::RunTool("qpdf --check '" + (dir / "page.pdf") + "'");
  const std::string text = testsupport::RunTool("pdftotext '" + (dir / "page.pdf") + "' -");
  EXPECT_NE(text.find("Words"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hidden"), std::string::npos) << text;
}

}  // namespace
