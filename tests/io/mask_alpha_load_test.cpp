// Readers that hand their transparency back as a mask (TIFF extra
// samples, GIF's transparent index): the mask becomes the bitmap's alpha
// channel while its rows go back to the system, so on images of many rows
// every alpha value must still arrive where it belongs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"

namespace {

using namespace bl;

class MaskAlphaLoads : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
};

struct TCase {
  const char* Name;
  TIOFileType Type;
  int32_t Width, Height;
  // The alpha of pixel (x, y); GIF keeps only 0 and 255.
  uint8_t (*Alpha)(int32_t x, int32_t y);
};

uint8_t Ramp(int32_t x, int32_t y) { return static_cast<uint8_t>((x * 3 + y * 7) & 255); }
uint8_t Holes(int32_t x, int32_t y) { return (x / 7 + y / 5) % 3 == 0 ? 0 : 255; }

TEST_F(MaskAlphaLoads, EveryAlphaValueOfALargeMaskArrives) {
  // Rows enough that the copy gives back many pieces of the mask, with an
  // odd width so that rows end inside pages.
  const TCase cases[] = {{"TIFF, 8-bit alpha", 1, 1501, 900, Ramp}, {"GIF, transparent index", 2, 2003, 1200, Holes}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    vcl::TMemoryStream file;
    {
      TPelmoraIO out;
      TBLBitmap* b = out.BLBitmap();
      ASSERT_TRUE(b->Allocate(c.Width, c.Height, bl24RGB, 0, 255));
      for (int32_t y = 0; y < c.Height; ++y) {
        auto* row = static_cast<uint8_t*>(b->GetScanline(y));
        for (int32_t x = 0; x < c.Width; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = (x + y) % 2 == 0 ? 40 : 200;
      }
      TBLBitmap* alpha = b->AlphaChannel();
      for (int32_t y = 0; y < c.Height; ++y) {
        auto* row = static_cast<uint8_t*>(alpha->GetScanline(y));
        for (int32_t x = 0; x < c.Width; ++x) row[x] = c.Alpha(x, y);
      }
      out.SaveToStream(file, c.Type);
      ASSERT_FALSE(out.Aborting());
    }
    file.SetPosition(0);
    TPelmoraIO in;
    ASSERT_TRUE(in.LoadFromStream(file, c.Type));
    TBLBitmap* b = in.BLBitmap();
    ASSERT_EQ(b->Width(), c.Width);
    ASSERT_EQ(b->Height(), c.Height);
    TBLBitmap* alpha = b->AlphaChannelOpt();
    ASSERT_NE(alpha, nullptr);
    int64_t wrong = 0;
    for (int32_t y = 0; y < c.Height; ++y) {
      const auto* row = static_cast<const uint8_t*>(alpha->GetScanline(y));
      for (int32_t x = 0; x < c.Width; ++x) wrong += row[x] != c.Alpha(x, y);
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
