/*
 * Stores one peer's index of one folder in SQLite and reads it back. The files are rows of
 * peer_index, while a single peer_progress row per peer and folder holds both positions and the
 * batch counter. Store compares the sent position with the held one, writes the rows under a new
 * batch number and moves the position, all in one transaction. A caller that remembers `received`
 * from Progress can later pass it to ReceivedSince to get what arrived after it. All,
 * ReceivedSince and Lookup decode rows through ReadPeerRow, so one corrupt row fails the whole
 * read.
 */
#include "state/peer_index.h"

#include <fmt/format.h>

#include <limits>

namespace state {
namespace {

// ReadPeerRow reads these columns by number, so their order here and the indexes there must change
// together.
constexpr const char* kColumns =
    "relative_path, modified_unix, modified_nanos, size, version_hash, is_deleted, is_directory, "
    "file_mode";

core::Result<core::FileMetadata> ReadPeerRow(const Row& row) {
  // Row::Int converts silently, so text in a number column would read as some integer instead of
  // an error. Columns 0 (path) and 4 (hash) are text and are not checked.
  for (int col = 1; col < 8; ++col) {
    if (col != 4 && row.Type(col) != ColumnType::kInteger) {
      return core::Fail(core::Errc::kCorrupt, "stored peer index: a column is not an integer");
    }
  }
  const int64_t mode = row.Int(7);
  const int64_t nanos = row.Int(2);
  // Checked before the narrowing casts below: a mode of 4294967296 would otherwise be cut to 0.
  // The largest nanosecond value accepted is 999,999,999.
  if (mode < 0 || mode > std::numeric_limits<uint32_t>::max() || nanos < 0 ||
      nanos >= 1'000'000'000) {
    return core::Fail(core::Errc::kCorrupt, "stored peer index: a value out of range");
  }
  core::FileMetadata m;
  m.relative_path = row.Text(0);
  m.modified = row.Int(1);
  m.modified_nanos = static_cast<int32_t>(nanos);
  m.size = row.Int(3);
  m.version_hash = row.Text(4);
  m.is_deleted = row.Int(5) != 0;
  m.is_directory = row.Int(6) != 0;
  m.file_mode = static_cast<uint32_t>(mode);
  return m;
}

// Reads through `tx` when given one, otherwise straight from `db`. For a peer and folder with no
// row yet the callback never runs and the defaults come back, with `received` at 0; that is not an
// error.
core::Result<PeerProgress> ReadProgress(Tx* tx, DB& db, const core::PeerId& peer,
                                        const core::FolderId& folder) {
  PeerProgress p;
  auto on_row = [&](const Row& row) -> core::Result<void> {
    p.held = {row.Text(0), row.Int(1)};
    p.acked = {row.Text(2), row.Int(3)};
    p.received = row.Int(4);
    p.replaced_at = row.Int(5);
    return {};
  };
  constexpr const char* kSql =
      "SELECT held_index_id, held_seq, acked_index_id, acked_seq, received, replaced_at "
      "FROM peer_progress WHERE peer_id = ? AND folder_id = ?";
  auto r = tx != nullptr ? tx->Query(kSql, {peer.str(), folder.str()}, on_row)
                         : db.Query(kSql, {peer.str(), folder.str()}, on_row);
  if (!r) return core::WrapFail(std::move(r.error()), "read peer progress");
  return p;
}

// Run before an UPDATE of peer_progress, which would otherwise match no row and lose the position
// without an error. An existing row is left as it is.
constexpr const char* kEnsureProgress =
    "INSERT OR IGNORE INTO peer_progress(peer_id, folder_id) VALUES (?, ?)";

}  // namespace

core::Result<PeerProgress> PeerIndex::Progress() const {
  return ReadProgress(nullptr, db_, peer_, folder_);
}

core::Result<Stored> PeerIndex::Store(const IndexPosition& sent, int64_t base,
                                      std::span<const core::FileMetadata> files,
                                      size_t max_entries) {
  Stored outcome = Stored::kApplied;
  bool too_large = false;
  auto r = db_.Transaction([&](Tx& tx) -> core::Result<void> {
    auto p = ReadProgress(&tx, db_, peer_, folder_);
    if (!p) return std::unexpected(std::move(p.error()));
    // An empty held id matches nothing, so a copy without a known position is never taken for the
    // sender's index.
    const bool same_index = !p->held.index_id.empty() && p->held.index_id == sent.index_id;
    // With 40 held, a send at 40 or 35 of the same index changes nothing, even when it is a whole
    // index. Sequences of different indexes are not compared.
    if (same_index && sent.sequence <= p->held.sequence) {
      outcome = Stored::kAlreadyHeld;
      return {};
    }
    // With 40 held, a delta from 30 to 50 applies and merely rewrites rows already present. With
    // 20 held it is refused, because the changes from 21 to 30 would be missing and nothing would
    // show it.
    if (base > 0 && (!same_index || p->held.sequence < base)) {
      outcome = Stored::kMissingBase;
      return {};
    }
    if (auto e = tx.Exec(kEnsureProgress, {peer_.str(), folder_.str()}); !e) {
      return std::unexpected(std::move(e.error()));
    }
    // `received` was read inside this transaction, so two stores cannot take the same batch
    // number.
    const int64_t batch = p->received + 1;
    // Paths absent from the new index must go too, and upserts alone would leave them. The
    // deletion leaves no trace for ReceivedSince; `replaced_at` is what tells a reader that paths
    // may have vanished.
    if (base == 0) {
      if (auto e = tx.Exec("DELETE FROM peer_index WHERE peer_id = ? AND folder_id = ?",
                           {peer_.str(), folder_.str()});
          !e) {
        return std::unexpected(std::move(e.error()));
      }
    }
    for (const core::FileMetadata& f : files) {
      // The upsert also renews `received`, so a row sent again moves to the newest batch even if
      // nothing else in it changed.
      auto e = tx.Exec(
          "INSERT INTO peer_index(peer_id, folder_id, relative_path, modified_unix, "
          "modified_nanos, size, version_hash, is_deleted, is_directory, file_mode, received) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(peer_id, folder_id, relative_path) DO UPDATE SET "
          "modified_unix = excluded.modified_unix, modified_nanos = excluded.modified_nanos, "
          "size = excluded.size, version_hash = excluded.version_hash, "
          "is_deleted = excluded.is_deleted, is_directory = excluded.is_directory, "
          "file_mode = excluded.file_mode, received = excluded.received",
          {peer_.str(), folder_.str(), f.relative_path, f.modified, f.modified_nanos, f.size,
           f.version_hash, f.is_deleted, f.is_directory, f.file_mode, batch});
      if (!e) return std::unexpected(std::move(e.error()));
    }
    if (base > 0 && !files.empty()) {
      // Only a delta can grow a copy past what one whole index may hold.
      int64_t rows = 0;
      // Counted after the upserts, since a delta may mostly touch known paths: 990 rows plus a
      // delta of 20 with 15 known paths gives 995, not 1010. Deleted entries count as well.
      auto counted = tx.Query("SELECT COUNT(*) FROM peer_index WHERE peer_id = ? AND folder_id = ?",
                              {peer_.str(), folder_.str()}, [&](const Row& row) -> core::Result<void> {
                                rows = row.Int(0);
                                return {};
                              });
      if (!counted) return std::unexpected(std::move(counted.error()));
      if (static_cast<uint64_t>(rows) > max_entries) {
        too_large = true;
        // Failing here rolls back the rows written above, which is what leaves the copy unchanged.
        return core::Fail(core::Errc::kInvalidArgument,
                          fmt::format("index too large: {} entries", rows));
      }
    }
    // The position commits together with the rows it describes, so a crash cannot leave one
    // without the other. The CASE takes `base == 0` as its condition, so a delta keeps the old
    // `replaced_at`.
    auto e = tx.Exec(
        "UPDATE peer_progress SET held_index_id = ?, held_seq = ?, received = ?, "
        "replaced_at = CASE WHEN ? THEN ? ELSE replaced_at END "
        "WHERE peer_id = ? AND folder_id = ?",
        {sent.index_id, sent.sequence, batch, base == 0, batch, peer_.str(), folder_.str()});
    if (!e) return std::unexpected(std::move(e.error()));
    return {};
  });
  if (!r) {
    // The size refusal goes out with its own message, without the prefix given to storage errors.
    if (too_large) return std::unexpected(std::move(r.error()));
    return core::WrapFail(std::move(r.error()), "store peer index");
  }
  return outcome;
}

// Overwrites whatever was recorded, including with a lower sequence. The last condition in the
// UPDATE skips the write when the position is unchanged.
core::Result<void> PeerIndex::SetAcked(const IndexPosition& peer_holds) {
  auto r = db_.Transaction([&](Tx& tx) -> core::Result<void> {
    if (auto e = tx.Exec(kEnsureProgress, {peer_.str(), folder_.str()}); !e) {
      return std::unexpected(std::move(e.error()));
    }
    auto e = tx.Exec(
        "UPDATE peer_progress SET acked_index_id = ?, acked_seq = ? WHERE peer_id = ? AND "
        "folder_id = ? AND (acked_index_id != ? OR acked_seq != ?)",
        {peer_holds.index_id, peer_holds.sequence, peer_.str(), folder_.str(), peer_holds.index_id,
         peer_holds.sequence});
    if (!e) return std::unexpected(std::move(e.error()));
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "record what the peer holds");
  return {};
}

// Rows and the batch counter stay, so reads still answer from the old copy. With the sequence at
// 0, a later delta with a positive base gets kMissingBase.
core::Result<void> PeerIndex::ForgetHeld() {
  auto r = db_.Exec(
      "UPDATE peer_progress SET held_index_id = '', held_seq = 0 WHERE peer_id = ? AND "
      "folder_id = ?",
      {peer_.str(), folder_.str()});
  if (!r) return core::WrapFail(std::move(r.error()), "forget the peer's index position");
  return {};
}

core::Result<std::map<std::string, core::FileMetadata>> PeerIndex::All() const {
  std::map<std::string, core::FileMetadata> out;
  auto r = db_.Query(fmt::format("SELECT {} FROM peer_index WHERE peer_id = ? AND folder_id = ?",
                                 kColumns),
                     {peer_.str(), folder_.str()}, [&](const Row& row) -> core::Result<void> {
                       auto m = ReadPeerRow(row);
                       if (!m) return std::unexpected(std::move(m.error()));
                       // The map key needs a string of its own, because the stored value keeps its
                       // relative_path.
                       std::string path = m->relative_path;
                       out.insert_or_assign(std::move(path), std::move(*m));
                       return {};
                     });
  if (!r) return core::WrapFail(std::move(r.error()), "read stored peer index");
  return out;
}

// `after` itself is excluded: 7 returns batches 8 and up, and 0 returns everything, as the first
// batch is 1. A path stored in several batches appears once, under its latest. Order within one
// batch is not fixed.
core::Result<std::vector<core::FileMetadata>> PeerIndex::ReceivedSince(int64_t after) const {
  std::vector<core::FileMetadata> out;
  auto r = db_.Query(
      fmt::format("SELECT {} FROM peer_index WHERE peer_id = ? AND folder_id = ? AND received > ? "
                  "ORDER BY received",
                  kColumns),
      {peer_.str(), folder_.str(), after}, [&](const Row& row) -> core::Result<void> {
        auto m = ReadPeerRow(row);
        if (!m) return std::unexpected(std::move(m.error()));
        out.push_back(std::move(*m));
        return {};
      });
  if (!r) return core::WrapFail(std::move(r.error()), "read changed peer rows");
  return out;
}

// An empty optional means the path has no row. A deleted entry is returned with is_deleted set, so
// callers must check it.
core::Result<std::optional<core::FileMetadata>> PeerIndex::Lookup(std::string_view rel) const {
  std::optional<core::FileMetadata> out;
  auto r = db_.Query(
      fmt::format("SELECT {} FROM peer_index WHERE peer_id = ? AND folder_id = ? AND "
                  "relative_path = ?",
                  kColumns),
      {peer_.str(), folder_.str(), rel}, [&](const Row& row) -> core::Result<void> {
        auto m = ReadPeerRow(row);
        if (!m) return std::unexpected(std::move(m.error()));
        out = std::move(*m);
        return {};
      });
  if (!r) return core::WrapFail(std::move(r.error()), "look up peer row");
  return out;
}

// Reads candidates in pages and calls `usable` between queries, not inside the row callback, so a
// slow check does not keep a pooled connection borrowed.
core::Result<std::optional<std::string>> PeerIndex::FirstLiveWithHash(
    std::string_view hash, const std::function<bool(std::string_view rel)>& usable) const {
  constexpr int kPage = 32;
  std::string after;
  for (;;) {
    std::vector<std::string> page;
    auto r = db_.Query(
        "SELECT relative_path FROM peer_index WHERE peer_id = ? AND folder_id = ? AND "
        "version_hash = ? AND is_deleted = 0 AND is_directory = 0 AND relative_path > ? "
        "ORDER BY relative_path LIMIT ?",
        {peer_.str(), folder_.str(), hash, after, kPage}, [&](const Row& row) -> core::Result<void> {
          page.push_back(row.Text(0));
          return {};
        });
    if (!r) return core::WrapFail(std::move(r.error()), "look up peer rows by content");
    for (std::string& path : page) {
      if (usable(path)) return std::optional<std::string>(std::move(path));
    }
    // A short page is the last one. With exactly 64 matches, all refused, a third query returns
    // nothing and ends the loop.
    if (page.size() < kPage) return std::optional<std::string>();
    // Continuing after the last path, rather than at an offset, skips and repeats nothing when
    // rows come or go between pages.
    after = std::move(page.back());
  }
}

}  // namespace state
