// Archives seen through the registry of a started library: content
// detection gives the archive type and the frame count is the number of
// entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/initializer.h"
#include "io/file_formats.h"
#include "io/format_detection.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace {

using testsupport::RunTool;
using testsupport::ScratchFolder;

class ArchiveDetection : public testing::Test {
protected:
  void SetUp() override { bl::RunStaticInitialization(); }
  void TearDown() override { bl::RunStaticFinalization(); }
};

TEST_F(ArchiveDetection, ArchivesAreDetectedAndCountedByTheirEntries) {
  ScratchFolder f;
  std::filesystem::create_directories(f / "src/sub");
  f.Write("src/one.txt", {'f', 'i', 'r', 's', 't'});
  f.Write("src/sub/two.txt", {'s', 'e', 'c', 'o', 'n', 'd'});
  struct Case {
    const char* file;
    const char* options;
    int32_t entries;
  };
  // The archive file names carry no archive extension: the content decides.
  const Case cases[] = {
      {"a.bin1", "--format zip", 3},         {"a.bin2", "--format ustar", 3},
      {"a.bin3", "--format ustar -z", 3},    {"a.bin4", "--format ustar -J", 3},
      {"a.bin5", "--format 7zip", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string file = f / c.file;
    RunTool("bsdtar -cf '" + file + "' " + c.options + " -C '" + f.path + "/src' one.txt sub");
    vcl::TFileStream s(file, vcl::fmOpenRead);
    EXPECT_EQ(bl::DetectStreamFileType(s), 8292);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(bl::DetectFileType(file, 2), 8292);
    EXPECT_EQ(bl::ReadFrameCount(file), c.entries);
  }

  // A gzip file without a tar inside is not an archive; a damaged archive
  // counts 0 entries.
  RunTool("gzip -k '" + f.path + "/src/one.txt'");
  vcl::TFileStream gz(f.path + "/src/one.txt.gz", vcl::fmOpenRead);
  EXPECT_NE(bl::DetectStreamFileType(gz), 8292);
  std::vector<uint8_t> cut = f.Read("a.bin1");
  cut.resize(45);  // inside the first entry
  f.Write("cut.zip", cut);
  EXPECT_EQ(bl::DetectFileType(f / "cut.zip", 2), 8292);
  EXPECT_EQ(bl::ReadFrameCount(f / "cut.zip"), 0);
}

}  // namespace
