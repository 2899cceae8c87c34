// Applying a deletion that came from a peer to the disk without destroying
// what the peer never saw: only what the index knows, and only what is not
// newer than the deletion, goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/types.h"
#include "state/state.h"

namespace tracking {

// Removes `full` (the path `rel` of `folder`) as a deletion made at
// `deleted_at` (Unix seconds). A file goes only when it has an index row
// and its modification time is not after `deleted_at`. Below a directory the
// same holds for each file; a directory goes once it is empty, unless it is
// an empty directory the index never knew (made after what the peer saw).
// Never follows symbolic links (a link is removed as itself). A path that is
// already gone is fine. Every entry kept is logged under `category`.
// Returns how many entries were kept.
core::Result<int64_t> RemoveDeletedPath(state::DB& db, const core::FolderId& folder,
                                        const std::filesystem::path& full, std::string_view rel,
                                        int64_t deleted_at, std::string_view category);

}  // namespace tracking
