#include "state/state.h"

#include "state/file_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace state {
namespace {

using core::FileMetadata;
using testing_support::TempDir;

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    auto db = DB::Open(dir_ / "state.db");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    for (const core::FolderId& f : {folder_, other_}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                            {f.str(), "label", "/data/" + f.str()}));
    }
  }

  std::map<std::string, FileMetadata> Index(const core::FolderId& f) {
    auto index = db_->GetIndex(f);
    EXPECT_TRUE(index) << index.error().message;
    return index ? *index : std::map<std::string, FileMetadata>{};
  }

  // deleted_at is not part of FileMetadata; read it directly.
  int64_t DeletedAt(std::string_view path) {
    int64_t v = -1;
    EXPECT_TRUE(
        db_->Query("SELECT deleted_at FROM file_index WHERE folder_id = ? AND relative_path = ?",
                   {folder_.str(), path}, [&](const Row& row) -> core::Result<void> {
                     v = row.Int(0);
                     return {};
                   }));
    return v;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  const core::FolderId folder_{"3f1c2d4e-0000-4000-8000-000000000001"};
  const core::FolderId other_{"3f1c2d4e-0000-4000-8000-000000000002"};
};

TEST_F(IndexTest, GetIndexLeavesOutTemporaryFiles) {
  struct Case {
    const char* path;
    bool listed;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"a.txt.tmp-tessary", false},
      {"dir/c.TMP-TESSARY", false},
      {"x.tmp-tessary-push", false},
      {"tmp-tessary/notes.txt", true},  // no dot before the marker
      {"a_tmp-tessary", true},          // '.' in the pattern is literal
      {"a.tmp", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->UpdateFile(folder_, c.path, 10, 1700000000, "h", false, 0644));
  }
  const auto index = Index(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(index.contains(c.path), c.listed);
  }
}

TEST_F(IndexTest, GetIndexReturnsEachFoldersRowsWithFlags) {
  ASSERT_TRUE(db_->UpdateFile(folder_, "docs", 0, 1700000000, std::string(core::kDirectoryHash),
                              true, 0755));
  ASSERT_TRUE(db_->UpdateFile(folder_, "docs/a.txt", 123, 1700000001, "aa11", false, 0100644));
  ASSERT_TRUE(db_->UpdateFile(folder_, "gone.txt", 7, 1700000002, "bb22", false, 0600));
  ASSERT_TRUE(db_->MarkDeleted(folder_, "gone.txt", 1700000500, "cc33"));
  ASSERT_TRUE(db_->UpdateFile(other_, "elsewhere.txt", 1, 1, "dd44", false, 0644));

  const std::map<std::string, FileMetadata> want = {
      {"docs", {"docs", 1700000000, 0, "directory", false, true, 0755, 0, {}}},
      {"docs/a.txt", {"docs/a.txt", 1700000001, 123, "aa11", false, false, 0100644, 0, {}}},
      {"gone.txt", {"gone.txt", 1700000500, 7, "cc33", true, false, 0600, 0, {}}},
  };
  EXPECT_EQ(Index(folder_), want);
  EXPECT_EQ(Index(other_).size(), 1u);
  EXPECT_TRUE(Index(core::FolderId("unknown")).empty());
}

TEST_F(IndexTest, UpdateFileRevivesATombstone) {
  ASSERT_TRUE(db_->UpdateFile(folder_, "f.txt", 5, 1700000000, "old", false, 0644));
  ASSERT_TRUE(db_->MarkDeleted(folder_, "f.txt", 1700000100, ""));
  ASSERT_EQ(DeletedAt("f.txt"), 1700000100);

  ASSERT_TRUE(db_->UpdateFile(folder_, "f.txt", 9, 1700000200, "new", false, 0600));
  EXPECT_EQ(Index(folder_).at("f.txt"),
            (FileMetadata{"f.txt", 1700000200, 9, "new", false, false, 0600, 0, {}}));
  EXPECT_EQ(DeletedAt("f.txt"), 0);
}

TEST_F(IndexTest, MarkDeletedKeepsWhatWasKnown) {
  ASSERT_TRUE(db_->UpdateFile(folder_, "big.bin", 4096, 1700000000, "h1", false, 0755));
  ASSERT_TRUE(db_->UpdateFile(folder_, "sub", 0, 1700000000, "directory", true, 0700));
  ASSERT_TRUE(db_->MarkDeleted(folder_, "big.bin", 1700000300, ""));
  ASSERT_TRUE(db_->MarkDeleted(folder_, "sub", 1700000301, "given"));
  ASSERT_TRUE(db_->MarkDeleted(folder_, "never-seen.txt", 1700000302, ""));

  const auto index = Index(folder_);
  EXPECT_EQ(index.at("big.bin"),
            (FileMetadata{"big.bin", 1700000300, 4096, "deleted", true, false, 0755, 0, {}}));
  EXPECT_EQ(index.at("sub"),
            (FileMetadata{"sub", 1700000301, 0, "given", true, true, 0700, 0, {}}));
  EXPECT_EQ(index.at("never-seen.txt"),
            (FileMetadata{"never-seen.txt", 1700000302, 0, "deleted", true, false, 0, 0, {}}));
  EXPECT_EQ(DeletedAt("big.bin"), 1700000300);
  EXPECT_EQ(DeletedAt("never-seen.txt"), 1700000302);
}

// What a scan records is a version of its path, and versions compare by
// the row's time: content that replaces another version is dated after it,
// whatever time it carries on disk (a rename keeps the file's old time).
TEST_F(IndexTest, ScannedContentIsDatedAfterTheVersionItReplaces) {
  constexpr int64_t kRow = 1700000100;
  constexpr int64_t kCtime = 1700000500;  // when the content came
  struct Case {
    const char* name;
    bool row_deleted;
    const char* row_hash;
    int64_t disk_time;
    const char* hash;
    bool is_dir;
    int64_t ctime;
    int64_t want;
  };
  const Case cases[] = {
      {"other content, older disk time", false, "h1", kRow - 50, "h2", false, kCtime, kCtime},
      {"other content, same second", false, "h1", kRow, "h2", false, kCtime, kCtime},
      {"other content, newer disk time", false, "h1", kRow + 7, "h2", false, kCtime, kCtime},
      {"other content, edited in place", false, "h1", kRow + 7, "h2", false, kRow + 7, kRow + 7},
      {"change time not after the row", false, "h1", kRow - 50, "h2", false, kRow - 9, kRow + 1},
      {"back after its deletion", true, "h1", kRow - 50, "h1", false, kCtime, kCtime},
      {"back after its deletion, newer", true, "h1", kRow + 3, "h1", false, kRow + 3, kRow + 3},
      // A file beats a deletion of the same second; a second more would
      // make it beat a version another device wrote in that second too.
      {"back in its deletion's second", true, "h1", kRow, "h2", false, kRow, kRow},
      {"same content touched back", false, "h1", kRow - 50, "h1", false, kCtime, kRow},
      {"same content touched on", false, "h1", kRow + 9, "h1", false, kCtime, kRow + 9},
      {"a directory keeps its time", false, "directory", kRow - 50, "directory", true, 0,
       kRow - 50},
  };
  FileIndex index(*db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = c.name;
    ASSERT_TRUE(db_->UpdateFile(folder_, rel, 1, kRow, c.row_hash, c.is_dir, 0644));
    if (c.row_deleted) {
      ASSERT_TRUE(db_->MarkDeleted(folder_, rel, kRow, c.row_hash));
    }
    const core::DiskStamp stamp =
        c.is_dir ? core::DiskStamp{} : core::DiskStamp{c.disk_time * 1'000'000'000 + 5,
                                                       c.ctime * 1'000'000'000 + 5, 77};
    const ScannedItem item{rel, c.disk_time, 2, c.hash, c.is_dir, stamp, true};
    ASSERT_TRUE(index.UpsertScanned(folder_, std::span(&item, 1)));
    const FileMetadata row = Index(folder_).at(rel);
    EXPECT_FALSE(row.is_deleted);
    EXPECT_EQ(row.version_hash, c.hash);
    EXPECT_EQ(row.modified, c.want);
    EXPECT_EQ(row.stamp, stamp);  // the disk's own time stays in the stamp
  }
  // A path new to the index: found by a folder's first scan it takes its
  // disk time, which is all that tells how old it is; seen to arrive (moved
  // in with an old time, say), the time it came.
  const core::DiskStamp moved_in{(kRow - 50) * 1'000'000'000, kCtime * 1'000'000'000, 3};
  const ScannedItem found{"found", kRow - 50, 2, "h", false, moved_in, false};
  const ScannedItem arrived{"arrived", kRow - 50, 2, "h", false, moved_in, true};
  ASSERT_TRUE(index.UpsertScanned(folder_, std::span(&found, 1)));
  ASSERT_TRUE(index.UpsertScanned(folder_, std::span(&arrived, 1)));
  EXPECT_EQ(Index(folder_).at("found").modified, kRow - 50);
  EXPECT_EQ(Index(folder_).at("arrived").modified, kCtime);
}

// A deletion happened when it happened: seeing it again (the watcher after
// a peer's deletion was applied) never moves its date.
TEST_F(IndexTest, TombstonesKeepTheirDates) {
  FileIndex index(*db_);
  for (const char* rel : {"d", "d/live.txt", "d/gone.txt", "solo.txt"}) {
    ASSERT_TRUE(db_->UpdateFile(folder_, rel, 1, 1700000000, "h", false, 0644));
  }
  ASSERT_TRUE(db_->MarkDeleted(folder_, "d/gone.txt", 1700000100, "h"));
  ASSERT_TRUE(db_->MarkDeleted(folder_, "solo.txt", 1700000100, "h"));

  auto below = index.MarkTreeDeleted(folder_, "d", 1700000900);
  ASSERT_TRUE(below) << below.error().message;
  EXPECT_EQ(*below, 1);  // only the live child
  ASSERT_TRUE(index.MarkTreeDeleted(folder_, "solo.txt", 1700000900));
  auto rows = Index(folder_);
  EXPECT_EQ(rows.at("d").modified, 1700000900);
  EXPECT_EQ(rows.at("d/live.txt").modified, 1700000900);
  EXPECT_EQ(rows.at("d/gone.txt").modified, 1700000100);
  EXPECT_EQ(rows.at("solo.txt").modified, 1700000100);
  EXPECT_EQ(DeletedAt("solo.txt"), 1700000100);

  // A peer's deletion applied here: its own time for the path and every
  // live row below it; tombstones below keep theirs.
  for (const char* rel : {"p", "p/a", "p/b"}) {
    ASSERT_TRUE(db_->UpdateFile(folder_, rel, 1, 1700000000, "h", false, 0644));
  }
  ASSERT_TRUE(db_->MarkDeleted(folder_, "p/b", 1700000050, "h"));
  ASSERT_TRUE(index.MarkDeletedWithLiveBelow(folder_, "p", 1700000200, "peer-hash"));
  rows = Index(folder_);
  EXPECT_EQ(rows.at("p").version_hash, "peer-hash");
  EXPECT_EQ(rows.at("p").modified, 1700000200);
  EXPECT_TRUE(rows.at("p/a").is_deleted);
  EXPECT_EQ(rows.at("p/a").modified, 1700000200);
  EXPECT_EQ(rows.at("p/b").modified, 1700000050);

  // Only live rows among the paths given.
  ASSERT_TRUE(db_->UpdateFile(folder_, "q", 1, 1700000000, "h", false, 0644));
  const std::vector<std::string> paths = {"q", "p/b", "not-there"};
  auto changed = index.TombstoneLive(folder_, paths, 1700000300);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  rows = Index(folder_);
  EXPECT_TRUE(rows.at("q").is_deleted);
  EXPECT_EQ(rows.at("q").modified, 1700000300);
  EXPECT_EQ(rows.at("p/b").modified, 1700000050);
  EXPECT_FALSE(rows.contains("not-there"));
}

TEST_F(IndexTest, WritesToAnUnknownFolderFail) {
  const core::FolderId unknown("no-such-folder");
  auto updated = db_->UpdateFile(unknown, "a", 1, 1, "h", false, 0644);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "update file failed: FOREIGN KEY constraint failed");
  auto deleted = db_->MarkDeleted(unknown, "a", 1, "");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "mark deleted failed: FOREIGN KEY constraint failed");
}

TEST_F(IndexTest, UnreadableRowFailsTheWholeScan) {
  ASSERT_TRUE(db_->UpdateFile(folder_, "fine.txt", 1, 1, "h", false, 0644));
  struct Case {
    const char* name;
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"NULL directory flag", "UPDATE file_index SET is_directory = NULL",
       "scan index failed: is_directory: not an integer"},
      {"text time", "UPDATE file_index SET modified_unix = 'yesterday'",
       "scan index failed: modified_unix: not an integer"},
      {"mode beyond 32 bits", "UPDATE file_index SET file_mode = 4294967296",
       "scan index failed: file_mode 4294967296 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->UpdateFile(folder_, "odd.txt", 1, 1, "h", false, 0644));
    ASSERT_TRUE(db_->Exec(std::string(c.sql) + " WHERE relative_path = 'odd.txt'"));
    auto index = db_->GetIndex(folder_);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message, c.error);
    ASSERT_TRUE(db_->Exec("DELETE FROM file_index WHERE relative_path = 'odd.txt'"));
  }
  EXPECT_EQ(Index(folder_).size(), 1u);

  db_->Close();
  auto closed = db_->GetIndex(folder_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "query index failed: database is closed");
}

// The disk stamp is what tells a same-size edit within one second apart; it
// must survive the round trip, be reset by a tombstone, and only be adopted
// by a row that still has the time and size it was taken with.
TEST_F(IndexTest, DiskStampRoundTripsAndIsAdoptedOnlyByAMatchingRow) {
  FileIndex index(*db_);
  const core::DiskStamp stamp{1700000000123456789, 1700000000223456789, 0xfedcba9876543210ull};
  ASSERT_TRUE(db_->UpdateFile(folder_, "a.txt", 5, 1700000000, "h", false, 0644, stamp));
  auto row = index.Lookup(folder_, "a.txt");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->stamp, stamp);  // the inode keeps all 64 bits
  EXPECT_EQ(Index(folder_).at("a.txt").stamp, stamp);

  ASSERT_TRUE(db_->MarkDeleted(folder_, "a.txt", 1700000100, ""));
  EXPECT_FALSE(Index(folder_).at("a.txt").stamp.known());

  ASSERT_TRUE(db_->UpdateFile(folder_, "b.txt", 5, 1700000000, "h", false, 0644));
  const core::DiskStamp later{1700000000999, 1700000000999, 42};
  const ScannedItem stale{"b.txt", 1700000000, 6, "", false, later};  // size moved on
  auto adopted = index.AdoptStamps(folder_, std::span(&stale, 1));
  ASSERT_TRUE(adopted);
  EXPECT_EQ(*adopted, 0);
  EXPECT_FALSE(Index(folder_).at("b.txt").stamp.known());
  const ScannedItem current{"b.txt", 1700000000, 5, "", false, later};
  adopted = index.AdoptStamps(folder_, std::span(&current, 1));
  ASSERT_TRUE(adopted);
  EXPECT_EQ(*adopted, 1);
  EXPECT_EQ(Index(folder_).at("b.txt").stamp, later);

  auto none = index.Lookup(folder_, "never.txt");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A name that is not UTF-8 cannot travel in a protobuf string: a peer would
// fail to parse the whole index. An old row holding one is never handed out.
TEST_F(IndexTest, GetIndexLeavesOutNamesThatAreNotUtf8) {
  const std::string bad[] = {"bad\xff.txt", "over\xc0\xaflong", "cut\xe2\x82", "sur\xed\xa0\x80"};
  for (const std::string& p : bad) ASSERT_TRUE(db_->UpdateFile(folder_, p, 1, 1, "h", false, 0));
  ASSERT_TRUE(db_->UpdateFile(folder_, "caf\xc3\xa9/\xf0\x9f\x98\x80.txt", 1, 1, "h", false, 0));
  const auto index = Index(folder_);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.contains("caf\xc3\xa9/\xf0\x9f\x98\x80.txt"));
}

TEST_F(IndexTest, ConcurrentUpdatesAllLand) {
  constexpr int kThreads = 8;
  constexpr int kFilesEach = 40;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kFilesEach; ++i) {
          // Not `"t" + std::to_string(t) + ...`: GCC 12 at -O3 falsely reports
          // that inlined concatenation as overlapping copies (-Wrestrict).
          const std::string path = fmt::format("t{}/f{}", t, i);
          auto r = i % 5 == 4 ? db_->MarkDeleted(folder_, path, 1700000000 + i, "")
                              : db_->UpdateFile(folder_, path, i, 1700000000 + i, "h", false, 0644);
          EXPECT_TRUE(r) << path << ": " << r.error().message;
        }
      });
    }
  }
  const auto index = Index(folder_);
  ASSERT_EQ(index.size(), static_cast<size_t>(kThreads * kFilesEach));
  int tombstones = 0;
  for (const auto& [path, m] : index) tombstones += m.is_deleted ? 1 : 0;
  EXPECT_EQ(tombstones, kThreads * kFilesEach / 5);
}

// A batch of rows lands whole, stamps and all, or not at all: a row that
// fails takes the rows before it back with it.
TEST_F(IndexTest, UpdateFilesRecordsABatchInOneGo) {
  ASSERT_TRUE(db_->MarkDeleted(folder_, "b.txt", 1700000000, ""));
  std::vector<FileMetadata> rows;
  for (const char* path : {"a.txt", "b.txt", "dir/c.txt"}) {
    FileMetadata m;
    m.relative_path = path;
    m.size = 4;
    m.modified = 1700000100;
    m.version_hash = std::string("hash-") + path;
    m.file_mode = 0640;
    m.stamp = {.mtime_ns = 1700000100000000001, .ctime_ns = 5, .inode = 77};
    rows.push_back(m);
  }
  ASSERT_TRUE(FileIndex(*db_).UpdateFiles(folder_, rows));
  auto index = Index(folder_);
  for (const FileMetadata& m : rows) {
    SCOPED_TRACE(m.relative_path);
    ASSERT_TRUE(index.contains(m.relative_path));
    const FileMetadata& got = index.at(m.relative_path);
    EXPECT_FALSE(got.is_deleted);
    EXPECT_EQ(got.version_hash, m.version_hash);
    EXPECT_EQ(got.file_mode, 0640u);
    EXPECT_EQ(got.stamp.inode, 77u);
    EXPECT_EQ(got.stamp.mtime_ns, m.stamp.mtime_ns);
  }

  ASSERT_TRUE(db_->Exec(
      "CREATE TRIGGER poison BEFORE INSERT ON file_index WHEN NEW.relative_path = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned'); END"));
  for (FileMetadata& m : rows) m.version_hash = "second";
  rows.insert(rows.begin() + 1, rows.front());
  rows[1].relative_path = "poison";
  auto failed = FileIndex(*db_).UpdateFiles(folder_, rows);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("update files failed"), std::string::npos);
  for (const auto& [path, m] : Index(folder_)) {
    SCOPED_TRACE(path);
    EXPECT_NE(m.version_hash, "second");
  }
}

}  // namespace
}  // namespace state
