/*
 * Implements the DB methods that read and write single file_index rows and load a folder's whole
 * index. Both reads select the same seven columns and pass each row through one strict reader, so
 * a malformed row is reported as corrupt instead of being returned. Both writes are upserts keyed
 * by folder and path. A deletion keeps its row and flags it as a tombstone, and a later file
 * update at the same path makes that row live again.
 */
#include "state/state.h"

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
    "COALESCE(file_mode, 0) FROM file_index "
    "WHERE folder_id = ? AND relative_path NOT LIKE '%.tmp-tessary%'";

// Has no filter on temporary names, unlike kSelectIndex, so an exact path finds such a row too.
// Its columns must match Col.
constexpr const char* kSelectFile =
    "SELECT relative_path, modified_unix, size, version_hash, is_deleted, is_directory, "
    "COALESCE(file_mode, 0) FROM file_index WHERE folder_id = ? AND relative_path = ?";

// Clears is_deleted and deleted_at on conflict as well as on insert. Without that, a file
// recreated at a deleted path would stay marked as deleted.
constexpr const char* kUpsertFile =
    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
    "is_deleted, is_directory, file_mode, deleted_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?, 0) "
    "ON CONFLICT(folder_id, relative_path) DO UPDATE SET "
    "modified_unix = excluded.modified_unix, size = excluded.size, "
    "version_hash = excluded.version_hash, is_directory = excluded.is_directory, "
    "file_mode = excluded.file_mode, is_deleted = 0, deleted_at = 0";

// A tombstone keeps the last known size, kind and mode of what was deleted.
constexpr const char* kUpsertTombstone =
    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
    "is_deleted, is_directory, deleted_at) VALUES (?, ?, ?, 0, ?, 1, 0, ?) "
    "ON CONFLICT(folder_id, relative_path) DO UPDATE SET "
    "is_deleted = 1, modified_unix = excluded.modified_unix, "
    "deleted_at = excluded.deleted_at, version_hash = excluded.version_hash";

// These values are column positions in kSelectIndex and kSelectFile and also indexes into
// kColNames, so all four must change together.
enum Col { kPath, kModified, kSize, kHash, kDeleted, kDirectory, kMode };
constexpr const char* kColNames[] = {"relative_path", "modified_unix", "size",     "version_hash",
                                     "is_deleted",    "is_directory",  "file_mode"};

// Reads one index row, refusing values a writer of this table never stores
// (NULL flags, text in number columns) rather than guessing what they meant.
core::Result<core::FileMetadata> ReadFileRow(const Row& row) {
  // The SELECTs turn a NULL file_mode into 0 before this check, so a row without a mode passes;
  // NULL in the other columns fails.
  for (int col : {kModified, kSize, kDeleted, kDirectory, kMode}) {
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
  // Checked before the cast to uint32_t, which would wrap silently: 4294967296 would become mode
  // 0.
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
  return m;
}

}  // namespace

// One malformed row fails the whole call, so a caller never takes a partial index for the full
// one. Tombstones are included with is_deleted set.
core::Result<std::map<std::string, core::FileMetadata>> DB::GetIndex(const core::FolderId& folder) {
  std::map<std::string, core::FileMetadata> index;
  // Query reports its own failures and the callback's through the same result; this flag tells
  // them apart for the error text.
  bool bad_row = false;
  auto r = Query(kSelectIndex, {folder.str()}, [&](const Row& row) -> core::Result<void> {
    auto m = ReadFileRow(row);
    if (!m) {
      bad_row = true;
      return std::unexpected(std::move(m.error()));
    }
    // The key is a copy because the stored value keeps its own relative_path; moving the path out
    // of *m would leave that field empty.
    std::string path = m->relative_path;
    index.insert_or_assign(std::move(path), std::move(*m));
    return {};
  });
  if (!r)
    return core::WrapFail(std::move(r.error()),
                          bad_row ? "scan index failed" : "query index failed");
  return index;
}

// An empty result means there is no row at all. A deleted file is still found, so callers that
// want live files must check is_deleted.
core::Result<std::optional<core::FileMetadata>> DB::GetFile(const core::FolderId& folder,
                                                            std::string_view relative_path) {
  std::optional<core::FileMetadata> found;
  auto r = Query(kSelectFile, {folder.str(), relative_path},
                 [&](const Row& row) -> core::Result<void> {
                   auto m = ReadFileRow(row);
                   if (!m) return std::unexpected(std::move(m.error()));
                   found = std::move(*m);
                   return {};
                 });
  if (!r) return core::WrapFail(std::move(r.error()), "read index entry failed");
  return found;
}

core::Result<void> DB::UpdateFile(const core::FolderId& folder, std::string_view relative_path,
                                  int64_t size, int64_t modified_unix,
                                  std::string_view version_hash, bool is_directory,
                                  uint32_t file_mode) {
  // The statement binds the modification time before the size, the reverse of this method's
  // parameters. Both are int64_t, so swapping them would compile and store wrong values.
  auto r = Exec(kUpsertFile, {folder.str(), relative_path, modified_unix, size, version_hash,
                              is_directory, file_mode});
  if (!r) return core::WrapFail(std::move(r.error()), "update file failed");
  return {};
}

core::Result<void> DB::MarkDeleted(const core::FolderId& folder, std::string_view relative_path,
                                   int64_t deleted_at_unix, std::string_view version_hash) {
  if (version_hash.empty()) version_hash = core::kDeletedHash;
  // The deletion time is bound twice, as modified_unix and as deleted_at. A live row with time
  // 1500 and size 10, deleted at 1700, ends with both times 1700 and size still 10. A path without
  // a row gets a new tombstone with size 0, marked as not a directory. Only this exact path
  // changes; rows below a directory are left as they are.
  auto r = Exec(kUpsertTombstone,
                {folder.str(), relative_path, deleted_at_unix, version_hash, deleted_at_unix});
  if (!r) return core::WrapFail(std::move(r.error()), "mark deleted failed");
  return {};
}

}  // namespace state
