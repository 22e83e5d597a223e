// Saves that keep what the picture has: 16-bit colour from PNG to PNG,
// and the alpha of a picture saved as a single icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::RunTool;
using testsupport::ScratchFolder;

class SaveDepth : public testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
  ScratchFolder dir{"tolvane-save-depth"};
};

// A 16-bit RGB PNG loaded natively is bl48RGB and saved again as 16 bits:
// every bit comes through, as the TIFF road keeps them.
TEST_F(SaveDepth, SixteenBitPngSavedAsPngKeepsEveryBit) {
  const TRGB48 samples[4] = {
      {0x1234, 0x5678, 0x9ABC}, {0xFFFF, 0x0001, 0x8000}, {0x00FF, 0xFF00, 0x0F0F}, {0x0102, 0x0304, 0x0506}};
  {
    TPelmoraIO make;
    TBLBitmap& b = *make.BLBitmap();
    ASSERT_TRUE(b.Allocate(2, 2, bl48RGB, 0, 255));
    for (int32_t i = 0; i < 4; ++i) b.SetPixels_bl48RGB(i % 2, i / 2, samples[i]);
    make.Params().SetBitsPerSample(16);
    make.SaveToFile(dir / "wide.png", 0);
    ASSERT_FALSE(make.Aborting());
  }
  for (const char* target : {"again.png", "again.tif"}) {
    SCOPED_TRACE(target);
    TPelmoraIO io;
    io.Params().SetNativePixelFormat(true);
    ASSERT_TRUE(io.LoadFromFile(dir / "wide.png", false));
    ASSERT_EQ(io.BLBitmap()->PixelFormat(), bl48RGB);
    io.SaveToFile(dir / target, 0);
    ASSERT_FALSE(io.Aborting());
    TPelmoraIO back;
    back.Params().SetNativePixelFormat(true);
    ASSERT_TRUE(back.LoadFromFile(dir / target, false));
    ASSERT_EQ(back.BLBitmap()->PixelFormat(), bl48RGB);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(back.BLBitmap()->GetPixels_bl48RGB(i % 2, i / 2), samples[i]) << i;
  }
  // The header says 16 bits of RGB.
  const std::vector<uint8_t> png = dir.Read("again.png");
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[24], 16);
  EXPECT_EQ(png[25], 2);
}

// A picture with an alpha channel saved as one icon is a 32-bit entry:
// every alpha level, as icotool extracts it, not a 24-bit entry with a
// one-bit mask.
TEST_F(SaveDepth, IconOfAPictureWithAlphaKeepsEveryAlphaLevel) {
  const int32_t w = 16, h = 4;
  TPelmoraIO io;
  TBLBitmap& b = *io.BLBitmap();
  ASSERT_TRUE(b.Allocate(w, h, bl24RGB, 0, 255));
  TBLBitmap* alpha = b.AlphaChannel();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      b.SetPixels_bl24RGB(x, y, TRGB{static_cast<uint8_t>(16 * x), static_cast<uint8_t>(60 * y), 200});
      static_cast<uint8_t*>(alpha->GetScanline(y))[x] = static_cast<uint8_t>(16 * x + y);
    }
  alpha->SetFull(false);
  io.SaveToFile(dir / "a.ico", 0);
  ASSERT_FALSE(io.Aborting());
  EXPECT_NE(RunTool("icotool -l " + (dir / "a.ico")).find("--bit-depth=32"), std::string::npos);
  // icotool's extraction, read as PNG, and our own reading of the icon.
  RunTool("icotool -x -o " + (dir / "x.png") + " " + (dir / "a.ico"));
  for (const char* name : {"x.png", "a.ico"}) {
    SCOPED_TRACE(name);
    TPelmoraIO back;
    ASSERT_TRUE(back.LoadFromFile(dir / name, false));
    TBLBitmap& r = *back.BLBitmap();
    ASSERT_EQ(r.Width(), w);
    ASSERT_EQ(r.Height(), h);
    ASSERT_TRUE(r.HasAlphaChannel(false));
    int worst = 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t a = static_cast<const uint8_t*>(r.AlphaChannelOpt()->GetScanline(y))[x];
        worst = std::max(worst, std::abs(a - (16 * x + y)));
        if (a == 0) continue;  // a transparent pixel has no colour to compare
        const TRGB c = r.GetPixels_bl24RGB(x, y);
        worst = std::max({worst, std::abs(c.b - 16 * x), std::abs(c.g - 60 * y), std::abs(c.r - 200)});
      }
    EXPECT_EQ(worst, 0);
  }
}

}  // namespace
