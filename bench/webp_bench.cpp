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
//   webp_bench --once-bare=a.webp          the library alone: the file read
//                                          whole, decoded into one buffer,
//                                          BGR or BGRA as the file has alpha
//
//   webp_bench --peak-load=a.webp, --peak-bare=a.webp
//                                          as --once-load and --once-bare,
//                                          printing how far the resident
//                                          set grew (bytes, high-water mark
//                                          over the size before)
//
//   webp_bench --decode=a.webp,b.webp [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/process_stats.h"
#include "bitmap/bitmap.h"
#include "formats/codecs/webp.h"
#include "formats/codecs/webp_library.h"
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

// The bare library's decode, the peer the reader is measured against.
bool OnceBare(const std::string& File) {
  if (!WebPAvailable(false, false)) return false;
  const TWebPEntryPoints& webp = WebPEntryPoints();
  if (webp.WebPGetFeaturesInternal == nullptr) return false;
  const std::vector<uint8_t> data = benchimages::ReadWhole(File);
  WebPBitstreamFeatures features{};
  if (webp.WebPGetFeaturesInternal(data.data(), data.size(), &features, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK)
    return false;
  const int bpp = features.has_alpha ? 4 : 3;
  const size_t stride = static_cast<size_t>(features.width) * bpp;
  const size_t size = stride * static_cast<size_t>(features.height);
  std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
  const auto into = features.has_alpha ? webp.WebPDecodeBGRAInto : webp.WebPDecodeBGRInto;
  return into(data.data(), data.size(), out.get(), size, static_cast<int>(stride)) != nullptr;
}

// Runs Once with the high-water mark started again from the present size.
bool PrintPeakGrowth(bool (*Once)(const std::string&), const std::string& File) {
  benchstats::ResetPeak();
  const int64_t before = benchstats::StatusBytes("VmRSS");
  if (!Once(File)) return false;
  std::printf("%lld\n", static_cast<long long>(benchstats::StatusBytes("VmHWM") - before));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  RunStaticInitialization();
  const int result = benchimages::BenchMain(
      argc, argv, "webp_bench",
      {{"--once-load=", OnceLoad, true, "did not load"},
       {"--once-bare=", OnceBare, true, "did not decode"},
       {"--peak-load=", [](const std::string& F) { return PrintPeakGrowth(OnceLoad, F); }, true, "did not load"},
       {"--peak-bare=", [](const std::string& F) { return PrintPeakGrowth(OnceBare, F); }, true, "did not decode"},
       {"--once-encode=", OnceEncode, true, "did not encode"},
       benchimages::FileBenchmarks("--decode=", {{"decode", BM_Decode}, {"load", BM_Load}})});
  RunStaticFinalization();
  return result;
}
