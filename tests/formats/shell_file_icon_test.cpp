// A file's desktop icon into a bitmap: colour and alpha of a fixture theme's
// icon, the installed Adwaita icon of images against Pillow's reading of
// it, and files without an icon.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "formats/raster/ico.h"
#include "foundation/colors.h"
#include "tests/support/desktop_fixtures.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace testsupport;

// The type name goes through two files the test writes itself: globs2 maps the extension to
// image/x-thing, and with no icon of that exact name in the theme the lookup has to settle for
// image-x-generic.
TEST(ShellFileIcon, AFixtureThemesIconWithItsAlpha) {
  ScratchFolder scratch("tolvane-file-icon");
  const std::string data = scratch / "data";
  EnvGuard dirs("XDG_DATA_DIRS", data.c_str());
  // An ofstream creates no folders, so mime must exist before globs2 is opened; a failed open
  // would raise no error here.
  std::filesystem::create_directories(data + "/mime");
  std::ofstream(data + "/mime/globs2") << "50:image/x-thing:*.thing\n";
  PngFixture icon;
  icon.Path = data + "/icons/Adwaita/32x32/mimetypes/image-x-generic.png";
  icon.Width = icon.Height = 32;
  icon.Mode = "RGBA";
  WritePngFixtures(scratch, {icon});
  // The content is a single byte 1, so the type has to come from the extension.
  scratch.Write("a.thing", {1});

  TBLBitmap b;
  ASSERT_TRUE(LoadShellFileIcon(scratch / "a.thing", &b));
  ASSERT_EQ(b.Width(), 32);
  ASSERT_EQ(b.Height(), 32);
  EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(255, 0, 0));
  EXPECT_EQ(b.GetPixels_bl24RGB(31, 0), MakeRGB(0, 255, 0));
  EXPECT_EQ(b.GetPixels_bl24RGB(31, 31), MakeRGB(255, 255, 255));
  ASSERT_TRUE(b.HasAlphaChannel(false));
  EXPECT_EQ(b.AlphaChannel()->GetPixels_bl8(0, 0), 255);
  EXPECT_EQ(b.AlphaChannel()->GetPixels_bl8(0, 31), 0);
  EXPECT_EQ(b.AlphaChannel()->GetPixels_bl8(31, 31), 128);

  // No file, or no icon for its type: False.
  EXPECT_FALSE(LoadShellFileIcon(scratch / "missing.thing", &b));
  scratch.Write("b.other", {1});
  EXPECT_FALSE(LoadShellFileIcon(scratch / "b.other", &b));
  EXPECT_FALSE(LoadShellFileIcon("", &b));
}

TEST(ShellFileIcon, TheInstalledAdwaitaIconOfImages) {
  const std::string source = "/usr/share/icons/Adwaita/32x32/mimetypes/image-x-generic.png";
  ASSERT_TRUE(std::filesystem::exists(source)) << "adwaita-icon-theme is not installed";
  ScratchFolder scratch("tolvane-adwaita");
  EnvGuard dirs("XDG_DATA_DIRS", "/usr/share");
  scratch.Write("photo.jpg", {1});
  const std::string raw = scratch / "icon.rgba";
  // Pillow's tobytes gives R, G, B, A row by row from the top without padding, hence 32 * 32 * 4 =
  // 4096 bytes.
  RunTool("/usr/bin/python3 -c \"from PIL import Image; open('" + raw + "', 'wb').write(Image.open('" + source +
          "').convert('RGBA').tobytes())\"");
  const std::vector<uint8_t> want = scratch.Read("icon.rgba");
  ASSERT_EQ(want.size(), 32u * 32u * 4u);

  TBLBitmap b;
  ASSERT_TRUE(LoadShellFileIcon(scratch / "photo.jpg", &b));
  ASSERT_EQ(b.Width(), 32);
  ASSERT_EQ(b.Height(), 32);
  ASSERT_TRUE(b.HasAlphaChannel(false));
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 32; ++x) {
      // Index of the pixel's first byte: x = 3, y = 2 gives (2 * 32 + 3) * 4 = 268.
      const uint8_t* p = &want[static_cast<size_t>(y * 32 + x) * 4];
      ASSERT_EQ(b.AlphaChannel()->GetPixels_bl8(x, y), p[3]) << x << "," << y;
      // Under alpha 0 the colour is invisible and two decoders may store different values there,
      // so only the alpha has to agree.
      if (p[3] != 0) {
        ASSERT_EQ(b.GetPixels_bl24RGB(x, y), MakeRGB(p[0], p[1], p[2])) << x << "," << y;
      }
    }
}

}  // namespace
