// Single pixels of every format, rectangle and gradient fills, alpha fills
// and the palette queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap_fixture.h"
#include "foundation/colors.h"
#include "foundation/settings.h"

using namespace bl;
using bitmaptest::BitmapTest;

namespace {

// Prints r, g, b, although a TRGB is initialised as b, g, r: TRGB{3, 2, 1} shows as (1,2,3). Keep
// this in mind when comparing a failure message with the expected tables.
std::string Show(const TRGB& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// A bitmap in memory or in the temporary file.
std::unique_ptr<TBLBitmap> Make(int32_t W, int32_t H, TBLPixelFormat Format, bool InFile, double FillValue = 0) {
  auto b = std::make_unique<TBLBitmap>();
  // Tied to the size threshold: 0 sends even these tiny bitmaps to the file, INT64_MAX keeps them
  // in memory. It is set ahead of Allocate, the step that creates the pixel storage.
  b->SetMinFileSize(InFile ? 0 : INT64_MAX);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  // After a failed allocation the test therefore goes on with the bitmap it gets.
  EXPECT_TRUE(b->Allocate(W, H, Format, FillValue, 255));
  return b;
}

// Distinct value for each pixel, written and read by the typed accessors
// of one format.
struct TTypedCase {
  TBLPixelFormat Format;
  // The last argument is the pixel's running number k. Set and Matches must derive the same value
  // from it, since nothing else records what was written.
  std::function<void(TBLBitmap&, int32_t, int32_t, int)> Set;
  std::function<bool(TBLBitmap&, int32_t, int32_t, int)> Matches;
};

// One byte for pixel k and channel salt, modulo 256. The factor 37 is odd, so k = 0..32 give 33
// different bytes within a channel. The salt moves the channels apart, so swapped ones show: for k
// = 0 they are 3, 14, 25 and 36.
uint8_t B(int k, int salt) { return static_cast<uint8_t>(k * 37 + salt * 11 + 3); }

// One row for each format. The 1-bit row cannot give every pixel its own value, so it sets each
// third pixel; with 11 columns the pattern shifts from row to row (11 mod 3 = 2), and reading the
// wrong row still fails.
const TTypedCase kTypedCases[] = {
    {bl1g, [](TBLBitmap& b, int32_t x, int32_t y, int k) { b.SetPixels_bl1g(x, y, (k % 3) == 1); },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) { return b.GetPixels_bl1g(x, y) == ((k % 3) == 1); }},
    {bl8p, [](TBLBitmap& b, int32_t x, int32_t y, int k) { b.SetPixels_bl8(x, y, B(k, 0)); },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) { return b.GetPixels_bl8(x, y) == B(k, 0); }},
    {bl8g, [](TBLBitmap& b, int32_t x, int32_t y, int k) { b.SetPixels_bl8(x, y, B(k, 1)); },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) { return b.GetPixels_bl8(x, y) == B(k, 1); }},
    {bl16g, [](TBLBitmap& b, int32_t x, int32_t y, int k) { b.SetPixels_bl16g(x, y, static_cast<uint16_t>(k * 4099)); },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       // 4099 is odd, so the 33 words stay different after wrapping to 16 bits: k = 32 gives
       // 131168, stored as 96. The cast must be the same as in the setter.
       return b.GetPixels_bl16g(x, y) == static_cast<uint16_t>(k * 4099);
     }},
    {bl24RGB,
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       b.SetPixels_bl24RGB(x, y, TRGB{B(k, 0), B(k, 1), B(k, 2)});
     },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       const TRGB c = b.GetPixels_bl24RGB(x, y);
       // Read by value and through the pointer accessor, so both must arrive at the same address.
       return c.b == B(k, 0) && c.g == B(k, 1) && c.r == B(k, 2) && b.GetPPixels_bl24RGB(x, y)->r == B(k, 2);
     }},
    {bl32f, [](TBLBitmap& b, int32_t x, int32_t y, int k) { b.SetPixels_bl32f(x, y, static_cast<float>(k) / 7.0F); },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) { return b.GetPixels_bl32f(x, y) == static_cast<float>(k) / 7.0F; }},
    {blCMYK,
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       b.SetPixels_blCMYK(x, y, TCMYK{B(k, 0), B(k, 1), B(k, 2), B(k, 3)});
     },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       return b.GetPixels_blCMYK(x, y) == TCMYK{B(k, 0), B(k, 1), B(k, 2), B(k, 3)};
     }},
    {bl48RGB,
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       b.SetPixels_bl48RGB(
           x, y,
           TRGB48{static_cast<uint16_t>(k * 1001), static_cast<uint16_t>(k * 2003), static_cast<uint16_t>(k * 3001)});
     },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       const TRGB48 w{static_cast<uint16_t>(k * 1001), static_cast<uint16_t>(k * 2003),
                      static_cast<uint16_t>(k * 3001)};
       // As for 24 bits, the value and the pointer accessor must agree.
       return b.GetPixels_bl48RGB(x, y) == w && *b.GetPPixels_bl48RGB(x, y) == w;
     }},
    {blCIELab,
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       // a and b are signed, so bytes above 127 turn negative: k = 4 gives B(4, 1) = 162, stored
       // as -94. This takes the round trip through negative values too.
       b.SetPixels_blCIELab(x, y, TCIELab{B(k, 0), static_cast<int8_t>(B(k, 1)), static_cast<int8_t>(B(k, 2))});
     },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       return b.GetPixels_blCIELab(x, y) ==
              TCIELab{B(k, 0), static_cast<int8_t>(B(k, 1)), static_cast<int8_t>(B(k, 2))};
     }},
    {bl32RGB,
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       b.SetPixels_bl32RGB(x, y, TRGBA{B(k, 0), B(k, 1), B(k, 2), B(k, 3)});
     },
     [](TBLBitmap& b, int32_t x, int32_t y, int k) {
       const TRGBA c = b.GetPixels_bl32RGB(x, y);
       return c.b == B(k, 0) && c.g == B(k, 1) && c.r == B(k, 2) && c.a == B(k, 3) &&
              b.GetPPixels_bl32RGB(x, y)->a == B(k, 3);
     }},
};

}  // namespace

// Every pixel gets its own value, so a wrong offset, row or bit shows.
TEST_F(BitmapTest, TypedPixelsRoundTripInEveryFormatInMemoryAndFile) {
  for (bool inFile : {false, true}) {
    for (const TTypedCase& t : kTypedCases) {
      SCOPED_TRACE(std::string("format ") + std::to_string(t.Format) + (inFile ? " file" : " memory"));
      // 11 columns: 1-bit pixels cross a byte border.
      auto b = Make(11, 3, t.Format, inFile);
      // All pixels are written before the first is read. A write that spills into a neighbour is
      // then caught, which reading each pixel straight after its own write would miss.
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 11; ++x) t.Set(*b, x, y, y * 11 + x);
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 11; ++x) EXPECT_TRUE(t.Matches(*b, x, y, y * 11 + x)) << x << "," << y;
    }
  }
}

TEST_F(BitmapTest, TypedWritesClearFullOnlyBelowTheMaximum) {
  struct TCase {
    TBLPixelFormat Format;
    // WriteMax stores the format's largest value and must leave Full alone; WriteLess stores
    // something smaller. LessClears says whether the smaller value is expected to clear Full.
    std::function<void(TBLBitmap&)> WriteMax, WriteLess;
    bool LessClears;
  };
  const TCase cases[] = {
      {bl1g, [](TBLBitmap& b) { b.SetPixels_bl1g(1, 1, true); }, [](TBLBitmap& b) { b.SetPixels_bl1g(1, 1, false); },
       true},
      {bl8g, [](TBLBitmap& b) { b.SetPixels_bl8(1, 1, 255); }, [](TBLBitmap& b) { b.SetPixels_bl8(1, 1, 254); }, true},
      {bl16g, [](TBLBitmap& b) { b.SetPixels_bl16g(1, 1, 65535); },
       [](TBLBitmap& b) { b.SetPixels_bl16g(1, 1, 65534); }, true},
      {bl32f, [](TBLBitmap& b) { b.SetPixels_bl32f(1, 1, 1.0F); },
       [](TBLBitmap& b) { b.SetPixels_bl32f(1, 1, 0.999F); }, true},
      {bl24RGB,
       [](TBLBitmap& b) {
         b.SetPixels_bl24RGB(1, 1, TRGB{255, 255, 255});
       },
       [](TBLBitmap& b) {
         // One channel just one step below the maximum is enough. TRGB starts with blue, so blue
         // is the one lowered here.
         b.SetPixels_bl24RGB(1, 1, TRGB{254, 255, 255});
       },
       true},
      // Alpha is no part of Full.
      {bl32RGB,
       [](TBLBitmap& b) {
         b.SetPixels_bl32RGB(1, 1, TRGBA{255, 255, 255, 0});
       },
       [](TBLBitmap& b) {
         // The mirror image of the write above: alpha is at its maximum and green is one short.
         // Together the two show that only the colour channels decide.
         b.SetPixels_bl32RGB(1, 1, TRGBA{255, 254, 255, 255});
       },
       true},
      {bl48RGB,
       [](TBLBitmap& b) {
         b.SetPixels_bl48RGB(1, 1, TRGB48{65535, 65535, 65535});
       },
       [](TBLBitmap& b) {
         // TRGB48 starts with red, unlike TRGB, so the last value is blue.
         b.SetPixels_bl48RGB(1, 1, TRGB48{65535, 65535, 65534});
       },
       true},
      {blCMYK, [](TBLBitmap&) {},
       [](TBLBitmap& b) {
         // Typed CMYK writes leave Full alone whatever the value, so even four zeros must not
         // clear it. The Lab row below expects the same.
         b.SetPixels_blCMYK(1, 1, TCMYK{0, 0, 0, 0});
       },
       false},
      {blCIELab, [](TBLBitmap&) {},
       [](TBLBitmap& b) {
         b.SetPixels_blCIELab(1, 1, TCIELab{0, 0, 0});
       },
       false},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(std::to_string(t.Format));
    auto b = Make(3, 3, t.Format, false);
    // Full is a stored flag, not a scan of the pixels: it is set by hand here although Make has
    // just filled the bitmap with 0. The maximum has to be written first, because the smaller
    // value may clear the flag for good.
    b->SetFull(true);
    t.WriteMax(*b);
    EXPECT_TRUE(b->Full());
    t.WriteLess(*b);
    EXPECT_EQ(b->Full(), !t.LessClears);
  }
  // The 24-bit example: (255, 255, 254) clears Full set by a white fill.
  auto b = Make(2, 2, bl24RGB, false, 0xFFFFFF);
  // This time the flag comes from the white fill in Allocate and not from SetFull.
  ASSERT_TRUE(b->Full());
  b->SetPixels_bl24RGB(0, 0, TRGB{254, 255, 255});
  EXPECT_FALSE(b->Full());
}

// Raw values written with the typed setters, read as colour.
TEST_F(BitmapTest, GetPixelsReadsEveryFormatAsColour) {
  // With the profile off, CMYK is converted by plain integer arithmetic, so the CMYK rows can
  // expect exact values.
  BLGlobalSettings()->SetUseCMYKProfile(false);
  struct TCase {
    TBLPixelFormat Format;
    std::function<void(TBLBitmap&)> Write;
    TRGB Expected;  // b, g, r
  };
  const TCase cases[] = {
      {bl1g, [](TBLBitmap& b) { b.SetPixels_bl1g(2, 1, true); }, TRGB{255, 255, 255}},
      {bl1g, [](TBLBitmap& b) { b.SetPixels_bl1g(2, 1, false); }, TRGB{0, 0, 0}},
      {bl8p,
       [](TBLBitmap& b) {
         // The pixel holds only the index 7; GetPixels has to look the colour up in the palette.
         // Without this entry the expected colour could not come out.
         b.SetPalette(7, TRGB{3, 2, 1});
         b.SetPixels_bl8(2, 1, 7);
       },
       TRGB{3, 2, 1}},
      {bl8g, [](TBLBitmap& b) { b.SetPixels_bl8(2, 1, 77); }, TRGB{77, 77, 77}},
      {bl16g, [](TBLBitmap& b) { b.SetPixels_bl16g(2, 1, 0x1234); }, TRGB{0x12, 0x12, 0x12}},
      {bl24RGB,
       [](TBLBitmap& b) {
         b.SetPixels_bl24RGB(2, 1, TRGB{30, 20, 10});
       },
       TRGB{30, 20, 10}},
      {bl32f, [](TBLBitmap& b) { b.SetPixels_bl32f(2, 1, 0.5F); }, TRGB{127, 127, 127}},
      // Levels outside 0..1 are held to the byte.
      {bl32f, [](TBLBitmap& b) { b.SetPixels_bl32f(2, 1, 2.0F); }, TRGB{255, 255, 255}},
      {bl32f, [](TBLBitmap& b) { b.SetPixels_bl32f(2, 1, -1.0F); }, TRGB{0, 0, 0}},
      // Stored CMYK is inverted: R = K' x C' div 255 and so on.
      {blCMYK,
       [](TBLBitmap& b) {
         // With K' = 255 each ink passes through unchanged: R = 255, G = 128, B = 0. The expected
         // value lists them as b, g, r.
         b.SetPixels_blCMYK(2, 1, TCMYK{255, 128, 0, 255});
       },
       TRGB{0, 128, 255}},
      {blCMYK,
       [](TBLBitmap& b) {
         // Full C', M' and Y' leave K' alone to decide: 255 x 102 div 255 = 102 in each channel, a
         // neutral gray.
         b.SetPixels_blCMYK(2, 1, TCMYK{255, 255, 255, 102});
       },
       TRGB{102, 102, 102}},
      {bl48RGB,
       [](TBLBitmap& b) {
         // Each 16-bit channel is reduced to its high byte: 0x1234 becomes 0x12 and is not
         // rounded. The order also turns round, from r, g, b to b, g, r.
         b.SetPixels_bl48RGB(2, 1, TRGB48{0x1234, 0xABCD, 0xFF00});
       },
       TRGB{0xFF, 0xAB, 0x12}},
      {bl32RGB,
       [](TBLBitmap& b) {
         // The alpha 8 has no place in a TRGB and is dropped.
         b.SetPixels_bl32RGB(2, 1, TRGBA{5, 6, 7, 8});
       },
       TRGB{5, 6, 7}},
  };
  for (const TCase& t : cases) {
    // A new bitmap for each row, filled with 0, so no value or palette entry is carried over from
    // the row before.
    auto b = Make(4, 3, t.Format, false, 0);
    t.Write(*b);
    const TRGB got = b->GetPixels(2, 1);
    EXPECT_TRUE(SameRGB(got, t.Expected)) << "format " << int(t.Format) << ": " << Show(got);
  }
  // L* 100 (stored 255), a* = b* = 0 is the white point; L* 0 is black.
  auto lab = Make(2, 1, blCIELab, false, 0);
  lab->SetPixels_blCIELab(0, 0, TCIELab{255, 0, 0});
  lab->SetPixels_blCIELab(1, 0, TCIELab{0, 0, 0});
  const TRGB white = lab->GetPixels(0, 0), black = lab->GetPixels(1, 0);
  // The smallest channel stands for all three, and one level of tolerance leaves room for rounding
  // in the Lab conversion. Black is checked the same way through its largest channel.
  EXPECT_GE(std::min({white.r, white.g, white.b}), 254) << Show(white);
  EXPECT_LE(std::max({black.r, black.g, black.b}), 1) << Show(black);
  EXPECT_TRUE(SameRGB(TBLBitmap().GetPixels(0, 0), TRGB{}));  // blNull has no pixels
}

// Pure red through the gray coefficients 21, 71, 8: 255 x 21 div 100 = 53.
TEST_F(BitmapTest, SetPixelsWritesEveryFormat) {
  BLGlobalSettings()->SetUseCMYKProfile(false);
  const TRGB red{0, 0, 255};
  auto g8 = Make(3, 2, bl8g, false);
  g8->SetPixels(1, 1, red);
  // The division drops the fraction: 255 x 21 / 100 is 53.55, stored as 53.
  EXPECT_EQ(g8->GetPixels_bl8(1, 1), 53);
  auto g16 = Make(3, 2, bl16g, false);
  g16->SetPixels(1, 1, red);
  // A byte is widened by multiplying by 257, which repeats it in both halves: 53 = 0x35 becomes
  // 0x3535. This maps 255 exactly to 65535.
  EXPECT_EQ(g16->GetPixels_bl16g(1, 1), 53 * 257);
  auto f = Make(3, 2, bl32f, false);
  f->SetPixels(1, 1, red);
  // The float level is the already truncated gray byte over 255, so it is 53/255 and not 0.21.
  EXPECT_FLOAT_EQ(f->GetPixels_bl32f(1, 1), 53.0F / 255.0F);
  auto rgb = Make(3, 2, bl24RGB, false);
  rgb->SetPixels(1, 1, red);
  EXPECT_TRUE(SameRGB(rgb->GetPixels_bl24RGB(1, 1), red));
  auto w48 = Make(3, 2, bl48RGB, false);
  w48->SetPixels(1, 1, TRGB{1, 128, 255});
  // Blue 1, green 128 and red 255 come back in the order r, g, b, each multiplied by 257.
  EXPECT_EQ(w48->GetPixels_bl48RGB(1, 1), (TRGB48{65535, 128 * 257, 257}));
  auto rgba = Make(3, 2, bl32RGB, false);
  rgba->SetPixels(1, 1, TRGB{1, 2, 3});
  const TRGBA p = rgba->GetPixels_bl32RGB(1, 1);
  // A TRGB carries no alpha, so SetPixels stores the fourth byte as 255, opaque.
  EXPECT_EQ((std::vector<int>{p.b, p.g, p.r, p.a}), (std::vector<int>{1, 2, 3, 255}));
  // K' = max(R, G, B) = 255, C' = 255 x 255 div 255, M' = Y' = 0.
  auto cmyk = Make(3, 2, blCMYK, false);
  cmyk->SetPixels(1, 1, red);
  EXPECT_EQ(cmyk->GetPixels_blCMYK(1, 1), (TCMYK{255, 0, 0, 255}));
  // sRGB red is L* 53.24, a* 80.09, b* 67.20: L stored as 255 x 53.24 / 100.
  auto lab = Make(3, 2, blCIELab, false);
  lab->SetPixels(1, 1, red);
  const TCIELab l = lab->GetPixels_blCIELab(1, 1);
  // Only L is rescaled to the byte range; a and b are stored as they are, in signed bytes. The
  // tolerance of 1 covers rounding to whole numbers.
  EXPECT_NEAR(l.l, 135.8, 1.0);
  EXPECT_NEAR(l.a, 80.1, 1.0);
  EXPECT_NEAR(l.b, 67.2, 1.0);

  // 1-bit: any channel sets the bit, black clears it; Full is not touched.
  auto bits = Make(10, 1, bl1g, false, 0);
  bits->SetFull(true);
  // Green 1 is enough: the rule is any non-zero channel, not a brightness threshold. The gray
  // formula would give 71 div 100 = 0 and leave the bit clear.
  bits->SetPixels(8, 0, TRGB{0, 1, 0});
  bits->SetPixels(9, 0, TRGB{0, 0, 0});
  EXPECT_TRUE(bits->GetPixels_bl1g(8, 0));
  EXPECT_FALSE(bits->GetPixels_bl1g(9, 0));
  // Pixel 7 is the last bit of the first byte, pixel 8 the first bit of the second. Setting 8 must
  // not reach back over the border.
  EXPECT_FALSE(bits->GetPixels_bl1g(7, 0));
  EXPECT_TRUE(bits->Full());
  // An index takes no colour.
  auto pal = Make(3, 2, bl8p, false, 9);
  pal->SetPixels(1, 1, red);
  EXPECT_EQ(pal->GetPixels_bl8(1, 1), 9);
}

TEST_F(BitmapTest, AlphaOfOnePixelLivesInTheAlphaChannel) {
  auto b = Make(4, 3, bl24RGB, false, 0xFFFFFF);
  ASSERT_EQ(b->AlphaChannelOpt(), nullptr);
  // Even this read changes the bitmap: asking for an alpha value adds the channel. Code that must
  // not create one has to test AlphaChannelOpt first.
  EXPECT_EQ(b->GetAlpha(1, 1), 255);  // the channel is created, opaque
  ASSERT_NE(b->AlphaChannelOpt(), nullptr);
  // A reference to the bitmap's own channel, so later calls through b can be checked directly in
  // the channel.
  TBLBitmap& alpha = *b->AlphaChannelOpt();
  // Both flags are true before the write, so the checks below can tell whose Full SetAlpha clears.
  alpha.SetFull(true);
  ASSERT_TRUE(b->Full());
  b->SetAlpha(1, 1, 100);
  EXPECT_EQ(b->GetAlpha(1, 1), 100);
  EXPECT_EQ(alpha.GetPixels_bl8(1, 1), 100);
  EXPECT_EQ(b->GetAlpha(0, 1), 255);
  // The channel holds the transparency now; the colour pixels are still white.
  EXPECT_FALSE(alpha.Full());
  EXPECT_TRUE(b->Full());
  EXPECT_TRUE(b->Modified());

  // On an alpha channel itself: its own byte and its own Full.
  auto channel = TBLBitmap::CreateAsAlphaChannel(3, 3, blMemory);
  channel->SetFull(true);
  // 255 is the maximum and keeps Full, so it has to be tried before the 0 that clears it.
  channel->SetAlpha(2, 2, 255);
  EXPECT_TRUE(channel->Full());
  channel->SetAlpha(2, 2, 0);
  EXPECT_EQ(channel->GetAlpha(2, 2), 0);
  EXPECT_FALSE(channel->Full());
  // An alpha channel never gets a channel of its own here, neither from SetAlpha nor from
  // GetAlpha.
  EXPECT_EQ(channel->AlphaChannelOpt(), nullptr);
}

TEST_F(BitmapTest, FillEdgeValues) {
  auto g = Make(4, 4, bl8g, false);
  g->Fill(255);
  EXPECT_TRUE(g->Full());
  g->Fill(254);
  // A whole fill decides Full in both directions: 255 sets it, and 254 clears what the first fill
  // had set.
  EXPECT_FALSE(g->Full());
  EXPECT_EQ(g->GetPixels_bl8(3, 3), 254);

  // Fill takes the level itself, FillRect its truncation.
  auto f = Make(10, 10, bl32f, false);
  f->Fill(0.5);
  EXPECT_FLOAT_EQ(f->GetPixels_bl32f(9, 9), 0.5F);
  f->FillRect(0, 0, 9, 9, 0.5);
  EXPECT_FLOAT_EQ(f->GetPixels_bl32f(9, 9), 0.0F);

  auto rgb = Make(3, 2, bl24RGB, false);
  rgb->Fill(static_cast<double>(0xFFFFFF));
  EXPECT_TRUE(rgb->Full());
  EXPECT_TRUE(SameRGB(rgb->GetPixels(2, 1), TRGB{255, 255, 255}));
}

TEST_F(BitmapTest, FillWithRGBAFillsPixelsAndAlpha) {
  auto rgba = Make(3, 2, bl32RGB, false);
  rgba->Fill(TRGBA{1, 2, 3, 100});
  const TRGBA p = rgba->GetPixels_bl32RGB(2, 1);
  EXPECT_EQ((std::vector<int>{p.b, p.g, p.r, p.a}), (std::vector<int>{1, 2, 3, 100}));
  EXPECT_FALSE(rgba->Full());
  // In bl32RGB the alpha goes to two places, the fourth byte of the pixel and the separate
  // channel, and both must hold 100.
  ASSERT_NE(rgba->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(rgba->AlphaChannelOpt()->GetPixels_bl8(2, 1), 100);

  auto rgb = Make(3, 2, bl24RGB, false);
  rgb->Fill(TRGBA{255, 255, 255, 7});
  // The colours are all 255, so Full is set although the alpha is 7. With no fourth byte in this
  // format, the alpha is found only in the channel.
  EXPECT_TRUE(rgb->Full());
  EXPECT_TRUE(SameRGB(rgb->GetPixels_bl24RGB(0, 0), TRGB{255, 255, 255}));
  ASSERT_NE(rgb->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(rgb->GetAlpha(0, 0), 7);
}

// The rectangle is inclusive and clamped; the map of written pixels is
// compared with one computed from the clamped corners.
TEST_F(BitmapTest, FillRectIsInclusiveAndClamped) {
  struct TCase {
    int32_t x1, y1, x2, y2;
  };
  // In order: inside, over the top left corner, over the bottom right corner, x1 beyond x2, a
  // single pixel, wholly to the right, wholly below, and the integer limits. The fourth, sixth and
  // seventh write nothing; corners are not swapped. For the last, a width taken before clamping
  // would overflow.
  const TCase cases[] = {{1, 1, 3, 2}, {-5, -5, 1, 1}, {4, 2, 100, 100}, {3, 1, 1, 2},
                         {0, 0, 0, 0}, {6, 0, 9, 3},   {0, 4, 5, 9},     {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}};
  for (bool inFile : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::to_string(c.x1) + "," + std::to_string(c.y1) + "," + std::to_string(c.x2) + "," +
                   std::to_string(c.y2) + (inFile ? " file" : ""));
      auto b = Make(6, 4, bl8g, inFile, 10);
      b->SetModified(false);
      b->FillRect(c.x1, c.y1, c.x2, c.y2, 200.9);
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x) {
          // The corners are clamped to columns 0..5 and rows 0..3. A rectangle that is reversed or
          // outside gives an empty range: x1 = 6 against a clamped x2 of 5 matches no column.
          const bool inside =
              x >= std::max(c.x1, 0) && x <= std::min(c.x2, 5) && y >= std::max(c.y1, 0) && y <= std::min(c.y2, 3);
          // The 200.9 is truncated, not rounded, to 200.
          EXPECT_EQ(b->GetPixels_bl8(x, y), inside ? 200 : 10) << x << "," << y;
        }
    }
  }
}

TEST_F(BitmapTest, FillRectWritesEachFormat) {
  BLGlobalSettings()->SetUseCMYKProfile(false);
  // 1-bit across a byte border, set then cleared.
  auto bits = Make(12, 1, bl1g, false, 0);
  bits->FillRect(6, 0, 9, 0, 1);
  for (int32_t x = 0; x < 12; ++x) EXPECT_EQ(bits->GetPixels_bl1g(x, 0), x >= 6 && x <= 9) << x;
  // Clears one bit on each side of the byte border; the outer pixels 6 and 9 must survive.
  bits->FillRect(7, 0, 8, 0, 0);
  EXPECT_TRUE(bits->GetPixels_bl1g(6, 0));
  EXPECT_FALSE(bits->GetPixels_bl1g(7, 0));
  EXPECT_FALSE(bits->GetPixels_bl1g(8, 0));
  EXPECT_TRUE(bits->GetPixels_bl1g(9, 0));

  auto g16 = Make(3, 3, bl16g, false);
  g16->FillRect(1, 1, 2, 2, 0x12345);  // the low word
  EXPECT_EQ(g16->GetPixels_bl16g(2, 2), 0x2345);
  EXPECT_EQ(g16->GetPixels_bl16g(0, 2), 0);

  // TColor: red in the low byte.
  auto rgba = Make(3, 3, bl32RGB, false);
  rgba->Fill(TRGBA{0, 0, 0, 77});
  // A TColor has no alpha, so the fourth byte keeps the 77 from the fill before.
  rgba->FillRect(1, 1, 1, 1, 0x0000FF);
  const TRGBA p = rgba->GetPixels_bl32RGB(1, 1);
  EXPECT_EQ((std::vector<int>{p.b, p.g, p.r, p.a}), (std::vector<int>{0, 0, 255, 77}));

  auto w48 = Make(3, 3, bl48RGB, false);
  w48->FillRect(0, 0, 0, 0, 0x00FF00);
  EXPECT_EQ(w48->GetPixels_bl48RGB(0, 0), (TRGB48{0, 65535, 0}));
  EXPECT_EQ(w48->GetPixels_bl48RGB(1, 0), (TRGB48{0, 0, 0}));

  // Full of an image stays as it was.
  auto rgb = Make(3, 3, bl24RGB, false, 0xFFFFFF);
  rgb->FillRect(0, 0, 0, 0, 0);
  // One pixel is black now and Full is still true. After FillRect on an image, Full does not prove
  // that every pixel is at its maximum.
  EXPECT_TRUE(rgb->Full());
  // An alpha channel recomputes it.
  auto channel = TBLBitmap::CreateAsAlphaChannel(3, 3, blMemory);
  channel->FillRect(1, 1, 1, 1, 0);
  // A single 0 in the middle clears the flag; filling the whole channel with 255 then brings it
  // back.
  EXPECT_FALSE(channel->Full());
  channel->FillRect(0, 0, 2, 2, 255);
  EXPECT_TRUE(channel->Full());
}

TEST_F(BitmapTest, GradientsFollowMulDiv) {
  // Column c of a 256-wide 0 -> 255 ramp is c.
  auto ramp = Make(256, 2, bl8g, false);
  ramp->GradientFill(0, 255, gdHorizontal);
  // The span is 255, one less than the width, so column x is 255 * x / 255 = x without rounding.
  // Any slip in the span would show.
  for (int32_t x = 0; x < 256; ++x) ASSERT_EQ(ramp->GetPixels_bl8(x, 1), x);

  struct TCase {
    TBLPixelFormat Format;
    int32_t x1, y1, x2, y2;
    double Start, End;
    TBLGradientDir Dir;
    std::vector<double> Expected;  // along the direction, from the first pixel
  };
  // Step i is Start + MulDiv(End - Start, i, span), where span is the number of pixels less one.
  // Falling from 10 to 0 over a span of 3, step 1 is 10 - 3 = 7. Start and End are truncated
  // first, also for bl32f: 0.9 and 2.9 count as 0 and 2.
  const TCase cases[] = {
      // MulDiv rounds to the nearest: 10/3 -> 3, 20/3 -> 7.
      {bl8g, 0, 0, 3, 0, 0, 10, gdHorizontal, {0, 3, 7, 10}},
      {bl8g, 0, 0, 3, 0, 10, 0, gdHorizontal, {10, 7, 3, 0}},
      {bl16g, 0, 0, 0, 4, 0, 1000, gdVertical, {0, 250, 500, 750, 1000}},
      {bl32f, 0, 0, 2, 0, 0.9, 2.9, gdHorizontal, {0, 1, 2}},
      {bl1g, 0, 0, 3, 0, 0, 1, gdHorizontal, {0, 0, 1, 1}},
      // A one-pixel span takes the start (MulDiv answers -1 there).
      {bl8g, 2, 0, 2, 0, 40, 200, gdHorizontal, {40}},
      {bl8g, 0, 1, 0, 1, 40, 200, gdVertical, {40}},
      // The clamped rectangle gives the span.
      {bl8g, -3, 0, 100, 0, 0, 100, gdHorizontal, {0, 25, 50, 75, 100}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE("format " + std::to_string(t.Format) + " from " + std::to_string(t.Start));
    auto b = Make(5, 5, t.Format, false, 0);
    b->GradientFillRect(t.x1, t.y1, t.x2, t.y2, t.Start, t.End, t.Dir);
    for (size_t i = 0; i < t.Expected.size(); ++i) {
      // Expected starts at the first pixel really written, so a negative x1 moves to 0. Only the
      // horizontal x is clamped; a vertical case with a negative y1 would need the same here.
      const int32_t x = t.Dir == gdHorizontal ? std::max(t.x1, 0) + static_cast<int32_t>(i) : t.x1;
      const int32_t y = t.Dir == gdVertical ? t.y1 + static_cast<int32_t>(i) : t.y1;
      double got = 0;
      // Read with the typed accessors, because GetPixels would reduce 16-bit and float levels to a
      // byte. The default branch reads one byte per pixel, so a case in a new format may need its
      // own branch.
      switch (t.Format) {
        case bl1g: got = b->GetPixels_bl1g(x, y) ? 1 : 0; break;
        case bl16g: got = b->GetPixels_bl16g(x, y); break;
        case bl32f: got = b->GetPixels_bl32f(x, y); break;
        default: got = b->GetPixels_bl8(x, y); break;
      }
      EXPECT_EQ(got, t.Expected[i]) << "step " << i;
    }
  }
  // Outside the rectangle nothing changes.
  auto part = Make(5, 5, bl8g, false, 9);
  part->GradientFillRect(1, 1, 3, 3, 100, 200, gdVertical);
  EXPECT_EQ(part->GetPixels_bl8(0, 1), 9);
  EXPECT_EQ(part->GetPixels_bl8(4, 3), 9);
  EXPECT_EQ(part->GetPixels_bl8(1, 0), 9);
  // Rows 1 to 3 make a span of 2, so the middle row is 100 + 100 / 2 = 150.
  EXPECT_EQ(part->GetPixels_bl8(2, 2), 150);
}

TEST_F(BitmapTest, ColourGradientsGoChannelByChannel) {
  // Red (TColor 0x0000FF) to blue (0xFF0000) over a span of 3.
  auto rgb = Make(4, 2, bl24RGB, false);
  rgb->GradientFill(0x0000FF, 0xFF0000, gdHorizontal);
  // In the order b, g, r. Blue rises by 255 / 3 = 85 a step while red falls by the same amount,
  // and green stays 0.
  const TRGB expected[] = {{0, 0, 255}, {85, 0, 170}, {170, 0, 85}, {255, 0, 0}};
  for (int32_t x = 0; x < 4; ++x) EXPECT_TRUE(SameRGB(rgb->GetPixels(x, 1), expected[x])) << Show(rgb->GetPixels(x, 1));

  // The fourth byte of bl32RGB stays; a one-row span takes the start colour.
  auto rgba = Make(2, 3, bl32RGB, false);
  rgba->Fill(TRGBA{0, 0, 0, 42});
  rgba->GradientFillRect(0, 1, 1, 1, 0x00FF00, 0x0000FF, gdVertical);
  const TRGBA p = rgba->GetPixels_bl32RGB(1, 1);
  EXPECT_EQ((std::vector<int>{p.b, p.g, p.r, p.a}), (std::vector<int>{0, 255, 0, 42}));
  const TRGBA q = rgba->GetPixels_bl32RGB(1, 0);
  // Row 0 lies outside the rectangle and keeps both its black and its fourth byte.
  EXPECT_EQ((std::vector<int>{q.b, q.g, q.r, q.a}), (std::vector<int>{0, 0, 0, 42}));

  auto w48 = Make(3, 1, bl48RGB, false);
  w48->GradientFill(0x000000, 0xFFFFFF, gdHorizontal);
  // The gradient is worked out in bytes and then widened: 127.5 rounds to 128, and 128 x 257 =
  // 32896. Working in 16 bits would give 32768.
  EXPECT_EQ(w48->GetPixels_bl48RGB(1, 0), (TRGB48{128 * 257, 128 * 257, 128 * 257}));
}

TEST_F(BitmapTest, AlphaFillsGoToTheAlphaChannel) {
  auto b = Make(10, 10, bl24RGB, false, 0);
  b->AlphaFill(200, false);
  ASSERT_NE(b->AlphaChannelOpt(), nullptr);
  TBLBitmap& alpha = *b->AlphaChannelOpt();
  // With false the value replaces what was there, and the channel is created on the way.
  EXPECT_EQ(alpha.GetPixels_bl8(9, 9), 200);
  EXPECT_FALSE(alpha.Full());

  // Scaled: multiplied by Value / 255 and rounded; 255 x 128/255 = 128,
  // 100 x 128/255 = 50.2 -> 50.
  b->AlphaFill(255, false);
  EXPECT_TRUE(alpha.Full());
  b->AlphaFillRect(0, 0, 4, 9, 128, true);
  EXPECT_EQ(alpha.GetPixels_bl8(4, 9), 128);
  EXPECT_EQ(alpha.GetPixels_bl8(5, 9), 255);
  EXPECT_FALSE(alpha.Full());
  // Columns 5 to 9 are set to 100 outright, then only their row 0 is scaled. Rows 0 and 1 of
  // column 9 thus show the two modes side by side.
  b->AlphaFillRect(5, 0, 9, 9, 100, false);
  b->AlphaFillRect(5, 0, 9, 0, 128, true);
  EXPECT_EQ(alpha.GetPixels_bl8(9, 0), 50);
  EXPECT_EQ(alpha.GetPixels_bl8(9, 1), 100);
  b->AlphaFill(255, true);  // a factor of 1 changes nothing
  EXPECT_EQ(alpha.GetPixels_bl8(9, 0), 50);

  // The form with two values and a direction is a gradient. Over 10 rows the span is 9, so each
  // row adds 10.
  b->AlphaFill(0, 90, gdVertical);
  EXPECT_EQ(alpha.GetPixels_bl8(3, 0), 0);
  EXPECT_EQ(alpha.GetPixels_bl8(3, 3), 30);
  EXPECT_EQ(alpha.GetPixels_bl8(3, 9), 90);
  b->AlphaFillRect(0, 0, 0, 0, 7, 9, gdHorizontal);
  // A single pixel has no span and takes the start value, as in the other gradients.
  EXPECT_EQ(alpha.GetPixels_bl8(0, 0), 7);

  // An alpha channel fills itself.
  auto channel = TBLBitmap::CreateAsAlphaChannel(4, 4, blMemory);
  channel->AlphaFillRect(0, 0, 1, 1, 0, false);
  EXPECT_EQ(channel->GetPixels_bl8(1, 1), 0);
  // Outside the rectangle the channel still has its initial 255: a new alpha channel is opaque.
  EXPECT_EQ(channel->GetPixels_bl8(2, 2), 255);
  EXPECT_FALSE(channel->Full());
  EXPECT_EQ(channel->AlphaChannelOpt(), nullptr);
}

TEST_F(BitmapTest, PaletteQueries) {
  auto b = Make(2, 2, bl8p, false);
  ASSERT_EQ(b->PaletteLength(), 256);
  // Null here means that every entry is black, even with all 256 entries present.
  EXPECT_TRUE(b->IsPaletteNull());
  // One channel at 1 in the last entry is enough, so the test for null has to look at the whole
  // palette.
  b->SetPalette(255, TRGB{0, 0, 1});
  EXPECT_FALSE(b->IsPaletteNull());
  // Outside the palette: black, and writes are ignored.
  for (int32_t i = 0; i < 256; ++i) b->SetPalette(i, TRGB{9, 9, 9});
  b->SetPalette(256, TRGB{1, 1, 1});
  b->SetPalette(-1, TRGB{1, 1, 1});
  EXPECT_TRUE(SameRGB(b->GetPalette(256), TRGB{}));
  EXPECT_TRUE(SameRGB(b->GetPalette(-1), TRGB{}));
  // Entry 255 is where a wrapped -1 or a clamped 256 would have landed. It still holds 9, so those
  // writes were dropped.
  EXPECT_TRUE(SameRGB(b->GetPalette(255), (TRGB{9, 9, 9})));

  // An empty palette is null, and copies as empty with PaletteUsed 256.
  TBLBitmap empty;
  EXPECT_TRUE(empty.IsPaletteNull());
  // Set to something other than 256 first, so that the 256 below can only come from the copy.
  b->SetPaletteUsed(16);
  // The bitmap it is called on is the source and the argument the target: b loses its 256 entries
  // here.
  empty.CopyPaletteTo(b.get());
  EXPECT_EQ(b->PaletteLength(), 0);
  EXPECT_EQ(b->PaletteUsed(), 256);
  EXPECT_EQ(b->PaletteBuffer(), nullptr);
}

TEST_F(BitmapTest, ShapeFillRedrawsTheBitmap) {
  // Size and colour differ from the result on purpose, so the checks show that the shape call
  // resizes the bitmap and paints over the old pixels.
  auto b = Make(4, 4, bl24RGB, false, 0x123456);
  b->FillWithShape(blsEllipse, 10, 10, 0, 1, 0xFFFFFF, false, true, 0, 1.0);
  EXPECT_EQ(b->Width(), 10);
  EXPECT_EQ(b->Height(), 10);
  // White inside its black outline, white in the corners.
  EXPECT_TRUE(SameRGB(b->GetPixels_bl24RGB(5, 5), ColorToTRGB(0xFFFFFF)));
  EXPECT_TRUE(SameRGB(b->GetPixels_bl24RGB(0, 0), ColorToTRGB(0xFFFFFF)));
  // Column 0 at mid-height is where the ellipse touches the left edge, so the outline must be
  // there. The limit of 128 asks for a dark pixel rather than pure black, which allows for a
  // blended edge.
  EXPECT_LT(b->GetPixels_bl24RGB(0, 5).r, 128);
}
