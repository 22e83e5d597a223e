// The camera-raw processor unpacks and develops in its decode helper: a
// file that makes LibRaw fault fails its unpacking and leaves the caller
// running, and a helper that crashes, is killed, hangs, answers nonsense
// or is missing is a failed unpacking, never an image. Shell scripts stand
// in for the failing helpers.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codecplugin/bllib_raw.h"
#include "platform/rtl/streams.h"
#include "tests/support/dng_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using codecplugin::CreateRawProcessor;
using codecplugin::TRawProcessor;
using testsupport::BuildDng;
using testsupport::DngOptions;

std::vector<uint8_t> ReadFinding(const std::string& Name) {
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/../../fuzz/findings/raw/" + Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> DngWithPreview() {
  DngOptions o;
  o.PreviewJpeg = testsupport::MakeJpeg(48, 32);
  o.PreviewWidth = 48;
  o.PreviewHeight = 32;
  return BuildDng(o);
}

// Whether nothing comes out of the file: neither the preview nor the
// developed image, each with an error.
void ExpectNothingUnpacked(TRawProcessor& P) {
  EXPECT_NE(P.Unpack(-1), 0);
  EXPECT_EQ(P.MakePreviewImage(), nullptr);
  EXPECT_NE(P.ErrorState(), 0);
  const int32_t unpacked = P.Unpack(0);
  EXPECT_NE(unpacked == 0 ? P.Process() : unpacked, 0);
  EXPECT_EQ(P.MakeOutputImage(), nullptr);
  EXPECT_NE(P.ErrorState(), 0);
}

class RawDecodeHelper : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(codecplugin::RawProcessorAvailable()); }
  void TearDown() override { codecplugin::SetRawDecodeHelper("", 0); }

  std::string Script(const std::string& Name, const std::string& Body) {
    const std::string text = "#!/bin/sh\n" + Body + "\n";
    dir.Write(Name, std::vector<uint8_t>(text.begin(), text.end()));
    chmod((dir / Name).c_str(), 0700);
    return dir / Name;
  }

  testsupport::ScratchFolder dir;
};

// LibRaw overflows a heap buffer while unpacking this file's thumbnail.
// The overflow happens in the helper, which dies of it; the file then
// gives nothing at all, the development included.
TEST_F(RawDecodeHelper, AFileThatFaultsLibRawFailsCleanly) {
  const std::vector<uint8_t> file = ReadFinding("libraw-unpack-thumb-overflow");
  ASSERT_EQ(file.size(), 3248u);
  auto p = CreateRawProcessor();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Open(file.data(), file.size()), 0);  // telling what it is stays here, and is safe
  EXPECT_GT(p->PreviewWidth(), 0);
  ExpectNothingUnpacked(*p);

  // The converter's preview road fails the same way.
  vcl::TMemoryStream stream;
  stream.WriteBuffer(file.data(), int64_t(file.size()));
  stream.SetPosition(0);
  std::string error;
  auto result = codecplugin::RunLegacyRawConverter(stream, {"par.000", "-e", "par.111"}, {}, error);
  ASSERT_NE(result, nullptr) << error;
  EXPECT_FALSE(result->HasImage());
}

TEST_F(RawDecodeHelper, AHelperThatFailsGivesNoImage) {
  const std::vector<uint8_t> dng = DngWithPreview();
  const struct {
    const char* Name;
    const char* Body;
  } cases[] = {
      {"crashes", "kill -SEGV $$"},
      {"is killed", "kill -KILL $$"},
      {"hangs", "exec sleep 30"},
      {"ends without a word", "exit 0"},
      // A reply of the wrong size, then one of the right size that is not
      // a reply.
      {"answers short", "printf '\\000\\000\\000\\000\\004\\000\\000\\0001RAW'"},
      {"answers nonsense",
       "printf '\\000\\000\\000\\000\\060\\000\\000\\000'; head -c 48 /dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    codecplugin::SetRawDecodeHelper(Script(std::string("helper-") + c.Name[0] + c.Name[1], c.Body), 500);
    auto p = CreateRawProcessor();
    ASSERT_NE(p, nullptr);
    // The file is opened in the helper too: a helper that fails fails the
    // open, and nothing can be unpacked after it.
    EXPECT_NE(p->Open(dng.data(), dng.size()), 0);
    EXPECT_EQ(p->OutputWidth(), 0);
    ExpectNothingUnpacked(*p);
  }
  // The helper back: the same file develops and gives its preview.
  codecplugin::SetRawDecodeHelper("", 0);
  auto p = CreateRawProcessor();
  ASSERT_EQ(p->Open(dng.data(), dng.size()), 0);
  ASSERT_EQ(p->Unpack(-1), 0);
  EXPECT_NE(p->MakePreviewImage(), nullptr);
  ASSERT_EQ(p->Unpack(0), 0);
  ASSERT_EQ(p->Process(), 0);
  auto image = p->MakeOutputImage();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Width(), p->OutputWidth());
}

// Without the helper nothing can be unpacked: the processor says it is not
// available, and one made before the helper went fails its unpacking.
TEST_F(RawDecodeHelper, AMissingHelperIsAClearFailure) {
  const std::vector<uint8_t> dng = DngWithPreview();
  auto before = CreateRawProcessor();
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(before->Open(dng.data(), dng.size()), 0);
  codecplugin::SetRawDecodeHelper(dir / "tolvane_raw_decode", 0);
  EXPECT_FALSE(codecplugin::RawProcessorAvailable());
  EXPECT_EQ(CreateRawProcessor(), nullptr);
  ExpectNothingUnpacked(*before);
  vcl::TMemoryStream stream;
  stream.WriteBuffer(dng.data(), int64_t(dng.size()));
  stream.SetPosition(0);
  std::string error;
  EXPECT_EQ(codecplugin::RunLegacyRawConverter(stream, {"par.000", "par.111"}, {}, error), nullptr);
  EXPECT_FALSE(error.empty());
  codecplugin::SetRawDecodeHelper("", 0);
  EXPECT_TRUE(codecplugin::RawProcessorAvailable());
}

// The helper's progress calls reach the caller, with the stages the
// converter turns into percentages, and a stop from the caller stops the
// helper's development where it is.
TEST_F(RawDecodeHelper, ProgressCrossesToTheCaller) {
  const std::vector<uint8_t> dng = DngWithPreview();
  vcl::TMemoryStream stream;
  stream.WriteBuffer(dng.data(), int64_t(dng.size()));
  std::vector<int32_t> percents;
  std::string error;
  stream.SetPosition(0);
  auto result = codecplugin::RunLegacyRawConverter(
      stream, {"par.000", "par.111"},
      [&](int32_t Percent) {
        percents.push_back(Percent);
        return true;
      },
      error);
  ASSERT_NE(result, nullptr) << error;
  EXPECT_TRUE(result->HasImage());
  ASSERT_GT(percents.size(), 5u);
  EXPECT_GT(percents.back(), percents.front());

  // Stopped at the first call after the open: in the helper.
  auto p = CreateRawProcessor();
  int calls = 0, stopAt = -1;
  p->SetProgress([&] { return ++calls == stopAt; });
  ASSERT_EQ(p->Open(dng.data(), dng.size()), 0);
  stopAt = calls + 1;
  const int32_t unpacked = p->Unpack(0);
  EXPECT_NE(unpacked == 0 ? p->Process() : unpacked, 0);
  EXPECT_EQ(p->MakeOutputImage(), nullptr);
  EXPECT_EQ(calls, stopAt);
}

}  // namespace
