// Transfer statistics: the node's one process-wide record of what is moving.
// Byte totals and rates, the active-transfer table the dashboard shows, the
// last sync error, the per-path cooldown that keeps a file from bouncing
// straight back after it was transferred, and one sync_history row per
// completed transfer.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "core/types.h"
#include "state/history.h"

namespace tracking {

// How long a path stays in cooldown after its last transfer finished, while
// it has no consecutive failures (or just one).
inline constexpr std::chrono::seconds kBaseCooldown{30};
// The longest cooldown, however often the path keeps failing.
inline constexpr std::chrono::seconds kMaxCooldown{3600};
// A transfer registered longer ago than this is dropped from the table by the
// next GetStats, even if bytes are still flowing.
inline constexpr std::chrono::seconds kStaleTransferAge{300};

// One row of the dashboard's transfer list.
struct ActiveTransfer {
  std::string id;
  core::TransferType type = core::TransferType::kDownload;
  std::string path;          // relative to the folder root
  std::string folder_label;  // as the registering side supplied it
  core::FolderId folder_id;
  core::PeerId peer_id;     // the other device
  std::string peer_name;    // as the registering side supplied it
  int64_t total_size = 0;   // expected bytes
  int64_t transferred = 0;  // bytes moved so far
  std::string status;       // "transferring", "analyzing", "verifying"
  core::TimePoint start_time = core::ZeroTime();
  core::TimePoint last_updated = core::ZeroTime();  // not part of the JSON form
  bool operator==(const ActiveTransfer&) const = default;
};

struct SyncError {
  core::FolderId folder_id;
  std::string peer_name;
  std::string error;
  core::TimePoint occurred_at = core::ZeroTime();
  bool operator==(const SyncError&) const = default;
};

struct StatsSnapshot {
  int64_t total_upload = 0;
  int64_t total_download = 0;
  int64_t current_rate_up = 0;                   // bytes per second
  int64_t current_rate_down = 0;                 // bytes per second
  std::vector<ActiveTransfer> active_transfers;  // copies, in no particular order
  std::optional<SyncError> last_error;
};

// JSON keys: id, type, path, folderLabel, folderId, peerId, peerName,
// totalSize, transferred, status, startTime (RFC 3339).
void to_json(nlohmann::json& j, const ActiveTransfer& t);
// JSON keys: folderId, peerName, error, occurredAt (RFC 3339).
void to_json(nlohmann::json& j, const SyncError& e);

// What the peer server needs of the tracker; keeps it off the rest of the
// tracker's surface. Every method may be called from any thread.
class IStatsTracker {
 public:
  virtual ~IStatsTracker() = default;

  // Adds `bytes` to the received / sent total. Lock-free.
  virtual void AddDownloaded(int64_t bytes) = 0;
  virtual void AddUploaded(int64_t bytes) = 0;

  // Adds a transfer to the active table with status "transferring". Transfer
  // ids are built by the caller ("<folder>-<path>", "<folder>-<path>-push",
  // "-upload", "-copy"). Registering an id that is already active only
  // refreshes its last-update time and fills in a total size that was 0.
  virtual void RegisterTransfer(std::string_view id, core::TransferType type, std::string_view path,
                                std::string_view folder_label, const core::FolderId& folder_id,
                                const core::PeerId& peer_id, std::string_view peer_name,
                                int64_t total_size) = 0;

  // Adds `delta` bytes to an active transfer's progress; unknown ids are ignored.
  virtual void UpdateTransfer(std::string_view id, int64_t delta) = 0;

  // Records a transfer that SUCCEEDED. Same as
  // CompleteTransferWithStatus(id, true, "").
  virtual void CompleteTransfer(std::string_view id) = 0;

  // Ends a transfer: removes it from the active table, starts the path's
  // cooldown and writes its sync_history row (success flag and error text as
  // given). Failure paths MUST call CompleteTransferWithStatus(id, false, err)
  // rather than CompleteTransfer(id); otherwise the audit log reports a
  // failed transfer as a success. Failures still start the cooldown, so a
  // failing path is not retried at once. Unknown ids are ignored: no
  // cooldown, no row.
  virtual void CompleteTransferWithStatus(std::string_view id, bool success,
                                          std::string_view error) = 0;

  // Ends the cooldown of every path of every folder (the cooldown is keyed by
  // relative path alone); `folder` only names the trigger in the diagnostic
  // line. Failure counts are kept.
  virtual void ResetSyncCooldown(const core::FolderId& folder) = 0;
};

// Thread safety: every method may be called from any thread. The byte totals
// are atomics; the rest sits behind four independent locks, never two held at
// once and none held while writing to the database or the diagnostic stream.
class StatsTracker final : public IStatsTracker {
 public:
  using NowFn = std::function<core::TimePoint()>;

  // A `history` without a database makes the tracker work the same but
  // keep no history rows; a database must outlive the tracker. `now` is the
  // clock for cooldowns, rates, staleness and timestamps; it is called from
  // every thread that calls the tracker, so it must be thread-safe.
  explicit StatsTracker(state::History history, NowFn now = core::Clock::now);

  StatsTracker(const StatsTracker&) = delete;
  StatsTracker& operator=(const StatsTracker&) = delete;

  void AddDownloaded(int64_t bytes) override;
  void AddUploaded(int64_t bytes) override;
  void RegisterTransfer(std::string_view id, core::TransferType type, std::string_view path,
                        std::string_view folder_label, const core::FolderId& folder_id,
                        const core::PeerId& peer_id, std::string_view peer_name,
                        int64_t total_size) override;
  void UpdateTransfer(std::string_view id, int64_t delta) override;
  void CompleteTransfer(std::string_view id) override;
  void CompleteTransferWithStatus(std::string_view id, bool success,
                                  std::string_view error) override;
  void ResetSyncCooldown(const core::FolderId& folder) override;

  // Sets an active transfer's status text ("analyzing", "verifying");
  // unknown ids are ignored.
  void SetTransferStatus(std::string_view id, std::string_view status);

  // Was `relative_path` transferred too recently to plan it again? The
  // cooldown is kBaseCooldown, doubled for each consecutive failure past the
  // first, capped at kMaxCooldown. An expired entry is forgotten.
  bool IsPathInCooldown(std::string_view relative_path);

  // Consecutive failed sync operations on a path, which lengthen its
  // cooldown; one success clears the count.
  void ReportSyncFailure(std::string_view relative_path);
  void ReportSyncSuccess(std::string_view relative_path);

  // Replaces the last sync error shown on the dashboard.
  void ReportError(const core::FolderId& folder, std::string_view peer_name,
                   std::string_view message);

  // Recomputes the current rates from the totals; meant to run once a
  // second. Calls less than a second after the previous computation leave
  // the rates as they are.
  void CalculateRates();

  // Drops transfers older than kStaleTransferAge (by start time) and returns
  // a copy of everything else.
  StatsSnapshot GetStats();

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <class V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // Constant after construction.
  state::History history_;  // a handle; synchronizes itself
  const NowFn now_;

  // Provide their own synchronization.
  std::atomic<int64_t> total_uploaded_{0};
  std::atomic<int64_t> total_downloaded_{0};

  // Guarded by rate_mu_.
  std::mutex rate_mu_;
  core::TimePoint last_rate_check_time_;
  int64_t last_uploaded_ = 0;
  int64_t last_downloaded_ = 0;
  int64_t current_rate_up_ = 0;
  int64_t current_rate_down_ = 0;

  // Guarded by transfer_mu_.
  std::shared_mutex transfer_mu_;
  StringMap<ActiveTransfer> active_transfers_;
  std::optional<SyncError> last_error_;

  // Guarded by recently_synced_mu_. Keyed by relative path alone, so the same
  // path in two folders shares one entry.
  std::shared_mutex recently_synced_mu_;
  StringMap<core::TimePoint> recently_synced_;  // when the path last finished

  // Guarded by failure_counts_mu_. Keyed by relative path alone.
  std::shared_mutex failure_counts_mu_;
  StringMap<int> failure_counts_;
};

// One finished transfer: its id as registered and how it ended.
struct TransferOutcome {
  std::string id;
  bool success = true;
  std::string error;  // empty on success
};

// Completes every transfer of a batch as CompleteTransferWithStatus does,
// inside one transaction of `db` (may be null): when the tracker keeps its
// history in that database, all their rows cost one commit instead of one
// each.
void CompleteTransfers(IStatsTracker& stats, state::DB* db,
                       std::span<const TransferOutcome> outcomes);

}  // namespace tracking
