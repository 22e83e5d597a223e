// The word-at-a-time ASCII85 and RunLength encoders against plain
// byte-by-byte encoders of the same formats: every output byte must agree,
// on random data, on data made of runs around the 128-byte limits, and on
// every length up to 300.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/text_helpers.h"

namespace {

// RunLengthDecode's format, one byte at a time: a run of 2..128 equal
// bytes is (257 - length, byte); otherwise a literal runs until the input
// ends, until 128 bytes, or up to and including the first byte of an equal
// pair; 128 ends the data.
std::vector<uint8_t> ReferenceRunLength(const uint8_t* Source, int32_t Count) {
  std::vector<uint8_t> out;
  int32_t pos = 0;
  while (pos < Count) {
    int32_t run = 1;
    while (run < 128 && pos + run < Count && Source[pos + run] == Source[pos]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(Source[pos]);
      pos += run;
      continue;
    }
    int32_t length = 1;
    while (length < 128 && pos + length < Count && Source[pos + length - 1] != Source[pos + length]) ++length;
    out.push_back(static_cast<uint8_t>(length - 1));
    out.insert(out.end(), Source + pos, Source + pos + length);
    pos += length;
  }
  out.push_back(128);
  return out;
}

// ASCII85 as written for PostScript: "z" for four zero bytes, n + 1 digits
// for a last group of n, CR LF once a line passes 74 characters, "~>" CR LF
// at the end. Characters counts the encoded characters alone.
std::string ReferenceASCII85(const uint8_t* Source, int32_t Count, int32_t& Characters) {
  std::string out;
  int32_t line = 0;
  Characters = 0;
  for (int32_t pos = 0; pos < Count; pos += 4) {
    const int32_t n = Count - pos < 4 ? Count - pos : 4;
    uint64_t value = 0;
    for (int32_t i = 0; i < 4; ++i) value = value * 256 + (i < n ? Source[pos + i] : 0);
    std::string group;
    if (n == 4 && value == 0) {
      group = "z";
    } else {
      char digits[5];
      for (int i = 4; i >= 0; --i, value /= 85) digits[i] = static_cast<char>('!' + value % 85);
      group.assign(digits, static_cast<size_t>(n + 1));
    }
    out += group;
    line += static_cast<int32_t>(group.size());
    Characters += static_cast<int32_t>(group.size());
    if (line > 74) {
      out += "\r\n";
      line = 0;
    }
  }
  return out + "~>\r\n";
}

// Inputs that reach every branch of the encoders: random bytes over
// alphabets of 1, 2, 3 and 256 values (pairs, short runs, long literals),
// runs whose lengths sit around 127, 128, 129 and 256 separated by single
// bytes or by literals of the same lengths, zero words for the "z" groups.
std::vector<std::vector<uint8_t>> Inputs() {
  std::mt19937 random(20261214);
  std::vector<std::vector<uint8_t>> inputs;
  for (int alphabet : {1, 2, 3, 256}) {
    for (int length : {1000, 5003}) {
      std::vector<uint8_t> bytes(static_cast<size_t>(length));
      for (auto& b : bytes) b = static_cast<uint8_t>(random() % static_cast<unsigned>(alphabet));
      inputs.push_back(bytes);
    }
  }
  for (int around : {126, 127, 128, 129, 130, 255, 256, 257}) {
    std::vector<uint8_t> runs, literals;
    uint8_t value = 0;
    for (int i = 0; i < 6; ++i) {
      runs.insert(runs.end(), static_cast<size_t>(around), value);
      runs.push_back(static_cast<uint8_t>(value + 1));
      value = static_cast<uint8_t>(value + 2);
    }
    // A literal of exactly `around` bytes between runs of two and three.
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < around; ++k) literals.push_back(static_cast<uint8_t>(k * 7 + 1));
      literals.insert(literals.end(), static_cast<size_t>(2 + i % 2), 0);
    }
    inputs.push_back(runs);
    inputs.push_back(literals);
  }
  // Runs of random lengths 1..300 with random values: every alignment of
  // run starts and ends against the words compared.
  std::vector<uint8_t> mixed;
  while (mixed.size() < 60000) {
    const size_t run = 1 + random() % 300;
    mixed.insert(mixed.end(), random() % 4 == 0 ? run % 9 : run, static_cast<uint8_t>(random() % 3 == 0 ? 0 : random()));
  }
  inputs.push_back(mixed);
  return inputs;
}

// Each input whole, and its first 0..300 bytes at every offset modulo 8
// (a fresh copy per case, so that a read past the end is a read past the
// buffer, and bytes after Count that would lengthen a run must be ignored).
template <typename Check>
void ForEachCase(Check check) {
  for (const auto& input : Inputs()) {
    check(input.data(), static_cast<int32_t>(input.size()));
    for (int32_t length = 0; length <= 300 && length <= static_cast<int32_t>(input.size()); ++length) {
      const size_t offset = static_cast<size_t>(length) % 8;
      if (offset + static_cast<size_t>(length) > input.size()) continue;
      std::vector<uint8_t> copy(input.begin() + static_cast<std::ptrdiff_t>(offset),
                                input.begin() + static_cast<std::ptrdiff_t>(offset) + length);
      check(copy.data(), length);
      check(input.data() + offset, length);
    }
  }
}

TEST(FastEncoders, RunLengthMatchesTheReferenceByteForByte) {
  ForEachCase([](const uint8_t* source, int32_t count) {
    const std::vector<uint8_t> expected = ReferenceRunLength(source, count);
    const size_t room = static_cast<size_t>(bl::RunLengthEncodedMaxSize(count));
    ASSERT_LE(expected.size(), room) << count;
    // Bytes after the promised room must stay untouched.
    std::vector<uint8_t> buffer(room + 16, 0xA5);
    const int32_t n = bl::RunLengthEncode(source, count, buffer.data());
    ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), expected) << "length " << count;
    for (size_t i = room; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "length " << count;
  });
}

TEST(FastEncoders, ASCII85MatchesTheReferenceByteForByte) {
  // The RunLength output of the inputs too: it is what the PostScript
  // writer feeds this encoder.
  auto check = [](const uint8_t* source, int32_t count) {
    int32_t characters = 0;
    const std::string expected = ReferenceASCII85(source, count, characters);
    const size_t room = static_cast<size_t>(bl::ASCII85EncodedMaxSize(count));
    ASSERT_LE(expected.size(), room) << count;
    std::string buffer(room + 16, '#');
    const uint8_t* src = source;
    char* dest = buffer.data();
    int32_t written = 7;
    const int32_t total = bl::ASCII85Encode(src, count, dest, written);
    ASSERT_EQ(buffer.substr(0, static_cast<size_t>(total)), expected) << "length " << count;
    EXPECT_EQ(src, source + count);
    EXPECT_EQ(dest, buffer.data() + total);
    EXPECT_EQ(written, 7 + characters);
    EXPECT_EQ(buffer.substr(room), std::string(16, '#'));
  };
  ForEachCase(check);
  ForEachCase([&](const uint8_t* source, int32_t count) {
    const std::vector<uint8_t> coded = bl::RunLengthEncode(source, count);
    check(coded.data(), static_cast<int32_t>(coded.size()));
  });
}

}  // namespace
