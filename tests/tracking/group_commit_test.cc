// Group commit on a real file system: what is in place when the group is
// recorded, and how one file whose target changed fails alone.
#include "tracking/group_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "testing/temp_dir.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every temporary file beneath `root`.
std::vector<std::string> Temps(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (IsTempName(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}

class GroupCommitTest : public ::testing::Test {
 protected:
  // A verified staged file of `content` for `rel`, added to `group`.
  void Add(GroupCommit& group, const std::string& rel, const std::string& content,
           std::optional<core::FileMetadata> base = std::nullopt) {
    auto f = StagedFile::Create(root_, rel,
                                {.size = static_cast<int64_t>(content.size()),
                                 .expected_hash = crypto::Sha256Hex(content),
                                 .reuse_download_temp = false,
                                 .registry = &registry_,
                                 .concurrent_copy_name = {}});
    ASSERT_TRUE(f.has_value()) << f.error().message;
    ASSERT_TRUE(f->Write(content, 0));
    ASSERT_TRUE(f->Verify());
    group.Add(std::move(*f), std::move(base), {.modified = 1'600'000'000, .mode = 0640});
  }

  testing_support::TempDir tmp_;
  fs::path root_ = tmp_.path();
  TempFileRegistry registry_;
  PathLocks locks_;
};

// When the group is recorded, each file it is told of is already at its
// target with all its content and its stamp, and no temporary file is left
// of it: a record never names a file that a crash could still take back.
TEST_F(GroupCommitTest, EveryRecordedFileIsInPlaceFirst) {
  GroupCommit group(locks_);
  const std::vector<std::string> rels = {"a.txt", "dir/b.txt", "dir/sub/c.txt", "d.txt", "e"};
  for (const std::string& rel : rels) Add(group, rel, "content of " + rel);
  ASSERT_FALSE(HasFatalFailure());
  int records = 0;
  auto outcomes = group.Commit([&](std::span<const size_t> placed) -> core::Result<void> {
    ++records;
    EXPECT_EQ(placed.size(), rels.size());
    for (size_t i : placed) {
      const fs::path target = root_ / rels[i];
      EXPECT_EQ(Read(target), "content of " + rels[i]) << rels[i];
      struct stat st {};
      EXPECT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(core::StampOf(st), group.staged(i).committed_stamp()) << rels[i];
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_EQ(Temps(root_), std::vector<std::string>{});
    return {};
  });
  EXPECT_EQ(records, 1);
  ASSERT_EQ(outcomes.size(), rels.size());
  for (const auto& r : outcomes) EXPECT_TRUE(r.has_value()) << r.error().message;
}

// A file saved at one target while the group was on its way keeps its
// place; that file fails with a changed target, is never recorded, and
// leaves no temporary file; the rest land. A failed record fails every
// placed file.
TEST_F(GroupCommitTest, AChangedTargetFailsAloneAndAFailedRecordFailsAll) {
  {
    GroupCommit group(locks_);
    Add(group, "one", "1");
    Add(group, "edited", "theirs");
    Add(group, "two", "2");
    ASSERT_FALSE(HasFatalFailure());
    std::ofstream(root_ / "edited") << "mine";
    std::set<size_t> recorded;
    auto outcomes = group.Commit([&](std::span<const size_t> placed) -> core::Result<void> {
      recorded.insert(placed.begin(), placed.end());
      return {};
    });
    EXPECT_EQ(recorded, (std::set<size_t>{0, 2}));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].has_value());
    ASSERT_FALSE(outcomes[1].has_value());
    EXPECT_TRUE(IsTargetChanged(outcomes[1].error())) << outcomes[1].error().message;
    EXPECT_TRUE(outcomes[2].has_value());
    EXPECT_EQ(Read(root_ / "edited"), "mine");
    EXPECT_EQ(Read(root_ / "one"), "1");
  }  // the group and what it staged are gone
  EXPECT_EQ(Temps(root_), std::vector<std::string>{});

  GroupCommit failing(locks_);
  Add(failing, "three", "3");
  Add(failing, "four", "4");
  ASSERT_FALSE(HasFatalFailure());
  auto failed = failing.Commit([](std::span<const size_t>) -> core::Result<void> {
    return core::Fail(core::Errc::kIo, "database is locked");
  });
  for (const auto& r : failed) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "database is locked");
  }
}

}  // namespace
}  // namespace tracking
