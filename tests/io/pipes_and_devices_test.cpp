// Names that are no regular files: a named pipe would hold every road in
// its open until a writer comes, and a device such as /dev/zero feeds a
// reader for ever. Every road refuses them before opening, with a reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "foundation/file_kind.h"
#include "foundation/file_type_numbers.h"
#include "foundation/system_queries.h"
#include "io/format_detection.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::ScratchFolder;

// Opens the writing end of a pipe whenever something holds its reading end
// (or waits for it in open) and closes it at once: a road that opened the
// pipe reads its end instead of waiting for ever, and Opens() tells that
// it did.
class PipeWatch {
public:
  explicit PipeWatch(const std::string& Path) : fPath(Path), fThread([this] { Watch(); }) {}
  ~PipeWatch() {
    fStop = true;
    fThread.join();
  }
  int Opens() const { return fOpens; }

private:
  void Watch() {
    while (!fStop) {
      const int fd = ::open(fPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ++fOpens;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string fPath;
  std::atomic<bool> fStop{false};
  std::atomic<int> fOpens{0};
  std::thread fThread;
};

struct Outcome {
  bool ok = true;
  bool aborting = false;
  TBLFailure failure;
};

TEST(PipesAndDevices, EveryRoadRefusesThemBeforeOpening) {
  ScratchFolder dir{"tolvane-pipes"};
  std::vector<std::string> names;
  for (const char* name : {"x.png", "x.avi", "x.svg", "x.tif", "x.exe", "x.nosuchtype"}) {
    ASSERT_EQ(::mkfifo(dir.File(name).c_str(), 0600), 0) << name;
    names.push_back(dir.File(name));
  }
  // Devices through a link by an image's name (/dev/null, not /dev/zero:
  // should the check fail, the test ends instead of filling the memory).
  for (const char* name : {"device.svg", "device.png"}) {
    std::filesystem::create_symlink("/dev/null", dir.File(name));
    names.push_back(dir.File(name));
  }

  const struct {
    const char* road;
    std::function<Outcome(const std::string&)> run;
  } roads[] = {
      {"load by name and content",
       [](const std::string& N) {
         TPelmoraIO io;
         const bool ok = io.LoadFromFile(N, true);
         return Outcome{ok, io.Aborting(), io.LastFailure()};
       }},
      {"load by name",
       [](const std::string& N) {
         TPelmoraIO io;
         const bool ok = io.LoadFromFile(N, false);
         return Outcome{ok, io.Aborting(), io.LastFailure()};
       }},
      {"load as PNG",
       [](const std::string& N) {
         TPelmoraIO io;
         const bool ok = io.LoadFromFileFormat(N, iftPNG);
         return Outcome{ok, io.Aborting(), io.LastFailure()};
       }},
      {"load by content",
       [](const std::string& N) {
         TPelmoraIO io;
         const bool ok = io.LoadFromFileAuto(N);
         return Outcome{ok, io.Aborting(), io.LastFailure()};
       }},
      {"parameter read",
       [](const std::string& N) {
         TPelmoraIO io;
         const bool ok = io.ParamsFromFile(N, false);
         return Outcome{ok, io.Aborting(), io.LastFailure()};
       }},
      {"multi-image load",
       [](const std::string& N) {
         TPelmoraMIO mio;
         const bool ok = mio.LoadFromFile(N, true);
         return Outcome{ok, mio.Aborting(), mio.LastFailure()};
       }},
      {"multi-image parameter read",
       [](const std::string& N) {
         TPelmoraMIO mio;
         const bool ok = mio.ParamsFromFile(N, false);
         return Outcome{ok, mio.Aborting(), mio.LastFailure()};
       }},
      {"multi-image load by content",
       [](const std::string& N) {
         TPelmoraMIO mio;
         const bool ok = mio.LoadFromFileAuto(N);
         return Outcome{ok, mio.Aborting(), mio.LastFailure()};
       }},
  };

  for (const std::string& name : names) {
    const bool pipe = !std::filesystem::is_symlink(name);
    std::optional<PipeWatch> watch;
    if (pipe) watch.emplace(name);
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(road.road) + " of " + name);
      const Outcome out = road.run(name);
      EXPECT_FALSE(out.ok);
      EXPECT_TRUE(out.aborting);
      EXPECT_EQ(out.failure.Kind, blfkIOError);
      EXPECT_EQ(out.failure.Text, kPipeOrDeviceReason);
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(DetectFileType(name, 0), 0);
    EXPECT_EQ(DetectFileType(name, 2), 0);
    EXPECT_EQ(GetFileVersionText(name), "");
    TBLBitmap bitmap;
    EXPECT_FALSE(bitmap.LoadFromFile(name, true));
    // Nothing opened the pipe.
    if (pipe) {
      EXPECT_EQ(watch->Opens(), 0);
    }
  }
}

TEST(PipesAndDevices, PipesAndDevicesAreToldFromFilesFoldersAndMissingNames) {
  ScratchFolder dir{"tolvane-pipes"};
  dir.Write("file.png", {1, 2, 3});
  std::filesystem::create_symlink(dir.File("file.png"), dir.File("link.png"));
  std::filesystem::create_directory(dir.File("folder.png"));
  for (const std::string& name :
       {dir.File("file.png"), dir.File("link.png"), dir.File("folder.png"), dir.File("missing.png"), std::string()})
    EXPECT_FALSE(IsPipeOrDevice(name)) << name;
  ASSERT_EQ(::mkfifo(dir.File("pipe.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.File("zero.svg"));
  for (const std::string& name : {dir.File("pipe.png"), dir.File("zero.svg"), std::string("/dev/zero")})
    EXPECT_TRUE(IsPipeOrDevice(name)) << name;
}

}  // namespace
