/*
 * Tests the TIFF strip codecs (LZW both ways, PackBits, Deflate, sample widening and predictors)
 * first on hand-built streams, then on files exchanged with the tiffcp tool. TCodeWriter packs
 * chosen LZW codes into a strip, and LZWRows and EncodeLZW drive the decoder and encoder through a
 * state pointer that starts empty and is released by a closing call with null data. In the tiffcp
 * tests WriteTIFF builds a plain file, the tool converts it, ParseStrips picks the strip fields
 * out of its directory and DecodeStrips runs each row through DecompressTIFFRow and then
 * UndoPredictor. Rows of a strip are asked for in order with one shared state, because the
 * position in the compressed data carries over from row to row.
 */
#include "formats/codecs/tiff_codecs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formats/codecs/tiff_reader.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Codes of the given widths packed most (or least) significant bit first.
struct TCodeWriter {
  bool LsbFirst = false;
  Bytes Out;
  uint64_t Acc = 0;
  int Bits = 0;
  // Code has to fit in Width bits, since it is merged in without a mask. Most significant bit
  // first, Put(256, 9) emits 0x80 and keeps one 0 bit; Put('A', 9) then emits 0x10 and keeps the
  // two bits 01.
  void Put(unsigned Code, int Width) {
    if (LsbFirst) {
      Acc |= static_cast<uint64_t>(Code) << Bits;
      Bits += Width;
      // Emitted bytes are shifted out here, so Acc holds just the pending bits and the next code
      // can be merged in at position Bits.
      for (; Bits >= 8; Bits -= 8, Acc >>= 8) Out.push_back(static_cast<uint8_t>(Acc));
    } else {
      // Acc is not trimmed in this order: bits already written drift upwards, and the cast to a
      // byte below drops them.
      Acc = Acc << Width | Code;
      Bits += Width;
      for (; Bits >= 8; Bits -= 8) Out.push_back(static_cast<uint8_t>(Acc >> (Bits - 8)));
    }
  }
  // Pads the last partial byte with zero bits, on the side away from the pending ones. Bits is
  // zeroed so that a second call returns the same bytes instead of adding the tail again.
  Bytes Done() {
    if (Bits > 0) Out.push_back(static_cast<uint8_t>(LsbFirst ? Acc : Acc << (8 - Bits)));
    Bits = 0;
    return Out;
  }
};

// Decodes Rows rows of RowBytes from an LZW strip; empty when a row fails.
std::vector<Bytes> LZWRows(const Bytes& Strip, int Rows, int RowBytes, int FillOrder = 1) {
  std::vector<Bytes> rows;
  TLZWDecoderStatePtr state;
  for (int r = 0; r < Rows; ++r) {
    const uint8_t* row = LZWDecodeRow(Strip.data(), static_cast<int64_t>(Strip.size()), Rows, FillOrder, state, RowBytes);
    // Stops at the first failure, so the number of rows returned tells a caller which row failed.
    if (row == nullptr) break;
    // Copied at once, so the result does not depend on the decoder's pointer after the next call
    // or after the release below.
    rows.emplace_back(row, row + RowBytes);
  }
  // Null data releases the state. This also runs after a failed row, so the expectation below
  // covers both ways out of the loop.
  LZWDecodeRow(nullptr, 0, 0, 1, state, RowBytes);
  EXPECT_EQ(state, nullptr);
  return rows;
}

Bytes EncodeLZW(const std::vector<Bytes>& Chunks) {
  vcl::TMemoryStream s;
  TLZWEncoderStatePtr state;
  // One state serves all the chunks, so the code stream runs on across chunk borders; only the
  // null chunk after the loop ends it.
  for (const auto& c : Chunks) LZWEncodeChunk(c.data(), static_cast<int64_t>(c.size()), s, state);
  LZWEncodeChunk(nullptr, 0, s, state);
  EXPECT_EQ(state, nullptr);
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return Bytes(p, p + s.Size());
}

TEST(TIFFLZW, CodeWidthGrowsOneCodeEarly) {
  // Clear and 254 literals fill entries 258..510: the next code is 10 bits.
  for (const bool tenBits : {true, false}) {
    TCodeWriter w;
    w.Put(256, 9);
    Bytes want;
    // The first literal after a Clear adds no entry, so 254 literals add 253, which is 258 to 510.
    // Values repeat after 200, giving 0..199 and then 0..53.
    for (int i = 0; i < 254; ++i) {
      w.Put(static_cast<unsigned>(i % 200), 9);
      want.push_back(static_cast<uint8_t>(i % 200));
    }
    w.Put(258, tenBits ? 10 : 9);  // entry 258 is "0 1"
    w.Put(257, tenBits ? 10 : 9);
    // 256 bytes are the 254 literals plus the two bytes of string 258.
    const auto rows = LZWRows(w.Done(), 1, 256);
    ASSERT_EQ(rows.size(), 1u);
    want.push_back(0);
    want.push_back(1);
    // Packed at 9 bits, 258 and 257 read as 10 bits begin with 1000000101, or 517. That is above
    // the next free entry 511, so the row cannot end in 0 1. A decoder that widened one code later
    // would pass this variant and fail the other.
    if (tenBits) EXPECT_EQ(rows[0], want);
    else EXPECT_NE(rows[0], want);
  }
}

TEST(TIFFLZW, BrokenAndShortStrips) {
  struct Case {
    const char* Name;
    std::vector<unsigned> Codes;  // 9-bit codes
    bool Fails;
    Bytes FirstRow;               // of 4 bytes
  };
  // Just the first case is an error; the others end a row early or fill it. In the
  // fourth-byte-zero case {256, 'A', 258, 257}, 258 is the entry about to be made, so it stands
  // for the previous string plus its own first byte, "AA", and the row is A A A 0. In the 400 case
  // the next entry is 259, so 400 ends the row after A B.
  const Case cases[] = {
      {"clear then a string code fails", {256, 300}, true, {}},
      {"code above the next ends the row quietly", {256, 'A', 'B', 400, 'C'}, false, {'A', 'B', 0, 0}},
      {"end before the row is full", {256, 'A', 257, 'B'}, false, {'A', 0, 0, 0}},
      {"no end code", {256, 'A', 'B', 'C', 'D'}, false, {'A', 'B', 'C', 'D'}},
      {"next code made from the previous", {256, 'A', 258, 257}, false, {'A', 'A', 'A', 0}},
      {"data that runs out", {256}, false, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    TCodeWriter w;
    // So few codes never reach the first width change, hence 9 bits throughout.
    for (unsigned code : c.Codes) w.Put(code, 9);
    const auto rows = LZWRows(w.Done(), 2, 4);
    if (c.Fails) {
      EXPECT_TRUE(rows.empty()) << c.Name;
    } else {
      // The second row has to succeed as well: data that ended quietly goes on giving rows instead
      // of failing later.
      ASSERT_EQ(rows.size(), 2u) << c.Name;
      EXPECT_EQ(rows[0], c.FirstRow) << c.Name;
    }
  }
}

TEST(TIFFLZW, AClearForgetsThePreviousCode) {
  // Clear and End end the first row; the next row starts a new table, so
  // 258 is "CD", not the last string before the Clear plus 'C'. A previous
  // code kept past Clear could lengthen strings without bound.
  TCodeWriter w;
  for (unsigned code : {256u, unsigned('A'), unsigned('B'), 256u, 257u, unsigned('C'), unsigned('D'), 258u}) w.Put(code, 9);
  const auto rows = LZWRows(w.Done(), 2, 4);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Bytes{'A', 'B', 0, 0}));
  // C and D make entry 258 in the fresh table, so the row is C, D and then the string "CD".
  EXPECT_EQ(rows[1], (Bytes{'C', 'D', 'C', 'D'}));
  // After Clear and End a string code has nothing to refer to: broken.
  TCodeWriter bad;
  for (unsigned code : {256u, unsigned('A'), 256u, 257u, 258u}) bad.Put(code, 9);
  // The first row is good (A and zeros); the second starts at 258 and fails, which leaves one row.
  EXPECT_EQ(LZWRows(bad.Done(), 2, 4).size(), 1u);
}

TEST(TIFFLZW, TableOfMoreThan4097EntriesFailsForGood) {
  // Literals with no Clear: the table fills; the row that overflows it and
  // every later row fail.
  TCodeWriter w;
  w.Put(256, 9);
  int next = 258;
  int width = 9;
  for (int i = 0; i < 4000; ++i) {
    w.Put('x', width);
    // Mirrors the decoder's count: the first literal adds no entry, so next is 258 + i. It reaches
    // 511 at i = 253, which again puts 254 literals at 9 bits. From 2047 on the width stays at 12.
    if (i > 0 && ++next == 511) width = 10;
    else if (next == 1023) width = 11;
    else if (next == 2047) width = 12;
  }
  const Bytes strip = w.Done();
  // The decoder is called directly here, because LZWRows would release the state at the failure
  // and the last check needs that same state.
  TLZWDecoderStatePtr state;
  int good = 0;
  for (int r = 0; r < 4000; ++r) {
    // With rows of one byte each literal is a row, so good counts the literals accepted.
    if (LZWDecodeRow(strip.data(), static_cast<int64_t>(strip.size()), 4000, 1, state, 1) == nullptr) break;
    ++good;
  }
  // next would reach 4097 at i = 3839, so the failure has to fall between 3800 and 4000; the
  // bounds leave the exact row open.
  EXPECT_GT(good, 3800);
  EXPECT_LT(good, 4000);
  // One more call on the failed state must fail too, rather than resume with the codes that are
  // left.
  EXPECT_EQ(LZWDecodeRow(strip.data(), static_cast<int64_t>(strip.size()), 4000, 1, state, 1), nullptr);
}

TEST(TIFFLZW, OldStyleStripsGoThroughTheGIFCoder) {
  TCodeWriter w;
  w.LsbFirst = true;
  for (unsigned code : {256u, unsigned('a'), unsigned('b'), unsigned('c'), unsigned('d'), 258u, 257u}) w.Put(code, 9);
  const Bytes strip = w.Done();
  // Least significant bit first, Clear (256 in 9 bits) gives a zero byte and then a set low bit.
  // LZWRows passes no flag for the old style, so the strip's own bytes are all the decoder has to
  // tell it by.
  ASSERT_EQ(strip[0], 0);
  ASSERT_EQ(strip[1] & 1, 1);
  const auto rows = LZWRows(strip, 3, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Bytes{'a', 'b', 'c'}));
  // The codes give six bytes, a b c d and then 258 = "ab", so this row joins a literal with a
  // string.
  EXPECT_EQ(rows[1], (Bytes{'d', 'a', 'b'}));
  EXPECT_EQ(rows[2], (Bytes{0, 0, 0}));  // past the data
}

TEST(TIFFLZW, FillOrder2ReversesTheCodeBytes) {
  Bytes data(300);
  // The cast wraps the values: i = 183 gives 1281 / 5 = 256, stored as 0.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 / 5);
  Bytes strip = EncodeLZW({data});
  for (auto& b : strip) {
    uint8_t r = 0;
    // Bit k moves to bit 7 - k, so the leading Clear byte 0x80 becomes 0x01. EncodeLZW has no fill
    // order to set, which is why the strip is turned round by hand.
    for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>(r | ((b >> k) & 1) << (7 - k));
    b = r;
  }
  const auto rows = LZWRows(strip, 3, 100, 2);
  ASSERT_EQ(rows.size(), 3u);
  // Comparing the last row is enough to show that the codes of the first two rows were followed in
  // step.
  EXPECT_EQ(rows[2], Bytes(data.begin() + 200, data.end()));
}

TEST(TIFFLZWEncoder, ChunksDoNotShowAndTheStreamIsFramedByClearAndEnd) {
  std::mt19937 rng(7);
  Bytes data(30000);
  // The first 40 of every 97 bytes take four values and give long matches, the other 57 are random
  // and fill the table fast. The fixed seed keeps the data the same on each run.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 97 < 40 ? rng() % 4 : rng());
  const Bytes whole = EncodeLZW({data});
  // 12345 % 97 is 26, so the cut falls inside a stretch of few values, where the encoder is likely
  // to be in the middle of a string.
  const Bytes halves = EncodeLZW({Bytes(data.begin(), data.begin() + 12345), Bytes(data.begin() + 12345, data.end())});
  EXPECT_EQ(whole, halves);
  ASSERT_GE(whole.size(), 2u);
  EXPECT_EQ(whole[0], 0x80);  // Clear at 9 bits
  // The ninth bit of Clear is 0 and lands in the top bit of the second byte.
  EXPECT_EQ(whole[1] & 0x80, 0);
  // 30000 mostly random bytes pass the 4094 clear more than once; the
  // decoder sees the same bytes back, row by row.
  const auto rows = LZWRows(whole, 300, 100);
  ASSERT_EQ(rows.size(), 300u);
  Bytes back;
  for (const auto& r : rows) back.insert(back.end(), r.begin(), r.end());
  EXPECT_EQ(back, data);
  // One byte: Clear, the byte, End, padded.
  EXPECT_EQ(EncodeLZW({Bytes{'A'}}), (Bytes{0x80, 0x10, 0x60, 0x20}));
}

TEST(TIFFLZW, LongStringsAndManyClearsDecodeBackAtAnyRowSize) {
  // Long runs give strings of hundreds of bytes (several rows each at the
  // small row size), short periods give strings that repeat the bytes just
  // written, random stretches force Clears, and the whole is far larger
  // than one table's worth of output.
  std::mt19937 rng(11);
  Bytes data;
  // Stops at the first length of 600000 or more, so the size is rarely a multiple of a row size
  // and the last row may need padding.
  while (data.size() < 600000) {
    const auto n = static_cast<size_t>(rng() % 3000 + 1);
    switch (rng() % 3) {
      case 0: data.insert(data.end(), n, static_cast<uint8_t>(rng())); break;
      case 1: {
        const auto period = rng() % 5 + 1;
        for (size_t i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>('a' + i % period));
        break;
      }
      default:
        for (size_t i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(rng()));
    }
  }
  const Bytes strip = EncodeLZW({data});
  for (const int rowBytes : {7, 1000, 24001}) {
    // Rounded up, so the last row may reach past the data; the final check wants that tail to be
    // zeros.
    const int rows = static_cast<int>((data.size() + rowBytes - 1) / rowBytes);
    const auto got = LZWRows(strip, rows, rowBytes);
    ASSERT_EQ(got.size(), static_cast<size_t>(rows)) << rowBytes;
    Bytes back;
    for (const auto& r : got) back.insert(back.end(), r.begin(), r.end());
    ASSERT_GE(back.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << rowBytes;
    EXPECT_TRUE(std::all_of(back.begin() + static_cast<std::ptrdiff_t>(data.size()), back.end(),
                            [](uint8_t b) { return b == 0; }))
        << rowBytes;
  }
}

// ------------------------------------------------------------- PackBits

uint8_t Rev(uint8_t B) {
  uint8_t r = 0;
  // Bit k goes to bit 7 - k: 0x05 becomes 0xA0.
  for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>(r | ((B >> k) & 1) << (7 - k));
  return r;
}

TEST(TIFFPackBits, RunsLiteralsAndTheSkippedControl) {
  struct Case {
    const char* Name;
    Bytes Strip;
    std::vector<Bytes> Rows;  // rows of 4 bytes
    int64_t Consumed;
  };
  // A control byte n up to 127 copies n + 1 bytes; read as signed, -1 to -127 repeats the next
  // byte 1 - n times. So 0xFF writes two copies and 0xFD four. In the third case 0x05 takes seven
  // bytes although the row keeps four literals, and two repeats take four more: 11 consumed.
  const Case cases[] = {
      {"literal and repeat", {0x01, 'a', 'b', 0xFF, 'c'}, {{'a', 'b', 'c', 'c'}}, 5},
      {"128 produces nothing", {0x80, 0xFD, 'z'}, {{'z', 'z', 'z', 'z'}}, 3},
      {"a run past the row is consumed, not written", {0x05, '1', '2', '3', '4', '5', '6', 0xFF, 'n', 0xFF, 'm'},
       {{'1', '2', '3', '4'}, {'n', 'n', 'm', 'm'}}, 11},
      {"a cut strip leaves zeros", {0x03, 'a', 'b'}, {{'a', 'b', 0, 0}}, 3},
      {"a repeat without its byte", {0xFE}, {{0, 0, 0, 0}}, 1},
  };
  for (const auto& c : cases)
    for (const int fill : {1, 2}) {
      Bytes strip = c.Strip;
      if (fill == 2)
        for (auto& b : strip) b = Rev(b);  // control bytes too
      // The position in the strip, kept across rows; each row starts where the last one stopped,
      // so it ends as the total consumed.
      int64_t count = 0;
      for (const auto& want : c.Rows) {
        // Filled with 0xEE so that the zeros expected after a cut strip must have been written by
        // the decoder.
        Bytes row(4, 0xEE);
        PackBitsDecodeRow(strip.data(), static_cast<int64_t>(strip.size()), count, fill, row.data(), 4);
        EXPECT_EQ(row, want) << c.Name << " fill order " << fill;
      }
      EXPECT_EQ(count, c.Consumed) << c.Name;
    }
}

// ------------------------------------------------- rows, widening, predictors

TTIFFReaderContext Context(uint16_t Compression, int Bits, int Samples, uint16_t Photometric = 1) {
  TTIFFReaderContext c;
  c.Compression = Compression;
  c.BitsPerSample = Bits;
  c.SamplesPerPixel = Samples;
  c.PhotometricInterpretation = Photometric;
  // A 1 by 1 image is just a valid shape. Tests where the strip's size matters set their own, and
  // fields not set here keep the struct's defaults.
  c.ImageWidth = 1;
  c.ImageHeight = 1;
  c.RowsPerStrip = 1;
  return c;
}

TEST(TIFFRows, SubByteSamplesWidenAndOnlyGreyIsScaled) {
  struct Case {
    const char* Name;
    int Bits;
    uint16_t Photometric;
    Bytes Packed;
    int Samples;
    Bytes Want;
  };
  // 0x1B is 00 01 10 11. As grey the values are scaled by 85 to reach 255, as palette they stay
  // indices. 4-bit grey scales by 17, and photometric 0 is not inverted at this step. 7-bit 127 is
  // doubled to 254. 0xFA 0x00 holds 111 110 100, so the 3-bit samples are 7, 6 and 4.
  const Case cases[] = {
      {"2-bit grey", 2, 1, {0x1B}, 4, {0, 85, 170, 255}},
      {"2-bit palette", 2, 3, {0x1B}, 4, {0, 1, 2, 3}},
      {"4-bit grey", 4, 0, {0xF0}, 2, {255, 0}},
      {"4-bit palette", 4, 3, {0xF3}, 2, {15, 3}},
      {"7-bit grey", 7, 1, {0xFE}, 1, {254}},
      {"3-bit keeps raw values", 3, 1, {0xFA, 0x00}, 3, {7, 6, 4}},
  };
  for (const auto& c : cases) {
    auto ctx = Context(1, c.Bits, 1, c.Photometric);
    TTIFFRowState state;
    state.Input = c.Packed.data();
    Bytes buffer(16, 0xEE);
    // Set by the call. The result is read through this pointer and not from buffer, because the
    // row need not have been placed there.
    const uint8_t* row = nullptr;
    ASSERT_TRUE(DecompressTIFFRow(0, row, buffer.data(), state, static_cast<int32_t>(c.Packed.size()), c.Samples, ctx,
                                  static_cast<int64_t>(c.Packed.size())));
    EXPECT_EQ(Bytes(row, row + c.Want.size()), c.Want) << c.Name;
  }
}

TEST(TIFFRows, UncompressedRowsStayInsideAShortStrip) {
  // Three rows of 4 bytes asked from a strip of 6: the second row is half
  // there, the third all zeros. The strip lives in an exact-size block so
  // a read past it shows under the sanitizers.
  auto ctx = Context(1, 8, 1);
  auto strip = std::make_unique<uint8_t[]>(6);
  for (int i = 0; i < 6; ++i) strip[i] = static_cast<uint8_t>(10 + i);
  TTIFFRowState state;
  state.Input = strip.get();
  // The 0xEE fill makes sure that zeros past the strip's end are written and not left over.
  Bytes buffer(8, 0xEE);
  const std::vector<Bytes> want{{10, 11, 12, 13}, {14, 15, 0, 0}, {0, 0, 0, 0}};
  for (int r = 0; r < 3; ++r) {
    const uint8_t* row = nullptr;
    ASSERT_TRUE(DecompressTIFFRow(r, row, buffer.data(), state, 4, 4, ctx, 6));
    EXPECT_EQ(Bytes(row, row + 4), want[static_cast<size_t>(r)]) << r;
  }
}

TEST(TIFFRows, DeflateBombsStopAtTheStripsRows) {
  const Bytes zeros(16u << 20, 0);
  uLongf size = compressBound(static_cast<uLong>(zeros.size()));
  Bytes packed(size);
  ASSERT_EQ(compress(packed.data(), &size, zeros.data(), static_cast<uLong>(zeros.size())), Z_OK);
  // compress has replaced size with the real packed length, so the unused tail of the bound is cut
  // off.
  packed.resize(size);
  auto ctx = Context(8, 8, 1);
  ctx.ImageWidth = 100;
  ctx.ImageHeight = 1000;
  ctx.RowsPerStrip = 10;
  TTIFFRowState state;
  state.Input = packed.data();
  Bytes buffer(200);
  const uint8_t* row = nullptr;
  ASSERT_TRUE(DecompressTIFFRow(0, row, buffer.data(), state, 100, 100, ctx, static_cast<int64_t>(packed.size())));
  // 10 rows of 100 bytes make 1000, although the stream holds 16 MiB and the whole image would
  // take 100000.
  EXPECT_EQ(state.Inflated.size(), 1000u);
  // A cut stream keeps what came out; garbage gives nothing; neither throws.
  Bytes out;
  // Half the packed zeros still inflate to far more than 1 MiB, so the output stops exactly at the
  // limit in the last argument.
  InflateBuffer(packed.data(), static_cast<int64_t>(packed.size()) / 2, out, 0, 1 << 20);
  EXPECT_EQ(out.size(), 1u << 20);
  const Bytes garbage{1, 2, 3, 4, 5, 6, 7, 8};
  // out still holds the 1 MiB from the call before, so this also checks that a failing stream
  // empties it.
  InflateBuffer(garbage.data(), 8, out, 0, 1 << 20);
  EXPECT_TRUE(out.empty());
}

TEST(TIFFPredictor, HorizontalDifferencingForEverySampleCountAndDepth) {
  // Each case: pixels of the given samples as host values, differenced the
  // way a writer does, in the file's byte order; undoing gives them back.
  for (const int bits : {8, 16, 32})
    for (const int samples : {1, 2, 3, 4, 5})
      for (const bool little : {true, false})
        for (const bool plane : {false, true}) {
          auto ctx = Context(5, bits, samples);
          ctx.Predictor = 2;
          ctx.LittleEndian = little;
          // per is the distance back to the same channel's previous sample: the sample count when
          // channels are interleaved, 1 when a row holds a single plane.
          const int per = plane ? 1 : samples, width = 7, bytes = bits / 8;
          std::vector<uint32_t> values(static_cast<size_t>(width * per));
          for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<uint32_t>((i * 2654435761u) >> (32 - bits)) & (bits == 32 ? ~0u : (1u << bits) - 1);
          Bytes row(values.size() * static_cast<size_t>(bytes));
          for (size_t i = 0; i < values.size(); ++i) {
            // The difference wraps, and only its low bytes are stored. At 8 bits, 5 after 250 is
            // stored as 11, and 250 + 11 = 261 wraps back to 5.
            uint32_t d = values[i] - (i >= static_cast<size_t>(per) ? values[i - static_cast<size_t>(per)] : 0);
            for (int k = 0; k < bytes; ++k)
              row[i * static_cast<size_t>(bytes) + static_cast<size_t>(little ? k : bytes - 1 - k)] =
                  static_cast<uint8_t>(d >> (8 * k));
          }
          UndoPredictor(ctx, row.data(), width, plane);
          for (size_t i = 0; i < values.size(); ++i) {
            uint32_t v = 0;
            // Read in host order whatever the value of little, because undoing the predictor is
            // also expected to turn the samples into host values.
            std::memcpy(&v, row.data() + i * static_cast<size_t>(bytes), static_cast<size_t>(bytes));
            // On a big-endian host a short sample lands in the high bytes of v and has to be moved
            // down.
            if (std::endian::native == std::endian::big) v >>= 8 * (4 - bytes);
            // 32 bits are handled apart because shifting a 32-bit value by 32 is undefined.
            const uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1;
            ASSERT_EQ(v & mask, values[i]) << bits << " bits, " << samples << " samples, little " << little
                                           << ", plane " << plane << ", sample " << i;
          }
        }
}

TEST(TIFFPredictor, FloatingPointRowsAreClampedAndNaNBecomesOne) {
  const float values[] = {0.25f, -3.0f, 7.5f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), 1.0f};
  const int n = 6;
  // Byte planes, most significant first, each byte differenced from the one
  // before it.
  Bytes planes(n * 4);
  for (int i = 0; i < n; ++i) {
    uint32_t u;
    std::memcpy(&u, &values[i], 4);
    // Byte j, counted from the least significant, goes to plane 3 - j. With n = 6, sample 2 has
    // its top byte at index 2 and its lowest at 20.
    for (int j = 0; j < 4; ++j) planes[static_cast<size_t>(i + n * (3 - j))] = static_cast<uint8_t>(u >> (8 * j));
  }
  // Runs from the end so that each byte is differenced from a neighbour that still has its
  // original value.
  for (int i = n * 4 - 1; i >= 1; --i) planes[static_cast<size_t>(i)] = static_cast<uint8_t>(planes[static_cast<size_t>(i)] - planes[static_cast<size_t>(i - 1)]);
  auto ctx = Context(8, 32, 1);
  ctx.Predictor = 3;
  ctx.SampleFormat = 3;
  UndoPredictor(ctx, planes.data(), n, false);
  // Values are held to 0..1: -3 becomes 0, while 7.5, infinity and NaN become 1.
  const float want[] = {0.25f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  for (int i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, planes.data() + 4 * i, 4);
    EXPECT_EQ(f, want[i]) << i;
  }
}

// --------------------------------------------------- against a TIFF writer

// The few directory fields the strips need, from a classic TIFF of either
// byte order.
struct TStrips {
  bool Little = true;
  // Samples, Compression, Predictor, Planar and FillOrder start at the values TIFF gives them when
  // their tag is absent. RowsPerStrip has to come from the file, since DecodeStrips divides by it.
  uint32_t Width = 0, Height = 0, Bits = 0, Samples = 1, RowsPerStrip = 0, Compression = 1, Predictor = 1,
           Planar = 1, FillOrder = 1;
  // Parallel lists: Counts[s] is the byte length of the strip at Offsets[s].
  std::vector<uint32_t> Offsets, Counts;
};

TStrips ParseStrips(const Bytes& F) {
  TStrips t;
  t.Little = F.at(0) == 'I';
  // at() throws past the end, so a cut or empty file fails the test instead of reading stray
  // memory.
  auto u16 = [&](size_t at) {
    return t.Little ? uint32_t(F.at(at) | F.at(at + 1) << 8) : uint32_t(F.at(at) << 8 | F.at(at + 1));
  };
  auto u32 = [&](size_t at) {
    return t.Little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
  };
  const size_t ifd = u32(4);
  const uint32_t n = u16(ifd);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
    const uint32_t size = type == 3 ? 2 : 4;
    // Values of up to four bytes sit in the entry itself; longer ones are at the offset stored
    // there. Two 16-bit depths are inline, three take six bytes and are not.
    const size_t at = count * size <= 4 ? e + 8 : u32(e + 8);
    std::vector<uint32_t> v;
    for (uint32_t k = 0; k < count; ++k) v.push_back(size == 2 ? u16(at + 2 * k) : u32(at + 4 * k));
    switch (tag) {
      case 256: t.Width = v[0]; break;
      case 257: t.Height = v[0]; break;
      // Just the first sample's depth is kept; all samples are taken to have the same one.
      case 258: t.Bits = v[0]; break;
      case 259: t.Compression = v[0]; break;
      case 266: t.FillOrder = v[0]; break;
      case 273: t.Offsets = v; break;
      case 277: t.Samples = v[0]; break;
      case 278: t.RowsPerStrip = v[0]; break;
      case 279: t.Counts = v; break;
      case 284: t.Planar = v[0]; break;
      case 317: t.Predictor = v[0]; break;
      default: break;
    }
  }
  return t;
}

// An uncompressed little-endian TIFF of one strip: Pixels are host-order
// samples of Bits bits, written little-endian.
Bytes WriteTIFF(uint32_t W, uint32_t H, uint32_t Bits, uint32_t Samples, const Bytes& Pixels) {
  Bytes f{'I', 'I', 42, 0, 8, 0, 0, 0};
  struct E { uint16_t Tag, Type; uint32_t Count, Value; };
  // Header, entry count, room for 11 entries and the next-directory offset: 8 + 2 + 132 + 4 = 146.
  // The room stays the same when the last entry is dropped, so the offsets can be worked out
  // before the list is built.
  const uint32_t extra = 8 + 2 + 12 * 11 + 4;
  const uint32_t bitsAt = extra, dataAt = extra + 2 * Samples;
  // Entries are in ascending tag order, as TIFF requires. One depth is stored directly, two are
  // packed into the value field with the first in the low half, and three or more are reached
  // through bitsAt.
  std::vector<E> es{{256, 4, 1, W}, {257, 4, 1, H}, {258, 3, Samples, Samples == 1 ? Bits : Samples == 2 ? (Bits | Bits << 16) : bitsAt}, {259, 3, 1, 1},
                    {262, 3, 1, Samples >= 3 ? 2u : 1u}, {273, 4, 1, dataAt}, {277, 3, 1, Samples},
                    {278, 4, 1, H}, {279, 4, 1, static_cast<uint32_t>(Pixels.size())}, {284, 3, 1, 1},
                    {338, 3, 1, Samples == 4 || Samples == 2 ? 2u : 0u}};
  // The extra-sample entry is last in the list so that it can be dropped here without moving the
  // others.
  if (Samples != 4 && Samples != 2) es.pop_back();
  auto put16 = [&](uint32_t v) { f.push_back(uint8_t(v)); f.push_back(uint8_t(v >> 8)); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
  put16(static_cast<uint32_t>(es.size()));
  for (const auto& e : es) {
    put16(e.Tag);
    put16(e.Type);
    put32(e.Count);
    if (e.Type == 3 && e.Count == 1) { put16(e.Value); put16(0); } else put32(e.Value);
  }
  put32(0);
  // With 10 entries the directory ends at 134, so this fills up to 146 and keeps bitsAt true.
  f.resize(bitsAt, 0);
  // Written even when the depths are inline, because dataAt counts these bytes.
  for (uint32_t s = 0; s < Samples; ++s) put16(Bits);
  f.insert(f.end(), Pixels.begin(), Pixels.end());
  return f;
}

Bytes ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  // A file that cannot be opened gives an empty result, which ParseStrips then rejects by
  // throwing.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Decodes every strip of a compressed TIFF into one buffer of host-order
// samples (planes one after the other for planar data).
Bytes DecodeStrips(const Bytes& F) {
  const TStrips t = ParseStrips(F);
  TTIFFReaderContext ctx;
  ctx.ImageWidth = static_cast<int32_t>(t.Width);
  ctx.ImageHeight = static_cast<int32_t>(t.Height);
  ctx.BitsPerSample = static_cast<int32_t>(t.Bits);
  ctx.SamplesPerPixel = static_cast<int32_t>(t.Samples);
  ctx.RowsPerStrip = static_cast<int32_t>(t.RowsPerStrip);
  ctx.Compression = static_cast<uint16_t>(t.Compression);
  ctx.Predictor = t.Predictor;
  ctx.FillOrder = static_cast<int32_t>(t.FillOrder);
  ctx.LittleEndian = t.Little;
  // ParseStrips does not collect the photometric tag, so RGB is set for every file, grey ones
  // included.
  ctx.PhotometricInterpretation = 2;
  const bool planar = t.Planar == 2;
  const uint32_t perPixel = planar ? 1 : t.Samples;
  const int32_t rowBytes = static_cast<int32_t>(t.Width * perPixel * t.Bits / 8);
  // Rounded up: 23 rows in strips of 10 make three strips per plane. For planar data strip 4 is
  // then the second strip of the second plane.
  const uint32_t stripsPerPlane = (t.Height + t.RowsPerStrip - 1) / t.RowsPerStrip;
  Bytes out;
  Bytes buffer(static_cast<size_t>(rowBytes) * 2);
  for (size_t s = 0; s < t.Offsets.size(); ++s) {
    const uint32_t first = static_cast<uint32_t>(s % stripsPerPlane) * t.RowsPerStrip;
    // The last strip of a plane is short: 23 - 20 leaves 3 rows.
    const uint32_t rows = std::min(t.RowsPerStrip, t.Height - first);
    // Each strip is compressed on its own, so each needs a fresh state, and r below counts from
    // the strip's first row.
    TTIFFRowState state;
    state.Input = F.data() + t.Offsets[s];
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* row = nullptr;
      EXPECT_TRUE(DecompressTIFFRow(static_cast<int32_t>(r), row, buffer.data(), state, rowBytes,
                                    static_cast<int32_t>(t.Width), ctx, t.Counts[s]));
      // UndoPredictor works in place while row is read-only, so it gets a copy.
      Bytes copy(row, row + rowBytes);
      UndoPredictor(ctx, copy.data(), static_cast<int32_t>(t.Width), planar);
      out.insert(out.end(), copy.begin(), copy.end());
    }
  }
  return out;
}

TEST(TIFFCodecsOracle, StripsWrittenByTiffcpDecode) {
  ScratchFolder dir;
  struct Image { uint32_t Bits, Samples; };
  // Includes 5 channels and 16-bit samples, which reach sample distances and byte orders that
  // plain grey or RGB would not.
  const Image images[] = {{8, 1}, {8, 3}, {8, 4}, {16, 1}, {16, 2}, {16, 4}, {8, 5}};
  // ":2" asks for horizontal differencing, "-B" for a big-endian file, "-p separate" for one plane
  // per channel and "-f lsb2msb" for reversed bits in each byte.
  const char* options[] = {"-c lzw:2", "-c lzw", "-c zip:2", "-c zip", "-c packbits", "-c lzw:2 -f lsb2msb",
                           "-c packbits -f lsb2msb", "-c lzw:2 -B", "-c zip:2 -B -p separate", "-c lzw:2 -p separate"};
  const uint32_t w = 37, h = 23;
  for (const auto& im : images) {
    std::mt19937 rng(im.Bits * 10 + im.Samples);
    const uint32_t bytes = im.Bits / 8;
    Bytes pixels(size_t(w) * h * im.Samples * bytes);
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<uint8_t>((i / (im.Samples * bytes)) % w * 5 + (rng() % 3) + (i % bytes) * 40);
    const std::string src = dir.path + "/src.tif", dst = dir.path + "/dst.tif";
    {
      // The inner block closes the stream, so the file is complete on disk before tiffcp opens it.
      std::ofstream o(src, std::ios::binary);
      const Bytes f = WriteTIFF(w, h, im.Bits, im.Samples, pixels);
      o.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    for (const char* opt : options) {
      // The tool reverses bits and splits planes only at 8 bits.
      if ((std::string(opt).find("-f lsb2msb") != std::string::npos ||
           std::string(opt).find("separate") != std::string::npos) && im.Bits != 8)
        continue;
      RunTool("tiffcp " + std::string(opt) + " -r 10 " + src + " " + dst);
      const Bytes f = ReadFile(dst);
      Bytes want = pixels;
      if (std::string(opt).find("separate") != std::string::npos && im.Samples > 1) {
        // plane by plane
        want.clear();
        // Channel s of pixel p starts at (p * Samples + s) * bytes; walking all pixels for one
        // channel first gives the plane order that DecodeStrips returns.
        for (uint32_t s = 0; s < im.Samples; ++s)
          for (size_t p = 0; p < size_t(w) * h; ++p)
            for (uint32_t k = 0; k < bytes; ++k) want.push_back(pixels[(p * im.Samples + s) * bytes + k]);
      }
      // pixels holds little-endian samples, so on a big-endian host the expectation is swapped
      // into host order.
      if (bytes == 2 && std::endian::native == std::endian::big)
        for (size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
      const bool predicted = std::string(opt).find(":2") != std::string::npos;
      Bytes got = DecodeStrips(f);
      // Without a predictor 16-bit samples stay in the file's order.
      if (!predicted && bytes == 2 && f[0] == 'M')
        for (size_t i = 0; i + 1 < got.size(); i += 2) std::swap(got[i], got[i + 1]);
      EXPECT_EQ(got, want) << im.Bits << " bits, " << im.Samples << " samples, tiffcp " << opt;
    }
  }
}

TEST(TIFFCodecsOracle, TiffcpReadsOurLZWStrips) {
  ScratchFolder dir;
  const uint32_t w = 300, h = 90;
  std::mt19937 rng(3);
  Bytes pixels(size_t(w) * h);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 300 < 150 ? i / 7 : rng());
  // Our LZW strip into the frame of an uncompressed file, then tiffcp
  // writes it back uncompressed.
  std::vector<Bytes> rows;
  // One chunk per row, so the encoder is fed row by row and still has to make a single strip.
  for (uint32_t y = 0; y < h; ++y) rows.emplace_back(pixels.begin() + y * w, pixels.begin() + (y + 1) * w);
  const Bytes strip = EncodeLZW(rows);
  // The packed strip is passed as if it were pixels, so the byte count entry already holds its
  // packed length and just the compression entry is left to patch.
  Bytes f = WriteTIFF(w, h, 8, 1, strip);
  const TStrips t = ParseStrips(f);
  // Compression 5 and the strip's byte count are the fourth and ninth entries.
  f[8 + 2 + 12 * 3 + 8] = 5;
  const std::string src = dir.path + "/lzw.tif", dst = dir.path + "/none.tif";
  {
    std::ofstream o(src, std::ios::binary);
    o.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
  ASSERT_EQ(t.Counts[0], strip.size());
  RunTool("tiffcp -c none " + src + " " + dst);
  const Bytes back = ReadFile(dst);
  const TStrips u = ParseStrips(back);
  Bytes got;
  // tiffcp may divide its output into strips as it likes, so they are joined before comparing.
  for (size_t s = 0; s < u.Offsets.size(); ++s)
    got.insert(got.end(), back.begin() + u.Offsets[s], back.begin() + u.Offsets[s] + u.Counts[s]);
  EXPECT_EQ(got, pixels);
}

}  // namespace
