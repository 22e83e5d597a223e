/*
 * Checks how TBLBitmap copies, merges and alpha-blends rectangles of pixels, and how it hands out
 * resized copies of itself. A test typically fills a source and a target with known values, makes
 * one call, then compares the target with a prediction: a constant, a small per-pixel model such
 * as Over, or the output of Pillow. FillPattern, FillNoise and Snapshot prepare and record pixels
 * through Row, and PixelOf reads colour and alpha alike from 24 and 32 bit bitmaps. Because the
 * calls change the target in place, tests that need the old pixels take a Snapshot or an Assign
 * copy first. Parameterised suites spread one test body over tables of cases.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "bitmap_fixture.h"
#include "foundation/blend_modes.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;
using testsupport::MessageOf;

// Gives byte access to row y, so callers index by byte and multiply x by the bytes per pixel
// themselves.
uint8_t* Row(TBLBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// Every pixel byte different from its neighbours: value of byte i of row y.
uint8_t SourceByte(int32_t y, int64_t i) { return static_cast<uint8_t>(1 + y * 37 + i * 11); }

// Writes SourceByte into the whole bytes of each row. The division rounds down, so 7 pixels of
// bl1g give 7 / 8 = 0 bytes and such a bitmap keeps the colour it was made with.
void FillPattern(TBLBitmap& b) {
  const int64_t n = int64_t{b.Width()} * b.BitCount() / 8;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int64_t i = 0; i < n; ++i) Row(b, y)[i] = SourceByte(y, i);
}

// Copies the pixel bytes of each row out of the bitmap, so the result stays valid while the bitmap
// changes.
std::vector<std::vector<uint8_t>> Snapshot(TBLBitmap& b) {
  std::vector<std::vector<uint8_t>> rows;
  // Rounds up so that a last partly used byte is included: 7 pixels of 1 bit give (7 + 7) / 8 = 1
  // byte.
  const int64_t n = (int64_t{b.Width()} * b.BitCount() + 7) / 8;
  // The range is built from two calls to Row, which relies on both returning the same address for
  // the same y.
  for (int32_t y = 0; y < b.Height(); ++y) rows.emplace_back(Row(b, y), Row(b, y) + n);
  return rows;
}

// ---- CopyRectTo clipping

struct TClipCase {
  const char* Name;
  int32_t SrcX, SrcY, DstX, DstY, W, H;
  // Stated by hand for each case, so it checks the test's own model as well as the copy.
  int32_t Copied;  // pixels that must change
};

class CopyRectClip : public BitmapTest, public ::testing::WithParamInterface<TClipCase> {};

// The model: pixel (i, j) of the rectangle goes from (SrcX + i, SrcY + j) to
// (DstX + i, DstY + j) when both lie inside their bitmaps, and nothing else
// is written.
TEST_P(CopyRectClip, CopiesExactlyTheIntersection) {
  const TClipCase c = GetParam();
  TBLBitmap src(10, 10, bl8g, 0, 255), dst(6, 7, bl8g, 0, 255);
  // The values 1 to 100 identify their pixel, for example (3, 2) holds 1 + 20 + 3 = 24. None of
  // them is 255, the fill of the target, so a written pixel can be told from an untouched one.
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) Row(src, y)[x] = static_cast<uint8_t>(1 + y * 10 + x);
  for (int32_t y = 0; y < 7; ++y) std::memset(Row(dst, y), 255, 6);

  src.CopyRectTo(&dst, c.SrcX, c.SrcY, c.DstX, c.DstY, c.W, c.H, false);

  std::vector<int64_t> expected(6 * 7, 255);
  // The coordinates are 64 bit so that differences and sums with the huge offsets of the case
  // table stay exact.
  for (int64_t dy = 0; dy < 7; ++dy)
    for (int64_t dx = 0; dx < 6; ++dx) {
      // Works backwards from the target pixel: (i, j) is its place in the rectangle and (sx, sy)
      // the source pixel that belongs there. Walking the target covers the pixels that must stay
      // 255 too.
      const int64_t i = dx - c.DstX, j = dy - c.DstY;
      const int64_t sx = c.SrcX + i, sy = c.SrcY + j;
      if (i >= 0 && i < c.W && j >= 0 && j < c.H && sx >= 0 && sx < 10 && sy >= 0 && sy < 10)
        expected[dy * 6 + dx] = 1 + sy * 10 + sx;
    }
  int32_t changed = 0;
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      EXPECT_EQ(Row(dst, y)[x], expected[y * 6 + x]) << c.Name << " at " << x << "," << y;
      changed += Row(dst, y)[x] != 255;
    }
  // Catches a mistake that the model and the copy might share, because the count comes from
  // neither of them.
  EXPECT_EQ(changed, c.Copied) << c.Name;
}

// Traced for negative_source: SrcX -2 with W 4 leaves i = 2 and 3, which read source columns 0 and
// 1 and land in target columns 3 and 4. SrcY -3 with H 5 leaves j = 3 and 4 in the same way, so 2
// x 2 = 4 pixels change.
INSTANTIATE_TEST_SUITE_P(
    Edges, CopyRectClip,
    ::testing::Values(TClipCase{"inside", 1, 2, 3, 1, 3, 2, 6},
                      // The classic case: the source's block from (5, 5) lands at (0, 0).
                      TClipCase{"negative_dest", 0, 0, -5, -5, 10, 10, 25},
                      TClipCase{"negative_dest_x_only", 2, 3, -1, 2, 4, 3, 9},
                      TClipCase{"negative_source", -2, -3, 1, 1, 4, 5, 4},
                      TClipCase{"source_right_bottom", 8, 8, 0, 0, 5, 5, 4},
                      TClipCase{"dest_right_bottom", 0, 0, 4, 5, 5, 5, 4},
                      TClipCase{"larger_than_both", 0, 0, 0, 0, 100, 100, 42},
                      TClipCase{"larger_than_both_negative", -50, -50, -50, -50, 200, 200, 42},
                      // Wholly outside: nothing at all, not a strip along the edge.
                      TClipCase{"dest_left_outside", 0, 0, -10, 0, 5, 5, 0},
                      TClipCase{"dest_right_outside", 0, 0, 6, 0, 3, 3, 0},
                      TClipCase{"dest_below", 0, 0, 0, 7, 3, 3, 0},
                      TClipCase{"dest_above", 0, 0, 0, -3, 3, 3, 0},
                      TClipCase{"source_right_outside", 10, 0, 0, 0, 3, 3, 0},
                      TClipCase{"source_left_outside", -5, 0, 0, 0, 5, 5, 0},
                      TClipCase{"source_below", 0, 10, 0, 0, 3, 3, 0},
                      TClipCase{"zero_width", 0, 0, 0, 0, 0, 3, 0},
                      TClipCase{"negative_height", 0, 0, 0, 0, 3, -2, 0},
                      TClipCase{"huge_offsets", 0, 0, 2147483647, 0, 2147483647, 3, 0},
                      TClipCase{"huge_negative", -2147483647, 0, 0, 0, 2147483647, 2, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---- Format pairs

struct TPairCase {
  TBLPixelFormat From, To;
  bool Copies;
};

class CopyRectPairs : public BitmapTest, public ::testing::WithParamInterface<TPairCase> {};

// Copies a 4 x 3 block from (1, 1) to (2, 0) and compares snapshots from before and after. An
// unsupported pair has to leave the target's pixel bytes exactly as they were, without an
// exception.
TEST_P(CopyRectPairs, CopiesOnlyTheSupportedPairs) {
  const TPairCase c = GetParam();
  TBLBitmap src(7, 5, c.From, 0, 255), dst(7, 5, c.To, 0, 255);
  FillPattern(src);
  // A uniform fill makes a stray write visible, whatever the pixel format of the target.
  for (int32_t y = 0; y < 5; ++y) std::memset(Row(dst, y), 0x5A, static_cast<size_t>(dst.RowLen()));
  const auto before = Snapshot(dst);
  src.CopyRectTo(&dst, 1, 1, 2, 0, 4, 3, false);
  const auto after = Snapshot(dst);
  if (!c.Copies) {
    EXPECT_EQ(after, before);
    return;
  }
  // The byte model fits pairs of one format with whole bytes per pixel. The two pairs that start
  // from bl1g are left to the bit tests below, which read single pixels.
  if (c.From == c.To && c.From != bl1g) {
    const int32_t bytes = src.BitCount() / 8;
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 7; ++x)
        for (int32_t k = 0; k < bytes; ++k) {
          const bool inside = x >= 2 && x < 6 && y < 3;
          // The block moves one column right and one row up, hence x - 1 and y + 1. For bl24RGB,
          // byte 0 of target pixel (2, 0) is byte 3 of source row 1: 1 + 37 + 33 = 71.
          const uint8_t want = inside ? SourceByte(y + 1, int64_t{x - 1} * bytes + k) : 0x5A;
          EXPECT_EQ(after[y][x * bytes + k], want) << x << "," << y;
        }
  }
}

// Of the mixed pairs listed, bl1g to bl24RGB is the one that copies. Even the step from 24 to 32
// bits is refused, so a caller must convert formats beforehand.
INSTANTIATE_TEST_SUITE_P(
    Formats, CopyRectPairs,
    ::testing::Values(TPairCase{bl8g, bl8g, true}, TPairCase{bl8p, bl8p, true}, TPairCase{bl16g, bl16g, true},
                      TPairCase{bl24RGB, bl24RGB, true}, TPairCase{bl32RGB, bl32RGB, true},
                      TPairCase{bl48RGB, bl48RGB, true}, TPairCase{bl32f, bl32f, true},
                      TPairCase{blCMYK, blCMYK, true}, TPairCase{blCIELab, blCIELab, true},
                      TPairCase{bl1g, bl1g, true}, TPairCase{bl1g, bl24RGB, true},
                      TPairCase{bl24RGB, bl8g, false}, TPairCase{bl8g, bl24RGB, false},
                      TPairCase{bl8p, bl8g, false}, TPairCase{bl24RGB, bl32RGB, false},
                      TPairCase{bl1g, bl8g, false}, TPairCase{bl16g, bl48RGB, false}));

// The source starts at bit 3 and the target at bit 5, so whole bytes cannot simply be moved: the
// bits have to be shifted and the first and last target bytes partly preserved.
TEST_F(BitmapTest, CopyRectToBitRowsAtOddOffsets) {
  TBLBitmap src(21, 3, bl1g, 0, 255), dst(19, 3, bl1g, 0, 255);
  // The pattern repeats after 7 columns rather than 8, so a copy that is off by one whole byte
  // does not match by accident.
  auto srcBit = [](int32_t x, int32_t y) { return ((x * 5 + y * 3) % 7) < 3; };
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 21; ++x) src.SetPixels_bl1g(x, y, srcBit(x, y));
  // The target starts with its bits set, so a bit cleared outside the rectangle shows up as a
  // failure.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 19; ++x) dst.SetPixels_bl1g(x, y, true);
  src.CopyRectTo(&dst, 3, 1, 5, 0, 11, 2, false);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 19; ++x) {
      // The 11 columns from 5 end at 15, which crosses a byte border. Target bit (5, 0) is
      // expected to equal source bit (3, 1).
      const bool inside = x >= 5 && x < 16 && y < 2;
      EXPECT_EQ(dst.GetPixels_bl1g(x, y), inside ? srcBit(x - 2, y + 1) : true) << x << "," << y;
    }
}

TEST_F(BitmapTest, CopyRectToBitsIntoColourGivesBlackAndWhite) {
  TBLBitmap src(9, 2, bl1g, 0, 255), dst(9, 2, TColor(0x123456), 255);
  for (int32_t x = 0; x < 9; ++x) src.SetPixels_bl1g(x, 0, x % 3 == 0);
  // Just row 0 is copied, so row 1 shows whether the target keeps its own colour below the
  // rectangle.
  src.CopyRectTo(&dst, 0, 0, 0, 0, 9, 1, false);
  for (int32_t x = 0; x < 9; ++x) {
    // A set bit becomes 255 in each channel and a clear bit 0. The target's former colour must not
    // show through where a bit is clear.
    const uint8_t v = x % 3 == 0 ? 255 : 0;
    EXPECT_EQ(dst.GetPixels_bl24RGB(x, 0), (TRGB{v, v, v})) << x;
  }
  EXPECT_EQ(dst.GetPixels_bl24RGB(0, 1), TRGB::FromColor(TColor(0x123456)));
}

TEST_F(BitmapTest, CopyRectToAskesTheVirtualPixelHandlerForColourTargets) {
  TBLBitmap src(8, 8, bl24RGB, 0, 255), dst(4, 4, bl24RGB, 0, 255);
  std::vector<std::pair<int32_t, int32_t>> asked;
  // The handler writes the coordinates it was asked for into the pixel, so the target reveals
  // which source position supplied each value.
  src.SetOnRenderVirtualPixel([&](vcl::TObject* Sender, int32_t x, int32_t y, void* Out) {
    EXPECT_EQ(Sender, &src);
    asked.emplace_back(x, y);
    *static_cast<TRGB*>(Out) = TRGB{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7};
  });
  src.CopyRectTo(&dst, 5, 6, -1, 0, 4, 4, false);
  // Clipped: columns 6..8 of the source do not exist past 7, rows 6..7.
  ASSERT_EQ(asked.size(), 2u * 2u);
  // DstX is -1, so source column 5 is cut off and target column 0 takes column 6. With SrcY 6 the
  // pixel reads {6, 6, 7}.
  EXPECT_EQ(dst.GetPixels_bl24RGB(0, 0), (TRGB{6, 6, 7}));
  EXPECT_EQ(dst.GetPixels_bl24RGB(1, 1), (TRGB{7, 7, 7}));
}

TEST_F(BitmapTest, CopyRectToWithinOneBitmapReadsBeforeWriting) {
  for (const bool file : {false, true}) {
    // Both directions are needed because the rectangles overlap. Moving down and right, a plain
    // top-down copy would overwrite source rows before reading them, and moving up and left, a
    // bottom-up copy would.
    for (const int32_t shift : {1, -1}) {
      TBLBitmap b;
      // The limit is set before Allocate, and the assertion on Location confirms which storage
      // this pass really uses.
      if (file) b.SetMinFileSize(0);
      b.Allocate(9, 8, bl24RGB, 0, 255);
      FillPattern(b);
      ASSERT_EQ(b.Location(), file ? blFile : blMemory);
      const auto before = Snapshot(b);
      b.CopyRectTo(&b, 1, 1, 1 + shift, 1 + shift, 6, 5, false);
      for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 9; ++x) {
          const bool inside = x >= 1 + shift && x < 7 + shift && y >= 1 + shift && y < 6 + shift;
          // Inside the moved block the expected value is the old pixel one shift back: with shift
          // 1, pixel (2, 2) must hold what (1, 1) held before. Outside it the pixel must be
          // unchanged.
          const int32_t sx = inside ? x - shift : x, sy = inside ? y - shift : y;
          for (int k = 0; k < 3; ++k)
            ASSERT_EQ(Row(b, y)[x * 3 + k], before[sy][sx * 3 + k]) << file << shift << " " << x << "," << y;
        }
    }
  }
}

TEST_F(BitmapTest, CopyRectToBetweenFileBitmaps) {
  TBLBitmap src, dst;
  src.SetMinFileSize(0);
  dst.SetMinFileSize(0);
  src.Allocate(30, 20, bl24RGB, 0, 255);
  dst.Allocate(25, 25, bl24RGB, 0, 255);
  ASSERT_EQ(src.Location(), blFile);
  ASSERT_EQ(dst.Location(), blFile);
  FillPattern(src);
  src.CopyRectTo(&dst, 2, 3, 4, 5, 20, 10, false);
  // The offsets are in bytes of 3 per pixel: target column 4 is byte 12, source column 2 is byte
  // 6, and 20 pixels are 60 bytes.
  for (int32_t y = 0; y < 10; ++y)
    EXPECT_EQ(std::memcmp(Row(dst, 5 + y) + 12, Row(src, 3 + y) + 6, 60), 0) << y;
}

// ---- Ellipse

TEST_F(BitmapTest, EllipticalCopyTakesTheCentredRunOfEachRow) {
  TBLBitmap src(10, 10, bl8g, 200, 255), dst(10, 10, bl8g, 0, 255);
  // The last argument limits the copy to the ellipse inscribed in the rectangle. Pixels outside it
  // keep the target's 0, which run shows as dots.
  src.CopyToEx(&dst, 0, 0, 0, 0, 10, 10, false, blmmReplaceWithSrc, true);
  auto run = [&](int32_t y) {
    std::string s;
    for (int32_t x = 0; x < 10; ++x) s += Row(dst, y)[x] == 200 ? '#' : '.';
    return s;
  };
  // The first row takes columns 2 to 7, six of the ten, while a middle row takes the full width.
  EXPECT_EQ(run(0), "..######..");
  EXPECT_EQ(run(4), "##########");
  for (int32_t y = 0; y < 10; ++y) {
    // Comparing row y with row 9 - y, and each row with its own reverse, finds a run that is one
    // pixel off centre without naming the width of each row.
    EXPECT_EQ(run(y), run(9 - y)) << y;
    const std::string r = run(y);
    EXPECT_EQ(r, std::string(r.rbegin(), r.rend())) << y;
  }
  // An odd width keeps its middle column on every row.
  TBLBitmap odd(7, 5, bl8g, 0, 255);
  src.CopyToEx(&odd, 0, 0, 0, 0, 7, 5, false, blmmReplaceWithSrc, true);
  for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(Row(odd, y)[3], 200) << y;
  EXPECT_EQ(Row(odd, 0)[0], 0);
}

// ---- Palette

TEST_F(BitmapTest, CopyRectToTakesThePaletteForAFullCoverOrABlackPalette) {
  // Covers the two ways in which the source's palette is taken: the rectangle covers the whole
  // target without an ellipse, or the target's palette is still black. Otherwise the palette has
  // to stay, since target pixels outside the copy still index it.
  struct TCase {
    int32_t W, H;
    bool Ellipse, DestPaletteBlack, Taken;
  };
  // With W 5 one column of the target survives, and with an ellipse the corners do, so those cases
  // keep a palette that has colours. The 3 x 2 case covers just a part but still takes the
  // palette, because the target's is black.
  for (const TCase c : {TCase{6, 4, false, false, true}, TCase{5, 4, false, false, false},
                        TCase{6, 4, true, false, false}, TCase{3, 2, false, true, true},
                        TCase{6, 4, true, true, true}}) {
    TBLBitmap src(6, 4, bl8p, 0, 255), dst(6, 4, bl8p, 0, 255);
    for (int32_t i = 0; i < 256; ++i) {
      // Entry 77 becomes {77, 1, 2}, which differs from both target palettes, so comparing that
      // one entry is enough to tell whose palette the target has.
      src.SetPalette(i, TRGB{static_cast<uint8_t>(i), 1, 2});
      dst.SetPalette(i, c.DestPaletteBlack ? TRGB{} : TRGB{9, 9, 9});
    }
    src.CopyToEx(&dst, 0, 0, 0, 0, c.W, c.H, false, blmmReplaceWithSrc, c.Ellipse);
    EXPECT_EQ(dst.GetPalette(77) == src.GetPalette(77), c.Taken) << c.W << " " << c.Ellipse << c.DestPaletteBlack;
  }
}

// ---- Alpha

TEST_F(BitmapTest, CopyRectToAlphaIsFullOnlyWhenBothWere) {
  struct TCase {
    bool SourceFull, DestHas, DestFull, Full;
  };
  // A target without an alpha channel counts as opaque, so the first two cases depend on the
  // source alone. In the fourth a full source meets a target of 40, and the pixels outside the 2 x
  // 2 block keep the result from being full.
  for (const TCase c : {TCase{true, false, false, true}, TCase{false, false, false, false},
                        TCase{true, true, true, true}, TCase{true, true, false, false},
                        TCase{false, true, true, false}}) {
    TBLBitmap src(4, 4, bl24RGB, 0, 255), dst(4, 4, bl24RGB, 0, 255);
    src.AlphaChannel()->Fill(c.SourceFull ? 255 : 90);
    // The flag is separate from the bytes, so it is set explicitly after the fill to match them.
    src.AlphaChannel()->SetFull(c.SourceFull);
    if (c.DestHas) {
      dst.AlphaChannel()->Fill(c.DestFull ? 255 : 40);
      dst.AlphaChannel()->SetFull(c.DestFull);
    }
    src.CopyRectTo(&dst, 0, 0, 1, 1, 2, 2, true);
    ASSERT_NE(dst.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(dst.AlphaChannelOpt()->Full(), c.Full);
    // Pixel (1, 1) lies in the copied block and takes the source's alpha. Pixel (0, 0) lies
    // outside and keeps the target's, or reads 255 in a channel made by the copy.
    EXPECT_EQ(dst.GetAlpha(1, 1), c.SourceFull ? 255 : 90);
    EXPECT_EQ(dst.GetAlpha(0, 0), !c.DestHas || c.DestFull ? 255 : 40);
  }
}

TEST_F(BitmapTest, CopyToExMergesAlphaWithTheMethod) {
  TBLBitmap src(3, 1, bl24RGB, 0, 255), dst(3, 1, bl24RGB, 0, 255);
  src.AlphaChannel()->Fill(100);
  dst.AlphaChannel()->Fill(60);
  // DstX 1 leaves room for two of the three columns. There the larger of 100 and 60 wins, and
  // column 0 keeps 60.
  src.CopyToEx(&dst, 0, 0, 1, 0, 3, 1, true, blmmMax, false);
  EXPECT_EQ(dst.GetAlpha(0, 0), 60);
  EXPECT_EQ(dst.GetAlpha(1, 0), 100);
  EXPECT_EQ(dst.GetAlpha(2, 0), 100);
  // Without CopyAlpha the target alpha stays.
  TBLBitmap other(3, 1, bl24RGB, 0, 255);
  src.CopyRectTo(&other, 0, 0, 0, 0, 3, 1, false);
  EXPECT_EQ(other.AlphaChannelOpt(), nullptr);
}

TEST_F(BitmapTest, CopyRectToIntoAnAlphaChannelCopiesNoAlpha) {
  TBLBitmap src(4, 4, bl8g, 77, 255), dst(4, 4, bl24RGB, 0, 255);
  src.AlphaChannel()->Fill(10);
  // The target is the alpha channel of another bitmap, itself an 8 bit image. Although alpha
  // copying is asked for, it must not be given an alpha channel of its own.
  TBLBitmap* target = dst.AlphaChannel();
  src.CopyRectTo(target, 0, 0, 0, 0, 4, 4, true);
  EXPECT_EQ(target->AlphaChannelOpt(), nullptr);
  // The value is 77, the source's grey, and not 10, its alpha. Writing pixels into the channel
  // also has to clear its Full flag, since it is no longer opaque throughout.
  EXPECT_EQ(dst.GetAlpha(3, 3), 77);
  EXPECT_FALSE(target->Full());
}

TEST_F(BitmapTest, CopyRectToNotifiesTheTarget) {
  TBLBitmap src(4, 4, bl8g, 1, 255), dst(4, 4, bl8g, 0, 255);
  int32_t changes = 0;
  dst.SetOnChanged([&](vcl::TObject*) { ++changes; });
  src.CopyRectTo(&dst, 0, 0, 0, 0, 2, 2, false);
  // One copy reports one change, not one per row or pixel.
  EXPECT_EQ(changes, 1);
  // A null target has to be accepted and do nothing; the test passes as long as the call returns.
  src.CopyRectTo(nullptr, 0, 0, 0, 0, 2, 2, false);
}

// ---- MergeRectTo

struct TMergeCase {
  TBLMergeMethod Method;
  // A factor on S, not a number out of 100: 0.5 halves the source and 2 doubles it.
  double Percent;
  uint8_t S, D, Result;
};

class MergeRect : public BitmapTest, public ::testing::WithParamInterface<TMergeCase> {};

TEST_P(MergeRect, CombinesSourceAndTarget) {
  const TMergeCase c = GetParam();
  TBLBitmap src(3, 2, bl8g, c.S, 255), dst(3, 2, bl8g, c.D, 255);
  // The rectangle is 2 x 1 at (1, 0), so the pixel to its left and the row below show that nothing
  // else is merged.
  src.MergeRectTo(&dst, 0, 0, 1, 0, 2, 1, c.Method, c.Percent, false);
  EXPECT_EQ(Row(dst, 0)[1], c.Result);
  EXPECT_EQ(Row(dst, 0)[2], c.Result);
  EXPECT_EQ(Row(dst, 0)[0], c.D);
  EXPECT_EQ(Row(dst, 1)[1], c.D);
}

// Percent scales the source for add, subtract and replace, but not for max and min: max of 101 and
// 10 at 0.5 stays 101. Results are held to 0..255, as in 2 x 200 giving 255. For
// blmmReplaceWithSrc a source of 0 leaves the target's 10 in place.
INSTANTIATE_TEST_SUITE_P(
    Methods, MergeRect,
    ::testing::Values(TMergeCase{blmmMax, 0.5, 101, 10, 101}, TMergeCase{blmmMax, 0.5, 10, 101, 101},
                      TMergeCase{blmmMin, 0.5, 101, 10, 10}, TMergeCase{blmmMin, 0.5, 10, 101, 10},
                      // 0.5 x 101 = 50.5 rounds to the even 50.
                      TMergeCase{blmmAdd, 0.5, 101, 10, 60}, TMergeCase{blmmAdd, 0.5, 103, 10, 62},
                      TMergeCase{blmmAdd, 1, 200, 200, 255}, TMergeCase{blmmSubtract, 0.5, 5, 10, 8},
                      TMergeCase{blmmSubtract, 0.5, 3, 10, 8}, TMergeCase{blmmSubtract, 1, 101, 10, 0},
                      TMergeCase{blmmReplaceWithSrc, 0.5, 101, 10, 50},
                      TMergeCase{blmmReplaceWithSrc, 1, 0, 10, 10},
                      TMergeCase{blmmReplaceWithSrc, 2, 200, 10, 255}));

TEST_F(BitmapTest, MergeRectToClipsAndSkipsOutsideTheEllipse) {
  TBLBitmap src(10, 10, bl8g, 100, 255), dst(8, 8, bl8g, 7, 255);
  // The oversized rectangle is clipped to both bitmaps. From -2, source columns 2 to 9 fall on
  // target columns 0 to 7, so the whole target is covered.
  src.MergeRectTo(&dst, 0, 0, -2, -2, 20, 20, blmmMax, 1, false);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) ASSERT_EQ(Row(dst, y)[x], 100);
  TBLBitmap round(9, 9, bl8g, 7, 255);
  src.MergeRectTo(&round, 0, 0, 0, 0, 9, 9, blmmMax, 1, true);
  // The corners lie outside the ellipse and keep 7, while the centre and the middle of the top and
  // left edges are inside and reach 100.
  EXPECT_EQ(Row(round, 0)[0], 7);
  EXPECT_EQ(Row(round, 8)[8], 7);
  EXPECT_EQ(Row(round, 4)[4], 100);
  EXPECT_EQ(Row(round, 0)[4], 100);
  EXPECT_EQ(Row(round, 4)[0], 100);
}

TEST_F(BitmapTest, MergeRectToOfOtherFormatsCopiesIntoTheAlphaChannel) {
  TBLBitmap src(3, 3, bl8g, 120, 255), dst(3, 3, bl24RGB, TColor(0x010203), 255);
  // The formats differ, so the grey pixels go to the target's alpha channel, made on demand, and
  // not to its colours. The part of the channel outside the rectangle starts opaque.
  src.MergeRectTo(&dst, 0, 0, 1, 1, 2, 2, blmmMin, 1, false);
  ASSERT_NE(dst.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(dst.GetAlpha(2, 2), 120);
  EXPECT_EQ(dst.GetAlpha(0, 0), 255);
  EXPECT_EQ(dst.GetPixels_bl24RGB(2, 2), TRGB::FromColor(TColor(0x010203)));
}

TEST_F(BitmapTest, MergeAlphaRectToMergesTheChannels) {
  TBLBitmap src(4, 4, bl24RGB, 0, 255), dst(4, 4, bl24RGB, 0, 255);
  src.AlphaChannel()->Fill(100);
  // The target has no channel yet; the new one starts at 255, so the smaller value inside the
  // rectangle is 100. The channel must then stop being Full.
  src.MergeAlphaRectTo(&dst, 0, 0, 0, 0, 2, 2, blmmMin, 1);
  EXPECT_EQ(dst.GetAlpha(0, 0), 100);
  EXPECT_EQ(dst.GetAlpha(3, 3), 255);
  EXPECT_FALSE(dst.AlphaChannelOpt()->Full());
  // Both created when missing.
  TBLBitmap plain(4, 4, bl24RGB, 0, 255), other(4, 4, bl24RGB, 0, 255);
  plain.MergeAlphaRectTo(&other, 0, 0, 0, 0, 4, 4, blmmSubtract, 0.5);
  ASSERT_NE(plain.AlphaChannelOpt(), nullptr);
  ASSERT_NE(other.AlphaChannelOpt(), nullptr);
  // Both new channels hold 255. Half of it is 127.5, which rounds to the even 128, leaving 127.
  EXPECT_EQ(other.GetAlpha(1, 1), 255 - 128);
}

// ---- GetAtSize and IsSize

TEST_F(BitmapTest, IsSizeComparesSizeAndFormat) {
  TBLBitmap b(5, 4, bl24RGB, 0, 255);
  // blNull as the format means that any format will do, so just the size is compared.
  EXPECT_TRUE(b.IsSize(5, 4, blNull));
  EXPECT_TRUE(b.IsSize(5, 4, bl24RGB));
  EXPECT_FALSE(b.IsSize(5, 4, bl8g));
  EXPECT_FALSE(b.IsSize(4, 5, blNull));
  EXPECT_FALSE(b.IsSize(5, 3, bl24RGB));
}

TEST_F(BitmapTest, GetAtSizeReturnsItselfOrItsOneCachedCopy) {
  TBLBitmap b(8, 6, bl24RGB, 0, 255);
  FillPattern(b);
  b.AlphaChannel()->Fill(33);
  // When size and format already fit, the bitmap returns itself, even if a fresh copy is asked
  // for.
  EXPECT_EQ(b.GetAtSize(8, 6, blNull, false, false), &b);
  EXPECT_EQ(b.GetAtSize(8, 6, bl24RGB, true, true), &b);

  TBLBitmap* half = b.GetAtSize(4, 3, blNull, false, false);
  ASSERT_NE(half, &b);
  EXPECT_TRUE(half->IsSize(4, 3, bl24RGB));
  // rfNone picks pixels: (1, 1) comes from (2, 2).
  EXPECT_EQ(std::memcmp(Row(*half, 1) + 3, Row(b, 2) + 6, 3), 0);
  ASSERT_NE(half->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(half->GetAlpha(1, 1), 33);
  // The second request gets the same pointer, with blNull as well as with the format named. The
  // copy belongs to b, so a caller does not delete it.
  EXPECT_EQ(b.GetAtSize(4, 3, blNull, false, false), half);
  EXPECT_EQ(b.GetAtSize(4, 3, bl24RGB, false, false), half);

  // Recreate sees later edits.
  Row(b, 2)[6] = 250;
  TBLBitmap* fresh = b.GetAtSize(4, 3, blNull, true, false);
  EXPECT_EQ(Row(*fresh, 1)[3], 250);

  // One copy is cached, so asking for another format or size replaces it. From here on the test
  // uses the pointer from the latest call and none from before.
  TBLBitmap* gray = b.GetAtSize(4, 3, bl8g, false, true);
  EXPECT_TRUE(gray->IsSize(4, 3, bl8g));
  TBLBitmap* big = b.GetAtSize(16, 12, blNull, false, true);
  EXPECT_TRUE(big->IsSize(16, 12, bl24RGB));
  // Nothing of the old copy is left to hand out.
  EXPECT_TRUE(b.GetAtSize(16, 12, blNull, false, false) == big);
}

TEST_F(BitmapTest, GetAtSizeOfNoPixelsIsEmpty) {
  TBLBitmap b(8, 6, bl8g, 0, 255);
  // A width of 0 yields an empty bitmap rather than a null pointer, so a caller can use the result
  // without a null check.
  TBLBitmap* none = b.GetAtSize(0, 6, blNull, false, false);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->IsEmpty());
}

// ---- MergeWithAlpha

// Noise of a fixed seed.
struct TNoise {
  uint32_t State;
  uint8_t Next() {
    // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
    // platform. The top byte is taken because the low bits of such a generator repeat after short
    // periods.
    State = State * 1664525u + 1013904223u;
    return static_cast<uint8_t>(State >> 24);
  }
};

// Pixels and alpha of every value, with runs of 0 and 255 alpha.
void FillNoise(TBLBitmap& b, uint32_t Seed) {
  TNoise n{Seed};
  // Handles bl32RGB and bl24RGB. In the 32 bit case the fourth byte gets noise as well and later
  // serves as alpha.
  const int32_t step = b.PixelFormat() == bl32RGB ? 4 : 3;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x)
      for (int32_t k = 0; k < step; ++k) Row(b, y)[x * step + k] = n.Next();
  if (b.PixelFormat() == bl24RGB) {
    TBLBitmap* a = b.AlphaChannel();
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) {
        // Drawn even where the pattern replaces it, so the noise that follows does not depend on
        // the pattern.
        const uint8_t v = n.Next();
        Row(*a, y)[x] = (x + y) % 7 == 0 ? 0 : ((x + y) % 7 == 1 ? 255 : v);
      }
    // The bytes were written straight through Row, so the flag has to be cleared by hand. A
    // channel marked Full could otherwise be treated as opaque.
    a->SetFull(false);
  }
}

struct TPixel {
  // In the byte order of a bl32RGB pixel in memory, which is what PixelOf copies out.
  uint8_t B, G, R, A;
};

// The blend written out as stated, in doubles: a_src = min(alpha,
// Transparency) / 255 x Opacity, a_dst = alpha / 255, f = (1 - a_src) x
// a_dst, g = a_src + f, c by the operation, each channel Rnd((c x a_src + t
// x f) / g) (c where g = 0), alpha Rnd(g x 255); halves to even.
TPixel Over(TPixel S, TPixel T, int32_t Transparency, double Opacity, TBLRenderOperation Op, int32_t Row) {
  // Example: source alpha 200 with Transparency 128 and Opacity 0.8 gives 128 / 255 x 0.8, about
  // 0.402. Over a target of alpha 0, g is the same value, so the result has the source's colour
  // and alpha Rnd(102.4) = 102.
  const double as = static_cast<double>(std::min<int32_t>(S.A, Transparency)) / 255 * Opacity;
  const double ad = static_cast<double>(T.A) / 255;
  const double f = (1 - as) * ad;
  const double g = as + f;
  TRGB c{S.B, S.G, S.R};
  // Other operations start from the target's colour, which BlendPixel combines with the source and
  // overwrites. The row goes along for operations that depend on it, such as bllStereoEven. The
  // parameter Row hides the function of that name here.
  if (Op != bllNormal) {
    c = TRGB{T.B, T.G, T.R};
    const TRGB s{S.B, S.G, S.R};
    BlendPixel(&s, &c, Op, Row);
  }
  auto channel = [&](uint8_t cv, uint8_t tv) -> uint8_t {
    // g is 0 when source and target are both fully transparent; the division would then be 0 / 0.
    if (g == 0) return cv;
    const double v = std::nearbyint((cv * as + tv * f) / g);
    // Clamped before the cast, because converting a double outside the range of uint8_t is
    // undefined.
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  };
  return TPixel{channel(c.b, T.B), channel(c.g, T.G), channel(c.r, T.R),
                static_cast<uint8_t>(std::clamp(std::nearbyint(g * 255), 0.0, 255.0))};
}

// Brings both layouts to one form. Alpha is the fourth byte of a bl32RGB pixel; otherwise it comes
// from the alpha channel, and a bitmap without one reads as opaque.
TPixel PixelOf(TBLBitmap& b, int32_t x, int32_t y) {
  if (b.PixelFormat() == bl32RGB) {
    const uint8_t* p = Row(b, y) + x * 4;
    return TPixel{p[0], p[1], p[2], p[3]};
  }
  const uint8_t* p = Row(b, y) + x * 3;
  return TPixel{p[0], p[1], p[2], b.AlphaChannelOpt() != nullptr ? Row(*b.AlphaChannelOpt(), y)[x] : uint8_t{255}};
}

struct TOverCase {
  const char* Name;
  int32_t W, H;  // of both images
  // -1 for DstW or DstH stands for the source's own size.
  int32_t DstX, DstY, DstW, DstH, SrcX, SrcY;
  int32_t Transparency;
  double Opacity;
  TBLRenderOperation Op;
};

class MergeWithAlphaOver : public BitmapTest, public ::testing::WithParamInterface<TOverCase> {};

TEST_P(MergeWithAlphaOver, MatchesTheBlendComputedHere) {
  const TOverCase c = GetParam();
  // The target is 3 columns wider and 2 rows taller than the source, which leaves a border that
  // must stay unchanged.
  TBLBitmap src(c.W, c.H, bl24RGB, 0, 255), dst(c.W + 3, c.H + 2, bl24RGB, 0, 255);
  FillNoise(src, 11);
  FillNoise(dst, 97);
  TBLBitmap before;
  // The blend replaces the target's pixels, so the old ones are kept as input for the model.
  before.Assign(&dst);
  dst.MergeWithAlpha(&src, c.DstX, c.DstY, c.DstW, c.DstH, c.Transparency, rfNone, c.Op, false, c.SrcX, c.SrcY,
                     c.Opacity);
  const int32_t w = c.DstW == -1 ? c.W : c.DstW, h = c.DstH == -1 ? c.H : c.DstH;
  int32_t blended = 0;
  for (int32_t y = 0; y < dst.Height(); ++y)
    for (int32_t x = 0; x < dst.Width(); ++x) {
      const int32_t i = x - c.DstX, j = y - c.DstY, sx = c.SrcX + i, sy = c.SrcY + j;
      // A pixel takes part if it lies in the rectangle and its source pixel exists. For
      // negative_corner, target (0, 0) has i = 5 and j = 3 and so reads source (7, 4).
      const bool inside = i >= 0 && i < w && j >= 0 && j < h && sx >= 0 && sx < c.W && sy >= 0 && sy < c.H;
      const TPixel t = PixelOf(before, x, y);
      const TPixel want = inside ? Over(PixelOf(src, sx, sy), t, c.Transparency, c.Opacity, c.Op, y) : t;
      const TPixel got = PixelOf(dst, x, y);
      ASSERT_TRUE(got.B == want.B && got.G == want.G && got.R == want.R && got.A == want.A)
          << c.Name << " at " << x << "," << y << ": got " << int(got.R) << " " << int(got.G) << " " << int(got.B)
          << " " << int(got.A) << ", want " << int(want.R) << " " << int(want.G) << " " << int(want.B) << " "
          << int(want.A);
      blended += inside;
    }
  // Guards against a case whose rectangle misses the target, which would pass without testing a
  // blend.
  EXPECT_GT(blended, 0);
}

// In limited_area source columns 3 to 12 and rows 5 to 10 land at columns 4 to 13 and rows 4 to 9.
// An opaque source pixel there counts as 200 / 255 x 0.9 = 180 / 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeWithAlphaOver,
    ::testing::Values(TOverCase{"whole", 37, 23, 0, 0, -1, -1, 0, 0, 255, 1.0, bllNormal},
                      // Halves everywhere: opaque over opaque at half opacity.
                      TOverCase{"half_opacity", 37, 23, 1, 2, -1, -1, 0, 0, 255, 0.5, bllNormal},
                      TOverCase{"transparency", 37, 23, 0, 0, -1, -1, 0, 0, 128, 0.8, bllNormal},
                      TOverCase{"negative_corner", 37, 23, -5, -3, -1, -1, 2, 1, 255, 1.0, bllNormal},
                      TOverCase{"limited_area", 37, 23, 4, 4, 10, 6, 3, 5, 200, 0.9, bllNormal},
                      TOverCase{"multiply", 37, 23, 0, 0, -1, -1, 0, 0, 255, 0.7, bllMul},
                      TOverCase{"screen", 37, 23, 2, 0, -1, -1, 0, 0, 255, 1.0, bllScreen},
                      TOverCase{"stereo_rows", 37, 23, 0, 0, -1, -1, 0, 0, 255, 1.0, bllStereoEven},
                      // Large enough to be shared among threads.
                      TOverCase{"threads", 613, 311, 7, 3, -1, -1, 0, 0, 255, 1.0, bllNormal}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(BitmapTest, MergeWithAlphaOfAnOpaqueSourceGivesItsColour) {
  TBLBitmap src(2, 2, TColor(0x30A0F0), 255), dst(2, 2, TColor(0x102030), 255);
  dst.AlphaChannel()->Fill(17);
  // With a source alpha of 1 the target's share is (1 - 1) x 17 / 255 = 0, so its colour and its
  // low alpha both vanish.
  dst.MergeWithAlpha(&src, 0, 0, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0);
  EXPECT_EQ(dst.GetPixels_bl24RGB(1, 1), TRGB::FromColor(TColor(0x30A0F0)));
  EXPECT_EQ(dst.GetAlpha(1, 1), 255);
  // Without alpha channel the target gets one, opaque and Full.
  TBLBitmap half(2, 2, TColor(0x0000FF), 255), plain(2, 2, TColor(0xFF0000), 255);
  half.AlphaChannel()->Fill(128);
  plain.MergeWithAlpha(&half, 0, 0, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0);
  ASSERT_NE(plain.AlphaChannelOpt(), nullptr);
  EXPECT_TRUE(plain.AlphaChannelOpt()->Full());
  EXPECT_EQ(plain.GetAlpha(0, 0), 255);
  // 255 x 128 / 255 + 0 rounds to 128; blue 255 x (1 - 128 / 255) to 127.
  EXPECT_EQ(plain.GetPixels_bl24RGB(0, 0), (TRGB{127, 0, 128}));
}

TEST_F(BitmapTest, MergeWithAlphaReadsFourthBytes) {
  // bl32RGB source: the fourth byte is its alpha; bl32RGB target with
  // iaRGBA: the fourth byte takes the result.
  TBLBitmap src(5, 4, bl32RGB, 0, 255), dst(5, 4, bl32RGB, 0, 255);
  FillNoise(src, 5);
  FillNoise(dst, 6);
  dst.SetAlphaLocation(iaRGBA);
  // Confirms that the setting was accepted; the checks below depend on the result going to the
  // fourth byte and not to a separate channel.
  ASSERT_EQ(dst.AlphaLocation(), iaRGBA);
  TBLBitmap before;
  before.Assign(&dst);
  dst.MergeWithAlpha(&src, 1, 0, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0);
  EXPECT_EQ(dst.AlphaChannelOpt(), nullptr);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 1; x < 5; ++x) {
      const TPixel want = Over(PixelOf(src, x - 1, y), PixelOf(before, x, y), 255, 1.0, bllNormal, y);
      const TPixel got = PixelOf(dst, x, y);
      EXPECT_TRUE(got.B == want.B && got.G == want.G && got.R == want.R && got.A == want.A) << x << "," << y;
    }
}

TEST_F(BitmapTest, MergeWithAlphaResamplesTheSourceToTheSize) {
  TBLBitmap src(2, 2, bl24RGB, 0, 255), dst(6, 6, TColor(0), 255);
  src.SetPixels_bl24RGB(0, 0, TRGB{0, 0, 200});
  src.SetPixels_bl24RGB(1, 1, TRGB{0, 200, 0});
  src.AlphaChannel()->Fill(255);
  // Resampling stretches 2 x 2 to 4 x 4, so each source pixel fills a 2 x 2 block: (0, 0) covers
  // target columns and rows 1 to 2, and (1, 1) covers 3 to 4. Pixel (5, 5) is outside.
  dst.MergeWithAlpha(&src, 1, 1, 4, 4, 255, rfNone, bllNormal, true, 0, 0, 1.0);
  EXPECT_EQ(dst.GetPixels_bl24RGB(1, 1), (TRGB{0, 0, 200}));
  EXPECT_EQ(dst.GetPixels_bl24RGB(2, 2), (TRGB{0, 0, 200}));
  EXPECT_EQ(dst.GetPixels_bl24RGB(4, 4), (TRGB{0, 200, 0}));
  EXPECT_EQ(dst.GetPixels_bl24RGB(5, 5), (TRGB{0, 0, 0}));
  // Without Resample the size only limits the area.
  TBLBitmap other(6, 6, TColor(0), 255);
  other.MergeWithAlpha(&src, 1, 1, 4, 4, 255, rfNone, bllNormal, false, 0, 0, 1.0);
  // Unstretched, source (1, 1) falls on target (2, 2). Target (3, 3) is within the 4 x 4 area but
  // has no source pixel, so it stays black.
  EXPECT_EQ(other.GetPixels_bl24RGB(2, 2), (TRGB{0, 200, 0}));
  EXPECT_EQ(other.GetPixels_bl24RGB(3, 3), (TRGB{0, 0, 0}));
}

TEST_F(BitmapTest, MergeWithAlphaRefusesOtherSourceFormats) {
  TBLBitmap dst(4, 4, bl24RGB, 0, 255);
  for (const TBLPixelFormat f : {bl1g, bl8g, bl8p, bl16g, bl48RGB, blCMYK}) {
    TBLBitmap src(2, 2, f, 0, 255);
    // An unsuitable source is an error with this exact text, whereas an unsuitable target, tested
    // below, is passed over in silence.
    EXPECT_EQ(MessageOf([&] { dst.MergeWithAlpha(&src, 0, 0, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0); }),
              "Unsupported pixel format")
        << f;
  }
  // A target of another format is left as it is.
  TBLBitmap gray(4, 4, bl8g, 9, 255), src(2, 2, bl24RGB, 0, 255);
  gray.MergeWithAlpha(&src, 0, 0, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0);
  EXPECT_EQ(Row(gray, 0)[0], 9);
  EXPECT_EQ(gray.AlphaChannelOpt(), nullptr);
}

TEST_F(BitmapTest, MergeWithAlphaOfItselfAndOnFileStorage) {
  TBLBitmap file;
  file.SetMinFileSize(0);
  file.Allocate(20, 10, bl24RGB, 0, 255);
  ASSERT_EQ(file.Location(), blFile);
  FillNoise(file, 3);
  TBLBitmap before;
  before.Assign(&file);
  // Source and target overlap. Pixel (4, 2) blends in pixel (2, 1), which is itself a target, so
  // its value from before the call must be used; the model takes both inputs from the saved copy.
  file.MergeWithAlpha(&file, 2, 1, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0);
  for (int32_t y = 1; y < 10; ++y)
    for (int32_t x = 2; x < 20; ++x) {
      const TPixel want = Over(PixelOf(before, x - 2, y - 1), PixelOf(before, x, y), 255, 1.0, bllNormal, y);
      const TPixel got = PixelOf(file, x, y);
      ASSERT_TRUE(got.B == want.B && got.G == want.G && got.R == want.R && got.A == want.A) << x << "," << y;
    }
}

// Pillow's alpha_composite on the same pixels, written as raw RGBA files.
// Its integer arithmetic differs from ours by at most one step.
TEST_F(BitmapTest, MergeWithAlphaAgreesWithPillow) {
  // Python is required: without it the test fails instead of being skipped.
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
  std::string dir = "/tmp/blmergeXXXXXX";
  // mkdtemp replaces the X characters in place, so dir holds the real directory name from here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const int32_t w = 61, h = 43;
  TBLBitmap src(w, h, bl24RGB, 0, 255), dst(w, h, bl24RGB, 0, 255);
  FillNoise(src, 21);
  FillNoise(dst, 22);
  auto write = [&](TBLBitmap& b, const std::string& name) {
    // The stream closes when the lambda returns, so both files are complete before Python opens
    // them.
    std::ofstream f(dir + "/" + name, std::ios::binary);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const TPixel p = PixelOf(b, x, y);
        // Pillow expects red first, the reverse of the bitmap's blue, green, red order.
        const char rgba[4] = {static_cast<char>(p.R), static_cast<char>(p.G), static_cast<char>(p.B),
                              static_cast<char>(p.A)};
        f.write(rgba, 4);
      }
  };
  write(src, "src.rgba");
  write(dst, "dst.rgba");
  // alpha_composite takes the lower image first, so t, the target, comes before s. The directory
  // is passed as an argument and read through sys.argv.
  const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; d = sys.argv[1]; "
                              "s = Image.frombytes('RGBA', (" + std::to_string(w) + ", " + std::to_string(h) +
                              "), open(d + '/src.rgba', 'rb').read()); "
                              "t = Image.frombytes('RGBA', s.size, open(d + '/dst.rgba', 'rb').read()); "
                              "open(d + '/out.rgba', 'wb').write(Image.alpha_composite(t, s).tobytes())\" " + dir;
  // A Python error, such as Pillow not being installed, gives a nonzero status and fails here,
  // before any output is read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream f(dir + "/out.rgba", std::ios::binary);
  std::vector<char> pillow((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(pillow.size(), static_cast<size_t>(w * h * 4));
  dst.MergeWithAlpha(&src, 0, 0, -1, -1, 255, rfNone, bllNormal, false, 0, 0, 1.0);
  int32_t compared = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(pillow.data()) + (int64_t{y} * w + x) * 4;
      const TPixel got = PixelOf(dst, x, y);
      // Alpha is compared before the skip below, so fully transparent pixels are still checked in
      // this respect.
      ASSERT_LE(std::abs(got.A - p[3]), 1) << x << "," << y;
      // Where nothing is left to see the colours do not matter (Pillow keeps
      // the target's, the blend takes the source's).
      if (got.A == 0) continue;
      ASSERT_LE(std::abs(got.R - p[0]), 1) << x << "," << y;
      ASSERT_LE(std::abs(got.G - p[1]), 1) << x << "," << y;
      ASSERT_LE(std::abs(got.B - p[2]), 1) << x << "," << y;
      ++compared;
    }
  // FillNoise puts alpha 0 on the same diagonals of both images, so about one pixel in seven is
  // skipped. The bound makes sure that colours were compared for more than half of the 2623
  // pixels.
  EXPECT_GT(compared, w * h / 2);
  // The files go first, because rmdir removes a directory only when it is empty.
  std::remove((dir + "/src.rgba").c_str());
  std::remove((dir + "/dst.rgba").c_str());
  std::remove((dir + "/out.rgba").c_str());
  rmdir(dir.c_str());
}

}  // namespace
