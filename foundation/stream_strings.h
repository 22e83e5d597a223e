// Length-prefixed strings and string lists in streams, and Base64 text of
// streams.
//
// Stream forms are little-endian: an Int32 count, then the data. Loading
// checks every count against what is left in the stream before it
// allocates anything; a count that is negative or larger than the rest
// raises EBLException "File stream is corrupt", and so does a stream too
// short for the count itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vcl {
class TStream;
class TStringList;
}  // namespace vcl

namespace bl {

// ---- Checked items of stream forms -------------------------------------------

// Bytes left to read; a stream that cannot tell its size (a pipe) has
// nothing to vouch for a count, so it counts as empty.
int64_t StreamRemaining(vcl::TStream& Stream);
// Count bytes, or EBLException "File stream is corrupt" when the stream
// holds fewer.
void ReadStreamExact(vcl::TStream& Stream, void* Buffer, int64_t Count);
// A little-endian Int32, a byte.
int32_t ReadStreamInt32(vcl::TStream& Stream);
uint8_t ReadStreamByte(vcl::TStream& Stream);
// An Int32 count of items of ItemSize bytes each that the rest of the
// stream holds; a negative or larger count raises as above.
int32_t ReadStreamCount(vcl::TStream& Stream, int64_t ItemSize);
void WriteStreamInt32(vcl::TStream& Stream, int32_t Value);
void WriteStreamByte(vcl::TStream& Stream, uint8_t Value);

// ---- Strings in streams ------------------------------------------------------

// Int32 byte count N, then the N bytes as they are (an 8-bit string).
void SaveAnsiStringToStream(vcl::TStream& Stream, std::string_view S);
std::string LoadAnsiStringFromStream(vcl::TStream& Stream);

// Int32 count N of UTF-16 code units, then 2N bytes of UTF-16LE. Text is
// UTF-8 on this side; ill-formed UTF-16 read back becomes U+FFFD.
void SaveWideStringToStream(vcl::TStream& Stream, std::string_view S);
std::string LoadWideStringFromStream(vcl::TStream& Stream);

// Int32 item count, then each item as an 8-bit string in Windows-1252
// (characters it lacks are saved as "?"). Loading clears the list first; on
// a corrupt stream it stays empty.
void SaveStringListToStream(vcl::TStream& Stream, const vcl::TStringList& List);
void LoadStringListFromStream(vcl::TStream& Stream, vcl::TStringList& List);

// ---- Base64 ------------------------------------------------------------------------

// The standard alphabet (RFC 4648), "=" pads.
inline constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four characters for Len (1..3) bytes at Source; missing bytes count as 0
// and their characters become "=". A larger Len counts as 3; 0 or less
// writes nothing.
void Base64EncodeGroup(const void* Source, char* Dest, int32_t Len);

// Source from its position to its end as Base64 lines: a line ends with
// CR LF once it holds LineLength / 4 groups (rounded up: 76 gives the
// classic 76 characters, 0 or less a group per line); the last line ends
// with CR LF too. Empty input writes nothing.
void Base64EncodeStream(vcl::TStream& Source, vcl::TStream& Dest, int32_t LineLength);

// Decodes Source into Dest. At position 0 a data-URI prefix ending in
// "base64," within the first 60 bytes is skipped. Characters outside the
// alphabet (line breaks, blanks, anything else) are skipped; "=" ends the
// data. A last group of two or three characters without padding still
// gives its one or two bytes.
void Base64DecodeStream(vcl::TStream& Source, vcl::TStream& Dest);

}  // namespace bl
