// Playing WMF and EMF records: exact probes where the rule is exact, and
// renderings of one fixture per record family compared with the
// independent converters' renderings of the same file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/metafile_render_support.h"
#include "tests/support/metafile_writer.h"
#include "tests/support/scratch_folder.h"

using namespace testsupport;

namespace {

constexpr uint32_t Px(uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | b; }
constexpr uint32_t kWhite = Px(255, 255, 255), kRed = Px(255, 0, 0), kBlue = Px(0, 0, 255), kGreen = Px(0, 255, 0);

constexpr int PS_NULL = 5, BS_SOLID = 0, BS_NULL = 1, BS_HATCHED = 2;

// A WMF whose window is W x H logical units and whose objects 0 and 1
// are a null pen and a brush of Color, selected.
TWmfWriter WmfWithBrush(int W, int H, uint32_t Color) {
  TWmfWriter w;
  w.SetWindowOrg(0, 0).SetWindowExt(W, H).CreatePen(PS_NULL, 0, 0).SelectObject(0).CreateBrush(BS_SOLID, Color).SelectObject(1);
  return w;
}

TEmfWriter EmfWithBrush(int W, int H, uint32_t Color) {
  TEmfWriter e = TEmfWriter::Pixels(W, H);
  e.CreatePen(1, PS_NULL, 0, 0).SelectObject(1).CreateBrush(2, BS_SOLID, Color).SelectObject(2);
  return e;
}

}  // namespace

TEST(MetafilePlayer, WmfWindowMapsOntoTheTarget) {
  // Window 100 x 100 onto 200 x 200: the rectangle 10..50 covers 20..100
  // (a null pen leaves the right and bottom edge out).
  TWmfWriter w = WmfWithBrush(100, 100, Rgb(255, 0, 0));
  w.Rectangle(10, 10, 51, 51);
  gdiplus::TPlayStatus st;
  const TImage img = RenderWhole(w.Finish(), 200, 200, false, &st);
  EXPECT_EQ(st, gdiplus::psDrawn);
  EXPECT_EQ(img.At(21, 21), kRed);
  EXPECT_EQ(img.At(98, 98), kRed);
  EXPECT_EQ(img.At(17, 50), kWhite);
  EXPECT_EQ(img.At(103, 50), kWhite);

  // Placeable: the box is the picture, whatever its units per inch; an
  // offset target moves it.
  TWmfWriter p;
  p.CreatePen(PS_NULL, 0, 0).SelectObject(0).CreateBrush(BS_SOLID, Rgb(0, 0, 255)).SelectObject(1);
  p.Rectangle(1000, 500, 1501, 1001);
  const std::vector<uint8_t> placeable = p.Finish(true, 1000, 500, 2000, 1500, 1440);
  const TImage img2 = Render(placeable, 120, 120, 10, 20, 100, 100, false);
  EXPECT_EQ(img2.At(12, 22), kBlue);
  EXPECT_EQ(img2.At(58, 68), kBlue);
  EXPECT_EQ(img2.At(63, 50), kWhite);
  EXPECT_EQ(img2.At(8, 50), kWhite);
  // A window with y growing upwards flips the picture.
  TWmfWriter up;
  up.SetWindowOrg(0, 100).SetWindowExt(100, -100);
  up.CreatePen(PS_NULL, 0, 0).SelectObject(0).CreateBrush(BS_SOLID, Rgb(0, 255, 0)).SelectObject(1);
  up.Rectangle(0, 0, 101, 26);
  const TImage img3 = RenderWhole(up.Finish(), 100, 100, false);
  EXPECT_EQ(img3.At(50, 90), kGreen);
  EXPECT_EQ(img3.At(50, 10), kWhite);
}

TEST(MetafilePlayer, EmfFrameAndWorldTransformsMapOntoTheTarget) {
  // The frame of a 100 x 100 pixel picture onto 50 x 50.
  TEmfWriter e = EmfWithBrush(100, 100, Rgb(255, 0, 0));
  e.Rectangle(0, 0, 51, 51);
  TImage img = RenderWhole(e.Finish(), 50, 50, false);
  EXPECT_EQ(img.At(1, 1), kRed);
  EXPECT_EQ(img.At(23, 23), kRed);
  EXPECT_EQ(img.At(28, 28), kWhite);

  // World transform: a translation by (40, 10), then one more by (0, 30)
  // through a right multiply; reset to identity for the last shape.
  TEmfWriter t = EmfWithBrush(100, 100, Rgb(0, 0, 255));
  t.SetWorldTransform(1, 0, 0, 1, 40, 10).Rectangle(0, 0, 11, 11);
  t.ModifyWorldTransform(1, 0, 0, 1, 0, 30, 3).Rectangle(0, 0, 11, 11);
  t.ModifyWorldTransform(1, 0, 0, 1, 0, 0, 1).Rectangle(80, 80, 91, 91);
  img = RenderWhole(t.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(45, 15), kBlue);
  EXPECT_EQ(img.At(45, 45), kBlue);
  EXPECT_EQ(img.At(5, 5), kWhite);
  EXPECT_EQ(img.At(85, 85), kBlue);

  // Map mode with window and viewport: window 10 x 10 onto viewport 100 x 100.
  TEmfWriter m = EmfWithBrush(100, 100, Rgb(0, 255, 0));
  m.SetMapMode(8).SetWindowExt(10, 10).SetViewportExt(100, 100).Rectangle(2, 2, 5, 5);
  img = RenderWhole(m.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(25, 25), kGreen);
  EXPECT_EQ(img.At(15, 25), kWhite);
  EXPECT_EQ(img.At(55, 55), kWhite);
}

TEST(MetafilePlayer, ObjectTablesFollowEachFormatsIndexRules) {
  // WMF: a new object takes the lowest free slot. Pen 0, red 1, blue 2;
  // deleting 1 frees it for green, and selecting 1 draws green.
  TWmfWriter w;
  w.SetWindowExt(40, 20).CreatePen(PS_NULL, 0, 0).SelectObject(0);
  w.CreateBrush(BS_SOLID, Rgb(255, 0, 0)).CreateBrush(BS_SOLID, Rgb(0, 0, 255));
  w.SelectObject(2).DeleteObject(1).CreateBrush(BS_SOLID, Rgb(0, 255, 0)).SelectObject(1).Rectangle(0, 0, 21, 21);
  w.SelectObject(2).Rectangle(20, 0, 41, 21);
  TImage img = RenderWhole(w.Finish(), 40, 20, false);
  EXPECT_EQ(img.At(10, 10), kGreen);
  EXPECT_EQ(img.At(30, 10), kBlue);

  // EMF: the record names the slot; stock objects have the top bit; an
  // object deleted while selected still draws until replaced.
  TEmfWriter e = TEmfWriter::Pixels(60, 20);
  e.SelectObject(0x80000000u | 8);  // NULL_PEN
  e.CreateBrush(5, BS_SOLID, Rgb(255, 0, 0)).SelectObject(5).DeleteObject(5).Rectangle(0, 0, 21, 21);
  e.SelectObject(0x80000000u | 4).Rectangle(20, 0, 41, 21);  // BLACK_BRUSH
  e.CreateBrush(5, BS_NULL, 0).SelectObject(5).Rectangle(40, 0, 61, 21);
  img = RenderWhole(e.Finish(), 60, 20, false);
  EXPECT_EQ(img.At(10, 10), kRed);
  EXPECT_EQ(img.At(30, 10), 0u);
  EXPECT_EQ(img.At(50, 10), kWhite);
}

TEST(MetafilePlayer, SavedStatesAndClippingRestore) {
  // A clip rectangle inside a saved state; after the restore the whole
  // picture is drawable again and the brush is the one saved.
  TEmfWriter e = EmfWithBrush(100, 100, Rgb(255, 0, 0));
  e.SaveDC().IntersectClipRect(10, 10, 30, 30).CreateBrush(3, BS_SOLID, Rgb(0, 0, 255)).SelectObject(3);
  e.Rectangle(0, 0, 101, 101).RestoreDC(-1).Rectangle(50, 50, 101, 101);
  e.ExcludeClipRect(60, 60, 70, 70).CreateBrush(4, BS_SOLID, Rgb(0, 255, 0)).SelectObject(4).Rectangle(55, 55, 75, 75);
  TImage img = RenderWhole(e.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(20, 20), kBlue);
  EXPECT_EQ(img.At(5, 5), kWhite);
  EXPECT_EQ(img.At(35, 35), kWhite);
  EXPECT_EQ(img.At(80, 80), kRed);
  EXPECT_EQ(img.At(57, 57), kGreen);
  EXPECT_EQ(img.At(65, 65), kRed);

  // Region clips in device pixels, then a copy of nothing lifts the clip.
  TEmfWriter r = EmfWithBrush(100, 100, Rgb(255, 0, 0));
  r.ClipRects(5, {{0, 0, 10, 10}, {90, 90, 100, 100}}).Rectangle(0, 0, 101, 101);
  r.ClipRects(5, {}).Raw(75, TBytes().U32(0).U32(5).data);
  r.CreateBrush(3, BS_SOLID, Rgb(0, 0, 255)).SelectObject(3).Rectangle(40, 40, 61, 61);
  img = RenderWhole(r.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(5, 5), kRed);
  EXPECT_EQ(img.At(95, 95), kRed);
  EXPECT_EQ(img.At(30, 30), kWhite);
  EXPECT_EQ(img.At(50, 50), kBlue);

  // WMF regions: the clip becomes the region's rectangles; an index that
  // names no region lifts it.
  TWmfWriter g = WmfWithBrush(100, 100, Rgb(255, 0, 0));
  g.CreateRegion({{0, 0, 10, 10}, {90, 90, 100, 100}}).SelectClipRegion(2).Rectangle(0, 0, 101, 101);
  g.SelectClipRegion(0xFFFF).CreateBrush(BS_SOLID, Rgb(0, 0, 255)).SelectObject(3).Rectangle(40, 40, 61, 61);
  img = RenderWhole(g.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(5, 5), kRed);
  EXPECT_EQ(img.At(95, 95), kRed);
  EXPECT_EQ(img.At(30, 30), kWhite);
  EXPECT_EQ(img.At(50, 50), kBlue);

  // WMF: the same saved state and clip rules.
  TWmfWriter w = WmfWithBrush(100, 100, Rgb(255, 0, 0));
  w.SaveDC().IntersectClipRect(10, 10, 30, 30).Rectangle(0, 0, 101, 101).RestoreDC(-1).Rectangle(50, 50, 101, 101);
  img = RenderWhole(w.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(20, 20), kRed);
  EXPECT_EQ(img.At(40, 40), kWhite);
  EXPECT_EQ(img.At(80, 80), kRed);
}

TEST(MetafilePlayer, BitmapsAreDrawnWhereTheRecordsPlaceThem) {
  // A 2 x 2 bitmap of four colours stretched over 40 x 40 pixels.
  const std::vector<uint8_t> dib = PackedDib24(2, 2, [](int x, int y) {
    return x == 0 ? (y == 0 ? 0xFF0000u : 0x00FF00u) : (y == 0 ? 0x0000FFu : 0x000000u);
  });
  TEmfWriter e = TEmfWriter::Pixels(100, 100);
  e.StretchDIBits(10, 20, 40, 40, 0, 0, 2, 2, dib);
  TImage img = RenderWhole(e.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(15, 25), kRed);
  EXPECT_EQ(img.At(45, 25), kBlue);
  EXPECT_EQ(img.At(15, 55), kGreen);
  EXPECT_EQ(img.At(45, 55), 0u);
  EXPECT_EQ(img.At(55, 25), kWhite);

  TWmfWriter w;
  w.SetWindowExt(100, 100).StretchDib(60, 60, 20, 20, 0, 0, 2, 2, dib);
  img = RenderWhole(w.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(62, 62), kRed);
  EXPECT_EQ(img.At(78, 78), 0u);
  EXPECT_EQ(img.At(50, 50), kWhite);

  // A pattern brush of the bitmap tiles its four colours.
  TEmfWriter p = TEmfWriter::Pixels(40, 40);
  p.SelectObject(0x80000000u | 8).DibPatternBrush(1, dib).SelectObject(1).Rectangle(0, 0, 41, 41);
  img = RenderWhole(p.Finish(), 40, 40, false);
  int seen[4] = {0, 0, 0, 0};
  for (uint32_t px : img.Px) {
    const uint32_t c = px & 0xFFFFFF;
    seen[0] += c == kRed;
    seen[1] += c == kBlue;
    seen[2] += c == kGreen;
    seen[3] += c == 0;
  }
  for (int n : seen) EXPECT_NEAR(n, 400, 40);
  TWmfWriter wp;
  wp.SetWindowExt(40, 40).CreatePen(PS_NULL, 0, 0).SelectObject(0).DibPatternBrush(dib).SelectObject(1).Rectangle(0, 0, 41, 41);
  img = RenderWhole(wp.Finish(), 40, 40, false);
  int red = 0;
  for (uint32_t px : img.Px) red += (px & 0xFFFFFF) == kRed;
  EXPECT_NEAR(red, 400, 40);

  // A constant alpha of one half over white.
  const std::vector<uint8_t> red32 = [] {
    TBytes b;
    b.U32(40).I32(1).I32(1).U16(1).U16(32).U32(0).U32(4).I32(0).I32(0).U32(0).U32(0).U32(0x00FF0000u);
    return b.data;
  }();
  TEmfWriter a = TEmfWriter::Pixels(20, 20);
  a.AlphaBlend(0, 0, 20, 20, red32, 128, false);
  img = RenderWhole(a.Finish(), 20, 20, false);
  EXPECT_TRUE(Near(img.At(10, 10), Px(255, 127, 127), 3)) << std::hex << img.At(10, 10);
}

TEST(MetafilePlayer, PathsFillStrokeAndClip) {
  // A closed figure of lines filled; a path of a rectangle then clips the
  // next fill; Béziers through PolyDraw join the path too.
  TEmfWriter e = EmfWithBrush(100, 100, Rgb(255, 0, 0));
  e.Path(59).MoveTo(10, 10).Poly(6, {{40, 10}, {40, 40}, {10, 40}}).Path(61).Path(60).Path(62);
  e.Path(59).Rectangle(60, 60, 90, 90).Path(60).SelectClipPath(5);
  e.CreateBrush(3, BS_SOLID, Rgb(0, 0, 255)).SelectObject(3).Rectangle(0, 0, 101, 101);
  TImage img = RenderWhole(e.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(25, 25), kRed);
  EXPECT_EQ(img.At(45, 45), kWhite);
  EXPECT_EQ(img.At(75, 75), kBlue);
  EXPECT_EQ(img.At(50, 50), kWhite);
  EXPECT_EQ(img.At(95, 95), kWhite);

  // Stroke and fill: a thick outline around the fill.
  TEmfWriter f = TEmfWriter::Pixels(100, 100);
  f.ExtCreatePen(1, 0x10000 | 0x2000, 6, Rgb(0, 0, 255)).SelectObject(1).CreateBrush(2, BS_SOLID, Rgb(0, 255, 0));
  f.SelectObject(2).Path(59).MoveTo(20, 50).Poly(5, {{20, 10}, {80, 10}, {80, 50}}).LineTo(80, 80).LineTo(20, 80);
  f.Path(61).Path(60).Path(63);
  img = RenderWhole(f.Finish(), 100, 100, false);
  EXPECT_EQ(img.At(50, 50), kGreen);
  EXPECT_EQ(img.At(20, 65), kBlue);
  EXPECT_EQ(img.At(50, 80), kBlue);
  EXPECT_EQ(img.At(5, 5), kWhite);
}

TEST(MetafilePlayer, EmfPlusOnlyDrawsNothingAndDualPlaysItsEmfRecords) {
  TEmfWriter only = TEmfWriter::Pixels(20, 20);
  only.EmfPlusHeader(false).CreateBrush(1, BS_SOLID, Rgb(255, 0, 0)).SelectObject(1).Rectangle(0, 0, 21, 21);
  gdiplus::TPlayStatus st;
  TImage img = RenderWhole(only.Finish(), 20, 20, false, &st);
  EXPECT_EQ(st, gdiplus::psNothingToDraw);
  EXPECT_EQ(img.At(10, 10), kWhite);

  TEmfWriter dual = TEmfWriter::Pixels(20, 20);
  dual.EmfPlusHeader(true).CreateBrush(1, BS_SOLID, Rgb(255, 0, 0)).SelectObject(1).Rectangle(0, 0, 21, 21);
  img = RenderWhole(dual.Finish(), 20, 20, false, &st);
  EXPECT_EQ(st, gdiplus::psDrawn);
  EXPECT_EQ(img.At(10, 10), kRed);
}

TEST(MetafilePlayer, TextIsDrawnInItsColourAndBackground) {
  // Opaque background mode fills behind the text; transparent does not.
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "ExtTextOutW" : "ExtTextOutA");
    TEmfWriter e = TEmfWriter::Pixels(200, 60);
    e.CreateFont(1, -40, 700, u"Arial").SelectObject(1).SetTextColor(Rgb(255, 0, 0)).SetBkColor(Rgb(0, 0, 255));
    e.SetBkMode(2).ExtTextOut(wide, 5, 5, 0, u"HH");
    e.SetBkMode(1).ExtTextOut(wide, 105, 5, 0, u"HH");
    const TImage img = RenderWhole(e.Finish(), 200, 60, false);
    int red = 0, blue = 0, blueRight = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 200; ++x) {
        if (img.At(x, y) == kRed) ++red;
        if (img.At(x, y) == kBlue) ++(x < 100 ? blue : blueRight);
      }
    EXPECT_GT(red, 200);
    EXPECT_GT(blue, 200);
    EXPECT_EQ(blueRight, 0);
  }
  // WMF text in the ANSI code page.
  TWmfWriter w;
  w.SetWindowExt(200, 60).CreateFont(-40, 400, "Arial").SelectObject(0).SetTextColor(Rgb(0, 0, 255)).SetBkMode(1);
  w.TextOut(5, 5, "\xC4H");
  const TImage img = RenderWhole(w.Finish(), 200, 60, false);
  int blue = 0;
  for (uint32_t p : img.Px) blue += (p & 0xFFFFFF) == kBlue;
  EXPECT_GT(blue, 200);
}

namespace {

// One fixture per record family, drawn on a picture of 160 x 120. Each
// avoids what its converter is known to draw wrongly: wmf2gd leaves
// ellipses and chords unfilled and squares round rectangles, wmf2svg
// fills polylines and misplaces arcs, emf2svg-conv draws the simple pens
// one pixel wide, hatches solid, round corners twice as large and every
// polygon by the winding rule. A family without an EMF has no converter
// that draws its EMF form right; exact probes cover it.
struct TFamily {
  const char* Name;
  std::vector<uint8_t> Wmf;
  bool WmfThroughSvg;
  std::vector<uint8_t> Emf;
};

constexpr int kW = 160, kH = 120;
constexpr uint32_t kGeometricFlat = 0x10000 | 0x200 | 0x2000;

// The converters crop a plain WMF to what it draws: every WMF fixture
// starts with a white frame around the whole window.
TWmfWriter WmfFixture() {
  TWmfWriter w;
  w.SetWindowOrg(0, 0).SetWindowExt(kW, kH).CreatePen(0, 1, Rgb(255, 255, 255)).SelectObject(0);
  w.CreateBrush(BS_SOLID, Rgb(255, 255, 255)).SelectObject(1).Rectangle(0, 0, kW, kH);
  w.DeleteObject(0).DeleteObject(1);
  return w;
}

TEmfWriter EmfFixture() { return TEmfWriter::Pixels(kW, kH); }

std::vector<TFamily> Families() {
  std::vector<TFamily> f;
  {  // Shapes with a thick pen and solid brushes.
    TWmfWriter w = WmfFixture();
    w.CreatePen(0, 5, Rgb(0, 0, 128)).SelectObject(0).CreateBrush(BS_SOLID, Rgb(255, 200, 0)).SelectObject(1);
    w.Rectangle(10, 10, 70, 50).Ellipse(90, 10, 150, 50).RoundRect(10, 65, 70, 110, 20, 20);
    TEmfWriter e = EmfFixture();
    e.ExtCreatePen(1, kGeometricFlat, 5, Rgb(0, 0, 128)).SelectObject(1).CreateBrush(2, BS_SOLID, Rgb(255, 200, 0));
    e.SelectObject(2).Rectangle(10, 10, 70, 50).Ellipse(90, 10, 150, 50).Ellipse(10, 65, 70, 110);
    f.push_back({"shapes", w.Finish(), true, e.Finish()});
  }
  {  // Lines, polylines, polygons and polypolygons.
    TWmfWriter w = WmfFixture();
    w.CreatePen(0, 3, Rgb(200, 0, 0)).SelectObject(0).CreateBrush(BS_SOLID, Rgb(0, 160, 0)).SelectObject(1);
    w.MoveTo(5, 5).LineTo(150, 20).Polyline({{5, 30}, {40, 60}, {80, 30}, {120, 60}});
    w.Polygon({{10, 70}, {60, 70}, {35, 110}});
    w.PolyPolygon({{{80, 70}, {150, 70}, {150, 115}, {80, 115}}, {{95, 80}, {135, 80}, {135, 105}, {95, 105}}});
    TEmfWriter e = EmfFixture();
    e.ExtCreatePen(1, kGeometricFlat, 3, Rgb(200, 0, 0)).SelectObject(1).CreateBrush(2, BS_SOLID, Rgb(0, 160, 0));
    e.SelectObject(2).SetPolyFillMode(2);
    e.MoveTo(5, 5).LineTo(150, 20).Poly(87, {{5, 30}, {40, 60}, {80, 30}, {120, 60}});
    e.Poly(3, {{10, 70}, {60, 70}, {35, 110}});
    e.PolyPoly(91, {{{80, 70}, {150, 70}, {150, 115}, {80, 115}}, {{95, 80}, {95, 105}, {135, 105}, {135, 80}}});
    f.push_back({"lines", w.Finish(), false, e.Finish()});
  }
  {  // Arcs, pies and chords.
    TWmfWriter w = WmfFixture();
    w.CreatePen(0, 3, Rgb(0, 0, 0)).SelectObject(0).CreateBrush(BS_SOLID, Rgb(100, 100, 255)).SelectObject(1);
    w.Arc(0x0817, 10, 10, 70, 70, 70, 40, 40, 10).Arc(0x081A, 90, 10, 150, 70, 150, 40, 120, 10);
    TEmfWriter e = EmfFixture();
    e.ExtCreatePen(1, kGeometricFlat, 3, Rgb(0, 0, 0)).SelectObject(1).CreateBrush(2, BS_SOLID, Rgb(100, 100, 255));
    e.SelectObject(2).Arc(45, 10, 10, 70, 70, 70, 40, 40, 10).Arc(47, 90, 10, 150, 70, 150, 40, 120, 10);
    e.Arc(46, 40, 70, 120, 115, 120, 92, 40, 92);
    f.push_back({"arcs", w.Finish(), false, e.Finish()});
  }
  {  // Hatched brushes.
    TWmfWriter w = WmfFixture();
    w.CreatePen(0, 1, 0).SelectObject(0).CreateBrush(BS_HATCHED, Rgb(0, 0, 200), 4).SelectObject(1).SetBkMode(2);
    w.Rectangle(10, 10, 150, 110);
    f.push_back({"hatch", w.Finish(), false, {}});
  }
  {  // Bitmaps.
    const std::vector<uint8_t> dib =
        PackedDib24(8, 6, [](int x, int y) { return uint32_t((x * 32) << 16 | (y * 40) << 8 | 128); });
    TWmfWriter w = WmfFixture();
    w.StretchDib(20, 20, 120, 80, 0, 0, 8, 6, dib);
    TEmfWriter e = EmfFixture();
    e.StretchDIBits(20, 20, 120, 80, 0, 0, 8, 6, dib);
    f.push_back({"bitmap", w.Finish(), false, e.Finish()});
  }
  {  // Text.
    TWmfWriter w = WmfFixture();
    w.CreateFont(-36, 700, "Arial").SelectObject(0).SetTextColor(Rgb(0, 0, 0)).SetBkMode(1).TextOut(10, 30, "Tolv");
    TEmfWriter e = EmfFixture();
    e.CreateFont(1, -36, 700, u"Arial").SelectObject(1).SetTextColor(Rgb(0, 0, 0)).SetBkMode(1);
    e.ExtTextOut(true, 10, 30, 0, u"Tolv");
    f.push_back({"text", w.Finish(), false, e.Finish()});
  }
  return f;
}

}  // namespace

TEST(MetafilePlayer, RecordFamiliesLookAsTheConvertersDrawThem) {
  // Tolerance: anti-aliasing and stroke placement differ by a pixel at
  // edges, so the mean absolute difference per channel stays below 12 (of
  // 255) and fewer than 8 % of pixels have a channel off by more than 96.
  ScratchFolder folder;
  for (const TFamily& fam : Families()) {
    SCOPED_TRACE(fam.Name);
    const std::string name(fam.Name);
    // WMF through wmf2gd at its own size, ours onto the same pixels.
    folder.Write(name + ".wmf", fam.Wmf);
    if (fam.WmfThroughSvg) {
      RunTool("wmf2svg -o '" + folder.File(name + "-wmf.svg") + "' '" + folder.File(name + ".wmf") + "'");
      RunTool("rsvg-convert -o '" + folder.File(name + "-wmf.png") + "' '" + folder.File(name + "-wmf.svg") + "'");
    } else {
      RunTool("wmf2gd -t png -o '" + folder.File(name + "-wmf.png") + "' '" + folder.File(name + ".wmf") + "'");
    }
    const TImage wmfOracle = LoadPng(folder.File(name + "-wmf.png"));
    ASSERT_GE(wmfOracle.W, kW - 2);
    const TImage wmfOurs = Render(fam.Wmf, wmfOracle.W, wmfOracle.H, 0, 0, kW, kH, true);
    // A hatch's phase is the device origin's, which the converter places
    // one pixel off: compared by density.
    const TDifference dw = fam.Name == std::string("hatch") ? Compare(Downsample(wmfOurs, 8), Downsample(wmfOracle, 8))
                                                             : Compare(wmfOurs, wmfOracle);
    EXPECT_LT(dw.Mean, 12.0) << "wmf";
    EXPECT_LT(dw.Different, 0.08) << "wmf";

    // EMF through emf2svg-conv and rsvg-convert.
    if (fam.Emf.empty()) continue;
    folder.Write(name + ".emf", fam.Emf);
    RunTool("emf2svg-conv -i '" + folder.File(name + ".emf") + "' -o '" + folder.File(name + ".svg") + "'");
    RunTool("rsvg-convert -o '" + folder.File(name + "-emf.png") + "' '" + folder.File(name + ".svg") + "'");
    const TImage emfOracle = LoadPng(folder.File(name + "-emf.png"));
    ASSERT_GE(emfOracle.W, kW - 2);
    const TImage emfOurs = Render(fam.Emf, emfOracle.W, emfOracle.H, 0, 0, kW, kH, true);
    const TDifference de = Compare(emfOurs, emfOracle);
    EXPECT_LT(de.Mean, 12.0) << "emf";
    EXPECT_LT(de.Different, 0.08) << "emf";
  }
}
