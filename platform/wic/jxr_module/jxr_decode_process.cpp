#include "platform/wic/jxr_module/jxr_decode_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wic/jxr_module/jxr_container.h"
#include "platform/wic/jxr_module/jxr_helper_protocol.h"

extern char** environ;

namespace jxrmodule {

namespace {

// Our descriptors stay above the ones the helper gets (0 to 3), so that
// handing them over never overwrites one with another.
int Raise(int Fd) {
  if (Fd < 0 || Fd > HelperOutputFd) return Fd;
  const int raised = fcntl(Fd, F_DUPFD_CLOEXEC, HelperOutputFd + 1);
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

bool WriteAll(int Fd, const uint8_t* Data, size_t Size) {
  while (Size > 0) {
    const ssize_t n = write(Fd, Data, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Size -= size_t(n);
  }
  return true;
}

std::string Folder(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

bool Runnable(const std::string& Path) { return !Path.empty() && access(Path.c_str(), X_OK) == 0; }

std::string FindHelper() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string place = Folder(std::string(self, size_t(n))) + HelperFileName;
    if (Runnable(place)) return place;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FindHelper), &info) != 0 && info.dli_fname != nullptr) {
    const std::string place = Folder(info.dli_fname) + HelperFileName;
    if (Runnable(place)) return place;
  }
#ifdef BL_JXR_DECODE_HELPER
  if (Runnable(BL_JXR_DECODE_HELPER)) return BL_JXR_DECODE_HELPER;
#endif
  return {};
}

// Time a helper may take: generous for an honest file of the size (jxrlib
// decodes tens of megapixels a second), short enough that a decoder caught
// in a loop does not hold the caller for long.
int TimeLimitMs(uint64_t Pixels) { return int(5000 + std::min<uint64_t>(Pixels / 4000, 180000)); }

// Reads up to Size bytes until the pipe's end or the deadline. The bytes
// read, or -1 when the deadline passed first.
ssize_t ReadUntil(int Fd, uint8_t* Data, size_t Size, std::chrono::steady_clock::time_point Deadline) {
  size_t got = 0;
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{Fd, POLLIN, 0};
    const int ready = poll(&p, 1, int(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ssize_t(got);
    if (ready == 0) continue;
    uint8_t scratch[256];
    uint8_t* into = got < Size ? Data + got : scratch;
    const size_t room = got < Size ? Size - got : sizeof scratch;
    const ssize_t n = read(Fd, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ssize_t(std::min(got, Size));
    got += size_t(n);
  }
}

// Runs the helper with Arguments; true when it answered a whole reply and
// ended normally (status 0). Reply is then the helper's answer, which may
// still be a refusal (Ok 0).
bool RunHelper(const std::vector<std::string>& Arguments, int InputFd, int OutputFd, int TimeLimit,
               THelperReply& Reply, std::string& Error) {
  const std::string& helper = HelperPath();
  if (helper.empty()) {
    Error = "the HD Photo decode helper is not available";
    return false;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    Error = "cannot start the HD Photo decode helper";
    return false;
  }
  TFd readEnd(Raise(ends[0])), writeEnd(Raise(ends[1]));
  if (readEnd.Get() < 0 || writeEnd.Get() < 0) {
    Error = "cannot start the HD Photo decode helper";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, InputFd, HelperInputFd);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), HelperReplyFd);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (OutputFd >= 0) posix_spawn_file_actions_adddup2(&actions, OutputFd, HelperOutputFd);
  // Nothing else of ours: other threads' descriptors stay with them.
  posix_spawn_file_actions_addclosefrom_np(&actions, OutputFd >= 0 ? HelperOutputFd + 1 : HelperOutputFd);
  // The helper starts with the default signal handling and mask whatever
  // the caller set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(helper.c_str()));
  for (const std::string& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  writeEnd.Reset();
  if (spawned != 0) {
    Error = "cannot start the HD Photo decode helper";
    return false;
  }
  // The reply, then the pipe's end when the helper exits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeLimit);
  THelperReply reply;
  reply.Magic = 0;  // a reply only when the helper wrote one
  const ssize_t got = ReadUntil(readEnd.Get(), reinterpret_cast<uint8_t*>(&reply), sizeof reply, deadline);
  if (got < 0) kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (got < 0) {
    Error = "the HD Photo decoder took too long";
    return false;
  }
  // Where the program reaps its children itself (SIGCHLD ignored), the
  // status is gone: the whole reply then has to do.
  const bool ended = waited == pid ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : waited < 0 && errno == ECHILD;
  if (!ended || size_t(got) != sizeof reply || reply.Magic != HelperReplyMagic) {
    Error = waited == pid && WIFSIGNALED(status) ? "the HD Photo decoder failed on damaged data"
                                                 : "the HD Photo decoder ended without an answer";
    return false;
  }
  reply.Error[sizeof reply.Error - 1] = '\0';
  Reply = reply;
  return true;
}

// The reply's picture, checked as anything read from outside.
bool ReplyInfo(const THelperReply& Reply, TPictureInfo& Info, std::string& Error) {
  if (Reply.Ok != 1) {
    Error = Reply.Error[0] != '\0' ? Reply.Error : "not a readable HD Photo file";
    return false;
  }
  TPictureInfo info;
  info.Width = Reply.Width;
  info.Height = Reply.Height;
  info.Layout = wic::TPixelLayout(Reply.Layout);
  info.SourceBits = Reply.SourceBits;
  info.DpiX = Reply.DpiX;
  info.DpiY = Reply.DpiY;
  const uint64_t bytes = DecodeBufferBytes(info);
  if (Reply.Layout > uint32_t(wic::TPixelLayout::CMYK32) || bytes == 0 || bytes > MaxBufferBytes ||
      uint64_t{info.Width} * info.Height > MaxPixels || !(info.DpiX >= 0) || !(info.DpiY >= 0)) {
    Error = "the HD Photo decoder answered nonsense";
    return false;
  }
  Info = info;
  return true;
}

}  // namespace

const std::string& HelperPath() {
  static const std::string path = FindHelper();
  return path;
}

std::shared_ptr<TDecodeInput> TDecodeInput::Create(const uint8_t* Data, size_t Size, std::string& Error) {
  TFd fd(Raise(memfd_create("hd-photo-file", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (fd.Get() < 0 || Size == 0 || !WriteAll(fd.Get(), Data, Size) ||
      fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    Error = "cannot hand the file to the HD Photo decoder";
    return nullptr;
  }
  // Sealed against writing: the mapping shows the bytes the helpers read.
  void* map = mmap(nullptr, Size, PROT_READ, MAP_SHARED, fd.Get(), 0);
  if (map == MAP_FAILED) {
    Error = "cannot hand the file to the HD Photo decoder";
    return nullptr;
  }
  return std::shared_ptr<TDecodeInput>(new TDecodeInput(fd.Release(), static_cast<const uint8_t*>(map), Size));
}

TDecodeInput::~TDecodeInput() {
  if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
  if (fd >= 0) close(fd);
}

void TDecodedRows::Reset() {
  if (fd >= 0) close(fd);
  fd = -1;
  size = stride = releasedBytes = 0;
  firstKept = 0;
}

void TDecodedRows::Adopt(int Fd, size_t Size, size_t Stride) {
  Reset();
  fd = Fd;
  size = Size;
  stride = Stride;
}

bool TDecodedRows::ReadRow(uint32_t Y, uint8_t* Dest, size_t Count) const {
  if (fd < 0 || Y < firstKept || Count > stride) return false;
  const uint64_t at = uint64_t{Y} * stride;
  if (at > size || Count > size - at) return false;
  size_t got = 0;
  while (got < Count) {
    const ssize_t n = pread(fd, Dest + got, Count - got, off_t(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

void TDecodedRows::Release(uint32_t End) {
  if (fd < 0 || stride == 0) return;
  static const size_t page = size_t(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
  const uint64_t end = std::min<uint64_t>(uint64_t{End} * stride, size) / page * page;
  // A megabyte at a time: the rows' pages go back without a call per row.
  if (end <= releasedBytes || (end - releasedBytes < (uint64_t{1} << 20) && end < size / page * page)) return;
  // Pages given back read as zeros: every row with a byte in them counts
  // as gone, whatever the call answers.
  (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(releasedBytes), off_t(end - releasedBytes));
  releasedBytes = size_t(end);
  firstKept = uint32_t(std::min<uint64_t>((end + stride - 1) / stride, 0xFFFFFFFFu));
}

bool RemoteReadInfo(const TDecodeInput& Input, TPictureInfo& Info, std::string& Error) {
  THelperReply reply;
  return RunHelper({"info"}, Input.Fd(), -1, TimeLimitMs(0), reply, Error) && ReplyInfo(reply, Info, Error);
}

bool RemoteDecode(const TDecodeInput& Input, const TPictureInfo& Info, uint32_t Scale, uint32_t Width, uint32_t Height,
                  TDecodedRows& Rows, std::string& Error) {
  Rows.Reset();
  const uint64_t bytes = DecodeBufferBytes(Info);
  if (bytes == 0 || bytes > MaxBufferBytes) {
    Error = "picture too large";
    return false;
  }
  // Pages of the memory file come into being as the helper writes them;
  // rows it never reaches read as zeros, but a failed decode is dropped
  // whole anyway.
  TFd output(Raise(memfd_create("hd-photo-rows", MFD_CLOEXEC)));
  if (output.Get() < 0 || ftruncate(output.Get(), off_t(bytes)) != 0) {
    Error = "out of memory";
    return false;
  }
  THelperReply reply;
  TPictureInfo answered;
  if (!RunHelper({"decode", std::to_string(Scale), std::to_string(Width), std::to_string(Height)}, Input.Fd(),
                 output.Get(), TimeLimitMs(uint64_t{Info.Width} * Info.Height), reply, Error) ||
      !ReplyInfo(reply, answered, Error))
    return false;
  if (answered.Width != Info.Width || answered.Height != Info.Height || answered.Layout != Info.Layout ||
      answered.SourceBits != Info.SourceBits) {
    Error = "the HD Photo decoder answered nonsense";
    return false;
  }
  // The helper cannot have grown or shrunk it unseen: the size is checked
  // before the mapping is read.
  struct stat st {};
  if (fstat(output.Get(), &st) != 0 || uint64_t(st.st_size) != bytes) {
    Error = "the HD Photo decoder answered nonsense";
    return false;
  }
  Rows.Adopt(output.Release(), size_t(bytes), size_t(DecodeRowBytes(Info)));
  return true;
}

}  // namespace jxrmodule
