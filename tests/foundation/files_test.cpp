/*
 * Checks the file helpers against the real file system and machine: extensions and masks, URL
 * kinds, temporary names, sizes, file times, memory, cores and free space. The fixture creates the
 * global settings before a test and frees them after it, and the tests redirect the temporary
 * folder or the core count through those settings. Tests that write to disk use a folder with the
 * process id in its name, so parallel runs stay apart, and remove it at the end.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "foundation/settings.h"
#include "foundation/system_info.h"
#include "platform/rtl/datetime.h"

namespace {

using namespace bl;
namespace fs = std::filesystem;

class WithSettings : public ::testing::Test {
protected:
  void SetUp() override { CreateGlobalSettings(); }
  void TearDown() override { FreeGlobalSettings(); }
};

TEST(FileExtensions, ExtensionsAndPaths) {
  // The dot belongs to the folder a.b, so the file itself has no extension.
  EXPECT_EQ(GetFileExt("/a.b/file", true), "");
  EXPECT_EQ(GetFileExt("x.JPG", false), "jpg");
  EXPECT_EQ(GetFileExt("/p/x.Tiff", true), ".tiff");
  EXPECT_TRUE(HasFileExt("/p/IMG.PNG", ".png"));
  EXPECT_TRUE(HasFileExt("/p/IMG.PNG", ".PNG"));
  EXPECT_FALSE(HasFileExt("/p/IMG.PNG", "png"));
  // An empty path stays empty; a lone delimiter would turn it into the root folder.
  EXPECT_EQ(AppendPathDelimiter(""), "");
  EXPECT_EQ(AppendPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(ExtractFilePathW("/a/b.c"), "/a/");
  EXPECT_EQ(ExtractFileNameW("/a/b.c"), "b.c");
}

TEST(FileExtensions, ExtensionInMaskList) {
  struct Case {
    const char* ext;
    const char* list;
    bool in;
  };
  // An extension must match a whole list entry, with or without its dot and in either case: .jp is
  // not found in *.jpg, while tif is found behind *.tiff. An empty extension passes for *.* but
  // not for *.jpg.
  const Case cases[] = {
      {"jpg", "*.JPG;*.JPEG", true},
      {".jpeg", "*.JPG;*.JPEG", true},
      {".jp", "*.jpg", false},
      {"", "*.*", true},
      {"", "*.*;", true},
      {"", "*.jpg", false},
      {"j", "*.j", true},
      {".", "*.jpg", false},
      // A substring test: "pg" is found at the end of "*.jpg" only with its dot.
      {"pg", "*.jpg", false},
      {"tif", "*.tiff;*.tif", true},
      {"TIF", "*.tif;", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsExtInList(c.ext, c.list), c.in) << c.ext << " in " << c.list;
  EXPECT_TRUE(IsFileExtInList("/x/photo.JPEG", "*.jpg;*.jpeg"));
  EXPECT_FALSE(IsFileExtInList("/x.jpg/photo", "*.jpg;*.jpeg"));
}

TEST(FileExtensions, URLKinds) {
  struct Case {
    const char* name;
    int32_t kind;
  };
  const Case cases[] = {{"http://x", 1}, {"HTTPS://x", 2}, {"ftp://host/f", 3}, {"file.jpg", 0},
                        {"httpx://", 0}, {"", 0},          {"Ftp://", 3}};
  for (const Case& c : cases) EXPECT_EQ(GetURLKind(c.name), c.kind) << c.name;
}

TEST_F(WithSettings, TempNamesAreFreshAndCreatedExclusively) {
  std::string name = MakeTempFileName("", "", "");
  std::regex shape("/.*/~bltemp-[0-9A-F]{8}\\.tmp");
  EXPECT_TRUE(std::regex_match(name, shape)) << name;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind(DefaultTempFolder(), 0), 0u);
  EXPECT_FALSE(IsExistingFile(name));

  // Names do not repeat within a process.
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) names.insert(MakeTempFileName("IMG", "", ".bin"));
  EXPECT_EQ(names.size(), 200u);

  std::string folder = DefaultTempFolder() + "tempnames-" + std::to_string(::getpid()) + "/";
  fs::create_directories(folder);
  BLGlobalSettings()->SetTempPath(folder);
  EXPECT_EQ(MakeTempFileName("P", "", ".x").rfind(folder + "P-", 0), 0u);

  std::string created;
  int fd = CreateTempFile("TREA", "", "", created);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(created.rfind(folder + "TREA-", 0), 0u);
  ::close(fd);

  // A dangling link holds its name: it is not free, and it is never followed.
  std::string link = folder + "link";
  ASSERT_EQ(::symlink((folder + "nowhere").c_str(), link.c_str()), 0);
  EXPECT_TRUE(IsExistingFile(link));
  BLGlobalSettings()->SetUseDefaultFileExists(true);
  // With the default check the same dangling link no longer counts as existing, and neither does a
  // folder that is there.
  EXPECT_FALSE(IsExistingFile(link));
  EXPECT_FALSE(IsExistingFile(folder));

  std::string none;
  // A missing folder is reported as -1; it is not created on the way.
  EXPECT_EQ(CreateTempFile("", folder + "missing/", "", none), -1);
  fs::remove_all(folder);
}

TEST_F(WithSettings, SizesAndFolderAttributeByFindFirst) {
  std::string folder = DefaultTempFolder() + "sizes-" + std::to_string(::getpid()) + "/";
  fs::create_directories(folder + "sub");
  std::ofstream(folder + "data.bin") << std::string(1234, 'x');
  EXPECT_EQ(GetFileSizeByName(folder + "data.bin"), 1234);
  // The name may be a mask, because the size comes from a search; data.bin is the one match here.
  EXPECT_EQ(GetFileSizeByName(folder + "*.bin"), 1234);
  EXPECT_EQ(GetFileSizeByName(folder + "none.bin"), 0);
  EXPECT_EQ(IsDirectoryByFindFirst(folder + "sub"), 0x10);
  EXPECT_EQ(IsDirectoryByFindFirst(folder + "data.bin"), 0);
  EXPECT_EQ(IsDirectoryByFindFirst(folder + "none"), 0);
  fs::remove_all(folder);
}

// The conversion yields local time, so the zone is set to UTC first; otherwise the expected hour
// would depend on the machine.
TEST(FileTimes, LocalDateOfAFileTime) {
  EXPECT_EQ(FileTimeToDateTime(TFileTime{}), 0);
  // The high half comes first: 1 * 2^32 + 2 = 4294967298.
  EXPECT_EQ(MakeInt64(1, 2), 4294967298LL);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2001-09-09 01:46:40.250 UTC.
  vcl::TDateTime t = FileTimeToDateTime(UnixTimeToFileTime(1000000000, 250000000));
  uint16_t y, m, d, h, n, s, ms;
  vcl::DecodeDate(t, y, m, d);
  vcl::DecodeTime(t, h, n, s, ms);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20010909);
  EXPECT_EQ(h * 10000 + n * 100 + s, 14640);
  EXPECT_EQ(ms, 250);
  // This moment lies before 1601, where file times begin, so the result is held at zero instead of
  // wrapping to a huge unsigned value.
  EXPECT_EQ(UnixTimeToFileTime(-20000000000LL, 0).dwHighDateTime, 0u);
}

TEST_F(WithSettings, MachineQueries) {
  EXPECT_GT(GetPhysicalMemory(false), 0);
  EXPECT_GT(GetPhysicalMemory(true), 0);
  EXPECT_LE(GetPhysicalMemory(true), GetPhysicalMemory(false));

  int32_t cores = CountProcessorCores();
  EXPECT_GE(cores, 1);
  EXPECT_EQ(BLGlobalSettings()->DefaultCoresCount(), cores);
  EXPECT_EQ(BLGlobalSettings()->CoreCount(), cores);
  BLGlobalSettings()->SetDefaultCoresCount(6);  // the application's value stays
  EXPECT_EQ(CountProcessorCores(), 6);

  // 255 x 256 is 65280 pixels and stays on one thread; 256 x 256 is 65536 and gets 4, although 6
  // cores are set. With 2 cores set, the core count is the limit.
  EXPECT_EQ(ImageProcThreadCount(255, 256), 1);
  EXPECT_EQ(ImageProcThreadCount(256, 256), 4);
  BLGlobalSettings()->SetDefaultCoresCount(2);
  EXPECT_EQ(ImageProcThreadCount(256, 256), 2);
  // The pixel count is not wrapped to a small or negative 32-bit number.
  EXPECT_EQ(ImageProcThreadCount(65536, 65536), 2);
  // 46341 squared is 2147488281, just above the largest signed 32-bit number.
  EXPECT_EQ(ImageProcThreadCount(46341, 46341), 2);
  EXPECT_TRUE(IsWindowsVistaOrNewer());
}

TEST_F(WithSettings, WhatTheMachineCanStillHold) {
  // Available memory and free swap: something, and never more than the
  // machine has in all.
  struct sysinfo info;
  ASSERT_EQ(sysinfo(&info), 0);
  // The kernel counts memory in units of mem_unit bytes; taking 0 as 1 keeps the upper bound below
  // from becoming zero.
  const int64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const int64_t backable = GetBackableMemory();
  EXPECT_GT(backable, 0);
  EXPECT_LE(backable, (static_cast<int64_t>(info.totalram) + static_cast<int64_t>(info.totalswap)) * unit);

  // Temporary files go where the setting says, else to the system's folder.
  EXPECT_EQ(TempFolder(), DefaultTempFolder());
  std::string folder = DefaultTempFolder() + "space-" + std::to_string(::getpid()) + "/";
  fs::create_directories(folder);
  BLGlobalSettings()->SetTempPath(folder);
  EXPECT_EQ(TempFolder(), folder);
  EXPECT_GE(GetFolderFreeSpace(TempFolder()), 0);
  fs::remove_all(folder);
  // The folder is gone by now, and -1 tells that apart from a full disk with 0 bytes free.
  EXPECT_EQ(GetFolderFreeSpace(folder), -1);
}

}  // namespace
