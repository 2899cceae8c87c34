#include "tracking/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "core/diag.h"
#include "core/fd.h"
#include "crypto/crypto.h"
#include "logging/logging.h"
#include "tracking/ignore.h"
#include "tracking/walk.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHashBuffer = 1 << 20;
// Rows written per transaction during a full scan: large enough that a cold
// scan of many small files is not bound by commits, small enough that other
// writers are never held up for long.
constexpr size_t kBatchRows = 512;

constexpr const char* kUpsertSql =
    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
    "is_deleted, is_directory, deleted_at) VALUES (?, ?, ?, ?, ?, 0, ?, 0) "
    "ON CONFLICT(folder_id, relative_path) DO UPDATE SET modified_unix = excluded.modified_unix, "
    "size = excluded.size, version_hash = excluded.version_hash, is_deleted = 0, "
    "is_directory = excluded.is_directory, deleted_at = 0";

ItemInfo InfoFromStat(const struct stat& st) {
  return ItemInfo{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size),
                  S_ISDIR(st.st_mode)};
}

struct LiveRow {
  int64_t modified;
  int64_t size;
};

std::string ErrText(int err) { return std::strerror(err); }

std::string_view BaseName(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

core::Result<std::string> HashRegularFile(const fs::path& path) {
  core::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(core::ErrnoError(errno, "open " + path.string()));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    return std::unexpected(core::ErrnoError(errno, "stat " + path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(core::Errc::kInvalidArgument, path.string() + " is not a regular file");
  }
  ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kHashBuffer]);
  crypto::Sha256 sha;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.get(), kHashBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::ErrnoError(errno, "read " + path.string()));
    if (n == 0) break;
    sha.Update(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n)));
  }
  return sha.FinishHex();
}

bool HoldsVersion(state::DB& db, const core::FolderId& folder, std::string_view rel,
                  const fs::path& full, std::string_view hash, int64_t size) {
  bool match = false;
  int64_t row_modified = 0;
  (void)db.Query(
      "SELECT version_hash, size, modified_unix FROM file_index WHERE folder_id = ? AND "
      "relative_path = ? AND is_deleted = 0",
      {folder.str(), rel}, [&](const state::Row& r) -> core::Result<void> {
        match = r.Text(0) == hash && r.Int(1) == size;
        row_modified = r.Int(2);
        return {};
      });
  if (!match) return false;
  struct stat st {};
  return ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size &&
         static_cast<int64_t>(st.st_mtim.tv_sec) == row_modified;
}

// Index rows of one full scan, committed in transactions of kBatchRows.
class Scanner::Batch {
 public:
  struct Row {
    std::string rel;
    ItemInfo info;
    std::string hash;
  };
  Batch(state::DB& db, const core::FolderId& folder) : db_(db), folder_(folder) {}
  ~Batch() { Flush(); }

  void Add(Row row) {
    rows_.push_back(std::move(row));
    if (rows_.size() >= kBatchRows) Flush();
  }

  void Flush() {
    if (rows_.empty()) return;
    auto r = db_.Transaction([&](state::Tx& tx) -> core::Result<void> {
      for (const Row& row : rows_) {
        auto e = tx.Exec(kUpsertSql, {folder_.str(), row.rel, row.info.modified, row.info.size,
                                      row.hash, row.info.is_directory});
        if (!e) return std::unexpected(e.error());
      }
      return {};
    });
    if (!r) core::Diag("Error updating file index in DB: {}", r.error().message);
    rows_.clear();
  }

 private:
  state::DB& db_;
  const core::FolderId& folder_;
  std::vector<Row> rows_;
};

Scanner::Scanner(state::DB& db, Options options) : db_(db), options_(std::move(options)) {
  CleanupTempRows();
  cleanup_thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(cleanup_mu_);
    if (cleanup_cv_.wait_for(lock, stop, options_.first_temp_cleanup, [] { return false; })) {
      return;
    }
    if (stop.stop_requested()) return;
    lock.unlock();
    CleanupOrphanedTempFiles();
  });
}

Scanner::~Scanner() {
  cleanup_thread_.request_stop();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

void Scanner::CleanupTempRows() {
  auto n = db_.Exec("DELETE FROM file_index WHERE relative_path LIKE '%.tmp-tessary%'");
  if (!n) {
    core::Diag("SCANNER: Error cleaning up temp file entries: {}", n.error().message);
  } else if (*n > 0) {
    core::Diag("SCANNER: Cleaned up {} stale temp file entries from database", *n);
  }
}

core::Result<std::string> Scanner::HashForIndex(const fs::path& root, const fs::path& full,
                                                bool is_directory, bool is_link) {
  if (is_directory) return std::string(core::kDirectoryHash);
  if (!is_link) return HashRegularFile(full);
  // A link is content of the folder only when it ends at a regular file
  // inside the folder; anything else (a file elsewhere, a device, a
  // directory) would expose or hang on what is outside.
  std::error_code ec;
  const fs::path target = fs::canonical(full, ec);
  if (ec) return core::Fail(core::Errc::kNotFound, "broken link: " + ec.message());
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return core::Fail(core::Errc::kNotFound, "folder root: " + ec.message());
  const std::string t = target.string(), r = real_root.string();
  if (!(t.size() > r.size() && t.compare(0, r.size(), r) == 0 &&
        (r == "/" || t[r.size()] == '/'))) {
    return core::Fail(core::Errc::kPermission, "link leads outside the folder");
  }
  return HashRegularFile(target);
}

bool Scanner::Reindex(std::string_view rel, const ItemInfo& info, const core::Folder& folder,
                      const fs::path& full, bool is_link, Batch* batch) {
  if (is_link && info.is_directory) return false;
  core::Diag("Indexing changed item: {} (Dir: {})", rel, info.is_directory);
  auto hash = HashForIndex(folder.local_path, full, info.is_directory, is_link);
  if (!hash) {
    core::Diag("Error hashing file {}: {}", rel, hash.error().message);
    return false;
  }
  if (batch != nullptr) {
    batch->Add({std::string(rel), info, std::move(*hash)});
    return true;
  }
  auto r = db_.Exec(kUpsertSql, {folder.id.str(), rel, info.modified, info.size, *hash,
                                 info.is_directory});
  if (!r) core::Diag("Error updating file index in DB: {}", r.error().message);
  return true;
}

bool Scanner::UpdateFileIndexIfNeeded(std::string_view rel, const ItemInfo& info,
                                      const core::Folder& folder) {
  if (IsTempName(BaseName(rel))) return false;
  LiveRow row{0, 0};
  bool found = false;
  (void)db_.Query(
      "SELECT modified_unix, size FROM file_index WHERE folder_id = ? AND relative_path = ? "
      "AND is_deleted = 0",
      {folder.id.str(), rel}, [&](const state::Row& r) -> core::Result<void> {
        row = {r.Int(0), r.Int(1)};
        found = true;
        return {};
      });
  if (found && row.modified == info.modified && row.size == info.size) return false;
  const fs::path full = fs::path(folder.local_path) / rel;
  struct stat lst {};
  const bool is_link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return Reindex(rel, info, folder, full, is_link, nullptr);
}

core::Result<int64_t> Scanner::ScanFolder(const core::Folder& folder) {
  core::Diag("Starting full scan for folder '{}' ({})", folder.label, folder.local_path);
  const fs::path root = folder.local_path;
  const IgnorePatterns ignore = LoadIgnorePatterns(root);

  // One query for the whole folder instead of one per item: an unchanged
  // folder is then a stat walk and nothing else.
  std::unordered_map<std::string, LiveRow> live;
  (void)db_.Query(
      "SELECT relative_path, modified_unix, size FROM file_index WHERE folder_id = ? AND "
      "is_deleted = 0",
      {folder.id.str()}, [&](const state::Row& r) -> core::Result<void> {
        live.emplace(r.Text(0), LiveRow{r.Int(1), r.Int(2)});
        return {};
      });

  std::set<std::string> seen;
  std::vector<std::string> unreadable;
  int64_t changes = 0;
  int root_error = 0;
  bool root_not_dir = false;
  {
    Batch batch(db_, folder.id);
    Walk(root, "", /*follow_start=*/true, [&](const WalkEntry& e) -> WalkStep {
      if (e.err != 0) {
        logging::Warn("SCANNER", "Error accessing path '{}': {} (skipping)", e.full.string(),
                      ErrText(e.err));
        if (e.rel.empty()) {
          root_error = e.err;
        } else if (e.listing_failed) {
          unreadable.emplace_back(e.rel);
        }
        return WalkStep::kContinue;
      }
      const bool is_dir = S_ISDIR(e.st->st_mode);
      if (e.rel.empty()) {
        if (!is_dir) root_not_dir = true;
        return WalkStep::kContinue;
      }
      if (ignore.ShouldIgnore(e.rel)) return is_dir ? WalkStep::kSkipDir : WalkStep::kContinue;
      seen.emplace(e.rel);
      const ItemInfo info = InfoFromStat(*e.st);
      if (auto it = live.find(std::string(e.rel));
          it != live.end() && it->second.modified == info.modified && it->second.size == info.size) {
        return WalkStep::kContinue;
      }
      if (Reindex(e.rel, info, folder, e.full, S_ISLNK(e.st->st_mode), &batch)) ++changes;
      return WalkStep::kContinue;
    });
  }
  if (root_error != 0 || root_not_dir) {
    core::Error err = root_error != 0 ? core::ErrnoError(root_error, folder.local_path)
                                      : core::Error{core::Errc::kInvalidArgument,
                                                    folder.local_path + " is not a directory"};
    if (root_not_dir) {
      logging::Warn("SCANNER", "Error accessing path '{}': {} (skipping)", folder.local_path,
                    "not a directory");
    }
    logging::Error("SCANNER", "Critical error walking folder '{}': {}", folder.label, err.message);
    return std::unexpected(std::move(err));
  }
  changes += DetectDeletions(folder, seen, unreadable);
  core::Diag("Finished full scan for folder '{}'. Changes: {}", folder.label, changes);
  return changes;
}

int64_t Scanner::DetectDeletions(const core::Folder& folder, const std::set<std::string>& seen,
                                 const std::vector<std::string>& unreadable) {
  std::vector<std::string> gone;
  auto q = db_.Query("SELECT relative_path FROM file_index WHERE folder_id = ? AND is_deleted = 0",
                     {folder.id.str()}, [&](const state::Row& r) -> core::Result<void> {
                       std::string p = r.Text(0);
                       if (seen.contains(p)) return {};
                       for (const std::string& d : unreadable) {
                         if (p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 &&
                                        p[d.size()] == '/')) {
                           return {};
                         }
                       }
                       gone.push_back(std::move(p));
                       return {};
                     });
  if (!q) {
    core::Diag("Error querying file index for deletions: {}", q.error().message);
    return 0;
  }
  for (const std::string& p : gone) MarkAsDeleted(folder.id, p);
  return static_cast<int64_t>(gone.size());
}

void Scanner::MarkAsDeleted(const core::FolderId& folder, std::string_view rel) {
  const int64_t t = core::ToUnixSeconds(options_.now());
  auto n = db_.Exec(
      "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
      "is_deleted, is_directory, deleted_at) VALUES (?, ?, ?, 0, 'deleted', 1, 0, ?) "
      "ON CONFLICT(folder_id, relative_path) DO UPDATE SET is_deleted = 1, "
      "modified_unix = excluded.modified_unix, deleted_at = excluded.deleted_at",
      {folder.str(), rel, t, t});
  if (!n) {
    core::Diag("Error marking file as deleted: {}", n.error().message);
    return;
  }
  core::Diag("SCANNER: Created tombstone for {} (affected: {}, timestamp: {})", rel, *n, t);
  // Everything below rel sorts between "rel/" and "rel0" ('0' follows '/'),
  // which compares bytes exactly and lets the primary key serve the range.
  const std::string lo = std::string(rel) + "/";
  const std::string hi = std::string(rel) + "0";
  auto children = db_.Exec(
      "UPDATE file_index SET is_deleted = 1, modified_unix = ?, deleted_at = ? "
      "WHERE folder_id = ? AND relative_path >= ? AND relative_path < ?",
      {t, t, folder.str(), lo, hi});
  if (children && *children > 0) {
    core::Diag("SCANNER: Also marked {} children as deleted for {}", *children, rel);
  }
}

core::Result<void> Scanner::ScanSubPath(const fs::path& path, const core::Folder& folder) {
  core::Diag("Scanning sub-path '{}' in folder '{}'", path.string(), folder.label);
  const fs::path root = fs::path(folder.local_path).lexically_normal();
  const fs::path start = path.lexically_normal();
  const fs::path rel_start = start.lexically_relative(root);
  if (rel_start.empty() || *rel_start.begin() == "..") {
    return core::Fail(core::Errc::kInvalidArgument,
                      start.string() + " is not inside " + root.string());
  }
  const std::string start_rel = rel_start == "." ? "" : rel_start.generic_string();
  int walk_error = 0;
  Walk(start, start_rel, /*follow_start=*/start_rel.empty(), [&](const WalkEntry& e) -> WalkStep {
    if (e.err != 0) {
      core::Diag("SCANNER: Error scanning subpath '{}': {}", e.full.string(), ErrText(e.err));
      if (e.rel == start_rel) walk_error = e.err;
      return WalkStep::kContinue;
    }
    if (e.rel.empty()) return WalkStep::kContinue;  // the folder root is never indexed
    // Transfers' own temporary files are never index content.
    if (IsTempName(BaseName(e.rel))) return WalkStep::kContinue;
    UpdateFileIndexIfNeeded(e.rel, InfoFromStat(*e.st), folder);
    return WalkStep::kContinue;
  });
  if (walk_error != 0) return std::unexpected(core::ErrnoError(walk_error, start.string()));
  return {};
}

void Scanner::CleanupExpiredTombstones() {
  // Thirty calendar days back in local time, as a person would count them.
  std::time_t now = static_cast<std::time_t>(core::ToUnixSeconds(options_.now()));
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday -= kTombstoneRetentionDays;
  tm.tm_isdst = -1;
  const int64_t cutoff = static_cast<int64_t>(std::mktime(&tm));
  auto n = db_.Exec(
      "DELETE FROM file_index WHERE is_deleted = 1 AND deleted_at > 0 AND deleted_at < ?",
      {cutoff});
  if (!n) {
    core::Diag("SCANNER: Error cleaning up tombstones: {}", n.error().message);
  } else if (*n > 0) {
    core::Diag("SCANNER: Cleaned up {} expired tombstones (older than {} days)", *n,
               kTombstoneRetentionDays);
  }
}

int64_t Scanner::CleanupOrphanedTempFiles() {
  struct FolderRow {
    std::string id, label, path;
  };
  std::vector<FolderRow> folders;
  auto q = db_.Query("SELECT id, label, local_path FROM folders", {},
                     [&](const state::Row& r) -> core::Result<void> {
                       folders.push_back({r.Text(0), r.Text(1), r.Text(2)});
                       return {};
                     });
  if (!q) {
    core::Diag("SCANNER: Error querying folders for temp cleanup: {}", q.error().message);
    return 0;
  }
  int64_t removed = 0;
  for (const FolderRow& f : folders) {
    const int64_t now = core::ToUnixSeconds(options_.now());
    Walk(f.path, "", /*follow_start=*/true, [&](const WalkEntry& e) -> WalkStep {
      if (e.err != 0 || S_ISDIR(e.st->st_mode)) return WalkStep::kContinue;
      const std::string name = e.full.filename().string();
      if (!IsTempName(name)) return WalkStep::kContinue;
      const std::string full = e.full.string();
      const size_t cut = name.ends_with(kPushTempSuffix) ? kPushTempSuffix.size()
                                                         : kDownloadTempSuffix.size();
      const std::string target = full.substr(0, full.size() - cut);
      const int64_t age = now - static_cast<int64_t>(e.st->st_mtim.tv_sec);
      // A young file, or one a transfer holds, is someone's work in progress
      // (or the start of a resumed download): never pull it away.
      if (age <= options_.stale_temp_age.count()) return WalkStep::kContinue;
      if (options_.active_temps != nullptr && options_.active_temps->IsActive(e.full)) {
        return WalkStep::kContinue;
      }
      struct stat tst {};
      const bool target_exists = ::lstat(target.c_str(), &tst) == 0;
      if (::unlink(full.c_str()) != 0) return WalkStep::kContinue;
      ++removed;
      if (target_exists) {
        core::Diag("SCANNER: Removed orphaned temp file '{}' (original exists)", full);
      } else {
        core::Diag("SCANNER: Removed stale temp file '{}' (age: {})", full,
                   core::FormatDuration(std::chrono::seconds(age)));
      }
      return WalkStep::kContinue;
    });
  }
  if (removed > 0) core::Diag("SCANNER: Cleaned up {} orphaned temp files", removed);
  return removed;
}

}  // namespace tracking
