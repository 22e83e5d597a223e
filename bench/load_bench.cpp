// Loading a 24-bit 6000 x 4000 image of one format, beside the time it
// takes to read the same file into memory (what no loader can beat).
//
//   load_bench --format=bmp|ppm|tga|pcx|raw [--input=FILE] [--write-input=FILE] [--cpu] [--peak]
//              [benchmark flags]
//
// --write-input writes the synthetic image with our writer of the format
// and exits, so that a peer can be timed on the same file
// (load_vs_peers.py); --input loads that file (default: one written to
// the temporary folder).
//   ReadFile      the whole file into a new buffer made like a bitmap's (read(2));
//   Reader        the format's reader through the 8192-byte buffered stream
//                 the dispatcher opens files with, into a new bitmap;
//   LoadFromFile  the whole road of the I/O component: detection by
//                 extension, the buffered stream, the reader.
// --cpu adds ReaderCPU: Reader timed as the CPU time of the whole process
// (all threads). --peak instead runs Reader once and prints the peak
// memory growth as a ratio to the bitmap's bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_stats.h"
#include "bench_images.h"
#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/raster/bmp.h"
#include "formats/raster/pcx.h"
#include "formats/raster/pnm.h"
#include "formats/raster/raw_pixels.h"
#include "formats/raster/tga.h"
#include "foundation/initializer.h"
#include "foundation/large_blocks.h"
#include "foundation/progress.h"
#include "params/buffered_streams.h"
#include "params/image_params.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

using TReader = std::function<void(vcl::TStream&, bl::TBLBitmap&, bl::TIOParams&, bl::TProgressRec&)>;
using TWriter = std::function<void(vcl::TStream&, bl::TBLBitmap&, bl::TIOParams&, bl::TProgressRec&)>;

struct TFormat {
  std::string Name;
  std::string Extension;
  TReader Read;
  TWriter Write;
};

const TFormat kFormats[] = {
    {"bmp", ".bmp",
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       bl::TBLMask* mask = nullptr;
       bl::ReadBMPStream(s, &b, 0, p, r, false, false, mask, false);
     },
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       bl::WriteBMPStream(s, &b, p, r, false);
     }},
    {"ppm", ".ppm",
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       bl::ReadPXMStream(s, &b, p, r, false);
     },
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       p.SetBitsPerSample(8);
       p.SetSamplesPerPixel(3);
       bl::WritePXMStream(s, &b, p, r);
     }},
    {"tga", ".tga",
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       bl::TBLMask* mask = nullptr;
       bl::ReadTGAStream(s, &b, p, false, mask, false, r);
       delete mask;
     },
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       p.SetTGA_Compressed(true);
       bl::WriteTGAStream(s, &b, p, nullptr, r);
     }},
    {"pcx", ".pcx",
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       bl::ReadPCXStream(s, &b, p, false, r, s.Size() - s.Position());
     },
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       p.SetBitsPerSample(8);
       p.SetSamplesPerPixel(3);
       bl::WritePCXStream(s, &b, p, r);
     }},
    // Headerless: the bitmap is made first, of the size and format the
    // data holds.
    {"raw", ".raw",
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       if (b.Allocate(kWidth, kHeight, bl::bl24RGB, bl::blNoFill, 255)) bl::ReadBMPRAWStream(s, &b, p, r);
     },
     [](vcl::TStream& s, bl::TBLBitmap& b, bl::TIOParams& p, bl::TProgressRec& r) {
       bl::WriteBMPRAWStream(s, &b, p, r);
     }},
};

const TFormat* gFormat = nullptr;
std::string gFile;

bool WriteSource(const std::string& Name) {
  bl::TBLBitmap b;
  if (!benchimages::MakeSource(b, kWidth, kHeight)) return false;
  bl::TIOParams params;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  vcl::TFileStream out(Name, vcl::fmCreate);
  gFormat->Write(out, b, params, progress);
  return !aborting;
}

void BM_ReadFile(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::open(gFile.c_str(), O_RDONLY);
    const auto size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
    ::lseek(fd, 0, SEEK_SET);
    // Memory made the way a bitmap's is, touched by the read alone.
    void* block = bl::AllocLargeBlock(false, static_cast<int64_t>(size));
    auto* buffer = static_cast<uint8_t*>(block);
    size_t done = 0;
    while (buffer != nullptr && done < size) {
      const ssize_t got = ::read(fd, buffer + done, size - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer);
    bl::FreeLargeBlock(block);
    if (done != size) state.SkipWithError("short read");
  }
}

// The format's reader through the dispatcher's buffered stream.
bool ReadThroughBuffer(bl::TBLBitmap& bitmap) {
  vcl::TFileStream file(gFile, vcl::fmOpenRead);
  bl::TBLBufferedReadStream stream(file, 8192);
  bl::TIOParams params;
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);
  gFormat->Read(stream, bitmap, params, progress);
  return !aborting && bitmap.Width() == kWidth;
}

void BM_Reader(benchmark::State& state) {
  for (auto _ : state) {
    bl::TBLBitmap bitmap;
    const bool ok = ReadThroughBuffer(bitmap);
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
    if (!ok) state.SkipWithError("load failed");
  }
}

// The peak resident growth of one Reader run, against the bitmap's bytes.
int PrintPeak() {
  return benchstats::PrintPeakGrowth([](int64_t& Pixels) {
    bl::TBLBitmap bitmap;
    if (!ReadThroughBuffer(bitmap)) return false;
    Pixels = bitmap.RowLen() * bitmap.Height();
    return true;
  });
}

void BM_LoadFromFile(benchmark::State& state) {
  for (auto _ : state) {
    bl::TPelmoraIO io;
    bool loaded;
    if (gFormat->Name == "raw")
      loaded = io.BLBitmap()->Allocate(kWidth, kHeight, bl::bl24RGB, bl::blNoFill, 255) &&
               io.LoadFromFileBMPRAW(gFile);
    else
      loaded = io.LoadFromFile(gFile, false);
    benchmark::DoNotOptimize(io.BLBitmap()->GetScanline(0));
    if (!loaded || io.BLBitmap()->Width() != kWidth) state.SkipWithError("load failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string writeInput;
  std::string format = "bmp";
  bool cpu = false, peak = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--input=", 0) == 0)
      gFile = a.substr(8);
    else if (a.rfind("--write-input=", 0) == 0)
      writeInput = a.substr(14);
    else if (a.rfind("--format=", 0) == 0)
      format = a.substr(9);
    else if (a == "--cpu")
      cpu = true;
    else if (a == "--peak")
      peak = true;
    else
      rest.push_back(argv[i]);
  }
  for (const TFormat& f : kFormats)
    if (f.Name == format) gFormat = &f;
  if (gFormat == nullptr) {
    std::cerr << "unknown format " << format << "\n";
    return 2;
  }
  bl::RunStaticInitialization();
  if (!writeInput.empty()) return WriteSource(writeInput) ? 0 : 1;
  std::string made;
  if (gFile.empty()) {
    made = (std::filesystem::temp_directory_path() /
            ("load_bench-" + std::to_string(::getpid()) + gFormat->Extension))
               .string();
    if (!WriteSource(made)) {
      std::cerr << "cannot write " << made << "\n";
      return 1;
    }
    gFile = made;
  }
  if (peak) {
    const int rc = PrintPeak();
    if (!made.empty()) std::remove(made.c_str());
    return rc;
  }
  if (cpu) benchmark::RegisterBenchmark("ReaderCPU", BM_Reader)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
  benchmark::RegisterBenchmark("ReadFile", BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Reader", BM_Reader)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("LoadFromFile", BM_LoadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!made.empty()) std::remove(made.c_str());
  return 0;
}
