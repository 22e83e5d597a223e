// Photoshop documents:
//   decode/NAME   the merged image of a document read from memory (the
//                 reader alone, into bl24RGB)
//   load/NAME     the same through TPelmoraIO.LoadFromFile (type 24)
//   params/NAME   TPelmoraIO.ParamsFromFile of each --params file, with the
//                 bytes the parameter read takes from the file: it must
//                 skip the layers' channel data, so a document of many
//                 layers costs about what its flattened copy costs
//
// With --once=PATH the program reads the merged image of PATH once and
// exits, so that it can be timed as a whole process beside a converter
// program. With --measure=PATH it reads it once from the file as a load
// does and prints "cpu_ms=T growth=B pixels=P": the CPU time of all the
// process's threads over the read, how far the peak resident size (VmHWM,
// reset before) grew over the resident size before it, and the bytes of
// the bitmap's pixels. Driven by psd_vs_peers.py, which makes the inputs
// and times ImageMagick and Pillow in the same run.
//
//   psd_bench --decode=a.psd --params=layered.psd,flat.psd [benchmark flags]
//   psd_bench --once=a.psd
//   psd_bench --measure=a.psd
//
// --write-layered=PATH saves a 4000 x 3000 document of three layers of the
// document's size (noise, the top two half transparent) through
// TPelmoraIO with a view of layers; --layers-peak=PATH loads PATH with
// PSD_LoadLayers into such a view, layer 0 holding the component's
// bitmap, and prints "growth=B document=D layer=L": how far the peak
// resident size grew over the load, the bytes of every loaded layer's
// pixels and alpha, and those of the largest layer (the target: growth at
// most D + L).
//
//   psd_bench --write-layered=l.psd | --layers-peak=l.psd
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/process_stats.h"
#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "formats/raster/psd.h"
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "io/pelmora_io.h"
#include "layers/layers.h"
#include "params/buffered_streams.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

// Reads the merged image from Stream; answers whether it gave pixels.
bool ReadMerged(vcl::TStream& Stream, TBLBitmap& Bitmap) {
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  ReadPSDStream(Stream, &Bitmap, params, nullptr, false, progress);
  return !aborting && Bitmap.Width() > 0 && Bitmap.Height() > 0;
}

void BM_Decode(benchmark::State& State, std::string File) { benchimages::TimeReadFromMemory(State, File, ReadMerged); }

void BM_Load(benchmark::State& State, std::string File) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  for (auto _ : State) {
    if (!io->LoadFromFile(File, /*PSD*/ TIOFileType{24}) || bitmap.Width() <= 0) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
}

using benchimages::TCountingFileStream;

void BM_Params(benchmark::State& State, std::string File) {
  TPelmoraIO io;
  for (auto _ : State) {
    if (!io.ParamsFromFile(File, /*PSD*/ TIOFileType{24}) || io.Params().Width() <= 0) State.SkipWithError("params failed");
  }
  // The same read once more through a counting stream: what it touched.
  TCountingFileStream stream(File);
  if (!io.ParamsFromStream(stream, /*PSD*/ 24)) State.SkipWithError("params from stream failed");
  State.counters["bytes_read"] = static_cast<double>(stream.BytesRead);
  State.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(File));
}

// The merged image of a file read as a load reads it: the file through a
// buffered stream, only the pieces the merged image needs.
bool DecodeFile(const std::string& File) {
  vcl::TFileStream file(File, vcl::fmOpenRead);
  TBLBufferedReadStream stream(file, 65536, false);
  TBLBitmap bitmap;
  return ReadMerged(stream, bitmap);
}

bool Measure(const std::string& File) {
  benchstats::ResetPeak();
  const int64_t start = benchstats::StatusBytes("VmRSS");
  const double cpu = benchstats::ProcessCpuMs();
  vcl::TFileStream file(File, vcl::fmOpenRead);
  TBLBufferedReadStream stream(file, 65536, false);
  TBLBitmap bitmap;
  if (!ReadMerged(stream, bitmap)) return false;
  const double used = benchstats::ProcessCpuMs() - cpu;
  const int64_t growth = benchstats::StatusBytes("VmHWM") - start;
  std::printf("cpu_ms=%.3f growth=%lld pixels=%lld\n", used, static_cast<long long>(growth),
              static_cast<long long>(bitmap.RowLen()) * bitmap.Height());
  return true;
}

// A view whose layer 0 holds the bitmap the component loads into.
class TLayeredView : public TBLViewLink {
public:
  TLayeredView() : TBLViewLink(nullptr) { fLayers.Add(std::make_unique<layers::TBLImageLayer>()); }
  bool HasParent() const override { return false; }
  TBLBitmap* ViewBitmap() override { return &fLayers.ImageLayer(0)->Bitmap(); }
  void* AddBitmapChangeEvent(TBLViewBitmapChangeEvent) override { return this; }
  void RemoveBitmapChangeEvent(void*) override {}
  TColor Background() const override { return 0; }
  void SetBackground(TColor) override {}
  int32_t LayersCount() const override { return fLayers.Count(); }
  layers::TBLLayerList* Layers() override { return &fLayers; }
  void WorkNotification(TBLIOWorkType) override {}
  void UpdateFromIO() override {}
  void ImageChange() override {}
  void HandleNeeded() override {}
  void PostViewMessage(uint32_t, uintptr_t, intptr_t) override {}

  layers::TBLLayerList fLayers;
};

bool WriteLayered(const std::string& File) {
  constexpr int32_t kW = 4000, kH = 3000;
  TLayeredView view;
  uint32_t noise = 99;
  for (int32_t i = 0; i < 3; ++i) {
    if (i > 0) view.fLayers.Add(std::make_unique<layers::TBLImageLayer>());
    TBLBitmap& b = view.fLayers.ImageLayer(i)->Bitmap();
    b.Allocate(kW, kH, bl24RGB, 0, 255);
    for (int32_t y = 0; y < kH; ++y) {
      auto* row = static_cast<uint8_t*>(b.GetScanline(y));
      for (int32_t x = 0; x < kW * 3; ++x) {
        noise = noise * 1103515245u + 12345u;
        row[x] = static_cast<uint8_t>((x / 3 + y + i * 50) / 16 + ((noise >> 16) & 15));
      }
    }
    if (i > 0)
      for (int32_t y = 0; y < kH; ++y) std::memset(b.AlphaChannel()->GetScanline(y), 128, kW);
  }
  TPelmoraIO io;
  io.SetAttachedPelmora(&view);
  io.SaveToFile(File, /*PSD*/ TIOFileType{24});
  return !io.Aborting();
}

int64_t ImageBytes(TBLBitmap& B) {
  int64_t bytes = int64_t{B.RowLen()} * B.Height();
  if (TBLBitmap* alpha = B.AlphaChannelOpt(); alpha != nullptr) bytes += int64_t{alpha->RowLen()} * alpha->Height();
  return bytes;
}

bool LayersPeak(const std::string& File) {
  TLayeredView view;
  TPelmoraIO io;
  io.SetAttachedPelmora(&view);
  io.Params().SetPSD_LoadLayers(true);
  benchstats::ResetPeak();
  const int64_t start = benchstats::StatusBytes("VmRSS");
  if (!io.LoadFromFile(File, /*PSD*/ TIOFileType{24}) || view.fLayers.Count() < 2) return false;
  const int64_t growth = benchstats::StatusBytes("VmHWM") - start;
  int64_t document = 0, largest = 0;
  for (int32_t i = 0; i < view.fLayers.Count(); ++i)
    if (layers::TBLImageLayer* layer = view.fLayers.ImageLayer(i); layer != nullptr) {
      const int64_t bytes = ImageBytes(layer->Bitmap());
      document += bytes;
      largest = std::max(largest, bytes);
    }
  std::printf("growth=%lld document=%lld layer=%lld\n", static_cast<long long>(growth),
              static_cast<long long>(document), static_cast<long long>(largest));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  RunStaticInitialization();
  const int result = benchimages::BenchMain(
      argc, argv, "psd_bench",
      {{"--once=", DecodeFile, true, "did not read"},
       {"--measure=", Measure, true, "did not read"},
       {"--write-layered=", WriteLayered, true, "did not write"},
       {"--layers-peak=", LayersPeak, true, "did not load the layers"},
       benchimages::FileBenchmarks("--decode=", {{"decode", BM_Decode}, {"load", BM_Load}}),
       benchimages::FileBenchmarks("--params=", {{"params", BM_Params}}, benchmark::kMicrosecond)});
  RunStaticFinalization();
  return result;
}
