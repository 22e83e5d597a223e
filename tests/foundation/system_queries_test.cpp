/*
 * Checks the file, version and clipboard queries against answers known in advance: permission bits
 * the tests set, program files they build and a version block assembled byte by byte. Version text
 * is tested at two levels, the whole way from a file on disk and the block parser alone, where
 * single bytes can be damaged. Several tests preset the output to "stale", so that a string left
 * untouched is told apart from one that was cleared.
 */
#include "foundation/system_queries.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

class ReadOnlyFile : public testing::Test {
protected:
  void SetUp() override {
    const char* dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; used as it is, it would put the file in the root directory.
    fName = std::string(dir && *dir ? dir : "/tmp") + "/roXXXXXX";
    // mkstemp replaces the X's inside fName itself, so the test and TearDown see the real path.
    const int fd = mkstemp(fName.data());
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { unlink(fName.c_str()); }
  std::string fName;
};

TEST_F(ReadOnlyFile, OnlyWhenNoWriteBitIsSet) {
  struct Case {
    mode_t mode;
    bool readOnly;
  };
  // One write bit for owner, group or others is enough to make a file writable: 0420 has just the
  // group's 0020 and 0402 just the others' 0002. Reading plays no part, so 0000 is read-only and
  // 0200 is not.
  const Case cases[] = {{0644, false}, {0444, true}, {0400, true}, {0000, true},
                        {0200, false}, {0420, false}, {0402, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(fName.c_str(), c.mode), 0);
    EXPECT_EQ(IsFileReadOnly(fName), c.readOnly) << std::oct << c.mode;
  }
  EXPECT_FALSE(IsFileReadOnly(fName + ".missing"));
  EXPECT_FALSE(IsFileReadOnly(""));
}

TEST(SystemQueries, AnswersWithoutABackend) {
  std::string text = "stale";
  GetFileVersionText("/bin/sh", text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(GetFileVersionText("/no/such/file"), "");
  EXPECT_FALSE(IsRemoteDesktop());
  EXPECT_FALSE(OpenClipboardRetry(true));
  EXPECT_FALSE(CopyTextToClipboard("text", true));
  EXPECT_FALSE(CopyTextToClipboard("text", false));
#if defined(__x86_64__)
  EXPECT_TRUE(IsMMXAvailable());  // part of every x86-64 processor
#elif !defined(__i386__)
  EXPECT_FALSE(IsMMXAvailable());
#endif
}

// Program files made with the MinGW resource compiler and linker: two
// with a version resource (32- and 64-bit), one with only data.
class FileVersion : public testing::Test {
protected:
  static void SetUpTestSuite() {
    fDir = new testsupport::ScratchFolder("tolvane-version");
    const std::string versioned =
        "1 VERSIONINFO\n"
        "FILEVERSION 1,1,0,14\n"
        "PRODUCTVERSION 9,8,7,6\n"
        "BEGIN\n"
        "  BLOCK \"StringFileInfo\"\n"
        "  BEGIN\n"
        "    BLOCK \"040904B0\"\n"
        "    BEGIN\n"
        "      VALUE \"FileVersion\", \"not this text\"\n"
        "    END\n"
        "  END\n"
        "END\n";
    // 65535 and 40000 exceed a signed 16-bit number; read as signed, 40000 would print as -25536.
    const std::string wide = "1 VERSIONINFO\nFILEVERSION 65535,2,300,40000\nBEGIN\nEND\n";
    const std::string plain = "101 RCDATA { 1, 2, 3 }\n";
    fDir->Write("v.rc", std::vector<uint8_t>(versioned.begin(), versioned.end()));
    fDir->Write("w.rc", std::vector<uint8_t>(wide.begin(), wide.end()));
    fDir->Write("p.rc", std::vector<uint8_t>(plain.begin(), plain.end()));
    std::string log;
    for (const char* arch : {"i686", "x86_64"})
      for (const char* name : {"v", "w", "p"}) {
        const std::string a = arch, n = name;
        const std::string out = n + (a == "i686" ? "32" : "64");
        // Once a build has failed, the && skips the remaining ones, and the test reports the log
        // through fOk.
        fOk = fOk && fDir->Run(a + "-w64-mingw32-windres --preprocessor=cpp -i " + n + ".rc -o " + out + ".o && " + a +
                                   "-w64-mingw32-ld --dll -e 0 -o " + out + ".dll " + out + ".o",
                               &log);
      }
    fLog = log;
  }
  static void TearDownTestSuite() {
    delete fDir;
    fDir = nullptr;
  }

  static testsupport::ScratchFolder* fDir;
  static bool fOk;
  static std::string fLog;
};

testsupport::ScratchFolder* FileVersion::fDir = nullptr;
bool FileVersion::fOk = true;
std::string FileVersion::fLog;

TEST_F(FileVersion, TheFixedFileVersionOfProgramFiles) {
  ASSERT_TRUE(fOk) << fLog;
  // The last two files are no linked programs: a resource script and an object file must give an
  // empty text too.
  const struct {
    const char* file;
    const char* text;
  } cases[] = {{"v32.dll", "1.1.0.14"},          {"v64.dll", "1.1.0.14"}, {"w32.dll", "65535.2.300.40000"},
               {"w64.dll", "65535.2.300.40000"}, {"p32.dll", ""},         {"p64.dll", ""},
               {"v.rc", ""},                     {"v64.o", ""}};
  for (const auto& c : cases) {
    std::string text = "stale";
    GetFileVersionText(fDir->File(c.file), text);
    EXPECT_EQ(text, c.text) << c.file;
  }
}

// The root block as the resource compiler writes it, with the fixed part
// holding 1.1.0.14.
std::vector<uint8_t> VersionBlock() {
  // Byte offsets, which the damage table below relies on: header 0 to 5, key 6 to 35, its NUL at
  // 36, padding at 38, and the fixed part of 13 dwords from 40 to 91.
  std::vector<uint8_t> b;
  auto word = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto dword = [&](uint32_t v) { word(v & 0xFFFF), word(v >> 16); };
  word(92);  // wLength: header, key, padding, fixed part
  word(52);  // wValueLength
  word(0);   // wType: binary
  for (char ch : std::string("VS_VERSION_INFO")) word(uint8_t(ch));
  word(0);
  word(0);  // padding to 32 bits
  dword(0xFEEF04BD);
  dword(0x00010000);
  dword(0x00010001);  // 1.1
  dword(0x0000000E);  // 0.14
  for (int i = 0; i < 9; ++i) dword(0);
  return b;
}

TEST(FileVersionBlock, BrokenBlocksGiveNoText) {
  std::string text;
  const std::vector<uint8_t> good = VersionBlock();
  // The undamaged block must pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(FileVersionTextFromBlock(good.data(), good.size(), text));
  EXPECT_EQ(text, "1.1.0.14");

  struct Case {
    const char* what;
    size_t at;  // byte to change, or the size to cut to (cut)
    uint8_t value;
    // The limits are missed by as little as one: 91 of 92 bytes, or a value length of 51 where the
    // fixed part takes 52. Offset 40 holds the signature's lowest byte, 0xBD.
    bool cut;
  } cases[] = {
      {"no bytes", 0, 0, true},
      {"header only", 6, 0, true},
      {"key cut short", 30, 0, true},
      {"fixed part cut short", 91, 0, true},
      {"wLength smaller than the fixed part", 0, 80, false},
      {"no value", 2, 0, false},
      {"value shorter than the fixed part", 2, 51, false},
      {"another key", 6, 'X', false},
      {"key without its NUL", 36, 'X', false},
      {"wrong signature", 40, 0xBE, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    if (c.cut)
      b.resize(c.at);
    else
      b[c.at] = c.value;
    text = "stale";
    EXPECT_FALSE(FileVersionTextFromBlock(b.data(), b.size(), text)) << c.what;
    EXPECT_EQ(text, "") << c.what;
  }
  EXPECT_FALSE(FileVersionTextFromBlock(nullptr, 92, text));
}

}  // namespace
