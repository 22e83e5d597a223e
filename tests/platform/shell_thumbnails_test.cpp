// The desktop's thumbnail cache: keys, validity, the choice among the size
// folders, fitting into the asked box, alpha, and damaged files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/graphics/graphics.h"
#include "platform/shell/shell_image.h"
#include "platform/shell/thumbnails.h"
#include "tests/support/desktop_fixtures.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace testsupport;

// Whole seconds in decimal, the form the entries carry as Thumb::MTime. A failed stat is reported
// but doesn't stop the test, and the zeroed struct then yields "0".
std::string MTimeOf(const std::string& Path) {
  struct stat st {};
  EXPECT_EQ(::stat(Path.c_str(), &st), 0) << Path;
  return std::to_string(static_cast<long long>(st.st_mtime));
}

// The colour at the centre of a quadrant of Image.
struct Bgra {
  // The order of the four bytes a pixel has in an image row, so At can fill the struct straight
  // from memory.
  uint8_t B, G, R, A;
};
// X and Y count pixels from the top left. Nothing here checks the range, so callers assert the
// image's size before they look up a fixed pixel.
Bgra At(const shell::TShellImage& Image, int X, int Y) {
  const uint8_t* p = Image.Row(Y) + X * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Samples the middle of each quadrant, far from the seams where shrinking blends neighbours. Bit 0
// of q picks the right half and bit 1 the bottom, so at 128x96 the points are x 32 or 96 and y 24
// or 72.
void ExpectQuadrants(const shell::TShellImage& Image, bool WithAlpha) {
  for (int q = 0; q < 4; ++q) {
    const bool right = (q & 1) != 0, bottom = (q & 2) != 0;
    const int x = right ? Image.Width * 3 / 4 : Image.Width / 4;
    const int y = bottom ? Image.Height * 3 / 4 : Image.Height / 4;
    const QuadrantColour want = Quadrant(right, bottom, WithAlpha);
    const Bgra got = At(Image, x, y);
    SCOPED_TRACE("quadrant " + std::to_string(q));
    EXPECT_EQ(got.A, want.A);
    // A fully transparent pixel shows no colour, so only its alpha is held to a value.
    if (want.A != 0) {
      EXPECT_EQ(got.R, want.R);
      EXPECT_EQ(got.G, want.G);
      EXPECT_EQ(got.B, want.B);
    }
  }
}

class ShellThumbnails : public ::testing::Test {
protected:
  // The order matters: the file must exist before its time is read, and the key is made from the
  // URI, which is made from the path.
  void SetUp() override {
    file = scratch / "photos/picture one.jpg";
    std::filesystem::create_directories(scratch / "photos");
    scratch.Write("photos/picture one.jpg", {1, 2, 3});
    uri = shell::FileUri(file);
    key = shell::ThumbnailFileName(uri);
    mtime = MTimeOf(file);
  }

  // A cache entry for the file in Folder, Width x Height.
  PngFixture Entry(const std::string& Folder, int Width, int Height, const std::string& Mode = "RGB") const {
    // Only describes the picture; WritePngFixtures puts it on disk. The texts match the file's URI
    // and time, so a test makes an entry invalid by replacing them.
    PngFixture f;
    f.Path = cache + "/thumbnails/" + Folder + "/" + key;
    f.Width = Width;
    f.Height = Height;
    f.Mode = Mode;
    f.Texts = {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}, {"Software", "test"}};
    return f;
  }

  // Members are initialised in the order they are declared: cache needs scratch, and cacheHome
  // needs the text of cache. Moving one breaks the set-up.
  ScratchFolder scratch{"tolvane-thumbs"};
  std::string cache = scratch / "cache";
  EnvGuard cacheHome{"XDG_CACHE_HOME", cache.c_str()};
  std::string file, uri, key, mtime;
};

// The name is the MD5 of the URI in hex, so a single character escaped differently gives another
// name and the entry is never found.
TEST(ShellThumbnailKeys, UrisAndNamesAsFileManagersWriteThem) {
  // The standard's own example.
  EXPECT_EQ(shell::ThumbnailFileName("file:///home/jens/photos/me.png"), "c6ee772d9e49320e97ec29a7eb5b1697.png");
  // The rows cover a plain path, characters that must be escaped, punctuation that must stay, a
  // two-byte UTF-8 letter escaped byte by byte, and dot and double-slash parts folded away before
  // the URI is formed.
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/jens/photos/me.png", "file:///home/jens/photos/me.png"},
      {"/a b/c#d%e?f;g.png", "file:///a%20b/c%23d%25e%3Ff%3Bg.png"},
      {"/keep/-_.!~*'()/:@&=+$,.png", "file:///keep/-_.!~*'()/:@&=+$,.png"},
      {"/x/\xc3\xa4[1]{2}^`|\\\".png", "file:///x/%C3%A4%5B1%5D%7B2%7D%5E%60%7C%5C%22.png"},
      {"/x/./y/../z//w.png", "file:///x/z/w.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::FileUri(c.path), c.uri) << c.path;

  // A relative name is made absolute from the working folder.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(shell::FileUri("rel/f.png"), shell::FileUri(cwd + "/rel/f.png"));

  {
    EnvGuard cache("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(shell::ThumbnailCacheFolder(), "/c/thumbnails");
  }
  {
    // A relative value is ignored.
    EnvGuard cache("XDG_CACHE_HOME", "relative");
    // The fallback is built from HOME, so it is fixed as well and the result doesn't depend on who
    // runs the test.
    EnvGuard home("HOME", "/h");
    EXPECT_EQ(shell::ThumbnailCacheFolder(), "/h/.cache/thumbnails");
  }
}

// Each variant starts from a good entry and changes one thing, so a refusal has a single cause.
// Late entries must pass or fail by their texts just like the others.
TEST_F(ShellThumbnails, AValidEntryIsFoundAndOthersAreNot) {
  PngFixture stale = Entry("normal", 128, 96);
  // Outside the thumbnails tree the loader can't come across it until the loop below copies it
  // into place.
  stale.Path = cache + "/stale/" + key;
  // One second off is enough to refuse the entry.
  stale.Texts = {{"Thumb::URI", uri}, {"Thumb::MTime", std::to_string(std::stoll(mtime) - 1)}};
  PngFixture wrongUri = Entry("normal", 128, 96);
  wrongUri.Path = cache + "/wrong-uri/" + key;
  wrongUri.Texts = {{"Thumb::URI", uri + "x"}, {"Thumb::MTime", mtime}};
  PngFixture noMTime = Entry("normal", 128, 96);
  noMTime.Path = cache + "/no-mtime/" + key;
  noMTime.Texts = {{"Thumb::URI", uri}};
  PngFixture late = Entry("normal", 128, 96);
  late.Path = cache + "/late/" + key;
  late.Late = true;
  PngFixture lateStale = stale;
  lateStale.Path = cache + "/late-stale/" + key;
  lateStale.Late = true;
  WritePngFixtures(scratch, {Entry("normal", 128, 96), stale, wrongUri, noMTime, late, lateStale});

  shell::TShellImage image;
  ASSERT_TRUE(shell::LoadCachedThumbnail(file, 128, 128, image));
  EXPECT_EQ(image.Width, 128);
  EXPECT_EQ(image.Height, 96);
  EXPECT_FALSE(image.HasAlpha);
  ExpectQuadrants(image, false);

  // Each bad entry in turn takes the place of the good one.
  const std::string normal = cache + "/thumbnails/normal/" + key;
  std::filesystem::rename(normal, cache + "/good.png");
  EXPECT_FALSE(shell::LoadCachedThumbnail(file, 128, 128, image));
  const struct {
    const char* folder;
    bool valid;
  } cases[] = {{"stale", false}, {"wrong-uri", false}, {"no-mtime", false}, {"late", true}, {"late-stale", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The copy from the previous round is still there, and without overwrite_existing copy_file
    // would throw on the second round.
    std::filesystem::copy_file(cache + "/" + c.folder + "/" + key, normal,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(shell::LoadCachedThumbnail(file, 128, 128, image), c.valid);
    // The same image is used throughout, so a refused load must also clear the picture that an
    // earlier one left in it, as when "late-stale" follows "late".
    EXPECT_EQ(image.Empty(), !c.valid);
  }

  // A file changed after its thumbnail was made has none.
  std::filesystem::rename(cache + "/good.png", normal);
  ASSERT_TRUE(shell::LoadCachedThumbnail(file, 128, 128, image));
  // The access time is left alone and the modification time moves ten seconds on. The key comes
  // from the path and stays the same, so only the time check can refuse the entry.
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::stoll(mtime) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_FALSE(shell::LoadCachedThumbnail(file, 128, 128, image));
  // No file, no cache.
  EXPECT_FALSE(shell::LoadCachedThumbnail(scratch / "missing.jpg", 128, 128, image));
}

TEST_F(ShellThumbnails, TheSmallestCoveringFolderElseTheLargestPresent) {
  // Each folder's picture has a size of its own, which tells where it came from.
  WritePngFixtures(scratch, {Entry("normal", 128, 64), Entry("large", 256, 130), Entry("x-large", 512, 258)});
  // The longer side of the box picks the folder. For 129x129 "normal" is too small and "large"
  // serves: 130 * 129 / 256 = 65.5, rounded to 66, where "x-large" would have given 65.
  const struct {
    int w, h;
    int outW, outH;
  } cases[] = {
      {100, 100, 100, 50}, {128, 20, 40, 20},    {129, 129, 129, 66},
      {20, 300, 20, 10},   {600, 600, 512, 258}, {2000, 1500, 512, 258},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    shell::TShellImage image;
    ASSERT_TRUE(shell::LoadCachedThumbnail(file, c.w, c.h, image));
    EXPECT_EQ(image.Width, c.outW);
    EXPECT_EQ(image.Height, c.outH);
  }
  // Without the covering folder the next larger one serves; without any
  // larger, the largest smaller one.
  std::filesystem::remove(cache + "/thumbnails/large/" + key);
  shell::TShellImage image;
  ASSERT_TRUE(shell::LoadCachedThumbnail(file, 200, 200, image));
  EXPECT_EQ(image.Width, 200);
  EXPECT_EQ(image.Height, 101);  // 258 * 200 / 512, rounded
  std::filesystem::remove(cache + "/thumbnails/x-large/" + key);
  // Only the 128x64 picture is left, and it comes back at its own size instead of being enlarged.
  ASSERT_TRUE(shell::LoadCachedThumbnail(file, 1000, 1000, image));
  EXPECT_EQ(image.Width, 128);
  EXPECT_EQ(image.Height, 64);
}

TEST_F(ShellThumbnails, AlphaAndPaletteAndGreyPictures) {
  PngFixture grey = Entry("normal", 64, 64, "L");
  grey.Path = cache + "/grey.png";
  PngFixture palette = Entry("normal", 64, 64, "P");
  palette.Path = cache + "/palette.png";
  // The grey and palette pictures lie outside the size folders, because they are decoded by path
  // further down.
  WritePngFixtures(scratch, {Entry("large", 203, 160, "RGBA"), grey, palette});

  shell::TShellImage image;
  ASSERT_TRUE(shell::LoadCachedThumbnail(file, 256, 256, image));
  ASSERT_EQ(image.Width, 203);
  EXPECT_TRUE(image.HasAlpha);
  ExpectQuadrants(image, true);
  // Shrunk, the transparent quadrant stays transparent and its colour does
  // not bleed into the pixels it shares with the white one.
  ASSERT_TRUE(shell::LoadCachedThumbnail(file, 100, 100, image));
  ASSERT_EQ(image.Width, 100);
  // 160 * 100 / 203 = 78.8, rounded to 79.
  ASSERT_EQ(image.Height, 79);
  ExpectQuadrants(image, true);
  // Column 49 of 100 covers source columns from about 99.5 to 101.5 of 203, and row 59 lies in the
  // lower half. The pixel is therefore mostly transparent with a small share of white: its colour
  // must stay pure white and its alpha below half.
  const Bgra edge = At(image, 49, 59);
  EXPECT_EQ(edge.R, 255);
  EXPECT_EQ(edge.G, 255);
  EXPECT_EQ(edge.B, 255);
  EXPECT_GT(edge.A, 0);
  EXPECT_LT(edge.A, 128);

  for (const char* name : {"grey.png", "palette.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(shell::DecodePngFile(cache + "/" + name, 1024, image));
    EXPECT_EQ(image.Width, 64);
    const Bgra topLeft = At(image, 5, 5);
    // Pictures that carry no alpha must come out opaque, not with a zero in the fourth byte.
    EXPECT_EQ(topLeft.A, 255);
    if (std::string(name) == "palette.png") {
      EXPECT_EQ(topLeft.R, 255);
      EXPECT_EQ(topLeft.G, 0);
    } else {
      EXPECT_EQ(topLeft.R, topLeft.G);
    }
  }
}

TEST_F(ShellThumbnails, ALinkFindsItsTargetsThumbnail) {
  const std::string link = scratch / "link.jpg";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // The entry is stored under the target's URI and time. A key made from the link's own path would
  // name a file that isn't there.
  WritePngFixtures(scratch, {Entry("normal", 128, 96)});
  shell::TShellImage image;
  EXPECT_TRUE(shell::LoadCachedThumbnail(link, 128, 128, image));
}

TEST_F(ShellThumbnails, DamagedAndOversizedFilesAreRefused) {
  // The texts are valid, so the refusal can only come from the picture's size.
  PngFixture big = Entry("normal", 1100, 10);
  WritePngFixtures(scratch, {big});
  shell::TShellImage image;
  EXPECT_FALSE(shell::LoadCachedThumbnail(file, 128, 128, image));

  const std::string normal = cache + "/thumbnails/normal/" + key;
  WritePngFixtures(scratch, {Entry("normal", 128, 96)});
  const std::vector<uint8_t> whole = scratch.Read("cache/thumbnails/normal/" + key);
  // The cuts and the changed byte below are counted back from the end, so the file must be long
  // enough for them.
  ASSERT_GT(whole.size(), 100u);
  // Cut at several points, and with a byte of the pixel data changed.
  for (size_t keep : {size_t{0}, size_t{7}, size_t{33}, whole.size() / 2, whole.size() - 13}) {
    SCOPED_TRACE(keep);
    scratch.Write("cache/thumbnails/normal/" + key, std::vector<uint8_t>(whole.begin(), whole.begin() + keep));
    EXPECT_FALSE(shell::LoadCachedThumbnail(file, 128, 128, image));
    EXPECT_TRUE(image.Empty());
  }
  std::vector<uint8_t> flipped = whole;
  // The end chunk takes 12 bytes and the checksum before it 4, so this byte belongs to the data
  // that the checksum covers.
  flipped[whole.size() - 20] ^= 0x55;
  scratch.Write("cache/thumbnails/normal/" + key, flipped);
  EXPECT_FALSE(shell::LoadCachedThumbnail(file, 128, 128, image));
}

TEST_F(ShellThumbnails, IntoARunTimeBitmap) {
  WritePngFixtures(scratch, {Entry("normal", 100, 80, "RGBA")});
  vcl::TBitmap bitmap;
  ASSERT_TRUE(shell::LoadCachedThumbnail(file, 100, 80, bitmap));
  EXPECT_EQ(bitmap.PixelFormat(), vcl::pf32bit);
  ASSERT_EQ(bitmap.Width(), 100);
  ASSERT_EQ(bitmap.Height(), 80);
  // Row 0 is the picture's top row: red and opaque.
  const auto* top = static_cast<const uint8_t*>(bitmap.ScanLine(0));
  // Bytes 2 and 3 of a pixel are red and alpha, the same order as in the shell image.
  EXPECT_EQ(top[2], 255);
  EXPECT_EQ(top[3], 255);
  const auto* bottom = static_cast<const uint8_t*>(bitmap.ScanLine(79));
  EXPECT_EQ(bottom[3], 0);
  std::filesystem::remove(cache + "/thumbnails/normal/" + key);
  EXPECT_FALSE(shell::LoadCachedThumbnail(file, 100, 80, bitmap));
  // A failed load leaves the bitmap's earlier size in place, unlike the shell image, which is
  // emptied.
  EXPECT_EQ(bitmap.Width(), 100);
}

TEST(ShellImage, FitSizeKeepsTheAspectAndNeverEnlarges) {
  const struct {
    // Picture size, box size, expected result. The rows include a side that would round to nothing
    // and is held at 1 (1000x1 in 10x10 gives 10x1), and a box width of 0, which sets no limit, so
    // 200x100 in 0x40 becomes 80x40.
    int w, h, bw, bh, ow, oh;
  } cases[] = {
      {128, 96, 200, 200, 128, 96}, {256, 128, 100, 100, 100, 50}, {128, 256, 100, 100, 50, 100},
      {1000, 1, 10, 10, 10, 1},     {3, 1000, 100, 10, 1, 10},     {256, 256, 100, 80, 80, 80},
      {200, 100, 0, 40, 80, 40},
  };
  for (const auto& c : cases) {
    int ow = 0, oh = 0;
    shell::FitSize(c.w, c.h, c.bw, c.bh, ow, oh);
    EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
    EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
  }
}

}  // namespace
