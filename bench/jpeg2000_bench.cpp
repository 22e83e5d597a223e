// JPEG 2000 decoding into a bitmap and the header-only parameter read.
// Driven by jpeg2000_vs_peers.py, which makes the files and times the
// reference decoder and ImageMagick in the same run.
//
//   jpeg2000_bench --decode=a.jp2,b.jp2 --params=big.jp2,small.jp2 [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg2000_native.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "foundation/system_info.h"
#include "io/pelmora_io.h"

namespace {

using namespace bl;

using benchimages::ReadWhole;

// The native reader over the file's bytes in memory, as the dispatcher
// calls it; the counter says how many threads the library was given.
void BM_Decode(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> data = ReadWhole(File);
  for (auto _ : State) {
    TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
    TBLBitmap bitmap;
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    NativeJ2KReadStream(stream, &bitmap, params, progress, false);
    if (aborting) State.SkipWithError("read failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
  State.counters["library_threads"] = CountProcessorCores();
}

void BM_ParamsFromFile(benchmark::State& State, std::string File) {
  TPelmoraIO io;
  for (auto _ : State)
    if (!io.ParamsFromFile(File, false)) State.SkipWithError("params failed");
}

}  // namespace

int main(int argc, char** argv) {
  CreateGlobalSettings();
  ResetImagingServices();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* prefix) { return arg.rfind(prefix, 0) == 0 ? arg.substr(std::strlen(prefix)) : ""; };
    if (const std::string v = value("--decode="); !v.empty()) {
      for (const std::string& f : benchimages::SplitList(v))
        benchmark::RegisterBenchmark(("decode/" + std::filesystem::path(f).filename().string()).c_str(), BM_Decode, f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    } else if (const std::string p = value("--params="); !p.empty()) {
      for (const std::string& f : benchimages::SplitList(p))
        benchmark::RegisterBenchmark(("params/" + std::filesystem::path(f).filename().string()).c_str(),
                                     BM_ParamsFromFile, f)
            ->Unit(benchmark::kMicrosecond);
    } else {
      rest.push_back(argv[i]);
    }
  }
  benchimages::RunBenchmarks(rest);
  FreeGlobalSettings();
  return 0;
}
