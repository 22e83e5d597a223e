// Thumbnails from the desktop's cache, its thumbnailers and the library's
// own readers into bitmaps and through the I/O component: the order of
// those roads, orientation at every size, alpha kept or dropped, the width
// rule, the file type given to videos, and the work phases.
#include <sys/stat.h>

#include <cstdlib>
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
#include "platform/shell/file_icons.h"
#include "platform/shell/thumbnails.h"
#include "tests/support/desktop_fixtures.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/thumbnailer_fixtures.h"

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

// The corners of an opaque picture, whatever alpha channel it got.
void ExpectOpaqueUpright(TBLBitmap& B) {
  const int32_t r = B.Width() - 1, b = B.Height() - 1;
  EXPECT_EQ(B.GetPixels_bl24RGB(0, 0), MakeRGB(255, 0, 0));
  EXPECT_EQ(B.GetPixels_bl24RGB(r, 0), MakeRGB(0, 255, 0));
  EXPECT_EQ(B.GetPixels_bl24RGB(0, b), MakeRGB(0, 0, 255));
  EXPECT_EQ(B.GetPixels_bl24RGB(r, b), MakeRGB(255, 255, 255));
  if (B.HasAlphaChannel(false)) {
    EXPECT_EQ(B.AlphaChannel()->GetPixels_bl8(0, b), 255);
    EXPECT_EQ(B.AlphaChannel()->GetPixels_bl8(r, b), 255);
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

// A private desktop without the system's thumbnailers: what no cache entry
// or test thumbnailer gives comes from the library.
class ThumbnailRoads : public ::testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    ASSERT_EQ(std::system("command -v convert >/dev/null 2>&1"), 0) << "ImageMagick's convert is not installed";
  }
  void TearDown() override { RunStaticFinalization(); }

  // The quadrant picture of Width x Height as a PNG (with alpha in Mode
  // "RGBA"), converted by ImageMagick to Name when that is no PNG.
  std::string Picture(const std::string& Name, int Width, int Height, const std::string& Mode = "RGB") {
    PngFixture f;
    f.Path = scratch / (Name + ".source.png");
    f.Width = Width;
    f.Height = Height;
    f.Mode = Mode;
    WritePngFixtures(scratch, {f});
    RunTool("convert '" + f.Path + "' '" + (scratch / Name) + "'");
    return scratch / Name;
  }

  ScratchFolder scratch{"tolvane-thumb-roads"};
  PrivateDesktop desktop{scratch};
};

TEST_F(ThumbnailRoads, TheLibraryReadsWhatNoThumbnailerServes) {
  const std::string pcx = Picture("picture.pcx", 200, 100);
  const std::string png = Picture("picture.png", 200, 100, "RGBA");
  const std::string psd = Picture("picture.psd", 200, 100);
  const std::string small = Picture("small.pcx", 8, 8);
  // A drawing is drawn at the size asked for, keeping its proportions.
  scratch.Write("drawing.svg",
                PrivateDesktop::Bytes("<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100'>"
                                      "<rect x='0' y='0' width='100' height='50' fill='#ff0000'/>"
                                      "<rect x='100' y='0' width='100' height='50' fill='#00ff00'/>"
                                      "<rect x='0' y='50' width='100' height='50' fill='#0000ff'/>"
                                      "<rect x='100' y='50' width='100' height='50' fill='#ffffff'/></svg>"));
  const std::string svg = scratch / "drawing.svg";
  const struct {
    std::string file;
    int askW, askH, w, h;
    bool alpha, ok;
  } cases[] = {
      {pcx, 64, 64, 64, 32, false, true},    {pcx, 400, 400, 200, 100, false, true},
      {pcx, 100, 30, 60, 30, false, true},   {png, 64, 64, 64, 32, true, true},
      {psd, 96, 96, 96, 48, false, true},     {svg, 64, 64, 64, 32, false, true},
      // Read, but not wide enough to count.
      {small, 64, 64, 8, 8, false, false},
  };
  for (const auto& c : cases) {
    for (bool keepAlpha : {true, false}) {
      SCOPED_TRACE(c.file + " " + std::to_string(c.askW) + "x" + std::to_string(c.askH) + (keepAlpha ? " alpha" : ""));
      TBLBitmap b;
      EXPECT_EQ(LoadShellThumbnail(c.file, &b, c.askW, c.askH, keepAlpha), c.ok);
      EXPECT_EQ(b.Width(), c.w);
      EXPECT_EQ(b.Height(), c.h);
      if (!c.ok) continue;
      if (!c.alpha) {
        ExpectOpaqueUpright(b);
      } else if (keepAlpha) {
        ExpectUpright(b, true);
      } else {
        // Without alpha, what lay under the transparent quadrant is no
        // colour anyone promised.
        EXPECT_FALSE(b.HasAlphaChannel(false));
        EXPECT_EQ(b.GetPixels_bl24RGB(0, 0), MakeRGB(255, 0, 0));
        EXPECT_EQ(b.GetPixels_bl24RGB(b.Width() - 1, 0), MakeRGB(0, 255, 0));
        EXPECT_EQ(b.GetPixels_bl24RGB(b.Width() - 1, b.Height() - 1), MakeRGB(255, 255, 255));
      }
    }
  }
  // Into a run-time bitmap: 32 bits with the picture's alpha.
  vcl::TBitmap bitmap;
  ASSERT_TRUE(ExtractShellThumbnail(png, &bitmap, 50, 50, true));
  EXPECT_EQ(bitmap.PixelFormat(), vcl::pf32bit);
  EXPECT_EQ(bitmap.Width(), 50);
  EXPECT_EQ(bitmap.Height(), 25);
  EXPECT_EQ(static_cast<const uint8_t*>(bitmap.ScanLine(20))[5 * 4 + 3], 0);
  EXPECT_EQ(static_cast<const uint8_t*>(bitmap.ScanLine(5))[5 * 4 + 3], 255);
  EXPECT_TRUE(desktop.CacheContents().empty());
}

TEST_F(ThumbnailRoads, FilesNobodyCanReadGiveNoThumbnail) {
  scratch.Write("junk.pcx", std::vector<uint8_t>(300, 0x5A));
  scratch.Write("cut.png", std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0});
  scratch.Write("empty.psd", {});
  scratch.Write("notes.xyz", PrivateDesktop::Bytes("plain text"));
  std::filesystem::create_directories(scratch / "folder.png");
  for (const std::string name : {"junk.pcx", "cut.png", "empty.psd", "notes.xyz", "folder.png", "missing.pcx"}) {
    SCOPED_TRACE(name);
    TBLBitmap b;
    b.Allocate(20, 20, bl24RGB, 0, 255);
    EXPECT_FALSE(LoadShellThumbnail(scratch / name, &b, 64, 64, true));
    EXPECT_EQ(b.Width(), 0);
    TPelmoraIO io;
    EXPECT_FALSE(io.LoadThumbnailFromExplorer(scratch / name, 64, 64));
    EXPECT_TRUE(io.Aborting());
  }
}

TEST_F(ThumbnailRoads, TheCacheComesFirstThenTheThumbnailerThenTheLibrary) {
  const std::string file = Picture("photo.pcx", 200, 100);
  // The type's thumbnailer draws a blue square, or fails.
  const std::string blue = desktop.Script("blue.sh", "convert -size 50x50 xc:blue PNG24:\"$1\"\n");
  const std::string fails = desktop.Script("fails.sh", "exit 1\n");
  const std::string type = shell::MimeTypeOfFile(file);
  ASSERT_NE(type, "application/octet-stream");
  auto withThumbnailer = [&](const std::string& Script) {
    desktop.Entry(desktop.HomeThumbnailers(), "pcx.thumbnailer", type, "\"" + Script + "\" %o");
  };
  // A valid cache entry: a 128 x 96 picture of its own.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  PngFixture cached;
  cached.Path = desktop.CacheFolder() + "/thumbnails/normal/" + shell::ThumbnailFileName(shell::FileUri(file));
  cached.Width = 128;
  cached.Height = 96;
  cached.Texts = {{"Thumb::URI", shell::FileUri(file)},
                  {"Thumb::MTime", std::to_string(static_cast<long long>(st.st_mtime))}};
  WritePngFixtures(scratch, {cached});

  withThumbnailer(blue);
  TBLBitmap b;
  ASSERT_TRUE(LoadShellThumbnail(file, &b, 64, 64, false));
  EXPECT_EQ(b.Width(), 64);
  EXPECT_EQ(b.Height(), 48);

  std::filesystem::remove(cached.Path);
  ASSERT_TRUE(LoadShellThumbnail(file, &b, 64, 64, false));
  EXPECT_EQ(b.Width(), 50);
  EXPECT_EQ(b.Height(), 50);
  EXPECT_EQ(b.GetPixels_bl24RGB(25, 25), MakeRGB(0, 0, 255));

  withThumbnailer(fails);
  ASSERT_TRUE(LoadShellThumbnail(file, &b, 64, 64, false));
  EXPECT_EQ(b.Width(), 64);
  EXPECT_EQ(b.Height(), 32);
  ExpectOpaqueUpright(b);
  // Nothing of it went into the cache.
  EXPECT_FALSE(std::filesystem::exists(cached.Path));
}

TEST_F(ThumbnailRoads, TheComponentTypesAThumbnailTheLibraryRead) {
  const std::string file = Picture("photo.pcx", 200, 100);
  TPelmoraIO io;
  int finished = 0;
  io.SetOnFinishWork([&](vcl::TObject*) { ++finished; });
  ASSERT_TRUE(io.LoadThumbnailFromExplorer(file, 80, 80));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(io.Params().FileType(), 4);
  EXPECT_EQ(io.Params().Filename(), file);
  EXPECT_EQ(io.BLBitmap()->Width(), 80);
  EXPECT_EQ(io.BLBitmap()->Height(), 40);
  ExpectOpaqueUpright(*io.BLBitmap());
}

}  // namespace
