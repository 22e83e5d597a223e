// Blending an image with alpha over another, as the region write-back and
// the layer merges do:
//   Merge/AlphaOver  MergeWithAlpha of a 4000 x 3000 bl24RGB image with an
//                    alpha channel over a bl24RGB image of the same size
//                    (normal operation, Transparency 255, opacity 1). The
//                    alpha runs through every value, with noise, so nearly
//                    every pixel takes the full blend.
//
//   merge_bench [--write-input=DIR] [--threads=N] [benchmark flags]
//
// --write-input writes both images as raw R, G, B, A bytes (DIR/src.rgba,
// DIR/dst.rgba, top row first) and exits, so that Pillow can be timed on
// the same pixels (merge_vs_pillow.py).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_images.h"
#include "bitmap/bitmap.h"
#include "foundation/settings.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

std::unique_ptr<bl::TBLBitmap> gSource, gTarget;

void MakeImages() {
  gSource = std::make_unique<bl::TBLBitmap>();
  gTarget = std::make_unique<bl::TBLBitmap>();
  benchimages::MakeSource(*gSource, kWidth, kHeight);
  benchimages::MakeSource(*gTarget, kWidth, kHeight);
  // The target shows the other way round, so source and target differ.
  for (int y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(gTarget->GetScanline(y));
    for (int i = 0; i < kWidth * 3; ++i) row[i] = static_cast<uint8_t>(255 - row[i]);
  }
  bl::TBLBitmap* alpha = gSource->AlphaChannel();
  uint32_t noise = 777;
  for (int y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(alpha->GetScanline(y));
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      row[x] = static_cast<uint8_t>(std::clamp(x * 256 / kWidth + static_cast<int>(noise >> 28) - 8, 0, 255));
    }
  }
  alpha->SetFull(false);
}

bool WriteRGBA(bl::TBLBitmap& b, const std::string& name) {
  std::ofstream f(name, std::ios::binary);
  std::vector<uint8_t> line(static_cast<size_t>(b.Width()) * 4);
  for (int y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    const uint8_t* a =
        b.AlphaChannelOpt() != nullptr ? static_cast<const uint8_t*>(b.AlphaChannelOpt()->GetScanline(y)) : nullptr;
    for (int x = 0; x < b.Width(); ++x) {
      line[static_cast<size_t>(x) * 4 + 0] = row[x * 3 + 2];
      line[static_cast<size_t>(x) * 4 + 1] = row[x * 3 + 1];
      line[static_cast<size_t>(x) * 4 + 2] = row[x * 3 + 0];
      line[static_cast<size_t>(x) * 4 + 3] = a != nullptr ? a[x] : 255;
    }
    f.write(reinterpret_cast<const char*>(line.data()), static_cast<std::streamsize>(line.size()));
  }
  return static_cast<bool>(f);
}

void BM_AlphaOver(benchmark::State& state) {
  for (auto _ : state) {
    gTarget->MergeWithAlpha(gSource.get(), 0, 0, -1, -1, 255, bl::rfNone, bl::bllNormal, false, 0, 0, 1.0);
    benchmark::DoNotOptimize(gTarget->GetScanline(0));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

}  // namespace

int main(int argc, char** argv) {
  benchimages::TBenchArgs args = benchimages::ParseBenchArgs(argc, argv);
  benchimages::CreateSettings(args.Threads);
  MakeImages();
  if (!args.WriteInput.empty())
    return WriteRGBA(*gSource, args.WriteInput + "/src.rgba") && WriteRGBA(*gTarget, args.WriteInput + "/dst.rgba") ? 0 : 1;

  benchmark::RegisterBenchmark("Merge/AlphaOver", BM_AlphaOver)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchimages::RunBenchmarks(args.Rest);
  gSource.reset();
  gTarget.reset();
  bl::FreeGlobalSettings();
  return 0;
}
