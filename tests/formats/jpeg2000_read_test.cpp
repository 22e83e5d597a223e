// Reading JPEG 2000 files made by the reference encoder: pixels against its
// decoder and ImageMagick, the parameters, and the component layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/formats/codec_fixture.h"
#include "tests/formats/jpeg2000_test_support.h"

namespace {

using namespace bl;
using namespace j2ktest;

class J2KRead : public codectest::TCodecTest {
protected:
  testsupport::ScratchFolder dir{"j2k-read"};
};

// Every regular layout the encoder makes: our pixels are the reference
// decoder's, scaled to the bitmap's depth.
TEST_F(J2KRead, PixelsEqualTheReferenceDecoder) {
  struct Case {
    const char* name;
    int32_t channels, bits;
    const char* args;
    const char* ext;
    TBLPixelFormat format;
  } cases[] = {
      {"rgb8 lossless jp2", 3, 8, "", "jp2", bl24RGB},
      {"grey8 code stream", 1, 8, "", "j2k", bl8g},
      {"rgb8 ratio 20", 3, 8, "-r 20", "jp2", bl24RGB},
      {"rgb8 ratios 40,10 rlcp", 3, 8, "-r 40,10 -p RLCP", "j2k", bl24RGB},
      {"rgb8 tiles", 3, 8, "-t 16,16 -n 3", "jp2", bl24RGB},
      {"rgb8 image offset", 3, 8, "-d 5,3", "jp2", bl24RGB},
      {"grey8 offset and tiles", 1, 8, "-d 7,2 -t 24,20 -n 3", "j2k", bl8g},
      {"rgb8 tiles, tile and image offsets", 3, 8, "-t 20,14 -T 3,2 -d 5,3 -n 3 -r 10", "jp2", bl24RGB},
      {"grey16 tiles", 1, 16, "-F 61,45,1,16,u -t 16,16 -n 3", "jp2", bl16g},
      {"grey12 tiles and image offset", 1, 12, "-F 61,45,1,12,u -d 3,9 -t 13,11 -n 2", "j2k", bl16g},
      {"grey12 raw", 1, 12, "-F 61,45,1,12,u", "j2k", bl16g},
      {"grey16 raw", 1, 16, "-F 61,45,1,16,u", "jp2", bl16g},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool raw = std::string(c.args).find("-F") != std::string::npos;
    const int32_t w = raw ? 61 : 64, h = raw ? 45 : 48;
    const uint32_t maxval = (1u << c.bits) - 1;
    const TSamples src = Pattern(w, h, c.channels, maxval);
    const std::string file = std::string("f.") + c.ext;
    const auto data =
        Encode(dir, raw ? "in.raw" : (c.channels == 1 ? "in.pgm" : "in.ppm"),
               raw ? ToRaw(src, c.bits) : ToPNM(src, maxval), file, c.args);
    const TSamples ref = Decode(dir, file, c.channels == 1);

    TBLBitmap bmp;
    params = std::make_unique<TIOParams>();
    params->SetDpi(72);
    ASSERT_TRUE(NativeRead(data, bmp, *params));
    EXPECT_EQ(bmp.PixelFormat(), c.format);
    EXPECT_EQ(params->BitsPerSample(), c.bits);
    EXPECT_EQ(params->SamplesPerPixel(), c.channels);
    EXPECT_EQ(params->Width(), w);
    EXPECT_EQ(params->Height(), h);
    EXPECT_EQ(params->OriginalWidth(), w);
    EXPECT_EQ(params->ImageCount(), 1);
    EXPECT_NE(params->DpiX(), 72);  // back to the defaults

    const TSamples got = SamplesOf(bmp);
    ASSERT_EQ(got.v.size(), ref.v.size());
    // 8-bit samples as they are; deeper grey scaled up to 16 bits.
    size_t bad = 0;
    for (size_t i = 0; i < ref.v.size(); ++i)
      bad += got.v[i] != (c.bits > 8 ? Widened(ref.v[i], c.bits, 16) : ref.v[i]);
    EXPECT_EQ(bad, 0u);
    if (std::string(c.args).empty()) {
      EXPECT_EQ(ref.v, src.v);  // lossless really is
    }
  }
}

TEST_F(J2KRead, PixelsEqualImageMagick) {
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    const TSamples src = Pattern(40, 30, channels, 255);
    const auto data = Encode(dir, channels == 1 ? "in.pgm" : "in.ppm", ToPNM(src, 255), "f.jp2", "-r 8 -n 3");
    const std::string out =
        testsupport::RunTool("convert '" + dir.File("f.jp2") + "' -depth 8 " + (channels == 1 ? "gray:-" : "rgb:-"));
    TBLBitmap bmp;
    ASSERT_TRUE(NativeRead(data, bmp, *params));
    const TSamples got = SamplesOf(bmp);
    ASSERT_EQ(got.v.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(got.v[i], static_cast<uint8_t>(out[i])) << i;
  }
}

// Subsampled components are read through maps from each pixel's place on
// the reference grid: nearest neighbour, never shifted.
TEST_F(J2KRead, SubsampledComponentsCoverTheirPixels) {
  struct Case {
    const char* name;
    int32_t dx1, dy1, dx2, dy2;  // components 1 and 2; component 0 is full
  } cases[] = {{"2x2 chroma", 2, 2, 2, 2}, {"horizontal only", 2, 1, 2, 1}, {"mixed", 1, 2, 4, 1}};
  const int32_t w = 32, h = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TSamples y = Pattern(w, h, 1, 255);
    const TSamples a = Pattern(w / c.dx1, h / c.dy1, 1, 200);
    const TSamples b = Pattern(w / c.dx2, h / c.dy2, 1, 100);
    std::vector<uint8_t> raw;
    for (const TSamples* s : {&y, &a, &b})
      for (uint32_t v : s->v) raw.push_back(static_cast<uint8_t>(v));
    const std::string f = "-F " + std::to_string(w) + "," + std::to_string(h) + ",3,8,u@1x1:" +
                          std::to_string(c.dx1) + "x" + std::to_string(c.dy1) + ":" + std::to_string(c.dx2) + "x" +
                          std::to_string(c.dy2) + " -n 3";
    const auto data = Encode(dir, "in.raw", raw, "f.j2k", f);
    TBLBitmap bmp;
    ASSERT_TRUE(NativeRead(data, bmp, *params));
    ASSERT_EQ(bmp.PixelFormat(), bl24RGB);
    const TSamples got = SamplesOf(bmp);
    for (int32_t yy = 0; yy < h; ++yy)
      for (int32_t x = 0; x < w; ++x) {
        ASSERT_EQ(got.At(x, yy, 0), y.At(x, yy, 0));
        ASSERT_EQ(got.At(x, yy, 1), a.At(x / c.dx1, yy / c.dy1, 0)) << x << "," << yy;
        ASSERT_EQ(got.At(x, yy, 2), b.At(x / c.dx2, yy / c.dy2, 0)) << x << "," << yy;
      }
  }
}

// The whole image subsampled: the reference grid is twice the size and
// every sample covers two by two pixels.
TEST_F(J2KRead, AllComponentsSubsampled) {
  const TSamples src = Pattern(20, 16, 3, 255);
  const auto data = Encode(dir, "in.ppm", ToPNM(src, 255), "f.jp2", "-s 2,2 -n 3");
  TBLBitmap bmp;
  ASSERT_TRUE(NativeRead(data, bmp, *params));
  EXPECT_EQ(params->Width(), 39);
  EXPECT_EQ(params->Height(), 31);
  const TSamples got = SamplesOf(bmp);
  for (int32_t y = 0; y < 31; ++y)
    for (int32_t x = 0; x < 39; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(got.At(x, y, c), src.At(x / 2, y / 2, c)) << x << "," << y;
}

// The header alone: sizes and depth, nothing decoded, no bitmap touched.
TEST_F(J2KRead, ParametersOnlyReadTheHeader) {
  const TSamples src = Pattern(61, 45, 1, 4095);
  auto data = Encode(dir, "in.raw", ToRaw(src, 12), "f.j2k", "-F 61,45,1,12,u -d 3,9");
  data.resize(data.size() - data.size() / 3);  // the tiles' data need not be there
  TBLBitmap bmp;
  params->SetDpi(50);
  ASSERT_TRUE(NativeRead(data, bmp, *params, true));
  EXPECT_EQ(params->Width(), 61);
  EXPECT_EQ(params->Height(), 45);
  EXPECT_EQ(params->BitsPerSample(), 12);
  EXPECT_EQ(params->SamplesPerPixel(), 1);
  EXPECT_NE(params->DpiX(), 50);
  EXPECT_TRUE(bmp.IsEmpty());
}

// The stream need not start at 0, and the reader leaves what follows alone.
TEST_F(J2KRead, ReadsFromTheCurrentPosition) {
  const TSamples src = Pattern(16, 16, 3, 255);
  const auto data = Encode(dir, "in.ppm", ToPNM(src, 255), "f.jp2", "-n 2");
  std::vector<uint8_t> padded(37 + data.size() + 100, 0xCD);
  std::fill_n(padded.begin(), 37, uint8_t(0xAB));
  std::copy(data.begin(), data.end(), padded.begin() + 37);
  auto s = StreamOf(padded);
  s->SetPosition(37);
  TBLBitmap bmp;
  auto p = Progress();
  NativeJ2KReadStream(*s, &bmp, *params, p, false);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(SamplesOf(bmp).v, src.v);
}

// Grey depths take bl1g, bl8g, bl24RGB or bl16g; bitmaps that stand for
// run-time bitmaps take 24-bit pixels (1-bit grey stays). Samples under the
// bitmap's depth are scaled to its whole range (4 bits: 15 is 255, not
// 240), deeper ones keep their top bits.
TEST_F(J2KRead, PixelFormatByDepth) {
  struct Case {
    int32_t bits;
    TBLPixelFormat format;
    uint32_t (*expect)(uint32_t v);
  } cases[] = {
      {1, bl1g, [](uint32_t v) { return v; }},
      {3, bl24RGB, [](uint32_t v) { return Widened(v, 3, 8); }},
      {4, bl24RGB, [](uint32_t v) { return v * 17; }},
      {8, bl8g, [](uint32_t v) { return v; }},
      {10, bl16g, [](uint32_t v) { return Widened(v, 10, 16); }},
      {12, bl16g, [](uint32_t v) { return Widened(v, 12, 16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const TSamples src = Pattern(24, 10, 1, (1u << c.bits) - 1);
    const auto data = Encode(dir, "in.raw", ToRaw(src, c.bits), "f.j2k",
                             "-F 24,10,1," + std::to_string(c.bits) + ",u -n 2");
    TBLBitmap bmp;
    ASSERT_TRUE(NativeRead(data, bmp, *params));
    ASSERT_EQ(bmp.PixelFormat(), c.format);
    const TSamples got = SamplesOf(bmp);
    for (size_t i = 0; i < src.v.size(); ++i)
      ASSERT_EQ(got.At(int32_t(i % 24), int32_t(i / 24), 0), c.expect(src.v[i]));

    TBLBitmap runTime;
    ASSERT_TRUE(runTime.SetLocation(blTBitmap));
    ASSERT_TRUE(NativeRead(data, runTime, *params));
    EXPECT_EQ(runTime.PixelFormat(), c.bits == 1 ? bl1g : bl24RGB);
    const TSamples rt = SamplesOf(runTime);
    // Deeper samples: their top 8 bits.
    for (size_t i = 0; i < src.v.size(); ++i)
      ASSERT_EQ(rt.At(int32_t(i % 24), int32_t(i / 24), 0), c.bits == 1  ? src.v[i]
                                                            : c.bits > 8 ? src.v[i] >> (c.bits - 8)
                                                                         : c.expect(src.v[i]));
  }
}

// A read cancelled from the progress event fails, and the rows it did not
// reach are not handed back as they came: small pictures (filled row by
// row), large ones (filled by several threads) and tiled ones (filled tile
// by tile, all black once cancelled).
TEST_F(J2KRead, CancelledRead) {
  struct Case {
    int32_t w, h;
    const char* args;
  } cases[] = {{32, 40, "-n 3"}, {640, 480, "-n 3"}, {96, 80, "-n 3 -t 32,32"}};
  for (const auto& [w, h, args] : cases) {
    SCOPED_TRACE(args);
    SCOPED_TRACE(w);
    const TSamples src = Pattern(w, h, 3, 255);
    const auto data = Encode(dir, "in.ppm", ToPNM(src, 255), "f.jp2", args);
    for (int stopAt : {50, 100}) {
      auto s = StreamOf(data);
      TBLBitmap bmp;
      bool flag = false;
      TProgressRec p;
      int32_t last = -1;
      InitProgressRec(nullptr, &flag, p, [&](vcl::TObject*, int32_t per) {
        EXPECT_GE(per, last);
        last = per;
        flag = flag || per >= stopAt;
      });
      NativeJ2KReadStream(*s, &bmp, *params, p, false);
      EXPECT_TRUE(flag);
      ASSERT_EQ(bmp.Height(), h);
      const TSamples got = SamplesOf(bmp);
      // Each row is either the picture's or black.
      for (int32_t y = 0; y < h; ++y) {
        const bool black = got.At(w - 1, y, 1) == 0 && got.At(0, y, 0) == 0;
        for (int32_t x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) ASSERT_EQ(got.At(x, y, c), black ? 0u : src.At(x, y, c)) << x << "," << y;
      }
      // Row by row, the rows after the cancel are not reached; threads may
      // have taken any of them.
      if (stopAt == 50 && w == 32) {
        EXPECT_EQ(got.At(5, h - 1, 1), 0u);
      }
      if (w == 96) {
        EXPECT_EQ(got.At(0, 0, 1), 0u);
      }
    }
  }
}

}  // namespace
