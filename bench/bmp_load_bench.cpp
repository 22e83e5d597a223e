// Loading a 24-bit 6000 x 4000 BMP, beside the time it takes to read the
// same file into memory (what no loader can beat).
//
//   bmp_load_bench [--input=FILE.bmp] [--write-input=FILE.bmp] [benchmark flags]
//
// --write-input writes the synthetic image as a BMP with our writer and
// exits, so that a peer can be timed on the same file (bmp_ppm_load_vs_peers.py);
// --input loads that file (default: one written to the temporary folder).
//   ReadFile         the whole file into a new buffer (read(2));
//   LoadBMP          ReadBMPStream from a file stream into a new bitmap;
//   LoadBMPBuffered  the same through the dispatcher's 8192-byte buffered stream.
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
#include "formats/raster/bmp.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/buffered_streams.h"
#include "io/image_params.h"
#include "platform/rtl/streams.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

std::string gFile;

// Gradients, edges and noise: the same bytes on every run.
bool WriteSource(const std::string& Name) {
  bl::TBLBitmap b;
  if (!b.Allocate(kWidth, kHeight, bl::bl24RGB, bl::blNoFill, 255)) return false;
  uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 28);
      const bool edge = ((x / 97) + (y / 89)) % 2 == 0;
      row[x * 3 + 0] = static_cast<uint8_t>((x * 255 / kWidth + n) & 255);
      row[x * 3 + 1] = static_cast<uint8_t>(((y * 255 / kHeight) ^ (edge ? 0x40 : 0)) + n);
      row[x * 3 + 2] = static_cast<uint8_t>(edge ? 230 - n : 20 + n);
    }
  }
  bl::TIOParams params;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  vcl::TFileStream out(Name, vcl::fmCreate);
  bl::WriteBMPStream(out, &b, params, progress, false);
  return !aborting;
}

void BM_ReadFile(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::open(gFile.c_str(), O_RDONLY);
    const auto size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
    ::lseek(fd, 0, SEEK_SET);
    // Not zeroed first: the pages are touched by the read alone, as the
    // loader's bitmap is.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    size_t done = 0;
    while (done < size) {
      const ssize_t got = ::read(fd, buffer.get() + done, size - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
    if (done != size) state.SkipWithError("short read");
  }
}

void BM_LoadBMP(benchmark::State& state, bool Buffered) {
  int64_t bytes = 0;
  for (auto _ : state) {
    vcl::TFileStream file(gFile, vcl::fmOpenRead);
    std::unique_ptr<bl::TBLBufferedReadStream> buffered;
    if (Buffered) buffered = std::make_unique<bl::TBLBufferedReadStream>(file, 8192);
    vcl::TStream& stream = Buffered ? static_cast<vcl::TStream&>(*buffered) : file;
    bl::TBLBitmap bitmap;
    bl::TIOParams params;
    bool aborting = false;
    bl::TProgressRec progress;
    bl::InitSilentProgressRec(aborting, true, progress);
    bl::TBLMask* mask = nullptr;
    bl::ReadBMPStream(stream, &bitmap, 0, params, progress, false, false, mask, false);
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
    if (aborting || bitmap.Width() != kWidth) state.SkipWithError("load failed");
    bytes = file.Size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string writeInput;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--input=", 0) == 0)
      gFile = a.substr(8);
    else if (a.rfind("--write-input=", 0) == 0)
      writeInput = a.substr(14);
    else
      rest.push_back(argv[i]);
  }
  bl::CreateGlobalSettings();
  if (!writeInput.empty()) return WriteSource(writeInput) ? 0 : 1;
  std::string made;
  if (gFile.empty()) {
    made = (std::filesystem::temp_directory_path() / ("bmp_load_bench-" + std::to_string(::getpid()) + ".bmp"))
               .string();
    if (!WriteSource(made)) {
      std::cerr << "cannot write " << made << "\n";
      return 1;
    }
    gFile = made;
  }
  benchmark::RegisterBenchmark("ReadFile", BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("LoadBMP", BM_LoadBMP, false)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("LoadBMPBuffered", BM_LoadBMP, true)->Unit(benchmark::kMillisecond)->UseRealTime();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!made.empty()) std::remove(made.c_str());
  bl::FreeGlobalSettings();
  return 0;
}
