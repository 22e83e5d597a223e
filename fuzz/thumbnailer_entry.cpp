// The desktop's thumbnailer entries: an entry file read from the bytes,
// its Exec line split by the quoting rules (and refused where a field code
// would be read as shell text) and its field codes expanded, and the bytes
// themselves as an Exec line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "platform/shell/thumbnailers.h"

namespace {

// A "%" that the expansion replaces or drops.
bool HoldsFieldCode(const std::string& Argument) {
  for (size_t i = 0; i + 1 < Argument.size(); ++i) {
    if (Argument[i] != '%') continue;
    if (Argument[i + 1] != '%') return true;
    ++i;
  }
  return false;
}

void CheckSplit(const std::string& Exec) {
  std::vector<std::string> args;
  std::vector<bool> plain;
  const bool ok = shell::SplitExecLine(Exec, args, &plain);
  if (ok != !args.empty() || (ok && args[0].empty()) || plain.size() != args.size()) blfuzz::Fail("bad split");
  // The safe split is the same split, or nothing; what it lets through has
  // no field code in a quoted or escaped argument.
  std::vector<std::string> safe;
  const bool isSafe = shell::SplitSafeExecLine(Exec, safe);
  if (isSafe ? !ok || safe != args : !safe.empty()) blfuzz::Fail("bad safe split");
  for (size_t i = 0; isSafe && i < args.size(); ++i)
    if (!plain[i] && HoldsFieldCode(args[i])) blfuzz::Fail("quoted field code let through");
  if (!ok) return;
  const std::vector<std::string> expanded =
      shell::ExpandThumbnailerArguments(args, "/in put/a%s.png", "file:///in%20put/a%25s.png", "/out/o.png", 128);
  if (expanded.size() > args.size()) blfuzz::Fail("bad expansion");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  // The entry reader takes a path: one memory file, rewritten per input.
  static const int fd = ::memfd_create("thumbnailer-entry", 0);
  if (fd < 0) blfuzz::Fail("no memory file");
  if (::ftruncate(fd, 0) != 0 || (Size > 0 && ::pwrite(fd, Data, Size, 0) != static_cast<ssize_t>(Size)))
    blfuzz::Fail("memory file not written");
  shell::TThumbnailer entry;
  if (shell::ReadThumbnailerEntry("/proc/self/fd/" + std::to_string(fd), entry)) {
    if (entry.Exec.empty() || entry.MimeTypes.empty()) blfuzz::Fail("bad entry");
    for (const std::string& type : entry.MimeTypes)
      if (type.empty() || type.find(';') != std::string::npos) blfuzz::Fail("bad entry");
    CheckSplit(entry.Exec);
  }
  CheckSplit(std::string(reinterpret_cast<const char*>(Data), Size));
  return 0;
}
