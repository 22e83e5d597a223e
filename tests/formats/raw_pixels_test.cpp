/*
 * Checks that ReadBMPRAWStream and WriteBMPRAWStream carry pixels between a bitmap and raw data in
 * binary, decimal or hex form. Raw data does not tell its own size or format, so a test sets the
 * layout in the parameters and allocates the bitmap before it reads; results are compared as rows
 * without padding. RawPixels calls the two functions directly and learns of failure from the
 * shared aborting flag. RawPixelsIO goes through TPelmoraIO, which has parameters of its own.
 * Expected results come from a byte table, from round trips and from ImageMagick, whose convert
 * tool the last test runs.
 */
#include "formats/raster/raw_pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/exceptions.h"
#include "tests/support/format_settings.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using codectest::Contents;
using codectest::StreamOf;

// Takes the length from the std::string, so data with zero bytes must be given as a string of
// explicit length: a plain literal would end at its first zero.
Bytes B(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }

// A file that cannot be opened gives no bytes, so a save that wrote nothing shows up as a mismatch
// in the caller's comparison.
Bytes ReadFile(const std::string& Name) {
  std::ifstream f(Name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The stream is closed on return, so the data can be loaded by name right afterwards.
void WriteFile(const std::string& Name, const Bytes& Data) {
  std::ofstream f(Name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

// Bytes of a row that hold pixels (the rest is the bitmap's row padding).
int64_t PixelBytes(TBLBitmap& Bitmap) {
  // Rounds up to whole bytes: 9 pixels of 1 bit give (9 + 7) / 8 = 2. The width is widened first
  // so that the product is computed in 64 bits.
  return (int64_t{Bitmap.Width()} * PixelFormatBitCounts[Bitmap.PixelFormat()] + 7) / 8;
}

// The pixel bytes of every row, without the row padding; the unused bits of
// a 1-bit row's last byte are cleared.
Bytes PixelsOf(TBLBitmap& Bitmap) {
  Bytes out;
  const int64_t n = PixelBytes(Bitmap);
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    out.insert(out.end(), row, row + n);
    // For a width of 9 one bit is in use: 0xFF00 >> 1 is 0x7F80, and its low byte 0x80 keeps just
    // the top bit. A width that is a multiple of 8 has no unused bits and must skip this, as the
    // mask would clear the whole byte.
    if (Bitmap.PixelFormat() == bl1g && Bitmap.Width() % 8 != 0)
      out.back() &= static_cast<uint8_t>(0xFF00 >> (Bitmap.Width() % 8));
  }
  return out;
}

// Pixels holds the rows end to end without padding. A wrong size fails the assertion, which leaves
// this function only: the bitmap stays as it was and the calling test runs on.
void SetPixels(TBLBitmap& Bitmap, const Bytes& Pixels) {
  const int64_t n = PixelBytes(Bitmap);
  ASSERT_EQ(static_cast<int64_t>(Pixels.size()), n * Bitmap.Height());
  // Copied row by row because scanlines may be padded while Pixels is not.
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    std::memcpy(Bitmap.GetScanline(y), Pixels.data() + y * n, static_cast<size_t>(n));
}

// Pixel bytes a format can hold: floats that are numbers, 1-bit rows
// without stray bits in their last byte.
Bytes RandomPixels(TBLPixelFormat Format, int32_t Width, int32_t Height, uint32_t Seed) {
  // A fixed seed gives the same pixels on every run, so a failure can be repeated.
  std::mt19937 rng(Seed);
  const int64_t n = (int64_t{Width} * PixelFormatBitCounts[Format] + 7) / 8;
  Bytes out(static_cast<size_t>(n * Height));
  // Random bytes could form NaN or infinity, which the writer replaces with other numbers, so a
  // text round trip could not give them back.
  if (Format == bl32f) {
    std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
    // Placed first, so that even a small bitmap covers zero, a tiny negative, a very large value
    // and the smallest normal float.
    const float special[] = {0.0f, 1.0f, -2.5e-20f, 3.0e30f, 1.17549435e-38f};
    for (size_t i = 0; i < out.size() / 4; ++i) {
      const float f = i < std::size(special) ? special[i] : d(rng);
      std::memcpy(out.data() + i * 4, &f, 4);
    }
    return out;
  }
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  // PixelsOf clears the same bits, so stray ones here would make equal pixels compare as
  // different. With a width of 5 the mask is 0xF8.
  if (Format == bl1g && Width % 8 != 0)
    for (int32_t y = 0; y < Height; ++y) out[static_cast<size_t>((y + 1) * n - 1)] &= static_cast<uint8_t>(0xFF00 >> (Width % 8));
  return out;
}

// The layout lives in the shared params, so a call of Layout stays in force for the reads and
// writes after it until the next call.
class RawPixels : public codectest::TCodecTest {
protected:
  // Sets all five values each time, so nothing is left over from the case before. Align is counted
  // in bits, Header in bytes.
  void Layout(TIOBMPRAWDataFormat Form, TIOBMPRAWPlanes Planes = plInterleaved, TIOBMPRAWChannelOrder Order = coRGB,
              int32_t Align = 8, int32_t Header = 0) {
    params->SetBMPRAW_DataFormat(Form);
    params->SetBMPRAW_Planes(Planes);
    params->SetBMPRAW_ChannelOrder(Order);
    params->SetBMPRAW_RowAlign(Align);
    params->SetBMPRAW_HeaderSize(Header);
  }
  // Reads Data into Bitmap; true when the reader did not abort.
  bool Read(TBLBitmap& Bitmap, const Bytes& Data) {
    // The bitmap must already have its size and format, since these decide how much data the
    // reader needs.
    auto s = StreamOf(Data);
    TProgressRec p = Progress();
    ReadBMPRAWStream(*s, &Bitmap, *params, p);
    return !aborting;
  }
  // Returns what reached the stream even if the writer aborted, so a caller that cares must check
  // aborting itself.
  Bytes Write(TBLBitmap& Bitmap) {
    vcl::TMemoryStream s;
    TProgressRec p = Progress();
    WriteBMPRAWStream(s, &Bitmap, *params, p);
    return Contents(s);
  }

};

// ---- The layouts, byte by byte ---------------------------------------------------

struct ByteCase {
  // One layout with the data and the pixel bytes that belong together. Data is file content,
  // Memory the same pixels as the bitmap stores them.
  const char* Name;
  TBLPixelFormat Format;
  int32_t Width, Height;
  TIOBMPRAWDataFormat Form;
  TIOBMPRAWPlanes Planes;
  TIOBMPRAWChannelOrder Order;
  // Align is in bits, Header in bytes to skip before the pixels.
  int32_t Align, Header;
  std::string Data;   // what is read
  Bytes Memory;       // the pixel bytes in the bitmap
  bool WritesData;    // the writer gives Data back
};

// The bitmap keeps 24-bit pixels as blue, green, red. In "rgb planar" the file holds the planes 0A
// 28, 14 32 and 1E 3C, so the first pixel is red 10, green 20, blue 30 and is stored as 30, 20,
// 10. 48-bit pixels are stored red first with the low byte leading, so coBGR swaps whole samples,
// not their bytes. WritesData is false where the reader accepts more than the writer produces,
// such as other separators or overlong digit runs.
const ByteCase kByteCases[] = {
    {"rgb interleaved", bl24RGB, 2, 1, dfBinary, plInterleaved, coRGB, 8, 0, "\x0A\x14\x1E\x28\x32\x3C",
     {30, 20, 10, 60, 50, 40}, true},
    {"rgb planar", bl24RGB, 2, 1, dfBinary, plPlanar, coRGB, 8, 0, "\x0A\x28\x14\x32\x1E\x3C", {30, 20, 10, 60, 50, 40},
     true},
    {"bgr interleaved", bl24RGB, 2, 1, dfBinary, plInterleaved, coBGR, 8, 0, "\x0A\x14\x1E\x28\x32\x3C",
     {10, 20, 30, 40, 50, 60}, true},
    {"bgr planar", bl24RGB, 2, 1, dfBinary, plPlanar, coBGR, 8, 0, "\x0A\x28\x14\x32\x1E\x3C", {10, 20, 30, 40, 50, 60},
     true},
    {"decimal lines", bl24RGB, 1, 1, dfTextDecimal, plInterleaved, coRGB, 8, 0, "10\n20\n30\n", {30, 20, 10}, true},
    {"decimal commas", bl24RGB, 1, 1, dfTextDecimal, plInterleaved, coRGB, 8, 0, "10, 20,30", {30, 20, 10}, false},
    {"hex 255", bl8g, 1, 1, dfTextHex, plInterleaved, coRGB, 8, 0, "00FF\n", {255}, true},
    {"hex lower case is no digit", bl8g, 2, 1, dfTextHex, plInterleaved, coRGB, 8, 0, "ff 1A 2", {0x1A, 2}, false},
    {"header skipped", bl8g, 2, 1, dfBinary, plInterleaved, coRGB, 8, 100, std::string(100, '\x07') + "\x01\x02",
     {1, 2}, false},
    {"48-bit rgb order", bl48RGB, 1, 1, dfBinary, plInterleaved, coRGB, 8, 0, std::string("\x01\x02\x03\x04\x05\x06", 6),
     {1, 2, 3, 4, 5, 6}, true},
    {"48-bit bgr order", bl48RGB, 1, 1, dfBinary, plInterleaved, coBGR, 8, 0, std::string("\x01\x02\x03\x04\x05\x06", 6),
     {5, 6, 3, 4, 1, 2}, true},
    {"48-bit planar", bl48RGB, 2, 1, dfBinary, plPlanar, coRGB, 8, 0,
     std::string("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00", 12), {1, 0, 3, 0, 5, 0, 2, 0, 4, 0, 6, 0}, true},
    {"cmyk planar", blCMYK, 2, 1, dfBinary, plPlanar, coRGB, 8, 0, "\x01\x02\x03\x04\x05\x06\x07\x08",
     {1, 3, 5, 7, 2, 4, 6, 8}, true},
    {"16-bit decimal", bl16g, 2, 1, dfTextDecimal, plInterleaved, coRGB, 8, 0, "65535\n258\n", {255, 255, 2, 1}, true},
    {"rows aligned to 32 bits", bl8g, 3, 2, dfBinary, plInterleaved, coRGB, 32, 0,
     std::string("\x01\x02\x03\x00\x04\x05\x06\x00", 8), {1, 2, 3, 4, 5, 6}, true},
    {"planar rows aligned to 32 bits", bl24RGB, 1, 2, dfBinary, plPlanar, coBGR, 32, 0,
     std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0\x04\0\0\0\x05\0\0\0\x06\0\0\0", 24), {1, 3, 5, 2, 4, 6}, true},
    // One value per pixel, packed into the row's bits.
    {"1-bit decimal", bl1g, 9, 1, dfTextDecimal, plInterleaved, coRGB, 8, 0, "1\n0\n1\n1\n0\n0\n0\n0\n1\n",
     {0xB0, 0x80}, true},
    {"1-bit any value sets", bl1g, 3, 1, dfTextHex, plInterleaved, coRGB, 8, 0, "0002 0000 0100", {0xA0}, false},
    {"1-bit binary", bl1g, 9, 1, dfBinary, plInterleaved, coRGB, 8, 0, "\xB0\x80", {0xB0, 0x80}, true},
    // Hex runs longer than 8 digits keep their low bits.
    {"long hex run", bl16g, 1, 1, dfTextHex, plInterleaved, coRGB, 8, 0, "123456789ABCDEF01", {0x01, 0xEF}, false},
    // A run ends after 34 characters; the 35th is lost.
    {"cut run", bl8g, 2, 1, dfTextDecimal, plInterleaved, coRGB, 8, 0, std::string(32, '0') + "12" + "9" + "7",
     {12, 7}, false},
};

class RawBytes : public RawPixels, public testing::WithParamInterface<ByteCase> {};

TEST_P(RawBytes, ReadsAndWritesTheLayout) {
  const ByteCase& c = GetParam();
  Layout(c.Form, c.Planes, c.Order, c.Align, c.Header);
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(c.Width, c.Height, c.Format, 0, 255));
  ASSERT_TRUE(Read(bitmap, B(c.Data)));
  EXPECT_EQ(PixelsOf(bitmap), c.Memory);
  // The writer gets the bitmap just read under the same layout, so equal bytes show that the two
  // directions undo each other.
  if (c.WritesData) {
    EXPECT_EQ(Write(bitmap), B(c.Data));
    EXPECT_FALSE(aborting);
  }
}

// Turns each case name into a test name, so "48-bit planar" becomes "48_bit_planar". Names that
// differ only in punctuation would become duplicates, which GoogleTest rejects.
INSTANTIATE_TEST_SUITE_P(Cases, RawBytes, testing::ValuesIn(kByteCases), [](const auto& Info) {
  std::string n = Info.param.Name;
  // The cast is needed because isalnum is undefined for negative char values.
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST_F(RawPixels, FloatTextReadsWhatTheWriterWrites) {
  Layout(dfTextDecimal);
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(5, 1, bl32f, 0, 255));
  // Five values between mixed separators: newline, comma, space and letters. The minus in "x-y"
  // has no digits and must not count as a value, or 1e3 would not be the fifth.
  ASSERT_TRUE(Read(bitmap, B("-1.5\n2.5E-5, +3 .25 x-y 1e3")));
  const auto* f = static_cast<const float*>(bitmap.GetScanline(0));
  EXPECT_EQ(f[0], -1.5f);
  EXPECT_EQ(f[1], 2.5e-5f);
  EXPECT_EQ(f[2], 3.0f);
  EXPECT_EQ(f[3], 0.25f);
  EXPECT_EQ(f[4], 1000.0f);
  // Non-numbers would shift every later value: they are written as numbers.
  float* w = static_cast<float*>(bitmap.GetScanline(0));
  w[0] = std::nanf("");
  w[1] = INFINITY;
  const Bytes text = Write(bitmap);
  TBLBitmap back;
  ASSERT_TRUE(back.Allocate(5, 1, bl32f, 0, 255));
  ASSERT_TRUE(Read(back, text));
  const auto* r = static_cast<const float*>(back.GetScanline(0));
  // NaN comes back as 0 and infinity as the largest finite float. The 3 and the 1000 after them
  // are still in their places, so no value was dropped.
  EXPECT_EQ(r[0], 0.0f);
  EXPECT_EQ(r[1], 3.40282347e38f);
  EXPECT_EQ(r[2], 3.0f);
  EXPECT_EQ(r[4], 1000.0f);
}

TEST_F(RawPixels, HexIntoFloatsIsRefused) {
  Layout(dfTextHex);
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(1, 1, bl32f, 0, 255));
  auto s = StreamOf(B("00FF\n"));
  TProgressRec p = Progress();
  // The refusal carries a message, checked by its exact text; the unusable layouts in
  // WhatHasNoLayoutAborts only set aborting.
  EXPECT_EQ(testsupport::MessageOf([&] { ReadBMPRAWStream(*s, &bitmap, *params, p); }), "Format unsupported");
  // The writer puts floats as decimal text.
  static_cast<float*>(bitmap.GetScanline(0))[0] = 0.5f;
  // The layout still says hex here, so reading this text back would need dfTextDecimal.
  EXPECT_EQ(Write(bitmap), B("0.5\n"));
}

// ---- Round trips -----------------------------------------------------------------

TEST_F(RawPixels, RoundTripsEveryLayout) {
  const TBLPixelFormat formats[] = {bl1g, bl8p, bl8g, bl16g, bl24RGB, bl32f, blCMYK, bl48RGB};
  const TIOBMPRAWDataFormat forms[] = {dfBinary, dfTextDecimal, dfTextHex};
  uint32_t seed = 1;
  for (TBLPixelFormat format : formats)
    for (TIOBMPRAWPlanes planes : {plInterleaved, plPlanar})
      for (TIOBMPRAWChannelOrder order : {coRGB, coBGR})
        for (TIOBMPRAWDataFormat form : forms)
          for (int32_t align : {8, 32, 64}) {
            // The reader refuses hex for floats, so this pair has no round trip.
            if (format == bl32f && form == dfTextHex) continue;
            SCOPED_TRACE(testing::Message() << "format " << int(format) << " planes " << int(planes) << " order "
                                            << int(order) << " form " << int(form) << " align " << align);
            Layout(form, planes, order, align);
            TBLBitmap source, back;
            // A width of 5 leaves rows that need filling up: 15 bytes of 24-bit pixels become 16
            // at 32 bits, and a 1-bit row uses only part of its byte.
            ASSERT_TRUE(source.Allocate(5, 3, format, 0, 255));
            ASSERT_TRUE(back.Allocate(5, 3, format, 0, 255));
            const Bytes pixels = RandomPixels(format, 5, 3, seed++);
            SetPixels(source, pixels);
            const Bytes data = Write(source);
            ASSERT_FALSE(aborting);
            EXPECT_EQ(PixelsOf(source), pixels) << "the writer changed the bitmap";
            if (form == dfBinary) {
              // Planes change the data only for formats with several channels; the others keep
              // their single row layout under plPlanar.
              const bool split = planes == plPlanar && (format == bl24RGB || format == blCMYK || format == bl48RGB);
              const int32_t bits = split ? PixelFormatBitCounts[format] / PixelFormatChannelCounts[format]
                                         : PixelFormatBitCounts[format];
              // Rounds the row up to the alignment, then turns it into bytes. For bl24RGB at 32
              // bits an interleaved row has 120 bits, thus 4 units or 16 bytes; a plane row has 40
              // bits, thus 2 units or 8 bytes. Three rows then take 48 bytes interleaved and 72 in
              // planes.
              const int64_t row = ((5 * bits + align - 1) / align) * (align / 8);
              EXPECT_EQ(static_cast<int64_t>(data.size()), row * 3 * (split ? PixelFormatChannelCounts[format] : 1));
            }
            ASSERT_TRUE(Read(back, data));
            EXPECT_EQ(PixelsOf(back), pixels);
          }
}

// ---- Short data, bad layouts, bitmaps without a layout -----------------------------

TEST_F(RawPixels, ShortDataAbortsAndKeepsWhatWasRead) {
  struct Case {
    const char* Name;
    TIOBMPRAWDataFormat Form;
    TIOBMPRAWPlanes Planes;
    std::string Data;
    // coBGR makes the file order equal the memory order, so the expected bytes can be read
    // straight off the data.
    Bytes Memory;  // 2 x 2 bl24RGB, coBGR, filled with 9 before the read
  };
  // In "planar" the first four bytes fill the blue plane of all four pixels and the fifth is the
  // first green, hence 1, 5, 9, 2, 9, 9 and so on. A partly read row is kept as well.
  const Case cases[] = {
      {"binary", dfBinary, plInterleaved, "\x01\x02\x03\x04\x05\x06\x07\x08", {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9}},
      {"text", dfTextDecimal, plInterleaved, "1 2 3 4 5 6 7", {1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9, 9}},
      {"planar", dfBinary, plPlanar, "\x01\x02\x03\x04\x05", {1, 5, 9, 2, 9, 9, 3, 9, 9, 4, 9, 9}},
      {"empty", dfBinary, plInterleaved, "", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Layout(c.Form, c.Planes, coBGR);
    TBLBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(2, 2, bl24RGB, 0, 255));
    // The 9s mark bytes the reader never reached.
    SetPixels(bitmap, Bytes(12, 9));
    EXPECT_FALSE(Read(bitmap, B(c.Data)));
    EXPECT_EQ(PixelsOf(bitmap), c.Memory);
  }
  // Every cut of whole data, in every form, is reported.
  for (TIOBMPRAWDataFormat form : {dfBinary, dfTextDecimal, dfTextHex})
    for (TIOBMPRAWPlanes planes : {plInterleaved, plPlanar}) {
      // At 32 bits a row of three 48-bit pixels takes 20 bytes for 18 of pixels, and a plane row 8
      // for 6, so cuts also fall into padding.
      Layout(form, planes, coRGB, 32);
      TBLBitmap source;
      ASSERT_TRUE(source.Allocate(3, 2, bl48RGB, 0, 255));
      SetPixels(source, RandomPixels(bl48RGB, 3, 2, 3));
      Bytes data = Write(source);
      // The padding of the last plane row is not needed.
      // A cut inside the last number leaves a shorter number: the cuts end
      // where it starts.
      size_t end = data.size();
      if (form != dfBinary) {
        // Drops the final newline so that the search below stops at the one before the last
        // number. For "1\n2\n3\n" end becomes 4, the place of the 3, and each shorter cut lacks at
        // least that number.
        data.pop_back();
        end = data.size();
        while (end > 0 && data[end - 1] != '\n') --end;
      }
      // The last plane row has 6 bytes of pixels and 2 of padding, so 46 of the 48 bytes are
      // enough. Interleaved data gets no such allowance: a cut at 38 of 40 bytes holds all pixels
      // and must still abort.
      if (form == dfBinary && planes == plPlanar) end -= 2;
      for (size_t cut = 0; cut < end; ++cut) {
        TBLBitmap bitmap;
        ASSERT_TRUE(bitmap.Allocate(3, 2, bl48RGB, 0, 255));
        EXPECT_FALSE(Read(bitmap, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut))))
            << "form " << int(form) << " planes " << int(planes) << " cut at " << cut;
      }
    }
  // A header longer than the data.
  Layout(dfBinary, plInterleaved, coRGB, 8, 10);
  // Ten bytes to skip and only nine present, so the data ends before the first pixel.
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(1, 1, bl8g, 0, 255));
  EXPECT_FALSE(Read(bitmap, B("123456789")));
}

TEST_F(RawPixels, WhatHasNoLayoutAborts) {
  struct Case {
    const char* Name;
    TBLPixelFormat Format;
    int32_t Width;
    int32_t Align, Header;
  };
  // Two formats have no raw layout. The alignments are zero, negative, and 12 bits, which is not a
  // whole number of bytes.
  const Case cases[] = {
      {"empty bitmap", bl24RGB, 0, 8, 0}, {"CIELab", blCIELab, 2, 8, 0}, {"32-bit RGB", bl32RGB, 2, 8, 0},
      {"alignment 0", bl8g, 2, 0, 0},     {"alignment -8", bl8g, 2, -8, 0}, {"alignment 12", bl8g, 2, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Layout(dfBinary, plInterleaved, coRGB, c.Align, c.Header);
    TBLBitmap bitmap;
    // Width 0 stands for a bitmap that was never allocated.
    if (c.Width > 0) {
      ASSERT_TRUE(bitmap.Allocate(c.Width, 1, c.Format, 0, 255));
    }
    // 64 bytes are more than any of these bitmaps needs, so a shortage of data cannot be what
    // makes the read abort.
    EXPECT_FALSE(Read(bitmap, Bytes(64, 1)));
    EXPECT_TRUE(Write(bitmap).empty());
    EXPECT_TRUE(aborting) << "a write of nothing reported success";
  }
  Layout(dfBinary, plInterleaved, coRGB, 8, -1);
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(1, 1, bl8g, 0, 255));
  EXPECT_FALSE(Read(bitmap, Bytes(4, 1)));
  auto s = StreamOf(Bytes(4, 1));
  TProgressRec p = Progress();
  // Called directly because Read takes a reference. A null bitmap must end in an abort, not in a
  // crash.
  ReadBMPRAWStream(*s, nullptr, *params, p);
  EXPECT_TRUE(aborting);
}

using TFailingStream = codectest::TLimitedStream;

TEST_F(RawPixels, FailedWriteAbortsAndLeavesTheBitmap) {
  for (TIOBMPRAWDataFormat form : {dfBinary, dfTextDecimal}) {
    Layout(form, plInterleaved, coRGB);
    TBLBitmap bitmap;
    // The pixels need 48000 bytes in binary and more as text, so a stream limited to 10000 fails
    // within the first row.
    ASSERT_TRUE(bitmap.Allocate(4000, 4, bl24RGB, 0, 255));
    const Bytes pixels = RandomPixels(bl24RGB, 4000, 4, 7);
    SetPixels(bitmap, pixels);
    TFailingStream s(10000);
    TProgressRec p = Progress();
    WriteBMPRAWStream(s, &bitmap, *params, p);
    EXPECT_TRUE(aborting);
    // Writing coRGB means reversing the stored blue, green, red. A writer that did this in place
    // and stopped halfway would leave changed pixels behind.
    EXPECT_EQ(PixelsOf(bitmap), pixels);
  }
}

TEST_F(RawPixels, TextIgnoresTheLocaleDecimalSeparator) {
  // Lives to the end of the test, so both the write and the read run with a comma as decimal
  // separator.
  testsupport::GlobalSettings comma(testsupport::Settings(",", "."));
  Layout(dfTextDecimal);
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(1, 1, bl32f, 0, 255));
  static_cast<float*>(bitmap.GetScanline(0))[0] = 0.75f;
  // A comma would do more than look different: the reader takes it as a break between values, so
  // "0,75" would come back as two numbers.
  EXPECT_EQ(Write(bitmap), B("0.75\n"));
  ASSERT_TRUE(Read(bitmap, B("1.25\n")));
  EXPECT_EQ(static_cast<float*>(bitmap.GetScanline(0))[0], 1.25f);
}

// ---- The component's entries --------------------------------------------------------

class RawPixelsIO : public RawPixels {
protected:
  // The formats are registered before the component exists. It gets the address of bitmap, so
  // tests may allocate that anew and io works on the result.
  void SetUp() override {
    RawPixels::SetUp();
    RegisterInternalFileFormats();
    io = TPelmoraIO::CreateFromBitmap(&bitmap);
  }
  // Undoes SetUp in reverse: the component goes before the format registry it was created with.
  void TearDown() override {
    io.reset();
    FreeFileFormatRegistry();
    RawPixels::TearDown();
  }
  // Sets the component's own parameters; Layout changes the fixture's params and has no effect on
  // io. Planes and channel order are left alone, as the tests load only formats with one channel.
  void Layout16() {
    io->Params().SetBMPRAW_DataFormat(dfBinary);
    io->Params().SetBMPRAW_RowAlign(8);
  }

  TBLBitmap bitmap;
  std::unique_ptr<TPelmoraIO> io;
};

TEST_F(RawPixelsIO, EveryRoadKeepsThePixelFormatAndTheParameters) {
  testsupport::ScratchFolder folder;
  const std::string name = folder.path + "/image.raw";
  // Switched on so that the checks below show bl16g surviving a load even then.
  BLGlobalSettings()->SetAutoSetBitDepth(true);
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};

  struct Road {
    const char* Name;
    std::function<bool(TPelmoraIO&)> Load;
  };
  // The same data by four ways: the raw format's own calls, and the general ones, where the number
  // 21 selects it. Loads are also expected to report 21 as the file type.
  const Road roads[] = {
      {"stream entry", [&](TPelmoraIO& io) { auto s = StreamOf(data); return io.LoadFromStreamBMPRAW(*s); }},
      {"stream dispatch", [&](TPelmoraIO& io) { auto s = StreamOf(data); return io.LoadFromStream(*s, 21); }},
      {"file entry", [&](TPelmoraIO& io) { return io.LoadFromFileBMPRAW(name); }},
      {"file dispatch", [&](TPelmoraIO& io) { return io.LoadFromFile(name, 21); }},
  };
  WriteFile(name, data);
  for (const Road& r : roads) {
    SCOPED_TRACE(r.Name);
    // Allocated anew for each road, so pixels from the previous load cannot make the comparison
    // pass.
    ASSERT_TRUE(bitmap.Allocate(2, 2, bl16g, 0, 255));
    Layout16();
    // Unequal resolutions together with automatic adjustment: the load must change neither these
    // values nor the 2 x 2 size.
    io->Params().SetDpiX(100);
    io->Params().SetDpiY(300);
    io->SetAutoAdjustDPI(true);
    ASSERT_TRUE(r.Load(*io));
    EXPECT_EQ(bitmap.PixelFormat(), bl16g);
    EXPECT_EQ(bitmap.Width(), 2);
    EXPECT_EQ(bitmap.Height(), 2);
    EXPECT_EQ(PixelsOf(bitmap), data);
    EXPECT_EQ(io->Params().FileType(), 21);
    EXPECT_EQ(io->Params().DpiX(), 100);
    EXPECT_EQ(io->Params().DpiY(), 300);
  }

  struct SaveRoad {
    const char* Name;
    std::function<Bytes(TPelmoraIO&)> Save;
  };
  // The file entries save under names of their own, so neither can pass by reading back the source
  // image or the other's output.
  const SaveRoad saves[] = {
      {"stream entry", [&](TPelmoraIO& io) { vcl::TMemoryStream s; io.SaveToStreamBMPRAW(s); return Contents(s); }},
      {"stream dispatch", [&](TPelmoraIO& io) { vcl::TMemoryStream s; io.SaveToStream(s, 21); return Contents(s); }},
      {"file entry", [&](TPelmoraIO& io) { io.SaveToFileBMPRAW(name + "1"); return ReadFile(name + "1"); }},
      {"file dispatch", [&](TPelmoraIO& io) { io.SaveToFile(name + "2", 21); return ReadFile(name + "2"); }},
  };
  for (const SaveRoad& r : saves) {
    SCOPED_TRACE(r.Name);
    // These values contradict the 16-bit grey bitmap on purpose. The save must follow the bitmap
    // and still hand the parameters back unchanged.
    io->Params().SetBitsPerSample(8);
    io->Params().SetSamplesPerPixel(3);
    EXPECT_EQ(r.Save(*io), data);
    EXPECT_FALSE(io->Aborting());
    EXPECT_EQ(bitmap.PixelFormat(), bl16g);
    EXPECT_EQ(io->Params().BitsPerSample(), 8);
    EXPECT_EQ(io->Params().SamplesPerPixel(), 3);
  }
}

TEST_F(RawPixelsIO, FailuresReachTheCaller) {
  ASSERT_TRUE(bitmap.Allocate(4, 4, bl8g, 0, 255));
  Layout16();
  // One byte short of the 16 that a 4 x 4 grey bitmap needs.
  auto s = StreamOf(Bytes(15, 1));
  EXPECT_FALSE(io->LoadFromStreamBMPRAW(*s));
  EXPECT_TRUE(io->Aborting());
  auto t = StreamOf(Bytes(15, 1));
  EXPECT_FALSE(io->LoadFromStream(*t, 21));

  // Headerless data has no parameters to read.
  testsupport::ScratchFolder folder;
  const std::string name = folder.path + "/image.raw";
  WriteFile(name, Bytes(16, 1));
  // Clears what the short reads left, so that the zeros checked below mean the file's ones were
  // not loaded.
  ASSERT_TRUE(bitmap.Allocate(4, 4, bl8g, 0, 255));
  EXPECT_FALSE(io->ParamsFromFile(name, 21));
  EXPECT_EQ(PixelsOf(bitmap), Bytes(16, 0));

  // A bitmap of a format without a raw layout saves nothing.
  ASSERT_TRUE(bitmap.Allocate(4, 4, bl32RGB, 0, 255));
  io->SaveToFileBMPRAW(name + "x");
  EXPECT_TRUE(io->Aborting());
  // The name is new, so this shows that a refused save does not even leave an empty file.
  EXPECT_FALSE(std::ifstream(name + "x").good());
}

// ---- Other programs' raw data -------------------------------------------------------

// A binary PNM from the pixel values (8 or 16 bits, big-endian as PNM
// stores them).
Bytes Pnm(bool Color, int32_t Width, int32_t Height, int32_t Bits, const std::vector<uint16_t>& Values) {
  std::ostringstream head;
  // The largest value in the header also tells a PNM reader the sample size: above 255 each sample
  // takes two bytes.
  head << (Color ? "P6" : "P5") << "\n" << Width << " " << Height << "\n" << (Bits == 8 ? 255 : 65535) << "\n";
  Bytes out = B(head.str());
  for (uint16_t v : Values) {
    // High byte first, then the low byte below: 258 is written as 1, 2. An 8-bit value gets the
    // low byte alone.
    if (Bits == 16) out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The sample values of a binary PNM (header without comments).
std::vector<uint16_t> PnmValues(const Bytes& File) {
  std::string magic;
  int w = 0, h = 0, max = 0;
  std::istringstream in(std::string(File.begin(), File.end()));
  in >> magic >> w >> h >> max;
  // Exactly one whitespace byte ends the header. Skipping more would swallow samples that happen
  // to equal a space or a newline.
  in.get();
  const size_t start = static_cast<size_t>(in.tellg());
  std::vector<uint16_t> values;
  for (size_t i = start; i < File.size(); i += max > 255 ? 2 : 1)
    values.push_back(max > 255 ? static_cast<uint16_t>(File[i] << 8 | File[i + 1]) : File[i]);
  return values;
}

// The values in red, green, blue (or grey) order, from the bitmap.
std::vector<uint16_t> ValuesOf(TBLBitmap& Bitmap) {
  std::vector<uint16_t> out;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x) switch (Bitmap.PixelFormat()) {
        case bl8g: out.push_back(row[x]); break;
        case bl16g: out.push_back(static_cast<uint16_t>(row[2 * x] | row[2 * x + 1] << 8)); break;
        case bl24RGB:
          // Counts down because the bitmap stores blue first, while the values are wanted red
          // first.
          for (int c = 2; c >= 0; --c) out.push_back(row[3 * x + c]);
          break;
        case bl48RGB:
          // Stored red first with the low byte leading, so the bytes 2, 1 give 2 | 1 << 8 = 258.
          for (int c = 0; c < 3; ++c) out.push_back(static_cast<uint16_t>(row[6 * x + 2 * c] | row[6 * x + 2 * c + 1] << 8));
          break;
        default: ADD_FAILURE();
      }
  }
  return out;
}

TEST_F(RawPixels, AgreesWithImageMagick) {
  struct Case {
    const char* Name;
    const char* Magick;  // raw form and options
    TBLPixelFormat Format;
    TIOBMPRAWPlanes Planes;
    TIOBMPRAWChannelOrder Order;
  };
  // The 16-bit cases ask for LSB because our raw samples have the low byte first, unlike those in
  // the PNM.
  const Case cases[] = {
      {"rgb", "-depth 8 rgb", bl24RGB, plInterleaved, coRGB},
      {"bgr", "-depth 8 bgr", bl24RGB, plInterleaved, coBGR},
      {"rgb planes", "-depth 8 -interlace plane rgb", bl24RGB, plPlanar, coRGB},
      {"gray", "-depth 8 gray", bl8g, plInterleaved, coRGB},
      {"gray 16", "-depth 16 -endian LSB gray", bl16g, plInterleaved, coRGB},
      {"rgb 16", "-depth 16 -endian LSB rgb", bl48RGB, plInterleaved, coRGB},
      {"rgb 16 planes", "-depth 16 -endian LSB -interlace plane rgb", bl48RGB, plPlanar, coRGB},
  };
  testsupport::ScratchFolder folder;
  const int32_t w = 7, h = 5;
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool color = c.Format == bl24RGB || c.Format == bl48RGB;
    const int32_t bits = c.Format == bl16g || c.Format == bl48RGB ? 16 : 8;
    std::mt19937 rng(seed++);
    std::vector<uint16_t> values(static_cast<size_t>(w * h * (color ? 3 : 1)));
    // Masked to the sample size, so that 8-bit values stay within the 255 announced in the PNM
    // header.
    for (auto& v : values) v = static_cast<uint16_t>(rng() & (bits == 8 ? 0xFF : 0xFFFF));
    const std::string pnm = folder.path + "/src.pnm", raw = folder.path + "/src.raw";
    WriteFile(pnm, Pnm(color, w, h, bits, values));
    const std::string form = c.Magick;
    // Splits at the last space: "-depth 8 -interlace plane rgb" gives the options up to "plane"
    // and the form "rgb". The form has to stand as a prefix before the file name.
    const std::string options = form.substr(0, form.rfind(' ')), kind = form.substr(form.rfind(' ') + 1);
    testsupport::RunTool("convert " + pnm + " " + options + " " + kind + ":" + raw);

    // Theirs read by us.
    Layout(dfBinary, c.Planes, c.Order);
    TBLBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(w, h, c.Format, 0, 255));
    ASSERT_TRUE(Read(bitmap, ReadFile(raw)));
    EXPECT_EQ(ValuesOf(bitmap), values);

    // Ours read by them.
    const std::string ours = folder.path + "/ours.raw";
    // Written from the bitmap just loaded with ImageMagick's data, under the same layout.
    WriteFile(ours, Write(bitmap));
    // Raw data has no size of its own, so -size must supply it, and the same options repeat depth,
    // byte order and planes. The result comes back on standard output as a PNM.
    const std::string out = testsupport::RunTool("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " " + options +
                                    " " + kind + ":" + ours + " " + (color ? "ppm" : "pgm") + ":-");
    EXPECT_EQ(PnmValues(B(out)), values);
  }
}

}  // namespace
