// What a bench program measures of its own process: resident sizes from
// /proc/self/status, the peak set back to the present size, and the CPU
// time of all its threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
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

}  // namespace benchstats
