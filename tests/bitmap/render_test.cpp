// Rendering: the direct road against a brute-force model for every pixel
// format, display adjustments, render operations, lookup tables, the
// filtered road, the coverage stretch, printing, canvases, the clipped
// view and the plug-in stream provider.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/cmyk_conversion.h"
#include "bitmap/icc.h"
#include "bitmap/mask.h"
#include "bitmap/render.h"
#include "bitmap/render_kernels.h"
#include "bitmap/resample.h"
#include "bitmap/resample_kernels.h"
#include "bitmap/virtual_bitmaps.h"
#include "bitmap_fixture.h"
#include "foundation/blend_modes.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "platform/rtl/exceptions.h"
#include "render_reference.h"

namespace {

using namespace bl;
using namespace rendertest;
using bitmaptest::BitmapTest;
using bitmaptest::kAllFormats;

using RenderTest = BitmapTest;

// The 17 by 15 destination differs from the 13 by 11 source in both directions, so a mix-up of
// widths, heights or axes shows in the result. Pixel (x, y) sits at index y * kDW + x in the
// vectors that Pixels24 and Expected return.
constexpr int32_t kDW = 17, kDH = 15;

// Builds the same picture on each call, which lets tests compare a rendering with a fresh,
// untouched background. The casts wrap modulo 256: at i = 201 the second channel, 200 - i, is -1
// and becomes 255. Neighbouring pixels differ, so an area that should have stayed untouched but
// was shifted or overwritten is noticed.
std::unique_ptr<TBLBitmap> Background() {
  auto d = std::make_unique<TBLBitmap>(kDW, kDH, bl24RGB, blNoFill, 255);
  std::vector<TRGB> v(static_cast<size_t>(kDW) * kDH);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = TRGB{static_cast<uint8_t>(i * 5), static_cast<uint8_t>(200 - i), static_cast<uint8_t>(i * 11)};
  SetPixels24(*d, v);
  return d;
}

// Returns a 13 by 11 bitmap whose bytes depend only on the format, since the format's number is
// the seed of the pattern. With Alpha the channel gets the five values 0, 63, 127, 191 and 255;
// for x = 1, y = 0 the remainder 53 % 5 is 3 and the byte 3 * 255 / 4 = 191.
std::unique_ptr<TBLBitmap> Source(TBLPixelFormat f, bool Alpha) {
  auto s = std::make_unique<TBLBitmap>(13, 11, f, blNoFill, 255);
  FillPattern(*s, static_cast<int>(f));
  if (Alpha) {
    TBLBitmap* a = s->AlphaChannel();
    for (int32_t y = 0; y < a->Height(); ++y) {
      auto* row = static_cast<uint8_t*>(a->GetScanline(y));
      // 0, 255 and partial values, so every weight case shows.
      for (int32_t x = 0; x < a->Width(); ++x) row[x] = static_cast<uint8_t>((x * 53 + y * 17) % 5 * 255 / 4);
    }
    // The model takes an alpha channel into account only while it is not marked full. Without this
    // line the values just written would have no weight in Expected.
    a->SetFull(false);
  }
  return s;
}

// The format's numeric value is the index, so the names must stay in the order of the enumeration,
// and a new format needs its entry here before it can appear in a failure message.
std::string Name(TBLPixelFormat f) {
  static const char* names[] = {"blNull", "bl1g",    "bl8p",   "bl8g",    "bl16g",  "bl24RGB",
                                "bl32f",  "blCMYK",  "bl48RGB", "blCIELab", "bl32RGB"};
  return names[f];
}

// Source rectangles, destination rectangles, zooms and clips, many of them
// reaching outside one bitmap or both.
const Call kCalls[] = {
    {{0, 0, 13, 11, 0, 0, 13, 11}},
    {{2, 3, 13, 11, 0, 0, 13, 11}},
    {{-10, 0, 13, 11, 0, 0, 13, 11}},   // starts 10 columns left of the destination
    {{-3, -4, 26, 22, 0, 0, 13, 11}},   // 2x, cut at the top left
    {{5, 6, 39, 33, 0, 0, 13, 11}},     // 3x, cut at the bottom right
    {{0, 0, 7, 5, 0, 0, 13, 11}},       // shrink
    {{1, 1, 10, 9, 4, 3, 20, 20}},      // source beyond the right and bottom edges
    {{0, 0, 12, 12, -5, -3, 12, 12}},   // source beginning before the left and top edges
    {{-7, -2, 30, 17, -4, -6, 21, 19}}, // cut everywhere, uneven zoom
    {{3, 2, 9, 8, 2, 1, 5, 7}},         // enlarge one way, shrink the other... both enlarge
    {{0, 0, 17, 15, 3, 2, 5, 4}, true, TRect{4, 3, 12, 9}},  // update rectangle inside
    {{0, 0, 17, 15, 0, 0, 13, 11}, true, TRect{-5, 10, 30, 40}},
    {{20, 0, 5, 5, 0, 0, 5, 5}},        // destination wholly right of the bitmap
    {{-30, -30, 10, 10, 0, 0, 5, 5}},   // destination wholly left and above
    {{0, 0, 5, 5, 20, 20, 5, 5}},       // source wholly outside
    {{0, 0, 13, 11, 0, 0, 13, 11}, false, {}, 128, 1},
    {{-2, 1, 20, 9, 1, 0, 11, 11}, false, {}, 200, 0.75},
    {{1, 2, 13, 11, 0, 0, 13, 11}, false, {}, 0, 1},
};

// Renders one call into a fresh background and compares the whole destination with the model, so
// pixels outside the rectangle are checked as well. As an example, the call with x = -3 and width
// 26 has ratio 0.5: the cut of 1.5 source columns rounds half to even to 2, and destination column
// 0 shows source column 2.
void CheckAgainstModel(TBLPixelFormat f, bool Alpha, bool EnableAlpha, const Call& c, int Index) {
  auto src = Source(f, Alpha);
  auto dst = Background();
  // The table entry is shared and constant, so the alpha switch is set on a copy. The copy goes to
  // the model, while the renderer gets the same switch as an argument.
  Call call = c;
  call.EnableAlpha = EnableAlpha;
  // The snapshot has to be taken before rendering: the model starts from the old destination and
  // needs it both for blending and for the pixels left alone.
  const std::vector<TRGB> before = Pixels24(*dst);
  const std::vector<TRGB> expected = Expected(*src, before, kDW, kDH, call);
  // Both table pointers start out null, so no lookup tables from an earlier call take part and the
  // renderer works out the positions itself.
  std::unique_ptr<TBLRenderLUT> xl, yl;
  src->RenderToTBLBitmap(dst.get(), xl, yl, c.HasUpdate ? &c.Update : nullptr, static_cast<int32_t>(c.r.xd),
                         static_cast<int32_t>(c.r.yd), static_cast<int32_t>(c.r.wd), static_cast<int32_t>(c.r.hd),
                         static_cast<int32_t>(c.r.xs), static_cast<int32_t>(c.r.ys), static_cast<int32_t>(c.r.ws),
                         static_cast<int32_t>(c.r.hs), EnableAlpha, false, c.Transparency, rfNone, true, bllNormal,
                         c.Opacity);
  const std::vector<TRGB> got = Pixels24(*dst);
  int wrong = 0;
  // The loop ends after three wrong pixels. One wrong clip can spoil the whole picture, and three
  // positions are enough to see the pattern without flooding the output.
  for (size_t i = 0; i < got.size() && wrong < 3; ++i) {
    if (std::memcmp(&got[i], &expected[i], 3) != 0) {
      ++wrong;
      ADD_FAILURE() << Name(f) << " alpha=" << Alpha << "/" << EnableAlpha << " call " << Index << " pixel ("
                    << i % kDW << ", " << i / kDW << "): got " << int(got[i].r) << "," << int(got[i].g) << ","
                    << int(got[i].b) << " want " << int(expected[i].r) << "," << int(expected[i].g) << ","
                    << int(expected[i].b);
    }
  }
}

// Runs three variants of each call: no alpha channel, a channel that is used, and a channel that
// is present but switched off. The third must look like plain rendering, which shows that the
// switch decides and not the mere presence of a channel.
TEST_F(RenderTest, DirectRoadMatchesModelForEveryFormatRectangleAndAlpha) {
  for (TBLPixelFormat f : kAllFormats) {
    for (size_t i = 0; i < std::size(kCalls); ++i) {
      CheckAgainstModel(f, false, false, kCalls[i], static_cast<int>(i));
      CheckAgainstModel(f, true, true, kCalls[i], static_cast<int>(i));
      CheckAgainstModel(f, true, false, kCalls[i], static_cast<int>(i));
    }
  }
}

// Here the weight comes from byte 4 * x + 3 of the source row instead of a separate channel. Using
// alpha selects the blend even at transparency 255 and opacity 1, so an alpha of 255 is not a
// plain copy: 255 over 0 gives 255 * 255 / 256 = 254.
TEST_F(RenderTest, AlphaInFourthByteWeighsTheBlend) {
  for (size_t i = 0; i < std::size(kCalls); ++i) {
    auto src = Source(bl32RGB, false);
    src->SetAlphaLocation(iaRGBA);
    // Filling again after the alpha location is set gives the fourth bytes known values, whatever
    // the change of location did to them. FillPattern writes the full row length, so it covers
    // those bytes too.
    FillPattern(*src, 3);
    ASSERT_EQ(src->AlphaLocation(), iaRGBA);
    auto dst = Background();
    Call call = kCalls[i];
    call.EnableAlpha = true;
    const auto expected = Expected(*src, Pixels24(*dst), kDW, kDH, call);
    const Rects& r = call.r;
    std::unique_ptr<TBLRenderLUT> xl, yl;
    src->RenderToTBLBitmap(dst.get(), xl, yl, call.HasUpdate ? &call.Update : nullptr, int32_t(r.xd), int32_t(r.yd),
                           int32_t(r.wd), int32_t(r.hd), int32_t(r.xs), int32_t(r.ys), int32_t(r.ws), int32_t(r.hs),
                           true, false, call.Transparency, rfNone, true, bllNormal, call.Opacity);
    const auto got = Pixels24(*dst);
    EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * 3)) << "call " << i;
  }
}

// A channel marked full must not lead to blending, although alpha is enabled. The comparison is
// exact because a blend with weight 255 would differ from a copy by up to one step, as in 254
// instead of 255.
TEST_F(RenderTest, FullAlphaChannelRendersPlain) {
  auto src = Source(bl24RGB, false);
  src->AlphaChannel()->SetFull(true);
  auto dst = Background();
  src->RenderToTBLBitmapEx(dst.get(), 0, 0, 13, 11, 0, 0, 13, 11, true, 255, rfNone, bllNormal, 1);
  for (int32_t y = 0; y < 11; ++y)
    EXPECT_EQ(0, std::memcmp(dst->GetScanline(y), src->GetScanline(y), 13 * 3)) << y;
}

TEST_F(RenderTest, WholeBitmapTo24BitDestinationOnlyAndAccessRestored) {
  auto src = Source(bl24RGB, false);
  TBLBitmap gray(5, 5, bl8g, 0, 255);
  // Both flags are set first so that the check after the exception means something: rendering
  // narrows the access while it works, and must put it back even when it leaves by throwing.
  src->SetAccess({bldRead, bldWrite});
  // A try block is used instead of EXPECT_THROW because the message text is checked too. FAIL
  // leaves the test at once if no exception comes.
  try {
    src->RenderToTBLBitmapEx(&gray, 0, 0, 5, 5, 0, 0, 5, 5, false, 255, rfNone, bllNormal, 1);
    FAIL() << "no exception";
  } catch (const EBLException& e) {
    EXPECT_STREQ(e.what(), "Dest bitmap must be bl24RGB");
  }
  EXPECT_TRUE(src->Access().Contains(bldRead) && src->Access().Contains(bldWrite));
  // Empty rectangles draw nothing and raise nothing, whatever the target.
  EXPECT_NO_THROW(src->RenderToTBLBitmapEx(&gray, 0, 0, 0, 5, 0, 0, 5, 5, false, 255, rfNone, bllNormal, 1));
}

// A virtual source whose pixel event records the access flags in force
// while the kernel runs.
TEST_F(RenderTest, SourceReadOnlyAndDestinationWriteOnlyWhileRendering) {
  TBLBitmap dst(8, 4, bl24RGB, 0, 255);
  TBLBitmap src;
  TBLDataAccess seenSource, seenDest;
  // The handler captures the two bitmaps and the two records by reference, so these must live as
  // long as rendering can call it. It is attached before Allocate, and the assertion further down
  // confirms that the bitmap became virtual.
  src.SetOnRenderVirtualPixel([&](vcl::TObject*, int32_t, int32_t, void* Out) {
    seenSource = src.Access();
    seenDest = dst.Access();
    std::memset(Out, 0x40, 3);
  });
  src.Allocate(8, 4, bl24RGB, blNoFill, 255);
  ASSERT_TRUE(src.IsVirtual());
  src.SetAccess({bldRead, bldWrite});
  dst.SetAccess({bldRead, bldWrite});
  // Transparency 255 with bllNormal replaces the destination without reading it, which is why the
  // handler should see write access alone there. The source is the mirror image, with read access
  // alone.
  src.RenderToTBLBitmapEx(&dst, 0, 0, 8, 4, 0, 0, 8, 4, false, 255, rfNone, bllNormal, 1);
  EXPECT_TRUE(seenSource.Contains(bldRead) && !seenSource.Contains(bldWrite));
  EXPECT_TRUE(seenDest.Contains(bldWrite) && !seenDest.Contains(bldRead));
  // These flags are read after the call, while seenSource and seenDest were recorded during it.
  // Together they show that the narrowing is temporary.
  EXPECT_TRUE(src.Access().Contains(bldWrite));
  EXPECT_TRUE(dst.Access().Contains(bldRead));
  EXPECT_EQ(dst.GetPixels_bl24RGB(3, 2), (TRGB{0x40, 0x40, 0x40}));
  // Blending reads the destination: it keeps its read access.
  src.RenderToTBLBitmapEx(&dst, 0, 0, 8, 4, 0, 0, 8, 4, false, 128, rfNone, bllNormal, 1);
  EXPECT_TRUE(seenDest.Contains(bldRead) && seenDest.Contains(bldWrite));
}

// ---- Display adjustments

TRGB RenderOne(TBLBitmap& src, TRGB Background = TRGB{}, TBLRenderOperation Op = bllNormal, int32_t T = 255) {
  TBLBitmap dst(src.Width(), src.Height(), bl24RGB, 0, 255);
  // Only pixel (0, 0) gets the background and only that pixel is returned, so callers use
  // one-pixel sources. The other pixels of a larger source are rendered but not looked at.
  dst.SetPixels_bl24RGB(0, 0, Background);
  src.RenderToTBLBitmapEx(&dst, 0, 0, src.Width(), src.Height(), 0, 0, src.Width(), src.Height(), false, T, rfNone,
                          Op, 1);
  return dst.GetPixels_bl24RGB(0, 0);
}

// Each case sends one gray value through contrast, channel offsets and levels and gives the
// expected byte. Contrast 10 has the factor 2: 160 becomes (160 - 128) * 2 + 128 = 192, while 200
// would become 272 and is held at 255. Levels 100 to 200 put 150 halfway, and 127.5 is rounded to
// 128.
TEST_F(RenderTest, ContrastOffsetsLevelsAndColourMap) {
  struct Case {
    int32_t Contrast;
    int32_t Offset[3];
    double Black, White;
    uint8_t In, Out;
  } cases[] = {
      {10, {0, 0, 0}, 0, 0, 160, 192},   // contrast 10 doubles the distance from 128
      {10, {0, 0, 0}, 0, 0, 200, 255},
      {0, {0, 0, 0}, 100, 200, 100, 0},  // levels
      {0, {0, 0, 0}, 100, 200, 200, 255},
      {0, {0, 0, 0}, 100, 200, 150, 128},
      {0, {20, 20, 20}, 0, 0, 100, 120},  // offsets
      {-25, {0, 0, 0}, 0, 0, 228, 178},   // w = Trunc(0.5 * 65536): 128 + 100 / 2
      // Extreme values, as a stored form may carry them: saturated, not wrapped.
      {INT32_MAX, {INT32_MAX, INT32_MAX, INT32_MAX}, 0, 0, 200, 255},
      {INT32_MAX, {INT32_MIN, INT32_MIN, INT32_MIN}, 0, 0, 200, 0},
      {INT32_MIN, {0, 0, 0}, 0, 0, 200, 0},  // a negative factor turns light to dark
  };
  for (const Case& c : cases) {
    TBLBitmap src(1, 1, bl24RGB, 0, 255);
    src.SetPixels_bl24RGB(0, 0, TRGB{c.In, c.In, c.In});
    src.SetContrast(c.Contrast);
    // The switch follows the first offset alone. A new case with a zero red offset and other
    // values for green or blue would run with the offsets turned off.
    src.SetEnableChannelOffset(c.Offset[0] != 0);
    src.SetChannelOffset(blcRed, c.Offset[0]);
    src.SetChannelOffset(blcGreen, c.Offset[1]);
    src.SetChannelOffset(blcBlue, c.Offset[2]);
    // Black and white both at 0 stand for no levels: the contrast cases pass 0 and 0 and still
    // come out as contrast alone would make them.
    src.SetBlackValue(c.Black);
    src.SetWhiteValue(c.White);
    const TRGB out = RenderOne(src);
    EXPECT_EQ(out, (TRGB{c.Out, c.Out, c.Out})) << "contrast " << c.Contrast << " in " << int(c.In);
  }
  // Levels on gray formats, also through the 16-bit and float samples.
  TBLBitmap g8(1, 1, bl8g, 150, 255);
  g8.SetBlackValue(100);
  g8.SetWhiteValue(200);
  EXPECT_EQ(RenderOne(g8), (TRGB{128, 128, 128}));
  TBLBitmap g16(1, 1, bl16g, blNoFill, 255);
  g16.SetPixels_bl16g(0, 0, 30000);
  // Black and white values are in the units of the format's own samples, not in bytes. The sample
  // 30000 lies halfway between 20000 and 40000, just as 0.75 lies halfway between 0.5 and 1.0
  // below, so both give 128.
  g16.SetBlackValue(20000);
  g16.SetWhiteValue(40000);
  EXPECT_EQ(RenderOne(g16), (TRGB{128, 128, 128}));
  TBLBitmap f(1, 1, bl32f, blNoFill, 255);
  f.SetPixels_bl32f(0, 0, 0.75f);
  f.SetBlackValue(0.5);
  f.SetWhiteValue(1.0);
  EXPECT_EQ(RenderOne(f), (TRGB{128, 128, 128}));

  // An inverted grey map turns white black, and applies to every format
  // that takes a map.
  std::vector<TRGB> inverted(256);
  for (int i = 0; i < 256; ++i) inverted[i] = TRGB{uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i)};
  for (TBLPixelFormat fmt : {bl24RGB, bl32RGB, bl8g, bl1g, bl48RGB}) {
    TBLBitmap w(1, 1, fmt, blNoFill, 255);
    // The fill value has to bring the sample to the top of its range, so that the lookup hits
    // entry 255 of the inverted map, which is black. The gray format takes 255, the others the
    // colour 0xFFFFFF.
    w.Fill(fmt == bl8g ? 255.0 : double(0xFFFFFF));
    w.AssignColorMap(inverted);
    EXPECT_EQ(RenderOne(w), (TRGB{0, 0, 0})) << Name(fmt);
  }
  // A map of another length is indexed by proportion.
  TBLBitmap w(1, 1, bl24RGB, 0x808080, 255);
  // The gray value 128 lies just past the middle of 0 to 255, so with two entries it takes the
  // second.
  w.AssignColorMap({TRGB{1, 1, 1}, TRGB{2, 2, 2}});
  EXPECT_EQ(RenderOne(w), (TRGB{2, 2, 2}));
}

TEST_F(RenderTest, ZeroTransparencyLeavesDestinationUnlessAMapRemapsIt) {
  TBLBitmap src(1, 1, bl24RGB, 0xFFFFFF, 255);
  EXPECT_EQ(RenderOne(src, TRGB{10, 20, 30}, bllNormal, 0), (TRGB{10, 20, 30}));
  // The 256 entries are the same, so the result does not depend on the index looked up. It shows
  // that the map is not weighted by transparency: at weight 0 the destination would otherwise stay
  // as it was.
  std::vector<TRGB> map(256, TRGB{7, 7, 7});
  src.AssignColorMap(map);
  EXPECT_EQ(RenderOne(src, TRGB{10, 20, 30}, bllNormal, 0), (TRGB{7, 7, 7}));
  // Transparency 128: d + 128 * (s - d) / 256, toward minus infinity.
  src.AssignColorMap({});
  TBLBitmap dark(1, 1, bl24RGB, 0, 255);
  // Rounding toward minus infinity shows on odd differences. For 255 the step is -127.5, taken as
  // -128, which leaves 127; for 101 it is -50.5, taken as -51, which leaves 50; for 1 it is -0.5,
  // taken as -1, which leaves 0. Truncation would give 128, 51 and 1.
  EXPECT_EQ(RenderOne(dark, TRGB{255, 101, 1}, bllNormal, 128), (TRGB{127, 50, 0}));
}

// Contrast on 16-bit samples works around 32768 and is reduced to a byte at the end. The input
// 40000 at contrast 10 gives 47232, whose high byte is 184. The result must be clamped before the
// reduction, since a negative value cut to 16 bits would turn up as a bright one.
TEST_F(RenderTest, DeepColourContrastKeepsDarkPixelsDark) {
  struct Case {
    uint16_t In;
    int32_t Contrast;
    uint8_t Out;
  } cases[] = {
      {1000, 50, 0},      // (1000 - 32768) * 6 + 32768 < 0: clamped, never wrapped to white
      {40000, 10, 184},   // (40000 - 32768) * 2 + 32768 = 47232
      {65535, 10, 255},
      {32768, -100, 128}, // g = 0
  };
  for (const Case& c : cases) {
    TBLBitmap src(1, 1, bl48RGB, blNoFill, 255);
    src.SetPixels_bl48RGB(0, 0, TRGB48{c.In, c.In, c.In});
    src.SetContrast(c.Contrast);
    EXPECT_EQ(RenderOne(src), (TRGB{c.Out, c.Out, c.Out})) << c.In << " contrast " << c.Contrast;
    // The blending kernel takes the same road.
    TBLBitmap dst(1, 1, bl24RGB, 0, 255);
    // Transparency 254 is just below the limit and so selects the blend. Over a black destination
    // the result is 254 * v / 256 rounded down, for example 182 for 184, so the adjusted value can
    // still be recognised.
    src.RenderToTBLBitmapEx(&dst, 0, 0, 1, 1, 0, 0, 1, 1, false, 254, rfNone, bllNormal, 1);
    const int expected = (254 * c.Out) >> 8;
    EXPECT_EQ(dst.GetPixels_bl24RGB(0, 0).r, expected) << c.In;
  }
}

// An operation first combines source and destination into a new colour, and transparency then
// mixes that colour with the old destination. The order matters: blending the source first and
// applying the operation afterwards would give other values for most operations.
TEST_F(RenderTest, RenderOperationsCombineWithTheDestinationRow) {
  const TBLRenderOperation ops[] = {bllAdd, bllSub, bllMul, bllXOR, bllScreen, bllOverlay, bllHue,
                                    bllLuminosity, bllStereoEven, bllStereoOdd, bllDiv};
  for (TBLRenderOperation op : ops) {
    for (bool blend : {false, true}) {
      auto src = Source(bl24RGB, false);
      auto dst = Background();
      auto before = Pixels24(*dst);
      src->RenderToTBLBitmapEx(dst.get(), 1, 1, 13, 11, 0, 0, 13, 11, false, blend ? 100 : 255, rfNone, op, 1);
      const auto got = Pixels24(*dst);
      for (int32_t y = 1; y < 12; ++y) {
        for (int32_t x = 1; x < 14; ++x) {
          TRGB s = src->GetPixels_bl24RGB(x - 1, y - 1);
          TRGB d = before[static_cast<size_t>(y * kDW + x)];
          // The second argument of ApplyRenderOperation is both input and output, so t starts as
          // the destination pixel and ends as the combined one. The untouched d is still needed
          // for the blend.
          TRGB t = d;
          // The row number passed is the destination's y, not the source's y - 1. With the
          // rectangle placed at row 1 the two differ in parity, so an operation that depends on
          // the row shows it if the wrong one is used.
          ApplyRenderOperation(&s, &t, op, y);
          if (blend) {
            const int E = 100;
            // The shift rounds negative products down, as the model's division does: a difference
            // of -1 gives -100 >> 8 = -1, not 0.
            auto mix = [E](int dv, int tv) { return static_cast<uint8_t>(dv + ((E * (tv - dv)) >> 8)); };
            t = TRGB{mix(d.b, t.b), mix(d.g, t.g), mix(d.r, t.r)};
          }
          ASSERT_EQ(got[static_cast<size_t>(y * kDW + x)], t) << "op " << int(op) << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(RenderTest, SmallFormatsRenderTheirColours) {
  TBLBitmap bw(8, 1, bl1g, 0, 255);
  // Seven of the eight bits stay clear. They must be drawn as black over the coloured destination,
  // not skipped as if they were transparent.
  bw.SetPixels_bl1g(3, 0, true);
  TBLBitmap dst(8, 1, bl24RGB, 0x123456, 255);
  bw.DrawToTBLBitmap(&dst, 0, 0);
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(dst.GetPixels_bl24RGB(x, 0), x == 3 ? (TRGB{255, 255, 255}) : (TRGB{0, 0, 0}));
  TBLBitmap pal(2, 1, bl8p, 0, 255);
  pal.SetPalette(0, TRGB{0, 0, 255});
  pal.SetPalette(1, TRGB{255, 0, 0});
  pal.SetPixels_bl8(1, 0, 1);
  pal.DrawToTBLBitmap(&dst, 0, 0);
  EXPECT_EQ(dst.GetPixels_bl24RGB(0, 0), (TRGB{0, 0, 255}));
  EXPECT_EQ(dst.GetPixels_bl24RGB(1, 0), (TRGB{255, 0, 0}));
}

// ---- Lookup tables

TEST_F(RenderTest, TablesHandedBackKeepTheirPosition) {
  auto src = Source(bl8g, false);
  // First call: the update rectangle starts the visible area at column 5
  // and row 4, so the tables handed back start there too.
  auto first = Background();
  std::unique_ptr<TBLRenderLUT> xl, yl;
  // The corners are inclusive, so the visible part is columns 5 to 16 and rows 4 to 14 of the 17
  // by 15 destination.
  const TRect update{5, 4, 16, 14};
  // The false after rfNone leaves the lookup tables in xl and yl for the next call, where
  // CheckAgainstModel passes true. The assertion that follows must stop the test if they are null,
  // because their origins are read right after it.
  src->RenderToTBLBitmap(first.get(), xl, yl, &update, 0, 0, 17, 15, 0, 0, 13, 11, false, false, 255, rfNone, false,
                         bllNormal, 1);
  ASSERT_TRUE(xl && yl);
  EXPECT_EQ(xl->Origin, 5);
  EXPECT_EQ(yl->Origin, 4);
  // Second call with those tables and no update rectangle: the columns the
  // tables cover come out as the model says; the others are left alone.
  auto second = Background();
  const auto before = Pixels24(*second);
  src->RenderToTBLBitmap(second.get(), xl, yl, nullptr, 0, 0, 17, 15, 0, 0, 13, 11, false, false, 255, rfNone, false,
                         bllNormal, 1);
  // The model knows nothing of handed-over tables. Giving it the first call's update rectangle
  // describes the same area, since the old tables cover those columns and rows and no others.
  Call c{{0, 0, 17, 15, 0, 0, 13, 11}, true, update};
  const auto expected = Expected(*src, before, kDW, kDH, c);
  EXPECT_EQ(0, std::memcmp(Pixels24(*second).data(), expected.data(), expected.size() * 3));
  EXPECT_EQ(0, std::memcmp(Pixels24(*second).data(), Pixels24(*first).data(), expected.size() * 3));

  // Tables that name columns beyond the source lose their trailing entries,
  // and clamp any other stray entry: nothing is read outside.
  auto wild = std::make_unique<TBLRenderLUT>(TBLRenderLUT{0, {-7, 2, 100000, 3, 12, 13, 400}});
  std::unique_ptr<TBLRenderLUT> rows;
  auto third = Background();
  // The source has 13 columns, so the last entries, 13 and 400, are dropped and five columns
  // remain. Of these -7 is raised to 0 and 100000 lowered to 12. Column 5 has no entry left and
  // keeps the background.
  src->RenderToTBLBitmap(third.get(), wild, rows, nullptr, 0, 0, 17, 15, 0, 0, 13, 11, false, false, 255, rfNone,
                         true, bllNormal, 1);
  EXPECT_EQ(third->GetPixels_bl24RGB(0, 0).r, src->GetPixels_bl8(0, 0));
  EXPECT_EQ(third->GetPixels_bl24RGB(2, 0).r, src->GetPixels_bl8(12, 0));
  EXPECT_EQ(third->GetPixels_bl24RGB(4, 0).r, src->GetPixels_bl8(12, 0));
  EXPECT_EQ(third->GetPixels_bl24RGB(5, 0), Background()->GetPixels_bl24RGB(5, 0));
}

TEST_F(RenderTest, RepeatedRowsCopiedOnSolidBackgroundAlsoForFileStorage) {
  for (TBLPixelFormat f : {bl24RGB, bl32RGB, bl1g}) {
    for (bool file : {false, true}) {
      auto src = Source(f, false);
      TBLBitmap dst;
      // The limit must be set before Allocate, which chooses the storage. The assertion below
      // makes sure that the file case really runs on file storage.
      if (file) dst.SetMinFileSize(0);
      dst.Allocate(kDW, kDH, bl24RGB, 0x202020, 255);
      if (file) {
        ASSERT_EQ(dst.Location(), blFile);
      }
      TBLBitmap ref(kDW, kDH, bl24RGB, 0x202020, 255);
      std::unique_ptr<TBLRenderLUT> a, b, c, d;
      // The two calls differ in the flag after the alpha switch, true here and false for the
      // reference. Copying a finished row for its repeats is allowed only where the background is
      // alike in each row, so both destinations are filled with one colour. With 45 rows from 11,
      // a source row is repeated about four times.
      src->RenderToTBLBitmap(&dst, a, b, nullptr, -1, 0, 40, 45, 0, 0, 13, 11, false, true, 255, rfNone, true,
                             bllNormal, 1);
      src->RenderToTBLBitmap(&ref, c, d, nullptr, -1, 0, 40, 45, 0, 0, 13, 11, false, false, 255, rfNone, true,
                             bllNormal, 1);
      EXPECT_EQ(0, std::memcmp(Pixels24(dst).data(), Pixels24(ref).data(), size_t(kDW) * kDH * 3))
          << Name(f) << " file=" << file;
    }
  }
}

// ---- Filtered road

TEST_F(RenderTest, FilteredRoadResamplesOnlyTheVisiblePartWithItsAlpha) {
  TBLBitmap src(40, 30, bl24RGB, blNoFill, 255);
  FillPattern(src, 4);
  TBLBitmap* alpha = src.AlphaChannel();
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) alpha->SetPixels_bl8(x, y, static_cast<uint8_t>(x * 6));
  alpha->SetFull(false);
  // The whole source shrunk into a destination of the same size as the
  // rectangle: the same as resampling it (colours weighted by alpha, the
  // alpha with the same filter) and rendering that 1:1.
  TBLBitmap dst(15, 11, bl24RGB, 0x404040, 255);
  src.RenderToTBLBitmapEx(&dst, 0, 0, 15, 11, 0, 0, 40, 30, true, 255, rfFastLinear, bllNormal, 1);
  TBLBitmap scaled(15, 11, bl24RGB, blNoFill, 255);
  // This is the expected road taken by hand: the resampling carries the alpha channel along, as
  // the two checks after it confirm.
  ResampleToBitmap(&src, &scaled, rfFastLinear, nullptr, {});
  ASSERT_NE(scaled.AlphaChannelOpt(), nullptr);
  EXPECT_FALSE(scaled.AlphaChannelOpt()->Full());
  TBLBitmap want(15, 11, bl24RGB, 0x404040, 255);
  // Source and destination rectangles are both 15 by 11, so this step adds only the blend and no
  // second scaling. The background must be the same 0x404040 as in dst.
  scaled.RenderToTBLBitmapEx(&want, 0, 0, 15, 11, 0, 0, 15, 11, true, 255, rfNone, bllNormal, 1);
  const auto got = Pixels24(dst), wanted = Pixels24(want);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], wanted[i]) << i % 15 << "," << i / 15 << " " << int(got[i].r) << " " << int(wanted[i].r);
}

TEST_F(RenderTest, AlphaInFourthByteIsScaledWithFant) {
  TBLBitmap src(20, 16, bl32RGB, blNoFill, 255);
  src.SetAlphaLocation(iaRGBA);
  FillPattern(src, 9);
  TBLBitmap a(9, 7, bl24RGB, 0x808080, 255), b(9, 7, bl24RGB, 0x808080, 255);
  // The two calls differ only in the filter asked for. Equal bytes show that with the alpha in the
  // fourth byte rfBicubic gives way to the Fant scaling.
  src.RenderToTBLBitmapEx(&a, 0, 0, 9, 7, 0, 0, 20, 16, true, 255, rfBicubic, bllNormal, 1);
  src.RenderToTBLBitmapEx(&b, 0, 0, 9, 7, 0, 0, 20, 16, true, 255, rfWICFant, bllNormal, 1);
  EXPECT_EQ(0, std::memcmp(Pixels24(a).data(), Pixels24(b).data(), 9 * 7 * 3));
}

// A uniform source stays 160 under scaling, so the result depends on the contrast alone. Applied
// once it gives 192; lost on the scaled copy it would give 160, and applied twice it would reach
// 255.
TEST_F(RenderTest, FilteredRoadCarriesTheAdjustments) {
  TBLBitmap src(20, 20, bl24RGB, 0xA0A0A0, 255);
  src.SetContrast(10);
  TBLBitmap dst(10, 10, bl24RGB, 0, 255);
  src.RenderToTBLBitmapEx(&dst, 0, 0, 10, 10, 0, 0, 20, 20, false, 255, rfTriangle, bllNormal, 1);
  EXPECT_EQ(dst.GetPixels_bl24RGB(5, 5), (TRGB{192, 192, 192}));
}

// Rectangles partly and wholly outside both bitmaps, every format, every
// road: nothing may be read or written outside a buffer (run under the
// sanitizers).
TEST_F(RenderTest, ClipsOutsideSourceAndDestinationStayInside) {
  const int32_t offsets[] = {-100000, -40, -13, -1, 0, 3, 12, 16, 40, 2000000000};
  const int32_t sizes[] = {1, 7, 13, 50};
  const TResampleFilter filters[] = {rfNone, rfFastLinear, rfTriangle, rfBicubic, rfProjectBW, rfWICFant};
  int n = 0;
  for (TBLPixelFormat f : kAllFormats) {
    auto src = Source(f, true);
    for (TResampleFilter filter : filters) {
      for (int32_t o : offsets) {
        for (int32_t s : sizes) {
          auto dst = Background();
          // The shift k runs through -3 to 3. One filter makes 40 calls, which is not a multiple
          // of 7, so the same offset and size meet another shift under the next filter. The source
          // height s + k * k stays positive.
          const int32_t k = (n++ % 7) - 3;
          EXPECT_NO_THROW(src->RenderToTBLBitmapEx(dst.get(), o, k * 5, s + 3, s, -o / 3 + k, o, s, s + k * k, true,
                                                   200, filter, bllNormal, 0.9));
          EXPECT_NO_THROW(src->StretchRectTo(dst.get(), k, o, s, s + 2, o, -k, s + 1, s, filter, 180, 1));
          TBLBitmap bits(9, 5, bl1g, 0, 255);
          EXPECT_NO_THROW(src->StretchRectTo(dst.get(), o, o, s, s, k, k, s, s, filter, 255, 1));
        }
      }
    }
  }
}

// ---- Coverage stretch

TEST_F(RenderTest, StretchRectToWritesEveryFormatAndClipsTheSource) {
  for (TBLPixelFormat f : kAllFormats) {
    auto src = Source(f, false);
    TBLBitmap dst(20, 20, bl24RGB, 0x123456, 255);
    // The source rectangle runs 5 columns past the right edge; only the
    // columns inside are drawn, each from its own source column.
    src->StretchRectTo(&dst, 2, 3, 10, 4, 8, 2, 10, 4, rfNone, 200, 0.5);
    for (int32_t y = 3; y < 7; ++y) {
      for (int32_t x = 2; x < 12; ++x) {
        const int32_t sx = 8 + (x - 2);
        const TRGB got = dst.GetPixels_bl24RGB(x, y);
        // The source has 13 columns and the rectangle starts at 8, so destination columns 2 to 6
        // show source columns 8 to 12. Columns 7 to 11 would need 13 to 17 and must keep colour
        // and alpha.
        if (sx < 13) {
          EXPECT_EQ(got, PlainColour(*src, sx, 2 + (y - 3))) << Name(f) << " " << x << "," << y;
          // The stretch stores its weight in the destination's alpha channel, 200 * 0.5 = 100, and
          // writes the colour unblended. The direct road would have mixed the colour instead.
          EXPECT_EQ(dst.AlphaChannel()->GetPixels_bl8(x, y), 100);
        } else {
          EXPECT_EQ(got, TRGB::FromColor(0x123456)) << Name(f) << " " << x << "," << y;
          EXPECT_EQ(dst.AlphaChannel()->GetPixels_bl8(x, y), 255);
        }
      }
    }
  }
}

TEST_F(RenderTest, StretchRectToTakesTheSourceAlphaLimitedByTransparency) {
  auto src = Source(bl24RGB, true);
  TBLBitmap dst(26, 22, bl24RGB, 0, 255);
  // The zoom is exactly 2, so destination pixel (x, y) comes from (x / 2, y / 2). With the limit
  // of 128 the source's alphas 0, 63, 127, 191 and 255 are stored as 0, 63, 127, 128 and 128.
  src->StretchRectTo(&dst, 0, 0, 26, 22, 0, 0, 13, 11, rfNone, 128, 1);
  for (int32_t y = 0; y < 22; ++y)
    for (int32_t x = 0; x < 26; ++x)
      ASSERT_EQ(dst.AlphaChannel()->GetPixels_bl8(x, y), std::min<int>(128, src->AlphaChannel()->GetPixels_bl8(x / 2, y / 2)));
}

// ---- Printing and canvases

TEST_F(RenderTest, PrintingBlendsACopyAndLeavesTheImageAlone) {
  TBLBitmap img(4, 3, bl24RGB, 0x0000FF, 255);  // pure red
  TBLBitmap* a = img.AlphaChannel();
  a->Fill(0.0);
  // Without this the channel could still count as full, and the red image would be printed in
  // place of the background.
  a->SetFull(false);
  const auto before = Pixels24(img);
  vcl::TBitmap page;
  page.SetPixelFormat(vcl::pf24bit);
  page.SetSize(8, 6);
  img.RenderToCanvas(page.Canvas(), 0, 0, 8, 6, rfNone, 0, 0xFF0000 /* blue */, false);
  EXPECT_EQ(0, std::memcmp(Pixels24(img).data(), before.data(), before.size() * 3));
  // Printing a second time checks that the image is also unchanged by repeated use: had the
  // background been blended into the image itself, its red pixels would have turned blue.
  img.RenderToCanvas(page.Canvas(), 0, 0, 8, 6, rfNone, 0, 0xFF0000, false);
  EXPECT_EQ(0, std::memcmp(Pixels24(img).data(), before.data(), before.size() * 3));
  // Row 5 and column 7 are the last of the 8 by 6 page, so the check also proves that the enlarged
  // image reaches the corner. Byte 0 of a pixel is blue and byte 2 red.
  const auto* row = static_cast<const uint8_t*>(page.ScanLine(5));
  EXPECT_EQ(row[7 * 3 + 0], 255);  // blue background, transparent image
  EXPECT_EQ(row[7 * 3 + 2], 0);
  // A filter and strips: the image scaled, the gamma applied.
  TBLBitmap grey(10, 10, bl24RGB, 0x404040, 255);
  grey.RenderToCanvas(page.Canvas(), 0, 0, 8, 6, rfTriangle, 2.0, 0, false);
  const auto* r2 = static_cast<const uint8_t*>(page.ScanLine(3));
  // Gamma 2.0 means the square root of the value scaled to 0 to 1: 64 / 255 is about 0.251, its
  // root about 0.501, and times 255 that rounds to 128.
  EXPECT_EQ(r2[9], static_cast<uint8_t>(std::lround(std::sqrt(64 / 255.0) * 255)));
}

TEST_F(RenderTest, CanvasWithAlphaBlendsOverWhatIsThere) {
  vcl::TBitmap surface;
  surface.SetPixelFormat(vcl::pf24bit);
  surface.SetSize(6, 6);
  for (int y = 0; y < 6; ++y) std::memset(surface.ScanLine(y), 200, 18);
  TBLBitmap img(2, 2, bl24RGB, 0, 255);  // black
  // Black at weight 128 halves what is there: 200 + 128 * (0 - 200) / 256 = 100. The 2 by 2 image
  // covers columns and rows 3 and 4, so byte 9 of row 3 is its first pixel, byte 12 of row 4 its
  // last, and row 2 lies just above it.
  img.DrawToCanvasWithAlpha(surface.Canvas(), 3, 3, 128, 1);
  EXPECT_EQ(static_cast<const uint8_t*>(surface.ScanLine(3))[9], 100);
  EXPECT_EQ(static_cast<const uint8_t*>(surface.ScanLine(2))[9], 200);
  EXPECT_EQ(static_cast<const uint8_t*>(surface.ScanLine(4))[12], 100);
}

TEST_F(RenderTest, RunTimeBitmapTargets) {
  vcl::TBitmap target;
  target.SetPixelFormat(vcl::pf24bit);
  target.SetSize(5, 5);
  TBLBitmap img(5, 5, bl8g, 77, 255);
  img.RenderToTBitmapEx(&target, 0, 0, 5, 5, 0, 0, 5, 5, 255, rfNone, bllNormal, 1);
  // Byte 14 is the last byte of column 4, so this is the bottom right corner of the target.
  EXPECT_EQ(static_cast<const uint8_t*>(target.ScanLine(4))[14], 77);
  vcl::TBitmap wrong;
  wrong.SetPixelFormat(vcl::pf8bit);
  wrong.SetSize(5, 5);
  EXPECT_THROW(img.RenderToTBitmapEx(&wrong, 0, 0, 5, 5, 0, 0, 5, 5, 255, rfNone, bllNormal, 1), EBLException);
}

TEST_F(RenderTest, RowBufferTransferReversesRowsAndExpandsBits) {
  vcl::TBitmap mono;
  mono.SetPixelFormat(vcl::pf1bit);
  mono.SetSize(10, 3);
  SetRowBit(mono.ScanLine(0), 4, true);
  // Ten pixels of 3 bytes take 30 bytes, padded to 32 so that rows start on a multiple of four.
  // Column 4 therefore begins at byte 12 of its row.
  std::vector<uint8_t> buffer(3 * 32, 0);
  TransferBufferRectWithTBitmap(buffer.data(), int64_t(buffer.size()), 32, 24, bltdBitmapToBuffer, 3, 10, 0, 0, 0, 0,
                                &mono);
  // Bitmap row 0 is the last buffer row.
  EXPECT_EQ(buffer[2 * 32 + 4 * 3], 255);
  // The first buffer row holds bitmap row 2, where no bit was set. Without the reversal the 255
  // would be found here.
  EXPECT_EQ(buffer[0 * 32 + 4 * 3], 0);
  // Rectangles that reach past the buffer are cut there.
  TransferBufferRectWithTBitmap(buffer.data(), 32, 32, 24, bltdBitmapToBuffer, 3, 50, 0, 0, 0, 0, &mono);
}

// ---- Clipped view

TEST_F(RenderTest, ClippedViewShowsTheRectangle) {
  TBLBitmap src(100, 100, bl24RGB, 0, 255);
  // The corners are inclusive and the right one is cut to the source: columns 10 to 99 make 90,
  // rows 20 to 30 make 11. The view reads the source's memory, so the source must outlive it,
  // which the order of the declarations ensures.
  TBLVirtualClippedBitmap view(&src, TRect{10, 20, 200, 30}, false);
  EXPECT_EQ(view.Width(), 90);
  EXPECT_EQ(view.Height(), 11);
  // The addresses are compared, not the contents: the view must hand out the source's own rows, 10
  // pixels or 30 bytes in, and not a copy.
  EXPECT_EQ(view.GetScanline(0), static_cast<uint8_t*>(src.GetScanline(20)) + 30);
  EXPECT_EQ(view.GetRow(0), static_cast<uint8_t*>(src.GetScanline(20)) + 30);
  // This must come before the view is asked for its alpha channel. The request creates the channel
  // in the source, and the view then shows its part of it, offset by 10 bytes because alpha has
  // one byte a pixel.
  EXPECT_EQ(src.AlphaChannelOpt(), nullptr);
  TBLBitmap* alpha = view.AlphaChannel();
  ASSERT_NE(src.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(alpha->Width(), 90);
  EXPECT_EQ(alpha->GetScanline(1), static_cast<uint8_t*>(src.AlphaChannelOpt()->GetScanline(21)) + 10);
  EXPECT_EQ(static_cast<uint8_t*>(alpha->GetScanline(0))[0], 255);
}

TEST_F(RenderTest, ClippedOneBitViewStartsAtItsLeftColumn) {
  TBLBitmap src(40, 4, bl1g, 0, 255);
  for (int x = 0; x < 40; x += 3) src.SetPixels_bl1g(x, 2, true);
  // The columns 0 and 8 fall on a byte boundary, 3 and 13 do not. In those cases an address inside
  // the source row cannot express the start, and the bits have to be shifted into place.
  for (int32_t left : {0, 3, 8, 13}) {
    TBLVirtualClippedBitmap view(&src, TRect{left, 1, 39, 3}, false);
    // The view begins at source row 1, so its row 1 is source row 2, the only one with bits set.
    // With left = 13 its column 2 is source column 15, which is set.
    const auto* row = static_cast<const uint8_t*>(view.GetScanline(1));
    for (int32_t x = 0; x < view.Width(); ++x)
      ASSERT_EQ(GetRowBit(row, x) != 0, src.GetPixels_bl1g(left + x, 2)) << left << " " << x;
    // And rendering the view shows the same columns.
    TBLBitmap dst(view.Width(), 3, bl24RGB, 0, 255);
    view.DrawToTBLBitmap(&dst, 0, 0);
    for (int32_t x = 0; x < view.Width(); ++x)
      ASSERT_EQ(dst.GetPixels_bl24RGB(x, 1).r, src.GetPixels_bl1g(left + x, 2) ? 255 : 0);
  }
}

// ---- Stream provider

class TThrowingStream : public vcl::TStream {
public:
  // The three operations throw three different exception types. The provider has to turn each into
  // a result code, since its callers get results and not exceptions.
  int64_t Read(void*, int64_t) override { throw vcl::EReadError("read"); }
  int64_t Write(const void*, int64_t) override { throw vcl::EWriteError("write"); }
  int64_t Seek(int64_t, vcl::TSeekOrigin) override { throw vcl::EStreamError("seek"); }
};

TEST(StreamProvider, ResultsAndFailures) {
  vcl::TMemoryStream data;
  const char bytes[] = "0123456789";
  data.Write(bytes, 10);
  auto* p = new TBLVCLStreamProvider(&data);
  // The provider is reference counted: AddRef takes a reference before the first use and Release
  // gives it back at the end, so no delete follows. The stream belongs to the test and must live
  // until then.
  p->AddRef();
  int64_t v = 0;
  int32_t c = 0;
  EXPECT_EQ(p->size(v), S_OK);
  EXPECT_EQ(v, 10);
  // Origin 2 counts from the end, so the position becomes 6. The read then asks for 10 bytes and
  // gets the 4 that are left, which is a success with a smaller count and not an error.
  EXPECT_EQ(p->seek(-4, 2), S_OK);
  char buffer[10];
  EXPECT_EQ(p->silent_read(buffer, 10, v), S_OK);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(p->silent_getc(c), S_OK);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(p->seek(0, 2), S_OK);
  // The end of the data is reported as -1 in the output value, while the result code stays S_OK.
  // The same value from silent_getc means that there was no character.
  EXPECT_EQ(p->eof(c), S_OK);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(p->seek(1, 0), S_OK);
  EXPECT_EQ(p->silent_getc(c), S_OK);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(p->tell(v), S_OK);
  EXPECT_EQ(v, 2);
  p->Release();

  TThrowingStream bad;
  auto* q = new TBLVCLStreamProvider(&bad);
  q->AddRef();
  // A failed read looks like the end; a failed write is a failure, never
  // a short write that succeeded.
  EXPECT_EQ(q->silent_read(buffer, 4, v), S_OK);
  EXPECT_EQ(v, 0);
  // The odd starting value makes sure that the 0 found afterwards was written by the failing call
  // and is not left over from the read before it.
  v = 99;
  EXPECT_NE(q->silent_write(buffer, 4, v), S_OK);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(q->silent_getc(c), S_OK);
  EXPECT_EQ(c, -1);
  EXPECT_NE(q->tell(v), S_OK);
  EXPECT_NE(q->size(v), S_OK);
  EXPECT_NE(q->eof(c), S_OK);
  q->Release();
}

// ---- Providers

class TRecordingProvider : public TBLVirtualBitmapProvider {
public:
  // Draws nothing and only records what the renderer hands over. The first source column is copied
  // as a number, so the checks do not depend on the column table after the call.
  void Render(TBLBitmap* Container, TBLBitmap* DestBitmap, int32_t, int32_t, int32_t DestX1, int32_t DestY1,
              int32_t DestX2, int32_t DestY2, const int32_t* SrcCols, const int32_t*, int32_t Transparency,
              TBLRenderOperation, double) override {
    Calls.push_back({DestX1, DestY1, DestX2, DestY2, SrcCols[0], Transparency});
    // The access flags must be read here, while rendering is under way, because the renderer
    // restores them before it returns.
    SourceAccess = Container->Access();
    (void)DestBitmap;
  }
  struct Seen {
    int32_t x1, y1, x2, y2, firstCol, transparency;
  };
  std::vector<Seen> Calls;
  TBLDataAccess SourceAccess;
};

TEST_F(RenderTest, ProviderDrawsTheVisibleArea) {
  TBLBitmap v;
  v.SetOnRenderVirtualPixel([](vcl::TObject*, int32_t, int32_t, void*) {});
  auto provider = std::make_unique<TRecordingProvider>();
  // The plain pointer is taken before ownership moves to the bitmap. It stays usable because v
  // keeps the provider until the end of the test.
  TRecordingProvider* seen = provider.get();
  v.SetVirtualBitmapProvider(std::move(provider));
  v.Allocate(10, 10, bl24RGB, blNoFill, 255);
  TBLBitmap dst(8, 8, bl24RGB, 0, 255);
  // The rectangle starts 2 columns left of the destination, so drawing begins at column 0 with
  // source column 2 and is cut at column 7. Rows 1 to 10 are cut at 7 in the same way. The
  // provider receives the transparency as given and has to apply it itself.
  v.RenderToTBLBitmapEx(&dst, -2, 1, 10, 10, 0, 0, 10, 10, false, 90, rfNone, bllNormal, 1);
  ASSERT_EQ(seen->Calls.size(), 1u);
  EXPECT_EQ(seen->Calls[0].x1, 0);
  EXPECT_EQ(seen->Calls[0].y1, 1);
  EXPECT_EQ(seen->Calls[0].x2, 7);
  EXPECT_EQ(seen->Calls[0].y2, 7);
  EXPECT_EQ(seen->Calls[0].firstCol, 2);
  EXPECT_EQ(seen->Calls[0].transparency, 90);
  EXPECT_FALSE(seen->SourceAccess.Contains(bldWrite));
}

}  // namespace

namespace {

using namespace bl;

// The rectangle's corners are inclusive, hence the - 1: for W = 4 columns 0 and 1 are inside the
// mask and 2 and 3 outside.
std::unique_ptr<TBLMask> LeftHalfMask(int32_t W, int32_t H) {
  auto mask = std::make_unique<TBLMask>();
  mask->AllocateBits(W, H, 1, 0, true);
  mask->SetRectangle(0, 0, W / 2 - 1, H - 1, 1);
  return mask;
}

TEST_F(RenderTest, AdjustmentsMaskLimitsTheAdjustmentsButNotTheColourMap) {
  // Both the plain and the blending road must obey the mask. With weight 254 over black the
  // expected values become 190 for 192 and 158 for 160.
  for (bool blend : {false, true}) {
    TBLBitmap src(4, 1, bl24RGB, 0xA0A0A0, 255);  // 160
    src.SetContrast(10);
    src.SetAdjustmentsMask(LeftHalfMask(4, 1));
    TBLBitmap dst(4, 1, bl24RGB, 0, 255);
    src.RenderToTBLBitmapEx(&dst, 0, 0, 4, 1, 0, 0, 4, 1, false, blend ? 254 : 255, rfNone, bllAdd, 1);
    // bllAdd onto black: the adjusted value inside, the plain one outside.
    const int inside = 192, outside = 160;
    auto w = [&](int v) { return blend ? (254 * v) >> 8 : v; };
    EXPECT_EQ(dst.GetPixels_bl24RGB(0, 0).g, w(inside)) << blend;
    EXPECT_EQ(dst.GetPixels_bl24RGB(3, 0).g, w(outside)) << blend;
  }
  TBLBitmap src(4, 1, bl8g, 150, 255);
  src.SetBlackValue(100);
  src.SetWhiteValue(200);
  src.SetAdjustmentsMask(LeftHalfMask(4, 1));
  std::vector<TRGB> map(256);
  // Each entry carries its own index in the red channel, so the result shows which index was
  // looked up: 128 where the levels came first, 150 where the mask kept them out.
  for (int i = 0; i < 256; ++i) map[i] = TRGB{0, 0, static_cast<uint8_t>(i)};
  src.AssignColorMap(map);
  TBLBitmap dst(4, 1, bl24RGB, 0, 255);
  src.DrawToTBLBitmap(&dst, 0, 0);
  EXPECT_EQ(dst.GetPixels_bl24RGB(0, 0), (TRGB{0, 0, 128}));  // levels, then the map
  EXPECT_EQ(dst.GetPixels_bl24RGB(3, 0), (TRGB{0, 0, 150}));  // map only
}

TEST_F(RenderTest, FilteredRoadCarriesTheAdjustmentsMask) {
  TBLBitmap src(20, 20, bl24RGB, 0xA0A0A0, 255);
  src.SetContrast(10);
  // The mask has the size of the source and must be scaled along with the picture. Its edge at
  // column 10 then falls at column 5 of the result, and the checks at columns 1 and 8 keep away
  // from it, where the filter would mix both sides.
  src.SetAdjustmentsMask(LeftHalfMask(20, 20));
  TBLBitmap dst(10, 10, bl24RGB, 0, 255);
  src.RenderToTBLBitmapEx(&dst, 0, 0, 10, 10, 0, 0, 20, 20, false, 255, rfTriangle, bllNormal, 1);
  EXPECT_EQ(dst.GetPixels_bl24RGB(1, 5).g, 192);
  EXPECT_EQ(dst.GetPixels_bl24RGB(8, 5).g, 160);
  // The source's own mask is left as it was.
  EXPECT_EQ(src.GetAdjustmentsMask()->Width(), 20);
}

}  // namespace

namespace {

using namespace bl;
using namespace rendertest;

TEST_F(RenderTest, FilteredRoadWithUpdateRectangleDrawsThatPartOfTheWhole) {
  TBLBitmap src(60, 45, bl24RGB, blNoFill, 255);
  FillPattern(src, 5);
  for (TResampleFilter f : {rfFastLinear, rfTriangle, rfBilinear}) {
    TBLBitmap whole(30, 30, bl24RGB, 0x101010, 255), part(30, 30, bl24RGB, 0x101010, 255);
    // The whole picture serves as the reference for the part. The filters look at neighbouring
    // source pixels, so a road that cut the source exactly at the update rectangle would differ
    // along its edges.
    src.RenderToTBLBitmapEx(&whole, 3, 2, 25, 20, 0, 0, 60, 45, false, 255, f, bllNormal, 1);
    std::unique_ptr<TBLRenderLUT> x, y;
    const TRect update{10, 8, 19, 15};
    src.RenderToTBLBitmap(&part, x, y, &update, 3, 2, 25, 20, 0, 0, 60, 45, false, false, 255, f, true, bllNormal, 1);
    for (int32_t j = 0; j < 30; ++j)
      for (int32_t i = 0; i < 30; ++i) {
        // The update rectangle includes its right and bottom corners, so 10 columns and 8 rows are
        // drawn and the rest keeps the fill colour.
        const bool in = i >= 10 && i <= 19 && j >= 8 && j <= 15;
        ASSERT_EQ(part.GetPixels_bl24RGB(i, j), in ? whole.GetPixels_bl24RGB(i, j) : TRGB::FromColor(0x101010))
            << int(f) << " " << i << "," << j;
      }
  }
}

TEST_F(RenderTest, PrintingWritesItsLog) {
  const char* dir = std::getenv("TMPDIR");
  // The process number keeps test runs that share a directory from writing into one another's log.
  // The directory falls back to /tmp when the variable is missing or empty.
  const std::string name = std::string(dir && *dir ? dir : "/tmp") + "/renderlog-" + std::to_string(::getpid()) + ".txt";
  SetPrintLogFile(name);
  vcl::TBitmap page;
  page.SetPixelFormat(vcl::pf24bit);
  page.SetSize(30, 20);
  TBLBitmap img(60, 40, bl24RGB, 0x808080, 255);
  img.RenderToCanvas(page.Canvas(), 0, 0, 30, 20, rfTriangle, 1, 0, false);
  SetPrintLogFile("");
  std::ifstream in(name, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is already in memory, so the file can go before the checks, and a failed check leaves
  // nothing behind.
  std::remove(name.c_str());
  // Each text only has to occur somewhere in the log; their order is not checked. The size 30x20
  // is that of the printed rectangle, not of the 60 by 40 image.
  for (const char* line : {"TBLBitmap.RenderToCanvas: begin", "TBLBitmap.RenderToCanvas: allocating 30x20",
                           "TBLBitmap.RenderToCanvas: _ResampleEx", "TBLBitmap.RenderToCanvas: PrintPict y=0",
                           "PrintPict: calling _DIBDrawTo", "TBLBitmap.RenderToCanvas: end"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(static_cast<const uint8_t*>(page.ScanLine(10))[30], 0x80);
}

TEST_F(RenderTest, PlainCopyOfARunTimeBitmapIsABlockTransfer) {
  TBLBitmap img(4, 3, bl24RGB, blNoFill, 255);
  FillPattern(img, 2);
  // The pixels are moved after the pattern is written, and the comparison below reads them back
  // from their new place through GetScanline.
  ASSERT_TRUE(img.SetLocation(blTBitmap));
  vcl::TBitmap target;
  target.SetPixelFormat(vcl::pf24bit);
  target.SetSize(6, 5);
  // The image lands at column 1 and row 2, so its rows are found 3 bytes in and two rows down; 12
  // bytes are its four pixels.
  img.RenderToTBitmapEx(&target, 1, 2, 4, 3, 0, 0, 4, 3, 255, rfNone, bllNormal, 1);
  for (int y = 0; y < 3; ++y)
    EXPECT_EQ(0, std::memcmp(static_cast<const uint8_t*>(target.ScanLine(y + 2)) + 3, img.GetScanline(y), 12)) << y;
}

}  // namespace

namespace {

using namespace bl;
using namespace rendertest;

// Coordinates at the ends of the 32-bit range: no arithmetic on them may
// overflow (the sanitizer build reports any that does).
TEST_F(RenderTest, ExtremeCoordinatesStayDefined) {
  const int32_t lo = INT32_MIN, hi = INT32_MAX;
  // Added to a width of hi, the largest value gives 4294967294, which does not fit 32 bits, and
  // negating the smallest does not fit either. Such sums have to be clipped or widened before use.
  const int32_t values[] = {lo, lo + 1, -1, 0, 1, 5, hi - 1, hi};
  // The second rectangle is upside down, with left beyond right and top beyond bottom, and so
  // describes an empty area; the third is an ordinary one inside the destination.
  const TRect updates[] = {TRect{lo, lo, hi, hi}, TRect{hi, hi, lo, lo}, TRect{2, 2, 4, 4}};
  auto src = Source(bl24RGB, true);
  for (int32_t a : values)
    for (int32_t b : values)
      for (TResampleFilter f : {rfNone, rfFastLinear}) {
        auto dst = Background();
        std::unique_ptr<TBLRenderLUT> x, y;
        for (const TRect& u : updates) {
          EXPECT_NO_THROW(src->RenderToTBLBitmap(dst.get(), x, y, &u, a, b, hi, 3, b, a, 7, hi, true, true, 100, f,
                                                 true, bllNormal, 1));
          EXPECT_NO_THROW(src->RenderToTBLBitmap(dst.get(), x, y, &u, b, a, 4, hi, a, b, hi, 9, true, false, 255, f,
                                                 true, bllNormal, 1));
        }
        EXPECT_NO_THROW(src->DrawToTBLBitmap(dst.get(), a, b, TBLRectangle{b, a, hi, hi}));
        EXPECT_NO_THROW(src->DrawToTBLBitmap(dst.get(), TBLRectangle{a, b, 3, hi}, TBLRectangle{b, a, hi, 2}, f));
        EXPECT_NO_THROW(src->StretchRectTo(dst.get(), a, b, hi, 2, b, a, 3, hi, f, 255, 1));
      }
}

}  // namespace

namespace {

using namespace bl;

// With its own profile and the setting on, CMYK goes through the colour
// transform to the rendering profile; otherwise through the plain rule.
TEST_F(RenderTest, CmykThroughTheBitmapsProfile) {
  BLGlobalSettings()->SetUseCMYKProfile(false);
  TBLBitmap src(16, 1, blCMYK, blNoFill, 255);
  auto* row = static_cast<uint8_t*>(src.GetScanline(0));
  // The 16 pixels take 4 bytes each, so the loop fills the 64 bytes of the row with differing ink
  // amounts.
  for (int i = 0; i < 64; ++i) row[i] = static_cast<uint8_t>(i * 37 + 11);
  src.ColorProfile()->Assign_CMYKProfile();
  ASSERT_TRUE(src.ColorProfile()->IsValid());
  std::vector<uint8_t> viaProfile(48), viaFormula(48);
  TBLICC profile;
  profile.Assign_CMYKProfile();
  // The expected bytes are made with the same profile and the bitmap's own rendering profile, in
  // the byte order blue, green, red that the 24-bit destination uses.
  ASSERT_TRUE(profile.Transform(src.RenderColorProfile(), blcmsCMYK, 16, viaProfile.data(), row, 0, 0, blcmsBGR));
  CMYKRowToRGB(row, viaFormula.data(), 16);
  // If both roads gave the same bytes, the two comparisons below could not tell which one was
  // taken.
  ASSERT_NE(viaProfile, viaFormula);
  TBLBitmap dst(16, 1, bl24RGB, 0, 255);
  src.DrawToTBLBitmap(&dst, 0, 0);
  EXPECT_EQ(0, std::memcmp(dst.GetScanline(0), viaProfile.data(), 48));
  BLGlobalSettings()->SetApplyColorProfileOnRendering(false);
  src.DrawToTBLBitmap(&dst, 0, 0);
  EXPECT_EQ(0, std::memcmp(dst.GetScanline(0), viaFormula.data(), 48));
}

}  // namespace

namespace {

using namespace bl;

TEST_F(RenderTest, OutOfRangeWeightsAndCoefficientsStayInRange) {
  // Transparency and opacity beyond their ranges count as their limits.
  TBLBitmap src(1, 1, bl24RGB, 0xFFFFFF, 255);
  // Unlimited, a weight of 1000 would turn white over black into 1000 * 255 / 256 = 996, which
  // wraps to 228 in a byte. Held at 255 and 1 the pixel is simply replaced, so the result is
  // exactly 255.
  for (auto [t, o] : {std::pair{1000, 1.0}, std::pair{255, 5.0}}) {
    TBLBitmap dst(1, 1, bl24RGB, 0, 255);
    src.RenderToTBLBitmapEx(&dst, 0, 0, 1, 1, 0, 0, 1, 1, false, t, rfNone, bllNormal, o);
    EXPECT_EQ(dst.GetPixels_bl24RGB(0, 0), (TRGB{255, 255, 255})) << t << " " << o;
  }
  // Grey coefficients adding up to more than 100 index the last map entry,
  // not past the map.
  BLGlobalSettings()->SetRedToGrayCoef(100);
  BLGlobalSettings()->SetGreenToGrayCoef(100);
  BLGlobalSettings()->SetBlueToGrayCoef(100);
  std::vector<TRGB> map(256);
  // Three coefficients of 100 percent make the gray value of white 3 * 255 = 765, far past the 256
  // entries. Only the last entry differs from black, so the result shows that the index was held
  // at 255.
  map[255] = TRGB{1, 2, 3};
  src.AssignColorMap(map);
  TBLBitmap dst(1, 1, bl24RGB, 0, 255);
  src.DrawToTBLBitmap(&dst, 0, 0);
  EXPECT_EQ(dst.GetPixels_bl24RGB(0, 0), (TRGB{1, 2, 3}));
}

}  // namespace
