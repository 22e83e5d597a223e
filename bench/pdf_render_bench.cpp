// Rendering a PDF page through the bridge: page 1 of --pdf=FILE at 150 DPI
// into a 24-bit bitmap, in process. With --once=FILE the program loads and
// renders the page a single time and writes it to standard output as a
// 24-bit BMP, so that the whole process can be timed against pdftoppm's
// (bench/pdf_render_vs_pdftoppm.py). With --pages=FILE --out=DIR it renders
// every page through one viewer into BMP files, as pdftoppm does for a
// whole document.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "formats/vector/pdf.h"
#include "foundation/settings.h"
#include "platform/graphics/graphics.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/streams.h"

namespace {

std::string gFile;

bool RenderOnce(const std::string& File, vcl::TBitmap& Bmp) {
  vcl::TFileStream stream(File, vcl::fmOpenRead);
  int32_t w = 0, h = 0, dx = 0, dy = 0;
  return bl::ReadPDFStream(&Bmp, nullptr, stream, 0, -1, -1, "", w, h, dx, dy, 0, vcl::clWhite, {}) >= 1;
}

void BM_ReadPDFStream(benchmark::State& State) {
  vcl::TMemoryStream stream;
  stream.LoadFromFile(gFile);
  for (auto _ : State) {
    stream.SetPosition(0);
    vcl::TBitmap bmp;
    int32_t w = 0, h = 0, dx = 0, dy = 0;
    if (bl::ReadPDFStream(&bmp, nullptr, stream, 0, -1, -1, "", w, h, dx, dy, 0, vcl::clWhite, {}) < 1) {
      State.SkipWithError("the page did not render");
      break;
    }
    benchmark::DoNotOptimize(bmp.ScanLine(0));
  }
}

// The bitmap as a 24-bit BMP on standard output: the layout it has in
// memory (rows bottom-up, blue first), as pdftoppm writes the layout its
// renderer has (PPM).
bool WriteBMP(const vcl::TBitmap& Bmp, int Fd = 1) {
  const int32_t h = Bmp.Height();
  const int64_t stride = Bmp.RowLength();
  if (h < 1) return false;
  const auto* top = static_cast<const uint8_t*>(Bmp.ScanLine(0));
  const auto* bottom = static_cast<const uint8_t*>(Bmp.ScanLine(h - 1));
  const bool bottomUp = bottom < top;
  const uint32_t pixels = static_cast<uint32_t>(stride * h);
  uint8_t header[54] = {'B', 'M'};
  auto put32 = [&](int at, uint32_t v) {
    for (int k = 0; k < 4; ++k) header[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put32(2, 54 + pixels);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(Bmp.Width()));
  put32(22, static_cast<uint32_t>(bottomUp ? h : -h));
  header[26] = 1;
  header[28] = 24;
  put32(34, pixels);
  if (::write(Fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) return false;
  const uint8_t* first = bottomUp ? bottom : top;
  size_t left = pixels;
  while (left > 0) {
    const ssize_t n = ::write(Fd, first + (pixels - left), left);
    if (n <= 0) return false;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Every page of File through one viewer, each written as a BMP file into
// Folder: what pdftoppm does for a whole document.
bool RenderAllPages(const std::string& File, const std::string& Folder) {
  pdf::TBLPdfViewer viewer;
  vcl::TFileStream stream(File, vcl::fmOpenRead);
  viewer.LoadFromStream(stream, "");
  for (int32_t i = 0; i < viewer.PageCount(); ++i) {
    vcl::TBitmap bmp;
    int32_t w = 0, h = 0, dx = 0, dy = 0;
    if (bl::RenderPDFViewerPage(&bmp, viewer, i, -1, -1, w, h, dx, dy) < 1) return false;
    const std::string name = Folder + "/p-" + std::to_string(i + 1) + ".bmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool written = WriteBMP(bmp, fd);
    ::close(fd);
    if (!written) return false;
  }
  return true;
}

}  // namespace

BENCHMARK(BM_ReadPDFStream)->Name("PdfRender/Letter150")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  bl::CreateGlobalSettings();
  bl::BLGlobalSettings()->PdfViewerDefaults()->DPI = 150;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--once=", 7) == 0) {
      vcl::TBitmap bmp;
      if (!RenderOnce(argv[i] + 7, bmp)) return 1;
      return WriteBMP(bmp) ? 0 : 1;
    }
    if (std::strncmp(argv[i], "--pages=", 8) == 0 && i + 1 < argc && std::strncmp(argv[i + 1], "--out=", 6) == 0)
      return RenderAllPages(argv[i] + 8, argv[i + 1] + 6) ? 0 : 1;
    if (std::strncmp(argv[i], "--pdf=", 6) == 0)
      gFile = argv[i] + 6;
    else
      rest.push_back(argv[i]);
  }
  if (gFile.empty()) {
    std::cerr << "usage: pdf_render_bench --pdf=FILE [benchmark flags] | --once=FILE | --pages=FILE --out=DIR\n";
    return 2;
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
