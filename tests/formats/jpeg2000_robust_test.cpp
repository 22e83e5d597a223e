// Damaged and unusual JPEG 2000 files: cut streams, crafted image headers,
// and component layouts the reader has no picture for.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/formats/codec_fixture.h"
#include "tests/formats/jpeg2000_test_support.h"

namespace {

using namespace bl;
using namespace j2ktest;

class J2KRobust : public codectest::TCodecTest {
protected:
  // A raw picture of Comps 8-bit components, encoded with Args.
  std::vector<uint8_t> FromRaw(int32_t W, int32_t H, int32_t Comps, const std::string& Sub, const std::string& Out,
                               const std::string& Args = "-n 2") {
    src = Pattern(W, H, 1, 255);
    std::vector<uint8_t> raw;
    for (int32_t c = 0; c < Comps; ++c)
      for (uint32_t v : src.v) raw.push_back(static_cast<uint8_t>(v + 40 * c));
    // Subsampled components are smaller; the encoder reads what it needs.
    return Encode(dir, "in.raw", raw, Out,
                  "-F " + std::to_string(W) + "," + std::to_string(H) + "," + std::to_string(Comps) + ",8,u" + Sub +
                      " " + Args);
  }
  testsupport::ScratchFolder dir{"j2k-robust"};
  TSamples src;
};

void PutBE(std::vector<uint8_t>& D, size_t At, uint32_t V, int Bytes) {
  for (int i = 0; i < Bytes; ++i) D[At + i] = static_cast<uint8_t>(V >> (8 * (Bytes - 1 - i)));
}

// Where the JP2 colour box keeps its enumerated colour space.
size_t EnumCSAt(const std::vector<uint8_t>& D) {
  for (size_t i = 0; i + 11 <= D.size(); ++i)
    if (D[i] == 'c' && D[i + 1] == 'o' && D[i + 2] == 'l' && D[i + 3] == 'r') return i + 7;
  ADD_FAILURE() << "no colour box";
  return 0;
}

int64_t MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Every cut of a tiled code stream and of a JP2 file fails, wherever it
// falls (markers, tile-part headers, packet data). The one exception: a
// code stream whose final end-of-codestream marker alone is missing may
// load when its last tile-part states its length, and then loads whole.
// A decode costs the library milliseconds even for a cut header (it starts
// its decoder's threads for every file), so the cuts of each file are
// dealt out over tests that run side by side.
constexpr int kCutShards = 8;

class J2KRobustCuts : public J2KRobust, public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

TEST_P(J2KRobustCuts, EveryCutFails) {
  const auto [file, shard] = GetParam();
  const TSamples pic = Pattern(40, 36, 3, 255);
  const auto data = Encode(dir, "in.ppm", ToPNM(pic, 255), file, "-t 16,16 -n 3 -r 3");
  TBLBitmap whole;
  ASSERT_TRUE(NativeRead(data, whole, *params));
  const TSamples full = SamplesOf(whole);
  // Every kCutShards-th length: a longer cut costs more, so each test
  // takes lengths from the whole file.
  for (size_t len = static_cast<size_t>(shard); len < data.size(); len += kCutShards) {
    const std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
    TBLBitmap bmp;
    TIOParams p;
    const bool loaded = NativeRead(cut, bmp, p);
    if (len == data.size() - 2) {
      // Only the end marker is gone: the library decides by the last
      // tile-part's length; a picture, if any, is whole.
      if (loaded) {
        EXPECT_EQ(SamplesOf(bmp).v, full.v);
      }
    } else {
      ASSERT_FALSE(loaded) << "cut at " << len << " of " << data.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, J2KRobustCuts, ::testing::Combine(::testing::Values("t.j2k", "t.jp2"), ::testing::Range(0, kCutShards)),
    [](const ::testing::TestParamInfo<std::tuple<const char*, int>>& Info) {
      const std::string file = std::get<0>(Info.param);
      return file.substr(file.find('.') + 1) + "_" + std::to_string(std::get<1>(Info.param));
    });

// Crafted image and tile sizes: refused (or, where the header is legal,
// read right), within bounded memory, before any huge allocation.
TEST_F(J2KRobust, CraftedImageHeaders) {
  // SIZ sits right after SOC: Xsiz at 8, Ysiz 12, XOsiz 16, YOsiz 20,
  // XTsiz 24, YTsiz 28, Csiz 40, then Ssiz, XRsiz, YRsiz per component.
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    int bytes;
    bool mayLoad;
  } cases[] = {
      {"no components", 40, 0, 2, false},
      {"16385 components", 40, 16385, 2, false},
      {"huge extent, one tile", 8, 60000, 4, false},
      {"zero tile width", 24, 0, 4, false},
      {"tile larger than the image", 24, 1000, 4, true},
      {"tile of 2^32 - 1", 28, 0xFFFFFFFF, 4, false},
      {"offset past the extent", 16, 100, 4, false},
      {"precision 39", 42, 38, 1, false},
      {"precision 128", 42, 0x7F, 1, false},
      {"signed 32 bits", 42, 0x9F, 1, false},
      {"no subsampling step", 43, 0, 1, false},
      {"extent 2^32 - 1", 12, 0xFFFFFFFF, 4, false},
  };
  const auto base = FromRaw(16, 16, 4, "", "b.j2k");
  TBLBitmap good;
  ASSERT_TRUE(NativeRead(base, good, *params));
  const TSamples goodPixels = SamplesOf(good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = base;
    PutBE(d, c.at, c.value, c.bytes);
    if (std::string(c.name) == "huge extent, one tile") {
      PutBE(d, 12, 60000, 4);
      PutBE(d, 24, 60000, 4);
      PutBE(d, 28, 60000, 4);
    }
    const int64_t before = MaxRssKiB();
    TBLBitmap bmp;
    TIOParams p;
    const bool loaded = NativeRead(d, bmp, p);
    EXPECT_LT(MaxRssKiB() - before, 256 * 1024);
    if (c.mayLoad && loaded) {
      EXPECT_EQ(SamplesOf(bmp).v, goodPixels.v);
    }
    if (!c.mayLoad) {
      EXPECT_FALSE(loaded);
    }
  }
}

// The header of a huge image reads (it is only numbers); decoding it is
// refused by the size cap before the library allocates its planes.
TEST_F(J2KRobust, HugeImagesReadTheirHeaderOnly) {
  auto d = FromRaw(16, 16, 4, "", "b.j2k");
  for (size_t at : {8, 12, 24, 28}) PutBE(d, at, 60000, 4);
  TBLBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(NativeRead(d, bmp, p, true));
  EXPECT_EQ(p.Width(), 60000);
  EXPECT_EQ(p.SamplesPerPixel(), 3);
  const int64_t before = MaxRssKiB();
  EXPECT_FALSE(NativeRead(d, bmp, p));
  EXPECT_LT(MaxRssKiB() - before, 64 * 1024);

  // The cap counts every plane: a picture just above it is refused.
  const int64_t cap = J2KPlaneByteCap();
  SetJ2KPlaneByteCap(16 * 16 * 4 * 4 - 1);
  const auto small = FromRaw(16, 16, 4, "", "s.j2k");
  EXPECT_FALSE(NativeRead(small, bmp, p));
  SetJ2KPlaneByteCap(16 * 16 * 4 * 4);
  EXPECT_TRUE(NativeRead(small, bmp, p));
  SetJ2KPlaneByteCap(cap);
}

// Sizes the stream cannot back: whatever the header claims, a load that
// the code stream behind it could not describe is refused before anything
// of that size is allocated (also where the plane count would overflow);
// a real picture of that scale, mostly flat, still loads.
TEST_F(J2KRobust, SizesTheStreamCannotBackAreRefused) {
  const auto grey = FromRaw(16, 16, 1, "", "g.j2k", "-n 1");
  const auto colour = FromRaw(16, 16, 3, "", "c.j2k", "-n 1");
  struct Case {
    const char* name;
    const std::vector<uint8_t>* base;
    uint32_t w, h;  // patched into the header
  } cases[] = {
      {"grey, 2^31 - 1 square", &grey, 0x7FFFFFFF, 0x7FFFFFFF},
      {"colour, 2^31 - 1 square", &colour, 0x7FFFFFFF, 0x7FFFFFFF},
      {"grey 12000 x 12000", &grey, 12000, 12000},
      {"colour 6000 x 6000", &colour, 6000, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = *c.base;
    // The image and its single tile both take the claimed size.
    PutBE(d, 8, c.w, 4);
    PutBE(d, 12, c.h, 4);
    PutBE(d, 24, c.w, 4);
    PutBE(d, 28, c.h, 4);
    const int64_t before = MaxRssKiB();
    TBLBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(NativeRead(d, bmp, p));
    EXPECT_LT(MaxRssKiB() - before, 64 * 1024);
    // The header still reads: only the load is refused.
    TIOParams header;
    EXPECT_TRUE(NativeRead(d, bmp, header, true));
    EXPECT_EQ(uint32_t(header.Width()), c.w);
  }

  // A flat desktop of 4800 x 4800 with one empty window, stored lossless:
  // 69 MB of bitmap from 17 KB, past the size any file may claim.
  constexpr int32_t kSide = 4800;
  const std::string head = "P6\n" + std::to_string(kSide) + " " + std::to_string(kSide) + "\n255\n";
  std::vector<uint8_t> ppm(head.begin(), head.end());
  ppm.reserve(ppm.size() + size_t(kSide) * kSide * 3);
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t x = 0; x < kSide; ++x) {
      const bool window = y >= 400 && y < 2600 && x >= 300 && x < 3000;
      const uint8_t px[3] = {uint8_t(window ? 0xEE : 0x3A), uint8_t(window ? 0xEE : 0x6E),
                             uint8_t(window ? 0xEE : 0xA5)};
      ppm.insert(ppm.end(), px, px + 3);
    }
  const auto desktop = Encode(dir, "desktop.ppm", ppm, "desktop.j2k", "");
  ppm = {};
  TBLBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(NativeRead(desktop, bmp, p));
  ASSERT_EQ(bmp.Width(), kSide);
  ASSERT_EQ(bmp.PixelFormat(), bl24RGB);
  const auto* window = static_cast<const uint8_t*>(bmp.GetScanline(1000)) + 1000 * 3;
  const auto* desk = static_cast<const uint8_t*>(bmp.GetScanline(4000)) + 4000 * 3;
  EXPECT_EQ((std::vector<int>{window[0], window[1], window[2]}), (std::vector<int>{0xEE, 0xEE, 0xEE}));
  EXPECT_EQ((std::vector<int>{desk[0], desk[1], desk[2]}), (std::vector<int>{0xA5, 0x6E, 0x3A}));
}

// A code stream that lacks one of its tiles fails, whether the picture is
// decoded tile by tile (full-resolution components) or whole (subsampled
// ones): the library would leave the missing tile black.
TEST_F(J2KRobust, MissingTileFails) {
  for (const char* sub : {"", "@1x1:2x2:2x2"}) {
    SCOPED_TRACE(sub);
    const auto whole = FromRaw(32, 32, 3, sub, "t.j2k", "-n 2 -t 16,16");
    TBLBitmap good;
    ASSERT_TRUE(NativeRead(whole, good, *params));
    // The tile-parts follow the main header, each SOT giving its length.
    std::vector<std::pair<size_t, size_t>> parts;  // offset, length
    size_t at = 2;
    while (at + 4 <= whole.size() && !(whole[at] == 0xFF && whole[at + 1] == 0x90))
      at += 2 + (size_t(whole[at + 2]) << 8 | whole[at + 3]);
    while (at + 10 <= whole.size() && whole[at] == 0xFF && whole[at + 1] == 0x90) {
      const size_t length = size_t(whole[at + 6]) << 24 | size_t(whole[at + 7]) << 16 | size_t(whole[at + 8]) << 8 |
                            whole[at + 9];
      ASSERT_GT(length, 0u);
      parts.emplace_back(at, length);
      at += length;
    }
    ASSERT_EQ(parts.size(), 4u);
    for (size_t drop : {size_t(1), size_t(3)}) {
      SCOPED_TRACE(drop);
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(parts[0].first));
      for (size_t i = 0; i < parts.size(); ++i)
        if (i != drop)
          cut.insert(cut.end(), whole.begin() + std::ptrdiff_t(parts[i].first),
                     whole.begin() + std::ptrdiff_t(parts[i].first + parts[i].second));
      cut.insert(cut.end(), whole.begin() + std::ptrdiff_t(at), whole.end());
      TBLBitmap bmp;
      TIOParams p;
      EXPECT_FALSE(NativeRead(cut, bmp, p));
    }
  }
}

// Component layouts: those the pixel step fills, and those it has no
// picture for, which fail instead of handing back unwritten pixels.
TEST_F(J2KRobust, ComponentLayouts) {
  struct Case {
    const char* name;
    int32_t comps;
    const char* sub;
    const char* out;
    int32_t enumcs;  // patched into the JP2 colour box; 0 keeps it
    bool loads;
  } cases[] = {
      {"2 components: grey from the first", 2, "", "f.j2k", 0, true},
      {"4 components RGB: the fourth unused", 4, "", "f.j2k", 0, true},
      {"5 components in a bare code stream", 5, "", "f.j2k", 0, false},
      {"5 regular components in grey", 5, "", "f.jp2", 17, true},
      {"5 components in grey, the first subsampled", 5, "@2x1:1x1:1x1:1x1:1x1", "f.jp2", 17, false},
      {"3 components in grey", 3, "", "f.jp2", 17, false},
      {"4 irregular components", 4, "@1x1:2x1:2x1:1x1", "f.j2k", 0, false},
      {"4 components in YCbCr", 4, "", "f.jp2", 18, false},
      {"1 component in RGB", 1, "", "f.jp2", 16, true},
      {"unknown colour space", 3, "", "f.jp2", 12, false},
  };
  // Whole and in tiles (decoded tile by tile where the layout allows).
  for (const char* args : {"-n 2", "-n 2 -t 8,8"})
    for (const Case& c : cases) {
      SCOPED_TRACE(args);
      SCOPED_TRACE(c.name);
      auto d = FromRaw(16, 12, c.comps, c.sub, c.out, args);
      if (c.enumcs != 0) PutBE(d, EnumCSAt(d), static_cast<uint32_t>(c.enumcs), 4);
      TBLBitmap bmp;
      TIOParams p;
      ASSERT_EQ(NativeRead(d, bmp, p), c.loads);
      if (!c.loads) continue;
      // The first component is the picture (red, or grey).
      const TSamples got = SamplesOf(bmp);
      for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(got.At(x, y, 0), src.At(x, y, 0));
    }
}

// A YCbCr JP2 converts through the tables; subsampled chroma is shared by
// the pixels it covers.
TEST_F(J2KRobust, YCbCrConverts) {
  for (const char* sub : {"", "@1x1:2x2:2x2"}) {
    SCOPED_TRACE(sub);
    const int32_t w = 16, h = 12, cw = sub[0] ? 8 : 16, ch = sub[0] ? 6 : 12;
    const TSamples Y = Pattern(w, h, 1, 255), Cb = Pattern(cw, ch, 1, 255), Cr = Pattern(cw, ch, 1, 200);
    std::vector<uint8_t> raw;
    for (const TSamples* s : {&Y, &Cb, &Cr})
      for (uint32_t v : s->v) raw.push_back(static_cast<uint8_t>(v));
    auto d = Encode(dir, "in.raw", raw, "y.jp2", std::string("-F 16,12,3,8,u") + sub + " -n 2");
    PutBE(d, EnumCSAt(d), 18, 4);
    TBLBitmap bmp;
    ASSERT_TRUE(NativeRead(d, bmp, *params));
    const TSamples got = SamplesOf(bmp);
    const TBLJ2KYCbCrTables& t = J2KYCbCrTables();
    auto clamp = [](int32_t v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const int32_t yy = int32_t(Y.At(x, y, 0));
        const uint32_t cb = Cb.At(x * cw / w, y * ch / h, 0), cr = Cr.At(x * cw / w, y * ch / h, 0);
        ASSERT_EQ(got.At(x, y, 0), clamp(yy + t.TR[cr]));
        ASSERT_EQ(got.At(x, y, 1), clamp(yy + t.TGb[cb] + t.TGr[cr]));
        ASSERT_EQ(got.At(x, y, 2), clamp(yy + t.TB[cb]));
      }
  }
}

// Signed components are lifted by half their range, as the reference
// decoder shows them: the lowest value black, zero the middle grey.
TEST_F(J2KRobust, SignedSamplesAreLiftedByHalfTheirRange) {
  std::vector<uint8_t> raw;
  const int16_t values[4] = {-2048, -1, 0, 2047};
  for (int i = 0; i < 8 * 8; ++i) {
    const auto v = static_cast<uint16_t>(values[i % 4]);
    raw.push_back(static_cast<uint8_t>(v >> 8));
    raw.push_back(static_cast<uint8_t>(v));
  }
  const auto d = Encode(dir, "in.raw", raw, "s.j2k", "-F 8,8,1,12,s -n 2");
  TBLBitmap bmp;
  ASSERT_TRUE(NativeRead(d, bmp, *params));
  ASSERT_EQ(bmp.PixelFormat(), bl16g);
  const TSamples got = SamplesOf(bmp);
  const uint32_t want[4] = {0, Widened(2047, 12, 16), Widened(2048, 12, 16), 0xFFFF};
  for (int i = 0; i < 64; ++i) ASSERT_EQ(got.v[size_t(i)], want[i % 4]) << i;
}

}  // namespace
