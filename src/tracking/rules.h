// One compiled ignore rule set per folder, shared by everything that decides
// what is the folder's content: the full scan, subtree scans for the watcher,
// and the peer server. The watcher keeps its own list (WatcherPatternsFor)
// only to choose which events it reports; whether a path enters the index is
// decided here.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/types.h"
#include "tracking/ignore.h"

namespace tracking {

// A folder's rules as compiled from its ".tessaryignore" at one moment.
// Immutable; shared by pointer between threads.
class FolderRules {
 public:
  explicit FolderRules(IgnorePatterns patterns) : patterns_(std::move(patterns)) {}

  // Whether `rel` (relative, "/"-separated) is not the folder's content:
  // it, or any directory above it, is ignored, or its base name is one of
  // this node's transfer temporaries. A path below an ignored directory is
  // ignored as the walk of a full scan would never reach it.
  bool Ignores(std::string_view rel) const;

  // Ignores(rel) for a walk that has already admitted every directory above
  // `rel`: only rel itself is matched. REQUIRES: no ancestor is ignored.
  bool IgnoresEntry(std::string_view rel) const;

  const IgnorePatterns& patterns() const { return patterns_; }

 private:
  IgnorePatterns patterns_;
};

// The rule sets of every folder, each compiled once and compiled again when
// its ".tessaryignore" changes (time, size, inode or change time differ).
//
// Thread safety: every member may be called from any thread. The ignore file
// is read outside the lock.
class RuleSets {
 public:
  // The folder's current rules. Costs one stat of the ignore file when the
  // compiled set is still current.
  std::shared_ptr<const FolderRules> For(const core::FolderId& folder,
                                         const std::filesystem::path& root);

 private:
  struct FileStamp {
    bool exists = false;
    int64_t mtime_ns = 0, ctime_ns = 0, size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Entry {
    std::string root;
    FileStamp file;
    std::shared_ptr<const FolderRules> rules;
  };
  static FileStamp StampOf(const std::filesystem::path& ignore_file);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_folder_;  // guarded by mu_; key: folder id
};

}  // namespace tracking
