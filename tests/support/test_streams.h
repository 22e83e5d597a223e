// Streams that tests hand to readers and writers to see what they do with
// them: a memory stream that fills up like a full disk, and a file stream
// that counts the bytes read through it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/rtl/streams.h"

namespace testsupport {

// A memory stream that takes nothing past Limit bytes, as a full disk
// does: a write is cut there.
class TLimitedStream : public vcl::TMemoryStream {
public:
  explicit TLimitedStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t n = std::clamp<int64_t>(fLimit - Position(), 0, Count);
    return n > 0 ? vcl::TMemoryStream::Write(Buffer, n) : 0;
  }

private:
  int64_t fLimit;
};

// A stream over a file that counts the bytes read through it.
class TReadCounter : public vcl::TFileStream {
public:
  explicit TReadCounter(const std::string& Name) : vcl::TFileStream(Name, vcl::fmOpenRead) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = vcl::TFileStream::Read(Buffer, Count);
    if (n > 0) bytes += n;
    return n;
  }
  int64_t bytes = 0;
};

}  // namespace testsupport
