// DICOM files:
//   params/one     TPelmoraIO.ParamsFromFile of a one-frame file (512 x 512,
//                  16-bit), with the bytes the read took from the file
//   params/multi   the same of a file of --frames such frames (default 500):
//                  the parameter read stops at the pixel data, so it costs
//                  about what the one-frame file costs
//   load/one       TPelmoraIO.LoadFromFile of the one-frame file
//   load/multi     frame 0 of the many-frame file
// Before the benchmarks the program times both parameter reads itself
// (median of 21) and prints their ratio against the target of 1.5.
//
// The inputs are made in a temporary folder, removed at the end; with
// --keep=FOLDER they are written there and kept.
//
// For dicom_vs_dcmtk.py: --write-large=PATH writes a 6000 x 4000 16-bit
// frame (12 bits stored, noise over a ramp, no window: the load windows it
// from its samples) and exits; --once=PATH loads PATH once through
// TPelmoraIO.LoadFromFile and exits, to be timed as a whole process.
//
//   dicom_bench [--frames=N] [--keep=FOLDER] [benchmark flags]
//   dicom_bench --write-large=PATH | --once=PATH
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "tests/support/dicom_builder.h"

namespace {

using namespace bl;

constexpr TIOFileType kDicom = 28;
constexpr int kSide = 512;

// Explicit little endian, 16-bit grey with a CT window; the pixel data is
// streamed out frame by frame so a large file never sits in memory.
bool WriteFile(const std::string& Path, int Frames) {
  dcmbuild::TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
  w.Text(0x0008, 0x0060, "CS", "CT");
  const std::string frames = std::to_string(Frames);
  w.Image({.Rows = kSide, .Columns = kSide, .BitsAllocated = 16, .BitsStored = 12, .NumberOfFrames = frames.c_str(),
           .WindowCenter = "40", .WindowWidth = "400", .RescaleIntercept = "-1024", .RescaleSlope = "1"});
  const uint32_t frameBytes = kSide * kSide * 2;
  w.Header(0x7FE0, 0x0010, "OW", uint32_t(uint64_t{frameBytes} * Frames));
  std::ofstream out(Path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(w.Data.data()), std::streamsize(w.Data.size()));
  std::vector<uint16_t> samples(size_t(kSide) * kSide);
  for (int f = 0; f < Frames; ++f) {
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t((i * 7 + size_t(f) * 13) & 0xFFF);
    const dcmbuild::TBytes bytes = dcmbuild::Samples16(samples);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  return bool(out);
}

// One large frame without a window, for the whole-process comparison.
bool WriteLarge(const std::string& Path) {
  constexpr int kWidth = 6000, kHeight = 4000;
  dcmbuild::TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
  w.Text(0x0008, 0x0060, "CS", "CT");
  w.Image({.Rows = kHeight,
           .Columns = kWidth,
           .BitsAllocated = 16,
           .BitsStored = 12,
           .RescaleIntercept = "-1024",
           .RescaleSlope = "1"});
  w.Header(0x7FE0, 0x0010, "OW", uint32_t(uint64_t{kWidth} * kHeight * 2));
  std::ofstream out(Path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(w.Data.data()), std::streamsize(w.Data.size()));
  std::vector<uint16_t> row(kWidth);
  uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1103515245u + 12345u;
      row[size_t(x)] = uint16_t(((x + y) * 3000 / (kWidth + kHeight) + ((noise >> 16) & 511)) & 0xFFF);
    }
    const dcmbuild::TBytes bytes = dcmbuild::Samples16(row);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  return bool(out);
}

bool LoadOnce(const std::string& Path) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  return io->LoadFromFile(Path, kDicom) && bitmap.Width() > 0;
}

void BM_Params(benchmark::State& State, std::string File) {
  TPelmoraIO io;
  for (auto _ : State)
    if (!io.ParamsFromFile(File, kDicom) || io.Params().Width() != kSide) State.SkipWithError("params failed");
  benchimages::TCountingFileStream stream(File);
  if (!io.ParamsFromStream(stream, kDicom)) State.SkipWithError("params from stream failed");
  State.counters["bytes_read"] = static_cast<double>(stream.BytesRead);
  State.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(File));
}

void BM_Load(benchmark::State& State, std::string File) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  for (auto _ : State) {
    io->Params().SetImageIndex(0);
    if (!io->LoadFromFile(File, kDicom) || bitmap.Width() != kSide) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
}

// Median seconds of Runs parameter reads of File; negative when one fails.
double MedianParams(const std::string& File, int Runs) {
  TPelmoraIO io;
  std::vector<double> times;
  for (int i = 0; i < Runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = io.ParamsFromFile(File, kDicom) && io.Params().Width() == kSide;
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) return -1;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  RunStaticInitialization();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--write-large=", 0) == 0 || arg.rfind("--once=", 0) == 0) {
      const bool write = arg[2] == 'w';
      const std::string path = arg.substr(arg.find('=') + 1);
      const bool ok = write ? WriteLarge(path) : LoadOnce(path);
      if (!ok) std::fprintf(stderr, "dicom_bench: %s failed\n", arg.c_str());
      RunStaticFinalization();
      return ok ? 0 : 1;
    }
  }
  int frames = 500;
  std::string keep;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--frames=", 0) == 0)
      frames = std::clamp(std::stoi(arg.substr(9)), 1, 8000);  // the length field holds 4 GiB
    else if (arg.rfind("--keep=", 0) == 0)
      keep = arg.substr(7);
    else
      rest.push_back(argv[i]);
  }
  std::string folder = keep;
  if (folder.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dicom_bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "dicom_bench: no temporary folder\n");
      return 1;
    }
    folder = pattern;
  } else {
    std::filesystem::create_directories(folder);
  }
  const std::string one = folder + "/one.dcm", multi = folder + "/multi.dcm";
  int result = 0;
  if (!WriteFile(one, 1) || !WriteFile(multi, frames)) {
    std::fprintf(stderr, "dicom_bench: could not write the inputs into %s\n", folder.c_str());
    result = 1;
  } else {
    const double tOne = MedianParams(one, 21), tMulti = MedianParams(multi, 21);
    if (tOne <= 0 || tMulti < 0) {
      std::fprintf(stderr, "dicom_bench: a parameter read failed\n");
      result = 1;
    } else {
      std::printf("params: one frame %.1f us, %d frames %.1f us, ratio %.2f (target <= 1.5)\n", tOne * 1e6, frames,
                  tMulti * 1e6, tMulti / tOne);
    }
    benchmark::RegisterBenchmark("params/one", BM_Params, one)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("params/multi", BM_Params, multi)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("load/one", BM_Load, one)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("load/multi", BM_Load, multi)->Unit(benchmark::kMillisecond);
    benchimages::RunBenchmarks(rest);
  }
  if (keep.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  return result;
}
