// The comparison tools run over many files at once. Starting a shell,
// ImageMagick or a Python with Pillow costs far more than their work on our
// small files, and hundreds of starts made the oracle tests crawl on a busy
// or small machine: a test writes all its inputs first, has one process
// read or convert them all, and then compares case by case. What costs per
// picture rather than per start (a palette made by ImageMagick, a file
// through dcmtk's tools, which take one a run) can be shared out among the
// processors instead.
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

inline std::vector<uint8_t> BatchText(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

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
  // "convert Settings Input Operators Output": Settings are those that go
  // before the input (such as -size for a made-up picture).
  MagickBatch& Add(const std::string& Input, const std::string& Operators, const std::string& Output,
                   const std::string& Settings = "") {
    return Add(Settings + " " + ShellQuote(Input) + " " + Operators, Output);
  }
  size_t Size() const { return jobs_.size(); }

  // Runs the conversions added since the last run, in order in one convert
  // or, where none reads what another writes, shared out among Jobs
  // converts at once (0: one per processor we may use), for the work that
  // comes with every picture reduced to a palette. False, with convert's
  // messages in Log, when any conversion failed: after a failed read
  // convert may write the next conversion's pictures under the failed
  // one's name, so no output of a failed batch is to be trusted.
  bool Run(const ScratchFolder& Dir, std::string* Log = nullptr, int Jobs = 1) {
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
    jobs_.clear();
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
    Dir.Write(stem + "-driver.py", BatchText(kDriver));
    Dir.Write(stem + "-script.py", BatchText(script_));
    Dir.Write(stem + "-calls.txt", BatchText(calls_));
    return Dir.Run("/usr/bin/python3 " + stem + "-driver.py " + stem + "-script.py " + stem + "-calls.txt 2>&1",
                   Log);
  }

private:
  std::string script_, calls_;
  inline static int serial_ = 0;
};

// Commands of the tools that take one file a run (netpbm, dcmtk, giflib,
// libtiff's, poppler's ...), run by shells the batch starts: one for all,
// or Jobs at once, each working through its share in order. No subshell a
// command: each starts only its own tools, in the folder, whatever the one
// before changed to.
class ShellBatch {
public:
  struct TResult {
    int status = -1;
    std::string output;  // standard output, and standard error WithErrors
  };

  ShellBatch() = default;
  // The folder Run() works in.
  explicit ShellBatch(const ScratchFolder& Dir) : dir_(&Dir) {}

  // Adds Command and answers its number. WithErrors keeps its standard
  // error in its output; otherwise that goes to the log of Run.
  size_t Add(const std::string& Command, bool WithErrors = false) {
    commands_.push_back({Command, WithErrors});
    return commands_.size() - 1;
  }
  size_t Size() const { return commands_.size(); }

  // Runs the commands added since the last run in the constructor's
  // folder, in order; each command's status and output are then in [i].
  // False only when the shell could not run them.
  bool Run() { return RunPending(*dir_, 1); }
  // The same in Dir, by Jobs shells at once (0: one per processor we may
  // use). False, with each failed command and its messages in Log, when any
  // command failed or the shells could not run.
  bool Run(const ScratchFolder& Dir, std::string* Log = nullptr, int Jobs = 1) {
    const size_t first = results_.size();
    bool ok = RunPending(Dir, Jobs);
    std::string log;
    for (size_t i = first; i < results_.size(); ++i) {
      if (results_[i].status == 0) continue;
      ok = false;
      const std::vector<uint8_t> err = Dir.Read(Name(i, ".err"));
      log += "failed: " + commands_[i].command + "\n" + std::string(err.begin(), err.end());
    }
    if (Log != nullptr) *Log = log;
    return ok;
  }

  const TResult& operator[](size_t Index) const { return results_.at(Index); }
  // Standard output (and error, WithErrors) of command I after Run.
  const std::string& Output(size_t I) const { return results_.at(I).output; }

private:
  struct TCommand {
    std::string command;
    bool withErrors;
  };

  std::string Name(size_t I, const char* Ending) const { return stem_ + "-" + std::to_string(I) + Ending; }

  bool RunPending(const ScratchFolder& Dir, int Jobs) {
    const size_t first = results_.size();
    if (first == commands_.size()) return true;
    stem_ = "shell-batch-" + std::to_string(serial_++);
    const size_t shells =
        std::min(commands_.size() - first, static_cast<size_t>(Jobs > 0 ? Jobs : UsableProcessors()));
    std::string run;
    for (size_t s = 0; s < shells; ++s) {
      std::string script = std::string("export ") + kToolEnvironment + "\n";
      for (size_t i = first + s; i < commands_.size(); i += shells) {
        const std::string out = ShellQuote(Dir.File(Name(i, ".out")));
        script += "cd " + ShellQuote(Dir.path) + "\n{ " + commands_[i].command + "\n} > " + out +
                  (commands_[i].withErrors ? " 2>&1" : " 2> " + ShellQuote(Dir.File(Name(i, ".err")))) +
                  "\necho $? > " + ShellQuote(Dir.File(Name(i, ".rc"))) + "\n";
      }
      const std::string file = Name(s, ".sh");
      Dir.Write(file, BatchText(script));
      run += shells == 1 ? "sh " + ShellQuote(Dir.File(file)) : "sh " + ShellQuote(Dir.File(file)) + " &\n";
    }
    if (shells > 1) run += "wait";
    const bool ran = Dir.Run(run);
    for (size_t i = first; i < commands_.size(); ++i) {
      TResult r;
      const std::vector<uint8_t> text = Dir.Read(Name(i, ".out"));
      r.output.assign(text.begin(), text.end());
      const std::vector<uint8_t> rc = Dir.Read(Name(i, ".rc"));
      if (!rc.empty()) r.status = std::stoi(std::string(rc.begin(), rc.end()));
      results_.push_back(std::move(r));
    }
    return ran;
  }

  const ScratchFolder* dir_ = nullptr;
  std::vector<TCommand> commands_;
  std::vector<TResult> results_;
  std::string stem_;
  inline static int serial_ = 0;
};

}  // namespace testsupport
