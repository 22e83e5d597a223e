#include "formats/raster/bmp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/png.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/bmp_test_support.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using namespace bmptest;

const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};
const TRGB kRed{0, 0, 255}, kBlue{255, 0, 0};

// A colour that differs from pixel to pixel and row to row.
TRGB Pattern(int32_t x, int32_t y) {
  return TRGB{static_cast<uint8_t>(x * 20 + y), static_cast<uint8_t>(y * 37), static_cast<uint8_t>((x + y) * 11)};
}

struct Loaded {
  bool Aborting = false;
  std::unique_ptr<TBLBitmap> Bitmap = std::make_unique<TBLBitmap>();
  std::unique_ptr<TIOParams> Params = std::make_unique<TIOParams>();
  std::unique_ptr<TBLMask> Mask;  // the alpha of 32-bit images
  int64_t EndPosition = 0;
};

struct ReadOptions {
  bool Native = false;
  bool ParamsOnly = false;
  bool NoFileHeader = false;
  bool IgnoreAlpha = false;
  int64_t Prefix = 0;        // junk bytes before the file in the stream
  int64_t DataLength = 0;
};

Loaded Read(const Bytes& File, const ReadOptions& O = {}) {
  Loaded r;
  r.Params->SetNativePixelFormat(O.Native);
  Bytes data(static_cast<size_t>(O.Prefix), 0xAA);
  data.insert(data.end(), File.begin(), File.end());
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  stream.SetPosition(O.Prefix);
  TProgressRec progress;
  InitSilentProgressRec(r.Aborting, true, progress);
  TBLMask* mask = nullptr;
  ReadBMPStream(stream, r.Bitmap.get(), O.DataLength, *r.Params, progress, O.ParamsOnly, O.NoFileHeader, mask,
                O.IgnoreAlpha);
  r.Mask.reset(mask);
  r.EndPosition = stream.Position();
  return r;
}

Bytes Write(TBLBitmap& Bitmap, TIOParams& Params, bool KeepAlpha = false, bool* Aborting = nullptr) {
  vcl::TMemoryStream stream;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WriteBMPStream(stream, &Bitmap, Params, progress, KeepAlpha);
  if (Aborting != nullptr) *Aborting = aborting;
  EXPECT_EQ(stream.Position(), stream.Size());
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return Bytes(p, p + stream.Size());
}

// Stored rows of a 24-bit image of the pattern, bottom row first.
Bytes Rows24(int32_t W, int32_t H, bool TopDown = false) {
  const int32_t rowLen = (W * 3 + 3) / 4 * 4;
  Bytes b(static_cast<size_t>(rowLen) * H, 0);
  for (int32_t k = 0; k < H; ++k) {
    const int32_t y = TopDown ? k : H - 1 - k;
    for (int32_t x = 0; x < W; ++x) {
      const TRGB c = Pattern(x, y);
      std::memcpy(&b[static_cast<size_t>(k) * rowLen + 3 * x], &c, 3);
    }
  }
  return b;
}

void ExpectPixels(TBLBitmap& Bitmap, int32_t W, int32_t H, TRGB (*Expected)(int32_t, int32_t)) {
  ASSERT_EQ(Bitmap.Width(), W);
  ASSERT_EQ(Bitmap.Height(), H);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) ASSERT_EQ(Bitmap.GetPixels(x, y), Expected(x, y)) << x << "," << y;
}

std::unique_ptr<TBLBitmap> PatternBitmap(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl24RGB(x, y, Pattern(x, y));
  return b;
}

class Bmp : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
};

// ---- Headers ------------------------------------------------------------------

TEST_F(Bmp, EveryHeaderSizeGivesTheSamePixelsAndItsVersion) {
  struct Case {
    int32_t headerSize;
    TIOBMPVersion version;
  } cases[] = {{12, ioBMP_BMOS2V1}, {16, ioBMP_BM},  {40, ioBMP_BM3}, {52, ioBMP_BM},
               {56, ioBMP_V3},      {64, ioBMP_BMOS2V2}, {108, ioBMP_V4}, {124, ioBMP_V5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headerSize);
    BmpFile f;
    f.HeaderSize = c.headerSize;
    f.Width = 5;
    f.Height = 3;
    f.Pixels = Rows24(5, 3);
    const Loaded r = Read(f.Build());
    ASSERT_FALSE(r.Aborting);
    EXPECT_EQ(r.Params->BMP_Version(), c.version);
    EXPECT_EQ(r.Bitmap->PixelFormat(), bl24RGB);
    ExpectPixels(*r.Bitmap, 5, 3, Pattern);
    EXPECT_EQ(r.Params->Width(), 5);
    EXPECT_EQ(r.Params->OriginalHeight(), 3);
    EXPECT_EQ(r.Params->ImageCount(), 1);
    // The core header and a header that stops before them have no resolution.
    EXPECT_EQ(r.Params->DpiX(), c.headerSize <= 16 ? BLGlobalSettings()->DefaultDpiX() : 72);
  }
}

// A header shorter than 40 bytes (OS/2 2.x may stop after the bit count) is
// followed by its palette: the palette may not be read as header fields.
TEST_F(Bmp, ShortInfoHeaderKeepsItsPalette) {
  BmpFile f;
  f.HeaderSize = 16;
  f.Width = 2;
  f.Height = 1;
  f.BitCount = 8;
  // Entries that would read as a compression of 0x00ff00ff if taken as
  // header fields.
  f.Palette.assign(256, kBlack);
  f.Palette[0] = TRGB{255, 0, 255};
  f.Palette[1] = TRGB{10, 20, 30};
  f.Pixels = {1, 0, 0, 0};
  const Loaded r = Read(f.Build());
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Params->BMP_Compression(), ioBMP_UNCOMPRESSED);
  EXPECT_EQ(r.Bitmap->GetPixels(0, 0), (TRGB{10, 20, 30}));
  EXPECT_EQ(r.Bitmap->GetPixels(1, 0), (TRGB{255, 0, 255}));
}

TEST_F(Bmp, HeadersThatCannotBeReadAbort) {
  BmpFile good;
  good.Width = 2;
  good.Height = 2;
  good.Pixels = Rows24(2, 2);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool dword;
  } cases[] = {
      {"type", 0, 0x4141, false},        {"header size 8", 14, 8, true},    {"header size 0", 14, 0, true},
      {"header size past the stream", 14, 100000, true}, {"negative width", 18, 0xFFFFFFFE, true},
      {"bit count 33", 28, 33, false},   {"height -2^31", 22, 0x80000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good.Build();
    if (c.dword)
      Set32(b, c.at, c.value);
    else
      b[c.at] = static_cast<uint8_t>(c.value), b[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
    EXPECT_TRUE(Read(b).Aborting);
  }
}

TEST_F(Bmp, ReadsFromTheStreamPositionWithAndWithoutFileHeader) {
  BmpFile f;
  f.Width = 4;
  f.Height = 3;
  f.Pixels = Rows24(4, 3);
  const Bytes file = f.Build();
  ReadOptions o;
  o.Prefix = 100;
  Loaded r = Read(file, o);
  ASSERT_FALSE(r.Aborting);
  ExpectPixels(*r.Bitmap, 4, 3, Pattern);
  EXPECT_EQ(r.EndPosition, 100 + static_cast<int64_t>(file.size()));

  // A DIB as resources and icons hold it: header, palette, pixels.
  o.NoFileHeader = true;
  r = Read(Bytes(file.begin() + 14, file.end()), o);
  ASSERT_FALSE(r.Aborting);
  ExpectPixels(*r.Bitmap, 4, 3, Pattern);
}

TEST_F(Bmp, TopDownAndBottomUpGiveTheSameBitmap) {
  BmpFile up, down;
  up.Width = down.Width = 7;
  up.Height = 5;
  down.Height = -5;
  up.Pixels = Rows24(7, 5);
  down.Pixels = Rows24(7, 5, true);
  for (const BmpFile* f : {&up, &down}) {
    const Loaded r = Read(f->Build());
    ASSERT_FALSE(r.Aborting);
    EXPECT_EQ(r.Params->Height(), 5);
    ExpectPixels(*r.Bitmap, 7, 5, Pattern);
  }
}

TEST_F(Bmp, ParamsOnlyFillsTheParametersWithoutPixels) {
  BmpFile f;
  f.Width = 9;
  f.Height = 4;
  f.BitCount = 8;
  f.Palette.assign(256, kRed);
  f.Pixels.assign(12 * 4, 0);
  f.PelsPerMeter = 3937;  // 100 dpi
  ReadOptions o;
  o.ParamsOnly = true;
  const Loaded r = Read(f.Build(), o);
  ASSERT_FALSE(r.Aborting);
  EXPECT_TRUE(r.Bitmap->IsEmpty());
  EXPECT_EQ(r.Params->Width(), 9);
  EXPECT_EQ(r.Params->Height(), 4);
  EXPECT_EQ(r.Params->DpiX(), 100);
  EXPECT_EQ(r.Params->BitsPerSample(), 8);
  EXPECT_EQ(r.Params->SamplesPerPixel(), 1);
  EXPECT_EQ(r.Params->ColorMapCount(), 256);
  EXPECT_EQ(r.Params->ColorMap()[3], kRed);
}

// Progress goes up row by row; a cancel from the event stops reading and,
// in the writer, leaves the header unfinished.
TEST_F(Bmp, ProgressAndCancel) {
  BmpFile f;
  f.Width = 3;
  f.Height = 10;
  f.Pixels = Rows24(3, 10);
  const Bytes file = f.Build();
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    TBLMemStream stream(file.data(), static_cast<int64_t>(file.size()));
    TIOParams params;
    TBLBitmap bitmap;
    bool aborting = false;
    std::vector<int32_t> seen;
    TProgressRec progress;
    InitProgressRec(nullptr, &aborting, progress, [&](vcl::TObject*, int32_t per) {
      seen.push_back(per);
      if (cancel && per >= 50) aborting = true;
    });
    TBLMask* mask = nullptr;
    ReadBMPStream(stream, &bitmap, 0, params, progress, false, false, mask, false);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_EQ(seen.back(), cancel ? 50 : 90);
    EXPECT_EQ(stream.Position(), cancel ? 54 + 5 * 12 : static_cast<int64_t>(file.size()));
  }

  auto b = PatternBitmap(3, 10);
  TIOParams p;
  vcl::TMemoryStream out;
  bool aborting = false;
  TProgressRec progress;
  InitProgressRec(nullptr, &aborting, progress, [&](vcl::TObject*, int32_t per) {
    if (per >= 30) aborting = true;
  });
  WriteBMPStream(out, b.get(), p, progress, false);
  EXPECT_TRUE(aborting);
  const auto* written = static_cast<const uint8_t*>(out.Memory());
  EXPECT_EQ(Get32(Bytes(written, written + 14), 2), 0u);  // file size never filled in
}

// ---- Palettes and bit depths -------------------------------------------------

TEST_F(Bmp, OneBitPalettes) {
  struct Case {
    const char* what;
    std::vector<TRGB> palette;
    bool native;
    TBLPixelFormat format;
    TRGB clear, set;  // colours of a clear and a set bit
  } cases[] = {
      {"black, white", {kBlack, kWhite}, false, bl1g, kBlack, kWhite},
      {"white, black", {kWhite, kBlack}, false, bl1g, kWhite, kBlack},
      {"red, blue", {kRed, kBlue}, false, bl24RGB, kRed, kBlue},
      {"red, blue native", {kRed, kBlue}, true, bl1g, kBlack, kWhite},
      // One entry: the set bits find black where the map ends.
      {"one entry", {kRed}, false, bl24RGB, kRed, kBlack},
      {"one white entry", {kWhite}, false, bl1g, kWhite, kBlack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpFile f;
    f.Width = 3;
    f.Height = 2;
    f.BitCount = 1;
    f.Palette = c.palette;
    f.ClrUsed = static_cast<uint32_t>(c.palette.size());
    f.Pixels = {0xA0, 0, 0, 0, 0x40, 0, 0, 0};  // bottom: 1 0 1, top: 0 1 0
    ReadOptions o;
    o.Native = c.native;
    const Loaded r = Read(f.Build(), o);
    ASSERT_FALSE(r.Aborting);
    EXPECT_EQ(r.Bitmap->PixelFormat(), c.format);
    EXPECT_EQ(r.Bitmap->GetPixels(0, 0), c.clear);
    EXPECT_EQ(r.Bitmap->GetPixels(1, 0), c.set);
    EXPECT_EQ(r.Bitmap->GetPixels(0, 1), c.set);
    EXPECT_EQ(r.Bitmap->GetPixels(1, 1), c.clear);
    EXPECT_GE(r.Params->ColorMapCount(), 2);
  }
}

TEST_F(Bmp, FourAndEightBitIndexesNativeAndAsColour) {
  std::vector<TRGB> palette;
  for (int i = 0; i < 16; ++i) palette.push_back(TRGB{static_cast<uint8_t>(i * 16), 0, static_cast<uint8_t>(255 - i)});
  for (int bits : {4, 8}) {
    for (bool native : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (native ? " native" : ""));
      BmpFile f;
      f.Width = 5;
      f.Height = 2;
      f.BitCount = static_cast<uint16_t>(bits);
      f.Palette = palette;
      f.ClrUsed = 16;
      if (bits == 4)
        f.Pixels = {0x01, 0x23, 0x40, 0, 0x56, 0x78, 0x90, 0};
      else
        f.Pixels = {0, 1, 2, 3, 4, 0, 0, 0, 5, 6, 7, 8, 9, 0, 0, 0};
      ReadOptions o;
      o.Native = native;
      const Loaded r = Read(f.Build(), o);
      ASSERT_FALSE(r.Aborting);
      EXPECT_EQ(r.Bitmap->PixelFormat(), native ? bl8p : bl24RGB);
      for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(r.Bitmap->GetPixels(x, 1), palette[x]);
        EXPECT_EQ(r.Bitmap->GetPixels(x, 0), palette[5 + x]);
      }
      if (native) {
        EXPECT_EQ(r.Bitmap->PaletteUsed(), bits == 4 ? 16 : 256);
      }
    }
  }
}

// Each field is found and scaled by its own mask, whatever the order of
// the fields and the gaps between them, to the full 0..255 range (white
// 5-6-5 is white). The masks come in the header (52 bytes and more) or
// after a 40-byte one.
TEST_F(Bmp, SixteenBitFields) {
  struct Case {
    const char* what;
    std::vector<uint32_t> masks;
    uint16_t value;
    bool native;
    TBLPixelFormat format;
    TRGB expected;
  } cases[] = {
      {"no masks: 5-5-5", {}, 0x7C00 | 0x0200 | 0x0011, false, bl24RGB, TRGB{140, 132, 255}},
      {"5-6-5", {0xF800, 0x07E0, 0x001F}, 0xF800 | 0x0400 | 0x0011, false, bl24RGB, TRGB{140, 130, 255}},
      {"white 5-6-5", {0xF800, 0x07E0, 0x001F}, 0xFFFF, false, bl24RGB, kWhite},
      {"white 5-5-5", {0x7C00, 0x03E0, 0x001F}, 0x7FFF, false, bl24RGB, kWhite},
      {"blue on top", {0x001F, 0x07E0, 0xF800}, 0xF800 | 0x0400 | 0x0011, false, bl24RGB, TRGB{255, 130, 140}},
      {"4-4-4 below a gap", {0x0F00, 0x00F0, 0x000F}, 0xF8A5, false, bl24RGB, TRGB{85, 170, 136}},
      {"one-bit fields", {0x0004, 0x0002, 0x0001}, 0x0005, false, bl24RGB, TRGB{255, 0, 255}},
      {"a missing field is 0", {0xF800, 0, 0x001F}, 0xFFFF, false, bl24RGB, TRGB{255, 0, 255}},
      {"all ones: gray", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0x1234, false, bl24RGB, TRGB{0x12, 0x12, 0x12}},
      {"all ones native", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0x1234, true, bl16g, TRGB{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int headerSize : {40, 52, 56, 124}) {
      SCOPED_TRACE(headerSize);
      BmpFile f;
      f.HeaderSize = headerSize;
      f.Width = 1;
      f.Height = 1;
      f.BitCount = 16;
      if (!c.masks.empty()) {
        f.Compression = 3;
        f.Masks = c.masks;
        if (headerSize >= 56) f.Masks.push_back(0);
        f.MasksAfterHeader = headerSize == 40;
      }
      f.Pixels = {static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8), 0, 0};
      ReadOptions o;
      o.Native = c.native;
      const Loaded r = Read(f.Build(), o);
      ASSERT_FALSE(r.Aborting);
      ASSERT_EQ(r.Bitmap->PixelFormat(), c.format);
      if (c.format == bl16g)
        EXPECT_EQ(r.Bitmap->GetPixels_bl16g(0, 0), c.value);
      else
        EXPECT_EQ(r.Bitmap->GetPixels(0, 0), c.expected);
      EXPECT_EQ(r.Params->BitsPerSample(), 5);
      EXPECT_EQ(r.Params->SamplesPerPixel(), 3);
      EXPECT_EQ(r.Mask, nullptr);
    }
  }
}

// The pixels of the alpha-field cases, and where their masks may stand.
struct AlphaFieldCase {
  const char* what;
  uint16_t bits;
  std::vector<uint32_t> masks;  // red, green, blue, alpha
  std::vector<uint32_t> pixels;
  std::vector<TRGB> colours;
  std::vector<uint8_t> alphas;
};

const std::vector<AlphaFieldCase>& AlphaFieldCases() {
  static const std::vector<AlphaFieldCase> cases = {
      {"4-4-4-4", 16, {0x0F00, 0x00F0, 0x000F, 0xF000}, {0x0F84, 0x7000, 0xFFFF}, {{68, 136, 255}, kBlack, kWhite},
       {0, 119, 255}},
      {"1-5-5-5", 16, {0x7C00, 0x03E0, 0x001F, 0x8000}, {0x7FFF, 0x801F}, {kWhite, kBlue}, {0, 255}},
      {"RGBA byte order", 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {0x80302010, 0xFF000000},
       {{0x30, 0x20, 0x10}, kBlack}, {0x80, 0xFF}},
      {"2-10-10-10", 32, {0x3FF00000, 0x000FFC00, 0x3FF, 0xC0000000},
       {0x40000000 | (0x3FFu << 20), 0x80000000 | 0x3FF, 0xC0000000}, {kRed, kBlue, kBlack}, {85, 170, 255}},
      {"alpha in the low byte", 32, {0xFF000000, 0xFF0000, 0xFF00, 0xFF}, {0x11223344}, {{0x33, 0x22, 0x11}},
       {0x44}},
  };
  return cases;
}

// Masks in a 56, 108 or 124-byte header with compression 3; all four after a
// 40-byte header with compression 6; the colour ones in a 52-byte header
// and the alpha one after it with compression 6.
const int32_t kAlphaMaskPlaces[] = {56, 108, 124, 40, 52};

BmpFile AlphaFieldFile(const AlphaFieldCase& c, int32_t HeaderSize) {
  BmpFile f;
  f.HeaderSize = HeaderSize;
  f.Width = static_cast<int32_t>(c.pixels.size());
  f.Height = 1;
  f.BitCount = c.bits;
  f.Compression = HeaderSize >= 56 ? 3 : 6;
  if (HeaderSize == 40) {
    f.Masks = c.masks;
    f.MasksAfterHeader = true;
  } else if (HeaderSize == 52) {
    f.Masks.assign(c.masks.begin(), c.masks.begin() + 3);
    f.TrailingMasks = {c.masks[3]};
  } else {
    f.Masks = c.masks;
  }
  for (uint32_t v : c.pixels) {
    if (c.bits == 16)
      Put16(f.Pixels, v);
    else
      Put32(f.Pixels, v);
  }
  while (f.Pixels.size() % 4 != 0) f.Pixels.push_back(0);
  return f;
}

// 16 and 32-bit images keep their alpha field, scaled like the colours
// (a 4-bit alpha of 7 is 119), wherever the masks stand.
TEST_F(Bmp, AlphaFieldsOfSixteenAndThirtyTwoBits) {
  for (const AlphaFieldCase& c : AlphaFieldCases()) {
    for (int32_t headerSize : kAlphaMaskPlaces) {
      SCOPED_TRACE(std::string(c.what) + " header " + std::to_string(headerSize));
      const Bytes file = AlphaFieldFile(c, headerSize).Build();
      const Loaded r = Read(file);
      ASSERT_FALSE(r.Aborting);
      ASSERT_EQ(r.Bitmap->PixelFormat(), bl24RGB);
      EXPECT_EQ(r.Params->SamplesPerPixel(), 4);
      ASSERT_NE(r.Mask, nullptr);
      for (size_t x = 0; x < c.pixels.size(); ++x) {
        EXPECT_EQ(r.Bitmap->GetPixels(static_cast<int32_t>(x), 0), c.colours[x]) << x;
        EXPECT_EQ(r.Mask->GetPixel(static_cast<int32_t>(x), 0), c.alphas[x]) << x;
      }
      ReadOptions ignore;
      ignore.IgnoreAlpha = true;
      EXPECT_EQ(Read(file, ignore).Mask, nullptr);
      if (c.bits == 32) {
        ReadOptions native;
        native.Native = true;
        const Loaded n = Read(file, native);
        ASSERT_EQ(n.Bitmap->PixelFormat(), bl32RGB);
        for (size_t x = 0; x < c.pixels.size(); ++x)
          EXPECT_EQ(n.Bitmap->GetPixels_bl32RGB(static_cast<int32_t>(x), 0).a, c.alphas[x]) << x;
      }
    }
  }
}

TEST_F(Bmp, ThirtyTwoBitAlpha) {
  struct Case {
    const char* what;
    std::vector<uint8_t> alphas;
    bool expectAlpha;
  } cases[] = {
      {"all 0", {0, 0, 0}, false}, {"all 255", {255, 255, 255}, false}, {"mixed", {0, 128, 255}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpFile f;
    f.HeaderSize = 124;
    f.Width = 3;
    f.Height = 1;
    f.BitCount = 32;
    for (int x = 0; x < 3; ++x) f.Pixels.insert(f.Pixels.end(), {uint8_t(10 + x), uint8_t(20 + x), uint8_t(30 + x), c.alphas[x]});
    const Loaded r = Read(f.Build());
    ASSERT_FALSE(r.Aborting);
    ASSERT_EQ(r.Bitmap->PixelFormat(), bl24RGB);
    EXPECT_EQ(r.Bitmap->GetPixels(2, 0), (TRGB{12, 22, 32}));
    EXPECT_FALSE(r.Bitmap->HasAlphaChannel(false));
    ASSERT_EQ(r.Mask != nullptr, c.expectAlpha);
    if (c.expectAlpha) {
      EXPECT_EQ(r.Mask->BitsPerPixel(), 8);
      EXPECT_FALSE(r.Mask->Full());
      for (int x = 0; x < 3; ++x) EXPECT_EQ(r.Mask->GetPixel(x, 0), c.alphas[x]);
      EXPECT_EQ(r.Mask->X2(), 2);  // the box covers what was read
    }

    ReadOptions ignore;
    ignore.IgnoreAlpha = true;
    EXPECT_EQ(Read(f.Build(), ignore).Mask, nullptr);

    ReadOptions native;
    native.Native = true;
    const Loaded n = Read(f.Build(), native);
    ASSERT_EQ(n.Bitmap->PixelFormat(), bl32RGB);
    EXPECT_EQ(n.Bitmap->AlphaLocation(), iaRGBA);
    EXPECT_EQ(n.Bitmap->GetPixels_bl32RGB(1, 0).a, c.alphas[1]);
  }
}

// A mask the caller hands in is filled, or freed when the alpha says
// nothing.
TEST_F(Bmp, ThirtyTwoBitAlphaUsesTheCallersMask) {
  for (uint8_t second : {uint8_t{255}, uint8_t{9}}) {
    BmpFile f;
    f.HeaderSize = 108;
    f.Width = 2;
    f.Height = 1;
    f.BitCount = 32;
    f.Pixels = {1, 2, 3, 255, 4, 5, 6, second};
    Bytes file = f.Build();
    TBLMemStream stream(file.data(), static_cast<int64_t>(file.size()));
    TIOParams params;
    TBLBitmap bitmap;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    auto given = std::make_unique<TBLMask>();
    given->AllocateBits(7, 7, 1, 0, true);
    TBLMask* mask = given.get();
    ReadBMPStream(stream, &bitmap, 0, params, progress, false, false, mask, false);
    ASSERT_FALSE(aborting);
    if (second == 255) {
      (void)given.release();  // freed by the reader
      EXPECT_EQ(mask, nullptr);
    } else {
      ASSERT_EQ(mask, given.get());
      EXPECT_EQ(mask->Width(), 2);
      EXPECT_EQ(mask->GetPixel(1, 0), 9);
    }
  }
}

TEST_F(Bmp, ThirtyTwoBitFieldsScaleEachMask) {
  // 10-10-10-2 with a 40-byte header: masks after the header, alpha ignored.
  BmpFile f;
  f.Width = 1;
  f.Height = 1;
  f.BitCount = 32;
  f.Compression = 3;
  f.Masks = {0x3FF00000, 0x000FFC00, 0x000003FF};
  f.MasksAfterHeader = true;
  const uint32_t v = (0x3FFu << 20) | (0x200u << 10) | 0x004u | 0xC0000000u;
  f.Pixels = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  ReadOptions o;
  o.Native = true;  // the 40-byte form stays 24-bit even then
  const Loaded r = Read(f.Build(), o);
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Bitmap->PixelFormat(), bl24RGB);
  EXPECT_EQ(r.Bitmap->GetPixels(0, 0), (TRGB{1, 0x80, 0xFF}));
  EXPECT_EQ(r.Mask, nullptr);
}

// The colour of palette entry i in the indexed fixtures.
TRGB PaletteColour(int32_t i) {
  return TRGB{static_cast<uint8_t>(i * 15), static_cast<uint8_t>(255 - i * 7), static_cast<uint8_t>(i * 3 + 1)};
}

// An indexed image of Bits bits whose pixel x, y holds index (x + 2y) mod
// 2^Bits, with a full palette of PaletteColour.
BmpFile IndexedFile(uint16_t Bits, int32_t W, int32_t H, int32_t HeaderSize = 40) {
  BmpFile f;
  f.HeaderSize = HeaderSize;
  f.Width = W;
  f.Height = H;
  f.BitCount = Bits;
  for (int32_t i = 0; i < (1 << Bits); ++i) f.Palette.push_back(PaletteColour(i));
  const int32_t rowLen = (W * Bits + 31) / 32 * 4;
  f.Pixels.assign(static_cast<size_t>(rowLen) * H, 0);
  for (int32_t k = 0; k < H; ++k) {
    const int32_t y = H - 1 - k;
    for (int32_t x = 0; x < W; ++x) {
      const int32_t index = (x + 2 * y) % (1 << Bits);
      const int32_t bit = x * Bits;
      f.Pixels[static_cast<size_t>(k) * rowLen + bit / 8] |= static_cast<uint8_t>(index << (8 - Bits - bit % 8));
    }
  }
  return f;
}

TRGB IndexedColour(uint16_t Bits, int32_t x, int32_t y) { return PaletteColour((x + 2 * y) % (1 << Bits)); }

// 2-bit palettes exist in the wild (Windows CE); they decode like 4 bits.
TEST_F(Bmp, TwoBitPalettes) {
  for (int32_t headerSize : {40, 12}) {
    for (bool native : {false, true}) {
      SCOPED_TRACE(std::to_string(headerSize) + (native ? " native" : ""));
      ReadOptions o;
      o.Native = native;
      const Loaded r = Read(IndexedFile(2, 7, 3, headerSize).Build(), o);
      ASSERT_FALSE(r.Aborting);
      EXPECT_EQ(r.Bitmap->PixelFormat(), native ? bl8p : bl24RGB);
      EXPECT_EQ(r.Params->BitsPerSample(), 2);
      EXPECT_EQ(r.Params->ColorMapCount(), 4);
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 7; ++x) {
          EXPECT_EQ(r.Bitmap->GetPixels(x, y), IndexedColour(2, x, y)) << x << "," << y;
          if (native) {
            EXPECT_EQ(r.Bitmap->GetPixels_bl8(x, y), (x + 2 * y) % 4);
          }
        }
    }
  }
}

// A bit count or compression we do not decode fails, with parameters only
// too: no load hands back pixels nobody wrote.
TEST_F(Bmp, LayoutsWeDoNotDecodeAreRefused) {
  struct Case {
    const char* what;
    int32_t headerSize;
    uint16_t bits;
    uint32_t compression;
  } cases[] = {
      {"64 bits", 40, 64, 0},
      {"embedded JPEG", 40, 0, 4},
      {"embedded JPEG with a bit count", 124, 24, 4},
      {"OS/2 RLE24", 64, 24, 4},
      {"OS/2 Huffman 1D", 64, 1, 3},
      {"bit fields of 8 bits", 40, 8, 3},
      {"bit fields of 4 bits", 40, 4, 3},
      {"alpha bit fields of 8 bits", 40, 8, 6},
      {"RLE8 of 4 bits", 40, 4, 1},
      {"RLE4 of 8 bits", 40, 8, 2},
      {"RLE8 of 24 bits", 40, 24, 1},
      {"compression 7", 40, 24, 7},
      {"CMYK", 40, 32, 11},
      {"compression 2^31", 124, 24, 0x80000000},
      {"no bit count", 40, 0, 0},
      {"3 bits", 40, 3, 0},
      {"48 bits", 40, 48, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpFile f;
    f.HeaderSize = c.headerSize;
    f.Width = 4;
    f.Height = 2;
    f.BitCount = c.bits;
    f.Compression = c.compression;
    if (c.bits >= 1 && c.bits <= 8) f.Palette.assign(static_cast<size_t>(1) << c.bits, kRed);
    if (c.compression == 3 || c.compression == 6) {
      f.Masks = {0xF800, 0x07E0, 0x001F, 0};
      f.MasksAfterHeader = c.headerSize < 56;
    }
    f.Pixels = {0xFF, 0xD8, 0xFF, 0xE0};  // a JPEG's start, for the JPEG cases
    f.Pixels.resize(128, 0x5A);
    for (bool paramsOnly : {false, true}) {
      for (bool native : {false, true}) {
        ReadOptions o;
        o.ParamsOnly = paramsOnly;
        o.Native = native;
        const Loaded r = Read(f.Build(), o);
        EXPECT_TRUE(r.Aborting) << paramsOnly << native;
        EXPECT_TRUE(r.Bitmap->IsEmpty());
      }
    }
  }
}

// A PNG file our own writer made, with alpha.
Bytes OwnPng(int32_t W, int32_t H) {
  auto b = PatternBitmap(W, H);
  TBLBitmap* a = b->AlphaChannel();
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) a->SetPixels_bl8(x, y, static_cast<uint8_t>(x * 40 + y));
  a->SetFull(false);
  TIOParams p;
  vcl::TMemoryStream out;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WritePNGStream(out, b.get(), p, progress);
  EXPECT_FALSE(aborting);
  const auto* m = static_cast<const uint8_t*>(out.Memory());
  return Bytes(m, m + out.Size());
}

BmpFile EmbeddedPngFile(const Bytes& Png, int32_t W, int32_t H, int32_t HeaderSize) {
  BmpFile f;
  f.HeaderSize = HeaderSize;
  f.Width = W;
  f.Height = H;
  f.BitCount = 0;  // the PNG has its own
  f.Compression = 5;
  f.Pixels = Png;
  return f;
}

// A bitmap that holds a PNG file decodes it with the PNG reader; its alpha
// comes back as a bitmap's alpha does.
TEST_F(Bmp, EmbeddedPngDecodesThroughThePngReader) {
  const int32_t W = 5, H = 3;
  const Bytes png = OwnPng(W, H);
  for (int32_t headerSize : {40, 124}) {
    SCOPED_TRACE(headerSize);
    const Bytes file = EmbeddedPngFile(png, W, H, headerSize).Build();
    const Loaded r = Read(file);
    ASSERT_FALSE(r.Aborting);
    ExpectPixels(*r.Bitmap, W, H, Pattern);
    EXPECT_FALSE(r.Bitmap->HasAlphaChannel(false));
    ASSERT_NE(r.Mask, nullptr);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) EXPECT_EQ(r.Mask->GetPixel(x, y), x * 40 + y);
    EXPECT_EQ(r.Params->BMP_Version(), headerSize == 40 ? ioBMP_BM3 : ioBMP_V5);
    EXPECT_EQ(r.Params->ImageCount(), 1);
    EXPECT_EQ(r.Params->DpiX(), 72);  // the bitmap's header, not the PNG's default

    ReadOptions ignore;
    ignore.IgnoreAlpha = true;
    const Loaded noAlpha = Read(file, ignore);
    ASSERT_FALSE(noAlpha.Aborting);
    EXPECT_EQ(noAlpha.Mask, nullptr);
    EXPECT_FALSE(noAlpha.Bitmap->HasAlphaChannel(false));

    ReadOptions params;
    params.ParamsOnly = true;
    const Loaded p = Read(file, params);
    ASSERT_FALSE(p.Aborting);
    EXPECT_TRUE(p.Bitmap->IsEmpty());
    EXPECT_EQ(p.Params->Width(), W);
    EXPECT_EQ(p.Params->SamplesPerPixel(), 4);

    // A PNG cut short fails as the PNG reader fails it.
    EXPECT_TRUE(Read(Bytes(file.begin(), file.end() - 20)).Aborting);
  }
  // Something else where the PNG should be.
  EXPECT_TRUE(Read(EmbeddedPngFile(Rows24(W, H), W, H, 40).Build()).Aborting);
}

// Files that break the format: refused where nothing sound can be read,
// read where the damage is only a claim the rest of the file corrects.
TEST_F(Bmp, BrokenFilesAreRefusedOrReadWhereSound) {
  const int32_t W = 6, H = 3;
  struct Case {
    const char* what;
    std::function<void(BmpFile&)> damage;
    bool noFileHeader;
    bool refused;
  } cases[] = {
      // Planes other than 1 have no layout anyone agrees on.
      {"planes 0", [](BmpFile& f) { f.Planes = 0; }, false, true},
      {"planes 2", [](BmpFile& f) { f.Planes = 2; }, false, true},
      {"planes 2 in a core header", [](BmpFile& f) { f.HeaderSize = 12, f.Planes = 2; }, false, true},
      // Header sizes no writer uses.
      {"header size 100", [](BmpFile& f) { f.HeaderSize = 100; }, false, true},
      {"header size 66", [](BmpFile& f) { f.HeaderSize = 66; }, false, true},
      {"header size 17", [](BmpFile& f) { f.HeaderSize = 17; }, false, true},
      {"header size 200", [](BmpFile& f) { f.HeaderSize = 200; }, false, true},
      // More colours than 4 bits index: the extra entries take their place.
      {"palette of 20 entries", [](BmpFile& f) { f.Palette.resize(20, kRed), f.ClrUsed = 20; }, false, false},
      {"palette of 20 entries without file header",
       [](BmpFile& f) { f.Palette.resize(20, kRed), f.ClrUsed = 20; }, true, false},
      {"palette of 20 entries, offset 0",
       [](BmpFile& f) { f.Palette.resize(20, kRed), f.ClrUsed = 20, f.ZeroPixelOffset = true; }, false, false},
      // A colours-used count beyond the file: the pixel offset says where
      // the pixels are; without it there are none.
      {"colours used 2^31 with a pixel offset", [](BmpFile& f) { f.ClrUsed = 0x80000000; }, false, false},
      {"colours used 2^31 without file header", [](BmpFile& f) { f.ClrUsed = 0x80000000; }, true, true},
      {"colours used 300 without file header", [](BmpFile& f) { f.ClrUsed = 300; }, true, true},
      // Sizes in the headers that disagree with the data.
      {"image size 1", [](BmpFile& f) { f.ImageSizeOverride = 1; }, false, false},
      {"image size 2^32-1", [](BmpFile& f) { f.ImageSizeOverride = 0xFFFFFFFF; }, false, false},
      {"file size 20", [](BmpFile& f) { f.FileSizeOverride = 20; }, false, false},
      // No pixels at all is no image to load.
      {"width 0", [](BmpFile& f) { f.Width = 0; }, false, true},
      {"height 0", [](BmpFile& f) { f.Height = 0; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpFile f = IndexedFile(4, W, H);
    c.damage(f);
    Bytes file = f.Build();
    ReadOptions o;
    if (c.noFileHeader) {
      file.erase(file.begin(), file.begin() + 14);
      o.NoFileHeader = true;
    }
    const Loaded r = Read(file, o);
    EXPECT_EQ(r.Aborting, c.refused);
    if (c.refused) continue;
    ASSERT_EQ(r.Params->ColorMapCount(), 16);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) ASSERT_EQ(r.Bitmap->GetPixels(x, y), IndexedColour(4, x, y)) << x << "," << y;
  }
  // A palette cut by the end of the file leaves no pixels.
  BmpFile cut = IndexedFile(8, W, H);
  cut.Palette.resize(10);
  cut.Pixels.clear();
  EXPECT_TRUE(Read(cut.Build()).Aborting);
}

// Header sizes that disagree with the data are normal for RLE as well: the
// block is what the data holds.
TEST_F(Bmp, RleIgnoresTheDeclaredSizes) {
  for (int64_t imageSize : {int64_t{0}, int64_t{2}, int64_t{0xFFFFFFFF}}) {
    for (int32_t fileSize : {-1, 0, 60, 0x7FFFFFFF}) {
      SCOPED_TRACE(std::to_string(imageSize) + " " + std::to_string(fileSize));
      BmpFile f;
      f.Width = 4;
      f.Height = 2;
      f.BitCount = 8;
      f.Compression = 1;
      f.Palette.assign(256, kBlack);
      f.Palette[7] = kRed;
      f.Pixels = {4, 7, 0, 0, 1, 0, 1, 7, 0, 1};
      f.ImageSizeOverride = imageSize;
      f.FileSizeOverride = fileSize;
      const Loaded r = Read(f.Build());
      ASSERT_FALSE(r.Aborting);
      for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(r.Bitmap->GetPixels(x, 1), kRed);
      EXPECT_EQ(r.Bitmap->GetPixels(1, 0), kRed);
      EXPECT_EQ(r.Bitmap->GetPixels(2, 0), kBlack);
    }
  }
}

// An index past the palette is black in every path, RLE included, and
// takes its place in the row.
TEST_F(Bmp, IndicesPastThePaletteAreBlack) {
  const std::vector<TRGB> palette = {kRed, kBlue};
  struct Case {
    const char* what;
    uint16_t bits;
    uint32_t compression;
    Bytes pixels;
  } cases[] = {
      {"4 bits", 4, 0, {0x15, 0x10, 0, 0}},
      {"8 bits", 8, 0, {1, 5, 1, 0}},
      {"RLE4", 4, 2, {0, 4, 0x15, 0x10, 0, 1}},
      {"RLE8", 8, 1, {1, 1, 1, 5, 1, 1, 1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpFile f;
    f.Width = 4;
    f.Height = 1;
    f.BitCount = c.bits;
    f.Compression = c.compression;
    f.Palette = palette;
    f.ClrUsed = 2;
    f.Pixels = c.pixels;
    const Loaded r = Read(f.Build());
    ASSERT_FALSE(r.Aborting);
    EXPECT_EQ(r.Bitmap->GetPixels(0, 0), kBlue);
    EXPECT_EQ(r.Bitmap->GetPixels(1, 0), kBlack);
    EXPECT_EQ(r.Bitmap->GetPixels(2, 0), kBlue);
    EXPECT_EQ(r.Bitmap->GetPixels(3, 0), kRed);
  }
}

// ---- RLE ------------------------------------------------------------------------

TEST_F(Bmp, RleEightDecodesRunsAndStopsAfterTheLastRow) {
  BmpFile f;
  f.Width = 4;
  f.Height = 1;
  f.BitCount = 8;
  f.Compression = 1;
  f.Palette.assign(256, kBlack);
  f.Palette[7] = kRed;
  f.Pixels = {0x03, 0x07, 0x00, 0x00, 0x00, 0x01};
  const Loaded r = Read(f.Build());
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Params->BMP_Compression(), ioBMP_RLE);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(r.Bitmap->GetPixels(x, 0), kRed);
  EXPECT_EQ(r.Bitmap->GetPixels(3, 0), kBlack);
}

// Literals, deltas, runs past the row's end and the padding of odd
// literals, for both decoders, in index form.
TEST_F(Bmp, RleEscapesAndRowEnds) {
  struct Case {
    const char* what;
    uint16_t bits;
    int32_t width, height;
    Bytes data;
    std::vector<std::vector<uint8_t>> rows;  // top row first
    bool whole;                              // False: read as cut short
  } cases[] = {
      {"RLE8 literal of 3 with pad", 8, 4, 1, {0, 3, 1, 2, 3, 0, 1, 9, 0, 1}, {{1, 2, 3, 9}}, true},
      {"RLE8 delta", 8, 4, 2, {0, 2, 2, 1, 1, 5, 0, 1}, {{0, 0, 5, 0}, {0, 0, 0, 0}}, true},
      {"RLE8 run past the end is dropped", 8, 3, 1, {5, 4, 1, 6, 0, 1}, {{4, 4, 4}}, true},
      {"RLE8 literal past the end is dropped", 8, 3, 1, {0, 5, 1, 2, 3, 4, 5, 0, 0, 1}, {{1, 2, 3}}, true},
      {"RLE8 rows bottom-up", 8, 2, 2, {2, 1, 0, 0, 2, 2, 0, 1}, {{2, 2}, {1, 1}}, true},
      {"RLE4 run alternates nibbles", 4, 5, 1, {5, 0x12, 0, 1}, {{1, 2, 1, 2, 1}}, true},
      {"RLE4 literal of 5: 3 bytes and a pad", 4, 6, 1, {0, 5, 0x12, 0x34, 0x50, 0, 1, 0x77, 0, 1},
       {{1, 2, 3, 4, 5, 7}}, true},
      {"RLE4 literal of 6: 3 bytes and a pad", 4, 7, 1, {0, 6, 0x12, 0x34, 0x56, 0, 1, 0x77, 0, 1},
       {{1, 2, 3, 4, 5, 6, 7}}, true},
      {"RLE4 literal of 3: 2 bytes, no pad", 4, 4, 1, {0, 3, 0x12, 0x30, 1, 0x77, 0, 1}, {{1, 2, 3, 7}}, true},
      {"RLE4 run past the end is dropped", 4, 3, 1, {5, 0x12, 1, 0x99, 0, 1}, {{1, 2, 1}}, true},
      {"delta past the last row ends", 8, 2, 1, {1, 3, 0, 2, 0, 5, 1, 4, 0, 1}, {{3, 0}}, true},
      // Data that stops inside a code or before the image ends is a file cut
      // short: what it drew stays, the rest is black.
      {"data ends inside a literal", 8, 4, 1, {0, 4, 1, 2}, {{1, 2, 0, 0}}, false},
      {"data ends inside a delta", 8, 3, 1, {1, 6, 0, 2, 1}, {{6, 0, 0}}, false},
      {"data ends before the last row", 8, 2, 2, {2, 1, 0, 0}, {{0, 0}, {1, 1}}, false},
      {"end of bitmap before the last row", 8, 2, 2, {2, 1, 0, 1}, {{0, 0}, {1, 1}}, true},
      {"last row filled without end codes", 8, 2, 1, {2, 7}, {{7, 7}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpFile f;
    f.Width = c.width;
    f.Height = c.height;
    f.BitCount = c.bits;
    f.Compression = c.bits == 8 ? 1 : 2;
    for (int i = 0; i < (1 << c.bits); ++i) f.Palette.push_back(TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
    f.Pixels = c.data;
    ReadOptions o;
    o.Native = true;
    const Loaded r = Read(f.Build(), o);
    EXPECT_EQ(r.Aborting, !c.whole);
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x) EXPECT_EQ(r.Bitmap->GetPixels_bl8(x, y), c.rows[y][x]) << x << "," << y;
  }
}

// The colour form of RLE4 skips indices the palette does not have.
TEST_F(Bmp, RleFourToRgbSkipsIndicesBeyondThePalette) {
  TBLBitmap b(4, 1, bl24RGB, 0, 255);
  const TRGB palette[2] = {kRed, kBlue};
  const uint8_t data[] = {0, 3, 0x15, 0x10, 0, 1};  // literal 1, 5, 1
  bool aborting = false;
  TProgressRec p;
  InitSilentProgressRec(aborting, true, p);
  p.per1 = 100;
  DecodeBMPRLE4ToRGB(b, data, sizeof data, palette, 2, p, 0);
  EXPECT_EQ(b.GetPixels(0, 0), kBlue);
  EXPECT_EQ(b.GetPixels(1, 0), kBlue);  // 5 took no place
  EXPECT_EQ(b.GetPixels(2, 0), kBlack);
}

// The pixel-data size comes from header fields nobody checked: a size far
// beyond the stream must not size the RLE block.
TEST_F(Bmp, RleBlockSizeIsLimitedToTheBytesLeft) {
  BmpFile f;
  f.Width = 4;
  f.Height = 1;
  f.BitCount = 8;
  f.Compression = 1;
  f.Palette.assign(256, kBlack);
  f.Palette[7] = kRed;
  f.Pixels = {0x03, 0x07, 0x00, 0x01};
  f.FileSizeOverride = 0x7FFFFFFF;
  ReadOptions o;
  const Loaded fromHeader = Read(f.Build(), o);
  ASSERT_FALSE(fromHeader.Aborting);
  EXPECT_EQ(fromHeader.Bitmap->GetPixels(2, 0), kRed);
  o.DataLength = int64_t{1} << 62;
  const Loaded fromCaller = Read(f.Build(), o);
  ASSERT_FALSE(fromCaller.Aborting);
  EXPECT_EQ(fromCaller.Bitmap->GetPixels(2, 0), kRed);
}

TEST_F(Bmp, RleRowEncodersRoundTrip) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> rows = {
      {},        {5},       {5, 5},    {5, 6},     {1, 2, 3},       std::vector<uint8_t>(300, 9),
      std::vector<uint8_t>(511, 3), {1, 1, 2, 3, 3, 3, 4, 5, 6, 6},
  };
  std::vector<uint8_t> literal(700);
  for (size_t i = 0; i < literal.size(); ++i) literal[i] = static_cast<uint8_t>(i % 7 + (i % 3) * 3);
  rows.push_back(literal);
  for (int n = 0; n < 20; ++n) {
    std::vector<uint8_t> r(rng() % 600);
    for (auto& v : r) v = static_cast<uint8_t>(rng() % 3 == 0 ? 1 : rng());
    rows.push_back(r);
  }
  for (bool four : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(row.size()) + (four ? " RLE4" : " RLE8"));
      std::vector<uint8_t> indices = row;
      if (four)
        for (auto& v : indices) v &= 0x0F;
      std::vector<uint8_t> out(static_cast<size_t>(BMPRLEOutputSize(static_cast<int32_t>(row.size()))));
      const int32_t n = four ? EncodeBMPRLE4Row(indices.data(), static_cast<int32_t>(row.size()), out.data())
                             : EncodeBMPRLE8Row(indices.data(), static_cast<int32_t>(row.size()), out.data());
      ASSERT_LE(n, static_cast<int32_t>(out.size()));
      ASSERT_GE(n, 2);
      EXPECT_EQ(out[n - 2], 0);
      EXPECT_EQ(out[n - 1], 0);
      if (row.empty()) continue;
      TBLBitmap b(static_cast<int32_t>(row.size()), 1, bl8p, 0, 255);
      bool aborting = false;
      TProgressRec p;
      InitSilentProgressRec(aborting, true, p);
      p.per1 = 100;
      if (four)
        DecodeBMPRLE4(b, out.data(), n, nullptr, p, 0);
      else
        DecodeBMPRLE8(b, out.data(), n, nullptr, p, 0);
      const auto* got = static_cast<const uint8_t*>(b.GetScanline(0));
      ASSERT_EQ(std::vector<uint8_t>(got, got + row.size()), indices);
    }
  }
}

// ---- Writer -----------------------------------------------------------------------

TEST_F(Bmp, WritesRleEightGrayWithRampAndEscapes) {
  TBLBitmap b(3, 2, bl8g, 0, 255);
  b.SetPixels_bl8(0, 0, 9);
  b.SetPixels_bl8(1, 0, 9);
  b.SetPixels_bl8(2, 0, 9);
  for (int x = 0; x < 3; ++x) b.SetPixels_bl8(x, 1, static_cast<uint8_t>(x * 100));
  TIOParams p;
  p.SetBMP_Compression(ioBMP_RLE);
  p.SetBitsPerSample(8);
  p.SetSamplesPerPixel(1);
  const Bytes file = Write(b, p);
  ASSERT_EQ(Get32(file, 14), 40u);
  EXPECT_EQ(Get16(file, 28), 8);
  EXPECT_EQ(Get32(file, 30), 1u);
  EXPECT_EQ(Get32(file, 10), 14u + 40 + 1024);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(file[54 + 4 * i], i);
  const Bytes pixels(file.begin() + 54 + 1024, file.end());
  // Bottom row (0, 100, 200) as a literal, top row (9, 9, 9) as a run.
  EXPECT_EQ(pixels, (Bytes{0, 3, 0, 100, 200, 0, 0, 0, 3, 9, 0, 0, 0, 1}));
  EXPECT_EQ(Get32(file, 34), pixels.size());
  EXPECT_EQ(Get32(file, 2), file.size());
}

TEST_F(Bmp, HeaderSizeFollowsTheVersion) {
  auto b = PatternBitmap(3, 2);
  struct Case {
    TIOBMPVersion version;
    uint32_t size;
  } cases[] = {{ioBMP_BMOS2V1, 12}, {ioBMP_BMOS2V2, 64}, {ioBMP_BM3, 40}, {ioBMP_V5, 40}, {ioBMP_V4, 40}};
  for (const Case& c : cases) {
    TIOParams p;
    p.SetBMP_Version(c.version);
    const Bytes file = Write(*b, p);
    EXPECT_EQ(Get32(file, 14), c.size);
    EXPECT_EQ(Get32(file, 10), 14 + c.size);
  }
}

TEST_F(Bmp, CoreHeaderRefusesSizesItCannotHold) {
  TBLBitmap b(70000, 1, bl1g, 0, 255);
  TIOParams p;
  p.SetBMP_Version(ioBMP_BMOS2V1);
  p.SetBitsPerSample(1);
  p.SetSamplesPerPixel(1);
  vcl::TMemoryStream s;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  EXPECT_THROW(WriteBMPStream(s, &b, p, progress, false), EBLException);
}

// A palette image with indices of 16 and more written in 4 bits: the
// indices are mapped to a 16-colour palette, not cut to their low nibble.
TEST_F(Bmp, FourBitWriterRemapsHighPaletteIndices) {
  TBLBitmap b(4, 1, bl8p, 0, 255);
  for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), 0});
  const uint8_t idx[4] = {1, 17, 200, 17};
  for (int x = 0; x < 4; ++x) b.SetPixels_bl8(x, 0, idx[x]);
  TIOParams p;
  p.SetBitsPerSample(4);
  p.SetSamplesPerPixel(1);
  for (TIOBMPCompression compression : {ioBMP_UNCOMPRESSED, ioBMP_RLE}) {
    p.SetBMP_Compression(compression);
    const Loaded r = Read(Write(b, p));
    ASSERT_FALSE(r.Aborting);
    EXPECT_EQ(r.Params->BitsPerSample(), 4);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(r.Bitmap->GetPixels(x, 0), b.GetPalette(idx[x])) << x;
  }
}

TEST_F(Bmp, ThirtyTwoBitsKeepAlphaOrBlendOverWhite) {
  auto b = PatternBitmap(4, 2);
  b->AlphaChannel()->SetPixels_bl8(1, 0, 0);
  b->AlphaChannel()->SetPixels_bl8(2, 1, 100);
  b->AlphaChannel()->SetFull(false);
  TIOParams p;
  const Loaded kept = Read(Write(*b, p, true));
  ASSERT_FALSE(kept.Aborting);
  EXPECT_EQ(kept.Params->SamplesPerPixel(), 4);
  ExpectPixels(*kept.Bitmap, 4, 2, Pattern);
  ASSERT_NE(kept.Mask, nullptr);
  EXPECT_EQ(kept.Mask->GetPixel(1, 0), 0);
  EXPECT_EQ(kept.Mask->GetPixel(2, 1), 100);
  EXPECT_EQ(kept.Mask->GetPixel(0, 0), 255);

  const Loaded blended = Read(Write(*b, p, false));
  EXPECT_EQ(blended.Params->SamplesPerPixel(), 3);
  EXPECT_EQ(blended.Bitmap->GetPixels(1, 0), kWhite);
  // The caller's bitmap comes back with its alpha.
  EXPECT_TRUE(b->HasAlphaChannel(false));
  EXPECT_EQ(b->GetAlpha(1, 0), 0);
  EXPECT_EQ(b->GetPixels(1, 0), Pattern(1, 0));
}

TEST_F(Bmp, OneBitWriterKeepsTwoColoursOrGoesBlackAndWhite) {
  TBLBitmap two(3, 1, bl24RGB, 0, 255);
  two.SetPixels_bl24RGB(0, 0, kRed);
  two.SetPixels_bl24RGB(1, 0, kBlue);
  two.SetPixels_bl24RGB(2, 0, kRed);
  TIOParams p;
  p.SetBitsPerSample(1);
  p.SetSamplesPerPixel(1);
  Loaded r = Read(Write(two, p));
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Bitmap->GetPixels(0, 0), kRed);
  EXPECT_EQ(r.Bitmap->GetPixels(1, 0), kBlue);

  TBLBitmap gray(3, 1, bl8g, 0, 255);
  gray.SetPixels_bl8(0, 0, 10);
  gray.SetPixels_bl8(1, 0, 240);
  gray.SetPixels_bl8(2, 0, 128);
  r = Read(Write(gray, p));
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Bitmap->PixelFormat(), bl1g);
  EXPECT_EQ(r.Bitmap->GetPixels(0, 0), kBlack);
  EXPECT_EQ(r.Bitmap->GetPixels(1, 0), kWhite);
}

// ---- Other programs ---------------------------------------------------------------

// The programs that turn a BMP file into a PNM file.
enum class Oracle {
  None,
  Netpbm,  // bmptopnm
  // Pillow: for files netpbm refuses (ImageMagick's RLE rows run on over
  // the row padding; netpbm reads a 64-byte header as an OS/2 1.x one).
  Pillow,
  ImageMagick,         // colours, alpha off, 8 bits
  ImageMagickSamples,  // every channel, 16 bits, as a PAM file
  PillowAlpha,         // the alpha channel as a PGM file
  ImageMagickAlpha,    // the alpha channel as a grey picture
};
constexpr Oracle kNetpbm = Oracle::Netpbm, kPillow = Oracle::Pillow, kImageMagick = Oracle::ImageMagick,
                 kImageMagickSamples = Oracle::ImageMagickSamples, kPillowAlpha = Oracle::PillowAlpha,
                 kImageMagickAlpha = Oracle::ImageMagickAlpha;

const char* const kPillowScript = R"PY(
from PIL import Image
def ppm(name, out):
    Image.open(name).convert("RGB").save(out, "PPM")
def alpha(name, out):
    Image.open(name).convert("RGBA").getchannel("A").save(out, "PPM")
)PY";

// The oracles of many files, each program started once: ImageMagick's in
// one convert, Pillow's in one Python, netpbm's in one shell.
class Oracles {
public:
  void Add(Oracle Which, const std::string& In, const std::string& Out) {
    switch (Which) {
      case Oracle::None: break;
      case Oracle::Netpbm: netpbm_.Add("bmptopnm " + In + " > " + Out); break;
      case Oracle::Pillow: pillow_.Call("ppm", {In, Out}); break;
      case Oracle::ImageMagick: magick_.Add(In + " -alpha off -depth 8", "ppm:" + Out); break;
      case Oracle::ImageMagickSamples: magick_.Add(In + " -depth 16", "pam:" + Out); break;
      case Oracle::PillowAlpha: pillow_.Call("alpha", {In, Out}); break;
      case Oracle::ImageMagickAlpha: magick_.Add(In + " -alpha extract", Out); break;
    }
  }
  bool Run(const TempFolder& Dir, std::string* Log) {
    return pillow_.Run(Dir, Log) && magick_.Run(Dir, Log) && netpbm_.Run(Dir, Log);
  }

private:
  testsupport::PillowBatch pillow_{kPillowScript};
  testsupport::MagickBatch magick_;
  testsupport::ShellBatch netpbm_;
};

bool HaveTools() {
  return std::system("test -x /usr/bin/convert && command -v bmptopnm > /dev/null 2>&1") == 0;
}

// Channels may differ by Tolerance: netpbm and Pillow truncate a narrow
// field's scaled value where we round.
void ExpectSame(TBLBitmap& Ours, const Rgb& Theirs, const std::string& What, int Tolerance = 0) {
  ASSERT_EQ(Ours.Width(), Theirs.Width) << What;
  ASSERT_EQ(Ours.Height(), Theirs.Height) << What;
  auto near = [&](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= Tolerance; };
  int differ = 0;
  for (int32_t y = 0; y < Theirs.Height; ++y)
    for (int32_t x = 0; x < Theirs.Width; ++x) {
      const TRGB a = Ours.GetPixels(x, y), b = Theirs.At(x, y);
      const bool same = near(a.r, b.r) && near(a.g, b.g) && near(a.b, b.b);
      if (!same && differ++ < 3) {
        ADD_FAILURE() << What << " at " << x << "," << y << ": ours " << int(a.r) << " " << int(a.g) << " "
                      << int(a.b) << ", theirs " << int(b.r) << " " << int(b.g) << " " << int(b.b);
      }
    }
  EXPECT_EQ(differ, 0) << What;
}

// ImageMagick's 16-bit samples of a bit-field file (-depth 16 pam) hold a
// field of w bits in their top w bits (it does not scale narrow fields to
// the full range), so the field is exact there; ours must be that field
// scaled to 0..255, rounded. Alpha is compared where Masks[3] is set.
void ExpectFieldsAsImageMagick(TBLBitmap& Ours, TBLMask* Alpha, const RawPam& Theirs, const uint32_t* Masks,
                               const std::string& What) {
  ASSERT_EQ(Theirs.MaxVal, 65535u) << What;
  ASSERT_EQ(Ours.Width(), Theirs.Width) << What;
  ASSERT_EQ(Ours.Height(), Theirs.Height) << What;
  if (Masks[3] != 0) {
    ASSERT_NE(Alpha, nullptr) << What;
  }
  int differ = 0;
  for (int32_t y = 0; y < Theirs.Height; ++y)
    for (int32_t x = 0; x < Theirs.Width; ++x) {
      const TRGB c = Ours.GetPixels(x, y);
      const int ours[4] = {c.r, c.g, c.b, Masks[3] != 0 ? Alpha->GetPixel(x, y) : 255};
      for (int ch = 0; ch < 4; ++ch) {
        if (ch == 3 && Masks[3] == 0) continue;
        const int w = std::popcount(Masks[ch]);
        ASSERT_LE(w, 16) << What;
        const uint32_t max = (1u << w) - 1;
        const uint32_t field = w == 0 ? 0 : Theirs.At(x, y, ch) >> (16 - w);
        const int expected = w == 0 ? 0 : static_cast<int>((field * 255 * 2 + max) / (2 * max));
        if (ours[ch] != expected && differ++ < 3)
          ADD_FAILURE() << What << " at " << x << "," << y << " channel " << ch << ": ours " << ours[ch]
                        << ", field " << field << " of " << w << " bits";
      }
    }
  EXPECT_EQ(differ, 0) << What;
}

Bytes PatternPpm(int32_t W, int32_t H) {
  std::string head = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  Bytes b(head.begin(), head.end());
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const TRGB c = Pattern(x, y);
      b.insert(b.end(), {c.r, c.g, c.b});
    }
  return b;
}

Bytes PatternPamWithAlpha(int32_t W, int32_t H) {
  std::string head = "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " + std::to_string(H) +
                     "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  Bytes b(head.begin(), head.end());
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const TRGB c = Pattern(x, y);
      b.insert(b.end(), {c.r, c.g, c.b, static_cast<uint8_t>((x * 29 + y * 7) % 256)});
    }
  return b;
}

TEST_F(Bmp, FilesFromImageMagickReadAsNetpbmReadsThem) {
  ASSERT_TRUE(HaveTools()) << "ImageMagick (/usr/bin/convert) and netpbm are needed";
  TempFolder dir;
  const int32_t W = 37, H = 11;
  dir.Write("src.ppm", PatternPpm(W, H));
  dir.Write("srca.pam", PatternPamWithAlpha(W, H));
  const Oracle netpbm = kNetpbm;
  const Oracle pillow = kPillow;
  struct Case {
    const char* options;
    uint32_t headerSize;
    uint16_t bits;
    uint32_t compression;
    Oracle oracle;
  } cases[] = {
      {"src.ppm -define bmp:format=bmp2", 12, 24, 0, netpbm},
      {"src.ppm -define bmp:format=bmp3", 40, 24, 0, netpbm},
      {"src.ppm -define bmp:format=bmp4", 124, 24, 0, netpbm},
      {"src.ppm", 124, 24, 0, netpbm},
      {"src.ppm -type palette -compress RLE -define bmp:format=bmp3", 40, 8, 1, pillow},
      {"src.ppm -type palette -compress RLE", 124, 8, 1, pillow},
      {"src.ppm -type palette -compress none", 124, 8, 0, netpbm},
      {"src.ppm -colors 9 -type palette -compress none", 124, 4, 0, netpbm},
      {"src.ppm -colors 9 -type palette -compress none -define bmp:format=bmp2", 12, 4, 0, netpbm},
      {"src.ppm -type bilevel", 108, 1, 0, netpbm},
      {"src.ppm -type bilevel -define bmp:format=bmp3", 40, 1, 0, netpbm},
      {"src.ppm -define bmp:subtype=RGB565", 124, 16, 3, netpbm},
      {"src.ppm -define bmp:subtype=RGB555", 124, 16, 3, netpbm},
      {"srca.pam -define bmp:subtype=ARGB4444", 124, 16, 3, netpbm},
      {"srca.pam -define bmp:subtype=ARGB1555", 124, 16, 3, netpbm},
      {"srca.pam -define bmp:subtype=ARGB8888", 124, 32, 3, netpbm},
  };
  // Every file made (one convert a processor: each palette is slow work for
  // ImageMagick), then read by the oracles, each program once.
  auto nameOf = [&](const Case& c) { return "im" + std::to_string(&c - cases) + ".bmp"; };
  testsupport::MagickBatch make;
  Oracles oracles;
  for (const Case& c : cases) {
    const std::string name = nameOf(c);
    make.Add(c.options, name);
    oracles.Add(c.oracle, name, name + ".pnm");
    if (c.compression == 3) oracles.Add(kImageMagickSamples, name, name + ".pam");
  }
  std::string log;
  ASSERT_TRUE(make.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(oracles.Run(dir, &log)) << log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string name = nameOf(c);
    const Bytes file = dir.Read(name);
    ASSERT_EQ(Get32(file, 14), c.headerSize) << "the tool wrote another header than this case means to cover";
    ASSERT_EQ(Get16(file, c.headerSize == 12 ? 24 : 28), c.bits);
    if (c.headerSize != 12) {
      ASSERT_EQ(Get32(file, 30), c.compression);
    }
    Rgb theirs;
    ASSERT_TRUE(ParsePnm(dir.Read(name + ".pnm"), theirs));
    const Loaded ours = Read(file);
    ASSERT_FALSE(ours.Aborting);
    ExpectSame(*ours.Bitmap, theirs, c.options, c.bits == 16 ? 1 : 0);
    if (c.compression == 3) {
      // The fields themselves, alpha included, as ImageMagick reads them.
      uint32_t masks[4];
      for (int i = 0; i < 4; ++i) masks[i] = Get32(file, 54 + 4 * i);
      RawPam samples;
      ASSERT_TRUE(ParsePam(dir.Read(name + ".pam"), samples));
      ExpectFieldsAsImageMagick(*ours.Bitmap, ours.Mask.get(), samples, masks, c.options);
    }
    if (c.bits == 32) {
      ASSERT_NE(ours.Mask, nullptr);
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) ASSERT_EQ(ours.Mask->GetPixel(x, y), (x * 29 + y * 7) % 256);
    }
  }
}

// A bit-field file of W x H pseudo-random pixels: masks in the header (52
// bytes: three, 56 and more: four) and the rest after it, as many as the
// compression asks for (6: four).
Bytes FieldsFile(int32_t HeaderSize, uint16_t Bits, uint32_t Compression, std::vector<uint32_t> Masks, int32_t W,
                 int32_t H) {
  BmpFile f;
  f.HeaderSize = HeaderSize;
  f.Width = W;
  f.Height = H;
  f.BitCount = Bits;
  f.Compression = Compression;
  Masks.resize(Compression == 6 || HeaderSize >= 56 ? 4 : 3, 0);
  const size_t inHeader = HeaderSize == 52 ? 3 : HeaderSize >= 56 ? 4 : 0;
  f.Masks.assign(Masks.begin(), Masks.begin() + static_cast<ptrdiff_t>(std::min(inHeader, Masks.size())));
  f.TrailingMasks.assign(Masks.begin() + static_cast<ptrdiff_t>(f.Masks.size()), Masks.end());
  std::mt19937 rng(static_cast<uint32_t>(W * 131 + H * 7 + Bits));
  const int32_t rowLen = (W * Bits + 31) / 32 * 4;
  for (int32_t k = 0; k < H; ++k) {
    Bytes row;
    for (int32_t x = 0; x < W; ++x) {
      const uint32_t v = rng();
      for (int i = 0; i < Bits / 8; ++i) row.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    row.resize(static_cast<size_t>(rowLen), 0);
    f.Pixels.insert(f.Pixels.end(), row.begin(), row.end());
  }
  return f.Build();
}

// Hand-made files of the layouts ImageMagick does not write, each compared
// with another program: on the same file where it reads it, else on the
// same pixels and masks in a layout it knows.
TEST_F(Bmp, OddFilesReadAsOtherProgramsReadThem) {
  ASSERT_TRUE(HaveTools()) << "ImageMagick (/usr/bin/convert) and netpbm are needed";
  TempFolder dir;
  const int32_t W = 23, H = 7;
  struct Case {
    const char* what;
    Bytes ours;
    Bytes reference;
    std::vector<uint32_t> masks;  // bit fields: compared with ImageMagick's samples
    Oracle oracle;                // colours, exactly
  };
  const std::vector<uint32_t> m565 = {0xF800, 0x07E0, 0x001F}, mBgr565 = {0x001F, 0x07E0, 0xF800},
                              m444 = {0x0F00, 0x00F0, 0x000F}, m4444 = {0x0F00, 0x00F0, 0x000F, 0xF000},
                              m1555 = {0x7C00, 0x03E0, 0x001F, 0x8000},
                              m8888 = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                              mRgba = {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
                              m1010102 = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
  const std::vector<Case> cases = {
      {"2 bits", IndexedFile(2, W, H).Build(), {}, {}, kNetpbm},
      {"2 bits, core header", IndexedFile(2, W, H, 12).Build(), {}, {}, kNetpbm},
      {"5-6-5 blue on top", FieldsFile(124, 16, 3, mBgr565, W, H), {}, mBgr565, kNetpbm},
      {"4-4-4 below a gap", FieldsFile(124, 16, 3, m444, W, H), {}, m444, kNetpbm},
      {"5-6-5 in a 52-byte header", FieldsFile(52, 16, 3, m565, W, H), FieldsFile(108, 16, 3, m565, W, H), m565,
       kNetpbm},
      {"4-4-4-4 in a 56-byte header", FieldsFile(56, 16, 3, m4444, W, H), FieldsFile(124, 16, 3, m4444, W, H), m4444,
       kNetpbm},
      {"alpha bit fields 1-5-5-5", FieldsFile(40, 16, 6, m1555, W, H), FieldsFile(124, 16, 3, m1555, W, H), m1555,
       kNetpbm},
      {"alpha bit fields 8-8-8-8", FieldsFile(40, 32, 6, m8888, W, H), FieldsFile(124, 32, 3, m8888, W, H), m8888,
       kNetpbm},
      // netpbm swaps red and blue here; Pillow reads this layout.
      {"RGBA byte order", FieldsFile(108, 32, 3, mRgba, W, H), {}, mRgba, kPillow},
      {"10-10-10-2", FieldsFile(124, 32, 3, m1010102, W, H), {}, m1010102, Oracle::None},
      {"24-bit bit fields", FieldsFile(40, 24, 3, {0xFF0000, 0xFF00, 0xFF}, W, H), {}, {}, kPillow},
  };
  // A PNG with alpha made by ImageMagick, for a bitmap to hold below.
  std::string log;
  ASSERT_TRUE(dir.Run("/usr/bin/convert -size 19x6 plasma:fractal -seed 3 -alpha set -channel A -fx "
                      "'(i+j)/24' +channel png32:emb.png",
                      &log))
      << log;
  // Every file written, then read by the oracles, each program once.
  Oracles oracles;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "odd" + std::to_string(i);
    dir.Write(name + ".bmp", c.ours);
    dir.Write(name + ".ref.bmp", c.reference.empty() ? c.ours : c.reference);
    oracles.Add(c.oracle, name + ".ref.bmp", name + ".pnm");
    if (!c.masks.empty()) oracles.Add(kImageMagickSamples, name + ".ref.bmp", name + ".pam");
  }
  oracles.Add(kPillow, "emb.png", "emb.ppm");
  oracles.Add(kPillowAlpha, "emb.png", "emb.pgm");
  ASSERT_TRUE(oracles.Run(dir, &log)) << log;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "odd" + std::to_string(i);
    const Loaded ours = Read(c.ours);
    ASSERT_FALSE(ours.Aborting);
    if (c.oracle != Oracle::None) {
      Rgb theirs;
      ASSERT_TRUE(ParsePnm(dir.Read(name + ".pnm"), theirs));
      ExpectSame(*ours.Bitmap, theirs, c.what, c.masks.empty() ? 0 : 1);
    }
    if (!c.masks.empty()) {
      uint32_t masks[4] = {};
      std::copy(c.masks.begin(), c.masks.end(), masks);
      RawPam samples;
      ASSERT_TRUE(ParsePam(dir.Read(name + ".pam"), samples));
      ExpectFieldsAsImageMagick(*ours.Bitmap, ours.Mask.get(), samples, masks, c.what);
    }
  }

  // The PNG inside a bitmap, against Pillow's reading of the PNG itself.
  const Bytes png = dir.Read("emb.png");
  for (int32_t headerSize : {40, 124}) {
    SCOPED_TRACE(headerSize);
    const Loaded ours = Read(EmbeddedPngFile(png, 19, 6, headerSize).Build());
    ASSERT_FALSE(ours.Aborting);
    Rgb colours, alpha;
    ASSERT_TRUE(ParsePnm(dir.Read("emb.ppm"), colours));
    ASSERT_TRUE(ParsePnm(dir.Read("emb.pgm"), alpha));
    ExpectSame(*ours.Bitmap, colours, "embedded PNG");
    ASSERT_NE(ours.Mask, nullptr);
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 19; ++x) ASSERT_EQ(ours.Mask->GetPixel(x, y), alpha.At(x, y).r) << x << "," << y;
  }
}

TEST_F(Bmp, OurFilesReadBackInImageMagickAndNetpbm) {
  ASSERT_TRUE(HaveTools()) << "ImageMagick (/usr/bin/convert) and netpbm are needed";
  TempFolder dir;
  const int32_t W = 29, H = 9;
  auto color = PatternBitmap(W, H);
  // Few colours, so that 4 and 8-bit files hold the image exactly.
  auto few = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  const TRGB eight[8] = {kBlack, kWhite, kRed, kBlue, {0, 200, 0}, {50, 60, 70}, {9, 99, 199}, {255, 255, 0}};
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) few->SetPixels_bl24RGB(x, y, eight[(x / 3 + y) % 8]);
  auto bw = std::make_unique<TBLBitmap>(W, H, bl1g, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) bw->SetPixels_bl1g(x, y, (x + y) % 3 == 0);
  struct Case {
    const char* what;
    TBLBitmap* bitmap;
    int32_t bps, spp;
    TIOBMPVersion version;
    TIOBMPCompression compression;
  } cases[] = {
      {"1 bit core", bw.get(), 1, 1, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED},
      {"1 bit 40", bw.get(), 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"4 bit 40", few.get(), 4, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"4 bit core", few.get(), 4, 1, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED},
      {"4 bit RLE", few.get(), 4, 1, ioBMP_BM3, ioBMP_RLE},
      {"8 bit 64", few.get(), 8, 1, ioBMP_BMOS2V2, ioBMP_UNCOMPRESSED},
      {"8 bit RLE", few.get(), 8, 1, ioBMP_BM3, ioBMP_RLE},
      {"8 bit RLE of a photo", color.get(), 8, 1, ioBMP_BM3, ioBMP_RLE},
      {"24 bit core", color.get(), 8, 3, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED},
      {"24 bit 40", color.get(), 8, 3, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"24 bit 64", color.get(), 8, 3, ioBMP_BMOS2V2, ioBMP_UNCOMPRESSED},
      {"32 bit", color.get(), 8, 4, ioBMP_BM3, ioBMP_UNCOMPRESSED},
  };
  // Every file written, then read by the oracles, each program once.
  const auto nameOf = [&](const Case& c) { return "ours" + std::to_string(&c - cases) + ".bmp"; };
  // ImageMagick takes the palette after a 64-byte header as 3-byte
  // entries; they are 4-byte ones after every header but the 12-byte one.
  const auto magickReads = [](const Case& c) { return !(c.version == ioBMP_BMOS2V2 && c.spp == 1); };
  std::vector<Bytes> files;
  Oracles oracles;
  for (const Case& c : cases) {
    TIOParams p;
    p.SetBitsPerSample(c.bps);
    p.SetSamplesPerPixel(c.spp);
    p.SetBMP_Version(c.version);
    p.SetBMP_Compression(c.compression);
    const bool alpha = c.spp == 4;
    std::unique_ptr<TBLBitmap> withAlpha;
    TBLBitmap* source = c.bitmap;
    if (alpha) {
      withAlpha = PatternBitmap(W, H);
      withAlpha->AlphaChannel()->SetPixels_bl8(3, 3, 77);
      withAlpha->AlphaChannel()->SetFull(false);
      source = withAlpha.get();
    }
    files.push_back(Write(*source, p, alpha));
    const std::string name = nameOf(c);
    dir.Write(name, files.back());
    oracles.Add(c.version == ioBMP_BMOS2V2 ? kPillow : kNetpbm, name, name + ".pnm");
    if (magickReads(c)) oracles.Add(kImageMagick, name, name + ".ppm");
    if (alpha) oracles.Add(kImageMagickAlpha, name, name + ".pgm");
  }
  std::string log;
  ASSERT_TRUE(oracles.Run(dir, &log)) << log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool alpha = c.spp == 4;
    const Bytes& file = files[static_cast<size_t>(&c - cases)];
    const std::string name = nameOf(c);
    // Our own reader first: the pixels we meant to write.
    const Loaded back = Read(file);
    ASSERT_FALSE(back.Aborting);
    std::vector<std::string> outputs = {name + ".pnm"};
    if (magickReads(c)) outputs.push_back(name + ".ppm");
    for (const std::string& out : outputs) {
      Rgb theirs;
      ASSERT_TRUE(ParsePnm(dir.Read(out), theirs)) << out;
      ExpectSame(*back.Bitmap, theirs, out);
      for (int32_t y = 0; y < H && c.bitmap != color.get(); ++y)
        for (int32_t x = 0; x < W; ++x) ASSERT_EQ(theirs.At(x, y), c.bitmap->GetPixels(x, y)) << out;
      if (c.bitmap == color.get() && c.bps == 8 && c.spp != 1) {
        for (int32_t y = 0; y < H; ++y)
          for (int32_t x = 0; x < W; ++x) ASSERT_EQ(theirs.At(x, y), Pattern(x, y)) << out;
      }
    }
    if (alpha) {
      Rgb a;
      ASSERT_TRUE(ParsePnm(dir.Read(name + ".pgm"), a));
      EXPECT_EQ(a.At(3, 3).r, 77);
      EXPECT_EQ(a.At(0, 0).r, 255);
    }
  }
}

// ---- Damaged files ---------------------------------------------------------------

struct Sample {
  Bytes File;
  size_t Whole;  // pixel bytes that hold the whole image
};

std::vector<Sample> SampleFiles() {
  std::vector<Sample> files;
  BmpFile f24;
  f24.Width = 6;
  f24.Height = 4;
  f24.Pixels = Rows24(6, 4);
  files.push_back({f24.Build(), 3 * 20 + 18});  // the last row's padding may go
  BmpFile rle;
  rle.HeaderSize = 124;
  rle.Width = 8;
  rle.Height = -3;
  rle.BitCount = 8;
  rle.Compression = 1;
  rle.Palette.assign(256, kRed);
  rle.Pixels = {3, 1, 0, 3, 1, 2, 3, 0, 0, 2, 1, 1, 0, 0, 8, 4, 0, 1};
  files.push_back({rle.Build(), 16});  // the last row is full before the end code
  BmpFile rle4 = rle;
  rle4.BitCount = 4;
  rle4.Compression = 2;
  rle4.Palette.assign(16, kBlue);
  files.push_back({rle4.Build(), 16});
  BmpFile bf;
  bf.HeaderSize = 40;
  bf.Width = 3;
  bf.Height = 2;
  bf.BitCount = 16;
  bf.Compression = 3;
  bf.Masks = {0xF800, 0x07E0, 0x001F};
  bf.MasksAfterHeader = true;
  bf.Pixels.assign(16, 0x5A);
  files.push_back({bf.Build(), 8 + 6});
  BmpFile core;
  core.HeaderSize = 12;
  core.Width = 5;
  core.Height = 2;
  core.BitCount = 1;
  core.Palette = {kRed, kBlue};
  core.Pixels.assign(8, 0xC3);
  files.push_back({core.Build(), 4 + 1});
  return files;
}

// Every cut at a header, palette or mask boundary leaves no pixel data and
// is refused; a cut inside the pixels fails too (the rows it holds stay,
// see below), unless it takes only the padding after the last pixel.
TEST_F(Bmp, TruncatedFilesAbortAtEveryHeaderBoundary) {
  for (const auto& [file, whole] : SampleFiles()) {
    const uint32_t pixelStart = Get32(file, 10);
    const uint32_t headerSize = Get32(file, 14);
    for (size_t cut : {size_t{0}, size_t{2}, size_t{13}, size_t{14}, size_t{17}, size_t{14 + headerSize - 1},
                       size_t{14 + headerSize}, size_t{pixelStart - 1}, size_t{pixelStart}}) {
      if (cut > file.size()) continue;
      SCOPED_TRACE(std::to_string(headerSize) + " cut at " + std::to_string(cut));
      for (bool native : {false, true}) {
        ReadOptions o;
        o.Native = native;
        EXPECT_TRUE(Read(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut)), o).Aborting);
      }
    }
    for (size_t cut = pixelStart + 1; cut < file.size(); ++cut) {
      const Loaded r = Read(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut)));
      EXPECT_EQ(r.Aborting, cut < pixelStart + whole) << headerSize << " cut at " << cut;
      EXPECT_FALSE(r.Bitmap->IsEmpty());
    }
  }
}

// Random flips anywhere: the reader may fail but must stay inside its
// buffers (the sanitizer build checks) and finish.
TEST_F(Bmp, CorruptedFilesNeverCrash) {
  std::mt19937 rng(1234);
  for (const Sample& sample : SampleFiles()) {
    const Bytes& file = sample.File;
    for (int round = 0; round < 600; ++round) {
      Bytes b = file;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        const size_t at = rng() % b.size();
        b[at] = round % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(b[at] ^ (1u << (rng() % 8)));
      }
      ReadOptions o;
      o.Native = round % 2 == 0;
      const Loaded r = Read(b, o);
      if (!r.Aborting && !r.Bitmap->IsEmpty()) {
        // Whatever came out is a bitmap whose rows can be read.
        for (int32_t y = 0; y < r.Bitmap->Height(); ++y) ASSERT_NE(r.Bitmap->GetScanline(y), nullptr);
      }
    }
  }
}

// A file cut inside its pixels fails, but the rows it holds are there for a
// viewer to show and the rest is black.
TEST_F(Bmp, CutInsidePixelsKeepsTheRowsItHolds) {
  const int32_t W = 6, H = 4;
  BmpFile f24;
  f24.Width = W;
  f24.Height = H;
  f24.Pixels = Rows24(W, H);
  BmpFile f8 = IndexedFile(8, W, H);
  BmpFile rle = IndexedFile(8, W, H);
  rle.Compression = 1;
  rle.Pixels.clear();
  for (int32_t k = 0; k < H; ++k) {
    rle.Pixels.insert(rle.Pixels.end(), {0, static_cast<uint8_t>(W)});
    for (int32_t x = 0; x < W; ++x) rle.Pixels.push_back(static_cast<uint8_t>((x + 2 * (H - 1 - k)) % 256));
    rle.Pixels.insert(rle.Pixels.end(), {0, 0});
  }
  struct Case {
    const char* what;
    BmpFile* file;
    size_t twoRows;  // pixel bytes of the two bottom rows
    TRGB (*expected)(int32_t, int32_t);
  } cases[] = {
      {"24 bits", &f24, 2 * 20, Pattern},
      {"8 bits", &f8, 2 * 8, [](int32_t x, int32_t y) { return IndexedColour(8, x, y); }},
      {"RLE8", &rle, 2 * (W + 4), [](int32_t x, int32_t y) { return IndexedColour(8, x, y); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes whole = c.file->Build();
    const size_t pixelStart = Get32(whole, 10);
    const Loaded r = Read(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(pixelStart + c.twoRows + 1)));
    EXPECT_TRUE(r.Aborting);
    ASSERT_EQ(r.Bitmap->Width(), W);
    ASSERT_EQ(r.Bitmap->Height(), H);
    for (int32_t x = 0; x < W; ++x) {
      EXPECT_EQ(r.Bitmap->GetPixels(x, 3), c.expected(x, 3));
      EXPECT_EQ(r.Bitmap->GetPixels(x, 2), c.expected(x, 2));
      EXPECT_EQ(r.Bitmap->GetPixels(x, 0), kBlack);
    }
  }
  // A 54-byte header and a single pixel byte is not a 9 x 5 image.
  BmpFile tiny;
  tiny.Width = 9;
  tiny.Height = 5;
  tiny.Pixels = {0x80};
  const Loaded r = Read(tiny.Build());
  EXPECT_TRUE(r.Aborting);
  EXPECT_EQ(r.Bitmap->GetPixels(0, 4), (TRGB{0x80, 0, 0}));
  EXPECT_EQ(r.Bitmap->GetPixels(1, 4), kBlack);
  EXPECT_EQ(r.Bitmap->GetPixels(8, 0), kBlack);
}

// Every fixture of these tests, good, odd, damaged and cut.
struct Fixture {
  std::string name;
  Bytes file;
  bool supported;  // False: must fail
};

std::vector<Fixture> AllFixtures() {
  std::vector<Fixture> all;
  for (const Sample& sample : SampleFiles()) {
    const std::string name = "sample " + std::to_string(all.size());
    all.push_back({name, sample.File, true});
    const size_t pixelStart = Get32(sample.File, 10);
    for (size_t cut : {pixelStart + 1, pixelStart + sample.Whole / 2, pixelStart + sample.Whole - 1})
      all.push_back({name + " cut at " + std::to_string(cut),
                     Bytes(sample.File.begin(), sample.File.begin() + static_cast<ptrdiff_t>(cut)), true});
  }
  for (uint16_t bits : {1, 2, 4, 8}) {
    for (int32_t headerSize : {12, 40, 124})
      all.push_back({"indexed " + std::to_string(bits) + " header " + std::to_string(headerSize),
                     IndexedFile(bits, 13, 5, headerSize).Build(), true});
  }
  BmpFile bw = IndexedFile(1, 13, 5);
  bw.Palette = {kWhite, kBlack};
  all.push_back({"white, black", bw.Build(), true});
  for (const AlphaFieldCase& c : AlphaFieldCases())
    for (int32_t headerSize : kAlphaMaskPlaces)
      all.push_back({std::string(c.what) + " header " + std::to_string(headerSize),
                     AlphaFieldFile(c, headerSize).Build(), true});
  for (uint32_t masks : {0u, 1u, 2u}) {
    BmpFile f;
    f.Width = 5;
    f.Height = 3;
    f.BitCount = masks == 2 ? 32 : 16;
    f.Compression = masks == 0 ? 0 : 3;
    if (masks == 1) f.Masks = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};  // grey
    if (masks == 2) f.Masks = {0x3FF00000, 0x000FFC00, 0x000003FF};
    f.MasksAfterHeader = true;
    f.Pixels.assign(static_cast<size_t>(f.BitCount) / 8 * 8 * 3, 0x9C);
    all.push_back({"fields " + std::to_string(masks), f.Build(), true});
  }
  BmpFile fields24;
  fields24.Width = 3;
  fields24.Height = 2;
  fields24.Compression = 3;
  fields24.Masks = {0xFF0000, 0xFF00, 0xFF};
  fields24.MasksAfterHeader = true;
  fields24.Pixels = Rows24(3, 2);
  all.push_back({"24-bit fields", fields24.Build(), true});
  all.push_back({"embedded PNG", EmbeddedPngFile(OwnPng(5, 3), 5, 3, 40).Build(), true});
  BmpFile rle;
  rle.Width = 9;
  rle.Height = 4;
  rle.BitCount = 8;
  rle.Compression = 1;
  rle.Palette.assign(256, kBlue);
  rle.Pixels = {2, 1, 0, 2, 3, 1, 2, 5, 0, 0, 0, 1};  // a run, a delta, then the end
  all.push_back({"RLE with a delta and an early end", rle.Build(), true});
  rle.BitCount = 4;
  rle.Compression = 2;
  rle.Palette.assign(3, kBlue);
  rle.ClrUsed = 3;
  all.push_back({"RLE4 with a short palette", rle.Build(), true});
  BmpFile longPalette = IndexedFile(4, 6, 3);
  longPalette.Palette.resize(20, kRed);
  longPalette.ClrUsed = 20;
  all.push_back({"long palette", longPalette.Build(), true});
  for (auto [bits, compression] : {std::pair<uint16_t, uint32_t>{64, 0}, {0, 4}, {24, 4}, {1, 3}, {8, 3}, {24, 9}}) {
    BmpFile f;
    f.HeaderSize = 64;
    f.Width = 3;
    f.Height = 2;
    f.BitCount = bits;
    f.Compression = compression;
    if (bits == 1 || bits == 8) f.Palette.assign(static_cast<size_t>(1) << bits, kRed);
    f.Pixels.assign(64, 0x33);
    all.push_back({"unsupported " + std::to_string(bits) + "/" + std::to_string(compression), f.Build(), false});
  }
  return all;
}

// The rows of a bitmap as far as its pixels reach.
std::vector<Bytes> PixelRows(TBLBitmap& Bitmap) {
  std::vector<Bytes> rows;
  const int64_t bits = static_cast<int64_t>(Bitmap.Width()) * Bitmap.BitCount();
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    Bytes b(row, row + (bits + 7) / 8);
    if (bits % 8 != 0) b.back() &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
    rows.push_back(b);
  }
  return rows;
}

std::vector<int32_t> MaskValues(TBLMask* Mask) {
  std::vector<int32_t> v;
  if (Mask == nullptr) return v;
  for (int32_t y = 0; y < Mask->Height(); ++y)
    for (int32_t x = 0; x < Mask->Width(); ++x) v.push_back(Mask->GetPixel(x, y));
  return v;
}

// Loads every fixture with the bitmap's new rows filled first with 0x00 and
// then with 0xFF: whatever comes back, a success or a cut file's rows, is
// the same both times, so no pixel comes from memory the reader never
// wrote. Layouts we do not decode fail.
TEST_F(Bmp, NoLoadHandsBackUnwrittenPixels) {
  struct FillReset {
    ~FillReset() { SetUnwrittenPixelFill(-1); }
  } reset;
  for (const Fixture& f : AllFixtures()) {
    for (bool native : {false, true}) {
      SCOPED_TRACE(f.name + (native ? " native" : ""));
      ReadOptions o;
      o.Native = native;
      SetUnwrittenPixelFill(0x00);
      const Loaded zero = Read(f.file, o);
      SetUnwrittenPixelFill(0xFF);
      const Loaded ones = Read(f.file, o);
      SetUnwrittenPixelFill(-1);
      EXPECT_EQ(zero.Aborting, ones.Aborting);
      if (!f.supported) {
        EXPECT_TRUE(zero.Aborting);
        continue;
      }
      ASSERT_FALSE(zero.Bitmap->IsEmpty());
      EXPECT_EQ(zero.Bitmap->PixelFormat(), ones.Bitmap->PixelFormat());
      EXPECT_EQ(PixelRows(*zero.Bitmap), PixelRows(*ones.Bitmap));
      EXPECT_EQ(MaskValues(zero.Mask.get()), MaskValues(ones.Mask.get()));
      EXPECT_EQ(zero.Bitmap->HasAlphaChannel(false), ones.Bitmap->HasAlphaChannel(false));
    }
  }
}

// Dimensions far beyond what the file could fill are refused before any
// memory is taken for them.
TEST_F(Bmp, HugeDimensionsWithoutDataAreRefused) {
  BmpFile f;
  f.Width = 100000;
  f.Height = 100000;
  f.BitCount = 8;
  f.Compression = 1;
  f.Palette.assign(256, kRed);
  f.Pixels = {0, 1};
  EXPECT_TRUE(Read(f.Build()).Aborting);
  BmpFile widest;
  widest.Width = INT32_MAX;
  widest.Height = -INT32_MAX;
  widest.BitCount = 32;
  widest.Pixels.assign(64, 1);
  EXPECT_TRUE(Read(widest.Build()).Aborting);
  // A tall, thin picture of 64 MB from a few bytes: refused before its
  // millions of rows are set up.
  BmpFile tallest;
  tallest.Width = 1;
  tallest.Height = 16776709;
  tallest.BitCount = 24;
  tallest.Pixels.assign(64, 1);
  EXPECT_TRUE(Read(tallest.Build()).Aborting);
  // One holding a quarter of its rows still shows them.
  BmpFile quarter = tallest;
  quarter.Height = 1 << 20;
  quarter.Pixels.assign(size_t{1} << 20, 7);
  const Loaded cut = Read(quarter.Build());
  EXPECT_TRUE(cut.Aborting);
  ASSERT_EQ(cut.Bitmap->Height(), 1 << 20);
  EXPECT_EQ(cut.Bitmap->GetPixels(0, (1 << 20) - 1), (TRGB{7, 7, 7}));
  EXPECT_EQ(cut.Bitmap->GetPixels(0, 0), (TRGB{0, 0, 0}));
  ReadOptions o;
  o.ParamsOnly = true;
  const Loaded params = Read(f.Build(), o);
  EXPECT_FALSE(params.Aborting);
  EXPECT_EQ(params.Params->Width(), 100000);
}

}  // namespace
