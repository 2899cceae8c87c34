#include "tracking/remove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;
using testing_support::WriteFile;

constexpr int64_t kDeletedAt = 1'700'000'000;

class RemoveDeleted : public testing::Test {
 protected:
  void SetUp() override {
    auto db = state::DB::Open(tmp_ / "state.db");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES ('f', 'f', ?)",
                          {root_.string()}));
    fs::create_directories(root_);
  }
  // A file at `rel`, indexed or not, with the given modification time.
  void File(const std::string& rel, int64_t mtime, bool indexed) {
    fs::create_directories((root_ / rel).parent_path());
    WriteFile(root_ / rel, "x");
    const timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), ts, 0), 0);
    if (indexed) {
      ASSERT_TRUE(db_->UpdateFile(core::FolderId("f"), rel, 1, mtime, "h", false, 0));
    }
  }
  core::Result<int64_t> Remove(const std::string& rel) {
    return RemoveDeletedPath(*db_, core::FolderId("f"), root_ / rel, rel, kDeletedAt, "SYNC");
  }

  testing_support::TempDir tmp_;
  fs::path root_ = tmp_ / "root";
  std::unique_ptr<state::DB> db_;
};

TEST_F(RemoveDeleted, SingleFileTable) {
  struct Case {
    const char* name;
    int64_t mtime;
    bool indexed;
    bool removed;
  };
  const Case cases[] = {
      {"indexed, older", kDeletedAt - 10, true, true},
      {"indexed, same second", kDeletedAt, true, true},
      {"indexed, changed after the deletion", kDeletedAt + 1, true, false},
      {"never indexed", kDeletedAt - 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("f-") + c.name;
    File(rel, c.mtime, c.indexed);
    auto kept = Remove(rel);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, c.removed ? 0 : 1);
    EXPECT_EQ(fs::exists(root_ / rel), !c.removed);
  }
  EXPECT_EQ(Remove("missing").value_or(-1), 0);
}

TEST_F(RemoveDeleted, DirectoryKeepsNewAndUnknownFilesAndTheirParents) {
  File("d/old.txt", kDeletedAt - 5, true);
  File("d/sub/old.txt", kDeletedAt - 5, true);
  File("d/keep/newer.txt", kDeletedAt + 5, true);
  File("d/keep2/unknown.txt", kDeletedAt - 5, false);
  fs::create_directories(tmp_ / "outside");
  WriteFile(tmp_ / "outside" / "t.txt", "outside");
  fs::create_symlink(tmp_ / "outside", root_ / "d" / "link");
  const timespec old[2] = {{kDeletedAt - 5, 0}, {kDeletedAt - 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "d" / "link").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_TRUE(db_->UpdateFile(core::FolderId("f"), "d/link", 1, 1, "h", false, 0));
  auto kept = Remove("d");
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(fs::exists(root_ / "d/old.txt"));
  EXPECT_FALSE(fs::exists(root_ / "d/sub"));
  EXPECT_TRUE(fs::exists(root_ / "d/keep/newer.txt"));
  EXPECT_TRUE(fs::exists(root_ / "d/keep2/unknown.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "d"));
  EXPECT_FALSE(fs::is_symlink(root_ / "d" / "link"));  // the link itself went
  EXPECT_EQ(testing_support::ReadFile(tmp_ / "outside" / "t.txt"), "outside");
  EXPECT_GE(*kept, 2);
}

}  // namespace
}  // namespace tracking
