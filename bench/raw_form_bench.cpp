// The raw stream form and the content hash of a 24-bit 6000 x 4000 image:
//   Raw/SaveLoad   save into a new memory stream, then load from it into a
//                  bitmap of the same size;
//   Raw/CopyBytes  the floor for the line above: the same number of bytes
//                  written into a new memory stream in one piece;
//   Raw/SaveLoadWarm  Raw/SaveLoad with the stream and the target's memory
//                  already in place (no page faults);
//   Raw/CopyBytesWarm the floor for the line above: one memcpy into a
//                  stream that already has the room;
//   Raw/Hash       the full MD5 hash of the rows (GetHash, SampleCount 0).
//
//   raw_form_bench [--write-hash-input=FILE] [benchmark flags]
//
// --write-hash-input writes the bytes the full hash takes (rows bottom
// first, no padding), prints our MD5 of the image and exits, so that
// `openssl dgst -md5` can be timed on the same bytes (raw_form_vs_copy.py).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_images.h"
#include "bitmap/bitmap.h"
#include "foundation/bit_helpers.h"
#include "foundation/settings.h"
#include "platform/crypto/crypto.h"
#include "platform/rtl/streams.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

std::unique_ptr<bl::TBLBitmap> gSource;

void BM_SaveLoad(benchmark::State& State) {
  bl::TBLBitmap target;
  target.SetMinFileSize(INT64_MAX);
  for (auto _ : State) {
    vcl::TMemoryStream stream;
    const int64_t written = gSource->SaveRawToBufferOrStream(nullptr, 0, &stream, true);
    stream.SetPosition(0);
    if (written != gSource->CalcRawSize() || !target.LoadRawFromBufferOrStream(nullptr, 0, &stream)) {
      State.SkipWithError("raw form round trip failed");
      break;
    }
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  State.SetBytesProcessed(State.iterations() * gSource->CalcRawSize());
}

void BM_SaveLoadWarm(benchmark::State& State) {
  bl::TBLBitmap target;
  target.SetMinFileSize(INT64_MAX);
  vcl::TMemoryStream stream;
  // The stream and the target get their memory (and its page faults) here,
  // before the timing.
  gSource->SaveRawToBufferOrStream(nullptr, 0, &stream, true);
  stream.SetPosition(0);
  target.LoadRawFromBufferOrStream(nullptr, 0, &stream);
  for (auto _ : State) {
    stream.SetPosition(0);
    const int64_t written = gSource->SaveRawToBufferOrStream(nullptr, 0, &stream, true);
    stream.SetPosition(0);
    if (written != gSource->CalcRawSize() || !target.LoadRawFromBufferOrStream(nullptr, 0, &stream)) {
      State.SkipWithError("raw form round trip failed");
      break;
    }
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  State.SetBytesProcessed(State.iterations() * gSource->CalcRawSize());
}

void BM_CopyBytes(benchmark::State& State) {
  const auto size = static_cast<size_t>(gSource->CalcRawSize());
  std::vector<uint8_t> bytes(size, 7);
  for (auto _ : State) {
    vcl::TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(size));
    benchmark::DoNotOptimize(stream.Memory());
  }
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(size));
}

void BM_CopyBytesWarm(benchmark::State& State) {
  const auto size = static_cast<size_t>(gSource->CalcRawSize());
  std::vector<uint8_t> bytes(size, 7);
  vcl::TMemoryStream stream;
  stream.SetSize(static_cast<int64_t>(size));
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(size));
  for (auto _ : State) {
    stream.SetPosition(0);
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(size));
    benchmark::DoNotOptimize(stream.Memory());
  }
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(size));
}

void BM_Hash(benchmark::State& State) {
  std::string hash;
  for (auto _ : State) {
    gSource->GetHash(crypto::CALG_MD5, 0, hash, false);
    benchmark::DoNotOptimize(hash.data());
  }
}

bool WriteHashInput(const std::string& Name) {
  std::ofstream f(Name, std::ios::binary);
  const int64_t pixels = bl::BitmapRowLength(gSource->Width(), gSource->BitCount(), 8);
  for (int32_t y = gSource->Height() - 1; y >= 0; --y)
    f.write(static_cast<const char*>(gSource->GetScanline(y)), static_cast<std::streamsize>(pixels));
  std::string hash;
  gSource->GetHash(crypto::CALG_MD5, 0, hash, false);
  std::cout << hash << "\n";
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  benchimages::TBenchArgs args = benchimages::ParseBenchArgs(argc, argv);
  bl::CreateGlobalSettings();
  gSource = std::make_unique<bl::TBLBitmap>();
  gSource->SetMinFileSize(INT64_MAX);
  if (!benchimages::MakeSource(*gSource, kWidth, kHeight)) return 1;
  if (!args.WriteHashInput.empty()) return WriteHashInput(args.WriteHashInput) ? 0 : 1;

  benchmark::RegisterBenchmark("Raw/SaveLoad", BM_SaveLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Raw/SaveLoadWarm", BM_SaveLoadWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Raw/CopyBytes", BM_CopyBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Raw/CopyBytesWarm", BM_CopyBytesWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Raw/Hash", BM_Hash)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchimages::RunBenchmarks(args.Rest);
  gSource.reset();
  bl::FreeGlobalSettings();
  return 0;
}
