// Icon files made of separate images, one entry each at its own size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/raster/ico.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/file_formats.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/bmp_test_support.h"

namespace {

using namespace bl;
using bmptest::Bytes;
using bmptest::Get16;
using bmptest::Get32;
using bmptest::TempFolder;

const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

// Settings are created before the formats are registered and freed after them. The folder member
// is built before SetUp and destroyed after TearDown, so it outlasts both.
class IcoMulti : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    RegisterInternalFileFormats();
  }
  void TearDown() override {
    FreeFileFormatRegistry();
    FreeGlobalSettings();
  }
  TempFolder dir;
};

// One image with the parameters it is saved with.
struct Image {
  // Owned here. EntriesOf hands out only raw pointers, so an Image has to outlive the entries made
  // from it.
  std::unique_ptr<TBLBitmap> Bitmap;
  std::unique_ptr<TIOParams> Params = std::make_unique<TIOParams>();
};

// Distinct colours from x and y (more than 256 of them in a large image).
TRGB Colour(int32_t x, int32_t y) {
  // The casts wrap modulo 256. Because 11 and 7 are odd, the first two components alone tell apart
  // any two pixels of an image up to 256 x 256. Pixel (3, 4) gives {33, 28, 29}.
  return TRGB{static_cast<uint8_t>(x * 11), static_cast<uint8_t>(y * 7), static_cast<uint8_t>(x * 3 + y * 5)};
}

// Draws in 24-bit colour first and converts at the end, so Pixel can return plain colours whatever
// format is asked for. A caller that needs the exact converted colours has to read them back from
// the bitmap.
std::unique_ptr<TBLBitmap> Picture(int32_t W, int32_t H, TBLPixelFormat Format,
                                   const std::function<TRGB(int32_t, int32_t)>& Pixel = Colour) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels(x, y, Pixel(x, y));
  if (Format != bl24RGB) b->SetPixelFormat(Format);
  return b;
}

// A bl8p picture whose index is (x + 2y) mod Used over a palette of
// distinct colours.
std::unique_ptr<TBLBitmap> Indexed(int32_t W, int32_t H, int32_t Used) {
  // Used is a divisor and the result is cast to a byte, so it has to lie between 1 and 256.
  // Palette entry i starts with the component i, which keeps all 256 entries distinct; entry 200
  // is {200, 55, 232}, as 1000 wraps to 232.
  auto b = std::make_unique<TBLBitmap>(W, H, bl8p, 0, 255);
  for (int32_t i = 0; i < 256; ++i)
    b->SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 5)});
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) b->SetPixels_bl8(x, y, static_cast<uint8_t>((x + 2 * y) % Used));
  return b;
}

// Saves the entries to memory and returns the icon's bytes alone. A Prefix puts that many junk
// bytes ahead of the icon, which shows whether offsets count from the icon's start or from the
// stream's. Aborting, if given, receives the writer's final flag.
Bytes Write(const std::vector<TBLIconEntry>& Entries, bool* Aborting = nullptr, int64_t Prefix = 0,
            const TBLProgressEvent& OnProgress = {}) {
  vcl::TMemoryStream stream;
  const Bytes junk(static_cast<size_t>(Prefix), 0x5A);
  if (Prefix > 0) stream.WriteBuffer(junk.data(), Prefix);
  // The progress record is tied to this local flag, which is how the writer reports failure and
  // how a callback can stop it. It is copied to the caller once writing is over.
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  progress.OnProgress = OnProgress;
  WriteMultiICOStream(stream, Entries, progress);
  if (Aborting != nullptr) *Aborting = aborting;
  // The writer has to leave the stream at its end, even after a failure, so that data written next
  // would follow the icon.
  EXPECT_EQ(stream.Position(), stream.Size());
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  // The min keeps the start from passing the end if the stream holds fewer bytes than the prefix.
  return Bytes(p + std::min<int64_t>(Prefix, stream.Size()), p + stream.Size());
}

// Keeps the order of Images, so image i becomes directory entry i. The tests rely on this when
// they compare by index.
std::vector<TBLIconEntry> EntriesOf(std::vector<Image>& Images) {
  std::vector<TBLIconEntry> e;
  for (Image& i : Images) e.push_back({i.Bitmap.get(), i.Params.get()});
  return e;
}

struct Loaded {
  bool Aborting = false;
  std::unique_ptr<TBLBitmap> Bitmap = std::make_unique<TBLBitmap>();
  std::unique_ptr<TIOParams> Params = std::make_unique<TIOParams>();
  std::unique_ptr<TBLMask> Mask;
  // No mask means that the whole picture is opaque, hence 255. Tests can then ask for alpha
  // without checking whether the reader made a mask.
  uint8_t Alpha(int32_t x, int32_t y) const { return Mask ? static_cast<uint8_t>(Mask->GetPixel(x, y)) : 255; }
};

// Decodes one entry, counted from 0. With Native set the reader keeps palette images as bl8p, so a
// test can look at indices and palette instead of only at colours.
Loaded Read(const Bytes& File, int32_t Index, bool Native = false) {
  Loaded r;
  r.Params->SetNativePixelFormat(Native);
  r.Params->SetImageIndex(Index);
  // The stream works on this local copy, which must stay alive until ReadICOStream returns.
  Bytes data = File;
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  TProgressRec progress;
  InitSilentProgressRec(r.Aborting, true, progress);
  // The reader hands the mask back through this pointer, and the result takes ownership of it
  // below. If it stays null, Alpha reports 255.
  TBLMask* mask = nullptr;
  ReadICOStream(stream, r.Bitmap.get(), *r.Params, 0, false, mask, progress, false);
  r.Mask.reset(mask);
  return r;
}

// The directory entry i: width byte, height byte, colour count, planes,
// bit count, size, offset.
struct DirEntry {
  // A width or height byte of 0 stands for 256, which does not fit in a byte.
  uint8_t w, h, colours;
  uint16_t planes, bits;
  uint32_t size, offset;
};
DirEntry Entry(const Bytes& f, size_t i) {
  // The directory starts with a 6-byte header and each entry takes 16 bytes, so entry 2 starts at
  // byte 38. The byte at e + 3 is skipped.
  const size_t e = 6 + 16 * i;
  return {f[e], f[e + 1], f[e + 2], Get16(f, e + 4), Get16(f, e + 6), Get32(f, e + 8), Get32(f, e + 12)};
}
// The bit count the entry's own header gives.
uint16_t HeaderBits(const Bytes& f, size_t i) { return Get16(f, Entry(f, i).offset + 14); }

// Saves eight images of different formats in one icon, then checks the directory, the round trip
// through our reader, and what icotool and ImageMagick make of the file. Both tools are called by
// their paths under /usr/bin and must be installed there.
TEST_F(IcoMulti, EachImageIsAnEntryAtItsOwnSizeAndDepth) {
  std::vector<Image> images(8);
  // Colour at the default 24 bits, with its own resolution.
  images[0].Bitmap = Picture(21, 9, bl24RGB);
  images[0].Params->SetDpi(150);
  // Colour with partial alpha: 32 bits whatever the parameters say.
  images[1].Bitmap = Picture(16, 16, bl24RGB);
  // Row 3 runs from alpha 0 to 240 in steps of 16, so it holds partial values that a one-bit mask
  // could not store.
  for (int32_t x = 0; x < 16; ++x) images[1].Bitmap->SetAlpha(x, 3, static_cast<uint8_t>(x * 16));
  images[1].Params->SetBitsPerSample(8);
  images[1].Params->SetSamplesPerPixel(1);
  // Palette images at 8 and 4 bits.
  images[2].Bitmap = Indexed(13, 7, 200);
  images[2].Params->SetBitsPerSample(8);
  images[2].Params->SetSamplesPerPixel(1);
  images[3].Bitmap = Indexed(5, 3, 16);
  images[3].Params->SetBitsPerSample(4);
  images[3].Params->SetSamplesPerPixel(1);
  // Bits stay bits, whatever the parameters say.
  images[4].Bitmap = Picture(10, 6, bl1g, [](int32_t x, int32_t y) { return (x + y) % 3 ? kWhite : kBlack; });
  // Gray is colour, not bits.
  images[5].Bitmap = Picture(7, 5, bl8g, [](int32_t x, int32_t y) {
    // The largest value is 30 * 6 + 4 = 184, so no gray wraps.
    const auto v = static_cast<uint8_t>(30 * x + y);
    return TRGB{v, v, v};
  });
  // A side of 256 is stored as 0; a larger picture is scaled into 256 x 256,
  // its proportions kept: 300 x 20 becomes 256 x 17.
  images[6].Bitmap = Picture(256, 256, bl24RGB);
  images[7].Bitmap = Picture(300, 20, bl24RGB);

  std::vector<TBLIconEntry> entries = EntriesOf(images);
  // Starts as true, so the check below passes only if Write has stored its own result.
  bool aborting = true;
  const Bytes f = Write(entries, &aborting, 5);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(Get16(f, 0), 0);
  EXPECT_EQ(Get16(f, 2), 1);
  ASSERT_EQ(Get16(f, 4), 8);

  // Width and height are the stored bytes, so 256 appears as 0. The last height comes from 20 *
  // 256 / 300 = 17.07, which gives 17.
  struct Want {
    uint8_t w, h;
    uint16_t bits;
  } want[] = {{21, 9, 24}, {16, 16, 32}, {13, 7, 8}, {5, 3, 4}, {10, 6, 1}, {7, 5, 24}, {0, 0, 24}, {0, 17, 24}};
  // Entries follow the directory back to back, offsets counting from the
  // start of the icon.
  uint32_t next = 6 + 16 * 8;
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const DirEntry e = Entry(f, i);
    EXPECT_EQ(e.w, want[i].w);
    EXPECT_EQ(e.h, want[i].h);
    const bool paletted = want[i].bits <= 8;
    // The colour count is 2 for 1 bit and 16 for 4 bits. At 8 bits it would be 256, which a byte
    // cannot hold, so 255 is stored.
    EXPECT_EQ(e.colours, paletted ? std::min(1 << want[i].bits, 255) : 0);
    // For palette images planes and bit count are both 0 in the directory, and the real depth is
    // found only in the entry's own header.
    EXPECT_EQ(e.planes, paletted ? 0 : 1);
    EXPECT_EQ(e.bits, paletted ? 0 : want[i].bits);
    EXPECT_EQ(HeaderBits(f, i), want[i].bits);
    EXPECT_EQ(e.offset, next);
    next += e.size;
  }
  // The last entry ends exactly at the end of the file, with nothing after it.
  EXPECT_EQ(next, f.size());
  // 24-bit headers record their colour rows: 9 rows of 64 bytes.
  EXPECT_EQ(Get32(f, Entry(f, 0).offset + 20), 9u * 64);

  // Our reader gives every image back.
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    TBLBitmap& src = *images[i].Bitmap;
    const Loaded L = Read(f, static_cast<int32_t>(i));
    ASSERT_FALSE(L.Aborting);
    // This image was scaled down, so its pixels have no counterpart in the source and only the
    // size is compared.
    if (i == 7) {
      EXPECT_EQ(L.Bitmap->Width(), 256);
      EXPECT_EQ(L.Bitmap->Height(), 17);
      continue;
    }
    ASSERT_EQ(L.Bitmap->Width(), src.Width());
    ASSERT_EQ(L.Bitmap->Height(), src.Height());
    for (int32_t y = 0; y < src.Height(); ++y)
      for (int32_t x = 0; x < src.Width(); ++x) {
        ASSERT_EQ(L.Bitmap->GetPixels(x, y), src.GetPixels(x, y)) << x << "," << y;
        // A source without an alpha channel must come back fully opaque.
        ASSERT_EQ(L.Alpha(x, y), src.HasAlphaChannel(false) ? src.GetAlpha(x, y) : 255) << x << "," << y;
      }
  }
  EXPECT_EQ(Read(f, 0).Params->DpiX(), 150);
  // The images and their formats stay as they were.
  EXPECT_EQ(images[5].Bitmap->PixelFormat(), bl8g);
  EXPECT_EQ(images[4].Bitmap->PixelFormat(), bl1g);
  EXPECT_EQ(images[2].Bitmap->PixelFormat(), bl8p);

  // Other programs list and decode the same entries.
  dir.Write("m.ico", f);
  std::string log;
  ASSERT_TRUE(dir.Run("/usr/bin/icotool -l m.ico", &log)) << log;
  const char* listed[] = {"--width=21 --height=9 --bit-depth=24",   "--width=16 --height=16 --bit-depth=32",
                          "--width=13 --height=7 --bit-depth=8 --palette-size=256",
                          "--width=5 --height=3 --bit-depth=4 --palette-size=16",
                          "--width=10 --height=6 --bit-depth=1 --palette-size=2",
                          "--width=7 --height=5 --bit-depth=24",    "--width=256 --height=256 --bit-depth=24",
                          "--width=256 --height=17 --bit-depth=24"};
  for (const char* l : listed) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
  // ImageMagick takes a DIB entry's size from the directory alone.
  ASSERT_TRUE(dir.Run("/usr/bin/identify -format '%wx%h\\n' m.ico", &log)) << log;
  EXPECT_EQ(log, "21x9\n16x16\n13x7\n5x3\n10x6\n7x5\n256x256\n256x17\n");
  // Pixels of icotool's extraction of the gray, 32-bit and 8-bit entries.
  for (const int32_t i : {1, 2, 5}) {
    SCOPED_TRACE(i);
    TBLBitmap& src = *images[static_cast<size_t>(i)].Bitmap;
    const std::string n = std::to_string(i);
    // icotool counts images from 1, hence i + 1. convert then turns the PNG into bare pixels of
    // four bytes each, with no header, so they can be compared directly.
    ASSERT_TRUE(dir.Run("/usr/bin/icotool -x -i " + std::to_string(i + 1) + " -o e" + n + ".png m.ico && " +
                            "/usr/bin/convert e" + n + ".png -depth 8 rgba:e" + n + ".rgba",
                        &log))
        << log;
    const Bytes px = dir.Read("e" + n + ".rgba");
    ASSERT_EQ(px.size(), 4u * src.Width() * src.Height());
    for (int32_t y = 0; y < src.Height(); ++y)
      for (int32_t x = 0; x < src.Width(); ++x) {
        const size_t at = 4 * (static_cast<size_t>(y) * src.Width() + x);
        const uint8_t a = src.HasAlphaChannel(false) ? src.GetAlpha(x, y) : 255;
        ASSERT_EQ(px[at + 3], a) << x << "," << y;
        if (a == 255) {
          // The raw file stores red, green, blue, while TRGB lists blue first, so the bytes are
          // taken in reverse. Colours are compared only where the pixel is fully opaque.
          ASSERT_EQ((TRGB{px[at + 2], px[at + 1], px[at]}), src.GetPixels(x, y)) << x << "," << y;
        }
      }
  }
}

// Each case saves one 6 x 4 picture and checks the depth in its header. A bl1g picture stays at 1
// bit; otherwise partial alpha forces 32 bits, and only without it do the parameters decide.
TEST_F(IcoMulti, DepthFollowsTheFormatThenThePartialAlphaThenTheParameters) {
  const auto gray = [](int32_t x, int32_t y) {
    const auto v = static_cast<uint8_t>(40 * x + 9 * y);
    return TRGB{v, v, v};
  };
  // Just three colours, so the picture fits a 4-bit or 8-bit palette without loss and can be
  // compared exactly after reading.
  const auto few = [](int32_t x, int32_t y) {
    return (x + y) % 3 == 0 ? TRGB{10, 20, 30} : (x + y) % 3 == 1 ? TRGB{200, 0, 0} : TRGB{0, 99, 255};
  };
  struct Case {
    const char* what;
    TBLPixelFormat format;
    std::function<TRGB(int32_t, int32_t)> pixel;
    int32_t bitsPerSample, samples;  // 0: the defaults
    // Alpha 1 already counts as partial and forces 32 bits. Alpha 0 does not, because a mask can
    // express it.
    int32_t alpha;                   // -1 none, else the alpha of pixel (1, 1)
    uint16_t bits;
  } cases[] = {
      {"bits", bl1g, [](int32_t x, int32_t) { return x % 2 ? kWhite : kBlack; }, 8, 3, -1, 1},
      {"gray is colour", bl8g, gray, 0, 0, -1, 24},
      {"gray asked for 8 bits", bl8g, gray, 8, 1, -1, 8},
      {"gray with partial alpha", bl8g, gray, 8, 1, 128, 32},
      {"16-bit gray", bl16g, gray, 0, 0, -1, 24},
      {"48-bit colour", bl48RGB, few, 0, 0, -1, 24},
      {"alpha in the pixels", bl32RGB, few, 0, 0, 77, 32},
      {"colour at 1 bit", bl24RGB, [](int32_t x, int32_t) { return x % 2 ? kWhite : kBlack; }, 1, 1, -1, 1},
      {"colour at 4 bits", bl24RGB, few, 4, 1, -1, 4},
      {"colour at 8 bits", bl24RGB, few, 8, 1, -1, 8},
      {"colour at 32 bits", bl24RGB, few, 8, 4, -1, 32},
      {"partial alpha wins", bl24RGB, few, 4, 1, 1, 32},
      {"alpha 0 only keeps the depth", bl24RGB, few, 8, 1, 0, 8},
      {"palette at 24 bits", bl8p, few, 8, 3, -1, 24},
      {"odd parameters give 8 bits", bl24RGB, few, 16, 1, -1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im;
    im.Bitmap = Picture(6, 4, bl24RGB, c.pixel);
    // Alpha is set while the picture is still 24-bit colour, so the gray case also depends on the
    // conversion below keeping it.
    if (c.alpha >= 0) im.Bitmap->SetAlpha(1, 1, static_cast<uint8_t>(c.alpha));
    // Moving the alpha into the pixels is what turns the picture into bl32RGB, as the assertion
    // below confirms.
    if (c.format == bl32RGB)
      im.Bitmap->SetAlphaLocation(iaRGBA);
    else if (c.format != bl24RGB)
      im.Bitmap->SetPixelFormat(c.format);
    ASSERT_EQ(im.Bitmap->PixelFormat(), c.format);
    if (c.bitsPerSample > 0) {
      im.Params->SetBitsPerSample(c.bitsPerSample);
      im.Params->SetSamplesPerPixel(c.samples);
    }
    // Gives the parameters a colour map, so that the later check for a count of 0 shows that the
    // writer released it.
    im.Params->InitColorMap(4, nullptr);
    std::vector<TBLIconEntry> entries{{im.Bitmap.get(), im.Params.get()}};
    bool aborting = true;
    const Bytes f = Write(entries, &aborting);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(HeaderBits(f, 0), c.bits);
    EXPECT_EQ(im.Params->ColorMapCount(), 0);  // released
    EXPECT_EQ(im.Bitmap->PixelFormat(), c.format);
    const Loaded L = Read(f, 0);
    ASSERT_FALSE(L.Aborting);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        const uint8_t a = c.alpha >= 0 && x == 1 && y == 1 ? static_cast<uint8_t>(c.alpha) : 255;
        // At 32 bits alpha returns exactly, for example 128 as 128. At lower depths there is only
        // a mask, which can carry just 0 and 255.
        ASSERT_EQ(L.Alpha(x, y), c.bits == 32 || a == 0 || a == 255 ? a : 0) << x << "," << y;
        if (a != 0) {
          ASSERT_EQ(L.Bitmap->GetPixels(x, y), im.Bitmap->GetPixels(x, y)) << x << "," << y;
        }
      }
  }
}

TEST_F(IcoMulti, PaletteImagesKeepTheirPaletteAndIndices) {
  // 8 bits: the whole palette and every index as they were.
  Image eight;
  // The pixels use only indices 0 to 24, since 16 + 2 * 4 = 24, yet all 256 palette entries must
  // reach the file.
  eight.Bitmap = Indexed(17, 5, 256);
  eight.Params->SetBitsPerSample(8);
  eight.Params->SetSamplesPerPixel(1);
  // 4 bits: the first 16 entries; an index beyond them takes the nearest
  // of those 16 (entry 20 repeats entry 3's colour, 40 is near entry 9's).
  Image four;
  four.Bitmap = Indexed(8, 2, 16);
  four.Bitmap->SetPalette(20, four.Bitmap->GetPalette(3));
  // Entry 9 is {9, 246, 45}, so this colour is off by only 1 and 2 in two components and entry 9
  // is the nearest.
  four.Bitmap->SetPalette(40, TRGB{9, 245, 47});
  four.Bitmap->SetPixels_bl8(0, 0, 20);
  four.Bitmap->SetPixels_bl8(1, 0, 40);
  four.Params->SetBitsPerSample(4);
  four.Params->SetSamplesPerPixel(1);
  // Transparent pixels of a palette image are masked.
  four.Bitmap->SetAlpha(7, 1, 0);

  std::vector<TBLIconEntry> entries{{eight.Bitmap.get(), eight.Params.get()}, {four.Bitmap.get(), four.Params.get()}};
  const Bytes f = Write(entries);
  // The palette follows the 40-byte bitmap header. Its entries take four bytes, the first three in
  // the same order as TRGB; the fourth is not checked.
  const uint32_t at = Entry(f, 0).offset + 40;
  for (int32_t i = 0; i < 256; ++i) {
    const TRGB c = eight.Bitmap->GetPalette(i);
    ASSERT_EQ((TRGB{f[at + 4 * i], f[at + 4 * i + 1], f[at + 4 * i + 2]}), c) << i;
  }
  const Loaded L8 = Read(f, 0, true);
  ASSERT_FALSE(L8.Aborting);
  ASSERT_EQ(L8.Bitmap->PixelFormat(), bl8p);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 17; ++x) ASSERT_EQ(L8.Bitmap->GetPixels_bl8(x, y), (x + 2 * y) % 256) << x << "," << y;

  const Loaded L4 = Read(f, 1, true);
  ASSERT_FALSE(L4.Aborting);
  // A 4-bit entry is also read as bl8p, one index per byte, so GetPixels_bl8 works for both
  // images.
  ASSERT_EQ(L4.Bitmap->PixelFormat(), bl8p);
  EXPECT_EQ(L4.Bitmap->GetPixels_bl8(0, 0), 3);
  EXPECT_EQ(L4.Bitmap->GetPixels_bl8(1, 0), 9);
  for (int32_t x = 2; x < 8; ++x) EXPECT_EQ(L4.Bitmap->GetPixels_bl8(x, 1), (x + 2) % 16) << x;
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(L4.Bitmap->GetPalette(i), four.Bitmap->GetPalette(i)) << i;
  EXPECT_EQ(L4.Alpha(7, 1), 0);
  EXPECT_EQ(L4.Alpha(6, 1), 255);
  // The image's own index is left alone.
  EXPECT_EQ(four.Bitmap->GetPixels_bl8(0, 0), 20);
}

TEST_F(IcoMulti, ColourAtPaletteDepthsUsesTheWholePalette) {
  // 256 colours fit 8 bits exactly and 16 fit 4 bits: no entry is kept
  // back for transparency, and transparent pixels keep their colour.
  Image eight, four;
  eight.Bitmap = Picture(16, 16, bl24RGB, [](int32_t x, int32_t y) {
    // Steps of 16 stop at 240, so the 16 x 16 pixels have 256 different colours, one for each
    // palette entry.
    return TRGB{static_cast<uint8_t>(16 * x), static_cast<uint8_t>(16 * y), 7};
  });
  eight.Params->SetBitsPerSample(8);
  eight.Params->SetSamplesPerPixel(1);
  four.Bitmap = Picture(4, 4, bl24RGB, [](int32_t x, int32_t y) {
    return TRGB{static_cast<uint8_t>(60 * x), 1, static_cast<uint8_t>(60 * y)};
  });
  // This pixel still takes part in the colour comparison below, so its colour must survive under
  // the mask. Losing one of the 16 entries to transparency would make some pixel differ.
  four.Bitmap->SetAlpha(2, 2, 0);
  four.Params->SetBitsPerSample(4);
  four.Params->SetSamplesPerPixel(1);
  std::vector<TBLIconEntry> entries{{eight.Bitmap.get(), eight.Params.get()}, {four.Bitmap.get(), four.Params.get()}};
  const Bytes f = Write(entries);
  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TBLBitmap& src = i == 0 ? *eight.Bitmap : *four.Bitmap;
    const Loaded L = Read(f, i, true);
    ASSERT_FALSE(L.Aborting);
    for (int32_t y = 0; y < src.Height(); ++y)
      for (int32_t x = 0; x < src.Width(); ++x)
        ASSERT_EQ(L.Bitmap->GetPixels(x, y), src.GetPixels(x, y)) << x << "," << y;
  }
  EXPECT_EQ(Read(f, 1).Alpha(2, 2), 0);
}

TEST_F(IcoMulti, NothingIsWrittenForListsWithoutImages) {
  TBLBitmap empty;
  std::unique_ptr<TBLBitmap> good = Picture(4, 4, bl24RGB);
  // The last list pairs a good image with an empty one: a single unusable entry makes the writer
  // refuse the whole list, not just skip it.
  const std::vector<std::vector<TBLIconEntry>> lists = {
      {}, {{nullptr, nullptr}}, {{good.get(), nullptr}, {&empty, nullptr}}};
  for (const auto& list : lists) {
    bool aborting = false;
    const Bytes f = Write(list, &aborting);
    EXPECT_TRUE(aborting);
    EXPECT_TRUE(f.empty());
  }
  // Without parameters an entry takes the defaults.
  bool aborting = true;
  const Bytes f = Write({{good.get(), nullptr}}, &aborting);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(HeaderBits(f, 0), 24);
}

using RefusingStream = codectest::TLimitedStream;

TEST_F(IcoMulti, AnAbortOrAFullStreamEndsTheEntriesCleanly) {
  std::vector<Image> images(3);
  // Widths 8, 9 and 10 make the three entries differ in size.
  for (int32_t i = 0; i < 3; ++i) images[static_cast<size_t>(i)].Bitmap = Picture(8 + i, 8, bl24RGB);
  std::vector<TBLIconEntry> entries = EntriesOf(images);

  // Stopped at the second entry: the directory lists the first only.
  int32_t calls = 0;
  bool* flag = nullptr;
  vcl::TMemoryStream stream;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  flag = &aborting;
  std::vector<int32_t> steps;
  // Called as each entry begins, with the share already done: 0, then 100 / 3 = 33. Setting the
  // flag in the second call keeps that entry out, and no third call follows.
  progress.OnProgress = [&](vcl::TObject*, int32_t p) {
    steps.push_back(p);
    if (++calls == 2) *flag = true;
  };
  WriteMultiICOStream(stream, entries, progress);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(steps, (std::vector<int32_t>{0, 33}));
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  const Bytes cut(p, p + stream.Size());
  // The count covers the entries really written, not the three passed in. Reading entry 0
  // afterwards shows that its offset is valid too.
  EXPECT_EQ(Get16(cut, 4), 1);
  const Loaded L = Read(cut, 0);
  ASSERT_FALSE(L.Aborting);
  EXPECT_EQ(L.Bitmap->GetPixels(3, 4), Colour(3, 4));

  const Bytes whole = Write(entries);
  // The directory for three entries takes 6 + 48 = 54 bytes, so 20 stops inside it and 60 inside
  // the first image's header. The last two limits are one byte short and an exact fit.
  for (const size_t limit : {size_t{0}, size_t{20}, size_t{60}, whole.size() / 2, whole.size() - 1, whole.size()}) {
    SCOPED_TRACE(limit);
    RefusingStream s(static_cast<int64_t>(limit));
    bool failed = false;
    TProgressRec rec;
    InitSilentProgressRec(failed, true, rec);
    // A stream that takes no more data must be reported through the flag, not by an exception.
    // With the exact size the flag has to stay false.
    EXPECT_NO_THROW(WriteMultiICOStream(s, entries, rec));
    EXPECT_EQ(failed, limit < whole.size());
  }
}

}  // namespace
