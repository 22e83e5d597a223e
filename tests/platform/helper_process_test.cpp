// Helper programs for decoders that cannot be trusted with a file: what a
// helper hands back reaches the caller only when it answered whole and
// ended well; a crash, a kill, a hang, silence, a short or oversized
// message or a missing program each come back as their own failure. Shell
// scripts stand in for the helpers.
#include "platform/subprocess/helper_process.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_folder.h"

namespace {

using subprocess::RunHelper;
using subprocess::THelperRequest;
using subprocess::TRunOutcome;

// A reply header as printf writes it: kind 0, Size bytes to follow.
std::string ReplyHeader(int Size) {
  char text[64];
  std::snprintf(text, sizeof text, "printf '\\000\\000\\000\\000\\%03o\\000\\000\\000'", Size);
  return text;
}

class HelperProcess : public ::testing::Test {
protected:
  // A helper program running Script.
  std::string Helper(const std::string& Script) {
    const std::string name = "helper" + std::to_string(count++);
    const std::string text = "#!/bin/sh\n" + Script + "\n";
    dir.Write(name, std::vector<uint8_t>(text.begin(), text.end()));
    chmod((dir / name).c_str(), 0700);
    return dir / name;
  }

  TRunOutcome Run(const std::string& Script, std::string* Reply = nullptr, int TimeLimitMs = 5000) {
    THelperRequest request;
    request.Program = Helper(Script);
    request.TimeLimitMs = TimeLimitMs;
    std::vector<uint8_t> reply = {'?'};
    const TRunOutcome outcome = RunHelper(request, reply);
    if (Reply != nullptr) Reply->assign(reply.begin(), reply.end());
    return outcome;
  }

  testsupport::ScratchFolder dir;
  int count = 0;
};

TEST_F(HelperProcess, AWholeReplyAndAGoodEndAreAnAnswer) {
  std::string reply;
  EXPECT_EQ(Run(ReplyHeader(4) + "; printf abcd", &reply), TRunOutcome::Answered);
  EXPECT_EQ(reply, "abcd");
  // Bytes after the reply are dropped.
  EXPECT_EQ(Run(ReplyHeader(2) + "; printf xyz", &reply), TRunOutcome::Answered);
  EXPECT_EQ(reply, "xy");
}

TEST_F(HelperProcess, EveryOtherEndIsAFailure) {
  const struct {
    const char* Name;
    std::string Script;
    TRunOutcome Outcome;
  } cases[] = {
      {"faults", "kill -SEGV $$", TRunOutcome::Crashed},
      {"killed", "kill -KILL $$", TRunOutcome::Crashed},
      {"faults after its reply", ReplyHeader(1) + "; printf a; kill -SEGV $$", TRunOutcome::Crashed},
      {"hangs", "exec sleep 30", TRunOutcome::TimedOut},
      {"hangs after its reply", ReplyHeader(1) + "; printf a; exec sleep 30", TRunOutcome::TimedOut},
      {"ends without a word", "exit 0", TRunOutcome::NoAnswer},
      {"ends with another status", ReplyHeader(1) + "; printf a; exit 3", TRunOutcome::NoAnswer},
      {"short reply", ReplyHeader(8) + "; printf ab", TRunOutcome::NoAnswer},
      {"oversized message", "printf '\\000\\000\\000\\000\\377\\377\\377\\377abc'", TRunOutcome::NoAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string reply;
    EXPECT_EQ(Run(c.Script, &reply, 300), c.Outcome);
    EXPECT_EQ(reply, "?");  // left as it was
  }
}

TEST_F(HelperProcess, AMissingProgramIsNotAvailable) {
  std::vector<uint8_t> reply;
  THelperRequest request;
  EXPECT_EQ(RunHelper(request, reply), TRunOutcome::NotAvailable);
  request.Program = dir / "no-such-helper";
  EXPECT_EQ(RunHelper(request, reply), TRunOutcome::NotAvailable);
  EXPECT_EQ(subprocess::FindHelper("no-such-helper", nullptr, nullptr), "");
  EXPECT_EQ(subprocess::FindHelper("no-such-helper", nullptr, (dir / "no-such-helper").c_str()), "");
  const std::string built = Helper("exit 0");
  EXPECT_EQ(subprocess::FindHelper("no-such-helper", nullptr, built.c_str()), built);
}

// The file goes in on descriptor 0, sealed; the result comes back in the
// memory file on descriptor 3, sized by the helper.
TEST_F(HelperProcess, FileInAndResultOut) {
  const std::vector<uint8_t> file = {'f', 'i', 'l', 'e', '!', 0, 1, 2};
  std::string error;
  auto input = subprocess::TSealedFile::Create(file.data(), file.size(), "test-file", error);
  ASSERT_NE(input, nullptr) << error;
  subprocess::TOutputFile output;
  ASSERT_TRUE(output.Create("test-result", 0));
  THelperRequest request;
  request.Program = Helper("printf result >&3; " + ReplyHeader(5) + "; head -c 5");
  request.InputFd = input->Fd();
  request.OutputFd = output.Fd();
  std::vector<uint8_t> reply;
  ASSERT_EQ(RunHelper(request, reply), TRunOutcome::Answered);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "file!");
  EXPECT_EQ(output.Size(), 6);
  subprocess::TMappedBytes mapped;
  EXPECT_FALSE(mapped.Map(output, 7));  // more than the helper left
  ASSERT_TRUE(mapped.Map(output, 6));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.Data()), mapped.Size()), "result");
  // The same file again: another helper reads it from its start.
  ASSERT_EQ(RunHelper(request, reply), TRunOutcome::Answered);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "file!");
}

// Notes come before the reply; the answer to each goes back on
// descriptor 4, and time spent answering is not the helper's.
TEST_F(HelperProcess, NotesAreHeardAndAnswered) {
  THelperRequest request;
  request.Program = Helper(
      "printf '\\007\\000\\000\\000\\002\\000\\000\\000hi'; a=$(head -c 1 <&4); "
      "printf '\\007\\000\\000\\000\\000\\000\\000\\000'; b=$(head -c 1 <&4); " +
      ReplyHeader(2) + "; printf \"$a$b\"");
  request.TimeLimitMs = 3000;
  std::vector<std::string> heard;
  request.OnNote = [&](uint32_t Kind, const std::vector<uint8_t>& Bytes) {
    heard.push_back(std::to_string(Kind) + ":" + std::string(Bytes.begin(), Bytes.end()));
    return heard.size() == 1 ? 'Y' : 'Z';
  };
  std::vector<uint8_t> reply;
  ASSERT_EQ(RunHelper(request, reply), TRunOutcome::Answered);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "YZ");
  EXPECT_EQ(heard, (std::vector<std::string>{"7:hi", "7:"}));

  // A helper that dies waiting for an answer is a failure, not a signal
  // to the caller.
  request.Program = Helper("printf '\\001\\000\\000\\000\\000\\000\\000\\000'; exec 4<&-; kill -SEGV $$");
  EXPECT_EQ(RunHelper(request, reply), TRunOutcome::Crashed);
}

// The helper runs under the address-space limit it was given: a decoder
// that believes a file's claimed size fails its allocation instead of
// taking the machine's memory. The helper reads the limit after its first
// note has been answered, by which time the limit has long been set.
TEST_F(HelperProcess, TheHelperRunsUnderItsMemoryLimit) {
  if (!subprocess::HelperMemoryLimitApplies()) GTEST_SKIP() << "sanitizer build";
  THelperRequest request;
  request.Program = Helper("printf '\\001\\000\\000\\000\\000\\000\\000\\000'; head -c 1 <&4 >/dev/null; "
                           "v=$(ulimit -v); " +
                           ReplyHeader(6) + "; printf '%6s' \"$v\"");
  request.TimeLimitMs = 3000;
  request.OnNote = [](uint32_t, const std::vector<uint8_t>&) { return 1; };
  request.MemoryLimitBytes = uint64_t{256} << 20;
  std::vector<uint8_t> reply;
  ASSERT_EQ(RunHelper(request, reply), TRunOutcome::Answered);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "262144");

  // Without a limit the helper keeps the caller's.
  request.MemoryLimitBytes = 0;
  ASSERT_EQ(RunHelper(request, reply), TRunOutcome::Answered);
  EXPECT_NE(std::string(reply.begin(), reply.end()), "262144");
}

}  // namespace
