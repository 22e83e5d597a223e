// GIF decoding of one frame from memory, into bl24RGB and into bl8p
// (NativePixelFormat). Driven by gif_vs_peers.py, which makes the input
// and times the peers in the same run.
//
//   gif_bench --decode=x.gif --animation=y.gif [benchmark flags]
//   gif_bench --cpu=x.gif [benchmark flags]   one frame into bl24RGB from the
//             file, timed as the CPU time of the whole process (all threads)
//   gif_bench --peak=x.gif                    one frame into bl24RGB from the
//             file, once: prints the peak memory growth as a ratio to the
//             bitmap's bytes, and exits
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/process_stats.h"
#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/raster/gif.h"
#include "foundation/streams.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

using benchimages::ReadWhole;

// One frame read from Stream as a load reads it; false when it failed.
bool ReadFrame(vcl::TStream& Stream, TBLBitmap& Bitmap, bool Native) {
  TIOParams params;
  params.SetNativePixelFormat(Native);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  TBLMask* mask = nullptr;
  int32_t frames = 0;
  ReadGIFStream(Stream, &Bitmap, frames, false, mask, false, progress, params);
  delete mask;
  return !aborting;
}

void BM_Decode(benchmark::State& State, std::string File, bool Native) {
  const std::vector<uint8_t> data = ReadWhole(File);
  for (auto _ : State) {
    TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
    TBLBitmap bitmap;
    if (!ReadFrame(stream, bitmap, Native)) State.SkipWithError("read failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
}

// The frame count the dialogs show: a walk over the file's blocks.
void BM_Count(benchmark::State& State, std::string File) {
  for (auto _ : State) {
    const int32_t n = DeleteGIFFrame(File, -1, false);
    if (n <= 0) State.SkipWithError("count failed");
    benchmark::DoNotOptimize(n);
  }
}

// The last frame of an animation, the frames before it skipped.
void BM_LastFrame(benchmark::State& State, std::string File) {
  const int32_t frames = DeleteGIFFrame(File, -1, false);
  for (auto _ : State) {
    vcl::TFileStream stream(File, vcl::fmOpenRead);
    TBLBitmap bitmap;
    TIOParams params;
    params.SetGIF_ImageIndex(frames - 1);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    TBLMask* mask = nullptr;
    int32_t n = 0;
    ReadGIFStream(stream, &bitmap, n, false, mask, false, progress, params);
    delete mask;
    if (aborting) State.SkipWithError("read failed");
  }
}

// One frame from the file through the reader's own buffered stream, as a
// load from a file goes.
bool DecodeFile(const std::string& File, TBLBitmap& Bitmap) {
  vcl::TFileStream stream(File, vcl::fmOpenRead);
  return ReadFrame(stream, Bitmap, false);
}

void BM_DecodeFile(benchmark::State& State, std::string File) {
  for (auto _ : State) {
    TBLBitmap bitmap;
    if (!DecodeFile(File, bitmap)) State.SkipWithError("read failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
}

// The peak resident growth of one decode, against the bitmap's bytes.
int PrintPeak(const std::string& File) {
  return benchstats::PrintPeakGrowth([&](int64_t& Pixels) {
    TBLBitmap bitmap;
    if (!DecodeFile(File, bitmap)) return false;
    Pixels = static_cast<int64_t>(bitmap.RowLen()) * bitmap.Height();
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  CreateGlobalSettings();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--decode=", 0) == 0) {
      const std::string f = arg.substr(std::strlen("--decode="));
      const std::string name = std::filesystem::path(f).filename().string();
      benchmark::RegisterBenchmark(("rgb24/" + name).c_str(), BM_Decode, f, false)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("native8p/" + name).c_str(), BM_Decode, f, true)->Unit(benchmark::kMillisecond);
    } else if (arg.rfind("--cpu=", 0) == 0) {
      const std::string f = arg.substr(std::strlen("--cpu="));
      benchmark::RegisterBenchmark("cpu-rgb24/file", BM_DecodeFile, f)
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond);
    } else if (arg.rfind("--peak=", 0) == 0) {
      const int rc = PrintPeak(arg.substr(std::strlen("--peak=")));
      FreeGlobalSettings();
      return rc;
    } else if (arg.rfind("--animation=", 0) == 0) {
      const std::string f = arg.substr(std::strlen("--animation="));
      benchmark::RegisterBenchmark("count/animation", BM_Count, f)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("last-frame/animation", BM_LastFrame, f)->Unit(benchmark::kMillisecond);
    } else {
      rest.push_back(argv[i]);
    }
  }
  benchimages::RunBenchmarks(rest);
  FreeGlobalSettings();
  return 0;
}
