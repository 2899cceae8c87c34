/*
 * Opens a SQLite database file and runs statements on it through a pool of connections. Opening
 * creates the parent directories, seeds the pool with one connection, then applies the schema
 * script and after it the migrations; a failure in either closes the pool and returns the error.
 * Each later statement leases a connection for the length of the call. A transaction holds one
 * lease throughout, and since the pool hands a thread the connection it already holds, statements
 * its callback issues through the DB on that thread join the same transaction.
 */
#include "state/state.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <utility>

#include "state/detail/pool.h"
#include "state/detail/schema.h"
#include "state/detail/sqlite.h"

namespace state {
namespace {

constexpr mode_t kDirMode = 0755;

// Creates `dir` and any missing parents, each 0755 (less the umask).
core::Result<void> MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For "/a/b/" the parts are "/", "a", "b" and an empty one from the trailing slash; only "/a"
    // and "/a/b" reach mkdir.
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), kDirMode) == 0) continue;
    // Saved now because the stat below may overwrite errno.
    int err = errno;
    // An existing directory is fine however mkdir refused it (EEXIST, or
    // EROFS/EACCES from a parent we may not write to).
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return std::unexpected(core::ErrnoError(err, "mkdir " + partial.string()));
  }
  return {};
}

}  // namespace

// --- Row ---------------------------------------------------------------------

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

ColumnType Row::Type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

bool Row::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

// SQLite converts rather than fails: a NULL column reads as 0, so callers that must tell them
// apart check IsNull first.
int64_t Row::Int(int i) const { return sqlite3_column_int64(stmt_, i); }

double Row::Double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Row::Text(int i) const {
  // Text before bytes: the conversion to text is what sets the length.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // A NULL column yields an empty string. Otherwise the explicit length keeps any embedded zero
  // bytes.
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

// --- Tx ----------------------------------------------------------------------

core::Result<int64_t> Tx::Exec(std::string_view sql, std::vector<Value> params) {
  return conn_.Exec(sql, params);
}

core::Result<void> Tx::Query(std::string_view sql, std::vector<Value> params, const RowFn& on_row) {
  return conn_.Query(sql, params, on_row);
}

// --- DB ----------------------------------------------------------------------

DB::DB(PassKey, std::unique_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

DB::~DB() { Close(); }

core::Result<std::unique_ptr<DB>> DB::Open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto r = MakeDirs(path.parent_path()); !r) {
      return core::WrapFail(std::move(r.error()), "failed to create db directory");
    }
  }
  auto first = detail::Conn::Open(path.string());
  if (!first) return std::unexpected(std::move(first.error()));

  auto pool = std::make_unique<detail::Pool>(path.string(), kMaxConnections);
  pool->Add(std::move(*first));
  auto db = std::make_unique<DB>(PassKey{}, std::move(pool));

  // The lambda ends the lease before Close or Migrate runs; Close does not wait for a connection
  // its own thread holds.
  auto schema = [&]() -> core::Result<void> {
    auto conn = db->pool_->Acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return (*conn)->ExecScript(detail::kSchema);
  }();
  if (!schema) {
    db->Close();
    return core::WrapFail(std::move(schema.error()), "failed to set up database schema");
  }
  if (auto r = db->Migrate(); !r) {
    db->Close();
    return core::WrapFail(std::move(r.error()), "failed to run migrations");
  }
  return db;
}

// Blocks until other threads have released their connections.
void DB::Close() { pool_->Close(); }

core::Result<int64_t> DB::Exec(std::string_view sql, std::vector<Value> params) {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return (*conn)->Exec(sql, params);
}

core::Result<void> DB::Query(std::string_view sql, std::vector<Value> params, const RowFn& on_row) {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return (*conn)->Query(sql, params, on_row);
}

core::Result<void> DB::Transaction(const std::function<core::Result<void>(Tx&)>& fn) {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  detail::Conn& c = **conn;
  // IMMEDIATE takes the write lock up front, not at the first write. SQLite does not nest BEGIN,
  // so a Transaction called inside `fn` on this thread fails here, before it has a guard of its
  // own.
  if (auto r = c.ExecScript("BEGIN IMMEDIATE"); !r) {
    return core::WrapFail(std::move(r.error()), "begin transaction");
  }
  // Declared after the lease, so it is destroyed first, while the connection is still held by this
  // thread.
  detail::RollbackGuard guard(c);

  Tx tx(c);
  if (auto r = fn(tx); !r) return r;
  if (auto r = c.ExecScript("COMMIT"); !r) {
    return core::WrapFail(std::move(r.error()), "commit transaction");
  }
  guard.Disarm();
  return {};
}

}  // namespace state
