// A PDF of many image pages: 200 pages of a 1000 x 1000 24-bit image,
// uncompressed, built page by page and saved into a file. Each page's data
// goes to the builder's spill file as soon as the page is complete, so the
// memory high-water mark must grow by little beyond the first page.
//
// Counters: "peak/page" is the growth of the resident high-water mark from
// just after the first page to the end of the save, in units of one page's
// pixel bytes (the target is at most 1.5); "first/page" is what the first
// page itself took; "bytes" is the file size.
//
//   pdf_pages_bench [--pages=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "formats/vector/pdf_builder.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"

namespace {

using namespace bl;

int gPages = 200;

// The resident-set high-water mark in bytes (VmHWM), 0 when unknown.
int64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// Starts the high-water mark again from the present resident size.
void ResetPeakResident() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
}

void BM_ImagePages(benchmark::State& State, TBLBitmap* Page) {
  const double pageBytes = static_cast<double>(Page->Width()) * Page->Height() * 3;
  const std::string file = (std::filesystem::temp_directory_path() / "pdf_pages_bench.pdf").string();
  double growth = 0, first = 0;
  int64_t size = 0;
  for (auto _ : State) {
    TIOParams params(nullptr);
    params.SetPDF_Compression(ioPDF_UNCOMPRESSED);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    ResetPeakResident();
    const int64_t before = PeakResident();
    {
      TBLPDFBuilder builder;
      builder.AddPageWithImage(*Page, params, progress);
      const int64_t baseline = PeakResident();
      for (int i = 1; i < gPages; ++i) builder.AddPageWithImage(*Page, params, progress);
      builder.SaveToFile(file, "bench", "", "", "", "", "", 45000);
      growth = static_cast<double>(PeakResident() - baseline) / pageBytes;
      first = static_cast<double>(baseline - before) / pageBytes;
    }
    size = static_cast<int64_t>(std::filesystem::file_size(file));
    std::filesystem::remove(file);
  }
  State.counters["peak/page"] = growth;
  State.counters["first/page"] = first;
  State.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

int main(int argc, char** argv) {
  benchimages::TBenchArgs args = benchimages::ParseBenchArgs(argc, argv);
  std::vector<char*> rest;
  for (char* a : args.Rest) {
    const std::string s = a;
    if (s.rfind("--pages=", 0) == 0)
      gPages = std::max(1, std::atoi(s.c_str() + 8));
    else
      rest.push_back(a);
  }
  benchimages::CreateSettings(args.Threads);
  TBLBitmap page;
  if (!benchimages::MakeSource(page, 1000, 1000)) return 1;
  benchmark::RegisterBenchmark("pdf/image-pages", BM_ImagePages, &page)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchimages::RunBenchmarks(rest);
  FreeGlobalSettings();
  return 0;
}
