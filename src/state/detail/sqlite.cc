#include "state/detail/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <utility>

#include "core/diag.h"

namespace state::detail {
namespace {

// Enough for the handful of statements the node runs over and over; ad hoc
// SQL past this is finalized after use rather than growing the cache forever.
constexpr size_t kMaxCachedStatements = 64;

// Each runs as its own statement, in this order. Only WAL is worth a warning:
// without it readers and the writer block each other. The others are best
// effort, as they were in every earlier release.
constexpr const char* kWalSetting = "PRAGMA journal_mode=WAL;";
constexpr const char* kOtherSettings[] = {
    "PRAGMA busy_timeout=30000;",
    "PRAGMA foreign_keys=ON;",
    "PRAGMA synchronous=NORMAL;",
};

// Reads sqlite_master, unlike "SELECT 1", so a file that is not a database is
// reported here rather than as a failed journal-mode change.
constexpr const char* kPing = "SELECT COUNT(*) FROM sqlite_master";

core::Errc CodeFor(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return core::Errc::kCorrupt;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return core::Errc::kInvalidArgument;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return core::Errc::kPermission;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_PROTOCOL:
      return core::Errc::kIo;
    default:
      return core::Errc::kInternal;
  }
}

bool OnlySpaceOrSemicolons(const char* p, const char* end) {
  return std::all_of(
      p, end, [](char c) { return c == ';' || std::isspace(static_cast<unsigned char>(c)) != 0; });
}

int Bind(sqlite3_stmt* stmt, int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, x);
        } else {
          // SQLITE_STATIC: the caller's params outlive the execution, and
          // Stmt's destructor clears the bindings before the text goes away.
          return sqlite3_bind_text64(stmt, index, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
      },
      v.variant());
}

}  // namespace

core::Error SqliteError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return core::Error{CodeFor(rc), msg != nullptr ? msg : "unknown SQLite error"};
}

core::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteHandle db(raw);  // owns the handle even when open failed
  if (rc != SQLITE_OK) return core::WrapFail(SqliteError(raw, rc), "failed to open database");
  auto conn = std::make_unique<Conn>(std::move(db));
  if (auto r = conn->Exec(kPing, {}); !r) {
    return core::WrapFail(std::move(r.error()), "failed to connect to database");
  }
  conn->ApplySettings();
  return conn;
}

void Conn::ApplySettings() {
  if (auto r = Exec(kWalSetting, {}); !r) {
    core::Diag("DB: Warning: Failed to set WAL mode: {}", r.error().message);
  }
  // The connection still works without any of these, only less well
  // (shorter lock waits, no cascades, more fsyncs): say so and go on.
  for (const char* setting : kOtherSettings) {
    if (auto r = Exec(setting, {}); !r) {
      core::Diag("DB: Warning: Failed to apply '{}': {}", setting, r.error().message);
    }
  }
}

Conn::Stmt::~Stmt() {
  if (!handle_) return;  // moved from
  sqlite3_reset(handle_.get());
  sqlite3_clear_bindings(handle_.get());
  if (conn_->cache_.size() < kMaxCachedStatements) {
    // try_emplace keeps the first copy when a nested call cached the same SQL.
    conn_->cache_.try_emplace(std::move(sql_), std::move(handle_));
  }
}

core::Result<Conn::Stmt> Conn::Prepare(std::string_view sql, const std::vector<Value>& params) {
  StmtHandle handle;
  std::string key;
  if (auto it = cache_.find(sql); it != cache_.end()) {
    auto node = cache_.extract(it);
    key = std::move(node.key());
    handle = std::move(node.mapped());
  } else {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    handle.reset(raw);
    if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_.get(), rc));
    if (!handle) return core::Fail(core::Errc::kInvalidArgument, "empty statement");
    const char* end = sql.data() + sql.size();
    if (!OnlySpaceOrSemicolons(tail, end)) {
      // Whatever follows may still be only a comment; prepare it to find out.
      sqlite3_stmt* next = nullptr;
      rc = sqlite3_prepare_v2(db_.get(), tail, static_cast<int>(end - tail), &next, nullptr);
      StmtHandle next_handle(next);
      if (rc != SQLITE_OK || next_handle) {
        return core::Fail(core::Errc::kInvalidArgument,
                          "more than one statement; run each separately");
      }
    }
    key.assign(sql);
  }

  Stmt stmt(this, std::move(key), std::move(handle));
  int want = sqlite3_bind_parameter_count(stmt.get());
  if (static_cast<size_t>(want) != params.size()) {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("statement takes {} parameters, got {}", want, params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int rc = Bind(stmt.get(), static_cast<int>(i) + 1, params[i]);
    if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_.get(), rc));
  }
  return stmt;
}

core::Result<int64_t> Conn::Exec(std::string_view sql, const std::vector<Value>& params) {
  auto stmt = Prepare(sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(SqliteError(db_.get(), rc));
  }
  return sqlite3_changes64(db_.get());
}

core::Result<void> Conn::Query(std::string_view sql, const std::vector<Value>& params,
                               const RowFn& on_row) {
  auto stmt = Prepare(sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(SqliteError(db_.get(), rc));
    if (auto r = on_row(Row(stmt->get())); !r) return r;
  }
}

core::Result<void> Conn::ExecScript(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  core::Error e{CodeFor(rc), err != nullptr ? err : sqlite3_errstr(rc)};
  sqlite3_free(err);
  return std::unexpected(std::move(e));
}

}  // namespace state::detail
