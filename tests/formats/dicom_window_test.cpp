// Windowing and range adjustment of decoded DICOM frames, on small bitmaps
// through a read context filled by hand: windows from the file, from the
// smallest/largest pixel values, from BitsStored and from the samples (all
// in rescaled units), the remap onto the pixel format's range, the black and
// white values mode, inversions, float normalisation, the JPEG 2000 rescale,
// the signed shift and the row flip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "formats/raster/dicom_internal.h"
#include "platform/rtl/streams.h"
#include "tests/formats/codec_fixture.h"

namespace {

using namespace bl;

// Each test sets up a bitmap and a read context, calls one adjustment routine directly and
// compares the samples left in the bitmap, so no DICOM stream is parsed. Input and result share
// the same bitmap, and the window goes in and comes out through the same context fields. Because a
// call can overwrite samples, window and the adjusted flag, loops set them again before the next
// case. The windowing strategy lives in the global settings, while the range mode and adjusted
// flag live in the IO parameters. kUnset stands for a window the file did not give.
constexpr double kUnset = kDicomUnsetWindow;

// The context only points at params and bitmap, so a test can change either after SetUp and the
// next call sees it. The defaults make rescaling the identity (slope 1, intercept 0) with 16
// unsigned-looking stored bits and no inversion, so a test states just what differs.
class DicomWindow : public codectest::TCodecTest {
protected:
  void SetUp() override {
    codectest::TCodecTest::SetUp();
    context = std::make_unique<TDicomReadContext>(empty, Progress());
    context->IOParams = params.get();
    context->Bitmap = &bitmap;
    context->RescaleSlope = 1;
    context->RescaleIntercept = 0;
    context->BitsStored = 16;
    context->PhotometricInterpretation = "MONOCHROME2";
  }
  void TearDown() override {
    // The context holds raw pointers to params and bitmap, so it is dropped before the base
    // fixture tears its own state down.
    context.reset();
    codectest::TCodecTest::TearDown();
  }

  // One row of 16-bit samples.
  void Fill16(const std::vector<uint16_t>& Samples, int32_t Rows = 1) {
    // The sample count has to be a multiple of Rows, since the integer division drops a remainder:
    // 5 samples in 2 rows would give width 2 and lose the last one.
    const int32_t width = int32_t(Samples.size()) / Rows;
    bitmap.Allocate(width, Rows, bl16g, 0, 255);
    // Rows are copied one by one through GetScanline, so nothing here depends on how the bitmap
    // lays them out in memory.
    for (int32_t y = 0; y < Rows; ++y)
      std::memcpy(bitmap.GetScanline(y), Samples.data() + size_t(y) * width, size_t(width) * 2);
  }
  // Collects the rows in scanline order without any padding, so the result compares directly with
  // the vector given to Fill16.
  std::vector<uint16_t> Samples16() {
    std::vector<uint16_t> out;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
      const auto* row = static_cast<const uint16_t*>(bitmap.GetScanline(y));
      out.insert(out.end(), row, row + bitmap.Width());
    }
    return out;
  }
  void Fill8(const std::vector<uint8_t>& Samples) {
    bitmap.Allocate(int32_t(Samples.size()), 1, bl8g, 0, 255);
    std::memcpy(bitmap.GetScanline(0), Samples.data(), Samples.size());
  }
  // Reads row 0 alone, which is enough for the single-row bitmaps Fill8 makes.
  std::vector<uint8_t> Samples8() {
    const auto* row = static_cast<const uint8_t*>(bitmap.GetScanline(0));
    return std::vector<uint8_t>(row, row + bitmap.Width());
  }
  void FillFloat(const std::vector<float>& Samples) {
    bitmap.Allocate(int32_t(Samples.size()), 1, bl32f, 0, 255);
    std::memcpy(bitmap.GetScanline(0), Samples.data(), Samples.size() * 4);
  }
  std::vector<float> SamplesFloat() {
    const auto* row = static_cast<const float*>(bitmap.GetScanline(0));
    return std::vector<float>(row, row + bitmap.Width());
  }
  // The adjustment writes the window it settled on back into these two fields, so a test that
  // calls it twice must set the window again, or the second call takes the first one's result for
  // the file's window.
  void Window(double Center, double Width) {
    context->WindowCenter = Center;
    context->WindowWidth = Width;
  }
  // Stored 12-bit samples of rescaled values with intercept -1024.
  static std::vector<uint16_t> CtStored(const std::vector<int>& Values) {
    std::vector<uint16_t> out;
    // Undoes the intercept: -1024 is stored as 0 and 3071 as 4095, the two ends of 12 unsigned
    // bits. Values outside that span would not fit the 12 bits the test declares.
    for (int v : Values) out.push_back(uint16_t(v + 1024));
    return out;
  }

  // Exists because the context's constructor takes a stream. It is declared before the context, so
  // it also outlives it when the members are destroyed.
  vcl::TMemoryStream empty;
  TBLBitmap bitmap;
  std::unique_ptr<TDicomReadContext> context;
};

// The CT example: centre 40, width 400, intercept -1024 gives lo -160 and
// hi 239; at or below lo is black, at or above hi white.
TEST_F(DicomWindow, CtWindowMapsOntoTheFullSixteenBitRange) {
  // The values straddle both bounds. With hi - lo = 399, -159 gives 1 / 399 * 65535 = 164.2, cut
  // to 164, and 40 gives 200 / 399 * 65535 = 32849.6, cut to 32849.
  const std::vector<int> values = {-1024, -161, -160, -159, 0, 40, 238, 239, 240, 3071};
  const std::vector<uint16_t> expected = {0, 0, 0, 164, 26279, 32849, 65370, 65535, 65535, 65535};
  for (const char* photometric : {"MONOCHROME2", "MONOCHROME1"}) {
    SCOPED_TRACE(photometric);
    // Cleared on each pass, otherwise the flag set for MONOCHROME2 would satisfy the check for
    // MONOCHROME1.
    params->SetDICOM_RangeAdjusted(false);
    context->PhotometricInterpretation = photometric;
    context->BitsStored = 12;
    context->RescaleIntercept = -1024;
    Window(40, 400);
    Fill16(CtStored(values));
    AdjustRange16(*context);
    std::vector<uint16_t> want = expected;
    // MONOCHROME1 ends inverted against the full range.
    if (std::string(photometric) == "MONOCHROME1")
      for (uint16_t& v : want) v = uint16_t(65535 - v);
    EXPECT_EQ(Samples16(), want);
    EXPECT_TRUE(params->DICOM_RangeAdjusted());
    // The remap leaves the window in rescaled units, so the file's own numbers must still be there
    // afterwards.
    EXPECT_EQ(context->WindowCenter, 40);
    EXPECT_EQ(context->WindowWidth, 400);
  }
}

// lo and hi come from Trunc; a window of width 1 has lo = hi and divides by
// 2 instead of 0.
TEST_F(DicomWindow, NarrowWindowsTruncateTheirBoundsAndNeverDivideByZero) {
  // The bounds are Trunc(center - 0.5 -/+ (width - 1) / 2). For 100/1 both are 99, every sample
  // clamps to 99 and (99 - 99) / 2 is 0, even for 65535. For 100/3 they are 98.5 and 100.5, cut to
  // 98 and 100, so 99 lands at 1 / 2 * 65535 = 32767.
  struct TCase {
    double center, width;
    std::vector<uint16_t> samples, expected;
  } cases[] = {
      {100, 1, {0, 98, 99, 100, 101, 65535}, {0, 0, 0, 0, 0, 0}},
      {100, 2, {98, 99, 100, 101}, {0, 0, 65535, 65535}},
      {100.5, 1, {99, 100, 101}, {0, 0, 0}},
      {100, 3, {98, 99, 100, 101}, {0, 32767, 65535, 65535}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.center << "/" << c.width);
    Window(c.center, c.width);
    Fill16(c.samples);
    AdjustRange16(*context);
    EXPECT_EQ(Samples16(), c.expected);
  }
}

// Without a file window the strategy decides; every derived window is in
// rescaled units, and an all-negative image keeps its negative maximum.
TEST_F(DicomWindow, DerivedWindowsAreInRescaledUnits) {
  // A range min..max becomes centre (min + max) / 2 + 0.5 and width max - min + 1, which the lo/hi
  // rule turns back into min and max. Pixel range 100..1100 with slope 2 and intercept -1024
  // rescales to -824..1176, hence 176.5 and 2001. With slope -1 the samples 0 and 10 become 0 and
  // -10, so the ends have to be reordered before the width is taken: -4.5 and 11.
  struct TCase {
    const char* name;
    TBLDICOMWindowingStrategy strategy;
    int32_t bitsStored, representation;
    double slope, intercept;
    int32_t smallest, largest;
    std::vector<uint16_t> samples;
    double center, width;
  } cases[] = {
      {"bits stored", blwsCalculateFromBitsStored, 12, 0, 1, 0, 2147483647, 2147483647, {5}, 2048, 4096},
      {"bits stored, rescaled", blwsCalculateFromBitsStored, 12, 0, 1, -1024, 2147483647, 2147483647, {5}, 1024,
       4096},
      {"bits stored, signed", blwsCalculateFromBitsStored, 12, 1, 1, 0, 2147483647, 2147483647, {5}, 0, 4096},
      {"pixel range", blwsUseProvidedPixelRanges, 12, 0, 1, 0, 100, 1100, {5}, 600.5, 1001},
      {"pixel range, rescaled", blwsUseProvidedPixelRanges, 12, 0, 2, -1024, 100, 1100, {5}, 176.5, 2001},
      {"pixel range absent", blwsUseProvidedPixelRanges, 12, 0, 1, 0, 100, 2147483647, {10, 30}, 20.5, 21},
      {"samples", blwsCalculateFromActualPixels, 12, 0, 1, -1024, 2147483647, 2147483647, {100, 300}, -823.5, 201},
      {"samples all negative", blwsCalculateFromActualPixels, 16, 1, 1, 0, 2147483647, 2147483647,
       {uint16_t(-500), uint16_t(-100)}, -299.5, 401},
      {"samples, negative slope", blwsCalculateFromActualPixels, 16, 0, -1, 0, 2147483647, 2147483647, {0, 10},
       -4.5, 11},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field that a case varies is assigned on every pass, so no case inherits a value from
    // the one before.
    BLGlobalSettings()->SetDICOMWindowingStrategy(c.strategy);
    context->BitsStored = c.bitsStored;
    context->PixelRepresentation = c.representation;
    context->RescaleSlope = c.slope;
    context->RescaleIntercept = c.intercept;
    context->SmallestImagePixelValue = c.smallest;
    context->LargestImagePixelValue = c.largest;
    // The previous pass left its derived window in the context; without this reset it would count
    // as a file window and be kept.
    Window(kUnset, kUnset);
    Fill16(c.samples);
    AdjustRange16(*context);
    EXPECT_DOUBLE_EQ(context->WindowCenter, c.center);
    EXPECT_DOUBLE_EQ(context->WindowWidth, c.width);
  }
}

// A window the file gives is kept for 16-bit data under every strategy; a
// width of 0 (or any unusable window) is replaced by the samples' range.
TEST_F(DicomWindow, SixteenBitDataKeepsTheFileWindow) {
  for (auto strategy : {blwsUseProvidedPixelRanges, blwsCalculateFromBitsStored, blwsCalculateFromActualPixels}) {
    SCOPED_TRACE(int(strategy));
    BLGlobalSettings()->SetDICOMWindowingStrategy(strategy);
    // A decoy: if the provided range replaced the file window, the result would be 5.5/11 instead
    // of 40/400.
    context->SmallestImagePixelValue = 0;
    context->LargestImagePixelValue = 10;
    Window(40, 400);
    Fill16({1, 2, 3});
    AdjustRange16(*context);
    EXPECT_EQ(context->WindowCenter, 40);
    EXPECT_EQ(context->WindowWidth, 400);
  }
  BLGlobalSettings()->SetDICOMWindowingStrategy(blwsCalculateFromActualPixels);
  // An unusable width discards the centre as well, so 40 gives way to the 20.5 derived from
  // samples 10 and 30. The provided range 0..10 set above is still in the context and must not be
  // used under this strategy.
  for (double width : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(width);
    Window(40, width);
    Fill16({10, 30});
    AdjustRange16(*context);
    EXPECT_EQ(context->WindowCenter, 20.5);
    EXPECT_EQ(context->WindowWidth, 21);
    EXPECT_EQ(Samples16(), (std::vector<uint16_t>{0, 65535}));
  }
}

// 8-bit data shows its own range by default, even with a file window; the
// other strategies keep the file's.
TEST_F(DicomWindow, EightBitDataIsWindowedFromItsPixelsByDefault) {
  context->BitsStored = 8;
  // The file window 100/50 would turn all three samples black, so the spread 0, 127, 255 shows
  // that the range 10..30 was used. The middle sample is 10 / 20 * 255 = 127.5, cut to 127.
  Window(100, 50);
  Fill8({10, 20, 30});
  AdjustRange8(*context);
  EXPECT_EQ(context->WindowCenter, 20.5);
  EXPECT_EQ(context->WindowWidth, 21);
  EXPECT_EQ(Samples8(), (std::vector<uint8_t>{0, 127, 255}));
  EXPECT_TRUE(params->DICOM_RangeAdjusted());

  BLGlobalSettings()->SetDICOMWindowingStrategy(blwsCalculateFromBitsStored);
  // Set again because the first call replaced it with 20.5/21.
  Window(100, 50);
  Fill8({10, 75, 100, 124, 200});
  AdjustRange8(*context);
  EXPECT_EQ(context->WindowCenter, 100);
  EXPECT_EQ(context->WindowWidth, 50);
  // lo 75, hi 124.
  EXPECT_EQ(Samples8(), (std::vector<uint8_t>{0, 0, 130, 255, 255}));
}

// Three samples per pixel make the row six bytes for a width of two, so a loop that counted pixels
// would leave the last four untouched. With lo -128 and hi 127 the remap amounts to adding 128: -1
// gives 127 and 64 gives 192.
TEST_F(DicomWindow, EightBitSignedRgbSamplesAreAllWindowed) {
  context->BitsStored = 8;
  context->PixelRepresentation = 1;
  context->SamplesPerPixel = 3;
  bitmap.Allocate(2, 1, bl24RGB, 0, 255);
  const uint8_t samples[6] = {0x80, 0xFF, 0x00, 0x01, 0x7F, 0x40};  // -128 -1 0 1 127 64
  std::memcpy(bitmap.GetScanline(0), samples, 6);
  AdjustRange8(*context);
  const auto* row = static_cast<const uint8_t*>(bitmap.GetScanline(0));
  // Window from the samples: lo -128, hi 127.
  EXPECT_EQ(std::vector<uint8_t>(row, row + 6), (std::vector<uint8_t>{0, 127, 128, 129, 255, 192}));
}

// Black/white mode keeps the values (shifted when signed, scaled by the
// slope) and hands the window, moved into sample units, to the bitmap.
TEST_F(DicomWindow, BlackWhiteModeSetsTheBitmapsWindow) {
  // The offset is the sign shift times the slope, minus the intercept: signed 12-bit data with
  // slope 2 gives 2048 * 2 - 0 = 4096, and its sample -5 becomes (-5 + 2048) * 2 = 4086.
  // MONOCHROME1 is inverted against the 12-bit maximum 4095 here, not against 65535 as in the
  // remap. The first case changes no sample, so its flag has to stay false.
  struct TCase {
    const char* name;
    int32_t bitsStored, representation;
    double slope, intercept;
    const char* photometric;
    std::vector<uint16_t> samples, expected;
    bool rewritten;
    double offset;
  } cases[] = {
      {"unsigned slope 1", 12, 0, 1, -1024, "MONOCHROME2", {0, 864, 4095}, {0, 864, 4095}, false, 1024},
      {"unsigned slope 2", 12, 0, 2, -1024, "MONOCHROME2", {0, 864, 4095}, {0, 1728, 8190}, true, 1024},
      // -5 stored with and without the sign extended above bit 11.
      {"signed", 12, 1, 1, 0, "MONOCHROME2", {0xFFB, 0xFFFB, 5, 0x800}, {2043, 2043, 2053, 0}, true, 2048},
      {"signed slope 2", 12, 1, 2, 0, "MONOCHROME2", {0xFFB, 5}, {4086, 4106}, true, 4096},
      {"monochrome1", 12, 0, 1, 0, "MONOCHROME1", {0, 95, 4095}, {4095, 4000, 0}, true, 0},
  };
  params->SetDICOM_Range(bldrSetBlackWhite);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the flag checked below comes from this case's call.
    params->SetDICOM_RangeAdjusted(false);
    context->BitsStored = c.bitsStored;
    context->PixelRepresentation = c.representation;
    context->RescaleSlope = c.slope;
    context->RescaleIntercept = c.intercept;
    context->PhotometricInterpretation = c.photometric;
    Window(40, 400);
    Fill16(c.samples);
    AdjustRange16(*context);
    EXPECT_EQ(Samples16(), c.expected);
    EXPECT_EQ(params->DICOM_RangeAdjusted(), c.rewritten);
    EXPECT_EQ(params->DICOM_WindowCenterOffset(), c.offset);
    // Unlike the remap, this mode moves the context's centre along with the samples. In the first
    // case it becomes 1064, so black is 864, the stored form of -160.
    EXPECT_EQ(context->WindowCenter, 40 + c.offset);
    EXPECT_EQ(bitmap.BlackValue(), 40 + c.offset - 200);
    // White is inclusive, hence the 1 taken off: a width of 400 covers 864 to 1263 in the first
    // case.
    EXPECT_EQ(bitmap.WhiteValue(), 40 + c.offset + 200 - 1);
  }
}

// Adding 128 moves the signed bytes onto 0..255 in order: -128 becomes 0, -1 becomes 127 and 0
// becomes 128. The window derived from eight signed bits, 0/256, moves by the same 128 and so
// spans black 0 to white 255.
TEST_F(DicomWindow, BlackWhiteModeRewritesEightBitSamples) {
  params->SetDICOM_Range(bldrSetBlackWhite);
  BLGlobalSettings()->SetDICOMWindowingStrategy(blwsCalculateFromBitsStored);
  context->BitsStored = 8;
  context->PixelRepresentation = 1;
  Fill8({0xFF, 0x00, 0x7F, 0x80});
  AdjustRange8(*context);
  EXPECT_EQ(Samples8(), (std::vector<uint8_t>{127, 128, 255, 0}));
  EXPECT_EQ(params->DICOM_WindowCenterOffset(), 128);
  // Signed 8-bit window from BitsStored: centre 0 in rescaled units.
  EXPECT_EQ(context->WindowCenter, 128);
  EXPECT_EQ(bitmap.BlackValue(), 0);
  EXPECT_EQ(bitmap.WhiteValue(), 255);
  EXPECT_TRUE(params->DICOM_RangeAdjusted());
}

// Inversion is 255 - v, so 10 becomes 245. The flag must follow the change of samples, which is
// why it is cleared on each pass and expected to stay false for MONOCHROME2.
TEST_F(DicomWindow, EightBitInversionOnlyForMonochrome1) {
  for (const char* photometric : {"MONOCHROME1", "MONOCHROME2"}) {
    SCOPED_TRACE(photometric);
    params->SetDICOM_RangeAdjusted(false);
    context->PhotometricInterpretation = photometric;
    Fill8({0, 10, 255});
    InvertMonochrome1_8(*context);
    const bool inverted = std::string(photometric) == "MONOCHROME1";
    const std::vector<uint8_t> want = inverted ? std::vector<uint8_t>{255, 245, 0} : std::vector<uint8_t>{0, 10, 255};
    EXPECT_EQ(Samples8(), want);
    EXPECT_EQ(params->DICOM_RangeAdjusted(), inverted);
  }
}

// Bits above BitsStored are masked off before the sign is taken from the highest stored bit: with
// 12 bits 0xF800 is reduced to 0x800 and reads as -2048, while unsigned 0xF123 reads as 0x123.
// BitsStored of 0 or 20 does not fit a 16-bit sample and is treated as 16. With a single signed
// bit, 1 is the sign itself and means -1.
TEST_F(DicomWindow, SignedSamplesHonourBitsStored) {
  struct TCase {
    int32_t bitsStored, representation;
    uint16_t sample;
    int32_t value;
  } cases[] = {
      {12, 1, 0x800, -2048}, {12, 1, 0x7FF, 2047},  {12, 1, 0xF800, -2048}, {12, 0, 0xF123, 0x123},
      {16, 1, 0x8000, -32768}, {16, 0, 0x8000, 32768}, {0, 0, 0xFFFF, 65535}, {20, 1, 0xFFFF, -1},
      {1, 1, 1, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bitsStored << " " << c.representation << " " << c.sample);
    context->BitsStored = c.bitsStored;
    context->PixelRepresentation = c.representation;
    EXPECT_EQ(SignedSample16(*context, c.sample), c.value);
  }
  context->BitsStored = 8;
  context->PixelRepresentation = 1;
  EXPECT_EQ(SignedSample8(*context, 0x80), -128);
  EXPECT_EQ(SignedSample8(*context, 0x7F), 127);
  // With four bits just the low nibble 8 of 0xF8 counts: -8 when signed, 8 when unsigned.
  context->BitsStored = 4;
  EXPECT_EQ(SignedSample8(*context, 0xF8), -8);
  context->PixelRepresentation = 0;
  EXPECT_EQ(SignedSample8(*context, 0xF8), 8);
}

// Every 16-bit value, overlay bits above BitsStored included, ends where
// the per-sample rule puts it: the window's remap and the black and white
// mode's rewrite, for signed and unsigned stored bits, slopes and
// intercepts, a given window and one taken from the samples.
TEST_F(DicomWindow, EverySixteenBitValueFollowsThePerSampleRule) {
  // The cases combine stored widths from 9 to 16 bits with negative, fractional and large slopes,
  // since each changes where truncation and clamping take hold.
  struct TCase {
    int32_t bitsStored, representation;
    double slope, intercept, center, width;
  } cases[] = {
      {12, 0, 1, -1024, 40, 400},    {12, 1, 1, 0, 0, 1000},         {16, 1, 2.5, -7, 100.5, 3},
      {16, 0, 1, 0, kUnset, kUnset}, {10, 1, -1, 3, kUnset, kUnset}, {9, 0, 0.25, 100, 130, 64},
  };
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i);
  for (const TCase& c : cases) {
    for (TBLDicomRange range : {bldrAdjust, bldrSetBlackWhite}) {
      SCOPED_TRACE(testing::Message() << c.bitsStored << " " << c.representation << " " << c.slope << " " << c.intercept
                                      << " " << c.center << "/" << c.width << " range " << range);
      params->SetDICOM_Range(range);
      context->BitsStored = c.bitsStored;
      context->PixelRepresentation = c.representation;
      context->RescaleSlope = c.slope;
      context->RescaleIntercept = c.intercept;
      Window(c.center, c.width);
      // 65536 samples over 256 rows give a 256 by 256 bitmap, so the result index equals the
      // sample value.
      Fill16(all, 256);
      AdjustRange16(*context);
      const std::vector<uint16_t> got = Samples16();
      // The window AdjustRange16 settled on (the remap leaves it in
      // rescaled units).
      const double center = context->WindowCenter;
      const double width = context->WindowWidth;
      // Repeats the lo/hi rule independently of the tested routine, from the window it reported.
      // The bounds are used for bldrAdjust only; in the black and white mode the centre has
      // already been moved into sample units.
      const double lo = std::trunc((center - 0.5) - (width - 1) / 2), hi = std::trunc((width - 1) / 2 + (center - 0.5));
      const double divisor = hi - lo == 0 ? 2 : hi - lo;
      const double half = std::ldexp(1.0, c.bitsStored - 1);
      // In the black and white mode, unsigned samples with slope 1 are not rewritten at all, so
      // even bits above BitsStored must survive: with 12 bits 0xF123 stays 0xF123.
      const bool rewrites = range == bldrAdjust || c.representation == 1 || c.slope != 1;
      int wrong = 0;
      // Stops after five mismatches, so a broken rule does not report tens of thousands of
      // failures per case.
      for (size_t i = 0; i < all.size() && wrong < 5; ++i) {
        // Relies on SignedSample16, whose own results are pinned in SignedSamplesHonourBitsStored;
        // an error there would shift the expectation too.
        const int32_t stored = SignedSample16(*context, all[i]);
        double want = all[i];
        if (range == bldrAdjust) {
          const double v = std::clamp(c.slope * stored + c.intercept, lo, hi);
          want = std::clamp(std::trunc((v - lo) / divisor * 65535), 0.0, 65535.0);
        } else if (rewrites) {
          double s = stored;
          // Moves the lowest signed value to 0: for 12 bits -2048 becomes 0 and 2047 becomes 4095.
          if (c.representation == 1) s = s < half ? half + s : s - half;
          // The slope is applied after the shift, and the result saturates instead of wrapping:
          // 32767 with 16 signed bits and slope 2.5 would be 163837 and ends at 65535. A slope of
          // -1 leaves nothing above 0.
          want = std::clamp(std::trunc(s * c.slope), 0.0, 65535.0);
        }
        if (got[i] != uint16_t(want)) {
          ++wrong;
          ADD_FAILURE() << "sample " << i << " gave " << got[i] << ", the rule " << want;
        }
      }
    }
  }
}

// Floats go onto 0..1 between the smallest and largest rescaled value, also
// when every value is negative.
TEST_F(DicomWindow, FloatSamplesNormaliseOverTheirRescaledRange) {
  // The result is (v - min) / (max - min): 0 in -2..6 gives 2 / 8 = 0.25. The all-negative case
  // fails if the maximum starts from 0. Equal samples have no span and give 0 instead of a
  // division by zero. NaN and infinity stay out of the range, which is 1..3 in the last case; NaN
  // then becomes 0 and infinity 1.
  struct TCase {
    double slope, intercept;
    std::vector<float> samples, expected;
  } cases[] = {
      {1, 0, {-2, 0, 6}, {0, 0.25f, 1}},
      {1, 0, {-4, -2, -3}, {0, 1, 0.5f}},
      {2, 1, {-4, -2}, {0, 1}},
      {1, 0, {5, 5}, {0, 0}},
      {1, 0, {std::numeric_limits<float>::quiet_NaN(), 1, 3, std::numeric_limits<float>::infinity()}, {0, 0, 1, 1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slope << " " << c.intercept << " " << c.samples[0]);
    context->RescaleSlope = c.slope;
    context->RescaleIntercept = c.intercept;
    FillFloat(c.samples);
    NormalizeFloat32(*context);
    EXPECT_EQ(SamplesFloat(), c.expected);
  }
  EXPECT_TRUE(params->DICOM_RangeAdjusted());
}

TEST_F(DicomWindow, JpegTwoThousandSamplesScaleToBitsStored) {
  context->BitsStored = 12;
  Fill16({0, 32768, 65535});
  ScaleToBitsStored16(*context);
  // The scale is 4095 / 65535 with the fraction cut, so 32768 gives 2047; a plain shift by four
  // bits would give 2048.
  EXPECT_EQ(Samples16(), (std::vector<uint16_t>{0, 2047, 4095}));
  context->PixelRepresentation = 1;
  // Signed samples come out at just under a quarter of their size, 4000 as 999, so -16383 would
  // land near -4095 and stops at -2048, the lowest 12-bit value.
  Fill16({uint16_t(4000), uint16_t(-4000), uint16_t(-16383)});
  ScaleToBitsStored16(*context);
  // Results beyond what 12 signed bits hold saturate.
  EXPECT_EQ(Samples16(), (std::vector<uint16_t>{999, uint16_t(-999), uint16_t(-2048)}));
}

// All four samples move up by 32768, the size of the lowest one, so their order is kept when they
// are read as unsigned: -3 becomes 32765 and -32768 becomes 0.
TEST_F(DicomWindow, SignedShiftMovesANegativeMinimumToZero) {
  Fill16({uint16_t(-3), 0, 5, uint16_t(-32768)}, 2);
  ShiftSignedToZero16(*context);
  EXPECT_EQ(Samples16(), (std::vector<uint16_t>{32765, 32768, 32773, 0}));
  EXPECT_TRUE(params->DICOM_RangeAdjusted());
  // Cleared to show that a bitmap without negative samples leaves both the values and the flag
  // alone.
  params->SetDICOM_RangeAdjusted(false);
  Fill16({1, 2});
  ShiftSignedToZero16(*context);
  EXPECT_EQ(Samples16(), (std::vector<uint16_t>{1, 2}));
  EXPECT_FALSE(params->DICOM_RangeAdjusted());
}

TEST_F(DicomWindow, FlipExchangesRows) {
  // One row must stay as it is, and with three the middle row keeps its place: 0 1 2 3 4 5 becomes
  // 4 5 2 3 0 1.
  for (int rows : {1, 2, 3, 4}) {
    std::vector<uint16_t> samples;
    for (int i = 0; i < rows * 2; ++i) samples.push_back(uint16_t(i));
    Fill16(samples, rows);
    FlipVertical(bitmap);
    std::vector<uint16_t> want;
    for (int y = rows - 1; y >= 0; --y) want.insert(want.end(), {uint16_t(2 * y), uint16_t(2 * y + 1)});
    EXPECT_EQ(Samples16(), want) << rows;
  }
}

// Values no sensible file holds still give samples in range: no overflow,
// no division by zero, nothing touched outside the bitmap's layout.
TEST_F(DicomWindow, ExtremeValuesStayDefined) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // There are no expectations on the samples: a case passes when the calls return without
  // crashing. A width of 1e-300 puts lo at 40 and hi at 39 by the lo/hi rule, and a slope of 0
  // gives every sample the same rescaled value.
  struct TCase {
    double center, width, slope, intercept;
  } cases[] = {
      {1e300, 1e300, 1, 0}, {-1e300, 1e300, 1, 0}, {40, 1e-300, 1, 0}, {inf, 400, 1, 0}, {40, 400, nan, 0},
      {40, 400, 1e300, -1e300}, {40, 400, inf, inf}, {0, 0, 0, 0}, {kUnset, kUnset, 1e300, 0},
  };
  for (TBLDicomRange mode : {bldrAdjust, bldrSetBlackWhite}) {
    params->SetDICOM_Range(mode);
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << int(mode) << ": " << c.center << "/" << c.width << " " << c.slope << " "
                                      << c.intercept);
      context->RescaleSlope = c.slope;
      context->RescaleIntercept = c.intercept;
      Window(c.center, c.width);
      Fill16({0, 1000, 65535});
      AdjustRange16(*context);
      // The 16-bit call may have replaced or moved the window, so the 8-bit call gets the case's
      // own values again.
      Window(c.center, c.width);
      Fill8({0, 100, 255});
      AdjustRange8(*context);
    }
  }
  // Empty bitmaps and bitmaps of other layouts are left alone.
  bitmap.Allocate(0, 0, bl16g, 0, 255);
  AdjustRange16(*context);
  // The 16-bit and float routines have to check the pixel format before touching rows: this row
  // holds just six bytes of samples, fewer than two floats need.
  bitmap.Allocate(2, 1, bl24RGB, 0, 255);
  AdjustRange16(*context);
  ScaleToBitsStored16(*context);
  NormalizeFloat32(*context);
  // Both routines must also return early when the context has no bitmap.
  context->Bitmap = nullptr;
  AdjustRange16(*context);
  AdjustRange8(*context);
}

}  // namespace
