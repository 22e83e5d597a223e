#include "formats/raster/gif_lzw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;

constexpr uint8_t kFill = 0xEE;  // stands for "not written by the decoder"

// A stream holding Data after Start filler bytes, positioned at Data.
std::unique_ptr<vcl::TMemoryStream> StreamOf(const Bytes& Data, int Start = 3) {
  auto s = std::make_unique<vcl::TMemoryStream>();
  const Bytes filler(static_cast<size_t>(Start), 'x');
  s->Write(filler.data(), Start);
  if (!Data.empty()) s->Write(Data.data(), static_cast<int64_t>(Data.size()));
  s->SetPosition(Start);
  return s;
}

Bytes Contents(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return Bytes(p, p + S.Size());
}

// Packs (code, width) pairs least significant bit first.
Bytes Pack(const std::vector<std::pair<int, int>>& Codes) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (const auto& [code, width] : Codes) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc));
  return out;
}

// The minimum code size byte, Data in sub-blocks of BlockSize, the terminator.
Bytes SubBlocks(int MinCodeSize, const Bytes& Data, size_t BlockSize = 255) {
  Bytes out{static_cast<uint8_t>(MinCodeSize)};
  for (size_t i = 0; i < Data.size(); i += BlockSize) {
    const size_t n = std::min(BlockSize, Data.size() - i);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), Data.begin() + static_cast<std::ptrdiff_t>(i),
               Data.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  out.push_back(0);
  return out;
}

struct TDecoded {
  Bytes pixels;
  bool ok;          // the position moved
  int64_t endPos;   // position after the call
};

TDecoded Decode(const Bytes& Stream, int32_t W, int32_t H, bool Interlaced = false, bool TIFFMode = false) {
  auto s = StreamOf(Stream);
  TDecoded d{Bytes(static_cast<size_t>(W) * static_cast<size_t>(H), kFill), false, 0};
  const int64_t start = s->Position();
  DecodeGIFLZW(*s, H, W, Interlaced, d.pixels.data(), TIFFMode);
  d.endPos = s->Position() - start;
  d.ok = d.endPos != 0;
  return d;
}

Bytes Encode(const Bytes& Pixels, int32_t W, int32_t H, int32_t Bits, bool Interlaced = false) {
  vcl::TMemoryStream s;
  EncodeGIFLZW(s, H, W, Bits, Pixels.data(), Interlaced);
  return Contents(s);
}

Bytes RandomIndices(size_t N, int Bits, uint32_t Seed, int Runs = 0) {
  std::mt19937 rng(Seed);
  Bytes p(N);
  for (size_t i = 0; i < N; ++i) {
    // Runs > 0 repeats values so that long strings (and KwKwK codes) occur.
    if (Runs > 0 && i > 0 && rng() % static_cast<uint32_t>(Runs) != 0)
      p[i] = p[i - 1];
    else
      p[i] = static_cast<uint8_t>(rng() & ((1u << Bits) - 1));
  }
  return p;
}

// ---------------------------------------------------------------------------
// Hand-made code streams: what the decoder must make of the corners of LZW.

struct THandCase {
  const char* name;
  int minCodeSize;
  std::vector<std::pair<int, int>> codes;
  int32_t width, height;
  Bytes expected;  // kFill where the data does not reach
};

TEST(GIFLZWDecode, HandMadeStreams) {
  const THandCase cases[] = {
      {"leading clear", 2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, 4, 1, {1, 2, 1, 2}},
      {"no leading clear", 2, {{1, 3}, {2, 3}, {6, 3}, {5, 4}}, 4, 1, {1, 2, 1, 2}},
      // KwKwK: code 6 is defined by its own use: "1" + first byte of "1".
      {"KwKwK", 2, {{4, 3}, {1, 3}, {6, 3}, {7, 3}, {5, 4}}, 6, 1, {1, 1, 1, 1, 1, 1}},
      // After a clear nothing but roots exist: an unknown code stands for 0.
      {"unknown code after clear", 2, {{4, 3}, {7, 3}, {3, 3}, {5, 3}}, 2, 1, {0, 3}},
      {"clear codes repeated", 2, {{4, 3}, {4, 3}, {2, 3}, {4, 3}, {4, 3}, {3, 3}, {5, 3}}, 2, 1, {2, 3}},
      // The data runs out: what it reaches is written, the rest is left alone.
      {"no end code", 7, {{128, 8}, {1, 8}, {2, 8}}, 4, 1, {1, 2, kFill, kFill}},
      // Surplus data past the picture is dropped.
      {"more pixels than picture", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {6, 4}, {5, 4}}, 2, 1, {1, 2}},
      // Code width grows when the next code reaches 2^width (here at 8 -> 4 bits).
      {"width growth", 2,
       {{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {6, 4}, {9, 4}, {5, 4}},
       8, 1, {0, 1, 2, 3, 0, 1, 3, 0}},
      // Minimum code size 1: clear 2, end 3; the first added entry (4) already
      // needs a wider code.
      {"code size 1", 1, {{2, 2}, {1, 2}, {0, 2}, {4, 3}, {3, 3}}, 4, 1, {1, 0, 1, 0}},
      // Larger sizes keep the literal's low byte.
      {"code size 9", 9, {{512, 10}, {300, 10}, {7, 10}, {513, 10}}, 2, 1, {44, 7}},
      {"code size 12", 12, {{4096, 13}, {4095, 13}, {4096, 13}, {1, 13}, {4097, 13}}, 2, 1, {255, 1}},
  };
  for (const auto& c : cases) {
    const auto d = Decode(SubBlocks(c.minCodeSize, Pack(c.codes)), c.width, c.height);
    EXPECT_TRUE(d.ok) << c.name;
    EXPECT_EQ(d.pixels, c.expected) << c.name;
  }
}

// A cut last code takes zeros for its missing bits: the ninth code starts
// the tenth byte, and 258 ("1 2") without its top bit reads as 2. Nothing
// past the data is read.
TEST(GIFLZWDecode, CutLastCodeReadsZeros) {
  const Bytes full = Pack({{256, 9}, {1, 9}, {2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 9}, {258, 9}});
  ASSERT_EQ(full.size(), 11u);
  auto d = Decode(SubBlocks(8, full), 9, 1);
  EXPECT_EQ(d.pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 1, 2}));
  const Bytes cut(full.begin(), full.begin() + 10);
  d = Decode(SubBlocks(8, cut), 9, 1);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 2, kFill}));
  EXPECT_EQ(d.endPos, 13);  // size byte, length byte, ten bytes, terminator
}

// Failures leave the position where it was; the pixels hold only what was
// decoded before the fault.
TEST(GIFLZWDecode, FailuresRestoreThePosition) {
  struct TCase {
    const char* name;
    Bytes stream;
  };
  const TCase cases[] = {
      {"code size 0", SubBlocks(0, Pack({{1, 1}, {0, 1}}))},
      {"code size 13", SubBlocks(13, Pack({{8192, 14}, {1, 14}}))},
      {"code size 255", SubBlocks(255, Bytes{1, 2, 3})},
      {"no data at all", Bytes{}},
      {"code size only", Bytes{2}},
      {"empty data", Bytes{2, 0}},
      {"code above the next free", SubBlocks(2, Pack({{4, 3}, {1, 3}, {7, 3}, {5, 3}}))},
      {"end after clear with data behind", SubBlocks(2, Pack({{4, 3}, {5, 3}, {1, 3}, {1, 3}, {5, 3}}))},
      {"no pixel", SubBlocks(2, Pack({{4, 3}, {5, 3}}))},
      {"clears only", SubBlocks(7, Pack({{128, 8}, {128, 8}, {128, 8}}))},
  };
  for (const auto& c : cases) {
    const auto d = Decode(c.stream, 2, 2);
    EXPECT_FALSE(d.ok) << c.name;
  }
  // Sizes without pixels fail too: there is nothing to decode into.
  EXPECT_FALSE(Decode(SubBlocks(2, Pack({{4, 3}, {1, 3}, {5, 3}})), 0, 1).ok);
}

// Sub-blocks beyond what the picture can use are skipped to the terminator,
// however many there are; a cut sub-block gives the bytes it has.
TEST(GIFLZWDecode, SurplusSubBlocksAreSkipped) {
  Bytes stream = SubBlocks(2, Pack({{4, 3}, {3, 3}, {5, 3}}));
  stream.pop_back();  // the terminator goes after the surplus
  for (int i = 0; i < 20000; ++i) {
    stream.push_back(255);
    stream.insert(stream.end(), 255, static_cast<uint8_t>(0xFF));  // codes the table does not have
  }
  stream.push_back(0);
  const auto d = Decode(stream, 1, 1);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.pixels, Bytes{3});
  EXPECT_EQ(d.endPos, static_cast<int64_t>(stream.size()));

  // Cut inside a sub-block: the bytes there still count.
  Bytes cut = SubBlocks(2, Pack({{4, 3}, {1, 3}, {2, 3}, {3, 3}}));
  cut.resize(cut.size() - 2);  // drops the terminator and the last data byte
  const auto e = Decode(cut, 4, 1);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.pixels, (Bytes{1, kFill, kFill, kFill}));  // code 2 crossed the cut
}

// ---------------------------------------------------------------------------
// The encoder's format: exact bytes for the smallest cases.

TEST(GIFLZWEncode, ExactBytes) {
  struct TCase {
    const char* name;
    Bytes pixels;
    int32_t w, h, bits;
    Bytes expected;
  };
  const TCase cases[] = {
      // Clear (4), the pixel, end (5), three bits each.
      {"one pixel", {1}, 1, 1, 2, {2, 2, 0x4C, 0x01, 0}},
      {"one pixel, 1 bit", {0}, 1, 1, 1, {2, 2, 0x44, 0x01, 0}},
      {"one pixel, 0 bits", {0}, 1, 1, 0, {2, 2, 0x44, 0x01, 0}},
      {"one pixel, 8 bits", {0x41}, 1, 1, 8, {8, 4, 0x00, 0x83, 0x04, 0x04, 0}},
      {"no pixels", {}, 0, 0, 2, {2, 1, 0x2C, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.pixels, c.w, c.h, c.bits), c.expected) << c.name;
  EXPECT_THROW(Encode(Bytes{0}, 1, 1, 9), EBLException);
}

// Data goes out in sub-blocks of 254 bytes, the last one shorter; the
// sub-blocks end with one empty block.
TEST(GIFLZWEncode, SubBlocksOf254) {
  const Bytes pixels = RandomIndices(40000, 8, 7);
  const Bytes out = Encode(pixels, 200, 200, 8);
  ASSERT_GT(out.size(), 1000u);
  size_t at = 1;
  std::vector<size_t> lengths;
  while (at < out.size() && out[at] != 0) {
    lengths.push_back(out[at]);
    at += 1 + out[at];
  }
  EXPECT_EQ(at + 1, out.size());
  ASSERT_GT(lengths.size(), 2u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 254u) << i;
  EXPECT_GE(lengths.back(), 1u);
  EXPECT_LE(lengths.back(), 254u);
}

// ---------------------------------------------------------------------------
// Round trips: random indices at every code size, flat and repetitive data
// (long strings, KwKwK codes), pictures large enough to fill the table many
// times over.

TEST(GIFLZWRoundTrip, EveryCodeSize) {
  for (int bits = 1; bits <= 8; ++bits) {
    for (int runs : {0, 4, 60}) {
      const int32_t w = 301, h = 97;
      const Bytes pixels = RandomIndices(static_cast<size_t>(w * h), bits, 11u * static_cast<uint32_t>(bits) + runs, runs);
      const Bytes stream = Encode(pixels, w, h, bits);
      EXPECT_EQ(stream[0], std::max(bits, 2));
      const auto d = Decode(stream, w, h);
      EXPECT_TRUE(d.ok) << bits << " " << runs;
      EXPECT_EQ(d.endPos, static_cast<int64_t>(stream.size())) << bits << " " << runs;
      EXPECT_TRUE(d.pixels == pixels) << bits << " " << runs;
    }
  }
  // One colour: strings up to the longest the table holds.
  const Bytes flat(1000 * 1000, 3);
  EXPECT_TRUE(Decode(Encode(flat, 1000, 1000, 2), 1000, 1000).pixels == flat);
}

// The interlaced row order, for heights where passes are missing or short.
TEST(GIFLZWRoundTrip, InterlacedRowOrder) {
  struct TCase {
    int32_t height;
    std::vector<int> order;  // rows in the order the data holds them
  };
  const TCase cases[] = {
      {1, {0}},
      {2, {0, 1}},
      {3, {0, 2, 1}},
      {5, {0, 4, 2, 1, 3}},
      {9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
      {12, {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9, 11}},
  };
  const int32_t w = 3;
  for (const auto& c : cases) {
    // Row r holds the value r: the data in file order names the rows.
    Bytes picture, fileOrder;
    for (int r = 0; r < c.height; ++r) picture.insert(picture.end(), w, static_cast<uint8_t>(r));
    for (int r : c.order) fileOrder.insert(fileOrder.end(), w, static_cast<uint8_t>(r));
    EXPECT_EQ(Encode(picture, w, c.height, 8, true), Encode(fileOrder, w, c.height, 8, false)) << c.height;
    const auto d = Decode(Encode(fileOrder, w, c.height, 8, false), w, c.height, true);
    EXPECT_EQ(d.pixels, picture) << c.height;
  }
}

// ---------------------------------------------------------------------------
// TIFF mode: strips of old-style TIFF LZW are GIF codes at code size 8
// without the sub-block framing.

TEST(GIFLZWDecode, TIFFModeStrips) {
  const int32_t w = 64, h = 40;
  const Bytes pixels = RandomIndices(static_cast<size_t>(w * h), 8, 5, 6);
  const Bytes framed = Encode(pixels, w, h, 8);
  Bytes strip;
  for (size_t at = 1; framed[at] != 0; at += 1 + framed[at])
    strip.insert(strip.end(), framed.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 framed.begin() + static_cast<std::ptrdiff_t>(at + 1 + framed[at]));
  // How such strips are recognised: a 9-bit clear code, low bits first.
  ASSERT_EQ(strip[0], 0);
  ASSERT_EQ(strip[1] & 1, 1);

  auto d = Decode(strip, w, h, false, true);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.endPos, static_cast<int64_t>(strip.size()));
  EXPECT_TRUE(d.pixels == pixels);

  // A strip with bytes after the end code, and one cut short.
  Bytes tail = strip;
  tail.insert(tail.end(), {1, 2, 3});
  d = Decode(tail, w, h, false, true);
  EXPECT_TRUE(d.pixels == pixels);
  EXPECT_EQ(d.endPos, static_cast<int64_t>(tail.size()));
  d = Decode(Bytes(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(strip.size() / 2)), w, h, false, true);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.pixels[0], pixels[0]);
  EXPECT_EQ(d.pixels.back(), kFill);
  // No data: a failure.
  EXPECT_FALSE(Decode(Bytes{}, w, h, false, true).ok);
}

}  // namespace
