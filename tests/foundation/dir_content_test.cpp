/*
 * Checks directory listing through TBLDirContent against real files and symbolic links in a
 * scratch folder. The fixture fills that folder anew for each test, which then opens a mask such
 * as "*.png" and calls GetItem until it returns false. Details of the current entry are read from
 * the object's fields, and the next call overwrites them, so they must be read in between.
 * PopulateStrings is checked as the one-call route from a mask to a string list.
 */
#include "foundation/dir_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "../support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::ScratchFolder;

// A folder with plain and hidden files, subfolders (one hidden), links to a
// file, to a folder and to nothing, and a ".lnk" file.
class DirContent : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure here ends SetUp and skips the test body, so nothing is written relative to
    // an empty path.
    ASSERT_FALSE(fDir.path.empty());
    fDir.Write("a.png", std::vector<uint8_t>(10, 1));
    fDir.Write("b.txt", std::vector<uint8_t>(3, 2));
    fDir.Write(".hidden", std::vector<uint8_t>(1, 3));
    fDir.Write("old.lnk", std::vector<uint8_t>(5, 4));
    std::filesystem::create_directory(fDir / "sub");
    std::filesystem::create_directory(fDir / ".cache");
    std::filesystem::create_symlink(fDir / "a.png", fDir / "to-file");
    std::filesystem::create_symlink(fDir / "sub", fDir / "to-sub");
    // Creating a link does not require its target, and "gone" is never created, so this one
    // dangles.
    std::filesystem::create_symlink(fDir / "gone", fDir / "broken");
  }

  // Name -> folder flag of every entry GetItem gives.
  std::map<std::string, bool> List(bool CheckLinks, bool GetFiles, bool GetHidden, bool GetDirs) {
    // The object keeps its place between GetItem calls, so each listing starts with a new one.
    TBLDirContent content(fDir / "*", CheckLinks);
    std::map<std::string, bool> seen;
    std::string name;
    while (content.GetItem(name, GetFiles, GetHidden, GetDirs)) {
      // Assigning to the map would silently merge a name given twice, so repeats are caught before
      // the insert.
      EXPECT_EQ(seen.count(name), 0u) << name;
      seen[name] = content.IsFolder;
    }
    return seen;
  }

  ScratchFolder fDir;
};

using Entries = std::map<std::string, bool>;

TEST_F(DirContent, FiltersByKindAndHiddenFlagAndNeverGivesDotEntries) {
  struct Case {
    bool files, hidden, dirs;
    Entries want;
  } cases[] = {
      {true, false, false, {{"a.png", false}, {"b.txt", false}, {"old.lnk", false}, {"to-file", false}}},
      // A broken link is no regular file: a system entry, listed with the hidden ones.
      {true, true, false,
       {{"a.png", false}, {"b.txt", false}, {"old.lnk", false}, {"to-file", false}, {".hidden", false},
        {"broken", false}}},
      {false, false, true, {{"sub", true}, {"to-sub", true}}},
      {false, true, true, {{"sub", true}, {"to-sub", true}, {".cache", true}}},
      {false, true, false, {}},
  };
  for (const Case& c : cases) {
    Entries got = List(false, c.files, c.hidden, c.dirs);
    // A failure prints the three flags as digits, so 110 means files and hidden without folders.
    EXPECT_EQ(got, c.want) << c.files << c.hidden << c.dirs;
  }
}

TEST_F(DirContent, LinksAreTheShortcutsAndLnkFilesStayFiles) {
  Entries got = List(true, true, true, true);
  // at() throws for an absent name, so these lines also prove that each entry was listed.
  EXPECT_TRUE(got.at("to-sub"));
  EXPECT_FALSE(got.at("broken"));
  EXPECT_FALSE(got.at("to-file"));
  EXPECT_FALSE(got.at("old.lnk"));
}

TEST_F(DirContent, ReportsSizesDatesAndTheHiddenFlag) {
  struct stat st {};
  ASSERT_EQ(::stat((fDir / "a.png").c_str(), &st), 0);
  // The mask is matched against the link's own name, so "to-file" stays out although it points to
  // a.png.
  TBLDirContent content(fDir / "*.png", false);
  std::string name;
  ASSERT_TRUE(content.GetItem(name, true, true, true));
  EXPECT_EQ(name, "a.png");
  EXPECT_EQ(content.FileSizeBytes, 10);
  EXPECT_FALSE(content.IsFolder);
  EXPECT_FALSE(content.IsHiddenFile);
  EXPECT_DOUBLE_EQ(content.EditDate, FileTimeToDateTime(UnixTimeToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
  EXPECT_GT(content.AccessDate, 40000.0);  // a date of this century
  EXPECT_GT(content.CreateDate, 40000.0);
  // The fields are cleared on the call that finds nothing more.
  EXPECT_FALSE(content.GetItem(name, true, true, true));
  EXPECT_EQ(name, "");
  EXPECT_EQ(content.FileSizeBytes, 0);
  EXPECT_EQ(content.EditDate, 0);

  TBLDirContent hidden(fDir / ".hid*", false);
  ASSERT_TRUE(hidden.GetItem(name, true, true, false));
  EXPECT_TRUE(hidden.IsHiddenFile);
}

TEST_F(DirContent, AMissingFolderOrNoMatchGivesNothing) {
  // Starts non-empty so that the check below shows GetItem clearing it.
  std::string name = "x";
  TBLDirContent missing(fDir / "nowhere/*", false);
  EXPECT_FALSE(missing.GetItem(name, true, true, true));
  EXPECT_EQ(name, "");
  TBLDirContent none(fDir / "*.jpg", false);
  EXPECT_FALSE(none.GetItem(name, true, true, true));
}

TEST_F(DirContent, PopulateStringsWithAndWithoutThePath) {
  vcl::TStringList list;
  // Must be gone afterwards, which shows that the list is replaced and not appended to.
  list.Add("stale");
  TBLDirContent::PopulateStrings(fDir / "*.*", list, false, false, false, true);
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
  // Sorted because directory order is not fixed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.txt", "old.lnk", "to-file"}));

  TBLDirContent::PopulateStrings(fDir / "*.png", list, true, false, false, true);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Strings(0), fDir / "a.png");
}

}  // namespace
