#include "tracking/remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "tracking/walk.h"

namespace tracking {
namespace {

std::set<std::string> IndexedUnder(state::DB& db, const core::FolderId& folder,
                                   std::string_view rel) {
  std::set<std::string> out;
  const std::string self(rel), lo = self + "/", hi = self + "0";
  (void)db.Query(
      "SELECT relative_path FROM file_index WHERE folder_id = ? AND (relative_path = ? OR "
      "(relative_path >= ? AND relative_path < ?))",
      {folder.str(), self, lo, hi}, [&](const state::Row& r) -> core::Result<void> {
        out.insert(r.Text(0));
        return {};
      });
  return out;
}

}  // namespace

core::Result<int64_t> RemoveDeletedPath(state::DB& db, const core::FolderId& folder,
                                        const std::filesystem::path& full, std::string_view rel,
                                        int64_t deleted_at) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return std::unexpected(core::ErrnoError(errno, "stat " + full.string()));
  }
  const std::set<std::string> indexed = IndexedUnder(db, folder, rel);
  int64_t kept = 0;
  auto may_remove = [&](std::string_view r, const struct stat& s) {
    return indexed.contains(std::string(r)) && static_cast<int64_t>(s.st_mtim.tv_sec) <= deleted_at;
  };
  if (!S_ISDIR(st.st_mode)) {
    if (!may_remove(rel, st)) return int64_t{1};
    if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(core::ErrnoError(errno, "remove " + full.string()));
    }
    return int64_t{0};
  }
  // Files first, then directories deepest first, so a directory is looked at
  // once everything removable below it is gone.
  std::vector<std::pair<std::filesystem::path, std::string>> dirs;
  core::Result<int64_t> failure = int64_t{0};
  Walk(full, std::string(rel), /*follow_start=*/false, [&](const WalkEntry& e) -> WalkStep {
    if (e.err != 0) {
      if (!e.listing_failed) ++kept;
      return WalkStep::kContinue;
    }
    if (S_ISDIR(e.st->st_mode)) {
      dirs.emplace_back(e.full, std::string(e.rel));
      return WalkStep::kContinue;
    }
    if (!may_remove(e.rel, *e.st)) {
      ++kept;
    } else if (::unlink(e.full.c_str()) != 0 && errno != ENOENT) {
      failure = std::unexpected(core::ErrnoError(errno, "remove " + e.full.string()));
    }
    return WalkStep::kContinue;
  });
  if (!failure) return failure;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    // rmdir refuses a directory that still has entries: exactly the rule.
    if (::rmdir(it->first.c_str()) != 0 && errno != ENOENT) ++kept;
  }
  return kept;
}

}  // namespace tracking
