/*
 * Checks the saving and loading of strings and string lists through streams, and a Base64 codec
 * that works from stream to stream. The string tests compare the exact stored bytes, a four-byte
 * count followed by the payload, and then load them back from position 0. Broken counts must end
 * in one fixed exception message. The Base64 tests compare the encoder with the base64 program and
 * with literals, and feed its output to the decoder for round trips. Each test builds its own
 * streams, so none depends on another.
 */
#include "foundation/stream_strings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

// Reads through Memory and Size, not Read, so the position neither matters nor moves. The explicit
// length keeps embedded zero bytes.
std::string Content(vcl::TMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Clears first so that no tail of longer old content survives, and rewinds because writing leaves
// the position at the end while the loaders start from the current one.
void Fill(vcl::TMemoryStream& s, std::string_view bytes) {
  s.Clear();
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
}

// Copies the integer as the host lays it out; on a little-endian machine 3 becomes 03 00 00 00.
std::string Le32(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// ---- Strings in streams ------------------------------------------------------

TEST(StreamStrings, AnsiStringsKeepEveryByte) {
  // The length 5 is given because a plain literal would end at the embedded zero byte.
  const std::string cases[] = {"", "abc", std::string("a\0b\xFF\x80", 5), std::string(1000, 'x')};
  for (const std::string& s : cases) {
    vcl::TMemoryStream m;
    SaveAnsiStringToStream(m, s);
    EXPECT_EQ(Content(m), Le32(static_cast<int32_t>(s.size())) + s);
    m.SetPosition(0);
    EXPECT_EQ(LoadAnsiStringFromStream(m), s);
    // The loader must consume the count and the payload and nothing beyond, or a value stored
    // after the string would be read from the wrong place.
    EXPECT_EQ(m.Position(), m.Size());
  }
}

TEST(StreamStrings, WideStringsCountUtf16Units) {
  struct Case {
    std::string text;
    std::string stored;  // after the count
    // Counts 16-bit units, neither characters nor bytes: U+1F600 is four bytes of UTF-8 and one
    // character, but two units, stored as four bytes.
    int32_t units;
  };
  const Case cases[] = {
      {"", "", 0},
      {"Ab", std::string("A\0b\0", 4), 2},
      {"\xC3\xA9", std::string("\xE9\0", 2), 1},                    // U+00E9
      {"\xE2\x82\xAC", std::string("\xAC\x20", 2), 1},              // U+20AC
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4), 2},  // U+1F600, a surrogate pair
  };
  for (const Case& c : cases) {
    vcl::TMemoryStream m;
    SaveWideStringToStream(m, c.text);
    EXPECT_EQ(Content(m), Le32(c.units) + c.stored) << c.text;
    m.SetPosition(0);
    EXPECT_EQ(LoadWideStringFromStream(m), c.text);
  }
  // A lone surrogate read from a file does not break the text.
  vcl::TMemoryStream m;
  // Two units, D800 with no low half after it and then 0041. The literal is split so that the A is
  // not taken as another hex digit of \xD8. The lone half loads as U+FFFD, which is EF BF BD in
  // UTF-8.
  Fill(m, Le32(2) + std::string("\x00\xD8" "A\0", 4));
  EXPECT_EQ(LoadWideStringFromStream(m), "\xEF\xBF\xBD" "A");
}

TEST(StreamStrings, StringListsTravelInWindows1252) {
  vcl::TStringList list;
  list.Add("caf\xC3\xA9");       // café
  list.Add("\xE2\x82\xAC 5");    // € 5
  list.Add("");
  list.Add("\xE6\x97\xA5");      // a character the code page lacks
  vcl::TMemoryStream m;
  SaveStringListToStream(m, list);
  // The item count comes first, then each item with its own byte count, taken after conversion:
  // the five UTF-8 bytes of the first item shrink to 4, and the euro sign becomes the single byte
  // 80, which makes 3. An empty item is just a zero count.
  EXPECT_EQ(Content(m), Le32(4) + Le32(4) + "caf\xE9" + Le32(3) + "\x80 5" + Le32(0) + Le32(1) + "?");

  vcl::TStringList back;
  // Shows that loading replaces the content; appending would give five items.
  back.Add("stale");
  m.SetPosition(0);
  LoadStringListFromStream(m, back);
  ASSERT_EQ(back.Count(), 4);
  EXPECT_EQ(back.Strings(0), "caf\xC3\xA9");
  EXPECT_EQ(back.Strings(1), "\xE2\x82\xAC 5");
  EXPECT_EQ(back.Strings(2), "");
  EXPECT_EQ(back.Strings(3), "?");
}

TEST(StreamStrings, CorruptCountsRaiseBeforeAllocating) {
  enum Kind { Ansi, Wide, List };
  struct Case {
    const char* what;
    Kind kind;
    std::string bytes;
  };
  // Counts are held against the bytes really left. Three list items need at least 3 * 4 = 12 bytes
  // for their own counts, but only 8 follow. 0x40000001 units doubled is 0x80000002, negative as a
  // signed 32-bit number, so a check in that width would let it pass.
  const Case cases[] = {
      {"ansi: no count", Ansi, ""},
      {"ansi: half a count", Ansi, "\x01\x00"},
      {"ansi: negative", Ansi, Le32(-1) + "abc"},
      {"ansi: one byte short", Ansi, Le32(4) + "abc"},
      {"ansi: huge", Ansi, Le32(0x7FFFFFFF) + "abc"},
      {"wide: negative", Wide, Le32(INT32_MIN) + "ab"},
      {"wide: odd bytes", Wide, Le32(2) + "abc"},
      {"wide: count in bytes, not units", Wide, Le32(4) + "a\0b\0"},
      {"wide: doubling would wrap 32 bits", Wide, Le32(0x40000001) + "ab"},
      {"list: no count", List, "\x02"},
      {"list: negative", List, Le32(-3)},
      {"list: more items than could fit", List, Le32(3) + Le32(0) + Le32(0)},
      {"list: huge", List, Le32(0x7FFFFFFF) + Le32(0)},
      {"list: item overruns", List, Le32(2) + Le32(1) + "a" + Le32(9) + "b"},
  };
  for (const Case& c : cases) {
    vcl::TMemoryStream m;
    Fill(m, c.bytes);
    vcl::TStringList list;
    // Gives the list something to lose; on an empty list the count check after the exception would
    // prove nothing.
    list.Add("stale");
    try {
      switch (c.kind) {
        case Ansi: LoadAnsiStringFromStream(m); break;
        case Wide: LoadWideStringFromStream(m); break;
        case List: LoadStringListFromStream(m, list); break;
      }
      // Reached only when the loader returned normally. The failure is recorded without leaving
      // the loop, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const EBLException& e) {
      EXPECT_EQ(e.Message(), "File stream is corrupt") << c.what;
    }
    if (c.kind == List) {
      EXPECT_EQ(list.Count(), 0) << c.what;  // cleared, no half list
    }
  }
}

TEST(StreamStrings, CountsAreCheckedFromTheCurrentPosition) {
  vcl::TMemoryStream m;
  Fill(m, "junk" + Le32(3) + "abc");
  m.SetPosition(4);
  EXPECT_EQ(LoadAnsiStringFromStream(m), "abc");
  m.SetPosition(4);
  // Of the 10 bytes, 4 are skipped and 4 hold the count, which leaves 2 for a string of 3.
  // Comparing the count with the whole size would wrongly accept it.
  m.SetSize(10);  // the last byte gone
  EXPECT_THROW(LoadAnsiStringFromStream(m), EBLException);
}

// ---- Base64 ------------------------------------------------------------------------

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  // A fixed seed gives the same bytes on each run, so a failing size can be reproduced.
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

std::string Encode(std::string_view data, int32_t lineLength) {
  vcl::TMemoryStream in, out;
  Fill(in, data);
  Base64EncodeStream(in, out, lineLength);
  return Content(out);
}

std::string Decode(std::string_view text) {
  vcl::TMemoryStream in, out;
  Fill(in, text);
  Base64DecodeStream(in, out);
  return Content(out);
}

// coreutils' encoder over the same bytes, its LF made CR LF.
std::string CoreutilsBase64(const std::vector<uint8_t>& data) {
  const char* dir = getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/b64testXXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return "mkstemp failed";
  // A short write leaves the result empty, which cannot match the encoding of non-empty data.
  const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  std::string result;
  if (written) {
    FILE* p = popen(("base64 -w 76 '" + name + "'").c_str(), "r");
    if (p != nullptr) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
      // Errors come back as text in place of the encoding, so the caller's comparison fails and
      // prints the reason.
      if (pclose(p) != 0) result = "base64 failed";
    }
  }
  unlink(name.c_str());
  std::string crlf;
  for (char c : result) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

TEST(Base64, EncodeGroup) {
  struct Case {
    const char* bytes;
    int32_t len;
    const char* chars;
  };
  const Case cases[] = {
      {"M", 1, "TQ=="}, {"Ma", 2, "TWE="}, {"Man", 3, "TWFu"}, {"\xFF\xFF\xFF", 3, "////"},
      {"\xFB\xEF", 2, "++8="}, {"\0\0\0", 3, "AAAA"}, {"Many", 7, "TWFu"},  // more than 3 counts as 3
  };
  for (const Case& c : cases) {
    // The fifth element stays the terminator: a group writes four characters and adds no zero of
    // its own, and the string comparison relies on that.
    char out[5] = "????";
    Base64EncodeGroup(c.bytes, out, c.len);
    EXPECT_STREQ(out, c.chars) << c.bytes;
  }
  char out[5] = "????";
  // A length of 0 must leave the output untouched.
  Base64EncodeGroup("M", out, 0);
  EXPECT_STREQ(out, "????");
}

TEST(Base64, EncoderMatchesCoreutils) {
  // 57 bytes fill one line exactly (57 / 3 * 4 = 76) and 114 fill two, so the sizes around them
  // test the line breaks and the padding together.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 56u, 57u, 58u, 113u, 114u, 115u, 1000u, 70001u}) {
    const std::vector<uint8_t> data = RandomBytes(n, static_cast<uint32_t>(n));
    const std::string ours = Encode(std::string_view(reinterpret_cast<const char*>(data.data()), n), 76);
    EXPECT_EQ(ours, CoreutilsBase64(data)) << n << " bytes";
  }
}

TEST(Base64, LineLengths) {
  EXPECT_EQ(Encode("abc", 76), "YWJj\r\n");
  EXPECT_EQ(Encode("ab", 76), "YWI=\r\n");
  EXPECT_EQ(Encode("", 76), "");
  const std::string nine = "123456789";
  struct Case {
    int32_t lineLength;
    const char* text;
  };
  // A line is closed after the first whole group that brings it to the limit or past it. With 6,
  // four characters are too few and eight are enough; with 0 or a negative limit the first group
  // already suffices.
  const Case cases[] = {
      {76, "MTIzNDU2Nzg5\r\n"},
      {4, "MTIz\r\nNDU2\r\nNzg5\r\n"},
      {0, "MTIz\r\nNDU2\r\nNzg5\r\n"},       // every group its own line
      {-8, "MTIz\r\nNDU2\r\nNzg5\r\n"},
      {8, "MTIzNDU2\r\nNzg5\r\n"},
      {6, "MTIzNDU2\r\nNzg5\r\n"},           // 1.5 groups: the line ends after 2
      {9, "MTIzNDU2Nzg5\r\n"},               // 2.25 groups: after 3
      {12, "MTIzNDU2Nzg5\r\n"},              // exactly full: one CR LF, not two
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(nine, c.lineLength), c.text) << c.lineLength;

  // Only what lies after the position is encoded.
  vcl::TMemoryStream in, out;
  Fill(in, "xyzabc");
  in.SetPosition(3);
  Base64EncodeStream(in, out, 76);
  EXPECT_EQ(Content(out), "YWJj\r\n");
}

TEST(Base64, DecodeRoundTripsRandomData) {
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 1000u, 100000u}) {
    const std::vector<uint8_t> data = RandomBytes(n, static_cast<uint32_t>(n) + 7);
    const std::string bytes(reinterpret_cast<const char*>(data.data()), n);
    // The last length exceeds even the 133336 characters that 100000 bytes give, so the text is
    // then a single line.
    for (int32_t lineLength : {76, 64, 0, 1000000}) {
      ASSERT_EQ(Decode(Encode(bytes, lineLength)), bytes) << n << " bytes, lines of " << lineLength;
    }
  }
}

TEST(Base64, DecodeSkipsForeignCharactersAndStopsAtPadding) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  // Each character carries 6 bits. In an unpadded tail TW gives 12 bits and so one byte, TWE gives
  // 18 bits and so two, and a lone T gives none.
  const Case cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWE=TWFu", "Ma"},                 // padding ends the data
      {"TQ==\r\nTWFu", "M"},
      {"T W\tF\r\nu", "Man"},             // blanks and line breaks
      {"T*W!F\x01u\xFF-_", "Man"},         // anything outside the alphabet
      {"TWFuTW", "ManM"},                 // an unpadded tail keeps its whole bytes
      {"TWFuTWE", "ManMa"},
      {"TWFuT", "Man"},                   // a single character holds no whole byte
      {"=TWFu", ""},
      {"T=WFu", ""},
      {"", ""},
      {"\r\n\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, DecodeSkipsADataUriPrefix) {
  // The letters of the prefix belong to the Base64 alphabet too, so without the skip they would be
  // decoded as data.
  EXPECT_EQ(Decode("data:text/plain;base64,TWFu"), "Man");
  EXPECT_EQ(Decode("data:image/png;charset=utf-8;base64,\r\nTWFu\r\nTWFu"), "ManMan");
  // Beyond the first 60 bytes the prefix is taken as data, letters and all.
  const std::string far = std::string(60, ' ') + "base64,TWFu";
  EXPECT_NE(Decode(far), "Man");
  // Not at the start of the stream: no search.
  vcl::TMemoryStream in, out;
  Fill(in, "xxxxbase64,TWFu");
  in.SetPosition(4);
  Base64DecodeStream(in, out);
  EXPECT_NE(Content(out), "Man");
  // No prefix: decoding starts at the beginning, not at the 60-byte limit.
  const std::string long_text = Encode(std::string(300, 'q'), 76);
  // 300 bytes make 400 characters, well over the 60 that are searched, so a decoder that did not
  // go back after the search would lose the start.
  EXPECT_EQ(Decode(long_text), std::string(300, 'q'));
}

}  // namespace
