// Saving a 24-bit image as JPEG (quality 75, 4:2:0) into memory, with the
// file size as a counter. Driven by jpeg_save_vs_pillow.py, which makes
// the input and times Pillow's save on the same pixels in the same run.
//
//   jpeg_save_bench --input=picture.ppm [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

// A binary P6 with maxval 255 into a bl24RGB bitmap (blue first).
bool LoadPPM(const std::string& Name, TBLBitmap& Bitmap) {
  std::ifstream in(Name, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return false;
  if (!Bitmap.Allocate(w, h, bl24RGB, blNoFill, 255)) return false;
  std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    if (!in.read(reinterpret_cast<char*>(line.data()), static_cast<std::streamsize>(line.size()))) return false;
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int x = 0; x < w; ++x) {
      row[3 * x] = line[3 * x + 2];
      row[3 * x + 1] = line[3 * x + 1];
      row[3 * x + 2] = line[3 * x];
    }
  }
  return true;
}

void BM_Save(benchmark::State& State, TBLBitmap* Bitmap) {
  int64_t size = 0;
  for (auto _ : State) {
    vcl::TMemoryStream out;
    TIOParams params(nullptr);
    params.SetJPEG_Quality(75);
    params.SetJPEG_CromaSubsampling(ioJPEG_HIGH);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    WriteJPEGStream(out, Bitmap, params, progress);
    if (aborting) State.SkipWithError("write failed");
    size = out.Size();
  }
  State.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

int main(int argc, char** argv) {
  benchimages::TBenchArgs args = benchimages::ParseBenchArgs(argc, argv);
  benchimages::CreateSettings(args.Threads);
  TBLBitmap bitmap;
  const bool loaded = !args.Input.empty() ? LoadPPM(args.Input, bitmap) : benchimages::MakeSource(bitmap, 6000, 4000);
  if (!loaded) return 1;
  if (!args.WriteInput.empty() && !benchimages::WritePPM(bitmap, args.WriteInput)) return 1;
  benchmark::RegisterBenchmark("save/q75-420", BM_Save, &bitmap)->Unit(benchmark::kMillisecond);
  benchimages::RunBenchmarks(args.Rest);
  FreeGlobalSettings();
  return 0;
}
