// What the viewer does with a 24-bit 6000 x 4000 image:
//   Render/Window100  a 1920 x 1080 window of it at 100% into a 24-bit
//                     target (the direct road, row segments copied);
//   Render/MemcpyRows the same output bytes copied row by row with memcpy,
//                     the floor for the line above;
//   Render/Fit        the whole image fitted into 1920 x 1080 (1620 x 1080)
//                     with the default display filter (the settings'
//                     DefaultResampleFilter, rfFastLinear): the filtered
//                     road through a clipped view;
//   Render/FitTriangle, Render/FitBilinear the same with rfTriangle and the
//                     area-interpolating rfBilinear.
//
//   render_bench [--write-input=FILE.ppm] [--threads=N]
//                [benchmark flags]
//
// --write-input writes the synthetic source as a binary PPM and exits, so
// that Pillow can be timed on the same pixels (render_vs_pillow.py).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/render.h"
#include "bench_images.h"
#include "foundation/settings.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;
constexpr int kViewW = 1920, kViewH = 1080;

std::unique_ptr<bl::TBLBitmap> gSource;

void MakeSource(bl::TBLBitmap& b) { benchimages::MakeSource(b, kWidth, kHeight); }

using benchimages::WritePPM;

// The window's origin: somewhere in the middle, as after scrolling.
constexpr int kX = 2011, kY = 1403;

void BM_Window100(benchmark::State& state) {
  bl::TBLBitmap target(kViewW, kViewH, bl::bl24RGB, 0, 255);
  for (auto _ : state) {
    gSource->RenderToTBLBitmapEx(&target, 0, 0, kViewW, kViewH, kX, kY, kViewW, kViewH, true, 255, bl::rfNone,
                                 bl::bllNormal, 1);
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kViewW * kViewH * 3);
}

void BM_MemcpyRows(benchmark::State& state) {
  bl::TBLBitmap target(kViewW, kViewH, bl::bl24RGB, 0, 255);
  for (auto _ : state) {
    for (int y = 0; y < kViewH; ++y)
      std::memcpy(target.GetScanline(y), static_cast<const uint8_t*>(gSource->GetScanline(kY + y)) + kX * 3,
                  kViewW * 3);
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kViewW * kViewH * 3);
}

void BM_Fit(benchmark::State& state, bl::TResampleFilter filter) {
  const int w = kViewH * gSource->Width() / gSource->Height(), h = kViewH;
  bl::TBLBitmap target(kViewW, kViewH, bl::bl24RGB, 0, 255);
  for (auto _ : state) {
    gSource->RenderToTBLBitmapEx(&target, (kViewW - w) / 2, 0, w, h, 0, 0, gSource->Width(), gSource->Height(), true,
                                 255, filter, bl::bllNormal, 1);
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  state.counters["width"] = w;
  state.counters["height"] = h;
  state.counters["filter"] = filter;
}

}  // namespace

int main(int argc, char** argv) {
  benchimages::TBenchArgs args = benchimages::ParseBenchArgs(argc, argv);
  benchimages::CreateSettings(args.Threads);
  gSource = std::make_unique<bl::TBLBitmap>();
  MakeSource(*gSource);
  if (!args.WriteInput.empty()) return WritePPM(*gSource, args.WriteInput) ? 0 : 1;

  benchmark::RegisterBenchmark("Render/Window100", BM_Window100)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Render/MemcpyRows", BM_MemcpyRows)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Render/Fit", BM_Fit, bl::BLGlobalSettings()->DefaultResampleFilter())
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Other filters a viewer may be set to, for comparison.
  benchmark::RegisterBenchmark("Render/FitTriangle", BM_Fit, bl::rfTriangle)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Render/FitBilinear", BM_Fit, bl::rfBilinear)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchimages::RunBenchmarks(args.Rest);
  gSource.reset();
  bl::FreeGlobalSettings();
  return 0;
}
