// Valid JPEG 2000 layouts the reader must take as the reference decoder
// does: streams whose tile-parts leave their count open, oddities the
// library logs as errors and decodes past, signed components, and grey
// with an opacity. Damage among them still fails, with the library's word.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/failure.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/jpeg2000_test_support.h"

namespace {

using namespace bl;
using namespace j2ktest;

class J2KLayouts : public codectest::TCodecTest {
protected:
  // Reads Data through the native codec with a failure record attached;
  // answers whether it loaded, the reason in failure.
  bool Load(const std::vector<uint8_t>& Data, TBLBitmap& Bitmap, TIOParams& Params) {
    bool stopped = false;
    TBLFailureRecord record;
    AttachFailureRecord(&stopped, &record);
    TProgressRec p;
    InitSilentProgressRec(stopped, true, p);
    auto s = StreamOf(Data);
    NativeJ2KReadStream(*s, &Bitmap, Params, p, false);
    DetachFailureRecord(&stopped);
    failure = record.Get();
    return !stopped;
  }

  testsupport::ScratchFolder dir{"j2k-layouts"};
  TBLFailure failure;
};

uint32_t BE16(const std::vector<uint8_t>& D, size_t At) { return uint32_t(D[At]) << 8 | D[At + 1]; }

// Where the code stream starts: at once, or in a JP2 file's code stream box.
size_t CodeStreamAt(const std::vector<uint8_t>& D) {
  if (D.size() >= 2 && BE16(D, 0) == 0xFF4F) return 0;
  for (size_t at = 0; at + 8 <= D.size() && BE32(D, at) >= 8; at += BE32(D, at))
    if (std::memcmp(&D[at + 4], "jp2c", 4) == 0) return at + 8;
  ADD_FAILURE() << "no code stream";
  return 0;
}

// A marker of the main header (the first of its code), 0 when absent.
size_t MainMarker(const std::vector<uint8_t>& D, uint32_t Code) {
  for (size_t at = CodeStreamAt(D) + 2; at + 4 <= D.size() && BE16(D, at) != 0xFF90; at += 2 + BE16(D, at + 2))
    if (BE16(D, at) == Code) return at;
  ADD_FAILURE() << "no marker " << std::hex << Code;
  return 0;
}

// The tile-parts' offsets and lengths, in stream order.
std::vector<std::pair<size_t, size_t>> TileParts(const std::vector<uint8_t>& D) {
  std::vector<std::pair<size_t, size_t>> parts;
  size_t at = CodeStreamAt(D) + 2;
  while (at + 4 <= D.size() && BE16(D, at) != 0xFF90) at += 2 + BE16(D, at + 2);
  while (at + 12 <= D.size() && BE16(D, at) == 0xFF90) {
    const size_t length = BE32(D, at + 6);
    EXPECT_GT(length, 0u);
    if (length == 0) break;
    parts.emplace_back(at, length);
    at += length;
  }
  return parts;
}

// Every tile-part header saying the number of its tile's parts is not
// known, which encoders may write.
std::vector<uint8_t> WithOpenPartCounts(std::vector<uint8_t> D) {
  for (const auto& [at, length] : TileParts(D)) D[at + 11] = 0;
  return D;
}

// A picture of several planes, each given at its own (subsampled) size,
// as the reader shows it: every pixel takes the sample that covers it.
TSamples Upsampled(int32_t W, int32_t H, const std::vector<TSamples>& Planes,
                   const std::vector<std::pair<int, int>>& Steps) {
  TSamples s{W, H, static_cast<int32_t>(Planes.size()), {}};
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      for (size_t c = 0; c < Planes.size(); ++c)
        s.v.push_back(Planes[c].At(x / Steps[c].first, y / Steps[c].second, 0));
  return s;
}

// Streams that leave each tile's part count open decode whole in the
// reference decoder, in every layout: they load, with every pixel, as the
// same streams with their counts given do. A tile really missing from such
// a stream still fails (damaged in the middle, cut short at the end).
TEST_F(J2KLayouts, OpenTilePartCountsLoadWhole) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    TSamples want;
  };
  std::vector<Case> cases;
  {
    // Lossless planes, chroma at a quarter of each side, in 2 x 2 tiles.
    const TSamples y = Pattern(32, 32, 1, 255), cb = Pattern(8, 8, 1, 200), cr = Pattern(8, 8, 1, 100);
    std::vector<uint8_t> raw;
    for (const TSamples* p : {&y, &cb, &cr})
      for (uint32_t v : p->v) raw.push_back(static_cast<uint8_t>(v));
    const auto file = Encode(dir, "chroma.raw", raw, "chroma.j2k", "-F 32,32,3,8,u@1x1:4x4:4x4 -t 16,16 -n 2");
    cases.push_back({"chroma 4 x 4 in 2 x 2 tiles", file, Upsampled(32, 32, {y, cb, cr}, {{1, 1}, {4, 4}, {4, 4}})});
  }
  // A JP2 file too, whose code stream sits in its box.
  const TSamples tall = Pattern(5, 12416, 1, 255);
  for (const char* out : {"tall.j2k", "tall.jp2"}) {
    const auto file = Encode(dir, "tall.pgm", ToPNM(tall, 255), out, "-d 123,123");
    cases.push_back({out, file, Decode(dir, out, true)});
  }
  {
    // The image spans (40 - 1) * 5 + 1 by (30 - 1) * 3 + 1 on the grid;
    // the decoder writes the component at its own size.
    const auto file = Encode(dir, "sub.pgm", ToPNM(Pattern(40, 30, 1, 255), 255), "sub.j2k", "-s 5,3 -n 1");
    const TSamples comp = Decode(dir, "sub.j2k", true);
    ASSERT_EQ(comp.width, 40);
    cases.push_back({"one component subsampled 5 x 3", file, Upsampled(196, 88, {comp}, {{5, 3}})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto open = WithOpenPartCounts(c.file);
    ASSERT_NE(open, c.file);
    for (const auto* data : {&c.file, &open}) {
      TBLBitmap bmp;
      TIOParams p;
      ASSERT_TRUE(Load(*data, bmp, p)) << FailureText(failure);
      const TSamples got = SamplesOf(bmp);
      ASSERT_EQ(got.width, c.want.width);
      ASSERT_EQ(got.height, c.want.height);
      EXPECT_EQ(got.v, c.want.v);
    }
  }

  // The tiled stream with open counts, one tile dropped, or cut after two.
  const auto open = WithOpenPartCounts(cases[0].file);
  const auto parts = TileParts(open);
  ASSERT_EQ(parts.size(), 4u);
  std::vector<uint8_t> dropped(open.begin(), open.begin() + std::ptrdiff_t(parts[1].first));
  dropped.insert(dropped.end(), open.begin() + std::ptrdiff_t(parts[2].first), open.end());
  std::vector<uint8_t> cut(open.begin(), open.begin() + std::ptrdiff_t(parts[2].first));
  for (const auto& [data, kind] : {std::pair{&dropped, blfkDamaged}, std::pair{&cut, blfkCutShort}}) {
    TBLBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(Load(*data, bmp, p));
    EXPECT_EQ(failure.Kind, kind) << FailureText(failure);
  }
}

// The library logs a colour transform flagged for a single component as an
// error, skips it and decodes the picture: it loads as the reference
// decoder shows it, whole and in tiles. A stream that does fail keeps the
// library's message as the reason.
TEST_F(J2KLayouts, LoggedErrorsTheLibraryDecodesPastDoNotRefuse) {
  const TSamples pic = Pattern(40, 30, 1, 255);
  for (const char* args : {"-n 2", "-n 2 -t 20,15"}) {
    SCOPED_TRACE(args);
    auto d = Encode(dir, "g.pgm", ToPNM(pic, 255), "m.j2k", args);
    // COD: marker, length, coding style, progression, layers (2), then
    // the transform flag.
    d[MainMarker(d, 0xFF52) + 8] = 1;
    dir.Write("m.j2k", d);
    std::string log;
    ASSERT_TRUE(dir.Run("opj_decompress -i m.j2k -o m.pgm", &log)) << log;
    EXPECT_NE(log.find("MCT"), std::string::npos) << "the library no longer complains: " << log;
    TBLBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Load(d, bmp, p)) << FailureText(failure);
    EXPECT_EQ(SamplesOf(bmp).v, ParsePNM(dir.Read("m.pgm")).v);
    EXPECT_EQ(SamplesOf(bmp).v, pic.v);

    // Cut inside its last tile-part: the library's own message.
    const std::vector<uint8_t> cut(d.begin(), d.end() - 30);
    EXPECT_FALSE(Load(cut, bmp, p));
    EXPECT_TRUE(failure.Kind == blfkCodecFailed || failure.Kind == blfkCutShort) << FailureText(failure);
    EXPECT_EQ(failure.Text.rfind("OpenJPEG: ", 0), 0u) << failure.Text;
  }
}

// Signed components come out as the reference decoder writes them: lifted
// by half their range. Grey and colour, narrow and deep, whole and in
// tiles, and an unsigned file whose header was marked signed.
TEST_F(J2KLayouts, SignedComponentsMatchTheReferenceDecoder) {
  struct Case {
    const char* name;
    int32_t comps, bits;
    const char* args;
    bool markSigned;  // encoded unsigned, the header's sign bits set afterwards
  } cases[] = {
      {"grey 8 bits", 1, 8, "-n 2", false},
      {"grey 12 bits in tiles", 1, 12, "-n 2 -t 8,8", false},
      {"grey 16 bits", 1, 16, "-n 2", false},
      {"grey 4 bits", 1, 4, "-n 2", false},
      {"colour 8 bits", 3, 8, "-n 2 -mct 0", false},
      {"colour 8 bits in tiles", 3, 8, "-n 2 -mct 0 -t 8,8", false},
      {"grey 8 bits marked signed", 1, 8, "-n 2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TSamples pic = Pattern(16, 12, c.comps, (1u << c.bits) - 1);
    auto d = Encode(dir, "in.raw", ToRaw(pic, c.bits), "s.j2k",
                    "-F 16,12," + std::to_string(c.comps) + "," + std::to_string(c.bits) + "," +
                        (c.markSigned ? "u " : "s ") + c.args);
    if (c.markSigned) {
      // SIZ: Ssiz of the first component at 42, then 3 bytes a component.
      for (int32_t k = 0; k < c.comps; ++k) d[42 + 3 * size_t(k)] |= 0x80;
      dir.Write("s.j2k", d);
    }
    const TSamples ref = c.comps == 1 ? Decode(dir, "s.j2k", true) : DecodeViaPNG(dir, "s.j2k");
    TBLBitmap bmp;
    TIOParams p;
    p.SetNativePixelFormat(true);
    ASSERT_TRUE(Load(d, bmp, p)) << FailureText(failure);
    const TSamples got = SamplesOf(bmp);
    ASSERT_EQ(got.width, ref.width);
    ASSERT_EQ(got.height, ref.height);
    // The bitmap holds 8 or 16 bits a sample (narrow grey as colour): the
    // reference's samples at that range.
    const int32_t to = c.bits > 8 ? 16 : 8;
    for (int32_t y = 0; y < ref.height; ++y)
      for (int32_t x = 0; x < ref.width; ++x)
        for (int32_t k = 0; k < got.channels; ++k)
          ASSERT_EQ(got.At(x, y, k), Widened(ref.At(x, y, ref.channels == 1 ? 0 : k), c.bits, to)) << x << "," << y;
  }
}

// Grey with an opacity keeps it: in a JP2 file whose channel definitions
// name it, and in a bare code stream of exactly two components; whole and
// in tiles. A JP2 file of two components that names none shows grey alone.
TEST_F(J2KLayouts, GreyWithAlphaKeepsIt) {
  const int32_t w = 24, h = 18;
  const TSamples pic = Pattern(w, h, 2, 255);
  const std::string head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                           "\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n";
  std::vector<uint8_t> pam(head.begin(), head.end());
  for (uint32_t v : pic.v) pam.push_back(static_cast<uint8_t>(v));
  dir.Write("ga.pam", pam);
  // The encoder marks the opacity (and writes channel definitions) only
  // for PNG input.
  testsupport::RunTool("pamtopng '" + dir.File("ga.pam") + "' > '" + dir.File("ga.png") + "'");
  struct Case {
    const char* in;
    const char* out;
    const char* args;
    bool alpha;
  } cases[] = {
      {"ga.png", "a.jp2", "-n 2", true},        {"ga.png", "a.j2k", "-n 2", true},
      {"ga.png", "t.j2k", "-n 2 -t 8,8", true}, {"ga.png", "t.jp2", "-n 2 -t 8,8", true},
      {"ga.pam", "n.jp2", "-n 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    testsupport::RunTool("opj_compress -i '" + dir.File(c.in) + "' -o '" + dir.File(c.out) + "' " + c.args);
    const auto d = dir.Read(c.out);
    const TSamples ref = DecodeAll(dir, c.out);
    ASSERT_EQ(ref.channels, 2);
    ASSERT_EQ(ref.v, pic.v);
    TBLBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Load(d, bmp, p)) << FailureText(failure);
    ASSERT_EQ(bmp.PixelFormat(), bl8g);
    EXPECT_EQ(p.SamplesPerPixel(), c.alpha ? 2 : 1);
    TBLBitmap* alpha = bmp.AlphaChannelOpt();
    ASSERT_EQ(alpha != nullptr, c.alpha);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        ASSERT_EQ(static_cast<const uint8_t*>(bmp.GetScanline(y))[x], ref.At(x, y, 0)) << x << "," << y;
        if (alpha != nullptr) {
          ASSERT_EQ(static_cast<const uint8_t*>(alpha->GetScanline(y))[x], ref.At(x, y, 1)) << x << "," << y;
        }
      }
  }
}

}  // namespace
