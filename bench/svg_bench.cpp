// SVG documents through the I/O object:
//   render/NAME   LoadFromFile with the size asked (default 2000 x 2000)
//   params/NAME   ParamsFromFile: size, tag count and title, nothing drawn
//
// With --once=PATH the program renders PATH once and exits, and with
// --once-params=PATH it reads its parameters once, so that either can be
// timed as a whole process beside `rsvg-convert -w N -h N`. Driven by
// svg_vs_rsvg.py, which makes the documents and times rsvg-convert in the
// same run.
//
// With --dump=LIST it renders, for each line "in.svg<TAB>out.ppm" of the
// file LIST, the document fitted into the size asked and writes it over
// white as a binary PPM, one process for many files (svg_icons_vs_rsvg.py).
//
//   svg_bench --render=a.svg,b.svg [--size=N] [benchmark flags]
//   svg_bench --once=a.svg [--size=N]
//   svg_bench --once-params=a.svg
//   svg_bench --dump=list.txt [--size=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"

namespace {

int gSize = 2000;

// The document fitted into gSize x gSize.
bool Load(const std::string& File, bl::TPelmoraIO& Io) {
  Io.Params().SetLoadToWidth(gSize);
  Io.Params().SetLoadToHeight(gSize);
  Io.Params().SetAutoScaleImport(true);
  return Io.LoadFromFile(File, false);
}

bool Render(const std::string& File, bl::TPelmoraIO& Io) {
  return Load(File, Io) && Io.BLBitmap()->Width() == gSize && Io.BLBitmap()->Height() == gSize;
}

bool RenderOnce(const std::string& File) {
  bl::TPelmoraIO io;
  return Render(File, io);
}

bool ParamsOnce(const std::string& File) {
  bl::TPelmoraIO io;
  return io.ParamsFromFile(File, false) && io.Params().SVG_TagCount() > 0;
}

// The loaded picture over white, as a binary PPM.
bool WritePpm(bl::TBLBitmap& Bmp, const std::string& Out) {
  if (Bmp.PixelFormat() != bl::bl24RGB) return false;
  std::FILE* f = std::fopen(Out.c_str(), "wb");
  if (f == nullptr) return false;
  const int32_t w = Bmp.Width(), h = Bmp.Height();
  std::fprintf(f, "P6 %d %d 255\n", w, h);
  bl::TBLBitmap* alpha = Bmp.AlphaChannelOpt();
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = static_cast<const uint8_t*>(Bmp.GetScanline(y));
    const uint8_t* a = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    for (int32_t x = 0; x < w; ++x) {
      const int al = a != nullptr ? a[x] : 255;
      for (int c = 0; c < 3; ++c)  // stored B, G, R
        row[static_cast<size_t>(x) * 3 + c] =
            static_cast<uint8_t>((s[3 * x + 2 - c] * al + 255 * (255 - al) + 127) / 255);
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  return std::fclose(f) == 0;
}

// Every "in<TAB>out" line of List rendered; false when any failed (the
// others are still written).
bool DumpList(const std::string& List) {
  std::ifstream in(List);
  if (!in) return false;
  bool ok = true;
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    bl::TPelmoraIO io;
    // A document that is not square keeps its shape, as with
    // `rsvg-convert -a -w N -h N`.
    if (!Load(line.substr(0, tab), io) || !WritePpm(*io.BLBitmap(), line.substr(tab + 1))) {
      std::fprintf(stderr, "svg_bench: %s did not render\n", line.substr(0, tab).c_str());
      ok = false;
    }
  }
  return ok;
}

void BM_Render(benchmark::State& State, std::string File) {
  for (auto _ : State) {
    bl::TPelmoraIO io;
    if (!Render(File, io)) State.SkipWithError("render failed");
    benchmark::DoNotOptimize(io.BLBitmap()->GetScanline(0));
  }
}

void BM_Params(benchmark::State& State, std::string File) {
  int32_t tags = 0;
  for (auto _ : State) {
    bl::TPelmoraIO io;
    if (!io.ParamsFromFile(File, false)) State.SkipWithError("params failed");
    tags = io.Params().SVG_TagCount();
  }
  State.counters["tags"] = tags;
}

}  // namespace

int main(int argc, char** argv) {
  bl::RunStaticInitialization();
  // The size comes first so that every other option sees it.
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--size=", 0) == 0) gSize = std::stoi(a.substr(7));
  }
  return benchimages::BenchMain(
      argc, argv, "svg_bench",
      {{"--size=", [](const std::string&) { return true; }},
       {"--once=", RenderOnce, true, "did not render"},
       {"--once-params=", ParamsOnce, true, "gave no parameters"},
       {"--dump=", DumpList, true, "was not rendered whole"},
       benchimages::FileBenchmarks("--render=", {{"render", BM_Render}, {"params", BM_Params}})});
}
