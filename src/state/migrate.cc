#include "state/state.h"

#include <fmt/format.h>

#include <string>

#include "core/diag.h"
#include "state/detail/pool.h"
#include "state/detail/schema.h"
#include "state/detail/sqlite.h"

namespace state {
namespace {

// A file created by a current node already has every column and table, so an
// ALTER from an older migration fails this way; the migration counts as done.
bool AlreadyApplied(const core::Error& e) {
  return e.message.find("duplicate column") != std::string::npos ||
         e.message.find("already exists") != std::string::npos;
}

core::Result<void> RunStatements(detail::Conn& c, const detail::Migration& m) {
  for (const char* sql : m.statements) {
    if (auto r = c.Exec(sql, {}); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

core::Result<void> Record(detail::Conn& c, const detail::Migration& m) {
  auto r = c.Exec(
      "INSERT OR REPLACE INTO schema_version(version, applied_at, description) "
      "VALUES(?, strftime('%s','now'), ?)",
      {m.version, m.description});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

core::Result<int64_t> CurrentVersion(detail::Conn& c) {
  int64_t version = 0;
  auto r = c.Query("SELECT COALESCE(MAX(version), 0) FROM schema_version", {},
                   [&](const Row& row) -> core::Result<void> {
                     version = row.Int(0);
                     return {};
                   });
  if (!r) return std::unexpected(std::move(r.error()));
  return version;
}

// Applies one migration. Its statements and its schema_version row commit
// together, so a crash never leaves it applied but unrecorded or half done.
core::Result<void> Apply(detail::Conn& c, const detail::Migration& m) {
  auto applying_failed = [&](core::Error e) {
    core::Diag("MIGRATIONS: Error applying migration {}: {}", m.version, e.message);
    return core::WrapFail(std::move(e), fmt::format("migration {}", m.version));
  };
  auto record_failed = [&](core::Error e) {
    core::Diag("MIGRATIONS: Failed to record migration version: {}", e.message);
    return core::WrapFail(std::move(e), fmt::format("record migration {}", m.version));
  };

  if (auto r = c.ExecScript("BEGIN IMMEDIATE"); !r) return applying_failed(std::move(r.error()));
  detail::RollbackGuard guard(c);

  if (auto ran = RunStatements(c, m); !ran) {
    guard.Rollback();  // drop any statements of this migration that did run
    if (!AlreadyApplied(ran.error())) return applying_failed(std::move(ran.error()));
    core::Diag("MIGRATIONS: Warning (already applied): {}", ran.error().message);
    if (auto r = Record(c, m); !r) return record_failed(std::move(r.error()));
    return {};
  }

  if (auto r = Record(c, m); !r) return record_failed(std::move(r.error()));
  if (auto r = c.ExecScript("COMMIT"); !r) return record_failed(std::move(r.error()));
  guard.Disarm();
  return {};
}

}  // namespace

core::Result<void> DB::Migrate() {
  // Two threads migrating at once would both see the old version and apply
  // everything twice.
  std::lock_guard migrate_lock(migrate_mu_);
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  detail::Conn& c = **conn;

  if (auto r = c.ExecScript(detail::kCreateSchemaVersion); !r) {
    return core::WrapFail(std::move(r.error()), "create schema_version");
  }
  // Not knowing the version is no reason to run every migration again.
  auto version = CurrentVersion(c);
  if (!version) return core::WrapFail(std::move(version.error()), "read schema version");
  const int64_t current = *version;
  core::Diag("MIGRATIONS: Current database version: {}", current);

  int applied = 0;
  for (const detail::Migration& m : detail::kMigrations) {
    if (m.version <= current) continue;
    core::Diag("MIGRATIONS: Applying migration {}: {}", m.version, m.description);
    if (auto r = Apply(c, m); !r) return r;
    ++applied;
  }

  if (applied == 0) {
    core::Diag("MIGRATIONS: Database up to date");
  } else {
    core::Diag("MIGRATIONS: Applied {} migrations, now at version {}", applied,
               detail::kMigrations.back().version);
  }
  return {};
}

}  // namespace state
