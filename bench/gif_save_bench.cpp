// Saving as GIF into memory, with the file size as a counter: a 24-bit
// image (colour reduction, then indices and LZW) and the same image already
// reduced to a palette (indices and LZW only), each with and without alpha.
//
//   gif_save_bench [--input=picture.ppm] [benchmark flags]
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "formats/raster/gif.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

void BM_Save(benchmark::State& State, TBLBitmap* Bitmap) {
  int64_t size = 0;
  for (auto _ : State) {
    vcl::TMemoryStream out;
    TIOParams params(nullptr);
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    WriteGIFStream(out, Bitmap, params, progress);
    if (aborting) State.SkipWithError("write failed");
    size = out.Size();
  }
  State.counters["bytes"] = static_cast<double>(size);
  State.counters["pixels/s"] = benchmark::Counter(static_cast<double>(Bitmap->Width()) * Bitmap->Height(),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// Every 16th pixel half transparent.
void AddAlpha(TBLBitmap& Bitmap) {
  TBLBitmap* alpha = Bitmap.AlphaChannel();
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    for (int32_t x = 0; x < Bitmap.Width(); ++x) alpha->SetPixels_bl8(x, y, (x + y) % 16 ? 255 : 128);
}

}  // namespace

int main(int argc, char** argv) {
  benchimages::TBenchArgs args = benchimages::ParseBenchArgs(argc, argv);
  benchimages::CreateSettings(args.Threads);
  TBLBitmap rgb;
  if (!benchimages::MakeSource(rgb, 2000, 1500)) return 1;
  if (!args.WriteInput.empty() && !benchimages::WritePPM(rgb, args.WriteInput)) return 1;
  TBLBitmap palette;
  if (!palette.Allocate(rgb.Width(), rgb.Height(), bl8p, blNoFill, 255)) return 1;
  palette.CopyAndConvertFormat(rgb);
  TBLBitmap rgbAlpha(&rgb), paletteAlpha(&palette);
  AddAlpha(rgbAlpha);
  AddAlpha(paletteAlpha);
  benchmark::RegisterBenchmark("save/24-bit", BM_Save, &rgb)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("save/24-bit+alpha", BM_Save, &rgbAlpha)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("save/palette", BM_Save, &palette)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("save/palette+alpha", BM_Save, &paletteAlpha)->Unit(benchmark::kMillisecond);
  benchimages::RunBenchmarks(args.Rest);
  FreeGlobalSettings();
  return 0;
}
