// Downloading one address into a new memory stream:
//   Download/MemoryStream  DownloadURLToStream into a vcl::TMemoryStream
//                          (no room reserved ahead), the whole body per
//                          iteration;
//   Download/Discard       the floor for the line above: the same transfer
//                          with every byte thrown away as it arrives.
//
//   download_bench --url=URL [benchmark flags]
//   download_bench --once=URL
//
// --once downloads the address a single time, prints the byte count and
// exits (non-zero on failure), so that download_vs_curl.py can time the
// whole process and read its peak memory beside `curl` on the same address.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "io/url_download.h"
#include "platform/net/net.h"
#include "platform/rtl/streams.h"

namespace {

std::string gURL;

bool DownloadOnce(const std::string& URL, int64_t& Size) {
  vcl::TMemoryStream stream;
  std::string extension;
  bool aborting = false;
  const bool ok = bl::DownloadURLToStream(URL, stream, "", extension, &aborting, nullptr, nullptr, "", "");
  Size = stream.Size();
  return ok;
}

void BM_MemoryStream(benchmark::State& State) {
  int64_t size = 0;
  for (auto _ : State) {
    if (!DownloadOnce(gURL, size)) {
      State.SkipWithError("download failed");
      break;
    }
  }
  State.SetBytesProcessed(State.iterations() * size);
}

class TDiscard : public net::TNetReceiver {
public:
  bool Started(const net::TNetResponse&) override { return true; }
  bool Received(const uint8_t*, size_t Count) override {
    bytes += static_cast<int64_t>(Count);
    return true;
  }
  bool AbortRequested() override { return false; }
  int64_t bytes = 0;
};

void BM_Discard(benchmark::State& State) {
  bl::TDownloadURLParts parts;
  if (!bl::SplitDownloadURL(gURL, parts)) {
    State.SkipWithError("bad address");
    return;
  }
  net::TNetRequest request;
  request.Service = parts.Service;
  request.Host = parts.Host;
  request.Port = parts.Port;
  request.Path = parts.Path;
  int64_t size = 0;
  for (auto _ : State) {
    TDiscard sink;
    if (net::Transfer(request, sink).Outcome != net::noCompleted) {
      State.SkipWithError("download failed");
      break;
    }
    size = sink.bytes;
  }
  State.SetBytesProcessed(State.iterations() * size);
}

}  // namespace

BENCHMARK(BM_Discard)->Name("Download/Discard")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryStream)->Name("Download/MemoryStream")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--once=", 7) == 0) {
      int64_t size = 0;
      const bool ok = DownloadOnce(argv[i] + 7, size);
      std::cout << size << "\n";
      return ok ? 0 : 1;
    }
    if (std::strncmp(argv[i], "--url=", 6) == 0)
      gURL = argv[i] + 6;
    else
      rest.push_back(argv[i]);
  }
  if (gURL.empty()) {
    std::cerr << "usage: download_bench --url=URL [benchmark flags] | --once=URL\n";
    return 2;
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
