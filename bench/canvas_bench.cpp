// Anti-aliased polygons through the drawing canvas against cairo drawing
// the same polygons itself:
//   Polygons/Canvas24   100,000 small polygons (five vertices inside a
//                       32-pixel box, scattered over 2000 x 2000), each
//                       filled and outlined one pixel wide, in colours
//                       from a small palette, through TBLCanvas on a
//                       24-bit run-time bitmap
//   Polygons/Canvas32   the same on a 32-bit bitmap (opaque RGB road)
//   Polygons/Cairo      the same polygons straight onto a cairo image
//                       surface of that size
//
// canvas_vs_cairo.py turns the times into ratios.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <memory>
#include <vector>

#include "bitmap/canvas.h"
#include "bitmap/metafile.h"
#include "foundation/settings.h"
#include "platform/graphics/graphics.h"

namespace {

constexpr int kSize = 2000, kPolygons = 100000, kVertices = 5;

struct TPolygon {
  vcl::TPoint P[kVertices];
  int Colour;
};

constexpr uint32_t kPalette[8] = {0xC03020, 0x20A040, 0x3050C0, 0xE0C030, 0x9040B0, 0x30B0B0, 0x606060, 0xF08020};

const std::vector<TPolygon>& Polygons() {
  static const std::vector<TPolygon> polygons = [] {
    std::vector<TPolygon> r(kPolygons);
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<int32_t>((seed >> 8) % n);
    };
    for (TPolygon& p : r) {
      const int32_t x = next(kSize - 32), y = next(kSize - 32);
      for (vcl::TPoint& v : p.P) v = vcl::TPoint{x + next(32), y + next(32)};
      p.Colour = next(8);
    }
    return r;
  }();
  return polygons;
}

void Canvas(benchmark::State& state, vcl::TPixelFormat Format) {
  bl::LoadGdiPlus();
  vcl::TBitmap bitmap;
  bitmap.SetPixelFormat(Format);
  bitmap.SetSize(kSize, kSize);
  const std::vector<TPolygon>& polygons = Polygons();
  for (auto _ : state) {
    bl::TBLCanvas canvas(bitmap.Canvas(), true, true);
    canvas.Pen()->SetWidth(1);
    for (const TPolygon& p : polygons) {
      canvas.Brush()->SetColor(static_cast<bl::TColor>(kPalette[p.Colour]));
      canvas.Pen()->SetColor(static_cast<bl::TColor>(kPalette[(p.Colour + 3) % 8]));
      canvas.Polygon(std::span<const vcl::TPoint>(p.P, kVertices));
    }
  }
  bl::UnloadGdiPlus(false);
  state.counters["polygons"] = kPolygons;
}

void Cairo(benchmark::State& state) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kSize, kSize);
  const std::vector<TPolygon>& polygons = Polygons();
  auto rgb = [](cairo_t* cr, uint32_t c) {
    cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, (c >> 8 & 0xFF) / 255.0, (c >> 16 & 0xFF) / 255.0);
  };
  for (auto _ : state) {
    cairo_t* cr = cairo_create(surface);
    cairo_set_line_width(cr, 1);
    for (const TPolygon& p : polygons) {
      cairo_move_to(cr, p.P[0].X + 0.5, p.P[0].Y + 0.5);
      for (int i = 1; i < kVertices; ++i) cairo_line_to(cr, p.P[i].X + 0.5, p.P[i].Y + 0.5);
      cairo_close_path(cr);
      rgb(cr, kPalette[p.Colour]);
      cairo_fill_preserve(cr);
      rgb(cr, kPalette[(p.Colour + 3) % 8]);
      cairo_stroke(cr);
    }
    cairo_destroy(cr);
  }
  cairo_surface_destroy(surface);
  state.counters["polygons"] = kPolygons;
}

}  // namespace

BENCHMARK_CAPTURE(Canvas, Canvas24, vcl::pf24bit)->Name("Polygons/Canvas24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Canvas, Canvas32, vcl::pf32bit)->Name("Polygons/Canvas32")->Unit(benchmark::kMillisecond);
BENCHMARK(Cairo)->Name("Polygons/Cairo")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
