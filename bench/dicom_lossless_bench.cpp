// Lossless JPEG DICOM frames:
//   load/NAME    the whole file read from memory by the DICOM reader (data
//                set, frame decode, window), into a bitmap
//   frame/NAME   the frame's JPEG stream alone through the lossless decoder
//
// With --once=PATH the program reads PATH once through a buffered file
// stream, as a load does, and exits, so that it can be timed as a whole
// process beside dcmdjpeg. Driven by dicom_lossless_vs_dcmdjpeg.py, which
// makes the input and times dcmdjpeg in the same run.
//
//   dicom_lossless_bench --decode=a.dcm [benchmark flags]
//   dicom_lossless_bench --once=a.dcm
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "formats/raster/dicom.h"
#include "formats/raster/dicom_internal.h"
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "params/buffered_streams.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

bool ReadDicom(vcl::TStream& Stream, TBLBitmap& Bitmap) {
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  ReadDICOMStream(Stream, params, &Bitmap, false, progress);
  return !aborting && Bitmap.Width() > 0 && Bitmap.Height() > 0;
}

void BM_Load(benchmark::State& State, std::string File) { benchimages::TimeReadFromMemory(State, File, ReadDicom); }

// The JPEG stream of the file's (only) frame: from the last start of image
// to the end of the file; the decoder stops at its end of image.
std::vector<uint8_t> FrameStream(const std::vector<uint8_t>& Data) {
  for (size_t k = Data.size() - 1; k-- > 0;)
    if (Data[k] == 0xFF && Data[k + 1] == 0xD8 && k + 2 < Data.size() && Data[k + 2] == 0xFF)
      return std::vector<uint8_t>(Data.begin() + static_cast<long>(k), Data.end());
  return {};
}

void BM_Frame(benchmark::State& State, std::string File) {
  const std::vector<uint8_t> stream = FrameStream(benchimages::ReadWhole(File));
  // The frame header's size and precision.
  size_t sof = 0;
  while (sof + 10 < stream.size() && !(stream[sof] == 0xFF && stream[sof + 1] == 0xC3)) ++sof;
  if (sof + 10 >= stream.size()) {
    State.SkipWithError("no lossless frame");
    return;
  }
  const int32_t precision = stream[sof + 4], height = stream[sof + 5] << 8 | stream[sof + 6],
                width = stream[sof + 7] << 8 | stream[sof + 8], components = stream[sof + 9];
  TBLBitmap bitmap(width, height, components == 3 ? bl24RGB : precision > 8 ? bl16g : bl8g, blNoFill, 0);
  for (auto _ : State) {
    TBLMemStream in(stream.data(), static_cast<int64_t>(stream.size()));
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    if (!DecodeDICOMLosslessJPEG(in, bitmap, progress, in.Size())) State.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
  State.counters["Msamples"] = double(width) * height * components / 1e6;
}

bool ReadFile(const std::string& File) {
  vcl::TFileStream file(File, vcl::fmOpenRead);
  TBLBufferedReadStream stream(file, 65536, false);
  TBLBitmap bitmap;
  return ReadDicom(stream, bitmap);
}

}  // namespace

int main(int argc, char** argv) {
  RunStaticInitialization();
  const int result =
      benchimages::BenchMain(argc, argv, "dicom_lossless_bench",
                             {{"--once=", ReadFile, true, "did not read"},
                              benchimages::FileBenchmarks("--decode=", {{"load", BM_Load}, {"frame", BM_Frame}})});
  RunStaticFinalization();
  return result;
}
