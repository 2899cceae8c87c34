/*
 * Keeps the node's record of paired devices, the folders shared or linked with them, and the
 * offers still waiting, by running SQL through `db_`. Reads collect rows in a callback; writes
 * that must agree across tables run in one Transaction, and their result flags are read only after
 * it succeeds. A row in `folder_shares` or in `folder_links` is enough to give a peer access, so
 * code that grants, revokes or lists access has to consider both. An offer waits in
 * `pending_shares` until LinkMutualShare or AcceptShare turns it into a link, or one of the drop
 * methods or Unpair removes it.
 */
#include "state/devices.h"

#include <map>

#include <algorithm>
#include <utility>

namespace state {
namespace {

// The one integer a COUNT(*) or EXISTS query answers.
core::Result<int64_t> Count(DB& db, std::string_view sql, std::vector<Value> params) {
  // COUNT(*) and EXISTS give exactly one row, so the callback overwrites this 0 once. An EXISTS
  // answer arrives as 0 or 1.
  int64_t n = 0;
  auto q = db.Query(sql, std::move(params), [&](const Row& r) -> core::Result<void> {
    n = r.Int(0);
    return {};
  });
  if (!q) return std::unexpected(std::move(q.error()));
  return n;
}

}  // namespace

// Three outcomes: an error when the query fails, an empty optional when the peer has no device
// row, and otherwise the stored key. `status` is not looked at, so a row that List skips for its
// NULL status is still found here.
core::Result<std::optional<std::string>> Devices::PublicKey(const core::PeerId& peer) {
  std::optional<std::string> key;
  auto q = db_->Query("SELECT public_key FROM devices WHERE peer_id = ?", {peer.str()},
                      [&](const Row& r) -> core::Result<void> {
                        key = r.Text(0);
                        return {};
                      });
  if (!q) return core::WrapFail(std::move(q.error()), "look up device");
  return key;
}

// The existence of the row is the whole test; `status` is not read. That fits Unpair, which
// deletes the row instead of marking it.
core::Result<bool> Devices::IsPaired(const core::PeerId& peer) {
  auto n = Count(*db_, "SELECT COUNT(*) FROM devices WHERE peer_id = ?", {peer.str()});
  if (!n) return core::WrapFail(std::move(n.error()), "look up device");
  return *n > 0;
}

// An empty optional means there is no such device, which differs from a device whose stored name
// is an empty string.
core::Result<std::optional<std::string>> Devices::Name(const core::PeerId& peer) {
  std::optional<std::string> name;
  auto q = db_->Query("SELECT name FROM devices WHERE peer_id = ?", {peer.str()},
                      [&](const Row& r) -> core::Result<void> {
                        name = r.Text(0);
                        return {};
                      });
  if (!q) return core::WrapFail(std::move(q.error()), "look up device name");
  return name;
}

// Pairing again updates the row in place: name, key and times are replaced, while the rowid stays,
// so the device keeps its position in List. `?4` is used twice, so four values fill the statement;
// with `paired_at` 1000, both `paired_at` and `last_seen_at` become 1000.
core::Result<void> Devices::Pair(const PairedDevice& device) {
  auto r = db_->Exec(
      "INSERT INTO devices (peer_id, name, public_key, paired_at, status, last_seen_at) "
      "VALUES (?1, ?2, ?3, ?4, 'paired', ?4) ON CONFLICT(peer_id) DO UPDATE SET "
      "name = excluded.name, public_key = excluded.public_key, status = 'paired', "
      "paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at",
      {device.peer_id.str(), device.name, device.public_key, device.paired_at});
  if (!r) return core::WrapFail(std::move(r.error()), "pair device");
  return {};
}

// Removes the device and both kinds of access row together, so a failure cannot leave a peer half
// unpaired. The result tells only whether a device row existed; the other deletes run even when it
// did not, which also clears links held by a peer that was never paired.
core::Result<bool> Devices::Unpair(const core::PeerId& peer, PendingOffers offers) {
  bool was_paired = false;
  auto r = db_->Transaction([&](Tx& tx) -> core::Result<void> {
    auto n = tx.Exec("DELETE FROM devices WHERE peer_id = ?", {peer.str()});
    if (!n) return std::unexpected(std::move(n.error()));
    was_paired = *n > 0;
    // Shares are deleted explicitly, so this does not depend on a foreign key cascade; a
    // connection goes on working with only a warning if `foreign_keys` could not be switched on.
    if (auto s = tx.Exec("DELETE FROM folder_shares WHERE peer_id = ?", {peer.str()}); !s) {
      return std::unexpected(std::move(s.error()));
    }
    // MayAccess accepts a link on its own, so a link left behind would keep the folder open to the
    // unpaired peer.
    if (auto l = tx.Exec("DELETE FROM folder_links WHERE peer_id = ?", {peer.str()}); !l) {
      return std::unexpected(std::move(l.error()));
    }
    // With any other value the peer's offers stay stored, and OpenPendingShares can still return
    // them after the unpairing.
    if (offers == PendingOffers::kForget) {
      if (auto p = tx.Exec("DELETE FROM pending_shares WHERE peer_id = ?", {peer.str()}); !p) {
        return std::unexpected(std::move(p.error()));
      }
    }
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "unpair device");
  return was_paired;
}

// Rows with a NULL status are left out, and NULL times are reported as 0. Ordering by rowid keeps
// the list stable when a device is paired again.
core::Result<std::vector<DeviceRecord>> Devices::List() {
  std::vector<DeviceRecord> out;
  auto q = db_->Query(
      "SELECT peer_id, name, public_key, COALESCE(paired_at, 0), status, "
      "COALESCE(last_seen_at, 0) FROM devices WHERE status IS NOT NULL ORDER BY rowid",
      {}, [&](const Row& r) -> core::Result<void> {
        // The record is filled by position, so the SELECT columns, these indexes and the field
        // order of DeviceRecord must change together.
        out.push_back({core::PeerId(r.Text(0)), r.Text(1), r.Text(2), r.Int(3), r.Text(4),
                       r.Int(5)});
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "list devices");
  return out;
}

// Keeps the first `shared_at` when the share already exists: calls with 100 and then 200 leave
// 100, where ShareAt would leave 200. The conflict clause covers only the (folder_id, peer_id)
// key; another failed constraint, such as a foreign key, still comes back as an error.
core::Result<void> Devices::Share(const core::FolderId& folder, const core::PeerId& peer,
                                  int64_t shared_at) {
  auto r = db_->Exec(
      "INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) VALUES (?, ?, "
      "'sync', ?) ON CONFLICT(folder_id, peer_id) DO NOTHING",
      {folder.str(), peer.str(), shared_at});
  if (!r) return core::WrapFail(std::move(r.error()), "share folder");
  return {};
}

// Translates a remote folder id into the local folder linked to it. The comparison in ORDER BY is
// 1 for the caller's own link and 0 for others, so the caller's link wins if there is one, and
// otherwise some other peer's link is used. A result therefore says nothing about the caller's
// access, which is MayAccess's question.
core::Result<std::optional<core::Folder>> Devices::LinkedFolder(std::string_view remote,
                                                                const core::PeerId& caller) {
  std::optional<core::Folder> out;
  auto q = db_->Query(
      "SELECT f.id, f.label, f.local_path FROM folder_links l JOIN folders f "
      "ON f.id = l.local_folder_id WHERE l.remote_folder_id = ? ORDER BY (l.peer_id = ?) DESC "
      "LIMIT 1",
      {remote, caller.str()}, [&](const Row& r) -> core::Result<void> {
        core::Folder f;
        f.id = core::FolderId(r.Text(0));
        f.label = r.Text(1);
        f.local_path = r.Text(2);
        out = std::move(f);
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "look up folder link");
  return out;
}

// Either a share or a link is enough. The numbered parameters let both subqueries use the same two
// values, and an unknown folder or peer simply gives false.
core::Result<bool> Devices::MayAccess(const core::FolderId& folder, const core::PeerId& peer) {
  auto n =
      Count(*db_,
            "SELECT EXISTS (SELECT 1 FROM folder_shares WHERE folder_id = ?1 AND peer_id = ?2) "
            "OR EXISTS (SELECT 1 FROM folder_links WHERE local_folder_id = ?1 AND "
            "peer_id = ?2)",
            {folder.str(), peer.str()});
  if (!n) return core::WrapFail(std::move(n.error()), "look up folder access");
  return *n != 0;
}

// Lists folders under the ids the peer knows: the local id for a share, the remote id for a link.
// Shares are added first and `add` skips an id already present, so a mutual share, which has both
// rows under one id, appears once with the local label.
core::Result<std::vector<SharedFolderSummary>> Devices::SharedWith(const core::PeerId& peer) {
  std::vector<SharedFolderSummary> out;
  auto add = [&](const Row& r) -> core::Result<void> {
    std::string id = r.Text(0);
    if (std::ranges::any_of(out, [&](const auto& s) { return s.id == id; })) return {};
    out.push_back({std::move(id), r.Text(1), r.Int(2), r.Int(3)});
    return {};
  };
  // Live entries only: a tombstone is no longer content the peer can fetch.
  auto shared = db_->Query(
      "SELECT f.id, f.label, "
      "(SELECT COUNT(*) FROM file_index i WHERE i.folder_id = f.id AND i.is_deleted = 0), "
      "(SELECT COALESCE(SUM(size), 0) FROM file_index i WHERE i.folder_id = f.id AND "
      "i.is_deleted = 0) "
      "FROM folders f JOIN folder_shares s ON f.id = s.folder_id WHERE s.peer_id = ?",
      {peer.str()}, add);
  if (!shared) return core::WrapFail(std::move(shared.error()), "list shared folders");
  // Counts come from the local folder but are reported under the remote id and label. If local "a"
  // is linked to remote "b", the entry is "b" with the live files of "a". SUM over no rows is
  // NULL, hence the COALESCE to 0.
  auto linked = db_->Query(
      "SELECT l.remote_folder_id, l.remote_folder_label, "
      "(SELECT COUNT(*) FROM file_index i WHERE i.folder_id = l.local_folder_id AND "
      "i.is_deleted = 0), "
      "(SELECT COALESCE(SUM(size), 0) FROM file_index i WHERE i.folder_id = l.local_folder_id "
      "AND i.is_deleted = 0) "
      "FROM folder_links l WHERE l.peer_id = ?",
      {peer.str()}, add);
  if (!linked) return core::WrapFail(std::move(linked.error()), "list linked folders");
  return out;
}

// Here duplicates are judged by local id and links go first, the reverse of SharedWith. If local
// "a" is linked to remote "b" and also shared, the entry keeps remote id "b"; running shares first
// would record "a" and lose the peer's own id.
core::Result<std::vector<PeerFolder>> Devices::FoldersWith(const core::PeerId& peer) {
  std::vector<PeerFolder> out;
  auto add = [&](const Row& r) -> core::Result<void> {
    PeerFolder f;
    f.local.id = core::FolderId(r.Text(0));
    f.local.label = r.Text(1);
    f.local.local_path = r.Text(2);
    f.remote_id = r.Text(3);
    if (std::ranges::any_of(out, [&](const auto& e) { return e.local.id == f.local.id; })) {
      return {};
    }
    out.push_back(std::move(f));
    return {};
  };
  auto linked = db_->Query(
      "SELECT f.id, f.label, f.local_path, l.remote_folder_id FROM folder_links l JOIN folders f "
      "ON f.id = l.local_folder_id WHERE l.peer_id = ?",
      {peer.str()}, add);
  if (!linked) return core::WrapFail(std::move(linked.error()), "list linked folders");
  // `f.id` is selected twice because a plain share uses the same id on both sides, so it also
  // fills `remote_id`.
  auto shared = db_->Query(
      "SELECT f.id, f.label, f.local_path, f.id FROM folder_shares s JOIN folders f ON f.id = "
      "s.folder_id WHERE s.peer_id = ?",
      {peer.str()}, add);
  if (!shared) return core::WrapFail(std::move(shared.error()), "list shared folders");
  return out;
}

// An empty optional means the folder does not exist; an existing folder without live files gives
// zeros. This rests on `is_deleted = 0` being in the join condition: in WHERE it would discard the
// row of an empty folder. Counting `i.folder_id` skips the NULLs of an unmatched join, and GROUP
// BY prevents a row for an unknown id.
core::Result<std::optional<SharedFolderSummary>> Devices::FolderSummary(
    const core::FolderId& folder) {
  std::optional<SharedFolderSummary> out;
  auto q = db_->Query(
      "SELECT f.id, f.label, COUNT(i.folder_id), COALESCE(SUM(i.size), 0) FROM folders f "
      "LEFT JOIN file_index i ON i.folder_id = f.id AND i.is_deleted = 0 WHERE f.id = ? "
      "GROUP BY f.id",
      {folder.str()}, [&](const Row& r) -> core::Result<void> {
        out = SharedFolderSummary{r.Text(0), r.Text(1), r.Int(2), r.Int(3)};
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "summarize folder");
  return out;
}

// Turns an offer into a link at once when this node has a folder with the same id and already
// shares it with that peer. Otherwise it returns false and writes nothing, leaving the caller to
// treat it as an ordinary offer.
core::Result<bool> Devices::LinkMutualShare(const PendingShare& offer) {
  bool linked = false;
  auto r = db_->Transaction([&](Tx& tx) -> core::Result<void> {
    int64_t mutual = 0;
    auto q = tx.Query(
        "SELECT EXISTS (SELECT 1 FROM folders WHERE id = ?1) AND EXISTS (SELECT 1 FROM "
        "folder_shares WHERE folder_id = ?1 AND peer_id = ?2)",
        {offer.remote_folder_id, offer.peer_id.str()}, [&](const Row& row) -> core::Result<void> {
          mutual = row.Int(0);
          return {};
        });
    if (!q) return std::unexpected(std::move(q.error()));
    // Not a failure: the transaction ends normally with `linked` still false.
    if (mutual == 0) return {};
    // `?1` fills both the local and the remote id, since a mutual share has one id on both sides.
    // An existing link is left as it was, names and creation time included.
    auto link = tx.Exec(
        "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
        "remote_folder_label, created_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT DO NOTHING",
        {offer.remote_folder_id, offer.peer_id.str(), offer.peer_name, offer.label,
         offer.discovered_at});
    if (!link) return std::unexpected(std::move(link.error()));
    auto drop = tx.Exec("DELETE FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?",
                        {offer.remote_folder_id, offer.peer_id.str()});
    if (!drop) return std::unexpected(std::move(drop.error()));
    // The check above found this share in the same transaction, so the conflict branch applies and
    // the effect is to move `shared_at` to the time of the offer.
    auto share = tx.Exec(
        "INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) VALUES (?, ?, "
        "'sync', ?) ON CONFLICT(folder_id, peer_id) DO UPDATE SET shared_at = excluded.shared_at",
        {offer.remote_folder_id, offer.peer_id.str(), offer.discovered_at});
    if (!share) return std::unexpected(std::move(share.error()));
    linked = true;
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "link mutual share");
  return linked;
}

// A repeated offer refreshes label, counts and `discovered_at` but keeps the stored `peer_name`.
// Moving `discovered_at` forward matters to DropStalePendingShares, which uses it to tell old
// offers from recently seen ones.
core::Result<void> Devices::RecordPendingShare(const PendingShare& offer) {
  auto r = db_->Exec(
      "INSERT INTO pending_shares (remote_folder_id, peer_id, peer_name, folder_label, "
      "file_count, total_size, discovered_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(remote_folder_id, peer_id) DO UPDATE SET folder_label = excluded.folder_label, "
      "file_count = excluded.file_count, total_size = excluded.total_size, "
      "discovered_at = excluded.discovered_at",
      {offer.remote_folder_id, offer.peer_id.str(), offer.peer_name, offer.label, offer.file_count,
       offer.total_size, offer.discovered_at});
  if (!r) return core::WrapFail(std::move(r.error()), "record pending share");
  return {};
}

// Deletes the peer's offers that are not in `still_offered`, whatever their age, and returns how
// many went. An empty list means nothing is offered any more, so all of that peer's offers are
// deleted.
core::Result<int64_t> Devices::DropPendingSharesExcept(
    const core::PeerId& peer, const std::vector<std::string>& still_offered) {
  std::string marks;
  std::vector<Value> params{peer.str()};
  for (const std::string& id : still_offered) {
    // Only placeholders go into the SQL text; the ids themselves are bound. Two ids give "?,?" and
    // three parameters, the peer being the first. SQLite limits the number of parameters, so an
    // extremely long list ends in an error.
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  auto n = marks.empty()
               ? db_->Exec("DELETE FROM pending_shares WHERE peer_id = ?", std::move(params))
               : db_->Exec("DELETE FROM pending_shares WHERE peer_id = ? AND remote_folder_id "
                           "NOT IN (" + marks + ")",
                           std::move(params));
  if (!n) return core::WrapFail(std::move(n.error()), "drop pending shares");
  return *n;
}

// Like DropPendingSharesExcept, but spares recent offers and returns the dropped ids. The bound is
// strict: with `seen_before` 500, an offer discovered at 499 may go and one at 500 stays, even if
// `still_offered` lacks it.
core::Result<std::vector<std::string>> Devices::DropStalePendingShares(
    const core::PeerId& peer, const std::vector<std::string>& still_offered,
    int64_t seen_before) {
  std::vector<std::string> dropped;
  auto r = db_->Transaction([&](Tx& tx) -> core::Result<void> {
    // Ids are gathered first and deleted after the query has finished, so rows are not removed
    // from the table while it is being read.
    std::vector<std::string> stale;
    auto q = tx.Query("SELECT remote_folder_id FROM pending_shares WHERE peer_id = ? AND "
                      "discovered_at < ?",
                      {peer.str(), seen_before}, [&](const Row& row) -> core::Result<void> {
                        std::string id = row.Text(0);
                        if (std::ranges::find(still_offered, id) == still_offered.end()) {
                          stale.push_back(std::move(id));
                        }
                        return {};
                      });
    if (!q) return std::unexpected(std::move(q.error()));
    for (auto& id : stale) {
      auto d = tx.Exec("DELETE FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?",
                       {id, peer.str()});
      if (!d) return std::unexpected(std::move(d.error()));
      dropped.push_back(std::move(id));
    }
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "drop stale pending shares");
  return dropped;
}

// Groups shares and links by peer id in memory, then attaches each group to its device row. A
// folder that is both shared and linked appears twice, once with its permission and once as
// "linked". Groups whose peer has no device row, such as links to unpaired peers, are not
// returned.
core::Result<std::vector<DeviceFolders>> Devices::DevicesWithFolders() {
  std::map<std::string, std::vector<DeviceFolder>> folders;
  auto shares = db_->Query(
      "SELECT s.peer_id, f.id, f.label, s.permission FROM folder_shares s JOIN folders f "
      "ON f.id = s.folder_id",
      {}, [&](const Row& r) -> core::Result<void> {
        folders[r.Text(0)].push_back({r.Text(1), r.Text(2), r.Text(3)});
        return {};
      });
  if (!shares) return core::WrapFail(std::move(shares.error()), "list shares");
  auto links = db_->Query("SELECT peer_id, remote_folder_id, remote_folder_label FROM folder_links",
                          {}, [&](const Row& r) -> core::Result<void> {
                            // Links carry the peer's id and label for the folder, while the shares
                            // above carry the local ones.
                            folders[r.Text(0)].push_back({r.Text(1), r.Text(2), "linked"});
                            return {};
                          });
  if (!links) return core::WrapFail(std::move(links.error()), "list links");
  std::vector<DeviceFolders> out;
  auto devices = db_->Query("SELECT peer_id, name FROM devices", {},
                            [&](const Row& r) -> core::Result<void> {
                              const std::string id = r.Text(0);
                              // Indexing the map creates an empty list for a device without
                              // folders, so such a device is still reported.
                              out.push_back({core::PeerId(id), r.Text(1), folders[id]});
                              return {};
                            });
  if (!devices) return core::WrapFail(std::move(devices.error()), "list devices");
  return out;
}

// Unlike Share, a repeated call moves `shared_at` to the new time; the stored permission is not
// changed.
core::Result<void> Devices::ShareAt(const core::FolderId& folder, const core::PeerId& peer,
                                    int64_t shared_at) {
  auto r = db_->Exec(
      "INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) VALUES (?, ?, "
      "'sync', ?) ON CONFLICT(folder_id, peer_id) DO UPDATE SET shared_at = excluded.shared_at",
      {folder.str(), peer.str(), shared_at});
  if (!r) return core::WrapFail(std::move(r.error()), "share folder");
  return {};
}

// Removes only the share row. If the peer also has a link to the folder, MayAccess still answers
// true afterwards. False means there was no share to remove.
core::Result<bool> Devices::Unshare(const core::FolderId& folder, const core::PeerId& peer) {
  auto n = db_->Exec("DELETE FROM folder_shares WHERE folder_id = ? AND peer_id = ?",
                     {folder.str(), peer.str()});
  if (!n) return core::WrapFail(std::move(n.error()), "unshare folder");
  return *n > 0;
}

// Reads the same two tables as MayAccess. UNION, unlike UNION ALL, drops duplicates, so a peer
// with both a share and a link is listed once.
core::Result<std::vector<core::PeerId>> Devices::FolderPeers(const core::FolderId& folder) {
  std::vector<core::PeerId> out;
  auto q = db_->Query(
      "SELECT peer_id FROM folder_shares WHERE folder_id = ?1 UNION "
      "SELECT peer_id FROM folder_links WHERE local_folder_id = ?1",
      {folder.str()}, [&](const Row& r) -> core::Result<void> {
        out.emplace_back(r.Text(0));
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "list folder peers");
  return out;
}

// NULL text becomes an empty string and a NULL time becomes 0; AcceptShare, for one, stores a NULL
// `peer_name` for a peer without a device row.
core::Result<std::vector<FolderLink>> Devices::Links() {
  std::vector<FolderLink> out;
  auto q = db_->Query(
      "SELECT local_folder_id, remote_folder_id, peer_id, COALESCE(peer_name, ''), "
      "COALESCE(remote_folder_label, ''), COALESCE(created_at, 0) FROM folder_links "
      "ORDER BY rowid",
      {}, [&](const Row& r) -> core::Result<void> {
        out.push_back({core::FolderId(r.Text(0)), r.Text(1), core::PeerId(r.Text(2)), r.Text(3),
                       r.Text(4), r.Int(5)});
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "list links");
  return out;
}

// Adds the link and removes the share in one transaction, so the peer does not lose access between
// the two. An existing link gets the new names but keeps its `created_at`. The result is true only
// if a share was actually replaced.
core::Result<bool> Devices::LinkInsteadOfShare(const FolderLink& link) {
  bool unshared = false;
  auto r = db_->Transaction([&](Tx& tx) -> core::Result<void> {
    auto add = tx.Exec(
        "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
        "remote_folder_label, created_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(local_folder_id, remote_folder_id, peer_id) DO UPDATE SET "
        "peer_name = excluded.peer_name, remote_folder_label = excluded.remote_folder_label",
        {link.local_id.str(), link.remote_id, link.peer_id.str(), link.peer_name,
         link.remote_label, link.created_at});
    if (!add) return core::WrapFail(std::move(add.error()), "add link");
    auto drop = tx.Exec("DELETE FROM folder_shares WHERE folder_id = ? AND peer_id = ?",
                        {link.local_id.str(), link.peer_id.str()});
    if (!drop) return core::WrapFail(std::move(drop.error()), "drop share");
    unshared = *drop > 0;
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "link folder");
  return unshared;
}

// Stores the folder, the share if possible, and the link, then clears the offer, all in one
// transaction. True means a share row was written; false means success with the link alone,
// because the peer has no device row.
std::expected<bool, AcceptError> Devices::AcceptShare(const AcceptedShare& a) {
  // Each step remembers itself before it runs, so a failure (also of BEGIN
  // or COMMIT, counted against the last step) names where the accept stopped.
  AcceptStep step = AcceptStep::kFolder;
  bool shared = false;
  const std::string id = a.folder.id.str();
  auto r = db_->Transaction([&](Tx& tx) -> core::Result<void> {
    // A folder that already exists keeps its label and only takes the new path.
    auto folder = tx.Exec(
        "INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE "
        "SET local_path = excluded.local_path",
        {id, a.folder.label, a.folder.local_path});
    if (!folder) return std::unexpected(std::move(folder.error()));

    step = AcceptStep::kShare;
    // Stays empty only when there is no device row, so a paired device with an empty name still
    // gets its share.
    std::optional<std::string> peer_name;
    auto q = tx.Query("SELECT name FROM devices WHERE peer_id = ?", {a.peer.str()},
                      [&](const Row& row) -> core::Result<void> {
                        peer_name = row.Text(0);
                        return {};
                      });
    if (!q) return std::unexpected(std::move(q.error()));
    // A share needs a paired device (foreign key); the link alone lets a
    // peer that is not paired yet in once it is.
    if (peer_name) {
      auto share = tx.Exec(
          "INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) VALUES (?, ?, "
          "'sync', ?) ON CONFLICT(folder_id, peer_id) DO UPDATE SET shared_at = "
          "excluded.shared_at",
          {id, a.peer.str(), a.now});
      if (!share) return std::unexpected(std::move(share.error()));
      shared = true;
    }

    step = AcceptStep::kLink;
    Value name = peer_name ? Value(*peer_name) : Value(nullptr);
    // Accepting again refreshes only `created_at`; the names stored with the first link stay. In
    // particular, a NULL name written before the peer was paired is not filled in here.
    auto link = tx.Exec(
        "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
        "remote_folder_label, created_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(local_folder_id, remote_folder_id, peer_id) DO UPDATE SET "
        "created_at = excluded.created_at",
        {id, a.peer.str(), std::move(name), a.folder.label, a.now});
    if (!link) return std::unexpected(std::move(link.error()));

    step = AcceptStep::kOffer;
    // The offer is found by `offered_id`, not by the local folder id used above. Finding no such
    // offer deletes nothing and does not fail the accept.
    auto offer = tx.Exec("DELETE FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?",
                         {a.offered_id, a.peer.str()});
    if (!offer) return std::unexpected(std::move(offer.error()));
    return {};
  });
  if (!r) return std::unexpected(AcceptError{step, core::Wrap(std::move(r.error()), "accept share")});
  return shared;
}

// Returns offers that still need an answer. One is hidden when its peer already has a link for it
// or when a local folder has the same id. The join to `folders` means a link whose local folder is
// gone hides nothing. Refreshing an offer keeps its rowid, so its place in the list does not move.
core::Result<std::vector<PendingShare>> Devices::OpenPendingShares() {
  std::vector<PendingShare> out;
  auto q = db_->Query(
      "SELECT p.remote_folder_id, p.peer_id, COALESCE(p.peer_name, ''), "
      "COALESCE(p.folder_label, ''), COALESCE(p.file_count, 0), COALESCE(p.total_size, 0), "
      "COALESCE(p.discovered_at, 0) FROM pending_shares p "
      "WHERE NOT EXISTS (SELECT 1 FROM folder_links l JOIN folders f ON f.id = "
      "l.local_folder_id WHERE l.remote_folder_id = p.remote_folder_id AND l.peer_id = "
      "p.peer_id) "
      "AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = p.remote_folder_id) "
      "ORDER BY p.rowid",
      {}, [&](const Row& r) -> core::Result<void> {
        out.push_back({r.Text(0), core::PeerId(r.Text(1)), r.Text(2), r.Text(3), r.Int(4),
                       r.Int(5), r.Int(6)});
        return {};
      });
  if (!q) return core::WrapFail(std::move(q.error()), "list pending shares");
  return out;
}

}  // namespace state
