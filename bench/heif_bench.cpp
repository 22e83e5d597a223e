// HEIF/AVIF decoding through the imaging component's libheif module:
//   decode/NAME   the primary picture of a file held in memory, into BGR
//                 (or BGRA) rows already in place
//   file/NAME     the file read, opened and decoded into a new buffer
//
// With --once=PATH the program reads and decodes PATH once and exits, so
// that it can be timed as a whole process beside heif-convert. Driven by
// heif_vs_peers.py, which makes the inputs and times the peers in the same
// run.
//
//   heif_bench --decode=a.heic,b.avif [benchmark flags]
//   heif_bench --once=a.heic
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "platform/wic/wic_registry.h"
#include "platform/wic/codec_backend.h"

namespace {

const wic::TCodecBackend* Backend() {
  // The imaging component's registry opens the module where this build put it.
  static const wic::TCodecBackend* backend = [] {
    wic::TRegisteredCodec codec;
    const wic::TCodecBackend* found = wic::FindCodec(wic::GUID_ContainerFormatHeif, codec) ? codec.Backend : nullptr;
    return found;
  }();
  return backend;
}

// The one decode call the benchmarks time: open, frame 0, all rows.
bool DecodeHeif(const std::vector<uint8_t>& Data, std::vector<uint8_t>& Rows) {
  const wic::TCodecBackend* backend = Backend();
  if (backend == nullptr) return false;
  auto decoder = backend->CreateDecoder();
  if (!decoder->Open(Data.data(), Data.size())) return false;
  auto frame = decoder->Frame(0);
  if (!frame) return false;
  const wic::TFrameInfo info = frame->Info();
  const size_t row = static_cast<size_t>(info.Width) * static_cast<size_t>(wic::LayoutBits(info.Layout) / 8);
  if (Rows.size() < row * info.Height) Rows.resize(row * info.Height);
  return frame->CopyRows(0, info.Height, Rows.data(), row);
}

void BM_Decode(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> data = benchimages::ReadWhole(File);
  std::vector<uint8_t> rows;
  DecodeHeif(data, rows);
  for (auto _ : State) {
    if (!DecodeHeif(data, rows)) State.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rows.data());
  }
  State.counters["MB"] = static_cast<double>(data.size()) / 1e6;
}

void BM_File(benchmark::State& State, std::string File) {
  for (auto _ : State) {
    std::vector<uint8_t> rows;
    if (!DecodeHeif(benchimages::ReadWhole(File), rows)) State.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rows.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  return benchimages::BenchMain(
      argc, argv, "heif_bench",
      {{"--once=",
        [](const std::string& File) {
          std::vector<uint8_t> rows;
          return DecodeHeif(benchimages::ReadWhole(File), rows);
        },
        true, "did not decode"},
       // libheif decodes with threads: wall-clock time counts.
       benchimages::FileBenchmarks("--decode=", {{"decode", BM_Decode}, {"file", BM_File}}, benchmark::kMillisecond,
                                   true)});
}
