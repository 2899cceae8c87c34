/*
 * Keeps transfer figures in memory and decides how long a path rests between syncs. A transfer
 * enters through RegisterTransfer, is updated by id and leaves on completion, which marks its path
 * as just synced and may write a history row; GetStats drops overaged ones without doing either.
 * IsPathInCooldown weighs that mark against the failure count kept by ReportSyncFailure and
 * ReportSyncSuccess. Byte totals are atomics, while rates, transfers with the last error, marks
 * and failure counts have a mutex each. No method holds two of these at once, so there is no lock
 * order to keep.
 */
#include "tracking/stats.h"

#include <algorithm>
#include <utility>

#include "core/diag.h"

namespace tracking {

namespace {

using std::chrono::seconds;

// kBaseCooldown doubled once per consecutive failure past the first. Doubles
// step by step rather than shifting so that a path with thousands of failures
// cannot overflow the multiplier.
seconds CooldownFor(int failures) {
  seconds cooldown = kBaseCooldown;
  // Zero or one failure gives the base, two give twice the base, three four times. The loop stops
  // at the first value that reaches the maximum.
  for (int i = 1; i < failures && cooldown < kMaxCooldown; ++i) cooldown *= 2;
  // The last doubling can overshoot the maximum, so the result is still clamped.
  return std::min(cooldown, kMaxCooldown);
}

// "5m1s", "1h0m3s", "42s": whole seconds are precise enough for a log line.
std::string FormatAge(core::Clock::duration age) {
  const int64_t total = std::chrono::duration_cast<seconds>(age).count();
  const int64_t h = total / 3600;
  // Minutes left over after whole hours: 3603 s is 60 minutes, and 60 % 60 gives 0, hence
  // "1h0m3s".
  const int64_t m = total / 60 % 60;
  const int64_t s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup, so it must stay in the namespace of
// ActiveTransfer. The last_updated field is not exported.
void to_json(nlohmann::json& j, const ActiveTransfer& t) {
  j = nlohmann::json{{"id", t.id},
                     {"type", t.type},
                     {"path", t.path},
                     {"folderLabel", t.folder_label},
                     {"folderId", t.folder_id.str()},
                     {"peerId", t.peer_id.str()},
                     {"peerName", t.peer_name},
                     {"totalSize", t.total_size},
                     {"transferred", t.transferred},
                     {"status", t.status},
                     {"startTime", core::FormatRfc3339Nano(t.start_time)}};
}

void to_json(nlohmann::json& j, const SyncError& e) {
  j = nlohmann::json{{"folderId", e.folder_id.str()},
                     {"peerName", e.peer_name},
                     {"error", e.error},
                     {"occurredAt", core::FormatRfc3339Nano(e.occurred_at)}};
}

// The parameter has been moved from by the time the clock is first read, so that read goes through
// the member now_. Members initialise in declaration order, so now_ must be declared before
// last_rate_check_time_.
StatsTracker::StatsTracker(state::History history, NowFn now)
    : history_(history), now_(std::move(now)), last_rate_check_time_(now_()) {}

void StatsTracker::AddDownloaded(int64_t bytes) {
  // Relaxed order is enough because the total stands alone: no other data is published through it.
  total_downloaded_.fetch_add(bytes, std::memory_order_relaxed);
}

void StatsTracker::AddUploaded(int64_t bytes) {
  total_uploaded_.fetch_add(bytes, std::memory_order_relaxed);
}

void StatsTracker::RegisterTransfer(std::string_view id, core::TransferType type,
                                    std::string_view path, std::string_view folder_label,
                                    const core::FolderId& folder_id, const core::PeerId& peer_id,
                                    std::string_view peer_name, int64_t total_size) {
  const core::TimePoint now = now_();
  std::unique_lock lock(transfer_mu_);
  if (auto it = active_transfers_.find(id); it != active_transfers_.end()) {
    // A retried or resumed transfer registers its id again: keep the
    // progress and start time the dashboard already shows.
    ActiveTransfer& t = it->second;
    t.last_updated = now;
    // A size that was unknown (0) at first may be filled in later, but a known size is never
    // overwritten.
    if (t.total_size == 0 && total_size > 0) t.total_size = total_size;
    return;
  }
  ActiveTransfer t{
      .id = std::string(id),
      .type = type,
      .path = std::string(path),
      .folder_label = std::string(folder_label),
      .folder_id = folder_id,
      .peer_id = peer_id,
      .peer_name = std::string(peer_name),
      .total_size = total_size,
      .transferred = 0,
      .status = "transferring",
      .start_time = now,
      .last_updated = now,
  };
  active_transfers_.emplace(t.id, std::move(t));
}

void StatsTracker::SetTransferStatus(std::string_view id, std::string_view status) {
  const core::TimePoint now = now_();
  std::unique_lock lock(transfer_mu_);
  if (auto it = active_transfers_.find(id); it != active_transfers_.end()) {
    it->second.status = std::string(status);
    it->second.last_updated = now;
  }
}

// Takes the bytes moved since the previous call, not a running total. An id that is not registered
// is ignored.
void StatsTracker::UpdateTransfer(std::string_view id, int64_t delta) {
  const core::TimePoint now = now_();
  std::unique_lock lock(transfer_mu_);
  if (auto it = active_transfers_.find(id); it != active_transfers_.end()) {
    it->second.transferred += delta;
    it->second.last_updated = now;
  }
}

void StatsTracker::CompleteTransfer(std::string_view id) {
  CompleteTransferWithStatus(id, true, "");
}

// Taking the record out under the lock makes completion happen once per registration: of two
// racing calls, one gets the record and the other returns early. The failure count is not touched
// here; callers report that separately.
void StatsTracker::CompleteTransferWithStatus(std::string_view id, bool success,
                                              std::string_view error) {
  std::optional<ActiveTransfer> record;
  {
    std::unique_lock lock(transfer_mu_);
    if (auto it = active_transfers_.find(id); it != active_transfers_.end()) {
      record = std::move(it->second);
      active_transfers_.erase(it);
    }
  }
  // Gone already: never registered, completed twice, or dropped as stale.
  if (!record) return;

  const core::TimePoint now = now_();
  {
    std::unique_lock lock(recently_synced_mu_);
    // Set on failure as well as success, since the longer cooldown of a failing path is measured
    // from this mark. A repeat completion moves the mark forward.
    recently_synced_.insert_or_assign(record->path, now);
  }
  core::Diag("SYNC STATS: Marked '{}' as recently synced (30s cooldown)", record->path);

  if (!history_.enabled() || record->folder_id.empty()) return;
  // No lock is held here: the insert may wait on SQLite's busy timeout, and
  // the record is our own copy.
  state::HistoryEntry entry;
  entry.folder_id = record->folder_id;
  entry.peer_id = record->peer_id;
  entry.action = record->type;
  entry.relative_path = record->path;
  entry.size = record->total_size;
  entry.timestamp = core::ToUnixSeconds(now);
  entry.success = success;
  entry.error_message = std::string(error);
  // A failed insert is only logged; the transfer stays completed in memory.
  if (auto r = history_.Record(entry); !r) {
    core::Diag("SYNC STATS: Failed to record sync event: {}", r.error().message);
  }
}

// A path without a mark is never in cooldown, whatever its failure count. The length is worked out
// at each query, so a failure reported after the mark still lengthens the wait. An expired mark is
// erased on the way out, while the failure count stays.
bool StatsTracker::IsPathInCooldown(std::string_view relative_path) {
  core::TimePoint synced_at;
  {
    std::shared_lock lock(recently_synced_mu_);
    auto it = recently_synced_.find(relative_path);
    if (it == recently_synced_.end()) return false;
    synced_at = it->second;
  }
  int failures = 0;
  {
    std::shared_lock lock(failure_counts_mu_);
    if (auto it = failure_counts_.find(relative_path); it != failure_counts_.end()) {
      failures = it->second;
    }
  }
  if (now_() - synced_at < CooldownFor(failures)) return true;

  std::unique_lock lock(recently_synced_mu_);
  // The read hold was dropped above, so another transfer of this path may
  // have finished meanwhile; its fresh mark must survive.
  if (auto it = recently_synced_.find(relative_path);
      it != recently_synced_.end() && it->second == synced_at) {
    recently_synced_.erase(it);
  }
  return false;
}

void StatsTracker::ReportSyncFailure(std::string_view relative_path) {
  int count = 0;
  {
    std::unique_lock lock(failure_counts_mu_);
    auto it = failure_counts_.find(relative_path);
    if (it == failure_counts_.end())
      it = failure_counts_.emplace(std::string(relative_path), 0).first;
    // Copied out so that the log line can be written after the lock is released.
    count = ++it->second;
  }
  core::Diag("SYNC STATS: Registered failure for '{}' (Consecutive: {})", relative_path, count);
}

// Erasing the entry returns the path to the base cooldown, also for a mark already running, and
// keeps the map from holding recovered paths.
void StatsTracker::ReportSyncSuccess(std::string_view relative_path) {
  int was = 0;
  {
    std::unique_lock lock(failure_counts_mu_);
    auto it = failure_counts_.find(relative_path);
    if (it == failure_counts_.end() || it->second <= 0) return;
    was = it->second;
    failure_counts_.erase(it);
  }
  core::Diag("SYNC STATS: Reset failure count for '{}' (was {})", relative_path, was);
}

void StatsTracker::ReportError(const core::FolderId& folder, std::string_view peer_name,
                               std::string_view message) {
  SyncError e{.folder_id = folder,
              .peer_name = std::string(peer_name),
              .error = std::string(message),
              .occurred_at = now_()};
  std::unique_lock lock(transfer_mu_);
  // Only the latest error is kept. It shares transfer_mu_ with the transfers because GetStats
  // copies both under one hold.
  last_error_ = std::move(e);
}

// Marks are keyed by relative path alone, so all of them are cleared and the folder serves only
// the log line. Failure counts survive: a path that keeps failing gets its long cooldown again at
// its next completion.
void StatsTracker::ResetSyncCooldown(const core::FolderId& folder) {
  {
    std::unique_lock lock(recently_synced_mu_);
    recently_synced_.clear();
  }
  core::Diag("SYNC STATS: Reset sync cooldowns for all files (Triggered by Folder '{}')",
             folder.str());
}

void StatsTracker::CalculateRates() {
  const core::TimePoint now = now_();
  std::lock_guard lock(rate_mu_);
  const double elapsed = std::chrono::duration<double>(now - last_rate_check_time_).count();
  // Returning without moving the baseline lets short intervals add up: calls 0.4 s and 1.2 s after
  // the last sample skip the first and divide by 1.2 at the second. It also keeps a zero or
  // negative interval out of the division.
  if (elapsed < 1) return;
  const int64_t up = total_uploaded_.load(std::memory_order_relaxed);
  const int64_t down = total_downloaded_.load(std::memory_order_relaxed);
  // For example, 3,000,000 new bytes over 1.5 s give 2,000,000 bytes per second.
  current_rate_up_ = static_cast<int64_t>(static_cast<double>(up - last_uploaded_) / elapsed);
  current_rate_down_ = static_cast<int64_t>(static_cast<double>(down - last_downloaded_) / elapsed);
  // The baseline is the value loaded above, not a fresh load, so bytes added in between count
  // towards the next interval.
  last_uploaded_ = up;
  last_downloaded_ = down;
  last_rate_check_time_ = now;
}

// Rates are those of the last CalculateRates call; nothing is recomputed here. Pruning needs the
// exclusive lock and copying only a shared one, so transfers may change between the two steps.
StatsSnapshot StatsTracker::GetStats() {
  StatsSnapshot snap;
  {
    std::lock_guard lock(rate_mu_);
    snap.current_rate_up = current_rate_up_;
    snap.current_rate_down = current_rate_down_;
  }

  const core::TimePoint now = now_();
  // Stale records are collected under the lock and reported after it, so a
  // slow stderr never blocks the transfer hot paths.
  std::vector<std::pair<std::string, core::Clock::duration>> dropped;
  {
    std::unique_lock lock(transfer_mu_);
    for (auto it = active_transfers_.begin(); it != active_transfers_.end();) {
      // Age runs from the first registration, as registering the same id again keeps start_time.
      const core::Clock::duration age = now - it->second.start_time;
      if (age > kStaleTransferAge) {
        // The path can be moved out because the entry is erased next; a later completion of that
        // id then finds nothing and returns.
        dropped.emplace_back(std::move(it->second.path), age);
        it = active_transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [path, age] : dropped) {
    core::Diag("SYNC STATS: Cleaning up stale transfer '{}' (started {} ago)", path,
               FormatAge(age));
  }

  {
    std::shared_lock lock(transfer_mu_);
    snap.active_transfers.reserve(active_transfers_.size());
    for (const auto& [id, t] : active_transfers_) snap.active_transfers.push_back(t);
    snap.last_error = last_error_;
  }
  snap.total_upload = total_uploaded_.load(std::memory_order_relaxed);
  snap.total_download = total_downloaded_.load(std::memory_order_relaxed);
  return snap;
}

// Completes a batch inside one database transaction, so that the history rows need not each be
// committed alone. A null db completes them one by one.
void CompleteTransfers(IStatsTracker& stats, state::DB* db,
                       std::span<const TransferOutcome> outcomes) {
  if (outcomes.empty()) return;
  auto complete = [&] {
    for (const TransferOutcome& o : outcomes) {
      stats.CompleteTransferWithStatus(o.id, o.success, o.error);
    }
  };
  // Tells a transaction that never reached its body from one that failed afterwards. In the second
  // case the transfers have already been completed, so they must not be completed again.
  bool ran = false;
  if (db != nullptr) {
    auto r = db->Transaction([&](state::Tx&) -> core::Result<void> {
      ran = true;
      complete();
      // Always success: a row that fails to insert is logged by the tracker and does not make the
      // body fail the whole batch.
      return {};
    });
    if (!r) {
      core::Diag("SYNC STATS: Failed to record a batch of sync events: {}", r.error().message);
    }
  }
  // No transaction to be had: each row on its own, as for a single transfer.
  if (!ran) complete();
}

}  // namespace tracking
