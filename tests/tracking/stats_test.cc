/*
 * Exercises the transfer statistics tracker through the life of a transfer: registration,
 * progress, completion, the cooldown that follows on its path, and the audit row written to the
 * state database. It also pins down the byte rates, the dropping of stale transfers, the JSON form
 * and the exact diagnostic lines. The tracker reads time through a function it is given, so the
 * tests move a fake clock by hand and probe limits to the second, or even the nanosecond, without
 * sleeping. Tests on the fixture use a real database in a temporary directory and read
 * sync_history back; the others pass a null database and look only at in-memory state. The last
 * test runs several workers against a snapshot reader at once.
 */
#include "tracking/stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/time.h"
#include "state/state.h"
#include "testing/temp_dir.h"

namespace tracking {
namespace {

using namespace std::chrono_literals;
using core::FolderId;
using core::PeerId;
using core::TransferType;

// A clock the test moves by hand; safe to read from many threads.
class FakeClock {
 public:
  // Builds the time from a fixed start plus one atomic load, so a reader sees the offset either
  // before or after a concurrent Advance, never half of it.
  core::TimePoint Now() const {
    return core::FromUnixSeconds(kStartUnix) + std::chrono::nanoseconds(offset_ns_.load());
  }
  void Advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }
  // Unlike Advance, this is absolute: it replaces the offset, counted from kStartUnix, and may
  // move time backwards. The cooldown tests use that to return to an earlier moment.
  void Set(std::chrono::nanoseconds since_start) { offset_ns_ = since_start.count(); }
  // The returned function holds a pointer to this clock, so the clock must outlive any tracker
  // built from it.
  StatsTracker::NowFn Fn() const {
    return [this] { return Now(); };
  }

  // Equals 2025-06-15T15:06:40Z, the instant the JSON test spells out. Being a whole second, it
  // keeps the expected row timestamps exact when tests advance by whole seconds.
  static constexpr int64_t kStartUnix = 1'750'000'000;

 private:
  std::atomic<int64_t> offset_ns_{0};
};

// One sync_history row as read back. The fields are filled by position, so their order must match
// the list built in History(). success starts at -1, which can't be mistaken for a stored 0 or 1.
struct HistoryRow {
  std::string folder_id, peer_id, action, relative_path;
  int64_t size = 0, timestamp = 0, success = -1;
  bool error_is_null = false;
  std::string error_message;
};

// This text also appears literally in the expected "cooldown reset" line of StatsDiag, so the two
// must change together.
const FolderId kFolder("0b7c1c52-6c5e-4f7a-9d11-2a4f1c3b5e60");
const FolderId kOtherFolder("7d2e9f10-3a4b-4c5d-8e6f-708192a3b4c5");
const PeerId kPeer("5f0e8c9a-1b2c-4d3e-8f40-516273849a5b");

class StatsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can use db_ and tracker_ without
  // checking them. The tracker gets a plain pointer; the fixture keeps ownership of the database.
  void SetUp() override {
    auto db = state::DB::Open(dir_ / "state.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    tracker_ = std::make_unique<StatsTracker>(db_.get(), clock_.Fn());
  }

  // Registers a transfer with defaults for whatever a test doesn't care about. Folder label, peer
  // and peer name are fixed, and the assertions on "Photos", "laptop" and kPeer rely on that.
  void Register(const std::string& id, const std::string& path, int64_t size = 1000,
                TransferType type = TransferType::kDownload, const FolderId& folder = kFolder) {
    tracker_->RegisterTransfer(id, type, path, "Photos", folder, kPeer, "laptop", size);
  }

  // Returns the whole audit log in insertion order, so rows.back() is the latest completion. A
  // query error is reported with EXPECT because ASSERT can't be used in a function that returns a
  // value.
  std::vector<HistoryRow> History() {
    std::vector<HistoryRow> rows;
    auto r = db_->Query(
        "SELECT folder_id, peer_id, action, relative_path, size, timestamp, success, "
        "error_message FROM sync_history ORDER BY id",
        {}, [&](const state::Row& row) -> core::Result<void> {
          // The column numbers follow the SELECT list. Column 7 is read twice, once for NULL and
          // once as text.
          rows.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4),
                          row.Int(5), row.Int(6), row.IsNull(7), row.Text(7)});
          return {};
        });
    EXPECT_TRUE(r) << r.error().message;
    return rows;
  }

  // Looks a transfer up by id in a fresh snapshot and moves the match out of that snapshot. Since
  // GetStats also drops stale transfers, calling this can itself remove records once the clock has
  // moved far enough.
  std::optional<ActiveTransfer> Find(const std::string& id) {
    for (ActiveTransfer& t : tracker_->GetStats().active_transfers) {
      if (t.id == id) return std::move(t);
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, which matters here: the tracker goes first, while the
  // database and clock it points to still exist, and the directory holding the database file goes
  // last.
  testing_support::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<StatsTracker> tracker_;
};

TEST_F(StatsTest, RegisterCreatesTransferringRecord) {
  Register("f-a.txt", "a.txt", 4096, TransferType::kUpload);
  auto t = Find("f-a.txt");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->type, TransferType::kUpload);
  EXPECT_EQ(t->path, "a.txt");
  EXPECT_EQ(t->folder_label, "Photos");
  EXPECT_EQ(t->folder_id, kFolder);
  EXPECT_EQ(t->peer_id, kPeer);
  EXPECT_EQ(t->peer_name, "laptop");
  EXPECT_EQ(t->total_size, 4096);
  EXPECT_EQ(t->transferred, 0);
  EXPECT_EQ(t->status, "transferring");
  // The clock hasn't moved since registration, so both times must equal the current reading.
  EXPECT_EQ(t->start_time, clock_.Now());
  EXPECT_EQ(t->last_updated, clock_.Now());
}

// A second registration under a live id refreshes last_updated and may supply a size that was 0;
// type, path, folder, peer name, progress, status and start time stay as first given. With sizes 0
// then 500 the result is 500, with 100 then 500 it stays 100.
TEST_F(StatsTest, ReRegisteringKeepsProgressAndOnlyFillsMissingSize) {
  struct Case {
    const char* name;
    int64_t first_size, second_size, want_size;
  };
  constexpr Case kCases[] = {
      {"zero filled in", 0, 500, 500},
      {"known size kept", 100, 500, 100},
      {"zero stays zero", 0, 0, 0},
      {"known not cleared", 100, 0, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one tracker, so each needs its own id to begin with a true first
    // registration.
    const std::string id = std::string("id-") + c.name;
    Register(id, "x.bin", c.first_size);
    const core::TimePoint started = clock_.Now();
    // Progress and status are moved off their initial values first; otherwise a registration that
    // reset them would go unnoticed.
    tracker_->UpdateTransfer(id, 40);
    tracker_->SetTransferStatus(id, "verifying");
    // Separates start_time, which must stay, from last_updated, which must follow the second call.
    clock_.Advance(5s);
    tracker_->RegisterTransfer(id, TransferType::kUpload, "other.bin", "Other", kOtherFolder,
                               PeerId("someone-else"), "desktop", c.second_size);
    auto t = Find(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->total_size, c.want_size);
    EXPECT_EQ(t->transferred, 40);
    EXPECT_EQ(t->status, "verifying");
    EXPECT_EQ(t->start_time, started);
    EXPECT_EQ(t->last_updated, clock_.Now());
    EXPECT_EQ(t->type, TransferType::kDownload);
    EXPECT_EQ(t->path, "x.bin");
    EXPECT_EQ(t->folder_id, kFolder);
    EXPECT_EQ(t->peer_name, "laptop");
  }
}

TEST_F(StatsTest, UpdateAndStatusChangeOnlyKnownTransfers) {
  Register("f-a", "a", 1000);
  clock_.Advance(2s);
  tracker_->UpdateTransfer("f-a", 300);
  // Updates carry increments, not running totals: 300 and then 200 must give 500.
  tracker_->UpdateTransfer("f-a", 200);
  auto t = Find("f-a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->transferred, 500);
  EXPECT_EQ(t->last_updated, clock_.Now());

  clock_.Advance(1s);
  tracker_->SetTransferStatus("f-a", "analyzing");
  t = Find("f-a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "analyzing");
  EXPECT_EQ(t->last_updated, clock_.Now());

  // Calls for an unknown id must be ignored rather than create a record, so the count stays at
  // one.
  tracker_->UpdateTransfer("missing", 10);
  tracker_->SetTransferStatus("missing", "verifying");
  EXPECT_EQ(tracker_->GetStats().active_transfers.size(), 1u);
}

TEST_F(StatsTest, CompletionWritesAuditRowWithOutcome) {
  struct Case {
    const char* name;
    TransferType type;
    bool success;
    const char* error;
    const char* want_action;
  };
  constexpr Case kCases[] = {
      {"upload ok", TransferType::kUpload, true, "", "upload"},
      {"download ok", TransferType::kDownload, true, "", "download"},
      {"download failed", TransferType::kDownload, false, "hash mismatch", "download"},
      {"upload failed", TransferType::kUpload, false, "push rejected: disk full", "upload"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The path doubles as the transfer id and differs per case, so a cooldown left by an earlier
    // case can't satisfy this one's check.
    const std::string path = std::string(c.name) + ".dat";
    Register(path, path, 777, c.type);
    // Moves completion away from registration, so the row's timestamp must be the completion time:
    // start + 3 s in the first case, + 6 s in the second.
    clock_.Advance(3s);
    tracker_->CompleteTransferWithStatus(path, c.success, c.error);

    EXPECT_FALSE(Find(path)) << "completed transfer still listed";
    // A failure starts the cooldown just like a success does.
    EXPECT_TRUE(tracker_->IsPathInCooldown(path));

    auto rows = History();
    ASSERT_FALSE(rows.empty());
    const HistoryRow& row = rows.back();
    EXPECT_EQ(row.folder_id, kFolder.str());
    EXPECT_EQ(row.peer_id, kPeer.str());
    EXPECT_EQ(row.action, c.want_action);
    EXPECT_EQ(row.relative_path, path);
    EXPECT_EQ(row.size, 777);
    EXPECT_EQ(row.timestamp, core::ToUnixSeconds(clock_.Now()));
    EXPECT_EQ(row.success, c.success ? 1 : 0);
    EXPECT_EQ(row.error_message, c.error);
  }
  // One row per case, four in all; comparing only rows.back() above would miss a completion that
  // wrote two.
  EXPECT_EQ(History().size(), std::size(kCases));
}

// The short form must leave the same row as a completion with success and an empty error.
TEST_F(StatsTest, CompleteTransferRecordsSuccess) {
  Register("f-b", "b.txt");
  tracker_->CompleteTransfer("f-b");
  auto rows = History();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].success, 1);
  EXPECT_EQ(rows[0].error_message, "");
}

TEST_F(StatsTest, CompletionWithoutRecordOrFolderWritesNoRow) {
  // Never registered, and completed a second time: nothing at all.
  tracker_->CompleteTransferWithStatus("ghost", false, "boom");
  EXPECT_FALSE(tracker_->IsPathInCooldown("ghost"));
  Register("f-c", "c.txt");
  tracker_->CompleteTransfer("f-c");
  // The first completion removed the record, so this one finds nothing and must neither add a row
  // nor alter the existing one.
  tracker_->CompleteTransferWithStatus("f-c", false, "late failure");
  EXPECT_EQ(History().size(), 1u);

  // No folder id: the cooldown still starts, the audit log stays silent.
  Register("no-folder", "d.txt", 10, TransferType::kDownload, FolderId());
  tracker_->CompleteTransfer("no-folder");
  EXPECT_TRUE(tracker_->IsPathInCooldown("d.txt"));
  EXPECT_EQ(History().size(), 1u);
}

TEST_F(StatsTest, FailedAuditInsertLeavesTrackerWorking) {
  // With the database closed, the audit insert fails. The completion must still remove the record
  // and start the cooldown, so neither may depend on the insert.
  db_->Close();
  Register("f-e", "e.txt");
  tracker_->CompleteTransferWithStatus("f-e", false, "io error");
  EXPECT_TRUE(tracker_->IsPathInCooldown("e.txt"));
  EXPECT_FALSE(Find("f-e"));
}

// A null database is a supported setup: completion skips the audit log but otherwise does its
// usual work.
TEST(StatsTrackerNoDb, WorksWithoutDatabase) {
  FakeClock clock;
  StatsTracker tracker(nullptr, clock.Fn());
  tracker.RegisterTransfer("f-a", TransferType::kUpload, "a", "L", kFolder, kPeer, "p", 5);
  tracker.CompleteTransferWithStatus("f-a", false, "nope");
  EXPECT_TRUE(tracker.IsPathInCooldown("a"));
  EXPECT_TRUE(tracker.GetStats().active_transfers.empty());
}

// The back-off: each consecutive failure past the first doubles the wait.
TEST(StatsCooldown, BackOffByConsecutiveFailures) {
  struct Case {
    int failures;
    std::chrono::seconds cooldown;
  };
  // The wait is 30 s doubled for each failure after the first, capped at an hour: 7 failures give
  // 30 * 64 = 1920 s, and 8 would give 3840 s, so 3600 applies. The entry with 70 checks that the
  // cap holds where plain doubling would overflow 64 bits.
  constexpr Case kCases[] = {
      {0, 30s},  {1, 30s},   {2, 60s},   {3, 120s},   {4, 240s},   {5, 480s},
      {6, 960s}, {7, 1920s}, {8, 3600s}, {12, 3600s}, {70, 3600s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures");
    FakeClock clock;
    StatsTracker tracker(nullptr, clock.Fn());
    for (int i = 0; i < c.failures; ++i) tracker.ReportSyncFailure("dir/f.txt");
    tracker.RegisterTransfer("id", TransferType::kDownload, "dir/f.txt", "L", kFolder, kPeer, "p",
                             1);
    // A successful completion doesn't clear the failure count; only ReportSyncSuccess does. That
    // is why the longer waits appear here even though the transfer succeeded.
    tracker.CompleteTransfer("id");

    // Completion happened at offset 0, so Set measures directly from it. The path is still blocked
    // one second before the end and free at exactly the full length.
    clock.Set(c.cooldown - 1s);
    EXPECT_TRUE(tracker.IsPathInCooldown("dir/f.txt"));
    clock.Set(c.cooldown);
    EXPECT_FALSE(tracker.IsPathInCooldown("dir/f.txt"));
    // The expired entry is gone: even a clock reading inside the old window
    // no longer finds it.
    clock.Set(1s);
    EXPECT_FALSE(tracker.IsPathInCooldown("dir/f.txt"));
  }
}

TEST(StatsCooldown, SuccessResetsBackOffAndPathsAreSharedAcrossFolders) {
  FakeClock clock;
  StatsTracker tracker(nullptr, clock.Fn());
  EXPECT_FALSE(tracker.IsPathInCooldown("a.txt")) << "never transferred";

  // Without the reset below, three failures would give 120 s and the check at 30 s would fail.
  for (int i = 0; i < 3; ++i) tracker.ReportSyncFailure("a.txt");
  tracker.ReportSyncSuccess("a.txt");
  // Completed in one folder, the same relative path in another folder cools
  // down too, at the base length since the count was reset.
  tracker.RegisterTransfer("x", TransferType::kUpload, "a.txt", "L", kOtherFolder, kPeer, "p", 1);
  tracker.CompleteTransfer("x");
  clock.Set(29s);
  EXPECT_TRUE(tracker.IsPathInCooldown("a.txt"));
  clock.Set(30s);
  EXPECT_FALSE(tracker.IsPathInCooldown("a.txt"));
  EXPECT_FALSE(tracker.IsPathInCooldown("b.txt"));
}

TEST(StatsCooldown, ResetClearsEveryPathButKeepsFailureCounts) {
  FakeClock clock;
  StatsTracker tracker(nullptr, clock.Fn());
  for (int i = 0; i < 3; ++i) tracker.ReportSyncFailure("a");
  for (const char* p : {"a", "b"}) {
    tracker.RegisterTransfer(p, TransferType::kDownload, p, "L", kFolder, kPeer, "p", 1);
    tracker.CompleteTransfer(p);
  }
  tracker.RegisterTransfer("c", TransferType::kDownload, "c", "L", kOtherFolder, kPeer, "p", 1);
  tracker.CompleteTransfer("c");

  // The folder argument doesn't narrow the reset: "a" and "b" were completed in kFolder, yet they
  // are released along with "c".
  tracker.ResetSyncCooldown(kOtherFolder);
  for (const char* p : {"a", "b", "c"}) EXPECT_FALSE(tracker.IsPathInCooldown(p)) << p;

  // Three failures survived the reset: the next cooldown of "a" is 120 s.
  tracker.RegisterTransfer("a", TransferType::kDownload, "a", "L", kFolder, kPeer, "p", 1);
  // The clock still stands at offset 0, so the new cooldown runs from there and ends at 120 s (30,
  // 60, 120).
  tracker.CompleteTransfer("a");
  clock.Set(119s);
  EXPECT_TRUE(tracker.IsPathInCooldown("a"));
  clock.Set(120s);
  EXPECT_FALSE(tracker.IsPathInCooldown("a"));
}

TEST(StatsRates, ComputedOverElapsedTimeAndNotMoreOftenThanEverySecond) {
  FakeClock clock;
  StatsTracker tracker(nullptr, clock.Fn());
  tracker.AddUploaded(1001);
  tracker.AddDownloaded(3000);
  tracker.AddDownloaded(1000);

  // Totals grow as soon as bytes are added, while rates stay 0 until CalculateRates runs over a
  // long enough interval.
  StatsSnapshot s = tracker.GetStats();
  EXPECT_EQ(s.total_upload, 1001);
  EXPECT_EQ(s.total_download, 4000);
  EXPECT_EQ(s.current_rate_up, 0);
  EXPECT_EQ(s.current_rate_down, 0);

  clock.Advance(2s);
  tracker.CalculateRates();
  s = tracker.GetStats();
  EXPECT_EQ(s.current_rate_up, 500) << "1001 bytes over 2 s, truncated";
  EXPECT_EQ(s.current_rate_down, 2000);

  // Less than a second later: rates stay, and the bytes are not lost.
  tracker.AddUploaded(300);
  // One millisecond short of the one-second minimum, so this call must leave both the rates and
  // the starting point of the interval alone.
  clock.Advance(999ms);
  tracker.CalculateRates();
  s = tracker.GetStats();
  EXPECT_EQ(s.current_rate_up, 500);
  EXPECT_EQ(s.current_rate_down, 2000);

  clock.Advance(501ms);  // 1.5 s since the last computation
  tracker.CalculateRates();
  s = tracker.GetStats();
  // The skipped call counted for nothing, so the 300 bytes are spread over 999 + 501 = 1500 ms,
  // giving 200 per second. No download bytes arrived in that interval, hence 0 below.
  EXPECT_EQ(s.current_rate_up, 200);
  EXPECT_EQ(s.current_rate_down, 0);
  EXPECT_EQ(s.total_upload, 1301);
}

TEST_F(StatsTest, StaleTransfersAreDroppedByStartTime) {
  Register("old", "old.bin");
  // The gap makes the two ages differ at the final check: "old" is then 300 s and 1 ns old,
  // "young" 100 s and 1 ns.
  clock_.Advance(200s);
  Register("young", "young.bin");
  clock_.Advance(100s);  // "old" is exactly 300 s old: still kept
  // Refreshes last_updated just before the limit, showing that age is counted from start_time and
  // that progress doesn't extend it.
  tracker_->UpdateTransfer("old", 1);
  EXPECT_TRUE(Find("old"));

  clock_.Advance(1ns);
  tracker_->UpdateTransfer("old", 1);  // still moving, dropped anyway
  // Taking the snapshot is what removes the stale record, so the returned list already lacks it.
  StatsSnapshot s = tracker_->GetStats();
  ASSERT_EQ(s.active_transfers.size(), 1u);
  EXPECT_EQ(s.active_transfers[0].id, "young");

  // Its later progress and completion leave no trace.
  tracker_->UpdateTransfer("old", 100);
  tracker_->CompleteTransfer("old");
  EXPECT_FALSE(Find("old"));
  EXPECT_FALSE(tracker_->IsPathInCooldown("old.bin"));
  EXPECT_TRUE(History().empty());
}

// The tracker keeps a single last error for all folders, stamped with its own clock when reported.
// It is unset at first, and a newer error replaces it even if it concerns another folder and peer.
TEST_F(StatsTest, LastErrorIsReplacedByTheNewest) {
  EXPECT_FALSE(tracker_->GetStats().last_error);
  tracker_->ReportError(kFolder, "laptop", "first");
  clock_.Advance(4s);
  tracker_->ReportError(kOtherFolder, "desktop", "connection refused");
  auto e = tracker_->GetStats().last_error;
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (SyncError{kOtherFolder, "desktop", "connection refused", clock_.Now()}));
}

TEST(StatsJson, KeysAndFormats) {
  // The half second shows how fractions are printed: "40.5Z" without trailing zeros. The whole
  // second used for the error below prints no fraction at all.
  const core::TimePoint start = core::FromUnixSeconds(1'750'000'000) + 500ms;
  ActiveTransfer t{.id = "f-a.txt-push",
                   .type = TransferType::kUpload,
                   .path = "a.txt",
                   .folder_label = "Photos",
                   .folder_id = kFolder,
                   .peer_id = kPeer,
                   .peer_name = "laptop",
                   .total_size = 4096,
                   .transferred = 1024,
                   .status = "verifying",
                   .start_time = start,
                   .last_updated = start + 9s};
  // The whole object is compared, so an extra key fails too. last_updated is set above but has no
  // key here, as it isn't part of the JSON form.
  const nlohmann::json want = {
      {"id", "f-a.txt-push"},
      {"type", "upload"},
      {"path", "a.txt"},
      {"folderLabel", "Photos"},
      {"folderId", kFolder.str()},
      {"peerId", kPeer.str()},
      {"peerName", "laptop"},
      {"totalSize", 4096},
      {"transferred", 1024},
      {"status", "verifying"},
      {"startTime", "2025-06-15T15:06:40.5Z"},
  };
  EXPECT_EQ(nlohmann::json(t), want);

  SyncError e{kFolder, "laptop", "timeout", core::FromUnixSeconds(1'750'000'000)};
  EXPECT_EQ(nlohmann::json(e), (nlohmann::json{{"folderId", kFolder.str()},
                                               {"peerName", "laptop"},
                                               {"error", "timeout"},
                                               {"occurredAt", "2025-06-15T15:06:40Z"}}));
}

TEST(StatsDiag, ExactLines) {
  struct Case {
    const char* name;
    std::function<void(StatsTracker&, FakeClock&)> act;
    const char* want;
  };
  // Only the last line printed by each action is compared. "failure" prints twice and is judged on
  // the line with count 2; "stale" needs 301 s to pass the 300 s limit, and GetStats then prints
  // the age as 5m1s.
  const Case kCases[] = {
      {"failure",
       [](StatsTracker& t, FakeClock&) {
         t.ReportSyncFailure("a b.txt");
         t.ReportSyncFailure("a b.txt");
       },
       "SYNC STATS: Registered failure for 'a b.txt' (Consecutive: 2)\n"},
      {"success reset",
       [](StatsTracker& t, FakeClock&) {
         for (int i = 0; i < 3; ++i) t.ReportSyncFailure("p");
         t.ReportSyncSuccess("p");
       },
       "SYNC STATS: Reset failure count for 'p' (was 3)\n"},
      {"marked",
       [](StatsTracker& t, FakeClock&) {
         t.RegisterTransfer("i", TransferType::kUpload, "dir/x", "L", kFolder, kPeer, "p", 1);
         t.CompleteTransfer("i");
       },
       "SYNC STATS: Marked 'dir/x' as recently synced (30s cooldown)\n"},
      {"cooldown reset", [](StatsTracker& t, FakeClock&) { t.ResetSyncCooldown(kFolder); },
       "SYNC STATS: Reset sync cooldowns for all files (Triggered by Folder "
       "'0b7c1c52-6c5e-4f7a-9d11-2a4f1c3b5e60')\n"},
      {"stale",
       [](StatsTracker& t, FakeClock& c) {
         t.RegisterTransfer("i", TransferType::kUpload, "big.iso", "L", kFolder, kPeer, "p", 1);
         c.Advance(301s);
         t.GetStats();
       },
       "SYNC STATS: Cleaning up stale transfer 'big.iso' (started 5m1s ago)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    StatsTracker tracker(nullptr, clock.Fn());
    // gtest allows one stderr capture at a time, so each must be ended by GetCapturedStderr before
    // the next begins.
    testing::internal::CaptureStderr();
    c.act(tracker, clock);
    const std::string out = testing::internal::GetCapturedStderr();
    // The last line, without its "yyyy/mm/dd hh:mm:ss " stamp.
    const size_t start = out.rfind('\n', out.size() - 2);
    const std::string last = out.substr(start == std::string::npos ? 0 : start + 1);
    // The stamp takes 10 + 1 + 8 + 1 = 20 characters. Asserting a longer line also keeps
    // substr(20) from throwing.
    ASSERT_GT(last.size(), 20u) << out;
    EXPECT_EQ(last.substr(20), c.want);
  }
  // Succeeding without earlier failures prints nothing.
  FakeClock clock;
  StatsTracker tracker(nullptr, clock.Fn());
  testing::internal::CaptureStderr();
  tracker.ReportSyncSuccess("clean");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Workers drive transfers through the peer server's interface while another
// thread keeps taking snapshots, computing rates and testing cooldowns; run
// under ASan/UBSan (or TSan) this shows any unguarded access.
TEST_F(StatsTest, ConcurrentTransfersAndSnapshots) {
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 40;
  constexpr int64_t kChunk = 512;
  // Workers use this interface where it offers the call; status changes and failure or success
  // reports go to the concrete tracker.
  IStatsTracker& iface = *tracker_;
  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};
  // The reader only raises this flag, and the main thread checks it after joining, so a bad
  // snapshot gives one failure rather than one per loop.
  std::atomic<bool> inconsistent{false};
  const core::TimePoint start = clock_.Now();

  std::thread reader([&] {
    while (!done.load()) {
      StatsSnapshot s = tracker_->GetStats();
      for (const ActiveTransfer& t : s.active_transfers) {
        // Progress arrives in steps of 512 up to 2048, so any other value means the snapshot
        // caught a half-made change.
        if (t.transferred > t.total_size || t.transferred % kChunk != 0) inconsistent = true;
      }
      tracker_->CalculateRates();
      tracker_->IsPathInCooldown("w0/f0");
      // Enough to let rates be computed now and then, never enough to make a
      // transfer stale.
      if (clock_.Now() - start < 200s) clock_.Advance(10ms);
      ++snapshots;
    }
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerWorker; ++i) {
        // Not `"w" + std::to_string(w) + ...`: GCC 12 at -O3 falsely reports
        // that inlined concatenation as overlapping copies (-Wrestrict).
        const std::string path = fmt::format("w{}/f{}", w, i % 5);
        // The trailing i keeps ids unique although paths repeat, so no registration lands on an
        // earlier record.
        const std::string id = kFolder.str() + "-" + path + "-" + std::to_string(i);
        iface.RegisterTransfer(id, i % 2 ? TransferType::kUpload : TransferType::kDownload, path,
                               "L", kFolder, kPeer, "p", 4 * kChunk);
        for (int k = 0; k < 4; ++k) {
          iface.UpdateTransfer(id, kChunk);
          iface.AddUploaded(kChunk);
          iface.AddDownloaded(1);
        }
        tracker_->SetTransferStatus(id, "verifying");
        if (i % 3 == 0) {
          tracker_->ReportSyncFailure(path);
          iface.CompleteTransferWithStatus(id, false, "simulated");
        } else {
          tracker_->ReportSyncSuccess(path);
          iface.CompleteTransfer(id);
        }
        // Clears cooldowns for all paths while other workers are still starting new ones, adding
        // contention on that shared state.
        if (i % 10 == 0) iface.ResetSyncCooldown(kFolder);
      }
    });
  }
  // Workers are joined before done is set, so the reader keeps running until the last transfer has
  // completed.
  for (std::thread& t : workers) t.join();
  done = true;
  reader.join();

  EXPECT_FALSE(inconsistent.load());
  EXPECT_GT(snapshots.load(), 0);
  StatsSnapshot s = tracker_->GetStats();
  EXPECT_TRUE(s.active_transfers.empty());
  // 4 workers * 40 transfers * 4 chunks * 512 bytes = 327680; a lost concurrent update would show
  // up as a smaller sum. Downloads count one byte per chunk, 640 in all.
  EXPECT_EQ(s.total_upload, kWorkers * kPerWorker * 4 * kChunk);
  EXPECT_EQ(s.total_download, kWorkers * kPerWorker * 4);

  auto rows = History();
  // One row for each of the 160 completions, so no insert was lost or doubled.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kWorkers * kPerWorker));
  // Both the flag and the message must match, which ties each failure to its own error text.
  const auto failed = std::count_if(rows.begin(), rows.end(), [](const HistoryRow& r) {
    return r.success == 0 && r.error_message == "simulated";
  });
  EXPECT_EQ(failed, kWorkers * 14);  // i % 3 == 0 for 14 of 0..39
}

}  // namespace
}  // namespace tracking
