// A helper program that serves many requests (helper_process.h runs one
// for a single request). Kept apart from helper_process.h, whose users
// include it after codec headers that define macros the C++ library's time
// headers trip over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/subprocess/helper_process.h"

namespace subprocess {

// A helper that serves one request after another, for work so small that
// starting a program for each would cost more than the work (telling what
// a file is, from its header). Its descriptors 1 and 4 are one end of a
// socket pair: requests and answers to its notes come in on 4, messages
// (as THelperMessage) go out on 1; 0, 2 and 3 are /dev/null. It ends when
// the socket closes, so that it never outlives its caller. A session is
// used by one thread at a time; a helper that faulted, hung or answered
// nonsense is ended (Abandon) and never used again.
class THelperSession {
public:
  using TClock = std::chrono::steady_clock;

  // Null, with Outcome NotAvailable or CannotStart, when it cannot start.
  // MemoryCeilingBytes (0: the caller's own limit) bounds every later
  // SetMemoryLimit: the helper cannot raise it again.
  static std::unique_ptr<THelperSession> Start(const std::string& Program, const std::vector<std::string>& Arguments,
                                               uint64_t MemoryCeilingBytes, TRunOutcome& Outcome);
  // Closes the socket, so the helper ends; reaps it, killed if it is slow.
  ~THelperSession();
  THelperSession(const THelperSession&) = delete;
  THelperSession& operator=(const THelperSession&) = delete;

  const std::string& Program() const { return program; }
  // Whether a helper waiting for its next request is still there: one
  // that died meanwhile (killed from outside) has closed its socket.
  bool Waiting() const;
  // The address space for what follows (at most the ceiling); False when
  // it cannot be set. Nothing in sanitizer builds.
  bool SetMemoryLimit(uint64_t Bytes);
  // Size bytes to the helper by Deadline; False when it took them not.
  bool Send(const void* Data, size_t Size, TClock::time_point Deadline);
  // The next message. TimedOut and Ended leave the session unusable.
  enum class TReceived { Message, Ended, TimedOut };
  TReceived Receive(THelperMessage& Header, std::vector<uint8_t>& Bytes, TClock::time_point Deadline);
  // Ends the helper now and tells how it ended: TimedOut when it was given
  // up for its time, else Crashed (a signal) or NoAnswer.
  TRunOutcome Abandon(bool ForTime);

private:
  THelperSession(std::string Program, pid_t Pid, int Fd, uint64_t Ceiling)
      : program(std::move(Program)), pid(Pid), fd(Fd), ceiling(Ceiling) {}
  std::string program;
  pid_t pid;
  int fd;
  uint64_t ceiling;
};

}  // namespace subprocess
