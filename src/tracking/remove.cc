#include "tracking/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"
#include "logging/logging.h"
#include "state/file_index.h"
#include "state/peer_index.h"

namespace tracking {
namespace {

// Why the non-directory `st` (with index row `row`, if any) must stay
// despite `deletion`; nullopt when it may go. Only a version this node
// indexed and not newer than the deletion may go: anything else is a
// version the peer never saw. The row's version time counts as well as the
// disk's: content that came by a rename keeps an older disk time than the
// version it is. In the deletion's own second only the version the peer
// deleted goes: a file beats a deletion of its second, as every plan has it.
std::optional<std::string_view> WhyKept(const struct stat& st, const core::FileMetadata* row,
                                        const PeerDeletion& deletion) {
  if (row == nullptr || row->is_deleted) return "not in this node's index";
  if (st.st_mtim.tv_sec > deletion.at || row->modified > deletion.at) {
    return "modified after the deletion";
  }
  if (!deletion.version_hash.empty() && row->version_hash != deletion.version_hash &&
      row->modified == deletion.at) {
    return "a version of the deletion's second that the peer never had";
  }
  return std::nullopt;
}

// Works bottom-up through a directory, relative to open descriptors so no
// symbolic link is ever followed: a link is an entry of its own.
class Pruner {
 public:
  Pruner(std::map<std::string, core::FileMetadata> rows, int64_t deleted_at,
         std::string_view category, std::vector<std::string>* removed,
         const PeerDeletedAt& peer_deleted)
      : rows_(std::move(rows)),
        deleted_at_(deleted_at),
        category_(category),
        removed_paths_(removed),
        peer_deleted_(peer_deleted) {}

  // Prunes below the directory open as `dir_fd`, whose relative path is
  // `rel`. Returns whether the directory is empty afterwards.
  bool Prune(int dir_fd, const std::string& rel) {
    std::vector<std::string> names;
    if (!ListNames(dir_fd, rel, &names)) return false;
    bool empty = true;
    for (const std::string& name : names) {
      const std::string child = rel + "/" + name;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        Warn(child, errno);
        empty = false;
        continue;
      }
      const auto row = rows_.find(child);
      if (S_ISDIR(st.st_mode)) {
        if (!PruneSubdirectory(dir_fd, name, child, row != rows_.end())) empty = false;
        continue;
      }
      // A file the peer never had is not part of its deletion, however old
      // it is here; one it had goes by the date it deleted it at.
      std::optional<PeerDeletion> deletion = PeerDeletion{deleted_at_, {}};
      if (peer_deleted_) deletion = peer_deleted_(child);
      if (!deletion) {
        Keep(child, "the deleting peer never had it");
        empty = false;
      } else if (auto why = WhyKept(st, row == rows_.end() ? nullptr : &row->second, *deletion)) {
        Keep(child, *why);
        empty = false;
      } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        Warn(child, errno);
        empty = false;
      } else {
        Removed(child);
      }
    }
    return empty;
  }

  int64_t kept() const { return kept_; }

 private:
  // Returns whether the subdirectory is gone.
  bool PruneSubdirectory(int dir_fd, const std::string& name, const std::string& rel,
                         bool indexed) {
    core::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      Warn(rel, errno);
      return false;
    }
    const int64_t removed_before = removed_;
    if (!Prune(sub.get(), rel)) return false;
    // An empty directory nobody here ever saw was made after the index the
    // peer acted on; one we emptied ourselves is part of the deletion.
    if (!indexed && removed_ == removed_before) {
      Keep(rel, "not in this node's index");
      return false;
    }
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      Warn(rel, errno);
      return false;
    }
    Removed(rel);
    return true;
  }

  void Removed(const std::string& rel) {
    ++removed_;
    if (removed_paths_ != nullptr) removed_paths_->push_back(rel);
  }

  // Names are read before anything is removed: whether readdir still shows
  // an entry removed after the stream was opened is unspecified.
  bool ListNames(int dir_fd, const std::string& rel, std::vector<std::string>* names) {
    const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
      Warn(rel, errno);
      return false;
    }
    DIR* raw = ::fdopendir(dup_fd);
    if (raw == nullptr) {
      Warn(rel, errno);
      ::close(dup_fd);
      return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, &::closedir);
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) {
          Warn(rel, errno);
          return false;
        }
        return true;
      }
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names->emplace_back(n);
    }
  }

  void Keep(const std::string& rel, std::string_view why) {
    ++kept_;
    logging::Info(category_, "Deletion kept '{}': {}", rel, why);
  }
  void Warn(const std::string& rel, int err) {
    ++kept_;
    logging::Warn(category_, "Deletion could not remove '{}': {}", rel,
                  core::ErrnoError(err, "").message);
  }

  const std::map<std::string, core::FileMetadata> rows_;
  const int64_t deleted_at_;
  const std::string_view category_;
  std::vector<std::string>* const removed_paths_;
  const PeerDeletedAt& peer_deleted_;
  int64_t removed_ = 0;
  int64_t kept_ = 0;
};

}  // namespace

PeerDeletedAt DeletionsKnownTo(state::DB& db, const core::PeerId& peer,
                               const core::FolderId& folder) {
  auto progress = state::PeerIndex(db, peer, folder).Progress();
  if (!progress || progress->held.index_id.empty()) return {};
  return [&db, peer, folder](std::string_view rel) -> std::optional<PeerDeletion> {
    auto row = state::PeerIndex(db, peer, folder).Lookup(rel);
    if (!row) {
      // Unknown counts as never seen: the file stays, the safe way to err.
      logging::Warn("SYNC", "Peer index lookup of '{}' failed: {}", rel, row.error().message);
      return std::nullopt;
    }
    if (!*row || !(*row)->is_deleted) return std::nullopt;
    return PeerDeletion{(*row)->modified, (*row)->version_hash};
  };
}

core::Result<int64_t> RemoveDeletedPath(state::DB& db, const core::FolderId& folder,
                                        const std::filesystem::path& full, std::string_view rel,
                                        int64_t deleted_at, std::string_view category,
                                        std::vector<std::string>* removed,
                                        const PeerDeletedAt& peer_deleted,
                                        std::string_view deleted_hash) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return std::unexpected(core::ErrnoError(errno, "stat " + full.string()));
  }
  // Every indexed row (live or tombstone) at or below `rel`. Without them
  // nothing could be told apart from what the peer never saw: fail.
  auto rows = state::FileIndex(db).RowsAtOrUnder(folder, rel);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!S_ISDIR(st.st_mode)) {
    const auto row = rows->find(std::string(rel));
    if (auto why = WhyKept(st, row == rows->end() ? nullptr : &row->second,
                           PeerDeletion{deleted_at, std::string(deleted_hash)})) {
      logging::Info(category, "Deletion kept '{}': {}", rel, *why);
      return int64_t{1};
    }
    if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(core::ErrnoError(errno, "remove " + full.string()));
    }
    if (removed != nullptr) removed->emplace_back(rel);
    return int64_t{0};
  }
  core::UniqueFd dir(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(core::ErrnoError(errno, "open " + full.string()));
  Pruner pruner(std::move(*rows), deleted_at, category, removed, peer_deleted);
  if (pruner.Prune(dir.get(), std::string(rel))) {
    if (::rmdir(full.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(core::ErrnoError(errno, "remove " + full.string()));
    }
    if (removed != nullptr) removed->emplace_back(rel);
  }
  return pruner.kept();
}

core::Result<DeletionOutcome> ApplyPeerDeletion(state::DB& db, const core::FolderId& folder,
                                                const std::filesystem::path& full,
                                                std::string_view rel, int64_t deleted_at,
                                                std::string_view version_hash,
                                                std::string_view category,
                                                const PeerDeletedAt& peer_deleted) {
  std::vector<std::string> removed;
  auto kept = RemoveDeletedPath(db, folder, full, rel, deleted_at, category, &removed, peer_deleted,
                                version_hash);
  if (!kept) return std::unexpected(std::move(kept.error()));
  DeletionOutcome out{*kept, false};
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(core::ErrnoError(errno, "stat " + full.string()));
    }
    out.gone = true;
  }
  // Recorded after the removal, so that it decided on the index as it was;
  // the watcher then finds the rows deleted already and leaves their dates.
  state::FileIndex index(db);
  if (out.gone) {
    auto marked = index.MarkDeletedWithLiveBelow(folder, rel, deleted_at, version_hash);
    if (!marked) return std::unexpected(std::move(marked.error()));
  } else if (!removed.empty()) {
    // Partly kept: the index says what left and keeps what stayed, whose
    // own edits then reach the peers as the newer versions they are.
    auto marked = index.TombstoneLive(folder, removed, deleted_at);
    if (!marked) return std::unexpected(std::move(marked.error()));
  }
  return out;
}

}  // namespace tracking
