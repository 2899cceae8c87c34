// Applying a deletion that came from a peer to the disk without destroying
// what the peer never saw: only what the index knows, and only what is not
// newer than the deletion, goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/state.h"

namespace tracking {

// A deletion as the deleting peer's index records it: when, and the
// version it deleted ("" when unknown).
struct PeerDeletion {
  int64_t at = 0;
  std::string version_hash;
};

// How the deleting peer deleted the path `rel` below the one it deleted,
// as its own index says; nullopt when its index holds no deletion of `rel`:
// it never saw that file, so its deletion of a directory cannot have meant
// it. An empty function: nothing is known of the peer's index (a peer of
// the base protocol), and times alone decide.
using PeerDeletedAt = std::function<std::optional<PeerDeletion>(std::string_view rel)>;

// The deletions in this node's copy of `peer`'s index of `folder`; an empty
// function when no copy is held.
PeerDeletedAt DeletionsKnownTo(state::DB& db, const core::PeerId& peer,
                               const core::FolderId& folder);

// Removes `full` (the path `rel` of `folder`) as a deletion made at
// `deleted_at` (Unix seconds). A file goes only when it has a live index
// row that still describes it and neither its modification time nor the
// row's version time is after `deleted_at`, nor, in that very second, is
// it another version than `deleted_hash` (when given). Below a directory the same holds
// for each file, and with `peer_deleted` a file below goes only when the
// peer deleted it too, no earlier than its version here (in the same second
// only the very version it deleted: a file beats a deletion of its own
// second); a directory goes
// once it is empty, unless it is an empty directory the index never knew
// (made after what the peer saw). Never
// follows symbolic links (a link is removed as itself). A path that is
// already gone is fine. Every entry kept is logged under `category`; every
// path removed is added to `removed` when given. Returns how many entries
// were kept.
core::Result<int64_t> RemoveDeletedPath(state::DB& db, const core::FolderId& folder,
                                        const std::filesystem::path& full, std::string_view rel,
                                        int64_t deleted_at, std::string_view category,
                                        std::vector<std::string>* removed = nullptr,
                                        const PeerDeletedAt& peer_deleted = {},
                                        std::string_view deleted_hash = {});

struct DeletionOutcome {
  int64_t kept = 0;   // entries left in place
  bool gone = false;  // nothing is left at the path
};

// A peer's deletion of `rel` (made at `deleted_at`, of the version
// `version_hash`) applied to disk and index alike: RemoveDeletedPath, then
// the index says what is on disk. With nothing left at the path, `rel` is a
// tombstone with the peer's time and hash, and so is every live row below
// it; otherwise only what was removed is tombstoned (at the peer's time) and
// what stayed keeps its row. REQUIRES: the caller holds the path's lock.
core::Result<DeletionOutcome> ApplyPeerDeletion(state::DB& db, const core::FolderId& folder,
                                                const std::filesystem::path& full,
                                                std::string_view rel, int64_t deleted_at,
                                                std::string_view version_hash,
                                                std::string_view category,
                                                const PeerDeletedAt& peer_deleted = {});

}  // namespace tracking
