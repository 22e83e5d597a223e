// Running the comparison tools over many files at once. Starting a shell,
// ImageMagick or an interpreter costs more than the work on one small
// file, and hundreds of starts made the oracle tests crawl on a busy or
// small machine: quick tools run in one shell, ImageMagick converts every
// file in one process.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_folder.h"

namespace testsupport {

inline std::string ShellQuote(const std::string& S) {
  std::string out = "'";
  for (char c : S) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Commands run one after the other by one shell in Dir, each with its own
// output and exit status. No subshell: every process costs, so a command
// starts only its own tools; each starts in Dir whatever the one before
// changed to.
class ShellBatch {
public:
  struct TResult {
    int status = -1;
    std::string output;
  };

  explicit ShellBatch(const ScratchFolder& Dir) : fDir(Dir) {}

  // Adds Command; WithErrors keeps its standard error in the output.
  // Answers the command's index.
  size_t Add(const std::string& Command, bool WithErrors = true) {
    fCommands.push_back({Command, WithErrors});
    return fCommands.size() - 1;
  }
  size_t Size() const { return fCommands.size(); }

  // Runs every command added since the last run; false when the shell
  // itself could not run them.
  bool Run() {
    const size_t first = fResults.size();
    const std::string tag = "batch" + std::to_string(fRuns++);
    std::string script;
    for (size_t i = first; i < fCommands.size(); ++i) {
      const std::string out = fDir.File(tag + "-" + std::to_string(i) + ".out");
      script += "cd " + ShellQuote(fDir.path) + "\n{ " + fCommands[i].command + "\n} > " + ShellQuote(out) +
                (fCommands[i].withErrors ? " 2>&1" : " 2>/dev/null") + "\necho $? > " + ShellQuote(out + ".rc") + "\n";
    }
    fDir.Write(tag + ".sh", std::vector<uint8_t>(script.begin(), script.end()));
    const bool ran = fDir.Run("sh " + ShellQuote(fDir.File(tag + ".sh")));
    for (size_t i = first; i < fCommands.size(); ++i) {
      const std::string out = tag + "-" + std::to_string(i) + ".out";
      TResult r;
      const std::vector<uint8_t> text = fDir.Read(out);
      r.output.assign(text.begin(), text.end());
      const std::vector<uint8_t> rc = fDir.Read(out + ".rc");
      if (!rc.empty()) r.status = std::stoi(std::string(rc.begin(), rc.end()));
      fResults.push_back(r);
    }
    return ran;
  }

  const TResult& operator[](size_t Index) const { return fResults.at(Index); }

private:
  struct TCommand {
    std::string command;
    bool withErrors;
  };
  const ScratchFolder& fDir;
  std::vector<TCommand> fCommands;
  std::vector<TResult> fResults;
  int fRuns = 0;
};

// ImageMagick conversions "convert Input Operators Output" done by one
// convert process. Parentheses keep each job's settings to itself, so a
// job reads as it would alone.
class MagickBatch {
public:
  // Settings go before the input (such as -size for a made-up picture).
  void Add(const std::string& Input, const std::string& Operators, const std::string& Output,
           const std::string& Settings = "") {
    fArgs += " \\( " + Settings + " " + ShellQuote(Input) + " " + Operators + " -write " + ShellQuote(Output) +
             " +delete \\)";
    ++fJobs;
  }
  size_t Size() const { return fJobs; }

  // Runs the jobs added since the last run in Dir; false when convert
  // reports an error (an input it cannot read ends the run there, so a
  // caller compares what each output holds). The test fails when convert
  // is missing.
  bool Run(const ScratchFolder& Dir, std::string* Log = nullptr) {
    if (fJobs == 0) return true;
    EXPECT_EQ(std::system("command -v convert >/dev/null 2>&1"), 0) << "convert is not installed";
    // The list is empty at the end; a one-pixel image gives the closing
    // write something to drop.
    const bool ok = Dir.Run("convert -respect-parentheses" + fArgs + " xc: null:", Log);
    fArgs.clear();
    fJobs = 0;
    return ok;
  }

private:
  std::string fArgs;
  size_t fJobs = 0;
};

}  // namespace testsupport
