// Small helpers the content probes, readers and writers share: a guard that
// puts the stream back where it was, bounded reads, little- and big-endian
// decoding of what was read and little-endian encoding of what is written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>

#include "foundation/bit_helpers.h"
#include "foundation/progress.h"
#include "platform/rtl/streams.h"

namespace bl {

// Restores the position on every path; a stream that refuses the seek is
// left as it is (nothing may escape a destructor).
class TStreamPositionGuard {
public:
  explicit TStreamPositionGuard(vcl::TStream& Stream) : fStream(Stream), fPosition(Stream.Position()) {}
  ~TStreamPositionGuard() {
    try {
      fStream.SetPosition(fPosition);
    } catch (...) {
    }
  }
  TStreamPositionGuard(const TStreamPositionGuard&) = delete;
  TStreamPositionGuard& operator=(const TStreamPositionGuard&) = delete;
  int64_t Start() const { return fPosition; }

private:
  vcl::TStream& fStream;
  int64_t fPosition;
};

// Reads exactly Count bytes; False (and no exception) when fewer came.
inline bool ReadExact(vcl::TStream& Stream, void* Buffer, int64_t Count) {
  return Stream.Read(Buffer, Count) == Count;
}

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t GetLE64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLE32(p)) | (static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}
inline uint64_t GetBE64(const uint8_t* p) {
  return (static_cast<uint64_t>(GetBE32(p)) << 32) | static_cast<uint64_t>(GetBE32(p + 4));
}

inline void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  PutLE16(p, v);
  PutLE16(p + 2, v >> 16);
}

// Whether a header's picture of Width x Height in Format may be allocated
// with Left bytes of data behind it: at most 64 MiB of pixels, or
// MaxExpansion times what is left, so a few header bytes cannot claim
// gigabytes.
inline bool ImageSizeBacked(int32_t Width, int32_t Height, TBLPixelFormat Format, int64_t Left, int64_t MaxExpansion) {
  constexpr int64_t kUnbackedImageBytes = int64_t{64} << 20;
  const int64_t pixels = static_cast<int64_t>(Width) * Height;  // below 2^62
  const int64_t bytesPerPixel = std::max<int32_t>(1, PixelFormatBitCount(Format) / 8);
  Left = std::max<int64_t>(Left, 0);
  const int64_t backed = Left > INT64_MAX / MaxExpansion ? INT64_MAX : MaxExpansion * Left;
  return pixels <= std::max(kUnbackedImageBytes, backed) / bytesPerPixel;
}

// A reader or writer that meets bad input or fails reports it through the
// progress record's flag.
inline void SetAborting(TProgressRec& Progress) {
  if (Progress.Aborting != nullptr) *Progress.Aborting = true;
}

// What a reader, writer or counter of a format that this build cannot
// handle yet does: it reports failure through the flag, never success.
inline void ReportNotAvailable(TProgressRec& Progress) { SetAborting(Progress); }

}  // namespace bl
