// The resampling engine: size rules, routing and result formats, copies,
// one-pixel sources, nearest-neighbour stretching, alpha channels, the
// in-place and component entry points, and the platform scaler bridge.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "bitmap/image_proc.h"
#include "bitmap/resample.h"
#include "bitmap/resample_kernels.h"
#include "bitmap/resample_linear.h"
#include "bitmap/resample_wic.h"
#include "resample_reference.h"

namespace {

using namespace bl;
using namespace resampletest;

using ResampleTest = SettingsTest;

// Copies the first n bytes of row y. The caller has to keep n within the row's length, because
// nothing here checks it.
std::vector<uint8_t> RowBytes(TBLBaseBitmap& b, int y, int64_t n) {
  const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
  return std::vector<uint8_t>(row, row + n);
}

// Integer division leaves no fraction, so a format of fewer than 8 bits a pixel gives 0. The
// result only goes into a failure message here and never into an address.
int64_t PixelBytes(TBLPixelFormat f) { return PixelFormatBitCounts[f] / 8; }

// ---- CalcResampleSize

struct SizeRule {
  // W and H are the requested sides and SW and SH the source's. A negative or zero request has a
  // meaning of its own, which the rows below spell out.
  int32_t W, H, SW, SH;
  bool Aspect;
  int32_t ExpectW, ExpectH;
};

TEST(CalcResampleSize, Rules) {
  const int32_t big = std::numeric_limits<int32_t>::max();
  // Fitting takes the smaller of the two scales: 100 x 100 for 400 x 200 gives min(0.25, 0.5) =
  // 0.25, hence 100 x 50. For 3 x 1000 of 1000 x 1 the scale is 0.003, and the height that would
  // round to 0 is raised to 1. In the last row 70000 * 50000 / 60000 = 58333.3, which ends as
  // 58333.
  const SizeRule rules[] = {
      {-1, 100, 400, 200, false, 200, 100},    // width follows the height
      {0, 50, 400, 200, false, 400, 50},       // 0 keeps the source side
      {-300, 100, 400, 200, false, 300, 100},  // other negatives: absolute value
      {-1, 0, 400, 200, false, 1, 200},        // 400 * 0 / 200 = 0 -> 1
      {100, -1, 400, 200, false, 100, 50},     // height follows the new width
      {-300, -1, 400, 200, false, -300, -1},   // both negative: unchanged
      {-1, -1, 400, 200, true, -1, -1},
      {100, 100, 400, 200, true, 100, 50},     // fitted
      {1000, 1000, 400, 200, true, 1000, 500}, // fitted, enlarging
      {0, 100, 400, 200, true, 400, 100},      // a side of 0 turns fitting off
      {3, 1000, 1000, 1, true, 3, 1},          // fitted sides stay at least 1
      {-1, 7, 0, 0, false, 1, 7},              // empty source: no division by 0
      {7, -1, 0, 0, false, 7, 1},
      {-1, 100000, 100000, 1, false, big, 100000},  // beyond 32 bits: stops at the largest
      {-1, 50000, 70000, 60000, false, 58333, 50000},  // 70000 * 50000 needs 64 bits
  };
  for (const SizeRule& r : rules) {
    // CalcResampleSize changes its first two arguments, so it works on copies and the failure
    // messages can still show the request.
    int32_t w = r.W, h = r.H;
    CalcResampleSize(w, h, r.SW, r.SH, r.Aspect);
    EXPECT_EQ(w, r.ExpectW) << r.W << " x " << r.H << " of " << r.SW << " x " << r.SH;
    EXPECT_EQ(h, r.ExpectH) << r.W << " x " << r.H << " of " << r.SW << " x " << r.SH;
  }
}

// ---- Routing and result formats

// The result format of every filter for every source format, as the engine
// promises it, and whether getting there converts the source.
TBLPixelFormat ExpectedFormat(TResampleFilter f, TBLPixelFormat s, bool& converts) {
  // The order of the tests matters: the early returns take out formats a filter handles itself,
  // and what is left falls through to the 24-bit rules at the end.
  converts = false;
  if (f == rfNone) return s;
  // The comparison relies on the platform scaler's filters standing together at the end of the
  // enumeration. A filter of another kind added behind them would be given these rules too.
  if (f >= rfWICNearestNeighbor) {
    if (f == rfWICNearestNeighbor) return s;
    return s == bl1g || s == bl8p ? bl24RGB : s;
  }
  // These two have a shorter list of formats. For the others f is replaced and the rules below
  // apply as for rfFastLinear: bl8p with rfBicubic, for example, ends as bl24RGB with converts
  // set.
  if (f == rfBilinear || f == rfBicubic) {
    if (s == bl8g || s == bl24RGB || s == bl32RGB || s == bl16g || s == bl48RGB) return s;
    if (s == bl1g) return bl24RGB;
    f = rfFastLinear;  // the default filter
  }
  // This has to come after f may have been replaced, as it describes the filter that finally runs.
  const bool projection = f == rfProjectBW || f == rfProjectWB;
  if (s == bl8g || s == bl16g) return s;
  // 48-bit colour keeps its 16 bits a sample unless it is projected to bits.
  if (s == bl48RGB && !projection) return s;
  // Formats that arrive here without being 1-bit or 24-bit go through a 24-bit copy. bl48RGB is
  // among them only for a projection, since the line above has returned it otherwise.
  converts = s != bl1g && s != bl24RGB;
  return projection ? bl1g : bl24RGB;
}

TEST_F(ResampleTest, ResultFormatOfEveryFilterAndFormat) {
  const TBLPixelFormat formats[] = {bl1g, bl8p, bl8g, bl16g, bl24RGB, bl32f, blCMYK, bl48RGB, blCIELab, bl32RGB};
  int checked = 0;
  // Walking the filters by number requires their values to be consecutive from rfNone to
  // rfWICCubicHQ.
  for (int fi = rfNone; fi <= rfWICCubicHQ; ++fi)
    for (TBLPixelFormat s : formats) {
      const auto f = static_cast<TResampleFilter>(fi);
      bool converts = false;
      const TBLPixelFormat expected = ExpectedFormat(f, s, converts);
      auto src = RandomBitmap(5, 4, s, 7);
      // The destination starts in the source's format, so a result such as bl24RGB from bl8p shows
      // that the engine changed it. The size differs from 5 x 4 on both axes, which keeps the
      // equal-size copy out of play.
      TBLBitmap dst(7, 3, s, 0, 255);
      ResampleToBitmap(src.get(), &dst, f, nullptr, TBLProgressEvent());
      EXPECT_EQ(dst.PixelFormat(), expected) << "filter " << fi << " format " << int(s);
      EXPECT_EQ(dst.Width(), 7);
      EXPECT_EQ(dst.Height(), 3);
      // A conversion has to work on a copy, because the source belongs to the caller.
      EXPECT_EQ(src->PixelFormat(), s) << "the source keeps its format";
      ++checked;
    }
  // 19 filters times 10 formats. A filter added inside the range makes this fail, a reminder to
  // give it a rule in ExpectedFormat.
  EXPECT_EQ(checked, 19 * 10);
}

TEST_F(ResampleTest, ConvertedSourcesResampleTheir24BitCopy) {
  // These are the formats for which ExpectedFormat reports a conversion under rfMitchell.
  for (TBLPixelFormat s : {bl8p, bl32f, blCMYK, blCIELab, bl32RGB}) {
    auto src = RandomBitmap(9, 7, s, 11);
    const Plane before = ReadPlane(*src);
    TBLBitmap copy(9, 7, s, 0, 255);
    WritePlane(copy, before);
    // The samples of bl8p are indices, so the palette must be in the copy before SetPixelFormat
    // turns them into colours.
    if (s == bl8p) src->CopyPaletteTo(&copy);
    copy.SetPixelFormat(bl24RGB);
    const Plane rgb = ReadPlane(copy);

    TBLBitmap mitchell(13, 5, s, 0, 255);
    ResampleToBitmap(src.get(), &mitchell, rfMitchell, nullptr, TBLProgressEvent());
    ASSERT_EQ(mitchell.PixelFormat(), bl24RGB);
    // The tolerance is 0: the engine has to round exactly as the reference does when given the
    // converted samples.
    EXPECT_EQ(MaxDiff(ReadPlane(mitchell), RefKernelResample(rgb, 13, 5, rfMitchell, 255)), 0) << int(s);

    // bl32RGB is left out because rfBilinear handles it directly and keeps the format, so no
    // 24-bit fallback takes place.
    if (s != bl32RGB) {
      // rfBilinear falls back to the default filter (rfFastLinear).
      TBLBitmap bilinear(13, 5, s, 0, 255);
      ResampleToBitmap(src.get(), &bilinear, rfBilinear, nullptr, TBLProgressEvent());
      ASSERT_EQ(bilinear.PixelFormat(), bl24RGB);
      EXPECT_EQ(MaxDiff(ReadPlane(bilinear), RefFastLinear(rgb, 13, 5, 255)), 0) << int(s);
    }
    EXPECT_EQ(MaxDiff(ReadPlane(*src), before), 0) << "source untouched";
  }
}

TEST_F(ResampleTest, DefaultFilterLeadingNowhereBecomesFastLinear) {
  // rfBilinear into a destination of another format needs the default
  // filter; a default of rfBicubic (like rfNone or rfWIC*) cannot route
  // from there, so fast linear runs.
  BLGlobalSettings()->SetDefaultResampleFilter(rfBicubic);
  auto src = RandomBitmap(6, 5, bl24RGB, 4);
  // The source is bl24RGB, which rfBilinear could handle by itself. The bl8g destination is what
  // forces the fallback.
  TBLBitmap dst(11, 3, bl8g, 0, 255);
  ResampleFiltered(src.get(), &dst, nullptr, nullptr, nullptr, TBLProgressEvent(), rfBilinear);
  // The destination gives way: its bl8g is replaced by the format fast linear produces for this
  // source.
  ASSERT_EQ(dst.PixelFormat(), bl24RGB);
  EXPECT_EQ(MaxDiff(ReadPlane(dst), RefFastLinear(ReadPlane(*src), 11, 3, 255)), 0);
}

// ---- Copies and one-pixel sources

TEST_F(ResampleTest, SameSizeCopiesPixelsPaletteAndAlpha) {
  // The filters come from different routes, yet with equal sizes all of them must end in the same
  // plain copy.
  for (TResampleFilter f : {rfNone, rfLanczos3, rfBicubic, rfWICFant}) {
    auto src = RandomBitmap(6, 5, bl8p, 21);
    for (int i = 0; i < 256; ++i) src->SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    TBLBitmap* alpha = src->AlphaChannel();
    WritePlane(*alpha, RandomPlane(6, 5, 1, 255, 5));
    alpha->SetFull(true);
    // Starting as 24-bit without an alpha channel, the destination can get its format, palette and
    // alpha from the copy alone.
    TBLBitmap dst(6, 5, bl24RGB, 0, 255);
    ResampleToBitmap(src.get(), &dst, f, nullptr, TBLProgressEvent());
    ASSERT_EQ(dst.PixelFormat(), bl8p);
    EXPECT_EQ(MaxDiff(ReadPlane(dst), ReadPlane(*src)), 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(dst.GetPalette(i), src->GetPalette(i));
    ASSERT_TRUE(dst.HasAlphaChannel(false));
    EXPECT_EQ(MaxDiff(ReadPlane(*dst.AlphaChannelOpt()), ReadPlane(*alpha)), 0);
    EXPECT_TRUE(dst.AlphaChannelOpt()->Full());
  }
}

struct OnePixelCase {
  TBLPixelFormat f;
  // One pixel as it lies in memory. The length of the list also serves as the pixel's size when
  // the rows are compared.
  std::vector<uint8_t> bytes;
};

TEST_F(ResampleTest, OnePixelSourceFillsInItsOwnFormat) {
  float quarter = 0.25f;
  std::vector<uint8_t> floatBytes(4);
  std::memcpy(floatBytes.data(), &quarter, 4);
  // bl16g holds 0x1234 with its low byte first. bl1g is absent because its pixel is not a whole
  // byte; the next test covers it.
  const OnePixelCase cases[] = {
      {bl8p, {7}},
      {bl8g, {200}},
      {bl16g, {0x34, 0x12}},
      {bl24RGB, {1, 2, 3}},
      {bl32f, floatBytes},
      {blCMYK, {10, 20, 30, 40}},
      {bl48RGB, {1, 2, 3, 4, 5, 6}},
      {blCIELab, {50, 0xF6, 20}},
      {bl32RGB, {9, 8, 7, 6}},
  };
  // Filters that change the format of larger sources are included on purpose: rfProjectBW would
  // give bits and rfLanczos3 would turn bl8p into 24-bit colour, but a single pixel is just
  // repeated.
  for (const OnePixelCase& c : cases)
    for (TResampleFilter f : {rfLanczos3, rfFastLinear, rfBilinear, rfProjectBW, rfWICCubic, rfNone}) {
      TBLBitmap src(1, 1, c.f, 0, 255);
      std::memcpy(src.GetScanline(0), c.bytes.data(), c.bytes.size());
      // The pixel's index is 7, so this entry is the one that must reach the destination.
      if (c.f == bl8p) src.SetPalette(7, TRGB{11, 22, 33});
      TBLBitmap dst(5, 3, c.f, 0, 255);
      ResampleToBitmap(&src, &dst, f, nullptr, TBLProgressEvent());
      ASSERT_EQ(dst.PixelFormat(), c.f) << "filter " << int(f);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
          const auto* row = static_cast<const uint8_t*>(dst.GetScanline(y));
          ASSERT_EQ(std::vector<uint8_t>(row + x * c.bytes.size(), row + (x + 1) * c.bytes.size()), c.bytes)
              << "format " << int(c.f) << " filter " << int(f);
        }
      if (c.f == bl8p) {
        EXPECT_EQ(dst.GetPalette(7), (TRGB{11, 22, 33}));
      }
    }
}

TEST_F(ResampleTest, OnePixelOneBitSource) {
  for (bool white : {false, true}) {
    TBLBitmap src(1, 1, bl1g, white ? 1 : 0, 255);
    // One-bit sources are the exception to keeping the format: a filter that is not a projection
    // gives 24-bit gray even for a single pixel.
    TBLBitmap gray(4, 3, bl1g, 0, 255);
    ResampleToBitmap(&src, &gray, rfLanczos3, nullptr, TBLProgressEvent());
    ASSERT_EQ(gray.PixelFormat(), bl24RGB);
    for (int64_t v : ReadPlane(gray).v) EXPECT_EQ(v, white ? 255 : 0);
    // The bits start in the opposite colour, so a pixel left unwritten fails. A width of 12 fills
    // one whole byte and half of the next, which covers the partly used last byte.
    TBLBitmap bits(12, 3, bl1g, white ? 0 : 1, 255);
    ResampleToBitmap(&src, &bits, rfProjectWB, nullptr, TBLProgressEvent());
    ASSERT_EQ(bits.PixelFormat(), bl1g);
    for (int64_t v : ReadPlane(bits).v) EXPECT_EQ(v, white ? 255 : 0);
  }
}

// ---- Nearest neighbour

TEST_F(ResampleTest, StretchNearestPicksInEveryFormat) {
  const TBLPixelFormat formats[] = {bl1g, bl8p, bl8g, bl16g, bl24RGB, bl32f, blCMYK, bl48RGB, blCIELab, bl32RGB};
  for (TBLPixelFormat f : formats) {
    auto src = RandomBitmap(11, 7, f, 40 + f);
    const int64_t bpp = PixelBytes(f);
    // 11 to 17 enlarges across while 7 to 4 shrinks down, so both directions are covered in one
    // pass.
    TBLBitmap dst(17, 4, f, 0, 255);
    StretchNearest(src.get(), &dst, nullptr, TBLProgressEvent());
    const Plane s = ReadPlane(*src);
    const Plane d = ReadPlane(dst);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 17; ++x) {
        // Positions are cut off, not rounded: x = 16 gives 16 * 11 / 17 = 10.35 and so column 10,
        // and y = 1 gives 1.75 and so row 1. The factor is computed first and then multiplied, and
        // the cap keeps the index inside the source.
        const int sx = std::min(static_cast<int>(x * (11.0 / 17)), 10);
        const int sy = std::min(static_cast<int>(y * (7.0 / 4)), 6);
        for (int c = 0; c < s.C; ++c) ASSERT_EQ(d.at(x, y, c), s.at(sx, sy, c)) << int(f) << " bpp " << bpp;
      }
  }
  // The palette goes along.
  auto p = RandomBitmap(3, 3, bl8p, 1);
  p->SetPalette(200, TRGB{1, 2, 3});
  TBLBitmap q(6, 6, bl8p, 0, 255);
  ResampleToBitmap(p.get(), &q, rfNone, nullptr, TBLProgressEvent());
  EXPECT_EQ(q.GetPalette(200), (TRGB{1, 2, 3}));
}

TEST_F(ResampleTest, StretchNearestRefusesOtherFormatsAndEmptyBitmaps) {
  auto src = RandomBitmap(4, 4, bl24RGB, 3);
  TBLBitmap gray(8, 8, bl8g, 0, 255);
  // Random content makes a partial write visible, which a flat fill could hide.
  WritePlane(gray, RandomPlane(8, 8, 1, 255, 9));
  const Plane before = ReadPlane(gray);
  StretchNearest(src.get(), &gray, nullptr, TBLProgressEvent());
  EXPECT_EQ(MaxDiff(ReadPlane(gray), before), 0);

  TBLBitmap empty;
  TBLBitmap rgb(8, 8, bl24RGB, 0x123456, 255);
  const Plane rgbBefore = ReadPlane(rgb);
  StretchNearest(&empty, &rgb, nullptr, TBLProgressEvent());
  // The general entry points must stop on an empty source just as StretchNearest does, before they
  // touch the destination.
  ResampleFiltered(&empty, &rgb, nullptr, nullptr, nullptr, TBLProgressEvent(), rfLanczos3);
  ResampleToBitmap(&empty, &rgb, rfLanczos3, nullptr, TBLProgressEvent());
  StretchNearest(src.get(), &empty, nullptr, TBLProgressEvent());
  StretchNearest(nullptr, &rgb, nullptr, TBLProgressEvent());
  EXPECT_EQ(MaxDiff(ReadPlane(rgb), rgbBefore), 0);
  // An empty destination is not given a size by the stretch, although the source was usable.
  EXPECT_TRUE(empty.IsEmpty());
}

// ---- Alpha channels

TEST_F(ResampleTest, AlphaFollowsWithTheSameFilterAndFullFlag) {
  struct Case {
    TResampleFilter f;
    bool full;
  };
  for (const Case c : {Case{rfLanczos3, true}, Case{rfTriangle, false}, Case{rfNone, false}, Case{rfFastLinear, true},
                       Case{rfBicubic, false}, Case{rfProjectBW, true}, Case{rfWICFant, false}}) {
    // From 12 x 10 to 7 x 19 one axis shrinks and the other grows, so a swap of the two would show
    // up in the alpha plane.
    auto src = RandomBitmap(12, 10, bl24RGB, 60);
    TBLBitmap* alpha = src->AlphaChannel();
    const Plane a = RandomPlane(12, 10, 1, 255, 61);
    WritePlane(*alpha, a);
    alpha->SetFull(c.full);
    TBLBitmap dst(7, 19, bl24RGB, 0, 255);
    ResampleToBitmap(src.get(), &dst, c.f, nullptr, TBLProgressEvent());
    ASSERT_TRUE(dst.HasAlphaChannel(false)) << int(c.f);
    TBLBitmap* target = dst.AlphaChannelOpt();
    ASSERT_EQ(target->Width(), 7);
    ASSERT_EQ(target->Height(), 19);
    EXPECT_EQ(target->Full(), c.full);

    // The plane resampled on its own with the same filter.
    TBLBitmap plane(12, 10, bl8g, 0, 255);
    WritePlane(plane, a);
    TBLBitmap expected(7, 19, bl8g, 0, 255);
    // rfNone stands for nearest-neighbour stretching, so its plane is made by that function and
    // not by the filtered gray route.
    if (c.f == rfNone)
      StretchNearest(&plane, &expected, nullptr, TBLProgressEvent());
    else
      ResampleFilteredGray8(&plane, &expected, c.f, nullptr);
    EXPECT_EQ(MaxDiff(ReadPlane(*target), ReadPlane(expected)), 0) << int(c.f);
    // The comparison above sets the engine against itself. Here the independent reference confirms
    // the values as well.
    if (c.f == rfLanczos3) {
      EXPECT_EQ(MaxDiff(ReadPlane(*target), RefKernelResample(a, 7, 19, rfLanczos3, 255)), 0);
    }
    // Projection applies to the colours alone. The alpha plane stays 8-bit and is resampled with
    // fast linear, as bits would lose the partial opacity.
    if (c.f == rfProjectBW) {
      EXPECT_EQ(MaxDiff(ReadPlane(*target), RefFastLinear(a, 7, 19, 255)), 0);
    }
  }
  // A source without an alpha channel must not make one appear in the result.
  auto plain = RandomBitmap(5, 5, bl24RGB, 2);
  TBLBitmap dst(3, 3, bl24RGB, 0, 255);
  ResampleToBitmap(plain.get(), &dst, rfLanczos3, nullptr, TBLProgressEvent());
  EXPECT_FALSE(dst.HasAlphaChannel(false));
}

TEST_F(ResampleTest, ClearTransparentPixels) {
  auto b = RandomBitmap(6, 4, bl24RGB, 70);
  const Plane before = ReadPlane(*b);
  ClearTransparentPixels(b.get(), TRGB{1, 2, 3});
  EXPECT_FALSE(b->HasAlphaChannel(false)) << "no channel made";
  EXPECT_EQ(MaxDiff(ReadPlane(*b), before), 0);

  Plane a(6, 4, 1);
  // Alpha is 0 where x + y is a multiple of 3 and 128 elsewhere. The 128 matters: partly
  // transparent pixels must keep their colour.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) a.at(x, y) = (x + y) % 3 == 0 ? 0 : 128;
  WritePlane(*b->AlphaChannel(), a);
  ClearTransparentPixels(b.get(), TRGB{1, 2, 3});
  const Plane after = ReadPlane(*b);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(after.at(x, y, c), a.at(x, y) == 0 ? 1 + c : before.at(x, y, c));

  auto gray = RandomBitmap(6, 4, bl8g, 71);
  const Plane grayBefore = ReadPlane(*gray);
  // The same alpha on a gray bitmap has no effect, since an RGB colour is not applied to bl8g.
  WritePlane(*gray->AlphaChannel(), a);
  ClearTransparentPixels(gray.get(), TRGB{1, 2, 3});
  EXPECT_EQ(MaxDiff(ReadPlane(*gray), grayBefore), 0);
}

// ---- In place and through the component

TEST_F(ResampleTest, InPlaceKeepsHandlersAndGivesTheResampledImage) {
  auto b = RandomBitmap(20, 10, bl24RGB, 80);
  // Read before the call, because the bitmap's own pixels are replaced by it.
  const Plane source = ReadPlane(*b);
  int changes = 0;
  b->SetOnChanged([&](vcl::TObject*) { ++changes; });
  ResampleBitmapInPlace(b.get(), rfHermite, 31, 6, nullptr, TBLProgressEvent());
  ASSERT_EQ(b->Width(), 31);
  ASSERT_EQ(b->Height(), 6);
  EXPECT_EQ(MaxDiff(ReadPlane(*b), RefKernelResample(source, 31, 6, rfHermite, 255)), 0);
  // The number of notifications during the resampling is left open; it just must not be zero.
  EXPECT_GT(changes, 0);
  const int after = changes;
  // One explicit call must add exactly one, which shows that the handler survived the exchange of
  // the image and is attached once.
  b->Changed();
  EXPECT_EQ(changes, after + 1) << "the handler is still the bitmap's";

  ResampleBitmapInPlace(b.get(), rfHermite, 31, 6, nullptr, TBLProgressEvent());
  EXPECT_EQ(changes, after + 1) << "same size: nothing happens";
  TBLBitmap empty;
  ResampleBitmapInPlace(&empty, rfLanczos3, 10, 10, nullptr, TBLProgressEvent());
  EXPECT_TRUE(empty.IsEmpty());
}

TEST_F(ResampleTest, ComponentResamplesWithUndoAndNotifications) {
  auto b = RandomBitmap(40, 20, bl24RGB, 90);
  const Plane source = ReadPlane(*b);
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(b.get());
  proc.SetAutoUndo(true);
  int updates = 0, finished = 0;
  std::vector<int32_t> progress;
  proc.SetOnUpdate([&](vcl::TObject* s) {
    // The sender has to be the component, not the bitmap it works on.
    EXPECT_EQ(s, &proc);
    ++updates;
  });
  proc.SetOnFinishWork([&](vcl::TObject*) { ++finished; });
  proc.SetOnProgress([&](vcl::TObject* s, int32_t p) {
    EXPECT_EQ(s, &proc);
    progress.push_back(p);
  });

  proc.Resample(-1, 10, rfLanczos3, false);  // width follows: 20 x 10
  ASSERT_EQ(b->Width(), 20);
  ASSERT_EQ(b->Height(), 10);
  EXPECT_EQ(MaxDiff(ReadPlane(*b), RefKernelResample(source, 20, 10, rfLanczos3, 255)), 0);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(proc.UndoCount(), 1);
  EXPECT_FALSE(progress.empty());

  // The bitmap is already 20 x 10 after the first call. An extra undo step here would make the
  // following Undo restore the shrunken image.
  proc.Resample(20, 10, rfLanczos3, false);
  EXPECT_EQ(proc.UndoCount(), 1) << "unchanged size: no step";
  ASSERT_TRUE(proc.Undo());
  EXPECT_EQ(MaxDiff(ReadPlane(*b), source), 0);

  // Scale form: Round(0.5 * 5) = 2 and Round(0.5 * 3) = 2, halves to even.
  auto small = RandomBitmap(5, 3, bl8g, 1);
  proc.SetAttachedBitmap(small.get());
  proc.Resample(0.5, rfTriangle);
  EXPECT_EQ(small->Width(), 2);
  EXPECT_EQ(small->Height(), 2);
  // A scale of 0 leaves the bitmap at 2 x 2 and is not taken as a size of 0.
  proc.Resample(0.0, rfTriangle);
  EXPECT_EQ(small->Width(), 2);

  // ResampleTo leaves the attached bitmap as it is.
  proc.SetAttachedBitmap(b.get());
  TBLBitmap target;
  // Earlier calls may have raised the counter, so the check below looks at the increase.
  const int before = finished;
  // Fitting 40 x 20 into 100 x 100 takes the scale 2.5, hence 100 x 50.
  proc.ResampleTo(&target, 100, 100, rfMitchell, true);
  EXPECT_EQ(target.Width(), 100);
  EXPECT_EQ(target.Height(), 50);
  EXPECT_EQ(finished, before + 1);
  EXPECT_EQ(MaxDiff(ReadPlane(*b), source), 0);

  // Both sides negative name no size; an empty bitmap does nothing.
  proc.ResampleTo(&target, -5, -1, rfMitchell, false);
  EXPECT_EQ(target.Width(), 100);
  TBLBitmap empty;
  proc.SetAttachedBitmap(&empty);
  // By the size rules an empty source with -1 x 100 would still give 1 x 100, so the component has
  // to stop on the emptiness itself.
  proc.Resample(-1, 100, rfLanczos3, false);
  EXPECT_TRUE(empty.IsEmpty());
}

// ---- The platform scaler through the bridge

TEST_F(ResampleTest, PlatformScalerFormats) {
  // bl8p: nearest keeps indices and palette; linear gives colours.
  TBLBitmap p(4, 4, bl8p, 3, 255);
  p.SetPalette(3, TRGB{10, 20, 30});
  TBLBitmap nearest(9, 2, bl8p, 0, 255);
  ResampleToBitmap(&p, &nearest, rfWICNearestNeighbor, nullptr, TBLProgressEvent());
  ASSERT_EQ(nearest.PixelFormat(), bl8p);
  for (int64_t v : ReadPlane(nearest).v) EXPECT_EQ(v, 3);
  EXPECT_EQ(nearest.GetPalette(3), (TRGB{10, 20, 30}));
  TBLBitmap linear(9, 2, bl8p, 0, 255);
  ResampleToBitmap(&p, &linear, rfWICLinear, nullptr, TBLProgressEvent());
  ASSERT_EQ(linear.PixelFormat(), bl24RGB);
  // Each pixel has index 3, so interpolation cannot change the colour. 27 is 9 pixels of 3 bytes,
  // and offset 2 is the sample that holds 30.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(RowBytes(linear, y, 27)[static_cast<size_t>(x) * 3 + 2], 30);

  // Lab: a and b are signed and interpolate as numbers.
  TBLBitmap lab(3, 3, blCIELab, 0, 255);
  Plane l(3, 3, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      l.at(x, y, 0) = 60;
      // As signed bytes 0xF6 is 246 - 256 = -10 and 0xF0 is 240 - 256 = -16. The plane holds them
      // unsigned, which is why the result is cast to int8_t before the bounds are checked.
      l.at(x, y, 1) = x == 0 ? 0xF6 : 0xF0;  // -10 and -16
      l.at(x, y, 2) = 20;
    }
  WritePlane(lab, l);
  TBLBitmap labOut(6, 6, blCIELab, 0, 255);
  ResampleToBitmap(&lab, &labOut, rfWICLinear, nullptr, TBLProgressEvent());
  ASSERT_EQ(labOut.PixelFormat(), blCIELab);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const auto a = static_cast<int8_t>(ReadPlane(labOut).at(x, y, 1));
      EXPECT_GE(a, -16);
      EXPECT_LE(a, -10);
    }

  // bl1g: gray 24-bit; Fant halving gives block means.
  TBLBitmap bits(4, 2, bl1g, 0, 255);
  Plane b(4, 2, 1);
  // Three of the four pixels in the left 2 x 2 block are white and none in the right block, giving
  // means of 191.25 and 0.
  b.at(0, 0) = b.at(1, 0) = b.at(0, 1) = 1;
  WritePlane(bits, b);
  TBLBitmap fant(2, 1, bl1g, 0, 255);
  ResampleToBitmap(&bits, &fant, rfWICFant, nullptr, TBLProgressEvent());
  ASSERT_EQ(fant.PixelFormat(), bl24RGB);
  const Plane f = ReadPlane(fant);
  EXPECT_EQ(f.at(0, 0), 191);  // 3 / 4 of 255, rounded
  EXPECT_EQ(f.at(1, 0), 0);

  // bl32f stays float.
  TBLBitmap flt(3, 3, bl32f, 0.5, 255);
  TBLBitmap fltOut(7, 5, bl32f, 0, 255);
  ResampleToBitmap(&flt, &fltOut, rfWICCubicHQ, nullptr, TBLProgressEvent());
  ASSERT_EQ(fltOut.PixelFormat(), bl32f);
  // A constant image stays constant under weights that sum to 1, so one column of each row is
  // enough to show that the values were not squeezed into bytes.
  for (int y = 0; y < 5; ++y) EXPECT_FLOAT_EQ(static_cast<const float*>(fltOut.GetScanline(y))[3], 0.5f);
}

TEST_F(ResampleTest, PlatformScalerWeighsColoursByOpacity) {
  // Opaque red beside transparent green: the colour between them stays red.
  TBLBitmap src(2, 1, bl24RGB, 0, 255);
  Plane p(2, 1, 3);
  // Sample 2 of a 24-bit pixel is red and sample 1 is green.
  p.at(0, 0, 2) = 255;
  p.at(1, 0, 1) = 255;
  WritePlane(src, p);
  Plane a(2, 1, 1);
  a.at(0, 0) = 255;
  WritePlane(*src.AlphaChannel(), a);
  TBLBitmap dst(6, 1, bl24RGB, 0, 255);
  ResampleToBitmap(&src, &dst, rfWICLinear, nullptr, TBLProgressEvent());
  const Plane got = ReadPlane(dst);
  const Plane alpha = ReadPlane(*dst.AlphaChannelOpt());
  // Pixel x is sampled at (x + 0.5) / 3 - 0.5 in the source, held within 0 and 1. x = 2 falls at
  // 1/3 and gives 170, x = 3 at 2/3 and gives 85.
  EXPECT_EQ(alpha.v, (std::vector<int64_t>{255, 255, 170, 85, 0, 0}));
  // The last two pixels are fully transparent, so their colour is not checked. Without the
  // weighting, x = 2 would already contain a third of the green.
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(got.at(x, 0, 2), 255) << x;
    EXPECT_EQ(got.at(x, 0, 1), 0) << x;
  }

  // With a destination alpha the bridge scales the plane too.
  TBLBitmap out(4, 1, bl24RGB, 0, 255);
  // It starts as 1 x 1, so the bridge has to give it the size of the result.
  TBLBitmap outAlpha(1, 1, bl8g, 0, 255);
  TBLWICBitmapScaler scaler;
  ASSERT_TRUE(scaler.Resample(&src, src.AlphaChannelOpt(), &out, &outAlpha, 4, 1, 3, TBLProgressEvent(), nullptr));
  ASSERT_EQ(outAlpha.Width(), 4);
  // Each source pixel covers exactly two result pixels, and this mode gives no blend between them.
  EXPECT_EQ(ReadPlane(outAlpha).v, (std::vector<int64_t>{255, 255, 0, 0}));
  // The bridge reports a mode it does not accept, here 5, or a side of 0 by returning false.
  EXPECT_FALSE(scaler.Resample(&src, nullptr, &out, nullptr, 4, 1, 5, TBLProgressEvent(), nullptr));
  EXPECT_FALSE(scaler.Resample(&src, nullptr, &out, nullptr, 0, 1, 1, TBLProgressEvent(), nullptr));
}

}  // namespace
