// Text encodings at the library's boundary. Text inside is UTF-8 in
// std::string; formats that store UTF-16 or the Windows-1252 "ANSI" code
// page convert here. Ill-formed input never fails: each maximal ill-formed
// piece becomes U+FFFD (one per piece, as Unicode recommends), and nothing
// is read beyond the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vcl {

std::u16string Utf8ToUtf16(std::string_view S);
// An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view S);

// UTF-16 as files store it, little- or big-endian bytes without a byte-order
// mark. An odd byte count leaves the last byte out; a byte-order mark in the
// input is kept as U+FEFF, and U+0000 as a NUL character.
std::string Utf16LEBytesToUtf8(const uint8_t* Bytes, size_t ByteCount);
std::string Utf16BEBytesToUtf8(const uint8_t* Bytes, size_t ByteCount);
std::vector<uint8_t> Utf8ToUtf16LEBytes(std::string_view S);
std::vector<uint8_t> Utf8ToUtf16BEBytes(std::string_view S);

// Windows-1252 bytes to UTF-8. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+0081 etc., as the
// system's own table maps them.
std::string AnsiToUtf8(std::string_view S);
// UTF-8 to Windows-1252; each character the code page lacks, and each
// ill-formed piece, becomes "?".
std::string Utf8ToAnsi(std::string_view S);

// Reads one character at Pos and moves past it. Ill-formed input gives
// U+FFFD and false; a byte that cannot continue the sequence is not used,
// so it starts the next character (the maximal-subpart rule).
bool NextUtf8(std::string_view Text, size_t& Pos, char32_t& CodePoint);
// Appends one code point (below U+110000) as UTF-8.
void AppendUtf8(std::string& Out, char32_t CodePoint);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view S);

}  // namespace vcl
