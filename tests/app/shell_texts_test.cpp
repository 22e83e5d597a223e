/*
 * Pins down the exact wording the shell shows for numbers, sizes, bit depths, failures, folders
 * and file types. Most tests walk a table of inputs and expected texts and stream the input into
 * the assertion, so a failing row names itself. Texts that contain grouped numbers depend on
 * global format settings, so those tests hold a pin object for as long as they compare. Tests that
 * measure fonts or describe file types call the application helper first.
 */
#include "app/shell_texts.h"
#include "foundation/failure.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/format_settings.h"
#include "app_test_support.h"
#include "params/image_params.h"
#include "ui/text_metrics.h"
#include <QFont>

namespace {

using namespace tolvane;

TEST(ShellTexts, InsertThousandSeparators) {
  // The rows sit on the group boundaries: 999 stays whole, 1000 gets the first separator, and
  // 123456, whose length divides by three, must not start with one.
  const struct {
    const char* Digits;
    const char* Sep;
    const char* Expected;
  } cases[] = {
      {"", ",", ""},       {"0", ",", "0"},         {"999", ",", "999"},         {"1000", ",", "1,000"},
      {"1000", ".", "1.000"}, {"123456", ",", "123,456"}, {"1234567", ",", "1,234,567"},
      // A locale may group with a multi-byte no-break space.
      {"1234567", "\xC2\xA0", "1\xC2\xA0" "234\xC2\xA0" "567"},
  };
  for (const auto& c : cases) EXPECT_EQ(InsertThousandSeparators(c.Digits, c.Sep), c.Expected) << c.Digits;
}

TEST(ShellTexts, FormatThousandsFollowsTheLocale) {
  {
    // The inner block ends this pin's lifetime before the second pin is made, so the two never
    // overlap.
    testsupport::GlobalSettings pin(testsupport::Settings(".", ","));
    EXPECT_EQ(FormatThousands(0), "0");
    EXPECT_EQ(FormatThousands(1000), "1,000");
    EXPECT_EQ(FormatThousands(int64_t{3000000000}), "3,000,000,000");
    // The sign must not count as a digit; otherwise three digits and a minus would come out as
    // "-,123".
    EXPECT_EQ(FormatThousands(-123), "-123");
    EXPECT_EQ(FormatThousands(-1234), "-1,234");
    // The lowest 64-bit value has no positive counterpart in int64_t, so its digits cannot be had
    // by simply negating it.
    EXPECT_EQ(FormatThousands(INT64_MIN), "-9,223,372,036,854,775,808");
  }
  // The second argument is the group separator, as the dot in the result shows.
  testsupport::GlobalSettings pin(testsupport::Settings(",", "."));
  EXPECT_EQ(FormatThousands(1000), "1.000");
}

TEST(ShellTexts, FileAndMemorySizes) {
  testsupport::GlobalSettings pin(testsupport::Settings(".", ","));
  EXPECT_EQ(ByteSizeText(0), "0 bytes");
  // Counts below 1024 are printed without grouping, while Kb figures are grouped.
  EXPECT_EQ(ByteSizeText(1023), "1023 bytes");
  EXPECT_EQ(ByteSizeText(1024), "1 Kb");
  EXPECT_EQ(ByteSizeText(1536000), "1,500 Kb");
  // 1-bit 100 x 10: 4-byte rows. 24-bit 1000 x 1000: 3000-byte rows.
  // 8-bit grey counts as 24 bits.
  EXPECT_EQ(EstimatedMemorySize(100, 10, 1, 1), 160);
  // 100 pixels of 1 bit need 13 bytes, padded to 16 per row; 10 rows make 160.
  EXPECT_EQ(ByteSizeText(EstimatedMemorySize(100, 10, 1, 1)), "160 bytes");
  // 3,000,000 / 1024 is 2929.7, and the expected text shows that the fraction is dropped, not
  // rounded.
  EXPECT_EQ(ByteSizeText(EstimatedMemorySize(1000, 1000, 3, 8)), "2,929 Kb");
  EXPECT_EQ(ByteSizeText(EstimatedMemorySize(100, 100, 1, 8)), "29 Kb");
  // Past 32 bits the product stays exact.
  EXPECT_EQ(EstimatedMemorySize(100000, 100000, 3, 8), int64_t{30000000000});
}

TEST(ShellTexts, BitDepthTextsOfStatusBarAndDialog) {
  // The two texts differ only in the case of "bit", except at 32 bits without ink, where both use
  // a capital. One 32-bit sample reads the same as four 8-bit ones.
  const struct {
    int Spp, Bps;
    const char* Status;
    const char* Dialog;
  } cases[] = {
      {4, 8, "RGBA 32-Bit", "RGBA 32-Bit"}, {3, 8, "RGB 24-bit", "RGB 24-Bit"}, {1, 8, "RGB 8-bit", "RGB 8-Bit"},
      {1, 1, "RGB 1-bit", "RGB 1-Bit"},     {1, 16, "RGB 16-bit", "RGB 16-Bit"}, {3, 16, "RGB 48-bit", "RGB 48-Bit"},
      {1, 32, "RGBA 32-Bit", "RGBA 32-Bit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusBitDepthText(c.Spp, c.Bps), c.Status);
    EXPECT_EQ(DialogBitDepthText(c.Spp, c.Bps), c.Dialog);
  }  // Four samples of ink are no alpha.
  // The ink flag changes more than the prefix: the status text also goes back to a small "bit".
  EXPECT_EQ(StatusBitDepthText(4, 8, true), "CMYK 32-bit");
  EXPECT_EQ(DialogBitDepthText(4, 8, true), "CMYK 32-Bit");
}

// Every failure a reader or writer records reads the same way whatever the
// format: what went wrong, where, then the library's detail.
TEST(ShellTexts, FailuresInPlainWords) {
  testsupport::GlobalSettings pin(testsupport::Settings(".", ","));
  // A position of -1 drops the "at byte" part and an empty detail drops the parentheses. An
  // unrecognised format ignores its detail, whereas an I/O error uses the detail as the whole text
  // and falls back to a general sentence without one.
  const struct {
    bl::TBLFailure Failure;
    bool Saving;
    const char* Text;
  } cases[] = {
      {{bl::blfkNone, "", -1}, false, ""},
      {{bl::blfkNotThisFormat, "no reader knows its content", -1}, false, "it is not a readable image"},
      {{bl::blfkDamaged, "bad chunk CRC", 12345}, false, "the file is damaged at byte 12,345 (bad chunk CRC)"},
      {{bl::blfkCutShort, "the data ends early", 416},
       false,
       "the file is cut short at byte 416 (the data ends early)"},
      {{bl::blfkCutShort, "", -1}, false, "the file is cut short"},
      {{bl::blfkTooLarge, "no memory for 9 x 9 pixels", -1},
       false,
       "the picture is too large (no memory for 9 x 9 pixels)"},
      {{bl::blfkNotSupported, "16-bit CMYK", -1}, false, "the file's layout is not supported (16-bit CMYK)"},
      {{bl::blfkNotSupported, "", -1}, true, "this file type cannot hold the picture"},
      {{bl::blfkCodecFailed, "libwebp gave up", -1}, false, "the decoder failed (libwebp gave up)"},
      {{bl::blfkIOError, "the disk is full", -1}, true, "the disk is full"},
      {{bl::blfkIOError, "", -1}, true, "the file could not be written"},
      {{bl::blfkCancelled, "", -1}, true, "the save was cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainFailureText(c.Failure, c.Saving), c.Text) << c.Text;
}

TEST(ShellTexts, Dimensions) {
  testsupport::GlobalSettings pin(testsupport::Settings(".", ","));
  EXPECT_EQ(StatusDimensionsText(1024, 768), "1,024 x 768 pixels");
  EXPECT_EQ(DialogDimensionsText(1024, 768), "1,024 pixels x 768 pixels");
}

TEST(ShellTexts, FolderShortening) {
  EXPECT_EQ(FolderOfFileName("/home/ann/pics/cat.png"), "/home/ann/pics");
  // The root keeps its slash, because an empty result stands for a name without a folder.
  EXPECT_EQ(FolderOfFileName("/cat.png"), "/");
  EXPECT_EQ(FolderOfFileName("cat.png"), "");
  // One pixel per character makes the steps easy to follow.
  const TTextWidth chars = [](const std::string& t) { return static_cast<int>(t.size()); };
  const std::string folder = "/aaaa/bbbb/cccc/dddd";
  // The limit is inclusive. The full path takes 20 characters, replacing bbbb gives 19, replacing
  // cccc too gives 14, dropping the first folder gives 8, and after that only the last name
  // remains.
  const struct {
    int Limit;
    const char* Expected;
  } cases[] = {
      {100, "/aaaa/bbbb/cccc/dddd"}, {20, "/aaaa/bbbb/cccc/dddd"}, {19, "/aaaa/.../cccc/dddd"},
      {14, "/aaaa/.../dddd"},        {13, ".../dddd"},             {8, ".../dddd"},
      {7, "dddd"},                   {1, "dddd"},  // the last name is never cut
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenFolderToWidth(folder, chars, c.Limit), c.Expected) << c.Limit;
  EXPECT_EQ(ShortenFolderToWidth("/a/bbbbbbbb/c", chars, 10), "/a/.../c");
  // With two names there is no middle to replace, so the first one gives way at once.
  EXPECT_EQ(ShortenFolderToWidth("/aaaa/bbbb", chars, 9), ".../bbbb");
  // The result is 4 wide against a limit of 2: callers must expect text that exceeds the limit.
  EXPECT_EQ(ShortenFolderToWidth("/aaaa", chars, 2), "aaaa");
  EXPECT_EQ(ShortenFolderToWidth("/", chars, 0), "/");
}

TEST(ShellTexts, EndEllipsisInTheWindowFont) {
  // Qt needs its application object before fonts can be measured.
  apptest::App();
  QFont font("Liberation Sans");
  font.setPixelSize(11);
  EXPECT_EQ(ShortenTextToWidth("", font, 10), "");
  EXPECT_EQ(ShortenTextToWidth("short.png", font, 200), "short.png");
  const std::string longName(80, 'w');
  const std::string cut = ShortenTextToWidth(longName, font, 200);
  // This has to stop the test, since the subtraction below would wrap around on a shorter string.
  ASSERT_GT(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  // The dots count towards the limit too.
  EXPECT_LE(ui::TextWidth(cut, font), 200);
  // One more character would not have fitted.
  EXPECT_GT(ui::TextWidth(longName.substr(0, cut.size() - 3 + 1) + "...", font), 200);
}

TEST(ShellTexts, SaveTypeExtensionExchange) {
  EXPECT_EQ(SaveTypeExtension(1), ".jpg");
  EXPECT_EQ(SaveTypeExtension(7), ".png");
  EXPECT_EQ(SaveTypeExtension(9), ".bmp");
  EXPECT_EQ(SaveTypeExtension(19), ".hdp");
  // Rows count from 1 to 19; a number on either side yields an empty extension.
  EXPECT_EQ(SaveTypeExtension(0), "");
  EXPECT_EQ(SaveTypeExtension(20), "");
  // Only the last extension is exchanged and the folder is dropped. A dot inside a folder name
  // does not count, and a name that is nothing but an extension leaves just the new one.
  const struct {
    const char* Box;
    const char* Expected;
  } cases[] = {
      {"/pics/cat.png", "cat.bmp"}, {"cat", "cat.bmp"},           {"cat.tar.gz", "cat.tar.bmp"},
      {"a:b.png", "a:b.bmp"},       {"/x.y/cat", "cat.bmp"},      {".hidden", ".bmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceNameExtension(c.Box, ".bmp"), c.Expected) << c.Box;
}

TEST(ShellTexts, FileTypeTextNamesTypeExtensionAndCompression) {
  apptest::App();
  // One object serves all the cases, so the fax compression is still set when the type becomes PNG
  // and must not show up there.
  bl::TIOParams p;
  p.SetFileType(1);
  p.SetTIFF_Compression(bl::ioTIFF_G4FAX);
  EXPECT_EQ(FileTypeText(p), "TIFF Image (TIFF Group 4 Fax)");
  p.SetFileType(8);
  p.SetPNG_Interlaced(false);
  EXPECT_EQ(FileTypeText(p), "Portable Network Graphics (PNG)");
  p.SetPNG_Interlaced(true);
  EXPECT_EQ(FileTypeText(p), "Portable Network Graphics (PNG Interlaced)");
  p.SetFileType(5);
  p.SetBMP_Version(bl::ioBMP_BM3);
  EXPECT_EQ(FileTypeText(p), "Windows Bitmap (BMP v3)");
  p.SetFileType(0);
  EXPECT_EQ(FileTypeText(p), "");
}

}  // namespace
