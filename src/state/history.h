// What moved and when: the `sync_history` table, one row per finished
// transfer. Every query of that table lives here.
//
// Thread safety: a History is a handle over a DB and may be used from any
// number of threads at once, as the DB may.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/state.h"

namespace state {

struct HistoryEntry {
  core::FolderId folder_id;
  core::PeerId peer_id;
  core::TransferType action = core::TransferType::kDownload;
  std::string relative_path;
  int64_t size = 0;
  int64_t timestamp = 0;  // unix seconds
  bool success = true;
  std::string error_message;
  bool operator==(const HistoryEntry&) const = default;
};

// A sync_history row as the activity list shows it: texts as stored, so a
// row written by another version with an action this one does not know
// still shows.
struct HistoryRecord {
  int64_t id = 0;
  std::string folder_id;
  std::string peer_id;
  std::string action;
  std::string relative_path;
  int64_t size = 0;
  int64_t timestamp = 0;  // unix seconds
  bool success = true;
  std::string error_message;  // "" when none was stored
  bool operator==(const HistoryRecord&) const = default;
};

class History {
 public:
  // A handle that records nothing when `db` is null. Implicit on purpose:
  // whoever holds the database hands it over as the history it keeps.
  // REQUIRES: a non-null `db` outlives the handle.
  History(DB* db) : db_(db) {}  // NOLINT(google-explicit-constructor)

  bool enabled() const { return db_ != nullptr; }

  // Appends one finished transfer. A handle without a database succeeds.
  core::Result<void> Record(const HistoryEntry& entry);
  // The latest `limit` entries, oldest first.
  core::Result<std::vector<HistoryEntry>> Recent(int limit);
  // The `limit` rows with the greatest timestamps, newest first (equal
  // timestamps: the later row first).
  core::Result<std::vector<HistoryRecord>> Latest(int limit);
  // The timestamp of the folder's latest successful transfer; 0 when it has
  // none.
  core::Result<int64_t> LastSuccess(const core::FolderId& folder);

 private:
  DB* db_;
};

}  // namespace state
