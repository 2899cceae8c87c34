/*
 * Reads and writes the rows of the folders table through a borrowed DB. Most methods run a single
 * statement and wrap its error with what was being attempted. The list with statistics runs two
 * queries and merges them in memory by folder ID, while forgetting a folder deletes from four
 * tables in one transaction. Reads collect rows in a callback and hand over the result only once
 * the query has succeeded.
 */
#include "state/folders.h"

#include <map>
#include <set>
#include <string>
#include <utility>

namespace state {
namespace {

// Reads columns by position, so a SELECT used with it must start with id, label, local_path.
// ListWithStats adds its counts after these, at 3 and 4.
core::Folder FolderFromRow(const Row& r) {
  core::Folder f;
  f.id = core::FolderId(r.Text(0));
  f.label = r.Text(1);
  f.local_path = r.Text(2);
  return f;
}

}  // namespace

core::Result<std::vector<core::Folder>> Folders::List() {
  std::vector<core::Folder> out;
  auto q = db_->Query("SELECT id, label, local_path FROM folders", {},
                      [&](const Row& r) -> core::Result<void> {
                        out.push_back(FolderFromRow(r));
                        return {};
                      });
  if (!q) return core::WrapFail(std::move(q.error()), "list folders");
  return out;
}

// With no matching row the callback never runs and the result stays empty; a failed query is an
// error instead, so a caller can tell the two apart.
core::Result<std::optional<core::Folder>> Folders::Get(const core::FolderId& id) {
  std::optional<core::Folder> out;
  auto q = db_->Query("SELECT id, label, local_path FROM folders WHERE id = ?", {id.str()},
                      [&](const Row& r) -> core::Result<void> {
                        out = FolderFromRow(r);
                        return {};
                      });
  if (!q) return core::WrapFail(std::move(q.error()), "look up folder");
  return out;
}

// The conflict branch updates the row in place. INSERT OR REPLACE would delete the old row first,
// and with foreign keys enforced that would cascade to its shares, links and index.
core::Result<void> Folders::Put(const core::Folder& folder) {
  auto r = db_->Exec(
      "INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE "
      "SET local_path = excluded.local_path",
      {folder.id.str(), folder.label, folder.local_path});
  if (!r) return core::WrapFail(std::move(r.error()), "add folder");
  return {};
}

core::Result<std::vector<core::Folder>> Folders::ListWithStats() {
  std::vector<core::Folder> out;
  // Tombstones are no content: they count neither as files nor as bytes.
  auto q = db_->Query(
      "SELECT f.id, f.label, f.local_path, "
      "(SELECT COUNT(*) FROM file_index i WHERE i.folder_id = f.id AND i.is_deleted = 0), "
      "(SELECT COALESCE(SUM(i.size), 0) FROM file_index i WHERE i.folder_id = f.id AND "
      "i.is_deleted = 0) FROM folders f",
      {}, [&](const Row& r) -> core::Result<void> {
        core::Folder f = FolderFromRow(r);
        f.file_count = r.Int(3);
        f.total_size = r.Int(4);
        out.push_back(std::move(f));
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "list folders");
  // Shares are read apart from the counts and grouped by folder ID. The first query decides which
  // folders are returned: a share whose folder is not in that list is ignored, and a folder
  // without shares keeps an empty set.
  std::map<std::string, std::set<core::PeerId>> shares;
  auto s = db_->Query("SELECT folder_id, peer_id FROM folder_shares", {},
                      [&](const Row& r) -> core::Result<void> {
                        shares[r.Text(0)].insert(core::PeerId(r.Text(1)));
                        return {};
                      });
  if (!s) return core::WrapFail(std::move(s.error()), "list folder shares");
  for (core::Folder& f : out) {
    if (auto it = shares.find(f.id.str()); it != shares.end()) f.shared_with = it->second;
  }
  return out;
}

// Of the methods here, only this one changes the label of an existing row, since Put leaves it
// alone.
core::Result<void> Folders::SetLabel(const core::FolderId& id, std::string_view label) {
  auto r = db_->Exec("UPDATE folders SET label = ? WHERE id = ?", {label, id.str()});
  if (!r) return core::WrapFail(std::move(r.error()), "rename folder");
  return {};
}

core::Result<bool> Folders::Forget(const core::FolderId& id) {
  bool existed = false;
  auto r = db_->Transaction([&](Tx& tx) -> core::Result<void> {
    // Children first: the same rows the foreign keys would cascade to, but
    // also on a database opened without foreign key enforcement.
    for (const char* sql : {"DELETE FROM folder_shares WHERE folder_id = ?",
                            "DELETE FROM folder_links WHERE local_folder_id = ?",
                            "DELETE FROM file_index WHERE folder_id = ?"}) {
      if (auto d = tx.Exec(sql, {id.str()}); !d) return std::unexpected(std::move(d.error()));
    }
    auto n = tx.Exec("DELETE FROM folders WHERE id = ?", {id.str()});
    if (!n) return std::unexpected(std::move(n.error()));
    // Taken from the delete on folders alone: child rows left behind under an ID that has no
    // folder row are still removed, yet the result is false.
    existed = *n > 0;
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "forget folder");
  return existed;
}

}  // namespace state
