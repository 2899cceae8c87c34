/*
 * Runs the database layer against real SQLite files in temporary directories: typed parameters,
 * statement checks, transactions, pooled connections, closing and opening. The fixture tests share
 * one small table, t, and read rows through callbacks. Several of them rely on a thread keeping
 * its connection while it is inside a callback: nested calls join that connection, threads parked
 * there force the pool to open more, and Close on another thread has to wait for it. The open
 * tests and the pool test at the end build their own databases, since they need a particular
 * starting state or a pool of one.
 */
#include "state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "state/detail/pool.h"
#include "testing/temp_dir.h"

namespace state {
namespace {

using testing_support::TempDir;

// Despite the name, a failed open only records a test failure and returns null, so the caller must
// check the pointer, as SetUp does. ASSERT macros can't be used here because they need a function
// returning void.
std::unique_ptr<DB> OpenOrDie(const std::filesystem::path& path) {
  auto db = DB::Open(path);
  if (!db) {
    ADD_FAILURE() << "open: " << db.error().message;
    return nullptr;
  }
  return std::move(*db);
}

// The first column of every row, as text.
std::vector<std::string> Column(DB& db, std::string_view sql, std::vector<Value> params = {}) {
  std::vector<std::string> out;
  auto r = db.Query(sql, std::move(params), [&](const Row& row) -> core::Result<void> {
    out.push_back(row.Text(0));
    return {};
  });
  // A failed query marks the test as failed, but the rows read before the error are still
  // returned.
  EXPECT_TRUE(r) << sql << ": " << r.error().message;
  return out;
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();  // keep migration chatter out of the test log
    db_ = OpenOrDie(dir_ / "state.db");
    testing::internal::GetCapturedStderr();
    ASSERT_NE(db_, nullptr);
    // The column has no declared type, so SQLite stores each value as it was bound. A TEXT column
    // would turn 42 into '42' and break the type checks below.
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (v)"));
  }

  // Members are destroyed in reverse order, so db_ goes before the directory that holds its files.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(DBTest, ParametersRoundTripWithTheirTypes) {
  using namespace std::string_literals;
  // The type field is the storage class SQLite reports, not the C++ type that was bound: true
  // comes back as the integer 1. The uint32 case guards against narrowing, since 0xFFFFFFFF
  // squeezed through a signed 32-bit value would read back as -1 instead of 4294967295.
  struct Case {
    const char* name;
    Value value;
    ColumnType type;
    std::function<void(const Row&)> check;
  };
  // The s suffix keeps all three characters; building the string from a plain C string would stop
  // at the NUL and leave just "a".
  const std::string with_nul = "a\0b"s;
  const Case cases[] = {
      {"int", 42, ColumnType::kInteger, [](const Row& r) { EXPECT_EQ(r.Int(0), 42); }},
      {"bool", true, ColumnType::kInteger, [](const Row& r) { EXPECT_EQ(r.Int(0), 1); }},
      {"uint32 max stays positive", uint32_t{0xFFFFFFFF}, ColumnType::kInteger,
       [](const Row& r) { EXPECT_EQ(r.Int(0), 4294967295); }},
      {"int64 min", std::numeric_limits<int64_t>::min(), ColumnType::kInteger,
       [](const Row& r) { EXPECT_EQ(r.Int(0), std::numeric_limits<int64_t>::min()); }},
      {"double", 2.5, ColumnType::kFloat, [](const Row& r) { EXPECT_EQ(r.Double(0), 2.5); }},
      {"string with NUL", with_nul, ColumnType::kText,
       [&](const Row& r) { EXPECT_EQ(r.Text(0), with_nul); }},
      {"string_view", std::string_view("view"), ColumnType::kText,
       [](const Row& r) { EXPECT_EQ(r.Text(0), "view"); }},
      {"C string", "c-str", ColumnType::kText, [](const Row& r) { EXPECT_EQ(r.Text(0), "c-str"); }},
      {"null", nullptr, ColumnType::kNull, [](const Row& r) { EXPECT_TRUE(r.IsNull(0)); }},
      {"null C string", static_cast<const char*>(nullptr), ColumnType::kNull,
       [](const Row& r) { EXPECT_TRUE(r.IsNull(0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Through a table, so the text must survive past the binding call.
    ASSERT_TRUE(db_->Exec("DELETE FROM t"));
    ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (?)", {c.value}));
    // The checks live inside the callback, so without this count a query returning no rows would
    // pass unnoticed.
    int rows = 0;
    auto r = db_->Query("SELECT v FROM t", {}, [&](const Row& row) -> core::Result<void> {
      ++rows;
      EXPECT_EQ(row.ColumnCount(), 1);
      EXPECT_EQ(row.Type(0), c.type);
      c.check(row);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(rows, 1);
  }
}

TEST_F(DBTest, ExecReturnsChangedRows) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1), (2), (3)"));
  // The rows 2 and 3 match and become 12 and 13, while 1 stays as it is, hence a count of 2.
  auto changed = db_->Exec("UPDATE t SET v = v + ? WHERE v >= ?", {10, 2});
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(Column(*db_, "SELECT v FROM t ORDER BY v"),
            (std::vector<std::string>{"1", "12", "13"}));
  // A trailing comment is not a second statement.
  EXPECT_TRUE(db_->Exec("DELETE FROM t WHERE v = 1; -- done"));
}

TEST_F(DBTest, RejectsBadStatements) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<Value> params;
    const char* error;
  };
  // A call takes exactly one statement and exactly as many values as it has placeholders. The DROP
  // TABLE case doubles as a probe: had its second statement run, the insert after the loop would
  // fail.
  const Case cases[] = {
      {"syntax", "SELEC 1", {}, "syntax error"},
      {"too many parameters", "SELECT ?", {1, 2}, "statement takes 1 parameters, got 2"},
      {"too few parameters", "SELECT ?, ?", {1}, "statement takes 2 parameters, got 1"},
      {"two statements", "DELETE FROM t; DROP TABLE t", {}, "more than one statement"},
      {"empty", "  ;", {}, "empty statement"},
      {"unknown table", "SELECT * FROM nowhere", {}, "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->Exec(c.sql, c.params);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  // Nothing above ran: the table is still there.
  EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1)"));
}

TEST_F(DBTest, QueryCallbackErrorStopsTheQuery) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1), (2), (3), (4)"));
  int calls = 0;
  auto r = db_->Query("SELECT v FROM t ORDER BY v", {}, [&](const Row& row) -> core::Result<void> {
    ++calls;
    // Rows arrive in order, so the second call fails and rows 3 and 4 are never delivered. The
    // callback's own code and message must reach the caller unchanged.
    if (row.Int(0) == 2) return core::Fail(core::Errc::kCancelled, "enough");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::Errc::kCancelled);
  EXPECT_EQ(r.error().message, "enough");
  EXPECT_EQ(calls, 2);
  // The abandoned statement was reset: the same query runs in full again.
  EXPECT_EQ(Column(*db_, "SELECT v FROM t ORDER BY v").size(), 4u);
}

TEST_F(DBTest, NestedCallsFromACallbackShareTheConnection) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1), (2), (3)"));
  std::vector<std::string> outer;
  // The outer query must keep its place across the nested one. If the two shared a statement, the
  // inner run would move or reset the outer cursor and the result would not be 1, 2, 3.
  auto r = db_->Query("SELECT v FROM t ORDER BY v", {}, [&](const Row& row) -> core::Result<void> {
    outer.push_back(row.Text(0));
    // The very same SQL while the outer statement is mid-way must not reset it.
    EXPECT_EQ(Column(*db_, "SELECT v FROM t ORDER BY v").size(), 3u);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(outer, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(DBTest, TransactionCommitsOrRollsBack) {
  auto ok = db_->Transaction([](Tx& tx) -> core::Result<void> {
    if (auto r = tx.Exec("INSERT INTO t (v) VALUES (?)", {"kept"}); !r)
      return std::unexpected(r.error());
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().message;

  // Returning an error rolls back both inserts below, including the one made through db_, and
  // hands that same error to the caller.
  auto failed = db_->Transaction([&](Tx& tx) -> core::Result<void> {
    EXPECT_TRUE(tx.Exec("INSERT INTO t (v) VALUES ('via tx')"));
    // A plain DB call from the same thread joins the transaction.
    EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES ('via db')"));
    int seen = 0;
    EXPECT_TRUE(tx.Query("SELECT v FROM t", {}, [&](const Row&) -> core::Result<void> {
      ++seen;
      return {};
    }));
    // One committed row, 'kept', plus the two uncommitted ones: the transaction sees its own
    // writes.
    EXPECT_EQ(seen, 3);
    return core::Fail(core::Errc::kPeer, "peer went away");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, core::Errc::kPeer);
  EXPECT_EQ(failed.error().message, "peer went away");

  // An exception also rolls back, and it passes through to the caller instead of being turned into
  // an error result.
  EXPECT_THROW((void)db_->Transaction([](Tx& tx) -> core::Result<void> {
    (void)tx.Exec("INSERT INTO t (v) VALUES ('thrown')");
    throw std::runtime_error("caller bug");
  }),
               std::runtime_error);

  // The inner call is refused, and the outer callback returns that refusal as its own result, so
  // the outer transaction fails too.
  auto nested = db_->Transaction(
      [&](Tx&) { return db_->Transaction([](Tx&) -> core::Result<void> { return {}; }); });
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message.find("within a transaction"), std::string::npos)
      << nested.error().message;

  // Just the first transaction's row is left, which shows that both the error and the exception
  // undid their inserts.
  EXPECT_EQ(Column(*db_, "SELECT v FROM t"), (std::vector<std::string>{"kept"}));
  // No connection was left inside a transaction: another one can start.
  EXPECT_TRUE(db_->Transaction([](Tx& tx) -> core::Result<void> {
    if (auto r = tx.Exec("DELETE FROM t"); !r) return std::unexpected(r.error());
    return {};
  }));
}

TEST_F(DBTest, EveryPooledConnectionGetsTheSettings) {
  ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES ('f', 'F', '/f')"));
  // Each thread parks inside a callback until all hold a connection, so the
  // pool must have opened kMaxConnections distinct ones.
  std::latch all_holding(kMaxConnections);
  // Declared after the latch, so the threads are joined before the latch they use is destroyed,
  // even on an early exit.
  std::vector<std::jthread> threads;
  for (int i = 0; i < kMaxConnections; ++i) {
    threads.emplace_back([&, i] {
      auto r = db_->Query("SELECT 1", {}, [&](const Row&) -> core::Result<void> {
        // The latch opens once kMaxConnections callbacks are active at the same time. A pool that
        // allowed fewer would leave these threads waiting here.
        all_holding.arrive_and_wait();
        // A temp table is private to its connection: a shared one would clash.
        EXPECT_TRUE(db_->Exec("CREATE TEMP TABLE mine (x)")) << "connections are not distinct";
        EXPECT_EQ(Column(*db_, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        EXPECT_EQ(Column(*db_, "PRAGMA busy_timeout"), std::vector<std::string>{"30000"});
        EXPECT_EQ(Column(*db_, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
        EXPECT_EQ(Column(*db_, "PRAGMA synchronous"), std::vector<std::string>{"1"});
        // The parent folder does not exist, so the insert must fail on the foreign key. Adding i
        // gives each thread its own path, which keeps the rows from clashing with one another.
        auto orphan = db_->Exec(
            "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash) "
            "VALUES (?, ?, 1, 1, 'h')",
            {"no-such-folder", "x" + std::to_string(i)});
        EXPECT_FALSE(orphan);
        if (!orphan) {
          EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
        }
        return {};
      });
      EXPECT_TRUE(r) << r.error().message;
    });
  }
  // Clearing the vector joins every thread, so all the inserts have been tried before the count is
  // read.
  threads.clear();
  EXPECT_EQ(Column(*db_, "SELECT COUNT(*) FROM file_index"), std::vector<std::string>{"0"});
}

TEST_F(DBTest, CloseIsIdempotentAndLaterCallsFail) {
  db_->Close();
  db_->Close();
  const core::FolderId folder("f");
  // Calls that return a value are wrapped to drop it, so that all the operations fit one signature
  // and one loop can check them.
  const std::pair<const char*, std::function<core::Result<void>()>> ops[] = {
      {"Exec",
       [&]() -> core::Result<void> {
         auto r = db_->Exec("SELECT 1");
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"Query",
       [&] {
         return db_->Query("SELECT 1", {}, [](const Row&) -> core::Result<void> { return {}; });
       }},
      {"Transaction",
       [&] { return db_->Transaction([](Tx&) -> core::Result<void> { return {}; }); }},
      {"Migrate", [&] { return db_->Migrate(); }},
      {"GetIndex",
       [&]() -> core::Result<void> {
         auto r = db_->GetIndex(folder);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"UpdateFile", [&] { return db_->UpdateFile(folder, "a", 1, 1, "h", false, 0644); }},
      {"MarkDeleted", [&] { return db_->MarkDeleted(folder, "a", 1, ""); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("database is closed"), std::string::npos) << r.error().message;
  }
}

TEST_F(DBTest, CloseWaitsForStatementsOnOtherThreads) {
  // Close must not start before the other thread is inside its callback, or there would be no held
  // connection to wait for.
  std::latch holding(1);
  std::atomic<bool> finished{false};
  std::jthread user([&] {
    (void)db_->Query("SELECT 1", {}, [&](const Row&) -> core::Result<void> {
      holding.count_down();
      // Keep the connection until Close has begun (new calls start failing).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // A failing Exec is the sign that Close has begun, because new calls are refused even on a
      // thread that still holds a connection. The deadline ends the loop if that never happens.
      while (db_->Exec("SELECT 1") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      // Set while the connection is still held, so finding it true right after Close returns shows
      // that Close waited for the callback.
      finished = true;
      return {};
    });
  });
  holding.wait();
  db_->Close();
  EXPECT_TRUE(finished);
  // The last connection to close checkpoints and removes the WAL file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.db-wal"));
}

TEST_F(DBTest, CloseFromInsideACallbackDoesNotDeadlock) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1), (2)"));
  int rows = 0;
  auto r = db_->Query("SELECT v FROM t", {}, [&](const Row&) -> core::Result<void> {
    ++rows;
    // This thread holds the connection that Close would wait for, so waiting here would never end.
    // Close has to return at once and refuse new calls, while the running query still delivers its
    // second row. The WAL check at the end shows that the connection is closed once the query is
    // over.
    db_->Close();
    auto later = db_->Exec("SELECT 1");
    EXPECT_FALSE(later);
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(rows, 2);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.db-wal"));
}

TEST(DBOpen, CreatesMissingDirectories) {
  TempDir dir;
  const auto path = dir / "a/b/c/state.db";
  testing::internal::CaptureStderr();
  auto db = DB::Open(path);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  // The umask can be read only by replacing it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(sub);
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0);
    // Masking with 07777 drops the file type bits and keeps the permissions. With a umask of 022
    // the expected mode is 0755, with 077 it is 0700.
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
  }
}

TEST(DBOpen, FailsCleanly) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    const char* db_path;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"file where a directory must go",
       [](const TempDir& d) { testing_support::WriteFile(d / "blocker", "x"); },
       "blocker/sub/state.db", "failed to create db directory: mkdir "},
      {"directory where the file must go",
       [](const TempDir& d) { std::filesystem::create_directories(d / "state.db"); }, "state.db",
       "failed to open database: "},
      {"not a database",
       [](const TempDir& d) {
         // The first byte comes out as 13, so the file can't start with SQLite's header text.
         // SQLite reads the header only when the file is first used, not when it is opened, which
         // is why this case expects the connect message and not the open one.
         std::string junk(8192, '\0');
         for (size_t i = 0; i < junk.size(); ++i)
           junk[i] = static_cast<char>((i * 7919 + 13) % 251);
         testing_support::WriteFile(d / "state.db", junk);
       },
       "state.db", "failed to connect to database: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    testing::internal::CaptureStderr();
    auto db = DB::Open(dir / c.db_path);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest of the message may vary.
    EXPECT_EQ(db.error().message.rfind(c.error_prefix, 0), 0u) << db.error().message;
    // An open that fails must not have reached the point of logging migrations.
    EXPECT_EQ(err.find("MIGRATIONS"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace state

namespace state::detail {
namespace {

// A thread waiting for a connection must not hold up the node's stop: the
// wait ends with "cancelled" once stop is requested or the pool closes.
TEST(Pool, AWaitForAConnectionEndsOnStopOrClose) {
  testing_support::TempDir tmp;
  const std::string path = (tmp / "pool.db").string();
  struct Case {
    const char* name;
    bool by_close;
  };
  for (const Case c : {Case{"stop requested", false}, Case{"pool closed", true}}) {
    SCOPED_TRACE(c.name);
    // With a limit of one connection, the second Acquire has no choice but to wait.
    Pool pool(path, 1);
    auto first = pool.Acquire();  // the only connection, held by this thread
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // The optional lets the test give the connection back at a chosen moment. Being declared after
    // the pool, it also returns the lease before the pool is destroyed in the stop case.
    std::optional<Pool::Lease> held;
    held.emplace(std::move(*first));
    std::atomic<bool> done{false};
    core::Result<void> outcome;
    std::jthread waiter([&](std::stop_token stop) {
      auto lease = pool.Acquire(stop);
      // The outcome is written before done is set, so a thread that sees done as true can read the
      // outcome without a race.
      outcome = lease ? core::Result<void>{} : std::unexpected(lease.error());
      done = true;
    });
    if (c.by_close) {
      // Close waits for held connections, so it runs beside the lease.
      std::jthread closer([&] { pool.Close(); });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The waiter has to finish while the lease is still held. That proves closing the pool ended
      // the wait, not a connection becoming free.
      while (!done.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(done.load());
      // This must come before the end of the block, where the closer thread is joined: Close would
      // otherwise still be waiting for this lease and the join would never return.
      held.reset();  // returns the connection; Close can finish
    } else {
      waiter.request_stop();
      waiter.join();
    }
    ASSERT_TRUE(done.load());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, core::Errc::kCancelled);
  }
}

}  // namespace
}  // namespace state::detail
