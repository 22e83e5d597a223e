/*
 * Checks how a bitmap's alpha is stored, moved, merged and feathered, and how whole images are
 * assigned, swapped, stacked as saved states and carried as Base64 text. A typical test builds a
 * tiny TBLBitmap, writes raw bytes through Row, runs one operation and reads the bytes back, so
 * expected values follow from pixel layout. The swap and switch tests instead read the bitmap
 * through the Fields table: Snapshot turns each getter into a number and ExpectSame compares two
 * such lists by index. Callbacks cannot be compared directly, so they report themselves through
 * the shared gLastTag. The Base64 round trip checks its payload with an outside decoder, so an
 * encoder and decoder sharing one mistake would still be noticed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/bitmap.h"
#include "bitmap_fixture.h"
#include "foundation/colors.h"
#include "io/file_formats.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;
using testsupport::MessageOf;

// Callers index the result in bytes, not pixels: in bl24RGB pixel x starts at x * 3 with blue,
// green, red, and in bl32RGB its alpha sits at x * 4 + 3. So index 6 of a bl24RGB row is the blue
// of the third pixel.
uint8_t* Row(TBLBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// A bl24RGB bitmap of one pixel (r, g, b) with alpha a.
void OnePixel(TBLBitmap& b, uint8_t r, uint8_t g, uint8_t bl, uint8_t a) {
  // Allocating afresh on each call lets a test reuse one bitmap after a merge has dropped its
  // channel. The colour bytes are not filled here, so the three writes below must set every one of
  // them.
  b.Allocate(1, 1, bl24RGB, blNoFill, 255);
  Row(b, 0)[0] = bl;
  Row(b, 0)[1] = g;
  Row(b, 0)[2] = r;
  // AlphaChannel() supplies a channel when there is none, so it can be dereferenced.
  // AlphaChannelOpt() only looks and may return null.
  Row(*b.AlphaChannel(), 0)[0] = a;
}

// ---- Alpha channel

struct TMergeCase {
  // Color and Background each stand for all three channels of a grey, so the blue and the red byte
  // must come out equal.
  uint8_t Color, Background, Alpha;
};

class MergeAlpha : public BitmapTest, public ::testing::WithParamInterface<TMergeCase> {};

// Expected values from the floor of the exact quotient, not from the
// shift the code uses.
TEST_P(MergeAlpha, BlendsWithFloorBy256) {
  const TMergeCase c = GetParam();
  TBLBitmap b;
  OnePixel(b, c.Color, c.Color, c.Color, c.Alpha);
  b.RemoveAlphaChannel(true, MakeColor(c.Background, c.Background, c.Background));
  // Floor matters for negative differences: black at alpha 128 over white is 255 + floor(-127.5) =
  // 255 - 128 = 127, while truncation toward zero would give 128. Dividing by 256 also means alpha
  // 255 falls just short of full weight: 255 * 255 / 256 = 254.004, hence 254.
  const auto expected =
      static_cast<int>(c.Background + std::floor((c.Color - c.Background) * static_cast<double>(c.Alpha) / 256.0));
  EXPECT_EQ(Row(b, 0)[0], expected);
  EXPECT_EQ(Row(b, 0)[2], expected);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

// The last two cases exercise rounding in each direction. For 13 over 250 at alpha 1 the step is
// floor(-237 / 256) = -1, giving 249; for 250 over 3 at alpha 129 it is floor(31863 / 256) = 124,
// giving 127.
INSTANTIATE_TEST_SUITE_P(Cases, MergeAlpha,
                         ::testing::Values(TMergeCase{255, 0, 255},    // opaque white over black: 254
                                           TMergeCase{0, 255, 128},    // black half over white: 127
                                           TMergeCase{0, 255, 255},    // opaque black over white: 0
                                           TMergeCase{200, 10, 0},     // transparent: the background
                                           TMergeCase{100, 100, 77},   // same colour stays
                                           TMergeCase{13, 250, 1}, TMergeCase{250, 3, 129}));

TEST_F(BitmapTest, MergeUsesEachChannelOfTheBackground) {
  TBLBitmap b;
  OnePixel(b, 0, 0, 0, 128);
  b.RemoveAlphaChannel(true, vcl::clWhite);
  EXPECT_EQ(Row(b, 0)[0], 127);
  OnePixel(b, 255, 255, 255, 255);
  b.RemoveAlphaChannel(true, MakeColor(0, 0, 0));
  EXPECT_EQ(Row(b, 0)[1], 254);
  // Without Merge the pixels stay.
  OnePixel(b, 9, 8, 7, 0);
  // Alpha 0 would turn the pixel white in a merge, so a red byte still at 9 proves that the
  // channel was dropped without blending.
  b.RemoveAlphaChannel(false, vcl::clWhite);
  EXPECT_EQ(Row(b, 0)[2], 9);
}

TEST_F(BitmapTest, AlphaLocationMovesAlphaBetweenChannelAndFourthByte) {
  // The values written below are 1, 11, 21 in the first row and 41, 51, 61 in the second. They are
  // distinct and never 0, so a shifted, swapped or skipped pixel shows up.
  TBLBitmap b(3, 2, bl24RGB, 0x000000, 255);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) Row(*b.AlphaChannel(), y)[x] = static_cast<uint8_t>(40 * y + 10 * x + 1);
  // A bl24RGB pixel has no fourth byte, so moving the alpha there has to widen the image to
  // bl32RGB.
  b.SetAlphaLocation(iaRGBA);
  ASSERT_EQ(b.PixelFormat(), bl32RGB);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(Row(b, y)[x * 4 + 3], 40 * y + 10 * x + 1) << x << "," << y;

  // The fourth bytes change; back to the channel they go along.
  Row(b, 1)[2 * 4 + 3] = 200;
  // Only the alpha moves back; the pixels stay four bytes wide. The 200 written at byte 11 of row
  // 1 belongs to pixel (2, 1), so it must turn up at index 2 of that channel row.
  b.SetAlphaLocation(iaAlphaChannel);
  EXPECT_EQ(b.PixelFormat(), bl32RGB);
  EXPECT_EQ(Row(*b.AlphaChannelOpt(), 1)[2], 200);
  EXPECT_EQ(Row(*b.AlphaChannelOpt(), 0)[1], 11);

  b.SetAlphaLocation(iaRGBA);
  // Narrowing to bl24RGB removes the byte that held the alpha, so the location has to fall back to
  // the channel.
  b.SetPixelFormat(bl24RGB);
  EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);

  // An alpha channel itself has no location to change.
  TBLBitmap* alpha = b.AlphaChannel();
  alpha->SetAlphaLocation(iaRGBA);
  EXPECT_EQ(alpha->PixelFormat(), bl8g);
}

TEST_F(BitmapTest, SynchronizeRGBAInBothDirections) {
  // Fourth bytes all 255: bl24RGB with a Full channel of 255.
  TBLBitmap b(2, 2, bl32RGB, blNoFill, 255);
  // Two pixels of four bytes make 8 bytes per row, colour and alpha alike.
  for (int32_t y = 0; y < 2; ++y) std::memset(Row(b, y), 255, 8);
  // The first argument picks the direction: true carries the fourth bytes into the channel, false
  // carries the channel into the fourth bytes. With the second argument true this image also ends
  // as bl24RGB; the next case passes false and stays bl32RGB.
  b.SynchronizeRGBA(true, true);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_TRUE(b.AlphaChannelOpt()->Full());

  // A transparent byte clears Full and is copied.
  TBLBitmap c(2, 2, bl32RGB, blNoFill, 255);
  for (int32_t y = 0; y < 2; ++y) std::memset(Row(c, y), 255, 8);
  // Byte 7 is 1 * 4 + 3, the alpha of pixel (1, 1). One value below 255 is enough to make the
  // channel no longer Full.
  Row(c, 1)[7] = 5;
  c.SynchronizeRGBA(true, false);
  EXPECT_EQ(c.PixelFormat(), bl32RGB);
  EXPECT_FALSE(c.AlphaChannelOpt()->Full());
  EXPECT_EQ(Row(*c.AlphaChannelOpt(), 1)[1], 5);

  // The other way: a bl24RGB image becomes bl32RGB with the alpha values.
  TBLBitmap d(2, 1, bl24RGB, 0x102030, 255);
  Row(*d.AlphaChannel(), 0)[0] = 17;
  Row(*d.AlphaChannel(), 0)[1] = 250;
  d.SynchronizeRGBA(false, true);
  ASSERT_EQ(d.PixelFormat(), bl32RGB);
  EXPECT_EQ(Row(d, 0)[3], 17);
  EXPECT_EQ(Row(d, 0)[7], 250);
  // The colour must survive the widening. In 0x102030 the low byte 0x30 is red, which lies third
  // in the pixel.
  EXPECT_EQ(Row(d, 0)[2], 0x30);

  // A channel of another size is taken at the image size.
  TBLBitmap e(4, 2, bl32RGB, blNoFill, 255);
  // The channel is 2 by 1 for an image of 4 by 2. Both of its values are 0, so any way of scaling
  // it gives 0, and the second image row can be checked although the channel has only one.
  auto small = TBLBitmap::CreateAsAlphaChannel(2, 1, blMemory);
  Row(*small, 0)[0] = 0;
  Row(*small, 0)[1] = 0;
  e.ReplaceAlphaChannel(std::move(small));
  e.SynchronizeRGBA(false, false);
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Row(e, 1)[x * 4 + 3], 0);
}

TEST_F(BitmapTest, ReplaceDetachAndSyncAlphaChannel) {
  TBLBitmap b(4, 4, bl24RGB, 0xFFFFFF, 255);
  auto channel = std::make_unique<TBLBitmap>(2, 2, bl8g, 0, 255);
  // Ownership goes to the bitmap on the next line. The raw pointer is kept to prove identity, and
  // stays usable because first b and later detached own the same object.
  TBLBitmap* raw = channel.get();
  b.ReplaceAlphaChannel(std::move(channel));
  EXPECT_EQ(b.AlphaChannelOpt(), raw);
  EXPECT_TRUE(raw->IsAlpha());

  // Brought to the image size; pixels of alpha 0 are cleared to black.
  b.SyncAlphaChannel(false, true);
  EXPECT_EQ(raw->Width(), 4);
  EXPECT_EQ(raw->Height(), 4);
  EXPECT_FALSE(raw->Full());
  EXPECT_EQ(Row(b, 3)[0], 0);

  // Detaching hands ownership to the caller, so b has no channel afterwards. A second call with
  // false then returns null, while true makes a new channel instead.
  std::unique_ptr<TBLBitmap> detached = b.DetachAlphaChannel(false);
  EXPECT_EQ(detached.get(), raw);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.DetachAlphaChannel(false), nullptr);
  std::unique_ptr<TBLBitmap> created = b.DetachAlphaChannel(true);
  ASSERT_NE(created, nullptr);
  // Either the flag is already set or SyncFull reports the channel as full; the test accepts both.
  EXPECT_TRUE(created->Full() || created->SyncFull());

  // Without a channel and without ClearHiddenContent one is made.
  b.SyncAlphaChannel(false, false);
  EXPECT_NE(b.AlphaChannelOpt(), nullptr);
}

TEST_F(BitmapTest, ColorFromAlphaAndTransparentColors) {
  TBLBitmap b(3, 1, bl24RGB, MakeColor(10, 20, 30), 255);
  Row(*b.AlphaChannel(), 0)[0] = 0;
  Row(*b.AlphaChannel(), 0)[1] = 100;
  Row(*b.AlphaChannel(), 0)[2] = 101;
  // Both ends of the alpha range count: the pixels with alpha 0 and 100 are recoloured and the one
  // with 101 keeps its blue of 30.
  b.SetColorFromAlpha(0, 100, TRGB{1, 2, 3});  // b, g, r
  EXPECT_EQ(Row(b, 0)[0], 1);
  EXPECT_EQ(Row(b, 0)[3], 1);
  EXPECT_EQ(Row(b, 0)[6], 30);  // alpha 101 is outside

  TBLBitmap c(3, 1, bl24RGB, MakeColor(100, 100, 100), 255);
  Row(c, 0)[3 + 2] = 105;  // red 105
  Row(c, 0)[6 + 1] = 106;  // green 106
  TRGB color;
  color.r = color.g = color.b = 100;
  // The tolerance of 5 is inclusive and holds per channel. Red 105 is off by 5 and gets alpha 7;
  // green 106 is off by 6, so that one channel keeps the third pixel at 255.
  c.SetTransparentColors(color, 5, 7);
  EXPECT_EQ(Row(*c.AlphaChannelOpt(), 0)[0], 7);
  EXPECT_EQ(Row(*c.AlphaChannelOpt(), 0)[1], 7);
  EXPECT_EQ(Row(*c.AlphaChannelOpt(), 0)[2], 255);
  EXPECT_FALSE(c.AlphaChannelOpt()->Full());
}

// ---- Assignment

TEST_F(BitmapTest, AssignCopiesImageAlphaAndAttributes) {
  TBLBitmap source(5, 3, bl8p, blNoFill, 255);
  bitmaptest::WriteRows(source, 3);
  source.SetPalette(7, TRGB{1, 2, 3});
  source.SetDefaultDitherMethod(blDithering);
  source.SetBlackValue(4);
  source.SetOrigin(blboTOPLEFT);
  Row(*source.AlphaChannel(), 2)[4] = 9;
  source.Params().SetFileType(3);

  // The target starts with another size and format, so nothing checked below can be left over from
  // its own allocation.
  TBLBitmap target(2, 2, bl24RGB, 0, 255);
  target.Assign(&source);
  EXPECT_EQ(target.Width(), 5);
  EXPECT_EQ(target.PixelFormat(), bl8p);
  EXPECT_EQ(target.Origin(), blboTOPLEFT);
  for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(Row(target, y), Row(source, y), 5), 0) << y;
  EXPECT_EQ(target.GetPalette(7).g, 2);
  EXPECT_EQ(target.DefaultDitherMethod(), blDithering);
  EXPECT_EQ(target.BlackValue(), 4);
  ASSERT_NE(target.AlphaChannelOpt(), nullptr);
  // The values must match but the objects must differ, since each bitmap owns its channel.
  EXPECT_NE(target.AlphaChannelOpt(), source.AlphaChannelOpt());
  EXPECT_EQ(Row(*target.AlphaChannelOpt(), 2)[4], 9);
  // Asked before Params() is called on the target, so that the call itself cannot be what enables
  // them.
  EXPECT_TRUE(target.ParamsEnabled());
  EXPECT_EQ(target.Params().FileType(), 3);

  // An independent copy.
  Row(source, 0)[0] ^= 0xFF;
  // The source byte was just inverted bit by bit, so the two can be equal only if both bitmaps
  // share the same memory.
  EXPECT_NE(Row(target, 0)[0], Row(source, 0)[0]);

  // Without parameters through AssignEx(..., False).
  TBLBitmap other;
  other.AssignEx(&source, false);
  EXPECT_FALSE(other.ParamsEnabled());
}

TEST_F(BitmapTest, AssignWithoutAlphaRemovesItAssignImageKeepsIt) {
  TBLBitmap source(2, 2, bl24RGB, 0x123456, 255);
  // Alpha 128 gives the target a channel of its own, while the source's 255 leaves it without one.
  // Assign takes over that absence; AssignImage below replaces the pixels and leaves the target's
  // channel alone.
  TBLBitmap a(2, 2, bl24RGB, 0, 128);
  a.Assign(&source);
  EXPECT_EQ(a.AlphaChannelOpt(), nullptr);
  TBLBitmap b(2, 2, bl24RGB, 0, 128);
  b.AssignImage(&source);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Row(*b.AlphaChannelOpt(), 1)[1], 128);
  EXPECT_EQ(Row(b, 1)[0], 0x12);  // TColor $00BBGGRR: blue first in the pixel
}

TEST_F(BitmapTest, AssignSourcesAndErrors) {
  TBLBitmap b(2, 2, bl24RGB, 0x010203, 255);
  struct TOther : vcl::TObject {};
  TOther other;
  EXPECT_EQ(MessageOf([&] { b.Assign(&other); }), "Invalid Source");
  // Null is treated differently by the two calls: Assign accepts it and leaves the bitmap as it
  // was, AssignImage throws.
  EXPECT_NO_THROW(b.Assign(nullptr));
  EXPECT_EQ(b.Width(), 2);
  EXPECT_THROW(b.AssignImage(nullptr), vcl::Exception);

  // An empty source leaves run-time bitmap storage alone.
  TBLBitmap shown;
  // The location is set before Allocate so that the pixels are created in a run-time bitmap from
  // the start.
  shown.SetLocation(blTBitmap);
  shown.Allocate(3, 3, bl24RGB, 0xABCDEF, 255);
  ASSERT_EQ(shown.Location(), blTBitmap);
  TBLBitmap empty;
  shown.Assign(&empty);
  EXPECT_EQ(shown.Width(), 3);
  EXPECT_EQ(Row(shown, 2)[0], 0xAB);
  // A real source reshapes it in place.
  shown.Assign(&b);
  EXPECT_EQ(shown.Location(), blTBitmap);
  EXPECT_EQ(shown.Width(), 2);
  EXPECT_EQ(Row(shown, 1)[2], 0x03);

  // A run-time bitmap source.
  vcl::TBitmap vclBitmap;
  vclBitmap.SetPixelFormat(vcl::pf24bit);
  vclBitmap.SetSize(4, 2);
  static_cast<uint8_t*>(vclBitmap.ScanLine(1))[3] = 77;
  TBLBitmap fromVcl;
  fromVcl.Assign(&vclBitmap);
  EXPECT_EQ(fromVcl.Width(), 4);
  EXPECT_EQ(fromVcl.PixelFormat(), bl24RGB);
  EXPECT_EQ(Row(fromVcl, 1)[3], 77);
  // Reading from the run-time bitmap must not convert it.
  EXPECT_EQ(vclBitmap.PixelFormat(), vcl::pf24bit);
}

TEST_F(BitmapTest, AssignRectCopiesInclusiveRectangle) {
  // Ten pixels of one bit take two bytes per row, which is what the loop below clears. The highest
  // bit is the leftmost pixel, so 0x20 sets pixel 2.
  TBLBitmap source(10, 4, bl1g, blNoFill, 255);
  for (int32_t y = 0; y < 4; ++y) std::memset(Row(source, y), 0, 2);
  Row(source, 1)[0] = 0x20;  // pixel (2, 1)
  Row(*source.AlphaChannel(), 1)[2] = 33;
  TBLBitmap part;
  // Both corners belong to the rectangle: columns 2 to 4 and rows 1 to 2 give 3 by 2 pixels.
  part.AssignRect(&source, TRect{2, 1, 4, 2}, false);
  EXPECT_EQ(part.Width(), 3);
  EXPECT_EQ(part.Height(), 2);
  EXPECT_EQ(part.PixelFormat(), bl1g);
  // Source pixel (2, 1) lands at (0, 0), so its bit moves from 0x20 to 0x80. The mask 0xE0 keeps
  // the three real pixels and ignores the padding bits after them.
  EXPECT_EQ(Row(part, 0)[0] & 0xE0, 0x80);
  EXPECT_EQ(Row(*part.AlphaChannelOpt(), 0)[0], 33);
  // Inverted: nothing; beyond the source: zeros.
  part.AssignRect(&source, TRect{4, 0, 3, 0}, false);
  // The rectangle ends at column 3, left of its start at 4, so the earlier result stays in place.
  EXPECT_EQ(part.Width(), 3);
  TBLBitmap gray(2, 2, bl8g, 200, 255);
  TBLBitmap beyond;
  // Only source pixel (1, 1) lies inside the 2 by 2 image. It becomes (0, 0), and the other three
  // pixels of the result have no source.
  beyond.AssignRect(&gray, TRect{1, 1, 2, 2}, false);
  EXPECT_EQ(Row(beyond, 0)[0], 200);
  EXPECT_EQ(Row(beyond, 0)[1], 0);
  EXPECT_EQ(Row(beyond, 1)[0], 0);
}

TEST_F(BitmapTest, AssignToSizes) {
  TBLBitmap b(80, 60, bl24RGB, 0x0000FF, 255);
  vcl::TBitmap dest;
  // Negative sizes are taken by their magnitude here and give 40 by 30; zeros, used next, keep the
  // size of the source.
  b.AssignTo(&dest, -40, -30, rfNone);
  EXPECT_EQ(dest.Width(), 40);
  EXPECT_EQ(dest.Height(), 30);
  EXPECT_EQ(dest.PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(static_cast<uint8_t*>(dest.ScanLine(29))[2], 0xFF);
  b.AssignTo(&dest, 0, 0, rfNone);
  EXPECT_EQ(dest.Width(), 80);
  // The smaller of the two factors wins: 20 / 80 = 0.25 against 100 / 60, so the height becomes 60
  // * 0.25 = 15. In the 1000 by 1000 box below both factors exceed 1 and the image stays at 80.
  b.AssignTo(&dest, 20, 100, rfNone);  // fitted, shrinking only
  EXPECT_EQ(dest.Width(), 20);
  EXPECT_EQ(dest.Height(), 15);
  b.AssignTo(&dest, 1000, 1000, rfNone);
  EXPECT_EQ(dest.Width(), 80);
  TBLBitmap blDest;
  b.AssignTo(&blDest, 0.5, rfNone);
  EXPECT_EQ(blDest.Width(), 40);
  EXPECT_EQ(blDest.Height(), 30);
  struct TOther : vcl::TObject {};
  TOther other;
  EXPECT_EQ(MessageOf([&] { b.AssignTo(&other, 0, 0, rfNone); }), "Invalid Destination");
}

// ---- Moving images: every field in a table, so a forgotten one fails

struct TField {
  // Every getter returns an int64_t so that sizes, flags, enums and addresses fit in one list.
  // Comparing addresses shows that the object itself moved and was not copied.
  const char* Name;
  std::function<int64_t(TBLBitmap&)> Get;
};

// A stored callback cannot be tested for equality, so MakeDistinct gives each one its own number
// to write here. Calling the callback then tells which one a bitmap holds.
int64_t gLastTag = 0;

// The position in this table is the only link between a value in a Snapshot and its name, so both
// lists must come from the same table. A field added to the bitmap is covered by the swap and
// switch tests only once it has a row here.
const std::vector<TField>& Fields() {
  static const std::vector<TField> fields = {
      {"Width", [](TBLBitmap& b) { return b.Width(); }},
      {"Height", [](TBLBitmap& b) { return b.Height(); }},
      {"BitCount", [](TBLBitmap& b) { return b.BitCount(); }},
      {"ChannelCount", [](TBLBitmap& b) { return b.ChannelCount(); }},
      {"RowLen", [](TBLBitmap& b) { return b.RowLen(); }},
      {"PixelFormat", [](TBLBitmap& b) { return b.PixelFormat(); }},
      {"PaletteLength", [](TBLBitmap& b) { return b.PaletteLength(); }},
      {"PaletteUsed", [](TBLBitmap& b) { return b.PaletteUsed(); }},
      {"Palette[7]", [](TBLBitmap& b) { return b.GetPalette(7).r; }},
      {"AlphaChannel", [](TBLBitmap& b) { return reinterpret_cast<intptr_t>(b.AlphaChannelOpt()); }},
      {"IsAlpha", [](TBLBitmap& b) { return b.IsAlpha(); }},
      {"AlphaLocation", [](TBLBitmap& b) { return b.AlphaLocation(); }},
      {"Memory", [](TBLBitmap& b) { return reinterpret_cast<intptr_t>(b.Memory()); }},
      {"TBitmapScanlines", [](TBLBitmap& b) { return static_cast<int64_t>(b.TBitmapScanlines().size()); }},
      {"Location", [](TBLBitmap& b) { return b.Location(); }},
      {"Full", [](TBLBitmap& b) { return b.Full(); }},
      {"EncapsulatedFromTBitmap", [](TBLBitmap& b) { return b.EncapsulatedFromTBitmap(); }},
      {"EncapsulatedFromMemory", [](TBLBitmap& b) { return b.EncapsulatedFromMemory(); }},
      {"FragmentsCount", [](TBLBitmap& b) { return b.FragmentsCount(); }},
      {"RowsPerFragment", [](TBLBitmap& b) { return b.RowsPerFragment(); }},
      {"Origin", [](TBLBitmap& b) { return b.Origin(); }},
      {"MemMap", [](TBLBitmap& b) { return reinterpret_cast<intptr_t>(&b.MemMap()); }},
      {"DefaultDitherMethod", [](TBLBitmap& b) { return b.DefaultDitherMethod(); }},
      {"BitAlignment", [](TBLBitmap& b) { return b.BitAlignment(); }},
      {"MemoryAllocator", [](TBLBitmap& b) { return b.MemoryAllocator(); }},
      {"VirtualBitmapProvider", [](TBLBitmap& b) { return reinterpret_cast<intptr_t>(b.VirtualBitmapProvider()); }},
      {"OnRenderVirtualPixel", [](TBLBitmap& b) { return static_cast<bool>(b.OnRenderVirtualPixel()); }},
      {"IsVirtual", [](TBLBitmap& b) { return b.IsVirtual(); }},
      {"OnChanged",
       [](TBLBitmap& b) {
         // Cleared first, so a bitmap without a handler reports 0 and not the tag left by the
         // previous call.
         gLastTag = 0;
         if (b.OnChanged()) b.OnChanged()(&b);
         return gLastTag;
       }},
      {"OnProgress",
       [](TBLBitmap& b) {
         gLastTag = 0;
         if (b.OnProgress()) b.OnProgress()(&b, 0);
         return gLastTag;
       }},
      {"Modified", [](TBLBitmap& b) { return b.Modified(); }},
  };
  return fields;
}

// Taking a snapshot must not change the bitmap, which is why the table asks AlphaChannelOpt() and
// not AlphaChannel(), which could make a channel.
std::vector<int64_t> Snapshot(TBLBitmap& b) {
  std::vector<int64_t> values;
  for (const TField& f : Fields()) values.push_back(f.Get(b));
  return values;
}

void ExpectSame(const std::vector<int64_t>& Actual, const std::vector<int64_t>& Expected, const char* What) {
  // A length mismatch ends the helper here, before the loop can index past the shorter list.
  ASSERT_EQ(Actual.size(), Expected.size());
  for (size_t i = 0; i < Actual.size(); ++i) EXPECT_EQ(Actual[i], Expected[i]) << What << ": " << Fields()[i].Name;
}

// Two bitmaps that differ in every field of the table.
void MakeDistinct(TBLBitmap& a, TBLBitmap& b) {
  // Allocator, location and alignment come before Allocate, so they already apply when the pixel
  // storage is made.
  a.SetMemoryAllocator(blmaSystem);
  a.SetLocation(blMemory);
  a.SetBitAlignment(8);
  a.Allocate(5, 3, bl8p, blNoFill, 255);
  // TRGB holds blue, green, red, so 77 is the red value that the Palette[7] row reads.
  a.SetPalette(7, TRGB{0, 0, 77});
  a.SetPaletteUsed(16);
  a.SetOrigin(blboTOPLEFT);
  // Called only for its side effect of giving a an alpha channel; b keeps its alpha in the fourth
  // byte and has none.
  a.AlphaChannel();
  a.SetFull(true);
  a.SetDefaultDitherMethod(blDithering);
  a.SetOnChanged([](vcl::TObject*) { gLastTag = 11; });
  a.SetOnProgress([](vcl::TObject*, int32_t) { gLastTag = 12; });
  // The handler does nothing, but its presence makes a virtual while b is not.
  a.SetOnRenderVirtualPixel([](vcl::TObject*, int32_t, int32_t, void*) {});
  // Set last, so that no earlier call in this block can leave the flag in the other state.
  a.SetModified(false);

  b.SetLocation(blTBitmap);
  b.Allocate(2, 4, bl32RGB, 0, 255);
  b.SetAlphaLocation(iaRGBA);
  b.SetOnChanged([](vcl::TObject*) { gLastTag = 21; });
  b.SetOnProgress([](vcl::TObject*, int32_t) { gLastTag = 22; });
  b.SetModified(true);
}

TEST_F(BitmapTest, SwapExchangesEveryField) {
  TBLBitmap a, b;
  MakeDistinct(a, b);
  const std::vector<int64_t> before_a = Snapshot(a);
  const std::vector<int64_t> before_b = Snapshot(b);
  for (size_t i = 0; i < before_a.size(); ++i) {
    // Fields both bitmaps hold at their defaults prove nothing here.
    const std::string name = Fields()[i].Name;
    if (name == "IsAlpha" || name == "EncapsulatedFromMemory" || name == "EncapsulatedFromTBitmap" ||
        name == "FragmentsCount" || name == "RowsPerFragment" || name == "VirtualBitmapProvider")
      continue;
    EXPECT_NE(before_a[i], before_b[i]) << "not distinct: " << Fields()[i].Name;
  }
  a.Swap(&b);
  ExpectSame(Snapshot(a), before_b, "a after swap");
  ExpectSame(Snapshot(b), before_a, "b after swap");
  // Swapping from the other side must undo the first swap completely, so neither object has a
  // special role.
  b.Swap(&a);
  ExpectSame(Snapshot(a), before_a, "a swapped back");
}

TEST_F(BitmapTest, SwitchToMovesEveryFieldAndEmptiesTheSource) {
  TBLBitmap a, b, fresh;
  MakeDistinct(a, b);
  const std::vector<int64_t> before_a = Snapshot(a);
  TBLBitmap target;
  a.SwitchTo(&target);
  ExpectSame(Snapshot(target), before_a, "target");
  // The source: empty, but Location and BitAlignment stay, and a virtual
  // pixel handler keeps it virtual.
  std::vector<int64_t> expected = Snapshot(fresh);
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string name = Fields()[i].Name;
    // These fields are not expected to match a fresh bitmap. Location, BitAlignment, IsVirtual and
    // MemMap are checked separately below.
    if (name == "Location" || name == "BitAlignment" || name == "OnRenderVirtualPixel" || name == "IsVirtual" ||
        name == "MemMap" || name == "OnChanged" || name == "OnProgress" || name == "Modified" ||
        name == "MemoryAllocator" || name == "PaletteUsed" || name == "DefaultDitherMethod")
      continue;
    EXPECT_EQ(Snapshot(a)[i], expected[i]) << "source: " << name;
  }
  EXPECT_EQ(a.Location(), blMemory);
  EXPECT_EQ(a.BitAlignment(), 8);
  EXPECT_TRUE(a.IsVirtual());
  EXPECT_TRUE(a.FullReallocate());
  EXPECT_NE(&a.MemMap(), &target.MemMap());
}

TEST_F(BitmapTest, SaveAndRestoreStateNest) {
  TBLBitmap b(3, 2, bl8g, 10, 255);
  // States form a stack. After the second SaveState it holds the 3 by 2 grey image and, above it,
  // the 5 by 5 image with alpha 100; each RestoreState takes the top one, so they come back in
  // reverse order.
  b.SaveState();
  EXPECT_EQ(b.SavedStatesCount(), 1);
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(Row(b, 1)[2], 10);  // an equal copy stays
  b.Allocate(5, 5, bl24RGB, 0xFFFFFF, 100);
  b.SaveState();
  b.Allocate(1, 1, bl8g, 0, 255);
  b.RestoreState();
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Row(*b.AlphaChannelOpt(), 4)[4], 100);
  b.RestoreState();
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.PixelFormat(), bl8g);
  EXPECT_EQ(Row(b, 1)[2], 10);
  // The first state had no channel, so restoring it must also remove the one that came with the 5
  // by 5 image.
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.SavedStatesCount(), 0);
  b.RestoreState();  // an empty stack changes nothing
  EXPECT_EQ(b.Width(), 3);
}

// ---- Load and save shortcuts

class BitmapIOShortcuts : public bitmaptest::BitmapWithFormatsTest {};

TEST_F(BitmapIOShortcuts, Base64TextForm) {
  // The line break at the end of the input must not reach the data URI.
  EXPECT_EQ(TBLBitmap::Base64ImageText(3, "QUJD\r\n"), "image/" + FindFileFormatInfo(3)->SuitableExtension() +
                                                           ";base64,QUJD");
  // Unknown types are named after JPEG; empty text stays empty.
  EXPECT_EQ(TBLBitmap::Base64ImageText(123456, "QQ=="),
            "image/" + FindFileFormatInfo(3)->SuitableExtension() + ";base64,QQ==");
  EXPECT_EQ(TBLBitmap::Base64ImageText(3, ""), "");
  // rfind with position 0 can match only at the start, so this is a prefix test. It passes for an
  // extension of either tif or tiff.
  EXPECT_EQ(TBLBitmap::Base64ImageText(1, "QQ==").rfind("image/tif", 0), 0u);
}

// Failures are reported in two ways: the buffer, stream and resource loads return false, while
// SetAsBase64 and a missing file throw. The expected /9j/ is Base64 for the bytes FF D8 FF that
// open a JPEG.
TEST_F(BitmapIOShortcuts, LoadsAndSavesOfFormatsWithoutReadersOrMissingFilesFail) {
  TBLBitmap b(2, 2, bl24RGB, 0, 255);
  vcl::TMemoryStream stream;
  // Metafiles are only read.
  EXPECT_FALSE(b.Write(stream, 9, nullptr));
  // A bitmap of no file type is given as JPEG.
  EXPECT_EQ(b.GetAsBase64().rfind("image/jpeg;base64,/9j/", 0), 0u);
  // The payload is valid Base64 for the four letters ABCD, so decoding succeeds and the error
  // comes from reading them as an image.
  EXPECT_EQ(MessageOf([&] { b.SetAsBase64("image/jpeg;base64,QUJDRA=="); }), "Read Error");
  EXPECT_NO_THROW(b.SetAsBase64(""));
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_FALSE(b.LoadFromBuffer(bytes, 4, 3));
  EXPECT_FALSE(b.LoadFromStream(stream, 0));
  EXPECT_FALSE(b.LoadFromResource("", "NAME", "RCDATA", 3));
  EXPECT_FALSE(b.IsResource());
  // A missing file is the stream's error, passed through to the caller.
  TBLBitmap empty;
  EXPECT_THROW(empty.LoadFromFile("/nonexistent/dir/x.png", false), vcl::EFOpenError);
}

// Python's strict decoder of what follows the comma; "failed" when it
// refuses (a line break inside the data, for one).
std::string PythonBase64Hex(const std::string& Payload) {
  const char* dir = getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/asb64XXXXXX";
  // mkstemp replaces the XXXXXX in place, so it needs the writable buffer of name, which
  // afterwards holds the real path.
  const int fd = mkstemp(name.data());
  if (fd < 0) return "mkstemp failed";
  const bool written = write(fd, Payload.data(), Payload.size()) == static_cast<ssize_t>(Payload.size());
  close(fd);
  // Stays in place when the write fails, Python is missing or the pipe cannot be opened. The
  // comparison in the test then fails; it is not skipped.
  std::string result = "failed";
  if (written && access("/usr/bin/python3", X_OK) == 0) {
    const std::string command = "/usr/bin/python3 -c \"import base64,sys; "
                                "print(base64.b64decode(open(sys.argv[1]).read(), validate=True).hex())\" '" +
                                name + "' 2>/dev/null";
    if (FILE* p = popen(command.c_str(), "r")) {
      result.clear();
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
      // Python ends with a non-zero status when it rejects the input, and any partial output is
      // dropped then.
      if (pclose(p) != 0) result = "failed";
    }
  }
  unlink(name.c_str());
  return result;
}

// Produces exactly what the Python command prints: two lowercase digits per byte, then the line
// feed that print adds. Byte 0x5A gives 5 and a.
std::string Hex(vcl::TMemoryStream& S) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  for (int64_t i = 0; i < S.Size(); ++i) {
    r += digits[p[i] >> 4];
    r += digits[p[i] & 15];
  }
  return r + "\n";
}

// A loaded PNG or BMP comes back from its data URI in the same format with
// the same pixels; the Base64 is one piece even when it is longer than a
// text line.
TEST_F(BitmapIOShortcuts, AsBase64RoundTripsThroughItsFormat) {
  for (TIOFileType type : {TIOFileType(8), TIOFileType(5)}) {
    SCOPED_TRACE(type);
    // The pattern set below gives every pixel its own colour without overflowing a byte: the
    // largest blue is 39 * 6 = 234 and the largest green 2 * 90 = 180.
    TBLBitmap source(40, 3, bl24RGB, 0, 255);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 40; ++x)
        source.SetPixels_bl24RGB(x, y, TRGB{uint8_t(x * 6), uint8_t(y * 90), uint8_t(x ^ 0x5A)});
    vcl::TMemoryStream file;
    ASSERT_TRUE(source.SaveToStream(file, type));
    // Saving leaves the position behind the written data, so it has to go back to the start before
    // loading.
    file.SetPosition(0);
    TBLBitmap b;
    ASSERT_TRUE(b.LoadFromStream(file, 0));
    // The file type remembered from loading decides the format of the data URI, so it is checked
    // before GetAsBase64 is used.
    ASSERT_EQ(b.FileType(), type);

    const std::string uri = b.GetAsBase64();
    const std::string prefix = "image/" + FindFileFormatInfo(type)->SuitableExtension() + ";base64,";
    ASSERT_EQ(uri.rfind(prefix, 0), 0u) << uri.substr(0, 40);
    const std::string payload = uri.substr(prefix.size());
    // 76 characters is the usual Base64 line length. Only a longer payload would have been
    // wrapped, which gives the next check its meaning.
    EXPECT_GT(payload.size(), 76u);
    EXPECT_EQ(payload.find_first_of("\r\n"), std::string::npos);
    vcl::TMemoryStream again;
    ASSERT_TRUE(b.SaveToStream(again, type));
    // The decoded payload must equal, byte for byte, what SaveToStream writes for the same bitmap
    // and type.
    EXPECT_EQ(PythonBase64Hex(payload), Hex(again));

    TBLBitmap c;
    c.SetAsBase64(uri);
    EXPECT_EQ(c.FileType(), type);
    ASSERT_EQ(c.Width(), 40);
    ASSERT_EQ(c.Height(), 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 40; ++x) {
        const TRGB p = c.GetPixels_bl24RGB(x, y), q = source.GetPixels_bl24RGB(x, y);
        ASSERT_TRUE(p.r == q.r && p.g == q.g && p.b == q.b) << x << "," << y;
      }
  }
}

}  // namespace

// ---- Alpha in the fourth byte and feathering

namespace {

// A bl32RGB bitmap whose alpha lives in the fourth byte, no channel.
std::unique_ptr<TBLBitmap> RgbaBitmap(int32_t w, int32_t h) {
  auto b = std::make_unique<TBLBitmap>(w, h, bl32RGB, blNoFill, 255);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      b->SetPixels_bl32RGB(x, y, TRGBA{uint8_t(x), uint8_t(y), 9, uint8_t(20 * x + y)});
  // Set after the pixels are written; the fourth bytes become the alpha as they stand. They hold
  // 20 * x + y, so callers keep the bitmap small: from column 13 on the value would exceed 255 and
  // wrap.
  b->SetAlphaLocation(iaRGBA);
  return b;
}

TEST_F(BitmapTest, SingleAlphaValuesInTheFourthByte) {
  auto b = RgbaBitmap(4, 3);
  ASSERT_EQ(b->AlphaLocation(), iaRGBA);
  EXPECT_EQ(b->GetAlpha(3, 2), 62);
  // Both flags are preset so that the effect of SetAlpha can be seen: Full must survive although a
  // 5 is written, while Modified must change to true.
  b->SetFull(true);
  b->SetModified(false);
  b->SetAlpha(1, 2, 5);
  EXPECT_EQ(b->GetAlpha(1, 2), 5);
  // Only the fourth byte changes; no channel is made and Full stays.
  EXPECT_EQ(b->GetPixels_bl32RGB(1, 2), (TRGBA{1, 2, 9, 5}));
  // The left neighbour keeps its alpha of 20 * 0 + 2 = 2.
  EXPECT_EQ(b->GetPixels_bl32RGB(0, 2), (TRGBA{0, 2, 9, 2}));
  EXPECT_EQ(b->AlphaChannelOpt(), nullptr);
  EXPECT_TRUE(b->Full());
  EXPECT_TRUE(b->Modified());
  EXPECT_EQ(b->AlphaLocation(), iaRGBA);
}

TEST_F(BitmapTest, FillWithRGBAKeepsAlphaInTheFourthByte) {
  auto b = RgbaBitmap(3, 2);
  b->Fill(TRGBA{1, 2, 3, 44});
  EXPECT_EQ(b->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b->AlphaLocation(), iaRGBA);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(b->GetPixels_bl32RGB(x, y), (TRGBA{1, 2, 3, 44})) << x << "," << y;
      EXPECT_EQ(b->GetAlpha(x, y), 44);
    }
  // A bl32RGB bitmap with its alpha in a channel fills the channel too.
  TBLBitmap c(2, 2, bl32RGB, blNoFill, 255);
  c.Fill(TRGBA{7, 7, 7, 99});
  ASSERT_NE(c.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(c.AlphaChannelOpt()->GetPixels_bl8(1, 1), 99);
  EXPECT_EQ(c.GetAlpha(1, 1), 99);
}

TEST_F(BitmapTest, FeatheringSoftensOpaqueEdgesInward) {
  TBLBitmap b(40, 20, bl24RGB, 0, 255);
  // The opaque block covers columns 5 to 34 and rows 2 to 17 on a transparent ground. Row 10, read
  // below, is at least 7 rows from the top and bottom edges, beyond the depth of 4, so it shows
  // the left and right edges alone.
  b.AlphaChannel()->Fill(0);
  for (int32_t y = 2; y < 18; ++y)
    for (int32_t x = 5; x < 35; ++x) b.AlphaChannel()->SetPixels_bl8(x, y, 255);
  b.SetModified(false);
  b.FeatherAlphaEdges(4, false);
  TBLBitmap& a = *b.AlphaChannelOpt();
  EXPECT_TRUE(b.Modified());
  // Transparent stays transparent; the edge drops; the middle stays opaque.
  EXPECT_EQ(a.GetPixels_bl8(4, 10), 0);
  EXPECT_EQ(a.GetPixels_bl8(35, 10), 0);
  // The outermost opaque pixel is held to a range, not an exact value, so the shape of the ramp
  // may change as long as the edge is clearly softened and not erased.
  EXPECT_LT(a.GetPixels_bl8(5, 10), 180);
  EXPECT_GT(a.GetPixels_bl8(5, 10), 60);
  EXPECT_EQ(a.GetPixels_bl8(20, 10), 255);
  // A ramp that rises inward.
  for (int32_t x = 5; x < 12; ++x) EXPECT_LE(a.GetPixels_bl8(x, 10), a.GetPixels_bl8(x + 1, 10)) << x;
  EXPECT_FALSE(a.Full());

  // Nothing without a channel (none is made), for a depth below 1, or on
  // an alpha channel itself.
  TBLBitmap plain(4, 4, bl24RGB, 0, 255);
  plain.FeatherAlphaEdges(3, true);
  EXPECT_EQ(plain.AlphaChannelOpt(), nullptr);
  // The already feathered edge value serves as the reference: another pass would be expected to
  // change it, so an equal value shows that both calls below do nothing.
  const uint8_t before = a.GetPixels_bl8(5, 10);
  b.FeatherAlphaEdges(0, false);
  EXPECT_EQ(a.GetPixels_bl8(5, 10), before);
  a.FeatherAlphaEdges(4, false);
  EXPECT_EQ(a.GetPixels_bl8(5, 10), before);
}

}  // namespace
