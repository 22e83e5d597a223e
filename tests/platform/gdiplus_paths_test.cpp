// Paths: how segments join into figures, fill modes, bounds, and
// renderings compared with an independent SVG renderer.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/platform/gdiplus_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace gptest;

// Builds paths through the flat GDI+ calls and checks them by probing canvas pixels, by reading
// their world bounds and by comparing whole renderings. The fixture hands each test an empty path
// with alternate filling, which the test extends and then fills, strokes or measures. The last
// test draws shapes on a canvas, has rsvg-convert render the same shapes from SVG text, and
// compares the two channel by channel.
class GdiplusPathsTest : public Started {
protected:
  // The base fixture is set up first and torn down last, so the path exists only while the base is
  // up.
  void SetUp() override {
    Started::SetUp();
    ASSERT_EQ(GdipCreatePath(FillModeAlternate, &path), Ok);
  }
  void TearDown() override {
    GdipDeletePath(path);
    Started::TearDown();
  }
  GpPath* path = nullptr;
};

TEST_F(GdiplusPathsTest, LinesJoinTheFigureUntilANewOneStarts) {
  // Two lines of one figure: the second joins the first's end, so the
  // closed figure is the whole square.
  ASSERT_EQ(GdipAddPathLine(path, 2, 2, 12, 2), Ok);
  // This line starts at 12,12 while the figure stands at 12,2, so the join supplies the right
  // edge. Closing then supplies the left edge from 2,12 back to 2,2.
  ASSERT_EQ(GdipAddPathLine(path, 12, 12, 2, 12), Ok);
  ASSERT_EQ(GdipClosePathFigure(path), Ok);
  Canvas canvas(24, 16, kWhite);
  Brush red(0xFFFF0000);
  ASSERT_EQ(GdipFillPath(canvas.Graphics(), red.b, path), Ok);
  EXPECT_EQ(canvas.At(7, 7), kRed);
  EXPECT_EQ(canvas.At(12, 7), kRed);

  // After StartPathFigure the next line is a figure of its own.
  canvas.Clear(kWhite);
  GdipStartPathFigure(path);
  ASSERT_EQ(GdipAddPathLine(path, 16, 2, 16, 12), Ok);
  // Without this call the next line would continue the figure from 16,12, adding a slanted segment
  // up to 20,2.
  GdipStartPathFigure(path);
  ASSERT_EQ(GdipAddPathLine(path, 20, 2, 20, 12), Ok);
  Pen pen(0xFF000000, 1);
  ASSERT_EQ(GdipDrawPath(canvas.Graphics(), pen.p, path), Ok);
  EXPECT_EQ(canvas.At(16, 7), kBlack);
  EXPECT_EQ(canvas.At(20, 7), kBlack);
  // Row 12 holds the square's bottom edge, 2 to 12, and the lower ends of the two vertical strokes
  // at 16 and 20. The square is still in the path from the first half of the test.
  EXPECT_EQ(canvas.RowHits(12, kWhite), (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 20}))
      << "no line joins 12,12 to 16,2 or 16,12 to 20,2";
}

TEST_F(GdiplusPathsTest, FillModesDecideOverlaps) {
  GpPath* winding = nullptr;
  ASSERT_EQ(GdipCreatePath(FillModeWinding, &winding), Ok);
  for (GpPath* p : {path, winding}) {
    // Two overlapping squares drawn the same way round.
    for (float o : {2.0f, 8.0f}) {
      GdipStartPathFigure(p);
      GdipAddPathLine(p, o, o, o + 10, o);
      GdipAddPathLine(p, o + 10, o + 10, o, o + 10);
      GdipClosePathFigure(p);
    }
  }
  Brush red(0xFFFF0000);
  Canvas a(24, 24, kWhite), w(24, 24, kWhite);
  ASSERT_EQ(GdipFillPath(a.Graphics(), red.b, path), Ok);
  ASSERT_EQ(GdipFillPath(w.Graphics(), red.b, winding), Ok);
  // The squares span 2 to 12 and 8 to 18, so 10,10 lies in both. Its winding number is 2: even,
  // hence outside for alternate, but nonzero, hence inside for winding. The point 4,4 lies in the
  // first square only.
  EXPECT_EQ(a.At(10, 10), kWhite);
  EXPECT_EQ(w.At(10, 10), kRed);
  EXPECT_EQ(a.At(4, 4), kRed);
  GdipDeletePath(winding);
}

TEST_F(GdiplusPathsTest, WorldBoundsFollowTheMatrixAndThePen) {
  GpRectF b;
  // An empty path is not an error: the call succeeds and reports zero width.
  ASSERT_EQ(GdipGetPathWorldBounds(path, &b, nullptr, nullptr), Ok);
  EXPECT_EQ(b.Width, 0);
  ASSERT_EQ(GdipAddPathLine(path, 0, 0, 10, 0), Ok);
  // The curve's y is 60t(1-t) + 10t^3, which peaks at t = 2 - sqrt(2), about 0.586, and gives the
  // 16.57 expected below.
  ASSERT_EQ(GdipAddPathBezier(path, 10, 0, 10, 20, 0, 20, 0, 10), Ok);
  ASSERT_EQ(GdipClosePathFigure(path), Ok);
  ASSERT_EQ(GdipGetPathWorldBounds(path, &b, nullptr, nullptr), Ok);
  EXPECT_NEAR(b.X, 0, 0.01);
  EXPECT_NEAR(b.Y, 0, 0.01);
  EXPECT_NEAR(b.Width, 10, 0.01);
  // The curve itself reaches y = 16.57, not its control points' 20.
  EXPECT_NEAR(b.Height, 16.57, 0.1);

  GpMatrix* m = nullptr;
  // Scales by 2, then moves x by 5, so x from 0 to 10 becomes 5 to 25. The matrix affects only the
  // reported bounds; the path keeps its own coordinates for the pen query that follows.
  ASSERT_EQ(GdipCreateMatrix2(2, 0, 0, 2, 5, 0, &m), Ok);
  ASSERT_EQ(GdipGetPathWorldBounds(path, &b, m, nullptr), Ok);
  EXPECT_NEAR(b.X, 5, 0.01);
  EXPECT_NEAR(b.Width, 20, 0.01);
  Pen pen(0xFF000000, 4);
  GdipSetPenLineJoin(pen.p, LineJoinRound);
  ASSERT_EQ(GdipGetPathWorldBounds(path, &b, nullptr, pen.p), Ok);
  // Half the pen width of 4 is added on each side: the left edge goes from 0 to -2 and the width
  // from 10 to 14.
  EXPECT_NEAR(b.X, -2, 0.05);
  EXPECT_NEAR(b.Y, -2, 0.05);
  EXPECT_NEAR(b.Width, 14, 0.05);
  GdipDeleteMatrix(m);
}

TEST_F(GdiplusPathsTest, ArcsInPathsStartWhereTheRayMeetsTheEllipse) {
  // A quarter of a 40 x 20 ellipse from 0 degrees: it starts at the right
  // end (40, 10) and ends at the bottom (20, 20).
  ASSERT_EQ(GdipAddPathArc(path, 0, 0, 40, 20, 0, 90), Ok);
  GpRectF b;
  ASSERT_EQ(GdipGetPathWorldBounds(path, &b, nullptr, nullptr), Ok);
  EXPECT_NEAR(b.X, 20, 0.01);
  // Positive sweeps run clockwise with y pointing down. The opposite direction would cover the
  // upper quarter and give Y = 0.
  EXPECT_NEAR(b.Y, 10, 0.01);
  EXPECT_NEAR(b.Width, 20, 0.01);
  EXPECT_NEAR(b.Height, 10, 0.01);
}

TEST_F(GdiplusPathsTest, TextOutlinesGrowWithTheTextAndTheirStyle) {
  GpFontFamily* family = nullptr;
  ASSERT_EQ(GdipCreateFontFamilyFromName("Arial", nullptr, &family), Ok);
  GpStringFormat* format = nullptr;
  ASSERT_EQ(GdipStringFormatGetGenericTypographic(&format), Ok);
  // Only the origin matters here: a zero width sets no wrapping limit, so longer strings stay on
  // one line.
  const GpRectF at{10, 10, 0, 0};
  // Despite its name this returns the whole bounding rectangle, measured on a temporary path so
  // that the fixture's path stays empty until the fill below.
  auto width = [&](const char* text, int32_t style) {
    GpPath* p = nullptr;
    GdipCreatePath(FillModeWinding, &p);
    EXPECT_EQ(GdipAddPathString(p, text, -1, family, style, 40, &at, format), Ok);
    GpRectF b;
    GdipGetPathWorldBounds(p, &b, nullptr, nullptr);
    GdipDeletePath(p);
    return b;
  };
  const GpRectF one = width("H", FontStyleRegular), two = width("HH", FontStyleRegular);
  EXPECT_GT(one.Width, 15);
  EXPECT_LT(one.Width, 40);
  EXPECT_GT(two.Width, one.Width * 1.8);
  EXPECT_GE(one.X, 10);
  EXPECT_GT(one.Height, 20);
  EXPECT_LT(one.Height, 40);
  EXPECT_GT(width("HHHH", FontStyleBold).Width, width("HHHH", FontStyleRegular).Width);
  // Filled, the outline lands inside its bounds.
  ASSERT_EQ(GdipAddPathString(path, "H", -1, family, FontStyleRegular, 40, &at, format), Ok);
  Canvas canvas(64, 64, kWhite);
  Brush black(0xFF000000);
  ASSERT_EQ(GdipFillPath(canvas.Graphics(), black.b, path), Ok);
  // Two pixels in from the left bound at half height falls within the H's left stem. The point 5,5
  // lies before the text origin of 10,10.
  EXPECT_EQ(canvas.At(static_cast<int32_t>(one.X + 2), static_cast<int32_t>(one.Y + one.Height / 2)), kBlack);
  EXPECT_EQ(canvas.At(5, 5), kWhite);

  GpFontFamily* none = nullptr;
  EXPECT_EQ(GdipCreateFontFamilyFromName("No Such Family Qxz", nullptr, &none), FontFamilyNotFound);
  EXPECT_EQ(none, nullptr);
  for (const char* known : {"Times New Roman", "Courier New", "Liberation Sans", "sans-serif"}) {
    EXPECT_EQ(GdipCreateFontFamilyFromName(known, nullptr, &none), Ok) << known;
    GdipDeleteFontFamily(none);
  }
  GdipDeleteStringFormat(format);
  GdipDeleteFontFamily(family);
}

// ---- Compared with rsvg-convert

// The RGB of an SVG of Size x Size rendered by rsvg-convert, on white.
std::vector<uint8_t> RenderSvg(const testsupport::ScratchFolder& dir, const std::string& body, int32_t size) {
  // SVG pixel centres lie at half coordinates, here at integers. The shift of 0.5 puts a shape's
  // point 32,24 at 32.5,24.5, the centre of pixel 32,24. The white background stays outside the
  // shifted group so that it covers the full surface.
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(size) + "' height='" +
                          std::to_string(size) + "'><rect width='100%' height='100%' fill='white'/>" +
                          "<g transform='translate(0.5 0.5)'>" + body + "</g></svg>";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // command reads it.
  std::ofstream(dir / "shape.svg") << svg;
  std::string log;
  EXPECT_TRUE(dir.Run("rsvg-convert -o shape.png shape.svg && convert shape.png -depth 8 RGB:shape.rgb", &log))
      << log;
  return dir.Read("shape.rgb");
}

// Mean and largest difference of the RGB channels.
void Compare(const Canvas& ours, const std::vector<uint8_t>& theirs, double& mean, int& largest) {
  mean = 0;
  largest = 0;
  // A failed ASSERT returns from this helper only. The caller goes on with both results at 0, and
  // the test still counts as failed.
  ASSERT_EQ(theirs.size(), static_cast<size_t>(ours.width * ours.height * 3));
  for (int32_t y = 0; y < ours.height; ++y)
    for (int32_t x = 0; x < ours.width; ++x) {
      const Px p = ours.At(x, y);
      // The raw file has three bytes per pixel, row by row without padding: at width 64, pixel 2,1
      // starts at byte 3 * 66 = 198.
      const uint8_t* t = &theirs[static_cast<size_t>(3 * (y * ours.width + x))];
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(int(c == 0 ? p.r : c == 1 ? p.g : p.b) - int(t[c]));
        mean += d;
        largest = std::max(largest, d);
      }
    }
  mean /= ours.width * ours.height * 3;
}

TEST_F(GdiplusPathsTest, RenderingsMatchAnIndependentSvgRenderer) {
  testsupport::ScratchFolder dir("gdiplus-svg");
  const int32_t size = 64;
  struct Case {
    const char* name;
    std::string svg;
    // The lambdas capture by reference, so the brushes, pen and path they use must live until the
    // loop over the cases has ended.
    std::function<GpStatus(GpGraphics*)> draw;
  };
  Brush red(0xFFFF0000);
  Pen blue(0xFF0000FF, 3);
  GpPath* curve = nullptr;
  GdipCreatePath(FillModeAlternate, &curve);
  // Repeats the SVG data "M4 40 L20 8 C40 0 60 30 50 58 Z"; the curve starts where the line ends,
  // so no extra segment joins them.
  GdipAddPathLine(curve, 4, 40, 20, 8);
  GdipAddPathBezier(curve, 20, 8, 40, 0, 60, 30, 50, 58);
  GdipClosePathFigure(curve);
  const GpPointF p1{0, 0}, p2{64, 0};
  GpBrush* ramp = nullptr;
  GdipCreateLineBrush(&p1, &p2, 0xFFFF0000, 0xFF0000FF, WrapModeClamp, &ramp);
  const GpPoint poly[] = {{5, 5}, {58, 12}, {30, 58}, {8, 40}};
  const std::vector<Case> cases = {
      {"ellipse", "<ellipse cx='32' cy='24' rx='28' ry='18' fill='red'/>",
       [&](GpGraphics* g) { return GdipFillEllipse(g, red.b, 4, 6, 56, 36); }},
      {"stroked ellipse", "<ellipse cx='32' cy='32' rx='24' ry='14' fill='none' stroke='blue' stroke-width='3'/>",
       [&](GpGraphics* g) { return GdipDrawEllipse(g, blue.p, 8, 18, 48, 28); }},
      {"path", "<path d='M4 40 L20 8 C40 0 60 30 50 58 Z' fill='red'/>",
       [&](GpGraphics* g) { return GdipFillPath(g, red.b, curve); }},
      {"stroked path", "<path d='M4 40 L20 8 C40 0 60 30 50 58 Z' fill='none' stroke='blue' stroke-width='3'/>",
       [&](GpGraphics* g) { return GdipDrawPath(g, blue.p, curve); }},
      {"polygon", "<polygon points='5,5 58,12 30,58 8,40' fill='red'/>",
       [&](GpGraphics* g) { return GdipFillPolygonI(g, red.b, poly, 4, FillModeAlternate); }},
      {"gradient",
       "<defs><linearGradient id='r' gradientUnits='userSpaceOnUse' x1='0' y1='0' x2='64' y2='0'>"
       "<stop offset='0' stop-color='red'/><stop offset='1' stop-color='blue'/></linearGradient></defs>"
       "<rect x='2' y='2' width='60' height='60' fill='url(#r)'/>",
       [&](GpGraphics* g) { return GdipFillRectangle(g, ramp, 2, 2, 60, 60); }},
  };
  for (const Case& c : cases) {
    Canvas canvas(size, size, kWhite);
    // Smoothing is on because the SVG renderer also antialiases its edges.
    ASSERT_EQ(c.draw(canvas.Graphics(false, SmoothingModeAntiAlias)), Ok) << c.name;
    double mean;
    int largest;
    Compare(canvas, RenderSvg(dir, c.svg, size), mean, largest);
    // The limits leave room for different edge coverage. A red pixel in place of white is off by
    // 255 in two channels and breaks the second limit alone, while a slight shift over a wide area
    // shows up in the mean.
    EXPECT_LT(mean, 1.5) << c.name;
    EXPECT_LT(largest, 100) << c.name;
  }
  GdipDeleteBrush(ramp);
  GdipDeletePath(curve);
}

}  // namespace
