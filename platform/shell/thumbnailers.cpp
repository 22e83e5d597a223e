#include "platform/shell/thumbnailers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "platform/shell/file_icons.h"
#include "platform/shell/thumbnails.h"

extern char** environ;

namespace shell {

namespace {

// A thumbnailer is asked for at most this many pixels a side, and a PNG it
// writes that is larger still is not taken: no thumbnail needs more.
constexpr int32_t kMaxThumbnailerSide = 4096;
constexpr int32_t kUnboundedThumbnailerSide = 256;
// Entry files are a few lines; anything far larger is not one.
constexpr std::uintmax_t kMaxEntryFileSize = 1024 * 1024;
constexpr char kEntryGroup[] = "[Thumbnailer Entry]";
constexpr char kOutputName[] = "thumbnail.png";
// How long the keeper may take beyond the time limit to kill and reap.
constexpr int64_t kKeeperGraceMs = 5000;

std::string Trim(const std::string& Text) {
  const size_t first = Text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = Text.find_last_not_of(" \t");
  return Text.substr(first, last - first + 1);
}

std::string Lower(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

bool IsRegularFile(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExecutableFile(const std::string& Path) { return IsRegularFile(Path) && ::access(Path.c_str(), X_OK) == 0; }

// The key file's own escapes of a string value.
std::string UnescapeValue(const std::string& Value) {
  std::string out;
  out.reserve(Value.size());
  for (size_t i = 0; i < Value.size(); ++i) {
    if (Value[i] != '\\' || i + 1 == Value.size()) {
      out += Value[i];
      continue;
    }
    const char next = Value[i + 1];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // Not an escape of the value: the Exec rules still need it.
        out += '\\';
        out += next;
        break;
    }
    ++i;
  }
  return out;
}

// The entry files of a folder, sorted by name so that the choice among
// several claiming one type does not depend on the order on disk.
std::vector<std::string> EntryNames(const std::string& Folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(Folder.c_str());
  if (dir == nullptr) return names;
  constexpr char kSuffix[] = ".thumbnailer";
  constexpr size_t kSuffixLength = sizeof kSuffix - 1;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > kSuffixLength && name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0 &&
        name[0] != '.')
      names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string TemporaryRoot() {
  const char* dir = std::getenv("TMPDIR");
  std::string root = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A private folder (mode 0700) for one run, removed with everything in it
// when the run is over.
class TPrivateFolder {
public:
  TPrivateFolder() {
    std::string pattern = TemporaryRoot() + "/tolvane-thumbnailer-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) fPath = buffer.data();
  }
  ~TPrivateFolder() {
    std::error_code ec;
    if (!fPath.empty()) std::filesystem::remove_all(fPath, ec);
  }
  TPrivateFolder(const TPrivateFolder&) = delete;
  TPrivateFolder& operator=(const TPrivateFolder&) = delete;
  const std::string& Path() const { return fPath; }

private:
  std::string fPath;
};

// The program's path: as given when it holds a "/", else the first
// executable of that name in $PATH. Found before the keeper starts, which
// may not allocate.
std::string ProgramPath(const std::string& Program) {
  if (Program.find('/') != std::string::npos) return IsExecutableFile(Program) ? Program : std::string();
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr && path[0] != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + Program;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return std::string();
}

// A TryExec program is there when it names an executable file, directly or
// through $PATH.
bool ProgramExists(const std::string& Program) { return !Program.empty() && !ProgramPath(Program).empty(); }

// What the keeper reports through its pipe.
constexpr char kRanWell = 'k', kRanBadly = 'f', kRanOutOfTime = 't';

// Everything the keeper needs, made before it starts: between fork and
// exec a copy of a threaded process may only make system calls.
struct TKeeperPlan {
  const char* Program = nullptr;
  char* const* Argv = nullptr;
  const char* Folder = nullptr;
  int32_t TimeLimitMs = 0;
  rlim_t CpuSeconds = 1;
  int ReportFd = -1;
};

int64_t NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void LowerLimit(int Resource, rlim_t Value) {
  rlimit limit{};
  if (::getrlimit(Resource, &limit) != 0) return;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > Value) limit.rlim_cur = Value;
  // The hard limit too, so the program cannot raise it again.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > Value) limit.rlim_max = Value;
  ::setrlimit(Resource, &limit);
}

// The program's side of the fork: its own group, signals as a freshly
// started program expects them, the limits, nothing to read, nothing
// shown, the private folder as working folder and none of our files.
[[noreturn]] void StartProgram(const TKeeperPlan& Plan, pid_t Keeper) {
  ::setpgid(0, 0);
  // Should the keeper itself be killed, the program goes with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != Keeper) ::_exit(127);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  LowerLimit(RLIMIT_AS, kThumbnailerAddressSpace);
  LowerLimit(RLIMIT_FSIZE, kThumbnailerFileSize);
  LowerLimit(RLIMIT_CPU, Plan.CpuSeconds);
  LowerLimit(RLIMIT_CORE, 0);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(Plan.Folder) != 0)
    ::_exit(127);
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
  ::execve(Plan.Program, Plan.Argv, environ);
  ::_exit(127);
}

// Kills every process the keeper has as a child, from the list the kernel
// keeps. False when the list cannot be read.
bool KillChildren() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  pid_t pid = 0;
  bool inNumber = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        inNumber = true;
      } else if (inNumber) {
        ::kill(pid, SIGKILL);
        pid = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber) ::kill(pid, SIGKILL);
  ::close(fd);
  return true;
}

// The keeper: adopts whatever the program leaves behind (a subreaper gets
// the orphans of its descendants, also those in other sessions), waits
// for the program up to the time limit, then kills and reaps every
// descendant and reports how the program ended.
[[noreturn]] void Keep(const TKeeperPlan& Plan) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // Children stay ours to reap whatever the caller set.
  ::sigaction(SIGCHLD, &defaults, nullptr);
  char report = kRanBadly;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    // Without it what leaves the program's group would escape: not run.
    while (::write(Plan.ReportFd, &report, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program == 0) StartProgram(Plan, self);
  if (program > 0) {
    // Set here too, so that the group exists before anything is killed.
    ::setpgid(program, program);
    const int64_t deadline = NowMs() + std::max(Plan.TimeLimitMs, 0);
    int32_t pause = 1;
    report = kRanOutOfTime;
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended == program) {
        report = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kRanWell : kRanBadly;
        break;
      }
      if (ended > 0) continue;  // an adopted orphan that ended
      if (ended < 0 && errno != EINTR) {
        report = kRanBadly;
        break;
      }
      const int64_t left = deadline - NowMs();
      if (left <= 0) break;
      const int32_t ms = static_cast<int32_t>(std::min<int64_t>(pause, left));
      timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
      ::nanosleep(&t, nullptr);
      pause = std::min(pause * 2, 20);
    }
    ::kill(-program, SIGKILL);
    // Killing a child hands its children to the keeper; round by round
    // every descendant becomes a child and is killed, until none is left.
    for (;;) {
      if (!KillChildren()) {
        // Without the kernel's list only the group could be reached;
        // waiting on would wait for what escaped it.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        break;
      }
      if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) break;
    }
  }
  while (::write(Plan.ReportFd, &report, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

std::vector<std::string> ThumbnailerFolders() {
  std::vector<std::string> folders;
  // Relative values of the base-directory variables are to be ignored.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome != nullptr && dataHome[0] == '/')
    folders.push_back(std::string(dataHome) + "/thumbnailers");
  else if (home != nullptr && home[0] == '/')
    folders.push_back(std::string(home) + "/.local/share/thumbnailers");
  for (const std::string& dir : DataDirs()) folders.push_back(dir + "/thumbnailers");
  return folders;
}

bool ReadThumbnailerEntry(const std::string& Path, TThumbnailer& Entry) {
  Entry = TThumbnailer();
  Entry.EntryFile = Path;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(Path, ec);
  if (ec || size > kMaxEntryFileSize || !IsRegularFile(Path)) return false;
  std::ifstream in(Path, std::ios::binary);
  if (!in) return false;
  bool inGroup = false, seenGroup = false;
  std::string line, mimeTypes;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      // Only the first group of that name counts.
      inGroup = !seenGroup && text == kEntryGroup;
      seenGroup = seenGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    // Localised keys ("Key[de]") are not ours.
    const std::string key = Trim(text.substr(0, equals));
    const std::string value = Trim(text.substr(equals + 1));
    if (key == "TryExec")
      Entry.TryExec = UnescapeValue(value);
    else if (key == "Exec")
      Entry.Exec = value;
    else if (key == "MimeType")
      mimeTypes = value;
  }
  size_t start = 0;
  while (start < mimeTypes.size()) {
    size_t end = mimeTypes.find(';', start);
    if (end == std::string::npos) end = mimeTypes.size();
    const std::string type = Trim(mimeTypes.substr(start, end - start));
    if (!type.empty()) Entry.MimeTypes.push_back(type);
    start = end + 1;
  }
  return !Trim(Entry.Exec).empty() && !Entry.MimeTypes.empty();
}

bool FindThumbnailer(const std::string& MimeType, TThumbnailer& Entry) {
  Entry = TThumbnailer();
  const std::string wanted = Lower(MimeType);
  if (wanted.empty()) return false;
  std::set<std::string> taken;
  for (const std::string& folder : ThumbnailerFolders()) {
    for (const std::string& name : EntryNames(folder)) {
      // A user's (or a more important folder's) file of the same name
      // replaces the one further down the list.
      if (!taken.insert(name).second) continue;
      TThumbnailer entry;
      if (!ReadThumbnailerEntry(folder + "/" + name, entry)) continue;
      const bool claims = std::any_of(entry.MimeTypes.begin(), entry.MimeTypes.end(),
                                      [&](const std::string& T) { return Lower(T) == wanted; });
      if (!claims) continue;
      if (!entry.TryExec.empty() && !ProgramExists(entry.TryExec)) continue;
      Entry = std::move(entry);
      return true;
    }
  }
  return false;
}

bool SplitExecLine(const std::string& Exec, std::vector<std::string>& Arguments, std::vector<bool>* Plain) {
  Arguments.clear();
  if (Plain != nullptr) Plain->clear();
  const std::string text = UnescapeValue(Exec);
  std::string current;
  bool inArgument = false, plain = true;
  auto finish = [&] {
    Arguments.push_back(current);
    if (Plain != nullptr) Plain->push_back(plain);
    current.clear();
    inArgument = false;
    plain = true;
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArgument) finish();
      ++i;
    } else if (c == '"') {
      inArgument = true;
      plain = false;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char q = text[i];
        if (q == '"') {
          closed = true;
          ++i;
          break;
        }
        if (q == '\\' && i + 1 < text.size() && std::string_view("\"`$\\").find(text[i + 1]) != std::string::npos) {
          current += text[i + 1];
          i += 2;
        } else {
          current += q;
          ++i;
        }
      }
      if (!closed) {
        Arguments.clear();
        if (Plain != nullptr) Plain->clear();
        return false;
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      inArgument = true;
      plain = false;
      current += text[i + 1];
      i += 2;
    } else {
      inArgument = true;
      current += c;
      ++i;
    }
  }
  if (inArgument) finish();
  if (Arguments.empty() || Arguments[0].empty()) {
    Arguments.clear();
    if (Plain != nullptr) Plain->clear();
    return false;
  }
  return true;
}

namespace {

// A field code the expansion replaces or drops: "%" and anything but a
// second "%".
bool HoldsFieldCode(const std::string& Argument) {
  for (size_t i = 0; i + 1 < Argument.size(); ++i) {
    if (Argument[i] != '%') continue;
    if (Argument[i + 1] != '%') return true;
    ++i;
  }
  return false;
}

// Programs that take the argument after -c as shell text.
bool IsShell(const std::string& Program) {
  const size_t slash = Program.rfind('/');
  const std::string name = slash == std::string::npos ? Program : Program.substr(slash + 1);
  for (const char* shell :
       {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "busybox", "csh", "tcsh", "fish"})
    if (name == shell) return true;
  return false;
}

// "-c", "-ec", "-xc": an option cluster that names the command text.
bool IsCommandOption(const std::string& Argument) {
  if (Argument.size() < 2 || Argument[0] != '-' || Argument[1] == '-') return false;
  bool hasC = false;
  for (size_t i = 1; i < Argument.size(); ++i) {
    if (!std::isalpha(static_cast<unsigned char>(Argument[i]))) return false;
    hasC = hasC || Argument[i] == 'c';
  }
  return hasC;
}

}  // namespace

bool SplitSafeExecLine(const std::string& Exec, std::vector<std::string>& Arguments) {
  std::vector<bool> plain;
  if (!SplitExecLine(Exec, Arguments, &plain)) return false;
  bool unsafe = false;
  for (size_t i = 0; i < Arguments.size() && !unsafe; ++i) unsafe = !plain[i] && HoldsFieldCode(Arguments[i]);
  if (!unsafe && IsShell(Arguments[0])) {
    for (size_t i = 1; i + 1 < Arguments.size(); ++i) {
      if (!IsCommandOption(Arguments[i])) continue;
      unsafe = HoldsFieldCode(Arguments[i + 1]);
      break;
    }
  }
  if (unsafe) Arguments.clear();
  return !unsafe;
}

std::vector<std::string> ExpandThumbnailerArguments(const std::vector<std::string>& Arguments,
                                                    const std::string& InputPath, const std::string& InputUri,
                                                    const std::string& OutputPath, int32_t Size) {
  std::vector<std::string> out;
  for (const std::string& argument : Arguments) {
    std::string expanded;
    bool onlyDropped = !argument.empty();
    for (size_t i = 0; i < argument.size(); ++i) {
      if (argument[i] != '%') {
        expanded += argument[i];
        onlyDropped = false;
        continue;
      }
      const char code = i + 1 < argument.size() ? argument[++i] : '\0';
      switch (code) {
        case 'i': expanded += InputPath; onlyDropped = false; break;
        case 'u': expanded += InputUri; onlyDropped = false; break;
        case 'o': expanded += OutputPath; onlyDropped = false; break;
        case 's': expanded += std::to_string(Size); onlyDropped = false; break;
        case '%': expanded += '%'; onlyDropped = false; break;
        default: break;  // a code thumbnailers do not get
      }
    }
    if (!onlyDropped) out.push_back(std::move(expanded));
  }
  return out;
}

bool RunThumbnailerProgram(const std::vector<std::string>& Arguments, const std::string& Folder,
                           int32_t TimeLimitMs) {
  if (Arguments.empty() || Arguments[0].empty() || Folder.empty()) return false;
  const std::string program = ProgramPath(Arguments[0]);
  if (program.empty()) return false;
  std::vector<char*> argv;
  argv.reserve(Arguments.size() + 1);
  for (const std::string& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  TKeeperPlan plan;
  plan.Program = program.c_str();
  plan.Argv = argv.data();
  plan.Folder = Folder.c_str();
  plan.TimeLimitMs = TimeLimitMs;
  plan.CpuSeconds = static_cast<rlim_t>(std::max(TimeLimitMs, 0) / 1000 + 2);
  plan.ReportFd = ends[1];
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    ::close(ends[0]);
    Keep(plan);
  }
  ::close(ends[1]);
  if (keeper < 0) {
    ::close(ends[0]);
    return false;
  }
  // The keeper reports once its work is done; it is given the time limit
  // and some seconds for the killing. One that does not report by then is
  // stuck, and is killed itself.
  char report = kRanBadly;
  const int64_t deadline = NowMs() + std::max(TimeLimitMs, 0) + kKeeperGraceMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    pollfd p{ends[0], POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(keeper, SIGKILL);
      break;
    }
    const ssize_t n = ::read(ends[0], &report, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) report = kRanBadly;
    break;
  }
  ::close(ends[0]);
  // Reaped here unless the caller has children reaped for it.
  while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  return report == kRanWell;
}

bool LoadThumbnailerThumbnail(const std::string& FileName, int32_t Width, int32_t Height, TShellImage& Image,
                              int32_t TimeLimitMs) {
  Image = TShellImage();
  // Only regular files: a pipe or device would keep the program waiting.
  if (FileName.empty() || !IsRegularFile(FileName)) return false;
  TThumbnailer entry;
  if (!FindThumbnailer(MimeTypeOfFile(FileName), entry)) return false;
  std::vector<std::string> arguments;
  if (!SplitSafeExecLine(entry.Exec, arguments)) return false;

  std::error_code ec;
  const std::string input = std::filesystem::absolute(FileName, ec).lexically_normal().string();
  const std::string uri = FileUri(FileName);
  if (ec || input.empty() || uri.empty()) return false;
  const TPrivateFolder folder;
  if (folder.Path().empty()) return false;
  const std::string output = folder.Path() + "/" + kOutputName;
  // A box without bounds gets the size of the cache's "large" thumbnails.
  const int32_t side = std::max(Width, Height);
  const int32_t size = side < 1 ? kUnboundedThumbnailerSide : std::min(side, kMaxThumbnailerSide);
  const std::vector<std::string> command = ExpandThumbnailerArguments(arguments, input, uri, output, size);
  if (command.empty() || !RunThumbnailerProgram(command, folder.Path(), TimeLimitMs)) return false;

  // What the program left must be a plain file, not a link or a pipe.
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!DecodePngFile(output, kMaxThumbnailerSide, Image)) return false;
  int32_t w = 0, h = 0;
  FitSize(Image.Width, Image.Height, Width, Height, w, h);
  if (w != Image.Width || h != Image.Height) Image = ShrinkImage(Image, w, h);
  return true;
}

}  // namespace shell
