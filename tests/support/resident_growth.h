// How much the process's peak resident size grew over a stretch of work: a
// bound on what the work allocated and touched that, unlike its duration,
// does not depend on how busy the machine is.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

// The peak resident size (VmHWM) in KiB; 0 when unknown.
inline int64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// Measures from its construction. The peak is first set back to the
// present resident size, so that an earlier, higher peak of the process
// hides nothing; where the system refuses that, the growth is counted from
// the earlier peak (ctest runs each test in a process of its own).
class ResidentGrowth {
public:
  ResidentGrowth() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
      ::close(fd);
    }
    fStart = PeakResidentKiB();
  }
  int64_t KiB() const { return PeakResidentKiB() - fStart; }

private:
  int64_t fStart = 0;
};

}  // namespace testsupport
