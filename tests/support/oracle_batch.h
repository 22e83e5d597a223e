// The oracle tools run over many files at once. Starting ImageMagick or a
// Python with Pillow costs far more than their work on our small files, so
// a test writes all its inputs first, has one process read or convert them
// all, and then compares case by case. What costs per picture rather than
// per start (a palette made by ImageMagick, a file through dcmtk's tools,
// which take one a run) can be shared out among the processors instead.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace testsupport {

// Single quotes for the shell.
inline std::string ShellQuote(const std::string& S) {
  std::string q = "'";
  for (char c : S) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Tools started with transparent huge pages for their large allocations:
// ImageMagick clears a table of 128 MiB for every palette it makes, and
// faulting that in 4 KiB at a time costs it most of a second (on a virtual
// machine more), far more than its work on our pictures. What the tools
// write is the same.
inline const char* const kToolEnvironment =
    "GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1";

// How many tools a batch starts at once when asked for "all": one per
// processor this process may run on (taskset and containers may allow fewer
// than the machine has), but no more than eight, as every convert making a
// palette holds 128 MiB.
inline int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 8);
}

// One ImageMagick convert for many conversions. Each conversion's arguments
// are what would stand between "convert" and the output name on a command
// line of its own (shell syntax, run in the folder); its settings end with
// it, as they would there.
class MagickBatch {
public:
  MagickBatch& Add(const std::string& Arguments, const std::string& Output) {
    jobs_.emplace_back(Arguments, Output);
    return *this;
  }
  size_t Size() const { return jobs_.size(); }

  // Runs the conversions in order in one convert or, where none reads what
  // another writes, shared out among Jobs converts at once (0: one per
  // processor we may use), for the work that comes with every picture
  // reduced to a palette. False, with convert's messages in Log, when any
  // conversion failed: after a failed read convert may write the next
  // conversion's pictures under the failed one's name, so no output of a
  // failed batch is to be trusted.
  bool Run(const ScratchFolder& Dir, std::string* Log = nullptr, int Jobs = 1) const {
    if (jobs_.empty()) return true;
    const size_t groups = std::min(jobs_.size(), static_cast<size_t>(Jobs > 0 ? Jobs : UsableProcessors()));
    std::string script;
    for (size_t g = 0; g < groups; ++g) {
      std::string cmd = std::string(kToolEnvironment) + " /usr/bin/convert -respect-parentheses";
      for (size_t i = g; i < jobs_.size(); i += groups)
        cmd += " \\( " + jobs_[i].first + " -write " + ShellQuote(jobs_[i].second) + " \\) -delete 0--1";
      // convert wants a picture to write last.
      cmd += " null: null:";
      // The shell's wait forgets how its children ended: each leaves a
      // mark when it fails.
      script += groups == 1 ? cmd : "( " + cmd + " || echo '" + kFailed + "' ) &\n";
    }
    if (groups > 1) script += "wait";
    std::string log;
    const bool ran = Dir.Run(script, &log);
    if (Log != nullptr) *Log = log;
    return ran && log.find(kFailed) == std::string::npos;
  }

private:
  static constexpr const char* kFailed = "a convert of the batch failed";
  std::vector<std::pair<std::string, std::string>> jobs_;
};

// One /usr/bin/python3 (where Debian's Pillow is) for many calls of the
// functions a script defines. Arguments are strings without tabs or line
// breaks; the calls run in the folder, in order. A call that raises is
// reported and the others still run.
class PillowBatch {
public:
  explicit PillowBatch(std::string Script) : script_(std::move(Script)) {}
  PillowBatch& Call(const std::string& Function, const std::vector<std::string>& Arguments = {}) {
    std::string line = Function;
    for (const std::string& a : Arguments) line += "\t" + a;
    calls_ += line + "\n";
    return *this;
  }

  // False, with the failed calls and their tracebacks in Log, when any
  // call failed or Python did not start.
  bool Run(const ScratchFolder& Dir, std::string* Log = nullptr) const {
    static const char* const kDriver = R"PY(import sys, traceback
names = {}
exec(compile(open(sys.argv[1]).read(), sys.argv[1], "exec"), names)
failed = 0
for n, line in enumerate(open(sys.argv[2], encoding="utf-8")):
    function, *arguments = line.rstrip("\n").split("\t")
    try:
        names[function](*arguments)
    except Exception:
        failed += 1
        print("call %d: %s%r" % (n, function, tuple(arguments)))
        traceback.print_exc(file=sys.stdout)
sys.exit(1 if failed else 0)
)PY";
    const std::string stem = "pillow-batch-" + std::to_string(serial_++);
    Dir.Write(stem + "-driver.py", Text(kDriver));
    Dir.Write(stem + "-script.py", Text(script_));
    Dir.Write(stem + "-calls.txt", Text(calls_));
    return Dir.Run("/usr/bin/python3 " + stem + "-driver.py " + stem + "-script.py " + stem + "-calls.txt 2>&1",
                   Log);
  }

private:
  static std::vector<uint8_t> Text(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }
  std::string script_, calls_;
  inline static int serial_ = 0;
};

// Tools that take one file a run (netpbm, dcmtk, giflib, icoutils): their
// commands started from one shell, each command's standard output kept.
class ShellBatch {
public:
  // Returns the command's number, for Output.
  size_t Add(const std::string& Command) {
    commands_.push_back(Command);
    return commands_.size() - 1;
  }
  size_t Size() const { return commands_.size(); }

  // Runs every command in the folder, in order, or Jobs at a time (0: one
  // per processor we may use) where they do not depend on each other;
  // false, with each failed command and its messages in Log, when any
  // failed.
  bool Run(const ScratchFolder& Dir, std::string* Log = nullptr, int Jobs = 1) {
    if (Log != nullptr) Log->clear();
    dir_ = &Dir;
    stem_ = "shell-batch-" + std::to_string(serial_++);
    if (commands_.empty()) return true;
    for (size_t i = 0; i < commands_.size(); ++i)
      Dir.Write(Name(i, ".sh"), Text(std::string("export ") + kToolEnvironment + "\n" + commands_[i] + "\n"));
    const std::string jobs = std::to_string(Jobs > 0 ? Jobs : UsableProcessors());
    const std::string run = "seq 0 " + std::to_string(commands_.size() - 1) + " | xargs -P " + jobs +
                            " -I{} sh -c 'sh " + stem_ + "-{}.sh > " + stem_ + "-{}.out 2> " + stem_ +
                            "-{}.err; echo $? > " + stem_ + "-{}.rc'";
    std::string output;
    bool ok = Dir.Run(run, &output);
    std::string log = output;
    for (size_t i = 0; i < commands_.size(); ++i) {
      const std::vector<uint8_t> rc = Dir.Read(Name(i, ".rc"));
      if (std::string(rc.begin(), rc.end()) == "0\n") continue;
      ok = false;
      const std::vector<uint8_t> err = Dir.Read(Name(i, ".err"));
      log += "failed: " + commands_[i] + "\n" + std::string(err.begin(), err.end());
    }
    if (Log != nullptr) *Log = log;
    return ok;
  }
  // Standard output of command I after Run.
  std::string Output(size_t I) const {
    const std::vector<uint8_t> b = dir_->Read(Name(I, ".out"));
    return std::string(b.begin(), b.end());
  }

private:
  std::string Name(size_t I, const char* Ending) const { return stem_ + "-" + std::to_string(I) + Ending; }
  static std::vector<uint8_t> Text(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }
  std::vector<std::string> commands_;
  std::string stem_;
  const ScratchFolder* dir_ = nullptr;
  inline static int serial_ = 0;
};

}  // namespace testsupport
