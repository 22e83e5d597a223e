// Loading a 24-bit 6000 x 4000 binary PPM, against reading the same file
// into memory (what any loader has to do at least).
//
//   pnm_load_bench [--input=FILE.ppm] [--write-input=FILE.ppm] [benchmark flags]
//
// --write-input writes the synthetic image as a binary PPM and exits, so
// that a peer can be timed on the same file (ppm_load_vs_peers.py); without
// --input the benchmark writes such a file to the temporary folder itself.
//
//   PNM/ReadIntoMemory  a new buffer of the file's size, filled by one read
//   PNM/Load            a new bitmap, filled by ReadPXMStream through the
//                       8192-byte buffered stream the dispatcher opens files with
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/pnm.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/buffered_streams.h"
#include "io/image_params.h"
#include "platform/rtl/streams.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

std::string gInput;

// Gradients with a little noise: no run of equal bytes for anything to
// take a short cut on.
bool WriteInput(const std::string& FileName) {
  FILE* f = std::fopen(FileName.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", kWidth, kHeight);
  std::vector<uint8_t> row(static_cast<size_t>(kWidth) * 3);
  uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 28);
      row[x * 3 + 0] = static_cast<uint8_t>(x * 255 / kWidth + n);
      row[x * 3 + 1] = static_cast<uint8_t>(y * 255 / kHeight + n);
      row[x * 3 + 2] = static_cast<uint8_t>((x ^ y) + n);
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  return std::fclose(f) == 0;
}

void BM_ReadIntoMemory(benchmark::State& State) {
  for (auto _ : State) {
    vcl::TFileStream file(gInput, vcl::fmOpenRead);
    const int64_t size = file.Size();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(size)]);
    if (file.Read(buffer.get(), size) != size) State.SkipWithError("short read");
    benchmark::DoNotOptimize(buffer.get());
  }
}

void BM_Load(benchmark::State& State) {
  bl::TIOParams params;
  for (auto _ : State) {
    vcl::TFileStream file(gInput, vcl::fmOpenRead);
    bl::TBLBufferedReadStream stream(file, 8192);
    bl::TBLBitmap bitmap;
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    bl::ReadPXMStream(stream, &bitmap, params, progress, false);
    if (aborting || bitmap.Width() != kWidth) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string writeInput;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--input=", 0) == 0)
      gInput = a.substr(8);
    else if (a.rfind("--write-input=", 0) == 0)
      writeInput = a.substr(14);
    else
      rest.push_back(argv[i]);
  }
  if (!writeInput.empty()) return WriteInput(writeInput) ? 0 : 1;
  std::string own;
  if (gInput.empty()) {
    own = (std::filesystem::temp_directory_path() / ("pnm_load_bench-" + std::to_string(getpid()) + ".ppm")).string();
    if (!WriteInput(own)) {
      std::cerr << "cannot write " << own << "\n";
      return 1;
    }
    gInput = own;
  }

  bl::CreateGlobalSettings();
  benchmark::RegisterBenchmark("PNM/ReadIntoMemory", BM_ReadIntoMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("PNM/Load", BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bl::FreeGlobalSettings();
  if (!own.empty()) std::remove(own.c_str());
  return 0;
}
