// SVG documents through the I/O object:
//   render/NAME   LoadFromFile with the size asked (default 2000 x 2000)
//   params/NAME   ParamsFromFile: size, tag count and title, nothing drawn
//
// With --once=PATH the program renders PATH once and exits, and with
// --once-params=PATH it reads its parameters once, so that either can be
// timed as a whole process beside `rsvg-convert -w N -h N`. Driven by
// svg_vs_rsvg.py, which makes the documents and times rsvg-convert in the
// same run.
//
//   svg_bench --render=a.svg,b.svg [--size=N] [benchmark flags]
//   svg_bench --once=a.svg [--size=N]
//   svg_bench --once-params=a.svg
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"

namespace {

int gSize = 2000;

bool Render(const std::string& File, bl::TPelmoraIO& Io) {
  Io.Params().SetLoadToWidth(gSize);
  Io.Params().SetLoadToHeight(gSize);
  Io.Params().SetAutoScaleImport(true);
  return Io.LoadFromFile(File, false) && Io.BLBitmap()->Width() == gSize && Io.BLBitmap()->Height() == gSize;
}

bool RenderOnce(const std::string& File) {
  bl::TPelmoraIO io;
  return Render(File, io);
}

bool ParamsOnce(const std::string& File) {
  bl::TPelmoraIO io;
  return io.ParamsFromFile(File, false) && io.Params().SVG_TagCount() > 0;
}

void BM_Render(benchmark::State& State, std::string File) {
  for (auto _ : State) {
    bl::TPelmoraIO io;
    if (!Render(File, io)) State.SkipWithError("render failed");
    benchmark::DoNotOptimize(io.BLBitmap()->GetScanline(0));
  }
}

void BM_Params(benchmark::State& State, std::string File) {
  int32_t tags = 0;
  for (auto _ : State) {
    bl::TPelmoraIO io;
    if (!io.ParamsFromFile(File, false)) State.SkipWithError("params failed");
    tags = io.Params().SVG_TagCount();
  }
  State.counters["tags"] = tags;
}

}  // namespace

int main(int argc, char** argv) {
  bl::RunStaticInitialization();
  // The size comes first so that every other option sees it.
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--size=", 0) == 0) gSize = std::stoi(a.substr(7));
  }
  return benchimages::BenchMain(
      argc, argv, "svg_bench",
      {{"--size=", [](const std::string&) { return true; }},
       {"--once=", RenderOnce, true, "did not render"},
       {"--once-params=", ParamsOnce, true, "gave no parameters"},
       benchimages::FileBenchmarks("--render=", {{"render", BM_Render}, {"params", BM_Params}})});
}
