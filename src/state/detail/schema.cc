#include "state/detail/schema.h"

namespace state::detail {

#define TESSARY_SCHEMA_VERSION_TABLE            \
  "CREATE TABLE IF NOT EXISTS schema_version (" \
  "  version INTEGER PRIMARY KEY,"              \
  "  applied_at INTEGER NOT NULL,"              \
  "  description TEXT"                          \
  ")"

const char* const kCreateSchemaVersion = TESSARY_SCHEMA_VERSION_TABLE;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  local_path TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS file_index (
  folder_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  modified_unix INTEGER NOT NULL,
  size INTEGER NOT NULL,
  version_hash TEXT NOT NULL,
  is_deleted BOOLEAN NOT NULL DEFAULT 0,
  is_directory BOOLEAN DEFAULT 0,
  file_mode INTEGER DEFAULT 0,
  deleted_at INTEGER DEFAULT 0,
  mtime_ns INTEGER DEFAULT 0,
  ctime_ns INTEGER DEFAULT 0,
  inode INTEGER DEFAULT 0,
  PRIMARY KEY (folder_id, relative_path),
  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS devices (
  peer_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  public_key TEXT NOT NULL,
  paired_at INTEGER,
  status TEXT DEFAULT 'pending',
  last_seen_at INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS folder_shares (
  folder_id TEXT,
  peer_id TEXT,
  permission TEXT DEFAULT 'sync',
  shared_at INTEGER,
  PRIMARY KEY (folder_id, peer_id),
  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE,
  FOREIGN KEY (peer_id) REFERENCES devices(peer_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS pending_shares (
  remote_folder_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  peer_name TEXT,
  folder_label TEXT,
  file_count INTEGER DEFAULT 0,
  total_size INTEGER DEFAULT 0,
  discovered_at INTEGER,
  PRIMARY KEY (remote_folder_id, peer_id)
);
CREATE TABLE IF NOT EXISTS folder_links (
  local_folder_id TEXT NOT NULL,
  remote_folder_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  peer_name TEXT,
  remote_folder_label TEXT,
  created_at INTEGER,
  PRIMARY KEY (local_folder_id, remote_folder_id, peer_id),
  FOREIGN KEY (local_folder_id) REFERENCES folders(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS sync_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  action TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  size INTEGER DEFAULT 0,
  timestamp INTEGER NOT NULL,
  success BOOLEAN DEFAULT 1,
  error_message TEXT
);
CREATE TABLE IF NOT EXISTS conflicts (
  id TEXT PRIMARY KEY,
  folder_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  local_hash TEXT NOT NULL,
  remote_hash TEXT NOT NULL,
  remote_peer_id TEXT NOT NULL,
  detected_at INTEGER NOT NULL,
  resolved BOOLEAN DEFAULT 0,
  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS active_transfers (
  id TEXT PRIMARY KEY,
  folder_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  direction TEXT NOT NULL,
  total_bytes INTEGER NOT NULL,
  transferred_bytes INTEGER DEFAULT 0,
  started_at INTEGER NOT NULL,
  updated_at INTEGER
);
)sql" TESSARY_SCHEMA_VERSION_TABLE ";";

namespace {

constexpr const char* kAddFileMode[] = {
    "ALTER TABLE file_index ADD COLUMN file_mode INTEGER DEFAULT 0",
};
constexpr const char* kAddSchemaVersion[] = {
    TESSARY_SCHEMA_VERSION_TABLE,
};
constexpr const char* kAddLastSeen[] = {
    "ALTER TABLE devices ADD COLUMN last_seen_at INTEGER DEFAULT 0",
};
// Links used to outlive the folder or device they pointed at.
constexpr const char* kDropOrphanLinks[] = {
    "DELETE FROM folder_links WHERE local_folder_id NOT IN (SELECT id FROM folders)",
    "DELETE FROM folder_links WHERE peer_id NOT IN (SELECT peer_id FROM devices)",
};
// Tombstones written before deleted_at existed carry their deletion time in
// modified_unix; copy it so last-writer-wins compares deletions correctly.
constexpr const char* kAddDeletedAt[] = {
    "ALTER TABLE file_index ADD COLUMN deleted_at INTEGER DEFAULT 0",
    "UPDATE file_index SET deleted_at = modified_unix WHERE is_deleted = 1 AND deleted_at = 0",
};
constexpr const char* kAddS3Endpoints[] = {
    "CREATE TABLE IF NOT EXISTS s3_endpoints ("
    "  id TEXT PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  endpoint_url TEXT NOT NULL,"
    "  bucket TEXT NOT NULL,"
    "  region TEXT DEFAULT '',"
    "  access_key TEXT NOT NULL,"
    "  secret_key TEXT NOT NULL,"
    "  path_prefix TEXT DEFAULT '',"
    "  enabled BOOLEAN DEFAULT 1,"
    "  created_at INTEGER NOT NULL,"
    "  updated_at INTEGER NOT NULL"
    ")",
};

// How the file looked on disk when indexed, finer than whole seconds: a
// same-size edit within the second of the last one is still seen. Existing
// rows get 0 (unknown); the next scan stores the stamp of a file whose time
// and size still match its row.
constexpr const char* kAddDiskStamp[] = {
    "ALTER TABLE file_index ADD COLUMN mtime_ns INTEGER DEFAULT 0",
    "ALTER TABLE file_index ADD COLUMN ctime_ns INTEGER DEFAULT 0",
    "ALTER TABLE file_index ADD COLUMN inode INTEGER DEFAULT 0",
};

// Sequence-numbered indexes: every change to a row gives it the folder's
// next sequence number, so what changed since a point is one indexed range,
// and a folder's index id changes whenever rows vanish without a tombstone,
// which tells a peer holding an older copy to take the whole index again.
// Triggers keep this true for every writer of the table (their inserts avoid
// conflicts rather than resolve them: the writing statement's own conflict
// handling would override theirs). A peer's index is
// kept here too, with how far each side holds the other's.
#define TESSARY_BUMP_SEQUENCE(ROW)                                                             \
  "INSERT INTO index_sequence(folder_id, index_id, seq) SELECT " ROW ".folder_id, "           \
  "lower(hex(randomblob(16))), 0 WHERE NOT EXISTS (SELECT 1 FROM index_sequence WHERE "       \
  "folder_id = " ROW ".folder_id); "                                                          \
  "UPDATE index_sequence SET seq = seq + 1 WHERE folder_id = " ROW ".folder_id; "             \
  "UPDATE file_index SET seq = (SELECT seq FROM index_sequence WHERE folder_id = " ROW        \
  ".folder_id) WHERE folder_id = " ROW ".folder_id AND relative_path = " ROW ".relative_path; "
constexpr const char* kAddSequences[] = {
    "ALTER TABLE file_index ADD COLUMN seq INTEGER DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS file_index_by_seq ON file_index(folder_id, seq)",
    "CREATE INDEX IF NOT EXISTS file_index_by_hash ON file_index(folder_id, version_hash, relative_path)",
    "CREATE TABLE IF NOT EXISTS index_sequence ("
    "  folder_id TEXT PRIMARY KEY,"
    "  index_id TEXT NOT NULL,"
    "  seq INTEGER NOT NULL DEFAULT 0"
    ")",
    "CREATE TRIGGER IF NOT EXISTS file_index_seq_insert AFTER INSERT ON file_index BEGIN "
    TESSARY_BUMP_SEQUENCE("NEW") "END",
    // Only what a peer sees counts: a scan storing disk stamps changes nothing.
    "CREATE TRIGGER IF NOT EXISTS file_index_seq_update AFTER UPDATE ON file_index WHEN "
    "OLD.modified_unix IS NOT NEW.modified_unix OR OLD.size IS NOT NEW.size OR "
    "OLD.version_hash IS NOT NEW.version_hash OR OLD.is_deleted IS NOT NEW.is_deleted OR "
    "OLD.is_directory IS NOT NEW.is_directory OR OLD.file_mode IS NOT NEW.file_mode OR "
    "OLD.relative_path IS NOT NEW.relative_path OR OLD.folder_id IS NOT NEW.folder_id BEGIN "
    TESSARY_BUMP_SEQUENCE("NEW") "END",
    // Temporary rows are never sent, so purging them takes nothing from a peer.
    "CREATE TRIGGER IF NOT EXISTS file_index_seq_delete AFTER DELETE ON file_index WHEN "
    "OLD.relative_path NOT LIKE '%.tmp-tessary%' BEGIN "
    "UPDATE index_sequence SET index_id = lower(hex(randomblob(16))) "
    "WHERE folder_id = OLD.folder_id; END",
    "CREATE TABLE IF NOT EXISTS peer_index ("
    "  peer_id TEXT NOT NULL,"
    "  folder_id TEXT NOT NULL,"
    "  relative_path TEXT NOT NULL,"
    "  modified_unix INTEGER NOT NULL,"
    "  modified_nanos INTEGER NOT NULL DEFAULT 0,"
    "  size INTEGER NOT NULL,"
    "  version_hash TEXT NOT NULL,"
    "  is_deleted INTEGER NOT NULL,"
    "  is_directory INTEGER NOT NULL,"
    "  file_mode INTEGER NOT NULL,"
    "  received INTEGER NOT NULL,"
    "  PRIMARY KEY (peer_id, folder_id, relative_path),"
    "  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE"
    ")",
    "CREATE INDEX IF NOT EXISTS peer_index_by_received ON peer_index(peer_id, folder_id, received)",
    "CREATE INDEX IF NOT EXISTS peer_index_by_hash ON peer_index(peer_id, folder_id, version_hash, relative_path)",
    "CREATE TABLE IF NOT EXISTS peer_progress ("
    "  peer_id TEXT NOT NULL,"
    "  folder_id TEXT NOT NULL,"
    "  held_index_id TEXT NOT NULL DEFAULT '',"
    "  held_seq INTEGER NOT NULL DEFAULT 0,"
    "  acked_index_id TEXT NOT NULL DEFAULT '',"
    "  acked_seq INTEGER NOT NULL DEFAULT 0,"
    "  received INTEGER NOT NULL DEFAULT 0,"
    "  replaced_at INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY (peer_id, folder_id),"
    "  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE"
    ")",
};
#undef TESSARY_BUMP_SEQUENCE

constexpr Migration kMigrationList[] = {
    {1, "Add file_mode column to file_index", kAddFileMode},
    {2, "Add schema_version table", kAddSchemaVersion},
    {3, "Add last_seen column to devices", kAddLastSeen},
    {4, "Cleanup orphan folder_links entries", kDropOrphanLinks},
    {5, "Add deleted_at column for LWW tombstone tracking", kAddDeletedAt},
    {6, "Add s3_endpoints table for backup storage", kAddS3Endpoints},
    {7, "Add disk stamp columns to file_index", kAddDiskStamp},
    {8, "Add index sequences and stored peer indexes", kAddSequences},
};

}  // namespace

const std::span<const Migration> kMigrations = kMigrationList;

#undef TESSARY_SCHEMA_VERSION_TABLE

}  // namespace state::detail
