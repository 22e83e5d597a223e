// Camera raw over the LibRaw module:
//   develop/NAME  a DNG held in memory developed by the processor with
//                 dcraw_emu's default road (AHD, 8 bits, sRGB) and the
//                 camera's white balance: open, unpack, process, image
//   params/DIR    the parameters of every DNG of a folder through
//                 ParamsFromFile (never develops); the counter "files"
//                 gives the count for a time per file
//   previews/DIR  the embedded preview of every DNG of a folder unpacked
//                 by the processor (the thumbnail road), "files" as above
//   panel/NAME    the Open dialog's read of one file under the cursor: a
//                 new component, header only, detection by content (the
//                 probe, then the parameter read)
//
//   raw_bench --write-dng=PATH[:WIDTHxHEIGHT]   writes a test DNG and exits
//   raw_bench --write-dngs=DIR:COUNT            COUNT small DNGs with EXIF
//   raw_bench --once=PATH                       develops PATH once, prints the
//                                               process's peak resident size
//   raw_bench --previews-once=DIR               unpacks every preview once
//   raw_bench --develop=a.dng --params=DIR [benchmark flags]
//   raw_bench --panel=small.dng,big.dng [benchmark flags]
//
// Driven by raw_vs_dcraw_emu.py, which times dcraw_emu and raw-identify in
// the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/process_stats.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "platform/codecplugin/bllib_raw.h"
#include "tests/support/dng_builder.h"

namespace {

bool Develop(const std::vector<uint8_t>& Data) {
  auto p = codecplugin::CreateRawProcessor();
  if (p == nullptr) return false;
  p->SetOutputBits(8);
  p->SetCameraWhiteBalance(true);
  if (p->Open(Data.data(), Data.size()) != 0 || p->Unpack(0) != 0 || p->Process() != 0) return false;
  auto image = p->MakeOutputImage();
  return image != nullptr && image->Width() > 0;
}

// The embedded preview of Data, unpacked; False when there is none.
bool Preview(const std::vector<uint8_t>& Data) {
  auto p = codecplugin::CreateRawProcessor();
  if (p == nullptr || p->Open(Data.data(), Data.size()) != 0 || p->Unpack(-1) != 0) return false;
  auto image = p->MakePreviewImage();
  return image != nullptr && image->DataSize() > 0;
}

void BM_Develop(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> data = benchimages::ReadWhole(File);
  for (auto _ : State)
    if (!Develop(data)) State.SkipWithError("development failed");
  State.counters["MB"] = static_cast<double>(data.size()) / 1e6;
}

std::vector<std::string> DngFiles(const std::string& Folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder, ec))
    if (e.path().extension() == ".dng") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

void BM_Params(benchmark::State& State, std::string Folder) {
  const std::vector<std::string> files = DngFiles(Folder);
  bl::TPelmoraIO io;
  for (const std::string& f : files)
    if (!io.ParamsFromFile(f, false) || io.Params().Width() <= 0) {
      State.SkipWithError(("no parameters read from " + f).c_str());
      return;
    }
  for (auto _ : State)
    for (const std::string& f : files)
      if (!io.ParamsFromFile(f, false)) State.SkipWithError("params failed");
  State.counters["files"] = static_cast<double>(files.size());
}

// As the dialog's selection handler reads the file (app/dialog_events.cpp).
void BM_Panel(benchmark::State& State, std::string File) {
  for (auto _ : State) {
    bl::TPelmoraIO io(nullptr);
    io.SetParamsHeaderOnly(true);
    if (!io.ParamsFromFile(File, false) || io.Params().Width() <= 0) {
      State.SkipWithError(("no parameters read from " + File).c_str());
      return;
    }
  }
  State.counters["MB"] = static_cast<double>(std::filesystem::file_size(File)) / 1e6;
}

void BM_Previews(benchmark::State& State, std::string Folder) {
  std::vector<std::vector<uint8_t>> files;
  for (const std::string& f : DngFiles(Folder)) files.push_back(benchimages::ReadWhole(f));
  for (auto _ : State)
    for (const std::vector<uint8_t>& f : files)
      if (!Preview(f)) State.SkipWithError("no preview");
  State.counters["files"] = static_cast<double>(files.size());
}

bool PreviewsOnce(const std::string& Folder) {
  const std::vector<std::string> files = DngFiles(Folder);
  for (const std::string& f : files)
    if (!Preview(benchimages::ReadWhole(f))) return false;
  return !files.empty();
}

bool WriteDng(const std::string& Value) {
  std::string path = Value;
  testsupport::DngOptions o;
  o.Width = 6000;
  o.Height = 4000;
  const size_t colon = Value.rfind(':');
  if (colon != std::string::npos) {
    path = Value.substr(0, colon);
    if (std::sscanf(Value.c_str() + colon + 1, "%ux%u", &o.Width, &o.Height) != 2) return false;
  }
  return testsupport::WriteDngFile(path, testsupport::BuildDng(o));
}

// Small camera files of different sizes, with EXIF, GPS and a preview.
bool WriteDngs(const std::string& Value) {
  const size_t colon = Value.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string dir = Value.substr(0, colon);
  const int count = std::stoi(Value.substr(colon + 1));
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> preview = testsupport::MakeJpeg(320, 240);
  for (int i = 0; i < count; ++i) {
    testsupport::DngOptions o;
    o.Width = 256 + 2 * uint32_t(i % 16);
    o.Height = 192;
    o.WithGps = i % 2 == 0;
    o.Orientation = i % 3 == 0 ? 6 : 1;
    o.PreviewJpeg = preview;
    o.PreviewWidth = 320;
    o.PreviewHeight = 240;
    char name[32];
    std::snprintf(name, sizeof name, "/cam%03d.dng", i);
    if (!testsupport::WriteDngFile(dir + name, testsupport::BuildDng(o))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bl::CreateGlobalSettings();
  return benchimages::BenchMain(
      argc, argv, "raw_bench",
      {{"--write-dng=", WriteDng, true, "not written"},
       {"--write-dngs=", WriteDngs, true, "not written"},
       {"--once=",
        [](const std::string& File) {
          const bool ok = Develop(benchimages::ReadWhole(File));
          // This process's own peak; the decode helper's is its own.
          std::fprintf(stderr, "peak resident %.1f MB\n", double(benchstats::StatusBytes("VmHWM")) / 1e6);
          return ok;
        },
        true, "did not develop"},
       {"--previews-once=", PreviewsOnce, true, "previews not unpacked"},
       benchimages::FileBenchmarks("--develop=", {{"develop", BM_Develop}}, benchmark::kMillisecond, true),
       benchimages::FileBenchmarks("--previews=", {{"previews", BM_Previews}}, benchmark::kMillisecond, true),
       benchimages::FileBenchmarks("--params=", {{"params", BM_Params}}, benchmark::kMillisecond, true),
       benchimages::FileBenchmarks("--panel=", {{"panel", BM_Panel}}, benchmark::kMicrosecond, true)});
}
