// Importing a Windows metafile onto a raster, as the load of a .wmf does:
//   Import/WMF   ImportMetafile of the file given by --file=PATH at
//                2000 x 2000, without transparency, on white
//
// With --once the program imports the file once and exits, so that it can
// be timed as a whole process beside a converter program; --dump=PATH then
// writes the imported rows (24-bit, top-down) to PATH, so that the pixels of
// two builds can be compared byte for byte.
// wmf_vs_wmf2gd.py writes a metafile of 20,000 polygons and times this
// against wmf2gd drawing the same file at the same size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/metafile.h"
#include "io/pelmora_io.h"
#include "platform/graphics/colors.h"

namespace {

std::string gFile, gDump;

bool Dump(bl::TBLBitmap& image, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  const auto bytes = static_cast<size_t>(image.Width()) * 3;
  for (int32_t y = 0; ok && y < image.Height(); ++y) ok = std::fwrite(image.GetScanline(y), 1, bytes, f) == bytes;
  return std::fclose(f) == 0 && ok;
}

void ImportWMF(benchmark::State& state) {
  bl::LoadGdiPlus();
  bl::TPelmoraIO io(nullptr);
  for (auto _ : state) {
    if (!io.ImportMetafile(gFile, 2000, 2000, false, vcl::clWhite, true)) state.SkipWithError("import failed");
  }
  bl::UnloadGdiPlus(false);
}

}  // namespace

BENCHMARK(ImportWMF)->Name("Import/WMF")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--file=", 7) == 0) gFile = argv[i] + 7;
    if (std::strncmp(argv[i], "--dump=", 7) == 0) gDump = argv[i] + 7;
    if (std::strcmp(argv[i], "--once") == 0) once = true;
  }
  if (gFile.empty()) {
    std::fprintf(stderr, "usage: metafile_bench --file=PATH [benchmark flags]\n");
    return 2;
  }
  if (once) {
    bl::LoadGdiPlus();
    bl::TPelmoraIO io(nullptr);
    bool ok = io.ImportMetafile(gFile, 2000, 2000, false, vcl::clWhite, true);
    if (ok && !gDump.empty()) ok = Dump(*io.BLBitmap(), gDump);
    bl::UnloadGdiPlus(false);
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
