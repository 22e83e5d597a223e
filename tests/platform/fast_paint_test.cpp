// The quick fills and hairlines against cairo's own: the same shapes on
// the same surfaces must come out alike up to anti-aliasing rounding, and
// every state they cannot honour must leave the drawing to cairo.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/graphics/fast_paint.h"

namespace {

// The three measures catch different faults: Max a single wrong pixel, Mean an error spread over
// the surface, InkRatio shapes that come out steadily too heavy or too light though no pixel is
// far off.
struct Difference {
  int Max = 0;
  double Mean = 0;
  double InkRatio = 1;  // our ink / cairo's ink, over all channels
};

// Draws Shape twice on a fresh W x H surface filled with Background: once
// through the quick road (which must accept it), once through cairo.
Difference Compare(cairo_format_t Format, uint32_t Background, const std::function<void(cairo_t*)>& Setup,
                   bool Fill = false, int W = 96, int H = 80) {
  cairo_surface_t* ours = cairo_image_surface_create(Format, W, H);
  cairo_surface_t* theirs = cairo_image_surface_create(Format, W, H);
  for (cairo_surface_t* s : {ours, theirs}) {
    // Filling W * H pixels in one run needs rows without padding. That holds here, as both formats
    // used take four bytes a pixel and cairo's stride is then W * 4.
    auto* d = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    for (int i = 0; i < W * H; ++i) d[i] = Background;
    // The pixels were written behind cairo's back, and it must be told before it draws on them.
    cairo_surface_mark_dirty(s);
  }
  cairo_t* a = cairo_create(ours);
  // Path, source, clip and pen belong to the context and not to the surface, so Setup runs once
  // for each of the two contexts.
  Setup(a);
  // If the quick road refuses, the test is marked as failed but goes on. Nothing is drawn on this
  // surface then, and InkRatio becomes 0 wherever cairo did draw.
  EXPECT_TRUE(Fill ? vcl::FastFillPreserve(a) : vcl::FastStrokePreserve(a));
  cairo_destroy(a);
  cairo_t* b = cairo_create(theirs);
  Setup(b);
  if (Fill)
    cairo_fill(b);
  else
    cairo_stroke(b);
  cairo_destroy(b);
  // Pending drawing must reach the pixels before they are read directly.
  cairo_surface_flush(ours);
  cairo_surface_flush(theirs);
  const auto* p = cairo_image_surface_get_data(ours);
  const auto* q = cairo_image_surface_get_data(theirs);
  Difference d;
  double sum = 0, inkOurs = 0, inkTheirs = 0;
  // Seen as bytes, the background has the same channel order in memory as the surfaces, so bg[i %
  // 4] is the value that byte i started with.
  const auto* bg = reinterpret_cast<const uint8_t*>(&Background);
  // The fourth byte of an RGB24 pixel is undefined in cairo, so comparing it could fail for no
  // reason. On ARGB32 it is the alpha and counts.
  const int channels = Format == CAIRO_FORMAT_ARGB32 ? 4 : 3;
  for (int i = 0; i < W * H * 4; ++i) {
    if (i % 4 >= channels) continue;
    const int diff = std::abs(int(p[i]) - int(q[i]));
    d.Max = std::max(d.Max, diff);
    sum += diff;
    // Ink is the distance from the background, whichever way it goes, so light shapes on grey
    // count as much as dark ones.
    inkOurs += std::abs(int(p[i]) - int(bg[i % 4]));
    inkTheirs += std::abs(int(q[i]) - int(bg[i % 4]));
  }
  d.Mean = sum / (W * H * channels);
  // With no ink from cairo there is nothing to divide by: 1 if ours is blank as well, 0 if we
  // alone drew something.
  d.InkRatio = inkTheirs > 0 ? inkOurs / inkTheirs : (inkOurs == 0 ? 1 : 0);
  cairo_surface_destroy(ours);
  cairo_surface_destroy(theirs);
  return d;
}

// Each point lies 4/5 of pi, or 144 degrees, after the last, starting at the top: for a centre of
// (48, 40) and radius 35 the first is (48, 5). The edges cross, and the middle is wound twice, so
// it is filled by the non-zero rule and left empty by the even-odd rule.
void Star(cairo_t* cr, double cx, double cy, double r) {
  for (int i = 0; i < 5; ++i) {
    const double t = i * 4 * M_PI / 5 - M_PI / 2;
    if (i == 0)
      cairo_move_to(cr, cx + r * std::cos(t), cy + r * std::sin(t));
    else
      cairo_line_to(cr, cx + r * std::cos(t), cy + r * std::sin(t));
  }
  cairo_close_path(cr);
}

TEST(FastPaint, FillsMatchCairo) {
  struct Case {
    const char* what;
    cairo_format_t format;
    std::function<void(cairo_t*)> setup;
  } cases[] = {
      {"star, non-zero", CAIRO_FORMAT_RGB24,
       [](cairo_t* cr) {
         Star(cr, 48, 40, 35);
         cairo_set_source_rgb(cr, 0.8, 0.1, 0.2);
       }},
      {"star, even-odd, half transparent on ARGB", CAIRO_FORMAT_ARGB32,
       [](cairo_t* cr) {
         Star(cr, 48, 40, 35);
         cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
         cairo_set_source_rgba(cr, 0.1, 0.6, 0.9, 0.5);
       }},
      {"circle through a scale and a clip", CAIRO_FORMAT_RGB24,
       [](cairo_t* cr) {
         // The clip is set before the scale, so it is in surface pixels: x from 10 to 70, y from 5
         // to 55. The circle's centre lands at (3.25 + 20 * 2, 2.5 + 25 * 1.5) = (43.25, 40) with
         // radii 36 and 27, so the clip cuts it on the left, the right and below.
         cairo_rectangle(cr, 10, 5, 60, 50);
         cairo_clip(cr);
         cairo_translate(cr, 3.25, 2.5);
         cairo_scale(cr, 2, 1.5);
         cairo_arc(cr, 20, 25, 18, 0, 2 * M_PI);
         cairo_set_source_rgb(cr, 0.2, 0.7, 0.3);
       }},
      {"a shape larger than the surface", CAIRO_FORMAT_ARGB32,
       [](cairo_t* cr) {
         // All three corners lie off the surface, yet the edges outside still decide which pixels
         // are inside.
         cairo_move_to(cr, -500, -300);
         cairo_line_to(cr, 900, 20);
         cairo_line_to(cr, 30, 700);
         cairo_close_path(cr);
         cairo_set_source_rgba(cr, 0.9, 0.9, 0.1, 0.8);
       }},
      {"two subpaths, one left open", CAIRO_FORMAT_RGB24,
       [](cairo_t* cr) {
         // The second subpath is never closed. Filling closes it with a straight edge from (55.3,
         // 70.6) back to (50, 10), and the quick fill has to do the same.
         cairo_rectangle(cr, 5.5, 5.25, 30.5, 20.75);
         cairo_move_to(cr, 50, 10);
         cairo_line_to(cr, 90, 30);
         cairo_line_to(cr, 55.3, 70.6);
         cairo_set_source_rgb(cr, 0, 0, 0);
       }},
  };
  for (const Case& c : cases) {
    // A mid-grey background lets both lighter and darker sources leave ink.
    const Difference d = Compare(c.format, 0xFF808080u, c.setup, true);
    // Cairo samples coverage on a grid; these cells measure it exactly.
    EXPECT_LE(d.Max, 24) << c.what;
    EXPECT_LT(d.Mean, 0.5) << c.what;
    EXPECT_NEAR(d.InkRatio, 1.0, 0.01) << c.what;
  }
}

TEST(FastPaint, ThinOutlinesMatchCairo) {
  struct Case {
    const char* what;
    double width;
    cairo_line_join_t join;
    cairo_line_cap_t cap;
    bool closed;
  } cases[] = {
      {"one pixel, bevel, closed", 1, CAIRO_LINE_JOIN_BEVEL, CAIRO_LINE_CAP_BUTT, true},
      {"half a pixel, round, open", 0.5, CAIRO_LINE_JOIN_ROUND, CAIRO_LINE_CAP_ROUND, false},
      {"one pixel, square caps", 1, CAIRO_LINE_JOIN_BEVEL, CAIRO_LINE_CAP_SQUARE, false},
  };
  for (const Case& c : cases) {
    const Difference d = Compare(CAIRO_FORMAT_RGB24, 0xFFFFFFFFu,
                                 [&](cairo_t* cr) {
                                   // The zigzag turns sharply and crosses itself. Its joins are
                                   // bevel or round, since a miter at such corners is a reason for
                                   // refusal, tested further down.
                                   cairo_move_to(cr, 10.5, 10.5);
                                   cairo_line_to(cr, 80.5, 20.5);
                                   cairo_line_to(cr, 20.5, 70.5);
                                   cairo_line_to(cr, 60.5, 8.5);
                                   cairo_line_to(cr, 88.5, 70.5);
                                   if (c.closed) cairo_close_path(cr);
                                   cairo_set_line_width(cr, c.width);
                                   cairo_set_line_join(cr, c.join);
                                   cairo_set_line_cap(cr, c.cap);
                                   cairo_set_source_rgb(cr, 0.1, 0.1, 0.5);
                                 });
    // Where two parts of the outline cross, coverage adds up where cairo
    // takes the union: a pixel or two there differ more.
    EXPECT_LE(d.Max, 128) << c.what;
    EXPECT_LT(d.Mean, 2.0) << c.what;
    // The limit is wider than the 1% for fills because the crossings add ink that cairo's union
    // does not have.
    EXPECT_NEAR(d.InkRatio, 1.0, 0.06) << c.what;
  }
}

// A refusal must return false and leave the path in place, so that the caller can hand the same
// context on to cairo. Each case changes one state of a context that would otherwise be accepted.
TEST(FastPaint, LeavesWhatItCannotDoToCairo) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 40);
  struct Case {
    const char* what;
    std::function<void(cairo_t*)> setup;
  } cases[] = {
      {"aliased", [](cairo_t* cr) { cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE); }},
      {"another operator", [](cairo_t* cr) { cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE); }},
      {"a gradient",
       [](cairo_t* cr) {
         cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 40, 0);
         cairo_set_source(cr, p);
         // cairo_set_source takes its own reference, so the test can give up its own here.
         cairo_pattern_destroy(p);
       }},
      {"a clip that is no rectangle",
       [](cairo_t* cr) {
         cairo_arc(cr, 20, 20, 10, 0, 2 * M_PI);
         cairo_clip(cr);
       }},
      {"a clip off the pixel grid",
       [](cairo_t* cr) {
         // The left edge at x = 2.5 runs through the middle of a pixel column, so that column
         // would need partial coverage from the clip itself.
         cairo_rectangle(cr, 2.5, 2, 10, 10);
         cairo_clip(cr);
       }},
      {"dashes",
       [](cairo_t* cr) {
         const double dash[] = {2, 2};
         cairo_set_dash(cr, dash, 2, 0);
       }},
      {"a pen wider than a pixel", [](cairo_t* cr) { cairo_set_line_width(cr, 1.5); }},
      {"a pen squeezed one way", [](cairo_t* cr) { cairo_scale(cr, 1, 0.5); }},
  };
  for (const Case& c : cases) {
    cairo_t* cr = cairo_create(s);
    // This comes before the setup so that a case can override it. Cairo's default width is 2,
    // which is over a pixel: left at that, each stroke could be refused for its width and the
    // other cases would prove nothing.
    cairo_set_line_width(cr, 1);
    c.setup(cr);
    // This drops whatever path the setup left, while clip, pen and scale stay in force for the
    // rectangle.
    cairo_new_path(cr);
    cairo_rectangle(cr, 5, 5, 20, 20);
    EXPECT_FALSE(vcl::FastStrokePreserve(cr)) << c.what;
    // The fill has no pen: only the states that concern it refuse.
    const std::string what = c.what;
    // The comparison goes through std::string because two char pointers would be compared by
    // address. The names must match the table above word for word, or a case that concerns the pen
    // alone would be expected to refuse a fill.
    if (what != "dashes" && what != "a pen wider than a pixel" && what != "a pen squeezed one way") {
      EXPECT_FALSE(vcl::FastFillPreserve(cr)) << c.what;
    }
    // The path is still there for cairo.
    double x1, y1, x2, y2;
    cairo_path_extents(cr, &x1, &y1, &x2, &y2);
    // An empty path has extents of all zeros, so x1 < x2 fails if the path was consumed.
    EXPECT_LT(x1, x2) << c.what;
    cairo_destroy(cr);
  }
  {
    // A sharp corner with a miter join: cairo draws a spike there.
    cairo_t* cr = cairo_create(s);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, 5, 5);
    // The half angle at (35, 10) is atan(5 / 30), about 9.5 degrees, which makes the miter about 6
    // times the line width. That is under cairo's default limit of 10, so cairo does not fall back
    // to a bevel.
    cairo_line_to(cr, 35, 10);
    cairo_line_to(cr, 5, 15);
    EXPECT_FALSE(vcl::FastStrokePreserve(cr));
    // A gentle one does not spike.
    cairo_new_path(cr);
    cairo_move_to(cr, 5, 5);
    // The line turns by only atan(5 / 15), about 18 degrees, and the miter is about 1.01 times the
    // line width.
    cairo_line_to(cr, 20, 5);
    cairo_line_to(cr, 35, 10);
    EXPECT_TRUE(vcl::FastStrokePreserve(cr));
    cairo_destroy(cr);
  }
  cairo_surface_destroy(s);
}

}  // namespace
