#include "foundation/system_queries.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using namespace bl;

class ReadOnlyFile : public testing::Test {
protected:
  void SetUp() override {
    const char* dir = getenv("TMPDIR");
    fName = std::string(dir && *dir ? dir : "/tmp") + "/roXXXXXX";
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

}  // namespace
