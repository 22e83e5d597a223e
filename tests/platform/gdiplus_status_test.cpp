// Start-up counting and the statuses the drawing interface answers for
// misuse: nothing started, missing arguments, bad counts, unusable values.
#include <cmath>
#include <functional>
#include <limits>

#include "tests/platform/gdiplus_support.h"

namespace {

using namespace gptest;

// Every object the interface creates, created once; the status it answers.
std::vector<std::pair<const char*, std::function<GpStatus()>>> Creators(gdi::HDC dc, gdi::HBITMAP section) {
  // These outputs have static storage, so the lambdas can name them without capturing them and
  // they are still there when the caller runs the lambdas after this function has returned. The
  // two points are plain locals: the line brush entry captures copies of them and passes the
  // addresses of those copies.
  static GpGraphics* g;
  static GpPen* pen;
  static GpBrush* brush;
  static GpPath* path;
  static GpMatrix* matrix;
  static GpStringFormat* format;
  static GpFontFamily* family;
  static GpFont* font;
  static GpImage* image;
  const GpPointF p1{0, 0}, p2{10, 0};
  return {
      {"CreateFromHDC", [=] { return GdipCreateFromHDC(dc, &g); }},
      {"CreateFromHDC2", [=] { return GdipCreateFromHDC2(dc, section, &g); }},
      {"CreatePen1", [] { return GdipCreatePen1(0xFF000000, 1, UnitPixel, &pen); }},
      {"CreateSolidFill", [] { return GdipCreateSolidFill(0xFF000000, &brush); }},
      {"CreateHatchBrush", [] { return GdipCreateHatchBrush(HatchStyleCross, 0xFF000000, 0, &brush); }},
      {"CreateLineBrush", [=] { return GdipCreateLineBrush(&p1, &p2, 0xFF000000, 0, WrapModeTile, &brush); }},
      {"CreatePath", [] { return GdipCreatePath(FillModeAlternate, &path); }},
      {"CreateMatrix2", [] { return GdipCreateMatrix2(1, 0, 0, 1, 0, 0, &matrix); }},
      {"CreateStringFormat", [] { return GdipCreateStringFormat(0, 0, &format); }},
      {"GenericTypographic", [] { return GdipStringFormatGetGenericTypographic(&format); }},
      {"CreateFontFamilyFromName", [] { return GdipCreateFontFamilyFromName("Arial", nullptr, &family); }},
      {"CreateFontFromDC", [=] { return GdipCreateFontFromDC(dc, &font); }},
      {"CreateBitmapFromHBITMAP", [=] { return GdipCreateBitmapFromHBITMAP(section, nullptr, &image); }},
      {"CreateBitmapFromFile", [] { return GdipCreateBitmapFromFile("/nonexistent", &image); }},
      {"CreateMetafileFromFile", [] { return GdipCreateMetafileFromFile("/nonexistent", &image); }},
  };
}

// Uses plain TEST, since a fixture derived from Started would already have started the interface.
// The canvas can be built regardless: its constructor calls only gdi functions, and its destructor
// deletes a graphics only if one was made.
TEST(GdiplusStartupTest, CreatingAnythingBeforeStartUpOrAfterTheLastShutDownIsRefused) {
  Canvas canvas(4, 4);
  // The list includes creators whose other arguments would fail as well, such as the files under
  // /nonexistent. Expecting the same status from every entry shows that the start-up check comes
  // before the file is looked for.
  for (const auto& [name, create] : Creators(canvas.dc, canvas.section))
    EXPECT_EQ(create(), GdiplusNotInitialized) << name;

  GdiplusStartupInput input;
  uintptr_t first = 0, second = 0;
  ASSERT_EQ(GdiplusStartup(&first, &input, nullptr), Ok);
  ASSERT_EQ(GdiplusStartup(&second, &input, nullptr), Ok);
  // The tokens must differ, because a shut-down counts against the user its token was given to.
  // With equal tokens, the repeated call for the first one below would end the second user's
  // session.
  EXPECT_NE(first, second);
  GdiplusShutdown(first);
  // A token given back twice, or never handed out, counts for nothing.
  GdiplusShutdown(first);
  GdiplusShutdown(0xDEAD);
  GpPen* pen = nullptr;
  // Three shut-downs have been asked for by now, but only the first one counted, so the count went
  // from two to one and creation still works.
  EXPECT_EQ(GdipCreatePen1(0xFF000000, 1, UnitPixel, &pen), Ok) << "one user is left";
  GdipDeletePen(pen);
  GdiplusShutdown(second);
  // Deleting the pen left its old address in the variable. That makes the null check below
  // meaningful: the refused call has to overwrite the output itself.
  EXPECT_EQ(GdipCreatePen1(0xFF000000, 1, UnitPixel, &pen), GdiplusNotInitialized);
  EXPECT_EQ(pen, nullptr);

  // None of these three failed starts may count as a user. The path creation at the end checks
  // that: it would succeed if one of them had left the interface running.
  EXPECT_EQ(GdiplusStartup(nullptr, &input, nullptr), InvalidParameter);
  EXPECT_EQ(GdiplusStartup(&first, nullptr, nullptr), InvalidParameter);
  input.GdiplusVersion = 2;
  EXPECT_EQ(GdiplusStartup(&first, &input, nullptr), UnsupportedGdiplusVersion);
  GpPath* path = nullptr;
  EXPECT_EQ(GdipCreatePath(FillModeAlternate, &path), GdiplusNotInitialized);
}

// Starting in SetUp means that a refusal in these tests comes from the arguments and not from an
// interface that isn't running.
class GdiplusStatusTest : public Started {};

TEST_F(GdiplusStatusTest, MissingArgumentsAndBadCountsAreInvalidParameters) {
  Canvas canvas(8, 8, kWhite);
  GpGraphics* g = canvas.Graphics();
  Pen pen(0xFF000000);
  Brush brush(0xFF000000);
  GpPath* path = nullptr;
  ASSERT_EQ(GdipCreatePath(FillModeAlternate, &path), Ok);
  const GpPoint pts[3] = {{0, 0}, {4, 0}, {4, 4}};
  const GpPointF fpts[3] = {{0, 0}, {4, 0}, {4, 4}};
  // The same array serves two cases: with count 0 it is an empty dash list, and with count 2 its
  // second entry, -1, makes it invalid.
  const float negative[2] = {1, -1}, zero[1] = {0};
  // The calls run while the array is being initialised, in the order written. The loop afterwards
  // only compares stored statuses, so one wrong answer doesn't keep the remaining cases from being
  // reported.
  const struct {
    const char* name;
    GpStatus status;
  } cases[] = {
      {"no graphics", GdipDrawLine(nullptr, pen.p, 0, 0, 1, 1)},
      {"no pen", GdipDrawLine(g, nullptr, 0, 0, 1, 1)},
      {"no brush", GdipFillRectangle(g, nullptr, 0, 0, 1, 1)},
      {"no points", GdipDrawLinesI(g, pen.p, nullptr, 3)},
      {"one line point", GdipDrawLinesI(g, pen.p, pts, 1)},
      {"two polygon points", GdipFillPolygonI(g, brush.b, pts, 2, FillModeAlternate)},
      {"negative polygon count", GdipDrawPolygon(g, pen.p, fpts, -3)},
      {"bad fill mode", GdipFillPolygon(g, brush.b, fpts, 3, static_cast<GpFillMode>(7))},
      {"one curve point", GdipDrawCurveI(g, pen.p, pts, 1)},
      {"empty dash array", GdipSetPenDashArray(pen.p, negative, 0)},
      {"negative dash", GdipSetPenDashArray(pen.p, negative, 2)},
      {"zero dash", GdipSetPenDashArray(pen.p, zero, 1)},
      {"invalid smoothing", GdipSetSmoothingMode(g, SmoothingModeInvalid)},
      {"invalid interpolation", GdipSetInterpolationMode(g, InterpolationModeInvalid)},
      {"unknown cap", GdipSetPenEndCap(pen.p, static_cast<GpLineCap>(0x42))},
      {"negative pen width", GdipSetPenWidth(pen.p, -1)},
      {"no path", GdipFillPath(g, brush.b, nullptr)},
      {"no bounds", GdipGetPathWorldBounds(path, nullptr, nullptr, nullptr)},
      {"no header", GdipGetMetafileHeaderFromMetafile(nullptr, nullptr)},
      {"delete nothing", GdipDeletePen(nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, InvalidParameter) << c.name;
  // The path has no owning wrapper, so it is deleted by hand; Pen, Brush and Canvas release theirs
  // in their destructors, before TearDown gives the token back.
  GdipDeletePath(path);
}

TEST_F(GdiplusStatusTest, AContextWithoutASectionToDrawOnIsRefused) {
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);  // holds the 1 x 1 monochrome stock bitmap
  GpGraphics* g = nullptr;
  // The two kinds of refusal differ: a live context holding an unsuitable bitmap gives
  // GenericError, while a null context or section gives InvalidParameter.
  EXPECT_EQ(GdipCreateFromHDC(dc, &g), GenericError);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(GdipCreateFromHDC(nullptr, &g), InvalidParameter);
  EXPECT_EQ(GdipCreateFromHDC2(dc, nullptr, &g), InvalidParameter);
  gdi::DeleteDC(dc);
}

TEST_F(GdiplusStatusTest, UnusableNumbersAreRefusedAndLeaveTheGraphicsUsable) {
  Canvas canvas(16, 16, kWhite);
  GpGraphics* g = canvas.Graphics();
  Brush red(0xFFFF0000);
  Pen pen(0xFF0000FF, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  GpMatrix* singular = nullptr;
  // Its determinant is 1 * 4 - 2 * 2 = 0, so it has no inverse. Creating such a matrix is allowed;
  // only its use as a world transform is refused.
  ASSERT_EQ(GdipCreateMatrix2(1, 2, 2, 4, 0, 0, &singular), Ok);
  GpMatrix* huge = nullptr;
  // Each element fits in a float, but the determinant would be 1e60, far above the float maximum
  // of about 3.4e38. A NaN element, by contrast, is refused at creation.
  ASSERT_EQ(GdipCreateMatrix2(1e30f, 0, 0, 1e30f, 0, 0, &huge), Ok);
  GpMatrix* none = nullptr;
  EXPECT_EQ(GdipCreateMatrix2(nan, 0, 0, 1, 0, 0, &none), InvalidParameter);
  EXPECT_EQ(GdipSetWorldTransform(g, singular), InvalidParameter);
  EXPECT_EQ(GdipSetWorldTransform(g, huge), InvalidParameter);
  EXPECT_EQ(GdipFillRectangle(g, red.b, nan, 0, 4, 4), InvalidParameter);
  EXPECT_EQ(GdipDrawLine(g, pen.p, 0, 0, inf, 4), InvalidParameter);
  EXPECT_EQ(GdipFillEllipse(g, red.b, 0, 0, nan, 4), InvalidParameter);
  EXPECT_EQ(GdipRotateWorldTransform(g, nan, MatrixOrderPrepend), InvalidParameter);
  EXPECT_EQ(GdipSetClipRect(g, 0, 0, inf, 1, CombineModeReplace), InvalidParameter);
  GpPointF a{1, 1};
  GpBrush* flat = nullptr;
  // Start and end are the same point, which leaves the ramp without a direction or a length.
  EXPECT_EQ(GdipCreateLineBrush(&a, &a, 0xFF000000, 0xFFFFFFFF, WrapModeTile, &flat), InvalidParameter);
  EXPECT_EQ(canvas.At(2, 2), kWhite) << "nothing drawn";

  // Coordinates far beyond what cairo's fixed point holds are clamped: a
  // huge rectangle still covers the surface.
  EXPECT_EQ(GdipFillRectangle(g, red.b, -1e12f, -1e12f, 2e12f, 2e12f), Ok);
  // The rectangle runs from -1e12 to 1e12 on both axes, so opposite corners of the surface must
  // both be covered.
  EXPECT_EQ(canvas.At(0, 0), kRed);
  EXPECT_EQ(canvas.At(15, 15), kRed);
  canvas.Clear(kWhite);
  // The graphics still draws normally afterwards.
  EXPECT_EQ(GdipFillRectangle(g, red.b, 2, 2, 3, 3), Ok);
  // The 3 x 3 fill covers columns and rows 2 to 4, so 3 is inside and 7 outside. A refused
  // transform or clip that had partly taken effect would move or hide this square.
  EXPECT_EQ(canvas.At(3, 3), kRed);
  EXPECT_EQ(canvas.At(7, 7), kWhite);
  GdipDeleteMatrix(singular);
  GdipDeleteMatrix(huge);
}

}  // namespace
