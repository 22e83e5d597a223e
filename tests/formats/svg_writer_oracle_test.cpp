// What the SVG writer writes, read by others: xmllint finds every document
// well-formed, and rsvg-convert draws a written bitmap back to its pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "formats/vector/svg_layers.h"
#include "formats/vector/svg_writer.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "layers/layers.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"
#include "tests/support/layer_view.h"
#include "tests/support/scratch_folder.h"

using namespace bl;

namespace {

// Each test gets a fresh fixture, and with it its own scratch folder, settings and format
// registry. A test writes a document with WriteFile, has its syntax checked by ExpectWellFormed
// and, where pixels matter, reads it back through Render.
class SvgWriterOracle : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    RegisterInternalFileFormats();
  }
  void TearDown() override {
    // Tests that set forms of their own leave the program's installed.
    InstallLayerSVGForms();
    // Teardown runs in the reverse order of SetUp, so the settings outlive the registry that was
    // filled after them.
    FreeFileFormatRegistry();
    FreeGlobalSettings();
  }

  // Writes the document to a file of the scratch folder; false when the
  // writer set Aborting.
  bool WriteFile(const std::string& Name, TBLViewLink* View, TBLBitmap* Bitmap, TIOFileType FileType,
                 const std::string& Title) {
    // Starts false, so a true value after the call can only have been set during the write;
    // progress is tied to this local and must not outlive the function.
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    WriteSVGStream(dir / Name, nullptr, View, Bitmap, FileType, Title, progress);
    return !aborting;
  }

  // With --noout, xmllint prints nothing for a well-formed document, so whatever it does print
  // fails the test and appears in the message. The path stands between single quotes, so Name must
  // not contain one.
  void ExpectWellFormed(const std::string& Name) {
    const std::string out = testsupport::RunTool("xmllint --noout '" + (dir / Name) + "'", true);
    EXPECT_EQ(out, "") << Name;
  }

  // rsvg-convert's rendering of the document, read back as a bitmap.
  void Render(const std::string& Name, TBLBitmap& Out) {
    const std::string png = dir / (Name + ".png");
    testsupport::RunTool("rsvg-convert -o '" + png + "' '" + (dir / Name) + "'", true);
    // A failed ASSERT leaves only this helper, not the calling test. Callers therefore check the
    // size of Out before they read pixels from it.
    ASSERT_TRUE(Out.Read(png, nullptr, false));
  }

  testsupport::ScratchFolder dir{"svg-writer"};
};

using LayerView = testsupport::TLayerView;

// Green depends on y alone and blue on x alone, so at the sizes used here no two pixels are alike
// and a shifted or mirrored picture shows up. The casts wrap: at x = 8, y = 6 red is 258, stored
// as 2.
void Paint(TBLBitmap& B) {
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x)
      B.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 30 + y * 3), static_cast<uint8_t>(200 - y * 25),
                             static_cast<uint8_t>(x * 9 + 40)});
}

}  // namespace

TEST_F(SvgWriterOracle, EveryElementFormIsWellFormed) {
  // XML forbids "--" inside a comment and a "-" directly before its end; this text has both, and a
  // bare "&" as well.
  BLGlobalSettings()->SetAttributionStr("Tolvane -- a & b -");
  TBLBitmap picture(6, 4, bl24RGB, 0x2080C0, 255);
  vcl::TFont font;
  font.SetName("Liberation \"Serif\" & <Co>");
  font.SetSize(14);
  font.SetStyle({vcl::fsBold, vcl::fsItalic});

  // One path covers several segment kinds: the first point keeps the default format, the second is
  // reached by an arc, the third by a Bézier curve that also closes the path.
  TBLDPointArray points{{0, 0}, {40, 10}, {20, 30}};
  TBLPointFormatArray formats(3);
  formats[1].Action = blpaArcTo;
  formats[1].CurveX1 = 20;
  formats[1].CurveY1 = 10;
  formats[1].ArcLarge = true;
  formats[2].Action = blpaBezierCurveTo;
  formats[2].ClosePath = true;
  // Holds a quote, "&", "<", characters of two, three and four UTF-8 bytes, "--", and the control
  // character 1, which XML 1.0 does not allow even as a numeric reference.
  const std::string weird = "id \"1\" & <\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x01--";
  const std::vector<std::string> forms = {
      LinkWrap(LineElement({0, 0}, {10, 10}, 2, weird, weird, 0.5, vcl::clRed), "http://x.test/?a=1&b=<2>"),
      PolylineElement(points, 3, weird, weird, 128, {}, 33, vcl::clLime, vcl::clBlue, 1, false),
      PolylineElement(points, 3, "", "", 1, {}, 0, vcl::clLime, vcl::clBlue, 1, true),
      IntPolylineElement({{0, 0}, {5, 5}, {1048558, 1048558}, {9, 9}, {3, 7}}, 5, "", weird, 1, 0, 0, 1, false),
      PathElement(points, formats, 3, weird, weird, 0.3, vcl::clNone, vcl::clBlack, 1),
      ShapeElement(blsEllipse, 0, 0, 30, 20, "", weird, 0, 1, 0, vcl::clRed, vcl::clBlack, 1),
      ShapeElement(blsRoundRect, 0, 0, 30, 20, "", "", 0, 1, 0, vcl::clRed, vcl::clBlack, 1),
      ShapeElement(blsEllipseSegment, 0, 0, 30, 20, "", "", 0, 1, 15, vcl::clRed, vcl::clBlack, 1),
      ImageElement(picture, 8, 5, 5, 12, 8, weird, weird, 0.7, 20, vcl::clBlue, 2),
      TextElement(weird, font, 0, 0, 50, 20, weird, weird, 0.5, 2, {25, 10}, 10, bllBottom, bljRight),
      TextBlockElement(weird + " and more words to wrap\nhere", font, TRect{0, 0, 80, 200}, "", weird, 1, 3, 0,
                       bllTop, bljCenter),
  };
  LayerView view;
  for (size_t i = 0; i < forms.size(); ++i) {
    // An empty form would add nothing to the document and so pass xmllint unnoticed.
    ASSERT_FALSE(forms[i].empty()) << i;
    auto layer = std::make_unique<layers::TBLImageLayer>();
    layer->Bitmap().Allocate(100, 100, bl24RGB, 0, 255);
    // The name carries the index into forms: the layer named "3" is written as forms[3]. A name
    // that is not a number would make std::stoul throw.
    layer->SetName(std::to_string(i));
    view.List.Add(std::move(layer));
  }
  // The lambda refers to the local forms, so it must not be called once the test body has ended;
  // TearDown puts the regular forms back.
  layers::SetLayerSVGForms({[&](const layers::TBLLayer& layer) { return forms[std::stoul(layer.Name())]; }, nullptr});
  ASSERT_TRUE(WriteFile("forms.svg", &view, nullptr, 8, weird));
  ExpectWellFormed("forms.svg");
  const std::vector<uint8_t> bytes = dir.Read("forms.svg");
  // The texts above contain non-ASCII characters, yet each byte must be below 128, so such
  // characters may not appear as raw UTF-8.
  for (uint8_t b : bytes) ASSERT_LT(b, 128);
}

TEST_F(SvgWriterOracle, RsvgDrawsAWrittenPngBackExactly) {
  TBLBitmap source(9, 7, bl24RGB, 0, 255);
  Paint(source);
  ASSERT_TRUE(WriteFile("png.svg", nullptr, &source, 8, "Caf\xC3\xA9 & \xF0\x9F\x98\x80"));
  ExpectWellFormed("png.svg");
  TBLBitmap drawn;
  Render("png.svg", drawn);
  ASSERT_EQ(drawn.Width(), 9);
  ASSERT_EQ(drawn.Height(), 7);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 9; ++x) {
      const TRGB a = source.GetPixels(x, y), b = drawn.GetPixels(x, y);
      ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
    }
}

TEST_F(SvgWriterOracle, TransparencyGoesOutAsPngAndComesBack) {
  TBLBitmap source(8, 8, bl24RGB, 0, 255);
  Paint(source);
  // The left four columns are opaque, the right four fully transparent. The file type is 0, as in
  // the JPEG test below; what differs is the alpha, which JPEG cannot store.
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) source.SetAlpha(x, y, x < 4 ? 255 : 0);
  ASSERT_TRUE(WriteFile("alpha.svg", nullptr, &source, 0, ""));
  ExpectWellFormed("alpha.svg");
  const std::vector<uint8_t> bytes = dir.Read("alpha.svg");
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("data:image/png;base64,"), std::string::npos);
  TBLBitmap drawn;
  Render("alpha.svg", drawn);
  ASSERT_EQ(drawn.Width(), 8);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      ASSERT_EQ(drawn.GetAlpha(x, y), x < 4 ? 255 : 0) << x << "," << y;
      // A fully transparent pixel shows no colour, so what the renderer leaves there is not
      // compared.
      if (x >= 4) continue;
      const TRGB a = source.GetPixels(x, y), b = drawn.GetPixels(x, y);
      ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
    }
}

TEST_F(SvgWriterOracle, OpaqueBitmapGoesOutAsJpegWithinItsLoss) {
  TBLBitmap source(32, 24, bl24RGB, 0, 255);
  // A smooth gradient, which JPEG keeps well; the largest values are 186 and 184, so nothing wraps
  // into a hard edge.
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 32; ++x)
      source.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 8), 120});
  ASSERT_TRUE(WriteFile("jpeg.svg", nullptr, &source, 0, ""));
  ExpectWellFormed("jpeg.svg");
  TBLBitmap drawn;
  Render("jpeg.svg", drawn);
  ASSERT_EQ(drawn.Width(), 32);
  ASSERT_EQ(drawn.Height(), 24);
  int64_t total = 0;
  int worst = 0;
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 32; ++x) {
      const TRGB a = source.GetPixels(x, y), b = drawn.GetPixels(x, y);
      // The channels are promoted to int before subtracting, so differences can be negative and
      // need std::abs.
      for (int d : {a.r - b.r, a.g - b.g, a.b - b.b}) {
        total += std::abs(d);
        worst = std::max(worst, std::abs(d));
      }
    }
  // The mean runs over 32 * 24 * 3 = 2304 channel values, so total may reach 6912. It catches a
  // slight shift of the whole picture, while the limit on worst catches a few badly wrong pixels
  // that the mean would hide.
  EXPECT_LE(static_cast<double>(total) / (32 * 24 * 3), 3.0);
  EXPECT_LE(worst, 24);
}
