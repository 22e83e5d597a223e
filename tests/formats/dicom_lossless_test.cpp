// The lossless JPEG and RLE decoders of DICOM frames: dcmcjpeg's output of
// every predictor and point transform decodes to dcmdjpeg's pixels; streams
// of our own encoder (checked by dcmdjpeg too) cover restart intervals,
// long codes, table selection and category 16; damaged streams fail
// without leaving stale pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom_internal.h"
#include "foundation/progress.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/dicom_codec_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using namespace dicomcodec;

struct TImage {
  int width = 0;
  int height = 0;
  int samples = 1;
  int bitsAllocated = 8;
  int bitsStored = 8;
  std::vector<uint8_t> bytes;  // little endian samples, interleaved
};

// A smooth gradient with noise, bits above BitsStored clear.
TImage MakeImage(int Width, int Height, int Samples, int BitsAllocated, int BitsStored, unsigned Seed) {
  TImage im{Width, Height, Samples, BitsAllocated, BitsStored, {}};
  std::mt19937 random(Seed);
  const uint32_t mask = (1u << BitsStored) - 1;
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x)
      for (int c = 0; c < Samples; ++c) {
        const uint32_t v = (uint32_t(x * 37 + y * 53 + c * 91) * (mask / 255 + 1) + random() % (mask / 8 + 2)) & mask;
        im.bytes.push_back(uint8_t(v));
        if (BitsAllocated > 8) im.bytes.push_back(uint8_t(v >> 8));
      }
  return im;
}

TBLPixelFormat FormatFor(int Samples, int Precision) {
  return Samples == 3 ? bl24RGB : Precision > 8 ? bl16g : bl8g;
}

// A bitmap of the format with every byte set, so that rows the decoder
// leaves show.
std::unique_ptr<TBLBitmap> Target(int Width, int Height, TBLPixelFormat Format) {
  auto bitmap = std::make_unique<TBLBitmap>(Width, Height, Format, blNoFill, 0);
  for (int y = 0; y < Height; ++y) std::memset(bitmap->GetScanline(y), 0xA5, size_t(Width) * (Format == bl24RGB ? 3 : Format == bl16g ? 2 : 1));
  return bitmap;
}

struct TDecoded {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

TDecoded Decode(const std::vector<uint8_t>& Stream, int Width, int Height, TBLPixelFormat Format,
                int64_t Size = -1) {
  auto stream = codectest::StreamOf(Stream);
  auto bitmap = Target(Width, Height, Format);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  TDecoded out;
  out.ok = DecodeDICOMLosslessJPEG(*stream, *bitmap, progress, Size < 0 ? int64_t(Stream.size()) : Size);
  out.bytes = RowBytes(*bitmap);
  return out;
}

// ---- dcmcjpeg's streams -----------------------------------------------------------------

struct TKind {
  const char* name;
  int samples, bitsAllocated, bitsStored;
};

class DcmtkLossless : public testing::TestWithParam<TKind> {};

// Every selection value 1-7 with point transforms 0, 1 and 2: the pixels
// equal dcmdjpeg's (for point transform 0, the original ones).
TEST_P(DcmtkLossless, EveryPredictorAndPointTransformMatchesDcmdjpeg) {
  const TKind kind = GetParam();
  testsupport::ScratchFolder folder;
  const int width = 23, height = 17;
  const TImage image = MakeImage(width, height, kind.samples, kind.bitsAllocated, kind.bitsStored, 7);
  MakeNativeFile(folder, "in", image.bytes, width, height, kind.samples, kind.bitsAllocated, kind.bitsStored);
  // Each stream compressed and decompressed by its own dcmtk pair, as many
  // pairs at once as there are processors.
  testsupport::ShellBatch dcmtk;
  for (int pt = 0; pt <= 2; ++pt)
    for (int sv = 1; sv <= 7; ++sv) {
      const std::string name = std::to_string(sv) + std::to_string(pt);
      dcmtk.Add("dcmcjpeg +el +sv " + std::to_string(sv) + " +pt " + std::to_string(pt) + " in.dcm c" + name +
                ".dcm && dcmdjpeg c" + name + ".dcm d" + name + ".dcm");
    }
  dcmtk.Add("dcmcjpeg +e1 in.dcm e1.dcm");
  std::string log;
  ASSERT_TRUE(dcmtk.Run(folder, &log, 0)) << log;
  for (int pt = 0; pt <= 2; ++pt)
    for (int sv = 1; sv <= 7; ++sv) {
      const std::string name = std::to_string(sv) + std::to_string(pt);
      const std::vector<uint8_t> stream = PixelData(folder.Read("c" + name + ".dcm"));
      // Odd pixel data carries a pad byte.
      std::vector<uint8_t> expected = PixelData(folder.Read("d" + name + ".dcm"));
      expected.resize(image.bytes.size());
      ASSERT_FALSE(stream.empty());
      if (pt == 0) {
        ASSERT_EQ(expected, image.bytes) << name;
      }
      const TDecoded got = Decode(stream, width, height, FormatFor(kind.samples, kind.bitsStored));
      EXPECT_TRUE(got.ok) << "sv " << sv << " pt " << pt;
      EXPECT_EQ(got.bytes, expected) << "sv " << sv << " pt " << pt;
    }
  // The first-order syntax is selection value 1.
  const TDecoded got = Decode(PixelData(folder.Read("e1.dcm")), width, height, FormatFor(kind.samples, kind.bitsStored));
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.bytes, image.bytes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DcmtkLossless,
                         testing::Values(TKind{"Grey8", 1, 8, 8}, TKind{"Grey12", 1, 16, 12},
                                         TKind{"Grey16", 1, 16, 16}, TKind{"Rgb8", 3, 8, 8}),
                         [](const testing::TestParamInfo<TKind>& Info) { return std::string(Info.param.name); });

// ---- Streams of our own encoder ---------------------------------------------------------

TLosslessImage ImageFor(int Precision, int Width, int Height, int Components, unsigned Seed) {
  TLosslessImage s;
  s.precision = Precision;
  s.width = Width;
  s.height = Height;
  s.components = Components;
  std::mt19937 random(Seed);
  const int32_t range = 1 << Precision;
  for (int k = 0; k < Width * Height * Components; ++k) {
    const int32_t base = (k * 131 / Components) % range;
    s.samples.push_back(uint16_t((base + int32_t(random() % 64)) % range));
  }
  return s;
}

std::vector<uint8_t> SampleBytes(const TLosslessImage& S) {
  std::vector<uint8_t> out;
  for (uint16_t v : S.samples) {
    const uint32_t shifted = uint32_t(v) << S.pointTransform;
    out.push_back(uint8_t(shifted));
    if (S.precision > 8) out.push_back(uint8_t(shifted >> 8));
  }
  return out;
}

// Restart intervals, codes beyond the look-up, two tables selected 0, 1, 1,
// category 16 and every predictor on the same data: our encoder's streams,
// first decoded by dcmdjpeg (so the encoder is right), then by ours.
TEST(LosslessStreams, RestartsTablesAndLongCodesMatchDcmdjpeg) {
  struct Case {
    const char* what;
    TLosslessImage image;
  };
  std::vector<Case> cases;
  {
    TLosslessImage s = ImageFor(16, 19, 11, 1, 1);
    s.restartRows = 1;
    cases.push_back({"restart every row", s});
    s.restartRows = 3;
    s.predictor = 4;
    cases.push_back({"restart every 3 rows, predictor 4", s});
    s.restartRows = 0;
    s.predictor = 6;
    s.tables = {{0, LongCodeTable()}};
    cases.push_back({"long codes", s});
  }
  for (int predictor = 1; predictor <= 7; ++predictor) {
    TLosslessImage s = ImageFor(8, 13, 9, 3, unsigned(predictor));
    s.predictor = predictor;
    s.restartRows = 2;
    s.tables = {{0, FlatTable()}, {1, LongCodeTable()}};
    s.selectors = {0, 1, 1};
    cases.push_back({"rgb, two tables", s});
  }
  {
    // Samples 0 and 32768 apart: category 16 in both directions.
    TLosslessImage s = ImageFor(16, 8, 4, 1, 3);
    for (size_t k = 0; k < s.samples.size(); ++k) s.samples[k] = k % 2 == 0 ? 0 : 32768;
    cases.push_back({"category 16", s});
    TLosslessImage t = ImageFor(12, 10, 6, 1, 4);
    t.pointTransform = 3;
    for (uint16_t& v : t.samples) v &= 0x1FF;
    t.predictor = 5;
    cases.push_back({"12 bits, point transform 3", t});
  }
  testsupport::ScratchFolder folder;
  for (size_t n = 0; n < cases.size(); ++n) {
    const TLosslessImage& s = cases[n].image;
    const std::vector<uint8_t> stream = EncodeLossless(s);
    const int allocated = s.precision > 8 ? 16 : 8;
    const std::string name = "s" + std::to_string(n) + ".dcm";
    folder.Write(name, WrapEncapsulated(stream, "1.2.840.10008.1.2.4.57", s.width, s.height, s.components,
                                        allocated, s.precision));
    const std::vector<uint8_t> expected = SampleBytes(s);
    std::vector<uint8_t> byDcmtk = DecompressedByDcmtk(folder, name);
    byDcmtk.resize(expected.size());
    EXPECT_EQ(byDcmtk, expected) << cases[n].what;
    const TDecoded got = Decode(stream, s.width, s.height, FormatFor(s.components, s.precision));
    EXPECT_TRUE(got.ok) << cases[n].what;
    EXPECT_EQ(got.bytes, expected) << cases[n].what;
  }
}

// The frame must fit the caller's bitmap exactly; otherwise nothing is
// decoded and the bitmap holds zeros, not stale bytes.
TEST(LosslessStreams, AFrameThatDoesNotFitTheBitmapFails) {
  const TLosslessImage grey8 = ImageFor(8, 12, 7, 1, 5);
  const TLosslessImage grey12 = ImageFor(12, 12, 7, 1, 5);
  const TLosslessImage rgb = ImageFor(8, 12, 7, 3, 5);
  struct Case {
    const TLosslessImage* source;
    int width, height;
    TBLPixelFormat format;
  };
  const Case cases[] = {
      {&grey8, 11, 7, bl8g},  {&grey8, 12, 8, bl8g},   {&grey8, 12, 7, bl16g},  {&grey8, 12, 7, bl24RGB},
      {&grey12, 12, 7, bl8g}, {&grey12, 12, 6, bl16g}, {&rgb, 12, 7, bl8g},     {&rgb, 12, 7, bl48RGB},
      {&rgb, 13, 7, bl24RGB}, {&grey12, 12, 7, bl32f},
  };
  for (const Case& c : cases) {
    const TDecoded got = Decode(EncodeLossless(*c.source), c.width, c.height, c.format);
    EXPECT_FALSE(got.ok) << c.width << "x" << c.height << " format " << int(c.format);
    EXPECT_EQ(got.bytes, std::vector<uint8_t>(got.bytes.size(), 0));
  }
  // The matching bitmaps decode.
  EXPECT_TRUE(Decode(EncodeLossless(grey8), 12, 7, bl8g).ok);
  EXPECT_TRUE(Decode(EncodeLossless(grey12), 12, 7, bl16g).ok);
  EXPECT_TRUE(Decode(EncodeLossless(rgb), 12, 7, bl24RGB).ok);
}

// Data cut anywhere in the entropy-coded part fails; the rows decoded
// before the cut are kept, the rest are zero.
TEST(LosslessStreams, DataEndingEarlyFailsWithTheRestZero) {
  TLosslessImage s = ImageFor(16, 16, 12, 1, 9);
  const std::vector<uint8_t> full = EncodeLossless(s);
  const std::vector<uint8_t> expected = SampleBytes(s);
  const size_t rowBytes = 32;
  // Where the scan's data starts: after the scan header.
  size_t data = 0;
  for (size_t k = 0; k + 1 < full.size(); ++k)
    if (full[k] == 0xFF && full[k + 1] == 0xDA) data = k + 2 + (full[k + 2] << 8 | full[k + 3]);
  ASSERT_GT(data, 0u);
  const size_t payload = full.size() - 2 - data;
  for (size_t cut : {data, data + 1, data + payload / 3, data + payload / 2, full.size() - 3}) {
    std::vector<uint8_t> stream(full.begin(), full.begin() + long(cut));
    // Through the size given, and with the stream itself short.
    for (bool sizeGiven : {true, false}) {
      const TDecoded got = sizeGiven ? Decode(full, 16, 12, bl16g, int64_t(cut)) : Decode(stream, 16, 12, bl16g);
      EXPECT_FALSE(got.ok) << cut;
      size_t rows = 0;
      while (rows < 12 && std::equal(got.bytes.begin() + long(rows * rowBytes),
                                     got.bytes.begin() + long((rows + 1) * rowBytes),
                                     expected.begin() + long(rows * rowBytes)))
        ++rows;
      EXPECT_LT(rows, 12u) << cut;
      EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin() + long(rows * rowBytes), got.bytes.end()),
                std::vector<uint8_t>((12 - rows) * rowBytes, 0))
          << cut;
    }
  }
  EXPECT_TRUE(Decode(full, 16, 12, bl16g).ok);
}

// Header and table faults: no lossless frame, broken segments, tables that
// are no prefix code or hold categories above 16, a scan without tables,
// restart markers out of order, codes no table holds.
TEST(LosslessStreams, BrokenHeadersTablesAndMarkersFail) {
  TLosslessImage base = ImageFor(8, 10, 6, 1, 11);
  base.restartRows = 2;
  const std::vector<uint8_t> good = EncodeLossless(base);
  ASSERT_TRUE(Decode(good, 10, 6, bl8g).ok);
  auto find = [&](const std::vector<uint8_t>& S, uint8_t Code) {
    for (size_t k = 0; k + 1 < S.size(); ++k)
      if (S[k] == 0xFF && S[k + 1] == Code) return k;
    return size_t(0);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
  };
  std::vector<Case> cases;
  auto patched = [&](const char* What, auto&& Change) {
    std::vector<uint8_t> s = good;
    Change(s);
    cases.push_back({What, s});
  };
  patched("baseline frame header", [&](auto& s) { s[find(s, 0xC3) + 1] = 0xC0; });
  patched("no frame header", [&](auto& s) { s[find(s, 0xC3) + 1] = 0xE1; });
  patched("segment beyond the data", [&](auto& s) { s[find(s, 0xC4) + 2] = 0x7F; });
  patched("predictor 0", [&](auto& s) { s[find(s, 0xDA) + 7] = 0; });
  patched("predictor 8", [&](auto& s) { s[find(s, 0xDA) + 7] = 8; });
  patched("point transform = precision", [&](auto& s) { s[find(s, 0xDA) + 9] = 8; });
  patched("category 17", [&](auto& s) { s[find(s, 0xC4) + 5 + 16 + 3] = 17; });
  patched("counts beyond the code space", [&](auto& s) {
    s[find(s, 0xC4) + 5] = 2;
    s[find(s, 0xC4) + 9] = 15;
  });
  patched("no table", [&](auto& s) { s[find(s, 0xC4) + 1] = 0xE2; });
  patched("interval not whole rows", [&](auto& s) { s[find(s, 0xDD) + 5] = 7; });
  patched("end of image before the scan", [&](auto& s) { s[find(s, 0xC4) + 1] = 0xD9; });
  patched("second frame header", [&](auto& s) {
    const size_t at = find(s, 0xC3);
    std::vector<uint8_t> sof(s.begin() + long(at), s.begin() + long(at + 13));
    s.insert(s.begin() + long(at), sof.begin(), sof.end());
  });
  {
    // Data of ones only: no code of the table starts so.
    TLosslessImage t = base;
    t.restartRows = 0;
    std::vector<uint8_t> s = EncodeLossless(t);
    const size_t sos = find(s, 0xDA);
    s.resize(sos + 2 + size_t(s[sos + 2] << 8 | s[sos + 3]));
    for (int k = 0; k < 60; ++k) s.insert(s.end(), {0xFF, 0x00});
    s.insert(s.end(), {0xFF, 0xD9});
    cases.push_back({"code no table holds", s});
  }
  cases.push_back({"shorter than any frame", std::vector<uint8_t>(good.begin(), good.begin() + 31)});
  for (const Case& c : cases) {
    const TDecoded got = Decode(c.stream, 10, 6, bl8g);
    EXPECT_FALSE(got.ok) << c.what;
    EXPECT_EQ(got.bytes, std::vector<uint8_t>(got.bytes.size(), 0)) << c.what;
  }
  // Restart markers out of order: the intervals before the fault decode,
  // the rest stays zero.
  std::vector<uint8_t> swapped = good;
  swapped[find(swapped, 0xD1) + 1] = 0xD2;
  const TDecoded got = Decode(swapped, 10, 6, bl8g);
  EXPECT_FALSE(got.ok);
  const std::vector<uint8_t> expected = SampleBytes(base);
  EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin(), got.bytes.begin() + 40),
            std::vector<uint8_t>(expected.begin(), expected.begin() + 40));
  EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin() + 40, got.bytes.end()), std::vector<uint8_t>(20, 0));
}

// Tables hold up to 256 codes: more than 17 (repeated categories) is still
// a valid table, and a redefinition of a slot replaces it.
TEST(LosslessStreams, TablesBeyondSeventeenCodesAndRedefinitionsDecode) {
  TLosslessImage s = ImageFor(8, 9, 5, 1, 13);
  THuffmanCodes big{};
  big.counts[5] = 40;  // 6-bit codes
  for (int k = 0; k < 40; ++k) big.symbols.push_back(uint8_t(k % 17));
  // The encoder uses the last code of each category; any decodes to it.
  s.tables = {{0, LongCodeTable()}, {0, big}};
  const TDecoded got = Decode(EncodeLossless(s), 9, 5, bl8g);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.bytes, SampleBytes(s));
}

// The stream starts wherever the caller's position is; only CompressedSize
// bytes belong to the frame.
TEST(LosslessStreams, ReadsFromThePositionAndStopsAtTheGivenSize) {
  const TLosslessImage s = ImageFor(8, 9, 5, 3, 17);
  const std::vector<uint8_t> stream = EncodeLossless(s);
  std::vector<uint8_t> padded = stream;
  padded.insert(padded.end(), 100, 0xEE);
  auto memory = codectest::StreamOf(padded, 21);
  TBLBitmap bitmap(9, 5, bl24RGB, blNoFill, 0);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  EXPECT_TRUE(DecodeDICOMLosslessJPEG(*memory, bitmap, progress, int64_t(stream.size())));
  EXPECT_EQ(RowBytes(bitmap), SampleBytes(s));
  EXPECT_EQ(memory->Position(), 21 + int64_t(stream.size()));
}

// ---- RLE segments -----------------------------------------------------------------------

TEST(RleSegment, ControlBytesRunsAndCuts) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int64_t count;
    std::vector<uint8_t> produced;
    int64_t consumed;
  };
  std::vector<uint8_t> literal128 = {127};
  std::vector<uint8_t> bytes128;
  for (int k = 0; k < 128; ++k) bytes128.push_back(uint8_t(k * 3));
  literal128.insert(literal128.end(), bytes128.begin(), bytes128.end());
  const Case cases[] = {
      {"-128 produces nothing", {0x80, 0x80, 0x01, 7, 8}, 2, {7, 8}, 5},
      {"127 copies 128", literal128, 128, bytes128, 129},
      {"run of -127 repeats 128", {0x81, 9}, 128, std::vector<uint8_t>(128, 9), 2},
      {"run cut at Count", {0xFE, 4, 0x00, 5}, 2, {4, 4}, 2},
      {"literal cut at Count", {0x03, 1, 2, 3, 4, 0x00, 5}, 3, {1, 2, 3}, 4},
      {"stops at Count", {0x00, 1, 0x00, 2, 0x00, 3}, 2, {1, 2}, 4},
      {"literal ends early", {0x04, 1, 2}, 5, {1, 2}, 3},
      {"run without its byte", {0x00, 6, 0xFD}, 5, {6}, 3},
      {"empty", {}, 4, {}, 0},
  };
  for (const Case& c : cases) {
    auto stream = codectest::StreamOf(c.data, 3);
    std::vector<uint8_t> buffer(size_t(c.count) + 16, 0xCC);
    int64_t produced = -1;
    const int64_t consumed = DecodeDICOMRLESegment(*stream, buffer.data(), c.count, produced);
    EXPECT_EQ(produced, int64_t(c.produced.size())) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(c.produced.size())), c.produced) << c.what;
    // Nothing past what was produced is touched.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + long(c.produced.size()), buffer.end()),
              std::vector<uint8_t>(buffer.size() - c.produced.size(), 0xCC))
        << c.what;
    EXPECT_EQ(consumed, c.consumed) << c.what;
    EXPECT_EQ(stream->Position(), 3 + c.consumed) << c.what;
  }
}

// A segment longer than the decoder's read buffer: runs and literals
// across its edges.
TEST(RleSegment, SegmentsLargerThanOneReadDecode) {
  std::vector<uint8_t> data;
  std::vector<uint8_t> expected;
  std::mt19937 random(5);
  while (expected.size() < 300000) {
    if (random() % 2 != 0) {
      const int n = int(random() % 128);
      data.push_back(uint8_t(n));
      for (int k = 0; k <= n; ++k) {
        const uint8_t b = uint8_t(random());
        data.push_back(b);
        expected.push_back(b);
      }
    } else {
      const int n = 2 + int(random() % 127);
      const uint8_t b = uint8_t(random());
      data.push_back(uint8_t(1 - n));
      data.push_back(b);
      expected.insert(expected.end(), size_t(n), b);
    }
  }
  auto stream = codectest::StreamOf(data);
  std::vector<uint8_t> buffer(expected.size());
  int64_t produced = 0;
  EXPECT_EQ(DecodeDICOMRLESegment(*stream, buffer.data(), int64_t(buffer.size()), produced), int64_t(data.size()));
  EXPECT_EQ(produced, int64_t(expected.size()));
  EXPECT_EQ(buffer, expected);
}

}  // namespace
