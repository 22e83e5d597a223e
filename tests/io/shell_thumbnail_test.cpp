// Thumbnails from the desktop's cache into bitmaps and through the I/O
// component: orientation at every size, alpha kept or dropped, the width
// rule, the file type given to videos, and the work phases.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "foundation/colors.h"
#include "foundation/initializer.h"
#include "io/pelmora_io.h"
#include "io/shell_thumbnail.h"
#include "platform/graphics/graphics.h"
#include "platform/shell/thumbnails.h"
#include "tests/support/desktop_fixtures.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace testsupport;

class ShellThumbnail : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }

  // A file named Name (with Bytes) and its cache entry of Width x Height
  // in Folder.
  std::string FileWithThumbnail(const std::string& Name, int Width, int Height, const std::string& Mode = "RGBA",
                                const std::string& Folder = "normal", const std::vector<uint8_t>& Bytes = {1, 2}) {
    scratch.Write(Name, Bytes);
    const std::string file = scratch / Name;
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    const std::string uri = shell::FileUri(file);
    PngFixture f;
    f.Path = cache + "/thumbnails/" + Folder + "/" + shell::ThumbnailFileName(uri);
    f.Width = Width;
    f.Height = Height;
    f.Mode = Mode;
    f.Texts = {{"Thumb::URI", uri}, {"Thumb::MTime", std::to_string(static_cast<long long>(st.st_mtime))}};
    WritePngFixtures(scratch, {f});
    return file;
  }

  ScratchFolder scratch{"tolvane-thumb-io"};
  std::string cache = scratch / "cache";
  EnvGuard cacheHome{"XDG_CACHE_HOME", cache.c_str()};
};

// Red over green on top, transparent blue and half-opaque white below
// (desktop_fixtures.h): checks the corners of the bitmap.
void ExpectUpright(TBLBitmap& B, bool WithAlpha) {
  const int32_t r = B.Width() - 1, b = B.Height() - 1;
  EXPECT_EQ(B.GetPixels_bl24RGB(0, 0), MakeRGB(255, 0, 0));
  EXPECT_EQ(B.GetPixels_bl24RGB(r, 0), MakeRGB(0, 255, 0));
  EXPECT_EQ(B.GetPixels_bl24RGB(r, b), MakeRGB(255, 255, 255));
  if (WithAlpha) {
    ASSERT_TRUE(B.HasAlphaChannel(false));
    EXPECT_EQ(B.AlphaChannel()->GetPixels_bl8(0, 0), 255);
    EXPECT_EQ(B.AlphaChannel()->GetPixels_bl8(0, b), 0);
    EXPECT_EQ(B.AlphaChannel()->GetPixels_bl8(r, b), 128);
  } else {
    EXPECT_FALSE(B.HasAlphaChannel(false));
    EXPECT_EQ(B.GetPixels_bl24RGB(0, b), MakeRGB(0, 0, 255));
  }
}

TEST_F(ShellThumbnail, RowsAreUprightAtEverySizeWithAlphaKeptOrDropped) {
  const std::string file = FileWithThumbnail("picture.png", 128, 128);
  const struct {
    int w, h;
  } sizes[] = {{16, 16}, {32, 32}, {48, 48}, {96, 96}, {100, 80}, {128, 128}};
  for (const auto& s : sizes) {
    for (bool keepAlpha : {true, false}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + (keepAlpha ? " alpha" : ""));
      TBLBitmap b;
      ASSERT_TRUE(LoadShellThumbnail(file, &b, s.w, s.h, keepAlpha));
      const int side = std::min(s.w, s.h);
      EXPECT_EQ(b.Width(), side);
      EXPECT_EQ(b.Height(), side);
      EXPECT_EQ(b.PixelFormat(), bl24RGB);
      ExpectUpright(b, keepAlpha);
    }
  }
}

TEST_F(ShellThumbnail, SmallRequestsNarrowPicturesAndMissingOnes) {
  // A 100 x 80 picture asked at 100 x 80 comes as it is and upright.
  const std::string wide = FileWithThumbnail("wide.jpg", 100, 80);
  TBLBitmap b;
  ASSERT_TRUE(LoadShellThumbnail(wide, &b, 100, 80, true));
  EXPECT_EQ(b.Width(), 100);
  EXPECT_EQ(b.Height(), 80);
  ExpectUpright(b, true);
  // Asked below 12 pixels, the box is 12 pixels.
  ASSERT_TRUE(LoadShellThumbnail(wide, &b, 4, 4, true));
  EXPECT_EQ(b.Width(), 12);
  EXPECT_EQ(b.Height(), 10);

  // A picture of 10 pixels' width arrives but does not count.
  const std::string narrow = FileWithThumbnail("narrow.jpg", 10, 100, "RGB");
  EXPECT_FALSE(LoadShellThumbnail(narrow, &b, 128, 128, false));
  EXPECT_EQ(b.Width(), 10);
  EXPECT_EQ(b.Height(), 100);
  const std::string eleven = FileWithThumbnail("eleven.jpg", 11, 100, "RGB");
  EXPECT_TRUE(LoadShellThumbnail(eleven, &b, 128, 128, false));

  // No thumbnail: the bitmap is left cleared.
  scratch.Write("none.jpg", {1});
  EXPECT_FALSE(LoadShellThumbnail(scratch / "none.jpg", &b, 128, 128, true));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_FALSE(LoadShellThumbnail("", &b, 128, 128, true));
  EXPECT_FALSE(LoadShellThumbnail(wide, nullptr, 128, 128, true));

  // Into a run-time bitmap: 32 bits with alpha, or 24 bits.
  vcl::TBitmap bitmap;
  ASSERT_TRUE(ExtractShellThumbnail(wide, &bitmap, 50, 50, true));
  EXPECT_EQ(bitmap.PixelFormat(), vcl::pf32bit);
  EXPECT_EQ(bitmap.Width(), 50);
  EXPECT_EQ(bitmap.Height(), 40);
  ASSERT_TRUE(ExtractShellThumbnail(wide, &bitmap, 50, 50, false));
  EXPECT_EQ(bitmap.PixelFormat(), vcl::pf24bit);
  EXPECT_FALSE(ExtractShellThumbnail(scratch / "none.jpg", &bitmap, 50, 50, false));
  EXPECT_EQ(bitmap.Width(), 50);
}

TEST_F(ShellThumbnail, TheComponentLoadsThumbnailsWithTheFilesType) {
  // A real PNG file is typed by its content; videos by their extension.
  PngFixture source;
  source.Path = scratch / "source.png";
  source.Width = source.Height = 4;
  WritePngFixtures(scratch, {source});
  const std::string png = FileWithThumbnail("real.png", 128, 96, "RGB", "normal", scratch.Read("source.png"));
  const struct {
    const char* name;
    TIOFileType type;
  } cases[] = {{"real.png", 8}, {"clip.WMV", 22}, {"clip.mp4", 23}, {"clip.MKV", 23},
               {"clip.mpeg", 23}, {"clip.mpg", 23}, {"notes.xyz", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        std::string(c.name) == "real.png" ? png : FileWithThumbnail(c.name, 128, 96, "RGB");
    TPelmoraIO io;
    int finished = 0;
    io.SetOnFinishWork([&](vcl::TObject*) { ++finished; });
    io.Params().SetFileType(99);
    ASSERT_TRUE(io.LoadThumbnailFromExplorer(file, 64, 64));
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(io.Params().FileType(), c.type);
    EXPECT_EQ(io.Params().Filename(), file);
    EXPECT_EQ(io.BLBitmap()->Width(), 64);
    EXPECT_EQ(io.BLBitmap()->Height(), 48);
    EXPECT_EQ(io.BLBitmap()->GetPixels_bl24RGB(0, 0), MakeRGB(255, 0, 0));
    EXPECT_FALSE(io.BLBitmap()->Modified());
  }

  // Without a thumbnail: False, Aborting, and the work still ends once.
  for (const std::string& name : {scratch / "missing.mp4", std::string()}) {
    TPelmoraIO io;
    int finished = 0;
    io.SetOnFinishWork([&](vcl::TObject*) { ++finished; });
    EXPECT_FALSE(io.LoadThumbnailFromExplorer(name, 64, 64));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(finished, 1);
  }
}

}  // namespace
