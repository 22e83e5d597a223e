// The TIFF reader's pixel side on files built in the test: odd directories,
// the layouts without a tool to write them, damaged and hostile files, and
// the dispatcher's page check.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "formats/codecs/ccitt.h"
#include "formats/codecs/tiff_codecs.h"
#include "foundation/failure.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "tests/formats/tiff_builder.h"
#include "tests/formats/tiff_reader_support.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace tifftest;
using namespace tiffread;
using testsupport::ScratchFolder;
using Bytes = std::vector<uint8_t>;

class TiffReader : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
};

// One directory with the given tags and its strips (or tiles) appended
// after the structure; the offset and count tags are made here.
Bytes WithStrips(std::vector<TEntry> Entries, const std::vector<Bytes>& Strips, bool Little = true,
                 bool Tiles = false, bool Big = false) {
  const uint16_t offTag = Tiles ? 324 : 273, countTag = Tiles ? 325 : 279;
  std::vector<uint64_t> sizes;
  for (const Bytes& s : Strips) sizes.push_back(s.size());
  auto build = [&](uint64_t Start) {
    std::vector<uint64_t> offsets;
    uint64_t at = Start;
    for (const Bytes& s : Strips) {
      offsets.push_back(at);
      at += s.size();
    }
    std::vector<TEntry> all = Entries;
    if (!Strips.empty()) {
      all.push_back(Long(offTag, offsets));
      all.push_back(Long(countTag, sizes));
    }
    std::stable_sort(all.begin(), all.end(), [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
    return TBuilder(Little, Big).Build({{all}});
  };
  Bytes out = build(0);
  out = build(out.size());
  for (const Bytes& s : Strips) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The usual tags of a W × H image.
std::vector<TEntry> Tags(uint32_t W, uint32_t H, std::vector<uint64_t> Bits, uint16_t Photometric,
                         uint16_t Compression = 1, std::vector<TEntry> More = {}) {
  std::vector<TEntry> e{Long(256, {W}), Long(257, {H}), Short(258, Bits), Short(259, {Compression}),
                        Short(262, {Photometric}), Short(277, {Bits.size()})};
  e.insert(e.end(), More.begin(), More.end());
  return e;
}

Bytes Deflate(const Bytes& Raw) {
  uLongf n = compressBound(static_cast<uLong>(Raw.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, Raw.data(), static_cast<uLong>(Raw.size()), 9), Z_OK);
  out.resize(n);
  return out;
}

Bytes RGB(std::initializer_list<int> V) {
  Bytes out;
  for (int v : V) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// ---- Layouts no tool here writes

TEST_F(TiffReader, LayoutsBuiltByHand) {
  struct Case {
    const char* Name;
    Bytes File;
    TOptions Options;
    Bytes Pixels;  // R, G, B per pixel
    Bytes Alpha;   // empty: no mask expected
  };
  const float fa[] = {0.25f, 1.0f, 0.0f, 4.0f, -1.0f, 0.5f};
  Bytes floatLE(24), floatBE(24);
  std::memcpy(floatLE.data(), fa, 24);
  for (size_t i = 0; i < 24; ++i) floatBE[i] = floatLE[i / 4 * 4 + 3 - i % 4];
  auto floatRGB = [](float v) {
    return static_cast<uint8_t>(std::clamp(std::nearbyint(std::pow(std::max(v, 0.0f), 0.4547069271758437) * 255), 0.0, 255.0));
  };
  const uint8_t f0 = floatRGB(0.25f), f5 = floatRGB(0.5f);

  const std::vector<Case> cases = {
      {"equal bits per sample are one depth", WithStrips(Tags(1, 1, {8, 8, 8}, 2), {RGB({10, 20, 30})}), {},
       RGB({10, 20, 30}), {}},
      // Two extra samples, the first associated alpha: colours come back
      // divided, and a colour past its alpha stops at 255.
      {"associated alpha divides", WithStrips(Tags(2, 1, {8, 8, 8, 8, 8}, 2, 1, {Short(338, {1, 0})}),
                                              {RGB({50, 100, 200, 128, 9, 200, 10, 0, 100, 7})}),
       {}, RGB({99, 199, 255, 255, 25, 0}), RGB({128, 100})},
      {"one associated alpha divides too", WithStrips(Tags(1, 1, {8, 8, 8, 8}, 2, 1, {Short(338, {1})}),
                                                       {RGB({50, 100, 200, 128})}),
       {}, RGB({99, 199, 255}), RGB({128})},
      // Grey with associated alpha is divided as RGB is; 16-bit words at
      // full depth (0x4000 under 0x8000 is 0x8000). Unassociated stays.
      {"grey and associated alpha", WithStrips(Tags(2, 1, {8, 8}, 1, 1, {Short(338, {1})}),
                                               {RGB({50, 128, 200, 255})}),
       {}, RGB({99, 99, 99, 200, 200, 200}), RGB({128, 255})},
      {"grey planes and associated alpha",
       WithStrips(Tags(2, 1, {8, 8}, 1, 1, {Short(284, {2}), Short(338, {1})}), {RGB({50, 200}), RGB({128, 255})}),
       {}, RGB({99, 99, 99, 200, 200, 200}), RGB({128, 255})},
      {"16-bit grey and associated alpha", WithStrips(Tags(1, 1, {16, 16}, 1, 1, {Short(338, {1})}),
                                                      {RGB({0x00, 0x40, 0x00, 0x80})}),
       {}, RGB({128, 128, 128}), RGB({128})},
      {"16-bit grey planes and associated alpha",
       WithStrips(Tags(1, 1, {16, 16}, 1, 1, {Short(284, {2}), Short(338, {1})}), {RGB({0x00, 0x40}), RGB({0x00, 0x80})}),
       {}, RGB({128, 128, 128}), RGB({128})},
      {"grey and unassociated alpha", WithStrips(Tags(2, 1, {8, 8}, 1, 1, {Short(338, {2})}),
                                                 {RGB({50, 128, 200, 255})}),
       {}, RGB({50, 50, 50, 200, 200, 200}), RGB({128, 255})},
      {"rgb and unassociated alpha", WithStrips(Tags(1, 1, {8, 8, 8, 8}, 2, 1, {Short(338, {2})}),
                                                {RGB({1, 2, 3, 4})}),
       {}, RGB({1, 2, 3}), RGB({4})},
      // The alpha byte of a palette pixel is taken as stored.
      {"palette with alpha", WithStrips(Tags(2, 1, {8, 8}, 3, 1, {Short(320, {10, 20, 30, 40, 50, 60}),
                                                                   Short(338, {2})}),
                                        {RGB({0, 200, 1, 3})}),
       {}, RGB({10, 30, 50, 20, 40, 60}), RGB({200, 3})},
      // A colour map with fewer entries than the depth indexes: the ones it
      // has are used, the others are black.
      {"short colour map", WithStrips(Tags(3, 1, {8}, 3, 1, {Short(320, {1000, 2000, 3000, 4000, 5000, 6000})}),
                                      {RGB({0, 1, 2})}),
       {}, RGB({3, 11, 19, 7, 15, 23, 0, 0, 0}), {}},
      // White-is-zero gray gives the same levels natively as in colour.
      {"8-bit white-is-zero", WithStrips(Tags(2, 1, {8}, 0), {RGB({0, 200})}), {},
       RGB({255, 255, 255, 55, 55, 55}), {}},
      {"8-bit white-is-zero, native", WithStrips(Tags(2, 1, {8}, 0), {RGB({0, 200})}), {.Native = true},
       RGB({255, 255, 255, 55, 55, 55}), {}},
      {"16-bit gray of Look@Molli", WithStrips(Tags(2, 1, {16}, 1, 1, {Ascii(305, "Look@Molli v1.1 b")}),
                                               {RGB({0xFF, 0x0F, 0x00, 0x08})}),
       {}, RGB({255, 255, 255, 128, 128, 128}), {}},
      {"16-bit gray", WithStrips(Tags(2, 1, {16}, 1), {RGB({0xFF, 0x0F, 0x00, 0x80})}), {},
       RGB({15, 15, 15, 128, 128, 128}), {}},
      {"16-bit gray big-endian", WithStrips(Tags(2, 1, {16}, 1), {RGB({0x0F, 0xFF, 0x80, 0x00})}, false), {},
       RGB({15, 15, 15, 128, 128, 128}), {}},
      {"12-bit white-is-zero", WithStrips(Tags(2, 1, {12}, 0), {RGB({0x12, 0x3F, 0xFF})}), {},
       RGB({0xED, 0xED, 0xED, 0, 0, 0}), {}},
      {"12-bit gray, odd width", WithStrips(Tags(3, 1, {12}, 1), {RGB({0x12, 0x3A, 0xBC, 0x7F, 0x00})}), {},
       RGB({0x12, 0x12, 0x12, 0xAB, 0xAB, 0xAB, 0x7F, 0x7F, 0x7F}), {}},
      {"5-5-5 words", WithStrips(Tags(1, 1, {16}, 2), {RGB({0x1F, 0x7C})}), {}, RGB({248, 0, 248}), {}},
      {"float RGB little-endian", WithStrips(Tags(2, 1, {32, 32, 32}, 2, 1, {Short(339, {3, 3, 3})}), {floatLE}),
       {}, RGB({f0, 255, 0, 255, 0, f5}), {}},
      {"float RGB big-endian", WithStrips(Tags(2, 1, {32, 32, 32}, 2, 1, {Short(339, {3, 3, 3})}), {floatBE}, false),
       {}, RGB({f0, 255, 0, 255, 0, f5}), {}},
      {"rows per strip 2^32 - 1", WithStrips(Tags(2, 2, {8}, 1, 1, {Long(278, {0xFFFFFFFFu})}),
                                             {RGB({1, 2, 3, 4})}),
       {}, RGB({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}), {}},
      // A version word other than 42 is still classic TIFF.
      {"version 0", [] {
         Bytes f = WithStrips(Tags(1, 1, {8}, 1), {RGB({77})});
         f[2] = 0;
         return f;
       }(), {}, RGB({77, 77, 77}), {}},
      // Seven rows of a 7 × 7 image in tiles of 3 × 5: the right and bottom
      // tiles hang over and are cut.
      {"odd tile sizes", [] {
         std::vector<Bytes> tiles;
         for (int ty = 0; ty < 2; ++ty)
           for (int tx = 0; tx < 3; ++tx) {
             Bytes t;
             for (int y = 0; y < 5; ++y)
               for (int x = 0; x < 3; ++x) t.push_back(static_cast<uint8_t>((ty * 5 + y) * 10 + tx * 3 + x));
             tiles.push_back(t);
           }
         return WithStrips(Tags(7, 7, {8}, 1, 1, {Long(322, {3}), Long(323, {5})}), tiles, true, true);
       }(), {}, [] {
         Bytes p;
         for (int y = 0; y < 7; ++y)
           for (int x = 0; x < 7; ++x)
             for (int k = 0; k < 3; ++k) p.push_back(static_cast<uint8_t>(y * 10 + x));
         return p;
       }(), {}},
      // A tile far taller than the image decodes the rows there are.
      {"tile taller than the image", WithStrips(Tags(2, 2, {8}, 1, 1, {Long(322, {2}), Long(323, {0x7FFFFFFF})}),
                                                {RGB({1, 2, 3, 4})}, true, true),
       {}, RGB({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}), {}},
      // Tags 273 and 279 serve a tiled image without tile offsets.
      {"tiles listed as strips", WithStrips(Tags(2, 1, {8}, 1, 1, {Long(322, {2}), Long(323, {1})}),
                                            {RGB({5, 6})}),
       {}, RGB({5, 5, 5, 6, 6, 6}), {}},
      {"one tile asked for", WithStrips(Tags(4, 1, {8}, 1, 1, {Long(322, {1}), Long(323, {1})}),
                                        {RGB({5}), RGB({6}), RGB({7}), RGB({8})}, true, true),
       {.GetTile = 2}, RGB({7, 7, 7}), {}},
      // A bilevel image that calls itself RGB: black-is-zero when
      // PackBits-coded, white-is-zero when fax-coded.
      {"bilevel RGB in PackBits", WithStrips(Tags(8, 1, {1}, 2, 32773), {RGB({0, 0xF0})}), {},
       RGB({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {}},
      {"bilevel RGB in Group 4", WithStrips(Tags(8, 1, {1}, 2, 4), {RGB({0x80, 0x08, 0x00, 0x80})}), {},
       Bytes(24, 255), {}},
      {"deflate strip of an 8-bit palette with predictor",
       WithStrips(Tags(3, 1, {8}, 3, 8, {Short(317, {2}), Short(320, {0, 10, 20, 0, 11, 21, 0, 12, 22})}),
                  {Deflate(RGB({1, 1, 255}))}),
       {}, RGB({10, 11, 12, 20, 21, 22, 10, 11, 12}), {}},
  };
  for (const Case& c : cases) {
    TLoad r = ReadTIFF(c.File, c.Options);
    ASSERT_FALSE(r.Aborting) << c.Name;
    EXPECT_EQ(RGBBytes(*r.Bitmap), c.Pixels) << c.Name;
    if (c.Alpha.empty()) {
      // A mask made for the layout stays opaque.
      if (r.Mask != nullptr) {
        const Bytes m = MaskBytes(*r.Mask);
        EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](uint8_t v) { return v == 255; })) << c.Name;
      }
    } else {
      ASSERT_NE(r.Mask, nullptr) << c.Name;
      EXPECT_EQ(MaskBytes(*r.Mask), c.Alpha) << c.Name;
    }
  }
}

// 16-bit IEEE halves are floats, not integers: each file of halves loads
// as its twin of 32-bit floats with the same values does, in colour and
// natively, stored plainly and deflated behind the floating-point
// predictor.

// A file that ends inside a strip or a tile (its byte count runs past the
// end) keeps the rows it holds and fails as cut short: the rest was never
// in the file. A strip's count running exactly to the end loads.
TEST_F(TiffReader, AFileEndingInsideAStripOrTileKeepsItsRowsAndFails) {
  const Bytes strip = WithStrips(Tags(2, 2, {8}, 1), {RGB({1, 2, 3, 4})});
  const Bytes tiles = WithStrips(Tags(2, 2, {8}, 1, 1, {Long(322, {2}), Long(323, {1})}),
                                 {RGB({1, 2}), RGB({3, 4})}, true, true);
  for (const Bytes& whole : {strip, tiles}) {
    TLoad r = ReadTIFF(whole);
    ASSERT_FALSE(r.Aborting);
    EXPECT_EQ(RGBBytes(*r.Bitmap), RGB({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
    const Bytes cut(whole.begin(), whole.end() - 1);
    r = ReadTIFF(cut);
    EXPECT_TRUE(r.Aborting);
    const Bytes got = RGBBytes(*r.Bitmap);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 9), RGB({1, 1, 1, 2, 2, 2, 3, 3, 3}));
  }
}

TEST_F(TiffReader, HalfFloatsLoadAsTheirTwinsOfFloats) {
  // Values a half holds exactly: in range, past it, below it, the
  // smallest subnormal, infinity and NaN.
  const uint16_t halves[] = {0x0000, 0x3400, 0x3800, 0x3A00, 0x3C00, 0x4000,
                             0xBC00, 0x0001, 0x7C00, 0x7E00, 0x7BFF, 0x3555};
  const int n = sizeof halves / sizeof halves[0];
  auto floatOf = [](uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const float v = e == 0    ? std::ldexp(static_cast<float>(m), -24)
                    : e == 31 ? (m == 0 ? INFINITY : NAN)
                              : std::ldexp(static_cast<float>(m + 1024), e - 25);
    return (h & 0x8000) != 0 ? -v : v;
  };
  // Samples as stored, little-endian; behind the predictor the bytes of
  // each row go most significant plane first, then differenced by pixel.
  auto row = [](const std::vector<uint32_t>& Samples, int Width, int PerPixel, bool Predicted) {
    const size_t count = Samples.size();
    Bytes out(count * Width);
    if (!Predicted) {
      for (size_t i = 0; i < count; ++i)
        for (int b = 0; b < Width; ++b) out[i * Width + b] = static_cast<uint8_t>(Samples[i] >> (8 * b));
      return out;
    }
    for (size_t i = 0; i < count; ++i)
      for (int b = 0; b < Width; ++b) out[b * count + i] = static_cast<uint8_t>(Samples[i] >> (8 * (Width - 1 - b)));
    for (size_t k = out.size() - 1; k >= static_cast<size_t>(PerPixel); --k)
      out[k] = static_cast<uint8_t>(out[k] - out[k - PerPixel]);
    return out;
  };
  for (const int samples : {1, 3})
    for (const bool predicted : {false, true}) {
      // Grey: one value a pixel; colour: the values turned round by one
      // sample a pixel, so every channel meets every value.
      std::vector<uint32_t> half16, float32;
      for (int x = 0; x < n; ++x)
        for (int k = 0; k < samples; ++k) {
          const uint16_t h = halves[(x + k) % n];
          half16.push_back(h);
          const float f = floatOf(h);
          uint32_t u;
          std::memcpy(&u, &f, 4);
          float32.push_back(u);
        }
      auto file = [&](const std::vector<uint32_t>& Samples, uint64_t Bits) {
        const Bytes raw = row(Samples, static_cast<int>(Bits / 8), samples, predicted);
        std::vector<TEntry> more = {Short(339, std::vector<uint64_t>(samples, 3))};
        if (predicted) more.push_back(Short(317, {3}));
        return WithStrips(
            Tags(n, 1, std::vector<uint64_t>(samples, Bits), samples == 1 ? 1 : 2, predicted ? 8 : 1, more),
            {predicted ? Deflate(raw) : raw});
      };
      const Bytes halfFile = file(half16, 16), floatFile = file(float32, 32);
      for (const bool native : {false, true}) {
        SCOPED_TRACE(std::to_string(samples) + " samples" + (predicted ? ", predicted" : "") +
                     (native ? ", native" : ""));
        TLoad h = ReadTIFF(halfFile, {.Native = native});
        TLoad f = ReadTIFF(floatFile, {.Native = native});
        ASSERT_FALSE(h.Aborting);
        ASSERT_FALSE(f.Aborting);
        ASSERT_EQ(h.Bitmap->PixelFormat(), f.Bitmap->PixelFormat());
        EXPECT_EQ(RawBytes(*h.Bitmap), RawBytes(*f.Bitmap));
      }
    }
  // Black and white halves (0 and 1.0) are black and white, never the
  // integer reading of their bits (1.0 as grey 60).
  for (const int samples : {1, 3}) {
    Bytes raw;
    for (const uint16_t h : {0x0000, 0x3C00})
      for (int k = 0; k < samples; ++k) raw.insert(raw.end(), {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)});
    const Bytes f = WithStrips(Tags(2, 1, std::vector<uint64_t>(samples, 16), samples == 1 ? 1 : 2, 1,
                                    {Short(339, std::vector<uint64_t>(samples, 3))}),
                               {raw});
    TLoad r = ReadTIFF(f, {.Normalize = false});
    ASSERT_FALSE(r.Aborting) << samples;
    EXPECT_EQ(RGBBytes(*r.Bitmap), RGB({0, 0, 0, 255, 255, 255})) << samples;
  }
}

// Turned upright, the picture takes its alpha mask along.
TEST_F(TiffReader, OrientationTurnsTheAlphaMaskToo) {
  for (uint16_t orientation : {2, 3, 6, 8}) {
    const Bytes f = WithStrips(Tags(3, 1, {8, 8, 8, 8}, 2, 1, {Short(274, {orientation}), Short(338, {2})}),
                               {RGB({10, 0, 0, 100, 20, 0, 0, 150, 30, 0, 0, 200})});
    TLoad r = ReadTIFF(f, {.Orient = true});
    ASSERT_FALSE(r.Aborting) << orientation;
    ASSERT_NE(r.Mask, nullptr);
    ASSERT_EQ(r.Mask->Width(), r.Bitmap->Width()) << orientation;
    ASSERT_EQ(r.Mask->Height(), r.Bitmap->Height()) << orientation;
    const Bytes rgb = RGBBytes(*r.Bitmap), alpha = MaskBytes(*r.Mask);
    ASSERT_EQ(alpha.size(), 3u);
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(alpha[p], 50 + 5 * rgb[3 * p]) << orientation << " pixel " << p;
  }
}

// Modified Huffman rows (compression 2) start on a byte each; decoded with
// a set bit for white, they are inverted for black-is-zero like the other
// fax codings.
TEST_F(TiffReader, ModifiedHuffmanRowsAndTheirPhotometric) {
  const Bytes rowA{0xF0, 0x00}, rowB{0x0F, 0xC0};  // set bit black, 10 pixels
  vcl::TMemoryStream s;
  bool aborting = false;
  for (const Bytes* row : {&rowA, &rowB}) CCITTEncodeRowMH(row->data(), 10, s, aborting, 1);
  ASSERT_FALSE(aborting);
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  const Bytes strip(p, p + s.Size());
  auto pixels = [](const Bytes& A, const Bytes& B, bool BlackIsSet) {
    Bytes out;
    for (const Bytes* row : {&A, &B})
      for (int x = 0; x < 10; ++x) {
        const bool black = ((*row)[x >> 3] >> (7 - (x & 7))) & 1;
        const uint8_t v = black == BlackIsSet ? 0 : 255;
        out.insert(out.end(), {v, v, v});
      }
    return out;
  };
  for (uint16_t photometric : {0, 1}) {
    TLoad r = ReadTIFF(WithStrips(Tags(10, 2, {1}, photometric, 2), {strip}));
    ASSERT_FALSE(r.Aborting);
    ASSERT_EQ(r.Bitmap->PixelFormat(), bl1g);
    // White-is-zero shows the fax picture; black-is-zero its negative.
    EXPECT_EQ(RGBBytes(*r.Bitmap), pixels(rowA, rowB, photometric == 0)) << photometric;
  }
}

TEST_F(TiffReader, SubImagesAreReadThroughSubIFDs) {
  // Page 0 is 1 × 1; its sub-image, 2 × 1, follows it: a directory of
  // eight inline entries, then its strip.
  const auto at = static_cast<uint32_t>(WithStrips(Tags(1, 1, {8}, 1, 1, {Long(330, {0})}), {RGB({9})}).size());
  Bytes file = WithStrips(Tags(1, 1, {8}, 1, 1, {Long(330, {at})}), {RGB({9})});
  ASSERT_EQ(file.size(), at);
  const uint32_t dirSize = 2 + 8 * 12 + 4;
  std::vector<TEntry> e = Tags(2, 1, {8}, 1, 1, {Long(273, {at + dirSize}), Long(279, {2})});
  std::stable_sort(e.begin(), e.end(), [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
  Bytes dir = TBuilder(true, false).Build({{e}});
  dir.erase(dir.begin(), dir.begin() + 8);  // its header
  ASSERT_EQ(dir.size(), dirSize);
  file.insert(file.end(), dir.begin(), dir.end());
  file.push_back(40);
  file.push_back(50);

  TLoad page = ReadTIFF(file);
  ASSERT_FALSE(page.Aborting);
  EXPECT_EQ(RGBBytes(*page.Bitmap), RGB({9, 9, 9}));
  TLoad sub = ReadTIFF(file, {.SubIndex = 0});
  ASSERT_FALSE(sub.Aborting);
  EXPECT_EQ(sub.Pages, 1);
  EXPECT_EQ(RGBBytes(*sub.Bitmap), RGB({40, 40, 40, 50, 50, 50}));
}

// Colour spaces converted by formula: black, white and a strong red.
TEST_F(TiffReader, YCbCrAndLabRows) {
  struct Case {
    const char* Name;
    Bytes File;
    Bytes Pixels;
  } cases[] = {
      // Pairs of pixels share their chroma; a row of 3 pixels takes 8 bytes.
      {"YCbCr 2 x 1, odd width",
       WithStrips(Tags(3, 2, {8, 8, 8}, 6, 1, {Short(530, {2, 1})}),
                  {RGB({0, 255, 128, 128, 76, 0, 85, 255, 0, 255, 128, 128, 76, 0, 85, 255})}),
       RGB({0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0})},
      {"YCbCr 1 x 1", WithStrips(Tags(2, 1, {8, 8, 8}, 6, 1, {Short(530, {1, 1})}), {RGB({255, 128, 128, 76, 85, 255})}),
       RGB({255, 255, 255, 255, 0, 0})},
      {"CIE L*a*b*", WithStrips(Tags(2, 1, {8, 8, 8}, 8), {RGB({255, 0, 0, 0, 0, 0})}), RGB({255, 255, 255, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    TLoad r = ReadTIFF(c.File);
    ASSERT_FALSE(r.Aborting) << c.Name;
    const Bytes got = RGBBytes(*r.Bitmap);
    ASSERT_EQ(got.size(), c.Pixels.size()) << c.Name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.Pixels[i], 3) << c.Name << " byte " << i;
  }
}

TEST_F(TiffReader, ResolutionAndPositionInCentimetres) {
  const Bytes f = WithStrips(Tags(1, 1, {8}, 1, 1,
                                  {Rational(282, {{100, 1}}), Rational(283, {{100, 1}}), Short(296, {3}),
                                   Rational(286, {{254, 100}}), Rational(287, {{508, 100}})}),
                             {RGB({0})});
  TLoad r = ReadTIFF(f);
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Params->DpiX(), 254);
  // 2.54 cm is one inch, 5.08 cm two.
  EXPECT_EQ(r.Params->TIFF_XPos(), 1);
  EXPECT_EQ(r.Params->TIFF_YPos(), 2);
}

// ---- Files that must fail, and fail safely

TEST_F(TiffReader, BadDirectoriesAbortWithoutHugeAllocations) {
  struct Case {
    const char* Name;
    Bytes File;
  };
  const Bytes px{1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"unequal bits per sample", WithStrips(Tags(1, 1, {8, 8, 16}, 2), {Bytes(4)})},
      {"no strip offsets", WithStrips(Tags(2, 2, {8}, 1), {})},
      {"strip past the file", [] {
         Bytes f = WithStrips(Tags(2, 2, {8}, 1), {Bytes{1, 2, 3, 4}});
         f.resize(f.size() - 4);
         return f;
       }()},
      {"unknown compression", WithStrips(Tags(2, 2, {8}, 1, 34000), {px})},
      {"layout without a conversion", WithStrips(Tags(2, 2, {4, 4, 4}, 2), {px})},
      {"no samples", WithStrips(Tags(2, 2, {}, 1, 1, {Short(277, {0})}), {px})},
      {"64-bit samples", WithStrips(Tags(2, 2, {64}, 1), {Bytes(32)})},
      {"YCbCr 3 x 3", WithStrips(Tags(3, 3, {8, 8, 8}, 6, 1, {Short(530, {3, 3})}), {Bytes(11)})},
      {"tile width 0", WithStrips(Tags(2, 2, {8}, 1, 1, {Long(322, {0}), Long(323, {16})}), {px}, true, true)},
      {"tile length only", WithStrips(Tags(2, 2, {8}, 1, 1, {Long(323, {16})}), {px}, true, true)},
      {"huge tile width", WithStrips(Tags(2, 2, {8}, 1, 1, {Long(322, {0x40000000}), Long(323, {1})}), {px}, true,
                                     true)},
      {"strips missing", WithStrips(Tags(1, 4, {8}, 1, 1, {Long(278, {1})}), {Bytes{1}, Bytes{2}})},
      {"tiles missing", WithStrips(Tags(40, 40, {8}, 1, 1, {Long(322, {16}), Long(323, {16})}), {Bytes(256)}, true,
                                   true)},
      {"huge image", WithStrips(Tags(200000, 200000, {8, 8, 8}, 2, 32773), {px})},
      {"huge deflate image", WithStrips(Tags(60000, 60000, {8}, 1, 8), {Deflate(Bytes(4096))})},
      {"huge fax image", WithStrips(Tags(0x7FFFFFF0, 0x7FFFFFF0, {1}, 0, 4), {px})},
      // A white fax row costs a bit however wide it claims to be: 85 bytes
      // may not stand for 11 million pixels a row (721 MB).
      {"wide fax image", WithStrips(Tags(11272192, 512, {1}, 0, 4), {Bytes(85)})},
      // The strip holds 10 bytes; the other 20 KB of the file are a tag's
      // value and back no pixel of it (20000 x 30000, 75 MB).
      {"strip smaller than the file", WithStrips(Tags(20000, 30000, {1}, 0, 5,
                                                      {tifftest::Bytes(700, 1, std::string(20000, 'x'))}),
                                                 {Bytes(10)})},
      {"many samples", WithStrips(Tags(2, 2, std::vector<uint64_t>(40, 8), 2), {Bytes(160)})},
      {"broken LZW", WithStrips(Tags(2, 2, {8}, 1, 5), {Bytes{0x80, 0x4B, 0x00}})},
  };
  for (const Case& c : cases) {
    TLoad r = ReadTIFF(c.File);
    EXPECT_TRUE(r.Aborting) << c.Name;
    // Whatever was allocated stays small.
    EXPECT_LE(int64_t{r.Bitmap->Width()} * r.Bitmap->Height(), 1 << 20) << c.Name;
  }
}

// A failed read says why: the kind of failure, the words that name what
// failed, and where the data ends or the damage is when that is known.
TEST_F(TiffReader, FailedReadsGiveTheirReason) {
  struct Case {
    const char* Name;
    Bytes File;
    TBLFailureKind Kind;
    const char* Words;
    int64_t Offset;  // -2: not judged
  };
  const Bytes twoStrips = WithStrips(Tags(4, 4, {8}, 1, 1, {Long(278, {2})}), {Bytes(8, 7), Bytes(8, 9)});
  // The data ends three bytes into the first strip: the second lies past it.
  const Bytes cutInStrips(twoStrips.begin(), twoStrips.end() - 13);
  Bytes directoryPastEnd = twoStrips;
  directoryPastEnd[4] = 0x00, directoryPastEnd[5] = 0x40;  // first directory at 16384
  // A fake JPEG stream: start of image, then a frame header too short for
  // libjpeg to take.
  Bytes badJPEG{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02};
  badJPEG.resize(64, 0x55);
  const std::vector<Case> cases = {
      {"cut inside the strips", cutInStrips, blfkCutShort, "before strip 2", static_cast<int64_t>(cutInStrips.size())},
      {"directory past the end", directoryPastEnd, blfkCutShort, "first image directory (at offset 16384)",
       static_cast<int64_t>(directoryPastEnd.size())},
      {"cut inside the directory", Bytes(twoStrips.begin(), twoStrips.begin() + 30), blfkCutShort,
       "inside the image directory at offset 8", 30},
      {"unsupported compression", WithStrips(Tags(2, 2, {8}, 1, 34712), {Bytes(4)}), blfkNotSupported,
       "compression 34712", -2},
      {"layout without a conversion", WithStrips(Tags(2, 2, {5, 5, 5}, 2), {Bytes(8)}), blfkNotSupported,
       "3 samples of 5 bits, RGB", -2},
      {"samples of unequal depths", WithStrips(Tags(1, 1, {8, 8, 16}, 2), {Bytes(4)}), blfkNotSupported,
       "unequal depths (8, 8, 16 bits)", -2},
      {"beyond the budget", WithStrips(Tags(200000, 200000, {8, 8, 8}, 2, 32773), {Bytes(4)}), blfkTooLarge,
       "200000 x 200000 pixels", -2},
      {"broken LZW", WithStrips(Tags(2, 2, {8}, 1, 5), {Bytes{0x80, 0x4B, 0x00}}), blfkDamaged, "LZW", -2},
      {"JPEG the codec refuses", WithStrips(Tags(8, 8, {8, 8, 8}, 2, 7), {badJPEG}), blfkCodecFailed, "libjpeg", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    vcl::TMemoryStream ms;
    ms.WriteBuffer(c.File.data(), static_cast<int64_t>(c.File.size()));
    ms.SetPosition(0);
    EXPECT_LT(io->LoadFromStreamTIFF(ms), 0);
    const TBLFailure failure = io->LastFailure();
    EXPECT_EQ(failure.Kind, c.Kind) << FailureText(failure);
    EXPECT_NE(failure.Text.find(c.Words), std::string::npos) << FailureText(failure);
    if (c.Offset != -2) {
      EXPECT_EQ(failure.Offset, c.Offset) << FailureText(failure);
    }
  }
}

// A deflate strip that inflates far past its rows is cut at what the rows
// hold: the read ends quickly with the rows there are.
// Size bytes of Value deflated at level 9, fed from one small buffer: the
// same bytes as Deflate of the whole run, without first filling (and
// faulting in) half a gigabyte for its input and output.
Bytes DeflatedRun(uint8_t Value, size_t Size) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes chunk(size_t{1} << 16, Value), out, buffer(size_t{1} << 16);
  size_t left = Size;
  do {
    const size_t take = std::min(left, chunk.size());
    left -= take;
    z.next_in = chunk.data();
    z.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.insert(out.end(), buffer.begin(), buffer.end() - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  return out;
}

TEST_F(TiffReader, DeflateBombIsCutAtTheStrip) {
  const Bytes bomb = DeflatedRun(7, size_t{256} << 20);
  TLoad r = ReadTIFF(WithStrips(Tags(16, 16, {8}, 1, 8), {bomb}));
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(RGBBytes(*r.Bitmap), Bytes(16 * 16 * 3, 7));
}

// Deflate strips inflate ahead on the threads the settings allow, in
// batches; the rows must come out as a one-thread read gives them, with a
// damaged strip in the middle keeping what it holds and the predictor
// undone.
TEST_F(TiffReader, DeflateStripsInflatedOnSeveralThreadsMatchOneThread) {
  const uint32_t w = 37, h = 200, rowsPerStrip = 2;
  std::vector<Bytes> strips;
  for (uint32_t y = 0; y < h; y += rowsPerStrip) {
    Bytes raw;
    for (uint32_t r = y; r < y + rowsPerStrip; ++r)
      for (uint32_t x = 0; x < w * 3; ++x) raw.push_back(static_cast<uint8_t>(x == 0 ? r * 7 : (x * 13 + r) % 5));
    Bytes packed = Deflate(raw);
    // Strip 40 is cut short and strip 77 damaged in its middle.
    if (y / rowsPerStrip == 40) packed.resize(packed.size() / 2);
    if (y / rowsPerStrip == 77) packed[packed.size() / 2] ^= 0x5A;
    strips.push_back(packed);
  }
  const Bytes file = WithStrips(Tags(w, h, {8, 8, 8}, 2, 8, {Long(278, {rowsPerStrip}), Short(317, {2})}), strips);
  auto read = [&](int32_t Threads) {
    BLGlobalSettings()->SetImageProcMaxThreads(Threads);
    return ReadTIFF(file);
  };
  TLoad one = read(1);
  for (int32_t threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    TLoad many = read(threads);
    EXPECT_EQ(many.Aborting, one.Aborting);
    EXPECT_EQ(RGBBytes(*many.Bitmap), RGBBytes(*one.Bitmap));
  }
  // An undamaged strip decodes whole: its rows are the running sums of the
  // stored differences, red first, here in the bitmap's blue-green-red.
  for (uint32_t r : {0u, 1u, 199u}) {
    Bytes want(w * 3);
    for (uint32_t x = 0; x < w * 3; ++x) {
      const uint8_t d = static_cast<uint8_t>(x == 0 ? r * 7 : (x * 13 + r) % 5);
      want[x] = static_cast<uint8_t>(d + (x >= 3 ? want[x - 3] : 0));
    }
    const auto* line = static_cast<const uint8_t*>(one.Bitmap->GetScanline(static_cast<int32_t>(r)));
    for (uint32_t x = 0; x < w; ++x) {
      EXPECT_EQ(line[3 * x + 2], want[3 * x]) << r << " " << x;
      EXPECT_EQ(line[3 * x], want[3 * x + 2]) << r << " " << x;
    }
  }
}

// 8-bit RGB rows of LZW and Deflate strips, with and without horizontal
// differences, at widths around the five-pixel steps of the row loop: the
// bitmap holds the stored pixels in blue-green-red, whether the rows go the
// quick way (the default converter) or through the colour converter (with
// colour management on, which here finds no profile and swaps the same).
TEST_F(TiffReader, RGBRowsOfEveryWidthReadAlikeOnEveryRoad) {
  const uint32_t h = 5, rowsPerStrip = 2;
  for (uint32_t w : {1u, 2u, 5u, 6u, 7u, 10u, 11u, 16u, 33u}) {
    std::mt19937 rng(w);
    Bytes pixels(static_cast<size_t>(w) * h * 3);
    for (auto& b : pixels) b = static_cast<uint8_t>(rng());
    for (uint16_t compression : {uint16_t{5}, uint16_t{8}}) {
      for (bool differences : {false, true}) {
        std::vector<Bytes> strips;
        for (uint32_t y = 0; y < h; y += rowsPerStrip) {
          Bytes raw;
          for (uint32_t r = y; r < std::min(h, y + rowsPerStrip); ++r) {
            const uint8_t* row = pixels.data() + static_cast<size_t>(r) * w * 3;
            for (uint32_t x = 0; x < w * 3; ++x)
              raw.push_back(differences && x >= 3 ? static_cast<uint8_t>(row[x] - row[x - 3]) : row[x]);
          }
          if (compression == 8) {
            strips.push_back(Deflate(raw));
          } else {
            vcl::TMemoryStream ms;
            TLZWEncoderStatePtr state;
            LZWEncodeChunk(raw.data(), static_cast<int64_t>(raw.size()), ms, state);
            LZWEncodeChunk(nullptr, 0, ms, state);
            Bytes coded(static_cast<size_t>(ms.Size()));
            ms.SetPosition(0);
            ms.ReadBuffer(coded.data(), ms.Size());
            strips.push_back(coded);
          }
        }
        std::vector<TEntry> more{Long(278, {rowsPerStrip})};
        if (differences) more.push_back(Short(317, {2}));
        const Bytes file = WithStrips(Tags(w, h, {8, 8, 8}, 2, compression, more), strips);
        for (bool cms : {false, true}) {
          SCOPED_TRACE("width " + std::to_string(w) + ", compression " + std::to_string(compression) +
                       (differences ? ", differences" : "") + (cms ? ", colour management" : ""));
          BLGlobalSettings()->SetEnableCMS(cms);
          TLoad load = ReadTIFF(file);
          BLGlobalSettings()->SetEnableCMS(false);
          ASSERT_FALSE(load.Aborting);
          EXPECT_EQ(RGBBytes(*load.Bitmap), pixels);
        }
      }
    }
  }
}

// PackBits of Raw: runs of three or more equal bytes repeated, the rest as
// literal runs, at most 128 bytes each.
Bytes PackBits(const Bytes& Raw) {
  Bytes out;
  size_t i = 0;
  while (i < Raw.size()) {
    size_t run = 1;
    while (i + run < Raw.size() && run < 128 && Raw[i + run] == Raw[i]) ++run;
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(Raw[i]);
      i += run;
      continue;
    }
    size_t n = 0;
    while (i + n < Raw.size() && n < 128 &&
           !(i + n + 2 < Raw.size() && Raw[i + n] == Raw[i + n + 1] && Raw[i + n] == Raw[i + n + 2]))
      ++n;
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), Raw.begin() + static_cast<std::ptrdiff_t>(i),
               Raw.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return out;
}

// Plain 8-bit RGB strips, uncompressed, PackBits or Deflate, go straight
// into the rows of a bitmap in memory and are swapped there (bottom-up
// rows exchanged in pairs, an odd strip's middle row alone). The rows must
// be those of a bitmap whose rows live in a file, which takes them a row at
// a time, and of one whose rows run top-down: also for strips that end
// early, hold more rows than they should, fewer bytes than their rows, or
// broken data, and for widths whose rows are padded.
TEST_F(TiffReader, PlainRGBStripsReadIntoTheRowsAsRowByRow) {
  const uint32_t h = 11, rowsPerStrip = 3;
  struct Damage {
    const char* Name;
    std::function<void(std::vector<Bytes>& Strips, uint16_t Compression, const Bytes& Raw, size_t RowBytes)> Apply;
    int Cut;  // 0: the whole file; 1: 7 bytes off its end; 2: cut in the middle of the second strip
  };
  const std::vector<Damage> damages = {
      {"intact", nullptr, 0},
      {"file cut inside the last strip", nullptr, 1},
      {"file cut inside the second strip", nullptr, 2},
      {"deflate strips of a row too many, too few bytes, broken data",
       [](std::vector<Bytes>& Strips, uint16_t Compression, const Bytes& Raw, size_t RowBytes) {
         if (Compression != 8) return;
         Bytes more(Raw.begin(), Raw.begin() + static_cast<std::ptrdiff_t>(4 * RowBytes));
         Strips[0] = Deflate(more);
         Strips[1] = Deflate(Bytes(Raw.begin() + static_cast<std::ptrdiff_t>(3 * RowBytes),
                                   Raw.begin() + static_cast<std::ptrdiff_t>(3 * RowBytes + RowBytes * 3 / 2)));
         Strips[2][Strips[2].size() / 2] ^= 0x5A;
       },
       0},
  };
  for (uint32_t w : {16u, 20u, 36u, 17u}) {
    std::mt19937 rng(w);
    Bytes pixels(static_cast<size_t>(w) * h * 3);
    // Noise with flat stretches, so that PackBits has runs of both kinds.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i / 7) % 3 == 0 ? 200 : static_cast<uint8_t>(rng());
    const size_t rowBytes = size_t{w} * 3;
    for (uint16_t compression : {uint16_t{1}, uint16_t{32773}, uint16_t{8}}) {
      for (const Damage& damage : damages) {
        std::vector<Bytes> strips;
        for (uint32_t y = 0; y < h; y += rowsPerStrip) {
          const Bytes raw(pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                          pixels.begin() + static_cast<std::ptrdiff_t>(std::min(h, y + rowsPerStrip) * rowBytes));
          if (compression != 32773) {
            strips.push_back(compression == 1 ? raw : Deflate(raw));
            continue;
          }
          // Each row packed on its own: runs never cross rows.
          Bytes packed;
          for (size_t at = 0; at < raw.size(); at += rowBytes) {
            const Bytes row = PackBits(Bytes(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                             raw.begin() + static_cast<std::ptrdiff_t>(at + rowBytes)));
            packed.insert(packed.end(), row.begin(), row.end());
          }
          strips.push_back(packed);
        }
        if (damage.Apply) damage.Apply(strips, compression, pixels, rowBytes);
        Bytes file = WithStrips(Tags(w, h, {8, 8, 8}, 2, compression, {Long(278, {rowsPerStrip})}), strips);
        size_t stripBytes = 0;
        for (const Bytes& s : strips) stripBytes += s.size();
        if (damage.Cut == 1) file.resize(file.size() - 7);
        if (damage.Cut == 2) file.resize(file.size() - stripBytes + strips[0].size() + strips[1].size() / 2);
        SCOPED_TRACE("width " + std::to_string(w) + ", compression " + std::to_string(compression) + ", " +
                     damage.Name);
        TLoad straight = ReadTIFF(file);
        TOptions inFile;
        inFile.Prepare = [](TBLBitmap& B) { B.SetMinFileSize(0); };
        TLoad rowByRow = ReadTIFF(file, inFile);
        ASSERT_EQ(rowByRow.Bitmap->Location(), blFile);
        rowByRow.Bitmap->SetAccess({bldRead, bldWrite});  // rows mapped from the file, not fresh blocks
        TOptions topDown;
        topDown.Prepare = [](TBLBitmap& B) { B.SetOrigin(blboTOPLEFT); };
        TLoad upright = ReadTIFF(file, topDown);
        ASSERT_EQ(straight.Bitmap->Location(), blMemory);
        EXPECT_EQ(straight.Aborting, rowByRow.Aborting);
        EXPECT_EQ(upright.Aborting, rowByRow.Aborting);
        EXPECT_EQ(RGBBytes(*straight.Bitmap), RGBBytes(*rowByRow.Bitmap));
        EXPECT_EQ(RGBBytes(*upright.Bitmap), RGBBytes(*rowByRow.Bitmap));
        if (damage.Apply == nullptr && damage.Cut == 0) {
          EXPECT_FALSE(straight.Aborting);
          EXPECT_EQ(RGBBytes(*straight.Bitmap), pixels);
        }
      }
    }
  }
}

// Strips of a few hundred kilobytes close their batches on size rather than
// count, so batches hold a couple of strips and the last one fewer: every
// row still lands where its strip says, a cut strip keeping its first rows.
TEST_F(TiffReader, LargeDeflateStripsInSmallBatchesMatchOneThread) {
  const uint32_t w = 2000, h = 7 * 64 + 5, rowsPerStrip = 64;
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w * 3; ++x) raw.push_back(static_cast<uint8_t>((x * 7 + y * 3) ^ (y >> 4)));
  std::vector<Bytes> strips;
  const size_t stripBytes = size_t{w} * 3 * rowsPerStrip;
  for (size_t at = 0; at < raw.size(); at += stripBytes) {
    Bytes packed = Deflate(Bytes(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                 raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), at + stripBytes))));
    if (at / stripBytes == 3) packed.resize(packed.size() / 3);
    strips.push_back(packed);
  }
  const Bytes file = WithStrips(Tags(w, h, {8, 8, 8}, 2, 8, {Long(278, {rowsPerStrip})}), strips);
  BLGlobalSettings()->SetImageProcMaxThreads(1);
  TLoad one = ReadTIFF(file);
  for (int32_t threads : {2, 4}) {
    SCOPED_TRACE(threads);
    BLGlobalSettings()->SetImageProcMaxThreads(threads);
    TLoad many = ReadTIFF(file);
    EXPECT_EQ(many.Aborting, one.Aborting);
    EXPECT_EQ(RGBBytes(*many.Bitmap), RGBBytes(*one.Bitmap));
  }
  // Rows of whole strips, before and after the cut one, are the stored rows.
  const Bytes got = RGBBytes(*one.Bitmap);
  for (uint32_t y : {0u, 2u * rowsPerStrip + 5, 3u * rowsPerStrip, 4u * rowsPerStrip + 1, h - 1}) {
    const size_t at = size_t{y} * w * 3;
    EXPECT_TRUE(std::equal(raw.begin() + static_cast<std::ptrdiff_t>(at),
                           raw.begin() + static_cast<std::ptrdiff_t>(at + size_t{w} * 3),
                           got.begin() + static_cast<std::ptrdiff_t>(at)))
        << y;
  }
}

// A Deflate strip holding the whole image inflates from the file a band of
// rows at a time: with the predictor, with reversed bit order, cut short
// and damaged, the rows are those of the whole strip inflated at once (its
// bytes up to the damage, then 0).
TEST_F(TiffReader, AWholeImageDeflateStripDecodesBandByBandAsInflatedAtOnce) {
  const uint32_t w = 1100, h = 1400;  // 4.6 MB of rows: past the banded size
  const size_t rowBytes = size_t{w} * 3;
  Bytes raw;
  raw.reserve(rowBytes * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w * 3; ++x) raw.push_back(static_cast<uint8_t>((x * 7 + y * 3) ^ (y >> 3) ^ (x >> 5)));
  const Bytes packed = Deflate(raw);
  Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 3));
  Bytes damaged = packed;
  damaged[damaged.size() / 2] ^= 0x5A;
  struct TCase {
    const char* Name;
    const Bytes& Zlib;  // the strip's zlib stream, in the usual bit order
    bool Predictor, Reversed;
  };
  const TCase cases[] = {{"plain", packed, false, false},
                         {"predictor", packed, true, false},
                         {"bits reversed", packed, false, true},
                         {"cut", cut, false, false},
                         {"damaged", damaged, false, false}};
  BLGlobalSettings()->SetImageProcMaxThreads(4);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes strip = c.Zlib;
    if (c.Reversed) ReverseBitsInPlace(strip.data(), static_cast<int64_t>(strip.size()));
    std::vector<TEntry> more{Long(278, {h})};
    if (c.Predictor) more.push_back(Short(317, {2}));
    if (c.Reversed) more.push_back(Short(266, {2}));
    TLoad r = ReadTIFF(WithStrips(Tags(w, h, {8, 8, 8}, 2, 8, more), {strip}));
    Bytes want;
    InflateBuffer(c.Zlib.data(), static_cast<int64_t>(c.Zlib.size()), want, 0, static_cast<int64_t>(raw.size()));
    EXPECT_GT(want.size(), 0u);
    want.resize(raw.size(), 0);
    if (c.Predictor)
      for (size_t y = 0; y < h; ++y)
        for (size_t x = 3; x < rowBytes; ++x)
          want[y * rowBytes + x] = static_cast<uint8_t>(want[y * rowBytes + x] + want[y * rowBytes + x - 3]);
    const Bytes got = RGBBytes(*r.Bitmap);
    ASSERT_EQ(got.size(), want.size());
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); ++i) wrong += got[i] != want[i];
    EXPECT_EQ(wrong, 0u);
  }
}

// Cut and damaged copies of real files end with the flag or a picture, and
// never hand back a pixel the reader did not write.
TEST_F(TiffReader, CutAndDamagedFilesNeverShowUnwrittenPixels) {
  ScratchFolder dir;
  Bytes ppm = {'P', '6', '\n', '2', '1', ' ', '1', '3', '\n', '2', '5', '5', '\n'};
  std::mt19937 rng(3);
  for (int i = 0; i < 21 * 13 * 3; ++i) ppm.push_back(static_cast<uint8_t>(i % 7 == 0 ? rng() : i / 3));
  dir.Write("in.ppm", ppm);
  ASSERT_TRUE(dir.Run("convert in.ppm src.tif && convert in.ppm -threshold 50% -depth 1 bw.tif && "
                      "convert in.ppm -alpha set -channel A -evaluate set 40% +channel rgba.tif"));
  const char* variants[] = {"-c lzw:2 src.tif", "-c zip -r 4 src.tif", "-c packbits -t -w 16 -l 16 src.tif",
                            "-c g4 bw.tif", "-c g3:2d bw.tif", "-c lzw:2 -B rgba.tif", "-c none -8 rgba.tif"};
  for (const char* v : variants) {
    ASSERT_TRUE(dir.Run(std::string("tiffcp ") + v + " out.tif")) << v;
    const Bytes file = dir.Read("out.tif");
    std::mt19937 r2(11);
    for (size_t cut = 8; cut < file.size(); cut += 1 + file.size() / 40) {
      for (int damage = 0; damage < 2; ++damage) {
        Bytes f(file.begin(), file.begin() + static_cast<ptrdiff_t>(damage == 0 ? cut : file.size()));
        if (damage == 1)
          for (int k = 0; k < 4; ++k) f[8 + r2() % (f.size() - 8)] = static_cast<uint8_t>(r2());
        const auto loads = filltest::LoadWithBothFills([&](TBLBitmap& Bitmap) {
          bool aborting = false;
          TIOParams params;
          vcl::TMemoryStream ms;
          ms.WriteBuffer(f.data(), static_cast<int64_t>(f.size()));
          ms.SetPosition(0);
          TProgressRec progress;
          InitSilentProgressRec(aborting, true, progress);
          int32_t pages = 0;
          TBLMask* mask = nullptr;
          try {
            ReadTIFFStream(&Bitmap, ms, pages, params, progress, false, mask, true, false, false, false, nullptr);
          } catch (const std::exception&) {
            aborting = true;
          }
          delete mask;
          return aborting;
        });
        SCOPED_TRACE(std::string(v) + " cut at " + std::to_string(cut) + (damage ? " damaged" : ""));
        filltest::ExpectSameBothTimes(loads);
      }
    }
  }
}

// A progress event that stops the load stops the decoding: the rows after
// it keep the fill.
TEST_F(TiffReader, AnAbortedProgressStopsTheRows) {
  Bytes strip;
  for (int i = 0; i < 100; ++i) strip.push_back(200);
  const Bytes f = WithStrips(Tags(1, 100, {8}, 1, 1, {Long(278, {50})}),
                             {Bytes(strip.begin(), strip.begin() + 50), Bytes(strip.begin() + 50, strip.end())});
  TBLBitmap bitmap;
  TIOParams params;
  vcl::TMemoryStream ms;
  ms.WriteBuffer(f.data(), static_cast<int64_t>(f.size()));
  ms.SetPosition(0);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  int32_t last = -1;
  progress.OnProgress = [&](vcl::TObject*, int32_t Percent) {
    last = Percent;
    if (Percent >= 30) aborting = true;
  };
  int32_t pages = 0;
  TBLMask* mask = nullptr;
  ReadTIFFStream(&bitmap, ms, pages, params, progress, false, mask, true, false, false, false, nullptr);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(last, 30);
  ASSERT_EQ(bitmap.Height(), 100);
  EXPECT_EQ(bitmap.GetPixels(0, 29).r, 200);
  EXPECT_EQ(bitmap.GetPixels(0, 99).r, 0);
}

// A page past the last: the reader answers the count and leaves the
// bitmap; a dispatcher load of it fails.
TEST_F(TiffReader, AMissingPageIsCountedAndItsLoadFails) {
  const Bytes f = WithStrips(Tags(2, 1, {8}, 1), {RGB({1, 2})});
  TLoad r = ReadTIFF(f, {.Index = 1});
  EXPECT_FALSE(r.Aborting);
  EXPECT_EQ(r.Pages, 1);
  EXPECT_TRUE(r.Bitmap->IsEmpty());

  ScratchFolder dir;
  dir.Write("one.tif", f);
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->Params().SetImageIndex(1);
  EXPECT_LT(io->LoadFromFileTIFF(dir.File("one.tif")), 0);
  EXPECT_TRUE(io->Aborting());
  io->Params().SetImageIndex(0);
  EXPECT_EQ(io->LoadFromFileTIFF(dir.File("one.tif")), 1);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(bitmap.Width(), 2);
}

}  // namespace
