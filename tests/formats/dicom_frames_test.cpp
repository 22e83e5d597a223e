// DICOM frame decoding from contexts set up by hand: native layouts, frame
// positions, the checks that end a decode with the aborting flag, and the
// raw-bytes copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/raster/dicom.h"
#include "foundation/colors.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/dicom_frames_support.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/dicom_builder.h"

namespace {

using namespace bl;
using dcmbuild::TBytes;
using dcmbuild::TImage;
using dcmframes::DecodeFrame;
using dcmframes::DecodeNative;
using dcmframes::TFrameRequest;

// The JPEG and JPEG 2000 decoders need the settings and their engines.
class DicomFrames : public ::testing::Test {
protected:
  // Runs before each test, with TearDown freeing the settings after it, so a setting changed in
  // one test does not reach the next.
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
  }
  void TearDown() override { FreeGlobalSettings(); }
};
using DicomFramesNative = DicomFrames;
using DicomFramesParams = DicomFrames;
using DicomFramesEncapsulated = DicomFrames;

// 16-bit samples whose value is a function of the position, with the bits
// above BitsStored set (overlay planes).
TEST_F(DicomFramesNative, GreySamplesKeepTheirStoredValues) {
  // highBit is the position of the top stored bit. It differs from bitsStored - 1 only in the
  // "ending at bit 13" case, where the two lowest bits are not part of the value.
  struct TCase {
    const char* name;
    int bitsAllocated, bitsStored, highBit;
    const char* syntax;
  } cases[] = {
      {"16 of 16", 16, 16, 15, dcmbuild::kExplicitLE},
      {"12 of 16, overlay bits above", 16, 12, 11, dcmbuild::kExplicitLE},
      {"12 of 16 ending at bit 13", 16, 12, 13, dcmbuild::kExplicitLE},
      {"big endian", 16, 12, 11, dcmbuild::kExplicitBE},
      {"implicit", 16, 10, 9, dcmbuild::kImplicitLE},
      {"8 of 16", 16, 8, 7, dcmbuild::kExplicitLE},
      {"8 of 8", 8, 8, 7, dcmbuild::kExplicitLE},
  };
  const int w = 33, h = 17;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    // For 12 bits ending at bit 13 the shift is 13 + 1 - 12 = 2 and the mask 0xFFF, so the value
    // sits in 0x3FFC. Pixel 0 has value 11 and is stored as (11 << 2) | 0xC003 = 0xC02F. A decoder
    // that forgets the shift or the mask gives a different number.
    const int shift = k.highBit + 1 - k.bitsStored;
    const uint32_t mask = (1u << k.bitsStored) - 1;
    std::vector<uint16_t> samples;
    TBytes bytes;
    std::vector<uint32_t> expected;
    for (int i = 0; i < w * h; ++i) {
      // 37 is odd, so the values repeat only after 2^bitsStored pixels. With 10 or more stored
      // bits all 561 pixels differ, and with 8 bits they repeat every 256, which is not a multiple
      // of the row length 33. A shifted row or column therefore shows.
      const uint32_t value = (i * 37u + 11u) & mask;
      // Bits outside the stored ones are all set.
      const uint32_t sample = (value << shift) | (~(mask << shift) & 0xFFFFu);
      expected.push_back(value);
      if (k.bitsAllocated == 8) bytes.push_back(static_cast<uint8_t>(sample));
      else samples.push_back(static_cast<uint16_t>(sample));
    }
    // The std::string makes this a comparison of the text; two const char pointers would compare
    // as addresses. The flag is true for every syntax but big endian.
    if (k.bitsAllocated == 16) bytes = dcmbuild::Samples16(samples, k.syntax != std::string(dcmbuild::kExplicitBE));
    TFrameRequest r;
    r.Image = TImage{.Rows = h, .Columns = w, .BitsAllocated = k.bitsAllocated, .BitsStored = k.bitsStored,
                     .HighBit = k.highBit};
    r.Syntax = k.syntax;
    auto d = DecodeNative(r, bytes);
    ASSERT_FALSE(d.Aborting);
    TBLBitmap& b = *d.Bitmap;
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    // The stored bits choose the bitmap format, not the allocated ones: the "8 of 16" case reads
    // two bytes a sample and still ends as bl8g.
    const bool eight = k.bitsStored <= 8;
    ASSERT_EQ(b.PixelFormat(), eight ? bl8g : bl16g);
    // Mismatches are counted and checked once, so that a wrong layout gives one failure per case
    // and not up to 561.
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t v = eight ? dcmframes::Pixel8(b, x, y) : dcmframes::Pixel16(b, x, y);
        wrong += v != expected[size_t(y * w + x)];
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(DicomFramesNative, ColourLayouts) {
  const int w = 5, h = 3;
  // The three functions differ from each other at each of the 15 pixels, so swapped channels
  // cannot go unnoticed. None of them leaves the byte range: red ends at 108, green at 130 and
  // blue at 182.
  auto red = [](int i) { return uint8_t(10 + i * 7); };
  auto green = [](int i) { return uint8_t(200 - i * 5); };
  auto blue = [](int i) { return uint8_t(i * 13 % 256); };
  TBytes interleaved, planar;
  for (int i = 0; i < w * h; ++i) interleaved.insert(interleaved.end(), {red(i), green(i), blue(i)});
  // The unary plus turns each lambda into a plain function pointer. The lambdas have three
  // different types, and a braced list to loop over needs a single one.
  for (auto f : {+red, +green, +blue})
    for (int i = 0; i < w * h; ++i) planar.push_back(f(i));
  struct TCase {
    const char* photometric;
    int planarConfiguration;
    const TBytes* bytes;
    bool ycbcr;
  } cases[] = {
      {"RGB", 0, &interleaved, false},
      {"RGB", 1, &planar, false},
      {"YBR_FULL", 0, &interleaved, true},
      {"YBR_FULL", 1, &planar, true},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(k.photometric) + " planar " + std::to_string(k.planarConfiguration));
    TFrameRequest r;
    r.Image = TImage{.Rows = h, .Columns = w, .SamplesPerPixel = 3, .Photometric = k.photometric,
                     .PlanarConfiguration = k.planarConfiguration};
    auto d = DecodeNative(r, *k.bytes);
    ASSERT_FALSE(d.Aborting);
    ASSERT_EQ(d.Bitmap->PixelFormat(), bl24RGB);
    for (int i = 0; i < w * h; ++i) {
      std::vector<int> want = {red(i), green(i), blue(i)};
      // For YBR_FULL the same bytes are taken as Y, Cb and Cr. The expected colour comes from the
      // library's own YCbCrToRGB, so this checks the order and place of the components, not the
      // conversion formula.
      if (k.ycbcr) {
        TRGB c;
        YCbCrToRGB(c, red(i), green(i), blue(i));
        want = {c.r, c.g, c.b};
      }
      ASSERT_EQ(dcmframes::RGBAt(*d.Bitmap, i % w, i / w), want) << "pixel " << i;
    }
  }
}

TEST_F(DicomFramesNative, YBRFull422GivesTwoPixelsPerGroup) {
  const int w = 4, h = 2;
  TBytes bytes;
  // Each group of four bytes is Y0, Y1, Cb, Cr. The 4 x 2 image needs four groups, 16 bytes; the
  // luma steps by 20 from pixel to pixel while both chroma values stay fixed.
  for (int g = 0; g < w * h / 2; ++g) bytes.insert(bytes.end(), {uint8_t(40 * g), uint8_t(40 * g + 20), 90, 170});
  TFrameRequest r;
  r.Image = TImage{.Rows = h, .Columns = w, .SamplesPerPixel = 3, .Photometric = "YBR_FULL_422"};
  auto d = DecodeNative(r, bytes);
  ASSERT_FALSE(d.Aborting);
  for (int i = 0; i < w * h; ++i) {
    TRGB c;
    // Pixel 5 belongs to group 5 / 2 = 2 and is its second pixel, so its luma is byte 2 * 4 + 1 =
    // 9, which holds 40 * 2 + 20 = 100.
    YCbCrToRGB(c, bytes[size_t(i / 2 * 4 + i % 2)], 90, 170);
    EXPECT_EQ(dcmframes::RGBAt(*d.Bitmap, i % w, i / w), (std::vector<int>{c.r, c.g, c.b})) << i;
  }
  // The data must cover the frame.
  bytes.resize(bytes.size() - 4);
  // With one group removed, 12 of the 16 bytes are left, and the same request that passed above
  // has to abort.
  EXPECT_TRUE(DecodeNative(r, bytes).Aborting);
}

// One bit a pixel, the first pixel in the lowest bit, rows and frames not
// padded: frame 1 of a 9 x 3 image starts at bit 27.
TEST_F(DicomFramesNative, OneBitFramesArePackedLeastSignificantBitFirst) {
  const int w = 9, h = 3, frames = 2;
  // Frame 0 sets the pixels with i % 3 == 0 and frame 1 those with i % 3 == 1. The frames share no
  // set pixel, so a wrong start bit or a wrong frame fails at once.
  auto on = [](int frame, int i) { return (i * 5 + frame) % 3 == 0; };
  // 9 * 3 * 2 = 54 bits round up to 7 bytes. Frame 1 starts in byte 3 at bit 3; its first set
  // pixel is i = 1, bit 28, which is the value 16 in byte 3.
  TBytes bytes((w * h * frames + 7) / 8, 0);
  for (int f = 0; f < frames; ++f)
    for (int i = 0; i < w * h; ++i)
      if (on(f, i)) bytes[size_t((f * w * h + i) / 8)] |= uint8_t(1 << ((f * w * h + i) % 8));
  for (const char* photometric : {"MONOCHROME2", "MONOCHROME1"}) {
    for (int f = 0; f < frames; ++f) {
      SCOPED_TRACE(std::string(photometric) + " frame " + std::to_string(f));
      TFrameRequest r;
      r.Image = TImage{.Rows = h, .Columns = w, .BitsAllocated = 1, .Photometric = photometric,
                       .NumberOfFrames = "2"};
      r.Frames = frames;
      r.Index = f;
      auto d = DecodeNative(r, bytes);
      ASSERT_FALSE(d.Aborting);
      ASSERT_EQ(d.Bitmap->PixelFormat(), bl1g);
      // A set bit is white in MONOCHROME2 and black in MONOCHROME1, so the expected pixel is the
      // bit itself or its inverse.
      const bool white1 = std::string(photometric) == "MONOCHROME2";
      for (int i = 0; i < w * h; ++i)
        ASSERT_EQ(d.Bitmap->GetPixels_bl1g(i % w, i / w), on(f, i) == white1) << "pixel " << i;
    }
  }
}

// Packed 12-bit samples: three bytes give two; frame 1 of a 3 x 3 image
// starts in the middle of a byte.
TEST_F(DicomFramesNative, Packed12BitFramesStartAtTheirFirstSample) {
  // 18 samples of 12 bits take 27 bytes. Frame 1 starts at sample 9, bit 108, which is the upper
  // half of byte 13.
  const int w = 3, h = 3, frames = 2, n = w * h * frames;
  std::vector<uint16_t> values;
  // 397 is odd, so the 18 values taken modulo 4096 are all different and a frame that starts one
  // sample off cannot match.
  for (int i = 0; i < n; ++i) values.push_back(uint16_t((i * 397 + 5) & 0xFFF));
  TBytes bytes;
  for (int i = 0; i < n; i += 2) {
    // The low eight bits of a come first, then a byte with the high four bits of a below the low
    // four of b, then the high eight of b. The first pair, 5 and 402 (0x192), becomes 0x05, 0x20,
    // 0x19.
    const uint16_t a = values[size_t(i)], b = i + 1 < n ? values[size_t(i + 1)] : 0;
    bytes.insert(bytes.end(), {uint8_t(a), uint8_t((a >> 8) | ((b & 15) << 4)), uint8_t(b >> 4)});
  }
  for (int f = 0; f < frames; ++f) {
    SCOPED_TRACE(f);
    TFrameRequest r;
    r.Image = TImage{.Rows = h, .Columns = w, .BitsAllocated = 12, .BitsStored = 12, .NumberOfFrames = "2"};
    r.Frames = frames;
    r.Index = f;
    auto d = DecodeNative(r, bytes);
    ASSERT_FALSE(d.Aborting);
    ASSERT_EQ(d.Bitmap->PixelFormat(), bl16g);
    for (int i = 0; i < w * h; ++i)
      EXPECT_EQ(dcmframes::Pixel16(*d.Bitmap, i % w, i / w), values[size_t(f * w * h + i)]) << i;
  }
}

// Palette maps hold 16-bit entries from the first mapped value on; values
// outside take the nearest end. Palette images are shown as their colours.
TEST_F(DicomFramesNative, PaletteColourMapsIndexesFromTheFirstMappedValue) {
  TFrameRequest r;
  r.FirstMapped = 10;
  for (int i = 0; i < 4; ++i) {
    // Red and green entries are multiples of 257, so they divide exactly into bytes: 0, 60, 120,
    // 180 for red and 255, 205, 155, 105 for green. The blue ones are not multiples, which also
    // tests how the remainder is treated.
    r.RMap.push_back(uint16_t(i * 257 * 60));
    r.GMap.push_back(uint16_t(65535 - i * 257 * 50));
    r.BMap.push_back(uint16_t(0x1234 * (i + 1)));
  }
  // The maps cover values 10 to 13. The list holds these four, both neighbours 9 and 14, and two
  // values far outside.
  const std::vector<int> indexes = {0, 9, 10, 11, 12, 13, 14, 200};
  // Models the expected lookup: 0 and 9 clamp to entry 0, while 14 and 200 clamp to entry 3.
  auto entry = [&](const std::vector<uint16_t>& map, int v) { return map[size_t(std::clamp(v - 10, 0, 3))]; };
  for (int bits : {8, 16}) {
    SCOPED_TRACE(bits);
    r.Image = TImage{.Rows = 1, .Columns = int(indexes.size()), .BitsAllocated = bits, .Photometric = "PALETTE COLOR"};
    TBytes bytes;
    for (int v : indexes) {
      bytes.push_back(uint8_t(v));
      // All indexes fit in a byte, so the high byte of each little-endian sample is zero.
      if (bits == 16) bytes.push_back(0);
    }
    // A window in the data set leaves palette colours alone.
    r.Range = bldrAdjust;
    auto d = DecodeNative(r, bytes);
    ASSERT_FALSE(d.Aborting);
    for (size_t x = 0; x < indexes.size(); ++x) {
      const int v = indexes[x];
      // The allocated bits choose the output depth. 8-bit indexes give byte colours, the entry
      // divided by 257 without rounding: the last blue entry 18640 becomes 72, although 72.5 would
      // round up. 16-bit indexes keep the full entries in bl48RGB.
      if (bits == 8) {
        ASSERT_EQ(d.Bitmap->PixelFormat(), bl24RGB);
        EXPECT_EQ(dcmframes::RGBAt(*d.Bitmap, int(x), 0),
                  (std::vector<int>{entry(r.RMap, v) / 257, entry(r.GMap, v) / 257, entry(r.BMap, v) / 257}));
      } else {
        ASSERT_EQ(d.Bitmap->PixelFormat(), bl48RGB);
        const TRGB48 p = d.Bitmap->GetPixels_bl48RGB(int(x), 0);
        EXPECT_EQ(p, (TRGB48{entry(r.RMap, v), entry(r.GMap, v), entry(r.BMap, v)}));
      }
    }
  }
  // Without maps there is nothing to show.
  r.RMap.clear();
  // The loop left 16 bits here, for which one byte a pixel would be too short. Going back to 8
  // makes the data sufficient, so the missing red map is what ends the decode.
  r.Image.BitsAllocated = 8;
  EXPECT_TRUE(DecodeNative(r, TBytes(indexes.size(), 1)).Aborting);
}

// 32-bit samples are integers, signed by the pixel representation; the
// result is a float image in their order.
TEST_F(DicomFramesNative, ThirtyTwoBitSamplesAreReadByValue) {
  // The list must stay in rising order, because its first and last values serve as the ends of the
  // line checked below.
  const std::vector<int64_t> values = {-2000000000, -1, 0, 7, 1000000, 2000000000};
  for (int sign : {0, 1}) {
    SCOPED_TRACE(sign);
    TBytes bytes;
    for (int64_t v : values) {
      // In the unsigned case everything moves up by 2000000000, so the samples run from 0 to
      // 4000000000. The largest still fits 32 bits but would turn negative if read as signed. In
      // the signed case -1 is stored as 0xFFFFFFFF.
      const auto u = static_cast<uint32_t>(sign == 1 ? v : v + 2000000000);
      for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(u >> (8 * i)));
    }
    TFrameRequest r;
    r.Image = TImage{.Rows = 1, .Columns = int(values.size()), .BitsAllocated = 32, .PixelRepresentation = sign};
    auto d = DecodeNative(r, bytes);
    ASSERT_FALSE(d.Aborting);
    ASSERT_EQ(d.Bitmap->PixelFormat(), bl32f);
    // Whatever the range adjustment makes of them, the floats are a rising
    // linear function of the values.
    const double lo = d.Bitmap->GetPixels_bl32f(0, 0), hi = d.Bitmap->GetPixels_bl32f(int(values.size()) - 1, 0);
    // A flat or falling result fails here; a flat one would otherwise satisfy the line check below
    // with every pixel equal.
    ASSERT_GT(hi, lo);
    for (size_t x = 0; x < values.size(); ++x) {
      // The share of the way from the first value to the last: 0 lies at 0.5 and 1000000 at
      // 0.50025. Moving all samples by a constant does not change it, so the original values serve
      // both signs.
      const double t = double(values[x] - values.front()) / double(values.back() - values.front());
      // The tolerance grows with the size of the result, as the precision of a float does, and
      // never falls below 1e-6.
      EXPECT_NEAR(d.Bitmap->GetPixels_bl32f(int(x), 0), lo + t * (hi - lo), 1e-6 * std::max(1.0, std::abs(hi)));
    }
  }
}

TEST_F(DicomFramesNative, FrameIndexIsClampedToTheFrames) {
  const int w = 3, h = 2, frames = 3;
  TBytes bytes;
  for (int f = 0; f < frames; ++f)
    for (int i = 0; i < w * h; ++i) bytes.push_back(uint8_t(f * 50 + i));
  // Each pair is the requested index and the frame expected for it: 7 ends at the last frame, 2,
  // and -3 at frame 0. The first element names the pair type, which the bare braces after it take
  // over.
  for (auto [index, frame] : {std::pair{0, 0}, {1, 1}, {2, 2}, {7, 2}, {-3, 0}}) {
    SCOPED_TRACE(index);
    TFrameRequest r;
    r.Image = TImage{.Rows = h, .Columns = w, .NumberOfFrames = "3"};
    r.Frames = frames;
    r.Index = index;
    auto d = DecodeNative(r, bytes);
    ASSERT_FALSE(d.Aborting);
    // Pixel (1, 1) has index 1 * 3 + 1 = 4 in its frame, so it reads 4, 54 or 104 for frames 0, 1
    // and 2.
    EXPECT_EQ(dcmframes::Pixel8(*d.Bitmap, 1, 1), uint8_t(frame * 50 + 4));
  }
}

// Layouts and bit combinations no frame can be decoded from, and data that
// does not hold the frame.
TEST_F(DicomFramesNative, BadLayoutsAndShortDataAbort) {
  // In the layout cases the byte count covers the frame the fields describe, for example 2 * 2 * 4
  // = 16 for 32 bits, so the layout has to cause the abort. The two "beyond the data" cases have a
  // valid layout and are two bytes short: 30 of 32 and 46 of 48.
  struct TCase {
    const char* name;
    TImage image;
    size_t bytes;
    // Stands in for the cases that give no syntax of their own; only the last one does.
    std::string syntax = dcmbuild::kExplicitLE;
  } cases[] = {
      {"bits stored 0", {.Rows = 2, .Columns = 2, .BitsAllocated = 16, .BitsStored = 0, .HighBit = 0}, 8},
      {"bits stored above allocated", {.Rows = 2, .Columns = 2, .BitsAllocated = 8, .BitsStored = 12}, 8},
      {"bits allocated 7", {.Rows = 2, .Columns = 2, .BitsAllocated = 7}, 8},
      {"bits allocated 24", {.Rows = 2, .Columns = 2, .BitsAllocated = 24}, 12},
      {"high bit beyond the sample", {.Rows = 2, .Columns = 2, .BitsAllocated = 16, .BitsStored = 12, .HighBit = 16}, 8},
      {"high bit below the stored bits", {.Rows = 2, .Columns = 2, .BitsAllocated = 16, .BitsStored = 12, .HighBit = 10}, 8},
      {"no columns", {.Rows = 2, .Columns = 0}, 8},
      {"two samples", {.Rows = 2, .Columns = 2, .SamplesPerPixel = 2, .Photometric = "RGB"}, 8},
      {"16-bit colour", {.Rows = 2, .Columns = 2, .BitsAllocated = 16, .SamplesPerPixel = 3, .Photometric = "RGB"}, 24},
      {"32-bit monochrome1", {.Rows = 2, .Columns = 2, .BitsAllocated = 32, .Photometric = "MONOCHROME1"}, 16},
      {"odd 422 width", {.Rows = 2, .Columns = 3, .SamplesPerPixel = 3, .Photometric = "YBR_FULL_422"}, 12},
      {"frame beyond the data", {.Rows = 4, .Columns = 4, .BitsAllocated = 16}, 30},
      {"colour frame beyond the data", {.Rows = 4, .Columns = 4, .SamplesPerPixel = 3, .Photometric = "RGB"}, 46},
      {"MPEG", {.Rows = 2, .Columns = 2}, 4, "1.2.840.10008.1.2.4.100"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    TFrameRequest r;
    r.Image = k.image;
    r.Syntax = k.syntax;
    EXPECT_TRUE(DecodeNative(r, TBytes(k.bytes, 0x55)).Aborting);
  }
  // The second of two frames that the data holds only partly.
  TFrameRequest r;
  // Frame 1 occupies bytes 4 to 7. Six bytes hold all of frame 0 but half of frame 1 and must
  // abort; eight bytes are the counter-check that the request itself is valid.
  r.Image = TImage{.Rows = 2, .Columns = 2, .NumberOfFrames = "2"};
  r.Frames = 2;
  r.Index = 1;
  EXPECT_TRUE(DecodeNative(r, TBytes(6, 1)).Aborting);
  EXPECT_FALSE(DecodeNative(r, TBytes(8, 1)).Aborting);
}

// Every pixel of a decoded frame is written, whatever the new bitmap held.
TEST_F(DicomFramesNative, EveryPixelIsWritten) {
  // The byte counts are exact frame sizes, rounded up for packed samples: 27 bits take 4 bytes,
  // and 15 samples of 12 bits, 180 bits, take 23.
  struct TCase {
    TImage image;
    size_t bytes;
  } cases[] = {
      {{.Rows = 3, .Columns = 9, .BitsAllocated = 1}, 4},
      {{.Rows = 3, .Columns = 5, .BitsAllocated = 12, .BitsStored = 12}, 23},
      {{.Rows = 3, .Columns = 5}, 15},
      {{.Rows = 3, .Columns = 5, .BitsAllocated = 16}, 30},
      {{.Rows = 3, .Columns = 5, .SamplesPerPixel = 3, .Photometric = "RGB", .PlanarConfiguration = 1}, 45},
      {{.Rows = 3, .Columns = 4, .SamplesPerPixel = 3, .Photometric = "YBR_FULL_422"}, 24},
      {{.Rows = 3, .Columns = 5, .BitsAllocated = 32}, 60},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.image.BitsAllocated);
    TBytes bytes(k.bytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 29 + 3);
    // The file is built once, outside the loader, so both loads decode identical bytes.
    // DecodeNative does not fit here because it cannot decode into a bitmap handed to it.
    dcmbuild::TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.Image(k.image);
    w.PixelData(bytes);
    TFrameRequest r;
    r.Image = k.image;
    // The helper supplies the bitmap, which DecodeFrame takes through Into. A pixel the decoder
    // leaves alone would keep what the bitmap held before, and the two loads would differ.
    const auto loads = filltest::LoadWithBothFills([&](TBLBitmap& b) {
      return DecodeFrame(w.Data, w.PixelValueOffset, r, &b).Aborting;
    });
    EXPECT_FALSE(loads[0].aborting);
    filltest::ExpectSameBothTimes(loads);
  }
}

TEST_F(DicomFramesParams, ParametersAreWrittenBeforeAnyDecoding) {
  TFrameRequest r;
  r.Image = TImage{.Rows = 6, .Columns = 7, .BitsAllocated = 16, .BitsStored = 12, .NumberOfFrames = "4"};
  r.Frames = 4;
  dcmbuild::TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  w.Image(r.Image);
  w.PixelData(TBytes(7 * 6 * 2 * 4, 0));
  TIOParams params;
  // A leftover from an earlier image: the decode has to put it back to 0, which is checked below.
  params.SetDICOM_WindowCenterOffset(99);
  r.Params = &params;
  auto d = DecodeFrame(w.Data, w.PixelValueOffset, r);
  ASSERT_FALSE(d.Aborting);
  EXPECT_EQ(params.Width(), 7);
  EXPECT_EQ(params.Height(), 6);
  EXPECT_EQ(params.OriginalWidth(), 7);
  // The sample size reported is the 12 stored bits, not the 16 allocated.
  EXPECT_EQ(params.BitsPerSample(), 12);
  EXPECT_EQ(params.SamplesPerPixel(), 1);
  EXPECT_EQ(params.ImageCount(), 4);
  EXPECT_TRUE(params.DICOM_ContainsImage());
  EXPECT_EQ(params.DICOM_WindowCenterOffset(), 0);

  // Without pixel data: no image, and the bitmap is emptied.
  vcl::TCustomMemoryStream stream;
  // The stream holds the same file as before, but the context is told nothing about where the
  // pixels are: ImagePos is not set until the next part.
  stream.SetPointer(w.Data.data(), int64_t(w.Data.size()));
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  TDicomReadContext c(stream, progress);
  c.Width = 7;
  c.Height = 6;
  c.BitsAllocated = c.BitsStored = 8;
  // Starts with a size, so that IsEmpty below can only hold if GetImage has cleared it.
  TBLBitmap bitmap(3, 3, bl8g, 0, 255);
  TIOParams none;
  c.GetImage(&bitmap, none, false, nullptr);
  EXPECT_EQ(none.ImageCount(), 0);
  EXPECT_FALSE(none.DICOM_ContainsImage());
  EXPECT_TRUE(bitmap.IsEmpty());

  // Parameters only: the bitmap is not touched. A frame count of 0 or
  // less means one frame.
  c.ImagePos = int64_t(w.PixelValueOffset);
  c.FrameCount = -2;
  TBLBitmap kept(3, 3, bl8g, 0, 255);
  TIOParams only;
  // The true asks for parameters only; the count of -2 is reported as one image while the bitmap
  // keeps its 3 x 3 size.
  c.GetImage(&kept, only, true, nullptr);
  EXPECT_EQ(only.ImageCount(), 1);
  EXPECT_EQ(kept.Width(), 3);
  EXPECT_FALSE(aborting);
}

TEST_F(DicomFramesParams, RunTimeBitmapsGetColourPixels) {
  TFrameRequest r;
  r.Image = TImage{.Rows = 2, .Columns = 3, .BitsAllocated = 16};
  r.RunTimeBitmap = true;
  // 16-bit grey samples would give a 16-bit grey bitmap elsewhere. Here the location is kept, the
  // 4 x 4 size gives way to 3 x 2, and the pixels become bl24RGB.
  auto d = DecodeNative(r, dcmbuild::Samples16({0, 100, 200, 300, 400, 500}));
  ASSERT_FALSE(d.Aborting);
  EXPECT_EQ(d.Bitmap->Location(), blTBitmap);
  EXPECT_EQ(d.Bitmap->Width(), 3);
  EXPECT_EQ(d.Bitmap->Height(), 2);
  EXPECT_EQ(d.Bitmap->PixelFormat(), bl24RGB);
}

// ---- Encapsulated frames ----------------------------------------------------------------

// Small JPEG images that differ by frame, made by the library's own writer.
TBytes JpegFrame(int Frame, int W, int H) {
  // The ramp starts at Frame * 90, so frames 0 to 2 begin at 0, 90 and 180 and a mixed-up frame
  // shows in the decoded pixels.
  TBLBitmap b(W, H, bl8g, 0, 255);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) static_cast<uint8_t*>(b.GetScanline(y))[x] = uint8_t((x * 16 + y * 8 + Frame * 90) % 256);
  TIOParams p;
  p.SetJPEG_Quality(95);
  p.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  vcl::TMemoryStream out;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WriteJPEGStream(out, &b, p, progress);
  // An ASSERT would not compile here, since it returns without a value and this function has a
  // result.
  EXPECT_FALSE(aborting);
  const auto* m = static_cast<const uint8_t*>(out.Memory());
  // Copied out because the stream and its memory go away on return.
  return TBytes(m, m + out.Size());
}

std::vector<uint8_t> DecodedJpeg(const TBytes& Jpeg) {
  vcl::TCustomMemoryStream s;
  s.SetPointer(const_cast<uint8_t*>(Jpeg.data()), int64_t(Jpeg.size()));
  TBLBitmap b;
  TIOParams p;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  // JPEG loses detail, so the source ramp cannot serve as the expected image. Decoding the bare
  // stream with the library's own reader gives the pixels that the DICOM route must match exactly.
  ReadJPEGStream(s, nullptr, &b, p, progress, false, false, false, false, true, true, -1, true);
  EXPECT_FALSE(aborting);
  return filltest::PixelBytes(b);
}

// Splits a frame's bytes into Count fragments (even lengths but the last).
std::vector<TBytes> Split(const TBytes& Data, int Count) {
  std::vector<TBytes> out;
  size_t pos = 0;
  for (int i = 0; i < Count; ++i) {
    // The last fragment takes the rest. 1001 bytes in three parts give 332, 332 and 337, as 1001 /
    // 3 = 333 is rounded down to an even length. Joined in order, the parts are the input again.
    size_t len = i + 1 == Count ? Data.size() - pos : (Data.size() / Count) & ~size_t(1);
    out.emplace_back(Data.begin() + long(pos), Data.begin() + long(pos + len));
    pos += len;
  }
  return out;
}

TEST_F(DicomFramesEncapsulated, FramesAreFoundAndTheirFragmentsJoined) {
  const int w = 33, h = 17;
  std::vector<TBytes> jpegs = {JpegFrame(0, w, h), JpegFrame(1, w, h), JpegFrame(2, w, h)};
  struct TCase {
    const char* name;
    int frames;
    int fragmentsPerFrame;
    // Says how the offset table is written. With an empty table and several frames, each frame has
    // a single fragment; the case with three frames of two fragments carries a full table to tell
    // where a frame starts.
    dcmbuild::TWriter::TOffsets table;
  } cases[] = {
      {"one frame, one fragment, empty table", 1, 1, dcmbuild::TWriter::otEmpty},
      {"one frame in three fragments, empty table", 1, 3, dcmbuild::TWriter::otEmpty},
      {"one frame in three fragments, with table", 1, 3, dcmbuild::TWriter::otFull},
      {"three frames, empty table", 3, 1, dcmbuild::TWriter::otEmpty},
      {"three frames, with table", 3, 1, dcmbuild::TWriter::otFull},
      {"three frames of two fragments, with table", 3, 2, dcmbuild::TWriter::otFull},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::vector<TBytes>> frames;
    for (int f = 0; f < k.frames; ++f) frames.push_back(Split(jpegs[size_t(f)], k.fragmentsPerFrame));
    dcmbuild::TWriter wr;
    wr.Preamble().Meta(dcmbuild::kJPEGBaseline);
    wr.Image(TImage{.Rows = h, .Columns = w, .NumberOfFrames = k.frames > 1 ? "3" : ""});
    wr.Encapsulated(frames, k.table);
    for (int f = 0; f < k.frames; ++f) {
      SCOPED_TRACE(f);
      TFrameRequest r;
      // The context takes the frame count from r.Frames below, so NumberOfFrames is not repeated
      // in this copy.
      r.Image = TImage{.Rows = h, .Columns = w};
      r.Syntax = dcmbuild::kJPEGBaseline;
      r.Frames = k.frames;
      r.Index = f;
      vcl::TMemoryStream raw;
      // Collects the stored bytes during the same decode, so one call checks both the pixels and
      // the joined fragments.
      r.ImageStream = &raw;
      auto d = DecodeFrame(wr.Data, wr.PixelValueOffset, r);
      ASSERT_FALSE(d.Aborting);
      EXPECT_EQ(filltest::PixelBytes(*d.Bitmap), DecodedJpeg(jpegs[size_t(f)]));
      // The stored bytes of the frame, its fragments joined.
      const auto* m = static_cast<const uint8_t*>(raw.Memory());
      // A byte-for-byte match shows that neither item headers nor bytes of a neighbouring frame
      // got into the copy.
      EXPECT_EQ(TBytes(m, m + raw.Size()), jpegs[size_t(f)]);
    }
  }
}

TEST_F(DicomFramesEncapsulated, BrokenItemsAndUnknownSyntaxesAbort) {
  const int w = 8, h = 8;
  const TBytes jpeg = JpegFrame(0, w, h);
  // Builds a file with a correct header and leaves the whole pixel data element to the callback,
  // so each case breaks only the part it names.
  auto file = [&](const std::string& syntax, auto&& pixels) {
    dcmbuild::TWriter wr;
    wr.Preamble().Meta(syntax);
    wr.Image(TImage{.Rows = h, .Columns = w});
    pixels(wr);
    return wr;
  };
  struct TCase {
    const char* name;
    std::string syntax;
    int frames, index;
    // The callbacks capture jpeg by reference and run later in the loop, while jpeg is still in
    // scope.
    std::function<void(dcmbuild::TWriter&)> pixels;
  } cases[] = {
      {"JPEG-LS", dcmbuild::kJPEGLS, 1, 0, [&](auto& wr) { wr.Encapsulated({{jpeg}}); }},
      {"retired JPEG process", "1.2.840.10008.1.2.4.55", 1, 0, [&](auto& wr) { wr.Encapsulated({{jpeg}}); }},
      {"unknown syntax", "1.2.3.4", 1, 0, [&](auto& wr) { wr.Encapsulated({{jpeg}}); }},
      {"native syntax over items", dcmbuild::kExplicitLE, 1, 0, [&](auto& wr) { wr.Encapsulated({{jpeg}}); }},
      {"short offset table", dcmbuild::kJPEGBaseline, 3, 2,
       [&](auto& wr) { wr.Encapsulated({{jpeg}, {jpeg}, {jpeg}}, dcmbuild::TWriter::otShort); }},
      {"missing frame", dcmbuild::kJPEGBaseline, 3, 2,
       [&](auto& wr) { wr.Encapsulated({{jpeg}, {jpeg}}, dcmbuild::TWriter::otEmpty); }},
      {"fragment past the end", dcmbuild::kJPEGBaseline, 1, 0,
       [&](auto& wr) {
         wr.BeginEncapsulated().OffsetTable({});
         // The second argument is the length the item declares, 100 bytes more than what follows.
         wr.Fragment(jpeg, uint32_t(jpeg.size() + 100));
       }},
      {"offset table past the end", dcmbuild::kJPEGBaseline, 1, 0,
       [&](auto& wr) {
         wr.BeginEncapsulated();
         // The offset table item declares 4000 bytes, but only 8 are written after it.
         wr.ItemHeader(0xE000, 4000);
         wr.Raw(TBytes(8, 0));
       }},
      {"offset beyond the data", dcmbuild::kJPEGBaseline, 2, 1,
       [&](auto& wr) {
         // Frame 1 is requested, and its offset of 90000 lies far behind the two small fragments.
         wr.BeginEncapsulated().OffsetTable({0, 90000});
         wr.Fragment(jpeg).Fragment(jpeg).EndEncapsulated();
       }},
      {"offset inside a fragment", dcmbuild::kJPEGBaseline, 2, 0,
       [&](auto& wr) {
         // An item is its 8-byte header plus the JPEG, so offset 20 points into the first fragment
         // and not to the start of an item.
         wr.BeginEncapsulated().OffsetTable({0, 20});
         wr.Fragment(jpeg).Fragment(jpeg).EndEncapsulated();
       }},
      {"frame cut before the next offset", dcmbuild::kJPEGBaseline, 2, 0,
       [&](auto& wr) {
         // The second offset promises two whole items for frame 0. Only one is written, and no end
         // delimiter, so the data stops before the next frame's offset is reached.
         wr.BeginEncapsulated().OffsetTable({0, uint32_t(2 * (8 + jpeg.size()))});
         wr.Fragment(jpeg);
       }},
      {"offsets going back", dcmbuild::kJPEGBaseline, 2, 0,
       [&](auto& wr) {
         // Frame 0 would start at 20 and end at 0, a negative length.
         wr.BeginEncapsulated().OffsetTable({20, 0});
         wr.Fragment(jpeg).Fragment(jpeg).EndEncapsulated();
       }},
      {"no fragment", dcmbuild::kJPEGBaseline, 1, 0,
       [&](auto& wr) { wr.BeginEncapsulated().OffsetTable({}).EndEncapsulated(); }},
      {"something else than an item", dcmbuild::kJPEGBaseline, 1, 0,
       [&](auto& wr) {
         wr.BeginEncapsulated().OffsetTable({});
         // In little-endian order this is tag (0010,0010) with a length of 4 and four bytes of
         // value, where an item tag (FFFE,E000) has to stand.
         wr.Raw(TBytes{0x10, 0x00, 0x10, 0x00, 4, 0, 0, 0, 1, 2, 3, 4});
       }},
      {"truncated JPEG", dcmbuild::kJPEGBaseline, 1, 0,
       [&](auto& wr) { wr.Encapsulated({{TBytes(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2))}}); }},
      {"JPEG of another size", dcmbuild::kJPEGBaseline, 1, 0,
       [&](auto& wr) { wr.Encapsulated({{JpegFrame(0, w + 1, h)}}); }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    const dcmbuild::TWriter wr = file(k.syntax, k.pixels);
    TFrameRequest r;
    r.Image = TImage{.Rows = h, .Columns = w};
    r.Syntax = k.syntax;
    r.Frames = k.frames;
    r.Index = k.index;
    // Each case expects just the flag; what the bitmap holds after a failed decode is left open.
    EXPECT_TRUE(DecodeFrame(wr.Data, wr.PixelValueOffset, r).Aborting);
  }
}

// A JPEG value that is not encapsulated runs to the end of the data.
TEST_F(DicomFramesEncapsulated, UnframedJpegValueIsDecoded) {
  const int w = 16, h = 8;
  const TBytes jpeg = JpegFrame(1, w, h);
  dcmbuild::TWriter wr;
  wr.Preamble().Meta(dcmbuild::kJPEGBaseline);
  wr.Image(TImage{.Rows = h, .Columns = w});
  // The value starts directly with the JPEG bytes, without an offset table or an item header in
  // front, although the syntax is an encapsulated one.
  wr.PixelData(jpeg, "OB", false);
  TFrameRequest r;
  r.Image = TImage{.Rows = h, .Columns = w};
  r.Syntax = dcmbuild::kJPEGBaseline;
  auto d = DecodeFrame(wr.Data, wr.PixelValueOffset, r);
  ASSERT_FALSE(d.Aborting);
  EXPECT_EQ(filltest::PixelBytes(*d.Bitmap), DecodedJpeg(jpeg));
}

// ---- RLE frames ------------------------------------------------------------------------

TBytes Cat(const std::vector<TBytes>& Parts) {
  TBytes out;
  for (const TBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An RLE frame: the 64-byte header with the given count and offsets, then
// the segment bytes.
TBytes RleFrame(uint32_t Count, const std::vector<uint32_t>& Offsets, const TBytes& Segments) {
  // The header is sixteen little-endian 32-bit numbers: the segment count, then room for 15
  // offsets. Unused offsets stay 0. Count is written as given and not derived from Offsets, so
  // that a case can state a wrong one.
  TBytes out(64, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put(0, Count);
  // The last offset that fits lies at 4 + 4 * 14 = 60; further ones would run past the 64 bytes
  // and are dropped.
  for (size_t i = 0; i < Offsets.size() && i < 15; ++i) put(4 + 4 * i, Offsets[i]);
  out.insert(out.end(), Segments.begin(), Segments.end());
  return out;
}

TEST_F(DicomFramesEncapsulated, RleHeadersAndSegmentsAreChecked) {
  // 2 x 2 pixels: a literal run of four bytes per segment.
  const TBytes seg = {3, 10, 20, 30, 40};
  // A leading byte of 3 announces 3 + 1 = 4 literal bytes, so a segment is 5 bytes long. The first
  // starts at 64, right after the header, and the following ones at 69, 74 and 79. The short
  // segment starts with 2 and yields only three of the four pixels.
  const TBytes seg2 = {3, 1, 2, 3, 4};
  struct TCase {
    const char* name;
    TImage image;
    TBytes frame;
    bool aborts;
  } cases[] = {
      {"8-bit", {.Rows = 2, .Columns = 2}, RleFrame(1, {64}, seg), false},
      {"16-bit, high and low bytes", {.Rows = 2, .Columns = 2, .BitsAllocated = 16}, RleFrame(2, {64, 69}, Cat({seg, seg2})),
       false},
      {"no segment", {.Rows = 2, .Columns = 2}, RleFrame(0, {}, seg), true},
      {"16-bit with one segment", {.Rows = 2, .Columns = 2, .BitsAllocated = 16}, RleFrame(1, {64}, seg), true},
      {"colour with two segments", {.Rows = 2, .Columns = 2, .SamplesPerPixel = 3, .Photometric = "RGB"},
       RleFrame(2, {64, 69}, Cat({seg, seg2})), true},
      {"more than 15 segments", {.Rows = 2, .Columns = 2}, RleFrame(16, {64}, seg), true},
      {"segment inside the header", {.Rows = 2, .Columns = 2}, RleFrame(1, {60}, seg), true},
      {"segment beyond the frame", {.Rows = 2, .Columns = 2}, RleFrame(1, {4000}, seg), true},
      {"segment short of pixels", {.Rows = 2, .Columns = 2}, RleFrame(1, {64}, TBytes{2, 10, 20, 30}), true},
      {"header cut", {.Rows = 2, .Columns = 2}, TBytes(40, 0), true},
      {"32-bit", {.Rows = 2, .Columns = 2, .BitsAllocated = 32}, RleFrame(4, {64, 69, 74, 79}, Cat({seg, seg, seg, seg})),
       true},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    dcmbuild::TWriter wr;
    wr.Preamble().Meta(dcmbuild::kRLE);
    wr.Image(k.image);
    wr.Encapsulated({{k.frame}});
    TFrameRequest r;
    r.Image = k.image;
    r.Syntax = dcmbuild::kRLE;
    auto d = DecodeFrame(wr.Data, wr.PixelValueOffset, r);
    EXPECT_EQ(d.Aborting, k.aborts);
    if (k.aborts || d.Aborting) continue;
    if (k.image.BitsAllocated == 16) {
      // The first segment holds the high bytes and the second the low ones. Pixel (1, 1) is the
      // fourth, so it joins 40 and 4 into 10244.
      EXPECT_EQ(dcmframes::Pixel16(*d.Bitmap, 1, 1), 40 * 256 + 4);
    } else {
      // Pixel (1, 0) is the second byte of the literal run.
      EXPECT_EQ(dcmframes::Pixel8(*d.Bitmap, 1, 0), 20);
    }
  }
}

// ---- Through the data-set reader --------------------------------------------------------

TBLBitmap* ReadFile(const TBytes& File, TIOParams& Params, bool& Aborting, TBLBitmap& Bitmap) {
  vcl::TCustomMemoryStream stream;
  stream.SetPointer(const_cast<uint8_t*>(File.data()), int64_t(File.size()));
  TProgressRec progress;
  // The progress record is tied to the caller's flag, so Aborting can be read after this function
  // has returned.
  InitSilentProgressRec(Aborting, true, progress);
  ReadDICOMStream(stream, Params, &Bitmap, false, progress);
  return &Bitmap;
}

// The window of the first VOI LUT item replaces the data set's own.
TEST_F(DicomFramesParams, SoftcopyWindowWins) {
  const std::vector<uint16_t> values = {0, 74, 75, 100, 124, 125, 4000};
  dcmbuild::TWriter wr;
  wr.Preamble().Meta(dcmbuild::kExplicitLE);
  // The data set's own window is 2000 wide 3000, which makes everything up to 500 black. If it
  // were used, the values 100 to 125 would come out as 0.
  wr.Image({.Rows = 1, .Columns = int(values.size()), .BitsAllocated = 16, .BitsStored = 12, .WindowCenter = "2000",
            .WindowWidth = "3000"});
  wr.BeginSequence(0x0028, 0x3110).BeginItem();
  wr.Text(0x0028, 0x1050, "DS", "100").Text(0x0028, 0x1051, "DS", "50");
  // A second item with centre 900 and width 10 would also turn 100 to 125 black, so taking the
  // last item instead of the first fails as well.
  wr.EndItem().BeginItem().Text(0x0028, 0x1050, "DS", "900").Text(0x0028, 0x1051, "DS", "10").EndItem();
  wr.EndSequence();
  wr.PixelData(dcmbuild::Samples16(values));
  TIOParams params;
  // The window is applied only because of this range; the tests that compare stored values use
  // bldrSetBlackWhite.
  params.SetDICOM_Range(bldrAdjust);
  bool aborting = false;
  TBLBitmap b;
  ReadFile(wr.Data, params, aborting, b);
  ASSERT_FALSE(aborting);
  ASSERT_EQ(b.PixelFormat(), bl16g);
  // Centre 100, width 50: 75 and below black, 124 and above white.
  const std::vector<uint16_t> want = {0, 0, 0, 33436, 65535, 65535, 65535};
  // The ramp follows the DICOM linear formula, ((x - 99.5) / 49 + 0.5) * 65535. It is 0 at 75 and
  // full at 124, and the value 100 gives 0.5102 * 65535 = 33436.
  for (size_t x = 0; x < values.size(); ++x) EXPECT_EQ(dcmframes::Pixel16(b, int(x), 0), want[x]) << values[x];
}

// Pixel data that is a JPEG interchange stream itself is decoded by the
// transfer syntax, here JPEG baseline.
TEST_F(DicomFramesParams, JfifPixelDataIsDecoded) {
  const int w = 16, h = 8;
  TBytes jpeg = JpegFrame(2, w, h);
  // An ASSERT, because the next line reads the fourth byte.
  ASSERT_GE(jpeg.size(), 4u);
  // After the start marker FF D8 a JFIF stream goes on with the APP0 marker FF E0, whose second
  // byte is at index 3.
  ASSERT_EQ(jpeg[3], 0xE0) << "a JFIF stream is wanted";
  dcmbuild::TWriter wr;
  wr.Preamble().Meta(dcmbuild::kJPEGBaseline);
  wr.Image({.Rows = h, .Columns = w});
  wr.PixelData(jpeg, "OB");
  TIOParams params;
  // Keeps the grey values as decoded, so they can be compared with the bare JPEG.
  params.SetDICOM_Range(bldrSetBlackWhite);
  bool aborting = false;
  TBLBitmap b;
  ReadFile(wr.Data, params, aborting, b);
  ASSERT_FALSE(aborting);
  EXPECT_TRUE(params.DICOM_ContainsImage());
  EXPECT_EQ(filltest::PixelBytes(b), DecodedJpeg(jpeg));
}

}  // namespace
