// Puts many small verified files in place at the cost of one: their data is
// flushed together (the file system commits its journal once for all of
// them rather than once per file), each is renamed under its path lock only
// while its target is still the version it may replace, each distinct
// directory is flushed once, and the caller records them all at once while
// the locks are still held. Nothing is handed to `record` before it is in
// place and flushed.
//
// Thread safety: one GroupCommit is used by one thread. Different groups may
// commit at once: path locks are taken in path order, so two groups never
// wait for each other in a circle.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "tracking/staged.h"
#include "tracking/temp_files.h"

namespace tracking {

class GroupCommit {
 public:
  // REQUIRES: `locks` outlives the group.
  explicit GroupCommit(PathLocks& locks) : locks_(locks) {}

  // Adds a file whose Verify succeeded; it may replace only what `base`
  // describes (nullopt: only where nothing is). Returns its position.
  size_t Add(StagedFile staged, std::optional<core::FileMetadata> base, FileAttrs attrs);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Valid for the group's life; after Commit, committed_stamp() of a placed
  // file is what its index row records.
  const StagedFile& staged(size_t i) const { return entries_[i].staged; }

  // Called once, under every placed file's path lock, with the positions of
  // the files now in place and flushed (never empty); typically writes
  // their index rows in one transaction. Its error becomes the outcome of
  // every one of them.
  using RecordFn = std::function<core::Result<void>(std::span<const size_t> placed)>;

  // Flushes, places and records as above; one outcome per file, in the
  // order added. A file whose target changed fails alone with the error
  // IsTargetChanged accepts. Call once.
  std::vector<core::Result<void>> Commit(const RecordFn& record);

 private:
  struct Entry {
    StagedFile staged;
    std::optional<core::FileMetadata> base;
    FileAttrs attrs;
  };
  PathLocks& locks_;
  std::vector<Entry> entries_;
};

}  // namespace tracking
