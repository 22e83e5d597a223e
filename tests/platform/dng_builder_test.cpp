// The DNGs the camera-raw tests build are what the tools of others accept:
// exiftool validates them and reads back the tags they were given.
#include <gtest/gtest.h>

#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using testsupport::BuildDng;
using testsupport::DngOptions;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// "Tag: value" lines of `exiftool -s -n` as a lookup.
std::string Tag(const std::string& Report, const std::string& Name) {
  // The newline in front ties the name to the start of a line and the space behind ends it, so
  // "Make" does not match a longer tag that merely begins with it. A report's first line is found
  // only if the caller puts a newline before the report.
  const std::string key = "\n" + Name;
  size_t at = Report.find(key + " ");
  if (at == std::string::npos) return "";
  // The value starts two characters past the colon: "ISO : 200" gives "200". On a last line
  // without a newline, end is npos and the count stays huge, so substr runs to the end of the
  // report.
  at = Report.find(": ", at);
  const size_t end = Report.find('\n', at);
  return Report.substr(at + 2, end - at - 2);
}

// Both files are written under the same name, so the one with the preview must come last in the
// loop: the check after it reads x.dng once more and expects the JPEG in it.
TEST(DngBuilder, FilesValidateAndCarryTheirTags) {
  ScratchFolder dir;
  DngOptions withPreview;
  withPreview.WithGps = true;
  withPreview.Orientation = 6;
  withPreview.PreviewJpeg = testsupport::MakeJpeg(1616, 1080);
  withPreview.PreviewWidth = 1616;
  withPreview.PreviewHeight = 1080;
  ASSERT_FALSE(withPreview.PreviewJpeg.empty());
  DngOptions plain;
  plain.Width = 40;
  plain.Height = 30;
  for (const DngOptions* o : {&plain, &withPreview}) {
    dir.Write("x.dng", BuildDng(*o));
    const std::string validate = RunTool("exiftool -validate -warning -a " + dir.File("x.dng"));
    EXPECT_NE(validate.find("Validate                        : OK"), std::string::npos) << validate;
    // The added newline lets Tag find the first line of the report too.
    const std::string tags = "\n" + RunTool("exiftool -s -n " + dir.File("x.dng"));
    EXPECT_EQ(Tag(tags, "Make"), o->Make);
    EXPECT_EQ(Tag(tags, "Model"), o->Model);
    EXPECT_EQ(Tag(tags, "DNGVersion"), "1 4 0 0");
    EXPECT_EQ(Tag(tags, "UniqueCameraModel"), o->UniqueCameraModel);
    EXPECT_EQ(Tag(tags, "Orientation"), std::to_string(o->Orientation));
    EXPECT_EQ(Tag(tags, "ExposureTime"), "0.008");
    EXPECT_EQ(Tag(tags, "FNumber"), "5.6");
    EXPECT_EQ(Tag(tags, "ISO"), "200");
    EXPECT_EQ(Tag(tags, "DateTimeOriginal"), o->DateTimeOriginal);
    EXPECT_EQ(Tag(tags, "CFAPattern2"), "0 1 1 2");
    EXPECT_EQ(Tag(tags, "BlackLevel"), "256");
    EXPECT_EQ(Tag(tags, "WhiteLevel"), "4095");
    EXPECT_EQ(Tag(tags, "AsShotNeutral"), "0.5 1 0.7");
    // Tag gives an empty string for a missing tag, so the plain file is also checked for having no
    // GPS reference.
    EXPECT_EQ(Tag(tags, "GPSLatitudeRef"), o->WithGps ? "N" : "");
    if (o->WithGps) {
      // 48 degrees, 51 minutes and 24.5 seconds make 48 + 0.85 + 0.0068056, about 48.8568056.
      EXPECT_NEAR(std::stod(Tag(tags, "GPSLatitude")), 48 + 51 / 60.0 + 24.5 / 3600, 1e-9);
      EXPECT_EQ(Tag(tags, "GPSAltitude"), "35.5");
    }
  }
  // The preview directory holds the JPEG as given.
  const std::string preview = RunTool("exiftool -b -PreviewImage " + dir.File("x.dng"));
  EXPECT_EQ(std::vector<uint8_t>(preview.begin(), preview.end()), withPreview.PreviewJpeg);
}

}  // namespace
