// The peak memory of one whole-file load through the I/O component, over
// the bytes of the pixels it hands back (the bitmap and its alpha channel).
//
//   load_peak_bench FILE [WARM_FILE]
//
// WARM_FILE, a small file of the same kind, is loaded first, so that the
// codec module, its libraries and the tables made on first use are in the
// process before the peak is set back: they belong to the process, not to
// the load. Prints one JSON line (growth, pixels, ratio); 1 when a load
// fails.
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/process_stats.h"
#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"

int main(int argc, char** argv) {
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
