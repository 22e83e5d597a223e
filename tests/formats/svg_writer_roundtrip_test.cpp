// Documents the SVG writer writes, read back by our own SVG reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/vector/svg_parser.h"
#include "formats/vector/svg_writer.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "platform/rtl/streams.h"

using namespace bl;

namespace {

// The format registry is filled after the global settings exist and freed before them, so nothing
// registered outlives the settings.
class SvgWriterRoundTrip : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    RegisterInternalFileFormats();
  }
  void TearDown() override {
    FreeFileFormatRegistry();
    FreeGlobalSettings();
  }
};

}  // namespace

TEST_F(SvgWriterRoundTrip, TitlesComeBackWhole) {
  const std::vector<std::string> titles = {
      "Fish & Chips", "Caf\xC3\xA9 cr\xC3\xA8me", "5 \xE2\x82\xAC", "\xF0\x9F\x98\x80 smile",
      "<tag> \"quoted\" 'single' 20\xC2\xB0",
  };
  for (const std::string& title : titles) {
    // The picture is 2 x 2 because the writer gives no document at all for a 1 x 1 bitmap.
    TBLBitmap bitmap(2, 2, bl24RGB, 0x404040, 255);
    vcl::TMemoryStream stream;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    WriteSVGStream("", &stream, nullptr, &bitmap, 8, title, progress);
    ASSERT_FALSE(aborting) << title;
    // Writing moves the stream on, so it is wound back for the parser to meet the document from
    // its first byte.
    stream.SetPosition(0);

    TBLSVGParser parser;
    TBLBitmap params;
    ASSERT_TRUE(parser.ParseSVG("", &stream, params, -1, -1, true, false, true)) << title;
    EXPECT_EQ(parser.SvgTitle(), title);
    EXPECT_EQ(parser.SvgWidth(), 2);
    EXPECT_EQ(parser.SvgHeight(), 2);
  }
}

TEST_F(SvgWriterRoundTrip, AWrittenBitmapRendersBackToItsPixels) {
  TBLBitmap source(7, 5, bl24RGB, 0, 255);
  // The largest values are 6 * 35 = 210 and 4 * 60 = 240, so the casts lose nothing. Each pixel
  // has its own pair of values, so a mirrored, turned or shifted picture cannot pass.
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 7; ++x)
      source.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 35), static_cast<uint8_t>(y * 60), 77});
  vcl::TMemoryStream stream;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WriteSVGStream("", &stream, nullptr, &source, 8, "", progress);
  ASSERT_FALSE(aborting);
  const std::string text(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));

  TBLSVGTags tags;
  int32_t count = 0;
  TBLSVGParser parser;
  ASSERT_TRUE(parser.ParseSVG(text, tags, count, false));
  const auto isImage = [](const TBLSVGTag& t) { return t.TagType == blstImage; };
  // The parser reports how many tags it filled in count, so the search ends there and not at the
  // end of the vector.
  ASSERT_EQ(std::count_if(tags.begin(), tags.begin() + count, isImage), 1);

  TBLBitmap drawn;
  ASSERT_TRUE(parser.ParseSVG(text, drawn, -1, -1, true, false));
  ASSERT_EQ(drawn.Width(), 7);
  ASSERT_EQ(drawn.Height(), 5);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 7; ++x) {
      // Exact equality can be asked because the 8 given to the writer picks PNG, which loses
      // nothing; JPEG would shift the values.
      const TRGB a = source.GetPixels(x, y), b = drawn.GetPixels(x, y);
      EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
    }
}
