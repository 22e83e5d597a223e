// Telling what a camera-raw file is happens in one helper process that
// serves file after file: started once, asked for the bytes LibRaw reads,
// and started anew only after a file's header made it crash or hang, which
// fails that file alone. Its answers are LibRaw's own, as an open in this
// process gives them.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codecplugin/bllib_raw.h"
#include "platform/codecplugin/raw_module/raw_helper_protocol.h"
#include "platform/codecplugin/raw_module/raw_libraw.h"
#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using codecplugin::CreateRawProcessor;
using codecplugin::TRawProcessor;
using testsupport::BuildDng;
using testsupport::DngOptions;

std::vector<uint8_t> ReadWhole(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens File for its information through Read over File's bytes.
int32_t OpenReadingRanges(TRawProcessor& P, const std::vector<uint8_t>& File) {
  return P.OpenForQuestions(File.size(), [&File](uint64_t Offset, uint8_t* Dest, size_t Count) {
    if (Offset > File.size() || Count > File.size() - Offset) return false;
    std::memcpy(Dest, File.data() + Offset, Count);
    return true;
  });
}

// A file the test build's helper fails on as a damaged header would make
// LibRaw fail: "crash" or "hang".
std::vector<uint8_t> FaultFile(const std::string& Fault) {
  std::vector<uint8_t> file(4096, 0x11);
  const std::string head = "fault:" + Fault;
  std::memcpy(file.data(), head.data(), head.size());
  return file;
}

class RawServingHelper : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(codecplugin::RawProcessorAvailable());
    // The test build's helper, behind a script that notes the process of
    // every serving helper started (its number stays through exec).
    const std::string script = "#!/bin/sh\n[ \"$1\" = serve ] && echo $$ >> '" + (dir / "starts") +
                               "'\nexec '" BL_TEST_RAW_FAULT_HELPER "' \"$@\"\n";
    dir.Write("helper", std::vector<uint8_t>(script.begin(), script.end()));
    chmod((dir / "helper").c_str(), 0700);
    UseHelper(0);
  }
  void TearDown() override { codecplugin::SetRawDecodeHelper("", 0); }

  void UseHelper(int32_t TimeLimitMs) { codecplugin::SetRawDecodeHelper(dir / "helper", TimeLimitMs); }

  std::vector<pid_t> Starts() const {
    std::ifstream in(dir / "starts");
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  testsupport::ScratchFolder dir;
};

// Reads of many files, whole or by ranges, on one thread after another,
// are served by the helper started for the first.
TEST_F(RawServingHelper, ManyReadsShareOneHelper) {
  for (uint32_t i = 0; i < 12; ++i) {
    DngOptions o;
    o.Width = 32 + 8 * i;
    o.Height = 24 + 4 * i;
    const std::vector<uint8_t> file = BuildDng(o);
    auto p = CreateRawProcessor();
    ASSERT_EQ(i % 2 ? p->Open(file.data(), file.size()) : OpenReadingRanges(*p, file), 0) << i;
    EXPECT_EQ(p->OutputWidth(), int32_t(o.Width)) << i;
  }
  for (int t = 0; t < 3; ++t)
    std::thread([] {
      const std::vector<uint8_t> file = BuildDng(DngOptions{});
      auto p = CreateRawProcessor();
      EXPECT_EQ(OpenReadingRanges(*p, file), 0);
    }).join();
  EXPECT_EQ(Starts().size(), 1u);
}

// A header that crashes the helper, or keeps it past its time limit,
// fails that open with its own code and nothing opened; the next file is
// served by a helper started anew, and the one that failed is gone.
TEST_F(RawServingHelper, AHeaderThatFaultsTheHelperFailsOnlyItsOwnOpen) {
  const std::vector<uint8_t> good = BuildDng(DngOptions{});
  const struct {
    const char* Fault;
    int32_t Code;
  } cases[] = {{"crash", codecplugin::kRawDecoderCrashed}, {"hang", codecplugin::kRawDecoderTimedOut}};
  UseHelper(400);
  size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fault);
    auto before = CreateRawProcessor();
    ASSERT_EQ(OpenReadingRanges(*before, good), 0);
    const std::vector<pid_t> serving = Starts();
    ASSERT_EQ(serving.size(), std::max<size_t>(started, 1));
    const std::vector<uint8_t> bad = FaultFile(c.Fault);
    for (bool byRanges : {true, false}) {
      auto p = CreateRawProcessor();
      EXPECT_EQ(byRanges ? OpenReadingRanges(*p, bad) : p->Open(bad.data(), bad.size()), c.Code);
      EXPECT_EQ(p->OutputWidth(), 0);
      EXPECT_NE(p->Unpack(0), 0);
    }
    // The helper that failed has ended and been reaped.
    EXPECT_EQ(kill(serving.back(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    auto after = CreateRawProcessor();
    ASSERT_EQ(OpenReadingRanges(*after, good), 0);
    EXPECT_EQ(after->OutputWidth(), before->OutputWidth());
    // One start for each failed open, one for the good file after them.
    started = serving.size() + 2;
    EXPECT_EQ(Starts().size(), started);
  }
}

// A helper killed from outside while it waits is replaced without a
// failed open; the serving helper ends when the module lets it go (here:
// another helper chosen), and nothing of it is left running.
TEST_F(RawServingHelper, AHelperGoneMeanwhileIsReplacedAndOneLetGoEnds) {
  const std::vector<uint8_t> file = BuildDng(DngOptions{});
  auto p = CreateRawProcessor();
  ASSERT_EQ(OpenReadingRanges(*p, file), 0);
  ASSERT_EQ(Starts().size(), 1u);
  ASSERT_EQ(kill(Starts()[0], SIGKILL), 0);
  // Gone, with its socket closed; its status is left for the module.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, id_t(Starts()[0]), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(OpenReadingRanges(*p, file), 0);
  ASSERT_EQ(p->Open(file.data(), file.size()), 0);
  const std::vector<pid_t> serving = Starts();
  ASSERT_EQ(serving.size(), 2u);
  EXPECT_EQ(kill(serving[1], 0), 0);
  codecplugin::SetRawDecodeHelper("", 0);
  EXPECT_EQ(kill(serving[1], 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A serving helper kept busy by a header when its caller goes (the
// caller's end of the socket closed) ends then, not when the work would.
TEST_F(RawServingHelper, AHelperBusyWhenItsCallerGoesEndsWithIt) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Moved above 4 first: a descriptor duplicated onto itself would keep
    // its close-on-exec flag.
    const int end = fcntl(pair[1], F_DUPFD, 10);
    if (end >= 0 && dup2(end, 1) == 1 && dup2(end, 4) == 4)
      execl(BL_TEST_RAW_FAULT_HELPER, BL_TEST_RAW_FAULT_HELPER, "serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pair[1]);
  const std::vector<uint8_t> file = FaultFile("hang");
  rawmodule::TIdentifyRequest request;
  request.FileSize = file.size();
  request.HeadBytes = uint32_t(file.size());
  ASSERT_EQ(write(pair[0], &request, sizeof request), ssize_t(sizeof request));
  ASSERT_EQ(write(pair[0], file.data(), file.size()), ssize_t(file.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still at it
  close(pair[0]);
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = waitpid(pid, &status, WNOHANG);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_EQ(ended, pid);
  EXPECT_TRUE(WIFEXITED(status));
}

// What the helper's opens find (whole and by ranges) is what LibRaw finds
// opening the file in this process, for the raw test files and with the
// options that change the answers.
TEST_F(RawServingHelper, AnswersAsAnOpenInThisProcess) {
  codecplugin::SetRawDecodeHelper("", 0);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  const std::filesystem::path corpus = std::filesystem::path(BL_TEST_DATA_DIR) / "../../fuzz/corpus/raw";
  for (const auto& e : std::filesystem::directory_iterator(corpus))
    files.emplace_back(e.path().filename().string(), ReadWhole(e.path().string()));
  DngOptions o;
  o.Width = 256;
  o.Height = 192;
  o.Orientation = 6;
  o.WithGps = true;
  o.PreviewJpeg = testsupport::MakeJpeg(320, 240);
  o.PreviewWidth = 320;
  o.PreviewHeight = 240;
  files.emplace_back("built, turned, GPS, preview", BuildDng(o));
  ASSERT_GE(files.size(), 5u);
  for (const auto& [name, file] : files) {
    for (bool halfSize : {false, true}) {
      SCOPED_TRACE(name + (halfSize ? ", half size" : ""));
      rawmodule::TLibRawProcessor here;
      here.SetHalfSize(halfSize);
      const int32_t rc = here.Open(file.data(), file.size());
      for (bool byRanges : {false, true}) {
        auto p = CreateRawProcessor();
        p->SetHalfSize(halfSize);
        ASSERT_EQ(byRanges ? OpenReadingRanges(*p, file) : p->Open(file.data(), file.size()), rc) << byRanges;
        EXPECT_EQ(p->OutputWidth(), here.OutputWidth());
        EXPECT_EQ(p->OutputHeight(), here.OutputHeight());
        EXPECT_EQ(p->SensorWidth(), here.SensorWidth());
        EXPECT_EQ(p->SensorHeight(), here.SensorHeight());
        EXPECT_EQ(p->ImageCount(), here.ImageCount());
        EXPECT_EQ(p->PreviewWidth(), here.PreviewWidth());
        EXPECT_EQ(p->PreviewHeight(), here.PreviewHeight());
        EXPECT_EQ(p->Orientation(), here.Orientation());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p->CameraName(i), here.CameraName(i));
        EXPECT_EQ(p->LensInfo().LensModel, here.LensInfo().LensModel);
        EXPECT_EQ(p->OtherInfo().ISOSpeed, here.OtherInfo().ISOSpeed);
        EXPECT_EQ(p->OtherInfo().Shutter, here.OtherInfo().Shutter);
        EXPECT_EQ(p->OtherInfo().Timestamp, here.OtherInfo().Timestamp);
        EXPECT_EQ(p->OtherInfo().GPS.Latitude[2], here.OtherInfo().GPS.Latitude[2]);
      }
    }
  }
}

}  // namespace
