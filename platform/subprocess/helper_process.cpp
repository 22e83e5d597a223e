#include "platform/subprocess/helper_process.h"
#include "platform/subprocess/helper_session.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

extern char** environ;

namespace subprocess {

namespace {

using TClock = std::chrono::steady_clock;

// Our descriptors stay above the ones the helper gets (0 to 4), so that
// handing them over never overwrites one with another.
int Raise(int Fd) {
  if (Fd < 0 || Fd > HelperAnswerFd) return Fd;
  const int raised = fcntl(Fd, F_DUPFD_CLOEXEC, HelperAnswerFd + 1);
  close(Fd);
  return raised;
}

class TFd {
public:
  TFd() = default;
  explicit TFd(int Fd) : fd(Fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  void Reset(int Fd = -1) {
    if (fd >= 0) close(fd);
    fd = Fd;
  }
  int Get() const { return fd; }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }

private:
  int fd = -1;
};

std::string Folder(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

bool Runnable(const std::string& Path) { return !Path.empty() && access(Path.c_str(), X_OK) == 0; }

enum class TRead { Done, Ended, TimedOut };

// Reads Size bytes unless the pipe ends or the deadline passes first.
TRead ReadExact(int Fd, uint8_t* Data, size_t Size, TClock::time_point Deadline) {
  size_t got = 0;
  while (got < Size) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(Deadline - TClock::now());
    if (left.count() <= 0) return TRead::TimedOut;
    pollfd p{Fd, POLLIN, 0};
    const int ready = poll(&p, 1, int(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return TRead::Ended;
    if (ready == 0) continue;
    const ssize_t n = read(Fd, Data + got, Size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TRead::Ended;
    got += size_t(n);
  }
  return TRead::Done;
}

// Reads messages up to the reply, then drops whatever follows it up to the
// pipe's end; Done when the reply came whole.
TRead ReadReply(const THelperRequest& Request, int ReadFd, int AnswerFd, TClock::time_point& Deadline,
                std::vector<uint8_t>& Reply) {
  std::vector<uint8_t> bytes;
  for (;;) {
    THelperMessage header;
    TRead r = ReadExact(ReadFd, reinterpret_cast<uint8_t*>(&header), sizeof header, Deadline);
    if (r != TRead::Done) return r;
    if (header.Size > MaxMessageBytes) return TRead::Ended;
    bytes.resize(header.Size);
    r = ReadExact(ReadFd, bytes.data(), bytes.size(), Deadline);
    if (r != TRead::Done) return r;
    if (header.Kind == 0) {
      Reply = std::move(bytes);
      break;
    }
    if (!Request.OnNote) continue;
    const TClock::time_point before = TClock::now();
    int answer = -1;
    try {
      answer = Request.OnNote(header.Kind, bytes);
    } catch (...) {
      answer = -1;
    }
    Deadline += TClock::now() - before;
    if (answer >= 0 && AnswerFd >= 0) {
      const uint8_t byte = uint8_t(answer);
      // A helper gone already is found out by the reply's absence.
      while (send(AnswerFd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
      }
    }
  }
  for (;;) {
    uint8_t rest[1];
    const TRead r = ReadExact(ReadFd, rest, sizeof rest, Deadline);
    if (r != TRead::Done) return r == TRead::Ended ? TRead::Done : r;
  }
}

// Starts Program with Arguments and the descriptors Actions sets up (the
// actions are destroyed here). The helper starts with the default signal
// handling and mask whatever the caller set. Returns posix_spawn's answer.
int SpawnHelper(const std::string& Program, const std::vector<std::string>& Arguments,
                posix_spawn_file_actions_t& Actions, pid_t& Pid) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(Program.c_str()));
  for (const std::string& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Pid = -1;
  const int spawned = posix_spawn(&Pid, Program.c_str(), &Actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<TSealedFile> TSealedFile::Create(const uint8_t* Data, size_t Size, const char* Name,
                                                 std::string& Error) {
  TFd fd(Raise(memfd_create(Name, MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (fd.Get() < 0 || Size == 0 || !WriteAll(fd.Get(), Data, Size) ||
      fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    Error = "cannot hand the file to the decoder";
    return nullptr;
  }
  // Sealed against writing and shrinking: the mapping shows the bytes the
  // helpers read, and none of its pages can go.
  void* map = mmap(nullptr, Size, PROT_READ, MAP_SHARED, fd.Get(), 0);
  if (map == MAP_FAILED) {
    Error = "cannot hand the file to the decoder";
    return nullptr;
  }
  return std::shared_ptr<TSealedFile>(new TSealedFile(fd.Release(), static_cast<const uint8_t*>(map), Size));
}

TSealedFile::~TSealedFile() {
  if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
  if (fd >= 0) close(fd);
}

bool TOutputFile::Create(const char* Name, uint64_t Size) {
  if (fd >= 0) close(fd);
  fd = Raise(memfd_create(Name, MFD_CLOEXEC));
  if (fd >= 0 && Size > 0 && (Size > uint64_t(INT64_MAX) || ftruncate(fd, off_t(Size)) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd >= 0;
}

TOutputFile::~TOutputFile() {
  if (fd >= 0) close(fd);
}

int64_t TOutputFile::Size() const {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

void TMappedBytes::Reset() {
  if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
  data = nullptr;
  size = 0;
}

bool TMappedBytes::Map(const TOutputFile& Output, size_t Size) {
  Reset();
  // Checked before the mapping is read: pages past the file's end would
  // fault.
  const int64_t have = Output.Size();
  if (Size == 0 || have < 0 || uint64_t(have) < Size) return false;
  // Populated at once: the caller reads it all, and one fault a page
  // costs more than the copy.
  void* map = mmap(nullptr, Size, PROT_READ, MAP_SHARED | MAP_POPULATE, Output.Fd(), 0);
  if (map == MAP_FAILED) return false;
  data = static_cast<const uint8_t*>(map);
  size = Size;
  return true;
}

std::string FindHelper(const char* FileName, const void* Anchor, const char* BuiltPath) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string place = Folder(std::string(self, size_t(n))) + FileName;
    if (Runnable(place)) return place;
  }
  Dl_info info{};
  if (Anchor != nullptr && dladdr(Anchor, &info) != 0 && info.dli_fname != nullptr) {
    const std::string place = Folder(info.dli_fname) + FileName;
    if (Runnable(place)) return place;
  }
  if (BuiltPath != nullptr && Runnable(BuiltPath)) return BuiltPath;
  return {};
}

bool HelperMemoryLimitApplies() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

TRunOutcome RunHelper(const THelperRequest& Request, std::vector<uint8_t>& Reply) {
  if (Request.Program.empty()) return TRunOutcome::NotAvailable;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return TRunOutcome::CannotStart;
  TFd readEnd(Raise(ends[0])), writeEnd(Raise(ends[1]));
  if (readEnd.Get() < 0 || writeEnd.Get() < 0) return TRunOutcome::CannotStart;
  // The answers go through a socket: sending to a helper that is gone
  // fails instead of raising SIGPIPE.
  TFd answerOurs, answerTheirs;
  if (Request.OnNote) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return TRunOutcome::CannotStart;
    answerOurs.Reset(Raise(pair[0]));
    answerTheirs.Reset(Raise(pair[1]));
    if (answerOurs.Get() < 0 || answerTheirs.Get() < 0) return TRunOutcome::CannotStart;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened anew, not shared: each helper reads it from its
  // start whatever the others do.
  const std::string input = "/proc/self/fd/" + std::to_string(Request.InputFd);
  if (Request.InputFd >= 0)
    posix_spawn_file_actions_addopen(&actions, HelperInputFd, input.c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, HelperInputFd, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), HelperReplyFd);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int last = HelperReplyFd + 1;  // 2
  if (Request.OutputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, Request.OutputFd, HelperOutputFd);
    last = HelperOutputFd;
  }
  if (answerTheirs.Get() >= 0) {
    if (Request.OutputFd < 0) posix_spawn_file_actions_addopen(&actions, HelperOutputFd, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, answerTheirs.Get(), HelperAnswerFd);
    last = HelperAnswerFd;
  }
  // Nothing else of ours: other threads' descriptors stay with them.
  posix_spawn_file_actions_addclosefrom_np(&actions, last + 1);
  pid_t pid = -1;
  const int spawned = SpawnHelper(Request.Program, Request.Arguments, actions, pid);
  writeEnd.Reset();
  answerTheirs.Reset();
  if (spawned != 0) return spawned == ENOENT || spawned == EACCES ? TRunOutcome::NotAvailable : TRunOutcome::CannotStart;
  // The spawn returns once the helper runs its own program, which is still
  // being loaded: the limit holds long before any file is decoded.
  if (Request.MemoryLimitBytes > 0 && HelperMemoryLimitApplies()) {
    const rlimit limit{rlim_t(Request.MemoryLimitBytes), rlim_t(Request.MemoryLimitBytes)};
    if (prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return TRunOutcome::CannotStart;
    }
  }

  auto deadline = TClock::now() + std::chrono::milliseconds(Request.TimeLimitMs);
  std::vector<uint8_t> reply;
  const TRead got = ReadReply(Request, readEnd.Get(), answerOurs.Get(), deadline, reply);
  if (got == TRead::TimedOut) kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (got == TRead::TimedOut) return TRunOutcome::TimedOut;
  if (waited == pid && WIFSIGNALED(status)) return TRunOutcome::Crashed;
  // Where the program reaps its children itself (SIGCHLD ignored), the
  // status is gone: the whole reply then has to do.
  const bool ended = waited == pid ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : waited < 0 && errno == ECHILD;
  if (!ended || got != TRead::Done) return TRunOutcome::NoAnswer;
  Reply = std::move(reply);
  return TRunOutcome::Answered;
}

}  // namespace subprocess

// ---------------------------------------------------------------------------

namespace subprocess {

namespace {

// Reaps Pid; Status is left 0 where the program reaps its children itself.
void Reap(pid_t Pid, int& Status) {
  Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::unique_ptr<THelperSession> THelperSession::Start(const std::string& Program,
                                                      const std::vector<std::string>& Arguments,
                                                      uint64_t MemoryCeilingBytes, TRunOutcome& Outcome) {
  Outcome = TRunOutcome::CannotStart;
  if (Program.empty()) {
    Outcome = TRunOutcome::NotAvailable;
    return nullptr;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  TFd ours(Raise(pair[0])), theirs(Raise(pair[1]));
  if (ours.Get() < 0 || theirs.Get() < 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, HelperInputFd, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), HelperReplyFd);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, HelperOutputFd, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), HelperAnswerFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, HelperAnswerFd + 1);
  pid_t pid = -1;
  const int spawned = SpawnHelper(Program, Arguments, actions, pid);
  theirs.Reset();
  if (spawned != 0) {
    Outcome = spawned == ENOENT || spawned == EACCES ? TRunOutcome::NotAvailable : TRunOutcome::CannotStart;
    return nullptr;
  }
  // The hard limit too, so that nothing the helper reads can raise it; the
  // soft one is set for each request below it.
  const uint64_t ceiling = HelperMemoryLimitApplies() ? MemoryCeilingBytes : 0;
  if (ceiling > 0) {
    const rlimit limit{rlim_t(ceiling), rlim_t(ceiling)};
    if (prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
      kill(pid, SIGKILL);
      int status;
      Reap(pid, status);
      return nullptr;
    }
  }
  Outcome = TRunOutcome::Answered;
  return std::unique_ptr<THelperSession>(new THelperSession(Program, pid, ours.Release(), ceiling));
}

THelperSession::~THelperSession() {
  if (fd >= 0) close(fd);
  if (pid <= 0) return;
  // An idle helper reads the socket's end at once and leaves; one that
  // does not within a moment is stopped.
  for (int i = 0; i < 50; ++i) {
    const pid_t ended = waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return;
    const timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  int status;
  Reap(pid, status);
}

bool THelperSession::Waiting() const {
  if (fd < 0) return false;
  // A waiting helper writes nothing: anything to read, or the end, means
  // it has gone.
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 0) < 0)
    if (errno != EINTR) return false;
  return p.revents == 0;
}

bool THelperSession::SetMemoryLimit(uint64_t Bytes) {
  if (ceiling == 0 || pid <= 0) return true;
  const rlimit limit{rlim_t(std::min(Bytes, ceiling)), rlim_t(ceiling)};
  return prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

bool THelperSession::Send(const void* Data, size_t Size, TClock::time_point Deadline) {
  const auto* p = static_cast<const uint8_t*>(Data);
  while (Size > 0 && fd >= 0) {
    // A helper that stopped reading must not hold the caller past the limit.
    const ssize_t n = send(fd, p, Size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      Size -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(Deadline - TClock::now());
    if (left.count() <= 0) return false;
    pollfd w{fd, POLLOUT, 0};
    if (poll(&w, 1, int(std::min<int64_t>(left.count(), INT_MAX))) < 0 && errno != EINTR) return false;
  }
  return Size == 0;
}

THelperSession::TReceived THelperSession::Receive(THelperMessage& Header, std::vector<uint8_t>& Bytes,
                                                  TClock::time_point Deadline) {
  if (fd < 0) return TReceived::Ended;
  TRead r = ReadExact(fd, reinterpret_cast<uint8_t*>(&Header), sizeof Header, Deadline);
  if (r == TRead::Done && Header.Size > MaxMessageBytes) r = TRead::Ended;
  if (r == TRead::Done) {
    Bytes.resize(Header.Size);
    r = ReadExact(fd, Bytes.data(), Bytes.size(), Deadline);
  }
  if (r == TRead::Done) return TReceived::Message;
  return r == TRead::TimedOut ? TReceived::TimedOut : TReceived::Ended;
}

TRunOutcome THelperSession::Abandon(bool ForTime) {
  if (fd >= 0) close(fd);
  fd = -1;
  if (pid <= 0) return ForTime ? TRunOutcome::TimedOut : TRunOutcome::NoAnswer;
  // A helper whose socket ended is ending: its descriptors close before
  // its status is there, so it is given a moment to tell how it ended. One
  // still running then, or given up for its time, is killed, which is no
  // fault of its own.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < (ForTime ? 0 : 50); ++i) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended != 0 && !(ended < 0 && errno == EINTR)) break;
    const timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
  }
  const bool killed = ended == 0;
  if (killed) {
    kill(pid, SIGKILL);
    Reap(pid, status);
  }
  pid = -1;
  if (ForTime) return TRunOutcome::TimedOut;
  if (!killed && ended > 0 && WIFSIGNALED(status)) return TRunOutcome::Crashed;
  return TRunOutcome::NoAnswer;
}

}  // namespace subprocess
