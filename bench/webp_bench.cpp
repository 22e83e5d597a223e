// WebP through the run-time library:
//   decode/NAME   the reader over a file's bytes in memory (bl32RGB, alpha
//                 in the fourth bytes)
//   load/NAME     TPelmoraIO.LoadFromFile (type 34): bl24RGB with an alpha
//                 channel, as the program shows it
//
// The whole-process forms, timed by webp_vs_peers.py beside dwebp, cwebp
// and Pillow:
//   webp_bench --once-load=a.webp          loads the file once
//   webp_bench --once-encode=in.ppm,out.webp
//                                          loads the PPM and saves it as
//                                          lossless WebP
//
//   webp_bench --decode=a.webp,b.webp [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "formats/codecs/webp.h"
#include "foundation/initializer.h"
#include "foundation/streams.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"

namespace {

using namespace bl;


void BM_Decode(benchmark::State& State, std::string File) {
  benchimages::TimeReadFromMemory(State, File, [](vcl::TStream& Stream, TBLBitmap& Bitmap) {
    TIOParams params;
    return ReadWebPStream(Stream, &Bitmap, params, false);
  });
}

bool LoadFile(TPelmoraIO& IO, TBLBitmap& Bitmap, const std::string& File) {
  return IO.LoadFromFile(File, TIOFileType{34}) && Bitmap.Width() > 0;
}

void BM_Load(benchmark::State& State, std::string File) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  for (auto _ : State) {
    if (!LoadFile(*io, bitmap, File)) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
}

bool OnceLoad(const std::string& File) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  return LoadFile(*io, bitmap, File);
}

bool OnceEncode(const std::string& Args) {
  const std::vector<std::string> files = benchimages::SplitList(Args);
  if (files.size() != 2) return false;
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  if (!io->LoadFromFile(files[0], TIOFileType{12})) return false;
  io->Params().SetLossless(true);
  io->SaveToFile(files[1], TIOFileType{34});
  return !io->Aborting();
}

}  // namespace

int main(int argc, char** argv) {
  RunStaticInitialization();
  const int result = benchimages::BenchMain(
      argc, argv, "webp_bench",
      {{"--once-load=", OnceLoad, true, "did not load"},
       {"--once-encode=", OnceEncode, true, "did not encode"},
       benchimages::FileBenchmarks("--decode=", {{"decode", BM_Decode}, {"load", BM_Load}})});
  RunStaticFinalization();
  return result;
}
