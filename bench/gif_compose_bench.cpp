// GIF animations composed by the I/O component: the last frame of a file
// loaded cold (every frame drawn once, in one walk), and every frame in turn
// through the frame cache (one frame decoded per step). Driven by
// gif_compose_vs_pillow.py, which makes the input and times Pillow's seek
// in the same run.
//
//   gif_compose_bench --file=x.gif [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"

namespace {

using namespace bl;

int32_t FrameCount(const std::string& File) {
  TPelmoraIO io;
  io.SetGIFFrameCaching(blfcNever);
  io.Params().SetGIF_ImageIndex(0);
  return io.LoadFromFileGIF(File);
}

// The last frame, composed from the first with no cache.
void BM_Cold(benchmark::State& State, std::string File) {
  const int32_t count = FrameCount(File);
  for (auto _ : State) {
    TPelmoraIO io;
    io.SetGIFFrameCaching(blfcNever);
    io.Params().SetGIF_ImageIndex(count - 1);
    io.LoadFromFileGIF(File);
    if (io.Aborting()) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(io.BLBitmap()->GetScanline(0));
  }
  State.counters["frames"] = count;
}

// Frames 0 to N - 1 in turn with the cache; the time per frame is the
// total divided by the count.
void BM_Step(benchmark::State& State, std::string File) {
  const int32_t count = FrameCount(File);
  for (auto _ : State) {
    TPelmoraIO io;
    io.SetGIFFrameCaching(blfcAlways);
    for (int32_t n = 0; n < count; ++n) {
      io.Params().SetGIF_ImageIndex(n);
      io.LoadFromFileGIF(File);
      if (io.Aborting()) State.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(io.BLBitmap()->GetScanline(0));
  }
  State.counters["frames"] = count;
  State.counters["per_frame_ms"] = benchmark::Counter(static_cast<double>(count) / 1000.0,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  CreateGlobalSettings();
  RegisterInternalFileFormats();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--file=", 0) == 0) {
      const std::string f = arg.substr(std::strlen("--file="));
      benchmark::RegisterBenchmark("compose/cold_last", BM_Cold, f)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("compose/step_all", BM_Step, f)->Unit(benchmark::kMillisecond);
    } else {
      rest.push_back(argv[i]);
    }
  }
  benchimages::RunBenchmarks(rest);
  FreeFileFormatRegistry();
  FreeGlobalSettings();
  return 0;
}
