// The multi-image component on archives and addresses: every image entry of
// a zip, tar or 7z loads, other entries are passed over; extraction never
// writes outside its folder and checks what it is asked for; a download
// loads under its address and leaves no file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "io/multi_bitmap.h"
#include "io/mview_link.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "platform/rtl/streams.h"
#include "tests/support/net_servers.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_streams.h"

namespace {

using namespace bl;
using testsupport::NetServer;
using testsupport::RunTool;
using testsupport::ScratchFolder;
namespace fs = std::filesystem;

class MultiImageArchives : public testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    // Three pictures, a text and a folder; the archives list them in
    // this order.
    ASSERT_TRUE(src.Run("mkdir -p in/sub && cd in && convert -size 5x4 xc:red a.png && echo hello > readme.txt && "
                        "convert -size 3x7 xc:blue sub/b.gif && convert -size 6x2 xc:lime c.bmp"));
  }
  // The other tests of this program build the library state themselves.
  void TearDown() override { RunStaticFinalization(); }
  // Every regular file under Folder, relative names, sorted.
  static std::vector<std::string> Files(const std::string& Folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Folder))
      if (e.is_regular_file() || e.is_symlink()) out.push_back(fs::relative(e.path(), Folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  ScratchFolder src{"tolvane-mioarc"};
};

TEST_F(MultiImageArchives, EveryImageEntryLoadsAndOtherEntriesArePassedOver) {
  const char* kinds[] = {"t.zip", "t.tar", "t.7z", "t.tar.gz"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(src.Run(std::string("cd in && bsdtar -a -n -cf ../") + kind + " a.png readme.txt sub sub/b.gif c.bmp"));
    const std::string listing = RunTool("bsdtar -tf " + src / kind);
    ASSERT_NE(listing.find("readme.txt"), std::string::npos);

    TPelmoraMIO mio;
    // ".gz" names no format: the content does.
    ASSERT_TRUE(mio.LoadFromFile(src / kind, true));
    TBLCustomMultiBitmap& C = *mio.BLMBitmap();
    ASSERT_EQ(C.Count(), 3);
    EXPECT_EQ(C.Params(0)->Filename(), "a.png");
    EXPECT_EQ(C.Params(1)->Filename(), "sub/b.gif");
    EXPECT_EQ(C.Params(2)->Filename(), "c.bmp");
    EXPECT_EQ(C.ImageWidth(0), 5);
    EXPECT_EQ(C.ImageHeight(1), 7);
    EXPECT_EQ(C.ImageWidth(2), 6);
    EXPECT_EQ(C.Filename(), src / kind);
    EXPECT_EQ(mio.LastFilename(), src / kind);

    // From a stream too.
    vcl::TFileStream f(src / kind, vcl::fmOpenRead);
    TPelmoraMIO fromStream;
    EXPECT_TRUE(fromStream.LoadFromStreamZIP(f, ""));
    EXPECT_EQ(fromStream.BLMBitmap()->Count(), 3);
  }
}

TEST_F(MultiImageArchives, AnImageEntryThatFailsEndsTheLoadWithTheImagesBefore) {
  ASSERT_TRUE(src.Run("cd in && head -c 60 a.png > bad.png && bsdtar -acf ../bad.zip c.bmp bad.png sub/b.gif"));
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromFileZIP(src / "bad.zip", ""));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(mio.BLMBitmap()->Count(), 1);
  // Not an archive at all.
  src.Write("junk.zip", std::vector<uint8_t>(100, 7));
  TPelmoraMIO none;
  EXPECT_FALSE(none.LoadFromFileZIP(src / "junk.zip", ""));
  EXPECT_EQ(none.BLMBitmap()->Count(), 0);
}

TEST_F(MultiImageArchives, ExtractionStaysInItsFolderAndChecksWhatItIsAsked) {
  // Hostile names and a link beside two honest entries.
  ASSERT_TRUE(src.Run(
      "/usr/bin/python3 - <<'EOF'\n"
      "import tarfile, io\n"
      "t = tarfile.open('hostile.tar', 'w')\n"
      "def add(name, data=b'x', kind=tarfile.REGTYPE, link=''):\n"
      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
      "    i.mode = 0o6777\n"
      "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
      "add('ok.txt', b'fine')\n"
      "add('../escape.txt')\n"
      "add('/tmp/tolvane-abs-escape.txt')\n"
      "add('lnk', kind=tarfile.SYMTYPE, link='/etc')\n"
      "add('lnk/passwd-copy')\n"
      "add('d/inner.txt', b'deep')\n"
      "t.close()\n"
      "EOF\n"));
  const std::string dest = src / "out";
  fs::create_directory(dest);
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.ExtractFromFileZIP(src / "hostile.tar", -1, dest, true, ""));
  EXPECT_TRUE(mio.Aborting());
  // The refused link left no link: what came under its name is a folder here.
  EXPECT_EQ(Files(dest), (std::vector<std::string>{"d/inner.txt", "lnk/passwd-copy", "ok.txt"}));
  EXPECT_FALSE(fs::is_symlink(dest + "/lnk"));
  EXPECT_FALSE(fs::exists(src / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/tolvane-abs-escape.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/ok.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);

  // Indexes: beyond the entries, a count beyond the array, and a good pick.
  const std::string dest2 = src / "out2";
  fs::create_directory(dest2);
  TPelmoraMIO pick;
  EXPECT_FALSE(pick.ExtractFromFileZIP(src / "hostile.tar", 600, dest2, true, ""));
  EXPECT_TRUE(pick.Aborting());
  EXPECT_FALSE(pick.ExtractFromFileZIP(src / "hostile.tar", std::vector<uint32_t>{0}, 3, dest2, true, ""));
  EXPECT_TRUE(pick.Aborting());
  EXPECT_TRUE(Files(dest2).empty());
  EXPECT_TRUE(pick.ExtractFromFileZIP(src / "hostile.tar", std::vector<uint32_t>{5, 0}, 2, dest2, false, ""));
  EXPECT_EQ(Files(dest2), (std::vector<std::string>{"inner.txt", "ok.txt"}));
}

TEST_F(MultiImageArchives, ExtractionOfSelectedImagesFollowsTheirEntriesAndStopsAtTheCap) {
  ASSERT_TRUE(src.Run("cd in && bsdtar -acf ../t.zip a.png readme.txt sub/b.gif c.bmp"));
  struct View : TBLMViewLink {
    TBLMultiBitmap c;
    std::vector<int32_t> multi;
    TBLCustomMultiBitmap* MultiBitmap() override { return &c; }
    int32_t SelectedImage() const override { return -1; }
    std::vector<int32_t> MultiSelectedImages() const override { return multi; }
  } view;
  TPelmoraMIO mio;
  mio.SetAttachedMView(&view);
  ASSERT_TRUE(mio.LoadFromFileZIP(src / "t.zip", ""));
  ASSERT_EQ(view.c.Count(), 3);
  EXPECT_EQ(view.c.ImageTag(2), 3);  // c.bmp is entry 3, after the text
  view.multi = {2, 0};
  const std::string dest = src / "sel";
  fs::create_directory(dest);
  EXPECT_TRUE(mio.ExtractFromFileZIP(src / "t.zip", true, dest, false, ""));
  EXPECT_EQ(Files(dest), (std::vector<std::string>{"a.png", "c.bmp"}));

  // A cap counts what arrives: the partial file goes.
  ASSERT_TRUE(src.Run("head -c 300000 /dev/zero > big.bin && bsdtar -a -cf big.zip big.bin"));
  const std::string dest2 = src / "cap";
  fs::create_directory(dest2);
  TPelmoraMIO capped;
  capped.SetArchiveLimits(0, 100000);
  EXPECT_FALSE(capped.ExtractFromFileZIP(src / "big.zip", -1, dest2, true, ""));
  EXPECT_TRUE(capped.Aborting());
  EXPECT_TRUE(Files(dest2).empty());
}

TEST_F(MultiImageArchives, ThousandsOfSmallImagesLoadInOneWalkThroughTheArchive) {
  ASSERT_TRUE(src.Run("cd in && /usr/bin/python3 - <<'EOF'\n"
                      "import zipfile\n"
                      "png = open('a.png', 'rb').read()\n"
                      "with zipfile.ZipFile('../many.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                      "    for i in range(2000): z.writestr('p%04d.png' % i, png)\n"
                      "EOF\n"));
  testsupport::TReadCounter stream(src / "many.zip");
  TPelmoraMIO mio;
  ASSERT_TRUE(mio.LoadFromStreamZIP(stream, ""));
  TBLCustomMultiBitmap& C = *mio.BLMBitmap();
  ASSERT_EQ(C.Count(), 2000);
  EXPECT_EQ(C.Params(0)->Filename(), "p0000.png");
  EXPECT_EQ(C.Params(1999)->Filename(), "p1999.png");
  EXPECT_EQ(C.ImageWidth(1999), 5);
  // The listing and one walk; going back to the start for every entry
  // would read the zip's directory 2000 times.
  EXPECT_LE(stream.bytes, 4 * static_cast<int64_t>(fs::file_size(src / "many.zip")));

  // The multi-image budget holds for archives too: the images that fit
  // stay, the load stops with the reason.
  BLGlobalSettings()->SetMultiImageLoadBudget(int64_t{1} << 20);
  TPelmoraMIO capped;
  EXPECT_FALSE(capped.LoadFromFileZIP(src / "many.zip", ""));
  EXPECT_TRUE(capped.Aborting());
  EXPECT_FALSE(capped.AbortReason().empty());
  EXPECT_GT(capped.BLMBitmap()->Count(), 10);
  EXPECT_LT(capped.BLMBitmap()->Count(), 2000);

  // So does the image count: the images up to it stay, in archive order.
  BLGlobalSettings()->SetMultiImageLoadBudget(0);
  BLGlobalSettings()->SetMultiImageLoadMaxImages(500);
  TPelmoraMIO counted;
  EXPECT_FALSE(counted.LoadFromFileZIP(src / "many.zip", ""));
  EXPECT_TRUE(counted.Aborting());
  EXPECT_EQ(counted.LastFailure().Kind, blfkTooLarge);
  ASSERT_EQ(counted.BLMBitmap()->Count(), 500);
  EXPECT_EQ(counted.BLMBitmap()->Params(499)->Filename(), "p0499.png");
}

TEST_F(MultiImageArchives, AnArchiveInsideTheArchiveLoadsUnderTheSameLimits) {
  // A 2.1 MB picture in a zip in a zip.
  ASSERT_TRUE(src.Run("convert -size 1000x700 xc:white -type truecolor BMP3:flat.bmp && bsdtar -a -cf inner.zip flat.bmp && "
                      "bsdtar -a -cf outer.zip inner.zip"));
  TPelmoraMIO open;
  ASSERT_TRUE(open.LoadFromFileZIP(src / "outer.zip", ""));
  ASSERT_EQ(open.BLMBitmap()->Count(), 1);
  EXPECT_EQ(open.BLMBitmap()->ImageWidth(0), 1000);
  EXPECT_EQ(open.BLMBitmap()->Params(0)->Filename(), "inner.zip");

  // The inner entry is larger than the caller lets into memory.
  TPelmoraMIO capped;
  capped.SetArchiveLimits(1 << 20, 0);
  EXPECT_FALSE(capped.LoadFromFileZIP(src / "outer.zip", ""));
  EXPECT_TRUE(capped.Aborting());
  EXPECT_EQ(capped.BLMBitmap()->Count(), 0);
  // So is its ratio: white compresses far beyond 2:1.
  TPelmoraMIO strict;
  strict.SetArchiveLimits(0, 0, 2);
  EXPECT_TRUE(strict.LoadFromFileZIP(src / "outer.zip", "")) << "under the bytes always allowed";
}

// A few KB of tar.bz2: a picture whose entry claims 1 GiB, the rest of it
// zeros in concatenated bzip2 streams. Listing the archive would walk the
// zeros to the next header; the walk is held to the ratio, so the load, the
// parameter read and the multi-image load fail soon after the free bytes
// with the reason, and nothing is kept.
TEST_F(MultiImageArchives, ATarWhoseEntryUnfoldsIntoZerosFailsAtTheRatio) {
  ASSERT_TRUE(src.Run("/usr/bin/python3 - <<'EOF'\n"
                      "import bz2, tarfile\n"
                      "png = open('in/a.png', 'rb').read()\n"
                      "info = tarfile.TarInfo('a.png')\n"
                      "info.size = 1 << 30\n"
                      "block = bz2.compress(bytes(40 << 20), 9)\n"
                      "with open('zeros.tar.bz2', 'wb') as f:\n"
                      "    f.write(bz2.compress(info.tobuf(tarfile.GNU_FORMAT) + png))\n"
                      "    for _ in range(8): f.write(block)\n"
                      "EOF\n"));
  const std::string file = src / "zeros.tar.bz2";
  ASSERT_LT(fs::file_size(file), 8u << 10);
  auto expectRatio = [](const TBLFailure& Failure) {
    EXPECT_EQ(Failure.Kind, blfkTooLarge);
    EXPECT_NE(Failure.Text.find("100 times"), std::string::npos) << Failure.Text;
  };
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromFile(file, true));
  EXPECT_TRUE(mio.Aborting());
  expectRatio(mio.LastFailure());
  EXPECT_EQ(mio.BLMBitmap()->Count(), 0);

  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  EXPECT_FALSE(io->LoadFromFile(file, false));
  EXPECT_TRUE(io->Aborting());
  expectRatio(io->LastFailure());
  EXPECT_TRUE(bitmap.IsEmpty());
  EXPECT_FALSE(io->LoadFromFile(file + "/a.png", false));
  expectRatio(io->LastFailure());
  EXPECT_FALSE(io->ParamsFromFile(file, TIOFileType(0)));
  EXPECT_TRUE(io->Aborting());

  const std::string dest = src / "zeros-out";
  fs::create_directory(dest);
  EXPECT_FALSE(mio.ExtractFromFileZIP(file, -1, dest, true, ""));
  EXPECT_TRUE(Files(dest).empty());
}

// A few hundred bytes of bzip2 in a zip that give 80 MB of zeros.
TEST_F(MultiImageArchives, AnEntryThatExpandsPastTheRatioIsRefusedInMemoryAndOnDisk) {
  ASSERT_TRUE(src.Run("/usr/bin/python3 - <<'EOF'\n"
                      "import zipfile\n"
                      "with zipfile.ZipFile('bomb.zip', 'w', zipfile.ZIP_BZIP2) as z:\n"
                      "    with z.open('big.bmp', 'w') as f:\n"
                      "        for _ in range(80): f.write(bytes(1 << 20))\n"
                      "EOF\n"));
  ASSERT_LT(fs::file_size(src / "bomb.zip"), 4096u);
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromFileZIP(src / "bomb.zip", ""));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(mio.BLMBitmap()->Count(), 0);

  const std::string dest = src / "out";
  fs::create_directory(dest);
  EXPECT_FALSE(mio.ExtractFromFileZIP(src / "bomb.zip", -1, dest, true, ""));
  EXPECT_TRUE(Files(dest).empty());

  // One entry as the single-image component's picture.
  TPelmoraIO io;
  EXPECT_FALSE(io.LoadFromFileZIP(src / "bomb.zip", 0, ""));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.ExtractFromFileZIP(src / "bomb.zip", -1, dest, true, ""));
  EXPECT_TRUE(Files(dest).empty());
}

TEST_F(MultiImageArchives, DownloadsLoadUnderTheirAddressAndLeaveNoFile) {
  ASSERT_TRUE(src.Run("cd in && convert -size 4x4 xc:red xc:lime -compress none two.tif && "
                      "convert -size 5x3 xc:navy one.bmp"));
  NetServer http({"http", "--root", src / "in"});
  ASSERT_GT(http.Port(), 0);
  ScratchFolder temp{"tolvane-miotmp"};
  BLGlobalSettings()->SetTempPath(temp.path + "/");
  const std::string base = "http://127.0.0.1:" + std::to_string(http.Port()) + "/x?file=";
  struct Case {
    std::string file;
    int32_t count;
  } cases[] = {{"two.tif", 2}, {"one.bmp", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TPelmoraMIO mio;
    const std::string url = base + c.file;
    ASSERT_TRUE(mio.LoadFromURL(url));
    EXPECT_EQ(mio.BLMBitmap()->Count(), c.count);
    EXPECT_EQ(mio.LastFilename(), url);
    EXPECT_EQ(mio.BLMBitmap()->Filename(), url);
    EXPECT_TRUE(Files(temp.path).empty());
  }
  TPelmoraMIO failed;
  EXPECT_FALSE(failed.LoadFromURL("http://127.0.0.1:" + std::to_string(http.Port()) + "/x?status=404"));
  EXPECT_TRUE(failed.Aborting());
  BLGlobalSettings()->SetTempPath("");
}

}  // namespace
