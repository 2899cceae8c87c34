// The folder list the dashboard shows: each folder with the size of its live
// files and the peers its folder links point at.
//
// Thread safety: as DB (any thread).
#pragma once

#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/state.h"

namespace state {

// Every folder ordered by ID, once each, with file_count and total_size over
// its live (not deleted) index rows and shared_with holding the peer of every
// folder_links row whose local folder it is. One query.
core::Result<std::vector<core::Folder>> FoldersWithLinks(DB& db);

}  // namespace state
