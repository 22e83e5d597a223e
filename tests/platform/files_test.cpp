/*
 * Checks the path, mask, search and file functions on slash paths and a real folder. The name
 * tests are tables of plain strings and touch no disk. The others share a fixture that builds a
 * small folder before each test and removes it afterwards, so a test may delete files without
 * disturbing the next. Searches must follow the order FindFirst, FindNext, FindClose, and the
 * fixture's List wraps that loop.
 */
#include "platform/rtl/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

TEST(FileNames, PartsOfSlashPaths) {
  struct Case {
    const char* name;
    const char* path;
    const char* file;
    const char* ext;
  };
  // Path and file put together give the name back. The extension starts at the last dot of the
  // file part and includes it, so "/a.b/file" has none and ".hidden" is all extension.
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b/", "c.txt", ".txt"},
      {"/a.b/file", "/a.b/", "file", ""},
      {"file.tar.gz", "", "file.tar.gz", ".gz"},
      {"/dir/", "/dir/", "", ""},
      {".hidden", "", ".hidden", ".hidden"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vcl::ExtractFilePath(c.name), c.path) << c.name;
    EXPECT_EQ(vcl::ExtractFileName(c.name), c.file) << c.name;
    EXPECT_EQ(vcl::ExtractFileExt(c.name), c.ext) << c.name;
  }
  EXPECT_EQ(vcl::ChangeFileExt("/a.b/c.png", ".jpg"), "/a.b/c.jpg");
  EXPECT_EQ(vcl::ChangeFileExt("/a.b/c", ".jpg"), "/a.b/c.jpg");
  EXPECT_EQ(vcl::IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(vcl::IncludeTrailingPathDelimiter("/tmp/"), "/tmp/");
  EXPECT_EQ(vcl::ExcludeTrailingPathDelimiter("/tmp/"), "/tmp");
}

TEST(FileNames, WildcardsIgnoreCase) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  // "*.*" also takes names without a dot, while "*." does not take README. An empty mask matches
  // nothing here, and "*a*a*a*b" makes the matcher go back over its earlier stars.
  const Case cases[] = {
      {"photo.JPG", "*.jpg", true},   {"photo.jpg", "*.png", false}, {"README", "*.*", true},
      {"README", "*.", false},        {"a.b.c", "*.c", true},        {"abc", "a?c", true},
      {"ac", "a?c", false},           {"abc", "*", true},            {"x", "", false},
      {"aaaaaaaaaab", "*a*a*a*b", true}, {"IMG_0001.CR2", "img_*.cr?", true},
  };
  for (const Case& c : cases) EXPECT_EQ(vcl::MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

class Folder : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // The process number keeps test runs that go on at the same time apart. An empty TMPDIR counts
    // as unset.
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("findfirst-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    // Each file contains its own name, so its size is the length of the name: 9 bytes for
    // three.png, 5 for noext.
    for (const char* name : {"one.JPG", "two.jpg", "three.png", "noext", ".hidden.jpg"}) std::ofstream(dir / name) << name;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The names go into a set because a folder is listed in no fixed order. The search is closed
  // only if FindFirst succeeded, as otherwise there is nothing open.
  std::set<std::string> List(const std::string& mask, int32_t attr) {
    std::set<std::string> names;
    vcl::TSearchRec f;
    if (vcl::FindFirst((dir / mask).string(), attr, f) == 0) {
      do names.insert(f.Name);
      while (vcl::FindNext(f) == 0);
      vcl::FindClose(f);
    }
    return names;
  }

  fs::path dir;
};

TEST_F(Folder, FindFirstFiltersByMaskAndAttributes) {
  using S = std::set<std::string>;
  // The attributes add kinds to the plain files and do not narrow the search: with 0, hidden files
  // and folders are left out, and faDirectory lists "sub" beside the files. The entries "." and
  // ".." do not appear.
  EXPECT_EQ(List("*.jpg", 0), (S{"one.JPG", "two.jpg"}));
  EXPECT_EQ(List("*.jpg", vcl::faHidden), (S{"one.JPG", "two.jpg", ".hidden.jpg"}));
  EXPECT_EQ(List("*.*", 0), (S{"one.JPG", "two.jpg", "three.png", "noext"}));
  EXPECT_EQ(List("*.*", vcl::faDirectory), (S{"one.JPG", "two.jpg", "three.png", "noext", "sub"}));
  EXPECT_TRUE(List("*.gif", vcl::faAnyFile).empty());

  vcl::TSearchRec f;
  ASSERT_EQ(vcl::FindFirst((dir / "three.png").string(), vcl::faAnyFile, f), 0);
  EXPECT_EQ(f.Size, 9);
  EXPECT_EQ(f.Attr & vcl::faDirectory, 0);
  EXPECT_GT(f.TimeSeconds, 0);
  vcl::FindClose(f);
  ASSERT_EQ(vcl::FindFirst((dir / "sub").string(), vcl::faDirectory, f), 0);
  EXPECT_NE(f.Attr & vcl::faDirectory, 0);
  vcl::FindClose(f);
  EXPECT_NE(vcl::FindFirst((dir / "missing" / "*").string(), vcl::faAnyFile, f), 0);
}

TEST_F(Folder, ExistenceTests) {
  EXPECT_TRUE(vcl::FileExists((dir / "two.jpg").string()));
  EXPECT_FALSE(vcl::FileExists((dir / "sub").string()));
  EXPECT_TRUE(vcl::DirectoryExists((dir / "sub").string()));
  EXPECT_EQ(vcl::FileSizeOf((dir / "noext").string()), 5);
  // A missing file gives -1, which keeps it distinct from an empty one.
  EXPECT_EQ(vcl::FileSizeOf((dir / "nothing").string()), -1);
  EXPECT_TRUE(vcl::DeleteFile((dir / "noext").string()));
  EXPECT_FALSE(vcl::FileExists((dir / "noext").string()));
}

}  // namespace
