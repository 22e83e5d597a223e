// JPEG 2000 decoding into a bitmap and the header-only parameter read.
// Driven by jpeg2000_vs_peers.py, which makes the files and times the
// reference decoder and ImageMagick in the same run.
//
//   jpeg2000_bench --decode=a.jp2,b.jp2 --params=big.jp2,small.jp2 [benchmark flags]
#include <benchmark/benchmark.h>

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

// The native reader over the file's bytes in memory, as the dispatcher
// calls it; the counter says how many threads the library was given.
void BM_Decode(benchmark::State& State, std::string File) {
  benchimages::TimeReadFromMemory(State, File, [](vcl::TStream& Stream, TBLBitmap& Bitmap) {
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    NativeJ2KReadStream(Stream, &Bitmap, params, progress, false);
    return !aborting;
  });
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
  const int result = benchimages::BenchMain(
      argc, argv, "jpeg2000_bench",
      {benchimages::FileBenchmarks("--decode=", {{"decode", BM_Decode}}, benchmark::kMillisecond, true),
       benchimages::FileBenchmarks("--params=", {{"params", BM_ParamsFromFile}}, benchmark::kMicrosecond)});
  FreeGlobalSettings();
  return result;
}
