// Owning wrappers over the SQLite C API and one pooled connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "state/state.h"

namespace state::detail {

struct SqliteCloser {
  // close_v2 defers the close until outstanding statements are finalized, so
  // destruction order between a handle and its statements never matters.
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The error of the last failed call on `db` (which may be null when open
// itself ran out of memory), with a code chosen from the result code `rc`.
core::Error SqliteError(sqlite3* db, int rc);

// One connection with its prepared-statement cache.
//
// Thread safety: none. Opened with SQLITE_OPEN_NOMUTEX; the Pool hands a Conn
// to one thread at a time.
class Conn {
 public:
  // Opens (creating) the database file, checks that it reads as a database
  // and applies the per-connection settings.
  static core::Result<std::unique_ptr<Conn>> Open(const std::string& path);

  explicit Conn(SqliteHandle db) : db_(std::move(db)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  core::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& params);
  core::Result<void> Query(std::string_view sql, const std::vector<Value>& params,
                           const RowFn& on_row);

  // Runs a ';'-separated batch without parameters (schema, BEGIN/COMMIT).
  core::Result<void> ExecScript(const char* sql);

 private:
  // A prepared statement borrowed from the cache (or freshly prepared) for one
  // execution. Going out of scope resets it, drops its bindings and puts it
  // back, so a statement is never left half-stepped holding a read snapshot.
  class Stmt {
   public:
    Stmt(Conn* conn, std::string sql, StmtHandle handle)
        : conn_(conn), sql_(std::move(sql)), handle_(std::move(handle)) {}
    Stmt(Stmt&&) = default;
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();
    sqlite3_stmt* get() const { return handle_.get(); }

   private:
    Conn* conn_;
    std::string sql_;
    StmtHandle handle_;
  };

  // Prepares `sql` (exactly one statement) and binds `params`.
  core::Result<Stmt> Prepare(std::string_view sql, const std::vector<Value>& params);
  void ApplySettings();

  SqliteHandle db_;
  // Idle statements by SQL text. A statement in use is taken out, so a nested
  // call running the same SQL prepares its own copy instead of clobbering it.
  // Declared after db_ so statements are finalized before the handle closes.
  std::map<std::string, StmtHandle, std::less<>> cache_;
};

// Rolls back the connection's open transaction when it goes out of scope,
// unless Disarm() was called after a successful COMMIT. Covers early returns
// and exceptions thrown by caller code running inside the transaction.
class RollbackGuard {
 public:
  explicit RollbackGuard(Conn& conn) : conn_(conn) {}
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;
  ~RollbackGuard() { Rollback(); }

  // Rolls back now. ROLLBACK fails only when no transaction is open, e.g.
  // SQLite already rolled it back after a full disk or I/O error.
  void Rollback() {
    if (armed_) (void)conn_.ExecScript("ROLLBACK");
    armed_ = false;
  }
  void Disarm() { armed_ = false; }

 private:
  Conn& conn_;
  bool armed_ = true;
};

}  // namespace state::detail
