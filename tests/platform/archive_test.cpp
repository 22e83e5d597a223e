// The archive reader: listings against bsdtar, entry bytes against the
// files packed, passwords, hostile names and entry kinds that must never
// write outside the destination, the byte caps, progress and damaged input.
#include "platform/archive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_streams.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Absolute path, so the scripts do not depend on the search path. Each use joins it into a command
// for the scratch folder's Run, where script and output names such as make.py stay relative to
// that folder.
const char* const kPython = "/usr/bin/python3";

// Draws one 32-bit number per byte and keeps its low eight bits. The same seed gives the same
// bytes on every run, and such data hardly compresses, so the packed files stay about as large as
// their content and the damage tests have real data to cut into.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(gen());
  return b;
}

// A file that is missing or cannot be opened gives an empty vector, not an error. A comparison
// with non-empty expected bytes then fails, which is how the tests notice a file that was not
// written.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, so callers can name nested paths directly, and replaces an
// existing file's content. The damage test relies on that to reuse one file name for every round.
void WriteFile(const std::string& path, const Bytes& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Writes the characters alone, with no terminator or added line end, so the size on disk equals
// the string's length.
void WriteText(const std::string& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

// Copies from the start of the memory up to Size(), whatever the position is. Bytes that were in
// the stream before an extraction therefore show up in the result too.
Bytes StreamBytes(vcl::TMemoryStream& s) {
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return Bytes(p, p + s.Size());
}

// Empty lines are dropped, so what remains of a tool's listing is one element per entry name.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Every regular file under Root, relative, sorted.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> out;
  // The iterator lists links but does not descend into linked folders. Links are collected next to
  // regular files so that one left by an extraction shows up; plain folders are not, so an empty
  // result still allows empty folders.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() || e.is_symlink()) out.push_back(fs::relative(e.path(), root).string());
  // Directory order is unspecified, so the names are sorted here and the expected lists in the
  // tests must be written in sorted order.
  std::sort(out.begin(), out.end());
  return out;
}

// A sink that keeps nothing and counts what it is given: the cap tests
// feed it gigabytes.
class TCountingStream : public vcl::TStream {
public:
  int64_t Read(void*, int64_t) override { return 0; }
  // Advances the position and grows the size as a real stream would, but drops the data. A count
  // of zero or less is accepted as nothing written.
  int64_t Write(const void*, int64_t Count) override {
    if (Count <= 0) return 0;
    fPos += Count;
    fSize = std::max(fSize, fPos);
    written += Count;
    return Count;
  }
  // The three origins resolve to 0, the current position or the size. A target before the start
  // returns -1 and leaves the position alone; one past the end is allowed and changes the size
  // only once something is written there.
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    const int64_t base = Origin == vcl::soBeginning ? 0 : Origin == vcl::soCurrent ? fPos : fSize;
    if (base + Offset < 0) return -1;
    fPos = base + Offset;
    return fPos;
  }
  int64_t Size() override { return fSize; }
  // Cuts or grows the size without touching the position or the written total. That separation
  // lets a test see that a failed extraction was rolled back (Size() is 0) and still learn how
  // many bytes came out before it stopped.
  void SetSize(int64_t NewSize) override { fSize = NewSize; }

  // Running total of the bytes accepted; neither seeking nor resizing lowers it.
  int64_t written = 0;

private:
  int64_t fPos = 0;
  int64_t fSize = 0;
};

// The packed tree: a small file, a text, a folder with a file of several
// read blocks.
struct Tree {
  // The sizes are 5000, 13 and 150000 bytes, and the progress test repeats them as numbers, so a
  // change here must be made there as well. The two binary files use different seeds, so mixing
  // them up cannot go unnoticed.
  explicit Tree(const ScratchFolder& f) : root(f / "src") {
    WriteFile(root + "/a.png", RandomBytes(5000, 1));
    WriteText(root + "/notes.txt", "not an image\n");
    WriteFile(root + "/sub/b.bin", RandomBytes(150000, 2));
  }
  // Reads the source file afresh on each call, so the expected bytes come from what was really
  // packed and not from a second copy in memory.
  Bytes Content(const std::string& name) const { return ReadFile(root + "/" + name); }
  std::string root;
};

// Holds borrowed pointers. Whoever builds one from a std::string, as the password test does, must
// keep that string alive while the Kind is in use.
struct Kind {
  const char* name;
  const char* file;
  const char* options;  // bsdtar options that pick the kind
};

// The order matters: tests that need just one format take element 0, the zip. The three compressed
// tars use the same ustar format as the plain one, so they differ from it only in the compression
// around it.
const Kind kKinds[] = {
    {"zip", "t.zip", "--format zip"},      {"tar", "t.tar", "--format ustar"},
    {"tar.gz", "t.tar.gz", "--format ustar -z"}, {"tar.bz2", "t.tar.bz2", "--format ustar -j"},
    {"tar.xz", "t.tar.xz", "--format ustar -J"}, {"7z", "t.7z", "--format 7zip"},
};

// The names follow -C, so they are stored relative to the tree and in this order, which makes
// a.png entry 0 of the zip. Extra options go before -C, where bsdtar still reads them as options.
// Packing the same kind again in one scratch folder overwrites the earlier archive.
std::string Pack(const ScratchFolder& f, const Tree& tree, const Kind& kind, const std::string& extra = "") {
  const std::string out = f / kind.file;
  RunTool("bsdtar -cf '" + out + "' " + kind.options + " " + extra + " -C '" + tree.root + "' a.png notes.txt sub");
  return out;
}

// ---- Listing and entry bytes -------------------------------------------------

TEST(ArchiveReader, ListsLikeBsdtarAndGivesTheFilesBytes) {
  ScratchFolder f;
  Tree tree(f);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string file = Pack(f, tree, kind);
    // The reference listing comes from bsdtar itself, so names, order and the folder's entry must
    // all agree with it, not just the set of files.
    const std::vector<std::string> expected = Lines(RunTool("bsdtar -tf '" + file + "'"));

    // From the file, and from a stream whose archive starts after other
    // bytes (the reader works from the stream's position on).
    vcl::TMemoryStream held;
    const Bytes junk = {'j', 'u', 'n', 'k', '!', '!', '!'};
    held.WriteBuffer(junk.data(), static_cast<int64_t>(junk.size()));
    const Bytes packed = ReadFile(file);
    held.WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
    // Leaves the position at 7, just behind the junk. Offsets stored inside an archive count from
    // its own start, so the reader has to add this base to each one; taking stream offset 0 as the
    // start would land in the junk.
    held.SetPosition(static_cast<int64_t>(junk.size()));

    // Road 0 opens the file by name and road 1 the stream. Nothing in road 0 touches the held
    // stream, so its position is still 7 when road 1 opens it.
    for (int road = 0; road < 2; ++road) {
      SCOPED_TRACE(road == 0 ? "file" : "stream");
      arc::TArchiveReader reader;
      ASSERT_TRUE(road == 0 ? reader.OpenFile(file) : reader.OpenStream(held)) << reader.LastError();
      std::vector<std::string> names;
      for (int32_t i = 0; i < reader.Count(); ++i) names.push_back(reader.Entry(i).Name);
      EXPECT_EQ(names, expected);

      for (const char* want : {"a.png", "notes.txt", "sub/b.bin"}) {
        // Looks the entry up by name instead of assuming an index, since the formats need not list
        // entries in the same order.
        const int32_t i = reader.IndexOf(want);
        ASSERT_GE(i, 0) << want;
        const arc::TArchiveEntry& e = reader.Entry(i);
        EXPECT_EQ(e.Kind, arc::aekFile);
        EXPECT_EQ(e.Size, static_cast<int64_t>(tree.Content(want).size()));
        EXPECT_GT(e.Modified, 40000.0);  // a date after 2009
        EXPECT_FALSE(e.Encrypted);
        vcl::TMemoryStream out;
        ASSERT_TRUE(reader.ExtractItem(i, out)) << want << ": " << reader.LastError();
        EXPECT_EQ(StreamBytes(out), tree.Content(want)) << want;
      }
      // The folder is found without a trailing slash, however the listing spells its name.
      const int32_t folder = reader.IndexOf("sub");
      ASSERT_GE(folder, 0);
      EXPECT_EQ(reader.Entry(folder).Kind, arc::aekFolder);
      vcl::TMemoryStream out;
      // A folder has no bytes to give, and an index past the end or below zero is refused;
      // ExtractItem reports all three by returning false. Entry() differs: it throws EListError
      // for the same kind of bad index.
      EXPECT_FALSE(reader.ExtractItem(folder, out));
      EXPECT_FALSE(reader.ExtractItem(reader.Count(), out));
      EXPECT_FALSE(reader.ExtractItem(-1, out));
      EXPECT_THROW(reader.Entry(reader.Count()), vcl::EListError);
      // The free function opens the file by itself and has to count what the reader counts, the
      // folder entry included.
      EXPECT_EQ(arc::ArchiveEntryCount(file), reader.Count());
    }
  }
}

// Lookup treats a backslash like a slash and ignores a leading "./", so a caller may pass a path
// in either style. A name that is not in the archive gives -1.
TEST(ArchiveReader, EntryBytesGoAtTheStreamsPositionAndLookupIgnoresSeparatorStyle) {
  ScratchFolder f;
  Tree tree(f);
  arc::TArchiveReader reader;
  ASSERT_TRUE(reader.OpenFile(Pack(f, tree, kKinds[0])));
  EXPECT_EQ(reader.IndexOf("sub\\b.bin"), reader.IndexOf("sub/b.bin"));
  EXPECT_EQ(reader.IndexOf("./notes.txt"), reader.IndexOf("notes.txt"));
  EXPECT_EQ(reader.IndexOf("missing.png"), -1);

  vcl::TMemoryStream out;
  // The position is 4 after this write, so the 13 bytes of notes.txt must follow it and give 17 in
  // all. An extraction that rewound or cleared the stream would lose the head.
  out.WriteBuffer("head", 4);
  ASSERT_TRUE(reader.ExtractItem(reader.IndexOf("notes.txt"), out));
  Bytes expected = {'h', 'e', 'a', 'd'};
  const Bytes text = tree.Content("notes.txt");
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(StreamBytes(out), expected);
}

// The scripts write the letter as a Python escape, so make.py itself stays plain ASCII. U+00E4 is
// the two bytes C3 A4 in UTF-8, and both the zip and the pax tar must list the name in that form.
// In the C++ literal the hex escape ends at the p, which is no hex digit.
TEST(ArchiveReader, NamesComeOutAsUtf8) {
  ScratchFolder f;
  WriteText(f / "make.py",
            "import zipfile, tarfile, io, sys\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    z.writestr('bilder/\\u00e4pfel.png', b'x')\n"
            "with tarfile.open(sys.argv[2], 'w', format=tarfile.PAX_FORMAT) as t:\n"
            "    i = tarfile.TarInfo('bilder/\\u00e4pfel.png'); i.size = 1\n"
            "    t.addfile(i, io.BytesIO(b'x'))\n");
  ASSERT_TRUE(f.Run(std::string(kPython) + " make.py u.zip u.tar"));
  for (const char* file : {"u.zip", "u.tar"}) {
    arc::TArchiveReader reader;
    ASSERT_TRUE(reader.OpenFile(f / file)) << reader.LastError();
    ASSERT_EQ(reader.Count(), 1);
    EXPECT_EQ(reader.Entry(0).Name, "bilder/\xC3\xA4pfel.png") << file;
  }
}

// ---- Extraction --------------------------------------------------------------

TEST(ArchiveExtraction, FullPathsBareNamesAndChosenEntries) {
  ScratchFolder f;
  Tree tree(f);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string file = Pack(f, tree, kind);
    arc::TArchiveReader reader;
    ASSERT_TRUE(reader.OpenFile(file));

    const std::string full = f / (std::string("full-") + kind.name);
    // One destination per format, so files left by one kind cannot satisfy the checks of the next.
    fs::create_directory(full);
    ASSERT_TRUE(reader.ExtractAll(full, true)) << reader.LastError();
    EXPECT_EQ(FilesUnder(full), (std::vector<std::string>{"a.png", "notes.txt", "sub/b.bin"}));
    EXPECT_EQ(ReadFile(full + "/sub/b.bin"), tree.Content("sub/b.bin"));
    EXPECT_EQ(ReadFile(full + "/a.png"), tree.Content("a.png"));
    // Again over the files of the first run: they are replaced.
    WriteText(full + "/a.png", "older");
    ASSERT_TRUE(reader.ExtractAll(full, true)) << reader.LastError();
    EXPECT_EQ(ReadFile(full + "/a.png"), tree.Content("a.png"));

    const std::string bare = f / (std::string("bare-") + kind.name);
    fs::create_directory(bare);
    // Without full paths the folder part is dropped: sub/b.bin lands as b.bin beside the others,
    // and no sub folder may appear.
    ASSERT_TRUE(reader.ExtractAll(bare, false)) << reader.LastError();
    EXPECT_EQ(FilesUnder(bare), (std::vector<std::string>{"a.png", "b.bin", "notes.txt"}));
    EXPECT_FALSE(fs::exists(bare + "/sub"));
    EXPECT_EQ(ReadFile(bare + "/b.bin"), tree.Content("sub/b.bin"));

    const std::string some = f / (std::string("some-") + kind.name);
    fs::create_directory(some);
    // The later entry is named first on purpose: the caller's list need not follow archive order,
    // and both files must still come out. If IndexOf returned -1, the cast would make it a huge
    // index, and the extraction below would fail.
    const uint32_t chosen[] = {static_cast<uint32_t>(reader.IndexOf("sub/b.bin")),
                               static_cast<uint32_t>(reader.IndexOf("a.png"))};
    ASSERT_TRUE(reader.Extract(some, chosen, true)) << reader.LastError();
    EXPECT_EQ(FilesUnder(some), (std::vector<std::string>{"a.png", "sub/b.bin"}));

    // An index past the entries fails before anything is written.
    const std::string none = f / (std::string("none-") + kind.name);
    fs::create_directory(none);
    // The first index is valid and the second is one past the last entry. The whole list has to be
    // checked before the first write, or entry 0 would already be in the folder when the bad index
    // is met.
    const uint32_t wrong[] = {0, static_cast<uint32_t>(reader.Count())};
    EXPECT_FALSE(reader.Extract(none, wrong, true));
    EXPECT_TRUE(FilesUnder(none).empty());
  }
}

// Packing "." stores the folder itself as "./" and puts that prefix on the other names. Such an
// entry stands for the destination itself, so the checks that refuse paths leading outside must
// let it through and not fail the whole extraction.
TEST(ArchiveExtraction, AnArchiveOfTheCurrentFolderExtracts) {
  ScratchFolder f;
  Tree tree(f);
  RunTool("bsdtar -cf '" + (f / "dot.tar") + "' --format ustar -C '" + tree.root + "' .");
  arc::TArchiveReader reader;
  ASSERT_TRUE(reader.OpenFile(f / "dot.tar"));
  EXPECT_EQ(reader.Entry(0).Name, "./");
  const std::string dest = f / "dest";
  fs::create_directory(dest);
  ASSERT_TRUE(reader.ExtractAll(dest, true)) << reader.LastError();
  EXPECT_EQ(FilesUnder(dest), (std::vector<std::string>{"a.png", "notes.txt", "sub/b.bin"}));
}

// A destination that is not there is made with its parents; one that
// cannot be a folder fails with nothing written.
TEST(ArchiveExtraction, MissingDestinationIsMadeWithItsParents) {
  ScratchFolder f;
  Tree tree(f);
  arc::TArchiveReader reader;
  ASSERT_TRUE(reader.OpenFile(Pack(f, tree, kKinds[0])));
  // Neither "new" nor "deeper" exists yet, so two levels have to be created. Listing from "new"
  // shows that the files went below the deeper one.
  ASSERT_TRUE(reader.ExtractAll(f / "new/deeper", true)) << reader.LastError();
  EXPECT_EQ(FilesUnder(f / "new"), (std::vector<std::string>{"deeper/a.png", "deeper/notes.txt", "deeper/sub/b.bin"}));
  EXPECT_EQ(ReadFile(f / "new/deeper/sub/b.bin"), tree.Content("sub/b.bin"));
  // Entry 0 is a.png, the first name given to bsdtar. This repeats the check for Extract with a
  // chosen list and bare names.
  const uint32_t first[] = {0};
  ASSERT_TRUE(reader.Extract(f / "other/one", first, false)) << reader.LastError();
  EXPECT_EQ(FilesUnder(f / "other"), std::vector<std::string>{"one/a.png"});

  WriteText(f / "plain.txt", "a file");
  // Three destinations that cannot become folders: an existing regular file, a path below that
  // file, and an empty name. The file must keep its content, so the extraction may not remove it
  // to make room for a folder.
  EXPECT_FALSE(reader.ExtractAll(f / "plain.txt", true));
  EXPECT_FALSE(reader.ExtractAll(f / "plain.txt/below", true));
  EXPECT_FALSE(reader.ExtractAll("", true));
  EXPECT_EQ(ReadFile(f / "plain.txt"), (Bytes{'a', ' ', 'f', 'i', 'l', 'e'}));
}

// Archives that try to write outside the destination: parent steps,
// absolute names, links (symbolic and hard) and a device, next to one
// harmless file and one with set-id bits.
const char* const kHostileScript = R"PY(
import io, sys, tarfile, zipfile
outside = sys.argv[1]
def add(t, name, data=b'', **kw):
    i = tarfile.TarInfo(name)
    for k, v in kw.items(): setattr(i, k, v)
    i.size = len(data) if i.type == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(data) if i.type == tarfile.REGTYPE else None)
with tarfile.open('hostile.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    add(t, 'ok.txt', b'fine')
    add(t, '../up.txt', b'escaped')
    add(t, 'deep/../../up2.txt', b'escaped')
    add(t, outside + '/abs.txt', b'escaped')
    add(t, 'esc', type=tarfile.SYMTYPE, linkname=outside)
    add(t, 'esc/through.txt', b'escaped')
    add(t, 'hard', type=tarfile.LNKTYPE, linkname=outside + '/victim.txt')
    add(t, 'dev', type=tarfile.CHRTYPE, devmajor=1, devminor=3)
    add(t, 'suid.bin', b'#!/bin/sh\n', mode=0o6777)
with zipfile.ZipFile('hostile.zip', 'w') as z:
    z.writestr('ok.txt', b'fine')
    z.writestr(zipfile.ZipInfo('../up.txt'), b'escaped')
    z.writestr(zipfile.ZipInfo(outside + '/abs.txt'), b'escaped')
    z.writestr(zipfile.ZipInfo('..\\win.txt'), b'escaped')
    link = zipfile.ZipInfo('esc')
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    z.writestr(link, outside)
    z.writestr(zipfile.ZipInfo('esc/through.txt'), b'escaped')
)PY";

// Every combination of format, naming mode and existing or new destination is run. The "outside"
// folder sits beside the destinations in the scratch folder and holds a victim file, so an escape
// shows up as an extra name or changed content there.
TEST(ArchiveExtraction, HostileEntriesNeverWriteOutsideTheDestination) {
  ScratchFolder f;
  const std::string outside = f / "outside";
  fs::create_directory(outside);
  WriteText(outside + "/victim.txt", "untouched");
  WriteText(f / "make.py", kHostileScript);
  ASSERT_TRUE(f.Run(std::string(kPython) + " make.py '" + outside + "'"));

  for (const char* file : {"hostile.tar", "hostile.zip"}) {
    for (bool fullPath : {true, false}) {
      // A destination that is not there yet is made by the extraction;
      // the names inside it are refused all the same.
      for (bool existing : {true, false}) {
        SCOPED_TRACE(std::string(file) + (fullPath ? " full paths" : " bare names") + (existing ? "" : ", made"));
        // When the destination is to be made, it lies one level deeper, as "/d" under a folder
        // that does not exist either. A single parent step then ends in that made folder and not
        // in the scratch folder, which is why both places are checked below.
        const std::string dest = existing ? f / (std::string("dest-") + file + (fullPath ? "-full" : "-bare"))
                                          : f / (std::string("made-") + file + (fullPath ? "-full" : "-bare")) + "/d";
        if (existing) fs::create_directory(dest);
        arc::TArchiveReader reader;
        ASSERT_TRUE(reader.OpenFile(f / file)) << reader.LastError();
        // The result is false because some entries are refused, yet ok.txt must still be written:
        // a refusal skips that entry and does not end the run.
        EXPECT_FALSE(reader.ExtractAll(dest, fullPath));
        EXPECT_FALSE(reader.LastError().empty());

        // Nothing escaped, nothing was linked, the harmless file is there.
        EXPECT_EQ(FilesUnder(outside), std::vector<std::string>{"victim.txt"});
        EXPECT_EQ(ReadFile(outside + "/victim.txt"), (Bytes{'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
        EXPECT_FALSE(fs::exists(f / "up.txt"));
        // The name deep/../../up2.txt enters one folder and leaves two, so it resolves to the
        // destination's parent. A check that looked only for a leading ".." would miss it.
        EXPECT_FALSE(fs::exists(f / "up2.txt"));
        EXPECT_FALSE(fs::exists(fs::path(dest).parent_path() / "up.txt"));
        EXPECT_FALSE(fs::exists(fs::path(dest).parent_path() / "up2.txt"));
        EXPECT_EQ(ReadFile(dest + "/ok.txt"), (Bytes{'f', 'i', 'n', 'e'}));
        for (const std::string& name : FilesUnder(dest)) {
          // The names that try to leave must not appear at all, not even shortened: with bare
          // names, ../up.txt is refused and not saved as up.txt. The file through.txt is allowed
          // because, with the esc link refused, its path is an ordinary folder inside the
          // destination.
          const std::string bare = fs::path(name).filename().string();
          EXPECT_TRUE(bare == "ok.txt" || bare == "through.txt" || bare == "suid.bin") << name;
        }
        for (const auto& e : fs::recursive_directory_iterator(dest)) {
          EXPECT_FALSE(e.is_symlink()) << e.path();
          EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
          // lstat looks at the entry itself, where stat would follow a link and describe its
          // target.
          struct stat st;
          ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
          // Mask 07000 covers the set-user, set-group and sticky bits. The tar stores suid.bin
          // with mode 06777, so the 06000 part has to be dropped when the file is made.
          EXPECT_EQ(st.st_mode & 07000, 0u) << e.path();
          if (S_ISREG(st.st_mode)) {
            // A count of 1 means that no other name shares the file's data, so the "hard" entry
            // did not tie anything here to the victim.
            EXPECT_EQ(st.st_nlink, 1u) << e.path();
          }
          // Files belong to the user who runs the extraction, whatever owner the archive records.
          EXPECT_EQ(st.st_uid, getuid());
        }
        // The links and the device are refused one by one as well.
        for (const char* name : {"esc", "hard", "dev"}) {
          const int32_t i = reader.IndexOf(name);
          // The zip has no "hard" or "dev" entry, so those lookups give -1 there and are skipped.
          if (i < 0) continue;
          EXPECT_NE(reader.Entry(i).Kind, arc::aekFile) << name;
          vcl::TMemoryStream out;
          EXPECT_FALSE(reader.ExtractItem(i, out)) << name;
          const uint32_t one[] = {static_cast<uint32_t>(i)};
          EXPECT_FALSE(reader.Extract(dest, one, fullPath)) << name;
        }
      }
    }
  }
}

// Here the links exist before the extraction, so refusing link entries in the archive is not
// enough; the way to each target has to be checked on disk as well.
TEST(ArchiveExtraction, LinksAlreadyInTheDestinationAreNotFollowed) {
  ScratchFolder f;
  const std::string outside = f / "outside";
  fs::create_directory(outside);
  WriteText(outside + "/victim.txt", "untouched");
  WriteText(f / "make.py",
            "import zipfile\n"
            "with zipfile.ZipFile('t.zip', 'w') as z:\n"
            "    z.writestr('esc/through.txt', b'escaped')\n"
            "    z.writestr('victim.txt', b'escaped')\n"
            "    z.writestr('fine.txt', b'fine')\n"
            "    z.writestr('shared.txt', b'replaced')\n");
  ASSERT_TRUE(f.Run(std::string(kPython) + " make.py"));
  const std::string dest = f / "dest";
  fs::create_directory(dest);
  // Writing esc/through.txt through this link would create a file in "outside", and writing
  // victim.txt through the next one would overwrite the victim. Both entries must be refused, with
  // the links left in place.
  fs::create_directory_symlink(outside, dest + "/esc");
  fs::create_symlink(outside + "/victim.txt", dest + "/victim.txt");
  // A hard link inside the destination to a file outside: the entry of its
  // name replaces the link, it does not write into the shared file.
  WriteText(outside + "/shared.txt", "untouched");
  // A hard link looks like a plain file, so it cannot be refused as a symbolic link can. Opening
  // it for writing would change the data shared with the outside name; putting a new file in its
  // place changes only the destination.
  fs::create_hard_link(outside + "/shared.txt", dest + "/shared.txt");

  arc::TArchiveReader reader;
  ASSERT_TRUE(reader.OpenFile(f / "t.zip"));
  // False because of the two entries that meet symbolic links; fine.txt and shared.txt are still
  // extracted, as the checks below show.
  EXPECT_FALSE(reader.ExtractAll(dest, true));
  EXPECT_EQ(FilesUnder(outside), (std::vector<std::string>{"shared.txt", "victim.txt"}));
  EXPECT_EQ(ReadFile(outside + "/victim.txt"), (Bytes{'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
  EXPECT_EQ(ReadFile(outside + "/shared.txt"), (Bytes{'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
  EXPECT_EQ(ReadFile(dest + "/shared.txt"), (Bytes{'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd'}));
  EXPECT_EQ(ReadFile(dest + "/fine.txt"), (Bytes{'f', 'i', 'n', 'e'}));
  // The links the user made stay as they were.
  EXPECT_TRUE(fs::is_symlink(dest + "/esc"));
  EXPECT_TRUE(fs::is_symlink(dest + "/victim.txt"));
}

// ---- Passwords ---------------------------------------------------------------

TEST(ArchivePassword, EncryptedZipNeedsTheRightPassword) {
  ScratchFolder f;
  Tree tree(f);
  for (const char* method : {"zipcrypt", "aes256"}) {
    SCOPED_TRACE(method);
    const std::string name = std::string(method) + ".zip";
    // Borrows the characters of the string above, which lives for the whole round. The method name
    // also gives each archive its own file name.
    const Kind kind = {method, name.c_str(), "--format zip"};
    const std::string file =
        Pack(f, tree, kind, std::string("--options zip:encryption=") + method + " --passphrase 'open sesame'");

    struct Case {
      const char* password;
      bool opens;
    };
    // An empty password stands for none given. It must fail like a wrong one, not open the entry.
    for (const Case c : {Case{"", false}, Case{"wrong", false}, Case{"open sesame", true}}) {
      SCOPED_TRACE(c.password);
      arc::TArchiveReader reader;
      // The listing is readable without the password; the data is not.
      ASSERT_TRUE(reader.OpenFile(file, c.password)) << reader.LastError();
      const int32_t i = reader.IndexOf("sub/b.bin");
      ASSERT_GE(i, 0);
      EXPECT_TRUE(reader.Entry(i).Encrypted);
      vcl::TMemoryStream out;
      EXPECT_EQ(reader.ExtractItem(i, out), c.opens) << reader.LastError();
      if (c.opens) {
        EXPECT_EQ(StreamBytes(out), tree.Content("sub/b.bin"));
      } else {
        // After a failure the stream must be as empty as before, so that half-decrypted or wrong
        // bytes never reach the caller.
        EXPECT_EQ(out.Size(), 0);
      }

      const std::string dest = f / (std::string("dest-") + method + "-" + c.password);
      fs::create_directory(dest);
      EXPECT_EQ(reader.ExtractAll(dest, true), c.opens);
      if (c.opens) {
        EXPECT_EQ(ReadFile(dest + "/sub/b.bin"), tree.Content("sub/b.bin"));
      } else {
        // Each file in this archive is encrypted, so without the password no file may remain on
        // disk, not even an empty or partial one.
        EXPECT_EQ(FilesUnder(dest).size(), 0u);
      }
    }
  }
}

// ---- Caps --------------------------------------------------------------------

// A zip holding one entry of 2 GiB of zeros and a tar.gz holding 256 MiB of
// them, a few MB on disk. The deflate stream repeats one fully flushed
// block; the gzip file chains members (a gzip file may hold several). The
// tar.gz stays smaller because listing it decompresses all of it.
const char* const kBombScript = R"PY(
import gzip, struct, tarfile, zlib
Z = bytes(1 << 20)
N = 2048
c = zlib.compressobj(9, zlib.DEFLATED, -15)
first = c.compress(Z) + c.flush(zlib.Z_FULL_FLUSH)
again = c.compress(Z) + c.flush(zlib.Z_FULL_FLUSH)
data = first + again * (N - 1) + c.flush(zlib.Z_FINISH)
name = b'zeros.bin'
size = N << 20
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, 0, len(data), size, len(name), 0) + name
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0, 0, len(data), size,
                      len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local) + len(data), 0)
with open('bomb.zip', 'wb') as f:
    f.write(local + data + central + end)
info = tarfile.TarInfo('zeros.bin')
info.size = 256 << 20
block = gzip.compress(Z, 9)
with open('bomb.tar.gz', 'wb') as f:
    f.write(gzip.compress(info.tobuf(tarfile.USTAR_FORMAT)))
    for _ in range(256):
        f.write(block)
    f.write(gzip.compress(bytes(1024)))
)PY";

// Googletest builds a new fixture for each test, so every test here gets its own scratch folder
// and makes both archives anew. A script that fails ends SetUp with a fatal failure, and the test
// body is then not run.
class ArchiveCaps : public testing::Test {
protected:
  void SetUp() override {
    WriteText(f / "make.py", kBombScript);
    ASSERT_TRUE(f.Run(std::string(kPython) + " make.py"));
  }
  ScratchFolder f;
};

TEST_F(ArchiveCaps, AnEntryReadIntoMemoryStopsAtOneGibibyte) {
  ASSERT_LT(fs::file_size(f / "bomb.zip"), 4u << 20);
  arc::TArchiveReader reader;
  // Without the ratio rule, which would stop it long before.
  arc::TArchiveLimits noRatio;
  // Zero turns the ratio rule off, which leaves the byte cap as the limit under test.
  noRatio.ExpansionRatio = 0;
  reader.SetLimits(noRatio);
  ASSERT_TRUE(reader.OpenFile(f / "bomb.zip")) << reader.LastError();
  ASSERT_EQ(reader.Count(), 1);
  // The directory declares the full 2 GiB and listing accepts it; only the extraction is limited.
  EXPECT_EQ(reader.Entry(0).Size, int64_t(2) << 30);
  TCountingStream sink;
  EXPECT_FALSE(reader.ExtractItem(0, sink));
  EXPECT_LE(sink.written, arc::MaxEntryBytesInMemory);
  // Together the two bounds put the stop within the last MiB before 1 GiB. The cap thus works by
  // counting what comes out: refusing the entry for its declared size would leave the total at 0.
  EXPECT_GT(sink.written, arc::MaxEntryBytesInMemory - (1 << 20));
  // The sink took almost 1 GiB, yet its size is back to 0, so the failed extraction cut the stream
  // back to where it began.
  EXPECT_EQ(sink.Size(), 0);
  EXPECT_NE(reader.LastError().find("larger"), std::string::npos) << reader.LastError();
}

// Past the bytes that are always allowed, what comes out may not pass the
// ratio times what was read: the 2 GiB entry of a few MB stops there, in
// memory and on disk, and the partial file goes.
TEST_F(ArchiveCaps, TheRatioRuleStopsABombSoonAfterTheFreeBytes) {
  for (const char* file : {"bomb.zip", "bomb.tar.gz"}) {
    SCOPED_TRACE(file);
    arc::TArchiveReader reader;
    ASSERT_EQ(reader.Limits().ExpansionRatio, arc::DefaultExpansionRatio);
    // Listing the tar.gz decompresses it all, so the rule stops it there
    // (ArchiveCaps.ListingACompressedTarHoldsToTheRatio); the entry is
    // reached here with the rule off for the listing only.
    if (std::string(file) == "bomb.tar.gz") {
      arc::TArchiveLimits noRatio;
      noRatio.ExpansionRatio = 0;
      reader.SetLimits(noRatio);
    }
    ASSERT_TRUE(reader.OpenFile(f / file)) << reader.LastError();
    // Fresh limits bring the default ratio back on the reader that is already open, so new limits
    // take effect for the reads that follow without opening the archive again.
    reader.SetLimits(arc::TArchiveLimits());
    TCountingStream sink;
    EXPECT_FALSE(reader.ExtractItem(0, sink));
    EXPECT_GT(sink.written, arc::RatioFreeBytes - (1 << 20));
    // Zeros deflate at roughly 1000 to 1, far above the allowed 100. The ratio is therefore
    // already exceeded when the free bytes run out, and the stop comes within 1 MiB of that point.
    EXPECT_LE(sink.written, arc::RatioFreeBytes + (1 << 20));
    EXPECT_EQ(sink.Size(), 0);
    EXPECT_NE(reader.LastError().find("100 times"), std::string::npos) << reader.LastError();

    const std::string dest = f / (std::string("ratio-") + file);
    fs::create_directory(dest);
    EXPECT_FALSE(reader.ExtractAll(dest, true));
    EXPECT_NE(reader.LastError().find("100 times"), std::string::npos) << reader.LastError();
    EXPECT_TRUE(FilesUnder(dest).empty());

    bool visited = false;
    // The lambda sets the flag and returns true in one expression. The visitor is called with
    // complete entries, so one that breaks the ratio must not reach it, and the flag stays false.
    EXPECT_FALSE(reader.ReadFiles([&](int32_t, vcl::TMemoryStream&) { return visited = true; }));
    EXPECT_FALSE(visited);
  }
  // A ratio the caller sets holds instead; bytes that compress less pass.
  arc::TArchiveReader reader;
  ASSERT_TRUE(reader.OpenFile(f / "bomb.zip")) << reader.LastError();
  arc::TArchiveLimits loose;
  // 5000 is well above the roughly 1000 to 1 that these zeros reach, so the ratio no longer stops
  // the read. The 128 MiB memory cap does, and the message names the size and not the ratio.
  loose.ExpansionRatio = 5000;
  loose.EntryBytesInMemory = 128 << 20;
  reader.SetLimits(loose);
  TCountingStream sink;
  EXPECT_FALSE(reader.ExtractItem(0, sink));
  EXPECT_NE(reader.LastError().find("larger"), std::string::npos) << reader.LastError();
  EXPECT_GT(sink.written, 127 << 20);
}

TEST_F(ArchiveCaps, ListingACompressedTarStopsAtItsCap) {
  arc::TArchiveReader reader;
  arc::TArchiveLimits small;
  // 64 MiB is a quarter of the 256 MiB that lie behind the single header. Walking to the end of
  // the tar has to decompress them, so the cap is met although the listing would hold one entry.
  small.ListingBytes = 64 << 20;
  small.ExpansionRatio = 0;
  reader.SetLimits(small);
  EXPECT_FALSE(reader.OpenFile(f / "bomb.tar.gz"));
  EXPECT_NE(reader.LastError().find("cap"), std::string::npos) << reader.LastError();
  arc::TArchiveLimits noRatio;
  noRatio.ExpansionRatio = 0;
  // These limits start from the defaults, so the listing cap rises from 64 MiB to its default
  // again on the same reader. Limits are thus held to fixed maximums and not to the values set
  // before, and a reader can be opened again after a failed open.
  reader.SetLimits(noRatio);
  ASSERT_TRUE(reader.OpenFile(f / "bomb.tar.gz")) << reader.LastError();
  EXPECT_EQ(reader.Count(), 1);
}

// The walk over a compressed tar decompresses the data between the
// headers: 256 MiB of zeros from about 260 KB of gzip members, or a few KB
// of concatenated bzip2 streams behind a three-byte picture whose entry
// claims 1 GiB, pass the ratio soon after the free bytes, and the listing
// stops there with the rule's reason instead of walking to the cap.
TEST_F(ArchiveCaps, ListingACompressedTarHoldsToTheRatio) {
  // The header and the three bytes abc are followed by 8 blocks of 40 MiB of zeros, 320 MiB in
  // all. The entry claims 1 GiB, so the walk takes the zeros for its data and has to decompress
  // them to look for the next header.
  WriteText(f / "trailing.py", R"PY(
import bz2, tarfile
info = tarfile.TarInfo('a.png')
info.size = 1 << 30
block = bz2.compress(bytes(40 << 20), 9)
with open('trailing.tar.bz2', 'wb') as f:
    f.write(bz2.compress(info.tobuf(tarfile.GNU_FORMAT) + b'abc'))
    for _ in range(8):
        f.write(block)
)PY");
  ASSERT_TRUE(f.Run(std::string(kPython) + " trailing.py"));
  ASSERT_LT(fs::file_size(f / "trailing.tar.bz2"), 8u << 10);
  for (const char* file : {"bomb.tar.gz", "trailing.tar.bz2"}) {
    SCOPED_TRACE(file);
    arc::TArchiveReader reader;
    EXPECT_FALSE(reader.OpenFile(f / file));
    // A listing that is stopped leaves the reader closed, not open with the entries found so far.
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_NE(reader.LastError().find("100 times"), std::string::npos) << reader.LastError();
  }
}

TEST_F(ArchiveCaps, LoweredCapsStopEarlyAndRemoveThePartialFile) {
  for (const char* file : {"bomb.zip", "bomb.tar.gz"}) {
    SCOPED_TRACE(file);
    arc::TArchiveReader reader;
    arc::TArchiveLimits noRatio;
    noRatio.ExpansionRatio = 0;
    reader.SetLimits(noRatio);
    ASSERT_TRUE(reader.OpenFile(f / file)) << reader.LastError();
    // Fresh limits, so the ratio rule is on again. The caps of 4 MiB in memory and 16 MiB on disk
    // are reached first, which is why the message expected below is about size.
    arc::TArchiveLimits limits;
    limits.EntryBytesInMemory = 4 << 20;
    limits.ExtractionBytes = 16 << 20;
    reader.SetLimits(limits);

    vcl::TMemoryStream memory;
    memory.WriteBuffer("keep", 4);
    EXPECT_FALSE(reader.ExtractItem(0, memory));
    // The stream goes back to the 4 bytes and the position it had before the call. Clearing it to
    // 0 would destroy data the caller had already put there.
    EXPECT_EQ(memory.Size(), 4);
    EXPECT_EQ(memory.Position(), 4);

    const std::string dest = f / (std::string("dest-") + file);
    fs::create_directory(dest);
    EXPECT_FALSE(reader.ExtractAll(dest, true));
    EXPECT_NE(reader.LastError().find("larger"), std::string::npos) << reader.LastError();
    EXPECT_TRUE(FilesUnder(dest).empty());
  }
}

// ---- Reading every file in one walk ----------------------------------------------

TEST(ArchiveReadFiles, VisitsEveryFileOnceInOrderReadingTheArchiveAboutOnce) {
  ScratchFolder f;
  // Many small entries with folders between: a reader that went back to
  // the start for each entry would read the archive thousands of times.
  ASSERT_TRUE(f.Run(std::string(kPython) + " - <<'EOF'\n"
                    "import zipfile, tarfile, io\n"
                    "names = []\n"
                    "with zipfile.ZipFile('many.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    for i in range(3000):\n"
                    "        if i % 1000 == 0: z.writestr('d%d/' % i, b'')\n"
                    "        z.writestr('d%d/f%05d.bin' % (i - i % 1000, i), b'entry %d ' % i * (1 + i % 7))\n"
                    "with tarfile.open('many.tar.gz', 'w:gz') as t:\n"
                    "    for i in range(3000):\n"
                    "        data = b'entry %d ' % i * (1 + i % 7)\n"
                    "        info = tarfile.TarInfo('f%05d.bin' % i); info.size = len(data)\n"
                    "        t.addfile(info, io.BytesIO(data))\n"
                    "EOF\n"));
  for (const char* file : {"many.zip", "many.tar.gz"}) {
    SCOPED_TRACE(file);
    testsupport::TReadCounter stream(f / file);
    arc::TArchiveReader reader;
    ASSERT_TRUE(reader.OpenStream(stream)) << reader.LastError();
    // Bytes read by opening alone; subtracting them later leaves what the walk itself has read.
    const int64_t listed = stream.bytes;
    std::vector<int32_t> seen;
    bool same = true;
    ASSERT_TRUE(reader.ReadFiles([&](int32_t Index, vcl::TMemoryStream& Data) {
      seen.push_back(Index);
      // The last nine characters of a name such as f00012.bin are 00012.bin, and the first five of
      // those give 12. The entry's number thus comes from its name and not from its index, which
      // the zip's folder entries shift.
      const int32_t i = std::stoi(reader.Entry(Index).Name.substr(reader.Entry(Index).Name.size() - 9, 5));
      std::string want;
      // Rebuilds what the script wrote: entry 8 holds its text 1 + 8 % 7 = 2 times, "entry 8 entry
      // 8 ".
      for (int k = 0; k < 1 + i % 7; ++k) want += "entry " + std::to_string(i) + " ";
      // Each entry must arrive with the position at 0 and with no bytes of the entry before it.
      // The results are gathered in one flag, so a fault does not print thousands of failures.
      same = same && Data.Position() == 0 &&
             std::string(static_cast<const char*>(Data.Memory()), static_cast<size_t>(Data.Size())) == want;
      return true;
    })) << reader.LastError();
    EXPECT_TRUE(same);
    // The zip also lists three folders (d0, d1000 and d2000), which must not be visited; files
    // alone make 3000.
    ASSERT_EQ(seen.size(), 3000u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    for (int32_t i : seen) EXPECT_EQ(reader.Entry(i).Kind, arc::aekFile);
    // The walk reads the archive about once more (a walk per entry would
    // read the zip's directory alone 3000 times).
    EXPECT_LE(stream.bytes - listed, 2 * static_cast<int64_t>(fs::file_size(f / file)));

    // The visitor ends the walk when it likes; the result is still true.
    int32_t visits = 0;
    // The tenth visit returns false and ends the walk. Stopping this way is the caller's choice,
    // not an error, so the result is true. It also shows that a reader can be walked a second
    // time.
    EXPECT_TRUE(reader.ReadFiles([&](int32_t, vcl::TMemoryStream&) { return ++visits < 10; }));
    EXPECT_EQ(visits, 10);
  }
  // A reader that was never opened reports false and does not throw.
  arc::TArchiveReader closed;
  EXPECT_FALSE(closed.ReadFiles([](int32_t, vcl::TMemoryStream&) { return true; }));
}

// Values above the maximum are brought down to it without an error, so a caller who needs to know
// what holds must read Limits() back. The last two lines pin the constants at 1 GiB and 16 GiB;
// the int64_t casts keep the shifts from overflowing an int.
TEST(ArchiveLimits, CanBeLoweredButNeverRaised) {
  arc::TArchiveReader reader;
  EXPECT_EQ(reader.Limits().EntryBytesInMemory, arc::MaxEntryBytesInMemory);
  EXPECT_EQ(reader.Limits().ExtractionBytes, arc::MaxExtractionBytes);
  arc::TArchiveLimits big;
  big.EntryBytesInMemory = arc::MaxEntryBytesInMemory * 4;
  big.ExtractionBytes = arc::MaxExtractionBytes * 4;
  reader.SetLimits(big);
  EXPECT_EQ(reader.Limits().EntryBytesInMemory, arc::MaxEntryBytesInMemory);
  EXPECT_EQ(reader.Limits().ExtractionBytes, arc::MaxExtractionBytes);
  EXPECT_EQ(arc::MaxEntryBytesInMemory, int64_t(1) << 30);
  EXPECT_EQ(arc::MaxExtractionBytes, int64_t(16) << 30);
}

// ---- Progress ----------------------------------------------------------------

TEST(ArchiveProgress, ReportsTheTotalThenBytesAndCanStop) {
  ScratchFolder f;
  Tree tree(f);
  arc::TArchiveReader reader;
  ASSERT_TRUE(reader.OpenFile(Pack(f, tree, kKinds[0])));

  std::vector<std::pair<bool, int64_t>> calls;
  // The first argument tells whether the value is the total or the bytes done so far. Returning
  // false lets the extraction go on; true stops it.
  reader.SetProgress([&](bool total, int64_t value) {
    calls.emplace_back(total, value);
    return false;
  });
  const std::string all = f / "all";
  fs::create_directory(all);
  ASSERT_TRUE(reader.ExtractAll(all, true)) << reader.LastError();
  // The sizes of the three files in Tree, 155013 bytes together.
  const int64_t sum = 5000 + 13 + 150000;
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), std::make_pair(true, sum));
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].first);
    // Element 0 is the total, so the comparison starts with the second byte report. The values add
    // up over all files and do not start again with each one.
    if (i > 1) {
      EXPECT_GE(calls[i].second, calls[i - 1].second);
    }
  }
  EXPECT_EQ(calls.back().second, sum);

  // Stopping in the middle of the big file keeps the files before it and
  // removes the one being written.
  reader.SetProgress([&](bool total, int64_t value) { return !total && value > 5000 + 13; });
  const std::string stopped = f / "stopped";
  fs::create_directory(stopped);
  EXPECT_FALSE(reader.ExtractAll(stopped, true));
  EXPECT_EQ(FilesUnder(stopped), (std::vector<std::string>{"a.png", "notes.txt"}));
}

// ---- Damaged input and the content test --------------------------------------

TEST(ArchiveDamage, TruncatedAndCorruptedArchivesFailCleanly) {
  ScratchFolder f;
  Tree tree(f);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const Bytes whole = ReadFile(Pack(f, tree, kind));
    std::vector<Bytes> damaged;
    // Five truncations, from an empty file to one that lacks only its last byte. Their order
    // counts, because the check at the end of the loop goes by the index.
    for (size_t keep : {size_t(0), size_t(10), size_t(300), whole.size() / 2, whole.size() - 1})
      damaged.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    for (size_t at : {size_t(0), size_t(40), whole.size() / 3, whole.size() / 2, whole.size() - 30}) {
      Bytes b = whole;
      // A byte changed by a non-zero XOR always differs from the original, so each round really
      // damages its stretch of 16 bytes. The minimum keeps the loop inside the buffer.
      for (size_t k = at; k < std::min(b.size(), at + 16); ++k) b[k] ^= 0x5A;
      damaged.push_back(b);
    }
    // Keeping 0, 10 or 300 bytes or half of the archive must cost some entry its data. The fifth
    // cut is left out, since losing one last byte may only touch the end of the archive and not a
    // file.
    const size_t truncations = 4;  // the first four lose the data of some entry
    for (size_t n = 0; n < damaged.size(); ++n) {
      SCOPED_TRACE(n);
      const std::string file = f / "damaged.bin";
      WriteFile(file, damaged[n]);
      arc::TArchiveReader reader;
      if (!reader.OpenFile(file)) {
        EXPECT_FALSE(reader.LastError().empty());
        // A file that cannot be opened counts as 0 entries, with no exception and no negative
        // value.
        EXPECT_EQ(arc::ArchiveEntryCount(file), 0);
        continue;
      }
      // What opens either gives the packed bytes or fails; never other bytes
      // silently, except where the kind keeps no check of its data (tar).
      bool anyFailed = false;
      for (int32_t i = 0; i < reader.Count(); ++i) {
        if (reader.Entry(i).Kind != arc::aekFile) continue;
        vcl::TMemoryStream out;
        if (!reader.ExtractItem(i, out)) {
          anyFailed = true;
          // Entries may fail here, but a failed one must leave nothing behind in the stream.
          EXPECT_EQ(out.Size(), 0);
        }
      }
      const std::string dest = f / ("dest-" + std::to_string(n) + kind.name);
      fs::create_directory(dest);
      // The result is ignored because it depends on where the damage fell. What matters is the
      // next loop: whatever was written must carry one of the three packed names, even if the
      // damage hit a header.
      reader.ExtractAll(dest, true);
      for (const std::string& name : FilesUnder(dest)) {
        EXPECT_TRUE(name == "a.png" || name == "notes.txt" || name == "sub/b.bin") << name;
      }
      if (n < truncations) {
        EXPECT_TRUE(anyFailed) << "a truncated archive gave every entry";
      }
    }
  }
}

TEST(ArchiveProbe, KnowsArchivesByContentAndKeepsThePosition) {
  ScratchFolder f;
  Tree tree(f);
  WriteText(f / "plain.txt", std::string(3000, 'x'));
  // The -k option keeps plain.txt, which is needed again for bzip2 and as a case of its own.
  RunTool("gzip -k '" + (f / "plain.txt") + "'");
  RunTool("bzip2 -k '" + (f / "plain.txt") + "'");

  struct Case {
    std::string file;
    bool archive;
  };
  std::vector<Case> cases;
  for (const Kind& kind : kKinds) cases.push_back({Pack(f, tree, kind), true});
  cases.push_back({f / "plain.txt.gz", false});   // compressed, but no tar inside
  cases.push_back({f / "plain.txt.bz2", false});
  cases.push_back({f / "plain.txt", false});
  cases.push_back({tree.root + "/a.png", false});  // random bytes
  WriteFile(f / "empty.bin", {});
  cases.push_back({f / "empty.bin", false});
  // Just the first two bytes of a zip signature: too little to count as an archive, and a probe
  // must cope with a stream that ends so early.
  WriteText(f / "pk.bin", "PK");
  cases.push_back({f / "pk.bin", false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    vcl::TMemoryStream s;
    s.WriteBuffer("abc", 3);
    const Bytes b = ReadFile(c.file);
    if (!b.empty()) s.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
    // The probe has to judge from position 3, behind the prefix, and put the position back there
    // whatever its answer, so the caller can go on to open the same stream.
    s.SetPosition(3);
    EXPECT_EQ(arc::IsArchiveStream(s), c.archive);
    EXPECT_EQ(s.Position(), 3);
  }
}

// The files hold a single x, so the split goes by extension and by what exists on disk, not by
// content.
TEST(ArchivePaths, SplitsAtAnExistingArchiveFile) {
  ScratchFolder f;
  WriteText(f / "pics.zip", "x");
  WriteText(f / "Old.TAR", "x");
  // A folder with an archive's extension; the path through it must not be split.
  fs::create_directory(f / "folder.zip");

  struct Case {
    std::string name, archive, inner;
  };
  // Each row is the input, the expected archive and the expected inner name. Either separator
  // splits, and the extension matches in any case, as Old.TAR shows. Where no archive is found the
  // whole input comes back as the archive with an empty inner name; pics.zipper shows that the
  // extension must end where the path component does.
  const std::vector<Case> cases = {
      {f / "pics.zip/sub/a.png", f / "pics.zip", "sub/a.png"},
      {f / "pics.zip\\a.png", f / "pics.zip", "a.png"},
      {f / "Old.TAR/x.gif", f / "Old.TAR", "x.gif"},
      {f / "pics.zip", f / "pics.zip", ""},
      {f / "missing.zip/a.png", f / "missing.zip/a.png", ""},
      {f / "folder.zip/a.png", f / "folder.zip/a.png", ""},  // a folder is no archive
      {f / "pics.zipper/a.png", f / "pics.zipper/a.png", ""},
  };
  for (const Case& c : cases) {
    std::string archive, inner;
    arc::SplitArchivePath(c.name, archive, inner);
    EXPECT_EQ(archive, c.archive) << c.name;
    EXPECT_EQ(inner, c.inner) << c.name;
    // The predicate agrees with the split: it is true when an inner name is left, so pics.zip on
    // its own is not an entry path.
    EXPECT_EQ(arc::IsArchiveEntryPath(c.name), !c.inner.empty()) << c.name;
  }
}

}  // namespace
