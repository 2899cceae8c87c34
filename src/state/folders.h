// The folders this node syncs: the `folders` table. Every query of that
// table's own rows lives here.
//
// Thread safety: a Folders is a handle over a DB and may be used from any
// number of threads at once, as the DB may.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/state.h"

namespace state {

class Folders {
 public:
  // REQUIRES: `db` outlives the handle.
  explicit Folders(DB& db) : db_(&db) {}

  // Every folder (id, label, local path only: no shares, zero counts), in
  // the order the database returns them.
  core::Result<std::vector<core::Folder>> List();
  // The folder with this ID; empty when there is none.
  core::Result<std::optional<core::Folder>> Get(const core::FolderId& id);
  // Adds the folder, or points an existing one with this ID at the new
  // path (its label stays).
  core::Result<void> Put(const core::Folder& folder);

  // Every folder with its counts (live entries of its index and their
  // bytes) and the peers it is shared with.
  core::Result<std::vector<core::Folder>> ListWithStats();
  // Renames the folder; no folder with that ID is not an error.
  core::Result<void> SetLabel(const core::FolderId& id, std::string_view label);
  // Forgets the folder with its shares, links (as the local side) and index,
  // all or nothing. Nothing on disk is touched. Returns whether it existed.
  core::Result<bool> Forget(const core::FolderId& id);

 private:
  DB* db_;
};

}  // namespace state
