#include "foundation/system_info.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysinfo.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "foundation/settings.h"
#include "platform/rtl/files.h"

namespace bl {

namespace {

// What /proc/meminfo says is free, in bytes; -1 for a value it does not
// give. The file is small, so one read takes it whole.
struct TMemInfo {
  int64_t Available = -1;
  int64_t SwapFree = -1;
};

TMemInfo ReadMemInfo() {
  TMemInfo info;
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return info;
  char text[8192];
  size_t used = 0;
  while (used < sizeof text - 1) {
    const ssize_t n = ::read(fd, text + used, sizeof text - 1 - used);
    if (n > 0)
      used += static_cast<size_t>(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  ::close(fd);
  text[used] = '\0';
  auto bytes = [&text](const char* Key) -> int64_t {
    // Keys start a line; the first line is MemTotal, so every key asked
    // for follows a line break.
    const char* p = std::strstr(text, Key);
    if (p == nullptr) return -1;
    p += std::strlen(Key);
    char* end = nullptr;
    const long long kib = std::strtoll(p, &end, 10);
    if (end == p || kib < 0) return -1;
    return kib > INT64_MAX / 1024 ? INT64_MAX : static_cast<int64_t>(kib) * 1024;
  };
  info.Available = bytes("\nMemAvailable:");
  info.SwapFree = bytes("\nSwapFree:");
  return info;
}

int64_t SaturatingAdd(int64_t A, int64_t B) { return A > INT64_MAX - B ? INT64_MAX : A + B; }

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
    const int64_t available = ReadMemInfo().Available;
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

int64_t GetBackableMemory() {
  const TMemInfo info = ReadMemInfo();
  if (info.Available >= 0) return SaturatingAdd(info.Available, std::max<int64_t>(info.SwapFree, 0));
  // Kernels older than MemAvailable: free memory and buffers, plus swap.
  struct sysinfo s;
  if (sysinfo(&s) != 0) return -1;
  const uint64_t unit = s.mem_unit == 0 ? 1 : s.mem_unit;
  return static_cast<int64_t>((static_cast<uint64_t>(s.freeram) + s.bufferram + s.freeswap) * unit);
}

int64_t GetFolderFreeSpace(const std::string& Folder) {
  struct statfs fs;
  int rc;
  do {
    rc = ::statfs(Folder.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
  int64_t space = -1;
  // A file system that reports no blocks (ramfs, an unlimited tmpfs) sets
  // no limit of its own.
  if (fs.f_blocks > 0) {
    const uint64_t unit = fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
    const uint64_t blocks = static_cast<uint64_t>(fs.f_bavail);
    space = unit != 0 && blocks > static_cast<uint64_t>(INT64_MAX) / unit ? INT64_MAX
                                                                          : static_cast<int64_t>(blocks * unit);
  }
  // Files there are memory: they take what memory can back, whatever the
  // size the file system was mounted with.
  const auto type = static_cast<uint32_t>(fs.f_type);
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) {
    const int64_t memory = GetBackableMemory();
    if (memory >= 0) space = space < 0 ? memory : std::min(space, memory);
  }
  return space;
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
