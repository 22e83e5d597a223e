// Peak memory of the conversions and resamples that have speed targets, as
// a ratio to the bytes of their source and destination images.
//
//   peak_memory_bench [--threads=1,8] [--only=TEXT]
//
// Each operation runs in a child process of its own, so that one peak does
// not hide another and nothing an earlier run left in the allocator helps a
// later one. The child first runs the same operation on an image a
// hundredth the size (on one thread, below every threading threshold), so
// that the program's code and its tables made on first use are in memory:
// they belong to the process, not to an operation (up to 1 MB here). It
// then reads its resident size before anything of the operation exists,
// makes the source (every page written), makes the destination the way the
// caller does, runs the operation once and reads the peak resident size
// (VmHWM). Growth = peak - start; ratio = growth / (source bytes +
// destination bytes). Everything else the operation brings with it counts:
// the threads it starts, their stacks and the heap arenas they open, the
// scratch rows and any temporary image.
//
// --threads: the values of ImageProcMaxThreads to run each operation with
// (default 1 and 8); --only: only the operations whose name holds TEXT.
// Sizes are in MB of 10^6 bytes. Lines above 1.10 are marked.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_stats.h"
#include "bench_images.h"
#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap/resample.h"
#include "foundation/settings.h"

namespace {

using namespace bl;

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// Every byte of every row written, no byte 0, so that each page is real
// and no row is a run of equal bytes. A palette image gets a full palette.
void FillSource(TBLBitmap& b) {
  benchimages::FillNoise(b, 1);
  if (b.PixelFormat() == bl8p)
    for (int32_t i = 0; i < 256; ++i)
      b.SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i)});
}

int64_t ImageBytes(const TBLBitmap& b) { return b.RowLen() * b.Height(); }

struct TMeasure {
  int64_t SourceBytes = 0;
  int64_t DestBytes = 0;
  int64_t Growth = 0;
};

// The operation of one line of the table: makes its source and destination
// (after the start was read), runs once and says the image sizes.
using TOperation = std::function<void(TMeasure&, int32_t)>;

struct TCase {
  std::string Name;
  TOperation Run;
};

// Target.CopyAndConvertFormat(Source) into a target allocated at the
// source's size, as conversion_bench's Pair24MP does.
TOperation Conversion(TBLPixelFormat From, TBLPixelFormat To) {
  return [From, To](TMeasure& M, int32_t Divisor) {
    TBLBitmap source(kWidth / Divisor, kHeight / Divisor, From, blNoFill, 255);
    FillSource(source);
    TBLBitmap target(kWidth / Divisor, kHeight / Divisor, To, blNoFill, 255);
    target.CopyAndConvertFormat(source);
    M.SourceBytes = ImageBytes(source);
    M.DestBytes = ImageBytes(target);
  };
}

// ResampleToBitmap into a 24-bit target allocated (and touched) beforehand,
// as resample_bench does.
// FourthByteAlpha: a bl32RGB source whose fourth bytes (noise) are its
// alpha, into a bl32RGB target.
TOperation Resample(TBLPixelFormat From, TResampleFilter Filter, int32_t DestWidth, int32_t DestHeight,
                    bool FourthByteAlpha = false) {
  return [=](TMeasure& M, int32_t Divisor) {
    TBLBitmap source(kWidth / Divisor, kHeight / Divisor, From, blNoFill, 255);
    FillSource(source);
    if (FourthByteAlpha) source.SetAlphaLocation(iaRGBA);
    TBLBitmap target;
    target.Allocate(DestWidth / Divisor, DestHeight / Divisor, FourthByteAlpha ? bl32RGB : bl24RGB, 0, 255);
    ResampleToBitmap(&source, &target, Filter, nullptr, TBLProgressEvent());
    M.SourceBytes = ImageBytes(source);
    M.DestBytes = ImageBytes(target);
  };
}

std::vector<TCase> Cases() {
  std::vector<TCase> cases = {
      {"convert 24RGB->8g", Conversion(bl24RGB, bl8g)},     {"convert 48RGB->24RGB", Conversion(bl48RGB, bl24RGB)},
      {"convert 24RGB->32RGB", Conversion(bl24RGB, bl32RGB)}, {"convert 32RGB->24RGB", Conversion(bl32RGB, bl24RGB)},
      {"convert 8p->24RGB", Conversion(bl8p, bl24RGB)},
  };
  struct TFilter {
    const char* Name;
    TResampleFilter Filter;
  };
  const TFilter filters[] = {
      {"Lanczos3", rfLanczos3}, {"Bicubic", rfBicubic}, {"Bilinear", rfBilinear}, {"FastLinear", rfFastLinear}};
  for (const TFilter& f : filters) {
    cases.push_back({std::string("resample 24RGB ") + f.Name + " down4", Resample(bl24RGB, f.Filter, kWidth / 4, kHeight / 4)});
    cases.push_back({std::string("resample 24RGB ") + f.Name + " up2", Resample(bl24RGB, f.Filter, kWidth * 2, kHeight * 2)});
  }
  // Sources that are copied to 24 bits before the filter runs.
  const std::pair<const char*, TBLPixelFormat> others[] = {{"32RGB", bl32RGB}, {"48RGB", bl48RGB}, {"8p", bl8p}};
  for (const auto& [name, format] : others)
    for (const TFilter& f : {filters[0], filters[3]})
      cases.push_back({std::string("resample ") + name + " " + f.Name + " down4", Resample(format, f.Filter, kWidth / 4, kHeight / 4)});
  // Alpha in the fourth bytes, weighting the colours.
  cases.push_back({"resample 32RGBA Lanczos3 down4", Resample(bl32RGB, rfLanczos3, kWidth / 4, kHeight / 4, true)});
  return cases;
}

// Runs one case in a child process with Threads threads; false when the
// child failed.
bool Measure(const TCase& Case, int Threads, TMeasure& Result) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    TMeasure m;
    int status = 1;
    try {
      benchimages::CreateSettings(Threads);
      // The same operation on an image a hundredth the size (one thread)
      // first, so that the program's code is in memory before the start.
      TMeasure warm;
      Case.Run(warm, 100);
      // The start: the settings exist, nothing of the operation does.
      benchstats::ResetPeak();
      const int64_t start = benchstats::StatusBytes("VmRSS");
      Case.Run(m, 1);
      m.Growth = benchstats::StatusBytes("VmHWM") - start;
      FreeGlobalSettings();
      status = ::write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m) ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", Case.Name.c_str(), e.what());
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  const bool read = ::read(fds[0], &Result, sizeof Result) == static_cast<ssize_t>(sizeof Result);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<int> ParseThreads(const std::string& List) {
  std::vector<int> threads;
  for (const std::string& item : benchimages::SplitList(List)) threads.push_back(std::max(std::stoi(item), 1));
  return threads;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads = {1, 8};
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0)
      threads = ParseThreads(a.substr(10));
    else if (a.rfind("--only=", 0) == 0)
      only = a.substr(7);
    else {
      std::fprintf(stderr, "peak_memory_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::printf("%-34s %7s %9s %9s %11s %9s %7s\n", "operation", "threads", "source MB", "dest MB", "peak grow MB",
              "extra MB", "ratio");
  int result = 0;
  for (const TCase& c : Cases()) {
    if (!only.empty() && c.Name.find(only) == std::string::npos) continue;
    for (int t : threads) {
      TMeasure m;
      if (!Measure(c, t, m)) {
        std::printf("%-34s %7d  failed\n", c.Name.c_str(), t);
        result = 1;
        continue;
      }
      const double images = static_cast<double>(m.SourceBytes + m.DestBytes);
      const double ratio = static_cast<double>(m.Growth) / images;
      std::printf("%-34s %7d %9.1f %9.1f %11.1f %9.1f %7.2f%s\n", c.Name.c_str(), t, m.SourceBytes / 1e6,
                  m.DestBytes / 1e6, m.Growth / 1e6, (m.Growth - images) / 1e6, ratio, ratio > 1.10 ? "  <-- above 1.10" : "");
      std::fflush(stdout);
    }
  }
  return result;
}
