#include "formats/raster/gif_lzw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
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
      // Also right after a string: nothing past its last byte is written.
      {"end after a string", 3,
       {{8, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {10, 5}, {9, 5}},
       14, 1, {1, 2, 3, 4, 5, 6, 7, 1, 2, kFill, kFill, kFill, kFill, kFill}},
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
  cut.pop_back();  // the terminator
  cut.pop_back();  // and the last data byte
  const auto e = Decode(cut, 4, 1);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.pixels, (Bytes{1, kFill, kFill, kFill}));  // code 2 crossed the cut
}

// The data kept per picture is bounded, but never below what the least
// compact stream needs: a clear before every literal, 13-bit codes.
TEST(GIFLZWDecode, ClearBeforeEveryCodeIsKept) {
  for (int minCodeSize : {2, 8, 12}) {
    const int clear = 1 << minCodeSize;
    const int32_t w = 64, h = 48;
    const Bytes pixels = RandomIndices(static_cast<size_t>(w * h), std::min(minCodeSize, 8), 3);
    std::vector<std::pair<int, int>> codes;
    for (uint8_t p : pixels) codes.insert(codes.end(), {{clear, minCodeSize + 1}, {p, minCodeSize + 1}});
    codes.emplace_back(clear + 1, minCodeSize + 1);
    const auto d = Decode(SubBlocks(minCodeSize, Pack(codes)), w, h);
    EXPECT_TRUE(d.ok) << minCodeSize;
    EXPECT_TRUE(d.pixels == pixels) << minCodeSize;
  }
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

// Interlaced data that runs out: the rows it reached, in pass order, are
// written (the last one in part); the others keep what the buffer held.
TEST(GIFLZWDecode, InterlacedDataRunsOut) {
  std::vector<std::pair<int, int>> codes{{128, 8}};
  for (int v : {10, 11, 12, 40, 41, 42, 20}) codes.emplace_back(v, 8);
  const auto d = Decode(SubBlocks(7, Pack(codes)), 3, 5, true);
  EXPECT_TRUE(d.ok);
  const Bytes expected{10, 11, 12, kFill, kFill, kFill, 20, kFill, kFill, kFill, kFill, kFill, 40, 41, 42};
  EXPECT_EQ(d.pixels, expected);
}

// ---------------------------------------------------------------------------
// TIFF mode: strips of old-style TIFF LZW are GIF codes at code size 8
// without the sub-block framing.

// The GIF mode decodes row by row out of a moving window of the data; the
// TIFF mode decodes one strip held whole. With a code size of 8 both read
// the same codes, so the payload of the sub-blocks as a strip must give the
// same pixels and the same failures (but for what the strip decoder leaves
// past its last pixel): long data (many windows), sub-blocks
// of odd sizes, long strings, a full table, cut data, garbage, and data
// past what the picture can use.
TEST(GIFLZWDecode, RowDecoderAgreesWithTheWholeStripDecoder) {
  struct Case {
    std::string name;
    Bytes payload;
    int32_t w, h;
  };
  std::vector<Case> cases;
  auto payloadOf = [](const Bytes& Lzw) {
    Bytes p;
    for (size_t i = 1; i < Lzw.size() && Lzw[i] != 0; i += Lzw[i] + 1u)
      p.insert(p.end(), Lzw.begin() + static_cast<std::ptrdiff_t>(i + 1),
               Lzw.begin() + static_cast<std::ptrdiff_t>(i + 1 + Lzw[i]));
    return p;
  };
  const Bytes noise = RandomIndices(700u * 400u, 8, 5);
  const Bytes runs = RandomIndices(700u * 400u, 8, 6, 40);
  cases.push_back({"noise, 700 x 400", payloadOf(Encode(noise, 700, 400, 8)), 700, 400});
  cases.push_back({"long strings", payloadOf(Encode(runs, 700, 400, 8)), 700, 400});
  cases.push_back({"one column", payloadOf(Encode(RandomIndices(5000, 8, 7, 100), 1, 5000, 8)), 1, 5000});
  Bytes cut = cases[0].payload;
  cut.resize(cut.size() * 2 / 3);
  cases.push_back({"cut in the middle", cut, 700, 400});
  cut = cases[1].payload;
  cut.resize(70001);
  cases.push_back({"cut after the first window", cut, 700, 400});
  cases.push_back({"picture smaller than the data", cases[0].payload, 300, 200});
  std::mt19937 rng(9);
  for (int k = 0; k < 40; ++k) {
    Bytes garbage(1 + rng() % 3000);
    for (auto& b : garbage) b = static_cast<uint8_t>(rng());
    if (k % 2 == 0) garbage[0] = 0;  // a leading literal, so that more of it is read
    cases.push_back({"garbage " + std::to_string(k), garbage, static_cast<int32_t>(1 + rng() % 40),
                     static_cast<int32_t>(1 + rng() % 40)});
  }
  for (const auto& c : cases) {
    const TDecoded strip = Decode(c.payload, c.w, c.h, false, true);
    for (const size_t block : {size_t{255}, size_t{1}, size_t{97}}) {
      const TDecoded rows = Decode(SubBlocks(8, c.payload, block), c.w, c.h);
      EXPECT_EQ(rows.ok, strip.ok) << c.name << ", sub-blocks of " << block;
      // Up to where the two part: the strip decoder copies strings in
      // 16-byte pieces and leaves up to 15 bytes past its last pixel when
      // the codes stop there; the row decoder leaves them as they were.
      size_t same = 0;
      while (same < rows.pixels.size() && rows.pixels[same] == strip.pixels[same]) ++same;
      EXPECT_TRUE(std::all_of(rows.pixels.begin() + static_cast<std::ptrdiff_t>(same), rows.pixels.end(),
                              [](uint8_t p) { return p == kFill; }))
          << c.name << ", sub-blocks of " << block;
      EXPECT_LE(std::count_if(strip.pixels.begin() + static_cast<std::ptrdiff_t>(same), strip.pixels.end(),
                              [](uint8_t p) { return p != kFill; }),
                15)
          << c.name << ", sub-blocks of " << block;
    }
  }
}

// Rows are handed out once each, in the file's order (interlaced passes),
// and rows the data never reaches are not handed out.
TEST(GIFLZWDecode, RowsAreHandedOutInFileOrder) {
  const int32_t w = 9, h = 11;
  const Bytes pixels = RandomIndices(static_cast<size_t>(w) * h, 4, 3);
  for (const bool interlaced : {false, true}) {
    const Bytes lzw = Encode(pixels, w, h, 4, interlaced);
    auto s = StreamOf(lzw);
    std::vector<int32_t> order;
    Bytes got(pixels.size(), kFill);
    ASSERT_TRUE(DecodeGIFLZWRows(*s, h, w, interlaced, [&](int32_t Row, const uint8_t* Indices, int32_t Count) {
      order.push_back(Row);
      ASSERT_EQ(Count, w);
      std::copy(Indices, Indices + Count, got.begin() + static_cast<std::ptrdiff_t>(Row) * w);
    }));
    const std::vector<int32_t> expected =
        interlaced ? std::vector<int32_t>{0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9} : std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(order, expected) << interlaced;
    EXPECT_EQ(got, pixels) << interlaced;
  }
  // Two and a half rows of data: the third row is handed out as far as it goes.
  const Bytes part(static_cast<size_t>(w) * 2 + 4, 3);
  const Bytes lzw = Encode(part, static_cast<int32_t>(part.size()), 1, 4);
  auto s = StreamOf(lzw);
  std::vector<std::pair<int32_t, int32_t>> calls;
  ASSERT_TRUE(DecodeGIFLZWRows(*s, h, w, false, [&](int32_t Row, const uint8_t*, int32_t Count) {
    calls.emplace_back(Row, Count);
  }));
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{0, w}, {1, w}, {2, 4}}));
}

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

namespace {

// ---------------------------------------------------------------------------
// Other programs' streams and ours: a short walk to the first image of a
// GIF file, enough to find its colour table and LZW data.

struct TGIFImage {
  int32_t width = 0, height = 0;
  bool interlaced = false;
  Bytes palette;  // RGB triples
  Bytes lzw;      // minimum code size byte through the terminator
};

size_t SkipSubBlocks(const Bytes& F, size_t At) {
  while (At < F.size() && F[At] != 0) At += 1 + F[At];
  return At + 1;
}

TGIFImage FirstImage(const Bytes& F) {
  TGIFImage img;
  if (F.size() < 13) {
    ADD_FAILURE() << "not a GIF";
    return img;
  }
  size_t at = 13;
  if (F[10] & 0x80) {
    const size_t n = 3u << ((F[10] & 7) + 1);
    img.palette.assign(F.begin() + 13, F.begin() + static_cast<std::ptrdiff_t>(13 + n));
    at += n;
  }
  while (at < F.size() && F[at] == 0x21) at = SkipSubBlocks(F, at + 2);
  if (at + 10 > F.size() || F[at] != 0x2C) {
    ADD_FAILURE() << "no image";
    return img;
  }
  img.width = F[at + 5] | (F[at + 6] << 8);
  img.height = F[at + 7] | (F[at + 8] << 8);
  const uint8_t flags = F[at + 9];
  img.interlaced = (flags & 0x40) != 0;
  at += 10;
  if (flags & 0x80) {
    const size_t n = 3u << ((flags & 7) + 1);
    img.palette.assign(F.begin() + static_cast<std::ptrdiff_t>(at), F.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  const size_t end = SkipSubBlocks(F, at + 1);
  img.lzw.assign(F.begin() + static_cast<std::ptrdiff_t>(at), F.begin() + static_cast<std::ptrdiff_t>(end));
  return img;
}

Bytes ToRGB(const Bytes& Indices, const Bytes& Palette) {
  Bytes rgb;
  rgb.reserve(Indices.size() * 3);
  for (uint8_t i : Indices)
    for (int k = 0; k < 3; ++k) rgb.push_back(3u * i + k < Palette.size() ? Palette[3u * i + k] : 0);
  return rgb;
}

// A minimal GIF around our LZW data: a grey ramp of 2^Bits entries.
Bytes WrapGIF(const Bytes& Lzw, int32_t W, int32_t H, int Bits, bool Interlaced) {
  const int tableBits = std::max(Bits, 1);
  Bytes f{'G', 'I', 'F', '8', '9', 'a', static_cast<uint8_t>(W), static_cast<uint8_t>(W >> 8),
          static_cast<uint8_t>(H), static_cast<uint8_t>(H >> 8), static_cast<uint8_t>(0x80 | (tableBits - 1)), 0, 0};
  const int n = 1 << tableBits;
  for (int i = 0; i < n; ++i) f.insert(f.end(), 3, static_cast<uint8_t>(i * 255 / (n - 1)));
  f.insert(f.end(), {0x2C, 0, 0, 0, 0, static_cast<uint8_t>(W), static_cast<uint8_t>(W >> 8), static_cast<uint8_t>(H),
                     static_cast<uint8_t>(H >> 8), static_cast<uint8_t>(Interlaced ? 0x40 : 0)});
  f.insert(f.end(), Lzw.begin(), Lzw.end());
  f.push_back(0x3B);
  return f;
}

// Pillow's files for the encoder test below.
const char* const kPillowMakes = R"PY(
import random
from PIL import Image
def pil():
    random.seed(5)
    im = Image.new('P', (120, 77)); im.putpalette([random.randrange(256) for _ in range(768)])
    im.putdata([random.randrange(256) if random.random() < 0.3 else (x // 7) % 256 for x in range(120 * 77)])
    im.save('pil.gif')
def pil16i():
    random.seed(6)
    im = Image.new('P', (33, 29)); im.putpalette([random.randrange(256) for _ in range(48)])
    im.putdata([random.randrange(16) for x in range(33 * 29)]); im.save('pil16i.gif', interlace=True)
)PY";

// Files written by ImageMagick, Pillow and giflib (through gifbuild) decode
// to the pixels gif2rgb and ImageMagick show.
TEST(GIFLZWOracles, OtherEncodersDecodeAlike) {
  ScratchFolder dir;
  struct TCase {
    const char* file;
    const char* magick;   // ImageMagick's arguments that make the file
    const char* pillow;   // or Pillow's function
    const char* gifbuild;  // or a gifbuild round trip of ImageMagick's arguments' file
  };
  const TCase cases[] = {
      {"im256.gif", "-seed 7 -size 97x61 plasma: -colors 200", nullptr, nullptr},
      {"im256i.gif", "-seed 8 -size 97x61 plasma: -colors 200 -interlace GIF", nullptr, nullptr},
      {"im2.gif", "-seed 3 -size 50x33 plasma: -colors 2", nullptr, nullptr},
      {"im16.gif", "-seed 4 -size 640x3 plasma: -colors 16", nullptr, nullptr},
      {"flat.gif", "-size 300x200 xc:'#336699'", nullptr, nullptr},
      {"pil.gif", nullptr, "pil", nullptr},
      {"pil16i.gif", nullptr, "pil16i", nullptr},
      {"gb.gif", "-seed 9 -size 71x45 plasma: -colors 100", nullptr, "src"},
      {"gbi.gif", "-seed 9 -size 71x45 plasma: -colors 30 -interlace GIF", nullptr, "srci"},
  };
  // Every file made, then read by the oracles, each program started once
  // (ImageMagick's files on every processor: reducing to a palette is slow).
  testsupport::MagickBatch makes, reads;
  testsupport::PillowBatch pillow(kPillowMakes);
  testsupport::ShellBatch gifbuild, gif2rgb;
  for (const auto& c : cases) {
    if (c.gifbuild != nullptr) {
      const std::string src = c.gifbuild;
      makes.Add(c.magick, src + ".gif");
      gifbuild.Add("gifbuild -d " + src + ".gif > " + src + ".txt && gifbuild " + src + ".txt > " + c.file);
    } else if (c.magick != nullptr) {
      makes.Add(c.magick, c.file);
    } else {
      pillow.Call(c.pillow);
    }
    reads.Add(testsupport::ShellQuote(std::string(c.file) + "[0]") + " -depth 8",
              std::string("rgb:") + c.file + ".rgb");
    gif2rgb.Add(std::string("gif2rgb -1 -o ") + c.file + ".out.rgb " + c.file);
  }
  std::string log;
  ASSERT_TRUE(makes.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(pillow.Run(dir, &log)) << log;
  ASSERT_TRUE(gifbuild.Run(dir, &log)) << log;
  ASSERT_TRUE(reads.Run(dir, &log)) << log;
  ASSERT_TRUE(gif2rgb.Run(dir, &log)) << log;
  for (const auto& c : cases) {
    const TGIFImage img = FirstImage(dir.Read(c.file));
    ASSERT_GT(img.width * img.height, 0) << c.file;
    const auto d = Decode(img.lzw, img.width, img.height, img.interlaced);
    EXPECT_TRUE(d.ok) << c.file;
    EXPECT_EQ(d.endPos, static_cast<int64_t>(img.lzw.size())) << c.file;
    const Bytes ours = ToRGB(d.pixels, img.palette);
    EXPECT_TRUE(ours == dir.Read(std::string(c.file) + ".rgb")) << c.file << " against ImageMagick";
    EXPECT_TRUE(ours == dir.Read(std::string(c.file) + ".out.rgb")) << c.file << " against gif2rgb";
  }
}

// The palette indices of a GIF's first frame as Pillow reads them.
const char* const kPillowIndices = R"PY(
from PIL import Image
def indices(name, out):
    im = Image.open(name)
    im.load()
    open(out, "wb").write(bytes(im.getdata()))
)PY";

// What our encoder writes, others read back as the same pixels.
TEST(GIFLZWOracles, OthersReadOurStreams) {
  ScratchFolder dir;
  struct TCase {
    int bits;
    int32_t w, h;
    bool interlaced;
    int runs;
  };
  const TCase cases[] = {{1, 53, 17, false, 0}, {2, 40, 5, true, 3}, {4, 211, 90, false, 5},
                         {8, 300, 170, false, 0}, {8, 123, 77, true, 40}, {6, 1, 1, false, 0}};
  // Every file written, then read by each program once.
  std::vector<Bytes> indices;
  testsupport::MagickBatch magick;
  testsupport::PillowBatch pillow(kPillowIndices);
  for (const auto& c : cases) {
    const std::string name = "ours" + std::to_string(indices.size()) + ".gif";
    indices.push_back(
        RandomIndices(static_cast<size_t>(c.w * c.h), c.bits, 100u + static_cast<uint32_t>(c.bits), c.runs));
    dir.Write(name, WrapGIF(Encode(indices.back(), c.w, c.h, c.bits, c.interlaced), c.w, c.h, c.bits, c.interlaced));
    magick.Add(name + " -depth 8", "gray:" + name + ".gray");
    pillow.Call("indices", {name, name + ".indices"});
  }
  std::string log;
  ASSERT_TRUE(magick.Run(dir, &log)) << log;
  ASSERT_TRUE(pillow.Run(dir, &log)) << log;
  for (size_t k = 0; k < indices.size(); ++k) {
    const TCase& c = cases[k];
    const Bytes& pixels = indices[k];
    const std::string name = "ours" + std::to_string(k) + ".gif";
    const int n = 1 << c.bits;
    Bytes grey;
    for (uint8_t i : pixels) grey.push_back(static_cast<uint8_t>(i * 255 / (n - 1)));
    EXPECT_TRUE(grey == dir.Read(name + ".gray")) << c.bits << " ImageMagick";
    EXPECT_TRUE(pixels == dir.Read(name + ".indices")) << c.bits << " Pillow";
  }
}

}  // namespace

namespace {

// ImageMagick's GIF encoder is the classic hashing compressor: ours must
// give its bytes exactly, clear codes and sub-block lengths included. (The
// two part only where a probe meets the slot of key 0, the string "0"
// followed by 0: the classic encoders stop there as at an empty slot,
// ImageMagick probes on. Plasma quantised to 16 colours comes to that; these
// pictures do not.)
TEST(GIFLZWOracles, ByteExactWithTheClassicEncoder) {
  ScratchFolder dir;
  const char* makes[] = {
      "-seed 7 -size 197x161 plasma: -colors 256",
      "-seed 8 -size 97x61 plasma: -colors 200 -interlace GIF",
      "-seed 3 -size 50x33 plasma: -colors 2",
      "-seed 5 -size 320x240 gradient:red-blue -colors 16 -interlace GIF",
      "-size 1000x100 xc:'#336699'",
  };
  // On every processor at once: reducing to a palette is slow.
  testsupport::MagickBatch batch;
  for (const char* make : makes) batch.Add(make, "x" + std::to_string(batch.Size()) + ".gif");
  std::string log;
  ASSERT_TRUE(batch.Run(dir, &log, 0)) << log;
  for (size_t k = 0; k < std::size(makes); ++k) {
    const char* make = makes[k];
    const TGIFImage img = FirstImage(dir.Read("x" + std::to_string(k) + ".gif"));
    const auto d = Decode(img.lzw, img.width, img.height, img.interlaced);
    ASSERT_TRUE(d.ok) << make;
    const Bytes ours = Encode(d.pixels, img.width, img.height, img.lzw[0], img.interlaced);
    size_t diff = 0;
    while (diff < ours.size() && diff < img.lzw.size() && ours[diff] == img.lzw[diff]) ++diff;
    EXPECT_TRUE(ours == img.lzw) << make << ": first difference at byte " << diff << " of " << img.lzw.size() << "/" << ours.size();
  }
}

}  // namespace

namespace {

// A table that fills up stays full: no entry is added and the width stays
// at 12 bits until the encoder chooses to clear (a "deferred clear"). The
// stream: literals until the table is full, then codes of any entry, then a
// clear and a few literals; Pillow and ImageMagick read the same pixels.
TEST(GIFLZWOracles, DeferredClear) {
  std::mt19937 rng(21);
  ScratchFolder dir;
  testsupport::PillowBatch pillow(kPillowIndices);
  testsupport::MagickBatch magick;
  std::vector<Bytes> streams;
  std::vector<int> sizes;
  for (int minCodeSize : {2, 5, 8}) {
    const int clear = 1 << minCodeSize;
    std::vector<std::pair<int, int>> codes{{clear, minCodeSize + 1}};
    int width = minCodeSize + 1, next = clear + 2;
    bool first = true;
    auto emit = [&](int Code) {
      codes.emplace_back(Code, width);
      if (!first && next < 4096 && ++next == (1 << width) && width < 12) ++width;
      first = false;
    };
    while (next < 4096) emit(static_cast<int>(rng() % static_cast<uint32_t>(clear)));
    for (int i = 0; i < 3000; ++i) {
      int code = static_cast<int>(rng() % 4096u);
      if (code == clear || code == clear + 1) code = 0;
      emit(code);
    }
    codes.emplace_back(clear, width);
    width = minCodeSize + 1, next = clear + 2, first = true;
    for (int i = 0; i < 40; ++i) emit(static_cast<int>(rng() % static_cast<uint32_t>(clear)));
    codes.emplace_back(clear + 1, width);

    // The picture is a little short of what the codes give, so every row is written.
    const int32_t w = 100, h = 70;
    const Bytes lzw = SubBlocks(minCodeSize, Pack(codes));
    const auto d = Decode(lzw, w, h);
    ASSERT_TRUE(d.ok) << minCodeSize;
    ASSERT_NE(d.pixels.back(), kFill) << minCodeSize;

    const int k = static_cast<int>(streams.size());
    streams.push_back(d.pixels);
    sizes.push_back(minCodeSize);
    const std::string name = "d" + std::to_string(k) + ".gif";
    dir.Write(name, WrapGIF(lzw, w, h, minCodeSize, false));
    pillow.Call("indices", {name, name + ".indices"});
    // ImageMagick gives up ("memory allocation failed") on the strings of
    // thousands of pixels that 2-bit data makes here.
    if (minCodeSize != 2) magick.Add(name + " -depth 8", "gray:" + name + ".gray");
  }
  // Pillow and ImageMagick, each once over every stream.
  std::string log;
  ASSERT_TRUE(pillow.Run(dir, &log)) << log;
  ASSERT_TRUE(magick.Run(dir, &log)) << log;
  for (size_t k = 0; k < streams.size(); ++k) {
    const int minCodeSize = sizes[k];
    const Bytes& pixels = streams[k];
    const std::string name = "d" + std::to_string(k) + ".gif";
    EXPECT_TRUE(pixels == dir.Read(name + ".indices")) << minCodeSize << " Pillow";
    if (minCodeSize == 2) continue;
    const int n = 1 << minCodeSize;
    Bytes grey;
    for (uint8_t i : pixels) grey.push_back(static_cast<uint8_t>(i * 255 / (n - 1)));
    EXPECT_TRUE(grey == dir.Read(name + ".gray")) << minCodeSize << " ImageMagick";
  }
}

}  // namespace
