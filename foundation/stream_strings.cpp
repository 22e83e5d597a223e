/*
 * Reads and writes counted strings and string lists in binary streams, and converts streams to and
 * from Base64. A saved string is a four-byte count followed by its data; a list is an item count
 * followed by its items in the ANSI string form. The loaders take their counts through
 * ReadStreamCount, which compares them with the bytes left before memory is sized from them. No
 * type tag is stored, so values must be loaded in the order and form in which they were saved. The
 * Base64 routines work chunk by chunk and carry unfinished lines or groups over to the next chunk.
 */
#include "foundation/stream_strings.h"

#include <algorithm>
#include <array>
#include <vector>

#include "foundation/defs.h"
#include "foundation/progress.h"
#include "foundation/text_helpers.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

[[noreturn]] void RaiseCorrupt() { throw EBLException(ErrorCodeToMessage(7, 999)); }

void WriteCount(vcl::TStream& Stream, int64_t Count) {
  const int32_t count = Int64ToInt32Checked(Count);
  Stream.WriteBuffer(&count, 4);
}

// Reads until Count bytes are in or the stream has no more; streams may
// hand out less than asked before their end.
int64_t ReadFull(vcl::TStream& Stream, uint8_t* Buffer, int64_t Count) {
  int64_t done = 0;
  while (done < Count) {
    const int64_t got = Stream.Read(Buffer + done, Count - done);
    // A zero or negative result ends the loop, so the caller sees a short total rather than an
    // endless retry.
    if (got <= 0) break;
    done += got;
  }
  return done;
}

}  // namespace

// ---- Checked items of stream forms -------------------------------------------

int64_t StreamRemaining(vcl::TStream& Stream) {
  const int64_t size = Stream.Size();
  const int64_t position = Stream.Position();
  if (size < 0 || position < 0 || position >= size) return 0;
  return size - position;
}

void ReadStreamExact(vcl::TStream& Stream, void* Buffer, int64_t Count) {
  if (ReadFull(Stream, static_cast<uint8_t*>(Buffer), Count) != Count) RaiseCorrupt();
}

int32_t ReadStreamInt32(vcl::TStream& Stream) {
  uint8_t b[4];
  ReadStreamExact(Stream, b, 4);
  // Low byte first: 2C 01 00 00 gives 300. The bytes are widened to unsigned so that shifting the
  // top one cannot run into a sign bit.
  return static_cast<int32_t>(uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) |
                              (uint32_t{b[3]} << 24));
}

uint8_t ReadStreamByte(vcl::TStream& Stream) {
  uint8_t b = 0;
  ReadStreamExact(Stream, &b, 1);
  return b;
}

int32_t ReadStreamCount(vcl::TStream& Stream, int64_t ItemSize) {
  const int32_t count = ReadStreamInt32(Stream);
  // ItemSize is 64-bit, so the product cannot wrap: a count of 2000000000 with two-byte items is
  // compared as 4000000000. Checking here keeps a damaged count from causing a huge allocation in
  // the caller.
  if (count < 0 || count * ItemSize > StreamRemaining(Stream)) RaiseCorrupt();
  return count;
}

void WriteStreamInt32(vcl::TStream& Stream, int32_t Value) {
  const auto v = static_cast<uint32_t>(Value);
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  Stream.WriteBuffer(b, 4);
}

void WriteStreamByte(vcl::TStream& Stream, uint8_t Value) { Stream.WriteBuffer(&Value, 1); }

// ---- Strings in streams ------------------------------------------------------

void SaveAnsiStringToStream(vcl::TStream& Stream, std::string_view S) {
  WriteCount(Stream, static_cast<int64_t>(S.size()));
  Stream.WriteBuffer(S.data(), static_cast<int64_t>(S.size()));
}

std::string LoadAnsiStringFromStream(vcl::TStream& Stream) {
  const int32_t count = ReadStreamCount(Stream, 1);
  std::string s(static_cast<size_t>(count), '\0');
  Stream.ReadBuffer(s.data(), count);
  return s;
}

void SaveWideStringToStream(vcl::TStream& Stream, std::string_view S) {
  const std::vector<uint8_t> bytes = vcl::Utf8ToUtf16LEBytes(S);
  // The count is in UTF-16 units, two bytes each, which is why the loader passes an item size of
  // 2.
  WriteCount(Stream, static_cast<int64_t>(bytes.size() / 2));
  Stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string LoadWideStringFromStream(vcl::TStream& Stream) {
  const int32_t count = ReadStreamCount(Stream, 2);
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * 2);
  Stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return vcl::Utf16LEBytesToUtf8(bytes.data(), bytes.size());
}

void SaveStringListToStream(vcl::TStream& Stream, const vcl::TStringList& List) {
  WriteCount(Stream, List.Count());
  for (int i = 0; i < List.Count(); ++i) SaveAnsiStringToStream(Stream, vcl::Utf8ToAnsi(List.Strings(i)));
}

void LoadStringListFromStream(vcl::TStream& Stream, vcl::TStringList& List) {
  // Emptied before the first read, so a failed load leaves an empty list, not the previous items.
  List.Clear();
  // Every item takes at least its own four-byte count.
  const int32_t count = ReadStreamCount(Stream, 4);
  std::vector<std::string> items;
  for (int32_t i = 0; i < count; ++i) items.push_back(vcl::AnsiToUtf8(LoadAnsiStringFromStream(Stream)));
  // Added only once all are read, so a corrupt stream leaves no half list.
  for (const std::string& item : items) List.Add(item);
}

// ---- Base64 ------------------------------------------------------------------------

void Base64EncodeGroup(const void* Source, char* Dest, int32_t Len) {
  if (Len <= 0) return;
  const auto* in = static_cast<const uint8_t*>(Source);
  const uint8_t b0 = in[0];
  const uint8_t b1 = Len > 1 ? in[1] : 0;
  const uint8_t b2 = Len > 2 ? in[2] : 0;
  // Bytes 4D 61 with Len 2 give indices 19, 22 and 4, then "=" for the missing third byte.
  Dest[0] = Base64Alphabet[b0 >> 2];
  Dest[1] = Base64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
  Dest[2] = Len < 2 ? '=' : Base64Alphabet[((b1 & 15) << 2) | (b2 >> 6)];
  Dest[3] = Len < 3 ? '=' : Base64Alphabet[b2 & 63];
}

void Base64EncodeStream(vcl::TStream& Source, vcl::TStream& Dest, int32_t LineLength) {
  // A fractional quotient rounds the line up to whole groups: 76 gives 19 groups, while 78 gives
  // 19.5 and so 20 groups, or 80 characters. Zero or less ends the line after every group.
  const double groupsPerLine = LineLength / 4.0;
  constexpr int64_t kChunk = 3 * 16384;  // whole groups, so only the last one is short
  std::vector<uint8_t> in(kChunk);
  std::string out;
  int64_t groupsInLine = 0;
  auto flush = [&] {
    Dest.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    out.clear();
  };
  for (;;) {
    // A plain Read could stop in mid-group, which would put padding in the middle of the output.
    const int64_t got = ReadFull(Source, in.data(), kChunk);
    for (int64_t i = 0; i < got; i += 3) {
      char group[4];
      Base64EncodeGroup(in.data() + i, group, static_cast<int32_t>(std::min<int64_t>(3, got - i)));
      out.append(group, 4);
      if (++groupsInLine >= groupsPerLine) {
        // The pending text must go out first, because WriteAnsiLine writes to Dest directly.
        flush();
        WriteAnsiLine(Dest, "");
        groupsInLine = 0;
      } else if (out.size() >= 65536) {
        flush();  // a very long line goes out in parts
      }
    }
    // A source that is an exact multiple of the chunk takes one more pass, which reads 0 bytes and
    // ends here.
    if (got < kChunk) break;
  }
  if (groupsInLine > 0) {
    flush();
    WriteAnsiLine(Dest, "");
  }
}

void Base64DecodeStream(vcl::TStream& Source, vcl::TStream& Dest) {
  std::array<uint8_t, 256> value;
  // 255 marks characters outside the alphabet; real values stop at 63.
  value.fill(255);
  for (size_t i = 0; i < Base64Alphabet.size(); ++i) value[static_cast<uint8_t>(Base64Alphabet[i])] = static_cast<uint8_t>(i);

  // A data URI ("data:image/png;base64,...") carries its data after the comma.
  if (Source.Position() == 0 && StreamFindBytes(Source, "base64,", 60) < 0) Source.SetPosition(0);

  std::vector<uint8_t> in(65536);
  std::vector<uint8_t> out;
  uint32_t bits = 0;  // the values of the group so far, 6 bits each
  int k = 0;          // characters in the group so far
  bool padded = false;
  for (;;) {
    // Short reads do no harm here, since bits and k keep a partial group between passes.
    const int64_t got = Source.Read(in.data(), static_cast<int64_t>(in.size()));
    if (got <= 0) break;
    for (int64_t i = 0; i < got && !padded; ++i) {
      const uint8_t c = in[static_cast<size_t>(i)];
      if (c == '=') {
        padded = true;
        break;
      }
      const uint8_t v = value[c];
      // Line breaks and other foreign characters are skipped without disturbing the group.
      if (v == 255) continue;
      bits = (bits << 6) | v;
      if (++k == 4) {
        out.push_back(static_cast<uint8_t>(bits >> 16));
        out.push_back(static_cast<uint8_t>(bits >> 8));
        out.push_back(static_cast<uint8_t>(bits));
        bits = 0;
        k = 0;
      }
    }
    // Bytes decoded before the "=" are still in out; the final write below delivers them.
    if (padded) break;
    Dest.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    out.clear();
  }
  // The last group, cut short by "=" or by the end of the data.
  if (k == 2) {
    // Two characters hold 12 bits, of which the upper 8 are data: values 19 and 16 give 4D0 hex,
    // hence 4D. A single leftover character has only 6 bits and yields nothing.
    out.push_back(static_cast<uint8_t>(bits >> 4));
  } else if (k == 3) {
    // Three characters hold 18 bits: two bytes and 2 spare low bits.
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  Dest.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

}  // namespace bl
