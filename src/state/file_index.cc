#include "state/file_index.h"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace state {
namespace {

// Temporary files being written by a transfer live beside their target under
// a ".tmp-tessary" name; they must never be offered to peers. LIKE ignores
// ASCII case, so a name whose case was changed on the way is left out too.
constexpr const char* kSelectIndex =
    "SELECT relative_path, modified_unix, size, version_hash, is_deleted, is_directory, "
    "COALESCE(file_mode, 0), COALESCE(mtime_ns, 0), COALESCE(ctime_ns, 0), COALESCE(inode, 0) "
    "FROM file_index WHERE folder_id = ? AND relative_path NOT LIKE '%.tmp-tessary%'";

// Every row of a folder, temporary files included; callers narrow it.
constexpr const char* kSelectRows =
    "SELECT relative_path, modified_unix, size, version_hash, is_deleted, is_directory, "
    "COALESCE(file_mode, 0), COALESCE(mtime_ns, 0), COALESCE(ctime_ns, 0), COALESCE(inode, 0) "
    "FROM file_index WHERE folder_id = ?";

constexpr const char* kSelectOne =
    "SELECT relative_path, modified_unix, size, version_hash, is_deleted, is_directory, "
    "COALESCE(file_mode, 0), COALESCE(mtime_ns, 0), COALESCE(ctime_ns, 0), COALESCE(inode, 0) "
    "FROM file_index WHERE folder_id = ? AND relative_path = ?";

constexpr const char* kUpsertFile =
    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
    "is_deleted, is_directory, file_mode, deleted_at, mtime_ns, ctime_ns, inode) "
    "VALUES (?, ?, ?, ?, ?, 0, ?, ?, 0, ?, ?, ?) "
    "ON CONFLICT(folder_id, relative_path) DO UPDATE SET "
    "modified_unix = excluded.modified_unix, size = excluded.size, "
    "version_hash = excluded.version_hash, is_directory = excluded.is_directory, "
    "file_mode = excluded.file_mode, is_deleted = 0, deleted_at = 0, "
    "mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns, inode = excluded.inode";

// A scan does not know the mode a peer gave the file; it keeps the row's.
//
// The row's time is the version's, and versions compare by it. Content that
// replaces what the row held (a rename or copy that kept an older time, an
// edit within the second of the version before, a file back after its
// deletion) is a newer version however old its disk time: it is dated no
// earlier than its ctime (when it came) and at least one second past the
// version it replaces; past a deletion it need only reach the deletion's
// second, where a file always beats a deletion. Content new to a path that was seen to arrive is
// dated by its ctime too, so a file moved in beats what a peer wrote there before the move; a
// folder's first scan dates what it finds by the files' own times, which alone tell how old each
// device's copy is. The same content keeps the later of the two times: neither a touch back in time
// nor a chmod makes a different version of it. Directories are versions of nothing and keep their
// own time.
//
// Parameters: ?1 folder, ?2 path, ?3 disk time (seconds), ?4 size, ?5 hash,
// ?6 directory, ?7 mtime_ns, ?8 ctime_ns, ?9 inode, ?10 seen to arrive.
constexpr const char* kUpsertScanned =
    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
    "is_deleted, is_directory, deleted_at, mtime_ns, ctime_ns, inode) "
    "VALUES (?1, ?2, CASE WHEN ?10 AND ?6 = 0 THEN max(?3, ?8 / 1000000000) ELSE ?3 END, "
    "?4, ?5, 0, ?6, 0, ?7, ?8, ?9) "
    "ON CONFLICT(folder_id, relative_path) DO UPDATE SET modified_unix = CASE "
    "WHEN ?6 = 1 THEN ?3 "
    "WHEN file_index.is_deleted = 0 AND file_index.version_hash IS ?5 "
    "THEN max(file_index.modified_unix, ?3) "
    "WHEN file_index.is_deleted = 1 THEN max(?3, ?8 / 1000000000, file_index.modified_unix) "
    "ELSE max(?3, ?8 / 1000000000, CASE WHEN ?3 <= file_index.modified_unix "
    "THEN file_index.modified_unix + 1 ELSE 0 END) END, "
    "size = ?4, version_hash = ?5, is_deleted = 0, is_directory = ?6, deleted_at = 0, "
    "mtime_ns = ?7, ctime_ns = ?8, inode = ?9";

// A tombstone keeps the last known size, kind and mode of what was deleted.
constexpr const char* kUpsertTombstone =
    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
    "is_deleted, is_directory, deleted_at) VALUES (?, ?, ?, 0, ?, 1, 0, ?) "
    "ON CONFLICT(folder_id, relative_path) DO UPDATE SET "
    "is_deleted = 1, modified_unix = excluded.modified_unix, "
    "deleted_at = excluded.deleted_at, version_hash = excluded.version_hash, "
    "mtime_ns = 0, ctime_ns = 0, inode = 0";

enum Col {
  kPath,
  kModified,
  kSize,
  kHash,
  kDeleted,
  kDirectory,
  kMode,
  kMtimeNs,
  kCtimeNs,
  kInode
};
constexpr const char* kColNames[] = {"relative_path", "modified_unix", "size",      "version_hash",
                                     "is_deleted",    "is_directory",  "file_mode", "mtime_ns",
                                     "ctime_ns",      "inode"};

// Everything below rel sorts between "rel/" and "rel0" ('0' follows '/'),
// which compares bytes exactly and lets the primary key serve the range.
std::pair<std::string, std::string> Below(std::string_view rel) {
  return {std::string(rel) + "/", std::string(rel) + "0"};
}

// SQLite integers are signed; an inode keeps its bits.
int64_t InodeColumn(uint64_t inode) { return static_cast<int64_t>(inode); }

core::DiskStamp ReadStamp(const Row& row, int first) {
  return core::DiskStamp{row.Int(first), row.Int(first + 1),
                         static_cast<uint64_t>(row.Int(first + 2))};
}

// Reads one index row, refusing values a writer of this table never stores
// (NULL flags, text in number columns) rather than guessing what they meant.
core::Result<core::FileMetadata> ReadFileRow(const Row& row) {
  for (int col : {kModified, kSize, kDeleted, kDirectory, kMode, kMtimeNs, kCtimeNs, kInode}) {
    if (row.Type(col) != ColumnType::kInteger) {
      return core::Fail(core::Errc::kCorrupt, fmt::format("{}: not an integer", kColNames[col]));
    }
  }
  for (int col : {kPath, kHash}) {
    if (row.Type(col) != ColumnType::kText) {
      return core::Fail(core::Errc::kCorrupt, fmt::format("{}: not text", kColNames[col]));
    }
  }
  const int64_t mode = row.Int(kMode);
  if (mode < 0 || mode > std::numeric_limits<uint32_t>::max()) {
    return core::Fail(core::Errc::kCorrupt, fmt::format("file_mode {} out of range", mode));
  }
  core::FileMetadata m;
  m.relative_path = row.Text(kPath);
  m.modified = row.Int(kModified);
  m.size = row.Int(kSize);
  m.version_hash = row.Text(kHash);
  m.is_deleted = row.Int(kDeleted) != 0;
  m.is_directory = row.Int(kDirectory) != 0;
  m.file_mode = static_cast<uint32_t>(mode);
  m.stamp = ReadStamp(row, kMtimeNs);
  return m;
}

core::Result<void> Wrapped(core::Result<int64_t> r, std::string_view context) {
  if (!r) return core::WrapFail(std::move(r.error()), context);
  return {};
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

core::Result<std::map<std::string, core::FileMetadata>> FileIndex::GetIndex(
    const core::FolderId& folder) const {
  std::map<std::string, core::FileMetadata> index;
  bool bad_row = false;
  auto r = db_.Query(kSelectIndex, {folder.str()}, [&](const Row& row) -> core::Result<void> {
    auto m = ReadFileRow(row);
    if (!m) {
      bad_row = true;
      return std::unexpected(std::move(m.error()));
    }
    // A name no peer could parse; the scanner no longer records such names,
    // but an index written by an older node may still hold one.
    if (!IsValidUtf8(m->relative_path)) return {};
    std::string path = m->relative_path;
    index.insert_or_assign(std::move(path), std::move(*m));
    return {};
  });
  if (!r)
    return core::WrapFail(std::move(r.error()),
                          bad_row ? "scan index failed" : "query index failed");
  return index;
}

core::Result<IndexPosition> FileIndex::Position(const core::FolderId& folder) const {
  auto read = [&]() -> core::Result<IndexPosition> {
    IndexPosition pos;
    auto r = db_.Query("SELECT index_id, seq FROM index_sequence WHERE folder_id = ?",
                       {folder.str()}, [&](const Row& row) -> core::Result<void> {
                         pos.index_id = row.Text(0);
                         pos.sequence = row.Int(1);
                         return {};
                       });
    if (!r) return core::WrapFail(std::move(r.error()), "read index position");
    return pos;
  };
  auto pos = read();
  if (!pos || !pos->index_id.empty()) return pos;
  // The triggers give a folder its id at its first row; one without rows
  // gets it here.
  if (auto made = db_.Exec("INSERT OR IGNORE INTO index_sequence(folder_id, index_id, seq) "
                           "VALUES (?, lower(hex(randomblob(16))), 0)",
                           {folder.str()});
      !made) {
    return core::WrapFail(std::move(made.error()), "make index id");
  }
  return read();
}

core::Result<std::vector<core::FileMetadata>> FileIndex::ChangedSince(const core::FolderId& folder,
                                                                      int64_t after) const {
  std::vector<core::FileMetadata> out;
  auto r = db_.Query(std::string(kSelectIndex) + " AND seq > ? ORDER BY seq",
                     {folder.str(), after}, [&](const Row& row) -> core::Result<void> {
                       auto m = ReadFileRow(row);
                       if (!m) return std::unexpected(std::move(m.error()));
                       if (IsValidUtf8(m->relative_path)) out.push_back(std::move(*m));
                       return {};
                     });
  if (!r) return core::WrapFail(std::move(r.error()), "read changed index rows");
  return out;
}

core::Result<std::optional<std::string>> FileIndex::FirstLiveWithHash(
    const core::FolderId& folder, std::string_view hash,
    const std::function<bool(std::string_view rel)>& usable) const {
  // In pages, so that many files of one content (empty files) cost only as
  // many rows as it takes to find a usable one.
  constexpr int kPage = 32;
  std::string after;
  for (;;) {
    std::vector<std::string> page;
    auto r = db_.Query(
        "SELECT relative_path FROM file_index WHERE folder_id = ? AND version_hash = ? AND "
        "is_deleted = 0 AND is_directory = 0 AND relative_path > ? AND "
        "relative_path NOT LIKE '%.tmp-tessary%' ORDER BY relative_path LIMIT ?",
        {folder.str(), hash, after, kPage}, [&](const Row& row) -> core::Result<void> {
          page.push_back(row.Text(0));
          return {};
        });
    if (!r) return core::WrapFail(std::move(r.error()), "look up index by content");
    for (std::string& path : page) {
      if (IsValidUtf8(path) && usable(path)) return std::optional<std::string>(std::move(path));
    }
    if (page.size() < kPage) return std::optional<std::string>();
    after = std::move(page.back());
  }
}

core::Result<std::optional<core::FileMetadata>> FileIndex::Lookup(const core::FolderId& folder,
                                                                  std::string_view rel) const {
  std::optional<core::FileMetadata> out;
  auto r = db_.Query(kSelectOne, {folder.str(), rel}, [&](const Row& row) -> core::Result<void> {
    auto m = ReadFileRow(row);
    if (!m) return std::unexpected(std::move(m.error()));
    out = std::move(*m);
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "look up index row");
  return out;
}

core::Result<std::unordered_map<std::string, LiveStamp>> FileIndex::LiveStamps(
    const core::FolderId& folder) const {
  std::unordered_map<std::string, LiveStamp> out;
  auto r = db_.Query(
      "SELECT relative_path, modified_unix, size, COALESCE(mtime_ns, 0), COALESCE(ctime_ns, 0), "
      "COALESCE(inode, 0) FROM file_index WHERE folder_id = ? AND is_deleted = 0",
      {folder.str()}, [&](const Row& row) -> core::Result<void> {
        out.emplace(row.Text(0), LiveStamp{row.Int(1), row.Int(2), ReadStamp(row, 3)});
        return {};
      });
  if (!r) return core::WrapFail(std::move(r.error()), "read live index rows");
  return out;
}

core::Result<std::vector<std::string>> FileIndex::LivePaths(const core::FolderId& folder) const {
  std::vector<std::string> out;
  auto r = db_.Query("SELECT relative_path FROM file_index WHERE folder_id = ? AND is_deleted = 0",
                     {folder.str()}, [&](const Row& row) -> core::Result<void> {
                       out.push_back(row.Text(0));
                       return {};
                     });
  if (!r) return core::WrapFail(std::move(r.error()), "read live index paths");
  return out;
}

core::Result<std::map<std::string, core::FileMetadata>> FileIndex::RowsAtOrUnder(
    const core::FolderId& folder, std::string_view rel) const {
  std::map<std::string, core::FileMetadata> out;
  const auto [lo, hi] = Below(rel);
  auto r = db_.Query(
      std::string(kSelectRows) +
          " AND (relative_path = ? OR (relative_path >= ? AND relative_path < ?))",
      {folder.str(), rel, lo, hi}, [&](const Row& row) -> core::Result<void> {
        auto m = ReadFileRow(row);
        if (!m) return std::unexpected(std::move(m.error()));
        std::string path = m->relative_path;
        out.emplace(std::move(path), std::move(*m));
        return {};
      });
  if (!r) return core::WrapFail(std::move(r.error()), "read index rows");
  return out;
}

core::Result<void> FileIndex::Upsert(const core::FolderId& folder, const core::FileMetadata& m) {
  return Wrapped(
      db_.Exec(kUpsertFile,
               {folder.str(), m.relative_path, m.modified, m.size, m.version_hash, m.is_directory,
                m.file_mode, m.stamp.mtime_ns, m.stamp.ctime_ns, InodeColumn(m.stamp.inode)}),
      "update file failed");
}

core::Result<void> FileIndex::UpdateFiles(const core::FolderId& folder,
                                          std::span<const core::FileMetadata> rows) {
  if (rows.empty()) return {};
  auto r = db_.Transaction([&](Tx& tx) -> core::Result<void> {
    for (const core::FileMetadata& m : rows) {
      auto e = tx.Exec(kUpsertFile, {folder.str(), m.relative_path, m.modified, m.size,
                                     m.version_hash, m.is_directory, m.file_mode, m.stamp.mtime_ns,
                                     m.stamp.ctime_ns, InodeColumn(m.stamp.inode)});
      if (!e) return std::unexpected(std::move(e.error()));
    }
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "update files failed");
  return {};
}

core::Result<void> FileIndex::UpsertScanned(const core::FolderId& folder,
                                            std::span<const ScannedItem> items) {
  if (items.empty()) return {};
  auto r = db_.Transaction([&](Tx& tx) -> core::Result<void> {
    for (const ScannedItem& it : items) {
      auto e = tx.Exec(kUpsertScanned, {folder.str(), it.relative_path, it.modified, it.size,
                                        it.version_hash, it.is_directory, it.stamp.mtime_ns,
                                        it.stamp.ctime_ns, InodeColumn(it.stamp.inode),
                                        it.arrived});
      if (!e) return std::unexpected(std::move(e.error()));
    }
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "record scanned items");
  return {};
}

core::Result<int64_t> FileIndex::AdoptStamps(const core::FolderId& folder,
                                             std::span<const ScannedItem> items) {
  if (items.empty()) return int64_t{0};
  int64_t stored = 0;
  auto r = db_.Transaction([&](Tx& tx) -> core::Result<void> {
    for (const ScannedItem& it : items) {
      auto e = tx.Exec(
          "UPDATE file_index SET mtime_ns = ?, ctime_ns = ?, inode = ? WHERE folder_id = ? AND "
          "relative_path = ? AND is_deleted = 0 AND modified_unix = ? AND size = ?",
          {it.stamp.mtime_ns, it.stamp.ctime_ns, InodeColumn(it.stamp.inode), folder.str(),
           it.relative_path, it.modified, it.size});
      if (!e) return std::unexpected(std::move(e.error()));
      stored += *e;
    }
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "store disk stamps");
  return stored;
}

core::Result<void> FileIndex::MarkDeleted(const core::FolderId& folder, std::string_view rel,
                                          int64_t deleted_at, std::string_view version_hash) {
  if (version_hash.empty()) version_hash = core::kDeletedHash;
  return Wrapped(
      db_.Exec(kUpsertTombstone, {folder.str(), rel, deleted_at, version_hash, deleted_at}),
      "mark deleted failed");
}

// A tombstone already there keeps its date: the deletion happened then
// (often on a peer, its removal here seen again by the watcher), and a later
// date would beat versions made after the deletion but before that date.
core::Result<int64_t> FileIndex::MarkTreeDeleted(const core::FolderId& folder, std::string_view rel,
                                                 int64_t deleted_at) {
  return TombstoneTree(
      folder, rel, deleted_at,
      "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
      "is_deleted, is_directory, deleted_at) VALUES (?, ?, ?, 0, 'deleted', 1, 0, ?) "
      "ON CONFLICT(folder_id, relative_path) DO UPDATE SET is_deleted = 1, "
      "modified_unix = excluded.modified_unix, deleted_at = excluded.deleted_at, "
      "mtime_ns = 0, ctime_ns = 0, inode = 0 WHERE file_index.is_deleted = 0",
      {folder.str(), rel, deleted_at, deleted_at});
}

core::Result<int64_t> FileIndex::TombstoneLive(const core::FolderId& folder,
                                               std::span<const std::string> paths,
                                               int64_t deleted_at) {
  int64_t changed = 0;
  auto r = db_.Transaction([&](Tx& tx) -> core::Result<void> {
    for (const std::string& p : paths) {
      auto e = tx.Exec(
          "UPDATE file_index SET is_deleted = 1, modified_unix = ?, deleted_at = ?, "
          "mtime_ns = 0, ctime_ns = 0, inode = 0 WHERE folder_id = ? AND relative_path = ? AND "
          "is_deleted = 0",
          {deleted_at, deleted_at, folder.str(), p});
      if (!e) return std::unexpected(std::move(e.error()));
      changed += *e;
    }
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "mark deleted failed");
  return changed;
}

core::Result<int64_t> FileIndex::MarkDeletedWithLiveBelow(const core::FolderId& folder,
                                                          std::string_view rel, int64_t deleted_at,
                                                          std::string_view version_hash) {
  if (version_hash.empty()) version_hash = core::kDeletedHash;
  return TombstoneTree(folder, rel, deleted_at, kUpsertTombstone,
                       {folder.str(), rel, deleted_at, version_hash, deleted_at});
}

core::Result<int64_t> FileIndex::TombstoneTree(const core::FolderId& folder, std::string_view rel,
                                               int64_t deleted_at, std::string_view self_sql,
                                               std::vector<Value> self_params) {
  int64_t children = 0;
  auto r = db_.Transaction([&](Tx& tx) -> core::Result<void> {
    auto self = tx.Exec(self_sql, std::move(self_params));
    if (!self) return std::unexpected(std::move(self.error()));
    const auto [lo, hi] = Below(rel);
    // Rows deleted already keep their own date.
    auto below = tx.Exec(
        "UPDATE file_index SET is_deleted = 1, modified_unix = ?, deleted_at = ?, "
        "mtime_ns = 0, ctime_ns = 0, inode = 0 WHERE folder_id = ? AND relative_path >= ? AND "
        "relative_path < ? AND is_deleted = 0",
        {deleted_at, deleted_at, folder.str(), lo, hi});
    if (!below) return std::unexpected(std::move(below.error()));
    children = *below;
    return {};
  });
  if (!r) return core::WrapFail(std::move(r.error()), "mark deleted failed");
  return children;
}

core::Result<int64_t> FileIndex::Forget(const core::FolderId& folder, std::string_view rel) {
  auto r = db_.Exec("DELETE FROM file_index WHERE folder_id = ? AND relative_path = ?",
                    {folder.str(), rel});
  if (!r) return core::WrapFail(std::move(r.error()), "forget index row");
  return *r;
}

core::Result<int64_t> FileIndex::DeleteExpiredTombstones(int64_t cutoff) {
  auto r =
      db_.Exec("DELETE FROM file_index WHERE is_deleted = 1 AND deleted_at > 0 AND deleted_at < ?",
               {cutoff});
  if (!r) return core::WrapFail(std::move(r.error()), "delete expired tombstones");
  return *r;
}

core::Result<int64_t> FileIndex::DeleteTempRows() {
  auto r = db_.Exec("DELETE FROM file_index WHERE relative_path LIKE '%.tmp-tessary%'");
  if (!r) return core::WrapFail(std::move(r.error()), "delete temporary-file rows");
  return *r;
}

// The DB's own index calls predate FileIndex; many callers use them.

core::Result<std::map<std::string, core::FileMetadata>> DB::GetIndex(const core::FolderId& folder) {
  return FileIndex(*this).GetIndex(folder);
}

core::Result<void> DB::UpdateFile(const core::FolderId& folder, std::string_view relative_path,
                                  int64_t size, int64_t modified_unix,
                                  std::string_view version_hash, bool is_directory,
                                  uint32_t file_mode, const core::DiskStamp& stamp) {
  core::FileMetadata m;
  m.relative_path = relative_path;
  m.size = size;
  m.modified = modified_unix;
  m.version_hash = version_hash;
  m.is_directory = is_directory;
  m.file_mode = file_mode;
  m.stamp = stamp;
  return FileIndex(*this).Upsert(folder, m);
}

core::Result<void> DB::MarkDeleted(const core::FolderId& folder, std::string_view relative_path,
                                   int64_t deleted_at_unix, std::string_view version_hash) {
  return FileIndex(*this).MarkDeleted(folder, relative_path, deleted_at_unix, version_hash);
}

}  // namespace state
