// The Open dialog's selection handler (header read and the eight property
// texts) against a full load of the same 24-megapixel PNG. The panel has to
// keep up while a user walks through a folder, so the handler should take
// well under a fiftieth of the load.
//
// Run: build-bench/bench/dialog_props_bench (configure with -DBL_BUILD_BENCH=ON).
#include <benchmark/benchmark.h>

#include <QImage>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/dialog_events.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"

namespace {

const std::string& PictureFile() {
  static const std::string file = [] {
    bl::RunStaticInitialization();
    const std::string name = (std::filesystem::temp_directory_path() / "tolvane-bench-24mp.png").string();
    // 6000 x 4000 pixels with gradients and texture, so the codec works.
    QImage image(6000, 4000, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
      uchar* row = image.scanLine(y);
      for (int x = 0; x < image.width(); ++x) {
        row[3 * x] = static_cast<uchar>(x / 24);
        row[3 * x + 1] = static_cast<uchar>(y / 16);
        row[3 * x + 2] = static_cast<uchar>((x * 7 + y * 13) & 0xFF);
      }
    }
    if (!image.save(QString::fromStdString(name), "PNG", 50)) std::fprintf(stderr, "cannot write %s\n", name.c_str());
    return name;
  }();
  return file;
}

void BM_SelectionTexts(benchmark::State& state) {
  const std::string& file = PictureFile();
  // Timing a handler that read nothing would prove nothing.
  const auto first = tolvane::PropertyTexts(file, 1, true);
  if (first.size() != 8 || first[4].find("PNG") == std::string::npos || first[1] != "RGB 24-Bit") {
    state.SkipWithError("the header was not read");
    return;
  }
  for (auto _ : state) {
    auto texts = tolvane::PropertyTexts(file, 1, true);
    benchmark::DoNotOptimize(texts);
  }
}
BENCHMARK(BM_SelectionTexts)->Unit(benchmark::kMillisecond);

void BM_FullLoad(benchmark::State& state) {
  const std::string& file = PictureFile();
  for (auto _ : state) {
    bl::TPelmoraIO io(nullptr);
    const bool ok = io.LoadFromFile(file, true);
    if (!ok) state.SkipWithError("the load failed");
    benchmark::DoNotOptimize(io.BLBitmap());
  }
}
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
