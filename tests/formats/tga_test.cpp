/*
 * Checks the Targa reader and writer on byte arrays built by hand, on the writer's own output, and
 * against Pillow, ImageMagick and Netpbm. The hand-made files come from a header builder plus
 * pixel bytes, and the decoded picture is turned into a short text that can be compared at a
 * glance. The fixture keeps the parameters, the bitmap, the mask and the abort flag between calls,
 * so a test puts in fresh parameters whenever earlier values could hide a fault. The comparisons
 * with other programs bring each reading to the same form, RGBA bytes with a size, and run each
 * tool in batches: all files must be written before a tool reads them.
 */
#include "formats/raster/tga.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "foundation/initializer.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;
using codectest::Contents;
using codectest::StreamOf;

// An 18-byte header and what follows it.
Bytes Header(uint8_t Type, uint8_t Depth, uint16_t W, uint16_t H, uint8_t Descriptor = 0, uint8_t MapType = 0,
             uint16_t MapFirst = 0, uint16_t MapLength = 0, uint8_t MapBits = 0, uint8_t IdLength = 0) {
  // Numbers of two bytes go low byte first. The tests later look at the same places: type at 2,
  // map length at 5 and 6, size at 12 to 15, depth at 16 and descriptor at 17. The four zeros are
  // the picture's origin.
  return Bytes{IdLength,
               MapType,
               Type,
               uint8_t(MapFirst),
               uint8_t(MapFirst >> 8),
               uint8_t(MapLength),
               uint8_t(MapLength >> 8),
               MapBits,
               0,
               0,
               0,
               0,
               uint8_t(W),
               uint8_t(W >> 8),
               uint8_t(H),
               uint8_t(H >> 8),
               Depth,
               Descriptor};
}
// Takes the first part by value, so the header passed in can be extended and handed back without
// touching the caller's array.
Bytes Cat(Bytes A, const Bytes& Tail) {
  A.insert(A.end(), Tail.begin(), Tail.end());
  return A;
}

// Pixels as "r,g,b" (with "/a" where a mask came back), rows joined by "|".
std::string Pixels(TBLBitmap& Bmp, TBLMask* Mask) {
  // A 1-bit bitmap gives W and B instead of numbers, so a result also shows which pixel format the
  // reader chose.
  std::string out;
  for (int32_t y = 0; y < Bmp.Height(); ++y) {
    if (y > 0) out += "|";
    for (int32_t x = 0; x < Bmp.Width(); ++x) {
      if (x > 0) out += " ";
      if (Bmp.PixelFormat() == bl1g) {
        out += Bmp.GetPixels_bl1g(x, y) ? "W" : "B";
      } else {
        const TRGB c = Bmp.GetPixels_bl24RGB(x, y);
        out += std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
      }
      if (Mask != nullptr) out += "/" + std::to_string(Mask->GetScanline(y)[x]);
    }
  }
  return out;
}

// Holds what the reader and writer work on. The aborting flag is bound to each progress record
// made here and tells after a call whether it failed.
class Tga : public testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    // A fixed today, so that a file without a date shows where it came from.
    SetTGAClock([] { return vcl::EncodeDate(2021, 3, 4); });
    params = std::make_unique<TIOParams>();
  }
  void TearDown() override {
    // The mask and the parameters are released before the program-wide finalization, and the fixed
    // clock is taken out again so that it does not leak into other tests.
    mask.reset();
    params.reset();
    SetTGAClock(nullptr);
    RunStaticFinalization();
  }

  TProgressRec Progress() {
    TProgressRec p;
    InitSilentProgressRec(aborting, true, p);
    return p;
  }
  // True when the reader did not abort; a returned mask is kept in mask.
  bool Read(const Bytes& Data, bool ParamsOnly = false, bool NoAlpha = false, int Start = 0) {
    // Start lets the data begin somewhere other than at the beginning of the stream.
    auto s = StreamOf(Data, Start);
    TProgressRec p = Progress();
    TBLMask* m = nullptr;
    ReadTGAStream(*s, &bitmap, *params, ParamsOnly, m, NoAlpha, p);
    // The reader hands a new mask over through the raw pointer and leaves it null when there is
    // none. The reset takes ownership and frees the mask of the read before.
    mask.reset(m);
    return !aborting;
  }
  std::string ReadPixels(const Bytes& Data) {
    // A failed read is noted, but the pixels are still returned, so the message shows both.
    EXPECT_TRUE(Read(Data, false));
    return Pixels(bitmap, mask.get());
  }
  // The writer takes its depth, compression and texts from the fixture's parameters and may change
  // them; several tests look at them afterwards.
  Bytes Write(TBLBitmap& Image, TBLMask* Alpha = nullptr) {
    vcl::TMemoryStream s;
    TProgressRec p = Progress();
    WriteTGAStream(s, &Image, *params, Alpha, p);
    EXPECT_FALSE(aborting);
    return Contents(s);
  }

  std::unique_ptr<TIOParams> params;
  TBLBitmap bitmap;
  std::unique_ptr<TBLMask> mask;
  bool aborting = false;
};

// ---- Reading ---------------------------------------------------------------------

TEST_F(Tga, ProbeChecksTypeDepthMapTypeAndSize) {
  // The refused ones differ from a good header in one thing each: type 4, depth 12, a width or
  // height of 0, or a map type of 2. The last case has 17 bytes, one too few for a header.
  struct Case {
    Bytes Data;
    bool Is;
  } cases[] = {
      {Header(2, 24, 1, 1), true},      {Header(11, 8, 1, 1), true},     {Header(1, 8, 1, 1, 0, 1), true},
      {Header(4, 24, 1, 1), false},     {Header(2, 12, 1, 1), false},    {Header(2, 24, 0, 1), false},
      {Header(2, 24, 1, 0), false},     {Header(2, 24, 1, 1, 0, 2), false},
      {Bytes(17, 2), false},
  };
  for (const Case& c : cases) {
    auto s = StreamOf(c.Data, 3);
    EXPECT_EQ(IsTGAStream(*s), c.Is);
    // The probe must leave the stream where it found it, as whoever opens the file next reads from
    // there.
    EXPECT_EQ(s->Position(), 3);
  }
}

TEST_F(Tga, ReadsEveryPixelLayout) {
  // Colours are stored blue first: the bytes 10, 20, 30 are the pixel 30,20,10.
  const Bytes bgr = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  // In the descriptor 0x20 means top row first and 0x10 right to left; without 0x20 the first
  // stored row is the lowest. A packet header of 0x83 repeats one pixel (0x83 & 127) + 1 = 4
  // times, and 0x01 is followed by 2 plain pixels. Bits and nibbles are read from the high end, so
  // 0xA0 begins W B W. With a map that starts at entry 255 and has 3 entries, the last two have no
  // place, but their six bytes must still be read past or they would be taken for pixels.
  struct Case {
    const char* What;
    Bytes Data;
    std::string Pixels;
  } cases[] = {
      {"24 bits bottom-up", Cat(Header(2, 24, 2, 2), bgr), "90,80,70 120,110,100|30,20,10 60,50,40"},
      {"24 bits top-down", Cat(Header(2, 24, 2, 2, 0x20), bgr), "30,20,10 60,50,40|90,80,70 120,110,100"},
      {"24 bits right to left", Cat(Header(2, 24, 2, 2, 0x30), bgr), "60,50,40 30,20,10|120,110,100 90,80,70"},
      {"16 bits, top bit ignored, 31 is full", Cat(Header(2, 16, 2, 1, 0x20), {0x1F, 0x80, 0x00, 0x7C}), "0,0,255 255,0,0"},
      {"8 bits without a map are grey", Cat(Header(2, 8, 3, 1, 0x20), {0, 7, 255}), "0,0,0 7,7,7 255,255,255"},
      {"grey type", Cat(Header(3, 8, 2, 1, 0x20), {1, 2}), "1,1,1 2,2,2"},
      {"colour-mapped without a map read as grey",
       Cat(Header(1, 8, 2, 1, 0x20, 0, 0, 0, 0), {0, 255}), "0,0,0 255,255,255"},
      {"24-bit map from entry 2", Cat(Header(1, 8, 3, 1, 0x20, 1, 2, 2, 24), {1, 2, 3, 4, 5, 6, 2, 3, 0}),
       "3,2,1 6,5,4 28,28,60"},
      {"15-bit map", Cat(Header(1, 8, 1, 1, 0x20, 1, 0, 1, 15), {0xE0, 0x03, 0}), "0,255,0"},
      {"16-bit indices into a map", Cat(Header(1, 16, 2, 1, 0x20, 1, 1, 2, 24), {1, 2, 3, 4, 5, 6, 2, 0, 1, 0}),
       "6,5,4 3,2,1"},
      {"1 bit, 1 is white", Cat(Header(3, 1, 10, 1, 0x20), {0xA0, 0x40}), "W B W B B B B B B W"},
      {"1 bit right to left", Cat(Header(3, 1, 10, 1, 0x30), {0xA0, 0x40}), "W B B B B B B W B W"},
      {"4-bit indices", Cat(Header(1, 4, 3, 1, 0x20, 1, 0, 2, 24), {0, 0, 9, 0, 0, 0, 0x01, 0x00}),
       "9,0,0 0,0,0 9,0,0"},
      // A repeat of four in rows of two: the next packet starts the third row.
      {"repeat across rows", Cat(Header(10, 24, 2, 3, 0x20), {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9}),
       "3,2,1 3,2,1|3,2,1 3,2,1|6,5,4 9,8,7"},
      {"literal across rows", Cat(Header(10, 24, 2, 2, 0x20), {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80, 0, 0, 0}),
       "3,2,1 6,5,4|9,8,7 0,0,0"},
      {"grey run-length", Cat(Header(11, 8, 3, 1, 0x20), {0x82, 9}), "9,9,9 9,9,9 9,9,9"},
      {"map past 256 entries is read over",
       Cat(Header(1, 8, 2, 1, 0x20, 1, 255, 3, 24), {1, 2, 3, 4, 5, 6, 7, 8, 9, 255, 254}),
       "3,2,1 252,252,188"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // One routine gives the text for all layouts, so the cases differ in nothing but their bytes.
    EXPECT_EQ(ReadPixels(c.Data), c.Pixels);
    EXPECT_EQ(mask, nullptr);
  }
}

TEST_F(Tga, AlphaBecomesAMaskThatTravelsWithMirroredAndRepeatedPixels) {
  // The 8 in a descriptor of 0x28 announces eight alpha bits beside the top-down flag. With right
  // to left added, 0x38, the alpha has to move together with its colour. If all alpha values are 0
  // the picture would be invisible, so it is read as having none.
  struct Case {
    const char* What;
    Bytes Data;
    std::string Pixels;  // "" when no mask may come back
  } cases[] = {
      {"32 bits", Cat(Header(2, 32, 2, 1, 0x28), {1, 2, 3, 0, 4, 5, 6, 200}), "3,2,1/0 6,5,4/200"},
      {"32 bits mirrored", Cat(Header(2, 32, 2, 1, 0x38), {1, 2, 3, 0, 4, 5, 6, 200}), "6,5,4/200 3,2,1/0"},
      {"repeat carries its alpha into the next row",
       Cat(Header(10, 32, 1, 2, 0x28), {0x81, 1, 2, 3, 77}), "3,2,1/77|3,2,1/77"},
      {"32-bit map entries", Cat(Header(1, 8, 2, 1, 0x20, 1, 0, 2, 32), {1, 2, 3, 9, 4, 5, 6, 255, 1, 0}),
       "6,5,4/255 3,2,1/9"},
      {"grey and alpha at 16 bits", Cat(Header(3, 16, 2, 1, 0x28), {50, 0, 60, 128}), "50,50,50/0 60,60,60/128"},
      {"alpha all 0 is no alpha", Cat(Header(2, 32, 2, 1, 0x28), {1, 2, 3, 0, 4, 5, 6, 0}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(Read(c.Data, false));
    if (c.Pixels.empty()) {
      EXPECT_EQ(mask, nullptr);
      // Without a mask there is nothing more to compare, and the checks below would use a null
      // pointer.
      continue;
    }
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(Pixels(bitmap, mask.get()), c.Pixels);
    // Parameter reads take no alpha.
    ASSERT_TRUE(Read(c.Data, false, /*NoAlpha*/ true));
    EXPECT_EQ(mask, nullptr);
  }
}

TEST_F(Tga, ParametersWithoutAndWithTheExtensionArea) {
  // The text field is 3 bytes long and holds "ab" and a zero byte; the zero must not become part
  // of the text. There is no extension area, so ratio, gamma and date come back as defaults, the
  // date from the fixed clock.
  const Bytes plain = Cat(Header(2, 24, 2, 1, 0x20, 0, 0, 0, 0, 3), {'a', 'b', 0, 1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(Read(plain, /*ParamsOnly*/ true));
  // Reading parameters alone must not allocate or fill the picture.
  EXPECT_TRUE(bitmap.IsEmpty());
  EXPECT_EQ(params->TGA_Descriptor(), "ab");
  EXPECT_EQ(params->TGA_AspectRatio(), 1.0);
  EXPECT_EQ(params->TGA_Gamma(), 2.2);
  EXPECT_EQ(params->TGA_Date(), vcl::EncodeDate(2021, 3, 4));
  EXPECT_EQ(params->Width(), 2);
  EXPECT_EQ(params->BitsPerSample(), 8);
  EXPECT_EQ(params->SamplesPerPixel(), 3);
  EXPECT_FALSE(params->TGA_Compressed());

  // What the writer stores comes back; texts pass through Windows-1252.
  TBLBitmap image;
  ASSERT_TRUE(image.Allocate(3, 2, bl24RGB, 0, 255));
  params->SetTGA_Author("Zoë");
  params->SetTGA_ImageName("job €");
  params->SetTGA_Descriptor("id");
  params->SetTGA_Date(vcl::ComposeDateTime(vcl::EncodeDate(2019, 12, 31), vcl::EncodeTime(23, 58, 7, 0)));
  // Blue comes first here, so the red value expected after reading is 1 and the blue one 3.
  params->SetTGA_Background(TRGB{3, 2, 1});
  params->SetTGA_AspectRatio(12.5);
  params->SetTGA_Gamma(2.2);
  // The header has 16 bits for the position, so 70000 is stored as 70000 - 65536 = 4464.
  params->SetTGA_XPos(70000);
  params->SetTGA_Compressed(true);
  params->SetTGA_YPos(9);
  const Bytes file = Write(image);
  EXPECT_EQ(file[0], 3);                   // the text and its zero byte
  EXPECT_EQ(file[8] | file[9] << 8, 70000 & 0xFFFF);
  // The writer ends the file with an extension area of 495 bytes and a footer of 26, so the area
  // starts that far from the end.
  const size_t ext = file.size() - 26 - 495;
  // The author's text begins 2 bytes into the area, after its size field, and the third character
  // sits 2 further. That it is a single byte shows the text was converted from UTF-8.
  EXPECT_EQ(file[ext + 2 + 2], 0xEB);      // ë in Windows-1252
  EXPECT_EQ(file[ext + 379 + 4], 0x80);    // €
  // Ratios are stored as two 16-bit numbers. 5242 * 12.5 = 65525 still fits, while 5243 * 12.5 =
  // 65537.5 is more than 65535.
  EXPECT_EQ(file[ext + 474] | file[ext + 475] << 8, 65525);  // 12.5 over the largest denominator that fits
  EXPECT_EQ(file[ext + 476] | file[ext + 477] << 8, 5242);
  EXPECT_EQ(file[ext + 478] | file[ext + 479] << 8, 22000);
  EXPECT_EQ(file[ext + 480] | file[ext + 481] << 8, 10000);
  // The last byte of the file is the zero after the signature, so the comparison stops one short
  // of the end.
  EXPECT_EQ(std::string(file.end() - 18, file.end() - 1), "TRUEVISION-XFILE.");

  // Fresh parameters make sure that the values checked below come out of the file and are not the
  // ones set for writing.
  params = std::make_unique<TIOParams>();
  ASSERT_TRUE(Read(file, true));
  EXPECT_EQ(params->TGA_Author(), "Zoë");
  EXPECT_EQ(params->TGA_ImageName(), "job €");
  EXPECT_EQ(params->TGA_Descriptor(), "id");
  EXPECT_EQ(params->TGA_Date(), vcl::ComposeDateTime(vcl::EncodeDate(2019, 12, 31), vcl::EncodeTime(23, 58, 7, 0)));
  EXPECT_EQ(params->TGA_Background().r, 1);
  EXPECT_EQ(params->TGA_Background().b, 3);
  EXPECT_NEAR(params->TGA_AspectRatio(), 12.5, 1e-3);
  EXPECT_DOUBLE_EQ(params->TGA_Gamma(), 2.2);
  EXPECT_EQ(params->TGA_XPos(), 70000 & 0xFFFF);
  EXPECT_EQ(params->TGA_YPos(), 9);
  EXPECT_TRUE(params->TGA_Compressed());

  // Texts are clipped by their bytes in the file; ratios that cannot be
  // stored are left out and read as the defaults.
  params->SetTGA_Descriptor(std::string(300, 'i'));
  // The author's field keeps 40 characters. The name below starts with a letter of two UTF-8 bytes
  // that takes one byte in the file, so 39 more fit behind it and not 38.
  params->SetTGA_Author(std::string(50, 'a'));
  params->SetTGA_ImageName("é" + std::string(45, 'j'));
  // 70000 over 1 is already more than 16 bits can hold and a gamma below 0 has no stored form, so
  // both are left out.
  params->SetTGA_AspectRatio(70000);
  params->SetTGA_Gamma(-1);
  const Bytes clipped = Write(image);
  // The length of the text is one byte in the header, so 254 characters and the closing zero are
  // the most that fit.
  EXPECT_EQ(clipped[0], 255);
  params = std::make_unique<TIOParams>();
  ASSERT_TRUE(Read(clipped, true));
  EXPECT_EQ(params->TGA_Descriptor(), std::string(254, 'i'));
  EXPECT_EQ(params->TGA_Author(), std::string(40, 'a'));
  EXPECT_EQ(params->TGA_ImageName(), "é" + std::string(39, 'j'));
  EXPECT_EQ(params->TGA_AspectRatio(), 1.0);
  EXPECT_EQ(params->TGA_Gamma(), 2.2);

  // Damaged footers and areas lose the fields only.
  auto withOffset = [&](uint32_t Offset) {
    Bytes f = file;
    // The footer opens with the place of the extension area, so overwriting these four bytes sends
    // the reader elsewhere.
    PutLE32(&f[f.size() - 26], Offset);
    return f;
  };
  Bytes badDate = file;
  badDate[ext + 369] = 30;  // 31 February... is 30 February
  badDate[ext + 367] = 2;
  // The places tried are the end of the file, a number far beyond it, a spot inside the header,
  // and one where 426 bytes are left and the 495 of the area do not fit. The last file keeps a
  // good place and has only its date spoilt.
  const Bytes damaged[] = {withOffset(uint32_t(file.size())), withOffset(0xFFFFFFF0u), withOffset(4),
                           withOffset(uint32_t(file.size() - 26 - 400)), badDate};
  for (const Bytes& f : damaged) {
    params = std::make_unique<TIOParams>();
    ASSERT_TRUE(Read(f, false));
    EXPECT_EQ(bitmap.Width(), 3);
    EXPECT_EQ(params->TGA_Date(), vcl::EncodeDate(2021, 3, 4));
  }
  // Looks at the file read last, so this depends on badDate staying at the end of the array.
  EXPECT_EQ(params->TGA_Author(), "Zoë");  // the bad date alone is dropped
}

TEST_F(Tga, BadAndCutFilesAbortWithoutCrashing) {
  // Each of these must fail through the abort flag and not by an exception or a read outside the
  // data. In the index case the map has entries 0 and 1 and the pixel asks for 2.
  const Bytes bad[] = {
      Header(4, 24, 1, 1),                      // type
      Header(2, 12, 1, 1),                      // depth
      Header(2, 24, 0, 1),                      // no pixels
      Header(1, 8, 1, 1, 0, 1, 0, 1, 8),        // map entry size
      Cat(Header(9, 1, 8, 1), {0x80, 0xFF}),    // run-length bits
      Cat(Header(9, 4, 2, 1, 0, 1, 0, 1, 24), {1, 2, 3, 0x81, 0}),  // run-length nibbles
      Cat(Header(1, 16, 1, 1, 0, 1, 0, 2, 24), {1, 2, 3, 4, 5, 6, 2, 0}),  // index past the map
      Cat(Header(1, 16, 1, 1), {0, 0}),         // indices without a map
  };
  for (const Bytes& b : bad) EXPECT_FALSE(Read(b, false));

  // Every cut of files of every kind fails (or, past the pixels, loads).
  TBLBitmap image;
  ASSERT_TRUE(image.Allocate(5, 4, bl24RGB, 0, 255));
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) image.SetPixels_bl24RGB(x, y, TRGB{uint8_t(x * 40), uint8_t(y), 7});
  // Each file with the length its pixels end at.
  std::vector<std::pair<Bytes, size_t>> files;
  params->SetTGA_Compressed(true);
  // The 0 is filled in below, once the size of the file is known.
  files.emplace_back(Write(image), 0);
  params->SetBitsPerSample(8);
  params->SetSamplesPerPixel(1);
  files.emplace_back(Write(image), 0);
  // What follows the pixels in our own files is the extension area and the footer, so the pixels
  // end 495 + 26 bytes before the end.
  for (auto& f : files) f.second = f.first.size() - 26 - 495;
  // A picture of 2 x 3 with alpha: four repeated pixels and two plain ones. It has no footer, so
  // every cut of it falls short of the pixels.
  const Bytes alphaRuns = Cat(Header(10, 32, 2, 3, 0x28), {0x83, 1, 2, 3, 4, 0x01, 4, 5, 6, 7, 8, 9, 10, 11});
  files.emplace_back(alphaRuns, alphaRuns.size());
  for (const auto& [f, pixelsEnd] : files) {
    // Tries every length from the empty file to one byte short, so the end can fall in the header,
    // the text, the map, a packet or the area at the end.
    for (size_t n = 0; n < f.size(); ++n) {
      const Bytes cut(f.begin(), f.begin() + long(n));
      // The picture is loaded twice over different earlier contents and must come out the same, so
      // a pixel the reader reports but did not write gives itself away.
      const auto loads = filltest::LoadWithBothFills([&](TBLBitmap& b) {
        auto s = StreamOf(cut);
        TProgressRec p = Progress();
        TBLMask* m = nullptr;
        ReadTGAStream(*s, &b, *params, false, m, false, p);
        // The mask is freed within the callback, since the callback runs once per load and the
        // fixture does not take this one over.
        delete m;
        return aborting;
      });
      filltest::ExpectSameBothTimes(loads);
      // From pixelsEnd on all the pixels are there, so the cut may load; only shorter ones must
      // abort.
      if (n < pixelsEnd) {
        EXPECT_TRUE(loads[0].aborting) << n;
      }
    }
  }
}

// ---- Writing ---------------------------------------------------------------------

// The packet headers of a run-length row of one line.
std::vector<int> PacketHeaders(const Bytes& File, size_t PixelsAt, int32_t Width, int32_t Unit) {
  std::vector<int> out;
  size_t i = PixelsAt;
  for (int32_t done = 0; done < Width;) {
    const int h = File[i++];
    const int n = (h & 127) + 1;
    out.push_back(h);
    // A repeat is followed by one pixel and a literal by n of them. For the header 129 that is 2
    // pixels drawn and one stored.
    i += size_t(h & 128 ? Unit : n * Unit);
    // The walk ends when the row is full, so it relies on packets that stop at the end of a row.
    done += n;
  }
  return out;
}

TEST_F(Tga, RunLengthRowsAndTheDepthsTheParametersAsk) {
  // 300 equal pixels make repeats of 128, 128 and 44, the last with the header 128 + 43. Plain
  // runs stop at 127 pixels, header 126, so 300 make 127, 127 and 46. For 255 pixels 127 + 127
  // would leave one over, and the second run takes it to become 128. In the mixed row the first
  // pixel stands alone, two equal ones are a repeat (129), and three plain ones follow (2).
  struct Case {
    const char* What;
    int32_t Width;
    std::function<TRGB(int32_t)> Pixel;
    std::vector<int> Headers;
  } cases[] = {
      {"300 equal", 300, [](int32_t) { return TRGB{1, 2, 3}; }, {255, 255, 128 + 43}},
      {"300 differing", 300, [](int32_t x) { return TRGB{uint8_t(x), uint8_t(x >> 8), 0}; }, {126, 126, 45}},
      {"255 differing: the last literal takes the last pixel", 255,
       [](int32_t x) { return TRGB{uint8_t(x), 0, 0}; }, {126, 127}},
      {"mixed", 6, [](int32_t x) { return TRGB{uint8_t(x == 1 || x == 2 ? 9 : x), 0, 0}; }, {0, 129, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TBLBitmap image;
    ASSERT_TRUE(image.Allocate(c.Width, 2, bl24RGB, 0, 255));
    for (int32_t x = 0; x < c.Width; ++x) {
      image.SetPixels_bl24RGB(x, 0, c.Pixel(x));
      image.SetPixels_bl24RGB(x, 1, c.Pixel(x));
    }
    params = std::make_unique<TIOParams>();
    params->SetTGA_Compressed(true);
    const Bytes file = Write(image);
    EXPECT_EQ(file[2], 10);
    // An empty text still takes its zero byte, so the pixels begin one byte after the 18 of the
    // header.
    EXPECT_EQ(PacketHeaders(file, 18 + 1, c.Width, 3), c.Headers);
    // Packets never cross rows: the second row starts the same.
    ASSERT_TRUE(Read(file, false));
    EXPECT_EQ(Pixels(bitmap, nullptr), Pixels(image, nullptr));
  }

  // Depths from the samples, and what they do to the header.
  TBLBitmap image;
  ASSERT_TRUE(image.Allocate(20, 3, bl24RGB, 0, 255));
  // The picture has 5 * 3 = 15 colours, which fit a map of 16 as well as one of 256, so both
  // mapped files must give back the exact pixels.
  for (int32_t x = 0; x < 20; ++x)
    for (int32_t y = 0; y < 3; ++y) image.SetPixels_bl24RGB(x, y, TRGB{uint8_t(x % 5 * 50), uint8_t(y * 70), 9});
  // Compression is asked for in every case. The 4-bit and 1-bit ones are stored plain, and the
  // writer clears the flag in the parameters to say so. Their pixels still take 8 bits each in the
  // file: the sample size limits the colours, not the storage.
  struct Depth {
    int32_t Spp, Bps;
    bool Gray;
    uint8_t Type, MapType, Depth;
    uint16_t MapLength;
    bool CompressedAfter;
  } depths[] = {
      {3, 8, false, 10, 0, 24, 0, true},  {1, 8, false, 9, 1, 8, 256, true}, {1, 8, true, 11, 0, 8, 0, true},
      {1, 4, false, 1, 1, 8, 16, false},  {1, 1, false, 3, 0, 8, 0, false},
  };
  for (const Depth& d : depths) {
    SCOPED_TRACE(std::to_string(d.Spp) + "x" + std::to_string(d.Bps));
    params = std::make_unique<TIOParams>();
    params->SetTGA_Compressed(true);
    params->SetTGA_GrayLevel(d.Gray);
    params->SetSamplesPerPixel(d.Spp);
    params->SetBitsPerSample(d.Bps);
    const Bytes file = Write(image);
    EXPECT_EQ(file[1], d.MapType);
    EXPECT_EQ(file[2], d.Type);
    EXPECT_EQ(file[16], d.Depth);
    EXPECT_EQ(file[5] | file[6] << 8, d.MapLength);
    // The writer stores the top row first, and without a mask it announces no alpha bits.
    EXPECT_EQ(file[17], 0x20);
    EXPECT_EQ(params->TGA_Compressed(), d.CompressedAfter);
    params = std::make_unique<TIOParams>();
    ASSERT_TRUE(Read(file, false));
    // Bits go out as grey levels.
    EXPECT_EQ(params->TGA_GrayLevel(), d.Gray || d.Bps == 1);
    // Grey levels cannot be compared with the coloured source, so one pixel is tested for three
    // equal parts that are not black.
    if (d.Gray) {
      const TRGB c = bitmap.GetPixels_bl24RGB(3, 2);
      EXPECT_TRUE(c.r == c.g && c.g == c.b && c.r > 0);
    } else if (d.Bps != 1) {
      EXPECT_EQ(Pixels(bitmap, nullptr), Pixels(image, nullptr));
    }
  }
}

TEST_F(Tga, AMaskIsWrittenAsThirtyTwoBitsAndComesBack) {
  TBLBitmap image;
  ASSERT_TRUE(image.Allocate(4, 2, bl24RGB, 0, 255));
  TBLMask alpha;
  // Row 0 gets the values 0, 60, 120 and 180 below, so full transparency and steps between are
  // covered.
  alpha.AllocateBits(4, 2, 8, 255, true);
  for (int32_t x = 0; x < 4; ++x) {
    image.SetPixels_bl24RGB(x, 0, TRGB{uint8_t(x), 1, 2});
    image.SetPixels_bl24RGB(x, 1, TRGB{3, uint8_t(x), 4});
    alpha.GetScanline(0)[x] = uint8_t(x * 60);
  }
  params->SetTGA_Compressed(true);
  const Bytes file = Write(image, &alpha);
  // A mask wins over the wish for compression: the type is 2, plain colour, and the flag in the
  // parameters is cleared. The 8 in 0x28 tells readers that the fourth byte is alpha.
  EXPECT_EQ(file[2], 2);
  EXPECT_EQ(file[16], 32);
  EXPECT_EQ(file[17], 0x28);
  EXPECT_FALSE(params->TGA_Compressed());
  EXPECT_EQ(ReadPixels(file), Pixels(image, &alpha));

  // A 1-bit image in colour, with and without alpha.
  TBLBitmap bits;
  ASSERT_TRUE(bits.Allocate(4, 2, bl1g, 0, 255));
  bits.SetPixels_bl1g(1, 0, true);
  bits.SetPixels_bl1g(3, 1, true);
  // The cast gives both entries one type; a bare nullptr beside a pointer would leave the list
  // without one.
  for (TBLMask* m : {static_cast<TBLMask*>(nullptr), &alpha}) {
    params = std::make_unique<TIOParams>();
    const Bytes colour = Write(bits, m);
    // With default parameters a 1-bit picture goes out in full colour, as 24 bits, or 32 when a
    // mask is passed, with each bit turned into 0 or 255.
    EXPECT_EQ(colour[16], m != nullptr ? 32 : 24);
    ASSERT_TRUE(Read(colour, false));
    EXPECT_EQ(Pixels(bitmap, nullptr), "0,0,0 255,255,255 0,0,0 0,0,0|0,0,0 0,0,0 0,0,0 255,255,255");
  }

  // Misuse writes nothing and says so.
  TBLBitmap gray;
  // An 8-bit grey bitmap is not a form the writer takes. It must find this out before the first
  // byte, so that the stream stays empty.
  ASSERT_TRUE(gray.Allocate(2, 2, bl8g, 0, 255));
  vcl::TMemoryStream s;
  TProgressRec p = Progress();
  WriteTGAStream(s, &gray, *params, nullptr, p);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(s.Size(), 0);
}

// The component: a save hands the alpha channel to the writer, a load puts
// it back.
TEST_F(Tga, TheComponentKeepsTheAlphaChannel) {
  // Goes through the component and not through the two stream functions, so it checks that the
  // channel of the bitmap is turned into a mask and back.
  TBLBitmap image;
  ASSERT_TRUE(image.Allocate(3, 2, bl24RGB, 0, 255));
  for (int32_t x = 0; x < 3; ++x) image.SetPixels_bl24RGB(x, 1, TRGB{9, 8, 7});
  TBLBitmap* alpha = image.AlphaChannel();
  static_cast<uint8_t*>(alpha->GetScanline(1))[2] = 40;
  auto io = TPelmoraIO::CreateFromBitmap(&image);
  vcl::TMemoryStream s;
  io->SaveToStreamTGA(s);
  ASSERT_FALSE(io->Aborting());
  const Bytes file = Contents(s);
  ASSERT_GT(file.size(), 18u);
  EXPECT_EQ(file[16], 32);

  TBLBitmap back;
  auto in = TPelmoraIO::CreateFromBitmap(&back);
  s.SetPosition(0);
  ASSERT_TRUE(in->LoadFromStreamTGA(s));
  // Asks for the channel without creating one, so a load that lost the alpha gives null here and
  // ends the test before the pointer is used.
  ASSERT_NE(back.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(back.AlphaChannelOpt()->GetScanline(1))[2], 40);
  // A pixel that was left alone is opaque, which shows that the channel has not been inverted on
  // its way.
  EXPECT_EQ(static_cast<uint8_t*>(back.AlphaChannelOpt()->GetScanline(0))[0], 255);
  // Blue comes first in the colour set above, so red is 7.
  EXPECT_EQ(back.GetPixels_bl24RGB(1, 1).r, 7);
}

// ---- Other programs ----------------------------------------------------------------

using testsupport::MagickBatch;
using testsupport::PillowBatch;
using testsupport::ScratchFolder;
using testsupport::ShellBatch;

// make() writes the source picture (runs, under 200 colours, alpha from 0
// to 255) as src.png, src.ppm, src.pgm and src.pbm, and Pillow's Targa
// files of every mode; dump() writes a file as Pillow decodes it: "W H\n"
// and RGBA bytes.
const char* kPillowScript = R"PY(
from PIL import Image
def make():
    W, H = 37, 23
    im = Image.new("RGBA", (W, H))
    for y in range(H):
        for x in range(W):
            c = ((x // 5) * 40 % 256, (y // 3) * 36 % 256, ((x // 9) + (y // 7)) * 50 % 256)
            a = 255 if x < 20 else (x * 13 + y * 7) % 256
            im.putpixel((x, y), c + (a,))
    im.save("src.png")
    im.convert("RGB").save("src.ppm")
    im.convert("L").save("src.pgm")
    im.convert("1").save("src.pbm")
    for mode in ["1", "L", "LA", "P", "RGB", "RGBA"]:
        for rle in [False, True]:
            for o in [-1, 1]:
                if mode == "1" and rle:
                    continue
                name = "pil_%s_%s_%s.tga" % (mode, "rle" if rle else "raw", "up" if o < 0 else "down")
                im.convert(mode).save(name, compression="tga_rle" if rle else None, orientation=o)
def dump(name, out):
    im = Image.open(name)
    im.load()
    im = im.convert("RGBA")
    open(out, "wb").write(b"%d %d\n" % im.size + im.tobytes())
)PY";

// Pillow's source picture and Targa files never change: made once per run
// of the program.
const ScratchFolder& PillowFiles() {
  // The folder is declared before the flag, as the function that sets the flag already uses it.
  // Being static, both are made at the first call and shared by the tests that ask for them.
  static ScratchFolder dir("tga-pillow");
  static const bool made = [] {
    std::string log;
    const bool ok = PillowBatch(kPillowScript).Call("make").Run(dir, &log);
    EXPECT_TRUE(ok) << log;
    return ok;
  }();
  // The failure is repeated for each test that asks for the files; otherwise only the first would
  // say why they are missing.
  EXPECT_TRUE(made);
  return dir;
}

// The common form all readings are brought to: rows from the top, four bytes a pixel, the alpha
// last.
struct Rgba {
  int32_t Width = 0, Height = 0;
  Bytes Data;
};

Rgba ParseDump(const std::string& Out) {
  Rgba r;
  std::istringstream in(Out);
  in >> r.Width >> r.Height;
  // The picture begins after the first line feed. Later bytes may have the same value, so the
  // search must take the first one.
  const size_t at = Out.find('\n') + 1;
  r.Data.assign(Out.begin() + long(at), Out.end());
  EXPECT_EQ(r.Data.size(), size_t(r.Width) * size_t(r.Height) * 4);
  return r;
}

// A binary P5 or P6 as netpbm writes it (no comments), as RGBA with alpha
// 255, or its samples as the alpha of Into.
Rgba ParsePnm(const std::string& Out) {
  Rgba r;
  std::istringstream in(Out);
  std::string magic;
  int maxval = 0;
  in >> magic >> r.Width >> r.Height >> maxval;
  // Exactly one blank stands between the largest value and the samples. Skipping more would lose
  // samples whose bytes look like blanks.
  in.get();
  const size_t at = size_t(in.tellg());
  const size_t channels = magic == "P6" ? 3 : 1;
  EXPECT_GE(Out.size(), at + size_t(r.Width) * size_t(r.Height) * channels);
  for (size_t i = 0; i < size_t(r.Width) * size_t(r.Height); ++i) {
    // A grey sample is repeated into red, green and blue, so the result can be compared with a
    // colour picture, and the red byte can serve as the sample itself.
    for (size_t k = 0; k < 3; ++k) r.Data.push_back(uint8_t(Out[at + i * channels + (channels == 3 ? k : 0)]));
    r.Data.push_back(255);
  }
  return r;
}

// What our reader made of a file, as RGBA.
Rgba Ours(TBLBitmap& Bmp, TBLMask* Mask) {
  Rgba r{Bmp.Width(), Bmp.Height(), {}};
  for (int32_t y = 0; y < Bmp.Height(); ++y)
    for (int32_t x = 0; x < Bmp.Width(); ++x) {
      // Bits become 0 or 255 and a missing mask counts as opaque, the same way the other programs
      // report such files.
      TRGB c;
      if (Bmp.PixelFormat() == bl1g)
        c.r = c.g = c.b = Bmp.GetPixels_bl1g(x, y) ? 255 : 0;
      else
        c = Bmp.GetPixels_bl24RGB(x, y);
      r.Data.insert(r.Data.end(), {c.r, c.g, c.b, uint8_t(Mask != nullptr ? Mask->GetScanline(y)[x] : 255)});
    }
  return r;
}

void ExpectSame(const Rgba& Got, const Rgba& Want, bool WithAlpha, const std::string& What) {
  // The sizes have to agree before the loop, as it indexes both arrays by the length of the first.
  // A failure here leaves this function, not the test that called it.
  ASSERT_EQ(Got.Width, Want.Width) << What;
  ASSERT_EQ(Got.Height, Want.Height) << What;
  ASSERT_EQ(Got.Data.size(), Want.Data.size()) << What;
  // Counts all differences but remembers the first alone: wrong++ is reached for a differing byte
  // and is 0 just once. Byte 4 * 7 + 2 would be reported as pixel 7, channel 2.
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < Got.Data.size(); ++i)
    if ((WithAlpha || i % 4 != 3) && Got.Data[i] != Want.Data[i] && wrong++ == 0) first = i;
  EXPECT_EQ(wrong, 0u) << What << ": first at pixel " << first / 4 << " channel " << first % 4 << ": "
                       << int(Got.Data[first]) << " != " << int(Want.Data[first]);
}

std::string TextOf(const Bytes& B) { return std::string(B.begin(), B.end()); }

TEST_F(Tga, FilesOfPillowImageMagickAndNetpbmReadToTheirPixels) {
  const ScratchFolder& pillow = PillowFiles();
  ScratchFolder dir("tga-oracle");
  // A path without its ending, as the tools below take the same picture as png, ppm, pgm or pbm.
  const std::string src = pillow.File("src");
  struct Case {
    std::string Name, Make;  // Make: how Name is made (empty: one of Pillow's)
    bool Netpbm;             // else ImageMagick
  };
  std::vector<Case> cases;
  // The names must match those the script gives its files. Six modes, two packings and two
  // directions make 24, less the two packed ones of mode "1".
  for (const char* mode : {"1", "L", "LA", "P", "RGB", "RGBA"})
    for (const char* rle : {"raw", "rle"})
      for (const char* o : {"up", "down"})
        if (std::string(mode) != "1" || std::string(rle) == "raw")
          cases.push_back({std::string("pil_") + mode + "_" + rle + "_" + o + ".tga", "", false});
  // The blank at the end separates the file from the options that are added to it.
  const std::string png = src + ".png ";
  cases.push_back({"im24.tga", png + "-alpha off", false});
  cases.push_back({"im24rle.tga", png + "-alpha off -compress RLE", false});
  cases.push_back({"im32.tga", png, false});
  cases.push_back({"im32rle.tga", png + "-compress RLE", false});
  cases.push_back({"immap.tga", png + "-alpha off -type palette", false});
  cases.push_back({"imgrey.tga", png + "-alpha off -colorspace gray", false});
  cases.push_back({"nbrgb.tga", "pamtotga -rgb " + src + ".ppm", true});
  cases.push_back({"nbrgbraw.tga", "pamtotga -rgb -norle " + src + ".ppm", true});
  cases.push_back({"nbmap.tga", "pamtotga -cmap " + src + ".ppm", true});
  cases.push_back({"nbmapraw.tga", "pamtotga -cmap -norle " + src + ".ppm", true});
  cases.push_back({"nbgrey.tga", "pamtotga " + src + ".pgm", true});
  cases.push_back({"nbmono.tga", "pamtotga -mono " + src + ".pbm", true});

  // Every file made, then every oracle's reading of it, each tool once.
  MagickBatch magick;
  ShellBatch netpbm;
  for (const Case& c : cases)
    if (!c.Make.empty() && !c.Netpbm) magick.Add(c.Make, c.Name);
  // The files are made in a loop of their own before the next loop reads them with tgatoppm, so
  // each command finds its input.
  for (const Case& c : cases)
    if (c.Netpbm) netpbm.Add(c.Make + " > " + c.Name);
  for (const Case& c : cases)
    if (c.Netpbm) netpbm.Add("tgatoppm " + c.Name + " > " + c.Name + ".ppm");
  std::string log;
  ASSERT_TRUE(magick.Run(dir, &log)) << log;
  ASSERT_TRUE(netpbm.Run(dir, &log)) << log;
  PillowBatch dumps(kPillowScript);
  // Pillow's files stay in the shared folder and the others are in this test's own, so the path
  // depends on who made the file.
  auto fileOf = [&](const Case& c) { return c.Make.empty() ? pillow.File(c.Name) : dir.File(c.Name); };
  // The dumps go to this test's folder even for Pillow's files, which leaves the shared one
  // unchanged.
  for (const Case& c : cases) dumps.Call("dump", {fileOf(c), c.Name + ".dump"});
  ASSERT_TRUE(dumps.Run(dir, &log)) << log;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes file = c.Make.empty() ? pillow.Read(c.Name) : dir.Read(c.Name);
    ASSERT_GT(file.size(), 18u);
    params = std::make_unique<TIOParams>();
    ASSERT_TRUE(Read(file, false));
    const Rgba ours = Ours(bitmap, mask.get());
    // Pillow's dump has alpha for every file, 255 where there is none, so the mask is compared
    // along with the colours.
    ExpectSame(ours, ParseDump(TextOf(dir.Read(c.Name + ".dump"))), true, c.Name + " against Pillow");
    if (c.Netpbm)
      ExpectSame(ours, ParsePnm(TextOf(dir.Read(c.Name + ".ppm"))), false, c.Name + " against tgatoppm");
  }
}

TEST_F(Tga, OurFilesReadInPillowImageMagickAndNetpbm) {
  const ScratchFolder& pillow = PillowFiles();
  ScratchFolder dir("tga-ours");
  // The source picture and its alpha, as our reader takes them from a
  // Pillow file.
  ASSERT_TRUE(Read(pillow.Read("pil_RGBA_raw_down.tga"), false));
  // The source needs transparency, or the 32-bit case below would prove nothing.
  ASSERT_NE(mask, nullptr);
  TBLBitmap source;
  // Kept apart from the fixture's bitmap and mask, which each later read fills anew.
  source.Assign(&bitmap);
  TBLMask alpha;
  alpha.Assign(*mask);
  const Rgba src = Ours(source, &alpha);
  // Exact is false where the format has to give up colours: grey, 16 colours and one bit. A map of
  // 256 loses nothing, since the source picture has fewer colours than that.
  struct Case {
    const char* Name;
    int32_t Spp, Bps;
    bool Compressed, Gray, WithAlpha;
    bool Exact;  // reads back as the source
  } cases[] = {
      {"24.tga", 3, 8, false, false, false, true},   {"24rle.tga", 3, 8, true, false, false, true},
      {"32.tga", 3, 8, false, false, true, true},    {"map.tga", 1, 8, false, false, false, true},
      {"maprle.tga", 1, 8, true, false, false, true}, {"grey.tga", 1, 8, true, true, false, false},
      {"16col.tga", 1, 4, false, false, false, false}, {"mono.tga", 1, 1, false, false, false, false},
  };
  // Every file written, then each tool reads them all at once.
  PillowBatch dumps(kPillowScript);
  MagickBatch magick;
  ShellBatch netpbm;
  for (const Case& c : cases) {
    params = std::make_unique<TIOParams>();
    params->SetSamplesPerPixel(c.Spp);
    params->SetBitsPerSample(c.Bps);
    params->SetTGA_Compressed(c.Compressed);
    params->SetTGA_GrayLevel(c.Gray);
    // Every file is written from the same source, with new parameters each time, since the writer
    // may clear the compression flag.
    dir.Write(c.Name, Write(source, c.WithAlpha ? &alpha : nullptr));
    const std::string f = c.Name;
    dumps.Call("dump", {f, f + ".dump"});
    magick.Add(f + " -depth 8", "rgba:" + f + ".rgba");
    netpbm.Add("tgatoppm " + f + " > " + f + ".ppm");
    // The alpha goes to a file of its own and the picture, already fetched by the line above, is
    // thrown away.
    if (c.WithAlpha) netpbm.Add("tgatoppm --alphaout=" + f + ".alpha.pgm " + f + " > /dev/null");
  }
  std::string log;
  ASSERT_TRUE(dumps.Run(dir, &log)) << log;
  ASSERT_TRUE(magick.Run(dir, &log)) << log;
  ASSERT_TRUE(netpbm.Run(dir, &log)) << log;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    params = std::make_unique<TIOParams>();
    ASSERT_TRUE(Read(dir.Read(c.Name), false));
    const Rgba ours = Ours(bitmap, mask.get());
    // For the cases that lose colours, our own reading is the standard the other programs are held
    // against.
    if (c.Exact) ExpectSame(ours, src, c.WithAlpha, std::string(c.Name) + " against the source");
    const std::string f = c.Name;
    ExpectSame(ParseDump(TextOf(dir.Read(f + ".dump"))), ours, true, f + " in Pillow");
    // Raw RGBA has no header, so the size is taken from our reading; a picture of another size
    // shows in the number of bytes.
    Rgba magickRgba{ours.Width, ours.Height, dir.Read(f + ".rgba")};
    ExpectSame(magickRgba, ours, true, f + " in ImageMagick");
    ExpectSame(ParsePnm(TextOf(dir.Read(f + ".ppm"))), ours, false, f + " in tgatoppm");
    if (c.WithAlpha) {
      const Rgba a = ParsePnm(TextOf(dir.Read(f + ".alpha.pgm")));
      ASSERT_EQ(a.Data.size(), ours.Data.size());
      // The alpha was parsed as a grey picture, so its value is in the red byte, and it belongs to
      // the fourth byte of the same pixel in ours.
      for (size_t i = 0; i < a.Data.size(); i += 4) ASSERT_EQ(a.Data[i], ours.Data[i + 3]) << i / 4;
    }
  }
}

// Pictures asked for at one bit: bits and black and white as 8-bit grey
// levels, two colours as indices into a map of the two; every program
// reads them as they were.
TEST_F(Tga, OneBitPicturesGoOutAsGreyOrTwoColoursThatEveryProgramReads) {
  ScratchFolder dir("tga-bits");
  // The width of 11 is no multiple of 8, so the last byte of a packed row is partly unused, which
  // a reader of bits must not turn into pixels.
  TBLBitmap bits, blackWhite, twoColours;
  ASSERT_TRUE(bits.Allocate(11, 5, bl1g, 0, 255));
  ASSERT_TRUE(blackWhite.Allocate(11, 5, bl24RGB, 0, 255));
  ASSERT_TRUE(twoColours.Allocate(11, 5, bl24RGB, 0, 255));
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 11; ++x) {
      // The pattern moves on by one in each row, as 2 * y changes the remainder, so a flipped or
      // shifted picture differs from the original.
      const bool on = (x + 2 * y) % 3 == 0;
      bits.SetPixels_bl1g(x, y, on);
      blackWhite.SetPixels_bl24RGB(x, y, on ? TRGB{255, 255, 255} : TRGB{0, 0, 0});
      twoColours.SetPixels_bl24RGB(x, y, on ? TRGB{0, 0, 200} : TRGB{90, 160, 0});  // blue first
    }
  // Black and white need no map and go out as grey, type 3. Two other colours would be lost that
  // way, so they get a map of two entries and type 1.
  struct Case {
    const char* Name;
    TBLBitmap* Image;
    uint8_t MapType, Type;
    uint16_t MapLength;
  } cases[] = {{"bits.tga", &bits, 0, 3, 0}, {"bw.tga", &blackWhite, 0, 3, 0}, {"two.tga", &twoColours, 1, 1, 2}};
  PillowBatch dumps(kPillowScript);
  MagickBatch magick;
  ShellBatch netpbm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    params = std::make_unique<TIOParams>();
    params->SetSamplesPerPixel(1);
    params->SetBitsPerSample(1);
    params->SetTGA_Compressed(true);
    const Bytes file = Write(*c.Image);
    EXPECT_EQ(file[1], c.MapType);
    EXPECT_EQ(file[2], c.Type);
    EXPECT_EQ(file[5] | file[6] << 8, c.MapLength);
    // One bit was asked for, but a pixel takes a whole byte in the file in all three cases.
    EXPECT_EQ(file[16], 8);
    // Compression was asked for and is not used for such pictures, which the writer reports back
    // through the parameters.
    EXPECT_FALSE(params->TGA_Compressed());
    dir.Write(c.Name, file);
    const std::string f = c.Name;
    dumps.Call("dump", {f, f + ".dump"});
    magick.Add(f + " -depth 8", "rgba:" + f + ".rgba");
    netpbm.Add("tgatoppm " + f + " > " + f + ".ppm");
  }
  std::string log;
  ASSERT_TRUE(dumps.Run(dir, &log)) << log;
  ASSERT_TRUE(magick.Run(dir, &log)) << log;
  ASSERT_TRUE(netpbm.Run(dir, &log)) << log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The picture in memory is the standard for our reader as well as for the others, so a fault
    // shared by our writer and reader would still show.
    const Rgba want = Ours(*c.Image, nullptr);
    params = std::make_unique<TIOParams>();
    ASSERT_TRUE(Read(dir.Read(c.Name), false));
    // No mask is passed, so both sides have an alpha of 255 and the comparison comes down to the
    // colours.
    ExpectSame(Ours(bitmap, nullptr), want, true, "our reader");
    const std::string f = c.Name;
    ExpectSame(ParseDump(TextOf(dir.Read(f + ".dump"))), want, true, f + " in Pillow");
    ExpectSame(Rgba{want.Width, want.Height, dir.Read(f + ".rgba")}, want, true, f + " in ImageMagick");
    // A PPM has no alpha, so that byte is left out of the comparison.
    ExpectSame(ParsePnm(TextOf(dir.Read(f + ".ppm"))), want, false, f + " in tgatoppm");
  }
}

}  // namespace
