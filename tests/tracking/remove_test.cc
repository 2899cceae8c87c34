#include "tracking/remove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "state/file_index.h"
#include "state/peer_index.h"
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

// Applying a peer's deletion leaves the index saying what is on disk: what
// went is deleted as of the peer's deletion (so the watcher, seeing it go,
// finds nothing to date anew), what stayed keeps its live row and is still
// offered to the peers.
TEST_F(RemoveDeleted, TheIndexRecordsExactlyWhatWentAndWhen) {
  const core::FolderId f("f");
  auto apply = [&](const std::string& rel) {
    return ApplyPeerDeletion(*db_, f, root_ / rel, rel, kDeletedAt, "peer-hash", "SYNC");
  };
  auto row = [&](const std::string& rel) {
    auto r = state::FileIndex(*db_).Lookup(f, rel);
    EXPECT_TRUE(r && *r) << rel;
    return r && *r ? **r : core::FileMetadata{};
  };

  File("old.txt", kDeletedAt - 10, true);
  auto done = apply("old.txt");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->gone);
  EXPECT_TRUE(row("old.txt").is_deleted);
  EXPECT_EQ(row("old.txt").modified, kDeletedAt);
  EXPECT_EQ(row("old.txt").version_hash, "peer-hash");

  File("edited.txt", kDeletedAt + 3, true);
  done = apply("edited.txt");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->gone);
  EXPECT_TRUE(fs::exists(root_ / "edited.txt"));
  EXPECT_FALSE(row("edited.txt").is_deleted);
  EXPECT_EQ(row("edited.txt").modified, kDeletedAt + 3);

  // Content that came by a rename after the deletion: an old time on disk,
  // a version newer than the deletion in the index.
  File("moved-in.txt", kDeletedAt - 100, false);
  ASSERT_TRUE(db_->UpdateFile(f, "moved-in.txt", 1, kDeletedAt + 1, "h", false, 0));
  done = apply("moved-in.txt");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->gone);
  EXPECT_FALSE(row("moved-in.txt").is_deleted);

  // A directory partly kept: the directory and what it kept stay live.
  File("d/a.txt", kDeletedAt - 5, true);
  File("d/b.txt", kDeletedAt + 5, true);
  File("d/s/c.txt", kDeletedAt - 5, true);
  for (const char* dir : {"d", "d/s"}) {
    ASSERT_TRUE(db_->UpdateFile(f, dir, 0, kDeletedAt - 5, "directory", true, 0));
  }
  ASSERT_TRUE(db_->MarkDeleted(f, "d/earlier.txt", kDeletedAt - 50, ""));
  done = apply("d");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->gone);
  EXPECT_EQ(done->kept, 1);
  for (const char* rel : {"d", "d/b.txt"}) EXPECT_FALSE(row(rel).is_deleted) << rel;
  for (const char* rel : {"d/a.txt", "d/s", "d/s/c.txt"}) {
    EXPECT_TRUE(row(rel).is_deleted) << rel;
    EXPECT_EQ(row(rel).modified, kDeletedAt) << rel;
  }
  EXPECT_EQ(row("d/earlier.txt").modified, kDeletedAt - 50);

  // Gone already: the path and everything live below it are deleted as of
  // the peer's deletion.
  ASSERT_TRUE(db_->UpdateFile(f, "e", 0, kDeletedAt - 5, "directory", true, 0));
  ASSERT_TRUE(db_->UpdateFile(f, "e/x.txt", 1, kDeletedAt - 5, "h", false, 0));
  done = apply("e");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->gone);
  for (const char* rel : {"e", "e/x.txt"}) {
    EXPECT_TRUE(row(rel).is_deleted) << rel;
    EXPECT_EQ(row(rel).modified, kDeletedAt) << rel;
  }
}

// A directory deleted on a peer that never received some file below it
// (made here, or by a third node, before the deletion but after what the
// peer saw) keeps that file: the deletion is of what the peer had. What it
// had goes by the date the peer deleted it at (and, in that very second,
// only if it is the version the peer deleted), read from this node's copy
// of the peer's index.
TEST_F(RemoveDeleted, ADirectoryDeletionCoversOnlyTheFilesThePeerHad) {
  const core::FolderId f("f");
  const core::PeerId peer("peer");
  auto tombstone = [](const std::string& rel, int64_t at, std::string hash = {}) {
    core::FileMetadata m;
    m.relative_path = rel;
    m.modified = at;
    m.is_deleted = true;
    m.version_hash = std::move(hash);
    return m;
  };
  core::FileMetadata live;
  live.relative_path = "d/live-there.txt";
  live.modified = kDeletedAt - 100;
  live.version_hash = "h";
  const std::vector<core::FileMetadata> copy = {
      tombstone("d", kDeletedAt),
      tombstone("d/had.txt", kDeletedAt),
      tombstone("d/s/had.txt", kDeletedAt),
      tombstone("d/deleted-long-ago.txt", kDeletedAt - 50),
      tombstone("d/same-second.txt", kDeletedAt, "h"),
      tombstone("d/same-second-other.txt", kDeletedAt, "what the peer had"),
      live,
  };
  EXPECT_FALSE(DeletionsKnownTo(*db_, peer, f)) << "no copy of the peer's index held yet";
  ASSERT_TRUE(state::PeerIndex(*db_, peer, f).Store({"idx", 5}, 0, copy, 1000));
  const PeerDeletedAt known = DeletionsKnownTo(*db_, peer, f);
  ASSERT_TRUE(known);

  struct Case {
    const char* rel;
    int64_t version;  // this node's version of it
    bool removed;
  };
  const Case cases[] = {
      {"d/had.txt", kDeletedAt - 10, true},
      {"d/s/had.txt", kDeletedAt - 10, true},
      {"d/never-had.txt", kDeletedAt - 100, false},
      {"d/live-there.txt", kDeletedAt - 100, false},
      // The peer deleted an older version; this one came after that.
      {"d/deleted-long-ago.txt", kDeletedAt - 10, false},
      // In the deletion's own second only the version the peer deleted goes.
      {"d/same-second.txt", kDeletedAt, true},
      {"d/same-second-other.txt", kDeletedAt, false},
  };
  ASSERT_TRUE(db_->UpdateFile(f, "d", 0, kDeletedAt - 200, "directory", true, 0));
  ASSERT_TRUE(db_->UpdateFile(f, "d/s", 0, kDeletedAt - 200, "directory", true, 0));
  for (const Case& c : cases) File(c.rel, c.version, true);

  auto done = ApplyPeerDeletion(*db_, f, root_ / "d", "d", kDeletedAt, "peer-hash", "SYNC", known);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(done->gone);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(fs::exists(root_ / c.rel), !c.removed);
    auto row = state::FileIndex(*db_).Lookup(f, c.rel);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->is_deleted, c.removed);
  }
  EXPECT_FALSE(fs::exists(root_ / "d/s"));
  EXPECT_TRUE(fs::is_directory(root_ / "d"));
}

}  // namespace
}  // namespace tracking
