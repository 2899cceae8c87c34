// The node's state database (state.db): folders, peers, shares, the file index,
// sync history and the rest of what must survive a restart, in one SQLite file.
//
// Thread safety: a DB may be used from any number of threads at once. It keeps
// a small pool of connections; each call borrows one for the duration of the
// statement (or transaction), so readers never wait for a lock held across a
// disk read by another thread. A thread that already holds a connection (for
// example inside a Query callback or a Transaction) reuses it, so nested calls
// neither exhaust the pool nor wait for their own write lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/types.h"

struct sqlite3_stmt;

namespace state {

namespace detail {
class Conn;
class Pool;
}  // namespace detail

// The most connections one DB keeps open at a time.
inline constexpr int kMaxConnections = 4;

// An integer type whose every value fits in int64_t.
template <class T>
concept LosslessInteger = std::is_integral_v<T> &&
    (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t));

// A parameter bound to a `?` placeholder. Converts implicitly from the types
// callers have at hand: any integer that fits in int64 (bool, int, uint32_t,
// int64_t; not uint64_t/size_t, which could wrap silently — cast them), double,
// text (std::string, std::string_view, const char*), and nullptr for NULL.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, int64_t, double, std::string>;

  // Implicit on purpose: parameter lists read {folder.str(), size, true}.
  Value(std::nullptr_t = nullptr) {}
  template <LosslessInteger T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) {  // a null pointer binds NULL
    if (v != nullptr) v_ = std::string(v);
  }

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

enum class ColumnType { kNull, kInteger, kFloat, kText, kBlob };

// The current row of a running query. Valid only inside the callback it was
// passed to; copy out what you need. Column indexes start at 0 and must be
// below ColumnCount(). Accessors convert as SQLite does (NULL reads as 0 or "").
class Row {
 public:
  int ColumnCount() const;
  ColumnType Type(int i) const;  // storage class of this row's value
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;  // bytes as stored, embedded NULs included

 private:
  friend class detail::Conn;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<core::Result<void>(const Row&)>;

// The connection a Transaction runs on. Only valid inside the callback.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  core::Result<int64_t> Exec(std::string_view sql, std::vector<Value> params = {});
  core::Result<void> Query(std::string_view sql, std::vector<Value> params, const RowFn& on_row);

 private:
  friend class DB;
  explicit Tx(detail::Conn& conn) : conn_(conn) {}
  detail::Conn& conn_;
};

class DB {
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  // Opens the database at `path`: creates missing parent directories (0755)
  // and the file, applies the connection settings, creates the schema and runs
  // the migrations. Prints migration progress on the diagnostic stream.
  static core::Result<std::unique_ptr<DB>> Open(const std::filesystem::path& path);

  DB(PassKey, std::unique_ptr<detail::Pool> pool);
  ~DB();  // Close()
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Applies every numbered migration newer than the recorded version. Each
  // migration's statements and its schema_version row commit together.
  core::Result<void> Migrate();

  // Closes every connection; waits for statements running on other threads to
  // finish first. Idempotent. Afterwards every call fails with "database is
  // closed". A connection the calling thread itself holds (Close from inside a
  // callback) is closed when that callback's call returns.
  void Close();

  // Runs one statement with `params` bound to its placeholders, in order; the
  // count must match. Returns the number of rows it changed (sqlite3_changes).
  core::Result<int64_t> Exec(std::string_view sql, std::vector<Value> params = {});

  // Runs one statement and calls `on_row` for each result row. An error from
  // `on_row` stops the query and is returned unchanged.
  core::Result<void> Query(std::string_view sql, std::vector<Value> params, const RowFn& on_row);

  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT on one connection; rolls back
  // when `fn` fails (its error is returned unchanged), throws, or COMMIT fails.
  // Calls on this DB made by `fn`'s thread join the transaction. Transactions
  // do not nest: a Transaction inside `fn` fails.
  core::Result<void> Transaction(const std::function<core::Result<void>(Tx&)>& fn);

  // Shorthands for state::FileIndex (file_index.h), which owns these statements.
  // The folder's index keyed by relative path, tombstones included; paths of
  // in-flight temporary files (containing ".tmp-tessary", any case) and paths
  // that are not valid UTF-8 are left out.
  core::Result<std::map<std::string, core::FileMetadata>> GetIndex(const core::FolderId& folder);

  // Records a live file or directory, reviving a tombstone at that path.
  // `stamp` is how the file looks on this node's disk now; leave it zero
  // (unknown) when the caller has not taken it from the file it recorded.
  // REQUIRES: the folder has a row in folders (foreign key).
  core::Result<void> UpdateFile(const core::FolderId& folder, std::string_view relative_path,
                                int64_t size, int64_t modified_unix, std::string_view version_hash,
                                bool is_directory, uint32_t file_mode,
                                const core::DiskStamp& stamp = {});

  // Turns the path into a tombstone deleted at `deleted_at_unix`; an empty
  // hash stores core::kDeletedHash. An existing row keeps its size, directory
  // flag and mode. REQUIRES: the folder has a row in folders.
  core::Result<void> MarkDeleted(const core::FolderId& folder, std::string_view relative_path,
                                 int64_t deleted_at_unix, std::string_view version_hash);

 private:
  std::unique_ptr<detail::Pool> pool_;  // constant after construction; synchronizes itself
  std::mutex migrate_mu_;               // one Migrate at a time per DB
};

}  // namespace state
