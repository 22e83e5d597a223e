#include "params/stream_byte_order.h"

#include <bit>

#include "foundation/bit_helpers.h"
#include "foundation/progress.h"
#include "platform/rtl/streams.h"

namespace bl {

// A value stored big-endian is the reverse of its bytes on this host.
static_assert(std::endian::native == std::endian::little, "the stream helpers assume a little-endian host");

uint16_t StreamReadWord(vcl::TStream& Stream, bool BigEndian) {
  uint16_t v = 0;
  Stream.Read(&v, sizeof v);
  return static_cast<uint16_t>(SwapWordIf(v, BigEndian));
}

uint32_t StreamReadDWord(vcl::TStream& Stream, bool BigEndian) {
  uint32_t v = 0;
  Stream.Read(&v, sizeof v);
  return SwapDWordIf(v, BigEndian);
}

uint64_t StreamReadQWord(vcl::TStream& Stream, bool BigEndian) {
  uint64_t v = 0;
  Stream.Read(&v, sizeof v);
  return static_cast<uint64_t>(SwapInt64If(static_cast<int64_t>(v), BigEndian));
}

int64_t StreamAlignWord(vcl::TStream& Stream) {
  int64_t pos = Stream.Position();
  // -1 is a stream that cannot tell, not an odd position.
  if (pos > 0 && (pos & 1) != 0) {
    const uint8_t zero = 0;
    Stream.WriteBuffer(&zero, 1);
    ++pos;
  }
  return pos;
}

void StreamWriteLine(vcl::TStream& Stream, std::string_view Text) { WriteAnsiLine(Stream, Text); }

}  // namespace bl
