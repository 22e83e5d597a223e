// File icons from the desktop's MIME database and icon themes, over a
// fixture database and theme in temporary data folders: pattern choice,
// icon names, theme folders and sizes, and the icon handle that results.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/graphics/gdi.h"
#include "platform/shell/file_icons.h"
#include "tests/support/desktop_fixtures.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace testsupport;

// The parent folders are made first, because an ofstream creates the file but not the folders on
// its way, and would fail without a word.
void WriteText(const std::string& Path, const std::string& Text) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream(Path) << Text;
}

// Each test gets two fresh data folders, with the database and the theme split between them, and
// XDG_DATA_DIRS pointing at both. A result can therefore depend on which folder an entry is in.
class FileIcons : public ::testing::Test {
protected:
  // Some lines are there to be skipped: "bad line" has no fields, and the last one has a weight
  // that is no number and would otherwise compete for *.png. The two "low" patterns differ in
  // weight and in case.
  void SetUp() override {
    // The first folder is the more important one.
    WriteText(first + "/mime/globs2",
              "# weight:type:pattern[:flags]\n"
              "50:image/png:*.png\n"
              "50:text/x-csrc:*.c:cs\n"
              "50:text/x-c++src:*.C:cs\n"
              "50:application/x-compressed-tar:*.tar.gz\n"
              "50:application/gzip:*.gz\n"
              "50:text/x-readme:README\n"
              "40:image/x-low:*.low\n"
              "80:image/x-high:*.LOW\n"
              "50:image/x-blocked:__NOGLOBS__\n"
              "50:image/x-first:*.tie\n"
              "50:image/x-bad:*.bad\n"
              "bad line\n"
              "x:image/x-broken:*.png\n");
    // The first folder's __NOGLOBS__ for image/x-blocked cancels the *.blk pattern given here. The
    // *.tie pattern has the same weight and length in both folders, so only the order of the
    // folders can decide it.
    WriteText(second + "/mime/globs2",
              "50:image/x-blocked:*.blk\n"
              "50:image/x-other:*.oth\n"
              "50:image/x-second:*.tie\n");
    // These names replace the generic icon that would be derived from the first half of the type.
    WriteText(first + "/mime/generic-icons",
              "application/x-compressed-tar:package-x-generic\n"
              "inode/directory:folder\n");

    // Adwaita: its own folder names from index.theme, spread over both
    // data folders; hicolor without an index, in the usual layout.
    WriteText(first + "/icons/Adwaita/index.theme",
              "[Icon Theme]\n"
              "Name=Adwaita\n"
              "Directories=odd/place,32x32/mimetypes,48x48/mimetypes,32x32@2/mimetypes\n"
              "\n[odd/place]\nSize=32\nType=Fixed\n"
              "\n[32x32/mimetypes]\nContext=MimeTypes\nSize=32\nType=Fixed\n"
              "\n[48x48/mimetypes]\nSize=48\n"
              "\n[32x32@2/mimetypes]\nSize=32\nScale=2\n");
    // Only the path and the side differ between the pictures; all are square with an alpha
    // channel.
    const auto icon = [](const std::string& Path, int Side) {
      PngFixture f;
      f.Path = Path;
      f.Width = f.Height = Side;
      f.Mode = "RGBA";
      return f;
    };
    // Each picture sets up one lookup. image-png exists only at 48 pixels and in the folder of
    // scale 2, image-x-bad is 16 pixels wide in a folder for 32, and image-x-generic is in the
    // second data folder although the theme's index is in the first.
    WritePngFixtures(scratch, {
                                  icon(first + "/icons/Adwaita/odd/place/folder.png", 32),
                                  icon(second + "/icons/Adwaita/32x32/mimetypes/image-x-generic.png", 32),
                                  icon(first + "/icons/Adwaita/48x48/mimetypes/image-png.png", 48),
                                  icon(first + "/icons/Adwaita/32x32@2/mimetypes/image-png.png", 64),
                                  icon(first + "/icons/Adwaita/32x32/mimetypes/image-x-bad.png", 16),
                                  icon(first + "/icons/hicolor/32x32/mimetypes/text-x-csrc.png", 32),
                                  icon(second + "/icons/hicolor/32x32/places/package-x-generic.png", 32),
                              });
  }

  // Members are initialised in the order they are declared, and each of these uses the ones above
  // it, so the order must stay. They are destroyed in reverse, which ends the guard before the
  // folder.
  ScratchFolder scratch{"tolvane-icons"};
  std::string first = scratch / "first";
  std::string second = scratch / "second";
  // The middle entry is not an absolute path and must be passed over without losing the one behind
  // it.
  std::string dirs = first + ":relative:" + second;
  EnvGuard dataDirs{"XDG_DATA_DIRS", dirs.c_str()};
};

// An unset and an empty variable both give the standard pair of folders. The inner blocks end each
// guard before the next one sets the same variable.
TEST(FileIconFolders, DataFoldersFromTheEnvironment) {
  {
    EnvGuard unset("XDG_DATA_DIRS", nullptr);
    EXPECT_EQ(shell::DataDirs(), (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
  }
  {
    EnvGuard empty("XDG_DATA_DIRS", "");
    EXPECT_EQ(shell::DataDirs(), (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
  }
  // "b" is dropped as it is not absolute, and the slash at the end of "/c/" is kept.
  EnvGuard set("XDG_DATA_DIRS", "/a::b:/c/");
  EXPECT_EQ(shell::DataDirs(), (std::vector<std::string>{"/a", "/c/"}));
}

TEST_F(FileIcons, TypesFromThePatterns) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.png", "image/png"},
      {"A.PNG", "image/png"},                         // patterns ignore case
      {"x.c", "text/x-csrc"},                         // unless flagged
      {"x.C", "text/x-c++src"},
      {"b.tar.gz", "application/x-compressed-tar"},  // the longer pattern
      {"b.gz", "application/gzip"},
      {"f.low", "image/x-high"},  // the higher weight
      {"README", "text/x-readme"},
      {"readme", "text/x-readme"},
      {"q.blk", "application/octet-stream"},  // its patterns below are ignored
      {"q.oth", "image/x-other"},
      {"t.tie", "image/x-first"},  // the more important folder
      {"/some/where.d/file.png", "image/png"},
      {"nothing.zzz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // Only the text of the name counts in this table: none of these files has been made. A name that
  // fits no pattern, the empty one included, gets application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(shell::MimeTypeOfName(c.name), c.type) << c.name;

  // Folders, links to them, and files that do not exist.
  std::filesystem::create_directories(scratch / "folder.png");
  // The folder is called folder.png on purpose: what it is must win over the *.png pattern, also
  // through a link and with a slash at the end.
  ASSERT_EQ(symlink((scratch / "folder.png").c_str(), (scratch / "link").c_str()), 0);
  scratch.Write("real.c", {1});
  EXPECT_EQ(shell::MimeTypeOfFile(scratch / "folder.png"), "inode/directory");
  EXPECT_EQ(shell::MimeTypeOfFile(scratch / "folder.png/"), "inode/directory");
  EXPECT_EQ(shell::MimeTypeOfFile(scratch / "link"), "inode/directory");
  EXPECT_EQ(shell::MimeTypeOfFile(scratch / "real.c"), "text/x-csrc");
  // The name alone would give text/x-csrc; a file that does not exist gives an empty type instead.
  EXPECT_EQ(shell::MimeTypeOfFile(scratch / "missing.c"), "");
  EXPECT_EQ(shell::MimeTypeOfFile("/dev/null"), "inode/chardevice");
}

// The names go from the most exact to the most general: the type with a dash for the slash, its
// entry in generic-icons if there is one, the generic name of its family, and
// application-x-generic last. A name is not repeated, so an application type lists that last one
// once.
TEST_F(FileIcons, IconNamesAndTheThemeFoldersTheyAreFoundIn) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(shell::MimeIconNames("application/x-compressed-tar"),
            (Names{"application-x-compressed-tar", "package-x-generic", "application-x-generic"}));
  EXPECT_EQ(shell::MimeIconNames("image/png"), (Names{"image-png", "image-x-generic", "application-x-generic"}));
  EXPECT_EQ(shell::MimeIconNames("inode/directory"),
            (Names{"inode-directory", "folder", "inode-x-generic", "application-x-generic"}));
  // Without a slash there is no type to build names from, and the final fallback alone remains.
  EXPECT_EQ(shell::MimeIconNames("bad"), (Names{"application-x-generic"}));

  const struct {
    const char* type;
    std::string path;  // empty: no icon
  } cases[] = {
      // Only the 32 x 32 folders of scale 1 count: image-png is 48 or 64 there.
      {"image/png", second + "/icons/Adwaita/32x32/mimetypes/image-x-generic.png"},
      // A picture of the wrong size in a 32 x 32 folder is passed over.
      {"image/x-bad", second + "/icons/Adwaita/32x32/mimetypes/image-x-generic.png"},
      {"inode/directory", first + "/icons/Adwaita/odd/place/folder.png"},
      // Not in Adwaita: hicolor, in its usual layout.
      {"text/x-csrc", first + "/icons/hicolor/32x32/mimetypes/text-x-csrc.png"},
      {"application/x-compressed-tar", second + "/icons/hicolor/32x32/places/package-x-generic.png"},
      {"application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Both results are fresh for each case, so a path found for one type cannot pass for the
    // answer to the next. When nothing is found the path must still be empty.
    shell::TShellImage image;
    std::string path;
    EXPECT_EQ(shell::FindThemeIcon(shell::MimeIconNames(c.type), 32, image, &path), !c.path.empty());
    EXPECT_EQ(path, c.path);
    if (!c.path.empty()) {
      EXPECT_EQ(image.Width, 32);
    }
  }
}

TEST_F(FileIcons, TheIconHandleCarriesColourAlphaAndMask) {
  // The file holds one byte and is no picture. Its name makes it image/png, and the icon comes
  // from the theme, where image-x-generic is the one that fits.
  scratch.Write("photo.png", {1});
  gdi::HICON icon = shell::LoadFileIcon(scratch / "photo.png");
  ASSERT_NE(icon, nullptr);
  gdi::ICONINFO info;
  // The two bitmaps handed out here are the test's to delete, apart from the icon itself.
  ASSERT_TRUE(gdi::GetIconInfo(icon, info));
  gdi::DIBSECTIONINFO colour, mask;
  ASSERT_TRUE(gdi::GetDIBSectionInfo(info.hbmColor, colour));
  ASSERT_TRUE(gdi::GetDIBSectionInfo(info.hbmMask, mask));
  EXPECT_EQ(colour.Width, 32);
  EXPECT_EQ(colour.BitCount, 32);
  EXPECT_EQ(mask.BitCount, 1);
  // Bottom-up sections: the last stored row is the picture's top row (red,
  // opaque); the first holds the transparent quadrant and the white one.
  const auto* top = static_cast<const uint8_t*>(colour.Bits) + 31 * colour.RowLength;
  // The bytes of a pixel are blue, green, red, alpha, so index 2 is red and index 3 is the alpha.
  EXPECT_EQ(top[2], 255);
  EXPECT_EQ(top[3], 255);
  const auto* bottom = static_cast<const uint8_t*>(colour.Bits);
  EXPECT_EQ(bottom[3], 0);
  // Pixel 31 is the last of its row, and its alpha is byte 31 * 4 + 3 = 127.
  EXPECT_EQ(bottom[31 * 4 + 3], 128);
  const auto* maskBottom = static_cast<const uint8_t*>(mask.Bits);
  const auto* maskTop = static_cast<const uint8_t*>(mask.Bits) + 31 * mask.RowLength;
  // One mask byte covers eight pixels: byte 0 holds pixels 0 to 7 on the left, byte 3 holds pixels
  // 24 to 31 on the right. Half-opaque pixels count as drawn, so their bits are clear.
  EXPECT_EQ(maskBottom[0], 0xFF);  // transparent: bits set
  EXPECT_EQ(maskBottom[3], 0x00);  // half-opaque white
  EXPECT_EQ(maskTop[0], 0x00);
  gdi::DeleteObject(info.hbmColor);
  gdi::DeleteObject(info.hbmMask);
  gdi::DestroyIcon(icon);

  EXPECT_EQ(shell::LoadFileIcon(scratch / "missing.png"), nullptr);
  scratch.Write("unknown.zzz", {1});
  // This file exists, but its type is application/octet-stream, for which the fixture theme has no
  // icon under any of the names.
  EXPECT_EQ(shell::LoadFileIcon(scratch / "unknown.zzz"), nullptr);
}

}  // namespace
