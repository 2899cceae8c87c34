#include "tracking/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/fd.h"
#include "logging/logging.h"
#include "state/file_index.h"

namespace tracking {
namespace {

// Works bottom-up through a directory, relative to open descriptors so no
// symbolic link is ever followed: a link is an entry of its own.
class Pruner {
 public:
  Pruner(std::set<std::string> indexed, int64_t deleted_at, std::string_view category)
      : indexed_(std::move(indexed)), deleted_at_(deleted_at), category_(category) {}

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
      const bool indexed = indexed_.contains(child);
      if (S_ISDIR(st.st_mode)) {
        if (!PruneSubdirectory(dir_fd, name, child, indexed)) empty = false;
        continue;
      }
      if (!indexed) {
        Keep(child, "not in this node's index");
        empty = false;
      } else if (st.st_mtim.tv_sec > deleted_at_) {
        Keep(child, "modified after the deletion");
        empty = false;
      } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        Warn(child, errno);
        empty = false;
      } else {
        ++removed_;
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
    ++removed_;
    return true;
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

  const std::set<std::string> indexed_;
  const int64_t deleted_at_;
  const std::string_view category_;
  int64_t removed_ = 0;
  int64_t kept_ = 0;
};

}  // namespace

core::Result<int64_t> RemoveDeletedPath(state::DB& db, const core::FolderId& folder,
                                        const std::filesystem::path& full, std::string_view rel,
                                        int64_t deleted_at, std::string_view category) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return std::unexpected(core::ErrnoError(errno, "stat " + full.string()));
  }
  // Every indexed path (live or tombstone) at or below `rel`. Without them
  // nothing could be told apart from what the peer never saw: fail.
  auto paths = state::FileIndex(db).PathsAtOrUnder(folder, rel);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::set<std::string> indexed(std::make_move_iterator(paths->begin()),
                                std::make_move_iterator(paths->end()));
  if (!S_ISDIR(st.st_mode)) {
    if (!indexed.contains(std::string(rel))) {
      logging::Info(category, "Deletion kept '{}': not in this node's index", rel);
      return int64_t{1};
    }
    if (st.st_mtim.tv_sec > deleted_at) {
      logging::Info(category, "Deletion kept '{}': modified after the deletion", rel);
      return int64_t{1};
    }
    if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(core::ErrnoError(errno, "remove " + full.string()));
    }
    return int64_t{0};
  }
  core::UniqueFd dir(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(core::ErrnoError(errno, "open " + full.string()));
  Pruner pruner(std::move(indexed), deleted_at, category);
  if (pruner.Prune(dir.get(), std::string(rel))) {
    if (::rmdir(full.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(core::ErrnoError(errno, "remove " + full.string()));
    }
  }
  return pruner.kept();
}

}  // namespace tracking
