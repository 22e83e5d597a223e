// Fax codes for 1-bit rows: one-dimensional (modified Huffman) and
// two-dimensional Group 3 coding and Group 4 coding, row by row on
// caller-owned buffers. The only state of its own is the pair of run-length
// decode trees, built once by InitCCITTDecodeTrees.
//
// Pixel conventions differ by direction: decoded rows have a set bit for
// white; encoder input rows have a set bit for black. Pixel x is bit x of
// the row counted from the most significant bit of byte 0. FillOrder 1 reads
// and writes each byte's most significant bit first, 2 its least
// significant bit first. Bits past the end of coded data read as zero.
#pragma once

#include <cstdint>
#include <vector>

namespace vcl {
class TStream;
}

namespace bl {

// Builds and frees the two decode trees (white and black runs). The
// decoders build them on first use when nothing has yet.
void InitCCITTDecodeTrees();
void FreeCCITTDecodeTrees();

// Decoders. Row receives ceil(Width / 8) bytes. Data ending early leaves
// the rest of the row white, as does any undecodable tail; no call reads
// outside Data[0, Len) or writes outside the row. Returned positions never
// pass Len * 8.

// One row of one-dimensional code from bit StartBit; returns the bit
// position after the row. An EOL where the row starts is skipped; an EOL
// later ends the row (the rest painted black when a black run was under
// way).
int64_t CCITTDecodeRow1D(uint8_t* Row, const uint8_t* Data, int64_t Len, int32_t Width, int64_t StartBit,
                         int32_t FillOrder);
// One row from bit 0, for rows that start on a byte: the bytes used.
int64_t CCITTDecodeRowMH(uint8_t* Row, const uint8_t* Data, int64_t Len, int32_t Width, int32_t FillOrder);
// One row of two-dimensional code against RefRow (decoder convention, the
// caller fills it with ones before the first row of a strip); the row is
// copied into RefRow at the end. An EOL at StartBit is followed by a tag
// bit: 1 codes the row one-dimensionally. EOLFill: a run of twelve or more
// zeros is fill before an EOL.
int64_t CCITTDecodeRow2D(uint8_t* Row, const uint8_t* Data, int64_t Len, int32_t Width, uint8_t* RefRow,
                         int64_t StartBit, int32_t FillOrder, bool EOLFill);

// Encoders. Row holds ceil(Width / 8) bytes (set bit black); a null Row
// finishes a stream. PendingByte/PendingBits carry the last incomplete byte
// between calls (0 and 0 at the start), in output bit order. RefRow is the
// encoder's reference row, empty at the start; the encoder sizes it and the
// finishing call empties it. A short stream write sets Aborting and the
// encoder goes on.

// One row of one-dimensional code, after an EOL when WithEOL. Finishing
// (null Row, Width 0) writes one more EOL when WithEOL, then the pending
// byte with its unused bits zero, and clears the pending state.
void CCITTEncodeRow1D(const uint8_t* Row, int32_t Width, vcl::TStream& Stream, uint8_t& PendingByte,
                      int32_t& PendingBits, bool& Aborting, int32_t FillOrder, bool WithEOL);
// One byte-aligned row without EOL (TIFF compression 2).
void CCITTEncodeRowMH(const uint8_t* Row, int32_t Width, vcl::TStream& Stream, bool& Aborting, int32_t FillOrder);
// Group 3 two-dimensional: each row starts with EOL and a tag bit; the first
// row is one-dimensional (tag 1), every later one two-dimensional against
// the row before (tag 0). Finishing writes one EOL; its bits after the last
// whole byte stay pending and are not written.
void CCITTEncodeG3Row2D(const uint8_t* Row, int32_t Width, vcl::TStream& Stream, uint8_t& PendingByte,
                        int32_t& PendingBits, std::vector<uint8_t>& RefRow, bool& Aborting, int32_t FillOrder);
// Group 4: every row two-dimensional against the row before, the first
// against an all-white row. Finishing writes two EOLs, pads with zero bits to
// a byte and clears the pending state.
void CCITTEncodeG4Row(const uint8_t* Row, int32_t Width, vcl::TStream& Stream, uint8_t& PendingByte,
                      int32_t& PendingBits, std::vector<uint8_t>& RefRow, bool& Aborting, int32_t FillOrder);

}  // namespace bl
