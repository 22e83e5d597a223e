// The target file of a save: a new name is written in place, an existing
// file is replaced only at Commit, and nothing is left of a save that is
// not committed.
#include "foundation/save_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/scratch_folder.h"

namespace {

using bl::TSaveTarget;

std::vector<uint8_t> Bytes(const std::string& Text) { return {Text.begin(), Text.end()}; }

void Put(TSaveTarget& Target, const std::string& Text) { Target.Stream().WriteBuffer(Text.data(), Text.size()); }

TEST(SaveTarget, NewAndExistingFilesAppearOnlyWhenCommitted) {
  testsupport::ScratchFolder dir("save-target");
  const std::string fresh = dir / "new.bin";
  {
    TSaveTarget target(fresh);
    EXPECT_EQ(target.WorkName(), fresh);
    Put(target, "new");
    target.Commit();
  }
  EXPECT_EQ(dir.Read("new.bin"), Bytes("new"));

  // Not committed: a new name leaves nothing, an existing file stays whole.
  const std::string dropped = dir / "dropped.bin";
  {
    TSaveTarget target(dropped);
    Put(target, "half");
  }
  EXPECT_FALSE(std::filesystem::exists(dropped));

  dir.Write("old.bin", Bytes("old contents"));
  ASSERT_EQ(::chmod((dir / "old.bin").c_str(), 0600), 0);
  {
    TSaveTarget target(dir / "old.bin");
    EXPECT_NE(target.WorkName(), dir / "old.bin");
    Put(target, "half");
  }
  EXPECT_EQ(dir.Read("old.bin"), Bytes("old contents"));

  // Committed: replaced, with the file's own permissions.
  {
    TSaveTarget target(dir / "old.bin");
    Put(target, "replaced");
    target.Commit();
  }
  EXPECT_EQ(dir.Read("old.bin"), Bytes("replaced"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "old.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only new.bin and old.bin are left: no temporary file stays behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(SaveTarget, AFolderThatIsNotThereRaisesTheCreateError) {
  testsupport::ScratchFolder dir("save-target");
  const std::string nowhere = dir / "missing/file.bin";
  try {
    TSaveTarget target(nowhere);
    ADD_FAILURE() << "no exception";
  } catch (const vcl::EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + nowhere + "\". No such file or directory");
  }
}

}  // namespace
