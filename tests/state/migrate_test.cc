/*
 * Opens SQLite state files through DB::Open and checks how schema migrations run on an empty file,
 * on a file at schema version 3, and on version 3 files altered so that one migration fails.
 * OpenCapturing returns the open result together with what was logged to stderr, and RawDb builds
 * the old files beforehand and reads the stored rows back afterwards. Each test compares the log
 * with what the file then holds, so a new migration means updating kAllVersions as well as the
 * counts and version numbers written into the tests.
 */
#include "state/state.h"
#include "state/file_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace state {
namespace {

using testing_support::TempDir;
using Strings = std::vector<std::string>;

// A plain connection, independent of DB, for building old files and for
// looking at a file that DB::Open refused.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open(path.c_str(), &raw);
    // sqlite3_open usually hands back a handle even when it fails, so ownership is taken before
    // the result is checked: the handle gets closed either way and can still supply the error
    // text.
    db_.reset(raw);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(raw);
  }

  // Runs several statements separated by semicolons, in order, stopping at the first that fails. A
  // failure is recorded but does not end the test.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << "\n" << sql;
    sqlite3_free(err);
  }

  // Each row as its columns joined by '|'.
  Strings Rows(const std::string& sql) {
    Strings rows;
    char* err = nullptr;
    // sqlite3_exec takes a plain C callback, so the lambda captures nothing and reaches the result
    // vector through the void pointer passed after it.
    int rc = sqlite3_exec(
        db_.get(), sql.c_str(),
        [](void* out, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) {
            if (i > 0) row += '|';
            // SQL NULL arrives as a null pointer. It is written as the word NULL, so a stored text
            // 'NULL' would look the same.
            row += values[i] != nullptr ? values[i] : "NULL";
          }
          static_cast<Strings*>(out)->push_back(std::move(row));
          // Any other value would make sqlite3_exec stop and report an abort.
          return 0;
        },
        &rows, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << "\n" << sql;
    sqlite3_free(err);
    return rows;
  }

  bool HasColumn(const std::string& table, const std::string& column) {
    return !Rows("SELECT 1 FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'")
                .empty();
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" occurs twice in "aaa".
int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

struct Opened {
  core::Result<std::unique_ptr<DB>> db;
  std::string log;
};

// The capture spans only the open call; whatever the returned DB logs later goes to the real
// stderr.
Opened OpenCapturing(const std::filesystem::path& path) {
  testing::internal::CaptureStderr();
  auto db = DB::Open(path);
  return Opened{std::move(db), testing::internal::GetCapturedStderr()};
}

// Written as RawDb::Rows renders kVersionsSql, version and description joined by '|', so query
// results compare directly.
const Strings kAllVersions = {
    "1|Add file_mode column to file_index",
    "2|Add schema_version table",
    "3|Add last_seen column to devices",
    "4|Cleanup orphan folder_links entries",
    "5|Add deleted_at column for LWW tombstone tracking",
    "6|Add s3_endpoints table for backup storage",
    "7|Add disk stamp columns to file_index",
    "8|Add index sequences and stored peer indexes",
};

constexpr const char* kVersionsSql =
    "SELECT version, description FROM schema_version ORDER BY version";

// The expected rows when migrations stopped after version n: 4 gives versions 1 to 4. n must not
// exceed the size of kAllVersions.
Strings FirstVersions(size_t n) { return Strings(kAllVersions.begin(), kAllVersions.begin() + n); }

// A file as a release at schema version 3 left it: file_mode and
// last_seen_at exist, deleted_at and s3_endpoints do not.
constexpr const char* kVersion3File = R"sql(
CREATE TABLE folders (id TEXT PRIMARY KEY, label TEXT NOT NULL, local_path TEXT NOT NULL UNIQUE);
CREATE TABLE file_index (
  folder_id TEXT NOT NULL, relative_path TEXT NOT NULL, modified_unix INTEGER NOT NULL,
  size INTEGER NOT NULL, version_hash TEXT NOT NULL, is_deleted BOOLEAN NOT NULL DEFAULT 0,
  is_directory BOOLEAN DEFAULT 0, file_mode INTEGER DEFAULT 0,
  PRIMARY KEY (folder_id, relative_path),
  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE);
CREATE TABLE devices (peer_id TEXT PRIMARY KEY, name TEXT NOT NULL, public_key TEXT NOT NULL,
  paired_at INTEGER, status TEXT DEFAULT 'pending', last_seen_at INTEGER DEFAULT 0);
CREATE TABLE folder_links (local_folder_id TEXT NOT NULL, remote_folder_id TEXT NOT NULL,
  peer_id TEXT NOT NULL, peer_name TEXT, remote_folder_label TEXT, created_at INTEGER,
  PRIMARY KEY (local_folder_id, remote_folder_id, peer_id),
  FOREIGN KEY (local_folder_id) REFERENCES folders(id) ON DELETE CASCADE);
CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL, description TEXT);
INSERT INTO schema_version VALUES
  (1, 1600000000, 'Add file_mode column to file_index'),
  (2, 1600000000, 'Add schema_version table'),
  (3, 1600000000, 'Add last_seen column to devices');
INSERT INTO folders VALUES ('f1', 'Docs', '/home/u/Docs');
INSERT INTO devices VALUES ('p1', 'laptop', 'key', 1600000000, 'paired', 0);
INSERT INTO file_index VALUES
  ('f1', 'gone.txt', 1650000100, 0, 'deleted', 1, 0, 420),
  ('f1', 'kept.txt', 1650000200, 12, 'abc', 0, 0, 420);
INSERT INTO folder_links VALUES
  ('f1', 'r1', 'p1', 'laptop', 'Remote', 1600000000),
  ('f1', 'r2', 'p-unpaired', 'old', 'Old', 1600000000),
  ('f-removed', 'r3', 'p1', 'laptop', 'Gone', 1600000000);
)sql";

TEST(Migrate, NewDatabaseEndsAtTheLatestVersion) {
  TempDir dir;
  const auto path = dir / "state.db";
  {
    // The block closes both connections before the file is opened a second time.
    auto [db, log] = OpenCapturing(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_NE(log.find("MIGRATIONS: Current database version: 0"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "MIGRATIONS: Applying migration "), 8) << log;
    // The schema batch already made these columns.
    for (const char* column : {"file_mode", "last_seen_at", "deleted_at", "mtime_ns"}) {
      EXPECT_NE(
          log.find(std::string("MIGRATIONS: Warning (already applied): duplicate column name: ") +
                   column),
          std::string::npos)
          << log;
    }
    // With the four columns found above, this leaves no room for a fifth warning, such as one for
    // another stamp column.
    EXPECT_EQ(Count(log, "Warning (already applied)"), 4) << log;
    EXPECT_NE(log.find("MIGRATIONS: Applied 8 migrations, now at version 8"), std::string::npos)
        << log;

    RawDb raw(path);
    EXPECT_EQ(raw.Rows(kVersionsSql), kAllVersions);
    // The name filter drops SQLite's own internal tables. The parentheses around the expected list
    // keep the macro from splitting it at its commas.
    EXPECT_EQ(
        raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                 "ORDER BY name"),
        (Strings{"active_transfers", "conflicts", "devices", "file_index", "folder_links",
                 "folder_shares", "folders", "index_sequence", "peer_index", "peer_progress",
                 "pending_shares", "s3_endpoints", "schema_version", "sync_history"}));
    // WAL mode is stored in the file itself, so a separate connection sees it too.
    EXPECT_EQ(raw.Rows("PRAGMA journal_mode"), Strings{"wal"});
    // Mark the rows so a re-applied migration would show.
    ASSERT_TRUE((*db)->Exec("UPDATE schema_version SET applied_at = 1"));
  }

  auto [db, log] = OpenCapturing(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_NE(log.find("MIGRATIONS: Current database version: 8"), std::string::npos) << log;
  EXPECT_NE(log.find("MIGRATIONS: Database up to date"), std::string::npos) << log;
  EXPECT_EQ(log.find("Applying"), std::string::npos) << log;
  // Eight rows whose lowest and highest applied_at are both 1 mean that the second open neither
  // added nor rewrote a row.
  EXPECT_EQ(
      RawDb(path).Rows("SELECT COUNT(*), MIN(applied_at), MAX(applied_at) FROM schema_version"),
      Strings{"8|1|1"});
}

TEST(Migrate, UpgradesAVersion3File) {
  TempDir dir;
  const auto path = dir / "state.db";
  // The temporary connection closes at the end of this statement, before DB::Open touches the
  // file.
  RawDb(path).Exec(kVersion3File);

  auto [db, log] = OpenCapturing(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_NE(log.find("MIGRATIONS: Current database version: 3"), std::string::npos) << log;
  EXPECT_EQ(log.find("Applying migration 3"), std::string::npos) << log;
  EXPECT_NE(log.find("MIGRATIONS: Applying migration 4: Cleanup orphan folder_links entries"),
            std::string::npos)
      << log;
  // Unlike in a new database, the later columns are really absent here, so no ALTER meets a
  // duplicate.
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  EXPECT_NE(log.find("MIGRATIONS: Applied 5 migrations, now at version 8"), std::string::npos)
      << log;

  RawDb raw(path);
  EXPECT_EQ(raw.Rows(kVersionsSql), kAllVersions);
  // Versions 1 to 3 keep the time the fixture gave them; the five added now carry another.
  EXPECT_EQ(
      raw.Rows("SELECT version FROM schema_version WHERE applied_at = 1600000000 ORDER BY version"),
      (Strings{"1", "2", "3"}));
  // The tombstone takes its modification time as deletion time, while the live row gets 0.
  EXPECT_EQ(raw.Rows("SELECT relative_path, deleted_at FROM file_index ORDER BY relative_path"),
            (Strings{"gone.txt|1650000100", "kept.txt|0"}));
  // r2 names a peer with no devices row and r3 a folder with no folders row, so migration 4
  // removes both and only r1 stays.
  EXPECT_EQ(raw.Rows("SELECT remote_folder_id FROM folder_links"), Strings{"r1"});
  EXPECT_TRUE(raw.HasColumn("s3_endpoints", "secret_key"));
  // Rows from before stamps were kept read as "stamp unknown".
  EXPECT_EQ(raw.Rows("SELECT mtime_ns, ctime_ns, inode FROM file_index WHERE relative_path = "
                     "'kept.txt'"),
            Strings{"0|0|0"});

  // The migrated file reads like a new one.
  auto index = (*db)->GetIndex(core::FolderId("f1"));
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->size(), 2u);
  EXPECT_TRUE(index->at("gone.txt").is_deleted);
  EXPECT_FALSE(index->at("kept.txt").stamp.known());

  // Rows from before sequences count as changed before any point a peer
  // can hold: they travel only in a whole index. The next change to a row
  // gets the folder's next sequence number, after every older one.
  FileIndex files(**db);
  auto before = files.Position(core::FolderId("f1"));
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(before->index_id.empty());
  EXPECT_EQ(before->sequence, 0);
  auto none = files.ChangedSince(core::FolderId("f1"), 0);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE((*db)->UpdateFile(core::FolderId("f1"), "kept.txt", 9, 1700000000, "new", false, 0644));
  auto after = files.Position(core::FolderId("f1"));
  ASSERT_TRUE(after) << after.error().message;
  // The update moves the sequence from 0 to 1 and keeps the index id, so a peer's earlier position
  // stays comparable.
  EXPECT_EQ(*after, (IndexPosition{before->index_id, 1}));
  auto changed = files.ChangedSince(core::FolderId("f1"), 0);
  ASSERT_TRUE(changed) << changed.error().message;
  // gone.txt was not touched, so it stays out of the list even when asking from 0.
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].version_hash, "new");
}

TEST(Migrate, FailedMigrationIsNeitherRecordedNorHalfApplied) {
  struct Case {
    const char* name;
    const char* sabotage;  // run on the version 3 file before opening
    int failing;
    const char* cause;
    // How many leading versions schema_version must hold afterwards, one less than the failing
    // migration.
    size_t recorded;
    // Whether migration 5 took effect: false when it is the one that fails, true when it finished
    // before 6 failed.
    bool has_deleted_at;
  };
  // The first case records version 4 beforehand, so the run starts at 5, the migration its trigger
  // blocks. The second starts at 4 and gets through 4 and 5 before failing at 6.
  const Case cases[] = {
      // Migration 5's ALTER succeeds, its UPDATE then fails: the ALTER must go too.
      {"second statement fails",
       "INSERT INTO schema_version VALUES (4, 1600000000, 'Cleanup orphan folder_links entries');"
       "CREATE TRIGGER frozen BEFORE UPDATE ON file_index BEGIN SELECT RAISE(ABORT, 'index is "
       "frozen'); END;",
       5, "index is frozen", 4, false},
      // Not an "already exists" error, so it is not waved through as applied.
      {"name taken by an index", "CREATE INDEX s3_endpoints ON devices(name);", 6,
       "there is already an index named s3_endpoints", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "state.db";
    {
      RawDb raw(path);
      raw.Exec(kVersion3File);
      raw.Exec(c.sabotage);
    }

    auto [db, log] = OpenCapturing(path);
    ASSERT_FALSE(db);
    const std::string error = db.error().message;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(error.rfind("failed to run migrations: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    const std::string failing = std::to_string(c.failing);
    EXPECT_NE(log.find("MIGRATIONS: Error applying migration " + failing + ": " + c.cause),
              std::string::npos)
        << log;
    // The run stops at the failure: when 5 fails, 6 is not even attempted.
    EXPECT_EQ(log.find("Applying migration " + std::to_string(c.failing + 1)), std::string::npos)
        << log;
    // The closing summary is absent even in the second case, where migrations 4 and 5 did succeed.
    EXPECT_EQ(log.find("MIGRATIONS: Applied"), std::string::npos) << log;

    RawDb raw(path);
    EXPECT_EQ(raw.Rows(kVersionsSql), FirstVersions(c.recorded));
    EXPECT_EQ(raw.HasColumn("file_index", "deleted_at"), c.has_deleted_at);
    // The type filter matters in the second case, where an index of that name does exist.
    EXPECT_TRUE(
        raw.Rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 's3_endpoints'")
            .empty());
  }
}

}  // namespace
}  // namespace state
