// All pages of a multi-page TIFF into a multi-image container that keeps at
// most ImageCacheSize images in memory: the time of the whole load, and the
// memory it needs above what the process held before (peak resident set
// after the first load minus the resident set before it), in pages of the
// file's size.
//
// Usage: mio_tiff_bench --pages=FILE.tif [--cache=10] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_mio.h"

namespace {

using namespace bl;

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
int64_t StatusKB(const char* Key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  int64_t kb = 0;
  const size_t n = std::strlen(Key);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, Key, n) == 0 && line[n] == ':') kb = std::atoll(line + n + 1);
  std::fclose(f);
  return kb;
}

void BM_LoadAllPages(benchmark::State& State, const std::string& File, int32_t Cache) {
  bool first = true;
  double peakOverStartMB = 0, pageMB = 0;
  int32_t pages = 0;
  for (auto _ : State) {
    TBLMultiBitmap container;
    container.SetImageCacheSize(Cache);
    const int64_t before = StatusKB("VmRSS");
    auto mio = TPelmoraMIO::CreateFromBLMBitmap(&container);
    if (!mio->LoadFromFileTIFF(File)) State.SkipWithError("load failed");
    pages = container.Count();
    if (first && pages > 0) {
      // The high-water mark only grows: only the first load measures.
      peakOverStartMB = static_cast<double>(StatusKB("VmHWM") - before) / 1024.0;
      pageMB = static_cast<double>(container.ImageWidth(0)) * container.ImageHeight(0) *
               container.ImageBitCount(0) / 8.0 / (1024.0 * 1024.0);
      first = false;
    }
  }
  State.counters["pages"] = pages;
  State.counters["peak_over_start_MB"] = peakOverStartMB;
  State.counters["page_MB"] = pageMB;
  State.counters["peak_in_pages"] = pageMB > 0 ? peakOverStartMB / pageMB : 0;
}

}  // namespace

int main(int argc, char** argv) {
  RunStaticInitialization();
  std::vector<char*> rest;
  std::string file;
  int32_t cache = 10;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--pages=", 0) == 0)
      file = arg.substr(8);
    else if (arg.rfind("--cache=", 0) == 0)
      cache = std::atoi(arg.c_str() + 8);
    else
      rest.push_back(argv[i]);
  }
  if (!file.empty())
    benchmark::RegisterBenchmark("load-all/pages", BM_LoadAllPages, file, cache)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  benchimages::RunBenchmarks(rest);
  RunStaticFinalization();
  return 0;
}
