/*
 * Folds the rows of one joined query, sorted by folder, into a list of folders with live totals
 * and linked peers, looking only at the last folder pushed.
 */
#include "state/folder_overview.h"

#include <string>
#include <utility>

namespace state {

core::Result<std::vector<core::Folder>> FoldersWithLinks(DB& db) {
  // The counts are taken per folder before the join, so a folder with two
  // links does not count its files twice.
  static constexpr std::string_view kSql =
      "SELECT f.id, f.label, f.local_path, COALESCE(c.n, 0), COALESCE(c.bytes, 0), "
      "COALESCE(l.peer_id, '') FROM folders f "
      "LEFT JOIN (SELECT folder_id, COUNT(*) AS n, SUM(size) AS bytes FROM file_index "
      "WHERE is_deleted = 0 GROUP BY folder_id) c ON c.folder_id = f.id "
      "LEFT JOIN folder_links l ON l.local_folder_id = f.id "
      "ORDER BY f.id, l.peer_id";
  std::vector<core::Folder> out;
  auto q = db.Query(kSql, {}, [&](const Row& r) -> core::Result<void> {
    std::string id = r.Text(0);
    // ORDER BY keeps a folder's rows adjacent, so comparing with the last element is enough. Rows
    // (a, p1), (a, p2), (b, '') give a with two peers and b with none; unsorted rows could list a
    // folder twice.
    if (out.empty() || out.back().id.str() != id) {
      core::Folder f;
      f.id = core::FolderId(std::move(id));
      f.label = r.Text(1);
      f.local_path = r.Text(2);
      f.file_count = r.Int(3);
      f.total_size = r.Int(4);
      out.push_back(std::move(f));
    }
    // A folder without links still yields one row, its NULL peer turned into empty text, which
    // must not be inserted as a peer.
    if (std::string peer = r.Text(5); !peer.empty()) {
      out.back().shared_with.insert(core::PeerId(std::move(peer)));
    }
    return {};
  });
  if (!q) return core::WrapFail(std::move(q.error()), "list folders with links");
  return out;
}

}  // namespace state
