#include "tracking/group_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <numeric>
#include <string>
#include <utility>

namespace tracking {

size_t GroupCommit::Add(StagedFile staged, std::optional<core::FileMetadata> base,
                        FileAttrs attrs) {
  entries_.push_back(Entry{std::move(staged), std::move(base), attrs});
  return entries_.size() - 1;
}

std::vector<core::Result<void>> GroupCommit::Commit(const RecordFn& record) {
  const size_t n = entries_.size();
  std::vector<core::Result<void>> out(n);
  // Attributes first, then write-back of every file is started before any
  // is waited for: the flushes that follow find most of the work done, and
  // the journal commit of the first covers the metadata of the others.
  for (size_t i = 0; i < n; ++i) out[i] = entries_[i].staged.Prepare(entries_[i].attrs, false);
  for (size_t i = 0; i < n; ++i) {
    // Only a hint; the fsync below is what counts.
    if (out[i]) (void)::sync_file_range(entries_[i].staged.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  for (size_t i = 0; i < n; ++i) {
    if (out[i] && ::fsync(entries_[i].staged.fd()) != 0) {
      out[i] = std::unexpected(
          core::ErrnoError(errno, fmt::format("fsync {}", entries_[i].staged.temp_name())));
    }
  }

  // Path order, so two groups sharing paths never hold one each and wait
  // for the other.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries_[a].staged.target() < entries_[b].staged.target();
  });
  std::vector<PathLocks::Guard> held;
  held.reserve(n);
  // Directory -> the files placed in it; the first one's handle flushes it.
  std::map<std::string, std::vector<size_t>> dirs;
  const std::filesystem::path* last = nullptr;
  for (size_t i : order) {
    if (!out[i]) continue;
    Entry& e = entries_[i];
    // One file of a path per group: a second entry for the same target
    // would wait here for a lock this thread holds.
    if (last != nullptr && *last == e.staged.target()) {
      out[i] = core::Fail(core::Errc::kInvalidArgument,
                          fmt::format("'{}' twice in one group", e.staged.target().string()));
      continue;
    }
    held.push_back(locks_.Lock(e.staged.target()));
    last = &e.staged.target();
    out[i] = e.staged.Place(e.base, /*sync_dir=*/false);
    if (out[i]) dirs[e.staged.target().parent_path().string()].push_back(i);
  }
  std::vector<size_t> placed;
  for (auto& [dir, files] : dirs) {
    if (::fsync(entries_[files.front()].staged.dir_fd()) == 0) {
      for (size_t i : files) placed.push_back(i);
      continue;
    }
    const int err = errno;
    for (size_t i : files)
      out[i] = std::unexpected(core::ErrnoError(err, fmt::format("fsync directory {}", dir)));
  }
  std::sort(placed.begin(), placed.end());
  if (!placed.empty()) {
    if (auto recorded = record(placed); !recorded) {
      for (size_t i : placed) out[i] = std::unexpected(recorded.error());
    }
  }
  return out;
}

}  // namespace tracking
