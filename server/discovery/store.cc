/*
 * Persists device keys, names, pairings and queued notices in one SQLite database. Open creates
 * the directory, opens the file and applies the schema; after that each operation prepares a Stmt,
 * binds its values, steps it and turns an unexpected result code into an error carrying the
 * connection's latest message. All operations share one connection opened without SQLite's own
 * mutex, so two threads must not use it at once. QueueNotice groups its statements in an explicit
 * transaction, while the other writes commit statement by statement.
 */
#include "server/discovery/store.h"

#include <chrono>
#include <system_error>

namespace discovery_server {
namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs on every start, so each statement must do nothing when its table or index already exists. A
// changed column here does not alter a table that is already there.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  public_key TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  first_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pairings (
  a TEXT NOT NULL,
  b TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (a, b)
);
CREATE TABLE IF NOT EXISTS notices (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  target TEXT NOT NULL,
  dedup_key TEXT NOT NULL,
  type TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS notices_by_target ON notices (target, seq);
)";

// A pairing has no direction, so it is stored once with the smaller ID first: ("b", "a") and ("a",
// "b") both become ("a", "b"). Code that looks up or writes a pairing row must go through this.
std::pair<std::string, std::string> Ordered(const std::string& a, const std::string& b) {
  return a < b ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace

// A prepared statement that finalizes itself.
class Store::Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // A failure here is kept in rc_ and surfaces at Step, so callers need only one check. The
    // statement is then null, which sqlite3_finalize accepts.
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& Bind(int i, const std::string& s) {
    // The first error sticks and later binds are skipped. They are skipped after a Step as well,
    // since rc_ is then no longer SQLITE_OK, so bind everything first. SQLITE_TRANSIENT makes
    // SQLite copy the text, so the string need not outlive this call.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    // ROW and DONE are let through so that a loop can step repeatedly; a failed prepare or bind is
    // returned without running anything.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  std::string Text(int col) const {
    // The text must be asked for before its length, because this call may convert the value and so
    // change the byte count. A NULL column reads as an empty string.
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

core::Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Fail(core::Errc::kIo, "create data directory: " + ec.message());
  sqlite3* db = nullptr;
  std::string path = (dir / "discovery.db").string();
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is wrapped before the result is checked: SQLite usually hands one back even on
  // failure, and it must be closed. The error message is read from it too.
  std::unique_ptr<Store> store(new Store(db));
  if (rc != SQLITE_OK) return std::unexpected(store->DbError("open database"));
  // Set before the first statement, so that a lock held by another process makes these wait up to
  // five seconds instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (auto r = store->Exec(sql); !r) return core::WrapFail(r.error(), "open database");
  }
  return store;
}

Store::~Store() { sqlite3_close_v2(db_); }

core::Error Store::DbError(std::string_view context) const {
  return core::Error{core::Errc::kIo, std::string(context) + ": " + sqlite3_errmsg(db_)};
}

core::Result<void> Store::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed.
    std::string m = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    return core::Fail(core::Errc::kIo, m);
  }
  return {};
}

core::Result<std::optional<std::string>> Store::BoundKey(const std::string& device_id) {
  Stmt s(db_, "SELECT public_key FROM devices WHERE id = ?");
  int rc = s.Bind(1, device_id).Step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.Text(0));
  // No row is not an error: an empty optional tells the caller that the device is unknown.
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return std::unexpected(DbError("read device key"));
}

core::Result<std::string> Store::BindKey(const std::string& device_id, const std::string& public_key) {
  // The first key bound to an ID stays. A later call with another key inserts nothing and still
  // succeeds, returning the old key, so the caller must compare the result with the key it passed
  // in.
  Stmt s(db_, "INSERT INTO devices (id, public_key, first_seen) VALUES (?, ?, ?) ON CONFLICT(id) DO NOTHING");
  if (s.Bind(1, device_id).Bind(2, public_key).Bind(3, NowUnix()).Step() != SQLITE_DONE) {
    return std::unexpected(DbError("bind device key"));
  }
  auto bound = BoundKey(device_id);
  if (!bound) return std::unexpected(bound.error());
  if (!bound->has_value()) return core::Fail(core::Errc::kIo, "bind device key: row vanished");
  return **bound;
}

core::Result<void> Store::SetName(const std::string& device_id, const std::string& name) {
  // The last condition avoids a disk write when the name is unchanged. An unknown device matches
  // no row, which also counts as success.
  Stmt s(db_, "UPDATE devices SET name = ? WHERE id = ? AND name <> ?");
  if (s.Bind(1, name).Bind(2, device_id).Bind(3, name).Step() != SQLITE_DONE) {
    return std::unexpected(DbError("store device name"));
  }
  return {};
}

core::Result<std::string> Store::Name(const std::string& device_id) {
  Stmt s(db_, "SELECT name FROM devices WHERE id = ?");
  int rc = s.Bind(1, device_id).Step();
  if (rc == SQLITE_ROW) return s.Text(0);
  // An unknown device and one that never set a name both give an empty string.
  if (rc == SQLITE_DONE) return std::string();
  return std::unexpected(DbError("read device name"));
}

core::Result<void> Store::AddPairing(const std::string& a, const std::string& b) {
  auto [lo, hi] = Ordered(a, b);
  // Pairing the same two devices again keeps the existing row and its creation time.
  Stmt s(db_, "INSERT OR IGNORE INTO pairings (a, b, created_at) VALUES (?, ?, ?)");
  if (s.Bind(1, lo).Bind(2, hi).Bind(3, NowUnix()).Step() != SQLITE_DONE) {
    return std::unexpected(DbError("store pairing"));
  }
  return {};
}

core::Result<bool> Store::RemovePairing(const std::string& a, const std::string& b) {
  auto [lo, hi] = Ordered(a, b);
  Stmt s(db_, "DELETE FROM pairings WHERE a = ? AND b = ?");
  if (s.Bind(1, lo).Bind(2, hi).Step() != SQLITE_DONE) return std::unexpected(DbError("remove pairing"));
  // False means that no such pairing was stored, which is not an error.
  return sqlite3_changes(db_) > 0;
}

core::Result<std::vector<std::pair<std::string, std::string>>> Store::AllPairings() {
  Stmt s(db_, "SELECT a, b FROM pairings");
  std::vector<std::pair<std::string, std::string>> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.emplace_back(s.Text(0), s.Text(1));
  if (rc != SQLITE_DONE) return std::unexpected(DbError("read pairings"));
  return out;
}

core::Result<void> Store::QueueNotice(const std::string& target, const Notice& notice,
                                      const std::string& dedup_key) {
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not
  // midway through the three steps.
  if (auto r = Exec("BEGIN IMMEDIATE"); !r) return core::WrapFail(r.error(), "queue notice");
  auto fail = [&](std::string_view what) {
    // The message is copied before the rollback, which would overwrite the connection's last
    // error.
    core::Error e = DbError(what);
    // The transaction is abandoned as a whole; a failed rollback leaves
    // nothing worse than the error already being reported.
    (void)Exec("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  {
    // A notice with the same key is replaced, not updated in place, so the new one gets a higher
    // seq and moves to the end of the queue.
    Stmt del(db_, "DELETE FROM notices WHERE target = ? AND dedup_key = ?");
    if (del.Bind(1, target).Bind(2, dedup_key).Step() != SQLITE_DONE) return fail("queue notice");
  }
  {
    Stmt ins(db_, "INSERT INTO notices (target, dedup_key, type, payload, created_at) VALUES (?, ?, ?, ?, ?)");
    if (ins.Bind(1, target).Bind(2, dedup_key).Bind(3, notice.type).Bind(4, notice.payload).Bind(5, NowUnix()).Step() !=
        SQLITE_DONE) {
      return fail("queue notice");
    }
  }
  {
    // Keeps the newest notices by seq: with a limit of 3, a fourth notice pushes out the oldest.
    // The numbered parameter ?1 is used twice but bound once.
    Stmt trim(db_,
              "DELETE FROM notices WHERE target = ?1 AND seq NOT IN "
              "(SELECT seq FROM notices WHERE target = ?1 ORDER BY seq DESC LIMIT ?2)");
    if (trim.Bind(1, target).Bind(2, static_cast<int64_t>(kMaxNoticesPerDevice)).Step() != SQLITE_DONE) {
      return fail("queue notice");
    }
  }
  if (auto r = Exec("COMMIT"); !r) return core::WrapFail(r.error(), "queue notice");
  return {};
}

core::Result<std::vector<Notice>> Store::TakeNotices(const std::string& target) {
  std::vector<Notice> out;
  {
    // The inner scope finalizes this read before the delete below runs. Ordering by seq returns
    // notices in the order they were queued.
    Stmt s(db_, "SELECT type, payload FROM notices WHERE target = ? ORDER BY seq");
    int rc;
    s.Bind(1, target);
    while ((rc = s.Step()) == SQLITE_ROW) out.push_back(Notice{s.Text(0), s.Text(1)});
    if (rc != SQLITE_DONE) return std::unexpected(DbError("read notices"));
  }
  // With nothing queued, the delete and its write lock are avoided.
  if (out.empty()) return out;
  Stmt del(db_, "DELETE FROM notices WHERE target = ?");
  // If the delete fails, the caller gets the error and not the notices, which stay queued for the
  // next call.
  if (del.Bind(1, target).Step() != SQLITE_DONE) return std::unexpected(DbError("delete notices"));
  return out;
}

}  // namespace discovery_server
