// Running a decoder in a helper program of its own. Some codec libraries
// can fault on damaged data, and no check of ours in front of a decoder
// that large covers every fault; a module that cannot trust its library
// with a file hands the file to a helper program instead. A helper that
// faults, hangs past its time or answers nonsense makes the request fail;
// nothing it wrote is used then.
//
// How caller and helper talk (helper_channel.h is the helper's side):
//   descriptor 0  the file's bytes, a sealed memory file the helper maps;
//   descriptor 1  messages from the helper: a THelperMessage header and its
//                 bytes; kind 0 is the reply and comes last, other kinds
//                 are notes the caller may answer;
//   descriptor 2  /dev/null;
//   descriptor 3  (when given) a memory file the helper writes its result
//                 into;
//   descriptor 4  (when asked for) the caller's answers to notes, one
//                 byte each.
// The helper ends with status 0 after its reply. Anything else (a signal,
// a short reply, another status, no reply in time) is a failed request.
//
// Everything here is safe to call from several threads at once.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace subprocess {

constexpr int HelperInputFd = 0;
constexpr int HelperReplyFd = 1;
constexpr int HelperOutputFd = 3;
constexpr int HelperAnswerFd = 4;

struct THelperMessage {
  uint32_t Kind = 0;  // 0: the reply
  uint32_t Size = 0;  // bytes that follow
};

// A message longer than this is nonsense.
constexpr uint32_t MaxMessageBytes = 1u << 20;

// Size bytes of Data written to Fd whole, through interruptions and short
// writes; false when the descriptor takes no more.
inline bool WriteAll(int Fd, const void* Data, size_t Size) {
  const auto* p = static_cast<const uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t n = write(Fd, p, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Size -= size_t(n);
  }
  return true;
}

// Bytes in a sealed memory file that helpers map (descriptor 0). The
// caller reads them from there too (a read-only mapping of the same pages),
// so that nobody else need keep a copy of the file.
class TSealedFile {
public:
  // Null, with Error set, when the memory file cannot be made.
  static std::shared_ptr<TSealedFile> Create(const uint8_t* Data, size_t Size, const char* Name, std::string& Error);
  ~TSealedFile();
  TSealedFile(const TSealedFile&) = delete;
  TSealedFile& operator=(const TSealedFile&) = delete;
  int Fd() const { return fd; }
  const uint8_t* Data() const { return data; }
  size_t Size() const { return size; }

private:
  TSealedFile(int Fd, const uint8_t* Data, size_t Size) : fd(Fd), data(Data), size(Size) {}
  int fd;
  const uint8_t* data;
  size_t size;
};

// A memory file a helper writes its result into (descriptor 3); the caller
// sizes it, or leaves it empty for the helper to size.
class TOutputFile {
public:
  // False when the memory file cannot be made or sized.
  bool Create(const char* Name, uint64_t Size);
  ~TOutputFile();
  int Fd() const { return fd; }
  // Its size now; -1 when that cannot be told.
  int64_t Size() const;
  // The descriptor, now the caller's to close.
  int Release() {
    const int kept = fd;
    fd = -1;
    return kept;
  }

private:
  int fd = -1;
};

// A helper's result mapped read-only; unmapped when reset or gone.
class TMappedBytes {
public:
  TMappedBytes() = default;
  ~TMappedBytes() { Reset(); }
  TMappedBytes(const TMappedBytes&) = delete;
  TMappedBytes& operator=(const TMappedBytes&) = delete;
  void Reset();
  bool Empty() const { return data == nullptr; }
  const uint8_t* Data() const { return data; }
  size_t Size() const { return size; }
  // Maps the first Size bytes of Output, which a helper that has ended
  // wrote and nobody can change any more; False when they are not there.
  bool Map(const TOutputFile& Output, size_t Size);

private:
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Where the helper program FileName is, empty when it is nowhere to be
// found: next to the running program, else next to the module holding
// Anchor (any address in it), else at BuiltPath (where the build put it;
// may be null).
std::string FindHelper(const char* FileName, const void* Anchor, const char* BuiltPath);

enum class TRunOutcome : uint8_t {
  Answered,      // a whole reply and status 0
  NotAvailable,  // no helper program
  CannotStart,   // no descriptors or process to be had
  TimedOut,      // killed at the time limit
  Crashed,       // ended by a signal
  NoAnswer,      // ended without a whole reply, or with another status
};

struct THelperRequest {
  std::string Program;  // as FindHelper answered
  std::vector<std::string> Arguments;
  int InputFd = -1;   // becomes descriptor 0
  int OutputFd = -1;  // becomes descriptor 3 when given
  int TimeLimitMs = 5000;  // time spent in OnNote not counted
  // The helper's address space in bytes (0: the caller's own limit): a
  // codec library that believes a file's sizes fails its allocation there
  // instead of taking the machine's memory. Set as the helper starts,
  // before it has read a note's answer. Not set in sanitizer builds, whose
  // shadow memory needs terabytes of address space.
  uint64_t MemoryLimitBytes = 0;
  // Notes before the reply. Given, descriptor 4 carries the answer byte
  // it returns; -1 sends none.
  std::function<int(uint32_t Kind, const std::vector<uint8_t>& Bytes)> OnNote;
};

// Whether MemoryLimitBytes is applied in this build.
bool HelperMemoryLimitApplies();

// Runs the helper to its end. Reply is the reply's bytes when Answered.
TRunOutcome RunHelper(const THelperRequest& Request, std::vector<uint8_t>& Reply);

}  // namespace subprocess
