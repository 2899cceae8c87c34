// A peer's index of one of our folders as we last received it, kept between
// exchanges so that each exchange carries only what changed, and how far
// each side holds the other's index.
//
// A PeerIndex is a cheap handle over a DB, like FileIndex. Writes run in one
// transaction each, so the two exchanges that may touch one peer's copy at
// once (ours to the peer, the peer's to us) never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/file_index.h"
#include "state/state.h"

namespace state {

struct PeerProgress {
  // The peer's index we hold a copy of, and the sequence it is complete up to.
  IndexPosition held;
  // What the peer last said it holds of our index.
  IndexPosition acked;
  // Counts the batches stored; every stored row carries the count its batch
  // got, so "arrived since" is a range.
  int64_t received = 0;
  // `received` of the last batch that replaced the whole copy.
  int64_t replaced_at = 0;
};

enum class Stored {
  kApplied,      // the copy now holds what was sent
  kAlreadyHeld,  // the copy was already at or past what was sent; unchanged
  kMissingBase,  // a delta on an index or a point we do not hold; unchanged
};

class PeerIndex {
 public:
  PeerIndex(DB& db, core::PeerId peer, core::FolderId folder)
      : db_(db), peer_(std::move(peer)), folder_(std::move(folder)) {}

  core::Result<PeerProgress> Progress() const;

  // Stores the peer's index at `sent`. With `base` 0 `files` are the whole
  // index and replace the copy; otherwise they are the rows changed after
  // `base` and apply only to a copy of the same index at or past `base`. A
  // copy that would exceed `max_entries` rows is refused (kInvalidArgument)
  // and left unchanged. A path listed twice keeps its last entry.
  core::Result<Stored> Store(const IndexPosition& sent, int64_t base,
                             std::span<const core::FileMetadata> files, size_t max_entries);

  // Records what the peer says it holds of our index.
  core::Result<void> SetAcked(const IndexPosition& peer_holds);
  // Our copy is of no known point any more: the peer sends it whole next.
  core::Result<void> ForgetHeld();

  // The whole copy by path.
  core::Result<std::map<std::string, core::FileMetadata>> All() const;
  // Rows of batches after `after` (a `received` count), in the order of
  // their batches (served by the index, no sort).
  core::Result<std::vector<core::FileMetadata>> ReceivedSince(int64_t after) const;
  core::Result<std::optional<core::FileMetadata>> Lookup(std::string_view rel) const;
  // The first path, in path order, of a live file (not a directory) with
  // content `hash` that `usable` accepts.
  core::Result<std::optional<std::string>> FirstLiveWithHash(
      std::string_view hash, const std::function<bool(std::string_view rel)>& usable) const;

 private:
  DB& db_;
  const core::PeerId peer_;
  const core::FolderId folder_;
};

}  // namespace state
