/*
 * Checks the in-place operations of TPelmoraProc (inversion, gray, rotations, crops and joins) on
 * small bitmaps whose pixels are known beforehand. A typical test fills a bitmap, takes a
 * reference through Copy, PlainCrop or RotateBitmap, attaches the bitmap to a TPelmoraProc, runs
 * the operation and compares with SameImage. The reference has to be taken before the operation,
 * because the result replaces the contents of the attached bitmap. Where interpolation rules out a
 * bit-for-bit comparison, single pixels are checked against values worked out by hand, some within
 * a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/image_proc.h"
#include "bitmap/rotate_flip.h"
#include "bitmap_fixture.h"
#include "foundation/bit_helpers.h"
#include "foundation/colors.h"
#include "foundation/geometry.h"

namespace {

using namespace bl;
using vcl::clBlack;
using vcl::clBlue;
using vcl::clLime;
using vcl::clRed;
using vcl::clWhite;
using bitmaptest::BitmapTest;
using bitmaptest::kAllFormats;

using ProcOpsTest = BitmapTest;

// Distinct bytes in every pixel (bl32f: small floats, so that no NaN turns
// up), a palette for bl8p and, with WithAlpha, an alpha channel of distinct
// values.
void MakePatterned(TBLBitmap& b, TBLPixelFormat f, int32_t w, int32_t h, bool WithAlpha) {
  // A fatal assertion in a helper leaves the helper only, so after a failed allocation the calling
  // test still runs on, with the failure recorded.
  ASSERT_TRUE(b.Allocate(w, h, f, blNoFill, 255));
  bitmaptest::WriteRows(b, int(f));
  // The steps are multiples of 1/16, which a float holds exactly. Inverting 0.0625 to 0.9375 and
  // back therefore returns the same bits, and a bytewise comparison is fair.
  if (f == bl32f)
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) b.SetPixels_bl32f(x, y, float(x * 0.0625 + y * 0.25));
  // The products wrap at 256: entry 100 becomes (100, 155, 44), since 300 - 256 = 44. Red alone
  // already makes the 256 entries differ from each other.
  if (f == bl8p)
    for (int32_t i = 0; i < 256; ++i) b.SetPalette(i, MakeRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)));
  if (WithAlpha) {
    // AlphaChannel() is used where a channel is wanted, AlphaChannelOpt() where its absence is a
    // valid answer and comes back as null.
    TBLBitmap* a = b.AlphaChannel();
    // Pixel (8, 5) gets 8 x 17 + 5 x 5 + 3 = 164. In the larger 23 x 17 images the sum passes 255
    // and wraps, so values do repeat there.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) a->SetPixels_bl8(x, y, static_cast<uint8_t>(x * 17 + y * 5 + 3));
  }
}

// The pixels (bits for bl1g), and the alpha channels when both have one.
::testing::AssertionResult SameImage(TBLBitmap& a, TBLBitmap& b) {
  // Size and format come first because the loops below use the bounds and the pixel size of a for
  // both images.
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
    return ::testing::AssertionFailure() << a.Width() << "x" << a.Height() << " format " << int(a.PixelFormat())
                                         << " vs " << b.Width() << "x" << b.Height() << " format "
                                         << int(b.PixelFormat());
  // Equal indices mean equal colours only under equal palettes, so all 256 entries are compared,
  // including those that no pixel uses.
  if (a.PixelFormat() == bl8p)
    for (int32_t i = 0; i < 256; ++i)
      if (!(a.GetPalette(i) == b.GetPalette(i))) return ::testing::AssertionFailure() << "palette entry " << i;
  // Whole bytes per pixel. The value is of no use for bl1g, whose pixels are single bits and are
  // read one at a time below.
  const int64_t bpp = a.BitCount() / 8;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) {
      // Comparing pixel by pixel instead of by whole rows leaves out whatever lies behind the last
      // pixel of a row: padding bytes, or the spare bits of a bl1g row.
      const bool same =
          a.PixelFormat() == bl1g
              ? a.GetPixels_bl1g(x, y) == b.GetPixels_bl1g(x, y)
              : std::memcmp(static_cast<const uint8_t*>(a.GetScanline(y)) + x * bpp,
                            static_cast<const uint8_t*>(b.GetScanline(y)) + x * bpp, static_cast<size_t>(bpp)) == 0;
      if (!same) return ::testing::AssertionFailure() << "pixel " << x << "," << y;
    }
  TBLBitmap* aa = a.AlphaChannelOpt();
  TBLBitmap* ba = b.AlphaChannelOpt();
  // A channel on one side only counts as a difference, even if it is fully opaque. A test that
  // wants to compare colours alone has to remove the channel first.
  if ((aa == nullptr) != (ba == nullptr)) return ::testing::AssertionFailure() << "alpha channel on one side only";
  if (aa != nullptr)
    for (int32_t y = 0; y < a.Height(); ++y)
      for (int32_t x = 0; x < a.Width(); ++x)
        if (aa->GetPixels_bl8(x, y) != ba->GetPixels_bl8(x, y))
          return ::testing::AssertionFailure() << "alpha " << x << "," << y;
  return ::testing::AssertionSuccess();
}

// A snapshot that later edits of b must not reach; the caller owns it. The check inside is
// EXPECT_TRUE because the fatal ASSERT macros need a function returning void.
std::unique_ptr<TBLBitmap> Copy(TBLBitmap& b) {
  auto c = std::make_unique<TBLBitmap>();
  EXPECT_TRUE(CopyBitmapImage(b, *c, true));
  return c;
}

// The inclusive rectangle of b as a plain copy.
std::unique_ptr<TBLBitmap> PlainCrop(TBLBitmap& b, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // Both corners belong to the rectangle, hence the + 1: columns 2 to 6 make a copy 5 pixels wide.
  auto c = std::make_unique<TBLBitmap>();
  EXPECT_TRUE(c->Allocate(x2 - x1 + 1, y2 - y1 + 1, b.PixelFormat(), 0, 255));
  // The loop below copies bl8p pixels as bare indices, so the palette has to come along for them
  // to keep their colours.
  if (b.PixelFormat() == bl8p) b.CopyPaletteTo(c.get());
  for (int32_t y = y1; y <= y2; ++y)
    for (int32_t x = x1; x <= x2; ++x) {
      // A bl1g pixel shares its byte with its neighbours, and x1 need not be a multiple of 8, so
      // the bits are moved singly.
      if (b.PixelFormat() == bl1g) {
        c->SetPixels_bl1g(x - x1, y - y1, b.GetPixels_bl1g(x, y));
      } else {
        const int64_t bpp = b.BitCount() / 8;
        // The source offset counts from column 0 of b and the target offset from x1. With x1 = 2
        // and three bytes per pixel, column 4 is read at byte 12 and written at byte 6.
        std::memcpy(static_cast<uint8_t*>(c->GetScanline(y - y1)) + (x - x1) * bpp,
                    static_cast<const uint8_t*>(b.GetScanline(y)) + x * bpp, static_cast<size_t>(bpp));
      }
    }
  // The copy gets a channel only if b has one; otherwise SameImage would report a channel on one
  // side only.
  if (b.AlphaChannelOpt() != nullptr) {
    TBLBitmap* a = c->AlphaChannel();
    for (int32_t y = y1; y <= y2; ++y)
      for (int32_t x = x1; x <= x2; ++x) a->SetPixels_bl8(x - x1, y - y1, b.AlphaChannel()->GetPixels_bl8(x, y));
  }
  return c;
}

TBLPixelFormat FormatOf(TBLBitmap& b) { return b.PixelFormat(); }

// W x H of pseudo-random colours, the same for the same seed.
std::unique_ptr<TBLBitmap> Noise(int32_t W, int32_t H, uint32_t Seed) {
  auto b = std::make_unique<TBLBitmap>(W, H, clBlack, 255);
  // Unsigned arithmetic wraps at 2^32, which is well defined, so the sequence is the same on every
  // platform. It runs on across row ends: the same seed with another width gives the same start of
  // the first row but different rows below.
  uint32_t s = Seed;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      // The colour comes from the upper three bytes, as the lowest bits of such a generator repeat
      // after a few steps. Seed 7 gives 3429651764 first, that is the colour (204, 108, 85).
      s = s * 1103515245u + 12345u;
      b->SetPixels_bl24RGB(x, y, MakeRGB(uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8)));
    }
  return b;
}

// ---- Negative and gray levels

TEST_F(ProcOpsTest, NegativeTurnsEveryChannelOverAndTwiceGivesTheImageBack) {
  for (TBLPixelFormat f : kAllFormats) {
    SCOPED_TRACE(int(f));
    TBLBitmap b;
    MakePatterned(b, f, 7, 3, false);
    // Inverting -128 is expected to give 127, the largest value the field holds, and a second turn
    // would give -127. Such pixels are replaced before the snapshot, so that two turns can restore
    // the image.
    if (f == blCIELab)  // a = -128 has no opposite: keep to the turnable ones
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 7; ++x) {
          TCIELab p = b.GetPixels_blCIELab(x, y);
          if (p.a == -128) p.a = 5;
          if (p.b == -128) p.b = 6;
          b.SetPixels_blCIELab(x, y, p);
        }
    auto original = Copy(b);
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(&b);
    proc.Negative();
    // Without this check an operation that does nothing would pass the comparison after the second
    // turn.
    EXPECT_FALSE(SameImage(b, *original));
    proc.Negative();
    EXPECT_TRUE(SameImage(b, *original));
  }
  // The values themselves.
  TBLBitmap rgb(1, 1, bl24RGB, 0, 255);
  rgb.SetPixels_bl24RGB(0, 0, MakeRGB(200, 100, 0));
  TBLBitmap rgba(1, 1, bl32RGB, 0, 255);
  // The members run blue, green, red, alpha. The first three are to be inverted and the alpha of
  // 77 has to stay.
  rgba.SetPixels_bl32RGB(0, 0, TRGBA{1, 2, 3, 77});
  TBLBitmap deep(1, 1, bl48RGB, 0, 255);
  deep.SetPixels_bl48RGB(0, 0, MakeRGB48(0, 1000, 65535));
  // Floats are inverted around 1, so 0.25 is to become 0.75, which is exact in binary.
  TBLBitmap f32(1, 1, bl32f, 0.25, 255);
  TBLBitmap lab(1, 1, blCIELab, 0, 255);
  // Lightness turns within 0 to 255, so 200 becomes 55. The signed pair changes sign: 30 becomes
  // -30, and -128 ends at 127.
  lab.SetPixels_blCIELab(0, 0, TCIELab{200, -128, 30});
  TBLBitmap pal(1, 1, bl8p, 0, 255);
  // For bl8p the inversion belongs in the palette. The pixel has to keep index 0, or the colour
  // would be changed twice.
  pal.SetPalette(0, MakeRGB(10, 20, 30));
  for (TBLBitmap* b : {&rgb, &rgba, &deep, &f32, &lab, &pal}) {
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(b);
    proc.Negative();
  }
  EXPECT_EQ(rgb.GetPixels_bl24RGB(0, 0), MakeRGB(55, 155, 255));
  EXPECT_EQ(rgba.GetPixels_bl32RGB(0, 0), (TRGBA{254, 253, 252, 77}));
  EXPECT_EQ(deep.GetPixels_bl48RGB(0, 0), MakeRGB48(65535, 64535, 0));
  EXPECT_EQ(f32.GetPixels_bl32f(0, 0), 0.75f);
  EXPECT_EQ(lab.GetPixels_blCIELab(0, 0), (TCIELab{55, 127, -30}));
  EXPECT_EQ(pal.GetPalette(0), MakeRGB(245, 235, 225));
  EXPECT_EQ(pal.GetPixels_bl8(0, 0), 0);
  // A blank 1-bit image stays blank: the bits past the last pixel turn too.
  TBLBitmap bits(5, 2, bl1g, 0, 255);
  // Five pixels take five bits of the row's first byte. Clearing the whole byte gives the three
  // spare bits a known start too.
  std::memset(bits.GetScanline(0), 0, 1);
  std::memset(bits.GetScanline(1), 0, 1);
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&bits);
  proc.Negative();
  EXPECT_TRUE(bits.GetPixels_bl1g(4, 1));
  EXPECT_TRUE(bits.IsBlank());
}

TEST_F(ProcOpsTest, NegativeOfChannelsTurnsOnlyThoseOver) {
  // One pixel colour before and after inverting the channels in Ch, for a bitmap of the given
  // format.
  struct Case {
    TBLPixelFormat Format;
    TBLChannels Ch;
    TRGB In, Out;
  };
  const TRGB in = MakeRGB(200, 100, 50);
  // A selected channel v becomes 255 - v: 200 gives 55, 100 gives 155 and 50 gives 205. The last
  // case has an empty set and expects no change at all.
  const Case cases[] = {
      {bl24RGB, TBLChannels{blcRed}, in, MakeRGB(55, 100, 50)},
      {bl24RGB, TBLChannels{blcGreen, blcBlue}, in, MakeRGB(200, 155, 205)},
      {bl32RGB, TBLChannels{blcBlue}, in, MakeRGB(200, 100, 205)},
      {bl48RGB, TBLChannels{blcGreen}, in, MakeRGB(200, 155, 50)},
      {bl8p, TBLChannels{blcRed, blcBlue}, in, MakeRGB(55, 100, 205)},
      {bl24RGB, TBLChannels{}, in, in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Format));
    TBLBitmap b(2, 1, c.Format, 0, 255);
    // The bitmap is filled with index 0, so setting palette entry 0 colours the pixel. GetPixels
    // below gives a TRGB for each format, which lets one comparison serve all the cases.
    if (c.Format == bl8p)
      b.SetPalette(0, c.In);
    else
      b.SetPixels(0, 0, c.In);
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(&b);
    proc.Negative(c.Ch);
    EXPECT_EQ(b.GetPixels(0, 0), c.Out);
  }
  // A gray image has no single colour channel: all three invert it, one
  // leaves it.
  TBLBitmap gray(1, 1, bl8g, 10, 255);
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&gray);
  proc.Negative(TBLChannels{blcRed});
  EXPECT_EQ(gray.GetPixels_bl8(0, 0), 10);
  // The value is still 10 here, as the call with red alone must have left it, so inverting gives
  // 255 - 10 = 245.
  proc.Negative(TBLChannels{blcRed, blcGreen, blcBlue});
  EXPECT_EQ(gray.GetPixels_bl8(0, 0), 245);
}

TEST_F(ProcOpsTest, ConvertToGrayKeepsTheFormat) {
  // (200 x 21 + 100 x 71 + 50 x 8) div 100 = 117.
  TBLBitmap rgb(1, 1, bl24RGB, 0, 255);
  rgb.SetPixels_bl24RGB(0, 0, MakeRGB(200, 100, 50));
  TBLBitmap rgba(1, 1, bl32RGB, 0, 255);
  // Blue comes first in TRGBA, so this is the same colour (200, 100, 50) as above, with an alpha
  // of 9 that has to survive.
  rgba.SetPixels_bl32RGB(0, 0, TRGBA{50, 100, 200, 9});
  TBLBitmap deep(1, 1, bl48RGB, 0, 255);
  deep.SetPixels_bl48RGB(0, 0, MakeRGB48(20000, 10000, 5000));
  TBLBitmap pal(1, 1, bl8p, 0, 255);
  pal.SetPalette(0, MakeRGB(200, 100, 50));
  TBLBitmap cmyk(1, 1, blCMYK, 0, 255);
  cmyk.SetPixels(0, 0, MakeRGB(200, 100, 50));
  // Already gray: the weights 21, 71 and 8 add up to 100, so an equal mix of 33 stays 33.
  TBLBitmap gray(1, 1, bl8g, 33, 255);
  for (TBLBitmap* b : {&rgb, &rgba, &deep, &pal, &cmyk, &gray}) {
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(b);
    proc.ConvertToGray();
  }
  EXPECT_EQ(rgb.GetPixels_bl24RGB(0, 0), MakeRGB(117, 117, 117));
  EXPECT_EQ(rgba.GetPixels_bl32RGB(0, 0), (TRGBA{117, 117, 117, 9}));
  // (20000 x 21 + 10000 x 71 + 5000 x 8) div 100 = 11700.
  EXPECT_EQ(deep.GetPixels_bl48RGB(0, 0), MakeRGB48(11700, 11700, 11700));
  EXPECT_EQ(pal.GetPalette(0), MakeRGB(117, 117, 117));
  // CMYK gray is black ink alone (255 is no ink).
  EXPECT_EQ(FormatOf(cmyk), blCMYK);
  const TCMYK c = cmyk.GetPixels_blCMYK(0, 0);
  EXPECT_EQ(c.c, 255);
  EXPECT_EQ(c.m, 255);
  EXPECT_EQ(c.y, 255);
  // The colour went from RGB to CMYK before it was turned gray, and rounding on that way may move
  // the result a little off 117.
  EXPECT_NEAR(c.k, 117, 3);
  EXPECT_EQ(gray.GetPixels_bl8(0, 0), 33);
}

TEST_F(ProcOpsTest, OperationsSaveUndoReportProgressAndTellTheView) {
  TBLBitmap b;
  MakePatterned(b, bl24RGB, 9, 5, true);
  auto original = Copy(b);
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&b);
  // From here on each operation is expected to save one undo step before it changes the bitmap;
  // the counts below rely on it.
  proc.SetAutoUndo(true);
  std::vector<int32_t> progress;
  int updates = 0;
  // The handlers capture locals by reference, so progress and updates have to live as long as
  // operations run on proc.
  proc.SetOnProgress([&](vcl::TObject* Sender, int32_t per) {
    EXPECT_EQ(Sender, &proc);
    progress.push_back(per);
  });
  proc.SetOnUpdate([&](vcl::TObject*) { ++updates; });
  // Filling the bitmap may have marked it as modified. Clearing the flag here makes sure that the
  // rotation is what sets it.
  b.SetModified(false);
  proc.RotateAntialias(30, blrBilinear, clWhite);
  EXPECT_TRUE(b.Modified());
  EXPECT_EQ(updates, 1);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(proc.UndoCount(), 1);
  proc.Negative();
  EXPECT_EQ(proc.UndoCount(), 2);
  // The steps come back in reverse order: first the inversion, then the rotation. The second one
  // also has to restore the size of 9 x 5 and the alpha channel, which SameImage compares as well.
  EXPECT_TRUE(proc.Undo());
  EXPECT_TRUE(proc.Undo());
  EXPECT_TRUE(SameImage(b, *original));
  // Nothing without a bitmap or for an empty one.
  TBLBitmap empty;
  // Automatic undo is still on, so the count of 0 further down shows that the three calls on the
  // empty bitmap saved nothing.
  proc.SetAttachedBitmap(&empty);
  proc.Rotate(30, clWhite);
  proc.CropRotated(vcl::Rect(0, 0, 3, 3), 10, blrBilinear);
  proc.Negative();
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(proc.UndoCount(), 0);
  proc.SetAttachedBitmap(nullptr);
  EXPECT_NO_THROW(proc.ConvertToGray());
}

TEST_F(ProcOpsTest, BitmapsInTheTemporaryFileGiveTheSameResults) {
  const TDPoint quad[] = {{2, 1}, {20, 3}, {18, 15}, {1, 12}};
  // Each entry runs once on a bitmap in memory and once on one in the file. Only the join uses its
  // second parameter, since it takes the attached bitmap as a source too. The temporary from Noise
  // lives until the end of the full expression, so its pointer holds for the whole call.
  const std::vector<std::function<void(TPelmoraProc&, TBLBitmap&)>> ops = {
      [](TPelmoraProc& p, TBLBitmap&) { p.Negative(); },
      [](TPelmoraProc& p, TBLBitmap&) { p.ConvertToGray(); },
      [](TPelmoraProc& p, TBLBitmap&) { p.RotateAntialias(30, blrBicubic, clRed); },
      [](TPelmoraProc& p, TBLBitmap&) { p.Rotate(-75, clRed); },
      [&quad](TPelmoraProc& p, TBLBitmap&) { p.CropPerspective(quad); },
      [](TPelmoraProc& p, TBLBitmap& b) {
        p.JoinBitmaps(&b, Noise(9, 20, 4).get(), 1, 0.5, 0, true, 0.99, true, clRed, false);
      },
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<TBLBitmap> results[2];
    for (int file = 0; file < 2; ++file) {
      results[file] = std::make_unique<TBLBitmap>();
      TBLBitmap& b = *results[file];
      // The threshold has to be set before MakePatterned allocates: 0 sends the pixels to the file
      // and INT64_MAX keeps them in memory. The check of Location below proves that both ways were
      // really taken.
      b.SetMinFileSize(file != 0 ? 0 : INT64_MAX);
      MakePatterned(b, bl24RGB, 23, 17, true);
      ASSERT_EQ(b.Location(), file != 0 ? blFile : blMemory);
      TPelmoraProc proc(nullptr);
      proc.SetAttachedBitmap(&b);
      ops[i](proc, b);
    }
    EXPECT_TRUE(SameImage(*results[0], *results[1]));
  }
}

// ---- Rotations

TEST_F(ProcOpsTest, QuarterTurnsMatchTheExactTurnsForEveryFormat) {
  // The angles include one below zero and one above a full turn: -90 ends like 270, and 450 like
  // 90. With the height of 3, a width of 5 puts the centre on a pixel and a width of 4 puts it
  // between two columns.
  for (TBLPixelFormat f : kAllFormats)
    for (double angle : {90.0, 180.0, 270.0, -90.0, 450.0})
      for (int32_t w : {5, 4}) {
        SCOPED_TRACE(std::to_string(int(f)) + " " + std::to_string(angle) + " " + std::to_string(w));
        TBLBitmap b;
        MakePatterned(b, f, w, 3, true);
        auto expected = Copy(b);
        RotateBitmap(*expected, angle, false, TRGB{}, nullptr, nullptr);
        TPelmoraProc proc(nullptr);
        proc.SetAttachedBitmap(&b);
        // A quarter turn covers its canvas completely, so a red pixel in the result would mean
        // that a source position was missed.
        proc.Rotate(angle, clRed);
        EXPECT_TRUE(SameImage(b, *expected));
      }
  // The anti-aliased one samples exactly on the pixels, in both modes.
  for (TBLPixelFormat f : {bl24RGB, bl8g})
    for (TBLAntialiasMode mode : {blrFast, blrBilinear, blrBicubic}) {
      SCOPED_TRACE(std::to_string(int(f)) + " mode " + std::to_string(int(mode)));
      TBLBitmap b;
      MakePatterned(b, f, 6, 3, true);
      auto expected = Copy(b);
      RotateBitmap(*expected, 90, false, TRGB{}, nullptr, nullptr);
      TPelmoraProc proc(nullptr);
      proc.SetAttachedBitmap(&b);
      proc.RotateAntialias(90, mode, clRed);
      EXPECT_TRUE(SameImage(b, *expected));
    }
}

// The position of the one pixel that equals Colour, or (-1, -1).
TPoint FindOnly(TBLBitmap& b, TRGB Colour, int& Count) {
  // A later match overwrites an earlier one, so the position is that of the last match and is the
  // only one just when Count is 1.
  TPoint at{-1, -1};
  Count = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x)
      if (b.GetPixels(x, y) == Colour) {
        at = TPoint{x, y};
        ++Count;
      }
  return at;
}

TEST_F(ProcOpsTest, ThirtyDegreesGrowTheCanvasAndKeepTheCentrePixel) {
  // Differs from the white image and the blue background, and any blend with white would change
  // it. It is found again only where the rotation samples the centre pixel exactly.
  const TRGB mark = MakeRGB(1, 2, 3);
  struct Case {
    int32_t W, H;
    TBLAntialiasMode Mode;
  };
  // 13 x 13 turns into 17 x 17; 21 x 11 into 23 x 20, where the centre of
  // the canvas falls between two rows.
  const Case cases[] = {{13, 13, blrBilinear}, {13, 13, blrBicubic}, {21, 11, blrBilinear}, {21, 11, blrNone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " mode " + std::to_string(int(c.Mode)));
    TBLBitmap b(c.W, c.H, clWhite, 255);
    // The sizes are odd, so the centre is a real pixel: 13 / 2 = 6 is the same as (13 - 1) / 2.
    b.SetPixels_bl24RGB(c.W / 2, c.H / 2, mark);
    b.AlphaChannel();
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(&b);
    proc.RotateAntialias(30, c.Mode, clBlue);
    int32_t nw = 0, nh = 0;
    // The centre is given in pixel coordinates, where the middle of columns 0 to 12 is 6 and not
    // 6.5.
    GetRotatedSize(c.W, c.H, TDPoint((c.W - 1) / 2.0, (c.H - 1) / 2.0), 30, nw, nh);
    EXPECT_EQ(b.Width(), nw);
    EXPECT_EQ(b.Height(), nh);
    int count = 0;
    const TPoint at = FindOnly(b, mark, count);
    EXPECT_EQ(count, 1);
    // Half a pixel is allowed because a canvas of even size has no middle pixel: with 20 rows the
    // middle is 9.5, and the mark lies in row 9 or 10.
    EXPECT_LE(std::fabs(at.X - (nw - 1) / 2.0), 0.5);
    EXPECT_LE(std::fabs(at.Y - (nh - 1) / 2.0), 0.5);
    // The corners are uncovered: background and transparent.
    EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), ColorToTRGB(clBlue));
    EXPECT_EQ(b.GetPixels_bl24RGB(nw - 1, nh - 1), ColorToTRGB(clBlue));
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b.AlphaChannelOpt()->GetPixels_bl8(0, 0), 0);
    EXPECT_EQ(b.AlphaChannelOpt()->GetPixels_bl8(at.X, at.Y), 255);
    // Uncovered pixels became transparent, so the channel that started fully opaque cannot be so
    // any more.
    EXPECT_FALSE(b.AlphaChannelOpt()->Full());
  }
}

TEST_F(ProcOpsTest, AntialiasedRotationBlendsTheEdgesTheGeneralOneDoesNot) {
  auto rotate = [](TBLAntialiasMode mode, TBLPixelFormat f) {
    auto b = std::make_unique<TBLBitmap>(20, 20, bl8g, 200, 255);
    // The picture starts as bl8g and is converted afterwards; the comparison image at the end of
    // the test is made in the same two steps.
    if (f != bl8g) b->SetPixelFormat(f);
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(b.get());
    proc.RotateAntialias(30, mode, clBlack);
    return b;
  };
  // Gray levels found in the turned bl8g image: 0, 200 and, blended, others.
  auto levels = [](TBLBitmap& b) {
    std::vector<bool> seen(256);
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) seen[b.GetPixels_bl8(x, y)] = true;
    int others = 0;
    // Counting starts at 1, which leaves out the black background, and 200 is skipped as the level
    // of the square. What remains can only come from blending at the edges.
    for (int v = 1; v < 256; ++v) others += (v != 200 && seen[static_cast<size_t>(v)]) ? 1 : 0;
    return others;
  };
  EXPECT_GT(levels(*rotate(blrBilinear, bl8g)), 5);
  EXPECT_GT(levels(*rotate(blrBicubic, bl8g)), 5);
  EXPECT_EQ(levels(*rotate(blrNone, bl8g)), 0);
  // Formats the anti-aliased rotation does not take get the general one.
  auto viaAntialias = rotate(blrBicubic, bl48RGB);
  // Built and converted like the image in the lambda, so the two results can differ only by the
  // rotation method that was used.
  auto general = std::make_unique<TBLBitmap>(20, 20, bl8g, 200, 255);
  general->SetPixelFormat(bl48RGB);
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(general.get());
  proc.Rotate(30, clBlack);
  EXPECT_TRUE(SameImage(*viaAntialias, *general));
}

TEST_F(ProcOpsTest, GeneralRotationPicksSourcePixelsOnly) {
  // bl8p: the palette stays and every pixel is a source index or the
  // entry nearest the background.
  TBLBitmap pal(9, 7, bl8p, 0, 255);
  for (int32_t i = 0; i < 256; ++i) pal.SetPalette(i, MakeRGB(uint8_t(i), 0, 0));
  // The one entry with any blue in it. Pure blue (0, 0, 255) is 5 away from it and at least 255
  // away from the others, so the nearest colour is not in doubt.
  pal.SetPalette(250, MakeRGB(0, 0, 250));
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 9; ++x) pal.SetPixels_bl8(x, y, uint8_t(10 + x + y * 9));
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&pal);
  proc.Rotate(-37.5, clBlue);
  EXPECT_EQ(FormatOf(pal), bl8p);
  EXPECT_EQ(pal.GetPalette(250), MakeRGB(0, 0, 250));
  EXPECT_EQ(pal.GetPixels_bl8(0, 0), 250);
  for (int32_t y = 0; y < pal.Height(); ++y)
    for (int32_t x = 0; x < pal.Width(); ++x) {
      const int v = pal.GetPixels_bl8(x, y);
      // The source indices run from 10 to 10 + 8 + 6 x 9 = 72. An interpolated index could still
      // fall inside that range, but the background index 250 mixed with a source index would
      // mostly fall outside it.
      EXPECT_TRUE(v == 250 || (v >= 10 && v < 10 + 63)) << x << "," << y;
    }
  // bl1g: a white background sets the corners.
  TBLBitmap bits(8, 8, bl1g, 0, 255);
  proc.SetAttachedBitmap(&bits);
  proc.Rotate(45, clWhite);
  EXPECT_TRUE(bits.GetPixels_bl1g(0, 0));
  EXPECT_FALSE(bits.GetPixels_bl1g(bits.Width() / 2, bits.Height() / 2));
}

// ---- Crops

TEST_F(ProcOpsTest, CropRotatedWithoutTurnIsThePlainCrop) {
  for (TBLPixelFormat f : kAllFormats)
    for (TBLAntialiasMode mode : {blrNone, blrBilinear}) {
      SCOPED_TRACE(std::to_string(int(f)) + " mode " + std::to_string(int(mode)));
      TBLBitmap b;
      MakePatterned(b, f, 9, 6, true);
      // The rectangle includes both corners, so columns 2 to 6 and rows 1 to 3 give 5 x 3 pixels.
      // The crop has to use the same convention.
      auto expected = PlainCrop(b, 2, 1, 6, 3);
      TPelmoraProc proc(nullptr);
      proc.SetAttachedBitmap(&b);
      proc.CropRotated(vcl::Rect(2, 1, 6, 3), 0, mode);
      EXPECT_TRUE(SameImage(b, *expected));
    }
}

TEST_F(ProcOpsTest, CropRotatedTurnsTheRectangle) {
  // Turned a quarter anticlockwise, the rectangle's content comes back
  // turned a quarter clockwise.
  TBLBitmap b;
  MakePatterned(b, bl24RGB, 9, 9, false);
  // A 5 x 5 square with its centre on pixel (4, 5). Turned by a quarter, its samples fall on
  // pixels again, so even the bilinear mode can match exactly.
  auto region = PlainCrop(b, 2, 3, 6, 7);
  TBLBitmap expected;
  Rotate90CW24(*region, expected);
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&b);
  proc.CropRotated(vcl::Rect(2, 3, 6, 7), 90, blrBilinear);
  EXPECT_TRUE(SameImage(b, expected));

  // Outside the image: black and transparent.
  TBLBitmap c(4, 4, clWhite, 255);
  c.AlphaChannel();
  proc.SetAttachedBitmap(&c);
  // The rectangle reaches two pixels past the image. Result pixel (1, 1) reads source pixel (3,
  // 3), the last one inside; (2, 2) would read (4, 4) and (2, 1) would read (4, 3), both outside.
  proc.CropRotated(vcl::Rect(2, 2, 5, 5), 0, blrNone);
  EXPECT_EQ(c.Width(), 4);
  EXPECT_EQ(c.GetPixels_bl24RGB(1, 1), MakeRGB(255, 255, 255));
  EXPECT_EQ(c.GetPixels_bl24RGB(2, 2), MakeRGB(0, 0, 0));
  EXPECT_EQ(c.AlphaChannelOpt()->GetPixels_bl8(1, 1), 255);
  EXPECT_EQ(c.AlphaChannelOpt()->GetPixels_bl8(2, 1), 0);
  // An inverted rectangle does nothing.
  proc.CropRotated(vcl::Rect(3, 0, 2, 3), 0, blrNone);
  EXPECT_EQ(c.Width(), 4);

  // Turning an image and cropping the turned rectangle gives it back.
  TBLBitmap smooth(13, 13, clBlack, 255);
  for (int32_t y = 0; y < 13; ++y)
    for (int32_t x = 0; x < 13; ++x)
      smooth.SetPixels_bl24RGB(x, y, MakeRGB(uint8_t(10 * x + 20), uint8_t(12 * y + 30), 99));
  auto original = Copy(smooth);
  proc.SetAttachedBitmap(&smooth);
  // The canvas grows from 13 to 17, two pixels on each side, so the turned image is centred in the
  // rectangle from 2 to 14 that is cropped below.
  proc.RotateAntialias(30, blrBilinear, clRed);
  ASSERT_EQ(smooth.Width(), 17);
  proc.CropRotated(vcl::Rect(2, 2, 14, 14), 30, blrBilinear);
  ASSERT_EQ(smooth.Width(), 13);
  ASSERT_EQ(smooth.Height(), 13);
  // The two outer rows and columns are left out, as samples near the edge mix in the red
  // background. Inside, red and green are linear ramps that bilinear sampling keeps up to the
  // rounding of two passes, while the constant blue must come back exactly.
  for (int32_t y = 2; y <= 10; ++y)
    for (int32_t x = 2; x <= 10; ++x) {
      const TRGB got = smooth.GetPixels_bl24RGB(x, y), want = original->GetPixels_bl24RGB(x, y);
      EXPECT_NEAR(got.r, want.r, 2) << x << "," << y;
      EXPECT_NEAR(got.g, want.g, 2) << x << "," << y;
      EXPECT_EQ(got.b, want.b) << x << "," << y;
    }
}

TEST_F(ProcOpsTest, CropPerspectiveOfARectangleIsThePlainCrop) {
  for (TBLPixelFormat f : kAllFormats) {
    SCOPED_TRACE(int(f));
    TBLBitmap b;
    MakePatterned(b, f, 9, 6, true);
    auto expected = PlainCrop(b, 2, 1, 6, 4);
    // The corners go clockwise from the top left and are pixel positions that belong to the
    // result: edges of 4 and 3 give a crop of 5 x 4.
    const TDPoint quad[] = {{2, 1}, {6, 1}, {6, 4}, {2, 4}};
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(&b);
    proc.CropPerspective(quad);
    EXPECT_TRUE(SameImage(b, *expected));
  }
}

TEST_F(ProcOpsTest, CropPerspectiveMapsTheQuadrilateralByPerspective) {
  // Red is 4x, green 4y: bilinear sampling of it is exact.
  TBLBitmap b(64, 48, clBlack, 255);
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) b.SetPixels_bl24RGB(x, y, MakeRGB(uint8_t(4 * x % 256), uint8_t(4 * y), 0));
  // A trapezoid with a top edge of 40 and a bottom edge of 60. Its sides are of equal length, so
  // the longer of each pair of edges is easy to check.
  const TDPoint quad[] = {{10, 10}, {50, 10}, {60, 40}, {0, 40}};
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&b);
  proc.CropPerspective(quad);
  // Longer edges 60 and Sqrt(1000) = 31.6: 61 x 33.
  ASSERT_EQ(b.Width(), 61);
  ASSERT_EQ(b.Height(), 33);
  // The corners of the result have to hit the corners of the quadrilateral exactly: (10, 10) reads
  // as (40, 40, 0), since both channels are four times the coordinate.
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(40, 40, 0));
  EXPECT_EQ(b.GetPixels_bl24RGB(60, 0), MakeRGB(200, 40, 0));
  EXPECT_EQ(b.GetPixels_bl24RGB(60, 32), MakeRGB(240, 160, 0));
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 32), MakeRGB(0, 160, 0));
  // Straight edges stay straight: the top and bottom rows keep their y.
  for (int32_t x = 0; x < 61; ++x) {
    EXPECT_EQ(b.GetPixels_bl24RGB(x, 0).g, 40) << x;
    EXPECT_EQ(b.GetPixels_bl24RGB(x, 32).g, 160) << x;
  }
  // The centre is where the diagonals cross, (30, 22); a bilinear blend of
  // the corners would put it at (30, 25).
  const TRGB centre = b.GetPixels_bl24RGB(30, 16);
  EXPECT_NEAR(centre.r, 120, 1);
  EXPECT_NEAR(centre.g, 88, 1);
}

TEST_F(ProcOpsTest, CropPerspectiveRefusesDegenerateQuadrilaterals) {
  // Each list has to leave the bitmap untouched. In the twisted one the second and fourth edges
  // cross at (3, 3). The coordinates of the last one are finite, so a check for NaN alone would
  // let them through.
  const std::vector<std::vector<TDPoint>> bad = {
      {{1, 1}, {5, 1}, {5, 5}},                          // three points
      {{1, 1}, {5, 1}, {1, 5}, {5, 5}},                  // twisted
      {{1, 1}, {3, 1}, {5, 1}, {7, 1}},                  // a line
      {{1, 1}, {5, 1}, {5, NAN}, {1, 5}},                // not a number
      {{0, 0}, {1e300, 0}, {1e300, 1e300}, {0, 1e300}},  // no bitmap that size
  };
  for (const auto& q : bad) {
    TBLBitmap b;
    MakePatterned(b, bl24RGB, 8, 8, false);
    auto original = Copy(b);
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(&b);
    proc.CropPerspective(q);
    EXPECT_TRUE(SameImage(b, *original)) << q.size();
  }
}

// ---- Join

TEST_F(ProcOpsTest, JoinFindsTheTrueOverlapOfTwoHalves) {
  struct Case {
    bool Vertical, Exhaustive;
    double Coverage;
  };
  // Both directions and both search strategies, some with a Coverage below 1, which has to lead to
  // the same overlap of 7.
  const Case cases[] = {{false, true, 1}, {false, false, 1}, {true, true, 1}, {true, false, 0.3}, {false, true, 0.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Vertical) + " " + std::to_string(c.Exhaustive) + " " + std::to_string(c.Coverage));
    auto whole = c.Vertical ? Noise(10, 40, 7) : Noise(40, 10, 7);
    // 0 .. 24 and 18 .. 39: seven lines in common.
    auto first = c.Vertical ? PlainCrop(*whole, 0, 0, 9, 24) : PlainCrop(*whole, 0, 0, 24, 9);
    auto second = c.Vertical ? PlainCrop(*whole, 0, 18, 9, 39) : PlainCrop(*whole, 18, 0, 39, 9);
    TBLBitmap joined;
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(&joined);
    EXPECT_EQ(proc.JoinBitmaps(first.get(), second.get(), c.Coverage, 0.5, 0, c.Exhaustive, 0.99, true, clRed,
                               c.Vertical),
              7);
    EXPECT_TRUE(SameImage(joined, *whole));
  }
}

TEST_F(ProcOpsTest, JoinWithoutStrippingPutsThemSideBySide) {
  auto first = Noise(6, 5, 1);
  auto second = Noise(4, 3, 2);
  TBLBitmap joined;
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&joined);
  // With stripping turned off the result is 0 and the widths simply add up: 6 + 4 = 10. The second
  // image is two rows shorter, so the space below it is filled with the background colour.
  EXPECT_EQ(proc.JoinBitmaps(first.get(), second.get(), 1, 0.5, 0, false, 0.99, false, clRed, false), 0);
  ASSERT_EQ(joined.Width(), 10);
  ASSERT_EQ(joined.Height(), 5);
  EXPECT_TRUE(SameImage(*PlainCrop(joined, 0, 0, 5, 4), *first));
  EXPECT_TRUE(SameImage(*PlainCrop(joined, 6, 0, 9, 2), *second));
  for (int32_t y = 3; y < 5; ++y)
    for (int32_t x = 6; x < 10; ++x) EXPECT_EQ(joined.GetPixels_bl24RGB(x, y), ColorToTRGB(clRed)) << x << "," << y;

  // The same target is used again. Its size of 6 x 8 shows that a join replaces the old contents
  // instead of adding to them.
  EXPECT_EQ(proc.JoinBitmaps(first.get(), second.get(), 1, 0.5, 0, false, 0.99, false, clLime, true), 0);
  ASSERT_EQ(joined.Width(), 6);
  ASSERT_EQ(joined.Height(), 8);
  EXPECT_TRUE(SameImage(*PlainCrop(joined, 0, 5, 3, 7), *second));
  EXPECT_EQ(joined.GetPixels_bl24RGB(5, 7), ColorToTRGB(clLime));
}

TEST_F(ProcOpsTest, JoinSearchHonoursItsLimits) {
  // A smooth ramp: a shift of d columns differs by d on average, so
  // overlaps near the true one (5) also pass 0.95.
  TBLBitmap ramp(60, 8, clBlack, 255);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 60; ++x) ramp.SetPixels_bl24RGB(x, y, MakeRGB(uint8_t(x), uint8_t(x), uint8_t(x)));
  // Columns 0 to 34 and 30 to 59 share five columns, 30 to 34.
  auto left = PlainCrop(ramp, 0, 0, 34, 7);
  auto right = PlainCrop(ramp, 30, 0, 59, 7);
  TBLBitmap joined;
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(&joined);
  // Exhaustive: the best; otherwise the first good enough from the largest
  // (15 = half of 30, 10 columns off: 1 - 10 / 255 = 0.96).
  EXPECT_EQ(proc.JoinBitmaps(left.get(), right.get(), 1, 0.5, 0, true, 0.95, true, clRed, false), 5);
  // With an overlap of n, columns lying on each other differ by n - 5 levels. A limit of 0.95
  // allows 12.75 levels, so the search from the top accepts 15 at once, and the width becomes 35 +
  // 30 - 15 = 50.
  EXPECT_EQ(proc.JoinBitmaps(left.get(), right.get(), 1, 0.5, 0, false, 0.95, true, clRed, false), 15);
  EXPECT_EQ(joined.Width(), 50);

  // The seed is that of whole, but the width is not, so from the second row on the pixels differ.
  // It serves only for the search between unrelated images at the end.
  auto first = Noise(25, 10, 3);
  auto whole = Noise(40, 10, 3);
  auto second = PlainCrop(*whole, 18, 0, 39, 9);
  auto firstPart = PlainCrop(*whole, 0, 0, 24, 9);
  // Out of reach of MaxOverlap, or of MinEquality: nothing is stripped.
  EXPECT_EQ(proc.JoinBitmaps(firstPart.get(), second.get(), 1, 0.2, 0, true, 0.99, true, clRed, false), 0);
  EXPECT_EQ(joined.Width(), 47);
  // Here the lower limit shuts out the match: 0.4 x 22 = 8.8 is more than 7. In the next call even
  // identical pixels, with an equality of 1, cannot reach 1.01.
  EXPECT_EQ(proc.JoinBitmaps(firstPart.get(), second.get(), 1, 0.5, 0.4, true, 0.99, true, clRed, false), 0);
  EXPECT_EQ(proc.JoinBitmaps(firstPart.get(), second.get(), 1, 0.5, 0, true, 1.01, true, clRed, false), 0);
  // Unrelated images do not match.
  EXPECT_EQ(proc.JoinBitmaps(first.get(), Noise(20, 10, 99).get(), 1, 0.5, 0, true, 0.9, true, clRed, false), 0);
}

TEST_F(ProcOpsTest, JoinTakesAlphaFormatsAndTheAttachedBitmapItself) {
  auto whole = Noise(30, 6, 5);
  auto left = PlainCrop(*whole, 0, 0, 19, 5);
  auto right = PlainCrop(*whole, 15, 0, 29, 5);
  left->AlphaChannel()->Fill(100);
  TPelmoraProc proc(nullptr);
  // The left image is source and target at once, so its pixels have to be read before the result
  // replaces them.
  proc.SetAttachedBitmap(left.get());
  EXPECT_EQ(proc.JoinBitmaps(left.get(), right.get(), 1, 0.5, 0, true, 0.99, true, clRed, false), 5);
  ASSERT_EQ(left->Width(), 30);
  ASSERT_NE(left->AlphaChannelOpt(), nullptr);
  // Columns 0 to 14 carry the alpha of the left image. The shared columns 15 to 19 come from the
  // right one, which has no channel and therefore counts as opaque.
  EXPECT_EQ(left->AlphaChannelOpt()->GetPixels_bl8(14, 0), 100);
  EXPECT_EQ(left->AlphaChannelOpt()->GetPixels_bl8(15, 0), 255);
  EXPECT_EQ(left->AlphaChannelOpt()->GetPixels_bl8(29, 5), 255);
  // The original has no alpha channel, and SameImage would report one on the left side only. The
  // colours themselves must have come through the join unchanged.
  left->RemoveAlphaChannel(false, 0);
  EXPECT_TRUE(SameImage(*left, *whole));

  // Mixed formats join in colour; an empty source joins nothing.
  TBLBitmap gray(3, 2, bl8g, 50, 255);
  TBLBitmap rgb(2, 2, clWhite, 255);
  TBLBitmap joined;
  // Neither source has a channel, so this one belongs to the old contents and has to be gone after
  // the join.
  joined.AlphaChannel();
  proc.SetAttachedBitmap(&joined);
  EXPECT_EQ(proc.JoinBitmaps(&gray, &rgb, 1, 0.5, 0, true, 0.99, false, clRed, false), 0);
  EXPECT_EQ(FormatOf(joined), bl24RGB);
  EXPECT_EQ(joined.Width(), 5);
  EXPECT_EQ(joined.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(joined.GetPixels_bl24RGB(0, 0), MakeRGB(50, 50, 50));
  TBLBitmap empty;
  // With one source empty, the result is a plain copy of the other: it keeps the bl8g format
  // instead of turning to colour, and no overlap is reported.
  EXPECT_EQ(proc.JoinBitmaps(&gray, &empty, 1, 0.5, 0, true, 0.99, true, clRed, false), 0);
  EXPECT_TRUE(SameImage(joined, gray));
  EXPECT_EQ(proc.JoinBitmaps(nullptr, &gray, 1, 0.5, 0, true, 0.99, true, clRed, false), 0);
  EXPECT_TRUE(SameImage(joined, gray));
}

}  // namespace
