#include "tracking/scanner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "crypto/crypto.h"
#include "testing/temp_dir.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::SetMtime;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int64_t kNow = 1'800'000'000;

class ScannerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = state::DB::Open(tmp_ / "state.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = std::move(*db);
    fs::create_directories(root_);
    folder_.id = core::FolderId("f1");
    folder_.label = "Docs";
    folder_.local_path = root_.string();
    ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                          {"f1", "Docs", root_.string()}));
    Scanner::Options o;
    o.first_temp_cleanup = std::chrono::hours(1);
    o.active_temps = &registry_;
    o.now = [this] { return core::FromUnixSeconds(now_); };
    scanner_ = std::make_unique<Scanner>(*db_, o);
  }

  std::map<std::string, core::FileMetadata> Index() {
    auto idx = db_->GetIndex(folder_.id);
    EXPECT_TRUE(idx.has_value());
    return idx ? *idx : std::map<std::string, core::FileMetadata>{};
  }
  int64_t Scan() {
    auto r = scanner_->ScanFolder(folder_);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(-1);
  }

  TempDir tmp_;
  fs::path root_ = tmp_ / "Docs";
  std::unique_ptr<state::DB> db_;
  core::Folder folder_;
  TempFileRegistry registry_;
  int64_t now_ = kNow;
  std::unique_ptr<Scanner> scanner_;
};

TEST_F(ScannerTest, FullScanIndexesThenFindsNothingNew) {
  fs::create_directories(root_ / "sub" / "deep");
  WriteFile(root_ / "a.txt", "alpha");
  WriteFile(root_ / "sub" / "b.bin", std::string(200000, 'b'));
  WriteFile(root_ / "sub" / "deep" / "empty", "");
  EXPECT_EQ(Scan(), 5);
  auto idx = Index();
  ASSERT_EQ(idx.size(), 5u);
  EXPECT_EQ(idx["a.txt"].version_hash, crypto::Sha256Hex(std::string_view("alpha")));
  EXPECT_EQ(idx["a.txt"].size, 5);
  EXPECT_EQ(idx["sub/b.bin"].version_hash, crypto::Sha256Hex(std::string(200000, 'b')));
  EXPECT_EQ(idx["sub/deep/empty"].version_hash, crypto::Sha256Hex(std::string_view("")));
  EXPECT_TRUE(idx["sub"].is_directory);
  EXPECT_EQ(idx["sub"].version_hash, "directory");
  EXPECT_FALSE(idx.contains(""));

  testing::internal::CaptureStderr();
  EXPECT_EQ(Scan(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::Not(HasSubstr("Indexing changed item")));
  EXPECT_THAT(err, HasSubstr("Finished full scan for folder 'Docs'. Changes: 0"));
  EXPECT_EQ(Index(), idx);
}

TEST_F(ScannerTest, TouchedFileIsReindexedWithTheSameHash) {
  WriteFile(root_ / "a.txt", "same");
  SetMtime(root_ / "a.txt", 1000);
  Scan();
  const std::string hash = Index()["a.txt"].version_hash;
  SetMtime(root_ / "a.txt", 2000);
  SetMtime(root_, 5);  // the root is never indexed, whatever its time
  EXPECT_EQ(Scan(), 1);
  auto row = Index()["a.txt"];
  EXPECT_EQ(row.modified, 2000);
  EXPECT_EQ(row.version_hash, hash);
}

TEST_F(ScannerTest, DeletionsBecomeTombstonesThatKeepSizeAndHash) {
  fs::create_directories(root_ / "d");
  WriteFile(root_ / "d" / "x", "xx");
  WriteFile(root_ / "d" / "y", "yyy");
  WriteFile(root_ / "keep", "k");
  Scan();
  const auto before = Index();
  now_ = kNow + 50;
  fs::remove_all(root_ / "d");
  EXPECT_EQ(Scan(), 3);
  auto idx = Index();
  for (const char* p : {"d", "d/x", "d/y"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(idx[p].is_deleted);
    EXPECT_EQ(idx[p].modified, kNow + 50);
    EXPECT_EQ(idx[p].size, before.at(p).size);
    EXPECT_EQ(idx[p].version_hash, before.at(p).version_hash);
  }
  EXPECT_FALSE(idx["keep"].is_deleted);
  // deleted_at follows the deletion time.
  int64_t deleted_at = 0;
  ASSERT_TRUE(db_->Query("SELECT deleted_at FROM file_index WHERE relative_path = 'd/x'", {},
                         [&](const state::Row& r) -> core::Result<void> {
                           deleted_at = r.Int(0);
                           return {};
                         }));
  EXPECT_EQ(deleted_at, kNow + 50);

  // A file that comes back is revived with its current content.
  fs::create_directories(root_ / "d");
  WriteFile(root_ / "d" / "x", "new content");
  EXPECT_EQ(Scan(), 2);
  idx = Index();
  EXPECT_FALSE(idx["d/x"].is_deleted);
  EXPECT_EQ(idx["d/x"].version_hash, crypto::Sha256Hex(std::string_view("new content")));
  EXPECT_TRUE(idx["d/y"].is_deleted);
}

TEST_F(ScannerTest, WatcherDeletionOfAnUnknownPathMarksChildrenByExactPrefix) {
  WriteFile(root_ / "ab", "1");
  fs::create_directories(root_ / "a");
  WriteFile(root_ / "a" / "c", "2");
  Scan();
  scanner_->MarkAsDeleted(folder_, "never-seen");
  scanner_->MarkAsDeleted(folder_, "a");
  auto idx = Index();
  EXPECT_TRUE(idx["never-seen"].is_deleted);
  EXPECT_EQ(idx["never-seen"].size, 0);
  EXPECT_EQ(idx["never-seen"].version_hash, "deleted");
  EXPECT_TRUE(idx["a/c"].is_deleted);
  EXPECT_FALSE(idx["ab"].is_deleted);  // "ab" only shares the letters, not the directory
}

TEST_F(ScannerTest, MissingOrNonDirectoryRootLeavesTheIndexUntouched) {
  WriteFile(root_ / "a.txt", "a");
  Scan();
  const auto before = Index();
  fs::remove_all(root_);
  testing::internal::CaptureStdout();
  auto r = scanner_->ScanFolder(folder_);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("[ERROR] SCANNER: Critical error walking folder 'Docs': "));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(Index(), before);

  WriteFile(root_, "now a file");
  EXPECT_FALSE(scanner_->ScanFolder(folder_).has_value());
  EXPECT_EQ(Index(), before);
}

// A newly ignored file is no longer this folder's content, but it is still
// on disk: its row goes without a tombstone, which would delete the peers'
// copies.
TEST_F(ScannerTest, IgnoredItemsAreSkippedAndNewlyIgnoredOnesForgotten) {
  fs::create_directories(root_ / ".git" / "objects");
  WriteFile(root_ / ".git" / "objects" / "x", "obj");
  WriteFile(root_ / "report.docx.tmp-tessary", "partial");
  WriteFile(root_ / "~$report.docx", "lock");
  WriteFile(root_ / "notes.bak", "old");
  Scan();
  auto idx = Index();
  EXPECT_EQ(idx.size(), 1u);
  EXPECT_TRUE(idx.contains("notes.bak"));

  WriteFile(root_ / ".tessaryignore", "*.bak\n");
  EXPECT_EQ(Scan(), 1);
  EXPECT_TRUE(Index().empty());
  EXPECT_TRUE(fs::exists(root_ / "notes.bak"));
}

// What the watcher hands to ScanSubPath and UpdateFileIndexIfNeeded is judged
// by the same rules as the full scan: with an ignore file present (which
// replaces the watcher's own list), nothing under .git or matching the file
// enters the index, and the next full scan has nothing to tombstone. A row an
// older node took in that way is dropped, not tombstoned.
TEST_F(ScannerTest, SubtreeScansAndSingleUpdatesApplyTheFolderRules) {
  WriteFile(root_ / ".tessaryignore", "*.log\n");
  ASSERT_TRUE(db_->UpdateFile(folder_.id, ".git/config", 3, 1, "legacy", false, 0644));
  fs::create_directories(root_ / ".git");
  WriteFile(root_ / ".git" / "config", "cfg");
  fs::create_directories(root_ / "new" / ".git" / "hooks");
  WriteFile(root_ / "new" / ".git" / "hooks" / "pre-commit", "#!/bin/sh");
  WriteFile(root_ / "new" / "run.log", "log");
  WriteFile(root_ / "new" / "keep.txt", "keep");

  ASSERT_TRUE(scanner_->ScanSubPath(root_ / "new", folder_).has_value());
  // The watcher's view of a new directory inside an ignored one.
  ASSERT_TRUE(scanner_->ScanSubPath(root_ / "new" / ".git" / "hooks", folder_).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / ".git" / "config").c_str(), &st), 0);
  EXPECT_FALSE(scanner_->UpdateFileIndexIfNeeded(".git/config", ItemInfoFromStat(st), folder_));
  ASSERT_EQ(::lstat((root_ / "new" / "run.log").c_str(), &st), 0);
  EXPECT_FALSE(scanner_->UpdateFileIndexIfNeeded("new/run.log", ItemInfoFromStat(st), folder_));
  auto idx = Index();
  EXPECT_TRUE(idx.contains("new/keep.txt"));
  for (const char* p : {"new/.git", "new/.git/hooks/pre-commit", "new/run.log"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(idx.contains(p));
  }

  EXPECT_EQ(Scan(), 1);  // the legacy row goes; .tessaryignore is no content
  std::vector<std::string> rows;
  ASSERT_TRUE(
      db_->Query("SELECT relative_path || ':' || is_deleted FROM file_index "
                 "ORDER BY relative_path",
                 {}, [&](const state::Row& r) -> core::Result<void> {
                   rows.push_back(r.Text(0));
                   return {};
                 }));
  EXPECT_EQ(rows, (std::vector<std::string>{"new:0", "new/keep.txt:0"}));
  EXPECT_EQ(Scan(), 0);
}

// Names that are not UTF-8 cannot be sent in a protobuf string; a peer would
// fail to parse the whole index. They are never indexed, warned about once
// each, left on disk as they are, and an old row of one goes without a
// tombstone.
TEST_F(ScannerTest, NamesThatAreNotUtf8AreLeftAloneAndWarnedOnce) {
  const std::string bad_file = "bad\xff.txt", bad_dir = "dir\xc0\xaf", old = "old\xfe";
  WriteFile(root_ / bad_file, "content");
  fs::create_directories(root_ / bad_dir);
  WriteFile(root_ / bad_dir / "inner.txt", "inner");
  WriteFile(root_ / old, "old");
  WriteFile(root_ / "good.txt", "good");
  ASSERT_TRUE(db_->UpdateFile(folder_.id, old, 3, 1, "legacy", false, 0644));

  testing::internal::CaptureStdout();
  EXPECT_EQ(Scan(), 2);  // good.txt taken in, the old row dropped
  EXPECT_EQ(Scan(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t warnings = 0;
  for (size_t p = 0; (p = out.find("name is not valid UTF-8", p)) != std::string::npos; ++p) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 3u) << out;
  EXPECT_THAT(out, HasSubstr("bad\\xff.txt"));

  std::vector<std::string> rows;
  ASSERT_TRUE(db_->Query("SELECT relative_path FROM file_index", {},
                         [&](const state::Row& r) -> core::Result<void> {
                           rows.push_back(r.Text(0));
                           return {};
                         }));
  EXPECT_EQ(rows, std::vector<std::string>{"good.txt"});
  EXPECT_EQ(testing_support::ReadFile(root_ / bad_file), "content");
  EXPECT_EQ(testing_support::ReadFile(root_ / bad_dir / "inner.txt"), "inner");

  // The watcher's way in refuses them as well.
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / bad_file).c_str(), &st), 0);
  EXPECT_FALSE(scanner_->UpdateFileIndexIfNeeded(bad_file, ItemInfoFromStat(st), folder_));
  scanner_->MarkAsDeleted(folder_, old);
  EXPECT_EQ(Index().size(), 1u);
}

// Two saves of the same size within one second differ only below the
// second: the nanosecond time (and change time, inode) must tell them apart.
TEST_F(ScannerTest, SameSizeEditWithinTheSecondIsIndexed) {
  const fs::path file = root_ / "a.txt";
  const auto set_time = [&](long nanos) {
    timespec ts[2] = {{kNow, nanos}, {kNow, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  };
  WriteFile(file, "version 1");
  set_time(100);
  EXPECT_EQ(Scan(), 1);
  WriteFile(file, "version 2");
  set_time(900'000'000);
  EXPECT_EQ(Scan(), 1);
  auto row = Index().at("a.txt");
  EXPECT_EQ(row.version_hash, crypto::Sha256Hex(std::string_view("version 2")));
  // Newer than the version it replaced, which a peer may still hold with the
  // same second: dated past it, so it is not taken for a simultaneous edit.
  EXPECT_EQ(row.modified, kNow + 1);

  // A row from before stamps were kept (its time is the file's own second):
  // taken as it is when time and size match (no rehash of everything after
  // an upgrade), and given the stamp, so the next same-second edit is seen.
  ASSERT_TRUE(db_->Exec("UPDATE file_index SET mtime_ns = 0, ctime_ns = 0, inode = 0, "
                        "modified_unix = ?",
                        {kNow}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Scan(), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::Not(HasSubstr("Indexing changed item")));
  EXPECT_TRUE(Index().at("a.txt").stamp.known());
  WriteFile(file, "version 3");
  set_time(900'000'001);
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(Index().at("a.txt").version_hash, crypto::Sha256Hex(std::string_view("version 3")));
}

// A file moved over another keeps its own older time on disk, yet it is the
// newest version of that path: dated after the version it replaced (no
// earlier than a deletion it follows), and stable from one scan to the next.
TEST_F(ScannerTest, ContentMovedOntoAPathIsItsNewestVersion) {
  WriteFile(root_ / "old.txt", "old content");
  SetMtime(root_ / "old.txt", 1000);
  WriteFile(root_ / "new.txt", "newer content");
  SetMtime(root_ / "new.txt", 2000);
  WriteFile(root_ / "keep.txt", "kept content");
  SetMtime(root_ / "keep.txt", 1500);
  WriteFile(root_ / "gone.txt", "gone");
  Scan();
  fs::remove(root_ / "gone.txt");
  now_ = kNow + 10;
  EXPECT_EQ(Scan(), 1);
  ASSERT_EQ(Index()["gone.txt"].modified, kNow + 10);

  fs::rename(root_ / "old.txt", root_ / "new.txt");
  fs::rename(root_ / "keep.txt", root_ / "gone.txt");
  now_ = kNow + 20;
  EXPECT_EQ(Scan(), 4);
  auto idx = Index();
  EXPECT_EQ(idx["new.txt"].version_hash, crypto::Sha256Hex(std::string_view("old content")));
  EXPECT_GT(idx["new.txt"].modified, 2000);
  EXPECT_FALSE(idx["gone.txt"].is_deleted);
  EXPECT_EQ(idx["gone.txt"].version_hash, crypto::Sha256Hex(std::string_view("kept content")));
  // At least its deletion's second, where a file beats a deletion.
  struct stat moved {};
  ASSERT_EQ(::lstat((root_ / "gone.txt").c_str(), &moved), 0);
  EXPECT_EQ(idx["gone.txt"].modified, std::max<int64_t>(moved.st_ctim.tv_sec, kNow + 10));
  EXPECT_TRUE(idx["old.txt"].is_deleted);
  EXPECT_TRUE(idx["keep.txt"].is_deleted);

  testing::internal::CaptureStderr();
  EXPECT_EQ(Scan(), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::Not(HasSubstr("Indexing changed item")));
  EXPECT_EQ(Index(), idx);

  // The watcher's single-item path records the same.
  WriteFile(root_ / "w.txt", "first");
  SetMtime(root_ / "w.txt", 3000);
  Scan();
  WriteFile(root_ / "w2.txt", "second");
  SetMtime(root_ / "w2.txt", 2500);
  fs::rename(root_ / "w2.txt", root_ / "w.txt");
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "w.txt").c_str(), &st), 0);
  EXPECT_TRUE(scanner_->UpdateFileIndexIfNeeded("w.txt", ItemInfoFromStat(st), folder_));
  EXPECT_GT(Index()["w.txt"].modified, 3000);
}

// Without the index a scan cannot tell what changed: it fails instead of
// taking every file as new and hashing it again.
TEST_F(ScannerTest, AnIndexThatCannotBeReadFailsTheScan) {
  WriteFile(root_ / "a.txt", "a");
  Scan();
  db_->Close();
  testing::internal::CaptureStderr();
  auto r = scanner_->ScanFolder(folder_);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("database is closed"));
  EXPECT_THAT(err, testing::Not(HasSubstr("Indexing changed item")));
}

TEST_F(ScannerTest, LinksAndSpecialFilesNeverExposeWhatIsOutside) {
  fs::create_directories(tmp_ / "outside");
  WriteFile(tmp_ / "outside" / "secret", "private key");
  WriteFile(root_ / "real.txt", "inside content");
  fs::create_symlink(root_ / "real.txt", root_ / "inner-link");
  fs::create_symlink(tmp_ / "outside" / "secret", root_ / "escape-link");
  fs::create_symlink(tmp_ / "outside", root_ / "dir-link");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);

  // A FIFO opened for reading would block forever; the scan must finish.
  auto scan = std::async(std::launch::async, [&] { return scanner_->ScanFolder(folder_); });
  ASSERT_EQ(scan.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(scan.get().has_value());

  auto idx = Index();
  ASSERT_TRUE(idx.contains("inner-link"));
  EXPECT_EQ(idx["inner-link"].version_hash, crypto::Sha256Hex(std::string_view("inside content")));
  for (const char* p : {"escape-link", "dir-link", "dangling", "pipe", "dir-link/secret"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(idx.contains(p));
  }
  EXPECT_FALSE(HashRegularFile(root_ / "pipe").has_value());
  EXPECT_FALSE(HashRegularFile(root_ / "inner-link").has_value());  // never through a link
}

TEST_F(ScannerTest, ScanSubPathIndexesATreeWithoutDeletingOrTempFiles) {
  WriteFile(root_ / "old.txt", "o");
  Scan();
  fs::remove(root_ / "old.txt");
  fs::create_directories(root_ / "new" / "inner");
  WriteFile(root_ / "new" / "inner" / "f", "f");
  WriteFile(root_ / "new" / "f.tmp-tessary-push", "partial");
  ASSERT_TRUE(scanner_->ScanSubPath(root_ / "new", folder_).has_value());
  auto idx = Index();
  EXPECT_TRUE(idx.contains("new"));
  EXPECT_TRUE(idx.contains("new/inner"));
  EXPECT_TRUE(idx.contains("new/inner/f"));
  EXPECT_FALSE(idx["old.txt"].is_deleted);  // no deletion detection here
  int64_t temp_rows = -1;
  ASSERT_TRUE(db_->Query("SELECT COUNT(*) FROM file_index WHERE relative_path LIKE '%tmp-tessary%'",
                         {}, [&](const state::Row& r) -> core::Result<void> {
                           temp_rows = r.Int(0);
                           return {};
                         }));
  EXPECT_EQ(temp_rows, 0);
  EXPECT_FALSE(scanner_->ScanSubPath(tmp_ / "elsewhere", folder_).has_value());
}

TEST_F(ScannerTest, CreationDropsTempRows) {
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "a.TMP-TESSARY", 1, 1, "h", false, 0));
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "b.txt", 1, 1, "h", false, 0));
  Scanner::Options o;
  o.first_temp_cleanup = std::chrono::hours(1);
  testing::internal::CaptureStderr();
  Scanner again(*db_, o);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("SCANNER: Cleaned up 1 stale temp file entries from database"));
  int64_t rows = 0;
  ASSERT_TRUE(db_->Query("SELECT COUNT(*) FROM file_index", {},
                         [&](const state::Row& r) -> core::Result<void> {
                           rows = r.Int(0);
                           return {};
                         }));
  EXPECT_EQ(rows, 1);
}

TEST_F(ScannerTest, TempFileCleanupSparesWorkInProgress) {
  struct Case {
    const char* name;
    const char* file;
    int64_t age;
    bool target_exists;
    bool active;
    bool removed;
  };
  const Case cases[] = {
      {"stale, no target", "a.txt.tmp-tessary", 3700, false, false, true},
      {"stale, target exists", "b.txt.tmp-tessary-push", 3700, true, false, true},
      {"young, no target", "c.txt.tmp-tessary", 600, false, false, false},
      {"young, target exists", "d.txt.tmp-tessary", 10, true, false, false},
      {"stale but a transfer holds it", "e.txt.tmp-tessary-push", 7200, true, true, false},
      {"not a temporary name", "f.tmp-tessary.partial", 9000, false, false, false},
  };
  std::vector<TempFileRegistry::Lease> leases;
  for (const Case& c : cases) {
    const fs::path p = root_ / c.file;
    WriteFile(p, "data");
    SetMtime(p, kNow - c.age);
    if (c.target_exists) {
      std::string t = c.file;
      WriteFile(root_ / t.substr(0, t.find(".tmp-tessary")), "target");
    }
    if (c.active) leases.push_back(registry_.Register(p));
  }
  scanner_->CleanupOrphanedTempFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(root_ / c.file), c.removed);
  }
  // Once released, the held file goes too.
  leases.clear();
  EXPECT_EQ(scanner_->CleanupOrphanedTempFiles(), 1);

  // A push never resumes: one no transfer holds (cut off by a crash, say)
  // goes at any age; a young download file stays for its next attempt.
  WriteFile(root_ / "g.txt.1-2.tmp-tessary-push", "data");
  WriteFile(root_ / "h.txt.tmp-tessary", "data");
  SetMtime(root_ / "g.txt.1-2.tmp-tessary-push", kNow - 5);
  SetMtime(root_ / "h.txt.tmp-tessary", kNow - 5);
  EXPECT_EQ(scanner_->CleanupOrphanedTempFiles(), 1);
  EXPECT_FALSE(fs::exists(root_ / "g.txt.1-2.tmp-tessary-push"));
  EXPECT_TRUE(fs::exists(root_ / "h.txt.tmp-tessary"));
}

TEST_F(ScannerTest, ExpiredTombstonesArePurgedAfterThirtyDays) {
  const int64_t day = 86400;
  ASSERT_TRUE(db_->MarkDeleted(folder_.id, "old", kNow - 31 * day, ""));
  ASSERT_TRUE(db_->MarkDeleted(folder_.id, "recent", kNow - 29 * day, ""));
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "live", 1, kNow - 90 * day, "h", false, 0));
  ASSERT_TRUE(
      db_->Exec("INSERT INTO file_index (folder_id, relative_path, modified_unix, size, "
                "version_hash, is_deleted, deleted_at) VALUES ('f1', 'legacy', 1, 0, "
                "'deleted', 1, 0)"));
  scanner_->CleanupExpiredTombstones();
  auto idx = Index();
  EXPECT_FALSE(idx.contains("old"));
  EXPECT_TRUE(idx.contains("recent"));
  EXPECT_TRUE(idx.contains("live"));
  EXPECT_TRUE(idx.contains("legacy"));  // no deletion time known: never purged
}

// Permissions do not stop root, so the unreadable-directory case runs in a
// child that drops to an unprivileged user.
TEST_F(ScannerTest, UnreadableDirectoryProtectsItsRows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
  fs::create_directories(root_ / "locked" / "inner");
  WriteFile(root_ / "locked" / "inner" / "f", "f");
  WriteFile(root_ / "top", "t");
  Scan();
  scanner_.reset();
  db_->Close();
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
    fs::permissions(e.path(), fs::perms::all);
  }
  fs::permissions(tmp_.path(), fs::perms::all);
  fs::permissions(root_ / "locked", fs::perms::none);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    auto db = state::DB::Open(tmp_ / "state.db");
    if (!db) ::_exit(91);
    Scanner::Options o;
    o.first_temp_cleanup = std::chrono::hours(1);
    Scanner s(**db, o);
    auto r = s.ScanFolder(folder_);
    ::_exit(r ? static_cast<int>(*r) : 92);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::permissions(root_ / "locked", fs::perms::all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // nothing changed, nothing tombstoned

  auto db = state::DB::Open(tmp_ / "state.db");
  ASSERT_TRUE(db.has_value());
  auto idx = (*db)->GetIndex(folder_.id);
  ASSERT_TRUE(idx.has_value());
  for (const char* p : {"locked", "locked/inner", "locked/inner/f", "top"}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(idx->contains(p));
    EXPECT_FALSE(idx->at(p).is_deleted);
  }
}

}  // namespace
}  // namespace tracking
