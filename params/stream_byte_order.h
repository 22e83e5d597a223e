// Stream helpers of the format readers and writers: integers in either byte
// order, word alignment and text lines.
#pragma once

#include <cstdint>
#include <string_view>

namespace vcl {
class TStream;
}

namespace bl {

// Read 2, 4 or 8 bytes at the stream's position, swapped when BigEndian is
// set. Bytes past the end of the stream count as zeros; the stream's own
// report (OverPosition of a buffered stream) tells the reader it ran short.
uint16_t StreamReadWord(vcl::TStream& Stream, bool BigEndian);
uint32_t StreamReadDWord(vcl::TStream& Stream, bool BigEndian);
uint64_t StreamReadQWord(vcl::TStream& Stream, bool BigEndian);

// Writes one zero byte when the position is odd; returns the new position.
// Raises EWriteError when the byte cannot be written.
int64_t StreamAlignWord(vcl::TStream& Stream);

// The text's bytes, then CR LF.
void StreamWriteLine(vcl::TStream& Stream, std::string_view Text);

}  // namespace bl
