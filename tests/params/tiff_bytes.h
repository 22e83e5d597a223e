// Helpers of the directory and maker-note tests: TIFF-structured bytes in
// either byte order, and a memory stream over them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/rtl/streams.h"

namespace tifftest {

// Appends and patches integers in the chosen byte order.
class ByteWriter {
public:
  explicit ByteWriter(bool Little) : little(Little) {}

  size_t Size() const { return bytes.size(); }
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint64_t v) { Put(v, 2); }
  void U32(uint64_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void Pad(size_t n) { bytes.insert(bytes.end(), n, 0); }
  // The At calls overwrite bytes in place and never grow the buffer, so the field must already
  // exist, usually as zeros from Pad.
  void At32(size_t Pos, uint64_t v) { PutAt(Pos, v, 4); }
  void At16(size_t Pos, uint64_t v) { PutAt(Pos, v, 2); }
  void At64(size_t Pos, uint64_t v) { PutAt(Pos, v, 8); }
  // Classic header with the first-directory offset.
  void ClassicHeader(uint32_t FirstIFD) {
    U8(little ? 'I' : 'M');
    U8(little ? 'I' : 'M');
    U16(42);
    U32(FirstIFD);
  }
  void BigHeader(uint64_t FirstIFD) {
    U8(little ? 'I' : 'M');
    U8(little ? 'I' : 'M');
    U16(43);
    // BigTIFF states its offset size, 8, then a zero word, which makes the header 16 bytes long
    // instead of 8.
    U16(8);
    U16(0);
    U64(FirstIFD);
  }

  bool little;
  std::vector<uint8_t> bytes;

private:
  void Put(uint64_t v, int n) {
    const size_t at = bytes.size();
    bytes.resize(at + static_cast<size_t>(n));
    PutAt(at, v, n);
  }
  void PutAt(size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      // The shift picks the byte for place i: U16(0x1234) stores 34 12 when little (shifts 0, 8)
      // and 12 34 when big (shifts 8, 0). Bits above n bytes are dropped.
      const int shift = little ? 8 * i : 8 * (n - 1 - i);
      bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
    }
  }
};

inline std::unique_ptr<vcl::TMemoryStream> StreamOf(const std::vector<uint8_t>& Bytes) {
  auto s = std::make_unique<vcl::TMemoryStream>();
  if (!Bytes.empty()) s->WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  // Writing leaves the position at the end, so rewind for the reader.
  s->SetPosition(0);
  return s;
}

// Copies the whole stream from its memory block, whatever the current position, and leaves that
// position alone.
inline std::vector<uint8_t> BytesOf(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(p, p + S.Size());
}

}  // namespace tifftest
