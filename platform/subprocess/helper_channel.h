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
#include <cstring>

#include "platform/subprocess/helper_process.h"

namespace subprocess {

// The file on descriptor 0, mapped, with at least one zero byte after it
// (as a caller's buffer has), so that a parser scanning for the end of a
// number stops there at the latest; false when there is none.
inline bool MapHelperInput(const uint8_t*& Data, size_t& Size) {
  struct stat st {};
  const long page = sysconf(_SC_PAGESIZE);
  if (fstat(HelperInputFd, &st) != 0 || st.st_size <= 0 || page <= 0) return false;
  const size_t size = size_t(st.st_size);
  // Zero pages past the file's last one; the rest of that page reads as
  // zeros too.
  const size_t span = (size / size_t(page) + 1) * size_t(page);
  void* area = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return false;
  if (mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, HelperInputFd, 0) == MAP_FAILED)
    return false;
  Data = static_cast<const uint8_t*>(area);
  Size = size;
  return true;
}

// One message to the caller (Kind 0: the reply, the last one). A short
// one goes in one write, so that the caller wakes once for it.
inline bool SendHelperMessage(uint32_t Kind, const void* Data, size_t Size) {
  THelperMessage header;
  header.Kind = Kind;
  header.Size = uint32_t(Size);
  if (Size > MaxMessageBytes) return false;
  uint8_t whole[2048];
  if (Size <= sizeof whole - sizeof header) {
    std::memcpy(whole, &header, sizeof header);
    if (Size > 0) std::memcpy(whole + sizeof header, Data, Size);
    return WriteAll(HelperReplyFd, whole, sizeof header + Size);
  }
  return WriteAll(HelperReplyFd, &header, sizeof header) && WriteAll(HelperReplyFd, Data, Size);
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

// Size bytes from the caller (a serving helper's requests and the bytes
// it asked for); false when the caller has gone.
inline bool ReadHelperBytes(void* Data, size_t Size) {
  auto* p = static_cast<uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t n = read(HelperAnswerFd, p, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Size -= size_t(n);
  }
  return true;
}

}  // namespace subprocess
