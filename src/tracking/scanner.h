// Keeps a folder's file index in step with what is on disk: full scans,
// single-item updates for the watcher, tombstones for deletions, and the
// clean-ups of expired tombstones and leftover temporary files.
//
// Thread safety: every member may be called from any thread at once (scans of
// several folders, the watcher's updates, the peer server's index writes);
// each database statement stands alone and the last write to a row wins.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/types.h"
#include "state/file_index.h"
#include "state/state.h"
#include "tracking/rules.h"
#include "tracking/temp_files.h"

namespace tracking {

inline constexpr int kTombstoneRetentionDays = 30;

// What the index compares against: the item's own (lstat) time, size and
// disk stamp.
//
// An item is unchanged when size and whole-second time equal its row's and
// the row's stamp (nanosecond mtime, ctime, inode) equals the item's. A row
// without a stamp (written before stamps were kept, or by a writer that had
// none) is taken as unchanged when size and seconds match, and the item's
// stamp is stored then: from that pass on, any change is seen to the
// nanosecond. Directories carry no stamp (their times move with every entry
// added or removed, and their content is not hashed): seconds and size.
struct ItemInfo {
  int64_t modified = 0;  // whole seconds, rounded down
  int64_t size = 0;
  bool is_directory = false;
  core::DiskStamp stamp;
};

ItemInfo ItemInfoFromStat(const struct ::stat& st);

// How often a file is hashed again when it changed while being hashed,
// before the scan leaves it to the next scan or watch event.
inline constexpr int kMaxHashAttempts = 3;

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
    // The folders' ignore rules, shared with the peer server. When null the
    // scanner keeps rule sets of its own, compiled on demand per folder.
    RuleSets* rules = nullptr;
    std::function<core::TimePoint()> now = [] { return core::Clock::now(); };
  };

  // Removes index rows of temporary files and schedules the temporary-file
  // clean-up. REQUIRES: `db` outlives the scanner.
  Scanner(state::DB& db, Options options);
  explicit Scanner(state::DB& db) : Scanner(db, Options{}) {}
  ~Scanner();  // cancels a clean-up that has not run yet
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Walks the folder, re-indexes what changed and tombstones what is gone
  // from disk. Rows of paths that are no longer the folder's content (now
  // ignored, or a name that is not valid UTF-8) are dropped without a
  // tombstone: peers keep their copies. Returns the number of changes. A
  // missing or unreadable folder root, or an index that cannot be read,
  // fails the scan and leaves the index untouched.
  core::Result<int64_t> ScanFolder(const core::Folder& folder);

  // Indexes `path` (absolute, inside the folder) and everything below it
  // that the folder's rules admit, without deletion detection.
  core::Result<void> ScanSubPath(const std::filesystem::path& path, const core::Folder& folder);

  // Re-indexes one item when it differs from its live row (see ItemInfo) and
  // the folder's rules admit it. Returns whether it did.
  bool UpdateFileIndexIfNeeded(std::string_view rel, const ItemInfo& info,
                               const core::Folder& folder);

  // Tombstones `rel` and every row below it, unless the folder's rules do
  // not admit `rel`.
  void MarkAsDeleted(const core::Folder& folder, std::string_view rel);

  // Folders where a change seen outside a full scan could not be recorded
  // (the index could not be written: its disk full, say). Each is owed a
  // full scan, which finds the change again; the caller runs it. Taking
  // them clears the list.
  std::vector<core::Folder> TakeFoldersOwedAScan();

  void CleanupExpiredTombstones();
  // Returns how many files it removed.
  int64_t CleanupOrphanedTempFiles();

 private:
  class Batch;
  enum class Admission { kIndex, kIgnored, kBadName };
  // Whether `rel` is the folder's content. Warns once per name that is not
  // valid UTF-8: such a name cannot be sent to a peer.
  // With `walked`, the directories above `rel` were admitted already.
  Admission Admit(const FolderRules& rules, std::string_view rel, bool walked);
  // UpdateFileIndexIfNeeded for an item already admitted.
  bool UpdateIfNeeded(std::string_view rel, const ItemInfo& info, const core::Folder& folder);
  std::shared_ptr<const FolderRules> RulesFor(const core::Folder& folder);
  // The item's hash and the info that goes with it (for a file, taken from
  // the open file after hashing); an error when it must be skipped this time.
  core::Result<std::pair<std::string, ItemInfo>> HashForIndex(const std::filesystem::path& root,
                                                              const std::filesystem::path& full,
                                                              const ItemInfo& info, bool is_link);
  // Hashes and records the item; `row` is its live row, if any. Returns
  // whether the index now says something new about it (not only a new stamp
  // for the same content, time and size).
  // `arrived`: seen to arrive in a folder already indexed (see
  // state::ScannedItem).
  bool Reindex(std::string_view rel, const ItemInfo& info, const core::Folder& folder,
               const std::filesystem::path& full, bool is_link, const state::LiveStamp* row,
               bool arrived, Batch* batch);
  // Returns whether the index says so now.
  bool Tombstone(const core::FolderId& folder, std::string_view rel);
  void OweScan(const core::Folder& folder);
  core::Result<int64_t> DetectDeletions(const core::Folder& folder, const FolderRules& rules,
                                        const std::set<std::string>& seen,
                                        const std::vector<std::string>& unreadable);
  void CleanupTempRows();

  state::DB& db_;
  state::FileIndex index_;
  const Options options_;
  RuleSets own_rules_;  // used when options_.rules is null

  std::mutex owed_mu_;
  std::map<core::FolderId, core::Folder> owed_;  // guarded by owed_mu_

  std::mutex warned_mu_;
  std::unordered_set<std::string> warned_names_;  // guarded by warned_mu_

  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  std::jthread cleanup_thread_;  // declared last: joined before the rest goes
};

// Does this node already hold that version of `rel`: a live index row with
// `hash`, and at `full` a regular file of `size` bytes that the row still
// describes (its stamp when the row has one, else its time and size)? Lets a transfer that lost
// the race against an identical one skip its work.
bool HoldsVersion(state::DB& db, const core::FolderId& folder, std::string_view rel,
                  const std::filesystem::path& full, std::string_view hash, int64_t size);

// A file's hash and its fstat taken after hashing, with no change seen
// between the start and the end of the read (else it is read again, up to
// kMaxHashAttempts times, then fails with kIo "changed while hashing").
struct StableHash {
  std::string hash;
  struct ::stat st;
};
core::Result<StableHash> HashStableFile(const std::filesystem::path& path);

// The lowercase hex SHA-256 of a regular file's content, streamed. Opens
// without following a final symbolic link and without blocking, and refuses
// anything but a regular file (a FIFO or device would hang or never end).
core::Result<std::string> HashRegularFile(const std::filesystem::path& path);

}  // namespace tracking
