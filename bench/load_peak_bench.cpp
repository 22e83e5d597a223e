// The peak memory of one whole-file load through the I/O component, over
// the bytes of the pixels it hands back (the bitmap and its alpha channel).
//
//   load_peak_bench FILE [WARM_FILE]
//   load_peak_bench --bare-jpeg FILE
//
// WARM_FILE, a small file of the same kind, is loaded first, so that the
// codec module, its libraries and the tables made on first use are in the
// process before the peak is set back: they belong to the process, not to
// the load. Prints one JSON line (growth, pixels, ratio); 1 when a load
// fails.
//
// --bare-jpeg: the JPEG library alone, as its own decoding tool uses it:
// rows read one at a time into one row buffer, the pixels counted as 24-bit
// rows of the image. Its growth is the library's share of a load (the
// coefficients of a progressive file).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// After the C headers it takes for granted.
#include <jpeglib.h>

#include "bench/process_stats.h"
#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"

namespace {

int BareJPEG(const char* File) {
  std::FILE* f = std::fopen(File, "rb");
  if (f == nullptr) return 1;
  const int result = benchstats::PrintPeakGrowth([&](int64_t& Pixels) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    // The library's own error handling ends the process on bad data.
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    std::vector<JSAMPLE> row(static_cast<size_t>(info.output_width) * 3);
    JSAMPROW rows[1] = {row.data()};
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
    Pixels = int64_t{info.output_width} * 3 * info.output_height;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
  });
  std::fclose(f);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare-jpeg") return BareJPEG(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: load_peak_bench FILE [WARM_FILE]\n");
    return 2;
  }
  bl::RunStaticInitialization();
  if (argc > 2) {
    bl::TPelmoraIO warm;
    if (!warm.LoadFromFile(argv[2], false)) {
      std::fprintf(stderr, "the warm-up load failed\n");
      return 1;
    }
  }
  const std::string file = argv[1];
  return benchstats::PrintPeakGrowth([&](int64_t& Pixels) {
    bl::TPelmoraIO io;
    if (!io.LoadFromFile(file, false)) return false;
    bl::TBLBitmap* b = io.BLBitmap();
    Pixels = b->RowLen() * b->Height();
    if (const bl::TBLBitmap* alpha = b->AlphaChannelOpt()) Pixels += alpha->RowLen() * alpha->Height();
    return true;
  });
}
