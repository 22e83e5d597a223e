// The bitmap's and the multi-bitmap's clipboard copies over an in-memory
// clipboard: the raw form brings an image back exactly, PNG and the plain
// 32-bit rows carry colours and alpha, a paste takes the richest form on
// offer, and nothing is copied or pasted without a clipboard.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/clipboard.h"
#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "tests/support/fake_clipboard.h"

namespace {

using namespace bl;
using testsupport::FakeClipboard;

// Every test body runs between the library's static initialization and finalization. Bitmaps and
// FakeClipboard objects are locals of the test bodies, so they are gone before TearDown finalizes
// the library.
class BitmapClipboard : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
};

// Every pixel byte of every row differs from its neighbours (the row
// padding is left alone); a bl8p image gets a palette of its own.
void Pattern(TBLBitmap& B, int Seed) {
  // Bytes of a row that hold pixels, rounded up to whole bytes: 16 pixels of bl1g give (16 + 7) /
  // 8 = 2, and 6 pixels of bl24RGB give 18.
  const int64_t used = (int64_t{B.Width()} * B.BitCount() + 7) / 8;
  for (int32_t y = 0; y < B.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    // The sum wraps at 256. Row 1, byte 2 with seed 5 gives 37 + 22 + 5 = 64; a step along the row
    // adds 11 and a step down adds 37.
    for (int64_t i = 0; i < used; ++i) row[i] = static_cast<uint8_t>(y * 37 + i * 11 + Seed);
  }
  B.UnmapAllRows();
  // Green is 255 - i, so no two entries are equal and a wrong index shows up as a wrong colour.
  // Entry 1 with seed 2 is (5, 254, 0x5B).
  if (B.PixelFormat() == bl8p)
    for (int32_t i = 0; i < 256; ++i)
      B.SetPalette(i, TRGB{uint8_t(i * 3 + Seed), uint8_t(255 - i), uint8_t(i ^ 0x5A)});
  B.Changed();
}

// The result depends on the arguments alone, so a second call with the same ones gives a reference
// copy to compare against. The caller owns the bitmap.
std::unique_ptr<TBLBitmap> Image(TBLPixelFormat Format, bool Alpha, int Seed, int32_t W = 16, int32_t H = 5) {
  auto b = std::make_unique<TBLBitmap>(W, H, Format, 0, 255);
  Pattern(*b, Seed);
  if (Alpha) {
    TBLBitmap* a = b->AlphaChannel();
    // The alpha values wrap as well: x 15, y 4 with seed 5 gives 240 + 12 + 5 = 257, stored as 1.
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) a->SetPixels_bl8(x, y, static_cast<uint8_t>(x * 16 + y * 3 + Seed));
    // The values just written vary, so the channel is marked as not full.
    a->SetFull(false);
  }
  return b;
}

// The pixel format, size, rows (without padding), palette and alpha
// channel of both are the same.
void ExpectSame(TBLBitmap& A, TBLBitmap& B, const std::string& What) {
  // Format and size come first because the row loop takes its byte and row counts from A and reads
  // B with them. A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(A.PixelFormat(), B.PixelFormat()) << What;
  ASSERT_EQ(A.Width(), B.Width()) << What;
  ASSERT_EQ(A.Height(), B.Height()) << What;
  const int64_t used = (int64_t{A.Width()} * A.BitCount() + 7) / 8;
  for (int32_t y = 0; y < A.Height(); ++y) {
    std::vector<uint8_t> a(used), b(used);
    std::memcpy(a.data(), A.GetScanline(y), used);
    std::memcpy(b.data(), B.GetScanline(y), used);
    ASSERT_EQ(a, b) << What << " row " << y;
  }
  if (A.PixelFormat() == bl8p)
    for (int32_t i = 0; i < 256; ++i) {
      const TRGB p = A.GetPalette(i), q = B.GetPalette(i);
      ASSERT_TRUE(p.r == q.r && p.g == q.g && p.b == q.b) << What << " palette " << i;
    }
  // Both have an alpha channel or neither has. The channel is a bitmap itself, so the same
  // comparison runs on it, with " alpha" added to the label.
  ASSERT_EQ(A.AlphaChannelOpt() != nullptr, B.AlphaChannelOpt() != nullptr) << What;
  if (A.AlphaChannelOpt() != nullptr) ExpectSame(*A.AlphaChannel(), *B.AlphaChannel(), What + " alpha");
}

TEST_F(BitmapClipboard, TheRawFormKeepsEveryFormatExactly) {
  const struct {
    const char* what;
    TBLPixelFormat format;
    bool alpha;
  } cases[] = {{"bl1g", bl1g, false},          {"bl8p", bl8p, false},         {"bl8p with alpha", bl8p, true},
               {"bl24RGB", bl24RGB, false},    {"bl24RGB with alpha", bl24RGB, true},
               {"bl32RGB with alpha", bl32RGB, true}, {"bl48RGB", bl48RGB, false}, {"bl16g", bl16g, false}};
  for (const auto& c : cases) {
    // A new clipboard for each case, so a form left by one case cannot satisfy the checks of the
    // next.
    FakeClipboard clip;
    auto source = Image(c.format, c.alpha, 5);
    // The first flag asks for the raw form and the second for PNG, as the format counts below
    // confirm.
    ASSERT_TRUE(source->CopyToClipboard(true, false, 0, 0)) << c.what;
    EXPECT_EQ(clip.formats.count(kClipboardRawFormat), 1u) << c.what;
    EXPECT_EQ(clip.formats.count(kClipboardPNGFormat), 0u) << c.what;
    EXPECT_TRUE(clip.hasImage) << c.what;  // the plain image is always there
    // The copy leaves the source as it was.
    auto again = Image(c.format, c.alpha, 5);
    ExpectSame(*source, *again, std::string(c.what) + " source");

    // The target starts with another size, seed and mostly another format, so the paste has to
    // replace everything to match the source.
    auto pasted = Image(bl24RGB, false, 99, 3, 3);
    ASSERT_TRUE(pasted->PasteFromClipboard()) << c.what;
    ExpectSame(*source, *pasted, c.what);
  }
}

TEST_F(BitmapClipboard, ThePlainImageAndPNGCarryColoursAndAlpha) {
  FakeClipboard clip;
  auto source = Image(bl24RGB, true, 1, 6, 4);
  ASSERT_TRUE(source->CopyToClipboard(false, true, 150, 200));
  EXPECT_EQ(clip.formats.count(kClipboardRawFormat), 0u);
  ASSERT_EQ(clip.formats.count(kClipboardPNGFormat), 1u);
  const std::vector<uint8_t>& png = clip.formats[kClipboardPNGFormat];
  ASSERT_GE(png.size(), 8u);
  // The eight signature bytes that open every PNG stream.
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);

  ASSERT_TRUE(clip.hasImage);
  const TBLClipboardImage& plain = clip.image;
  EXPECT_TRUE(plain.IsValid());
  EXPECT_TRUE(plain.HasAlpha);
  EXPECT_EQ(plain.Width, 6);
  EXPECT_EQ(plain.Height, 4);
  EXPECT_EQ(plain.DpiX, 150);
  EXPECT_EQ(plain.DpiY, 200);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      // Clipboard pixels are four bytes each with no row padding, top row first as in the bitmap:
      // x 2, y 1 starts at (6 + 2) * 4 = 32.
      const uint8_t* p = plain.Pixels.data() + (y * 6 + x) * 4;
      const auto* row = static_cast<const uint8_t*>(source->GetScanline(y));
      ASSERT_EQ(std::vector<int>(p, p + 3), std::vector<int>(row + x * 3, row + x * 3 + 3)) << x << "," << y;
      ASSERT_EQ(p[3], source->GetAlpha(x, y)) << x << "," << y;
    }

  // PNG, then the plain image: both give the colours and the alpha back.
  TBLBitmap fromPNG;
  ASSERT_TRUE(fromPNG.PasteFromClipboard());
  // The request count shows that the PNG form was asked for, once.
  EXPECT_EQ(clip.formatRequests[kClipboardPNGFormat], 1);
  ExpectSame(*source, fromPNG, "PNG");
  // Only the encoded forms go; clip.image stays, so the next paste has nothing but the plain image
  // to use.
  clip.formats.clear();
  TBLBitmap fromPlain;
  fromPlain.SetParamsEnabled(true);
  ASSERT_TRUE(fromPlain.PasteFromClipboard());
  ExpectSame(*source, fromPlain, "plain");
  EXPECT_EQ(fromPlain.Params().DpiX(), 150);
  EXPECT_EQ(fromPlain.Params().DpiY(), 200);
}

TEST_F(BitmapClipboard, ThePlainImageOfOtherFormats) {
  FakeClipboard clip;
  // A palette image gives its colours; no alpha channel, no alpha.
  auto paletted = Image(bl8p, false, 2, 4, 2);
  ASSERT_TRUE(paletted->CopyToClipboard(false, false, 0, 0));
  EXPECT_FALSE(clip.image.HasAlpha);
  for (int32_t x = 0; x < 4; ++x) {
    // Skips the first row of four pixels, so x 1 reads from byte 20. The expected colour is the
    // palette entry that the row 1 index selects, in blue, green, red order with 255 as the fourth
    // byte.
    const uint8_t* p = clip.image.Pixels.data() + (4 + x) * 4;
    const TRGB c = paletted->GetPalette(static_cast<const uint8_t*>(paletted->GetScanline(1))[x]);
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{c.b, c.g, c.r, 255})) << x;
  }
  // Alpha kept in the fourth bytes of a bl32RGB image.
  TBLBitmap rgba(2, 1, bl32RGB, 0, 255);
  auto* row = static_cast<uint8_t*>(rgba.GetScanline(0));
  const uint8_t bytes[] = {10, 20, 30, 40, 50, 60, 70, 80};
  std::memcpy(row, bytes, 8);
  // Marks the fourth byte of each pixel as alpha, here 40 and 80. The copy should then hand over
  // all eight bytes unchanged.
  rgba.SetAlphaLocation(iaRGBA);
  ASSERT_TRUE(rgba.CopyToClipboard(false, false, 0, 0));
  EXPECT_TRUE(clip.image.HasAlpha);
  EXPECT_EQ(clip.image.Pixels, std::vector<uint8_t>(bytes, bytes + 8));
  EXPECT_EQ(rgba.PixelFormat(), bl32RGB);
  // Without a resolution of its own: the bitmap's parameters, else the
  // library's default.
  TBLBitmap withParams(2, 2, bl24RGB, 0, 255);
  withParams.Params().SetDpiX(72);
  withParams.Params().SetDpiY(96);
  // Both 0 and -1 count as no resolution given, so 72 and 96 must come from the parameters.
  ASSERT_TRUE(withParams.CopyToClipboard(false, false, 0, -1));
  EXPECT_EQ(clip.image.DpiX, 72);
  EXPECT_EQ(clip.image.DpiY, 96);
}

TEST_F(BitmapClipboard, PasteTakesTheRawFormThenPNGThenThePlainImage) {
  FakeClipboard clip;
  // The three images differ in size (4, 5 and 6 pixels square), which tells which form a paste
  // took.
  auto raw = Image(bl8p, false, 1, 4, 4);
  auto png = Image(bl24RGB, false, 2, 5, 5);
  auto plain = Image(bl24RGB, false, 3, 6, 6);
  ASSERT_TRUE(plain->CopyToClipboard(false, false, 0, 0));
  const TBLClipboardImage plainImage = clip.image;
  ASSERT_TRUE(png->CopyToClipboard(false, true, 0, 0));
  const std::vector<uint8_t> pngBytes = clip.formats[kClipboardPNGFormat];
  ASSERT_TRUE(raw->CopyToClipboard(true, false, 0, 0));
  // The raw copy put its own plain image on the clipboard. It is replaced here and the PNG bytes
  // are added, so that each form holds a different image.
  clip.image = plainImage;
  clip.formats[kClipboardPNGFormat] = pngBytes;

  TBLBitmap b;
  ASSERT_TRUE(b.PasteFromClipboard());
  ExpectSame(*raw, b, "raw first");
  clip.formats[kClipboardRawFormat] = {1, 2, 3, 4};  // broken: the next form
  ASSERT_TRUE(b.PasteFromClipboard());
  ExpectSame(*png, b, "then PNG");
  clip.formats.erase(kClipboardRawFormat);
  // Twenty bytes keep the PNG signature but end inside the header chunk.
  clip.formats[kClipboardPNGFormat].resize(20);  // cut short
  ASSERT_TRUE(b.PasteFromClipboard());
  ExpectSame(*plain, b, "then the plain image");

  // Nothing that loads: the image stays as it was.
  clip.hasImage = false;
  EXPECT_FALSE(b.PasteFromClipboard());
  ExpectSame(*plain, b, "after a failed paste");
  clip.Clear();
  clip.hasText = true;
  clip.text = "only text";
  EXPECT_FALSE(b.PasteFromClipboard());
  EXPECT_EQ(b.Width(), 6);
}

TEST_F(BitmapClipboard, NothingWithoutAClipboard) {
  auto b = Image(bl24RGB, false, 1, 3, 3);
  {
    FakeClipboard clip;
    clip.available = false;
    EXPECT_FALSE(b->CopyToClipboard(true, true, 0, 0));
    EXPECT_EQ(clip.puts, 0);
    // The clipboard now holds a valid 1 x 1 image, so the paste can fail only because the
    // clipboard is unavailable.
    clip.hasImage = true;
    clip.image.Width = clip.image.Height = 1;
    clip.image.Pixels = {1, 2, 3, 255};
    EXPECT_FALSE(b->PasteFromClipboard());
  }
  // The fake went out of scope with the block above, so here there is no clipboard at all.
  EXPECT_FALSE(b->CopyToClipboard(true, true, 0, 0));
  EXPECT_FALSE(b->PasteFromClipboard());
  EXPECT_EQ(b->Width(), 3);
  FakeClipboard clip;
  // The clipboard works this time, but a bitmap without an image puts nothing on it.
  TBLBitmap empty;
  EXPECT_FALSE(empty.CopyToClipboard(true, true, 0, 0));
  EXPECT_EQ(clip.puts, 0);
}

TEST_F(BitmapClipboard, AMultiBitmapCopiesOneImage) {
  FakeClipboard clip;
  TBLMultiBitmap m(false);
  // The temporary image is destroyed at the end of this statement, so the test relies on
  // AppendImage not keeping the pointer.
  m.AppendImage(Image(bl24RGB, false, 1, 4, 3).get());
  auto second = Image(bl8p, false, 2, 5, 2);
  m.AppendImage(second.get());
  // Indexes count from 0, so this is the palette image. The second argument decides whether PNG is
  // offered.
  ASSERT_TRUE(m.CopyToClipboard(1, true));
  EXPECT_EQ(clip.formats.count(kClipboardPNGFormat), 1u);
  TBLBitmap b;
  ASSERT_TRUE(b.PasteFromClipboard());
  ExpectSame(*second, b, "image 1");
  ASSERT_TRUE(m.CopyToClipboard(0, false));
  // The PNG of the previous copy is gone too: a new copy replaces what the clipboard held.
  EXPECT_EQ(clip.formats.count(kClipboardPNGFormat), 0u);
  try {
    // Two images make 0 and 1 the valid indexes. ADD_FAILURE is reached only if the call does not
    // throw.
    m.CopyToClipboard(5, false);
    ADD_FAILURE() << "no exception";
  } catch (const vcl::Exception& e) {
    EXPECT_EQ(e.Message(), "Index out of bounds (5)");
  }
}

}  // namespace
