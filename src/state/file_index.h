// The file index (table file_index): every statement that reads or writes it.
//
// A FileIndex is a cheap handle over a DB; make one where it is needed. Its
// members may be called from any thread, like the DB's own.
//
// The disk stamp columns (mtime_ns, ctime_ns, inode) describe the file on
// this node's disk when its row was last written; they are never sent to a
// peer. Zero means unknown: rows written before the columns existed, and rows
// written for a file whose stamp the writer did not have.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/state.h"

namespace state {

// Where an index stands: which index (a random id, new whenever rows were
// removed without a tombstone or the database is new) and the sequence
// number of its latest change. Every change to a row gives it the folder's
// next sequence number.
struct IndexPosition {
  std::string index_id;  // empty: no index known
  int64_t sequence = 0;
  bool operator==(const IndexPosition&) const = default;
};

// What a scan compares a disk item against.
struct LiveStamp {
  int64_t modified = 0;  // whole seconds
  int64_t size = 0;
  core::DiskStamp stamp;
};

// One item a scan found changed and hashed.
struct ScannedItem {
  std::string relative_path;
  int64_t modified = 0;
  int64_t size = 0;
  std::string version_hash;
  bool is_directory = false;
  core::DiskStamp stamp;
  // Seen to arrive in a folder already indexed (a watch event, a later
  // scan), rather than found by the folder's first scan: its change time
  // tells when this version came.
  bool arrived = false;
};

// Is `s` valid UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF)? Only such paths may be indexed or sent: peers carry them in
// protobuf strings, which must be UTF-8.
bool IsValidUtf8(std::string_view s);

class FileIndex {
 public:
  explicit FileIndex(DB& db) : db_(db) {}

  // The folder's index keyed by relative path, tombstones included. Paths
  // of in-flight temporary files (containing ".tmp-tessary", any case) and
  // paths that are not valid UTF-8 are left out.
  core::Result<std::map<std::string, core::FileMetadata>> GetIndex(
      const core::FolderId& folder) const;

  // This folder's index id and latest sequence number; gives a folder that
  // has none its id.
  core::Result<IndexPosition> Position(const core::FolderId& folder) const;

  // The rows GetIndex would list that changed after sequence `after`, in
  // the order they changed: the sequence index serves it without a sort,
  // which an idle round would otherwise set up every time. Read after
  // Position, they cover everything up to it.
  core::Result<std::vector<core::FileMetadata>> ChangedSince(const core::FolderId& folder,
                                                             int64_t after) const;

  // The first path, in path order, of a live file (not a directory) with
  // content `hash` that `usable` accepts; nullopt when there is none.
  core::Result<std::optional<std::string>> FirstLiveWithHash(
      const core::FolderId& folder, std::string_view hash,
      const std::function<bool(std::string_view rel)>& usable) const;

  // The row at `rel`, live or tombstone; nullopt when there is none.
  core::Result<std::optional<core::FileMetadata>> Lookup(const core::FolderId& folder,
                                                         std::string_view rel) const;

  // Time, size and stamp of every live row of the folder.
  core::Result<std::unordered_map<std::string, LiveStamp>> LiveStamps(
      const core::FolderId& folder) const;

  // Relative paths of every live row.
  core::Result<std::vector<std::string>> LivePaths(const core::FolderId& folder) const;

  // Every row (live or tombstone) at `rel` or below it, keyed by path.
  core::Result<std::map<std::string, core::FileMetadata>> RowsAtOrUnder(
      const core::FolderId& folder, std::string_view rel) const;

  // Records a live file or directory as a download, push or rename wrote it,
  // reviving a tombstone at that path. REQUIRES: the folder has a row in
  // folders (foreign key).
  core::Result<void> Upsert(const core::FolderId& folder, const core::FileMetadata& m);
  // Upsert of every row in one transaction: all are recorded or none.
  core::Result<void> UpdateFiles(const core::FolderId& folder,
                                 std::span<const core::FileMetadata> rows);

  // Records what a scan hashed, in one transaction. Keeps each row's file
  // mode (the scan does not know it) and revives tombstones.
  core::Result<void> UpsertScanned(const core::FolderId& folder,
                                   std::span<const ScannedItem> items);

  // Stores each item's disk stamp in its live row if that row's time and
  // size are still the item's (a row changed meanwhile is left alone), in
  // one transaction. The hash is not looked at. Returns how many it stored.
  core::Result<int64_t> AdoptStamps(const core::FolderId& folder,
                                    std::span<const ScannedItem> items);

  // Turns the path into a tombstone deleted at `deleted_at`; an empty hash
  // stores core::kDeletedHash. An existing row keeps its size, kind and mode.
  core::Result<void> MarkDeleted(const core::FolderId& folder, std::string_view rel,
                                 int64_t deleted_at, std::string_view version_hash);

  // Tombstones `rel` (creating the row if needed) and every live row below
  // it, all at `deleted_at`. Rows that are tombstones already keep their
  // date. Returns how many rows below `rel` it changed.
  core::Result<int64_t> MarkTreeDeleted(const core::FolderId& folder, std::string_view rel,
                                        int64_t deleted_at);

  // A peer's deletion of `rel`, gone from disk here with everything below
  // it: MarkDeleted for `rel`, and the live rows below it tombstoned at the
  // same time, in one transaction. Returns how many rows below it changed.
  core::Result<int64_t> MarkDeletedWithLiveBelow(const core::FolderId& folder,
                                                 std::string_view rel, int64_t deleted_at,
                                                 std::string_view version_hash);

  // Tombstones those of `paths` whose rows are live, at `deleted_at`, in one
  // transaction: what a partly kept deletion did remove. Returns how many.
  core::Result<int64_t> TombstoneLive(const core::FolderId& folder,
                                      std::span<const std::string> paths, int64_t deleted_at);

  // Drops the row at `rel` without leaving a tombstone: for a path that is no
  // longer this folder's content (ignored, or a name that cannot be sent).
  core::Result<int64_t> Forget(const core::FolderId& folder, std::string_view rel);

  // Removes tombstones deleted before `cutoff` (Unix seconds), in every folder.
  core::Result<int64_t> DeleteExpiredTombstones(int64_t cutoff);

  // Removes the rows of transfer temporaries in every folder.
  core::Result<int64_t> DeleteTempRows();

 private:
  // Runs `self_sql` (which writes the row at `rel`) and tombstones every
  // live row below `rel` at `deleted_at`, in one transaction. Returns how
  // many rows below it changed.
  core::Result<int64_t> TombstoneTree(const core::FolderId& folder, std::string_view rel,
                                      int64_t deleted_at, std::string_view self_sql,
                                      std::vector<Value> self_params);

  DB& db_;
};

}  // namespace state
