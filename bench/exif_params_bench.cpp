// Parameter reads of PNGs carrying camera EXIF with maker notes: one
// ParamsFromFile per file of a folder, and the PNG reader alone over the
// same files held in memory. bench/exif_params_vs_pillow.py makes the files
// and times Pillow's getexif on them in the same run.
//
// Run: build-bench/bench/exif_params_bench --folder=DIR (configure with
// -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/codecs/png.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "foundation/streams.h"
#include "params/image_params.h"
#include "params/maker_notes.h"

namespace {

using namespace bl;

std::vector<std::string> PNGFiles(const std::string& Folder) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(Folder))
    if (e.path().extension() == ".png") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Timing reads that found no EXIF would prove nothing.
bool ReadTheEXIF(const TIOParams& P) {
  return P.EXIF_HasEXIFData() && !P.EXIF_Make().empty() && P.EXIF_ExposureTime() > 0 &&
         !P.EXIF_GPSLatitudeRef().empty() && !P.EXIF_InteropIndex().empty() && P.EXIF_MakerNote()->TagExists(1);
}

void BM_ParamsFromFile(benchmark::State& State, std::string Folder) {
  const std::vector<std::string> files = PNGFiles(Folder);
  TPelmoraIO io;
  for (const std::string& f : files)
    if (!io.ParamsFromFile(f, false) || !ReadTheEXIF(io.Params())) {
      State.SkipWithError(("no EXIF read from " + f).c_str());
      return;
    }
  for (auto _ : State)
    for (const std::string& f : files)
      if (!io.ParamsFromFile(f, false)) State.SkipWithError("params failed");
  State.counters["files"] = static_cast<double>(files.size());
}

void BM_PNGReader(benchmark::State& State, std::string Folder) {
  std::vector<std::vector<uint8_t>> data;
  for (const std::string& f : PNGFiles(Folder)) {
    std::ifstream in(f, std::ios::binary);
    data.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto _ : State)
    for (const auto& bytes : data) {
      TBLMemStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
      TIOParams params;
      bool aborting = false;
      TProgressRec progress;
      InitSilentProgressRec(aborting, true, progress);
      ReadPNGStream(stream, nullptr, params, true, progress);
      if (aborting || !params.EXIF_HasEXIFData()) State.SkipWithError("read failed");
    }
  State.counters["files"] = static_cast<double>(data.size());
}

}  // namespace

int main(int argc, char** argv) {
  CreateGlobalSettings();
  ResetImagingServices();
  // The maker notes are decoded, as the default setting does.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--folder=", 0) == 0) {
      const std::string folder = arg.substr(std::strlen("--folder="));
      benchmark::RegisterBenchmark("exif/params", BM_ParamsFromFile, folder)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("exif/png-reader", BM_PNGReader, folder)->Unit(benchmark::kMillisecond);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FreeGlobalSettings();
  return 0;
}
