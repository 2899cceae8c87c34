#include "tracking/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/fd.h"
#include "crypto/crypto.h"
#include "logging/logging.h"
#include "state/folders.h"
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

constexpr int64_t kNanos = 1'000'000'000;

// Names that are not valid UTF-8 warned about so far; past this many the
// record starts over, so a tree of countless such names cannot grow it.
constexpr size_t kMaxWarnedNames = 4096;

// With a stamp the row's time is not compared: it is the version's time,
// which runs ahead of the disk's for content that replaced a newer version
// (see UpsertScanned); the stamp holds the disk's own time to the nanosecond.
bool SameAsRow(const state::LiveStamp& row, const ItemInfo& info) {
  if (row.stamp.known()) return row.size == info.size && row.stamp == info.stamp;
  return row.modified == info.modified && row.size == info.size;
}

// A row without a stamp that matches on time and size gets the item's stamp.
bool NeedsStamp(const state::LiveStamp& row, const ItemInfo& info) {
  return !row.stamp.known() && info.stamp.known();
}

// A name that is not UTF-8 with its bytes outside printable ASCII as \xNN,
// so a log line stays readable text whatever the name holds.
std::string Printable(std::string_view s) {
  if (state::IsValidUtf8(s)) return std::string(s);
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string ErrText(int err) { return std::strerror(err); }

}  // namespace

namespace {

// Streams the content of the open regular file `fd` from its start.
core::Result<std::string> HashOpenFile(int fd, const fs::path& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return std::unexpected(core::ErrnoError(errno, "seek " + path.string()));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kHashBuffer]);
  crypto::Sha256 sha;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::ErrnoError(errno, "read " + path.string()));
    if (n == 0) break;
    sha.Update(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n)));
  }
  return sha.FinishHex();
}

// Opens without following a final link and without blocking; refuses
// anything but a regular file (a FIFO or device would hang or never end).
core::Result<core::UniqueFd> OpenRegular(const fs::path& path, struct stat* st) {
  core::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(core::ErrnoError(errno, "open " + path.string()));
  if (::fstat(f.get(), st) != 0) {
    return std::unexpected(core::ErrnoError(errno, "stat " + path.string()));
  }
  if (!S_ISREG(st->st_mode)) {
    return core::Fail(core::Errc::kInvalidArgument, path.string() + " is not a regular file");
  }
  return f;
}

bool SameContentStat(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

ItemInfo ItemInfoFromStat(const struct stat& st) {
  const bool dir = S_ISDIR(st.st_mode);
  return ItemInfo{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size), dir,
                  dir ? core::DiskStamp{} : core::StampOf(st)};
}

core::Result<std::string> HashRegularFile(const fs::path& path) {
  struct stat st {};
  auto f = OpenRegular(path, &st);
  if (!f) return std::unexpected(std::move(f.error()));
  return HashOpenFile(f->get(), path);
}

core::Result<StableHash> HashStableFile(const fs::path& path) {
  struct stat before {};
  auto f = OpenRegular(path, &before);
  if (!f) return std::unexpected(std::move(f.error()));
  for (int attempt = 0; attempt < kMaxHashAttempts; ++attempt) {
    auto hash = HashOpenFile(f->get(), path);
    if (!hash) return std::unexpected(std::move(hash.error()));
    struct stat after {};
    if (::fstat(f->get(), &after) != 0) {
      return std::unexpected(core::ErrnoError(errno, "stat " + path.string()));
    }
    // A writer that kept the size and the second would otherwise leave a
    // hash of half old, half new content under the new file's time.
    if (SameContentStat(before, after)) return StableHash{std::move(*hash), after};
    before = after;
  }
  return core::Fail(core::Errc::kIo, path.string() + " changed while hashing");
}

bool HoldsVersion(state::DB& db, const core::FolderId& folder, std::string_view rel,
                  const fs::path& full, std::string_view hash, int64_t size) {
  auto row = state::FileIndex(db).Lookup(folder, rel);
  if (!row) {
    logging::Warn("SCANNER", "Index lookup for '{}' failed: {}", rel, row.error().message);
    return false;
  }
  if (!*row || (*row)->is_deleted || (*row)->version_hash != hash || (*row)->size != size) {
    return false;
  }
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  const core::DiskStamp& stamp = (*row)->stamp;
  return stamp.known() ? stamp == core::StampOf(st)
                       : static_cast<int64_t>(st.st_mtim.tv_sec) == (*row)->modified;
}

// Index rows of one full scan, committed in transactions of kBatchRows.
class Scanner::Batch {
 public:
  Batch(state::FileIndex& index, const core::FolderId& folder) : index_(index), folder_(folder) {}
  ~Batch() { (void)Flush(); }  // a failure was logged; the scan already reported it or ends

  void Add(state::ScannedItem item) {
    changed_.push_back(std::move(item));
    if (changed_.size() >= kBatchRows) (void)Flush();  // kept in error()
  }
  void AddStamp(state::ScannedItem item) {
    stamps_.push_back(std::move(item));
    if (stamps_.size() >= kBatchRows) (void)Flush();  // kept in error()
  }

  // Writes what is pending; the first failure stays in error().
  bool Flush() {
    auto r = index_.UpsertScanned(folder_, changed_);
    auto s = index_.AdoptStamps(folder_, stamps_);
    changed_.clear();
    stamps_.clear();
    for (core::Error* e : {r ? nullptr : &r.error(), s ? nullptr : &s.error()}) {
      if (e == nullptr) continue;
      logging::Error("SCANNER", "Error updating file index: {}", e->message);
      if (!error_) error_ = std::move(*e);
    }
    return !error_;
  }
  const std::optional<core::Error>& error() const { return error_; }

 private:
  state::FileIndex& index_;
  const core::FolderId& folder_;
  std::vector<state::ScannedItem> changed_;
  std::vector<state::ScannedItem> stamps_;
  std::optional<core::Error> error_;
};

Scanner::Scanner(state::DB& db, Options options)
    : db_(db), index_(db), options_(std::move(options)) {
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
  auto n = index_.DeleteTempRows();
  if (!n) {
    core::Diag("SCANNER: Error cleaning up temp file entries: {}", n.error().message);
  } else if (*n > 0) {
    core::Diag("SCANNER: Cleaned up {} stale temp file entries from database", *n);
  }
}

std::shared_ptr<const FolderRules> Scanner::RulesFor(const core::Folder& folder) {
  RuleSets& sets = options_.rules != nullptr ? *options_.rules : own_rules_;
  return sets.For(folder.id, folder.local_path);
}

Scanner::Admission Scanner::Admit(const FolderRules& rules, std::string_view rel, bool walked) {
  if (!state::IsValidUtf8(rel)) {
    bool first = false;
    {
      std::lock_guard lock(warned_mu_);
      if (warned_names_.size() >= kMaxWarnedNames) warned_names_.clear();
      first = warned_names_.emplace(rel).second;
    }
    if (first) {
      logging::Warn("SCANNER",
                    "Not syncing '{}': its name is not valid UTF-8 (the file stays as it is)",
                    Printable(rel));
    }
    return Admission::kBadName;
  }
  const bool ignored = walked ? rules.IgnoresEntry(rel) : rules.Ignores(rel);
  return ignored ? Admission::kIgnored : Admission::kIndex;
}

core::Result<std::pair<std::string, ItemInfo>> Scanner::HashForIndex(const fs::path& root,
                                                                     const fs::path& full,
                                                                     const ItemInfo& info,
                                                                     bool is_link) {
  if (info.is_directory) return std::pair{std::string(core::kDirectoryHash), info};
  if (!is_link) {
    auto h = HashStableFile(full);
    if (!h) return std::unexpected(std::move(h.error()));
    // The row describes what was hashed, not what the walk saw before.
    return std::pair{std::move(h->hash), ItemInfoFromStat(h->st)};
  }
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
  auto h = HashRegularFile(target);
  if (!h) return std::unexpected(std::move(h.error()));
  return std::pair{std::move(*h), info};
}

bool Scanner::Reindex(std::string_view rel, const ItemInfo& info, const core::Folder& folder,
                      const fs::path& full, bool is_link, const state::LiveStamp* row,
                      bool arrived, Batch* batch) {
  if (is_link && info.is_directory) return false;
  core::Diag("Indexing changed item: {} (Dir: {})", rel, info.is_directory);
  auto hashed = HashForIndex(folder.local_path, full, info, is_link);
  if (!hashed) {
    // Left to the next scan or watch event; the row (if any) stays as it was.
    core::Diag("Error hashing file {}: {}", rel, hashed.error().message);
    return false;
  }
  const ItemInfo& got = hashed->second;
  // The same content again (a chmod, a touch, a rewrite with the same
  // bytes): news only when it moves the version's time forward, as the row
  // keeps the later time. Rare enough to look the hash up here rather than
  // hold every row's hash during a scan.
  bool news = true;
  if (row != nullptr && row->size == got.size) {
    auto current = index_.Lookup(folder.id, rel);
    news = !current || !*current || (*current)->version_hash != hashed->first ||
           got.modified > (*current)->modified;
  }
  state::ScannedItem item{std::string(rel),         got.modified,     got.size,
                          std::move(hashed->first), got.is_directory, got.stamp, arrived};
  if (batch != nullptr) {
    batch->Add(std::move(item));
    return news;
  }
  auto r = index_.UpsertScanned(folder.id, std::span(&item, 1));
  if (!r) {
    logging::Error("SCANNER", "Error updating file index for '{}': {}", rel, r.error().message);
    OweScan(folder);
    return false;
  }
  return news;
}

bool Scanner::UpdateFileIndexIfNeeded(std::string_view rel, const ItemInfo& info,
                                      const core::Folder& folder) {
  const auto rules = RulesFor(folder);
  if (Admit(*rules, rel, /*walked=*/false) != Admission::kIndex) return false;
  return UpdateIfNeeded(rel, info, folder);
}

bool Scanner::UpdateIfNeeded(std::string_view rel, const ItemInfo& info,
                             const core::Folder& folder) {
  auto row = index_.Lookup(folder.id, rel);
  if (!row) {
    // Not knowing the row is no reason to hash; the next scan sees it again.
    logging::Error("SCANNER", "Index lookup for '{}' failed: {}", rel, row.error().message);
    OweScan(folder);
    return false;
  }
  std::optional<state::LiveStamp> live;
  if (*row && !(*row)->is_deleted) {
    live = state::LiveStamp{(*row)->modified, (*row)->size, (*row)->stamp};
    if (SameAsRow(*live, info)) {
      if (NeedsStamp(*live, info)) {
        state::ScannedItem item{std::string(rel), info.modified, info.size, {}, false, info.stamp};
        if (auto s = index_.AdoptStamps(folder.id, std::span(&item, 1)); !s) {
          logging::Error("SCANNER", "Error storing stamp of '{}': {}", rel, s.error().message);
        }
      }
      return false;
    }
  }
  const fs::path full = fs::path(folder.local_path) / rel;
  struct stat lst {};
  const bool is_link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return Reindex(rel, info, folder, full, is_link, live ? &*live : nullptr, /*arrived=*/true,
                 nullptr);
}

core::Result<int64_t> Scanner::ScanFolder(const core::Folder& folder) {
  core::Diag("Starting full scan for folder '{}' ({})", folder.label, folder.local_path);
  const fs::path root = folder.local_path;
  const auto rules = RulesFor(folder);

  // One query for the whole folder instead of one per item: an unchanged
  // folder is then a stat walk and nothing else. Without it every file would
  // look new and be hashed again, so a failure ends the scan.
  auto live = index_.LiveStamps(folder.id);
  if (!live) return core::WrapFail(std::move(live.error()), "scan " + folder.label);
  // Nothing indexed yet: what is found was not seen to arrive.
  const bool first_scan = live->empty();

  std::set<std::string> seen;
  std::vector<std::string> unreadable;
  int64_t changes = 0;
  int root_error = 0;
  bool root_not_dir = false;
  std::optional<core::Error> write_error;
  {
    Batch batch(index_, folder.id);
    Walk(root, "", /*follow_start=*/true, [&](const WalkEntry& e) -> WalkStep {
      if (e.err != 0) {
        logging::Warn("SCANNER", "Error accessing path '{}': {} (skipping)",
                      Printable(e.full.string()), ErrText(e.err));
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
      if (Admit(*rules, e.rel, /*walked=*/true) != Admission::kIndex) {
        return is_dir ? WalkStep::kSkipDir : WalkStep::kContinue;
      }
      seen.emplace(e.rel);
      const ItemInfo info = ItemInfoFromStat(*e.st);
      const auto it = live->find(std::string(e.rel));
      const state::LiveStamp* row = it == live->end() ? nullptr : &it->second;
      if (row != nullptr && SameAsRow(*row, info)) {
        if (NeedsStamp(*row, info)) {
          batch.AddStamp({std::string(e.rel), info.modified, info.size, {}, false, info.stamp});
        }
        return WalkStep::kContinue;
      }
      if (Reindex(e.rel, info, folder, e.full, S_ISLNK(e.st->st_mode), row, !first_scan,
                  &batch)) {
        ++changes;
      }
      return WalkStep::kContinue;
    });
    batch.Flush();
    write_error = batch.error();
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
  if (write_error) return core::WrapFail(std::move(*write_error), "scan " + folder.label);
  auto gone = DetectDeletions(folder, *rules, seen, unreadable);
  if (!gone) return core::WrapFail(std::move(gone.error()), "scan " + folder.label);
  changes += *gone;
  core::Diag("Finished full scan for folder '{}'. Changes: {}", folder.label, changes);
  return changes;
}

core::Result<int64_t> Scanner::DetectDeletions(const core::Folder& folder, const FolderRules& rules,
                                               const std::set<std::string>& seen,
                                               const std::vector<std::string>& unreadable) {
  auto paths = index_.LivePaths(folder.id);
  if (!paths) return std::unexpected(std::move(paths.error()));
  int64_t changes = 0;
  for (const std::string& p : *paths) {
    if (seen.contains(p)) continue;
    bool below_unreadable = false;
    for (const std::string& d : unreadable) {
      if (p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/')) {
        below_unreadable = true;
        break;
      }
    }
    if (below_unreadable) continue;
    // A row of what is not the folder's content (taken in before the rules
    // said otherwise, or a name no peer can read) goes without a tombstone:
    // a tombstone would delete the peers' copies of files still on disk here.
    if (!state::IsValidUtf8(p) || rules.Ignores(p)) {
      if (auto f = index_.Forget(folder.id, p); !f) return std::unexpected(std::move(f.error()));
      ++changes;
      continue;
    }
    // Created after the walk passed its place (a subtree scan may have taken
    // it in meanwhile): still here, so not deleted.
    struct stat st {};
    if (::lstat((fs::path(folder.local_path) / p).c_str(), &st) == 0) continue;
    if (errno != ENOENT && errno != ENOTDIR) continue;  // cannot tell: keep the row
    Tombstone(folder.id, p);
    ++changes;
  }
  return changes;
}

void Scanner::MarkAsDeleted(const core::Folder& folder, std::string_view rel) {
  const auto rules = RulesFor(folder);
  if (Admit(*rules, rel, /*walked=*/false) != Admission::kIndex) return;
  if (!Tombstone(folder.id, rel)) OweScan(folder);
}

bool Scanner::Tombstone(const core::FolderId& folder, std::string_view rel) {
  const int64_t t = core::ToUnixSeconds(options_.now());
  auto children = index_.MarkTreeDeleted(folder, rel, t);
  if (!children) {
    logging::Error("SCANNER", "Error marking '{}' as deleted: {}", rel, children.error().message);
    return false;
  }
  core::Diag("SCANNER: Created tombstone for {} (timestamp: {})", rel, t);
  if (*children > 0) {
    core::Diag("SCANNER: Also marked {} children as deleted for {}", *children, rel);
  }
  return true;
}

void Scanner::OweScan(const core::Folder& folder) {
  std::lock_guard lock(owed_mu_);
  owed_.insert_or_assign(folder.id, folder);
}

std::vector<core::Folder> Scanner::TakeFoldersOwedAScan() {
  std::map<core::FolderId, core::Folder> owed;
  {
    std::lock_guard lock(owed_mu_);
    owed.swap(owed_);
  }
  std::vector<core::Folder> out;
  for (auto& [id, folder] : owed) out.push_back(std::move(folder));
  return out;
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
  const auto rules = RulesFor(folder);
  int walk_error = 0;
  Walk(start, start_rel, /*follow_start=*/start_rel.empty(), [&](const WalkEntry& e) -> WalkStep {
    if (e.err != 0) {
      core::Diag("SCANNER: Error scanning subpath '{}': {}", e.full.string(), ErrText(e.err));
      if (e.rel == start_rel) walk_error = e.err;
      return WalkStep::kContinue;
    }
    if (e.rel.empty()) return WalkStep::kContinue;  // the folder root is never indexed
    // The same rules as the full scan, so that scan finds nothing here that
    // it would not have taken in itself.
    // The start's own ancestors were never walked: check its whole path.
    if (Admit(*rules, e.rel, /*walked=*/e.rel != start_rel) != Admission::kIndex) {
      return S_ISDIR(e.st->st_mode) ? WalkStep::kSkipDir : WalkStep::kContinue;
    }
    UpdateIfNeeded(e.rel, ItemInfoFromStat(*e.st), folder);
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
  auto n = index_.DeleteExpiredTombstones(cutoff);
  if (!n) {
    core::Diag("SCANNER: Error cleaning up tombstones: {}", n.error().message);
  } else if (*n > 0) {
    core::Diag("SCANNER: Cleaned up {} expired tombstones (older than {} days)", *n,
               kTombstoneRetentionDays);
  }
}

int64_t Scanner::CleanupOrphanedTempFiles() {
  auto folders = state::Folders(db_).List();
  if (!folders) {
    core::Diag("SCANNER: Error querying folders for temp cleanup: {}", folders.error().message);
    return 0;
  }
  int64_t removed = 0;
  for (const core::Folder& f : *folders) {
    const int64_t now = core::ToUnixSeconds(options_.now());
    Walk(f.local_path, "", /*follow_start=*/true, [&](const WalkEntry& e) -> WalkStep {
      if (e.err != 0 || S_ISDIR(e.st->st_mode)) return WalkStep::kContinue;
      const std::string name = e.full.filename().string();
      if (!IsTempName(name)) return WalkStep::kContinue;
      const std::string full = e.full.string();
      const size_t cut =
          name.ends_with(kPushTempSuffix) ? kPushTempSuffix.size() : kDownloadTempSuffix.size();
      const std::string target = full.substr(0, full.size() - cut);
      const int64_t age = now - static_cast<int64_t>(e.st->st_mtim.tv_sec);
      // One a transfer holds is someone's work in progress: never pull it
      // away. A young download leftover may still be resumed from. A push,
      // rename or copy never resumes: once no transfer of ours holds its
      // file (one cut off by a crash, say) it is a leftover at any age.
      const bool resumable = !name.ends_with(kPushTempSuffix);
      if (options_.active_temps != nullptr && options_.active_temps->IsActive(e.full)) {
        return WalkStep::kContinue;
      }
      if ((resumable || options_.active_temps == nullptr) &&
          age <= options_.stale_temp_age.count()) {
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
