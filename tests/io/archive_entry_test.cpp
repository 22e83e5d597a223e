// One archive entry as the component's image: chosen by the path inside the
// archive, by the image index or by an index given; the extracted entry
// kept between loads of the same file; archives that must not load; and
// extraction into a folder that nothing leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/file_formats.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "platform/rtl/streams.h"
#include "tests/io/io_test_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using testsupport::ScratchFolder;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

struct Colour {
  uint8_t r, g, b;
  bool operator==(const Colour&) const = default;
};
constexpr Colour kRed{255, 0, 0}, kBlue{0, 0, 255}, kLime{0, 255, 0}, kNavy{0, 0, 128};

// Lets a failed comparison print the colour; the casts matter because a stream writes uint8_t as a
// character, not as a number.
std::ostream& operator<<(std::ostream& os, const Colour& c) {
  return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

Colour TopLeft(TPelmoraIO& IO) {
  const TRGB p = IO.BLBitmap()->GetPixels(0, 0);
  return {p.r, p.g, p.b};
}

// Each work phase that starts also ends, on every road.
void ExpectPairedPhases(const std::vector<TBLIOWorkType>& Phases) {
  // Depth of phases begun and not yet ended. Before load, before other, after other, after load
  // runs 1, 2, 1, 0; an end without a beginning drops below 0 and a phase left open leaves more
  // than 0. blftAborted closes one phase just as the two after phases do.
  int open = 0;
  for (const TBLIOWorkType p : Phases) {
    if (p == blftBeforeLoad || p == blftBeforeOther) ++open;
    if (p == blftAfterLoad || p == blftAfterOther || p == blftAborted) --open;
    EXPECT_GE(open, 0);
  }
  EXPECT_EQ(open, 0);
}

// Gives each test a started library and a scratch folder with source pictures under in, from which
// it makes its own archives. Sizes and colours differ so that a loaded bitmap shows which entry it
// came from: the 5 by 4 red is a.png, the 3 by 7 blue sub/b.bmp, the 6 by 2 lime c.gif, and the 4
// by 4 two.tif, red on its first page and navy on its second.
class ArchiveEntries : public testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    // Four pictures (the TIFF has two pages) and a text, listed in this
    // order by every archive made from them.
    // One convert a processor (the GIF's palette is slow to make).
    ASSERT_TRUE(src.Run("mkdir -p in/sub && echo hello > in/readme.txt"));
    testsupport::MagickBatch pictures;
    pictures.Add("-size 5x4 xc:red", "in/a.png");
    pictures.Add("-size 3x7 xc:blue", "in/sub/b.bmp");
    pictures.Add("-size 6x2 xc:lime", "in/c.gif");
    pictures.Add("-size 4x4 xc:red xc:navy -compress none", "in/two.tif");
    std::string log;
    ASSERT_TRUE(pictures.Run(src, &log, 0)) << log;
  }
  void TearDown() override { RunStaticFinalization(); }

  // An archive of the pictures and the text, by bsdtar's name rule.
  std::string Make(const std::string& Name) {
    // The suffix of Name picks the format through -a. The order of the arguments fixes the indices
    // the tests rely on: 0 a.png, 1 sub/b.bmp, 2 c.gif, 3 two.tif, 4 readme.txt. Naming files
    // rather than folders keeps directory entries out, so the archive has five entries.
    EXPECT_TRUE(src.Run("cd in && bsdtar -a -n -cf ../" + Name + " a.png sub/b.bmp c.gif two.tif readme.txt"));
    return src / Name;
  }
  // Every regular file under Folder, relative names, sorted.
  static std::vector<std::string> Files(const std::string& Folder) {
    // Links are listed as well, so one an extraction left behind cannot go unnoticed; plain
    // directories are not. Sorting is needed since the iterator gives no fixed order.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Folder))
      if (e.is_regular_file() || e.is_symlink()) out.push_back(fs::relative(e.path(), Folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Folder(const std::string& Name) {
    fs::create_directory(src / Name);
    return src / Name;
  }

  ScratchFolder src{"tolvane-arcentry"};
};

// Runs the different ways of naming an entry against several archive formats; the results must not
// depend on the format. A fresh IO object per case keeps the state of one load out of the next.
TEST_F(ArchiveEntries, AnEntryLoadsByInnerPathImageIndexOrIndexFromEveryKind) {
  struct Kind {
    const char* file;
    bool innerPaths;
  } kinds[] = {{"t.zip", true}, {"t.tar", true}, {"t.7z", true}, {"t.tar.gz", true}};
  for (const Kind& kind : kinds) {
    const std::string arc = Make(kind.file);
    struct Road {
      const char* what;
      bool innerPath;
      std::function<bool(TPelmoraIO&)> load;
      int32_t width, height;
      Colour colour;
      TIOFileType type;
      std::string fileName;
      int32_t imageIndexAfter;
    };
    // Built anew for each archive because the lambdas capture arc by reference. The expected image
    // index is 0 where the entry came from an argument or a plain inner path; it keeps the 1, 2 or
    // 3 set through Params, and ::1 sets it to 1.
    const Road roads[] = {
        {"inner path", true, [&](TPelmoraIO& io) { return io.LoadFromFileZIP(arc + "/sub/b.bmp", -1, ""); }, 3, 7,
         kBlue, 5, arc + "/sub/b.bmp", 0},
        // The image index picks the entry; the one-frame GIF then loads
        // its first frame, not a third one it does not have.
        {"image index 2", false,
         [&](TPelmoraIO& io) {
           io.Params().SetImageIndex(2);
           return io.LoadFromFileZIP(arc, -1, "");
         },
         6, 2, kLime, 2, arc, 2},
        {"index given", false, [&](TPelmoraIO& io) { return io.LoadFromFileZIP(arc, 0, ""); }, 5, 4, kRed, 8, arc, 0},
        // With the entry named, the image index is the page inside it.
        {"inner path, second page", true,
         [&](TPelmoraIO& io) {
           io.Params().SetImageIndex(1);
           return io.LoadFromFileZIP(arc + "/two.tif", -1, "");
         },
         4, 4, kNavy, 1, arc + "/two.tif", 1},
        {"stream", false,
         [&](TPelmoraIO& io) {
           vcl::TFileStream s(arc, vcl::fmOpenRead);
           return io.LoadFromStreamZIP(s, 1, "");
         },
         3, 7, kBlue, 5, "", 0},
        {"dispatch, inner path", true, [&](TPelmoraIO& io) { return io.LoadFromFile(arc + "/c.gif", TIOFileType(0)); },
         6, 2, kLime, 2, arc + "/c.gif", 0},
        {"dispatch, frame name", false,
         [&](TPelmoraIO& io) { return io.LoadFromFile(arc + "::1", TIOFileType(0)); }, 3, 7, kBlue, 5, arc, 1},
        {"dispatch, stream", false,
         [&](TPelmoraIO& io) {
           vcl::TFileStream s(arc, vcl::fmOpenRead);
           // Entry 3 is two.tif and its first page is expected: the index has served to pick the
           // entry, so the page is not taken from it as well.
           io.Params().SetImageIndex(3);
           return io.LoadFromStream(s, TIOFileType(0));
         },
         4, 4, kRed, 1, "", 3},
    };
    for (const Road& road : roads) {
      if (road.innerPath && !kind.innerPaths) continue;
      SCOPED_TRACE(std::string(kind.file) + ": " + road.what);
      bltest::PhasesIO io;
      bool ok = false;
      ASSERT_NO_THROW(ok = road.load(io));
      ASSERT_TRUE(ok);
      EXPECT_FALSE(io.Aborting());
      EXPECT_EQ(io.BLBitmap()->Width(), road.width);
      EXPECT_EQ(io.BLBitmap()->Height(), road.height);
      EXPECT_EQ(TopLeft(io), road.colour);
      EXPECT_EQ(io.Params().FileType(), road.type);
      EXPECT_EQ(io.Params().Filename(), road.fileName);
      // Counts the archive's entries, the text included, even where a page inside two.tif was
      // asked for.
      EXPECT_EQ(io.Params().ImageCount(), 5);
      EXPECT_EQ(io.Params().ImageIndex(), road.imageIndexAfter);
      ExpectPairedPhases(io.phases);
    }

    // The parameters of the archive: its entries, no picture yet.
    SCOPED_TRACE(kind.file);
    TPelmoraIO io;
    // A leftover width that reading the archive's parameters has to reset to 0.
    io.Params().SetWidth(9);
    EXPECT_TRUE(io.ParamsFromFile(arc, TIOFileType(0)));
    EXPECT_EQ(io.Params().ImageCount(), 5);
    EXPECT_EQ(io.Params().Width(), 0);
    EXPECT_EQ(io.Params().FileType(), 0);
    EXPECT_EQ(io.Params().Filename(), arc);
    vcl::TFileStream s(arc, vcl::fmOpenRead);
    TPelmoraIO fromStream;
    EXPECT_TRUE(fromStream.ParamsFromStream(s, TIOFileType(0)));
    EXPECT_EQ(fromStream.Params().ImageCount(), 5);
  }
}

// Archives load by their names alone, without looking at the content: the
// compressed tars too, whose ".tar.gz" and ".tar.xz" span two dots. Made by
// tar, gzip and xz.
TEST_F(ArchiveEntries, EveryArchiveLoadsByItsName) {
  // Same entry order as in Make, so index 0 is a.png and 2 is c.gif. The compressed variants below
  // are made from this one tar, hence it comes first.
  ASSERT_TRUE(src.Run("cd in && tar -cf ../t.tar a.png sub/b.bmp c.gif two.tif readme.txt"));
  ASSERT_TRUE(src.Run("gzip -c t.tar > t.tar.gz && gzip -c t.tar > t.tgz && gzip -c t.tar > U.TAR.GZ"));
  ASSERT_TRUE(src.Run("xz -c t.tar > t.tar.xz && xz -c t.tar > t.txz && bzip2 -c t.tar > t.tar.bz2"));
  ASSERT_TRUE(src.Run("cd in && bsdtar -a -n -cf ../t.zip a.png sub/b.bmp c.gif two.tif readme.txt"));
  for (const char* name : {"t.tar", "t.tar.gz", "t.tgz", "U.TAR.GZ", "t.tar.xz", "t.txz", "t.tar.bz2", "t.zip"}) {
    SCOPED_TRACE(name);
    const std::string arc = src / name;
    EXPECT_EQ(FileTypeOfFileName(arc), 8292);
    EXPECT_EQ(TPelmoraIO::ExtensionToFileType(arc, false, false), 8292);

    bltest::PhasesIO io;
    // No index or inner path is given, so the first entry, a.png, is expected. The same object
    // then loads two more names, which have to replace the picture of the load before.
    ASSERT_TRUE(io.LoadFromFile(arc, false));
    EXPECT_EQ(io.BLBitmap()->Width(), 5);
    EXPECT_EQ(TopLeft(io), kRed);
    EXPECT_EQ(io.Params().ImageCount(), 5);
    EXPECT_EQ(io.Params().Filename(), arc);
    ASSERT_TRUE(io.LoadFromFile(arc + "::2", false));
    EXPECT_EQ(TopLeft(io), kLime);
    // A path inside the archive, by name too.
    ASSERT_TRUE(io.LoadFromFile(arc + "/sub/b.bmp", false));
    EXPECT_EQ(io.BLBitmap()->Height(), 7);
    EXPECT_EQ(TopLeft(io), kBlue);
    EXPECT_EQ(io.Params().Filename(), arc + "/sub/b.bmp");
    ExpectPairedPhases(io.phases);

    TPelmoraIO params;
    ASSERT_TRUE(params.ParamsFromFile(arc, true));
    EXPECT_EQ(params.Params().ImageCount(), 5);
    // An entry's name is no file to read parameters from.
    EXPECT_FALSE(params.ParamsFromFile(arc + "/a.png", true));

    TPelmoraMIO mio;
    ASSERT_TRUE(mio.LoadFromFile(arc, false));
    // Four of the five entries are pictures and the text adds nothing; two.tif counts once
    // although it has two pages.
    EXPECT_EQ(mio.BLMBitmap()->Count(), 4);
  }
  // A compressed file that is no tar, or a name that only holds an archive's
  // extension inside, is no archive's name.
  for (const char* name : {"a.png.gz", "a.xz", "t.tar.gzip.png", "t.gz.tar.bak"}) {
    // None of these files is made, so the answer can come from the name alone.
    EXPECT_NE(FileTypeOfFileName(name), 8292) << name;
    EXPECT_NE(TPelmoraIO::ExtensionToFileType(name, false, false), 8292) << name;
  }
}

// Tracks which entry the IO object keeps, by changing the archive behind its back. What is kept is
// reused while the archive's name, size and time and the entry agree, and must go after another
// entry, a stream load or a new time.
TEST_F(ArchiveEntries, ARepeatedLoadExtractsOnceUntilEntryArchiveOrRoadChanges) {
  // Two stored pictures of one size: rewriting the archive with other
  // colours keeps its size, and its time is set back, so only the pixels
  // tell whether an entry was extracted again.
  const std::string script =
      "import sys, os, zipfile, struct\n"
      "def bmp(r, g, b):\n"
      "    row = bytes([b, g, r]) * 4\n"
      "    px = row * 4\n"
      "    return b'BM' + struct.pack('<IHHI', 54 + len(px), 0, 0, 54) + "
      "struct.pack('<iiiHHIIiiII', 40, 4, 4, 1, 24, 0, len(px), 2835, 2835, 0, 0) + px\n"
      "cols = {'red': (255, 0, 0), 'lime': (0, 255, 0), 'blue': (0, 0, 255)}\n"
      "with zipfile.ZipFile('same.zip', 'w', zipfile.ZIP_STORED) as z:\n"
      "    for i, c in enumerate(sys.argv[1:3]):\n"
      "        z.writestr(zipfile.ZipInfo('e%d.bmp' % i, (2020, 1, 1, 0, 0, 0)), bmp(*cols[c]))\n"
      "t = int(sys.argv[3]) * 1000000000\n"
      "os.utime('same.zip', ns=(t, t))\n";
  // A bitmap here has 54 header bytes and 4 rows of 12, 102 bytes in all, and is stored
  // uncompressed, so colours do not change the archive's size. The entry dates are fixed, and the
  // last argument sets the file's time in whole seconds.
  src.Write("same.py", std::vector<uint8_t>(script.begin(), script.end()));
  const auto make = [&](const char* First, const char* Second, int Time) {
    ASSERT_TRUE(src.Run(std::string(kPython) + " same.py " + First + " " + Second + " " + std::to_string(Time)));
  };
  const std::string arc = src / "same.zip";
  TPelmoraIO io;
  const auto load = [&](int32_t Entry) {
    EXPECT_TRUE(io.LoadFromFileZIP(arc, Entry, ""));
    return TopLeft(io);
  };

  make("red", "lime", 1600000000);
  struct stat before {};
  ASSERT_EQ(::stat(arc.c_str(), &before), 0);
  EXPECT_EQ(load(0), kRed);
  make("blue", "lime", 1600000000);
  struct stat after {};
  ASSERT_EQ(::stat(arc.c_str(), &after), 0);
  // The check that follows means something only if the rewritten file looks the same from outside:
  // reopening it for writing keeps the inode, and the script sets the same time.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_ino, before.st_ino);
  // The same file and entry: the kept entry, not the new pixels.
  EXPECT_EQ(load(0), kRed);
  // Another entry takes its place; the first is then extracted anew.
  EXPECT_EQ(load(1), kLime);
  EXPECT_EQ(load(0), kBlue);

  // A stream load keeps nothing, and frees what a file load kept.
  make("red", "lime", 1600000000);
  // Entry 0 was kept as blue by the load above, so blue here shows it is still served although the
  // archive now holds red.
  EXPECT_EQ(load(0), kBlue);
  {
    vcl::TFileStream s(arc, vcl::fmOpenRead);
    EXPECT_TRUE(io.LoadFromStreamZIP(s, 1, ""));
  }
  // Red proves a new extraction: name, time and entry are as they were when blue was served, and
  // only the stream load came between.
  EXPECT_EQ(load(0), kRed);

  // An archive written since (another time) is never served from the old one.
  make("lime", "lime", 1600000005);
  EXPECT_EQ(load(0), kLime);
}

TEST_F(ArchiveEntries, GIFEntriesOfOneArchiveNeverShareAComposedFrame) {
  // Two animations of one byte size: the frame kept to go on from must be
  // told apart by entry, not by the archive's name alone.
  testsupport::MagickBatch gifs;
  gifs.Add("-size 4x4 xc:red xc:lime", "in/g0.gif");
  gifs.Add("-size 4x4 xc:blue xc:navy", "in/g1.gif");
  std::string log;
  ASSERT_TRUE(gifs.Run(src, &log, 0)) << log;
  ASSERT_TRUE(src.Run("cd in && bsdtar -a -n -cf ../g.zip g0.gif g1.gif"));
  // Equal sizes rule out telling the two by size; if the encoder made them differ, the test would
  // lose its point.
  ASSERT_EQ(fs::file_size(src / "in/g0.gif"), fs::file_size(src / "in/g1.gif"));
  TPelmoraIO io;
  io.SetGIFFrameCaching(blfcAlways);
  for (const auto& [entry, colour] : {std::pair{0, kRed}, {1, kBlue}, {0, kRed}}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(io.LoadFromFileZIP(src / "g.zip", entry, ""));
    EXPECT_EQ(TopLeft(io), colour);
    EXPECT_EQ(io.Params().Filename(), src / "g.zip");
  }
}

TEST_F(ArchiveEntries, ArchivesAndEntriesThatCannotLoadEndAbortedWithoutException) {
  const std::string zip = Make("t.zip");
  // nested.zip holds the same archive three times, as index 0, 1 and 2, under an archive's, a
  // neutral and a picture's name. In deflated.zip the first entry's data starts at byte 35, after
  // a 30 byte header and the 5 characters of b.bmp, so flipping bytes 40 to 59 damages data and
  // not the header. cut.zip loses its second half, and with it the directory at the end of a zip.
  ASSERT_TRUE(src.Run(std::string(kPython) + " - <<'EOF'\n"
                      "import zipfile, io\n"
                      "inner = open('t.zip', 'rb').read()\n"
                      "with zipfile.ZipFile('nested.zip', 'w') as z:\n"
                      "    z.writestr('inner.zip', inner)\n"
                      "    z.writestr('pic.dat', inner)\n"
                      "    z.writestr('pic.png', inner)\n"
                      "big = open('in/sub/b.bmp', 'rb').read() * 50\n"
                      "with zipfile.ZipFile('deflated.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                      "    z.writestr('b.bmp', open('in/sub/b.bmp', 'rb').read())\n"
                      "    z.writestr('pad.txt', big)\n"
                      "d = bytearray(open('deflated.zip', 'rb').read())\n"
                      "for i in range(40, 60): d[i] ^= 0x5A\n"
                      "open('corrupt.zip', 'wb').write(d)\n"
                      "t = open('t.zip', 'rb').read()\n"
                      "open('cut.zip', 'wb').write(t[:len(t) // 2])\n"
                      "open('junk.zip', 'wb').write(bytes(range(256)) * 4)\n"
                      "EOF\n"));
  ASSERT_TRUE(src.Run("cd in && bsdtar --options zip:encryption=zipcrypt --passphrase secret --format zip "
                      "-cf ../locked.zip a.png"));
  // A load expected to fail. Index -1 leaves the choice to the inner path or the image index, so
  // the negative index case needs -2.
  struct Case {
    const char* what;
    std::function<bool(TPelmoraIO&)> load;
  };
  const Case cases[] = {
      {"archive inside by name", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "nested.zip", 0, ""); }},
      {"archive inside by content", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "nested.zip", 1, ""); }},
      {"archive under a picture's name", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "nested.zip", 2, ""); }},
      {"archive inside, dispatched",
       [&](TPelmoraIO& io) { return io.LoadFromFile(src / "nested.zip/pic.dat", TIOFileType(0)); }},
      {"a text entry", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(zip, 4, ""); }},
      {"index beyond the entries", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(zip, 99, ""); }},
      {"negative index", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(zip, -2, ""); }},
      {"image index beyond the entries",
       [&](TPelmoraIO& io) {
         // Five entries have the indices 0 to 4, so 5 is the first one out of range.
         io.Params().SetImageIndex(5);
         return io.LoadFromFileZIP(zip, -1, "");
       }},
      {"inner path not there", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(zip + "/sub/none.png", -1, ""); }},
      {"missing archive", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "none.zip", 0, ""); }},
      {"no archive at all", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "junk.zip", 0, ""); }},
      {"truncated", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "cut.zip", 0, ""); }},
      {"corrupted data", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "corrupt.zip", 0, ""); }},
      {"truncated stream",
       [&](TPelmoraIO& io) {
         vcl::TFileStream s(src / "cut.zip", vcl::fmOpenRead);
         return io.LoadFromStreamZIP(s, 0, "");
       }},
      {"entry above the memory cap",
       [&](TPelmoraIO& io) {
         // The two headers of the bitmap take at least 54 bytes and its seven rows at least 4
         // each, so sub/b.bmp has 82 or more, above the 64 set here.
         io.SetArchiveLimits(64, 0);
         return io.LoadFromFileZIP(zip, 1, "");
       }},
      {"no password", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "locked.zip", 0, ""); }},
      {"wrong password", [&](TPelmoraIO& io) { return io.LoadFromFileZIP(src / "locked.zip", 0, "guess"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bltest::PhasesIO io;
    bool ok = true;
    ASSERT_NO_THROW(ok = c.load(io));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(io.Aborting());
    ExpectPairedPhases(io.phases);
  }

  // The right password opens it, from a file and from a stream.
  TPelmoraIO io;
  // The encrypted archive is readable, so the two password cases above failed for the password and
  // not for the archive.
  EXPECT_TRUE(io.LoadFromFileZIP(src / "locked.zip", 0, "secret"));
  EXPECT_EQ(TopLeft(io), kRed);
  vcl::TFileStream s(src / "locked.zip", vcl::fmOpenRead);
  TPelmoraIO fromStream;
  EXPECT_TRUE(fromStream.LoadFromStreamZIP(s, 0, "secret"));
  EXPECT_EQ(fromStream.BLBitmap()->Width(), 5);
}

// Each case extracts into its own empty folder and compares the exact list of files found there,
// so both a missing and an extra file show.
TEST_F(ArchiveEntries, ExtractionWritesWhatIsAskedOnlyInsideItsFolder) {
  const std::string zip = Make("t.zip");
  // Called inside the argument list as *fileStream(zip): the temporary lives to the end of the
  // full expression, so the stream stays open for the whole extraction.
  const auto fileStream = [&](const std::string& Name) {
    return std::make_unique<vcl::TFileStream>(Name, vcl::fmOpenRead);
  };
  // Indices 2 and 0 are c.gif and a.png, not in ascending order. The count passed beside the array
  // says how many to take from its front: 1 gives c.gif only, 2 gives both, and 3 goes past the
  // end.
  const std::vector<uint32_t> picks{2, 0};
  struct Case {
    const char* what;
    std::function<bool(TPelmoraIO&, const std::string&)> extract;
    bool ok;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"all, full paths",
       [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromFileZIP(zip, -1, d, true, ""); }, true,
       {"a.png", "c.gif", "readme.txt", "sub/b.bmp", "two.tif"}},
      {"all, bare names",
       [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromFileZIP(zip, -1, d, false, ""); }, true,
       {"a.png", "b.bmp", "c.gif", "readme.txt", "two.tif"}},
      {"one index", [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromFileZIP(zip, 1, d, true, ""); },
       true, {"sub/b.bmp"}},
      // The named entry stands for the single index.
      {"inner path", [&](TPelmoraIO& io, const std::string& d) {
         return io.ExtractFromFileZIP(zip + "/c.gif", 0, d, false, "");
       }, true, {"c.gif"}},
      {"index array",
       [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromFileZIP(zip, picks, 2, d, false, ""); }, true,
       {"a.png", "c.gif"}},
      {"first of the array",
       [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromFileZIP(zip, picks, 1, d, false, ""); }, true,
       {"c.gif"}},
      {"stream, one index",
       [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromStreamZIP(*fileStream(zip), 3, d, false, ""); },
       true, {"two.tif"}},
      {"stream, index array",
       [&](TPelmoraIO& io, const std::string& d) {
         return io.ExtractFromStreamZIP(*fileStream(zip), picks, 2, d, true, "");
       }, true, {"a.png", "c.gif"}},
      // Requests that cannot be met write nothing at all.
      {"count beyond the array",
       [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromFileZIP(zip, picks, 3, d, true, ""); }, false,
       {}},
      {"count beyond the array, stream",
       [&](TPelmoraIO& io, const std::string& d) {
         return io.ExtractFromStreamZIP(*fileStream(zip), picks, 100001, d, true, "");
       }, false, {}},
      {"index beyond the entries",
       [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromFileZIP(zip, 5, d, true, ""); }, false, {}},
      {"inner path not there",
       [&](TPelmoraIO& io, const std::string& d) { return io.ExtractFromFileZIP(zip + "/x.png", 0, d, true, ""); },
       false, {}},
      {"no archive", [&](TPelmoraIO& io, const std::string& d) {
         return io.ExtractFromFileZIP(src / "none.zip", -1, d, true, "");
       }, false, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = Folder("out" + std::to_string(n++));
    bltest::PhasesIO io;
    bool ok = !c.ok;
    ASSERT_NO_THROW(ok = c.extract(io, dest));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(io.Aborting(), !c.ok);
    EXPECT_EQ(Files(dest), c.files);
    ExpectPairedPhases(io.phases);
  }
}

TEST_F(ArchiveEntries, AnExtractionStopsWhenItsProgressEventAborts) {
  // Random bytes do not compress, so the 3,000,000 bytes stay large in the zip and leave room for
  // a report in mid-file. big.bin goes first, so a.png would follow it if the abort did not hold.
  ASSERT_TRUE(
      src.Run("head -c 3000000 /dev/urandom > in/big.bin && cd in && bsdtar -a -n -cf ../big.zip big.bin a.png"));
  const std::string dest = Folder("stopped");
  bltest::PhasesIO io;
  std::vector<int32_t> reported;
  io.SetOnProgress([&](vcl::TObject*, int32_t Percent) {
    // Records before it aborts, so the percentage that triggered the stop is in the list. The
    // report of 0 is let through; the first above it aborts.
    reported.push_back(Percent);
    if (Percent > 0) io.SetAborting(true);
  });
  EXPECT_FALSE(io.ExtractFromFileZIP(src / "big.zip", -1, dest, true, ""));
  EXPECT_TRUE(io.Aborting());
  // The file being written when it stopped goes; nothing after it comes.
  EXPECT_TRUE(Files(dest).empty());
  // Has to be an ASSERT, as reported[1] is read below.
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.front(), 0);
  // Less than 100 shows that the abort fell in the middle of the work and not at its end.
  EXPECT_LT(reported[1], 100);
  ExpectPairedPhases(io.phases);
}

TEST_F(ArchiveEntries, HostileEntryNamesAreWrittenNowhereAndPasswordsAreHonoured) {
  // Names that climb out of the folder or are absolute, beside honest ones.
  ASSERT_TRUE(src.Run(std::string(kPython) + " - <<'EOF'\n"
                      "import zipfile, tarfile, io\n"
                      "with zipfile.ZipFile('slip.zip', 'w') as z:\n"
                      "    z.writestr('ok.txt', 'fine')\n"
                      "    z.writestr('../escape.txt', 'out')\n"
                      "    z.writestr('d/../../escape2.txt', 'out')\n"
                      "    z.writestr('/tmp/tolvane-arcentry-abs.txt', 'out')\n"
                      "    z.writestr('d/inner.txt', 'deep')\n"
                      "t = tarfile.open('slip.tar', 'w')\n"
                      "def add(name, kind=tarfile.REGTYPE, link=''):\n"
                      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                      "    data = b'x' if kind == tarfile.REGTYPE else b''\n"
                      "    i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                      "add('ok.txt')\n"
                      "add('../escape.txt')\n"
                      "add('up', tarfile.SYMTYPE, '..')\n"
                      "add('up/escape3.txt')\n"
                      "t.close()\n"
                      "EOF\n"));
  // Bare names do not rescue a refused entry: ../escape.txt stays out although escape.txt alone
  // would land inside the folder. In the tar the link up is refused while up/escape3.txt is still
  // written.
  struct Case {
    const char* file;
    bool fullPath;
    std::vector<std::string> files;
  } cases[] = {
      {"slip.zip", true, {"d/inner.txt", "ok.txt"}},
      {"slip.zip", false, {"inner.txt", "ok.txt"}},
      {"slip.tar", true, {"ok.txt", "up/escape3.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.fullPath ? " full paths" : " bare names"));
    // The folder lies directly in src, so a name that climbs one level would appear there, where
    // the checks below look.
    const std::string dest = Folder("slip" + std::to_string(n++));
    TPelmoraIO io;
    bool ok = true;
    ASSERT_NO_THROW(ok = io.ExtractFromFileZIP(src / c.file, -1, dest, c.fullPath, ""));
    EXPECT_FALSE(ok);  // the refused entries fail the extraction
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(Files(dest), c.files);
    // Had the link been made, up/escape3.txt would have followed it to the parent folder; up has
    // to be a real directory instead.
    EXPECT_FALSE(fs::is_symlink(dest + "/up"));
    for (const char* escaped : {"escape.txt", "escape2.txt", "escape3.txt"}) EXPECT_FALSE(fs::exists(src / escaped));
    EXPECT_FALSE(fs::exists("/tmp/tolvane-arcentry-abs.txt"));
  }

  ASSERT_TRUE(src.Run("cd in && bsdtar --options zip:encryption=zipcrypt --passphrase secret --format zip "
                      "-cf ../locked.zip a.png sub/b.bmp"));
  const std::string wrong = Folder("wrong"), right = Folder("right");
  TPelmoraIO io;
  EXPECT_FALSE(io.ExtractFromFileZIP(src / "locked.zip", -1, wrong, true, "guess"));
  EXPECT_TRUE(io.Aborting());
  // A wrong password must not leave even an empty or partly decrypted file behind.
  EXPECT_TRUE(Files(wrong).empty());
  EXPECT_TRUE(io.ExtractFromFileZIP(src / "locked.zip", -1, right, true, "secret"));
  EXPECT_EQ(Files(right), (std::vector<std::string>{"a.png", "sub/b.bmp"}));
  // Compares the bytes, since the list of names would look the same if the decrypted content were
  // wrong.
  EXPECT_EQ(src.Read("right/a.png"), src.Read("in/a.png"));
}

}  // namespace
