// The synthetic 24-bit image the benchmarks share, and a plain PPM writer
// so that peers can be timed on the very same pixels.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "platform/rtl/streams.h"

namespace benchimages {

// Smooth gradients, edges and fine texture, so that no filter meets a flat
// image and no loader a run of equal bytes; the same for every run.
inline bool MakeSource(bl::TBLBitmap& b, int Width, int Height) {
  if (!b.Allocate(Width, Height, bl::bl24RGB, bl::blNoFill, 255)) return false;
  uint32_t noise = 12345;
  for (int y = 0; y < Height; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < Width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 28);
      const bool edge = ((x / 97) + (y / 89)) % 2 == 0;
      row[x * 3 + 0] = static_cast<uint8_t>((x * 255 / Width + n) & 255);
      row[x * 3 + 1] = static_cast<uint8_t>(((y * 255 / Height) ^ (edge ? 0x40 : 0)) + n);
      row[x * 3 + 2] = static_cast<uint8_t>(edge ? 230 - n : 20 + n);
    }
  }
  return true;
}

// Every byte of every row from one pseudo-random sequence (the same for
// every run), OR'd with Set: with Set 1 no byte is 0, so that no page of
// the image is left untouched or reads as zeros.
inline void FillNoise(bl::TBLBitmap& b, uint8_t Set = 0) {
  uint32_t seed = 12345;
  const int64_t length = b.RowLen();
  for (int32_t y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int64_t i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      row[i] = static_cast<uint8_t>((seed >> 24) | Set);
    }
  }
}

// PPM rows are R, G, B from the top; ours B, G, R.
inline bool WritePPM(bl::TBLBitmap& b, const std::string& name) {
  std::ofstream f(name, std::ios::binary);
  f << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  std::vector<uint8_t> line(static_cast<size_t>(b.Width()) * 3);
  for (int y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < b.Width(); ++x) {
      line[static_cast<size_t>(x) * 3 + 0] = row[x * 3 + 2];
      line[static_cast<size_t>(x) * 3 + 1] = row[x * 3 + 1];
      line[static_cast<size_t>(x) * 3 + 2] = row[x * 3 + 0];
    }
    f.write(reinterpret_cast<const char*>(line.data()), static_cast<std::streamsize>(line.size()));
  }
  return static_cast<bool>(f);
}

// The options the comparison scripts pass beside the benchmark library's
// own flags, which stay in Rest.
struct TBenchArgs {
  std::string Input;           // --input=FILE
  std::string WriteInput;      // --write-input=PATH
  std::string WriteHashInput;  // --write-hash-input=FILE
  int Threads = static_cast<int>(std::thread::hardware_concurrency());  // --threads=N
  std::vector<char*> Rest;
};

inline TBenchArgs ParseBenchArgs(int argc, char** argv) {
  TBenchArgs args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--input=", 0) == 0)
      args.Input = a.substr(8);
    else if (a.rfind("--write-input=", 0) == 0)
      args.WriteInput = a.substr(14);
    else if (a.rfind("--write-hash-input=", 0) == 0)
      args.WriteHashInput = a.substr(19);
    else if (a.rfind("--threads=", 0) == 0)
      args.Threads = std::stoi(a.substr(10));
    else
      args.Rest.push_back(argv[i]);
  }
  return args;
}

// The global settings, with the library's threads limited to Threads.
inline void CreateSettings(int Threads) {
  bl::CreateGlobalSettings();
  bl::BLGlobalSettings()->SetImageProcMaxThreads(std::max(Threads, 1));
  bl::BLGlobalSettings()->SetDefaultCoresCount(std::max(Threads, 1));
}

// A file's bytes, for readers timed over memory: one read of the whole
// file, since a byte-wise copy would show in the process times.
inline std::vector<uint8_t> ReadWhole(const std::string& Name) {
  std::vector<uint8_t> data;
  if (std::FILE* f = std::fopen(Name.c_str(), "rb")) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(Name, ec);
    if (!ec) {
      data.resize(size);
      data.resize(std::fread(data.data(), 1, data.size(), f));
    }
    std::fclose(f);
  }
  return data;
}

// A file stream that counts the bytes handed out: what a reader touched.
class TCountingFileStream : public vcl::TStream {
public:
  explicit TCountingFileStream(const std::string& Name) : fFile(Name, vcl::fmOpenRead) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = fFile.Read(Buffer, Count);
    BytesRead += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override { return fFile.Seek(Offset, Origin); }
  int64_t Size() override { return fFile.Size(); }
  int64_t BytesRead = 0;

private:
  vcl::TFileStream fFile;
};

// The non-empty items of a comma-separated list.
inline std::vector<std::string> SplitList(const std::string& S) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= S.size()) {
    const size_t comma = S.find(',', start);
    const std::string item = S.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Runs the registered benchmarks with the benchmark library's flags.
inline void RunBenchmarks(std::vector<char*>& Rest) {
  int n = static_cast<int>(Rest.size());
  benchmark::Initialize(&n, Rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

// A benchmark of one file.
using TFileBenchmark = void (*)(benchmark::State&, std::string);

// Times Read over the file's bytes in memory, each round into a fresh
// bitmap; a read that answers false skips the benchmark. The counter "MB"
// is the file's size.
inline void TimeReadFromMemory(benchmark::State& State, const std::string& File,
                               const std::function<bool(vcl::TStream&, bl::TBLBitmap&)>& Read) {
  const std::vector<uint8_t> data = ReadWhole(File);
  for (auto _ : State) {
    bl::TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
    bl::TBLBitmap bitmap;
    if (!Read(stream, bitmap)) State.SkipWithError("read failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
  State.counters["MB"] = static_cast<double>(data.size()) / 1e6;
}

// An option "<Prefix>VALUE" of a bench program. Run answers false when it
// failed (the program then ends with status 1 and says "<program>: VALUE
// <Failure>"). A Once option is a whole-process run: the benchmarks are not
// run afterwards.
struct TBenchOption {
  const char* Prefix;
  std::function<bool(const std::string& Value)> Run;
  bool Once = false;
  const char* Failure = "failed";
};

// An option registering "<kind>/<file name>" benchmarks for each file of
// its comma-separated list.
// With RealTime the wall-clock time counts (readers that use threads).
inline TBenchOption FileBenchmarks(const char* Prefix,
                                   std::vector<std::pair<std::string, TFileBenchmark>> Kinds,
                                   benchmark::TimeUnit Unit = benchmark::kMillisecond, bool RealTime = false) {
  return TBenchOption{Prefix, [Kinds, Unit, RealTime](const std::string& List) {
                        for (const std::string& f : SplitList(List)) {
                          const std::string name = std::filesystem::path(f).filename().string();
                          for (const auto& [kind, bench] : Kinds) {
                            benchmark::internal::Benchmark* b =
                                benchmark::RegisterBenchmark((kind + "/" + name).c_str(), bench, f)->Unit(Unit);
                            if (RealTime) b->UseRealTime();
                          }
                        }
                        return true;
                      }};
}

// The main of a bench program: the options in the order given, then the
// registered benchmarks with the remaining arguments unless a whole-process
// run was asked for. Answers the exit status.
inline int BenchMain(int argc, char** argv, const char* Program, const std::vector<TBenchOption>& Options) {
  std::vector<char*> rest;
  int result = 0;
  bool once = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const TBenchOption* option = nullptr;
    for (const TBenchOption& o : Options)
      if (arg.rfind(o.Prefix, 0) == 0) {
        option = &o;
        break;
      }
    if (option == nullptr) {
      rest.push_back(argv[i]);
      continue;
    }
    const std::string value = arg.substr(std::string(option->Prefix).size());
    once = once || option->Once;
    if (!option->Run(value)) {
      std::fprintf(stderr, "%s: %s %s\n", Program, value.c_str(), option->Failure);
      result = 1;
    }
  }
  if (!once) RunBenchmarks(rest);
  return result;
}

}  // namespace benchimages
