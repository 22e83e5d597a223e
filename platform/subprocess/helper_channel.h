// The helper program's side of helper_process.h: the file it was given,
// its messages to the caller, the caller's answers. Header-only, so that a
// helper program needs nothing else of the tree.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/subprocess/helper_process.h"

namespace subprocess {

// The file on descriptor 0, mapped; false when there is none.
inline bool MapHelperInput(const uint8_t*& Data, size_t& Size) {
  struct stat st {};
  if (fstat(HelperInputFd, &st) != 0 || st.st_size <= 0) return false;
  void* in = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, HelperInputFd, 0);
  if (in == MAP_FAILED) return false;
  Data = static_cast<const uint8_t*>(in);
  Size = size_t(st.st_size);
  return true;
}

inline bool WriteHelperBytes(const void* Data, size_t Size) {
  const auto* p = static_cast<const uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t n = write(HelperReplyFd, p, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Size -= size_t(n);
  }
  return true;
}

// One message to the caller (Kind 0: the reply, the last one).
inline bool SendHelperMessage(uint32_t Kind, const void* Data, size_t Size) {
  THelperMessage header;
  header.Kind = Kind;
  header.Size = uint32_t(Size);
  return Size <= MaxMessageBytes && WriteHelperBytes(&header, sizeof header) && WriteHelperBytes(Data, Size);
}

// Ends the helper with Reply sent; _exit, since nothing is left to tidy and
// a codec library's leftovers are not worth a leak report.
template <class TReply>
[[noreturn]] void EndWithReply(const TReply& Reply) {
  _exit(SendHelperMessage(0, &Reply, sizeof Reply) ? 0 : 3);
}

// The caller's answer to the last note; -1 when it has gone.
inline int ReadHelperAnswer() {
  uint8_t byte = 0;
  for (;;) {
    const ssize_t n = read(HelperAnswerFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? byte : -1;
  }
}

}  // namespace subprocess
