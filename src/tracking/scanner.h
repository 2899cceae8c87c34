// Keeps a folder's file index in step with what is on disk: full scans,
// single-item updates for the watcher, tombstones for deletions, and the
// clean-ups of expired tombstones and leftover temporary files.
//
// Thread safety: every member may be called from any thread at once (scans of
// several folders, the watcher's updates, the peer server's index writes);
// each database statement stands alone and the last write to a row wins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/time.h"
#include "core/types.h"
#include "state/state.h"
#include "tracking/temp_files.h"

namespace tracking {

inline constexpr int kTombstoneRetentionDays = 30;

// What the index compares against: the item's own (lstat) time and size.
struct ItemInfo {
  int64_t modified = 0;  // whole seconds, rounded down
  int64_t size = 0;
  bool is_directory = false;
};

class Scanner {
 public:
  struct Options {
    // The one-shot clean-up of leftover temporary files after creation.
    std::chrono::milliseconds first_temp_cleanup = std::chrono::seconds(10);
    // Temporary files younger than this are never removed: a transfer may
    // still be writing them, or resume from them.
    std::chrono::seconds stale_temp_age = std::chrono::hours(1);
    // Temporary files being written right now; may be null.
    const TempFileRegistry* active_temps = nullptr;
    std::function<core::TimePoint()> now = [] { return core::Clock::now(); };
  };

  // Removes index rows of temporary files and schedules the temporary-file
  // clean-up. REQUIRES: `db` outlives the scanner.
  Scanner(state::DB& db, Options options);
  explicit Scanner(state::DB& db) : Scanner(db, Options{}) {}
  ~Scanner();  // cancels a clean-up that has not run yet
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Walks the folder, re-indexes what changed and tombstones what is gone.
  // Returns the number of changes. A missing or unreadable folder root fails
  // the scan and leaves the index untouched.
  core::Result<int64_t> ScanFolder(const core::Folder& folder);

  // Indexes `path` (absolute, inside the folder) and everything below it,
  // without deletion detection.
  core::Result<void> ScanSubPath(const std::filesystem::path& path, const core::Folder& folder);

  // Re-indexes one item when its time or size differ from its live row.
  // Returns whether it did.
  bool UpdateFileIndexIfNeeded(std::string_view rel, const ItemInfo& info,
                               const core::Folder& folder);

  // Tombstones `rel` and every row below it.
  void MarkAsDeleted(const core::FolderId& folder, std::string_view rel);

  void CleanupExpiredTombstones();
  // Returns how many files it removed.
  int64_t CleanupOrphanedTempFiles();

 private:
  class Batch;
  // Whether the item at `full` may be indexed, and the hash if it is a file.
  // Empty result with an error text when it must be skipped.
  core::Result<std::string> HashForIndex(const std::filesystem::path& root,
                                         const std::filesystem::path& full, bool is_directory,
                                         bool is_link);
  bool Reindex(std::string_view rel, const ItemInfo& info, const core::Folder& folder,
               const std::filesystem::path& full, bool is_link, Batch* batch);
  int64_t DetectDeletions(const core::Folder& folder, const std::set<std::string>& seen,
                          const std::vector<std::string>& unreadable);
  void CleanupTempRows();

  state::DB& db_;
  const Options options_;

  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  std::jthread cleanup_thread_;  // declared last: joined before the rest goes
};

// Does this node already hold that version of `rel`: a live index row with
// `hash`, and at `full` a regular file of `size` bytes whose time and size
// match the row (so the row still describes it)? Lets a transfer that lost
// the race against an identical one skip its work.
bool HoldsVersion(state::DB& db, const core::FolderId& folder, std::string_view rel,
                  const std::filesystem::path& full, std::string_view hash, int64_t size);

// The lowercase hex SHA-256 of a regular file's content, streamed. Opens
// without following a final symbolic link and without blocking, and refuses
// anything but a regular file (a FIFO or device would hang or never end).
core::Result<std::string> HashRegularFile(const std::filesystem::path& path);

}  // namespace tracking
