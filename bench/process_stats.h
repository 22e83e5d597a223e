// What a bench program measures of its own process: resident sizes from
// /proc/self/status, the peak set back to the present size, and the CPU
// time of all its threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

namespace benchstats {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), -1 if missing.
inline int64_t StatusBytes(const char* Field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(Field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
  return -1;
}

// Sets the peak (VmHWM) back to the present resident size.
inline void ResetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// CPU time of all the process's threads, in milliseconds.
inline double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs Load once with the peak started again from the present resident
// size and prints, as one JSON line, how far the peak grew, the bytes of
// the pixels Load reports and their ratio. 1 when Load fails.
inline int PrintPeakGrowth(const std::function<bool(int64_t& PixelBytes)>& Load) {
  ResetPeak();
  const int64_t start = StatusBytes("VmRSS");
  int64_t pixels = 0;
  if (!Load(pixels) || pixels <= 0) {
    std::fprintf(stderr, "load failed\n");
    return 1;
  }
  const int64_t growth = StatusBytes("VmHWM") - start;
  std::printf("{\"growth\": %lld, \"pixels\": %lld, \"ratio\": %.4f}\n", static_cast<long long>(growth),
              static_cast<long long>(pixels), static_cast<double>(growth) / static_cast<double>(pixels));
  return 0;
}

}  // namespace benchstats
