// JPEG decoding, previews and parameter reading, beside a bare libjpeg
// decode of the same bytes. Driven by jpeg_vs_peers.py, which makes the
// inputs and times the peers in the same run.
//
//   jpeg_bench --decode=a.jpg --params=folder [benchmark flags]
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "foundation/imaging_engines.h"
#include "foundation/large_blocks.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

using benchimages::ReadWhole;

// Our reader over the file's bytes in memory, the way the dispatcher calls
// it; LoadTo > 0 asks for a preview of that box (the scale chosen by the
// reader).
void BM_Ours(benchmark::State& State, std::string File, int32_t LoadTo) {
  const std::vector<uint8_t> data = ReadWhole(File);
  int32_t width = 0;
  for (auto _ : State) {
    TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
    TBLBitmap bitmap;
    TIOParams params;
    if (LoadTo > 0) {
      params.SetJPEG_Scale(ioJPEG_AUTOCALC);
      params.SetLoadToWidth(LoadTo);
      params.SetLoadToHeight(LoadTo);
    }
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    ReadJPEGStream(stream, nullptr, &bitmap, params, progress, false, false, true, false, true, true, -1,
                   params.NativePixelFormat());
    if (aborting) State.SkipWithError("read failed");
    width = bitmap.Width();
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
  State.counters["width"] = width;
}

struct TBareError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void BareErrorExit(j_common_ptr Info) { std::longjmp(reinterpret_cast<TBareError*>(Info->err)->jump, 1); }

// libjpeg alone: the same bytes into one image buffer, blue first like
// ours, the default (ISLOW) transform, at 1/Denominator.
void BM_BareLibjpeg(benchmark::State& State, std::string File, unsigned Denominator) {
  const std::vector<uint8_t> data = ReadWhole(File);
  for (auto _ : State) {
    jpeg_decompress_struct d;
    TBareError err;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = BareErrorExit;
    // A new image buffer per decode, made the way a bitmap's memory is.
    void* volatile image = nullptr;
    if (setjmp(err.jump)) {
      jpeg_destroy_decompress(&d);
      void* left = image;
      FreeLargeBlock(left);
      State.SkipWithError("libjpeg failed");
      break;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), data.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGR;
    d.dct_method = JDCT_ISLOW;
    d.scale_num = 1;
    d.scale_denom = Denominator;
    jpeg_start_decompress(&d);
    const size_t rowBytes = static_cast<size_t>(d.output_width) * 3;
    image = AllocLargeBlock(false, static_cast<int64_t>(rowBytes * d.output_height));
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = static_cast<uint8_t*>(image) + rowBytes * d.output_scanline;  // NOLINT
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    void* done = image;
    benchmark::DoNotOptimize(done);
    FreeLargeBlock(done);
  }
}

std::vector<std::string> JpegFiles(const std::string& Folder) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(Folder))
    if (e.path().extension() == ".jpg") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Parameters of every JPEG of a folder, one ParamsFromFile each; the time is
// per file.
void BM_ParamsFromFile(benchmark::State& State, std::string Folder) {
  const std::vector<std::string> files = JpegFiles(Folder);
  TPelmoraIO io;
  for (auto _ : State) {
    for (const std::string& f : files)
      if (!io.ParamsFromFile(f, false)) State.SkipWithError("params failed");
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * files.size()));
  State.counters["files"] = static_cast<double>(files.size());
}

// The reader alone in parameters-only mode over the same files in memory.
void BM_ParamsReader(benchmark::State& State, std::string Folder) {
  std::vector<std::vector<uint8_t>> files;
  for (const std::string& f : JpegFiles(Folder)) files.push_back(ReadWhole(f));
  for (auto _ : State) {
    for (const auto& data : files) {
      TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
      TIOParams params;
      bool aborting = false;
      TProgressRec progress;
      InitSilentProgressRec(aborting, true, progress);
      ReadJPEGStream(stream, nullptr, nullptr, params, progress, true, false, true, false, true, true, -1, false);
      if (aborting) State.SkipWithError("read failed");
    }
  }
  State.counters["files"] = static_cast<double>(files.size());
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
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), BM_Ours, f, 0)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("libjpeg/" + name).c_str(), BM_BareLibjpeg, f, 1u)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("preview300/" + name).c_str(), BM_Ours, f, 300)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("libjpeg-eighth/" + name).c_str(), BM_BareLibjpeg, f, 8u)
            ->Unit(benchmark::kMillisecond);
      }
    } else if (const std::string p = value("--params="); !p.empty()) {
      benchmark::RegisterBenchmark("params", BM_ParamsFromFile, p)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("params-reader", BM_ParamsReader, p)->Unit(benchmark::kMillisecond);
    } else {
      rest.push_back(argv[i]);
    }
  }
  benchimages::RunBenchmarks(rest);
  FreeGlobalSettings();
  return 0;
}
