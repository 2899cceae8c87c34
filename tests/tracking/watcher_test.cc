// The watcher on real inotify: events, timings and index effects as a user
// saving files would produce them.
#include "tracking/watcher.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "crypto/crypto.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::WaitUntil;
using testing_support::WriteFile;
using SteadyClock = std::chrono::steady_clock;

// Standard output goes to `path` while this lives, readable at any time, so a
// test can wait for a log line instead of sleeping and reading it afterwards.
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_GE(::dup2(fd, STDOUT_FILENO), 0);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;
  std::string Contents() const { return testing_support::ReadFile(path_); }

 private:
  fs::path path_;
  int saved_ = -1;
};

class WatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = state::DB::Open(tmp_ / "state.db");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    Scanner::Options so;
    so.first_temp_cleanup = 1h;
    scanner_ = std::make_unique<Scanner>(*db_, so);
  }

  void StartWatcher(Watcher::Options o = {}) {
    auto w = Watcher::Create(*scanner_, o);
    ASSERT_TRUE(w.has_value());
    watcher_ = std::move(*w);
    watcher_->SetOnChange([this](const core::FolderId& id) {
      std::lock_guard lock(mu_);
      changes_.push_back({id.str(), SteadyClock::now()});
    });
    watcher_->Run();
  }

  core::Folder AddFolder(const std::string& id, const fs::path& root) {
    fs::create_directories(root);
    core::Folder f;
    f.id = core::FolderId(id);
    f.label = id;
    f.local_path = root.string();
    EXPECT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                          {id, id, root.string()}));
    EXPECT_TRUE(scanner_->ScanFolder(f).has_value());
    EXPECT_TRUE(watcher_->AddFolder(f).has_value());
    return f;
  }

  std::optional<core::FileMetadata> Row(const std::string& folder, const std::string& rel) {
    auto idx = db_->GetIndex(core::FolderId(folder));
    if (!idx || !idx->contains(rel)) return std::nullopt;
    return idx->at(rel);
  }

  std::vector<std::pair<std::string, SteadyClock::time_point>> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // Changes of the folders under test, without the probe's.
  std::vector<std::pair<std::string, SteadyClock::time_point>> TestedChanges() {
    auto all = Changes();
    std::erase_if(all, [](const auto& c) { return c.first == kProbe; });
    return all;
  }

  // Waits until a change made now in the probe folder has gone all the way
  // through the watcher (event, debounce, index, cooldown, sync callback).
  // Whatever was seen before it has then gone through as well, so checking
  // that something did NOT happen needs no guessed sleep.
  void WaitForProbe() {
    if (!probe_) probe_ = AddFolder(kProbe, tmp_ / "probe");
    auto probe_changes = [&] {
      auto all = Changes();
      return std::count_if(all.begin(), all.end(), [](const auto& c) { return c.first == kProbe; });
    };
    const auto before = probe_changes();
    // Not `"p" + std::to_string(...)`: GCC 12 at -O3 falsely reports that
    // inlined concatenation as overlapping copies (-Wrestrict).
    WriteFile(tmp_ / "probe" / fmt::format("p{}", before), "probe");
    ASSERT_TRUE(WaitUntil([&] { return probe_changes() > before; }, 10s));
  }

  static constexpr const char* kProbe = "probe";
  std::optional<core::Folder> probe_;

  TempDir tmp_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<Scanner> scanner_;
  std::mutex mu_;
  std::vector<std::pair<std::string, SteadyClock::time_point>> changes_;
  std::unique_ptr<Watcher> watcher_;  // last: stopped before the rest goes
};

TEST_F(WatcherTest, BurstOfWritesGivesOneUpdateAndOneSyncAboutASecondLater) {
  StartWatcher();
  AddFolder("f1", tmp_ / "Sync");
  const fs::path file = tmp_ / "Sync" / "doc.txt";
  testing::internal::CaptureStderr();
  {
    std::ofstream out(file);
    for (int i = 0; i < 20; ++i) {
      out << "line " << i << "\n";
      out.flush();
    }
  }
  const auto last_write = SteadyClock::now();
  ASSERT_TRUE(WaitUntil([&] { return !Changes().empty(); }, 5s));
  WaitForProbe();  // a wrong second trigger would have come by now
  const std::string err = testing::internal::GetCapturedStderr();
  auto changes = TestedChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, "f1");
  const auto delay = changes[0].second - last_write;
  EXPECT_GE(delay, 900ms);
  EXPECT_LE(delay, 2500ms);
  size_t updates = 0;
  for (size_t p = 0; (p = err.find("Indexing changed item: doc.txt", p)) != std::string::npos;
       ++p) {
    ++updates;
  }
  EXPECT_EQ(updates, 1u);
  auto row = Row("f1", "doc.txt");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->size, static_cast<int64_t>(fs::file_size(file)));
}

// The recreated file must be seen (its new content indexed) and the pending
// deletion dropped: a deletion committed after the grace period, later than a
// deletion queued after it, would be a tombstone over a live file. A watcher
// that reports nothing fails the first wait.
TEST_F(WatcherTest, DeleteAndRecreateWithinTheGracePeriodLeavesNoTombstone) {
  Watcher::Options o;
  o.pending_delete_delay = 600ms;  // a window a loaded machine cannot miss
  StartWatcher(o);
  AddFolder("f1", tmp_ / "Sync");
  const fs::path file = tmp_ / "Sync" / "save.txt";
  WriteFile(file, "v1");
  ASSERT_TRUE(WaitUntil([&] { return Row("f1", "save.txt").has_value(); }, 5s));
  WriteFile(tmp_ / "Sync" / "other.txt", "o");
  ASSERT_TRUE(WaitUntil([&] { return Row("f1", "other.txt").has_value(); }, 5s));
  const std::string v2_hash = crypto::Sha256Hex(std::string_view("v2!"));
  testing::internal::CaptureStdout();
  // inotify reports these in order: the removal is queued before the file
  // comes back.
  fs::remove(file);
  WriteFile(file, "v2!");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Row("f1", "save.txt");
        return r && r->version_hash == v2_hash;
      },
      5s));
  // A deletion queued after save.txt's is committed after it would have been.
  fs::remove(tmp_ / "Sync" / "other.txt");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Row("f1", "other.txt");
        return r && r->is_deleted;
      },
      5s));
  testing::internal::GetCapturedStdout();
  auto row = Row("f1", "save.txt");
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->is_deleted);
  EXPECT_EQ(row->version_hash, v2_hash);
}

// With an ignore file present the watcher's own list is the file's patterns,
// so it reports changes under .git; what enters the index is still decided by
// the folder's rules, and the full scan afterwards finds nothing to tombstone.
TEST_F(WatcherTest, ChangesTheFolderRulesIgnoreNeverEnterTheIndex) {
  StartWatcher();
  fs::create_directories(tmp_ / "Sync" / ".git" / "refs");
  WriteFile(tmp_ / "Sync" / ".tessaryignore", "*.log\n");
  const core::Folder f = AddFolder("f1", tmp_ / "Sync");
  WriteFile(tmp_ / "Sync" / ".git" / "HEAD", "ref: refs/heads/main");
  fs::create_directories(tmp_ / "Sync" / ".git" / "objects" / "ab");  // a subtree scan
  WriteFile(tmp_ / "Sync" / ".git" / "objects" / "ab" / "cdef", "blob");
  // The watcher did report them: each change ends in a sync request.
  ASSERT_TRUE(WaitUntil([&] { return !TestedChanges().empty(); }, 5s));
  WaitForProbe();
  auto idx = db_->GetIndex(f.id);
  ASSERT_TRUE(idx.has_value());
  for (const auto& [rel, m] : *idx) EXPECT_FALSE(rel.starts_with(".git")) << rel;

  auto changes = scanner_->ScanFolder(f);
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(*changes, 0);
  idx = db_->GetIndex(f.id);
  ASSERT_TRUE(idx.has_value());
  for (const auto& [rel, m] : *idx) EXPECT_FALSE(m.is_deleted) << rel;
}

TEST_F(WatcherTest, DeletionIsCommittedAfterTheGracePeriodAndSynced) {
  StartWatcher();
  AddFolder("f1", tmp_ / "Sync");
  fs::create_directories(tmp_ / "Sync" / "d");
  WriteFile(tmp_ / "Sync" / "d" / "x", "x");
  ASSERT_TRUE(WaitUntil([&] { return Row("f1", "d/x").has_value(); }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return !Changes().empty(); }, 5s));
  const size_t before = Changes().size();
  fs::remove_all(tmp_ / "Sync" / "d");
  // Both are committed by the same pass, one after the other.
  const auto deleted = [&](const std::string& rel) {
    auto r = Row("f1", rel);
    return r && r->is_deleted;
  };
  ASSERT_TRUE(WaitUntil([&] { return deleted("d/x") && deleted("d"); }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return Changes().size() > before; }, 5s));
}

TEST_F(WatcherTest, FoldersSharingANamePrefixStaySeparate) {
  StartWatcher();
  AddFolder("short", tmp_ / "d" / "Sync");
  AddFolder("long", tmp_ / "d" / "Sync2");
  WriteFile(tmp_ / "d" / "Sync2" / "x", "in the second folder");
  WriteFile(tmp_ / "d" / "Sync" / "y", "in the first folder");
  ASSERT_TRUE(WaitUntil([&] { return Row("long", "x") && Row("short", "y"); }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return Changes().size() >= 2; }, 5s));
  WaitForProbe();
  std::set<std::string> triggered;
  for (const auto& c : TestedChanges()) triggered.insert(c.first);
  EXPECT_EQ(triggered, (std::set<std::string>{"short", "long"}));
  EXPECT_EQ(TestedChanges().size(), 2u);
  auto idx = db_->GetIndex(core::FolderId("short"));
  ASSERT_TRUE(idx.has_value());
  for (const auto& [rel, m] : *idx) EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
  EXPECT_FALSE(Row("short", "../Sync2/x").has_value());
}

TEST_F(WatcherTest, DirectoryMovedInIsWatchedToItsDepth) {
  StartWatcher();
  AddFolder("f1", tmp_ / "Sync");
  fs::create_directories(tmp_ / "staging" / "a" / "b" / "c");
  WriteFile(tmp_ / "staging" / "a" / "b" / "c" / "deep.txt", "deep");
  fs::rename(tmp_ / "staging" / "a", tmp_ / "Sync" / "a");
  ASSERT_TRUE(WaitUntil([&] { return Row("f1", "a/b/c/deep.txt").has_value(); }, 5s));
  // A change deep inside the moved tree reaches the index through its own
  // watch, not through a later full scan.
  WriteFile(tmp_ / "Sync" / "a" / "b" / "c" / "later.txt", "later");
  EXPECT_TRUE(WaitUntil([&] { return Row("f1", "a/b/c/later.txt").has_value(); }, 5s));
}

TEST_F(WatcherTest, IgnoredLinkedAndOutsidePathsAreLeftAlone) {
  StartWatcher();
  fs::create_directories(tmp_ / "outside");
  fs::create_directories(tmp_ / "Sync" / "node_modules" / "pkg");
  fs::create_symlink(tmp_ / "outside", tmp_ / "Sync" / "link-out");
  AddFolder("f1", tmp_ / "Sync");
  WriteFile(tmp_ / "Sync" / "node_modules" / "pkg" / "index.js", "x");
  WriteFile(tmp_ / "outside" / "secret", "not ours");
  WriteFile(tmp_ / "Sync" / "visible", "v");  // a change that does count
  ASSERT_TRUE(WaitUntil([&] { return Row("f1", "visible").has_value(); }, 5s));
  WaitForProbe();
  EXPECT_FALSE(Row("f1", "node_modules/pkg/index.js").has_value());
  EXPECT_FALSE(Row("f1", "link-out/secret").has_value());
}

TEST_F(WatcherTest, CloseStopsEverythingAndNoCallbackStillLogsCooldown) {
  StartWatcher();
  AddFolder("f1", tmp_ / "Sync");
  watcher_->SetOnChange(nullptr);
  {
    StdoutToFile out(tmp_ / "stdout.txt");
    WriteFile(tmp_ / "Sync" / "a", "a");
    ASSERT_TRUE(WaitUntil([&] { return Row("f1", "a").has_value(); }, 5s));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return out.Contents().find("Sync cooldown elapsed for folder f1, triggering sync") !=
                 std::string::npos;
        },
        5s));
  }
  EXPECT_TRUE(Changes().empty());
  watcher_->Close();
  watcher_->Close();
  // Close joined every thread of the watcher: nothing is left that could
  // take this in, however long one waited.
  WriteFile(tmp_ / "Sync" / "b", "b");
  EXPECT_FALSE(Row("f1", "b").has_value());
}

}  // namespace
}  // namespace tracking
