// Saving a 24-bit image as PostScript (RunLength, JPEG) and PDF (JPEG,
// LZW) through the I/O component. pdf_save_vs_imagemagick.py times the
// whole process against ImageMagick's convert with the matching -compress.
//
//   pdf_save_bench --input=picture.ppm [benchmark flags]
//       the saves into memory, one benchmark per kind
//   pdf_save_bench --once=KIND,picture.ppm,out
//       one whole save as a process: the PPM loaded, the file written
// KIND is ps-rle, ps-jpeg, pdf-jpeg or pdf-lzw.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

struct TKind {
  const char* Name;
  bool PDF;
  TIOPSCompression PS;
  TIOPDFCompression Compression;
};

const TKind kKinds[] = {
    {"ps-rle", false, ioPS_RLE, ioPDF_RLE},
    {"ps-jpeg", false, ioPS_JPEG, ioPDF_JPEG},
    {"pdf-jpeg", true, ioPS_JPEG, ioPDF_JPEG},
    {"pdf-lzw", true, ioPS_RLE, ioPDF_LZW},
};

const TKind* FindKind(const std::string& Name) {
  for (const TKind& k : kKinds)
    if (Name == k.Name) return &k;
  return nullptr;
}

// PostScript paper of the image's own size: nothing is scaled, as with
// convert. The PDF page's size costs nothing either way.
void Prepare(TIOParams& Params, const TKind& Kind, int32_t Width, int32_t Height) {
  Params.SetJPEG_Quality(75);
  Params.SetPS_Compression(Kind.PS);
  Params.SetPS_PaperWidth(Width);
  Params.SetPS_PaperHeight(Height);
  Params.SetPDF_Compression(Kind.Compression);
}

TBLBitmap gSource;

void BM_Save(benchmark::State& State, const TKind* Kind) {
  int64_t size = 0;
  for (auto _ : State) {
    State.PauseTiming();
    TBLBitmap copy;
    copy.Assign(&gSource);
    State.ResumeTiming();
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&copy);
    Prepare(io->Params(), *Kind, copy.Width(), copy.Height());
    vcl::TMemoryStream out;
    if (Kind->PDF)
      io->SaveToStreamPDF(out);
    else
      io->SaveToStreamPS(out);
    if (io->Aborting()) State.SkipWithError("save failed");
    size = out.Size();
  }
  State.counters["bytes"] = static_cast<double>(size);
}

// KIND,input,output: the PPM loaded by the component and saved as a file.
bool SaveOnce(const std::string& Value) {
  const std::vector<std::string> parts = benchimages::SplitList(Value);
  if (parts.size() != 3) return false;
  const TKind* kind = FindKind(parts[0]);
  if (kind == nullptr) return false;
  TPelmoraIO io(nullptr);
  if (!io.LoadFromFile(parts[1], false)) return false;
  Prepare(io.Params(), *kind, io.BLBitmap()->Width(), io.BLBitmap()->Height());
  if (kind->PDF)
    io.SaveToFilePDF(parts[2]);
  else
    io.SaveToFilePS(parts[2]);
  return !io.Aborting();
}

bool LoadInput(const std::string& Name) {
  TPelmoraIO io(nullptr);
  io.SetAttachedBLBitmap(&gSource);
  if (!io.LoadFromFile(Name, false)) return false;
  for (const TKind& k : kKinds)
    benchmark::RegisterBenchmark((std::string("save/") + k.Name).c_str(), BM_Save, &k)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchimages::CreateSettings(static_cast<int>(std::thread::hardware_concurrency()));
  RegisterInternalFileFormats();
  const int result = benchimages::BenchMain(argc, argv, "pdf_save_bench",
                                            {{"--input=", LoadInput, false, "cannot be loaded"},
                                             {"--once=", SaveOnce, true, "failed"}});
  FreeFileFormatRegistry();
  return result;
}
