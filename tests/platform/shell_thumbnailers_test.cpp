// The desktop's thumbnailers: entry files and which one serves a type, the
// Exec line's quoting and field codes, and runs of real programs (shell
// scripts written by the test and the system's gdk-pixbuf thumbnailer):
// what they are given, failures, the time limit, and what is left behind.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/file_icons.h"
#include "platform/shell/shell_image.h"
#include "platform/shell/thumbnailers.h"
#include "platform/shell/thumbnails.h"
#include "tests/support/desktop_fixtures.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/thumbnailer_fixtures.h"

namespace {

using namespace testsupport;

std::vector<std::string> Lines(const std::string& Path) {
  std::ifstream in(Path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The centre of each quadrant has the fixture's colour (within Tolerance
// for lossy pictures); with alpha, the transparent one is transparent.
void ExpectQuadrants(const shell::TShellImage& Image, bool WithAlpha, int Tolerance = 0) {
  for (int q = 0; q < 4; ++q) {
    const bool right = (q & 1) != 0, bottom = (q & 2) != 0;
    const uint8_t* p = Image.Row(bottom ? Image.Height * 3 / 4 : Image.Height / 4) +
                       (right ? Image.Width * 3 / 4 : Image.Width / 4) * 4;
    const QuadrantColour want = Quadrant(right, bottom, WithAlpha);
    SCOPED_TRACE("quadrant " + std::to_string(q));
    EXPECT_NEAR(p[3], want.A, Tolerance);
    if (want.A == 0) continue;
    EXPECT_NEAR(p[2], want.R, Tolerance);
    EXPECT_NEAR(p[1], want.G, Tolerance);
    EXPECT_NEAR(p[0], want.B, Tolerance);
  }
}

// True once Pid has ended (gone, or a zombie nobody reaped yet). Killed
// processes die a moment after the signal, so this waits a while.
bool ProcessEnds(pid_t Pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes the fixture picture of Width x Height as a PNG to the path in $1.
std::string QuadrantScript(int Width, int Height) {
  const std::string w = std::to_string(Width / 2), h = std::to_string(Height / 2);
  return "convert '(' -size " + w + "x" + h + " xc:red -size " + w + "x" + h + " xc:lime +append ')' '(' -size " +
         w + "x" + h + " xc:blue -size " + w + "x" + h + " xc:white +append ')' -append PNG24:\"$1\"\n";
}

TEST(ThumbnailerExec, SplitsByTheDesktopQuotingRules) {
  const struct {
    const char* exec;
    std::vector<std::string> args;
  } cases[] = {
      {"/usr/bin/thumb -s %s %u %o", {"/usr/bin/thumb", "-s", "%s", "%u", "%o"}},
      // Quotes keep blanks; \" \$ \` \\ inside them are the characters
      // (written with the key file's own "\\" for a backslash).
      {R"("/opt/my thumb" "say \\"hi\\" \\$x \\`y\\` \\\\" plain)", {"/opt/my thumb", R"(say "hi" $x `y` \)", "plain"}},
      {R"(thumb "a"b"c d" "")", {"thumb", "abc d", ""}},
      {"  thumb\t%i   %o  ", {"thumb", "%i", "%o"}},
      // The key file's escapes: \s is a blank (and separates), \\ a
      // backslash, which outside quotes keeps the next character.
      {R"(thumb a\sb c\\ d)", {"thumb", "a", "b", "c d"}},
      {R"(thumb "%i")", {"thumb", "%i"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    std::vector<std::string> args;
    ASSERT_TRUE(shell::SplitExecLine(c.exec, args));
    EXPECT_EQ(args, c.args);
  }
  for (const char* bad : {"", "   ", R"(thumb "open)", R"("" %i)"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> args{"stale"};
    EXPECT_FALSE(shell::SplitExecLine(bad, args));
    EXPECT_TRUE(args.empty());
  }
}

TEST(ThumbnailerExec, ExpandsFieldCodesOnceAndDropsForeignOnes) {
  // A path that holds "%s" itself must come through as it is.
  const std::vector<std::string> args{"thumb", "-s", "%s", "%u", "--out=%o", "%i", "100%%", "%f", "%c%k", "a%", ""};
  const std::vector<std::string> want{"thumb",         "-s",        "256", "file:///x/100%25s.png", "--out=/t/o.png",
                                      "/x/100%s.png", "100%", "a", ""};
  EXPECT_EQ(shell::ExpandThumbnailerArguments(args, "/x/100%s.png", "file:///x/100%25s.png", "/t/o.png", 256), want);
}

TEST(ThumbnailerExec, RefusesLinesThatWouldReadAFileNameAsShellText) {
  const struct {
    const char* exec;
    bool safe;
  } cases[] = {
      {"/usr/bin/thumb -s %s %u %o", true},
      {R"("/opt/my thumb" "100%%" --in=%i --out=%o)", true},
      // The codes are the shell's positional arguments, never its text.
      {R"(bash -ec "exec thumb \\"\\$1\\" \\"\\$2\\"" sh %i %o)", true},
      {R"(/bin/sh -c "cp %i %o")", false},
      {R"(thumb "%i" %o)", false},
      {R"(thumb "--in=%u" %o)", false},
      // A backslash outside quotes joins the words just as quotes do.
      {R"(/bin/sh -c cp\\ %i\\ %o)", false},
      {R"(thumb \\%i %o)", false},
      {"/bin/sh -c %i", false},
      {"/usr/bin/dash -xc %u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    std::vector<std::string> split, safe{"stale"};
    ASSERT_TRUE(shell::SplitExecLine(c.exec, split));
    EXPECT_EQ(shell::SplitSafeExecLine(c.exec, safe), c.safe);
    EXPECT_EQ(safe, c.safe ? split : std::vector<std::string>());
  }
}

class Thumbnailers : public ::testing::Test {
protected:
  ScratchFolder scratch{"tolvane-thumbnailers"};
  PrivateDesktop desktop{scratch};

  std::string Sample(const std::string& Name, const std::vector<uint8_t>& Bytes = {1, 2, 3}) {
    scratch.Write(Name, Bytes);
    return scratch / Name;
  }

  // A PNG of the quadrant picture for scripts to hand back.
  std::string FixturePng() {
    PngFixture png;
    png.Path = scratch / "fixture.png";
    png.Width = 40;
    png.Height = 20;
    WritePngFixtures(scratch, {png});
    return png.Path;
  }

  // Every file named Name anywhere in the scratch folder.
  std::vector<std::string> FilesNamed(const std::string& Name) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(scratch.path, ec))
      if (e.path().filename() == Name) found.push_back(e.path().string());
    return found;
  }
};

TEST_F(Thumbnailers, TheMostImportantUsableEntryServesAType) {
  const std::string home = desktop.HomeThumbnailers(), data = desktop.DataThumbnailers();
  const std::string ok = desktop.Script("ok.sh", "exit 0\n");
  // The user's file of a name hides the data folder's file of that name,
  // even when the data folder's one would serve the type.
  desktop.Entry(home, "a.thumbnailer", "image/x-one", ok);
  desktop.Entry(data, "a.thumbnailer", "image/x-one;image/x-hidden;", ok);
  // Entries without Exec or MIME types, with a missing TryExec program, or
  // outside the entry group do not count; the next one by name does.
  desktop.Entry(data, "b.thumbnailer", "image/x-two", "");
  desktop.Entry(data, "c.thumbnailer", "image/x-two", ok, "/nonexistent/thumb");
  desktop.Entry(data, "d.thumbnailer", "image/X-Two", ok, "sh");
  desktop.Entry(data, "e.thumbnailer", "image/x-two", ok);
  scratch.Write("data/thumbnailers/f.thumbnailer",
                PrivateDesktop::Bytes("[Desktop Entry]\nExec=" + ok + "\nMimeType=image/x-three;\n"));
  scratch.Write("data/thumbnailers/g.notthumbnailer",
                PrivateDesktop::Bytes("[Thumbnailer Entry]\nExec=" + ok + "\nMimeType=image/x-three;\n"));

  const struct {
    const char* type;
    std::string entry;  // empty: none
  } cases[] = {{"image/x-one", home + "/a.thumbnailer"},
               {"image/x-hidden", ""},
               {"IMAGE/X-TWO", data + "/d.thumbnailer"},
               {"image/x-three", ""},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    shell::TThumbnailer entry;
    EXPECT_EQ(shell::FindThumbnailer(c.type, entry), !c.entry.empty());
    EXPECT_EQ(entry.EntryFile, c.entry);
    if (!c.entry.empty()) {
      EXPECT_EQ(entry.Exec, ok);
    }
  }
}

TEST_F(Thumbnailers, TheProgramGetsItsArgumentsAPrivateFolderAndNoInput) {
  ASSERT_EQ(std::system("command -v convert >/dev/null 2>&1"), 0) << "ImageMagick's convert is not installed";
  const std::string log = scratch / "args.log";
  const std::string script = desktop.Script(
      "thumb.sh", "log='" + log + "'\n: > \"$log\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
                  "for out; do :; done\n"
                  "pwd >> \"$log\"\nstat -c %a \"$(dirname \"$out\")\" >> \"$log\"\n"
                  "readlink /proc/$$/fd/0 >> \"$log\"\n"
                  "set -- \"$out\"\n" + QuadrantScript(60, 40));
  desktop.Entry(desktop.DataThumbnailers(), "test.thumbnailer", std::string(kTestMimeType) + ";",
                "\"" + script + "\" -s %s --in %i --uri %u \"100%%\" %o");
  const std::string file = Sample("my 'odd' file.tolvtest");
  ASSERT_EQ(shell::MimeTypeOfFile(file), kTestMimeType);

  shell::TShellImage image;
  ASSERT_TRUE(shell::LoadThumbnailerThumbnail(file, 96, 40, image));
  const std::vector<std::string> lines = Lines(log);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "-s");
  EXPECT_EQ(lines[1], "96");
  EXPECT_EQ(lines[2], "--in");
  EXPECT_EQ(lines[3], file);
  EXPECT_EQ(lines[5], shell::FileUri(file));
  EXPECT_EQ(lines[5], "file://" + scratch.path + "/my%20'odd'%20file.tolvtest");
  EXPECT_EQ(lines[6], "100%");
  const std::string output = lines[7];
  const std::string folder = std::filesystem::path(output).parent_path().string();
  // The output goes to a private folder in $TMPDIR, which is also where
  // the program runs; it is gone afterwards.
  EXPECT_EQ(std::filesystem::path(folder).parent_path().string(), desktop.TempFolder());
  EXPECT_EQ(lines[8], folder);
  EXPECT_EQ(lines[9], "700");
  EXPECT_EQ(lines[10], "/dev/null");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(desktop.TempLeftovers().empty());
  // Fits the box, never enlarged, upright.
  EXPECT_EQ(image.Width, 60);
  EXPECT_EQ(image.Height, 40);
  ExpectQuadrants(image, false);

  // Shrunk to fit a smaller box: the program is asked for the larger side.
  ASSERT_TRUE(shell::LoadThumbnailerThumbnail(file, 30, 30, image));
  EXPECT_EQ(Lines(log)[1], "30");
  EXPECT_EQ(image.Width, 30);
  EXPECT_EQ(image.Height, 20);
  ExpectQuadrants(image, false);
  // A box without bounds asks for the cache's large size and keeps the
  // picture as it came.
  ASSERT_TRUE(shell::LoadThumbnailerThumbnail(file, 0, 0, image));
  EXPECT_EQ(Lines(log)[1], "256");
  EXPECT_EQ(image.Width, 60);
  EXPECT_TRUE(desktop.CacheContents().empty());

  // A relative name reaches the program as an absolute path.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(scratch.path);
  const bool relative = shell::LoadThumbnailerThumbnail("my 'odd' file.tolvtest", 64, 64, image);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_EQ(Lines(log)[3], file);
}

TEST_F(Thumbnailers, FailuresAndProgramsThatWriteNothingGiveNoThumbnail) {
  ASSERT_EQ(std::system("command -v convert >/dev/null 2>&1"), 0) << "ImageMagick's convert is not installed";
  const std::string decoy = scratch / "decoy.png";
  ASSERT_EQ(std::system(("convert -size 20x20 xc:red '" + decoy + "'").c_str()), 0);
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"fails after writing", QuadrantScript(40, 40) + "exit 1\n"},
      {"writes nothing", "exit 0\n"},
      {"writes no PNG", "echo 'not a picture' > \"$1\"\n"},
      {"writes a cut PNG", QuadrantScript(40, 40) + "head -c 60 \"$1\" > \"$1.cut\" && mv \"$1.cut\" \"$1\"\n"},
      {"links elsewhere", "ln -s '" + decoy + "' \"$1\"\n"},
      {"writes a folder", "mkdir \"$1\"\n"},
      {"is killed", "kill -9 $$\n"},
  };
  const std::string file = Sample("sample.tolvtest");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = desktop.Script("thumb.sh", c.body);
    desktop.Entry(desktop.DataThumbnailers(), "test.thumbnailer", kTestMimeType, script + " %o");
    shell::TShellImage image;
    image.Width = 5;
    EXPECT_FALSE(shell::LoadThumbnailerThumbnail(file, 64, 64, image));
    EXPECT_TRUE(image.Empty());
    EXPECT_TRUE(desktop.TempLeftovers().empty());
  }
  // A program that cannot be started, a type nobody serves, and names that
  // are no regular files.
  desktop.Entry(desktop.DataThumbnailers(), "test.thumbnailer", kTestMimeType, "/nonexistent/thumb %o");
  shell::TShellImage image;
  EXPECT_FALSE(shell::LoadThumbnailerThumbnail(file, 64, 64, image));
  EXPECT_FALSE(shell::LoadThumbnailerThumbnail(Sample("sample.unknownext"), 64, 64, image));
  std::filesystem::create_directories(scratch / "folder.tolvtest");
  EXPECT_FALSE(shell::LoadThumbnailerThumbnail(scratch / "folder.tolvtest", 64, 64, image));
  EXPECT_FALSE(shell::LoadThumbnailerThumbnail(scratch / "missing.tolvtest", 64, 64, image));
  EXPECT_FALSE(shell::LoadThumbnailerThumbnail("", 64, 64, image));
  EXPECT_TRUE(desktop.TempLeftovers().empty());
}

TEST_F(Thumbnailers, AProgramPastTheTimeLimitIsStoppedWithWhatItStarted) {
  // The program and a child of its own both sleep far longer than the
  // limit; both must be gone when the call returns false.
  const std::string pids = scratch / "pids";
  const std::string script = desktop.Script(
      "slow.sh", "echo $$ > '" + pids + ".tmp'\nsleep 600 &\necho $! >> '" + pids + ".tmp'\nmv '" + pids + ".tmp' '" +
                     pids + "'\nwait\n");
  desktop.Entry(desktop.DataThumbnailers(), "slow.thumbnailer", kTestMimeType, script + " %o");
  shell::TShellImage image;
  EXPECT_FALSE(shell::LoadThumbnailerThumbnail(Sample("sample.tolvtest"), 64, 64, image));
  EXPECT_TRUE(image.Empty());
  EXPECT_TRUE(desktop.TempLeftovers().empty());
  const std::vector<std::string> started = Lines(pids);
  ASSERT_EQ(started.size(), 2u) << "the script did not start within the time limit";
  for (const std::string& pid : started) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(ProcessEnds(static_cast<pid_t>(std::stol(pid))));
  }
}

TEST_F(Thumbnailers, AFileNameNeverRunsAsShellText) {
  const std::string fixture = FixturePng();
  // Each name, read as shell text, leaves a file "INJECTED" next to the
  // private folder the program runs in.
  const std::vector<std::string> names = {"x$(cd ..;touch INJECTED).tolvtest", "x`cd ..;touch INJECTED`.tolvtest",
                                          "x;cd ..;touch INJECTED;.tolvtest", "x|cd ..;touch INJECTED|.tolvtest"};
  const std::string log = scratch / "name.log";
  const std::string careful = desktop.Script(
      "careful.sh", "printf '%s\\n' \"$1\" > '" + log + "'\n[ -f \"$1\" ] && cp '" + fixture + "' \"$2\"\n");
  const struct {
    std::string exec;
    bool loads;
  } lines[] = {
      {R"(/bin/sh -c "cp %i %o")", false},
      {R"(/bin/sh -c "cat %i > %o; cp )" + fixture + R"( %o")", false},
      {R"(/bin/sh -c cp\\ %u\\ %o)", false},
      {"/bin/sh -c %i", false},
      // A program that takes its arguments as they come gets the name whole.
      {careful + " %i %o", true},
  };
  for (const auto& line : lines) {
    desktop.Entry(desktop.DataThumbnailers(), "test.thumbnailer", kTestMimeType, line.exec);
    for (const std::string& name : names) {
      SCOPED_TRACE(line.exec + " with " + name);
      const std::string file = Sample(name);
      ASSERT_EQ(shell::MimeTypeOfFile(file), kTestMimeType);
      shell::TShellImage image;
      EXPECT_EQ(shell::LoadThumbnailerThumbnail(file, 64, 64, image), line.loads);
      EXPECT_EQ(image.Empty(), !line.loads);
      if (line.loads) {
        EXPECT_EQ(Lines(log), std::vector<std::string>{file});
      }
      EXPECT_TRUE(FilesNamed("INJECTED").empty());
      EXPECT_TRUE(desktop.TempLeftovers().empty());
      std::filesystem::remove(file);
    }
  }
}

// Whether Pid is still there at all, running or a zombie.
bool ProcessExists(pid_t Pid) { return ::kill(Pid, 0) == 0 || errno != ESRCH; }

TEST_F(Thumbnailers, NothingTheProgramStartsOutlivesTheCall) {
  // A sleeper in a session of its own, out of the program's group, that
  // writes its process id and then sleeps far past any limit.
  const std::string pid = scratch / "pid";
  const std::string escape = "setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 600' '" + pid + "'";
  const std::string waitForIt = "while [ ! -s '" + pid + "' ]; do sleep 0.01; done\n";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"leaves it behind and ends", escape + " &\n" + waitForIt + "exit 0\n"},
      {"leaves it behind through a child that ends", "( " + escape + " & )\n" + waitForIt + "exit 0\n"},
      {"runs past the time limit", escape + " &\n" + waitForIt + "sleep 600\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid);
    desktop.Entry(desktop.DataThumbnailers(), "test.thumbnailer", kTestMimeType,
                  desktop.Script("escape.sh", c.body) + " %o");
    shell::TShellImage image;
    EXPECT_FALSE(shell::LoadThumbnailerThumbnail(Sample("sample.tolvtest"), 64, 64, image, 3000));
    const std::vector<std::string> started = Lines(pid);
    ASSERT_EQ(started.size(), 1u) << "the sleeper did not start within the time limit";
    const pid_t sleeper = static_cast<pid_t>(std::stol(started[0]));
    // Killed and reaped before the call returned.
    EXPECT_FALSE(ProcessExists(sleeper));
    if (ProcessExists(sleeper)) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(desktop.TempLeftovers().empty());
  }
}

TEST_F(Thumbnailers, TheProgramRunsUnderLimitsOfMemoryProcessorTimeAndFileSize) {
  const std::string fixture = FixturePng();
  const std::string log = scratch / "limits.log";
  const struct {
    const char* name;
    const char* work;
    bool loads;
  } cases[] = {
      {"stays within them", "", true},
      // 1.5 GB of buffer, never touched: refused at once under the limit.
      {"allocates past the address space", "dd if=/dev/null of=/dev/null bs=1500M count=1 || exit 1\n", false},
      {"writes a file past the size limit", "head -c 100000000 /dev/zero > big || exit 1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = desktop.Script(
        "limits.sh", "grep -E '^Max (cpu time|file size|core file size|address space) ' /proc/$$/limits > '" + log +
                         "'\n" + c.work + "cp '" + fixture + "' \"$1\"\n");
    desktop.Entry(desktop.DataThumbnailers(), "test.thumbnailer", kTestMimeType, script + " %o");
    shell::TShellImage image;
    EXPECT_EQ(shell::LoadThumbnailerThumbnail(Sample("sample.tolvtest"), 64, 64, image, 4000), c.loads);
    EXPECT_EQ(image.Empty(), !c.loads);
    EXPECT_TRUE(desktop.TempLeftovers().empty());
    // Soft and hard limits alike, so the program cannot raise them.
    std::vector<std::string> limits;
    for (const std::string& line : Lines(log)) {
      std::istringstream in(line.substr(line.find("  ")));
      std::string soft, hard;
      in >> soft >> hard;
      limits.push_back(line.substr(0, line.find("  ")) + ": " + soft + " " + hard);
    }
    const std::string space = std::to_string(shell::kThumbnailerAddressSpace);
    const std::string size = std::to_string(shell::kThumbnailerFileSize);
    EXPECT_EQ(limits,
              (std::vector<std::string>{"Max cpu time: 6 6", "Max file size: " + size + " " + size,
                                        "Max core file size: 0 0", "Max address space: " + space + " " + space}));
  }
}

TEST(SystemThumbnailers, ThePixbufThumbnailerServesPngAndJpeg) {
  ScratchFolder scratch{"tolvane-thumbnailers"};
  PrivateDesktop system(scratch, true);
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/gdk-pixbuf-thumbnailer"))
      << "gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) is not installed";
  PngFixture png;
  png.Path = scratch / "photo one.png";
  png.Width = 200;
  png.Height = 100;
  png.Mode = "RGBA";
  WritePngFixtures(scratch, {png});
  const std::string jpeg = scratch / "photo one.jpg";
  RunTool("convert '" + png.Path + "' -background black -flatten -quality 95 '" + jpeg + "'");

  const struct {
    std::string file;
    bool alpha;
    int tolerance;
  } cases[] = {{png.Path, true, 2}, {jpeg, false, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    shell::TThumbnailer entry;
    ASSERT_TRUE(shell::FindThumbnailer(shell::MimeTypeOfFile(c.file), entry));
    shell::TShellImage image;
    ASSERT_TRUE(shell::LoadThumbnailerThumbnail(c.file, 64, 64, image));
    EXPECT_EQ(image.Width, 64);
    EXPECT_EQ(image.Height, 32);
    if (c.alpha) {
      ExpectQuadrants(image, true, c.tolerance);
    } else {
      // Flattened on black: the half-opaque white became grey.
      QuadrantColour top[2] = {Quadrant(false, false, false), Quadrant(true, false, false)};
      for (int i = 0; i < 2; ++i) {
        const uint8_t* p = image.Row(8) + (i == 0 ? 16 : 48) * 4;
        EXPECT_NEAR(p[2], top[i].R, c.tolerance);
        EXPECT_NEAR(p[1], top[i].G, c.tolerance);
        EXPECT_NEAR(p[0], top[i].B, c.tolerance);
      }
    }
  }
  // Nothing went to the user's thumbnail cache or stayed in $TMPDIR.
  EXPECT_TRUE(system.CacheContents().empty());
  EXPECT_TRUE(system.TempLeftovers().empty());
}

TEST(SystemThumbnailers, AHugePictureStopsAtTheMemoryLimit) {
  ScratchFolder scratch{"tolvane-thumbnailers"};
  PrivateDesktop system(scratch, true);
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/gdk-pixbuf-thumbnailer"))
      << "gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) is not installed";
  // 30000 x 30000 black pixels in a PNG of about a hundred kilobytes; the
  // pixbuf thumbnailer would decode it whole, gigabytes of it.
  const std::string script =
      "import struct, zlib\n"
      "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
      "w = h = 30000\n"
      "z = zlib.compressobj(9)\n"
      "row = bytes(1 + (w + 7) // 8)\n"
      "idat = b''.join(z.compress(row) for _ in range(h)) + z.flush()\n"
      "open('huge.png', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 0, 0, "
      "0, 0))"
      " + chunk(b'IDAT', idat) + chunk(b'IEND', b''))\n";
  scratch.Write("huge.py", PrivateDesktop::Bytes(script));
  std::string output;
  ASSERT_TRUE(scratch.Run("/usr/bin/python3 huge.py", &output)) << output;
  const std::string file = scratch / "huge.png";
  ASSERT_LT(std::filesystem::file_size(file), 1u << 20);
  // Time enough to decode it all: only the memory limit stops it.
  shell::TShellImage image;
  EXPECT_FALSE(shell::LoadThumbnailerThumbnail(file, 64, 64, image, 60000));
  EXPECT_TRUE(image.Empty());
  EXPECT_TRUE(system.CacheContents().empty());
  EXPECT_TRUE(system.TempLeftovers().empty());
}

}  // namespace
