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
//   gif_bench --mio=x.gif [--budget=BYTES] [--runs=N]
//             the whole animation loaded into a multi-image container
//             (TPelmoraMIO LoadFromFile) and every frame checked out and
//             read as a caller would, N times (default 1): prints one JSON
//             line per load with its wall and CPU time in ms, the frames,
//             the bytes of their pixels, whether the container's store went
//             to a temporary file, the peak resident growth of the first
//             load, the frames held in memory and those with alpha; --budget sets the multi-image load budget (0: none)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_mio.h"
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

// The whole animation into a container and every frame touched as a viewer
// stepping through it would: checked out, a pixel of its last row read,
// handed back unchanged.
int RunMultiImage(const std::string& File, int32_t Runs) {
  for (int32_t run = 0; run < Runs; ++run) {
    if (run == 0) benchstats::ResetPeak();
    const int64_t start = benchstats::StatusBytes("VmRSS");
    const double cpu0 = benchstats::ProcessCpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    int64_t pixels = 0, checksum = 0;
    int32_t frames = 0, held = 0, alpha = 0;
    bool onDisk = false;
    {
      TBLMultiBitmap container;
      auto mio = TPelmoraMIO::CreateFromBLMBitmap(&container);
      if (!mio->LoadFromFile(File, false)) {
        std::fprintf(stderr, "load failed: %s\n", mio->AbortReason().c_str());
        return 1;
      }
      frames = container.Count();
      for (int32_t i = 0; i < frames; ++i) {
        TBLBitmap* b = container.GetTBLBitmap(i);
        if (b == nullptr) {
          std::fprintf(stderr, "frame %d unavailable\n", i);
          return 1;
        }
        pixels += b->RowLen() * b->Height();
        checksum += static_cast<const uint8_t*>(b->GetScanline(b->Height() - 1))[0];
        container.ReleaseBitmap(i, false);
      }
      onDisk = container.ImageList().MemMap().IsAllocated() && container.ImageList().UseDisk();
      held = container.ImageList().HeldImages();
      alpha = 0;
      for (int32_t i = 0; i < frames; ++i)
        if (TBLImageInfo* info = container.ImageInfo(i); info != nullptr && info->image != nullptr)
          alpha += info->image->HasAlpha ? 1 : 0;
    }
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = benchstats::ProcessCpuMs() - cpu0;
    const int64_t growth = run == 0 ? benchstats::StatusBytes("VmHWM") - start : 0;
    std::printf(
        "{\"ms\": %.3f, \"cpu_ms\": %.3f, \"frames\": %d, \"pixels\": %lld, \"disk\": %s, "
        "\"growth\": %lld, \"check\": %lld, \"held\": %d, \"alpha\": %d}\n",
        wall, cpu, frames, static_cast<long long>(pixels), onDisk ? "true" : "false", static_cast<long long>(growth),
        static_cast<long long>(checksum), held, alpha);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CreateGlobalSettings();
  std::vector<char*> rest;
  std::string mio;
  int32_t mioRuns = 1;
  int64_t budget = -1;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mio=", 0) == 0) {
      mio = arg.substr(std::strlen("--mio="));
    } else if (arg.rfind("--budget=", 0) == 0) {
      budget = std::atoll(arg.c_str() + std::strlen("--budget="));
    } else if (arg.rfind("--runs=", 0) == 0) {
      mioRuns = std::atoi(arg.c_str() + std::strlen("--runs="));
    } else if (arg.rfind("--decode=", 0) == 0) {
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
  if (!mio.empty()) {
    RunStaticInitialization();
    if (budget >= 0) BLGlobalSettings()->SetMultiImageLoadBudget(budget);
    const int rc = RunMultiImage(mio, mioRuns);
    FreeGlobalSettings();
    return rc;
  }
  benchimages::RunBenchmarks(rest);
  FreeGlobalSettings();
  return 0;
}
