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
//   tiff_bench --cpu=a.tif,b.tif [benchmark flags]   the load from the file,
//              timed as the CPU time of the whole process (all threads)
//   tiff_bench --lzw-save=PICTURE.ppm [benchmark flags]   the picture saved
//              as LZW TIFF into memory, CPU time of the whole process
//   tiff_bench --dump=FILE,OUT   loads FILE and writes its bitmap rows to OUT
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

// Saving the picture of Ppm as LZW TIFF into memory: 24-bit RGB, which the
// writer codes with horizontal differencing.
void BM_LZWSave(benchmark::State& State, std::string Ppm) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  if (!io->LoadFromFileAuto(Ppm) || bitmap.PixelFormat() != bl24RGB) {
    State.SkipWithError("no 24-bit picture to save");
    return;
  }
  int64_t size = 0;
  for (auto _ : State) {
    vcl::TMemoryStream out;
    io->Params().SetTIFF_Compression(ioTIFF_LZW);
    io->SaveToStreamTIFF(out);
    if (io->Aborting()) State.SkipWithError("save failed");
    size = out.Size();
  }
  State.counters["bytes"] = static_cast<double>(size);
}

// Loads File and writes its rows as they lie in the bitmap to Out, to
// compare the pixels of two builds byte for byte.
int DumpRows(const std::string& File, const std::string& Out) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  // A load that fails part way still shows the rows it had: those count.
  const bool loaded = io->LoadFromFile(File, /*TIFF*/ TIOFileType{1});
  if (bitmap.Width() <= 0) return 1;
  std::ofstream out(Out, std::ios::binary);
  for (int32_t y = 0; y < bitmap.Height(); ++y)
    out.write(static_cast<const char*>(bitmap.GetScanline(y)), bitmap.RowLen());
  return out && loaded ? 0 : 3;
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
    } else if (arg.rfind("--cpu=", 0) == 0) {
      // The whole load from the file, as CPU time of all threads (Deflate
      // strips inflate on the settings' threads).
      for (const std::string& f : benchimages::SplitList(arg.substr(6))) {
        const std::string name = std::filesystem::path(f).filename().string();
        benchmark::RegisterBenchmark(("cpu/" + name).c_str(), BM_Load, f)
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMillisecond);
      }
    } else if (arg.rfind("--lzw-save=", 0) == 0) {
      benchmark::RegisterBenchmark("lzw-save/rgb24", BM_LZWSave, arg.substr(11))
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond);
    } else if (arg.rfind("--dump=", 0) == 0) {
      const std::vector<std::string> files = benchimages::SplitList(arg.substr(7));
      const int rc = files.size() == 2 ? DumpRows(files[0], files[1]) : 2;
      RunStaticFinalization();
      return rc;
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
