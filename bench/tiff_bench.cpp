// TIFF decoding of a whole image from memory into bl24RGB, its load from a
// file through the component, and the page
// walks the dialogs make: the page count, and the parameters of the last
// page of a long file. The walks count the bytes they read, so a walk that
// touched image data would show. Driven by tiff_vs_peers.py, which makes
// the inputs and times the peers in the same run. --peak=FILE instead loads
// FILE once through the component (the settings' threads) and prints the
// growth of the peak resident size as a ratio to the bitmap's bytes.
//
//   tiff_bench --decode=a.tif,b.tif --pages=p.tif [benchmark flags]
//   tiff_bench --peak=FILE
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/process_stats.h"
#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/tiff.h"
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

using benchimages::ReadWhole;

using benchimages::TCountingFileStream;

void BM_Decode(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> data = ReadWhole(File);
  for (auto _ : State) {
    TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
    TBLBitmap bitmap;
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    TBLMask* mask = nullptr;
    int32_t pages = 0;
    ReadTIFFStream(&bitmap, stream, pages, params, progress, false, mask, false, false, false, false, nullptr);
    delete mask;
    if (aborting || bitmap.Width() <= 0) State.SkipWithError("read failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
  State.counters["MB"] = static_cast<double>(data.size()) / 1e6;
}

// The whole load a user waits for: the file opened, its type checked, read
// through the buffered stream the dispatcher uses.
void BM_Load(benchmark::State& State, std::string File) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  for (auto _ : State) {
    if (!io->LoadFromFile(File, /*TIFF*/ TIOFileType{1}) || bitmap.Width() <= 0)
      State.SkipWithError("load failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
}

void BM_Count(benchmark::State& State, std::string File) {
  int64_t bytes = 0;
  for (auto _ : State) {
    TCountingFileStream stream(File);
    const int32_t n = GetTIFFImageCount(stream);
    if (n <= 0) State.SkipWithError("count failed");
    bytes = stream.BytesRead;
    benchmark::DoNotOptimize(n);
  }
  State.counters["bytes_read"] = static_cast<double>(bytes);
}

// What the Open dialog asks for a selected page: size, depth, resolution.
void BM_LastPageParams(benchmark::State& State, std::string File) {
  int64_t bytes = 0;
  int32_t pages = 0;
  {
    vcl::TFileStream s(File, vcl::fmOpenRead);
    pages = GetTIFFImageCount(s);
  }
  TPelmoraIO io;
  for (auto _ : State) {
    TCountingFileStream stream(File);
    io.Params().SetImageIndex(pages - 1);
    if (!io.ParamsFromStream(stream, /*TIFF*/ 1) || io.Params().Width() <= 0) State.SkipWithError("params failed");
    bytes = stream.BytesRead;
  }
  State.counters["bytes_read"] = static_cast<double>(bytes);
  State.counters["pages"] = pages;
}

// The peak resident growth of one load of File, against the bitmap's bytes.
int PrintPeak(const std::string& File) {
  return benchstats::PrintPeakGrowth([&](int64_t& Pixels) {
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    if (!io->LoadFromFile(File, /*TIFF*/ TIOFileType{1}) || bitmap.Width() <= 0) return false;
    Pixels = static_cast<int64_t>(bitmap.RowLen()) * bitmap.Height();
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // The whole library, as the program starts it: the component's loads
  // need the format registry.
  RunStaticInitialization();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--decode=", 0) == 0) {
      for (const std::string& f : benchimages::SplitList(arg.substr(9))) {
        const std::string name = std::filesystem::path(f).filename().string();
        benchmark::RegisterBenchmark(("decode/" + name).c_str(), BM_Decode, f)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("load/" + name).c_str(), BM_Load, f)->Unit(benchmark::kMillisecond);
      }
    } else if (arg.rfind("--peak=", 0) == 0) {
      const int rc = PrintPeak(arg.substr(7));
      RunStaticFinalization();
      return rc;
    } else if (arg.rfind("--pages=", 0) == 0) {
      const std::string f = arg.substr(8);
      benchmark::RegisterBenchmark("count/pages", BM_Count, f)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("last-page-params/pages", BM_LastPageParams, f)->Unit(benchmark::kMicrosecond);
    } else {
      rest.push_back(argv[i]);
    }
  }
  benchimages::RunBenchmarks(rest);
  RunStaticFinalization();
  return 0;
}
