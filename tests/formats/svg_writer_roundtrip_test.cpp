// Documents the SVG writer writes, read back by our own SVG reader.
#include <gtest/gtest.h>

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

class SvgWriterRoundTrip : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    RegisterInternalFileFormats();
  }
  void TearDown() override { FreeGlobalSettings(); }
};

}  // namespace

TEST_F(SvgWriterRoundTrip, TitlesComeBackWhole) {
  const std::vector<std::string> titles = {
      "Fish & Chips", "Caf\xC3\xA9 cr\xC3\xA8me", "5 \xE2\x82\xAC", "\xF0\x9F\x98\x80 smile",
      "<tag> \"quoted\" 'single' 20\xC2\xB0",
  };
  for (const std::string& title : titles) {
    TBLBitmap bitmap(2, 2, bl24RGB, 0x404040, 255);
    vcl::TMemoryStream stream;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    WriteSVGStream("", &stream, nullptr, &bitmap, 8, title, progress);
    ASSERT_FALSE(aborting) << title;
    stream.SetPosition(0);

    TBLSVGParser parser;
    TBLBitmap params;
    ASSERT_TRUE(parser.ParseSVG("", &stream, params, -1, -1, true, false, true)) << title;
    EXPECT_EQ(parser.SvgTitle(), title);
    EXPECT_EQ(parser.SvgWidth(), 2);
    EXPECT_EQ(parser.SvgHeight(), 2);
  }
}
