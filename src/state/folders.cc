#include "state/folders.h"

#include <utility>

namespace state {
namespace {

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

core::Result<void> Folders::Put(const core::Folder& folder) {
  auto r = db_->Exec(
      "INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE "
      "SET local_path = excluded.local_path",
      {folder.id.str(), folder.label, folder.local_path});
  if (!r) return core::WrapFail(std::move(r.error()), "add folder");
  return {};
}

}  // namespace state
