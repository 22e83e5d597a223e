// PNG decoding, parameter reading and encoding, beside a bare libpng decode
// of the same bytes. Driven by png_vs_peers.py, which makes the inputs and
// times the peers in the same run.
//
//   png_bench --decode=a.png,b.png --params=folder --params-large=a.png --encode=a.png
//             [benchmark flags]
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "formats/codecs/png.h"
#include "foundation/imaging_engines.h"
#include "foundation/large_blocks.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

using benchimages::ReadWhole;

// The reader alone in parameters-only mode, over every PNG of a folder held
// in memory: what ParamsFromFile costs without opening files.
void BM_ParamsReader(benchmark::State& State, std::string Folder) {
  std::vector<std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(Folder))
    if (e.path().extension() == ".png") files.push_back(ReadWhole(e.path().string()));
  for (auto _ : State) {
    for (const auto& data : files) {
      TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
      TIOParams params;
      bool aborting = false;
      TProgressRec progress;
      InitSilentProgressRec(aborting, true, progress);
      ReadPNGStream(stream, nullptr, params, true, progress);
      if (aborting) State.SkipWithError("read failed");
    }
  }
  State.counters["files"] = static_cast<double>(files.size());
}

// Our reader over the file's bytes in memory.
void BM_Ours(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> data = ReadWhole(File);
  for (auto _ : State) {
    TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
    TBLBitmap bitmap;
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    ReadPNGStream(stream, &bitmap, params, false, progress);
    if (aborting) State.SkipWithError("read failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
}

struct TMemSource {
  const uint8_t* data;
  size_t size, at;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t length) {
  auto* src = static_cast<TMemSource*>(png_get_io_ptr(png));
  if (src->size - src->at < length) png_error(png, "short");
  std::memcpy(out, src->data + src->at, length);
  src->at += length;
}

// libpng alone: the same bytes into one image buffer, BGR(A) like ours.
void BM_BareLibpng(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> data = ReadWhole(File);
  for (auto _ : State) {
    // A new image buffer per decode, made the way a bitmap's memory is, as
    // every reader fills a new bitmap.
    void* image = nullptr;
    TMemSource src{data.data(), data.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_read_struct(&png, &info, nullptr);
      State.SkipWithError("libpng failed");
      break;
    }
    png_set_read_fn(png, &src, ReadFromMemory);
    png_read_info(png, info);
    png_set_strip_16(png);
    png_set_expand(png);
    png_set_bgr(png);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const uint32_t height = png_get_image_height(png, info);
    image = AllocLargeBlock(false, static_cast<int64_t>(rowBytes * height));
    for (uint32_t y = 0; y < height; ++y) png_read_row(png, static_cast<uint8_t*>(image) + rowBytes * y, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(image);
    FreeLargeBlock(image);
  }
}

// Parameters of every PNG or JPEG of a folder, one ParamsFromFile each; the
// time is that of the whole folder. HeaderOnly reads as a file browser's
// panel does (TPelmoraIO::SetParamsHeaderOnly).
void BM_ParamsFromFile(benchmark::State& State, std::string Folder, bool HeaderOnly) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(Folder)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  TPelmoraIO io;
  io.SetParamsHeaderOnly(HeaderOnly);
  for (auto _ : State) {
    for (const std::string& f : files)
      if (!io.ParamsFromFile(f, false)) State.SkipWithError("params failed");
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * files.size()));
  State.counters["files"] = static_cast<double>(files.size());
}

// Parameters of one large PNG, ParamsFromFile from the file each time.
void BM_ParamsOfLargeFile(benchmark::State& State, std::string File) {
  TPelmoraIO io;
  for (auto _ : State)
    if (!io.ParamsFromFile(File, false)) State.SkipWithError("params failed");
}

// Our writer at the default parameters (or another filter), into memory.
void BM_Encode(benchmark::State& State, std::string File, int Filter) {
  const std::vector<uint8_t> data = ReadWhole(File);
  TBLMemStream in(data.data(), static_cast<int64_t>(data.size()));
  TBLBitmap bitmap;
  TIOParams loaded;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  ReadPNGStream(in, &bitmap, loaded, false, progress);
  int64_t size = 0;
  for (auto _ : State) {
    vcl::TMemoryStream out;
    TIOParams params;  // the defaults: compression level and filter included
    if (Filter >= 0) params.SetPNG_Filter(static_cast<TIOPNGFilter>(Filter));
    WritePNGStream(out, &bitmap, params, progress);
    size = out.Size();
  }
  State.counters["bytes"] = static_cast<double>(size);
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
      for (const std::string& f : benchimages::SplitList(v)) {
        const std::string name = std::filesystem::path(f).filename().string();
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), BM_Ours, f)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("libpng/" + name).c_str(), BM_BareLibpng, f)->Unit(benchmark::kMillisecond);
      }
    } else if (const std::string p = value("--params="); !p.empty()) {
      benchmark::RegisterBenchmark("params", BM_ParamsFromFile, p, false)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("params-header", BM_ParamsFromFile, p, true)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("params-reader", BM_ParamsReader, p)->Unit(benchmark::kMillisecond);
    } else if (const std::string l = value("--params-large="); !l.empty()) {
      for (const std::string& f : benchimages::SplitList(l)) {
        const std::string name = std::filesystem::path(f).filename().string();
        benchmark::RegisterBenchmark(("params-large/" + name).c_str(), BM_ParamsOfLargeFile, f)
            ->Unit(benchmark::kMillisecond);
      }
    } else if (const std::string e = value("--encode="); !e.empty()) {
      for (const std::string& f : benchimages::SplitList(e)) {
        const std::string name = std::filesystem::path(f).filename().string();
        benchmark::RegisterBenchmark(("encode/" + name).c_str(), BM_Encode, f, -1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("encode-all-filters/" + name).c_str(), BM_Encode, f,
                                     static_cast<int>(ioPNG_FILTER_ALL))
            ->Unit(benchmark::kMillisecond);
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FreeGlobalSettings();
  return 0;
}
