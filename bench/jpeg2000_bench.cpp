// JPEG 2000 decoding into a bitmap, a bare OpenJPEG decode of the same
// bytes with the same thread count, and the header-only parameter read.
// Driven by jpeg2000_vs_peers.py, which makes the files and times the
// reference decoder and ImageMagick in the same run.
//
//   jpeg2000_bench [--threads=N] --decode=a.jp2,b.jp2 --params=big.jp2,small.jp2 [benchmark flags]
//   jpeg2000_bench --opj-peak=FILE[,WARM_FILE]
//   jpeg2000_bench --dump-rgb=FILE,OUT
//
// The decode benchmarks report wall time and the CPU time of every thread
// of the process. --threads sets the library's thread count (default: the
// machine's cores). --opj-peak prints, as load_peak_bench does for ours, the
// growth of the peak of one bare OpenJPEG decode over the bytes of the 8-bit
// (or 16-bit) picture: what the library itself holds to decode the file.
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/process_stats.h"
#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg2000_native.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "foundation/system_info.h"
#include "io/pelmora_io.h"

namespace {

using namespace bl;

// The native reader over the file's bytes in memory, as the dispatcher
// calls it; the counter says how many threads the library was given.
void BM_Decode(benchmark::State& State, std::string File) {
  benchimages::TimeReadFromMemory(State, File, [](vcl::TStream& Stream, TBLBitmap& Bitmap) {
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    NativeJ2KReadStream(Stream, &Bitmap, params, progress, false);
    return !aborting;
  });
  State.counters["library_threads"] = CountProcessorCores();
}

// ---- A bare OpenJPEG decode: the library's own work and nothing else

struct TMemory {
  const std::vector<uint8_t>* Data;
  size_t At = 0;
};

OPJ_SIZE_T MemRead(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* m = static_cast<TMemory*>(User);
  const size_t n = std::min(Count, m->Data->size() - m->At);
  if (n == 0) return static_cast<OPJ_SIZE_T>(-1);
  std::memcpy(Buffer, m->Data->data() + m->At, n);
  m->At += n;
  return n;
}
OPJ_OFF_T MemSkip(OPJ_OFF_T Count, void* User) {
  auto* m = static_cast<TMemory*>(User);
  const auto to = static_cast<int64_t>(m->At) + Count;
  if (to < 0 || to > static_cast<int64_t>(m->Data->size())) return -1;
  m->At = static_cast<size_t>(to);
  return Count;
}
OPJ_BOOL MemSeek(OPJ_OFF_T Offset, void* User) {
  auto* m = static_cast<TMemory*>(User);
  if (Offset < 0 || static_cast<uint64_t>(Offset) > m->Data->size()) return OPJ_FALSE;
  m->At = static_cast<size_t>(Offset);
  return OPJ_TRUE;
}

// Decodes the whole picture as opj_decompress does (header, decode, end),
// with Threads threads; the bytes of the picture at 8 or 16 bits a sample
// when it worked, else 0.
int64_t BareDecode(const std::vector<uint8_t>& Data, int Threads) {
  const bool jp2 = Data.size() > 12 && Data[4] == 'j' && Data[5] == 'P';
  opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_stream_t* stream = opj_stream_create(64 * 1024, OPJ_TRUE);
  TMemory memory{&Data};
  opj_stream_set_read_function(stream, MemRead);
  opj_stream_set_skip_function(stream, MemSkip);
  opj_stream_set_seek_function(stream, MemSeek);
  opj_stream_set_user_data(stream, &memory, nullptr);
  opj_stream_set_user_data_length(stream, Data.size());
  opj_image_t* image = nullptr;
  int64_t bytes = 0;
  if (opj_setup_decoder(codec, &parameters) && opj_codec_set_threads(codec, Threads) &&
      opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
      opj_end_decompress(codec, stream)) {
    for (uint32_t c = 0; c < image->numcomps; ++c)
      bytes += int64_t(image->comps[c].w) * image->comps[c].h * (image->comps[c].prec > 8 ? 2 : 1);
  }
  opj_image_destroy(image);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return bytes;
}

void BM_BareDecode(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> data = benchimages::ReadWhole(File);
  const int threads = CountProcessorCores();
  for (auto _ : State)
    if (BareDecode(data, threads) == 0) State.SkipWithError("decode failed");
  State.counters["library_threads"] = threads;
}

void BM_ParamsFromFile(benchmark::State& State, std::string File) {
  TPelmoraIO io;
  for (auto _ : State)
    if (!io.ParamsFromFile(File, false)) State.SkipWithError("params failed");
}

// "decode/<name>" and "opj/<name>" for each file: wall time counts, and
// the CPU time is the whole process's.
bool RegisterDecodes(const std::string& List) {
  using TFn = void (*)(benchmark::State&, std::string);
  const std::pair<std::string, TFn> kinds[] = {{"decode/", BM_Decode}, {"opj/", BM_BareDecode}};
  for (const std::string& f : benchimages::SplitList(List)) {
    const std::string name = std::filesystem::path(f).filename().string();
    for (const auto& [kind, fn] : kinds)
      benchmark::RegisterBenchmark((kind + name).c_str(), fn, f)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime();
  }
  return true;
}

// One bare decode's peak over the picture, after a warm-up decode.
bool PrintBarePeak(const std::string& Files) {
  const std::vector<std::string> names = benchimages::SplitList(Files);
  if (names.empty()) return false;
  const int threads = CountProcessorCores();
  if (names.size() > 1 && BareDecode(benchimages::ReadWhole(names[1]), threads) == 0) return false;
  const std::vector<uint8_t> data = benchimages::ReadWhole(names[0]);
  return benchstats::PrintPeakGrowth([&](int64_t& Pixels) {
           Pixels = BareDecode(data, threads);
           return Pixels > 0;
         }) == 0;
}

// Our decode of FILE written to OUT as top-down RGB bytes (8-bit colour
// only), for a byte comparison with the reference decoder's PPM.
bool DumpRGB(const std::string& Files) {
  const std::vector<std::string> names = benchimages::SplitList(Files);
  if (names.size() != 2) return false;
  const std::vector<uint8_t> data = benchimages::ReadWhole(names[0]);
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  TBLBitmap bitmap;
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  NativeJ2KReadStream(stream, &bitmap, params, progress, false);
  if (aborting || bitmap.PixelFormat() != bl24RGB) return false;
  std::FILE* f = std::fopen(names[1].c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint8_t> line(static_cast<size_t>(bitmap.Width()) * 3);
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(bitmap.GetScanline(y));
    for (size_t x = 0; x < line.size(); x += 3) {
      line[x] = row[x + 2];
      line[x + 1] = row[x + 1];
      line[x + 2] = row[x];
    }
    std::fwrite(line.data(), 1, line.size(), f);
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --threads is taken before the settings are made: it is their core count.
  int threads = -1;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i)
    if (std::strncmp(argv[i], "--threads=", 10) == 0)
      threads = std::max(1, std::atoi(argv[i] + 10));
    else
      args.push_back(argv[i]);
  CreateGlobalSettings();
  if (threads > 0) BLGlobalSettings()->SetDefaultCoresCount(threads);
  ResetImagingServices();
  const int result = benchimages::BenchMain(
      static_cast<int>(args.size()), args.data(), "jpeg2000_bench",
      {benchimages::TBenchOption{"--decode=", RegisterDecodes},
       benchimages::TBenchOption{"--opj-peak=", PrintBarePeak, true},
       benchimages::TBenchOption{"--dump-rgb=", DumpRGB, true},
       benchimages::FileBenchmarks("--params=", {{"params", BM_ParamsFromFile}}, benchmark::kMicrosecond)});
  FreeGlobalSettings();
  return result;
}
