// DirectDraw Surfaces, the codec of the imaging component:
//   decode/NAME   the top picture of a file held in memory, into a BGRA
//                 buffer already in place
//   file/NAME     the file read, opened and decoded into a new buffer
//                 (what a load costs)
//   encode/NAME   the decoded picture written again as uncompressed DDS
//
// With --once=PATH the program reads and decodes PATH once and exits, so
// that it can be timed as a whole process beside ImageMagick's
// `convert x.dds rgba:-`. Driven by dds_vs_imagemagick.py, which makes
// the inputs and times ImageMagick in the same run.
//
//   dds_bench --decode=a.dds,b.dds [benchmark flags]
//   dds_bench --once=a.dds
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "platform/wic/dds_codec.h"

namespace {

bool DecodeTop(const std::vector<uint8_t>& Data, std::vector<uint8_t>& Pixels) {
  wic::TDdsDecoder d;
  return d.Open(Data.data(), Data.size()) && d.DecodeTop(Pixels);
}

// The decoder alone: header checks and blocks into a buffer already in place.
void BM_Decode(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> data = benchimages::ReadWhole(File);
  wic::TDdsDecoder d;
  std::vector<uint8_t> pixels;
  if (d.Open(data.data(), data.size())) pixels.resize(size_t{d.Info().Width} * d.Info().Height * 4);
  for (auto _ : State) {
    if (!d.Open(data.data(), data.size()) || !d.Decode(0, 0, 0, pixels.data(), size_t{d.Info().Width} * 4))
      State.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pixels.data());
  }
  State.counters["MB"] = static_cast<double>(data.size()) / 1e6;
}

void BM_File(benchmark::State& State, std::string File) {
  std::vector<uint8_t> pixels;
  for (auto _ : State) {
    if (!DecodeTop(benchimages::ReadWhole(File), pixels)) State.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pixels.data());
  }
}

void BM_Encode(benchmark::State& State, std::string File) {
  std::vector<uint8_t> pixels, out;
  wic::TDdsDecoder d;
  const std::vector<uint8_t> data = benchimages::ReadWhole(File);
  if (!d.Open(data.data(), data.size()) || !d.DecodeTop(pixels)) {
    State.SkipWithError("decode failed");
    return;
  }
  for (auto _ : State) {
    if (!wic::EncodeDds(d.Info().Width, d.Info().Height, pixels.data(), size_t{d.Info().Width} * 4, out))
      State.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  return benchimages::BenchMain(
      argc, argv, "dds_bench",
      {{"--once=",
        [](const std::string& File) {
          std::vector<uint8_t> pixels;
          return DecodeTop(benchimages::ReadWhole(File), pixels);
        },
        true, "did not decode"},
       benchimages::FileBenchmarks("--decode=", {{"decode", BM_Decode}, {"file", BM_File}, {"encode", BM_Encode}})});
}
