// Resampling a 24-bit 6000 x 4000 image to 1500 x 1000 and to 12000 x 8000
// with rfLanczos3, rfBicubic and rfBilinear (and the kernel filters closest
// to the last two, rfMitchell and rfTriangle); and the same pixels as 32-bit
// with alpha in the fourth byte (soft shapes on transparency) to the same
// sizes with rfLanczos3, rfBicubic and rfBilinear (Resample/Lanczos3RGBA/
// down4, ...).
//
//   resample_bench [--input=FILE.ppm] [--write-input=FILE.ppm]
//                  [--write-rgba=FILE] [--checksums] [--threads=N]
//                  [benchmark flags]
//
// --write-input writes the synthetic source as a binary PPM and exits, so
// that a peer can be timed on the same pixels (resample_vs_peers.py);
// --write-rgba writes the 32-bit source (from --input when given) as raw
// RGBA bytes, red first, and exits (resample_alpha_vs_peers.py);
// --input reads such a file instead of making the image. --checksums
// prints a checksum of every result (both sources, every filter, the two
// sizes and two odd ones) and exits: two builds that print the same lines
// resample alike. --threads sets
// ImageProcMaxThreads (default: every core), the number of bands of
// destination rows the kernel filters run in at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/resample.h"
#include "bench_images.h"
#include "foundation/settings.h"
#include "foundation/system_info.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

std::unique_ptr<bl::TBLBitmap> gSource;
std::unique_ptr<bl::TBLBitmap> gSourceRGBA;

void MakeSource(bl::TBLBitmap& b) { benchimages::MakeSource(b, kWidth, kHeight); }

using benchimages::WritePPM;

bool ReadPPM(bl::TBLBitmap& b, const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  f >> magic >> w >> h >> max;
  f.get();
  if (!f || magic != "P6" || max != 255 || w <= 0 || h <= 0 || w > 100000 || h > 100000) return false;
  if (!b.Allocate(w, h, bl::bl24RGB, bl::blNoFill, 255)) return false;
  std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    if (!f.read(reinterpret_cast<char*>(line.data()), static_cast<std::streamsize>(line.size()))) return false;
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < w; ++x) {
      row[x * 3 + 0] = line[static_cast<size_t>(x) * 3 + 2];
      row[x * 3 + 1] = line[static_cast<size_t>(x) * 3 + 1];
      row[x * 3 + 2] = line[static_cast<size_t>(x) * 3 + 0];
    }
  }
  return true;
}

void BM_Resample(benchmark::State& state, bl::TResampleFilter filter, int dw, int dh) {
  bl::TBLBitmap target;
  // The target's pages are touched once before timing, as a viewer reuses
  // its buffers; the resample itself writes every pixel each time.
  target.Allocate(dw, dh, bl::bl24RGB, 0, 255);
  for (auto _ : state) {
    bl::ResampleToBitmap(gSource.get(), &target, filter, nullptr, bl::TBLProgressEvent());
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  state.counters["threads"] = bl::ImageProcThreadCount(gSource->Width(), gSource->Height());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * gSource->Width() * gSource->Height() * 3);
}

// gSource as bl32RGB with its alpha in the fourth byte: opaque discs with
// soft rims on a transparent ground, so that the alpha varies everywhere.
void MakeSourceRGBA() {
  gSourceRGBA = std::make_unique<bl::TBLBitmap>();
  gSourceRGBA->Assign(gSource.get());
  gSourceRGBA->SetAlphaLocation(bl::iaRGBA);
  const int w = gSourceRGBA->Width(), h = gSourceRGBA->Height();
  for (int y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(gSourceRGBA->GetScanline(y));
    for (int x = 0; x < w; ++x) {
      const int dx = x % 200 - 100, dy = y % 200 - 100;
      const int d = dx * dx + dy * dy;
      row[x * 4 + 3] = static_cast<uint8_t>(d < 60 * 60 ? 255 : d > 90 * 90 ? 0 : 255 * (90 * 90 - d) / (90 * 90 - 60 * 60));
    }
  }
}

// The 32-bit source as raw RGBA bytes, red first, rows top first.
bool WriteRGBA(bl::TBLBitmap& Image, const std::string& Path) {
  std::ofstream out(Path, std::ios::binary);
  std::vector<char> row(static_cast<size_t>(Image.Width()) * 4);
  for (int y = 0; y < Image.Height(); ++y) {
    const auto* from = static_cast<const uint8_t*>(Image.GetScanline(y));
    for (int x = 0; x < Image.Width(); ++x) {
      row[size_t(x) * 4] = static_cast<char>(from[x * 4 + 2]);
      row[size_t(x) * 4 + 1] = static_cast<char>(from[x * 4 + 1]);
      row[size_t(x) * 4 + 2] = static_cast<char>(from[x * 4]);
      row[size_t(x) * 4 + 3] = static_cast<char>(from[x * 4 + 3]);
    }
    out.write(row.data(), std::streamsize(row.size()));
  }
  return bool(out);
}

void BM_ResampleRGBA(benchmark::State& state, bl::TResampleFilter filter, int dw, int dh) {
  bl::TBLBitmap target;
  target.Allocate(dw, dh, bl::bl32RGB, 0, 255);
  for (auto _ : state) {
    bl::ResampleToBitmap(gSourceRGBA.get(), &target, filter, nullptr, bl::TBLProgressEvent());
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  state.counters["threads"] = bl::ImageProcThreadCount(gSourceRGBA->Width(), gSourceRGBA->Height());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * gSourceRGBA->Width() * gSourceRGBA->Height() * 4);
}

// FNV-1a over the rows of Image and of its alpha channel, if any.
uint64_t Checksum(bl::TBLBitmap& Image) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](bl::TBLBitmap& b) {
    const auto length = static_cast<size_t>(b.RowLen());
    for (int y = 0; y < b.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      for (size_t i = 0; i < length; ++i) h = (h ^ row[i]) * 1099511628211ull;
    }
  };
  add(Image);
  if (bl::TBLBitmap* alpha = Image.AlphaChannelOpt()) add(*alpha);
  return h;
}

void PrintChecksums(const std::vector<std::pair<const char*, bl::TResampleFilter>>& Filters) {
  const int w = gSource->Width(), h = gSource->Height();
  const int sizes[][2] = {{w / 4, h / 4}, {w * 2, h * 2}, {w * 2 / 7, h * 3 / 11}, {w * 5 / 3, h * 4 / 3}};
  for (bl::TBLBitmap* source : {gSource.get(), gSourceRGBA.get()})
    for (const auto& f : Filters)
      for (const auto& size : sizes) {
        bl::TBLBitmap target;
        target.Allocate(size[0], size[1], source->PixelFormat(), 0, 255);
        bl::ResampleToBitmap(source, &target, f.second, nullptr, bl::TBLProgressEvent());
        std::printf("%s %s %dx%d %016llx\n", source == gSource.get() ? "rgb" : "rgba", f.first, size[0], size[1],
                    static_cast<unsigned long long>(Checksum(target)));
      }
}

}  // namespace

int main(int argc, char** argv) {
  benchimages::TBenchArgs args = benchimages::ParseBenchArgs(argc, argv);
  benchimages::CreateSettings(args.Threads);
  gSource = std::make_unique<bl::TBLBitmap>();
  if (!args.Input.empty()) {
    if (!ReadPPM(*gSource, args.Input)) {
      std::cerr << "cannot read " << args.Input << "\n";
      return 1;
    }
  } else {
    MakeSource(*gSource);
  }
  if (!args.WriteInput.empty()) return WritePPM(*gSource, args.WriteInput) ? 0 : 1;
  std::string writeRGBA;
  bool checksums = false;
  for (auto it = args.Rest.begin(); it != args.Rest.end();) {
    if (std::string(*it).rfind("--write-rgba=", 0) == 0) {
      writeRGBA = std::string(*it).substr(13);
      it = args.Rest.erase(it);
    } else if (std::string(*it) == "--checksums") {
      checksums = true;
      it = args.Rest.erase(it);
    } else {
      ++it;
    }
  }

  struct Run {
    const char* name;
    bl::TResampleFilter filter;
  };
  const Run runs[] = {{"Lanczos3", bl::rfLanczos3},
                      {"Bicubic", bl::rfBicubic},
                      {"Bilinear", bl::rfBilinear},
                      {"Mitchell", bl::rfMitchell},
                      {"Triangle", bl::rfTriangle},
                      {"FastLinear", bl::rfFastLinear}};
  const int w = gSource->Width(), h = gSource->Height();
  for (const Run& r : runs) {
    benchmark::RegisterBenchmark((std::string("Resample/") + r.name + "/down4").c_str(), BM_Resample, r.filter, w / 4,
                                 h / 4)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Resample/") + r.name + "/up2").c_str(), BM_Resample, r.filter, w * 2,
                                 h * 2)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  MakeSourceRGBA();
  if (!writeRGBA.empty()) return WriteRGBA(*gSourceRGBA, writeRGBA) ? 0 : 1;
  if (checksums) {
    PrintChecksums({{"Lanczos3", bl::rfLanczos3},
                    {"Bicubic", bl::rfBicubic},
                    {"Bilinear", bl::rfBilinear},
                    {"Mitchell", bl::rfMitchell},
                    {"Triangle", bl::rfTriangle},
                    {"FastLinear", bl::rfFastLinear},
                    {"WICFant", bl::rfWICFant}});
    gSourceRGBA.reset();
    gSource.reset();
    bl::FreeGlobalSettings();
    return 0;
  }
  for (const Run& r : runs) {
    if (r.filter != bl::rfLanczos3 && r.filter != bl::rfBicubic && r.filter != bl::rfBilinear) continue;
    benchmark::RegisterBenchmark((std::string("Resample/") + r.name + "RGBA/down4").c_str(), BM_ResampleRGBA, r.filter,
                                 w / 4, h / 4)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Resample/") + r.name + "RGBA/up2").c_str(), BM_ResampleRGBA, r.filter,
                                 w * 2, h * 2)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchimages::RunBenchmarks(args.Rest);
  gSourceRGBA.reset();
  gSource.reset();
  bl::FreeGlobalSettings();
  return 0;
}
