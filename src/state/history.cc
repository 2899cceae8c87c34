/*
 * Appends finished transfers to sync_history and reads them back in three ways. Each method first
 * checks for a null database, in which case writes succeed and reads return an empty list or 0.
 * Actions are stored as text: one reader parses them back into the enum and the other passes them
 * through unchanged.
 */
#include "state/history.h"

#include <algorithm>
#include <utility>

namespace state {

core::Result<void> History::Record(const HistoryEntry& e) {
  if (db_ == nullptr) return {};
  auto r = db_->Exec(
      "INSERT INTO sync_history (folder_id, peer_id, action, relative_path, size, timestamp, "
      "success, error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.folder_id.str(), e.peer_id.str(), core::ToString(e.action), e.relative_path, e.size,
       e.timestamp, e.success, e.error_message});
  if (!r) return core::WrapFail(std::move(r.error()), "record sync event");
  return {};
}

// Sorting by descending id makes LIMIT keep the newest rows, and the reverse at the end restores
// insertion order: ids 1 to 5 with limit 3 are read as 5, 4, 3 and returned as 3, 4, 5.
core::Result<std::vector<HistoryEntry>> History::Recent(int limit) {
  std::vector<HistoryEntry> out;
  if (db_ == nullptr) return out;
  auto q = db_->Query(
      "SELECT folder_id, peer_id, action, relative_path, size, timestamp, success, "
      "COALESCE(error_message, '') FROM sync_history ORDER BY id DESC LIMIT ?",
      {limit}, [&](const Row& r) -> core::Result<void> {
        HistoryEntry e;
        e.folder_id = core::FolderId(r.Text(0));
        e.peer_id = core::PeerId(r.Text(1));
        auto action = core::ParseTransferType(r.Text(2));
        // One unknown action fails the whole read; Latest still returns such a row.
        if (!action) return core::Fail(core::Errc::kCorrupt, "unknown action " + r.Text(2));
        e.action = *action;
        e.relative_path = r.Text(3);
        e.size = r.Int(4);
        e.timestamp = r.Int(5);
        e.success = r.Int(6) != 0;
        e.error_message = r.Text(7);
        out.push_back(std::move(e));
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "read sync history");
  std::ranges::reverse(out);
  return out;
}

// Order follows the timestamp, not insertion as in Recent. If id 7 has time 100 and id 8 has time
// 90, Latest puts 7 first, while Recent treats 8 as the newest.
core::Result<std::vector<HistoryRecord>> History::Latest(int limit) {
  std::vector<HistoryRecord> out;
  if (db_ == nullptr) return out;
  auto q = db_->Query(
      "SELECT id, folder_id, peer_id, action, relative_path, size, timestamp, success, "
      "COALESCE(error_message, '') FROM sync_history ORDER BY timestamp DESC, id DESC LIMIT ?",
      {limit}, [&](const Row& r) -> core::Result<void> {
        // Filled by position, so the SELECT's columns must stay in the order of HistoryRecord's
        // fields.
        out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5), r.Int(6),
                       r.Int(7) != 0, r.Text(8)});
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "read sync history");
  return out;
}

// MAX over no rows gives one NULL row, which COALESCE turns into 0.
core::Result<int64_t> History::LastSuccess(const core::FolderId& folder) {
  int64_t last = 0;
  if (db_ == nullptr) return last;
  auto q = db_->Query(
      "SELECT COALESCE(MAX(timestamp), 0) FROM sync_history WHERE folder_id = ? AND success = 1",
      {folder.str()}, [&](const Row& r) -> core::Result<void> {
        last = r.Int(0);
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "read last sync time");
  return last;
}

}  // namespace state
