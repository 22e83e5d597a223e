// Shapes drawn closed through their outlines, on both roads.
#include <gtest/gtest.h>

#include "bitmap/canvas.h"
#include "canvas_fixture.h"

namespace {

using namespace bl;
using canvastest::TSurface;

using CanvasDrawShape = canvastest::CanvasTest;

TEST_F(CanvasDrawShape, FilledAndOutlinedWithinTheBox) {
  for (bool gdiplus : {true, false}) {
    TSurface s(60, 40);
    TBLCanvas c(s.Canvas(), false, gdiplus);
    c.Brush()->SetColor(0x0000FF);
    c.Pen()->SetColor(0x000000);
    c.DrawShape(TRect{50, 30, 10, 10}, blsEllipse);  // corners in any order
    EXPECT_EQ(s.Rgb(30, 20), 0xFF0000u) << gdiplus;
    // An ellipse leaves the box's corners alone; nothing outside the box.
    EXPECT_EQ(s.Rgb(11, 11), 0xFFFFFFu) << gdiplus;
    for (int32_t y = 0; y < 40; ++y) {
      EXPECT_EQ(s.Rgb(5, y), 0xFFFFFFu) << gdiplus;
      EXPECT_EQ(s.Rgb(55, y), 0xFFFFFFu) << gdiplus;
    }
    EXPECT_EQ(s.InkInRow(5), 0) << gdiplus;
    EXPECT_EQ(s.InkInRow(35), 0) << gdiplus;
    // The outline is there: black at the left end of the middle row.
    EXPECT_NE(s.Row(20).find('#'), std::string::npos);
    const size_t first = s.Row(20).find('#');
    EXPECT_EQ(s.Rgb(int32_t(first), 20), 0u) << gdiplus;
  }
}

}  // namespace
