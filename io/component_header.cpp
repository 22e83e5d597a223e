/*
 * Reads and writes the 12-byte header in front of embedded image data. Writing takes two calls,
 * because the length is known only afterwards: BeginComponentHeader reserves the space, the caller
 * writes the data, and EndComponentHeader fills in the header from the returned start.
 */
#include "io/component_header.h"

#include <cstring>

#include "foundation/probe_io.h"

namespace bl {

bool ReadComponentHeader(vcl::TStream& Stream, TBLComponentHeader& Header, bool CheckLength) {
  Header = TBLComponentHeader();
  uint8_t bytes[ComponentHeaderSize];
  if (!ReadExact(Stream, bytes, ComponentHeaderSize)) return false;
  Header.Raw.assign(reinterpret_cast<const char*>(bytes), 4);
  // Takes up to five bytes, so "JFIF" followed by a non-zero byte gives five characters and
  // doesn't equal the plain magic.
  for (int i = 0; i <= 4 && bytes[i] != 0; ++i) Header.Magic += static_cast<char>(bytes[i]);
  Header.Length = GetLE32(bytes + 8);
  Header.DataStart = Stream.Position();
  Header.LengthFits = static_cast<int64_t>(Header.Length) <= Stream.Size() - Header.DataStart;
  return Header.LengthFits || !CheckLength;
}

int64_t BeginComponentHeader(vcl::TStream& Stream) {
  const int64_t start = Stream.Position();
  const uint8_t zeros[ComponentHeaderSize] = {};
  Stream.WriteBuffer(zeros, ComponentHeaderSize);
  return start;
}

void EndComponentHeader(vcl::TStream& Stream, int64_t HeaderStart, const char* Magic) {
  const int64_t end = Stream.Position();
  const int64_t length = end - HeaderStart - ComponentHeaderSize;
  uint8_t bytes[ComponentHeaderSize] = {};
  std::memcpy(bytes, Magic, 4);
  // A length that is negative or beyond 32 bits is stored as 0.
  const uint32_t n = length > 0 && length <= INT64_C(0xFFFFFFFF) ? static_cast<uint32_t>(length) : 0;
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(n >> (8 * i));
  Stream.SetPosition(HeaderStart);
  Stream.WriteBuffer(bytes, ComponentHeaderSize);
  Stream.SetPosition(end);
}

}  // namespace bl
