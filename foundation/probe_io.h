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

// One rule for every reader: a small file may not make a load allocate
// gigabytes of memory or of temporary file. A header only claims a size; the
// bitmap it asks for may take at most max(Unbacked, MaxExpansion x the bytes
// left in the stream). MaxExpansion is the most an honest file of the format
// grows from its bytes to the bitmap's (an uncompressed layout: its bitmap
// bytes per stored byte; a compressed one: what its codec really reaches on
// real content, such as a flat screenshot), and Unbacked the size a short
// file may claim without backing (64 MiB by default; formats of small
// pictures pass less). Past 1 GiB a picture needs at least one stored byte
// per 256 bitmap bytes whatever the format: a few megabytes cannot claim
// gigabytes. A file that truly backs a large image of real content still
// loads.
inline constexpr int64_t kUnbackedImageBytes = int64_t{64} << 20;

// The bytes of picture Left stored bytes back under that rule.
inline int64_t BackedBytes(int64_t Left, int64_t MaxExpansion, int64_t Unbacked = kUnbackedImageBytes) {
  Left = std::max<int64_t>(Left, 0);
  MaxExpansion = std::max<int64_t>(MaxExpansion, 1);
  constexpr int64_t kLargeImageBytes = int64_t{1} << 30;
  constexpr int64_t kLargeImageExpansion = 256;
  auto times = [](int64_t n, int64_t k) { return n > INT64_MAX / k ? INT64_MAX : n * k; };
  int64_t backed = times(Left, MaxExpansion);
  if (backed > kLargeImageBytes) backed = std::max(kLargeImageBytes, std::min(backed, times(Left, kLargeImageExpansion)));
  return std::max(Unbacked, backed);
}

inline bool ImageSizeBacked(int32_t Width, int32_t Height, TBLPixelFormat Format, int64_t Left, int64_t MaxExpansion,
                            int64_t Unbacked = kUnbackedImageBytes) {
  if (Width <= 0 || Height <= 0) return true;
  const int64_t bitsPerPixel = std::max<int32_t>(1, PixelFormatBitCount(Format));
  // Bytes of the bitmap, rows counted whole (a 1-bit row of 2 pixels still
  // takes its padded bytes); computed so that nothing overflows.
  const int64_t rowBytes = (static_cast<int64_t>(Width) * bitsPerPixel + 31) / 32 * 4;
  return Height <= BackedBytes(Left, MaxExpansion, Unbacked) / rowBytes;
}

// The same rule for the canvas a vector picture (metafile, SVG) is drawn
// on when its size comes from the file. Such files rightly describe large
// canvases in few bytes, so the floor is generous: 128 MiB of 32-bit pixels
// (an A3 page at 300 dpi, or 5,790 pixels square) whatever the file. Past
// it, real drawings bring content: a screenshot of two windows with text
// drawn on 8000 x 8000 takes 22 KB of SVG (11,400 canvas bytes per byte),
// and 4 KB back that canvas here. A document of one rectangle that claims
// 10000 x 10000 is refused.
inline constexpr int64_t kUnbackedCanvasBytes = int64_t{128} << 20;
inline constexpr int64_t kCanvasExpansion = 65536;

inline bool CanvasSizeBacked(int32_t Width, int32_t Height, int64_t DocumentBytes) {
  return ImageSizeBacked(Width, Height, bl32RGB, DocumentBytes, kCanvasExpansion, kUnbackedCanvasBytes);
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
