// How loads and saves through the dispatchers report a failure: a file no
// reader can decode and a stream that takes no more (a full disk) both end
// with False / Aborting set, never an exception, whatever the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "io/pelmora_io.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/io/io_test_support.h"
#include "tests/io/varied_picture.h"
#include "tests/support/exceptions.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_streams.h"

namespace {

using namespace bl;
using testsupport::MessageOf;
using testsupport::ScratchFolder;
using testsupport::TLimitedStream;

class FailureReporting : public bltest::RegistryFixture {
protected:
  ScratchFolder dir{"failure-reporting"};
};

std::vector<uint8_t> Text(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

// Broken files of the imaging component's formats and of some of the
// library's own readers, loaded by name (type from the extension), by
// content and from a stream of the named type.
TEST_F(FailureReporting, UndecodableFilesLoadAsFalseWithAborting) {
  std::vector<uint8_t> dds = Text("DDS ");
  dds.resize(300, 7);
  std::vector<uint8_t> heif = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0,
                               'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  heif.resize(400, 0x5A);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.resize(64, 0x11);
  std::vector<uint8_t> bmp = Text("BM");
  bmp.resize(40, 0xFF);
  std::vector<uint8_t> psd = Text("8BPS");
  psd.resize(50, 0xEE);
  struct Case {
    const char* name;
    TIOFileType type;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"bad.dds", 32, dds}, {"bad.heic", 33, heif}, {"bad.png", 8, png}, {"bad.bmp", 5, bmp}, {"bad.psd", 24, psd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write(c.name, c.bytes);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    const std::string file = dir / c.name;
    std::string raised = MessageOf([&] { EXPECT_FALSE(io->LoadFromFile(file, false)); });
    EXPECT_EQ(raised, "(no exception)") << "by name";
    EXPECT_TRUE(io->Aborting());
    raised = MessageOf([&] { EXPECT_FALSE(io->LoadFromFile(file, TIOFileType(0))); });
    EXPECT_EQ(raised, "(no exception)") << "by content";
    EXPECT_TRUE(io->Aborting());
    raised = MessageOf([&] { EXPECT_FALSE(io->LoadFromFile(file, c.type)); });
    EXPECT_EQ(raised, "(no exception)") << "as its type";
    EXPECT_TRUE(io->Aborting());
    vcl::TMemoryStream stream;
    stream.Write(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    stream.SetPosition(0);
    raised = MessageOf([&] { EXPECT_FALSE(io->LoadFromStream(stream, c.type)); });
    EXPECT_EQ(raised, "(no exception)") << "from a stream";
    EXPECT_TRUE(io->Aborting());
  }
  // The imaging component's own method keeps raising the read error.
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  EXPECT_EQ(MessageOf([&] { io->LoadFromFileWIC(dir / "bad.dds", 32); }), "Read Error");
  EXPECT_TRUE(io->Aborting());
}

// Every writer onto a stream that fills up at once, after a few bytes and
// half-way: Aborting set, nothing raised. The same image saves whole onto
// an ordinary stream.
TEST_F(FailureReporting, SavesOntoAFullStreamSetAbortingWithoutRaising) {
  const TIOFileType types[] = {24, 17, 18, 28, 31, 1, 3, 5, 8, 2, 11, 12, 4};
  for (TIOFileType type : types) {
    SCOPED_TRACE("type " + std::to_string(type));
    TBLBitmap bitmap;
    ASSERT_TRUE(bltest::AllocateVaried(bitmap));
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    vcl::TMemoryStream whole;
    io->SaveToStream(whole, type);
    ASSERT_FALSE(io->Aborting());
    ASSERT_GT(whole.Size(), 32);
    for (int64_t limit : {int64_t{0}, int64_t{16}, whole.Size() / 2}) {
      TLimitedStream full(limit);
      io->SetAborting(false);
      const std::string raised = MessageOf([&] { io->SaveToStream(full, type); });
      EXPECT_EQ(raised, "(no exception)") << "limit " << limit;
      EXPECT_TRUE(io->Aborting()) << "limit " << limit;
    }
  }
}

}  // namespace
