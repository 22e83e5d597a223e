#include "platform/shell/thumbnailers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// A TryExec program is there when it names an executable file, directly or
// through $PATH.
bool ProgramExists(const std::string& Program) {
  if (Program.empty()) return false;
  if (Program.find('/') != std::string::npos) return IsExecutableFile(Program);
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr && path[0] != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    if (IsExecutableFile(dir + "/" + Program)) return true;
    start = end + 1;
  }
  return false;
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

class TSpawnSetup {
public:
  TSpawnSetup() {
    fActionsOk = ::posix_spawn_file_actions_init(&fActions) == 0;
    fAttrOk = ::posix_spawnattr_init(&fAttr) == 0;
  }
  ~TSpawnSetup() {
    if (fActionsOk) ::posix_spawn_file_actions_destroy(&fActions);
    if (fAttrOk) ::posix_spawnattr_destroy(&fAttr);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;

  bool Prepare(const std::string& Folder) {
    if (!fActionsOk || !fAttrOk) return false;
    // Nothing to read, nothing shown; the working folder is the private
    // one, so stray files the program writes go away with it.
    if (::posix_spawn_file_actions_addopen(&fActions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(&fActions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(&fActions, 1, 2) != 0 ||
        ::posix_spawn_file_actions_addchdir_np(&fActions, Folder.c_str()) != 0)
      return false;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The program gets none of our other open files.
    if (::posix_spawn_file_actions_addclosefrom_np(&fActions, 3) != 0) return false;
#endif
    // A group of its own, so that whatever it starts can be stopped with
    // it; signals as a freshly started program expects them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    return ::posix_spawnattr_setflags(&fAttr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF) == 0 &&
           ::posix_spawnattr_setpgroup(&fAttr, 0) == 0 && ::posix_spawnattr_setsigmask(&fAttr, &none) == 0 &&
           ::posix_spawnattr_setsigdefault(&fAttr, &all) == 0;
  }

  const posix_spawn_file_actions_t* Actions() const { return &fActions; }
  const posix_spawnattr_t* Attributes() const { return &fAttr; }

private:
  posix_spawn_file_actions_t fActions{};
  posix_spawnattr_t fAttr{};
  bool fActionsOk = false;
  bool fAttrOk = false;
};

void SleepMs(int32_t Ms) {
  timespec t{Ms / 1000, static_cast<long>(Ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Waits for the child to end without reaping it, so that its process
// group id stays its own until the group has been killed. False when the
// time ran out (or the child is no longer ours to wait for).
bool WaitForExit(pid_t Child, int32_t TimeLimitMs, bool& Gone) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(TimeLimitMs, 0));
  int32_t pause = 1;
  Gone = false;
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(Child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == Child) return true;
    } else if (errno != EINTR) {
      // Reaped behind our back (SIGCHLD ignored): nothing left to wait for.
      Gone = true;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    SleepMs(static_cast<int32_t>(std::min<long long>(pause, left)));
    pause = std::min(pause * 2, 20);
  }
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

bool SplitExecLine(const std::string& Exec, std::vector<std::string>& Arguments) {
  Arguments.clear();
  const std::string text = UnescapeValue(Exec);
  std::string current;
  bool inArgument = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArgument) Arguments.push_back(current);
      current.clear();
      inArgument = false;
      ++i;
    } else if (c == '"') {
      inArgument = true;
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
        return false;
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      inArgument = true;
      current += text[i + 1];
      i += 2;
    } else {
      inArgument = true;
      current += c;
      ++i;
    }
  }
  if (inArgument) Arguments.push_back(current);
  if (Arguments.empty() || Arguments[0].empty()) {
    Arguments.clear();
    return false;
  }
  return true;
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
  TSpawnSetup setup;
  if (!setup.Prepare(Folder)) return false;
  std::vector<char*> argv;
  argv.reserve(Arguments.size() + 1);
  for (const std::string& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[0], setup.Actions(), setup.Attributes(), argv.data(), environ) != 0) return false;

  bool gone = false;
  const bool ended = WaitForExit(child, TimeLimitMs, gone);
  if (gone) return false;
  // The group goes: the program itself when it ran out of time, and
  // whatever it left running in any case. The unreaped child keeps the
  // group's id from being given to anyone else meanwhile.
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool LoadThumbnailerThumbnail(const std::string& FileName, int32_t Width, int32_t Height, TShellImage& Image,
                              int32_t TimeLimitMs) {
  Image = TShellImage();
  // Only regular files: a pipe or device would keep the program waiting.
  if (FileName.empty() || !IsRegularFile(FileName)) return false;
  TThumbnailer entry;
  if (!FindThumbnailer(MimeTypeOfFile(FileName), entry)) return false;
  std::vector<std::string> arguments;
  if (!SplitExecLine(entry.Exec, arguments)) return false;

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
