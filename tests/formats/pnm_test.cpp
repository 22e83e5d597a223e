#include "formats/raster/pnm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using codectest::Contents;
using codectest::StreamOf;

Bytes B(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }
Bytes Cat(Bytes A, const Bytes& Tail) {
  A.insert(A.end(), Tail.begin(), Tail.end());
  return A;
}

// Settings for the parameters, and one reader or writer call's flag.
class Pnm : public codectest::TCodecTest {
protected:
  // Reads Data; true when the reader did not abort.
  bool ReadPXM(const Bytes& Data, bool ParamsOnly = false, int Start = 0) {
    auto s = StreamOf(Data, Start);
    TProgressRec p = Progress();
    ReadPXMStream(*s, &bitmap, *params, p, ParamsOnly);
    return !aborting;
  }
  bool ReadWBMP(const Bytes& Data, bool ParamsOnly = false) {
    auto s = StreamOf(Data);
    TProgressRec p = Progress();
    ReadWBMPStream(*s, &bitmap, *params, p, ParamsOnly);
    return !aborting;
  }
  Bytes WritePXM(TBLBitmap& Image) {
    vcl::TMemoryStream s;
    TProgressRec p = Progress();
    WritePXMStream(s, &Image, *params, p);
    EXPECT_FALSE(aborting);
    return Contents(s);
  }
  Bytes WriteWBMP(TBLBitmap& Image) {
    vcl::TMemoryStream s;
    TProgressRec p = Progress();
    WriteWBMPStream(s, &Image, p);
    EXPECT_FALSE(aborting);
    return Contents(s);
  }

  TBLBitmap bitmap;
};

// Every pixel as text: "W"/"B" for 1-bit, "r,g,b" for colour, the value
// for 16-bit gray; rows joined by "|", so a failure shows the picture.
std::string Pixels(TBLBitmap& Bmp) {
  std::string out;
  for (int32_t y = 0; y < Bmp.Height(); ++y) {
    if (y > 0) out += "|";
    for (int32_t x = 0; x < Bmp.Width(); ++x) {
      if (x > 0 && Bmp.PixelFormat() != bl1g) out += " ";
      switch (Bmp.PixelFormat()) {
        case bl1g: out += Bmp.GetPixels_bl1g(x, y) ? "W" : "B"; break;
        case bl16g: out += std::to_string(Bmp.GetPixels_bl16g(x, y)); break;
        case bl48RGB: {
          TRGB48 c = Bmp.GetPixels_bl48RGB(x, y);
          out += std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
          break;
        }
        default: {
          TRGB c = Bmp.GetPixels_bl24RGB(x, y);
          out += std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
        }
      }
    }
  }
  return out;
}

// A 24-bit image whose pixels all differ in every channel.
void FillPattern24(TBLBitmap& Bmp, int32_t W, int32_t H) {
  ASSERT_TRUE(Bmp.Allocate(W, H, bl24RGB, 0, 255));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      TRGB c;
      c.r = static_cast<uint8_t>(x * 37 + y * 11);
      c.g = static_cast<uint8_t>(x * 5 + y * 71 + 3);
      c.b = static_cast<uint8_t>(x * 13 ^ y * 29);
      Bmp.SetPixels_bl24RGB(x, y, c);
    }
}

void FillPattern1(TBLBitmap& Bmp, int32_t W, int32_t H) {
  ASSERT_TRUE(Bmp.Allocate(W, H, bl1g, 0, 255));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) Bmp.SetPixels_bl1g(x, y, ((x / 7 + y / 5) % 2 == 0) != (x == y));
}

// ---- Tokens and probe ----------------------------------------------------------

TEST_F(Pnm, TokensSkipSeparatorsAndKeepCommentsApart) {
  struct Case {
    std::string Text;
    std::vector<std::string> Tokens;
  };
  const Case cases[] = {
      {"P6 4\t\n3 255\n", {"P6", "4", "3", "255"}},
      {"P6\n#  a note  \r\n4 3", {"P6", "#a note", "4", "3"}},
      // A comment glued to a number does not swallow it or the next one.
      {"P2 4#w\n3#h\n15", {"P2", "4", "#w", "3", "#h", "15"}},
      {"#", {"#"}},
      {"--+12,,ab3", {"12", "ab3"}},
      {"  \n\t", {}},
  };
  for (const Case& c : cases) {
    auto s = StreamOf(B(c.Text));
    std::vector<std::string> got;
    std::string token;
    for (ReadPXMToken(*s, token); !token.empty() && got.size() < 20; ReadPXMToken(*s, token)) got.push_back(token);
    EXPECT_EQ(got, c.Tokens) << c.Text;
  }
  // The byte after a word is consumed, so raw data starts right after it.
  auto s = StreamOf(B("255\nXY"));
  std::string token;
  ReadPXMToken(*s, token);
  EXPECT_EQ(s->Position(), 4);
}

TEST_F(Pnm, ProbeNeedsMagicAndPositiveSize) {
  struct Case {
    std::string Text;
    bool Quick, Expected;
  };
  const Case cases[] = {
      {"P3\n# made by hand\n4 4\n255\n", true, true},
      {"P7\n4 4\n255\n", true, false},
      {"P7\n4 4\n255\n", false, false},
      {"P4 8 0\n", true, false},
      {"P4 8 x\n", true, false},
      {"P1 2", true, false},
      {"  P6 4 4 255", true, false},  // the quick check wants the magic at once
      {"  P6 4 4 255", false, true},
      {"P1 2 2\n0110", true, true},
  };
  for (const Case& c : cases) {
    auto s = StreamOf(B(c.Text), 3);
    EXPECT_EQ(IsPXMStream(*s, c.Quick), c.Expected) << c.Text;
    EXPECT_EQ(s->Position(), 3);
  }
  // 501 tokens at most: a header behind 600 comments is not found.
  std::string many = "P2\n";
  for (int i = 0; i < 600; ++i) many += "# c\n";
  auto s = StreamOf(B(many + "4 4 255\n"));
  EXPECT_FALSE(IsPXMStream(*s, true));
  auto few = StreamOf(B("P2\n# c\n# d\n4 4 255\n"));
  EXPECT_TRUE(IsPXMStream(*few, true));
}

// ---- Reading ----------------------------------------------------------------

TEST_F(Pnm, ReadsEveryForm) {
  struct Case {
    const char* Name;
    Bytes File;
    bool Native;
    TBLPixelFormat Format;
    int32_t BitsPerSample, SamplesPerPixel;
    std::string Pixels;
  };
  const Case cases[] = {
      {"P1", B("P1\n# two by two\n2 2\n0 1\n1 0\n"), false, bl1g, 1, 1, "WB|BW"},
      {"P1 packed", B("P1 3 2 011x\n100"), false, bl1g, 1, 1, "WBB|BWW"},
      {"P2 maxval 15", B("P2 3 1 15 15 0 7"), false, bl24RGB, 8, 1, "255,255,255 0,0,0 119,119,119"},
      {"P2 value above the maximum", B("P2 2 1 15 16 99999999999"), false, bl24RGB, 8, 1,
       "255,255,255 0,0,0"},
      {"P3", B("P3 2 1 255 1 2 3 250 251 252"), false, bl24RGB, 8, 3, "1,2,3 250,251,252"},
      {"P3 maxval 1023", B("P3 1 1 1023 1023 512 1"), false, bl24RGB, 8, 3, "255,127,0"},
      {"P4 with pad bits", Cat(B("P4 10 2\n"), {0b10100000, 0b11000000, 0x00, 0x3F}), false, bl1g, 1, 1,
       "BWBWWWWWBB|WWWWWWWWWW"},
      {"P5 maxval 15", Cat(B("P5 2 1 15\n"), {15, 0}), false, bl24RGB, 8, 1, "255,255,255 0,0,0"},
      {"P5 maxval 255", Cat(B("P5 2 1 255\n"), {200, 7}), false, bl24RGB, 8, 1, "200,200,200 7,7,7"},
      {"P5 16-bit", Cat(B("P5 2 1 1023\n"), {0x03, 0xFF, 0x02, 0x00}), false, bl24RGB, 16, 1,
       "255,255,255 127,127,127"},
      {"P5 16-bit native", Cat(B("P5 2 1 1023\n"), {0x03, 0xFF, 0x02, 0x00}), true, bl16g, 16, 1, "65535 32799"},
      {"P5 65535 native", Cat(B("P5 1 1 65535\n"), {0x12, 0x34}), true, bl16g, 16, 1, "4660"},
      {"P6 maxval 255", Cat(B("P6 2 1 255\n"), {1, 2, 3, 4, 5, 6}), false, bl24RGB, 8, 3, "1,2,3 4,5,6"},
      // Other maximum values are scaled to the full range.
      {"P6 maxval 15", Cat(B("P6 2 1 15\n"), {15, 0, 5, 1, 2, 3}), false, bl24RGB, 8, 3, "255,0,85 17,34,51"},
      {"P6 65535", Cat(B("P6 1 1 65535\n"), {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF}), false, bl24RGB, 16, 3,
       "18,171,255"},
      {"P6 65535 native", Cat(B("P6 1 1 65535\n"), {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF}), true, bl48RGB, 16, 3,
       "4660,43981,65535"},
      {"P6 1023 native", Cat(B("P6 1 1 1023\n"), {0x03, 0xFF, 0x02, 0x00, 0, 1}), true, bl48RGB, 16, 3,
       "65535,32799,64"},
      {"P6 1023", Cat(B("P6 1 1 1023\n"), {0x03, 0xFF, 0x02, 0x00, 0, 1}), false, bl24RGB, 16, 3, "255,127,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    params->SetNativePixelFormat(c.Native);
    params->SetDpi(72);
    params->InitColorMap(4, nullptr);
    ASSERT_TRUE(ReadPXM(c.File));
    EXPECT_EQ(bitmap.PixelFormat(), c.Format);
    EXPECT_EQ(Pixels(bitmap), c.Pixels);
    EXPECT_EQ(params->BitsPerSample(), c.BitsPerSample);
    EXPECT_EQ(params->SamplesPerPixel(), c.SamplesPerPixel);
    EXPECT_EQ(params->Width(), bitmap.Width());
    EXPECT_EQ(params->OriginalHeight(), bitmap.Height());
    EXPECT_EQ(params->ImageCount(), 1);
    EXPECT_EQ(params->DpiX(), BLGlobalSettings()->DefaultDpiX());
    EXPECT_EQ(params->ColorMapCount(), 0);
  }
}

TEST_F(Pnm, CommentsAnywhereInTheHeaderAndPlainData) {
  // Glued to the magic, between the sizes, after the maximum value (where
  // it runs to the line end before the data) and between plain samples.
  ASSERT_TRUE(ReadPXM(Cat(B("P5#one\n2#two\r\n1 255#three\n"), {9, 8})));
  EXPECT_EQ(Pixels(bitmap), "9,9,9 8,8,8");
  ASSERT_EQ(params->PXM_Comments()->Count(), 3);
  EXPECT_EQ(params->PXM_Comments()->Strings(0), "one");
  EXPECT_EQ(params->PXM_Comments()->Strings(1), "two");
  EXPECT_EQ(params->PXM_Comments()->Strings(2), "three");

  ASSERT_TRUE(ReadPXM(B("P2 3 1 255\n1 # not 5 6\n2 3")));
  EXPECT_EQ(Pixels(bitmap), "1,1,1 2,2,2 3,3,3");
  EXPECT_EQ(params->PXM_Comments()->Count(), 0) << "each read starts a new list";
  ASSERT_TRUE(ReadPXM(B("P1 2 1\n# 1 1\n01")));
  EXPECT_EQ(Pixels(bitmap), "WB");
}

TEST_F(Pnm, ReadStartsAtThePositionAndParamsOnlyLeavesTheBitmap) {
  ASSERT_TRUE(bitmap.Allocate(3, 3, bl8g, 0, 255));
  ASSERT_TRUE(ReadPXM(Cat(B("P6 2 1 255\n"), {1, 2, 3, 4, 5, 6}), true, 11));
  EXPECT_EQ(params->Width(), 2);
  EXPECT_EQ(params->Height(), 1);
  EXPECT_EQ(params->SamplesPerPixel(), 3);
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.PixelFormat(), bl8g);
  ASSERT_TRUE(ReadPXM(Cat(B("P6 2 1 255\n"), {1, 2, 3, 4, 5, 6}), false, 11));
  EXPECT_EQ(Pixels(bitmap), "1,2,3 4,5,6");
}

TEST_F(Pnm, BadHeadersAbort) {
  const std::pair<const char*, Bytes> cases[] = {
      {"maximum value 0", B("P5 2 2 0\n1234")},
      {"maximum value not a number", B("P2 2 2 abc 1 2 3 4")},
      {"maximum value above 16 bits", B("P6 1 1 65536\n123456")},
      {"maximum value missing", B("P3 1 1")},
      {"width 0", B("P4 0 2\n\xff\xff")},
      {"height not a number", B("P1 2 z 0101")},
      {"height missing", B("P4 8")},
      {"unknown magic", B("P7 1 1 255\n\x01")},
      {"no magic", B("Q6 1 1 255\n\x01\x02\x03")},
      {"empty", B("")},
      {"width beyond 32 bits", B("P5 99999999999 1 255\n\x01")},
      // A few bytes may not claim gigabytes of pixels.
      {"huge raw raster", B("P6 60000 60000 255\n\x01\x02\x03")},
      {"huge plain raster", B("P1 2000000000 2000000000 0101")},
  };
  for (const auto& [name, file] : cases) {
    EXPECT_FALSE(ReadPXM(file)) << name;
    EXPECT_FALSE(ReadPXM(file, true)) << name << " (parameters only)";
  }
}

// A cut file is a failed load, but the rows it had stay and the rest is
// black, so that a viewer can still show them. The header alone is whole.
TEST_F(Pnm, ShortDataFailsButKeepsWhatWasReadAndClearsTheRest) {
  struct Case {
    const char* Name;
    Bytes File;
    std::string Pixels;
  };
  const Case cases[] = {
      {"P1", B("P1 3 3\n000\n00"), "WWW|WWB|BBB"},
      {"P2", B("P2 2 2 255 1 2 3"), "1,1,1 2,2,2|3,3,3 0,0,0"},
      // A pixel with samples missing is not set.
      {"P3", B("P3 2 2 255 1 2 3 4 5 6 7"), "1,2,3 4,5,6|0,0,0 0,0,0"},
      {"P4", Cat(B("P4 8 3\n"), {0x00}), "WWWWWWWW|BBBBBBBB|BBBBBBBB"},
      {"P5", Cat(B("P5 2 3 255\n"), {10, 20, 30}), "10,10,10 20,20,20|30,30,30 0,0,0|0,0,0 0,0,0"},
      {"P5 most rows missing", Cat(B("P5 2 4 255\n"), {10, 20, 30}),
       "10,10,10 20,20,20|30,30,30 0,0,0|0,0,0 0,0,0|0,0,0 0,0,0"},
      {"P5 16-bit", Cat(B("P5 2 2 65535\n"), {0x12, 0x34}), "18,18,18 0,0,0|0,0,0 0,0,0"},
      {"P6", Cat(B("P6 2 2 255\n"), {1, 2, 3, 4, 5, 6, 7, 8, 9}), "1,2,3 4,5,6|7,8,9 0,0,0"},
      {"P6 no pixel data", B("P6 2 1 255\n"), "0,0,0 0,0,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(ReadPXM(c.File));
    EXPECT_EQ(Pixels(bitmap), c.Pixels);
    EXPECT_TRUE(ReadPXM(c.File, true)) << "the header is whole";
  }
  EXPECT_FALSE(ReadWBMP({0, 0, 8, 3, 0xF0}));
  EXPECT_EQ(Pixels(bitmap), "WWWWBBBB|BBBBBBBB|BBBBBBBB");
  EXPECT_TRUE(ReadWBMP({0, 0, 8, 3, 0xF0}, true));
}

// ---- Writing ----------------------------------------------------------------

TEST_F(Pnm, WritesTheFormTheImageAndParametersAsk) {
  TBLBitmap rgb;
  FillPattern24(rgb, 3, 2);
  params->SetBitsPerSample(8);
  params->SetSamplesPerPixel(3);
  Bytes file = WritePXM(rgb);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 11), "P6 3 2 255\n");
  ASSERT_EQ(file.size(), 11u + 18);
  EXPECT_EQ(file[11], rgb.GetPixels_bl24RGB(0, 0).r);
  EXPECT_EQ(file[13], rgb.GetPixels_bl24RGB(0, 0).b);

  struct Case {
    const char* Name;
    int32_t BitsPerSample, SamplesPerPixel;
    TBLPixelFormat Source;
    std::string Header;
    TBLPixelFormat ReadBack;
  };
  const Case cases[] = {
      {"1-bit image", 8, 3, bl1g, "P4 3 2\n", bl1g},
      {"1-bit parameters", 1, 1, bl24RGB, "P4 3 2\n", bl1g},
      {"gray", 8, 1, bl24RGB, "P5 3 2 255\n", bl24RGB},
      {"16-bit gray", 16, 1, bl24RGB, "P5 3 2 255\n", bl24RGB},
      {"16-bit from 24", 16, 3, bl24RGB, "P6 3 2 65535\n", bl48RGB},
      {"48-bit", 8, 3, bl48RGB, "P6 3 2 65535\n", bl48RGB},
      {"gray from 48-bit", 8, 1, bl48RGB, "P5 3 2 255\n", bl24RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBLBitmap image;
    FillPattern24(image, 3, 2);
    if (c.Source != bl24RGB) image.SetPixelFormat(c.Source);
    TBLBitmap expected;
    ASSERT_TRUE(CopyBitmapImage(image, expected, false));
    if (c.ReadBack == bl1g) expected.SetPixelFormat(bl1g);
    params->SetBitsPerSample(c.BitsPerSample);
    params->SetSamplesPerPixel(c.SamplesPerPixel);
    file = WritePXM(image);
    EXPECT_EQ(std::string(file.begin(), file.begin() + static_cast<long>(c.Header.size())), c.Header);
    EXPECT_EQ(image.PixelFormat(), c.Source) << "the caller's bitmap stays";
    params->SetNativePixelFormat(true);
    ASSERT_TRUE(ReadPXM(file));
    params->SetNativePixelFormat(false);
    ASSERT_EQ(bitmap.PixelFormat(), c.ReadBack);
    if (c.ReadBack == bl48RGB && c.Source == bl24RGB) {
      for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x) {
          TRGB s = image.GetPixels_bl24RGB(x, y);
          TRGB48 r = bitmap.GetPixels_bl48RGB(x, y);
          EXPECT_EQ(r.r, s.r * 257);
          EXPECT_EQ(r.g, s.g * 257);
          EXPECT_EQ(r.b, s.b * 257);
        }
    } else if (c.ReadBack == bl24RGB && c.SamplesPerPixel == 1) {
      // The settings' gray coefficients: 21, 71 and 8 percent.
      TBLBitmap source;
      ASSERT_TRUE(CopyBitmapImage(image, source, false));
      source.SetPixelFormat(bl24RGB);
      TRGB s = source.GetPixels_bl24RGB(2, 1);
      TRGB p = bitmap.GetPixels_bl24RGB(2, 1);
      EXPECT_EQ(p.r, (s.r * 21 + s.g * 71 + s.b * 8) / 100);
      EXPECT_TRUE(p.r == p.g && p.g == p.b);
    } else {
      EXPECT_EQ(Pixels(bitmap), Pixels(expected));
    }
  }
}

TEST_F(Pnm, CommentsAreWrittenAsCommentLinesAndReadBack) {
  TBLBitmap image;
  FillPattern1(image, 9, 2);
  params->PXM_Comments()->Add("first");
  // A line break inside a line may not end the comment early.
  params->PXM_Comments()->Add("two\nlines 5 5");
  Bytes file = WritePXM(image);
  const std::string header = "P4 \n# first\n\n# two\n# lines 5 5\n9 2\n";
  EXPECT_EQ(std::string(file.begin(), file.begin() + static_cast<long>(header.size())), header);
  ASSERT_TRUE(ReadPXM(file));
  EXPECT_EQ(Pixels(bitmap), Pixels(image));
  ASSERT_EQ(params->PXM_Comments()->Count(), 3);
  EXPECT_EQ(params->PXM_Comments()->Strings(2), "lines 5 5");
}

TEST_F(Pnm, ShortWritesAndUnwritableImagesAreReported) {
  TBLBitmap image;
  FillPattern24(image, 40, 40);
  for (int32_t room : {0, 5, 100, 4000}) {
    std::vector<uint8_t> memory(static_cast<size_t>(room) + 1);
    vcl::TCustomMemoryStream small;
    small.SetPointer(memory.data(), room);
    TProgressRec p = Progress();
    WritePXMStream(small, &image, *params, p);
    EXPECT_TRUE(aborting) << room;
    p = Progress();
    WriteWBMPStream(small, &image, p);
    EXPECT_TRUE(aborting) << room;
  }
  TBLBitmap gray;
  ASSERT_TRUE(gray.Allocate(2, 2, bl8g, 0, 255));
  params->SetBitsPerSample(16);
  params->SetSamplesPerPixel(3);
  vcl::TMemoryStream s;
  TProgressRec p = Progress();
  EXPECT_EQ(testsupport::MessageOf([&] { WritePXMStream(s, &gray, *params, p); }), "Unsupported pixel format");
  TBLBitmap empty;
  WritePXMStream(s, &empty, *params, p);
  EXPECT_TRUE(aborting);
}

// ---- WBMP ----------------------------------------------------------------

TEST_F(Pnm, WbmpIntegersAndHeader) {
  const std::pair<Bytes, int32_t> integers[] = {
      {{0x00}, 0}, {{0x7F}, 127}, {{0x81, 0x48}, 200}, {{0xFF, 0xFF, 0xFF, 0x7F}, (1 << 28) - 1},
      {{0x81, 0x80, 0x80, 0x80, 0x00}, -1}, {{0x81}, -1}, {{}, -1},
  };
  for (const auto& [bytes, value] : integers) {
    auto s = StreamOf(bytes);
    EXPECT_EQ(ReadWBMPInteger(*s), value);
  }

  TBLBitmap image;
  FillPattern1(image, 200, 3);
  Bytes file = WriteWBMP(image);
  const Bytes header{0, 0, 0x81, 0x48, 3};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), header);
  ASSERT_EQ(file.size(), 5u + 3 * 25);
  params->InitColorMap(2, nullptr);
  ASSERT_TRUE(ReadWBMP(file, true));
  EXPECT_EQ(params->Width(), 200);
  EXPECT_EQ(params->Height(), 3);
  EXPECT_EQ(params->BitsPerSample(), 1);
  EXPECT_EQ(params->ColorMapCount(), 0);
  EXPECT_TRUE(bitmap.IsEmpty());
  ASSERT_TRUE(ReadWBMP(file));
  EXPECT_EQ(Pixels(bitmap), Pixels(image));

  const std::pair<const char*, Bytes> bad[] = {
      {"type 1", {1, 0, 1, 1, 0}},
      {"fixed header not 0", {0, 0x60, 1, 1, 0}},
      {"width 0", {0, 0, 0, 1, 0}},
      {"height 0", {0, 0, 1, 0}},
      {"rows missing", {0, 0, 8, 2, 0xFF}},
      // 10^7 x 10^7 in a few bytes: refused before anything is allocated.
      {"huge", {0, 0, 0x84, 0xE2, 0xAD, 0x00, 0x84, 0xE2, 0xAD, 0x00, 0xFF}},
      {"side above 10^7", Cat({0, 0, 0x84, 0xE2, 0xAD, 0x01, 1}, Bytes(1250001, 0))},
      {"five-byte integer", {0, 0, 0x81, 0x80, 0x80, 0x80, 0x00, 1, 0xFF}},
      {"cut in the header", {0, 0, 0x81}},
  };
  for (const auto& [name, data] : bad) EXPECT_FALSE(ReadWBMP(data)) << name;
}

TEST_F(Pnm, WbmpWriterKeepsEveryImageWhole) {
  // Sides above 127 take more than one byte; nothing is cut or scaled.
  TBLBitmap image;
  ASSERT_TRUE(image.Allocate(600, 300, bl1g, 0, 255));
  for (int32_t y = 0; y < 300; ++y)
    for (int32_t x = 0; x < 600; ++x) image.SetPixels_bl1g(x, y, (x / 50 + y / 30) % 2 == 0);
  const std::string before = Pixels(image);
  Bytes file = WriteWBMP(image);
  const Bytes header{0, 0, 0x84, 0x58, 0x82, 0x2C};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), header);
  EXPECT_EQ(file.size(), 6u + 300 * 75);
  EXPECT_EQ(Pixels(image), before) << "the caller's bitmap stays";
  ASSERT_TRUE(ReadWBMP(file));
  EXPECT_EQ(Pixels(bitmap), before);

  struct Case {
    int32_t W, H;
    TBLPixelFormat Format;
  };
  const Case sizes[] = {{255, 255, bl1g}, {256, 3, bl1g}, {200, 1000, bl1g}, {20000, 2, bl1g},
                        {300, 300, bl24RGB}, {10, 4, bl24RGB}};
  for (const Case& c : sizes) {
    TBLBitmap src(c.W, c.H, c.Format, 0xFFFFFF, 255);
    ASSERT_TRUE(ReadWBMP(WriteWBMP(src)));
    EXPECT_EQ(bitmap.Width(), c.W) << c.W << "x" << c.H;
    EXPECT_EQ(bitmap.Height(), c.H) << c.W << "x" << c.H;
    EXPECT_TRUE(bitmap.GetPixels_bl1g(c.W - 1, c.H - 1)) << "white stays white";
    EXPECT_EQ(src.Width(), c.W);
    EXPECT_EQ(src.PixelFormat(), c.Format);
  }
}

// ---- Independent tools ---------------------------------------------------------

// A scratch folder removed at the end of a test.
using TempDir = testsupport::ScratchFolder;

void WriteFile(const std::string& Name, const Bytes& Data) {
  std::ofstream f(Name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

Bytes ReadFile(const std::string& Name) {
  std::ifstream f(Name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The tool's standard output; the test fails when the tool is missing or
// fails.
using testsupport::RunTool;

// A plain PNM as the tools print it: samples in order.
struct PlainImage {
  char Kind = 0;  // '1', '2', '3'
  int32_t Width = 0, Height = 0, MaxVal = 1;
  std::vector<uint32_t> Samples;
};

PlainImage ParsePlain(const std::string& Output) {
  PlainImage img;
  // ImageMagick passes comments on; they hold no samples.
  std::string Text;
  for (size_t i = 0; i < Output.size(); ++i) {
    if (Output[i] == '#')
      while (i < Output.size() && Output[i] != '\n') ++i;
    if (i < Output.size()) Text += Output[i];
  }
  std::istringstream in(Text);
  std::string magic;
  in >> magic >> img.Width >> img.Height;
  EXPECT_TRUE(magic.size() == 2 && magic[0] == 'P') << Text.substr(0, 40);
  img.Kind = magic.size() == 2 ? magic[1] : 0;
  if (img.Kind != '1') in >> img.MaxVal;
  if (img.Kind == '1') {
    char c;
    while (in >> c)
      if (c == '0' || c == '1') img.Samples.push_back(static_cast<uint32_t>(c - '0'));
  } else {
    uint32_t v;
    while (in >> v) img.Samples.push_back(v);
  }
  const size_t perPixel = img.Kind == '3' ? 3 : 1;
  EXPECT_EQ(img.Samples.size(), size_t(img.Width) * img.Height * perPixel);
  return img;
}

// Our bitmap against the tool's samples, scaled as the reader scales.
void ExpectSamePixels(TBLBitmap& Bmp, const PlainImage& Img, char FileKind, const std::string& What) {
  ASSERT_EQ(Bmp.Width(), Img.Width) << What;
  ASSERT_EQ(Bmp.Height(), Img.Height) << What;
  const uint64_t m = static_cast<uint64_t>(Img.MaxVal);
  auto to8 = [&](uint32_t v) {
    if (FileKind == '6' && m == 65535) return v >> 8;
    return static_cast<uint32_t>(v * uint64_t{255} / m);
  };
  int32_t wrong = 0;
  std::string first;
  for (int32_t y = 0; y < Img.Height; ++y)
    for (int32_t x = 0; x < Img.Width; ++x) {
      const size_t i = static_cast<size_t>(y) * Img.Width + x;
      std::string got, want;
      switch (Bmp.PixelFormat()) {
        case bl1g:
          got = Bmp.GetPixels_bl1g(x, y) ? "1" : "0";
          want = Img.Kind == '1' ? (Img.Samples[i] ? "0" : "1") : (Img.Samples[i] ? "1" : "0");
          break;
        case bl16g:
          got = std::to_string(Bmp.GetPixels_bl16g(x, y));
          want = std::to_string(Img.Samples[i] * uint64_t{65535} / m);
          break;
        case bl48RGB: {
          TRGB48 c = Bmp.GetPixels_bl48RGB(x, y);
          got = std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
          for (int k = 0; k < 3; ++k)
            want += (k ? "," : "") + std::to_string(Img.Samples[3 * i + k] * uint64_t{65535} / m);
          break;
        }
        default: {
          TRGB c = Bmp.GetPixels_bl24RGB(x, y);
          got = std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
          for (int k = 0; k < 3; ++k) {
            const uint32_t v = Img.Samples[Img.Kind == '3' ? 3 * i + k : i];
            // netpbm prints a gray file of maximum value 1 as a bitmap: 1 is black.
            want += (k ? "," : "") + std::to_string(Img.Kind == '1' ? (1 - v) * 255 : to8(v));
          }
        }
      }
      if (got != want && wrong++ == 0) first = "(" + std::to_string(x) + "," + std::to_string(y) + ") " + got + " != " + want;
    }
  EXPECT_EQ(wrong, 0) << What << ": first difference " << first;
}

// A plain pixmap with smooth and noisy parts, written by the test itself.
std::string SourcePPM(int32_t W, int32_t H, int32_t MaxVal) {
  std::mt19937 rng(7);
  std::string s = "P3\n" + std::to_string(W) + " " + std::to_string(H) + "\n" + std::to_string(MaxVal) + "\n";
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const int64_t v[3] = {int64_t{x} * MaxVal / (W - 1), int64_t{y} * MaxVal / (H - 1),
                            static_cast<int64_t>(rng() % (static_cast<uint32_t>(MaxVal) + 1))};
      for (int64_t c : v) s += std::to_string(c) + " ";
      s += "\n";
    }
  return s;
}

TEST_F(Pnm, FilesOfNetpbmAndImageMagickReadToTheirPixels) {
  TempDir dir;
  WriteFile(dir / "src8.ppm", B(SourcePPM(37, 23, 255)));
  WriteFile(dir / "src16.ppm", B(SourcePPM(37, 23, 65535)));
  struct Case {
    const char* Netpbm;  // a pipeline that writes the file to its output
    const char* Magick;  // or ImageMagick's arguments and the output's coder
    const char* Coder;
    bool Native;
  };
  const Case cases[] = {
      {"pnmtopnm src8.ppm", nullptr, nullptr, false},
      {"pnmtopnm -plain src8.ppm", nullptr, nullptr, false},
      {"ppmtopgm src8.ppm", nullptr, nullptr, false},
      {"ppmtopgm src8.ppm | pnmtopnm -plain", nullptr, nullptr, false},
      {"ppmtopgm src8.ppm | pgmtopbm -threshold", nullptr, nullptr, false},
      {"ppmtopgm src8.ppm | pgmtopbm -threshold | pnmtopnm -plain", nullptr, nullptr, false},
      {"ppmtopgm src8.ppm | pamdepth 1", nullptr, nullptr, false},
      {"pamdepth 15 src8.ppm", nullptr, nullptr, false},
      {"ppmtopgm src8.ppm | pamdepth 15", nullptr, nullptr, false},
      {"pamdepth 1023 src16.ppm", nullptr, nullptr, false},
      {"pamdepth 1023 src16.ppm", nullptr, nullptr, true},
      {"ppmtopgm src16.ppm | pamdepth 1023", nullptr, nullptr, true},
      {"ppmtopgm src16.ppm | pamdepth 1023", nullptr, nullptr, false},
      {"pnmtopnm src16.ppm", nullptr, nullptr, false},
      {"pnmtopnm src16.ppm", nullptr, nullptr, true},
      {"pnmtopnm -plain src16.ppm", nullptr, nullptr, false},
      {nullptr, "src8.ppm", "", false},
      {nullptr, "src8.ppm -compress none", "", false},
      {nullptr, "src8.ppm -colorspace gray", "pgm:", false},
      {nullptr, "src8.ppm -colorspace gray -compress none", "pgm:", false},
      {nullptr, "src8.ppm -threshold 50%", "pbm:", false},
      {nullptr, "src8.ppm -threshold 50% -compress none", "pbm:", false},
      {nullptr, "src16.ppm -depth 16", "", true},
      {nullptr, "src16.ppm -depth 16", "", false},
      {nullptr, "src16.ppm -depth 16 -colorspace gray", "pgm:", true},
  };
  // Every file made, then each read by pnmtopnm, side by side: ImageMagick's
  // by a convert a processor (a bilevel picture is slow work for it),
  // netpbm's from one shell.
  testsupport::MagickBatch magick;
  testsupport::ShellBatch netpbm, toPlain;
  for (const Case& c : cases) {
    const std::string out = "out" + std::to_string(&c - cases) + ".pnm";
    if (c.Netpbm != nullptr)
      netpbm.Add(std::string(c.Netpbm) + " > " + out);
    else
      magick.Add(c.Magick, c.Coder + out);
    toPlain.Add("pnmtopnm -plain " + out);
  }
  std::string log;
  ASSERT_TRUE(magick.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(netpbm.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(toPlain.Run(dir, &log, 0)) << log;
  for (const Case& c : cases) {
    const std::string what = c.Netpbm != nullptr
                                 ? std::string(c.Netpbm)
                                 : std::string("/usr/bin/convert ") + c.Magick + " " + c.Coder + "out.pnm";
    SCOPED_TRACE(what + (c.Native ? " (native)" : ""));
    const size_t k = static_cast<size_t>(&c - cases);
    const Bytes file = ReadFile(dir / ("out" + std::to_string(k) + ".pnm"));
    ASSERT_GT(file.size(), 2u);
    const PlainImage plain = ParsePlain(toPlain.Output(k));
    params->SetNativePixelFormat(c.Native);
    ASSERT_TRUE(ReadPXM(file));
    ExpectSamePixels(bitmap, plain, static_cast<char>(file[1]), what);
  }
}

// Every form netpbm writes, and WBMP, whole and cut, read twice into bitmaps
// whose fresh rows start as 0x00 and as 0xFF: no pixel may depend on it.
// Whole files load; cut ones fail, keeping what they had.
TEST_F(Pnm, NoPixelIsLeftAsTheMemoryCame) {
  TempDir dir;
  const std::string d = dir.path + "/";
  WriteFile(d + "src8.ppm", B(SourcePPM(37, 23, 255)));
  WriteFile(d + "src16.ppm", B(SourcePPM(37, 23, 65535)));
  const std::string forms[] = {
      "pnmtopnm " + d + "src8.ppm",
      "pnmtopnm -plain " + d + "src8.ppm",
      "ppmtopgm " + d + "src8.ppm",
      "ppmtopgm " + d + "src8.ppm | pnmtopnm -plain",
      "ppmtopgm " + d + "src8.ppm | pgmtopbm -threshold",
      "ppmtopgm " + d + "src8.ppm | pgmtopbm -threshold | pnmtopnm -plain",
      "pamdepth 15 " + d + "src8.ppm",
      "ppmtopgm " + d + "src8.ppm | pamdepth 15",
      "pnmtopnm " + d + "src16.ppm",
      "pnmtopnm -plain " + d + "src16.ppm",
      "ppmtopgm " + d + "src16.ppm",
      "ppmtopgm " + d + "src16.ppm | pnmtopnm -plain",
      "pamdepth 1023 " + d + "src16.ppm",
      "ppmtopgm " + d + "src8.ppm | pgmtopbm -threshold | pbmtowbmp",
  };
  for (const std::string& form : forms) {
    const std::string output = RunTool(form);
    const Bytes file(output.begin(), output.end());
    ASSERT_GT(file.size(), 100u) << form;
    const bool wbmp = form.find("pbmtowbmp") != std::string::npos;
    const std::pair<const char*, size_t> variants[] = {
        {"whole", file.size()}, {"three quarters", file.size() * 3 / 4}, {"half", file.size() / 2}};
    for (const auto& [variant, size] : variants) {
      const Bytes data(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
      for (bool native : {false, true}) {
        SCOPED_TRACE(form + ", " + variant + (native ? ", native" : ""));
        params->SetNativePixelFormat(native);
        const auto loads = filltest::LoadWithBothFills([&](TBLBitmap& Bitmap) {
          auto s = StreamOf(data);
          TProgressRec p = Progress();
          if (wbmp)
            ReadWBMPStream(*s, &Bitmap, *params, p, false);
          else
            ReadPXMStream(*s, &Bitmap, *params, p, false);
          return aborting;
        });
        filltest::ExpectSameBothTimes(loads);
        EXPECT_EQ(loads[0].aborting, size < file.size());
        EXPECT_EQ(loads[0].width, 37);
      }
    }
  }
}

TEST_F(Pnm, CommentsInOddPlacesReadAsNetpbmReadsThem) {
  TempDir dir;
  const std::string d = dir.path + "/";
  WriteFile(d + "src.ppm", B(SourcePPM(9, 5, 1023)));
  RunTool("pnmtopnm " + d + "src.ppm > " + d + "raw.ppm");
  const Bytes raw = ReadFile(d + "raw.ppm");
  // netpbm writes "P6\n9 5\n1023\n": the header is 12 bytes.
  ASSERT_EQ(std::string(raw.begin(), raw.begin() + 12), "P6\n9 5\n1023\n");
  const Bytes data(raw.begin() + 12, raw.end());
  const std::string headers[] = {
      "P6#a\n9 5\n1023\n",
      "P6\n# a\r\n#b\n9\n#c\n5 1023\n",
      "P6 9#a\n5#b\n1023\n",
      "P6 9 5 1023#after the maximum\n",
      "P6\t9\r\n5\r1023\r",
  };
  for (const std::string& h : headers) {
    SCOPED_TRACE(h);
    const Bytes file = Cat(B(h), data);
    WriteFile(d + "c.ppm", file);
    const PlainImage plain = ParsePlain(RunTool("pnmtopnm -plain " + d + "c.ppm"));
    params->SetNativePixelFormat(true);
    ASSERT_TRUE(ReadPXM(file));
    ExpectSamePixels(bitmap, plain, '6', h);
  }
}

TEST_F(Pnm, OurFilesReadBackByNetpbmAndImageMagick) {
  TempDir dir;
  const std::string d = dir.path + "/";
  TBLBitmap rgb;
  FillPattern24(rgb, 21, 13);
  TBLBitmap bw;
  FillPattern1(bw, 19, 7);
  TBLBitmap wide;
  FillPattern24(wide, 5, 4);
  wide.SetPixelFormat(bl48RGB);
  wide.SetPixels_bl48RGB(1, 1, TRGB48{1, 258, 65535});
  struct Case {
    const char* Name;
    TBLBitmap* Image;
    int32_t BitsPerSample, SamplesPerPixel;
  };
  const Case cases[] = {
      {"P4", &bw, 1, 1}, {"P5", &rgb, 8, 1}, {"P6", &rgb, 8, 3}, {"P6 16-bit", &rgb, 16, 3}, {"P6 48", &wide, 16, 3},
  };
  // Every file written and read back by us first (what we meant, in full
  // precision), then read by each tool once (ImageMagick by a convert a
  // processor: bilevel pictures are slow work for it).
  testsupport::MagickBatch magick;
  testsupport::ShellBatch netpbm;
  struct Written {
    std::string Name;
    char Kind;
    std::unique_ptr<TBLBitmap> Ours;
    size_t Plain, Pamfile;  // netpbm's outputs
  };
  std::vector<Written> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    params->SetBitsPerSample(c.BitsPerSample);
    params->SetSamplesPerPixel(c.SamplesPerPixel);
    params->PXM_Comments()->Clear();
    params->PXM_Comments()->Add("written by the test");
    const Bytes file = WritePXM(*c.Image);
    const std::string name = "ours" + std::to_string(written.size()) + ".pnm";
    WriteFile(d + name, file);
    params->SetNativePixelFormat(true);
    ASSERT_TRUE(ReadPXM(file));
    auto ours = std::make_unique<TBLBitmap>();
    ours->Assign(&bitmap);
    magick.Add(name + " -compress none", "pnm:" + name + ".magick");
    const size_t plain = netpbm.Add("pnmtopnm -plain " + name);
    const size_t pamfile = netpbm.Add("pamfile " + name);
    written.push_back({name, static_cast<char>(file[1]), std::move(ours), plain, pamfile});
  }

  params->SetNativePixelFormat(false);
  TBLBitmap big;
  FillPattern1(big, 300, 77);
  std::vector<Written> wbmps;
  for (TBLBitmap* image : {&bw, &big}) {
    const Bytes file = WriteWBMP(*image);
    const std::string name = "ours" + std::to_string(wbmps.size()) + ".wbmp";
    WriteFile(d + name, file);
    ASSERT_TRUE(ReadWBMP(file));
    EXPECT_EQ(Pixels(bitmap), Pixels(*image)) << "written whole";
    auto ours = std::make_unique<TBLBitmap>();
    ours->Assign(&bitmap);
    magick.Add("wbmp:" + name + " -compress none", "pbm:" + name + ".magick");
    wbmps.push_back({name, '4', std::move(ours), netpbm.Add("wbmptopbm " + name + " | pnmtopnm -plain"), 0});
  }
  // And a WBMP of netpbm's own.
  WriteFile(d + "bw.pbm", WritePXM(bw));
  netpbm.Add("pbmtowbmp bw.pbm > netpbm.wbmp");

  std::string log;
  ASSERT_TRUE(magick.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(netpbm.Run(dir, &log, 0)) << log;
  for (size_t k = 0; k < written.size(); ++k) {
    const Written& w = written[k];
    SCOPED_TRACE(cases[k].Name);
    const std::string tools[] = {"pnmtopnm -plain " + w.Name,
                                 "/usr/bin/convert " + w.Name + " -compress none pnm:-"};
    ExpectSamePixels(*w.Ours, ParsePlain(netpbm.Output(w.Plain)), w.Kind, tools[0]);
    const Bytes magickOut = ReadFile(d + w.Name + ".magick");
    ExpectSamePixels(*w.Ours, ParsePlain(std::string(magickOut.begin(), magickOut.end())), w.Kind, tools[1]);
    EXPECT_NE(netpbm.Output(w.Pamfile).find(std::to_string(cases[k].Image->Width()) + " by"), std::string::npos);
  }
  for (const Written& w : wbmps) {
    const std::string tools[] = {"wbmptopbm " + w.Name + " | pnmtopnm -plain",
                                 "/usr/bin/convert wbmp:" + w.Name + " -compress none pbm:-"};
    ExpectSamePixels(*w.Ours, ParsePlain(netpbm.Output(w.Plain)), '4', tools[0]);
    const Bytes magickOut = ReadFile(d + w.Name + ".magick");
    ExpectSamePixels(*w.Ours, ParsePlain(std::string(magickOut.begin(), magickOut.end())), '4', tools[1]);
  }
  ASSERT_TRUE(ReadWBMP(ReadFile(d + "netpbm.wbmp")));
  EXPECT_EQ(Pixels(bitmap), Pixels(bw));
}

// ---- Damaged files ------------------------------------------------------------

TEST_F(Pnm, TruncatedAndCorruptedFilesNeverCrash) {
  TBLBitmap rgb;
  FillPattern24(rgb, 9, 6);
  TBLBitmap bw;
  FillPattern1(bw, 11, 5);
  std::vector<std::pair<Bytes, size_t>> files;  // file, header length
  params->SetBitsPerSample(8);
  params->SetSamplesPerPixel(3);
  files.emplace_back(WritePXM(rgb), 11);
  params->SetSamplesPerPixel(1);
  files.emplace_back(WritePXM(rgb), 11);
  params->SetBitsPerSample(16);
  params->SetSamplesPerPixel(3);
  files.emplace_back(WritePXM(rgb), 13);
  files.emplace_back(WritePXM(bw), 8);
  files.emplace_back(B("P1\n# c\n3 2\n0 1 0\n1 1 1\n"), 11);
  files.emplace_back(B("P2 3 2 1023 1 2 3 1000 1001 1023"), 12);
  files.emplace_back(B("P3 2 1 15 1 2 3 4 5 6"), 10);
  const Bytes wbmp = WriteWBMP(bw);

  for (bool native : {false, true}) {
    params->SetNativePixelFormat(native);
    for (const auto& [file, header] : files) {
      for (size_t cut = 0; cut < file.size(); ++cut) {
        const bool ok = ReadPXM(Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
        if (cut < header - 1) {
          EXPECT_FALSE(ok) << "cut at " << cut << " of " << std::string(file.begin(), file.begin() + 2);
        }
      }
    }
  }
  for (size_t cut = 0; cut < wbmp.size(); ++cut) EXPECT_FALSE(ReadWBMP(Bytes(wbmp.begin(), wbmp.begin() + static_cast<long>(cut))));

  std::mt19937 rng(2024);
  files.emplace_back(wbmp, 0);
  for (const auto& [file, header] : files) {
    for (int round = 0; round < 400; ++round) {
      Bytes damaged = file;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Mostly the header, where damage changes the most.
        const size_t span = rng() % 2 ? std::min<size_t>(16, damaged.size()) : damaged.size();
        damaged[rng() % span] = static_cast<uint8_t>(rng());
      }
      params->SetNativePixelFormat(round % 2 == 1);
      ReadPXM(damaged);
      ReadPXM(damaged, true);
      ReadWBMP(damaged);
      if (!aborting) {
        EXPECT_GT(bitmap.Width(), 0);
      }
    }
  }
}

}  // namespace
