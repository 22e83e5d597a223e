#include "foundation/system_info.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "foundation/settings.h"
#include "platform/rtl/files.h"

namespace bl {

namespace {

// One value of /proc/meminfo in bytes, -1 when absent.
int64_t MemInfoBytes(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  int64_t kib = 0;
  std::string unit;
  while (in >> name >> kib) {
    std::getline(in, unit);
    if (name == key + ":") return kib * 1024;
  }
  return -1;
}

int ReadInt(const std::string& path, int fallback) {
  std::ifstream in(path);
  int value = fallback;
  if (!(in >> value)) return fallback;
  return value;
}

// Distinct (package, core) pairs of the online processors.
int32_t CountPhysicalCores() {
  std::set<std::pair<int, int>> cores;
  vcl::TSearchRec f;
  const std::string base = "/sys/devices/system/cpu/";
  if (vcl::FindFirst(base + "cpu*", vcl::faDirectory, f) == 0) {
    do {
      const std::string& name = f.Name;
      if (name.size() < 4 || name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
      const std::string topology = base + name + "/topology/";
      int core = ReadInt(topology + "core_id", -1);
      if (core < 0) continue;  // offline processors have no topology
      cores.insert({ReadInt(topology + "physical_package_id", 0), core});
    } while (vcl::FindNext(f) == 0);
    vcl::FindClose(f);
  }
  return static_cast<int32_t>(cores.size());
}

}  // namespace

int64_t GetPhysicalMemory(bool Available) {
  if (Available) {
    int64_t available = MemInfoBytes("MemAvailable");
    if (available >= 0) return available;
  }
  // The machine's total does not change while we run, and every new bitmap
  // asks for it: ask the system once.
  static const int64_t total = [] {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return int64_t{0};
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return static_cast<int64_t>(info.totalram * unit);
  }();
  if (!Available) return total;
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<int64_t>(info.freeram * unit);
}

int32_t CountProcessorCores() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return std::max(CountPhysicalCores(), 1);
  if (settings->DefaultCoresCount() == -1) settings->SetDefaultCoresCount(std::max(CountPhysicalCores(), 1));
  return settings->DefaultCoresCount();
}

int32_t ImageProcThreadCount(int32_t Width, int32_t Height) {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  int64_t minSize = settings != nullptr ? settings->ImageProcThreadsMinSize() : 65536;
  int32_t maxThreads = settings != nullptr ? settings->ImageProcMaxThreads() : 4;
  // The pixel count in 64 bits: a large image must not wrap to a small one.
  if (int64_t{Width} * Height < minSize) return 1;
  return std::max(std::min(maxThreads, CountProcessorCores()), 1);
}

bool IsWindowsVistaOrNewer() {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  TBLOpSys os = settings != nullptr ? settings->OpSys() : DetectOpSys();
  return os >= blosWinVista;
}

void LoadGestureFunctions() {}

void UnloadGestureFunctions() {}

}  // namespace bl
