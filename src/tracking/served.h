// Files this node has just streamed whole to a peer. Both peers plan the
// mirror image of one another at the same time (what one pushes, the other
// fetches), so a push planned before the peer fetched the same file would
// move it a second time; the pusher asks here first.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/types.h"

namespace tracking {

// What identifies one version of a file on this disk without reading it.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

// Thread safety: every member may be called from any thread.
class ServedFiles {
 public:
  // Remembers that `peer` received the whole of `relative_path` as it was
  // at `stamp`. Holds a bounded number of entries; the oldest are forgotten.
  void Record(const core::PeerId& peer, const core::FolderId& folder,
              const std::string& relative_path, const FileStamp& stamp);
  // True, once, when `peer` received the file at `file` exactly as it is on
  // disk now. A file changed since then (or never served) gives false.
  bool TakeIfUnchanged(const core::PeerId& peer, const core::FolderId& folder,
                       const std::string& relative_path, const std::filesystem::path& file);

 private:
  static constexpr size_t kMaxEntries = 4096;
  static std::string Key(const core::PeerId& peer, const core::FolderId& folder,
                         const std::string& relative_path);

  std::mutex mu_;
  uint64_t next_seq_ = 0;                                     // guarded by mu_
  std::map<std::string, std::pair<uint64_t, FileStamp>> entries_;  // guarded by mu_
  std::map<uint64_t, std::string> by_age_;                    // guarded by mu_
};

}  // namespace tracking
